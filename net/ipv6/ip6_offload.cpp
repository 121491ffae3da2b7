/* IPv6's layer of the two offload engines: cutting a large packet into
 * wire-sized ones before transmit and merging received packets of one
 * flow. The fixed header (and the extension headers both may walk over)
 * is checked and fixed here; the transport's callbacks, found by next
 * header in inet6_offloads, do the rest. IPv6 and IPv4 tunnels over each
 * other run the same code once more for the inner header.
 *
 * Everything runs under RCU in one receive or transmit context, on
 * packets that context owns, so no locks are taken. */
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/gro.h>
#include <korvu/init.h>
#include <korvu/ip.h>
#include <korvu/ip6_offload.h>
#include <korvu/ipv6.h>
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

/* The hop-by-hop jumbo payload option a packet over 64 KiB
 * carries: next header, length 0, option 194 of 4 bytes, the length. */
struct hop_jumbo_hdr {
	u8 nexthdr;
	u8 hdrlen;
	u8 tlv_type;
	u8 tlv_len;
	// Network byte order, and it counts this 8-byte header too: ipv6_gro_complete writes 70008
	// here for 70000 bytes of payload.
	__be32 jumbo_payload_len;
};
// Adding and removing the header both shift bytes by this size, and a hdrlen of 0 means exactly 8
// bytes on the wire, so padding would corrupt the packet.
static_assert(sizeof(struct hop_jumbo_hdr) == 8);


// Filled in by ipv6_offload_init before it is registered; it has static storage because the
// registration keeps using it.
struct packet_offload ipv6_packet_offload;

// The three extension header entries have no callbacks, only the flag that lets the walks step
// over them. The missing gro_receive is what sends ipv6_gro_receive into its walk.
const struct net_offload rthdr_offload = {.callbacks = {}, .flags = INET6_PROTO_GSO_EXTHDR, .secret = 0};
const struct net_offload dstopt_offload = {.callbacks = {}, .flags = INET6_PROTO_GSO_EXTHDR, .secret = 0};
const struct net_offload hbh_offload = {.callbacks = {}, .flags = INET6_PROTO_GSO_EXTHDR, .secret = 0};

// IPv6 inside IPv6, registered in the IPv6 table. Its receive callback is shared with sit, while
// the other two differ in the GSO type they test or set.
const struct net_offload ip6ip6_offload = {
	.callbacks = {.gso_segment = ip6ip6_gso_segment,
		      .gro_receive = sit_ip6ip6_gro_receive,
		      .gro_complete = ip6ip6_gro_complete},
	.flags = 0,
	.secret = 0,
};

// IPv4 inside IPv6: looked up by the outer IPv6 header, but its callbacks go on into the IPv4
// functions for the inner one.
const struct net_offload ip4ip6_offload = {
	.callbacks = {.gso_segment = ip4ip6_gso_segment,
		      .gro_receive = ip4ip6_gro_receive,
		      .gro_complete = ip4ip6_gro_complete},
	.flags = 0,
	.secret = 0,
};

// IPv6 inside IPv4, so this one is registered in the IPv4 table and reached from the outer IPv4
// header.
const struct net_offload sit_offload = {
	.callbacks = {.gso_segment = sit_gso_segment,
		      .gro_receive = sit_ip6ip6_gro_receive,
		      .gro_complete = sit_gro_complete},
	.flags = 0,
	.secret = 0,
};

// True for a header the engines may step over. A protocol without an entry gives false, which ends
// every walk. The caller must be in an RCU read section.
bool is_exthdr(int proto)
{
	const struct net_offload *ops = rcu_dereference(inet6_offloads[proto]);
	return ops && (ops->flags & INET6_PROTO_GSO_EXTHDR);
}

/* Pulls the extension headers both engines may skip; the next header
 * after them, or -1 when one cannot be read. */
