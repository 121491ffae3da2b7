/* Probe events: the objects every probe kind shares. A probe
 * (trace_probe) is one probe point with its parsed arguments; a probe
 * event (trace_probe_event) is the trace event one or more probes with
 * the same arguments feed. Each argument is a small fetch program that
 * runs when the probe fires: a first stage of the kind's own (registers,
 * stack, return value), dereferences, one store into the record, and
 * optional bit-field and array steps.
 *
 * Parsing, appending, registration and removal run under event_mutex
 * (and creations under dyn_event_ops_mutex); the firing path reads the
 * event's files list under RCU and only reads the immutable programs. */
#pragma once

#include <korvu/list.h>
#include <korvu/trace_dynevent.h>
#include <korvu/trace_events.h>
#include <korvu/types.h>

struct trace_seq;
struct pt_regs;

#define MAX_TRACE_ARGS 128
#define MAX_ARGSTR_LEN 63
#define MAX_ARRAY_LEN 64
#define MAX_ARG_NAME_LEN 32
#define MAX_BTF_ARGS_LEN 128
#define MAX_DENTRY_ARGS_LEN 256
#define MAX_STRING_SIZE 4096
#define MAX_EVENT_NAME_LEN 64
#define MAX_PROBE_EVENT_SIZE 3072
#define FETCH_INSN_MAX 16
#define PROBE_MAX_STACK_INDEX 2048

enum fetch_op {
	FETCH_OP_NOP = 0,
	FETCH_OP_REG,
	FETCH_OP_STACK,
	FETCH_OP_STACKP,
	FETCH_OP_RETVAL,
	FETCH_OP_IMM,
	FETCH_OP_COMM,
	FETCH_OP_ARG,
	FETCH_OP_FOFFS,
	FETCH_OP_DATA,
	FETCH_OP_EDATA,
	FETCH_OP_DEREF,
	FETCH_OP_UDEREF,
	FETCH_OP_ST_RAW,
	FETCH_OP_ST_MEM,
	FETCH_OP_ST_UMEM,
	FETCH_OP_ST_STRING,
	FETCH_OP_ST_USTRING,
	FETCH_OP_ST_SYMSTR,
	FETCH_OP_ST_EDATA,
	FETCH_OP_MOD_BF,
	FETCH_OP_LP_ARRAY,
	FETCH_OP_TP_ARG,
	FETCH_OP_END,
	FETCH_NOP_SYMBOL,
};

struct fetch_insn {
	enum fetch_op op;
	union {
		unsigned int param;
		struct {
			unsigned int size;
			int offset;
		};
		struct {
			unsigned char basesize;
			unsigned char lshift;
			unsigned char rshift;
		};
		unsigned long immediate;
		void *data;
	};
};
static_assert(sizeof(struct fetch_insn) == 16);

typedef bool (*print_type_func_t)(struct trace_seq *s, void *data, void *field);

struct fetch_type {
	const char *name;
	size_t size;
	bool is_signed;
	bool is_string;
	print_type_func_t print;
	const char *fmt;
	const char *fmttype;
};

struct probe_arg {
	struct fetch_insn *code;
	bool dynamic;
	unsigned int offset;
	unsigned int count;
	const char *name;
	const char *comm;
	char *fmt;
	const struct fetch_type *type;
};

struct probe_entry_arg {
	struct fetch_insn *code;
	unsigned int size;
};

struct trace_uprobe_filter {
	int nr_systemwide;
};

enum {
	PROBE_EVENT_TRACING = 1,
	PROBE_EVENT_PERF = 2,
};

struct trace_probe_event {
	unsigned int flags;
	struct trace_event_class class_;
	struct trace_event_call call;
	struct list_head files;  /* event_file_link */
	struct list_head probes; /* trace_probe; the first is the primary */
	char **field_strings;
	int nr_field_strings;
	struct trace_uprobe_filter filter[];
};

struct trace_probe {
	struct list_head list; /* in event->probes */
	struct trace_probe_event *event;
	ssize_t size; /* the fixed argument slots */
	unsigned int nr_args;
	struct probe_entry_arg *entry_arg;
	struct probe_arg args[];
};

struct event_file_link {
	struct trace_event_file *file;
	struct list_head list;
	struct rcu_head rcu;
};

