// The tracing core: instances and their buffers, tracers, the writers of
// the core's own records, recording switches, boot set-up and the dumps
// to the console on oops and panic.
//
// Lock order: trace_types_lock, then a buffer's own locks. Writers take
// no lock of this file: they run in any context, with the CPU ring's
// lock as their only serialisation.
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/cred.h>
#include <korvu/ctype.h>
#include <korvu/dcache.h>
#include <korvu/debugfs.h>
#include <korvu/fs.h>
#include <korvu/fs_super.h>
#include <korvu/fsnotify.h>
#include <korvu/gfp.h>
#include <korvu/irq_work.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/ftrace.h>
#include <korvu/init.h>
#include <korvu/io.h>
#include <korvu/irqflags.h>
#include <korvu/jump_label.h>
#include <korvu/kdebug.h>
#include <korvu/kernel.h>
#include <korvu/memblock.h>
#include <korvu/mm.h>
#include <korvu/module.h>
#include <korvu/mount.h>
#include <korvu/nmi.h>
#include <korvu/notifier.h>
#include <korvu/panic.h>
#include <korvu/percpu.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sched/clock.h>
#include <korvu/security.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/stacktrace.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>
#include <korvu/trace.h>
#include <korvu/trace_events.h>
#include <korvu/trace_clock.h>
#include <korvu/trace_output.h>
#include <korvu/tracefs.h>
#include <korvu/topology.h>
#include <korvu/tracepoint.h>
#include <korvu/workqueue.h>

#include <trace/events/sched.h>

#include "trace_internal.h"

// Keeps the list of trace instances and carries a record from reservation through filter,
// triggers, console copy and exporters into an instance's ring. An instance pairs a main ring with
// a spare that snapshots and latency tracers swap in, except one built over a memory range, which
// has no spare. Boot runs in stages: parameter handlers store text and flags, early_trace_init
// builds the top level, trace_init makes the boot instances, and an fs initcall gives them files.
// trace_types_lock guards the list, the tracers and the references; where event_mutex is needed
// too, it is taken first.
struct trace_array global_trace;
LIST_HEAD(ftrace_trace_arrays);
DEFINE_MUTEX(trace_types_lock);
// Starts as 1, so that writers and opens are turned away until early_trace_init has built the top
// level and clears it. A failed set-up leaves it at 1 for good, and a resize that cannot be undone
// sets it again.
int tracing_disabled = 1;
unsigned long trace_buf_size = 1441792;
// The instance that receives trace_printk output. It moves with the TRACE_ITER_TRACE_PRINTK option
// and falls back to the top level, so it is not null.
struct trace_array *printk_trace = &global_trace;
cpumask_var_t tracing_buffer_mask;
struct tracer *trace_types;

// A one-shot request: the next allocate_trace_buffers call that builds a spare gives it full size
// and clears this, so a later instance does not inherit it.
static bool allocate_snapshot;
// Points at bootup_tracer_buf while the tracer named by "ftrace=" is still awaited.
// register_tracer clears it when that tracer turns up, and late_trace_init gives up on it at the
// end of boot.
static char *default_bootup_tracer;
static char bootup_tracer_buf[100];
static char trace_boot_options_buf[100];

/* Options an instance does not inherit from the top level. */
#define ZEROED_TRACE_FLAGS (TRACE_ITER_EVENT_FORK | TRACE_ITER_TRACE_PRINTK | TRACE_ITER_FUNC_FORK)



/* Boot parameters. */

static int __init set_buf_size(char *str)
{
	if (!str)
		return 0;
	// memparse accepts size suffixes, so "64K" gives 65536, while "100" is raised to 4096 below.
	unsigned long size = (unsigned long)memparse(str, &str);
	/* Below one page is no buffer at all. */
	trace_buf_size = size < 4096 ? 4096 : size;
	return 1;
}
__setup("trace_buf_size=", set_buf_size);

static int __init set_cmdline_ftrace(char *str)
{
	strscpy(bootup_tracer_buf, str, sizeof(bootup_tracer_buf));
	default_bootup_tracer = bootup_tracer_buf;
	// Marking the ring as expanded makes early_trace_init allocate it at trace_buf_size at once,
	// instead of the token size of 1 used until tracing is first needed.
	global_trace.ring_buffer_expanded = true;
	return 1;
}
__setup("ftrace=", set_cmdline_ftrace);

static int __init set_trace_boot_options(char *str)
{
	strscpy(trace_boot_options_buf, str, sizeof(trace_boot_options_buf));
	return 1;
}
__setup("trace_options=", set_trace_boot_options);

/* Texts of boot instances and of the instances that get a full spare
 * buffer, each entry ended by a tab. */
static char boot_instance_info[2048];
static int boot_instance_index;
static char boot_snapshot_info[2048];
static int boot_snapshot_index;
static bool snapshot_at_boot;

// Adds str and a tab at *index and keeps the text NUL-terminated. The entry needs len + 2 bytes:
// with 10 bytes left, a text of 8 fits exactly and one of 9 is refused with -1, leaving the buffer
// and the index untouched. The index then points at the NUL, which the next entry overwrites.
static int __init append_tabbed(char *buf, int *index, int size, const char *str)
{
	int left = size - *index;
	int len = (int)strlen(str);
	if (len >= left - 1)
		return -1;
	memcpy(buf + *index, str, len);
	buf[*index + len] = '\t';
	*index += len + 1;
	buf[*index] = '\0';
	return 1;
}

static int __init boot_instance(char *str)
{
	return append_tabbed(boot_instance_info, &boot_instance_index, sizeof(boot_instance_info), str);
}
__setup("trace_instance=", boot_instance);

/* "alloc_snapshot": bare, the top level; with "=NAME", that instance. */
static int __init boot_alloc_snapshot(char *str)
{
	// The parameter is registered without "=", so str begins with whatever follows the bare name:
	// "=foo" stores "foo" for enable_instances to look up, and anything else asks for the top
	// level's spare.
	if (str && *str == '=') {
		str++;
		return append_tabbed(boot_snapshot_info, &boot_snapshot_index, sizeof(boot_snapshot_info), str);
	}
	allocate_snapshot = true;
	global_trace.ring_buffer_expanded = true;
	return 1;
}
__setup("alloc_snapshot", boot_alloc_snapshot);

static int __init boot_snapshot(char *str)
{
	// Taking a snapshot at the end of boot needs a full spare from the start, so the same argument
	// also goes through boot_alloc_snapshot. ftrace_boot_snapshot acts on the flag later.
	snapshot_at_boot = true;
	return boot_alloc_snapshot(str);
}
__setup("ftrace_boot_snapshot", boot_snapshot);

/* The stack tracer's switch and first filter ("stacktrace" and
 * "stacktrace_filter="), applied when it starts. */
char stack_trace_filter_buf[2049];
int stack_tracer_enabled;

static int __init enable_stacktrace(char *str)
{
	// "stacktrace" is matched as a prefix, so "stacktrace_filter=foo" arrives here with str at
	// "_filter=foo". Skipping those 8 characters leaves "foo", and giving a filter also switches
	// the stack tracer on.
	if (str && strncmp(str, "_filter=", 8) == 0)
		strscpy(stack_trace_filter_buf, str + 8, sizeof(stack_trace_filter_buf));
	stack_tracer_enabled = 1;
	return 1;
}
__setup("stacktrace", enable_stacktrace);

/* "tp_printk": every recorded trace event is printed to the console as
 * well, through one iterator made at early start-up. */
int tracepoint_printk;
static bool tracepoint_printk_stop_on_boot;
static struct trace_iterator *tracepoint_print_iter;
// Keeps the commit path's cost near nothing while console printing is off. It is switched at early
// start-up, by the sysctl and by late_trace_init, and may be on only when tracepoint_print_iter
// exists, since output_printk writes through that iterator.
static DEFINE_STATIC_KEY_FALSE(tracepoint_printk_key);
static DEFINE_MUTEX(tracepoint_printk_mutex); /* serialises the sysctl's writers */
static DEFINE_RAW_SPINLOCK(tracepoint_iter_lock); /* the iterator's text */

static int __init set_tracepoint_printk(char *str)
{
	/* "tp_printk_stop_on_boot" is a parameter of its own. */
	if (str && *str == '_')
		return 0;
	// These two spellings leave tracepoint_printk as it is; any other text after the name, even
	// "=1", switches it on.
	if (str && (strcmp(str, "=0") == 0 || strcmp(str, "=off") == 0))
		return 1;
	tracepoint_printk = 1;
	return 1;
}
__setup("tp_printk", set_tracepoint_printk);

static int __init set_tracepoint_printk_stop(char *str)
{
	tracepoint_printk_stop_on_boot = true;
	return 1;
}
__setup("tp_printk_stop_on_boot", set_tracepoint_printk_stop);

static int __init set_ftrace_dump_on_oops_param(char *str) { return set_ftrace_dump_on_oops(str); }
__setup("ftrace_dump_on_oops", set_ftrace_dump_on_oops_param);

extern "C" {

/* The context word. */

unsigned int tracing_gen_ctx_irq_test(unsigned int irqs_status)
{
	// Builds one word from the caller's interrupt state and the preempt count: flags from bit 16
	// up, preemption depth in the low bits. Taking it once at the start of a write lets a record
	// and its stack trace show the same context.
	unsigned int flags = irqs_status;
	unsigned int pc = preempt_count();

	if (pc & NMI_MASK)
		flags |= TRACE_FLAG_NMI;
	if (pc & HARDIRQ_MASK)
		flags |= TRACE_FLAG_HARDIRQ;
	if (in_serving_softirq())
		flags |= TRACE_FLAG_SOFTIRQ;
	// Serving a softirq adds one softirq unit to the count, while disabling bottom halves adds
	// SOFTIRQ_DISABLE_OFFSET, so a count at or above that means they were disabled and not merely
	// that a softirq is running.
	if ((pc & SOFTIRQ_MASK) >= SOFTIRQ_DISABLE_OFFSET)
		flags |= TRACE_FLAG_BH_OFF;
	if (tif_need_resched())
		flags |= TRACE_FLAG_NEED_RESCHED;
	unsigned int depth = pc & PREEMPT_MASK;
	// The depth is clipped to 15, so a depth of 20 is recorded as 15. With flags 0x05 and depth 2
	// the word is 0x00050002, which tracing_generic_entry_update splits back into 5 and 2.
	return (flags << 16) | (depth > 15 ? 15 : depth);
}

unsigned int tracing_gen_ctx_flags(unsigned long irqflags)
{
	return tracing_gen_ctx_irq_test(arch_irqs_disabled_flags(irqflags) ? TRACE_FLAG_IRQS_OFF : 0);
}

unsigned int tracing_gen_ctx(void) { return tracing_gen_ctx_irq_test(irqs_disabled() ? TRACE_FLAG_IRQS_OFF : 0); }

void tracing_generic_entry_update(struct trace_entry *entry, unsigned short type, unsigned int trace_ctx)
{
	entry->type = type;
	// Very early in boot there may be no current task yet; such records carry pid 0.
	entry->pid = current ? current->pid : 0;
	entry->flags = (unsigned char)(trace_ctx >> 16);
	entry->preempt_count = (unsigned char)(trace_ctx & 0xff);
}

/* Staging areas for filtered events: one page per CPU while any event
 * is in soft mode, so that a record its filter rejects is built there
 * and never takes ring space. Only the outermost writer on a CPU stages
 * (its count steps from 0 to 1); nested writers reserve in the ring. The
 * page is used with preemption off from reserve to commit. */
static DEFINE_PER_CPU(struct ring_buffer_event *, trace_buffered_event);
// Doubles as an in-use mark and a lock: a writer may use the page only if its own increment brings
// the count to 1. trace_buffered_event_disable raises it from outside to keep writers away.
static DEFINE_PER_CPU(int, trace_buffered_event_cnt);
static int trace_buffered_event_ref; /* under event_mutex */

/* The payload a staging page holds after its header and length word. */
#define TRACE_BUFFERED_EVENT_MAX (PAGE_SIZE - 2 * sizeof(u32))

/* Writers. */

struct ring_buffer_event *trace_buffer_lock_reserve(struct trace_buffer *buffer, int type, unsigned long len,
						    unsigned int trace_ctx)
{
	// Reserves room and fills in the common header, leaving the payload to the caller. A null
	// result means the ring gave no space and nothing needs undoing; otherwise the caller must
	// commit or discard, since the reservation stays open until then.
	struct ring_buffer_event *event = ring_buffer_lock_reserve(buffer, len);
	if (event)
		tracing_generic_entry_update((struct trace_entry *)ring_buffer_event_data(event), (unsigned short)type,
					     trace_ctx);
	return event;
}

/* The writer's name and thread group are saved at commit as well as at
 * the next context switch: saving only tries its lock, so it is safe
 * where the commit is, and a record read before its task was switched
 * out still finds them. */
void trace_buffer_unlock_commit_nostack(struct trace_buffer *buffer, struct ring_buffer_event *event)
{
	// The staging page is recognised by address. This comparison is valid because the writer that
	// staged has kept preemption off since the reserve, so it is still on the same CPU.
	if (this_cpu_read(trace_buffered_event) == event) {
		/* A staged record that passed: copied into the ring now. */
		ring_buffer_write(buffer, event->array[0], &event->array[1]);
		// The count is dropped only after the copy, since from then on an interrupting writer may
		// stage its own record in the page. The preempt enable matches the disable in
		// trace_event_buffer_lock_reserve.
		this_cpu_dec(trace_buffered_event_cnt);
		preempt_enable_notrace();
	} else {
		ring_buffer_unlock_commit(buffer);
	}
	int flags = tracing_taskinfo_flags();
	if (global_trace.trace_flags & TRACE_ITER_RECORD_CMD)
		flags |= TRACE_RECORD_CMDLINE;
	preempt_disable_notrace();
	tracing_taskinfo_wanted();
	if (current)
		tracing_record_taskinfo(current, flags);
	preempt_enable_notrace();
}

/* A scratch ring that nobody reads: an event whose triggers need its
 * record still gets one while its instance's recording is off, so that
 * a conditional traceon can act. */
static struct trace_buffer *temp_buffer;

struct ring_buffer_event *trace_event_buffer_lock_reserve(struct trace_buffer **current_buffer,
							  struct trace_event_file *trace_file, int type,
							  unsigned long len, unsigned int trace_ctx)
{
	struct ring_buffer_event *entry;

	*current_buffer = trace_file->tr->array_buffer.buffer;
	// Staging pays off only where the record may yet be thrown away, so it is tried for
	// soft-disabled or filtered events. An instance with no_filter_buffering_ref raised has its
	// records reserved in its ring directly.
	if (!trace_file->tr->no_filter_buffering_ref &&
	    (READ_ONCE(trace_file->flags) & (EVENT_FILE_FL_SOFT_DISABLED | EVENT_FILE_FL_FILTERED))) {
		preempt_disable_notrace();
		entry = this_cpu_read(trace_buffered_event);
		if (entry) {
			// Example: the count is 0, this writer makes it 1 and owns the page. An interrupt
			// arriving before the commit makes it 2, sees that it is not 1, takes its own step
			// back and reserves in the ring. A record longer than the page allows takes the same
			// way out.
			this_cpu_inc(trace_buffered_event_cnt);
			/* A writer nested in between has undone its own count. */
			if (this_cpu_read(trace_buffered_event_cnt) == 1 && likely(len <= TRACE_BUFFERED_EVENT_MAX)) {
				tracing_generic_entry_update((struct trace_entry *)ring_buffer_event_data(entry),
							     (unsigned short)type, trace_ctx);
				// The first word holds the payload length and the payload follows it; the commit
				// passes exactly these two to ring_buffer_write, and ftrace_exports reads the
				// length from here.
				entry->array[0] = (u32)len;
				/* Preemption stays off until the commit or the discard. */
				return entry;
			}
			this_cpu_dec(trace_buffered_event_cnt);
		}
		preempt_enable_notrace();
	}
	entry = trace_buffer_lock_reserve(*current_buffer, type, len, trace_ctx);
	// The usual reason for an empty result here is that recording is off. Pointing *current_buffer
	// at the scratch ring tells trace_event_buffer_commit to run the triggers on the record and
	// then discard it.
	if (!entry && temp_buffer && (READ_ONCE(trace_file->flags) & EVENT_FILE_FL_TRIGGER_COND)) {
		*current_buffer = temp_buffer;
		entry = trace_buffer_lock_reserve(*current_buffer, type, len, trace_ctx);
	}
	return entry;
}

int trace_event_temp_buffer_init(void)
{
	temp_buffer = ring_buffer_alloc(PAGE_SIZE, RB_FL_OVERWRITE);
	return temp_buffer ? 0 : -ENOMEM;
}

void trace_buffer_unlock_commit_regs(struct trace_array *tr, struct trace_buffer *buffer,
				     struct ring_buffer_event *event, unsigned int trace_ctx, struct pt_regs *regs)
{
	// The record is committed before its stack trace, so the trace follows it in the ring. The
	// event must not be touched after this call.
	trace_buffer_unlock_commit_nostack(buffer, event);
	if (tr->trace_flags & TRACE_ITER_STACKTRACE)
		__trace_stack(tr, trace_ctx, regs ? 0 : 3);
}

static bool exports_want(int flag);

/* The console copy of a record its filter keeps. */
static void output_printk(struct trace_event_buffer *fbuffer)
{
	// The filter is tested again here and the record's own print callback formats it into the
	// shared iterator. Interrupts stay off while tracepoint_iter_lock is held, because a writer
	// interrupting on the same CPU would otherwise wait for the lock forever.
	struct trace_event_file *file = fbuffer->trace_file;
	struct trace_iterator *iter = tracepoint_print_iter;

	if (WARN_ON_ONCE(!iter))
		return;
	struct trace_event *event = &file->event_call->event;
	if (!event->funcs || !event->funcs->trace)
		return;
	unsigned long eflags = READ_ONCE(file->flags);
	if (eflags & EVENT_FILE_FL_SOFT_DISABLED)
		return;
	if ((eflags & EVENT_FILE_FL_FILTERED) && !filter_match_preds(rcu_dereference_raw(file->filter), fbuffer->entry))
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&tracepoint_iter_lock, flags);
	trace_seq_init(&iter->seq);
	iter->ent = (struct trace_entry *)fbuffer->entry;
	event->funcs->trace(iter, 0, event);
	// The text is handed to printk as a C string, so it needs this terminating NUL.
	trace_seq_putc(&iter->seq, 0);
	printk("%s", iter->seq.buffer);
	raw_spin_unlock_irqrestore(&tracepoint_iter_lock, flags);
}

