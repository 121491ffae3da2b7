/* Netkit: a pair of devices, usually with one end in a container's
 * namespace. What one end transmits goes, after the programs attached to
 * that end, straight into the other end's receive path; with no program
 * deciding, the end's default policy does. Layer-3 pairs have no
 * link-layer addresses in use; layer-2 pairs are Ethernet-like with ARP.
 *
 * Both ends are made by one RTM_NEWLINK of kind "netkit", the peer
 * registered first, and are tied together only once both are registered,
 * so a transmit before then drops. Deleting either end deletes both.
 * Configuration runs under the routing-netlink lock; transmit takes no
 * lock and reads the peer and the programs under RCU.
 */
#include <korvu/capability.h>
#include <korvu/errno.h>
#include <korvu/etherdevice.h>
#include <korvu/ethtool.h>
#include <korvu/init.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netkit.h>
#include <korvu/netlink.h>
#include <korvu/percpu.h>
#include <korvu/random.h>
#include <korvu/rcupdate.h>
#include <korvu/rtnetlink.h>
#include <korvu/sch_generic.h>
#include <korvu/skbuff.h>
#include <korvu/string.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/if_link.h>

// Registers a link type whose devices come in pairs and pass packets to each other purely in
// software. Creation validates the attributes, builds and registers both ends, and last of all
// stores each end's pointer to the other; transmit, open, headroom, statistics and deletion all
// work through those pointers. A pointer is null before pairing and after deletion, so every user
// tests it. Transmit scrubs a packet, retargets it at the other end and lets the sending end's
// policy pick between delivery and drop. The attachment helpers at the end find an end through its
// primary device and empty its program slot on unregistration.
#define DRV_NAME "netkit"

