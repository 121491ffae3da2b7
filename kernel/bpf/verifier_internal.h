/* The verifier's private records: the environment of one check, the
 * simulated machine state with its frames and stack slots, and the
 * routines the checking files share. Everything here belongs to one call
 * of bpf_check and is touched by its thread alone. */
#pragma once

#include <korvu/bpf.h>
#include <korvu/bpf_verifier.h>
#include <korvu/tnum.h>

#include <type_traits>

/* Overflow-checked arithmetic of the bounds: true when the result does
 * not fit its type. */
#define check_add_overflow(a, b, d) __builtin_add_overflow(a, b, d)
#define check_sub_overflow(a, b, d) __builtin_sub_overflow(a, b, d)

/* The extremes of an integer type. */
template <typename T> static inline constexpr T type_min()
{
	return std::is_signed_v<T> ? (T)((std::make_unsigned_t<T>)1 << (sizeof(T) * 8 - 1)) : (T)0;
}
template <typename T> static inline constexpr T type_max() { return (T)~type_min<T>(); }

/* One width of a register's bounds, unsigned and signed, by reference. */
template <typename U, typename S> struct bounds_ref {
	U &umin, &umax;
	S &smin, &smax;
};

template <typename T> static inline void swap_vals(T &a, T &b)
{
	T t = a;

	a = b;
	b = t;
}

#define MAX_CALL_FRAMES 8
#define BPF_COMPLEXITY_LIMIT_JMP_SEQ 8192
#define BPF_ID_MAP_SIZE ((MAX_BPF_REG + MAX_BPF_STACK / 8) * MAX_CALL_FRAMES)
#define BPF_LINKED_REGS_MAX 6
#define BPF_ADD_CONST (1U << 31)
/* Memory the checkpoints of one check may hold; past it no checkpoint is
 * added, which only costs pruning. */
#define BPF_CHECKPOINT_BYTES_MAX (32UL << 20)
/* Memory the pending branches of one check may hold; past it the program
 * is refused as too complex. */
#define BPF_PENDING_BYTES_MAX (64UL << 20)

enum bpf_stack_slot_type {
	STACK_INVALID,
	STACK_SPILL,
	STACK_MISC,
	STACK_ZERO,
	STACK_DYNPTR,
	STACK_ITER,
};

#define BPF_REG_SIZE 8
/* The largest packet offset a comparison with the end can prove. */
#define MAX_PACKET_OFF 0xffff

struct bpf_stack_state {
	struct bpf_reg_state spilled_ptr;
	u8 slot_type[BPF_REG_SIZE];
};

/* An object the program holds and must give back. */
struct bpf_reference_state {
	u32 id;
	int insn_idx;	  /* the instruction that took it */
	int callback_ref; /* the callback frame that took it, or 0 */
};

struct bpf_func_state {
	struct bpf_reg_state regs[MAX_BPF_REG];
	int callsite;
	u32 frameno;
	u32 subprogno;
	/* How many asynchronous callbacks deep this path's frame 0 is. */
	u32 async_entry_cnt;
	/* What a callback may return to the helper that calls it. */
	struct {
		s32 minval, maxval;
	} callback_ret_range;
	bool in_callback_fn;
	bool in_async_callback_fn;
	bool in_exception_callback_fn;
	/* Iterations of a synchronous callback this frame called, walked
	 * on the current path. */
	u32 callback_depth;
	struct bpf_stack_state *stack;
	int allocated_stack;
	struct bpf_reference_state *refs;
	int acquired_refs;
};

/* One entry of the jump history: an instruction reached other than by
 * falling through, or one that spilled to or filled from the stack, or a
 * jump whose registers share a value. */
struct bpf_insn_hist_entry {
	u32 idx;
	u32 prev_idx : 20;
	u32 flags : 12;
	u64 linked_regs;
};

#define INSN_F_FRAMENO_MASK 0x7
#define INSN_F_SPI_MASK 0x3f
#define INSN_F_SPI_SHIFT 3
#define INSN_F_STACK_ACCESS 0x200
#define INSN_F_DST_REG_STACK 0x400
#define INSN_F_SRC_REG_STACK 0x800

/* A checkpoint forced after this many history entries bounds a slice. */
#define BPF_INSN_HIST_CHECKPOINT 40
/* The longest history one path keeps (4 MB). */
#define BPF_INSN_HIST_MAX (1U << 18)

struct bpf_verifier_state {
	struct bpf_func_state *frame[MAX_CALL_FRAMES];
	/* The spin lock held: the map whose value holds it and the id of
	 * the pointer it was taken through; ptr NULL when none is. */
	struct {
		void *ptr;
		u32 id;
	} active_lock;
	/* Inside bpf_rcu_read_lock's section; how many preemption-disabled
	 * regions are open. */
	bool active_rcu_lock;
	u32 active_preempt_lock;
	struct bpf_verifier_state *parent;
	u32 branches;
	u32 insn_idx;
	u32 curframe;
	bool speculative;
	u32 first_insn_idx;
	u32 last_insn_idx;
	u32 dfs_depth;
	u32 may_goto_depth;
	/* Callback iterations simulated on this path; a repeated state with
	 * another count is a further iteration, not an endless loop. */
	u32 callback_unroll_depth;
	/* The path runs where it may sleep (a workqueue callback). */
	bool in_sleepable;
	/* The outermost checkpoint still being walked whose loop this
	 * state's continuation came back into; until it is done, read and
	 * precision marks below it are incomplete. */
	struct bpf_verifier_state *loop_entry;
	bool used_as_loop_entry;
	/* This state's slice of the environment's jump history. */
	u32 insn_hist_start;
	u32 insn_hist_end;
};

