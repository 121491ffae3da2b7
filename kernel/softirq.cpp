// Soft interrupts and the bookkeeping of hard-interrupt context.
//
// Each CPU has a mask of pending kinds (in its hot per-CPU data), changed
// only on that CPU with interrupts disabled. The kinds run in number order
// with interrupts enabled and SOFTIRQ_OFFSET in the context counter: when
// the outermost hard interrupt returns, when a task leaves its last
// bottom-half-disabled section, or in the CPU's ksoftirqd thread. One pass
// of the loop is bounded by a jiffy, ten restarts and a reschedule
// request; what is left then goes to ksoftirqd, which runs as an ordinary
// thread. An interrupt that arrives while the loop runs only marks kinds
// pending (its exit sees the CPU in interrupt context); the loop picks
// them up when it re-reads the mask.
//
// Tasklets ride on two kinds, HI and TASKLET, each with a list per CPU.
// A list is changed only on its own CPU with interrupts disabled (a dead
// CPU's lists are spliced away by a survivor, when nothing else touches
// them). Two state bits make the guarantees: SCHED, owned by whoever queued
// the tasklet, keeps it on one list at most; RUN is its lock, so a second
// CPU that finds it running puts it back on its own list and tries on its
// next pass. SCHED is cleared just before the callback runs, so scheduling
// from the callback queues it again. Waiters for either bit sleep on the
// variable-wait queue of state, and every clearing of a bit wakes them.
//
// Until the ksoftirqd quiescent-state report: RCU hears nothing after a
// ksoftirqd pass. The ksoftirqd threads
// use the per-CPU thread registry (kernel/smpboot.cpp).
#include <korvu/bottom_half.h>
#include <korvu/bug.h>
#include <korvu/cpuhotplug.h>
#include <korvu/init.h>
#include <korvu/interrupt.h>
#include <korvu/irqflags.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/kernel_stat.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/smpboot.h>
#include <korvu/tick.h>
#include <korvu/wait_bit.h>
#include <trace/events/irq.h>
#include <korvu/workqueue.h>
#include <arch/special_insns.h>

/* One pass may run this long (2 ms, rounded up to whole jiffies)... */
#define MAX_SOFTIRQ_TIME ((2 * HZ + 999) / 1000)
/* ...and restart this many times. */
#define MAX_SOFTIRQ_RESTART 10

static_assert(NR_SOFTIRQS <= 16, "the pending mask is 16 bits wide");

/* Written only at start-up. */
static struct softirq_action softirq_vec[NR_SOFTIRQS];

extern "C" {

const char *const softirq_to_name[NR_SOFTIRQS] = {
	"HI", "TIMER", "NET_TX", "NET_RX", "BLOCK", "IRQ_POLL", "TASKLET", "SCHED", "HRTIMER", "RCU",
};

DEFINE_PER_CPU(struct task_struct *, ksoftirqd);

} // extern "C"

/* Wakes this CPU's ksoftirqd, once it exists. */
static void wakeup_softirqd(void)
{
	struct task_struct *tsk = this_cpu_ksoftirqd();

	if (tsk)
		wake_up_process(tsk);
}

extern "C" {

void open_softirq(int nr, void (*action)(void)) { softirq_vec[nr].action = action; }

void __raise_softirq_irqoff(unsigned int nr)
{
	trace_softirq_raise(nr);
	or_softirq_pending(1U << nr);
}

void raise_softirq_irqoff(unsigned int nr)
{
	__raise_softirq_irqoff(nr);
	/* In interrupt context, or with bottom halves disabled, the kind
	 * runs when that section ends; otherwise nothing would run it soon. */
	if (!in_interrupt())
		wakeup_softirqd();
}

void raise_softirq(unsigned int nr)
{
	unsigned long flags;

	local_irq_save(flags);
	raise_softirq_irqoff(nr);
	local_irq_restore(flags);
}

void handle_softirqs(bool ksirqd)
{
	unsigned long end = jiffies + MAX_SOFTIRQ_TIME;
	unsigned long old_flags = current->flags;
	int max_restart = MAX_SOFTIRQ_RESTART;
	u32 pending;

	/* Handlers must not dip into the reserves on behalf of whatever task
	 * they happen to interrupt. */
	current->flags &= ~PF_MEMALLOC;

	pending = local_softirq_pending();
	__local_bh_disable_ip(_THIS_IP_, SOFTIRQ_OFFSET);

restart:
	set_softirq_pending(0);
	local_irq_enable();

	for (unsigned int base = 0; pending;) {
		unsigned int bit = __builtin_ctz(pending);
		unsigned int nr = base + bit;
		struct softirq_action *h = &softirq_vec[nr];
		int prev_count = preempt_count();

		kstat_incr_softirqs_this_cpu(nr);
		trace_softirq_entry(nr);
		h->action();
		trace_softirq_exit(nr);
		if (unlikely(prev_count != preempt_count())) {
			pr_err("softirq: huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n", nr,
			       softirq_to_name[nr], (void *)h->action, prev_count, preempt_count());
			preempt_count_set(prev_count);
		}
		/* Each bit is visited once, lowest first. */
		pending >>= bit + 1;
		base = nr + 1;
	}

	local_irq_disable();

	pending = local_softirq_pending();
	if (pending) {
		if (time_before(jiffies, end) && !need_resched() && --max_restart)
			goto restart;
		wakeup_softirqd();
	}

	__preempt_count_sub(SOFTIRQ_OFFSET);
	WARN_ON_ONCE(in_interrupt());
	current->flags = (current->flags & ~PF_MEMALLOC) | (old_flags & PF_MEMALLOC);
}

void __do_softirq(void) { handle_softirqs(false); }

void do_softirq(void)
{
	unsigned long flags;

	if (in_interrupt())
		return;
	local_irq_save(flags);
	if (local_softirq_pending())
		do_softirq_own_stack();
	local_irq_restore(flags);
}

void __local_bh_enable_ip(unsigned long ip, unsigned int cnt)
{
	WARN_ON_ONCE(in_hardirq());
	/* Keep pre-emption disabled while the pending kinds run. */
	preempt_count_sub(cnt - 1);
	if (unlikely(!in_interrupt() && local_softirq_pending()))
		do_softirq();
	preempt_enable();
}

void _local_bh_enable(void)
{
	WARN_ON_ONCE(in_hardirq());
	__preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);
}

