// Socket-option programs: the socket's group's programs see each
// setsockopt before the protocol does, and may change the level, name and
// value or answer the call themselves; and each getsockopt after it, and
// may change the value returned and the call's result.
#include <korvu/bpf-cgroup.h>
#include <korvu/bpf.h>
#include <korvu/bpf_insn.h>
#include <korvu/cgroup.h>
#include <korvu/errno.h>
#include <korvu/mm.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/sockptr.h>
#include <korvu/string.h>

#include "cgroup_run.h"

/* Values this short are shown from the runner's stack. */
struct bpf_sockopt_buf {
	u8 data[32];
};

static_assert(sizeof(struct bpf_sockopt) == 40);
/* The rewritten verdict access reaches the run context in one load. */
static_assert(offsetof(struct task_struct, bpf_ctx) < 32768);

/* The buffer programs see, of max_optlen bytes cut to a page; its size,
 * or a negative error. */
static int sockopt_alloc_buf(struct bpf_sockopt_kern *ctx, int max_optlen, struct bpf_sockopt_buf *buf)
{
	if (unlikely(max_optlen < 0))
		return -EINVAL;
	if (unlikely(max_optlen > (int)PAGE_SIZE))
		max_optlen = PAGE_SIZE;
	if (max_optlen <= (int)sizeof(buf->data)) {
		ctx->optval = buf->data;
		ctx->optval_end = ctx->optval + max_optlen;
		return max_optlen;
	}
	ctx->optval = (u8 *)kzalloc(max_optlen, GFP_USER);
	if (!ctx->optval)
		return -ENOMEM;
	ctx->optval_end = ctx->optval + max_optlen;
	return max_optlen;
}

static bool sockopt_buf_is_stack(const struct bpf_sockopt_kern *ctx, const struct bpf_sockopt_buf *buf)
{
	return ctx->optval == buf->data;
}

static void sockopt_free_buf(struct bpf_sockopt_kern *ctx, struct bpf_sockopt_buf *buf)
{
	if (!sockopt_buf_is_stack(ctx, buf))
		kfree(ctx->optval);
}

static int run_sockopt(struct sock *sk, enum cgroup_bpf_attach_type atype, struct bpf_sockopt_kern *ctx, int retval,
		       bool lock)
{
	struct cgroup *cgrp = sk->sk_cgrp_data.cgroup;
	int ret;

	if (!cgrp)
		return retval;
	if (lock)
		lock_sock(sk);
	ret = bpf_prog_run_array_cg(&cgrp->bpf, atype, ctx, bpf_prog_run_cg, retval, nullptr);
	if (lock)
		release_sock(sk);
	return ret;
}

