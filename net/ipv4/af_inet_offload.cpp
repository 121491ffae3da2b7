/* IPv4's layer of the two offload engines: cutting a large packet into
 * wire-sized ones before transmit, and merging received packets of one
 * flow. The IPv4 header is checked and fixed here; the transport's own
 * callbacks, found by the protocol byte, do the rest. IP-in-IP runs the
 * same code once more for its inner header.
 *
 * Everything runs under RCU in one receive or transmit context, on
 * packets that context owns, so no locks are taken.
 */
#include <korvu/bug.h>
#include <korvu/gro.h>
#include <korvu/init.h>
#include <korvu/ip.h>
#include <korvu/netdevice.h>
#include <korvu/printk.h>
#include <korvu/protocol.h>
#include <korvu/rcupdate.h>
#include <korvu/skbuff.h>
#include <korvu/tcp.h>
#include <korvu/udp.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/in.h>

namespace {

struct packet_offload ip_packet_offload;

const struct net_offload ipip_offload = {
	.callbacks = {.gso_segment = ipip_gso_segment, .gro_receive = ipip_gro_receive, .gro_complete = ipip_gro_complete},
	.flags = 0,
	.secret = 0,
};

/* TCP's and UDP's callbacks are called by name: they carry nearly all
 * traffic, and an indirect call per packet is what merging saves. */
struct sk_buff *call_transport_gro_receive(const struct net_offload *ops, struct list_head *head, struct sk_buff *skb,
					   int proto)
{
	if (proto == IPPROTO_TCP)
		return tcp4_gro_receive(head, skb);
	if (proto == IPPROTO_UDP)
		return udp4_gro_receive(head, skb);
	return ops->callbacks.gro_receive(head, skb);
}

} // namespace

extern "C" {

struct sk_buff *inet_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	bool udpfrag = false, fixedid = false, gso_partial, encap;
	struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EINVAL);
	const struct net_offload *ops;
	unsigned int offset = 0;
	struct iphdr *iph;
	int proto, tot_len;
	int nhoff, ihl, id;

	skb_reset_network_header(skb);
	nhoff = skb_network_header(skb) - skb_mac_header(skb);
	if (unlikely(!pskb_may_pull(skb, sizeof(*iph))))
		goto out;

	iph = ip_hdr(skb);
	ihl = iph->ihl * 4;
	if (ihl < (int)sizeof(*iph))
		goto out;

	id = ntohs(iph->id);
	proto = iph->protocol;

	if (unlikely(!pskb_may_pull(skb, ihl)))
		goto out;
	__skb_pull(skb, ihl);

	encap = SKB_GSO_CB(skb)->encap_level > 0;
	if (encap)
		features &= skb->dev->hw_enc_features;
	SKB_GSO_CB(skb)->encap_level += ihl;

	skb_reset_transport_header(skb);

	segs = (struct sk_buff *)ERR_PTR(-EPROTONOSUPPORT);

	if (!skb->encapsulation || encap) {
		udpfrag = !!(skb_shinfo(skb)->gso_type & SKB_GSO_UDP);
		fixedid = !!(skb_shinfo(skb)->gso_type & SKB_GSO_TCP_FIXEDID);

		/* The same identification on every segment is only sound
		 * when none of them may be fragmented. */
		if (fixedid && !(ip_hdr(skb)->frag_off & htons(IP_DF)))
			goto out;
	}

	ops = rcu_dereference(inet_offloads[proto]);
	if (likely(ops && ops->callbacks.gso_segment)) {
		segs = ops->callbacks.gso_segment(skb, features);
		if (!segs)
			skb->network_header = skb_mac_header(skb) + nhoff - skb->head;
	}

	if (IS_ERR_OR_NULL(segs))
		goto out;

	gso_partial = !!(skb_shinfo(segs)->gso_type & SKB_GSO_PARTIAL);

	skb = segs;
	do {
		iph = (struct iphdr *)(skb_mac_header(skb) + nhoff);
		if (udpfrag) {
			iph->frag_off = htons((u16)(offset >> 3));
			if (skb->next)
				iph->frag_off |= htons(IP_MF);
			offset += skb->len - nhoff - ihl;
			tot_len = skb->len - nhoff;
		} else if (skb_is_gso(skb)) {
			if (!fixedid) {
				iph->id = htons((u16)id);
				id += skb_shinfo(skb)->gso_segs;
			}
			if (gso_partial)
				tot_len = skb_shinfo(skb)->gso_size + SKB_GSO_CB(skb)->data_offset + skb->head -
					  (unsigned char *)iph;
			else
				tot_len = skb->len - nhoff;
		} else {
			if (!fixedid)
				iph->id = htons((u16)id++);
			tot_len = skb->len - nhoff;
		}
		iph->tot_len = htons((u16)tot_len);
		ip_send_check(iph);
		if (encap)
			skb_reset_inner_headers(skb);
		skb->network_header = (unsigned char *)iph - skb->head;
		skb_reset_mac_len(skb);
	} while ((skb = skb->next));

