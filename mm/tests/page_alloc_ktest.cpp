// In-kernel tests of the page allocator on the machine's own memory: the
// direct mapping and page records of all RAM, the boot statistics, and
// exhausting and refilling the free lists.
#include <arch/e820.h>
#include <arch/page.h>
#include <arch/pgtable.h>
#include <korvu/gfp.h>
#include <korvu/kstrtox.h>
#include <korvu/completion.h>
#include <korvu/cpumask.h>
#include <korvu/err.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/oom.h>
#include <korvu/swap.h>
#include <korvu/list.h>
#include <korvu/mm.h>
#include <korvu/rcupdate.h>
#include <korvu/sched/task.h>
#include <korvu/string.h>
#include <korvu/vmstat.h>

#include "../../kernel/printk/internal.h"
#include "free_counts.h"
#include "../internal.h"

KTEST(page_alloc, direct_mapping_and_records_cover_all_ram)
{
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *e = &e820_table->entries[i];
		unsigned long start = PFN_UP(e->addr), end = PFN_DOWN(e->addr + e->size);

		if (e->type != E820_TYPE_RAM || start >= end)
			continue;
		KTEST_EXPECT(t, pfn_range_is_mapped(start, end));
		const unsigned long probes[] = {start, (start + end) / 2, end - 1};

		for (unsigned long pfn : probes) {
			struct page *page = pfn_to_page(pfn);

			KTEST_EXPECT(t, pfn_valid(pfn));
			KTEST_EXPECT_EQ(t, page_to_pfn(page), pfn);
			KTEST_EXPECT_EQ(t, page_address(page), __va(PFN_PHYS(pfn)));
			KTEST_EXPECT_EQ(t, virt_to_page(page_address(page)), page);
			/* Reading it through the direct mapping does not fault. */
			(void)*(volatile unsigned long *)page_address(page);
		}
	}
	/* Frames past the end of RAM are neither mapped nor recorded. */
	KTEST_EXPECT(t, !pfn_range_is_mapped(max_pfn, max_pfn + 1));
	KTEST_EXPECT(t, !pfn_valid(PFN_UP(4UL << 40)));

	/* RAM above 2 MiB is mapped with large pages. */
	unsigned long va = (unsigned long)__va(16UL << 20);
	pgd_t *pgd = pgd_offset_k(va);
	pud_t *pud = pud_offset(p4d_offset(pgd, va), va);
	KTEST_EXPECT(t, pud_present(*pud));
	if (pud_present(*pud) && !pud_leaf(*pud))
		KTEST_EXPECT(t, pmd_leaf(*pmd_offset(pud, va)));
}

/* The "Memory:" line from the log, as page counts. */
static bool memory_line(unsigned long *avail, unsigned long *total, unsigned long *reserved)
{
	struct printk_info info;
	struct printk_record r;
	static char buf[256];

	prb_rec_init_rd(&r, &info, buf, sizeof(buf) - 1);
	for (u64 seq = 0; prb_read_valid(prb, seq, &r); seq = info.seq + 1) {
		char *p, *end;

		buf[min_t(unsigned int, info.text_len, sizeof(buf) - 1)] = '\0';
		if (strncmp(buf, "Memory: ", 8))
			continue;
		*avail = simple_strtoul(buf + 8, &end, 10) / 4;
		*total = simple_strtoul(end + 2, &end, 10) / 4;
		p = strstr(end, "bss, ");
		if (!p)
			return false;
		*reserved = simple_strtoul(p + 5, nullptr, 10) / 4;
		return true;
	}
	return false;
}

