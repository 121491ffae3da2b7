// What the in-kernel IPv6 routing-table tests share: entries made by
// hand, added and deleted as route requests without a header do, and a
// FIB and route-message listener.
#pragma once

#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/ip6_fib.h>
#include <korvu/jiffies.h>
#include <korvu/net.h>
#include <korvu/netlink.h>
#include <korvu/notifier.h>
#include <korvu/sched.h>
#include <korvu/socket.h>
#include <korvu/uio.h>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/rtnetlink.h>
#include <uapi/korvu/socket.h>

namespace ip6_fib_ktest_util {

/* A unicast entry of tb; with gw, through fe80::gw. */
inline struct fib6_info *route(struct fib6_table *tb, const struct in6_addr &dst, int plen, u32 metric,
			       u16 gw = 0)
{
	struct fib6_info *rt = fib6_info_alloc(GFP_KERNEL, true);
	if (!rt)
		return nullptr;
	rt->fib6_table = tb;
	rt->fib6_dst.addr = dst;
	rt->fib6_dst.plen = plen;
	rt->fib6_metric = metric;
	rt->fib6_type = RTN_UNICAST;
	/* What every configured next hop has. */
	rt->fib6_nh->nh_common.nhc_weight = 1;
	if (gw) {
		struct in6_addr g = {};
		g.s6_addr[0] = 0xfe;
		g.s6_addr[1] = 0x80;
		g.s6_addr[14] = (u8)(gw >> 8);
		g.s6_addr[15] = (u8)gw;
		rt->fib6_nh->nh_common.nhc_gw_family = AF_INET6;
		rt->fib6_nh->nh_common.nhc_gw.ipv6 = g;
	}
	return rt;
}

inline int add(struct net *net, struct fib6_info *rt)
{
	struct nl_info info = {};
	info.nl_net = net;
	Guard<spinlock_t, Bh> g(&rt->fib6_table->tb6_lock);
	return fib6_add(&rt->fib6_table->tb6_root, rt, &info, nullptr);
}

inline int del(struct net *net, struct fib6_info *rt)
{
	struct nl_info info = {};
	info.nl_net = net;
	Guard<spinlock_t, Bh> g(&rt->fib6_table->tb6_lock);
	return fib6_del(rt, &info);
}

/* What the namespace's FIB listener heard of IPv6 entries. */
struct Seen {
	int replace, append, del, other;
};
inline Seen seen;

inline int fib_event(struct notifier_block *, unsigned long event, void *ptr)
{
	/* Other families replay their state on registration, and so do
	 * IPv6's default rules. */
	if (((struct fib_notifier_info *)ptr)->family != AF_INET6 || event == FIB_EVENT_RULE_ADD ||
	    event == FIB_EVENT_RULE_DEL)
		return NOTIFY_DONE;
	if (event == FIB_EVENT_ENTRY_REPLACE)
		seen.replace++;
	else if (event == FIB_EVENT_ENTRY_APPEND)
		seen.append++;
	else if (event == FIB_EVENT_ENTRY_DEL)
		seen.del++;
	else
		seen.other++;
	return NOTIFY_DONE;
}

inline struct notifier_block fib_nb = {.notifier_call = fib_event};

/* Bound first: broadcasts from the kernel skip port 0. */
inline int join(struct socket *sock, int group)
{
	struct sockaddr_nl any = {.nl_family = AF_NETLINK};
	int err = kernel_bind(sock, (struct sockaddr *)&any, sizeof(any));
	if (err)
		return err;
	return sock->ops->setsockopt(sock, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, KERNEL_SOCKPTR(&group),
				     sizeof(group));
}

/* The type of the next message waiting on sock, or 0 for none. */
/* A change made on another CPU (the collector's timer) may have unlinked
 * its route before its message is queued, so this waits a while for one;
 * 0 when none came. */
inline int next_message(struct socket *sock)
{
	static char buf[2048];
	const unsigned long deadline = jiffies + 2 * HZ;
	int n;

	do {
		struct msghdr in = {};
		struct kvec vec = {buf, sizeof(buf)};

		n = kernel_recvmsg(sock, &in, &vec, 1, sizeof(buf), MSG_DONTWAIT);
		if (n != -EAGAIN)
			break;
		schedule_timeout_uninterruptible(1);
	} while (time_before(jiffies, deadline));
	if (n < (int)sizeof(struct nlmsghdr))
		return 0;
	return ((struct nlmsghdr *)buf)->nlmsg_type;
}

} // namespace ip6_fib_ktest_util
