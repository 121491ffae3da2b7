/* Until IPv6 routes: each namespace gets its null entry (the reject
 * route every empty tree root holds) and the gc interval's default here;
 * every output lookup answers one shared unreachable route
 * (-ENETUNREACH); route messages carry the header, table, destination,
 * source and priority only; multipath groups keep their weights
 * unspread; no next hop has cached exception routes, so there are none
 * to flush or age. Next hops score by interface and router preference
 * alone (no neighbour table is asked, nothing is probed), and the
 * multipath hash mixes addresses, flow label and protocol. A received
 * packet gets no input route (ip6_route_input attaches nothing, and the
 * receive path drops what has none). */
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/ip6_fib.h>
#include <korvu/ip6_route.h>
#include <korvu/jhash.h>
#include <korvu/jiffies.h>
#include <korvu/netdevice.h>
#include <korvu/string.h>
#include <korvu/net_namespace.h>
#include <korvu/netlink.h>
#include <korvu/rtnetlink.h>
#include <korvu/slab.h>
#include <uapi/korvu/route.h>
#include <uapi/korvu/rtnetlink.h>
#include <uapi/korvu/socket.h>

namespace {

int ip6_route_net_init(struct net *net)
{
	struct fib6_info *null_entry = fib6_info_alloc(GFP_KERNEL, false);
	if (!null_entry)
		return -ENOMEM;
	null_entry->fib6_flags = RTF_REJECT | RTF_NONEXTHOP;
	null_entry->fib6_protocol = RTPROT_KERNEL;
	null_entry->fib6_metric = ~0U;
	null_entry->fib6_type = RTN_UNREACHABLE;
	net->ipv6.fib6_null_entry = null_entry;
	net->ipv6.sysctl.ip6_rt_gc_interval = 30 * HZ;
	return 0;
}

void ip6_route_net_exit(struct net *net)
{
	kfree(net->ipv6.fib6_null_entry);
	net->ipv6.fib6_null_entry = nullptr;
}

} // namespace

extern "C" {

struct pernet_operations ip6_route_net_ops = {
	.init = ip6_route_net_init,
	.exit = ip6_route_net_exit,
};

struct dst_entry *ip6_route_output_flags(struct net *, const struct sock *, struct flowi6 *, int)
{
	static struct dst_entry unreachable;
	static bool ready;

	if (!ready) {
		/* The first reference is never dropped. */
		dst_init(&unreachable, &dst_blackhole_ops, nullptr, DST_OBSOLETE_NONE, DST_NOCOUNT);
		unreachable.error = -ENETUNREACH;
		ready = true;
	}
	dst_hold(&unreachable);
	return &unreachable;
}

size_t rt6_nlmsg_size(struct fib6_info *)
{
	return NLMSG_ALIGN(sizeof(struct rtmsg)) + nla_total_size(4) /* RTA_TABLE */ +
	       2 * nla_total_size(16) /* RTA_DST, RTA_SRC */ + nla_total_size(4) /* RTA_PRIORITY */;
}

int rt6_fill_node(struct net *, struct sk_buff *skb, struct fib6_info *rt, struct dst_entry *, struct in6_addr *,
		  struct in6_addr *, int, int type, u32 portid, u32 seq, unsigned int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type, sizeof(struct rtmsg), flags);
	if (!nlh)
		return -EMSGSIZE;

	struct rtmsg *rtm = (struct rtmsg *)nlmsg_data(nlh);
	const u32 table = rt->fib6_table ? rt->fib6_table->tb6_id : RT6_TABLE_MAIN;
	rtm->rtm_family = AF_INET6;
	rtm->rtm_dst_len = (unsigned char)rt->fib6_dst.plen;
	rtm->rtm_src_len = (unsigned char)rt->fib6_src.plen;
	rtm->rtm_tos = 0;
	rtm->rtm_table = table < 256 ? (unsigned char)table : (unsigned char)RT_TABLE_COMPAT;
	rtm->rtm_protocol = rt->fib6_protocol;
	rtm->rtm_scope = RT_SCOPE_UNIVERSE;
	rtm->rtm_type = rt->fib6_type;
	rtm->rtm_flags = 0;
	if (rt->offload)
		rtm->rtm_flags |= RTM_F_OFFLOAD;
	if (rt->trap)
		rtm->rtm_flags |= RTM_F_TRAP;
	if (rt->offload_failed)
		rtm->rtm_flags |= RTM_F_OFFLOAD_FAILED;

	if (nla_put_u32(skb, RTA_TABLE, table) ||
	    (rt->fib6_dst.plen && nla_put(skb, RTA_DST, 16, &rt->fib6_dst.addr)) ||
	    (rt->fib6_src.plen && nla_put(skb, RTA_SRC, 16, &rt->fib6_src.addr)) ||
	    nla_put_u32(skb, RTA_PRIORITY, rt->fib6_metric)) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

void inet6_rt_notify(int event, struct fib6_info *rt, struct nl_info *info, unsigned int nlm_flags)
{
	struct net *net = info->nl_net;
	const u32 seq = info->nlh ? info->nlh->nlmsg_seq : 0;
	int err = -ENOBUFS;

	struct sk_buff *skb = nlmsg_new(rt6_nlmsg_size(rt), GFP_ATOMIC);
	if (!skb)
		goto errout;
	err = rt6_fill_node(net, skb, rt, nullptr, nullptr, nullptr, 0, event, info->portid, seq, nlm_flags);
	if (err < 0) {
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, info->portid, RTNLGRP_IPV6_ROUTE, info->nlh, GFP_ATOMIC);
	return;
errout:
	rtnl_set_sk_err(net, RTNLGRP_IPV6_ROUTE, err);
}

void ip6_route_input(struct sk_buff *) {}

void rt6_multipath_rebalance(struct fib6_info *) {}

void rt6_flush_exceptions_nh(struct fib6_nh *, struct fib6_info *) {}

void rt6_age_exceptions(struct fib6_info *, struct fib6_gc_args *, unsigned long) {}

int rt6_score_route(const struct fib6_nh *nh, u32 fib6_flags, int oif, int strict)
{
	int m = 0;

	if (!oif || (nh->nh_common.nhc_dev && nh->nh_common.nhc_dev->ifindex == oif))
		m = 2;
	else if (strict & RT6_LOOKUP_F_IFACE)
		return RT6_NUD_FAIL_HARD;
	return m | (int)((((fib6_flags >> 27) & 3) ^ 2) << 2);
}

void rt6_probe(struct fib6_nh *) {}

u32 rt6_multipath_hash(const struct net *, const struct flowi6 *fl6, const struct sk_buff *, struct flow_keys *)
{
	u32 words[10];

	memcpy(words, fl6->saddr, 16);
	memcpy(words + 4, fl6->daddr, 16);
	words[8] = fl6->flowlabel;
	words[9] = fl6->flowi6_proto;
	return jhash2(words, 10, 0) >> 1;
}

} // extern "C"
