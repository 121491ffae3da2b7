/* The Ethernet library: receive classification, header building and
 * caching, header-length probes, Ethernet-in-tunnel receive offload,
 * device defaults and address changes; the same defaults for Fibre
 * Channel; VLAN device lookup; managed allocation and registration. */
#include <korvu/device.h>
#include <korvu/device/devres.h>
#include <korvu/etherdevice.h>
#include <korvu/flow_dissector.h>
#include <korvu/gro.h>
#include <korvu/if_vlan.h>
#include <korvu/init.h>
#include <korvu/neighbour.h>
#include <korvu/netdevice.h>
#include <korvu/printk.h>
#include <korvu/property.h>
#include <korvu/seqlock.h>
#include <korvu/skbuff.h>
#include <korvu/socket.h>
#include <korvu/sysfs.h>

#define ARPHRD_ETHER 1
#define ARPHRD_IEEE802 6

/* Packet types. */
#define PACKET_HOST 0
#define PACKET_BROADCAST 1
#define PACKET_MULTICAST 2
#define PACKET_OTHERHOST 3

// Valid only once the MAC header offset is set, as eth_type_trans does on receive.
static inline struct ethhdr *eth_hdr(const struct sk_buff *skb) { return (struct ethhdr *)skb_mac_header(skb); }

// The address setters below all go through dev_addr_mod and do not write dev_addr themselves.
static void eth_hw_addr_set(struct net_device *dev, const u8 *addr) { dev_addr_mod(dev, 0, addr, ETH_ALEN); }

extern "C" {

/* ---- headers ---- */

int eth_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
	       const void *saddr, unsigned int len)
{
	// The caller must have reserved ETH_HLEN bytes of headroom. type and len arrive in host order
	// and are converted when stored.
	struct ethhdr *eth = (struct ethhdr *)skb_push(skb, ETH_HLEN);

	/* Raw 802.3 and LLC frames carry their length, not a type. */
	if (type != ETH_P_802_3 && type != ETH_P_802_2)
		eth->h_proto = htons(type);
	else
		eth->h_proto = htons(len);

	// Without a source the device's own address is used.
	if (!saddr)
		saddr = dev->dev_addr;
	memcpy(eth->h_source, saddr, ETH_ALEN);

	if (daddr) {
		memcpy(eth->h_dest, daddr, ETH_ALEN);
		return ETH_HLEN;
	}

	/* Devices that resolve no addresses send to nobody in particular. */
	if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) {
		eth_zero_addr(eth->h_dest);
		return ETH_HLEN;
	}
	// The negative length says that the header is in place, with type and source filled in, but
	// the destination is still missing. The push is not undone.
	return -ETH_HLEN;
}

// Tells how many leading bytes of a raw buffer are headers. The dissector gets no skb and starts
// right behind the Ethernet header, with h_proto as the first protocol.
u32 eth_get_headlen(const struct net_device *dev, const void *data, u32 len)
{
	const unsigned int flags = FLOW_DISSECTOR_F_PARSE_1ST_FRAG;
	const struct ethhdr *eth = (const struct ethhdr *)data;
	struct flow_keys_basic keys;

	/* This should never happen, but better safe than sorry. */
	if (unlikely(len < sizeof(*eth)))
		return len;

	// When dissection stops early, thoff tells how far it got; the Ethernet header is counted in
	// any case.
	if (!skb_flow_dissect_flow_keys_basic(dev_net(dev), nullptr, &keys, data, eth->h_proto, sizeof(*eth), len,
					      flags))
		return max_t(u32, keys.control.thoff, sizeof(*eth));

	// The computed payload offset can lie beyond the bytes at hand, so it is capped at len.
	return min_t(u32, __skb_get_poff(nullptr, data, &keys, len), len);
}

