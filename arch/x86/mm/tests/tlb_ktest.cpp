// TLB shoot-down across processors: a reader on another processor keeps
// a kernel page's translation in its TLB while it reads; the page table
// entry is changed here and the range flushed, after which the reader must
// see the new page. A flush that stays on this processor leaves the
// reader on the old page.
#include <arch/tlbflush.h>
#include <korvu/gfp.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/sched.h>
#include <korvu/smp.h>
#include <korvu/vmalloc.h>

namespace tlb_ktest {

constexpr u64 kOld = 0x01d01d01d01d01d0ULL;
constexpr u64 kNew = 0x0e00e00e00e00e00ULL;

struct Reader {
	const volatile u64 *addr;
	volatile int phase; /* 0 warm up, 1 flushed: read once more, 2 done */
	volatile long reads;
	volatile u64 before, after;
	volatile int cpu;
};

static int read_page(void *data)
{
	auto *r = (Reader *)data;

	r->cpu = (int)smp_processor_id();
	while (r->phase == 0) {
		r->before = *r->addr;
		r->reads = r->reads + 1;
		cpu_relax();
	}
	r->after = *r->addr;
	r->phase = 2;
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

static int point_at(pte_t *pte, unsigned long addr, void *data)
{
	set_pte_at(&init_mm, addr, pte, pfn_pte(page_to_pfn((struct page *)data), PAGE_KERNEL));
	return 0;
}

/* Waits, interrupts on, until cond holds or about two seconds passed. */
template <typename Cond> static bool wait_for(Cond cond)
{
	for (int i = 0; i < 2000 && !cond(); i++)
		schedule_timeout_uninterruptible(1);
	return cond();
}

KTEST(tlb, kernel_range_flush_reaches_a_reader_on_another_cpu)
{
	int other = 0;

	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs a second online CPU");
	while (other == (int)smp_processor_id() || !cpu_online(other))
		other++;

	struct page *pages[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
	KTEST_ASSERT(t, pages[0] && pages[1]);
	*(u64 *)page_address(pages[0]) = kOld;
	*(u64 *)page_address(pages[1]) = kNew;
	u64 *addr = (u64 *)vmap(pages, 1, VM_VMAP, PAGE_KERNEL);
	KTEST_ASSERT(t, addr);

	static Reader r;
	r = Reader{addr, 0, 0, 0, 0, -1};
	struct task_struct *k = kthread_create_on_node(read_page, &r, NUMA_NO_NODE, "tlb_reader");
	KTEST_ASSERT(t, !IS_ERR(k));
	kthread_bind(k, (unsigned int)other);
	wake_up_process(k);

	/* The reader has the old translation cached. */
	KTEST_EXPECT(t, wait_for([] { return r.reads > 1000; }));
	KTEST_EXPECT_EQ(t, r.before, kOld);
	KTEST_EXPECT_EQ(t, r.cpu, other);

	unsigned long va = (unsigned long)addr;
	KTEST_EXPECT_EQ(t, apply_to_existing_page_range(&init_mm, va, PAGE_SIZE, point_at, pages[1]), 0);
	flush_tlb_kernel_range(va, va + PAGE_SIZE);
	r.phase = 1;

	KTEST_EXPECT(t, wait_for([] { return r.phase == 2; }));
	KTEST_EXPECT_EQ(t, r.after, kNew);
	/* This processor sees it too. */
	KTEST_EXPECT_EQ(t, *(volatile u64 *)addr, kNew);

	kthread_stop(k);
	/* The mapping names the second page now; give back the first. */
	vunmap(addr);
	__free_page(pages[0]);
	__free_page(pages[1]);
}

} // namespace tlb_ktest
