/* ICMP receive: every message for this host is checked and counted, then
 * handed to the handler of its type. Requests are answered through the
 * send side; errors go to the raw sockets and the transport of the packet
 * they quote, which record redirects and path MTUs in the route
 * exceptions.
 *
 * Handlers run in the receive path under the RCU read lock and share
 * nothing but counters and the namespace's settings, read without locks.
 * Each returns 0 when it consumed the packet or the reason to drop it. */
#include <korvu/errno.h>
#include <korvu/icmp.h>
#include <korvu/inetdevice.h>
#include <korvu/ip.h>
#include <korvu/ip_fib.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/ping.h>
#include <korvu/printk.h>
#include <korvu/protocol.h>
#include <korvu/raw.h>
#include <korvu/route.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/string.h>
#include <uapi/korvu/errqueue.h>
#include <uapi/korvu/in.h>

namespace {

struct icmphdr *icmp_hdr(const struct sk_buff *skb) { return (struct icmphdr *)skb_transport_header(skb); }

void icmp_inc(struct net *net, int field) { __SNMP_INC_STATS(net->mib.icmp_statistics, field); }

/* Extended echo: the extension header and the interface object. */
struct icmp_ext_hdr {
	u8 version_reserved;
	u8 reserved1;
	__sum16 checksum;
};

struct icmp_extobj_hdr {
	__be16 length;
	u8 class_num;
	u8 class_type;
};

struct icmp_ext_echo_ctype3_hdr {
	__be16 afi;
	u8 addrlen;
	u8 reserved;
};

struct icmp_ext_echo_iio {
	struct icmp_extobj_hdr extobj_hdr;
	union {
		char name[IFNAMSIZ];
		__be32 ifindex;
		struct {
			struct icmp_ext_echo_ctype3_hdr ctype3_hdr;
			union {
				__be32 ipv4_addr;
				u8 ipv6_addr[16];
			} ip_addr;
		} addr;
	} ident;
};

constexpr u8 kExtEchoCtypeName = 1;
constexpr u8 kExtEchoCtypeIndex = 2;
constexpr u8 kExtEchoCtypeAddr = 3;
constexpr u16 kAfiIp = 1;
constexpr u16 kAfiIp6 = 2;
constexpr u8 kExtCodeMalformed = 1;
constexpr u8 kExtCodeNoIf = 2;
constexpr u8 kExtEchoReplyActive = 1 << 2;
constexpr u8 kExtEchoReplyIpv4 = 1 << 1;
constexpr u8 kExtEchoReplyIpv6 = 1 << 0;
/* The identifier of an interface object: at most 20 bytes. */
constexpr int kExtMaxIdentLen = 20;
constexpr int kRfc4884MinOrigLen = 128;

/* A checksum the device did not vouch for is computed over the whole
 * message. */
bool icmp_checksum_bad(struct sk_buff *skb)
{
	if (skb_csum_unnecessary(skb))
		return false;
	return __skb_checksum_validate_complete(skb, true, 0) != 0;
}

/* Gives the error to the raw sockets and then to the transport of the
 * packet it quotes; data is at the quoted header. */
void icmp_socket_deliver(struct sk_buff *skb, u32 info)
{
	const struct iphdr *iph = (const struct iphdr *)skb->data;
	const struct net_protocol *ipprot;
	int protocol = iph->protocol;

	/* Transports may read the quoted header and 8 bytes after it. */
	if (!pskb_may_pull(skb, iph->ihl * 4 + 8) || protocol == IPPROTO_RAW) {
		icmp_inc(dev_net(skb->dev), ICMP_MIB_INERRORS);
		return;
	}
	raw_icmp_error(skb, protocol, info);
	ipprot = rcu_dereference(inet_protos[protocol]);
	if (ipprot && ipprot->err_handler)
		ipprot->err_handler(skb, info);
}

bool icmp_tag_validation(int proto)
{
	const struct net_protocol *ipprot = rcu_dereference(inet_protos[proto]);

	return ipprot && ipprot->icmp_strict_tag_validation;
}

/* Destination unreachable, source quench, time exceeded, parameter
 * problem. */
enum skb_drop_reason icmp_unreach(struct sk_buff *skb)
{
	enum skb_drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
	const struct iphdr *iph;
	struct icmphdr *icmph;
	struct net *net;
	u32 info = 0;

	net = dev_net(skb_dst(skb)->dev);
	if (!pskb_may_pull(skb, sizeof(struct iphdr)))
		goto out_err;

