/* Offload statistics: counters of the traffic that hardware forwarded
 * for a device, enabled by user request and gathered from the drivers
 * that offload the device through device notifications. The record lives
 * in the device from enable to disable; everything runs under the
 * routing-netlink lock, which also serialises the notifier chains, so the
 * record and the reports need no lock of their own.
 */
#include <korvu/errno.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/notifier.h>
#include <korvu/rtnetlink.h>
#include <korvu/slab.h>
#include <korvu/string.h>

static struct rtnl_hw_stats64 **offload_xstats_slot(struct net_device *dev, enum netdev_offload_xstats_type type)
{
	switch (type) {
	case NETDEV_OFFLOAD_XSTATS_TYPE_L3:
		return &dev->offload_xstats_l3;
	}
	WARN_ON(1);
	return nullptr;
}

static void hw_stats64_add(struct rtnl_hw_stats64 *dest, const struct rtnl_hw_stats64 *src)
{
	dest->rx_packets += src->rx_packets;
	dest->tx_packets += src->tx_packets;
	dest->rx_bytes += src->rx_bytes;
	dest->tx_bytes += src->tx_bytes;
	dest->rx_errors += src->rx_errors;
	dest->tx_errors += src->tx_errors;
	dest->rx_dropped += src->rx_dropped;
	dest->tx_dropped += src->tx_dropped;
	dest->multicast += src->multicast;
}

extern "C" {

bool netdev_offload_xstats_enabled(const struct net_device *dev, enum netdev_offload_xstats_type type)
{
	ASSERT_RTNL();
	switch (type) {
	case NETDEV_OFFLOAD_XSTATS_TYPE_L3:
		return dev->offload_xstats_l3;
	}
	WARN_ON(1);
	return false;
}

int netdev_offload_xstats_enable(struct net_device *dev, enum netdev_offload_xstats_type type,
				 struct netlink_ext_ack *extack)
{
	struct netdev_notifier_offload_xstats_info info = {};
	int rc;

	ASSERT_RTNL();
	if (netdev_offload_xstats_enabled(dev, type))
		return -EALREADY;
	if (type != NETDEV_OFFLOAD_XSTATS_TYPE_L3) {
		WARN_ON(1);
		return -EINVAL;
	}
	dev->offload_xstats_l3 = (struct rtnl_hw_stats64 *)kzalloc(sizeof(struct rtnl_hw_stats64), GFP_KERNEL);
	if (!dev->offload_xstats_l3)
		return -ENOMEM;

	info.info.dev = dev;
	info.info.extack = extack;
	info.type = type;
	/* Only the device's namespace chain; a refusal takes back the
	 * enable from those that already said yes. */
	rc = raw_notifier_call_chain_robust(&dev_net(dev)->netdev_chain, NETDEV_OFFLOAD_XSTATS_ENABLE,
					    NETDEV_OFFLOAD_XSTATS_DISABLE, &info);
	rc = notifier_to_errno(rc);
	if (rc) {
		kfree(dev->offload_xstats_l3);
		dev->offload_xstats_l3 = nullptr;
		return rc;
	}
	return 0;
}

int netdev_offload_xstats_disable(struct net_device *dev, enum netdev_offload_xstats_type type)
{
	struct netdev_notifier_offload_xstats_info info = {};

	ASSERT_RTNL();
	if (!netdev_offload_xstats_enabled(dev, type))
		return -EALREADY;
	if (type != NETDEV_OFFLOAD_XSTATS_TYPE_L3) {
		WARN_ON(1);
		return -EINVAL;
	}
	info.info.dev = dev;
	info.type = type;
	call_netdevice_notifiers_info(NETDEV_OFFLOAD_XSTATS_DISABLE, &info.info);
	kfree(dev->offload_xstats_l3);
	dev->offload_xstats_l3 = nullptr;
	return 0;
}

int netdev_offload_xstats_get_stats(struct net_device *dev, enum netdev_offload_xstats_type type,
				    struct rtnl_hw_stats64 *p_stats, bool *p_used, struct netlink_ext_ack *extack)
{
	struct netdev_notifier_offload_xstats_rd report_delta = {};
	struct netdev_notifier_offload_xstats_info info = {};
	struct rtnl_hw_stats64 **slot, *stats;
	int rc;

	slot = offload_xstats_slot(dev, type);
	stats = slot ? *slot : nullptr;
	if (WARN_ON(!stats))
		return -EINVAL;

	info.info.dev = dev;
	info.info.extack = extack;
	info.type = type;
	info.report_delta = &report_delta;
	rc = call_netdevice_notifiers_info(NETDEV_OFFLOAD_XSTATS_REPORT_DELTA, &info.info);
	/* What was reported counts even when a later driver failed. */
	hw_stats64_add(stats, &report_delta.stats);
	if (p_stats)
		*p_stats = *stats;
	*p_used = report_delta.used;
	return notifier_to_errno(rc);
}

static int netdev_offload_xstats_get_used(struct net_device *dev, enum netdev_offload_xstats_type type,
					  bool *p_used, struct netlink_ext_ack *extack)
{
	struct netdev_notifier_offload_xstats_ru report_used = {};
	struct netdev_notifier_offload_xstats_info info = {};
	int rc;

	WARN_ON(!netdev_offload_xstats_enabled(dev, type));
	info.info.dev = dev;
	info.info.extack = extack;
	info.type = type;
	info.report_used = &report_used;
	rc = call_netdevice_notifiers_info(NETDEV_OFFLOAD_XSTATS_REPORT_USED, &info.info);
	*p_used = report_used.used;
	return notifier_to_errno(rc);
}

int netdev_offload_xstats_get(struct net_device *dev, enum netdev_offload_xstats_type type,
			      struct rtnl_hw_stats64 *p_stats, bool *p_used, struct netlink_ext_ack *extack)
{
	ASSERT_RTNL();
	if (p_stats)
		return netdev_offload_xstats_get_stats(dev, type, p_stats, p_used, extack);
	return netdev_offload_xstats_get_used(dev, type, p_used, extack);
}

void netdev_offload_xstats_report_delta(struct netdev_notifier_offload_xstats_rd *report_delta,
					const struct rtnl_hw_stats64 *stats)
{
	report_delta->used = true;
	hw_stats64_add(&report_delta->stats, stats);
}

void netdev_offload_xstats_report_used(struct netdev_notifier_offload_xstats_ru *report_used)
{
	report_used->used = true;
}

void netdev_offload_xstats_push_delta(struct net_device *dev, enum netdev_offload_xstats_type type,
				      const struct rtnl_hw_stats64 *p_stats)
{
	struct rtnl_hw_stats64 **slot;

	ASSERT_RTNL();
	slot = offload_xstats_slot(dev, type);
	if (!slot || WARN_ON(!*slot))
		return;
	hw_stats64_add(*slot, p_stats);
}

} // extern "C"
