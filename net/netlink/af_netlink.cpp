/* Netlink sockets: the protocol table, binding and port ids, group
 * membership, unicast and broadcast delivery, kernel sockets and their
 * request loop, acknowledgements with extended reports, and dumps that
 * resume from recvmsg. */
#include <korvu/bitops.h>
#include <korvu/capability.h>
#include <korvu/err.h>
#include <korvu/filter.h>
#include <korvu/guard.h>
#include <korvu/init.h>
#include <korvu/mutex.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netlink.h>
#include <korvu/printk.h>
#include <korvu/pid.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <korvu/sockptr.h>
#include <korvu/spinlock.h>
#include <korvu/uaccess.h>
#include <korvu/wait.h>

namespace {

/* Option bits of a socket. */
enum : unsigned long {
	NETLINK_F_KERNEL_SOCKET = 1UL << 0,
	NETLINK_F_RECV_PKTINFO = 1UL << 1,
	NETLINK_F_BROADCAST_SEND_ERROR = 1UL << 2,
	NETLINK_F_RECV_NO_ENOBUFS = 1UL << 3,
	NETLINK_F_CAP_ACK = 1UL << 5,
	NETLINK_F_EXT_ACK = 1UL << 6,
	NETLINK_F_STRICT_CHK = 1UL << 7,
};

struct netlink_sock {
	struct sock sk;
	unsigned long flags;
	u32 portid;
	u32 dst_portid;
	u32 dst_group;
	u32 subscriptions;
	u32 ngroups;
	unsigned long *groups;
	unsigned long state;
	size_t max_recvmsg_len;
	wait_queue_head_t wait;
	bool bound;
	bool cb_running;
	int dump_done_errno;
	struct netlink_callback cb;
	struct mutex nl_cb_mutex;
	void (*netlink_rcv)(struct sk_buff *skb);
	int (*netlink_bind)(struct net *net, int group);
	void (*netlink_unbind)(struct net *net, int group);
	void (*netlink_release)(struct sock *sk, unsigned long *groups);
	struct list_head node;	  /* the protocol's sockets */
	struct list_head mc_node; /* the protocol's subscribers */
};

struct netlink_table {
	struct list_head socks;
	struct list_head mc_list;
	unsigned long *listeners;
	unsigned int flags;
	unsigned int groups;
	int (*bind)(struct net *net, int group);
	void (*unbind)(struct net *net, int group);
	void (*release)(struct sock *sk, unsigned long *groups);
	int registered;
};

inline struct netlink_sock *nlk_sk(const struct sock *sk) { return (struct netlink_sock *)sk; }

/* Until per-namespace tables: one table for all, sockets compared by
 * namespace on lookup. One lock covers the table and the group lists; it
 * is taken with interrupts off because broadcasts come from any context. */
struct netlink_table nl_table[MAX_LINKS];
DEFINE_SPINLOCK(nl_table_lock);
s32 nl_next_autobind = -4096;

inline size_t bitmap_longs(unsigned int bits) { return (bits + BITS_PER_LONG - 1) / BITS_PER_LONG; }

bool netlink_is_kernel(const struct sock *sk) { return nlk_sk(sk)->flags & NETLINK_F_KERNEL_SOCKET; }

struct sock *__netlink_lookup_locked(int protocol, u32 portid, const struct net *net)
{
	struct netlink_sock *nlk;
	list_for_each_entry(nlk, &nl_table[protocol].socks, node)
		if (nlk->portid == portid && sock_net(&nlk->sk) == net && (nlk->bound || netlink_is_kernel(&nlk->sk)))
			return &nlk->sk;
	return nullptr;
}

struct sock *netlink_lookup(struct net *net, int protocol, u32 portid)
{
	Guard<spinlock_t, IrqSave> g(&nl_table_lock);
	struct sock *sk = __netlink_lookup_locked(protocol, portid, net);
	if (sk)
		sock_hold(sk);
	return sk;
}

/* Publishes a port id; a socket gets one only once. */
int netlink_insert(struct sock *sk, u32 portid)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	Guard<spinlock_t, IrqSave> g(&nl_table_lock);
	if (nlk->bound)
		return nlk->portid == portid ? 0 : -EBUSY;
	if (__netlink_lookup_locked(sk->sk_protocol, portid, sock_net(sk)))
		return -EADDRINUSE;
	nlk->portid = portid;
	WRITE_ONCE(nlk->bound, portid != 0);
	return 0;
}

/* The task's process id first, then negative ids counting down. */
int netlink_autobind(struct socket *sock)
{
	struct sock *sk = sock->sk;
	s32 portid = task_tgid_vnr(current);
	for (int tries = 0; tries < 4096; tries++) {
		int err = netlink_insert(sk, portid);
		if (err != -EADDRINUSE)
			return err;
		{
			Guard<spinlock_t, IrqSave> g(&nl_table_lock);
			portid = nl_next_autobind--;
			if (nl_next_autobind > -4096)
				nl_next_autobind = -4096;
		}
	}
	return -EADDRINUSE;
}

void netlink_update_listeners_locked(int protocol)
{
	struct netlink_table *tbl = &nl_table[protocol];
	if (!tbl->listeners)
		return;
	bitmap_zero(tbl->listeners, tbl->groups);
	struct netlink_sock *nlk;
	list_for_each_entry(nlk, &tbl->mc_list, mc_node)
		for (unsigned int i = 0; i < nlk->ngroups && i < tbl->groups; i++)
			if (test_bit(i, nlk->groups))
				__set_bit(i, tbl->listeners);
}

void netlink_update_subscriptions_locked(struct sock *sk, unsigned int subscriptions)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	if (nlk->subscriptions && !subscriptions)
		list_del_init(&nlk->mc_node);
	else if (!nlk->subscriptions && subscriptions)
		list_add(&nlk->mc_node, &nl_table[sk->sk_protocol].mc_list);
	nlk->subscriptions = subscriptions;
	netlink_update_listeners_locked(sk->sk_protocol);
}

