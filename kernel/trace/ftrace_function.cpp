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
#include <korvu/atomic.h>
#include <korvu/string.h>
#include <korvu/seq_file.h>
#include <korvu/kstrtox.h>

#include "trace_internal.h"

extern "C" {

/* The callbacks of this tracer guard with bits 0-4 of
 * current->trace_recursion, apart from the engine's. */
static notrace int function_recursion_trylock(void)
{
	// Returns the bit to hand to function_recursion_unlock, or a negative value when this context
	// is already inside a callback; the caller must then leave without unlocking.
	return trace_recursion_trylock<TRACE_FUNC_RECURSION_START, TRACE_FUNC_RECURSION_TRANSITION>();
}

static notrace void function_recursion_unlock(int bit)
{
	trace_recursion_unlock(bit);
}

// The callback used with no options set. It is notrace, like the other callbacks and their helpers
// here, because tracing a callback would call it again from within itself.
static notrace void function_trace_call(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op,
					struct ftrace_regs *fregs)
{
	struct trace_array *tr = (struct trace_array *)op->private_data;
	int bit;

	// Drops calls that arrive while the ops is registered but function_trace_init has not finished
	// or function_trace_reset has begun.
	if (unlikely(!READ_ONCE(tr->function_enabled)))
		return;
	bit = function_recursion_trylock();
	if (bit < 0)
		return;
	// Keeps the task on one processor, so the per-CPU counter tested below belongs to the buffer
	// that is written.
	preempt_disable_notrace();
	// The low byte of the context is the preemption depth. A depth of 1 here is this callback's
	// own and becomes 0; the test against 0xff keeps a zero depth from borrowing out of the higher
	// bits.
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
	// The values are single bits, so that both options can be on at once: 1 | 2 = 3 selects the
	// callback that does both.
	TRACE_FUNC_NO_OPTS = 0,
	TRACE_FUNC_OPT_STACK = 1,
	TRACE_FUNC_OPT_NO_REPEATS = 2,
	TRACE_FUNC_OPT_HIGHEST_BIT = 4,
};
// 4 - 1 = 3, which covers both option bits. A new option needs a higher HIGHEST_BIT and its own
// cases in select_trace_function.
#define TRACE_FUNC_OPT_MASK (TRACE_FUNC_OPT_HIGHEST_BIT - 1)

// The entry with a null name ends the table.
static struct tracer_opt func_opts[] = {
	{"func_stack_trace", TRACE_FUNC_OPT_STACK},
	{"func-no-repeats", TRACE_FUNC_OPT_NO_REPEATS},
	{nullptr, 0},
};

// One static set of bits serves the tracer in every instance. func_set_flag also uses its address
// to tell whether an instance is running this tracer.
static struct tracer_flags func_flags = {TRACE_FUNC_NO_OPTS, func_opts, nullptr};

// Number of frames the two stack callbacks ask __trace_stack to leave out.
#define STACK_SKIP 2

// Records the call and then a stack trace. Taking the stack may itself call traced functions;
// those nested calls find the counter above 1 and record nothing, so the callback cannot recurse
// into more stack traces.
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
	// With interrupts off the task cannot move, so the raw processor number stays right up to the
	// decrement.
	data = &tr->array_buffer.data[raw_smp_processor_id()];
	// The result is 1 only if the counter was 0. A buffer that was already disabled, or a nested
	// call, gives 2 or more and is skipped.
	if (atomic_inc_return(&data->disabled) == 1) {
		// Uses the interrupt flags saved on entry, so the record shows the traced code's interrupt
		// state and not the one set by this callback.
		unsigned int trace_ctx = tracing_gen_ctx_flags(flags);

		trace_function(tr, ip, parent_ip, trace_ctx);
		__trace_stack(tr, trace_ctx, STACK_SKIP);
	}
	// Undoes the increment on both paths; missing it once would leave this processor's buffer
	// disabled.
	atomic_dec(&data->disabled);
	local_irq_restore(flags);
}