// Returns the protocol in network order and leaves skb->data behind the Ethernet header. The type
// test looks at one byte: 0x0800 starts with 0x08 and is a type, while a length of 1500, 0x05DC,
// starts with 0x05 and goes on to the SAP check.
__be16 eth_type_trans(struct sk_buff *skb, struct net_device *dev)
{
	unsigned short _service_access_point;
	const unsigned short *sap;
	const struct ethhdr *eth;

	skb->dev = dev;
	// The MAC header must be recorded before the pull moves data past it; eth_hdr relies on this
	// later.
	skb_reset_mac_header(skb);

	eth = (struct ethhdr *)skb->data;
	if (likely(skb->len >= ETH_HLEN))
		__skb_pull(skb, ETH_HLEN);

	// A frame for the device's own address keeps the pkt_type it came with; only the other cases
	// set one.
	if (unlikely(!ether_addr_equal_64bits(eth->h_dest, dev->dev_addr))) {
		if (unlikely(is_multicast_ether_addr(eth->h_dest))) {
			// The broadcast address also has the multicast bit set, so it has to be singled out
			// inside this branch.
			if (ether_addr_equal_64bits(eth->h_dest, dev->broadcast))
				skb->pkt_type = PACKET_BROADCAST;
			else
				skb->pkt_type = PACKET_MULTICAST;
		} else {
			skb->pkt_type = PACKET_OTHERHOST;
		}
	}

	/* A value of 0x0600 or more is a type; the decision needs only the
	 * first byte. */
	if (likely(*(const u8 *)&eth->h_proto >= ETH_P_802_3_MIN >> 8))
		return eth->h_proto;

	/* Raw 802.3 frames carry the invalid SAP pair 0xFFFF where LLC
	 * would begin. */
	sap = (const unsigned short *)skb_header_pointer(skb, 0, sizeof(*sap), &_service_access_point);
	// sap is null when fewer than two bytes follow the header; such a frame is reported as 802.2.
	if (sap && *sap == 0xFFFF)
		return htons(ETH_P_802_3);

	return htons(ETH_P_802_2);
}

// Copies the sender's address out of the MAC header; haddr needs room for ETH_ALEN bytes, the
// length returned.
int eth_header_parse(const struct sk_buff *skb, unsigned char *haddr)
{
	const struct ethhdr *eth = eth_hdr(skb);

	memcpy(haddr, eth->h_source, ETH_ALEN);
	return ETH_ALEN;
}

// Builds a ready-made header for a neighbour so that later packets can copy it instead of calling
// eth_header.
int eth_header_cache(const struct neighbour *neigh, struct hh_cache *hh, __be16 type)
{
	struct ethhdr *eth;
	const struct net_device *dev = neigh->dev;

	eth = (struct ethhdr *)(((u8 *)hh->hh_data) + (HH_DATA_OFF(sizeof(*eth))));

	// An 802.3 header carries the length of its own frame, so one copy cannot serve several
	// packets.
	if (type == htons(ETH_P_802_3))
		return -1;

	eth->h_proto = type;
	memcpy(eth->h_source, dev->dev_addr, ETH_ALEN);
	memcpy(eth->h_dest, neigh->ha, ETH_ALEN);

	/* Readers see hh_len only after the header it covers. */
	smp_store_release(&hh->hh_len, ETH_HLEN);
	return 0;
}

// Overwrites only the destination, the first field of the header. The offset must be computed as
// in eth_header_cache, or the address lands in the wrong place. Source, type and hh_len stay as
// they are, and no lock is taken here.
void eth_header_cache_update(struct hh_cache *hh, const struct net_device *dev, const unsigned char *haddr)
{
	(void)dev;
	memcpy(((u8 *)hh->hh_data) + HH_DATA_OFF(sizeof(struct ethhdr)), haddr, ETH_ALEN);
}

__be16 eth_header_parse_protocol(const struct sk_buff *skb)
{
	const struct ethhdr *eth = eth_hdr(skb);

	return eth->h_proto;
}

// ether_setup installs this table. With validate null, a device using it has no header check of
// its own.
const struct header_ops eth_header_ops = {
	.create = eth_header,
	.parse = eth_header_parse,
	.cache = eth_header_cache,
	.cache_update = eth_header_cache_update,
	.validate = nullptr,
	.parse_protocol = eth_header_parse_protocol,
};

/* ---- addresses ---- */

