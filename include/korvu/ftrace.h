/* Function tracing: the call-site records of every traceable function,
 * the clients (ftrace_ops) that want some of those functions, their
 * filter sets, and the engine that patches the sites between a five-byte
 * no-op and a call to a trampoline. Crash and stall reports also reach
 * the trace buffer through tracing_off and ftrace_dump. */
#pragma once

#include <korvu/types.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/preempt.h>
#include <korvu/rcupdate.h>
#include <arch/ptrace.h>

struct ctl_table;
struct file;
struct module;
struct pt_regs;
struct seq_file;

/* What ftrace_dump dumps. */
#define DUMP_NONE 0
#define DUMP_ALL 1
#define DUMP_ORIG 2

/* Functions that run inside the tracing path itself, or that the patching
 * path needs while sites are half written, carry no call site. */
#ifndef notrace
#define notrace __attribute__((no_instrument_function))
#endif

/* The size of a call site: a five-byte call or no-op. */
#define MCOUNT_INSN_SIZE 5

/* --- call-site records --- */

/* Flag bits of dyn_ftrace.flags; the low 19 bits count the ops using the
 * site. */
#define FTRACE_FL_ENABLED (1UL << 31)
#define FTRACE_FL_REGS (1UL << 30)
#define FTRACE_FL_REGS_EN (1UL << 29)
#define FTRACE_FL_TRAMP (1UL << 28)
#define FTRACE_FL_TRAMP_EN (1UL << 27)
#define FTRACE_FL_IPMODIFY (1UL << 26)
#define FTRACE_FL_DISABLED (1UL << 25)
#define FTRACE_FL_DIRECT (1UL << 24)
#define FTRACE_FL_DIRECT_EN (1UL << 23)
#define FTRACE_FL_CALL_OPS (1UL << 22)
#define FTRACE_FL_CALL_OPS_EN (1UL << 21)
#define FTRACE_FL_TOUCHED (1UL << 20)
#define FTRACE_FL_MODIFIED (1UL << 19)
#define FTRACE_REF_MAX_SHIFT 19
#define FTRACE_REF_MAX ((1UL << FTRACE_REF_MAX_SHIFT) - 1)
/* What survives a record's return to no users. */
#define FTRACE_NOCLEAR_FLAGS (FTRACE_FL_DISABLED | FTRACE_FL_TOUCHED | FTRACE_FL_MODIFIED)

struct dyn_arch_ftrace {};

struct dyn_ftrace {
	unsigned long ip;
	unsigned long flags;
	[[no_unique_address]] struct dyn_arch_ftrace arch;
};
static_assert(sizeof(struct dyn_ftrace) == 16);

struct ftrace_page {
	struct ftrace_page *next;
	struct dyn_ftrace *records;
	int index;
	int order;
};

#define ENTRY_SIZE sizeof(struct dyn_ftrace)
#define ENTRIES_PER_PAGE (4096 / ENTRY_SIZE)

static inline unsigned long ftrace_rec_count(const struct dyn_ftrace *rec)
{
	return rec->flags & FTRACE_REF_MAX;
}

/* Results of ftrace_check_record. */
enum {
	FTRACE_UPDATE_IGNORE = 0,
	FTRACE_UPDATE_MAKE_CALL = 1,
	FTRACE_UPDATE_MODIFY_CALL = 2,
	FTRACE_UPDATE_MAKE_NOP = 3,
};

/* Commands of ftrace_modify_all_code. */
enum {
	FTRACE_UPDATE_CALLS = 1 << 0,
	FTRACE_DISABLE_CALLS = 1 << 1,
	FTRACE_UPDATE_TRACE_FUNC = 1 << 2,
	FTRACE_START_FUNC_RET = 1 << 3,
	FTRACE_STOP_FUNC_RET = 1 << 4,
	FTRACE_MAY_SLEEP = 1 << 5,
};

/* Flags handed to ftrace_replace_code. */
enum {
	FTRACE_MODIFY_ENABLE_FL = 1 << 0,
	FTRACE_MODIFY_MAY_SLEEP_FL = 1 << 1,
};