int netlink_realloc_groups(struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	unsigned int groups;
	{
		Guard<spinlock_t, IrqSave> g(&nl_table_lock);
		groups = nl_table[sk->sk_protocol].groups;
		if (!nl_table[sk->sk_protocol].registered)
			return -ENOENT;
		if (nlk->ngroups >= groups)
			return 0;
	}
	auto *n = (unsigned long *)kzalloc(bitmap_longs(groups) * sizeof(long), GFP_KERNEL);
	if (!n)
		return -ENOMEM;
	Guard<spinlock_t, IrqSave> g(&nl_table_lock);
	if (nlk->groups)
		memcpy(n, nlk->groups, bitmap_longs(nlk->ngroups) * sizeof(long));
	unsigned long *old = nlk->groups;
	nlk->groups = n;
	nlk->ngroups = groups;
	kfree(old);
	return 0;
}

bool netlink_allowed(const struct socket *sock, unsigned int flag)
{
	return (nl_table[sock->sk->sk_protocol].flags & flag) || capable(CAP_NET_ADMIN);
}

void netlink_undo_bind(int group, long unsigned int groups, struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	if (!nlk->netlink_unbind)
		return;
	for (int undo = 0; undo < group; undo++)
		if (test_bit(undo, &groups))
			nlk->netlink_unbind(sock_net(sk), undo + 1);
}

void netlink_sock_destruct(struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	skb_queue_purge(&sk->sk_receive_queue);
	kfree(nlk->groups);
	nlk->groups = nullptr;
}

struct proto netlink_proto = {
	.obj_size = sizeof(struct netlink_sock),
	.owner = nullptr,
	.name = "NETLINK",
};

extern const struct proto_ops netlink_ops;

int __netlink_create(struct net *net, struct socket *sock, int protocol, int kern)
{
	sock->ops = &netlink_ops;
	struct sock *sk = sk_alloc(net, PF_NETLINK, GFP_KERNEL, &netlink_proto, kern);
	if (!sk)
		return -ENOMEM;
	sock_init_data(sock, sk);
	struct netlink_sock *nlk = nlk_sk(sk);
	mutex_init(&nlk->nl_cb_mutex);
	init_waitqueue_head(&nlk->wait);
	INIT_LIST_HEAD(&nlk->node);
	INIT_LIST_HEAD(&nlk->mc_node);
	sk->sk_destruct = netlink_sock_destruct;
	sk->sk_protocol = protocol;
	return 0;
}

int netlink_create(struct net *net, struct socket *sock, int protocol, int kern)
{
	if (sock->type != SOCK_RAW && sock->type != SOCK_DGRAM)
		return -ESOCKTNOSUPPORT;
	if (protocol < 0 || protocol >= MAX_LINKS)
		return -EPROTONOSUPPORT;
	/* Until per-namespace routing netlink: no route kernel socket. */
	if (protocol == NETLINK_ROUTE)
		return -EPROTONOSUPPORT;
	sock->state = SS_UNCONNECTED;

	int (*bind)(struct net *, int);
	void (*unbind)(struct net *, int);
	void (*release)(struct sock *, unsigned long *);
	{
		Guard<spinlock_t, IrqSave> g(&nl_table_lock);
		if (!nl_table[protocol].registered)
			return -EPROTONOSUPPORT;
		bind = nl_table[protocol].bind;
		unbind = nl_table[protocol].unbind;
		release = nl_table[protocol].release;
	}
	int err = __netlink_create(net, sock, protocol, kern);
	if (err < 0)
		return err;
	struct netlink_sock *nlk = nlk_sk(sock->sk);
	nlk->netlink_bind = bind;
	nlk->netlink_unbind = unbind;
	nlk->netlink_release = release;
	Guard<spinlock_t, IrqSave> g(&nl_table_lock);
	list_add_tail(&nlk->node, &nl_table[protocol].socks);
	return 0;
}

void netlink_dump_finish(struct netlink_sock *nlk)
{
	struct netlink_callback *cb = &nlk->cb;
	if (cb->done)
		cb->done(cb);
	nlk->cb_running = false;
	struct sk_buff *skb = cb->skb;
	cb->skb = nullptr;
	consume_skb(skb);
}

int netlink_release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	if (!sk)
		return 0;
	struct netlink_sock *nlk = nlk_sk(sk);

	if (nlk->netlink_release && nlk->groups)
		nlk->netlink_release(sk, nlk->groups);

	{
		Guard<spinlock_t, IrqSave> g(&nl_table_lock);
		list_del_init(&nlk->node);
		if (nlk->subscriptions)
			netlink_update_subscriptions_locked(sk, 0);
		if (netlink_is_kernel(sk)) {
			struct netlink_table *tbl = &nl_table[sk->sk_protocol];
			BUG_ON(tbl->registered == 0);
			if (--tbl->registered == 0) {
				kfree(tbl->listeners);
				tbl->listeners = nullptr;
				tbl->bind = nullptr;
				tbl->unbind = nullptr;
				tbl->release = nullptr;
				tbl->flags = 0;
			}
		}
	}

	{
		Guard<struct mutex> g(&nlk->nl_cb_mutex);
		if (nlk->cb_running)
			netlink_dump_finish(nlk);
	}

	if (nlk->netlink_unbind && nlk->groups)
		for (unsigned int i = 0; i < nlk->ngroups; i++)
			if (test_bit(i, nlk->groups))
				nlk->netlink_unbind(sock_net(sk), i + 1);

	sock_orphan(sk);
	sock->sk = nullptr;
	wake_up_interruptible_all(&nlk->wait);
	skb_queue_purge(&sk->sk_write_queue);
	sock_put(sk);
	return 0;
}