int eth_prepare_mac_addr_change(struct net_device *dev, void *p)
{
	struct sockaddr *addr = (struct sockaddr *)p;

	// A running device refuses a new address unless its driver has set IFF_LIVE_ADDR_CHANGE.
	if (!(dev->priv_flags & IFF_LIVE_ADDR_CHANGE) && netif_running(dev))
		return -EBUSY;
	if (!is_valid_ether_addr((const u8 *)addr->sa_data))
		return -EADDRNOTAVAIL;
	return 0;
}

// Checks nothing, so eth_prepare_mac_addr_change must have accepted the same p first.
void eth_commit_mac_addr_change(struct net_device *dev, void *p)
{
	struct sockaddr *addr = (struct sockaddr *)p;

	eth_hw_addr_set(dev, (const u8 *)addr->sa_data);
}

// Check and commit in one call. A driver with work of its own to do between the two can call the
// halves separately.
int eth_mac_addr(struct net_device *dev, void *p)
{
	int ret;

	ret = eth_prepare_mac_addr_change(dev, p);
	if (ret < 0)
		return ret;
	eth_commit_mac_addr_change(dev, p);
	return 0;
}

// Tests the address the device already has, not a proposed one.
int eth_validate_addr(struct net_device *dev)
{
	if (!is_valid_ether_addr(dev->dev_addr))
		return -EADDRNOTAVAIL;
	return 0;
}

/* ---- device defaults ---- */

void ether_setup(struct net_device *dev)
{
	dev->header_ops = &eth_header_ops;
	dev->type = ARPHRD_ETHER;
	dev->hard_header_len = ETH_HLEN;
	dev->min_header_len = ETH_HLEN;
	dev->mtu = ETH_DATA_LEN;
	dev->min_mtu = ETH_MIN_MTU;
	// The upper limit equals the default MTU; a driver that supports larger frames must raise it
	// after this.
	dev->max_mtu = ETH_DATA_LEN;
	dev->addr_len = ETH_ALEN;
	dev->tx_queue_len = 1000;
	// flags is assigned while priv_flags is only added to: public flags set before ether_setup are
	// lost, so a driver has to change them afterwards.
	dev->flags = IFF_BROADCAST | IFF_MULTICAST;
	dev->priv_flags |= IFF_TX_SKB_SHARING;

	eth_broadcast_addr(dev->broadcast);
}

// ether_setup runs as the set-up callback, so the Ethernet defaults are in place when the caller
// gets the device. "eth%d" is a name template, not a final name.
struct net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs)
{
	return alloc_netdev_mqs(sizeof_priv, "eth%d", NET_NAME_ENUM, ether_setup, txqs, rxqs);
}

/* ---- receive offload of Ethernet inside tunnels ---- */

struct sk_buff *eth_gro_receive(struct list_head *head, struct sk_buff *skb)
{
	const struct packet_offload *ptype;
	unsigned int hlen, off_eth;
	struct sk_buff *pp = nullptr;
	struct ethhdr *eh, *eh2;
	struct sk_buff *p;
	__be16 type;
	// flush starts as 1 so that leaving early, without a readable header, keeps the packet from
	// being held for merging.
	int flush = 1;

	off_eth = skb_gro_offset(skb);
	hlen = off_eth + sizeof(*eh);
	eh = (struct ethhdr *)skb_gro_header(skb, hlen, off_eth);
	if (unlikely(!eh))
		goto out;

	flush = 0;

	// Held packets whose Ethernet header differs are ruled out here, before the inner protocol
	// looks at the rest of the list.
	list_for_each_entry(p, head, list)
	{
		if (!NAPI_GRO_CB(p)->same_flow)
			continue;

		eh2 = (struct ethhdr *)(p->data + off_eth);
		/* Destination and source as one word, then source and type
		 * as another, overlapping. */
		u64 a1, b1, a2, b2;

		// Bytes 0 to 7 and 6 to 13 cover all 14 of the header. memcpy keeps the eight-byte loads
		// valid at any alignment.
		memcpy(&a1, eh, 8);
		memcpy(&b1, eh2, 8);
		memcpy(&a2, (const u8 *)eh + 6, 8);
		memcpy(&b2, (const u8 *)eh2 + 6, 8);
		if ((a1 ^ b1) | (a2 ^ b2)) {
			NAPI_GRO_CB(p)->same_flow = 0;
			continue;
		}
	}

