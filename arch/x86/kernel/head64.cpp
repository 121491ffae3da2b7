// The C part of the early 64-bit start.
//
// __startup_64 and the descriptor set-up run before the kernel's linked
// addresses are mapped for certain, through the boot loader's identity
// mapping: they reach every symbol RIP-relatively. Everything they write
// before clear_bss lives in .data.
#include <arch/desc.h>
#include <arch/page.h>
#include <arch/pgtable_types.h>
#include <arch/processor.h>
#include <arch/ptrace.h>
#include <arch/rip_rel.h>
#include <arch/sections.h>
#include <arch/segment.h>
#include <arch/microcode.h>
#include <arch/setup.h>
#include <arch/tlbflush.h>
#include <arch/traps.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/start_kernel.h>
#include <korvu/string.h>

#define __head __section(".head.text")
#define __head_data __section(".data")

extern "C" {

/* Paging geometry: the 4-level values, switched once at entry when the
 * processor runs with 5-level paging. */
unsigned int pgdir_shift __head_data = PGDIR_SHIFT_L4;
unsigned int ptrs_per_p4d __head_data = 1;
unsigned long page_offset_base __head_data = __PAGE_OFFSET_BASE_L4;
unsigned long vmalloc_base __head_data = __VMALLOC_BASE_L4;
unsigned long vmemmap_base __head_data = __VMEMMAP_BASE_L4;
unsigned int __pgtable_l5_enabled __head_data;

unsigned long phys_base __head_data;
unsigned int next_early_pgt __head_data;
/* Present, writable, accessed, dirty, large; no-execute joins when the
 * processor supports it. */
pmdval_t early_pmd_flags __head_data = __PAGE_KERNEL_LARGE_EXEC & ~_PAGE_GLOBAL;

int early_recursion_flag;

static gate_desc bringup_idt_table[NUM_EXCEPTION_VECTORS] __head_data __aligned(PAGE_SIZE);

}

static_assert(sizeof(early_dynamic_pgts[0]) == PAGE_SIZE);
/* The image and the module area share the last top-level entry. */
static_assert(((__START_KERNEL_map >> PGDIR_SHIFT_L4) & 511) == 511);

static inline unsigned int pgd_index(unsigned long addr, unsigned int shift)
{
	return (addr >> shift) & (PTRS_PER_PGD - 1);
}

static inline unsigned int pmd_index(unsigned long addr)
{
	return (addr >> PMD_SHIFT) & (PTRS_PER_PMD - 1);
}

static inline unsigned int max_physmem_bits(void)
{
	return __pgtable_l5_enabled ? MAX_PHYSMEM_BITS_L5 : MAX_PHYSMEM_BITS_L4;
}

