// Installing the real-mode trampoline below 1 MiB.
//
// Until the trampoline's own mapping and range allocation:
// - the low page comes from a search of memblock's memory and reservations
//   below 1 MiB;
// - the entry mapping low memory one to one is built here, over a static
//   table of 2 MiB pages for the first 1 GiB;
// - the kernel half of the trampoline page table is copied from the page
//   table the boot processor runs on;
// - the copy's pages keep the protections of the direct mapping.
#include <arch/cpufeature.h>
#include <arch/msr.h>
#include <arch/page.h>
#include <arch/pgtable_types.h>
#include <arch/processor-flags.h>
#include <arch/processor.h>
#include <arch/realmode.h>
#include <arch/setup.h>
#include <arch/special_insns.h>
#include <arch/tlbflush.h>
#include <arch/x86_init.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/kernel.h>
#include <korvu/memblock.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/string.h>

#define SZ_1M 0x100000UL

extern "C" {

struct real_mode_header *real_mode_header;
u32 *trampoline_cr4_features;
u64 trampoline_pgd_entry;

}

static u64 ident_p4d[512] __aligned(PAGE_SIZE);
static u64 ident_pud[512] __aligned(PAGE_SIZE);
static u64 ident_pmd[512] __aligned(PAGE_SIZE);

static size_t real_mode_size_needed(void)
{
	if (real_mode_header)
		return 0;
	return PAGE_ALIGN((size_t)(real_mode_blob_end - real_mode_blob));
}

static bool overlaps_reserved(phys_addr_t base, phys_addr_t size)
{
	for (unsigned long i = 0; i < memblock.reserved.cnt; i++) {
		const struct memblock_region *r = &memblock.reserved.regions[i];

		if (base < r->base + r->size && r->base < base + size)
			return true;
	}
	return false;
}

/* The highest free page-aligned range below 1 MiB, or 0. */
static phys_addr_t __init find_low_memory(phys_addr_t size)
{
	for (long i = (long)memblock.memory.cnt - 1; i >= 0; i--) {
		phys_addr_t base = memblock.memory.regions[i].base;
		phys_addr_t end = min(base + memblock.memory.regions[i].size, (phys_addr_t)SZ_1M);
		phys_addr_t lo = ALIGN(base, (phys_addr_t)PAGE_SIZE);
		phys_addr_t hi = ALIGN_DOWN(end, (phys_addr_t)PAGE_SIZE);

		for (phys_addr_t cand = hi; cand >= lo + size && cand - size >= lo; cand -= PAGE_SIZE) {
			if (!overlaps_reserved(cand - size, size))
				return cand - size;
			if (cand - lo < size + PAGE_SIZE)
				break;
		}
	}
	return 0;
}

extern "C" void __init reserve_real_mode(void)
{
	size_t size = real_mode_size_needed();
	phys_addr_t mem;

	if (!size)
		return;

	mem = find_low_memory(size);
	if (!mem) {
		pr_info("No sub-1M memory is available for the trampoline\n");
	} else {
		memblock_reserve(mem, size);
		real_mode_header = (struct real_mode_header *)__va(mem);
	}

	/* The first megabyte is never handed to the page allocator. */
	memblock_reserve(0, SZ_1M);
}

/* Low memory, one to one, for the trampoline's first 64-bit steps. */
static u64 __init build_ident_entry(void)
{
	for (unsigned int i = 0; i < 512; i++)
		ident_pmd[i] = (u64)i * PMD_SIZE + __PAGE_KERNEL_LARGE_EXEC;
	ident_pud[0] = __pa_symbol(ident_pmd) + _KERNPG_TABLE_NOENC;
	if (!pgtable_l5_enabled())
		return __pa_symbol(ident_pud) + _KERNPG_TABLE_NOENC;
	ident_p4d[0] = __pa_symbol(ident_pud) + _KERNPG_TABLE_NOENC;
	return __pa_symbol(ident_p4d) + _KERNPG_TABLE_NOENC;
}

extern "C" void __init init_real_mode(void)
{
	unsigned char *base = (unsigned char *)real_mode_header;
	struct trampoline_header *trampoline_header;
	size_t size = PAGE_ALIGN((size_t)(real_mode_blob_end - real_mode_blob));
	u32 phys_base_rm, real_mode_seg, count;
	const u32 *rel;
	u64 efer, *trampoline_pgd, *live_pgd;

	if (!real_mode_header)
		panic("Real mode trampoline was not allocated");

	memcpy(base, real_mode_blob, size);
	phys_base_rm = (u32)__pa(base);
	real_mode_seg = phys_base_rm >> 4;

	/* The relocation lists follow the blob. */
	rel = (const u32 *)real_mode_blob_end;
	for (count = *rel++; count; count--) {
		u16 *seg = (u16 *)(base + *rel++);

		*seg = (u16)real_mode_seg;
	}
	for (count = *rel++; count; count--) {
		u32 *ptr = (u32 *)(base + *rel++);

		*ptr += phys_base_rm;
	}

	trampoline_header = (struct trampoline_header *)__va(real_mode_header->trampoline_header);
	rdmsrl(MSR_EFER, efer);
	trampoline_header->efer = efer & ~(1ULL << _EFER_LMA);
	trampoline_header->start = (u64)secondary_startup_64;
	trampoline_cr4_features = &trampoline_header->cr4;
	*trampoline_cr4_features = (u32)mmu_cr4_features;
	trampoline_header->flags = 0;
	trampoline_lock = &trampoline_header->lock;
	*trampoline_lock = 0;

	if (!trampoline_pgd_entry)
		trampoline_pgd_entry = build_ident_entry();
	trampoline_pgd = (u64 *)__va(real_mode_header->trampoline_pgd);
	live_pgd = (u64 *)__va(__read_cr3() & PAGE_MASK & ~(1UL << 63));
	trampoline_pgd[0] = trampoline_pgd_entry;
	for (unsigned int i = (PAGE_OFFSET >> (pgtable_l5_enabled() ? PGDIR_SHIFT_L5 : PGDIR_SHIFT_L4)) & 511;
	     i < 512; i++)
		trampoline_pgd[i] = live_pgd[i];
}

/* A copy for start-up; its hook runs at the early initcalls. */
static int __init do_init_real_mode(void)
{
	x86_platform.realmode_init();
	return 0;
}
early_initcall(do_init_real_mode);

extern "C" void load_trampoline_pgtable(void)
{
	/* PCIDs would tag the translations of the trampoline's table. */
	if (boot_cpu_has(X86_FEATURE_PCID)) {
		unsigned long flags;

		local_irq_save(flags);
		native_write_cr4(native_read_cr4() & ~X86_CR4_PCIDE);
		local_irq_restore(flags);
	}
	write_cr3(real_mode_header->trampoline_pgd);
	__flush_tlb_all();
}
