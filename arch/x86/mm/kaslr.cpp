// Memory-region randomisation: the direct mapping, the vmalloc area and
// the page-descriptor array are placed at random 1 GiB-aligned bases
// inside the window they share, in that order, and the trampoline gets a
// root entry that reaches low memory wherever the direct mapping went.
//
// Runs once on the boot CPU during architecture set-up, before the direct
// mapping is built; the bases and physmem_end never change afterwards.
// The trampoline's entry is built in kaslr_trampoline.cpp.
#include <arch/cmdline.h>
#include <arch/cpu_entry_area.h>
#include <arch/kaslr.h>
#include <arch/page.h>
#include <arch/pgtable.h>
#include <arch/setup.h>
#include <korvu/bug.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/prandom.h>

#define TB_SHIFT 40
#define GB (1UL << 30)

extern "C" {

unsigned long physmem_end;

} // extern "C"

/* A region and where its start (and, for the direct mapping, the
 * physical address of its last byte) is stored. */
struct kaslr_memory_region {
	unsigned long *base;
	unsigned long *end;
	unsigned long size_tb;
};

static struct kaslr_memory_region kaslr_regions[] = {
	{&page_offset_base, &physmem_end, 0},
	{&vmalloc_base, nullptr, 0},
	{&vmemmap_base, nullptr, 0},
};

bool kaslr_memory_enabled(void) { return boot_params.hdr.loadflags & KASLR_FLAG; }

extern "C" void __init kernel_randomize_memory(void)
{
	unsigned long vaddr_start = pgtable_l5_enabled() ? __PAGE_OFFSET_BASE_L5 : __PAGE_OFFSET_BASE_L4;
	unsigned long vaddr_end = CPU_ENTRY_AREA_BASE;
	unsigned long vaddr = vaddr_start, remain_entropy, rand, seed;
	unsigned int max_physmem_bits = pgtable_l5_enabled() ? 52 : 46;
	struct rnd_state rand_state;
	u32 i;

	physmem_end = (1UL << max_physmem_bits) - 1;
	if (!kaslr_memory_enabled())
		return;

	/* The direct mapping keeps its full size whatever memory there is. */
	BUG_ON(kaslr_regions[0].base != &page_offset_base);
	kaslr_regions[0].size_tb = 1UL << (max_physmem_bits - TB_SHIFT);
	kaslr_regions[1].size_tb = pgtable_l5_enabled() ? 12800 : 32;
	/* A 64-byte page descriptor for each 4 KiB page of the direct map. */
	kaslr_regions[2].size_tb =
		DIV_ROUND_UP((kaslr_regions[0].size_tb << TB_SHIFT) / PAGE_SIZE * 64, 1UL << TB_SHIFT);

	remain_entropy = vaddr_end - vaddr_start;
	for (const struct kaslr_memory_region &r : kaslr_regions)
		remain_entropy -= r.size_tb << TB_SHIFT;

	seed = kaslr_get_random_long("Memory");
	i = (u32)((seed >> 32) ^ (seed << 10) ^ seed);
	rand_state.s1 = i < 2 ? i + 2 : i;
	rand_state.s2 = i < 8 ? i + 8 : i;
	rand_state.s3 = i < 16 ? i + 16 : i;
	rand_state.s4 = i < 128 ? i + 128 : i;

	for (i = 0; i < ARRAY_SIZE(kaslr_regions); i++) {
		/* What is left is shared evenly among the regions still to
		 * place. */
		unsigned long entropy = remain_entropy / (ARRAY_SIZE(kaslr_regions) - i);

		prandom_bytes_state(&rand_state, &rand, sizeof(rand));
		entropy = (rand % (entropy + 1)) & ~(GB - 1);
		vaddr += entropy;
		*kaslr_regions[i].base = vaddr;

		vaddr += kaslr_regions[i].size_tb << TB_SHIFT;
		if (kaslr_regions[i].end)
			*kaslr_regions[i].end = vaddr - 1 - *kaslr_regions[0].base;
		/* A gap of one GiB after each region. */
		vaddr = round_up(vaddr + 1, GB);
		remain_entropy -= entropy;
	}
}