int netlink_bind(struct socket *sock, struct sockaddr *addr, int addr_len)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	auto *nladdr = (struct sockaddr_nl *)addr;
	if (addr_len < (int)sizeof(struct sockaddr_nl))
		return -EINVAL;
	if (nladdr->nl_family != AF_NETLINK)
		return -EINVAL;
	unsigned long groups = nladdr->nl_groups;

	if (groups) {
		if (!netlink_allowed(sock, NL_CFG_F_NONROOT_RECV))
			return -EPERM;
		int err = netlink_realloc_groups(sk);
		if (err)
			return err;
	}
	if (nlk->ngroups < BITS_PER_LONG)
		groups &= (1UL << nlk->ngroups) - 1;

	bool bound = READ_ONCE(nlk->bound);
	if (bound && nladdr->nl_pid != nlk->portid)
		return -EINVAL;

	if (nlk->netlink_bind && groups) {
		for (int group = 0; group < (int)nlk->ngroups && group < BITS_PER_LONG; group++) {
			if (!test_bit(group, &groups))
				continue;
			int err = nlk->netlink_bind(sock_net(sk), group + 1);
			if (!err)
				continue;
			netlink_undo_bind(group, groups, sk);
			return err;
		}
	}

	if (!bound) {
		int err = nladdr->nl_pid ? netlink_insert(sk, nladdr->nl_pid) : netlink_autobind(sock);
		if (err) {
			netlink_undo_bind(nlk->ngroups, groups, sk);
			return err;
		}
	}

	if (!groups && (nlk->groups == nullptr || !(u32)nlk->groups[0]))
		return 0;

	Guard<spinlock_t, IrqSave> g(&nl_table_lock);
	unsigned int subs = nlk->subscriptions + hweight32(groups) - hweight32(nlk->groups[0] & 0xffffffffUL);
	nlk->groups[0] = (nlk->groups[0] & ~0xffffffffUL) | groups;
	netlink_update_subscriptions_locked(sk, subs);
	return 0;
}

int netlink_connect(struct socket *sock, struct sockaddr *addr, int alen, int flags)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	auto *nladdr = (struct sockaddr_nl *)addr;
	if (alen < (int)sizeof(addr->sa_family))
		return -EINVAL;
	if (addr->sa_family == AF_UNSPEC) {
		WRITE_ONCE(sk->sk_state, NETLINK_UNCONNECTED);
		WRITE_ONCE(nlk->dst_portid, 0);
		WRITE_ONCE(nlk->dst_group, 0);
		return 0;
	}
	if (addr->sa_family != AF_NETLINK || alen < (int)sizeof(struct sockaddr_nl))
		return -EINVAL;
	if (nladdr->nl_groups && !netlink_allowed(sock, NL_CFG_F_NONROOT_SEND))
		return -EPERM;
	int err = 0;
	if (!READ_ONCE(nlk->bound))
		err = netlink_autobind(sock);
	if (err == 0) {
		WRITE_ONCE(sk->sk_state, NETLINK_CONNECTED);
		WRITE_ONCE(nlk->dst_portid, nladdr->nl_pid);
		WRITE_ONCE(nlk->dst_group, ffs(nladdr->nl_groups));
	}
	return err;
}

int netlink_getname(struct socket *sock, struct sockaddr *addr, int peer)
{
	struct netlink_sock *nlk = nlk_sk(sock->sk);
	auto *nladdr = (struct sockaddr_nl *)addr;
	nladdr->nl_family = AF_NETLINK;
	nladdr->nl_pad = 0;
	if (peer) {
		nladdr->nl_pid = READ_ONCE(nlk->dst_portid);
		u32 g = READ_ONCE(nlk->dst_group);
		nladdr->nl_groups = g ? 1U << (g - 1) : 0;
	} else {
		nladdr->nl_pid = READ_ONCE(nlk->portid);
		Guard<spinlock_t, IrqSave> gl(&nl_table_lock);
		nladdr->nl_groups = nlk->groups ? (u32)nlk->groups[0] : 0;
	}
	return sizeof(*nladdr);
}

/* ---- delivery ---- */

void netlink_overrun(struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	if (!(nlk->flags & NETLINK_F_RECV_NO_ENOBUFS)) {
		if (!test_and_set_bit(0, &nlk->state)) {
			WRITE_ONCE(sk->sk_err, ENOBUFS);
			sk_error_report(sk);
		}
	}
	atomic_inc(&sk->sk_drops);
}

/* Queues a packet on a user socket; the caller gave its reference. */
int __netlink_sendskb(struct sock *sk, struct sk_buff *skb)
{
	int len = skb->len;
	skb_set_owner_r(skb, sk);
	skb_queue_tail(&sk->sk_receive_queue, skb);
	sk->sk_data_ready(sk);
	return len;
}

bool netlink_rcv_full(struct sock *sk, const struct sk_buff *skb)
{
	return atomic_read(&sk->sk_backlog.rmem_alloc) + (int)skb->truesize > READ_ONCE(sk->sk_rcvbuf);
}

int netlink_unicast_kernel(struct sock *sk, struct sk_buff *skb, struct sock *ssk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	int ret = -ECONNREFUSED;
	if (nlk->netlink_rcv) {
		ret = skb->len;
		skb_set_owner_r(skb, sk);
		NETLINK_CB(skb).sk = ssk;
		nlk->netlink_rcv(skb);
		consume_skb(skb);
	} else {
		kfree_skb(skb);
	}
	sock_put(sk);
	return ret;
}

struct netlink_broadcast_data {
	struct sock *exclude_sk;
	struct net *net;
	u32 portid;
	u32 group;
	int failure;
	int delivery_failure;
	int congested;
	int delivered;
	gfp_t allocation;
	struct sk_buff *skb;
};

void do_one_broadcast(struct sock *sk, struct netlink_broadcast_data *p)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	if (p->exclude_sk == sk)
		return;
	if (nlk->portid == p->portid || p->group - 1 >= nlk->ngroups || !test_bit(p->group - 1, nlk->groups))
		return;
	if (sock_net(sk) != p->net)
		return;
	if (p->failure) {
		netlink_overrun(sk);
		return;
	}
	if (netlink_rcv_full(sk, p->skb) || test_bit(0, &nlk->state)) {
		netlink_overrun(sk);
		if (nlk->flags & NETLINK_F_BROADCAST_SEND_ERROR)
			p->delivery_failure = 1;
		return;
	}
	struct sk_buff *copy = skb_clone(p->skb, p->allocation);
	if (!copy) {
		netlink_overrun(sk);
		p->failure = 1;
		if (nlk->flags & NETLINK_F_BROADCAST_SEND_ERROR)
			p->delivery_failure = 1;
		return;
	}
	if (sk_filter(sk, copy)) {
		kfree_skb(copy);
		return;
	}
	NETLINK_CB(copy).nsid_is_set = false;
	__netlink_sendskb(sk, copy);
	p->delivered = 1;
}

} // namespace

