// Text forms of trace records: the context columns every line starts
// with, the printers of the core's own record kinds, the registry of
// record printers by type, and the file headers.
#include <korvu/ctype.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/rwsem.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/trace.h>
#include <korvu/trace_output.h>
#include <korvu/trace_events.h>
#include <korvu/sched.h>
#include <korvu/cpumask.h>

#include "trace_internal.h"

/* The core options: on at boot, and their names by bit. */
const unsigned int trace_flags_default =
	TRACE_ITER_PRINT_PARENT | TRACE_ITER_PRINTK | TRACE_ITER_ANNOTATE | TRACE_ITER_CONTEXT_INFO |
	TRACE_ITER_RECORD_CMD | TRACE_ITER_OVERWRITE | TRACE_ITER_IRQ_INFO | TRACE_ITER_MARKERS |
	TRACE_ITER_TRACE_PRINTK | TRACE_ITER_HASH_PTR | TRACE_ITER_FUNCTION;

// The position in this table is the bit number of the option, so a new name must go in at the
// place of its flag. The size check below catches a missing entry but not two swapped ones.
const char *const trace_options[] = {
	"print-parent", "sym-offset", "sym-addr", "verbose", "raw", "hex", "bin", "block", "fields",
	"trace_printk", "annotate", "userstacktrace", "sym-userobj", "printk-msg-only", "context-info",
	"latency-format", "record-cmd", "record-tgid", "overwrite", "disable_on_free", "irq-info", "markers",
	"event-fork", "trace_printk_dest", "pause-on-trace", "hash-ptr", "function-trace", "function-fork",
	"display-graph", "stacktrace", nullptr,
};
static_assert(sizeof(trace_options) / sizeof(trace_options[0]) == TRACE_ITER_LAST_BIT + 1);

/* The registry: chains by type modulo EVENT_HASHSIZE. Its lock also
 * guards the list of trace events. */
DECLARE_RWSEM(trace_event_sem);
// Masking with EVENT_HASHSIZE - 1 picks the chain, which equals the modulo only while the size is
// a power of two.
static struct trace_event *event_hash[EVENT_HASHSIZE];
// Numbers up to __TRACE_LAST_TYPE belong to the core's fixed kinds; dynamic ones are handed out
// above them.
static int next_event_type = __TRACE_LAST_TYPE + 1;

// Stands in for a printer an event does not supply, so callers can call through the table without
// a null check. It reports the record as handled and prints nothing.
static enum print_line_t trace_nop_print(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	return TRACE_TYPE_HANDLED;
}

