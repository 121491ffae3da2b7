/* Routes over routing netlink: requests to add and delete routes, dumps
 * of the tables, the message that describes one route, and the
 * FIB-lookup socket that answers a single table lookup. */
#include <korvu/addrconf.h>
#include <korvu/bottom_half.h>
#include <korvu/errno.h>
#include <korvu/inetdevice.h>
#include <korvu/ip_fib.h>
#include <korvu/lwtunnel.h>
#include <korvu/netlink.h>
#include <korvu/printk.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/tcp.h>
#include <uapi/korvu/netlink.h>
#include <uapi/korvu/socket.h>

#include "fib_internal.h"

/* The FIB-lookup protocol's request and answer. */
struct fib_result_nl {
	// The request and the answer share one buffer. The fl_ fields and tb_id_in are read by
	// nl_fib_lookup, which writes its findings into the others.
	__be32 fl_addr;
	u32 fl_mark;
	unsigned char fl_tos;
	unsigned char fl_scope;
	// One byte wide, so this protocol reaches only tables numbered up to 255.
	unsigned char tb_id_in;
	unsigned char tb_id;
	unsigned char prefixlen;
	unsigned char nh_sel;
	unsigned char type;
	unsigned char scope;
	int err;
};
// User space sees both layouts; here 4 + 4 + 8 single bytes + 4 make 20.
static_assert(sizeof(struct fib_result_nl) == 20);
static_assert(sizeof(struct rtmsg) == 12);

#define NETLINK_FIB_LOOKUP 10

// Attributes from strict_start_type on are validated strictly even by the deprecated parsers,
// which are lenient with the older ones. For RTA_MULTIPATH the length is a minimum, room for one
// rtnexthop; an empty entry checks nothing, so its reader must check the size.
const struct nla_policy rtm_ipv4_policy[RTA_MAX + 1] = {
	[RTA_UNSPEC] = {.strict_start_type = RTA_DPORT + 1},
	[RTA_DST] = {.type = NLA_U32},
	[RTA_SRC] = {.type = NLA_U32},
	[RTA_IIF] = {.type = NLA_U32},
	[RTA_OIF] = {.type = NLA_U32},
	[RTA_GATEWAY] = {.type = NLA_U32},
	[RTA_PRIORITY] = {.type = NLA_U32},
	[RTA_PREFSRC] = {.type = NLA_U32},
	[RTA_METRICS] = {.type = NLA_NESTED},
	[RTA_MULTIPATH] = {.len = sizeof(struct rtnexthop)},
	[RTA_PROTOINFO] = {},
	[RTA_FLOW] = {.type = NLA_U32},
	[RTA_CACHEINFO] = {},
	[RTA_SESSION] = {},
	[RTA_MP_ALGO] = {},
	[RTA_TABLE] = {.type = NLA_U32},
	[RTA_MARK] = {.type = NLA_U32},
	[RTA_MFC_STATS] = {},
	[RTA_VIA] = {},
	[RTA_NEWDST] = {},
	[RTA_PREF] = {},
	[RTA_ENCAP_TYPE] = {.type = NLA_U16},
	[RTA_ENCAP] = {.type = NLA_NESTED},
	[RTA_EXPIRES] = {},
	[RTA_PAD] = {},
	[RTA_UID] = {.type = NLA_U32},
	[RTA_TTL_PROPAGATE] = {},
	[RTA_IP_PROTO] = {.type = NLA_U8},
	[RTA_SPORT] = {.type = NLA_U16},
	[RTA_DPORT] = {.type = NLA_U16},
	[RTA_NH_ID] = {.type = NLA_U32},
};

// The 4-byte header and the payload, rounded up to 4: payloads of 2 and 4 both take 8 bytes, and
// 16 takes 20.
static size_t nla_total(size_t payload) { return NLA_ALIGN(NLA_HDRLEN + payload); }