struct bpf_verifier_state_list {
	struct bpf_verifier_state state;
	struct bpf_verifier_state_list *next;
	u32 miss_cnt;
	u32 hit_cnt;
};

struct bpf_verifier_stack_elem {
	struct bpf_verifier_state st;
	int insn_idx;
	int prev_insn_idx;
	struct bpf_verifier_stack_elem *next;
	u64 log_pos;
};

/* What pointer arithmetic recorded for its masking (alu_state): which
 * operand is the offset, whether it is negative or constant; or that the
 * instruction computed no pointer. */
enum {
	BPF_ALU_SANITIZE_SRC = 1,
	BPF_ALU_SANITIZE_DST = 2,
	BPF_ALU_NEG_VALUE = 4,
	BPF_ALU_NON_POINTER = 8,
	BPF_ALU_IMMEDIATE = 16,
	BPF_ALU_SANITIZE = BPF_ALU_SANITIZE_SRC | BPF_ALU_SANITIZE_DST,
};

struct bpf_insn_aux_data {
	u32 alu_limit;
	u8 alu_state;
	u32 seen;
	u32 orig_idx;
	bool jmp_point;
	bool prune_point;
	bool force_checkpoint;
	/* A call that runs a callback before it returns, and one that
	 * advances an iterator. */
	bool calls_callback;
	bool is_iter_next;
	bool zext_dst;
	bool needs_zext;
	/* A spill or fill around a call that keeps the registers it does
	 * not take (or such a call), and the pairs that may go. */
	bool fastcall_pattern;
	u8 fastcall_spills_num;
	u32 ptr_type; /* the pointer kind a load or store went through */
	int ctx_field_size; /* the context field's own size, for narrow loads */
	/* A subprogram reference's verified immediate while the JIT
	 * compiles the subprograms. */
	s32 call_imm;
	/* A map reference: its slot in the used maps and the value offset. */
	u32 map_index;
	u32 map_off;
	/* A kernel variable or function: what the loaded register holds. */
	struct {
		u32 reg_type;
		union {
			u32 mem_size;
			struct {
				struct btf *btf;
				u32 btf_id;
			};
		};
	} btf_var;
	/* The map a helper call works on: set on the first path, poisoned
	 * when another path brings another map; unpriv when the map keeps
	 * the speculation guards. */
	struct {
		struct bpf_map *map_ptr;
		bool poison;
		bool unpriv;
	} map_ptr_state;
	/* A tail call's index: seen, poisoned, and the constant. */
	u64 map_key_state;
	/* A local storage get reached on some path where it may not sleep:
	 * its hidden allocation flags are then atomic. */
	bool storage_get_func_atomic;
	/* A bpf_loop call the rewriting may turn into a loop around a
	 * direct call of its callback: flags 0 and one callback on every
	 * path. */
	struct {
		bool initialized;
		bool fit_for_inline;
		u32 callback_subprogno;
	} loop_inline_state;
};

#define BPF_MAP_KEY_POISON (1ULL << 63)
#define BPF_MAP_KEY_SEEN (1ULL << 62)

enum priv_stack_mode {
	PRIV_STACK_UNKNOWN,
	NO_PRIV_STACK,
	PRIV_STACK_ADAPTIVE,
};

/* Arguments pass in R1-R5. */
#define MAX_BPF_SUBPROG_ARGS 5

/* What an argument of a global subprogram may hold: a verifier argument
 * type with flags, and the size of memory or the kernel type id. */
struct bpf_subprog_arg_info {
	u32 arg_type;
	union {
		u32 mem_size;
		u32 btf_id;
	};
};

struct bpf_subprog_info {
	u32 start;
	enum priv_stack_mode priv_stack_mode;
	u16 stack_depth;
	bool has_tail_call;
	bool tail_call_reachable;
	/* Bytes the rewrite adds below the walked stack (a bounded loop's
	 * counter). */
	u16 stack_extra;
	/* The top of the area fast-call spills use, at the bottom of the
	 * stack; S16_MIN once another access reached into it. */
	s16 fastcall_stack_off;
	/* A pattern's call is not inlined: its spills stay, with their
	 * stack. */
	bool keep_fastcall_stack;
	bool has_ld_abs;
	bool changes_pkt_data;
	/* Passed to a helper or kfunc as a callback, run synchronously or
	 * later (a timer's), or the exception callback. */
	bool is_cb;
	bool is_async_cb;
	bool is_exception_cb;
	/* The subprogram's first line record. */
	u32 linfo_idx;
	/* A global subprogram's arguments as its prototype gives them,
	 * derived once. */
	bool args_cached;
	u8 arg_cnt;
	struct bpf_subprog_arg_info args[MAX_BPF_SUBPROG_ARGS];
};

