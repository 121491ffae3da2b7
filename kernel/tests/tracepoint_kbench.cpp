// What a tracepoint costs its caller, in guest instructions: the same small
// function without a tracepoint, with one that has no probe (its site is a
// no-op that falls through) and with one probe attached (the site jumps to
// the static call that reaches the probe). Then the same for a system
// call: getppid dispatched through the 64-bit call table, with and without
// an entry tracepoint without probe before it.
#include <arch/processor.h>
#include <arch/ptrace.h>
#include <korvu/irqflags.h>
#include <korvu/kbench.h>
#include <korvu/sched.h>
#include <korvu/syscalls.h>
#include <korvu/tracepoint.h>

#include "tracepoint_kbench.h"

DECLARE_TRACE(tracepoint_kbench_event, TP_PROTO(unsigned long value), TP_ARGS(value));
DEFINE_TRACE(tracepoint_kbench_event, TP_PROTO(unsigned long value), TP_ARGS(value));

static unsigned long tracepoint_kbench_sink;

static noinline void tracepoint_kbench_untraced(unsigned long v)
{
	WRITE_ONCE(tracepoint_kbench_sink, v);
}

static noinline void tracepoint_kbench_traced(unsigned long v)
{
	WRITE_ONCE(tracepoint_kbench_sink, v);
	trace_tracepoint_kbench_event(v);
}

static void tracepoint_kbench_probe(void *data, unsigned long value) { (*(unsigned long *)data) += value; }

KBENCH(tracepoint_absent, 20000)
{
	kbench_start(b);
	for (unsigned long i = 0; i < b->ops; i++)
		tracepoint_kbench_untraced(i);
	kbench_stop(b);
}

KBENCH(tracepoint_disabled, 20000)
{
	if (static_key_enabled(&__tracepoint_tracepoint_kbench_event.key))
		KBENCH_SKIP(b, "the tracepoint has a probe");
	kbench_start(b);
	for (unsigned long i = 0; i < b->ops; i++)
		tracepoint_kbench_traced(i);
	kbench_stop(b);
}

KBENCH(tracepoint_one_probe, 20000)
{
	unsigned long sum = 0;

	if (register_trace_tracepoint_kbench_event(tracepoint_kbench_probe, &sum))
		KBENCH_SKIP(b, "the probe could not be registered");
	kbench_start(b);
	for (unsigned long i = 0; i < b->ops; i++)
		tracepoint_kbench_traced(1);
	kbench_stop(b);
	unregister_trace_tracepoint_kbench_event(tracepoint_kbench_probe, &sum);
	tracepoint_synchronize_unregister();
	if (sum != b->ops)
		b->skip_reason = "the probe missed calls";
}

DEFINE_TRACE(tracepoint_kbench_sys_enter, TP_PROTO(const struct pt_regs *regs, long id), TP_ARGS(regs, id));

static noinline long tracepoint_kbench_syscall_untraced(const struct pt_regs *regs)
{
	return x64_sys_call(regs, tracepoint_kbench_nr_getppid);
}

/* The probes' path takes the registers back from the task instead of
 * keeping regs across the probe call: kept, regs would live in a
 * callee-saved register over the whole wrapper, whose save and restore the
 * path without probe would pay on every call. */
noinline long tracepoint_kbench_syscall_traced(const struct pt_regs *regs)
{
	if (tracepoint_enabled(&__tracepoint_tracepoint_kbench_sys_enter)) {
		__do_trace_tracepoint_kbench_sys_enter(regs, tracepoint_kbench_nr_getppid);
		regs = task_pt_regs(current);
	}
	return x64_sys_call(regs, tracepoint_kbench_nr_getppid);
}

/* The same with regs kept across the site, to show what the form above
 * saves. */
static noinline long tracepoint_kbench_syscall_regs_kept(const struct pt_regs *regs)
{
	trace_tracepoint_kbench_sys_enter(regs, tracepoint_kbench_nr_getppid);
	return x64_sys_call(regs, tracepoint_kbench_nr_getppid);
}

/* With interrupts off, so that no tick lands in one loop and not the
 * other: the figures differ by what the tracepoint adds alone. The
 * registers are the task's own, as at system-call entry. */
static void tracepoint_kbench_syscalls(struct kbench *b, long (*call)(const struct pt_regs *))
{
	const struct pt_regs *regs = task_pt_regs(current);
	unsigned long flags;

	local_irq_save(flags);
	kbench_start(b);
	for (unsigned long i = 0; i < b->ops; i++)
		call(regs);
	kbench_stop(b);
	local_irq_restore(flags);
}

KBENCH(tracepoint_syscall_disabled, 20000)
{
	if (static_key_enabled(&__tracepoint_tracepoint_kbench_sys_enter.key))
		KBENCH_SKIP(b, "the tracepoint has a probe");
	tracepoint_kbench_syscalls(b, tracepoint_kbench_syscall_traced);
}

KBENCH(tracepoint_syscall_disabled_regs_kept, 20000)
{
	if (static_key_enabled(&__tracepoint_tracepoint_kbench_sys_enter.key))
		KBENCH_SKIP(b, "the tracepoint has a probe");
	tracepoint_kbench_syscalls(b, tracepoint_kbench_syscall_regs_kept);
}

KBENCH(tracepoint_syscall_untraced, 20000) { tracepoint_kbench_syscalls(b, tracepoint_kbench_syscall_untraced); }
