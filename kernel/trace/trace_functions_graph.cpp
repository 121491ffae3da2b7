/* The "function_graph" tracer: an entry and a return record for each call
 * of the traced functions, through the function-graph engine, printed as
 * nested C-like blocks with the duration of each call. An entry directly
 * followed by its own return prints as one leaf line.
 *
 * Recording is restricted by set_graph_function (calls below one of its
 * functions only) and set_graph_notrace (a function and all it calls left
 * out); the task's graph variable carries the state between entry and
 * return. */
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/ftrace.h>
#include <korvu/ftrace_graph.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/kstrtox.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/ring_buffer.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/trace.h>
#include <korvu/trace_output.h>
#include <korvu/uaccess.h>

extern "C" {

/* The records. */
struct ftrace_graph_ent_entry {
	// Packed, so the size is 8 + 8 + 4 = 20 bytes. Without it the 8-byte alignment of func would
	// round the record up to 24 and the assertion below would fail.
	struct trace_entry ent;
	unsigned long func;
	int depth;
} __attribute__((packed));
static_assert(sizeof(struct ftrace_graph_ent_entry) == 20);

struct ftrace_graph_ret_entry {
	struct trace_entry ent;
	unsigned long func;
	int depth;
	unsigned int overrun;
	// Both times travel in the return record, so the duration is found by subtraction when
	// printing, even if the entry record is gone.
	unsigned long long calltime;
	unsigned long long rettime;
	unsigned long long unused[2];
};
static_assert(sizeof(struct ftrace_graph_ret_entry) == 56);

/* Bits of the task's graph variable. */
#define TRACE_GRAPH_NOTRACE (1UL << 0)
#define TRACE_GRAPH_FL (1UL << 1)
#define TRACE_GRAPH_DEPTH_SHIFT 2
// Bits 2 and 3, mask 0xc. Only the low two bits of a depth fit, so a depth of 5 is kept as 1.
#define TRACE_GRAPH_DEPTH_MASK (3UL << TRACE_GRAPH_DEPTH_SHIFT)
#define TRACE_IRQ_BIT (1UL << 4)

/* Options. */
#define TRACE_GRAPH_PRINT_OVERRUN 0x1
#define TRACE_GRAPH_PRINT_CPU 0x2
#define TRACE_GRAPH_PRINT_OVERHEAD 0x4
#define TRACE_GRAPH_PRINT_PROC 0x8
#define TRACE_GRAPH_PRINT_DURATION 0x10
#define TRACE_GRAPH_PRINT_ABS_TIME 0x20
// No entry of trace_opts sets this bit or TRACE_GRAPH_GRAPH_TIME, so neither can be switched by
// name through that table. This one can still be passed in the flags of print_graph_headers_flags.
#define TRACE_GRAPH_PRINT_REL_TIME 0x40
#define TRACE_GRAPH_PRINT_IRQS 0x80
#define TRACE_GRAPH_PRINT_TAIL 0x100
#define TRACE_GRAPH_SLEEP_TIME 0x200
#define TRACE_GRAPH_GRAPH_TIME 0x400
#define TRACE_GRAPH_PRINT_FILL_SHIFT 28
// The fill values 1, 2 and 3 share this two-bit field. They exclude one another and must be
// compared after masking, not tested as single bits.
#define TRACE_GRAPH_PRINT_FILL_MASK (0x3U << TRACE_GRAPH_PRINT_FILL_SHIFT)
#define FLAGS_FILL_FULL (1U << TRACE_GRAPH_PRINT_FILL_SHIFT)
#define FLAGS_FILL_START (2U << TRACE_GRAPH_PRINT_FILL_SHIFT)
#define FLAGS_FILL_END (3U << TRACE_GRAPH_PRINT_FILL_SHIFT)

// The array ends with the null name, so new options go before it.
static struct tracer_opt trace_opts[] = {
	{"funcgraph-overrun", TRACE_GRAPH_PRINT_OVERRUN},
	{"funcgraph-cpu", TRACE_GRAPH_PRINT_CPU},
	{"funcgraph-overhead", TRACE_GRAPH_PRINT_OVERHEAD},
	{"funcgraph-proc", TRACE_GRAPH_PRINT_PROC},
	{"funcgraph-duration", TRACE_GRAPH_PRINT_DURATION},
	{"funcgraph-abstime", TRACE_GRAPH_PRINT_ABS_TIME},
	{"funcgraph-irqs", TRACE_GRAPH_PRINT_IRQS},
	{"funcgraph-tail", TRACE_GRAPH_PRINT_TAIL},
	{"sleep-time", TRACE_GRAPH_SLEEP_TIME},
	{nullptr, 0},
};

static struct tracer_flags tracer_flags = {
	TRACE_GRAPH_PRINT_CPU | TRACE_GRAPH_PRINT_OVERHEAD | TRACE_GRAPH_PRINT_DURATION | TRACE_GRAPH_PRINT_IRQS |
		TRACE_GRAPH_SLEEP_TIME | TRACE_GRAPH_GRAPH_TIME,
	trace_opts,
	nullptr,
};

/* 0: no limit. */
int fgraph_max_depth;
// The inverse of the funcgraph-irqs option, kept by func_graph_set_flag. Zero at start matches
// that option being on by default.
int ftrace_graph_skip_irqs;
// Digits of the highest possible CPU number, worked out once at init, so that the CPU column has
// one width on all lines.
static int max_bytes_for_cpu;

#define FTRACE_RETFUNC_DEPTH 50

// What the printer remembers of one CPU's output between lines. Records of several CPUs may be
// interleaved, so nesting has to be followed for each CPU separately.
struct fgraph_cpu_data {
	// Pid of the last line printed for this CPU, or -1 before the first one, which suppresses the
	// task switch banner.
	int last_pid;
	int depth;
	int depth_irq;
	// Set when the next record of this CPU was already printed as part of a leaf line and must be
	// passed over once.
	int ignore;
	// The function whose opening brace was printed at each depth, or 0. A return compares itself
	// with its slot to decide whether the closing brace needs a name. Deeper calls than the array
	// holds are simply not remembered.
	unsigned long enter_funcs[FTRACE_RETFUNC_DEPTH];
};

// Printing state of one open reader, hung on iter->private_. Besides the per-CPU part it keeps the
// last entry and the record after it, so that a line which overflowed the output can be built
// again after the ring buffer has moved on.
struct fgraph_data {
	struct fgraph_cpu_data *cpu_data; /* one per possible CPU */
	struct ftrace_graph_ent_entry ent;
	struct ftrace_graph_ret_entry ret;
	// Set while the line built from ent and ret still has to be printed again. The cpu field then
	// names the CPU it belongs to.
	int failed;
	int cpu;
};

/* --- recording --- */

int __trace_graph_entry(struct trace_array *tr, struct ftrace_graph_ent *trace, unsigned int trace_ctx)
{
	struct ring_buffer_event *event;
	struct ftrace_graph_ent_entry *entry;

	event = trace_buffer_lock_reserve(tr->array_buffer.buffer, TRACE_GRAPH_ENT, sizeof(*entry), trace_ctx);
	if (!event)
		return 0;
	entry = (struct ftrace_graph_ent_entry *)ring_buffer_event_data(event);
	entry->func = trace->func;
	entry->depth = trace->depth;
	// The record becomes visible to readers at the commit, so all fields must be filled before it.
	trace_buffer_unlock_commit_nostack(tr->array_buffer.buffer, event);
	return 1;
}

void __trace_graph_return(struct trace_array *tr, struct ftrace_graph_ret *trace, unsigned int trace_ctx)
{
	struct ring_buffer_event *event;
	struct ftrace_graph_ret_entry *entry;

	event = trace_buffer_lock_reserve(tr->array_buffer.buffer, TRACE_GRAPH_RET, sizeof(*entry), trace_ctx);
	if (!event)
		return;
	entry = (struct ftrace_graph_ret_entry *)ring_buffer_event_data(event);
	entry->func = trace->func;
	entry->depth = trace->depth;
	entry->overrun = trace->overrun;
	entry->calltime = trace->calltime;
	entry->rettime = trace->rettime;
	trace_buffer_unlock_commit_nostack(tr->array_buffer.buffer, event);
}

static bool graph_hash_has(struct ftrace_hash *const *slot, unsigned long ip)
{
	bool ret;

	// The preemption-off section covers both the fetch of the hash pointer and the lookup, because
	// the hash is RCU-protected. The notrace variants keep this code, which runs inside a tracing
	// callback, from being traced itself.
	preempt_disable_notrace();
	ret = ftrace_lookup_ip(rcu_dereference_raw(*slot), ip) != nullptr;
	preempt_enable_notrace();
	return ret;
}

// Decides whether a call is traced and writes its entry record. A nonzero result asks the engine
// to call the return handler for this call. That is also used without writing a record, both for
// notrace functions and when a threshold is set.
int trace_graph_entry(struct ftrace_graph_ent *trace, struct fgraph_ops *gops)
{
	unsigned long *task_var = fgraph_get_task_var(gops);
	struct trace_array *tr = (struct trace_array *)gops->private_data;
	struct trace_array_cpu *data;
	unsigned long flags;
	unsigned int trace_ctx;
	int ret = 0, cpu;

	// Inside a notrace function all callees are refused here, so they produce neither an entry nor
	// a return.
	if (*task_var & TRACE_GRAPH_NOTRACE)
		return 0;
	if (graph_hash_has(&ftrace_graph_notrace_hash, trace->func)) {
		/* Its return clears the mark again. */
		*task_var |= TRACE_GRAPH_NOTRACE;
		return 1;
	}
	if (READ_ONCE(tr->array_buffer.data[raw_smp_processor_id()].ftrace_ignore_pid) == -1)
		return 0;
	// Once the flag is set the task is already below a graph function, and the hash is not
	// consulted again. With an empty hash the flag stays clear and every function passes this
	// test.
	if (!(*task_var & TRACE_GRAPH_FL)) {
		struct ftrace_hash *hash;

		preempt_disable_notrace();
		hash = rcu_dereference_raw(ftrace_graph_hash);
		if (!ftrace_hash_empty(hash)) {
			if (!ftrace_lookup_ip(hash, trace->func)) {
				preempt_enable_notrace();
				return 0;
			}
			*task_var = (*task_var & ~TRACE_GRAPH_DEPTH_MASK) | TRACE_GRAPH_FL |
				    (((unsigned long)trace->depth & 3) << TRACE_GRAPH_DEPTH_SHIFT);
			// Remembers whether the graph function itself was entered in a hard interrupt. If so,
			// the interrupt filter further down must not drop it and the calls below it.
			if (in_hardirq())
				*task_var |= TRACE_IRQ_BIT;
			else
				*task_var &= ~TRACE_IRQ_BIT;
		}
		preempt_enable_notrace();
	}
	// The limit counts levels from zero: with a maximum of 2, depths 0 and 1 are recorded and
	// depth 2 is refused.
	if (trace->depth < 0 || (fgraph_max_depth && trace->depth >= fgraph_max_depth))
		return 0;
	if (ftrace_graph_skip_irqs && !(*task_var & TRACE_IRQ_BIT) && in_hardirq())
		return 0;
	// With a threshold the duration is unknown until the call ends, so nothing is written now, and
	// the return handler decides.
	if (tracing_thresh)
		return 1;

	// Interrupts stay off so that the CPU number, its disabled counter and the record all belong
	// to the same CPU.
	local_irq_save(flags);
	cpu = raw_smp_processor_id();
	data = &tr->array_buffer.data[cpu];
	// Only the outermost user of this CPU's counter may record. If tracing is disabled or already
	// active here, the count exceeds 1 and ret stays 0. The decrement must run on both paths.
	if (atomic_inc_return(&data->disabled) == 1) {
		trace_ctx = tracing_gen_ctx_flags(flags);
		ret = __trace_graph_entry(tr, trace, trace_ctx);
	}
	atomic_dec(&data->disabled);
	local_irq_restore(flags);
	return ret;
}

/* Steps 1 and 2 of every return: the marks the entry set. true: record. */
static bool graph_return_marks(struct ftrace_graph_ret *trace, struct fgraph_ops *gops)
{
	unsigned long *task_var = fgraph_get_task_var(gops);

	if ((*task_var & TRACE_GRAPH_FL) &&
	    ((unsigned long)trace->depth & 3) == ((*task_var & TRACE_GRAPH_DEPTH_MASK) >> TRACE_GRAPH_DEPTH_SHIFT))
		*task_var &= ~TRACE_GRAPH_FL;
	if (*task_var & TRACE_GRAPH_NOTRACE) {
		*task_var &= ~TRACE_GRAPH_NOTRACE;
		// The entry of this function wrote no record, so its return must not write one either.
		return false;
	}
	return true;
}

static void graph_record_return(struct ftrace_graph_ret *trace, struct fgraph_ops *gops)
{
	struct trace_array *tr = (struct trace_array *)gops->private_data;
	struct trace_array_cpu *data;
	unsigned long flags;

	local_irq_save(flags);
	data = &tr->array_buffer.data[raw_smp_processor_id()];
	// The same guard as on entry. The counter may have been raised in between, so an entry record
	// does not guarantee a matching return record.
	if (atomic_inc_return(&data->disabled) == 1)
		__trace_graph_return(tr, trace, tracing_gen_ctx_flags(flags));
	atomic_dec(&data->disabled);
	local_irq_restore(flags);
}

void trace_graph_return(struct ftrace_graph_ret *trace, struct fgraph_ops *gops)
{
	if (graph_return_marks(trace, gops))
		graph_record_return(trace, gops);
}

void trace_graph_thresh_return(struct ftrace_graph_ret *trace, struct fgraph_ops *gops)
{
	// The marks have to be handled before the duration is looked at. Otherwise a short notrace
	// function would leave its mark set, and the task's later calls would all be refused.
	if (!graph_return_marks(trace, gops))
		return;
	// A call exactly as long as the threshold is kept: with 1000, a difference of 999 is dropped
	// and 1000 recorded. A threshold of zero keeps everything.
	if (tracing_thresh && trace->rettime - trace->calltime < tracing_thresh)
		return;
	graph_record_return(trace, gops);
}

// Writes an entry and its return back to back for a single function hit, with equal times and
// depth 0. When nothing lands between them, the printer shows a leaf of zero duration.
void trace_graph_function(struct trace_array *tr, unsigned long ip, unsigned long parent_ip, unsigned int trace_ctx)
{
	u64 time = trace_clock_local();
	struct ftrace_graph_ent ent = {.func = ip, .depth = 0};
	struct ftrace_graph_ret ret = {.func = ip, .depth = 0, .overrun = 0, .calltime = time, .rettime = time};

	__trace_graph_entry(tr, &ent, trace_ctx);
	__trace_graph_return(tr, &ret, trace_ctx);
}

/* --- the tracer --- */

static struct fgraph_ops funcgraph_ops = {
	.entryfunc = trace_graph_entry,
	.retfunc = trace_graph_return,
	.ops = {},
	.private_data = nullptr,
	.saved_func = nullptr,
	.idx = -1,
};

// Gives an instance its own heap copy of the operations, released by free_fgraph_ops. The copy is
// needed because private_data ties the operations to one trace array.
int allocate_fgraph_ops(struct trace_array *tr, struct ftrace_ops *ops)
{
	struct fgraph_ops *gops = (struct fgraph_ops *)kzalloc(sizeof(*gops), GFP_KERNEL);

	if (!gops)
		return -ENOMEM;
	gops->entryfunc = trace_graph_entry;
	gops->retfunc = trace_graph_return;
	gops->private_data = tr;
	gops->idx = -1;
	tr->gops = gops;
	fgraph_init_ops(&gops->ops, ops);
	return 0;
}

// Meant for operations made by allocate_fgraph_ops. The static ones set by init_array_fgraph_ops
// are not heap memory and must not come here. Clearing the pointer makes a later graph_trace_init
// fail cleanly.
void free_fgraph_ops(struct trace_array *tr)
{
	kfree(tr->gops);
	tr->gops = nullptr;
}

// Uses the single static funcgraph_ops, so it can serve one trace array only: a second call would
// redirect private_data of the first.
void init_array_fgraph_ops(struct trace_array *tr, struct ftrace_ops *ops)
{
	tr->gops = &funcgraph_ops;
	funcgraph_ops.private_data = tr;
	fgraph_init_ops(&funcgraph_ops.ops, ops);
}

static int graph_trace_init(struct trace_array *tr)
{
	struct fgraph_ops *gops = (struct fgraph_ops *)tr->gops;
	int ret;

	if (!gops)
		return -ENOMEM;
	gops->entryfunc = trace_graph_entry;
	// The choice is made once, at registration. A threshold changed later needs
	// graph_trace_update_thresh to switch the handler.
	gops->retfunc = tracing_thresh ? trace_graph_thresh_return : trace_graph_return;
	// Makes the handler pointers visible to other CPUs before registration lets them be called.
	smp_mb();
	ret = register_ftrace_graph(gops);
	if (ret)
		return ret;
	// Started only after registration succeeded, which keeps it paired with the stop in
	// graph_trace_reset.
	tracing_start_cmdline_record();
	return 0;
}

static void graph_trace_reset(struct trace_array *tr)
{
	tracing_stop_cmdline_record();
	unregister_ftrace_graph((struct fgraph_ops *)tr->gops);
}

// Unregisters and registers again so that graph_trace_init picks the return handler fitting the
// new threshold. If that fails, the error is returned and the tracer stays unregistered.
static int graph_trace_update_thresh(struct trace_array *tr)
{
	graph_trace_reset(tr);
	return graph_trace_init(tr);
}

static int func_graph_set_flag(struct trace_array *tr, u32 old_flags, u32 bit, int set)
{
	// This option works at recording time: turning it off leaves interrupt functions out of the
	// buffer rather than hiding them in the output.
	if (bit == TRACE_GRAPH_PRINT_IRQS)
		ftrace_graph_skip_irqs = !set;
	if (bit == TRACE_GRAPH_SLEEP_TIME)
		ftrace_graph_sleep_time_control(set);
	return 0;
}

/* --- printing --- */

static void graph_trace_open(struct trace_iterator *iter)
{
	// A sleeping allocation is not allowed with preemption or interrupts off, so such callers get
	// the atomic kind.
	gfp_t gfp = (preempt_count() || irqs_disabled()) ? GFP_ATOMIC : GFP_KERNEL;
	struct fgraph_data *data;
	unsigned int cpu;

	// Stays null when an allocation fails. The printing functions test for that and go on without
	// remembered nesting, switch banners or retried lines.
	iter->private_ = nullptr;
	data = (struct fgraph_data *)kzalloc(sizeof(*data), gfp);
	if (!data)
		goto out_err;
	data->cpu_data = (struct fgraph_cpu_data *)kcalloc(nr_cpu_ids, sizeof(*data->cpu_data), gfp);
	if (!data->cpu_data)
		goto out_err_free;
	for_each_possible_cpu(cpu) {
		data->cpu_data[cpu].last_pid = -1;
		data->cpu_data[cpu].depth = 0;
		data->cpu_data[cpu].ignore = 0;
		data->cpu_data[cpu].depth_irq = -1;
	}
	iter->private_ = data;
	return;

out_err_free:
	kfree(data);
out_err:
	pr_warn("function graph tracer: not enough memory\n");
}

static void graph_trace_close(struct trace_iterator *iter)
{
	struct fgraph_data *data = (struct fgraph_data *)iter->private_;

	if (data) {
		kfree(data->cpu_data);
		kfree(data);
	}
	iter->private_ = nullptr;
}

// Prints nanoseconds as microseconds with a fraction, shortened as the whole part grows. From
// seven whole digits on there is no fraction at all.
void trace_print_graph_duration(unsigned long long duration, struct trace_seq *s)
{
	char buf[32];
	unsigned long nsecs_rem = (unsigned long)(duration % 1000);
	int len;

	duration /= 1000;
	len = snprintf(buf, sizeof(buf), "%llu", duration);
	trace_seq_puts(s, buf);
	if (len < 7) {
		int keep = 7 - len < 4 ? 7 - len : 4;
		// The fraction is cut, not rounded. For 123456789 ns the whole part 123456 has six digits,
		// so keep is 1, "789" becomes "7" and the text is "123456.7 us ".
		char frac[8];

		snprintf(frac, sizeof(frac), "%03lu", nsecs_rem);
		frac[keep] = 0;
		trace_seq_printf(s, ".%s", frac);
		len += 1 + keep;
	}
	trace_seq_puts(s, " us ");
	for (; len < 8; len++)
		trace_seq_putc(s, ' ');
}

static void print_graph_duration(struct trace_array *tr, unsigned long long duration, struct trace_seq *s,
				 u32 flags)
{
	if (!(flags & TRACE_GRAPH_PRINT_DURATION) || !(tr->trace_flags & TRACE_ITER_CONTEXT_INFO))
		return;
	// Lines without a duration of their own, such as an opening brace or a comment, ask for a
	// blank column here instead of a misleading 0.000.
	switch (flags & TRACE_GRAPH_PRINT_FILL_MASK) {
	case FLAGS_FILL_FULL:
		trace_seq_puts(s, "              |  ");
		return;
	case FLAGS_FILL_START:
		trace_seq_puts(s, "  ");
		return;
	case FLAGS_FILL_END:
		trace_seq_puts(s, " |");
		return;
	}
	if (flags & TRACE_GRAPH_PRINT_OVERHEAD)
		trace_seq_printf(s, "%c ", trace_find_mark(duration));
	else
		trace_seq_puts(s, "  ");
	trace_print_graph_duration(duration, s);
	trace_seq_puts(s, "|  ");
}

static void print_graph_cpu(struct trace_seq *s, int cpu)
{
	trace_seq_printf(s, " %*d) ", max_bytes_for_cpu, cpu);
}

#define TRACE_GRAPH_PROCINFO_LENGTH 14

static void print_graph_proc(struct trace_seq *s, int pid)
{
	char comm[TASK_COMM_LEN];
	char pid_str[12];
	int spaces, len, i;

	trace_find_cmdline(pid, comm);
	// Cuts the name to seven characters, so that a long one does not push the columns after it too
	// far to the right.
	comm[7] = '\0';
	snprintf(pid_str, sizeof(pid_str), "%d", pid);
	len = (int)strlen(comm) + (int)strlen(pid_str) + 1;
	// The text is centred in 14 columns, with the odd space on the right. "bash-1234" takes 9,
	// leaving 5: two before and three after. Longer text gets no padding and is not cut.
	spaces = len < TRACE_GRAPH_PROCINFO_LENGTH ? TRACE_GRAPH_PROCINFO_LENGTH - len : 0;
	for (i = 0; i < spaces / 2; i++)
		trace_seq_putc(s, ' ');
	trace_seq_printf(s, "%s-%s", comm, pid_str);
	for (i = 0; i < spaces - spaces / 2; i++)
		trace_seq_putc(s, ' ');
}

static void print_graph_lat_fmt(struct trace_seq *s, struct trace_entry *entry)
{
	trace_seq_putc(s, ' ');
	trace_print_lat_fmt(s, entry);
	trace_seq_puts(s, " | ");
}

static void print_graph_abs_time(u64 t, struct trace_seq *s)
{
	// Splits nanoseconds into seconds and microseconds: 12345678901 gives 12 and 345678, printed
	// as "12.345678" with leading spaces.
	unsigned long usecs_rem = (unsigned long)(t % 1000000000ULL) / 1000;

	trace_seq_printf(s, "%5lu.%06lu |  ", (unsigned long)(t / 1000000000ULL), usecs_rem);
}

static void print_graph_rel_time(struct trace_iterator *iter, struct trace_seq *s)
{
	unsigned long long usecs = (iter->ts - iter->array_buffer->time_start) / 1000;

	trace_seq_printf(s, "%9llu us |  ", usecs);
}

// Prints what stands before the duration column: a banner when the CPU has switched to another
// task, then the columns chosen by the flags. The banner appears even when context information is
// off, as it comes before that test.
static void print_graph_prologue(struct trace_iterator *iter, struct trace_seq *s, int type, u32 flags)
{
	struct fgraph_data *data = (struct fgraph_data *)iter->private_;
	struct trace_entry *ent = iter->ent;
	struct trace_array *tr = iter->tr;
	int cpu = iter->cpu;

	if (data) {
		int *last_pid = &data->cpu_data[cpu].last_pid;

		if (*last_pid != ent->pid) {
			int prev = *last_pid;

			*last_pid = ent->pid;
			if (prev != -1) {
				trace_seq_puts(s, " ------------------------------------------\n");
				print_graph_cpu(s, cpu);
				print_graph_proc(s, prev);
				trace_seq_puts(s, " => ");
				print_graph_proc(s, ent->pid);
				trace_seq_puts(s, "\n ------------------------------------------\n\n");
			}
		}
	}
	if (!(tr->trace_flags & TRACE_ITER_CONTEXT_INFO))
		return;
	if (flags & TRACE_GRAPH_PRINT_ABS_TIME)
		print_graph_abs_time(iter->ts, s);
	if (flags & TRACE_GRAPH_PRINT_REL_TIME)
		print_graph_rel_time(iter, s);
	if (flags & TRACE_GRAPH_PRINT_CPU)
		print_graph_cpu(s, cpu);
	if (flags & TRACE_GRAPH_PRINT_PROC) {
		print_graph_proc(s, ent->pid);
		trace_seq_puts(s, " | ");
	}
	if (tr->trace_flags & TRACE_ITER_LATENCY_FMT)
		print_graph_lat_fmt(s, ent);
}

/* The return record that directly follows curr on its CPU, when it is
 * curr's own: then curr prints as a leaf. */
static struct ftrace_graph_ret_entry *get_return_for_leaf(struct trace_iterator *iter,
							  struct ftrace_graph_ent_entry *curr)
{
	struct fgraph_data *data = (struct fgraph_data *)iter->private_;
	struct ring_buffer_iter *ring_iter = nullptr;
	struct ftrace_graph_ret_entry *next;

	// A line being printed again takes both records from the saved copies, because the ring buffer
	// has already moved past them. ring_iter stays null here, so nothing is advanced a second
	// time.
	if (data && data->failed) {
		curr = &data->ent;
		next = &data->ret;
	} else {
		struct ring_buffer_event *event;

		// With a buffer iterator, peeking leaves the records in place. Without one, the reader
		// consumes, and the current entry has to be removed before the next record can be seen.
		if (iter->buffer_iter)
			ring_iter = iter->buffer_iter[iter->cpu];
		if (ring_iter) {
			event = ring_buffer_iter_peek(ring_iter, nullptr);
		} else {
			/* Looking ahead consumes the entry. */
			ring_buffer_consume(iter->array_buffer->buffer, iter->cpu, nullptr, nullptr);
			event = ring_buffer_peek(iter->array_buffer->buffer, iter->cpu, nullptr, nullptr);
		}
		if (!event)
			return nullptr;
		next = (struct ftrace_graph_ret_entry *)ring_buffer_event_data(event);
		if (data) {
			data->ent = *curr;
			// Only a return record is known to be as large as ret, so it alone is copied whole. Of
			// another record the type is enough to reject the leaf on a retry.
			if (next->ent.type == TRACE_GRAPH_RET)
				data->ret = *next;
			else
				data->ret.ent.type = next->ent.type;
		}
	}
	if (next->ent.type != TRACE_GRAPH_RET)
		return nullptr;
	// Adjacent records can come from different tasks after a switch, so the pid has to agree as
	// well as the function.
	if (curr->ent.pid != next->ent.pid || curr->func != next->func)
		return nullptr;
	// Steps over the return, which the leaf line covers. Without an iterator it stays in the
	// buffer and is left to the caller to consume after the line is handled.
	if (ring_iter)
		ring_buffer_iter_advance(ring_iter);
	return next;
}

static enum print_line_t print_graph_entry_leaf(struct trace_iterator *iter, struct ftrace_graph_ent_entry *entry,
						struct ftrace_graph_ret_entry *ret_entry, struct trace_seq *s,
						u32 flags)
{
	struct fgraph_data *data = (struct fgraph_data *)iter->private_;
	unsigned long long duration = ret_entry->rettime - ret_entry->calltime;

	if (data) {
		struct fgraph_cpu_data *cpu_data = &data->cpu_data[iter->cpu];

		// Comments are indented by depth + 1 levels. After a leaf at depth 2 the stored 1 gives (1
		// + 1) * 2 = 4 spaces, level with the leaf, while an open block at depth 2 stores 2 and
		// gives 6, inside its braces.
		cpu_data->depth = entry->depth - 1;
		// Clears the slot, since no closing brace is owed at this depth and an older function must
		// not match a later return.
		if (entry->depth < FTRACE_RETFUNC_DEPTH && !WARN_ON_ONCE(entry->depth < 0))
			cpu_data->enter_funcs[entry->depth] = 0;
	}
	print_graph_duration(iter->tr, duration, s, flags);
	for (int i = 0; i < entry->depth * 2; i++)
		trace_seq_putc(s, ' ');
	trace_seq_printf(s, "%ps();\n", (void *)entry->func);
	return trace_seq_has_overflowed(s) ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
}

static enum print_line_t print_graph_entry_nested(struct trace_iterator *iter, struct ftrace_graph_ent_entry *entry,
						  struct trace_seq *s, u32 flags)
{
	struct fgraph_data *data = (struct fgraph_data *)iter->private_;

	if (data) {
		struct fgraph_cpu_data *cpu_data = &data->cpu_data[iter->cpu];

		cpu_data->depth = entry->depth;
		if (entry->depth < FTRACE_RETFUNC_DEPTH && !WARN_ON_ONCE(entry->depth < 0))
			cpu_data->enter_funcs[entry->depth] = entry->func;
	}
	print_graph_duration(iter->tr, 0, s, flags | FLAGS_FILL_FULL);
	for (int i = 0; i < entry->depth * 2; i++)
		trace_seq_putc(s, ' ');
	trace_seq_printf(s, "%ps() {\n", (void *)entry->func);
	if (trace_seq_has_overflowed(s))
		return TRACE_TYPE_PARTIAL_LINE;
	/* The record was consumed to look ahead. */
	return TRACE_TYPE_NO_CONSUME;
}

static enum print_line_t print_graph_entry(struct ftrace_graph_ent_entry *field, struct trace_seq *s,
					   struct trace_iterator *iter, u32 flags)
{
	struct fgraph_data *data = (struct fgraph_data *)iter->private_;
	struct ftrace_graph_ret_entry *leaf;
	enum print_line_t ret;
	int cpu = iter->cpu;

	/* No interrupt-entry text is marked in this kernel: nothing to fold. */
	print_graph_prologue(iter, s, TRACE_GRAPH_ENT, flags);
	leaf = get_return_for_leaf(iter, field);
	if (leaf)
		ret = print_graph_entry_leaf(iter, field, leaf, s, flags);
	else
		ret = print_graph_entry_nested(iter, field, s, flags);
	if (data) {
		// The output is full, so the copies saved by get_return_for_leaf are kept for another
		// attempt, with the CPU they came from. A line that fits ends the retry state.
		if (s->full) {
			data->failed = 1;
			data->cpu = cpu;
		} else {
			data->failed = 0;
		}
	}
	return ret;
}

static enum print_line_t print_graph_return(struct ftrace_graph_ret_entry *trace, struct trace_seq *s,
					    struct trace_entry *ent, struct trace_iterator *iter, u32 flags)
{
	unsigned long long duration = trace->rettime - trace->calltime;
	struct fgraph_data *data = (struct fgraph_data *)iter->private_;
	int cpu = iter->cpu;
	bool func_match = true;

	if (data) {
		struct fgraph_cpu_data *cpu_data = &data->cpu_data[cpu];

		cpu_data->depth = trace->depth - 1;
		if (trace->depth >= 0 && trace->depth < FTRACE_RETFUNC_DEPTH) {
			// A difference means the opening brace was not printed, for example because its entry
			// was overwritten or a threshold kept entries from being written. The name is then
			// added after the brace. The comparison must come before the slot is cleared.
			if (cpu_data->enter_funcs[trace->depth] != trace->func)
				func_match = false;
			cpu_data->enter_funcs[trace->depth] = 0;
		}
	}
	print_graph_prologue(iter, s, 0, flags);
	print_graph_duration(iter->tr, duration, s, flags);
	for (int i = 0; i < trace->depth * 2; i++)
		trace_seq_putc(s, ' ');
	if (func_match && !(flags & TRACE_GRAPH_PRINT_TAIL))
		trace_seq_puts(s, "}\n");
	else
		trace_seq_printf(s, "} /* %ps */\n", (void *)trace->func);
	if (flags & TRACE_GRAPH_PRINT_OVERRUN)
		trace_seq_printf(s, " (Overruns: %u)\n", trace->overrun);
	return trace_seq_has_overflowed(s) ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
}

// Shows any other event as a C comment among the calls, indented by the depth the last graph
// record left for this CPU. At depth 0 or below no indentation is added.
static enum print_line_t print_graph_comment(struct trace_seq *s, struct trace_entry *ent,
					     struct trace_iterator *iter, u32 flags)
{
	struct fgraph_data *data = (struct fgraph_data *)iter->private_;
	struct trace_event *event;
	int depth = 0;

	if (data)
		depth = data->cpu_data[iter->cpu].depth;
	print_graph_prologue(iter, s, 0, flags);
	print_graph_duration(iter->tr, 0, s, flags | FLAGS_FILL_FULL);
	if (depth > 0) {
		for (int i = 0; i < (depth + 1) * 2; i++)
			trace_seq_putc(s, ' ');
	}
	trace_seq_puts(s, "/* ");
	switch (iter->ent->type) {
	case TRACE_BPUTS:
		trace_seq_puts(s, ((struct bputs_entry *)iter->ent)->str);
		break;
	case TRACE_PRINT:
		trace_seq_puts(s, ((struct print_entry *)iter->ent)->buf);
		break;
	default:
		event = ftrace_find_event(ent->type);
		if (!event)
			return TRACE_TYPE_UNHANDLED;
		enum print_line_t ret = event->funcs->trace(iter, (int)(iter->tr->trace_flags & 7), event);

		if (ret != TRACE_TYPE_HANDLED)
			return ret;
	}
	if (trace_seq_has_overflowed(s))
		return TRACE_TYPE_PARTIAL_LINE;
	/* One newline of the message goes: the comment closes the line. */
	if (s->seq.len > 0 && s->seq.buffer[s->seq.len - 1] == '\n')
		s->seq.len--;
	trace_seq_puts(s, " */\n");
	return trace_seq_has_overflowed(s) ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
}

// Handles one record of the iterator in a fixed order: first a record already covered by a leaf,
// then an unfinished line, and only then the record by its type.
static enum print_line_t print_graph_function_flags(struct trace_iterator *iter, u32 flags)
{
	struct fgraph_data *data = (struct fgraph_data *)iter->private_;
	struct trace_entry *entry = iter->ent;
	struct trace_seq *s = &iter->seq;
	int cpu = iter->cpu;
	enum print_line_t ret;

	if (data && data->cpu_data[cpu].ignore) {
		data->cpu_data[cpu].ignore = 0;
		return TRACE_TYPE_HANDLED;
	}
	/* A line that did not fit last time is printed first. */
	if (data && data->failed) {
		struct ftrace_graph_ent_entry *field = &data->ent;

		iter->cpu = data->cpu;
		ret = print_graph_entry(field, s, iter, flags);
		// The finished leaf belongs to another CPU than the record now offered, which has not been
		// printed and must not be consumed. The leaf's own return is still to come on its CPU, so
		// it is marked to be passed over there.
		if (ret == TRACE_TYPE_HANDLED && iter->cpu != cpu) {
			data->cpu_data[iter->cpu].ignore = 1;
			ret = TRACE_TYPE_NO_CONSUME;
		}
		iter->cpu = cpu;
		return ret;
	}
	switch (entry->type) {
	case TRACE_GRAPH_ENT: {
		/* The record itself may be consumed while looking ahead. */
		struct ftrace_graph_ent_entry saved = *(struct ftrace_graph_ent_entry *)entry;

		return print_graph_entry(&saved, s, iter, flags);
	}
	case TRACE_GRAPH_RET:
		return print_graph_return((struct ftrace_graph_ret_entry *)entry, s, entry, iter, flags);
	case TRACE_STACK:
	// Left unhandled, so these records are not turned into comments here.
	case TRACE_FN:
		return TRACE_TYPE_UNHANDLED;
	default:
		return print_graph_comment(s, entry, iter, flags);
	}
}

enum print_line_t print_graph_function(struct trace_iterator *iter)
{
	return print_graph_function_flags(iter, tracer_flags.val);
}

static enum print_line_t print_graph_function_event(struct trace_iterator *iter, int flags,
						    struct trace_event *event)
{
	return print_graph_function(iter);
}

static void print_lat_header(struct seq_file *s, u32 flags)
{
	static const char spaces[] = "                                     "; /* 37 */
	// Width of the columns left of the latency flags, so that the legend's lines point at them.
	// CPU and task columns give 4 + 17 = 21. The cap keeps the precision within the string of
	// spaces.
	int size = 0;

	if (flags & TRACE_GRAPH_PRINT_ABS_TIME)
		size += 16;
	if (flags & TRACE_GRAPH_PRINT_REL_TIME)
		size += 16;
	if (flags & TRACE_GRAPH_PRINT_CPU)
		size += 4;
	if (flags & TRACE_GRAPH_PRINT_PROC)
		size += 17;
	if (size > 37)
		size = 37;
	seq_printf(s, "#%.*s  _-----=> irqs-off        \n", size, spaces);
	seq_printf(s, "#%.*s / _----=> need-resched    \n", size, spaces);
	seq_printf(s, "#%.*s| / _---=> hardirq/softirq \n", size, spaces);
	seq_printf(s, "#%.*s|| / _--=> preempt-depth   \n", size, spaces);
	seq_printf(s, "#%.*s||| /                      \n", size, spaces);
}

// Prints two header lines whose columns must follow the order of print_graph_prologue and
// print_graph_duration. A column added there needs its text in both lines here, and its width in
// print_lat_header.
void print_graph_headers_flags(struct seq_file *s, u32 flags)
{
	struct trace_iterator *iter = (struct trace_iterator *)s->private_;
	struct trace_array *tr = iter->tr;
	bool lat = tr->trace_flags & TRACE_ITER_LATENCY_FMT;

	if (!(tr->trace_flags & TRACE_ITER_CONTEXT_INFO))
		return;
	if (lat) {
		// In latency format an empty trace gets no header at all.
		if (trace_empty(iter))
			return;
		trace_default_header(s);
		print_lat_header(s, flags);
	}
	seq_putc(s, '#');
	if (flags & TRACE_GRAPH_PRINT_ABS_TIME)
		seq_puts(s, "     TIME       ");
	if (flags & TRACE_GRAPH_PRINT_REL_TIME)
		seq_puts(s, "   REL TIME     ");
	if (flags & TRACE_GRAPH_PRINT_CPU)
		seq_puts(s, " CPU");
	if (flags & TRACE_GRAPH_PRINT_PROC)
		seq_puts(s, "  TASK/PID       ");
	if (lat)
		seq_puts(s, "||||   ");
	if (flags & TRACE_GRAPH_PRINT_DURATION)
		seq_puts(s, "  DURATION   ");
	seq_puts(s, "               FUNCTION CALLS\n");

	seq_putc(s, '#');
	if (flags & TRACE_GRAPH_PRINT_ABS_TIME)
		seq_puts(s, "      |         ");
	if (flags & TRACE_GRAPH_PRINT_REL_TIME)
		seq_puts(s, "      |         ");
	if (flags & TRACE_GRAPH_PRINT_CPU)
		seq_puts(s, " |  ");
	if (flags & TRACE_GRAPH_PRINT_PROC)
		seq_puts(s, "   |    |        ");
	if (lat)
		seq_puts(s, "||||   ");
	if (flags & TRACE_GRAPH_PRINT_DURATION)
		seq_puts(s, "   |   |      ");
	seq_puts(s, "               |   |   |   |\n");
}

void print_graph_headers(struct seq_file *s)
{
	print_graph_headers_flags(s, tracer_flags.val);
}

static struct tracer graph_trace = {
	.name = "function_graph",
	.init = graph_trace_init,
	.reset = graph_trace_reset,
	.start = nullptr,
	.stop = nullptr,
	.update_thresh = graph_trace_update_thresh,
	.open = graph_trace_open,
	.pipe_open = graph_trace_open,
	.close = graph_trace_close,
	.pipe_close = graph_trace_close,
	.print_line = print_graph_function,
	.print_header = print_graph_headers,
	.set_flag = func_graph_set_flag,
	.flag_changed = nullptr,
	.next = nullptr,
	.flags = &tracer_flags,
	.enabled = 0,
	.print_max = false,
	.allow_instances = true,
	.use_max_tr = false,
	.noboot = false,
};

static struct trace_event_functions graph_functions = {
	.trace = print_graph_function_event,
	.raw = nullptr,
	.hex = nullptr,
	.binary = nullptr,
};

static struct trace_event graph_trace_entry_event = {nullptr, TRACE_GRAPH_ENT, &graph_functions};
static struct trace_event graph_trace_ret_event = {nullptr, TRACE_GRAPH_RET, &graph_functions};

/* --- max_graph_depth --- */

static ssize_t graph_depth_write(struct file *filp, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
	unsigned long val;
	int ret = kstrtoul_from_user(ubuf, cnt, 10, &val);

	if (ret)
		return ret;
	fgraph_max_depth = (int)val;
	*ppos += (loff_t)cnt;
	return (ssize_t)cnt;
}

static ssize_t graph_depth_read(struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos)
{
	// Large enough for any int: the longest, "-2147483648" with its newline, takes 12 characters.
	char buf[15];
	int n = snprintf(buf, sizeof(buf), "%d\n", fgraph_max_depth);

	return simple_read_from_buffer(ubuf, cnt, ppos, buf, (size_t)n);
}

static const struct file_operations graph_depth_fops = {
	.llseek = generic_file_llseek,
	.read = graph_depth_read,
	.write = graph_depth_write,
	.open = tracing_open_generic,
};

void init_graph_tracefs(struct dentry *d_tracer)
{
	trace_create_file("max_graph_depth", 0640, d_tracer, nullptr, &graph_depth_fops);
}

static __init int init_graph_trace(void)
{
	// With no buffer snprintf only returns the length: 64 possible CPUs give "63" and a width of
	// 2.
	max_bytes_for_cpu = snprintf(nullptr, 0, "%u", nr_cpu_ids - 1);
	// register_trace_event returns 0 on failure, unlike the usual error codes. The record types
	// are registered before the tracer, so that its records can be printed once it can be
	// selected.
	if (!register_trace_event(&graph_trace_entry_event) || !register_trace_event(&graph_trace_ret_event)) {
		pr_warn("Warning: could not register graph trace events\n");
		return 1;
	}
	return register_tracer(&graph_trace);
}
core_initcall(init_graph_trace);

} // extern "C"
