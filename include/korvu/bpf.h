/* BPF programs, maps and links: the program record and its auxiliary
 * record, the interpreter's entry points, the map record with the
 * operation table every map type fills in, the helper prototypes and the
 * per-program-type tables the verifier and the system call consult, links,
 * program arrays and the symbol registry of generated code.
 *
 * A program is one page-granular block: the record followed by its
 * instructions (extended ones, or for a classic filter that was not
 * converted, classic ones in the same space). The auxiliary record is a
 * separate allocation and survives every reallocation of the block. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/jump_label.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/percpu.h>
#include <korvu/rbtree.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/sched.h>
#include <korvu/seqlock.h>
#include <korvu/spinlock_types.h>
#include <korvu/types.h>
#include <korvu/workqueue.h>
#include <uapi/korvu/bpf.h>
#include <uapi/korvu/filter.h>

struct bpf_map;
struct bpf_prog;
struct bpf_prog_aux;
struct bpf_verifier_env;
struct bpf_func_state;
struct bpf_verifier_log;
struct bpf_reg_state;
struct bpf_link;
struct btf;
struct btf_record;
struct exception_table_entry;
struct file;
struct inode;
struct task_struct;
struct module;
struct pt_regs;
struct seq_file;
struct sock_fprog_kern;
struct user_struct;
struct vm_area_struct;
struct poll_table_struct;
struct bpf_token;
struct file_operations;
struct sk_buff;
struct super_block;

/* The hidden auxiliary register: loaded programs cannot name it. */
#define BPF_REG_AX MAX_BPF_REG
#define MAX_BPF_EXT_REG (MAX_BPF_REG + 1)
#define BPF_REG_FP BPF_REG_10

/* Internal codes: the probing loads, the speculation barrier, the
 * interpreter's call with arguments and the tail call. */
#define BPF_PROBE_MEM 0x20
#define BPF_PROBE_MEMSX 0x40
#define BPF_PROBE_MEM32 0xa0
#define BPF_PROBE_ATOMIC 0xe0
#define BPF_NOSPEC 0xc0
#define BPF_CALL_ARGS 0xe0
#define BPF_TAIL_CALL 0xf0

/* Stack of one program frame, in bytes. */
#define MAX_BPF_STACK 512
/* Tail calls taken in one invocation at most. */
#define MAX_TAIL_CALL_CNT 33
/* Instructions a privileged load may hold; unprivileged loads are held to
 * BPF_MAXINSNS. */
#define BPF_COMPLEXITY_LIMIT_INSNS 1000000
#define BPF_MAX_SUBPROGS 256
#define MAX_USED_MAPS 64
#define MAX_USED_BTFS 64
#define BPF_MAX_VAR_OFF (1 << 29)
#define BPF_MAX_VAR_SIZ (1 << 29)

/* The largest id any object table hands out. */
#define BPF_ID_MAX 0x7FFFFFFF

/* ---- building instructions ---- */

static inline constexpr struct bpf_insn bpf_insn_make(u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
	struct bpf_insn insn = {};

	insn.code = code;
	insn.dst_reg = dst & 0xf;
	insn.src_reg = src & 0xf;
	insn.off = off;
	insn.imm = imm;
	return insn;
}

static inline bool bpf_pseudo_call(const struct bpf_insn *insn)
{
	return insn->code == (BPF_JMP | BPF_CALL) && insn->src_reg == BPF_PSEUDO_CALL;
}

static inline bool bpf_pseudo_kfunc_call(const struct bpf_insn *insn)
{
	return insn->code == (BPF_JMP | BPF_CALL) && insn->src_reg == BPF_PSEUDO_KFUNC_CALL;
}

static inline bool bpf_helper_call(const struct bpf_insn *insn)
{
	return insn->code == (BPF_JMP | BPF_CALL) && insn->src_reg == 0;
}

static inline bool bpf_pseudo_func(const struct bpf_insn *insn)
{
	return insn->code == (BPF_LD | BPF_IMM | BPF_DW) && insn->src_reg == BPF_PSEUDO_FUNC;
}

/* ---- the program record ---- */

/* Run statistics of one processor. */
struct bpf_prog_stats {
	u64 cnt;
	u64 nsecs;
	u64 misses;
	seqcount_t syncp;
} __aligned(16);
static_assert(sizeof(struct bpf_prog_stats) == 32);

/* A snapshot summed over the processors. */
struct bpf_prog_kstats {
	u64 nsecs;
	u64 cnt;
	u64 misses;
};

/* A used BTF object with the module that owns it, or none. */
struct btf_mod_pair {
	struct btf *btf;
	struct module *module;
};

/* A named range of BPF code in the symbol registry. */
struct bpf_ksym {
	unsigned long start;
	unsigned long end;
	char name[512];
	struct list_head lnode;
	struct rb_node tnode[2];
	bool prog;
};

/* A tail call the JIT may patch into a direct jump. */
struct bpf_jit_poke_descriptor {
	void *tailcall_target;
	void *tailcall_bypass;
	void *bypass_addr;
	void *aux;
	union {
		struct {
			struct bpf_map *map;
			u32 key;
		} tail_call;
	};
	bool tailcall_target_stable;
	u8 adj_off;
	u16 reason;
	u32 insn_idx;
};

enum bpf_jit_poke_reason {
	BPF_POKE_REASON_TAIL_CALL,
};

/* What a load of the context at offset gives, as the attach point's
 * owner describes it: a register type and, for a typed pointer, its
 * type (btf NULL: the kernel's). */
struct bpf_ctx_arg_aux {
	u32 offset;
	u32 reg_type; /* enum bpf_reg_type */
	struct btf *btf;
	u32 btf_id;
};

/* What the verifier learns of each function of a program with function
 * information: its linkage (0 static, 1 global), whether the entry
 * function's prototype failed to match its context, and whether a global
 * function was called and verified. */
struct bpf_func_info_aux {
	u16 linkage;
	bool unreliable;
	bool called : 1;
	bool verified : 1;
};

struct bpf_prog_aux {
	atomic64_t refcnt;
	u32 used_map_cnt;
	u32 used_btf_cnt;
	u32 max_ctx_offset;
	u32 max_pkt_offset;
	u32 max_tp_access;
	u32 stack_depth;
	u32 id;
	u32 func_cnt;
	u32 real_func_cnt;
	u32 func_idx;
	u32 attach_btf_id;
	u32 ctx_arg_info_size;
	u32 max_rdonly_access;
	u32 max_rdwr_access;
	struct btf *attach_btf;
	const struct bpf_ctx_arg_aux *ctx_arg_info;
	struct mutex dst_mutex; /* dst_prog and dst_trampoline */
	struct bpf_prog *dst_prog;
	void *dst_trampoline;
	enum bpf_prog_type saved_dst_prog_type;
	enum bpf_attach_type saved_dst_attach_type;
	bool verifier_zext;
	bool dev_bound;
	bool offload_requested;
	bool attach_btf_trace;
	bool attach_tracing_prog;
	bool func_proto_unreliable;
	bool tail_call_reachable;
	bool xdp_has_frags;
	bool exception_cb;
	bool exception_boundary;
	bool is_extended;
	bool changes_pkt_data;
	u64 prog_array_member_cnt;
	struct mutex ext_mutex;
	struct bpf_map *arena;
	const void *attach_func_proto;
	const char *attach_func_name;
	struct bpf_prog **func;
	void *jit_data;
	struct bpf_jit_poke_descriptor *poke_tab;
	u32 size_poke_tab;
	void *kfunc_tab;
	void *kfunc_btf_tab;
	struct bpf_ksym ksym;
	const struct bpf_prog_ops *ops;
	struct bpf_map **used_maps;
	struct mutex used_maps_mutex; /* used_maps and used_map_cnt */
	struct btf_mod_pair *used_btfs;
	struct bpf_prog *prog;
	struct user_struct *user;
	u64 load_time;
	u32 verified_insns;
	int cgroup_atype;
	struct bpf_map *cgroup_storage[2];
	char name[BPF_OBJ_NAME_LEN];
	u64 (*bpf_exception_cb)(u64 cookie, u64 sp, u64 bp, u64, u64);
	void *security;
	struct bpf_token *token;
	void *offload;
	struct btf *btf;
	struct bpf_func_info *func_info;
	struct bpf_func_info_aux *func_info_aux;
	struct bpf_line_info *linfo;
	void **jited_linfo;
	u32 func_info_cnt;
	u32 nr_linfo;
	u32 linfo_idx;
	struct module *mod;
	u32 num_exentries;
	struct exception_table_entry *extable;
	union {
		struct work_struct work;
		struct rcu_head rcu;
	};
};

/* A program's body: JIT-compiled code, or a runner of its instructions. */
typedef unsigned int (*bpf_func_t)(const void *ctx, const struct bpf_insn *insn);

