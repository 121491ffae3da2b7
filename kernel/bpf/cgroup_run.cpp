// Running a group's effective array for a hook: packets, sockets, socket
// addresses, TCP socket operations, devices and security hooks, each on
// its own context;
// the helpers that reach the run's verdict; and the device program type.
#include <korvu/bpf-cgroup.h>
#include <korvu/bpf.h>
#include <korvu/cgroup.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/filter.h>
#include <korvu/netdevice.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <korvu/string.h>

#include "cgroup_run.h"

static struct cgroup *sock_cgroup(const struct sock *sk) { return sk->sk_cgrp_data.cgroup; }



extern "C" {

/* The 20-byte BPF area of the control block is the program's scratch:
 * saved and zeroed around a program that touches it. */
u32 __bpf_prog_run_save_cb(const struct bpf_prog *prog, const struct sk_buff *skb)
{
	u8 *cb_data = bpf_skb_cb((struct sk_buff *)skb);
	u8 cb_saved[BPF_SKB_CB_LEN];
	u32 res;

	if (unlikely(prog->cb_access)) {
		memcpy(cb_saved, cb_data, sizeof(cb_saved));
		memset(cb_data, 0, sizeof(cb_saved));
	}
	res = bpf_prog_run(prog, skb);
	if (unlikely(prog->cb_access))
		memcpy(cb_data, cb_saved, sizeof(cb_saved));
	return res;
}

} // extern "C"

static u32 run_save_cb(const struct bpf_prog *prog, const void *ctx)
{
	return __bpf_prog_run_save_cb(prog, (const struct sk_buff *)ctx);
}