int ipv6_gso_pull_exthdrs(struct sk_buff *skb, int proto)
{
	while (is_exthdr(proto)) {
		// The first 8 bytes hold the length field, so they are made linear before the full length
		// is computed and pulled in turn.
		if (unlikely(!pskb_may_pull(skb, 8)))
			break;
		const auto *opth = (const struct ipv6_opt_hdr *)skb->data;
		const unsigned int len = ipv6_optlen(opth);
		if (unlikely(!pskb_may_pull(skb, len)))
			break;
		// The second pskb_may_pull may have moved the linear data, so the pointer is taken again
		// before it is read.
		opth = (const struct ipv6_opt_hdr *)skb->data;
		proto = opth->nexthdr;
		__skb_pull(skb, len);
	}
	return proto;
}

/* The bytes of the fixed and extension headers GRO saw, so flows are
 * compared over all of them. */
unsigned int ipv6_exthdrs_len(const struct ipv6hdr *iph, const struct net_offload **opps)
{
	// Starts on the fixed header, which is no option header; the first pass steps over its 40
	// bytes and later ones over the previous option. With an 8-byte hop-by-hop and a 16-byte
	// destination header, len goes 0, 8, 24. The result leaves out the fixed header, and opps ends
	// up with the entry of the first protocol that is not skippable, or NULL.
	const auto *opth = (const struct ipv6_opt_hdr *)iph;
	unsigned int len = 0;
	int proto = iph->nexthdr;

	for (;;) {
		const struct net_offload *ops = rcu_dereference(inet6_offloads[proto]);
		*opps = ops;
		if (!ops || !(ops->flags & INET6_PROTO_GSO_EXTHDR))
			break;
		opth = (const struct ipv6_opt_hdr *)((const u8 *)opth + (len ? ipv6_optlen(opth) : sizeof(*iph)));
		len += ipv6_optlen(opth);
		proto = opth->nexthdr;
	}
	return len;
}

/* A big-TCP packet's jumbo header goes: the fixed header takes its place
 * and names TCP. */
int ipv6_strip_jumbo(struct sk_buff *skb)
{
	// Anything that is not a big TCP packet with the jumbo header directly behind the fixed one is
	// left alone and counts as success.
	if (skb->len <= 65536 || skb->protocol != htons(ETH_P_IPV6) ||
	    skb_headlen(skb) < sizeof(struct ipv6hdr) + sizeof(struct hop_jumbo_hdr))
		return 0;
	const struct ipv6hdr *ip6h = ipv6_hdr(skb);
	const auto *jumbo = (const struct hop_jumbo_hdr *)(ip6h + 1);
	if (ip6h->nexthdr != NEXTHDR_HOP || jumbo->hdrlen != 0 || jumbo->tlv_type != IPV6_TLV_JUMBO ||
	    jumbo->nexthdr != IPPROTO_TCP)
		return 0;
	// The headers are about to be rewritten in place, so they must not be shared with a clone.
	if (skb_cow_head(skb, 0))
		return -1;
	const int hoplen = sizeof(struct hop_jumbo_hdr);
	const int mac_len = skb_network_header(skb) - skb_mac_header(skb);
	// The link and fixed headers slide 8 bytes up over the jumbo header, and data and both header
	// offsets follow. The old payload length can stay, as ipv6_gso_segment writes one for each
	// segment.
	memmove(skb_mac_header(skb) + hoplen, skb_mac_header(skb), mac_len + sizeof(struct ipv6hdr));
	__skb_pull(skb, hoplen);
	skb->mac_header += hoplen;
	skb->network_header += hoplen;
	ipv6_hdr(skb)->nexthdr = IPPROTO_TCP;
	return 0;
}

struct sk_buff *call_transport_gro_receive(const struct net_offload *ops, struct list_head *head, struct sk_buff *skb,
					   int proto)
{
	/* TCP's and UDP's callbacks are called by name: they carry nearly
	 * all traffic, and an indirect call per packet is what merging
	 * saves. */
	if (proto == IPPROTO_TCP)
		return tcp6_gro_receive(head, skb);
	if (proto == IPPROTO_UDP)
		return udp6_gro_receive(head, skb);
	// Reached by the remaining protocols, such as an inner IP header of a tunnel; the caller has
	// checked that the callback exists.
	return ops->callbacks.gro_receive(head, skb);
}

} // namespace

