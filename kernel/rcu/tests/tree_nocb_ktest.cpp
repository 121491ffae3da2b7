// Offloaded callbacks ("rcu_nocbs=0"): they run in the CPU's "rcuop/0"
// thread, in queueing order, also when a flood sends most of them through
// the bypass list, and rcu_barrier still waits for all of them. Without
// offloading the cases skip.
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/rcupdate.h>
#include <korvu/rcutree.h>
#include <korvu/sched.h>
#include <korvu/shrinker.h>
#include <korvu/string.h>

#include "../tree.h"

namespace tree_nocb_ktest {

/* More than the direct enqueues allowed in one jiffy. */
#define NOCB_FLOOD 500

struct ordered {
	struct rcu_head rh;
	int id;
};

static int order_log[NOCB_FLOOD];
static int order_pos;
static int ran_elsewhere; /* callbacks not run by rcuop/0 */

static void ordered_cb(struct rcu_head *rh)
{
	if (strcmp(current->comm, "rcuop/0") != 0)
		ran_elsewhere++;
	order_log[order_pos++] = container_of(rh, struct ordered, rh)->id;
}

static bool offloaded(void) { return rcu_segcblist_is_offloaded(&per_cpu_ptr(&rcu_data, 0)->cblist); }

} // namespace tree_nocb_ktest

using namespace tree_nocb_ktest;

KTEST(rcu_nocb, callbacks_run_in_the_offload_thread_in_order)
{
	static struct ordered objs[NOCB_FLOOD];
	long bypassed = 0;

	if (!offloaded())
		KTEST_SKIP(t, "CPU 0 is offloaded only with rcu_nocbs=0");
	order_pos = 0;
	ran_elsewhere = 0;
	/* A flood within one jiffy: past the direct limit the callbacks
	 * take the bypass list. */
	for (int i = 0; i < NOCB_FLOOD; i++) {
		objs[i].id = i;
		call_rcu_hurry(&objs[i].rh, ordered_cb);
		bypassed = max(bypassed, READ_ONCE(per_cpu_ptr(&rcu_data, 0)->nocb_bypass.len));
	}
	rcu_barrier();
	KTEST_ASSERT_EQ(t, order_pos, NOCB_FLOOD);
	for (int i = 0; i < NOCB_FLOOD; i++)
		KTEST_EXPECT_EQ(t, order_log[i], i);
	KTEST_EXPECT_EQ(t, ran_elsewhere, 0);
	KTEST_EXPECT(t, bypassed > 0);
}

/* Queues n lazy callbacks in order; whether boot had callbacks hurried,
 * which the caller restores. */
static bool queue_lazy(struct ordered *objs, int n)
{
	bool hurried = rcu_async_should_hurry();

	order_pos = 0;
	ran_elsewhere = 0;
	/* Boot keeps callbacks hurried; let these be lazy. */
	if (hurried)
		rcu_async_relax();
	for (int i = 0; i < n; i++) {
		objs[i].id = i;
		call_rcu(&objs[i].rh, ordered_cb);
	}
	return hurried;
}

static void flush_by_pressure(void)
{
	unsigned long start = jiffies;

	shrink_slab(GFP_KERNEL, 0, nullptr, 0);
	while (READ_ONCE(order_pos) < 3 && time_before(jiffies, start + rcu_get_jiffies_lazy_flush() / 2))
		schedule_timeout_uninterruptible(1);
}

/* Lazy callbacks would wait seconds in the bypass; neither a barrier nor
 * memory pressure waits for that. */