extern "C" {

int __cgroup_bpf_run_filter_skb(struct sock *sk, struct sk_buff *skb, enum cgroup_bpf_attach_type atype)
{
	unsigned int offset = (unsigned int)(skb->data - skb_network_header(skb));
	struct sock *save_sk;
	void *saved_data_end;
	struct cgroup *cgrp;
	int ret;

	if (!sk || !sk_is_inet(sk))
		return 0;
	cgrp = sock_cgroup(sk);
	if (!cgrp)
		return 0;
	save_sk = skb->sk;
	skb->sk = sk;
	/* Programs see the packet from its network header. */
	__skb_push(skb, offset);
	bpf_compute_and_save_data_end(skb, &saved_data_end);

	if (atype == CGROUP_INET_EGRESS) {
		u32 flags = 0;
		bool cn;

		ret = bpf_prog_run_array_cg(&cgrp->bpf, atype, skb, run_save_cb, 0, &flags);
		if (ret && !IS_ERR_VALUE((long)ret))
			ret = -EFAULT;
		/* The transmit codes: congestion told, dropped or sent. */
		cn = flags & BPF_RET_SET_CN;
		if (cn)
			ret = ret ? NET_XMIT_DROP : NET_XMIT_CN;
	} else {
		ret = bpf_prog_run_array_cg(&cgrp->bpf, atype, skb, run_save_cb, 0, nullptr);
		if (ret && !IS_ERR_VALUE((long)ret))
			ret = -EFAULT;
	}
	bpf_restore_data_end(skb, saved_data_end);
	__skb_pull(skb, offset);
	skb->sk = save_sk;
	return ret;
}

int __cgroup_bpf_run_filter_sk(struct sock *sk, enum cgroup_bpf_attach_type atype)
{
	struct cgroup *cgrp = sock_cgroup(sk);

	if (!cgrp)
		return 0;
	return bpf_prog_run_array_cg(&cgrp->bpf, atype, sk, bpf_prog_run_cg, 0, nullptr);
}

int __cgroup_bpf_run_filter_sock_addr(struct sock *sk, struct sockaddr *uaddr, int *uaddrlen,
				      enum cgroup_bpf_attach_type atype, void *t_ctx, u32 *flags)
{
	struct bpf_sock_addr_kern ctx = {
		.sk = sk,
		.uaddr = uaddr,
		.t_ctx = t_ctx,
	};
	struct sockaddr_storage unspec;
	struct cgroup *cgrp;
	int ret;

	if (sk->sk_family != AF_INET && sk->sk_family != AF_INET6 && sk->sk_family != AF_UNIX)
		return 0;
	cgrp = sock_cgroup(sk);
	if (!cgrp)
		return 0;
	if (!ctx.uaddr) {
		memset(&unspec, 0, sizeof(unspec));
		ctx.uaddr = (struct sockaddr *)&unspec;
		ctx.uaddrlen = 0;
	} else {
		ctx.uaddrlen = *uaddrlen;
	}
	ret = bpf_prog_run_array_cg(&cgrp->bpf, atype, &ctx, bpf_prog_run_cg, 0, flags);
	if (!ret && uaddr)
		*uaddrlen = ctx.uaddrlen;
	return ret;
}

int __cgroup_bpf_run_filter_sock_ops(struct sock *sk, struct bpf_sock_ops_kern *sock_ops,
				     enum cgroup_bpf_attach_type atype)
{
	struct cgroup *cgrp = sock_cgroup(sk);

	if (!cgrp)
		return 0;
	return bpf_prog_run_array_cg(&cgrp->bpf, atype, sock_ops, bpf_prog_run_cg, 0, nullptr);
}

int __cgroup_bpf_check_dev_permission(short dev_type, u32 major, u32 minor, short access,
				      enum cgroup_bpf_attach_type atype)
{
	struct bpf_cgroup_dev_ctx ctx = {
		.access_type = ((u32)(u16)access << 16) | (u16)dev_type,
		.major = major,
		.minor = minor,
	};
	int ret = 0;

	rcu_read_lock();
	struct css_set *cset = task_css_set(current);
	/* Before the cgroup core has set the task up, no group holds it. */
	if (cset)
		ret = bpf_prog_run_array_cg(&cset->dfl_cgrp->bpf, atype, &ctx, bpf_prog_run_cg, 0, nullptr);
	rcu_read_unlock();
	return ret;
}

/* The shim whose body the runner is: the trampoline passes its
 * instructions. Its slot is the one its hook was bound to. */
static enum cgroup_bpf_attach_type shim_atype(const struct bpf_insn *insn)
{
	const struct bpf_prog *shim = (const struct bpf_prog *)((const char *)insn - offsetof(struct bpf_prog, insnsi));

	return (enum cgroup_bpf_attach_type)shim->aux->cgroup_atype;
}

static unsigned int run_hvk(struct cgroup *cgrp, const void *ctx, const struct bpf_insn *insn)
{
	if (!cgrp)
		return 0;
	return (unsigned int)bpf_prog_run_array_cg(&cgrp->bpf, shim_atype(insn), ctx, bpf_prog_run_cg, 0, nullptr);
}

/* The hook's arguments, as the trampoline saved them, are the programs'
 * context. */
unsigned int __cgroup_bpf_run_hvk_sock(const void *ctx, const struct bpf_insn *insn)
{
	const struct sock *sk = (const struct sock *)(unsigned long)((const u64 *)ctx)[0];

	return run_hvk(sk ? sock_cgroup(sk) : nullptr, ctx, insn);
}

unsigned int __cgroup_bpf_run_hvk_socket(const void *ctx, const struct bpf_insn *insn)
{
	const struct socket *sock = (const struct socket *)(unsigned long)((const u64 *)ctx)[0];

	return run_hvk(sock && sock->sk ? sock_cgroup(sock->sk) : nullptr, ctx, insn);
}

/* The shim's trampoline holds the read section the task's group is read
 * under. */
unsigned int __cgroup_bpf_run_hvk_current(const void *ctx, const struct bpf_insn *insn)
{
	struct css_set *cset = task_css_set(current);

	return run_hvk(cset ? cset->dfl_cgrp : nullptr, ctx, insn);
}

} // extern "C"

/* ---- the run context's helpers ---- */

static struct bpf_cg_run_ctx *cg_run_ctx(void)
{
	return container_of(current->bpf_ctx, struct bpf_cg_run_ctx, run_ctx);
}

static u64 bpf_get_retval(u64, u64, u64, u64, u64) { return (u64)(s64)cg_run_ctx()->retval; }

static u64 bpf_set_retval(u64 retval, u64, u64, u64, u64)
{
	cg_run_ctx()->retval = (int)retval;
	return 0;
}

static const struct bpf_func_proto bpf_get_retval_proto = {
	.func = bpf_get_retval,
	.ret_type = RET_INTEGER,
};

static const struct bpf_func_proto bpf_set_retval_proto = {
	.func = bpf_set_retval,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_ANYTHING,
};

/* The storage of the map's kind recorded in the running item: the shared
 * value, or this processor's copy of the per-CPU one. */