extern "C" {

// Cuts one packet whose data starts at the IPv6 header: the headers are pulled, the transport's
// callback builds the list of segments, then each segment's copy of the fixed header is corrected.
// Returns the list, an error pointer, or NULL when the callback made no segments.
struct sk_buff *ipv6_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EINVAL);
	const struct net_offload *ops;
	struct ipv6hdr *ipv6h;
	bool encap, udpfrag;
	unsigned int offset = 0;
	int proto, nhoff, err;

	skb_reset_network_header(skb);
	if (ipv6_strip_jumbo(skb))
		return (struct sk_buff *)ERR_PTR(-1);
	// Kept as a distance from the link header, because the transport builds new buffers and every
	// segment's fixed header is found again through it.
	nhoff = skb_network_header(skb) - skb_mac_header(skb);
	if (unlikely(!pskb_may_pull(skb, sizeof(*ipv6h))))
		goto out;

	// A nonzero level means an outer IP layer has already run, so this is an inner header and only
	// the features the device offers for encapsulated packets count.
	encap = SKB_GSO_CB(skb)->encap_level > 0;
	if (encap)
		features &= skb->dev->hw_enc_features;
	SKB_GSO_CB(skb)->encap_level += sizeof(*ipv6h);

	ipv6h = ipv6_hdr(skb);
	__skb_pull(skb, sizeof(*ipv6h));
	segs = (struct sk_buff *)ERR_PTR(-EPROTONOSUPPORT);

	proto = ipv6_gso_pull_exthdrs(skb, ipv6h->nexthdr);

	// Only the IPv6 header directly in front of UDP gets fragment offsets. In an IP tunnel that is
	// the inner one, hence the test of encap; for other encapsulations it is none.
	if (skb->encapsulation && (skb_shinfo(skb)->gso_type & (SKB_GSO_IPXIP4 | SKB_GSO_IPXIP6)))
		udpfrag = proto == IPPROTO_UDP && encap && (skb_shinfo(skb)->gso_type & SKB_GSO_UDP);
	else
		udpfrag = proto == IPPROTO_UDP && !skb->encapsulation && (skb_shinfo(skb)->gso_type & SKB_GSO_UDP);

	ops = rcu_dereference(inet6_offloads[proto]);
	if (likely(ops && ops->callbacks.gso_segment)) {
		if (skb->data - skb->head >= 65535 + skb->network_header)
			goto out;
		skb_reset_transport_header(skb);
		segs = ops->callbacks.gso_segment(skb, features);
		// NULL leaves the packet whole for the caller, so the network header, which an inner layer
		// may have moved, is put back to this layer's.
		if (!segs)
			skb->network_header = skb_mac_header(skb) + nhoff - skb->head;
	}
	if (IS_ERR_OR_NULL(segs))
		goto out;

	{
		const bool gso_partial = !!(skb_shinfo(segs)->gso_type & SKB_GSO_PARTIAL);

		for (skb = segs; skb; skb = skb->next) {
			ipv6h = (struct ipv6hdr *)(skb_mac_header(skb) + nhoff);
			unsigned int payload_len;
			// A partially segmented packet still holds several wire packets, so the length is that
			// of one of them: gso_size plus the headers between the fixed header and the data.
			// Otherwise it is what follows the fixed header: 1514 bytes with a 14-byte link header
			// give 1460.
			if (gso_partial && skb_is_gso(skb))
				payload_len = skb_shinfo(skb)->gso_size + SKB_GSO_CB(skb)->data_offset + skb->head -
					      (unsigned char *)(ipv6h + 1);
			else
				payload_len = skb->len - nhoff - sizeof(*ipv6h);
			ipv6h->payload_len = htons((u16)payload_len);
			skb->network_header = (u8 *)ipv6h - skb->head;
			skb_reset_mac_len(skb);

			if (udpfrag) {
				u8 *prevhdr;
				// Searches from the network header, which is why that was set just above; the
				// result is the fragment header's distance from the fixed header.
				err = ip6_find_1stfragopt(skb, &prevhdr);
				if (err < 0) {
					kfree_skb_list(segs);
					return (struct sk_buff *)ERR_PTR(err);
				}
				auto *fptr = (struct frag_hdr *)((u8 *)ipv6h + err);
				// The field keeps the offset in units of 8 in its upper 13 bits, so a byte offset
				// that is a multiple of 8 goes in unshifted. Payloads of 1448 bytes, 8 of them the
				// fragment header, give 0, 1440, 2880.
				fptr->frag_off = htons((u16)offset);
				if (skb->next)
					fptr->frag_off |= htons(IP6_MF);
				offset += payload_len - sizeof(struct frag_hdr);
			}
			// Saves this layer's offsets as the inner ones before the outer layer sets its own on
			// the same segments.
			if (encap)
				skb_reset_inner_headers(skb);
		}
	}

