/* ICMPv6 receive: every message for this host is checked and counted,
 * then handled by type. Echo requests are answered through the control
 * sockets; errors go to the protocol of the packet they quote; neighbour
 * and listener discovery get their own types. Also the start-up that
 * creates the control sockets and registers next header 58, the
 * namespace's net/ipv6/icmp settings and the errno of each error.
 *
 * Handlers run in the receive path under the RCU read lock and share
 * nothing but counters and the namespace's settings, read without locks. */
#define pr_fmt(fmt) "IPv6: " fmt

#include <korvu/addrconf.h>
#include <korvu/bottom_half.h>
#include <korvu/dst.h>
#include <korvu/errno.h>
#include <korvu/icmpv6.h>
#include <korvu/ip6_fib.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/ndisc.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/ping.h>
#include <korvu/printk.h>
#include <korvu/raw.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>
#include <korvu/xfrm.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/in6.h>
#include <uapi/korvu/ipv6_route.h>

#include "icmp_internal.h"

namespace {

/* Bit of flowlabel_reflect: echo replies carry the request's label. */
constexpr int kFlowlabelReflectEcho = 4;

/* What a destination-unreachable code means to a socket. */
struct icmp6_err {
	int err;
	int fatal;
};
constexpr struct icmp6_err tab_unreach[] = {
	{ENETUNREACH, 0},  /* no route */
	{EACCES, 1},	   /* administratively prohibited */
	{EHOSTUNREACH, 0}, /* beyond the scope of the source */
	{EHOSTUNREACH, 0}, /* address unreachable */
	{ECONNREFUSED, 1}, /* port unreachable */
	{EACCES, 1},	   /* source address failed policy */
	{EACCES, 1},	   /* reject route */
};

u8 ipv6_tclass(const struct ipv6hdr *hdr) { return (u8)(hdr->priority << 4 | hdr->flow_lbl[0] >> 4); }

/* Whether the checksum over the pseudo-header and message fails. */
bool icmpv6_checksum_bad(struct sk_buff *skb)
{
	if (skb_csum_unnecessary(skb))
		return false;
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	const __wsum psum =
		(__force __wsum)(u16)~csum_ipv6_magic(&hdr->saddr, &hdr->daddr, skb->len, IPPROTO_ICMPV6, 0);
	return __skb_checksum_validate_complete(skb, true, psum) != 0;
}

/* The drop reason of a pull that failed. */
enum skb_drop_reason pull_reason(struct sk_buff *skb, unsigned int len)
{
	if (likely(len <= skb_headlen(skb)))
		return SKB_NOT_DROPPED_YET;
	if (unlikely(len > skb->len))
		return SKB_DROP_REASON_PKT_TOO_SMALL;
	if (unlikely(!__pskb_pull_tail(skb, (int)(len - skb_headlen(skb)))))
		return SKB_DROP_REASON_NOMEM;
	return SKB_NOT_DROPPED_YET;
}

} // namespace

