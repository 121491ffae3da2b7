// Trampolines generated for functions of this program and run through a
// patch site: a call of the trampoline followed by a jump to the function
// body. The programs are plain functions standing for JIT-compiled ones,
// and one interpreted and one compiled BPF program; each records the
// context it was given.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <korvu/bpf.h>
#include <korvu/compiler.h>
#include <korvu/bpf_insn.h>
#include <korvu/bpf_jit.h>
#include <korvu/bpf_trampoline.h>
#include <korvu/errno.h>
#include <korvu/percpu.h>

#include "../bpf_jit_internal.h"

namespace bpf_jit_trampoline_test {

namespace {

/* ---- traced functions: each records its arguments and the stack's
 * alignment at its entry ---- */

struct Traced {
	int calls;
	u64 args[12];
	bool aligned;
} traced;

struct Pair {
	u64 lo, hi;
};

/* With frame pointers the frame address is 16-byte aligned exactly when
 * the call found the stack aligned. */
#define RECORD_ENTRY()                                                                   \
	do {                                                                             \
		traced.calls++;                                                          \
		traced.aligned = ((uintptr_t)__builtin_frame_address(0) & 15) == 0;       \
	} while (0)

noinline long traced3(long a, long b, long c)
{
	RECORD_ENTRY();
	u64 v[] = {(u64)a, (u64)b, (u64)c};
	memcpy(traced.args, v, sizeof(v));
	return a * 100 + b * 10 + c;
}

noinline long traced7(long a, long b, long c, long d, long e, long f, long g)
{
	RECORD_ENTRY();
	u64 v[] = {(u64)a, (u64)b, (u64)c, (u64)d, (u64)e, (u64)f, (u64)g};
	memcpy(traced.args, v, sizeof(v));
	return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g;
}

/* The struct finds one register left: it goes on the stack whole, and
 * the argument after it takes the last register. */
noinline long traced_struct(long a, long b, long c, long d, long e, Pair p, long g)
{
	RECORD_ENTRY();
	u64 v[] = {(u64)a, (u64)b, (u64)c, (u64)d, (u64)e, p.lo, p.hi, (u64)g};
	memcpy(traced.args, v, sizeof(v));
	return (long)(p.lo - p.hi) + g;
}

/* The seventh argument, 4 bytes, is the lone stack word. */
noinline long traced_int7(long a, long b, long c, long d, long e, long f, int g)
{
	RECORD_ENTRY();
	u64 v[] = {(u64)a, (u64)b, (u64)c, (u64)d, (u64)e, (u64)f, (u64)(u32)g};
	memcpy(traced.args, v, sizeof(v));
	return g;
}

/* ---- programs ---- */

struct Seen {
	int calls;
	u64 words[16];
	u64 nregs, ip;
	u64 answer; /* what a return-modifying program answers */
};

Seen entry_seen, exit_seen, modret_seen[2];
int slots; /* the current model's slot count: how much context to copy */

void record(Seen &s, const void *ctx, bool with_ip)
{
	const u64 *w = (const u64 *)ctx;

	s.calls++;
	memcpy(s.words, w, (size_t)(slots + 1) * 8); /* the slots and the return value */
	s.nregs = w[-1];
	if (with_ip)
		s.ip = w[-2];
}

bool want_ip;
u64 entry_prog(const void *ctx, const void *) { return record(entry_seen, ctx, want_ip), 0; }
u64 exit_prog(const void *ctx, const void *) { return record(exit_seen, ctx, want_ip), 0; }
u64 modret_prog0(const void *ctx, const void *) { return record(modret_seen[0], ctx, false), modret_seen[0].answer; }
u64 modret_prog1(const void *ctx, const void *) { return record(modret_seen[1], ctx, false), modret_seen[1].answer; }

using ProgFn = u64 (*)(const void *, const void *);

struct Prog {
	struct bpf_prog *fp = nullptr;
	struct bpf_tramp_link link = {};
	bool plain_function = false;

