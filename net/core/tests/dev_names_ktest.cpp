// In-kernel tests of device names in a namespace's tables: a templated
// name takes the lowest free number, a listed device is found by name,
// alternative name and index, alternative names clash with every name
// of the namespace and belong to their device alone, and an unlisted
// device leaves its index free for reuse.
#include <korvu/errno.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/rtnetlink.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/sched.h>
#include <korvu/user_namespace.h>

namespace dev_names_ktest {

namespace {

void setup(struct net_device *dev) {}

/* A device listed the way registration lists it. */
struct net_device *listed_device(struct net *net, const char *name)
{
	struct net_device *dev = alloc_netdev_mqs(0, name, NET_NAME_UNKNOWN, setup, 1, 1);
	if (!dev)
		return nullptr;
	dev->nd_net = net;
	rtnl_lock();
	int err = dev_prep_valid_name(net, dev, name, dev->name, EEXIST);
	if (err >= 0) {
		err = dev_index_reserve(net, 0);
		if (err > 0)
			dev->ifindex = err;
	}
	if (err > 0)
		dev->name_node = netdev_name_node_head_alloc(dev);
	if (err > 0 && dev->name_node)
		list_netdevice(dev);
	rtnl_unlock();
	if (err <= 0 || !dev->name_node) {
		free_netdev(dev);
		return nullptr;
	}
	return dev;
}

void unlisted_free(struct net_device *dev)
{
	rtnl_lock();
	unlist_netdevice(dev);
	dev_index_release(dev_net(dev), dev->ifindex);
	rtnl_unlock();
	synchronize_net();
	netdev_name_node_free_all(dev);
	free_netdev(dev);
}

char *dup(const char *s) { return kstrdup(s, GFP_KERNEL); }

} // namespace

KTEST(dev_names, lookups_and_alternative_names)
{
	struct net *net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(net));
	struct net_device *a = listed_device(net, "kt%d"), *b = listed_device(net, "kt%d");
	KTEST_ASSERT(t, a && b);
	KTEST_EXPECT_STREQ(t, a->name, "kt0");
	KTEST_EXPECT_STREQ(t, b->name, "kt1");
	KTEST_EXPECT_NE(t, a->ifindex, b->ifindex);

	struct net_device *got = netdev_get_by_name(net, "kt1", nullptr, GFP_KERNEL);
	KTEST_EXPECT(t, got == b);
	dev_put(got);
	got = netdev_get_by_index(net, a->ifindex, nullptr, GFP_KERNEL);
	KTEST_EXPECT(t, got == a);
	dev_put(got);
	/* Other namespaces do not see them. */
	KTEST_EXPECT(t, netdev_get_by_name(&init_net, "kt1", nullptr, GFP_KERNEL) == nullptr);

	/* Two long names alike in their first 16 bytes are both kept apart. */
	const char *long1 = "kt-alternative-name-one", *long2 = "kt-alternative-name-two";
	rtnl_lock();
	char *n1 = dup(long1), *n2 = dup(long2), *clash = dup("kt1"), *again = dup(long1);
	KTEST_EXPECT_EQ(t, netdev_name_node_alt_create(a, n1), 0);
	KTEST_EXPECT_EQ(t, netdev_name_node_alt_create(a, n2), 0);
	KTEST_EXPECT_EQ(t, netdev_name_node_alt_create(a, clash), -EEXIST);
	KTEST_EXPECT_EQ(t, netdev_name_node_alt_create(b, again), -EEXIST);
	kfree(clash);
	kfree(again);
	KTEST_EXPECT(t, __dev_get_by_name(net, long1) == a);
	KTEST_EXPECT(t, __dev_get_by_name(net, long2) == a);

	KTEST_EXPECT_EQ(t, netdev_name_node_alt_destroy(a, "kt0"), -EINVAL);
	KTEST_EXPECT_EQ(t, netdev_name_node_alt_destroy(b, long1), -EINVAL);
	KTEST_EXPECT_EQ(t, netdev_name_node_alt_destroy(a, "kt-none"), -ENOENT);
	KTEST_EXPECT_EQ(t, netdev_name_node_alt_destroy(a, long2), 0);
	KTEST_EXPECT(t, __dev_get_by_name(net, long2) == nullptr);
	rtnl_unlock();

	/* No device with that index: the buffer stays as it was. */
	char buf[IFNAMSIZ] = "untouched";
	KTEST_EXPECT_EQ(t, netdev_get_name(net, buf, 0x7ffffff0), -ENODEV);
	KTEST_EXPECT_STREQ(t, buf, "untouched");
	KTEST_EXPECT_EQ(t, netdev_get_name(net, buf, b->ifindex), 0);
	KTEST_EXPECT_STREQ(t, buf, "kt1");

	/* An unlisted device frees its name and index. */
	int index = a->ifindex;
	unlisted_free(a);
	KTEST_EXPECT(t, netdev_get_by_index(net, index, nullptr, GFP_KERNEL) == nullptr);
	struct net_device *c = listed_device(net, "kt%d");
	KTEST_ASSERT(t, c != nullptr);
	KTEST_EXPECT_STREQ(t, c->name, "kt0");
	/* Explicit index: an index in use is refused. */
	rtnl_lock();
	KTEST_EXPECT_EQ(t, dev_index_reserve(net, b->ifindex), -EBUSY);
	rtnl_unlock();
	unlisted_free(c);
	unlisted_free(b);
	put_net(net);
}

} // namespace dev_names_ktest
