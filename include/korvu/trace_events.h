/* Trace events: named, typed records written at tracepoints (or by
 * probes made at run time) into the buffers of every tracing instance
 * that enables them.
 *
 * An event is described once by its trace_event_call (name, class,
 * output entry, print format); events of one layout share a
 * trace_event_class (system, fields, probe). Each instance holds one
 * trace_event_file per event: the enable state and what triggers and
 * filters hang on it. The call list ftrace_events is guarded by
 * trace_event_sem; enabling, the per-instance file lists and the pid
 * lists by event_mutex. Lock order: event_mutex, trace_types_lock,
 * trace_event_sem. Event probes read the file flags without locks, so
 * the flags change only by atomic bit operations. */
#pragma once

#include <korvu/list.h>
#include <korvu/trace.h>
#include <korvu/trace_output.h>
#include <korvu/tracepoint-defs.h>
#include <korvu/tracepoint.h>
#include <korvu/types.h>

struct bpf_raw_tp_link;
struct module;

/* The value of an enumeration name used in the formats of one system's
 * events; the system is told by the address of its name. */
struct trace_eval_map {
	const char *system;
	const char *eval_string;
	unsigned long eval_value;
};
struct mutex;
struct rw_semaphore;
struct ring_buffer_event;
struct trace_buffer;
struct tracepoint;
struct eventfs_inode;
struct trace_subsystem_dir;
struct pt_regs;

/* How a filter compares a field. */
enum {
	FILTER_OTHER = 0,
	FILTER_STATIC_STRING,
	FILTER_DYN_STRING,
	FILTER_RDYN_STRING,
	FILTER_PTR_STRING,
	FILTER_TRACE_FN,
	FILTER_CPUMASK,
	FILTER_COMM,
	FILTER_CPU,
	FILTER_STACKTRACE,
};

/* A filter set on an event or a subsystem: its text and its compiled
 * program. */
struct prog_entry;
struct event_filter {
	struct prog_entry *prog; /* published with release semantics */
	char *filter_string;
};

/* One field of an event's records. */
struct ftrace_event_field {
	struct list_head link;
	const char *name;
	const char *type;
	int filter_type;
	int offset; /* from the record's start, header included */
	int size;
	unsigned int is_signed : 1;
	unsigned int needs_test : 1; /* a string pointer tested before printing */
	int len;		     /* elements of a fixed array, else 0 */
};

struct trace_event_call;

/* Static description of a class's fields, ended by an entry without
 * type. An entry whose type is TRACE_FUNCTION_TYPE hands the definition
 * over to its define_fields. */
struct trace_event_fields {
	const char *type;
	const char *name;
	int size;
	int align;
	unsigned int is_signed : 1;
	unsigned int needs_test : 1;
	int filter_type;
	int len;
	int (*define_fields)(struct trace_event_call *call);
};

#define TRACE_FUNCTION_TYPE ((const char *)~0UL)

/* What a class's reg operation is asked to do. */
enum trace_reg {
	TRACE_REG_REGISTER,
	TRACE_REG_UNREGISTER,
	TRACE_REG_PERF_REGISTER,
	TRACE_REG_PERF_UNREGISTER,
	TRACE_REG_PERF_OPEN,
	TRACE_REG_PERF_CLOSE,
	TRACE_REG_PERF_ADD,
	TRACE_REG_PERF_DEL,
};

struct trace_event_class {
	const char *system;
	void *probe;
	void *perf_probe;
	int (*reg)(struct trace_event_call *call, enum trace_reg type, void *data);
	const struct trace_event_fields *fields_array;
	struct list_head *(*get_fields)(struct trace_event_call *call);
	struct list_head fields; /* ftrace_event_field, newest first */
	int (*raw_init)(struct trace_event_call *call);
};