namespace {

// Private state of one end, living in its net_device's private area. Configuration writes it under
// the routing-netlink lock, while transmit reads it locklessly, so fields that can change after
// pairing need RCU or READ_ONCE/WRITE_ONCE.
struct netkit {
	struct net_device __rcu *peer;
	// Null means no programs are attached; transmit then uses the policy directly.
	struct netkit_prog_entry __rcu *active;
	enum netkit_action policy;
	// Applies to packets this end sends, not to those it receives, and is fixed at creation.
	enum netkit_scrub scrub;
	struct netkit_prog_bundle bundle;
	enum netkit_mode mode;
	// Set on the end the request named. Settings can be changed, and programs looked up, only
	// through this end.
	bool primary;
	// The headroom asked of this end alone. The device's needed_headroom holds the larger of both
	// ends' values, so this one is kept apart to let a later request lower it.
	u32 headroom;
};

// Valid only for devices created with this link type's priv_size; for a device found by index,
// check netdev_ops first, as netkit_dev_fetch() does.
struct netkit *netkit_priv(const struct net_device *dev) { return (struct netkit *)netdev_priv(dev); }

// Transmit neither segments nor fills in checksums: large and partially checksummed packets reach
// the peer as they are, which is what lets these offloads be advertised.
constexpr netdev_features_t netkit_features =
	__NETIF_F(SG) | __NETIF_F(HW_CSUM) | __NETIF_F(HIGHDMA) | __NETIF_F(FRAGLIST) | __NETIF_F(HW_VLAN_CTAG_TX) |
	__NETIF_F(HW_VLAN_STAG_TX) | __NETIF_F(HW_VLAN_CTAG_RX) | __NETIF_F(HW_VLAN_STAG_RX) | __NETIF_F(TSO) |
	__NETIF_F(TSO_ECN) | __NETIF_F(TSO_MANGLEID) | __NETIF_F(TSO6) | __NETIF_F(GSO_GRE) | __NETIF_F(GSO_GRE_CSUM) |
	__NETIF_F(GSO_IPXIP4) | __NETIF_F(GSO_IPXIP6) | __NETIF_F(GSO_UDP_TUNNEL) | __NETIF_F(GSO_UDP_TUNNEL_CSUM) |
	__NETIF_F(GSO_SCTP) | __NETIF_F(GSO_UDP_L4) | __NETIF_F(GSO_FRAGLIST) | __NETIF_F(SCTP_CRC) |
	__NETIF_F(RXCSUM);

constexpr netdev_features_t netkit_mpls_features = __NETIF_F(HW_CSUM) | __NETIF_F(TSO) | __NETIF_F(TSO_ECN) |
						     __NETIF_F(TSO_MANGLEID) | __NETIF_F(TSO6) |
						     __NETIF_F(GSO_SCTP) | __NETIF_F(GSO_UDP_L4) |
						     __NETIF_F(GSO_FRAGLIST);

// Taken out of vlan_features in netkit_setup(), so VLAN devices stacked on top do not inherit tag
// offload.
constexpr netdev_features_t vlan_offloads = __NETIF_F(HW_VLAN_CTAG_TX) | __NETIF_F(HW_VLAN_STAG_TX) |
					    __NETIF_F(HW_VLAN_CTAG_RX) | __NETIF_F(HW_VLAN_STAG_RX);

// Strips what must not follow a packet to the other end. xnet says the ends are in different
// namespaces; xnet_scrub matters only then, so within one namespace mark and priority survive
// whatever the scrub setting.
void netkit_prep_forward(struct sk_buff *skb, bool xnet, bool xnet_scrub)
{
	// Passing false makes the helper leave the cross-namespace fields alone; they are cleared by
	// hand below so that mark and priority can depend on the scrub setting.
	skb_scrub_packet(skb, false);
	skb->nf_skip_egress = 1;
	skb_reset_mac_header(skb);
	if (!xnet)
		return;
	skb->ipvs_property = 0;
	if (!skb->tstamp_type)
		skb->tstamp = 0;
	if (xnet_scrub) {
		skb->priority = 0;
		skb->mark = 0;
	}
}

/* The packet type the peer sees for a frame not addressed to it. */
void netkit_set_pkt_type(struct sk_buff *skb, const struct net_device *peer)
{
	const u8 *dest = ((const struct ethhdr *)skb->data)->h_dest;

	// Nothing is written for a match because skb_scrub_packet() has already set the type to
	// PACKET_HOST. Calling this before the scrub would lose the result.
	if (ether_addr_equal(dest, peer->dev_addr))
		return;
	// Broadcast has to be tested first: ff:ff:ff:ff:ff:ff also has the multicast bit set.
	if (ether_addr_equal(dest, peer->broadcast))
		skb->pkt_type = PACKET_BROADCAST;
	else if (is_multicast_ether_addr(dest))
		skb->pkt_type = PACKET_MULTICAST;
	else
		skb->pkt_type = PACKET_OTHERHOST;
}

/* Until the BPF core: no program can be attached, so an end's entry
 * stays empty and every packet meets the policy. */
enum netkit_action netkit_run(const struct netkit_prog_entry *entry, struct sk_buff *skb, enum netkit_action ret)
{
	return ret;
}

void netkit_tstats_add(struct net_device *dev, bool tx, unsigned int len)
{
	if (tx) {
		this_cpu_add(dev->tstats->tx_packets, 1);
		this_cpu_add(dev->tstats->tx_bytes, len);
	} else {
		this_cpu_add(dev->tstats->rx_packets, 1);
		this_cpu_add(dev->tstats->rx_bytes, len);
	}
}

/* A random locally administered unicast address. */
void netkit_random_addr(struct net_device *dev)
{
	u8 addr[ETH_ALEN];

	get_random_bytes(addr, ETH_ALEN);
	// For example, a random 0x55 becomes 0x54 here and 0x56 after the next step.
	addr[0] &= 0xfe; /* not multicast */
	addr[0] |= 0x02; /* locally administered */
	dev_addr_mod(dev, 0, addr, ETH_ALEN);
	dev->addr_assign_type = NET_ADDR_RANDOM;
}

int netkit_check_address(struct nlattr *attr)
{
	// The length is checked first because the validity test reads all six bytes.
	if (nla_len(attr) != ETH_ALEN)
		return -EINVAL;
	if (!is_valid_ether_addr((const u8 *)nla_data(attr)))
		return -EADDRNOTAVAIL;
	return 0;
}

// Only pass and drop may be defaults. The other actions transmit knows are refused here, so an
// end's stored policy is one of these two.
int netkit_check_policy(int policy, struct nlattr *tb, struct netlink_ext_ack *extack)
{
	switch (policy) {
	case NETKIT_PASS:
	case NETKIT_DROP:
		return 0;
	default:
		NL_SET_ERR_MSG_ATTR(extack, tb, "Provided default xmit policy not supported");
		return -EINVAL;
	}
}

int netkit_check_mode(int mode, struct nlattr *tb, struct netlink_ext_ack *extack)
{
	switch (mode) {
	case NETKIT_L2:
	case NETKIT_L3:
		return 0;
	default:
		NL_SET_ERR_MSG_ATTR(extack, tb, "Provided device mode can only be L2 or L3");
		return -EINVAL;
	}
}

// Must run before the device is registered: it wipes the bundle without any locking and clears
// active with no grace period. The revision starts at 1, which is what netkit_prog_count() reports
// for an end never touched.
void netkit_bundle_init(struct netkit *nk)
{
	memset(&nk->bundle, 0, sizeof(nk->bundle));
	nk->bundle.a.parent = &nk->bundle;
	nk->bundle.b.parent = &nk->bundle;
	nk->bundle.revision = 1;
	RCU_INIT_POINTER(nk->active, nullptr);
}

// Entries are matched to attributes by position, so their order must follow the IFLA_NETKIT_*
// numbers. The two scrub attributes are range-checked here, which is why netkit_new_link() casts
// them without a check; mode and policies are checked in code instead.
const struct nla_policy netkit_policy[IFLA_NETKIT_MAX + 1] = {
	{},
	/* The peer's header at least. */
	{.type = NLA_BINARY, .validation_type = NLA_VALIDATE_NONE, .len = 0},
	{.type = NLA_REJECT, .validation_type = NLA_VALIDATE_NONE, .len = 0,
	 .reject_message = "Primary attribute is read-only"},
	{.type = NLA_U32},
	{.type = NLA_U32},
	{.type = NLA_U32},
	{.type = NLA_U32, .validation_type = NLA_VALIDATE_MAX, .len = 0, .min = 0, .max = NETKIT_SCRUB_DEFAULT},
	{.type = NLA_U32, .validation_type = NLA_VALIDATE_MAX, .len = 0, .min = 0, .max = NETKIT_SCRUB_DEFAULT},
};

} // namespace

