// Classic filter programs: the safety check of a program handed in by a
// user, the copy kept of it as supplied, and the steps that turn it into a
// runnable program record.
//
// A classic program is an accumulator machine with two 32-bit registers,
// sixteen scratch words and forward jumps only; the check makes sure it
// ends, stays inside itself and its scratch memory, never divides by a
// constant zero and reads no scratch word before writing it, so that it
// can run without checks of its own.
//
// Socket filters: a socket carries at most one program, attached under the
// socket lock and read under RCU by the receive paths, which drop or trim
// each packet by its verdict; the program is charged to the socket's
// option memory.
#include <korvu/bpf-cgroup.h>
#include <korvu/bpf.h>
#include <korvu/errno.h>
#include <korvu/filter.h>
#include <korvu/gfp.h>
#include <korvu/net_namespace.h>
#include <korvu/sched.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>

static_assert(sizeof(struct sock_filter) == 8);
static_assert(offsetof(struct sock_filter, k) == 4);
static_assert(sizeof(struct sock_fprog) == 16);

/* The accepted opcodes. */
static constexpr bool code_known(u16 code)
{
	switch (code) {
	case BPF_ALU | BPF_ADD | BPF_K:
	case BPF_ALU | BPF_ADD | BPF_X:
	case BPF_ALU | BPF_SUB | BPF_K:
	case BPF_ALU | BPF_SUB | BPF_X:
	case BPF_ALU | BPF_MUL | BPF_K:
	case BPF_ALU | BPF_MUL | BPF_X:
	case BPF_ALU | BPF_DIV | BPF_K:
	case BPF_ALU | BPF_DIV | BPF_X:
	case BPF_ALU | BPF_MOD | BPF_K:
	case BPF_ALU | BPF_MOD | BPF_X:
	case BPF_ALU | BPF_AND | BPF_K:
	case BPF_ALU | BPF_AND | BPF_X:
	case BPF_ALU | BPF_OR | BPF_K:
	case BPF_ALU | BPF_OR | BPF_X:
	case BPF_ALU | BPF_XOR | BPF_K:
	case BPF_ALU | BPF_XOR | BPF_X:
	case BPF_ALU | BPF_LSH | BPF_K:
	case BPF_ALU | BPF_LSH | BPF_X:
	case BPF_ALU | BPF_RSH | BPF_K:
	case BPF_ALU | BPF_RSH | BPF_X:
	case BPF_ALU | BPF_NEG:
	case BPF_LD | BPF_W | BPF_ABS:
	case BPF_LD | BPF_H | BPF_ABS:
	case BPF_LD | BPF_B | BPF_ABS:
	case BPF_LD | BPF_W | BPF_LEN:
	case BPF_LD | BPF_W | BPF_IND:
	case BPF_LD | BPF_H | BPF_IND:
	case BPF_LD | BPF_B | BPF_IND:
	case BPF_LD | BPF_IMM:
	case BPF_LD | BPF_MEM:
	case BPF_LDX | BPF_W | BPF_LEN:
	case BPF_LDX | BPF_B | BPF_MSH:
	case BPF_LDX | BPF_IMM:
	case BPF_LDX | BPF_MEM:
	case BPF_ST:
	case BPF_STX:
	case BPF_MISC | BPF_TAX:
	case BPF_MISC | BPF_TXA:
	case BPF_RET | BPF_K:
	case BPF_RET | BPF_A:
	case BPF_JMP | BPF_JA:
	case BPF_JMP | BPF_JEQ | BPF_K:
	case BPF_JMP | BPF_JEQ | BPF_X:
	case BPF_JMP | BPF_JGE | BPF_K:
	case BPF_JMP | BPF_JGE | BPF_X:
	case BPF_JMP | BPF_JGT | BPF_K:
	case BPF_JMP | BPF_JGT | BPF_X:
	case BPF_JMP | BPF_JSET | BPF_K:
	case BPF_JMP | BPF_JSET | BPF_X:
		return true;
	default:
		return false;
	}
}

/* The check's table: 178 entries, 0x00 to 0xb1. */
static constexpr unsigned int CODE_TABLE_SIZE = 0xb2;

static constexpr unsigned int count_known(void)
{
	unsigned int n = 0;

	for (unsigned int c = 0; c < CODE_TABLE_SIZE; c++)
		n += code_known((u16)c);
	return n;
}
static_assert(count_known() == 49, "exactly 49 classic opcodes are accepted");

