// In-kernel tests of page-table isolation: the option parser, the store
// rule for root entries on a root of the tests' own, and, when the boot
// turned isolation on, what the kernel's user-mode root maps: the entry
// area, each CPU's TSS page and the entry text, and none of the kernel's
// other memory.
#include <arch/cpu_entry_area.h>
#include <arch/cpufeature.h>
#include <arch/pgtable.h>
#include <arch/processor.h>
#include <arch/pti.h>
#include <arch/sections.h>
#include <korvu/cpumask.h>
#include <korvu/gfp.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/mm.h>
#include <korvu/percpu.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <uapi/korvu/errno.h>

namespace pti_ktest {

KTEST(pti, options_set_the_mode_or_are_refused)
{
	const enum pti_mode saved = pti_current_mode();
	char off[] = "off", on[] = "on", autom[] = "auto", bogus[] = "yes", empty[] = "";
	const struct {
		char *arg;
		int ret;
		enum pti_mode mode;
	} cases[] = {
		{off, 0, PTI_FORCE_OFF}, {on, 0, PTI_FORCE_ON},	  {autom, 0, PTI_AUTO},
		{bogus, -EINVAL, PTI_AUTO}, {empty, -EINVAL, PTI_AUTO}, {nullptr, -EINVAL, PTI_AUTO},
	};

	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, pti_parse_cmdline(c.arg), c.ret);
		/* A refused value leaves the mode as the last good one set. */
		KTEST_EXPECT_EQ(t, (int)pti_current_mode(), (int)c.mode);
	}
	KTEST_EXPECT_EQ(t, pti_parse_cmdline_nopti(nullptr), 0);
	KTEST_EXPECT_EQ(t, (int)pti_current_mode(), (int)PTI_FORCE_OFF);
	if (saved == PTI_FORCE_ON)
		pti_parse_cmdline(on);
	else if (saved == PTI_AUTO)
		pti_parse_cmdline(autom);
}

KTEST(pti, root_entry_stores_mirror_the_user_half)
{
	pgd_t *root = (pgd_t *)__get_free_pages(GFP_KERNEL | __GFP_ZERO, 1);
	pgd_t *user = root + 3, *kern = root + 300;
	const pgdval_t table = 0x1234000UL | _PAGE_TABLE;

	KTEST_ASSERT(t, root != nullptr);
	/* A present user entry: the copy as it is, the kernel root with NX
	 * when the processor has it. */
	pgd_t got = __pti_set_user_pgtbl(user, __pgd(table));
	KTEST_EXPECT_EQ(t, pgd_val(*kernel_to_user_pgdp(user)), table);
	KTEST_EXPECT_EQ(t, pgd_val(got), table | (__supported_pte_mask & _PAGE_NX));
	/* An empty one clears the copy too. */
	got = __pti_set_user_pgtbl(user, __pgd(0));
	KTEST_EXPECT_EQ(t, pgd_val(got), 0UL);
	KTEST_EXPECT_EQ(t, pgd_val(*kernel_to_user_pgdp(user)), 0UL);
	/* Kernel-only entries reach only the kernel root. */
	got = __pti_set_user_pgtbl(user, __pgd(table | _PAGE_NOPTISHADOW));
	KTEST_EXPECT_EQ(t, pgd_val(got), table | _PAGE_NOPTISHADOW);
	KTEST_EXPECT_EQ(t, pgd_val(*kernel_to_user_pgdp(user)), 0UL);
	/* A kernel entry without the user bit is not made non-executable,
	 * a user-half entry without it neither. */
	got = __pti_set_user_pgtbl(kern, __pgd(0x5678000UL | _KERNPG_TABLE));
	KTEST_EXPECT_EQ(t, pgd_val(got), 0x5678000UL | _KERNPG_TABLE);
	KTEST_EXPECT_EQ(t, pgd_val(*kernel_to_user_pgdp(kern)), 0UL);
	got = __pti_set_user_pgtbl(user, __pgd(0x5678000UL | _KERNPG_TABLE));
	KTEST_EXPECT_EQ(t, pgd_val(got), 0x5678000UL | _KERNPG_TABLE);
	free_pages((unsigned long)root, 1);
}

/* Whether the kernel's root (its user-mode copy with user) maps va, and
 * the entry's flags. */
