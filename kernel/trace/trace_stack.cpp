// The stack tracer: on entry of every traced function, measures how deep
// the current task's kernel stack is, and on a new maximum keeps the call
// chain with the depth at which each return address lies. "stack_trace"
// shows it, "stack_max_size" shows and resets the maximum, and
// "stack_trace_filter" picks the functions measured. The sysctl
// "stack_tracer_enabled" (or "stacktrace" at boot) switches it on.
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/ftrace.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/kstrtox.h>
#include <korvu/mutex.h>
#include <korvu/percpu-defs.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/rcutree.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/seq_file.h>
#include <korvu/spinlock.h>
#include <korvu/stacktrace.h>
#include <korvu/sysctl.h>
#include <korvu/trace.h>
#include <korvu/tracefs.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/fcntl.h>

#include "trace_internal.h"

#define STACK_TRACE_ENTRIES 500

/* The length of the call to the function-trace entry at a function's
 * start: its return address is how the function shows in a stack trace. */
#define FENTRY_CALL_SIZE 5

static unsigned long stack_dump_trace[STACK_TRACE_ENTRIES];
static unsigned int stack_trace_index[STACK_TRACE_ENTRIES];
static unsigned int stack_trace_nr_entries;
static unsigned long stack_trace_max_size;
static DEFINE_RAW_SPINLOCK(stack_trace_max_lock);

/* Keeps the tracer off a CPU that is inside it or holds the lock. */
static DEFINE_PER_CPU(int, disable_stack_tracer);

/* Bytes the tracer's own frames take between the measured point and the
 * traced function's return address; learnt at the first maximum. */
static unsigned long tracer_frame;

static DEFINE_MUTEX(stack_sysctl_mutex);

#define STACK_HEADER                                      \
	"        Depth    Size   Location    (%d entries)\n" \
	"        -----    ----   --------\n"

static unsigned int entry_size(unsigned int i)
{
	if (i + 1 < stack_trace_nr_entries)
		return stack_trace_index[i] - stack_trace_index[i + 1];
	return stack_trace_index[i];
}

static void print_max_stack(void)
{
	pr_emerg(STACK_HEADER, (int)stack_trace_nr_entries);
	for (unsigned int i = 0; i < stack_trace_nr_entries; i++)
		pr_emerg("%3ld) %8d   %5d   %pS\n", (long)i, (int)stack_trace_index[i], (int)entry_size(i),
			 (void *)stack_dump_trace[i]);
}

/* A new maximum: save the chain and find each address on the stack.
 * local is a word of the caller's frame; interrupts are off and the lock
 * is held. */
static void save_max_stack(unsigned long ip, unsigned long *local, unsigned long top, unsigned long depth,
			   struct ftrace_regs *fregs)
{
	stack_trace_max_size = depth;
	/* The unwinder cannot step through a function-entry trampoline: walk
	 * from the traced function's own registers, which the trampoline
	 * saved, when there are any. */
	unsigned int nr = fregs ? stack_trace_save_regs(&fregs->regs, stack_dump_trace, STACK_TRACE_ENTRIES - 1, 0)
				: stack_trace_save(stack_dump_trace, STACK_TRACE_ENTRIES - 1, 0);
	/* The entries before the traced function are the tracer's own. */
	unsigned int i = 0;
	while (i < nr && stack_dump_trace[i] != ip)
		i++;
	if (i == nr)
		i = 0;
	unsigned int x = 0;
	unsigned long *p = local, *end = (unsigned long *)top;
	for (; i < nr && p < end; i++) {
		stack_trace_index[x] = (unsigned int)stack_trace_max_size;
		for (unsigned long *q = p; q < end; q++) {
			if (*q != stack_dump_trace[i])
				continue;
			stack_dump_trace[x] = stack_dump_trace[i];
			stack_trace_index[x++] = (unsigned int)(top - (unsigned long)q);
			p = q + 1;
			if (!tracer_frame) {
				tracer_frame = (unsigned long)q - (unsigned long)local;
				stack_trace_max_size -= tracer_frame;
			}
			break;
		}
		/* An address not on the stack (an inlined or tail-called
		 * frame's) is left out. */
	}
	stack_trace_nr_entries = x;
}