/* Call flags (bit numbers). */
enum {
	TRACE_EVENT_FL_CAP_ANY_BIT,
	TRACE_EVENT_FL_NO_SET_FILTER_BIT,
	TRACE_EVENT_FL_IGNORE_ENABLE_BIT,
	TRACE_EVENT_FL_TRACEPOINT_BIT,
	TRACE_EVENT_FL_DYNAMIC_BIT,
	TRACE_EVENT_FL_KPROBE_BIT,
	TRACE_EVENT_FL_UPROBE_BIT,
	TRACE_EVENT_FL_EPROBE_BIT,
	TRACE_EVENT_FL_FPROBE_BIT,
	TRACE_EVENT_FL_CUSTOM_BIT,
	TRACE_EVENT_FL_TEST_STR_BIT,
};

enum {
	TRACE_EVENT_FL_CAP_ANY = 1 << TRACE_EVENT_FL_CAP_ANY_BIT,
	TRACE_EVENT_FL_NO_SET_FILTER = 1 << TRACE_EVENT_FL_NO_SET_FILTER_BIT,
	TRACE_EVENT_FL_IGNORE_ENABLE = 1 << TRACE_EVENT_FL_IGNORE_ENABLE_BIT,
	TRACE_EVENT_FL_TRACEPOINT = 1 << TRACE_EVENT_FL_TRACEPOINT_BIT,
	TRACE_EVENT_FL_DYNAMIC = 1 << TRACE_EVENT_FL_DYNAMIC_BIT,
	TRACE_EVENT_FL_KPROBE = 1 << TRACE_EVENT_FL_KPROBE_BIT,
	TRACE_EVENT_FL_UPROBE = 1 << TRACE_EVENT_FL_UPROBE_BIT,
	TRACE_EVENT_FL_EPROBE = 1 << TRACE_EVENT_FL_EPROBE_BIT,
	TRACE_EVENT_FL_FPROBE = 1 << TRACE_EVENT_FL_FPROBE_BIT,
	TRACE_EVENT_FL_CUSTOM = 1 << TRACE_EVENT_FL_CUSTOM_BIT,
	TRACE_EVENT_FL_TEST_STR = 1 << TRACE_EVENT_FL_TEST_STR_BIT,
};

/* One event. The name is `name` for custom and non-tracepoint events,
 * else the tracepoint's. Static events have an owning module (none for
 * built-in ones); dynamic events a reference count instead. */
struct trace_event_call {
	struct list_head list; /* in ftrace_events */
	struct trace_event_class *class_;
	const char *name;
	struct tracepoint *tp;
	struct trace_event event; /* output entry: type number and printers */
	char *print_fmt;
	struct module *module;
	atomic_t refcnt;
	void *data;
	int flags;
	int perf_refcount;
	void *perf_events;
	void *prog_array;
	int (*perf_perm)(struct trace_event_call *call, void *p_event);
};

/* File flags (bit numbers). */
enum {
	EVENT_FILE_FL_ENABLED_BIT,
	EVENT_FILE_FL_RECORDED_CMD_BIT,
	EVENT_FILE_FL_RECORDED_TGID_BIT,
	EVENT_FILE_FL_FILTERED_BIT,
	EVENT_FILE_FL_NO_SET_FILTER_BIT,
	EVENT_FILE_FL_SOFT_MODE_BIT,
	EVENT_FILE_FL_SOFT_DISABLED_BIT,
	EVENT_FILE_FL_TRIGGER_MODE_BIT,
	EVENT_FILE_FL_TRIGGER_COND_BIT,
	EVENT_FILE_FL_PID_FILTER_BIT,
	EVENT_FILE_FL_WAS_ENABLED_BIT,
	EVENT_FILE_FL_FREED_BIT,
};