	explicit Prog(ProgFn fn) : plain_function(true)
	{
		fp = bpf_prog_alloc(bpf_prog_size(1), 0);
		fp->type = BPF_PROG_TYPE_TRACING;
		fp->jited = 1;
		fp->bpf_func = reinterpret_cast<unsigned int (*)(const void *, const struct bpf_insn *)>(fn);
		link.link.prog = fp;
	}
	/* A BPF program, interpreted or compiled. */
	Prog(const std::vector<struct bpf_insn> &insns, bool jit)
	{
		int enable = bpf_jit_enable, err = 0;

		bpf_jit_enable = jit;
		fp = bpf_prog_alloc(bpf_prog_size((u32)insns.size()), 0);
		bpf_jit_enable = enable;
		memcpy(fp->insnsi, insns.data(), insns.size() * sizeof(insns[0]));
		fp->len = (u32)insns.size();
		fp->type = BPF_PROG_TYPE_TRACING;
		fp = bpf_prog_select_runtime(fp, &err);
		link.link.prog = fp;
	}
	~Prog()
	{
		/* No image of the JIT's to give back. */
		if (plain_function)
			fp->jited = 0;
		bpf_prog_free(fp);
	}
	Prog(const Prog &) = delete;
	Prog &operator=(const Prog &) = delete;
};

void no_release(struct percpu_ref *) {}

/* A patch site and a trampoline in one executable image. */
struct Tramp {
	struct bpf_binary_header *ro = nullptr, *rw = nullptr;
	u8 *image = nullptr, *rw_image = nullptr;
	struct bpf_tramp_image im = {};
	struct bpf_tramp_links links[BPF_TRAMP_MAX] = {};
	int ret = 0;
	static constexpr int tramp_off = 64, room = 4096;

	Tramp() { EXPECT_EQ(percpu_ref_init(&im.pcref, no_release, 0, GFP_KERNEL), 0); }
	~Tramp()
	{
		if (ro)
			bpf_jit_binary_pack_free(ro, nullptr);
		percpu_ref_exit(&im.pcref);
	}
	void add(enum bpf_tramp_prog_type kind, Prog &p) { links[kind].links[links[kind].nr_links++] = &p.link; }

	/* The site calls the trampoline and then jumps to body; without a
	 * body, to a bare ret at image + ret_off (answering the rax it was
	 * entered with), and a caller at image + caller_off sets rax to its
	 * argument before calling the site. */
	static constexpr int caller_off = 16, ret_off = 40;
	int build(const struct btf_func_model &m, u32 flags, void *body, int limit = room)
	{
		ro = bpf_jit_binary_pack_alloc(tramp_off + room, &image, 8, &rw, &rw_image, jit_fill_hole, false);
		if (!ro)
			return -ENOMEM;
		u8 *p = rw_image;
		if (!body) {
			body = image + ret_off;
			rw_image[ret_off] = 0xc3;
			u8 *q = rw_image + caller_off;
			emit(&q, 0x48, 0x89, 0xf8); /* mov rax, rdi */
			emit_call(&q, image, image + caller_off + 3);
			emit(&q, 0xc3);
		}
		emit_call(&p, image + tramp_off, image);
		emit_jump(&p, body, image + 5);
		ret = __arch_prepare_bpf_trampoline(&im, rw_image + tramp_off, rw_image + tramp_off + limit,
						    image + tramp_off, &m, flags, links, image);
		if (bpf_jit_binary_pack_finalize(ro, rw))
			return -ENOMEM;
		return ret;
	}
	template <typename F> F site() const { return reinterpret_cast<F>(image); }
};

struct btf_func_model model(std::vector<u8> sizes)
{
	struct btf_func_model m = {};