// Writes the record that closes a run of folded calls: which call it was, how often it repeated,
// and how long ago the last repeat happened. If no space can be reserved, the record is dropped
// without notice to the caller.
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
	// Cannot be cut off, because is_repeat_check stops counting at 65535, the largest u16.
	entry->count = (u16)last->count;
	// The time difference is stored in 48 bits, the upper 16 here and the lower 32 below. A delta
	// of 0x100000005 gives top 1 and bottom 5.
	entry->top_delta_ts = (u16)(delta >> 32);
	entry->bottom_delta_ts = (u32)delta;
	trace_buffer_unlock_commit_nostack(tr->array_buffer.buffer, event);
}

/* true: the call repeats the last one and is only counted. */
static notrace bool is_repeat_check(struct trace_array *tr, struct trace_func_repeats *last, unsigned long ip,
				    unsigned long parent_ip)
{
	// Both the function and its caller must match, so the same function called from another place
	// starts a new run. At 65535 the answer is false although the call matches: process_repeats
	// then writes out the full count, resets it, and the call is recorded as usual.
	if (last->ip == ip && last->parent_ip == parent_ip && last->count < 65535) {
		last->count++;
		// Kept for trace_last_func_repeats, which stores the distance back to this moment.
		last->ts_last_call = ring_buffer_time_stamp(tr->array_buffer.buffer);
		return true;
	}
	return false;
}

// Ends the old run and makes this call the one to compare with. For calls A A A A B, the first A
// is recorded, three are counted, and B writes a repeat record with count 3 before its own. A
// count of 0 means there was no repeat, so no extra record is written.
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

// Like function_trace_call, but looks at the processor's last call first. The slot in
// last_func_repeats is per CPU and has no lock of its own; disabled preemption and the recursion
// bit keep its users apart.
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
			// The context is worked out just for calls that get recorded; a folded repeat costs a
			// comparison, a count and a time stamp.
			trace_ctx = tracing_gen_ctx();
			if (trace_ctx & 0xff)
				trace_ctx--;
			// Must come before trace_function, so that the repeat record stands between the run it
			// describes and the new call.
			process_repeats(tr, ip, parent_ip, last, trace_ctx);
			trace_function(tr, ip, parent_ip, trace_ctx);
		}
	}
	preempt_enable_notrace();
	function_recursion_unlock(bit);
}

// Combines the two options: it guards with the disabled counter like function_stack_trace_call,
// and folds repeats like function_no_repeats_trace_call. A folded call gets no stack trace either.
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

// Maps the two option bits to one of four callbacks, so the choice is made when the tracer starts
// or an option changes, and not on each traced call.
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

// Allocates the per-CPU slots the first time the no-repeats option is wanted and keeps them for
// later use. It must succeed before a no-repeats callback is installed, since those callbacks
// index the array without testing it. kcalloc zeroes it, so counts start at 0.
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
	// global_ops is shared, so a callback other than the stub or the one about to be set means
	// someone else's is still in place. That is reported and then overwritten.
	if (tr->flags & TRACE_ARRAY_FL_GLOBAL) {
		if (global_ops.func != ftrace_stub && global_ops.func != func)
			pr_warn("ftrace ops had %pS for function\n", (void *)global_ops.func);
	}
	tr->ops->func = func;
	tr->ops->private_data = tr;
}

static void ftrace_reset_array_ops(struct trace_array *tr)
{
	// Back to the stub, so the next start at the top level passes the check in
	// ftrace_init_array_ops.
	tr->ops->func = ftrace_stub;
}

// Everything a callback needs (the function, private_data, the repeat slots) is set up before the
// ops is registered, because calls can arrive from that moment on.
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
	// Stays 0 until registration has succeeded, so the callbacks return early in the meantime.
	tr->function_enabled = 0;
	ret = register_ftrace_function(tr->ops);
	if (ret) {
		// Takes back the two steps done above; the repeat slots stay for the next attempt.
		tracing_stop_cmdline_record();
		ftrace_reset_array_ops(tr);
		return ret;
	}
	tr->function_enabled = 1;
	return 0;
}