void irq_enter_rcu(void)
{
	/* An interrupt of the idle loop catches a stopped tick up first. */
	bool idle_entry = is_idle_task(current) && !in_interrupt();

	__irq_enter_raw();
	if (idle_entry)
		tick_irq_enter();
}

void irq_enter(void)
{
	ct_irq_enter();
	irq_enter_rcu();
}

} // extern "C"

/* Tasklets. */

extern "C" {
DEFINE_PER_CPU(struct tasklet_head, tasklet_vec);
DEFINE_PER_CPU(struct tasklet_head, tasklet_hi_vec);
}

static void tasklet_head_init(struct tasklet_head *head)
{
	head->head = nullptr;
	head->tail = &head->head;
}

/* Interrupts disabled, on the list's own CPU. */
static void tasklet_append(struct tasklet_head *head, struct tasklet_struct *t)
{
	t->next = nullptr;
	*head->tail = t;
	head->tail = &t->next;
}

static void __tasklet_schedule_common(struct tasklet_struct *t, struct tasklet_head __percpu *headp,
				      unsigned int softirq_nr)
{
	unsigned long flags;

	local_irq_save(flags);
	tasklet_append(this_cpu_ptr(headp), t);
	raise_softirq_irqoff(softirq_nr);
	local_irq_restore(flags);
}

static bool tasklet_trylock(struct tasklet_struct *t) { return !test_and_set_bit(TASKLET_STATE_RUN, &t->state); }

static void tasklet_action_common(struct tasklet_head *tl_head, unsigned int softirq_nr)
{
	struct tasklet_struct *list;

	local_irq_disable();
	list = tl_head->head;
	tasklet_head_init(tl_head);
	local_irq_enable();

	while (list) {
		struct tasklet_struct *t = list;

		list = list->next;
		if (tasklet_trylock(t)) {
			if (!atomic_read(&t->count)) {
				if (tasklet_clear_sched(t)) {
					/* Taken before the call: the callback may
					 * free the tasklet. */
					void *fn = t->use_callback ? (void *)t->callback : (void *)t->func;

					trace_tasklet_entry(t, fn);
					if (t->use_callback)
						t->callback(t);
					else
						t->func(t->data);
					trace_tasklet_exit(t, fn);
				}
				tasklet_unlock(t);
				continue;
			}
			tasklet_unlock(t);
		}
		/* Running elsewhere, or disabled: keep it for the next pass,
		 * without waking ksoftirqd for it. */
		local_irq_disable();
		tasklet_append(tl_head, t);
		__raise_softirq_irqoff(softirq_nr);
		local_irq_enable();
	}
}

/* Moves a dead CPU's list, whole and in order, behind this CPU's own. */
static void tasklet_splice_dead(struct tasklet_head *dead, struct tasklet_head *mine, unsigned int softirq_nr)
{
	if (dead->head) {
		*mine->tail = dead->head;
		mine->tail = dead->tail;
		tasklet_head_init(dead);
	}
	raise_softirq_irqoff(softirq_nr);
}

extern "C" {

void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data)
{
	t->next = nullptr;
	t->state = 0;
	atomic_set(&t->count, 0);
	t->use_callback = false;
	t->func = func;
	t->data = data;
}

void tasklet_setup(struct tasklet_struct *t, void (*callback)(struct tasklet_struct *))
{
	t->next = nullptr;
	t->state = 0;
	atomic_set(&t->count, 0);
	t->use_callback = true;
	t->callback = callback;
	t->data = 0;
}