enum ftrace_bug_type {
	FTRACE_BUG_UNKNOWN = 0,
	FTRACE_BUG_INIT = 1,
	FTRACE_BUG_NOP = 2,
	FTRACE_BUG_CALL = 3,
	FTRACE_BUG_UPDATE = 4,
};

struct ftrace_rec_iter {
	struct ftrace_page *pg;
	int index;
};

/* --- filter hashes --- */

struct ftrace_func_entry {
	struct hlist_node hlist;
	unsigned long ip;
	unsigned long direct;
};

#define FTRACE_HASH_DEFAULT_BITS 10
#define FTRACE_HASH_MAX_BITS 12
/* A set made by a module filter whose module is not loaded yet. */
#define FTRACE_HASH_FL_MOD (1 << 0)

struct ftrace_hash {
	unsigned long size_bits;
	struct hlist_head *buckets;
	unsigned long count;
	unsigned long flags;
	struct rcu_head rcu;
};

struct ftrace_ops_hash {
	struct ftrace_hash *notrace_hash;
	struct ftrace_hash *filter_hash;
	struct mutex regex_lock;
};

/* --- clients --- */

/* The register frame the trampolines build: a pt_regs whose cs is 0 when
 * only the argument registers, bp, ip and sp were saved. */
struct ftrace_regs {
	struct pt_regs regs;
};

struct ftrace_ops;
typedef void (*ftrace_func_t)(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op,
			      struct ftrace_regs *fregs);

enum ftrace_ops_cmd {
	FTRACE_OPS_CMD_ENABLE_SHARE_IPMODIFY_SELF = 0,
	FTRACE_OPS_CMD_ENABLE_SHARE_IPMODIFY_PEER = 1,
	FTRACE_OPS_CMD_DISABLE_SHARE_IPMODIFY_PEER = 2,
};
typedef int (*ftrace_ops_func_t)(struct ftrace_ops *op, enum ftrace_ops_cmd cmd);

enum {
	FTRACE_OPS_FL_ENABLED = 1UL << 0,
	FTRACE_OPS_FL_DYNAMIC = 1UL << 1,
	FTRACE_OPS_FL_SAVE_REGS = 1UL << 2,
	FTRACE_OPS_FL_SAVE_REGS_IF_SUPPORTED = 1UL << 3,
	FTRACE_OPS_FL_RECURSION = 1UL << 4,
	FTRACE_OPS_FL_STUB = 1UL << 5,
	FTRACE_OPS_FL_INITIALIZED = 1UL << 6,
	FTRACE_OPS_FL_DELETED = 1UL << 7,
	FTRACE_OPS_FL_ADDING = 1UL << 8,
	FTRACE_OPS_FL_REMOVING = 1UL << 9,
	FTRACE_OPS_FL_MODIFYING = 1UL << 10,
	FTRACE_OPS_FL_ALLOC_TRAMP = 1UL << 11,
	FTRACE_OPS_FL_IPMODIFY = 1UL << 12,
	FTRACE_OPS_FL_PID = 1UL << 13,
	FTRACE_OPS_FL_RCU = 1UL << 14,
	FTRACE_OPS_FL_TRACE_ARRAY = 1UL << 15,
	FTRACE_OPS_FL_PERMANENT = 1UL << 16,
	FTRACE_OPS_FL_DIRECT = 1UL << 17,
	FTRACE_OPS_FL_SUBOP = 1UL << 18,
};

struct ftrace_ops {
	ftrace_func_t func;
	struct ftrace_ops *next;
	unsigned long flags;
	void *private_data;
	ftrace_func_t saved_func;
	struct ftrace_ops_hash local_hash;
	struct ftrace_ops_hash *func_hash;
	struct ftrace_ops_hash old_hash;
	unsigned long trampoline;
	unsigned long trampoline_size;
	struct list_head list;
	struct list_head subop_list;
	ftrace_ops_func_t ops_func;
	struct ftrace_ops *managed;
	unsigned long direct_call;
};

