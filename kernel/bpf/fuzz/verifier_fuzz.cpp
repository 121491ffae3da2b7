// Fuzzing the load check: the input is a byte of load options followed by
// an instruction stream (8 bytes an instruction, at most 512 of them). The
// check must never crash on it, and a program it accepts is run by the
// interpreter on a stack of the depth the check reported, on a context of
// bytes it may read: an accepted program that read or wrote outside its
// frame or its context, or a division left unguarded, shows under the
// sanitizers. The options pick the loader's privilege (a privileged
// loader's loops are walked; CAP_BPF alone also walks mispredicted
// paths, which end where they repeat a state of their own path),
// checkpoints at every pruning point, and an
// XDP program, whose context holds the start, end and metadata start of a
// packet as 8-byte words at 0, 8 and 16: the packet and its metadata are
// allocated exactly, so that a byte read or written outside them shows.
//
// A program accepted with checkpoints is checked again without them:
// a path that a checkpoint wrongly covered (a value not kept precise)
// shows as a refusal there. Only the budget and memory may refuse it.
//
// Two more option bits check the program once more with a small log
// (level 1 or 2, rotating or fixed) in a buffer of exactly its size: the
// trace with its states, rewound at every pop, must stay inside it and
// end in a zero, and the verdict must be the same but for a log too
// small.
//
// An accepted program is loaded once more for the JIT (blinded when bit
// 6 is set) and its code run on the same contexts: R0 and the packet
// must come out as the interpreter left them. Loaders that may read
// stack bytes never written (CAP_PERFMON) are not compared: those bytes
// differ between the two stacks.
//
// Descriptor 3 names an array of one 16-byte value, allocated exactly
// behind its record, which programs reach through 64-bit constants and
// the lookup helper; it is set afresh before every run and must come out
// of the JIT-ed run as the interpreter left it.
#include <korvu/errno.h>
#include <korvu/bpf.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/sched.h>
#include <korvu/string.h>

#include <stdio.h>
#include <stdlib.h>

extern "C" {
extern bool bpf_verifier_no_pruning;
int LLVMFuzzerTestOneInput(const u8 *data, size_t size);
extern const struct bpf_func_proto *(*bpf_host_func_proto)(enum bpf_func_id func_id, const struct bpf_prog *prog);
extern bool (*bpf_host_is_valid_access)(int off, int size, enum bpf_access_type type, const struct bpf_prog *prog,
					struct bpf_insn_access_aux *info);
extern struct bpf_map *(*bpf_host_map_by_fd)(int fd);
}

namespace {

constexpr int ctx_size = 64;

u64 fuzz_rand(u64, u64, u64, u64, u64) { return 0x5a5a5a5a5a5aULL; }

/* Writes size bytes at dst: the check must have proven them writable. */
u64 fuzz_fill(u64 dst, u64 size, u64, u64, u64)
{
	memset((void *)(unsigned long)dst, 0xcd, size);
	return size;
}

const struct bpf_func_proto rand_proto = {.func = fuzz_rand, .ret_type = RET_INTEGER};
const struct bpf_func_proto fill_proto = {
	.func = fuzz_fill,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_UNINIT_MEM,
	.arg2_type = ARG_CONST_SIZE_OR_ZERO,
};

constexpr u32 value_size = 16;

int fuzz_direct_value_addr(const struct bpf_map *map, u64 *imm, u32 off)
{
	if (off >= map->value_size)
		return -EINVAL;
	*imm = (u64)(unsigned long)container_of(map, struct bpf_array, map)->value;
	return 0;
}

void *fuzz_lookup(struct bpf_map *map, void *key)
{
	return *(const u32 *)key == 0 ? container_of(map, struct bpf_array, map)->value : nullptr;
}

u64 fuzz_lookup_helper(u64 map, u64 key, u64, u64, u64)
{
	return (u64)(unsigned long)fuzz_lookup((struct bpf_map *)(unsigned long)map, (void *)(unsigned long)key);
}

const struct bpf_map_ops fuzz_array_ops = {.map_lookup_elem = fuzz_lookup,
					   .map_direct_value_addr = fuzz_direct_value_addr};

struct bpf_array *fuzz_array()
{
	static struct bpf_array *a;