static bool chk_code_allowed(u16 code_to_probe)
{
	return code_to_probe < CODE_TABLE_SIZE && code_known(code_to_probe);
}

/* Whether an absolute load at or above the ancillary base names one of the
 * sixteen metadata offsets. The offsets compare unsigned: the base is the
 * top of the 32-bit range, and every ordinary offset lies below it. */
static bool bpf_anc_helper(const struct sock_filter *ftest)
{
	u32 k = ftest->k;

	if (k < (u32)SKF_AD_OFF)
		return true;
	k -= (u32)SKF_AD_OFF;
	return k < SKF_AD_MAX && !(k % 4);
}

static bool bpf_check_basics_ok(const struct sock_filter *filter, unsigned int flen)
{
	return filter && flen > 0 && flen <= BPF_MAXINSNS;
}

/* Every scratch load must see a store on every path that reaches it. All
 * jumps go forward, so one pass in program order is exact. */
static int check_load_and_stores(const struct sock_filter *filter, unsigned int flen)
{
	u16 *masks, memvalid = 0; /* one bit per scratch word: written */
	int ret = 0;

	masks = (u16 *)kmalloc_array(flen, sizeof(*masks), GFP_KERNEL);
	if (!masks)
		return -ENOMEM;
	memset(masks, 0xff, flen * sizeof(*masks));

	for (unsigned int pc = 0; pc < flen; pc++) {
		memvalid &= masks[pc];

		switch (filter[pc].code) {
		case BPF_ST:
		case BPF_STX:
			memvalid |= (u16)(1 << filter[pc].k);
			break;
		case BPF_LD | BPF_MEM:
		case BPF_LDX | BPF_MEM:
			if (!(memvalid & (1 << filter[pc].k))) {
				ret = -EINVAL;
				goto error;
			}
			break;
		case BPF_JMP | BPF_JA:
			/* A jump's target sees what the jump saw; the
			 * instruction after it is reached only by jumps. */
			masks[pc + 1 + filter[pc].k] &= memvalid;
			memvalid = ~0;
			break;
		case BPF_JMP | BPF_JEQ | BPF_K:
		case BPF_JMP | BPF_JEQ | BPF_X:
		case BPF_JMP | BPF_JGE | BPF_K:
		case BPF_JMP | BPF_JGE | BPF_X:
		case BPF_JMP | BPF_JGT | BPF_K:
		case BPF_JMP | BPF_JGT | BPF_X:
		case BPF_JMP | BPF_JSET | BPF_K:
		case BPF_JMP | BPF_JSET | BPF_X:
			masks[pc + 1 + filter[pc].jt] &= memvalid;
			masks[pc + 1 + filter[pc].jf] &= memvalid;
			memvalid = ~0;
			break;
		}
	}
error:
	kfree(masks);
	return ret;
}

extern "C" int bpf_check_classic(const struct sock_filter *filter, unsigned int flen)
{
	bool anc_found;

	if (!bpf_check_basics_ok(filter, flen))
		return -EINVAL;

	for (unsigned int pc = 0; pc < flen; pc++) {
		const struct sock_filter *ftest = &filter[pc];

		if (!chk_code_allowed(ftest->code))
			return -EINVAL;

		switch (ftest->code) {
		case BPF_ALU | BPF_DIV | BPF_K:
		case BPF_ALU | BPF_MOD | BPF_K:
			if (ftest->k == 0)
				return -EINVAL;
			break;
		case BPF_ALU | BPF_LSH | BPF_K:
		case BPF_ALU | BPF_RSH | BPF_K:
			if (ftest->k >= 32)
				return -EINVAL;
			break;
		case BPF_LD | BPF_MEM:
		case BPF_LDX | BPF_MEM:
		case BPF_ST:
		case BPF_STX:
			if (ftest->k >= BPF_MEMWORDS)
				return -EINVAL;
			break;
		case BPF_JMP | BPF_JA:
			/* The jump may neither reach nor pass the end. */
			if (ftest->k >= (unsigned int)(flen - pc - 1))
				return -EINVAL;
			break;
		case BPF_JMP | BPF_JEQ | BPF_K:
		case BPF_JMP | BPF_JEQ | BPF_X:
		case BPF_JMP | BPF_JGE | BPF_K:
		case BPF_JMP | BPF_JGE | BPF_X:
		case BPF_JMP | BPF_JGT | BPF_K:
		case BPF_JMP | BPF_JGT | BPF_X:
		case BPF_JMP | BPF_JSET | BPF_K:
		case BPF_JMP | BPF_JSET | BPF_X:
			if (pc + ftest->jt + 1 >= flen || pc + ftest->jf + 1 >= flen)
				return -EINVAL;
			break;
		case BPF_LD | BPF_W | BPF_ABS:
		case BPF_LD | BPF_H | BPF_ABS:
		case BPF_LD | BPF_B | BPF_ABS:
			anc_found = bpf_anc_helper(ftest);
			if (!anc_found)
				return -EINVAL;
			break;
		}
	}

	/* Even an unreachable last instruction must be a return. */
	switch (filter[flen - 1].code) {
	case BPF_RET | BPF_K:
	case BPF_RET | BPF_A:
		return check_load_and_stores(filter, flen);
	}
	return -EINVAL;
}