/* --- the pattern language of the filter files --- */

enum regex_type {
	MATCH_FULL = 0,
	MATCH_FRONT_ONLY = 1,
	MATCH_MIDDLE_ONLY = 2,
	MATCH_END_ONLY = 3,
	MATCH_GLOB = 4,
	MATCH_INDEX = 5,
};

struct ftrace_glob {
	char *search;
	unsigned int len;
	int type;
};

/* The pieces of a 'pattern:command:parameter' token; each points into
 * the (modified) token, command and parameter NULL when absent. */
struct ftrace_regex_parts {
	char *func;
	char *command;
	char *param;
};

/* A command of the filter files ('pattern:name[:parameter]'). */
struct trace_array;
struct ftrace_func_command {
	struct list_head list;
	const char *name;
	int (*func)(struct trace_array *tr, struct ftrace_hash *hash, char *func, char *cmd, char *params,
		    int enable);
};

/* A filter cached for a module not loaded yet ('pattern:mod:name'). */
struct ftrace_mod_load {
	struct list_head list;
	char *func;
	char *module;
	int enable;
};

/* What a function probe does at each probed function, and the per-probe
 * data its init and free keep (often a function mapper). */
struct seq_file;
struct ftrace_probe_ops {
	void (*func)(unsigned long ip, unsigned long parent_ip, struct trace_array *tr, struct ftrace_probe_ops *ops,
		     void *data);
	int (*init)(struct ftrace_probe_ops *ops, struct trace_array *tr, unsigned long ip, void *init_data,
		    void **data);
	void (*free)(struct ftrace_probe_ops *ops, struct trace_array *tr, unsigned long ip, void *data);
	int (*print)(struct seq_file *m, unsigned long ip, struct ftrace_probe_ops *ops, void *data);
};

/* One probe ops attached to an instance: its own ftrace_ops traces the
 * probed functions. */
struct ftrace_func_probe {
	struct ftrace_probe_ops *probe_ops;
	struct ftrace_ops ops;
	struct trace_array *tr;
	struct list_head list;
	void *data;
	int ref;
};

/* Per-function data of a probe: an ftrace_hash whose entries carry one
 * pointer each. */
struct ftrace_func_mapper;

/* --- function-graph tracing --- */

/* One hooked call on a task's return stack. */
struct ftrace_ret_stack {
	unsigned long ret;
	unsigned long func;
	unsigned long long calltime;
	unsigned long *retp;
};

struct ftrace_graph_ent {
	unsigned long func;
	int depth;
};

struct ftrace_graph_ret {
	unsigned long func;
	int depth;
	unsigned int overrun;
	unsigned long long calltime;
	unsigned long long rettime;
};

struct fgraph_ops;
typedef int (*trace_func_graph_ent_t)(struct ftrace_graph_ent *trace, struct fgraph_ops *gops);
typedef void (*trace_func_graph_ret_t)(struct ftrace_graph_ret *trace, struct fgraph_ops *gops);

/* A user of the function-graph engine: called at entry and, when the
 * entry callback asked for it, at return of the functions its ops
 * selects. */
struct fgraph_ops {
	trace_func_graph_ent_t entryfunc;
	trace_func_graph_ret_t retfunc;
	struct ftrace_ops ops;
	void *private_data;
	trace_func_graph_ent_t saved_func;
	int idx;
};

/* The return stack: 512 words, frames from word 0 up, the users' task
 * variables in the last 16. */
#define SHADOW_STACK_SIZE 4096
#define SHADOW_STACK_WORDS (SHADOW_STACK_SIZE / sizeof(unsigned long))
#define FGRAPH_ARRAY_SIZE 16
#define SHADOW_STACK_TASK_VARS 496
#define SHADOW_STACK_MAX_OFFSET 490
#define FGRAPH_FRAME_WORDS (sizeof(struct ftrace_ret_stack) / sizeof(unsigned long))
#define FGRAPH_MAX_DATA_SIZE 256