extern "C" {

int netlink_has_listeners(struct sock *sk, unsigned int group)
{
	Guard<spinlock_t, IrqSave> g(&nl_table_lock);
	struct netlink_table *tbl = &nl_table[sk->sk_protocol];
	if (!tbl->listeners || group == 0 || group > tbl->groups)
		return 0;
	return test_bit(group - 1, tbl->listeners);
}

int netlink_unicast(struct sock *ssk, struct sk_buff *skb, u32 portid, int nonblock)
{
	struct sock *sk = netlink_lookup(sock_net(ssk), ssk->sk_protocol, portid);
	if (!sk) {
		kfree_skb(skb);
		return -ECONNREFUSED;
	}
	if (netlink_is_kernel(sk))
		return netlink_unicast_kernel(sk, skb, ssk);

	if (sk_filter(sk, skb)) {
		int len = skb->len;
		kfree_skb(skb);
		sock_put(sk);
		return len;
	}

	long timeo = sock_sndtimeo(ssk, nonblock);
	struct netlink_sock *nlk = nlk_sk(sk);
	while (netlink_rcv_full(sk, skb) || test_bit(0, &nlk->state)) {
		if (!timeo) {
			if (!ssk || netlink_is_kernel(ssk))
				netlink_overrun(sk);
			sock_put(sk);
			kfree_skb(skb);
			return -EAGAIN;
		}
		/* A user sender waits for the receiver to read. */
		timeo = wait_event_interruptible_timeout(
			nlk->wait, !(netlink_rcv_full(sk, skb) || test_bit(0, &nlk->state)) || sock_flag(sk, SOCK_DEAD),
			timeo);
		if (sock_flag(sk, SOCK_DEAD)) {
			sock_put(sk);
			kfree_skb(skb);
			return -ECONNREFUSED;
		}
		if (signal_pending(current)) {
			sock_put(sk);
			kfree_skb(skb);
			return sock_intr_errno(timeo);
		}
	}
	int ret = __netlink_sendskb(sk, skb);
	sock_put(sk);
	return ret;
}

int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation)
{
	struct netlink_broadcast_data info = {};
	info.exclude_sk = ssk;
	info.net = sock_net(ssk);
	info.portid = portid;
	info.group = group;
	info.allocation = GFP_ATOMIC;
	info.skb = skb;
	NETLINK_CB(skb).dst_group = group;
	{
		Guard<spinlock_t, IrqSave> g(&nl_table_lock);
		struct netlink_sock *nlk;
		list_for_each_entry(nlk, &nl_table[ssk->sk_protocol].mc_list, mc_node)
			do_one_broadcast(&nlk->sk, &info);
	}
	consume_skb(skb);
	if (info.delivery_failure)
		return -ENOBUFS;
	if (info.delivered)
		return 0;
	return -ESRCH;
}

int netlink_set_err(struct sock *ssk, u32 portid, u32 group, int code)
{
	int ret = 0;
	Guard<spinlock_t, IrqSave> g(&nl_table_lock);
	struct netlink_sock *nlk;
	list_for_each_entry(nlk, &nl_table[ssk->sk_protocol].mc_list, mc_node) {
		struct sock *sk = &nlk->sk;
		if (sk == ssk || sock_net(sk) != sock_net(ssk) || nlk->portid == portid)
			continue;
		if (group - 1 >= nlk->ngroups || !test_bit(group - 1, nlk->groups))
			continue;
		if (code == ENOBUFS && (nlk->flags & NETLINK_F_RECV_NO_ENOBUFS)) {
			ret = 1;
			continue;
		}
		WRITE_ONCE(sk->sk_err, code);
		sk_error_report(sk);
	}
	return ret;
}

bool netlink_capable(const struct sk_buff *skb, int cap)
{
	return capable(cap);
}

} // extern "C"

namespace {

int netlink_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	u32 dst_portid, dst_group;
	u32 netlink_skb_flags = 0;

	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;
	if (msg->msg_namelen) {
		auto *addr = (struct sockaddr_nl *)msg->msg_name;
		if (msg->msg_namelen < (int)sizeof(struct sockaddr_nl) || addr->nl_family != AF_NETLINK)
			return -EINVAL;
		dst_portid = addr->nl_pid;
		dst_group = ffs(addr->nl_groups);
		if ((dst_group || dst_portid) && !netlink_allowed(sock, NL_CFG_F_NONROOT_SEND))
			return -EPERM;
		netlink_skb_flags |= NETLINK_SKB_DST;
	} else {
		dst_portid = READ_ONCE(nlk->dst_portid);
		dst_group = READ_ONCE(nlk->dst_group);
	}

	if (!READ_ONCE(nlk->bound)) {
		int err = netlink_autobind(sock);
		if (err)
			return err;
	}

	if (len > (size_t)sk->sk_sndbuf - 32)
		return -EMSGSIZE;
	int err = -ENOBUFS;
	struct sk_buff *skb = alloc_skb(len, GFP_KERNEL);
	if (!skb)
		return err;
	NETLINK_CB(skb) = {};
	NETLINK_CB(skb).portid = nlk->portid;
	NETLINK_CB(skb).dst_group = dst_group;
	NETLINK_CB(skb).flags = netlink_skb_flags;
	if (memcpy_from_msg(skb_put(skb, len), msg, len)) {
		kfree_skb(skb);
		return -EFAULT;
	}
	if (dst_group) {
		refcount_inc(&skb->users);
		netlink_broadcast(sk, skb, dst_portid, dst_group, GFP_KERNEL);
	}
	err = netlink_unicast(sk, skb, dst_portid, msg->msg_flags & MSG_DONTWAIT);
	return err < 0 ? err : (int)len;
}