	m.ret_size = 8;
	m.nr_args = (u8)sizes.size();
	slots = 0;
	/* A longer list says only how many arguments there are. */
	for (size_t i = 0; i < sizes.size() && i < MAX_BPF_FUNC_ARGS; i++) {
		m.arg_size[i] = sizes[i];
		slots += (sizes[i] + 7) / 8;
	}
	return m;
}

void reset()
{
	traced = {};
	entry_seen = exit_seen = {};
	modret_seen[0] = modret_seen[1] = {};
	want_ip = false;
}

constexpr u32 around = TRAMPOLINE_CALL_TARGET | TRAMPOLINE_SKIP_CALLER;

std::vector<u64> words(const u64 *w, int n) { return std::vector<u64>(w, w + n); }

} // namespace

/* Entry and exit programs around the call: both see the arguments in
 * slot order, the exit program the return value after them, and the
 * traced function its own arguments with the stack aligned, for register
 * arguments only, a seventh on the stack, a struct that no longer fits
 * the registers (and an argument after it in the last one), and a lone
 * 4-byte stack argument. */
TEST(BpfTrampoline, EntryAndExitProgramsSeeArgumentsAndReturnValue)
{
	Prog entry(entry_prog), exit(exit_prog);
	struct Case {
		const char *what;
		std::vector<u8> sizes;
		void *body;
		long (*call)(void *);
		std::vector<u64> args;
		long ret;
	} cases[] = {
		{"three registers", {8, 8, 8}, (void *)traced3,
		 [](void *f) { return ((long (*)(long, long, long))f)(1, 2, 3); }, {1, 2, 3}, 123},
		{"seven pointers", {8, 8, 8, 8, 8, 8, 8}, (void *)traced7,
		 [](void *f) { return ((long (*)(long, long, long, long, long, long, long))f)(1, 2, 3, 4, 5, 6, 7); },
		 {1, 2, 3, 4, 5, 6, 7}, 140},
		{"struct on the stack", {8, 8, 8, 8, 8, 16, 8}, (void *)traced_struct,
		 [](void *f) {
			 return ((long (*)(long, long, long, long, long, Pair, long))f)(1, 2, 3, 4, 5, Pair{50, 8}, 9);
		 },
		 {1, 2, 3, 4, 5, 50, 8, 9}, 51},
		{"4-byte stack word", {8, 8, 8, 8, 8, 8, 4}, (void *)traced_int7,
		 [](void *f) { return ((long (*)(long, long, long, long, long, long, int))f)(1, 2, 3, 4, 5, 6, -1); },
		 {1, 2, 3, 4, 5, 6, 0xffffffffULL}, -1},
	};

	/* Called directly, or through the return address into the site
	 * (as when another user also changes where the function goes). */
	for (u32 flags : {around, around | TRAMPOLINE_TARGET_VIA_STACK})
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		SCOPED_TRACE(flags);
		Tramp t;
		struct btf_func_model m = model(c.sizes);
		int n = (int)c.args.size();

		t.add(BPF_TRAMP_FENTRY, entry);
		t.add(BPF_TRAMP_FEXIT, exit);
		ASSERT_GT(t.build(m, flags, c.body), 0);
		reset();
		EXPECT_EQ(c.call(t.image), c.ret);
		EXPECT_EQ(traced.calls, 1);
		EXPECT_TRUE(traced.aligned);
		EXPECT_EQ(words(traced.args, n), c.args);
		EXPECT_EQ(entry_seen.calls, 1);
		EXPECT_EQ(words(entry_seen.words, n), c.args);
		EXPECT_EQ(entry_seen.nregs, (u64)n);
		EXPECT_EQ(exit_seen.calls, 1);
		EXPECT_EQ(words(exit_seen.words, n), c.args);
		EXPECT_EQ((long)exit_seen.words[n], c.ret);
		/* The nop the manager turns into a jump past the exit
		 * programs, and the exit sequence after it. */
		u8 *after = (u8 *)t.im.ip_after_call;
		EXPECT_TRUE(after > t.image && (u8 *)t.im.ip_epilogue > after);
		EXPECT_EQ(std::vector<u8>(after, after + 5), (std::vector<u8>{0x0f, 0x1f, 0x44, 0x00, 0x00}));
	}
}

/* Without the call, the trampoline gives the arguments back in their
 * registers and returns into the site, which goes on into the body. */
TEST(BpfTrampoline, EntryOnlyReturnsThroughTheBody)
{
	Prog entry(entry_prog);
	Tramp t;
	struct btf_func_model m = model({8, 8, 8, 8, 8, 8, 8});

	t.add(BPF_TRAMP_FENTRY, entry);
	t.add(BPF_TRAMP_FENTRY, entry);
	ASSERT_GT(t.build(m, TRAMPOLINE_RESTORE_ARGS | TRAMPOLINE_STORE_IP, (void *)traced7), 0);
	reset();
	want_ip = true;
	EXPECT_EQ(t.site<long (*)(long, long, long, long, long, long, long)>()(7, 6, 5, 4, 3, 2, 1), 84);
	EXPECT_EQ(traced.calls, 1);
	EXPECT_EQ(words(traced.args, 7), (std::vector<u64>{7, 6, 5, 4, 3, 2, 1}));
	EXPECT_EQ(entry_seen.calls, 2);
	EXPECT_EQ(words(entry_seen.words, 7), (std::vector<u64>{7, 6, 5, 4, 3, 2, 1}));
	EXPECT_EQ(entry_seen.ip, (u64)(uintptr_t)t.image);
	EXPECT_EQ(entry_seen.nregs, 7u);
	EXPECT_EQ(t.im.ip_after_call, nullptr);
}

