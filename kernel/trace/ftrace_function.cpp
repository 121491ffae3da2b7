/* The "function" tracer: one record per call of each traced function,
 * through each trace instance's own ftrace_ops, whose filter files sit in
 * the instance's directory. The top-level instance uses global_ops, whose
 * sets are the top-level filter files. */
#include <korvu/errno.h>
#include <korvu/ftrace.h>
#include <korvu/init.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/trace.h>

extern "C" {

/* Recursion bits of current->trace_recursion for the callbacks of this
 * tracer, apart from the engine's: bit 3 - level, transition bit 4. */
static notrace int function_recursion_trylock(void)
{
	unsigned long pc = preempt_count(), val = READ_ONCE(current->trace_recursion);
	int level = (pc & NMI_MASK) ? 3 : (pc & HARDIRQ_MASK) ? 2 : (pc & SOFTIRQ_OFFSET) ? 1 : 0;
	int bit = 3 - level;

	if (unlikely(val & (1UL << bit))) {
		bit = 4;
		if (val & (1UL << bit))
			return -1;
	}
	WRITE_ONCE(current->trace_recursion, val | (1UL << bit));
	barrier();
	return bit;
}

static notrace void function_recursion_unlock(int bit)
{
	barrier();
	WRITE_ONCE(current->trace_recursion, current->trace_recursion & ~(1UL << bit));
}

static notrace void function_trace_call(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op,
					struct ftrace_regs *fregs)
{
	struct trace_array *tr = (struct trace_array *)op->private_data;
	int bit;

	if (unlikely(!READ_ONCE(tr->function_enabled)))
		return;
	bit = function_recursion_trylock();
	if (bit < 0)
		return;
	preempt_disable_notrace();
	unsigned int trace_ctx = tracing_gen_ctx();
	/* The preemption this callback added is not the traced code's. */
	if (trace_ctx & 0xff)
		trace_ctx--;
	if (!atomic_read(&tr->array_buffer.data[smp_processor_id()].disabled))
		trace_function(tr, ip, parent_ip, trace_ctx);
	preempt_enable_notrace();
	function_recursion_unlock(bit);
}

/* Sets the instance ops' callback (the top level's is global_ops). */
static void ftrace_init_array_ops(struct trace_array *tr, ftrace_func_t func)
{
	if (tr->flags & TRACE_ARRAY_FL_GLOBAL) {
		if (global_ops.func != ftrace_stub && global_ops.func != func)
			pr_warn("ftrace ops had %pS for function\n", (void *)global_ops.func);
	}
	tr->ops->func = func;
	tr->ops->private_data = tr;
}

static void ftrace_reset_array_ops(struct trace_array *tr)
{
	tr->ops->func = ftrace_stub;
}

static int function_trace_init(struct trace_array *tr)
{
	int ret;

	if (!tr->ops)
		return -ENOMEM;
	ftrace_init_array_ops(tr, function_trace_call);
	tr->array_buffer.cpu = raw_smp_processor_id();
	tracing_start_cmdline_record();
	tr->function_enabled = 0;
	ret = register_ftrace_function(tr->ops);
	if (ret) {
		tracing_stop_cmdline_record();
		ftrace_reset_array_ops(tr);
		return ret;
	}
	tr->function_enabled = 1;
	return 0;
}

static void function_trace_reset(struct trace_array *tr)
{
	tr->function_enabled = 0;
	unregister_ftrace_function(tr->ops);
	tracing_stop_cmdline_record();
	ftrace_reset_array_ops(tr);
}

static void function_trace_start(struct trace_array *tr)
{
	tracing_reset_online_cpus(&tr->array_buffer);
}

static struct tracer function_trace = {
	.name = "function",
	.init = function_trace_init,
	.reset = function_trace_reset,
	.start = function_trace_start,
	.allow_instances = true,
};

int __init init_function_trace(void)
{
	return register_tracer(&function_trace);
}

void ftrace_init_global_array_ops(struct trace_array *tr)
{
	ftrace_ops_init(&global_ops);
	global_ops.flags |= FTRACE_OPS_FL_PID;
	global_ops.private_data = tr;
	tr->ops = &global_ops;
	INIT_LIST_HEAD(&tr->func_probes);
	INIT_LIST_HEAD(&tr->mod_trace);
	INIT_LIST_HEAD(&tr->mod_notrace);
}

void ftrace_init_trace_array(struct trace_array *tr)
{
	INIT_LIST_HEAD(&tr->func_probes);
	INIT_LIST_HEAD(&tr->mod_trace);
	INIT_LIST_HEAD(&tr->mod_notrace);
}

int ftrace_allocate_ftrace_ops(struct trace_array *tr)
{
	struct ftrace_ops *ops;

	if (tr->flags & TRACE_ARRAY_FL_GLOBAL)
		return 0;
	ops = (struct ftrace_ops *)kzalloc(sizeof(*ops), GFP_KERNEL);
	if (!ops)
		return -ENOMEM;
	ops->func = function_trace_call;
	ops->flags = FTRACE_OPS_FL_PID;
	ops->private_data = tr;
	tr->ops = ops;
	return 0;
}

void ftrace_free_ftrace_ops(struct trace_array *tr)
{
	if (!tr->ops || (tr->flags & TRACE_ARRAY_FL_GLOBAL))
		return;
	kfree(tr->ops);
	tr->ops = nullptr;
}

void ftrace_create_function_files(struct trace_array *tr, struct dentry *parent)
{
	if (tr->flags & TRACE_ARRAY_FL_GLOBAL)
		return;
	if (WARN_ON(!tr->ops))
		return;
	ftrace_create_filter_files(tr->ops, parent);
}

/* The instance is going: its ops stops, its sets go with it. */
void ftrace_destroy_function_files(struct trace_array *tr)
{
	struct ftrace_ops *ops = tr->ops;

	if (!ops || (tr->flags & TRACE_ARRAY_FL_GLOBAL))
		return;
	mutex_lock(&ftrace_lock);
	if ((ops->flags & FTRACE_OPS_FL_ENABLED) && !ftrace_is_dead())
		ftrace_shutdown(ops, 0);
	ops->flags |= FTRACE_OPS_FL_DELETED;
	mutex_unlock(&ftrace_lock);
	ftrace_free_filter(ops);
	ftrace_free_ftrace_ops(tr);
}

} // extern "C"
