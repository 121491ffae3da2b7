// In-kernel tests of link kinds and what link creation does for them: a
// kind registers once, gets the plain deletion when it has none, and on
// removal takes its devices in every namespace with it; allocation checks
// the queue counts and takes the request's settings; announcing a link
// applies its flags; offload statistics are switched on with a rollback
// when a driver refuses, and add up what the drivers report.
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netlink.h>
#include <korvu/notifier.h>
#include <korvu/rtnetlink.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/if_link.h>

namespace rtnetlink_kinds_ktest {

namespace {

void kt_setup(struct net_device *dev)
{
	dev->mtu = 1500;
	dev->min_mtu = 68;
	dev->max_mtu = 9000;
	dev->needs_free_netdev = true;
	dev->flags = IFF_NOARP;
}

netdev_tx_t kt_xmit(struct sk_buff *skb, struct net_device *dev)
{
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

const struct net_device_ops kt_ops = {
	.ndo_start_xmit = kt_xmit,
};

void kt_setup_ops(struct net_device *dev)
{
	kt_setup(dev);
	dev->netdev_ops = &kt_ops;
}

struct rtnl_link_ops kt_kind = {
	.kind = "ktkind",
	.setup = kt_setup_ops,
};

struct u32_attr {
	struct nlattr h;
	u32 v;
};

void set_u32(struct u32_attr *a, struct nlattr **tb, int type, u32 v)
{
	a->h.nla_len = NLA_HDRLEN + sizeof(u32);
	a->h.nla_type = (u16)type;
	a->v = v;
	tb[type] = &a->h;
}

/* A device of the test kind in net, registered and announced. */
struct net_device *make_dev(struct net *net, const char *name)
{
	struct nlattr *tb[IFLA_MAX + 1] = {};
	struct net_device *dev;

	rtnl_lock();
	dev = rtnl_create_link(net, name, NET_NAME_USER, &kt_kind, tb, nullptr);
	if (!IS_ERR(dev)) {
		if (register_netdevice(dev)) {
			free_netdev(dev);
			dev = (struct net_device *)ERR_PTR(-EINVAL);
		} else {
			rtnl_configure_link(dev, nullptr, 0, nullptr);
		}
	}
	rtnl_unlock();
	return dev;
}

bool exists(struct net *net, const char *name)
{
	rtnl_lock();
	bool found = __dev_get_by_name(net, name) != nullptr;
	rtnl_unlock();
	return found;
}

} // namespace

/* One registration per name; a kind that makes devices gets the plain
 * deletion; too many kind attributes are refused. Removing the kind
 * deletes its devices in every namespace. */
KTEST(rtnl_kinds, register_and_unregister)
{
	ktest_expect_warnings(t, 1); /* the kind with too many attributes */
	KTEST_ASSERT_EQ(t, rtnl_link_register(&kt_kind), 0);
	KTEST_EXPECT(t, kt_kind.dellink == unregister_netdevice_queue);
	static struct rtnl_link_ops dup = {.kind = "ktkind", .setup = kt_setup_ops};
	KTEST_EXPECT_EQ(t, rtnl_link_register(&dup), -EEXIST);
	static struct rtnl_link_ops wide = {.kind = "ktwide", .setup = kt_setup_ops, .maxtype = 51};
	KTEST_EXPECT_EQ(t, rtnl_link_register(&wide), -EINVAL);
	static struct rtnl_link_ops none = {.kind = "ktnone"};
	KTEST_EXPECT_EQ(t, rtnl_link_register(&none), 0);
	KTEST_EXPECT(t, none.dellink == nullptr);
	rtnl_lock();
	KTEST_EXPECT(t, rtnl_link_ops_get("ktkind") == &kt_kind);
	KTEST_EXPECT(t, rtnl_link_ops_get("ktwide") == nullptr);
	KTEST_EXPECT(t, rtnl_link_ops_get("ktkin") == nullptr);
	rtnl_unlock();

	struct net *other = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(other));
	struct net_device *a = make_dev(&init_net, "kta0");
	struct net_device *b = make_dev(other, "ktb0");
	struct net_device *c = make_dev(other, "ktb1");
	KTEST_ASSERT(t, !IS_ERR(a) && !IS_ERR(b) && !IS_ERR(c));
	KTEST_EXPECT(t, a->rtnl_link_ops == &kt_kind);
	KTEST_EXPECT_EQ(t, a->rtnl_link_state, RTNL_LINK_INITIALIZED);