extern "C" {

static void __head startup_64_load_idt(void *handler)
{
	gate_desc *idt = rip_rel_ptr(bringup_idt_table);
	struct desc_ptr desc = {
		.size = sizeof(bringup_idt_table) - 1,
		.address = (unsigned long)idt,
	};

	if (handler)
		pack_gate(&idt[X86_TRAP_VC], GATE_INTERRUPT, (unsigned long)handler, 0, 0,
			  __KERNEL_CS);
	native_load_idt(&desc);
}

void __head startup_64_setup_gdt_idt(void)
{
	struct desc_ptr gdt = {
		.size = GDT_ENTRIES * 8 - 1,
		.address = (unsigned long)rip_rel_ptr(&gdt_page),
	};

	native_load_gdt(&gdt);
	asm volatile("movl %0, %%ds\n\t"
		     "movl %0, %%ss\n\t"
		     "movl %0, %%es" : : "r"(__KERNEL_DS) : "memory");
	/* No memory-encryption support here: no #VC handler is needed. */
	startup_64_load_idt(nullptr);
}

void early_setup_idt(void) { startup_64_load_idt(nullptr); }

unsigned long __head sev_verify_cbit(unsigned long cr3)
{
	/* The encryption mask is always 0 in this build. */
	return cr3;
}

unsigned long __head __startup_64(unsigned long physaddr, struct boot_params *bp)
{
	pmd_t(*early_pgts)[PTRS_PER_PMD] = rip_rel_ptr(early_dynamic_pgts);
	unsigned long text = LINK_ADDRESS(_text);
	unsigned long end = LINK_ADDRESS(_end);
	unsigned long load_delta, pgtable_flags;
	unsigned int *next_pgt = &RIP_REL_REF(next_early_pgt);
	pgdval_t *pgd;
	pudval_t *pud;
	pmdval_t *pmd, pmd_entry;
	bool la57 = native_read_cr4() & X86_CR4_LA57;
	unsigned int shift;
	unsigned long i;

	if (la57) {
		RIP_REL_REF(__pgtable_l5_enabled) = 1;
		RIP_REL_REF(pgdir_shift) = PGDIR_SHIFT_L5;
		RIP_REL_REF(ptrs_per_p4d) = 512;
		RIP_REL_REF(page_offset_base) = __PAGE_OFFSET_BASE_L5;
		RIP_REL_REF(vmalloc_base) = __VMALLOC_BASE_L5;
		RIP_REL_REF(vmemmap_base) = __VMEMMAP_BASE_L5;
	}
	shift = RIP_REL_REF(pgdir_shift);

	/* Nothing can be printed yet: an impossible load address stops here. */
	if (physaddr >> (la57 ? MAX_PHYSMEM_BITS_L5 : MAX_PHYSMEM_BITS_L4))
		for (;;)
			;

	load_delta = physaddr - (text - __START_KERNEL_map);
	RIP_REL_REF(phys_base) = load_delta;
	if (load_delta & ~PMD_MASK)
		for (;;)
			;

	/* Move the kernel-mapping templates by the load offset. */
	pgd = &rip_rel_ptr(early_top_pgt)->pgd;
	pgd[pgd_index(__START_KERNEL_map, shift)] += load_delta;
	if (la57) {
		p4dval_t *p4d = &rip_rel_ptr(level4_kernel_pgt)->p4d;

		p4d[511] += load_delta;
		pgd[pgd_index(__START_KERNEL_map, shift)] = (pgdval_t)p4d + _PAGE_TABLE_NOENC;
	}
	pud = &rip_rel_ptr(level3_kernel_pgt)->pud;
	pud[510] += load_delta;
	pud[511] += load_delta;
	pmd = &rip_rel_ptr(level2_fixmap_pgt)->pmd;
	pmd[506] += load_delta;
	pmd[507] += load_delta;

	/* An identity mapping of the image, needed across the CR3 switch. */
	pgtable_flags = _KERNPG_TABLE_NOENC;
	pud = (pudval_t *)early_pgts[0];
	pmd = (pmdval_t *)early_pgts[1];
	*next_pgt = 2;
	if (la57) {
		p4dval_t *p4d = (p4dval_t *)early_pgts[(*next_pgt)++];

		i = (physaddr >> PGDIR_SHIFT_L5) % PTRS_PER_PGD;
		pgd[i + 0] = (pgdval_t)p4d + pgtable_flags;
		pgd[(i + 1) % PTRS_PER_PGD] = (pgdval_t)p4d + pgtable_flags;
		i = (physaddr >> P4D_SHIFT) % 512;
		p4d[i + 0] = (p4dval_t)pud + pgtable_flags;
		p4d[(i + 1) % 512] = (p4dval_t)pud + pgtable_flags;
	} else {
		i = (physaddr >> PGDIR_SHIFT_L4) % PTRS_PER_PGD;
		pgd[i + 0] = (pgdval_t)pud + pgtable_flags;
		pgd[(i + 1) % PTRS_PER_PGD] = (pgdval_t)pud + pgtable_flags;
	}
	i = physaddr >> PUD_SHIFT;
	pud[(i + 0) % PTRS_PER_PUD] = (pudval_t)pmd + pgtable_flags;
	pud[(i + 1) % PTRS_PER_PUD] = (pudval_t)pmd + pgtable_flags;

	pmd_entry = (__PAGE_KERNEL_LARGE_EXEC & ~_PAGE_GLOBAL) + physaddr;
	for (i = 0; i < DIV_ROUND_UP(end - text, PMD_SIZE); i++) {
		unsigned long idx = i + (physaddr >> PMD_SHIFT);

		pmd[idx % PTRS_PER_PMD] = pmd_entry + i * PMD_SIZE;
	}

	/* The kernel mapping keeps only the slots of the image. */
	pmd = &rip_rel_ptr(level2_kernel_pgt)->pmd;
	for (i = 0; i < pmd_index(text); i++)
		pmd[i] &= ~_PAGE_PRESENT;
	for (; i <= pmd_index(end); i++)
		if (pmd[i] & _PAGE_PRESENT)
			pmd[i] += load_delta;
	for (; i < PTRS_PER_PMD; i++)
		pmd[i] &= ~_PAGE_PRESENT;

	return 0;
}

/* Drops every early mapping but the kernel's own top-level entry. */
static void __init reset_early_page_tables(void)
{
	memset(early_top_pgt, 0, sizeof(pgd_t) * (PTRS_PER_PGD - 1));
	next_early_pgt = 0;
	native_write_cr3(__pa_symbol(early_top_pgt));
}

static pmdval_t *early_table(unsigned long entry)
{
	/* The pool lives in the image, so its pages are reached through the
	 * kernel mapping, not the direct mapping being built. */
	return (pmdval_t *)((entry & PTE_PFN_MASK) + __START_KERNEL_map - phys_base);
}

/* Maps the 2 MiB page of address with pmd in the early tables, taking table
 * pages from the pool and recycling the whole pool when it runs dry. */
bool __init __early_make_pgtable(unsigned long address, pmdval_t pmd)
{
	static const unsigned int shifts_l4[] = {PUD_SHIFT, PMD_SHIFT};
	static const unsigned int shifts_l5[] = {P4D_SHIFT, PUD_SHIFT, PMD_SHIFT};
	const unsigned int *shifts = __pgtable_l5_enabled ? shifts_l5 : shifts_l4;
	unsigned int levels = __pgtable_l5_enabled ? 3 : 2;
	unsigned long physaddr = address - page_offset_base;
	unsigned long *slot;

	if (physaddr >= (1UL << max_physmem_bits()) ||
	    (__native_read_cr3() & PTE_PFN_MASK) != __pa_symbol(early_top_pgt))
		return false;

again:
	slot = &early_top_pgt[pgd_index(address, pgdir_shift)].pgd;
	for (unsigned int level = 0; level < levels; level++) {
		pmdval_t *table;

		if (*slot) {
			table = early_table(*slot);
		} else {
			if (next_early_pgt >= EARLY_DYNAMIC_PAGE_TABLES) {
				reset_early_page_tables();
				goto again;
			}
			table = (pmdval_t *)early_dynamic_pgts[next_early_pgt++];
			memset(table, 0, PAGE_SIZE);
			*slot = __pa_symbol(table) + _KERNPG_TABLE_NOENC;
		}
		slot = &table[(address >> shifts[level]) & 511];
	}
	*slot = pmd;
	return true;
}

static bool early_make_pgtable(unsigned long address)
{
	unsigned long physaddr = address - page_offset_base;

	return __early_make_pgtable(address, (physaddr & PMD_MASK) + early_pmd_flags);
}

void __init do_early_exception(struct pt_regs *regs, int trapnr)
{
	if (trapnr == X86_TRAP_PF && early_make_pgtable(native_read_cr2()))
		return;
	/* #VC and #VE need memory-encryption or TDX guest support, which this
	 * build does not have: they fall through as unexpected exceptions. */
	early_fixup_exception(regs, trapnr);
}

static void __init clear_bss(void)
{
	memset(__bss_start, 0, __bss_stop - __bss_start);
	memset(__brk_base, 0, __brk_limit - __brk_base);
}

void __init __noreturn x86_64_start_kernel(char *real_mode_data)
{
	unsigned long cr4;

	cr4_init_shadow();

	reset_early_page_tables();
	clear_bss();
	memset(init_top_pgt, 0, PAGE_SIZE);

	/* Flush global translations left from the boot loader's tables. */
	cr4 = native_read_cr4();
	__native_write_cr4(cr4 ^ X86_CR4_PGE);
	__native_write_cr4(cr4);

	idt_setup_early_handler();

	copy_bootdata((char *)__va((unsigned long)real_mode_data));

	/* Before anything relies on how the processor behaves. */
	load_ucode_bsp();

	init_top_pgt[511] = early_top_pgt[511];

	x86_64_start_reservations(real_mode_data);
	for (;;)
		;
}

void __init x86_64_start_reservations(char *real_mode_data)
{
	/* Entries that skipped x86_64_start_kernel have not copied yet. */
	if (!boot_params.hdr.version)
		copy_bootdata((char *)__va((unsigned long)real_mode_data));

	x86_early_init_platform_quirks();
	start_kernel();
}

} // extern "C"
