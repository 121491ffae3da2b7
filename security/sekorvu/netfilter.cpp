// The packet parser every network check of the module shares: it fills
// the network audit data with a packet's addresses and, for the transports
// that have them, its ports, and names the address the check looks up.
// Headers are read from the linear area or copied out, so a packet split
// across fragments parses the same.
#include <korvu/errno.h>
#include <korvu/hvk_audit.h>
#include <korvu/in.h>
#include <korvu/ip.h>
#include <korvu/ipv6.h>
#include <korvu/printk.h>
#include <korvu/skbuff.h>
#include <korvu/init.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netfilter.h>
#include <korvu/request_sock.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/zaridave.h>
#include <korvu/dst.h>
#include <uapi/korvu/in6.h>

#include "../security_internal.h"
#include "include/avc.h"
#include "include/netcache.h"
#include "include/netlabel.h"
#include "include/objsec.h"
#include "include/xfrm.h"
#include "include/security.h"

namespace {

/* The first two 16-bit fields of each of these transports are the ports;
 * the length is what a header must have for them to be read. */
int transport_ports_len(u8 proto)
{
	switch (proto) {
	case IPPROTO_TCP:
		return 20;
	case IPPROTO_UDP:
		return 8;
	case IPPROTO_DCCP:
	case IPPROTO_SCTP:
		return 12;
	}
	return 0;
}

void parse_ports(const struct sk_buff *skb, int offset, u8 proto, struct hvk_network_audit *ad)
{
	int len = transport_ports_len(proto);
	if (!len)
		return;
	u8 buf[20];
	auto *ports = static_cast<const __be16 *>(skb_header_pointer(skb, offset, len, buf));
	if (!ports)
		return;
	ad->sport = ports[0];
	ad->dport = ports[1];
}

int sekorvu_parse_skb_ipv4(const struct sk_buff *skb, struct hvk_network_audit *ad, u8 *proto)
{
	int offset = skb_network_offset(skb);
	struct iphdr _iph;
	auto *ih = static_cast<const struct iphdr *>(skb_header_pointer(skb, offset, sizeof(_iph), &_iph));
	if (!ih)
		return -EINVAL;
	int ihlen = ih->ihl * 4;
	if (ihlen < (int)sizeof(_iph))
		return -EINVAL;
	ad->fam.v4.saddr = ih->saddr;
	ad->fam.v4.daddr = ih->daddr;
	if (proto)
		*proto = ih->protocol;
	/* Only the first fragment carries the transport header. */
	if (ntohs(ih->frag_off) & IP_OFFSET)
		return 0;
	parse_ports(skb, offset + ihlen, ih->protocol, ad);
	return 0;
}

int sekorvu_parse_skb_ipv6(const struct sk_buff *skb, struct hvk_network_audit *ad, u8 *proto)
{
	int offset = skb_network_offset(skb);
	struct ipv6hdr _ipv6h;
	auto *ip6 = static_cast<const struct ipv6hdr *>(skb_header_pointer(skb, offset, sizeof(_ipv6h), &_ipv6h));
	if (!ip6)
		return -EINVAL;
	ad->fam.v6.saddr = ip6->saddr;
	ad->fam.v6.daddr = ip6->daddr;
	u8 nexthdr = ip6->nexthdr;
	__be16 frag_off;
	offset = ipv6_skip_exthdr(skb, offset + sizeof(_ipv6h), &nexthdr, &frag_off);
	/* Unreadable extension headers leave the addresses alone to judge. */
	if (offset < 0)
		return 0;
	if (proto)
		*proto = nexthdr;
	parse_ports(skb, offset, nexthdr, ad);
	return 0;
}

} // namespace

extern "C" int sekorvu_parse_skb(struct sk_buff *skb, struct common_audit_data *ad, char **addrp, int src, u8 *proto)
{
	struct hvk_network_audit *net = ad->u.net;
	char *addr = nullptr;
	int rc = 0;

	switch (net->family) {
	case AF_INET:
		rc = sekorvu_parse_skb_ipv4(skb, net, proto);
		if (!rc)
			addr = reinterpret_cast<char *>(src ? &net->fam.v4.saddr : &net->fam.v4.daddr);
		break;
	case AF_INET6:
		rc = sekorvu_parse_skb_ipv6(skb, net, proto);
		if (!rc)
			addr = reinterpret_cast<char *>(src ? &net->fam.v6.saddr : &net->fam.v6.daddr);
		break;
	}
	if (rc) {
		pr_warn("SEKorvu: failure in sekorvu_parse_skb(), unable to parse packet\n");
		return -EINVAL;
	}
	if (addrp)
		*addrp = addr;
	return 0;
}

