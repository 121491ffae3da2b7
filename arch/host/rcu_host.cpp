// RCU for the host build, which has no scheduler, tick or soft interrupts
// to run grace periods with: the program's code runs on one CPU without
// pre-emption, so a grace period has passed whenever no read-side section
// is open. Callbacks are queued and run in batches at such moments.
#include <korvu/rcupdate.h>
#include <korvu/rcupdate_trace.h>
#include <korvu/rcutree.h>
#include <korvu/sched.h>
#include <korvu/slab.h>

/* Queued callbacks beyond this many run at the next call_rcu made
 * outside any read-side section and any lock. */
#define RCU_HOST_BATCH 64

static struct rcu_head *pending_head;
static struct rcu_head **pending_tail = &pending_head;
static unsigned int pending_count;
/* Grace periods passed, in the cookie encoding of the polling calls. */
static unsigned long host_gp_seq;
/* Threads of a host test inside a read-side section: a thread's own
 * depth says nothing of the others', and a grace period waits for all. */
static int host_readers;
static thread_local int host_thread_nesting;

static void rcu_host_run_pending(void)
{
	host_gp_seq += 4;
	while (pending_head) {
		struct rcu_head *list = pending_head;

		pending_head = nullptr;
		pending_tail = &pending_head;
		pending_count = 0;
		while (list) {
			struct rcu_head *next = list->next;
			rcu_callback_t f = list->func;

			if (rcu_head_is_kvfree_offset(f))
				kvfree((char *)list - ((unsigned long)f - 1));
			else
				f(list);
			list = next;
		}
	}
}

extern "C" {

void __rcu_read_lock(void)
{
	if (host_thread_nesting++ == 0)
		__atomic_fetch_add(&host_readers, 1, __ATOMIC_SEQ_CST);
	current->rcu_read_lock_nesting++;
	barrier();
}

void __rcu_read_unlock(void)
{
	barrier();
	current->rcu_read_lock_nesting--;
	if (--host_thread_nesting == 0)
		__atomic_fetch_sub(&host_readers, 1, __ATOMIC_SEQ_CST);
}

void call_rcu(struct rcu_head *head, rcu_callback_t func)
{
	head->func = func;
	head->next = nullptr;
	*pending_tail = head;
	pending_tail = &head->next;
	/* Never under a lock or with interrupts off: a callback may take
	 * the lock its queuer holds (percpu_ref_exit and the switch lock of
	 * a percpu_ref_kill, say). */
	if (++pending_count > RCU_HOST_BATCH && rcu_preempt_depth() == 0 && preemptible() && __atomic_load_n(&host_readers, __ATOMIC_SEQ_CST) == 0)
		rcu_host_run_pending();
}

void call_rcu_hurry(struct rcu_head *head, rcu_callback_t func) { call_rcu(head, func); }

/* Host programs run no sleepable readers: a normal grace period covers
 * the tasks-trace one. */
void call_rcu_tasks_trace(struct rcu_head *head, rcu_callback_t func) { call_rcu(head, func); }

/* No tasks-trace grace period ever waits on a host reader: leaving the
 * outermost section has nothing to report. */
void rcu_read_unlock_trace_special(struct task_struct *t) { WRITE_ONCE(t->trc_reader_nesting, 0); }

void synchronize_rcu(void)
{
	if (rcu_preempt_depth() != 0)
		return;
	while (__atomic_load_n(&host_readers, __ATOMIC_SEQ_CST) != 0)
		cpu_relax();
	rcu_host_run_pending();
}

void synchronize_rcu_expedited(void) { synchronize_rcu(); }

void rcu_barrier(void) { synchronize_rcu(); }

unsigned long get_state_synchronize_rcu(void) { return host_gp_seq + 4; }

unsigned long start_poll_synchronize_rcu(void) { return get_state_synchronize_rcu(); }

bool poll_state_synchronize_rcu(unsigned long oldstate)
{
	return oldstate == RCU_GET_STATE_COMPLETED || (long)(host_gp_seq - oldstate) >= 0;
}

void cond_synchronize_rcu(unsigned long oldstate)
{
	if (!poll_state_synchronize_rcu(oldstate))
		synchronize_rcu();
}

bool rcu_is_watching(void) { return true; }

void rcu_sched_clock_irq(int user) {}

void rcu_note_context_switch(bool preempt) {}

void rcu_softirq_qs(void) {}

int rcu_needs_cpu(void) { return 0; }

/* No stall detector runs: nothing to reset after a guest pause. */
void rcu_cpu_stall_reset(void) {}

} // extern "C"