extern "C" {

int __cgroup_bpf_run_filter_setsockopt(struct sock *sk, int *level, int *optname, sockptr_t optval, int *optlen,
				       char **kernel_optval)
{
	struct bpf_sockopt_buf buf = {};
	struct bpf_sockopt_kern ctx = {
		.sk = sk,
		.level = *level,
		.optname = *optname,
	};
	int ret, max_optlen;

	/* Programs may grow a short value up to 16 bytes. */
	max_optlen = max_t(int, 16, *optlen);
	max_optlen = sockopt_alloc_buf(&ctx, max_optlen, &buf);
	if (max_optlen < 0)
		return max_optlen;
	ctx.optlen = *optlen;
	if (copy_from_sockptr(ctx.optval, optval, min(*optlen, max_optlen))) {
		ret = -EFAULT;
		goto out;
	}

	ret = run_sockopt(sk, CGROUP_SETSOCKOPT, &ctx, 0, true);
	if (ret)
		goto out;

	if (ctx.optlen == -1) {
		/* The program answered: the protocol is not asked. */
		ret = 1;
	} else if (ctx.optlen > max_optlen || ctx.optlen < -1) {
		/* A value longer than programs are shown goes on as it was
		 * when the program left its length alone. */
		if (*optlen > (int)PAGE_SIZE && ctx.optlen >= 0) {
			pr_info_once("bpf setsockopt: ignoring program buffer with optlen=%d (max_optlen=%d)\n",
				     ctx.optlen, max_optlen);
			ret = 0;
			goto out;
		}
		ret = -EFAULT;
	} else {
		*level = ctx.level;
		*optname = ctx.optname;
		if (ctx.optlen != 0) {
			*optlen = ctx.optlen;
			if (!sockopt_buf_is_stack(&ctx, &buf)) {
				/* The caller frees it. */
				*kernel_optval = (char *)ctx.optval;
				return 0;
			}
			void *p = kmalloc(ctx.optlen, GFP_USER);
			if (!p) {
				ret = -ENOMEM;
				goto out;
			}
			memcpy(p, ctx.optval, ctx.optlen);
			*kernel_optval = (char *)p;
		}
	}
out:
	sockopt_free_buf(&ctx, &buf);
	return ret;
}

int __cgroup_bpf_run_filter_getsockopt(struct sock *sk, int level, int optname, sockptr_t optval, sockptr_t optlen,
				       int max_optlen, int retval)
{
	struct bpf_sockopt_buf buf = {};
	struct bpf_sockopt_kern ctx = {
		.sk = sk,
		.level = level,
		.optname = optname,
		.current_task = current,
	};
	int orig_optlen, ret;

	orig_optlen = max_optlen;
	ctx.optlen = max_optlen;
	max_optlen = sockopt_alloc_buf(&ctx, max_optlen, &buf);
	if (max_optlen < 0)
		return max_optlen;

	if (!retval) {
		/* The protocol answered: programs see what it wrote. */
		if (copy_from_sockptr(&ctx.optlen, optlen, sizeof(ctx.optlen))) {
			ret = -EFAULT;
			goto out;
		}
		if (ctx.optlen < 0) {
			ret = -EFAULT;
			goto out;
		}
		orig_optlen = ctx.optlen;
		if (copy_from_sockptr(ctx.optval, optval, min(ctx.optlen, max_optlen))) {
			ret = -EFAULT;
			goto out;
		}
	}

	ret = run_sockopt(sk, CGROUP_GETSOCKOPT, &ctx, retval, true);
	if (ret < 0)
		goto out;

	if (!sockptr_is_null(optval) && (ctx.optlen > max_optlen || ctx.optlen < 0)) {
		if (orig_optlen > (int)PAGE_SIZE && ctx.optlen >= 0) {
			pr_info_once("bpf getsockopt: ignoring program buffer with optlen=%d (max_optlen=%d)\n",
				     ctx.optlen, max_optlen);
			ret = retval;
			goto out;
		}
		ret = -EFAULT;
		goto out;
	}
	if (ctx.optlen != 0) {
		if (!sockptr_is_null(optval) && copy_to_sockptr(optval, ctx.optval, ctx.optlen)) {
			ret = -EFAULT;
			goto out;
		}
		if (copy_to_sockptr(optlen, &ctx.optlen, sizeof(ctx.optlen))) {
			ret = -EFAULT;
			goto out;
		}
	}
out:
	sockopt_free_buf(&ctx, &buf);
	return ret;
}

/* For options the protocol serves without user copies: programs work on
 * the caller's own buffer and may only shrink the value. */
int __cgroup_bpf_run_filter_getsockopt_kern(struct sock *sk, int level, int optname, void *optval, int *optlen,
					    int retval)
{
	struct bpf_sockopt_kern ctx = {
		.sk = sk,
		.optval = (u8 *)optval,
		.optval_end = (u8 *)optval + *optlen,
		.level = level,
		.optname = optname,
		.optlen = *optlen,
		.current_task = current,
	};
	int ret;

	ret = run_sockopt(sk, CGROUP_GETSOCKOPT, &ctx, retval, false);
	if (ret < 0)
		return ret;
	if (ctx.optlen > *optlen || ctx.optlen < 0)
		return -EFAULT;
	if (ctx.optlen != 0)
		*optlen = ctx.optlen;
	return ret;
}

} // extern "C"

/* No event output, socket storage, option or TCP helpers exist yet, nor
 * namespace cookies: the cgroup helpers and the base set are offered. */
static const struct bpf_func_proto *cg_sockopt_func_proto(enum bpf_func_id func_id, const struct bpf_prog *prog)
{
	const struct bpf_func_proto *func_proto = cgroup_common_func_proto(func_id, prog);

	if (!func_proto)
		func_proto = cgroup_current_func_proto(func_id, prog);
	return func_proto ? func_proto : bpf_base_func_proto(func_id, prog);
}

static bool cg_sockopt_is_valid_access(int off, int size, enum bpf_access_type type, const struct bpf_prog *prog,
				       struct bpf_insn_access_aux *info)
{
	const int size_default = sizeof(u32);
	bool get = prog->expected_attach_type == BPF_CGROUP_GETSOCKOPT;

	if (off < 0 || off >= (int)sizeof(struct bpf_sockopt) || size <= 0 || off % size)
		return false;
	if (type == BPF_WRITE) {
		switch (off) {
		case offsetof(struct bpf_sockopt, retval):
			if (!get)
				return false;
			break;
		case offsetof(struct bpf_sockopt, level):
		case offsetof(struct bpf_sockopt, optname):
			if (get)
				return false;
			break;
		case offsetof(struct bpf_sockopt, optlen):
			break;
		default:
			return false;
		}
		return size == size_default;
	}
	switch (off) {
	case offsetof(struct bpf_sockopt, sk):
		if (size != sizeof(u64))
			return false;
		info->reg_type = PTR_TO_SOCKET;
		return true;
	case offsetof(struct bpf_sockopt, optval):
		if (size != sizeof(u64))
			return false;
		info->reg_type = PTR_TO_PACKET;
		return true;
	case offsetof(struct bpf_sockopt, optval_end):
		if (size != sizeof(u64))
			return false;
		info->reg_type = PTR_TO_PACKET_END;
		return true;
	case offsetof(struct bpf_sockopt, retval):
		if (!get)
			return false;
		return size == size_default;
	default:
		return size == size_default;
	}
}