extern "C" {

int icmpv6_err_convert(u8 type, u8 code, int *err)
{
	int fatal = 0;

	*err = EPROTO;
	switch (type) {
	case ICMPV6_DEST_UNREACH:
		fatal = 1;
		if (code < ARRAY_SIZE(tab_unreach)) {
			*err = tab_unreach[code].err;
			fatal = tab_unreach[code].fatal;
		}
		break;
	case ICMPV6_PKT_TOOBIG:
		*err = EMSGSIZE;
		break;
	case ICMPV6_PARAMPROB:
		*err = EPROTO;
		fatal = 1;
		break;
	case ICMPV6_TIME_EXCEED:
		*err = EHOSTUNREACH;
		break;
	}
	return fatal;
}

enum skb_drop_reason icmpv6_echo_reply(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	const struct icmp6hdr *icmph = icmp6_hdr(skb);
	const struct in6_addr *saddr = nullptr;
	enum skb_drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
	const u32 mark = READ_ONCE(net->ipv6.sysctl.fwmark_reflect) ? skb->mark : 0;
	bool apply_ratelimit = false;
	struct ipcm6_cookie ipc6;
	struct icmp6hdr tmp_hdr;
	struct icmpv6_msg msg;
	struct dst_entry *dst;
	struct flowi6 fl6;
	struct sock *sk;

	if (ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr) && READ_ONCE(net->ipv6.sysctl.icmpv6_echo_ignore_multicast))
		return reason;

	saddr = &ipv6_hdr(skb)->daddr;
	const struct dst_entry *in_dst = skb_dst(skb);
	const bool acast = in_dst && icmpv6_anycast_destination(in_dst, saddr);
	if (acast && READ_ONCE(net->ipv6.sysctl.icmpv6_echo_ignore_anycast))
		return reason;

	/* Only a local unicast destination (or an anycast one, when the
	 * namespace allows it) is the reply's source. */
	const bool local = in_dst && (dst_rt6_info(in_dst)->rt6i_flags & RTF_LOCAL);
	if (!local && !(READ_ONCE(net->ipv6.sysctl.anycast_src_echo_reply) && acast))
		saddr = nullptr;

	const u8 type = icmph->icmp6_type == ICMPV6_EXT_ECHO_REQUEST ? ICMPV6_EXT_ECHO_REPLY : ICMPV6_ECHO_REPLY;
	memcpy(&tmp_hdr, icmph, sizeof(tmp_hdr));
	tmp_hdr.icmp6_type = type;

	memset(&fl6, 0, sizeof(fl6));
	if (READ_ONCE(net->ipv6.sysctl.flowlabel_reflect) & kFlowlabelReflectEcho)
		fl6.flowlabel = ip6_flowlabel(ipv6_hdr(skb));
	fl6.flowi6_proto = IPPROTO_ICMPV6;
	memcpy(fl6.daddr, &ipv6_hdr(skb)->saddr, 16);
	if (saddr)
		memcpy(fl6.saddr, saddr, 16);
	/* Replies to this host's own requests stay on loopback. */
	if (ipv6_addr_loopback(&ipv6_hdr(skb)->saddr))
		fl6.flowi6_oif = skb->dev->ifindex;
	else
		fl6.flowi6_oif = icmp6_dev(skb)->ifindex;
	fl6.fl6_icmp_type = type;
	fl6.flowi6_mark = mark;
	fl6.flowi6_uid = sock_net_uid(net, nullptr);
	security_skb_classify_flow(skb, &fl6.__fl_common);

	local_bh_disable();
	sk = icmpv6_xmit_lock(net);
	if (!sk)
		goto out_bh_enable;

	icmpv6_set_oif_and_hlimit(sk, &fl6, &ipc6);
	if (ip6_dst_lookup(net, sk, &dst, &fl6))
		goto out;
	/* Until IPsec: with no policies the transform lookup hands the route
	 * back. */
	dst = xfrm_lookup_route(net, dst, flowi6_to_flowi(&fl6), sk, 0);
	if (IS_ERR(dst))
		goto out;

	if ((!(skb->dev->flags & IFF_LOOPBACK) && !icmpv6_global_allow(net, ICMPV6_ECHO_REPLY, &apply_ratelimit)) ||
	    !icmpv6_xrlim_allow(sk, ICMPV6_ECHO_REPLY, &fl6, apply_ratelimit))
		goto out_dst_release;

	msg.skb = skb;
	msg.offset = 0;
	msg.type = type;

	ipc6.hlimit = (s16)icmpv6_hop_limit(sk, &fl6, dst);
	ipc6.tclass = ipv6_tclass(ipv6_hdr(skb));
	ipc6.sockc.mark = mark;

	/* Until extended echo probes: an extended request gets no reply. */
	if (icmph->icmp6_type == ICMPV6_EXT_ECHO_REQUEST)
		goto out_dst_release;

	if (ip6_append_data(sk, icmpv6_getfrag, &msg, skb->len + sizeof(struct icmp6hdr), sizeof(struct icmp6hdr),
			    &ipc6, &fl6, dst_rt6_info(dst), MSG_DONTWAIT)) {
		__ICMP6_INC_STATS(net, __in6_dev_get(skb->dev), ICMP6_MIB_OUTERRORS);
		ip6_flush_pending_frames(sk);
	} else {
		icmpv6_push_pending_frames(sk, &fl6, &tmp_hdr, (int)(skb->len + sizeof(struct icmp6hdr)));
		reason = SKB_CONSUMED;
	}
out_dst_release:
	dst_release(dst);
out:
	icmpv6_xmit_unlock(sk);
out_bh_enable:
	local_bh_enable();
	return reason;
}

enum skb_drop_reason icmpv6_notify(struct sk_buff *skb, u8 type, u8 code, __be32 info)
{
	struct inet6_skb_parm *opt = IP6CB(skb);
	struct net *net = dev_net(skb->dev);
	enum skb_drop_reason reason;
	int inner_offset;
	__be16 frag_off;
	u8 nexthdr;

	reason = pull_reason(skb, sizeof(struct ipv6hdr));
	if (reason != SKB_NOT_DROPPED_YET)
		goto out;

	/* Until segment routing: no quoted routing header needs the control
	 * block fixed. */