/* The fields of a word above a frame record. */
#define FGRAPH_OFFSET_MASK 0x3ffUL
#define FGRAPH_TYPE_SHIFT 10
#define FGRAPH_TYPE_MASK 3UL
#define FGRAPH_TYPE_RESERVED 0
#define FGRAPH_TYPE_BITMAP 1
#define FGRAPH_TYPE_DATA 2
#define FGRAPH_INDEX_SHIFT 12
#define FGRAPH_INDEX_MASK 0xffffUL
#define FGRAPH_DATA_SHIFT 12
#define FGRAPH_DATA_MASK 0x1fUL
#define FGRAPH_DATA_INDEX_SHIFT 17
#define FGRAPH_DATA_INDEX_MASK 0xfUL

/* Recursion guard of a tracing callback: one bit of
 * current->trace_recursion per context level counted down from start
 * (task, soft interrupt, hard interrupt, NMI), and a transition bit that
 * lets one nested call through. Returns the bit taken, or -1. */
static __always_inline int trace_context_level_now(void)
{
	unsigned long pc = preempt_count();

	if (pc & NMI_MASK)
		return 3;
	if (pc & HARDIRQ_MASK)
		return 2;
	if (pc & SOFTIRQ_OFFSET)
		return 1;
	return 0;
}

/* Bits of the function tracers' guard and of the graph entry hook. */
#define TRACE_FUNC_RECURSION_START 3
#define TRACE_FUNC_RECURSION_TRANSITION 4

extern "C" {
void tracing_off(void);
void ftrace_dump(int oops_dump_mode);

/* Records (the engine's state is under ftrace_lock). */
extern struct mutex ftrace_lock;
extern struct ftrace_page *ftrace_pages_start;
extern struct ftrace_page *ftrace_pages;
extern unsigned long ftrace_number_of_pages;
extern unsigned long ftrace_number_of_groups;
extern unsigned long ftrace_update_tot_cnt;
extern int ftrace_disabled;
extern int ftrace_enabled;
extern int last_ftrace_enabled;
extern unsigned long __start_mcount_loc[], __stop_mcount_loc[];

void ftrace_init(void);
/* The tracing core at start-up: its buffers and tracers, then its
 * events and boot instances. */
void early_trace_init(void);
void trace_init(void);
void ftrace_free_mem(struct module *mod, void *start, void *end);
/* A module's call sites: made at load, enabled as it comes, gone with it. */
void ftrace_module_init(struct module *mod);
void ftrace_module_enable(struct module *mod);
void ftrace_release_mod(struct module *mod);
bool test_for_valid_rec(struct dyn_ftrace *rec);
/* Symbols of freed module init functions and of client trampolines. */
int ftrace_mod_address_lookup(unsigned long addr, unsigned long *size, unsigned long *off, char **modname,
			      const unsigned char **modbuildid, char *sym);
int ftrace_mod_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *name, char *module_name,
			   int *exported);
void ftrace_free_init_mem(void);
unsigned long ftrace_location_range(unsigned long start, unsigned long end);
unsigned long ftrace_location(unsigned long ip);
int ftrace_text_reserved(const void *start, const void *end);
int ftrace_lookup_symbols(const char **sorted_syms, size_t cnt, unsigned long *addrs);
struct ftrace_ops *ftrace_find_unique_ops(struct dyn_ftrace *rec);

/* Record blocks, without the engine's locking: building a chain for a
 * table of addresses, and searching a chain. */
struct ftrace_page *ftrace_allocate_pages(unsigned long num_to_init, unsigned long *num_pages);
void ftrace_free_pages(struct ftrace_page *pages);
int ftrace_pages_capacity(const struct ftrace_page *pg);
struct ftrace_page *ftrace_fill_records(struct ftrace_page *pg, unsigned long *start, unsigned long *end,
					bool (*valid)(unsigned long addr), unsigned long *skipped);