KTEST(page_alloc, memory_line_matches_the_machine)
{
	unsigned long avail = 0, total = 0, reserved = 0, present = 0;
	struct pglist_data *pgdat;
	struct zone *z;

	KTEST_EXPECT(t, memory_line(&avail, &total, &reserved));
	for_each_online_pgdat(pgdat)
		present += pgdat->node_present_pages;
	KTEST_EXPECT_EQ(t, total, present);
	KTEST_EXPECT_EQ(t, reserved, present - totalram_pages());
	KTEST_EXPECT(t, avail > 0 && avail <= totalram_pages());

	/* The counters and the free lists agree. Under the zone lock no page
	 * enters or leaves the lists, and the counter moves with them in the
	 * same section; other processors' differentials are summed in. */
	drain_all_pages(nullptr);
	refresh_cpu_vm_stats(false);
	for_each_populated_zone(z) {
		unsigned long flags, counted, listed;

		spin_lock_irqsave(&z->lock, flags);
		counted = zone_page_state_snapshot(z, NR_FREE_PAGES);
		listed = listed_free(z);
		spin_unlock_irqrestore(&z->lock, flags);
		KTEST_EXPECT_EQ(t, counted, listed);
	}
}

/* With zeroing on allocation (the default) every page of a block comes
 * back zeroed, whatever it held when it was freed. */
KTEST(page_alloc, allocation_zeroes_every_page_of_the_block)
{
	if (!static_branch_likely(&init_on_alloc))
		KTEST_SKIP(t, "zeroing on allocation is off");
	static const unsigned int orders[] = {0, 2};

	for (unsigned int order : orders) {
		const size_t len = PAGE_SIZE << order;
		struct page *p = alloc_pages(GFP_KERNEL, order);

		KTEST_ASSERT(t, p);
		memset(page_address(p), 0xa5, len);
		__free_pages(p, order);
		/* The freed block is the first this processor hands out again. */
		p = alloc_pages(GFP_KERNEL, order);
		KTEST_ASSERT(t, p);
		const unsigned char *b = (const unsigned char *)page_address(p);
		size_t nonzero = 0;
		for (size_t i = 0; i < len; i++)
			nonzero += b[i] != 0;
		KTEST_EXPECT_EQ(t, nonzero, (size_t)0);
		__free_pages(p, order);
	}
}

KTEST(page_alloc, allocate_until_failure_then_free_everything)
{
	/* The free blocks of up to eight zones, by order. */
	unsigned long before[8][BUDDY_ORDERS];
	unsigned long free_before, forks_before, allocated = 0, blocks = 0;
	struct zone *z;
	int zi;
	LIST_HEAD(held);

	/* While the test holds every page, other threads' allocations (a
	 * worker thread being made, say) must fail and be retried later: the
	 * out-of-memory killer would find no task to kill before user space
	 * and stop the machine. */
	bool oom_off = oom_killer_disable(0);

	/* The pressure below makes the shrinkers give back what the caches
	 * hold: they give it back first, so that only what the case takes
	 * comes back at the end. Frees still waiting for a grace period come
	 * before them, or they land inside the count: RCU callbacks (a dead
	 * thread's record, and a grace period later the credentials it held),
	 * then the batched frees, whose pages of pointers go back to the
	 * per-CPU cache that a shrinker empties. */
	rcu_barrier();
	rcu_barrier();
	kvfree_rcu_barrier();
	drop_slab();
	drain_all_pages(nullptr);
	free_before = free_pages_now();
	forks_before = READ_ONCE(total_forks);
	zi = 0;
	for_each_populated_zone(z) {
		for (int o = 0; o < BUDDY_ORDERS; o++)
			before[zi][o] = z->free_area[o].nr_free;
		if (++zi == 8)
			break;
	}

	/* Largest blocks first, then smaller ones for what is left. Without
	 * retries: a small request that may retry does not fail, it calls the
	 * out-of-memory killer. */
	for (int order = BUDDY_MAX_ORDER; order >= 0; order--) {
		struct page *page;

		while ((page = alloc_pages(GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY, order))) {
			set_page_private(page, order);
			list_add(&page->lru, &held);
			allocated += 1UL << order;
			blocks++;
		}
	}
	KTEST_EXPECT(t, blocks > 0);
	/* Everything taken is accounted for: allocated, free or cached. */
	KTEST_EXPECT(t, allocated > free_before / 2);
	KTEST_EXPECT(t, allocated <= free_before);
	/* What remains free is what the watermarks keep back. */
	for_each_populated_zone(z)
		KTEST_EXPECT(t, zone_page_state_snapshot(z, NR_FREE_PAGES) <=
					high_wmark_pages(z) + (unsigned long)z->lowmem_reserve[ZONE_NORMAL] +
						(1UL << BUDDY_MAX_ORDER));

	while (!list_empty(&held)) {
		struct page *page = list_first_entry(&held, struct page, lru);
		unsigned int order = page_private(page);

		list_del(&page->lru);
		set_page_private(page, 0);
		__free_pages(page, order);
	}
	if (oom_off)
		oom_killer_enable();
	drain_all_pages(nullptr);

	/* Every page came back, merged to the blocks there were. Other
	 * processors allocate and free meanwhile (their per-CPU lists refill,
	 * their caches grow while memory runs out): with them a few pages
	 * either way and the block counts cannot be exact; a page lost per
	 * block would still show. So it is when a thread was born meanwhile
	 * on a loaded host (a worker the clocksource watchdog's work needed,
	 * say): it keeps its stack and records past the count. */
	if (num_online_cpus() > 1 || READ_ONCE(total_forks) != forks_before) {
		long diff = (long)free_pages_now() - (long)free_before;

		KTEST_EXPECT_GE(t, diff, -128L);
		KTEST_EXPECT_LE(t, diff, 128L);
		return;
	}
	KTEST_EXPECT_EQ(t, free_pages_now(), free_before);
	zi = 0;
	for_each_populated_zone(z) {
		for (int o = 0; o < BUDDY_ORDERS; o++)
			KTEST_EXPECT_EQ(t, z->free_area[o].nr_free, before[zi][o]);
		if (++zi == 8)
			break;
	}
}