extern "C" {

// Takes no lock: an event that may be unregistered stays valid only while the caller holds
// trace_event_sem. Returns null for an unknown type.
struct trace_event *ftrace_find_event(int type)
{
	for (struct trace_event *e = event_hash[type & (EVENT_HASHSIZE - 1)]; e; e = e->next)
		if (e->type == type)
			return e;
	return nullptr;
}

// Returns the event's type, or 0 on failure. An event with type 0 gets the next dynamic number; a
// preset type must lie in the core's range and not be taken yet. Missing printers are filled into
// the event's own table, so that table must be writable, and events sharing it all see the change.
int register_trace_event(struct trace_event *event)
{
	int ret = 0;
	down_write(&trace_event_sem);
	if (!event->type) {
		// The dynamic numbers have run out; ret is still 0, which callers read as failure.
		if (next_event_type > TRACE_EVENT_TYPE_MAX)
			goto out;
		event->type = next_event_type++;
	} else if (event->type > __TRACE_LAST_TYPE || ftrace_find_event(event->type)) {
		goto out;
	}
	if (!event->funcs->trace)
		event->funcs->trace = trace_nop_print;
	if (!event->funcs->raw)
		event->funcs->raw = trace_nop_print;
	if (!event->funcs->hex)
		event->funcs->hex = trace_nop_print;
	if (!event->funcs->binary)
		event->funcs->binary = trace_nop_print;
	{
		// The new event goes in at the head of its chain, with no order among the types there.
		struct trace_event **head = &event_hash[event->type & (EVENT_HASHSIZE - 1)];
		event->next = *head;
		*head = event;
	}
	ret = event->type;
out:
	up_write(&trace_event_sem);
	return ret;
}

/* Caller holds trace_event_sem for writing. A dynamic type is given out
 * again only after the counter wraps, which it never does here. */
int __unregister_trace_event(struct trace_event *event)
{
	// Walks the links rather than the events, so unlinking the first one needs no special case. An
	// event that is not in the chain leaves it unchanged.
	for (struct trace_event **p = &event_hash[event->type & (EVENT_HASHSIZE - 1)]; *p; p = &(*p)->next)
		if (*p == event) {
			*p = event->next;
			break;
		}
	return 0;
}

int unregister_trace_event(struct trace_event *event)
{
	down_write(&trace_event_sem);
	__unregister_trace_event(event);
	up_write(&trace_event_sem);
	return 0;
}

// Prints a code address as a symbol, with the offset into it or the raw address added when the
// flags ask. An address of zero prints as a plain 0. Returns nonzero while the text still fits.
int seq_print_ip_sym(struct trace_seq *s, unsigned long ip, unsigned long sym_flags)
{
	if (!ip) {
		trace_seq_putc(s, '0');
		return !trace_seq_has_overflowed(s);
	}
	if (sym_flags & TRACE_ITER_SYM_OFFSET)
		trace_seq_printf(s, "%pS", (void *)ip);
	else
		trace_seq_printf(s, "%ps", (void *)ip);
	if (sym_flags & TRACE_ITER_SYM_ADDR)
		trace_seq_printf(s, " <%016lx>", ip);
	return !trace_seq_has_overflowed(s);
}

// Prints five characters: interrupt state, reschedule state, context, then the two halves of the
// preempt count. A dot means nothing to report.
int trace_print_lat_fmt(struct trace_seq *s, struct trace_entry *entry)
{
	unsigned int f = entry->flags;
	// The order of the tests matters: the combined case must come before either single one, or D
	// would never appear.
	char irqs = (f & TRACE_FLAG_IRQS_OFF) && (f & TRACE_FLAG_BH_OFF) ? 'D'
		    : (f & TRACE_FLAG_IRQS_OFF)			    ? 'd'
		    : (f & TRACE_FLAG_BH_OFF)				    ? 'b'
		    : (f & TRACE_FLAG_IRQS_NOSUPPORT)			    ? 'X'
									    : '.';
	bool nr = f & TRACE_FLAG_NEED_RESCHED, pr = f & TRACE_FLAG_PREEMPT_RESCHED;
	char resched = nr && pr ? 'N' : nr ? 'n' : pr ? 'p' : '.';
	bool nmi = f & TRACE_FLAG_NMI, hard = f & TRACE_FLAG_HARDIRQ, soft = f & TRACE_FLAG_SOFTIRQ;
	// NMI outranks hard interrupt, which outranks soft interrupt; the capitals mark the two
	// combinations, NMI with hardirq and hardirq with softirq.
	char ctx = nmi && hard ? 'Z' : nmi ? 'z' : hard && soft ? 'H' : hard ? 'h' : soft ? 's' : '.';
	trace_seq_printf(s, "%c%c%c", irqs, resched, ctx);
	// The low four bits are printed first: a count of 0x21 shows as "12", and 0x20 as ".2".
	unsigned int low = entry->preempt_count & 0xf, high = (entry->preempt_count >> 4) & 0xf;
	trace_seq_putc(s, low ? "0123456789abcdef"[low] : '.');
	trace_seq_putc(s, high ? "0123456789abcdef"[high] : '.');
	return !trace_seq_has_overflowed(s);
}

// Rounds to the nearest microsecond, so 1500 gives 2, whereas nsecs_to_usecs cuts off and gives 1.
unsigned long long ns2usecs(u64 nsec) { return (nsec + 500) / 1000; }
unsigned long long nsecs_to_usecs(u64 nsecs) { return nsecs / 1000; }

// Marks a long delay, given in nanoseconds. The table runs from large to small, so the first limit
// exceeded is the highest one: 150000 gives '!'. The comparison is strict, so exactly 10000 gives
// a blank.
char trace_find_mark(unsigned long long d)
{
	static const struct {
		unsigned long long val;
		char sym;
	} mark[] = {
		{1000000000ULL, '$'}, {100000000ULL, '@'}, {10000000ULL, '*'},
		{1000000ULL, '#'},    {100000ULL, '!'},    {10000ULL, '+'},
	};
	for (auto &m : mark)
		if (d > m.val)
			return m.sym;
	return ' ';
}

// The columns of the latency format: the time since the buffer's start and, where the format shows
// it, the gap to the next record. Clocks that do not count in nanoseconds are printed as raw
// numbers.
int trace_print_lat_context(struct trace_iterator *iter)
{
	struct trace_array *tr = iter->tr;
	struct trace_seq *s = &iter->seq;
	struct trace_entry *entry = iter->ent;
	// Without a later record the gap becomes zero; the subtraction below would otherwise wrap
	// around.
	u64 next_ts = iter->next_ts > iter->ts ? iter->next_ts : iter->ts;
	bool in_ns = iter->iter_flags & TRACE_FILE_TIME_IN_NS;
	u64 start = iter->array_buffer ? iter->array_buffer->time_start : 0;
	// A record stamped before the buffer's start shows zero, for the same reason.
	unsigned long long abs_usecs = iter->ts > start ? iter->ts - start : 0;
	unsigned long long rel_usecs = next_ts - iter->ts;
	// From here on both values are in microseconds for a nanosecond clock, despite the unchanged
	// names of the printing paths; otherwise they stay in clock units.
	if (in_ns) {
		abs_usecs = ns2usecs(abs_usecs);
		rel_usecs = ns2usecs(rel_usecs);
	}
	char comm[TASK_COMM_LEN];
	trace_find_cmdline(entry->pid, comm);
	if (tr->trace_flags & TRACE_ITER_VERBOSE) {
		trace_seq_printf(s, "%16s %7d %3d %d %08x %08lx ", comm, entry->pid, iter->cpu, entry->flags,
				 entry->preempt_count & 0xf, (unsigned long)iter->idx);
		if (in_ns)
			trace_seq_printf(s, "[%08llx] %ld.%03ldms (+%ld.%03ldms): ", (unsigned long long)(iter->ts / 1000),
					 (long)(abs_usecs / 1000), (long)(abs_usecs % 1000), (long)(rel_usecs / 1000),
					 (long)(rel_usecs % 1000));
		else
			trace_seq_printf(s, "[%016llx] %lld (+%lld): ", (unsigned long long)iter->ts, abs_usecs, rel_usecs);
	} else {
		trace_seq_printf(s, "%8.8s-%-7d %3d", comm, entry->pid, iter->cpu);
		trace_print_lat_fmt(s, entry);
		if (in_ns)
			trace_seq_printf(s, " %4lldus%c: ", abs_usecs, trace_find_mark(rel_usecs * 1000));
		else
			trace_seq_printf(s, " %4lld: ", abs_usecs);
	}
	return !trace_seq_has_overflowed(s);
}

// The columns of the normal format: task, optional thread group, CPU, optional state characters
// and time. print_func_help_header prints headings that line up with these widths, so change both
// together.
int trace_print_context(struct trace_iterator *iter)
{
	struct trace_array *tr = iter->tr;
	struct trace_seq *s = &iter->seq;
	struct trace_entry *entry = iter->ent;
	char comm[TASK_COMM_LEN];

	trace_find_cmdline(entry->pid, comm);
	trace_seq_printf(s, "%16s-%-7d ", comm, entry->pid);
	if (tr->trace_flags & TRACE_ITER_RECORD_TGID) {
		int tgid = trace_find_tgid(entry->pid);
		// An unknown thread group is shown as dashes of the same width, which keeps the later
		// columns aligned.
		if (tgid)
			trace_seq_printf(s, "(%7d) ", tgid);
		else
			trace_seq_puts(s, "(-------) ");
	}
	trace_seq_printf(s, "[%03d] ", iter->cpu);
	if (tr->trace_flags & TRACE_ITER_IRQ_INFO)
		trace_print_lat_fmt(s, entry);
	if (iter->iter_flags & TRACE_FILE_TIME_IN_NS) {
		// 1234567890 ns rounds to 1234568 us and prints as 1.234568.
		unsigned long long us = ns2usecs(iter->ts);
		trace_seq_printf(s, " %5lu.%06lu: ", (unsigned long)(us / 1000000), (unsigned long)(us % 1000000));
	} else {
		trace_seq_printf(s, " %12llu: ", (unsigned long long)iter->ts);
	}
	return !trace_seq_has_overflowed(s);
}

/* What every output function returns: a line cut short by a full
 * sequence buffer is partial. */
enum print_line_t trace_handle_return(struct trace_seq *s)
{
	return trace_seq_has_overflowed(s) ? TRACE_TYPE_PARTIAL_LINE : TRACE_TYPE_HANDLED;
}

} // extern "C"