static u64 bpf_get_local_storage(u64 map_arg, u64, u64, u64, u64)
{
	const struct bpf_map *map = (const struct bpf_map *)(unsigned long)map_arg;
	struct bpf_cgroup_storage *storage;

	if (map->map_type == BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE) {
		storage = (struct bpf_cgroup_storage *)cg_run_ctx()->prog_item->cgroup_storage[BPF_CGROUP_STORAGE_PERCPU];
		return (u64)(unsigned long)this_cpu_ptr(storage->percpu_buf);
	}
	storage = (struct bpf_cgroup_storage *)cg_run_ctx()->prog_item->cgroup_storage[BPF_CGROUP_STORAGE_SHARED];
	return (u64)(unsigned long)rcu_dereference_raw(storage->buf)->data;
}

static const struct bpf_func_proto bpf_get_local_storage_proto = {
	.func = bpf_get_local_storage,
	.ret_type = RET_PTR_TO_MAP_VALUE,
	.arg1_type = ARG_CONST_MAP_PTR,
	.arg2_type = ARG_ANYTHING,
};

extern "C" {

/* The helpers every cgroup program type offers. */
const struct bpf_func_proto *cgroup_common_func_proto(enum bpf_func_id func_id, const struct bpf_prog *prog)
{
	switch (func_id) {
	case BPF_FUNC_get_local_storage:
		return &bpf_get_local_storage_proto;
	case BPF_FUNC_get_retval:
	case BPF_FUNC_set_retval:
		switch (prog->expected_attach_type) {
		/* Their callers read no verdict a program could set. */
		case BPF_CGROUP_INET_INGRESS:
		case BPF_CGROUP_INET_EGRESS:
		case BPF_CGROUP_SOCK_OPS:
		case BPF_CGROUP_UDP4_RECVMSG:
		case BPF_CGROUP_UDP6_RECVMSG:
		case BPF_CGROUP_UNIX_RECVMSG:
		case BPF_CGROUP_INET4_GETPEERNAME:
		case BPF_CGROUP_INET6_GETPEERNAME:
		case BPF_CGROUP_UNIX_GETPEERNAME:
		case BPF_CGROUP_INET4_GETSOCKNAME:
		case BPF_CGROUP_INET6_GETSOCKNAME:
		case BPF_CGROUP_UNIX_GETSOCKNAME:
			return nullptr;
		default:
			return func_id == BPF_FUNC_get_retval ? &bpf_get_retval_proto : &bpf_set_retval_proto;
		}
	default:
		return nullptr;
	}
}

/* The helpers about the current task. No network class ids exist, so
 * bpf_get_cgroup_classid is not offered. */
const struct bpf_func_proto *cgroup_current_func_proto(enum bpf_func_id func_id, const struct bpf_prog *prog)
{
	switch (func_id) {
	case BPF_FUNC_get_current_uid_gid:
		return &bpf_get_current_uid_gid_proto;
	case BPF_FUNC_get_current_comm:
		return &bpf_get_current_comm_proto;
	case BPF_FUNC_current_task_under_cgroup:
		return &bpf_current_task_under_cgroup_proto;
	default:
		return nullptr;
	}
}

} // extern "C"

static const struct bpf_func_proto *cgroup_dev_func_proto(enum bpf_func_id func_id, const struct bpf_prog *prog)
{
	const struct bpf_func_proto *func_proto = cgroup_common_func_proto(func_id, prog);

	if (func_proto)
		return func_proto;
	func_proto = cgroup_current_func_proto(func_id, prog);
	return func_proto ? func_proto : bpf_base_func_proto(func_id, prog);
}

/* Reads only, inside the record and aligned to their size; the access
 * word also a byte or half at a time. */
static bool cgroup_dev_is_valid_access(int off, int size, enum bpf_access_type type, const struct bpf_prog *prog,
				       struct bpf_insn_access_aux *info)
{
	const int field = sizeof(u32);

	if (type == BPF_WRITE)
		return false;
	if (off < 0 || size <= 0 || off + size > (int)sizeof(struct bpf_cgroup_dev_ctx))
		return false;
	if (off % size)
		return false;
	if (off < (int)(offsetof(struct bpf_cgroup_dev_ctx, access_type) + field)) {
		info->ctx_field_size = field;
		return true;
	}
	return size == field;
}

extern "C" {

const struct bpf_verifier_ops cg_dev_verifier_ops = {
	.get_func_proto = cgroup_dev_func_proto,
	.is_valid_access = cgroup_dev_is_valid_access,
};

const struct bpf_prog_ops cg_dev_prog_ops = {};

} // extern "C"