extern "C" {

// Always consumes the packet, whether delivered or dropped. The RCU read section spans the whole
// path, so the peer cannot be freed between the lookup and the last counter update.
netdev_tx_t netkit_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct netkit *nk = netkit_priv(dev);
	enum netkit_action ret = READ_ONCE(nk->policy);
	// Read now because the header is pulled later and the packet may be gone after __netif_rx(). A
	// 1514-byte frame thus counts as 1514 on both ends although 1500 bytes are delivered.
	unsigned int len = skb->len;
	const struct netkit_prog_entry *entry;
	struct net_device *peer;

	rcu_read_lock();
	peer = rcu_dereference(nk->peer);
	// pskb_may_pull() puts the Ethernet header in linear memory, which the packet-type check reads
	// directly. Orphaning the fragments copies user-owned pages, since the receiver may hold the
	// packet for any length of time.
	if (unlikely(!peer || !(peer->flags & IFF_UP) || !pskb_may_pull(skb, ETH_HLEN) ||
		     skb_orphan_frags(skb, GFP_ATOMIC)))
		goto drop;
	// The scrub setting used is the sender's, and it only counts when the ends' namespaces differ.
	netkit_prep_forward(skb, !net_eq(dev_net(dev), dev_net(peer)), nk->scrub == NETKIT_SCRUB_DEFAULT);
	netkit_set_pkt_type(skb, peer);
	skb->dev = peer;
	entry = rcu_dereference(nk->active);
	if (entry)
		ret = netkit_run(entry, skb, ret);
	switch (ret) {
	case NETKIT_NEXT:
	case NETKIT_PASS: {
		const void *mac = skb->data;

		// Both modes frame packets as Ethernet, so the header comes off regardless of mode. The
		// old data pointer stays readable after the pull and lets the next call take the header
		// bytes out of a complete checksum.
		skb_pull(skb, ETH_HLEN);
		skb_postpull_rcsum(skb, mac, ETH_HLEN);
		// A checksum that starts inside the removed header can no longer be finished. A start at
		// byte 10 of the frame, for example, is now at offset 10 - 14 = -4, so the partial state
		// is given up.
		if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) < 0)
			skb->ip_summed = CHECKSUM_NONE;
		// __netif_rx() has freed the packet even when it reports a drop, so this path only counts
		// it; jumping to the drop label would free it twice.
		if (unlikely(__netif_rx(skb) == NET_RX_DROP)) {
			dev_core_stats_tx_dropped_inc(dev);
			rcu_read_unlock();
			return (netdev_tx_t)NET_XMIT_DROP;
		}
		netkit_tstats_add(dev, true, len);
		netkit_tstats_add(peer, false, len);
		break;
	}
	case NETKIT_REDIRECT:
		/* Until the BPF core: no program asks for a redirect. */
		netkit_tstats_add(dev, true, len);
		kfree_skb(skb);
		break;
	case NETKIT_DROP:
	default:
		goto drop;
	}
	rcu_read_unlock();
	return NETDEV_TX_OK;