// The checks of packets this host forwards or sends, at the forward,
// local-out and post-routing points of IPv4 and IPv6.
namespace {

/* Audit data on the given interface, parsed for one end's address. */
int nf_audit(struct sk_buff *skb, u16 family, int ifindex, int src, struct common_audit_data *ad,
	     struct hvk_network_audit *net, char **addrp, u8 *proto)
{
	memset(net, 0, sizeof(*net));
	ad->type = HVK_AUDIT_DATA_NET;
	ad->u.net = net;
	net->netif = ifindex;
	net->family = family;
	return sekorvu_parse_skb(skb, ad, addrp, src, proto);
}

bool is_listener(const struct sock *sk) { return sk->sk_state == TCP_LISTEN; }

/* The socket behind a packet; a pending connection request stands for
 * its listener. */
struct sock *full_sock(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;
	if (sk && !sk_fullsock(sk) && sk->sk_state == TCP_NEW_SYN_RECV)
		sk = inet_reqsk(sk)->rsk_listener;
	return sk;
}

unsigned int sekorvu_ip_forward(void *priv, struct sk_buff *skb, const struct nf_hook_state *state)
{
	if (!sekorvu_state.policycap[POLICYDB_CAP_NETPEER])
		return NF_ACCEPT;
	bool secmark_active = sekorvu_secmark_enabled();
	bool peerlbl_active = sekorvu_peerlbl_enabled();
	if (!secmark_active && !peerlbl_active)
		return NF_ACCEPT;

	u16 family = state->pf;
	u32 peer_sid;
	if (sekorvu_skb_peerlbl_sid(skb, family, &peer_sid))
		return NF_DROP;
	struct common_audit_data ad;
	struct hvk_network_audit net;
	char *addrp;
	if (nf_audit(skb, family, state->in->ifindex, 1, &ad, &net, &addrp, nullptr))
		return NF_DROP;
	if (peerlbl_active) {
		int err = sekorvu_inet_sys_rcv_skb(state->net, state->in->ifindex, addrp, family, peer_sid, &ad);
		if (err) {
			sekorvu_netlbl_err(skb, family, err, 1);
			return NF_DROP;
		}
	}
	if (secmark_active && avc_has_perm(peer_sid, skb->secmark, SECCLASS_PACKET, PACKET__FORWARD_IN, &ad))
		return NF_DROP;
	/* Labelled before any IPsec transform, so that it can protect the label. */
	if (netlbl_enabled() && sekorvu_netlbl_skbuff_setsid(skb, family, peer_sid))
		return NF_DROP;
	return NF_ACCEPT;
}

unsigned int sekorvu_ip_output(void *priv, struct sk_buff *skb, const struct nf_hook_state *state)
{
	if (!netlbl_enabled())
		return NF_ACCEPT;
	u32 sid = SECINITSID_KERNEL;
	struct sock *sk = skb->sk;
	if (sk) {
		/* A reply to a connection request keeps the label it has. */
		if (!sk_fullsock(sk) || is_listener(sk))
			return NF_ACCEPT;
		sid = sekorvu_sock(sk)->sid;
	}
	if (sekorvu_netlbl_skbuff_setsid(skb, state->pf, sid))
		return NF_DROP;
	return NF_ACCEPT;
}

/* Without network_peer_controls: the sending socket's packet mark and
 * the last hop's IPsec check, which needs no labels here. */
unsigned int sekorvu_ip_postroute_compat(struct sk_buff *skb, int ifindex, u16 family)
{
	struct sock *sk = full_sock(skb);
	if (!sk)
		return NF_ACCEPT;
	struct common_audit_data ad;
	struct hvk_network_audit net;
	u8 proto = 0;
	if (nf_audit(skb, family, ifindex, 0, &ad, &net, nullptr, &proto))
		return NF_DROP;
	const u32 sk_sid = sekorvu_sock(sk)->sid;
	if (sekorvu_secmark_enabled() && avc_has_perm(sk_sid, skb->secmark, SECCLASS_PACKET, PACKET__SEND, &ad))
		return NF_DROP_ERR(-ECONNREFUSED);
	if (sekorvu_xfrm_postroute_last(sk_sid, skb, &ad, proto))
		return NF_DROP_ERR(-ECONNREFUSED);
	return NF_ACCEPT;
}

bool xfrm_transformed(struct sk_buff *skb, u16 family)
{
	if (family == PF_INET)
		return IPCB(skb)->flags & IPSKB_XFRM_TRANSFORMED;
	if (family == PF_INET6)
		return IP6CB(skb)->flags & IP6SKB_XFRM_TRANSFORMED;
	return false;
}

unsigned int sekorvu_ip_postroute(void *priv, struct sk_buff *skb, const struct nf_hook_state *state)
{
	u16 family = state->pf;
	int ifindex = state->out->ifindex;
	if (!sekorvu_state.policycap[POLICYDB_CAP_NETPEER])
		return sekorvu_ip_postroute_compat(skb, ifindex, family);
	bool secmark_active = sekorvu_secmark_enabled();
	bool peerlbl_active = sekorvu_peerlbl_enabled();
	if (!secmark_active && !peerlbl_active)
		return NF_ACCEPT;

	struct sock *sk = full_sock(skb);
	/* The packet comes back through here once transformed. */
	struct dst_entry *dst = skb_dst(skb);
	if (dst && dst->xfrm && !(sk && is_listener(sk)))
		return NF_ACCEPT;

	u32 sid;
	u32 perm = PACKET__SEND;
	if (!sk) {
		if (skb->skb_iif) {
			perm = PACKET__FORWARD_OUT;
			if (sekorvu_skb_peerlbl_sid(skb, family, &sid))
				return NF_DROP;
		} else {
			sid = SECINITSID_KERNEL;
		}
	} else if (is_listener(sk)) {
		u32 peer_sid;
		if (sekorvu_skb_peerlbl_sid(skb, family, &peer_sid))
			return NF_DROP;
		if (peer_sid == SECSID_NULL) {
			if (xfrm_transformed(skb, family))
				return NF_ACCEPT;
			if (family != PF_INET && family != PF_INET6)
				return NF_DROP_ERR(-ECONNREFUSED);
		}
		if (sekorvu_conn_sid(sekorvu_sock(sk)->sid, peer_sid, &sid))
			return NF_DROP;
	} else {
		sid = sekorvu_sock(sk)->sid;
	}

	struct common_audit_data ad;
	struct hvk_network_audit net;
	char *addrp;
	if (nf_audit(skb, family, ifindex, 0, &ad, &net, &addrp, nullptr))
		return NF_DROP;
	if (secmark_active && avc_has_perm(sid, skb->secmark, SECCLASS_PACKET, perm, &ad))
		return NF_DROP_ERR(-ECONNREFUSED);
	if (peerlbl_active) {
		u32 if_sid, node_sid;
		if (sek_netif_sid(state->net, ifindex, &if_sid))
			return NF_DROP;
		if (avc_has_perm(sid, if_sid, SECCLASS_NETIF, NETIF__EGRESS, &ad))
			return NF_DROP_ERR(-ECONNREFUSED);
		if (sek_netnode_sid(addrp, family, &node_sid))
			return NF_DROP;
		if (avc_has_perm(sid, node_sid, SECCLASS_NODE, NODE__SENDTO, &ad))
			return NF_DROP_ERR(-ECONNREFUSED);
	}
	return NF_ACCEPT;
}

/* Forward and local out first, so that labels go on before other rules
 * see the packet; post-routing last, on what the others let through. */
const struct nf_hook_ops sekorvu_nf_ops[] = {
	{.hook = sekorvu_ip_postroute, .pf = NFPROTO_IPV4, .hooknum = NF_INET_POST_ROUTING, .priority = 225},
	{.hook = sekorvu_ip_forward, .pf = NFPROTO_IPV4, .hooknum = NF_INET_FORWARD, .priority = -225},
	{.hook = sekorvu_ip_output, .pf = NFPROTO_IPV4, .hooknum = NF_INET_LOCAL_OUT, .priority = -225},
	{.hook = sekorvu_ip_postroute, .pf = NFPROTO_IPV6, .hooknum = NF_INET_POST_ROUTING, .priority = 225},
	{.hook = sekorvu_ip_forward, .pf = NFPROTO_IPV6, .hooknum = NF_INET_FORWARD, .priority = -225},
	{.hook = sekorvu_ip_output, .pf = NFPROTO_IPV6, .hooknum = NF_INET_LOCAL_OUT, .priority = -225},
};

void sekorvu_nf_exit(struct net *net) { sekorvu_nf_unregister(net); }

struct pernet_operations sekorvu_net_ops = {
	.init = sekorvu_nf_register,
	.exit = sekorvu_nf_exit,
};

} // namespace

extern "C" int sekorvu_nf_register(struct net *net)
{
	return nf_register_net_hooks(net, sekorvu_nf_ops, ARRAY_SIZE(sekorvu_nf_ops));
}

extern "C" void sekorvu_nf_unregister(struct net *net)
{
	nf_unregister_net_hooks(net, sekorvu_nf_ops, ARRAY_SIZE(sekorvu_nf_ops));
}

extern "C" int sekorvu_nf_ip_init(void)
{
	if (!hvk_order_contains("sekorvu"))
		return 0;
	pr_debug("SEKorvu:  Registering netfilter hooks\n");
	int err = register_pernet_subsys(&sekorvu_net_ops);
	if (err)
		panic("SEKorvu: register_pernet_subsys: error %d\n", err);
	return 0;
}
device_initcall(sekorvu_nf_ip_init);
