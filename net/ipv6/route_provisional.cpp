/* Until IPv6 route configuration and route messages: route messages
 * carry the header, table, destination, source and priority only, and
 * route-netlink requests to add, delete or get an IPv6 route are refused
 * with -EOPNOTSUPP. Until device events reach routes: the per-route
 * steps of device up, down, address removal, router loss and MTU change
 * keep every route as it is. */
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/ip6_fib.h>
#include <korvu/ip6_route.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/netlink.h>
#include <korvu/rtnetlink.h>
#include <korvu/slab.h>
#include <uapi/korvu/route.h>
#include <uapi/korvu/rtnetlink.h>
#include <uapi/korvu/socket.h>

extern "C" {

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

int inet6_rtm_newroute(struct sk_buff *, struct nlmsghdr *, struct netlink_ext_ack *) { return -EOPNOTSUPP; }

int inet6_rtm_delroute(struct sk_buff *, struct nlmsghdr *, struct netlink_ext_ack *) { return -EOPNOTSUPP; }

int inet6_rtm_getroute(struct sk_buff *, struct nlmsghdr *, struct netlink_ext_ack *) { return -EOPNOTSUPP; }

int fib6_ifup(struct fib6_info *, void *) { return 0; }

int fib6_ifdown(struct fib6_info *, void *) { return 0; }

int fib6_remove_prefsrc(struct fib6_info *, void *) { return 0; }

int fib6_clean_tohost(struct fib6_info *, void *) { return 0; }

int fib6_nh_mtu_change(struct fib6_nh *, void *) { return 0; }

} // extern "C"
