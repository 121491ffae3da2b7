// In-kernel tests of the BPF memory allocator: size classes, watermarks
// and prefill, the refill that only interrupt work does, trimming back
// to the allocating processor's cache, a nested context finding the list
// busy, and frees that wait for a normal and a tasks-trace grace period
// (held back here by a tasks-trace reader, so each stage can be seen).
#include <korvu/bpf_mem_alloc.h>
#include <korvu/cpumask.h>
#include <korvu/irqflags.h>
#include <korvu/ktest.h>
#include <korvu/percpu.h>
#include <korvu/rcupdate.h>
#include <korvu/rcupdate_trace.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/workqueue.h>

#include "../memalloc_internal.h"

namespace bpf_memalloc_ktest {

static struct bpf_mem_cache *cache_of(void *ptr) { return *(struct bpf_mem_cache **)((u8 *)ptr - 8); }

static bool on_list(struct llist_head *head, void *ptr)
{
	for (struct llist_node *n = READ_ONCE(head->first); n; n = n->next)
		if ((u8 *)n == (u8 *)ptr - 8)
			return true;
	return false;
}

/* Every request lands in the smallest class holding it and its 8-byte
 * header; there is no 8-byte class and nothing above 4096. */
KTEST(bpf_memalloc, requests_take_the_smallest_class_with_their_header)
{
	static const struct {
		size_t size;
		int unit; /* 0: refused */
	} cases[] = {
		{0, 0},	     {1, 16},	  {8, 16},     {9, 32},	    {24, 32},	  {88, 96},    {89, 128},
		{184, 192},  {185, 256},  {248, 256},  {249, 512},  {2040, 2048}, {4088, 4096}, {4089, 0},
	};
	struct bpf_mem_alloc ma = {};

	KTEST_ASSERT(t, bpf_mem_alloc_init(&ma, 0, false) == 0);
	migrate_disable();
	for (const auto &c : cases) {
		void *p = bpf_mem_alloc(&ma, c.size);

		KTEST_EXPECT_EQ(t, p ? cache_of(p)->unit_size : 0, c.unit);
		if (p)
			KTEST_EXPECT(t, ksize((u8 *)p - 8) >= (size_t)c.unit);
		bpf_mem_free(&ma, p);
	}
	migrate_enable();
	bpf_mem_alloc_destroy(&ma);
	KTEST_EXPECT_EQ(t, bpf_mem_alloc_check_size(false, 4088), 0);
	KTEST_EXPECT_EQ(t, bpf_mem_alloc_check_size(false, 4089), -E2BIG);
	KTEST_EXPECT_EQ(t, bpf_mem_alloc_check_size(true, 4096), 0);
	KTEST_EXPECT_EQ(t, bpf_mem_alloc_check_size(true, 4097), -E2BIG);
	KTEST_EXPECT_EQ(t, bpf_mem_alloc_init(&ma, 0, true), -EINVAL);
}

/* The watermarks by object size and what each cache holds at start. */
KTEST(bpf_memalloc, watermarks_and_prefill_follow_the_object_size)
{
	static const struct {
		int size;
		bool percpu;
		int unit, low, high, batch, prefill;
	} cases[] = {
		{64, false, 72, 32, 96, 48, 4},	   {248, false, 256, 32, 96, 48, 4}, {504, false, 512, 16, 48, 24, 1},
		{4088, false, 4096, 2, 6, 3, 1}, {64, true, 64, 1, 3, 1, 1},
	};

	for (const auto &c : cases) {
		struct bpf_mem_alloc ma = {};
		unsigned int cpu;

		KTEST_ASSERT(t, bpf_mem_alloc_init(&ma, c.size, c.percpu) == 0);
		for_each_possible_cpu(cpu) {
			struct bpf_mem_cache *mc = per_cpu_ptr(ma.cache, cpu);

			KTEST_EXPECT_EQ(t, mc->unit_size, c.unit);
			KTEST_EXPECT_EQ(t, mc->low_watermark, c.low);
			KTEST_EXPECT_EQ(t, mc->high_watermark, c.high);
			KTEST_EXPECT_EQ(t, mc->batch, c.batch);
			KTEST_EXPECT_EQ(t, mc->free_cnt, c.prefill);
		}
		if (c.percpu) {
			/* The caller's pointer leads to a per-CPU area. */
			migrate_disable();
			void **p = (void **)bpf_mem_cache_alloc(&ma);
			KTEST_EXPECT(t, p && *p);
			if (p)
				memset(this_cpu_ptr((u8 __percpu *)*p), 0x5a, (size_t)c.size);
			bpf_mem_cache_free(&ma, p);
			migrate_enable();
		}
		bpf_mem_alloc_destroy(&ma);
	}
}

/* With interrupts off nothing refills the list: the prefill runs out.
 * The refill queued below the low watermark brings a batch as soon as
 * interrupts are on; freeing above the high watermark trims to the
 * middle, and the trimmed objects wait for a tasks-trace grace period. */
KTEST(bpf_memalloc, interrupt_work_refills_below_and_trims_above_the_watermarks)
{
	static void *objs[160];
	struct bpf_mem_alloc ma = {};
	struct bpf_mem_cache *c;
	unsigned long flags;
	int got = 0;

	KTEST_ASSERT(t, bpf_mem_alloc_init(&ma, 64, false) == 0);
	migrate_disable();
	c = this_cpu_ptr(ma.cache);
	local_irq_save(flags);
	while (got < 10 && (objs[got] = bpf_mem_cache_alloc(&ma)))
		got++;
	KTEST_EXPECT_EQ(t, got, 4);
	KTEST_EXPECT(t, irq_work_is_pending(&c->refill_work));
	local_irq_restore(flags);
	irq_work_sync(&c->refill_work);
	KTEST_EXPECT_EQ(t, c->free_cnt, 48);

	for (; got < 160; got++) {
		objs[got] = bpf_mem_cache_alloc(&ma);
		if (!objs[got])
			break;
		irq_work_sync(&c->refill_work);
	}
	KTEST_EXPECT_EQ(t, got, 160);

	rcu_read_lock_trace();
	for (int i = 0; i < got; i++) {
		bpf_mem_cache_free(&ma, objs[i]);
		irq_work_sync(&c->refill_work);
		KTEST_EXPECT_LE(t, c->free_cnt, 97);
	}
	KTEST_EXPECT_GE(t, c->free_cnt, 64);
	/* Held back by this reader. */
	KTEST_EXPECT(t, !llist_empty(&c->waiting_for_gp_ttrace));
	rcu_read_unlock_trace();
	migrate_enable();
	rcu_barrier_tasks_trace();
	KTEST_EXPECT(t, llist_empty(&c->waiting_for_gp_ttrace));
	bpf_mem_alloc_destroy(&ma);
}

/* A context that interrupted this processor inside a list operation
 * (an NMI) gets nothing, and its free goes to the extra list. */
KTEST(bpf_memalloc, a_nested_context_finds_the_list_busy)
{
	struct bpf_mem_alloc ma = {};
	struct bpf_mem_cache *c;
	unsigned long flags;
	void *p, *q;
	int before;

	KTEST_ASSERT(t, bpf_mem_alloc_init(&ma, 32, false) == 0);
	migrate_disable();
	c = this_cpu_ptr(ma.cache);
	p = bpf_mem_cache_alloc(&ma);
	KTEST_ASSERT(t, p != nullptr);
	irq_work_sync(&c->refill_work);
	before = c->free_cnt;
	/* Interrupts stay off until the interrupted operation is over, as
	 * they would be around it. */
	local_irq_save(flags);
	c->active++;
	q = bpf_mem_cache_alloc(&ma);
	bpf_mem_cache_free(&ma, p);
	c->active--;
	local_irq_restore(flags);
	KTEST_EXPECT(t, q == nullptr);
	KTEST_EXPECT_EQ(t, c->free_cnt, before);
	KTEST_EXPECT(t, on_list(&c->free_llist_extra, p) || on_list(&c->free_by_rcu_ttrace, p) ||
				on_list(&c->waiting_for_gp_ttrace, p));
	migrate_enable();
	bpf_mem_alloc_destroy(&ma);
}

struct FreeOn {
	struct bpf_mem_alloc *ma;
	void **objs;
	int n;
	struct bpf_mem_cache *freeing;
};

static long free_here(void *arg)
{
	FreeOn *f = (FreeOn *)arg;

	migrate_disable();
	f->freeing = this_cpu_ptr(f->ma->cache);
	for (int i = 0; i < f->n; i++) {
		bpf_mem_cache_free(f->ma, f->objs[i]);
		irq_work_sync(&f->freeing->refill_work);
	}
	migrate_enable();
	return 0;
}

/* Objects allocated here and freed on another processor go back, when
 * that processor trims, to this processor's cache. */
KTEST(bpf_memalloc, objects_freed_elsewhere_return_to_their_cache)
{
	static void *objs[120];
	struct bpf_mem_alloc ma = {};
	struct bpf_mem_cache *home;
	FreeOn f = {&ma, objs, 120, nullptr};
	unsigned int cpu, other = nr_cpu_ids;
	int got = 0;

	KTEST_ASSERT(t, bpf_mem_alloc_init(&ma, 64, false) == 0);
	migrate_disable();
	cpu = smp_processor_id();
	home = this_cpu_ptr(ma.cache);
	for (; got < 120; got++) {
		objs[got] = bpf_mem_cache_alloc(&ma);
		if (!objs[got])
			break;
		irq_work_sync(&home->refill_work);
	}
	migrate_enable();
	KTEST_ASSERT(t, got == 120);
	for_each_online_cpu(other)
		if (other != cpu)
			break;
	if (other >= nr_cpu_ids) {
		migrate_disable();
		for (int i = 0; i < got; i++)
			bpf_mem_cache_free(&ma, objs[i]);
		migrate_enable();
		bpf_mem_alloc_destroy(&ma);
		KTEST_SKIP(t, "one processor");
	}

	rcu_read_lock_trace();
	work_on_cpu((int)other, free_here, &f);
	KTEST_EXPECT(t, f.freeing == per_cpu_ptr(ma.cache, other));
	KTEST_EXPECT_LE(t, f.freeing->free_cnt, 96);
	KTEST_EXPECT(t, f.freeing->tgt == home);
	KTEST_EXPECT(t, !llist_empty(&home->waiting_for_gp_ttrace) || !llist_empty(&home->free_by_rcu_ttrace));
	KTEST_EXPECT(t, llist_empty(&f.freeing->waiting_for_gp_ttrace) && llist_empty(&f.freeing->free_by_rcu_ttrace));
	rcu_read_unlock_trace();
	rcu_barrier_tasks_trace();
	bpf_mem_alloc_destroy(&ma);
}

/* An object freed after RCU is not reused at once: it waits for a
 * normal grace period, then for a tasks-trace one, then it is freed.
 * Destroying the allocator with such frees in flight finishes later. */
KTEST(bpf_memalloc, frees_after_rcu_wait_for_both_grace_periods)
{
	struct bpf_mem_alloc ma = {};
	struct bpf_mem_cache *c;
	void *p;
	int before;

	KTEST_ASSERT(t, bpf_mem_alloc_init(&ma, 0, false) == 0);
	rcu_read_lock_trace();
	migrate_disable();
	p = bpf_mem_alloc(&ma, 100);
	KTEST_ASSERT(t, p != nullptr);
	c = cache_of(p);
	irq_work_sync(&c->refill_work);
	before = c->free_cnt;
	bpf_mem_free_rcu(&ma, p);
	irq_work_sync(&c->refill_work);
	KTEST_EXPECT_EQ(t, c->free_cnt, before);
	KTEST_EXPECT(t, on_list(&c->waiting_for_gp, p));
	migrate_enable();
	rcu_barrier();
	KTEST_EXPECT(t, !on_list(&c->waiting_for_gp, p));
	KTEST_EXPECT(t, on_list(&c->waiting_for_gp_ttrace, p) || on_list(&c->free_by_rcu_ttrace, p));

	/* Another one in flight at destruction. */
	migrate_disable();
	bpf_mem_free_rcu(&ma, bpf_mem_alloc(&ma, 100));
	migrate_enable();
	rcu_read_unlock_trace();
	bpf_mem_alloc_destroy(&ma);
	KTEST_EXPECT(t, ma.caches == nullptr && ma.cache == nullptr);
	rcu_barrier();
	rcu_barrier_tasks_trace();
	flush_workqueue(system_unbound_wq);
}

} // namespace bpf_memalloc_ktest