struct btf;
struct btf_type;
struct btf_param;

/* Where a probe sits, for the argument parser (bits of ctx->flags). */
enum probe_ctx_flags {
	CTX_RETURN = 1,
	CTX_KERNEL = 2,
	CTX_FUNC_ENTRY = 4,
	CTX_EVENT_PROBE = 8,
	CTX_USER = 16,
	CTX_FUNC_PROBE = 32,
	CTX_TRACEPOINT = 64,
	CTX_LOC_MASK = 31,
};

struct traceprobe_parse_context {
	struct trace_event_call *event;
	const char *funcname;
	const struct btf_type *proto;
	const struct btf_param *params;
	s32 nr_params;
	struct btf *btf;
	const struct btf_type *last_type;
	u32 last_bitoffs;
	u32 last_bitsize;
	struct trace_probe *tp;
	unsigned int flags;
	int offset;
};

enum probe_print_type {
	PROBE_PRINT_NORMAL,
	PROBE_PRINT_RETURN,
	PROBE_PRINT_EVENT,
};

/* Error keys of the probe parsers, in the order of their message table. */
enum trace_probe_err {
	TP_ERR_FILE_NOT_FOUND,
	TP_ERR_NO_REGULAR_FILE,
	TP_ERR_BAD_REFCNT,
	TP_ERR_REFCNT_OPEN_BRACE,
	TP_ERR_BAD_REFCNT_SUFFIX,
	TP_ERR_BAD_UPROBE_OFFS,
	TP_ERR_BAD_MAXACT_TYPE,
	TP_ERR_BAD_MAXACT,
	TP_ERR_MAXACT_TOO_BIG,
	TP_ERR_BAD_PROBE_ADDR,
	TP_ERR_NON_UNIQ_SYMBOL,
	TP_ERR_BAD_RETPROBE,
	TP_ERR_NO_TRACEPOINT,
	TP_ERR_BAD_TP_NAME,
	TP_ERR_BAD_ADDR_SUFFIX,
	TP_ERR_NO_GROUP_NAME,
	TP_ERR_GROUP_TOO_LONG,
	TP_ERR_BAD_GROUP_NAME,
	TP_ERR_NO_EVENT_NAME,
	TP_ERR_EVENT_TOO_LONG,
	TP_ERR_BAD_EVENT_NAME,
	TP_ERR_EVENT_EXIST,
	TP_ERR_RETVAL_ON_PROBE,
	TP_ERR_NO_RETVAL,
	TP_ERR_BAD_STACK_NUM,
	TP_ERR_BAD_ARG_NUM,
	TP_ERR_BAD_VAR,
	TP_ERR_BAD_REG_NAME,
	TP_ERR_BAD_MEM_ADDR,
	TP_ERR_BAD_IMM,
	TP_ERR_IMMSTR_NO_CLOSE,
	TP_ERR_FILE_ON_KPROBE,
	TP_ERR_BAD_FILE_OFFS,
	TP_ERR_SYM_ON_UPROBE,
	TP_ERR_TOO_MANY_OPS,
	TP_ERR_DEREF_NEED_BRACE,
	TP_ERR_BAD_DEREF_OFFS,
	TP_ERR_DEREF_OPEN_BRACE,
	TP_ERR_COMM_CANT_DEREF,
	TP_ERR_BAD_FETCH_ARG,
	TP_ERR_ARRAY_NO_CLOSE,
	TP_ERR_BAD_ARRAY_SUFFIX,
	TP_ERR_BAD_ARRAY_NUM,
	TP_ERR_ARRAY_TOO_BIG,
	TP_ERR_BAD_TYPE,
	TP_ERR_BAD_STRING,
	TP_ERR_BAD_SYMSTRING,
	TP_ERR_BAD_BITFIELD,
	TP_ERR_ARG_NAME_TOO_LONG,
	TP_ERR_NO_ARG_NAME,
	TP_ERR_BAD_ARG_NAME,
	TP_ERR_USED_ARG_NAME,
	TP_ERR_ARG_TOO_LONG,
	TP_ERR_NO_ARG_BODY,
	TP_ERR_BAD_INSN_BNDRY,
	TP_ERR_FAIL_REG_PROBE,
	TP_ERR_DIFF_PROBE_TYPE,
	TP_ERR_DIFF_ARG_TYPE,
	TP_ERR_SAME_PROBE,
	TP_ERR_NO_EVENT_INFO,
	TP_ERR_BAD_ATTACH_EVENT,
	TP_ERR_BAD_ATTACH_ARG,
	TP_ERR_NO_EP_FILTER,
	TP_ERR_NOSUP_BTFARG,
	TP_ERR_NO_BTFARG,
	TP_ERR_NO_BTF_ENTRY,
	TP_ERR_BAD_VAR_ARGS,
	TP_ERR_NOFENTRY_ARGS,
	TP_ERR_DOUBLE_ARGS,
	TP_ERR_ARGS_2LONG,
	TP_ERR_ARGIDX_2BIG,
	TP_ERR_NO_PTR_STRCT,
	TP_ERR_NOSUP_DAT_ARG,
	TP_ERR_BAD_HYPHEN,
	TP_ERR_NO_BTF_FIELD,
	TP_ERR_BAD_BTF_TID,
	TP_ERR_BAD_TYPE4STR,
	TP_ERR_NEED_STRING_TYPE,
	TP_ERR_EVENT_TOO_BIG,
	TP_ERR_COUNT,
};