// Passes on only the options the symbol printers look at, so that no other option bit reaches a
// printer's flags.
static unsigned long sym_flags_of(struct trace_iterator *iter)
{
	return iter->tr->trace_flags & (TRACE_ITER_PRINT_PARENT | TRACE_ITER_SYM_OFFSET | TRACE_ITER_SYM_ADDR);
}

static void print_fn_pair(struct trace_iterator *iter, int flags, unsigned long ip, unsigned long parent_ip)
{
	struct trace_seq *s = &iter->seq;
	seq_print_ip_sym(s, ip, flags);
	// A zero parent is left out entirely instead of being printed as 0.
	if ((flags & TRACE_ITER_PRINT_PARENT) && parent_ip) {
		trace_seq_puts(s, " <-");
		seq_print_ip_sym(s, parent_ip, flags);
	}
}

static enum print_line_t trace_fn_trace(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	struct ftrace_entry *f = (struct ftrace_entry *)iter->ent;
	print_fn_pair(iter, flags, f->ip, f->parent_ip);
	trace_seq_putc(&iter->seq, '\n');
	return trace_handle_return(&iter->seq);
}

static enum print_line_t trace_fn_raw(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	struct ftrace_entry *f = (struct ftrace_entry *)iter->ent;
	trace_seq_printf(&iter->seq, "%lx %lx\n", f->ip, f->parent_ip);
	return trace_handle_return(&iter->seq);
}