// Has to cover whatever fib_dump_info may write, because rtmsg_fib allocates exactly this much and
// warns when it falls short. An attribute added there needs its share here.
size_t fib_nlmsg_size(struct fib_info *fi)
{
	// The four plain values are table, destination, priority and preferred source; after them come
	// the congestion algorithm's name and a full set of metrics.
	size_t payload = NLMSG_ALIGN(sizeof(struct rtmsg)) + nla_total(4) + nla_total(4) + nla_total(4) +
			 nla_total(4) + nla_total(TCP_CA_NAME_MAX) + nla_total(RTAX_MAX * nla_total(4));
	unsigned int nhs = fib_info_nhc_count(fi);

	if (fi->nh)
		payload += nla_total(4);
	if (nhs) {
		size_t nh_encapsize = 0;
		/* Each path: an rtnexthop, its gateway, realm and device. */
		size_t nhsize = nla_total(sizeof(struct rtnexthop)) + nla_total(16) + nla_total(4) + nla_total(4);

		// Encapsulation sizes differ from path to path, so they are summed apart from the fixed
		// part; the extra 2-byte payload is the encapsulation type.
		for (unsigned int i = 0; i < nhs; i++) {
			struct fib_nh_common *nhc = fib_info_nhc(fi, i);

			if (nhc && nhc->nhc_lwtstate)
				nh_encapsize += lwtunnel_get_encap_size(nhc->nhc_lwtstate) + nla_total(2);
		}
		// With two paths the fixed part is 12 + 20 + 8 + 8 = 48 bytes each, and nla_total(96)
		// gives 100.
		payload += nla_total(nhs * nhsize) + nh_encapsize;
	}
	return payload;
}

extern "C" {

// Writes a path's gateway, device and encapsulation, and ORs its state into *flags, which the
// caller must have initialised. skip_oif is for multipath entries, whose rtnexthop already holds
// the interface index. After -EMSGSIZE, attributes already written stay in the message until the
// caller cancels it.
int fib_nexthop_info(struct sk_buff *skb, const struct fib_nh_common *nhc, u8 rt_family, unsigned char *flags,
		     bool skip_oif)
{
	if (nhc->nhc_flags & RTNH_F_DEAD)
		*flags |= RTNH_F_DEAD;
	if (nhc->nhc_flags & RTNH_F_LINKDOWN) {
		*flags |= RTNH_F_LINKDOWN;
		// Keeps the device's IPv4 or IPv6 configuration from being freed while its link-down
		// setting is read.
		rcu_read_lock();
		if (nhc->nhc_family == AF_INET) {
			if (nhc->nhc_dev && fib_ignore_linkdown(nhc->nhc_dev))
				*flags |= RTNH_F_DEAD;
		} else {
			/* A device without IPv6 configuration counts as
			 * ignoring link-down routes. */
			const struct inet6_dev *idev = nhc->nhc_dev ? __in6_dev_get(nhc->nhc_dev) : nullptr;
			if (!idev || READ_ONCE(idev->cnf.ignore_routes_with_linkdown))
				*flags |= RTNH_F_DEAD;
		}
		rcu_read_unlock();
	}

	switch (nhc->nhc_gw_family) {
	case AF_INET:
		if (nla_put_u32(skb, RTA_GATEWAY, (__force u32)nhc->nhc_gw.ipv4))
			return -EMSGSIZE;
		break;
	case AF_INET6:
		// In an IPv4 route RTA_GATEWAY is a 4-byte address, so an IPv6 gateway travels as RTA_VIA:
		// a 2-byte family and 16 bytes of address, 18 in all.
		if (rt_family == AF_INET6) {
			if (nla_put(skb, RTA_GATEWAY, 16, &nhc->nhc_gw.ipv6))
				return -EMSGSIZE;
		} else {
			const int alen = sizeof(struct in6_addr);
			struct nlattr *nla = nla_reserve(skb, RTA_VIA, alen + (int)sizeof(u16));
			struct rtvia *via;

			if (!nla)
				return -EMSGSIZE;
			via = (struct rtvia *)nla_data(nla);
			via->rtvia_family = AF_INET6;
			memcpy(via->rtvia_addr, &nhc->nhc_gw.ipv6, alen);
		}
		break;
	}

	*flags |= (nhc->nhc_flags & (RTNH_F_ONLINK | RTNH_F_OFFLOAD | RTNH_F_TRAP));
	if (!skip_oif && nhc->nhc_dev && nla_put_u32(skb, RTA_OIF, nhc->nhc_dev->ifindex))
		return -EMSGSIZE;
	if (nhc->nhc_lwtstate && lwtunnel_fill_encap(skb, nhc->nhc_lwtstate, RTA_ENCAP, RTA_ENCAP_TYPE) < 0)
		return -EMSGSIZE;
	return 0;
}

int fib_add_nexthop(struct sk_buff *skb, const struct fib_nh_common *nhc, int nh_weight, u8 rt_family,
		    u32 nh_tclassid)
{
	const struct net_device *dev = nhc->nhc_dev;
	struct rtnexthop *rtnh;
	unsigned char flags = 0;

	// An rtnexthop carries its own length field, so it is reserved without an attribute header.
	rtnh = (struct rtnexthop *)nla_reserve_nohdr(skb, sizeof(*rtnh));
	if (!rtnh)
		return -EMSGSIZE;
	// Stored as one less than the weight: 1 becomes 0 and 256 becomes 255, the most the byte
	// holds.
	rtnh->rtnh_hops = (unsigned char)(nh_weight - 1);
	rtnh->rtnh_ifindex = dev ? dev->ifindex : 0;

	if (fib_nexthop_info(skb, nhc, rt_family, &flags, true) < 0)
		return -EMSGSIZE;
	rtnh->rtnh_flags = flags;
	if (nh_tclassid && nla_put_u32(skb, RTA_FLOW, nh_tclassid))
		return -EMSGSIZE;
	// The length includes the attributes behind the structure, so it can be set only after the
	// last of them is written.
	rtnh->rtnh_len = (unsigned short)(skb_tail_pointer(skb) - (unsigned char *)rtnh);
	return 0;
}

} // extern "C"