struct bpf_idmap {
	u32 tmp_id_gen;
	struct {
		u32 old;
		u32 cur;
	} map[BPF_ID_MAP_SIZE];
};

/* Instruction-walk states of the control-flow check. */
enum {
	DISCOVERED = 0x10,
	EXPLORED = 0x20,
	FALLTHROUGH = 1,
	BRANCH = 2,
};
enum {
	DONE_EXPLORING = 0,
	KEEP_EXPLORING = 1,
};

/* What a precision walk still looks for: registers and stack slots per
 * frame (bit i of a stack mask is the slot at offset -8(i+1)). */
struct backtrack_state {
	struct bpf_verifier_env *env;
	u32 frame;
	u32 reg_masks[MAX_CALL_FRAMES];
	u64 stack_masks[MAX_CALL_FRAMES];
};

/* Registers and slots that share one value at a jump. */
struct linked_reg {
	u8 frameno;
	union {
		u8 spi;
		u8 regno;
	};
	bool is_reg;
};

struct linked_regs {
	int cnt;
	struct linked_reg entries[BPF_LINKED_REGS_MAX];
};

struct bpf_verifier_env {
	u32 insn_idx;
	u32 prev_insn_idx;
	struct bpf_prog *prog;
	const struct bpf_verifier_ops *ops;
	struct bpf_verifier_stack_elem *head;
	int stack_size;
	bool strict_alignment;
	bool test_state_freq;
	bool test_reg_invariants;
	struct bpf_verifier_state *cur_state;
	struct bpf_verifier_state_list **explored_states;
	struct bpf_verifier_state_list *free_list;
	u32 id_gen;
	bool allow_ptr_leaks;
	bool allow_uninit_stack;
	bool bpf_capable;
	bool bypass_spec_v1;
	bool bypass_spec_v4;
	bool no_pruning; /* host tests compare the verdicts with and without */
	/* A pointer moved by a variable amount: the masking limit recorded
	 * at that instruction holds only for scalars equal to the ones that
	 * first reached it, so checkpoints compare scalars exactly. */
	bool explore_alu_limits;
	bool seen_direct_write; /* the program stores into packet data */
	/* The maps and BTF objects the instructions name, each held once;
	 * they move to the program when it is accepted. */
	struct bpf_map *used_maps[MAX_USED_MAPS];
	struct btf_mod_pair used_btfs[MAX_USED_BTFS];
	u32 used_map_cnt;
	u32 used_btf_cnt;
	/* Descriptors the instructions name by index. */
	bpfptr_t fd_array;
	struct bpf_insn_aux_data *insn_aux_data;
	struct bpf_verifier_log log;
	struct bpf_subprog_info subprog_info[BPF_MAX_SUBPROGS + 2];
	struct bpf_idmap idmap_scratch;
	struct {
		int *insn_state;
		int *insn_stack;
		int cur_stack;
	} cfg;
	u32 pass_cnt;
	u32 subprog_cnt;
	/* Subprograms the rewriting appended (an exception callback), the
	 * exception callback's number, and whether the program can throw. */
	u32 hidden_subprog_cnt;
	u32 exception_callback_subprog;
	bool seen_exception;
	u32 prev_insn_processed, insn_processed;
	u32 prev_jmps_processed, jmps_processed;
	u64 verification_time;
	u32 max_states_per_insn;
	u32 total_states;
	u32 peak_states;
	u32 longest_mark_read_walk;
	unsigned long checkpoint_bytes; /* held by explored_states and free_list */
	unsigned long pending_bytes;	/* held by the exploration stack */
	/* Registers and stack slots of the current frame touched since the
	 * log last showed them (bit i of the slots is the slot at -8(i+1)),
	 * and where the last instruction's line ended, with its length, so
	 * that the state after it can follow on the same line. */
	u32 scratched_regs;
	u64 scratched_stack_slots;
	u64 prev_log_pos, prev_insn_print_pos;
	/* The line record whose source line the log showed last. */
	const struct bpf_line_info *prev_linfo;
	struct bpf_reg_state fake_reg[2];
	char tmp_str_buf[320];
	/* The jump history all states share, and the entry made for the
	 * instruction now being simulated. */
	struct bpf_insn_hist_entry *insn_hist;
	u32 insn_hist_cap;
	struct bpf_insn_hist_entry *cur_hist_ent;
	struct backtrack_state bt;
	/* Steps the precision walks took; past the instruction budget, or
	 * once checkpoint memory ran out, every scalar counts as precise. */
	u64 bt_steps;
	bool precise_all;
};

/* What a kernel-function call's arguments tell the checks of the later
 * arguments and of the result. */
struct bpf_kfunc_call_arg_meta {
	struct btf *btf;
	u32 func_id;
	u32 kfunc_flags;
	const struct btf_type *func;
	const struct btf_type *func_proto;
	const char *func_name;
	u32 ref_obj_id;
	u8 release_regno;
	bool r0_rdonly;
	u32 ret_btf_id;
	u64 r0_size;
	struct {
		u64 value;
		bool found;
	} arg_constant;
	/* The iterator argument's first slot and frame. */
	struct {
		int spi;
		int frameno;
	} iter;
	/* The initialised dynamic pointer passed, for a clone and slices. */
	struct {
		enum bpf_dynptr_type type;
		u32 id;
		u32 ref_obj_id;
	} initialized_dynptr;
};

