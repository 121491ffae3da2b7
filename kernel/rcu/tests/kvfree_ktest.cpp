// In-kernel tests of batched freeing after a grace period: objects are
// freed only once a pre-empted reader has left, kvfree_rcu_barrier waits
// for every object queued before it, slab and vmalloc objects both go, and
// a CPU's objects spill over into a second page of pointers.
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/preempt.h>
#include <korvu/rcupdate.h>
#include <korvu/shrinker.h>
#include <korvu/slab.h>
#include <korvu/vmalloc.h>

#include "rcu_ktest_common.h"

namespace kvfree_ktest {

static int spinning_reader_fn(void *arg)
{
	auto *r = (struct rcu_ktest_reader *)arg;

	rcu_read_lock();
	rcu_ktest_hold(r, false);
	rcu_read_unlock();
	WRITE_ONCE(r->out, 1);
	return 0;
}

struct barrier_waiter {
	struct rcu_ktest_reader *r;
	int reader_leaving;
	int done;
};

static int barrier_fn(void *arg)
{
	auto *w = (struct barrier_waiter *)arg;

	kvfree_rcu_barrier();
	w->reader_leaving = READ_ONCE(w->r->leaving);
	WRITE_ONCE(w->done, 1);
	return 0;
}

struct obj {
	long before;
	struct rcu_head rh;
	long after;
};

/* One slab object with a head and one vmalloc object without: neither is
 * freed while a reader that began first is inside, both are once the
 * barrier returns. */
KTEST(kvfree_rcu, frees_after_the_reader_and_the_barrier_waits_for_it)
{
	struct kmem_cache *c = kmem_cache_create("kvfree_ktest", sizeof(struct obj), 0, 0, nullptr);
	struct rcu_ktest_reader r = {};
	struct barrier_waiter w = {&r, 0, 0};
	struct obj *a, *again;
	void *v;

	if (!preempt_model_full())
		KTEST_SKIP(t, "readers are pre-empted only with preempt=full");
	KTEST_ASSERT_NE(t, c, (struct kmem_cache *)nullptr);
	a = (struct obj *)kmem_cache_alloc(c, GFP_KERNEL);
	v = vmalloc(3 * PAGE_SIZE);
	KTEST_ASSERT(t, a && v);

	KTEST_ASSERT(t, !IS_ERR(kthread_run(spinning_reader_fn, &r, "kvfree_reader")));
	KTEST_ASSERT(t, rcu_ktest_wait_flag(&r.inside, 2000));
	kfree_rcu(a, rh);
	kvfree_rcu_mightsleep(v);
	KTEST_ASSERT(t, !IS_ERR(kthread_run(barrier_fn, &w, "kvfree_barrier")));
	msleep(200);
	KTEST_EXPECT_EQ(t, READ_ONCE(w.done), 0);
	KTEST_EXPECT_NE(t, find_vm_area(v), (struct vm_struct *)nullptr);

	WRITE_ONCE(r.leave, 1);
	KTEST_EXPECT(t, rcu_ktest_wait_flag(&w.done, 5000));
	KTEST_EXPECT_EQ(t, w.reader_leaving, 1);
	KTEST_EXPECT_EQ(t, find_vm_area(v), (struct vm_struct *)nullptr);
	/* This CPU's next allocation takes the freed object back. */
	again = (struct obj *)kmem_cache_alloc(c, GFP_KERNEL);
	KTEST_EXPECT_EQ(t, again, a);
	kmem_cache_free(c, again);
	rcu_ktest_wait_flag(&r.out, 5000);
	kmem_cache_destroy(c);
}

/* 508 vmalloc objects fill one page of pointers and start a second;
 * after the barrier every one of them is unmapped. */
KTEST(kvfree_rcu, a_full_page_spills_into_the_next_and_all_are_freed)
{
	constexpr int n = 508;
	void **objs = (void **)kcalloc(n, sizeof(*objs), GFP_KERNEL);
	int alloc_failed = 0;
	int mapped = 0;

	KTEST_ASSERT(t, objs);
	for (int i = 0; i < n; i++) {
		objs[i] = vmalloc(64);
		alloc_failed += !objs[i];
	}
	for (int i = 0; i < n; i++)
		if (objs[i])
			kvfree_rcu_mightsleep(objs[i]);
	kvfree_rcu_barrier();
	for (int i = 0; i < n; i++)
		mapped += objs[i] && find_vm_area(objs[i]);
	KTEST_EXPECT_EQ(t, alloc_failed, 0);
	KTEST_EXPECT_EQ(t, mapped, 0);
	kfree(objs);
}

/* Memory pressure frees a queued object after one grace period instead of
 * at the monitor's next turn, seconds later. */
KTEST(kvfree_rcu, memory_pressure_frees_without_waiting_for_the_monitor)
{
	void *v = vmalloc(64);

	KTEST_ASSERT(t, v);
	kvfree_rcu_mightsleep(v);
	unsigned long start = jiffies;
	shrink_slab(GFP_KERNEL, 0, nullptr, 0);
	while (find_vm_area(v) && time_before(jiffies, start + 2 * HZ))
		schedule_timeout_uninterruptible(1);
	KTEST_EXPECT_EQ(t, find_vm_area(v), (struct vm_struct *)nullptr);
	kvfree_rcu_barrier();
}

} // namespace kvfree_ktest