void ftrace_sort_mcount_area(unsigned long *start, unsigned long *end);
struct dyn_ftrace *ftrace_block_lookup(struct ftrace_page *pg, unsigned long start, unsigned long end);
struct dyn_ftrace *ftrace_pages_lookup(struct ftrace_page *pages, unsigned long start, unsigned long end);

/* The update engine. */
extern enum ftrace_bug_type ftrace_bug_type;
extern const void *ftrace_expected;
int ftrace_check_record(struct dyn_ftrace *rec, bool enable, bool update);
int ftrace_test_record(struct dyn_ftrace *rec, bool enable);
int ftrace_update_record(struct dyn_ftrace *rec, bool enable);
unsigned long ftrace_get_addr_new(struct dyn_ftrace *rec);
unsigned long ftrace_get_addr_curr(struct dyn_ftrace *rec);
void ftrace_modify_all_code(int command);
void ftrace_run_stop_machine(int command);
void arch_ftrace_update_code(int command);
int ftrace_arch_code_modify_prepare(void);
int ftrace_arch_code_modify_post_process(void);
void ftrace_replace_code(int enable);
int __ftrace_replace_code(struct dyn_ftrace *rec, bool enable);
struct ftrace_rec_iter *ftrace_rec_iter_start(void);
struct ftrace_rec_iter *ftrace_rec_iter_next(struct ftrace_rec_iter *iter);
struct dyn_ftrace *ftrace_rec_iter_record(struct ftrace_rec_iter *iter);
void ftrace_bug(int failed, struct dyn_ftrace *rec);
int ftrace_enable_ftrace_graph_caller(void);
int ftrace_disable_ftrace_graph_caller(void);

/* x86 single-site primitives and trampolines. */
int ftrace_make_nop(struct module *mod, struct dyn_ftrace *rec, unsigned long addr);
int ftrace_make_call(struct dyn_ftrace *rec, unsigned long addr);
int ftrace_modify_call(struct dyn_ftrace *rec, unsigned long old_addr, unsigned long addr);
int ftrace_verify_code(unsigned long ip, const char *old_code);
int ftrace_modify_code_direct(unsigned long ip, const char *old_code, const char *new_code);
int ftrace_update_ftrace_func(ftrace_func_t func);
void arch_ftrace_update_trampoline(struct ftrace_ops *ops);
void *arch_ftrace_trampoline_func(struct ftrace_ops *ops, struct dyn_ftrace *rec);
void arch_ftrace_trampoline_free(struct ftrace_ops *ops);
void set_ftrace_ops_ro(void);
unsigned long addr_from_call(void *ptr);
struct ftrace_ops *ftrace_ops_trampoline(unsigned long addr);
bool is_ftrace_trampoline(unsigned long addr);
/* The five bytes a disabled site holds. */
const unsigned char *ftrace_nop_replace(void);
/* The five bytes of a call from ip to addr (a shared buffer: callers
 * hold ftrace_lock or text_mutex). */
const unsigned char *ftrace_call_replace(unsigned long ip, unsigned long addr);

void __fentry__(void);
void ftrace_caller(void);
void ftrace_regs_caller(void);
void ftrace_stub(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op, struct ftrace_regs *fregs);
void ftrace_stub_graph(void);
void ftrace_stub_direct_tramp(void);
extern char ftrace_caller_op_ptr[], ftrace_call[], ftrace_caller_end[];
extern char ftrace_regs_caller_op_ptr[], ftrace_regs_call[], ftrace_regs_caller_jmp[], ftrace_regs_caller_end[];

/* Clients. */
extern struct ftrace_ops global_ops;
extern struct ftrace_ops ftrace_list_end;
extern struct ftrace_ops *ftrace_ops_list;
extern ftrace_func_t ftrace_trace_function;
extern struct ftrace_ops *function_trace_op;
extern struct ftrace_hash empty_hash;

