/* The tracing core as tracers see it: tracing instances (trace_array)
 * with their buffers, the tracer interface, the internal record kinds and
 * the writers that put them into an instance's buffer, the reader state a
 * tracer prints from, and the control-file helpers of the trace file
 * system. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/compiler.h>
#include <korvu/cpumask.h>
#include <korvu/ftrace.h>
#include <korvu/irq_work.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/percpu-defs.h>
#include <korvu/ring_buffer.h>
#include <korvu/spinlock_types.h>
#include <korvu/stdarg.h>
#include <korvu/trace_entry.h>
#include <korvu/trace_seq.h>
#include <korvu/types.h>
#include <korvu/uidgid.h>
#include <korvu/workqueue.h>

struct dentry;
struct eventfs_inode;
struct file;
struct file_operations;
struct ftrace_ops;
struct notifier_block;
struct inode;
struct seq_file;
struct task_struct;
struct trace_array;
struct trace_iterator;
struct tracer;

/* Dump as the "ftrace_dump_on_oops" parameter says. */
#define DUMP_PARAM 3

/* Record kinds (the type field of trace_entry). */
enum trace_type {
	__TRACE_FIRST_TYPE = 0,
	TRACE_FN = 1,
	TRACE_CTX = 2,
	TRACE_WAKE = 3,
	TRACE_STACK = 4,
	TRACE_PRINT = 5,
	TRACE_BPRINT = 6,
	TRACE_MMIO_RW = 7,
	TRACE_MMIO_MAP = 8,
	TRACE_BRANCH = 9,
	TRACE_GRAPH_RET = 10,
	TRACE_GRAPH_ENT = 11,
	TRACE_USER_STACK = 12,
	TRACE_BLK = 13,
	TRACE_BPUTS = 14,
	TRACE_HWLAT = 15,
	TRACE_OSNOISE = 16,
	TRACE_TIMERLAT = 17,
	TRACE_RAW_DATA = 18,
	TRACE_FUNC_REPEATS = 19,
	__TRACE_LAST_TYPE,
};

/* Function entry (TRACE_FN). */
struct ftrace_entry {
	struct trace_entry ent;
	unsigned long ip;
	unsigned long parent_ip;
};

/* Text (TRACE_PRINT): NUL-terminated text from offset 16. */
struct print_entry {
	struct trace_entry ent;
	unsigned long ip;
	char buf[];
};

/* Pointer to a constant kernel string (TRACE_BPUTS). */
struct bputs_entry {
	struct trace_entry ent;
	unsigned long ip;
	const char *str;
};

/* Binary printk (TRACE_BPRINT): a registered format and its argument words. */
struct bprint_entry {
	struct trace_entry ent;
	unsigned long ip;
	const char *fmt;
	u32 buf[];
};

/* Kernel stack (TRACE_STACK). */
struct stack_entry {
	struct trace_entry ent;
	int size;
	unsigned long caller[];
};

/* User binary marker data (TRACE_RAW_DATA). */
struct raw_data_entry {
	struct trace_entry ent;
	unsigned int id;
	char buf[];
};

/* A run of identical function calls folded into one record. */
struct func_repeats_entry {
	struct trace_entry ent;
	unsigned long ip;
	unsigned long parent_ip;
	u16 count;
	u16 top_delta_ts;
	u32 bottom_delta_ts;
};

static_assert(sizeof(struct trace_entry) == 8);
static_assert(sizeof(struct print_entry) == 16);
static_assert(sizeof(struct bputs_entry) == 24);
static_assert(sizeof(struct stack_entry) == 16);
static_assert(sizeof(struct func_repeats_entry) == 32);

/* The stack-record stand-in for a return address inside a trampoline. */
#define FTRACE_TRAMPOLINE_MARKER ((unsigned long)0x7FFFFFFF)

/* Context-word flags (bits 16-23 of the word; the header's flags). */
enum trace_flag_type {
	TRACE_FLAG_IRQS_OFF = 0x01,
	TRACE_FLAG_IRQS_NOSUPPORT = 0x02,
	TRACE_FLAG_NEED_RESCHED = 0x04,
	TRACE_FLAG_HARDIRQ = 0x08,
	TRACE_FLAG_SOFTIRQ = 0x10,
	TRACE_FLAG_PREEMPT_RESCHED = 0x20,
	TRACE_FLAG_NMI = 0x40,
	TRACE_FLAG_BH_OFF = 0x80,
};

