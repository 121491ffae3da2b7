/* Route queries over routing netlink: the route a given packet would
 * take, answered as a route message, and the learned exceptions a FIB
 * dump of cloned routes adds. */
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/ip.h>
#include <korvu/ip_fib.h>
#include <korvu/jiffies.h>
#include <korvu/lwtunnel.h>
#include <korvu/netlink.h>
#include <korvu/rcupdate.h>
#include <korvu/route.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/uidgid.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/udp.h>

#include "fib_internal.h"

namespace {

/* A packet shaped like the one asked about, so that the lookups and the
 * multipath hash see its addresses, protocol and ports. */
struct sk_buff *inet_rtm_getroute_build_skb(__be32 src, __be32 dst, u8 ip_proto, __be16 sport, __be16 dport)
{
	struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
	struct iphdr *iph;

	if (!skb)
		return nullptr;
	skb_reset_mac_header(skb);
	skb_reset_network_header(skb);
	skb->protocol = htons(ETH_P_IP);
	iph = (struct iphdr *)skb_put_zero(skb, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->frag_off = 0;
	iph->protocol = ip_proto;
	iph->saddr = src;
	iph->daddr = dst;
	skb_set_transport_header(skb, (int)skb->len);

	switch (ip_proto) {
	case IPPROTO_UDP: {
		auto *udph = (struct udphdr *)skb_put_zero(skb, sizeof(struct udphdr));
		udph->source = sport;
		udph->dest = dport;
		udph->len = htons(sizeof(struct udphdr));
		udph->check = 0;
		break;
	}
	case IPPROTO_TCP: {
		/* Ports, data offset 5 and RST: the smallest segment a
		 * flow dissector accepts as TCP. */
		auto *th = (u8 *)skb_put_zero(skb, 20);
		memcpy(th, &sport, 2);
		memcpy(th + 2, &dport, 2);
		th[12] = 5 << 4;
		th[13] = 0x04;
		/* The pseudo-header's sum, as a sender leaves it for the
		 * device to finish. */
		__sum16 check = (__sum16)~csum_tcpudp_magic(src, dst, 20, IPPROTO_TCP, 0);
		memcpy(th + 16, &check, 2);
		break;
	}
	case IPPROTO_ICMP: {
		auto *icmph = (u8 *)skb_put_zero(skb, 8);
		icmph[0] = 8; /* echo request */
		icmph[1] = 0;
		break;
	}
	}
	return skb;
}

int inet_rtm_valid_getroute_req(struct sk_buff *skb, const struct nlmsghdr *nlh, struct nlattr **tb,
				struct netlink_ext_ack *extack)
{
	struct rtmsg *rtm;

	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(*rtm))) {
		NL_SET_ERR_MSG(extack, "ipv4: Invalid header for route get request");
		return -EINVAL;
	}
	if (!netlink_strict_get_check(skb))
		return nlmsg_parse_deprecated(nlh, sizeof(*rtm), tb, RTA_MAX, rtm_ipv4_policy, extack);

	rtm = (struct rtmsg *)nlmsg_data(nlh);
	if ((rtm->rtm_src_len && rtm->rtm_src_len != 32) || (rtm->rtm_dst_len && rtm->rtm_dst_len != 32) ||
	    rtm->rtm_table || rtm->rtm_protocol || rtm->rtm_scope || rtm->rtm_type) {
		NL_SET_ERR_MSG(extack, "ipv4: Invalid values in header for route get request");
		return -EINVAL;
	}
	if (rtm->rtm_flags & ~(RTM_F_NOTIFY | RTM_F_LOOKUP_TABLE | RTM_F_FIB_MATCH)) {
		NL_SET_ERR_MSG(extack, "ipv4: Unsupported rtm_flags for route get request");
		return -EINVAL;
	}
	int err = nlmsg_parse_deprecated_strict(nlh, sizeof(*rtm), tb, RTA_MAX, rtm_ipv4_policy, extack);
	if (err)
		return err;
	if ((tb[RTA_SRC] && !rtm->rtm_src_len) || (tb[RTA_DST] && !rtm->rtm_dst_len)) {
		NL_SET_ERR_MSG(extack, "ipv4: rtm_src_len and rtm_dst_len must be 32 for IPv4");
		return -EINVAL;
	}
	for (int i = 0; i <= RTA_MAX; i++) {
		if (!tb[i])
			continue;
		switch (i) {
		case RTA_IIF:
		case RTA_OIF:
		case RTA_SRC:
		case RTA_DST:
		case RTA_IP_PROTO:
		case RTA_SPORT:
		case RTA_DPORT:
		case RTA_MARK:
		case RTA_UID:
			break;
		default:
			NL_SET_ERR_MSG(extack, "ipv4: Unsupported attribute in route get request");
			return -EINVAL;
		}
	}
	return 0;
}