out:
	return segs;
}

struct sk_buff *inet_gso_segment_list_csum(struct sk_buff *segs, void (*fix)(struct sk_buff *seg, __be32 *oldip,
									     __be32 newip, __be16 *oldport,
									     __be16 newport))
{
	/* TCP's and UDP's headers both start with the two ports. */
	const __be16 *ports = (const __be16 *)skb_transport_header(segs);
	const struct iphdr *iph = ip_hdr(segs);
	struct sk_buff *seg = segs->next;

	if (!seg)
		return segs;
	const struct iphdr *iph2 = ip_hdr(seg);
	if (!(*(const u32 *)ports ^ *(const u32 *)skb_transport_header(seg)) && !(iph->saddr ^ iph2->saddr) &&
	    !(iph->daddr ^ iph2->daddr))
		return segs;

	for (; seg; seg = seg->next) {
		__be16 *p2 = (__be16 *)skb_transport_header(seg);
		struct iphdr *i2 = ip_hdr(seg);

		fix(seg, &i2->saddr, iph->saddr, &p2[0], ports[0]);
		fix(seg, &i2->daddr, iph->daddr, &p2[1], ports[1]);
	}
	return segs;
}

struct sk_buff *ipip_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	if (!(skb_shinfo(skb)->gso_type & SKB_GSO_IPXIP4))
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	return inet_gso_segment(skb, features);
}

struct sk_buff *inet_gro_receive(struct list_head *head, struct sk_buff *skb)
{
	const struct net_offload *ops;
	struct sk_buff *pp = nullptr;
	const struct iphdr *iph;
	struct sk_buff *p;
	unsigned int hlen, off;
	int flush = 1;
	int proto;

	off = skb_gro_offset(skb);
	hlen = off + sizeof(*iph);
	iph = (const struct iphdr *)skb_gro_header(skb, hlen, off);
	if (unlikely(!iph))
		goto out;

	proto = iph->protocol;
	ops = rcu_dereference(inet_offloads[proto]);
	if (!ops || !ops->callbacks.gro_receive)
		goto out;

	/* Options would put the next header anywhere: never merged. */
	if (*(const u8 *)iph != 0x45)
		goto out;
	if (ip_is_fragment(iph))
		goto out;
	if (unlikely(ip_fast_csum((const u8 *)iph, 5)))
		goto out;

	NAPI_GRO_CB(skb)->proto = (u16)proto;
	/* Non-zero when the total length is not what the packet holds, or a
	 * flag other than DF is set. */
	flush = (u16)((ntohl(*(const __be32 *)iph) ^ skb_gro_len(skb)) | (ntohl(*(const __be32 *)&iph->id) & ~IP_DF));

	list_for_each_entry(p, head, list) {
		const struct iphdr *iph2;

		if (!NAPI_GRO_CB(p)->same_flow)
			continue;
		iph2 = (const struct iphdr *)(p->data + off);
		if ((iph->protocol ^ iph2->protocol) | ((__force u32)iph->saddr ^ (__force u32)iph2->saddr) |
		    ((__force u32)iph->daddr ^ (__force u32)iph2->daddr)) {
			NAPI_GRO_CB(p)->same_flow = 0;
			continue;
		}
	}

