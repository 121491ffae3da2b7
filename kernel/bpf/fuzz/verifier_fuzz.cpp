// Fuzzing the load check: the input is a byte of load options followed by
// an instruction stream (8 bytes an instruction, at most 512 of them). The
// check must never crash on it, and a program it accepts is run by the
// interpreter with the stack depth the check reported, on a context of
// bytes it may read: an accepted program that read or wrote outside its
// frame or its context, or a division left unguarded, shows under the
// sanitizers. The options pick the loader's privilege (a privileged
// loader's loops are walked) and checkpoints at every pruning point.
#include <korvu/bpf.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/sched.h>
#include <korvu/string.h>

extern "C" {
int LLVMFuzzerTestOneInput(const u8 *data, size_t size);
extern const struct bpf_func_proto *(*bpf_host_func_proto)(enum bpf_func_id func_id, const struct bpf_prog *prog);
extern bool (*bpf_host_is_valid_access)(int off, int size, enum bpf_access_type type, const struct bpf_prog *prog,
					struct bpf_insn_access_aux *info);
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

const struct bpf_func_proto *fuzz_func_proto(enum bpf_func_id id, const struct bpf_prog *)
{
	if (id == BPF_FUNC_get_prandom_u32)
		return &rand_proto;
	if (id == BPF_FUNC_probe_read)
		return &fill_proto;
	return nullptr;
}

bool fuzz_is_valid_access(int off, int size, enum bpf_access_type type, const struct bpf_prog *,
			  struct bpf_insn_access_aux *)
{
	return type == BPF_READ && off >= 0 && off + size <= ctx_size && off % size == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
	size_t n = size ? (size - 1) / sizeof(struct bpf_insn) : 0;
	union bpf_attr attr = {};
	struct bpf_prog *fp;
	const struct cred *saved = current->cred;
	struct cred c = *saved;
	u8 *ctx;
	int err = 0;

	if (n == 0 || n > 512)
		return 0;
	bpf_host_func_proto = fuzz_func_proto;
	bpf_host_is_valid_access = fuzz_is_valid_access;
	if (!(data[0] & 1))
		c.cap_effective.val &= ~((1ULL << CAP_BPF) | (1ULL << CAP_PERFMON) | (1ULL << CAP_SYS_ADMIN));
	current->cred = &c;
	fp = bpf_prog_alloc(bpf_prog_size((u32)n), 0);
	if (!fp)
		goto out;
	memcpy(fp->insnsi, data + 1, n * sizeof(struct bpf_insn));
	fp->len = (u32)n;
	fp->type = BPF_PROG_TYPE_SOCKET_FILTER;
	attr.prog_flags = (data[0] & 2) ? BPF_F_TEST_STATE_FREQ : 0;
	if (bpf_check(&fp, &attr, KERNEL_BPFPTR(&attr), sizeof(attr)) == 0) {
		fp = bpf_prog_select_runtime(fp, &err);
		/* An exactly sized context, so that a read past it shows. */
		ctx = new u8[ctx_size]();
		if (!err)
			(void)bpf_prog_run(fp, ctx);
		delete[] ctx;
	}
	__bpf_prog_free(fp);
out:
	current->cred = saved;
	return 0;
}