void __tasklet_schedule(struct tasklet_struct *t) { __tasklet_schedule_common(t, &tasklet_vec, TASKLET_SOFTIRQ); }

void __tasklet_hi_schedule(struct tasklet_struct *t)
{
	__tasklet_schedule_common(t, &tasklet_hi_vec, HI_SOFTIRQ);
}

bool tasklet_clear_sched(struct tasklet_struct *t)
{
	if (test_and_clear_bit(TASKLET_STATE_SCHED, &t->state)) {
		wake_up_var(&t->state);
		return true;
	}
	WARN_ONCE(1, "tasklet SCHED state not set: %s %pS\n", t->use_callback ? "callback" : "func",
		  t->use_callback ? (void *)t->callback : (void *)t->func);
	return false;
}

void tasklet_unlock(struct tasklet_struct *t)
{
	smp_mb();
	clear_bit(TASKLET_STATE_RUN, &t->state);
	smp_mb();
	wake_up_var(&t->state);
}

void tasklet_unlock_wait(struct tasklet_struct *t)
{
	wait_var_event(&t->state, !test_bit(TASKLET_STATE_RUN, &t->state));
}

void tasklet_unlock_spin_wait(struct tasklet_struct *t)
{
	while (test_bit(TASKLET_STATE_RUN, &t->state))
		cpu_relax();
}

void tasklet_kill(struct tasklet_struct *t)
{
	if (in_interrupt())
		pr_notice("softirq: Attempt to kill tasklet from interrupt\n");

	/* Holding SCHED here keeps anyone from queueing it again. */
	while (test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		wait_var_event(&t->state, !test_bit(TASKLET_STATE_SCHED, &t->state));
	tasklet_unlock_wait(t);
	tasklet_clear_sched(t);
}

void tasklet_action(void)
{
	workqueue_softirq_action(false);
	tasklet_action_common(this_cpu_ptr(&tasklet_vec), TASKLET_SOFTIRQ);
}

void tasklet_hi_action(void)
{
	workqueue_softirq_action(true);
	tasklet_action_common(this_cpu_ptr(&tasklet_hi_vec), HI_SOFTIRQ);
}

int takeover_tasklets(unsigned int cpu)
{
	workqueue_softirq_dead(cpu);

	local_irq_disable();
	tasklet_splice_dead(&per_cpu(tasklet_vec, cpu), this_cpu_ptr(&tasklet_vec), TASKLET_SOFTIRQ);
	tasklet_splice_dead(&per_cpu(tasklet_hi_vec, cpu), this_cpu_ptr(&tasklet_hi_vec), HI_SOFTIRQ);
	local_irq_enable();
	return 0;
}

} // extern "C"

static inline void invoke_softirq(void)
{
	/* With forced threading the interrupt's own thread work comes first;
	 * the kinds wait for ksoftirqd, once it exists. */
	if (!force_irqthreads() || !this_cpu_ksoftirqd())
		handle_softirqs(false);
	else
		wakeup_softirqd();
}

static inline void __irq_exit_rcu(void)
{
	local_irq_disable();
	preempt_count_sub(HARDIRQ_OFFSET);
	if (!in_interrupt() && local_softirq_pending())
		invoke_softirq();
	/* Back to an idle loop that stays idle: resume its accounting. */
	if (!in_hardirq() && is_idle_task(current) && !need_resched())
		tick_nohz_irq_exit();
}

extern "C" {

void irq_exit_rcu(void) { __irq_exit_rcu(); }

void irq_exit(void)
{
	__irq_exit_rcu();
	ct_irq_exit();
}

int ksoftirqd_should_run(unsigned int cpu) { return local_softirq_pending(); }

void run_ksoftirqd(unsigned int cpu)
{
	local_irq_disable();
	if (local_softirq_pending()) {
		handle_softirqs(true);
		local_irq_enable();
		cond_resched();
		return;
	}
	local_irq_enable();
}

void __init softirq_init(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		tasklet_head_init(&per_cpu(tasklet_vec, cpu));
		tasklet_head_init(&per_cpu(tasklet_hi_vec, cpu));
	}
	open_softirq(TASKLET_SOFTIRQ, tasklet_action);
	open_softirq(HI_SOFTIRQ, tasklet_hi_action);
}

} // extern "C"

static struct smp_hotplug_thread softirq_threads = {
	.store = &ksoftirqd,
	.thread_should_run = ksoftirqd_should_run,
	.thread_fn = run_ksoftirqd,
	.thread_comm = "ksoftirqd/%u",
};

extern "C" int __init spawn_ksoftirqd(void)
{
	cpuhp_setup_state_nocalls(CPUHP_SOFTIRQ_DEAD, "softirq:dead", nullptr, takeover_tasklets);
	BUG_ON(smpboot_register_percpu_thread(&softirq_threads));
	return 0;
}
early_initcall(spawn_ksoftirqd);