static enum print_line_t trace_fn_hex(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	struct ftrace_entry *f = (struct ftrace_entry *)iter->ent;
	// The hex and binary forms write the two addresses at the machine's word size, with no newline
	// or separator of their own.
	trace_seq_putmem_hex(&iter->seq, &f->ip, sizeof(f->ip));
	trace_seq_putmem_hex(&iter->seq, &f->parent_ip, sizeof(f->parent_ip));
	return trace_handle_return(&iter->seq);
}

static enum print_line_t trace_fn_bin(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	struct ftrace_entry *f = (struct ftrace_entry *)iter->ent;
	trace_seq_putmem(&iter->seq, &f->ip, sizeof(f->ip));
	trace_seq_putmem(&iter->seq, &f->parent_ip, sizeof(f->parent_ip));
	return trace_handle_return(&iter->seq);
}

static enum print_line_t trace_stack_print(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	struct stack_entry *f = (struct stack_entry *)iter->ent;
	struct trace_seq *s = &iter->seq;
	// The record has no fixed length, so its end comes from the size in the iterator.
	unsigned long *end = (unsigned long *)((char *)iter->ent + iter->ent_size);

	trace_seq_puts(s, "<stack trace>\n");
	// An entry of all ones also ends the trace, ahead of the record's end.
	for (unsigned long *p = f->caller; p < end && *p != ~0UL; p++) {
		// Once the sequence is full, further entries cannot fit; the return value below reports
		// the line as partial.
		if (trace_seq_has_overflowed(s))
			break;
		trace_seq_puts(s, " => ");
		// This marker is not a code address, so it must be caught before the symbol lookup.
		if (*p == FTRACE_TRAMPOLINE_MARKER) {
			trace_seq_puts(s, "[FTRACE TRAMPOLINE]\n");
			continue;
		}
		seq_print_ip_sym(s, *p, flags);
		trace_seq_putc(s, '\n');
	}
	return trace_handle_return(s);
}

static enum print_line_t trace_print_print(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	struct print_entry *f = (struct print_entry *)iter->ent;
	seq_print_ip_sym(&iter->seq, f->ip, flags);
	// The stored text supplies any newline; none is added here.
	trace_seq_printf(&iter->seq, ": %s", f->buf);
	return trace_handle_return(&iter->seq);
}

static enum print_line_t trace_print_raw(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	struct print_entry *f = (struct print_entry *)iter->ent;
	trace_seq_printf(&iter->seq, "# %lx %s", f->ip, f->buf);
	return trace_handle_return(&iter->seq);
}

static enum print_line_t trace_bputs_print(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	struct bputs_entry *f = (struct bputs_entry *)iter->ent;
	seq_print_ip_sym(&iter->seq, f->ip, flags);
	trace_seq_puts(&iter->seq, ": ");
	trace_seq_puts(&iter->seq, f->str);
	return trace_handle_return(&iter->seq);
}

