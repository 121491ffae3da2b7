/* What the tracing core's files share among themselves. */
#pragma once

#include <korvu/trace.h>

struct saved_cmdlines_buffer;

/* Bytes a marker write keeps at most. */
#define TRACE_MARKER_MAX_SIZE 4096

extern "C" {
/* Core options on in the top-level instance at boot. */
extern const unsigned int trace_flags_default;
extern const char *const trace_options[];
extern struct saved_cmdlines_buffer *savedcmd;
extern char ftrace_dump_on_oops[100];
extern int __disable_trace_on_warning;

/* Saved command lines. */
struct saved_cmdlines_buffer *allocate_cmdlines_buffer(unsigned int val);
void free_saved_cmdlines_buffer(struct saved_cmdlines_buffer *s);
void __trace_find_cmdline(int pid, char comm[]);
int __trace_save_cmdline_in(struct saved_cmdlines_buffer *s, int pid, const char *comm);
unsigned int saved_cmdlines_num(struct saved_cmdlines_buffer *s);
int trace_create_savedcmd(void);
/* Calls fn for every slot that has an owner, under the cache lock. */
void trace_saved_cmdlines_walk(void (*fn)(int pid, const char *comm, void *arg), void *arg);
/* A new, empty name table of at least val (1 to SAVED_CMDLINES_MAX)
 * slots; 0 or -ENOMEM. */
#define SAVED_CMDLINES_MAX 32768
int trace_resize_saved_cmdlines(unsigned int val);
/* The next pid at or after pos with a recorded thread group, or -1. */
long trace_saved_tgids_next(long pos);
/* This CPU committed a record: its task's information is worth saving. */
void tracing_taskinfo_wanted(void);
/* The items the recorders' users ask for (TRACE_RECORD_*). */
int tracing_taskinfo_flags(void);
/* The "trace_printk" option's effect on name recording. */
void trace_printk_start_stop_comm(int enabled);

/* Instances. */
int allocate_trace_buffers(struct trace_array *tr, int size);
void free_trace_buffers(struct trace_array *tr);
struct trace_array *trace_array_create_systems(const char *name, const char *systems, unsigned long range_addr_start,
					       unsigned long range_addr_size);
int __remove_instance(struct trace_array *tr);
struct trace_array *trace_array_find(const char *instance);
int instance_mkdir(const char *name);
int instance_rmdir(const char *name);
int tracing_resize_ring_buffer(struct trace_array *tr, unsigned long size, int cpu_id);
int tracing_update_buffers(struct trace_array *tr);
int trace_set_options(struct trace_array *tr, char *option);
int set_tracer_flag(struct trace_array *tr, unsigned int mask, int enabled);
void apply_trace_boot_options(void);
int tracer_init(struct tracer *t, struct trace_array *tr);
int tracing_alloc_snapshot_instance(struct trace_array *tr);
void free_snapshot(struct trace_array *tr);
bool tracer_allowed(struct tracer *t, struct trace_array *tr);
extern struct tracer *trace_types;

/* Sets up the notification work of "tracing_max_latency". */
void trace_create_maxlat_file(struct trace_array *tr);

/* Files. */
void init_tracer_tracefs(struct trace_array *tr, struct dentry *d_tracer);
void create_trace_option_files(struct trace_array *tr, struct tracer *tracer);
void destroy_trace_option_files(struct trace_array *tr);
int __set_tracer_option(struct trace_array *tr, struct tracer_flags *tracer_flags, struct tracer_opt *opts,
			int neg);
void clear_tracing_err_log(struct trace_array *tr);
void close_pipe_on_cpu(struct trace_array *tr, int cpu);
void trace_access_lock_init(void);
int tracing_err_log_entries(struct trace_array *tr);

/* Readers. */
int trace_iterator_init(struct trace_iterator *iter, struct trace_array *tr, int cpu, bool consume);
void trace_iterator_fini(struct trace_iterator *iter);
void trace_consume(struct trace_iterator *iter);
struct trace_entry *__find_next_entry(struct trace_iterator *iter, int *ent_cpu, unsigned long *missing_events,
				      u64 *ent_ts);
bool ignore_event(struct trace_iterator *iter);
/* Where str stands in cmd, for error reports; 0 when absent. */
unsigned int err_pos(char *cmd, const char *str);
unsigned long trace_total_entries(struct trace_array *tr);
void get_total_entries(struct array_buffer *buf, unsigned long *total, unsigned long *entries);

/* Dumps: the dump list of the "ftrace_dump_on_oops" text, for tests.
 * Calls dump(name or null for the top level, orig_cpu) per entry. */
void ftrace_dump_parse(const char *text, void (*dump)(const char *name, bool orig_cpu, void *arg), void *arg);
int set_ftrace_dump_on_oops(char *str);
/* Dumps what the "ftrace_dump_on_oops" text names. */
void ftrace_dump_by_param(void);
/* Writes the warning's text record and turns the top level off. */
void trace_stop_on_warning(void);
/* 1 unless the parameter's text is exactly "0". */
int ftrace_dump_on_oops_enabled(void);

/* Counted function probes: a function map of counts is the probe's data. */
struct ftrace_probe_ops;
struct seq_file;
int ftrace_count_init(struct ftrace_probe_ops *ops, struct trace_array *tr, unsigned long ip, void *init_data,
		      void **data);
void ftrace_count_free(struct ftrace_probe_ops *ops, struct trace_array *tr, unsigned long ip, void *data);
int ftrace_count_hit(unsigned long ip, void *data);
/* "function:name" then ":count=N" or ":unlimited". */
int ftrace_probe_print(const char *name, struct seq_file *m, unsigned long ip, void *data);
int ftrace_register_counted_probe(char *glob, struct trace_array *tr, struct ftrace_probe_ops *ops, char *param);
int ftrace_trace_snapshot_callback(struct trace_array *tr, struct ftrace_hash *hash, char *glob, char *cmd,
				   char *param, int enable);
}