// Reached with the RCU read lock held and the packet still owned here. NET_XMIT_DROP tells the
// core that the packet was consumed, so it is not retried.
drop:
	kfree_skb(skb);
	dev_core_stats_tx_dropped_inc(dev);
	rcu_read_unlock();
	return (netdev_tx_t)NET_XMIT_DROP;
}

// Carrier comes on for both ends when the second one opens; the first to open finds its peer down
// and leaves carrier off. An end without a peer cannot be opened.
int netkit_open(struct net_device *dev)
{
	struct net_device *peer = rtnl_dereference(netkit_priv(dev)->peer);

	if (!peer)
		return -ENOTCONN;
	if (peer->flags & IFF_UP) {
		netif_carrier_on(dev);
		netif_carrier_on(peer);
	}
	return 0;
}

// One end going down takes carrier from both, since the pair can no longer pass packets.
int netkit_close(struct net_device *dev)
{
	struct net_device *peer = rtnl_dereference(netkit_priv(dev)->peer);

	netif_carrier_off(dev);
	if (peer)
		netif_carrier_off(peer);
	return 0;
}

// The index is only meaningful in the peer's namespace, which netkit_get_link_net() supplies; 0
// means there is no peer.
int netkit_get_iflink(const struct net_device *dev)
{
	struct net_device *peer;
	int iflink = 0;

	rcu_read_lock();
	peer = rcu_dereference(netkit_priv(dev)->peer);
	if (peer)
		iflink = READ_ONCE(peer->ifindex);
	rcu_read_unlock();
	return iflink;
}

void netkit_set_multicast(struct net_device *dev) {}

// Layer-3 ends refuse an address here just as netkit_new_link() refuses one at creation.
int netkit_set_macaddr(struct net_device *dev, void *sa)
{
	if (netkit_priv(dev)->mode != NETKIT_L2)
		return -EOPNOTSUPP;
	return eth_mac_addr(dev, sa);
}

// Gives both ends the larger of the two requests. If this end asks for 256 while the peer holds
// 192, both get 256; if it later asks for 128, both fall to 192. A negative value resets this
// end's request to NET_SKB_PAD, and without a peer nothing is recorded.
void netkit_set_headroom(struct net_device *dev, int headroom)
{
	struct netkit *nk = netkit_priv(dev), *nk2;
	struct net_device *peer;

	if (headroom < 0)
		headroom = NET_SKB_PAD;
	rcu_read_lock();
	peer = rcu_dereference(nk->peer);
	if (unlikely(!peer))
		goto out;
	nk2 = netkit_priv(peer);
	nk->headroom = (u32)headroom;
	headroom = (int)max(nk->headroom, nk2->headroom);
	peer->needed_headroom = (unsigned short)headroom;
	dev->needed_headroom = (unsigned short)headroom;
out:
	rcu_read_unlock();
}

// The caller must hold the RCU read lock, and the result is good only while it does.
struct net_device *netkit_peer_dev(struct net_device *dev)
{
	return rcu_dereference(netkit_priv(dev)->peer);
}

void netkit_get_stats(struct net_device *dev, struct rtnl_link_stats64 *stats)
{
	dev_fetch_sw_netstats(stats, dev->tstats);
	stats->tx_dropped = READ_ONCE(dev->stats.tx_dropped);
}

void netkit_uninit(struct net_device *dev) { netkit_release_all(dev); }

} // extern "C"

// The address of this table also identifies a netkit device in netkit_dev_fetch().
static const struct net_device_ops netkit_netdev_ops = {
	.ndo_uninit = netkit_uninit,
	.ndo_open = netkit_open,
	.ndo_stop = netkit_close,
	.ndo_start_xmit = netkit_xmit,
	.ndo_features_check = passthru_features_check,
	.ndo_set_rx_mode = netkit_set_multicast,
	.ndo_set_mac_address = netkit_set_macaddr,
	.ndo_get_stats64 = netkit_get_stats,
	.ndo_get_iflink = netkit_get_iflink,
	.ndo_set_rx_headroom = netkit_set_headroom,
	.ndo_get_peer_dev = netkit_peer_dev,
};

static const struct ethtool_ops netkit_ethtool_ops = {};