	nexthdr = ((struct ipv6hdr *)skb->data)->nexthdr;
	if (ipv6_ext_hdr(nexthdr)) {
		inner_offset = ipv6_skip_exthdr(skb, sizeof(struct ipv6hdr), &nexthdr, &frag_off);
		if (inner_offset < 0) {
			reason = SKB_DROP_REASON_IPV6_BAD_EXTHDR;
			goto out;
		}
	} else {
		inner_offset = sizeof(struct ipv6hdr);
	}

	/* The quoted transport's first eight bytes name its socket. */
	reason = pull_reason(skb, inner_offset + 8);
	if (reason != SKB_NOT_DROPPED_YET)
		goto out;

	if (nexthdr == 255) {
		reason = SKB_DROP_REASON_NOT_SPECIFIED;
		goto out;
	}

	{
		const struct inet6_protocol *ipprot = rcu_dereference(inet6_protos[nexthdr]);
		if (ipprot && ipprot->err_handler)
			ipprot->err_handler(skb, opt, type, code, inner_offset, info);
	}
	raw6_icmp_error(skb, nexthdr, type, code, inner_offset, info);
	return SKB_CONSUMED;

out:
	__ICMP6_INC_STATS(net, __in6_dev_get(skb->dev), ICMP6_MIB_INERRORS);
	return reason;
}

int icmpv6_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info)
{
	struct net *net = dev_net(skb->dev);

	(void)opt;
	(void)code;
	if (type == ICMPV6_PKT_TOOBIG)
		ip6_update_pmtu(skb, net, info, skb->dev->ifindex, 0, sock_net_uid(net, nullptr));
	else if (type == NDISC_REDIRECT)
		ip6_redirect(skb, net, skb->dev->ifindex, 0, sock_net_uid(net, nullptr));

	if (!(type & ICMPV6_INFOMSG_MASK)) {
		const auto *icmp6 = (const struct icmp6hdr *)(skb->data + offset);
		if (icmp6->icmp6_type == ICMPV6_ECHO_REQUEST)
			ping_err(skb, offset, ntohl(info));
	}
	return 0;
}

int icmpv6_rcv(struct sk_buff *skb)
{
	enum skb_drop_reason reason = SKB_CONSUMED;
	struct net *net = dev_net(skb->dev);
	struct net_device *dev = icmp6_dev(skb);
	struct inet6_dev *idev = __in6_dev_get(dev);
	const struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
	const struct in6_addr *daddr = &ipv6_hdr(skb)->daddr;
	struct icmp6hdr *hdr;
	u8 type;

	/* Until IPsec: there is no inbound policy to check. */

	__ICMP6_INC_STATS(dev_net(dev), idev, ICMP6_MIB_INMSGS);

	if (icmpv6_checksum_bad(skb)) {
		pr_debug("ICMPv6 checksum failed [%pI6c > %pI6c]\n", saddr, daddr);
		reason = SKB_DROP_REASON_ICMP_CSUM;
		__ICMP6_INC_STATS(dev_net(dev), idev, ICMP6_MIB_CSUMERRORS);
		goto discard_it;
	}

	if (!pskb_pull(skb, sizeof(*hdr))) {
		reason = SKB_DROP_REASON_PKT_TOO_SMALL;
		goto discard_it;
	}

	hdr = icmp6_hdr(skb);
	type = hdr->icmp6_type;
	ICMP6MSGIN_INC_STATS(dev_net(dev), idev, type);

	switch (type) {
	case ICMPV6_ECHO_REQUEST:
		if (!READ_ONCE(net->ipv6.sysctl.icmpv6_echo_ignore_all))
			reason = icmpv6_echo_reply(skb);
		break;
	case ICMPV6_EXT_ECHO_REQUEST:
		if (!READ_ONCE(net->ipv6.sysctl.icmpv6_echo_ignore_all) &&
		    READ_ONCE(net->ipv4.sysctl_icmp_echo_enable_probe))
			reason = icmpv6_echo_reply(skb);
		break;
	case ICMPV6_ECHO_REPLY:
	case ICMPV6_EXT_ECHO_REPLY:
		reason = ping_rcv(skb);
		break;
	case ICMPV6_PKT_TOOBIG:
		/* The quoted header names the path whose MTU shrank. */
		if (!pskb_may_pull(skb, sizeof(struct ipv6hdr))) {
			reason = SKB_DROP_REASON_PKT_TOO_SMALL;
			goto discard_it;
		}
		hdr = icmp6_hdr(skb);
		reason = icmpv6_notify(skb, type, hdr->icmp6_code, hdr->icmp6_mtu);
		break;
	case ICMPV6_DEST_UNREACH:
	case ICMPV6_TIME_EXCEED:
	case ICMPV6_PARAMPROB:
		reason = icmpv6_notify(skb, type, hdr->icmp6_code, hdr->icmp6_mtu);
		break;
	case NDISC_ROUTER_SOLICITATION:
	case NDISC_ROUTER_ADVERTISEMENT:
	case NDISC_NEIGHBOUR_SOLICITATION:
	case NDISC_NEIGHBOUR_ADVERTISEMENT:
	case NDISC_REDIRECT:
		reason = ndisc_rcv(skb);
		break;
	case ICMPV6_MGM_QUERY:
		igmp6_event_query(skb);
		return 0;
	case ICMPV6_MGM_REPORT:
		igmp6_event_report(skb);
		return 0;
	default:
		/* Informational types nobody here knows are ignored. */
		if (type & ICMPV6_INFOMSG_MASK)
			break;
		pr_debug("icmpv6: msg of unknown type [%pI6c > %pI6c]\n", saddr, daddr);
		/* An error of an unknown type still concerns the quoted
		 * protocol. */
		reason = icmpv6_notify(skb, type, hdr->icmp6_code, hdr->icmp6_mtu);
	}

	if (reason != SKB_CONSUMED && reason != SKB_NOT_DROPPED_YET)
		kfree_skb_reason(skb, reason);
	else
		consume_skb(skb);
	return 0;

discard_it:
	__ICMP6_INC_STATS(dev_net(dev), idev, ICMP6_MIB_INERRORS);
	kfree_skb_reason(skb, reason);
	return 0;
}

} // extern "C"

