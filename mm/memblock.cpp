// Boot-time memory.
//
// The memory map is not turned into memblock regions here yet, so boot-time
// allocations come from the object allocator, which works from the first
// instruction. Each block keeps the address it was carved from just below
// the aligned pointer, so that it can be given back.
#include <korvu/bitops.h>
#include <korvu/kernel.h>
#include <korvu/memblock.h>
#include <korvu/slab.h>

extern "C" {

void *memblock_alloc(phys_addr_t size, phys_addr_t align)
{
	size_t total;
	char *raw;
	unsigned long p;

	if (!align)
		align = 64;
	if (!is_power_of_2(align) || __builtin_add_overflow(size, align + sizeof(void *), &total))
		return nullptr;

	raw = (char *)kzalloc(total, GFP_KERNEL);
	if (!raw)
		return nullptr;
	p = ALIGN((unsigned long)raw + sizeof(void *), align);
	((void **)p)[-1] = raw;
	return (void *)p;
}

void memblock_free(void *ptr, size_t size)
{
	if (ptr)
		kfree(((void **)ptr)[-1]);
}

} // extern "C"