	rtnl_link_unregister(&kt_kind);
	KTEST_EXPECT(t, !exists(&init_net, "kta0"));
	KTEST_EXPECT(t, !exists(other, "ktb0"));
	KTEST_EXPECT(t, !exists(other, "ktb1"));
	rtnl_lock();
	KTEST_EXPECT(t, rtnl_link_ops_get("ktkind") == nullptr);
	rtnl_unlock();
	/* The name is free again. */
	KTEST_EXPECT_EQ(t, rtnl_link_register(&dup), 0);
	rtnl_link_unregister(&dup);
	rtnl_link_unregister(&none);
	put_net(other);
}

/* Queue counts outside 1..4096 are refused with their messages; the
 * request's MTU (checked), group and queue length are taken. */
KTEST(rtnl_kinds, create_link_checks_and_takes_settings)
{
	struct case_t {
		int type;
		u32 value;
		int err;
		const char *msg;
	} cases[] = {
		{IFLA_NUM_TX_QUEUES, 0, -EINVAL, "Invalid number of transmit queues"},
		{IFLA_NUM_TX_QUEUES, 4097, -EINVAL, "Invalid number of transmit queues"},
		{IFLA_NUM_RX_QUEUES, 0, -EINVAL, "Invalid number of receive queues"},
		{IFLA_NUM_RX_QUEUES, 4097, -EINVAL, "Invalid number of receive queues"},
		{IFLA_MTU, 67, -EINVAL, nullptr},
		{IFLA_MTU, 9001, -EINVAL, nullptr},
		{IFLA_NUM_TX_QUEUES, 4, 0, nullptr},
	};
	for (const auto &c : cases) {
		struct nlattr *tb[IFLA_MAX + 1] = {};
		struct netlink_ext_ack extack = {};
		struct u32_attr a;

		set_u32(&a, tb, c.type, c.value);
		rtnl_lock();
		struct net_device *dev = rtnl_create_link(&init_net, "ktc0", NET_NAME_USER, &kt_kind, tb, &extack);
		rtnl_unlock();
		if (c.err) {
			KTEST_EXPECT_EQ(t, IS_ERR(dev) ? PTR_ERR(dev) : 0, c.err);
			if (c.msg)
				KTEST_EXPECT_STREQ(t, extack._msg ? extack._msg : "", c.msg);
		} else {
			KTEST_ASSERT(t, !IS_ERR(dev));
			KTEST_EXPECT_EQ(t, dev->num_tx_queues, 4u);
			KTEST_EXPECT_EQ(t, dev->rtnl_link_state, RTNL_LINK_INITIALIZING);
			free_netdev(dev);
		}
	}

	struct nlattr *tb[IFLA_MAX + 1] = {};
	struct u32_attr mtu, group, qlen;
	set_u32(&mtu, tb, IFLA_MTU, 9000);
	set_u32(&group, tb, IFLA_GROUP, 5);
	set_u32(&qlen, tb, IFLA_TXQLEN, 77);
	rtnl_lock();
	struct net_device *dev = rtnl_create_link(&init_net, "ktc0", NET_NAME_USER, &kt_kind, tb, nullptr);
	KTEST_ASSERT(t, !IS_ERR(dev));
	KTEST_EXPECT_EQ(t, dev->mtu, 9000u);
	KTEST_EXPECT_EQ(t, dev->group, 5);
	KTEST_EXPECT_EQ(t, dev->tx_queue_len, 77u);
	free_netdev(dev);
	rtnl_unlock();
}

/* A new link is brought up by the request's flags; a change mask keeps
 * the flags it does not name. */
KTEST(rtnl_kinds, configure_link_applies_flags)
{
	KTEST_ASSERT_EQ(t, rtnl_link_register(&kt_kind), 0);
	struct {
		unsigned int flags, change;
		bool up;
	} cases[] = {
		{IFF_UP, 0, true},
		{0, 0, false},
		{IFF_UP, IFF_UP, true},
		{IFF_UP | IFF_NOARP, IFF_UP, true},
	};
	for (const auto &c : cases) {
		struct nlattr *tb[IFLA_MAX + 1] = {};
		struct ifinfomsg ifm = {};

		ifm.ifi_flags = c.flags;
		ifm.ifi_change = c.change;
		rtnl_lock();
		struct net_device *dev = rtnl_create_link(&init_net, "ktd0", NET_NAME_USER, &kt_kind, tb, nullptr);
		KTEST_ASSERT(t, !IS_ERR(dev));
		KTEST_ASSERT_EQ(t, register_netdevice(dev), 0);
		KTEST_EXPECT_EQ(t, rtnl_configure_link(dev, &ifm, 0, nullptr), 0);
		KTEST_EXPECT_EQ(t, (dev->flags & IFF_UP) != 0, c.up);
		/* A change mask of IFF_UP keeps the setup's IFF_NOARP. */
		if (c.change)
			KTEST_EXPECT(t, dev->flags & IFF_NOARP);
		KTEST_EXPECT_EQ(t, dev->rtnl_link_state, RTNL_LINK_INITIALIZED);
		KTEST_EXPECT_EQ(t, rtnl_delete_link(dev, 0, nullptr), 0);
		rtnl_unlock();
	}
	rtnl_link_unregister(&kt_kind);
}

namespace {

/* Two drivers watching the offload statistics of one device. */
struct xstats_driver {
	struct notifier_block nb;
	bool refuse_enable;
	int enables, disables;
	u64 rx_report;
	int report_err;
};

int xstats_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
	auto *d = container_of(nb, struct xstats_driver, nb);
	auto *info = (struct netdev_notifier_offload_xstats_info *)ptr;

