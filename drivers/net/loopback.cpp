/* The loopback device: every namespace's first device "lo", index 1.
 * What it sends it receives again through the receive backlog; it counts
 * each packet once, on the way out, and reports it both ways.
 *
 * Beside it the blackhole device: never registered, always up, it takes
 * the routes of devices that went away so that late senders find a device
 * that drops what they send. */
#include <korvu/bug.h>
#include <korvu/etherdevice.h>
#include <korvu/init.h>
#include <korvu/neighbour.h>
#include <korvu/net.h>
#include <korvu/rtnetlink.h>
#include <korvu/sch_generic.h>
#include <korvu/ethtool.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/panic.h>
#include <korvu/percpu.h>
#include <korvu/skbuff.h>
#include <uapi/korvu/if_arp.h>

/* The largest segment loopback takes whole. */
#define LOOPBACK_TSO_MAX_SIZE 524280

/* What loopback and the blackhole device share: an Ethernet-framed
 * loopback that keeps routes on its packets and offloads everything. */
static void loopback_common_setup(struct net_device *dev)
{
	dev->hard_header_len = ETH_HLEN;
	dev->min_header_len = ETH_HLEN;
	dev->addr_len = ETH_ALEN;
	dev->type = ARPHRD_LOOPBACK;
	dev->flags = IFF_LOOPBACK;
	dev->lltx = true;
	dev->netns_local = true;
	/* Routes stay attached to what these devices send. */
	dev->priv_flags &= ~(IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM);
	dev->priv_flags |= IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE;
	dev->hw_features = __NETIF_F(TSO) | __NETIF_F(TSO_ECN) | __NETIF_F(TSO_MANGLEID) | __NETIF_F(TSO6) |
			   __NETIF_F(GSO_SCTP) | __NETIF_F(GSO_UDP_L4) | __NETIF_F(GSO_FRAGLIST);
	dev->features = dev->hw_features | __NETIF_F(SG) | __NETIF_F(FRAGLIST) | __NETIF_F(HW_CSUM) |
			__NETIF_F(RXCSUM) | __NETIF_F(SCTP_CRC) | __NETIF_F(HIGHDMA) | __NETIF_F(VLAN_CHALLENGED) |
			__NETIF_F(LOOPBACK);
	netif_set_tso_max_size(dev, LOOPBACK_TSO_MAX_SIZE);
	dev->pcpu_stat_type = NETDEV_PCPU_STAT_LSTATS;
	dev->needs_free_netdev = true;
}

static u32 always_on(struct net_device *dev) { return 1; }

static const struct ethtool_ops loopback_ethtool_ops = {
	.get_link = always_on,
};

extern "C" {

netdev_tx_t loopback_xmit(struct sk_buff *skb, struct net_device *dev)
{
	skb_tx_timestamp(skb);
	/* A stamp of another clock is no receive stamp. */
	if (!skb->tstamp_type)
		skb->tstamp = 0;

	skb_orphan(skb);
	/* Until routes: no packet carries a borrowed route to pin. */
	WARN_ON_ONCE(skb->_skb_refdst & SKB_DST_NOREF);

	skb->protocol = eth_type_trans(skb, dev);
	unsigned int len = skb->len;
	if (likely(__netif_rx(skb) == NET_RX_SUCCESS))
		dev_lstats_add(dev, len);
	return NETDEV_TX_OK;
}

void loopback_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *stats)
{
	u64 packets, bytes;

	dev_lstats_read(dev, &packets, &bytes);
	stats->rx_packets = packets;
	stats->tx_packets = packets;
	stats->rx_bytes = bytes;
	stats->tx_bytes = bytes;
}

int loopback_dev_init(struct net_device *dev) { return 0; }

void loopback_dev_free(struct net_device *dev) { dev_net(dev)->loopback_dev = nullptr; }

} // extern "C"

static const struct net_device_ops loopback_ops = {
	.ndo_init = loopback_dev_init,
	.ndo_start_xmit = loopback_xmit,
	.ndo_set_mac_address = eth_mac_addr,
	.ndo_get_stats64 = loopback_get_stats64,
};

extern "C" {

void loopback_setup(struct net_device *dev)
{
	loopback_common_setup(dev);
	dev->mtu = 64 * 1024;
	dev->ethtool_ops = &loopback_ethtool_ops;
	dev->header_ops = &eth_header_ops;
	dev->netdev_ops = &loopback_ops;
	dev->priv_destructor = loopback_dev_free;
}

int loopback_net_init(struct net *net)
{
	struct net_device *dev;
	int err = -ENOMEM;

	dev = alloc_netdev_mqs(0, "lo", NET_NAME_PREDICTABLE, loopback_setup, 1, 1);
	if (!dev)
		goto out;
	dev->nd_net = net;
	err = register_netdev(dev);
	if (err) {
		free_netdev(dev);
		goto out;
	}
	BUG_ON(dev->ifindex != LOOPBACK_IFINDEX);
	net->loopback_dev = dev;
	return 0;

out:
	if (net == &init_net)
		panic("loopback: Failed to register netdevice: %d\n", err);
	return err;
}

struct pernet_operations loopback_net_ops = {
	.init = loopback_net_init,
};

} // extern "C"

/* ---- the blackhole device ---- */

extern "C" {

struct net_device *blackhole_netdev;

netdev_tx_t blackhole_netdev_xmit(struct sk_buff *skb, struct net_device *dev)
{
	kfree_skb(skb);
	if (net_ratelimit())
		pr_warn("%s(): Dropping skb.\n", "blackhole_netdev_xmit");
	return NETDEV_TX_OK;
}

int blackhole_neigh_output(struct neighbour *n, struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

int blackhole_neigh_construct(struct net_device *dev, struct neighbour *n)
{
	n->output = blackhole_neigh_output;
	return 0;
}

} // extern "C"

static const struct net_device_ops blackhole_netdev_ops = {
	.ndo_start_xmit = blackhole_netdev_xmit,
	.ndo_neigh_construct = blackhole_neigh_construct,
};

static void blackhole_netdev_setup(struct net_device *dev)
{
	loopback_common_setup(dev);
	dev->mtu = 68;
	dev->netdev_ops = &blackhole_netdev_ops;
}

static int __init blackhole_netdev_init(void)
{
	blackhole_netdev = alloc_netdev_mqs(0, "blackhole_dev", NET_NAME_UNKNOWN, blackhole_netdev_setup, 1, 1);
	if (!blackhole_netdev)
		return -ENOMEM;

	rtnl_lock();
	dev_init_scheduler(blackhole_netdev);
	rtnl_unlock();

	/* Never registered: no index, no sysfs entry, no events. */
	blackhole_netdev->flags |= IFF_UP | IFF_RUNNING;
	blackhole_netdev->nd_net = &init_net;
	return 0;
}
/* IPv6 start-up (an fs initcall) gives it an IPv6 record. */
subsys_initcall_sync(blackhole_netdev_init);