int register_ftrace_function(struct ftrace_ops *ops);
int unregister_ftrace_function(struct ftrace_ops *ops);
int ftrace_startup(struct ftrace_ops *ops, int command);
int ftrace_shutdown(struct ftrace_ops *ops, int command);
int __register_ftrace_function(struct ftrace_ops *ops);
int __unregister_ftrace_function(struct ftrace_ops *ops);
void update_ftrace_function(void);
int ftrace_set_filter_ip(struct ftrace_ops *ops, unsigned long ip, int remove, int reset);
int ftrace_set_filter_ips(struct ftrace_ops *ops, unsigned long *ips, unsigned int cnt, int remove, int reset);
int ftrace_set_filter(struct ftrace_ops *ops, unsigned char *buf, int len, int reset);
int ftrace_set_notrace(struct ftrace_ops *ops, unsigned char *buf, int len, int reset);
/* Applies a comma-separated boot list of patterns (enable: as a filter). */
void ftrace_set_early_filter(struct ftrace_ops *ops, char *buf, int enable);
void ftrace_set_global_filter(unsigned char *buf, int len, int reset);
void ftrace_set_global_notrace(unsigned char *buf, int len, int reset);
void ftrace_free_filter(struct ftrace_ops *ops);
/* Sets up an ops' lock and hash pair on first use. */
void ftrace_ops_init(struct ftrace_ops *ops);
/* Moves hash into the ops' filter (enable) or notrace set and patches the
 * sites that change; the caller holds the pair's regex_lock. */
int ftrace_install_hash(struct ftrace_ops *ops, int enable, struct ftrace_hash *hash);
struct dentry;
void ftrace_create_filter_files(struct ftrace_ops *ops, struct dentry *parent);
/* What a listing of the filter files shows. */
enum {
	FTRACE_ITER_FILTER = 1,
	FTRACE_ITER_NOTRACE = 2,
	FTRACE_ITER_PRINTALL = 4,
	FTRACE_ITER_DO_PROBES = 8,
	FTRACE_ITER_PROBE = 16,
	FTRACE_ITER_MOD = 32,
	FTRACE_ITER_ENABLED = 64,
	FTRACE_ITER_TOUCHED = 128,
	FTRACE_ITER_ADDRS = 256,
	/* Not a listing kind: the file edits a graph-filter set. */
	FTRACE_ITER_GRAPH = 1 << 16,
};

/* The filter and notrace files of an ops: open with the FTRACE_ITER_
 * kind of listing, write patterns, and apply them on release. */
struct inode;
int ftrace_regex_open(struct ftrace_ops *ops, unsigned long flag, struct inode *inode, struct file *file);
int ftrace_regex_release(struct inode *inode, struct file *file);
ssize_t ftrace_filter_write(struct file *file, const char __user *ubuf, size_t cnt, loff_t *ppos);
ssize_t ftrace_notrace_write(struct file *file, const char __user *ubuf, size_t cnt, loff_t *ppos);
void ftrace_ops_set_global_filter(struct ftrace_ops *ops);
ftrace_func_t ftrace_ops_get_func(struct ftrace_ops *ops);
void ftrace_ops_list_func(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op, struct ftrace_regs *fregs);
void ftrace_ops_assist_func(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op,
			    struct ftrace_regs *fregs);