/* Core option bits of trace_array::trace_flags. */
enum trace_iterator_bits {
	TRACE_ITER_PRINT_PARENT_BIT,
	TRACE_ITER_SYM_OFFSET_BIT,
	TRACE_ITER_SYM_ADDR_BIT,
	TRACE_ITER_VERBOSE_BIT,
	TRACE_ITER_RAW_BIT,
	TRACE_ITER_HEX_BIT,
	TRACE_ITER_BIN_BIT,
	TRACE_ITER_BLOCK_BIT,
	TRACE_ITER_FIELDS_BIT,
	TRACE_ITER_PRINTK_BIT,
	TRACE_ITER_ANNOTATE_BIT,
	TRACE_ITER_USERSTACKTRACE_BIT,
	TRACE_ITER_SYM_USEROBJ_BIT,
	TRACE_ITER_PRINTK_MSGONLY_BIT,
	TRACE_ITER_CONTEXT_INFO_BIT,
	TRACE_ITER_LATENCY_FMT_BIT,
	TRACE_ITER_RECORD_CMD_BIT,
	TRACE_ITER_RECORD_TGID_BIT,
	TRACE_ITER_OVERWRITE_BIT,
	TRACE_ITER_STOP_ON_FREE_BIT,
	TRACE_ITER_IRQ_INFO_BIT,
	TRACE_ITER_MARKERS_BIT,
	TRACE_ITER_EVENT_FORK_BIT,
	TRACE_ITER_TRACE_PRINTK_BIT,
	TRACE_ITER_PAUSE_ON_TRACE_BIT,
	TRACE_ITER_HASH_PTR_BIT,
	TRACE_ITER_FUNCTION_BIT,
	TRACE_ITER_FUNC_FORK_BIT,
	TRACE_ITER_DISPLAY_GRAPH_BIT,
	TRACE_ITER_STACKTRACE_BIT,
	TRACE_ITER_LAST_BIT,
};

enum trace_iterator_flags {
	TRACE_ITER_PRINT_PARENT = 1U << TRACE_ITER_PRINT_PARENT_BIT,
	TRACE_ITER_SYM_OFFSET = 1U << TRACE_ITER_SYM_OFFSET_BIT,
	TRACE_ITER_SYM_ADDR = 1U << TRACE_ITER_SYM_ADDR_BIT,
	TRACE_ITER_VERBOSE = 1U << TRACE_ITER_VERBOSE_BIT,
	TRACE_ITER_RAW = 1U << TRACE_ITER_RAW_BIT,
	TRACE_ITER_HEX = 1U << TRACE_ITER_HEX_BIT,
	TRACE_ITER_BIN = 1U << TRACE_ITER_BIN_BIT,
	TRACE_ITER_BLOCK = 1U << TRACE_ITER_BLOCK_BIT,
	TRACE_ITER_FIELDS = 1U << TRACE_ITER_FIELDS_BIT,
	TRACE_ITER_PRINTK = 1U << TRACE_ITER_PRINTK_BIT,
	TRACE_ITER_ANNOTATE = 1U << TRACE_ITER_ANNOTATE_BIT,
	TRACE_ITER_USERSTACKTRACE = 1U << TRACE_ITER_USERSTACKTRACE_BIT,
	TRACE_ITER_SYM_USEROBJ = 1U << TRACE_ITER_SYM_USEROBJ_BIT,
	TRACE_ITER_PRINTK_MSGONLY = 1U << TRACE_ITER_PRINTK_MSGONLY_BIT,
	TRACE_ITER_CONTEXT_INFO = 1U << TRACE_ITER_CONTEXT_INFO_BIT,
	TRACE_ITER_LATENCY_FMT = 1U << TRACE_ITER_LATENCY_FMT_BIT,
	TRACE_ITER_RECORD_CMD = 1U << TRACE_ITER_RECORD_CMD_BIT,
	TRACE_ITER_RECORD_TGID = 1U << TRACE_ITER_RECORD_TGID_BIT,
	TRACE_ITER_OVERWRITE = 1U << TRACE_ITER_OVERWRITE_BIT,
	TRACE_ITER_STOP_ON_FREE = 1U << TRACE_ITER_STOP_ON_FREE_BIT,
	TRACE_ITER_IRQ_INFO = 1U << TRACE_ITER_IRQ_INFO_BIT,
	TRACE_ITER_MARKERS = 1U << TRACE_ITER_MARKERS_BIT,
	TRACE_ITER_EVENT_FORK = 1U << TRACE_ITER_EVENT_FORK_BIT,
	TRACE_ITER_TRACE_PRINTK = 1U << TRACE_ITER_TRACE_PRINTK_BIT,
	TRACE_ITER_PAUSE_ON_TRACE = 1U << TRACE_ITER_PAUSE_ON_TRACE_BIT,
	TRACE_ITER_HASH_PTR = 1U << TRACE_ITER_HASH_PTR_BIT,
	TRACE_ITER_FUNCTION = 1U << TRACE_ITER_FUNCTION_BIT,
	TRACE_ITER_FUNC_FORK = 1U << TRACE_ITER_FUNC_FORK_BIT,
	TRACE_ITER_DISPLAY_GRAPH = 1U << TRACE_ITER_DISPLAY_GRAPH_BIT,
	TRACE_ITER_STACKTRACE = 1U << TRACE_ITER_STACKTRACE_BIT,
};

