/* 802.1Q and 802.1ad tags. */
#pragma once

#include <korvu/bug.h>
#include <korvu/byteorder.h>
#include <korvu/skbuff.h>
#include <uapi/korvu/if_ether.h>

#define VLAN_HLEN 4
#define VLAN_ETH_HLEN 18
#define VLAN_PRIO_MASK 0xe000
#define VLAN_PRIO_SHIFT 13
#define VLAN_CFI_MASK 0x1000
#define VLAN_VID_MASK 0x0fff
#define VLAN_N_VID 4096

struct vlan_hdr {
	__be16 h_vlan_TCI;
	__be16 h_vlan_encapsulated_proto;
};

struct vlan_ethhdr {
	unsigned char h_dest[ETH_ALEN];
	unsigned char h_source[ETH_ALEN];
	__be16 h_vlan_proto;
	__be16 h_vlan_TCI;
	__be16 h_vlan_encapsulated_proto;
} __attribute__((packed));

static inline bool eth_type_vlan(__be16 ethertype)
{
	return ethertype == htons(ETH_P_8021Q) || ethertype == htons(ETH_P_8021AD);
}
static inline bool skb_vlan_tag_present(const struct sk_buff *skb) { return skb->vlan_all; }
static inline u16 skb_vlan_tag_get(const struct sk_buff *skb) { return skb->vlan_tci; }
static inline void __vlan_hwaccel_put_tag(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci)
{
	skb->vlan_proto = vlan_proto;
	skb->vlan_tci = vlan_tci;
}
static inline void __vlan_hwaccel_clear_tag(struct sk_buff *skb) { skb->vlan_all = 0; }

/* The protocol of the frame behind a tag: an 802.3 length stands for raw
 * 802.3 (payload starting 0xFFFF) or LLC. */
static inline void vlan_set_encap_proto(struct sk_buff *skb, struct vlan_hdr *vhdr)
{
	__be16 proto = vhdr->h_vlan_encapsulated_proto;

	if (ntohs(proto) >= ETH_P_802_3_MIN) {
		skb->protocol = proto;
		return;
	}
	unsigned short *rawp = (unsigned short *)(vhdr + 1);
	if (*rawp == 0xFFFF)
		skb->protocol = htons(ETH_P_802_3);
	else
		skb->protocol = htons(ETH_P_802_2);
}

/* The protocol behind the in-frame tags a datagram reader does not see. */
static inline __be16 vlan_get_protocol_dgram(const struct sk_buff *skb)
{
	__be16 proto = skb->protocol;
	int depth = 0;
	int off;

	if (!eth_type_vlan(proto))
		return proto;
	if (skb_mac_header_was_set(skb) && skb->mac_len) {
		if (WARN_ON_ONCE(skb->mac_len < VLAN_HLEN))
			return 0;
		off = skb->mac_len - VLAN_HLEN;
	} else {
		off = ETH_HLEN;
	}
	off += skb_mac_offset(skb);
	do {
		struct vlan_hdr vh;
		const struct vlan_hdr *h;

		if (++depth > 7)
			return 0;
		h = (const struct vlan_hdr *)skb_header_pointer(skb, off, sizeof(vh), &vh);
		if (!h)
			return 0;
		proto = h->h_vlan_encapsulated_proto;
		off += VLAN_HLEN;
	} while (eth_type_vlan(proto));
	return proto;
}

struct vlan_group {
	unsigned int nr_vlan_devs;
	struct hlist_node hlist;
	struct net_device **vlan_devices_arrays[2][VLAN_N_VID / 512];
};

struct vlan_info {
	struct net_device *real_dev;
	struct vlan_group grp;
	struct list_head vid_list;
	unsigned int nr_vids;
	bool auto_vid0;
	struct rcu_head rcu;
};

#define VLAN_PROTO_8021Q 0
#define VLAN_PROTO_8021AD 1
#define VLAN_PROTO_NUM 2
#define VLAN_GROUP_ARRAY_SPLIT_PARTS 8
#define VLAN_GROUP_ARRAY_PART_LEN (VLAN_N_VID / VLAN_GROUP_ARRAY_SPLIT_PARTS)