out:
	return segs;
}

struct sk_buff *ipv6_gro_receive(struct list_head *head, struct sk_buff *skb)
{
	const struct net_offload *ops;
	struct sk_buff *pp = nullptr;
	struct sk_buff *p;
	struct ipv6hdr *iph;
	unsigned int nlen, hlen, off;
	// Starts at 1 so that every early exit marks the packet as not to be merged; the decrement
	// further down takes it back once the headers are accepted. A length mismatch adds another 1,
	// which survives.
	int flush = 1;
	int proto;

	off = skb_gro_offset(skb);
	hlen = off + sizeof(*iph);
	iph = (struct ipv6hdr *)skb_gro_header(skb, hlen, off);
	if (unlikely(!iph))
		goto out;

	NAPI_GRO_CB(skb)->network_offsets[NAPI_GRO_CB(skb)->encap_mark] = (u16)off;

	// Link padding or a truncated packet makes the two lengths differ. The jumbo form, with 0 in
	// the field, differs as well.
	flush += ntohs(iph->payload_len) != skb->len - hlen;

	proto = iph->nexthdr;
	ops = rcu_dereference(inet6_offloads[proto]);
	if (!ops || !ops->callbacks.gro_receive) {
		/* Walk the headers the engines skip to the transport's. */
		unsigned int at = hlen;
		while (is_exthdr(proto)) {
			const auto *opth = (const struct ipv6_opt_hdr *)skb_gro_header(skb, at + 8, at);
			if (!opth)
				goto out;
			const unsigned int len = ipv6_optlen(opth);
			opth = (const struct ipv6_opt_hdr *)skb_gro_header(skb, at + len, at);
			if (!opth)
				goto out;
			proto = opth->nexthdr;
			at += len;
		}
		ops = rcu_dereference(inet6_offloads[proto]);
		if (!ops || !ops->callbacks.gro_receive)
			goto out;
		skb_gro_pull(skb, at - off);
		// Reading the extension headers may have moved the header bytes, so the fixed header is
		// looked up again.
		iph = (struct ipv6hdr *)skb_gro_network_header(skb);
	} else {
		skb_gro_pull(skb, sizeof(*iph));
	}

	skb_set_transport_header(skb, skb_gro_offset(skb));
	NAPI_GRO_CB(skb)->proto = (u16)proto;

	flush--;
	nlen = skb_gro_offset(skb) - off;

	list_for_each_entry(p, head, list) {
		const struct ipv6hdr *iph2;
		__be32 first_word; /* version, traffic class and flow label */

		// An earlier layer has already ruled this held packet out.
		if (!NAPI_GRO_CB(p)->same_flow)
			continue;
		iph2 = (const struct ipv6hdr *)(p->data + off);
		memcpy(&first_word, iph, 4);
		__be32 first_word2;
		memcpy(&first_word2, iph2, 4);
		first_word ^= first_word2;

		/* The traffic class may differ, the version and flow label
		 * may not; the extension headers must be byte for byte the
		 * same. */
		if ((first_word & htonl(0xF00FFFFF)) || !ipv6_addr_equal(&iph->saddr, &iph2->saddr) ||
		    !ipv6_addr_equal(&iph->daddr, &iph2->daddr) || iph->nexthdr != iph2->nexthdr ||
		    (nlen != sizeof(struct ipv6hdr) && memcmp(iph + 1, iph2 + 1, nlen - sizeof(struct ipv6hdr)))) {
			// The transport then considers only the held packets that still carry the mark.
			NAPI_GRO_CB(p)->same_flow = 0;
			continue;
		}
	}