static bool root_maps(unsigned long va, pteval_t *flags, bool user)
{
	pgd_t *pgd = user ? kernel_to_user_pgdp(pgd_offset_k(va)) : pgd_offset_k(va);
	p4d_t *p4d;
	pud_t *pud;
	pmd_t *pmd;
	pte_t *pte;

	if (pgtable_l5_enabled() && !(pgd_val(*pgd) & _PAGE_PRESENT))
		return false;
	p4d = p4d_offset(pgd, va);
	if (!(p4d_val(*p4d) & _PAGE_PRESENT))
		return false;
	pud = pud_offset(p4d, va);
	if (!(pud_val(*pud) & _PAGE_PRESENT))
		return false;
	if (pud_leaf(*pud)) {
		*flags = pud_val(*pud) & PTE_FLAGS_MASK;
		return true;
	}
	pmd = pmd_offset(pud, va);
	if (!(pmd_val(*pmd) & _PAGE_PRESENT))
		return false;
	if (pmd_leaf(*pmd)) {
		*flags = pmd_val(*pmd) & PTE_FLAGS_MASK;
		return true;
	}
	pte = pte_offset_kernel(pmd, va);
	*flags = pte_val(*pte) & PTE_FLAGS_MASK;
	return pte_val(*pte) & _PAGE_PRESENT;
}

static bool user_copy_maps(unsigned long va, pteval_t *flags) { return root_maps(va, flags, true); }

KTEST(pti, the_user_root_maps_only_the_entry_parts)
{
	unsigned int cpu;
	pteval_t flags;
	void *obj;

	if (!boot_cpu_has(X86_FEATURE_PTI))
		KTEST_SKIP(t, "isolation is off");
	KTEST_EXPECT(t, user_copy_maps(CPU_ENTRY_AREA_RO_IDT, &flags));
	KTEST_EXPECT(t, user_copy_maps((unsigned long)__entry_text_start, &flags) && !(flags & _PAGE_NX));
	for_each_possible_cpu(cpu) {
		struct cpu_entry_area *cea = get_cpu_entry_area((int)cpu);

		KTEST_EXPECT(t, user_copy_maps((unsigned long)&per_cpu(cpu_tss_rw, cpu), &flags) &&
					(flags & _PAGE_RW) && (flags & _PAGE_NX) && !(flags & _PAGE_USER));
		KTEST_EXPECT(t, user_copy_maps((unsigned long)&cea->entry_stack_page, &flags) && (flags & _PAGE_RW));
		KTEST_EXPECT(t, user_copy_maps((unsigned long)&cea->tss, &flags));
	}
	/* Kernel data and the heap stay out, and the kernel's own mapping of
	 * its data is not global, so no TLB entry of it survives a switch. */
	KTEST_EXPECT(t, !user_copy_maps((unsigned long)&jiffies, &flags));
	KTEST_EXPECT(t, root_maps((unsigned long)&jiffies, &flags, false) && !(flags & _PAGE_GLOBAL));
	obj = kmalloc(64, GFP_KERNEL);
	KTEST_ASSERT(t, obj != nullptr);
	KTEST_EXPECT(t, !user_copy_maps((unsigned long)obj, &flags));
	kfree(obj);
	/* The TSS tells the processor to use the entry area's stacks. */
	KTEST_EXPECT_EQ(t, this_cpu_ptr(&cpu_tss_rw)->x86_tss.sp0,
			(unsigned long)(&get_cpu_entry_area((int)raw_smp_processor_id())->entry_stack_page + 1));
}

KTEST(pti, new_roots_inherit_the_user_copy_and_run_in_the_kernel_half)
{
	struct mm_struct *mm;
	unsigned long first = pgd_index(page_offset_base);

	if (!boot_cpu_has(X86_FEATURE_PTI))
		KTEST_SKIP(t, "isolation is off");
	mm = mm_alloc();
	KTEST_ASSERT(t, mm != nullptr);
	KTEST_EXPECT_EQ(t, (unsigned long)mm->pgd & (2 * PAGE_SIZE - 1), 0UL);
	KTEST_EXPECT(t, !memcmp(kernel_to_user_pgdp(mm->pgd) + first, kernel_to_user_pgdp(init_top_pgt) + first,
				(PTRS_PER_PGD - first) * sizeof(pgd_t)));
	mmput(mm);
	/* Kernel global pages would outlive the switch to the user root. */
	KTEST_EXPECT_EQ(t, __default_kernel_pte_mask & _PAGE_GLOBAL, 0UL);
}

} // namespace pti_ktest
