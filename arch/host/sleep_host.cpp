// Host programs: a scheduler that never switches.
//
// A host program has no scheduler and every thread runs as the one initial
// task, so a sleeper cannot be put to sleep: schedule() gives the host
// processor away and returns, as after a spurious wake-up, and every sleeper
// re-tests its condition in a loop until another thread changes it (or a
// pending signal ends an interruptible wait). Wake-ups only mark the task
// running (the reference a wake list would drop is the one task's, which
// never goes away).
#include <arch/special_insns.h>
#include <korvu/blkdev.h>
#include <korvu/errno.h>
#include <korvu/hrtimer.h>
#include <korvu/kernel.h>
#include <korvu/kthread.h>
#include <korvu/preempt.h>
#include <korvu/sched.h>
#include <korvu/wait_bit.h>

extern "C" {

thread_local int __preempt_count;

/* The host build has no scheduler to pre-empt to. */
int might_resched(void) { return 0; }

/* The thread the sleeper waits for may share its host processor; requests
 * held in the task's plug must not wait for its wake-up, as in the kernel. */
void schedule(void)
{
	blk_flush_plug(current->plug, true);
	host_yield();
}

long schedule_timeout(long timeout)
{
	schedule();
	return timeout == MAX_SCHEDULE_TIMEOUT ? timeout : (timeout > 0 ? timeout - 1 : 0);
}

long io_schedule_timeout(long timeout) { return schedule_timeout(timeout); }
long schedule_timeout_uninterruptible(long timeout) { return schedule_timeout(timeout); }
long schedule_timeout_interruptible(long timeout) { return schedule_timeout(timeout); }
long schedule_timeout_idle(long timeout) { return schedule_timeout(timeout); }
long schedule_timeout_killable(long timeout) { return schedule_timeout(timeout); }
void io_schedule(void) { schedule(); }

int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags)
{
	if (!(READ_ONCE(p->__state) & state))
		return 0;
	WRITE_ONCE(p->__state, TASK_RUNNING);
	return 1;
}

int wake_up_process(struct task_struct *p) { return try_to_wake_up(p, TASK_NORMAL, 0); }
int wake_up_state(struct task_struct *p, unsigned int state) { return try_to_wake_up(p, state, 0); }
bool kthread_should_stop_or_park(void) { return false; }
/* The one task runs; nothing else is on a processor or waits on a bit. */
int task_curr(const struct task_struct *p) { return p == current; }
void kick_process(struct task_struct *p) {}
void wake_up_bit(void *word, int bit) {}
/* Bit waits spin: whoever holds the bit runs on another host thread or
 * not at all. */
int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f *action, unsigned mode)
{
	while (test_bit(bit, static_cast<unsigned long *>(word)))
		schedule();
	return 0;
}
int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f *action, unsigned mode)
{
	while (test_and_set_bit_lock(bit, static_cast<unsigned long *>(word)))
		schedule();
	return 0;
}
int bit_wait(struct wait_bit_key *word, int mode) { return 0; }
int bit_wait_io(struct wait_bit_key *word, int mode) { return 0; }
/* Waiters on a variable re-test it after every "sleep": one queue, no
 * wake-ups needed. */
static DECLARE_WAIT_QUEUE_HEAD(host_var_waitqueue);
struct wait_queue_head *__var_waitqueue(void *p) { return &host_var_waitqueue; }
void init_wait_var_entry(struct wait_bit_queue_entry *wbq_entry, void *var, int flags)
{
	init_wait_entry(&wbq_entry->wq_entry, flags);
}
void wake_up_var(void *var) {}

void schedule_preempt_disabled(void) { schedule(); }
int io_schedule_prepare(void) { return 0; }
void io_schedule_finish(int token) {}

/* Priority inheritance without run queues: the boost is the priority
 * alone, and blocking on an rt_mutex spins like any other sleep. */
void rt_mutex_setprio(struct task_struct *p, struct task_struct *pi_task)
{
	p->pi_top_task = pi_task;
	p->prio = pi_task && pi_task->prio < p->normal_prio ? pi_task->prio : p->normal_prio;
}
void rt_mutex_pre_schedule(void) {}
void rt_mutex_schedule(void) { schedule(); }
void rt_mutex_post_schedule(void) {}

/* Sleepers on a timer: as in the image, the expiry clears the sleeper's
 * task, which is all a sleeping loop looks at here. */
static enum hrtimer_restart host_sleeper_wakeup(struct hrtimer *timer)
{
	container_of(timer, struct hrtimer_sleeper, timer)->task = nullptr;
	return HRTIMER_NORESTART;
}
void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, clockid_t clock_id, enum hrtimer_mode mode)
{
	hrtimer_init(&sl->timer, clock_id, mode);
	sl->timer.function = host_sleeper_wakeup;
	sl->task = current;
}
void hrtimer_sleeper_start_expires(struct hrtimer_sleeper *sl, enum hrtimer_mode mode)
{
	hrtimer_start_expires(&sl->timer, mode);
}

/* A timed sleep returns at once, as if woken early. */
int schedule_hrtimeout_range_clock(ktime_t *expires, u64 delta, const enum hrtimer_mode mode, clockid_t clock_id)
{
	schedule();
	return -EINTR;
}
int schedule_hrtimeout_range(ktime_t *expires, u64 delta, const enum hrtimer_mode mode)
{
	return schedule_hrtimeout_range_clock(expires, delta, mode, CLOCK_MONOTONIC);
}

void wake_q_add(struct wake_q_head *head, struct task_struct *task) {}
void wake_q_add_safe(struct wake_q_head *head, struct task_struct *task) {}
void wake_up_q(struct wake_q_head *head) {}

} // extern "C"
