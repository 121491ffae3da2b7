// The sleep check and the lock-holder tokens of the checking builds, and
// the host build's stand-in for sleeping.
//
// Both builds (image and host) have the checks: the host build runs the
// same code as one task per host thread. A host thread cannot be put to
// sleep by this code, so there schedule() returns at once, as after a
// spurious wake-up: every sleeper re-tests its condition in a loop, which
// on the host spins until another thread changes it (or a pending signal
// ends an interruptible wait).
#include <korvu/init.h>
#include <korvu/kthread.h>
#include <korvu/irqflags.h>
#include <korvu/kernel.h>
#include <korvu/panic.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/smp.h>
#include <korvu/wait_bit.h>

extern "C" {

#ifdef __KORVU_HOST__
thread_local int __preempt_count;

/* The host build has no scheduler to pre-empt to. */
int might_resched(void) { return 0; }

void schedule(void) { __builtin_ia32_pause(); }

long schedule_timeout(long timeout)
{
	schedule();
	return timeout == MAX_SCHEDULE_TIMEOUT ? timeout : (timeout > 0 ? timeout - 1 : 0);
}

long io_schedule_timeout(long timeout) { return schedule_timeout(timeout); }
long schedule_timeout_uninterruptible(long timeout) { return schedule_timeout(timeout); }
long schedule_timeout_idle(long timeout) { return schedule_timeout(timeout); }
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
/* Waiters on a variable re-test it after every "sleep": one queue, no
 * wake-ups needed. */
static DECLARE_WAIT_QUEUE_HEAD(host_var_waitqueue);
struct wait_queue_head *__var_waitqueue(void *p) { return &host_var_waitqueue; }
void init_wait_var_entry(struct wait_bit_queue_entry *wbq_entry, void *var, int flags)
{
	init_wait_entry(&wbq_entry->wq_entry, flags);
}
void wake_up_var(void *var) {}
#endif

/* Start-up runs with interrupts off before there is anything to sleep for;
 * the sleep check counts them only once start-up has turned them on. */
bool early_boot_irqs_disabled;

void __might_sleep(const char *file, int line)
{
	bool irqs_off = irqs_disabled() && !early_boot_irqs_disabled;

	if (!in_atomic() && !irqs_off)
		return;
	if (system_state == SYSTEM_BOOTING || system_state > SYSTEM_RUNNING || oops_in_progress)
		return;
	pr_err("BUG: sleeping function called from invalid context at %s:%d\n", file, line);
	pr_err("in_atomic(): %d, irqs_disabled(): %d, pid: %d, name: %s\n", in_atomic(), irqs_disabled(),
	       current->pid, current->comm);
	pr_err("preempt_count: %x, expected: 0\n", preempt_count());
	dump_stack();
	add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
}

} // extern "C"