static enum print_line_t trace_bputs_raw(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	struct bputs_entry *f = (struct bputs_entry *)iter->ent;
	trace_seq_printf(&iter->seq, ": %lx : ", f->ip);
	trace_seq_puts(&iter->seq, f->str);
	return trace_handle_return(&iter->seq);
}

static enum print_line_t trace_raw_data(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	struct raw_data_entry *f = (struct raw_data_entry *)iter->ent;
	unsigned char *end = (unsigned char *)iter->ent + iter->ent_size;
	trace_seq_printf(&iter->seq, "# %x buf:", f->id);
	// Dumps everything up to the end of the record, so padding inside the recorded size is shown
	// as well.
	for (unsigned char *p = (unsigned char *)f->buf; p < end; p++)
		trace_seq_printf(&iter->seq, " %02x", *p);
	trace_seq_putc(&iter->seq, '\n');
	return trace_handle_return(&iter->seq);
}

// Prints one line for a run of identical calls, with how often they repeated and when the last one
// happened. The record stores that time as a distance back from its own timestamp.
static enum print_line_t trace_func_repeats_print(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	struct func_repeats_entry *f = (struct func_repeats_entry *)iter->ent;
	struct trace_seq *s = &iter->seq;
	// The distance is kept in two parts: a top half of 1 and a bottom half of 5 give 4294967301.
	// The cast must come before the shift, or the top half would be lost.
	u64 delta = ((u64)f->top_delta_ts << 32) | f->bottom_delta_ts;
	u64 last = iter->ts - delta;

	print_fn_pair(iter, flags, f->ip, f->parent_ip);
	trace_seq_printf(s, " (repeats: %u, last_ts:", f->count);
	if (iter->iter_flags & TRACE_FILE_TIME_IN_NS) {
		u64 us = ns2usecs(last);
		trace_seq_printf(s, " %5lu.%06lu", (unsigned long)(us / 1000000), (unsigned long)(us % 1000000));
	} else {
		trace_seq_printf(s, " %12llu", (unsigned long long)last);
	}
	trace_seq_puts(s, ")\n");
	return trace_handle_return(s);
}

static enum print_line_t trace_func_repeats_raw(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	struct func_repeats_entry *f = (struct func_repeats_entry *)iter->ent;
	u64 delta = ((u64)f->top_delta_ts << 32) | f->bottom_delta_ts;
	trace_seq_printf(&iter->seq, "%lu %lu %u %llu\n", f->ip, f->parent_ip, f->count, (unsigned long long)delta);
	return trace_handle_return(&iter->seq);
}

static enum print_line_t trace_bprint_print(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	struct bprint_entry *f = (struct bprint_entry *)iter->ent;
	seq_print_ip_sym(&iter->seq, f->ip, flags);
	trace_seq_puts(&iter->seq, ": ");
	// The record holds the format pointer and the binary arguments; the text is only put together
	// here, at read time.
	trace_seq_bprintf(&iter->seq, f->fmt, f->buf);
	return trace_handle_return(&iter->seq);
}

static enum print_line_t trace_bprint_raw(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	struct bprint_entry *f = (struct bprint_entry *)iter->ent;
	trace_seq_printf(&iter->seq, ": %lx : ", f->ip);
	trace_seq_bprintf(&iter->seq, f->fmt, f->buf);
	return trace_handle_return(&iter->seq);
}

// The order in each table is trace, raw, hex, binary. Null slots are replaced with trace_nop_print
// when the event is registered.
static struct trace_event_functions trace_fn_funcs = {trace_fn_trace, trace_fn_raw, trace_fn_hex, trace_fn_bin};
static struct trace_event_functions trace_stack_funcs = {trace_stack_print, nullptr, nullptr, nullptr};
static struct trace_event_functions trace_print_funcs = {trace_print_print, trace_print_raw, nullptr, nullptr};
static struct trace_event_functions trace_bputs_funcs = {trace_bputs_print, trace_bputs_raw, nullptr, nullptr};
static struct trace_event_functions trace_bprint_funcs = {trace_bprint_print, trace_bprint_raw, nullptr, nullptr};
// The same printer serves both forms, since the data has no symbolic view.
static struct trace_event_functions trace_raw_data_funcs = {trace_raw_data, trace_raw_data, nullptr, nullptr};
static struct trace_event_functions trace_func_repeats_funcs = {trace_func_repeats_print, trace_func_repeats_raw,
								nullptr, nullptr};