int netlink_dump(struct sock *sk, bool lock_taken);

void netlink_rcv_wake(struct sock *sk)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	if (skb_queue_empty(&sk->sk_receive_queue))
		clear_bit(0, &nlk->state);
	if (!test_bit(0, &nlk->state))
		wake_up_interruptible(&nlk->wait);
}

int netlink_recvmsg(struct socket *sock, struct msghdr *msg, size_t len, int flags)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	int err;
	struct sk_buff *skb = skb_recv_datagram(sk, flags, &err);
	if (!skb)
		goto out;

	{
		/* Remember the largest read for sizing later dump parts. */
		size_t max = len < 32768 ? len : 32768;
		if (max > nlk->max_recvmsg_len)
			nlk->max_recvmsg_len = max;
	}
	{
		int copied = skb->len;
		if ((size_t)copied > len) {
			msg->msg_flags |= MSG_TRUNC;
			copied = len;
		}
		err = skb_copy_datagram_msg(skb, 0, msg, copied);
		if (msg->msg_name) {
			auto *addr = (struct sockaddr_nl *)msg->msg_name;
			addr->nl_family = AF_NETLINK;
			addr->nl_pad = 0;
			addr->nl_pid = NETLINK_CB(skb).portid;
			addr->nl_groups = NETLINK_CB(skb).dst_group ? 1U << (NETLINK_CB(skb).dst_group - 1) : 0;
			msg->msg_namelen = sizeof(*addr);
		}
		if (nlk->flags & NETLINK_F_RECV_PKTINFO) {
			struct nl_pktinfo info = {NETLINK_CB(skb).dst_group};
			put_cmsg(msg, SOL_NETLINK, NETLINK_PKTINFO, sizeof(info), &info);
		}
		if (flags & MSG_TRUNC)
			copied = skb->len;
		skb_free_datagram(sk, skb);
		if (READ_ONCE(nlk->cb_running) && atomic_read(&sk->sk_backlog.rmem_alloc) <= sk->sk_rcvbuf / 2) {
			int ret = netlink_dump(sk, false);
			if (ret) {
				WRITE_ONCE(sk->sk_err, -ret);
				sk_error_report(sk);
			}
		}
		if (!err)
			err = copied;
	}
out:
	netlink_rcv_wake(sk);
	return err;
}

int netlink_setsockopt(struct socket *sock, int level, int optname, sockptr_t optval, unsigned int optlen)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	unsigned int val = 0;
	if (level != SOL_NETLINK)
		return -ENOPROTOOPT;
	if (optlen >= sizeof(int) && copy_from_sockptr(&val, optval, sizeof(val)))
		return -EFAULT;

	auto flag = [&](unsigned long bit) {
		if (val)
			nlk->flags |= bit;
		else
			nlk->flags &= ~bit;
		return 0;
	};
	switch (optname) {
	case NETLINK_PKTINFO:
		return flag(NETLINK_F_RECV_PKTINFO);
	case NETLINK_ADD_MEMBERSHIP:
	case NETLINK_DROP_MEMBERSHIP: {
		if (!netlink_allowed(sock, NL_CFG_F_NONROOT_RECV))
			return -EPERM;
		int err = netlink_realloc_groups(sk);
		if (err)
			return err;
		if (!val || val - 1 >= nlk->ngroups)
			return -EINVAL;
		if (optname == NETLINK_ADD_MEMBERSHIP && nlk->netlink_bind) {
			err = nlk->netlink_bind(sock_net(sk), val);
			if (err)
				return err;
		}
		{
			Guard<spinlock_t, IrqSave> g(&nl_table_lock);
			bool was = test_bit(val - 1, nlk->groups);
			bool now = optname == NETLINK_ADD_MEMBERSHIP;
			if (now)
				__set_bit(val - 1, nlk->groups);
			else
				__clear_bit(val - 1, nlk->groups);
			netlink_update_subscriptions_locked(sk, nlk->subscriptions + (int)now - (int)was);
		}
		if (optname == NETLINK_DROP_MEMBERSHIP && nlk->netlink_unbind)
			nlk->netlink_unbind(sock_net(sk), val);
		return 0;
	}
	case NETLINK_BROADCAST_ERROR:
		return flag(NETLINK_F_BROADCAST_SEND_ERROR);
	case NETLINK_NO_ENOBUFS:
		if (val) {
			nlk->flags |= NETLINK_F_RECV_NO_ENOBUFS;
			clear_bit(0, &nlk->state);
			wake_up_interruptible(&nlk->wait);
		} else {
			nlk->flags &= ~NETLINK_F_RECV_NO_ENOBUFS;
		}
		return 0;
	case NETLINK_LISTEN_ALL_NSID:
		return val ? -EPERM : 0;
	case NETLINK_CAP_ACK:
		return flag(NETLINK_F_CAP_ACK);
	case NETLINK_EXT_ACK:
		return flag(NETLINK_F_EXT_ACK);
	case NETLINK_GET_STRICT_CHK:
		return flag(NETLINK_F_STRICT_CHK);
	default:
		return -ENOPROTOOPT;
	}
}