extern "C" {

// ether_setup() comes first because it assigns flags and other defaults that the following lines
// adjust.
void netkit_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->max_mtu = ETH_MAX_MTU;
	// Makes the core allocate dev->tstats at registration, which transmit updates without a null
	// test.
	dev->pcpu_stat_type = NETDEV_PCPU_STAT_TSTATS;
	dev->flags |= IFF_NOARP;
	// Transmit rewrites the packet's device, type and header offsets, so it must not be given a
	// packet that others share.
	dev->priv_flags &= ~IFF_TX_SKB_SHARING;
	dev->priv_flags |= IFF_LIVE_ADDR_CHANGE | IFF_PHONY_HEADROOM | IFF_NO_QUEUE | IFF_DISABLE_NETPOLL;
	dev->lltx = true;
	dev->ethtool_ops = &netkit_ethtool_ops;
	dev->netdev_ops = &netkit_netdev_ops;
	dev->features |= netkit_features;
	dev->hw_features = netkit_features;
	dev->hw_enc_features = netkit_features;
	dev->mpls_features = netkit_mpls_features;
	// Derived from dev->features, so it has to follow the line that adds netkit_features.
	dev->vlan_features = dev->features & ~vlan_offloads;
	// The core frees the device once unregistration ends; free_netdev() by hand is only for an end
	// that never got registered.
	dev->needs_free_netdev = true;
	netif_set_tso_max_size(dev, GSO_MAX_SIZE);
}

// Also called by netkit_new_link() for the peer's attributes with a null data, so it must not read
// data.
int netkit_validate(struct nlattr *tb[], struct nlattr *data[], struct netlink_ext_ack *extack)
{
	return tb[IFLA_ADDRESS] ? netkit_check_address(tb[IFLA_ADDRESS]) : 0;
}

struct net *netkit_get_link_net(const struct net_device *dev)
{
	struct net_device *peer = rtnl_dereference(netkit_priv(dev)->peer);

	return peer ? dev_net(peer) : dev_net(dev);
}

// Everything in the request is checked before a device is made. The peer is then created and
// registered, then dev, and only then are the two joined, so an error unwinds at most the peer.
int netkit_new_link(struct net *src_net, struct net_device *dev, struct nlattr *tb[], struct nlattr *data[],
		    struct netlink_ext_ack *extack)
{
	struct nlattr *peer_tb[IFLA_MAX + 1], **tbp = tb, *attr;
	enum netkit_action policy_prim = NETKIT_PASS;
	enum netkit_action policy_peer = NETKIT_PASS;
	enum netkit_scrub scrub_prim = NETKIT_SCRUB_DEFAULT;
	enum netkit_scrub scrub_peer = NETKIT_SCRUB_DEFAULT;
	enum netkit_mode mode = NETKIT_L3;
	unsigned char ifname_assign_type;
	struct ifinfomsg *ifmp = nullptr;
	struct net_device *peer;
	char ifname[IFNAMSIZ];
	struct netkit *nk;
	struct net *net;
	int err;

	if (data) {
		if (data[IFLA_NETKIT_MODE]) {
			attr = data[IFLA_NETKIT_MODE];
			mode = (enum netkit_mode)nla_get_u32(attr);
			err = netkit_check_mode(mode, attr, extack);
			if (err < 0)
				return err;
		}
		if (data[IFLA_NETKIT_PEER_INFO]) {
			attr = data[IFLA_NETKIT_PEER_INFO];
			// The header must fit before it is read through ifmp; the attributes parsed next lie
			// behind it.
			if (nla_len(attr) < sizeof(struct ifinfomsg))
				return -EINVAL;
			ifmp = (struct ifinfomsg *)nla_data(attr);
			err = rtnl_nla_parse_ifinfomsg(peer_tb, attr, extack);
			if (err < 0)
				return err;
			err = netkit_validate(peer_tb, nullptr, extack);
			if (err < 0)
				return err;
			// Without peer info tbp remains tb, so the peer is created from the primary's general
			// attributes. The ifmp tests below keep it from also taking the primary's name or
			// address.
			tbp = peer_tb;
		}
		if (data[IFLA_NETKIT_SCRUB])
			scrub_prim = (enum netkit_scrub)nla_get_u32(data[IFLA_NETKIT_SCRUB]);
		if (data[IFLA_NETKIT_PEER_SCRUB])
			scrub_peer = (enum netkit_scrub)nla_get_u32(data[IFLA_NETKIT_PEER_SCRUB]);
		if (data[IFLA_NETKIT_POLICY]) {
			attr = data[IFLA_NETKIT_POLICY];
			policy_prim = (enum netkit_action)nla_get_u32(attr);
			err = netkit_check_policy(policy_prim, attr, extack);
			if (err < 0)
				return err;
		}
		if (data[IFLA_NETKIT_PEER_POLICY]) {
			attr = data[IFLA_NETKIT_PEER_POLICY];
			policy_peer = (enum netkit_action)nla_get_u32(attr);
			err = netkit_check_policy(policy_peer, attr, extack);
			if (err < 0)
				return err;
		}
	}

