// Callbacks left on a dead CPU move to the CPU that tears it down. CPU 1
// exists (possible) but was never brought up, so its list can stand in for
// a dead CPU's: ready callbacks must run here without another grace
// period, pending ones only after one, all in their order, and the dead
// list ends disabled. Needs two possible CPUs ("-smp 2").
#include <korvu/cpumask.h>
#include <korvu/delay.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/rcupdate.h>
#include <korvu/rcutree.h>
#include <korvu/sched.h>

#include "../tree.h"

namespace tree_hotplug_ktest {

struct ordered {
	struct rcu_head rh;
	int id;
};

static int order_log[8];
static int order_pos;

static void ordered_cb(struct rcu_head *rh) { order_log[order_pos++] = container_of(rh, struct ordered, rh)->id; }

} // namespace tree_hotplug_ktest

using namespace tree_hotplug_ktest;

KTEST(rcu_hotplug, dead_cpu_callbacks_move_to_this_cpu)
{
	static struct ordered objs[4];
	struct rcu_data *dead;
	unsigned long flags;
	unsigned long end;

	if (nr_cpu_ids < 2 || cpu_online(1) || rcu_cpu_online(1))
		KTEST_SKIP(t, "needs a second possible CPU that never came up");
	dead = per_cpu_ptr(&rcu_data, 1);
	KTEST_ASSERT(t, !rcu_segcblist_is_enabled(&dead->cblist));
	KTEST_EXPECT(t, !rcu_cpu_beenfullyonline(1));
	KTEST_EXPECT(t, rcu_cpu_beenfullyonline(0));

	order_pos = 0;
	for (int i = 0; i < 4; i++) {
		objs[i].id = i;
		objs[i].rh.func = ordered_cb;
		objs[i].rh.next = nullptr;
	}
	/* Callbacks 0 and 1 were ready when the CPU died; 2 and 3 were still
	 * waiting for a grace period. */
	local_irq_save(flags);
	rcu_segcblist_init(&dead->cblist);
	rcu_segcblist_enqueue(&dead->cblist, &objs[0].rh);
	rcu_segcblist_enqueue(&dead->cblist, &objs[1].rh);
	rcu_segcblist_accelerate(&dead->cblist, rcu_seq_current(&rcu_state.gp_seq) & ~RCU_SEQ_STATE_MASK);
	rcu_segcblist_advance(&dead->cblist, rcu_seq_current(&rcu_state.gp_seq) & ~RCU_SEQ_STATE_MASK);
	rcu_segcblist_enqueue(&dead->cblist, &objs[2].rh);
	rcu_segcblist_enqueue(&dead->cblist, &objs[3].rh);
	local_irq_restore(flags);
	KTEST_ASSERT(t, rcu_segcblist_ready_cbs(&dead->cblist));

	/* Inside a reader no grace period can end: only the ready ones may
	 * run. */
	rcu_read_lock();
	rcutree_migrate_callbacks(1);
	end = jiffies + HZ;
	while (READ_ONCE(order_pos) < 2 && time_before(jiffies, end))
		cpu_relax();
	mdelay(50);
	KTEST_EXPECT_EQ(t, READ_ONCE(order_pos), 2);
	rcu_read_unlock();

	rcu_barrier();
	KTEST_ASSERT_EQ(t, order_pos, 4);
	for (int i = 0; i < 4; i++)
		KTEST_EXPECT_EQ(t, order_log[i], i);
	KTEST_EXPECT(t, !rcu_segcblist_is_enabled(&dead->cblist));
	KTEST_EXPECT_EQ(t, rcu_segcblist_n_cbs(&dead->cblist), 0);
}