	NAPI_GRO_CB(skb)->flush |= flush;
	// The transport checks its checksum next, so the bytes of the IP headers are taken out of the
	// packet's running sum.
	skb_gro_postpull_rcsum(skb, iph, nlen);

	// Bounds how deeply nested headers can call each other's receive callbacks; past the limit the
	// packet goes up unmerged.
	if (unlikely(gro_recursion_inc_test(skb))) {
		NAPI_GRO_CB(skb)->flush |= 1;
		return nullptr;
	}
	pp = call_transport_gro_receive(ops, head, skb, proto);
	// The callback has taken the packet over, so its control block must not be written any more.
	if (PTR_ERR(pp) == -EINPROGRESS)
		return pp;

out:
	NAPI_GRO_CB(skb)->flush |= flush;
	return pp;
}

struct sk_buff *sit_ip6ip6_gro_receive(struct list_head *head, struct sk_buff *skb)
{
	/* One tunnel layer is merged through; a second stops it. */
	if (NAPI_GRO_CB(skb)->encap_mark) {
		NAPI_GRO_CB(skb)->flush = 1;
		return nullptr;
	}
	NAPI_GRO_CB(skb)->encap_mark = 1;
	return ipv6_gro_receive(head, skb);
}

struct sk_buff *ip4ip6_gro_receive(struct list_head *head, struct sk_buff *skb)
{
	if (NAPI_GRO_CB(skb)->encap_mark) {
		NAPI_GRO_CB(skb)->flush = 1;
		return nullptr;
	}
	NAPI_GRO_CB(skb)->encap_mark = 1;
	return inet_gro_receive(head, skb);
}

// Finishes a merged packet, outermost header first: writes the final length, then calls the
// completion of the next protocol at its own offset.
int ipv6_gro_complete(struct sk_buff *skb, int nhoff)
{
	const struct net_offload *ops;
	struct ipv6hdr *iph;
	int err = -ENOSYS;

	// Set by the tunnel wrappers below before they call in, so the header at nhoff is the inner
	// one.
	if (skb->encapsulation) {
		skb->inner_protocol = htons(ETH_P_IPV6);
		skb->inner_protocol_type = ENCAP_TYPE_ETHER;
		skb_set_inner_network_header(skb, nhoff);
	}

	const unsigned int payload_len = skb->len - nhoff - sizeof(*iph);
	if (unlikely(payload_len > IPV6_MAXPLEN)) {
		/* Too long for the field: a jumbo header carries the length
		 * and the field says 0. */
		const int hoplen = sizeof(struct hop_jumbo_hdr);
		if (skb_cow_head(skb, hoplen))
			return -ENOMEM;
		const int mac_off = skb_mac_offset(skb);
		// Everything from the link header through this fixed header moves 8 bytes down, opening
		// the gap for the jumbo header right behind it.
		memmove(skb->data - hoplen + mac_off, skb->data + mac_off, nhoff - mac_off + sizeof(*iph));
		__skb_push(skb, hoplen);
		skb->mac_header -= hoplen;
		skb->network_header -= hoplen;
		iph = (struct ipv6hdr *)(skb->data + nhoff);
		auto *hop_jumbo = (struct hop_jumbo_hdr *)(iph + 1);
		hop_jumbo->nexthdr = iph->nexthdr;
		hop_jumbo->hdrlen = 0;
		hop_jumbo->tlv_type = IPV6_TLV_JUMBO;
		hop_jumbo->tlv_len = 4;
		hop_jumbo->jumbo_payload_len = htonl(payload_len + hoplen);
		iph->nexthdr = NEXTHDR_HOP;
		iph->payload_len = 0;
	} else {
		iph = (struct ipv6hdr *)(skb->data + nhoff);
		iph->payload_len = htons((u16)payload_len);
	}

	// The walk also counts a jumbo header just inserted, so nhoff lands on the transport either
	// way.
	nhoff += sizeof(*iph) + ipv6_exthdrs_len(iph, &ops);
	if (WARN_ON(!ops || !ops->callbacks.gro_complete))
		return err;
	if (ops == rcu_dereference(inet6_offloads[IPPROTO_TCP]))
		return tcp6_gro_complete(skb, nhoff);
	if (ops == rcu_dereference(inet6_offloads[IPPROTO_UDP]))
		return udp6_gro_complete(skb, nhoff);
	return ops->callbacks.gro_complete(skb, nhoff);
}