	type = eh->h_proto;

	ptype = gro_find_receive_by_type(type);
	if (ptype == nullptr) {
		flush = 1;
		goto out;
	}

	// The inner handler expects the offset to point at its own header, and the checksum state must
	// drop the bytes just skipped.
	skb_gro_pull(skb, sizeof(*eh));
	skb_gro_postpull_rcsum(skb, eh, sizeof(*eh));

	pp = call_gro_receive(ptype->callbacks.gro_receive, head, skb);

out:
	// The flag is merged in, so a flush asked for by another layer is kept.
	NAPI_GRO_CB(skb)->flush |= flush;
	return pp;
}

// nhoff is the offset of the inner Ethernet header from skb->data. The inner protocol finishes its
// own headers from just behind it; without a handler for the type the result is -ENOSYS.
int eth_gro_complete(struct sk_buff *skb, int nhoff)
{
	struct ethhdr *eh = (struct ethhdr *)(skb->data + nhoff);
	__be16 type = eh->h_proto;
	struct packet_offload *ptype;
	int err = -ENOSYS;

	// The field is an offset from skb->head, hence the added distance from head to data.
	if (skb->encapsulation)
		skb->inner_mac_header = (u16)(skb->data - skb->head + nhoff);

	ptype = gro_find_complete_by_type(type);
	if (ptype != nullptr)
		err = ptype->callbacks.gro_complete(skb, nhoff + sizeof(*eh));

	return err;
}

static struct packet_offload eth_packet_offload = {
	.type = htons(ETH_P_TEB),
	.priority = 10,
	.callbacks =
		{
			.gso_segment = nullptr,
			.gro_receive = eth_gro_receive,
			.gro_complete = eth_gro_complete,
		},
	.list = {},
};

static int __init eth_offload_init(void)
{
	dev_add_offload(&eth_packet_offload);
	return 0;
}

/* ---- firmware and platform addresses ---- */

static int fwnode_get_mac_addr(struct fwnode_handle *fwnode, const char *name, char *addr)
{
	int ret;

	// The property is read straight into addr, so a refused address still leaves its bytes there.
	ret = fwnode_property_read_u8_array(fwnode, name, (u8 *)addr, ETH_ALEN);
	if (ret)
		return ret;
	if (!is_valid_ether_addr((const u8 *)addr))
		return -EINVAL;
	return 0;
}

// The three properties are tried in this order and the first valid address wins. On -ENOENT the
// contents of addr must not be used.
int fwnode_get_mac_address(struct fwnode_handle *fwnode, u8 *addr)
{
	char *a = (char *)addr;

	if (!fwnode_get_mac_addr(fwnode, "mac-address", a) || !fwnode_get_mac_addr(fwnode, "local-mac-address", a) ||
	    !fwnode_get_mac_addr(fwnode, "address", a))
		return 0;
	return -ENOENT;
}

int device_get_mac_address(struct device *dev, char *addr)
{
	if (!fwnode_get_mac_address(__dev_fwnode(dev), (u8 *)addr))
		return 0;
	return -EOPNOTSUPP;
}

// The address goes through a local buffer, so netdev changes only when a valid one was found.
int device_get_ethdev_address(struct device *dev, struct net_device *netdev)
{
	u8 addr[ETH_ALEN];
	int ret;

	ret = device_get_mac_address(dev, (char *)addr);
	if (!ret)
		eth_hw_addr_set(netdev, addr);
	return ret;
}

/* This machine's firmware hands out no Ethernet address. */
unsigned char *arch_get_platform_mac_address(void) { return nullptr; }

int eth_platform_get_mac_address(struct device *dev, u8 *mac_addr)
{
	unsigned char *addr;

	(void)dev;
	addr = arch_get_platform_mac_address();
	// arch_get_platform_mac_address returns null here, so callers get -ENODEV and must have
	// another source for the address.
	if (!addr)
		return -ENODEV;
	ether_addr_copy(mac_addr, addr);
	return 0;
}

int nvmem_get_mac_address(struct device *dev, void *addrbuf) { return -EOPNOTSUPP; }

