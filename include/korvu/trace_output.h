/* Printers of trace records by type: the core registers its own record
 * kinds, trace events register theirs with a type given out here. */
#pragma once

#include <korvu/trace.h>

struct trace_event;

typedef enum print_line_t (*trace_print_func)(struct trace_iterator *iter, int flags, struct trace_event *event);

struct trace_event_functions {
	trace_print_func trace;
	trace_print_func raw;
	trace_print_func hex;
	trace_print_func binary;
};

struct trace_event {
	struct trace_event *next; /* in its hash chain */
	int type;
	struct trace_event_functions *funcs;
};

#define EVENT_HASHSIZE 128
#define TRACE_EVENT_TYPE_MAX 65535

extern "C" {
/* The event's type (a dynamic one for type 0), or 0 when the type is
 * taken or none is left. */
int register_trace_event(struct trace_event *event);
int unregister_trace_event(struct trace_event *event);
int __unregister_trace_event(struct trace_event *event);
struct trace_event *ftrace_find_event(int type);
/* Registers the printers of the core's record kinds. */
int init_events(void);
int trace_print_lat_fmt(struct trace_seq *s, struct trace_entry *entry);
int trace_print_lat_context(struct trace_iterator *iter);
/* Nanoseconds to microseconds, rounded to the nearest / truncated. */
unsigned long long ns2usecs(u64 nsec);
unsigned long long nsecs_to_usecs(u64 nsecs);
/* The mark of a duration in nanoseconds. */
char trace_find_mark(unsigned long long d);
/* The record kind's own text form of iter->ent, after the context columns. */
enum print_line_t print_trace_fmt_line(struct trace_iterator *iter);
/* Event printers' formats: "%p" shown unhashed unless "hash-ptr" is set,
 * copied into the iterator's format buffer, which grows as needed; a
 * dump prints from the static buffer, which never grows. */
#define STATIC_FMT_BUF_SIZE 128
extern char static_fmt_buf[STATIC_FMT_BUF_SIZE];
const char *trace_event_format(struct trace_iterator *iter, const char *fmt);
char *trace_iter_expand_format(struct trace_iterator *iter);
/* The context columns a line starts with, when the reader shows them;
 * false when the line no longer fits. */
bool trace_print_context_columns(struct trace_iterator *iter);
/* Any record field by field, from its event's field list ("fields"). */
enum print_line_t print_event_fields(struct trace_iterator *iter, struct trace_event *event);
/* The message alone of a bputs, bprint or print record. */
enum print_line_t trace_print_bputs_msg_only(struct trace_iterator *iter);
enum print_line_t trace_print_bprintk_msg_only(struct trace_iterator *iter);
enum print_line_t trace_print_printk_msg_only(struct trace_iterator *iter);
/* TRACE_TYPE_PARTIAL_LINE when s overflowed, else TRACE_TYPE_HANDLED. */
enum print_line_t trace_handle_return(struct trace_seq *s);
void print_event_info(struct array_buffer *buf, struct seq_file *m, unsigned long entries, unsigned long total);
void print_func_help_header(struct seq_file *m, unsigned int flags);
}