	switch (event) {
	case NETDEV_OFFLOAD_XSTATS_ENABLE:
		if (d->refuse_enable)
			return notifier_from_errno(-EBUSY);
		d->enables++;
		return NOTIFY_OK;
	case NETDEV_OFFLOAD_XSTATS_DISABLE:
		d->disables++;
		return NOTIFY_OK;
	case NETDEV_OFFLOAD_XSTATS_REPORT_DELTA:
		if (d->rx_report) {
			struct rtnl_hw_stats64 s = {};
			s.rx_packets = d->rx_report;
			netdev_offload_xstats_report_delta(info->report_delta, &s);
		}
		return d->report_err ? notifier_from_errno(d->report_err) : NOTIFY_OK;
	case NETDEV_OFFLOAD_XSTATS_REPORT_USED:
		if (d->rx_report)
			netdev_offload_xstats_report_used(info->report_used);
		return NOTIFY_OK;
	}
	return NOTIFY_DONE;
}

} // namespace

KTEST(rtnl_kinds, offload_xstats)
{
	KTEST_ASSERT_EQ(t, rtnl_link_register(&kt_kind), 0);
	struct net *net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(net));
	struct net_device *dev = make_dev(net, "kte0");
	KTEST_ASSERT(t, !IS_ERR(dev));
	static struct xstats_driver first, second;
	first = {};
	second = {};
	first.nb.notifier_call = xstats_event;
	first.nb.priority = 1;
	second.nb.notifier_call = xstats_event;
	KTEST_ASSERT_EQ(t, register_netdevice_notifier_net(net, &first.nb), 0);
	KTEST_ASSERT_EQ(t, register_netdevice_notifier_net(net, &second.nb), 0);
	rtnl_lock();

	/* A refusal takes the enable back from the one that accepted. */
	second.refuse_enable = true;
	KTEST_EXPECT_EQ(t, netdev_offload_xstats_enable(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3, nullptr), -EBUSY);
	KTEST_EXPECT(t, !netdev_offload_xstats_enabled(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3));
	KTEST_EXPECT_EQ(t, first.enables, 1);
	KTEST_EXPECT_EQ(t, first.disables, 1);
	KTEST_EXPECT_EQ(t, netdev_offload_xstats_disable(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3), -EALREADY);

	second.refuse_enable = false;
	KTEST_EXPECT_EQ(t, netdev_offload_xstats_enable(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3, nullptr), 0);
	KTEST_EXPECT_EQ(t, netdev_offload_xstats_enable(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3, nullptr), -EALREADY);

	/* Nobody reports: nothing added, not used. */
	struct rtnl_hw_stats64 s = {};
	bool used = true;
	KTEST_EXPECT_EQ(t, netdev_offload_xstats_get(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3, &s, &used, nullptr), 0);
	KTEST_EXPECT_EQ(t, s.rx_packets, 0u);
	KTEST_EXPECT(t, !used);

	/* Two drivers' 5 each add up; the use query sees them. */
	first.rx_report = 5;
	second.rx_report = 5;
	KTEST_EXPECT_EQ(t, netdev_offload_xstats_get(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3, &s, &used, nullptr), 0);
	KTEST_EXPECT_EQ(t, s.rx_packets, 10u);
	KTEST_EXPECT(t, used);
	used = false;
	KTEST_EXPECT_EQ(t, netdev_offload_xstats_get(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3, nullptr, &used, nullptr), 0);
	KTEST_EXPECT(t, used);

	/* A failing report keeps what was reported before it. */
	second.rx_report = 0;
	second.report_err = -EIO;
	KTEST_EXPECT_EQ(t, netdev_offload_xstats_get(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3, &s, &used, nullptr), -EIO);
	KTEST_EXPECT_EQ(t, s.rx_packets, 15u);

	/* Pushed counters land in the record too. */
	struct rtnl_hw_stats64 push = {};
	push.tx_packets = 3;
	netdev_offload_xstats_push_delta(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3, &push);
	second.report_err = 0;
	first.rx_report = 0;
	KTEST_EXPECT_EQ(t, netdev_offload_xstats_get(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3, &s, &used, nullptr), 0);
	KTEST_EXPECT_EQ(t, s.tx_packets, 3u);
	KTEST_EXPECT_EQ(t, s.rx_packets, 15u);

	KTEST_EXPECT_EQ(t, netdev_offload_xstats_disable(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3), 0);
	KTEST_EXPECT(t, dev->offload_xstats_l3 == nullptr);
	/* Unregistration switches them off as well. */
	KTEST_EXPECT_EQ(t, netdev_offload_xstats_enable(dev, NETDEV_OFFLOAD_XSTATS_TYPE_L3, nullptr), 0);
	int disables = first.disables;
	KTEST_EXPECT_EQ(t, rtnl_delete_link(dev, 0, nullptr), 0);
	KTEST_EXPECT_EQ(t, first.disables, disables + 1);
	rtnl_unlock();

	unregister_netdevice_notifier_net(net, &first.nb);
	unregister_netdevice_notifier_net(net, &second.nb);
	put_net(net);
	rtnl_link_unregister(&kt_kind);
}

} // namespace rtnetlink_kinds_ktest