struct bpf_prog {
	u16 pages;
	u16 jited : 1;
	u16 jit_requested : 1;
	u16 cb_access : 1;
	u16 dst_needed : 1;
	u16 blinding_requested : 1;
	u16 blinded : 1;
	u16 is_func : 1;
	u16 kprobe_override : 1;
	u16 has_callchain_buf : 1;
	u16 enforce_expected_attach_type : 1;
	u16 call_get_stack : 1;
	u16 call_get_func_ip : 1;
	u16 tstamp_type_access : 1;
	u16 sleepable : 1;
	enum bpf_prog_type type;
	enum bpf_attach_type expected_attach_type;
	u32 len;
	u32 jited_len;
	u8 tag[BPF_TAG_SIZE];
	struct bpf_prog_stats __percpu *stats;
	int __percpu *active;
	unsigned int (*bpf_func)(const void *ctx, const struct bpf_insn *insn);
	struct bpf_prog_aux *aux;
	struct sock_fprog_kern *orig_prog;
	union {
		struct sock_filter insns[0];
		struct bpf_insn insnsi[0];
	};
};

/* The record for len instructions. */
static inline unsigned int bpf_prog_size(unsigned int len)
{
	return sizeof(struct bpf_prog) + len * sizeof(struct bpf_insn);
}


/* ---- helper prototypes and argument kinds ---- */

enum bpf_type_flag {
	PTR_MAYBE_NULL = 1 << 8,
	MEM_RDONLY = 1 << 9,
	MEM_RINGBUF = 1 << 10,
	MEM_USER = 1 << 11,
	MEM_PERCPU = 1 << 12,
	OBJ_RELEASE = 1 << 13,
	PTR_UNTRUSTED = 1 << 14,
	MEM_UNINIT = 1 << 15,
	DYNPTR_TYPE_LOCAL = 1 << 16,
	DYNPTR_TYPE_RINGBUF = 1 << 17,
	MEM_FIXED_SIZE = 1 << 18,
	MEM_ALLOC = 1 << 19,
	PTR_TRUSTED = 1 << 20,
	MEM_RCU = 1 << 21,
	NON_OWN_REF = 1 << 22,
	DYNPTR_TYPE_SKB = 1 << 23,
	DYNPTR_TYPE_XDP = 1 << 24,
	MEM_ALIGNED = 1 << 25,
	MEM_WRITE = 1 << 26,
	__BPF_TYPE_LAST_FLAG = MEM_WRITE,
};

#define BPF_BASE_TYPE_MASK 0xffu
#define DYNPTR_TYPE_FLAG_MASK (DYNPTR_TYPE_LOCAL | DYNPTR_TYPE_RINGBUF | DYNPTR_TYPE_SKB | DYNPTR_TYPE_XDP)

enum bpf_arg_type {
	ARG_DONTCARE = 0,
	ARG_CONST_MAP_PTR,
	ARG_PTR_TO_MAP_KEY,
	ARG_PTR_TO_MAP_VALUE,
	ARG_PTR_TO_MEM,
	ARG_PTR_TO_ARENA,
	ARG_CONST_SIZE,
	ARG_CONST_SIZE_OR_ZERO,
	ARG_PTR_TO_CTX,
	ARG_ANYTHING,
	ARG_SCALAR,
	ARG_PTR_TO_SPIN_LOCK,
	ARG_PTR_TO_SOCK_COMMON,
	ARG_PTR_TO_SOCKET,
	ARG_PTR_TO_BTF_ID,
	ARG_PTR_TO_RINGBUF_MEM,
	ARG_CONST_ALLOC_SIZE_OR_ZERO,
	ARG_PTR_TO_BTF_ID_SOCK_COMMON,
	ARG_PTR_TO_PERCPU_BTF_ID,
	ARG_PTR_TO_FUNC,
	ARG_PTR_TO_STACK,
	ARG_PTR_TO_CONST_STR,
	ARG_PTR_TO_TIMER,
	ARG_KPTR_XCHG_DEST,
	ARG_PTR_TO_DYNPTR,
	__BPF_ARG_TYPE_MAX,

	ARG_PTR_TO_MAP_VALUE_OR_NULL = PTR_MAYBE_NULL | ARG_PTR_TO_MAP_VALUE,
	ARG_PTR_TO_MEM_OR_NULL = PTR_MAYBE_NULL | ARG_PTR_TO_MEM,
	ARG_PTR_TO_CTX_OR_NULL = PTR_MAYBE_NULL | ARG_PTR_TO_CTX,
	ARG_PTR_TO_SOCKET_OR_NULL = PTR_MAYBE_NULL | ARG_PTR_TO_SOCKET,
	ARG_PTR_TO_BTF_ID_OR_NULL = PTR_MAYBE_NULL | ARG_PTR_TO_BTF_ID,
	ARG_PTR_TO_STACK_OR_NULL = PTR_MAYBE_NULL | ARG_PTR_TO_STACK,
	ARG_PTR_TO_UNINIT_MEM = MEM_UNINIT | MEM_WRITE | ARG_PTR_TO_MEM,
	ARG_PTR_TO_FIXED_SIZE_MEM = MEM_FIXED_SIZE | ARG_PTR_TO_MEM,
	__BPF_ARG_TYPE_LIMIT = 134217727,
};
static_assert(ARG_PTR_TO_UNINIT_MEM == 67141636 && ARG_PTR_TO_FIXED_SIZE_MEM == 262148);

enum bpf_return_type {
	RET_INTEGER,
	RET_VOID,
	RET_PTR_TO_MAP_VALUE,
	RET_PTR_TO_SOCKET,
	RET_PTR_TO_TCP_SOCK,
	RET_PTR_TO_SOCK_COMMON,
	RET_PTR_TO_MEM,
	RET_PTR_TO_MEM_OR_BTF_ID,
	RET_PTR_TO_BTF_ID,
	__BPF_RET_TYPE_MAX,

	RET_PTR_TO_MAP_VALUE_OR_NULL = PTR_MAYBE_NULL | RET_PTR_TO_MAP_VALUE,
	RET_PTR_TO_SOCKET_OR_NULL = PTR_MAYBE_NULL | RET_PTR_TO_SOCKET,
	RET_PTR_TO_TCP_SOCK_OR_NULL = PTR_MAYBE_NULL | RET_PTR_TO_TCP_SOCK,
	RET_PTR_TO_SOCK_COMMON_OR_NULL = PTR_MAYBE_NULL | RET_PTR_TO_SOCK_COMMON,
	RET_PTR_TO_DYNPTR_MEM_OR_NULL = PTR_MAYBE_NULL | RET_PTR_TO_MEM,
	RET_PTR_TO_BTF_ID_OR_NULL = PTR_MAYBE_NULL | RET_PTR_TO_BTF_ID,
	RET_PTR_TO_RINGBUF_MEM_OR_NULL = PTR_MAYBE_NULL | MEM_RINGBUF | RET_PTR_TO_MEM,
	RET_PTR_TO_BTF_ID_TRUSTED = PTR_TRUSTED | RET_PTR_TO_BTF_ID,
};

/* A helper as the verifier and the runtime see it. */
struct bpf_func_proto {
	u64 (*func)(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
	bool pkt_access;
	bool might_sleep;
	bool allow_fastcall;
	enum bpf_return_type ret_type;
	union {
		struct {
			enum bpf_arg_type arg1_type;
			enum bpf_arg_type arg2_type;
			enum bpf_arg_type arg3_type;
			enum bpf_arg_type arg4_type;
			enum bpf_arg_type arg5_type;
		};
		enum bpf_arg_type arg_type[5];
	};
	union {
		struct {
			u32 *arg1_btf_id;
			u32 *arg2_btf_id;
			u32 *arg3_btf_id;
			u32 *arg4_btf_id;
			u32 *arg5_btf_id;
		};
		u32 *arg_btf_id[5];
		struct {
			size_t arg1_size;
			size_t arg2_size;
			size_t arg3_size;
			size_t arg4_size;
			size_t arg5_size;
		};
		size_t arg_size[5];
	};
	int *ret_btf_id;
	bool (*allowed)(const struct bpf_prog *prog);
};

/* The fixed non-null value that stands for "any BTF type". */
#define BPF_PTR_POISON ((void *)0xdead00000000eb9fULL)

/* ---- what each program type tells the verifier and the system call ---- */

enum bpf_access_type {
	BPF_READ = 1,
	BPF_WRITE = 2,
};

/* Register kinds the verifier tracks (the base in the low 8 bits, type
 * flags above). */
enum bpf_reg_type {
	NOT_INIT = 0,
	SCALAR_VALUE,
	PTR_TO_CTX,
	CONST_PTR_TO_MAP,
	PTR_TO_MAP_VALUE,
	PTR_TO_MAP_KEY,
	PTR_TO_STACK,
	PTR_TO_PACKET_META,
	PTR_TO_PACKET,
	PTR_TO_PACKET_END,
	PTR_TO_FLOW_KEYS,
	PTR_TO_SOCKET,
	PTR_TO_SOCK_COMMON,
	PTR_TO_TCP_SOCK,
	PTR_TO_TP_BUFFER,
	PTR_TO_XDP_SOCK,
	PTR_TO_BTF_ID,
	PTR_TO_MEM,
	PTR_TO_ARENA,
	PTR_TO_BUF,
	PTR_TO_FUNC,
	CONST_PTR_TO_DYNPTR,
	__BPF_REG_TYPE_MAX,