static void check_stack(unsigned long ip, unsigned long *local, struct ftrace_regs *fregs)
{
	unsigned long base = (unsigned long)task_stack_page(current);
	unsigned long top = base + THREAD_SIZE;
	unsigned long at = (unsigned long)local;
	/* Interrupt stacks are not measured. */
	if (at < base || at >= top)
		return;
	unsigned long frame = READ_ONCE(tracer_frame);
	unsigned long depth = top - at;
	if (depth <= frame || depth - frame <= READ_ONCE(stack_trace_max_size))
		return;
	/* The lock could be held under an NMI. */
	if (in_nmi())
		return;
	unsigned long flags;
	local_irq_save(flags);
	raw_spin_lock(&stack_trace_max_lock);
	/* Another CPU may have learnt the tracer's frame meanwhile. */
	if (!frame && tracer_frame)
		frame = tracer_frame;
	if (depth > frame && depth - frame > stack_trace_max_size) {
		save_max_stack(ip, local, top, depth - frame, fregs);
		if (task_stack_end_corrupted(current)) {
			print_max_stack();
			BUG();
		}
	}
	raw_spin_unlock(&stack_trace_max_lock);
	local_irq_restore(flags);
}

extern "C" void stack_trace_call(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op,
				 struct ftrace_regs *fregs)
{
	unsigned long stack;
	/* Re-enabling preemption may call the traced scheduler, which comes
	 * back here: the function tracers' guard, held over it, sends that
	 * call away. */
	int bit = trace_recursion_trylock<TRACE_FUNC_RECURSION_START, TRACE_FUNC_RECURSION_TRANSITION>();
	if (bit < 0)
		return;
	preempt_disable_notrace();
	this_cpu_inc(disable_stack_tracer);
	if (this_cpu_read(disable_stack_tracer) == 1 && rcu_is_watching())
		check_stack(ip + FENTRY_CALL_SIZE, &stack, fregs);
	this_cpu_dec(disable_stack_tracer);
	preempt_enable_notrace();
	trace_recursion_unlock(bit);
}

static struct ftrace_ops trace_ops = {
	.func = stack_trace_call,
};

/* Readers and writers of the maximum hold the lock with the tracer kept
 * off their CPU, so it never waits for a lock its own CPU holds. */
static void max_lock(unsigned long *flags)
{
	local_irq_save(*flags);
	this_cpu_inc(disable_stack_tracer);
	raw_spin_lock(&stack_trace_max_lock);
}

static void max_unlock(unsigned long flags)
{
	raw_spin_unlock(&stack_trace_max_lock);
	this_cpu_dec(disable_stack_tracer);
	local_irq_restore(flags);
}

static ssize_t stack_max_size_read(struct file *filp, char __user *ubuf, size_t count, loff_t *ppos)
{
	char buf[64];
	int len = scnprintf(buf, sizeof(buf), "%ld\n", (long)READ_ONCE(stack_trace_max_size));
	return simple_read_from_buffer(ubuf, count, ppos, buf, len);
}

static ssize_t stack_max_size_write(struct file *filp, const char __user *ubuf, size_t count, loff_t *ppos)
{
	unsigned long val, flags;
	int ret = kstrtoul_from_user(ubuf, count, 10, &val);
	if (ret)
		return ret;
	max_lock(&flags);
	stack_trace_max_size = val;
	max_unlock(flags);
	return (ssize_t)count;
}

static const struct file_operations stack_max_size_fops = {
	.llseek = default_llseek,
	.read = stack_max_size_read,
	.write = stack_max_size_write,
	.open = tracing_open_generic,
};

/* "stack_trace": position 0 is the header, n the entry n - 1. The
 * interrupt state of the reader holding the lock, kept under it. */
