/* Until the BPF core: program records and a classic interpreter. A
 * program stays in the classic instructions its check accepted and
 * bpf_prog_run interprets them; there is no extended instruction set, no
 * JIT and no run statistics. The only context a program reads is the one
 * its user's check rewrote absolute loads into (code 0x21, a 32-bit word
 * of the context); packet loads, which socket filters alone make, end
 * the program with 0 while nothing attaches a program to a socket. */
#include <korvu/bpf.h>
#include <korvu/errno.h>
#include <korvu/filter.h>
#include <korvu/gfp.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/flow_dissector.h>

/* The checked program never leaves itself or its scratch words; the
 * interpreter relies on that. */
static unsigned int classic_run(const void *ctx, const struct sock_filter *insn)
{
	u32 A = 0, X = 0, M[BPF_MEMWORDS];

	for (const struct sock_filter *pc = insn;; pc++) {
		u32 k = pc->k;

		switch (pc->code) {
		case BPF_LD | BPF_IMM:
			A = k;
			break;
		case BPF_LDX | BPF_IMM:
			X = k;
			break;
		case BPF_LD | BPF_MEM:
			A = M[k];
			break;
		case BPF_LDX | BPF_MEM:
			X = M[k];
			break;
		case BPF_ST:
			M[k] = A;
			break;
		case BPF_STX:
			M[k] = X;
			break;
		case BPF_LDX_CTX_W:
			memcpy(&A, (const char *)ctx + k, sizeof(A));
			break;
		case BPF_MISC | BPF_TAX:
			X = A;
			break;
		case BPF_MISC | BPF_TXA:
			A = X;
			break;
		case BPF_ALU | BPF_NEG:
			A = -A;
			break;
#define ALU_OP(op, expr)                                                                                 \
	case BPF_ALU | op | BPF_K:                                                                       \
		A = expr(A, k);                                                                          \
		break;                                                                                   \
	case BPF_ALU | op | BPF_X:                                                                       \
		A = expr(A, X);                                                                          \
		break;
#define ADD(a, b) ((a) + (b))
#define SUB(a, b) ((a) - (b))
#define MUL(a, b) ((a) * (b))
#define AND(a, b) ((a) & (b))
#define OR(a, b) ((a) | (b))
#define XOR(a, b) ((a) ^ (b))
#define LSH(a, b) ((a) << ((b) & 31))
#define RSH(a, b) ((a) >> ((b) & 31))
			ALU_OP(BPF_ADD, ADD)
			ALU_OP(BPF_SUB, SUB)
			ALU_OP(BPF_MUL, MUL)
			ALU_OP(BPF_AND, AND)
			ALU_OP(BPF_OR, OR)
			ALU_OP(BPF_XOR, XOR)
			ALU_OP(BPF_LSH, LSH)
			ALU_OP(BPF_RSH, RSH)
#undef ALU_OP
#undef ADD
#undef SUB
#undef MUL
#undef AND
#undef OR
#undef XOR
#undef LSH
#undef RSH
		/* A constant divisor is never 0 (checked); X may be. */
		case BPF_ALU | BPF_DIV | BPF_K:
			A /= k;
			break;
		case BPF_ALU | BPF_MOD | BPF_K:
			A %= k;
			break;
		case BPF_ALU | BPF_DIV | BPF_X:
			if (!X)
				return 0;
			A /= X;
			break;
		case BPF_ALU | BPF_MOD | BPF_X:
			if (!X)
				return 0;
			A %= X;
			break;
		case BPF_JMP | BPF_JA:
			pc += k;
			break;
#define JMP_OP(op, cond)                                                                                 \
	case BPF_JMP | op | BPF_K:                                                                       \
		pc += (A cond k) ? pc->jt : pc->jf;                                                      \
		break;                                                                                   \
	case BPF_JMP | op | BPF_X:                                                                       \
		pc += (A cond X) ? pc->jt : pc->jf;                                                      \
		break;
			JMP_OP(BPF_JEQ, ==)
			JMP_OP(BPF_JGT, >)
			JMP_OP(BPF_JGE, >=)
#undef JMP_OP
		case BPF_JMP | BPF_JSET | BPF_K:
			pc += (A & k) ? pc->jt : pc->jf;
			break;
		case BPF_JMP | BPF_JSET | BPF_X:
			pc += (A & X) ? pc->jt : pc->jf;
			break;
		case BPF_RET | BPF_K:
			return k;
		case BPF_RET | BPF_A:
			return A;
		default:
			/* A packet load with no packet. */
			return 0;
		}
	}
}

extern "C" {

struct bpf_prog *bpf_prog_alloc(unsigned int size, unsigned int gfp_extra_flags)
{
	struct bpf_prog *fp = (struct bpf_prog *)kzalloc(size, GFP_KERNEL | gfp_extra_flags);

	if (fp)
		fp->pages = (size + PAGE_SIZE - 1) / PAGE_SIZE;
	return fp;
}

void bpf_prog_free(struct bpf_prog *fp) { kfree(fp); }

struct bpf_prog *bpf_prog_select_runtime(struct bpf_prog *fp, int *err)
{
	fp->bpf_func = classic_run;
	*err = 0;
	return fp;
}

} // extern "C"

/* No extended program can be loaded, so none accepts buffers with
 * fragments. */
extern "C" bool bpf_prog_has_xdp_frags(const struct bpf_prog *prog) { return false; }

/* Nor does any task run one. */
extern "C" bool has_current_bpf_ctx(void) { return false; }

/* Nor is a flow-dissection program ever attached; one that were would
 * leave the packet to the built-in walk. */
extern "C" u32 bpf_prog_run_flow_dissector(struct bpf_prog *prog, struct bpf_flow_dissector *ctx)
{
	(void)prog;
	(void)ctx;
	return BPF_FLOW_DISSECTOR_CONTINUE;
}
