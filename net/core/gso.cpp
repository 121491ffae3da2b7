/* Segmentation in software: a large packet is cut into wire-sized
 * segments by the segmentation callback of its protocol, found on the
 * offload list; and the size checks that tell whether the segments of such
 * a packet fit a path. */
#include <korvu/bug.h>
#include <korvu/gro.h>
#include <korvu/netdevice.h>
#include <korvu/rcupdate.h>
#include <korvu/skbuff.h>
#include <uapi/korvu/if_ether.h>

/* A size that says: segment along the fragment list. */
#define GSO_BY_FRAGS 0xFFFF

extern "C" {

struct sk_buff *skb_eth_gso_segment(struct sk_buff *skb, netdev_features_t features, __be16 type)
{
	struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EPROTONOSUPPORT);
	struct packet_offload *ptype;

	rcu_read_lock();
	ptype = gso_find_segment_by_type(type);
	if (ptype)
		segs = ptype->callbacks.gso_segment(skb, features);
	rcu_read_unlock();
	return segs;
}

struct sk_buff *skb_mac_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	int vlan_depth = skb->mac_len;
	__be16 type = skb_network_protocol(skb, &vlan_depth);

	if (unlikely(!type))
		return (struct sk_buff *)ERR_PTR(-EINVAL);

	__skb_pull(skb, vlan_depth);
	struct sk_buff *segs = skb_eth_gso_segment(skb, features, type);

	/* Whatever the result, the packet starts at its MAC header again. */
	__skb_push(skb, skb->data - skb_mac_header(skb));
	return segs;
}

/* What the checksum state must look like for segmentation to keep it. */
static bool skb_needs_check(const struct sk_buff *skb, bool tx_path)
{
	if (tx_path)
		return skb->ip_summed != CHECKSUM_PARTIAL && skb->ip_summed != CHECKSUM_UNNECESSARY;
	return skb->ip_summed == CHECKSUM_NONE;
}

struct sk_buff *__skb_gso_segment(struct sk_buff *skb, netdev_features_t features, bool tx_path)
{
	struct sk_buff *segs;

	if (unlikely(skb_needs_check(skb, tx_path))) {
		int err;

		/* Segments are checksummed one by one: the header must be
		 * the packet's own. */
		if (skb_header_cloned(skb)) {
			err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
			if (err)
				return (struct sk_buff *)ERR_PTR(err);
		}
	}

	/* A partial segmentation the device cannot finish is done whole. */
	if (features & NETIF_F_GSO_PARTIAL) {
		netdev_features_t partial_features = __NETIF_F(GSO_ROBUST);
		struct net_device *dev = skb->dev;

		partial_features |= dev->features & dev->gso_partial_features;
		partial_features |= features;
		if (((netdev_features_t)skb_shinfo(skb)->gso_type << NETIF_F_GSO_SHIFT) & ~partial_features ||
		    (skb_has_frag_list(skb) && !(partial_features & NETIF_F_FRAGLIST)))
			features &= ~NETIF_F_GSO_PARTIAL;
	}

	static_assert(SKB_GSO_CB_OFFSET + sizeof(struct skb_gso_cb) <= sizeof(skb->cb));

	SKB_GSO_CB(skb)->mac_offset = skb_headroom(skb);
	SKB_GSO_CB(skb)->encap_level = 0;

	skb_reset_mac_header(skb);
	skb_reset_mac_len(skb);

	segs = skb_mac_gso_segment(skb, features);

	if (segs != skb && unlikely(skb_needs_check(skb, tx_path) && !IS_ERR(segs)))
		skb_warn_bad_offload(skb);
	return segs;
}

/* Bytes of each segment's transport part: payload plus its headers. */
static unsigned int skb_gso_transport_seglen(const struct sk_buff *skb)
{
	const struct skb_shared_info *shinfo = skb_shinfo(skb);
	unsigned int thlen = 0;

	if (skb->encapsulation) {
		thlen = skb->inner_transport_header - skb->transport_header;
		if (likely(shinfo->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)))
			thlen += (skb->head[skb->inner_transport_header + 12] >> 4) * 4;
	} else if (likely(shinfo->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6))) {
		thlen = (skb->head[skb->transport_header + 12] >> 4) * 4;
	} else if (shinfo->gso_type & SKB_GSO_SCTP) {
		thlen = 12;
	} else if (shinfo->gso_type & SKB_GSO_UDP_L4) {
		thlen = 8;
	}
	/* A fragmentation offload's size already has the UDP header. */
	return thlen + shinfo->gso_size;
}

static bool skb_gso_size_check(const struct sk_buff *skb, unsigned int seg_len, unsigned int max_len)
{
	const struct skb_shared_info *shinfo = skb_shinfo(skb);
	const struct sk_buff *iter;

	if (shinfo->gso_size != GSO_BY_FRAGS)
		return seg_len <= max_len;

	/* Each segment is the headers plus one packet of the list. */
	seg_len -= GSO_BY_FRAGS;
	skb_walk_frags(skb, iter) {
		if (seg_len + skb_headlen(iter) > max_len)
			return false;
	}
	return true;
}

bool skb_gso_validate_network_len(const struct sk_buff *skb, unsigned int mtu)
{
	unsigned int len = skb_gso_transport_seglen(skb) + (skb->transport_header - skb->network_header);

	return skb_gso_size_check(skb, len, mtu);
}

bool skb_gso_validate_mac_len(const struct sk_buff *skb, unsigned int len)
{
	unsigned int seg = skb_gso_transport_seglen(skb) + (skb->transport_header - skb->mac_header);

	return skb_gso_size_check(skb, seg, len);
}

int skb_crc32c_csum_help(struct sk_buff *skb)
{
	__le32 crc32c_csum;
	int ret = 0, offset, start;

	if (skb->ip_summed != CHECKSUM_PARTIAL || skb_shinfo(skb)->gso_size)
		goto out;
	/* Until SCTP: the CRC32c routines come with it. */
	if (!crc32c_csum_stub)
		return -EINVAL;
	if (unlikely(skb_has_shared_frag(skb))) {
		ret = __skb_linearize(skb);
		if (ret)
			goto out;
	}
	start = skb_checksum_start_offset(skb);
	offset = start + 8;
	if (WARN_ON_ONCE(offset >= (int)skb_headlen(skb))) {
		ret = -EINVAL;
		goto out;
	}
	ret = skb_ensure_writable(skb, offset + sizeof(__le32));
	if (ret)
		goto out;
	crc32c_csum = (__le32)~__skb_checksum(skb, start, skb->len - start, ~(__wsum)0, crc32c_csum_stub);
	*(__le32 *)(skb->data + offset) = crc32c_csum;
	skb->csum_not_inet = 0;
	skb->ip_summed = CHECKSUM_NONE;
out:
	return ret;
}

} // extern "C"
