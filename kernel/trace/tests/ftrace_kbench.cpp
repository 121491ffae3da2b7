// What function tracing costs a system call, in guest instructions:
// getppid dispatched through the 64-bit call table with every call site a
// no-op, with one client tracing a single function the call never runs,
// and with one client tracing every function (its callback only counts).
#include <arch/ptrace.h>
#include <korvu/atomic.h>
#include <korvu/ftrace.h>
#include <korvu/irqflags.h>
#include <korvu/kbench.h>
#include <korvu/sched.h>
#include <korvu/syscalls.h>

static constexpr unsigned int ftrace_kbench_nr_getppid = 110;
static atomic_long_t ftrace_kbench_hits;

static notrace void ftrace_kbench_count(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op,
					struct ftrace_regs *fregs)
{
	atomic_long_inc(&ftrace_kbench_hits);
}

static struct ftrace_ops ftrace_kbench_ops = {.func = ftrace_kbench_count};

/* Traced, but never called by the system call. */
static noinline void ftrace_kbench_unrelated(void)
{
	barrier();
}

static void ftrace_kbench_syscalls(struct kbench *b)
{
	const struct pt_regs *regs = task_pt_regs(current);
	unsigned long flags;

	local_irq_save(flags);
	kbench_start(b);
	for (unsigned long i = 0; i < b->ops; i++)
		x64_sys_call(regs, ftrace_kbench_nr_getppid);
	kbench_stop(b);
	local_irq_restore(flags);
}

KBENCH(ftrace_syscall_sites_off, 20000)
{
	if (ftrace_is_dead())
		KBENCH_SKIP(b, "function tracing is disabled");
	ftrace_kbench_syscalls(b);
}

KBENCH(ftrace_syscall_one_unrelated_function, 20000)
{
	if (ftrace_is_dead())
		KBENCH_SKIP(b, "function tracing is disabled");
	if (ftrace_set_filter_ip(&ftrace_kbench_ops, (unsigned long)ftrace_kbench_unrelated, 0, 1) ||
	    register_ftrace_function(&ftrace_kbench_ops))
		KBENCH_SKIP(b, "the client could not be registered");
	ftrace_kbench_syscalls(b);
	unregister_ftrace_function(&ftrace_kbench_ops);
	ftrace_kbench_unrelated();
	ftrace_free_filter(&ftrace_kbench_ops);
}

KBENCH(ftrace_syscall_every_function, 20000)
{
	if (ftrace_is_dead())
		KBENCH_SKIP(b, "function tracing is disabled");
	atomic_long_set(&ftrace_kbench_hits, 0);
	if (register_ftrace_function(&ftrace_kbench_ops))
		KBENCH_SKIP(b, "the client could not be registered");
	ftrace_kbench_syscalls(b);
	unregister_ftrace_function(&ftrace_kbench_ops);
	if (atomic_long_read(&ftrace_kbench_hits) < (long)b->ops)
		b->skip_reason = "the callback missed calls";
}

// The same with a function-graph user: on one unrelated function, and on
// every function (its callbacks only count, entry asking for each return).
static atomic_long_t ftrace_kbench_graph_returns;

static notrace int ftrace_kbench_graph_entry(struct ftrace_graph_ent *trace, struct fgraph_ops *gops)
{
	return 1;
}

static notrace void ftrace_kbench_graph_return(struct ftrace_graph_ret *trace, struct fgraph_ops *gops)
{
	atomic_long_inc(&ftrace_kbench_graph_returns);
}

static struct fgraph_ops ftrace_kbench_gops = {.entryfunc = ftrace_kbench_graph_entry,
					       .retfunc = ftrace_kbench_graph_return};

KBENCH(ftrace_syscall_graph_one_unrelated_function, 20000)
{
	if (ftrace_is_dead())
		KBENCH_SKIP(b, "function tracing is disabled");
	if (ftrace_set_filter_ip(&ftrace_kbench_gops.ops, (unsigned long)ftrace_kbench_unrelated, 0, 1) ||
	    register_ftrace_graph(&ftrace_kbench_gops))
		KBENCH_SKIP(b, "the graph user could not be registered");
	ftrace_kbench_syscalls(b);
	unregister_ftrace_graph(&ftrace_kbench_gops);
	ftrace_free_filter(&ftrace_kbench_gops.ops);
}

KBENCH(ftrace_syscall_graph_every_function, 20000)
{
	if (ftrace_is_dead())
		KBENCH_SKIP(b, "function tracing is disabled");
	atomic_long_set(&ftrace_kbench_graph_returns, 0);
	if (register_ftrace_graph(&ftrace_kbench_gops))
		KBENCH_SKIP(b, "the graph user could not be registered");
	ftrace_kbench_syscalls(b);
	unregister_ftrace_graph(&ftrace_kbench_gops);
	if (atomic_long_read(&ftrace_kbench_graph_returns) < (long)b->ops)
		b->skip_reason = "the return callback missed calls";
}