/* The kernel functions a program calls, one descriptor each. */
extern "C" int add_kfunc_call(struct bpf_verifier_env *env, u32 func_id, s16 offset);
extern "C" struct btf *find_kfunc_desc_btf(struct bpf_verifier_env *env, s16 offset);
extern "C" struct btf *__find_kfunc_desc_btf(struct bpf_verifier_env *env, s16 offset);
extern "C" int check_kfunc_call(struct bpf_verifier_env *env, struct bpf_insn *insn, int *insn_idx_p);
extern "C" int fixup_kfunc_call(struct bpf_verifier_env *env, struct bpf_insn *insn);
/* A call of an iterator's next function. */
/* The registers a kfunc call writes and whether the rewrite makes it
 * plain instructions: 0, or the error of its lookup. */
int kfunc_fastcall_clobbers(struct bpf_verifier_env *env, const struct bpf_insn *insn, u32 *mask, bool *can_inline);
/* verifier_attach.cpp: the sleepable flag against the program type,
 * and the target a tracing, security or extension program attaches to,
 * with its trampoline. */
extern "C" int check_attach_btf_id(struct bpf_verifier_env *env);
/* verifier_fastcall.cpp */
extern "C" void mark_fastcall_pattern_for_call(struct bpf_verifier_env *env, struct bpf_subprog_info *subprog,
					       int insn_idx, s16 lowest_off);
/* A stack access of frame state at off by insn_idx: one into a
 * subprogram's fast-call area from outside its patterns keeps all its
 * spills. */
extern "C" void check_fastcall_stack_contract(struct bpf_verifier_env *env, struct bpf_func_state *state,
					      int insn_idx, int off);
/* Before the walk: the patterns of every call; after it, the pairs
 * that may go become no-ops and the stack shrinks. */
int mark_fastcall_patterns(struct bpf_verifier_env *env);
int remove_fastcall_spills_fills(struct bpf_verifier_env *env);
extern "C" bool is_iter_next_kfunc_insn(struct bpf_verifier_env *env, const struct bpf_insn *insn);
/* Marks an argument register read, or R0 written, at the width the
 * kernel function's type gives it. */
extern "C" void mark_btf_func_reg_size(struct bpf_verifier_env *env, u32 regno, size_t reg_size);
extern "C" bool is_kfunc_arg_scalar_with_name(const struct btf *btf, const struct btf_param *arg, const char *name);
/* A struct of numbers, arrays of numbers and such structs, three levels
 * deep at most below t. */
extern "C" bool __btf_type_is_scalar_struct(struct bpf_verifier_env *env, const struct btf *btf,
					    const struct btf_type *t, int rec);
extern "C" void sort_kfunc_descs_by_imm_off(struct bpf_prog *prog);
/* The name a kernel-function call prints with; NULL for other calls. */
extern "C" const char *disasm_kfunc_name(void *data, const struct bpf_insn *insn);

__printf(2, 3) void verbose(struct bpf_verifier_env *env, const char *fmt, ...);

static inline bounds_ref<u64, s64> bounds64(struct bpf_reg_state *reg)
{
	return {reg->umin_value, reg->umax_value, reg->smin_value, reg->smax_value};
}

static inline bounds_ref<u32, s32> bounds32(struct bpf_reg_state *reg)
{
	return {reg->u32_min_value, reg->u32_max_value, reg->s32_min_value, reg->s32_max_value};
}

static inline struct bpf_func_state *cur_func(struct bpf_verifier_env *env)
{
	struct bpf_verifier_state *cur = env->cur_state;

	return cur->frame[cur->curframe];
}

static inline struct bpf_reg_state *cur_regs(struct bpf_verifier_env *env) { return cur_func(env)->regs; }

static inline bool bpf_is_ldimm64(const struct bpf_insn *insn)
{
	return insn->code == (BPF_LD | BPF_IMM | BPF_DW);
}

static inline int bpf_size_to_bytes(int bpf_size)
{
	switch (bpf_size) {
	case BPF_W:
		return 4;
	case BPF_H:
		return 2;
	case BPF_B:
		return 1;
	case BPF_DW:
		return 8;
	default:
		return -EINVAL;
	}
}


/* The bounded-loop instruction: its branch is taken once a run-time
 * counter is spent. */
static inline bool is_may_goto_insn(const struct bpf_insn *insn)
{
	return insn->code == (BPF_JMP | BPF_JCOND) && insn->src_reg == BPF_MAY_GOTO;
}

/* Register access modes of __check_reg_arg. */
enum reg_arg_type {
	SRC_OP,
	DST_OP,
	DST_OP_NO_MARK,
};