void trace_event_buffer_commit(struct trace_event_buffer *fbuffer)
{
	// Decides the fate of a finished record: triggers first, then the filters, then the console
	// copy, the exporters and the commit. The console and the exporters read the record in place,
	// so they must run before the commit ends the writer's claim on it.
	struct trace_event_file *file = fbuffer->trace_file;
	unsigned long eflags = READ_ONCE(file->flags);
	enum event_trigger_type tt = ETT_NONE;

	/* Triggers that need the record decide now; post commands run once
	 * the record is committed or discarded. */
	if (eflags & EVENT_FILE_FL_TRIGGER_COND)
		tt = event_triggers_call(file, fbuffer->buffer, fbuffer->entry, fbuffer->event);
	if (fbuffer->buffer == temp_buffer ||
	    (eflags & (EVENT_FILE_FL_SOFT_DISABLED | EVENT_FILE_FL_FILTERED | EVENT_FILE_FL_PID_FILTER))) {
		// A record is dropped if it sits in the scratch ring, if the event is only softly
		// disabled, if its filter rejects it, or if its task is filtered out by pid. Triggers that
		// needed the record have seen it by now.
		if (fbuffer->buffer == temp_buffer || (eflags & EVENT_FILE_FL_SOFT_DISABLED) ||
		    ((eflags & EVENT_FILE_FL_FILTERED) &&
		     !filter_match_preds(rcu_dereference_raw(file->filter), fbuffer->entry)) ||
		    ((eflags & EVENT_FILE_FL_PID_FILTER) && trace_event_ignore_this_pid(file))) {
			// Dropping a staged record only releases the page and turns preemption back on; the
			// ring was not touched. A record reserved in a ring must be discarded there instead.
			if (this_cpu_read(trace_buffered_event) == fbuffer->event) {
				this_cpu_dec(trace_buffered_event_cnt);
				preempt_enable_notrace();
			} else {
				ring_buffer_discard_commit(fbuffer->buffer, fbuffer->event);
			}
			if (tt)
				event_triggers_post_call(file, tt);
			return;
		}
	}
	if (static_branch_unlikely(&tracepoint_printk_key))
		output_printk(fbuffer);
	if (exports_want(TRACE_EXPORT_EVENT))
		ftrace_exports(fbuffer->event, TRACE_EXPORT_EVENT);
	trace_buffer_unlock_commit_regs(file->tr, fbuffer->buffer, fbuffer->event, fbuffer->trace_ctx, fbuffer->regs);
	if (tt)
		event_triggers_post_call(file, tt);
}

/* Exporters, walked under RCU with preemption off. */
static struct trace_export __rcu *ftrace_exports_list;
static DEFINE_MUTEX(ftrace_export_lock);
// One switch per kind of record, bit 0 to bit 2 of the exporters' flags. They let a writer skip
// the list walk when no exporter wants its kind, and are recomputed from the list at each
// registration and removal.
static bool ftrace_exports_enabled[3];

static void update_export_switches(void)
{
	for (int i = 0; i < 3; i++)
		ftrace_exports_enabled[i] = false;
	for (struct trace_export *e = ftrace_exports_list; e; e = e->next)
		for (int i = 0; i < 3; i++)
			if (e->flags & (1 << i))
				ftrace_exports_enabled[i] = true;
}

int register_ftrace_export(struct trace_export *export_)
{
	if (WARN_ON_ONCE(!export_->write))
		return -1;
	mutex_lock(&ftrace_export_lock);
	// The new exporter is linked to the old head before it is published, so a writer walking the
	// list at that moment finds either the old list or the complete new one. Newest exporters come
	// first.
	export_->next = ftrace_exports_list;
	rcu_assign_pointer(ftrace_exports_list, export_);
	update_export_switches();
	mutex_unlock(&ftrace_export_lock);
	return 0;
}

// Unlinks through a pointer to the previous link, so the head needs no special case. The grace
// period before returning lets walkers already on this exporter finish, after which the caller may
// free it. An exporter that is not on the list gives -1.
int unregister_ftrace_export(struct trace_export *export_)
{
	int ret = -1;
	mutex_lock(&ftrace_export_lock);
	for (struct trace_export **p = &ftrace_exports_list; *p; p = &(*p)->next)
		if (*p == export_) {
			rcu_assign_pointer(*p, export_->next);
			ret = 0;
			break;
		}
	update_export_switches();
	mutex_unlock(&ftrace_export_lock);
	synchronize_rcu();
	return ret;
}

void ftrace_exports(struct ring_buffer_event *event, int flag)
{
	// Preemption off makes the walk an RCU read section, which is what unregister_ftrace_export
	// waits for. It also keeps the per-CPU comparison below on the CPU where the record was
	// staged.
	preempt_disable_notrace();
	/* A staged record keeps its payload's length itself in its first
	 * word, where a ring record of that form keeps it plus the word. */
	unsigned int length = this_cpu_read(trace_buffered_event) == event ? event->array[0]
									  : ring_buffer_event_length(event);
	for (struct trace_export *e = rcu_dereference_raw(ftrace_exports_list); e;
	     e = rcu_dereference_raw(e->next))
		if (e->flags & flag)
			e->write(e, ring_buffer_event_data(event), length);
	preempt_enable_notrace();
}

static bool exports_want(int flag)
{
	for (int i = 0; i < 3; i++)
		if ((flag & (1 << i)) && READ_ONCE(ftrace_exports_enabled[i]))
			return true;
	return false;
}

/* Cross-CPU steps of the staging areas' tear-down: a raised count keeps
 * new writers off a CPU's page. */
void enable_trace_buffered_event(void *data) { this_cpu_dec(trace_buffered_event_cnt); }
void disable_trace_buffered_event(void *data) { this_cpu_inc(trace_buffered_event_cnt); }

/* Caller holds event_mutex. A CPU whose page cannot be had never stages. */
void trace_buffered_event_enable(void)
{
	WARN_ON_ONCE(!mutex_is_locked(&event_mutex));
	// Only the first user allocates; later ones just count. Each enable needs one matching
	// trace_buffered_event_disable.
	if (trace_buffered_event_ref++)
		return;
	unsigned int cpu;
	for_each_cpu(cpu, tracing_buffer_mask) {
		struct page *page = alloc_pages_node(cpu_to_node((int)cpu), GFP_KERNEL | __GFP_NORETRY, 0);
		if (!page) {
			pr_err("Failed to allocate event buffer\n");
			break;
		}
		struct ring_buffer_event *event = (struct ring_buffer_event *)page_address(page);
		// Only the header and length words need clearing; the rest of the page is overwritten by
		// each staged record. The pointer is published after this, so a writer cannot pick up a
		// page with a stale header.
		memset(event, 0, sizeof(*event));
		WRITE_ONCE(per_cpu(trace_buffered_event, cpu), event);
		preempt_disable();
		if ((int)cpu == smp_processor_id())
			WARN_ON_ONCE(this_cpu_read(trace_buffered_event) != event);
		preempt_enable();
	}
}

/* Caller holds event_mutex. The first grace period lets every writer that
 * took a page finish with it before it is freed; the second lets one that
 * read a pointer before it was cleared see it cleared. */
void trace_buffered_event_disable(void)
{
	WARN_ON_ONCE(!mutex_is_locked(&event_mutex));
	if (WARN_ON_ONCE(!trace_buffered_event_ref))
		return;
	if (--trace_buffered_event_ref)
		return;
	// Raising each CPU's count makes the next writer reach 2 instead of 1 and fall back to the
	// ring. Waiting for the calls to finish means every CPU refuses new staging before the grace
	// period begins.
	on_each_cpu_mask(tracing_buffer_mask, disable_trace_buffered_event, nullptr, true);
	synchronize_rcu();
	unsigned int cpu;
	for_each_cpu(cpu, tracing_buffer_mask) {
		struct ring_buffer_event *event = per_cpu(trace_buffered_event, cpu);
		WRITE_ONCE(per_cpu(trace_buffered_event, cpu), nullptr);
		if (event)
			free_page((unsigned long)event);
	}
	synchronize_rcu();
	// The counts come down only after the pointers are cleared and a second grace period has
	// passed. Lowering them earlier could let a writer still holding an old pointer reach a count
	// of 1 and write into a freed page.
	on_each_cpu_mask(tracing_buffer_mask, enable_trace_buffered_event, nullptr, true);
}

void trace_function(struct trace_array *tr, unsigned long ip, unsigned long parent_ip, unsigned int trace_ctx)
{
	struct trace_buffer *buffer = tr->array_buffer.buffer;
	struct ring_buffer_event *event =
		trace_buffer_lock_reserve(buffer, TRACE_FN, sizeof(struct ftrace_entry), trace_ctx);
	if (!event)
		return;
	// The exporters get the record after both addresses are filled in and before the commit, while
	// it still belongs to this writer.
	struct ftrace_entry *entry = (struct ftrace_entry *)ring_buffer_event_data(event);
	entry->ip = ip;
	entry->parent_ip = parent_ip;
	if (exports_want(TRACE_EXPORT_FUNCTION))
		ftrace_exports(event, TRACE_EXPORT_FUNCTION);
	trace_buffer_unlock_commit_nostack(buffer, event);
}

/* Four stack slots per CPU, one per context that may nest. */
#define FTRACE_KSTACK_NESTING 4
#define FTRACE_KSTACK_ENTRIES 1024
struct ftrace_stack {
	unsigned long calls[FTRACE_KSTACK_ENTRIES];
};
struct ftrace_stacks {
	struct ftrace_stack stacks[FTRACE_KSTACK_NESTING];
};
static DEFINE_PER_CPU(struct ftrace_stacks, ftrace_stacks);
// How many stack traces are in progress on this CPU, which is also the index of the next free
// slot. An interrupt raises and lowers it within its own run, so the interrupted code finds its
// value unchanged.
static DEFINE_PER_CPU(int, ftrace_stack_reserve);

static void __ftrace_trace_stack(struct trace_array *tr, struct trace_buffer *buffer, unsigned int trace_ctx,
				 int skip)
{
	// Saves the stack into a per-CPU slot first, because the record's size depends on the depth
	// found, then copies it into the ring. Preemption stays off so that the slot and its counter
	// belong to one CPU throughout.
	preempt_disable_notrace();
	int level = this_cpu_read(ftrace_stack_reserve);
	this_cpu_inc(ftrace_stack_reserve);
	// With four traces already nested, a fifth finds no slot and is dropped with one warning. The
	// jump still passes the decrement, which keeps the counter balanced.
	if (WARN_ON_ONCE(level >= FTRACE_KSTACK_NESTING))
		goto out;
	{
		struct ftrace_stack *fstack = this_cpu_ptr(&ftrace_stacks)->stacks + level;
		unsigned int nr = stack_trace_save(fstack->calls, FTRACE_KSTACK_ENTRIES, skip);
		// Five saved frames on a 64-bit machine take 5 * 8 = 40 bytes after the fixed part of the
		// entry.
		unsigned long size = nr * sizeof(unsigned long);
		struct ring_buffer_event *event =
			trace_buffer_lock_reserve(buffer, TRACE_STACK, sizeof(struct stack_entry) + size, trace_ctx);
		if (!event)
			goto out;
		struct stack_entry *entry = (struct stack_entry *)ring_buffer_event_data(event);
		entry->size = (int)nr;
		memcpy(entry->caller, fstack->calls, size);
		trace_buffer_unlock_commit_nostack(buffer, event);
	}
out:
	this_cpu_dec(ftrace_stack_reserve);
	preempt_enable_notrace();
}