enum {
	EVENT_FILE_FL_ENABLED = 1 << EVENT_FILE_FL_ENABLED_BIT,
	EVENT_FILE_FL_RECORDED_CMD = 1 << EVENT_FILE_FL_RECORDED_CMD_BIT,
	EVENT_FILE_FL_RECORDED_TGID = 1 << EVENT_FILE_FL_RECORDED_TGID_BIT,
	EVENT_FILE_FL_FILTERED = 1 << EVENT_FILE_FL_FILTERED_BIT,
	EVENT_FILE_FL_NO_SET_FILTER = 1 << EVENT_FILE_FL_NO_SET_FILTER_BIT,
	EVENT_FILE_FL_SOFT_MODE = 1 << EVENT_FILE_FL_SOFT_MODE_BIT,
	EVENT_FILE_FL_SOFT_DISABLED = 1 << EVENT_FILE_FL_SOFT_DISABLED_BIT,
	EVENT_FILE_FL_TRIGGER_MODE = 1 << EVENT_FILE_FL_TRIGGER_MODE_BIT,
	EVENT_FILE_FL_TRIGGER_COND = 1 << EVENT_FILE_FL_TRIGGER_COND_BIT,
	EVENT_FILE_FL_PID_FILTER = 1 << EVENT_FILE_FL_PID_FILTER_BIT,
	EVENT_FILE_FL_WAS_ENABLED = 1 << EVENT_FILE_FL_WAS_ENABLED_BIT,
	EVENT_FILE_FL_FREED = 1 << EVENT_FILE_FL_FREED_BIT,
};

/* One event in one trace array. The array's list holds the first
 * reference; the "enable" entry of its directory and each open control
 * file one more. */
struct trace_event_file {
	struct list_head list; /* in tr->events */
	struct trace_event_call *event_call;
	struct event_filter *filter;
	struct eventfs_inode *ei;
	struct trace_array *tr;
	struct trace_subsystem_dir *system;
	struct list_head triggers;
	unsigned long flags;
	atomic_t ref;
	atomic_t sm_ref; /* soft-mode users */
	atomic_t tm_ref; /* trigger-mode users */
};

/* A record between reserve and commit, on the writer's stack. */
struct trace_event_buffer {
	struct trace_buffer *buffer;
	struct ring_buffer_event *event;
	struct trace_event_file *trace_file;
	void *entry;
	unsigned int trace_ctx;
	struct pt_regs *regs;
};

/* A subsystem name shared by every trace array. */
struct event_subsystem {
	struct list_head list; /* in event_subsystems */
	const char *name;
	struct event_filter *filter;
	int ref_count; /* under event_mutex */
};

/* A subsystem's directory in one trace array. */
struct trace_subsystem_dir {
	struct list_head list; /* in tr->systems */
	struct event_subsystem *subsystem;
	struct trace_array *tr;
	struct eventfs_inode *ei;
	int ref_count;
	int nr_events;
};

/* Triggers: actions run when an event fires (and its record passes the
 * trigger's own filter). */
enum event_trigger_type {
	ETT_NONE = 0,
	ETT_TRACE_ONOFF = 1,
	ETT_SNAPSHOT = 2,
	ETT_STACKTRACE = 4,
	ETT_EVENT_ENABLE = 8,
	ETT_EVENT_HIST = 16,
	ETT_HIST_ENABLE = 32,
	ETT_EVENT_EPROBE = 64,
};

enum {
	EVENT_CMD_FL_POST_TRIGGER = 1,
	EVENT_CMD_FL_NEEDS_REC = 2,
};

#define EVENT_TRIGGER_FL_PROBE 1

struct event_trigger_data;
struct event_command;
struct seq_file;

struct event_trigger_ops {
	void (*trigger)(struct event_trigger_data *data, struct trace_buffer *buffer, void *rec,
			struct ring_buffer_event *rbe);
	int (*init)(struct event_trigger_data *data);
	void (*free)(struct event_trigger_data *data);
	int (*print)(struct seq_file *m, struct event_trigger_data *data);
};