/* verifier_regs.cpp */
void __mark_reg_known(struct bpf_reg_state *reg, u64 imm);
void __mark_reg32_known(struct bpf_reg_state *reg, u64 imm);
void __mark_reg_known_zero(struct bpf_reg_state *reg);
void __mark_reg_const_zero(const struct bpf_verifier_env *env, struct bpf_reg_state *reg);
void mark_reg_known_zero(struct bpf_verifier_env *env, struct bpf_reg_state *regs, u32 regno);
void __mark_reg_unbounded(struct bpf_reg_state *reg);
void __mark_reg64_unbounded(struct bpf_reg_state *reg);
void __mark_reg32_unbounded(struct bpf_reg_state *reg);
void __mark_reg_unknown_imprecise(struct bpf_reg_state *reg);
void __mark_reg_unknown(const struct bpf_verifier_env *env, struct bpf_reg_state *reg);
void mark_reg_unknown(struct bpf_verifier_env *env, struct bpf_reg_state *regs, u32 regno);
void __mark_reg_not_init(const struct bpf_verifier_env *env, struct bpf_reg_state *reg);
void mark_reg_not_init(struct bpf_verifier_env *env, struct bpf_reg_state *regs, u32 regno);
void init_reg_state(struct bpf_verifier_env *env, struct bpf_func_state *state);
void __update_reg_bounds(struct bpf_reg_state *reg);
void __update_reg32_bounds(struct bpf_reg_state *reg);
void __update_reg64_bounds(struct bpf_reg_state *reg);
void reg_bounds_sync(struct bpf_reg_state *reg);
int reg_bounds_sanity_check(struct bpf_verifier_env *env, struct bpf_reg_state *reg, const char *ctx);
void coerce_reg_to_size(struct bpf_reg_state *reg, int size);
void coerce_reg_to_size_sx(struct bpf_reg_state *reg, int size);
void coerce_subreg_to_size_sx(struct bpf_reg_state *reg, int size);
void zext_32_to_64(struct bpf_reg_state *reg);
void verbose_invalid_scalar(struct bpf_verifier_env *env, struct bpf_reg_state *reg, s32 minval, s32 maxval,
			    const char *ctx, const char *reg_name);
const char *reg_type_str(struct bpf_verifier_env *env, u32 type);
bool register_is_null(const struct bpf_reg_state *reg);
bool is_pointer_value(struct bpf_verifier_env *env, int regno);
bool type_may_be_null(u32 type);
/* Flags that leave a kernel object's pointer short of full trust. */
#define BPF_UNSAFE_PTR_FLAGS (PTR_UNTRUSTED | MEM_USER | MEM_PERCPU)
/* A pointer the kernel vouches for: the program holds a reference on
 * its object, or it came to the program trusted. */
bool is_trusted_reg(const struct bpf_reg_state *reg);
/* A pointer valid while RCU protects it. */
bool is_rcu_reg(const struct bpf_reg_state *reg);
bool reg_is_pkt_pointer(const struct bpf_reg_state *reg);
bool reg_is_pkt_pointer_any(const struct bpf_reg_state *reg);
/* Whether the whole 64 bits, or the low 32, are one known number. */
bool tnum_is_const_reg(const struct bpf_reg_state *reg, bool subreg32);
void copy_register_state(struct bpf_reg_state *dst, const struct bpf_reg_state *src);
void assign_scalar_id_before_mov(struct bpf_verifier_env *env, struct bpf_reg_state *src_reg);
int __check_reg_arg(struct bpf_verifier_env *env, struct bpf_reg_state *regs, u32 regno, enum reg_arg_type t);
/* Whether insn uses (SRC_OP) or defines register regno, in state reg, as
 * a 64-bit value rather than its low 32 bits. */
bool is_reg64(const struct bpf_insn *insn, u32 regno, const struct bpf_reg_state *reg, enum reg_arg_type t);
/* The register insn writes, or -1. */
int insn_def_regno(const struct bpf_insn *insn);
/* Replaces the instruction at off by the len at patch, keeping the
 * per-instruction records, subprogram starts and tail-call descriptors in
 * step; the new program, or NULL (out of memory, or a jump that no longer
 * reaches, which the log names). */
struct bpf_prog *bpf_patch_insn_data(struct bpf_verifier_env *env, u32 off, const struct bpf_insn *patch, u32 len);
/* Moves every jump that lands on tgt_idx by delta; 0 or -ERANGE. */
int adjust_jmp_off(struct bpf_prog *prog, u32 tgt_idx, u32 delta);
/* Marks the instruction that last wrote only reg's low half as needing
 * its upper half cleared, and forgets that it did. */
void mark_insn_zext(struct bpf_verifier_env *env, struct bpf_reg_state *reg);
int check_reg_arg(struct bpf_verifier_env *env, u32 regno, enum reg_arg_type t);

/* verifier_alu.cpp */
int check_alu_op(struct bpf_verifier_env *env, struct bpf_insn *insn);
int sanitize_speculative_path(struct bpf_verifier_env *env, const struct bpf_insn *insn, u32 next_idx, u32 curr_idx);
void scalar_add(struct bpf_reg_state *dst, struct bpf_reg_state *src, bool alu32);

/* verifier_branch.cpp */
int check_cond_jmp_op(struct bpf_verifier_env *env, struct bpf_insn *insn, int *insn_idx);
void clear_all_pkt_pointers(struct bpf_verifier_env *env);

