// The interpreter's cost per instruction on an arithmetic loop that runs
// 1,000 instructions (100 rounds of a 10-instruction body), and the load
// check's time on the longest program it accepts and on the largest
// program of its test corpus.
#include <benchmark/benchmark.h>

#include <vector>

#include <korvu/bpf.h>
#include <korvu/bpf_insn.h>

namespace {

std::vector<struct bpf_insn> arith_loop()
{
	/* 2 set-up instructions, 100 rounds of 10, and the exit: 1,003. */
	return {
		bpf_mov64_imm(0, 1),
		bpf_mov64_imm(1, 100),
		bpf_alu64_reg(BPF_ADD, 0, 1),
		bpf_alu64_imm(BPF_XOR, 0, 0x55),
		bpf_alu64_imm(BPF_MUL, 0, 3),
		bpf_alu64_imm(BPF_RSH, 0, 1),
		bpf_alu64_imm(BPF_SUB, 0, 7),
		bpf_alu32_imm(BPF_ADD, 0, 11),
		bpf_alu64_imm(BPF_OR, 0, 4),
		bpf_alu64_imm(BPF_AND, 0, 0xffff),
		bpf_alu64_imm(BPF_SUB, 1, 1),
		bpf_jmp_imm(BPF_JNE, 1, 0, -10),
		bpf_exit_insn(),
	};
}

struct bpf_prog *load(const std::vector<struct bpf_insn> &insns)
{
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size((u32)insns.size()), 0);
	int err = 0;

	memcpy(fp->insnsi, insns.data(), insns.size() * sizeof(insns[0]));
	fp->len = (u32)insns.size();
	return bpf_prog_select_runtime(fp, &err);
}

void BM_interp_arith_loop_1000(benchmark::State &state)
{
	/* Loops are run as they are: the interpreter is measured, not the
	 * load check, which refuses back-edges. */
	struct bpf_prog *fp = load(arith_loop());

	for (auto _ : state)
		benchmark::DoNotOptimize(bpf_prog_run(fp, nullptr));
	/* Shown as seconds per executed instruction. */
	state.counters["per_insn"] = benchmark::Counter(1003, benchmark::Counter::kIsIterationInvariantRate |
								       benchmark::Counter::kInvert);
	__bpf_prog_free(fp);
}
BENCHMARK(BM_interp_arith_loop_1000);

void check_once(benchmark::State &state, const std::vector<struct bpf_insn> &insns)
{
	for (auto _ : state) {
		struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size((u32)insns.size()), 0);
		union bpf_attr attr = {};

		memcpy(fp->insnsi, insns.data(), insns.size() * sizeof(insns[0]));
		fp->len = (u32)insns.size();
		int err = bpf_check(&fp, &attr, KERNEL_BPFPTR(&attr), sizeof(attr));

		__bpf_prog_free(fp);
		/* A refusal would time the wrong work. */
		if (err) {
			state.SkipWithError("the program was refused");
			break;
		}
	}
}

void BM_check_longest_program(benchmark::State &state)
{
	std::vector<struct bpf_insn> insns;

	/* 4,096 instructions: stores, loads and forward branches over the
	 * stack, then the exit. */
	for (int i = 0; insns.size() + 4 < BPF_MAXINSNS;) {
		insns.push_back(bpf_st_mem(BPF_DW, 10, (s16)(-8 * (1 + i % 64)), i));
		insns.push_back(bpf_ldx_mem(BPF_DW, 0, 10, (s16)(-8 * (1 + i % 64))));
		insns.push_back(bpf_jmp_imm(BPF_JGT, 0, i, 1));
		insns.push_back(bpf_alu64_imm(BPF_ADD, 0, 1));
		i++;
	}
	while (insns.size() < BPF_MAXINSNS - 1)
		insns.push_back(bpf_mov64_imm(0, 0));
	insns.push_back(bpf_exit_insn());
	check_once(state, insns);
}
BENCHMARK(BM_check_longest_program);

void BM_check_largest_corpus_program(benchmark::State &state)
{
	/* The corpus's costliest walk: a loop that stores one byte on each
	 * of its 64 passes, then reads the last one back. */
	check_once(state, {bpf_mov64_imm(1, 0), bpf_mov64_reg(2, 10), bpf_alu64_imm(BPF_ADD, 2, -64),
			   bpf_stx_mem(BPF_B, 2, 1, 0), bpf_alu64_imm(BPF_ADD, 2, 1), bpf_alu64_imm(BPF_ADD, 1, 1),
			   bpf_jmp_imm(BPF_JLT, 1, 64, -4), bpf_ldx_mem(BPF_B, 0, 10, -1), bpf_exit_insn()});
}
BENCHMARK(BM_check_largest_corpus_program);

} // namespace
