// Page-table isolation: while user code runs, the processor holds a root
// table that maps all of user space but of the kernel only what entering
// and leaving it needs, so that processors which leak kernel memory
// through speculative loads find nothing mapped to leak.
//
// Every root is two pages (8 KiB aligned): the kernel-mode root, used in
// the kernel, and the user-mode copy at +4 KiB, which the entry code loads
// on the way out (CR3 bit 12). User-half root entries are stored in both
// (__pti_set_user_pgtbl); the kernel half of the user copy holds only the
// CPU entry area, each CPU's TSS page (the SYSCALL entry's stack scratch
// word), the entry text and the vsyscall page, shared with the kernel's
// own tables below the entries copied here. The kernel root's user copy
// is built once at boot, before any address space exists; each new root
// copies it (pgd_alloc).
//
// The decision is taken once, before code patching, from the processor's
// flaw and the "pti" and "nopti" options; nothing here changes afterwards.
#define pr_fmt(fmt) "Kernel/User page tables isolation: " fmt

#include <arch/cpu_entry_area.h>
#include <arch/cpufeature.h>
#include <arch/hypervisor.h>
#include <arch/pgtable.h>
#include <arch/processor.h>
#include <arch/sections.h>
#include <arch/set_memory.h>
#include <arch/pti.h>
#include <korvu/bug.h>
#include <korvu/cpu.h>
#include <korvu/cpumask.h>
#include <korvu/gfp.h>
#include <korvu/init.h>
#include <korvu/mm.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/string.h>
#include <uapi/korvu/errno.h>