	if (ifmp && tbp[IFLA_IFNAME]) {
		nla_strscpy(ifname, tbp[IFLA_IFNAME], IFNAMSIZ);
		ifname_assign_type = NET_NAME_USER;
	} else {
		strscpy(ifname, "nk%d", IFNAMSIZ);
		ifname_assign_type = NET_NAME_ENUM;
	}
	/* No link-layer address is in use in layer-3 mode. */
	if (mode != NETKIT_L2 && (tb[IFLA_ADDRESS] || tbp[IFLA_ADDRESS]))
		return -EOPNOTSUPP;

	// Takes a reference on the namespace, which every later path must drop exactly once.
	net = rtnl_link_get_net(src_net, tbp);
	if (IS_ERR(net))
		return (int)PTR_ERR(net);
	/* The peer goes only where the requester administers. */
	if (!rtnl_dev_link_net_capable(dev, net) && !net_eq(net, src_net)) {
		put_net(net);
		return -EPERM;
	}
	peer = rtnl_create_link(net, ifname, ifname_assign_type, &netkit_link_ops, tbp, extack);
	if (IS_ERR(peer)) {
		put_net(net);
		return (int)PTR_ERR(peer);
	}

	netif_inherit_tso_max(peer, dev);
	if (mode == NETKIT_L2 && !(ifmp && tbp[IFLA_ADDRESS]))
		netkit_random_addr(peer);
	// The peer's requested index is used only when the request also fixed one for dev; otherwise
	// registration picks it.
	if (ifmp && dev->ifindex)
		peer->ifindex = ifmp->ifi_index;

	// The private state is filled in before registration makes the device visible. The peer
	// pointer is still null from allocation, so a packet sent early is dropped.
	nk = netkit_priv(peer);
	nk->primary = false;
	nk->policy = policy_peer;
	nk->scrub = scrub_peer;
	nk->mode = mode;
	netkit_bundle_init(nk);

	err = register_netdevice(peer);
	put_net(net);
	if (err < 0)
		goto err_register_peer;
	// Carrier stays off until netkit_open() finds both ends up.
	netif_carrier_off(peer);
	if (mode == NETKIT_L2)
		dev_change_flags(peer, peer->flags & ~IFF_NOARP, nullptr);

	err = rtnl_configure_link(peer, nullptr, 0, nullptr);
	if (err < 0)
		goto err_configure_peer;

	if (mode == NETKIT_L2 && !tb[IFLA_ADDRESS])
		netkit_random_addr(dev);
	if (tb[IFLA_IFNAME])
		nla_strscpy(dev->name, tb[IFLA_IFNAME], IFNAMSIZ);
	else
		strscpy(dev->name, "nk%d", IFNAMSIZ);

	nk = netkit_priv(dev);
	nk->primary = true;
	nk->policy = policy_prim;
	nk->scrub = scrub_prim;
	nk->mode = mode;
	netkit_bundle_init(nk);

	// Registration resolves the "nk%d" pattern. As the peer went first, an unnamed pair in a
	// namespace with no such names gets nk0 for the peer and nk1 for dev.
	err = register_netdevice(dev);
	if (err < 0)
		goto err_configure_peer;
	netif_carrier_off(dev);
	if (mode == NETKIT_L2)
		dev_change_flags(dev, dev->flags & ~IFF_NOARP, nullptr);

	// Done last, after every step that can fail, so neither end ever points to a device that is
	// being unwound.
	rcu_assign_pointer(netkit_priv(dev)->peer, peer);
	rcu_assign_pointer(netkit_priv(peer)->peer, dev);
	return 0;

// A registered peer must be unregistered, and the core then frees it; one whose registration
// failed is freed directly below.
err_configure_peer:
	unregister_netdevice_queue(peer, nullptr);
	return err;
err_register_peer:
	free_netdev(peer);
	return err;
}

