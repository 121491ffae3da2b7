// In-kernel tests of the CPU entry area: every possible CPU's area maps
// its own GDT and TSS read-only, its entry stack and exception stacks
// read-write, and leaves the guard pages and unused stacks unmapped; every
// online CPU runs on its GDT and TSS aliases.
#include <initializer_list>

#include <arch/cpu_entry_area.h>
#include <arch/desc.h>
#include <arch/pgtable.h>
#include <arch/segment.h>
#include <korvu/cpu.h>
#include <korvu/cpumask.h>
#include <korvu/ktest.h>
#include <korvu/percpu.h>
#include <korvu/smp.h>
#include <korvu/string.h>

/* The kernel page-table entry of a 4 KiB mapping, or 0. */
static u64 kernel_pte(const void *addr)
{
	unsigned long va = (unsigned long)addr;
	pgd_t *pgd = pgd_offset_k(va);

	if (!pgd_val(*pgd))
		return 0;
	p4d_t *p4d = p4d_offset(pgd, va);
	if (p4d_none(*p4d))
		return 0;
	pud_t *pud = pud_offset(p4d, va);
	if (pud_none(*pud) || pud_leaf(*pud))
		return 0;
	pmd_t *pmd = pmd_offset(pud, va);
	if (pmd_none(*pmd) || pmd_leaf(*pmd))
		return 0;
	return pte_val(*pte_offset_kernel(pmd, va));
}

/* pages pages at alias map the per-CPU memory at backing, present and
 * never executable, writable exactly when rw. */
static void expect_alias(struct ktest *t, const void *alias, void *backing, int pages, bool rw)
{
	for (int i = 0; i < pages; i++) {
		const char *a = (const char *)alias + i * PAGE_SIZE;
		u64 pte = kernel_pte(a);

		KTEST_EXPECT(t, pte & _PAGE_PRESENT);
		KTEST_EXPECT(t, pte & _PAGE_NX);
		KTEST_EXPECT_EQ(t, !!(pte & _PAGE_RW), rw);
		KTEST_EXPECT_EQ(t, pte & PTE_PFN_MASK,
				(u64)per_cpu_ptr_to_phys((char *)backing + i * PAGE_SIZE));
	}
}

static void expect_unmapped(struct ktest *t, const void *addr, int pages)
{
	for (int i = 0; i < pages; i++)
		KTEST_EXPECT(t, !(kernel_pte((const char *)addr + i * PAGE_SIZE) & _PAGE_PRESENT));
}

static void check_area(struct ktest *t, unsigned int cpu)
{
	struct cpu_entry_area *cea = get_cpu_entry_area(cpu);
	struct exception_stacks *stacks = &per_cpu(exception_stacks, cpu);
	struct cea_exception_stacks *es = &cea->estacks;
	constexpr int spages = EXCEPTION_STKSZ / PAGE_SIZE;

	/* Without randomisation, CPU n has slot n. */
	KTEST_EXPECT_EQ(t, (unsigned long)cea, CPU_ENTRY_AREA_PER_CPU + cpu * 59 * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, per_cpu(cea_exception_stacks, cpu), es);

	expect_alias(t, cea->gdt, get_cpu_gdt_rw(cpu), 1, false);
	KTEST_EXPECT(t, !memcmp(cea->gdt, get_cpu_gdt_rw(cpu), GDT_ENTRIES * 8));
	expect_alias(t, &cea->entry_stack_page, &per_cpu(entry_stack_storage, cpu), 1, true);
	expect_alias(t, &cea->tss, &per_cpu(cpu_tss_rw, cpu), 5, false);
	KTEST_EXPECT(t, !memcmp(&cea->tss.x86_tss, &per_cpu(cpu_tss_rw, cpu).x86_tss,
				sizeof(struct x86_hw_tss)));

	expect_alias(t, es->DF_stack, stacks->DF_stack, spages, true);
	expect_alias(t, es->NMI_stack, stacks->NMI_stack, spages, true);
	expect_alias(t, es->DB_stack, stacks->DB_stack, spages, true);
	expect_alias(t, es->MCE_stack, stacks->MCE_stack, spages, true);
	/* Guards never mapped; the #VC stacks only for encrypted guests. */
	for (const char *guard : {es->DF_stack_guard, es->NMI_stack_guard, es->DB_stack_guard,
				  es->MCE_stack_guard, es->VC_stack_guard, es->VC2_stack_guard,
				  es->IST_top_guard})
		expect_unmapped(t, guard, 1);
	expect_unmapped(t, es->VC_stack, spages);
	expect_unmapped(t, es->VC2_stack, spages);

	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL)
		expect_unmapped(t, &cea->cpu_debug_store, 33);
}