void __trace_stack(struct trace_array *tr, unsigned int trace_ctx, int skip)
{
	__ftrace_trace_stack(tr, tr->array_buffer.buffer, trace_ctx, skip);
}

void trace_dump_stack(int skip)
{
	if (tracing_disabled)
		return;
	__ftrace_trace_stack(printk_trace, printk_trace->array_buffer.buffer, tracing_gen_ctx(), skip);
}

int tracing_set_filter_buffering(struct trace_array *tr, bool set)
{
	int ret = 0;
	mutex_lock(&trace_types_lock);
	// Counts users that want records built straight in the ring. While the count is above zero,
	// trace_event_buffer_lock_reserve does not stage for this instance; lowering it at zero warns
	// and returns -EINVAL.
	if (set)
		tr->no_filter_buffering_ref++;
	else if (WARN_ON_ONCE(!tr->no_filter_buffering_ref))
		ret = -EINVAL;
	else
		tr->no_filter_buffering_ref--;
	mutex_unlock(&trace_types_lock);
	return ret;
}

int __trace_array_puts(struct trace_array *tr, unsigned long ip, const char *str, int size)
{
	// Returns the caller's size when the text was recorded and 0 when the option is off, tracing
	// is disabled, the size is negative or the ring gave no space. The newline added below is not
	// counted.
	if (!(tr->trace_flags & TRACE_ITER_PRINTK) || unlikely(tracing_disabled) || size < 0)
		return 0;
	unsigned int trace_ctx = tracing_gen_ctx();
	struct trace_buffer *buffer = tr->array_buffer.buffer;
	// Lets this write nest inside a record the same context may already have reserved, which the
	// ring's recursion check would otherwise refuse. Each path after it must reach
	// ring_buffer_nest_end, hence the jump to out on failure.
	ring_buffer_nest_start(buffer);
	struct ring_buffer_event *event =
		trace_buffer_lock_reserve(buffer, TRACE_PRINT, sizeof(struct print_entry) + size + 2, trace_ctx);
	if (!event) {
		size = 0;
		goto out;
	}
	{
		struct print_entry *entry = (struct print_entry *)ring_buffer_event_data(event);
		entry->ip = ip;
		memcpy(entry->buf, str, size);
		// Two spare bytes were reserved for this. "hi" with size 2 gets a newline at index 2 and
		// the NUL at 3; "hi\n" with size 3 only needs the NUL at 3.
		if (!size || entry->buf[size - 1] != '\n') {
			entry->buf[size] = '\n';
			entry->buf[size + 1] = '\0';
		} else {
			entry->buf[size] = '\0';
		}
		trace_buffer_unlock_commit_nostack(buffer, event);
	}
	if (tr->trace_flags & TRACE_ITER_STACKTRACE)
		__ftrace_trace_stack(tr, buffer, trace_ctx, 4);
out:
	ring_buffer_nest_end(buffer);
	return size;
}

int __trace_puts(unsigned long ip, const char *str, int size) { return __trace_array_puts(printk_trace, ip, str, size); }

int __trace_bputs(unsigned long ip, const char *str)
{
	struct trace_array *tr = printk_trace;
	// This entry normally stores just the pointer to the string. A boot-mapped ring outlives the
	// running kernel, and a pointer would mean nothing to the next one, so the characters are
	// copied there.
	if (tr->flags & TRACE_ARRAY_FL_BOOT)
		return __trace_puts(ip, str, (int)strlen(str));
	if (!(tr->trace_flags & TRACE_ITER_PRINTK) || unlikely(tracing_disabled))
		return 0;
	unsigned int trace_ctx = tracing_gen_ctx();
	struct trace_buffer *buffer = tr->array_buffer.buffer;
	int ret = 0;
	ring_buffer_nest_start(buffer);
	struct ring_buffer_event *event =
		trace_buffer_lock_reserve(buffer, TRACE_BPUTS, sizeof(struct bputs_entry), trace_ctx);
	if (event) {
		struct bputs_entry *entry = (struct bputs_entry *)ring_buffer_event_data(event);
		entry->ip = ip;
		entry->str = str;
		trace_buffer_unlock_commit_nostack(buffer, event);
		if (tr->trace_flags & TRACE_ITER_STACKTRACE)
			__ftrace_trace_stack(tr, buffer, trace_ctx, 4);
		ret = 1;
	}
	ring_buffer_nest_end(buffer);
	return ret;
}

} // extern "C"

/* Scratch slots for formatted text: four per CPU, so that task, soft
 * interrupt, hard interrupt and NMI context may each format at once. */
#define TRACE_PRINT_SLOT 1024
struct trace_buffer_struct {
	int nesting;
	char buffer[4][TRACE_PRINT_SLOT];
};
// Holds formatted text until its length is known, since the ring must be asked for an exact size.
static DEFINE_PER_CPU(struct trace_buffer_struct, trace_percpu_buffer);

extern "C" {

int __trace_array_vprintk(struct trace_buffer *buffer, unsigned long ip, const char *fmt, va_list args)
{
	// Formats into a per-CPU slot, then reserves just enough room and copies. It returns the
	// formatted length even if the ring had no space, and 0 when tracing is disabled or all four
	// slots are taken.
	if (unlikely(tracing_disabled) || !buffer)
		return 0;
	unsigned int trace_ctx = tracing_gen_ctx();
	int len = 0;
	preempt_disable_notrace();
	struct trace_buffer_struct *tb = this_cpu_ptr(&trace_percpu_buffer);
	if (tb->nesting >= 4)
		goto out_nobuffer;
	{
		// The slot is claimed before it is written, and the barrier stops the compiler from moving
		// the formatting ahead of the claim; an interrupt in between would otherwise format into
		// the same slot. The barrier before the release does the same at the other end.
		char *tbuffer = tb->buffer[tb->nesting++];
		barrier();
		va_list copy;
		va_copy(copy, args);
		// vscnprintf returns what was actually stored, at most 1023 characters here, so longer
		// text is cut. The extra byte copied later is its terminating NUL.
		len = vscnprintf(tbuffer, TRACE_PRINT_SLOT, fmt, copy);
		va_end(copy);
		ring_buffer_nest_start(buffer);
		struct ring_buffer_event *event =
			trace_buffer_lock_reserve(buffer, TRACE_PRINT, sizeof(struct print_entry) + len + 1, trace_ctx);
		if (event) {
			struct print_entry *entry = (struct print_entry *)ring_buffer_event_data(event);
			entry->ip = ip;
			memcpy(entry->buf, tbuffer, len + 1);
			trace_buffer_unlock_commit_nostack(buffer, event);
			if (printk_trace->trace_flags & TRACE_ITER_STACKTRACE)
				__ftrace_trace_stack(printk_trace, buffer, trace_ctx, 6);
		}
		ring_buffer_nest_end(buffer);
		barrier();
		tb->nesting--;
	}
out_nobuffer:
	preempt_enable_notrace();
	return len;
}

int trace_array_printk_buf(struct trace_buffer *buffer, unsigned long ip, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int ret = __trace_array_vprintk(buffer, ip, fmt, ap);
	va_end(ap);
	return ret;
}

int trace_array_printk(struct trace_array *tr, unsigned long ip, const char *fmt, ...)
{
	if (!tr)
		return -ENOENT;
	// The top level takes its formatted text through trace_vprintk instead, so this function
	// writes to other instances only and quietly returns 0 for it.
	if (tr == &global_trace)
		return 0;
	if (!(tr->trace_flags & TRACE_ITER_PRINTK))
		return 0;
	va_list ap;
	va_start(ap, fmt);
	int ret = __trace_array_vprintk(tr->array_buffer.buffer, ip, fmt, ap);
	va_end(ap);
	return ret;
}

int trace_vprintk(unsigned long ip, const char *fmt, va_list args)
{
	if (!(printk_trace->trace_flags & TRACE_ITER_PRINTK))
		return 0;
	return __trace_array_vprintk(printk_trace->array_buffer.buffer, ip, fmt, args);
}

u64 ftrace_now(int cpu)
{
	// Before the top level's ring exists the local trace clock is used directly, so the function
	// can be called from the earliest code on.
	if (!global_trace.array_buffer.buffer)
		return trace_clock_local();
	u64 ts = ring_buffer_time_stamp(global_trace.array_buffer.buffer);
	ring_buffer_normalize_time_stamp(global_trace.array_buffer.buffer, cpu, &ts);
	return ts;
}

/* Recording switches. */

int tracer_tracing_is_on(struct trace_array *tr)
{
	// The ring's own switch is the truth once a ring exists; buffer_disabled only stands in for it
	// before that.
	if (tr->array_buffer.buffer)
		return ring_buffer_record_is_set_on(tr->array_buffer.buffer);
	return !tr->buffer_disabled;
}

void tracer_tracing_on(struct trace_array *tr)
{
	if (tr->array_buffer.buffer)
		ring_buffer_record_on(tr->array_buffer.buffer);
	WRITE_ONCE(tr->buffer_disabled, 0);
}

void tracer_tracing_off(struct trace_array *tr)
{
	if (tr->array_buffer.buffer)
		ring_buffer_record_off(tr->array_buffer.buffer);
	// Remembered beside the ring's switch, so that a tracing_off before the buffers exist is not
	// lost: early_trace_init applies it once the ring is allocated.
	WRITE_ONCE(tr->buffer_disabled, 1);
}

int tracing_is_on(void) { return tracer_tracing_is_on(&global_trace); }
void tracing_on(void) { tracer_tracing_on(&global_trace); }
void tracing_off(void) { tracer_tracing_off(&global_trace); }

void tracing_stop_tr(struct trace_array *tr)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&tr->start_lock, flags);
	// Stops nest: only the step from 0 to 1 disables the rings, both main and spare, so they stay
	// alike if they are swapped meanwhile. This is separate from the user's on and off switch,
	// which is left as it was.
	if (tr->stop_count++ == 0) {
		if (tr->array_buffer.buffer)
			ring_buffer_record_disable(tr->array_buffer.buffer);
		if (tr->max_buffer.buffer)
			ring_buffer_record_disable(tr->max_buffer.buffer);
	}
	raw_spin_unlock_irqrestore(&tr->start_lock, flags);
}

void tracing_start_tr(struct trace_array *tr)
{
	// Once tracing has been disabled by a failed resize, the rings stay stopped.
	if (tracing_disabled)
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&tr->start_lock, flags);
	// Only the last of the nested starts enables the rings: after two stops, the first start takes
	// the count from 2 to 1 and changes nothing. A start without a stop would make the count
	// negative, so it warns and goes back to 0.
	if (--tr->stop_count == 0) {
		if (tr->array_buffer.buffer)
			ring_buffer_record_enable(tr->array_buffer.buffer);
		if (tr->max_buffer.buffer)
			ring_buffer_record_enable(tr->max_buffer.buffer);
	} else if (tr->stop_count < 0) {
		WARN_ON_ONCE(1);
		tr->stop_count = 0;
	}
	raw_spin_unlock_irqrestore(&tr->start_lock, flags);
}

int is_tracing_stopped(void) { return global_trace.stop_count; }

void tracing_reset_online_cpus(struct array_buffer *buf)
{
	struct trace_buffer *buffer = buf->buffer;
	if (!buffer)
		return;
	// New writers are refused first, then the grace period waits for those already inside the ring
	// with preemption off. Clearing the rings before that could pull a half-written record from
	// under its writer. A missing ring is left alone, so callers may pass a spare that was not
	// allocated.
	ring_buffer_record_disable(buffer);
	synchronize_rcu();
	buf->time_start = ring_buffer_time_stamp(buffer);
	ring_buffer_reset_online_cpus(buffer);
	ring_buffer_record_enable(buffer);
}

bool trace_clock_in_ns(struct trace_array *tr) { return trace_clocks[tr->clock_id].in_ns; }

/* No record is staged outside the ring buffer here, so every event has
 * its own stamp. */
u64 tracing_event_time_stamp(struct trace_buffer *buffer, struct ring_buffer_event *rbe)
{
	/* A staged record has no stamp yet: the one it will get is now. */
	if (this_cpu_read(trace_buffered_event) == rbe)
		return ring_buffer_time_stamp(buffer);
	return ring_buffer_event_time_stamp(buffer, rbe);
}

/* A flag_changed helper for tracers that cannot run without overwrite. */
bool trace_keep_overwrite(struct tracer *tracer, u32 mask, int set)
{
	// True means the change is refused: an enabled tracer keeps overwrite mode, so clearing
	// TRACE_ITER_OVERWRITE fails while setting it, or changing other options, passes.
	return tracer->enabled && (mask & TRACE_ITER_OVERWRITE) && !set;
}

int tracing_set_clock(struct trace_array *tr, const char *clockstr)
{
	// An unknown clock name gives -EINVAL before any lock is taken. A known one switches both
	// rings and empties them, so changing the clock discards the recorded trace.
	int i;
	for (i = 0; i < TRACE_CLOCKS_NR; i++)
		if (strcmp(trace_clocks[i].name, clockstr) == 0)
			break;
	if (i == TRACE_CLOCKS_NR)
		return -EINVAL;
	mutex_lock(&trace_types_lock);
	tr->clock_id = i;
	/* Stamps of two clocks cannot be ordered against each other. */
	struct array_buffer *bufs[] = {&tr->array_buffer, &tr->max_buffer};
	for (struct array_buffer *buf : bufs) {
		if (!buf->buffer)
			continue;
		ring_buffer_set_clock(buf->buffer, trace_clocks[i].func);
		tracing_reset_online_cpus(buf);
	}
	mutex_unlock(&trace_types_lock);
	return 0;
}

void tracing_reset_all_online_cpus(void)
{
	mutex_lock(&trace_types_lock);
	struct trace_array *tr;
	// Only instances marked with clear_trace are emptied, and the mark is taken off, so a second
	// call without new marks does nothing.
	list_for_each_entry(tr, &ftrace_trace_arrays, list) {
		if (!tr->clear_trace)
			continue;
		tr->clear_trace = false;
		tracing_reset_online_cpus(&tr->array_buffer);
		tracing_reset_online_cpus(&tr->max_buffer);
	}
	mutex_unlock(&trace_types_lock);
}

void tracing_record_cmdline(struct task_struct *task)
{
	if (global_trace.trace_flags & TRACE_ITER_RECORD_CMD)
		trace_save_cmdline(task);
}