namespace {

const struct inet6_protocol icmpv6_protocol = {
	.handler = icmpv6_rcv,
	.err_handler = icmpv6_err,
	.flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
	.secret = 0,
};

/* The template of net/ipv6/icmp; each namespace's copy points at its own
 * settings, in this order. */
const struct ctl_table ipv6_icmp_table_template[] = {
	{
		.procname = "ratelimit",
		.data = nullptr,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_ms_jiffies,
	},
	{
		.procname = "echo_ignore_all",
		.data = nullptr,
		.maxlen = sizeof(u8),
		.mode = 0644,
		.proc_handler = proc_dou8vec_minmax,
	},
	{
		.procname = "echo_ignore_multicast",
		.data = nullptr,
		.maxlen = sizeof(u8),
		.mode = 0644,
		.proc_handler = proc_dou8vec_minmax,
	},
	{
		.procname = "echo_ignore_anycast",
		.data = nullptr,
		.maxlen = sizeof(u8),
		.mode = 0644,
		.proc_handler = proc_dou8vec_minmax,
	},
	{
		.procname = "ratemask",
		.data = nullptr,
		.maxlen = 256,
		.mode = 0644,
		.proc_handler = proc_do_large_bitmap,
	},
	{
		.procname = "error_anycast_as_unicast",
		.data = nullptr,
		.maxlen = sizeof(u8),
		.mode = 0644,
		.proc_handler = proc_dou8vec_minmax,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_ONE,
	},
};

} // namespace

extern "C" {

struct ctl_table *ipv6_icmp_sysctl_init(struct net *net)
{
	auto *table = (struct ctl_table *)kmemdup(ipv6_icmp_table_template, sizeof(ipv6_icmp_table_template),
						  GFP_KERNEL);
	if (!table)
		return nullptr;
	auto &s = net->ipv6.sysctl;
	table[0].data = &s.icmpv6_time;
	table[1].data = &s.icmpv6_echo_ignore_all;
	table[2].data = &s.icmpv6_echo_ignore_multicast;
	table[3].data = &s.icmpv6_echo_ignore_anycast;
	table[4].data = sysctl_bitmap_data(&s.icmpv6_ratemask_ptr);
	table[5].data = &s.icmpv6_error_anycast_as_unicast;
	return table;
}

size_t ipv6_icmp_sysctl_table_size(void) { return ARRAY_SIZE(ipv6_icmp_table_template); }

int icmpv6_init(void)
{
	int err = icmpv6_sk_init();
	if (err < 0)
		return err;
	if (inet6_add_protocol(&icmpv6_protocol, IPPROTO_ICMPV6) < 0) {
		pr_err("Failed to register ICMP6 protocol\n");
		return -EAGAIN;
	}
	return 0;
}

void icmpv6_cleanup(void) { inet6_del_protocol(&icmpv6_protocol, IPPROTO_ICMPV6); }

} // extern "C"