int netlink_getsockopt(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen)
{
	struct sock *sk = sock->sk;
	struct netlink_sock *nlk = nlk_sk(sk);
	int len;
	if (level != SOL_NETLINK)
		return -ENOPROTOOPT;
	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;

	if (optname == NETLINK_LIST_MEMBERSHIPS) {
		Guard<spinlock_t, IrqSave> g(&nl_table_lock);
		unsigned int bytes = bitmap_longs(nlk->ngroups) * sizeof(long);
		bytes = (nlk->ngroups + 31) / 32 * 4;
		for (unsigned int pos = 0; pos * 8 < nlk->ngroups && pos + 4 <= (unsigned)len; pos += 4) {
			u32 word = (u32)(nlk->groups[pos / sizeof(long)] >> (pos % sizeof(long) * 8));
			if (put_user(word, (u32 __user *)(optval + pos)))
				return -EFAULT;
		}
		if (put_user((int)bytes, optlen))
			return -EFAULT;
		return 0;
	}

	unsigned long bit;
	switch (optname) {
	case NETLINK_PKTINFO:
		bit = NETLINK_F_RECV_PKTINFO;
		break;
	case NETLINK_BROADCAST_ERROR:
		bit = NETLINK_F_BROADCAST_SEND_ERROR;
		break;
	case NETLINK_NO_ENOBUFS:
		bit = NETLINK_F_RECV_NO_ENOBUFS;
		break;
	case NETLINK_CAP_ACK:
		bit = NETLINK_F_CAP_ACK;
		break;
	case NETLINK_EXT_ACK:
		bit = NETLINK_F_EXT_ACK;
		break;
	case NETLINK_GET_STRICT_CHK:
		bit = NETLINK_F_STRICT_CHK;
		break;
	case NETLINK_LISTEN_ALL_NSID:
		bit = 0;
		break;
	default:
		return -ENOPROTOOPT;
	}
	if (len < (int)sizeof(int))
		return -EINVAL;
	int val = bit && (nlk->flags & bit) ? 1 : 0;
	if (put_user((int)sizeof(int), optlen) || put_user(val, (int __user *)optval))
		return -EFAULT;
	return 0;
}

/* ---- acknowledgements ---- */

size_t netlink_ack_tlv_len(struct netlink_sock *nlk, int err, const struct netlink_ext_ack *extack)
{
	size_t tlvlen = 0;
	if (!extack || !(nlk->flags & NETLINK_F_EXT_ACK))
		return 0;
	if (extack->_msg)
		tlvlen += nla_total_size(strlen(extack->_msg) + 1);
	if (extack->cookie_len)
		tlvlen += nla_total_size(extack->cookie_len);
	if (!err)
		return tlvlen;
	if (extack->bad_attr)
		tlvlen += nla_total_size(sizeof(u32));
	/* Until policy dumps: a failing policy entry is not described. */
	if (extack->miss_type)
		tlvlen += nla_total_size(sizeof(u32));
	if (extack->miss_nest)
		tlvlen += nla_total_size(sizeof(u32));
	return tlvlen;
}

bool nlmsg_ptr_inside(const struct nlmsghdr *nlh, const void *p)
{
	return (const u8 *)p >= (const u8 *)nlh + NLMSG_HDRLEN && (const u8 *)p < (const u8 *)nlh + nlh->nlmsg_len;
}

void netlink_ack_tlv_fill(struct sk_buff *skb, const struct nlmsghdr *nlh, int err,
			  const struct netlink_ext_ack *extack)
{
	if (extack->_msg)
		WARN_ON(nla_put_string(skb, NLMSGERR_ATTR_MSG, extack->_msg));
	if (extack->cookie_len)
		WARN_ON(nla_put(skb, NLMSGERR_ATTR_COOKIE, extack->cookie_len, extack->cookie));
	if (!err)
		return;
	if (extack->bad_attr && !WARN_ON(!nlmsg_ptr_inside(nlh, extack->bad_attr)))
		WARN_ON(nla_put_u32(skb, NLMSGERR_ATTR_OFFS, (const u8 *)extack->bad_attr - (const u8 *)nlh));
	if (extack->miss_type)
		WARN_ON(nla_put_u32(skb, NLMSGERR_ATTR_MISS_TYPE, extack->miss_type));
	if (extack->miss_nest && !WARN_ON(!nlmsg_ptr_inside(nlh, extack->miss_nest)))
		WARN_ON(nla_put_u32(skb, NLMSGERR_ATTR_MISS_NEST, (const u8 *)extack->miss_nest - (const u8 *)nlh));
}

} // namespace

extern "C" void netlink_ack(struct sk_buff *in_skb, struct nlmsghdr *nlh, int err,
			    const struct netlink_ext_ack *extack)
{
	struct sock *ssk = NETLINK_CB(in_skb).sk;
	struct netlink_sock *nlk = nlk_sk(ssk);
	size_t payload = sizeof(struct nlmsgerr);
	unsigned int flags = NLM_F_CAPPED;
	if (err && !(nlk->flags & NETLINK_F_CAP_ACK)) {
		payload += nlmsg_len(nlh);
		flags = 0;
	}
	size_t tlvlen = netlink_ack_tlv_len(nlk, err, extack);
	if (tlvlen)
		flags |= NLM_F_ACK_TLVS;

	struct sk_buff *skb = nlmsg_new(payload + tlvlen, GFP_KERNEL);
	struct nlmsghdr *rep;
	struct nlmsgerr *errmsg;
	if (!skb)
		goto err_skb;
	rep = nlmsg_put(skb, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, NLMSG_ERROR, sizeof(*errmsg), flags);
	if (!rep)
		goto err_bad_put;
	errmsg = (struct nlmsgerr *)nlmsg_data(rep);
	errmsg->error = err;
	errmsg->msg = *nlh;
	if (!(flags & NLM_F_CAPPED)) {
		/* The request's payload follows its header in the reply. */
		if (nla_put_nohdr(skb, nlmsg_len(nlh), nlmsg_data(nlh)))
			goto err_bad_put;
	}
	if (tlvlen)
		netlink_ack_tlv_fill(skb, nlh, err, extack);
	nlmsg_end(skb, rep);
	netlink_unicast(in_skb->sk, skb, NETLINK_CB(in_skb).portid, MSG_DONTWAIT);
	return;

err_bad_put:
	kfree_skb(skb);
err_skb:
	WRITE_ONCE(NETLINK_CB(in_skb).sk->sk_err, ENOBUFS);
	sk_error_report(NETLINK_CB(in_skb).sk);
}