static struct trace_event core_events[] = {
	{nullptr, TRACE_FN, &trace_fn_funcs},
	{nullptr, TRACE_STACK, &trace_stack_funcs},
	{nullptr, TRACE_PRINT, &trace_print_funcs},
	{nullptr, TRACE_BPUTS, &trace_bputs_funcs},
	{nullptr, TRACE_BPRINT, &trace_bprint_funcs},
	{nullptr, TRACE_RAW_DATA, &trace_raw_data_funcs},
	{nullptr, TRACE_FUNC_REPEATS, &trace_func_repeats_funcs},
};

extern "C" {

// Kinds already registered are skipped, so a second call does no harm. The first refusal stops the
// loop and leaves the earlier ones registered.
int init_events(void)
{
	for (auto &e : core_events)
		if (!ftrace_find_event(e.type) && !register_trace_event(&e))
			return -EBUSY;
	return 0;
}

/* The message alone of the three printk records ("printk-msg-only"). A
 * record of another kind is a caller's mistake: warned, and read as the
 * kind asked for. */
enum print_line_t trace_print_bputs_msg_only(struct trace_iterator *iter)
{
	struct bputs_entry *field = (struct bputs_entry *)iter->ent;
	WARN_ON_ONCE(iter->ent->type != TRACE_BPUTS);
	trace_seq_puts(&iter->seq, field->str);
	return trace_handle_return(&iter->seq);
}

enum print_line_t trace_print_bprintk_msg_only(struct trace_iterator *iter)
{
	struct bprint_entry *field = (struct bprint_entry *)iter->ent;
	WARN_ON_ONCE(iter->ent->type != TRACE_BPRINT);
	trace_seq_bprintf(&iter->seq, field->fmt, field->buf);
	return trace_handle_return(&iter->seq);
}

enum print_line_t trace_print_printk_msg_only(struct trace_iterator *iter)
{
	struct print_entry *field = (struct print_entry *)iter->ent;
	WARN_ON_ONCE(iter->ent->type != TRACE_PRINT);
	trace_seq_printf(&iter->seq, "%s", field->buf);
	return trace_handle_return(&iter->seq);
}

// Prints nothing when "context-info" is off, yet still reports whether the sequence has room.
bool trace_print_context_columns(struct trace_iterator *iter)
{
	if (iter->tr->trace_flags & TRACE_ITER_CONTEXT_INFO) {
		if (iter->iter_flags & TRACE_FILE_LAT_FMT)
			trace_print_lat_context(iter);
		else
			trace_print_context(iter);
	}
	return !trace_seq_has_overflowed(&iter->seq);
}

// Chooses the form of one record in a fixed order: message only, then raw, then the normal text.
// Message-only output therefore wins over "raw" and has no context columns.
enum print_line_t print_trace_fmt_line(struct trace_iterator *iter)
{
	struct trace_array *tr = iter->tr;
	struct trace_seq *s = &iter->seq;
	struct trace_entry *entry = iter->ent;
	unsigned int flags = tr->trace_flags;

	if ((flags & TRACE_ITER_PRINTK) && (flags & TRACE_ITER_PRINTK_MSGONLY)) {
		if (entry->type == TRACE_PRINT)
			return trace_print_printk_msg_only(iter);
		if (entry->type == TRACE_BPUTS)
			return trace_print_bputs_msg_only(iter);
		if (entry->type == TRACE_BPRINT)
			return trace_print_bprintk_msg_only(iter);
	}

	struct trace_event *event = ftrace_find_event(entry->type);
	if (flags & TRACE_ITER_RAW) {
		if (flags & TRACE_ITER_CONTEXT_INFO)
			trace_seq_printf(s, "%d %d %llu ", entry->pid, iter->cpu, (unsigned long long)iter->ts);
		if (!event) {
			trace_seq_printf(s, "%d ?\n", entry->type);
			return trace_handle_return(s);
		}
		// Raw printers get no symbol flags, because they print addresses as numbers.
		return event->funcs->raw(iter, 0, event);
	}
	// With the columns already cut short there is no point in running the event's printer.
	if (!trace_print_context_columns(iter))
		return TRACE_TYPE_PARTIAL_LINE;
	if (event)
		return event->funcs->trace(iter, (int)sym_flags_of(iter), event);
	trace_seq_printf(s, "Unknown type %d\n", entry->type);
	return trace_handle_return(s);
}

void print_event_info(struct array_buffer *buf, struct seq_file *m, unsigned long entries, unsigned long total)
{
	seq_printf(m, "# entries-in-buffer/entries-written: %lu/%lu   #P:%d\n", entries, total, num_online_cpus());
	seq_puts(m, "#\n");
}

// Prints the column headings, with a wider gap when thread groups are shown. The variant with
// state characters adds a legend that points at each of the five characters trace_print_lat_fmt
// writes.
void print_func_help_header(struct seq_file *m, unsigned int flags)
{
	bool tgid = flags & TRACE_ITER_RECORD_TGID;
	if (flags & TRACE_ITER_IRQ_INFO) {
		static const char space[] = "            ";
		// The precision cuts the padding string: 2 blanks normally, 12 with the thread group. The
		// 10 extra match the width of "(%7d) ".
		int prec = tgid ? 12 : 2;
		seq_printf(m, "#                            %.*s  _-----=> irqs-off/BH-disabled\n", prec, space);
		seq_printf(m, "#                            %.*s / _----=> need-resched\n", prec, space);
		seq_printf(m, "#                            %.*s| / _---=> hardirq/softirq\n", prec, space);
		seq_printf(m, "#                            %.*s|| / _--=> preempt-depth\n", prec, space);
		seq_printf(m, "#                            %.*s||| / _-=> migrate-disable\n", prec, space);
		seq_printf(m, "#                            %.*s|||| /     delay\n", prec, space);
		// With a precision of 2 only the leading blanks of this text are printed, so the TGID
		// label disappears without a second format.
		seq_printf(m, "#           TASK-PID  %.*s CPU#  |||||  TIMESTAMP  FUNCTION\n", prec, "     TGID   ");
		seq_printf(m, "#              | |    %.*s   |   |||||     |         |\n", prec, "       |    ");
		return;
	}
	seq_printf(m, "#           TASK-PID    %s CPU#     TIMESTAMP  FUNCTION\n", tgid ? "   TGID   " : "");
	seq_printf(m, "#              | |      %s   |         |         |\n", tgid ? "     |    " : "");
}

// A reader holds this from looking up an event until its printer is done, since unregistering
// takes the same semaphore for writing.
void trace_event_read_lock(void) { down_read(&trace_event_sem); }

void trace_event_read_unlock(void) { up_read(&trace_event_sem); }

/* Helpers of the generated event printers. */

enum print_line_t trace_raw_output_prep(struct trace_iterator *iter, struct trace_event *trace_event)
{
	// The event is embedded in its call structure, so this holds only for events that are members
	// of a trace_event_call.
	struct trace_event_call *call = container_of(trace_event, struct trace_event_call, event);

	// A mismatch means the printer would read the record with the wrong layout, so nothing is
	// printed.
	if (WARN_ON_ONCE(iter->ent->type != trace_event->type))
		return TRACE_TYPE_UNHANDLED;
	// Empties the iterator's second sequence, so that text from an earlier record does not pile up
	// there.
	trace_seq_init(&iter->tmp_seq);
	trace_seq_printf(&iter->seq, "%s: ", trace_event_name(call));
	return trace_handle_return(&iter->seq);
}

// One buffer for the whole system and not from the heap, so it can never go through krealloc.
char static_fmt_buf[STATIC_FMT_BUF_SIZE];

/* A bigger format buffer for the iterator; none for a reader without a
 * trace array or one printing from the static buffer (a dump). */
char *trace_iter_expand_format(struct trace_iterator *iter)
{
	if (!iter->tr || iter->fmt == static_fmt_buf)
		return nullptr;
	// A null fmt makes krealloc allocate afresh. On failure the old buffer remains valid and owned
	// by the iterator, so fmt and its size are changed only after success.
	char *tmp = (char *)krealloc(iter->fmt, iter->fmt_size + STATIC_FMT_BUF_SIZE, GFP_KERNEL);
	if (!tmp)
		return nullptr;
	iter->fmt = tmp;
	iter->fmt_size += STATIC_FMT_BUF_SIZE;
	return tmp;
}

/* The format an event's printer uses: with "hash-ptr" off, each plain
 * "%p" shows the pointer as it is ("%px"). When the copy cannot be made
 * the format is used unchanged. */
const char *trace_event_format(struct trace_iterator *iter, const char *fmt)
{
	if (WARN_ON_ONCE(!fmt || !*fmt))
		return nullptr;
	if (!iter->tr || (iter->tr->trace_flags & TRACE_ITER_HASH_PTR))
		return fmt;
	unsigned int i = 0;
	// Copies the format while rewriting it: "a%p b" becomes "a%px b". The result lives in the
	// iterator's buffer and is overwritten by the next call.
	for (const char *p = fmt; *p; p++) {
		/* The most one step writes, and the terminating NUL. */
		while (i + 4 > iter->fmt_size)
			if (!trace_iter_expand_format(iter))
				return fmt;
		iter->fmt[i++] = *p;
		// Both percent signs are copied in one step, so the second one in "%%p" is not mistaken
		// for the start of a "%p".
		if (p[0] == '%' && p[1] == '%') {
			iter->fmt[i++] = *++p;
		} else if (p[0] == '%' && p[1] == 'p' && !isalnum((unsigned char)p[2])) {
			// Extended forms such as "%pS" fail the isalnum test and stay as they are; a "%p" at
			// the very end passes, since the NUL is not alphanumeric.
			iter->fmt[i++] = *++p;
			iter->fmt[i++] = 'x';
		}
	}
	iter->fmt[i] = '\0';
	return iter->fmt;
}

void trace_event_printf(struct trace_iterator *iter, const char *fmt, ...)
{
	va_list ap;
	const char *f = trace_event_format(iter, fmt);

	// A missing or empty format has already been warned about; nothing is printed.
	if (!f)
		return;
	va_start(ap, fmt);
	trace_seq_vprintf(&iter->seq, f, ap);
	va_end(ap);
}

enum print_line_t trace_output_call(struct trace_iterator *iter, char *name, char *fmt, ...)
{
	va_list ap;

	trace_seq_printf(&iter->seq, "%s: ", name);
	va_start(ap, fmt);
	trace_seq_vprintf(&iter->seq, fmt, ap);
	va_end(ap);
	return trace_handle_return(&iter->seq);
}

/* Appends the names of the flags set in flags to p, delim between them,
 * and what no name covers in hexadecimal: a text of its own, for a "%s"
 * of the record's format. A name counts only when all its bits are set. */
const char *trace_print_flags_seq(struct trace_seq *p, const char *delim, unsigned long flags,
				  const struct trace_print_flags *flag_array)
{
	// Remembers where the text will begin; the terminating NUL written at the end makes it a
	// string of its own inside p.
	const char *ret = p->buffer + seq_buf_used(&p->seq);
	bool first = true;

	// Matched bits are removed, so table order matters: with flags 0x3, a mask 0x1 listed before a
	// mask 0x3 uses up its bit and leaves 0x2 as a number. With names A and B for 1 and 2, flags
	// 0x7 and delimiter "|" give "A|B|0x4". Flags of zero give an empty string.
	for (; flag_array->name && flags; flag_array++) {
		unsigned long mask = flag_array->mask;
		// A zero mask would match any value, so such entries are passed over.
		if (!mask || (flags & mask) != mask)
			continue;
		if (!first && delim)
			trace_seq_puts(p, delim);
		trace_seq_puts(p, flag_array->name);
		flags &= ~mask;
		first = false;
	}
	if (flags) {
		if (!first && delim)
			trace_seq_puts(p, delim);
		trace_seq_printf(p, "0x%lx", flags);
	}
	trace_seq_putc(p, 0);
	return ret;
}

/* Appends the value's name to p as a text of its own, for a "%s" of the
 * record's format. */
const char *trace_print_symbols_seq(struct trace_seq *p, unsigned long val,
				    const struct trace_print_flags *symbol_array)
{
	const char *ret = p->buffer + seq_buf_used(&p->seq);
	int start = trace_seq_used(p);

	for (; symbol_array->name; symbol_array++) {
		// The whole value must match, unlike the flag test above; the first match wins.
		if (val != symbol_array->mask)
			continue;
		trace_seq_puts(p, symbol_array->name);
		break;
	}
	// Nothing was added, so no name matched and the value is shown as a number: an unlisted 18
	// prints 0x12.
	if (trace_seq_used(p) == start)
		trace_seq_printf(p, "0x%lx", val);
	trace_seq_putc(p, 0);
	return ret;
}

} // extern "C"