/* Users of each table, under sched_register_mutex; the switch probe is
 * attached while either has one. */
static DEFINE_MUTEX(sched_register_mutex);
static int sched_cmdline_ref;
static int sched_tgid_ref;

int tracing_taskinfo_flags(void)
{
	// The counts are read without sched_register_mutex because this runs in the scheduler's switch
	// path; a slightly old value only means one more or one fewer task saved.
	return (READ_ONCE(sched_cmdline_ref) ? TRACE_RECORD_CMDLINE : 0) |
	       (READ_ONCE(sched_tgid_ref) ? TRACE_RECORD_TGID : 0);
}

void probe_sched_switch(void *ignore, bool preempt, struct task_struct *prev, struct task_struct *next,
			unsigned int prev_state)
{
	int flags = tracing_taskinfo_flags();
	if (flags)
		tracing_record_taskinfo_sched_switch(prev, next, flags);
}

void probe_sched_wakeup(void *ignore, struct task_struct *wakee)
{
	int flags = tracing_taskinfo_flags();
	if (!flags)
		return;
	tracing_record_taskinfo(current, flags);
	tracing_record_taskinfo(wakee, flags);
}

/* The scheduler has no wake-up tracepoints to attach to (they come with
 * trace events); the switch is where task information is refreshed. */
static void tracing_sched_register(void)
{
	if (register_trace_sched_switch(probe_sched_switch, nullptr))
		pr_info("sched trace: Couldn't activate tracepoint probe to kernel_sched_switch\n");
}

static void tracing_sched_unregister(void) { unregister_trace_sched_switch(probe_sched_switch, nullptr); }

static void tracing_start_sched_switch(int *ref)
{
	mutex_lock(&sched_register_mutex);
	// The probe is attached on the step from no users to the first user of either table. With
	// command names already recorded, a first user of thread groups finds it attached and only
	// raises its own count.
	if (!sched_cmdline_ref && !sched_tgid_ref)
		tracing_sched_register();
	WRITE_ONCE(*ref, *ref + 1);
	mutex_unlock(&sched_register_mutex);
}

static void tracing_stop_sched_switch(int *ref)
{
	mutex_lock(&sched_register_mutex);
	if (!WARN_ON_ONCE(*ref <= 0))
		WRITE_ONCE(*ref, *ref - 1);
	// The probe goes only when both tables have no users left, so ending thread group recording
	// does not stop command names from being saved.
	if (!sched_cmdline_ref && !sched_tgid_ref)
		tracing_sched_unregister();
	mutex_unlock(&sched_register_mutex);
}

void tracing_start_cmdline_record(void) { tracing_start_sched_switch(&sched_cmdline_ref); }
void tracing_stop_cmdline_record(void) { tracing_stop_sched_switch(&sched_cmdline_ref); }
void tracing_start_tgid_record(void) { tracing_start_sched_switch(&sched_tgid_ref); }
void tracing_stop_tgid_record(void) { tracing_stop_sched_switch(&sched_tgid_ref); }


/* Tracers. */

static int nop_trace_init(struct trace_array *tr) { return 0; }
static void nop_trace_reset(struct trace_array *tr) {}

#define TRACE_NOP_OPT_ACCEPT 0x1
#define TRACE_NOP_OPT_REFUSE 0x2

static struct tracer_opt nop_opts[] = {
	{"test_nop_accept", TRACE_NOP_OPT_ACCEPT},
	{"test_nop_refuse", TRACE_NOP_OPT_REFUSE},
	{nullptr, 0},
};

static struct tracer_flags nop_flags = {0, nop_opts, nullptr};

// Shows how a tracer answers an option change: 0 accepts it and an error vetoes it. The two test
// options exist to exercise both answers.
static int nop_set_flag(struct trace_array *tr, u32 old_flags, u32 bit, int set)
{
	if (bit == TRACE_NOP_OPT_ACCEPT) {
		pr_debug("nop_test_accept flag set to %d: we accept. Now cat trace_options to see the result\n", set);
		return 0;
	}
	if (bit == TRACE_NOP_OPT_REFUSE) {
		pr_debug("nop_test_refuse flag set to %d: we refuse. Now cat trace_options to see the result\n", set);
		return -EINVAL;
	}
	return 0;
}

struct tracer nop_trace = {
	.name = "nop",
	.init = nop_trace_init,
	.reset = nop_trace_reset,
	.set_flag = nop_set_flag,
	.flags = &nop_flags,
	.allow_instances = true,
};

static int dummy_set_flag(struct trace_array *tr, u32 old_flags, u32 bit, int set) { return 0; }

bool tracer_allowed(struct tracer *t, struct trace_array *tr)
{
	// An instance over a memory range gets no spare buffer, so tracers that swap into one cannot
	// run there. Otherwise the top level may use any tracer, and other instances only those that
	// declare support.
	if (tr->range_addr_start && t->use_max_tr)
		return false;
	return (tr->flags & TRACE_ARRAY_FL_GLOBAL) || t->allow_instances;
}

/* Set once the top level's files exist. */
static bool global_files_made;

static void add_tracer_options(struct trace_array *tr, struct tracer *t)
{
	// The top level's files live at the trace file system's root and its dir stays null, so
	// global_files_made stands in for it. Before the files exist nothing is made here; the file
	// system's start-up walks the tracer list later.
	if (tr->dir || (tr == &global_trace && global_files_made))
		create_trace_option_files(tr, t);
}

int register_tracer(struct tracer *type)
{
	// Puts a tracer on the list under a unique name of at most 99 characters and gives it option
	// files in the existing instances. It takes trace_types_lock itself and may go on to start the
	// tracer, so the caller must not hold that lock.
	if (!type->name) {
		pr_info("Tracer must have a name\n");
		return -1;
	}
	if (strlen(type->name) >= 100) {
		pr_info("Tracer has a name longer than %d\n", 100);
		return -1;
	}
	if (security_locked_down(LOCKDOWN_TRACEFS)) {
		pr_warn("Can not register tracer %s due to lockdown\n", type->name);
		return -EPERM;
	}
	mutex_lock(&trace_types_lock);
	for (struct tracer *t = trace_types; t; t = t->next)
		if (strcmp(type->name, t->name) == 0) {
			pr_info("Tracer %s already registered\n", type->name);
			mutex_unlock(&trace_types_lock);
			return -1;
		}
	// Filling in an accepting default lets option changes call set_flag without testing for null.
	if (!type->set_flag)
		type->set_flag = dummy_set_flag;
	if (type->flags && !type->flags->trace)
		type->flags->trace = type;
	type->next = trace_types;
	trace_types = type;
	struct trace_array *tr;
	list_for_each_entry(tr, &ftrace_trace_arrays, list)
		add_tracer_options(tr, type);
	// Decided under the lock but acted on after it is dropped, because tracing_set_tracer takes
	// the same lock.
	bool start = default_bootup_tracer && strncmp(default_bootup_tracer, type->name, 100) == 0;
	mutex_unlock(&trace_types_lock);

	// An option from "trace_options=" may belong to a tracer that was not registered earlier, so
	// the whole text is tried again at each registration.
	apply_trace_boot_options();
	if (start) {
		// Cleared before the start, so that the tracer is requested once and late_trace_init does
		// not report it as missing.
		default_bootup_tracer = nullptr;
		tracing_set_tracer(&global_trace, type->name);
		pr_info("Starting tracer '%s'\n", type->name);
	}
	return 0;
}

int tracer_init(struct tracer *t, struct trace_array *tr)
{
	// Records of the previous tracer are thrown away first, so the new one starts with an empty
	// ring and a fresh start time.
	tracing_reset_online_cpus(&tr->array_buffer);
	return t->init(tr);
}

int tracing_set_tracer(struct trace_array *tr, const char *buf)
{
	struct tracer *t;
	int ret = 0;

	// Switches tracer by way of nop: check, stop the old one, prepare the spare, start the new
	// one. The buffers are expanded first and outside the lock, since tracing_update_buffers takes
	// trace_types_lock itself; it does nothing if they already have full size.
	if (tr == &global_trace || !tr->ring_buffer_expanded) {
		ret = tracing_update_buffers(tr);
		if (ret < 0)
			return ret;
	}
	mutex_lock(&trace_types_lock);
	for (t = trace_types; t; t = t->next)
		if (strcmp(t->name, buf) == 0)
			break;
	if (!t) {
		ret = -EINVAL;
		goto out;
	}
	if (t == tr->current_trace)
		goto out;
	if (!tracer_allowed(t, tr)) {
		ret = -EINVAL;
		goto out;
	}
	/* Open readers print with the current tracer. */
	if (tr->trace_ref) {
		ret = -EBUSY;
		goto out;
	}
	if (tr->current_trace->reset)
		tr->current_trace->reset(tr);
	tr->current_trace->enabled--;
	// While the change is under way the instance runs nop. If allocating the spare or the new
	// tracer's init fails, it stays there and the old tracer is not brought back.
	tr->current_trace = &nop_trace;
	// A latency tracer saves its worst trace by swapping buffers, so the spare must have full size
	// before init can start recording.
	if (t->use_max_tr && !tr->allocated_snapshot) {
		ret = tracing_alloc_snapshot_instance(tr);
		if (ret < 0)
			goto out;
	}
	if (t->init) {
		ret = tracer_init(t, tr);
		if (ret)
			goto out;
	}
	tr->current_trace = t;
	t->enabled++;
out:
	mutex_unlock(&trace_types_lock);
	return ret;
}

/* Buffers. */

static void set_buffer_entries(struct array_buffer *buf, unsigned long val)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		buf->data[cpu].entries = val;
}

static int allocate_trace_buffer(struct trace_array *tr, struct array_buffer *buf, int size)
{
	// Builds one ring and its per-CPU data. On failure the ring is freed and its pointer cleared,
	// so free_trace_buffer can still be called on the result without freeing twice.
	unsigned int rb_flags = (tr->trace_flags & TRACE_ITER_OVERWRITE) ? RB_FL_OVERWRITE : 0;
	buf->tr = tr;
	if (tr->range_addr_start && tr->range_addr_size) {
		/* A range keeps the previous boot's trace; the instance counts
		 * as mapped, so nothing swaps its pages away. */
		buf->buffer = __ring_buffer_alloc_range(size, rb_flags, 0, tr->range_addr_start, tr->range_addr_size,
							nullptr);
		if (!buf->buffer)
			return -ENOMEM;
		unsigned long text, data;
		// For a ring that already holds a trace from the last boot, this gives how far kernel text
		// and data have moved since, so that the old addresses can be translated.
		if (ring_buffer_last_boot_delta(buf->buffer, &text, &data)) {
			tr->text_delta = (long)text;
			tr->data_delta = (long)data;
		}
	} else {
		buf->buffer = ring_buffer_alloc(size, rb_flags);
	}
	if (!buf->buffer)
		return -ENOMEM;
	ring_buffer_set_clock(buf->buffer, trace_clocks[tr->clock_id].func);
	buf->data = (struct trace_array_cpu *)kcalloc(nr_cpu_ids, sizeof(*buf->data), GFP_KERNEL);
	if (!buf->data) {
		ring_buffer_free(buf->buffer);
		buf->buffer = nullptr;
		return -ENOMEM;
	}
	set_buffer_entries(buf, ring_buffer_size(buf->buffer, 0));
	// Counting the instance as mapped makes tracing_arm_snapshot_locked answer -EBUSY and
	// tracing_snapshot_instance_cond print its message instead of swapping.
	if (tr->range_addr_start && tr->range_addr_size)
		tr->mapped++;
	return 0;
}

static void free_trace_buffer(struct array_buffer *buf)
{
	if (buf->buffer) {
		ring_buffer_free(buf->buffer);
		buf->buffer = nullptr;
		kfree(buf->data);
		buf->data = nullptr;
	}
}

int allocate_trace_buffers(struct trace_array *tr, int size)
{
	int ret = allocate_trace_buffer(tr, &tr->array_buffer, size);
	if (ret)
		return ret;
	// A memory range holds the main ring only, so such an instance has no spare at all.
	if (tr->range_addr_start && tr->range_addr_size)
		return 0;
	// Without a request the spare gets the smallest size and merely exists;
	// tracing_alloc_snapshot_instance grows it when a snapshot is first wanted. If it cannot be
	// had, the main ring is given back too.
	ret = allocate_trace_buffer(tr, &tr->max_buffer, allocate_snapshot ? size : 1);
	if (ret) {
		pr_err_once("ERROR: Failed to allocate trace buffer\n");
		free_trace_buffer(&tr->array_buffer);
		return -ENOMEM;
	}
	tr->allocated_snapshot = allocate_snapshot;
	allocate_snapshot = false;
	return 0;
}

void free_trace_buffers(struct trace_array *tr)
{
	free_trace_buffer(&tr->array_buffer);
	free_trace_buffer(&tr->max_buffer);
}

static void update_buffer_entries(struct array_buffer *buf, int cpu)
{
	if (cpu == RING_BUFFER_ALL_CPUS)
		set_buffer_entries(buf, ring_buffer_size(buf->buffer, 0));
	else
		buf->data[cpu].entries = ring_buffer_size(buf->buffer, cpu);
}

/* Caller holds trace_types_lock. */
static int __tracing_resize_ring_buffer(struct trace_array *tr, unsigned long size, int cpu)
{
	// Set even when there is no ring yet: the wish for full size is recorded, and the function
	// then returns 0.
	tr->ring_buffer_expanded = true;
	if (!tr->array_buffer.buffer)
		return 0;
	// Recording is stopped for both rings while sizes change, and started again on every path out.
	// The main ring is resized first; the spare follows only if it is in use for snapshots,
	// because rings to be swapped must match in size.
	tracing_stop_tr(tr);
	int ret = ring_buffer_resize(tr->array_buffer.buffer, size, cpu);
	if (ret < 0)
		goto out_start;
	if (tr->allocated_snapshot) {
		ret = ring_buffer_resize(tr->max_buffer.buffer, size, cpu);
		if (ret < 0) {
			int r = ring_buffer_resize(tr->array_buffer.buffer, tr->array_buffer.data[0].entries, cpu);
			if (WARN_ON(r < 0))
				tracing_disabled = 1;
			goto out_start;
		}
		update_buffer_entries(&tr->max_buffer, cpu);
	}
	update_buffer_entries(&tr->array_buffer, cpu);
out_start:
	tracing_start_tr(tr);
	return ret;
}

int tracing_resize_ring_buffer(struct trace_array *tr, unsigned long size, int cpu_id)
{
	mutex_lock(&trace_types_lock);
	int ret;
	// A single CPU must be one that has a ring; a negative or foreign number must not reach the
	// per-CPU arrays, whose only special value is RING_BUFFER_ALL_CPUS.
	if (cpu_id != RING_BUFFER_ALL_CPUS && !cpumask_test_cpu(cpu_id, tracing_buffer_mask))
		ret = -EINVAL;
	else
		ret = __tracing_resize_ring_buffer(tr, size, cpu_id);
	mutex_unlock(&trace_types_lock);
	return ret;
}