extern "C" int netlink_rcv_skb(struct sk_buff *skb,
			       int (*cb)(struct sk_buff *, struct nlmsghdr *, struct netlink_ext_ack *))
{
	while (skb->len >= (unsigned)nlmsg_total_size(0)) {
		struct netlink_ext_ack extack = {};
		auto *nlh = (struct nlmsghdr *)skb->data;
		int err = 0;
		if (nlh->nlmsg_len < NLMSG_HDRLEN || skb->len < nlh->nlmsg_len)
			return 0;
		if ((nlh->nlmsg_flags & NLM_F_REQUEST) && nlh->nlmsg_type >= NLMSG_MIN_TYPE) {
			err = cb(skb, nlh, &extack);
			if (err == -EINTR)
				goto skip;
		}
		if (nlh->nlmsg_flags & NLM_F_ACK || err)
			netlink_ack(skb, nlh, err, &extack);
	skip:
		unsigned int msglen = NLMSG_ALIGN(nlh->nlmsg_len);
		if (msglen > skb->len)
			msglen = skb->len;
		skb_pull(skb, msglen);
	}
	return 0;
}

extern "C" int nlmsg_notify(struct sock *sk, struct sk_buff *skb, u32 portid, unsigned int group, int report,
			    gfp_t flags)
{
	int err = 0;
	if (group) {
		int exclude_portid = 0;
		if (report) {
			refcount_inc(&skb->users);
			exclude_portid = portid;
		}
		err = netlink_broadcast(sk, skb, exclude_portid, group, flags);
		if (err == -ESRCH)
			err = 0;
	}
	if (report) {
		int err2 = netlink_unicast(sk, skb, portid, MSG_DONTWAIT);
		if (!err)
			err = err2 > 0 ? 0 : err2;
	}
	return err;
}

extern "C" bool netlink_strict_get_check(struct sk_buff *skb)
{
	return nlk_sk(NETLINK_CB(skb).sk)->flags & NETLINK_F_STRICT_CHK;
}

/* ---- dumps ---- */

namespace {

int netlink_dump(struct sock *sk, bool lock_taken)
{
	struct netlink_sock *nlk = nlk_sk(sk);
	struct netlink_callback *cb = &nlk->cb;
	struct netlink_ext_ack extack = {};
	if (!lock_taken)
		mutex_lock(&nlk->nl_cb_mutex);
	if (!nlk->cb_running) {
		mutex_unlock(&nlk->nl_cb_mutex);
		return -EINVAL;
	}

	size_t alloc_min_size = cb->min_dump_alloc > NLMSG_GOODSIZE ? cb->min_dump_alloc : NLMSG_GOODSIZE;
	size_t alloc_size = alloc_min_size;
	struct sk_buff *skb = nullptr;
	if (alloc_min_size < nlk->max_recvmsg_len) {
		alloc_size = nlk->max_recvmsg_len;
		skb = alloc_skb(alloc_size, (GFP_KERNEL & ~__GFP_DIRECT_RECLAIM) | __GFP_NOWARN | __GFP_NORETRY);
	}
	if (!skb) {
		alloc_size = alloc_min_size;
		skb = alloc_skb(alloc_size, GFP_KERNEL);
	}
	if (!skb) {
		mutex_unlock(&nlk->nl_cb_mutex);
		return -ENOBUFS;
	}
	skb_reserve(skb, skb_tailroom(skb) - alloc_size);
	NETLINK_CB(skb) = {};

	if (atomic_read(&sk->sk_backlog.rmem_alloc) + (int)skb->truesize >= sk->sk_rcvbuf &&
	    !skb_queue_empty(&sk->sk_receive_queue)) {
		mutex_unlock(&nlk->nl_cb_mutex);
		kfree_skb(skb);
		return -ENOBUFS;
	}

	if (nlk->dump_done_errno > 0) {
		cb->extack = &extack;
		nlk->dump_done_errno = cb->dump(skb, cb);
		cb->extack = nullptr;
		if (nlk->dump_done_errno == -EMSGSIZE && skb->len)
			nlk->dump_done_errno = skb->len;
	}

	if (nlk->dump_done_errno > 0 || skb_tailroom(skb) < nlmsg_total_size(sizeof(nlk->dump_done_errno))) {
		mutex_unlock(&nlk->nl_cb_mutex);
		if (sk_filter(sk, skb))
			kfree_skb(skb);
		else
			__netlink_sendskb(sk, skb);
		return 0;
	}

	struct nlmsghdr *nlh = nlmsg_put(skb, cb->nlh->nlmsg_pid, cb->nlh->nlmsg_seq, NLMSG_DONE,
					 sizeof(nlk->dump_done_errno), NLM_F_MULTI | cb->answer_flags);
	if (cb->prev_seq && cb->seq != cb->prev_seq)
		nlh->nlmsg_flags |= NLM_F_DUMP_INTR;
	cb->prev_seq = cb->seq;
	memcpy(nlmsg_data(nlh), &nlk->dump_done_errno, sizeof(nlk->dump_done_errno));

	size_t tlvlen = netlink_ack_tlv_len(nlk, nlk->dump_done_errno, &extack);
	if (tlvlen) {
		nlh->nlmsg_flags |= NLM_F_ACK_TLVS;
		if ((size_t)skb_tailroom(skb) >= tlvlen) {
			netlink_ack_tlv_fill(skb, cb->nlh, nlk->dump_done_errno, &extack);
			nlmsg_end(skb, nlh);
		}
	}

	if (sk_filter(sk, skb))
		kfree_skb(skb);
	else
		__netlink_sendskb(sk, skb);
	netlink_dump_finish(nlk);
	mutex_unlock(&nlk->nl_cb_mutex);
	return 0;
}

} // namespace