/* The offload marks of the alias the lookup matched, for a FIB-match
 * answer. */
void fib_match_alias_marks(struct fib_rt_info *fri, const struct fib_result *res)
{
	struct fib_alias *fa;
	u8 slen = (u8)(32 - fri->dst_len);

	if (!res->fa_head)
		return;
	hlist_for_each_entry_rcu(fa, res->fa_head, fa_list) {
		if (fa->fa_slen == slen && fa->tb_id == fri->tb_id && fa->fa_dscp == fri->dscp &&
		    fa->fa_info == res->fi && fa->fa_type == fri->type) {
			fri->offload = READ_ONCE(fa->offload);
			fri->trap = READ_ONCE(fa->trap);
			fri->offload_failed = READ_ONCE(fa->offload_failed);
			break;
		}
	}
}

/* Adds one message per live exception of one next hop; *fa_index counts
 * every exception seen, so that a split dump resumes after the last one
 * sent. */
int fnhe_dump_bucket(struct net *net, struct sk_buff *skb, struct netlink_callback *cb, u32 table_id,
		     struct fnhe_hash_bucket *bucket, int genid, int *fa_index, int fa_start, unsigned int flags)
{
	for (int i = 0; i < FNHE_HASH_SIZE; i++) {
		struct fib_nh_exception *fnhe;

		for (fnhe = rcu_dereference(bucket[i].chain); fnhe; fnhe = rcu_dereference(fnhe->fnhe_next)) {
			struct rtable *rt;
			int err;

			if (*fa_index < fa_start)
				goto next;
			if (fnhe->fnhe_genid != genid)
				goto next;
			if (fnhe->fnhe_expires && time_after(jiffies, fnhe->fnhe_expires))
				goto next;
			rt = rcu_dereference(fnhe->fnhe_rth_input);
			if (!rt)
				rt = rcu_dereference(fnhe->fnhe_rth_output);
			if (!rt)
				goto next;
			err = rt_fill_info(net, fnhe->fnhe_daddr, 0, rt, table_id, 0, nullptr, skb,
					   NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, flags);
			if (err)
				return err;
next:
			(*fa_index)++;
		}
	}
	return 0;
}

} // namespace

