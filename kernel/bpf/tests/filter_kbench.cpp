// What a socket filter of 100 instructions costs on a packet, in guest
// instructions: run by the interpreter, and as JIT-compiled code. The
// filter reads twelve 16-bit fields in network order and twelve bytes,
// mixes them and tests each against a bound, as header parsing does.
// Each figure is the least of ten rounds (below).
#include <korvu/bpf.h>
#include <korvu/bpf_insn.h>
#include <korvu/kbench.h>
#include <korvu/string.h>

namespace {

constexpr u32 filter_len = 100;

u8 filter_packet[64];

/* The filter with the JIT asked for or not; none if it could not be
 * made runnable. */
struct bpf_prog *filter_prog(bool jit)
{
	int enable = bpf_jit_enable, err = 0;
	struct bpf_prog *fp;
	u32 n = 0;

	bpf_jit_enable = jit;
	fp = bpf_prog_alloc(bpf_prog_size(filter_len), 0);
	bpf_jit_enable = enable;
	if (!fp)
		return nullptr;
	struct bpf_insn *in = fp->insnsi;
	in[n++] = bpf_mov64_reg(BPF_REG_6, BPF_REG_1);
	in[n++] = bpf_mov64_imm(BPF_REG_0, 0);
	for (s16 k = 0; k < 12; k++) {
		in[n++] = bpf_ldx_mem(BPF_H, BPF_REG_2, BPF_REG_6, (s16)(2 * k));
		in[n++] = bpf_insn_make(BPF_ALU | BPF_END | BPF_TO_BE, BPF_REG_2, 0, 0, 16);
		in[n++] = bpf_ldx_mem(BPF_B, BPF_REG_3, BPF_REG_6, (s16)(24 + k));
		in[n++] = bpf_alu64_reg(BPF_ADD, BPF_REG_2, BPF_REG_3);
		in[n++] = bpf_alu64_imm(BPF_AND, BPF_REG_2, 0xfff);
		in[n++] = bpf_alu64_reg(BPF_XOR, BPF_REG_0, BPF_REG_2);
		in[n++] = bpf_insn_make(BPF_JMP | BPF_JGT | BPF_K, BPF_REG_2, 0, 1, 0x800);
		in[n++] = bpf_alu64_imm(BPF_ADD, BPF_REG_0, 1);
	}
	in[n++] = bpf_alu64_imm(BPF_AND, BPF_REG_0, 0xffff);
	in[n++] = bpf_exit_insn();
	fp->len = n;
	fp->type = BPF_PROG_TYPE_SOCKET_FILTER;
	fp = bpf_prog_select_runtime(fp, &err);
	if (err || (bool)fp->jited != jit) {
		bpf_prog_free(fp);
		return nullptr;
	}
	return fp;
}

/* The guest's clock counts every instruction the machine runs, the other
 * processor's and interrupts' included, so a long loop picks up whatever
 * the boot still does beside it (the interpreted loop, at 2.4 million
 * instructions, by as much as 15 per cent). The figure is that of the
 * quietest of ten rounds, each of a tenth of the operations. */
void run_filter(struct kbench *b, bool jit)
{
	const unsigned long rounds = 10, per_round = b->ops / rounds;
	u64 best_start = 0, best_stop = ~0ull;
	struct bpf_prog *fp;
	u32 sum = 0;

	for (u32 i = 0; i < sizeof(filter_packet); i++)
		filter_packet[i] = (u8)(i * 29 + 7);
	fp = filter_prog(jit);
	if (!fp)
		KBENCH_SKIP(b, "the filter could not be made runnable");
	for (unsigned long r = 0; r < rounds; r++) {
		kbench_start(b);
		for (unsigned long i = 0; i < per_round; i++)
			sum += bpf_prog_run(fp, filter_packet);
		kbench_stop(b);
		if (b->stop - b->start < best_stop - best_start) {
			best_start = b->start;
			best_stop = b->stop;
		}
	}
	b->start = best_start;
	b->stop = best_stop;
	b->ops = per_round;
	WRITE_ONCE(filter_packet[0], (u8)sum);
	bpf_prog_free(fp);
}

} // namespace

KBENCH(bpf_filter_100_interpreted, 2000)
{
	run_filter(b, false);
}

KBENCH(bpf_filter_100_jited, 2000)
{
	run_filter(b, true);
}
