// Waiting for grace periods, and polling for them.
//
// synchronize_rcu blocks until every reader that may have begun before it
// has ended: by default through a hurried callback that completes the
// waiter's completion; with rcu_normal_wake_from_gp, through a lock-free
// list that the grace-period thread serves itself at the end of each grace
// period (a few waiters at once, the rest by a work item).
//
// Pollers take a cookie from gp_seq_polled, which follows the normal grace
// periods; the cookie 1 stands for a grace period already completed.
#include <korvu/bug.h>
#include <korvu/kernel.h>
#include <korvu/llist.h>
#include <korvu/percpu.h>
#include <korvu/sched.h>
#include <korvu/smp.h>
#include <korvu/string.h>
#include <korvu/workqueue.h>

#include "tree.h"

extern "C" {
struct workqueue_struct *sync_wq;
}

static bool rcu_sr_is_wait_head(struct llist_node *node)
{
	return &(rcu_state.srs_wait_nodes)[0].node <= node &&
	       node <= &(rcu_state.srs_wait_nodes)[SR_NORMAL_GP_WAIT_HEAD_MAX - 1].node;
}

static struct llist_node *rcu_sr_get_wait_head(void)
{
	for (int i = 0; i < SR_NORMAL_GP_WAIT_HEAD_MAX; i++) {
		struct sr_wait_node *sr_wn = &rcu_state.srs_wait_nodes[i];

		int old = 0;

		if (atomic_try_cmpxchg_acquire(&sr_wn->inuse, &old, 1))
			return &sr_wn->node;
	}
	return NULL;
}

static void rcu_sr_put_wait_head(struct llist_node *node)
{
	struct sr_wait_node *sr_wn = container_of(node, struct sr_wait_node, node);

	atomic_set_release(&sr_wn->inuse, 0);
}

/* The list node of a waiter is the first word of its rcu_synchronize. */
static void rcu_sr_normal_complete(struct llist_node *node)
{
	struct rcu_synchronize *rs = container_of((struct rcu_head *)node, struct rcu_synchronize, head);

	complete(&rs->completion);
}

static void rcu_sr_normal_add_req(struct rcu_synchronize *rs)
{
	llist_add((struct llist_node *)&rs->head, &rcu_state.srs_next);
}