// A failure leaves the nest open; fib_dump_info then cancels the whole message, nest included.
static int fib_add_multipath(struct sk_buff *skb, struct fib_info *fi)
{
	struct nlattr *mp = nla_nest_start(skb, RTA_MULTIPATH);

	if (!mp)
		return -EMSGSIZE;
	for (int i = 0; i < fib_info_nhc_count(fi); i++) {
		struct fib_nh_common *nhc = fib_info_nhc(fi, i);
		int weight;
		u32 tclassid;

		if (!nhc)
			return -EMSGSIZE;
		weight = nhc->nhc_weight;
		tclassid = fib_nhc_tclassid(nhc);
		/* A group's paths weigh what the group gives its members,
		 * and carry no realm. */
		if (fi->nh) {
			// A nexthop object that is not a group has a single path, which gets weight 1.
			weight = fi->nh->is_group ? nexthop_group(fi->nh)->nh_entries[i].weight : 1;
			tclassid = 0;
		}
		if (fib_add_nexthop(skb, nhc, weight, AF_INET, tclassid) < 0)
			return -EMSGSIZE;
	}
	nla_nest_end(skb, mp);
	return 0;
}

extern "C" {

// Builds one complete route message or leaves the buffer as it was, returning -EMSGSIZE. A dump
// can therefore send what already fits and repeat this route in the next buffer.
int fib_dump_info(struct sk_buff *skb, u32 portid, u32 seq, int event, const struct fib_rt_info *fri,
		  unsigned int flags)
{
	unsigned int nhs = fib_info_nhc_count(fri->fi);
	struct fib_info *fi = fri->fi;
	u32 tb_id = fri->tb_id;
	struct nlmsghdr *nlh;
	struct rtmsg *rtm;

	nlh = nlmsg_put(skb, portid, seq, event, sizeof(*rtm), flags);
	if (!nlh)
		return -EMSGSIZE;

	rtm = (struct rtmsg *)nlmsg_data(nlh);
	rtm->rtm_family = AF_INET;
	rtm->rtm_dst_len = (unsigned char)fri->dst_len;
	rtm->rtm_src_len = 0;
	rtm->rtm_tos = inet_dscp_to_dsfield(fri->dscp);
	// The header has one byte for the table: 254 fits, while 300 shows as RT_TABLE_COMPAT and is
	// read from RTA_TABLE.
	rtm->rtm_table = tb_id < 256 ? (unsigned char)tb_id : (unsigned char)RT_TABLE_COMPAT;
	if (nla_put_u32(skb, RTA_TABLE, tb_id))
		goto nla_put_failure;
	rtm->rtm_type = fri->type;
	rtm->rtm_flags = fi->fib_flags;
	rtm->rtm_scope = fi->fib_scope;
	rtm->rtm_protocol = fi->fib_protocol;

	// A default route has prefix length 0 and is sent without RTA_DST.
	if (rtm->rtm_dst_len && nla_put_u32(skb, RTA_DST, (__force u32)fri->dst))
		goto nla_put_failure;
	if (fi->fib_priority && nla_put_u32(skb, RTA_PRIORITY, fi->fib_priority))
		goto nla_put_failure;
	if (rtnetlink_put_metrics(skb, (u32 *)fi->fib_metrics->metrics) < 0)
		goto nla_put_failure;
	if (fi->fib_prefsrc && nla_put_u32(skb, RTA_PREFSRC, (__force u32)fi->fib_prefsrc))
		goto nla_put_failure;

	if (fi->nh) {
		if (nla_put_u32(skb, RTA_NH_ID, fi->nh->id))
			goto nla_put_failure;
		// The object decides here, overriding the type stored with the route.
		if (nexthop_is_blackhole(fi->nh))
			rtm->rtm_type = RTN_BLACKHOLE;
		/* Old tools that know no objects still see the paths. */
		if (!READ_ONCE(fi->fib_net->ipv4.sysctl_nexthop_compat_mode))
			goto offload;
	}

	// A single path is written flat into the message; otherwise the paths are nested in
	// RTA_MULTIPATH.
	if (nhs == 1) {
		const struct fib_nh_common *nhc = fib_info_nhc(fi, 0);
		unsigned char nh_flags = 0;

		if (fib_nexthop_info(skb, nhc, AF_INET, &nh_flags, false) < 0)
			goto nla_put_failure;
		// Replaces the fib_flags stored earlier, which remain in the message only when this branch
		// is not taken.
		rtm->rtm_flags = nh_flags;
		if (nhc->nhc_family == AF_INET) {
			u32 tclassid = fib_nhc_tclassid(nhc);

			if (tclassid && nla_put_u32(skb, RTA_FLOW, tclassid))
				goto nla_put_failure;
		}
	} else if (fib_add_multipath(skb, fi) < 0) {
		goto nla_put_failure;
	}

// The offload bits are ORed in last, so the assignment in the single-path branch cannot wipe them
// out.
offload:
	if (fri->offload)
		rtm->rtm_flags |= RTM_F_OFFLOAD;
	if (fri->trap)
		rtm->rtm_flags |= RTM_F_TRAP;
	if (fri->offload_failed)
		rtm->rtm_flags |= RTM_F_OFFLOAD_FAILED;
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	// Trims the buffer back to the start of this message, keeping earlier ones.
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// Tells listeners on the IPv4 route group about one added, changed or removed route. info may be
// null, in which case the namespace comes from the route and the port and sequence number are 0.
void rtmsg_fib(int event, __be32 key, struct fib_alias *fa, int dst_len, u32 tb_id, const struct nl_info *info,
	       unsigned int nlm_flags)
{
	struct fib_rt_info fri;
	struct sk_buff *skb;
	// Reusing the request's sequence number lets the requester match the notification to its
	// request.
	u32 seq = info && info->nlh ? info->nlh->nlmsg_seq : 0;
	struct net *net = info && info->nl_net ? info->nl_net : fa->fa_info->fib_net;
	int err = -ENOBUFS;

	/* A namespace whose routing socket is not there (not yet made, or
	 * already gone while its tables are torn down) has no listener. */
	if (!net->rtnl)
		return;
	skb = nlmsg_new(fib_nlmsg_size(fa->fa_info), GFP_KERNEL);
	if (!skb)
		goto errout;

	fri.fi = fa->fa_info;
	fri.tb_id = tb_id;
	fri.dst = key;
	fri.dst_len = dst_len;
	fri.dscp = fa->fa_dscp;
	fri.type = fa->fa_type;
	fri.offload = READ_ONCE(fa->offload);
	fri.trap = READ_ONCE(fa->trap);
	fri.offload_failed = READ_ONCE(fa->offload_failed);
	fri.unused = 0;
	err = fib_dump_info(skb, info ? info->portid : 0, seq, event, &fri, nlm_flags);
	if (err < 0) {
		/* The size estimate was wrong. */
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, info ? info->portid : 0, RTNLGRP_IPV4_ROUTE, info ? info->nlh : nullptr, GFP_KERNEL);
	return;
errout:
	// Listeners see an error on their sockets, so they can learn that a notification was lost.
	rtnl_set_sk_err(net, RTNLGRP_IPV4_ROUTE, err);
}

// Translates a request into cfg without copying its nested parts: the metrics, multipath and
// encapsulation pointers lead into the message itself. cfg is therefore good only as long as nlh
// is, and fc_mx must not be freed here, unlike the block built for the ioctls.
int rtm_to_fib_config(struct net *net, struct sk_buff *skb, struct nlmsghdr *nlh, struct fib_config *cfg,
		      struct netlink_ext_ack *extack)
{
	bool has_gw = false, has_via = false;
	struct nlattr *attr;
	int err, remaining;
	struct rtmsg *rtm;

	err = nlmsg_validate_deprecated(nlh, sizeof(*rtm), RTA_MAX, rtm_ipv4_policy, extack);
	if (err < 0)
		return err;

	memset(cfg, 0, sizeof(*cfg));
	rtm = (struct rtmsg *)nlmsg_data(nlh);

	// The low two bits of the byte belong to ECN: 0x10 is accepted, 0x11 refused.
	if (rtm->rtm_tos & 0x03) {
		NL_SET_ERR_MSG(extack, "Invalid dsfield (tos): ECN bits must be 0");
		return -EINVAL;
	}
	cfg->fc_dscp = inet_dsfield_to_dscp(rtm->rtm_tos);
	cfg->fc_dst_len = rtm->rtm_dst_len;
	// Holds only one byte; an RTA_TABLE attribute replaces it in the loop below.
	cfg->fc_table = rtm->rtm_table;
	cfg->fc_protocol = rtm->rtm_protocol;
	cfg->fc_scope = rtm->rtm_scope;
	cfg->fc_type = rtm->rtm_type;
	cfg->fc_flags = rtm->rtm_flags;
	cfg->fc_nlflags = nlh->nlmsg_flags;
	cfg->fc_nlinfo.portid = NETLINK_CB(skb).portid;
	cfg->fc_nlinfo.nlh = nlh;
	cfg->fc_nlinfo.nl_net = net;

	if (cfg->fc_type > RTN_MAX) {
		NL_SET_ERR_MSG(extack, "Invalid route type");
		return -EINVAL;
	}

	nlmsg_for_each_attr(attr, nlh, sizeof(struct rtmsg), remaining) {
		switch (nla_type(attr)) {
		case RTA_DST:
			cfg->fc_dst = nla_get_in_addr(attr);
			break;
		case RTA_OIF:
			cfg->fc_oif = (int)nla_get_u32(attr);
			break;
		case RTA_GATEWAY:
			has_gw = true;
			cfg->fc_gw4 = nla_get_in_addr(attr);
			// A zero gateway sets no family and so counts as none, yet has_gw still makes it clash
			// with RTA_VIA.
			if (cfg->fc_gw4)
				cfg->fc_gw_family = AF_INET;
			break;
		case RTA_VIA:
			has_via = true;
			err = fib_gw_from_via(cfg, attr, extack);
			if (err)
				return err;
			break;
		case RTA_PRIORITY:
			cfg->fc_priority = nla_get_u32(attr);
			break;
		case RTA_PREFSRC:
			cfg->fc_prefsrc = nla_get_in_addr(attr);
			break;
		case RTA_METRICS:
			cfg->fc_mx = (struct nlattr *)nla_data(attr);
			cfg->fc_mx_len = nla_len(attr);
			break;
		case RTA_MULTIPATH:
			err = lwtunnel_valid_encap_type_attr((struct nlattr *)nla_data(attr), nla_len(attr), extack);
			if (err < 0)
				return err;
			cfg->fc_mp = (struct rtnexthop *)nla_data(attr);
			cfg->fc_mp_len = nla_len(attr);
			break;
		case RTA_FLOW:
			cfg->fc_flow = nla_get_u32(attr);
			break;
		case RTA_TABLE:
			cfg->fc_table = nla_get_u32(attr);
			break;
		case RTA_ENCAP:
			cfg->fc_encap = attr;
			break;
		case RTA_ENCAP_TYPE:
			cfg->fc_encap_type = nla_get_u16(attr);
			err = lwtunnel_valid_encap_type(cfg->fc_encap_type, extack);
			if (err < 0)
				return err;
			break;
		case RTA_NH_ID:
			cfg->fc_nh_id = nla_get_u32(attr);
			break;
		}
	}

	if (cfg->fc_dst_len > 32) {
		NL_SET_ERR_MSG(extack, "Invalid prefix length");
		return -EINVAL;
	}
	if (cfg->fc_dst_len < 32 && (ntohl(cfg->fc_dst) << cfg->fc_dst_len)) {
		NL_SET_ERR_MSG(extack, "Invalid prefix for given prefix length");
		return -EINVAL;
	}
	// The id names an object that supplies the path, so a path described in the request as well
	// would be ambiguous.
	if (cfg->fc_nh_id) {
		if (cfg->fc_oif || cfg->fc_gw_family || cfg->fc_encap || cfg->fc_mp) {
			NL_SET_ERR_MSG(extack, "Nexthop attributes and nexthop id are mutually exclusive");
			return -EINVAL;
		}
	}
	if (has_gw && has_via) {
		NL_SET_ERR_MSG(extack, "Nexthop configuration can not contain both GATEWAY and VIA");
		return -EINVAL;
	}
	// Waits until the attributes are read, since 0 in both places means the main table.
	if (!cfg->fc_table)
		cfg->fc_table = RT_TABLE_MAIN;
	return 0;
}

int inet_rtm_newroute(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	struct fib_config cfg;
	struct fib_table *tb;
	int err;

	err = rtm_to_fib_config(net, skb, nlh, &cfg, extack);
	if (err < 0)
		return err;
	tb = fib_new_table(net, cfg.fc_table);
	if (!tb)
		return -ENOBUFS;
	err = fib_table_insert(net, tb, &cfg, extack);
	// Set only after a successful insert; no code here clears it again, not even a delete.
	if (!err && cfg.fc_type == RTN_LOCAL)
		net->ipv4.fib_has_custom_local_routes = true;
	return err;
}

int inet_rtm_delroute(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	struct fib_config cfg;
	struct fib_table *tb;
	int err;

	err = rtm_to_fib_config(net, skb, nlh, &cfg, extack);
	if (err < 0)
		return err;
	// Checked first so that an unknown id gets its own message instead of looking like a missing
	// route.
	if (cfg.fc_nh_id && !nexthop_find_by_id(net, cfg.fc_nh_id)) {
		NL_SET_ERR_MSG(extack, "Nexthop id does not exist");
		return -EINVAL;
	}
	// Looks up without creating, so deleting from an unknown table leaves no empty table behind.
	tb = fib_get_table(net, cfg.fc_table);
	if (!tb) {
		NL_SET_ERR_MSG(extack, "FIB table does not exist");
		return -ESRCH;
	}
	return fib_table_delete(net, tb, &cfg, extack);
}

// Turns a strictly checked dump request into a filter. The caller sets both dump_routes and
// dump_exceptions beforehand, and this function clears one of them.
int ip_valid_fib_dump_req(struct net *net, const struct nlmsghdr *nlh, struct fib_dump_filter *filter,
			  struct netlink_callback *cb)
{
	struct netlink_ext_ack *extack = cb->extack;
	struct nlattr *tb[RTA_MAX + 1];
	struct rtmsg *rtm;
	int err;

	if (filter->rtnl_held)
		ASSERT_RTNL();
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(*rtm))) {
		NL_SET_ERR_MSG(extack, "Invalid header for FIB dump request");
		return -EINVAL;
	}
	rtm = (struct rtmsg *)nlmsg_data(nlh);
	// These fields cannot narrow a dump, so a nonzero value is refused rather than silently
	// ignored.
	if (rtm->rtm_dst_len || rtm->rtm_src_len || rtm->rtm_tos || rtm->rtm_scope) {
		NL_SET_ERR_MSG(extack, "Invalid values in header for FIB dump request");
		return -EINVAL;
	}
	if (rtm->rtm_flags & ~(RTM_F_CLONED | RTM_F_PREFIX)) {
		NL_SET_ERR_MSG(extack, "Invalid flags for FIB dump request");
		return -EINVAL;
	}
	// Cloned entries are the cached exceptions, so asking for them excludes the routes, and the
	// reverse.
	if (rtm->rtm_flags & RTM_F_CLONED)
		filter->dump_routes = false;
	else
		filter->dump_exceptions = false;

	filter->flags = rtm->rtm_flags;
	filter->protocol = rtm->rtm_protocol;
	filter->rt_type = rtm->rtm_type;
	filter->table_id = rtm->rtm_table;

	err = nlmsg_parse_deprecated_strict(nlh, sizeof(*rtm), tb, RTA_MAX, rtm_ipv4_policy, extack);
	if (err < 0)
		return err;

	for (int i = 0; i <= RTA_MAX; ++i) {
		int ifindex;

		if (!tb[i])
			continue;
		switch (i) {
		case RTA_TABLE:
			filter->table_id = nla_get_u32(tb[i]);
			break;
		case RTA_OIF:
			ifindex = (int)nla_get_u32(tb[i]);
			// Neither lookup takes a reference. Without RTNL the caller must be inside an RCU read
			// section, and the device pointer is good only until that section ends.
			if (filter->rtnl_held)
				filter->dev = __dev_get_by_index(net, ifindex);
			else
				filter->dev = dev_get_by_index_rcu(net, ifindex);
			if (!filter->dev)
				return -ENODEV;
			break;
		default:
			NL_SET_ERR_MSG(extack, "Unsupported attribute in dump request");
			return -EINVAL;
		}
	}

	// The flag in the answers tells the requester that this is not the full set of routes.
	if (filter->flags || filter->protocol || filter->rt_type || filter->table_id || filter->dev) {
		filter->filter_set = true;
		cb->answer_flags = NLM_F_DUMP_FILTERED;
	}
	return 0;
}