u64 sum_prog(const void *ctx, const void *) { return ((const u64 *)ctx)[0] + ((const u64 *)ctx)[1]; }

/* Called indirectly (from an operation table), through its landing pad,
 * the trampoline answers what its last entry program answered. */
TEST(BpfTrampoline, AnIndirectTrampolineAnswersTheEntryProgramsValue)
{
	Prog entry(entry_prog), sum(sum_prog);
	Tramp t;
	struct btf_func_model m = model({8, 8});

	t.add(BPF_TRAMP_FENTRY, entry);
	t.add(BPF_TRAMP_FENTRY, sum);
	ASSERT_GT(t.build(m, TRAMPOLINE_INDIRECT | TRAMPOLINE_RETURN_PROG_VALUE, (void *)traced3), 0);
	u8 *tramp = t.image + Tramp::tramp_off;
	EXPECT_EQ(std::vector<u8>(tramp, tramp + 4), (std::vector<u8>{0xf3, 0x0f, 0x1e, 0xfa}));
	reset();
	EXPECT_EQ(reinterpret_cast<long (*)(long, long)>(tramp)(40, 2), 42);
	EXPECT_EQ(entry_seen.calls, 1);
	EXPECT_EQ(words(entry_seen.words, 2), (std::vector<u64>{40, 2}));
	EXPECT_EQ(traced.calls, 0);
}

/* Return-modifying programs: the first sees 0, each the answer before
 * it; all answering 0 lets the traced function run, a non-zero answer
 * skips it and the later ones, and the exit programs see that answer
 * as the return value. */
TEST(BpfTrampoline, AModifyReturnProgramSkipsTheTracedFunction)
{
	Prog m0(modret_prog0), m1(modret_prog1), exit(exit_prog);
	struct Case {
		u64 answer0, answer1;
		int traced_calls, second_calls;
		u64 second_saw;
		long ret;
	} cases[] = {
		{0, 0, 1, 1, 0, 123},
		{0, 77, 0, 1, 0, 77},
		{42, 77, 0, 0, 0, 42},
	};

	Tramp t;
	struct btf_func_model m = model({8, 8, 8});
	t.add(BPF_TRAMP_MODIFY_RETURN, m0);
	t.add(BPF_TRAMP_MODIFY_RETURN, m1);
	t.add(BPF_TRAMP_FEXIT, exit);
	ASSERT_GT(t.build(m, around, (void *)traced3), 0);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.answer0 * 1000 + c.answer1);
		reset();
		modret_seen[0].answer = c.answer0;
		modret_seen[1].answer = c.answer1;
		EXPECT_EQ(t.site<long (*)(long, long, long)>()(1, 2, 3), c.ret);
		EXPECT_EQ(traced.calls, c.traced_calls);
		EXPECT_EQ(modret_seen[0].calls, 1);
		EXPECT_EQ(modret_seen[0].words[3], 0u);
		EXPECT_EQ(words(modret_seen[0].words, 3), (std::vector<u64>{1, 2, 3}));
		EXPECT_EQ(modret_seen[1].calls, c.second_calls);
		if (c.second_calls)
			EXPECT_EQ(modret_seen[1].words[3], c.second_saw);
		EXPECT_EQ(exit_seen.calls, 1);
		EXPECT_EQ((long)exit_seen.words[3], c.ret);
	}
}

/* BPF programs on the argument slots, interpreted (the trampoline passes
 * the instructions) and compiled: r0 = ctx[1] * 2 answered as the
 * modified return value. */
TEST(BpfTrampoline, BpfProgramsRunOnTheArgumentSlots)
{
	const std::vector<struct bpf_insn> insns = {
		bpf_ldx_mem(BPF_DW, BPF_REG_0, BPF_REG_1, 8),
		bpf_alu64_imm(BPF_MUL, BPF_REG_0, 2),
		bpf_exit_insn(),
	};

	for (bool jit : {false, true}) {
		SCOPED_TRACE(jit ? "compiled" : "interpreted");
		Prog p(insns, jit);
		Tramp t;
		struct btf_func_model m = model({8, 8, 8});

		ASSERT_EQ((bool)p.fp->jited, jit);
		t.add(BPF_TRAMP_MODIFY_RETURN, p);
		ASSERT_GT(t.build(m, around, (void *)traced3), 0);
		reset();
		EXPECT_EQ(t.site<long (*)(long, long, long)>()(4, 21, 6), 42);
		EXPECT_EQ(traced.calls, 0);
	}
}

