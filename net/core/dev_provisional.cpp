/* Until the device core's own files take them: dummy devices,
 * statistics widening and the name helpers of device messages live here,
 * each in its final form. */
#include <korvu/atomic.h>
#include <korvu/bottom_half.h>
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/ethtool.h>
#include <korvu/jump_label.h>
#include <korvu/init.h>
#include <korvu/interrupt.h>
#include <korvu/irqflags.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/workqueue.h>

extern "C" {

void init_dummy_netdev_core(struct net_device *dev)
{
	dev->reg_state = NETREG_DUMMY;
	INIT_LIST_HEAD(&dev->napi_list);
	set_bit(__LINK_STATE_PRESENT, &dev->state);
	set_bit(__LINK_STATE_START, &dev->state);
	dev->nd_net = &init_net;
}

/* The legacy counters widened: the first fields of the 64-bit record are
 * the same counters in the same order; the rest start at zero. */
void netdev_stats_to_stats64(struct rtnl_link_stats64 *stats64, const struct net_device_stats *netdev_stats)
{
	size_t i, n = sizeof(*netdev_stats) / sizeof(unsigned long);
	const unsigned long *src = (const unsigned long *)netdev_stats;
	u64 *dst = (u64 *)stats64;

	static_assert(sizeof(*netdev_stats) / sizeof(unsigned long) <= sizeof(*stats64) / sizeof(u64));
	for (i = 0; i < n; i++)
		dst[i] = READ_ONCE(src[i]);
	memset((char *)stats64 + n * sizeof(u64), 0, sizeof(*stats64) - n * sizeof(u64));
}

/* The name messages use: a template is not a name yet. */
const char *netdev_name(const struct net_device *dev)
{
	if (!dev->name[0] || strchr(dev->name, '%'))
		return "(unnamed net_device)";
	return dev->name;
}

const char *netdev_reg_state(const struct net_device *dev)
{
	switch (dev->reg_state) {
	case NETREG_UNINITIALIZED:
		return " (uninitialized)";
	case NETREG_REGISTERED:
		return "";
	case NETREG_UNREGISTERING:
		return " (unregistering)";
	case NETREG_UNREGISTERED:
		return " (unregistered)";
	case NETREG_RELEASED:
		return " (released)";
	case NETREG_DUMMY:
		return " (dummy)";
	}
	WARN_ONCE(1, "%s: unknown reg_state %d\n", dev->name, dev->reg_state);
	return " (unknown)";
}

} // extern "C"