KTEST(rcu_nocb, lazy_callbacks_are_flushed_by_a_barrier_and_by_memory_pressure)
{
	static const struct {
		const char *name;
		void (*flush)(void);
	} flushers[] = {
		{"barrier", rcu_barrier},
		{"memory pressure", flush_by_pressure},
	};
	static struct ordered objs[3];

	if (!offloaded())
		KTEST_SKIP(t, "CPU 0 is offloaded only with rcu_nocbs=0");
	for (const auto &f : flushers) {
		int failures_before = t->failures;
		bool hurried = queue_lazy(objs, 3);
		long lazy = READ_ONCE(per_cpu_ptr(&rcu_data, 0)->lazy_len);
		unsigned long start = jiffies;

		f.flush();
		if (hurried)
			rcu_async_hurry();
		KTEST_EXPECT(t, lazy > 0);
		KTEST_EXPECT_EQ(t, READ_ONCE(order_pos), 3);
		/* Other code on CPU 0 may queue lazy callbacks of its own while
		 * the flush sleeps, so the count need not be zero: it must only
		 * never claim more lazy callbacks than the bypass holds. */
		struct rcu_data *rdp = per_cpu_ptr(&rcu_data, 0);
		unsigned long flags;
		raw_spin_lock_irqsave(&rdp->nocb_bypass_lock, flags);
		long lazy_after = READ_ONCE(rdp->lazy_len);
		long bypassed = READ_ONCE(rdp->nocb_bypass.len);
		raw_spin_unlock_irqrestore(&rdp->nocb_bypass_lock, flags);
		KTEST_EXPECT(t, lazy_after <= bypassed);
		KTEST_EXPECT(t, time_before(jiffies, start + rcu_get_jiffies_lazy_flush()));
		KTEST_EXPECT_EQ(t, ran_elsewhere, 0);
		if (t->failures != failures_before)
			pr_info("ktest: ... when flushed by %s\n", f.name);
		rcu_barrier();
	}
}

KTEST(rcu_nocb, online_cpus_cannot_switch)
{
	if (!offloaded())
		KTEST_SKIP(t, "CPU 0 is offloaded only with rcu_nocbs=0");
	KTEST_EXPECT_EQ(t, rcu_nocb_cpu_deoffload(0), -EINVAL);
	KTEST_EXPECT(t, offloaded());
	/* Already offloaded: nothing to do, and no error. */
	KTEST_EXPECT_EQ(t, rcu_nocb_cpu_offload(0), 0);
}

/* With "rcu_nocbs=1" and CPU 1 possible but never brought up: an offline
 * CPU's offloading is switched off and on again through its leader's
 * thread, while the online CPU 0 may not switch. */
KTEST(rcu_nocb_switch, an_offline_cpu_switches_both_ways)
{
	struct rcu_data *rdp1;

	if (nr_cpu_ids < 2 || cpu_online(1))
		KTEST_SKIP(t, "needs a second possible CPU that never came up");
	rdp1 = per_cpu_ptr(&rcu_data, 1);
	if (!rcu_segcblist_is_offloaded(&rdp1->cblist))
		KTEST_SKIP(t, "CPU 1 is offloaded only with rcu_nocbs=1");

	KTEST_EXPECT_EQ(t, rcu_nocb_cpu_deoffload(1), 0);
	KTEST_EXPECT(t, !rcu_segcblist_is_offloaded(&rdp1->cblist));
	KTEST_EXPECT(t, !cpumask_test_cpu(1, rcu_nocb_mask));
	KTEST_EXPECT_EQ(t, rcu_nocb_cpu_deoffload(1), 0);

	KTEST_EXPECT_EQ(t, rcu_nocb_cpu_offload(1), 0);
	KTEST_EXPECT(t, rcu_segcblist_is_offloaded(&rdp1->cblist));
	KTEST_EXPECT(t, cpumask_test_cpu(1, rcu_nocb_mask));

	KTEST_EXPECT_EQ(t, rcu_nocb_cpu_offload(0), -EINVAL);
	KTEST_EXPECT(t, !offloaded());
}

/* The state dump shows CPU 0's offloading: its group line (it leads its
 * own group) and its callback line, with the threads' letters. */
KTEST(rcu_nocb, state_dump_shows_the_offloaded_cpu)
{
	if (!offloaded())
		KTEST_SKIP(t, "CPU 0 is offloaded only with rcu_nocbs=0");
	show_rcu_gp_kthreads();
	KTEST_EXPECT(t, ktest_log_has("rcu: rcu_preempt: wait state: "));
	KTEST_EXPECT(t, ktest_log_has("rcu: nocb GP 0 K"));
	KTEST_EXPECT(t, ktest_log_has("rcu:    CB 0^0->"));
	KTEST_EXPECT(t, ktest_log_has("rcu: RCU callbacks invoked since boot: "));
}