extern "C" {

static enum pti_mode pti_mode = PTI_AUTO;

static void __init pti_print_if_insecure(const char *reason)
{
	if (boot_cpu_has_bug(X86_BUG_CPU_MELTDOWN))
		pr_info("%s\n", reason);
}

static void __init pti_print_if_secure(const char *reason)
{
	if (!boot_cpu_has_bug(X86_BUG_CPU_MELTDOWN))
		pr_info("%s\n", reason);
}

int __init pti_parse_cmdline(char *arg)
{
	if (!arg)
		return -EINVAL;
	if (!strcmp(arg, "off"))
		pti_mode = PTI_FORCE_OFF;
	else if (!strcmp(arg, "on"))
		pti_mode = PTI_FORCE_ON;
	else if (!strcmp(arg, "auto"))
		pti_mode = PTI_AUTO;
	else
		return -EINVAL;
	return 0;
}
early_param("pti", pti_parse_cmdline);

int __init pti_parse_cmdline_nopti(char *arg)
{
	pti_mode = PTI_FORCE_OFF;
	return 0;
}
early_param("nopti", pti_parse_cmdline_nopti);

enum pti_mode pti_current_mode(void) { return pti_mode; }

void __init pti_check_boottime_disable(void)
{
	if (x86_hyper_type == X86_HYPER_XEN_PV) {
		pti_mode = PTI_FORCE_OFF;
		pti_print_if_insecure("disabled on XEN PV.");
		return;
	}
	if (cpu_mitigations_off())
		pti_mode = PTI_FORCE_OFF;
	if (pti_mode == PTI_FORCE_OFF) {
		pti_print_if_insecure("disabled on command line.");
		return;
	}
	if (pti_mode == PTI_FORCE_ON)
		pti_print_if_secure("force enabled on command line.");
	if (pti_mode == PTI_AUTO && !boot_cpu_has_bug(X86_BUG_CPU_MELTDOWN))
		return;
	/* The entry code's CR3 switches are patched in by the feature. */
	WARN_ON_ONCE(alternatives_patched);
	setup_force_cpu_cap(X86_FEATURE_PTI);
}

/* Whether a root entry lies in the user half of its page. */
static inline bool pgdp_maps_userspace(const pgd_t *pgdp) { return ((unsigned long)pgdp & (PAGE_SIZE / 2)) == 0; }

pgd_t __pti_set_user_pgtbl(pgd_t *pgdp, pgd_t pgd)
{
	if (!pgdp_maps_userspace(pgdp) || (pgd_val(pgd) & _PAGE_NOPTISHADOW))
		return pgd;
	kernel_to_user_pgdp(pgdp)->pgd = pgd_val(pgd);
	/* While the kernel-mode root is loaded, user memory never executes. */
	if ((pgd_val(pgd) & (_PAGE_USER | _PAGE_PRESENT)) == (_PAGE_USER | _PAGE_PRESENT) &&
	    (__supported_pte_mask & _PAGE_NX))
		pgd = __pgd(pgd_val(pgd) | _PAGE_NX);
	return pgd;
}

pgd_t pti_set_user_pgtbl(pgd_t *pgdp, pgd_t pgd)
{
	if (!boot_cpu_has(X86_FEATURE_PTI))
		return pgd;
	return __pti_set_user_pgtbl(pgdp, pgd);
}

/* A zeroed page for a table of the user copy, or 0. */
static unsigned long pti_table_page(void) { return get_zeroed_page(GFP_KERNEL); }

static inline pteval_t pti_table_entry(unsigned long page) { return __pa(page) | _KERNPG_TABLE | sme_me_mask; }

p4d_t *pti_user_pagetable_walk_p4d(unsigned long address)
{
	pgd_t *pgd = kernel_to_user_pgdp(pgd_offset_k(address));

	if (address < page_offset_base) {
		WARN_ONCE(1, "attempt to walk user address\n");
		return nullptr;
	}
	if (pgtable_l5_enabled() && pgd_none(*pgd)) {
		unsigned long page = pti_table_page();

		if (WARN_ON_ONCE(!page))
			return nullptr;
		set_pgd(pgd, __pgd(pti_table_entry(page)));
	}
	return p4d_offset(pgd, address);
}

pmd_t *pti_user_pagetable_walk_pmd(unsigned long address)
{
	p4d_t *p4d = pti_user_pagetable_walk_p4d(address);
	pud_t *pud;

	if (!p4d)
		return nullptr;
	if (p4d_none(*p4d)) {
		unsigned long page = pti_table_page();

		if (WARN_ON_ONCE(!page))
			return nullptr;
		set_p4d(p4d, __p4d(pti_table_entry(page)));
	}
	pud = pud_offset(p4d, address);
	/* The user copy never maps 1 GiB pages. */
	if (pud_leaf(*pud)) {
		WARN_ON(1);
		return nullptr;
	}
	if (pud_none(*pud)) {
		unsigned long page = pti_table_page();

		if (WARN_ON_ONCE(!page))
			return nullptr;
		set_pud(pud, __pud(pti_table_entry(page)));
	}
	return pmd_offset(pud, address);
}

pte_t *pti_user_pagetable_walk_pte(unsigned long address, bool late)
{
	pmd_t *pmd = pti_user_pagetable_walk_pmd(address);
	pte_t *pte;

	if (!pmd)
		return nullptr;
	/* A large mapping the early clone left: the late clone replaces it. */
	if (pmd_leaf(*pmd)) {
		if (!late) {
			WARN_ON_ONCE(1);
			return nullptr;
		}
		set_pmd(pmd, __pmd(0));
	}
	if (pmd_none(*pmd)) {
		unsigned long page = pti_table_page();

		if (!page)
			return nullptr;
		set_pmd(pmd, __pmd(pti_table_entry(page)));
	}
	pte = pte_offset_kernel(pmd, address);
	if (pte_flags(*pte) & _PAGE_USER) {
		WARN_ONCE(1, "attempt to walk to user pte\n");
		return nullptr;
	}
	return pte;
}

void pti_clone_pgtable(unsigned long start, unsigned long end, enum pti_clone_level level, bool late)
{
	unsigned long addr;

	for (addr = start; addr < end;) {
		pgd_t *pgd = pgd_offset_k(addr);
		pte_t *pte, *target_pte;
		pmd_t *pmd, *target_pmd;
		unsigned long next;
		p4d_t *p4d;
		pud_t *pud;

		if (WARN_ON(pgd_none(*pgd)))
			return;
		p4d = p4d_offset(pgd, addr);
		if (WARN_ON(p4d_none(*p4d)))
			return;
		pud = pud_offset(p4d, addr);
		if (pud_none(*pud)) {
			WARN_ON_ONCE(addr & ~PUD_MASK);
			next = ALIGN(addr + 1, PUD_SIZE);
			goto advance;
		}
		pmd = pmd_offset(pud, addr);
		if (pmd_none(*pmd)) {
			WARN_ON_ONCE(addr & ~PMD_MASK);
			next = ALIGN(addr + 1, PMD_SIZE);
			goto advance;
		}
		if (pmd_leaf(*pmd) || level == PTI_CLONE_PMD) {
			target_pmd = pti_user_pagetable_walk_pmd(addr);
			if (WARN_ON(!target_pmd))
				return;
			if (WARN_ON(!(pmd_flags(*pmd) & _PAGE_PRESENT)))
				return;
			/* Mapped alike in both roots: a global TLB entry serves
			 * both. Only a leaf has a global bit; in a table entry
			 * the bit would make it look corrupt. */
			if (boot_cpu_has(X86_FEATURE_PGE) && pmd_leaf(*pmd))
				set_pmd(pmd, __pmd(pmd_val(*pmd) | _PAGE_GLOBAL));
			set_pmd(target_pmd, *pmd);
			next = ALIGN(addr + 1, PMD_SIZE);
		} else {
			pte = pte_offset_kernel(pmd, addr);
			if (pte_none(*pte)) {
				next = ALIGN(addr + 1, PAGE_SIZE);
				goto advance;
			}
			if (WARN_ON(!(pte_flags(*pte) & _PAGE_PRESENT)))
				return;
			target_pte = pti_user_pagetable_walk_pte(addr, late);
			if (WARN_ON(!target_pte))
				return;
			if (boot_cpu_has(X86_FEATURE_PGE))
				set_pte(pte, pte_set_flags(*pte, _PAGE_GLOBAL));
			set_pte(target_pte, *pte);
			next = ALIGN(addr + 1, PAGE_SIZE);
		}
advance:
		/* The top of the address space: nothing lies beyond. */
		if (next <= addr)
			return;
		addr = next;
	}
}

/* Shares the kernel's P4D entry of addr, and everything below it. */
static void __init pti_clone_p4d(unsigned long addr)
{
	p4d_t *kernel_p4d = p4d_offset(pgd_offset_k(addr), addr);
	p4d_t *user_p4d = pti_user_pagetable_walk_p4d(addr);

	if (user_p4d)
		set_p4d(user_p4d, *kernel_p4d);
}

/* The CPU entry area, and each CPU's TSS page: SYSCALL stores the user
 * stack pointer there before it can switch roots. */
static void __init pti_clone_user_shared(void)
{
	unsigned int cpu;

	pti_clone_p4d(CPU_ENTRY_AREA_BASE);
	for_each_possible_cpu(cpu) {
		void *va = &per_cpu(cpu_tss_rw, cpu);
		phys_addr_t pa = per_cpu_ptr_to_phys(va);
		pte_t *target_pte = pti_user_pagetable_walk_pte((unsigned long)va, false);

		if (WARN_ON(!target_pte))
			return;
		set_pte(target_pte, pfn_pte(pa >> PAGE_SHIFT, PAGE_KERNEL));
	}
}

/* The kernel's 4 KiB entry for addr, or NULL. */
static pte_t *kernel_pte_of(unsigned long addr)
{
	unsigned int level;
	pte_t *pte = lookup_address(addr, &level);

	/* Only a page mapped on its own can be shared by its entry. */
	WARN_ON_ONCE(level == PG_LEVEL_2M);
	return level == PG_LEVEL_4K ? pte : nullptr;
}

static void __init pti_setup_vsyscall(void)
{
	pte_t *pte = kernel_pte_of(VSYSCALL_ADDR), *target_pte;

	/* Only a page mapped on its own is shared. */
	if (!pte || pte_none(*pte))
		return;
	target_pte = pti_user_pagetable_walk_pte(VSYSCALL_ADDR, false);
	if (WARN_ON(!target_pte))
		return;
	set_pte(target_pte, *pte);
	set_vsyscall_pgtable_user_bits(kernel_to_user_pgdp(init_top_pgt));
}

static void __init pti_clone_entry_text(bool late)
{
	pti_clone_pgtable((unsigned long)__entry_text_start, (unsigned long)__entry_text_end, PTI_CLONE_PMD, late);
}

/* Kernel text may be shared with the user copy only where no PCID keeps
 * the two roots' TLB entries apart anyway and nobody forced isolation; K8
 * processors mishandle global entries that differ between roots. */
static bool pti_kernel_image_global_ok(void)
{
	if (boot_cpu_has(X86_FEATURE_PCID))
		return false;
	if (pti_mode != PTI_AUTO)
		return false;
	if (boot_cpu_has(X86_FEATURE_K8))
		return false;
	return true;
}

/* The whole kernel image loses its global bit: only the parts cloned into
 * the user copy may survive a switch of roots in the TLB. */
static void pti_set_kernel_image_nonglobal(void)
{
	unsigned long start = PAGE_ALIGN((unsigned long)_text);
	unsigned long end = ALIGN((unsigned long)_end, PMD_SIZE);

	set_memory_nonglobal(start, (int)((end - start) >> PAGE_SHIFT));
}

void __init pti_init(void)
{
	if (!boot_cpu_has(X86_FEATURE_PTI))
		return;
	pr_info("enabled\n");
	pti_clone_user_shared();
	pti_set_kernel_image_nonglobal();
	pti_clone_entry_text(false);
	pti_setup_vsyscall();
}

void pti_finalize(void)
{
	if (!boot_cpu_has(X86_FEATURE_PTI))
		return;
	pti_clone_entry_text(true);
	if (pti_kernel_image_global_ok()) {
		unsigned long start = PAGE_ALIGN((unsigned long)_text);

		pr_debug("mapping partial kernel image into user address space\n");
		pti_clone_pgtable(start, (unsigned long)__end_rodata, PTI_CLONE_PMD, false);
		set_memory_global(start, (int)((PAGE_ALIGN((unsigned long)_etext) - start) >> PAGE_SHIFT));
	}
	ptdump_walk_user_pgd_level_checkwx();
}

} // extern "C"