int platform_get_ethdev_address(struct device *dev, struct net_device *netdev)
{
	u8 addr[ETH_ALEN] = {};
	int ret;

	ret = eth_platform_get_mac_address(dev, addr);
	if (!ret)
		eth_hw_addr_set(netdev, addr);
	return ret;
}

// Prints len bytes in hexadecimal with colons between them and a newline at the end.
ssize_t sysfs_format_mac(char *buf, const unsigned char *addr, int len)
{
	return sysfs_emit(buf, "%*phC\n", len, addr);
}

/* ---- Fibre Channel ---- */

struct fch_hdr {
	u8 daddr[6];
	u8 saddr[6];
};

// Eight bytes on the wire; packed keeps the compiler from adding padding.
struct fcllc {
	u8 dsap;
	u8 ssap;
	u8 llc;
	u8 protid[3];
	__be16 ethertype;
} __attribute__((packed));

// As in eth_header, a negative result means the header was pushed but has no destination yet. The
// header takes 12 + 8 = 20 bytes for IP and ARP and 12 for other types.
int fc_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
	      const void *saddr, unsigned int len)
{
	struct fch_hdr *fch;
	int hdr_len;

	(void)len;
	/* IP and ARP ride in an LLC/SNAP frame. */
	if (type == ETH_P_IP || type == ETH_P_ARP) {
		struct fcllc *fcllc;

		hdr_len = sizeof(struct fch_hdr) + sizeof(struct fcllc);
		fch = (struct fch_hdr *)skb_push(skb, hdr_len);
		fcllc = (struct fcllc *)(fch + 1);
		// SAPs of 0xAA, control 0x03 and a zero organisation code mark a SNAP header whose last
		// field is an Ethernet type.
		fcllc->dsap = fcllc->ssap = 0xAA;
		fcllc->llc = 0x03;
		fcllc->protid[0] = fcllc->protid[1] = fcllc->protid[2] = 0x00;
		fcllc->ethertype = htons(type);
	} else {
		hdr_len = sizeof(struct fch_hdr);
		fch = (struct fch_hdr *)skb_push(skb, hdr_len);
	}

	// The copies run for dev->addr_len bytes, which must not exceed the six-byte fields; fc_setup
	// sets it to 6.
	if (saddr)
		memcpy(fch->saddr, saddr, dev->addr_len);
	else
		memcpy(fch->saddr, dev->dev_addr, dev->addr_len);

	if (daddr) {
		memcpy(fch->daddr, daddr, dev->addr_len);
		return hdr_len;
	}
	return -hdr_len;
}

static const struct header_ops fc_header_ops = {
	.create = fc_header,
	.parse = nullptr,
	.cache = nullptr,
	.cache_update = nullptr,
	.validate = nullptr,
	.parse_protocol = nullptr,
};

void fc_setup(struct net_device *dev)
{
	dev->header_ops = &fc_header_ops;
	dev->type = ARPHRD_IEEE802;
	// Room for the larger of the two headers fc_header builds, 12 + 8 bytes.
	dev->hard_header_len = 20;
	dev->mtu = 2024;
	dev->addr_len = 6;
	dev->tx_queue_len = 100;
	dev->flags = IFF_BROADCAST;
	memset(dev->broadcast, 0xFF, 6);
}

struct net_device *alloc_fcdev(int sizeof_priv)
{
	return alloc_netdev_mqs(sizeof_priv, "fc%d", NET_NAME_UNKNOWN, fc_setup, 1, 1);
}

/* ---- VLAN devices ---- */

static int vlan_proto_idx(__be16 proto)
{
	// The labels are converted with htons, so proto is compared in network order without being
	// swapped.
	switch (proto) {
	case htons(ETH_P_8021Q):
		return VLAN_PROTO_8021Q;
	case htons(ETH_P_8021AD):
		return VLAN_PROTO_8021AD;
	default:
		WARN(1, "invalid VLAN protocol: 0x%04x\n", ntohs(proto));
		return -EINVAL;
	}
}

static struct net_device *__vlan_group_get_device(struct vlan_group *vg, unsigned int pidx, u16 vlan_id)
{
	struct net_device **array;