// Both pointers are cleared, so a later deletion of the other end finds no peer to queue again.
// Both devices go on the caller's list, and transmits that already hold a pointer are waited for
// by unregistration before the memory goes.
void netkit_del_link(struct net_device *dev, struct list_head *head)
{
	struct netkit *nk = netkit_priv(dev);
	struct net_device *peer = rtnl_dereference(nk->peer);

	RCU_INIT_POINTER(nk->peer, nullptr);
	unregister_netdevice_queue(dev, head);
	if (peer) {
		RCU_INIT_POINTER(netkit_priv(peer)->peer, nullptr);
		unregister_netdevice_queue(peer, head);
	}
}

// Only the two default policies can change after creation, and only through the primary.
int netkit_change_link(struct net_device *dev, struct nlattr *tb[], struct nlattr *data[],
		       struct netlink_ext_ack *extack)
{
	struct netkit *nk = netkit_priv(dev);
	struct net_device *peer = rtnl_dereference(nk->peer);
	enum netkit_action policy;
	struct nlattr *attr;
	int err;

	if (!nk->primary) {
		NL_SET_ERR_MSG(extack, "netkit link settings can be changed only through the primary device");
		return -EACCES;
	}
	if (data[IFLA_NETKIT_MODE]) {
		NL_SET_ERR_MSG_ATTR(extack, data[IFLA_NETKIT_MODE],
				    "netkit link operating mode cannot be changed after device creation");
		return -EACCES;
	}
	if (data[IFLA_NETKIT_SCRUB]) {
		NL_SET_ERR_MSG_ATTR(extack, data[IFLA_NETKIT_SCRUB],
				    "netkit scrubbing cannot be changed after device creation");
		return -EACCES;
	}
	if (data[IFLA_NETKIT_PEER_SCRUB]) {
		NL_SET_ERR_MSG_ATTR(extack, data[IFLA_NETKIT_PEER_SCRUB],
				    "netkit scrubbing cannot be changed after device creation");
		return -EACCES;
	}
	if (data[IFLA_NETKIT_PEER_INFO]) {
		NL_SET_ERR_MSG_ATTR(extack, data[IFLA_NETKIT_PEER_INFO],
				    "netkit peer info cannot be changed after device creation");
		return -EINVAL;
	}
	if (data[IFLA_NETKIT_POLICY]) {
		attr = data[IFLA_NETKIT_POLICY];
		policy = (enum netkit_action)nla_get_u32(attr);
		err = netkit_check_policy(policy, attr, extack);
		if (err)
			return err;
		// Transmit may read the policy at this moment without a lock; it sees either the old or
		// the new value.
		WRITE_ONCE(nk->policy, policy);
	}
	if (data[IFLA_NETKIT_PEER_POLICY]) {
		// With no peer this error stands, so the write below is never reached with a null peer.
		err = -EOPNOTSUPP;
		attr = data[IFLA_NETKIT_PEER_POLICY];
		policy = (enum netkit_action)nla_get_u32(attr);
		if (peer)
			err = netkit_check_policy(policy, attr, extack);
		if (err)
			return err;
		WRITE_ONCE(netkit_priv(peer)->policy, policy);
	}
	return 0;
}

// An upper bound for netkit_fill_info(), which leaves out the peer's attributes when there is no
// peer. Each attribute takes 8 bytes with header and padding, the one-byte one included, giving 6
// * 8 = 48.
size_t netkit_get_size(const struct net_device *dev)
{
	return nla_total_size(sizeof(u8)) +  /* IFLA_NETKIT_PRIMARY */
	       nla_total_size(sizeof(u32)) + /* IFLA_NETKIT_POLICY */
	       nla_total_size(sizeof(u32)) + /* IFLA_NETKIT_PEER_POLICY */
	       nla_total_size(sizeof(u32)) + /* IFLA_NETKIT_SCRUB */
	       nla_total_size(sizeof(u32)) + /* IFLA_NETKIT_PEER_SCRUB */
	       nla_total_size(sizeof(u32)) + /* IFLA_NETKIT_MODE */
	       0;
}

