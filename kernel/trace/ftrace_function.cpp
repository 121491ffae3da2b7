/* The "function" tracer: one record per call of each traced function,
 * through each trace instance's own ftrace_ops, whose filter files sit in
 * the instance's directory. The top-level instance uses global_ops, whose
 * sets are the top-level filter files. */
#include <korvu/errno.h>
#include <korvu/ftrace.h>
#include <korvu/ftrace_graph.h>
#include <korvu/init.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/trace.h>

extern "C" {

/* The callbacks of this tracer guard with bits 0-4 of
 * current->trace_recursion, apart from the engine's. */
static notrace int function_recursion_trylock(void)
{
	return trace_recursion_trylock<TRACE_FUNC_RECURSION_START, TRACE_FUNC_RECURSION_TRANSITION>();
}

static notrace void function_recursion_unlock(int bit)
{
	trace_recursion_unlock(bit);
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

/* The options of the tracer: a stack trace with each call, and runs of
 * identical calls folded into one repeat record. */
enum {
	TRACE_FUNC_NO_OPTS = 0,
	TRACE_FUNC_OPT_STACK = 1,
	TRACE_FUNC_OPT_NO_REPEATS = 2,
	TRACE_FUNC_OPT_HIGHEST_BIT = 4,
};
#define TRACE_FUNC_OPT_MASK (TRACE_FUNC_OPT_HIGHEST_BIT - 1)

static struct tracer_opt func_opts[] = {
	{"func_stack_trace", TRACE_FUNC_OPT_STACK},
	{"func-no-repeats", TRACE_FUNC_OPT_NO_REPEATS},
	{nullptr, 0},
};

static struct tracer_flags func_flags = {TRACE_FUNC_NO_OPTS, func_opts, nullptr};

#define STACK_SKIP 2

static notrace void function_stack_trace_call(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op,
					      struct ftrace_regs *fregs)
{
	struct trace_array *tr = (struct trace_array *)op->private_data;
	struct trace_array_cpu *data;
	unsigned long flags;

	if (unlikely(!READ_ONCE(tr->function_enabled)))
		return;
	/* The per-CPU counter guards instead of the recursion bits. */
	local_irq_save(flags);
	data = &tr->array_buffer.data[raw_smp_processor_id()];
	if (atomic_inc_return(&data->disabled) == 1) {
		unsigned int trace_ctx = tracing_gen_ctx_flags(flags);

		trace_function(tr, ip, parent_ip, trace_ctx);
		__trace_stack(tr, trace_ctx, STACK_SKIP);
	}
	atomic_dec(&data->disabled);
	local_irq_restore(flags);
}

void trace_last_func_repeats(struct trace_array *tr, struct trace_func_repeats *last, unsigned int trace_ctx)
{
	struct ring_buffer_event *event;
	struct func_repeats_entry *entry;
	u64 delta;

	event = trace_buffer_lock_reserve(tr->array_buffer.buffer, TRACE_FUNC_REPEATS, sizeof(*entry), trace_ctx);
	if (!event)
		return;
	delta = ring_buffer_time_stamp(tr->array_buffer.buffer) - last->ts_last_call;
	entry = (struct func_repeats_entry *)ring_buffer_event_data(event);
	entry->ip = last->ip;
	entry->parent_ip = last->parent_ip;
	entry->count = (u16)last->count;
	entry->top_delta_ts = (u16)(delta >> 32);
	entry->bottom_delta_ts = (u32)delta;
	trace_buffer_unlock_commit_nostack(tr->array_buffer.buffer, event);
}

/* true: the call repeats the last one and is only counted. */
static notrace bool is_repeat_check(struct trace_array *tr, struct trace_func_repeats *last, unsigned long ip,
				    unsigned long parent_ip)
{
	if (last->ip == ip && last->parent_ip == parent_ip && last->count < 65535) {
		last->count++;
		last->ts_last_call = ring_buffer_time_stamp(tr->array_buffer.buffer);
		return true;
	}
	return false;
}

static notrace void process_repeats(struct trace_array *tr, unsigned long ip, unsigned long parent_ip,
				    struct trace_func_repeats *last, unsigned int trace_ctx)
{
	if (last->count) {
		trace_last_func_repeats(tr, last, trace_ctx);
		last->count = 0;
	}
	last->ip = ip;
	last->parent_ip = parent_ip;
}

static notrace void function_no_repeats_trace_call(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op,
						   struct ftrace_regs *fregs)
{
	struct trace_array *tr = (struct trace_array *)op->private_data;
	struct trace_func_repeats *last;
	unsigned int trace_ctx;
	int bit, cpu;

	if (unlikely(!READ_ONCE(tr->function_enabled)))
		return;
	bit = function_recursion_trylock();
	if (bit < 0)
		return;
	preempt_disable_notrace();
	cpu = smp_processor_id();
	if (!atomic_read(&tr->array_buffer.data[cpu].disabled)) {
		last = &tr->last_func_repeats[cpu];
		if (!is_repeat_check(tr, last, ip, parent_ip)) {
			trace_ctx = tracing_gen_ctx();
			if (trace_ctx & 0xff)
				trace_ctx--;
			process_repeats(tr, ip, parent_ip, last, trace_ctx);
			trace_function(tr, ip, parent_ip, trace_ctx);
		}
	}
	preempt_enable_notrace();
	function_recursion_unlock(bit);
}

static notrace void function_stack_no_repeats_trace_call(unsigned long ip, unsigned long parent_ip,
							 struct ftrace_ops *op, struct ftrace_regs *fregs)
{
	struct trace_array *tr = (struct trace_array *)op->private_data;
	struct trace_array_cpu *data;
	struct trace_func_repeats *last;
	unsigned long flags;
	int cpu;

	if (unlikely(!READ_ONCE(tr->function_enabled)))
		return;
	local_irq_save(flags);
	cpu = raw_smp_processor_id();
	data = &tr->array_buffer.data[cpu];
	if (atomic_inc_return(&data->disabled) == 1) {
		last = &tr->last_func_repeats[cpu];
		if (!is_repeat_check(tr, last, ip, parent_ip)) {
			unsigned int trace_ctx = tracing_gen_ctx_flags(flags);

			process_repeats(tr, ip, parent_ip, last, trace_ctx);
			trace_function(tr, ip, parent_ip, trace_ctx);
			__trace_stack(tr, trace_ctx, STACK_SKIP);
		}
	}
	atomic_dec(&data->disabled);
	local_irq_restore(flags);
}

static ftrace_func_t select_trace_function(u32 flags_val)
{
	switch (flags_val & TRACE_FUNC_OPT_MASK) {
	case TRACE_FUNC_OPT_STACK:
		return function_stack_trace_call;
	case TRACE_FUNC_OPT_NO_REPEATS:
		return function_no_repeats_trace_call;
	case TRACE_FUNC_OPT_STACK | TRACE_FUNC_OPT_NO_REPEATS:
		return function_stack_no_repeats_trace_call;
	default:
		return function_trace_call;
	}
}

static bool handle_func_repeats(struct trace_array *tr, u32 flags_val)
{
	if (!tr->last_func_repeats && (flags_val & TRACE_FUNC_OPT_NO_REPEATS)) {
		tr->last_func_repeats = (struct trace_func_repeats *)kcalloc(
			nr_cpu_ids, sizeof(*tr->last_func_repeats), GFP_KERNEL);
		if (!tr->last_func_repeats)
			return false;
	}
	return true;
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
	ftrace_func_t func;
	int ret;

	if (!tr->ops)
		return -ENOMEM;
	func = select_trace_function(func_flags.val);
	if (!func)
		return -EINVAL;
	if (!handle_func_repeats(tr, func_flags.val))
		return -ENOMEM;
	ftrace_init_array_ops(tr, func);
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

static int func_set_flag(struct trace_array *tr, u32 old_flags, u32 bit, int set)
{
	ftrace_func_t func;
	u32 new_flags;

	if (!!set == !!(func_flags.val & bit))
		return 0;
	/* Taken up at the tracer's next start. */
	if (!tr->current_trace || tr->current_trace->flags != &func_flags)
		return 0;
	new_flags = (func_flags.val & ~bit) | (set ? bit : 0);
	func = select_trace_function(new_flags);
	if (!func)
		return -EINVAL;
	if (tr->ops->func == func)
		return 0;
	if (!handle_func_repeats(tr, new_flags))
		return -ENOMEM;
	unregister_ftrace_function(tr->ops);
	tr->ops->func = func;
	register_ftrace_function(tr->ops);
	return 0;
}

static struct tracer function_trace = {
	.name = "function",
	.init = function_trace_init,
	.reset = function_trace_reset,
	.start = function_trace_start,
	.set_flag = func_set_flag,
	.flags = &func_flags,
	.allow_instances = true,
};

int __init init_function_trace(void)
{
	return register_tracer(&function_trace);
}

void ftrace_init_global_array_ops(struct trace_array *tr)
{
	ftrace_ops_init(&global_ops);
	global_ops.func = ftrace_stub;
	global_ops.flags |= FTRACE_OPS_FL_PID;
	global_ops.private_data = tr;
	tr->ops = &global_ops;
	init_array_fgraph_ops(tr, &global_ops);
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
	if (allocate_fgraph_ops(tr, tr->ops)) {
		ftrace_free_ftrace_ops(tr);
		return;
	}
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
	free_fgraph_ops(tr);
}

} // extern "C"