	icmph = icmp_hdr(skb);
	iph = (const struct iphdr *)skb->data;
	if (iph->ihl < 5) {
		reason = SKB_DROP_REASON_IP_INHDR;
		goto out_err;
	}

	switch (icmph->type) {
	case ICMP_DEST_UNREACH:
		switch (icmph->code & 15) {
		case ICMP_FRAG_NEEDED:
			switch (READ_ONCE(net->ipv4.sysctl_ip_no_pmtu_disc)) {
			case 0:
				info = ntohs(icmph->un.frag.mtu);
				break;
			case 2:
				return SKB_NOT_DROPPED_YET;
			case 3:
				if (!icmp_tag_validation(iph->protocol))
					return SKB_NOT_DROPPED_YET;
				info = ntohs(icmph->un.frag.mtu);
				break;
			default:
				pr_debug("icmp: %pI4: fragmentation needed and DF set\n", &iph->daddr);
				break;
			}
			break;
		case ICMP_SR_FAILED:
			pr_debug("icmp: %pI4: Source Route Failed\n", &iph->daddr);
			break;
		default:
			break;
		}
		if (icmph->code > NR_ICMP_UNREACH)
			return SKB_NOT_DROPPED_YET;
		break;
	case ICMP_PARAMETERPROB:
		info = ntohl(icmph->un.gateway) >> 24;
		break;
	case ICMP_TIME_EXCEEDED:
		icmp_inc(net, ICMP_MIB_INTIMEEXCDS);
		if (icmph->code == ICMP_EXC_FRAGTIME)
			return SKB_NOT_DROPPED_YET;
		break;
	}

	/* Errors provoked by something this host sent to a broadcast say
	 * more about the sender than about this host. */
	if (!READ_ONCE(net->ipv4.sysctl_icmp_ignore_bogus_error_responses) &&
	    inet_addr_type_dev_table(net, skb->dev, iph->daddr) == RTN_BROADCAST) {
		if (net_ratelimit())
			pr_warn("icmp: %pI4 sent an invalid ICMP type %u, code %u error to a broadcast: %pI4 on %s\n",
				&ip_hdr(skb)->saddr, icmph->type, icmph->code, &iph->daddr,
				skb->dev ? skb->dev->name : "");
		return SKB_NOT_DROPPED_YET;
	}

