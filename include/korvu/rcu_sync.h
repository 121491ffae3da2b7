/* RCU-synchronisation records: let readers use a fast path while no
 * writer is around and switch them to a slow path while writers are
 * active, without a shared lock for the readers to find out which.
 *
 * A writer's rcu_sync_enter returns once every reader that could still be
 * on the fast path has finished (a grace period after the switch); after
 * the last writer's rcu_sync_exit, readers return to the fast path one
 * more grace period later. Readers test rcu_sync_is_idle() inside an RCU
 * read-side section (a pre-emption-disabled one counts). */
#pragma once

#include <korvu/rcupdate.h>
#include <korvu/wait.h>

struct rcu_sync {
	/* GP_IDLE (0) while readers may use the fast path. Written under the
	 * lock, read by readers without it. */
	int gp_state;
	/* Writers between enter and exit. */
	int gp_count;
	/* Writers waiting for the switch; its lock is the lock of the whole
	 * record. */
	wait_queue_head_t gp_wait;
	/* The one callback for the asynchronous grace period. */
	struct rcu_head cb_head;
};

#define __RCU_SYNC_INITIALIZER(name) \
	{ .gp_state = 0, .gp_count = 0, .gp_wait = __WAIT_QUEUE_HEAD_INITIALIZER(name.gp_wait) }

extern "C" {
void rcu_sync_init(struct rcu_sync *rsp);
void rcu_sync_enter(struct rcu_sync *rsp);
void rcu_sync_exit(struct rcu_sync *rsp);
void rcu_sync_dtor(struct rcu_sync *rsp);
}

static inline bool rcu_sync_is_idle(struct rcu_sync *rsp) { return !READ_ONCE(rsp->gp_state); }