/* ---- the failure report ---- */

struct failing_alloc {
	struct completion done;
	u64 first_seq;
};

/* Takes every largest block, then asks for one more, reporting the
 * failure; gives everything back. Runs as a thread of its own name. */
static int fail_one_allocation(void *arg)
{
	struct failing_alloc *f = (struct failing_alloc *)arg;
	struct page *page;
	LIST_HEAD(held);

	f->first_seq = prb_next_seq(prb);
	while ((page = alloc_pages(GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY, BUDDY_MAX_ORDER)))
		list_add(&page->lru, &held);
	page = alloc_pages(GFP_KERNEL | __GFP_NORETRY, BUDDY_MAX_ORDER);
	if (page)
		list_add(&page->lru, &held);
	while (!list_empty(&held)) {
		page = list_first_entry(&held, struct page, lru);
		list_del(&page->lru);
		__free_pages(page, BUDDY_MAX_ORDER);
	}
	complete(&f->done);
	return 0;
}

KTEST(page_alloc, a_failure_report_names_the_task_that_asked)
{
	static char buf[256];
	struct failing_alloc f;
	struct printk_info info;
	struct printk_record r;
	struct task_struct *k;
	int named = 0, other = 0;

	init_completion(&f.done);
	k = kthread_create(fail_one_allocation, &f, "ktest_nomem");
	KTEST_ASSERT(t, !IS_ERR(k));
	get_task_struct(k);
	wake_up_process(k);
	wait_for_completion(&f.done);
	/* The thread's stack goes once the dead thread is switched away
	 * from: the cases after this one count every free page. */
	while (READ_ONCE(k->stack))
		schedule_timeout_uninterruptible(1);
	put_task_struct(k);

	prb_rec_init_rd(&r, &info, buf, sizeof(buf) - 1);
	for (u64 seq = f.first_seq; prb_read_valid(prb, seq, &r); seq = info.seq + 1) {
		buf[min_t(unsigned int, info.text_len, sizeof(buf) - 1)] = '\0';
		if (!strstr(buf, ": page allocation failure: order:"))
			continue;
		if (!strncmp(buf, "ktest_nomem: page allocation failure: order:", 44))
			named++;
		else
			other++;
	}
	KTEST_EXPECT_EQ(t, named, 1);
	KTEST_EXPECT_EQ(t, other, 0);
}
