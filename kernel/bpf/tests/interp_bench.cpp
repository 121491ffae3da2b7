// The interpreter's cost per instruction on an arithmetic loop that runs
// 1,000 instructions (100 rounds of a 10-instruction body), and the load
// check's time on the longest program it accepts and on the largest
// program of its test corpus.
#include <benchmark/benchmark.h>

#include <vector>

#include <korvu/bpf.h>
#include <korvu/bpf_insn.h>

extern "C" {
extern const struct bpf_func_proto *(*bpf_host_func_proto)(enum bpf_func_id func_id, const struct bpf_prog *prog);
}

namespace {

u64 bench_rand(u64, u64, u64, u64, u64) { return 5; }

const struct bpf_func_proto rand_proto = {.func = bench_rand, .ret_type = RET_INTEGER};

/* Socket filters may ask for a random number, which the check cannot
 * know. */
const struct bpf_func_proto *bench_func_proto(enum bpf_func_id id, const struct bpf_prog *)
{
	return id == BPF_FUNC_get_prandom_u32 ? &rand_proto : nullptr;
}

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

void check_once(benchmark::State &state, const std::vector<struct bpf_insn> &insns,
		enum bpf_prog_type type = BPF_PROG_TYPE_UNSPEC)
{
	bpf_host_func_proto = bench_func_proto;
	for (auto _ : state) {
		struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size((u32)insns.size()), 0);
		union bpf_attr attr = {};

		memcpy(fp->insnsi, insns.data(), insns.size() * sizeof(insns[0]));
		fp->len = (u32)insns.size();
		fp->type = type;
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
	/* The corpus's costliest walk: a loop counting up to a random
	 * number below 256, walked once for each count it may reach. */
	check_once(state,
		   {bpf_call_helper(BPF_FUNC_get_prandom_u32), bpf_mov64_reg(6, 0), bpf_alu64_imm(BPF_AND, 6, 0xff),
		    bpf_mov64_imm(0, 0), bpf_alu64_imm(BPF_ADD, 0, 1), bpf_jmp_reg(BPF_JLT, 0, 6, -2), bpf_exit_insn()},
		   BPF_PROG_TYPE_SOCKET_FILTER);
}
BENCHMARK(BM_check_largest_corpus_program);

} // namespace