/* verifier_mem.cpp: the stack and memory accesses. */
void mark_btf_ld_reg(struct bpf_verifier_env *env, struct bpf_reg_state *regs, u32 regno, enum bpf_reg_type reg_type,
		     struct btf *btf, u32 btf_id, u32 flag);
int check_mem_access(struct bpf_verifier_env *env, int insn_idx, u32 regno, int off, int bpf_size,
		     enum bpf_access_type t, int value_regno, bool strict_alignment_once, bool is_ldsx);
int check_atomic(struct bpf_verifier_env *env, int insn_idx, struct bpf_insn *insn);
int __check_ptr_off_reg(struct bpf_verifier_env *env, const struct bpf_reg_state *reg, int regno, bool fixed_off_ok);
int check_ptr_off_reg(struct bpf_verifier_env *env, const struct bpf_reg_state *reg, int regno);
/* Memory a helper reads or writes; in raw mode stack bytes need not be
 * initialised and count as written. */
int check_helper_mem_access(struct bpf_verifier_env *env, int regno, int access_size, enum bpf_access_type t,
			    bool zero_size_allowed, bool raw_mode = false);
int check_ptr_alignment(struct bpf_verifier_env *env, const struct bpf_reg_state *reg, int off, int size,
			bool strict_alignment_once);
bool may_access_direct_pkt_data(struct bpf_verifier_env *env, const void *meta, enum bpf_access_type t);
/* Who accesses map memory: the program itself, or a helper on its behalf. */
enum bpf_access_src {
	ACCESS_DIRECT = 1,
	ACCESS_HELPER = 2,
};
/* A register stored into a kptr field must point to the field's type. */
extern "C" int map_kptr_match_type(struct bpf_verifier_env *env, const struct btf_field *kptr_field,
				   struct bpf_reg_state *reg, u32 regno);
int check_map_access_type(struct bpf_verifier_env *env, u32 regno, int off, int size, enum bpf_access_type type);
int check_map_access(struct bpf_verifier_env *env, u32 regno, int off, int size, bool zero_size_allowed,
		     enum bpf_access_src src);
int check_map_access_range(struct bpf_verifier_env *env, u32 regno, int off, int size);
int grow_stack_state(struct bpf_verifier_env *env, struct bpf_func_state *state, int size);

/* verifier_maps.cpp: the maps, variables and functions that 64-bit
 * constants name. */
int resolve_pseudo_ldimm64(struct bpf_verifier_env *env);
int check_ld_imm(struct bpf_verifier_env *env, struct bpf_insn *insn);
void convert_pseudo_ld_imm64(struct bpf_verifier_env *env);
/* Moves the references to the program on success; drops what the
 * program did not take. */
int move_used_refs(struct bpf_verifier_env *env);
void release_used_refs(struct bpf_verifier_env *env);

/* verifier_ctx.cpp: the context's view turned into the kernel's. */
int convert_ctx_accesses(struct bpf_verifier_env *env);

/* verifier_refs.cpp: references a program holds. */
int acquire_reference_state(struct bpf_verifier_env *env, int insn_idx);
int release_reference_state(struct bpf_func_state *state, u32 id);
int release_reference(struct bpf_verifier_env *env, u32 id);
/* A pointer to an object a collection owns, good while the collection's
 * lock is held; the unlock invalidates every such pointer. */
extern "C" int ref_set_non_owning(struct bpf_verifier_env *env, struct bpf_reg_state *reg);
void invalidate_non_owning_refs(struct bpf_verifier_env *env);
/* Inside a red-black tree's comparison callback, whose lock the tree
 * kfunc running it holds. */
extern "C" bool in_rbtree_lock_required_cb(struct bpf_verifier_env *env);
/* A register whose object is gone: unusable, or a plain number to a
 * loader that may see addresses. */
void invalidate_reg(struct bpf_verifier_env *env, struct bpf_reg_state *reg);
/* A pointer proven not NULL. */
void mark_ptr_not_null_reg(struct bpf_reg_state *reg);
int check_reference_leak(struct bpf_verifier_env *env, bool exception_exit);
int process_spin_lock(struct bpf_verifier_env *env, int regno, bool is_lock);
int copy_reference_state(struct bpf_func_state *dst, const struct bpf_func_state *src);

/* verifier_helpers.cpp */
int check_func_arg_reg_off(struct bpf_verifier_env *env, const struct bpf_reg_state *reg, int regno, u32 arg_type);
void clear_caller_saved_regs(struct bpf_verifier_env *env, struct bpf_reg_state *regs);
int check_kfunc_mem_size_reg(struct bpf_verifier_env *env, struct bpf_reg_state *reg, u32 regno);
int check_subprog_btf_arg(struct bpf_verifier_env *env, u32 regno, u32 arg_type, const u32 *btf_id);
int check_helper_call(struct bpf_verifier_env *env, struct bpf_insn *insn, int *insn_idx_p);

/* verifier.cpp: the exploration stack. */
struct bpf_verifier_state *push_stack(struct bpf_verifier_env *env, int insn_idx, int prev_insn_idx,
				      bool speculative);