/* Options only the top-level instance has. */
#define TOP_LEVEL_TRACE_FLAGS (TRACE_ITER_PRINTK | TRACE_ITER_PRINTK_MSGONLY | TRACE_ITER_RECORD_CMD)

/* What a tracer's print_line did with the current record. */
enum print_line_t {
	TRACE_TYPE_PARTIAL_LINE = 0,
	TRACE_TYPE_HANDLED = 1,
	TRACE_TYPE_UNHANDLED = 2,
	TRACE_TYPE_NO_CONSUME = 3,
};

/* A tracer's private option. */
struct tracer_opt {
	const char *name;
	u32 bit;
};

struct tracer_flags {
	u32 val;
	struct tracer_opt *opts; /* ended by an entry without name */
	struct tracer *trace;
};

struct trace_option_dentry {
	struct tracer_opt *opt;
	struct tracer_flags *flags;
	struct trace_array *tr;
	struct dentry *entry;
};

struct trace_options {
	struct tracer *tracer;
	struct trace_option_dentry *topts;
};

/* A tracer; registered once, selected per instance through
 * "current_tracer". */
struct tracer {
	const char *name;
	int (*init)(struct trace_array *tr);
	void (*reset)(struct trace_array *tr);
	void (*start)(struct trace_array *tr);
	void (*stop)(struct trace_array *tr);
	int (*update_thresh)(struct trace_array *tr);
	void (*open)(struct trace_iterator *iter);
	void (*pipe_open)(struct trace_iterator *iter);
	void (*close)(struct trace_iterator *iter);
	void (*pipe_close)(struct trace_iterator *iter);
	/* Asked first by each read of "trace_pipe"; 0 lets the records be
	 * printed, anything else is the read's result. */
	ssize_t (*read)(struct trace_iterator *iter, struct file *filp, char __user *ubuf, size_t cnt, loff_t *ppos);
	/* Formats iter->ent into iter->seq; TRACE_TYPE_UNHANDLED falls back
	 * to the record kind's own printer. */
	enum print_line_t (*print_line)(struct trace_iterator *iter);
	void (*print_header)(struct seq_file *m);
	int (*set_flag)(struct trace_array *tr, u32 old_flags, u32 bit, int set);
	int (*flag_changed)(struct trace_array *tr, u32 mask, int set);
	struct tracer *next;
	struct tracer_flags *flags;
	int enabled; /* instances running it */
	bool print_max;
	bool allow_instances;
	bool use_max_tr;
	bool noboot;
};

/* Per-CPU state of one buffer of an instance. */
struct trace_array_cpu {
	atomic_t disabled; /* recording on this CPU is off while non-zero */
	void *buffer_page;
	unsigned long entries;
	unsigned long saved_latency;
	unsigned long critical_start;
	unsigned long critical_end;
	unsigned long critical_sequence;
	unsigned long nice;
	unsigned long policy;
	unsigned long rt_priority;
	unsigned long skipped_entries;
	u64 preempt_timestamp;
	int pid;
	kuid_t uid;
	char comm[16];
	int ftrace_ignore_pid;
	bool ignore_pid;
};

struct array_buffer {
	struct trace_array *tr;
	struct trace_buffer *buffer;
	struct trace_array_cpu *data; /* one per possible CPU */
	u64 time_start;
	int cpu;
};