struct trace_probe_log {
	const char *subsystem;
	const char **argv;
	int argc;
	int index;
};

/* How a kind's first stage reads memory: kernel or user words and
 * strings, each a non-faulting copy. */
struct fetch_memory_ops {
	int (*read)(void *dst, unsigned long src, size_t size, bool user);
	int (*strlen)(unsigned long src, bool user);
	int (*strcpy)(char *dst, unsigned long src, int maxlen, bool user);
};

extern "C" {
extern const char *trace_probe_err_text[];
extern const struct fetch_type probe_fetch_types[];
/* The readers of probes running in the kernel (not on the host). */
extern const struct fetch_memory_ops probe_kernel_mem;

/* Parsing. */
int traceprobe_parse_probe_arg(struct trace_probe *tp, int i, const char *argv, struct traceprobe_parse_context *ctx);
int traceprobe_parse_event_name(const char **pevent, const char **pgroup, char *buf, int offset);
int traceprobe_split_symbol_offset(char *symbol, long *offset);
const struct fetch_type *find_fetch_type(const char *type, unsigned long flags);
const char **traceprobe_expand_meta_args(int argc, const char *argv[], int *new_argc, char *buf, int bufsize,
					 struct traceprobe_parse_context *ctx);
int traceprobe_expand_dentry_args(int argc, const char *argv[], char **buf);
int traceprobe_update_arg(struct probe_arg *arg);
void traceprobe_free_probe_arg(struct probe_arg *arg);
void traceprobe_finish_parse(struct traceprobe_parse_context *ctx);

/* Records and output. */
int traceprobe_get_entry_data_size(struct trace_probe *tp);
void store_trace_entry_data(void *edata, struct trace_probe *tp, struct pt_regs *regs);
int traceprobe_define_arg_fields(struct trace_event_call *event_call, size_t offset, struct trace_probe *tp);
int traceprobe_set_print_fmt(struct trace_probe *tp, enum probe_print_type ptype);
int trace_probe_print_args(struct trace_seq *s, struct probe_arg *args, int nr_args, u8 *data, void *field);

bool print_type_u8(struct trace_seq *s, void *data, void *field);
bool print_type_u16(struct trace_seq *s, void *data, void *field);
bool print_type_u32(struct trace_seq *s, void *data, void *field);
bool print_type_u64(struct trace_seq *s, void *data, void *field);
bool print_type_s8(struct trace_seq *s, void *data, void *field);
bool print_type_s16(struct trace_seq *s, void *data, void *field);
bool print_type_s32(struct trace_seq *s, void *data, void *field);
bool print_type_s64(struct trace_seq *s, void *data, void *field);
bool print_type_x8(struct trace_seq *s, void *data, void *field);
bool print_type_x16(struct trace_seq *s, void *data, void *field);
bool print_type_x32(struct trace_seq *s, void *data, void *field);
bool print_type_x64(struct trace_seq *s, void *data, void *field);
bool print_type_char(struct trace_seq *s, void *data, void *field);
bool print_type_symbol(struct trace_seq *s, void *data, void *field);
bool print_type_string(struct trace_seq *s, void *data, void *field);

/* Objects. */
int trace_probe_create(const char *raw_command, int (*createfn)(int argc, const char **argv));
int trace_probe_init(struct trace_probe *tp, const char *event, const char *group, bool alloc_filter, int nargs);
void trace_probe_cleanup(struct trace_probe *tp);
void trace_probe_event_free(struct trace_probe_event *tpe);
int trace_probe_append(struct trace_probe *tp, struct trace_probe *to);
void trace_probe_unlink(struct trace_probe *tp);
int trace_probe_compare_arg_type(struct trace_probe *a, struct trace_probe *b);
bool trace_probe_match_command_args(struct trace_probe *tp, int argc, const char **argv);
int trace_probe_register_event_call(struct trace_probe *tp);
int trace_probe_add_file(struct trace_probe *tp, struct trace_event_file *file);
struct event_file_link *trace_probe_get_file_link(struct trace_probe *tp, struct trace_event_file *file);
int trace_probe_remove_file(struct trace_probe *tp, struct trace_event_file *file);

/* The error log of the command being parsed. */
void trace_probe_log_init(const char *subsystem, int argc, const char **argv);
void trace_probe_log_set_index(int index);
void trace_probe_log_clear(void);
void __trace_probe_log_err(int offset, int err_type);

/* Kernel-probe events. */
struct trace_event_call *create_local_trace_kprobe(char *func, void *addr, unsigned long offs, bool is_return);
void destroy_local_trace_kprobe(struct trace_event_call *event_call);
bool trace_kprobe_on_func_entry(struct trace_event_call *call);
bool trace_kprobe_error_injectable(struct trace_event_call *call);
void kprobe_event_cmd_init(struct dynevent_cmd *cmd, char *buf, int maxlen);
int __kprobe_event_gen_cmd_start(struct dynevent_cmd *cmd, bool kretprobe, const char *name, const char *loc,
				 ...);
int __kprobe_event_add_fields(struct dynevent_cmd *cmd, ...);
int kprobe_event_delete(const char *name);

/* Runs the stages after the first of an argument's program, from code
 * (the instruction after the first stage) with value val; dest null
 * measures a string. Returns the string length stored (or measured), 0
 * for fixed-size values, or a negative error. */
int process_fetch_insn_bottom(const struct fetch_insn *code, unsigned long val, void *dest, void *base,
			      const struct fetch_memory_ops *mem);

/* Writes every argument into the record at base (the argument area at
 * data), after the kind's own first stage fetch; the dynamic area starts
 * at data + tp->size. */
typedef int (*fetch_first_stage_fn)(const struct fetch_insn **code, void *rec, void *edata, unsigned long *val);
int trace_probe_dynamic_size(struct trace_probe *tp, void *rec, void *edata, fetch_first_stage_fn first,
			     const struct fetch_memory_ops *mem);
void store_trace_args(void *data, struct trace_probe *tp, void *rec, void *edata, int header_size, int maxlen,
		      fetch_first_stage_fn first, const struct fetch_memory_ops *mem);
}

#define trace_probe_log_err(offs, err) __trace_probe_log_err(offs, TP_ERR_##err)

static inline struct trace_probe *trace_probe_primary_from_call(struct trace_event_call *call)
{
	struct trace_probe_event *tpe = container_of(call, struct trace_probe_event, call);

	return list_first_entry_or_null(&tpe->probes, struct trace_probe, list);
}

static inline bool trace_probe_is_enabled(struct trace_probe *tp)
{
	return tp->event->flags & (PROBE_EVENT_TRACING | PROBE_EVENT_PERF);
}

static inline const char *trace_probe_name(struct trace_probe *tp) { return trace_event_name(&tp->event->call); }
static inline const char *trace_probe_group_name(struct trace_probe *tp) { return tp->event->call.class_->system; }
static inline struct trace_event_call *trace_probe_event_call(struct trace_probe *tp) { return &tp->event->call; }
static inline struct list_head *trace_probe_probe_list(struct trace_probe *tp) { return &tp->event->probes; }
static inline bool trace_probe_has_sibling(struct trace_probe *tp)
{
	return !list_is_singular(&tp->event->probes);
}
static inline int trace_probe_unregister_event_call(struct trace_probe *tp)
{
	return trace_remove_event_call(&tp->event->call);
}