extern "C" int bpf_prog_store_orig_filter(struct bpf_prog *fp, const struct sock_fprog *fprog)
{
	unsigned int fsize = fprog->len * sizeof(struct sock_filter);
	struct sock_fprog_kern *fkprog;

	fp->orig_prog = (struct sock_fprog_kern *)kmalloc(sizeof(*fkprog), GFP_KERNEL);
	if (!fp->orig_prog)
		return -ENOMEM;
	fkprog = fp->orig_prog;
	fkprog->len = fprog->len;
	fkprog->filter = (struct sock_filter *)kmemdup(fp->insns, fsize, GFP_KERNEL | __GFP_NOWARN);
	if (!fkprog->filter) {
		kfree(fp->orig_prog);
		fp->orig_prog = nullptr;
		return -ENOMEM;
	}
	return 0;
}

static void bpf_release_orig_filter(struct bpf_prog *fp)
{
	struct sock_fprog_kern *fprog = fp->orig_prog;

	if (fprog) {
		kfree(fprog->filter);
		kfree(fprog);
	}
}

static void __bpf_prog_release(struct bpf_prog *prog)
{
	bpf_release_orig_filter(prog);
	bpf_prog_free(prog);
}

/* Checks and prepares a program whose instructions are classic; on every
 * error the record is released here. */
static struct bpf_prog *bpf_prepare_filter(struct bpf_prog *fp, bpf_aux_classic_check_t trans)
{
	int err;

	fp->bpf_func = nullptr;
	fp->jited = 0;

	err = bpf_check_classic(fp->insns, fp->len);
	if (err) {
		__bpf_prog_release(fp);
		return (struct bpf_prog *)ERR_PTR(err);
	}
	if (trans) {
		err = trans(fp->insns, fp->len);
		if (err) {
			__bpf_prog_release(fp);
			return (struct bpf_prog *)ERR_PTR(err);
		}
	}
	fp = bpf_classic_select_runtime(fp, &err);
	if (err) {
		__bpf_prog_release(fp);
		return (struct bpf_prog *)ERR_PTR(err);
	}
	return fp;
}

extern "C" {

int bpf_prog_create(struct bpf_prog **pfp, struct sock_fprog_kern *fprog)
{
	unsigned int fsize = fprog->len * sizeof(struct sock_filter);
	struct bpf_prog *fp;

	if (!bpf_check_basics_ok(fprog->filter, fprog->len))
		return -EINVAL;
	fp = bpf_prog_alloc(bpf_prog_size(fprog->len), 0);
	if (!fp)
		return -ENOMEM;
	memcpy(fp->insns, fprog->filter, fsize);
	fp->len = fprog->len;
	fp->orig_prog = nullptr;
	fp = bpf_prepare_filter(fp, nullptr);
	if (IS_ERR(fp))
		return (int)PTR_ERR(fp);
	*pfp = fp;
	return 0;
}

int bpf_prog_create_from_user(struct bpf_prog **pfp, struct sock_fprog *fprog, bpf_aux_classic_check_t trans,
			      bool save_orig)
{
	unsigned int fsize = fprog->len * sizeof(struct sock_filter);
	struct bpf_prog *fp;
	int err;

	if (!bpf_check_basics_ok(fprog->filter, fprog->len))
		return -EINVAL;
	fp = bpf_prog_alloc(bpf_prog_size(fprog->len), 0);
	if (!fp)
		return -ENOMEM;
	if (copy_from_user(fp->insns, (const void __user *)fprog->filter, fsize)) {
		bpf_prog_free(fp);
		return -EFAULT;
	}
	fp->len = fprog->len;
	fp->orig_prog = nullptr;
	if (save_orig) {
		err = bpf_prog_store_orig_filter(fp, fprog);
		if (err) {
			bpf_prog_free(fp);
			return -ENOMEM;
		}
	}
	fp = bpf_prepare_filter(fp, trans);
	if (IS_ERR(fp))
		return (int)PTR_ERR(fp);
	*pfp = fp;
	return 0;
}

void bpf_prog_destroy(struct bpf_prog *fp) { __bpf_prog_release(fp); }

} // extern "C"