	PTR_TO_MAP_VALUE_OR_NULL = PTR_MAYBE_NULL | PTR_TO_MAP_VALUE,
	PTR_TO_SOCKET_OR_NULL = PTR_MAYBE_NULL | PTR_TO_SOCKET,
	PTR_TO_SOCK_COMMON_OR_NULL = PTR_MAYBE_NULL | PTR_TO_SOCK_COMMON,
	PTR_TO_TCP_SOCK_OR_NULL = PTR_MAYBE_NULL | PTR_TO_TCP_SOCK,
	PTR_TO_BTF_ID_OR_NULL = PTR_MAYBE_NULL | PTR_TO_BTF_ID,
	__BPF_REG_TYPE_LIMIT = 134217727,
};
static_assert(PTR_TO_MAP_VALUE_OR_NULL == 0x104 && PTR_TO_BTF_ID_OR_NULL == 0x110);

static inline u32 base_type(u32 type) { return type & BPF_BASE_TYPE_MASK; }
static inline u32 type_flag(u32 type) { return type & ~BPF_BASE_TYPE_MASK; }

/* What a context access check reports back. */
struct bpf_insn_access_aux {
	enum bpf_reg_type reg_type;
	bool is_ldsx;
	union {
		int ctx_field_size;
		struct {
			struct btf *btf;
			u32 btf_id;
		};
	};
	struct bpf_verifier_log *log;
	bool is_retval;
};

struct bpf_verifier_ops {
	const struct bpf_func_proto *(*get_func_proto)(enum bpf_func_id func_id, const struct bpf_prog *prog);
	bool (*is_valid_access)(int off, int size, enum bpf_access_type type, const struct bpf_prog *prog,
				struct bpf_insn_access_aux *info);
	int (*gen_prologue)(struct bpf_insn *insn, bool direct_write, const struct bpf_prog *prog);
	int (*gen_epilogue)(struct bpf_insn *insn, const struct bpf_prog *prog, s16 ctx_stack_off);
	int (*gen_ld_abs)(const struct bpf_insn *orig, struct bpf_insn *insn_buf);
	u32 (*convert_ctx_access)(enum bpf_access_type type, const struct bpf_insn *src, struct bpf_insn *dst,
				  struct bpf_prog *prog, u32 *target_size);
	int (*btf_struct_access)(struct bpf_verifier_log *log, const struct bpf_reg_state *reg, int off, int size);
};

struct bpf_prog_ops {
	int (*test_run)(struct bpf_prog *prog, const union bpf_attr *kattr, union bpf_attr __user *uattr);
};

#include <korvu/bpfptr.h>

/* ---- maps ---- */

struct bpf_map_owner {
	enum bpf_prog_type type;
	bool jited;
	bool xdp_has_frags;
	u64 storage_cookie[2];
	const void *attach_func_proto;
	enum bpf_attach_type expected_attach_type;
};

struct bpf_map_ops {
	int (*map_alloc_check)(union bpf_attr *attr);
	struct bpf_map *(*map_alloc)(union bpf_attr *attr);
	void (*map_release)(struct bpf_map *map, struct file *map_file);
	void (*map_free)(struct bpf_map *map);
	int (*map_get_next_key)(struct bpf_map *map, void *key, void *next_key);
	void (*map_release_uref)(struct bpf_map *map);
	void *(*map_lookup_elem_sys_only)(struct bpf_map *map, void *key);
	int (*map_lookup_batch)(struct bpf_map *map, const union bpf_attr *attr, union bpf_attr __user *uattr);
	int (*map_lookup_and_delete_elem)(struct bpf_map *map, void *key, void *value, u64 flags);
	int (*map_lookup_and_delete_batch)(struct bpf_map *map, const union bpf_attr *attr,
					   union bpf_attr __user *uattr);
	int (*map_update_batch)(struct bpf_map *map, struct file *map_file, const union bpf_attr *attr,
				union bpf_attr __user *uattr);
	int (*map_delete_batch)(struct bpf_map *map, const union bpf_attr *attr, union bpf_attr __user *uattr);
	void *(*map_lookup_elem)(struct bpf_map *map, void *key);
	long (*map_update_elem)(struct bpf_map *map, void *key, void *value, u64 flags);
	long (*map_delete_elem)(struct bpf_map *map, void *key);
	long (*map_push_elem)(struct bpf_map *map, void *value, u64 flags);
	long (*map_pop_elem)(struct bpf_map *map, void *value);
	long (*map_peek_elem)(struct bpf_map *map, void *value);
	void *(*map_lookup_percpu_elem)(struct bpf_map *map, void *key, u32 cpu);
	void *(*map_fd_get_ptr)(struct bpf_map *map, struct file *map_file, int fd);
	void (*map_fd_put_ptr)(struct bpf_map *map, void *ptr, bool need_defer);
	int (*map_gen_lookup)(struct bpf_map *map, struct bpf_insn *insn_buf);
	u32 (*map_fd_sys_lookup_elem)(void *ptr);
	void (*map_seq_show_elem)(struct bpf_map *map, void *key, struct seq_file *m);
	int (*map_check_btf)(const struct bpf_map *map, const struct btf *btf, const void *key_type,
			     const void *value_type);
	int (*map_poke_track)(struct bpf_map *map, struct bpf_prog_aux *aux);
	void (*map_poke_untrack)(struct bpf_map *map, struct bpf_prog_aux *aux);
	void (*map_poke_run)(struct bpf_map *map, u32 key, struct bpf_prog *old, struct bpf_prog *new_prog);
	int (*map_direct_value_addr)(const struct bpf_map *map, u64 *imm, u32 off);
	int (*map_direct_value_meta)(const struct bpf_map *map, u64 imm, u32 *off);
	int (*map_mmap)(struct bpf_map *map, struct vm_area_struct *vma);
	unsigned int (*map_poll)(struct bpf_map *map, struct file *filp, struct poll_table_struct *pts);
	unsigned long (*map_get_unmapped_area)(struct file *filep, unsigned long addr, unsigned long len,
					       unsigned long pgoff, unsigned long flags);
	int (*map_local_storage_charge)(void *smap, void *owner, u32 size);
	void (*map_local_storage_uncharge)(void *smap, void *owner, u32 size);
	void *(*map_owner_storage_ptr)(void *owner);
	long (*map_redirect)(struct bpf_map *map, u64 key, u64 flags);
	bool (*map_meta_equal)(const struct bpf_map *meta0, const struct bpf_map *meta1);
	int (*map_set_for_each_callback_args)(struct bpf_verifier_env *env, struct bpf_func_state *caller,
					      struct bpf_func_state *callee);
	long (*map_for_each_callback)(struct bpf_map *map, void *callback_fn, void *callback_ctx, u64 flags);
	u64 (*map_mem_usage)(const struct bpf_map *map);
	int *map_btf_id;
	const void *iter_seq_info;
};

struct bpf_map {
	const struct bpf_map_ops *ops;
	struct bpf_map *inner_map_meta;
	void *security;
	enum bpf_map_type map_type;
	u32 key_size;
	u32 value_size;
	u32 max_entries;
	u64 map_extra;
	u32 map_flags;
	u32 id;
	struct btf_record *record;
	int numa_node;
	u32 btf_key_type_id;
	u32 btf_value_type_id;
	u32 btf_vmkorvu_value_type_id;
	struct btf *btf;
	void *objcg;
	char name[BPF_OBJ_NAME_LEN];
	struct mutex freeze_mutex; /* frozen against writable mappings and writers */
	atomic64_t refcnt;
	atomic64_t usercnt;
	union {
		struct work_struct work;
		struct rcu_head rcu;
	};
	atomic64_t writecnt;
	spinlock_t owner_lock; /* owner */
	struct bpf_map_owner *owner;
	bool bypass_spec_v1;
	bool frozen;
	bool free_after_mult_rcu_gp;
	bool free_after_rcu_gp;
	atomic64_t sleepable_refcnt;
	s64 __percpu *elem_count;
	u64 cookie;
};

/* A program array map: the record tail calls read. */
/* What a program array keeps beside its slots: the programs whose
 * images jump straight into them, and the lock that orders a slot's
 * change with the rewriting of those jumps. */
struct bpf_array_aux {
	struct list_head poke_progs; /* prog_poke_elem, under poke_mutex */
	struct bpf_map *map;
	struct mutex poke_mutex;
	struct work_struct work; /* empties the array after the last user reference */
};

struct prog_poke_elem {
	struct list_head list;
	struct bpf_prog_aux *aux;
};

struct bpf_array {
	struct bpf_map map;
	u32 elem_size;
	u32 index_mask;
	struct bpf_array_aux *aux; /* program arrays only */
	union {
		char value[0] __aligned(8);
		void *ptrs[0] __aligned(8);
		void __percpu *pptrs[0] __aligned(8);
	};
};

/* The special fields of a map value or allocated object, as bits so that
 * sets of them form masks. */
enum btf_field_type {
	BPF_SPIN_LOCK = 1 << 0,
	BPF_TIMER = 1 << 1,
	BPF_KPTR_UNREF = 1 << 2,
	BPF_KPTR_REF = 1 << 3,
	BPF_KPTR_PERCPU = 1 << 4,
	BPF_LIST_HEAD = 1 << 5,
	BPF_LIST_NODE = 1 << 6,
	BPF_RB_ROOT = 1 << 7,
	BPF_RB_NODE = 1 << 8,
	BPF_REFCOUNT = 1 << 9,
	BPF_WORKQUEUE = 1 << 10,
	BPF_KPTR = BPF_KPTR_UNREF | BPF_KPTR_REF | BPF_KPTR_PERCPU,
	BPF_GRAPH_ROOT = BPF_RB_ROOT | BPF_LIST_HEAD,
	BPF_GRAPH_NODE = BPF_RB_NODE | BPF_LIST_NODE,
};

struct btf_field {
	u32 offset;
	u32 size;
	enum btf_field_type type;
	union {
		struct {
			struct btf *btf;
			struct module *module;
			void (*dtor)(void *);
			u32 btf_id;
		} kptr;
		struct {
			struct btf *btf;
			u32 value_btf_id;
			u32 node_offset;
			struct btf_record *value_rec;
		} graph_root;
	};
};

struct btf_record {
	u32 cnt;
	u32 field_mask;
	int spin_lock_off;
	int timer_off;
	int wq_off;
	int refcount_off;
	struct btf_field fields[];
};

/* Whether a map's record holds a kind of special field. */
static inline bool btf_record_has_field(const struct btf_record *rec, u32 type)
{
	if (!rec || (unsigned long)rec >= (unsigned long)-4095)
		return false;
	return rec->field_mask & type;
}

/* The field of one of the kinds in field_mask at offset, or NULL; the
 * fields are sorted by offset. */
static inline struct btf_field *btf_record_find(const struct btf_record *rec, u32 offset, u32 field_mask)
{
	u32 lo = 0, hi;

	if (!btf_record_has_field(rec, field_mask))
		return nullptr;
	hi = rec->cnt;
	while (lo < hi) {
		u32 mid = lo + (hi - lo) / 2;

		if (rec->fields[mid].offset < offset)
			lo = mid + 1;
		else if (rec->fields[mid].offset > offset)
			hi = mid;
		else
			return (rec->fields[mid].type & field_mask) ? (struct btf_field *)&rec->fields[mid] : nullptr;
	}
	return nullptr;
}

static inline bool bpf_map_has_real_record(const struct bpf_map *map)
{
	return map->record && (unsigned long)map->record < (unsigned long)-4095;
}

/* Per-CPU values cross the system call one 8-byte-rounded slot per CPU. */
static inline u32 bpf_map_flags_to_cap(const struct bpf_map *map)
{
	if (map->map_flags & BPF_F_RDONLY_PROG)
		return BPF_READ;
	if (map->map_flags & BPF_F_WRONLY_PROG)
		return BPF_WRITE;
	return BPF_READ | BPF_WRITE;
}

/* ---- links ---- */

struct bpf_link_ops {
	void (*release)(struct bpf_link *link);
	void (*dealloc)(struct bpf_link *link);
	void (*dealloc_deferred)(struct bpf_link *link);
	int (*detach)(struct bpf_link *link);
	int (*update_prog)(struct bpf_link *link, struct bpf_prog *new_prog, struct bpf_prog *old_prog);
	void (*show_fdinfo)(const struct bpf_link *link, struct seq_file *seq);
	int (*fill_link_info)(const struct bpf_link *link, struct bpf_link_info *info);
	int (*update_map)(struct bpf_link *link, struct bpf_map *new_map, struct bpf_map *old_map);
	unsigned int (*poll)(struct file *file, struct poll_table_struct *pts);
};

struct bpf_link {
	atomic64_t refcnt;
	u32 id;
	enum bpf_link_type type;
	const struct bpf_link_ops *ops;
	struct bpf_prog *prog;
	union {
		struct rcu_head rcu;
		struct work_struct work;
	};
};

struct bpf_link_primer {
	struct bpf_link *link;
	struct file *file;
	int fd;
	u32 id;
};

/* ---- program arrays ---- */

struct bpf_prog_array_item {
	struct bpf_prog *prog;
	union {
		void *cgroup_storage[2];
		u64 bpf_cookie;
	};
};

struct bpf_prog_array {
	struct rcu_head rcu;
	struct bpf_prog_array_item items[];
};

/* ---- the dispatcher ---- */

#define BPF_DISPATCHER_MAX 48

struct bpf_dispatcher_prog {
	struct bpf_prog *prog;
	refcount_t users;
};

struct bpf_dispatcher {
	struct mutex mutex; /* every field below */
	void *func;
	struct bpf_dispatcher_prog progs[BPF_DISPATCHER_MAX];
	int num_progs;
	void *image;
	void *rw_image;
	u32 image_off;
	struct bpf_ksym ksym;
	/* The live entry: the generated code's half, or the nop function
	 * while the dispatcher knows no program. */
	unsigned int (*sc_target)(const void *ctx, const struct bpf_insn *insnsi,
				  unsigned int (*bpf_func)(const void *, const struct bpf_insn *));
};

/* ---- the JIT's image header ---- */

/* The run context of one program invocation. */
struct bpf_run_ctx {};

/* Installs a run context in the current task for one run, returning the
 * one it replaces (runs may nest). */
static inline struct bpf_run_ctx *bpf_set_run_ctx(struct bpf_run_ctx *new_ctx)
{
	struct bpf_run_ctx *old_ctx = current->bpf_ctx;

	current->bpf_ctx = new_ctx;
	return old_ctx;
}

static inline void bpf_reset_run_ctx(struct bpf_run_ctx *old_ctx) { current->bpf_ctx = old_ctx; }

struct bpf_tramp_run_ctx {
	struct bpf_run_ctx run_ctx;
	u64 bpf_cookie;
	struct bpf_run_ctx *saved_run_ctx;
};

struct bpf_binary_header {
	u32 size;
	u8 image[] __aligned(8);
};

typedef void (*bpf_jit_fill_hole_t)(void *area, unsigned int size);

extern "C" {

/* The program record, the interpreter and the runtime. */
extern int bpf_jit_enable;
extern int bpf_jit_harden;
extern int bpf_jit_kallsyms;
extern long bpf_jit_limit;
extern long bpf_jit_limit_max;

struct bpf_prog *bpf_prog_alloc_no_stats(unsigned int size, gfp_t gfp_extra_flags);
struct bpf_prog *bpf_prog_alloc(unsigned int size, gfp_t gfp_extra_flags);
struct bpf_prog *bpf_prog_realloc(struct bpf_prog *fp_old, unsigned int size, gfp_t gfp_extra_flags);
void __bpf_prog_free(struct bpf_prog *fp);
void bpf_prog_free(struct bpf_prog *fp);
void __bpf_free_used_maps(struct bpf_prog_aux *aux, struct bpf_map **used_maps, u32 len);
void __bpf_free_used_btfs(struct btf_mod_pair *used_btfs, u32 len);
int bpf_prog_calc_tag(struct bpf_prog *fp);
bool bpf_opcode_in_insntable(u8 code);
/* Makes a verified program runnable; on an error the caller still owns
 * (and frees) the record returned. */
struct bpf_prog *bpf_prog_select_runtime(struct bpf_prog *fp, int *err);
bool bpf_prog_map_compatible(struct bpf_map *map, const struct bpf_prog *fp);
int bpf_prog_alloc_jited_linfo(struct bpf_prog *prog);
void bpf_prog_jit_attempt_done(struct bpf_prog *prog);
void bpf_prog_fill_jited_linfo(struct bpf_prog *prog, const u32 *insn_to_jit_off);
struct bpf_prog *bpf_jit_blind_constants(struct bpf_prog *prog);
void bpf_jit_prog_release_other(struct bpf_prog *fp, struct bpf_prog *fp_other);
int bpf_jit_get_func_addr(const struct bpf_prog *prog, const struct bpf_insn *insn, bool extra_pass,
			  u64 *func_addr, bool *func_addr_fixed);
int bpf_jit_add_poke_descriptor(struct bpf_prog *prog, struct bpf_jit_poke_descriptor *poke);
bool bpf_jit_needs_zext(void);
bool bpf_jit_bypass_spec_v1(void);
bool bpf_jit_bypass_spec_v4(void);
bool bpf_jit_inlines_helper_call(s32 imm);
bool bpf_jit_supports_far_kfunc_call(void);
/* The kernel functions a verified program calls, found by BTF id and
 * BTF index, or by the call instruction once its immediate is final. */
struct btf_func_model;
struct bpf_kfunc_btf_tab;
int bpf_get_kfunc_addr(const struct bpf_prog *prog, u32 func_id, u16 btf_fd_idx, u8 **func_addr);
const struct btf_func_model *bpf_jit_find_kfunc_model(const struct bpf_prog *prog, const struct bpf_insn *insn);
void bpf_free_kfunc_btf_tab(struct bpf_kfunc_btf_tab *tab);
bool bpf_jit_supports_private_stack(void);
bool bpf_jit_supports_subprog_tailcalls(void);
bool bpf_jit_supports_kfunc_call(void);
bool bpf_jit_supports_percpu_insn(void);
bool bpf_jit_supports_arena(void);
bool bpf_jit_supports_ptr_xchg(void);
bool bpf_jit_supports_exceptions(void);
/* Whether the JIT compiles insn (false only for arena atomics it has no
 * form for). */
bool bpf_jit_supports_insn(struct bpf_insn *insn, bool in_arena);
/* The highest user address the JIT's probing loads guard against, or 0
 * when the JIT guards them itself. */
u64 bpf_arch_uaddress_limit(void);
/* The 5-byte patch sites of JIT-compiled code and kernel functions. */
enum bpf_text_poke_type {
	BPF_MOD_CALL,
	BPF_MOD_JUMP,
};
/* Replaces the call or jump to old_addr (a nop when none) at ip by one to
 * new_addr (a nop when none): 0 when changed, 1 when already so, -EBUSY
 * when the site holds something else, -EINVAL outside kernel and BPF
 * text, -ERANGE for a target beyond 2 GiB. The second form skips the
 * address check. */
int bpf_arch_text_poke(void *ip, enum bpf_text_poke_type t, void *old_addr, void *new_addr);
int __bpf_arch_text_poke(void *ip, enum bpf_text_poke_type t, void *old_addr, void *new_addr);
/* Points the direct tail call of poke at new_prog (or lets it fall
 * through when NULL) in place of old_prog. Caller holds the program
 * array's poke_mutex. */
void bpf_arch_poke_desc_update(struct bpf_jit_poke_descriptor *poke, struct bpf_prog *new_prog,
			       struct bpf_prog *old_prog);
/* Calls consume_fn with each frame of the current task's stack (its
 * return address, stack and frame pointer) until it returns false. */
void arch_bpf_stack_walk(bool (*consume_fn)(void *cookie, u64 ip, u64 sp, u64 bp), void *cookie);
void bpf_jit_compile(struct bpf_prog *prog);
struct bpf_prog *bpf_int_jit_compile(struct bpf_prog *prog);
void bpf_jit_free(struct bpf_prog *fp);
int bpf_jit_charge_modmem(u32 size);
void bpf_jit_uncharge_modmem(u32 size);
u64 bpf_jit_alloc_exec_limit(void);
void bpf_jit_fill_hole_with_zero(void *area, unsigned int size);

/* Instruction patching. */
struct bpf_prog *bpf_patch_insn_single(struct bpf_prog *prog, u32 off, const struct bpf_insn *patch, u32 len);
int bpf_remove_insns(struct bpf_prog *prog, u32 off, u32 cnt);

/* The interpreter: the entry points for stacks of 32 to 512 bytes, and
 * their argument-passing forms, the targets of the interpreter's calls
 * of subprograms. */
u64 ___bpf_prog_run(u64 *regs, const struct bpf_insn *insn);
unsigned int __bpf_prog_run32(const void *ctx, const struct bpf_insn *insn);
u64 __bpf_prog_run_args32(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const struct bpf_insn *insn);
unsigned int __bpf_prog_run64(const void *ctx, const struct bpf_insn *insn);
u64 __bpf_prog_run_args64(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const struct bpf_insn *insn);
unsigned int __bpf_prog_run96(const void *ctx, const struct bpf_insn *insn);
u64 __bpf_prog_run_args96(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const struct bpf_insn *insn);
unsigned int __bpf_prog_run128(const void *ctx, const struct bpf_insn *insn);
u64 __bpf_prog_run_args128(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const struct bpf_insn *insn);
unsigned int __bpf_prog_run160(const void *ctx, const struct bpf_insn *insn);
u64 __bpf_prog_run_args160(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const struct bpf_insn *insn);
unsigned int __bpf_prog_run192(const void *ctx, const struct bpf_insn *insn);
u64 __bpf_prog_run_args192(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const struct bpf_insn *insn);
unsigned int __bpf_prog_run224(const void *ctx, const struct bpf_insn *insn);
u64 __bpf_prog_run_args224(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const struct bpf_insn *insn);
unsigned int __bpf_prog_run256(const void *ctx, const struct bpf_insn *insn);
u64 __bpf_prog_run_args256(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const struct bpf_insn *insn);
unsigned int __bpf_prog_run288(const void *ctx, const struct bpf_insn *insn);
u64 __bpf_prog_run_args288(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const struct bpf_insn *insn);
unsigned int __bpf_prog_run320(const void *ctx, const struct bpf_insn *insn);
u64 __bpf_prog_run_args320(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const struct bpf_insn *insn);
unsigned int __bpf_prog_run352(const void *ctx, const struct bpf_insn *insn);
u64 __bpf_prog_run_args352(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const struct bpf_insn *insn);
unsigned int __bpf_prog_run384(const void *ctx, const struct bpf_insn *insn);
u64 __bpf_prog_run_args384(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const struct bpf_insn *insn);
unsigned int __bpf_prog_run416(const void *ctx, const struct bpf_insn *insn);
u64 __bpf_prog_run_args416(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const struct bpf_insn *insn);
unsigned int __bpf_prog_run448(const void *ctx, const struct bpf_insn *insn);
u64 __bpf_prog_run_args448(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const struct bpf_insn *insn);
unsigned int __bpf_prog_run480(const void *ctx, const struct bpf_insn *insn);
u64 __bpf_prog_run_args480(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const struct bpf_insn *insn);
unsigned int __bpf_prog_run512(const void *ctx, const struct bpf_insn *insn);
u64 __bpf_prog_run_args512(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const struct bpf_insn *insn);

u64 __bpf_call_base(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
unsigned int __bpf_prog_ret1(const void *ctx, const struct bpf_insn *insn);
unsigned int __bpf_prog_ret0_warn(const void *ctx, const struct bpf_insn *insn);
void bpf_patch_call_args(struct bpf_insn *insn, u32 stack_depth);
void *bpf_internal_load_pointer_neg_helper(const struct sk_buff *skb, int k, unsigned int size);
void bpf_user_rnd_init_once(void);
u64 bpf_user_rnd_u32(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_get_raw_cpu_id(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);

/* Program arrays. */
extern struct bpf_prog dummy_bpf_prog;
struct bpf_prog_array *bpf_prog_array_alloc(u32 prog_cnt, gfp_t flags);
void bpf_prog_array_free(struct bpf_prog_array *progs);
void bpf_prog_array_free_sleepable(struct bpf_prog_array *progs);
int bpf_prog_array_length(struct bpf_prog_array *array);
bool bpf_prog_array_is_empty(struct bpf_prog_array *array);
int bpf_prog_array_copy_to_user(struct bpf_prog_array *array, u32 __user *prog_ids, u32 cnt);
int bpf_prog_array_copy_info(struct bpf_prog_array *array, u32 *prog_ids, u32 request_cnt, u32 *prog_cnt);
void bpf_prog_array_delete_safe(struct bpf_prog_array *array, struct bpf_prog *old_prog);
int bpf_prog_array_delete_safe_at(struct bpf_prog_array *array, int index);
int bpf_prog_array_update_at(struct bpf_prog_array *array, int index, struct bpf_prog *prog);
int bpf_prog_array_copy(struct bpf_prog_array *old_array, struct bpf_prog *exclude_prog,
			struct bpf_prog *include_prog, u64 bpf_cookie, struct bpf_prog_array **new_array);

/* The symbol registry. */
void bpf_ksym_add(struct bpf_ksym *ksym);
void bpf_ksym_del(struct bpf_ksym *ksym);
void bpf_prog_kallsyms_add(struct bpf_prog *fp);
void bpf_prog_kallsyms_del(struct bpf_prog *fp);
void bpf_prog_kallsyms_del_all(struct bpf_prog *fp);
struct bpf_ksym *bpf_ksym_find(unsigned long addr);
int __bpf_address_lookup(unsigned long addr, unsigned long *size, unsigned long *off, char *sym);
bool is_bpf_text_address(unsigned long addr);
struct bpf_prog *bpf_prog_ksym_find(unsigned long addr);
const struct exception_table_entry *search_bpf_extables(unsigned long addr);
int bpf_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *sym);

/* The dispatcher. */
extern struct bpf_dispatcher bpf_dispatcher_xdp;
void bpf_dispatcher_change_prog(struct bpf_dispatcher *d, struct bpf_prog *from, struct bpf_prog *to);
unsigned int bpf_dispatcher_nop_func(const void *ctx, const struct bpf_insn *insnsi,
				     unsigned int (*bpf_func)(const void *, const struct bpf_insn *));
unsigned int bpf_dispatcher_xdp_func(const void *ctx, const struct bpf_insn *insnsi,
				     unsigned int (*bpf_func)(const void *, const struct bpf_insn *));
int arch_prepare_bpf_dispatcher(void *image, void *buf, s64 *funcs, int num_funcs);

/* Repairs a faulting load of a JIT-compiled program: its destination
 * register reads 0 and the program goes on after it. */
bool ex_handler_bpf(const struct exception_table_entry *x, struct pt_regs *regs);

/* Whether an XDP program accepts buffers with fragments. */
bool bpf_prog_has_xdp_frags(const struct bpf_prog *prog);
/* Whether the current task is running a BPF program. */
bool has_current_bpf_ctx(void);

/* The system call and its objects. */
extern int sysctl_unprivileged_bpf_disabled;
extern struct static_key_false bpf_stats_enabled_key;
extern const struct bpf_map_ops *const bpf_map_types[__MAX_BPF_MAP_TYPE];
extern const struct bpf_prog_ops *const bpf_prog_types[__MAX_BPF_PROG_TYPE];
extern const struct bpf_verifier_ops *const bpf_verifier_ops_table[__MAX_BPF_PROG_TYPE];
extern const struct file_operations bpf_map_fops;
extern const struct file_operations bpf_prog_fops;
extern const struct file_operations bpf_link_fops;
extern const struct file_operations bpf_link_fops_poll;

int __sys_bpf(enum bpf_cmd cmd, bpfptr_t uattr, unsigned int size);
struct pt_regs;
/* The entries of the native and the 32-bit system-call tables. */
long __x64_sys_bpf(const struct pt_regs *regs);
long __ia32_sys_bpf(const struct pt_regs *regs);
int kern_sys_bpf(int cmd, union bpf_attr *attr, unsigned int size);
u64 bpf_sys_bpf(u64 cmd, u64 attr, u64 attr_size, u64, u64);
int bpf_check_uarg_tail_zero(bpfptr_t uaddr, size_t expected_size, size_t actual_size);
int bpf_obj_name_cpy(char *dst, const char *src, unsigned int size);
int bpf_get_file_flag(int flags);

/* Maps. */
void bpf_map_init_from_attr(struct bpf_map *map, union bpf_attr *attr);
int bpf_map_new_fd(struct bpf_map *map, int flags);
struct bpf_map *__bpf_map_get(int fd, struct file **filep);
struct bpf_map *bpf_map_get(u32 ufd);
struct bpf_map *bpf_map_get_with_uref(u32 ufd);
void bpf_map_inc(struct bpf_map *map);
void bpf_map_inc_with_uref(struct bpf_map *map);
struct bpf_map *__bpf_map_inc_not_zero(struct bpf_map *map, bool uref);
struct bpf_map *bpf_map_inc_not_zero(struct bpf_map *map);
void bpf_map_put(struct bpf_map *map);
void bpf_map_put_uref(struct bpf_map *map);
void bpf_map_put_with_uref(struct bpf_map *map);
void bpf_map_free_id(struct bpf_map *map);
void bpf_map_free_record(struct bpf_map *map);
bool bpf_map_write_active(const struct bpf_map *map);
/* The inner-map template of maps of maps, and their values' conversions
 * between descriptors, references and ids. */
struct bpf_map *bpf_map_meta_alloc(int inner_map_ufd);
void bpf_map_meta_free(struct bpf_map *map_meta);
bool bpf_map_meta_equal(const struct bpf_map *meta0, const struct bpf_map *meta1);
void *bpf_map_fd_get_ptr(struct bpf_map *map, struct file *map_file, int ufd);
void bpf_map_fd_put_ptr(struct bpf_map *map, void *ptr, bool need_defer);
u32 bpf_map_fd_sys_lookup_elem(void *ptr);
/* An outer map made by alloc with the template of attr's inner map. */
struct bpf_map *bpf_map_of_maps_alloc(union bpf_attr *attr, struct bpf_map *(*alloc)(union bpf_attr *attr));
/* The system call's lookup of a map whose values are kernel objects: the
 * id of the object lookup finds for key, -ENOENT, or -ENOTSUPP for types
 * without ids. */
int bpf_map_fd_lookup_id(struct bpf_map *map, void *key, u32 *value, void *(*lookup)(struct bpf_map *map, void *key));
int map_check_no_btf(const struct bpf_map *map, const struct btf *btf, const void *key_type,
		     const void *value_type);
u32 bpf_map_value_size(const struct bpf_map *map);
int bpf_map_copy_value(struct bpf_map *map, void *key, void *value, u64 flags);
int bpf_map_update_value(struct bpf_map *map, struct file *map_file, void *key, void *value, u64 flags);
int generic_map_lookup_batch(struct bpf_map *map, const union bpf_attr *attr, union bpf_attr __user *uattr);
int generic_map_update_batch(struct bpf_map *map, struct file *map_file, const union bpf_attr *attr,
			     union bpf_attr __user *uattr);
int generic_map_delete_batch(struct bpf_map *map, const union bpf_attr *attr, union bpf_attr __user *uattr);
struct bpf_map *bpf_map_get_curr_or_next(u32 *id);
struct btf_record *btf_record_dup(const struct btf_record *rec);
bool btf_record_equal(const struct btf_record *rec_a, const struct btf_record *rec_b);
void btf_record_free(struct btf_record *rec);
void bpf_obj_free_fields(const struct btf_record *rec, void *obj);
/* The per-CPU count that keeps tracing programs from running while the
 * system call works on maps. */
void bpf_disable_instrumentation(void);
void bpf_enable_instrumentation(void);
/* Copies a value between a map and a buffer around its special fields. */
void copy_map_value(const struct bpf_map *map, void *dst, const void *src);
/* The same over the 8-byte-rounded slot, for per-CPU chunks. */
void copy_map_value_long(const struct bpf_map *map, void *dst, const void *src);
/* The spin lock of a map value, taken with interrupts off, and a value's
 * copy under the lock of its source (lock_src) or destination. */
void __bpf_spin_lock_irqsave(void *lock);
void __bpf_spin_unlock_irqrestore(void *lock);
void copy_map_value_locked(const struct bpf_map *map, void *dst, const void *src, bool lock_src);
extern const struct bpf_func_proto bpf_tail_call_proto;
extern const struct bpf_func_proto bpf_spin_lock_proto;
/* A program's callback, called with five arguments. */
typedef u64 (*bpf_callback_t)(u64, u64, u64, u64, u64);
/* A value's timer: cancelled, its program dropped and its block freed. */
void bpf_timer_cancel_and_free(void *val);
void bpf_obj_free_timer(const struct btf_record *rec, void *obj);
extern const struct bpf_func_proto bpf_spin_unlock_proto;
/* Puts a copied value's special fields into the state of a new value. */
void bpf_obj_init(const struct btf_record *rec, void *obj);

/* Map memory, charged to the map's memory cgroup. */
void *bpf_map_area_alloc(u64 size, int numa_node);
void *bpf_map_area_mmapable_alloc(u64 size, int numa_node);
void bpf_map_area_free(void *area);
void *bpf_map_kmalloc_node(const struct bpf_map *map, size_t size, gfp_t flags, int node);
void *bpf_map_kzalloc(const struct bpf_map *map, size_t size, gfp_t flags);
void *bpf_map_kvcalloc(struct bpf_map *map, size_t n, size_t size, gfp_t flags);
void __percpu *bpf_map_alloc_percpu(const struct bpf_map *map, size_t size, size_t align, gfp_t flags);
int bpf_map_alloc_pages(const struct bpf_map *map, gfp_t gfp, int nid, unsigned long nr_pages, struct page **pages);

/* Programs. */
int bpf_prog_new_fd(struct bpf_prog *prog);
struct bpf_prog *__bpf_prog_get(u32 ufd, enum bpf_prog_type *attach_type, bool attach_drv);
struct bpf_prog *bpf_prog_get(u32 ufd);
struct bpf_prog *bpf_prog_get_type_dev(u32 ufd, enum bpf_prog_type type, bool attach_drv);
bool bpf_prog_get_ok(struct bpf_prog *prog, enum bpf_prog_type *attach_type, bool attach_drv);
void bpf_prog_add(struct bpf_prog *prog, int i);
void bpf_prog_sub(struct bpf_prog *prog, int i);
void bpf_prog_inc(struct bpf_prog *prog);
struct bpf_prog *bpf_prog_inc_not_zero(struct bpf_prog *prog);
void bpf_prog_put(struct bpf_prog *prog);
void bpf_prog_free_id(struct bpf_prog *prog);
int bpf_prog_attach_check_attach_type(const struct bpf_prog *prog, enum bpf_attach_type attach_type);
void bpf_prog_get_stats(const struct bpf_prog *prog, struct bpf_prog_kstats *stats);
void bpf_prog_inc_misses_counter(struct bpf_prog *prog);
struct bpf_prog *bpf_prog_by_id(u32 id);
struct bpf_prog *bpf_prog_get_curr_or_next(u32 *id);

/* Links. */
void bpf_link_init(struct bpf_link *link, enum bpf_link_type type, const struct bpf_link_ops *ops,
		   struct bpf_prog *prog);
int bpf_link_prime(struct bpf_link *link, struct bpf_link_primer *primer);
int bpf_link_settle(struct bpf_link_primer *primer);
void bpf_link_cleanup(struct bpf_link_primer *primer);
int bpf_link_new_fd(struct bpf_link *link);
void bpf_link_inc(struct bpf_link *link);
struct bpf_link *bpf_link_inc_not_zero(struct bpf_link *link);
void bpf_link_put(struct bpf_link *link);
struct bpf_link *bpf_link_get_from_fd(u32 ufd);
struct bpf_link *bpf_link_by_id(u32 id);
struct bpf_link *bpf_link_get_curr_or_next(u32 *id);
int bpf_copy_to_user(char __user *ubuf, const char *buf, u32 ulen, u32 len);

/* The file system. */
int bpf_obj_pin_user(u32 ufd, int path_fd, const char __user *pathname);
int bpf_obj_get_user(int path_fd, const char __user *pathname, int flags);
struct bpf_prog *bpf_prog_get_type_path(const char *name, enum bpf_prog_type type);
struct inode *bpf_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode);

/* Privilege through a delegation token, or the caller's own without one. */
bool bpf_token_capable(const struct bpf_token *token, int cap);
struct bpf_token *bpf_token_get_from_fd(u32 ufd);
void bpf_token_put(struct bpf_token *token);
bool bpf_token_allow_cmd(const struct bpf_token *token, enum bpf_cmd cmd);
bool bpf_token_allow_map_type(const struct bpf_token *token, enum bpf_map_type type);
bool bpf_token_allow_prog_type(const struct bpf_token *token, enum bpf_prog_type prog_type,
			       enum bpf_attach_type attach_type);

/* The helpers every program type offers, and those some tables add. */
extern const struct bpf_func_proto bpf_map_lookup_elem_proto;
extern const struct bpf_func_proto bpf_map_update_elem_proto;
extern const struct bpf_func_proto bpf_map_delete_elem_proto;
extern const struct bpf_func_proto bpf_map_push_elem_proto;
extern const struct bpf_func_proto bpf_map_pop_elem_proto;
extern const struct bpf_func_proto bpf_map_peek_elem_proto;
extern const struct bpf_func_proto bpf_map_lookup_percpu_elem_proto;
extern const struct bpf_func_proto bpf_get_smp_processor_id_proto;
extern const struct bpf_func_proto bpf_get_numa_node_id_proto;
extern const struct bpf_func_proto bpf_jiffies64_proto;
extern const struct bpf_func_proto bpf_ktime_get_ns_proto;
extern const struct bpf_func_proto bpf_ktime_get_boot_ns_proto;
extern const struct bpf_func_proto bpf_ktime_get_tai_ns_proto;
extern const struct bpf_func_proto bpf_ktime_get_coarse_ns_proto;
extern const struct bpf_func_proto bpf_per_cpu_ptr_proto;
extern const struct bpf_func_proto bpf_this_cpu_ptr_proto;
extern const struct bpf_func_proto bpf_kptr_xchg_proto;
extern const struct bpf_func_proto bpf_get_current_pid_tgid_proto;
extern const struct bpf_func_proto bpf_get_current_uid_gid_proto;
extern const struct bpf_func_proto bpf_get_current_comm_proto;
extern const struct bpf_func_proto bpf_get_current_cgroup_id_proto;
extern const struct bpf_func_proto bpf_get_current_ancestor_cgroup_id_proto;
extern const struct bpf_func_proto bpf_current_task_under_cgroup_proto;
extern const struct bpf_func_proto bpf_strtol_proto;
extern const struct bpf_func_proto bpf_strtoul_proto;
extern const struct bpf_func_proto bpf_strncmp_proto;
extern const struct bpf_func_proto bpf_get_ns_current_pid_tgid_proto;
extern const struct bpf_func_proto bpf_copy_from_user_proto;
extern const struct bpf_func_proto bpf_copy_from_user_task_proto;
extern const struct bpf_func_proto bpf_snprintf_proto;
/* Their bodies, as programs call them: five 64-bit arguments. */
u64 bpf_map_lookup_elem(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_map_update_elem(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_map_delete_elem(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_map_push_elem(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_map_pop_elem(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_map_peek_elem(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_map_lookup_percpu_elem(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_get_smp_processor_id(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_get_numa_node_id(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_jiffies64(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_ktime_get_ns(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_ktime_get_boot_ns(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_ktime_get_tai_ns(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_ktime_get_coarse_ns(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_per_cpu_ptr(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_this_cpu_ptr(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_kptr_xchg(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_get_current_pid_tgid(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_get_current_uid_gid(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_get_current_comm(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_get_current_cgroup_id(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_get_current_ancestor_cgroup_id(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_current_task_under_cgroup(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_get_ns_current_pid_tgid(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_strtol(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_strtoul(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_strncmp(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_copy_from_user(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_copy_from_user_task(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 bpf_snprintf(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
/* The BTF id of the task type, for helpers taking a task; 0 until the
 * image's BTF is read. */
extern u32 bpf_task_struct_btf_id;

/* Formatted printing: the argument image bstr_printf reads and a text
 * buffer, per processor and nesting level. */
#define MAX_BPRINTF_BIN_ARGS 512
#define MAX_BPRINTF_BUF 1024
#define MAX_BPRINTF_NEST_LEVEL 3
#define MAX_BPRINTF_VARARGS 12
struct bpf_bprintf_buffers {
	char bin_args[MAX_BPRINTF_BIN_ARGS];
	char buf[MAX_BPRINTF_BUF];
};
struct bpf_bprintf_data {
	u32 *bin_args;
	char *buf;
	bool get_bin_args;
	bool get_buf;
};
/* Checks fmt against num_args arguments and, as data asks, writes their
 * image and hands out a buffer: 0, or -EINVAL, -ENOSPC or -EBUSY. After 0
 * with a buffer taken the caller calls bpf_bprintf_cleanup. */
int bpf_bprintf_prepare(const char *fmt, u32 fmt_size, const u64 *raw_args, u32 num_args,
			struct bpf_bprintf_data *data);
void bpf_bprintf_cleanup(struct bpf_bprintf_data *data);
/* Rounds a bounded loop may run: a may-goto instruction before it takes
 * its branch, bpf_loop at most. */
#define BPF_MAX_LOOPS (8 * 1024 * 1024)
/* Runs a callback of the program up to a given number of times. */
extern const struct bpf_func_proto bpf_loop_proto;
const struct bpf_func_proto *bpf_base_func_proto(enum bpf_func_id func_id, const struct bpf_prog *prog);
const struct bpf_func_proto *tracing_prog_func_proto(enum bpf_func_id func_id, const struct bpf_prog *prog);
/* Whether a helper may move or resize packet data. */
bool bpf_helper_changes_pkt_data(enum bpf_func_id func_id);

/* The map types and program types built so far. */
extern const struct bpf_map_ops array_map_ops;
extern const struct bpf_map_ops percpu_array_map_ops;
extern const struct bpf_map_ops prog_array_map_ops;
extern const struct bpf_map_ops cgroup_array_map_ops;
extern const struct bpf_map_ops array_of_maps_map_ops;
extern const struct bpf_map_ops htab_of_maps_map_ops;
/* The array code the descriptor arrays share. */
int array_map_alloc_check(union bpf_attr *attr);
struct bpf_map *array_map_alloc(union bpf_attr *attr);
void array_map_free(struct bpf_map *map);
int array_map_get_next_key(struct bpf_map *map, void *key, void *next_key);
u64 array_map_mem_usage(const struct bpf_map *map);
/* The system call's copies of every processor's value of an index. */
int bpf_percpu_array_copy(struct bpf_map *map, void *key, void *value);
int bpf_percpu_array_update(struct bpf_map *map, void *key, void *value, u64 map_flags);
/* The system call's element commands of the arrays of kernel objects and
 * of the hash of maps: values are descriptors in, ids out. */
int bpf_fd_array_map_lookup_elem(struct bpf_map *map, void *key, u32 *value);
int bpf_fd_array_map_update_elem(struct bpf_map *map, struct file *map_file, void *key, void *value, u64 map_flags);
int bpf_fd_htab_map_lookup_elem(struct bpf_map *map, void *key, u32 *value);
int bpf_fd_htab_map_update_elem(struct bpf_map *map, struct file *map_file, void *key, void *value, u64 map_flags);
/* Whether a tracing program of the iterator kind names a registered
 * iterator (its context then typed by it). */
bool bpf_iter_prog_supported(struct bpf_prog *prog);
/* Whether a security program's BTF id names a hook it may attach to:
 * 0, or -EINVAL with the reason logged. */
int bpf_hvk_verify_prog(struct bpf_verifier_log *vlog, const struct bpf_prog *prog);
/* The group runner a cgroup security program's shim runs as its body. */
void bpf_hvk_find_cgroup_shim(const struct bpf_prog *prog, bpf_func_t *bpf_func);
/* Program arrays keep the programs that jump directly into their
 * slots; run rewrites those jumps after slot key changed from old to
 * new_prog, under the array's poke_mutex. */
int prog_array_map_poke_track(struct bpf_map *map, struct bpf_prog_aux *aux);
void prog_array_map_poke_untrack(struct bpf_map *map, struct bpf_prog_aux *aux);
void prog_array_map_poke_run(struct bpf_map *map, u32 key, struct bpf_prog *old, struct bpf_prog *new_prog);
extern const struct bpf_map_ops htab_map_ops;
extern const struct bpf_map_ops htab_percpu_map_ops;
extern const struct bpf_map_ops htab_lru_map_ops;
extern const struct bpf_map_ops htab_lru_percpu_map_ops;
/* For map types whose elements bpf_for_each_map_elem walks. */
int map_set_for_each_callback_args(struct bpf_verifier_env *env, struct bpf_func_state *caller,
				   struct bpf_func_state *callee);
/* Calls a program's callback on each element of a hash map. */
long bpf_for_each_hash_elem(struct bpf_map *map, void *callback_fn, void *callback_ctx, u64 flags);
/* The hash tables' common search: the element of key, or NULL. */
void *__htab_map_lookup_elem(struct bpf_map *map, void *key);
int htab_map_alloc_check(union bpf_attr *attr);
struct bpf_map *htab_map_alloc(union bpf_attr *attr);
long __htab_percpu_map_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags, bool onallcpus);
/* The system call's copies of every processor's value. */
int bpf_percpu_hash_copy(struct bpf_map *map, void *key, void *value);
int bpf_percpu_hash_update(struct bpf_map *map, void *key, void *value, u64 map_flags);
extern const struct bpf_map_ops queue_map_ops;
extern const struct bpf_map_ops stack_map_ops;
extern const struct bpf_map_ops bloom_filter_map_ops;
extern const struct bpf_map_ops ringbuf_map_ops;
extern const struct bpf_func_proto bpf_ringbuf_output_proto;
extern const struct bpf_func_proto bpf_ringbuf_reserve_proto;
extern const struct bpf_func_proto bpf_ringbuf_submit_proto;
extern const struct bpf_func_proto bpf_ringbuf_discard_proto;
extern const struct bpf_func_proto bpf_ringbuf_query_proto;
extern const struct bpf_map_ops user_ringbuf_map_ops;
extern const struct bpf_map_ops stack_trace_map_ops;
/* The system call's copy of one stack: 0 or -ENOENT. */
int bpf_stackmap_copy(struct bpf_map *map, void *key, void *value);
extern const struct bpf_func_proto bpf_get_stackid_proto;
extern const struct bpf_func_proto bpf_get_stack_proto;
extern const struct bpf_func_proto bpf_get_stack_sleepable_proto;
extern const struct bpf_func_proto bpf_get_task_stack_proto;
extern const struct bpf_func_proto bpf_get_task_stack_sleepable_proto;
extern const struct bpf_func_proto bpf_ringbuf_reserve_dynptr_proto;
extern const struct bpf_func_proto bpf_ringbuf_submit_dynptr_proto;
extern const struct bpf_func_proto bpf_ringbuf_discard_dynptr_proto;
extern const struct bpf_func_proto bpf_user_ringbuf_drain_proto;
extern const struct bpf_map_ops trie_map_ops;
extern const struct bpf_prog_ops sk_filter_prog_ops;
extern const struct bpf_verifier_ops sk_filter_verifier_ops;
extern const struct bpf_prog_ops bpf_syscall_prog_ops;
extern const struct bpf_verifier_ops bpf_syscall_verifier_ops;

/* The verifier's entry. */
int bpf_check(struct bpf_prog **prog, union bpf_attr *attr, bpfptr_t uattr, u32 uattr_size);

/* The attachment, link, test-run and statistics commands. */
/* The release of the BPF local storage an inode, a task or a cgroup
 * carries, when it is freed. */
void bpf_inode_storage_free(struct inode *inode);
void bpf_task_storage_free(struct task_struct *task);
void bpf_cgrp_storage_free(struct cgroup *cgroup);

int bpf_prog_attach(const union bpf_attr *attr);
int bpf_prog_detach(const union bpf_attr *attr);
int bpf_prog_query(const union bpf_attr *attr, union bpf_attr __user *uattr, u32 uattr_size);
int bpf_prog_test_run(const union bpf_attr *attr, union bpf_attr __user *uattr);
int link_create(union bpf_attr *attr, bpfptr_t uattr);
int link_update(union bpf_attr *attr);
int link_detach(union bpf_attr *attr);
int bpf_enable_stats(union bpf_attr *attr);
int bpf_iter_create(union bpf_attr *attr);
int bpf_prog_bind_map(union bpf_attr *attr);
/* The test run of syscall programs. */
int bpf_prog_test_run_syscall(struct bpf_prog *prog, const union bpf_attr *kattr, union bpf_attr __user *uattr);
/* Called by programs of tests: returns nonce. */
int bpf_modify_return_test_tp(int nonce);
/* Sections programs open and close; the verifier keeps them balanced. */
void bpf_rcu_read_lock(void);
void bpf_rcu_read_unlock(void);
void bpf_preempt_disable(void);
void bpf_preempt_enable(void);
/* Retypes obj as the kernel struct the BTF id names, for reading only. */
void *bpf_rdonly_cast(const void *obj__ign, u32 btf_id__k);
/* A new delegation token's descriptor, or a negative error. */
int bpf_token_create(union bpf_attr *attr);

/* Entering and leaving one program run from kernel code: tasks-trace RCU
 * held, migration disabled, and the program's recursion counter; enter
 * gives 0 when the program is already running on this processor, else
 * the start time for the run statistics. */
u64 __bpf_prog_enter_sleepable_recur(struct bpf_prog *prog, struct bpf_tramp_run_ctx *run_ctx);
void __bpf_prog_exit_sleepable_recur(struct bpf_prog *prog, u64 start, struct bpf_tramp_run_ctx *run_ctx);

/* The speculative-execution mitigations learn whether unprivileged BPF
 * is enabled. */
void unpriv_ebpf_notify(int new_state);

/* Runs a program with its run time and count added to its statistics. */
u32 __bpf_prog_run_stats(const struct bpf_prog *prog, const void *ctx);
/* Adds one run that began at start (sched_clock) to the statistics. */
void bpf_prog_update_stats(const struct bpf_prog *prog, u64 start);
}

/* Runs prog on ctx and returns its result; with run statistics switched
 * on the run is counted and timed. */
static inline u32 bpf_prog_run(const struct bpf_prog *prog, const void *ctx)
{
	if (static_branch_unlikely(&bpf_stats_enabled_key))
		return __bpf_prog_run_stats(prog, ctx);
	return prog->bpf_func(ctx, prog->insnsi);
}

/* Per-CPU values cross the system call one 8-byte-rounded slot per CPU. */
static inline bool bpf_map_is_percpu(enum bpf_map_type type)
{
	return type == BPF_MAP_TYPE_PERCPU_HASH || type == BPF_MAP_TYPE_LRU_PERCPU_HASH ||
	       type == BPF_MAP_TYPE_PERCPU_ARRAY || type == BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE;
}

struct btf_type;
struct btf_param;
struct bpf_reg_state;

extern "C" {
/* Loads through types. The type object of the program's target. */
struct btf *bpf_prog_get_target_btf(const struct bpf_prog *prog);
/* A context of argument slots described by the attach prototype:
 * whether the load may be made, and what it gives in info. */
bool btf_ctx_access(int off, int size, enum bpf_access_type type, const struct bpf_prog *prog,
		    struct bpf_insn_access_aux *info);
/* The byte offset of argument arg_no's slot, or a negative error. */
int btf_ctx_arg_offset(const struct btf *btf, const struct btf_type *func_proto, u32 arg_no);
bool btf_param_match_suffix(const struct btf *btf, const struct btf_param *arg, const char *suffix);
bool btf_is_projection_of(const char *pname, const char *tname);
/* A load through a typed pointer: SCALAR_VALUE, PTR_TO_BTF_ID with the
 * pointee's id and flags, or a negative error. */
int btf_struct_access(struct bpf_verifier_log *log, const struct bpf_reg_state *reg, int off, int size,
		      enum bpf_access_type atype, u32 *next_btf_id, u32 *flag, const char **field_name);
/* Whether the object of type id holds at off (or is) one of the needed
 * type; strict: only the type itself at offset 0. */
bool btf_struct_ids_match(struct bpf_verifier_log *log, const struct btf *btf, u32 id, int off,
			  const struct btf *need_btf, u32 need_type_id, bool strict);
bool btf_types_are_same(const struct btf *btf1, u32 id1, const struct btf *btf2, u32 id2);
bool btf_nested_type_is_trusted(struct bpf_verifier_log *log, const struct bpf_reg_state *reg,
				const char *field_name, u32 btf_id, const char *suffix);
bool btf_type_ids_nocast_alias(struct bpf_verifier_log *log, const struct btf *reg_btf, u32 reg_id,
			       const struct btf *arg_btf, u32 arg_id);
}
