/* Until BPF socket filters: no program can be attached to a port reuse
 * group (attaching answers -EOPNOTSUPP), and socket-local BPF storage
 * stays empty. */
#include <korvu/bpf.h>
#include <korvu/errno.h>
#include <korvu/filter.h>
#include <korvu/flow_dissector.h>
#include <korvu/kernel.h>
#include <korvu/netdevice.h>
#include <korvu/skbuff.h>
#include <korvu/smp.h>
#include <korvu/sock.h>
#include <korvu/string.h>

/* Until classic filters are converted into BPF programs: a checked
 * classic program keeps its classic instructions and runs in the classic
 * interpreter below. Its context is either the record its user's check
 * rewrote absolute loads into (code 0x21, a 32-bit word of the context)
 * or, for a socket filter, the packet, which the packet loads read. A load
 * outside the packet, and an ancillary field this interpreter does not
 * offer, ends the program with 0. The checked program never leaves itself
 * or its scratch words; the interpreter relies on that. */

/* The packet bytes [k, k + size) of a socket filter's packet as a
 * big-endian number, with the negative offsets of the link-layer and
 * network headers; false when they lie outside the packet. */
static bool packet_load(const struct sk_buff *skb, s32 k, unsigned int size, u32 *out)
{
	int off = k;
	u8 buf[4];

	if (k < 0) {
		/* An ancillary offset names no packet bytes. */
		if (k >= SKF_AD_OFF)
			return false;
		if (k >= SKF_NET_OFF)
			off = k - SKF_NET_OFF + skb_network_offset(skb);
		else if (k >= SKF_LL_OFF && skb_mac_header_was_set(skb))
			off = k - SKF_LL_OFF + skb_mac_offset(skb);
		else
			return false;
		/* A header before the data lies in the headroom. */
		if (off < -(int)skb_headroom(skb))
			return false;
	}
	const u8 *p = (const u8 *)skb_header_pointer(skb, off, (int)size, buf);
	if (!p)
		return false;
	*out = size == 4 ? (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]
	       : size == 2 ? (u32)p[0] << 8 | p[1]
			   : p[0];
	return true;
}

/* The ancillary fields (offsets from SKF_AD_OFF) offered: the packet's own. */
static bool ancillary_load(const struct sk_buff *skb, u32 field, u32 *out)
{
	switch (field) {
	case SKF_AD_PROTOCOL:
		*out = be16_to_cpu(skb->protocol);
		return true;
	case SKF_AD_PKTTYPE:
		*out = skb->pkt_type;
		return true;
	case SKF_AD_IFINDEX:
		if (!skb->dev)
			return false;
		*out = (u32)skb->dev->ifindex;
		return true;
	case SKF_AD_MARK:
		*out = skb->mark;
		return true;
	case SKF_AD_QUEUE:
		*out = skb->queue_mapping;
		return true;
	case SKF_AD_CPU:
		*out = raw_smp_processor_id();
		return true;
	}
	return false;
}

static unsigned int classic_run(const void *ctx, const struct bpf_insn *insnsi)
{
	/* A classic program keeps its classic instructions in the space of
	 * the extended ones. */
	const struct bpf_prog *prog = container_of(insnsi, const struct bpf_prog, insnsi[0]);
	u32 A = 0, X = 0, M[BPF_MEMWORDS];
	const struct sk_buff *skb = (const struct sk_buff *)ctx;

	for (const struct sock_filter *pc = prog->insns;; pc++) {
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
#define PACKET_LOAD(size, off)                                                                           \
	if ((off) >= (u32)SKF_AD_OFF && (off) < (u32)SKF_AD_OFF + SKF_AD_MAX) {                          \
		if (!ancillary_load(skb, (off) - (u32)SKF_AD_OFF, &A))                                  \
			return 0;                                                                        \
	} else if (!packet_load(skb, (s32)(off), size, &A)) {                                            \
		return 0;                                                                                \
	}                                                                                                \
	break;
		case BPF_LD | BPF_W | BPF_ABS:
			PACKET_LOAD(4, k)
		case BPF_LD | BPF_H | BPF_ABS:
			PACKET_LOAD(2, k)
		case BPF_LD | BPF_B | BPF_ABS:
			PACKET_LOAD(1, k)
		case BPF_LD | BPF_W | BPF_IND:
			PACKET_LOAD(4, X + k)
		case BPF_LD | BPF_H | BPF_IND:
			PACKET_LOAD(2, X + k)
		case BPF_LD | BPF_B | BPF_IND:
			PACKET_LOAD(1, X + k)
#undef PACKET_LOAD
		case BPF_LDX | BPF_B | BPF_MSH: {
			u32 b;

			if (!packet_load(skb, (s32)k, 1, &b))
				return 0;
			X = (b & 0xf) << 2;
			break;
		}
		case BPF_LD | BPF_W | BPF_LEN:
			A = skb->len;
			break;
		case BPF_LDX | BPF_W | BPF_LEN:
			X = skb->len;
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
			/* Nothing else passes the check. */
			return 0;
		}
	}
}

extern "C" __weak struct bpf_prog *bpf_classic_select_runtime(struct bpf_prog *fp, int *err)
{
	fp->bpf_func = classic_run;
	*err = 0;
	return fp;
}

extern "C" {

int sk_reuseport_attach_filter(struct sock_fprog *fprog, struct sock *sk) { return -EOPNOTSUPP; }
int sk_reuseport_attach_bpf(u32 ufd, struct sock *sk) { return -EOPNOTSUPP; }
void sk_reuseport_prog_free(struct bpf_prog *prog) { bpf_prog_destroy(prog); }

int copy_bpf_fprog_from_user(struct sock_fprog *dst, void __user *src, int len)
{
	if (len != sizeof(struct sock_fprog))
		return -EINVAL;
	if (copy_from_user(dst, src, sizeof(*dst)))
		return -EFAULT;
	return 0;
}

void bpf_sk_storage_free(struct sock *sk) {}
/* No flow-dissection program is ever attached; one that were would leave
 * the packet to the built-in walk. */
u32 bpf_prog_run_flow_dissector(struct bpf_prog *prog, struct bpf_flow_dissector *ctx)
{
	return BPF_FLOW_DISSECTOR_CONTINUE;
}
int bpf_sk_storage_clone(const struct sock *sk, struct sock *newsk) { return 0; }
/* No helper that moves or resizes packet data is offered yet. */
bool bpf_helper_changes_pkt_data(enum bpf_func_id func_id) { return false; }

} // extern "C"

/* Until socket-filter programs: such a program is offered no helper and
 * may not read its context, and it has no test run. */
static const struct bpf_func_proto *sk_filter_func_proto(enum bpf_func_id func_id, const struct bpf_prog *prog)
{
	return nullptr;
}

static bool sk_filter_is_valid_access(int off, int size, enum bpf_access_type type, const struct bpf_prog *prog,
				      struct bpf_insn_access_aux *info)
{
	return false;
}

extern "C" {

const struct bpf_verifier_ops sk_filter_verifier_ops = {
	.get_func_proto = sk_filter_func_proto,
	.is_valid_access = sk_filter_is_valid_access,
};

const struct bpf_prog_ops sk_filter_prog_ops = {};

} // extern "C"