int sit_gro_complete(struct sk_buff *skb, int nhoff)
{
	// The flags must be set before the inner header is completed, which reads encapsulation. The
	// GSO type names the outer header, IPv4 here, and is what sit_gso_segment later asks for.
	skb->encapsulation = 1;
	skb_shinfo(skb)->gso_type |= SKB_GSO_IPXIP4;
	return ipv6_gro_complete(skb, nhoff);
}

int ip6ip6_gro_complete(struct sk_buff *skb, int nhoff)
{
	skb->encapsulation = 1;
	skb_shinfo(skb)->gso_type |= SKB_GSO_IPXIP6;
	return ipv6_gro_complete(skb, nhoff);
}

int ip4ip6_gro_complete(struct sk_buff *skb, int nhoff)
{
	skb->encapsulation = 1;
	skb_shinfo(skb)->gso_type |= SKB_GSO_IPXIP6;
	return inet_gro_complete(skb, nhoff);
}

struct sk_buff *sit_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	// The table picks this function by protocol number alone, so a packet not marked for this kind
	// of tunnel is refused.
	if (!(skb_shinfo(skb)->gso_type & SKB_GSO_IPXIP4))
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	return ipv6_gso_segment(skb, features);
}

struct sk_buff *ip4ip6_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	if (!(skb_shinfo(skb)->gso_type & SKB_GSO_IPXIP6))
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	return inet_gso_segment(skb, features);
}

struct sk_buff *ip6ip6_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	if (!(skb_shinfo(skb)->gso_type & SKB_GSO_IPXIP6))
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	return ipv6_gso_segment(skb, features);
}

// Registers all three or none: a failure removes the entries already added, in reverse order.
int ipv6_exthdrs_offload_init(void)
{
	int ret = inet6_add_offload(&rthdr_offload, NEXTHDR_ROUTING);
	if (ret)
		return -1;
	ret = inet6_add_offload(&dstopt_offload, NEXTHDR_DEST);
	if (ret)
		goto out_rt;
	ret = inet6_add_offload(&hbh_offload, NEXTHDR_HOP);
	if (ret)
		goto out_dstopts;
	return 0;

out_dstopts:
	inet6_del_offload(&dstopt_offload, NEXTHDR_DEST);
out_rt:
	inet6_del_offload(&rthdr_offload, NEXTHDR_ROUTING);
	return -1;
}

int ipv6_offload_init(void)
{
	// Failures here are only logged and the rest is still registered.
	if (tcpv6_offload_init() < 0)
		pr_crit("%s: Cannot add TCP protocol offload\n", __func__);
	if (ipv6_exthdrs_offload_init() < 0)
		pr_crit("%s: Cannot add EXTHDRS protocol offload\n", __func__);

	ipv6_packet_offload = {};
	ipv6_packet_offload.type = htons(ETH_P_IPV6);
	ipv6_packet_offload.priority = 0;
	ipv6_packet_offload.callbacks.gso_segment = ipv6_gso_segment;
	ipv6_packet_offload.callbacks.gro_receive = ipv6_gro_receive;
	ipv6_packet_offload.callbacks.gro_complete = ipv6_gro_complete;
	// From here on packets can reach the callbacks, so the structure has to be complete.
	dev_add_offload(&ipv6_packet_offload);

	inet_add_offload(&sit_offload, IPPROTO_IPV6);
	inet6_add_offload(&ip6ip6_offload, IPPROTO_IPV6);
	inet6_add_offload(&ip4ip6_offload, IPPROTO_IPIP);
	return 0;
}

} // extern "C"

fs_initcall(ipv6_offload_init);