int copy_verifier_state(struct bpf_verifier_state *dst, const struct bpf_verifier_state *src);
/* The memory a copy of st takes, with its list node. */
unsigned long state_bytes(const struct bpf_verifier_state *st);
void free_verifier_state(struct bpf_verifier_state *state, bool free_self);
void free_func_state(struct bpf_func_state *state);
/* A path of its own for an asynchronous callback of subprog, registered
 * at prev_insn_idx; on failure every pending path is gone. */
struct bpf_verifier_state *push_async_cb(struct bpf_verifier_env *env, int insn_idx, int prev_insn_idx, int subprog,
					 bool is_sleepable);

/* verifier_dynptr.cpp: dynamic pointers and iterators on the stack. */
#define ITER_PREFIX "bpf_iter_"
extern "C" {
int stack_slot_obj_get_spi(struct bpf_verifier_env *env, struct bpf_reg_state *reg, const char *obj_kind,
			   int nr_slots);
int process_dynptr_func(struct bpf_verifier_env *env, int regno, int insn_idx, u32 arg_type, int clone_ref_obj_id);
int process_iter_arg(struct bpf_verifier_env *env, int regno, int insn_idx, struct bpf_kfunc_call_arg_meta *meta);
int process_iter_next_call(struct bpf_verifier_env *env, int insn_idx, const struct bpf_kfunc_call_arg_meta *meta);
struct bpf_reg_state *get_dynptr_arg_reg(struct bpf_verifier_env *env, const struct bpf_func_proto *fn,
					 struct bpf_reg_state *regs);
void invalidate_dynptr(struct bpf_verifier_env *env, struct bpf_func_state *state, int spi);
int destroy_if_dynptr_stack_slot(struct bpf_verifier_env *env, struct bpf_func_state *state, int spi);
void scrub_special_slot(struct bpf_func_state *state, int spi);
int unmark_stack_slots_dynptr(struct bpf_verifier_env *env, struct bpf_reg_state *reg);
/* A dynptr argument's id, reference and kind. */
int dynptr_id(struct bpf_verifier_env *env, struct bpf_reg_state *reg);
int dynptr_ref_obj_id(struct bpf_verifier_env *env, struct bpf_reg_state *reg);
enum bpf_dynptr_type dynptr_get_type(struct bpf_verifier_env *env, struct bpf_reg_state *reg);
}

/* verifier_calls.cpp: calls into the program and callbacks. Setters
 * give a callee its argument registers. */
typedef int (*set_callee_state_fn)(struct bpf_verifier_env *env, struct bpf_func_state *caller,
				   struct bpf_func_state *callee, int insn_idx);
extern "C" {
int setup_func_entry(struct bpf_verifier_env *env, int subprog, int callsite, set_callee_state_fn set_callee_state_cb,
		     struct bpf_verifier_state *state);
int push_callback_call(struct bpf_verifier_env *env, struct bpf_insn *insn, int insn_idx, int subprog,
		       set_callee_state_fn set_callee_state_cb);
int prepare_func_exit(struct bpf_verifier_env *env, int *insn_idx);
int check_func_call(struct bpf_verifier_env *env, struct bpf_insn *insn, int *insn_idx);
int set_callee_state(struct bpf_verifier_env *env, struct bpf_func_state *caller, struct bpf_func_state *callee,
		     int insn_idx);
int set_map_elem_callback_state(struct bpf_verifier_env *env, struct bpf_func_state *caller,
				struct bpf_func_state *callee, int insn_idx);
int set_loop_callback_state(struct bpf_verifier_env *env, struct bpf_func_state *caller, struct bpf_func_state *callee,
			    int insn_idx);
int set_timer_callback_state(struct bpf_verifier_env *env, struct bpf_func_state *caller,
			     struct bpf_func_state *callee, int insn_idx);
int set_find_vma_callback_state(struct bpf_verifier_env *env, struct bpf_func_state *caller,
				struct bpf_func_state *callee, int insn_idx);
int set_user_ringbuf_callback_state(struct bpf_verifier_env *env, struct bpf_func_state *caller,
				    struct bpf_func_state *callee, int insn_idx);
int set_rbtree_add_callback_state(struct bpf_verifier_env *env, struct bpf_func_state *caller,
				  struct bpf_func_state *callee, int insn_idx);
/* A call that runs a callback before it returns. */
bool is_sync_callback_calling_insn(const struct bpf_insn *insn);
}
bool is_async_callback_calling_insn(const struct bpf_insn *insn);

/* verifier.cpp */
/* Records the pointer kind the current load or store goes through. */
int save_aux_ptr_type(struct bpf_verifier_env *env, u32 type, bool allow_trust_mismatch);
int find_subprog(struct bpf_verifier_env *env, int off);
/* Removes cnt instructions at off with their records: 0 or an error. */
extern "C" int verifier_remove_insns(struct bpf_verifier_env *env, u32 off, u32 cnt);
/* The speculation mask in front of pointer arithmetic with a register
 * offset, written into buf (at most 10 instructions): its length, or 0
 * when insn needs none. */
u32 masked_ptr_alu(const struct bpf_insn *insn, const struct bpf_insn_aux_data *aux, struct bpf_insn *buf);
/* The subprograms compiled and bound (0, also for a single one), or an
 * error after which the program is left to the interpreter (-EFAULT:
 * the load fails). */