// Called again and again until the dump is finished, keeping its place in cb->args: bucket in 0,
// table within the bucket in 1, and the position inside a table from 2 on. The filter is rebuilt
// from the request on every call, with rtnl_held false, so RCU protects the tables and the
// filter's device.
int inet_dump_fib(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct fib_dump_filter filter = {};
	const struct nlmsghdr *nlh = cb->nlh;
	struct net *net = sock_net(skb->sk);
	unsigned int e = 0, s_e;
	struct fib_table *tb;
	struct hlist_head *head;
	int dumped = 0, err = 0;
	unsigned int h, s_h;

	filter.dump_routes = true;
	filter.dump_exceptions = true;
	rcu_read_lock();
	if (cb->strict_check) {
		err = ip_valid_fib_dump_req(net, nlh, &filter, cb);
		if (err < 0)
			goto unlock;
	} else if (nlmsg_len(nlh) >= (int)sizeof(struct rtmsg)) {
		// Without strict checking only these two flags are honoured; other header values are
		// ignored.
		struct rtmsg *rtm = (struct rtmsg *)nlmsg_data(nlh);

		filter.flags = rtm->rtm_flags & (RTM_F_PREFIX | RTM_F_CLONED);
	}

	/* IPv4 has no prefix routes of that kind. */
	if (filter.flags & RTM_F_PREFIX)
		goto unlock;

	if (filter.table_id) {
		tb = fib_get_table(net, filter.table_id);
		if (!tb) {
			// A dump over several families must not fail just because IPv4 lacks the table, so
			// this case ends quietly with 0.
			if (((const struct rtgenmsg *)nlmsg_data(cb->nlh))->rtgen_family != PF_INET)
				goto unlock;
			NL_SET_ERR_MSG(cb->extack, "ipv4: FIB table does not exist");
			err = -ENOENT;
			goto unlock;
		}
		err = fib_table_dump(tb, skb, cb, &filter);
		// Routes already in the buffer are sent first, so their length is returned instead of the
		// error.
		if (err < 0 && skb->len)
			err = (int)skb->len;
		goto unlock;
	}

	s_h = (unsigned int)cb->args[0];
	s_e = (unsigned int)cb->args[1];
	err = 0;
	// The saved table index applies only to the bucket where the last call stopped, so it is
	// cleared for the following ones.
	for (h = s_h; h < FIB_TABLE_HASHSZ; h++, s_e = 0) {
		e = 0;
		head = &net->ipv4.fib_table_hash[h];
		hlist_for_each_entry_rcu(tb, head, tb_hlist) {
			if (e < s_e)
				goto next;
			// Once a table is finished in this call, its inner position must not carry over to the
			// next. The first table dumped keeps its saved position, which is how it resumes.
			if (dumped)
				memset(&cb->args[2], 0, sizeof(cb->args) - 2 * sizeof(cb->args[0]));
			err = fib_table_dump(tb, skb, cb, &filter);
			if (err < 0) {
				/* A full buffer goes out; the next call resumes. */
				if (skb->len)
					err = (int)skb->len;
				goto out;
			}
			dumped = 1;
next:
			e++;
		}
	}
out:
	// If the third table of bucket 1 filled the buffer, 1 and 2 are saved, and the next call
	// passes over the tables at 0 and 1. After a full pass h equals FIB_TABLE_HASHSZ, so another
	// call visits no table.
	cb->args[1] = e;
	cb->args[0] = h;
unlock:
	rcu_read_unlock();
	return err;
}

} // extern "C"