// Reverses function_trace_init. Clearing the flag first stops recording right away, before the ops
// is unregistered.
static void function_trace_reset(struct trace_array *tr)
{
	tr->function_enabled = 0;
	unregister_ftrace_function(tr->ops);
	tracing_stop_cmdline_record();
	ftrace_reset_array_ops(tr);
}

static void function_trace_start(struct trace_array *tr)
{
	// Clears the instance's buffer, so a start does not mix with older records.
	tracing_reset_online_cpus(&tr->array_buffer);
}

// Switches the callback of a running tracer when an option changes. It works from the bits as they
// would be and does not store them in func_flags itself.
static int func_set_flag(struct trace_array *tr, u32 old_flags, u32 bit, int set)
{
	ftrace_func_t func;
	u32 new_flags;

	if (!!set == !!(func_flags.val & bit))
		return 0;
	/* Taken up at the tracer's next start. */
	if (!tr->current_trace || tr->current_trace->flags != &func_flags)
		return 0;
	// Clears the bit and then adds it if wanted: with 1 in force, setting bit 2 gives 3, and
	// clearing bit 1 gives 0.
	new_flags = (func_flags.val & ~bit) | (set ? bit : 0);
	func = select_trace_function(new_flags);
	if (!func)
		return -EINVAL;
	if (tr->ops->func == func)
		return 0;
	// Done while the old callback is still registered, so a failed allocation leaves tracing as it
	// was.
	if (!handle_func_repeats(tr, new_flags))
		return -ENOMEM;
	// The callback is replaced while the ops is unregistered, so func does not change under a live
	// registration.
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

/* --- commands of the filter file: traceon, traceoff, stacktrace, dump,
 * cpudump. A counted probe keeps a count per function in a function map,
 * the probe's data; the others have none. --- */

static notrace void update_traceon_count(struct ftrace_probe_ops *ops, unsigned long ip, struct trace_array *tr,
					 bool on, void *data)
{
	// The map holds one long per function, found by its address. Without a map or an entry nothing
	// is switched, unlike ftrace_stacktrace_count, which then records without limit.
	struct ftrace_func_mapper *mapper = (struct ftrace_func_mapper *)data;
	long *count;
	long old_count;

	if (!mapper)
		return;
	count = (long *)ftrace_func_mapper_find_ip(mapper, ip);
	if (!count)
		return;
	// A count of 0 or less is used up. With traceoff and count 3, a hit while tracing is on turns
	// it off and leaves 2; further hits while it is off leave 2.
	old_count = READ_ONCE(*count);
	if (old_count <= 0)
		return;
	/* A hit that finds the state already as wanted uses no count. */
	smp_rmb();
	if (on == !!tracer_tracing_is_on(tr))
		return;
	if (on)
		tracer_tracing_on(tr);
	else
		tracer_tracing_off(tr);
	/* Whoever sees the count changed sees the state changed. */
	smp_wmb();
	// A plain store of the value read earlier minus one. Two processors that both read 3 both
	// store 2, so one change of state is charged once.
	WRITE_ONCE(*count, old_count - 1);
}

static notrace void ftrace_traceon_count(unsigned long ip, unsigned long parent_ip, struct trace_array *tr,
					 struct ftrace_probe_ops *ops, void *data)
{
	update_traceon_count(ops, ip, tr, true, data);
}

static notrace void ftrace_traceoff_count(unsigned long ip, unsigned long parent_ip, struct trace_array *tr,
					  struct ftrace_probe_ops *ops, void *data)
{
	update_traceon_count(ops, ip, tr, false, data);
}

static notrace void ftrace_traceon(unsigned long ip, unsigned long parent_ip, struct trace_array *tr,
				   struct ftrace_probe_ops *ops, void *data)
{
	// Tests first, so the frequent hits that change nothing just read the state. ftrace_traceoff
	// does the same.
	if (!tracer_tracing_is_on(tr))
		tracer_tracing_on(tr);
}

static notrace void ftrace_traceoff(unsigned long ip, unsigned long parent_ip, struct trace_array *tr,
				    struct ftrace_probe_ops *ops, void *data)
{
	if (tracer_tracing_is_on(tr))
		tracer_tracing_off(tr);
}

/* Skips this probe's frames: the callback, the probe call and the
 * trampoline's. */
#define FTRACE_STACK_SKIP 3

// Shared by the counted and uncounted stack probes; the frame count above assumes it adds no frame
// of its own, so inlining matters to what is skipped.
static notrace void trace_stack_of(struct trace_array *tr)
{
	unsigned int trace_ctx = tracing_gen_ctx();

	/* The preemption the probe call added is not the traced code's. */
	if (trace_ctx & 0xff)
		trace_ctx--;
	__trace_stack(tr, trace_ctx, FTRACE_STACK_SKIP);
}

static notrace void ftrace_stacktrace(unsigned long ip, unsigned long parent_ip, struct trace_array *tr,
				      struct ftrace_probe_ops *ops, void *data)
{
	trace_stack_of(tr);
}

// Records a stack for each of the first count hits of a function. A missing map or entry means no
// limit. Hits while tracing is off return before the count is touched, so they do not use it up.
static notrace void ftrace_stacktrace_count(unsigned long ip, unsigned long parent_ip, struct trace_array *tr,
					    struct ftrace_probe_ops *ops, void *data)
{
	struct ftrace_func_mapper *mapper = (struct ftrace_func_mapper *)data;
	long *count, old_count, new_count;

	if (!tracer_tracing_is_on(tr))
		return;
	if (!mapper) {
		trace_stack_of(tr);
		return;
	}
	count = (long *)ftrace_func_mapper_find_ip(mapper, ip);
	if (!count) {
		trace_stack_of(tr);
		return;
	}
	/* Several processors may hit at once: only the one whose decrement
	 * lands records the stack. */
	do {
		old_count = READ_ONCE(*count);
		if (old_count <= 0)
			return;
		// cmpxchg returns the value it found. With a count of 1 and two processors that both read
		// 1, one gets 1 back and records; the other gets 0, loops, reads 0 and returns.
		new_count = cmpxchg(count, old_count, old_count - 1);
		if (new_count == old_count)
			break;
		// Tracing may have been turned off while this processor lost the race; leaving now keeps
		// the remaining count for later.
		if (!tracer_tracing_is_on(tr))
			return;
	} while (1);
	trace_stack_of(tr);
}

/* 1 when a counted probe's hit fires, using up one of its count. */
notrace int ftrace_count_hit(unsigned long ip, void *data)
{
	struct ftrace_func_mapper *mapper = (struct ftrace_func_mapper *)data;
	long *count = nullptr;

	// No map or no entry leaves count null, and the hit then fires without limit.
	if (mapper)
		count = (long *)ftrace_func_mapper_find_ip(mapper, ip);
	if (count) {
		if (*count <= 0)
			return 0;
		(*count)--;
	}
	return 1;
}

static notrace void ftrace_dump_probe(unsigned long ip, unsigned long parent_ip, struct trace_array *tr,
				      struct ftrace_probe_ops *ops, void *data)
{
	// The dump command registers with a count of 1, so the first hit of each function takes it to
	// 0 and dumps, and later hits do nothing.
	if (ftrace_count_hit(ip, data))
		ftrace_dump(DUMP_ALL);
}

static notrace void ftrace_cpudump_probe(unsigned long ip, unsigned long parent_ip, struct trace_array *tr,
					 struct ftrace_probe_ops *ops, void *data)
{
	// DUMP_ORIG prints the buffer of the processor that hit the function, where ftrace_dump_probe
	// prints those of all processors. There is no count, so every hit dumps.
	ftrace_dump(DUMP_ORIG);
}

// Prints one line for a filter file listing, such as "schedule:traceoff:count=3". The probes lower
// the count in place, so the number is what remains, not what was asked for.
int ftrace_probe_print(const char *name, struct seq_file *m, unsigned long ip, void *data)
{
	struct ftrace_func_mapper *mapper = (struct ftrace_func_mapper *)data;
	long *count = nullptr;

	seq_printf(m, "%ps:%s", (void *)ip, name);
	if (mapper)
		count = (long *)ftrace_func_mapper_find_ip(mapper, ip);
	if (count)
		seq_printf(m, ":count=%ld\n", *count);
	else
		seq_puts(m, ":unlimited\n");
	return 0;
}

static int ftrace_traceon_print(struct seq_file *m, unsigned long ip, struct ftrace_probe_ops *ops, void *data)
{
	return ftrace_probe_print("traceon", m, ip, data);
}

static int ftrace_traceoff_print(struct seq_file *m, unsigned long ip, struct ftrace_probe_ops *ops, void *data)
{
	return ftrace_probe_print("traceoff", m, ip, data);
}

static int ftrace_stacktrace_print(struct seq_file *m, unsigned long ip, struct ftrace_probe_ops *ops, void *data)
{
	return ftrace_probe_print("stacktrace", m, ip, data);
}

static int ftrace_dump_print(struct seq_file *m, unsigned long ip, struct ftrace_probe_ops *ops, void *data)
{
	return ftrace_probe_print("dump", m, ip, data);
}

static int ftrace_cpudump_print(struct seq_file *m, unsigned long ip, struct ftrace_probe_ops *ops, void *data)
{
	return ftrace_probe_print("cpudump", m, ip, data);
}

// Called with the address of one function at a time. The first call creates the map and hands it
// back through data; later calls for the same probe find it there and add their entry.
int ftrace_count_init(struct ftrace_probe_ops *ops, struct trace_array *tr, unsigned long ip, void *init_data,
		      void **data)
{
	struct ftrace_func_mapper *mapper = (struct ftrace_func_mapper *)*data;

	if (!mapper) {
		mapper = allocate_ftrace_func_mapper();
		if (!mapper)
			return -ENOMEM;
		*data = mapper;
	}
	// The entry stores the count itself in the space of a pointer, not a pointer to it. That is
	// why the probes cast what ftrace_func_mapper_find_ip returns to long * and change it
	// directly.
	return ftrace_func_mapper_add_ip(mapper, ip, init_data);
}

// An ip of 0 asks for the whole map to be freed; any other value removes that one function's count
// and keeps the rest.
void ftrace_count_free(struct ftrace_probe_ops *ops, struct trace_array *tr, unsigned long ip, void *data)
{
	struct ftrace_func_mapper *mapper = (struct ftrace_func_mapper *)data;

	if (!ip) {
		free_ftrace_func_mapper(mapper, nullptr);
		return;
	}
	if (mapper)
		ftrace_func_mapper_remove_ip(mapper, ip);
}

static struct ftrace_probe_ops traceon_count_probe_ops = {
	.func = ftrace_traceon_count,
	.init = ftrace_count_init,
	.free = ftrace_count_free,
	.print = ftrace_traceon_print,
};

static struct ftrace_probe_ops traceoff_count_probe_ops = {
	.func = ftrace_traceoff_count,
	.init = ftrace_count_init,
	.free = ftrace_count_free,
	.print = ftrace_traceoff_print,
};

static struct ftrace_probe_ops stacktrace_count_probe_ops = {
	.func = ftrace_stacktrace_count,
	.init = ftrace_count_init,
	.free = ftrace_count_free,
	.print = ftrace_stacktrace_print,
};

// dump has no uncounted form: ftrace_dump_callback passes "1" whatever the user wrote.
static struct ftrace_probe_ops dump_probe_ops = {
	.func = ftrace_dump_probe,
	.init = ftrace_count_init,
	.free = ftrace_count_free,
	.print = ftrace_dump_print,
};

// Without init there is no map, so the data stays null and the print method shows ":unlimited".
// The uncounted probe types below work the same way.
static struct ftrace_probe_ops cpudump_probe_ops = {
	.func = ftrace_cpudump_probe,
	.init = nullptr,
	.free = nullptr,
	.print = ftrace_cpudump_print,
};

static struct ftrace_probe_ops traceon_probe_ops = {
	.func = ftrace_traceon,
	.init = nullptr,
	.free = nullptr,
	.print = ftrace_traceon_print,
};

static struct ftrace_probe_ops traceoff_probe_ops = {
	.func = ftrace_traceoff,
	.init = nullptr,
	.free = nullptr,
	.print = ftrace_traceoff_print,
};

static struct ftrace_probe_ops stacktrace_probe_ops = {
	.func = ftrace_stacktrace,
	.init = nullptr,
	.free = nullptr,
	.print = ftrace_stacktrace_print,
};

/* Registers ops at glob with the count the parameter's text up to its
 * first ':' gives (-1 when absent or empty). An uncounted probe keeps no
 * data. */
int ftrace_register_counted_probe(char *glob, struct trace_array *tr, struct ftrace_probe_ops *ops, char *param)
{
	unsigned long long count = (unsigned long long)-1;
	char *number;
	int ret;

	if (param) {
		// strsep cuts the string in place, so param must be writable. For "5" the whole text is
		// the number; base 0 also accepts forms such as 0x10. Text that is not a number fails the
		// command before a probe is registered.
		number = strsep(&param, ":");
		if (number && number[0]) {
			ret = kstrtoull(number, 0, &count);
			if (ret)
				return ret;
		}
	}
	// A positive result from the registration becomes 0, since command handlers report just
	// success or an error.
	ret = register_ftrace_function_probe(glob, tr, ops, ops->init ? (void *)(long)count : nullptr);
	return ret < 0 ? ret : 0;
}

static int ftrace_trace_probe_callback(struct trace_array *tr, struct ftrace_probe_ops *ops,
				       struct ftrace_hash *hash, char *glob, char *cmd, char *param, int enable)
{
	if (!tr)
		return -ENODEV;
	/* Commands come through the filter file only. */
	if (!enable)
		return -EINVAL;
	// A leading '!' removes the probe instead of adding it. The parameter's value is not read
	// then, but its presence has already chosen ops in the caller.
	if (glob[0] == '!')
		return unregister_ftrace_function_probe_func(glob + 1, tr, ops);
	return ftrace_register_counted_probe(glob, tr, ops, param);
}

// Serves both traceon and traceoff and tells them apart by cmd. A parameter selects the counted
// type, also on removal: a probe set with "foo:traceoff:5" needs a removal that carries some
// parameter, such as "!foo:traceoff:0", because the uncounted type is a different ops.
static int ftrace_trace_onoff_callback(struct trace_array *tr, struct ftrace_hash *hash, char *glob, char *cmd,
				       char *param, int enable)
{
	struct ftrace_probe_ops *ops;

	if (!tr)
		return -ENODEV;
	if (strcmp(cmd, "traceon") == 0)
		ops = param ? &traceon_count_probe_ops : &traceon_probe_ops;
	else
		ops = param ? &traceoff_count_probe_ops : &traceoff_probe_ops;
	return ftrace_trace_probe_callback(tr, ops, hash, glob, cmd, param, enable);
}

static int ftrace_stacktrace_callback(struct trace_array *tr, struct ftrace_hash *hash, char *glob, char *cmd,
				      char *param, int enable)
{
	if (!tr)
		return -ENODEV;
	return ftrace_trace_probe_callback(tr, param ? &stacktrace_count_probe_ops : &stacktrace_probe_ops, hash,
					   glob, cmd, param, enable);
}

static int ftrace_dump_callback(struct trace_array *tr, struct ftrace_hash *hash, char *glob, char *cmd,
				char *param, int enable)
{
	// A writable array, because the parameter is split with strsep. It is parsed before this
	// function returns, so it can live on the stack.
	char one[] = "1";

	if (!tr)
		return -ENODEV;
	/* Dumping the whole buffer once per function is enough. */
	return ftrace_trace_probe_callback(tr, &dump_probe_ops, hash, glob, cmd, one, enable);
}

static int ftrace_cpudump_callback(struct trace_array *tr, struct ftrace_hash *hash, char *glob, char *cmd,
				   char *param, int enable)
{
	if (!tr)
		return -ENODEV;
	// Passes null for the parameter, so whatever the user gave after the command is ignored.
	return ftrace_trace_probe_callback(tr, &cpudump_probe_ops, hash, glob, cmd, nullptr, enable);
}

static struct ftrace_func_command ftrace_traceon_cmd = {
	.list = LIST_HEAD_INIT(ftrace_traceon_cmd.list),
	.name = "traceon",
	.func = ftrace_trace_onoff_callback,
};

static struct ftrace_func_command ftrace_traceoff_cmd = {
	.list = LIST_HEAD_INIT(ftrace_traceoff_cmd.list),
	.name = "traceoff",
	.func = ftrace_trace_onoff_callback,
};

static struct ftrace_func_command ftrace_stacktrace_cmd = {
	.list = LIST_HEAD_INIT(ftrace_stacktrace_cmd.list),
	.name = "stacktrace",
	.func = ftrace_stacktrace_callback,
};

static struct ftrace_func_command ftrace_dump_cmd = {
	.list = LIST_HEAD_INIT(ftrace_dump_cmd.list),
	.name = "dump",
	.func = ftrace_dump_callback,
};

static struct ftrace_func_command ftrace_cpudump_cmd = {
	.list = LIST_HEAD_INIT(ftrace_cpudump_cmd.list),
	.name = "cpudump",
	.func = ftrace_cpudump_callback,
};

static int __init init_func_cmd_traceon(void)
{
	struct ftrace_func_command *cmds[] = {&ftrace_traceoff_cmd, &ftrace_traceon_cmd, &ftrace_stacktrace_cmd,
					      &ftrace_dump_cmd, &ftrace_cpudump_cmd};
	int ret;

	// Registers the commands as a group. If the third fails, i is 2 and the loop below removes
	// entries 1 and 0, leaving none behind.
	for (size_t i = 0; i < ARRAY_SIZE(cmds); i++) {
		ret = register_ftrace_command(cmds[i]);
		if (ret) {
			while (i--)
				unregister_ftrace_command(cmds[i]);
			return ret;
		}
	}
	return 0;
}

int __init init_function_trace(void)
{
	// The result is not checked: the tracer is registered even when the filter commands are not.
	init_func_cmd_traceon();
	return register_tracer(&function_trace);
}

// Ties the static global_ops to the top-level instance. The callback stays the stub until
// function_trace_init picks one, and private_data gives ftrace_regex_open its way back from the
// ops to the instance.
void ftrace_init_global_array_ops(struct trace_array *tr)
{
	ftrace_ops_init(&global_ops);
	global_ops.func = ftrace_stub;
	global_ops.flags |= FTRACE_OPS_FL_PID;
	global_ops.private_data = tr;
	tr->ops = &global_ops;
	init_array_fgraph_ops(tr, &global_ops);
	// The lists must be valid heads before a filter file is opened: the listing follows head->next
	// without testing for null.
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

// Gives an instance its own ops, so its filter sets and callback are separate from the top
// level's. The top-level instance uses the static global_ops and needs nothing here.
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

// The static global_ops must not reach kfree, hence the flag test. Clearing the pointer makes
// function_trace_init refuse the instance and lets ftrace_destroy_function_files return early.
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
	// If the graph tracer's part cannot be allocated, the ops is given up as well and no filter
	// files are made, so they never refer to a freed ops.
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
	// ftrace_lock covers the test of the ENABLED flag and the shutdown together, so the state
	// cannot change between them.
	mutex_lock(&ftrace_lock);
	if ((ops->flags & FTRACE_OPS_FL_ENABLED) && !ftrace_is_dead())
		ftrace_shutdown(ops, 0);
	// Set after the shutdown and before the sets are freed, marking the ops as gone.
	ops->flags |= FTRACE_OPS_FL_DELETED;
	mutex_unlock(&ftrace_lock);
	// The sets hang off the ops, so they are freed first and the ops after them.
	ftrace_free_filter(ops);
	ftrace_free_ftrace_ops(tr);
	free_fgraph_ops(tr);
}

} // extern "C"
