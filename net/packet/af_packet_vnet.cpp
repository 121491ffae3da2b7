/* The virtio-net header of packet sockets: describing a received packet's
 * segmentation and checksum state to the reader, and applying a sender's
 * header to the packet it builds. Every inconsistency is -EINVAL; the
 * caller frees the packet. */
#include <korvu/errno.h>
#include <korvu/flow_dissector.h>
#include <korvu/ip.h>
#include <korvu/netdevice.h>
#include <korvu/skbuff.h>
#include <korvu/socket.h>
#include <korvu/string.h>
#include <korvu/uio.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/in.h>

#include "internal.h"

/* Where the checksum sits in a UDP and a TCP header. */
#define UDP_CSUM_OFFSET 6
#define TCP_CSUM_OFFSET 16

static_assert(sizeof(struct virtio_net_hdr) == 10);
static_assert(sizeof(struct virtio_net_hdr_mrg_rxbuf) == 12);

int packet_vnet_hdr_from_skb(const struct sk_buff *skb, struct virtio_net_hdr *hdr)
{
	memset(hdr, 0, sizeof(*hdr));
	if (skb_is_gso(skb)) {
		const struct skb_shared_info *sinfo = skb_shinfo(skb);

		hdr->hdr_len = cpu_to_le16(skb_headlen(skb));
		hdr->gso_size = cpu_to_le16(sinfo->gso_size);
		if (sinfo->gso_type & SKB_GSO_TCPV4)
			hdr->gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
		else if (sinfo->gso_type & SKB_GSO_TCPV6)
			hdr->gso_type = VIRTIO_NET_HDR_GSO_TCPV6;
		else if (sinfo->gso_type & SKB_GSO_UDP_L4)
			hdr->gso_type = VIRTIO_NET_HDR_GSO_UDP_L4;
		else
			return -EINVAL;
		if (sinfo->gso_type & SKB_GSO_TCP_ECN)
			hdr->gso_type |= VIRTIO_NET_HDR_GSO_ECN;
	}
	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		hdr->flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
		hdr->csum_start = cpu_to_le16(skb_checksum_start_offset(skb));
		hdr->csum_offset = cpu_to_le16(skb->csum_offset);
	} else if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
		hdr->flags = VIRTIO_NET_HDR_F_DATA_VALID;
	}
	return 0;
}

int packet_rcv_vnet(struct msghdr *msg, const struct sk_buff *skb, size_t *len, int vnet_hdr_sz)
{
	struct virtio_net_hdr_mrg_rxbuf vnet_hdr = {};

	if (*len < (size_t)vnet_hdr_sz)
		return -EINVAL;
	*len -= vnet_hdr_sz;
	if (packet_vnet_hdr_from_skb(skb, &vnet_hdr.hdr))
		return -EINVAL;
	return memcpy_to_msg(msg, &vnet_hdr, vnet_hdr_sz);
}

int packet_snd_vnet_check(struct virtio_net_hdr *vnet_hdr, size_t len)
{
	if ((vnet_hdr->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) &&
	    le16_to_cpu(vnet_hdr->csum_start) + le16_to_cpu(vnet_hdr->csum_offset) + 2u > le16_to_cpu(vnet_hdr->hdr_len))
		vnet_hdr->hdr_len = cpu_to_le16(le16_to_cpu(vnet_hdr->csum_start) + le16_to_cpu(vnet_hdr->csum_offset) + 2);
	if (le16_to_cpu(vnet_hdr->hdr_len) > len)
		return -EINVAL;
	return 0;
}

void packet_vnet_set_protocol(struct sk_buff *skb, const struct virtio_net_hdr *hdr)
{
	if (skb->protocol)
		return;
	switch (hdr->gso_type & ~VIRTIO_NET_HDR_GSO_ECN) {
	case VIRTIO_NET_HDR_GSO_TCPV4:
	case VIRTIO_NET_HDR_GSO_UDP:
	case VIRTIO_NET_HDR_GSO_UDP_L4:
		skb->protocol = htons(ETH_P_IP);
		break;
	case VIRTIO_NET_HDR_GSO_TCPV6:
		skb->protocol = htons(ETH_P_IPV6);
		break;
	}
}

static bool protocol_fits(unsigned int gso_type, __be16 protocol)
{
	switch (gso_type & ~VIRTIO_NET_HDR_GSO_ECN) {
	case VIRTIO_NET_HDR_GSO_TCPV4:
		return protocol == htons(ETH_P_IP);
	case VIRTIO_NET_HDR_GSO_TCPV6:
		return protocol == htons(ETH_P_IPV6);
	case VIRTIO_NET_HDR_GSO_UDP:
	case VIRTIO_NET_HDR_GSO_UDP_L4:
		return protocol == htons(ETH_P_IP) || protocol == htons(ETH_P_IPV6);
	default:
		return false;
	}
}