int tracing_update_buffers(struct trace_array *tr)
{
	int ret = 0;
	mutex_lock(&trace_types_lock);
	// The first real use of an instance pays for its buffers: the ring grows from its token size
	// to trace_buf_size once, and later calls return 0 without touching it.
	if (!tr->ring_buffer_expanded)
		ret = __tracing_resize_ring_buffer(tr, trace_buf_size, RING_BUFFER_ALL_CPUS);
	mutex_unlock(&trace_types_lock);
	return ret;
}

/* Snapshots: the spare buffer is swapped with the main one. The ring
 * buffer keeps the recording switches with the buffer, not with the CPU
 * rings, so a swap leaves "tracing_on" where it was. */

int tracing_alloc_snapshot_instance(struct trace_array *tr)
{
	if (tr->allocated_snapshot)
		return 0;
	// An instance over a memory range has no spare to grow, so it answers -EBUSY. Calling this for
	// a spare that already has full size is cheap and returns 0.
	if (!tr->max_buffer.buffer)
		return -EBUSY;
	int ret = ring_buffer_resize(tr->max_buffer.buffer, ring_buffer_size(tr->array_buffer.buffer, 0),
				     RING_BUFFER_ALL_CPUS);
	if (ret < 0)
		return ret;
	set_buffer_entries(&tr->max_buffer, ring_buffer_size(tr->max_buffer.buffer, 0));
	tr->allocated_snapshot = true;
	return 0;
}

void free_snapshot(struct trace_array *tr)
{
	if (!tr->allocated_snapshot)
		return;
	// The spare is shrunk to its smallest size and emptied, not freed, so the pointer stays valid
	// and tracing_alloc_snapshot_instance can grow it again.
	ring_buffer_resize(tr->max_buffer.buffer, 1, RING_BUFFER_ALL_CPUS);
	set_buffer_entries(&tr->max_buffer, 1);
	tracing_reset_online_cpus(&tr->max_buffer);
	tr->allocated_snapshot = false;
}

/* A snapshot whose swap a conditional-snapshot user may veto, given
 * cond_data. */
void tracing_snapshot_instance_cond(struct trace_array *tr, void *cond_data)
{
	static const char *const nmi_msg[2] = {"*** SNAPSHOT CALLED FROM NMI CONTEXT ***\n",
					       "*** snapshot is being ignored        ***\n"};
	static const char *const mapped_msg[2] = {"*** BUFFER MEMORY MAPPED ***\n",
						  "*** Can not use snapshot (sorry) ***\n"};
	static const char *const alloc_msg[2] = {"*** SNAPSHOT NOT ALLOCATED ***\n", "*** stopping trace here!   ***\n"};
	static const char *const latency_msg[2] = {"*** LATENCY TRACER ACTIVE ***\n",
						   "*** Can not use snapshot (sorry) ***\n"};
	const char *const *msg = nullptr;

	// Checks the reasons a swap cannot be made, in order, and writes the first one found into the
	// trace itself as two lines, since the caller may be in a context that cannot return an error.
	if (in_nmi())
		msg = nmi_msg;
	else if (tr->mapped)
		msg = mapped_msg;
	else if (!tr->allocated_snapshot)
		msg = alloc_msg;
	else if (tr->current_trace->use_max_tr)
		msg = latency_msg;
	if (msg) {
		__trace_array_puts(tr, _THIS_IP_, msg[0], (int)strlen(msg[0]));
		__trace_array_puts(tr, _THIS_IP_, msg[1], (int)strlen(msg[1]));
		// Without a spare, stopping is the nearest thing to a snapshot: the records leading up to
		// this moment stay in the main ring instead of being overwritten.
		if (msg == alloc_msg)
			tracer_tracing_off(tr);
		return;
	}
	unsigned long flags;
	// update_max_tr expects interrupts off: it takes max_lock, which an interrupt on this CPU
	// could also want for its own snapshot.
	local_irq_save(flags);
	update_max_tr(tr, current, raw_smp_processor_id(), cond_data);
	local_irq_restore(flags);
}

void tracing_snapshot_instance(struct trace_array *tr) { tracing_snapshot_instance_cond(tr, nullptr); }

void tracing_snapshot_cond(struct trace_array *tr, void *cond_data) { tracing_snapshot_instance_cond(tr, cond_data); }

/* Installs the one conditional-snapshot user of tr: from now on each
 * swap asks update first. The spare stays armed while it is installed. */
int tracing_snapshot_cond_enable(struct trace_array *tr, void *cond_data, cond_update_fn_t update)
{
	// Allocated before the lock and freed on the failure path, so either the instance owns it or
	// it is gone. -EBUSY is returned if a latency tracer holds the spare or another conditional
	// user is installed.
	struct cond_snapshot *cond = (struct cond_snapshot *)kzalloc(sizeof(*cond), GFP_KERNEL);
	if (!cond)
		return -ENOMEM;
	cond->cond_data = cond_data;
	cond->update = update;
	mutex_lock(&trace_types_lock);
	int ret = -EBUSY;
	if (tr->current_trace->use_max_tr || tr->cond_snapshot)
		goto fail_unlock;
	// Arming comes before the user is published, so a swap that asks update can count on a
	// full-size spare.
	ret = tracing_arm_snapshot_locked(tr);
	if (ret)
		goto fail_unlock;
	{
		unsigned long flags;
		// max_lock is also taken by snapshots in interrupt context, so interrupts must be off on
		// this CPU while it is held.
		local_irq_save(flags);
		raw_spin_lock(&tr->max_lock);
		tr->cond_snapshot = cond;
		raw_spin_unlock(&tr->max_lock);
		local_irq_restore(flags);
	}
	mutex_unlock(&trace_types_lock);
	return 0;
fail_unlock:
	mutex_unlock(&trace_types_lock);
	kfree(cond);
	return ret;
}

int tracing_snapshot_cond_disable(struct trace_array *tr)
{
	unsigned long flags;
	local_irq_save(flags);
	raw_spin_lock(&tr->max_lock);
	// The user is detached under max_lock, which update_max_tr holds while it calls update. Once
	// the lock is released no swap can still be using cond, so it can be freed. The arming made at
	// installation is then given back.
	struct cond_snapshot *cond = tr->cond_snapshot;
	tr->cond_snapshot = nullptr;
	raw_spin_unlock(&tr->max_lock);
	local_irq_restore(flags);
	if (!cond)
		return -EINVAL;
	kfree(cond);
	tracing_disarm_snapshot(tr);
	return 0;
}

void *tracing_cond_snapshot_data(struct trace_array *tr)
{
	// Returns the pointer given at installation, or null without a user. The lock covers only the
	// reading: whoever uses the data afterwards must know that the user stays installed.
	void *data = nullptr;
	unsigned long flags;
	local_irq_save(flags);
	raw_spin_lock(&tr->max_lock);
	if (tr->cond_snapshot)
		data = tr->cond_snapshot->cond_data;
	raw_spin_unlock(&tr->max_lock);
	local_irq_restore(flags);
	return data;
}

/* Exchanges every CPU ring of the main and the spare buffer. Caller
 * holds max_lock. */
static void swap_main_and_spare(struct trace_array *tr)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		ring_buffer_swap_cpu(tr->array_buffer.buffer, tr->max_buffer.buffer, (int)cpu);
}

/* Arming keeps the spare at full size while a user needs it. Caller
 * holds trace_types_lock. */
int tracing_arm_snapshot_locked(struct trace_array *tr)
{
	// Counts users of the spare. The count is raised before the spare is grown and taken back if
	// that fails. The spin lock is dropped in between, because resizing a ring allocates memory
	// and may sleep.
	spin_lock(&tr->snapshot_trigger_lock);
	/* A mapped buffer is read in place: it cannot be swapped out. */
	if (tr->mapped || tr->snapshot == UINT_MAX) {
		spin_unlock(&tr->snapshot_trigger_lock);
		return -EBUSY;
	}
	tr->snapshot++;
	spin_unlock(&tr->snapshot_trigger_lock);
	int ret = tracing_alloc_snapshot_instance(tr);
	if (ret) {
		spin_lock(&tr->snapshot_trigger_lock);
		tr->snapshot--;
		spin_unlock(&tr->snapshot_trigger_lock);
	}
	return ret;
}

int tracing_arm_snapshot(struct trace_array *tr)
{
	mutex_lock(&trace_types_lock);
	int ret = tracing_arm_snapshot_locked(tr);
	mutex_unlock(&trace_types_lock);
	return ret;
}

void tracing_disarm_snapshot(struct trace_array *tr)
{
	spin_lock(&tr->snapshot_trigger_lock);
	// Each disarm must match one successful arm; an extra one warns and leaves the count at 0
	// instead of wrapping to the largest value. The spare keeps its size here.
	if (!WARN_ON(!tr->snapshot))
		tr->snapshot--;
	spin_unlock(&tr->snapshot_trigger_lock);
}

void tracing_snapshot(void) { tracing_snapshot_instance(&global_trace); }

int tracing_alloc_snapshot(void)
{
	// Arms and at once disarms: the count goes back to where it was, but the spare has been grown
	// and stays so, which is all this call is for.
	int ret = tracing_arm_snapshot(&global_trace);
	if (!ret)
		tracing_disarm_snapshot(&global_trace);
	return ret;
}

/* --- the "snapshot" command of the filter file: a snapshot at each hit
 * of the chosen functions, or at most a count of them per function. --- */

static notrace void ftrace_snapshot(unsigned long ip, unsigned long parent_ip, struct trace_array *tr,
				    struct ftrace_probe_ops *ops, void *data)
{
	tracing_snapshot_instance(tr);
}

static notrace void ftrace_count_snapshot(unsigned long ip, unsigned long parent_ip, struct trace_array *tr,
					  struct ftrace_probe_ops *ops, void *data)
{
	// ftrace_count_hit decides from the per-function data whether this hit may still take a
	// snapshot, and the snapshot is skipped once it says no.
	if (ftrace_count_hit(ip, data))
		tracing_snapshot_instance(tr);
}

static int ftrace_snapshot_print(struct seq_file *m, unsigned long ip, struct ftrace_probe_ops *ops, void *data)
{
	return ftrace_probe_print("snapshot", m, ip, data);
}

static int ftrace_snapshot_init(struct ftrace_probe_ops *ops, struct trace_array *tr, unsigned long ip,
				void *init_data, void **data)
{
	return ftrace_count_init(ops, tr, ip, init_data, data);
}

static void ftrace_snapshot_free(struct ftrace_probe_ops *ops, struct trace_array *tr, unsigned long ip,
				 void *data)
{
	ftrace_count_free(ops, tr, ip, data);
}

// The uncounted form needs no per-function data, so it has no init or free. The counted form below
// has both, for the remaining count.
static struct ftrace_probe_ops snapshot_probe_ops = {
	.func = ftrace_snapshot,
	.init = nullptr,
	.free = nullptr,
	.print = ftrace_snapshot_print,
};

static struct ftrace_probe_ops snapshot_count_probe_ops = {
	.func = ftrace_count_snapshot,
	.init = ftrace_snapshot_init,
	.free = ftrace_snapshot_free,
	.print = ftrace_snapshot_print,
};

int ftrace_trace_snapshot_callback(struct trace_array *tr, struct ftrace_hash *hash, char *glob, char *cmd,
				   char *param, int enable)
{
	struct ftrace_probe_ops *ops;
	int ret;

	if (!tr)
		return -ENODEV;
	if (!enable)
		return -EINVAL;
	// The parameter chooses between the plain and the counted operations, and removal looks the
	// probe up by the same operations. A probe added with a count must therefore be removed with a
	// parameter as well.
	ops = param ? &snapshot_count_probe_ops : &snapshot_probe_ops;
	if (glob[0] == '!') {
		// With a leading "!" the rest of the glob names the functions to remove. The spare is
		// disarmed only if the removal worked, which pairs it with the arming done when the probe
		// was added.
		ret = unregister_ftrace_function_probe_func(glob + 1, tr, ops);
		if (!ret)
			tracing_disarm_snapshot(tr);
		return ret;
	}
	/* Each probe keeps the spare buffer armed while it exists. */
	ret = tracing_arm_snapshot(tr);
	if (ret < 0)
		return ret;
	ret = ftrace_register_counted_probe(glob, tr, ops, param);
	if (ret < 0)
		tracing_disarm_snapshot(tr);
	return ret;
}

static struct ftrace_func_command ftrace_snapshot_cmd = {
	.list = LIST_HEAD_INIT(ftrace_snapshot_cmd.list),
	.name = "snapshot",
	.func = ftrace_trace_snapshot_callback,
};

/* Records who the new maximum belongs to. Interrupts are off and
 * max_lock is held. */
void __update_max_tr(struct trace_array *tr, struct task_struct *tsk, int cpu)
{
	// The per-CPU details are copied from the main buffer's data into the spare's, because a swap
	// exchanges only the rings. Readers of the saved trace then see the task and times that belong
	// to it.
	struct trace_array_cpu *data = &tr->array_buffer.data[cpu];
	struct trace_array_cpu *max_data = &tr->max_buffer.data[cpu];

	tr->max_buffer.cpu = cpu;
	tr->max_buffer.time_start = data->preempt_timestamp;
	max_data->saved_latency = tr->max_latency;
	max_data->critical_start = data->critical_start;
	max_data->critical_end = data->critical_end;
	strscpy(max_data->comm, tsk->comm, TASK_COMM_LEN);
	max_data->pid = tsk->pid;
	if (tsk == current) {
		max_data->uid = current_uid();
	} else {
		// Another task's credentials may be replaced at any time, so they are read under RCU; the
		// current task's own need no such care.
		rcu_read_lock();
		max_data->uid = task_uid(tsk);
		rcu_read_unlock();
	}
	// static_prio 120 is nice 0, so 100 becomes -20 and 139 becomes 19.
	max_data->nice = (unsigned long)(tsk->static_prio - 120);
	max_data->policy = tsk->policy;
	max_data->rt_priority = tsk->rt_priority;
	tracing_record_cmdline(tsk);
	latency_fsnotify(tr);
}

/* The spare may be used here: none, or held by a latency tracer. */
static bool max_tr_usable(struct trace_array *tr)
{
	// A stopped instance keeps its saved maximum: swapping now would put a trace that is no longer
	// being recorded in its place.
	if (tr->stop_count)
		return false;
	if (!tr->allocated_snapshot) {
		WARN_ON_ONCE(tr->current_trace != &nop_trace && tr->current_trace->use_max_tr);
		return false;
	}
	return true;
}