	icmp_socket_deliver(skb, info);
	return SKB_NOT_DROPPED_YET;

out_err:
	icmp_inc(net, ICMP_MIB_INERRORS);
	return reason;
}

enum skb_drop_reason icmp_redirect(struct sk_buff *skb)
{
	if (skb->len < sizeof(struct iphdr)) {
		icmp_inc(dev_net(skb->dev), ICMP_MIB_INERRORS);
		return SKB_DROP_REASON_PKT_TOO_SMALL;
	}
	if (!pskb_may_pull(skb, sizeof(struct iphdr)))
		return SKB_DROP_REASON_NOMEM;
	icmp_socket_deliver(skb, ntohl(icmp_hdr(skb)->un.gateway));
	return SKB_NOT_DROPPED_YET;
}

/* Answers an extended echo request (in the reply record's header) about
 * one of this host's interfaces; false sends nothing. */
bool icmp_build_probe(struct sk_buff *skb, struct icmphdr *icmphdr)
{
	struct net *net = dev_net(skb->dev);
	struct icmp_ext_hdr *ext_hdr, _ext_hdr;
	struct icmp_ext_echo_iio *iio, _iio;
	struct net_device *dev = nullptr;
	struct in_device *in_dev;
	char buff[IFNAMSIZ];
	u16 ident_len;
	u8 status;

	if (!READ_ONCE(net->ipv4.sysctl_icmp_echo_enable_probe))
		return false;
	/* Only this node's own interfaces are answered for. */
	if (!(ntohs(icmphdr->un.echo.sequence) & 1))
		return false;

	icmphdr->un.echo.sequence &= htons(0xFF00);
	icmphdr->type = icmphdr->type == ICMP_EXT_ECHO ? ICMP_EXT_ECHOREPLY : 161;
	ext_hdr = (struct icmp_ext_hdr *)skb_header_pointer(skb, 0, sizeof(_ext_hdr), &_ext_hdr);
	iio = (struct icmp_ext_echo_iio *)skb_header_pointer(skb, sizeof(_ext_hdr), sizeof(iio->extobj_hdr), &_iio);
	if (!ext_hdr || !iio)
		goto send_mal_query;
	if (ntohs(iio->extobj_hdr.length) <= sizeof(iio->extobj_hdr) ||
	    ntohs(iio->extobj_hdr.length) > sizeof(iio->extobj_hdr) + kExtMaxIdentLen)
		goto send_mal_query;
	ident_len = ntohs(iio->extobj_hdr.length) - sizeof(iio->extobj_hdr);
	iio = (struct icmp_ext_echo_iio *)skb_header_pointer(skb, sizeof(_ext_hdr),
							    sizeof(iio->extobj_hdr) + ident_len, &_iio);
	if (!iio)
		goto send_mal_query;

	status = 0;
	switch (iio->extobj_hdr.class_type) {
	case kExtEchoCtypeName:
		if (ident_len >= IFNAMSIZ)
			goto send_mal_query;
		memset(buff, 0, sizeof(buff));
		memcpy(buff, &iio->ident.name, ident_len);
		dev = dev_get_by_name(net, buff);
		break;
	case kExtEchoCtypeIndex:
		if (ident_len != sizeof(iio->ident.ifindex))
			goto send_mal_query;
		dev = dev_get_by_index(net, (int)ntohl(iio->ident.ifindex));
		break;
	case kExtEchoCtypeAddr:
		if (ident_len < sizeof(struct icmp_ext_echo_ctype3_hdr) ||
		    ident_len != sizeof(struct icmp_ext_echo_ctype3_hdr) + iio->ident.addr.ctype3_hdr.addrlen)
			goto send_mal_query;
		switch (ntohs(iio->ident.addr.ctype3_hdr.afi)) {
		case kAfiIp:
			if (iio->ident.addr.ctype3_hdr.addrlen != sizeof(struct in_addr))
				goto send_mal_query;
			dev = __ip_dev_find(net, iio->ident.addr.ip_addr.ipv4_addr, true);
			break;
		case kAfiIp6:
			if (iio->ident.addr.ctype3_hdr.addrlen != 16)
				goto send_mal_query;
			dev = ipv6_stub->ipv6_dev_find(net, (const struct in6_addr *)iio->ident.addr.ip_addr.ipv6_addr, nullptr);
			/* Without IPv6 the question gets no answer at all. */
			if (IS_ERR(dev))
				return false;
			if (dev)
				dev_hold(dev);
			break;
		default:
			goto send_mal_query;
		}
		break;
	default:
		goto send_mal_query;
	}
	if (!dev) {
		icmphdr->code = kExtCodeNoIf;
		return true;
	}
	/* Fill the state bits. */
	if (dev->flags & IFF_UP)
		status |= kExtEchoReplyActive;
	in_dev = __in_dev_get_rcu(dev);
	if (in_dev && rcu_access_pointer(in_dev->ifa_list))
		status |= kExtEchoReplyIpv4;
	if (rcu_access_pointer(dev->ip6_ptr))
		status |= kExtEchoReplyIpv6;
	dev_put(dev);
	icmphdr->un.echo.sequence |= htons(status);
	return true;
send_mal_query:
	icmphdr->code = kExtCodeMalformed;
	return true;
}

enum skb_drop_reason icmp_echo(struct sk_buff *skb)
{
	struct icmp_bxm icmp_param;
	struct net *net = dev_net(skb_dst(skb)->dev);

	if (READ_ONCE(net->ipv4.sysctl_icmp_echo_ignore_all))
		return SKB_NOT_DROPPED_YET;

	memset(&icmp_param, 0, sizeof(icmp_param));
	icmp_param.data.icmph = *icmp_hdr(skb);
	icmp_param.skb = skb;
	icmp_param.offset = 0;
	icmp_param.data_len = skb->len;
	icmp_param.head_len = sizeof(struct icmphdr);

	if (icmp_param.data.icmph.type == ICMP_ECHO)
		icmp_param.data.icmph.type = ICMP_ECHOREPLY;
	else if (!icmp_build_probe(skb, &icmp_param.data.icmph))
		return SKB_NOT_DROPPED_YET;

	icmp_reply(&icmp_param, skb);
	return SKB_NOT_DROPPED_YET;
}

enum skb_drop_reason icmp_timestamp(struct sk_buff *skb)
{
	struct icmp_bxm icmp_param;

	if (skb->len < 4) {
		icmp_inc(dev_net(skb_dst(skb)->dev), ICMP_MIB_INERRORS);
		return SKB_DROP_REASON_PKT_TOO_SMALL;
	}