// Searches only the table named in the request, with no policy rules, and reports through
// frn->err, since it returns nothing itself.
static void nl_fib_lookup(struct net *net, struct fib_result_nl *frn)
{
	struct fib_result res;
	struct flowi4 fl4;
	struct fib_table *tb;

	memset(&fl4, 0, sizeof(fl4));
	fl4.daddr = frn->fl_addr;
	fl4.flowi4_mark = frn->fl_mark;
	// Clears the two ECN bits, which play no part in routing: 0x13 is looked up as 0x10.
	fl4.flowi4_tos = frn->fl_tos & ~0x03;
	fl4.flowi4_scope = frn->fl_scope;

	rcu_read_lock();
	tb = fib_get_table(net, frn->tb_id_in);
	// Stays in place as the answer when the table does not exist.
	frn->err = -ENOENT;
	if (tb) {
		local_bh_disable();
		frn->tb_id = (unsigned char)tb->tb_id;
		// NOREF leaves the route's reference count alone, so res may be used only before the RCU
		// section ends.
		frn->err = fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF);
		// res was never initialised, so its fields are read only after a successful lookup.
		if (!frn->err) {
			frn->prefixlen = res.prefixlen;
			frn->nh_sel = res.nh_sel;
			frn->type = res.type;
			frn->scope = res.scope;
		}
		local_bh_enable();
	}
	rcu_read_unlock();
}