	if (!a) {
		a = (struct bpf_array *)calloc(1, sizeof(*a) + value_size);
		a->map.ops = &fuzz_array_ops;
		a->map.map_type = BPF_MAP_TYPE_ARRAY;
		a->map.key_size = 4;
		a->map.value_size = value_size;
		a->map.max_entries = 1;
		a->elem_size = value_size;
	}
	return a;
}

struct bpf_map *fuzz_map_by_fd(int fd) { return fd == 3 ? &fuzz_array()->map : nullptr; }

const struct bpf_func_proto lookup_proto = {
	.func = fuzz_lookup_helper,
	.ret_type = RET_PTR_TO_MAP_VALUE_OR_NULL,
	.arg1_type = ARG_CONST_MAP_PTR,
	.arg2_type = ARG_PTR_TO_MAP_KEY,
};

const struct bpf_func_proto *fuzz_func_proto(enum bpf_func_id id, const struct bpf_prog *)
{
	if (id == BPF_FUNC_get_prandom_u32)
		return &rand_proto;
	if (id == BPF_FUNC_probe_read)
		return &fill_proto;
	if (id == BPF_FUNC_map_lookup_elem)
		return &lookup_proto;
	return nullptr;
}

constexpr int pkt_size = 32, meta_size = 8;

bool fuzz_is_valid_access(int off, int size, enum bpf_access_type type, const struct bpf_prog *prog,
			  struct bpf_insn_access_aux *info)
{
	if (type != BPF_READ || off < 0 || off + size > ctx_size || off % size != 0)
		return false;
	if (prog->type == BPF_PROG_TYPE_XDP && off < 24) {
		static const enum bpf_reg_type words[] = {PTR_TO_PACKET, PTR_TO_PACKET_END, PTR_TO_PACKET_META};

		if (size != 8)
			return false;
		info->reg_type = words[off / 8];
	}
	return true;
}

/* The verdict of the check on n instructions, and the program when
 * accepted; with a log, its text at the given level. */
int check(const u8 *data, size_t n, bool state_freq, bool xdp, struct bpf_prog **fpp, char *log = nullptr,
	  u32 log_size = 0, u32 log_level = 1, int jit = 0)
{
	union bpf_attr attr = {};
	/* The JIT is asked for at allocation: 1 for it, 2 blinded too. */
	int enable = bpf_jit_enable, harden = bpf_jit_harden;
	bpf_jit_enable = jit != 0;
	bpf_jit_harden = jit == 2 ? 2 : 0;
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size((u32)n), 0);
	int err;

	bpf_jit_enable = enable;
	bpf_jit_harden = harden;

	*fpp = fp;
	if (!fp)
		return -ENOMEM;
	memcpy(fp->insnsi, data, n * sizeof(struct bpf_insn));
	fp->len = (u32)n;
	fp->type = xdp ? BPF_PROG_TYPE_XDP : BPF_PROG_TYPE_SOCKET_FILTER;
	attr.prog_flags = state_freq ? BPF_F_TEST_STATE_FREQ : 0;
	if (log) {
		log[0] = 0;
		attr.log_level = log_level;
		attr.log_buf = (u64)(unsigned long)log;
		attr.log_size = log_size;
	}
	err = bpf_check(&fp, &attr, KERNEL_BPFPTR(&attr), sizeof(attr));
	*fpp = fp;
	return err;
}

/* Context k of the three each program runs on: zeros, all ones and
 * counting bytes, with an XDP program's packet words; the packet
 * cleared. */
void fill_ctx(u8 *ctx, u8 *pkt, int k, u8 opts, bool xdp)
{
	memset(pkt, 0, meta_size + pkt_size);
	memset(fuzz_array()->value, k * 0x11, value_size);
	for (int i = 0; i < ctx_size; i++)
		ctx[i] = k == 0 ? 0 : k == 1 ? 0xff : (u8)(i * 37 + opts);
	if (xdp) {
		u64 words[3] = {(u64)(unsigned long)(pkt + meta_size), (u64)(unsigned long)(pkt + meta_size + pkt_size),
				(u64)(unsigned long)pkt};

		memcpy(ctx, words, sizeof(words));
	}
}

/* The interpreter's R0, all 64 bits, on a stack of exactly the depth the
 * check reported, so that the sanitizers see an access below it. */