	memset(&icmp_param, 0, sizeof(icmp_param));
	icmp_param.data.times[1] = inet_current_timestamp();
	icmp_param.data.times[2] = icmp_param.data.times[1];
	BUG_ON(skb_copy_bits(skb, 0, &icmp_param.data.times[0], 4));
	icmp_param.data.icmph = *icmp_hdr(skb);
	icmp_param.data.icmph.type = ICMP_TIMESTAMPREPLY;
	icmp_param.data.icmph.code = 0;
	icmp_param.skb = skb;
	icmp_param.offset = 0;
	icmp_param.data_len = 0;
	icmp_param.head_len = sizeof(struct icmphdr) + 12;
	icmp_reply(&icmp_param, skb);
	return SKB_NOT_DROPPED_YET;
}

enum skb_drop_reason icmp_discard(struct sk_buff *skb)
{
	(void)skb;
	return SKB_NOT_DROPPED_YET;
}

int icmp_rcv_err_handler(struct sk_buff *skb, u32 info) { return icmp_err(skb, info); }

/* The handler table wants int results; the handlers give reasons. */
template <enum skb_drop_reason (*H)(struct sk_buff *)> int as_handler(struct sk_buff *skb) { return (int)H(skb); }

} // namespace

extern "C" {

const struct icmp_err icmp_err_convert[] = {
	{ENETUNREACH, 0}, /* network unreachable */
	{EHOSTUNREACH, 0}, /* host unreachable */
	{ENOPROTOOPT, 1}, /* protocol unreachable */
	{ECONNREFUSED, 1}, /* port unreachable */
	{EMSGSIZE, 0}, /* fragmentation needed */
	{EOPNOTSUPP, 0}, /* source route failed */
	{ENETUNREACH, 1}, /* destination network unknown */
	{EHOSTDOWN, 1}, /* destination host unknown */
	{ENONET, 1}, /* source host isolated */
	{ENETUNREACH, 1}, /* network administratively prohibited */
	{EHOSTUNREACH, 1}, /* host administratively prohibited */
	{ENETUNREACH, 0}, /* network unreachable for TOS */
	{EHOSTUNREACH, 0}, /* host unreachable for TOS */
	{EHOSTUNREACH, 1}, /* communication administratively filtered */
	{EHOSTUNREACH, 1}, /* host precedence violation */
	{EHOSTUNREACH, 1}, /* precedence cut-off in effect */
};
static_assert(sizeof(icmp_err_convert) / sizeof(icmp_err_convert[0]) == NR_ICMP_UNREACH + 1);

/* By type, 0 to 18. */
const struct icmp_control icmp_pointers[NR_ICMP_TYPES + 1] = {
	{as_handler<ping_rcv>, 0},      /* echo reply */
	{as_handler<icmp_discard>, 1},  /* unassigned */
	{as_handler<icmp_discard>, 1},  /* unassigned */
	{as_handler<icmp_unreach>, 1},  /* destination unreachable */
	{as_handler<icmp_unreach>, 1},  /* source quench */
	{as_handler<icmp_redirect>, 1}, /* redirect */
	{as_handler<icmp_discard>, 1},  /* unassigned */
	{as_handler<icmp_discard>, 1},  /* unassigned */
	{as_handler<icmp_echo>, 0},     /* echo request */
	{as_handler<icmp_discard>, 1},  /* router advertisement */
	{as_handler<icmp_discard>, 1},  /* router solicitation */
	{as_handler<icmp_unreach>, 1},  /* time exceeded */
	{as_handler<icmp_unreach>, 1},  /* parameter problem */
	{as_handler<icmp_timestamp>, 0}, /* timestamp request */
	{as_handler<icmp_discard>, 0},  /* timestamp reply */
	{as_handler<icmp_discard>, 0},  /* information request */
	{as_handler<icmp_discard>, 0},  /* information reply */
	{as_handler<icmp_discard>, 0},  /* address mask request */
	{as_handler<icmp_discard>, 0},  /* address mask reply */
};

const struct net_protocol icmp_protocol = {
	.handler = icmp_rcv,
	.err_handler = icmp_rcv_err_handler,
	.no_policy = 1,
	.icmp_strict_tag_validation = 0,
	.secret = 0,
};

int icmp_rcv(struct sk_buff *skb)
{
	enum skb_drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
	struct rtable *rt = skb_rtable(skb);
	struct net *net = dev_net(rt->dst.dev);
	struct icmphdr *icmph;

	/* Until IPsec: no packet carries a secure path and no namespace
	 * has inbound policies, so the policy check passes. */
	icmp_inc(net, ICMP_MIB_INMSGS);

	if (icmp_checksum_bad(skb)) {
		reason = SKB_DROP_REASON_ICMP_CSUM;
		icmp_inc(net, ICMP_MIB_CSUMERRORS);
		goto error;
	}
	skb_reset_transport_header(skb);
	if (!pskb_pull(skb, sizeof(*icmph)))
		goto error;

	icmph = icmp_hdr(skb);
	atomic_long_inc(&net->mib.icmpmsg_statistics->mibs[icmph->type]);

	if (icmph->type == ICMP_EXT_ECHOREPLY) {
		reason = ping_rcv(skb);
		goto reason_check;
	}
	if (icmph->type == ICMP_EXT_ECHO) {
		reason = icmp_echo(skb);
		goto reason_check;
	}
	if (icmph->type > NR_ICMP_TYPES) {
		reason = SKB_DROP_REASON_UNHANDLED_PROTO;
		goto error;
	}

	/* Broadcasts and multicasts may ask, never complain: an error to
	 * many would come back from many. */
	if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
		if ((icmph->type == ICMP_ECHO || icmph->type == ICMP_TIMESTAMP) &&
		    READ_ONCE(net->ipv4.sysctl_icmp_echo_ignore_broadcasts)) {
			reason = SKB_DROP_REASON_INVALID_PROTO;
			goto error;
		}
		if (icmph->type != ICMP_ECHO && icmph->type != ICMP_TIMESTAMP && icmph->type != ICMP_ADDRESS &&
		    icmph->type != ICMP_ADDRESSREPLY) {
			reason = SKB_DROP_REASON_INVALID_PROTO;
			goto error;
		}
	}

	reason = (enum skb_drop_reason)icmp_pointers[icmph->type].handler(skb);
reason_check:
	if (!reason) {
		consume_skb(skb);
		return 0;
	}
	kfree_skb_reason(skb, reason);
	return 1;
error:
	icmp_inc(net, ICMP_MIB_INERRORS);
	kfree_skb_reason(skb, reason);
	return 1;
}

