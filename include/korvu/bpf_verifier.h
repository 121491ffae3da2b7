/* The verifier's log and the environment it writes through. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/tnum.h>
#include <korvu/types.h>

#include <stdarg.h>

struct bpf_prog;
struct bpf_map;
union bpf_attr;

enum bpf_reg_liveness {
	REG_LIVE_NONE = 0,
	REG_LIVE_READ32 = 1,
	REG_LIVE_READ64 = 2,
	REG_LIVE_READ = REG_LIVE_READ32 | REG_LIVE_READ64,
	REG_LIVE_WRITTEN = 4,
	REG_LIVE_DONE = 8,
};

/* What memory a dynamic pointer covers. */
enum bpf_dynptr_type {
	BPF_DYNPTR_TYPE_INVALID,
	BPF_DYNPTR_TYPE_LOCAL,
	BPF_DYNPTR_TYPE_RINGBUF,
	BPF_DYNPTR_TYPE_SKB,
	BPF_DYNPTR_TYPE_XDP,
};

enum bpf_iter_state {
	BPF_ITER_STATE_INVALID,
	BPF_ITER_STATE_ACTIVE,
	BPF_ITER_STATE_DRAINED,
};

/* What the verifier knows of one register, or of a register spilled to
 * the stack: its kind, a pointer's fixed offset, and of the number (a
 * scalar, or a pointer's variable offset) its bits and its bounds. */
struct bpf_reg_state {
	u32 type; /* enum bpf_reg_type: base kind and flags */
	s32 off;
	union {
		int range; /* packet pointers: bytes known to be inside */
		struct {
			struct bpf_map *map_ptr;
			u32 map_uid;
		};
		struct {
			u32 mem_size;
			u32 dynptr_id;
		};
		u32 subprogno;
		/* A dynamic pointer's stack slots, or the callback argument
		 * that stands for one. */
		struct {
			enum bpf_dynptr_type type;
			bool first_slot;
		} dynptr;
		/* An iterator's stack slots: its type, whether it still
		 * gives elements, and how many next steps this path took. */
		struct {
			struct btf *btf;
			u32 btf_id;
			u32 state : 2;
			u32 depth : 30;
		} iter;
		/* Typed pointers: the type object and the type. */
		struct {
			struct btf *btf;
			u32 btf_id;
		};
		struct {
			unsigned long raw1;
			unsigned long raw2;
		} raw;
	};
	struct tnum var_off;
	s64 smin_value;
	s64 smax_value;
	u64 umin_value;
	u64 umax_value;
	s32 s32_min_value;
	s32 s32_max_value;
	u32 u32_min_value;
	u32 u32_max_value;
	u32 id;
	u32 ref_obj_id;
	struct bpf_reg_state *parent;
	u32 frameno;
	s32 subreg_def;
	enum bpf_reg_liveness live;
	bool precise;
};

/* Level bits of a log: a basic trace, a detailed trace, statistics, and
 * the fixed-buffer mode; the kernel-console mode stands alone. */
#define BPF_LOG_LEVEL1 1
#define BPF_LOG_LEVEL2 2
#define BPF_LOG_STATS 4
#define BPF_LOG_FIXED 8
#define BPF_LOG_LEVEL (BPF_LOG_LEVEL1 | BPF_LOG_LEVEL2)
#define BPF_LOG_MASK (BPF_LOG_LEVEL | BPF_LOG_STATS | BPF_LOG_FIXED)
#define BPF_LOG_KERNEL (BPF_LOG_MASK + 1)

/* The formatting buffer, and the largest user buffer a log may name. */
#define BPF_VERIFIER_TMP_LOG_SIZE 1024
#define BPF_LOG_SIZE_MAX (UINT_MAX >> 2)

struct bpf_verifier_log {
	/* Logical positions: the first byte still kept and the byte after
	 * the last one written, the terminating zero not counted. */
	u64 start_pos;
	u64 end_pos;
	/* Cleared by any failed user access, which stops further writes. */
	char __user *ubuf;
	u32 level;
	u32 len_total;
	/* The size the whole log needs, its zero included. */
	u32 len_max;
	char kbuf[BPF_VERIFIER_TMP_LOG_SIZE];
};

struct bpf_verifier_env;

extern "C" {
int bpf_vlog_init(struct bpf_verifier_log *log, u32 log_level, char __user *log_buf, u32 log_size);
__printf(2, 0) void bpf_verifier_vlog(struct bpf_verifier_log *log, const char *fmt, va_list args);
__printf(2, 3) void bpf_log(struct bpf_verifier_log *log, const char *fmt, ...);
/* Appends to the log of the load being checked, when it has one. */
__printf(2, 3) void bpf_verifier_log_write(struct bpf_verifier_env *env, const char *fmt, ...);
void bpf_vlog_reset(struct bpf_verifier_log *log, u64 new_pos);
int bpf_vlog_finalize(struct bpf_verifier_log *log, u32 *log_size_actual);
}

static inline bool bpf_verifier_log_needed(const struct bpf_verifier_log *log) { return log && log->level; }