/* The highest of R9, R8 and R7 the instruction does not use. */
static u8 sockopt_scratch_reg(const struct bpf_insn *si)
{
	u8 reg = BPF_REG_9;

	if (si->src_reg == reg || si->dst_reg == reg)
		reg--;
	if (si->src_reg == reg || si->dst_reg == reg)
		reg--;
	return reg;
}

/* The field's load or store in the kernel record, of the field's width. */
static struct bpf_insn sockopt_field(enum bpf_access_type type, const struct bpf_insn *si, u8 size, s16 off)
{
	struct bpf_insn insn;

	if (type == BPF_WRITE) {
		insn = *si;
		insn.off = off;
		insn.code = (u8)(BPF_CLASS(si->code) | BPF_MEM | size);
		return insn;
	}
	return bpf_ldx_mem(size, si->dst_reg, si->src_reg, off);
}

static u32 cg_sockopt_convert_ctx_access(enum bpf_access_type type, const struct bpf_insn *si,
					 struct bpf_insn *insn_buf, struct bpf_prog *prog, u32 *target_size)
{
	struct bpf_insn *insn = insn_buf;
	const s16 run_ctx = offsetof(struct task_struct, bpf_ctx);
	const s16 retval = offsetof(struct bpf_cg_run_ctx, retval);

	switch (si->off) {
	case offsetof(struct bpf_sockopt, sk):
		*insn++ = sockopt_field(type, si, BPF_DW, offsetof(struct bpf_sockopt_kern, sk));
		break;
	case offsetof(struct bpf_sockopt, optval):
		*insn++ = sockopt_field(type, si, BPF_DW, offsetof(struct bpf_sockopt_kern, optval));
		break;
	case offsetof(struct bpf_sockopt, optval_end):
		*insn++ = sockopt_field(type, si, BPF_DW, offsetof(struct bpf_sockopt_kern, optval_end));
		break;
	case offsetof(struct bpf_sockopt, level):
		*insn++ = sockopt_field(type, si, BPF_W, offsetof(struct bpf_sockopt_kern, level));
		break;
	case offsetof(struct bpf_sockopt, optname):
		*insn++ = sockopt_field(type, si, BPF_W, offsetof(struct bpf_sockopt_kern, optname));
		break;
	case offsetof(struct bpf_sockopt, optlen):
		*insn++ = sockopt_field(type, si, BPF_W, offsetof(struct bpf_sockopt_kern, optlen));
		break;
	case offsetof(struct bpf_sockopt, retval):
		/* The verdict lives in the run's context, reached through the
		 * task the run began in. */
		if (type == BPF_WRITE) {
			u8 treg = sockopt_scratch_reg(si);

			*insn++ = bpf_stx_mem(BPF_DW, si->dst_reg, treg, offsetof(struct bpf_sockopt_kern, tmp_reg));
			*insn++ = bpf_ldx_mem(BPF_DW, treg, si->dst_reg, offsetof(struct bpf_sockopt_kern, current_task));
			*insn++ = bpf_ldx_mem(BPF_DW, treg, treg, run_ctx);
			*insn = *si;
			insn->dst_reg = treg;
			insn->off = retval;
			insn->code = (u8)(BPF_CLASS(si->code) | BPF_MEM | BPF_W);
			insn++;
			*insn++ = bpf_ldx_mem(BPF_DW, treg, si->dst_reg, offsetof(struct bpf_sockopt_kern, tmp_reg));
		} else {
			*insn++ = bpf_ldx_mem(BPF_DW, si->dst_reg, si->src_reg,
					      offsetof(struct bpf_sockopt_kern, current_task));
			*insn++ = bpf_ldx_mem(BPF_DW, si->dst_reg, si->dst_reg, run_ctx);
			*insn++ = bpf_ldx_mem(BPF_W, si->dst_reg, si->dst_reg, retval);
		}
		break;
	}
	return (u32)(insn - insn_buf);
}

/* The buffer is written in place: nothing to prepare. */
static int cg_sockopt_get_prologue(struct bpf_insn *insn_buf, bool direct_write, const struct bpf_prog *prog)
{
	return 0;
}

extern "C" {

const struct bpf_verifier_ops cg_sockopt_verifier_ops = {
	.get_func_proto = cg_sockopt_func_proto,
	.is_valid_access = cg_sockopt_is_valid_access,
	.gen_prologue = cg_sockopt_get_prologue,
	.convert_ctx_access = cg_sockopt_convert_ctx_access,
};

const struct bpf_prog_ops cg_sockopt_prog_ops = {};

} // extern "C"