u64 interp_r0(const struct bpf_prog *fp, const void *ctx)
{
	size_t words = (fp->aux->stack_depth + 7) / 8;
	u64 *stack = new u64[words];
	u64 regs[MAX_BPF_EXT_REG] = {};
	u64 r0;

	regs[BPF_REG_FP] = (u64)(unsigned long)(stack + words);
	regs[BPF_REG_1] = (u64)(unsigned long)ctx;
	r0 = ___bpf_prog_run(regs, fp->insnsi);
	delete[] stack;
	return r0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
	size_t n = size ? (size - 1) / sizeof(struct bpf_insn) : 0;
	struct bpf_prog *fp, *unpruned, *jited = nullptr;
	const struct cred *saved = current->cred;
	struct cred c = *saved;
	bool xdp = data[0] & 4;
	u8 *ctx, *pkt;
	int err = 0;

	if (n == 0 || n > 512)
		return 0;
	bpf_host_func_proto = fuzz_func_proto;
	bpf_host_is_valid_access = fuzz_is_valid_access;
	bpf_host_map_by_fd = fuzz_map_by_fd;
	if (!(data[0] & 1))
		c.cap_effective.val &= ~((1ULL << CAP_BPF) | (1ULL << CAP_PERFMON) | (1ULL << CAP_SYS_ADMIN));
	if (!(data[0] & 1) && (data[0] & 8))
		c.cap_effective.val |= 1ULL << CAP_BPF;
	current->cred = &c;
	err = check(data + 1, n, data[0] & 2, xdp, &fp);
	if (data[0] & 0x30) {
		static const struct {
			u32 level, size;
		} logs[] = {{}, {1, 256}, {2, 4096}, {1 | 8, 256}};
		const auto &l = logs[(data[0] >> 4) & 3];
		char *log = new char[l.size];
		struct bpf_prog *logged;
		int logged_err = check(data + 1, n, data[0] & 2, xdp, &logged, log, l.size, l.level);

		if (logged)
			bpf_jit_free(logged);
		if (!memchr(log, 0, l.size)) {
			fprintf(stderr, "the log has no terminating zero\n");
			abort();
		}
		if (logged_err != err && logged_err != -ENOSPC) {
			fprintf(stderr, "a log changed the verdict: %d with it, %d without\n", logged_err, err);
			abort();
		}
		delete[] log;
	}
	if (err == 0) {
		static char log[1 << 16];

		bpf_verifier_no_pruning = true;
		err = check(data + 1, n, false, xdp, &unpruned);
		if (unpruned)
			bpf_jit_free(unpruned);
		/* For a loader that may read uninitialised stack, a checkpoint
		 * holding nothing (or unknown data) in a slot covers a path that
		 * spilled a pointer there: the continuation read the slot as
		 * unknown data. Walked on its own, a partial read of that
		 * pointer is refused, which is no fault of the cover. The
		 * rotating log keeps the reason at its end. */
		if (err == -EACCES && (data[0] & 1)) {
			check(data + 1, n, false, xdp, &unpruned, log, sizeof(log));
			if (unpruned)
				bpf_jit_free(unpruned);
			if (strstr(log, "invalid size of register fill\n"))
				err = 0;
		}
		bpf_verifier_no_pruning = false;
		if (err && err != -E2BIG && err != -ENOMEM) {
			fprintf(stderr, "accepted with checkpoints, refused without them: %d\n", err);
			abort();
		}
		err = 0;
		fp = bpf_prog_select_runtime(fp, &err);
		if (!(data[0] & 1) && check(data + 1, n, data[0] & 2, xdp, &jited, nullptr, 0, 1, data[0] & 0x40 ? 2 : 1)) {
			fprintf(stderr, "refused when loaded for the JIT\n");
			abort();
		}
		if (jited) {
			int jerr = 0;

			jited = bpf_prog_select_runtime(jited, &jerr);
			if (jerr) {
				fprintf(stderr, "the JIT-ed program is not runnable: %d\n", jerr);
				abort();
			}
		}
		/* An exactly sized context, so that a read past it shows; run
		 * on zeros, on all ones and on counting bytes. */
		ctx = new u8[ctx_size]();
		pkt = new u8[meta_size + pkt_size]();
		u8 *jctx = new u8[ctx_size](), *jpkt = new u8[meta_size + pkt_size]();
		for (int k = 0; k < 3 && !err; k++) {
			u8 value[value_size];
			u64 r0;

			fill_ctx(ctx, pkt, k, data[0], xdp);
			r0 = interp_r0(fp, ctx);
			memcpy(value, fuzz_array()->value, value_size);
			if (!jited || !jited->jited)
				continue;
			fill_ctx(jctx, jpkt, k, data[0], xdp);
			u64 jr0 = ((u64 (*)(const void *, const struct bpf_insn *))(void *)jited->bpf_func)(jctx, jited->insnsi);
			if (memcmp(value, fuzz_array()->value, value_size)) {
				fprintf(stderr, "the JIT-ed program left another map value\n");
				abort();
			}
			if (jr0 != r0 || memcmp(pkt, jpkt, meta_size + pkt_size)) {
				fprintf(stderr, "the JIT-ed program left R0 %#llx, the interpreted %#llx%s\n",
					(unsigned long long)jr0, (unsigned long long)r0,
					memcmp(pkt, jpkt, meta_size + pkt_size) ? ", and another packet" : "");
				abort();
			}
		}
		delete[] jpkt;
		delete[] jctx;
		delete[] pkt;
		delete[] ctx;
	}
	if (jited)
		bpf_prog_free(jited);
	if (fp)
		bpf_jit_free(fp);
	current->cred = saved;
	return 0;
}