int icmp_err(struct sk_buff *skb, u32 info)
{
	const struct iphdr *iph = (const struct iphdr *)skb->data;
	int offset = iph->ihl << 2;
	const struct icmphdr *icmph = (const struct icmphdr *)(skb->data + offset);
	struct net *net = dev_net(skb->dev);
	int type = icmp_hdr(skb)->type;
	int code = icmp_hdr(skb)->code;

	/* An error about an echo request of this host goes to the ping
	 * socket that sent it; one about an echo reply teaches routing. */
	if (icmph->type != ICMP_ECHOREPLY) {
		ping_err(skb, offset, info);
		return 0;
	}
	if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
		ipv4_update_pmtu(skb, net, info, 0, IPPROTO_ICMP);
	else if (type == ICMP_REDIRECT)
		ipv4_redirect(skb, net, 0, IPPROTO_ICMP);
	return 0;
}

void ip_icmp_error_rfc4884(const struct sk_buff *skb, struct sock_ee_data_rfc4884 *out, int thlen, int off)
{
	/* What lies between the end of the transport header and data:
	 * the headers already taken off. */
	int hlen = (int)(skb->data - skb_transport_header(skb)) - thlen;
	struct icmp_ext_hdr *hdr, _hdr;
	struct icmp_extobj_hdr *objh, _objh;
	int olen;

	if (off < kRfc4884MinOrigLen || off < hlen)
		return;
	off -= hlen;
	if (off + (int)sizeof(struct icmp_ext_hdr) > (int)skb->len)
		return;

	out->len = (u16)off;

	hdr = (struct icmp_ext_hdr *)skb_header_pointer(skb, off, sizeof(_hdr), &_hdr);
	if (!hdr)
		goto invalid;
	/* Other versions are accepted unchecked. */
	if ((hdr->version_reserved >> 4) != 2)
		return;
	if (hdr->checksum && csum_fold(skb_checksum(skb, off, skb->len - off, 0)))
		goto invalid;

	off += sizeof(_hdr);
	while (off < (int)skb->len) {
		objh = (struct icmp_extobj_hdr *)skb_header_pointer(skb, off, sizeof(_objh), &_objh);
		if (!objh)
			goto invalid;
		olen = ntohs(objh->length);
		if (olen < (int)sizeof(_objh))
			goto invalid;
		off += olen;
		if (off > (int)skb->len)
			goto invalid;
	}
	return;
invalid:
	out->flags |= SO_EE_RFC4884_FLAG_INVALID;
}

} // extern "C"