/* A traced BPF program finds in rax the tail-call counter's address it
 * was called with, whether the trampoline calls it or returns into it;
 * without the flag the programs' calls leave rax changed. */
TEST(BpfTrampoline, TheTailCallCounterReachesATracedProgram)
{
	const u64 counter = 0x123456789abcdef0ULL;
	Prog entry(entry_prog), exit(exit_prog);
	struct Case {
		u32 flags;
		bool kept;
	} cases[] = {
		{around | TRAMPOLINE_KEEP_TAIL_CALL_COUNT, true},
		{TRAMPOLINE_RESTORE_ARGS | TRAMPOLINE_KEEP_TAIL_CALL_COUNT, true},
		{around, false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.flags);
		Tramp t;
		struct btf_func_model m = model({});

		t.add(BPF_TRAMP_FENTRY, entry);
		if (c.flags & TRAMPOLINE_CALL_TARGET)
			t.add(BPF_TRAMP_FEXIT, exit);
		ASSERT_GT(t.build(m, c.flags, nullptr), 0);
		reset();
		u64 got = reinterpret_cast<u64 (*)(u64)>(t.image + Tramp::caller_off)(counter);
		EXPECT_EQ(got == counter, c.kept);
		EXPECT_EQ(entry_seen.calls, 1);
		if (c.flags & TRAMPOLINE_CALL_TARGET)
			EXPECT_EQ(exit_seen.words[0], got);
	}
}

/* A program already running on this processor is skipped (and counted
 * as missed); the traced function still runs. */
TEST(BpfTrampoline, ARecursingProgramIsSkipped)
{
	Prog entry(entry_prog), exit(exit_prog);
	Tramp t;
	struct btf_func_model m = model({8, 8, 8});

	t.add(BPF_TRAMP_FENTRY, entry);
	t.add(BPF_TRAMP_FEXIT, exit);
	ASSERT_GT(t.build(m, around, (void *)traced3), 0);
	reset();
	*this_cpu_ptr(entry.fp->active) = 1;
	EXPECT_EQ(t.site<long (*)(long, long, long)>()(1, 2, 3), 123);
	EXPECT_EQ(*this_cpu_ptr(entry.fp->active), 1);
	EXPECT_EQ(this_cpu_ptr(entry.fp->stats)->misses, 1u);
	EXPECT_EQ(entry_seen.calls, 0);
	EXPECT_EQ(traced.calls, 1);
	EXPECT_EQ(exit_seen.calls, 1);
	EXPECT_EQ(*this_cpu_ptr(exit.fp->active), 0);
}

/* More than twelve argument slots cannot be described; a buffer that
 * would leave less than the tail room is refused rather than filled. */
TEST(BpfTrampoline, TooManySlotsAndTooSmallABufferAreRefused)
{
	Prog entry(entry_prog);
	struct Case {
		std::vector<u8> sizes;
		int limit, err;
	} cases[] = {
		{{8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8}, 4096, -ENOTSUPP},
		{{16, 16, 16, 16, 16, 16, 8}, 4096, -ENOTSUPP},
		{{8, 8, 8}, 200, -EFAULT},
		{{8, 8, 8}, 100, -EFAULT},
	};

	for (const Case &c : cases) {
		Tramp t;

		t.add(BPF_TRAMP_FENTRY, entry);
		t.add(BPF_TRAMP_FEXIT, entry);
		EXPECT_EQ(t.build(model(c.sizes), around, (void *)traced3, c.limit), c.err);
	}
	/* Twelve slots fit; the size answered leaves the tail room. */
	Tramp t;
	t.add(BPF_TRAMP_FENTRY, entry);
	int size = t.build(model({16, 16, 16, 16, 16, 16}), around, (void *)traced3);
	EXPECT_GT(size, 64);
	Tramp exact;
	exact.add(BPF_TRAMP_FENTRY, entry);
	EXPECT_EQ(exact.build(model({16, 16, 16, 16, 16, 16}), around, (void *)traced3, size), size);
}

} // namespace bpf_jit_trampoline_test
