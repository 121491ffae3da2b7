// In-kernel tests of layer-3 masters: with a master bound to table 1001
// and a slave under it, devices and flows find the master and its table;
// a master named as output device selects its table instead; without
// masters flows are left alone and the rule selector does not match; the
// table-lookup registry takes one function per valid type.
#include <korvu/errno.h>
#include <korvu/fib_rules.h>
#include <korvu/ktest.h>
#include <korvu/l3mdev.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/rtnetlink.h>

namespace l3mdev_ktest {

namespace {

constexpr u32 master_table = 1001;

u32 kt_fib_table(const struct net_device *dev) { return master_table; }

const struct l3mdev_ops kt_l3mdev_ops = {
	.l3mdev_fib_table = kt_fib_table,
};

netdev_tx_t kt_xmit(struct sk_buff *skb, struct net_device *dev)
{
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

const struct net_device_ops kt_ops = {
	.ndo_start_xmit = kt_xmit,
};

void kt_setup(struct net_device *dev)
{
	dev->netdev_ops = &kt_ops;
	dev->mtu = 1500;
	dev->flags = IFF_NOARP;
	dev->needs_free_netdev = true;
}

struct net_device *make(const char *name)
{
	struct net_device *dev = alloc_netdev_mqs(0, name, NET_NAME_UNKNOWN, kt_setup, 1, 1);
	if (dev && register_netdev(dev)) {
		free_netdev(dev);
		dev = nullptr;
	}
	return dev;
}

/* master <- slave, and a plain device beside them. */
struct topo {
	struct net_device *master, *slave, *plain;
};

bool build(struct topo *t)
{
	t->master = make("ktvrf0");
	t->slave = make("ktvrfs0");
	t->plain = make("ktplain0");
	if (!t->master || !t->slave || !t->plain)
		return false;
	t->master->priv_flags |= IFF_L3MDEV_MASTER;
	t->master->l3mdev_ops = &kt_l3mdev_ops;
	rtnl_lock();
	int err = netdev_master_upper_dev_link(t->slave, t->master, nullptr, nullptr, nullptr);
	if (!err)
		t->slave->priv_flags |= IFF_L3MDEV_SLAVE;
	rtnl_unlock();
	return !err;
}

void teardown(struct topo *t)
{
	rtnl_lock();
	if (t->slave && t->master) {
		t->slave->priv_flags &= ~IFF_L3MDEV_SLAVE;
		netdev_upper_dev_unlink(t->slave, t->master);
	}
	rtnl_unlock();
	struct net_device *devs[] = {t->slave, t->master, t->plain};
	for (auto *dev : devs)
		if (dev)
			unregister_netdev(dev);
}

int kt_lookup(struct net *net, u32 table_id) { return table_id == master_table ? 42 : -ENODEV; }
int kt_lookup2(struct net *net, u32 table_id) { return 0; }

} // namespace

KTEST(l3mdev, devices_find_their_master_and_table)
{
	struct topo tp = {};
	KTEST_ASSERT(t, build(&tp));
	rcu_read_lock();
	KTEST_EXPECT_EQ(t, l3mdev_master_ifindex_rcu(tp.master), tp.master->ifindex);
	KTEST_EXPECT_EQ(t, l3mdev_master_ifindex_rcu(tp.slave), tp.master->ifindex);
	KTEST_EXPECT_EQ(t, l3mdev_master_ifindex_rcu(tp.plain), 0);
	KTEST_EXPECT_EQ(t, l3mdev_master_ifindex_rcu(nullptr), 0);
	KTEST_EXPECT_EQ(t, l3mdev_fib_table_rcu(tp.master), master_table);
	KTEST_EXPECT_EQ(t, l3mdev_fib_table_rcu(tp.slave), master_table);
	KTEST_EXPECT_EQ(t, l3mdev_fib_table_rcu(tp.plain), 0u);
	KTEST_EXPECT_EQ(t, l3mdev_master_upper_ifindex_by_index_rcu(&init_net, tp.slave->ifindex), tp.master->ifindex);
	KTEST_EXPECT_EQ(t, l3mdev_master_upper_ifindex_by_index_rcu(&init_net, tp.plain->ifindex), 0);
	rcu_read_unlock();
	KTEST_EXPECT_EQ(t, l3mdev_fib_table_by_index(&init_net, tp.slave->ifindex), master_table);
	KTEST_EXPECT_EQ(t, l3mdev_fib_table_by_index(&init_net, 0), 0u);
	KTEST_EXPECT_EQ(t, l3mdev_fib_table_by_index(&init_net, 0x7ffffff0), 0u);
	teardown(&tp);
}

/* Flows before and after l3mdev_update_flow, and whether the rule
 * selector then matches with the master's table. */
KTEST(l3mdev, flows)
{
	struct topo tp = {};
	KTEST_ASSERT(t, build(&tp));
	const int M = tp.master->ifindex, S = tp.slave->ifindex, P = tp.plain->ifindex;
	const int missing = 0x7ffffff0;
	const struct {
		const char *what;
		int oif, iif;
		int want_oif, want_l3mdev;
	} cases[] = {
		{"output via master", M, 0, 0, M},
		{"output via slave", S, 0, S, M},
		{"output via plain", P, 0, P, 0},
		{"missing output falls back to input slave", missing, S, missing, M},
		{"input slave", 0, S, 0, M},
		{"input loopback ignored", 0, LOOPBACK_IFINDEX, 0, 0},
		{"nothing", 0, 0, 0, 0},
	};

	for (const auto &c : cases) {
		struct flowi fl = {};
		fl.flowi_oif = c.oif;
		fl.flowi_iif = c.iif;
		l3mdev_update_flow(&init_net, &fl);
		KTEST_EXPECT_EQ(t, fl.flowi_oif, c.want_oif);
		KTEST_EXPECT_EQ(t, fl.flowi_l3mdev, c.want_l3mdev);
		struct fib_lookup_arg arg = {};
		KTEST_EXPECT_EQ(t, l3mdev_fib_rule_match(&init_net, &fl, &arg), c.want_l3mdev ? 1 : 0);
		KTEST_EXPECT_EQ(t, arg.table, c.want_l3mdev ? master_table : 0u);
		if (fl.flowi_oif != c.want_oif || fl.flowi_l3mdev != c.want_l3mdev)
			pr_info("l3mdev flows: %s: oif %d l3mdev %d\n", c.what, fl.flowi_oif, fl.flowi_l3mdev);
	}

	/* A master already chosen is kept. */
	struct flowi fl = {};
	fl.flowi_oif = P;
	fl.flowi_l3mdev = M;
	l3mdev_update_flow(&init_net, &fl);
	KTEST_EXPECT_EQ(t, fl.flowi_l3mdev, M);
	teardown(&tp);
}

KTEST(l3mdev, table_lookup_registry)
{
	static const enum l3mdev_type bad[] = {L3MDEV_TYPE_UNSPEC, (enum l3mdev_type)2};
	for (auto type : bad) {
		KTEST_EXPECT_EQ(t, l3mdev_table_lookup_register(type, kt_lookup), -EINVAL);
		KTEST_EXPECT_EQ(t, l3mdev_ifindex_lookup_by_table_id(type, &init_net, master_table), -EINVAL);
		l3mdev_table_lookup_unregister(type, kt_lookup);
	}
	KTEST_EXPECT_EQ(t, l3mdev_ifindex_lookup_by_table_id(L3MDEV_TYPE_VRF, &init_net, master_table), -EINVAL);
	KTEST_ASSERT_EQ(t, l3mdev_table_lookup_register(L3MDEV_TYPE_VRF, kt_lookup), 0);
	KTEST_EXPECT_EQ(t, l3mdev_table_lookup_register(L3MDEV_TYPE_VRF, kt_lookup2), -EBUSY);
	KTEST_EXPECT_EQ(t, l3mdev_ifindex_lookup_by_table_id(L3MDEV_TYPE_VRF, &init_net, master_table), 42);
	KTEST_EXPECT_EQ(t, l3mdev_ifindex_lookup_by_table_id(L3MDEV_TYPE_VRF, &init_net, 5), -ENODEV);
	/* Only the registered function is removed. */
	l3mdev_table_lookup_unregister(L3MDEV_TYPE_VRF, kt_lookup2);
	KTEST_EXPECT_EQ(t, l3mdev_ifindex_lookup_by_table_id(L3MDEV_TYPE_VRF, &init_net, master_table), 42);
	l3mdev_table_lookup_unregister(L3MDEV_TYPE_VRF, kt_lookup);
	KTEST_EXPECT_EQ(t, l3mdev_ifindex_lookup_by_table_id(L3MDEV_TYPE_VRF, &init_net, master_table), -EINVAL);
}

} // namespace l3mdev_ktest