static unsigned long stack_seq_flags;

static void *t_next(struct seq_file *m, void *v, loff_t *pos)
{
	(*pos)++;
	if (*pos < 1 || *pos > (loff_t)stack_trace_nr_entries)
		return nullptr;
	return &stack_dump_trace[*pos - 1];
}

static void *t_start(struct seq_file *m, loff_t *pos)
{
	unsigned long flags;
	max_lock(&flags);
	stack_seq_flags = flags;
	if (*pos == 0)
		return SEQ_START_TOKEN;
	if (*pos > (loff_t)stack_trace_nr_entries)
		return nullptr;
	return &stack_dump_trace[*pos - 1];
}

static void t_stop(struct seq_file *m, void *p) { max_unlock(stack_seq_flags); }

static int t_show(struct seq_file *m, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_printf(m, STACK_HEADER, (int)stack_trace_nr_entries);
		if (!stack_tracer_enabled && !stack_trace_max_size)
			seq_puts(m, "#\n#  Stack tracer disabled\n#\n"
				    "# To enable the stack tracer, either add 'stacktrace' to the\n"
				    "# kernel command line\n"
				    "# or 'echo 1 > /proc/sys/kernel/stack_tracer_enabled'\n#\n");
		return 0;
	}
	unsigned int i = (unsigned int)((unsigned long *)v - stack_dump_trace);
	seq_printf(m, "%3ld) %8d   %5d   ", (long)i, (int)stack_trace_index[i], (int)entry_size(i));
	seq_printf(m, "%pS\n", (void *)stack_dump_trace[i]);
	return 0;
}

static const struct seq_operations stack_trace_seq_ops = {
	.start = t_start,
	.stop = t_stop,
	.next = t_next,
	.show = t_show,
};

static int stack_trace_open(struct inode *inode, struct file *file)
{
	int ret = security_locked_down(LOCKDOWN_TRACEFS);
	if (ret)
		return ret;
	return seq_open(file, &stack_trace_seq_ops);
}

static const struct file_operations stack_trace_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = stack_trace_open,
	.release = seq_release,
};

static int stack_trace_filter_open(struct inode *inode, struct file *file)
{
	return ftrace_regex_open(&trace_ops, FTRACE_ITER_FILTER, inode, file);
}

static const struct file_operations stack_trace_filter_fops = {
	.llseek = tracing_lseek,
	.read = seq_read,
	.write = ftrace_filter_write,
	.open = stack_trace_filter_open,
	.release = ftrace_regex_release,
};

extern "C" int stack_trace_sysctl(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				  loff_t *ppos)
{
	mutex_lock(&stack_sysctl_mutex);
	bool was_enabled = stack_tracer_enabled;
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (!ret && write && was_enabled != !!stack_tracer_enabled) {
		if (stack_tracer_enabled)
			register_ftrace_function(&trace_ops);
		else
			unregister_ftrace_function(&trace_ops);
	}
	mutex_unlock(&stack_sysctl_mutex);
	return ret;
}

static const struct ctl_table stack_sysctls[] = {
	{
		.procname = "stack_tracer_enabled",
		.data = &stack_tracer_enabled,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = stack_trace_sysctl,
	},
};

extern "C" __init int stack_trace_init(void)
{
	register_sysctl_init("kernel", stack_sysctls);
	if (!tracefs_initialized())
		return 0;
	trace_create_file("stack_max_size", 0640, nullptr, nullptr, &stack_max_size_fops);
	trace_create_file("stack_trace", 0440, nullptr, nullptr, &stack_trace_fops);
	trace_create_file("stack_trace_filter", 0640, nullptr, &trace_ops, &stack_trace_filter_fops);
	if (stack_trace_filter_buf[0])
		ftrace_set_early_filter(&trace_ops, stack_trace_filter_buf, 1);
	if (stack_tracer_enabled)
		register_ftrace_function(&trace_ops);
	return 0;
}
device_initcall(stack_trace_init);