	NAPI_GRO_CB(skb)->flush |= flush;
	NAPI_GRO_CB(skb)->network_offsets[NAPI_GRO_CB(skb)->encap_mark] = (u16)off;

	skb_gro_pull(skb, sizeof(*iph));
	skb_set_transport_header(skb, skb_gro_offset(skb));

	if (unlikely(gro_recursion_inc_test(skb))) {
		NAPI_GRO_CB(skb)->flush |= 1;
		return nullptr;
	}
	pp = call_transport_gro_receive(ops, head, skb, proto);
	if (PTR_ERR(pp) == -EINPROGRESS)
		return pp;

out:
	NAPI_GRO_CB(skb)->flush |= flush;
	return pp;
}

struct sk_buff *ipip_gro_receive(struct list_head *head, struct sk_buff *skb)
{
	/* One IP-in-IP layer is merged through; a second stops it. */
	if (NAPI_GRO_CB(skb)->encap_mark) {
		NAPI_GRO_CB(skb)->flush = 1;
		return nullptr;
	}
	NAPI_GRO_CB(skb)->encap_mark = 1;
	return inet_gro_receive(head, skb);
}

int inet_gro_complete(struct sk_buff *skb, int nhoff)
{
	struct iphdr *iph = (struct iphdr *)(skb->data + nhoff);
	const __be16 totlen = iph->tot_len;
	const struct net_offload *ops;
	const int proto = iph->protocol;
	__be16 newlen;

	if (skb->encapsulation) {
		skb->inner_protocol = htons(ETH_P_IP);
		skb->inner_protocol_type = ENCAP_TYPE_ETHER;
		skb_set_inner_network_header(skb, nhoff);
	}

	/* Above 64 KiB the field cannot say it: 0, and the buffer's length
	 * is the packet's. */
	newlen = skb->len - nhoff > 0xFFFF ? 0 : htons((u16)(skb->len - nhoff));
	csum_replace2(&iph->check, totlen, newlen);
	iph->tot_len = newlen;

	ops = rcu_dereference(inet_offloads[proto]);
	if (WARN_ON(!ops || !ops->callbacks.gro_complete))
		return -ENOSYS;
	if (proto == IPPROTO_TCP)
		return tcp4_gro_complete(skb, nhoff + sizeof(*iph));
	if (proto == IPPROTO_UDP)
		return udp4_gro_complete(skb, nhoff + sizeof(*iph));
	return ops->callbacks.gro_complete(skb, nhoff + sizeof(*iph));
}

int ipip_gro_complete(struct sk_buff *skb, int nhoff)
{
	skb->encapsulation = 1;
	skb_shinfo(skb)->gso_type |= SKB_GSO_IPXIP4;
	return inet_gro_complete(skb, nhoff);
}

int ipv4_offload_init(void)
{
	if (udpv4_offload_init() < 0)
		pr_crit("IPv4: %s: Cannot add UDP protocol offload\n", __func__);
	if (tcpv4_offload_init() < 0)
		pr_crit("IPv4: %s: Cannot add TCP protocol offload\n", __func__);
	if (inet_add_offload(&ipip_offload, IPPROTO_IPIP) < 0)
		pr_crit("IPv4: %s: Cannot add IPIP protocol offload\n", __func__);

	ip_packet_offload = {};
	ip_packet_offload.type = htons(ETH_P_IP);
	ip_packet_offload.priority = 0;
	ip_packet_offload.callbacks.gso_segment = inet_gso_segment;
	ip_packet_offload.callbacks.gro_receive = inet_gro_receive;
	ip_packet_offload.callbacks.gro_complete = inet_gro_complete;
	dev_add_offload(&ip_packet_offload);
	return 0;
}

} // extern "C"

fs_initcall(ipv4_offload_init);
