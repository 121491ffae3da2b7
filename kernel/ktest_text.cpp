// The text hash of the tests that patch code. Other patchers' sites are
// marked in a map of the text first: the jump-label table is sorted by
// key, not by address, so it cannot be walked beside the text.
#include <arch/sections.h>
#include <arch/text-patching.h>
#include <korvu/bitmap.h>
#include <korvu/jump_label.h>
#include <korvu/ktest_text.h>
#include <korvu/mutex.h>
#include <korvu/static_call.h>
#include <korvu/vmalloc.h>

namespace {

void mark(unsigned long *map, unsigned long start, unsigned long end, unsigned long addr, unsigned int len)
{
	if (addr < start || addr >= end)
		return;
	if (len > end - addr)
		len = (unsigned int)(end - addr);
	bitmap_set(map, (unsigned int)(addr - start), len);
}

} // namespace

extern "C" unsigned long ktest_text_hash(void)
{
	unsigned long start = (unsigned long)_stext, end = (unsigned long)__static_call_text_start;
	unsigned long *map = (unsigned long *)vzalloc(BITS_TO_LONGS(end - start) * sizeof(long));
	unsigned long h = 0xcbf29ce484222325UL;

	if (!map)
		return 0;
	// Every text writer holds text_mutex: nothing moves under the walk.
	mutex_lock(&text_mutex);
	for (struct jump_entry *e = __start___jump_table; e < __stop___jump_table; e++)
		mark(map, start, end, jump_entry_code(e), (unsigned int)arch_jump_entry_size(e));
	for (struct static_call_site *s = __start_static_call_sites; s < __stop_static_call_sites; s++)
		mark(map, start, end, (unsigned long)&s->addr + s->addr, CALL_INSN_SIZE);
	for (unsigned long i = 0; i < end - start; i++) {
		if (!test_bit((long)i, map))
			h = (h ^ ((const unsigned char *)start)[i]) * 0x100000001b3UL;
	}
	mutex_unlock(&text_mutex);
	vfree(map);
	return h;
}
