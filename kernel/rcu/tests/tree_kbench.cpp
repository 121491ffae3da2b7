// RCU's hot paths in guest instructions: a read-side section, queueing a
// callback, and a full or expedited grace period on an otherwise idle
// system.
#include <korvu/kbench.h>
#include <korvu/rcupdate.h>
#include <korvu/rcutree.h>

static void kbench_nop_cb(struct rcu_head *rh) {}

KBENCH(rcu_read_lock_unlock, 1000000)
{
	for (unsigned long i = 0; i < b->ops; i++) {
		rcu_read_lock();
		rcu_read_unlock();
	}
}

KBENCH(call_rcu, 10000)
{
	static struct rcu_head heads[10000];

	kbench_start(b);
	for (unsigned long i = 0; i < b->ops; i++)
		call_rcu(&heads[i], kbench_nop_cb);
	kbench_stop(b);
	rcu_barrier();
}

/* Counts the virtual clock while the CPU idles, too: under "-icount" the
 * clock runs on at one tick per nanosecond while the CPU halts. */
KBENCH(synchronize_rcu_idle, 20)
{
	/* Boot expedites every grace period until it ends; measure the
	 * normal one. */
	bool boot_expedited = rcu_gp_is_expedited();

	if (boot_expedited)
		rcu_unexpedite_gp();
	kbench_start(b);
	for (unsigned long i = 0; i < b->ops; i++)
		synchronize_rcu();
	kbench_stop(b);
	if (boot_expedited)
		rcu_expedite_gp();
}

/* An expedited grace period with no reader anywhere: the caller selects,
 * reports its own CPU and ends it without waiting for a tick. */
KBENCH(synchronize_rcu_expedited_idle, 100)
{
	for (unsigned long i = 0; i < b->ops; i++)
		synchronize_rcu_expedited();
}
