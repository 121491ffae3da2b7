/* Socket diagnostics: the front end of netlink protocol 4 in each network
 * namespace, the table of the families' diagnostic handlers it hands
 * requests to, the announcement of TCP and UDP sockets' destruction to
 * the namespace's listeners, the helpers handlers describe sockets with,
 * and socket cookies.
 *
 * Locking: the handler table's slots change by atomic exchange and are
 * read under RCU; a module reference taken inside the read section keeps
 * a handler's code for the call. The cookie generator takes no lock: each
 * processor hands out values from batches of its own. */
#include <korvu/sock_diag.h>

#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/errno.h>
#include <korvu/filter.h>
#include <korvu/bpf.h>
#include <korvu/init.h>
#include <korvu/module.h>
#include <korvu/net_namespace.h>
#include <korvu/netlink.h>
#include <korvu/nospec.h>
#include <korvu/percpu-defs.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/workqueue.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/socket.h>
#include <uapi/korvu/sock_diag.h>

namespace {

/* Older IPv4 request types, answered by the compatibility handler. */
constexpr u16 kInetCompatGetSock = 18;
constexpr u16 kInetCompatGetSockOther = 19;

/* The announcement's size: a diagnostic message with the attributes a
 * handler adds for one socket. */
constexpr size_t kDestroyMsgSize = 348;

/* Values a processor takes from the shared counter at once. */
constexpr u64 kCookieBatch = 4096;

const struct sock_diag_handler *sock_diag_handlers[AF_MAX];
const struct sock_diag_inet_compat *inet_rcv_compat;
struct workqueue_struct *broadcast_wq;

struct pcpu_gen_cookie {
	int nesting;
	u64 last;
};

/* The system's one cookie generator. */
struct gen_cookie {
	atomic64_t forward_last;
	atomic64_t reverse_last;
};
DEFINE_PER_CPU(struct pcpu_gen_cookie, sock_cookie_local);
struct gen_cookie sock_cookie = {ATOMIC64_INIT(0), ATOMIC64_INIT(0)};

/* Caller runs with preemption off. A call that interrupts another on
 * its processor counts down from the top instead of touching the batch
 * the interrupted call is using. */
u64 gen_cookie_next(void)
{
	struct pcpu_gen_cookie *local = this_cpu_ptr(&sock_cookie_local);
	u64 val;

	if (local->nesting++ == 0) {
		barrier();
		val = local->last;
		if (!(val & (kCookieBatch - 1)))
			val = (u64)atomic64_fetch_add(kCookieBatch, &sock_cookie.forward_last);
		local->last = ++val;
	} else {
		val = (u64)atomic64_dec_return(&sock_cookie.reverse_last);
	}
	barrier();
	local->nesting--;
	return val;
}

struct broadcast_sk {
	struct sock *sk;
	struct work_struct work;
};

int destroy_group(const struct sock *sk)
{
	switch (sk->sk_family) {
	case AF_INET:
		if (sk->sk_protocol == IPPROTO_TCP)
			return SKNLGRP_INET_TCP_DESTROY;
		if (sk->sk_protocol == IPPROTO_UDP)
			return SKNLGRP_INET_UDP_DESTROY;
		break;
	case AF_INET6:
		if (sk->sk_protocol == IPPROTO_TCP)
			return SKNLGRP_INET6_TCP_DESTROY;
		if (sk->sk_protocol == IPPROTO_UDP)
			return SKNLGRP_INET6_UDP_DESTROY;
		break;
	}
	return SKNLGRP_NONE;
}

/* The family's handler with a reference on its module, or null. */
const struct sock_diag_handler *handler_get(int family)
{
	const struct sock_diag_handler *hndl;

	rcu_read_lock();
	hndl = rcu_dereference(sock_diag_handlers[family]);
	if (hndl && !try_module_get(hndl->owner))
		hndl = nullptr;
	rcu_read_unlock();
	return hndl;
}

void handler_put(const struct sock_diag_handler *hndl) { module_put(hndl->owner); }

void sock_diag_broadcast_destroy_work(struct work_struct *work)
{
	auto *bsk = container_of(work, struct broadcast_sk, work);
	struct sock *sk = bsk->sk;
	int group = destroy_group(sk);
	int err = -EINVAL;

	/* Only TCP and UDP of the two IP families are announced. */
	WARN_ON(group == SKNLGRP_NONE);
	struct sk_buff *skb = nlmsg_new(kDestroyMsgSize, GFP_KERNEL);
	if (!skb)
		goto out;
	{
		const struct sock_diag_handler *hndl = handler_get(sk->sk_family);
		if (hndl) {
			if (hndl->get_info)
				err = hndl->get_info(skb, sk);
			handler_put(hndl);
		}
	}
	if (!err)
		netlink_broadcast_filtered(sock_net(sk)->diag_nlsk, skb, 0, group, GFP_KERNEL, nullptr, nullptr);
	else
		kfree_skb(skb);
out:
	sk_destruct(sk);
	kfree(bsk);
}

int __sock_diag_cmd(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	if (nlmsg_len(nlh) < (int)sizeof(struct sock_diag_req))
		return -EINVAL;
	auto *req = (struct sock_diag_req *)nlmsg_data(nlh);
	if (req->sdiag_family >= AF_MAX)
		return -EINVAL;
	req->sdiag_family = array_index_nospec(req->sdiag_family, (u8)AF_MAX);

	if (!READ_ONCE(sock_diag_handlers[req->sdiag_family]))
		sock_load_diag_module(req->sdiag_family, 0);

	const struct sock_diag_handler *hndl = handler_get(req->sdiag_family);
	if (!hndl)
		return -ENOENT;
	int err;
	if (nlh->nlmsg_type == SOCK_DIAG_BY_FAMILY)
		err = hndl->dump(skb, nlh);
	else if (hndl->destroy)
		err = hndl->destroy(skb, nlh);
	else
		err = -EOPNOTSUPP;
	handler_put(hndl);
	return err;
}

int diag_net_init(struct net *net)
{
	struct netlink_kernel_cfg cfg = {
		.groups = SKNLGRP_MAX,
		.flags = NL_CFG_F_NONROOT_RECV,
		.input = sock_diag_rcv,
		.cb_mutex = nullptr,
		.bind = sock_diag_bind,
		.unbind = nullptr,
		.release = nullptr,
	};

	net->diag_nlsk = netlink_kernel_create(net, NETLINK_SOCK_DIAG, &cfg);
	return net->diag_nlsk ? 0 : -ENOMEM;
}

void diag_net_exit(struct net *net)
{
	netlink_kernel_release(net->diag_nlsk);
	net->diag_nlsk = nullptr;
}

struct pernet_operations diag_net_ops = {
	.init = diag_net_init,
	.exit = diag_net_exit,
};

int __init sock_diag_init(void)
{
	broadcast_wq = alloc_workqueue("sock_diag_events", 0, 0);
	BUG_ON(!broadcast_wq);
	return register_pernet_subsys(&diag_net_ops);
}
device_initcall(sock_diag_init);

} // namespace