static void nl_fib_input(struct sk_buff *skb)
{
	struct net *net = sock_net(skb->sk);
	struct fib_result_nl *frn;
	struct nlmsghdr *nlh;
	u32 portid;

	nlh = (struct nlmsghdr *)skb->data;
	// The first test ensures that a whole header is present before the later ones read its length
	// field. Requests that are too short are dropped without an answer.
	if (skb->len < (unsigned int)nlmsg_total_size(sizeof(*frn)) || skb->len < nlh->nlmsg_len ||
	    nlmsg_len(nlh) < (int)sizeof(*frn))
		return;

	// The caller keeps its own skb, while this clone becomes the reply. A clone shares the packet
	// data, so the answer is written over the request's payload.
	skb = skb_clone(skb, GFP_KERNEL);
	if (!skb)
		return;
	nlh = (struct nlmsghdr *)skb->data;
	frn = (struct fib_result_nl *)nlmsg_data(nlh);
	nl_fib_lookup(net, frn);

	// Saved before it is cleared, because it is the address for the reply; port 0 then marks the
	// kernel as the sender.
	portid = NETLINK_CB(skb).portid;
	NETLINK_CB(skb).portid = 0;
	NETLINK_CB(skb).dst_group = 0;
	// Consumes the clone whether or not delivery succeeds, so it is not freed here. MSG_DONTWAIT
	// keeps a full receiver from blocking the kernel.
	netlink_unicast(net->ipv4.fibnl, skb, portid, MSG_DONTWAIT);
}

// Requests can arrive as soon as the socket exists, each handled by nl_fib_input in the namespace
// of its own socket. On failure fibnl is left unchanged.
int nl_fib_lookup_init(struct net *net)
{
	struct netlink_kernel_cfg cfg = {};
	struct sock *sk;

	cfg.input = nl_fib_input;
	sk = netlink_kernel_create(net, NETLINK_FIB_LOOKUP, &cfg);
	if (!sk)
		return -EAFNOSUPPORT;
	net->ipv4.fibnl = sk;
	return 0;
}

// Releases the socket before clearing the pointer, which would otherwise still lead to it.
void nl_fib_lookup_exit(struct net *net)
{
	netlink_kernel_release(net->ipv4.fibnl);
	net->ipv4.fibnl = nullptr;
}