/* ---- socket filters ---- */

void sk_filter_release_rcu(struct rcu_head *rcu)
{
	struct sk_filter *fp = container_of(rcu, struct sk_filter, rcu);
	struct bpf_prog *prog = fp->prog;

	if (prog->type == BPF_PROG_TYPE_SOCKET_FILTER)
		bpf_prog_put(prog);
	else
		__bpf_prog_release(prog);
	kfree(fp);
}

static void sk_filter_release(struct sk_filter *fp)
{
	if (refcount_dec_and_test(&fp->refcnt))
		call_rcu(&fp->rcu, sk_filter_release_rcu);
}

/* The same test as other option memory: the program alone within the
 * limit, and the socket's total strictly below it. */
static bool __sk_filter_charge(struct sock *sk, struct sk_filter *fp)
{
	unsigned int size = bpf_prog_size(fp->prog->len);
	int optmem_max = READ_ONCE(sock_net(sk)->core.sysctl_optmem_max);

	if (size <= (unsigned int)optmem_max && atomic_read(&sk->sk_omem_alloc) + (int)size < optmem_max) {
		atomic_add((int)size, &sk->sk_omem_alloc);
		return true;
	}
	return false;
}

extern "C" {

bool sk_filter_charge(struct sock *sk, struct sk_filter *fp)
{
	if (!refcount_inc_not_zero(&fp->refcnt))
		return false;
	if (!__sk_filter_charge(sk, fp)) {
		sk_filter_release(fp);
		return false;
	}
	return true;
}

void sk_filter_uncharge(struct sock *sk, struct sk_filter *fp)
{
	atomic_sub((int)bpf_prog_size(fp->prog->len), &sk->sk_omem_alloc);
	sk_filter_release(fp);
}

} // extern "C"

/* Publishes prog as the socket's filter (under the socket lock); the
 * caller keeps prog on failure. */
static int __sk_attach_prog(struct bpf_prog *prog, struct sock *sk)
{
	struct sk_filter *fp = (struct sk_filter *)kmalloc(sizeof(*fp), GFP_KERNEL);

	if (!fp)
		return -ENOMEM;
	fp->prog = prog;
	if (!__sk_filter_charge(sk, fp)) {
		kfree(fp);
		return -ENOMEM;
	}
	refcount_set(&fp->refcnt, 1);
	struct sk_filter *old = rcu_dereference_protected(sk->sk_filter, true);
	rcu_assign_pointer(sk->sk_filter, fp);
	if (old)
		sk_filter_uncharge(sk, old);
	return 0;
}