extern "C" {

u64 __sock_gen_cookie(struct sock *sk)
{
	u64 res = (u64)atomic64_read(&sk->sk_cookie);

	if (!res) {
		u64 fresh = gen_cookie_next();

		atomic64_cmpxchg(&sk->sk_cookie, 0, (s64)fresh);
		/* Whoever installed first wins; both callers see its value. */
		res = (u64)atomic64_read(&sk->sk_cookie);
	}
	return res;
}

u64 sock_gen_cookie(struct sock *sk)
{
	preempt_disable();
	u64 cookie = __sock_gen_cookie(sk);
	preempt_enable();
	return cookie;
}

int sock_diag_check_cookie(struct sock *sk, const u32 *cookie)
{
	if ((cookie[0] != INET_DIAG_NOCOOKIE || cookie[1] != INET_DIAG_NOCOOKIE) &&
	    ((u32)sock_gen_cookie(sk) != cookie[0] || (u32)(sock_gen_cookie(sk) >> 32) != cookie[1]))
		return -ESTALE;
	return 0;
}

void sock_diag_save_cookie(struct sock *sk, u32 *cookie)
{
	u64 res = sock_gen_cookie(sk);

	cookie[0] = (u32)res;
	cookie[1] = (u32)(res >> 32);
}

int sock_diag_put_meminfo(struct sock *sk, struct sk_buff *skb, int attrtype)
{
	u32 mem[SK_MEMINFO_VARS];

	sk_get_meminfo(sk, mem);
	return nla_put(skb, attrtype, sizeof(mem), mem);
}

int sock_diag_put_filterinfo(bool may_report_filterinfo, struct sock *sk, struct sk_buff *skb, int attrtype)
{
	if (!may_report_filterinfo) {
		nla_reserve(skb, attrtype, 0);
		return 0;
	}

	int err = 0;
	rcu_read_lock();
	struct sk_filter *filter = rcu_dereference(sk->sk_filter);
	struct sock_fprog_kern *fprog = filter ? filter->prog->orig_prog : nullptr;
	if (fprog) {
		unsigned int flen = fprog->len * sizeof(struct sock_filter);
		struct nlattr *attr = nla_reserve(skb, attrtype, (int)flen);

		if (attr)
			memcpy(nla_data(attr), fprog->filter, flen);
		else
			err = -EMSGSIZE;
	}
	rcu_read_unlock();
	return err;
}

bool sock_diag_has_destroy_listeners(const struct sock *sk)
{
	const struct net *net = sock_net(sk);
	int group = destroy_group(sk);

	return net->diag_nlsk && group != SKNLGRP_NONE && netlink_has_listeners(net->diag_nlsk, group);
}

void sock_diag_broadcast_destroy(struct sock *sk)
{
	/* The final free may run in interrupt context. */
	auto *bsk = (struct broadcast_sk *)kmalloc(sizeof(struct broadcast_sk), GFP_ATOMIC);

	if (!bsk) {
		sk_destruct(sk);
		return;
	}
	bsk->sk = sk;
	INIT_WORK(&bsk->work, sock_diag_broadcast_destroy_work);
	queue_work(broadcast_wq, &bsk->work);
}

void sock_diag_register_inet_compat(const struct sock_diag_inet_compat *ptr) { (void)xchg(&inet_rcv_compat, ptr); }

void sock_diag_unregister_inet_compat(const struct sock_diag_inet_compat *ptr)
{
	const struct sock_diag_inet_compat *old = xchg(&inet_rcv_compat, nullptr);

	WARN_ON_ONCE(old != ptr);
}

int sock_diag_register(const struct sock_diag_handler *hndl)
{
	int family = hndl->family;

	if (family >= AF_MAX)
		return -EINVAL;
	const struct sock_diag_handler *none = nullptr;
	return __atomic_compare_exchange_n(&sock_diag_handlers[family], &none, hndl, false, __ATOMIC_SEQ_CST,
					   __ATOMIC_SEQ_CST)
		       ? 0
		       : -EBUSY;
}

void sock_diag_unregister(const struct sock_diag_handler *hndl)
{
	int family = hndl->family;

	if (family >= AF_MAX)
		return;
	(void)xchg(&sock_diag_handlers[family], nullptr);
}

int sock_diag_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	switch (nlh->nlmsg_type) {
	case kInetCompatGetSock:
	case kInetCompatGetSockOther: {
		if (!READ_ONCE(inet_rcv_compat))
			sock_load_diag_module(AF_INET, 0);

		const struct sock_diag_inet_compat *ptr;
		rcu_read_lock();
		ptr = rcu_dereference(inet_rcv_compat);
		if (ptr && !try_module_get(ptr->owner))
			ptr = nullptr;
		rcu_read_unlock();
		if (!ptr)
			return -EOPNOTSUPP;
		int ret = ptr->fn(skb, nlh);
		module_put(ptr->owner);
		return ret;
	}
	case SOCK_DIAG_BY_FAMILY:
	case SOCK_DESTROY:
		return __sock_diag_cmd(skb, nlh);
	default:
		return -EINVAL;
	}
}

void sock_diag_rcv(struct sk_buff *skb) { netlink_rcv_skb(skb, &sock_diag_rcv_msg); }

int sock_diag_bind(struct net *net, int group)
{
	switch (group) {
	case SKNLGRP_INET_TCP_DESTROY:
	case SKNLGRP_INET_UDP_DESTROY:
		if (!READ_ONCE(sock_diag_handlers[AF_INET]))
			sock_load_diag_module(AF_INET, 0);
		break;
	case SKNLGRP_INET6_TCP_DESTROY:
	case SKNLGRP_INET6_UDP_DESTROY:
		if (!READ_ONCE(sock_diag_handlers[AF_INET6]))
			sock_load_diag_module(AF_INET6, 0);
		break;
	}
	return 0;
}

int sock_diag_destroy(struct sock *sk, int err)
{
	if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	if (!sk->sk_prot->diag_destroy)
		return -EOPNOTSUPP;
	return sk->sk_prot->diag_destroy(sk, err);
}

} // extern "C"