struct event_command {
	struct list_head list; /* in trigger_commands */
	const char *name;
	enum event_trigger_type trigger_type;
	int flags;
	int (*parse)(struct event_command *cmd_ops, struct trace_event_file *file, char *glob, char *cmd,
		     char *param_and_filter);
	int (*reg)(char *glob, struct event_trigger_data *data, struct trace_event_file *file);
	void (*unreg)(char *glob, struct event_trigger_data *data, struct trace_event_file *file);
	void (*unreg_all)(struct trace_event_file *file);
	int (*set_filter)(char *filter_str, struct event_trigger_data *data, struct trace_event_file *file);
	const struct event_trigger_ops *(*get_trigger_ops)(char *cmd, char *param);
};

struct event_trigger_data {
	unsigned long count; /* firings left; ~0UL: unlimited */
	int ref;
	int flags;
	const struct event_trigger_ops *ops;
	struct event_command *cmd_ops;
	struct event_filter *filter;
	char *filter_str;
	void *private_data;
	bool paused;
	bool paused_tmp;
	struct list_head list; /* in file->triggers, newest first */
	char *name;
	struct list_head named_list;
	struct event_trigger_data *named_data;
};

struct enable_trigger_data {
	struct trace_event_file *file;
	bool enable;
	bool hist;
};

/* Which pid list a pid-list operation means. */
enum {
	TRACE_PIDS = 1,
	TRACE_NO_PIDS = 2,
};