extern "C" int virtio_net_hdr_to_skb(struct sk_buff *skb, const struct virtio_net_hdr *hdr)
{
	unsigned int nh_min_len = sizeof(struct iphdr);
	unsigned int gso_type = 0;
	unsigned int thlen = 0;
	unsigned int p_off = 0;
	unsigned int ip_proto = 0;

	if (hdr->gso_type != VIRTIO_NET_HDR_GSO_NONE) {
		switch (hdr->gso_type & ~VIRTIO_NET_HDR_GSO_ECN) {
		case VIRTIO_NET_HDR_GSO_TCPV4:
			gso_type = SKB_GSO_TCPV4;
			ip_proto = IPPROTO_TCP;
			thlen = 20;
			break;
		case VIRTIO_NET_HDR_GSO_TCPV6:
			gso_type = SKB_GSO_TCPV6;
			ip_proto = IPPROTO_TCP;
			thlen = 20;
			nh_min_len = 40;
			break;
		case VIRTIO_NET_HDR_GSO_UDP:
			gso_type = SKB_GSO_UDP;
			ip_proto = IPPROTO_UDP;
			thlen = 8;
			break;
		case VIRTIO_NET_HDR_GSO_UDP_L4:
			gso_type = SKB_GSO_UDP_L4;
			ip_proto = IPPROTO_UDP;
			thlen = 8;
			break;
		default:
			return -EINVAL;
		}
		if (hdr->gso_type & VIRTIO_NET_HDR_GSO_ECN)
			gso_type |= SKB_GSO_TCP_ECN;
		if (hdr->gso_size == 0)
			return -EINVAL;
	}

	skb_reset_mac_header(skb);

	if (hdr->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) {
		u32 start = le16_to_cpu(hdr->csum_start);
		u32 off = le16_to_cpu(hdr->csum_offset);
		u32 needed = start + max_t(u32, thlen, off + sizeof(__sum16));

		if (!pskb_may_pull(skb, needed))
			return -EINVAL;
		if (!skb_partial_csum_set(skb, (u16)start, (u16)off))
			return -EINVAL;
		p_off = skb_transport_offset(skb) + thlen;
		if ((unsigned int)skb_transport_offset(skb) < nh_min_len)
			return -EINVAL;
		if (!pskb_may_pull(skb, p_off))
			return -EINVAL;
	} else if (gso_type) {
		/* A header that says nothing of checksums: find the transport
		 * header by dissecting the packet. */
		if (skb->network_header != SKB_HDR_UNSET) {
			struct flow_keys_basic keys;
			__be16 protocol;

			if (!skb->protocol) {
				protocol = skb->dev && skb->dev->header_ops && skb->dev->header_ops->parse_protocol
						   ? skb->dev->header_ops->parse_protocol(skb)
						   : 0;
				if (!protocol)
					packet_vnet_set_protocol(skb, hdr);
				else if (!protocol_fits(hdr->gso_type, protocol))
					return -EINVAL;
				else
					skb->protocol = protocol;
			} else if (!protocol_fits(hdr->gso_type, skb->protocol)) {
				return -EINVAL;
			}
retry:
			if (!skb_flow_dissect_flow_keys_basic(nullptr, skb, &keys, nullptr, 0, 0, 0, 0)) {
				/* A UDP fragmenting header on IPv4 may stand for IPv6. */
				if (gso_type & SKB_GSO_UDP && skb->protocol == htons(ETH_P_IP)) {
					skb->protocol = htons(ETH_P_IPV6);
					goto retry;
				}
				return -EINVAL;
			}
			p_off = keys.control.thoff + thlen;
			if (!pskb_may_pull(skb, p_off) || keys.basic.ip_proto != ip_proto)
				return -EINVAL;
			skb_set_transport_header(skb, keys.control.thoff);
		} else if (!pskb_may_pull(skb, nh_min_len + thlen)) {
			return -EINVAL;
		}
	}

	if (hdr->gso_type != VIRTIO_NET_HDR_GSO_NONE) {
		u16 gso_size = le16_to_cpu(hdr->gso_size);
		unsigned int nh_off = p_off;
		struct skb_shared_info *shinfo = skb_shinfo(skb);

		switch (gso_type & ~SKB_GSO_TCP_ECN) {
		case SKB_GSO_UDP:
			/* The fragmenting form counts the UDP header as payload. */
			nh_off -= thlen;
			break;
		case SKB_GSO_UDP_L4:
			if (!(hdr->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM))
				return -EINVAL;
			if (skb->csum_offset != UDP_CSUM_OFFSET)
				return -EINVAL;
			if (skb->len - p_off > gso_size * 128u)
				return -EINVAL;
			if (gso_type != SKB_GSO_UDP_L4)
				return -EINVAL;
			break;
		case SKB_GSO_TCPV4:
		case SKB_GSO_TCPV6:
			if (skb->ip_summed == CHECKSUM_PARTIAL && skb->csum_offset != TCP_CSUM_OFFSET)
				return -EINVAL;
			if (gso_size < 8)
				gso_size = 8;
			break;
		}
		if (gso_size == 65535)
			return -EINVAL;
		/* Too small packets are not really segmentation offload. */
		if (skb->len - nh_off > gso_size) {
			shinfo->gso_size = gso_size;
			shinfo->gso_type = gso_type | SKB_GSO_DODGY;
			shinfo->gso_segs = 0;
		}
	}
	return 0;
}

/* Reads the sender's header from the message; *len loses its size. */
int packet_snd_vnet_parse(struct msghdr *msg, size_t *len, struct virtio_net_hdr *vnet_hdr, int vnet_hdr_sz)
{
	int ret;

	if (*len < (size_t)vnet_hdr_sz)
		return -EINVAL;
	*len -= vnet_hdr_sz;
	if (!copy_from_iter_full(vnet_hdr, sizeof(*vnet_hdr), &msg->msg_iter))
		return -EFAULT;
	ret = packet_snd_vnet_check(vnet_hdr, *len);
	if (ret)
		return ret;
	/* The buffer count of the longer form is never used. */
	iov_iter_advance(&msg->msg_iter, vnet_hdr_sz - sizeof(*vnet_hdr));
	return 0;
}