extern "C" int jit_subprogs(struct bpf_verifier_env *env);
/* The last pass: the JIT's subprograms, or calls for the interpreter. */
extern "C" int fixup_call_args(struct bpf_verifier_env *env);
extern "C" int get_callee_stack_depth(struct bpf_verifier_env *env, const struct bpf_insn *insn, int idx);
void print_insn(struct bpf_verifier_env *env, const struct bpf_insn *insn);

/* verifier_btf.cpp */
int check_btf_info_early(struct bpf_verifier_env *env, const union bpf_attr *attr, bpfptr_t uattr);
int check_btf_info(struct bpf_verifier_env *env, const union bpf_attr *attr, bpfptr_t uattr);
int check_mem_reg(struct bpf_verifier_env *env, struct bpf_reg_state *reg, u32 regno, u32 mem_size);
void adjust_btf_func(struct bpf_verifier_env *env);
bool subprog_is_global(const struct bpf_verifier_env *env, int subprog);
const char *subprog_name(const struct bpf_verifier_env *env, int subprog);
int btf_prepare_func_args(struct bpf_verifier_env *env, int subprog);
int btf_check_subprog_call(struct bpf_verifier_env *env, int subprog, struct bpf_reg_state *regs);
const struct bpf_line_info *find_linfo(const struct bpf_verifier_env *env, u32 insn_off);
__printf(3, 4) void verbose_linfo(struct bpf_verifier_env *env, u32 insn_off, const char *prefix_fmt, ...);

/* log.cpp: a frame's registers and stack slots, all or only those
 * touched since the last print (which then count as shown); and the same
 * after the instruction just printed. */
extern "C" {
void print_verifier_state(struct bpf_verifier_env *env, const struct bpf_func_state *state, bool print_all);
void print_insn_state(struct bpf_verifier_env *env, const struct bpf_func_state *state);
}

static inline void mark_reg_scratched(struct bpf_verifier_env *env, u32 regno) { env->scratched_regs |= 1U << regno; }

static inline void mark_stack_slot_scratched(struct bpf_verifier_env *env, u32 spi)
{
	env->scratched_stack_slots |= 1ULL << spi;
}

static inline void mark_verifier_state_scratched(struct bpf_verifier_env *env)
{
	env->scratched_regs = ~0U;
	env->scratched_stack_slots = ~0ULL;
}

static inline void mark_verifier_state_clean(struct bpf_verifier_env *env)
{
	env->scratched_regs = 0;
	env->scratched_stack_slots = 0;
}

static inline bool verifier_state_scratched(const struct bpf_verifier_env *env)
{
	return env->scratched_regs || env->scratched_stack_slots;
}

/* verifier_precision.cpp: the jump history and precision marks. */
int push_insn_history(struct bpf_verifier_env *env, struct bpf_verifier_state *cur, int insn_flags, u64 linked_regs);
int mark_chain_precision(struct bpf_verifier_env *env, int regno);
int mark_chain_precision_batch(struct bpf_verifier_env *env);
void mark_all_scalars_precise(struct bpf_verifier_env *env, struct bpf_verifier_state *st);
void mark_all_scalars_imprecise(struct bpf_verifier_env *env, struct bpf_verifier_state *st);
int propagate_precision(struct bpf_verifier_env *env, const struct bpf_verifier_state *old);
static inline int insn_stack_access_flags(int frameno, int spi)
{
	return INSN_F_STACK_ACCESS | (spi << INSN_F_SPI_SHIFT) | frameno;
}
u64 linked_regs_pack(const struct linked_regs *s);
void linked_regs_unpack(u64 val, struct linked_regs *s);

/* verifier_state.cpp: checkpoints and pruning. */
int is_state_visited(struct bpf_verifier_env *env, int insn_idx);
void free_states(struct bpf_verifier_env *env);
void update_branch_counts(struct bpf_verifier_env *env, struct bpf_verifier_state *st);
int mark_reg_read(struct bpf_verifier_env *env, const struct bpf_reg_state *state, struct bpf_reg_state *parent,
		  u8 flag);
void update_loop_entry(struct bpf_verifier_state *cur, struct bpf_verifier_state *hdr);
int widen_imprecise_scalars(struct bpf_verifier_env *env, struct bpf_verifier_state *old,
			    struct bpf_verifier_state *cur);
/* A checkpoint at insn_idx of the loop cur is walking: on cur's path
 * (still pending), with cur's call sites, and shallower; or none. */
struct bpf_verifier_state *find_prev_entry(struct bpf_verifier_env *env, struct bpf_verifier_state *cur, int insn_idx);

/* disasm.cpp */
struct bpf_insn_cbs {
	__printf(2, 3) void (*cb_print)(void *private_data, const char *fmt, ...);
	const char *(*cb_call)(void *private_data, const struct bpf_insn *insn);
	const char *(*cb_imm)(void *private_data, const struct bpf_insn *insn, u64 full_imm);
	void *private_data;
};
extern "C" {
void print_bpf_insn(const struct bpf_insn_cbs *cbs, const struct bpf_insn *insn, bool allow_ptr_leaks);
const char *func_id_name(int id);
}
extern const char *const bpf_alu_string[16];