void update_max_tr(struct trace_array *tr, struct task_struct *tsk, int cpu, void *cond_data)
{
	// Saves the trace of all CPUs by swapping the rings, so recording continues into what was the
	// spare and nothing is copied. Interrupts must be off. max_lock covers the user's veto, the
	// swap and the details together, so a reader under it sees a matching set.
	if (!max_tr_usable(tr))
		return;
	WARN_ON_ONCE(!irqs_disabled());
	raw_spin_lock(&tr->max_lock);
	/* A conditional-snapshot user may keep the spare as it is. */
	if (tr->cond_snapshot && !tr->cond_snapshot->update(tr, cond_data)) {
		raw_spin_unlock(&tr->max_lock);
		return;
	}
	swap_main_and_spare(tr);
	__update_max_tr(tr, tsk, cpu);
	raw_spin_unlock(&tr->max_lock);
}

void update_max_tr_single(struct trace_array *tr, struct task_struct *tsk, int cpu)
{
	// Like update_max_tr, but only one CPU's ring changes places, for tracers whose latency lies
	// on a single CPU. No conditional user is asked.
	if (!max_tr_usable(tr))
		return;
	WARN_ON_ONCE(!irqs_disabled());
	raw_spin_lock(&tr->max_lock);
	int ret = ring_buffer_swap_cpu(tr->max_buffer.buffer, tr->array_buffer.buffer, cpu);
	// -EBUSY and -EAGAIN are expected when the ring is in the middle of a write or a resize, so
	// they pass without a warning; other errors point to rings that do not fit each other.
	WARN_ON_ONCE(ret && ret != -EAGAIN && ret != -EBUSY);
	__update_max_tr(tr, tsk, cpu);
	raw_spin_unlock(&tr->max_lock);
}

} // extern "C"

/* Change notification of "tracing_max_latency": the recording context
 * only queues irq work, which queues the notification on a work queue. */
static struct workqueue_struct *fsnotify_wq;

static void latency_fsnotify_workfn(struct work_struct *work)
{
	struct trace_array *tr = container_of(work, struct trace_array, fsnotify_work);
	// Runs in a worker, where sleeping is allowed, which fsnotify may need. Without the
	// "tracing_max_latency" file there is nobody to tell.
	if (!tr->d_max_latency)
		return;
	struct inode *inode = d_inode(tr->d_max_latency);
	fsnotify(FSN_MODIFY | (S_ISDIR(inode->i_mode) ? FSN_ISDIR : 0), inode, FSNOTIFY_EVENT_INODE, nullptr,
		 nullptr, inode, 0);
}

static void latency_fsnotify_workfn_irq(struct irq_work *iwork)
{
	struct trace_array *tr = container_of(iwork, struct trace_array, fsnotify_irqwork);
	queue_work(fsnotify_wq, &tr->fsnotify_work);
}

extern "C" {

void latency_fsnotify(struct trace_array *tr)
{
	// The queue is made by a late initcall, so a maximum recorded earlier in boot goes without
	// notification. Irq work is used because this is called with interrupts off and max_lock held,
	// where queueing ordinary work could take scheduler locks.
	if (!fsnotify_wq)
		return;
	irq_work_queue(&tr->fsnotify_irqwork);
}

void trace_create_maxlat_file(struct trace_array *tr)
{
	// Prepares both hops of the notification; latency_fsnotify queues the first of them, so this
	// has to come before a latency is recorded for the instance.
	INIT_WORK(&tr->fsnotify_work, latency_fsnotify_workfn);
	init_irq_work(&tr->fsnotify_irqwork, latency_fsnotify_workfn_irq);
}

} // extern "C"

static __init int latency_fsnotify_init(void)
{
	fsnotify_wq = alloc_workqueue("tr_max_lat_wq", WQ_UNBOUND | WQ_HIGHPRI, 0);
	if (!fsnotify_wq) {
		pr_err("Unable to allocate tr_max_lat_wq\n");
		return -ENOMEM;
	}
	return 0;
}
late_initcall_sync(latency_fsnotify_init);

extern "C" {

/* Instances. */

int trace_array_get(struct trace_array *this_tr)
{
	// Walks the list instead of trusting the pointer: an instance removed since the caller
	// obtained it is no longer found, gives -ENODEV and is not dereferenced. A success must be
	// paired with trace_array_put.
	int ret = -ENODEV;
	mutex_lock(&trace_types_lock);
	struct trace_array *tr;
	list_for_each_entry(tr, &ftrace_trace_arrays, list)
		if (tr == this_tr) {
			tr->ref++;
			ret = 0;
			break;
		}
	mutex_unlock(&trace_types_lock);
	return ret;
}

void trace_array_put(struct trace_array *this_tr)
{
	if (!this_tr)
		return;
	mutex_lock(&trace_types_lock);
	// Only drops the count. Reaching a low count frees nothing; an instance goes away solely
	// through __remove_instance, which looks at the count.
	WARN_ON(!this_tr->ref);
	this_tr->ref--;
	mutex_unlock(&trace_types_lock);
}

int tracing_check_open_get_tr(struct trace_array *tr)
{
	// The common gate for opening a trace file: lockdown first, then whether tracing works, then
	// the instance. On 0 with a non-null tr the caller holds a reference and must put it at
	// release; on an error it holds none.
	int ret = security_locked_down(LOCKDOWN_TRACEFS);
	if (ret)
		return ret;
	if (tracing_disabled)
		return -ENODEV;
	if (tr && trace_array_get(tr) < 0)
		return -ENODEV;
	return 0;
}

/* Caller holds trace_types_lock. */
struct trace_array *trace_array_find(const char *instance)
{
	struct trace_array *tr;
	// The top level has no name and is skipped, so it cannot be found or removed by name.
	list_for_each_entry(tr, &ftrace_trace_arrays, list)
		if (tr->name && strcmp(tr->name, instance) == 0)
			return tr;
	return nullptr;
}

struct trace_array *trace_array_find_get(const char *instance)
{
	// The reference is taken under the same lock as the search, so the instance cannot be removed
	// between being found and being held.
	mutex_lock(&trace_types_lock);
	struct trace_array *tr = trace_array_find(instance);
	if (tr)
		tr->ref++;
	mutex_unlock(&trace_types_lock);
	return tr;
}

static struct dentry *trace_instance_dir;

static int trace_array_create_dir(struct trace_array *tr)
{
	tr->dir = tracefs_create_dir(tr->name, trace_instance_dir);
	// A null dir is this code's mark for an instance without files, so the error pointer is not
	// kept.
	if (IS_ERR(tr->dir)) {
		tr->dir = nullptr;
		return -EINVAL;
	}
	init_tracer_tracefs(tr, tr->dir);
	for (struct tracer *t = trace_types; t; t = t->next)
		add_tracer_options(tr, t);
	return event_trace_add_tracer(tr->dir, tr);
}

/* Caller holds event_mutex and trace_types_lock. */
struct trace_array *trace_array_create_systems(const char *name, const char *systems, unsigned long range_addr_start,
					       unsigned long range_addr_size)
{
	// Builds an instance in full before it goes on the list, so list walkers do not meet a
	// half-made one. It returns an error pointer on failure and an instance with one reference,
	// the creation's, on success.
	struct trace_array *tr = (struct trace_array *)kzalloc(sizeof(*tr), GFP_KERNEL);
	if (!tr)
		return (struct trace_array *)ERR_PTR(-ENOMEM);
	tr->name = kstrdup(name, GFP_KERNEL);
	if (!tr->name)
		goto out_free_tr;
	if (systems) {
		tr->system_names = kstrdup(systems, GFP_KERNEL);
		if (!tr->system_names)
			goto out_free_tr;
	}
	if (!alloc_cpumask_var(&tr->tracing_cpumask, GFP_KERNEL))
		goto out_free_tr;
	if (!zalloc_cpumask_var(&tr->pipe_cpumask, GFP_KERNEL))
		goto out_free_tr;
	// Options are copied from the top level, except those that follow forks or own the
	// trace_printk output; the latter can belong to one instance at a time.
	tr->trace_flags = global_trace.trace_flags & ~ZEROED_TRACE_FLAGS;
	cpumask_copy(tr->tracing_cpumask, cpu_possible_mask);
	raw_spin_lock_init(&tr->start_lock);
	raw_spin_lock_init(&tr->max_lock);
	spin_lock_init(&tr->snapshot_trigger_lock);
	tr->range_addr_start = range_addr_start;
	tr->range_addr_size = range_addr_size;
	// Must be set before options or files are handled, since set_tracer_flag reads the current
	// tracer without testing it for null.
	tr->current_trace = &nop_trace;
	for (int i = 0; i < 32; i++)
		tr->trace_flags_index[i] = (unsigned char)i;
	INIT_LIST_HEAD(&tr->systems);
	INIT_LIST_HEAD(&tr->events);
	INIT_LIST_HEAD(&tr->hist_vars);
	INIT_LIST_HEAD(&tr->err_log);
	INIT_LIST_HEAD(&tr->func_probes);
	INIT_LIST_HEAD(&tr->mod_trace);
	INIT_LIST_HEAD(&tr->mod_notrace);
	if (allocate_trace_buffers(tr, (int)trace_buf_size) < 0)
		goto out_free_tr;
	tr->ring_buffer_expanded = true;
	if (ftrace_allocate_ftrace_ops(tr) < 0)
		goto out_free_tr;
	ftrace_init_trace_array(tr);
	if (trace_instance_dir) {
		if (trace_array_create_dir(tr) < 0)
			goto out_free_tr;
	} else {
		/* A boot instance: its event files now, their directories
		 * when the file system starts. */
		__trace_early_add_events(tr);
	}
	list_add(&tr->list, &ftrace_trace_arrays);
	tr->ref++;
	return tr;

out_free_tr:
	// Reached from several stages of the build. kzalloc left unset fields null, which kfree
	// accepts and free_trace_buffer checks for, so one list of releases serves them all.
	ftrace_free_ftrace_ops(tr);
	free_trace_buffers(tr);
	free_cpumask_var(tr->pipe_cpumask);
	free_cpumask_var(tr->tracing_cpumask);
	kfree(tr->topts);
	kfree((void *)tr->system_names);
	kfree(tr->name);
	kfree(tr);
	return (struct trace_array *)ERR_PTR(-ENOMEM);
}

int instance_mkdir(const char *name)
{
	// event_mutex is taken before trace_types_lock here and wherever both are needed; the opposite
	// order could deadlock against these paths. The name is checked and the instance made under
	// both, so two requests for one name cannot both succeed.
	mutex_lock(&event_mutex);
	mutex_lock(&trace_types_lock);
	int ret = -EEXIST;
	if (!trace_array_find(name)) {
		struct trace_array *tr = trace_array_create_systems(name, nullptr, 0, 0);
		ret = IS_ERR(tr) ? (int)PTR_ERR(tr) : 0;
	}
	mutex_unlock(&trace_types_lock);
	mutex_unlock(&event_mutex);
	return ret;
}

/* Caller holds event_mutex and trace_types_lock. */
int __remove_instance(struct trace_array *tr)
{
	/* The directory holds the first reference. */
	if (tr->ref > 1 || tr->trace_ref)
		return -EBUSY;
	// An instance over a boot memory range is not removable, whatever its reference count.
	if (tr->flags & TRACE_ARRAY_FL_BOOT)
		return -EBUSY;
	// Taken off the list first, so that no new reference can be found while the parts below are
	// torn down. The structure itself and the names are freed last, because the steps before still
	// use them.
	list_del(&tr->list);
	// Goes through set_tracer_flag rather than clearing bits, so that switching off fork following
	// also undoes its hooks while the instance is still whole.
	for (int i = 0; i < TRACE_ITER_LAST_BIT; i++)
		if ((1U << i) & ZEROED_TRACE_FLAGS)
			set_tracer_flag(tr, 1U << i, 0);
	if (printk_trace == tr) {
		printk_trace = &global_trace;
		global_trace.trace_flags |= TRACE_ITER_TRACE_PRINTK;
	}
	if (tr->current_trace->reset)
		tr->current_trace->reset(tr);
	tr->current_trace->enabled--;
	tr->current_trace = &nop_trace;
	clear_ftrace_function_probes(tr);
	ftrace_clear_pids(tr);
	event_trace_del_tracer(tr);
	ftrace_destroy_function_files(tr);
	clear_tracing_err_log(tr);
	tracefs_remove(tr->dir);
	ftrace_free_ftrace_ops(tr);
	destroy_trace_option_files(tr);
	free_trace_buffers(tr);
	free_cpumask_var(tr->pipe_cpumask);
	free_cpumask_var(tr->tracing_cpumask);
	kfree((void *)tr->system_names);
	kfree(tr->name);
	kfree(tr);
	return 0;
}

int instance_rmdir(const char *name)
{
	mutex_lock(&event_mutex);
	mutex_lock(&trace_types_lock);
	struct trace_array *tr = trace_array_find(name);
	int ret = tr ? __remove_instance(tr) : -ENODEV;
	mutex_unlock(&trace_types_lock);
	mutex_unlock(&event_mutex);
	return ret;
}

struct trace_array *trace_array_get_by_name(const char *name, const char *systems)
{
	mutex_lock(&event_mutex);
	mutex_lock(&trace_types_lock);
	// Finds or makes an instance and returns it with a reference for the caller: one just made has
	// 2, the creation's and the caller's. A failed creation returns null, not an error pointer.
	// systems matters only when the instance is new.
	struct trace_array *tr = trace_array_find(name);
	if (tr) {
		tr->ref++;
	} else {
		tr = trace_array_create_systems(name, systems, 0, 0);
		if (IS_ERR(tr))
			tr = nullptr;
		else
			tr->ref++; /* the caller's, beside the creation's */
	}
	mutex_unlock(&trace_types_lock);
	mutex_unlock(&event_mutex);
	return tr;
}

int trace_array_destroy(struct trace_array *this_tr)
{
	if (!this_tr)
		return -EINVAL;
	mutex_lock(&event_mutex);
	mutex_lock(&trace_types_lock);
	int ret = -ENODEV;
	struct trace_array *tr;
	list_for_each_entry(tr, &ftrace_trace_arrays, list)
		if (tr == this_tr) {
			/* The caller's own reference. */
			if (tr->ref > 0)
				tr->ref--;
			ret = __remove_instance(tr);
			if (ret)
				tr->ref++;
			break;
		}
	mutex_unlock(&trace_types_lock);
	mutex_unlock(&event_mutex);
	return ret;
}

/* Options. */

int set_tracer_flag(struct trace_array *tr, unsigned int mask, int enabled)
{
	// Changes one option bit and sets off what depends on it. Asking for the state it already has
	// returns 0 early, which matters because the steps below count users and must not run twice.
	if (!!(tr->trace_flags & mask) == !!enabled)
		return 0;
	// The current tracer may veto the change before anything has been altered, as
	// trace_keep_overwrite lets a latency tracer do.
	if (tr->current_trace->flag_changed && tr->current_trace->flag_changed(tr, mask, !!enabled))
		return -EINVAL;
	if (mask == TRACE_ITER_TRACE_PRINTK) {
		if (enabled) {
			// The output belongs to one instance at a time: the previous owner loses its flag
			// first, and the new owner's is set further down with the other options.
			printk_trace->trace_flags &= ~TRACE_ITER_TRACE_PRINTK;
			printk_trace = tr;
		} else {
			/* The top level keeps the output when nobody else has it. */
			if (printk_trace == tr)
				printk_trace = &global_trace;
			if (tr == &global_trace)
				return -EINVAL;
		}
	}
	if (enabled)
		tr->trace_flags |= mask;
	else
		tr->trace_flags &= ~mask;
	if (mask == TRACE_ITER_RECORD_TGID) {
		if (enabled) {
			// The table must exist before the switch probe starts to fill it. If it cannot be
			// allocated, the flag just set is taken back and the probe is not started.
			if (trace_alloc_tgid_map()) {
				tr->trace_flags &= ~mask;
				return -ENOMEM;
			}
			tracing_start_tgid_record();
		} else {
			tracing_stop_tgid_record();
		}
	}
	if (mask == TRACE_ITER_RECORD_CMD)
		trace_event_enable_cmd_record(enabled);
	if (mask == TRACE_ITER_RECORD_TGID)
		trace_event_enable_tgid_record(enabled);
	if (mask == TRACE_ITER_EVENT_FORK)
		trace_event_follow_fork(tr, enabled);
	if (mask == TRACE_ITER_FUNC_FORK)
		ftrace_pid_follow_fork(tr, enabled);
	if (mask == TRACE_ITER_OVERWRITE) {
		// The spare gets the same mode as the main ring, because after a swap it becomes the one
		// being written.
		ring_buffer_change_overwrite(tr->array_buffer.buffer, enabled);
		if (tr->max_buffer.buffer)
			ring_buffer_change_overwrite(tr->max_buffer.buffer, enabled);
	}
	if (mask == TRACE_ITER_PRINTK) {
		trace_printk_start_stop_comm(enabled);
		trace_printk_control(enabled);
	}
	return 0;
}

int trace_set_options(struct trace_array *tr, char *option)
{
	char *cmp = strim(option);
	int neg = 0;
	// A leading "no" is stripped and turns the option off: "nooverwrite" becomes "overwrite" with
	// neg set. The text is trimmed in place, so it must be writable.
	if (strncmp(cmp, "no", 2) == 0) {
		neg = 1;
		cmp += 2;
	}
	mutex_lock(&event_mutex);
	mutex_lock(&trace_types_lock);
	int ret = -EINVAL;
	for (int i = 0; trace_options[i]; i++)
		if (strcmp(cmp, trace_options[i]) == 0) {
			// An option reserved for the top level is not applied to another instance; the search
			// ends and the name is tried among the current tracer's private options, giving
			// -EINVAL if it is not there either.
			if ((tr != &global_trace) && ((1U << i) & TOP_LEVEL_TRACE_FLAGS))
				break;
			ret = set_tracer_flag(tr, 1U << i, !neg);
			goto out;
		}
	{
		/* A private option of the current tracer. */
		struct tracer *t = tr->current_trace;
		if (t->flags && t->flags->opts)
			for (struct tracer_opt *o = t->flags->opts; o->name; o++)
				if (strcmp(cmp, o->name) == 0) {
					ret = __set_tracer_option(tr, t->flags, o, neg);
					break;
				}
	}
out:
	mutex_unlock(&trace_types_lock);
	mutex_unlock(&event_mutex);
	return ret;
}

/* Splits the "trace_options=" text at commas and puts each comma back,
 * so that a later registration sees the whole text again. */
void apply_trace_boot_options(void)
{
	char *buf = trace_boot_options_buf;
	for (;;) {
		// strsep overwrites the comma with a NUL and moves buf just past it, so buf - 1 is where
		// the comma stood. With "a,b" the first round applies "a" and restores the comma; in the
		// last round buf is null and nothing needs restoring.
		char *option = strsep(&buf, ",");
		if (!option)
			break;
		if (*option)
			trace_set_options(&global_trace, option);
		if (buf)
			*(buf - 1) = ',';
	}
}

/* Dumps. */

static atomic_t dump_running;
/* Too large for a crash-time stack. */
static struct trace_iterator dump_iter;
// Temporary space for the iterator, static because no memory can be allocated while the kernel is
// crashing.
static char dump_temp[BUF_MAX_DATA_SIZE + 16];

void trace_printk_seq(struct trace_seq *s)
{
	// Prints at most 1000 characters, with the length given explicitly so no terminating NUL is
	// needed, then empties the sequence for the next line.
	int len = trace_seq_used(s);
	if (len > 1000)
		len = 1000;
	printk(KERN_EMERG "%.*s", len, s->buffer);
	trace_seq_init(s);
}

static void ftrace_dump_one(struct trace_array *tr, int dump_mode)
{
	struct trace_iterator *iter = &dump_iter;

	if (!tr->array_buffer.buffer)
		return;
	// Recording is switched off first and is not switched on again here, so the records leading up
	// to the crash are not overwritten while they are printed.
	tracer_tracing_off(tr);
	unsigned long flags;
	local_irq_save(flags);
	// Clears only the fields before seq; the sequence is set up separately by trace_seq_init. The
	// iterator is shared by all dumps, which is why ftrace_dump lets one run at a time.
	memset(iter, 0, offsetof(struct trace_iterator, seq));
	iter->tr = tr;
	iter->trace = tr->current_trace;
	iter->cpu_file = dump_mode == DUMP_ORIG ? raw_smp_processor_id() : RING_BUFFER_ALL_CPUS;
	iter->array_buffer = &tr->array_buffer;
	iter->temp = dump_temp;
	iter->temp_size = sizeof(dump_temp);
	iter->fmt = static_fmt_buf;
	iter->fmt_size = STATIC_FMT_BUF_SIZE;
	iter->iter_flags = trace_clock_in_ns(tr) ? TRACE_FILE_TIME_IN_NS : 0;
	if (ring_buffer_overruns(tr->array_buffer.buffer))
		iter->iter_flags |= TRACE_FILE_ANNOTATE;
	trace_seq_init(&iter->seq);
	if (iter->trace && iter->trace->open)
		iter->trace->open(iter);
	unsigned int cpu;
	for_each_cpu(cpu, tracing_buffer_mask)
		atomic_inc(&tr->array_buffer.data[cpu].disabled);
	unsigned int old_userobj = tr->trace_flags & TRACE_ITER_SYM_USEROBJ;
	// Resolving user addresses to objects would look into a task's memory map, which cannot be
	// relied on in a crash. The saved bit is put back at the end.
	tr->trace_flags &= ~TRACE_ITER_SYM_USEROBJ;

	if (tr == &global_trace)
		printk(KERN_EMERG "Dumping ftrace buffer:\n");
	else
		printk(KERN_EMERG "Dumping ftrace instance %s buffer:\n", tr->name);

	bool printed = false;
	while (!trace_empty(iter)) {
		if (!printed)
			printk(KERN_EMERG "---------------------------------\n");
		printed = true;
		trace_seq_init(&iter->seq);
		iter->pos = -1;
		iter->iter_flags |= TRACE_FILE_LAT_FMT;
		if (trace_find_next_entry_inc(iter)) {
			// Each printed record is consumed, which is what makes trace_empty true in the end. A
			// dump therefore removes what it prints from the ring.
			if (print_trace_line(iter) != TRACE_TYPE_NO_CONSUME)
				trace_consume(iter);
		}
		// Printing a full ring to a slow console with interrupts off can take longer than the
		// lockup detector allows, so it is told after each line that the CPU is alive.
		touch_nmi_watchdog();
		trace_printk_seq(&iter->seq);
	}
	if (!printed)
		printk(KERN_EMERG "   (ftrace buffer empty)\n");
	else
		printk(KERN_EMERG "---------------------------------\n");

	tr->trace_flags |= old_userobj;
	for_each_cpu(cpu, tracing_buffer_mask)
		atomic_dec(&tr->array_buffer.data[cpu].disabled);
	local_irq_restore(flags);
}

static void dump_by_name(const char *name, bool orig_cpu, void *arg)
{
	struct trace_array *tr = &global_trace;
	if (name) {
		tr = nullptr;
		struct trace_array *t;
		/* No lock: the kernel is dying and the list no longer changes. */
		list_for_each_entry(t, &ftrace_trace_arrays, list)
			if (t->name && strcmp(t->name, name) == 0)
				tr = t;
		if (!tr) {
			printk(KERN_EMERG "Instance %s not found\n", name);
			return;
		}
	}
	ftrace_dump_one(tr, orig_cpu ? DUMP_ORIG : DUMP_ALL);
}

void ftrace_dump_by_param(void) { ftrace_dump_parse(ftrace_dump_on_oops, dump_by_name, nullptr); }

void ftrace_dump(int oops_dump_mode)
{
	// The first caller gets 1 and dumps; one arriving meanwhile, on another CPU or from a fault
	// inside the dump, gets 2 and leaves, since the iterator and its buffers are shared. Both
	// lower the count on the way out.
	if (atomic_inc_return(&dump_running) != 1)
		goto out;
	switch (oops_dump_mode) {
	case DUMP_NONE:
		break;
	case DUMP_ALL:
	case DUMP_ORIG:
		ftrace_dump_one(&global_trace, oops_dump_mode);
		break;
	case DUMP_PARAM:
		ftrace_dump_by_param();
		break;
	default:
		printk(KERN_EMERG "Bad dumping mode, switching to all CPUs dump\n");
		ftrace_dump_one(&global_trace, DUMP_ALL);
	}
out:
	atomic_dec(&dump_running);
}


void trace_stop_on_warning(void)
{
	// The note goes in before recording stops, as the ring would refuse it afterwards. It writes
	// to the buffer directly because trace_array_printk returns at once for the top level.
	trace_array_printk_buf(global_trace.array_buffer.buffer, _THIS_IP_, "Disabling tracing due to warning\n");
	tracing_off();
}

} // extern "C"