extern "C" {

int rt_fill_info(struct net *net, __be32 dst, __be32 src, struct rtable *rt, u32 table_id, dscp_t dscp,
		 struct flowi4 *fl4, struct sk_buff *skb, u32 portid, u32 seq, unsigned int flags)
{
	u32 metrics[RTAX_MAX];
	struct nlmsghdr *nlh;
	unsigned long expires = 0;
	struct rtmsg *r;
	u32 error;

	nlh = nlmsg_put(skb, portid, seq, RTM_NEWROUTE, sizeof(*r), flags);
	if (!nlh)
		return -EMSGSIZE;

	r = (struct rtmsg *)nlmsg_data(nlh);
	r->rtm_family = AF_INET;
	r->rtm_dst_len = 32;
	r->rtm_src_len = 0;
	r->rtm_tos = inet_dscp_to_dsfield(dscp);
	r->rtm_table = table_id < 256 ? (unsigned char)table_id : (unsigned char)RT_TABLE_COMPAT;
	if (nla_put_u32(skb, RTA_TABLE, table_id))
		goto nla_put_failure;
	r->rtm_type = (unsigned char)rt->rt_type;
	r->rtm_scope = RT_SCOPE_UNIVERSE;
	r->rtm_protocol = RTPROT_UNSPEC;
	r->rtm_flags = (rt->rt_flags & ~0xFFFFU) | RTM_F_CLONED;
	if (rt->rt_flags & RTCF_NOTIFY)
		r->rtm_flags |= RTM_F_NOTIFY;
	/* Only a query's own packet carries IP control data; a dump
	 * buffer's control block is netlink's. */
	if (fl4 && (IPCB(skb)->flags & IPSKB_DOREDIRECT))
		r->rtm_flags |= RTCF_DOREDIRECT;

	if (nla_put_u32(skb, RTA_DST, (__force u32)dst))
		goto nla_put_failure;
	if (src) {
		r->rtm_src_len = 32;
		if (nla_put_u32(skb, RTA_SRC, (__force u32)src))
			goto nla_put_failure;
	}
	if (rt->dst.dev && nla_put_u32(skb, RTA_OIF, (u32)rt->dst.dev->ifindex))
		goto nla_put_failure;
	if (rt->dst.lwtstate && lwtunnel_fill_encap(skb, rt->dst.lwtstate, RTA_ENCAP, RTA_ENCAP_TYPE) < 0)
		goto nla_put_failure;
	if (rt->dst.tclassid && nla_put_u32(skb, RTA_FLOW, rt->dst.tclassid))
		goto nla_put_failure;
	if (fl4 && !rt_is_input_route(rt) && fl4->saddr != src) {
		if (nla_put_u32(skb, RTA_PREFSRC, (__force u32)fl4->saddr))
			goto nla_put_failure;
	}
	if (rt->rt_uses_gateway) {
		if (rt->rt_gw_family == AF_INET) {
			if (nla_put_u32(skb, RTA_GATEWAY, (__force u32)rt->rt_gw4))
				goto nla_put_failure;
		} else if (rt->rt_gw_family == AF_INET6) {
			int alen = sizeof(struct in6_addr);
			struct nlattr *nla = nla_reserve(skb, RTA_VIA, alen + 2);
			struct rtvia *via;

			if (!nla)
				goto nla_put_failure;
			via = (struct rtvia *)nla_data(nla);
			via->rtvia_family = AF_INET6;
			memcpy(via->rtvia_addr, &rt->rt_gw6, alen);
		}
	}

	if (rt->dst.expires) {
		unsigned long now = jiffies;

		expires = time_before(now, rt->dst.expires) ? rt->dst.expires - now : 0;
	}
	memcpy(metrics, dst_metrics_ptr(&rt->dst), sizeof(metrics));
	/* A learned path MTU shows only while it lasts. */
	if (rt->rt_pmtu && expires)
		metrics[RTAX_MTU - 1] = rt->rt_pmtu;
	if (rt->rt_mtu_locked && expires)
		metrics[RTAX_LOCK - 1] |= 1U << RTAX_MTU;
	if (rtnetlink_put_metrics(skb, metrics) < 0)
		goto nla_put_failure;

	if (fl4) {
		if (fl4->flowi4_mark && nla_put_u32(skb, RTA_MARK, fl4->flowi4_mark))
			goto nla_put_failure;
		if (uid_valid(fl4->flowi4_uid) &&
		    nla_put_u32(skb, RTA_UID, from_kuid_munged(current_user_ns(), fl4->flowi4_uid)))
			goto nla_put_failure;
		/* Until IPv4 multicast routing: no multicast forwarding
		 * exists to answer for a group, so an input entry always
		 * reports its input interface. */
		if (rt_is_input_route(rt) && nla_put_u32(skb, RTA_IIF, (u32)fl4->flowi4_iif))
			goto nla_put_failure;
	}

	error = (u32)(int)rt->dst.error;
	if (rtnl_put_cacheinfo(skb, &rt->dst, 0, (long)expires, error) < 0)
		goto nla_put_failure;
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

int fib_dump_info_fnhe(struct sk_buff *skb, struct netlink_callback *cb, u32 table_id, struct fib_info *fi,
		       int *fa_index, int fa_start, unsigned int flags)
{
	struct net *net = sock_net(cb->skb->sk);
	int nhsel, genid = fnhe_genid(net);

	for (nhsel = 0; nhsel < fib_info_nhc_count(fi); nhsel++) {
		struct fib_nh_common *nhc = fib_info_nhc(fi, nhsel);
		struct fnhe_hash_bucket *bucket;
		int err;

		if (!nhc || (nhc->nhc_flags & RTNH_F_DEAD))
			continue;
		rcu_read_lock();
		bucket = rcu_dereference(nhc->nhc_exceptions);
		err = 0;
		if (bucket)
			err = fnhe_dump_bucket(net, skb, cb, table_id, bucket, genid, fa_index, fa_start, flags);
		rcu_read_unlock();
		if (err)
			return err;
	}
	return 0;
}

int inet_rtm_getroute(struct sk_buff *in_skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(in_skb->sk);
	struct nlattr *tb[RTA_MAX + 1] = {};
	u32 table_id = RT_TABLE_MAIN;
	__be16 sport = 0, dport = 0;
	struct fib_result res = {};
	u8 ip_proto = IPPROTO_UDP;
	struct rtable *rt = nullptr;
	struct sk_buff *skb;
	struct rtmsg *rtm;
	struct flowi4 fl4 = {};
	__be32 dst = 0, src = 0;
	kuid_t uid;
	u32 iif;
	int err;
	int mark;

	err = inet_rtm_valid_getroute_req(in_skb, nlh, tb, extack);
	if (err < 0)
		return err;

	rtm = (struct rtmsg *)nlmsg_data(nlh);
	src = tb[RTA_SRC] ? nla_get_in_addr(tb[RTA_SRC]) : 0;
	dst = tb[RTA_DST] ? nla_get_in_addr(tb[RTA_DST]) : 0;
	iif = tb[RTA_IIF] ? nla_get_u32(tb[RTA_IIF]) : 0;
	mark = tb[RTA_MARK] ? (int)nla_get_u32(tb[RTA_MARK]) : 0;
	if (tb[RTA_UID])
		uid = make_kuid(current_user_ns(), nla_get_u32(tb[RTA_UID]));
	else if (iif)
		uid = INVALID_UID;
	else
		uid = in_skb->sk ? in_skb->sk->sk_uid : current_uid();
	if (tb[RTA_IP_PROTO]) {
		err = rtm_getroute_parse_ip_proto(tb[RTA_IP_PROTO], &ip_proto, AF_INET, extack);
		if (err)
			return err;
	}
	if (tb[RTA_SPORT])
		sport = (__be16)nla_get_u16(tb[RTA_SPORT]);
	if (tb[RTA_DPORT])
		dport = (__be16)nla_get_u16(tb[RTA_DPORT]);

	skb = inet_rtm_getroute_build_skb(src, dst, ip_proto, sport, dport);
	if (!skb)
		return -ENOBUFS;

	fl4.daddr = dst;
	fl4.saddr = src;
	fl4.flowi4_tos = rtm->rtm_tos & IPTOS_RT_MASK;
	fl4.flowi4_oif = tb[RTA_OIF] ? (int)nla_get_u32(tb[RTA_OIF]) : 0;
	fl4.flowi4_mark = (u32)mark;
	fl4.flowi4_uid = uid;
	if (sport)
		fl4.fl4_sport = sport;
	if (dport)
		fl4.fl4_dport = dport;
	fl4.flowi4_proto = ip_proto;

	rcu_read_lock();
	if (iif) {
		struct net_device *dev = dev_get_by_index_rcu(net, (int)iif);

		if (!dev) {
			err = -ENODEV;
			goto errout_rcu;
		}
		fl4.flowi4_iif = (int)iif;
		skb->dev = dev;
		skb->mark = (u32)mark;
		if (ipv4_is_multicast(dst))
			err = ip_route_input_noref(skb, dst, src, rtm->rtm_tos, dev);
		else
			err = ip_route_input_slow(skb, dst, src, rtm->rtm_tos, dev, &res);
		rt = skb_rtable(skb);
		if (err == 0 && rt->dst.error)
			err = -rt->dst.error;
	} else {
		fl4.flowi4_iif = LOOPBACK_IFINDEX;
		skb->dev = net->loopback_dev;
		rt = ip_route_output_key_hash_rcu(net, &fl4, &res, skb);
		err = 0;
		if (IS_ERR(rt))
			err = (int)PTR_ERR(rt);
		else
			skb_dst_set(skb, &rt->dst);
	}
	if (err)
		goto errout_rcu;

	if (rtm->rtm_flags & RTM_F_NOTIFY)
		rt->rt_flags |= RTCF_NOTIFY;
	if (rtm->rtm_flags & RTM_F_LOOKUP_TABLE)
		table_id = res.table ? res.table->tb_id : 0;

	/* The packet's buffer carries the answer. */
	skb_trim(skb, 0);
	skb_reset_network_header(skb);
	skb_reset_transport_header(skb);
	skb_reset_mac_header(skb);

	if (rtm->rtm_flags & RTM_F_FIB_MATCH) {
		struct fib_rt_info fri = {};

		if (!res.fi) {
			err = fib_props[res.type].error;
			if (!err)
				err = -EHOSTUNREACH;
			goto errout_rcu;
		}
		fri.fi = res.fi;
		fri.tb_id = table_id;
		fri.dst = res.prefix;
		fri.dst_len = res.prefixlen;
		fri.dscp = res.dscp;
		fri.type = (u8)rt->rt_type;
		fib_match_alias_marks(&fri, &res);
		err = fib_dump_info(skb, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, RTM_NEWROUTE, &fri, 0);
	} else {
		err = rt_fill_info(net, dst, src, rt, table_id, res.dscp, &fl4, skb, NETLINK_CB(in_skb).portid,
				   nlh->nlmsg_seq, 0);
	}
	if (err < 0)
		goto errout_rcu;
	rcu_read_unlock();
	return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);

errout_rcu:
	rcu_read_unlock();
	kfree_skb(skb);
	return err;
}

} // extern "C"
