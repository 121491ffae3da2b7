// RCU's hot paths in guest instructions: a read-side section, queueing a
// callback, and a full grace period on an otherwise idle system.
#include <korvu/kbench.h>
#include <korvu/rcupdate.h>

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
	for (unsigned long i = 0; i < b->ops; i++)
		synchronize_rcu();
}