int netkit_fill_info(struct sk_buff *skb, const struct net_device *dev)
{
	struct netkit *nk = netkit_priv(dev);
	struct net_device *peer = rtnl_dereference(nk->peer);

	if (nla_put_u8(skb, IFLA_NETKIT_PRIMARY, nk->primary))
		return -EMSGSIZE;
	if (nla_put_u32(skb, IFLA_NETKIT_POLICY, (u32)nk->policy))
		return -EMSGSIZE;
	if (nla_put_u32(skb, IFLA_NETKIT_MODE, (u32)nk->mode))
		return -EMSGSIZE;
	if (nla_put_u32(skb, IFLA_NETKIT_SCRUB, (u32)nk->scrub))
		return -EMSGSIZE;
	if (peer) {
		// From here nk is the peer's state, so the same fields are reported under the peer
		// attributes.
		nk = netkit_priv(peer);
		if (nla_put_u32(skb, IFLA_NETKIT_PEER_POLICY, (u32)nk->policy))
			return -EMSGSIZE;
		if (nla_put_u32(skb, IFLA_NETKIT_PEER_SCRUB, (u32)nk->scrub))
			return -EMSGSIZE;
	}
	return 0;
}

// priv_size reserves the room netkit_priv() returns, and maxtype bounds the attribute indexes the
// handlers may use in data.
struct rtnl_link_ops netkit_link_ops = {
	.list = {},
	.kind = DRV_NAME,
	.priv_size = sizeof(struct netkit),
	.alloc = nullptr,
	.setup = netkit_setup,
	.netns_refund = false,
	.maxtype = IFLA_NETKIT_MAX,
	.policy = netkit_policy,
	.validate = netkit_validate,
	.newlink = netkit_new_link,
	.changelink = netkit_change_link,
	.dellink = netkit_del_link,
	.get_size = netkit_get_size,
	.fill_info = netkit_fill_info,
	.get_xstats_size = nullptr,
	.fill_xstats = nullptr,
	.get_num_tx_queues = nullptr,
	.get_num_rx_queues = nullptr,
	.slave_maxtype = 0,
	.slave_policy = nullptr,
	.slave_changelink = nullptr,
	.get_slave_size = nullptr,
	.fill_slave_info = nullptr,
	.get_link_net = netkit_get_link_net,
	.get_linkxstats_size = nullptr,
	.fill_linkxstats = nullptr,
};

/* ---- program attachment ---- */

struct net_device *netkit_dev_fetch(struct net *net, u32 ifindex, u32 which)
{
	struct net_device *dev;
	struct netkit *nk;

	// The returned device carries no reference, so the caller must keep this lock while using it.
	ASSERT_RTNL();
	switch (which) {
	case BPF_NETKIT_PRIMARY:
	case BPF_NETKIT_PEER:
		break;
	default:
		return (struct net_device *)ERR_PTR(-EINVAL);
	}
	dev = __dev_get_by_index(net, (int)ifindex);
	if (!dev)
		return (struct net_device *)ERR_PTR(-ENODEV);
	// Has to come before netkit_priv(), since the index may belong to any kind of device.
	if (dev->netdev_ops != &netkit_netdev_ops)
		return (struct net_device *)ERR_PTR(-ENXIO);
	nk = netkit_priv(dev);
	// Naming the peer's own index is refused; its programs are reached by giving the primary's
	// index with BPF_NETKIT_PEER.
	if (!nk->primary)
		return (struct net_device *)ERR_PTR(-EACCES);
	if (which == BPF_NETKIT_PEER) {
		dev = rcu_dereference_rtnl(nk->peer);
		if (!dev)
			return (struct net_device *)ERR_PTR(-ENODEV);
	}
	return dev;
}

// The revision is reported even when nothing is attached and the count is 0.
int netkit_prog_count(const struct net_device *dev, u64 *revision)
{
	const struct netkit *nk = netkit_priv(dev);
	const struct netkit_prog_entry *entry = rtnl_dereference(nk->active);

	if (revision)
		*revision = nk->bundle.revision;
	return entry ? (int)nk->bundle.count : 0;
}

// Runs for each end through netkit_uninit() when it is unregistered. An end without programs
// returns at once and skips the grace period.
void netkit_release_all(struct net_device *dev)
{
	struct netkit *nk = netkit_priv(dev);
	struct netkit_prog_entry *entry = rtnl_dereference(nk->active);

	if (!entry)
		return;
	/* No transmit may still run the programs once they are let go. */
	RCU_INIT_POINTER(nk->active, nullptr);
	// This can sleep, so the function may not be called from atomic context.
	synchronize_rcu();
	/* Until the BPF core: no entry ever holds a program, so there is
	 * nothing more to release. */
}

} // extern "C"

// Once this succeeds, link requests of this kind reach netkit_new_link().
static int __init netkit_init(void)
{
	return rtnl_link_register(&netkit_link_ops);
}
device_initcall(netkit_init);
