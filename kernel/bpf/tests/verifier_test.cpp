// The load check: a corpus of small programs, each with its verdict and,
// for a refusal, the log line that says why; every accepted program is
// then run by the interpreter with its stack depth as the check reported
// it, so that a program the check lets through yet reads or writes
// outside its frame shows under the sanitizers; random instruction
// streams are checked the same way. Every verdict is also taken with
// checkpoints switched off, and must not change.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <korvu/bpf.h>
#include <korvu/bpf_insn.h>
#include <korvu/bpf_verifier.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/sched.h>

#include <stdarg.h>
#include <stdio.h>

#include <korvu/btf.h>
#include <korvu/slab.h>

#include "../btf_internal.h"
#include "../verifier_internal.h"
#include "btf_blob.h"
#include "kallsyms_tables.h"
#include "../../kallsyms_internal.h"

extern "C" {
extern bool bpf_verifier_no_pruning;
extern const struct bpf_func_proto *(*bpf_host_func_proto)(enum bpf_func_id func_id, const struct bpf_prog *prog);
extern bool (*bpf_host_is_valid_access)(int off, int size, enum bpf_access_type type, const struct bpf_prog *prog,
					struct bpf_insn_access_aux *info);
extern struct bpf_map *(*bpf_host_map_by_fd)(int fd);
extern struct btf *(*bpf_host_btf_by_fd)(int fd);
extern struct btf *bpf_host_btf_vmkorvu;
extern int (*bpf_host_gen_prologue)(struct bpf_insn *insn, bool direct_write, const struct bpf_prog *prog);
extern int (*bpf_host_gen_epilogue)(struct bpf_insn *insn, const struct bpf_prog *prog, s16 ctx_stack_off);
extern u32 (*bpf_host_convert_ctx_access)(enum bpf_access_type type, const struct bpf_insn *src, struct bpf_insn *dst,
					  struct bpf_prog *prog, u32 *target_size);
}

namespace verifier_test {

namespace {

using Prog = std::vector<struct bpf_insn>;

/* How a case is loaded. */
enum Mode : unsigned {
	UNPRIV = 0,
	PRIV = 1,	/* CAP_BPF and CAP_PERFMON */
	FILTER = 2,	/* a socket filter, with the test's helpers and context */
	NO_PRUNE = 4,	/* checkpoints switched off */
	STRICT = 8,	/* strict alignment */
	STATE_FREQ = 16, /* a checkpoint at every pruning point */
	PKT = 32,	/* an XDP program, with packet pointers in its context */
	PKT_RO = 64,	/* a tunnel input program: packets read-only */
	BPF_ONLY = 128, /* CAP_BPF without CAP_PERFMON */
	/* For the JIT (without it, programs run in the interpreter, whose
	 * stack accesses the sanitizers see), and blinded. */
	JIT = 256,
	BLIND = 512,
	SLEEPABLE = 1024,
	FD_ARRAY = 2048, /* the load names the test maps' descriptor array */
	REWRITTEN = 4096, /* a classifier, whose context accesses are rewritten */
	NO_PROLOGUE = 8192, /* an action program: packet writes, no prologue */
	/* Program types whose results the kernel reads as verdicts: a
	 * cgroup socket-buffer program, its egress form, a function-entry
	 * tracer, and a tracer of an attach type that takes no program. */
	SKB = 16384,
	EGRESS = 32768,
	FENTRY = 65536,
	TRACING_OTHER = 131072,
	RND_HI32 = 262144, /* garbage in the upper halves nothing reads */
};

/* The loader's privilege for a scope: by default an unprivileged user
 * (neither CAP_BPF, CAP_PERFMON nor CAP_SYS_ADMIN). */
class Loader {
	struct cred c_;
	const struct cred *saved_;

public:
	explicit Loader(unsigned mode = UNPRIV)
	{
		saved_ = current->cred;
		c_ = *saved_;
		if (!(mode & PRIV))
			c_.cap_effective.val &= ~((1ULL << CAP_BPF) | (1ULL << CAP_PERFMON) | (1ULL << CAP_SYS_ADMIN));
		if (mode & BPF_ONLY)
			c_.cap_effective.val |= 1ULL << CAP_BPF;
		current->cred = &c_;
	}
	~Loader() { current->cred = saved_; }
};

struct Verdict {
	int err;
	std::string log;
	u32 stack_depth;
	struct bpf_prog *prog;
	/* The attributes after the load: the record sizes written back. */
	union bpf_attr attr;
};

/* The program's own type information: a BTF object's descriptor and the
 * function, line and relocation records, each array with the record
 * size the loader claims. */
struct ProgBtf {
	int btf_fd = -1;
	std::vector<u32> funcs, lines, relos;
	u32 func_rec_size = 8, line_rec_size = 16, relo_rec_size = 16;
	u32 nr_funcs() const { return (u32)(funcs.size() * 4 / func_rec_size); }
	u32 nr_lines() const { return (u32)(lines.size() * 4 / line_rec_size); }
	u32 nr_relos() const { return (u32)(relos.size() * 4 / relo_rec_size); }
};


/* ---- maps the programs name by descriptor ---- */

/* An array map whose values the verifier can address directly: byte j
 * of value i is 0x10 * (i + 1) + j. */
int test_array_direct_value_addr(const struct bpf_map *map, u64 *imm, u32 off)
{
	if (off >= map->value_size)
		return -EINVAL;
	*imm = (u64)(unsigned long)container_of(map, struct bpf_array, map)->value;
	return 0;
}

/* The value behind a 4-byte key, or NULL past the end. */
void *test_array_lookup(struct bpf_map *map, void *key)
{
	auto *a = container_of(map, struct bpf_array, map);
	u32 k = *(const u32 *)key;

	return k < map->max_entries ? a->value + (size_t)k * a->elem_size : nullptr;
}

/* Calls the callback with each element until it returns non-zero: the
 * number of calls. */
long test_array_for_each(struct bpf_map *map, void *callback_fn, void *callback_ctx, u64 flags)
{
	auto *a = container_of(map, struct bpf_array, map);
	auto cb = (u64 (*)(u64, u64, u64, u64, u64))callback_fn;
	long n = 0;

	for (u32 k = 0; k < map->max_entries; k++) {
		n++;
		if (cb((u64)(unsigned long)map, (u64)(unsigned long)&k, (u64)(unsigned long)(a->value + (size_t)k * a->elem_size),
		       (u64)(unsigned long)callback_ctx, 0))
			break;
	}
	return n;
}

const struct bpf_map_ops test_array_ops = {
	.map_lookup_elem = test_array_lookup,
	.map_direct_value_addr = test_array_direct_value_addr,
	.map_set_for_each_callback_args = map_set_for_each_callback_args,
	.map_for_each_callback = test_array_for_each,
};
/* Maps no program may address directly. */
const struct bpf_map_ops test_plain_ops = {};
/* Program arrays track the programs that jump straight into them. */
const struct bpf_map_ops test_prog_array_ops = {
	.map_poke_track = prog_array_map_poke_track,
	.map_poke_untrack = prog_array_map_poke_untrack,
	.map_poke_run = prog_array_map_poke_run,
};

/* Descriptors of the test maps. */
enum : int {
	ARRAY_FD = 100,	  /* array, 4 values of 16 bytes, 4-byte keys */
	PROG_ARRAY_FD,	  /* program array, 4 slots, made by a loader keeping the guards */
	PROG_ARRAY2_FD,	  /* the same again */
	PROG_ARRAY_PRIV_FD, /* program array of a loader that may bypass them */
	PERCPU_ARRAY_FD,  /* per-CPU array */
	PERF_ARRAY_FD,	  /* perf-event array */
	STRUCT_OPS_FD,	  /* operation table */
	CGROUP_STORAGE_FD, /* two cgroup storages of one kind */
	CGROUP_STORAGE2_FD,
	RDONLY_STR_FD,	  /* frozen, read-only for programs: "korvu" */
	RDONLY_RAW_FD,	  /* frozen, read-only, no zero byte */
	RDONLY_PROG_FD,	  /* read-only for programs, not frozen */
	RINGBUF_FD,	  /* ring buffer */
	SPIN_LOCK_FD,	  /* array whose 16-byte values hold a lock at 8 */
	PROG_ARRAY_UNTRACKED_FD, /* program array that cannot track direct jumps */
	OUTER_FD,	  /* array of maps, 2 slots; slot 0 holds the map of ARRAY_FD */
	TIMER_FD,	  /* array whose 24-byte values hold a timer at 8 */
	MANY_FD = 120,	  /* 65 arrays for the limit */
	NOT_A_MAP_FD = 7, /* a descriptor of another kind of object */
};

struct bpf_map *test_map_by_fd(int fd);
void *test_outer_lookup(struct bpf_map *map, void *key)
{
	return *(const u32 *)key == 0 ? test_map_by_fd(ARRAY_FD) : nullptr;
}
/* An array of maps whose slot 0 holds the map of ARRAY_FD. */
const struct bpf_map_ops test_outer_ops = {
	.map_lookup_elem = test_outer_lookup,
};

struct TestMaps {
	std::vector<struct bpf_map *> by_fd = std::vector<struct bpf_map *>(MANY_FD + 65);

	struct bpf_map *make(int fd, enum bpf_map_type type, u32 value_size, u32 max_entries, u32 flags = 0)
	{
		u32 elem = (value_size + 7) & ~7u;
		auto *a = (struct bpf_array *)calloc(1, sizeof(struct bpf_array) + (size_t)elem * max_entries);

		a->map.ops = type == BPF_MAP_TYPE_ARRAY		? &test_array_ops :
			     type == BPF_MAP_TYPE_PROG_ARRAY	? &test_prog_array_ops :
			     type == BPF_MAP_TYPE_ARRAY_OF_MAPS ? &test_outer_ops :
								  &test_plain_ops;
		if (type == BPF_MAP_TYPE_PROG_ARRAY) {
			a->aux = (struct bpf_array_aux *)calloc(1, sizeof(*a->aux));
			INIT_LIST_HEAD(&a->aux->poke_progs);
			mutex_init(&a->aux->poke_mutex);
			a->aux->map = &a->map;
		}
		a->map.map_type = type;
		a->map.key_size = 4;
		a->map.value_size = value_size;
		a->map.max_entries = max_entries;
		a->map.map_flags = flags;
		a->elem_size = elem;
		a->index_mask = max_entries ? (u32)((1ULL << (64 - __builtin_clzll((u64)max_entries * 2 - 1))) / 2 - 1) : 0;
		for (u32 i = 0; i < max_entries && type == BPF_MAP_TYPE_ARRAY; i++)
			for (u32 j = 0; j < value_size; j++)
				a->value[i * elem + j] = (char)(0x10 * (i + 1) + j);
		by_fd[fd] = &a->map;
		return &a->map;
	}

	TestMaps()
	{
		make(ARRAY_FD, BPF_MAP_TYPE_ARRAY, 16, 4);
		make(PROG_ARRAY_FD, BPF_MAP_TYPE_PROG_ARRAY, 4, 4);
		make(PROG_ARRAY2_FD, BPF_MAP_TYPE_PROG_ARRAY, 4, 4);
		make(PROG_ARRAY_PRIV_FD, BPF_MAP_TYPE_PROG_ARRAY, 4, 3)->bypass_spec_v1 = true;
		struct bpf_map *untracked = make(PROG_ARRAY_UNTRACKED_FD, BPF_MAP_TYPE_PROG_ARRAY, 4, 3);
		untracked->bypass_spec_v1 = true;
		untracked->ops = &test_plain_ops;
		make(PERCPU_ARRAY_FD, BPF_MAP_TYPE_PERCPU_ARRAY, 8, 1);
		make(RINGBUF_FD, BPF_MAP_TYPE_RINGBUF, 0, 4096);
		/* Type information the tests stand in for: only its presence
		 * and the record it gave are read. */
		struct bpf_map *locked = make(SPIN_LOCK_FD, BPF_MAP_TYPE_ARRAY, 16, 2);
		static struct btf_record lock_record = {.cnt = 0, .field_mask = BPF_SPIN_LOCK, .spin_lock_off = 8};
		locked->btf = (struct btf *)&lock_record;
		locked->record = &lock_record;
		make(PERF_ARRAY_FD, BPF_MAP_TYPE_PERF_EVENT_ARRAY, 4, 1);
		struct bpf_map *timed = make(TIMER_FD, BPF_MAP_TYPE_ARRAY, 24, 1);
		static struct btf_record timer_record = {
			.cnt = 0, .field_mask = BPF_TIMER, .spin_lock_off = -EINVAL, .timer_off = 8};
		timed->btf = (struct btf *)&timer_record;
		timed->record = &timer_record;
		/* The outer map's template: the inner map itself stands for it,
		 * as only its fields are read. */
		make(OUTER_FD, BPF_MAP_TYPE_ARRAY_OF_MAPS, 4, 2)->inner_map_meta = by_fd[ARRAY_FD];
		make(STRUCT_OPS_FD, BPF_MAP_TYPE_STRUCT_OPS, 8, 1);
		make(CGROUP_STORAGE_FD, BPF_MAP_TYPE_CGROUP_STORAGE, 8, 0);
		make(CGROUP_STORAGE2_FD, BPF_MAP_TYPE_CGROUP_STORAGE, 8, 0);
		for (int fd : {RDONLY_STR_FD, RDONLY_RAW_FD, RDONLY_PROG_FD}) {
			struct bpf_map *m = make(fd, BPF_MAP_TYPE_ARRAY, 8, 1, BPF_F_RDONLY_PROG);
			char *v = container_of(m, struct bpf_array, map)->value;

			memcpy(v, fd == RDONLY_RAW_FD ? "xxxxxxxx" : "korvu\0\0\0", 8);
			m->frozen = fd != RDONLY_PROG_FD;
		}
		for (int i = 0; i < 65; i++)
			make(MANY_FD + i, BPF_MAP_TYPE_ARRAY, 8, 1);
	}
	~TestMaps()
	{
		by_fd[SPIN_LOCK_FD]->record = nullptr;
		by_fd[TIMER_FD]->record = nullptr;
		for (struct bpf_map *m : by_fd) {
			if (m)
				free(container_of(m, struct bpf_array, map)->aux);
			free(m ? container_of(m, struct bpf_array, map) : nullptr);
		}
	}
};

TestMaps &test_maps()
{
	static TestMaps maps;

	return maps;
}

struct bpf_map *test_map_by_fd(int fd)
{
	if (fd == NOT_A_MAP_FD)
		return (struct bpf_map *)ERR_PTR(-EINVAL);
	return fd >= 0 && (size_t)fd < test_maps().by_fd.size() ? test_maps().by_fd[fd] : nullptr;
}

/* The descriptor array loads with FD_ARRAY name: index i is ARRAY_FD + i. */
const int test_fd_array[] = {ARRAY_FD, PROG_ARRAY_FD, PERCPU_ARRAY_FD};

/* Checks insns as a load would, with a level-1 log. The program is kept
 * for running when accepted. */
/* What a test sets in the program record before the load. */
std::function<void(struct bpf_prog *)> prog_setup;
/* An entry tracer loads against a kernel function of a test image, whose
 * type information and symbols stand for the kernel's during the load;
 * the second call puts back what was there. */
void install_fentry_target(struct bpf_prog *fp);
void remove_fentry_target();

Verdict check(const Prog &insns, u32 log_level = 1, unsigned mode = UNPRIV, const ProgBtf *pb = nullptr)
{
	static char log[1 << 16];
	Loader loader(mode & (PRIV | BPF_ONLY));
	int jit = bpf_jit_enable, harden = bpf_jit_harden;
	bpf_jit_enable = (mode & JIT) ? 1 : 0;
	bpf_jit_harden = (mode & BLIND) ? 2 : 0;
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size((u32)std::max<size_t>(insns.size(), 1)), 0);
	union bpf_attr attr = {};
	Verdict v = {};

	bpf_jit_enable = jit;
	bpf_jit_harden = harden;

	memset(log, 0, sizeof(log));
	if (!insns.empty())
		memcpy(fp->insnsi, insns.data(), insns.size() * sizeof(struct bpf_insn));
	fp->len = (u32)insns.size();
	if (mode & FILTER)
		fp->type = BPF_PROG_TYPE_SOCKET_FILTER;
	if (mode & PKT)
		fp->type = BPF_PROG_TYPE_XDP;
	if (mode & PKT_RO)
		fp->type = BPF_PROG_TYPE_LWT_IN;
	if (mode & (SKB | EGRESS))
		fp->type = BPF_PROG_TYPE_CGROUP_SKB;
	if (mode & EGRESS)
		fp->expected_attach_type = BPF_CGROUP_INET_EGRESS;
	if (mode & (FENTRY | TRACING_OTHER))
		fp->type = BPF_PROG_TYPE_TRACING;
	if (mode & FENTRY)
		fp->expected_attach_type = BPF_TRACE_FENTRY;
	if (mode & REWRITTEN)
		fp->type = BPF_PROG_TYPE_SCHED_CLS;
	if (mode & NO_PROLOGUE)
		fp->type = BPF_PROG_TYPE_SCHED_ACT;
	attr.log_level = log_level;
	attr.log_buf = log_level ? (u64)(unsigned long)log : 0;
	attr.log_size = log_level ? sizeof(log) : 0;
	if (mode & SLEEPABLE) {
		/* A type that may sleep, unless the test names one. */
		fp->sleepable = 1;
		if (fp->type == BPF_PROG_TYPE_UNSPEC)
			fp->type = BPF_PROG_TYPE_SYSCALL;
	}
	if (mode & FD_ARRAY)
		attr.fd_array = (u64)(unsigned long)test_fd_array;
	attr.prog_flags = ((mode & STRICT) ? BPF_F_STRICT_ALIGNMENT : 0) | ((mode & STATE_FREQ) ? BPF_F_TEST_STATE_FREQ : 0) |
			  ((mode & RND_HI32) ? BPF_F_TEST_RND_HI32 : 0);
	if (pb) {
		attr.prog_btf_fd = (u32)pb->btf_fd;
		attr.func_info = (u64)(unsigned long)pb->funcs.data();
		attr.func_info_cnt = pb->nr_funcs();
		attr.func_info_rec_size = pb->func_rec_size;
		attr.line_info = (u64)(unsigned long)pb->lines.data();
		attr.line_info_cnt = pb->nr_lines();
		attr.line_info_rec_size = pb->line_rec_size;
		attr.core_relos = (u64)(unsigned long)pb->relos.data();
		attr.core_relo_cnt = pb->nr_relos();
		attr.core_relo_rec_size = pb->relo_rec_size;
	}
	if (mode & FENTRY)
		install_fentry_target(fp);
	if (prog_setup)
		prog_setup(fp);
	bpf_verifier_no_pruning = mode & NO_PRUNE;
	v.err = bpf_check(&fp, &attr, KERNEL_BPFPTR(&attr), sizeof(attr));
	if (mode & FENTRY)
		remove_fentry_target();
	v.attr = attr;
	bpf_verifier_no_pruning = false;
	v.log = log;
	v.stack_depth = fp->aux->stack_depth;
	v.prog = fp;
	return v;
}

/* Runs an accepted program with the interpreter its stack depth selects;
 * the context is a pointer into nothing the program may use. */
u32 run(struct bpf_prog **fp, const void *ctx = (const void *)0x10)
{
	int err = 0;

	*fp = bpf_prog_select_runtime(*fp, &err);
	EXPECT_EQ(err, 0);
	return bpf_prog_run(*fp, ctx);
}

/* A blob parsed as a program's type information. */
struct btf *parse_btf(const btf_blob::Blob &b)
{
	std::vector<u8> bytes = b.bytes();
	union bpf_attr attr = {};
	struct btf *btf;

	attr.btf = (u64)(unsigned long)bytes.data();
	attr.btf_size = (u32)bytes.size();
	btf = btf_parse(&attr, KERNEL_BPFPTR(&attr), sizeof(attr));
	EXPECT_FALSE(IS_ERR(btf));
	return btf;
}

/* The program's type information: int; a prototype returning it and one
 * returning nothing; a global function, a static one of each prototype;
 * a pointer; the source file and three lines. */
struct ProgTypes {
	static constexpr int fd = 77; /* the descriptor the tests give it */
	struct btf *btf;
	u32 main_id, sub_id, void_sub_id, ptr_id, file, text[3];

	ProgTypes()
	{
		using namespace btf_blob;
		Blob b;
		u32 i = b.add_int();
		u32 proto = b.add({0, info(BTF_KIND_FUNC_PROTO), i}), void_proto = b.add({0, info(BTF_KIND_FUNC_PROTO), 0});

		main_id = b.add({b.str("main"), info(BTF_KIND_FUNC, BTF_FUNC_GLOBAL), proto});
		sub_id = b.add({b.str("sub"), info(BTF_KIND_FUNC, BTF_FUNC_STATIC), proto});
		void_sub_id = b.add({b.str("vsub"), info(BTF_KIND_FUNC, BTF_FUNC_STATIC), void_proto});
		ptr_id = b.add({0, info(BTF_KIND_PTR), i});
		file = b.str("/src/bpf/prog.c");
		text[0] = b.str("  \tint r = 3;");
		text[1] = b.str("return sub();");
		text[2] = b.str("return r;");
		btf = parse_btf(b);
	}

	/* A line record at insn of line number line with text k. */
	std::vector<u32> line(u32 insn, u32 k, u32 num, u32 col = 5) const { return {insn, file, text[k], num << 10 | col}; }
};

const ProgTypes &prog_types()
{
	static ProgTypes t;
	return t;
}

/* Records of a program whose subprograms (main first, then sub) begin
 * at starts, each with a line record there. */
ProgBtf prog_btf(std::initializer_list<u32> starts)
{
	const ProgTypes &t = prog_types();
	ProgBtf pb;
	u32 k = 0;

	pb.btf_fd = t.fd;
	for (u32 start : starts) {
		std::vector<u32> l = t.line(start, k % 3, k + 1);

		pb.funcs.insert(pb.funcs.end(), {start, k ? t.sub_id : t.main_id});
		pb.lines.insert(pb.lines.end(), l.begin(), l.end());
		k++;
	}
	return pb;
}

/* A verdict's program with what the load kept of its type information. */
void release(Verdict &v)
{
	struct bpf_prog_aux *aux = v.prog->aux;

	kvfree(aux->func_info);
	kfree(aux->func_info_aux);
	kvfree(aux->linfo);
	btf_put(aux->btf);
	aux->func_info = nullptr;
	aux->func_info_aux = nullptr;
	aux->linfo = nullptr;
	aux->btf = nullptr;
	bpf_prog_free(v.prog);
}

/* R0 of an accepted program, all 64 bits: interpreted from the core
 * loop on a cleared stack, or from the JIT's code. */
u64 interp_r0(const struct bpf_prog *fp, const void *ctx)
{
	u64 stack[MAX_BPF_STACK / 8] = {};
	u64 regs[MAX_BPF_EXT_REG] = {};

	regs[BPF_REG_FP] = (u64)(unsigned long)(stack + MAX_BPF_STACK / 8);
	regs[BPF_REG_1] = (u64)(unsigned long)ctx;
	return ___bpf_prog_run(regs, fp->insnsi);
}

u64 jit_r0(const struct bpf_prog *fp, const void *ctx)
{
	return ((u64 (*)(const void *, const struct bpf_insn *))(void *)fp->bpf_func)(ctx, fp->insnsi);
}

/* ---- what the socket-filter type offers in these tests ---- */

constexpr int ctx_size = 64;

/* A random number, as far as the check knows. */
u64 test_rand(u64, u64, u64, u64, u64) { return 5; }

/* Fills size bytes at dst with 0xab; the check must have proven them
 * inside the frame. */
u64 test_fill(u64 dst, u64 size, u64, u64, u64)
{
	memset((void *)(unsigned long)dst, 0xab, size);
	return 0;
}

/* Reads size bytes at src, which must be initialised. */
u64 test_sum(u64 src, u64 size, u64, u64, u64)
{
	u64 sum = 0;

	for (u64 i = 0; i < size; i++)
		sum += ((const u8 *)(unsigned long)src)[i];
	return sum;
}

u64 test_void(u64, u64, u64, u64, u64) { return 0; }

const struct bpf_func_proto rand_proto = {.func = test_rand, .ret_type = RET_INTEGER};
const struct bpf_func_proto fill_proto = {
	.func = test_fill,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_UNINIT_MEM,
	.arg2_type = ARG_CONST_SIZE_OR_ZERO,
};
const struct bpf_func_proto sum_proto = {
	.func = test_sum,
	.ret_type = RET_INTEGER,
	.arg1_type = (enum bpf_arg_type)((u32)ARG_PTR_TO_MEM | (u32)MEM_RDONLY),
	.arg2_type = ARG_CONST_SIZE,
};
/* A size with no memory before it: a prototype the check must refuse. */
const struct bpf_func_proto broken_proto = {.func = test_void, .ret_type = RET_INTEGER, .arg1_type = ARG_CONST_SIZE};
const struct bpf_func_proto void_proto = {.func = test_void, .ret_type = RET_VOID, .arg1_type = ARG_ANYTHING};
/* A tail call: only checked, never run. */
const struct bpf_func_proto tail_call_proto = {
	.func = test_void,
	.ret_type = RET_VOID,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_CONST_MAP_PTR,
	.arg3_type = ARG_ANYTHING,
};

/* The lookup helper, by way of the map's own operation. */
u64 test_map_lookup(u64 map, u64 key, u64, u64, u64)
{
	auto *m = (struct bpf_map *)(unsigned long)map;

	return (u64)(unsigned long)m->ops->map_lookup_elem(m, (void *)(unsigned long)key);
}

/* A record of a ring buffer: one 64-byte slot, handed out while free. */
u64 ringbuf_slot[8];
bool ringbuf_taken;

u64 test_reserve(u64, u64 size, u64, u64, u64)
{
	if (ringbuf_taken || size > sizeof(ringbuf_slot))
		return 0;
	ringbuf_taken = true;
	return (u64)(unsigned long)ringbuf_slot;
}

u64 test_submit(u64 rec, u64, u64, u64, u64)
{
	EXPECT_EQ(rec, (u64)(unsigned long)ringbuf_slot);
	ringbuf_taken = false;
	return 0;
}

u64 test_strlen(u64 str, u64, u64, u64, u64) { return strlen((const char *)(unsigned long)str); }

const struct bpf_func_proto lookup_proto = {
	.func = test_map_lookup,
	.ret_type = RET_PTR_TO_MAP_VALUE_OR_NULL,
	.arg1_type = ARG_CONST_MAP_PTR,
	.arg2_type = ARG_PTR_TO_MAP_KEY,
};
/* An update that only reads its value. */
const struct bpf_func_proto update_proto = {
	.func = test_void,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_CONST_MAP_PTR,
	.arg2_type = ARG_PTR_TO_MAP_KEY,
	.arg3_type = ARG_PTR_TO_MAP_VALUE,
	.arg4_type = ARG_ANYTHING,
};
const struct bpf_func_proto strlen_proto = {
	.func = test_strlen,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CONST_STR,
};
const struct bpf_func_proto reserve_proto = {
	.func = test_reserve,
	.ret_type = RET_PTR_TO_RINGBUF_MEM_OR_NULL,
	.arg1_type = ARG_CONST_MAP_PTR,
	.arg2_type = ARG_CONST_ALLOC_SIZE_OR_ZERO,
	.arg3_type = ARG_ANYTHING,
};
const struct bpf_func_proto submit_proto = {
	.func = test_submit,
	.ret_type = RET_VOID,
	.arg1_type = (enum bpf_arg_type)((u32)ARG_PTR_TO_RINGBUF_MEM | (u32)OBJ_RELEASE),
	.arg2_type = ARG_ANYTHING,
};
/* A timer's initialisation: only checked. */
const struct bpf_func_proto timer_init_proto = {
	.func = test_void,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_TIMER,
	.arg2_type = ARG_CONST_MAP_PTR,
	.arg3_type = ARG_ANYTHING,
};
const struct bpf_func_proto spin_lock_proto = {
	.func = test_void,
	.ret_type = RET_VOID,
	.arg1_type = ARG_PTR_TO_SPIN_LOCK,
	.arg1_btf_id = (u32 *)BPF_PTR_POISON,
};
/* Dynamic pointers need type information: only the register kinds the
 * argument takes are checked before the refusal. */
const struct bpf_func_proto dynptr_proto = {.func = test_void, .ret_type = RET_INTEGER, .arg1_type = ARG_PTR_TO_DYNPTR};

const struct bpf_func_proto *test_func_proto(enum bpf_func_id id, const struct bpf_prog *)
{
	switch (id) {
	case BPF_FUNC_get_prandom_u32:
		return &rand_proto;
	case BPF_FUNC_probe_read:
		return &fill_proto;
	case BPF_FUNC_trace_printk:
		return &sum_proto;
	case BPF_FUNC_ktime_get_ns:
		return &broken_proto;
	case BPF_FUNC_get_smp_processor_id:
		return &void_proto;
	case BPF_FUNC_map_lookup_elem:
		return &lookup_proto;
	case BPF_FUNC_map_update_elem:
		return &update_proto;
	case BPF_FUNC_strncmp:
		return &strlen_proto;
	case BPF_FUNC_dynptr_data:
		return &dynptr_proto;
	case BPF_FUNC_ringbuf_reserve:
		return &reserve_proto;
	case BPF_FUNC_ringbuf_submit:
		return &submit_proto;
	case BPF_FUNC_spin_lock:
	case BPF_FUNC_spin_unlock:
		return &spin_lock_proto;
	case BPF_FUNC_timer_init:
		return &timer_init_proto;
	default:
		return nullptr;
	}
}

/* A 64-byte context, readable at aligned offsets, writable nowhere.
 * Programs that see packets find the start, the end and the metadata
 * start as 8-byte words at 0, 8 and 16. */
struct PacketCtx {
	u64 data, data_end, data_meta;
	u8 rest[ctx_size - 24];
};
static_assert(sizeof(PacketCtx) == ctx_size);

bool test_is_valid_access(int off, int size, enum bpf_access_type type, const struct bpf_prog *prog,
			  struct bpf_insn_access_aux *info)
{
	if (type != BPF_READ || off < 0 || off + size > ctx_size || off % size != 0)
		return false;
	if (prog->type != BPF_PROG_TYPE_SOCKET_FILTER && off < 24) {
		static const enum bpf_reg_type words[] = {PTR_TO_PACKET, PTR_TO_PACKET_END, PTR_TO_PACKET_META};

		if (size != 8)
			return false;
		info->reg_type = words[off / 8];
	}
	return true;
}

/* A 64-byte packet whose byte i is i, behind 8 bytes of metadata whose
 * byte i is 0xa0 + i. */
struct Packet {
	u8 buf[8 + 64];
	PacketCtx ctx = {};

	Packet()
	{
		for (int i = 0; i < 8; i++)
			buf[i] = (u8)(0xa0 + i);
		for (int i = 0; i < 64; i++)
			buf[8 + i] = (u8)i;
		ctx.data_meta = (u64)(unsigned long)buf;
		ctx.data = ctx.data_meta + 8;
		ctx.data_end = ctx.data + 64;
	}
};

struct TestOps {
	TestOps()
	{
		bpf_host_func_proto = test_func_proto;
		bpf_host_is_valid_access = test_is_valid_access;
		bpf_host_map_by_fd = test_map_by_fd;
		bpf_host_btf_by_fd = [](int fd) { return fd == ProgTypes::fd ? prog_types().btf : nullptr; };
	}
	~TestOps()
	{
		bpf_host_map_by_fd = nullptr;
		bpf_host_btf_by_fd = nullptr;
		bpf_host_gen_prologue = nullptr;
		bpf_host_gen_epilogue = nullptr;
		bpf_host_convert_ctx_access = nullptr;
		bpf_host_func_proto = nullptr;
		bpf_host_is_valid_access = nullptr;
	}
};

const auto mov = bpf_mov64_imm;
const auto exit_ = bpf_exit_insn;

/* Packet programs begin by loading R2 = start and R3 = end from their
 * context. */
Prog pkt(std::initializer_list<struct bpf_insn> body)
{
	Prog p = {bpf_ldx_mem(BPF_DW, 2, 1, 0), bpf_ldx_mem(BPF_DW, 3, 1, 8)};

	p.insert(p.end(), body);
	return p;
}

/* R4 = start + 14 tested against the end with op (the end as the first
 * operand when end_first); the jump side, or else the fall-through, then
 * reads size bytes at start + off into R0, and the other side returns 0. */
Prog pkt_test(u8 op, bool end_first, bool read_on_jump, u8 size, s16 off)
{
	struct bpf_insn test = end_first ? bpf_jmp_reg(op, 3, 4, 2) : bpf_jmp_reg(op, 4, 3, 2);
	Prog p = pkt({bpf_mov64_reg(4, 2), bpf_alu64_imm(BPF_ADD, 4, 14), test});
	Prog read = {bpf_ldx_mem(size, 0, 2, off), bpf_exit_insn()}, zero = {bpf_mov64_imm(0, 0), bpf_exit_insn()};

	p.insert(p.end(), read_on_jump ? zero.begin() : read.begin(), read_on_jump ? zero.end() : read.end());
	p.insert(p.end(), read_on_jump ? read.begin() : zero.begin(), read_on_jump ? read.end() : zero.end());
	return p;
}

/* The first slot of a 64-bit constant naming a map, value or variable,
 * and the second slot with its immediate. */
constexpr struct bpf_insn ld_ref(u8 dst, u8 kind, s32 imm, s32 = 0) { return bpf_insn_make(BPF_LD | BPF_IMM | BPF_DW, dst, kind, 0, imm); }
constexpr struct bpf_insn slot2(s32 imm) { return bpf_insn_make(0, 0, 0, 0, imm); }

/* R0 = a reserved 8-byte record, or NULL; the reserve is at index 3. */
Prog reserve(std::initializer_list<struct bpf_insn> tail)
{
	Prog p = {ld_ref(1, BPF_PSEUDO_MAP_FD, RINGBUF_FD), slot2(0), mov(2, 8), mov(3, 0),
		  bpf_call_helper(BPF_FUNC_ringbuf_reserve)};

	p.insert(p.end(), tail);
	return p;
}

/* R6 = value key of the locked array (NULL: return 0), then body. */
Prog locked_value(s32 key, std::initializer_list<struct bpf_insn> body)
{
	Prog p = {bpf_st_mem(BPF_W, 10, -4, key), bpf_mov64_reg(2, 10), bpf_alu64_imm(BPF_ADD, 2, -4),
		  ld_ref(1, BPF_PSEUDO_MAP_FD, SPIN_LOCK_FD), slot2(0), bpf_call_helper(BPF_FUNC_map_lookup_elem),
		  bpf_jmp_imm(BPF_JNE, 0, 0, 2), mov(0, 0), exit_(), bpf_mov64_reg(6, 0)};

	p.insert(p.end(), body);
	return p;
}

/* R1 = the lock in R6's value; then a lock or unlock call. */
#define LOCK(fn) bpf_mov64_reg(1, 6), bpf_alu64_imm(BPF_ADD, 1, 8), bpf_call_helper(fn)

/* bpf_timer_init of the timer at off in the value of the map behind
 * value_fd, with the map of map_fd. */
Prog timer_init_at(int value_fd, s32 off, int map_fd)
{
	return {bpf_st_mem(BPF_W, 10, -4, 0),
		bpf_mov64_reg(2, 10),
		bpf_alu64_imm(BPF_ADD, 2, -4),
		ld_ref(1, BPF_PSEUDO_MAP_FD, value_fd),
		slot2(0),
		bpf_call_helper(BPF_FUNC_map_lookup_elem),
		bpf_jmp_imm(BPF_JNE, 0, 0, 2),
		mov(0, 0),
		exit_(),
		bpf_mov64_reg(1, 0),
		bpf_alu64_imm(BPF_ADD, 1, off),
		ld_ref(2, BPF_PSEUDO_MAP_FD, map_fd),
		slot2(0),
		mov(3, 1),
		bpf_call_helper(BPF_FUNC_timer_init),
		mov(0, 0),
		exit_()};
}

/* A call instruction's immediate for a function. */
s32 call_imm_of(const void *func) { return (s32)((const u8 *)func - (const u8 *)__bpf_call_base); }

/* A lookup of key in the test array, then tail with R0 the result. */
Prog lookup_then(std::initializer_list<struct bpf_insn> tail, s32 key)
{
	Prog p = {bpf_st_mem(BPF_W, 10, -4, key), bpf_mov64_reg(2, 10), bpf_alu64_imm(BPF_ADD, 2, -4),
		  ld_ref(1, BPF_PSEUDO_MAP_FD, ARRAY_FD), slot2(0), bpf_call_helper(BPF_FUNC_map_lookup_elem)};

	p.insert(p.end(), tail);
	return p;
}

/* An update of key 0 of the map behind fd, from a 16-byte value on the
 * stack of which the first written bytes are written. */
Prog update_of(int fd, int written)
{
	Prog p = {bpf_st_mem(BPF_W, 10, -4, 0)};

	for (int off = 0; off < written; off += 8)
		p.push_back(bpf_st_mem(BPF_DW, 10, (s16)(-24 + off), 1));
	Prog rest = {bpf_mov64_reg(2, 10), bpf_alu64_imm(BPF_ADD, 2, -4), bpf_mov64_reg(3, 10),
		     bpf_alu64_imm(BPF_ADD, 3, -24), mov(4, 0), ld_ref(1, BPF_PSEUDO_MAP_FD, fd), slot2(0),
		     bpf_call_helper(BPF_FUNC_map_update_elem), mov(0, 0), exit_()};
	p.insert(p.end(), rest.begin(), rest.end());
	return p;
}

struct Case {
	const char *name;
	Prog insns;
	int err;	     /* 0: accepted */
	const char *line;    /* a refusal's log line */
	u32 result = 0;	     /* an accepted program's R0 */
	unsigned mode = UNPRIV;
};

/* Families of cases that differ in one field: each operator on a
 * pointer, each register read before it was written. */
std::vector<Case> with_families(std::vector<Case> cases)
{
	static std::deque<std::string> names, lines;
	struct PtrOp {
		u8 op;
		const char *name;
		bool bitwise;
	};
	static const PtrOp ptr_ops[] = {
		{BPF_DIV, "/=", false}, {BPF_MOD, "%=", false},	 {BPF_LSH, "<<=", false}, {BPF_RSH, ">>=", false},
		{BPF_ARSH, "s>>=", false}, {BPF_AND, "&=", true}, {BPF_OR, "|=", true},
	};

	for (const PtrOp &o : ptr_ops) {
		names.push_back(std::string("context_pointer_") + o.name);
		lines.push_back(std::string("R1 ") + (o.bitwise ? "bitwise operator " : "pointer arithmetic with ") + o.name +
				(o.bitwise ? " on pointer prohibited\n" : " operator prohibited\n"));
		cases.push_back({names.back().c_str(), {bpf_alu64_imm(o.op, 1, 2), mov(0, 0), exit_()}, -EACCES,
				 lines.back().c_str()});
	}
	/* A chain of calls, each subprogram calling the next: eight frames
	 * are the most. */
	for (int frames : {8, 9}) {
		Prog p;

		for (int k = 0; k < frames - 1; k++) {
			p.push_back(bpf_call_rel(1));
			p.push_back(exit_());
		}
		p.push_back(mov(0, 3));
		p.push_back(exit_());
		names.push_back("call_chain_of_" + std::to_string(frames) + "_frames");
		if (frames == 8)
			cases.push_back({names.back().c_str(), p, 0, nullptr, 3, PRIV});
		else
			cases.push_back({names.back().c_str(), p, -E2BIG, "the call stack of 9 frames is too deep\n", 0,
					 PRIV});
	}
	for (u8 r = 2; r <= 9; r++) {
		names.push_back("uninitialised_r" + std::to_string(r) + "_as_source");
		lines.push_back("R" + std::to_string(r) + " !read_ok\n");
		cases.push_back({names.back().c_str(), {mov(0, 0), bpf_alu64_reg(BPF_ADD, 0, r), exit_()}, -EACCES,
				 lines.back().c_str()});
		names.push_back("uninitialised_r" + std::to_string(r) + "_as_address");
		cases.push_back({names.back().c_str(), {bpf_ldx_mem(BPF_DW, 0, r, 0), exit_()}, -EACCES,
				 lines.back().c_str()});
	}
	return cases;
}

const std::vector<Case> &corpus()
{
	static const std::vector<Case> cases = with_families({
		/* Accepted: straight-line code and forward jumps. */
		{"return_constant", {mov(0, 7), exit_()}, 0, nullptr, 7},
		{"alu64_chain",
		 {mov(0, 6), bpf_alu64_imm(BPF_MUL, 0, 7), bpf_alu64_imm(BPF_SUB, 0, 2), bpf_alu64_imm(BPF_LSH, 0, 63),
		  bpf_alu64_imm(BPF_RSH, 0, 63), exit_()},
		 0, nullptr, 0},
		{"alu32_wraps", {bpf_mov32_imm(0, -1), bpf_alu32_imm(BPF_ADD, 0, 2), exit_()}, 0, nullptr, 1},
		{"div_by_zero_register_gives_zero",
		 {mov(0, 9), mov(1, 0), bpf_alu64_reg(BPF_DIV, 0, 1), exit_()}, 0, nullptr, 0},
		{"mod_by_zero_register_keeps_dividend",
		 {mov(0, 9), mov(2, 0), bpf_alu64_reg(BPF_MOD, 0, 2), exit_()}, 0, nullptr, 9},
		{"signed_div", {mov(0, -9), bpf_alu64_imm(BPF_DIV, 0, 2, 1), exit_()}, 0, nullptr, (u32)-4},
		/* The guarded divisions: 0 and -1 by register and by constant. */
		{"signed_div_of_min_by_minus_one",
		 {bpf_ld_imm64_lo(0, 0, 1ULL << 63), bpf_ld_imm64_hi(1ULL << 63), mov(1, -1), bpf_alu64_reg(BPF_DIV, 0, 1, 1),
		  bpf_alu64_imm(BPF_RSH, 0, 32), exit_()},
		 0, nullptr, 0x80000000},
		{"signed_div_by_minus_one_constant", {mov(0, 5), bpf_alu64_imm(BPF_DIV, 0, -1, 1), exit_()}, 0, nullptr,
		 (u32)-5},
		{"signed_div_by_zero_register", {mov(0, 5), mov(1, 0), bpf_alu64_reg(BPF_DIV, 0, 1, 1), exit_()}, 0, nullptr,
		 0},
		{"signed_div32_by_minus_one", {bpf_mov32_imm(0, INT32_MIN), bpf_mov32_imm(1, -1),
					       bpf_alu32_reg(BPF_DIV, 0, 1, 1), exit_()},
		 0, nullptr, 0x80000000},
		{"signed_mod_by_minus_one", {mov(0, -7), mov(1, -1), bpf_alu64_reg(BPF_MOD, 0, 1, 1), exit_()}, 0, nullptr,
		 0},
		{"signed_mod_by_zero_keeps_dividend", {mov(0, -7), mov(1, 0), bpf_alu64_reg(BPF_MOD, 0, 1, 1), exit_()}, 0,
		 nullptr, (u32)-7},
		{"signed_mod32_by_zero_zero_extends",
		 {mov(0, -7), mov(1, 0), bpf_alu32_reg(BPF_MOD, 0, 1, 1), bpf_alu64_imm(BPF_RSH, 0, 32), exit_()}, 0,
		 nullptr, 0},
		{"signed_mod32_by_minus_one_constant", {mov(0, -7), bpf_alu32_imm(BPF_MOD, 0, -1, 1), exit_()}, 0, nullptr,
		 0},
		{"mod32_by_zero_zero_extends",
		 {mov(0, -1), mov(1, 0), bpf_alu32_reg(BPF_MOD, 0, 1), bpf_alu64_imm(BPF_RSH, 0, 32), exit_()}, 0, nullptr,
		 0},
		{"div32_by_zero_register", {mov(0, 9), mov(1, 0), bpf_alu32_reg(BPF_DIV, 0, 1), exit_()}, 0, nullptr, 0},
		{"ld_imm64", {bpf_ld_imm64_lo(0, 0, 0x1122334455667788ULL), bpf_ld_imm64_hi(0x1122334455667788ULL),
			      bpf_alu64_imm(BPF_RSH, 0, 32), exit_()},
		 0, nullptr, 0x11223344},
		{"forward_branch_both_ways",
		 {mov(0, 1), mov(2, 5), bpf_jmp_imm(BPF_JGT, 2, 3, 1), mov(0, 2), exit_()}, 0, nullptr, 1},
		{"jmp32", {mov(0, 0), bpf_ld_imm64_lo(2, 0, 0x100000001ULL), bpf_ld_imm64_hi(0x100000001ULL),
			   bpf_jmp32_imm(BPF_JEQ, 2, 1, 1), exit_(), mov(0, 3), exit_()},
		 0, nullptr, 3},
		{"gotol", {mov(0, 4), bpf_jmp_imm(BPF_JEQ, 0, 5, 1), bpf_gotol(1), mov(0, 5), exit_()}, 0, nullptr, 4},
		{"stack_spill_and_fill",
		 {mov(2, 77), bpf_stx_mem(BPF_DW, 10, 2, -8), bpf_ldx_mem(BPF_DW, 0, 10, -8), exit_()}, 0, nullptr, 77},
		{"stack_through_copied_frame_pointer",
		 {bpf_mov64_reg(3, 10), bpf_alu64_imm(BPF_ADD, 3, -16), bpf_st_mem(BPF_W, 3, 4, 5),
		  bpf_ldx_mem(BPF_W, 0, 10, -12), exit_()},
		 0, nullptr, 5},
		{"stack_bottom", {bpf_st_mem(BPF_B, 10, -512, 9), bpf_ldx_mem(BPF_B, 0, 10, -512), exit_()}, 0, nullptr, 9},
		{"sign_extending_load",
		 {bpf_st_mem(BPF_B, 10, -1, 0x80), bpf_ldx_memsx(BPF_B, 0, 10, -1), bpf_alu64_imm(BPF_RSH, 0, 56),
		  exit_()},
		 0, nullptr, 0xff},
		{"atomic_add_and_fetch",
		 {bpf_st_mem(BPF_DW, 10, -8, 40), mov(1, 2), bpf_atomic_op(BPF_DW, BPF_ADD | BPF_FETCH, 10, 1, -8),
		  bpf_ldx_mem(BPF_DW, 0, 10, -8), bpf_alu64_reg(BPF_ADD, 0, 1), exit_()},
		 0, nullptr, 82},
		{"cmpxchg", {bpf_st_mem(BPF_W, 10, -4, 3), mov(0, 3), mov(1, 8), bpf_atomic_op(BPF_W, BPF_CMPXCHG, 10, 1, -4),
			     bpf_ldx_mem(BPF_W, 0, 10, -4), exit_()},
		 0, nullptr, 8},
		{"byte_swap", {mov(0, 0x0102), bpf_insn_make(BPF_ALU | BPF_END | BPF_TO_BE, 0, 0, 0, 16), exit_()}, 0,
		 nullptr, 0x0201},
		{"branch_merges_written_stack",
		 {mov(0, 0), bpf_jmp_imm(BPF_JEQ, 0, 0, 2), bpf_st_mem(BPF_DW, 10, -8, 1), bpf_ja(1),
		  bpf_st_mem(BPF_DW, 10, -8, 2), bpf_ldx_mem(BPF_DW, 0, 10, -8), exit_()},
		 0, nullptr, 2},

		/* Registers. */
		{"uninitialised_register", {bpf_mov64_reg(0, 2), exit_()}, -EACCES, "R2 !read_ok\n"},
		{"uninitialised_r0_at_exit", {exit_()}, -EACCES, "R0 !read_ok\n"},
		{"register_set_on_one_branch_only",
		 {mov(0, 0), bpf_jmp_imm(BPF_JEQ, 0, 1, 1), mov(3, 1), bpf_mov64_reg(0, 3), exit_()}, -EACCES,
		 "R3 !read_ok\n"},
		{"frame_pointer_is_read_only", {mov(10, 0), mov(0, 0), exit_()}, -EACCES, "frame pointer is read only\n"},
		{"register_eleven", {bpf_mov64_reg(0, 11), exit_()}, -EINVAL, "R11 is invalid\n"},
		{"pointer_returned", {bpf_mov64_reg(0, 1), exit_()}, -EACCES, "R0 leaks addr as return value\n"},
		{"stack_pointer_returned", {bpf_mov64_reg(0, 10), exit_()}, -EACCES, "R0 leaks addr as return value\n"},
		/* Moving the context pointer is allowed; loading through the
		 * moved pointer is not. */
		{"pointer_arithmetic_on_context", {bpf_alu64_imm(BPF_ADD, 1, 8), mov(0, 0), exit_()}, 0, nullptr, 0},
		{"load_through_moved_context", {bpf_alu64_imm(BPF_ADD, 1, 8), bpf_ldx_mem(BPF_W, 0, 1, 0), exit_()}, -EACCES,
		 "dereference of modified ctx ptr R1 off=8 disallowed\n", 0, FILTER},
		{"pointer_multiplied", {bpf_mov64_reg(2, 10), bpf_alu64_imm(BPF_MUL, 2, 2), mov(0, 0), exit_()}, -EACCES,
		 "R2 pointer arithmetic with *= operator prohibited\n"},
		{"pointer_as_operand", {mov(0, 1), bpf_alu64_reg(BPF_ADD, 0, 10), exit_()}, -EACCES,
		 "R0 stack pointer arithmetic goes out of range, prohibited for !root; off=1\n"},
		{"pointer_truncated", {bpf_mov32_reg(0, 1), exit_()}, -EACCES, "R1 partial copy of pointer\n"},
		{"pointer_compared", {mov(0, 0), bpf_jmp_imm(BPF_JEQ, 1, 0, 0), exit_()}, -EACCES,
		 "R1 pointer comparison prohibited\n"},
		{"stack_pointer_leaves_frame", {bpf_mov64_reg(2, 10), bpf_alu64_imm(BPF_ADD, 2, 8), mov(0, 0), exit_()},
		 -EACCES, "R2 stack pointer arithmetic goes out of range, prohibited for !root; off=8\n"},

		/* Arithmetic fields. */
		{"div_by_zero_constant", {mov(0, 1), bpf_alu64_imm(BPF_DIV, 0, 0), exit_()}, -EINVAL, "div by zero\n"},
		{"mod_by_zero_constant", {mov(0, 1), bpf_alu32_imm(BPF_MOD, 0, 0), exit_()}, -EINVAL, "div by zero\n"},
		{"shift_64_by_64", {mov(0, 1), bpf_alu64_imm(BPF_LSH, 0, 64), exit_()}, -EINVAL, "invalid shift 64\n"},
		{"shift_32_by_32", {mov(0, 1), bpf_alu32_imm(BPF_ARSH, 0, 32), exit_()}, -EINVAL, "invalid shift 32\n"},
		{"shift_negative", {mov(0, 1), bpf_alu64_imm(BPF_RSH, 0, -1), exit_()}, -EINVAL, "invalid shift -1\n"},
		{"alu_opcode_0xe0", {mov(0, 1), bpf_insn_make(BPF_ALU64 | 0xe0 | BPF_K, 0, 0, 0, 1), exit_()}, -EINVAL,
		 "unknown opcode e7\n"},
		{"mov_with_source_and_immediate", {bpf_insn_make(BPF_ALU64 | BPF_MOV | BPF_K, 0, 1, 0, 1), exit_()},
		 -EINVAL, "BPF_MOV uses reserved fields\n"},
		{"movsx_32_from_32", {mov(1, 1), bpf_alu32_reg(BPF_MOV, 0, 1, 32), exit_()}, -EINVAL,
		 "BPF_MOV uses reserved fields\n"},
		{"add_with_offset", {mov(0, 1), bpf_alu64_imm(BPF_ADD, 0, 1, 1), exit_()}, -EINVAL,
		 "BPF_ALU uses reserved fields\n"},
		{"neg_with_immediate", {mov(0, 1), bpf_insn_make(BPF_ALU64 | BPF_NEG, 0, 0, 0, 1), exit_()}, -EINVAL,
		 "BPF_NEG uses reserved fields\n"},
		{"bswap_of_24_bits", {mov(0, 1), bpf_insn_make(BPF_ALU | BPF_END, 0, 0, 0, 24), exit_()}, -EINVAL,
		 "BPF_END uses reserved fields\n"},

		/* Control flow. */
		{"back_edge", {mov(0, 0), bpf_ja(-2), exit_()}, -EINVAL, "back-edge from insn 1 to 0\n"},
		{"jump_to_itself", {mov(0, 0), bpf_ja(-1), exit_()}, -EINVAL, "back-edge from insn 1 to 1\n"},
		{"conditional_loop", {mov(0, 3), bpf_alu64_imm(BPF_SUB, 0, 1), bpf_jmp_imm(BPF_JNE, 0, 0, -2), exit_()},
		 -EINVAL, "back-edge from insn 2 to 1\n"},
		{"jump_past_end", {mov(0, 0), bpf_ja(5), exit_()}, -EINVAL, "jump out of range from insn 1 to 7\n"},
		{"jump_before_start", {mov(0, 0), bpf_ja(-3), exit_()}, -EINVAL, "jump out of range from insn 1 to -1\n"},
		{"jump_into_ld_imm64",
		 {mov(0, 0), bpf_jmp_imm(BPF_JEQ, 0, 0, 1), bpf_ld_imm64_lo(0, 0, 1), bpf_ld_imm64_hi(1), exit_()}, -EINVAL,
		 "jump into the middle of ldimm64 insn 2\n"},
		{"jump_over_a_first_half", {mov(0, 0), bpf_ja(1), bpf_ld_imm64_lo(0, 0, 1), bpf_ld_imm64_hi(1), exit_()},
		 -EINVAL, "unreachable insn 2\n"},
		{"unreachable", {mov(0, 0), exit_(), mov(0, 1), exit_()}, -EINVAL, "unreachable insn 2\n"},
		{"falls_off_the_end", {mov(0, 0)}, -EINVAL, "last insn is not an exit or jmp\n"},
		{"ld_imm64_cut_short", {mov(0, 0), bpf_ld_imm64_lo(0, 0, 1)}, -EINVAL, "last insn is not an exit or jmp\n"},
		{"ld_imm64_second_half_used",
		 {bpf_ld_imm64_lo(0, 0, 1), bpf_insn_make(0, 1, 0, 0, 0), exit_()}, -EINVAL,
		 "invalid bpf_ld_imm64 insn\n"},
		/* Maps, values and kernel variables named by 64-bit constants. */
		{"map_value_by_descriptor_reads_the_value",
		 {ld_ref(1, BPF_PSEUDO_MAP_VALUE, ARRAY_FD, 4), slot2(4), bpf_ldx_mem(BPF_B, 0, 1, 0), exit_()}, 0, nullptr,
		  0x14},
		{"map_value_by_index_reads_the_value",
		 {ld_ref(1, BPF_PSEUDO_MAP_IDX_VALUE, 0, 8), slot2(8), bpf_ldx_mem(BPF_H, 0, 1, 2), exit_()}, 0, nullptr,
		  0x1b1a, FD_ARRAY},
		{"map_by_index_without_fd_array",
		 {ld_ref(1, BPF_PSEUDO_MAP_IDX, 0), slot2(0), mov(0, 0), exit_()}, -EPROTO,
		 "fd_idx without fd_array is invalid\n"},
		{"map_value_offset_at_the_limit",
		 {ld_ref(1, BPF_PSEUDO_MAP_VALUE, ARRAY_FD), slot2(1 << 29), mov(0, 0), exit_()}, -EINVAL,
		 "direct value offset of 536870912 is not allowed\n"},
		{"map_value_offset_below_the_limit_is_the_maps_to_refuse",
		 {ld_ref(1, BPF_PSEUDO_MAP_VALUE, ARRAY_FD), slot2((1 << 29) - 1), mov(0, 0), exit_()}, -EINVAL,
		 "invalid access to map value pointer, value_size=16 off=536870911\n"},
		{"map_value_read_past_its_end",
		 {ld_ref(1, BPF_PSEUDO_MAP_VALUE, ARRAY_FD), slot2(12), bpf_ldx_mem(BPF_DW, 0, 1, 0), exit_()}, -EACCES,
		 "invalid access to map value, value_size=16 off=12 size=8\n"},
		{"map_by_descriptor_with_a_second_immediate",
		 {ld_ref(1, BPF_PSEUDO_MAP_FD, ARRAY_FD), slot2(1), mov(0, 0), exit_()}, -EINVAL,
		 "unrecognized bpf_ld_imm64 insn\n"},
		{"map_descriptor_not_open", {ld_ref(1, BPF_PSEUDO_MAP_FD, 3), slot2(0), mov(0, 0), exit_()}, -EBADF,
		 "fd 3 is not pointing to valid bpf_map\n"},
		{"map_descriptor_of_another_object",
		 {ld_ref(1, BPF_PSEUDO_MAP_FD, NOT_A_MAP_FD), slot2(0), mov(0, 0), exit_()}, -EINVAL,
		 "fd 7 is not pointing to valid bpf_map\n"},
		{"ld_imm64_of_an_unknown_kind", {ld_ref(1, 7, 0), slot2(0), mov(0, 0), exit_()}, -EINVAL,
		 "unrecognized bpf_ld_imm64 insn\n"},
		{"kernel_variable_without_kernel_types", {ld_ref(1, BPF_PSEUDO_BTF_ID, 1), slot2(0), mov(0, 0), exit_()},
		 -EINVAL, "kernel is missing BTF, make sure CONFIG_DEBUG_INFO_BTF=y is specified in Kconfig.\n"},
		{"kernel_variable_of_a_module_object_not_open",
		 {ld_ref(1, BPF_PSEUDO_BTF_ID, 1), slot2(9), mov(0, 0), exit_()}, -EINVAL,
		 "invalid module BTF object FD specified.\n"},
		{"operation_table_map", {ld_ref(1, BPF_PSEUDO_MAP_FD, STRUCT_OPS_FD), slot2(0), mov(0, 0), exit_()},
		 -EINVAL, "bpf_struct_ops map cannot be used in prog\n"},
		{"two_cgroup_storages_of_one_kind",
		 {ld_ref(1, BPF_PSEUDO_MAP_FD, CGROUP_STORAGE_FD), slot2(0), ld_ref(2, BPF_PSEUDO_MAP_FD, CGROUP_STORAGE2_FD),
		  slot2(0), mov(0, 0), exit_()},
		 -EBUSY, "only one cgroup storage of each type is allowed\n"},
		{"one_cgroup_storage_named_twice",
		 {ld_ref(1, BPF_PSEUDO_MAP_FD, CGROUP_STORAGE_FD), slot2(0), ld_ref(2, BPF_PSEUDO_MAP_FD, CGROUP_STORAGE_FD),
		  slot2(0), mov(0, 0), exit_()},
		 0, nullptr, 0},
		{"sleepable_program_with_a_per_cpu_array",
		 {ld_ref(1, BPF_PSEUDO_MAP_FD, PERCPU_ARRAY_FD), slot2(0), mov(0, 3), exit_()}, 0, nullptr, 3, SLEEPABLE},
		{"sleepable_program_with_a_perf_event_array",
		 {ld_ref(1, BPF_PSEUDO_MAP_FD, PERF_ARRAY_FD), slot2(0), mov(0, 3), exit_()}, -EINVAL,
		 "Sleepable programs can only use array, hash, ringbuf and local storage maps\n", 0, SLEEPABLE},
		{"perf_event_array_for_a_program_that_does_not_sleep",
		 {ld_ref(1, BPF_PSEUDO_MAP_FD, PERF_ARRAY_FD), slot2(0), mov(0, 3), exit_()}, 0, nullptr, 3},
		{"map_pointer_dereferenced",
		 {ld_ref(1, BPF_PSEUDO_MAP_FD, ARRAY_FD), slot2(0), bpf_ldx_mem(BPF_DW, 0, 1, 0), exit_()}, -EACCES,
		 "R1 invalid mem access 'map_ptr'\n"},
		{"map_pointer_returned", {ld_ref(0, BPF_PSEUDO_MAP_FD, ARRAY_FD), slot2(0), exit_()}, -EACCES,
		 "R0 leaks addr as return value\n"},
		{"map_pointer_into_a_plain_argument",
		 {ld_ref(1, BPF_PSEUDO_MAP_FD, ARRAY_FD), slot2(0), bpf_call_helper(BPF_FUNC_get_smp_processor_id), mov(0, 0),
		  exit_()},
		 -EACCES, "R1 leaks addr into helper function\n", 0, FILTER},
		/* Map helpers: key and value memory, the maybe-NULL result. */
		{"lookup_reads_the_value_after_a_null_test",
		 lookup_then({bpf_jmp_imm(BPF_JNE, 0, 0, 2), mov(0, 7), exit_(), bpf_ldx_mem(BPF_B, 0, 0, 1), exit_()}, 2), 0,
		 nullptr, 0x31, FILTER},
		{"lookup_past_the_end_gives_null",
		 lookup_then({bpf_jmp_imm(BPF_JNE, 0, 0, 2), mov(0, 7), exit_(), bpf_ldx_mem(BPF_B, 0, 0, 1), exit_()}, 9), 0,
		 nullptr, 7, FILTER},
		{"lookup_result_used_without_a_null_test", lookup_then({bpf_ldx_mem(BPF_B, 0, 0, 1), exit_()}, 1), -EACCES,
		 "R0 invalid mem access 'map_value_or_null'\n", 0, FILTER},
		{"lookup_result_past_the_value",
		 lookup_then({bpf_jmp_imm(BPF_JNE, 0, 0, 2), mov(0, 7), exit_(), bpf_ldx_mem(BPF_W, 0, 0, 13), exit_()}, 1),
		 -EACCES, "invalid access to map value, value_size=16 off=13 size=4\n", 0, FILTER},
		{"lookup_key_not_written",
		 {bpf_mov64_reg(2, 10), bpf_alu64_imm(BPF_ADD, 2, -4), ld_ref(1, BPF_PSEUDO_MAP_FD, ARRAY_FD), slot2(0),
		  bpf_call_helper(BPF_FUNC_map_lookup_elem), mov(0, 0), exit_()},
		 -EACCES, "invalid indirect read from stack R2 off -4+0 size 4\n", 0, FILTER},
		{"lookup_key_half_written",
		 {bpf_st_mem(BPF_H, 10, -4, 1), bpf_mov64_reg(2, 10), bpf_alu64_imm(BPF_ADD, 2, -4),
		  ld_ref(1, BPF_PSEUDO_MAP_FD, ARRAY_FD), slot2(0), bpf_call_helper(BPF_FUNC_map_lookup_elem), mov(0, 0),
		  exit_()},
		 -EACCES, "invalid indirect read from stack R2 off -4+2 size 4\n", 0, FILTER},
		{"lookup_of_a_number_for_the_map",
		 {bpf_st_mem(BPF_W, 10, -4, 1), bpf_mov64_reg(2, 10), bpf_alu64_imm(BPF_ADD, 2, -4), mov(1, 0),
		  bpf_call_helper(BPF_FUNC_map_lookup_elem), mov(0, 0), exit_()},
		 -EACCES, "R1 type=scalar expected=map_ptr\n", 0, FILTER},
		{"lookup_key_in_a_map_value",
		 {ld_ref(2, BPF_PSEUDO_MAP_VALUE, ARRAY_FD), slot2(12), ld_ref(1, BPF_PSEUDO_MAP_FD, ARRAY_FD), slot2(0),
		  bpf_call_helper(BPF_FUNC_map_lookup_elem), bpf_jmp_imm(BPF_JNE, 0, 0, 2), mov(0, 7), exit_(),
		  bpf_ldx_mem(BPF_B, 0, 0, 0), exit_()},
		 0, nullptr, 7, FILTER},
		/* A map of maps gives the inner map, which takes the lookup of
		 * its own values; it is no memory to read. */
		{"inner_map_looked_up_through_its_outer_map",
		 {bpf_st_mem(BPF_W, 10, -4, 0), bpf_mov64_reg(2, 10), bpf_alu64_imm(BPF_ADD, 2, -4),
		  ld_ref(1, BPF_PSEUDO_MAP_FD, OUTER_FD), slot2(0), bpf_call_helper(BPF_FUNC_map_lookup_elem),
		  bpf_jmp_imm(BPF_JNE, 0, 0, 2), mov(0, 7), exit_(), bpf_mov64_reg(1, 0), bpf_mov64_reg(2, 10),
		  bpf_alu64_imm(BPF_ADD, 2, -4), bpf_call_helper(BPF_FUNC_map_lookup_elem), bpf_jmp_imm(BPF_JNE, 0, 0, 2),
		  mov(0, 8), exit_(), bpf_ldx_mem(BPF_B, 0, 0, 1), exit_()},
		 0, nullptr, 0x11, FILTER},
		{"inner_map_read_as_a_value",
		 {bpf_st_mem(BPF_W, 10, -4, 0), bpf_mov64_reg(2, 10), bpf_alu64_imm(BPF_ADD, 2, -4),
		  ld_ref(1, BPF_PSEUDO_MAP_FD, OUTER_FD), slot2(0), bpf_call_helper(BPF_FUNC_map_lookup_elem),
		  bpf_jmp_imm(BPF_JNE, 0, 0, 2), mov(0, 7), exit_(), bpf_ldx_mem(BPF_W, 0, 0, 0), exit_()},
		 -EACCES, "R0 invalid mem access 'map_ptr'\n", 0, FILTER},
		{"inner_map_used_without_a_null_test",
		 {bpf_st_mem(BPF_W, 10, -4, 0), bpf_mov64_reg(2, 10), bpf_alu64_imm(BPF_ADD, 2, -4),
		  ld_ref(1, BPF_PSEUDO_MAP_FD, OUTER_FD), slot2(0), bpf_call_helper(BPF_FUNC_map_lookup_elem),
		  bpf_mov64_reg(1, 0), bpf_mov64_reg(2, 10), bpf_alu64_imm(BPF_ADD, 2, -4),
		  bpf_call_helper(BPF_FUNC_map_lookup_elem), mov(0, 0), exit_()},
		 -EACCES, "R1 type=map_value_or_null expected=map_ptr\n", 0, FILTER},
		{"lookup_key_past_a_map_value",
		 {ld_ref(2, BPF_PSEUDO_MAP_VALUE, ARRAY_FD), slot2(14), ld_ref(1, BPF_PSEUDO_MAP_FD, ARRAY_FD), slot2(0),
		  bpf_call_helper(BPF_FUNC_map_lookup_elem), mov(0, 0), exit_()},
		 -EACCES, "invalid access to map value, value_size=16 off=14 size=4\n", 0, FILTER},
		{"update_of_a_map_read_only_for_programs",
		 update_of(RDONLY_PROG_FD, 8), -EACCES, "write into map forbidden\n", 0, FILTER},
		{"update_with_a_value_not_written", update_of(ARRAY_FD, 8), -EACCES,
		 "invalid indirect read from stack R3 off -24+8 size 16\n", 0, FILTER},
		{"update_with_a_written_value", update_of(ARRAY_FD, 16), 0, nullptr, 0, FILTER},
		/* References: a record reserved must be submitted on every
		 * path that got one. */
		{"reserved_record_written_and_submitted",
		 reserve({bpf_jmp_imm(BPF_JNE, 0, 0, 2), mov(0, 0), exit_(), bpf_st_mem(BPF_DW, 0, 0, 5),
			  bpf_mov64_reg(1, 0), mov(2, 0), bpf_call_helper(BPF_FUNC_ringbuf_submit), mov(0, 1), exit_()}),
		 0, nullptr, 1, FILTER},
		{"reserved_record_kept",
		 reserve({bpf_jmp_imm(BPF_JNE, 0, 0, 2), mov(0, 0), exit_(), bpf_st_mem(BPF_DW, 0, 0, 5), mov(0, 1),
			  exit_()}),
		 -EINVAL, "Unreleased reference id=2 alloc_insn=4\n", 0, FILTER},
		{"reserved_record_kept_on_one_branch",
		 reserve({bpf_jmp_imm(BPF_JNE, 0, 0, 2), mov(0, 0), exit_(), bpf_mov64_reg(6, 0),
			  bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_jmp_imm(BPF_JEQ, 0, 0, 3), bpf_mov64_reg(1, 6),
			  mov(2, 0), bpf_call_helper(BPF_FUNC_ringbuf_submit), mov(0, 1), exit_()}),
		 -EINVAL, "Unreleased reference id=2 alloc_insn=4\n", 0, FILTER},
		{"reserved_record_submitted_twice",
		 reserve({bpf_jmp_imm(BPF_JNE, 0, 0, 2), mov(0, 0), exit_(), bpf_mov64_reg(6, 0), bpf_mov64_reg(1, 0),
			  mov(2, 0), bpf_call_helper(BPF_FUNC_ringbuf_submit), bpf_mov64_reg(1, 6), mov(2, 0),
			  bpf_call_helper(BPF_FUNC_ringbuf_submit), mov(0, 1), exit_()}),
		 -EACCES, "R6 !read_ok\n", 0, FILTER},
		{"reserved_record_submitted_twice_by_a_loader_that_sees_addresses",
		 reserve({bpf_jmp_imm(BPF_JNE, 0, 0, 2), mov(0, 0), exit_(), bpf_mov64_reg(6, 0), bpf_mov64_reg(1, 0),
			  mov(2, 0), bpf_call_helper(BPF_FUNC_ringbuf_submit), bpf_mov64_reg(1, 6), mov(2, 0),
			  bpf_call_helper(BPF_FUNC_ringbuf_submit), mov(0, 1), exit_()}),
		 -EACCES, "R1 type=scalar expected=ringbuf_mem\n", 0, FILTER | PRIV},
		{"record_used_after_its_submit",
		 reserve({bpf_jmp_imm(BPF_JNE, 0, 0, 2), mov(0, 0), exit_(), bpf_mov64_reg(6, 0), bpf_mov64_reg(1, 0),
			  mov(2, 0), bpf_call_helper(BPF_FUNC_ringbuf_submit), bpf_st_mem(BPF_DW, 6, 0, 1), mov(0, 1),
			  exit_()}),
		 -EACCES, "R6 !read_ok\n", 0, FILTER},
		{"record_unchecked_for_null",
		 reserve({bpf_mov64_reg(1, 0), mov(2, 0), bpf_call_helper(BPF_FUNC_ringbuf_submit), mov(0, 1), exit_()}),
		 -EACCES, "R1 type=ringbuf_mem_or_null expected=ringbuf_mem\n", 0, FILTER},
		{"record_written_past_its_size",
		 reserve({bpf_jmp_imm(BPF_JNE, 0, 0, 2), mov(0, 0), exit_(), bpf_st_mem(BPF_W, 0, 6, 5),
			  bpf_mov64_reg(1, 0), mov(2, 0), bpf_call_helper(BPF_FUNC_ringbuf_submit), mov(0, 1), exit_()}),
		 -EACCES, "invalid access to memory, mem_size=8 off=6 size=4\n", 0, FILTER},
		{"stack_submitted_as_a_record",
		 {bpf_mov64_reg(1, 10), bpf_alu64_imm(BPF_ADD, 1, -8), mov(2, 0), bpf_call_helper(BPF_FUNC_ringbuf_submit),
		  mov(0, 1), exit_()},
		 -EACCES, "R1 type=fp expected=ringbuf_mem\n", 0, FILTER},
		{"null_submitted_as_a_record",
		 {mov(1, 0), mov(2, 0), bpf_call_helper(BPF_FUNC_ringbuf_submit), mov(0, 1), exit_()}, -EACCES,
		 "R1 type=scalar expected=ringbuf_mem\n", 0, FILTER},
		{"record_size_not_a_constant",
		 {bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_mov64_reg(2, 0), ld_ref(1, BPF_PSEUDO_MAP_FD, RINGBUF_FD),
		  slot2(0), mov(3, 0), bpf_call_helper(BPF_FUNC_ringbuf_reserve), mov(0, 0), exit_()},
		 -EACCES, "R2 is not a known constant'\n", 0, FILTER},
		{"two_records_kept",
		 reserve({bpf_mov64_reg(6, 0), ld_ref(1, BPF_PSEUDO_MAP_FD, RINGBUF_FD), slot2(0), mov(2, 8), mov(3, 0),
			  bpf_call_helper(BPF_FUNC_ringbuf_reserve), bpf_jmp_imm(BPF_JEQ, 0, 0, 3), bpf_jmp_imm(BPF_JEQ, 6, 0, 2),
			  mov(0, 1), exit_(), mov(0, 0), exit_()}),
		 -EINVAL, "Unreleased reference id=4 alloc_insn=10\n", 0, FILTER},
		/* A map is passed only to the helpers of its type, and a
		 * helper takes only the map types it knows. */
		{"record_reserved_in_an_array",
		 {ld_ref(1, BPF_PSEUDO_MAP_FD, ARRAY_FD), slot2(0), mov(2, 8), mov(3, 0),
		  bpf_call_helper(BPF_FUNC_ringbuf_reserve), mov(0, 0), exit_()},
		 -EINVAL, "cannot pass map_type 2 into func bpf_ringbuf_reserve#131\n", 0, FILTER},
		{"event_array_looked_up_as_a_map",
		 {bpf_st_mem(BPF_W, 10, -4, 0), bpf_mov64_reg(2, 10), bpf_alu64_imm(BPF_ADD, 2, -4),
		  ld_ref(1, BPF_PSEUDO_MAP_FD, PERF_ARRAY_FD), slot2(0), bpf_call_helper(BPF_FUNC_map_lookup_elem), mov(0, 0),
		  exit_()},
		 -EINVAL, "cannot pass map_type 4 into func bpf_map_lookup_elem#1\n", 0, FILTER},
		/* A subprogram's references come back to its caller. */
		{"record_reserved_by_a_subprogram_submitted_by_its_caller",
		 {bpf_call_rel(8), bpf_jmp_imm(BPF_JNE, 0, 0, 2), mov(0, 0), exit_(), bpf_mov64_reg(1, 0), mov(2, 0),
		  bpf_call_helper(BPF_FUNC_ringbuf_submit), mov(0, 1), exit_(), ld_ref(1, BPF_PSEUDO_MAP_FD, RINGBUF_FD),
		  slot2(0), mov(2, 8), mov(3, 0), bpf_call_helper(BPF_FUNC_ringbuf_reserve), exit_()},
		 0, nullptr, 1, FILTER | PRIV},
		{"record_reserved_by_a_subprogram_kept_by_its_caller",
		 {bpf_call_rel(8), bpf_jmp_imm(BPF_JNE, 0, 0, 2), mov(0, 0), exit_(), mov(0, 1), mov(0, 1), mov(0, 1),
		  mov(0, 1), exit_(), ld_ref(1, BPF_PSEUDO_MAP_FD, RINGBUF_FD), slot2(0), mov(2, 8), mov(3, 0),
		  bpf_call_helper(BPF_FUNC_ringbuf_reserve), exit_()},
		 -EINVAL, "Unreleased reference id=2 alloc_insn=13\n", 0, FILTER | PRIV},
		/* One load through the context on one path and the stack on
		 * another: the context's loads are rewritten, so one
		 * instruction cannot serve both. */
		{"one_load_through_the_context_and_the_stack",
		 {bpf_mov64_reg(6, 1), bpf_st_mem(BPF_DW, 10, -8, 0), bpf_call_helper(BPF_FUNC_get_prandom_u32),
		  bpf_mov64_reg(2, 6), bpf_jmp_imm(BPF_JEQ, 0, 0, 2), bpf_mov64_reg(2, 10), bpf_alu64_imm(BPF_ADD, 2, -8),
		  bpf_ldx_mem(BPF_DW, 0, 2, 0), exit_()},
		 -EINVAL, "same insn cannot be used with different pointers\n", 0, FILTER},
		{"one_load_through_a_map_value_and_the_stack",
		 {bpf_call_helper(BPF_FUNC_get_prandom_u32), ld_ref(2, BPF_PSEUDO_MAP_VALUE, ARRAY_FD), slot2(0),
		  bpf_jmp_imm(BPF_JEQ, 0, 0, 2), bpf_mov64_reg(2, 10), bpf_alu64_imm(BPF_ADD, 2, -8), bpf_st_mem(BPF_DW, 2, 0, 3),
		  bpf_ldx_mem(BPF_DW, 0, 2, 0), exit_()},
		 0, nullptr, 3, FILTER},
		/* Results the kernel reads as verdicts keep to their range. */
		{"verdict_1", {mov(0, 1), exit_()}, 0, nullptr, 1, SKB},
		{"verdict_2", {mov(0, 2), exit_()}, -EINVAL,
		 "At program exit the register R0 has smin=2 smax=2 should have been in [0, 1]\n", 0, SKB},
		{"verdict_unknown", {bpf_call_helper(BPF_FUNC_get_prandom_u32), exit_()}, -EINVAL,
		 "At program exit the register R0 has unknown scalar value should have been in [0, 1]\n", 0, SKB},
		{"verdict_masked", {bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_alu64_imm(BPF_AND, 0, 1), exit_()}, 0,
		 nullptr, 1, SKB},
		{"verdict_negative", {mov(0, -1), exit_()}, -EINVAL,
		 "At program exit the register R0 has smin=-1 smax=-1 should have been in [0, 1]\n", 0, SKB},
		{"verdict_of_one_path_out_of_range",
		 {bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_jmp_imm(BPF_JEQ, 0, 7, 2), mov(0, 0), exit_(), mov(0, 4),
		  exit_()},
		 -EINVAL, "At program exit the register R0 has smin=4 smax=4 should have been in [0, 1]\n", 0, SKB},
		{"egress_verdict_3", {mov(0, 3), exit_()}, 0, nullptr, 3, EGRESS},
		{"egress_verdict_4", {mov(0, 4), exit_()}, -EINVAL,
		 "At program exit the register R0 has smin=4 smax=4 should have been in [0, 3]\n", 0, EGRESS},
		{"verdict_an_address", {bpf_mov64_reg(0, 10), exit_()}, -EACCES, "R0 leaks addr as return value\n", 0, SKB},
		{"verdict_an_address_seen_by_its_loader", {bpf_mov64_reg(0, 10), exit_()}, -EINVAL,
		 "At program exit the register R0 is not a known value (fp)\n", 0, SKB | PRIV},
		{"function_entry_result_1", {mov(0, 1), exit_()}, -EINVAL,
		 "At program exit the register R0 has smin=1 smax=1 should have been in [0, 0]\n", 0, FENTRY},
		{"function_entry_result_0", {mov(0, 0), exit_()}, 0, nullptr, 0, FENTRY},
		/* A tracer of no attach type names no target. */
		{"tracer_of_an_attach_type_without_programs", {mov(0, 0), exit_()}, -EINVAL,
		 "Tracing programs must provide btf_id\n", 0, TRACING_OTHER},
		{"socket_filter_result_anything", {mov(0, -1), exit_()}, 0, nullptr, (u32)-1, FILTER},
		/* A timer argument is the value's timer field, of the map the
		 * helper is also given. */
		{"timer_at_its_offset", timer_init_at(TIMER_FD, 8, TIMER_FD), 0, nullptr, 0, FILTER},
		{"timer_at_another_offset", timer_init_at(TIMER_FD, 0, TIMER_FD), -EINVAL,
		 "off 0 doesn't point to 'struct bpf_timer' that is at 8\n", 0, FILTER},
		{"timer_in_a_map_without_type_information", timer_init_at(ARRAY_FD, 8, ARRAY_FD), -EINVAL,
		 "map '' has to have BTF in order to use bpf_timer\n", 0, FILTER},
		{"timer_of_another_map", timer_init_at(TIMER_FD, 8, ARRAY_FD), -EINVAL,
		 "timer pointer in R1 map_uid=0 doesn't match map pointer in R2 map_uid=0\n", 0, FILTER},
		/* A spin lock is held across straight-line code only, and
		 * given back by the pointer it was taken through. */
		{"lock_write_unlock",
		 locked_value(0, {LOCK(BPF_FUNC_spin_lock), bpf_st_mem(BPF_DW, 6, 0, 1), LOCK(BPF_FUNC_spin_unlock), mov(0, 1),
				  exit_()}),
		 0, nullptr, 1, REWRITTEN},
		{"lock_kept_at_exit", locked_value(0, {LOCK(BPF_FUNC_spin_lock), mov(0, 1), exit_()}), -EINVAL,
		 "bpf_spin_unlock is missing\n", 0, REWRITTEN},
		{"helper_called_under_a_lock",
		 locked_value(0, {LOCK(BPF_FUNC_spin_lock), bpf_call_helper(BPF_FUNC_get_prandom_u32),
				  LOCK(BPF_FUNC_spin_unlock), mov(0, 1), exit_()}),
		 -EINVAL, "function calls are not allowed while holding a lock\n", 0, REWRITTEN},
		{"subprogram_called_under_a_lock",
		 locked_value(0, {LOCK(BPF_FUNC_spin_lock), bpf_call_rel(5), LOCK(BPF_FUNC_spin_unlock), mov(0, 1), exit_(),
				  mov(0, 0), exit_()}),
		 -EINVAL, "function calls are not allowed while holding a lock\n", 0, REWRITTEN | PRIV},
		{"unlock_without_a_lock", locked_value(0, {LOCK(BPF_FUNC_spin_unlock), mov(0, 1), exit_()}), -EINVAL,
		 "bpf_spin_unlock without taking a lock\n", 0, REWRITTEN},
		{"unlock_through_another_element",
		 locked_value(0, {bpf_mov64_reg(7, 6), bpf_st_mem(BPF_W, 10, -4, 1), bpf_mov64_reg(2, 10),
				  bpf_alu64_imm(BPF_ADD, 2, -4), ld_ref(1, BPF_PSEUDO_MAP_FD, SPIN_LOCK_FD), slot2(0),
				  bpf_call_helper(BPF_FUNC_map_lookup_elem), bpf_jmp_imm(BPF_JNE, 0, 0, 2), mov(0, 0), exit_(),
				  bpf_mov64_reg(8, 0), bpf_mov64_reg(1, 7), bpf_alu64_imm(BPF_ADD, 1, 8),
				  bpf_call_helper(BPF_FUNC_spin_lock), bpf_mov64_reg(1, 8), bpf_alu64_imm(BPF_ADD, 1, 8),
				  bpf_call_helper(BPF_FUNC_spin_unlock), mov(0, 1), exit_()}),
		 -EINVAL, "bpf_spin_unlock of different lock\n", 0, REWRITTEN},
		{"unlock_through_a_copy",
		 locked_value(0, {bpf_mov64_reg(7, 6), LOCK(BPF_FUNC_spin_lock), bpf_mov64_reg(1, 7),
				  bpf_alu64_imm(BPF_ADD, 1, 8), bpf_call_helper(BPF_FUNC_spin_unlock), mov(0, 1), exit_()}),
		 0, nullptr, 1, REWRITTEN},
		{"lock_at_the_wrong_offset",
		 locked_value(0, {bpf_mov64_reg(1, 6), bpf_call_helper(BPF_FUNC_spin_lock), mov(0, 1), exit_()}), -EINVAL,
		 "off 0 doesn't point to 'struct bpf_spin_lock' that is at 8\n", 0, REWRITTEN},
		{"lock_in_a_value_without_one",
		 {ld_ref(1, BPF_PSEUDO_MAP_VALUE, ARRAY_FD), slot2(8), bpf_call_helper(BPF_FUNC_spin_lock), mov(0, 1), exit_()},
		 -EINVAL, "map '' has to have BTF in order to use bpf_spin_lock\n", 0, REWRITTEN},
		{"lock_for_a_socket_filter",
		 locked_value(0, {LOCK(BPF_FUNC_spin_lock), LOCK(BPF_FUNC_spin_unlock), mov(0, 1), exit_()}), -EINVAL,
		 "socket filter progs cannot use bpf_spin_lock yet\n", 0, FILTER},
		/* An atomic through a register number past the last: the
		 * check refuses it, without reading a register that is not
		 * there first. */
		{"atomic_through_register_15",
		 {mov(0, 0), bpf_insn_make(BPF_STX | BPF_ATOMIC | BPF_W, 15, 0, 0, BPF_ADD), exit_()}, -EINVAL,
		 "R15 is invalid\n"},
		/* Constant strings: in a frozen map programs may only read,
		 * terminated inside the value. */
		{"string_in_a_frozen_read_only_map",
		 {ld_ref(1, BPF_PSEUDO_MAP_VALUE, RDONLY_STR_FD), slot2(1), bpf_call_helper(BPF_FUNC_strncmp), exit_()}, 0,
		 nullptr, 4, FILTER},
		{"string_in_a_writable_map",
		 {ld_ref(1, BPF_PSEUDO_MAP_VALUE, ARRAY_FD), slot2(0), bpf_call_helper(BPF_FUNC_strncmp), exit_()}, -EACCES,
		 "R1 does not point to a readonly map'\n", 0, FILTER},
		{"string_in_a_read_only_map_not_frozen",
		 {ld_ref(1, BPF_PSEUDO_MAP_VALUE, RDONLY_PROG_FD), slot2(0), bpf_call_helper(BPF_FUNC_strncmp), exit_()},
		 -EACCES, "R1 does not point to a readonly map'\n", 0, FILTER},
		{"string_without_its_zero",
		 {ld_ref(1, BPF_PSEUDO_MAP_VALUE, RDONLY_RAW_FD), slot2(0), bpf_call_helper(BPF_FUNC_strncmp), exit_()},
		 -EINVAL, "string is not zero-terminated\n", 0, FILTER},
		{"string_on_the_stack",
		 {bpf_st_mem(BPF_DW, 10, -8, 0), bpf_mov64_reg(1, 10), bpf_alu64_imm(BPF_ADD, 1, -8),
		  bpf_call_helper(BPF_FUNC_strncmp), exit_()},
		 -EACCES, "R1 type=fp expected=map_value\n", 0, FILTER},
		{"dynamic_pointer_argument_takes_two_kinds", {mov(1, 0), bpf_call_helper(BPF_FUNC_dynptr_data), exit_()},
		 -EACCES, "R1 type=scalar expected=fp, dynptr_ptr\n", 0, FILTER},
		{"helper_call", {bpf_call_helper(1), exit_()}, -EINVAL,
		 "program of this type cannot use helper bpf_map_lookup_elem#1\n"},
		/* The offset of an exit is not among the fields checked. */
		{"exit_with_offset", {mov(0, 0), bpf_insn_make(BPF_JMP | BPF_EXIT, 0, 0, 1, 0)}, 0, nullptr, 0},
		{"exit_with_fields", {mov(0, 0), bpf_insn_make(BPF_JMP | BPF_EXIT, 0, 0, 0, 1)}, -EINVAL,
		 "BPF_EXIT uses reserved fields\n"},
		{"ja_with_register", {mov(0, 0), bpf_insn_make(BPF_JMP | BPF_JA, 1, 0, 0, 0), exit_()}, -EINVAL,
		 "BPF_JA uses reserved fields\n"},
		{"jmp_opcode_0xf0", {mov(0, 0), bpf_insn_make(BPF_JMP | 0xf0, 0, 0, 0, 0), exit_()}, -EINVAL,
		 "unknown opcode f5\n"},
		{"legacy_packet_load", {bpf_insn_make(BPF_LD | BPF_ABS | BPF_W, 0, 0, 0, 0), exit_()}, -EINVAL,
		 "BPF_LD_[ABS|IND] instructions not allowed for this program type\n"},

		/* The stack. */
		{"stack_read_before_write", {bpf_ldx_mem(BPF_DW, 0, 10, -8), exit_()}, -EACCES,
		 "invalid read from stack R10 off=-8 size=8\n"},
		{"stack_read_wider_than_write", {bpf_st_mem(BPF_W, 10, -8, 1), bpf_ldx_mem(BPF_DW, 0, 10, -8), exit_()},
		 -EACCES, "invalid read from stack off -8+4 size 8\n"},
		{"stack_written_on_one_branch_only",
		 {mov(0, 0), bpf_jmp_imm(BPF_JEQ, 0, 0, 1), bpf_st_mem(BPF_DW, 10, -8, 1), bpf_ldx_mem(BPF_DW, 0, 10, -8),
		  exit_()},
		 -EACCES, "invalid read from stack R10 off=-8 size=8\n"},
		{"stack_above_frame", {bpf_st_mem(BPF_DW, 10, 0, 1), mov(0, 0), exit_()}, -EACCES,
		 "invalid write to stack R10 off=0 size=8\n"},
		{"stack_below_frame", {bpf_st_mem(BPF_B, 10, -513, 1), mov(0, 0), exit_()}, -EACCES,
		 "invalid write to stack R10 off=-513 size=1\n"},
		{"stack_misaligned", {bpf_st_mem(BPF_W, 10, -6, 1), mov(0, 0), exit_()}, -EACCES,
		 "misaligned stack access off 0+0+-6 size 4\n"},
		{"stack_read_misaligned", {bpf_st_mem(BPF_DW, 10, -16, 1), bpf_ldx_mem(BPF_H, 0, 10, -15), exit_()},
		 -EACCES, "misaligned stack access off 0+0+-15 size 2\n"},
		/* A pointer may be spilled whole and comes back as itself. */
		{"pointer_spilled", {bpf_stx_mem(BPF_DW, 10, 1, -8), mov(0, 0), exit_()}, 0, nullptr, 0},
		{"pointer_filled_and_returned",
		 {bpf_stx_mem(BPF_DW, 10, 1, -8), bpf_ldx_mem(BPF_DW, 0, 10, -8), exit_()}, -EACCES,
		 "R0 leaks addr as return value\n"},
		{"context_read", {bpf_ldx_mem(BPF_W, 0, 1, 0), exit_()}, -EACCES, "invalid bpf_context access off=0 size=4\n"},
		{"scalar_dereferenced", {mov(2, 0), bpf_ldx_mem(BPF_W, 0, 2, 0), exit_()}, -EACCES,
		 "R2 invalid mem access 'scalar'\n"},
		{"atomic_on_unwritten_stack", {mov(1, 1), bpf_atomic_op(BPF_DW, BPF_ADD, 10, 1, -8), mov(0, 0), exit_()},
		 -EACCES, "invalid read from stack R10 off=-8 size=8\n"},
		{"atomic_byte", {bpf_st_mem(BPF_B, 10, -1, 0), mov(1, 1), bpf_atomic_op(BPF_B, BPF_ADD, 10, 1, -1), mov(0, 0),
				 exit_()},
		 -EINVAL, "unknown opcode d3\n"},
		{"atomic_unknown_op", {bpf_st_mem(BPF_DW, 10, -8, 0), mov(1, 1), bpf_atomic_op(BPF_DW, 0x10, 10, 1, -8),
				       mov(0, 0), exit_()},
		 -EINVAL, "BPF_ATOMIC uses invalid atomic opcode 10\n"},
		{"ldx_with_immediate", {bpf_st_mem(BPF_DW, 10, -8, 0), bpf_insn_make(BPF_LDX | BPF_MEM | BPF_DW, 0, 10, -8, 1),
					exit_()},
		 -EINVAL, "BPF_LDX uses reserved fields\n"},
		{"st_with_source", {bpf_insn_make(BPF_ST | BPF_MEM | BPF_DW, 10, 1, -8, 0), mov(0, 0), exit_()}, -EINVAL,
		 "BPF_ST uses reserved fields\n"},

		/* Loops: refused for an unprivileged loader, walked for a
		 * privileged one until they end or repeat themselves. */
		{"bounded_loop", {mov(0, 0), bpf_alu64_imm(BPF_ADD, 0, 1), bpf_jmp_imm(BPF_JLT, 0, 10, -2), exit_()}, 0,
		 nullptr, 10, PRIV},
		{"bounded_loop_unprivileged",
		 {mov(0, 0), bpf_alu64_imm(BPF_ADD, 0, 1), bpf_jmp_imm(BPF_JLT, 0, 10, -2), exit_()}, -EINVAL,
		 "back-edge from insn 2 to 1\n"},
		{"infinite_loop", {mov(0, 0), bpf_ja(-1)}, -EINVAL, "infinite loop detected at insn 1\n", 0, PRIV},
		{"loop_without_exit_condition", {mov(0, 0), mov(1, 0), bpf_jmp_imm(BPF_JEQ, 1, 0, -1), exit_()}, -EINVAL,
		 "infinite loop detected at insn 2\n", 0, PRIV},
		{"loop_that_stores_each_pass",
		 {mov(1, 0), bpf_mov64_reg(2, 10), bpf_alu64_imm(BPF_ADD, 2, -64), bpf_stx_mem(BPF_B, 2, 1, 0),
		  bpf_alu64_imm(BPF_ADD, 2, 1), bpf_alu64_imm(BPF_ADD, 1, 1), bpf_jmp_imm(BPF_JLT, 1, 64, -4),
		  bpf_ldx_mem(BPF_B, 0, 10, -1), exit_()},
		 0, nullptr, 63, PRIV},
		{"loop_that_runs_off_the_stack",
		 {mov(1, 0), bpf_mov64_reg(2, 10), bpf_alu64_imm(BPF_ADD, 2, -64), bpf_stx_mem(BPF_B, 2, 1, 0),
		  bpf_alu64_imm(BPF_ADD, 2, 1), bpf_alu64_imm(BPF_ADD, 1, 1), bpf_jmp_imm(BPF_JLT, 1, 65, -4), mov(0, 0),
		  exit_()},
		 -EACCES, "invalid write to stack R2 off=0 size=1\n", 0, PRIV},

		/* Branches decided by what is known. */
		{"dead_branch_is_not_walked",
		 {mov(1, 5), bpf_jmp_imm(BPF_JGT, 1, 10, 1), bpf_ja(1), bpf_mov64_reg(0, 11), mov(0, 3), exit_()}, 0,
		 nullptr, 3, PRIV},
		{"dead_branch_is_walked_speculatively",
		 {mov(1, 5), bpf_jmp_imm(BPF_JGT, 1, 10, 1), bpf_ja(1), bpf_mov64_reg(0, 11), mov(0, 3), exit_()}, -EINVAL,
		 "R11 is invalid\n"},
		{"jmp32_sees_the_low_half",
		 {bpf_ld_imm64_lo(1, 0, 1ULL << 32), bpf_ld_imm64_hi(1ULL << 32), bpf_jmp32_imm(BPF_JEQ, 1, 0, 1),
		  bpf_mov64_reg(0, 11), mov(0, 4), exit_()},
		 0, nullptr, 4, PRIV},
		{"refined_bound_makes_access_safe",
		 {mov(0, 0), bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_jmp_imm(BPF_JGT, 0, 7, 4), bpf_mov64_reg(1, 10),
		  bpf_alu64_reg(BPF_ADD, 1, 0), bpf_st_mem(BPF_B, 1, -8, 1), bpf_ldx_mem(BPF_B, 0, 1, -8), exit_()},
		 0, nullptr, 1, FILTER | PRIV},
		{"unrefined_bound_leaves_the_frame",
		 {mov(0, 0), bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_jmp_imm(BPF_JGT, 0, 8, 4), bpf_mov64_reg(1, 10),
		  bpf_alu64_reg(BPF_ADD, 1, 0), bpf_st_mem(BPF_B, 1, -8, 1), mov(0, 0), exit_()},
		 -EINVAL, "invalid variable-offset write to stack R1 var_off=(0x0; 0xf) off=-8 size=1\n", 0, FILTER | PRIV},
		{"variable_stack_offset_unprivileged",
		 {bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_alu64_imm(BPF_AND, 0, 7), bpf_mov64_reg(1, 10),
		  bpf_alu64_reg(BPF_ADD, 1, 0), mov(0, 0), exit_()},
		 -EACCES, "R1 variable stack access prohibited for !root, var_off=(0x0; 0x7) off=0\n", 0, FILTER},
		/* r0 in [1, 7] after the test, so fp - r0 stays below fp. */
		{"not_equal_narrows_the_range",
		 {bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_alu64_imm(BPF_AND, 0, 7), bpf_jmp_imm(BPF_JNE, 0, 0, 1),
		  exit_(), mov(2, 0), bpf_alu64_reg(BPF_SUB, 2, 0), bpf_mov64_reg(1, 10), bpf_alu64_reg(BPF_ADD, 1, 2),
		  bpf_st_mem(BPF_B, 1, 0, 1), mov(0, 0), exit_()},
		 0, nullptr, 0, FILTER | PRIV},
		{"equal_side_keeps_the_zero",
		 {bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_alu64_imm(BPF_AND, 0, 7), bpf_jmp_imm(BPF_JEQ, 0, 0, 1),
		  exit_(), mov(2, 0), bpf_alu64_reg(BPF_SUB, 2, 0), bpf_mov64_reg(1, 10), bpf_alu64_reg(BPF_ADD, 1, 2),
		  bpf_st_mem(BPF_B, 1, 0, 1), mov(0, 0), exit_()},
		 -EACCES, "invalid write to stack R1 off=0 size=1\n", 0, FILTER | PRIV},
		{"bit_test_teaches_one_bit",
		 {bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_alu64_imm(BPF_AND, 0, 8), bpf_jmp_imm(BPF_JSET, 0, 8, 1),
		  exit_(), bpf_jmp_imm(BPF_JEQ, 0, 8, 1), bpf_mov64_reg(0, 11), exit_()},
		 0, nullptr, 0, FILTER | PRIV},
		{"signed_and_unsigned_bounds_meet",
		 {bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_jmp_imm(BPF_JSGT, 0, 100, 5), bpf_jmp_imm(BPF_JSLT, 0, 0, 4),
		  bpf_mov64_reg(1, 10), bpf_alu64_imm(BPF_ADD, 1, -512), bpf_alu64_reg(BPF_ADD, 1, 0),
		  bpf_st_mem(BPF_B, 1, 0, 1), mov(0, 0), exit_()},
		 0, nullptr, 0, FILTER | PRIV},
		{"linked_copy_learns_the_bound",
		 {bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_mov64_reg(2, 0), bpf_jmp_imm(BPF_JGT, 0, 15, 4),
		  bpf_mov64_reg(1, 10), bpf_alu64_reg(BPF_ADD, 1, 2), bpf_st_mem(BPF_B, 1, -16, 1), mov(0, 0), exit_()},
		 0, nullptr, 0, FILTER | PRIV},
		{"sign_mask_forks_into_two_constants",
		 {bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_alu64_imm(BPF_LSH, 0, 63), bpf_alu64_imm(BPF_ARSH, 0, 63),
		  bpf_alu64_imm(BPF_AND, 0, 5), bpf_jmp_imm(BPF_JEQ, 0, 0, 2), bpf_jmp_imm(BPF_JEQ, 0, 5, 1),
		  bpf_mov64_reg(0, 11), exit_()},
		 0, nullptr, 5, FILTER | PRIV},

		/* Helpers. */
		{"helper_result_is_a_number", {bpf_call_helper(BPF_FUNC_get_prandom_u32), exit_()}, 0, nullptr, 5,
		 FILTER},
		{"helper_unknown_to_the_type", {bpf_call_helper(BPF_FUNC_map_delete_elem), exit_()}, -EINVAL,
		 "program of this type cannot use helper bpf_map_delete_elem#3\n", 0, FILTER},
		{"helper_number_out_of_range", {bpf_call_helper(212), exit_()}, -EINVAL, "invalid func unknown#212\n", 0,
		 FILTER},
		{"helper_negative_number", {bpf_call_helper(-1), exit_()}, -EINVAL, "invalid func unknown#-1\n", 0, FILTER},
		{"helper_clobbers_caller_saved",
		 {mov(1, 1), mov(6, 6), bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_mov64_reg(0, 1), exit_()}, -EACCES,
		 "R1 !read_ok\n", 0, FILTER},
		{"helper_keeps_callee_saved",
		 {mov(6, 6), bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_mov64_reg(0, 6), exit_()}, 0, nullptr, 6,
		 FILTER},
		{"helper_returning_nothing", {mov(1, 0), bpf_call_helper(BPF_FUNC_get_smp_processor_id), exit_()}, -EACCES,
		 "R0 !read_ok\n", 0, FILTER},
		{"helper_misconfigured", {mov(1, 4), bpf_call_helper(BPF_FUNC_ktime_get_ns), exit_()}, -EINVAL,
		 "kernel subsystem misconfigured func bpf_ktime_get_ns#5\n", 0, FILTER},
		{"helper_fills_the_stack",
		 {bpf_mov64_reg(1, 10), bpf_alu64_imm(BPF_ADD, 1, -16), mov(2, 16), bpf_call_helper(BPF_FUNC_probe_read),
		  bpf_ldx_mem(BPF_B, 0, 10, -1), exit_()},
		 0, nullptr, 0xab, FILTER},
		{"helper_fill_past_the_frame",
		 {bpf_mov64_reg(1, 10), bpf_alu64_imm(BPF_ADD, 1, -16), mov(2, 17), bpf_call_helper(BPF_FUNC_probe_read),
		  mov(0, 0), exit_()},
		 -EINVAL, "invalid indirect access to stack R1 off=-16 size=17\n", 0, FILTER},
		{"helper_reads_initialised_stack",
		 {bpf_st_mem(BPF_DW, 10, -8, 0x01010101), bpf_mov64_reg(1, 10), bpf_alu64_imm(BPF_ADD, 1, -8), mov(2, 8),
		  bpf_call_helper(BPF_FUNC_trace_printk), exit_()},
		 0, nullptr, 4, FILTER},
		{"helper_reads_uninitialised_stack",
		 {bpf_st_mem(BPF_W, 10, -8, 1), bpf_mov64_reg(1, 10), bpf_alu64_imm(BPF_ADD, 1, -8), mov(2, 8),
		  bpf_call_helper(BPF_FUNC_trace_printk), exit_()},
		 -EACCES, "invalid indirect read from stack R1 off -8+4 size 8\n", 0, FILTER},
		{"helper_size_zero_refused",
		 {bpf_st_mem(BPF_DW, 10, -8, 1), bpf_mov64_reg(1, 10), bpf_alu64_imm(BPF_ADD, 1, -8), mov(2, 0),
		  bpf_call_helper(BPF_FUNC_trace_printk), exit_()},
		 -EACCES, "R2 invalid zero-sized read: u64=[0,0]\n", 0, FILTER},
		{"helper_size_unbounded",
		 {bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_mov64_reg(2, 0), bpf_mov64_reg(1, 10),
		  bpf_alu64_imm(BPF_ADD, 1, -8), bpf_call_helper(BPF_FUNC_probe_read), exit_()},
		 -EACCES, "R2 min value is negative, either use unsigned or 'var &= const'\n", 0, FILTER},
		/* A size known only by its bounds cannot tell which bytes the
		 * helper fills: the buffer must be initialised already, which
		 * a loader that may read uninitialised stack need not do. */
		{"helper_size_bounded_by_a_test",
		 {bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_mov64_reg(2, 0), bpf_jmp_imm(BPF_JGT, 2, 32, 3),
		  bpf_mov64_reg(1, 10), bpf_alu64_imm(BPF_ADD, 1, -32), bpf_call_helper(BPF_FUNC_probe_read), mov(0, 1),
		  exit_()},
		 0, nullptr, 1, FILTER | PRIV},
		{"helper_size_bounded_by_a_mask",
		 {bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_mov64_reg(2, 0), bpf_alu64_imm(BPF_AND, 2, 31),
		  bpf_mov64_reg(1, 10), bpf_alu64_imm(BPF_ADD, 1, -32), bpf_call_helper(BPF_FUNC_probe_read), mov(0, 1),
		  exit_()},
		 0, nullptr, 1, FILTER | PRIV},
		{"helper_size_bounded_into_an_unwritten_buffer",
		 {bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_mov64_reg(2, 0), bpf_alu64_imm(BPF_AND, 2, 31),
		  bpf_mov64_reg(1, 10), bpf_alu64_imm(BPF_ADD, 1, -32), bpf_call_helper(BPF_FUNC_probe_read), mov(0, 1),
		  exit_()},
		 -EACCES, "invalid indirect read from stack R1 off -32+0 size 31\n", 0, FILTER},
		{"helper_size_bounded_into_a_written_buffer",
		 {bpf_st_mem(BPF_DW, 10, -32, 0), bpf_st_mem(BPF_DW, 10, -24, 0), bpf_st_mem(BPF_DW, 10, -16, 0),
		  bpf_st_mem(BPF_DW, 10, -8, 0), bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_mov64_reg(2, 0),
		  bpf_alu64_imm(BPF_AND, 2, 31), bpf_mov64_reg(1, 10), bpf_alu64_imm(BPF_ADD, 1, -32),
		  bpf_call_helper(BPF_FUNC_probe_read), mov(0, 1), exit_()},
		 0, nullptr, 1, FILTER},
		{"helper_pointer_to_a_number",
		 {mov(1, 0), mov(2, 8), bpf_call_helper(BPF_FUNC_probe_read), exit_()}, -EACCES,
		 "R1 type=scalar expected=fp, pkt, pkt_meta, map_key, map_value, mem, ringbuf_mem, buf, trusted_ptr_\n", 0, FILTER},
		{"helper_call_with_fields", {bpf_insn_make(BPF_JMP | BPF_CALL, 0, 0, 1, 7), exit_()}, -EINVAL,
		 "BPF_CALL uses reserved fields\n", 0, FILTER},
		{"helper_call_as_jmp32", {bpf_insn_make(BPF_JMP32 | BPF_CALL, 0, 0, 0, 7), exit_()}, -EINVAL,
		 "unknown opcode 86\n", 0, FILTER},

		/* The context. */
		{"context_read", {bpf_ldx_mem(BPF_W, 0, 1, 4), exit_()}, 0, nullptr, 0x07060504, FILTER},
		{"context_read_past_its_end", {bpf_ldx_mem(BPF_DW, 0, 1, 60), exit_()}, -EACCES,
		 "invalid bpf_context access off=60 size=8\n", 0, FILTER},
		{"context_write", {bpf_st_mem(BPF_W, 1, 0, 1), mov(0, 0), exit_()}, -EACCES,
		 "invalid bpf_context access off=0 size=4\n", 0, FILTER},
		{"context_read_misaligned_strictly", {bpf_ldx_mem(BPF_DW, 0, 1, 4), exit_()}, -EACCES,
		 "misaligned context access off 0+0+4 size 8\n", 0, FILTER | STRICT},
		{"context_pointer_stored_into_context", {bpf_stx_mem(BPF_DW, 1, 1, 0), mov(0, 0), exit_()}, -EACCES,
		 "R1 leaks addr into ctx\n", 0, FILTER},
		{"atomic_on_context", {mov(2, 1), bpf_atomic_op(BPF_DW, BPF_ADD, 1, 2, 0), mov(0, 0), exit_()}, -EACCES,
		 "BPF_ATOMIC stores into R1 ctx is not allowed\n", 0, FILTER},
		{"context_pointer_subtracted", {bpf_alu64_imm(BPF_SUB, 1, 8), mov(0, 0), exit_()}, 0, nullptr, 0, FILTER},
		{"context_pointer_32_bit_add", {bpf_alu32_imm(BPF_ADD, 1, 8), mov(0, 0), exit_()}, -EACCES,
		 "R1 32-bit pointer arithmetic prohibited\n", 0, FILTER},
		{"context_pointer_xor", {bpf_alu64_imm(BPF_XOR, 1, 8), mov(0, 0), exit_()}, -EACCES,
		 "R1 bitwise operator ^= on pointer prohibited\n", 0, FILTER},

		/* Stack pointers. */
		{"stack_pointer_minus_constant", {bpf_mov64_reg(1, 10), bpf_alu64_imm(BPF_SUB, 1, 8), mov(0, 0), exit_()},
		 -EACCES, "R1 subtraction from stack pointer prohibited\n"},
		{"pointer_minus_pointer", {bpf_mov64_reg(1, 10), bpf_alu64_reg(BPF_SUB, 1, 10), bpf_mov64_reg(0, 1), exit_()},
		 -EACCES, "R1 pointer -= pointer prohibited\n"},
		{"pointer_minus_pointer_privileged",
		 {bpf_mov64_reg(1, 10), bpf_alu64_reg(BPF_SUB, 1, 10), bpf_mov64_reg(0, 1), exit_()}, 0, nullptr, 0, PRIV},
		{"scalar_minus_pointer", {mov(0, 8), bpf_alu64_reg(BPF_SUB, 0, 10), exit_()}, -EACCES,
		 "R0 tried to subtract pointer from scalar\n"},
		{"stack_pointer_truncated_privileged",
		 {bpf_mov64_reg(0, 10), bpf_mov32_reg(0, 0), bpf_alu64_imm(BPF_AND, 0, 0), exit_()}, 0, nullptr, 0, PRIV},
		{"spilled_pointer_partly_overwritten",
		 {bpf_stx_mem(BPF_DW, 10, 1, -8), bpf_st_mem(BPF_H, 10, -8, 0), mov(0, 0), exit_()}, -EACCES,
		 "attempt to corrupt spilled pointer on stack\n"},
		{"spilled_pointer_read_in_part", {bpf_stx_mem(BPF_DW, 10, 1, -8), bpf_ldx_mem(BPF_W, 0, 10, -8), exit_()},
		 -EACCES, "invalid size of register fill\n"},
		{"pointer_spilled_in_part", {bpf_stx_mem(BPF_W, 10, 1, -8), mov(0, 0), exit_()}, -EACCES,
		 "invalid size of register spill\n"},
		{"spilled_scalar_read_in_part",
		 {mov(1, 0x1234), bpf_stx_mem(BPF_DW, 10, 1, -8), bpf_ldx_mem(BPF_H, 0, 10, -8), exit_()}, 0, nullptr, 0x1234,
		 PRIV},
		{"zero_bytes_read_back_as_zero",
		 {bpf_st_mem(BPF_W, 10, -4, 0), bpf_ldx_mem(BPF_W, 0, 10, -4), bpf_jmp_imm(BPF_JEQ, 0, 0, 1),
		  bpf_mov64_reg(0, 11), exit_()},
		 0, nullptr, 0, PRIV},
		{"uninitialised_stack_read_privileged", {bpf_st_mem(BPF_B, 10, -8, 0), bpf_ldx_mem(BPF_B, 0, 10, -1),
							    bpf_alu64_imm(BPF_AND, 0, 0), exit_()},
		 0, nullptr, 0, PRIV},
		{"stack_below_frame_privileged", {bpf_ldx_mem(BPF_B, 0, 10, -513), exit_()}, -EACCES,
		 "invalid read from stack R10 off=-513 size=1\n", 0, PRIV},
		{"cmpxchg_of_a_pointer",
		 {bpf_st_mem(BPF_DW, 10, -8, 0), bpf_mov64_reg(0, 10), mov(1, 1), bpf_atomic_op(BPF_DW, BPF_CMPXCHG, 10, 1, -8),
		  mov(0, 0), exit_()},
		 -EACCES, "R0 leaks addr into mem\n"},
		{"atomic_xchg_fetches",
		 {bpf_st_mem(BPF_DW, 10, -8, 5), mov(1, 9), bpf_atomic_op(BPF_DW, BPF_XCHG, 10, 1, -8), bpf_mov64_reg(0, 1),
		  exit_()},
		 0, nullptr, 5},
		{"atomic_or_fetch_32",
		 {bpf_st_mem(BPF_W, 10, -4, 5), mov(1, 2), bpf_atomic_op(BPF_W, BPF_OR | BPF_FETCH, 10, 1, -4),
		  bpf_ldx_mem(BPF_W, 0, 10, -4), bpf_alu64_reg(BPF_ADD, 0, 1), exit_()},
		 0, nullptr, 12},
		{"atomic_misaligned", {bpf_st_mem(BPF_DW, 10, -16, 5), mov(1, 2), bpf_atomic_op(BPF_W, BPF_ADD, 10, 1, -14),
				       mov(0, 0), exit_()},
		 -EACCES, "misaligned stack access off 0+0+-14 size 4\n"},

		/* Moves. */
		{"sign_extending_move", {mov(1, 0x80), bpf_insn_make(BPF_ALU64 | BPF_MOV | BPF_X, 0, 1, 8, 0),
					  bpf_alu64_imm(BPF_RSH, 0, 32), exit_()},
		 0, nullptr, 0xffffffff},
		{"sign_extending_move_of_pointer", {bpf_insn_make(BPF_ALU64 | BPF_MOV | BPF_X, 0, 10, 8, 0), exit_()},
		 -EACCES, "R10 sign-extension part of pointer\n"},
		{"sign_extending_move_32", {mov(1, 0x8000), bpf_insn_make(BPF_ALU | BPF_MOV | BPF_X, 0, 1, 16, 0), exit_()},
		 0, nullptr, 0xffff8000},
		{"move_32_zero_extends", {mov(1, -1), bpf_mov32_reg(0, 1), bpf_alu64_imm(BPF_RSH, 0, 32), exit_()}, 0,
		 nullptr, 0},
		{"address_space_cast", {bpf_insn_make(BPF_ALU64 | BPF_MOV | BPF_X, 0, 1, 1, 1), exit_()}, -EINVAL,
		 "addr_space_cast insn can only be used in a program that has an associated arena\n"},
		{"address_space_cast_bad_spaces", {bpf_insn_make(BPF_ALU64 | BPF_MOV | BPF_X, 0, 1, 1, 2), exit_()},
		 -EINVAL, "addr_space_cast insn can only convert between address space 1 and 0\n"},
		{"neg_of_pointer", {bpf_insn_make(BPF_ALU64 | BPF_NEG, 1, 0, 0, 0), mov(0, 0), exit_()}, -EACCES,
		 "R1 pointer arithmetic prohibited\n"},
		{"bswap_64_be_refused", {mov(0, 1), bpf_insn_make(BPF_ALU64 | BPF_END | BPF_TO_BE, 0, 0, 0, 16), exit_()},
		 -EINVAL, "unknown opcode df\n"},
		{"bswap_64", {mov(0, 1), bpf_insn_make(BPF_ALU64 | BPF_END, 0, 0, 0, 64), bpf_alu64_imm(BPF_RSH, 0, 56),
			      exit_()},
		 0, nullptr, 1},
		{"shift_by_register_beyond_width_is_unknown",
		 {mov(0, 1), mov(1, 70), bpf_alu64_reg(BPF_LSH, 0, 1), bpf_jmp_imm(BPF_JEQ, 0, 64, 1), bpf_mov64_reg(0, 11),
		  exit_()},
		 -EINVAL, "R11 is invalid\n", 0, PRIV},
		{"div_by_register_is_unknown",
		 {mov(0, 6), mov(1, 3), bpf_alu64_reg(BPF_DIV, 0, 1), bpf_jmp_imm(BPF_JEQ, 0, 2, 1), bpf_mov64_reg(0, 11),
		  exit_()},
		 -EINVAL, "R11 is invalid\n", 0, PRIV},

		/* Jumps and calls. */
		{"gotol_far_past_end", {mov(0, 0), bpf_gotol(INT32_MAX), exit_()}, -EINVAL,
		 "jump out of range from insn 1 to 2147483649\n"},
		{"jump_back_before_start", {bpf_jmp_imm(BPF_JEQ, 1, 0, -2), mov(0, 0), exit_()}, -EINVAL,
		 "jump out of range from insn 0 to -1\n"},
		{"jmp32_with_register_fields", {mov(0, 0), bpf_insn_make(BPF_JMP32 | BPF_JEQ | BPF_K, 0, 1, 0, 0), exit_()},
		 -EINVAL, "BPF_JMP/JMP32 uses reserved fields\n"},
		{"jmp_register_with_immediate", {mov(0, 0), bpf_insn_make(BPF_JMP | BPF_JEQ | BPF_X, 0, 0, 0, 1), exit_()},
		 -EINVAL, "BPF_JMP/JMP32 uses reserved fields\n"},
		/* A call no path reaches is never checked, and names no helper
		 * here; the rewrite must leave it alone. */
		{"unreached_call_of_no_helper",
		 {mov(0, 0), bpf_jmp_imm(BPF_JEQ, 0, 0, 1), bpf_insn_make(BPF_JMP | BPF_CALL, 0, 0, 0, 0x550000ff), exit_()},
		 0, nullptr, 0, PRIV},
		/* An unprivileged loader's walk takes the branch that cannot be
		 * taken too, as a mispredicted path. */
		{"unreached_call_of_no_helper_unprivileged",
		 {mov(0, 0), bpf_jmp_imm(BPF_JEQ, 0, 0, 1), bpf_insn_make(BPF_JMP | BPF_CALL, 0, 0, 0, 0x550000ff), exit_()},
		 -EINVAL, "invalid func unknown#1426063615\n", 0, FILTER},
		/* While its counter lasts the bounded-loop instruction falls
		 * through. */
		{"may_goto_falls_through", {mov(0, 0), bpf_insn_make(BPF_JMP | BPF_JCOND, 0, 0, 1, 0), mov(0, 1), exit_()},
		 0, nullptr, 1, PRIV},
		{"may_goto_with_registers", {mov(0, 0), bpf_insn_make(BPF_JMP | BPF_JCOND, 1, 0, 1, 0), mov(0, 1), exit_()},
		 -EINVAL, "invalid may_goto off 1 imm 0\n", 0, PRIV},
		{"may_goto_without_offset", {mov(0, 0), bpf_insn_make(BPF_JMP | BPF_JCOND, 0, 0, 0, 0), exit_()}, -EINVAL,
		 "invalid may_goto off 0 imm 0\n", 0, PRIV},
		{"call_into_the_program_unprivileged", {bpf_call_rel(1), exit_(), mov(0, 1), exit_()}, -EPERM,
		 "loading/calling other bpf or kernel functions are allowed for CAP_BPF and CAP_SYS_ADMIN\n"},
		{"call_into_the_program", {mov(1, 20), bpf_call_rel(2), bpf_alu64_imm(BPF_ADD, 0, 1), exit_(),
					    bpf_mov64_reg(0, 1), bpf_alu64_imm(BPF_MUL, 0, 2), exit_()},
		 0, nullptr, 41, PRIV},
		{"call_far_past_end", {bpf_call_rel(INT32_MAX), exit_()}, -EINVAL, "call to invalid destination\n", 0, PRIV},
		{"call_before_start", {bpf_call_rel(-2), exit_()}, -EINVAL, "call to invalid destination\n", 0, PRIV},
		{"callee_sees_no_caller_registers",
		 {mov(6, 1), bpf_call_rel(1), exit_(), bpf_mov64_reg(0, 6), exit_()}, -EACCES, "R6 !read_ok\n", 0, PRIV},
		{"caller_arguments_are_gone",
		 {mov(1, 1), bpf_call_rel(2), bpf_mov64_reg(0, 1), exit_(), mov(0, 0), exit_()}, -EACCES, "R1 !read_ok\n", 0,
		  PRIV},
		{"callee_stack_is_its_own",
		 {bpf_st_mem(BPF_DW, 10, -8, 3), bpf_call_rel(2), bpf_ldx_mem(BPF_DW, 0, 10, -8), exit_(),
		  bpf_st_mem(BPF_DW, 10, -8, 4), bpf_ldx_mem(BPF_DW, 0, 10, -8), exit_()},
		 0, nullptr, 3, PRIV},
		{"callee_returns_its_stack", {bpf_call_rel(1), exit_(), bpf_mov64_reg(0, 10), exit_()}, -EINVAL,
		 "cannot return stack pointer to the caller\n", 0, PRIV},
		{"callee_writes_the_caller_stack",
		 {bpf_st_mem(BPF_DW, 10, -8, 3), bpf_mov64_reg(1, 10), bpf_alu64_imm(BPF_ADD, 1, -8), bpf_call_rel(2),
		  bpf_ldx_mem(BPF_DW, 0, 10, -8), exit_(), bpf_st_mem(BPF_DW, 1, 0, 9), mov(0, 0), exit_()},
		 0, nullptr, 9, PRIV},
		{"jump_between_subprograms", {bpf_call_rel(1), bpf_ja(1), mov(0, 0), exit_()}, -EINVAL,
		 "jump out of range from insn 1 to 3\n", 0, PRIV},
		{"subprogram_falls_into_the_next", {bpf_call_rel(1), exit_(), mov(0, 0), mov(0, 1), exit_()}, 0, nullptr, 1,
		 PRIV},
		{"main_falls_into_a_subprogram", {bpf_call_rel(1), mov(0, 0), mov(0, 1), exit_()}, -EINVAL,
		 "last insn is not an exit or jmp\n", 0, PRIV},
		{"recursion_runs_out_of_frames", {bpf_call_rel(-1), exit_()}, -E2BIG,
		 "the call stack of 9 frames is too deep\n", 0, PRIV},
		{"kernel_function_call", {bpf_insn_make(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_KFUNC_CALL, 0, 1), exit_()},
		 -ENOTSUPP, "calling kernel function is not supported without CONFIG_DEBUG_INFO_BTF\n", 0, PRIV},
		{"function_address_without_function_records",
		 {bpf_ld_imm64_lo(1, BPF_PSEUDO_FUNC, 3), bpf_ld_imm64_hi(0), mov(0, 0), exit_(), mov(0, 0), exit_()},
		 -EINVAL, "missing btf func_info\n", 0, PRIV},
		{"tail_call_is_not_offered", {mov(3, 0), bpf_call_helper(BPF_FUNC_tail_call), mov(0, 0), exit_()}, -EINVAL,
		 "program of this type cannot use helper bpf_tail_call#12\n", 0, FILTER},
		/* Pointer offsets and their limits. */
		{"unknown_offset_with_mixed_signs",
		 {bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_alu64_imm(BPF_ARSH, 0, 60), bpf_mov64_reg(1, 10), bpf_alu64_reg(BPF_ADD, 1, 0), mov(0, 0),
		  exit_()},
		 -EACCES, "R0 has unknown scalar with mixed signed bounds, pointer arithmetic with it prohibited for !root\n",
		 0, FILTER},
		{"offset_too_large_for_a_pointer", {bpf_mov64_reg(1, 10), bpf_alu64_imm(BPF_ADD, 1, 0x20000000), mov(0, 0),
						     exit_()},
		 -EINVAL, "math between fp pointer and 536870912 is not allowed\n", 0, PRIV},
		{"offset_just_small_enough", {bpf_mov64_reg(1, 10), bpf_alu64_imm(BPF_ADD, 1, 0x1fffffff), mov(0, 0), exit_()},
		 0, nullptr, 0, PRIV},
		{"offset_with_unbounded_minimum",
		 {bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_mov64_reg(1, 10), bpf_alu64_reg(BPF_ADD, 1, 0), mov(0, 0),
		  exit_()},
		 -EINVAL, "math between fp pointer and register with unbounded min value is not allowed\n", 0, FILTER | PRIV},
		{"offset_whose_minimum_is_too_far",
		 {bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_alu64_imm(BPF_AND, 0, 7), bpf_alu64_imm(BPF_ADD, 0, 0x20000000),
		  bpf_mov64_reg(1, 10), bpf_alu64_reg(BPF_ADD, 1, 0), mov(0, 0), exit_()},
		 -EINVAL, "value 536870912 makes fp pointer be out of bounds\n", 0, FILTER | PRIV},
		{"stack_pointer_plus_negative_constant", {bpf_mov64_reg(1, 10), bpf_alu64_imm(BPF_ADD, 1, -512),
							   bpf_st_mem(BPF_B, 1, 0, 1), mov(0, 0), exit_()},
		 0, nullptr, 0},
		{"stack_pointer_below_the_frame", {bpf_mov64_reg(1, 10), bpf_alu64_imm(BPF_ADD, 1, -513), mov(0, 0), exit_()},
		 -EACCES, "R1 stack pointer arithmetic goes out of range, prohibited for !root; off=-513\n"},
		{"pointer_compared_with_pointer", {mov(0, 0), bpf_jmp_reg(BPF_JGT, 0, 10, 0), exit_()}, -EACCES,
		 "R10 pointer comparison prohibited\n"},
		{"pointer_compared_privileged", {mov(0, 0), bpf_jmp_reg(BPF_JGT, 1, 10, 0), exit_()}, 0, nullptr, 0, PRIV},
		{"spilled_bound_survives_the_fill",
		 {bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_alu64_imm(BPF_AND, 0, 7), bpf_stx_mem(BPF_DW, 10, 0, -16),
		  bpf_ldx_mem(BPF_DW, 2, 10, -16), bpf_mov64_reg(1, 10), bpf_alu64_reg(BPF_ADD, 1, 2),
		  bpf_st_mem(BPF_B, 1, -8, 3), mov(0, 0), exit_()},
		 0, nullptr, 0, FILTER | PRIV},
		{"unprivileged_spill_keeps_no_bound",
		 {bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_alu64_imm(BPF_AND, 0, 7), bpf_stx_mem(BPF_W, 10, 0, -16),
		  bpf_ldx_mem(BPF_W, 2, 10, -16), bpf_jmp_imm(BPF_JLE, 2, 7, 1), bpf_mov64_reg(0, 11), mov(0, 0), exit_()},
		 -EINVAL, "R11 is invalid\n", 0, FILTER},

		/* Arithmetic fields and results. */
		{"add32_with_offset", {mov(0, 1), bpf_alu32_imm(BPF_ADD, 0, 1, 1), exit_()}, -EINVAL,
		 "BPF_ALU uses reserved fields\n"},
		{"add_register_with_immediate", {mov(0, 1), bpf_insn_make(BPF_ALU64 | BPF_ADD | BPF_X, 0, 0, 0, 1), exit_()},
		 -EINVAL, "BPF_ALU uses reserved fields\n"},
		{"add_immediate_with_source", {mov(0, 1), bpf_insn_make(BPF_ALU64 | BPF_ADD | BPF_K, 0, 1, 0, 1), exit_()},
		 -EINVAL, "BPF_ALU uses reserved fields\n"},
		{"signed_div_by_zero_constant", {mov(0, 1), bpf_alu64_imm(BPF_DIV, 0, 0, 1), exit_()}, -EINVAL,
		 "div by zero\n"},
		{"shift_32_by_31", {mov(0, 1), bpf_alu32_imm(BPF_LSH, 0, 31), exit_()}, 0, nullptr, 0x80000000},
		{"neg32", {mov(0, 5), bpf_insn_make(BPF_ALU | BPF_NEG, 0, 0, 0, 0), exit_()}, 0, nullptr, (u32)-5},
		{"bswap_32_be", {mov(0, 0x01020304), bpf_insn_make(BPF_ALU | BPF_END | BPF_TO_BE, 0, 0, 0, 32), exit_()}, 0,
		 nullptr, 0x04030201},
		{"move_from_uninitialised", {bpf_mov32_reg(0, 3), exit_()}, -EACCES, "R3 !read_ok\n"},
		{"alu_on_uninitialised_destination", {bpf_alu64_imm(BPF_ADD, 0, 1), exit_()}, -EACCES, "R0 !read_ok\n"},
		{"sign_extending_load_32",
		 {bpf_st_mem(BPF_W, 10, -4, -2), bpf_ldx_memsx(BPF_W, 0, 10, -4), bpf_alu64_imm(BPF_RSH, 0, 32), exit_()}, 0,
		 nullptr, 0xffffffff},
		{"load_mode_unknown", {bpf_insn_make(BPF_LD | BPF_MEM | BPF_W, 0, 0, 0, 0), exit_()}, -EINVAL,
		 "unknown opcode 60\n"},
		{"jump_to_itself_privileged", {mov(0, 0), bpf_ja(-1)}, -EINVAL, "infinite loop detected at insn 1\n", 0,
		 PRIV},
		{"jset_of_bits_never_set",
		 {bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_alu64_imm(BPF_AND, 0, 3), bpf_jmp_imm(BPF_JSET, 0, 12, 1),
		  exit_(), bpf_mov64_reg(0, 11), exit_()},
		 0, nullptr, 1, FILTER | PRIV},
		{"jmp32_unsigned_bounds",
		 {bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_jmp32_imm(BPF_JGT, 0, 15, 4), bpf_mov32_reg(0, 0),
		  bpf_mov64_reg(1, 10), bpf_alu64_reg(BPF_ADD, 1, 0), bpf_st_mem(BPF_B, 1, -16, 1), mov(0, 0), exit_()},
		 0, nullptr, 0, FILTER | PRIV},
		{"signed_test_leaves_unsigned_room",
		 {bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_jmp_imm(BPF_JSGT, 0, 15, 5), bpf_mov64_reg(1, 10),
		  bpf_alu64_reg(BPF_ADD, 1, 0), bpf_st_mem(BPF_B, 1, -16, 1), mov(0, 0), exit_(), mov(0, 0), exit_()},
		 -EINVAL, "math between fp pointer and register with unbounded min value is not allowed\n", 0,
		 FILTER | PRIV},
		{"speculative_store_then_load", {bpf_st_mem(BPF_DW, 10, -8, 1), bpf_ldx_mem(BPF_DW, 0, 10, -8), exit_()}, 0,
		 nullptr, 1},

		/* Packets: R2 is the start, R3 the end. A comparison with the
		 * end proves bytes on the side where it holds, each of the
		 * four tests in either operand order. */
		{"packet_read_after_p_gt_end", pkt_test(BPF_JGT, false, false, BPF_B, 13), 0, nullptr, 13, PKT},
		{"packet_read_after_end_lt_p", pkt_test(BPF_JLT, true, false, BPF_B, 13), 0, nullptr, 13, PKT},
		{"packet_strict_test_proves_one_more", pkt_test(BPF_JLT, false, true, BPF_B, 14), 0, nullptr, 14, PKT},
		{"packet_read_after_p_ge_end", pkt_test(BPF_JGE, false, false, BPF_B, 14), 0, nullptr, 14, PKT},
		{"packet_read_after_p_le_end", pkt_test(BPF_JLE, false, true, BPF_B, 13), 0, nullptr, 13, PKT},
		{"packet_read_after_end_ge_p", pkt_test(BPF_JGE, true, true, BPF_B, 13), 0, nullptr, 13, PKT},
		{"packet_read_after_end_gt_p", pkt_test(BPF_JGT, true, true, BPF_B, 14), 0, nullptr, 14, PKT},
		{"packet_read_after_end_le_p", pkt_test(BPF_JLE, true, false, BPF_B, 14), 0, nullptr, 14, PKT},
		{"packet_strict_test_proves_one_more_only", pkt_test(BPF_JLT, false, true, BPF_B, 15), -EACCES,
		 "invalid access to packet, off=15 size=1, R2(id=0,off=15,r=15)\n", 0, PKT},
		{"packet_read_past_the_test", pkt_test(BPF_JGT, false, false, BPF_H, 13), -EACCES,
		 "invalid access to packet, off=13 size=2, R2(id=0,off=13,r=14)\n", 0, PKT},
		{"packet_read_where_the_test_failed", pkt_test(BPF_JGT, false, true, BPF_B, 0), -EACCES,
		 "R2 offset is outside of the packet\n", 0, PKT},
		{"packet_read_where_p_ge_end", pkt_test(BPF_JGE, false, true, BPF_B, 0), -EACCES,
		 "R2 offset is outside of the packet\n", 0, PKT},
		{"packet_read_below_the_start", pkt_test(BPF_JGT, false, false, BPF_B, -1), -EACCES,
		 "invalid access to packet, off=-1 size=1", 0, PKT},
		{"packet_read_by_a_read_only_program_type", pkt_test(BPF_JGT, false, false, BPF_B, 13), 0, nullptr, 13, PKT_RO},
		{"packet_copy_learns_the_range",
		 pkt({bpf_mov64_reg(5, 2), bpf_mov64_reg(4, 2), bpf_alu64_imm(BPF_ADD, 4, 8), bpf_jmp_reg(BPF_JGT, 4, 3, 2),
		      bpf_ldx_mem(BPF_W, 0, 5, 4), exit_(), mov(0, 0), exit_()}),
		 0, nullptr, 0x07060504, PKT},
		{"packet_read_without_a_test", pkt({bpf_ldx_mem(BPF_B, 0, 2, 0), exit_()}), -EACCES,
		 "invalid access to packet, off=0 size=1, R2(id=0,off=0,r=0)\nR2 offset is outside of the packet\n", 0,
		 PKT},
		/* The failed side knows the pointer lies beyond the end. */
		{"packet_read_through_a_pointer_beyond_the_end",
		 pkt({bpf_mov64_reg(4, 2), bpf_alu64_imm(BPF_ADD, 4, 14), bpf_jmp_reg(BPF_JGT, 4, 3, 2), mov(0, 0), exit_(),
		      bpf_ldx_mem(BPF_B, 0, 4, -14), exit_()}),
		 -EINVAL, "R4 offset is outside of the packet\n", 0, PKT},
		{"packet_written_by_xdp",
		 pkt({bpf_mov64_reg(4, 2), bpf_alu64_imm(BPF_ADD, 4, 1), bpf_jmp_reg(BPF_JGT, 4, 3, 3),
		      bpf_st_mem(BPF_B, 2, 0, 7), bpf_ldx_mem(BPF_B, 0, 2, 0), exit_(), mov(0, 0), exit_()}),
		 0, nullptr, 7, PKT},
		{"packet_written_by_cgroup_skb",
		 pkt({bpf_mov64_reg(4, 2), bpf_alu64_imm(BPF_ADD, 4, 1), bpf_jmp_reg(BPF_JGT, 4, 3, 2),
		      bpf_st_mem(BPF_B, 2, 0, 7), mov(0, 0), exit_()}),
		 -EACCES, "cannot write into packet\n", 0, PKT_RO},
		{"packet_gets_an_address",
		 pkt({bpf_mov64_reg(4, 2), bpf_alu64_imm(BPF_ADD, 4, 8), bpf_jmp_reg(BPF_JGT, 4, 3, 2),
		      bpf_stx_mem(BPF_DW, 2, 1, 0), mov(0, 0), exit_()}),
		 -EACCES, "R1 leaks addr into packet\n", 0, PKT},
		{"packet_misaligned_under_strict_alignment",
		 pkt({bpf_mov64_reg(4, 2), bpf_alu64_imm(BPF_ADD, 4, 8), bpf_jmp_reg(BPF_JGT, 4, 3, 2),
		      bpf_ldx_mem(BPF_W, 0, 2, 0), exit_(), mov(0, 0), exit_()}),
		 -EACCES, "misaligned packet access off 2+0+0+0 size 4\n", 0, PKT | STRICT},
		{"packet_aligned_under_strict_alignment",
		 pkt({bpf_mov64_reg(4, 2), bpf_alu64_imm(BPF_ADD, 4, 8), bpf_jmp_reg(BPF_JGT, 4, 3, 2),
		      bpf_ldx_mem(BPF_W, 0, 2, 2), exit_(), mov(0, 0), exit_()}),
		 0, nullptr, 0x05040302, PKT | STRICT},
		{"packet_end_moved", pkt({bpf_alu64_imm(BPF_ADD, 3, 1), mov(0, 0), exit_()}), -EACCES,
		 "R3 pointer arithmetic on pkt_end prohibited\n", 0, PKT},
		{"packet_end_dereferenced", pkt({bpf_ldx_mem(BPF_B, 0, 3, 0), exit_()}), -EACCES,
		 "R3 invalid mem access 'pkt_end'\n", 0, PKT},
		{"packet_pointers_tested_for_equality", pkt({mov(0, 0), bpf_jmp_reg(BPF_JEQ, 2, 3, 0), exit_()}), -EACCES,
		 "R2 pointer comparison prohibited\n", 0, PKT},
		{"packet_compared_in_32_bits", pkt({mov(0, 0), bpf_jmp32_reg(BPF_JGT, 2, 3, 0), exit_()}), -EACCES,
		 "R2 pointer comparison prohibited\n", 0, PKT},
		/* A variable offset gives the pointer a new identity with
		 * nothing proven, until a copy of it is tested. */
		{"packet_variable_offset_tested_again",
		 pkt({bpf_mov64_reg(4, 2), bpf_alu64_imm(BPF_ADD, 4, 1), bpf_jmp_reg(BPF_JGT, 4, 3, 8),
		      bpf_ldx_mem(BPF_B, 5, 2, 0), bpf_alu64_imm(BPF_AND, 5, 15), bpf_alu64_reg(BPF_ADD, 2, 5),
		      bpf_mov64_reg(4, 2), bpf_alu64_imm(BPF_ADD, 4, 4), bpf_jmp_reg(BPF_JGT, 4, 3, 2),
		      bpf_ldx_mem(BPF_W, 0, 2, 0), exit_(), mov(0, 0), exit_()}),
		 0, nullptr, 0x03020100, PKT | PRIV},
		{"packet_variable_offset_forgets_the_range",
		 pkt({bpf_mov64_reg(4, 2), bpf_alu64_imm(BPF_ADD, 4, 14), bpf_jmp_reg(BPF_JGT, 4, 3, 5),
		      bpf_ldx_mem(BPF_B, 5, 2, 0), bpf_alu64_imm(BPF_AND, 5, 15), bpf_alu64_reg(BPF_ADD, 2, 5),
		      bpf_ldx_mem(BPF_B, 0, 2, 0), exit_(), mov(0, 0), exit_()}),
		 -EACCES, "R2 offset is outside of the packet\n", 0, PKT | PRIV},
		{"packet_variable_offset_maybe_negative",
		 pkt({bpf_mov64_reg(4, 2), bpf_alu64_imm(BPF_ADD, 4, 14), bpf_jmp_reg(BPF_JGT, 4, 3, 8),
		      bpf_ldx_mem(BPF_B, 5, 2, 0), bpf_alu64_imm(BPF_SUB, 5, 5), bpf_alu64_reg(BPF_ADD, 2, 5),
		      bpf_mov64_reg(4, 2), bpf_alu64_imm(BPF_ADD, 4, 1), bpf_jmp_reg(BPF_JGT, 4, 3, 2),
		      bpf_ldx_mem(BPF_B, 0, 2, 0), exit_(), mov(0, 0), exit_()}),
		 -EACCES, "R2 min value is negative, either use unsigned index or do a if (index >=0) check.\n", 0,
		 PKT | PRIV},
		/* Speculation could take an unprivileged loader's packet
		 * pointer anywhere: it has no limit to mask with. */
		{"packet_variable_offset_unprivileged",
		 pkt({bpf_mov64_reg(4, 2), bpf_alu64_imm(BPF_ADD, 4, 1), bpf_jmp_reg(BPF_JGT, 4, 3, 5),
		      bpf_ldx_mem(BPF_B, 5, 2, 0), bpf_alu64_imm(BPF_AND, 5, 15), bpf_alu64_reg(BPF_ADD, 2, 5), mov(0, 0),
		      exit_(), mov(0, 0), exit_()}),
		 -EACCES, "R2 has pointer with unsupported alu operation, pointer arithmetic with it prohibited for !root\n",
		 0, PKT},
		{"packet_metadata_tested_against_the_start",
		 pkt({bpf_ldx_mem(BPF_DW, 4, 1, 16), bpf_mov64_reg(5, 4), bpf_alu64_imm(BPF_ADD, 5, 4),
		      bpf_jmp_reg(BPF_JGT, 5, 2, 2), bpf_ldx_mem(BPF_W, 0, 4, 0), exit_(), mov(0, 0), exit_()}),
		 0, nullptr, 0xa3a2a1a0, PKT},
		{"packet_metadata_read_untested", pkt({bpf_ldx_mem(BPF_DW, 4, 1, 16), bpf_ldx_mem(BPF_W, 0, 4, 0), exit_()}),
		 -EACCES, "invalid access to packet, off=0 size=4, R4(id=0,off=0,r=0)\n", 0, PKT},
		/* Only the untouched start bounds the metadata. */
		{"packet_metadata_tested_against_a_moved_start",
		 pkt({bpf_ldx_mem(BPF_DW, 4, 1, 16), bpf_mov64_reg(5, 4), bpf_alu64_imm(BPF_ADD, 5, 4),
		      bpf_alu64_imm(BPF_ADD, 2, 1), bpf_jmp_reg(BPF_JGT, 5, 2, 2), bpf_ldx_mem(BPF_W, 0, 4, 0), exit_(),
		      mov(0, 0), exit_()}),
		 -EACCES, "R5 pointer comparison prohibited\n", 0, PKT},
		{"packet_context_word_of_four_bytes", pkt({bpf_ldx_mem(BPF_W, 0, 1, 0), exit_()}), -EACCES,
		 "invalid bpf_context access off=0 size=4\n", 0, PKT},
		/* A pointer known to lie beyond the end decides the next test
		 * with the end, whose other side is never walked. */
		{"packet_test_decided_by_a_pointer_beyond_the_end",
		 pkt({bpf_jmp_reg(BPF_JGT, 2, 3, 2), mov(0, 0), exit_(), bpf_jmp_reg(BPF_JGT, 2, 3, 1), exit_(), mov(0, 1),
		      exit_()}),
		 0, nullptr, 0, PKT | PRIV},
		{"packet_test_not_decided_by_a_pointer_at_the_end",
		 pkt({bpf_jmp_reg(BPF_JGE, 2, 3, 2), mov(0, 0), exit_(), bpf_jmp_reg(BPF_JGT, 2, 3, 1), exit_(), mov(0, 1),
		      exit_()}),
		 -EACCES, "R0 !read_ok\n", 0, PKT | PRIV},
		/* The first path to the test at 6 holds a pointer beyond the
		 * end, which decides it; the second holds one at the end,
		 * which does not, and may not be covered by the first. */
		{"packet_pointer_at_the_end_not_covered_by_one_beyond",
		 pkt({bpf_jmp_reg(BPF_JGE, 2, 3, 3), bpf_jmp_reg(BPF_JGT, 2, 3, 2), mov(0, 0), exit_(),
		      bpf_jmp_reg(BPF_JGT, 2, 3, 2), bpf_ldx_mem(BPF_B, 0, 2, 0), exit_(), mov(0, 0), exit_()}),
		 -EACCES, "R2 offset is outside of the packet\n", 0, PKT | PRIV | STATE_FREQ},

		/* Pointer leaks and misuse by an unprivileged loader. */
		{"pointer_passed_as_a_number", {bpf_mov64_reg(1, 10), bpf_call_helper(BPF_FUNC_get_smp_processor_id),
						mov(0, 0), exit_()},
		 -EACCES, "R1 leaks addr into helper function\n", 0, FILTER},
		{"pointer_passed_as_a_number_privileged",
		 {bpf_mov64_reg(1, 10), bpf_call_helper(BPF_FUNC_get_smp_processor_id), mov(0, 0), exit_()}, 0, nullptr,
		 0, FILTER | PRIV},
		{"pointer_added_into_the_stack",
		 {bpf_st_mem(BPF_DW, 10, -8, 0), bpf_atomic_op(BPF_DW, BPF_ADD, 10, 1, -8), mov(0, 0), exit_()}, -EACCES,
		 "R1 leaks addr into mem\n"},
		{"pointer_compared_with_a_number",
		 {mov(0, 0), bpf_jmp_reg(BPF_JGT, 1, 0, 0), exit_()}, -EACCES, "R1 pointer comparison prohibited\n"},
		{"number_compared_with_a_pointer",
		 {mov(0, 0), bpf_jmp_reg(BPF_JGT, 0, 1, 0), exit_()}, -EACCES, "R1 pointer comparison prohibited\n"},
		{"moved_stack_pointer_returned",
		 {bpf_mov64_reg(0, 10), bpf_alu64_imm(BPF_ADD, 0, -8), exit_()}, -EACCES,
		 "R0 leaks addr as return value\n"},
		{"pointer_returned_through_the_stack",
		 {bpf_stx_mem(BPF_DW, 10, 10, -8), bpf_ldx_mem(BPF_DW, 0, 10, -8), exit_()}, -EACCES,
		 "R0 leaks addr as return value\n"},
		{"pointer_spilled_and_read_as_a_word",
		 {bpf_stx_mem(BPF_DW, 10, 1, -8), bpf_ldx_mem(BPF_W, 0, 10, -8), exit_()}, -EACCES,
		 "invalid size of register fill\n"},

		/* Jumps and unreachable code. */
		{"conditional_jump_past_end", {mov(0, 0), bpf_jmp_imm(BPF_JEQ, 0, 0, 100), exit_()}, -EINVAL,
		 "jump out of range from insn 1 to 102\n"},
		{"conditional_jump_before_start", {mov(0, 0), bpf_jmp_imm(BPF_JEQ, 0, 0, -5), exit_()}, -EINVAL,
		 "jump out of range from insn 1 to -3\n"},
		{"conditional_back_edge_unprivileged", {mov(0, 0), bpf_jmp_imm(BPF_JEQ, 0, 1, -2), exit_()}, -EINVAL,
		 "back-edge from insn 1 to 0\n"},
		/* Only the 64-bit class has an exit. */
		{"jmp32_exit", {mov(0, 0), bpf_insn_make(BPF_JMP32 | BPF_EXIT, 0, 0, 0, 0)}, -EINVAL,
		 "last insn is not an exit or jmp\n"},
		{"unreachable_after_both_sides_exit",
		 {mov(0, 0), bpf_jmp_imm(BPF_JEQ, 1, 0, 1), exit_(), exit_(), mov(0, 1), exit_()}, -EINVAL,
		 "unreachable insn 4\n"},
		{"unreachable_behind_a_jump", {mov(0, 0), bpf_ja(2), mov(0, 1), mov(0, 2), exit_()}, -EINVAL,
		 "unreachable insn 2\n"},

		/* Helper arguments that do not match the helper. */
		{"helper_memory_is_the_context",
		 {mov(2, 8), bpf_call_helper(BPF_FUNC_probe_read), mov(0, 0), exit_()}, -EACCES,
		 "R1 type=ctx expected=fp, pkt, pkt_meta, map_key, map_value, mem, ringbuf_mem, buf, trusted_ptr_\n", 0, FILTER},
		{"helper_memory_is_a_number",
		 {mov(1, 0), mov(2, 8), bpf_call_helper(BPF_FUNC_probe_read), mov(0, 0), exit_()}, -EACCES,
		 "R1 type=scalar expected=fp, pkt, pkt_meta, map_key, map_value, mem, ringbuf_mem, buf, trusted_ptr_\n", 0, FILTER},
		{"helper_size_is_a_pointer",
		 {bpf_mov64_reg(1, 10), bpf_alu64_imm(BPF_ADD, 1, -8), bpf_mov64_reg(2, 10),
		  bpf_call_helper(BPF_FUNC_probe_read), mov(0, 0), exit_()},
		 -EACCES, "R2 type=fp expected=scalar\n", 0, FILTER},
		{"helper_size_negative",
		 {bpf_mov64_reg(1, 10), bpf_alu64_imm(BPF_ADD, 1, -8), mov(2, -1), bpf_call_helper(BPF_FUNC_probe_read),
		  mov(0, 0), exit_()},
		 -EACCES, "R2 min value is negative, either use unsigned or 'var &= const'\n", 0, FILTER},
		{"helper_size_past_the_top_of_the_frame",
		 {bpf_mov64_reg(1, 10), bpf_alu64_imm(BPF_ADD, 1, -8), mov(2, 9), bpf_call_helper(BPF_FUNC_probe_read),
		  mov(0, 0), exit_()},
		 -EINVAL, "invalid indirect access to stack R1 off=-8 size=9\n", 0, FILTER},
		{"helper_size_uninitialised",
		 {bpf_mov64_reg(1, 10), bpf_alu64_imm(BPF_ADD, 1, -8), bpf_call_helper(BPF_FUNC_probe_read), mov(0, 0),
		  exit_()},
		 -EACCES, "R2 !read_ok\n", 0, FILTER},
		{"helper_memory_uninitialised", {mov(2, 8), bpf_mov64_reg(1, 6), bpf_call_helper(BPF_FUNC_probe_read),
						 mov(0, 0), exit_()},
		 -EACCES, "R6 !read_ok\n", 0, FILTER},
		{"helper_reads_the_whole_frame",
		 {bpf_st_mem(BPF_DW, 10, -8, 3), bpf_st_mem(BPF_DW, 10, -16, 4), bpf_mov64_reg(1, 10),
		  bpf_alu64_imm(BPF_ADD, 1, -16), mov(2, 16), bpf_call_helper(BPF_FUNC_trace_printk), exit_()},
		 0, nullptr, 7, FILTER},
		{"helper_reads_one_byte_too_many",
		 {bpf_st_mem(BPF_DW, 10, -8, 3), bpf_mov64_reg(1, 10), bpf_alu64_imm(BPF_ADD, 1, -8), mov(2, 9),
		  bpf_call_helper(BPF_FUNC_trace_printk), exit_()},
		 -EINVAL, "invalid indirect access to stack R1 off=-8 size=9\n", 0, FILTER},

		/* Loops of a privileged loader end where the bounds say. */
		{"loop_bounded_by_an_unknown_number",
		 {bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_mov64_reg(6, 0), bpf_alu64_imm(BPF_AND, 6, 0xff), mov(0, 0),
		  bpf_alu64_imm(BPF_ADD, 0, 1), bpf_jmp_reg(BPF_JLT, 0, 6, -2), exit_()},
		 0, nullptr, 5, FILTER | PRIV},
		{"loop_counting_an_unknown_number_down",
		 {bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_alu64_imm(BPF_AND, 0, 15), bpf_alu64_imm(BPF_SUB, 0, 1),
		  bpf_jmp_imm(BPF_JSGT, 0, 0, -2), mov(0, 0), exit_()},
		 0, nullptr, 0, FILTER | PRIV},
		{"loop_whose_test_always_holds",
		 {bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_alu64_imm(BPF_OR, 0, 1), bpf_jmp_imm(BPF_JNE, 0, 0, -2),
		  exit_()},
		 -EINVAL, "infinite loop detected at insn 1\n", 0, FILTER | PRIV},
		/* Three paths reach the stack write through R6. The path
		 * with R8 <= 5 sets R6 to 8 itself and is walked first; its
		 * write makes R6 precise at insn 12. The path with R5 = 8 is
		 * pruned there, and its pruning carries that precision back
		 * through insn 10 to R5 in the checkpoint at 10. The path with
		 * R5 = 100 thus finds no checkpoint that covers it, and its
		 * write 84 bytes above the frame is refused. */
		{"precision_reaches_the_checkpoints_of_a_covered_path",
		 {bpf_mov64_reg(9, 1), bpf_ldx_mem(BPF_W, 8, 9, 4), bpf_ldx_mem(BPF_W, 7, 9, 8),
		  bpf_jmp_imm(BPF_JGT, 8, 5, 2), mov(6, 8), bpf_ja(6), bpf_jmp_imm(BPF_JGT, 7, 5, 2), mov(5, 8), bpf_ja(1),
		  mov(5, 100), bpf_mov64_reg(6, 5), bpf_ja(0), bpf_mov64_reg(2, 10), bpf_alu64_imm(BPF_ADD, 2, -16),
		  bpf_alu64_reg(BPF_ADD, 2, 6), bpf_st_mem(BPF_B, 2, 0, 1), mov(0, 0), exit_()},
		 -EACCES, "invalid write to stack R2 off=84 size=1\n", 0, FILTER | PRIV | STATE_FREQ},
		/* Reads of a covered path's continuation count for the
		 * checkpoints of that path. The path with R8 <= 5 loads
		 * through R6 at 11 and is walked first. The path with R6 =
		 * ctx passes a checkpoint at 10 and is pruned at 11; the read
		 * there reaches R6 in the checkpoint at 10. The path with R6
		 * = 0 thus is not covered at 10, and its load is refused. */
		{"liveness_reaches_the_checkpoints_of_a_covered_path",
		 {bpf_mov64_reg(9, 1), bpf_ldx_mem(BPF_W, 8, 9, 4), bpf_ldx_mem(BPF_W, 7, 9, 8),
		  bpf_jmp_imm(BPF_JGT, 8, 5, 2), bpf_mov64_reg(6, 9), bpf_ja(5), bpf_jmp_imm(BPF_JGT, 7, 5, 2),
		  bpf_mov64_reg(6, 9), bpf_ja(1), mov(6, 0), mov(5, 1), bpf_ldx_mem(BPF_B, 0, 6, 0), exit_()},
		 -EACCES, "R6 invalid mem access 'scalar'\n", 0, FILTER | PRIV | STATE_FREQ},
		/* A helper's read of a slot counts: the path that never
		 * wrote fp-8 is not covered where the paths meet (CAP_BPF
		 * alone may not read uninitialised stack). */
		{"helper_reads_a_slot_written_on_one_path_only",
		 {bpf_mov64_reg(9, 1), bpf_ldx_mem(BPF_W, 8, 9, 4), bpf_jmp_imm(BPF_JGT, 8, 5, 1),
		  bpf_st_mem(BPF_DW, 10, -8, 3), bpf_mov64_reg(1, 10), bpf_alu64_imm(BPF_ADD, 1, -8), mov(2, 8),
		  bpf_call_helper(BPF_FUNC_trace_printk), exit_()},
		 -EACCES, "invalid indirect read from stack R1 off -8+0 size 8\n", 0, FILTER | BPF_ONLY | STATE_FREQ},
		/* Zero bytes in a checkpoint do not cover unknown data: the
		 * path that stored 7 at fp-4 reads back no known 0, and its
		 * offset from the frame pointer is refused. */
		{"zero_bytes_in_a_checkpoint_do_not_cover_unknown_data",
		 {bpf_mov64_reg(9, 1), bpf_ldx_mem(BPF_W, 8, 9, 4), bpf_jmp_imm(BPF_JGT, 8, 5, 2),
		  bpf_st_mem(BPF_W, 10, -4, 0), bpf_ja(1), bpf_st_mem(BPF_W, 10, -4, 7), bpf_ldx_mem(BPF_W, 0, 10, -4),
		  bpf_mov64_reg(1, 10), bpf_alu64_imm(BPF_ADD, 1, -8), bpf_alu64_reg(BPF_ADD, 1, 0),
		  bpf_st_mem(BPF_B, 1, 0, 1), mov(0, 0), exit_()},
		 -EACCES, "R1 variable stack access prohibited for !root", 0, FILTER | BPF_ONLY | STATE_FREQ},
		/* A pointer into the callee's frame is not covered by one
		 * into the caller's at the same offset: the callee's fp-8 was
		 * never written. */
		{"stack_pointer_into_another_frame_not_covered",
		 {bpf_ldx_mem(BPF_W, 2, 1, 4), bpf_st_mem(BPF_DW, 10, -8, 0), bpf_mov64_reg(1, 10),
		  bpf_alu64_imm(BPF_ADD, 1, -8), bpf_call_rel(2), mov(0, 0), exit_(), bpf_jmp_imm(BPF_JGT, 2, 5, 2),
		  bpf_mov64_reg(6, 1), bpf_ja(2), bpf_mov64_reg(6, 10), bpf_alu64_imm(BPF_ADD, 6, -8),
		  bpf_ldx_mem(BPF_DW, 0, 6, 0), exit_()},
		 -EACCES, "invalid read from stack R6 off=-8 size=8\n", 0, FILTER | BPF_ONLY | STATE_FREQ},
		/* So does a load's: the same with the slot loaded into R0. */
		{"load_reads_a_slot_written_on_one_path_only",
		 {bpf_mov64_reg(9, 1), bpf_ldx_mem(BPF_W, 8, 9, 4), bpf_jmp_imm(BPF_JGT, 8, 5, 1),
		  bpf_st_mem(BPF_DW, 10, -8, 3), bpf_ldx_mem(BPF_DW, 0, 10, -8), exit_()},
		 -EACCES, "invalid read from stack R10 off=-8 size=8\n", 0, FILTER | BPF_ONLY | STATE_FREQ},
		/* A slot beyond a checkpoint's stack: the path with R8 <= 5
		 * reaches 6 without fp-16 and is walked first; the one that
		 * spilled the context pointer there is covered at 6. The
		 * continuation was proven for any number in fp-16 (a loader
		 * with CAP_PERFMON reads uninitialised stack as unknown), so
		 * the pointer's bits are one of them; what it may do with a
		 * number stays allowed, using it as a pointer does not. */
		{"pointer_beyond_a_checkpoints_stack_read_as_a_number",
		 {bpf_mov64_reg(9, 1), bpf_ldx_mem(BPF_W, 8, 9, 4), bpf_jmp_imm(BPF_JGT, 8, 5, 2), mov(2, 0), bpf_ja(1),
		  bpf_stx_mem(BPF_DW, 10, 9, -16), bpf_ldx_mem(BPF_DW, 1, 10, -16), bpf_jmp_imm(BPF_JEQ, 1, 0, 1),
		  mov(0, 3), mov(0, 4), exit_()},
		 0, nullptr, 4, FILTER | PRIV | STATE_FREQ},
		/* The other way round the checkpoint holds the pointer and
		 * the path without the slot is not covered: walked on, its
		 * number is no address. */
		{"pointer_in_a_checkpoint_covers_no_path_without_the_slot",
		 {bpf_mov64_reg(9, 1), bpf_ldx_mem(BPF_W, 8, 9, 4), bpf_jmp_imm(BPF_JGT, 8, 5, 2),
		  bpf_stx_mem(BPF_DW, 10, 9, -16), bpf_ja(1), mov(2, 0), bpf_ldx_mem(BPF_DW, 1, 10, -16),
		  bpf_ldx_mem(BPF_B, 0, 1, 0), exit_()},
		 -EACCES, "R1 invalid mem access 'scalar'\n", 0, FILTER | PRIV | STATE_FREQ},
		/* Without CAP_PERFMON the continuation may not read the slot
		 * at all, so no such cover can be proven. */
		{"pointer_beyond_a_checkpoints_stack_unread_without_perfmon",
		 {bpf_mov64_reg(9, 1), bpf_ldx_mem(BPF_W, 8, 9, 4), bpf_jmp_imm(BPF_JGT, 8, 5, 2), mov(2, 0), bpf_ja(1),
		  bpf_stx_mem(BPF_DW, 10, 9, -16), bpf_ldx_mem(BPF_DW, 1, 10, -16), mov(0, 0), exit_()},
		 -EACCES, "invalid read from stack R10 off=-16 size=8\n", 0, FILTER | BPF_ONLY | STATE_FREQ},
		/* CAP_BPF alone keeps addresses hidden. */
		{"pointer_returned_with_cap_bpf_alone", {bpf_mov64_reg(0, 10), exit_()}, -EACCES,
		 "R0 leaks addr as return value\n", 0, BPF_ONLY},
		{"variable_stack_offset_with_cap_bpf_alone",
		 {bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_alu64_imm(BPF_AND, 0, 8), bpf_mov64_reg(3, 10),
		  bpf_alu64_imm(BPF_ADD, 3, -16), bpf_alu64_reg(BPF_ADD, 3, 0), mov(0, 0), exit_()},
		 -EACCES, "R3 variable stack access prohibited for !root", 0, FILTER | BPF_ONLY},
		{"variable_stack_read_of_written_slots",
		 {bpf_st_mem(BPF_DW, 10, -16, 1), bpf_st_mem(BPF_DW, 10, -8, 2), bpf_call_helper(BPF_FUNC_get_prandom_u32),
		  bpf_alu64_imm(BPF_AND, 0, 8), bpf_mov64_reg(3, 10), bpf_alu64_imm(BPF_ADD, 3, -16),
		  bpf_alu64_reg(BPF_ADD, 3, 0), bpf_ldx_mem(BPF_DW, 0, 3, 0), exit_()},
		 0, nullptr, 1, FILTER | PRIV},
	});
	return cases;
}

} // namespace

TEST(BpfVerifier, TheCorpusGetsItsVerdicts)
{
	TestOps ops;
	u8 ctx[ctx_size];

	for (int i = 0; i < ctx_size; i++)
		ctx[i] = (u8)i;
	for (const Case &c : corpus()) {
		Verdict v = check(c.insns, 1, c.mode);
		Verdict unpruned = check(c.insns, 0, c.mode | NO_PRUNE);
		Verdict frequent = check(c.insns, 0, c.mode | STATE_FREQ);
		Packet packet;

		EXPECT_EQ(v.err, c.err) << c.name << "\n" << v.log;
		/* Without checkpoints a repeating loop runs into the budget
		 * instead of being recognised: refused either way. A
		 * checkpoint at every pruning point prunes all it can. */
		EXPECT_EQ(unpruned.err == 0, v.err == 0) << c.name << ": the verdict changed without checkpoints";
		EXPECT_EQ(frequent.err == 0, v.err == 0) << c.name << ": the verdict changed with checkpoints everywhere";
		bpf_jit_free(unpruned.prog);
		bpf_jit_free(frequent.prog);
		if (c.err) {
			EXPECT_NE(v.log.find(c.line), std::string::npos) << c.name << ": " << v.log;
			bpf_jit_free(v.prog);
			continue;
		}
		if (v.err) {
			bpf_jit_free(v.prog);
			continue;
		}
		EXPECT_EQ(run(&v.prog, (c.mode & (PKT | PKT_RO))	? (const void *)&packet.ctx
				       : (c.mode & FILTER) ? (const void *)ctx
							   : (const void *)0x10),
			  c.result)
			<< "result of " << c.name;
		bpf_jit_free(v.prog);
	}
	/* The corpus is big enough to mean something. */
	EXPECT_GE(corpus().size(), 300u);
}

/* Every accepted program of the corpus, loaded once with the JIT off
 * and once with it on (blinded too), gives the same R0 and leaves the
 * packet as the interpreter does; each is JIT-ed, those with calls one
 * image a subprogram. */
/* The code of a JIT-ed program: every function's, in order. */
static std::vector<u8> jited_code(const struct bpf_prog *prog)
{
	std::vector<u8> code;
	u32 n = prog->aux->real_func_cnt;

	for (u32 i = 0; i < (n ? n : 1); i++) {
		const struct bpf_prog *f = n ? prog->aux->func[i] : prog;
		const u8 *image = (const u8 *)(void *)f->bpf_func;

		code.insert(code.end(), image, image + f->jited_len);
	}
	return code;
}

TEST(BpfVerifier, EveryAcceptedProgramRunsTheSameJitedAsInterpreted)
{
	TestOps ops;
	u8 ctx[ctx_size];
	int compared = 0, interpreted = 0, reblinded = 0;

	for (int i = 0; i < ctx_size; i++)
		ctx[i] = (u8)i;
	for (const Case &c : corpus()) {
		bool calls = std::any_of(c.insns.begin(), c.insns.end(), [](const struct bpf_insn &in) {
			return bpf_pseudo_call(&in);
		});
		/* An arithmetic or jump operand the program states becomes a
		 * random constant and its mask: the code must change. */
		bool constants = std::any_of(c.insns.begin(), c.insns.end(), [](const struct bpf_insn &in) {
			u8 cls = BPF_CLASS(in.code);
			bool alu = cls == BPF_ALU || cls == BPF_ALU64, jmp = cls == BPF_JMP || cls == BPF_JMP32;

			return in.imm != 0 && BPF_SRC(in.code) == BPF_K && (alu || jmp) && BPF_OP(in.code) != BPF_END &&
			       !(jmp && (BPF_OP(in.code) == BPF_CALL || BPF_OP(in.code) == BPF_EXIT ||
					 BPF_OP(in.code) == BPF_JA));
		});
		std::vector<u8> plain;

		if (c.err)
			continue;
		for (unsigned blind : {0u, (unsigned)BLIND}) {
			Verdict vi = check(c.insns, 0, c.mode);
			Verdict vj = check(c.insns, 0, c.mode | JIT | blind);
			int ei = 0, ej = 0;

			ASSERT_EQ(vi.err, vj.err) << c.name;
			if (vi.err) {
				bpf_prog_free(vi.prog);
				bpf_prog_free(vj.prog);
				continue;
			}
			vi.prog = bpf_prog_select_runtime(vi.prog, &ei);
			vj.prog = bpf_prog_select_runtime(vj.prog, &ej);
			EXPECT_EQ(ei, 0) << c.name;
			EXPECT_EQ(ej, 0) << c.name;
			EXPECT_FALSE(vi.prog->jited) << c.name;
			if (calls)
				EXPECT_GE(vj.prog->aux->real_func_cnt, 2u) << c.name;
			if (!vj.prog->jited) {
				ADD_FAILURE() << c.name << ": not JIT-ed";
				interpreted++;
			} else {
				Packet pi, pj;
				const void *ci = (c.mode & (PKT | PKT_RO)) ? (const void *)&pi.ctx
						 : (c.mode & FILTER)	   ? (const void *)ctx
									   : (const void *)0x10;
				const void *cj = (c.mode & (PKT | PKT_RO)) ? (const void *)&pj.ctx : ci;

				EXPECT_EQ(jit_r0(vj.prog, cj), interp_r0(vi.prog, ci)) << c.name << (blind ? " blinded" : "");
				EXPECT_EQ(0, memcmp(pi.buf, pj.buf, sizeof(pi.buf))) << c.name << ": the packet";
				EXPECT_EQ((u32)jit_r0(vj.prog, cj), c.result) << c.name;
				compared++;
				std::vector<u8> code = jited_code(vj.prog);
				if (!blind) {
					plain = code;
				} else if (constants && !plain.empty()) {
					EXPECT_NE(plain, code) << c.name << ": blinding left the code as it was";
					reblinded++;
				}
			}
			bpf_prog_free(vi.prog);
			bpf_prog_free(vj.prog);
		}
	}
	printf("compared %d JIT-ed programs, %d left to the interpreter, %d blinded into other code\n", compared,
	       interpreted, reblinded);
	EXPECT_GT(compared, 180);
	EXPECT_GT(reblinded, 60);
}

/* The running processor's number lies below the number of processor ids:
 * a path taken only for a larger one is never walked, so its fault (an
 * unset register read) does not refuse the program. */
TEST(BpfVerifier, AProcessorNumberIsBelowTheNumberOfProcessors)
{
	static const struct bpf_func_proto cpu_proto = {.func = test_rand, .ret_type = RET_INTEGER};
	TestOps ops;
	const Prog insns = {bpf_call_helper(BPF_FUNC_get_smp_processor_id),
			    bpf_jmp_imm(BPF_JGT, 0, (s32)(nr_cpu_ids - 1), 1), exit_(), bpf_mov64_reg(0, 9), exit_()};

	bpf_host_func_proto = [](enum bpf_func_id id, const struct bpf_prog *prog) {
		return id == BPF_FUNC_get_smp_processor_id ? &cpu_proto : test_func_proto(id, prog);
	};
	Verdict v = check(insns, 2, PRIV | FILTER);
	EXPECT_EQ(v.err, 0) << v.log;
	EXPECT_NE(v.log.find("R0_w=scalar(smin=smin32=0,smax=umax=smax32=umax32=" + std::to_string(nr_cpu_ids - 1)),
		  std::string::npos)
		<< v.log;
	bpf_prog_free(v.prog);
}

/* Under the test option every 32-bit result nothing reads whole gets
 * garbage in its upper half: every accepted corpus program still gives
 * the same 64-bit R0 and leaves the packet alike, interpreted and JIT-ed.
 * A result that is read whole (here by a shift) keeps its zeros. */
TEST(BpfVerifier, UpperHalvesNothingReadsMayHoldGarbage)
{
	TestOps ops;
	u8 ctx[ctx_size];
	int compared = 0;

	for (int i = 0; i < ctx_size; i++)
		ctx[i] = (u8)i;
	for (const Case &c : corpus()) {
		if (c.err)
			continue;
		for (unsigned jit : {0u, (unsigned)JIT}) {
			Verdict plain = check(c.insns, 0, c.mode);
			Verdict rnd = check(c.insns, 0, c.mode | RND_HI32 | jit);
			Packet pp, pr;
			int err = 0;

			ASSERT_EQ(rnd.err, plain.err) << c.name << "\n" << rnd.log;
			if (!plain.err) {
				const void *cp = (c.mode & (PKT | PKT_RO)) ? (const void *)&pp.ctx
						 : (c.mode & FILTER)	   ? (const void *)ctx
									   : (const void *)0x10;
				const void *cr = (c.mode & (PKT | PKT_RO)) ? (const void *)&pr.ctx : cp;

				rnd.prog = bpf_prog_select_runtime(rnd.prog, &err);
				ASSERT_EQ(err, 0) << c.name;
				EXPECT_EQ(rnd.prog->jited ? jit_r0(rnd.prog, cr) : interp_r0(rnd.prog, cr), interp_r0(plain.prog, cp))
					<< c.name << (jit ? " JIT-ed" : "");
				EXPECT_EQ(0, memcmp(pp.buf, pr.buf, sizeof(pp.buf))) << c.name;
				compared++;
			}
			bpf_prog_free(plain.prog);
			bpf_prog_free(rnd.prog);
		}
	}
	EXPECT_GT(compared, 200);

	/* w0 = -1 read whole by the shift: zeros above, so R0 = 0. w1 read
	 * only as 32 bits gets the garbage; R0, read whole at the exit,
	 * does not. */
	Verdict kept = check({bpf_mov32_imm(0, -1), bpf_alu64_imm(BPF_RSH, 0, 32), exit_()}, 0, RND_HI32);
	ASSERT_EQ(kept.err, 0);
	EXPECT_EQ(kept.prog->len, 3u);
	EXPECT_EQ(interp_r0(kept.prog, nullptr), 0u);
	bpf_prog_free(kept.prog);
	Verdict filled = check({bpf_mov32_imm(1, -1), bpf_mov32_reg(0, 1), exit_()}, 0, RND_HI32);
	ASSERT_EQ(filled.err, 0);
	EXPECT_EQ(filled.prog->len, 6u);
	EXPECT_EQ(filled.prog->insnsi[1].dst_reg, BPF_REG_AX);
	EXPECT_EQ(interp_r0(filled.prog, nullptr), 0xffffffffu);
	bpf_prog_free(filled.prog);
}

/* Three subprograms become three records, each call in each image a
 * direct call of its callee's image; the main program's instructions
 * then show each call with its callee's number, and its verified
 * distance in the offset. */
TEST(BpfVerifier, EachSubprogramIsCompiledAndItsCallsBound)
{
	/* main: r0 = f1(2) + f2(3); f1: r0 = f2(r1) * 10; f2: r0 = r1 + 1 */
	Prog p = {mov(1, 2),		  bpf_call_rel(5),	   bpf_mov64_reg(6, 0), mov(1, 3),
		  bpf_call_rel(5),	  bpf_alu64_reg(BPF_ADD, 0, 6), exit_(),
		  /* f1 at 7 */ bpf_call_rel(2), bpf_alu64_imm(BPF_MUL, 0, 10), exit_(),
		  /* f2 at 10 */ bpf_mov64_reg(0, 1), bpf_alu64_imm(BPF_ADD, 0, 1), exit_()};
	Verdict v = check(p, 1, PRIV | JIT);
	int err = 0;

	ASSERT_EQ(v.err, 0) << v.log;
	v.prog = bpf_prog_select_runtime(v.prog, &err);
	ASSERT_EQ(err, 0);
	ASSERT_TRUE(v.prog->jited);
	struct bpf_prog_aux *aux = v.prog->aux;
	ASSERT_EQ(aux->func_cnt, 3u);
	EXPECT_EQ(aux->real_func_cnt, 3u);
	EXPECT_EQ((void *)v.prog->bpf_func, (void *)aux->func[0]->bpf_func);
	/* f1(2) = 30, f2(3) = 4 */
	EXPECT_EQ(jit_r0(v.prog, nullptr), 34u);

	/* Every call's target is a subprogram's image. */
	int calls = 0;
	for (u32 i = 0; i < 3; i++) {
		const u8 *img = (const u8 *)(void *)aux->func[i]->bpf_func;
		u32 len = aux->func[i]->jited_len;

		EXPECT_TRUE(aux->func[i]->is_func);
		EXPECT_EQ(aux->func[i]->aux->func, aux->func);
		for (u32 k = 0; k + 5 <= len; k++) {
			s32 rel;

			if (img[k] != 0xe8)
				continue;
			memcpy(&rel, img + k + 1, 4);
			const u8 *target = img + k + 5 + rel;
			for (u32 t = 1; t < 3; t++)
				calls += target == (const u8 *)(void *)aux->func[t]->bpf_func;
		}
	}
	EXPECT_EQ(calls, 3);

	struct Call {
		u32 at;
		s32 imm;
		s16 off;
	} dumped[] = {{1, 1, 5}, {4, 2, 5}, {7, 2, 2}};
	for (const Call &c : dumped) {
		EXPECT_EQ(v.prog->insnsi[c.at].imm, c.imm) << c.at;
		EXPECT_EQ(v.prog->insnsi[c.at].off, c.off) << c.at;
	}
	bpf_prog_free(v.prog);

	/* Without the JIT the calls are the interpreter's, and the result
	 * the same. */
	Verdict i = check(p, 1, PRIV);
	ASSERT_EQ(i.err, 0) << i.log;
	i.prog = bpf_prog_select_runtime(i.prog, &err);
	EXPECT_FALSE(i.prog->jited);
	EXPECT_EQ(interp_r0(i.prog, nullptr), 34u);
	bpf_prog_free(i.prog);
}

/* Pointer arithmetic of a loader that may not bypass speculation guards
 * is rewritten: with a constant offset register, AX takes the distance
 * and the pointer moves by it; with a variable one, the offset is masked
 * against the limit the walk recorded, so that an offset outside
 * [0, limit] (which only a mispredicted path can hold) moves the pointer
 * by 0. The rewritten sequence is run alone for each operand order and
 * sign, on offsets inside and outside the limit. */
TEST(BpfVerifier, PointerArithmeticIsMaskedAgainstSpeculation)
{
	TestOps ops;
	Prog p = {bpf_mov64_imm(4, -16), bpf_mov64_reg(3, 10), bpf_alu64_reg(BPF_ADD, 3, 4), bpf_st_mem(BPF_B, 3, 0, 1),
		  bpf_ldx_mem(BPF_B, 0, 10, -16), exit_()};
	Verdict v = check(p, 1, FILTER | BPF_ONLY);

	ASSERT_EQ(v.err, 0) << v.log;
	const struct bpf_insn *in = v.prog->insnsi;
	ASSERT_EQ(v.prog->len, p.size() + 1);
	EXPECT_EQ(in[2].code, BPF_ALU | BPF_MOV | BPF_K);
	EXPECT_EQ(in[2].dst_reg, BPF_REG_AX);
	EXPECT_EQ(in[2].imm, 16);
	/* A negative offset: the pointer moves down by AX. */
	EXPECT_EQ(in[3].code, BPF_ALU64 | BPF_SUB | BPF_X);
	EXPECT_EQ(in[3].src_reg, BPF_REG_AX);
	int err = 0;
	v.prog = bpf_prog_select_runtime(v.prog, &err);
	EXPECT_EQ(bpf_prog_run(v.prog, nullptr), 1u);
	bpf_prog_free(v.prog);
	/* A privileged loader's arithmetic stays as it is. */
	Verdict priv = check(p, 1, FILTER | PRIV);
	EXPECT_EQ(priv.prog->len, p.size());
	bpf_prog_free(priv.prog);

	const u32 limit = 7;
	struct Case {
		const char *name;
		struct bpf_insn insn;
		u8 state;
		s64 sign; /* the pointer moves by sign * offset */
	} cases[] = {
		{"pointer += offset", bpf_alu64_reg(BPF_ADD, 3, 2), BPF_ALU_SANITIZE_SRC, 1},
		{"offset += pointer", bpf_alu64_reg(BPF_ADD, 2, 3), BPF_ALU_SANITIZE_DST, 1},
		{"pointer -= offset", bpf_alu64_reg(BPF_SUB, 3, 2), BPF_ALU_SANITIZE_SRC, -1},
		/* An offset known to be negative is masked as its negation. */
		{"pointer += negative offset", bpf_alu64_reg(BPF_ADD, 3, 2), BPF_ALU_SANITIZE_SRC | BPF_ALU_NEG_VALUE, -1},
		{"pointer -= negative offset", bpf_alu64_reg(BPF_SUB, 3, 2), BPF_ALU_SANITIZE_SRC | BPF_ALU_NEG_VALUE, 1},
	};
	for (const Case &c : cases) {
		struct bpf_insn_aux_data aux = {};
		struct bpf_insn buf[10];

		aux.alu_state = c.state;
		aux.alu_limit = limit;
		u32 n = masked_ptr_alu(&c.insn, &aux, buf);
		ASSERT_GT(n, 1u) << c.name;
		Prog seq(buf, buf + n);
		seq.push_back(exit_());
		for (s64 off : {0LL, 3LL, 7LL, 8LL, 100LL, -1LL, -4096LL, 1LL << 40, -(1LL << 40)}) {
			u64 regs[MAX_BPF_EXT_REG] = {};
			u64 stack[8];
			const u64 ptr = 0x100000;
			bool neg = c.state & BPF_ALU_NEG_VALUE;
			/* The masked quantity: the offset, negated when known
			 * negative. */
			s64 m = neg ? -off : off;
			bool inside = m >= 0 && m <= (s64)limit;
			const u8 pr = 3, orr = 2;

			regs[BPF_REG_FP] = (u64)(unsigned long)(stack + 8);
			regs[pr] = ptr;
			regs[orr] = (u64)off;
			___bpf_prog_run(regs, seq.data());
			u8 result = c.insn.dst_reg;
			EXPECT_EQ(regs[result], ptr + (u64)(c.sign * (inside ? m : 0))) << c.name << ", offset " << off;
			/* The offset register is left as it was. */
			if (c.state != BPF_ALU_SANITIZE_DST)
				EXPECT_EQ(regs[orr], (u64)off) << c.name;
		}
	}
	/* No pointer computed: nothing to mask. */
	struct bpf_insn_aux_data none = {};
	struct bpf_insn buf[10], add = bpf_alu64_reg(BPF_ADD, 3, 2);
	none.alu_state = BPF_ALU_NON_POINTER;
	EXPECT_EQ(masked_ptr_alu(&add, &none, buf), 0u);
}

/* A branch the walk took one side of: a privileged program ends with a
 * plain jump there and without the code no path reached (and without
 * the jumps that then lead to the next instruction); an unprivileged one
 * keeps its length, with self-jumps in place of the dead code. Both
 * still compute what they did. */
TEST(BpfVerifier, DeadCodeGoesForPrivilegedLoadersAndIsTrappedForOthers)
{
	TestOps ops;
	struct Case {
		const char *name;
		Prog insns;
		Prog priv; /* the privileged program after the check */
		u32 result;
	} cases[] = {
		{"always taken",
		 {mov(0, 1), bpf_jmp_imm(BPF_JEQ, 0, 1, 2), mov(0, 2), mov(0, 3), bpf_alu64_imm(BPF_ADD, 0, 10), exit_()},
		 {mov(0, 1), bpf_alu64_imm(BPF_ADD, 0, 10), exit_()},
		 11},
		{"never taken",
		 {mov(0, 1), bpf_jmp_imm(BPF_JEQ, 0, 2, 2), mov(0, 5), exit_(), mov(0, 9), exit_()},
		 {mov(0, 1), mov(0, 5), exit_()},
		 5},
		/* A live jump across the dead code keeps its target. */
		{"jump across",
		 {bpf_ldx_mem(BPF_W, 0, 1, 0), bpf_jmp_imm(BPF_JGT, 0, 5, 4), mov(2, 1), bpf_jmp_imm(BPF_JEQ, 2, 1, 1),
		  mov(0, 9), mov(0, 5), exit_()},
		 {bpf_ldx_mem(BPF_W, 0, 1, 0), bpf_jmp_imm(BPF_JGT, 0, 5, 2), mov(2, 1), mov(0, 5), exit_()},
		 5},
	};
	u8 ctx[ctx_size] = {};

	for (const Case &c : cases) {
		Verdict priv = check(c.insns, 1, FILTER | PRIV);
		Verdict unpriv = check(c.insns, 1, FILTER);

		ASSERT_EQ(priv.err, 0) << c.name << "\n" << priv.log;
		ASSERT_EQ(unpriv.err, 0) << c.name << "\n" << unpriv.log;
		EXPECT_EQ(priv.prog->len, c.priv.size()) << c.name;
		for (size_t i = 0; i < c.priv.size() && i < priv.prog->len; i++)
			EXPECT_EQ(0, memcmp(&priv.prog->insnsi[i], &c.priv[i], sizeof(c.priv[i]))) << c.name << " insn " << i;
		ASSERT_EQ(unpriv.prog->len, c.insns.size()) << c.name;
		for (size_t i = 0; i < c.insns.size(); i++) {
			const struct bpf_insn trap = bpf_ja(-1);
			bool dead = !memcmp(&unpriv.prog->insnsi[i], &trap, sizeof(trap));
			bool kept = !memcmp(&unpriv.prog->insnsi[i], &c.insns[i], sizeof(trap)) ||
				    BPF_CLASS(c.insns[i].code) == BPF_JMP;
			EXPECT_TRUE(dead || kept) << c.name << " insn " << i;
		}
		EXPECT_EQ(run(&priv.prog, ctx), c.result) << c.name;
		EXPECT_EQ(run(&unpriv.prog, ctx), c.result) << c.name;
		bpf_jit_free(priv.prog);
		bpf_jit_free(unpriv.prog);
	}
}

TEST(BpfVerifier, TheLogNamesEachInstructionBeforeItsFault)
{
	Verdict v = check({mov(0, 0), bpf_mov64_reg(0, 4), exit_()});
	const char *stats = "processed 2 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0\n";

	EXPECT_EQ(v.err, -EACCES);
	EXPECT_EQ(v.log, std::string("0: (b7) r0 = 0                         ; R0_w=P0\n1: (bf) r0 = r4\nR4 !read_ok\n") +
				 stats);
	bpf_jit_free(v.prog);

	/* Without a log nothing is written, and the verdict is the same. */
	v = check({bpf_mov64_reg(0, 4), exit_()}, 0);
	EXPECT_EQ(v.err, -EACCES);
	EXPECT_EQ(v.log, "");
	bpf_jit_free(v.prog);

	/* A passing program's trace is dropped: only the statistics stay.
	 * The detailed level keeps it, with the branch walked second. */
	v = check({mov(0, 0), bpf_jmp_imm(BPF_JEQ, 1, 0, 0), exit_()}, 1, PRIV);
	EXPECT_EQ(v.err, 0);
	EXPECT_EQ(v.log, "processed 4 insns (limit 1000000) max_states_per_insn 0 total_states 0 peak_states 0 mark_read 0\n");
	bpf_jit_free(v.prog);
	v = check({mov(0, 0), bpf_jmp_imm(BPF_JEQ, 1, 0, 0), exit_()}, 2, PRIV);
	EXPECT_EQ(v.err, 0);
	EXPECT_NE(v.log.find("2: (95) exit\n\nfrom 1 to 2: R0_w=0 R1=ctx() R10=fp0\n2: R0_w=0 R1=ctx() R10=fp0\n"
			     "2: (95) exit\n"),
		  std::string::npos)
		<< v.log;
	bpf_jit_free(v.prog);
}

/* The state after an instruction: what it touched, on its own line when
 * something was printed in between, with the whole frame where a popped
 * branch or a call begins. Level 1 keeps only a refused path's trace;
 * level 2 keeps every path's, says where each popped branch came from and
 * shows its frame. */
struct LogCase {
	const char *name;
	Prog insns;
	u32 level;
	unsigned mode;
	int err;
	const char *text; /* a run of whole lines of the log */
};

const std::vector<LogCase> &log_corpus()
{
	static const Prog branch_to_fault = {bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_jmp_imm(BPF_JGT, 0, 3, 2),
					     mov(0, 0), exit_(), bpf_mov64_reg(0, 2), exit_()};
	static const Prog call = {mov(1, 5), bpf_call_rel(1), exit_(), bpf_mov64_reg(0, 1), exit_()};
	static const std::vector<LogCase> cases = {
		{"a written register follows its instruction at column 40", {mov(0, 1), exit_()}, 2, PRIV, 0,
		 "0: (b7) r0 = 1                         ; R0_w=1\n1: (95) exit\n"},
		{"an unprivileged loader's numbers are precise", {mov(0, 1), bpf_mov64_reg(0, 3), exit_()}, 1, UNPRIV,
		 -EACCES, "0: (b7) r0 = 1                         ; R0_w=P1\n1: (bf) r0 = r3\nR3 !read_ok\n"},
		{"a long instruction moves the state to the next multiple of 8",
		 {bpf_st_mem(BPF_DW, 10, -512, S32_MIN), mov(0, 0), exit_()}, 2, PRIV, 0,
		 "0: (7a) *(u64 *)(r10 -512) = -2147483648       ; R10=fp0 fp-512_w=0xffffffff80000000\n"},
		{"only the registers an instruction touched are shown",
		 {mov(0, 1), mov(2, 2), bpf_alu64_reg(BPF_ADD, 0, 2), exit_()}, 2, PRIV, 0,
		 "2: (0f) r0 += r2                       ; R0_w=3 R2_w=2\n"},
		{"a narrow number spilled keeps the slot's other bytes",
		 {bpf_st_mem(BPF_W, 10, -16, 5), mov(0, 0), exit_()}, 2, PRIV, 0,
		 "0: (62) *(u32 *)(r10 -16) = 5          ; R10=fp0 fp-16=????5\n"},
		{"an unprivileged store is plain data", {bpf_st_mem(BPF_W, 10, -16, 5), mov(0, 0), exit_()}, 2, UNPRIV, 0,
		 "0: (62) *(u32 *)(r10 -16) = 5          ; R10=fp0 fp-16=????mmmm\n"},
		{"a spilled pointer shows its register", {bpf_stx_mem(BPF_DW, 10, 1, -8), mov(0, 0), exit_()}, 2, PRIV, 0,
		 "0: (7b) *(u64 *)(r10 -8) = r1          ; R1=ctx() R10=fp0 fp-8_w=ctx()\n"},
		{"a popped branch begins with its whole frame", branch_to_fault, 1, PRIV | FILTER, -EACCES,
		 "1: (25) if r0 > 0x3 goto pc+2\n4: R0_w=scalar(umin=4) R10=fp0\n4: (bf) r0 = r2\nR2 !read_ok\n"},
		{"the detailed trace says where a popped branch came from", branch_to_fault, 2, PRIV | FILTER, -EACCES,
		 "3: (95) exit\n\nfrom 1 to 4: R0_w=scalar(umin=4) R10=fp0\n4: R0_w=scalar(umin=4) R10=fp0\n4: (bf) r0 = r2\n"},
		{"a call shows both frames", call, 2, PRIV, 0,
		 "1: (85) call pc+1\ncaller:\n R10=fp0\ncallee:\n frame1: R1_w=5 R10=fp0\n3: frame1: R1_w=5 R10=fp0\n"},
		{"a return shows both frames and where it goes", call, 2, PRIV, 0,
		 "4: (95) exit\nreturning from callee:\n frame1: R0_w=5 R1_w=5 R10=fp0\nto caller at 2:\n R0_w=5 R10=fp0\n"
		 "\nfrom 4 to 2: R0_w=5 R10=fp0\n2: R0_w=5\n2: (95) exit\n"},
		{"a linked copy shows its offset, and the known value a branch gave it",
		 {bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_mov64_reg(1, 0), bpf_alu64_imm(BPF_ADD, 1, 5),
		  bpf_jmp_imm(BPF_JNE, 0, 3, 1), bpf_mov64_reg(2, 1), mov(0, 0), exit_()},
		 2, PRIV | FILTER, 0,
		 "1: (bf) r1 = r0                        ; R0_w=scalar(id=1) R1_w=scalar(id=1)\n"
		 "2: (07) r1 += 5                        ; R1_w=scalar(id=1+5)\n"
		 "3: (55) if r0 != 0x3 goto pc+1         ; R0_w=3\n"
		 "4: (bf) r2 = r1                        ; R1_w=8 R2_w=8\n"},
		{"a refused path keeps its calls' frames", {mov(1, 5), bpf_call_rel(1), exit_(), bpf_mov64_reg(0, 2), exit_()},
		 1, PRIV, -EACCES, "callee:\n frame1: R1_w=5 R10=fp0\n3: frame1: R1_w=5 R10=fp0\n3: (bf) r0 = r2\nR2 !read_ok\n"},
	};
	return cases;
}

TEST(BpfVerifier, TheLogShowsTheStateEachInstructionLeaves)
{
	TestOps ops;

	for (const LogCase &c : log_corpus()) {
		Verdict v = check(c.insns, c.level, c.mode);

		EXPECT_EQ(v.err, c.err) << c.name << "\n" << v.log;
		EXPECT_NE(v.log.find(c.text), std::string::npos) << c.name << ":\n" << v.log;
		bpf_jit_free(v.prog);
	}
}

/* Every state after an instruction, for the whole corpus at the detailed
 * level, starts in a column that is a multiple of 8 and at least 40, with
 * no more than 3 places more than the instruction needs; without a trace
 * level no state is shown. */
TEST(BpfVerifier, StatesAfterInstructionsLineUp)
{
	TestOps ops;
	unsigned shown = 0;

	for (const Case &c : corpus()) {
		Verdict v = check(c.insns, 2, c.mode);
		size_t pos = 0;

		bpf_jit_free(v.prog);
		while (pos < v.log.size()) {
			size_t end = v.log.find('\n', pos), semi;
			std::string line = v.log.substr(pos, end == std::string::npos ? std::string::npos : end - pos);

			pos = end == std::string::npos ? v.log.size() : end + 1;
			semi = line.find(" ;");
			if (line.empty() || !isdigit((unsigned char)line[0]) || line.find(": (") == std::string::npos ||
			    semi == std::string::npos)
				continue;
			size_t insn_end = line.find_last_not_of(' ', semi) + 1, col = semi + 2;

			shown++;
			EXPECT_EQ(col % 8, 0u) << c.name << ": " << line;
			EXPECT_GE(col, 40u) << c.name << ": " << line;
			EXPECT_LT(col, std::max<size_t>(insn_end + 4, 40) + 8) << c.name << ": " << line;
			EXPECT_GE(col, insn_end + 4) << c.name << ": " << line;
		}
		v = check(c.insns, 4, c.mode);
		EXPECT_EQ(v.log.find(" ;"), std::string::npos) << c.name << ": " << v.log;
		bpf_jit_free(v.prog);
	}
	EXPECT_GT(shown, 1000u);
}

/* The trace at the detailed level: each branch popped says where it came
 * from, and a path covered by a checkpoint says so. */
TEST(BpfVerifier, APathCoveredByACheckpointIsCalledSafe)
{
	TestOps ops;
	/* Both sides of the test at 1 set R0 to 1 and meet at 5 in the same
	 * state; the second arrival is covered. */
	Prog p = {bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_jmp_imm(BPF_JGT, 0, 3, 2), mov(0, 1), bpf_ja(1),
		  mov(0, 1), mov(3, 0), mov(4, 0), mov(5, 0), bpf_jmp_imm(BPF_JEQ, 3, 0, 0), mov(0, 0), exit_()};
	Verdict v = check(p, 2, FILTER | PRIV | STATE_FREQ);

	EXPECT_EQ(v.err, 0) << v.log;
	EXPECT_NE(v.log.find("\nfrom 1 to 4: R0=scalar(umin=4) R10=fp0\n4: R0=scalar(umin=4) R10=fp0\n4: (b7) r0 = 1\n"
			     "5: safe\n"),
		  std::string::npos)
		<< v.log;
	EXPECT_NE(v.log.find("processed 12 insns"), std::string::npos) << v.log;
	bpf_jit_free(v.prog);

	/* Without checkpoints the second path is walked to its end. */
	v = check(p, 2, FILTER | PRIV | STATE_FREQ | NO_PRUNE);
	EXPECT_EQ(v.err, 0);
	EXPECT_EQ(v.log.find("safe"), std::string::npos) << v.log;
	EXPECT_NE(v.log.find("processed 17 insns"), std::string::npos) << v.log;
	bpf_jit_free(v.prog);
}

TEST(BpfVerifier, AnAcceptedProgramHasItsFingerprint)
{
	Verdict v = check({mov(0, 1), exit_()});
	u8 zero[BPF_TAG_SIZE] = {};

	EXPECT_EQ(v.err, 0);
	EXPECT_NE(memcmp(v.prog->tag, zero, sizeof(zero)), 0);
	bpf_jit_free(v.prog);
}

TEST(BpfVerifier, TheStackDepthIsTheDeepestAccess)
{
	Verdict v = check({bpf_st_mem(BPF_W, 10, -40, 1), bpf_st_mem(BPF_B, 10, -3, 1), mov(0, 0), exit_()});

	EXPECT_EQ(v.err, 0);
	EXPECT_EQ(v.stack_depth, 40u);
	bpf_jit_free(v.prog);
}

/* The length of a load is the system call's to limit; the check itself
 * counts simulated instructions against its budget, in bounded time. */
TEST(BpfVerifier, TheInstructionBudgetRefusesInBoundedTime)
{
	Prog p(BPF_MAXINSNS + 1, mov(0, 0));
	p.back() = exit_();
	Verdict v = check(p, 0, PRIV);

	EXPECT_EQ(v.err, 0);
	EXPECT_EQ(v.prog->aux->verified_insns, (u32)BPF_MAXINSNS + 1);
	bpf_jit_free(v.prog);

	/* A loop that counts to a million: each pass differs, so nothing
	 * covers it, and the budget ends the walk. */
	Prog loop = {mov(1, 0), bpf_alu64_imm(BPF_ADD, 1, 1), bpf_jmp_imm(BPF_JLT, 1, 1000000, -2), mov(0, 0), exit_()};
	v = check(loop, 0, PRIV);
	EXPECT_EQ(v.err, -E2BIG);
	bpf_jit_free(v.prog);
	/* The trace outgrows the log, whose tail says why. */
	v = check(loop, 1, PRIV);
	EXPECT_EQ(v.err, -ENOSPC);
	EXPECT_NE(v.log.find("BPF program is too large. Processed 1000001 insn\n"), std::string::npos);
	bpf_jit_free(v.prog);

	/* A loop that counts to 1000 passes within it. */
	v = check({mov(1, 0), bpf_alu64_imm(BPF_ADD, 1, 1), bpf_jmp_imm(BPF_JLT, 1, 1000, -2), mov(0, 0), exit_()}, 0,
		  PRIV);
	EXPECT_EQ(v.err, 0);
	EXPECT_EQ(v.prog->aux->verified_insns, 2003u);
	bpf_jit_free(v.prog);
}

/* CAP_BPF alone walks loops, but guards speculation: the exit of a loop
 * is also walked as mispredicted, back into the loop with the counter
 * unknown, where it comes round to a state it was in before. That ends
 * the mispredicted path; it is no infinite loop of the program. */
TEST(BpfVerifier, AMispredictedLoopExitEndsWhereItRepeats)
{
	Prog loop = {mov(0, 0), bpf_alu64_imm(BPF_ADD, 0, 1), bpf_jmp_imm(BPF_JLT, 0, 10, -2), exit_()};
	Verdict v = check(loop, 2, BPF_ONLY);

	EXPECT_EQ(v.err, 0) << v.log.substr(v.log.size() > 4000 ? v.log.size() - 4000 : 0);
	EXPECT_NE(v.log.find("(speculative execution)"), std::string::npos);
	EXPECT_EQ(run(&v.prog), 10u);
	bpf_jit_free(v.prog);

	/* A loop of the program that repeats itself is still one. */
	v = check({mov(0, 0), mov(1, 0), bpf_jmp_imm(BPF_JEQ, 1, 0, -1), exit_()}, 1, BPF_ONLY);
	EXPECT_EQ(v.err, -EINVAL);
	EXPECT_NE(v.log.find("infinite loop detected at insn 2\n"), std::string::npos) << v.log;
	bpf_jit_free(v.prog);
}

/* ---- precision ---- */

/* Two paths that differ in one value meet at a checkpoint; what follows
 * uses the value where its exact range decides safety, so the second
 * arrival may not be covered by the first. Layout:
 *   r9 = ctx; r8 = ctx[4]; if r8 > 5 goto second;
 *   first(k1); goto meet; second: second(k2); meet: tail */
struct Meeting {
	const char *name;
	Prog (*set)(s32 k); /* sets the value on each path */
	Prog tail;	    /* from the meeting point */
	s32 good, bad;
};

Prog meeting(const Meeting &m, s32 first, s32 second)
{
	Prog a = m.set(first), b = m.set(second), p = {bpf_mov64_reg(9, 1), bpf_ldx_mem(BPF_W, 8, 9, 4)};

	p.push_back(bpf_jmp_imm(BPF_JGT, 8, 5, (s16)(a.size() + 1)));
	p.insert(p.end(), a.begin(), a.end());
	p.push_back(bpf_ja((s16)b.size()));
	p.insert(p.end(), b.begin(), b.end());
	p.insert(p.end(), m.tail.begin(), m.tail.end());
	return p;
}

Prog set_r6(s32 k) { return {mov(6, k)}; }
Prog set_r1(s32 k) { return {mov(1, k)}; }
/* The value reaches the meeting point only in a stack slot. */
Prog spill_r6(s32 k) { return {mov(6, k), bpf_stx_mem(BPF_DW, 10, 6, -16), mov(6, 0)}; }
/* In the first path R7 is a copy of R6, in the second another number. */
Prog link_r7(s32 k)
{
	if (k)
		return {bpf_ldx_mem(BPF_W, 6, 9, 0), bpf_ldx_mem(BPF_W, 7, 9, 8)};
	return {bpf_ldx_mem(BPF_W, 6, 9, 0), bpf_mov64_reg(7, 6)};
}

const std::vector<Meeting> &meetings()
{
	static const std::vector<Meeting> cases = {
		{"stack_offset",
		 set_r6,
		 {bpf_mov64_reg(2, 10), bpf_alu64_imm(BPF_ADD, 2, -16), bpf_alu64_reg(BPF_ADD, 2, 6),
		  bpf_st_mem(BPF_B, 2, 0, 1), mov(0, 0), exit_()},
		 8, 100},
		{"offset_through_arithmetic",
		 set_r6,
		 {mov(7, -24), bpf_alu64_reg(BPF_ADD, 7, 6), bpf_alu64_imm(BPF_LSH, 7, 0), bpf_mov64_reg(2, 10),
		  bpf_alu64_reg(BPF_ADD, 2, 7), bpf_st_mem(BPF_B, 2, 0, 1), mov(0, 0), exit_()},
		 8, 40},
		{"offset_through_a_spilled_slot",
		 spill_r6,
		 {bpf_ldx_mem(BPF_DW, 7, 10, -16), bpf_mov64_reg(2, 10), bpf_alu64_imm(BPF_ADD, 2, -24),
		  bpf_alu64_reg(BPF_ADD, 2, 7), bpf_st_mem(BPF_B, 2, 0, 1), mov(0, 0), exit_()},
		 8, 100},
		{"helper_size",
		 set_r6,
		 {bpf_mov64_reg(1, 10), bpf_alu64_imm(BPF_ADD, 1, -16), bpf_mov64_reg(2, 6),
		  bpf_call_helper(BPF_FUNC_probe_read), mov(0, 0), exit_()},
		 16, 17},
		{"branch_decided_by_the_value",
		 set_r6,
		 {bpf_jmp_imm(BPF_JEQ, 6, 8, 1), bpf_st_mem(BPF_B, 10, 8, 1), mov(0, 0), exit_()}, 8, 9},
		{"branch_decided_between_registers",
		 set_r6,
		 {mov(7, 8), bpf_jmp_reg(BPF_JEQ, 6, 7, 1), bpf_st_mem(BPF_B, 10, 8, 1), mov(0, 0), exit_()}, 8, 9},
		{"zero_bytes_written_by_a_register",
		 set_r6,
		 {bpf_stx_mem(BPF_W, 10, 6, -12), bpf_ldx_mem(BPF_W, 7, 10, -12), bpf_jmp_imm(BPF_JEQ, 7, 0, 1),
		  bpf_st_mem(BPF_B, 10, 8, 1), mov(0, 0), exit_()},
		 0, 1},
		{"argument_of_a_call_into_the_program",
		 set_r6,
		 {bpf_mov64_reg(1, 6), bpf_call_rel(2), mov(0, 0), exit_(), bpf_mov64_reg(2, 10),
		  bpf_alu64_imm(BPF_ADD, 2, -16), bpf_alu64_reg(BPF_ADD, 2, 1), bpf_st_mem(BPF_B, 2, 0, 1), mov(0, 0),
		  exit_()},
		 8, 100},
		/* The callee reads its argument where the caller set it. */
		{"argument_set_before_the_call",
		 set_r1,
		 {bpf_call_rel(2), mov(0, 0), exit_(), bpf_mov64_reg(2, 10), bpf_alu64_imm(BPF_ADD, 2, -16),
		  bpf_alu64_reg(BPF_ADD, 2, 1), bpf_st_mem(BPF_B, 2, 0, 1), mov(0, 0), exit_()},
		 8, 100},
		{"result_of_a_call_into_the_program",
		 set_r6,
		 {bpf_mov64_reg(1, 6), bpf_call_rel(5), bpf_mov64_reg(2, 10), bpf_alu64_reg(BPF_ADD, 2, 0),
		  bpf_st_mem(BPF_B, 2, 0, 1), mov(0, 0), exit_(), bpf_mov64_reg(0, 1), bpf_alu64_imm(BPF_SUB, 0, 24),
		  exit_()},
		 8, 100},
		/* R7 bounded by a test bounds its copy R6 only in the first
		 * path. */
		{"copy_bounded_by_a_test",
		 link_r7,
		 {bpf_jmp_imm(BPF_JGT, 7, 8, 5), bpf_mov64_reg(2, 10), bpf_alu64_imm(BPF_ADD, 2, -16),
		  bpf_alu64_reg(BPF_ADD, 2, 6), bpf_st_mem(BPF_B, 2, 0, 1), mov(0, 0), mov(0, 0), exit_()},
		 0, 1},
	};
	return cases;
}

TEST(BpfVerifier, APreciseValueKeepsTheOtherPathFromBeingCovered)
{
	TestOps ops;

	for (const Meeting &m : meetings()) {
		for (unsigned freq : {0u, (unsigned)STATE_FREQ}) {
			unsigned mode = FILTER | PRIV | freq;
			Verdict ok = check(meeting(m, m.good, m.good), 1, mode);

			EXPECT_EQ(ok.err, 0) << m.name << "\n" << ok.log;
			bpf_jit_free(ok.prog);
			/* The unsafe value on either path, walked first or
			 * second, is found. */
			for (bool bad_second : {true, false}) {
				Prog p = bad_second ? meeting(m, m.good, m.bad) : meeting(m, m.bad, m.good);
				Verdict v = check(p, 1, mode), unpruned = check(p, 1, mode | NO_PRUNE);

				EXPECT_NE(v.err, 0) << m.name << (bad_second ? " second" : " first") << "\n" << v.log;
				EXPECT_EQ(v.err, unpruned.err) << m.name;
				bpf_jit_free(v.prog);
				bpf_jit_free(unpruned.prog);
			}
		}
	}
}

/* ---- read liveness ---- */

/* Paths that differ in a register nothing reads again meet and the
 * second is covered; once the register is read after the meeting point,
 * it is not. R6 holds the context on one path and a number on the
 * other. */
TEST(BpfVerifier, ARegisterNeverReadAgainIsNotCompared)
{
	TestOps ops;
	auto meet = [](struct bpf_insn at_meeting) {
		return Prog{bpf_mov64_reg(9, 1), bpf_ldx_mem(BPF_W, 8, 9, 4), bpf_jmp_imm(BPF_JGT, 8, 5, 2),
			    bpf_mov64_reg(6, 9), bpf_ja(1), mov(6, 0), at_meeting, mov(0, 0), exit_()};
	};
	Verdict v = check(meet(mov(7, 0)), 2, FILTER | PRIV | STATE_FREQ);

	EXPECT_EQ(v.err, 0) << v.log;
	EXPECT_NE(v.log.find("5: (b7) r6 = 0\n6: safe\n"), std::string::npos) << v.log;
	bpf_jit_free(v.prog);

	v = check(meet(bpf_mov64_reg(7, 6)), 2, FILTER | PRIV | STATE_FREQ);
	EXPECT_EQ(v.err, 0) << v.log;
	EXPECT_EQ(v.log.find("6: safe\n"), std::string::npos) << v.log;
	/* The read reached the checkpoint one step up. */
	EXPECT_NE(v.log.find("mark_read 1\n"), std::string::npos) << v.log;
	bpf_jit_free(v.prog);
}

/* Branches that each write a stack slot nothing reads, zero on one side
 * and other data on the other, meet in states that differ only there,
 * and never converge again: the walk stays linear in their number
 * instead of doubling at each, and ends far within its budget. */
TEST(BpfVerifier, BranchesOverDeadValuesAreWalkedOnce)
{
	TestOps ops;
	Prog p = {bpf_mov64_reg(9, 1)};

	for (s32 i = 1; i <= 30; i++) {
		Prog diamond = {bpf_ldx_mem(BPF_W, 7, 9, 4), bpf_jmp_imm(BPF_JGT, 7, 5, 2),
				bpf_st_mem(BPF_DW, 10, (s16)(-8 * i), 0), bpf_ja(1),
				bpf_st_mem(BPF_DW, 10, (s16)(-8 * i), 1)};

		p.insert(p.end(), diamond.begin(), diamond.end());
	}
	p.push_back(mov(0, 0));
	p.push_back(exit_());
	Verdict v = check(p, 0, FILTER);

	EXPECT_EQ(v.err, 0);
	EXPECT_LT(v.prog->aux->verified_insns, 400u);
	bpf_jit_free(v.prog);
}

/* Unknown data in a checkpoint covers zero bytes now, not the reverse
 * (the corpus shows the reverse refused). */
TEST(BpfVerifier, UnknownDataCoversZeroBytes)
{
	TestOps ops;
	Prog p = {bpf_mov64_reg(9, 1),		bpf_ldx_mem(BPF_W, 8, 9, 4),	  bpf_jmp_imm(BPF_JGT, 8, 5, 2),
		  bpf_st_mem(BPF_W, 10, -4, 7), bpf_ja(1),			  bpf_st_mem(BPF_W, 10, -4, 0),
		  bpf_ldx_mem(BPF_W, 0, 10, -4), mov(0, 0),			  exit_()};
	Verdict v = check(p, 2, FILTER | BPF_ONLY | STATE_FREQ);

	EXPECT_EQ(v.err, 0) << v.log;
	EXPECT_NE(v.log.find("5: (62) *(u32 *)(r10 -4) = 0\n6: safe\n"), std::string::npos) << v.log;
	bpf_jit_free(v.prog);
}

/* A loop bounded by the bounded-loop instruction is accepted once a later
 * round lies within an earlier one's range, and runs until its counter,
 * kept below the subprogram's own stack, is spent. */
TEST(BpfVerifier, ABoundedLoopRunsUntilItsCounterIsSpent)
{
	const struct bpf_insn may_goto_2 = bpf_insn_make(BPF_JMP | BPF_JCOND, 0, 0, 2, 0);
	/* R0 counts the rounds; fp-8 holds 7 throughout. */
	Prog p = {bpf_st_mem(BPF_DW, 10, -8, 7), mov(0, 0), may_goto_2, bpf_alu64_imm(BPF_ADD, 0, 1), bpf_ja(-3),
		  bpf_ldx_mem(BPF_DW, 1, 10, -8), bpf_alu64_reg(BPF_ADD, 0, 1), exit_()};
	Verdict v = check(p, 1, PRIV);

	ASSERT_EQ(v.err, 0) << v.log;
	EXPECT_EQ(v.stack_depth, 16u);
	EXPECT_EQ(run(&v.prog), (u32)BPF_MAX_LOOPS + 7);
	bpf_jit_free(v.prog);

	/* Walked without checkpoints the loop never ends. */
	v = check(p, 0, PRIV | NO_PRUNE);
	EXPECT_EQ(v.err, -E2BIG);
	bpf_jit_free(v.prog);

	/* In a subprogram that starts with the loop, the jump back lands
	 * after the counter's setting, which each call runs once. */
	p = {mov(1, 0), bpf_call_rel(1), exit_(), may_goto_2, bpf_alu64_imm(BPF_ADD, 1, 1), bpf_ja(-3),
	     bpf_mov64_reg(0, 1), exit_()};
	v = check(p, 1, PRIV);
	ASSERT_EQ(v.err, 0) << v.log;
	const struct bpf_insn *insn = v.prog->insnsi;
	ASSERT_EQ(v.prog->len, p.size() + 4);
	EXPECT_EQ(insn[3].code, BPF_ST | BPF_MEM | BPF_DW);
	EXPECT_EQ(insn[3].off, -8);
	EXPECT_EQ(insn[3].imm, BPF_MAX_LOOPS);
	ASSERT_EQ(insn[9].code, BPF_JMP | BPF_JA);
	ASSERT_EQ(9 + 1 + insn[9].off, 4);
	EXPECT_EQ(run(&v.prog), (u32)BPF_MAX_LOOPS);
	bpf_jit_free(v.prog);
}

/* A patch keeps the per-instruction records with their instructions:
 * those after it move up, the inserted ones take the patched one's visit,
 * each says whether it writes only a low half, and a later subprogram
 * starts later. A jump moved to a new target overflows its field only
 * with an error. */
TEST(BpfVerifier, APatchKeepsTheRecordsOfEachInstruction)
{
	Prog p = {mov(0, 0), bpf_alu32_imm(BPF_ADD, 1, 1), exit_(), mov(0, 1), exit_()};
	Prog patch = {bpf_mov64_imm(2, 1), bpf_alu64_imm(BPF_ADD, 1, 1), bpf_alu32_imm(BPF_ADD, 1, 1)};
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size((u32)p.size()), 0);
	auto *env = (struct bpf_verifier_env *)calloc(1, sizeof(struct bpf_verifier_env));
	auto *aux = (struct bpf_insn_aux_data *)kvzalloc(sizeof(struct bpf_insn_aux_data) * p.size(), GFP_KERNEL);

	memcpy(fp->insnsi, p.data(), p.size() * sizeof(struct bpf_insn));
	fp->len = (u32)p.size();
	for (u32 i = 0; i < p.size(); i++) {
		aux[i].seen = 10 + i;
		aux[i].orig_idx = i;
	}
	env->prog = fp;
	env->insn_aux_data = aux;
	env->subprog_cnt = 2;
	env->subprog_info[1].start = 3;
	env->subprog_info[2].start = 5;

	fp = bpf_patch_insn_data(env, 1, patch.data(), (u32)patch.size());
	ASSERT_NE(fp, nullptr);
	env->prog = fp;
	ASSERT_EQ(fp->len, 7u);
	aux = env->insn_aux_data;
	/* The patched instruction's record is the last of the patch's. */
	const u32 seen[] = {10, 11, 11, 11, 12, 13, 14}, moved_from[] = {0, 1, 2, 3, 4};
	const bool zext[] = {false, false, false, true, false, false, false};
	for (u32 i = 0; i < fp->len; i++) {
		EXPECT_EQ(aux[i].seen, seen[i]) << i;
		EXPECT_EQ(aux[i].zext_dst, zext[i]) << i;
	}
	for (u32 i = 0; i < 5; i++)
		EXPECT_EQ(aux[i ? i + 2 : 0].orig_idx, moved_from[i]) << i;
	EXPECT_EQ(env->subprog_info[1].start, 5u);
	EXPECT_EQ(env->subprog_info[2].start, 7u);
	EXPECT_EQ(insn_def_regno(&fp->insnsi[3]), 1);

	/* Both jumps that land on 2 move on by one; the other stays. */
	fp->insnsi[0] = bpf_ja(1);
	fp->insnsi[4] = bpf_ja(-3);
	fp->insnsi[5] = bpf_ja(0);
	EXPECT_EQ(adjust_jmp_off(fp, 2, 1), 0);
	EXPECT_EQ(fp->insnsi[0].off, 2);
	EXPECT_EQ(fp->insnsi[4].off, -2);
	EXPECT_EQ(fp->insnsi[5].off, 0);
	fp->insnsi[0] = bpf_ja(S16_MAX);
	EXPECT_EQ(adjust_jmp_off(fp, S16_MAX + 1, 1), -ERANGE);

	kvfree(env->insn_aux_data);
	free(env);
	bpf_jit_free(fp);
}

/* Which uses and definitions are 64 bits wide: what decides whether a read
 * of a register written only in its low half needs that half extended. */
TEST(BpfVerifier, EachInstructionUsesAndDefinesRegistersAtItsWidth)
{
	struct width_case {
		const char *name;
		struct bpf_insn insn;
		enum reg_arg_type t;
		bool pointer; /* the register holds a pointer */
		bool is64;
	};
	const struct bpf_insn bswap16 = bpf_insn_make(BPF_ALU64 | BPF_END, 1, 0, 0, 16);
	const struct bpf_insn bswap64 = bpf_insn_make(BPF_ALU64 | BPF_END, 1, 0, 0, 64);
	const struct bpf_insn be32 = bpf_insn_make(BPF_ALU | BPF_END | BPF_TO_BE, 1, 0, 0, 32);
	const struct bpf_insn be64 = bpf_insn_make(BPF_ALU | BPF_END | BPF_TO_BE, 1, 0, 0, 64);
	const struct bpf_insn ld_abs = bpf_insn_make(BPF_LD | BPF_ABS | BPF_W, 0, 0, 0, 4);
	const width_case cases[] = {
		{"exit", exit_(), SRC_OP, false, true},
		{"call into the program", bpf_call_rel(2), SRC_OP, false, false},
		{"helper argument", bpf_call_helper(BPF_FUNC_get_prandom_u32), SRC_OP, false, true},
		{"helper result", bpf_call_helper(BPF_FUNC_get_prandom_u32), DST_OP_NO_MARK, false, false},
		{"64-bit jump", bpf_jmp_imm(BPF_JEQ, 1, 0, 1), SRC_OP, false, true},
		{"32-bit jump", bpf_jmp32_imm(BPF_JEQ, 1, 0, 1), SRC_OP, false, false},
		{"64-bit add", bpf_alu64_imm(BPF_ADD, 1, 1), SRC_OP, false, true},
		{"64-bit add's result", bpf_alu64_imm(BPF_ADD, 1, 1), DST_OP, false, true},
		{"32-bit add", bpf_alu32_imm(BPF_ADD, 1, 1), SRC_OP, false, false},
		{"32-bit move's result", bpf_mov32_imm(1, 1), DST_OP, false, false},
		{"16-bit swap", bswap16, SRC_OP, false, false},
		{"64-bit swap", bswap64, SRC_OP, false, true},
		{"32-bit byte order", be32, SRC_OP, false, false},
		{"64-bit byte order", be64, DST_OP, false, true},
		{"load address", bpf_ldx_mem(BPF_W, 2, 1, 0), SRC_OP, true, true},
		{"4-byte load's result", bpf_ldx_mem(BPF_W, 2, 1, 0), DST_OP_NO_MARK, false, false},
		{"8-byte load's result", bpf_ldx_mem(BPF_DW, 2, 1, 0), DST_OP_NO_MARK, false, true},
		{"sign-extending load's result", bpf_ldx_memsx(BPF_W, 2, 1, 0), DST_OP_NO_MARK, false, true},
		{"4-byte store of a number", bpf_stx_mem(BPF_W, 10, 1, -8), SRC_OP, false, false},
		{"4-byte store of a pointer", bpf_stx_mem(BPF_W, 10, 1, -8), SRC_OP, true, true},
		{"8-byte store of a number", bpf_stx_mem(BPF_DW, 10, 1, -8), SRC_OP, false, true},
		{"4-byte fetching add's result", bpf_atomic_op(BPF_W, BPF_ADD | BPF_FETCH, 10, 1, -8), DST_OP, false, false},
		{"immediate load", bpf_ld_imm64_lo(1, 0, 7), DST_OP, false, true},
		{"packet load's result", ld_abs, DST_OP_NO_MARK, false, false},
		{"packet load's context", ld_abs, SRC_OP, true, true},
		{"immediate store's address", bpf_st_mem(BPF_W, 10, -8, 0), SRC_OP, true, true},
	};
	for (const width_case &c : cases) {
		struct bpf_reg_state reg = {};

		reg.type = c.pointer ? PTR_TO_CTX : SCALAR_VALUE;
		EXPECT_EQ(is_reg64(&c.insn, 1, &reg, c.t), c.is64) << c.name;
	}
}

/* A 64-bit read of a register whose last write filled only its low half
 * marks that write as needing its upper half cleared, and reads the
 * register as 64 bits in its checkpoint; a 32-bit read does neither. */
TEST(BpfVerifier, A64BitReadOfALowHalfMarksItsWriterForZeroExtension)
{
	Prog p = {bpf_mov32_imm(1, 5), bpf_alu32_imm(BPF_ADD, 1, 1), bpf_alu64_imm(BPF_ADD, 1, 1), mov(0, 0), exit_()};
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size((u32)p.size()), 0);
	auto *env = (struct bpf_verifier_env *)calloc(1, sizeof(struct bpf_verifier_env));
	struct bpf_insn_aux_data aux[5] = {};
	struct bpf_reg_state regs[MAX_BPF_REG] = {}, parent = {};

	memcpy(fp->insnsi, p.data(), p.size() * sizeof(struct bpf_insn));
	fp->len = (u32)p.size();
	env->prog = fp;
	env->insn_aux_data = aux;
	env->bpf_capable = true;
	regs[1].type = SCALAR_VALUE;
	regs[1].parent = &parent;

	env->insn_idx = 0;
	EXPECT_EQ(__check_reg_arg(env, regs, 1, DST_OP), 0);
	EXPECT_EQ(regs[1].subreg_def, 1);
	/* A checkpoint after the write: the reads below reach it. */
	regs[1].live = REG_LIVE_NONE;

	env->insn_idx = 1;
	EXPECT_EQ(__check_reg_arg(env, regs, 1, SRC_OP), 0);
	EXPECT_EQ(parent.live & REG_LIVE_READ, REG_LIVE_READ32);
	EXPECT_FALSE(aux[0].zext_dst);
	EXPECT_EQ(regs[1].subreg_def, 1);

	env->insn_idx = 2;
	EXPECT_EQ(__check_reg_arg(env, regs, 1, SRC_OP), 0);
	EXPECT_EQ(parent.live & REG_LIVE_READ, REG_LIVE_READ64);
	EXPECT_TRUE(aux[0].zext_dst);
	EXPECT_EQ(regs[1].subreg_def, 0);
	EXPECT_EQ(__check_reg_arg(env, regs, 1, DST_OP), 0);
	EXPECT_EQ(regs[1].subreg_def, 0);

	free(env);
	bpf_jit_free(fp);
}

/* A checkpoint covers a path whatever the path holds in stack slots the
 * checkpoint never had: its continuation read them as uninitialised, so
 * as unknown data, which only a loader with CAP_PERFMON may do, and that
 * loader may read any address as a number anyway. Here the covered path
 * spilled the frame pointer at fp-16 and the continuation reads 4 bytes
 * of it: walked on its own that path is refused for the partial fill of
 * a pointer; covered, the program is accepted and returns 32 bits of a
 * stack address, nothing the loader could not store in a map and read
 * back. For CAP_BPF alone the first path's read is refused either way. */
TEST(BpfVerifier, AStackSlotBeyondTheCheckpointIsCoveredAsUnknownData)
{
	TestOps ops;
	Prog p = {bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_jmp_imm(BPF_JGT, 0, 3, 2), mov(2, 0), bpf_ja(1),
		  bpf_stx_mem(BPF_DW, 10, 10, -16), bpf_ldx_mem(BPF_W, 0, 10, -16), exit_()};
	Verdict v = check(p, 2, FILTER | PRIV | STATE_FREQ);

	EXPECT_EQ(v.err, 0) << v.log;
	EXPECT_NE(v.log.find("4: (7b) *(u64 *)(r10 -16) = r10\n5: safe\n"), std::string::npos) << v.log;
	/* The test's random number takes the spilling path. */
	run(&v.prog);
	bpf_jit_free(v.prog);

	v = check(p, 1, FILTER | PRIV | NO_PRUNE);
	EXPECT_EQ(v.err, -EACCES);
	EXPECT_NE(v.log.find("invalid size of register fill\n"), std::string::npos) << v.log;
	bpf_jit_free(v.prog);

	/* The whole pointer read back is accepted either way. */
	p[5] = bpf_ldx_mem(BPF_DW, 0, 10, -16);
	for (unsigned mode : {FILTER | PRIV | STATE_FREQ, FILTER | PRIV | NO_PRUNE}) {
		v = check(p, 1, mode);
		EXPECT_EQ(v.err, 0) << v.log;
		bpf_jit_free(v.prog);
	}

	p[5] = bpf_ldx_mem(BPF_W, 0, 10, -16);
	for (unsigned mode : {FILTER | BPF_ONLY | STATE_FREQ, FILTER | BPF_ONLY | NO_PRUNE}) {
		v = check(p, 1, mode);
		EXPECT_EQ(v.err, -EACCES);
		EXPECT_NE(v.log.find("invalid read from stack R10 off=-16 size=4\n"), std::string::npos) << v.log;
		bpf_jit_free(v.prog);
	}
}

/* A map value is reached only through a map reference, which loads do
 * not offer yet; the checks themselves: the map's program-side access
 * flags and the value's bounds decide, for the program's own accesses and
 * for memory a helper reads or writes on its behalf. */
/* A call's callee is found by where the call lands; landing anywhere
 * but a subprogram's first instruction is the verifier's own fault. */
TEST(BpfVerifier, ACallEntersItsCalleesStackDepth)
{
	auto *env = (struct bpf_verifier_env *)calloc(1, sizeof(struct bpf_verifier_env));
	struct bpf_prog prog = {};
	const struct {
		int idx;
		s32 imm;
		int depth;
	} cases[] = {
		{0, 2, 40},	  /* the second subprogram */
		{4, -5, 16},	  /* back to the first */
		{0, 0, -EFAULT},  /* the middle of the first */
		{0, -2, -EFAULT}, /* before the program */
		{4, 0, -EFAULT},  /* past its end */
	};

	prog.len = 5;
	env->prog = &prog;
	env->subprog_cnt = 2;
	env->subprog_info[0] = {.start = 0, .stack_depth = 16};
	env->subprog_info[1] = {.start = 3, .stack_depth = 40};
	env->subprog_info[2].start = prog.len;
	for (const auto &c : cases) {
		struct bpf_insn call = bpf_call_rel(c.imm);

		EXPECT_EQ(get_callee_stack_depth(env, &call, c.idx), c.depth) << c.idx << " " << c.imm;
	}
	free(env);
}

/* A map named by many instructions is held once, by the program once it
 * is accepted, and every reference it took is given back when the load
 * is refused, at whichever step. Accepted constants are plain numbers:
 * the map's address, or its value's plus the offset. */
TEST(BpfVerifier, EachMapIsHeldOnceAndPassesToTheProgram)
{
	TestOps ops;
	struct bpf_map *map = test_map_by_fd(ARRAY_FD);
	s64 refs = atomic64_read(&map->refcnt);
	Prog p;

	for (int i = 0; i < 10; i++) {
		p.push_back(ld_ref(1, BPF_PSEUDO_MAP_FD, ARRAY_FD));
		p.push_back(slot2(0));
	}
	p.push_back(ld_ref(2, BPF_PSEUDO_MAP_VALUE, ARRAY_FD));
	p.push_back(slot2(4));
	p.push_back(mov(0, 0));
	p.push_back(exit_());
	Verdict v = check(p);

	ASSERT_EQ(v.err, 0) << v.log;
	ASSERT_EQ(v.prog->aux->used_map_cnt, 1u);
	EXPECT_EQ(v.prog->aux->used_maps[0], map);
	EXPECT_EQ(atomic64_read(&map->refcnt), refs + 1);
	for (u32 i = 0; i < v.prog->len; i += 2) {
		const struct bpf_insn *in = &v.prog->insnsi[i];
		u64 imm = (u32)in[0].imm | ((u64)(u32)in[1].imm << 32);

		if (!bpf_is_ldimm64(in))
			break;
		EXPECT_EQ(in->src_reg, 0) << i;
		EXPECT_EQ(imm, i < 20 ? (u64)(unsigned long)map
				      : (u64)(unsigned long)container_of(map, struct bpf_array, map)->value + 4)
			<< i;
	}
	bpf_prog_free(v.prog);

	/* Refused before the walk, in it, and after it. */
	const Prog refused[] = {
		{ld_ref(1, BPF_PSEUDO_MAP_FD, ARRAY_FD), slot2(0), ld_ref(2, BPF_PSEUDO_MAP_FD, 3), slot2(0), mov(0, 0),
		 exit_()},
		{ld_ref(0, BPF_PSEUDO_MAP_FD, ARRAY_FD), slot2(0), exit_()},
		{ld_ref(1, BPF_PSEUDO_MAP_FD, ARRAY_FD), slot2(0), mov(0, 0), exit_(), exit_()},
	};
	for (const Prog &r : refused) {
		Verdict f = check(r);

		EXPECT_NE(f.err, 0);
		EXPECT_EQ(f.prog->aux->used_maps, nullptr);
		EXPECT_EQ(atomic64_read(&map->refcnt), refs) << f.log;
		bpf_prog_free(f.prog);
	}

	/* 64 distinct maps are the most. */
	for (int n : {64, 65}) {
		Prog many;
		std::vector<s64> before;

		for (int i = 0; i < n; i++) {
			many.push_back(ld_ref(1, BPF_PSEUDO_MAP_FD, MANY_FD + i));
			many.push_back(slot2(0));
			before.push_back(atomic64_read(&test_map_by_fd(MANY_FD + i)->refcnt));
		}
		many.push_back(mov(0, 0));
		many.push_back(exit_());
		Verdict m = check(many);

		if (n == 64) {
			EXPECT_EQ(m.err, 0) << m.log;
			EXPECT_EQ(m.prog->aux->used_map_cnt, 64u);
		} else {
			EXPECT_EQ(m.err, -E2BIG);
			EXPECT_NE(m.log.find("The total number of maps per program has reached the limit of 64\n"),
				  std::string::npos)
				<< m.log;
			for (int i = 0; i < n; i++)
				EXPECT_EQ(atomic64_read(&test_map_by_fd(MANY_FD + i)->refcnt), before[i]) << i;
		}
		bpf_prog_free(m.prog);
	}
}

/* A tail call runs as its own instruction; a loader that keeps the
 * speculation guards gets the index checked and masked in front of it,
 * and is refused when paths bring different arrays. Map helpers on one
 * map call the map's operation once the JIT is asked for. Each program
 * is run: slot 1 of the array holds a program returning 42. */
TEST(BpfVerifier, TailCallsAndMapHelpersAreRewrittenForTheRun)
{
	TestOps ops;
	u8 ctx[ctx_size] = {};
	bpf_host_func_proto = [](enum bpf_func_id id, const struct bpf_prog *prog) {
		return id == BPF_FUNC_tail_call ? &tail_call_proto : test_func_proto(id, prog);
	};
	Verdict callee = check({mov(0, 42), exit_()}, 0, FILTER | PRIV);
	ASSERT_EQ(callee.err, 0);
	for (int fd : {PROG_ARRAY_FD, PROG_ARRAY_PRIV_FD})
		container_of(test_map_by_fd(fd), struct bpf_array, map)->ptrs[1] = callee.prog;

	/* r3 = index; tail call; return 7 when it falls through. */
	auto tail_call = [](int fd, s32 index) {
		return Prog{mov(3, index), ld_ref(2, BPF_PSEUDO_MAP_FD, fd), slot2(0), bpf_call_helper(BPF_FUNC_tail_call),
			    mov(0, 7), exit_()};
	};
	const struct {
		int fd;
		s32 index;
		unsigned mode;
		bool guarded;
		u32 result;
	} cases[] = {
		{PROG_ARRAY_FD, 1, FILTER, true, 42},
		{PROG_ARRAY_FD, 4, FILTER, true, 7},
		{PROG_ARRAY_FD, -1, FILTER, true, 7},
		{PROG_ARRAY_FD, 1, FILTER | PRIV, true, 42},
		{PROG_ARRAY_PRIV_FD, 1, FILTER | PRIV, false, 42},
		{PROG_ARRAY_PRIV_FD, 3, FILTER | PRIV, false, 7},
	};
	for (const auto &c : cases) {
		Verdict v = check(tail_call(c.fd, c.index), 1, c.mode);
		struct bpf_array *arr = container_of(test_map_by_fd(c.fd), struct bpf_array, map);

		ASSERT_EQ(v.err, 0) << v.log;
		const struct bpf_insn *in = v.prog->insnsi;
		u32 at = 0;

		while (at < v.prog->len && in[at].code != (BPF_JMP | BPF_TAIL_CALL))
			at++;
		ASSERT_LT(at, v.prog->len) << c.fd;
		EXPECT_EQ(in[at].imm, 0);
		if (c.guarded) {
			ASSERT_GE(at, 2u);
			EXPECT_EQ(in[at - 2].code, BPF_JMP | BPF_JGE | BPF_K);
			EXPECT_EQ(in[at - 2].dst_reg, BPF_REG_3);
			EXPECT_EQ(in[at - 2].imm, (s32)arr->map.max_entries);
			EXPECT_EQ(in[at - 2].off, 2);
			EXPECT_EQ(in[at - 1].code, BPF_ALU | BPF_AND | BPF_K);
			EXPECT_EQ(in[at - 1].imm, (s32)arr->index_mask);
		} else {
			EXPECT_NE(in[at - 1].code, BPF_ALU | BPF_AND | BPF_K);
		}
		EXPECT_EQ(v.prog->aux->max_pkt_offset, 0xffffu);
		EXPECT_EQ(run(&v.prog, ctx), c.result) << c.fd << " " << c.index;
		bpf_prog_free(v.prog);
	}

	/* Two arrays on two paths: a guarded index cannot be masked for
	 * both. One array on both paths is fine. */
	for (int other : {PROG_ARRAY2_FD, PROG_ARRAY_FD}) {
		Prog p = {bpf_mov64_reg(6, 1), bpf_call_helper(BPF_FUNC_get_prandom_u32), ld_ref(2, BPF_PSEUDO_MAP_FD, PROG_ARRAY_FD),
			  slot2(0), bpf_jmp_imm(BPF_JEQ, 0, 0, 2), ld_ref(2, BPF_PSEUDO_MAP_FD, other), slot2(0), bpf_mov64_reg(1, 6),
			  mov(3, 1), bpf_call_helper(BPF_FUNC_tail_call), mov(0, 7), exit_()};
		Verdict v = check(p, 1, FILTER);

		if (other == PROG_ARRAY2_FD) {
			EXPECT_EQ(v.err, -EINVAL);
			EXPECT_NE(v.log.find("tail_call abusing map_ptr\n"), std::string::npos) << v.log;
		} else {
			EXPECT_EQ(v.err, 0) << v.log;
		}
		bpf_prog_free(v.prog);
	}
	/* A record held across the tail call would never be submitted. */
	Verdict held = check({bpf_mov64_reg(7, 1), ld_ref(1, BPF_PSEUDO_MAP_FD, RINGBUF_FD), slot2(0), mov(2, 8), mov(3, 0),
			      bpf_call_helper(BPF_FUNC_ringbuf_reserve), bpf_jmp_imm(BPF_JNE, 0, 0, 2), mov(0, 0), exit_(),
			      bpf_mov64_reg(6, 0), bpf_mov64_reg(1, 7), ld_ref(2, BPF_PSEUDO_MAP_FD, PROG_ARRAY_FD), slot2(0),
			      mov(3, 0), bpf_call_helper(BPF_FUNC_tail_call), bpf_mov64_reg(1, 6), mov(2, 0),
			      bpf_call_helper(BPF_FUNC_ringbuf_submit), mov(0, 1), exit_()},
			     1, FILTER);
	EXPECT_EQ(held.err, -EINVAL);
	EXPECT_NE(held.log.find("tail_call would lead to reference leak\n"), std::string::npos) << held.log;
	bpf_prog_free(held.prog);
	for (int fd : {PROG_ARRAY_FD, PROG_ARRAY_PRIV_FD})
		container_of(test_map_by_fd(fd), struct bpf_array, map)->ptrs[1] = nullptr;
	bpf_prog_free(callee.prog);

	/* A lookup calls the map's operation when the JIT is asked for and
	 * one map reaches the call; otherwise the helper. */
	for (unsigned jit : {0u, (unsigned)JIT}) {
		for (bool two_maps : {false, true}) {
			Prog p = lookup_then({bpf_jmp_imm(BPF_JNE, 0, 0, 2), mov(0, 7), exit_(), bpf_ldx_mem(BPF_B, 0, 0, 1), exit_()},
					     2);
			if (two_maps) {
				/* The map register from another map on one path. */
				Prog q = {bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_mov64_reg(7, 0)};
				p.insert(p.begin(), q.begin(), q.end());
				Prog r = {bpf_jmp_imm(BPF_JEQ, 7, 0, 2), ld_ref(1, BPF_PSEUDO_MAP_FD, MANY_FD), slot2(0)};
				p.insert(p.begin() + 7, r.begin(), r.end());
			}
			Verdict v = check(p, 1, FILTER | jit);

			ASSERT_EQ(v.err, 0) << v.log;
			s32 imm = 0;
			for (u32 k = 0; k < v.prog->len; k++)
				if (v.prog->insnsi[k].code == (BPF_JMP | BPF_CALL) && v.prog->insnsi[k].imm != call_imm_of((const void *)test_rand))
					imm = v.prog->insnsi[k].imm;
			EXPECT_EQ(imm, jit && !two_maps ? call_imm_of((const void *)test_array_lookup)
							: call_imm_of((const void *)test_map_lookup))
				<< jit << two_maps;
			/* The other map has one value: key 2 is past its end. */
			EXPECT_EQ(run(&v.prog, ctx), two_maps ? 7u : 0x31u);
			bpf_prog_free(v.prog);
		}
	}
}

/* A classifier's context as programs see it: a 4-byte field at 0 and an
 * 8-byte one at 8, readable in part; the kernel's record behind it keeps
 * them at 8 and 16. Offset 24 is a field whose converter writes nothing
 * (a misconfiguration), and a one-byte write of the first field is
 * allowed to show that a narrow write cannot be converted. */
struct KernelCtx {
	u64 pad;
	u32 a, pad2;
	u64 b;
};

bool rewritten_is_valid_access(int off, int size, enum bpf_access_type type, const struct bpf_prog *prog,
			       struct bpf_insn_access_aux *info)
{
	if (prog->type != BPF_PROG_TYPE_SCHED_CLS)
		return test_is_valid_access(off, size, type, prog, info);
	if (off >= 0 && off + size <= 4 && off % size == 0 && (type == BPF_READ || size == 1)) {
		info->ctx_field_size = 4;
		return true;
	}
	if (off >= 8 && off + size <= 16 && off % size == 0 && type == BPF_READ) {
		info->ctx_field_size = 8;
		return true;
	}
	return off == 24 && size == 8 && type == BPF_READ;
}

u32 rewritten_convert(enum bpf_access_type type, const struct bpf_insn *src, struct bpf_insn *dst, struct bpf_prog *,
		      u32 *target_size)
{
	if (src->off == 24)
		return 0;
	bool first = src->off < 8;

	*target_size = first ? 4 : 8;
	*dst = bpf_insn_make(BPF_CLASS(src->code) | BPF_MEM | BPF_SIZE(src->code), src->dst_reg, src->src_reg,
			     (s16)(first ? offsetof(KernelCtx, a) + src->off : offsetof(KernelCtx, b) + (src->off - 8)),
			     src->imm);
	return 1;
}

/* Context loads reach the kernel's record; narrow ones are widened to
 * the field and cut back; the epilogue takes the main program's exits;
 * misconfigured generators are refused. Each program is run on the
 * kernel's record. */
/* A slot of a program array changed as the system call changes it:
 * exchanged under the array's lock, the tracked jumps rewritten before
 * the lock goes. */
/* The array as new: the next program to use it decides the kind of
 * program (interpreted or JIT-compiled) it takes. */
void forget_owner(int fd)
{
	struct bpf_map *map = test_map_by_fd(fd);

	kfree(map->owner);
	map->owner = nullptr;
}

void set_prog_slot(int fd, u32 key, struct bpf_prog *prog)
{
	struct bpf_map *map = test_map_by_fd(fd);
	struct bpf_array *arr = container_of(map, struct bpf_array, map);
	struct bpf_prog *old;

	mutex_lock(&arr->aux->poke_mutex);
	old = (struct bpf_prog *)arr->ptrs[key];
	arr->ptrs[key] = prog;
	map->ops->map_poke_run(map, key, old, prog);
	mutex_unlock(&arr->aux->poke_mutex);
}

/* The immediate of the program's tail call: the direct site's number,
 * or 0 for the indirect form. */
s32 tail_call_imm(const struct bpf_prog *fp)
{
	for (u32 i = 0; i < fp->len; i++)
		if (fp->insnsi[i].code == (BPF_JMP | BPF_TAIL_CALL))
			return fp->insnsi[i].imm;
	ADD_FAILURE() << "no tail call";
	return -1;
}

/* A tail call of one constant slot is a direct jump in JIT-compiled
 * code, rewritten whenever the slot changes: it reaches the program put
 * there after the load, falls through once the slot is emptied, and
 * reaches a program put back. The interpreter, and the JIT where the
 * slot is not one constant, read the slot on each call and agree. */
TEST(BpfVerifier, DirectTailCallsFollowTheirSlot)
{
	TestOps ops;
	u8 ctx[ctx_size] = {};
	bpf_host_func_proto = [](enum bpf_func_id id, const struct bpf_prog *prog) {
		return id == BPF_FUNC_tail_call ? &tail_call_proto : test_func_proto(id, prog);
	};
	Verdict a = check({mov(0, 42), exit_()}, 0, FILTER | PRIV | JIT), b = check({mov(0, 43), exit_()}, 0, FILTER | PRIV | JIT);
	ASSERT_EQ(a.err, 0);
	ASSERT_EQ(b.err, 0);
	run(&a.prog, ctx);
	run(&b.prog, ctx);
	ASSERT_TRUE(a.prog->jited && b.prog->jited);

	/* r3 = 1 on the path the run takes (the random number is 5), and
	 * other on the other path: 1 again, 2, or unknown when negative. */
	auto caller = [](s32 other) {
		return Prog{bpf_mov64_reg(6, 1), bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_mov64_reg(3, 0), bpf_mov64_reg(1, 6),
			    bpf_jmp_imm(BPF_JEQ, 0, 5, 2), other < 0 ? bpf_mov64_reg(3, 3) : mov(3, other), bpf_ja(1),
			    mov(3, 1), ld_ref(2, BPF_PSEUDO_MAP_FD, PROG_ARRAY_PRIV_FD), slot2(0), bpf_call_helper(BPF_FUNC_tail_call),
			    mov(0, 7), exit_()};
	};
	const struct {
		const char *name;
		s32 other; /* r3 on the other path */
		unsigned mode;
		bool direct;
	} cases[] = {
		{"one slot, JIT", 1, FILTER | PRIV | JIT, true},
		{"one slot, interpreted", 1, FILTER | PRIV, false},
		{"one slot, blinded", 1, FILTER | PRIV | JIT | BLIND, false},
		{"one slot, loader without CAP_BPF", 1, FILTER | JIT, false},
		{"two slots", 2, FILTER | PRIV | JIT, false},
		{"unknown slot", -1, FILTER | PRIV | JIT, false},
	};
	for (const auto &c : cases) {
		forget_owner(PROG_ARRAY_PRIV_FD);
		Verdict v = check(caller(c.other), 1, c.mode);
		struct bpf_array *arr = container_of(test_map_by_fd(PROG_ARRAY_PRIV_FD), struct bpf_array, map);

		ASSERT_EQ(v.err, 0) << c.name << v.log;
		EXPECT_EQ(tail_call_imm(v.prog), c.direct ? 1 : 0) << c.name;
		EXPECT_EQ(v.prog->aux->size_poke_tab, c.direct ? 1u : 0u) << c.name;
		set_prog_slot(PROG_ARRAY_PRIV_FD, 1, a.prog);
		EXPECT_EQ(run(&v.prog, ctx), 42u) << c.name;
		EXPECT_EQ(v.prog->jited, (c.mode & JIT) != 0) << c.name;
		if (c.direct) {
			EXPECT_TRUE(v.prog->aux->poke_tab[0].tailcall_target_stable);
			EXPECT_EQ(list_count_nodes(&arr->aux->poke_progs), 1u);
		}
		set_prog_slot(PROG_ARRAY_PRIV_FD, 1, b.prog);
		EXPECT_EQ(bpf_prog_run(v.prog, ctx), 43u) << c.name;
		set_prog_slot(PROG_ARRAY_PRIV_FD, 1, nullptr);
		EXPECT_EQ(bpf_prog_run(v.prog, ctx), 7u) << c.name;
		set_prog_slot(PROG_ARRAY_PRIV_FD, 1, nullptr);
		EXPECT_EQ(bpf_prog_run(v.prog, ctx), 7u) << c.name;
		set_prog_slot(PROG_ARRAY_PRIV_FD, 1, a.prog);
		EXPECT_EQ(bpf_prog_run(v.prog, ctx), 42u) << c.name;
		set_prog_slot(PROG_ARRAY_PRIV_FD, 1, nullptr);
		bpf_prog_free(v.prog);
		/* The freed program is no longer one whose jumps the array
		 * rewrites. */
		EXPECT_TRUE(list_empty(&arr->aux->poke_progs)) << c.name;
	}

	/* A program already in the slot when the JIT finishes is reached
	 * from the start. */
	forget_owner(PROG_ARRAY_PRIV_FD);
	set_prog_slot(PROG_ARRAY_PRIV_FD, 1, b.prog);
	Verdict pre = check(caller(1), 1, FILTER | PRIV | JIT);
	ASSERT_EQ(pre.err, 0) << pre.log;
	EXPECT_EQ(run(&pre.prog, ctx), 43u);
	set_prog_slot(PROG_ARRAY_PRIV_FD, 1, nullptr);
	EXPECT_EQ(bpf_prog_run(pre.prog, ctx), 7u);
	bpf_prog_free(pre.prog);
	bpf_prog_free(a.prog);
	bpf_prog_free(b.prog);
}

/* A load refused after one array took the program for its direct jump
 * (the second array cannot track jumps) leaves no trace with it: the
 * array would otherwise rewrite a freed image. */
TEST(BpfVerifier, ARefusedLoadIsForgottenByItsArrays)
{
	TestOps ops;
	struct bpf_array *arr = container_of(test_map_by_fd(PROG_ARRAY_PRIV_FD), struct bpf_array, map);
	bpf_host_func_proto = [](enum bpf_func_id id, const struct bpf_prog *prog) {
		return id == BPF_FUNC_tail_call ? &tail_call_proto : test_func_proto(id, prog);
	};
	Verdict v = check({bpf_mov64_reg(6, 1), ld_ref(2, BPF_PSEUDO_MAP_FD, PROG_ARRAY_PRIV_FD), slot2(0), mov(3, 0),
			   bpf_call_helper(BPF_FUNC_tail_call), bpf_mov64_reg(1, 6),
			   ld_ref(2, BPF_PSEUDO_MAP_FD, PROG_ARRAY_UNTRACKED_FD), slot2(0), mov(3, 0),
			   bpf_call_helper(BPF_FUNC_tail_call), mov(0, 7), exit_()},
			  1, FILTER | PRIV | JIT);

	EXPECT_EQ(v.err, -EINVAL);
	EXPECT_NE(v.log.find("bpf verifier is misconfigured\n"), std::string::npos) << v.log;
	EXPECT_TRUE(list_empty(&arr->aux->poke_progs));
	bpf_prog_free(v.prog);
}

/* A program that tail-calls its own slot runs 34 times: the 34th tail
 * call of a chain falls through, directly jumped or not. */
TEST(BpfVerifier, TheThirtyFourthTailCallFallsThrough)
{
	TestOps ops;
	u8 ctx[ctx_size] = {};
	static int runs;
	static const struct bpf_func_proto count_proto = {
		.func = [](u64, u64, u64, u64, u64) -> u64 { return (u64)++runs; },
		.ret_type = RET_INTEGER,
	};
	bpf_host_func_proto = [](enum bpf_func_id id, const struct bpf_prog *prog) {
		if (id == BPF_FUNC_get_prandom_u32)
			return &count_proto;
		return id == BPF_FUNC_tail_call ? &tail_call_proto : test_func_proto(id, prog);
	};
	for (unsigned mode : {FILTER | PRIV | JIT, FILTER | PRIV, FILTER | JIT}) {
		forget_owner(PROG_ARRAY_PRIV_FD);
		Verdict v = check({bpf_mov64_reg(6, 1), bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_mov64_reg(1, 6),
				   ld_ref(2, BPF_PSEUDO_MAP_FD, PROG_ARRAY_PRIV_FD), slot2(0), mov(3, 0),
				   bpf_call_helper(BPF_FUNC_tail_call), mov(0, 7), exit_()},
				  1, mode);

		ASSERT_EQ(v.err, 0) << v.log;
		EXPECT_EQ(tail_call_imm(v.prog), mode == (FILTER | PRIV | JIT) ? 1 : 0) << mode;
		run(&v.prog, ctx);
		set_prog_slot(PROG_ARRAY_PRIV_FD, 0, v.prog);
		runs = 0;
		EXPECT_EQ(bpf_prog_run(v.prog, ctx), 7u) << mode;
		EXPECT_EQ(runs, 34) << mode;
		set_prog_slot(PROG_ARRAY_PRIV_FD, 0, nullptr);
		bpf_prog_free(v.prog);
	}
}

TEST(BpfVerifier, ContextAccessesBecomeTheKernelsOwn)
{
	TestOps ops;
	KernelCtx kctx = {0, 0xa1b2c3d4, 0, 0x1122334455667788ULL};
	bpf_host_is_valid_access = rewritten_is_valid_access;
	bpf_host_convert_ctx_access = rewritten_convert;
	const struct {
		const char *name;
		struct bpf_insn load;
		std::vector<struct bpf_insn> tail; /* what follows the converted load */
		u64 result;
	} loads[] = {
		{"byte_2_of_a", bpf_ldx_mem(BPF_B, 0, 1, 2), {bpf_alu32_imm(BPF_RSH, 0, 16), bpf_alu32_imm(BPF_AND, 0, 0xff)},
		 0xb2},
		{"half_0_of_a", bpf_ldx_mem(BPF_H, 0, 1, 0), {bpf_alu32_imm(BPF_AND, 0, 0xffff)}, 0xc3d4},
		{"a_whole", bpf_ldx_mem(BPF_W, 0, 1, 0), {}, 0xa1b2c3d4},
		{"signed_byte_3_of_a", bpf_insn_make(BPF_LDX | BPF_MEMSX | BPF_B, 0, 1, 3, 0),
		 {bpf_alu32_imm(BPF_RSH, 0, 24), bpf_alu32_imm(BPF_AND, 0, 0xff), bpf_alu64_reg(BPF_MOV, 0, 0, 8)},
		 0xffffffffffffffa1ULL},
		{"upper_word_of_b", bpf_ldx_mem(BPF_W, 0, 1, 12), {bpf_alu64_imm(BPF_RSH, 0, 32), bpf_alu32_imm(BPF_AND, 0, -1)},
		 0x11223344},
		{"b_whole", bpf_ldx_mem(BPF_DW, 0, 1, 8), {}, 0x1122334455667788ULL},
	};

	for (const auto &c : loads) {
		Verdict v = check({c.load, exit_()}, 1, REWRITTEN);

		ASSERT_EQ(v.err, 0) << c.name << "\n" << v.log;
		ASSERT_EQ(v.prog->len, 2 + c.tail.size()) << c.name;
		const struct bpf_insn *in = v.prog->insnsi;
		bool first = c.load.off < 8;

		EXPECT_EQ(in[0].code, BPF_LDX | BPF_MEM | (first ? BPF_W : BPF_DW)) << c.name;
		EXPECT_EQ(in[0].off, first ? 8 : 16) << c.name;
		for (size_t k = 0; k < c.tail.size(); k++)
			EXPECT_EQ(0, memcmp(&in[1 + k], &c.tail[k], sizeof(in[0]))) << c.name << " " << k;
		EXPECT_EQ(interp_r0(v.prog, &kctx), c.result) << c.name;
		bpf_prog_free(v.prog);
	}

	/* The epilogue: R0 += 100 after the context pointer is reloaded.
	 * Both exits of the main program reach one copy; the subprogram's
	 * exit stays. */
	bpf_host_gen_epilogue = [](struct bpf_insn *insn, const struct bpf_prog *, s16 ctx_off) {
		insn[0] = bpf_ldx_mem(BPF_DW, 1, 10, ctx_off);
		insn[1] = bpf_ldx_mem(BPF_W, 2, 1, offsetof(KernelCtx, a));
		insn[2] = bpf_alu64_imm(BPF_ADD, 0, 100);
		insn[3] = exit_();
		return 4;
	};
	Prog two_exits = {bpf_st_mem(BPF_DW, 10, -8, 0), bpf_call_rel(4), bpf_jmp_imm(BPF_JEQ, 0, 5, 1), exit_(),
			  mov(0, 9), exit_(), bpf_call_helper(BPF_FUNC_get_prandom_u32), exit_()};
	Verdict e = check(two_exits, 1, REWRITTEN | PRIV);
	ASSERT_EQ(e.err, 0) << e.log;
	const struct bpf_insn *in = e.prog->insnsi;
	EXPECT_EQ(0, memcmp(&in[0], &(const struct bpf_insn &)bpf_stx_mem(BPF_DW, 10, 1, -16), sizeof(in[0])));
	int epilogues = 0, gotos = 0, exits = 0;
	for (u32 k = 0; k < e.prog->len; k++) {
		epilogues += in[k].code == (BPF_ALU64 | BPF_ADD | BPF_K) && in[k].imm == 100;
		gotos += in[k].code == (BPF_JMP32 | BPF_JA);
		exits += in[k].code == (BPF_JMP | BPF_EXIT);
	}
	EXPECT_EQ(epilogues, 1);
	EXPECT_EQ(gotos, 1);
	EXPECT_EQ(exits, 2); /* the epilogue's and the subprogram's */
	EXPECT_EQ(interp_r0(e.prog, &kctx), 109u);
	bpf_prog_free(e.prog);
	bpf_host_gen_epilogue = nullptr;

	/* The prologue goes first; the program's own code follows. */
	bpf_host_gen_prologue = [](struct bpf_insn *insn, bool, const struct bpf_prog *) {
		insn[0] = bpf_mov64_imm(7, 3);
		return 1;
	};
	Verdict pr = check({bpf_ldx_mem(BPF_W, 0, 1, 0), exit_()}, 1, REWRITTEN);
	ASSERT_EQ(pr.err, 0) << pr.log;
	EXPECT_EQ(pr.prog->len, 3u);
	EXPECT_EQ(pr.prog->insnsi[0].code, BPF_ALU64 | BPF_MOV | BPF_K);
	EXPECT_EQ(pr.prog->insnsi[1].off, 8);
	EXPECT_EQ(interp_r0(pr.prog, &kctx), 0xa1b2c3d4u);
	bpf_prog_free(pr.prog);
	bpf_host_gen_prologue = nullptr;

	/* Misconfigurations. */
	const struct {
		const char *name;
		Prog insns;
		unsigned mode;
		const char *line;
	} refused[] = {
		{"narrow_write", {mov(2, 7), bpf_stx_mem(BPF_B, 1, 2, 1), mov(0, 0), exit_()}, REWRITTEN,
		 "bpf verifier narrow ctx access misconfigured\n"},
		{"converter_writes_nothing", {bpf_ldx_mem(BPF_DW, 0, 1, 24), exit_()}, REWRITTEN,
		 "bpf verifier is misconfigured\n"},
		{"packet_write_without_a_prologue",
		 pkt({bpf_mov64_reg(4, 2), bpf_alu64_imm(BPF_ADD, 4, 8), bpf_jmp_reg(BPF_JGT, 4, 3, 1),
		      bpf_st_mem(BPF_B, 2, 0, 1), mov(0, 0), exit_()}),
		 NO_PROLOGUE, "bpf verifier is misconfigured\n"},
	};
	for (const auto &r : refused) {
		Verdict v = check(r.insns, 1, r.mode);

		EXPECT_EQ(v.err, -EINVAL) << r.name << "\n" << v.log;
		EXPECT_NE(v.log.find(r.line), std::string::npos) << r.name << "\n" << v.log;
		bpf_prog_free(v.prog);
	}
	/* The same packet write where the type has a prologue (empty). */
	Verdict w = check(refused[2].insns, 1, PKT);
	EXPECT_EQ(w.err, 0) << w.log;
	bpf_prog_free(w.prog);
}

/* An egress program that can only answer 2 or 3 asks the kernel to
 * keep it to the egress hook; one that may answer 0 or 1 does not. */
TEST(BpfVerifier, EgressVerdictsTwoAndThreeKeepTheAttachType)
{
	TestOps ops;
	const struct {
		Prog insns;
		bool enforced;
	} cases[] = {
		{{mov(0, 1), exit_()}, false},
		{{mov(0, 2), exit_()}, true},
		{{mov(0, 3), exit_()}, true},
		{{bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_alu64_imm(BPF_AND, 0, 1), bpf_alu64_imm(BPF_OR, 0, 2), exit_()},
		 true},
		{{bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_alu64_imm(BPF_AND, 0, 3), exit_()}, false},
	};
	for (const auto &c : cases) {
		Verdict v = check(c.insns, 1, EGRESS);

		ASSERT_EQ(v.err, 0) << v.log;
		EXPECT_EQ((bool)v.prog->enforce_expected_attach_type, c.enforced) << v.log;
		bpf_prog_free(v.prog);
	}
}

TEST(BpfVerifier, MapValueAccessesKeepToTheMapsFlagsAndValue)
{
	static char log[512];
	auto *env = (struct bpf_verifier_env *)calloc(1, sizeof(struct bpf_verifier_env));
	struct bpf_func_state frame = {};
	struct bpf_verifier_state st = {};
	struct bpf_map map = {};
	const struct {
		u32 flags;
		enum bpf_access_type t;
		int off, size;
		const char *line; /* nullptr: allowed */
	} cases[] = {
		{0, BPF_WRITE, 0, 16, nullptr},
		{0, BPF_READ, 8, 8, nullptr},
		{0, BPF_READ, 9, 8, "invalid access to map value, value_size=16 off=9 size=8\n"},
		{0, BPF_WRITE, -1, 1, "invalid access to map value, value_size=16 off=-1 size=1\n"},
		{BPF_F_RDONLY_PROG, BPF_READ, 0, 8, nullptr},
		{BPF_F_RDONLY_PROG, BPF_WRITE, 0, 8, "write into map forbidden, value_size=16 off=0 size=8\n"},
		{BPF_F_WRONLY_PROG, BPF_WRITE, 0, 8, nullptr},
		{BPF_F_WRONLY_PROG, BPF_READ, 4, 4, "read from map forbidden, value_size=16 off=4 size=4\n"},
	};

	map.value_size = 16;
	st.frame[0] = &frame;
	env->cur_state = &st;
	__mark_reg_known_zero(&frame.regs[1]);
	frame.regs[1].type = PTR_TO_MAP_VALUE;
	frame.regs[1].map_ptr = &map;
	for (const auto &c : cases) {
		map.map_flags = c.flags;
		for (bool helper : {false, true}) {
			memset(log, 0, sizeof(log));
			memset(&env->log, 0, sizeof(env->log));
			ASSERT_EQ(bpf_vlog_init(&env->log, 1, (char __user *)log, sizeof(log)), 0);
			frame.regs[1].off = helper ? c.off : 0;
			int err = helper ? check_helper_mem_access(env, 1, c.size, c.t, false)
					 : check_map_access_type(env, 1, c.off, c.size, c.t) ?:
						   check_map_access(env, 1, c.off, c.size, false, ACCESS_DIRECT);
			EXPECT_EQ(err, c.line ? -EACCES : 0) << c.flags << " " << c.off << " helper " << helper;
			if (c.line)
				EXPECT_NE(std::string(log).find(c.line), std::string::npos) << log;
		}
	}
	free(env);
}

/* A path that ends where a checkpoint still being walked covers it (a
 * loop) hands that loop entry to its states as they finish, up to the
 * first with paths still pending. The outermost header still walked is
 * the entry; an inner or a finished one does not replace it. */
TEST(BpfVerifier, ALoopEntryIsTheOutermostHeaderStillWalked)
{
	struct bpf_verifier_state outer = {}, inner = {}, mid = {}, cur = {}, done = {}, other = {};

	outer.branches = 2;
	inner = {.parent = &outer, .branches = 2, .dfs_depth = 1};
	mid = {.parent = &inner, .branches = 1, .dfs_depth = 2};
	cur = {.parent = &mid, .branches = 1, .dfs_depth = 3};

	update_loop_entry(&cur, &inner);
	EXPECT_EQ(cur.loop_entry, &inner);
	EXPECT_TRUE(inner.used_as_loop_entry);
	update_loop_entry(&cur, &outer);
	EXPECT_EQ(cur.loop_entry, &outer);
	update_loop_entry(&cur, &inner);
	EXPECT_EQ(cur.loop_entry, &outer);

	update_branch_counts(nullptr, &cur);
	EXPECT_EQ(mid.loop_entry, &outer);
	EXPECT_EQ(inner.loop_entry, &outer);
	EXPECT_EQ(inner.branches, 1u);
	EXPECT_EQ(outer.branches, 2u);
	EXPECT_EQ(outer.loop_entry, nullptr);

	other.dfs_depth = 5;
	update_loop_entry(&other, &done);
	EXPECT_EQ(other.loop_entry, nullptr);
	EXPECT_FALSE(done.used_as_loop_entry);
}

/* Entering a loop body again, scalars that differ from the earlier
 * state and whose exact values never mattered become unknown, so that
 * the states converge; precise, equal and non-scalar values stay. */
TEST(BpfVerifier, WideningForgetsOnlyImpreciseScalarsThatDiffer)
{
	auto *env = (struct bpf_verifier_env *)calloc(1, sizeof(struct bpf_verifier_env));
	struct bpf_stack_state old_stack[2] = {}, cur_stack[2] = {};
	struct bpf_func_state fold = {}, fcur = {};
	struct bpf_verifier_state old = {}, cur = {};
	auto known = [](struct bpf_reg_state *r, u64 k, bool precise = false) {
		r->type = SCALAR_VALUE;
		__mark_reg_known(r, k);
		r->precise = precise;
	};

	env->bpf_capable = true;
	init_reg_state(env, &fold);
	init_reg_state(env, &fcur);
	known(&fold.regs[1], 1);
	known(&fcur.regs[1], 2);
	known(&fold.regs[2], 5, true);
	known(&fcur.regs[2], 6);
	known(&fold.regs[3], 7);
	known(&fcur.regs[3], 7);
	fold.regs[4].type = PTR_TO_CTX;
	known(&fcur.regs[4], 3);
	for (auto *st : {old_stack, cur_stack})
		memset(st[0].slot_type, STACK_SPILL, BPF_REG_SIZE);
	known(&old_stack[0].spilled_ptr, 1);
	known(&cur_stack[0].spilled_ptr, 2);
	memset(old_stack[1].slot_type, STACK_MISC, BPF_REG_SIZE);
	memset(cur_stack[1].slot_type, STACK_SPILL, BPF_REG_SIZE);
	known(&cur_stack[1].spilled_ptr, 4);
	fold.stack = old_stack;
	fcur.stack = cur_stack;
	fold.allocated_stack = fcur.allocated_stack = 2 * BPF_REG_SIZE;
	old.frame[0] = &fold;
	cur.frame[0] = &fcur;

	EXPECT_EQ(widen_imprecise_scalars(env, &old, &cur), 0);
	EXPECT_EQ(fcur.regs[1].var_off.mask, ~0ULL);
	EXPECT_FALSE(fcur.regs[1].precise);
	EXPECT_TRUE(tnum_equals_const(fcur.regs[2].var_off, 6));
	EXPECT_TRUE(tnum_equals_const(fcur.regs[3].var_off, 7));
	EXPECT_TRUE(tnum_equals_const(fcur.regs[4].var_off, 3));
	EXPECT_EQ(cur_stack[0].spilled_ptr.var_off.mask, ~0ULL);
	EXPECT_TRUE(tnum_equals_const(cur_stack[1].spilled_ptr.var_off, 4));
	free(env);
}

/* A value nothing after the meeting point depends on does not keep the
 * second path from being covered. */
TEST(BpfVerifier, AnImpreciseValueIsCovered)
{
	TestOps ops;
	Meeting m = {"unused", set_r6, {mov(0, 0), bpf_jmp_imm(BPF_JEQ, 0, 1, 0), mov(0, 0), exit_()}, 1, 2};
	Verdict v = check(meeting(m, 1, 2), 2, FILTER | PRIV | STATE_FREQ);

	EXPECT_EQ(v.err, 0) << v.log;
	EXPECT_NE(v.log.find("6: safe\n"), std::string::npos) << v.log;
	bpf_jit_free(v.prog);
	/* An unprivileged loader's scalars all count as precise. */
	v = check(meeting(m, 1, 2), 2, FILTER | STATE_FREQ);
	EXPECT_EQ(v.err, 0) << v.log;
	EXPECT_EQ(v.log.find("6: safe\n"), std::string::npos) << v.log;
	EXPECT_EQ(v.log.find("mark_precise"), std::string::npos) << v.log;
	bpf_jit_free(v.prog);
}

/* The walk at the detailed level: a constant copied and added to, then
 * used as an offset, is followed back through the addition and the copy
 * and ends at the constant. */
TEST(BpfVerifier, TheWalkFollowsTheValueBackToItsOrigin)
{
	TestOps ops;
	Prog p = {mov(1, -16), bpf_mov64_reg(2, 1), mov(3, 8), bpf_alu64_reg(BPF_ADD, 2, 3), bpf_mov64_reg(4, 10),
		  bpf_alu64_reg(BPF_ADD, 4, 2), bpf_st_mem(BPF_B, 4, 0, 1), mov(0, 0), exit_()};
	Verdict v = check(p, 2, PRIV);

	EXPECT_EQ(v.err, 0) << v.log;
	for (const char *line : {"mark_precise: frame0: last_idx 5 first_idx 0 subseq_idx -1 \n",
				 "mark_precise: frame0: regs=r2 stack= before 4: (bf) r4 = r10\n",
				 "mark_precise: frame0: regs=r2 stack= before 3: (0f) r2 += r3\n",
				 "mark_precise: frame0: regs=r2,r3 stack= before 2: (b7) r3 = 8\n",
				 "mark_precise: frame0: regs=r2 stack= before 1: (bf) r2 = r1\n",
				 "mark_precise: frame0: regs=r1 stack= before 0: (b7) r1 = -16\n"})
		EXPECT_NE(v.log.find(line), std::string::npos) << line << v.log;
	bpf_jit_free(v.prog);

	/* Every scalar of an unprivileged loader counts as precise: there
	 * is no walk. */
	v = check(p, 2, UNPRIV);
	EXPECT_EQ(v.err, 0) << v.log;
	EXPECT_EQ(v.log.find("mark_precise"), std::string::npos) << v.log;
	bpf_jit_free(v.prog);

	/* Through a slot: the checkpoint between the spill and the fill
	 * shows the slot precise. */
	p = {mov(6, 8), bpf_stx_mem(BPF_DW, 10, 6, -8), mov(6, 0), bpf_ja(0), bpf_ldx_mem(BPF_DW, 7, 10, -8),
	     bpf_mov64_reg(2, 10), bpf_alu64_imm(BPF_ADD, 2, -16), bpf_alu64_reg(BPF_ADD, 2, 7),
	     bpf_st_mem(BPF_B, 2, 0, 1), mov(0, 0), exit_()};
	v = check(p, 2, PRIV | STATE_FREQ);
	EXPECT_EQ(v.err, 0) << v.log;
	for (const char *line : {"mark_precise: frame0: regs=r7 stack= before 4: (79) r7 = *(u64 *)(r10 -8)\n",
				 "mark_precise: frame0: parent state regs= stack=-8:",
				 "mark_precise: frame0: regs= stack=-8 before 1: (7b) *(u64 *)(r10 -8) = r6\n",
				 "mark_precise: frame0: regs=r6 stack= before 0: (b7) r6 = 8\n"})
		EXPECT_NE(v.log.find(line), std::string::npos) << line << v.log;
	/* The fill after the checkpoint read the slot. */
	EXPECT_NE(v.log.find("fp-8_rw=P8"), std::string::npos) << v.log;
	bpf_jit_free(v.prog);
}

/* A scalar that was once used as an address is not followed: every
 * scalar becomes precise instead. */
TEST(BpfVerifier, AnAddressTurnedNumberMakesEveryScalarPrecise)
{
	TestOps ops;
	Prog p = {mov(6, 1),
		  bpf_ja(0),
		  bpf_mov64_reg(1, 10),
		  bpf_st_mem(BPF_DW, 1, -8, 0),
		  bpf_alu64_reg(BPF_SUB, 1, 10),
		  bpf_alu64_imm(BPF_AND, 1, 7),
		  bpf_mov64_reg(2, 10),
		  bpf_alu64_imm(BPF_ADD, 2, -16),
		  bpf_alu64_reg(BPF_ADD, 2, 1),
		  bpf_st_mem(BPF_B, 2, 0, 1),
		  mov(0, 0),
		  exit_()};
	Verdict v = check(p, 2, PRIV | STATE_FREQ);

	EXPECT_EQ(v.err, 0) << v.log;
	EXPECT_NE(v.log.find("mark_precise: frame0: falling back to forcing all scalars precise\n"), std::string::npos)
		<< v.log;
	EXPECT_NE(v.log.find("force_precise: frame0: forcing r6 to be precise\n"), std::string::npos) << v.log;
	bpf_jit_free(v.prog);
}

/* Checkpoints on the path of a long loop cannot be dropped while the
 * loop runs; with one at every pruning point and a full stack in each,
 * they would fill memory before the budget ends the walk. Their memory
 * is bounded, and the walk ends at the budget. */
TEST(BpfVerifier, CheckpointsOfALongLoopStayWithinTheirMemory)
{
	Prog p;

	for (int k = 1; k <= MAX_BPF_STACK / 8; k++)
		p.push_back(bpf_st_mem(BPF_DW, 10, (s16)(-8 * k), k));
	p.push_back(mov(1, 0));
	p.push_back(bpf_alu64_imm(BPF_ADD, 1, 1));
	p.push_back(bpf_jmp_imm(BPF_JLT, 1, 1000000, -2));
	p.push_back(mov(0, 0));
	p.push_back(exit_());
	Verdict v = check(p, 0, PRIV | STATE_FREQ);

	EXPECT_EQ(v.err, -E2BIG);
	bpf_jit_free(v.prog);
	v = check(p, 1, PRIV | STATE_FREQ);
	EXPECT_NE(v.log.find("BPF program is too large. Processed 1000001 insn\n"), std::string::npos)
		<< v.log.substr(v.log.size() - 200);
	bpf_jit_free(v.prog);
}

/* Each undecided branch leaves one side pending; the 8,193rd pending side
 * is refused. */
TEST(BpfVerifier, TooManyPendingBranchesAreRefused)
{
	TestOps ops;

	for (int jumps : {8192, 8193}) {
		Prog p = {bpf_call_helper(BPF_FUNC_get_prandom_u32)};
		/* Each test of R0 against another number leaves its jump to
		 * the end pending. */
		for (int i = 1; i <= jumps; i++)
			p.push_back(bpf_jmp_imm(BPF_JEQ, 0, i, (s16)(jumps - i)));
		p.push_back(mov(0, 0));
		p.push_back(exit_());
		Verdict v = check(p, 0, FILTER | PRIV);

		EXPECT_EQ(v.err, jumps == 8192 ? 0 : -E2BIG);
		bpf_jit_free(v.prog);
		if (jumps == 8193) {
			v = check(p, 1, FILTER | PRIV);
			EXPECT_NE(v.log.find("The sequence of 8193 jumps is too complex.\n"), std::string::npos);
			bpf_jit_free(v.prog);
		}
	}
}

/* Calls nest eight frames deep at most, and their stacks together fit
 * in 512 bytes, each rounded up to 32. */
TEST(BpfVerifier, TheCombinedStackOfACallChainIsLimited)
{
	struct {
		s16 caller, callee; /* bytes each frame uses */
		int err;
	} cases[] = {{-256, -256, 0}, {-256, -257, -EACCES}, {-480, -32, 0}, {-481, -8, -EACCES}};

	for (auto &c : cases) {
		Prog p = {bpf_st_mem(BPF_B, 10, c.caller, 1), bpf_call_rel(1), exit_(), bpf_st_mem(BPF_B, 10, c.callee, 1),
			  mov(0, 0), exit_()};
		Verdict v = check(p, 1, PRIV);

		EXPECT_EQ(v.err, c.err) << c.caller << " " << c.callee << "\n" << v.log;
		if (c.err) {
			EXPECT_NE(v.log.find("combined stack size of 2 calls is"), std::string::npos) << v.log;
		} else {
			EXPECT_EQ(run(&v.prog), 0u);
		}
		bpf_jit_free(v.prog);
	}

	/* Seven nested calls pass; an eighth is one frame too many. */
	for (int depth : {7, 8}) {
		Prog p;
		for (int i = 0; i < depth; i++) {
			p.push_back(bpf_call_rel(1));
			p.push_back(exit_());
		}
		p.push_back(mov(0, 7));
		p.push_back(exit_());
		Verdict v = check(p, 1, PRIV);

		EXPECT_EQ(v.err, depth == 7 ? 0 : -E2BIG) << v.log;
		if (!v.err) {
			EXPECT_EQ(run(&v.prog), 7u);
		}
		bpf_jit_free(v.prog);
	}

	/* A tail call behind frames of 256 bytes or more is refused;
	 * behind fewer, every caller is marked as reaching it. Frames
	 * round to 32 bytes here. */
	TestOps ops;
	bpf_host_func_proto = [](enum bpf_func_id id, const struct bpf_prog *prog) {
		return id == BPF_FUNC_tail_call ? &tail_call_proto : test_func_proto(id, prog);
	};
	for (s16 caller : {-256, -224}) {
		Prog p = {bpf_mov64_reg(6, 1), bpf_st_mem(BPF_B, 10, caller, 1), bpf_mov64_reg(1, 6), bpf_call_rel(1),
			  exit_(), bpf_ld_imm64_lo(2, BPF_PSEUDO_MAP_FD, PROG_ARRAY_FD), bpf_ld_imm64_hi(0), mov(3, 0),
			  bpf_call_helper(BPF_FUNC_tail_call), mov(0, 0), exit_()};
		/* The callee says it returns int: tail calls are its to make. */
		ProgBtf pb = prog_btf({0, 5});
		Verdict v = check(p, 1, FILTER | PRIV | JIT, &pb);

		if (caller == -256) {
			EXPECT_EQ(v.err, -EACCES) << v.log;
			EXPECT_NE(v.log.find("tail_calls are not allowed when call stack of previous frames is 256 "
					     "bytes. Too large\n"),
				  std::string::npos)
				<< v.log;
		} else {
			EXPECT_EQ(v.err, 0) << v.log;
			EXPECT_TRUE(v.prog->aux->tail_call_reachable);
			EXPECT_TRUE(v.prog->jited);
			/* The interpreter cannot carry the count across its
			 * calls: without the JIT the program is refused. */
			Verdict i = check(p, 1, FILTER | PRIV, &pb);
			EXPECT_EQ(i.err, -EINVAL);
			EXPECT_NE(i.log.find("tail_calls are not allowed in non-JITed programs with bpf-to-bpf calls\n"),
				  std::string::npos)
				<< i.log;
			release(i);
		}
		release(v);
	}
}

/* Function and line records: each subprogram named by a function of the
 * program's type information and begun by a line record, records longer
 * than the kernel's only with zero tails, and without function information no
 * subprogram but the entry one reading packets by offset or making tail
 * calls. Refusals come before the walk, so the programs need no helper. */
TEST(BpfVerifier, FunctionAndLineRecordsDescribeEachSubprogram)
{
	const ProgTypes &t = prog_types();
	const struct bpf_insn ld_abs = bpf_insn_make(BPF_LD | BPF_ABS | BPF_W, 0, 0, 0, 0);
	const Prog two = {bpf_call_rel(1), exit_(), mov(0, 3), exit_()};
	const Prog three = {bpf_call_rel(3), bpf_call_rel(4), mov(0, 1), exit_(), mov(0, 2), exit_(), mov(0, 3), exit_()};
	const Prog tail_in_sub = {bpf_call_rel(1), exit_(), bpf_call_helper(BPF_FUNC_tail_call), mov(0, 0), exit_()};
	const Prog ld_abs_in_sub = {bpf_call_rel(1), exit_(), ld_abs, mov(0, 0), exit_()};
	const Prog wide = {bpf_call_rel(1), exit_(), bpf_ld_imm64_lo(0, 0, 5), bpf_ld_imm64_hi(5), exit_()};
	struct Case {
		const char *name;
		Prog insns;
		std::function<void(ProgBtf &)> edit; /* of the records of subprograms at 0 and 2 */
		int err;
		const char *line;
	} cases[] = {
		{"a record of each subprogram", two, [](ProgBtf &) {}, 0, nullptr},
		{"longer records with zero tails",
		 two,
		 [](ProgBtf &pb) {
			 pb.funcs = {0, pb.funcs[1], 0, 2, pb.funcs[3], 0};
			 pb.func_rec_size = 12;
			 std::vector<u32> l = pb.lines;
			 pb.lines = {l[0], l[1], l[2], l[3], 0, l[4], l[5], l[6], l[7], 0};
			 pb.line_rec_size = 20;
		 },
		 0, nullptr},
		{"relocations without function or line records are ignored", two,
		 [](ProgBtf &pb) {
			 pb = ProgBtf();
			 pb.relos = {0, 1, 0, 0};
		 },
		 0, nullptr},
		{"function record of 12 bytes with a non-zero tail", two,
		 [](ProgBtf &pb) {
			 pb.funcs = {0, pb.funcs[1], 0, 2, pb.funcs[3], 7};
			 pb.func_rec_size = 12;
		 },
		 -E2BIG, "nonzero tailing record in func info"},
		{"function record of 6 bytes", two, [](ProgBtf &pb) { pb.func_rec_size = 6; }, -EINVAL,
		 "invalid func info rec size 6\n"},
		{"function record of 10 bytes", two, [](ProgBtf &pb) { pb.func_rec_size = 10; }, -EINVAL,
		 "invalid func info rec size 10\n"},
		{"function record of 256 bytes", two, [](ProgBtf &pb) { pb.func_rec_size = 256; pb.funcs.resize(64); },
		 -EINVAL, "invalid func info rec size 256\n"},
		{"first function record past the start", two, [](ProgBtf &pb) { pb.funcs[0] = 1; }, -EINVAL,
		 "nonzero insn_off 1 for the first func info record"},
		{"function records out of order", two, [](ProgBtf &pb) { pb.funcs[2] = 0; }, -EINVAL,
		 "same or smaller insn offset (0) than previous func info record (0)"},
		{"function record naming a pointer", two, [&t](ProgBtf &pb) { pb.funcs[3] = t.ptr_id; }, -EINVAL,
		 "invalid type id 7 in func info"},
		{"function record naming no type", two, [](ProgBtf &pb) { pb.funcs[3] = 99; }, -EINVAL,
		 "invalid type id 99 in func info"},
		{"two function records for three subprograms", three,
		 [](ProgBtf &pb) {
			 pb.funcs = {0, pb.funcs[1], 4, pb.funcs[3]};
			 pb.lines = {};
		 },
		 -EINVAL, "number of funcs in func_info doesn't match number of subprogs\n"},
		{"function record off its subprogram's start", two, [](ProgBtf &pb) { pb.funcs[2] = 3; }, -EINVAL,
		 "func_info BTF section doesn't match subprog layout in BPF program\n"},
		{"tail call in a function returning nothing", tail_in_sub, [&t](ProgBtf &pb) { pb.funcs[3] = t.void_sub_id; },
		 -EINVAL, "tail_call is only allowed in functions that return 'int'.\n"},
		{"packet load in a function returning nothing", ld_abs_in_sub,
		 [&t](ProgBtf &pb) { pb.funcs[3] = t.void_sub_id; }, -EINVAL,
		 "LD_ABS is only allowed in functions that return 'int'.\n"},
		{"tail call in a subprogram without function records", tail_in_sub, [](ProgBtf &pb) { pb = ProgBtf(); },
		 -EINVAL, "tail_call is not allowed in subprogs without BTF\n"},
		{"packet load in a subprogram without function records", ld_abs_in_sub, [](ProgBtf &pb) { pb = ProgBtf(); },
		 -EINVAL, "LD_ABS is not allowed in subprogs without BTF\n"},
		{"line records only: the subprograms are still checked", tail_in_sub, [](ProgBtf &pb) { pb.funcs = {}; },
		 -EINVAL, "tail_call is not allowed in subprogs without BTF\n"},
		{"line record of 12 bytes", two, [](ProgBtf &pb) { pb.line_rec_size = 12; }, -EINVAL, ""},
		{"line record of 20 bytes with a non-zero tail", two,
		 [](ProgBtf &pb) {
			 std::vector<u32> l = pb.lines;
			 pb.lines = {l[0], l[1], l[2], l[3], 1, l[4], l[5], l[6], l[7], 0};
			 pb.line_rec_size = 20;
		 },
		 -E2BIG, "nonzero tailing record in line_info"},
		{"line records out of order", two, [](ProgBtf &pb) { pb.lines[4] = 0; }, -EINVAL,
		 "Invalid line_info[1].insn_off:0 (prev_offset:0 prog->len:4)\n"},
		{"line record past the program", two, [](ProgBtf &pb) { pb.lines[4] = 4; }, -EINVAL,
		 "Invalid line_info[1].insn_off:4 (prev_offset:0 prog->len:4)\n"},
		{"line record at a constant's second half", wide,
		 [&t](ProgBtf &pb) {
			 std::vector<u32> l = t.line(3, 2, 3);
			 pb.lines.insert(pb.lines.end(), l.begin(), l.end());
		 },
		 -EINVAL, "Invalid insn code at line_info[2].insn_off\n"},
		{"line record with its text past the strings", two, [](ProgBtf &pb) { pb.lines[2] = 100000; }, -EINVAL,
		 "Invalid line_info[0].line_off or .file_name_off\n"},
		{"line record with its file past the strings", two, [](ProgBtf &pb) { pb.lines[5] = 100000; }, -EINVAL,
		 "Invalid line_info[1].line_off or .file_name_off\n"},
		{"no line record at the second subprogram", two, [](ProgBtf &pb) { pb.lines[4] = 3; }, -EINVAL,
		 "missing bpf_line_info for func#1\n"},
		{"line records of the first subprogram only", three, [](ProgBtf &pb) {
			 pb.funcs = {0, pb.funcs[1], 4, pb.funcs[3], 6, pb.funcs[3]};
			 pb.lines.resize(4);
		 },
		 -EINVAL, "missing bpf_line_info for 2 funcs starting from func#1\n"},
		{"relocation inside an instruction", two, [](ProgBtf &pb) { pb.relos = {4, 1, 0, 0}; }, -EINVAL,
		 "Invalid core_relo[0].insn_off:4 prog->len:4\n"},
		{"relocation past the program", two, [](ProgBtf &pb) { pb.relos = {32, 1, 0, 0}; }, -EINVAL,
		 "Invalid core_relo[0].insn_off:32 prog->len:4\n"},
		{"relocation record of 20 bytes with a non-zero tail", two,
		 [](ProgBtf &pb) {
			 pb.relos = {0, 1, 0, 0, 9};
			 pb.relo_rec_size = 20;
		 },
		 -E2BIG, "nonzero tailing record in core_relo"},
		{"records without a type object", two, [](ProgBtf &pb) { pb.btf_fd = 1000; }, -EBADF, ""},
	};

	TestOps ops;
	for (const Case &c : cases) {
		ProgBtf pb = prog_btf({0, 2});

		if (c.insns.size() == 8)
			pb = prog_btf({0, 4, 6});
		c.edit(pb);
		Verdict v = check(c.insns, 1, FILTER | PRIV, pb.btf_fd < 0 && pb.relos.empty() ? nullptr : &pb);

		EXPECT_EQ(v.err, c.err) << c.name << "\n" << v.log;
		if (c.err)
			EXPECT_NE(v.log.find(c.line), std::string::npos) << c.name << ": " << v.log;
		if (c.err == -E2BIG) {
			/* The loader learns the kernel's record size. */
			EXPECT_EQ(v.attr.func_info_rec_size, pb.func_rec_size == 12 ? 8u : pb.func_rec_size) << c.name;
			EXPECT_EQ(v.attr.line_info_rec_size, pb.line_rec_size == 20 ? 16u : pb.line_rec_size) << c.name;
			EXPECT_EQ(v.attr.core_relo_rec_size, pb.relo_rec_size == 20 ? 16u : pb.relo_rec_size) << c.name;
		}
		if (!v.err && pb.btf_fd >= 0) {
			/* What the load keeps: the records in the kernel's form, each
			 * function's linkage and each subprogram's first line. */
			ASSERT_EQ(v.prog->aux->func_info_cnt, 2u) << c.name;
			EXPECT_EQ(v.prog->aux->func_info[1].insn_off, 2u) << c.name;
			EXPECT_EQ(v.prog->aux->func_info[1].type_id, t.sub_id) << c.name;
			EXPECT_EQ(v.prog->aux->func_info_aux[0].linkage, BTF_FUNC_GLOBAL) << c.name;
			EXPECT_EQ(v.prog->aux->func_info_aux[1].linkage, BTF_FUNC_STATIC) << c.name;
			ASSERT_EQ(v.prog->aux->nr_linfo, 2u) << c.name;
			EXPECT_EQ(v.prog->aux->linfo[1].insn_off, 2u) << c.name;
			EXPECT_EQ(v.prog->aux->linfo[1].line_col, 2u << 10 | 5) << c.name;
			EXPECT_EQ(run(&v.prog, (const void *)0x10), 3u) << c.name;
		}
		release(v);
	}

	/* The kernel's own type information describes no program. */
	struct btf *btf = btf_get_by_fd(t.fd);
	ASSERT_FALSE(IS_ERR(btf));
	btf->kernel_btf = true;
	ProgBtf pb = prog_btf({0, 2});
	Verdict v = check(two, 1, FILTER | PRIV, &pb);
	btf->kernel_btf = false;
	btf_put(btf);
	EXPECT_EQ(v.err, -EACCES) << v.log;
	release(v);
}

/* The records follow the code when dead code goes, and the log shows
 * each source line once, before the first instruction of its record,
 * with its file's base name. */
TEST(BpfVerifier, RecordsFollowTheCodeAndTheLogShowsSourceLines)
{
	const ProgTypes &t = prog_types();
	/* R0 is 0 at 1: the branch is always taken and insn 2 is dead. */
	const Prog p = {mov(0, 0), bpf_jmp_imm(BPF_JEQ, 0, 0, 1), mov(0, 9), bpf_call_rel(1), exit_(), mov(0, 3), exit_()};
	ProgBtf pb = prog_btf({0, 5});
	std::vector<u32> same = t.line(1, 0, 1, 9), next = t.line(3, 1, 2);

	/* Insn 1 on the same line as 0, insn 3 on the next, sub on the
	 * third. */
	pb.lines = t.line(0, 0, 1);
	for (const std::vector<u32> &l : {same, next, t.line(5, 2, 3)})
		pb.lines.insert(pb.lines.end(), l.begin(), l.end());
	TestOps ops;
	Verdict v = check(p, 2, FILTER | PRIV, &pb);

	ASSERT_EQ(v.err, 0) << v.log;
	EXPECT_NE(v.log.find("; int r = 3; @ prog.c:1\n0: (b7) r0 = 0"), std::string::npos) << v.log;
	EXPECT_NE(v.log.find("; return sub(); @ prog.c:2\n3: (85) call pc+1"), std::string::npos) << v.log;
	EXPECT_NE(v.log.find("; return r; @ prog.c:3\n5: (b7) r0 = 3"), std::string::npos) << v.log;
	EXPECT_EQ(v.log.find("int r = 3;"), v.log.rfind("int r = 3;")) << v.log;
	/* The dead move went: sub begins one instruction earlier, and so do
	 * its function and line records. */
	u32 sub = v.prog->aux->func_info[1].insn_off;
	EXPECT_LT(sub, 5u);
	EXPECT_EQ(v.prog->insnsi[sub].imm, 3);
	EXPECT_EQ(v.prog->aux->linfo[v.prog->aux->nr_linfo - 1].insn_off, sub);
	EXPECT_EQ(run(&v.prog, (const void *)0x10), 3u);
	release(v);
}

namespace {

/* The types of a traced function's target: int f(struct task *t, long
 * x), or with its first parameter named t__nullable; struct task { int
 * pid; int tgid; struct task *parent; long counters[2]; union { struct
 * task *p; long a; } u; union { int a; long b; } v; struct files *files;
 * }, where files is a struct of one long. */
struct TargetTypes {
	struct btf *btf;
	u32 task_id, proto_id, nullable_proto_id;

	TargetTypes()
	{
		using namespace btf_blob;
		Blob b;
		u32 i = b.add_int(), l = b.add_int("long", 8, int_data(64, 0, 1)), task_ptr = 3;

		b.add({0, info(BTF_KIND_PTR), 4}); /* 3 */
		task_id = b.add({b.str("task"), info(BTF_KIND_STRUCT, 7), 56, b.str("pid"), i, 0, b.str("tgid"), i, 32,
				 b.str("parent"), task_ptr, 64, b.str("counters"), 5, 128, b.str("u"), 6, 256,
				 b.str("v"), 7, 320, b.str("files"), 9, 384});
		b.add({0, info(BTF_KIND_ARRAY), 0, l, i, 2}); /* 5 */
		b.add({b.str("uu"), info(BTF_KIND_UNION, 2), 8, b.str("p"), task_ptr, 0, b.str("a"), l, 0});
		b.add({b.str("uv"), info(BTF_KIND_UNION, 2), 8, b.str("a"), i, 0, b.str("b"), l, 0});
		b.add({b.str("files"), info(BTF_KIND_STRUCT, 1), 8, b.str("count"), l, 0}); /* 8 */
		b.add({0, info(BTF_KIND_PTR), 8});					      /* 9 */
		proto_id = b.add({0, info(BTF_KIND_FUNC_PROTO, 2), i, b.str("t"), task_ptr, b.str("x"), l});
		nullable_proto_id =
			b.add({0, info(BTF_KIND_FUNC_PROTO, 2), i, b.str("t__nullable"), task_ptr, b.str("x"), l});
		btf = parse_btf(b);
	}
};

/* Global functions of a program's type information: struct pair { int
 * a, b, c; }, struct task { int pid; }, and functions of the prototypes
 * int (void *, struct pair *), int (void *, struct task *), int (int),
 * int (int x6) and void *(void), with "arg:" tags on their parameters. */
struct GlobalTypes {
	static constexpr int fd = 78;
	struct btf *btf;
	u32 main_id, g, g_nonnull, task_fn, task_nullable, scalar, chain_mid, int_tagged, static_tagged, unknown_tag,
		trusted_nonnull, arena_nonnull, six, ptr_ret;

	GlobalTypes()
	{
		using namespace btf_blob;
		Blob b;
		u32 i = b.add_int();
		u32 pair = b.add({b.str("pair"), info(BTF_KIND_STRUCT, 3), 12, b.str("a"), i, 0, b.str("b"), i, 32,
				  b.str("c"), i, 64});
		u32 task = b.add({b.str("task"), info(BTF_KIND_STRUCT, 1), 4, b.str("pid"), i, 0});
		u32 pair_ptr = b.add({0, info(BTF_KIND_PTR), pair}), task_ptr = b.add({0, info(BTF_KIND_PTR), task});
		u32 void_ptr = b.add({0, info(BTF_KIND_PTR), 0});
		u32 ctx_proto = b.add({0, info(BTF_KIND_FUNC_PROTO, 1), i, b.str("ctx"), void_ptr});
		u32 mem_proto =
			b.add({0, info(BTF_KIND_FUNC_PROTO, 2), i, b.str("ctx"), void_ptr, b.str("p"), pair_ptr});
		u32 task_proto =
			b.add({0, info(BTF_KIND_FUNC_PROTO, 2), i, b.str("ctx"), void_ptr, b.str("t"), task_ptr});
		u32 int_proto = b.add({0, info(BTF_KIND_FUNC_PROTO, 1), i, b.str("x"), i});
		u32 x = b.str("x");
		u32 six_proto = b.add({0, info(BTF_KIND_FUNC_PROTO, 6), i, x, i, x, i, x, i, x, i, x, i, x, i});
		u32 ptr_proto = b.add({0, info(BTF_KIND_FUNC_PROTO), void_ptr});
		auto fn = [&](const char *name, u32 proto, u32 linkage,
			      std::initializer_list<std::pair<const char *, s32>> tags) {
			u32 id = b.add({b.str(name), info(BTF_KIND_FUNC, linkage), proto});

			for (const auto &t : tags)
				b.add({b.str(t.first), info(BTF_KIND_DECL_TAG), id, (u32)t.second});
			return id;
		};

		main_id = fn("main", ctx_proto, BTF_FUNC_GLOBAL, {{"arg:ctx", 0}});
		g = fn("g", mem_proto, BTF_FUNC_GLOBAL, {{"arg:ctx", 0}});
		g_nonnull = fn("g_nonnull", mem_proto, BTF_FUNC_GLOBAL, {{"arg:ctx", 0}, {"arg:nonnull", 1}});
		task_fn = fn("task_fn", task_proto, BTF_FUNC_GLOBAL, {{"arg:ctx", 0}, {"arg:trusted", 1}});
		task_nullable = fn("task_nullable", task_proto, BTF_FUNC_GLOBAL,
				   {{"arg:ctx", 0}, {"arg:trusted", 1}, {"arg:nullable", 1}});
		scalar = fn("scalar", int_proto, BTF_FUNC_GLOBAL, {});
		chain_mid = fn("chain_mid", int_proto, BTF_FUNC_GLOBAL, {});
		int_tagged = fn("int_tagged", int_proto, BTF_FUNC_GLOBAL, {{"arg:nonnull", 0}});
		static_tagged = fn("static_tagged", mem_proto, BTF_FUNC_STATIC, {{"arg:ctx", 0}});
		unknown_tag = fn("unknown_tag", mem_proto, BTF_FUNC_GLOBAL, {{"arg:ctx", 0}, {"arg:sharp", 1}});
		trusted_nonnull = fn("trusted_nonnull", task_proto, BTF_FUNC_GLOBAL,
				     {{"arg:ctx", 0}, {"arg:trusted", 1}, {"arg:nonnull", 1}});
		arena_nonnull = fn("arena_nonnull", mem_proto, BTF_FUNC_GLOBAL,
				   {{"arg:ctx", 0}, {"arg:arena", 1}, {"arg:nonnull", 1}});
		six = fn("six", six_proto, BTF_FUNC_GLOBAL, {});
		ptr_ret = fn("ptr_ret", ptr_proto, BTF_FUNC_GLOBAL, {});
		btf = parse_btf(b);
	}
};

const TargetTypes &target_types()
{
	static TargetTypes t;
	return t;
}

const GlobalTypes &global_types()
{
	static GlobalTypes t;
	return t;
}

} // namespace

/* A program attached to f reads its arguments from 64-bit slots, and
 * through the typed pointer only what the structure's type holds, as
 * numbers or as typed pointers again. */
TEST(BpfVerifier, TypedPointersReadWhatTheirTypesHold)
{
	const TargetTypes &tt = target_types();
	const struct bpf_insn task = bpf_ldx_mem(BPF_DW, 2, 1, 0);
	struct Case {
		const char *name;
		Prog insns;
		int err;
		const char *line;
		unsigned mode = PRIV;
		bool nullable = false;
		u32 attach_type = 0;
	} cases[] = {
		{"a number of the structure", {task, bpf_ldx_mem(BPF_W, 0, 2, 4), exit_()}, 0, "func 'f' arg0 has btf_id 4 type STRUCT 'task'\n"},
		{"a pointer member read whole and followed",
		 {task, bpf_ldx_mem(BPF_DW, 3, 2, 8), bpf_ldx_mem(BPF_W, 0, 3, 0), exit_()}, 0, "R3_w=ptr_task()"},
		{"an array element", {task, bpf_ldx_mem(BPF_DW, 0, 2, 24), exit_()}, 0, ""},
		{"a number argument read in 4 bytes", {bpf_ldx_mem(BPF_W, 0, 1, 8), exit_()}, 0, ""},
		{"the return value's slot of an exit program", {bpf_ldx_mem(BPF_DW, 0, 1, 16), exit_()}, 0, "", PRIV, false,
		 BPF_TRACE_FEXIT},
		{"a pointer through a union of two members is untrusted",
		 {task, bpf_ldx_mem(BPF_DW, 3, 2, 32), bpf_ldx_mem(BPF_W, 0, 3, 0), exit_()}, 0, "R3_w=untrusted_ptr_task()"},
		{"past a member's end inside such a union is a number", {task, bpf_ldx_mem(BPF_DW, 0, 2, 40), exit_()}, 0,
		 "R0_w=scalar()"},
		{"a pointer to a structure of another type", {task, bpf_ldx_mem(BPF_DW, 3, 2, 48), bpf_ldx_mem(BPF_DW, 0, 3, 0),
		  exit_()}, 0, "R3_w=ptr_files()"},
		{"a nullable argument checked first",
		 {task, bpf_jmp_imm(BPF_JEQ, 2, 0, 1), bpf_ldx_mem(BPF_W, 0, 2, 0), mov(0, 0), exit_()}, 0, "", PRIV, true},
		{"a nullable argument read unchecked", {task, bpf_ldx_mem(BPF_W, 0, 2, 0), exit_()}, -EACCES,
		 "R2 invalid mem access 'ptr_or_null_'\n", PRIV, true},
		{"the return value's slot of an entry program", {bpf_ldx_mem(BPF_DW, 0, 1, 16), exit_()}, -EACCES,
		 "func 'f' doesn't have 3-th argument\n"},
		{"past the return value's slot", {bpf_ldx_mem(BPF_DW, 0, 1, 24), exit_()}, -EACCES,
		 "func 'f' doesn't have 4-th argument\n", PRIV, false, BPF_TRACE_FEXIT},
		{"a pointer argument read in 4 bytes", {bpf_ldx_mem(BPF_W, 2, 1, 0), mov(0, 0), exit_()}, -EACCES,
		 "func 'f' size 4 must be 8\n"},
		{"a slot read off its start", {bpf_ldx_mem(BPF_W, 2, 1, 4), mov(0, 0), exit_()}, -EACCES,
		 "func 'f' offset 4 is not multiple of 8\n"},
		{"a write into the structure", {task, bpf_st_mem(BPF_W, 2, 0, 1), mov(0, 0), exit_()}, -EACCES,
		 "only read is supported\n"},
		{"past the structure's end", {task, bpf_ldx_mem(BPF_DW, 0, 2, 56), exit_()}, -EACCES,
		 "access beyond struct task at off 56 size 8\n"},
		{"part of a pointer member", {task, bpf_ldx_mem(BPF_W, 0, 2, 8), exit_()}, -EACCES,
		 "cannot access ptr member parent with moff 8 in struct task with off 8 size 4\n"},
		{"across a number member's end", {task, bpf_ldx_mem(BPF_DW, 0, 2, 4), exit_()}, -EACCES,
		 "access beyond the end of member tgid (mend:8) in struct task with off 4 size 8\n"},
		{"before the structure", {task, bpf_ldx_mem(BPF_W, 0, 2, -8), exit_()}, -EACCES,
		 "R2 is ptr_task invalid negative access: off=-8\n"},
		{"through a pointer moved by a number",
		 {bpf_mov64_reg(6, 1), bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_alu64_imm(BPF_AND, 0, 8),
		  bpf_ldx_mem(BPF_DW, 2, 6, 0), bpf_alu64_reg(BPF_ADD, 2, 0),
		  bpf_ldx_mem(BPF_W, 0, 2, 0), exit_()},
		 -EACCES, "R2 is ptr_task invalid variable offset: off=0, var_off=(0x0; 0x8)\n"},
		{"without CAP_PERFMON", {task, bpf_ldx_mem(BPF_W, 0, 2, 0), exit_()}, -EPERM,
		 "'struct task' access is allowed only to CAP_PERFMON and CAP_SYS_ADMIN\n", BPF_ONLY},
		/* A helper whose first argument is a struct task. */
		{"a helper given the type it names", {task, bpf_mov64_reg(1, 2), bpf_call_helper(BPF_FUNC_task_pt_regs), exit_()},
		 0, ""},
		{"a helper given a pointer read from the structure",
		 {task, bpf_ldx_mem(BPF_DW, 1, 2, 8), bpf_call_helper(BPF_FUNC_task_pt_regs), exit_()}, 0, ""},
		{"a helper given another type",
		 {task, bpf_ldx_mem(BPF_DW, 1, 2, 48), bpf_call_helper(BPF_FUNC_task_pt_regs), exit_()}, -EACCES,
		 "R1 is of type files but task is expected\n"},
		{"a helper given a pointer that may be NULL",
		 {task, bpf_mov64_reg(1, 2), bpf_call_helper(BPF_FUNC_task_pt_regs), exit_()}, -EACCES,
		 "R1 type=ptr_or_null_ expected=ptr_, trusted_ptr_, rcu_ptr_\n", PRIV, true},
		{"a helper given a number", {mov(1, 0), bpf_call_helper(BPF_FUNC_task_pt_regs), exit_()}, -EACCES,
		 "R1 type=scalar expected=ptr_, trusted_ptr_, rcu_ptr_\n"},
	};
	static u32 task_btf_id;
	static const struct bpf_func_proto task_arg_proto = {
		.func = test_void,
		.ret_type = RET_INTEGER,
		.arg1_type = ARG_PTR_TO_BTF_ID,
		.arg1_btf_id = &task_btf_id,
	};

	TestOps ops;
	bpf_host_is_valid_access = [](int off, int size, enum bpf_access_type type, const struct bpf_prog *prog,
				      struct bpf_insn_access_aux *info) {
		return type == BPF_READ && btf_ctx_access(off, size, type, prog, info);
	};
	bpf_host_func_proto = [](enum bpf_func_id id, const struct bpf_prog *prog) {
		return id == BPF_FUNC_task_pt_regs ? &task_arg_proto : test_func_proto(id, prog);
	};
	/* The target's types stand for the kernel's. */
	task_btf_id = tt.task_id;
	bpf_host_btf_vmkorvu = tt.btf;
	for (const Case &c : cases) {
		prog_setup = [&](struct bpf_prog *fp) {
			fp->aux->attach_btf = tt.btf;
			fp->aux->attach_func_proto = btf_type_by_id(tt.btf, c.nullable ? tt.nullable_proto_id : tt.proto_id);
			fp->aux->attach_func_name = "f";
			fp->expected_attach_type = (enum bpf_attach_type)c.attach_type;
		};
		Verdict v = check(c.insns, 2, FILTER | c.mode);

		prog_setup = nullptr;
		EXPECT_EQ(v.err, c.err) << c.name << "\n" << v.log;
		EXPECT_NE(v.log.find(c.line), std::string::npos) << c.name << ": " << v.log;
		v.prog->aux->attach_btf = nullptr;
		bpf_prog_free(v.prog);
	}
	bpf_host_btf_vmkorvu = nullptr;
}

/* A call of a global function is checked against the function's
 * prototype and its "arg:" tags, and the function's body once for any
 * arguments the prototype allows; the caller gets a number back. The
 * main function fills 12 bytes at fp-16 with 5, 6, 7 before each call. */
TEST(BpfVerifier, GlobalFunctionsAreCheckedOnceForWhatTheirPrototypesAllow)
{
	const GlobalTypes &gt = global_types();
	const auto fill = [](std::initializer_list<struct bpf_insn> args) {
		Prog p = {bpf_st_mem(BPF_W, 10, -16, 5), bpf_st_mem(BPF_W, 10, -12, 6), bpf_st_mem(BPF_W, 10, -8, 7)};

		p.insert(p.end(), args);
		return p;
	};
	/* R2 = fp-16, or 0, or fp-8 with only 8 bytes behind it. */
	const Prog pair_arg = fill({bpf_mov64_reg(2, 10), bpf_alu64_imm(BPF_ADD, 2, -16)});
	const Prog null_arg = fill({mov(2, 0), mov(0, 0)});
	const Prog short_arg = fill({bpf_mov64_reg(2, 10), bpf_alu64_imm(BPF_ADD, 2, -8)});
	/* Bodies: R0 = p->c if p is not NULL, else 0; R0 = p->c untested;
	 * R0 = the context; R0 = x. */
	const Prog tested = {bpf_jmp_imm(BPF_JEQ, 2, 0, 2), bpf_ldx_mem(BPF_W, 0, 2, 8), exit_(), mov(0, 0), exit_()};
	const Prog untested = {bpf_ldx_mem(BPF_W, 0, 2, 8), exit_()};
	const Prog returns_ctx = {bpf_mov64_reg(0, 1), exit_()};
	const Prog returns_x = {bpf_mov64_reg(0, 1), exit_()};
	struct Case {
		const char *name;
		Prog caller, callee;
		u32 fn;
		int err;
		std::vector<const char *> lines;
		u32 ret; /* of an accepted program */
	} cases[] = {
		{"context and memory that may be NULL, tested", pair_arg, tested, gt.g, 0,
		 {"Validating g() func#1...\n", "Func#1 ('g') is global and assumed valid.\n",
		  "Func#1 ('g') is safe for any args that match its prototype\n"},
		 7},
		{"NULL for memory that may be NULL", null_arg, tested, gt.g, 0, {}, 0},
		{"memory that may be NULL, read untested", pair_arg, untested, gt.g, -EACCES,
		 {"R2 invalid mem access 'mem_or_null'\n"}},
		{"memory tagged not NULL, read untested", pair_arg, untested, gt.g_nonnull, 0, {}, 7},
		{"NULL for memory tagged not NULL", null_arg, untested, gt.g_nonnull, -EINVAL,
		 {"arg#1 is expected to be non-NULL\n", "Caller passes invalid args into func#1 ('g_nonnull')\n"}},
		{"less memory than the pointee's size", short_arg, tested, gt.g, -EINVAL,
		 {"Caller passes invalid args into func#1 ('g')\n"}},
		{"a number for the context", fill({mov(1, 0), bpf_mov64_reg(2, 10), bpf_alu64_imm(BPF_ADD, 2, -16)}),
		 tested, gt.g, -EINVAL, {"arg#0 expects pointer to ctx\n"}},
		{"a pointer for a number", {}, returns_x, gt.scalar, -EINVAL, {"R1 is not a scalar\n"}},
		{"a number for a number", {mov(1, 3)}, returns_x, gt.scalar, 0, {}, 3},
		{"a pointer returned", pair_arg, returns_ctx, gt.g, -EINVAL,
		 {"At subprogram exit the register R0 is not a scalar value (ctx)\n"}},
		{"NULL for a trusted kernel object that may be NULL", null_arg, {mov(0, 1), exit_()}, gt.task_nullable, 0,
		 {}, 1},
		{"NULL for a trusted kernel object", null_arg, {mov(0, 1), exit_()}, gt.task_fn, -EACCES,
		 {"Caller passes invalid args into func#1 ('task_fn')\n"}},
		{"a trusted kernel object that may be NULL, read untested", null_arg,
		 {bpf_ldx_mem(BPF_W, 0, 2, 0), exit_()}, gt.task_nullable, -EACCES, {"R2 invalid mem access"}},
		{"a tag on a number", {mov(1, 3)}, returns_x, gt.int_tagged, -EINVAL,
		 {"arg#0 has pointer tag, but is not a pointer type\n"}},
		{"a tag nobody knows", pair_arg, tested, gt.unknown_tag, -EOPNOTSUPP,
		 {"arg#1 has unsupported set of tags\n"}},
		{"trusted and not NULL", null_arg, tested, gt.trusted_nonnull, -EINVAL,
		 {"arg#1 has invalid combination of tags\n"}},
		{"arena with another tag", pair_arg, tested, gt.arena_nonnull, -EINVAL,
		 {"arg#1 arena cannot be combined with any other tags\n"}},
		{"six parameters", {mov(1, 3)}, returns_x, gt.six, -EINVAL,
		 {"Global function six() with 6 > 5 args. Buggy compiler.\n"}},
		{"a pointer in the prototype's return", {}, returns_ctx, gt.ptr_ret, -EINVAL,
		 {"Global function ptr_ret() doesn't return scalar. Only those are supported.\n"}},
		/* A static function is walked with its caller's registers:
		 * its tags are only reported. */
		{"a static function with a tag", pair_arg, untested, gt.static_tagged, 0,
		 {"arg#0 type tag is not supported in static functions\n"}, 7},
		/* Called only where the caller never goes: never checked. */
		{"called from a dead branch", fill({mov(2, 0), mov(0, 0), bpf_jmp_imm(BPF_JEQ, 0, 0, 1)}), untested, gt.g, 0,
		 {}, 0},
	};

	TestOps ops;
	bpf_host_btf_by_fd = [](int fd) { return fd == GlobalTypes::fd ? global_types().btf : nullptr; };
	/* The kernel's struct task, by name. */
	bpf_host_btf_vmkorvu = target_types().btf;
	for (const Case &c : cases) {
		Prog p = c.caller;
		ProgBtf pb;

		p.push_back(bpf_call_rel(1));
		p.push_back(exit_());
		p.insert(p.end(), c.callee.begin(), c.callee.end());
		pb.btf_fd = GlobalTypes::fd;
		pb.funcs = {0, gt.main_id, (u32)c.caller.size() + 2, c.fn};
		for (unsigned mode : {0u, (unsigned)JIT}) {
			Verdict v = check(p, 2, FILTER | PRIV | mode, &pb);

			EXPECT_EQ(v.err, c.err) << c.name << "\n" << v.log;
			for (const char *line : c.lines)
				EXPECT_NE(v.log.find(line), std::string::npos) << c.name << ": " << line << "\n" << v.log;
			if (!v.err) {
				EXPECT_FALSE(v.prog->aux->func_info_aux[0].unreliable) << c.name;
				EXPECT_EQ(run(&v.prog), c.ret) << c.name;
				if (mode)
					EXPECT_TRUE(v.prog->jited) << c.name;
			}
			release(v);
		}
	}

	/* A global function calling another: the second is checked by a
	 * later scan, and its fault (R3 never set) is found there. */
	for (bool faulty : {false, true}) {
		Prog p = {mov(1, 4), bpf_call_rel(1), exit_(), bpf_call_rel(1), exit_(),
			  faulty ? bpf_mov64_reg(0, 3) : bpf_mov64_reg(0, 1), exit_()};
		ProgBtf pb;

		pb.btf_fd = GlobalTypes::fd;
		pb.funcs = {0, gt.main_id, 3, gt.chain_mid, 5, gt.scalar};
		Verdict v = check(p, 2, FILTER | PRIV, &pb);

		EXPECT_EQ(v.err, faulty ? -EACCES : 0) << v.log;
		EXPECT_NE(v.log.find("Validating scalar() func#2...\n"), std::string::npos) << v.log;
		if (faulty)
			EXPECT_NE(v.log.find("R3 !read_ok\n"), std::string::npos) << v.log;
		else
			EXPECT_EQ(run(&v.prog), 4u);
		release(v);
	}
	bpf_host_btf_vmkorvu = nullptr;
}

/* The caller's block of attributes gets the log's true size only when
 * it is long enough to hold it. */
TEST(BpfVerifier, TheLogTrueSizeIsWrittenWhereItFits)
{
	static char log[256];
	Prog insns = {mov(0, 0), exit_()};

	for (u32 size : {143u, 144u}) {
		struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(2), 0);
		union bpf_attr attr = {};

		memcpy(fp->insnsi, insns.data(), sizeof(struct bpf_insn) * 2);
		fp->len = 2;
		attr.log_level = 1;
		attr.log_buf = (u64)(unsigned long)log;
		attr.log_size = sizeof(log);
		attr.log_true_size = 0xdead;
		EXPECT_EQ(bpf_check(&fp, &attr, KERNEL_BPFPTR(&attr), size), 0);
		if (size == 143) {
			EXPECT_EQ(attr.log_true_size, 0xdeadu);
		} else {
			EXPECT_EQ(attr.log_true_size, strlen(log) + 1);
		}
		bpf_jit_free(fp);
	}

	/* Bad log attributes fail before anything is checked. */
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(2), 0);
	union bpf_attr attr = {};

	memcpy(fp->insnsi, insns.data(), sizeof(struct bpf_insn) * 2);
	fp->len = 2;
	attr.log_level = 16;
	attr.log_buf = (u64)(unsigned long)log;
	attr.log_size = sizeof(log);
	EXPECT_EQ(bpf_check(&fp, &attr, KERNEL_BPFPTR(&attr), sizeof(attr)), -EINVAL);
	attr.log_level = 1;
	attr.log_size = 0;
	EXPECT_EQ(bpf_check(&fp, &attr, KERNEL_BPFPTR(&attr), sizeof(attr)), -EINVAL);
	bpf_jit_free(fp);
}

void print_to_string(void *p, const char *fmt, ...)
{
	char buf[256];
	va_list args;

	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	*(std::string *)p += buf;
}

/* One line per instruction, as the log and the translated-program view
 * show it. */
TEST(BpfVerifier, ThePrinterWritesEachClass)
{
	struct Line {
		Prog insn;
		const char *text;
		bool leaks = false;
	};
	const Line lines[] = {
		{{bpf_mov64_reg(1, 2)}, "(bf) r1 = r2\n"},
		{{bpf_mov32_reg(1, 2)}, "(bc) w1 = w2\n"},
		{{bpf_insn_make(BPF_ALU | BPF_MOV | BPF_X, 1, 2, 16, 0)}, "(bc) w1 = (s16)w2\n"},
		{{bpf_insn_make(BPF_ALU64 | BPF_MOV | BPF_X, 1, 2, 32, 0)}, "(bf) r1 = (s32)r2\n"},
		{{bpf_alu64_imm(BPF_ADD, 3, -7)}, "(07) r3 += -7\n"},
		{{bpf_alu32_imm(BPF_ARSH, 3, 5)}, "(c4) w3 s>>= 5\n"},
		{{bpf_alu64_reg(BPF_DIV, 3, 4, 1)}, "(3f) r3 s/= r4\n"},
		{{bpf_alu64_imm(BPF_MOD, 3, 4, 1)}, "(97) r3 s%= 4\n"},
		{{bpf_insn_make(BPF_ALU64 | BPF_NEG, 5, 0, 0, 0)}, "(87) r5 = -r5\n"},
		{{bpf_insn_make(BPF_ALU | BPF_END | BPF_TO_BE, 5, 0, 0, 32)}, "(dc) r5 = be32 r5\n"},
		{{bpf_insn_make(BPF_ALU | BPF_END, 5, 0, 0, 16)}, "(d4) r5 = le16 r5\n"},
		{{bpf_insn_make(BPF_ALU64 | BPF_END, 5, 0, 0, 64)}, "(d7) r5 = bswap64 r5\n"},
		{{bpf_insn_make(BPF_ALU64 | BPF_MOV | BPF_X, 1, 2, 1, 0x10000)}, "(bf) r1 = addr_space_cast(r2, 1, 0)\n"},
		{{bpf_stx_mem(BPF_W, 10, 1, -4)}, "(63) *(u32 *)(r10 -4) = r1\n"},
		{{bpf_st_mem(BPF_H, 1, 6, 9)}, "(6a) *(u16 *)(r1 +6) = 9\n"},
		{{bpf_st_nospec()}, "(c2) nospec\n"},
		{{bpf_ldx_mem(BPF_B, 0, 1, 0)}, "(71) r0 = *(u8 *)(r1 +0)\n"},
		{{bpf_ldx_memsx(BPF_H, 0, 1, 2)}, "(89) r0 = *(s16 *)(r1 +2)\n"},
		{{bpf_atomic_op(BPF_DW, BPF_ADD, 10, 1, -8)}, "(db) lock *(u64 *)(r10 -8) += r1\n"},
		{{bpf_atomic_op(BPF_W, BPF_XOR | BPF_FETCH, 10, 1, -8)}, "(c3) r1 = atomic_fetch_xor((u32 *)(r10 -8), r1)\n"},
		{{bpf_atomic_op(BPF_DW, BPF_CMPXCHG, 10, 2, -8)}, "(db) r0 = atomic64_cmpxchg((u64 *)(r10 -8), r0, r2)\n"},
		{{bpf_atomic_op(BPF_DW, BPF_XCHG, 10, 2, -8)}, "(db) r2 = atomic64_xchg((u64 *)(r10 -8), r2)\n"},
		{{bpf_atomic_op(BPF_DW, 0x77, 10, 2, -8)}, "BUG_db\n"},
		{{bpf_insn_make(BPF_LD | BPF_ABS | BPF_W, 0, 0, 0, 12)}, "(20) r0 = *(u32 *)skb[12]\n"},
		{{bpf_insn_make(BPF_LD | BPF_IND | BPF_B, 0, 3, 0, 2)}, "(50) r0 = *(u8 *)skb[r3 + 2]\n"},
		{{bpf_ld_imm64_lo(2, 0, 0x1122334455667788ULL), bpf_ld_imm64_hi(0x1122334455667788ULL)},
		 "(18) r2 = 0x1122334455667788\n"},
		{{bpf_ld_imm64_lo(2, BPF_PSEUDO_MAP_FD, 5), bpf_ld_imm64_hi(0)}, "(18) r2 = 0x0\n"},
		{{bpf_ld_imm64_lo(2, BPF_PSEUDO_MAP_FD, 5), bpf_ld_imm64_hi(0)}, "(18) r2 = 0x5\n", true},
		{{bpf_call_helper(1)}, "(85) call bpf_map_lookup_elem#1\n"},
		{{bpf_call_helper(212)}, "(85) call unknown#212\n"},
		{{bpf_call_rel(-3)}, "(85) call pc-3\n"},
		{{bpf_insn_make(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_KFUNC_CALL, 0, 4)}, "(85) call kernel-function#4\n"},
		{{bpf_ja(-2)}, "(05) goto pc-2\n"},
		{{bpf_gotol(70000)}, "(06) gotol pc+70000\n"},
		{{bpf_insn_make(BPF_JMP | BPF_JCOND, 0, 0, 3, 0)}, "(e5) may_goto pc+3\n"},
		{{exit_()}, "(95) exit\n"},
		{{bpf_jmp_reg(BPF_JSGT, 1, 2, 4)}, "(6d) if r1 s> r2 goto pc+4\n"},
		{{bpf_jmp32_imm(BPF_JSET, 1, -1, -4)}, "(46) if w1 & 0xffffffff goto pc-4\n"},
		{{bpf_insn_make(BPF_ST | BPF_ABS | BPF_W, 1, 0, 0, 0)}, "BUG_st_22\n"},
		{{bpf_insn_make(BPF_LDX | BPF_ABS | BPF_W, 1, 0, 0, 0)}, "BUG_ldx_21\n"},
	};
	for (const Line &l : lines) {
		std::string out;
		struct bpf_insn_cbs cbs = {};

		cbs.cb_print = print_to_string;
		cbs.private_data = &out;
		print_bpf_insn(&cbs, l.insn.data(), l.leaks);
		EXPECT_EQ(out, l.text);
	}
	EXPECT_STREQ(func_id_name(BPF_FUNC_cgrp_storage_delete), "bpf_cgrp_storage_delete");
	EXPECT_STREQ(func_id_name(0), "bpf_unspec");
	EXPECT_STREQ(func_id_name(-1), "unknown");
}

/* What arithmetic on two known numbers gives, computed here without the
 * check: the check must know the result exactly (the test of the result
 * against the expected number is decided, so the refused instruction
 * behind it is never walked), and the interpreter must agree. Division,
 * modulo and negation leave the check with an unknown number, and the
 * refused instruction is reached. */
TEST(BpfVerifier, ArithmeticOnKnownNumbersGivesKnownNumbers)
{
	static const u64 values[] = {0, 1, 7, 31, 0x7fffffff, 0x80000000, 0xffffffffffffffffULL,
				     0x8000000000000000ULL, 0x123456789abcdef0ULL};
	static const u8 ops[] = {BPF_ADD, BPF_SUB, BPF_MUL, BPF_OR, BPF_AND, BPF_XOR, BPF_LSH, BPF_RSH,
				 BPF_ARSH, BPF_MOV, BPF_DIV, BPF_MOD, BPF_NEG};
	int checked = 0;

	for (bool alu64 : {true, false})
		for (u8 op : ops)
			for (u64 a : values)
				for (u64 b : values) {
					u32 width = alu64 ? 64 : 32;
					u64 bb = (op == BPF_LSH || op == BPF_RSH || op == BPF_ARSH) ? b % width : b;
					u64 x = alu64 ? a : (u32)a, y = alu64 ? bb : (u32)bb, r = 0;
					bool known = true;

					switch (op) {
					case BPF_ADD: r = x + y; break;
					case BPF_SUB: r = x - y; break;
					case BPF_MUL: r = x * y; break;
					case BPF_OR: r = x | y; break;
					case BPF_AND: r = x & y; break;
					case BPF_XOR: r = x ^ y; break;
					case BPF_LSH: r = x << y; break;
					case BPF_RSH: r = x >> y; break;
					case BPF_ARSH:
						r = alu64 ? (u64)((s64)x >> y) : (u64)(u32)((s32)(u32)x >> y);
						break;
					case BPF_MOV: r = y; break;
					default: known = false; break;
					}
					if (!alu64)
						r = (u32)r;
					Prog p = {bpf_ld_imm64_lo(1, 0, a), bpf_ld_imm64_hi(a), bpf_ld_imm64_lo(2, 0, bb),
						  bpf_ld_imm64_hi(bb)};
					if (op == BPF_NEG)
						p.push_back(bpf_insn_make((alu64 ? BPF_ALU64 : BPF_ALU) | BPF_NEG, 1, 0, 0, 0));
					else
						p.push_back(bpf_insn_make((alu64 ? BPF_ALU64 : BPF_ALU) | op | BPF_X, 1, 2, 0, 0));
					p.push_back(bpf_ld_imm64_lo(3, 0, r));
					p.push_back(bpf_ld_imm64_hi(r));
					p.push_back(bpf_jmp_reg(BPF_JEQ, 1, 3, 1));
					p.push_back(bpf_mov64_reg(0, 11));
					p.push_back(bpf_mov64_reg(0, 1));
					p.push_back(bpf_alu64_reg(BPF_XOR, 0, 3));
					p.push_back(exit_());
					Verdict v = check(p, 1, PRIV);

					checked++;
					if (known) {
						EXPECT_EQ(v.err, 0) << (alu64 ? "alu64 " : "alu32 ") << bpf_alu_string[op >> 4]
								    << " " << a << " " << bb << "\n" << v.log;
						if (!v.err) {
							EXPECT_EQ(run(&v.prog), 0u) << bpf_alu_string[op >> 4] << " " << a << " " << bb;
						}
					} else {
						EXPECT_EQ(v.err, -EINVAL) << bpf_alu_string[op >> 4] << " " << a << " " << bb;
						EXPECT_NE(v.log.find("R11 is invalid\n"), std::string::npos);
					}
					bpf_jit_free(v.prog);
				}
	EXPECT_EQ(checked, 2 * 13 * 9 * 9);
}

/* Random streams of instructions that the check has the vocabulary for:
 * whatever it accepts must run to its end without touching memory
 * outside the frame (the sanitizers watch) and without looping. */
TEST(BpfVerifier, AcceptedRandomProgramsRunSafely)
{
	std::mt19937 rng(2896);
	static const u8 alu_ops[] = {BPF_ADD, BPF_SUB, BPF_MUL, BPF_DIV, BPF_OR,  BPF_AND, BPF_LSH,
				     BPF_RSH, BPF_NEG, BPF_MOD, BPF_XOR, BPF_MOV, BPF_ARSH};
	static const u8 jmp_ops[] = {BPF_JEQ, BPF_JGT, BPF_JGE, BPF_JSET, BPF_JNE, BPF_JSGT, BPF_JSGE, BPF_JLT, BPF_JLE};
	static const u8 sizes[] = {BPF_B, BPF_H, BPF_W, BPF_DW};
	int accepted = 0, stored = 0, jited = 0;

	for (int round = 0; round < 5000; round++) {
		int len = 2 + (int)(rng() % 24);
		Prog p;

		/* Most registers start as numbers, so that more than the first
		 * instruction is put to the test. */
		for (u8 r = 0; r < 10; r++)
			if (rng() % 8)
				p.push_back(mov(r == 1 ? 0 : r, (s32)(rng() % 100) - 50));
		for (int i = 0; i < len - 1; i++) {
			u8 r = (u8)(rng() % 11), s = (u8)(rng() % 11), size = sizes[rng() % 4];
			/* Mostly slots of a few aligned offsets, now and then any
			 * offset, inside the frame or not. */
			s16 off = rng() % 8 ? (s16)(-8 * (1 + (int)(rng() % 4))) : (s16)(-(int)(rng() % 520) + 4);
			u8 op = alu_ops[rng() % 13];
			switch (rng() % 6) {
			case 0:
			case 1:
				if (op == BPF_NEG)
					p.push_back(bpf_insn_make((rng() & 1 ? BPF_ALU64 : BPF_ALU) | op, r, 0, 0, 0));
				else if (rng() & 1)
					p.push_back(bpf_insn_make((rng() & 1 ? BPF_ALU64 : BPF_ALU) | op | BPF_X, r, s, 0, 0));
				else
					p.push_back(bpf_insn_make((rng() & 1 ? BPF_ALU64 : BPF_ALU) | op | BPF_K, r, 0, 0,
								  (s32)(rng() % 70) - 3));
				break;
			case 2:
				p.push_back(bpf_st_mem(size, rng() % 4 ? 10 : r, off, (s32)rng()));
				break;
			case 3:
				p.push_back(bpf_stx_mem(size, rng() % 4 ? 10 : r, s, off));
				break;
			case 4:
				p.push_back(bpf_ldx_mem(size, r, rng() % 4 ? 10 : s, off));
				break;
			default:
				p.push_back(bpf_insn_make((rng() & 1 ? BPF_JMP : BPF_JMP32) | jmp_ops[rng() % 9] | BPF_K, r, 0,
							  (s16)(rng() % 6) - 1, (s32)(rng() % 5)));
				break;
			}
		}
		p.push_back(exit_());
		/* Every other round as a privileged loader, whose loops are
		 * walked; the unprivileged verdict is also taken without
		 * checkpoints and must agree. */
		unsigned mode = round % 2 ? PRIV : UNPRIV;
		Verdict v = check(p, 0, mode);
		if (mode == UNPRIV) {
			Verdict unpruned = check(p, 0, NO_PRUNE);

			EXPECT_EQ(unpruned.err == 0, v.err == 0) << "round " << round;
			bpf_jit_free(unpruned.prog);
		}
		if (v.err) {
			bpf_jit_free(v.prog);
			continue;
		}
		accepted++;
		stored += std::count_if(p.begin(), p.end(), [](const struct bpf_insn &i) {
			return BPF_CLASS(i.code) == BPF_ST || BPF_CLASS(i.code) == BPF_STX;
		});
		run(&v.prog);
		/* The same program JIT-ed leaves the same R0, but where it
		 * read stack bytes it never wrote (a privileged loader may). */
		Verdict j = check(p, 0, mode | JIT);
		int err = 0;
		ASSERT_EQ(j.err, 0) << "round " << round;
		j.prog = bpf_prog_select_runtime(j.prog, &err);
		if (j.prog->jited && mode == UNPRIV) {
			EXPECT_EQ(jit_r0(j.prog, (const void *)0x10), interp_r0(v.prog, (const void *)0x10)) << "round " << round;
			jited++;
		}
		bpf_prog_free(j.prog);
		bpf_jit_free(v.prog);
	}
	EXPECT_GT(jited, 50);
	/* Enough of them pass, with stack stores among them, for the run to
	 * mean something. */
	EXPECT_GT(accepted, 100);
	EXPECT_GT(stored, 50);
}

/* The bounds of numbers read from the context, after random arithmetic
 * and tests, decide whether a stack access through them is allowed; every
 * accepted program is run on many contexts, and a bound the check got
 * wrong puts the access outside the frame, where the sanitizers see it. */
TEST(BpfVerifier, TrackedBoundsKeepVariableAccessesInTheFrame)
{
	TestOps ops;
	std::mt19937_64 rng(55122);
	static const u8 alu_ops[] = {BPF_ADD, BPF_SUB, BPF_MUL, BPF_OR, BPF_AND, BPF_LSH, BPF_RSH, BPF_XOR, BPF_ARSH};
	static const u8 jmp_ops[] = {BPF_JEQ, BPF_JGT, BPF_JGE, BPF_JSET, BPF_JNE, BPF_JSGT, BPF_JSGE, BPF_JLT,
				     BPF_JLE, BPF_JSLT, BPF_JSLE};
	static const u64 edges[] = {0, 1, 0x7f, 0x80, 0xff, 0x7fffffff, 0x80000000, 0xffffffff, 0x100000000ULL,
				    0x7fffffffffffffffULL, 0x8000000000000000ULL, ~0ULL};
	int accepted = 0, runs = 0;

	for (int round = 0; round < 12000; round++) {
		Prog p = {bpf_mov64_reg(6, 1), bpf_ldx_mem(BPF_DW, 2, 6, 0), bpf_ldx_mem(BPF_W, 3, 6, 8)};
		int len = 1 + (int)(rng() % 8);

		for (int i = 0; i < len; i++) {
			u8 dst = 2 + rng() % 2, src = 2 + rng() % 2, op = alu_ops[rng() % 9];
			u8 cls = rng() % 3 ? BPF_ALU64 : BPF_ALU;
			s32 imm = rng() % 2 ? (s32)(rng() % 1024) - 512 : (s32)rng();

			switch (rng() % 5) {
			case 0:
				if (op == BPF_LSH || op == BPF_RSH || op == BPF_ARSH)
					imm = (s32)(rng() % (cls == BPF_ALU64 ? 64 : 32));
				p.push_back(bpf_insn_make(cls | op | BPF_K, dst, 0, 0, imm));
				break;
			case 1:
				p.push_back(bpf_insn_make(cls | op | BPF_X, dst, src, 0, 0));
				break;
			case 2:
				p.push_back(bpf_alu64_imm(BPF_AND, dst, (s32)(rng() % 512)));
				break;
			case 3:
				p.push_back(bpf_insn_make((rng() % 2 ? BPF_JMP : BPF_JMP32) | jmp_ops[rng() % 11] | BPF_K, dst, 0,
							  (s16)(1 + rng() % 3), imm));
				break;
			default:
				p.push_back(bpf_insn_make((rng() % 2 ? BPF_JMP : BPF_JMP32) | jmp_ops[rng() % 11] | BPF_X, dst,
							  src, (s16)(1 + rng() % 3), 0));
				break;
			}
		}
		/* The access: fp - k + r2 (or r3), one byte stored or read. */
		p.push_back(bpf_mov64_reg(4, 10));
		p.push_back(bpf_alu64_imm(BPF_ADD, 4, -(s32)(1 + rng() % 512)));
		p.push_back(bpf_alu64_reg(BPF_ADD, 4, 2 + rng() % 2));
		if (rng() % 2)
			p.push_back(bpf_st_mem(BPF_B, 4, 0, 7));
		else
			p.push_back(bpf_ldx_mem(BPF_B, 5, 4, 0));
		p.push_back(mov(0, 0));
		p.push_back(exit_());
		/* Jumps past the end land on the exit. */
		for (size_t i = 0; i < p.size(); i++)
			if (BPF_CLASS(p[i].code) == BPF_JMP || BPF_CLASS(p[i].code) == BPF_JMP32)
				if (i + p[i].off + 1 >= p.size())
					p[i].off = (s16)(p.size() - 2 - i);

		Verdict v = check(p, 0, FILTER | PRIV);
		if (v.err) {
			bpf_jit_free(v.prog);
			continue;
		}
		accepted++;
		int err = 0;
		v.prog = bpf_prog_select_runtime(v.prog, &err);
		ASSERT_EQ(err, 0);
		/* Inputs near the program's own constants meet its bounds
		 * where an error of one would show. */
		std::vector<u64> near(std::begin(edges), std::end(edges));
		for (const struct bpf_insn &i : p)
			for (s64 d = -2; d <= 2; d++) {
				near.push_back((u64)((s64)i.imm + d));
				near.push_back((u64)(u32)((s64)i.imm + d));
				near.push_back((u64)(-(s64)i.imm + d));
			}
		for (int k = 0; k < 48; k++) {
			u64 ctx[ctx_size / 8] = {};

			ctx[0] = k % 4 ? near[rng() % near.size()] : rng();
			ctx[1] = k % 3 ? near[rng() % near.size()] : rng();
			bpf_prog_run(v.prog, ctx);
			runs++;
		}
		bpf_jit_free(v.prog);
	}
	/* Enough programs pass for the runs to mean something. */
	EXPECT_GT(accepted, 300);
	EXPECT_GT(runs, 14000);
}


namespace {

/* Kernel functions for the scan of calls: kf0..kf256 of one prototype,
 * each with a symbol near the call base, and kf_nosym without one. */
/* The kernel functions of the set that programs really call: the
 * others only need a symbol. */
extern "C" long kf_two(int a, long b) { return 1000L * a + b; }
extern "C" int kf_k(int n, int *) { return -n; }
extern "C" void kf_void(void) {}
static int kf_answer = 42;
extern "C" int kf_ptr(int *p) { return p ? *p + 1 : -1; }
extern "C" int *kf_ret_ptr(void) { return &kf_answer; }

/* Objects the pointer kfuncs hand out and take: one counted reference
 * per acquire, given back by the release. */
struct kf_obj_s {
	int a, b;
	struct kf_obj_s *next;
};
struct kf_other_s {
	int x;
};
struct kf_d4 {
	int a;
};
struct kf_d3 {
	struct kf_d4 x;
};
struct kf_d2 {
	struct kf_d3 x;
};
struct kf_d1 {
	struct kf_d2 x;
};
struct kf_d0 {
	struct kf_d1 x;
};
static struct kf_obj_s kf_second = {7, 0, nullptr}, kf_first = {41, 0, &kf_second};
static struct kf_other_s kf_other_obj;
static int kf_refs;
static u8 kf_buffer[64];
extern "C" struct kf_obj_s *kf_obj_acquire(long n)
{
	if (!n)
		return nullptr;
	kf_refs++;
	return &kf_first;
}
extern "C" void kf_obj_release(struct kf_obj_s *) { kf_refs--; }
extern "C" int kf_obj_get(struct kf_obj_s *p) { return p->a; }
extern "C" int kf_obj_rcu(struct kf_obj_s *p) { return p->a; }
extern "C" int kf_obj_peek(struct kf_obj_s *p) { return p->a; }
extern "C" int kf_obj_or_null(struct kf_obj_s *p) { return p ? p->a : -1; }
extern "C" struct kf_other_s *kf_other_get(void) { return &kf_other_obj; }
extern "C" int kf_sum(const u8 *buf, int len)
{
	int sum = 0;

	for (int i = 0; i < len; i++)
		sum += buf[i];
	return sum;
}
extern "C" int kf_deep(struct kf_d0 *p) { return p->x.x.x.x.a; }
extern "C" int kf_nest3(struct kf_d1 *p) { return p->x.x.x.a; }
extern "C" u8 *kf_buf(int) { return kf_buffer; }
extern "C" void *kf_void_ptr(void) { return kf_buffer; }
/* The sections, as deep as the last run left them. */
static int kf_rcu_depth, kf_preempt_depth;
extern "C" void bpf_rcu_read_lock(void) { kf_rcu_depth++; }
extern "C" void bpf_rcu_read_unlock(void) { kf_rcu_depth--; }
extern "C" void bpf_preempt_disable(void) { kf_preempt_depth++; }
extern "C" void bpf_preempt_enable(void) { kf_preempt_depth--; }
/* Calls become moves: a call that stays fails the run. */
extern "C" void *bpf_rdonly_cast(const void *, u32) { return nullptr; }
/* A number iterator: start, start + 1, ..., end - 1. */
struct bpf_iter_num_s {
	int cur, end;
};
static int kf_iters;
extern "C" int bpf_iter_num_new(struct bpf_iter_num_s *it, int start, int end)
{
	kf_iters++;
	it->cur = start - 1;
	it->end = end;
	return 0;
}
extern "C" int *bpf_iter_num_next(struct bpf_iter_num_s *it)
{
	if (it->cur + 1 >= it->end)
		return nullptr;
	it->cur++;
	return &it->cur;
}
extern "C" void bpf_iter_num_destroy(struct bpf_iter_num_s *) { kf_iters--; }

struct KfuncImage {
	struct btf *btf;
	u32 first, nosym, not_func;
	/* kf_two, kf_k, kf_ptr, kf_ret_ptr, kf_void, kf_sleep, kf_acquire */
	u32 two;
	/* The pointer kfuncs, in the order of ptr_funcs below. */
	u32 ptrs;
	/* struct kf_obj */
	u32 obj;
	/* Attach points with rules of their own: do_exit, migrate_disable,
	 * bpf_iter_task. */
	u32 do_exit;
	korvu_tools::KallsymsTables tables;

	KfuncImage()
	{
		using namespace btf_blob;
		Blob b;
		std::vector<korvu_tools::KernelSymbol> syms;
		unsigned long base = (unsigned long)(void *)__bpf_call_base;

		not_func = b.add_int();
		u32 proto = b.add({0, info(BTF_KIND_FUNC_PROTO), not_func});
		for (int i = 0; i <= 256; i++) {
			std::string name = "kf" + std::to_string(i);
			u32 id = b.add({b.str(name), info(BTF_KIND_FUNC), proto});

			first = i ? first : id;
			syms.push_back({name, base + 16 * (unsigned long)i, 'T', 0});
		}
		nosym = b.add({b.str("kf_nosym"), info(BTF_KIND_FUNC), proto});
		u32 l = b.add_int("long", 8, int_data(64, 0, 1)), int_ptr = b.add({0, info(BTF_KIND_PTR), not_func});
		u32 two_proto = b.add({0, info(BTF_KIND_FUNC_PROTO, 2), l, b.str("a"), not_func, b.str("b"), l});
		u32 k_proto = b.add({0, info(BTF_KIND_FUNC_PROTO, 2), not_func, b.str("n__k"), not_func, b.str("x__ign"), int_ptr});
		u32 ptr_proto = b.add({0, info(BTF_KIND_FUNC_PROTO, 1), not_func, b.str("p"), int_ptr});
		u32 ret_ptr_proto = b.add({0, info(BTF_KIND_FUNC_PROTO), int_ptr});
		u32 void_proto = b.add({0, info(BTF_KIND_FUNC_PROTO), 0});
		const std::pair<const char *, u32> more[] = {{"kf_two", two_proto},	  {"kf_k", k_proto},
							     {"kf_ptr", ptr_proto},	  {"kf_ret_ptr", ret_ptr_proto},
							     {"kf_void", void_proto},	  {"kf_sleep", void_proto},
							     {"kf_acquire", void_proto}};
		/* Types of the pointer kfuncs. */
		u32 u8_t = b.add_int("unsigned char", 1, int_data(8, 0, 0));
		u32 ptr_obj = b.add({0, info(BTF_KIND_PTR), b.nr + 2});
		obj = b.add({b.str("kf_obj"), info(BTF_KIND_STRUCT, 3), 16, b.str("a"), not_func, 0, b.str("b"),
				 not_func, 32, b.str("next"), ptr_obj, 64});
		u32 other = b.add({b.str("kf_other"), info(BTF_KIND_STRUCT, 1), 4, b.str("x"), not_func, 0});
		u32 ptr_other = b.add({0, info(BTF_KIND_PTR), other});
		u32 nest = b.add({b.str("kf_d4"), info(BTF_KIND_STRUCT, 1), 4, b.str("a"), not_func, 0}), ptr_d1 = 0;
		for (const char *name : {"kf_d3", "kf_d2", "kf_d1", "kf_d0"}) {
			nest = b.add({b.str(name), info(BTF_KIND_STRUCT, 1), 4, b.str("x"), nest, 0});
			if (!strcmp(name, "kf_d1"))
				ptr_d1 = b.add({0, info(BTF_KIND_PTR), nest});
		}
		u32 ptr_d0 = b.add({0, info(BTF_KIND_PTR), nest});
		u32 ptr_u8 = b.add({0, info(BTF_KIND_PTR), u8_t}), ptr_void = b.add({0, info(BTF_KIND_PTR), 0});
		u32 iter_num = b.add({b.str("bpf_iter_num"), info(BTF_KIND_STRUCT, 2), 8, b.str("cur"), not_func, 0,
				      b.str("end"), not_func, 32});
		u32 ptr_iter = b.add({0, info(BTF_KIND_PTR), iter_num});
		/* A kf_obj's next is RCU-protected. */
		b.add({b.str("kf_obj__safe_rcu"), info(BTF_KIND_STRUCT, 1), 8, b.str("next"), ptr_obj, 0});
		(void)obj;
		auto proto1 = [&](u32 ret, const char *name, u32 type) {
			return b.add({0, info(BTF_KIND_FUNC_PROTO, 1), ret, b.str(name), type});
		};
		const std::pair<const char *, u32> ptr_funcs[] = {
			{"kf_obj_acquire", proto1(ptr_obj, "n", l)},
			{"kf_obj_release", proto1(0, "p", ptr_obj)},
			{"kf_obj_get", proto1(not_func, "p", ptr_obj)},
			{"kf_obj_rcu", proto1(not_func, "p", ptr_obj)},
			{"kf_obj_peek", proto1(not_func, "p", ptr_obj)},
			{"kf_obj_or_null", proto1(not_func, "p__nullable", ptr_obj)},
			{"kf_other_get", b.add({0, info(BTF_KIND_FUNC_PROTO), ptr_other})},
			{"kf_sum", b.add({0, info(BTF_KIND_FUNC_PROTO, 2), not_func, b.str("buf"), ptr_u8, b.str("len__sz"),
					  not_func})},
			{"kf_deep", proto1(not_func, "p", ptr_d0)},
			{"kf_nest3", proto1(not_func, "p", ptr_d1)},
			{"kf_buf", proto1(ptr_u8, "rdwr_buf_size", not_func)},
			{"kf_void_ptr", b.add({0, info(BTF_KIND_FUNC_PROTO), ptr_void})},
			{"bpf_rcu_read_lock", void_proto},
			{"bpf_rcu_read_unlock", void_proto},
			{"bpf_preempt_disable", void_proto},
			{"bpf_preempt_enable", void_proto},
			{"bpf_rdonly_cast", b.add({0, info(BTF_KIND_FUNC_PROTO, 2), ptr_void, b.str("obj__ign"), ptr_void,
						   b.str("btf_id__k"), not_func})},
			{"bpf_iter_num_new", b.add({0, info(BTF_KIND_FUNC_PROTO, 3), not_func, b.str("it"), ptr_iter,
						    b.str("start"), not_func, b.str("end"), not_func})},
			{"bpf_iter_num_next", proto1(int_ptr, "it", ptr_iter)},
			{"bpf_iter_num_destroy", proto1(0, "it", ptr_iter)},
		};
		const std::pair<const char *, void *> real[] = {
			{"kf_two", (void *)kf_two},
			{"kf_k", (void *)kf_k},
			{"kf_void", (void *)kf_void},
			{"kf_ptr", (void *)kf_ptr},
			{"kf_ret_ptr", (void *)kf_ret_ptr},
			{"kf_obj_acquire", (void *)kf_obj_acquire},
			{"kf_obj_release", (void *)kf_obj_release},
			{"kf_obj_get", (void *)kf_obj_get},
			{"kf_obj_rcu", (void *)kf_obj_rcu},
			{"kf_obj_peek", (void *)kf_obj_peek},
			{"kf_obj_or_null", (void *)kf_obj_or_null},
			{"kf_other_get", (void *)kf_other_get},
			{"kf_sum", (void *)kf_sum},
			{"kf_deep", (void *)kf_deep},
			{"kf_nest3", (void *)kf_nest3},
			{"kf_buf", (void *)kf_buf},
			{"kf_void_ptr", (void *)kf_void_ptr},
			{"bpf_rcu_read_lock", (void *)bpf_rcu_read_lock},
			{"bpf_rcu_read_unlock", (void *)bpf_rcu_read_unlock},
			{"bpf_preempt_disable", (void *)bpf_preempt_disable},
			{"bpf_preempt_enable", (void *)bpf_preempt_enable},
			{"bpf_rdonly_cast", (void *)bpf_rdonly_cast},
			{"bpf_iter_num_new", (void *)bpf_iter_num_new},
			{"bpf_iter_num_next", (void *)bpf_iter_num_next},
			{"bpf_iter_num_destroy", (void *)bpf_iter_num_destroy},
		};
		for (size_t i = 0; i < std::size(more); i++) {
			u32 id = b.add({b.str(more[i].first), info(BTF_KIND_FUNC), more[i].second});
			unsigned long addr = base + 16 * (300 + i);

			two = i ? two : id;
			for (const auto &r : real)
				if (!strcmp(r.first, more[i].first))
					addr = (unsigned long)r.second;
			syms.push_back({more[i].first, addr, 'T', 0});
		}
		for (size_t i = 0; i < std::size(ptr_funcs); i++) {
			u32 id = b.add({b.str(ptr_funcs[i].first), info(BTF_KIND_FUNC), ptr_funcs[i].second});

			ptrs = i ? ptrs : id;
			for (const auto &r : real)
				if (!strcmp(r.first, ptr_funcs[i].first))
					syms.push_back({ptr_funcs[i].first, (unsigned long)r.second, 'T', 0});
		}
		const char *const targets[] = {"do_exit", "migrate_disable", "bpf_iter_task"};
		for (size_t i = 0; i < std::size(targets); i++) {
			u32 id = b.add({b.str(targets[i]), info(BTF_KIND_FUNC), void_proto});

			do_exit = i ? do_exit : id;
			syms.push_back({targets[i], base + 16 * (400 + i), 'T', 0});
		}
		btf = parse_btf(b);
		std::string err;
		unsigned long low = base;
		for (const auto &sym : syms)
			low = std::min(low, (unsigned long)sym.addr);
		EXPECT_TRUE(korvu_tools::build_tables(syms, low, &tables, &err)) << err;
	}
	void install()
	{
		kallsyms_offsets = tables.offsets.data();
		kallsyms_names = tables.names.data();
		kallsyms_markers = tables.markers.data();
		kallsyms_token_table = (const char *)tables.token_table.data();
		kallsyms_token_index = tables.token_index.data();
		kallsyms_seqs_of_names = tables.seqs_of_names.data();
		kallsyms_num_syms = tables.num_syms;
		kallsyms_relative_base = tables.relative_base;
	}
};

/* The image the entry tracers of check() attach to: kf_two. */
KfuncImage &fentry_image()
{
	static KfuncImage img;

	return img;
}

u32 saved_num_syms;
struct btf *saved_vmkorvu;

void install_fentry_target(struct bpf_prog *fp)
{
	saved_num_syms = kallsyms_num_syms;
	saved_vmkorvu = bpf_host_btf_vmkorvu;
	fentry_image().install();
	bpf_host_btf_vmkorvu = fentry_image().btf;
	fp->aux->attach_btf = fentry_image().btf;
	fp->aux->attach_btf_id = fentry_image().two;
}

void remove_fentry_target()
{
	kallsyms_num_syms = saved_num_syms;
	bpf_host_btf_vmkorvu = saved_vmkorvu;
}

} // namespace

/* Each distinct kernel function a program calls is found once, by its
 * BTF id and BTF index, before the instructions are checked: its type
 * must be a function with a symbol, the image's BTF and a JIT must be
 * there, and at most 256 distinct ones are taken however many calls
 * name them. */
TEST(BpfVerifier, KernelFunctionCallsAreFoundBeforeTheCheck)
{
	static KfuncImage img;
	auto kcall = [](u32 id, s16 off = 0) { return bpf_insn_make(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_KFUNC_CALL, off, (s32)id); };
	const struct bpf_insn ret[] = {mov(0, 0), exit_()};
	Prog same, distinct;

	for (int i = 0; i < 300; i++)
		same.push_back(kcall(img.first + (u32)(i % 2)));
	for (u32 i = 0; i <= 256; i++)
		distinct.push_back(kcall(img.first + i));
	same.insert(same.end(), std::begin(ret), std::end(ret));
	distinct.insert(distinct.end(), std::begin(ret), std::end(ret));
	const struct {
		const char *name;
		Prog insns;
		unsigned mode;
		int err;
		const char *line;
	} cases[] = {
		/* The scan passes; the call itself is what is refused. */
		{"many_calls_of_two_functions", same, PRIV | JIT, -EACCES, "calling kernel function kf0 is not allowed\n"},
		{"too_many_functions", distinct, PRIV | JIT, -E2BIG, "too many different kernel function calls\n"},
		{"not_a_function", {kcall(img.not_func), mov(0, 0), exit_()}, PRIV | JIT, -EINVAL,
		 "kernel btf_id 1 is not a function\n"},
		{"no_symbol", {kcall(img.nosym), mov(0, 0), exit_()}, PRIV | JIT, -EINVAL,
		 "cannot find address for kernel function kf_nosym\n"},
		{"no_jit", {kcall(img.first), mov(0, 0), exit_()}, PRIV, -ENOTSUPP,
		 "JIT is required for calling kernel function\n"},
		{"negative_offset", {kcall(img.first, -1), mov(0, 0), exit_()}, PRIV | JIT, -EINVAL,
		 "negative offset disallowed for kernel module function call\nfailed to find BTF for kernel function\n"},
		{"module_without_fd_array", {kcall(img.first, 1), mov(0, 0), exit_()}, PRIV | JIT, -EPROTO,
		 "kfunc offset > 0 without fd_array is invalid\nfailed to find BTF for kernel function\n"},
		{"unprivileged", {kcall(img.first), mov(0, 0), exit_()}, JIT, -EPERM,
		 "loading/calling other bpf or kernel functions are allowed for CAP_BPF and CAP_SYS_ADMIN\n"},
	};

	img.install();
	bpf_host_btf_vmkorvu = img.btf;
	for (const auto &c : cases) {
		Verdict v = check(c.insns, 1, FILTER | c.mode);

		EXPECT_EQ(v.err, c.err) << c.name << "\n" << v.log;
		EXPECT_NE(v.log.find(c.line), std::string::npos) << c.name << ": " << v.log;
		/* A refused program keeps no table. */
		EXPECT_EQ(v.prog->aux->kfunc_tab, nullptr) << c.name;
		EXPECT_EQ(v.prog->aux->kfunc_btf_tab, nullptr) << c.name;
		bpf_prog_free(v.prog);
	}
	/* The log names the function a call instruction calls. */
	Verdict v = check({kcall(img.first + 5), mov(0, 0), exit_()}, 2, FILTER | PRIV | JIT);
	EXPECT_NE(v.log.find("0: (85) call kf5#" + std::to_string(img.first + 5) + "\n"), std::string::npos) << v.log;
	bpf_prog_free(v.prog);

	/* Calls of the functions a set offers this program type: numbers in,
	 * a number or nothing out; the argument registers are clobbered.
	 * Accepted ones run JIT-ed and call the functions. */
	const u32 two = img.two, k = img.two + 1, ptr = img.two + 2, ret_ptr = img.two + 3, vd = img.two + 4,
		  sleep = img.two + 5, acquire = img.two + 6;
	const u32 acq = img.ptrs, rel = acq + 1, get = acq + 2, rcu = acq + 3, peek = acq + 4, or_null = acq + 5,
		  other_get = acq + 6, sum = acq + 7, deep = acq + 8, nest3 = acq + 9, buf = acq + 10, void_ptr = acq + 11,
		  rcu_lock = acq + 12, rcu_unlock = acq + 13, pdis = acq + 14, pen = acq + 15, cast = acq + 16,
		  it_new = acq + 17, it_next = acq + 18, it_destroy = acq + 19;
	u32 words[] = {27,	   BTF_SET8_KFUNCS,
		       two,	   0,
		       k,	   0,
		       ptr,	   0,
		       ret_ptr,	   0,
		       vd,	   0,
		       sleep,	   KF_SLEEPABLE,
		       acquire,	   KF_ACQUIRE,
		       acq,	   KF_ACQUIRE | KF_RET_NULL,
		       rel,	   KF_RELEASE,
		       get,	   KF_TRUSTED_ARGS,
		       rcu,	   KF_RCU,
		       peek,	   0,
		       or_null,	   KF_TRUSTED_ARGS,
		       other_get, 0,
		       sum,	   0,
		       deep,	   0,
		       nest3,	   0,
		       buf,	   0,
		       void_ptr,  0,
		       rcu_lock,  0,
		       rcu_unlock, 0,
		       pdis,	   0,
		       pen,	   0,
		       cast,	   0,
		       it_new,	   KF_ITER_NEW,
		       it_next,	   KF_ITER_NEXT | KF_RET_NULL,
		       it_destroy, KF_ITER_DESTROY};
	/* Loads through kernel pointers give 0 for an address below the
	 * kernel's, as the host's objects are: such programs are not run. */
	constexpr u64 not_run = ~0ULL - 1;
	/* An object acquired, checked for NULL and kept in R6. */
	auto acquired = [&](std::initializer_list<struct bpf_insn> body) {
		Prog p = {mov(1, 1), kcall(acq), bpf_jmp_imm(BPF_JNE, 0, 0, 2), mov(0, -1), exit_(), bpf_mov64_reg(6, 0)};

		p.insert(p.end(), body);
		return p;
	};
	/* R7 = what call returned for the object, then the release. */
	auto on_object = [&](struct bpf_insn load_r1, u32 call) {
		return acquired({load_r1, kcall(call), bpf_mov64_reg(7, 0), bpf_mov64_reg(1, 6), kcall(rel),
				 bpf_mov64_reg(0, 7), exit_()});
	};
	const struct bpf_insn r1_obj = bpf_mov64_reg(1, 6), r1_next = bpf_ldx_mem(BPF_DW, 1, 6, 8);
	auto stack_arg = [&](u8 size, s32 v, std::initializer_list<struct bpf_insn> call) {
		Prog p = {bpf_st_mem(size, 10, -8, v), bpf_mov64_reg(1, 10), bpf_alu64_imm(BPF_ADD, 1, -8)};

		p.insert(p.end(), call);
		return p;
	};
	/* A number iterator at fp-8 over [start, end), then body. */
	auto iter_new = [&](s32 start, s32 end, std::initializer_list<struct bpf_insn> body) {
		Prog p = {bpf_mov64_reg(1, 10), bpf_alu64_imm(BPF_ADD, 1, -8), mov(2, start), mov(3, end), kcall(it_new)};

		p.insert(p.end(), body);
		return p;
	};
	const struct bpf_insn r1_iter[] = {bpf_mov64_reg(1, 10), bpf_alu64_imm(BPF_ADD, 1, -8)};
	/* R6 sums the elements: next, and while it gives one, add it. */
	auto iter_sum = [&](s32 start, s32 end) {
		return iter_new(start, end,
				{mov(6, 0), r1_iter[0], r1_iter[1], kcall(it_next), bpf_jmp_imm(BPF_JEQ, 0, 0, 3),
				 bpf_ldx_mem(BPF_W, 1, 0, 0), bpf_alu64_reg(BPF_ADD, 6, 1), bpf_ja(-7), r1_iter[0],
				 r1_iter[1], kcall(it_destroy), bpf_mov64_reg(0, 6), exit_()});
	};
	struct btf_kfunc_id_set kset = {};
	kset.set = (struct btf_id_set8 *)words;
	ASSERT_EQ(register_btf_kfunc_id_set(BPF_PROG_TYPE_SOCKET_FILTER, &kset), 0);
	const struct {
		const char *name;
		Prog insns;
		int err;
		const char *line;
		bool accepted_keeps_table;
		u64 r0; /* what the JIT-ed program returns */
	} calls[] = {
		{"two_numbers", {mov(1, 3), mov(2, 4), kcall(two), exit_()}, 0, nullptr, true, 3004},
		{"negative_long", {mov(1, 3), mov(2, -1), kcall(two), exit_()}, 0, nullptr, true, 2999},
		/* A narrower result: only its low half is defined. */
		{"constant_and_ignored", {mov(1, 7), kcall(k), bpf_mov32_reg(0, 0), exit_()}, 0, nullptr, true,
		 (u32)-7},
		{"result_into_a_second_call",
		 {mov(1, 2), mov(2, 5), kcall(two), bpf_mov64_reg(2, 0), mov(1, 1), kcall(two), exit_()}, 0, nullptr,
		 true, 3005},
		/* A call of no function is refused unless it is dead code. */
		{"call_of_nothing", {mov(0, 0), kcall(0), exit_()}, -EINVAL,
		 "invalid kernel function call not eliminated in verifier pass\n", false, 0},
		{"dead_call_of_nothing", {mov(0, 0), bpf_jmp_imm(BPF_JEQ, 0, 0, 1), kcall(0), exit_()}, 0, nullptr, true, 0},
		{"nothing_returned_then_set", {kcall(vd), mov(0, 9), exit_()}, 0, nullptr, true, 9},
		/* Called from a subprogram, which the JIT compiles apart. */
		{"from_a_subprogram",
		 {mov(6, 1), bpf_call_rel(2), bpf_alu64_reg(BPF_ADD, 0, 6), exit_(), mov(1, 4), mov(2, 6), kcall(two),
		  exit_()},
		 0, nullptr, true, 4007},
		{"unset_argument", {mov(1, 3), kcall(two), exit_()}, -EACCES, "R2 !read_ok\n", 0},
		{"pointer_for_a_number", {bpf_mov64_reg(2, 1), mov(1, 3), kcall(two), exit_()}, -EINVAL,
		 "R2 is not a scalar\n", 0},
		/* What kf_two returns is not known. */
		{"unknown_for_a_constant", {mov(1, 3), mov(2, 4), kcall(two), bpf_mov64_reg(1, 0), kcall(k), exit_()}, -EINVAL,
		 "R1 must be a known constant\n", 0},
		{"argument_clobbered", {mov(1, 7), kcall(k), bpf_mov64_reg(0, 1), exit_()}, -EACCES, "R1 !read_ok\n", 0},
		{"nothing_returned", {mov(0, 1), kcall(vd), exit_()}, -EACCES, "R0 !read_ok\n", 0},
		/* Memory of the pointee's size; NULL passes unless trusted. */
		{"memory_argument", stack_arg(BPF_W, 5, {kcall(ptr), exit_()}), 0, nullptr, true, 6},
		{"memory_argument_null", {mov(1, 0), kcall(ptr), bpf_mov32_reg(0, 0), exit_()}, 0, nullptr, true,
		 (u32)-1},
		{"memory_argument_a_number", {mov(1, 8), kcall(ptr), exit_()}, -EACCES,
		 "R1 type=scalar expected=", false, 0},
		{"memory_and_size", stack_arg(BPF_DW, 0x01020304, {mov(2, 8), kcall(sum), exit_()}), 0, nullptr, true, 10},
		{"size_past_the_memory", stack_arg(BPF_DW, 1, {mov(2, 9), kcall(sum), exit_()}), -EINVAL,
		 "arg#0 arg#1 memory, len pair leads to invalid memory access\n", false, 0},
		/* Structs of numbers three levels below the top, not four. */
		{"struct_nested_three_deep", stack_arg(BPF_W, 3, {kcall(nest3), exit_()}), 0, nullptr, true, 3},
		{"struct_nested_four_deep", stack_arg(BPF_W, 3, {kcall(deep), exit_()}), -EINVAL,
		 "max struct nesting depth exceeded\narg#0 pointer type STRUCT kf_d0 must point to scalar, or struct with "
		 "scalar\n",
		 false, 0},
		{"struct_with_a_pointer_as_memory", stack_arg(BPF_DW, 0, {kcall(peek), exit_()}), -EINVAL,
		 "arg#0 pointer type STRUCT kf_obj must point to scalar, or struct with scalar\n", false, 0},
		/* Results: memory of the pointee's size, read-only, or of a
		 * size argument; void * is a number. */
		{"memory_returned", {kcall(ret_ptr), bpf_ldx_mem(BPF_W, 0, 0, 0), exit_()}, 0, nullptr, true, 42},
		{"returned_memory_is_read_only", {kcall(ret_ptr), bpf_st_mem(BPF_W, 0, 0, 1), mov(0, 0), exit_()},
		 -EACCES, "R0 cannot write into rdonly_mem\n", false, 0},
		{"sized_buffer_returned",
		 {mov(1, 16), kcall(buf), bpf_st_mem(BPF_B, 0, 15, 9), bpf_ldx_mem(BPF_B, 0, 0, 15), exit_()}, 0, nullptr,
		 true, 9},
		{"past_the_sized_buffer", {mov(1, 16), kcall(buf), bpf_st_mem(BPF_B, 0, 16, 9), mov(0, 0), exit_()},
		 -EACCES, "invalid access to memory, mem_size=16 off=16 size=1\n", false, 0},
		{"buffer_size_unknown", {mov(1, 3), mov(2, 4), kcall(two), bpf_mov64_reg(1, 0), kcall(buf), exit_()},
		 -EINVAL, "R1 is not a const\n", false, 0},
		{"void_pointer_is_a_number",
		 {kcall(void_ptr), bpf_mov64_reg(1, 0), mov(0, 1), bpf_jmp_imm(BPF_JNE, 1, 0, 1), mov(0, 0), exit_()}, 0,
		 nullptr, true, 1},
		{"void_pointer_not_read", {kcall(void_ptr), bpf_ldx_mem(BPF_B, 0, 0, 0), exit_()}, -EACCES,
		 "R0 invalid mem access 'scalar'\n", false, 0},
		/* References: acquired, checked for NULL, released once. */
		{"acquire_use_release", on_object(r1_obj, get), 0, nullptr, true, 41},
		{"reference_leaked", acquired({mov(0, 0), exit_()}), -EINVAL, "Unreleased reference id=", false, 0},
		/* The released pointer is a number afterwards. */
		{"released_twice", acquired({r1_obj, kcall(rel), r1_obj, kcall(rel), mov(0, 0), exit_()}), -EINVAL,
		 "R6=scalar(id=3)\n9: (85) call kf_obj_release", false, 0},
		{"maybe_null_to_trusted", {mov(1, 1), kcall(acq), bpf_mov64_reg(1, 0), kcall(get), exit_()}, -EACCES,
		 "Possibly NULL pointer passed to trusted arg0\n", false, 0},
		{"acquire_null_checked_only", {mov(1, 1), kcall(acq), bpf_ldx_mem(BPF_W, 0, 0, 0), exit_()}, -EACCES,
		 "R0 invalid mem access 'ptr_or_null_'\n", false, 0},
		/* A pointer loaded from an object is not trusted. */
		{"loaded_pointer_untrusted", on_object(r1_next, get), -EINVAL, "R1 must be referenced or trusted\n", false,
		 0},
		{"loaded_pointer_rcu", on_object(r1_next, rcu), 0, nullptr, true, not_run},
		{"loaded_pointer_plain", on_object(r1_next, peek), 0, nullptr, true, not_run},
		{"trusted_to_rcu_kfunc", on_object(r1_obj, rcu), 0, nullptr, true, 41},
		/* RCU sections and preemption-disabled regions balance on
		 * every path; RCU pointers are untrusted after the section. */
		{"rcu_section", {kcall(rcu_lock), kcall(rcu_unlock), mov(0, 5), exit_()}, 0, nullptr, true, 5},
		{"rcu_unlock_unmatched", {kcall(rcu_unlock), mov(0, 0), exit_()}, -EINVAL,
		 "unmatched rcu read unlock (kernel function bpf_rcu_read_unlock)\n", false, 0},
		{"rcu_nested", {kcall(rcu_lock), kcall(rcu_lock), mov(0, 0), exit_()}, -EINVAL,
		 "nested rcu read lock (kernel function bpf_rcu_read_lock)\n", false, 0},
		{"rcu_unlock_missing", {kcall(rcu_lock), mov(0, 0), exit_()}, -EINVAL, "bpf_rcu_read_unlock is missing\n",
		 false, 0},
		{"rcu_locked_on_one_path",
		 {mov(1, 3), mov(2, 4), kcall(two), bpf_jmp_imm(BPF_JEQ, 0, 0, 1), kcall(rcu_lock), kcall(rcu_unlock),
		  mov(0, 0), exit_()},
		 -EINVAL, "unmatched rcu read unlock (kernel function bpf_rcu_read_unlock)\n", false, 0},
		{"rcu_pointer_in_section",
		 acquired({kcall(rcu_lock), r1_next, kcall(rcu), bpf_mov64_reg(7, 0), kcall(rcu_unlock), r1_obj, kcall(rel),
			   bpf_mov64_reg(0, 7), exit_()}),
		 0, nullptr, true, not_run},
		{"rcu_pointer_after_section",
		 acquired({kcall(rcu_lock), bpf_ldx_mem(BPF_DW, 8, 6, 8), kcall(rcu_unlock), bpf_mov64_reg(1, 8), kcall(rcu),
			   exit_()}),
		 -EINVAL, "R1 must be a rcu pointer\n", false, 0},
		{"rcu_pointer_spilled_across_the_unlock",
		 acquired({kcall(rcu_lock), r1_next, bpf_stx_mem(BPF_DW, 10, 1, -8), kcall(rcu_unlock),
			   bpf_ldx_mem(BPF_DW, 1, 10, -8), kcall(rcu), exit_()}),
		 -EINVAL, "R1 must be a rcu pointer\n", false, 0},
		{"preempt_twice", {kcall(pdis), kcall(pdis), kcall(pen), kcall(pen), mov(0, 2), exit_()}, 0, nullptr, true, 2},
		{"preempt_one_enable_missing", {kcall(pdis), kcall(pdis), kcall(pen), mov(0, 0), exit_()}, -EINVAL,
		 "1 bpf_preempt_enable is missing\n", false, 0},
		{"preempt_two_enables_missing", {kcall(pdis), kcall(pdis), mov(0, 0), exit_()}, -EINVAL,
		 "2 bpf_preempt_enable(s) are missing\n", false, 0},
		{"preempt_enable_unmatched", {kcall(pen), mov(0, 0), exit_()}, -EINVAL,
		 "unmatched attempt to enable preemption (kernel function bpf_preempt_enable)\n", false, 0},
		/* A read-only cast: the struct the constant names, untrusted;
		 * the call is a move, so the cast of a number is that number. */
		{"rdonly_cast_is_a_move",
		 {mov(1, 1234), mov(2, (s32)img.obj), kcall(cast), bpf_mov64_reg(1, 0), mov(0, 0),
		  bpf_jmp_imm(BPF_JNE, 1, 1234, 1), mov(0, 1), exit_()},
		 0, nullptr, true, 1},
		/* Loads through it are guarded: NULL reads as 0. */
		{"rdonly_cast_read", {mov(1, 0), mov(2, (s32)img.obj), kcall(cast), bpf_ldx_mem(BPF_W, 0, 0, 0), exit_()},
		 0, nullptr, true, 0},
		{"rdonly_cast_written",
		 {mov(1, 0), mov(2, (s32)img.obj), kcall(cast), bpf_st_mem(BPF_W, 0, 0, 1), mov(0, 0), exit_()}, -EACCES,
		 "only read is supported\n", false, 0},
		{"rdonly_cast_untrusted", {mov(1, 0), mov(2, (s32)img.obj), kcall(cast), bpf_mov64_reg(1, 0), kcall(get), exit_()},
		 -EINVAL, "R1 must be referenced or trusted\n", false, 0},
		{"rdonly_cast_to_a_number", {mov(1, 0), mov(2, (s32)img.not_func), kcall(cast), mov(0, 0), exit_()}, -EINVAL,
		 "kfunc bpf_rdonly_cast type ID argument must be of a struct\n", false, 0},
		{"rdonly_cast_unknown_type",
		 {mov(1, 3), mov(2, 4), kcall(two), bpf_mov64_reg(2, 0), mov(1, 0), kcall(cast), mov(0, 0), exit_()}, -EINVAL,
		 "R2 must be a known constant\n", false, 0},
		{"nullable_null", {mov(1, 0), kcall(or_null), exit_()}, 0, nullptr, true, (u32)-1},
		{"nullable_object", on_object(r1_obj, or_null), 0, nullptr, true, 41},
		{"other_struct", {kcall(other_get), bpf_mov64_reg(1, 0), kcall(peek), exit_()}, -EINVAL,
		 "kernel function kf_obj_peek args#0 expected pointer to STRUCT kf_obj but R1 has a pointer to STRUCT "
		 "kf_other\n",
		 false, 0},
		{"release_of_an_unreferenced_object",
		 {kcall(other_get), bpf_mov64_reg(1, 0), kcall(rel), mov(0, 0), exit_()}, -EINVAL,
		 "R1 must be referenced or trusted\n", false, 0},
		{"sleepable", {kcall(sleep), mov(0, 0), exit_()}, -EACCES,
		 "program must be sleepable to call sleepable kfunc kf_sleep\n", 0},
		{"acquire_without_an_object", {kcall(acquire), mov(0, 0), exit_()}, -EINVAL,
		 "acquire kernel function does not return PTR_TO_BTF_ID\n", 0},
		/* Open-coded iterators: a loop over next until it gives
		 * NULL, walked until its states converge. */
		{"iterator_loop_sums", iter_sum(2, 6), 0, nullptr, true, 2 + 3 + 4 + 5},
		{"iterator_loop_empty", iter_sum(5, 5), 0, nullptr, true, 0},
		{"iterator_kept", iter_new(0, 3, {mov(0, 0), exit_()}), -EINVAL, "Unreleased reference id=", false, 0},
		{"iterator_made_twice", iter_new(0, 3, {r1_iter[0], r1_iter[1], mov(2, 0), mov(3, 1), kcall(it_new), mov(0, 0), exit_()}),
		 -EINVAL, "expected uninitialized iter_num as arg #0\n", false, 0},
		{"next_after_destroy",
		 iter_new(0, 3, {r1_iter[0], r1_iter[1], kcall(it_destroy), r1_iter[0], r1_iter[1], kcall(it_next), mov(0, 0), exit_()}),
		 -EINVAL, "expected an initialized iter_num as arg #0\n", false, 0},
		{"next_of_nothing", {r1_iter[0], r1_iter[1], kcall(it_next), mov(0, 0), exit_()}, -EINVAL,
		 "expected an initialized iter_num as arg #0\n", false, 0},
		{"iterator_off_its_slot", {bpf_mov64_reg(1, 10), bpf_alu64_imm(BPF_ADD, 1, -12), mov(2, 0), mov(3, 1), kcall(it_new),
					   mov(0, 0), exit_()},
		 -EINVAL, "cannot pass in iter at an offset=-12\n", false, 0},
		{"iterator_not_on_the_stack", {mov(1, 0), mov(2, 0), mov(3, 1), kcall(it_new), mov(0, 0), exit_()}, -EINVAL,
		 "arg#0 expected pointer to an iterator on stack\n", false, 0},
		{"element_read_unchecked",
		 iter_new(0, 3, {r1_iter[0], r1_iter[1], kcall(it_next), bpf_ldx_mem(BPF_W, 6, 0, 0), r1_iter[0], r1_iter[1],
				 kcall(it_destroy), mov(0, 0), exit_()}),
		 -EACCES, "R0 invalid mem access 'scalar'\n", false, 0},
		{"iterator_overwritten",
		 iter_new(0, 3, {bpf_st_mem(BPF_DW, 10, -8, 0), r1_iter[0], r1_iter[1], kcall(it_destroy), mov(0, 0), exit_()}),
		 -EINVAL, "expected an initialized iter_num as arg #0\n", false, 0},
	};
	for (const auto &c : calls) {
		Verdict w = check(c.insns, 1, FILTER | PRIV | JIT);

		EXPECT_EQ(w.err, c.err) << c.name << "\n" << w.log;
		if (c.line)
			EXPECT_NE(w.log.find(c.line), std::string::npos) << c.name << ": " << w.log;
		if (c.accepted_keeps_table) {
			/* The interpreter cannot call kernel functions: such
			 * a program runs JIT-ed or not at all. */
			int err = 0;

			/* Subprograms are compiled during the load, which
			 * is done with the table then. */
			EXPECT_TRUE(w.prog->jited || w.prog->aux->kfunc_tab) << c.name;
			w.prog = bpf_prog_select_runtime(w.prog, &err);
			EXPECT_EQ(err, 0) << c.name;
			EXPECT_TRUE(w.prog->jited) << c.name;
			if (w.prog->jited && c.r0 != not_run)
				EXPECT_EQ(jit_r0(w.prog, nullptr), c.r0) << c.name;
			EXPECT_EQ(kf_refs, 0) << c.name;
			EXPECT_EQ(kf_iters, 0) << c.name;
			EXPECT_EQ(kf_rcu_depth, 0) << c.name;
			EXPECT_EQ(kf_preempt_depth, 0) << c.name;
		}
		bpf_prog_free(w.prog);
	}

	/* Fast calls: spills to the bottom of the stack and fills around a
	 * call that writes only R0 and the registers it takes. Around the
	 * read-only cast, a move once rewritten, the pairs go with the
	 * stack below them; around a kfunc that stays a call they stay, as
	 * they do in a subprogram where another access reads a pattern
	 * slot. Each program is run JIT-compiled. */
	const struct bpf_insn cast_args[] = {mov(3, 3), mov(4, 4), mov(1, 1234), mov(2, (s32)img.obj)};
	auto pattern = [&](u32 call, std::initializer_list<struct bpf_insn> tail) {
		Prog p(std::begin(cast_args), std::end(cast_args));
		Prog mid = {bpf_stx_mem(BPF_DW, 10, 1, -8),  bpf_stx_mem(BPF_DW, 10, 4, -16), bpf_stx_mem(BPF_DW, 10, 3, -24),
			    kcall(call),		     bpf_ldx_mem(BPF_DW, 3, 10, -24), bpf_ldx_mem(BPF_DW, 4, 10, -16),
			    bpf_ldx_mem(BPF_DW, 1, 10, -8)};

		p.insert(p.end(), mid.begin(), mid.end());
		p.insert(p.end(), tail);
		return p;
	};
	const struct bpf_insn sum34[] = {bpf_mov64_reg(0, 3), bpf_alu64_reg(BPF_ADD, 0, 4)};
	const struct bpf_insn pseudo_call = bpf_insn_make(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL, 0, 2);
	const struct {
		const char *name;
		Prog insns;
		u32 len;	   /* after the load */
		int stack_depth;   /* of the main subprogram */
		u64 r0;
	} fast[] = {
		/* Pairs for R3 and R4 match; R1 is an argument, so its pair
		 * ends the scan and stays, at -8, above the area. */
		{"two_pairs_go", pattern(cast, {sum34[0], sum34[1], exit_()}), 14 - 4, 8, 7},
		{"a_pattern_slot_read_later", pattern(cast, {sum34[0], sum34[1], bpf_ldx_mem(BPF_DW, 5, 10, -24), exit_()}),
		 15, 24, 7},
		{"a_pattern_slot_passed_to_a_helper",
		 pattern(cast, {bpf_mov64_reg(6, 3), bpf_alu64_reg(BPF_ADD, 6, 4), bpf_mov64_reg(1, 10),
				bpf_alu64_imm(BPF_ADD, 1, -24), mov(2, 8), kcall(sum), bpf_mov64_reg(0, 6), exit_()}),
		 19, 24, 7},
		/* A kfunc that stays a call may write what it likes. */
		{"a_kfunc_that_stays_a_call", pattern(two, {sum34[0], sum34[1], exit_()}), 14, 24, 7},
		{"one_subprogram_keeps_its_pairs",
		 [&] {
			 Prog p = {mov(3, 3), mov(4, 4), mov(1, 1234), mov(2, (s32)img.obj), bpf_stx_mem(BPF_DW, 10, 4, -16),
				   bpf_stx_mem(BPF_DW, 10, 3, -24), kcall(cast), bpf_ldx_mem(BPF_DW, 3, 10, -24),
				   bpf_ldx_mem(BPF_DW, 4, 10, -16), bpf_mov64_reg(6, 3), bpf_alu64_reg(BPF_ADD, 6, 4),
				   pseudo_call, bpf_alu64_reg(BPF_ADD, 0, 6), exit_(),
				   /* the subprogram */
				   mov(3, 30), mov(1, 0), mov(2, (s32)img.obj), bpf_stx_mem(BPF_DW, 10, 3, -16), kcall(cast),
				   bpf_ldx_mem(BPF_DW, 3, 10, -16), bpf_ldx_mem(BPF_DW, 0, 10, -16), exit_()};
			 return p;
		 }(),
		 22 - 4, 8, 37},
	};
	for (const auto &c : fast) {
		Verdict w = check(c.insns, 1, FILTER | PRIV | JIT);
		int err = 0;

		ASSERT_EQ(w.err, 0) << c.name << "\n" << w.log;
		EXPECT_EQ(w.prog->len, c.len) << c.name;
		EXPECT_EQ((int)(w.prog->aux->func ? w.prog->aux->func[0]->aux->stack_depth : w.prog->aux->stack_depth),
			  c.stack_depth)
			<< c.name;
		w.prog = bpf_prog_select_runtime(w.prog, &err);
		ASSERT_TRUE(w.prog->jited) << c.name;
		EXPECT_EQ(jit_r0(w.prog, nullptr), c.r0) << c.name;
		bpf_prog_free(w.prog);
	}
	btf_free_kfunc_tabs(img.btf);
	bpf_host_btf_vmkorvu = nullptr;
	kallsyms_num_syms = 0;
}

} // namespace verifier_test

namespace verifier_test {

namespace {

/* Pieces of a program, main first: a function address (a 64-bit load
 * with source BPF_PSEUDO_FUNC) or a call into the program whose
 * immediate is a piece's index is bound to that piece's first
 * instruction. */
Prog link_pieces(const std::vector<Prog> &pieces, std::vector<u32> *starts)
{
	Prog p;

	for (const Prog &piece : pieces) {
		starts->push_back((u32)p.size());
		p.insert(p.end(), piece.begin(), piece.end());
	}
	for (u32 i = 0; i < p.size(); i++)
		if ((bpf_pseudo_func(&p[i]) || bpf_pseudo_call(&p[i])) && p[i].imm >= 0 &&
		    (size_t)p[i].imm < pieces.size())
			p[i].imm = (s32)(*starts)[(size_t)p[i].imm] - (s32)i - 1;
	return p;
}

/* R<dst> = the address of piece k. */
Prog func_addr(u8 dst, s32 k) { return {bpf_ld_imm64_lo(dst, BPF_PSEUDO_FUNC, (u64)k), bpf_ld_imm64_hi(0)}; }

Prog cat(std::initializer_list<Prog> parts)
{
	Prog p;

	for (const Prog &part : parts)
		p.insert(p.end(), part.begin(), part.end());
	return p;
}

/* bpf_loop(R1 = n, piece k, the context at fp+ctx_off or NULL, 0). */
Prog loop_call(Prog n, s32 k, s16 ctx_off)
{
	Prog ctx = ctx_off ? Prog{bpf_mov64_reg(3, 10), bpf_alu64_imm(BPF_ADD, 3, ctx_off)} : Prog{mov(3, 0)};

	return cat({n, func_addr(2, k), ctx, {mov(4, 0), bpf_call_helper(BPF_FUNC_loop)}});
}

u64 test_timer_set_callback(u64, u64, u64, u64, u64) { return 0; }

const struct bpf_func_proto for_each_proto = {
	.func = test_void,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_CONST_MAP_PTR,
	.arg2_type = ARG_PTR_TO_FUNC,
	.arg3_type = ARG_PTR_TO_STACK_OR_NULL,
	.arg4_type = ARG_ANYTHING,
};
/* The timer is the first 8 bytes of a map value. */
const struct bpf_func_proto timer_set_callback_proto = {
	.func = test_timer_set_callback,
	.ret_type = RET_INTEGER,
	.arg1_type = (enum bpf_arg_type)((u32)ARG_PTR_TO_MEM | (u32)MEM_FIXED_SIZE),
	.arg2_type = ARG_PTR_TO_FUNC,
	.arg1_size = 8,
};

const struct bpf_func_proto *callback_func_proto(enum bpf_func_id id, const struct bpf_prog *prog)
{
	switch (id) {
	case BPF_FUNC_loop:
		return &bpf_loop_proto;
	case BPF_FUNC_for_each_map_elem:
		return &for_each_proto;
	case BPF_FUNC_timer_set_callback:
		return &timer_set_callback_proto;
	default:
		return test_func_proto(id, prog);
	}
}

} // namespace

/* Callbacks are walked once for each iteration the verifier can tell
 * apart, up to bpf_loop's count, with the registers their helper gives
 * them and the return values it takes; a timer's callback is walked as a
 * program of its own. Accepted programs run compiled (the interpreter
 * runs no callback) and return what the helpers made of them. */
TEST(BpfVerifier, CallbacksAreWalkedForEachIterationTheirHelpersAllow)
{
	/* Adds the index to the u64 context. */
	const Prog add_index = {bpf_ldx_mem(BPF_DW, 3, 2, 0), bpf_alu64_reg(BPF_ADD, 3, 1), bpf_stx_mem(BPF_DW, 2, 3, 0),
				mov(0, 0), exit_()};
	const Prog sum_main = cat({{bpf_st_mem(BPF_DW, 10, -8, 0)}, loop_call({mov(1, 5)}, 1, -8),
				   {bpf_ldx_mem(BPF_DW, 0, 10, -8), exit_()}});
	const auto returns = [](Prog body) { return cat({{bpf_st_mem(BPF_DW, 10, -8, 0)}, loop_call({mov(1, 5)}, 1, -8), {exit_()}}); };
	/* The context is a u64 counter c at fp-24 and 16 bytes above it;
	 * each iteration writes byte c of them and counts. R0 is c & 0, so
	 * that c is precise and no two iterations look alike. */
	const Prog count_and_write = {bpf_ldx_mem(BPF_DW, 3, 2, 0), bpf_mov64_reg(4, 2), bpf_alu64_imm(BPF_ADD, 4, 8),
				      bpf_alu64_reg(BPF_ADD, 4, 3), bpf_st_mem(BPF_B, 4, 0, 1), bpf_alu64_imm(BPF_ADD, 3, 1),
				      bpf_stx_mem(BPF_DW, 2, 3, 0), bpf_mov64_reg(0, 3), bpf_alu64_imm(BPF_AND, 0, 0), exit_()};
	const auto counted = [](s32 n) {
		return cat({{bpf_st_mem(BPF_DW, 10, -24, 0)}, loop_call({mov(1, n)}, 1, -24),
			    {bpf_ldx_mem(BPF_DW, 0, 10, -24), exit_()}});
	};
	/* bpf_for_each_map_elem over the 4 values of the test array,
	 * with a u64 sum at fp-8. */
	const Prog for_each_main = {bpf_st_mem(BPF_DW, 10, -8, 0), ld_ref(1, BPF_PSEUDO_MAP_FD, ARRAY_FD), slot2(0),
				    bpf_ld_imm64_lo(2, BPF_PSEUDO_FUNC, 1), bpf_ld_imm64_hi(0), bpf_mov64_reg(3, 10),
				    bpf_alu64_imm(BPF_ADD, 3, -8), mov(4, 0), bpf_call_helper(BPF_FUNC_for_each_map_elem),
				    bpf_ldx_mem(BPF_DW, 0, 10, -8), exit_()};
	const auto value_byte = [](s16 off) {
		return Prog{bpf_ldx_mem(BPF_B, 0, 3, off), bpf_ldx_mem(BPF_DW, 1, 4, 0), bpf_alu64_reg(BPF_ADD, 1, 0),
			    bpf_stx_mem(BPF_DW, 4, 1, 0), mov(0, 0), exit_()};
	};
	/* A timer in value 0 of the test array gets piece 1 as callback. */
	const Prog timer_main = {bpf_st_mem(BPF_W, 10, -4, 0), ld_ref(1, BPF_PSEUDO_MAP_FD, ARRAY_FD), slot2(0),
				 bpf_mov64_reg(2, 10), bpf_alu64_imm(BPF_ADD, 2, -4), bpf_call_helper(BPF_FUNC_map_lookup_elem),
				 bpf_jmp_imm(BPF_JNE, 0, 0, 2), mov(0, 0), exit_(), bpf_mov64_reg(1, 0),
				 bpf_ld_imm64_lo(2, BPF_PSEUDO_FUNC, 1), bpf_ld_imm64_hi(0),
				 bpf_call_helper(BPF_FUNC_timer_set_callback), mov(0, 0), exit_()};
	/* R0 = a reserved record, or NULL. */
	const Prog reserve8 = {ld_ref(1, BPF_PSEUDO_MAP_FD, RINGBUF_FD), slot2(0), mov(2, 8), mov(3, 0),
			       bpf_call_helper(BPF_FUNC_ringbuf_reserve)};
	struct Case {
		const char *name;
		std::vector<Prog> pieces;
		int err;
		std::vector<const char *> lines;
		u64 ret; /* of an accepted program */
		/* Flags 0 on every path: the call became a loop in the
		 * program around a call of the callback. */
		bool inlined = false;
	};
	std::vector<Case> cases = {
		{"bpf_loop sums its indexes into the context", {sum_main, add_index}, 0, {}, 10, true},
		{"a callback returning 1 stops the loop",
		 {cat({loop_call({mov(1, 10)}, 1, 0), {exit_()}}), {mov(0, 0), bpf_jmp_imm(BPF_JNE, 1, 3, 1), mov(0, 1), exit_()}},
		 0, {}, 4, true},
		{"flags the verifier does not know: the helper runs",
		 {cat({{bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_mov64_reg(4, 0), bpf_alu64_imm(BPF_SUB, 4, 5), mov(1, 10)},
		       func_addr(2, 1), {mov(3, 0), bpf_call_helper(BPF_FUNC_loop), exit_()}}),
		  {mov(0, 0), bpf_jmp_imm(BPF_JNE, 1, 3, 1), mov(0, 1), exit_()}},
		 0, {}, 4},
		{"a count the verifier does not know",
		 {cat({{bpf_st_mem(BPF_DW, 10, -8, 0), bpf_call_helper(BPF_FUNC_get_prandom_u32)},
		       loop_call({bpf_mov64_reg(1, 0)}, 1, -8), {bpf_ldx_mem(BPF_DW, 0, 10, -8), exit_()}}),
		  add_index},
		 0, {}, 10, true},
		{"iterations that differ are walked up to the count", {counted(16), count_and_write}, 0,
		 {"frame0 bpf_loop iteration limit reached\n"}, 16, true},
		{"one iteration more writes past the stack", {counted(17), count_and_write}, -EACCES,
		 {"invalid write to stack R4 off=0 size=1\n"}},
		{"loops nested in a callback",
		 {cat({{bpf_st_mem(BPF_DW, 10, -8, 0)}, loop_call({mov(1, 3)}, 1, -8), {bpf_ldx_mem(BPF_DW, 0, 10, -8), exit_()}}),
		  cat({{bpf_mov64_reg(3, 2), mov(1, 4)}, func_addr(2, 2), {mov(4, 0), bpf_call_helper(BPF_FUNC_loop), mov(0, 0), exit_()}}),
		  {bpf_ldx_mem(BPF_DW, 3, 2, 0), bpf_alu64_imm(BPF_ADD, 3, 1), bpf_stx_mem(BPF_DW, 2, 3, 0), mov(0, 0), exit_()}},
		 0, {}, 12, true},
		{"a callback reading its caller's saved register",
		 {sum_main, cat({{bpf_mov64_reg(6, 2)}, loop_call({mov(1, 4)}, 2, 0), {mov(0, 0), exit_()}}),
		  {bpf_ldx_mem(BPF_DW, 3, 6, 0), mov(0, 0), exit_()}},
		 -EACCES, {"R6 !read_ok\n"}},
		{"a callback returning 2", {returns({}), {mov(0, 2), exit_()}}, -EINVAL,
		 {"At callback return the register R0 has smin=2 smax=2 should have been in [0, 1]\n"}},
		{"a callback returning its index", {returns({}), {bpf_mov64_reg(0, 1), exit_()}}, -EINVAL,
		 {"At callback return the register R0 has unknown scalar value should have been in [0, 1]\n"}},
		{"a callback returning a map", {returns({}), {ld_ref(0, BPF_PSEUDO_MAP_FD, ARRAY_FD), slot2(0), exit_()}},
		 -EACCES, {"R0 not a scalar value\n"}},
		{"a callback returning its stack", {returns({}), {bpf_mov64_reg(0, 10), exit_()}}, -EINVAL,
		 {"cannot return stack pointer to the caller\n"}},
		{"a callback returning its caller's stack", {returns({}), {bpf_mov64_reg(0, 2), exit_()}}, -EINVAL,
		 {"cannot return stack pointer to the caller\n"}},
		{"a callback reading an argument bpf_loop does not pass", {returns({}), {bpf_mov64_reg(0, 3), exit_()}},
		 -EACCES, {"R3 !read_ok\n"}},
		{"a callback keeping a reference it took", {returns({}), cat({reserve8, {mov(0, 0), exit_()}})}, -EINVAL,
		 {"Unreleased reference id=2 alloc_insn=13\n"}},
		{"a callback keeping a reference a function it called took",
		 {returns({}), {bpf_call_rel(2), mov(0, 0), exit_()}, cat({reserve8, {mov(0, 0), exit_()}})}, -EINVAL,
		 {"Unreleased reference id="}},
		{"a callback giving back its caller's reference",
		 {cat({reserve8, {bpf_jmp_imm(BPF_JNE, 0, 0, 1), exit_(), bpf_stx_mem(BPF_DW, 10, 0, -8), bpf_mov64_reg(6, 0)},
		       loop_call({mov(1, 1)}, 1, -8),
		       {bpf_mov64_reg(1, 6), mov(2, 0), bpf_call_helper(BPF_FUNC_ringbuf_submit), mov(0, 0), exit_()}}),
		  {bpf_ldx_mem(BPF_DW, 1, 2, 0), mov(2, 0), bpf_call_helper(BPF_FUNC_ringbuf_submit), mov(0, 0), exit_()}},
		 -EINVAL, {"reference has not been acquired before\n"}},
		{"bpf_for_each_map_elem sums the values' first bytes", {for_each_main, value_byte(0)}, 0, {}, 0xa0},
		{"a value read past its end", {for_each_main, value_byte(16)}, -EACCES,
		 {"invalid access to map value, value_size=16 off=16 size=1\n"}},
		{"a map without element walks",
		 {{bpf_st_mem(BPF_DW, 10, -8, 0), ld_ref(1, BPF_PSEUDO_MAP_FD, PERCPU_ARRAY_FD), slot2(0),
		   bpf_ld_imm64_lo(2, BPF_PSEUDO_FUNC, 1), bpf_ld_imm64_hi(0), mov(3, 0), mov(4, 0),
		   bpf_call_helper(BPF_FUNC_for_each_map_elem), exit_()},
		  value_byte(0)},
		 -ENOTSUPP, {"callback function not allowed for map\n"}},
		{"a timer callback reading its value", {timer_main, {bpf_ldx_mem(BPF_B, 0, 3, 0), mov(0, 0), exit_()}}, 0,
		 {}, 0},
		{"a timer callback returning 1", {timer_main, {mov(0, 1), exit_()}}, -EINVAL,
		 {"At async callback return the register R0 has smin=1 smax=1 should have been in [0, 0]\n"}},
		{"a timer callback reading an argument it does not get", {timer_main, {bpf_mov64_reg(0, 4), exit_()}},
		 -EACCES, {"R4 !read_ok\n"}},
	};

	/* Main and seven calls deep is the deepest stack of frames. */
	for (int depth : {7, 8}) {
		std::vector<Prog> chain;
		Case c = {"a chain of calls", {}, depth == 7 ? 0 : -E2BIG, {}, 0};

		for (int k = 1; k <= depth; k++)
			chain.push_back({bpf_call_rel(k), exit_()});
		chain.push_back({mov(0, 0), exit_()});
		c.pieces = chain;
		if (depth == 8)
			c.lines = {"the call stack of 9 frames is too deep\n"};
		cases.push_back(c);
	}
	TestOps ops;
	bpf_host_func_proto = callback_func_proto;
	for (const Case &c : cases) {
		std::vector<u32> starts;
		Prog p = link_pieces(c.pieces, &starts);
		ProgBtf pb = prog_btf({});

		for (size_t k = 0; k < starts.size(); k++)
			pb.funcs.insert(pb.funcs.end(), {starts[k], k ? prog_types().sub_id : prog_types().main_id});
		Verdict v = check(p, 2, FILTER | PRIV | JIT, &pb);

		EXPECT_EQ(v.err, c.err) << c.name << "\n" << v.log.substr(v.log.size() > 6000 ? v.log.size() - 6000 : 0);
		for (const char *line : c.lines)
			EXPECT_NE(v.log.find(line), std::string::npos) << c.name << ": " << line << "\n" << v.log.substr(v.log.size() > 3000 ? v.log.size() - 3000 : 0);
		if (!v.err) {
			EXPECT_TRUE(v.prog->jited) << c.name;
			EXPECT_EQ(v.prog->len >= p.size() + 18, c.inlined) << c.name << ": " << v.prog->len;
			EXPECT_EQ(run(&v.prog), (u32)c.ret) << c.name;
			/* The interpreter has no way to call a callback. */
			{
				Verdict interp = check(p, 1, FILTER | PRIV, &pb);
				bool has_callback = std::any_of(p.begin(), p.end(), [](const struct bpf_insn &insn) {
					return bpf_pseudo_func(&insn);
				});

				EXPECT_EQ(interp.err, has_callback ? -EINVAL : 0) << c.name;
				if (has_callback)
					EXPECT_NE(interp.log.find("callbacks are not allowed in non-JITed programs\n"),
						  std::string::npos) << c.name;
				release(interp);
			}
		}
		release(v);
	}
}

} // namespace verifier_test

namespace verifier_test {

namespace {

/* Dynamic pointers as the test helpers lay them out: the data and its
 * size. */
u64 test_dynptr_from_mem(u64 data, u64 size, u64, u64 ptr, u64)
{
	((u64 *)(unsigned long)ptr)[0] = data;
	((u64 *)(unsigned long)ptr)[1] = size;
	return 0;
}

u64 dynptr_record[2];

u64 test_reserve_dynptr(u64, u64 size, u64, u64 ptr, u64)
{
	return test_dynptr_from_mem((u64)(unsigned long)dynptr_record, size, 0, ptr, 0);
}

u64 test_dynptr_read(u64 dst, u64 len, u64 src, u64 off, u64)
{
	const u64 *d = (const u64 *)(unsigned long)src;

	if (off + len > d[1])
		return (u64)-E2BIG;
	memcpy((void *)(unsigned long)dst, (const void *)(unsigned long)(d[0] + off), len);
	return 0;
}

const struct bpf_func_proto dynptr_from_mem_proto = {
	.func = test_dynptr_from_mem,
	.ret_type = RET_INTEGER,
	.arg1_type = (enum bpf_arg_type)((u32)ARG_PTR_TO_MEM | (u32)MEM_RDONLY),
	.arg2_type = ARG_CONST_SIZE_OR_ZERO,
	.arg3_type = ARG_ANYTHING,
	.arg4_type = (enum bpf_arg_type)((u32)ARG_PTR_TO_DYNPTR | (u32)DYNPTR_TYPE_LOCAL | (u32)MEM_UNINIT),
};
const struct bpf_func_proto reserve_dynptr_proto = {
	.func = test_reserve_dynptr,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_CONST_MAP_PTR,
	.arg2_type = ARG_ANYTHING,
	.arg3_type = ARG_ANYTHING,
	.arg4_type = (enum bpf_arg_type)((u32)ARG_PTR_TO_DYNPTR | (u32)DYNPTR_TYPE_RINGBUF | (u32)MEM_UNINIT),
};
const struct bpf_func_proto submit_dynptr_proto = {
	.func = test_void,
	.ret_type = RET_VOID,
	.arg1_type = (enum bpf_arg_type)((u32)ARG_PTR_TO_DYNPTR | (u32)DYNPTR_TYPE_RINGBUF | (u32)OBJ_RELEASE),
	.arg2_type = ARG_ANYTHING,
};
const struct bpf_func_proto dynptr_read_proto = {
	.func = test_dynptr_read,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_UNINIT_MEM,
	.arg2_type = ARG_CONST_SIZE_OR_ZERO,
	.arg3_type = (enum bpf_arg_type)((u32)ARG_PTR_TO_DYNPTR | (u32)MEM_RDONLY),
	.arg4_type = ARG_ANYTHING,
	.arg5_type = ARG_ANYTHING,
};

const struct bpf_func_proto *dynptr_func_proto(enum bpf_func_id id, const struct bpf_prog *prog)
{
	switch (id) {
	case BPF_FUNC_dynptr_from_mem:
		return &dynptr_from_mem_proto;
	case BPF_FUNC_ringbuf_reserve_dynptr:
		return &reserve_dynptr_proto;
	case BPF_FUNC_ringbuf_submit_dynptr:
		return &submit_dynptr_proto;
	case BPF_FUNC_dynptr_read:
		return &dynptr_read_proto;
	default:
		return test_func_proto(id, prog);
	}
}

/* A local dynptr at fp+at over the 8 bytes at fp+data. */
Prog from_mem(s16 at, s16 data = -8)
{
	return {bpf_mov64_reg(1, 10), bpf_alu64_imm(BPF_ADD, 1, data), mov(2, 8), mov(3, 0), bpf_mov64_reg(4, 10),
		bpf_alu64_imm(BPF_ADD, 4, at), bpf_call_helper(BPF_FUNC_dynptr_from_mem)};
}

/* A ring-buffer dynptr of 8 bytes at fp+at. */
Prog reserve_dynptr(s16 at)
{
	return {ld_ref(1, BPF_PSEUDO_MAP_FD, RINGBUF_FD), slot2(0), mov(2, 8), mov(3, 0), bpf_mov64_reg(4, 10),
		bpf_alu64_imm(BPF_ADD, 4, at), bpf_call_helper(BPF_FUNC_ringbuf_reserve_dynptr)};
}

Prog submit_dynptr(s16 at)
{
	return {bpf_mov64_reg(1, 10), bpf_alu64_imm(BPF_ADD, 1, at), mov(2, 0), bpf_call_helper(BPF_FUNC_ringbuf_submit_dynptr)};
}

/* Reads 8 bytes of the dynptr at fp+at into fp+dst, and returns them. */
Prog read_dynptr(s16 at, s16 dst = -48)
{
	return {bpf_mov64_reg(1, 10), bpf_alu64_imm(BPF_ADD, 1, dst), mov(2, 8), bpf_mov64_reg(3, 10),
		bpf_alu64_imm(BPF_ADD, 3, at), mov(4, 0), mov(5, 0), bpf_call_helper(BPF_FUNC_dynptr_read),
		bpf_ldx_mem(BPF_DW, 0, 10, dst), exit_()};
}

} // namespace

/* Dynamic pointers live in two stack slots that only the helpers make
 * and take: a helper finds one whole and of its kind, an overwrite ends
 * a local one (and a ring-buffer record may not be overwritten), a
 * release ends it, and a ring-buffer record still held at the exit is a
 * leak. Accepted programs run interpreted and compiled. */
TEST(BpfVerifier, DynamicPointersAreKeptInTheirStackSlots)
{
	const Prog data = {bpf_st_mem(BPF_DW, 10, -8, 0x55)};
	struct Case {
		const char *name;
		Prog insns;
		int err;
		const char *line;
		u32 ret;
	} cases[] = {
		{"a local dynptr read back", cat({data, from_mem(-24), read_dynptr(-24)}), 0, "", 0x55},
		{"a dynptr at fp-16 over data below it",
		 cat({{bpf_st_mem(BPF_DW, 10, -24, 0x55)}, from_mem(-16, -24), read_dynptr(-16)}), 0, "", 0x55},
		{"made again over itself", cat({data, from_mem(-24), from_mem(-24), read_dynptr(-24)}), 0, "", 0x55},
		{"a ring-buffer dynptr given back",
		 cat({reserve_dynptr(-24), submit_dynptr(-24), {mov(0, 0), exit_()}}), 0, "", 0},
		{"at an offset that is not a slot's", cat({data, from_mem(-12), {exit_()}}), -EINVAL,
		 "cannot pass in dynptr at an offset=-12\n"},
		{"with one slot below it", cat({data, from_mem(-8), {exit_()}}), -EINVAL,
		 "cannot pass in dynptr at an offset=-8\n"},
		{"read before it is made", cat({data, read_dynptr(-24)}), -EINVAL,
		 "Expected an initialized dynptr as arg #2\n"},
		{"read after a store into it", cat({data, from_mem(-24), {bpf_st_mem(BPF_DW, 10, -16, 0)}, read_dynptr(-24)}),
		 -EINVAL, "Expected an initialized dynptr as arg #2\n"},
		{"read at its second slot", cat({data, from_mem(-24), read_dynptr(-16)}), -EINVAL,
		 "Expected an initialized dynptr as arg #2\n"},
		{"a helper's buffer over it", cat({data, from_mem(-24), read_dynptr(-24, -24)}), -EACCES,
		 "potential write to dynptr at off=-24 disallowed\n"},
		{"a local one given back as a record", cat({data, from_mem(-24), submit_dynptr(-24), {mov(0, 0), exit_()}}),
		 -EINVAL, "arg 1 is an unacquired reference\n"},
		{"a record overwritten", cat({reserve_dynptr(-24), {bpf_st_mem(BPF_DW, 10, -16, 0)}, submit_dynptr(-24),
					      {mov(0, 0), exit_()}}),
		 -EINVAL, "cannot overwrite referenced dynptr\n"},
		{"a local one made over a record", cat({data, reserve_dynptr(-24), from_mem(-24), {exit_()}}), -EINVAL,
		 "cannot overwrite referenced dynptr\n"},
		{"a record kept", cat({reserve_dynptr(-24), {mov(0, 0), exit_()}}), -EINVAL, "Unreleased reference id="},
		{"a record given back twice",
		 cat({reserve_dynptr(-24), submit_dynptr(-24), submit_dynptr(-24), {mov(0, 0), exit_()}}), -EINVAL,
		 "arg 1 is an unacquired reference\n"},
		{"a number for a dynptr", cat({{mov(1, 0), mov(2, 0), bpf_call_helper(BPF_FUNC_ringbuf_submit_dynptr), mov(0, 0), exit_()}}),
		 -EACCES, "R1 type=scalar expected=fp, dynptr_ptr\n"},
	};

	TestOps ops;
	bpf_host_func_proto = dynptr_func_proto;
	for (const Case &c : cases) {
		for (unsigned mode : {0u, (unsigned)JIT}) {
			Verdict v = check(c.insns, 2, FILTER | PRIV | mode);

			EXPECT_EQ(v.err, c.err) << c.name << "\n" << v.log;
			EXPECT_NE(v.log.find(c.line), std::string::npos) << c.name << ": " << c.line << "\n" << v.log;
			if (!v.err) {
				EXPECT_EQ(run(&v.prog), c.ret) << c.name;
				EXPECT_EQ(v.prog->jited, mode != 0) << c.name;
			}
			bpf_prog_free(v.prog);
		}
	}
}

} // namespace verifier_test

namespace verifier_test {

/* A map value's kptr fields: an unreferenced kptr to a struct task at 0
 * and a referenced one at 8, with a timer at 16. Programs attached to
 * f get the task as their first argument. Loads give a pointer that may
 * be NULL, stores must put a task there, and only whole 8-byte accesses
 * of the instructions themselves reach the fields. */
TEST(BpfVerifier, KptrFieldsHoldPointersOfTheirType)
{
	const TargetTypes &tt = target_types();
	alignas(struct btf_record) static u8 kptr_rec[sizeof(struct btf_record) + 3 * sizeof(struct btf_field)];
	struct btf_record *rec = (struct btf_record *)kptr_rec;
	/* R6 = value 0 of the kptr map (or return 0), R7 = the task. */
	const Prog value = {bpf_ldx_mem(BPF_DW, 7, 1, 0), bpf_st_mem(BPF_W, 10, -4, 0),
			    ld_ref(1, BPF_PSEUDO_MAP_FD, MANY_FD), slot2(0), bpf_mov64_reg(2, 10),
			    bpf_alu64_imm(BPF_ADD, 2, -4), bpf_call_helper(BPF_FUNC_map_lookup_elem),
			    bpf_jmp_imm(BPF_JNE, 0, 0, 2), mov(0, 0), exit_(), bpf_mov64_reg(6, 0)};
	const Prog ret0 = {mov(0, 0), exit_()};
	struct Case {
		const char *name;
		Prog insns;
		int err;
		const char *line;
	} cases[] = {
		{"a task stored", cat({value, {bpf_stx_mem(BPF_DW, 6, 7, 0)}, ret0}), 0, ""},
		{"NULL stored", cat({value, {mov(3, 0), bpf_stx_mem(BPF_DW, 6, 3, 0)}, ret0}), 0, ""},
		{"an immediate 0 stored", cat({value, {bpf_st_mem(BPF_DW, 6, 0, 0)}, ret0}), 0, ""},
		{"loaded, checked and read",
		 cat({value, {bpf_ldx_mem(BPF_DW, 2, 6, 0), bpf_jmp_imm(BPF_JEQ, 2, 0, 1), bpf_ldx_mem(BPF_W, 3, 2, 0)}, ret0}),
		 0, "R2_w=untrusted_ptr_or_null_task(id=2)"},
		{"loaded and read unchecked", cat({value, {bpf_ldx_mem(BPF_DW, 2, 6, 0), bpf_ldx_mem(BPF_W, 3, 2, 0)}, ret0}),
		 -EACCES, "R2 invalid mem access 'untrusted_ptr_or_null_'\n"},
		{"a pointer of another type",
		 cat({value, {bpf_ldx_mem(BPF_DW, 3, 7, 48), bpf_stx_mem(BPF_DW, 6, 3, 0)}, ret0}), -EACCES,
		 "invalid kptr access, R3 type=ptr_files expected=ptr_task or untrusted_ptr_task\n"},
		{"a number", cat({value, {mov(3, 7), bpf_stx_mem(BPF_DW, 6, 3, 0)}, ret0}), -EACCES,
		 "invalid kptr access, R3 type=scalar expected=ptr_task or untrusted_ptr_task\n"},
		{"an immediate 1", cat({value, {bpf_st_mem(BPF_DW, 6, 0, 1)}, ret0}), -EACCES,
		 "BPF_ST imm must be 0 when storing to kptr at off=0\n"},
		{"a store into the referenced kptr", cat({value, {bpf_stx_mem(BPF_DW, 6, 7, 8)}, ret0}), -EACCES,
		 "store to referenced kptr disallowed\n"},
		{"half of it", cat({value, {bpf_ldx_mem(BPF_W, 2, 6, 0)}, ret0}), -EACCES, "kptr access size must be BPF_DW\n"},
		{"across its start", cat({value, {bpf_ldx_mem(BPF_W, 2, 6, 4)}, ret0}), -EACCES,
		 "kptr access misaligned expected=0 off=4\n"},
		{"through a helper", cat({value, {bpf_mov64_reg(1, 6), mov(2, 16), bpf_call_helper(BPF_FUNC_trace_printk)}, ret0}),
		 -EACCES, "kptr cannot be accessed indirectly by helper\n"},
		{"an atomic add", cat({value, {mov(3, 1), bpf_insn_make(BPF_STX | BPF_ATOMIC | BPF_DW, 6, 3, 0, BPF_ADD)}, ret0}),
		 -EACCES, "kptr in map can only be accessed using BPF_MEM instruction mode\n"},
		{"the timer", cat({value, {bpf_ldx_mem(BPF_W, 2, 6, 20)}, ret0}), -EACCES,
		 "bpf_timer cannot be accessed directly by load/store\n"},
		{"the bytes after the fields", cat({value, {bpf_ldx_mem(BPF_W, 0, 6, 32), exit_()}}), 0, ""},
	};

	rec->cnt = 3;
	rec->field_mask = BPF_KPTR_UNREF | BPF_KPTR_REF | BPF_TIMER;
	rec->spin_lock_off = -1;
	rec->timer_off = 16;
	rec->fields[0] = {.offset = 0, .size = 8, .type = BPF_KPTR_UNREF};
	rec->fields[1] = {.offset = 8, .size = 8, .type = BPF_KPTR_REF};
	rec->fields[2] = {.offset = 16, .size = 16, .type = BPF_TIMER};
	for (int i = 0; i < 2; i++) {
		rec->fields[i].kptr.btf = tt.btf;
		rec->fields[i].kptr.btf_id = tt.task_id;
	}
	TestOps ops;
	bpf_host_is_valid_access = [](int off, int size, enum bpf_access_type type, const struct bpf_prog *prog,
				      struct bpf_insn_access_aux *info) {
		return type == BPF_READ && btf_ctx_access(off, size, type, prog, info);
	};
	/* The first of the many small arrays, made to hold the fields. */
	struct bpf_map *map = test_maps().by_fd[MANY_FD];
	u32 value_size = map->value_size;
	map->value_size = 36;
	map->record = rec;
	bpf_host_btf_vmkorvu = tt.btf;
	for (const Case &c : cases) {
		prog_setup = [&](struct bpf_prog *fp) {
			fp->aux->attach_btf = tt.btf;
			fp->aux->attach_func_proto = btf_type_by_id(tt.btf, tt.proto_id);
			fp->aux->attach_func_name = "f";
		};
		Verdict v = check(c.insns, 2, FILTER | PRIV);

		prog_setup = nullptr;
		EXPECT_EQ(v.err, c.err) << c.name << "\n" << v.log;
		EXPECT_NE(v.log.find(c.line), std::string::npos) << c.name << ": " << c.line << "\n" << v.log;
		v.prog->aux->attach_btf = nullptr;
		bpf_prog_free(v.prog);
	}
	bpf_host_btf_vmkorvu = nullptr;
	map->record = nullptr;
	map->value_size = value_size;
}

} // namespace verifier_test

#include <korvu/bpf_trampoline.h>

namespace verifier_test {

/* The attach target a BTF id names: a kernel function for tracing
 * programs (found by name among the kernel's symbols), a typedef for a
 * raw tracepoint, a global function of another, compiled program for an
 * extension that matches it. */
TEST(BpfVerifier, AttachTargetsAreCheckedByProgramKind)
{
	static KfuncImage img;
	const GlobalTypes &gt = global_types();
	const u32 two = img.two, nosym = img.nosym;
	struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(1), 0), *tgt = bpf_prog_alloc(bpf_prog_size(1), 0);
	/* The target program: main, and the global scalar() at 4. */
	struct bpf_func_info tgt_funcs[] = {{0, gt.main_id}, {4, gt.scalar}}, ext_funcs[1] = {{0, gt.scalar}};
	struct bpf_func_info_aux tgt_aux[2] = {};
	static char log_buf[1024];
	struct bpf_verifier_log log = {};
	struct Case {
		const char *name;
		enum bpf_prog_type type;
		enum bpf_attach_type at;
		bool with_target, sleepable;
		u32 btf_id;
		int err;
		const char *line;
		std::function<void()> setup = nullptr;
	} cases[] = {
		{"an entry tracer of a kernel function", BPF_PROG_TYPE_TRACING, BPF_TRACE_FENTRY, false, false, two, 0, ""},
		{"an iterator's function", BPF_PROG_TYPE_TRACING, BPF_TRACE_ITER, false, false, two, 0, ""},
		{"no id", BPF_PROG_TYPE_TRACING, BPF_TRACE_FENTRY, false, false, 0, -EINVAL,
		 "Tracing programs must provide btf_id\n"},
		{"no type information", BPF_PROG_TYPE_TRACING, BPF_TRACE_FENTRY, false, false, two, -EINVAL,
		 "FENTRY/FEXIT program can only be attached to another program annotated with BTF\n",
		 [&] { prog->aux->attach_btf = nullptr; }},
		{"an id past the types", BPF_PROG_TYPE_TRACING, BPF_TRACE_FENTRY, false, false, 99999, -EINVAL,
		 "attach_btf_id 99999 is invalid\n"},
		{"a type without a name", BPF_PROG_TYPE_TRACING, BPF_TRACE_FENTRY, false, false, img.not_func + 1, -EINVAL,
		 "doesn't have a name\n"},
		{"a number type", BPF_PROG_TYPE_TRACING, BPF_TRACE_FEXIT, false, false, img.not_func, -EINVAL,
		 "is not a function\n"},
		{"a function without a symbol", BPF_PROG_TYPE_TRACING, BPF_TRACE_FENTRY, false, false, nosym, -ENOENT,
		 "The address of function kf_nosym cannot be found\n"},
		{"a return modifier of a function not listed", BPF_PROG_TYPE_TRACING, BPF_MODIFY_RETURN, false, false, two,
		 -EINVAL, "kf_two() is not modifiable\n"},
		{"a sleepable tracer of a function not listed", BPF_PROG_TYPE_TRACING, BPF_TRACE_FENTRY, false, true, two,
		 -EINVAL, "kf_two is not sleepable\n"},
		{"a raw tracepoint's function", BPF_PROG_TYPE_TRACING, BPF_TRACE_RAW_TP, false, false, two, -EINVAL,
		 "is not a typedef\n"},
		{"an attach type without targets", BPF_PROG_TYPE_TRACING, BPF_CGROUP_INET_INGRESS, false, false, two, -EINVAL,
		 ""},
		{"an extension of a kernel function", BPF_PROG_TYPE_EXT, BPF_CGROUP_INET_INGRESS, false, false, two, -EINVAL,
		 "Cannot replace kernel functions\n"},
		{"an extension of a matching function", BPF_PROG_TYPE_EXT, BPF_CGROUP_INET_INGRESS, true, false, gt.scalar, 0,
		 ""},
		{"an extension with two arguments for one", BPF_PROG_TYPE_EXT, BPF_CGROUP_INET_INGRESS, true, false,
		 gt.scalar, -EINVAL, "g() has 2 args while scalar() has 1 args\n", [&] { ext_funcs[0].type_id = gt.g; }},
		{"an extension of a static function", BPF_PROG_TYPE_EXT, BPF_CGROUP_INET_INGRESS, true, false, gt.scalar,
		 -EINVAL, "Cannot replace static functions\n", [&] { tgt_aux[1].unreliable = true; }},
		{"an entry tracer of that static function", BPF_PROG_TYPE_TRACING, BPF_TRACE_FENTRY, true, false, gt.scalar,
		 0, "", [&] { tgt_aux[1].unreliable = true; }},
		{"an extension not compiled", BPF_PROG_TYPE_EXT, BPF_CGROUP_INET_INGRESS, true, false, gt.scalar, -EINVAL,
		 "Extension programs should be JITed\n", [&] { prog->jit_requested = 0; }},
		{"a target not compiled", BPF_PROG_TYPE_TRACING, BPF_TRACE_FENTRY, true, false, gt.scalar, -EINVAL,
		 "Can attach to only JITed progs\n", [&] { tgt->jited = 0; }},
		{"a function the target does not have", BPF_PROG_TYPE_TRACING, BPF_TRACE_FENTRY, true, false, gt.g, -EINVAL,
		 "Subprog g doesn't exist\n"},
		{"an extension of an extension", BPF_PROG_TYPE_EXT, BPF_CGROUP_INET_INGRESS, true, false, gt.scalar, -EINVAL,
		 "Cannot recursively attach\n", [&] { tgt->type = BPF_PROG_TYPE_EXT; }},
		{"a return modifier of a program", BPF_PROG_TYPE_TRACING, BPF_MODIFY_RETURN, true, false, gt.scalar, -EINVAL,
		 "can't modify return codes of BPF programs\n"},
		{"a raw tracepoint on a program", BPF_PROG_TYPE_TRACING, BPF_TRACE_RAW_TP, true, false, gt.scalar, -EINVAL,
		 "Only FENTRY/FEXIT progs are attachable to another BPF prog\n"},
	};

	img.install();
	for (const Case &c : cases) {
		struct bpf_attach_target_info info = {};

		prog->type = c.type;
		prog->expected_attach_type = c.at;
		prog->sleepable = c.sleepable;
		prog->jit_requested = 1;
		prog->aux->attach_btf = img.btf;
		prog->aux->btf = gt.btf;
		prog->aux->func_info = ext_funcs;
		prog->aux->func_info_cnt = 1;
		ext_funcs[0].type_id = gt.scalar;
		tgt->type = BPF_PROG_TYPE_SOCKET_FILTER;
		tgt->jited = 1;
		tgt->bpf_func = (decltype(tgt->bpf_func))(void *)kf_two;
		tgt->aux->btf = gt.btf;
		tgt->aux->func_info = tgt_funcs;
		tgt->aux->func_info_cnt = 2;
		tgt->aux->func_info_aux = tgt_aux;
		tgt_aux[1].unreliable = false;
		if (c.setup)
			c.setup();
		memset(log_buf, 0, sizeof(log_buf));
		log.level = BPF_LOG_LEVEL1;
		log.ubuf = log_buf;
		log.len_total = sizeof(log_buf);
		log.end_pos = log.start_pos = 0;
		int err = bpf_check_attach_target(&log, prog, c.with_target ? tgt : nullptr, c.btf_id, &info);

		EXPECT_EQ(err, c.err) << c.name << ": " << log_buf;
		EXPECT_NE(std::string(log_buf).find(c.line), std::string::npos) << c.name << ": " << log_buf;
		if (!err && c.at != BPF_TRACE_ITER) {
			EXPECT_NE(info.tgt_addr, 0) << c.name;
			EXPECT_STREQ(info.tgt_name, c.with_target ? "scalar" : "kf_two") << c.name;
			EXPECT_EQ(info.tgt_type == nullptr, c.with_target && tgt_aux[1].unreliable) << c.name;
			if (!c.with_target) {
				EXPECT_EQ(info.tgt_addr, (long)(void *)kf_two) << c.name;
				EXPECT_EQ(info.fmodel.nr_args, 2) << c.name;
			}
		}
	}
	for (struct bpf_prog *p : {prog, tgt}) {
		p->aux->func_info = nullptr;
		p->aux->func_info_aux = nullptr;
		p->aux->btf = nullptr;
		p->aux->attach_btf = nullptr;
		p->bpf_func = nullptr;
		p->jited = 0;
		bpf_prog_free(p);
	}
}


/* A load binds a tracing, security or extension program to its target
 * after the flow check: the sleepable flag against the type, the target
 * and its rules, then the trampoline it will be called through. */
TEST(BpfVerifier, ProgramsAreBoundToTheirAttachPoints)
{
	TestOps ops;
	KfuncImage &img = fentry_image();
	const char *const sleep_msg =
		"Only fentry/fexit/fmod_ret, hvk, iter, uprobe, and struct_ops programs can be sleepable\n";
	const u32 two = img.two, do_exit = img.do_exit, migrate = img.do_exit + 1, iter = img.do_exit + 2;
	const struct {
		const char *name;
		enum bpf_prog_type type;
		enum bpf_attach_type at;
		bool sleepable;
		u32 btf_id;
		int err;
		std::string line;
		const char *absent;
	} cases[] = {
		{"an entry tracer", BPF_PROG_TYPE_TRACING, BPF_TRACE_FENTRY, false, two, 0, "", nullptr},
		{"an exit tracer", BPF_PROG_TYPE_TRACING, BPF_TRACE_FEXIT, false, two, 0, "", nullptr},
		{"an entry tracer of do_exit", BPF_PROG_TYPE_TRACING, BPF_TRACE_FENTRY, false, do_exit, 0, "", nullptr},
		{"an exit tracer of do_exit", BPF_PROG_TYPE_TRACING, BPF_TRACE_FEXIT, false, do_exit, -EINVAL,
		 "Attaching fexit/fmod_ret to __noreturn functions is rejected.\n", nullptr},
		{"a tracer of migrate_disable", BPF_PROG_TYPE_TRACING, BPF_TRACE_FENTRY, false, migrate, -EINVAL, "",
		 "rejected"},
		{"a sleepable raw tracepoint", BPF_PROG_TYPE_TRACING, BPF_TRACE_RAW_TP, true, two, -EINVAL, sleep_msg,
		 nullptr},
		/* The sleepable iterator passes that check; no iterator is
		 * registered to take it. */
		{"a sleepable iterator", BPF_PROG_TYPE_TRACING, BPF_TRACE_ITER, true, iter, -EINVAL, "", sleep_msg},
		{"a sleepable socket filter", BPF_PROG_TYPE_SOCKET_FILTER, (enum bpf_attach_type)0, true, 0, -EINVAL,
		 sleep_msg, nullptr},
		{"a system-call program", BPF_PROG_TYPE_SYSCALL, (enum bpf_attach_type)0, true, 0, 0, "", nullptr},
		{"a system-call program that may not sleep", BPF_PROG_TYPE_SYSCALL, (enum bpf_attach_type)0, false, 0,
		 -EINVAL, "Syscall programs can only be sleepable\n", nullptr},
		{"a security program", BPF_PROG_TYPE_HVK, BPF_HVK_MAC, false, two, -EINVAL,
		 "attach_btf_id " + std::to_string(two) + " points to wrong type name kf_two\n", nullptr},
		{"an operation-table program", BPF_PROG_TYPE_STRUCT_OPS, (enum bpf_attach_type)0, false, two, -ENOTSUPP,
		 "attach_btf_id " + std::to_string(two) + " is not a supported struct\n", nullptr},
	};
	for (const auto &c : cases) {
		prog_setup = [&](struct bpf_prog *fp) {
			fp->type = c.type;
			fp->expected_attach_type = c.at;
			fp->sleepable = c.sleepable;
			fp->aux->attach_btf_id = c.btf_id;
		};
		Verdict v = check({mov(0, 0), exit_()}, 1, FENTRY);
		struct bpf_trampoline *tr = (struct bpf_trampoline *)v.prog->aux->dst_trampoline;

		prog_setup = nullptr;
		EXPECT_EQ(v.err, c.err) << c.name << "\n" << v.log;
		EXPECT_NE(v.log.find(c.line), std::string::npos) << c.name << ": " << v.log;
		if (c.absent)
			EXPECT_EQ(v.log.find(c.absent), std::string::npos) << c.name << ": " << v.log;
		if (!c.err && c.type == BPF_PROG_TYPE_TRACING) {
			/* The target as the context checks and the trampoline
			 * see it. */
			ASSERT_NE(tr, nullptr) << c.name;
			EXPECT_EQ(tr->key, ((u64)btf_obj_id(img.btf) << 32) | 0x80000000 | c.btf_id) << c.name;
			ASSERT_NE(v.prog->aux->attach_func_name, nullptr);
			EXPECT_STREQ(v.prog->aux->attach_func_name, c.btf_id == two ? "kf_two" : "do_exit");
			EXPECT_NE(v.prog->aux->attach_func_proto, nullptr) << c.name;
		} else {
			EXPECT_EQ(tr, nullptr) << c.name;
		}
		bpf_prog_free(v.prog);
	}
}

} // namespace verifier_test
