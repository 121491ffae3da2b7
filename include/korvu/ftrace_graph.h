/* The function-graph tracer's services: its recording callbacks, its
 * per-instance users of the graph engine, its text form (also used by
 * other printers of durations), and the graph filter sets. */
#pragma once

#include <korvu/ftrace.h>
#include <korvu/trace.h>

struct dentry;
struct seq_file;
struct trace_seq;

extern "C" {
extern struct ftrace_hash *ftrace_graph_hash;
extern struct ftrace_hash *ftrace_graph_notrace_hash;
extern int fgraph_max_depth;
extern int ftrace_graph_skip_irqs;

int trace_graph_entry(struct ftrace_graph_ent *trace, struct fgraph_ops *gops);
void trace_graph_return(struct ftrace_graph_ret *trace, struct fgraph_ops *gops);
void trace_graph_thresh_return(struct ftrace_graph_ret *trace, struct fgraph_ops *gops);
void trace_graph_function(struct trace_array *tr, unsigned long ip, unsigned long parent_ip, unsigned int trace_ctx);
int __trace_graph_entry(struct trace_array *tr, struct ftrace_graph_ent *trace, unsigned int trace_ctx);
void __trace_graph_return(struct trace_array *tr, struct ftrace_graph_ret *trace, unsigned int trace_ctx);

int allocate_fgraph_ops(struct trace_array *tr, struct ftrace_ops *ops);
void free_fgraph_ops(struct trace_array *tr);
void init_array_fgraph_ops(struct trace_array *tr, struct ftrace_ops *ops);

enum print_line_t print_graph_function(struct trace_iterator *iter);
void print_graph_headers(struct seq_file *s);
void print_graph_headers_flags(struct seq_file *s, u32 flags);
void trace_print_graph_duration(unsigned long long duration, struct trace_seq *s);

/* set_graph_function and set_graph_notrace. */
struct file;
struct inode;
ssize_t ftrace_graph_write(struct file *file, const char __user *ubuf, size_t cnt, loff_t *ppos);
int ftrace_graph_release(struct inode *inode, struct file *file);

/* "max_graph_depth" in the tracing root. */
void init_graph_tracefs(struct dentry *d_tracer);
}