extern "C" {

int sk_attach_filter(struct sock_fprog *fprog, struct sock *sk)
{
	struct bpf_prog *prog;

	if (sock_flag(sk, SOCK_FILTER_LOCKED))
		return -EPERM;
	int err = bpf_prog_create_from_user(&prog, fprog, nullptr, true);
	if (err)
		return err;
	if (__sk_attach_prog(prog, sk)) {
		__bpf_prog_release(prog);
		return -ENOMEM;
	}
	return 0;
}

int sk_attach_bpf(u32 ufd, struct sock *sk)
{
	if (sock_flag(sk, SOCK_FILTER_LOCKED))
		return -EPERM;
	struct bpf_prog *prog = bpf_prog_get_type_dev(ufd, BPF_PROG_TYPE_SOCKET_FILTER, false);
	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	if (__sk_attach_prog(prog, sk)) {
		bpf_prog_put(prog);
		return -ENOMEM;
	}
	return 0;
}

int sk_detach_filter(struct sock *sk)
{
	if (sock_flag(sk, SOCK_FILTER_LOCKED))
		return -EPERM;
	struct sk_filter *filter = rcu_dereference_protected(sk->sk_filter, true);
	if (!filter)
		return -ENOENT;
	RCU_INIT_POINTER(sk->sk_filter, nullptr);
	sk_filter_uncharge(sk, filter);
	return 0;
}

/* The attached classic program as supplied; len and the result count
 * instructions, not bytes. */
int sk_get_filter(struct sock *sk, void __user *ubuf, unsigned int len)
{
	int ret = 0;

	sockopt_lock_sock(sk);
	struct sk_filter *filter = rcu_dereference_protected(sk->sk_filter, true);
	if (!filter)
		goto out;
	{
		struct sock_fprog_kern *fprog = filter->prog->orig_prog;
		if (!fprog) {
			/* An extended program, or one kept without its source. */
			ret = -EACCES;
			goto out;
		}
		ret = fprog->len;
		if (!len)
			goto out;
		if (len < fprog->len) {
			ret = -EINVAL;
			goto out;
		}
		if (copy_to_user(ubuf, fprog->filter, fprog->len * sizeof(struct sock_filter)))
			ret = -EFAULT;
	}
out:
	sockopt_release_sock(sk);
	return ret;
}

int sk_filter_trim_cap(struct sock *sk, struct sk_buff *skb, unsigned int cap)
{
	if (skb_pfmemalloc(skb) && !sock_flag(sk, SOCK_MEMALLOC)) {
		NET_INC_STATS(sock_net(sk), KORVU_MIB_PFMEMALLOCDROP);
		return -ENOMEM;
	}
	/* The socket's group may refuse the packet before its own filter. */
	int err = BPF_CGROUP_RUN_PROG_INET_INGRESS(sk, skb);
	if (err)
		return err;
	rcu_read_lock();
	struct sk_filter *filter = rcu_dereference(sk->sk_filter);
	if (filter) {
		struct sock *save_sk = skb->sk;
		skb->sk = sk;
		migrate_disable();
		unsigned int pkt_len = bpf_prog_run(filter->prog, skb);
		migrate_enable();
		skb->sk = save_sk;
		if (!pkt_len)
			err = -EPERM;
		else if (max(cap, pkt_len) < skb->len)
			err = pskb_trim(skb, max(cap, pkt_len));
	}
	rcu_read_unlock();
	return err;
}

} // extern "C"

/* ---- packet bytes for BPF programs ---- */

int __bpf_skb_load_bytes(const struct sk_buff *skb, u32 offset, void *to, u32 len)
{
	if (unlikely(offset > INT_MAX || len > INT_MAX - offset))
		goto err_clear;
	if (skb_headlen(skb) >= offset && skb_headlen(skb) - offset >= len) {
		memcpy(to, skb->data + offset, len);
		return 0;
	}
	if (skb_copy_bits(skb, (int)offset, to, (int)len) == 0)
		return 0;
err_clear:
	/* A program reading its buffer after a failure sees no stale bytes. */
	memset(to, 0, len);
	return -EFAULT;
}

int __bpf_skb_store_bytes(struct sk_buff *skb, u32 offset, const void *from, u32 len, u64 flags)
{
	if (unlikely(flags & ~(BPF_F_RECOMPUTE_CSUM | BPF_F_INVALIDATE_HASH)))
		return -EINVAL;
	/* offset + len is the length made writable: it may not wrap. */
	if (unlikely(offset > INT_MAX || len > INT_MAX - offset))
		return -EFAULT;
	if (unlikely(skb_ensure_writable(skb, offset + len)))
		return -EFAULT;
	u8 *ptr = skb->data + offset;

	/* The complete checksum loses the old bytes and gains the new ones,
	 * each sum shifted by its place in the packet. */
	if (flags & BPF_F_RECOMPUTE_CSUM) {
		if (skb->ip_summed == CHECKSUM_COMPLETE)
			skb->csum = csum_block_sub(skb->csum, csum_partial(ptr, (int)len, 0), (int)offset);
		else if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) < 0)
			skb->ip_summed = CHECKSUM_NONE;
	}
	memcpy(ptr, from, len);
	if ((flags & BPF_F_RECOMPUTE_CSUM) && skb->ip_summed == CHECKSUM_COMPLETE)
		skb->csum = csum_block_add(skb->csum, csum_partial(ptr, (int)len, 0), (int)offset);
	if (flags & BPF_F_INVALIDATE_HASH)
		skb_clear_hash(skb);
	return 0;
}
