// Invoking a list of ready callbacks, as SRCU and the tasks flavours do.
#pragma once

#include <korvu/bottom_half.h>
#include <korvu/rcu_segcblist.h>
#include <korvu/sched.h>
#include <korvu/slab.h>

/* Runs every callback of rclp in order with bottom halves disabled; one
 * whose function is gone (queued twice) is reported and skipped. Offers
 * to reschedule after each when may_resched. Returns how many there were. */
static inline long rcu_invoke_cblist(struct rcu_cblist *rclp, bool may_resched)
{
	long len = rclp->len;
	struct rcu_head *rhp;

	while ((rhp = rcu_cblist_dequeue(rclp))) {
		if (!rhp->func) {
			kmem_dump_obj(rhp);
			continue;
		}
		local_bh_disable();
		rhp->func(rhp);
		local_bh_enable();
		if (may_resched)
			cond_resched();
	}
	return len;
}