extern "C" int __netlink_dump_start(struct sock *ssk, struct sk_buff *skb, const struct nlmsghdr *nlh,
				    struct netlink_dump_control *control)
{
	refcount_inc(&skb->users);
	struct sock *sk = netlink_lookup(sock_net(ssk), ssk->sk_protocol, NETLINK_CB(skb).portid);
	if (!sk) {
		kfree_skb(skb);
		return -ECONNREFUSED;
	}
	struct netlink_sock *nlk = nlk_sk(sk);
	mutex_lock(&nlk->nl_cb_mutex);
	int ret;
	if (nlk->cb_running) {
		ret = -EBUSY;
		goto error_unlock;
	}
	{
		struct netlink_callback *cb = &nlk->cb;
		memset(cb, 0, sizeof(*cb));
		cb->dump = control->dump;
		cb->done = control->done;
		cb->nlh = nlh;
		cb->data = control->data;
		cb->module = control->module;
		cb->min_dump_alloc = control->min_dump_alloc;
		cb->flags = control->flags;
		cb->skb = skb;
		cb->strict_check = nlk->flags & NETLINK_F_STRICT_CHK;
		if (control->start) {
			cb->extack = control->extack;
			ret = control->start(cb);
			cb->extack = nullptr;
			if (ret)
				goto error_unlock;
		}
	}
	nlk->cb_running = true;
	nlk->dump_done_errno = INT_MAX;
	ret = netlink_dump(sk, true);
	sock_put(sk);
	if (ret)
		return ret;
	return -EINTR;

error_unlock:
	nlk->cb.skb = nullptr;
	mutex_unlock(&nlk->nl_cb_mutex);
	sock_put(sk);
	kfree_skb(skb);
	return ret;
}

/* ---- kernel sockets ---- */

namespace {

void netlink_data_ready(struct sock *) { BUG(); }

} // namespace

extern "C" struct sock *__netlink_kernel_create(struct net *net, int unit, struct module *module,
						struct netlink_kernel_cfg *cfg)
{
	if (unit < 0 || unit >= MAX_LINKS)
		return nullptr;
	struct socket *sock;
	if (sock_create_lite(PF_NETLINK, SOCK_DGRAM, unit, &sock))
		return nullptr;
	if (__netlink_create(net, sock, unit, 1) < 0)
		goto out_sock_release_nosk;

	{
		struct sock *sk = sock->sk;
		struct netlink_sock *nlk = nlk_sk(sk);
		unsigned int groups = cfg && cfg->groups >= 32 ? cfg->groups : 32;
		auto *listeners = (unsigned long *)kzalloc(bitmap_longs(groups) * sizeof(long), GFP_KERNEL);
		if (!listeners)
			goto out_sock_release;
		sk->sk_data_ready = netlink_data_ready;
		if (cfg && cfg->input)
			nlk->netlink_rcv = cfg->input;
		nlk->flags |= NETLINK_F_KERNEL_SOCKET;

		Guard<spinlock_t, IrqSave> g(&nl_table_lock);
		struct netlink_table *tbl = &nl_table[unit];
		list_add_tail(&nlk->node, &tbl->socks);
		if (!tbl->registered) {
			tbl->groups = groups;
			tbl->listeners = listeners;
			tbl->bind = cfg ? cfg->bind : nullptr;
			tbl->unbind = cfg ? cfg->unbind : nullptr;
			tbl->release = cfg ? cfg->release : nullptr;
			tbl->flags = cfg ? cfg->flags : 0;
			tbl->registered = 1;
			netlink_update_listeners_locked(unit);
		} else {
			kfree(listeners);
			tbl->registered++;
		}
		return sk;
	}

out_sock_release:
	netlink_release(sock);
out_sock_release_nosk:
	sock_release(sock);
	return nullptr;
}

extern "C" void netlink_kernel_release(struct sock *sk)
{
	if (!sk)
		return;
	struct socket *sock = sk->sk_socket;
	netlink_release(sock);
	sock_release(sock);
}

extern "C" struct sock *netlink_getsockbyfilp(struct file *filp)
{
	struct socket *sock = sock_from_file(filp);
	if (!sock)
		return (struct sock *)ERR_PTR(-ENOTSOCK);
	struct sock *sk = sock->sk;
	if (!sk || sk->sk_family != AF_NETLINK)
		return (struct sock *)ERR_PTR(-EINVAL);
	sock_hold(sk);
	return sk;
}

namespace {

__poll_t netlink_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
	return datagram_poll(file, sock, wait);
}

const struct proto_ops netlink_ops = {
	.family = PF_NETLINK,
	.owner = nullptr,
	.release = netlink_release,
	.bind = netlink_bind,
	.connect = netlink_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = netlink_getname,
	.poll = netlink_poll,
	.ioctl = sock_no_ioctl,
	.compat_ioctl = nullptr,
	.gettstamp = nullptr,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.setsockopt = netlink_setsockopt,
	.getsockopt = netlink_getsockopt,
	.show_fdinfo = nullptr,
	.sendmsg = netlink_sendmsg,
	.recvmsg = netlink_recvmsg,
	.mmap = sock_no_mmap,
	.splice_read = nullptr,
	.splice_eof = nullptr,
	.set_peek_off = nullptr,
	.peek_len = nullptr,
	.read_sock = nullptr,
	.read_skb = nullptr,
	.sendmsg_locked = nullptr,
	.set_rcvlowat = nullptr,
};

const struct net_proto_family netlink_family_ops = {
	.family = PF_NETLINK,
	.create = netlink_create,
	.owner = nullptr,
};

/* The user-socket protocol has no kernel side but stays registered. */
int __init netlink_proto_init(void)
{
	int err = proto_register(&netlink_proto, 0);
	if (err)
		return err;
	for (int i = 0; i < MAX_LINKS; i++) {
		INIT_LIST_HEAD(&nl_table[i].socks);
		INIT_LIST_HEAD(&nl_table[i].mc_list);
	}
	nl_table[NETLINK_USERSOCK].groups = 32;
	nl_table[NETLINK_USERSOCK].listeners = (unsigned long *)kzalloc(sizeof(long), GFP_KERNEL);
	if (!nl_table[NETLINK_USERSOCK].listeners)
		panic("netlink_add_usersock_entry: Cannot allocate listeners\n");
	nl_table[NETLINK_USERSOCK].registered = 1;
	nl_table[NETLINK_USERSOCK].flags = NL_CFG_F_NONROOT_SEND;
	return sock_register(&netlink_family_ops);
}

} // namespace

core_initcall(netlink_proto_init);
