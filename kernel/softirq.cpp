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
// Provisional: tasklets (the handlers of HI and TASKLET, their per-CPU
// lists and the hand-over of a dead CPU's tasklets), the trace events,
// the RCU quiescent-state report after a ksoftirqd pass and the tick's
// catch-up on interrupt entry and exit come with the pieces they belong
// to. The ksoftirqd threads use the per-CPU thread registry
// in its boot-time form (kernel/smpboot.cpp).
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

#ifdef __KORVU_HOST__
/* The host has no interrupt stacks. */
extern "C" void do_softirq_own_stack(void) { __do_softirq(); }
#endif

extern "C" {

void open_softirq(int nr, void (*action)(void)) { softirq_vec[nr].action = action; }

void __raise_softirq_irqoff(unsigned int nr)
{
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
		h->action();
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
	__irq_enter_raw();
}

void irq_enter(void)
{
	ct_irq_enter();
	irq_enter_rcu();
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
	/* The tasklet kinds (HI and TASKLET) get their handlers here once
	 * tasklets exist. */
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
	/* Its tear-down hands a dead CPU's tasklets over, once tasklets
	 * exist; the state is reserved under its name now. */
	cpuhp_setup_state_nocalls(CPUHP_SOFTIRQ_DEAD, "softirq:dead", nullptr, nullptr);
	BUG_ON(smpboot_register_percpu_thread(&softirq_threads));
	return 0;
}
early_initcall(spawn_ksoftirqd);