static int trace_die_panic_handler(struct notifier_block *self, unsigned long ev, void *unused)
{
	if (!ftrace_dump_on_oops_enabled())
		return NOTIFY_DONE;
	/* As a die notifier only the oops event counts. */
	if (self->notifier_call == trace_die_panic_handler && unused && ev != DIE_OOPS)
		return NOTIFY_DONE;
	ftrace_dump(DUMP_PARAM);
	return NOTIFY_DONE;
}

static struct notifier_block trace_panic_notifier = {.notifier_call = trace_die_panic_handler, .priority = INT_MAX - 1};
static struct notifier_block trace_die_notifier = {.notifier_call = trace_die_panic_handler, .priority = 200};

static void __init enable_instances(void);

extern "C" {

/* Boot set-up, from the kernel's start routine: the allocators and RCU
 * are up, interrupts are not, and no other processor runs yet. */
void __init early_trace_init(void)
{
	// Under lockdown tracing_disabled keeps its starting value of 1, which later turns away opens
	// and the creation of the top level's files. init_events still runs on this path, as on every
	// other.
	if (security_locked_down(LOCKDOWN_TRACEFS)) {
		pr_warn("Tracing disabled due to lockdown\n");
		goto out;
	}
	if (tracepoint_printk) {
		// The iterator is made once here, so printing an event needs no allocation. Without it
		// tp_printk is dropped, and the static key goes on only after the iterator is ready.
		tracepoint_print_iter = (struct trace_iterator *)kzalloc(sizeof(*tracepoint_print_iter), GFP_KERNEL);
		if (!tracepoint_print_iter) {
			pr_err_once("ERROR: Failed to allocate trace iterator\n");
			tracepoint_printk = 0;
		} else {
			tracepoint_print_iter->tr = &global_trace;
			static_branch_enable(&tracepoint_printk_key);
		}
	}
	if (!alloc_cpumask_var(&tracing_buffer_mask, GFP_KERNEL))
		goto out;
	if (!alloc_cpumask_var(&global_trace.tracing_cpumask, GFP_KERNEL))
		goto out_free_buffer_mask;
	{
		// Unless a boot parameter asked for full buffers, the rings start at the smallest size and
		// tracing_update_buffers expands them on first use, so an unused tracer costs little
		// memory.
		int size = global_trace.ring_buffer_expanded ? (int)trace_buf_size : 1;
		cpumask_copy(tracing_buffer_mask, cpu_possible_mask);
		cpumask_copy(global_trace.tracing_cpumask, cpu_possible_mask);
		raw_spin_lock_init(&global_trace.start_lock);
		if (trace_create_savedcmd() < 0)
			goto out_free_cpumask;
		if (!zalloc_cpumask_var(&global_trace.pipe_cpumask, GFP_KERNEL))
			goto out_free_savedcmd;
		global_trace.trace_flags = trace_flags_default;
		if (allocate_trace_buffers(&global_trace, size) < 0) {
			pr_err_once("ERROR: tracer: failed to allocate ring buffer!\n");
			goto out_free_pipe_cpumask;
		}
	}
	if (global_trace.buffer_disabled)
		tracer_tracing_off(&global_trace);
	// Set before register_tracer, because registration applies the boot options and those consult
	// the current tracer.
	global_trace.current_trace = &nop_trace;
	raw_spin_lock_init(&global_trace.max_lock);
	spin_lock_init(&global_trace.snapshot_trigger_lock);
	ftrace_init_global_array_ops(&global_trace);
	for (int i = 0; i < 32; i++)
		global_trace.trace_flags_index[i] = (unsigned char)i;
	global_trace.flags = TRACE_ARRAY_FL_GLOBAL;
	INIT_LIST_HEAD(&global_trace.systems);
	INIT_LIST_HEAD(&global_trace.events);
	INIT_LIST_HEAD(&global_trace.hist_vars);
	INIT_LIST_HEAD(&global_trace.err_log);
	INIT_LIST_HEAD(&global_trace.func_probes);
	INIT_LIST_HEAD(&global_trace.mod_trace);
	INIT_LIST_HEAD(&global_trace.mod_notrace);
	list_add(&global_trace.list, &ftrace_trace_arrays);
	register_tracer(&nop_trace);
	register_ftrace_command(&ftrace_snapshot_cmd);
	init_function_trace();
	// Cleared only when the rings, the locks, the list entry and the nop tracer are all in place,
	// since writers may start as soon as it is 0.
	tracing_disabled = 0;
	atomic_notifier_chain_register(&panic_notifier_list, &trace_panic_notifier);
	register_die_notifier(&trace_die_notifier);
	// Applied again after registration, now that tracing is enabled; options already in the wanted
	// state are left alone by set_tracer_flag.
	apply_trace_boot_options();
	goto out;

out_free_pipe_cpumask:
	// The labels undo the set-up in reverse order, each falling through to those before it, so a
	// failure releases just what had been made by then.
	free_cpumask_var(global_trace.pipe_cpumask);
out_free_savedcmd:
	free_saved_cmdlines_buffer(savedcmd);
	savedcmd = nullptr;
out_free_cpumask:
	free_cpumask_var(global_trace.tracing_cpumask);
out_free_buffer_mask:
	free_cpumask_var(tracing_buffer_mask);
out:
	init_events();
}

/* After the early set-up: the trace events, then the boot instances,
 * which may enable some of them. Their directories come with the trace
 * file system's start-up. */
void __init trace_init(void)
{
	trace_event_init();
	// Without "trace_instance=" there is nothing to make and the locks are not taken.
	// trace_event_init comes first because a boot instance may enable events by name.
	if (!boot_instance_index)
		return;
	mutex_lock(&event_mutex);
	mutex_lock(&trace_types_lock);
	enable_instances();
	mutex_unlock(&trace_types_lock);
	mutex_unlock(&event_mutex);
}

} // extern "C"