struct trace_func_repeats {
	unsigned long ip;
	unsigned long parent_ip;
	unsigned long count;
	u64 ts_last_call;
};

#define TRACE_ARRAY_FL_GLOBAL (1 << 0)
#define TRACE_ARRAY_FL_BOOT (1 << 1)

/* One tracing instance. */
/* The 64-bit calls, 0 to 462 (NR_syscalls). */
#define TRACE_NR_SYSCALLS 463

/* A conditional-snapshot user: each swap of the spare asks update with
 * the swap's data, and a false answer keeps the spare as it is. */
typedef bool (*cond_update_fn_t)(struct trace_array *tr, void *cond_data);
struct cond_snapshot {
	void *cond_data;
	cond_update_fn_t update;
};

struct trace_array {
	struct list_head list; /* in ftrace_trace_arrays */
	char *name;	       /* none for global_trace */
	struct array_buffer array_buffer;
	struct array_buffer max_buffer; /* the snapshot spare */
	bool allocated_snapshot;
	spinlock_t snapshot_trigger_lock;
	unsigned int snapshot;
	unsigned long max_latency;
	struct dentry *d_max_latency;
	struct work_struct fsnotify_work;
	struct irq_work fsnotify_irqwork;
	unsigned int mapped;
	unsigned long range_addr_start;
	unsigned long range_addr_size;
	long text_delta;
	long data_delta;
	/* System-call events: how many of each direction are enabled, and
	 * the enabled event file by call number (under syscall_trace_lock,
	 * published for the probes). */
	int sys_refcount_enter;
	int sys_refcount_exit;
	struct trace_event_file *enter_syscall_files[TRACE_NR_SYSCALLS];
	struct trace_event_file *exit_syscall_files[TRACE_NR_SYSCALLS];
	raw_spinlock_t max_lock; /* serialises swaps with the spare buffer */
	int buffer_disabled; /* "tracing_on" is 0 */
	int stop_count;
	int clock_id;
	int nr_topts;
	bool clear_trace;
	int buffer_percent;
	unsigned int n_err_log_entries;
	struct tracer *current_trace;
	unsigned int trace_flags;
	unsigned char trace_flags_index[32];
	unsigned int flags;
	raw_spinlock_t start_lock;
	const char *system_names;
	struct list_head err_log;
	struct dentry *dir;
	struct dentry *options;
	struct dentry *percpu_dir;
	struct trace_options *topts;
	struct list_head systems; /* trace_subsystem_dir, under event_mutex */
	struct list_head events;  /* trace_event_file, newest first, under event_mutex */
	struct eventfs_inode *event_dir;
	/* Event pid lists ("set_event_pid", "set_event_notrace_pid"),
	 * published under RCU and replaced under event_mutex. */
	void *filtered_pids;
	void *filtered_no_pids;
	cpumask_var_t tracing_cpumask;
	cpumask_var_t pipe_cpumask;
	int ref;
	int trace_ref;
	struct ftrace_ops *ops; /* the instance's function-tracing client */
	void *function_pids;
	void *function_no_pids;
	void *gops;
	struct list_head func_probes;
	struct list_head mod_trace;
	struct list_head mod_notrace;
	int function_enabled;
	int no_filter_buffering_ref;
	struct list_head hist_vars;
	struct cond_snapshot *cond_snapshot; /* under max_lock */
	struct trace_func_repeats *last_func_repeats; /* one per possible CPU */
	bool ring_buffer_expanded;
};

/* Reader state of "trace", "trace_pipe" and the dumps; a tracer's
 * print_line formats iter->ent (at iter->ts, from iter->cpu) into
 * iter->seq. */
struct trace_iterator {
	struct trace_array *tr;
	struct tracer *trace;
	struct array_buffer *array_buffer;
	void *private_;
	int cpu_file; /* RING_BUFFER_ALL_CPUS or one CPU */
	struct mutex mutex;
	struct ring_buffer_iter **buffer_iter; /* one per CPU; none for a consuming read */
	unsigned long iter_flags;
	void *temp;
	unsigned int temp_size;
	char *fmt;
	unsigned int fmt_size;
	struct trace_seq seq;
	struct trace_seq tmp_seq; /* scratch text of an event's symbolic values */
	struct trace_entry *ent;
	unsigned long lost_events;
	int leftover;
	int ent_size;
	int cpu;
	u64 ts;
	u64 next_ts; /* the following record's stamp, for the latency format */
	loff_t pos;
	long idx;
	bool snapshot;	/* reads the max buffer */
	bool closed;	/* a descriptor of the file was closed: waiters leave */
	long wait_index; /* raised to send blocked readers back */
};