	// The table has two levels: the quotient picks a part, the remainder a slot in it. If a part
	// held 512 entries, ID 1000 would be slot 488 of part 1. A part that does not exist is null.
	array = vg->vlan_devices_arrays[pidx][vlan_id / VLAN_GROUP_ARRAY_PART_LEN];
	/* The part is published before its pointer. */
	smp_rmb();
	return array ? array[vlan_id % VLAN_GROUP_ARRAY_PART_LEN] : nullptr;
}

// The caller must hold the RCU read lock, and the result is good only while it does. A device with
// VLAN information of its own gives the final answer, even if that is null; the master is asked
// only when there is none.
struct net_device *__vlan_find_dev_deep_rcu(struct net_device *dev, __be16 vlan_proto, u16 vlan_id)
{
	struct vlan_info *vlan_info = rcu_dereference(dev->vlan_info);

	if (vlan_info) {
		int pidx = vlan_proto_idx(vlan_proto);

		if (pidx < 0)
			return nullptr;
		return __vlan_group_get_device(&vlan_info->grp, pidx, vlan_id);
	}

	/* A bonding or team device's VLANs sit on the master. */
	struct net_device *upper_dev = netdev_master_upper_dev_get_rcu(dev);

	if (upper_dev)
		return __vlan_find_dev_deep_rcu(upper_dev, vlan_proto, vlan_id);
	return nullptr;
}

/* ---- managed devices ---- */

struct net_device_devres {
	// A managed device can have two such records, one that frees it and one that unregisters it;
	// the release function tells them apart.
	struct net_device *ndev;
};

static void devm_free_netdev(struct device *dev, void *this_)
{
	struct net_device_devres *res = (struct net_device_devres *)this_;

	(void)dev;
	free_netdev(res->ndev);
}

struct net_device *devm_alloc_etherdev_mqs(struct device *dev, int sizeof_priv, unsigned int txqs,
					   unsigned int rxqs)
{
	struct net_device_devres *dr;

	// The record is allocated first, so running out of memory here leaves no network device to
	// undo.
	dr = (struct net_device_devres *)devres_alloc(devm_free_netdev, sizeof(*dr), GFP_KERNEL);
	if (!dr)
		return nullptr;

	dr->ndev = alloc_etherdev_mqs(sizeof_priv, txqs, rxqs);
	if (!dr->ndev) {
		devres_free(dr);
		return nullptr;
	}

	// From here on the device's resource list owns ndev, and the caller must not free it itself.
	devres_add(dev, dr);
	return dr->ndev;
}

static void devm_unregister_netdev(struct device *dev, void *this_)
{
	struct net_device_devres *res = (struct net_device_devres *)this_;

	(void)dev;
	unregister_netdev(res->ndev);
}

// Nonzero when the record belongs to the given network device; devm_register_netdev searches with
// it.
int netdev_devres_match(struct device *dev, void *this_, void *match_data)
{
	struct net_device_devres *res = (struct net_device_devres *)this_;
	struct net_device *ndev = (struct net_device *)match_data;

	(void)dev;
	return ndev == res->ndev;
}

int devm_register_netdev(struct device *dev, struct net_device *ndev)
{
	struct net_device_devres *dr;
	int ret;

	/* Only a managed device may be registered the managed way, so that
	 * its release comes after the unregistration. */
	if (WARN_ON(!devres_find(dev, devm_free_netdev, netdev_devres_match, ndev)))
		return -EINVAL;

	// Allocating before registering means that a lack of memory never requires an unregistration.
	dr = (struct net_device_devres *)devres_alloc(devm_unregister_netdev, sizeof(*dr), GFP_KERNEL);
	if (!dr)
		return -ENOMEM;

	ret = register_netdev(ndev);
	if (ret) {
		devres_free(dr);
		return ret;
	}

	dr->ndev = ndev;
	// Managed resources are released newest first, so unregistration precedes freeing provided
	// that ndev's parent is the dev it was allocated for.
	devres_add(ndev->dev.parent, dr);
	return 0;
}

} // extern "C"

fs_initcall(eth_offload_init);