extern "C" {

void rcu_sr_normal_gp_cleanup_work(struct work_struct *work)
{
	struct llist_node *done, *rcu, *next, *head;

	done = smp_load_acquire(&rcu_state.srs_done_tail);
	if (WARN_ON_ONCE(!done))
		return;
	WARN_ON_ONCE(!rcu_sr_is_wait_head(done));
	head = done->next;
	done->next = NULL;
	/* done stays in the list, so waiters can be added in front of it
	 * without locks; a later clean-up releases it. */
	for (rcu = head; rcu; rcu = next) {
		next = rcu->next;
		if (rcu_sr_is_wait_head(rcu))
			rcu_sr_put_wait_head(rcu);
		else
			rcu_sr_normal_complete(rcu);
	}
	(void)atomic_fetch_sub_release(1, &rcu_state.srs_cleanups_pending);
}

/* At the end of a grace period, after the root lock was released. */
void rcu_sr_normal_gp_cleanup(void)
{
	struct llist_node *wait_tail, *next = NULL, *rcu = NULL;
	int done = 0;

	wait_tail = rcu_state.srs_wait_tail;
	if (wait_tail == NULL)
		return;
	rcu_state.srs_wait_tail = NULL;
	WARN_ON_ONCE(!rcu_sr_is_wait_head(wait_tail));

	/* A few waiters are served here; the rest go to the work item. */
	for (rcu = wait_tail->next; rcu && !rcu_sr_is_wait_head(rcu); rcu = next) {
		next = rcu->next;
		rcu_sr_normal_complete(rcu);
		wait_tail->next = next;
		if (++done == SR_MAX_USERS_WAKE_FROM_GP)
			break;
	}

	/* Nothing else behind: release the older wait head at once. */
	if (wait_tail->next && rcu_sr_is_wait_head(wait_tail->next) && !wait_tail->next->next &&
	    !atomic_read_acquire(&rcu_state.srs_cleanups_pending)) {
		rcu_sr_put_wait_head(wait_tail->next);
		wait_tail->next = NULL;
	}

	smp_store_release(&rcu_state.srs_done_tail, wait_tail);

	if (wait_tail->next) {
		atomic_inc(&rcu_state.srs_cleanups_pending);
		if (!queue_work(sync_wq ? sync_wq : system_wq, &rcu_state.srs_cleanup_work))
			atomic_dec(&rcu_state.srs_cleanups_pending);
	}
}

/* At the start of a grace period, root lock held; true if no wait head
 * was free and another grace period must cover the waiters. */
bool rcu_sr_normal_gp_init(void)
{
	struct llist_node *first;
	struct llist_node *wait_head;

	first = READ_ONCE(rcu_state.srs_next.first);
	if (!first || rcu_sr_is_wait_head(first))
		return false;
	wait_head = rcu_sr_get_wait_head();
	if (!wait_head)
		return true;
	/* Everything behind this head was queued before the start. */
	llist_add(wait_head, &rcu_state.srs_next);
	WARN_ON_ONCE(rcu_state.srs_wait_tail);
	rcu_state.srs_wait_tail = wait_head;
	return false;
}

void synchronize_rcu_normal(void)
{
	struct rcu_synchronize rs;

	if (!READ_ONCE(rcu_normal_wake_from_gp)) {
		call_rcu_func_t crcu = call_rcu_hurry;

		__wait_rcu_gp(false, TASK_UNINTERRUPTIBLE, 1, &crcu, &rs);
		return;
	}
	memset(&rs, 0, sizeof(rs));
	init_completion(&rs.completion);
	rcu_sr_normal_add_req(&rs);
	(void)start_poll_synchronize_rcu();
	wait_for_completion(&rs.completion);
}

void synchronize_rcu(void)
{
	unsigned long flags;
	struct rcu_node *rnp;

	might_sleep();
	if (!rcu_scheduler_active) {
		/* Early boot: one CPU and no scheduler, so the call itself is a
		 * grace period. */
		rcu_poll_gp_seq_start_unlocked(&rcu_state.gp_seq_polled_snap);
		rcu_poll_gp_seq_end_unlocked(&rcu_state.gp_seq_polled_snap);
		local_irq_save(flags);
		WARN_ON_ONCE(num_online_cpus() > 1);
		rcu_state.gp_seq += (1 << RCU_SEQ_CTR_SHIFT);
		for (rnp = this_cpu_ptr(&rcu_data)->mynode; rnp; rnp = rnp->parent)
			rnp->gp_seq_needed = rnp->gp_seq = rcu_state.gp_seq;
		local_irq_restore(flags);
		return;
	}
	if (rcu_gp_is_expedited())
		synchronize_rcu_expedited();
	else
		synchronize_rcu_normal();
}

unsigned long get_state_synchronize_rcu(void)
{
	smp_mb(); /* the caller's accesses come before the cookie */
	return rcu_seq_snap(&rcu_state.gp_seq_polled);
}

static void start_poll_synchronize_rcu_common(void)
{
	unsigned long flags;
	bool needwake;
	struct rcu_data *rdp;
	struct rcu_node *rnp;

	local_irq_save(flags);
	rdp = this_cpu_ptr(&rcu_data);
	rnp = rdp->mynode;
	if (!rnp) {
		local_irq_restore(flags);
		return; /* before rcu_init: early synchronize_rcu serves it */
	}
	raw_spin_lock_rcu_node(rnp);
	/* The cookie comes from the polled sequence, the request from the
	 * normal one: at worst an unneeded grace period is asked for. */
	needwake = rcu_start_this_gp(rnp, rdp, rcu_seq_snap(&rcu_state.gp_seq));
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	if (needwake)
		rcu_gp_kthread_wake();
}

unsigned long start_poll_synchronize_rcu(void)
{
	unsigned long gp_seq = get_state_synchronize_rcu();

	start_poll_synchronize_rcu_common();
	return gp_seq;
}

bool poll_state_synchronize_rcu(unsigned long oldstate)
{
	if (oldstate == RCU_GET_STATE_COMPLETED || rcu_seq_done_exact(&rcu_state.gp_seq_polled, oldstate)) {
		smp_mb(); /* what follows comes after the grace period */
		return true;
	}
	return false;
}

void cond_synchronize_rcu(unsigned long oldstate)
{
	if (!poll_state_synchronize_rcu(oldstate))
		synchronize_rcu();
}

void get_state_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp)
{
	smp_mb();
	rgosp->rgos_norm = rcu_seq_snap(&rcu_state.gp_seq);
	rgosp->rgos_exp = rcu_seq_snap(&rcu_state.expedited_sequence);
}

void start_poll_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp)
{
	get_state_synchronize_rcu_full(rgosp);
	start_poll_synchronize_rcu_common();
}

bool poll_state_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp)
{
	struct rcu_node *rnp = rcu_get_root();

	smp_mb();
	if (rgosp->rgos_norm == RCU_GET_STATE_COMPLETED || rcu_seq_done_exact(&rnp->gp_seq, rgosp->rgos_norm) ||
	    rgosp->rgos_exp == RCU_GET_STATE_COMPLETED ||
	    rcu_seq_done_exact(&rcu_state.expedited_sequence, rgosp->rgos_exp)) {
		smp_mb();
		return true;
	}
	return false;
}

void cond_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp)
{
	if (!poll_state_synchronize_rcu_full(rgosp))
		synchronize_rcu();
}

void get_completed_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp)
{
	rgosp->rgos_norm = RCU_GET_STATE_COMPLETED;
	rgosp->rgos_exp = RCU_GET_STATE_COMPLETED;
}

} // extern "C"