extern "C" {
extern struct list_head ftrace_events;
extern struct rw_semaphore trace_event_sem;
extern struct mutex event_mutex;
extern struct list_head ftrace_common_fields;
extern struct list_head ftrace_generic_fields;
extern bool eventdir_initialized;

int trace_event_raw_init(struct trace_event_call *call);
int trace_define_field(struct trace_event_call *call, const char *type, const char *name, int offset, int size,
		       int is_signed, int filter_type);
int __trace_define_field(struct list_head *head, const char *type, const char *name, int offset, int size,
			 int is_signed, int filter_type, int len, int need_test);
void trace_destroy_fields(struct trace_event_call *call);
struct ftrace_event_field *trace_find_event_field(struct trace_event_call *call, char *name);
int trace_event_get_offsets(struct trace_event_call *call);
int trace_event_reg(struct trace_event_call *call, enum trace_reg type, void *data);
void *trace_event_buffer_reserve(struct trace_event_buffer *fbuffer, struct trace_event_file *trace_file,
				 unsigned long len);
bool trace_event_ignore_this_pid(struct trace_event_file *trace_file);
int trace_add_event_call(struct trace_event_call *call);
/* Rewrites the print formats of the events of each map's system (only
 * mod's events when mod is given): each enumeration name becomes its
 * value, so that readers of "format" files see numbers. */
void trace_event_update_all(struct trace_eval_map **map, int len, struct module *mod);
/* The tracing core's own record kinds, the "ftrace" events: the print
 * event's registration hook accepts every request and does nothing, and
 * the function event is told apart by the filter and perf code. */
int ftrace_event_register(struct trace_event_call *call, enum trace_reg type, void *data);
bool ftrace_event_is_function(struct trace_event_call *call);
int __register_event(struct trace_event_call *call, struct module *mod);
int trace_remove_event_call(struct trace_event_call *call);
int __ftrace_event_enable_disable(struct trace_event_file *file, int enable, int soft_disable);
int trace_event_enable_disable(struct trace_event_file *file, int enable, int soft_disable);
void trace_event_enable_cmd_record(bool enable);
void trace_event_enable_tgid_record(bool enable);
void event_file_get(struct trace_event_file *file);
void event_file_put(struct trace_event_file *file);
/* Pins an event while something refers to it: a dynamic one by its
 * count, a static one by its module. Caller holds event_mutex. */
bool trace_event_try_get_ref(struct trace_event_call *call);
void trace_event_put_ref(struct trace_event_call *call);
struct trace_event_file *trace_get_event_file(const char *instance, const char *system, const char *event);
void trace_put_event_file(struct trace_event_file *file);
struct trace_event_file *__find_event_file(struct trace_array *tr, const char *system, const char *event);
struct trace_event_file *find_event_file(struct trace_array *tr, const char *system, const char *event);
struct trace_array *top_trace_array(void);
int event_init(struct trace_event_call *call);
struct trace_event_file *trace_create_new_event(struct trace_event_call *call, struct trace_array *tr);
int __trace_add_new_event(struct trace_event_call *call, struct trace_array *tr);
int event_define_fields(struct trace_event_call *call);
/* The fields of the call (the class's get_fields list, else its own). */
struct list_head *trace_get_fields(struct trace_event_call *call);
/* Runs the triggers that need no record, then says whether the event
 * writes nothing: soft-disabled, or the current task filtered out. */
bool __trace_trigger_soft_disabled(struct trace_event_file *file);

/* Writing an event record (the reservation's commit runs the filter). */
struct ring_buffer_event *trace_event_buffer_lock_reserve(struct trace_buffer **current_buffer,
							  struct trace_event_file *trace_file, int type,
							  unsigned long len, unsigned int trace_ctx);
void trace_event_buffer_commit(struct trace_event_buffer *fbuffer);
/* Sets up the scratch ring of records seen by triggers alone. */
int trace_event_temp_buffer_init(void);
void trace_buffer_unlock_commit_regs(struct trace_array *tr, struct trace_buffer *buffer,
				     struct ring_buffer_event *event, unsigned int trace_ctx, struct pt_regs *regs);

/* Start-up: the built-in events, then their directories. */
void trace_event_init(void);
int event_trace_init(void);
int event_trace_add_tracer(struct dentry *parent, struct trace_array *tr);
int event_trace_del_tracer(struct trace_array *tr);
int create_event_toplevel_files(struct dentry *parent, struct trace_array *tr);
int event_create_dir(struct eventfs_inode *parent, struct trace_event_file *file);
void remove_event_file_dir(struct trace_event_file *file);
void __trace_early_add_event_dirs(struct trace_array *tr);
void __trace_early_add_events(struct trace_array *tr);
int early_enable_events(struct trace_array *tr, char *buf, bool disable_first);

/* Enabling by SYSTEM:EVENT selection. */
int ftrace_set_clr_event(struct trace_array *tr, char *buf, int set);
int trace_set_clr_event(const char *system, const char *event, int set);
int trace_array_set_clr_event(struct trace_array *tr, const char *system, const char *event, bool enable);
int __ftrace_set_clr_event_nolock(struct trace_array *tr, const char *match, const char *sub, const char *event,
				  int set);

/* Filters. The type of a field, from its type text; building, setting
 * (caller holds event_mutex for an event's), printing, running (1: the
 * record is kept) and freeing. */
int filter_assign_type(const char *type);
int create_event_filter(struct trace_array *tr, struct trace_event_call *call, char *filter_str, bool set_str,
			struct event_filter **filterp);
int create_filter(struct trace_array *tr, struct trace_event_call *call, char *filter_str, bool set_str,
		  struct event_filter **filterp);
int apply_event_filter(struct trace_event_file *file, char *filter_string);
int apply_subsystem_event_filter(struct trace_subsystem_dir *dir, char *filter_string);
void print_event_filter(struct trace_event_file *file, struct trace_seq *s);
void print_subsystem_event_filter(struct event_subsystem *system, struct trace_seq *s);
int filter_match_preds(struct event_filter *filter, void *rec);
void free_event_filter(struct event_filter *filter);
void __free_filter(struct event_filter *filter);

/* The release of "set_event" and the pid-list files; the pid-list files
 * of a trace array. */
int ftrace_event_release(struct inode *inode, struct file *file);
void event_create_pid_files(struct dentry *parent, struct trace_array *tr);

/* Triggers. Management under event_mutex; the run-time calls take no
 * lock. */
extern struct mutex trigger_cmd_mutex;
enum event_trigger_type event_triggers_call(struct trace_event_file *file, struct trace_buffer *buffer, void *rec,
					    struct ring_buffer_event *event);
void event_triggers_post_call(struct trace_event_file *file, enum event_trigger_type tt);
int trigger_process_regex(struct trace_event_file *file, char *buff);
int register_event_command(struct event_command *cmd);
int unregister_event_command(struct event_command *cmd);
int register_trigger_cmds(void);
void clear_event_triggers(struct trace_array *tr);
void update_cond_flag(struct trace_event_file *file);
int trace_event_trigger_enable_disable(struct trace_event_file *file, int trigger_enable);
int event_trigger_init(struct event_trigger_data *data);
void event_trigger_free(struct event_trigger_data *data);
void trigger_data_free(struct event_trigger_data *data);
extern const struct file_operations event_trigger_fops;

/* Event pid lists. */
void __ftrace_clear_event_pids(struct trace_array *tr, int type);
void trace_event_follow_fork(struct trace_array *tr, bool enable);

/* Output helpers of the generated printers. */
void trace_event_read_lock(void);
void trace_event_read_unlock(void);
enum print_line_t trace_raw_output_prep(struct trace_iterator *iter, struct trace_event *trace_event);
__printf(2, 3) void trace_event_printf(struct trace_iterator *iter, const char *fmt, ...);
__printf(3, 4) enum print_line_t trace_output_call(struct trace_iterator *iter, char *name, char *fmt, ...);
const char *trace_print_symbols_seq(struct trace_seq *p, unsigned long val,
				    const struct trace_print_flags *symbol_array);
const char *trace_print_flags_seq(struct trace_seq *p, const char *delim, unsigned long flags,
				  const struct trace_print_flags *flag_array);

/* Runs the link's program with the values as its context. */
void bpf_trace_run1(struct bpf_raw_tp_link *link, u64 arg1);
void bpf_trace_run2(struct bpf_raw_tp_link *link, u64 arg1, u64 arg2);
void bpf_trace_run3(struct bpf_raw_tp_link *link, u64 arg1, u64 arg2, u64 arg3);
void bpf_trace_run4(struct bpf_raw_tp_link *link, u64 arg1, u64 arg2, u64 arg3, u64 arg4);
void bpf_trace_run5(struct bpf_raw_tp_link *link, u64 arg1, u64 arg2, u64 arg3, u64 arg4, u64 arg5);
void bpf_trace_run6(struct bpf_raw_tp_link *link, u64 arg1, u64 arg2, u64 arg3, u64 arg4, u64 arg5, u64 arg6);
void bpf_trace_run7(struct bpf_raw_tp_link *link, u64 arg1, u64 arg2, u64 arg3, u64 arg4, u64 arg5, u64 arg6,
		    u64 arg7);
}

/* The generated probes' first test: flags are read once, and the call
 * out is made only when one of three rarely set bits is on. */
static __always_inline bool trace_trigger_soft_disabled(struct trace_event_file *file)
{
	unsigned long eflags = READ_ONCE(file->flags);

	if (likely(!(eflags & (EVENT_FILE_FL_TRIGGER_MODE | EVENT_FILE_FL_SOFT_DISABLED | EVENT_FILE_FL_PID_FILTER))))
		return false;
	if (eflags & EVENT_FILE_FL_TRIGGER_COND)
		return false;
	return __trace_trigger_soft_disabled(file);
}

/* The event's name: its own for custom and non-tracepoint events, else
 * its tracepoint's. */
static inline const char *trace_event_name(struct trace_event_call *call)
{
	if ((call->flags & TRACE_EVENT_FL_CUSTOM) || !(call->flags & TRACE_EVENT_FL_TRACEPOINT))
		return call->name;
	return call->tp ? call->tp->name : nullptr;
}