int ftrace_ops_test(struct ftrace_ops *ops, unsigned long ip, void *regs);
bool ops_references_ip(struct ftrace_ops *ops, unsigned long ip);
void ftrace_kill(void);
int ftrace_enable_sysctl(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int ftrace_is_dead(void);

/* Hash primitives (under the owner's lock). */
struct ftrace_hash *alloc_ftrace_hash(int size_bits);
void free_ftrace_hash(struct ftrace_hash *hash);
struct ftrace_func_entry *ftrace_lookup_ip(struct ftrace_hash *hash, unsigned long ip);
struct ftrace_func_entry *add_hash_entry(struct ftrace_hash *hash, unsigned long ip);
/* Links or unlinks an entry the caller allocated (or frees). */
void __add_hash_entry(struct ftrace_hash *hash, struct ftrace_func_entry *entry);
void remove_hash_entry(struct ftrace_hash *hash, struct ftrace_func_entry *entry);
struct ftrace_hash *alloc_and_copy_ftrace_hash(int size_bits, struct ftrace_hash *hash);
struct ftrace_hash *__ftrace_hash_move(struct ftrace_hash *src);
bool ops_equal(struct ftrace_hash *A, struct ftrace_hash *B);
bool hash_contains_ip(unsigned long ip, struct ftrace_ops_hash *hash);
bool ftrace_hash_empty(struct ftrace_hash *hash);

/* Patterns. */
enum regex_type filter_parse_regex(char *buff, int len, char **search, int *neg);
int ftrace_match(const char *str, struct ftrace_glob *g);
/* Whether a function of module modname (NULL for the kernel) is chosen by
 * func_g and mod_g (NULL: any), exclude_mod negating the module test. */
int ftrace_match_name(const char *name, const char *modname, struct ftrace_glob *func_g,
		      struct ftrace_glob *mod_g, int exclude_mod);
int ftrace_match_record(struct dyn_ftrace *rec, struct ftrace_glob *func_g, struct ftrace_glob *mod_g,
			int exclude_mod);
int match_records(struct ftrace_hash *hash, char *func, int len, char *mod);
void ftrace_split_regex(char *token, struct ftrace_regex_parts *parts);

/* Commands and function probes. */
int register_ftrace_command(struct ftrace_func_command *cmd);
int unregister_ftrace_command(struct ftrace_func_command *cmd);
int ftrace_run_command(struct trace_array *tr, struct ftrace_hash *hash, struct ftrace_regex_parts *parts,
		       int enable);
int register_ftrace_function_probe(char *glob, struct trace_array *tr, struct ftrace_probe_ops *probe_ops,
				   void *data);
int unregister_ftrace_function_probe_func(char *glob, struct trace_array *tr, struct ftrace_probe_ops *probe_ops);
void function_trace_probe_call(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op,
			       struct ftrace_regs *fregs);
struct ftrace_func_mapper *allocate_ftrace_func_mapper(void);
void **ftrace_func_mapper_find_ip(struct ftrace_func_mapper *mapper, unsigned long ip);
int ftrace_func_mapper_add_ip(struct ftrace_func_mapper *mapper, unsigned long ip, void *data);
void *ftrace_func_mapper_remove_ip(struct ftrace_func_mapper *mapper, unsigned long ip);
typedef void (*ftrace_mapper_func)(void *data);
void free_ftrace_func_mapper(struct ftrace_func_mapper *mapper, ftrace_mapper_func free_func);
/* Replays the filters cached for module modname into ops' filter
 * (enable) or notrace set. */
void process_mod_list(struct list_head *head, struct ftrace_ops *ops, char *modname, bool enable);

/* Sub-operations: a manager ops standing for several clients, its sets
 * the union of their filters and the intersection of their notrace sets
 * (under ftrace_lock). */
int ftrace_startup_subops(struct ftrace_ops *ops, struct ftrace_ops *subops, int command);
int ftrace_shutdown_subops(struct ftrace_ops *ops, struct ftrace_ops *subops, int command);
struct ftrace_hash *append_hashes(struct ftrace_ops *ops);
struct ftrace_hash *intersect_hashes(struct ftrace_ops *ops);

/* Direct calls: the functions of a direct ops call its own trampoline
 * (through ftrace_regs_caller while other clients share them). */
extern struct ftrace_hash *direct_functions;
unsigned long ftrace_find_rec_direct(unsigned long ip);
void call_direct_funcs(unsigned long ip, unsigned long pip, struct ftrace_ops *ops, struct ftrace_regs *fregs);
int register_ftrace_direct(struct ftrace_ops *ops, unsigned long addr);
int unregister_ftrace_direct(struct ftrace_ops *ops, unsigned long addr, bool free_filters);
int modify_ftrace_direct(struct ftrace_ops *ops, unsigned long addr);
int modify_ftrace_direct_nolock(struct ftrace_ops *ops, unsigned long addr);
void remove_direct_functions_hash(struct ftrace_hash *hash, unsigned long addr);

/* Pid filters. */
struct trace_array;
void ftrace_install_trace_function(void);
/* The instance's "function-fork" option: children of listed tasks join
 * the lists, freed tasks leave them. */
void ftrace_pid_follow_fork(struct trace_array *tr, bool enable);
/* Writes the repeat record of a run of identical calls. */
struct trace_func_repeats;
void trace_last_func_repeats(struct trace_array *tr, struct trace_func_repeats *last, unsigned int trace_ctx);
bool ftrace_pids_enabled(struct ftrace_ops *ops);
void ftrace_update_pid_func(void);
void ftrace_pid_func(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op, struct ftrace_regs *fregs);

/* The function-graph engine. */
extern int ftrace_graph_active;
extern struct ftrace_ops graph_ops;
extern int (*ftrace_graph_entry)(struct ftrace_graph_ent *trace, struct fgraph_ops *gops);
extern void (*ftrace_graph_return)(struct ftrace_graph_ret *trace, struct fgraph_ops *gops);
int register_ftrace_graph(struct fgraph_ops *gops);
void unregister_ftrace_graph(struct fgraph_ops *gops);
int function_graph_enter(unsigned long ret, unsigned long func, unsigned long frame_pointer, unsigned long *retp);
unsigned long ftrace_return_to_handler(struct ftrace_regs *fregs);
void *fgraph_reserve_data(int idx, int size_bytes);
void *fgraph_retrieve_data(int idx, int *size_bytes);
unsigned long *fgraph_get_task_var(struct fgraph_ops *gops);
struct ftrace_ret_stack *ftrace_graph_get_ret_stack(struct task_struct *task, int idx);
unsigned long ftrace_graph_ret_addr(struct task_struct *task, int *idx, unsigned long ret, unsigned long *retp);
void ftrace_graph_init_task(struct task_struct *t);
void ftrace_graph_init_idle_task(struct task_struct *t, int cpu);
void ftrace_graph_exit_task(struct task_struct *t);
int fgraph_cpu_init(unsigned int cpu);
void ftrace_graph_stop(void);
bool ftrace_graph_is_dead(void);
void ftrace_graph_sleep_time_control(bool enable);
void ftrace_graph_probe_sched_switch(void *ignore, bool preempt, struct task_struct *prev, struct task_struct *next,
				     unsigned int prev_state);
void fgraph_init_ops(struct ftrace_ops *dst_ops, struct ftrace_ops *src_ops);
void fgraph_update_pid_func(void);
int fgraph_pid_func(struct ftrace_graph_ent *trace, struct fgraph_ops *gops);
void ftrace_graph_enable_direct(bool enable_branch, struct fgraph_ops *gops);
int fgraph_lru_release_index(int idx);
void ret_stack_init_task_vars(unsigned long *ret_stack);
int ftrace_graph_entry_stub(struct ftrace_graph_ent *trace, struct fgraph_ops *gops);
void ftrace_graph_ret_stub(struct ftrace_graph_ret *trace, struct fgraph_ops *gops);

/* x86: the graph ops' callback, the entry hook and the return landing. */
void ftrace_graph_func(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op, struct ftrace_regs *fregs);
void prepare_ftrace_return(unsigned long ip, unsigned long *parent, unsigned long frame_pointer);
void return_to_handler(void);
}

#include <korvu/sched.h>

template <int Start, int Transition> static __always_inline int trace_recursion_trylock(void)
{
	unsigned long val = READ_ONCE(current->trace_recursion);
	int bit = Start - trace_context_level_now();

	if (unlikely(val & (1UL << bit))) {
		bit = Transition;
		if (val & (1UL << bit))
			return -1;
	}
	WRITE_ONCE(current->trace_recursion, val | (1UL << bit));
	barrier();
	return bit;
}

static __always_inline void trace_recursion_unlock(int bit)
{
	barrier();
	WRITE_ONCE(current->trace_recursion, current->trace_recursion & ~(1UL << bit));
}