/* ---- Enumeration maps in event formats ---- */

/* Exists from the subsystem initcalls until trace_eval_sync. */
static struct workqueue_struct *eval_map_wq;
static struct work_struct eval_map_work;

extern "C" {

/* Applies the image's maps to the formats of the built-in events. */
static void eval_map_work_func(struct work_struct *work)
{
	// The linker gathers the maps between these two symbols, so their distance is the number of
	// entries; an image without maps gives 0 and is left alone.
	int len = (int)(__stop_ftrace_eval_maps - __start_ftrace_eval_maps);
	if (len > 0)
		trace_event_update_all(__start_ftrace_eval_maps, len, nullptr);
}

/* The rewrite runs beside the later initcalls; without a queue it runs
 * here and now. */
static int __init trace_eval_init(void)
{
	INIT_WORK(&eval_map_work, eval_map_work_func);
	eval_map_wq = alloc_workqueue("eval_map_wq", WQ_UNBOUND, 0);
	if (!eval_map_wq) {
		pr_err("Unable to allocate eval_map_wq\n");
		eval_map_work_func(&eval_map_work);
		return -ENOMEM;
	}
	queue_work(eval_map_wq, &eval_map_work);
	return 0;
}

/* Waits for the rewrite before start-up ends. */
static int __init trace_eval_sync(void)
{
	// Destroying the queue waits for the work still on it. The pointer is null if the queue could
	// not be made, in which case the rewrite has already run directly.
	if (eval_map_wq)
		destroy_workqueue(eval_map_wq);
	eval_map_wq = nullptr;
	return 0;
}

/* A module's maps apply to its own events as it arrives. */
static int trace_module_notify(struct notifier_block *self, unsigned long val, void *data)
{
	struct module *mod = (struct module *)data;
	// Done while the module is still arriving, before its code can run and its events be used.
	// Modules with a bad taint or without maps are skipped.
	if (val == MODULE_STATE_COMING && !trace_module_has_bad_taint(mod) && mod->num_trace_evals > 0)
		trace_event_update_all(mod->trace_evals, (int)mod->num_trace_evals, mod);
	return NOTIFY_OK;
}

} // extern "C"

subsys_initcall(trace_eval_init);
late_initcall_sync(trace_eval_sync);

static struct notifier_block trace_module_nb = {.notifier_call = trace_module_notify, .priority = 0};

/* The debug file system's "tracing": where older tools look for the
 * trace file system, mounted there on first use. */
static struct dentry *trace_debugfs_dir;

extern "C" {

static struct vfsmount *trace_automount(struct dentry *mntpt, void *data)
{
	// get_fs_type takes a reference on the file system type that is needed only for the mount, so
	// it is dropped right after. A failure of either step gives null, which means nothing is
	// mounted there.
	struct file_system_type *type = get_fs_type("tracefs");
	if (!type)
		return nullptr;
	struct vfsmount *mnt = vfs_submount(mntpt, type, "tracefs", nullptr);
	put_filesystem(type);
	if (IS_ERR(mnt))
		return nullptr;
	mntget(mnt);
	return mnt;
}

/* 0, -EPERM under a tracefs lockdown, -ENODEV without tracefs. The top
 * level's own files live at the trace file system's root. */
static int tracing_init_dentry(void)
{
	if (security_locked_down(LOCKDOWN_TRACEFS)) {
		pr_warn("Tracing disabled due to lockdown\n");
		return -EPERM;
	}
	// A second call finds the directory made and returns 0. If the automount point cannot be
	// created the pointer stays null and the answer is still 0, because tracing works without this
	// older path.
	if (trace_debugfs_dir)
		return 0;
	if (WARN_ON(!tracefs_initialized()))
		return -ENODEV;
	trace_debugfs_dir = debugfs_create_automount("tracing", nullptr, trace_automount, nullptr);
	if (IS_ERR(trace_debugfs_dir))
		trace_debugfs_dir = nullptr;
	return 0;
}

} // extern "C"

/* The files of the top level and the instance directory, once the trace
 * file system is registered. */
static __init int tracer_init_tracefs(void)
{
	if (tracing_disabled || !tracefs_initialized() || tracing_init_dentry())
		return 0;
	trace_access_lock_init();
	// Called before the two locks are taken below; the files that follow are made under both, so
	// no instance or tracer can come or go half-way.
	event_trace_init();
	mutex_lock(&event_mutex);
	mutex_lock(&trace_types_lock);
	init_tracer_tracefs(&global_trace, nullptr);
	ftrace_init_tracefs_toplevel(&global_trace, nullptr);
	for (struct tracer *t = trace_types; t; t = t->next)
		create_trace_option_files(&global_trace, t);
	// From here on a tracer registered later gets its top-level option files from
	// add_tracer_options; those registered before were handled by the loop just above.
	global_files_made = true;
	trace_instance_dir = tracefs_create_instance_dir("instances", nullptr, instance_mkdir, instance_rmdir);
	if (IS_ERR(trace_instance_dir)) {
		trace_instance_dir = nullptr;
		pr_err("ERROR: Failed to create instances directory\n");
	}
	/* Instances made at boot before the file system existed. */
	struct trace_array *tr;
	list_for_each_entry(tr, &ftrace_trace_arrays, list) {
		// Skips the top level, which has its files already, and instances that have a directory.
		// One failed directory is reported and the others are still tried.
		if (tr == &global_trace || tr->dir || !trace_instance_dir)
			continue;
		if (trace_array_create_dir(tr) < 0)
			pr_warn("Tracing: Failed to create instance directory\n");
	}
	mutex_unlock(&trace_types_lock);
	mutex_unlock(&event_mutex);
	register_module_notifier(&trace_module_nb);
	return 0;
}
fs_initcall(tracer_init_tracefs);

/* Whether name is an entry of the tab-separated text. */
static bool in_tabbed(const char *text, const char *name)
{
	// Compares whole entries by length and text: in "foo\tbar\t" the name "bar" matches, while
	// "ba" does not, since 3 differs from 2.
	size_t len = strlen(name);
	for (const char *p = text; *p;) {
		const char *tab = strchr(p, '\t');
		size_t n = tab ? (size_t)(tab - p) : strlen(p);
		if (n == len && strncmp(p, name, len) == 0)
			return true;
		if (!tab)
			break;
		p = tab + 1;
	}
	return false;
}

/* The physical range after a boot instance's "@": "ADDR:SIZE", or the
 * name of a region reserved with "reserve_mem=". */
static bool __init boot_instance_range(const char *name, char *at, phys_addr_t *start, phys_addr_t *size)
{
	// A leading digit means an address, anything else a region name. For "0x10000000:1M" the
	// address is parsed up to the colon and the size after it becomes 1048576. A zero address or
	// size, or a missing colon, is reported and gives false, and the caller skips that instance.
	if (!isdigit((unsigned char)*at)) {
		if (reserve_mem_find_by_name(at, start, size))
			return true;
		pr_warn("Failed to map boot instance %s to %s\n", name, at);
		return false;
	}
	char *end;
	*start = memparse(at, &end);
	if (!*start) {
		pr_warn("Tracing: Invalid boot instance address for %s\n", name);
		return false;
	}
	if (*end != ':') {
		pr_warn("Tracing: No size specified for instance %s\n", name);
		return false;
	}
	*size = memparse(end + 1, &end);
	if (!*size) {
		pr_warn("Tracing: Invalid boot instance size for %s\n", name);
		return false;
	}
	return true;
}

/* "trace_instance=NAME^FLAG...@RANGE,EVENT...". Caller holds
 * trace_types_lock. */
static void __init enable_instances(void)
{
	char *curr = boot_instance_info;
	for (char *tok; (tok = strsep(&curr, "\t"));) {
		if (!*tok)
			continue;
		// Takes an entry apart in place. "foo^traceoff@map,sched" splits at the comma, leaving the
		// events "sched" in tok; cutting at "@" leaves at as "map"; splitting at "^" gives the
		// name "foo" and the flags "traceoff".
		char *name = strsep(&tok, ",");
		char *at = strchr(name, '@');
		if (at)
			*at++ = '\0';
		char *flags_text = name;
		name = strsep(&flags_text, "^");
		if (!*name)
			continue;
		bool traceoff = false, traceprintk = false;
		for (char *flag; flags_text && (flag = strsep(&flags_text, "^"));) {
			if (!*flag)
				continue;
			if (strcmp(flag, "traceoff") == 0)
				traceoff = true;
			else if (strcmp(flag, "printk") == 0 || strcmp(flag, "traceprintk") == 0 ||
				 strcmp(flag, "trace_printk") == 0)
				traceprintk = true;
			else
				pr_info("Tracing: Invalid instance flag '%s' for %s\n", flag, name);
		}
		unsigned long addr = 0, size = 0;
		if (at) {
			phys_addr_t start = 0, len = 0;
			if (!boot_instance_range(name, at, &start, &len))
				continue;
			addr = (unsigned long)memremap(start, len, MEMREMAP_WB);
			if (!addr) {
				pr_warn("Tracing: Failed to map boot instance %s\n", name);
				continue;
			}
			size = (unsigned long)len;
			pr_info("Tracing: mapped boot instance %s at physical memory %pa of size 0x%lx\n", name, &start,
				size);
		} else if (in_tabbed(boot_snapshot_info, name)) {
			allocate_snapshot = true;
		}
		struct trace_array *tr = trace_array_create_systems(name, nullptr, addr, size);
		if (IS_ERR(tr)) {
			pr_warn("Tracing: Failed to create instance buffer '%s' (%ld)\n", name, PTR_ERR(tr));
			// The request for a full spare may not have been used if creation failed early, so it
			// is withdrawn lest the next instance receive it.
			allocate_snapshot = false;
			continue;
		}
		if (addr) {
			/* Its trace outlives this boot: user space may not remove it. */
			tr->flags |= TRACE_ARRAY_FL_BOOT;
			// This extra reference keeps the count above the creation's single one, so removal is
			// refused by the count as well as by the flag.
			tr->ref++;
		}
		if (traceoff)
			tracer_tracing_off(tr);
		if (traceprintk) {
			// The same hand-over as in set_tracer_flag: the old owner loses its flag, then this
			// instance becomes the target and gets it.
			printk_trace->trace_flags &= ~TRACE_ITER_TRACE_PRINTK;
			printk_trace = tr;
			tr->trace_flags |= TRACE_ITER_TRACE_PRINTK;
		}
		// Events come last, after recording may have been switched off, so "traceoff" holds before
		// the first of them can write a record.
		if (tok && *tok)
			early_enable_events(tr, tok, false);
	}
}

/* At the end of boot: the snapshots "ftrace_boot_snapshot" asked for. */
static __init int ftrace_boot_snapshot(void)
{
	if (!snapshot_at_boot)
		return 0;
	mutex_lock(&trace_types_lock);
	struct trace_array *tr;
	list_for_each_entry(tr, &ftrace_trace_arrays, list) {
		// Only instances whose spare was allocated at boot can take a snapshot; for the others the
		// attempt would switch their recording off.
		if (!tr->allocated_snapshot)
			continue;
		tracing_snapshot_instance(tr);
		// Written after the swap, so the note stands in the ring now being recorded and marks
		// where the saved trace ended. The length 26 counts the newline but not the NUL.
		__trace_array_puts(tr, _THIS_IP_, "** Boot snapshot taken **\n", 26);
	}
	mutex_unlock(&trace_types_lock);
	return 0;
}
late_initcall(ftrace_boot_snapshot);

/* The kernel's tracing switches. Without the console iterator made at
 * boot, "tracepoint_printk" stays 0. */
int tracepoint_printk_sysctl(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
					loff_t *ppos)
{
	mutex_lock(&tracepoint_printk_mutex);
	// The old value is kept so that the static key is switched only when the setting really
	// changed. Forcing 0 without an iterator also undoes what was just written, so the key cannot
	// go on and lead output_printk to a null iterator.
	int save = tracepoint_printk;
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (!tracepoint_print_iter)
		tracepoint_printk = 0;
	if (save != tracepoint_printk) {
		if (tracepoint_printk)
			static_key_enable(&tracepoint_printk_key.key);
		else
			static_key_disable(&tracepoint_printk_key.key);
	}
	mutex_unlock(&tracepoint_printk_mutex);
	return ret;
}

static const struct ctl_table trace_sysctls[] = {
	{
		.procname = "ftrace_dump_on_oops",
		.data = ftrace_dump_on_oops,
		.maxlen = sizeof(ftrace_dump_on_oops),
		.mode = 0644,
		.proc_handler = proc_dostring,
	},
	{
		.procname = "traceoff_on_warning",
		.data = &__disable_trace_on_warning,
		.maxlen = sizeof(__disable_trace_on_warning),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "tracepoint_printk",
		.data = &tracepoint_printk,
		.maxlen = sizeof(tracepoint_printk),
		.mode = 0644,
		.proc_handler = tracepoint_printk_sysctl,
	},
};

static __init int init_trace_sysctls(void)
{
	register_sysctl_init("kernel", trace_sysctls);
	return 0;
}
subsys_initcall(init_trace_sysctls);

static __init int late_trace_init(void)
{
	// With "tp_printk_stop_on_boot" the console copy ends here, at the last initcall level. The
	// mutex keeps the value and the key in step with a sysctl write at the same time.
	if (tracepoint_printk && tracepoint_printk_stop_on_boot) {
		mutex_lock(&tracepoint_printk_mutex);
		tracepoint_printk = 0;
		static_key_disable(&tracepoint_printk_key.key);
		mutex_unlock(&tracepoint_printk_mutex);
	}
	// Still set means no tracer of that name was registered during boot. Clearing it also stops a
	// tracer registered later from being started by the old request.
	if (default_bootup_tracer) {
		pr_info("ftrace bootup tracer '%s' not registered.\n", default_bootup_tracer);
		default_bootup_tracer = nullptr;
	}
	return 0;
}
late_initcall_sync(late_trace_init);