KTEST(cpu_entry_area, boot_cpu_area_maps_its_own_pages)
{
	check_area(t, 0);
}

/* A write through the read-write alias lands in the backing stack. */
KTEST(cpu_entry_area, stack_alias_writes_reach_the_backing)
{
	volatile char *alias = get_cpu_entry_area(0)->estacks.MCE_stack;
	volatile char *backing = per_cpu(exception_stacks, 0).MCE_stack;
	char saved = *backing;

	/* The lowest byte: the stack grows down and never reaches it. */
	*alias = (char)(saved ^ 0x5a);
	KTEST_EXPECT_EQ(t, *backing, (char)(saved ^ 0x5a));
	*alias = saved;
}

KTEST(cpu_entry_area, every_possible_cpu_has_its_own_area)
{
	unsigned int cpu, n = 0;

	if (num_possible_cpus() < 2)
		KTEST_SKIP(t, "one possible CPU: run with -smp 2 to check the others");
	for_each_possible_cpu(cpu) {
		check_area(t, cpu);
		n++;
	}
	KTEST_EXPECT_EQ(t, n, num_possible_cpus());
	/* Different CPUs' GDT aliases lead to different pages. */
	KTEST_EXPECT_NE(t, kernel_pte(get_cpu_entry_area(0)->gdt) & PTE_PFN_MASK,
			kernel_pte(get_cpu_entry_area(1)->gdt) & PTE_PFN_MASK);
}

/* Where one processor runs: the GDT it has loaded, its task register and
 * the TSS its descriptor names. */
struct RunningOn {
	struct desc_ptr gdt;
	unsigned long tr;
	unsigned long tss_base;
	unsigned int tss_type;
};

static void read_running_on(void *info)
{
	RunningOn *r = (RunningOn *)info;
	const u64 *gdt = get_cpu_gdt_rw(smp_processor_id());
	u64 lo = gdt[GDT_ENTRY_TSS], hi = gdt[GDT_ENTRY_TSS + 1];

	native_store_gdt(&r->gdt);
	r->tr = native_store_tr();
	r->tss_base = ((lo >> 16) & 0xffffff) | (((lo >> 56) & 0xff) << 24) | (hi << 32);
	r->tss_type = (unsigned int)(lo >> 40) & 0xf;
}

static void expect_on_aliases(struct ktest *t, unsigned int cpu)
{
	struct cpu_entry_area *cea = get_cpu_entry_area(cpu);
	RunningOn r = {};

	KTEST_ASSERT_EQ(t, smp_call_function_single((int)cpu, read_running_on, &r, 1), 0);
	KTEST_EXPECT_EQ(t, r.gdt.address, (unsigned long)cea->gdt);
	KTEST_EXPECT_EQ(t, r.gdt.size, GDT_ENTRIES * 8 - 1);
	KTEST_EXPECT_EQ(t, r.tr, (unsigned long)__TSS_SEL);
	KTEST_EXPECT_EQ(t, r.tss_base, (unsigned long)&cea->tss);
	/* Busy: the task register was loaded from this descriptor. */
	KTEST_EXPECT_EQ(t, r.tss_type, 0xbu);
}

/* Every online processor runs on the read-only GDT alias of its own entry
 * area with its task register on the TSS alias, also after going offline
 * and coming back through the start-up path. */
KTEST(cpu_entry_area, every_online_cpu_runs_on_its_aliases)
{
	unsigned int cpu, last = 0;

	for_each_online_cpu(cpu) {
		expect_on_aliases(t, cpu);
		last = cpu;
	}
	if (last == 0)
		KTEST_SKIP(t, "one online CPU: run with -smp 2 to cycle another");
	KTEST_ASSERT_EQ(t, remove_cpu(last), 0);
	KTEST_ASSERT_EQ(t, add_cpu(last), 0);
	expect_on_aliases(t, last);
}