#define TRACE_FILE_LAT_FMT 1
#define TRACE_FILE_ANNOTATE 2
#define TRACE_FILE_TIME_IN_NS 4

/* Collects one white-space-separated token written to a control file. */
struct trace_parser {
	bool cont;
	char *buffer;
	unsigned int idx;
	unsigned int size;
	bool fail;
};

static inline bool trace_parser_loaded(struct trace_parser *parser) { return !parser->fail && parser->idx != 0; }
static inline bool trace_parser_cont(struct trace_parser *parser) { return parser->cont; }
static inline void trace_parser_clear(struct trace_parser *parser)
{
	parser->cont = false;
	parser->idx = 0;
}

extern "C" {
extern struct trace_array global_trace;
extern struct list_head ftrace_trace_arrays;
extern struct mutex trace_types_lock; /* instances, tracers and their files */
extern int tracing_disabled;
extern unsigned long trace_buf_size;
extern struct tracer nop_trace;
extern struct trace_array *printk_trace;
extern cpumask_var_t tracing_buffer_mask;
extern char stack_trace_filter_buf[2049];
extern int stack_tracer_enabled;
struct ftrace_ops;
struct ftrace_regs;
struct ctl_table;
/* The stack tracer: its function-trace callback, the handler of
 * "stack_tracer_enabled", and its start-up. */
void stack_trace_call(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op, struct ftrace_regs *fregs);
int stack_trace_sysctl(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int stack_trace_init(void);

/* Tracers. */
int register_tracer(struct tracer *type);
int tracing_set_tracer(struct trace_array *tr, const char *buf);
/* Stamps tr's buffers with the clock of that name and empties them. */
int tracing_set_clock(struct trace_array *tr, const char *clockstr);
/* Whether the trace array's clock counts nanoseconds. */
bool trace_clock_in_ns(struct trace_array *tr);
u64 tracing_event_time_stamp(struct trace_buffer *buffer, struct ring_buffer_event *rbe);
/* True while tracer runs and "overwrite" is being cleared. */
bool trace_keep_overwrite(struct tracer *tracer, u32 mask, int set);

/* References on an instance. */
int trace_array_get(struct trace_array *tr);
void trace_array_put(struct trace_array *tr);
struct trace_array *trace_array_get_by_name(const char *name, const char *systems);
struct trace_array *trace_array_find_get(const char *instance);
int trace_array_destroy(struct trace_array *tr);

/* Writing. The context word: preemption depth in bits 0-7, context
 * flags in bits 16-23. */
unsigned int tracing_gen_ctx_irq_test(unsigned int irqs_status);
unsigned int tracing_gen_ctx(void);
unsigned int tracing_gen_ctx_flags(unsigned long irqflags);
void tracing_generic_entry_update(struct trace_entry *entry, unsigned short type, unsigned int trace_ctx);
struct ring_buffer_event *trace_buffer_lock_reserve(struct trace_buffer *buffer, int type, unsigned long len,
						    unsigned int trace_ctx);
void trace_buffer_unlock_commit_nostack(struct trace_buffer *buffer, struct ring_buffer_event *event);
void trace_function(struct trace_array *tr, unsigned long ip, unsigned long parent_ip, unsigned int trace_ctx);
void __trace_stack(struct trace_array *tr, unsigned int trace_ctx, int skip);
/* Records the caller's kernel stack in the buffer trace_printk uses. */
void trace_dump_stack(int skip);
/* Histogram triggers need records in the ring buffer, not staged: set
 * counts one such user of the trace array, clear drops one (0 or
 * -EINVAL when there is none). */
int tracing_set_filter_buffering(struct trace_array *tr, bool set);
/* Switches the trace_printk family on and off; whether a pointer is one
 * of the built-in tracepoint strings (the pointer, not its text). */
void trace_printk_control(bool enabled);
bool trace_is_tracepoint_string(const char *str);
/* The pointers of the constant strings tracepoints keep by address, in
 * link order (a table of the image, empty when no tracepoint has one). */
extern const char *const __start___tracepoint_str[] __table_start("__tracepoint_str"),
	*const __stop___tracepoint_str[] __table_end("__tracepoint_str");
/* The image's enumeration maps for event formats, one pointer each. */
struct trace_eval_map;
extern struct trace_eval_map *__start_ftrace_eval_maps[] __table_start("_ftrace_eval_map"),
	*__stop_ftrace_eval_maps[] __table_end("_ftrace_eval_map");
int __trace_array_puts(struct trace_array *tr, unsigned long ip, const char *str, int size);
int __trace_puts(unsigned long ip, const char *str, int size);
int __trace_bputs(unsigned long ip, const char *str);
__printf(3, 4) int trace_array_printk(struct trace_array *tr, unsigned long ip, const char *fmt, ...);
__printf(3, 4) int trace_array_printk_buf(struct trace_buffer *buffer, unsigned long ip, const char *fmt, ...);
int __trace_array_vprintk(struct trace_buffer *buffer, unsigned long ip, const char *fmt, va_list args);
int trace_vprintk(unsigned long ip, const char *fmt, va_list args);
int trace_vbprintk(unsigned long ip, const char *fmt, va_list args);
__printf(2, 3) int __trace_bprintk(unsigned long ip, const char *fmt, ...);
__printf(2, 3) int __trace_printk(unsigned long ip, const char *fmt, ...);
__printf(2, 0) int __ftrace_vbprintk(unsigned long ip, const char *fmt, va_list ap);
__printf(2, 0) int __ftrace_vprintk(unsigned long ip, const char *fmt, va_list ap);
void trace_printk_init_buffers(void);
/* Keeps a coming module's trace_printk formats (module notifier). */
int module_trace_bprintk_format_notify(struct notifier_block *self, unsigned long val, void *data);
extern int trace_printk_enabled;

/* Exporters: each committed record of the classes an exporter asks for
 * (TRACE_EXPORT_*) is handed to its write. */
#define TRACE_EXPORT_FUNCTION 1
#define TRACE_EXPORT_EVENT 2
#define TRACE_EXPORT_MARKER 4
struct trace_export {
	struct trace_export *next;
	void (*write)(struct trace_export *export_, const void *entry, unsigned int size);
	int flags;
};
int register_ftrace_export(struct trace_export *export_);
int unregister_ftrace_export(struct trace_export *export_);
void ftrace_exports(struct ring_buffer_event *event, int flag);
void enable_trace_buffered_event(void *data);
void disable_trace_buffered_event(void *data);
void trace_buffered_event_enable(void);
/* "tracepoint_printk": events copied to the console (with "tp_printk"). */
extern int tracepoint_printk;
struct ctl_table;
int tracepoint_printk_sysctl(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
void trace_buffered_event_disable(void);
u64 ftrace_now(int cpu);
u64 trace_clock_local(void);

/* Snapshots and the max-latency record. */
int tracing_arm_snapshot_locked(struct trace_array *tr);
int tracing_arm_snapshot(struct trace_array *tr);
void tracing_disarm_snapshot(struct trace_array *tr);
void tracing_snapshot(void);
void tracing_snapshot_instance(struct trace_array *tr);
void tracing_snapshot_instance_cond(struct trace_array *tr, void *cond_data);
void tracing_snapshot_cond(struct trace_array *tr, void *cond_data);
/* 0, -ENOMEM, or -EBUSY when a latency tracer holds the spare or another
 * user is installed. */
int tracing_snapshot_cond_enable(struct trace_array *tr, void *cond_data, cond_update_fn_t update);
/* 0, or -EINVAL when none is installed. */
int tracing_snapshot_cond_disable(struct trace_array *tr);
void *tracing_cond_snapshot_data(struct trace_array *tr);
int tracing_alloc_snapshot(void);
void update_max_tr(struct trace_array *tr, struct task_struct *tsk, int cpu, void *cond_data);
void update_max_tr_single(struct trace_array *tr, struct task_struct *tsk, int cpu);
void __update_max_tr(struct trace_array *tr, struct task_struct *tsk, int cpu);
void latency_fsnotify(struct trace_array *tr);
extern unsigned long tracing_thresh;

/* Recording switches. */
int tracing_is_on(void);
void tracing_on(void);
void tracing_off(void);
int tracer_tracing_is_on(struct trace_array *tr);
void tracer_tracing_on(struct trace_array *tr);
void tracer_tracing_off(struct trace_array *tr);
void tracing_stop_tr(struct trace_array *tr);
void tracing_start_tr(struct trace_array *tr);
int is_tracing_stopped(void);
/* With "traceoff_on_warning": ends the top-level trace at a warning. */
void disable_trace_on_warning(void);
void tracing_reset_online_cpus(struct array_buffer *buf);
void tracing_reset_all_online_cpus(void);

/* Task command names of recorded pids. */
void tracing_record_cmdline(struct task_struct *task);
int trace_save_cmdline(struct task_struct *tsk);
void trace_find_cmdline(int pid, char comm[]);
void tracing_start_cmdline_record(void);
void tracing_stop_cmdline_record(void);

/* Thread-group IDs of recorded pids, and the task information recorders:
 * the flags ask for the name, the thread group or both. */
enum {
	TRACE_RECORD_CMDLINE = 1,
	TRACE_RECORD_TGID = 2,
};
int trace_find_tgid(int pid);
int trace_alloc_tgid_map(void);
void tracing_record_taskinfo(struct task_struct *task, int flags);
void tracing_record_taskinfo_sched_switch(struct task_struct *prev, struct task_struct *next, int flags);
void tracing_record_tgid(struct task_struct *task);
void tracing_start_tgid_record(void);
void tracing_stop_tgid_record(void);
void probe_sched_switch(void *ignore, bool preempt, struct task_struct *prev, struct task_struct *next,
			unsigned int prev_state);
void probe_sched_wakeup(void *ignore, struct task_struct *wakee);

/* Readers (for tracers' print_line and the dumps). */
struct trace_entry *trace_find_next_entry_inc(struct trace_iterator *iter);
/* The record after the current one, which stays the current one. */
struct trace_entry *trace_find_next_entry(struct trace_iterator *iter, int *ent_cpu, u64 *ent_ts);
enum print_line_t print_trace_line(struct trace_iterator *iter);
int trace_empty(struct trace_iterator *iter);
void trace_default_header(struct seq_file *m);
void trace_init_global_iter(struct trace_iterator *iter);
void tracing_iter_reset(struct trace_iterator *iter, int cpu);
int trace_print_context(struct trace_iterator *iter);
int seq_print_ip_sym(struct trace_seq *s, unsigned long ip, unsigned long sym_flags);
void trace_printk_seq(struct trace_seq *s);

/* Control files. */
struct dentry *trace_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
				 const struct file_operations *fops);
int tracing_check_open_get_tr(struct trace_array *tr);
int tracing_open_generic(struct inode *inode, struct file *filp);
int tracing_open_generic_tr(struct inode *inode, struct file *filp);
int tracing_release_generic_tr(struct inode *inode, struct file *file);
int tracing_single_release_tr(struct inode *inode, struct file *file);
loff_t tracing_lseek(struct file *file, loff_t offset, int whence);
int trace_parser_get_init(struct trace_parser *parser, int size);
void trace_parser_put(struct trace_parser *parser);
int trace_get_user(struct trace_parser *parser, const char __user *ubuf, size_t cnt, loff_t *ppos);
/* Runs createfn on each line written (cut at its first "#"), stopping at
 * the first error. */
ssize_t trace_parse_run_command(struct file *file, const char __user *buffer, size_t count, loff_t *ppos,
				int (*createfn)(const char *));
void tracing_log_err(struct trace_array *tr, const char *loc, const char *cmd, const char **errs, u8 type,
		     u16 pos);
/* The CPU of a per-CPU file, or RING_BUFFER_ALL_CPUS. */
int tracing_get_cpu(struct inode *inode);

/* Hooks the function tracers give (they do nothing until those exist). */
void ftrace_init_global_array_ops(struct trace_array *tr);
int ftrace_allocate_ftrace_ops(struct trace_array *tr);
void ftrace_free_ftrace_ops(struct trace_array *tr);
void ftrace_init_trace_array(struct trace_array *tr);
void ftrace_create_function_files(struct trace_array *tr, struct dentry *parent);
void ftrace_init_tracefs(struct trace_array *tr, struct dentry *d_tracer);
void ftrace_init_tracefs_toplevel(struct trace_array *tr, struct dentry *d_tracer);
void ftrace_clear_pids(struct trace_array *tr);
void clear_ftrace_function_probes(struct trace_array *tr);
void ftrace_destroy_function_files(struct trace_array *tr);
int init_function_trace(void);
}

static inline bool trace_flag_on(const struct trace_array *tr, unsigned int mask) { return tr->trace_flags & mask; }
