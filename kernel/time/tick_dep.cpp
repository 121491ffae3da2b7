// Tick dependencies: what needs a full tickless CPU to keep ticking.
//
// A dependency is a bit of one of four masks: global, per CPU (in
// tick_sched), per task and per process. Setting a bit is an atomic OR
// whose previous value decides the kick: only the first bit of a mask
// kicks the CPUs concerned, since while any bit is set they tick anyway.
// A kick is a hard-interrupt IRQ work with an empty body: taking the
// interrupt is what makes the CPU re-evaluate its tick on the way out.
// Clearing is an atomic AND-NOT and kicks nobody; the tick stops at the
// CPU's next evaluation.
//
// The setter's atomic operation is a full barrier before it looks at
// where a task runs; the scheduler reads the incoming task's masks after
// taking its run-queue lock, so either the setter kicks or the incoming
// task's CPU sees the bit.
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/irq_work.h>
#include <korvu/percpu.h>
#include <korvu/preempt.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/smp.h>
#include <korvu/spinlock.h>
#include <korvu/tick.h>

#include "tick-internal.h"

static void nohz_full_kick_func(struct irq_work *work)
{
	/* Empty: the interrupt's exit path re-evaluates the tick. */
}

static DEFINE_PER_CPU(struct irq_work, nohz_full_kick_work) = IRQ_WORK_INIT_HARD(nohz_full_kick_func);

/* Kicks the current CPU; the caller keeps it from changing. */
static void tick_nohz_full_kick(void)
{
	if (!tick_nohz_full_cpu(smp_processor_id()))
		return;
	irq_work_queue(this_cpu_ptr(&nohz_full_kick_work));
}

/* Kicks every online full tickless CPU. */
static void tick_nohz_full_kick_all(void)
{
	unsigned int cpu;

	if (!tick_nohz_full_enabled())
		return;
	preempt_disable();
	for_each_cpu_and(cpu, tick_nohz_full_mask, cpu_online_mask)
		tick_nohz_full_kick_cpu(cpu);
	preempt_enable();
}

/* Kicks the CPU a queued task runs on. */
static void tick_nohz_kick_task(struct task_struct *tsk)
{
	int cpu;

	/* A task off the run queues sees the bit when it is next switched
	 * in: its CPU reads the masks under the run-queue lock. */
	if (!sched_task_on_rq(tsk))
		return;
	preempt_disable();
	cpu = task_cpu(tsk);
	if (cpu_online(cpu))
		tick_nohz_full_kick_cpu(cpu);
	preempt_enable();
}

/* Sets bit in mask; true if it is the first bit, so someone is to be
 * kicked. */
static bool tick_nohz_dep_first(atomic_t *mask, enum tick_dep_bits bit)
{
	return !atomic_fetch_or(BIT(bit), mask);
}

static void tick_nohz_dep_drop(atomic_t *mask, enum tick_dep_bits bit) { atomic_and(~BIT(bit), mask); }

extern "C" {

void tick_nohz_full_kick_cpu(int cpu)
{
	if (!tick_nohz_full_cpu(cpu))
		return;
	irq_work_queue_on(per_cpu_ptr(&nohz_full_kick_work, cpu), cpu);
}

void tick_nohz_dep_set(enum tick_dep_bits bit)
{
	if (tick_nohz_dep_first(&tick_dep_mask, bit))
		tick_nohz_full_kick_all();
}

void tick_nohz_dep_clear(enum tick_dep_bits bit) { tick_nohz_dep_drop(&tick_dep_mask, bit); }

void tick_nohz_dep_set_cpu(int cpu, enum tick_dep_bits bit)
{
	struct tick_sched *ts = per_cpu_ptr(&tick_cpu_sched, cpu);

	if (!tick_nohz_dep_first(&ts->tick_dep_mask, bit))
		return;
	preempt_disable();
	if (cpu == (int)smp_processor_id())
		tick_nohz_full_kick();
	else if (!WARN_ON_ONCE(in_nmi())) /* a remote kick may not come from NMI context */
		tick_nohz_full_kick_cpu(cpu);
	preempt_enable();
}

void tick_nohz_dep_clear_cpu(int cpu, enum tick_dep_bits bit)
{
	tick_nohz_dep_drop(&per_cpu_ptr(&tick_cpu_sched, cpu)->tick_dep_mask, bit);
}

void tick_nohz_dep_set_task(struct task_struct *tsk, enum tick_dep_bits bit)
{
	if (tick_nohz_dep_first(&tsk->tick_dep_mask, bit))
		tick_nohz_kick_task(tsk);
}

void tick_nohz_dep_clear_task(struct task_struct *tsk, enum tick_dep_bits bit)
{
	tick_nohz_dep_drop(&tsk->tick_dep_mask, bit);
}

void tick_nohz_dep_set_signal(struct task_struct *tsk, enum tick_dep_bits bit)
{
	struct task_struct *t;

	if (!tick_nohz_dep_first(&tsk->signal->tick_dep_mask, bit))
		return;
	lockdep_assert_held(&tsk->sighand->siglock);
	for_each_thread(tsk, t)
		tick_nohz_kick_task(t);
}

void tick_nohz_dep_clear_signal(struct signal_struct *sig, enum tick_dep_bits bit)
{
	tick_nohz_dep_drop(&sig->tick_dep_mask, bit);
}

void __tick_nohz_task_switch(void)
{
	struct tick_sched *ts;

	if (!tick_nohz_full_cpu(smp_processor_id()))
		return;
	ts = this_cpu_ptr(&tick_cpu_sched);
	/* The incoming task may need the tick the CPU stopped for the
	 * previous one: re-evaluate at the kick's interrupt exit. */
	if ((ts->flags & TICK_SCHED_STOPPED) &&
	    (atomic_read(&current->tick_dep_mask) || atomic_read(&current->signal->tick_dep_mask)))
		tick_nohz_full_kick();
}

} // extern "C"
