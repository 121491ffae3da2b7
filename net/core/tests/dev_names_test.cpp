// Device names from templates: "%d" takes the lowest number no device of
// the namespace (by primary or alternative name) holds in the form the
// template itself prints; malformed templates and names are refused, and
// a template whose numbers no longer fit in a name reports that instead
// of cutting a number into a name already taken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <korvu/errno.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/radix-tree.h>
#include <korvu/rtnetlink.h>
#include <korvu/slab.h>
#include <korvu/string.h>

namespace dev_names_test {

namespace {

void no_setup(struct net_device *dev) {}

/* A namespace with just the device tables: what naming and listing use. */
class Names : public ::testing::Test {
protected:
	struct net *net = nullptr;
	std::vector<struct net_device *> devs;

	static struct hlist_head *new_hash()
	{
		auto *hash = (struct hlist_head *)kmalloc_array(NETDEV_HASHENTRIES, sizeof(struct hlist_head), GFP_KERNEL);
		for (int i = 0; i < NETDEV_HASHENTRIES; i++)
			INIT_HLIST_HEAD(&hash[i]);
		return hash;
	}

	void SetUp() override
	{
		/* The index map keeps its entries in radix-tree nodes. */
		if (!radix_tree_node_cachep)
			radix_tree_init();
		net = (struct net *)kzalloc(sizeof(*net), GFP_KERNEL);
		ASSERT_NE(net, nullptr);
		INIT_LIST_HEAD(&net->dev_base_head);
		net->dev_name_head = new_hash();
		net->dev_index_head = new_hash();
		xa_init_flags(&net->dev_by_index, XA_FLAGS_ALLOC1);
	}

	void TearDown() override
	{
		rtnl_lock();
		for (auto *dev : devs) {
			unlist_netdevice(dev);
			dev_index_release(net, dev->ifindex);
			netdev_name_node_free_all(dev);
		}
		__rtnl_unlock();
		for (auto *dev : devs)
			free_netdev(dev);
		EXPECT_TRUE(list_empty(&net->dev_base_head));
		xa_destroy(&net->dev_by_index);
		kfree(net->dev_name_head);
		kfree(net->dev_index_head);
		kfree(net);
	}

	/* Names a new device from want and lists it; the name or the error. */
	std::string add(const char *want, const std::vector<const char *> &altnames = {})
	{
		struct net_device *dev = alloc_netdev_mqs(0, "tmp", NET_NAME_USER, no_setup, 1, 1);
		if (!dev)
			return "alloc failed";
		dev->nd_net = net;
		rtnl_lock();
		int err = dev_prep_valid_name(net, dev, want, dev->name, EEXIST);
		if (err < 0) {
			__rtnl_unlock();
			free_netdev(dev);
			return "error " + std::to_string(err);
		}
		dev->name_node = netdev_name_node_head_alloc(dev);
		for (const char *alt : altnames)
			EXPECT_EQ(netdev_name_node_alt_create(dev, kstrdup(alt, GFP_KERNEL)), 0);
		dev->ifindex = dev_index_reserve(net, 0);
		EXPECT_GT(dev->ifindex, 0);
		list_netdevice(dev);
		__rtnl_unlock();
		devs.push_back(dev);
		return dev->name;
	}
};

TEST_F(Names, TemplateTakesTheLowestFreeNumber)
{
	EXPECT_EQ(add("eth%d"), "eth0");
	EXPECT_EQ(add("eth%d"), "eth1");
	EXPECT_EQ(add("eth3"), "eth3");
	EXPECT_EQ(add("eth%d"), "eth2");
	EXPECT_EQ(add("eth%d"), "eth4");
	/* Another template's numbers are its own. */
	EXPECT_EQ(add("wl%dx"), "wl0x");
	EXPECT_EQ(add("wl%dx"), "wl1x");
}

TEST_F(Names, OnlyNamesTheTemplatePrintsCount)
{
	/* "eth01" scans as 1 but is not what "eth%d" prints for 1; an
	 * alternative name holds its number like a primary one. */
	EXPECT_EQ(add("eth01"), "eth01");
	EXPECT_EQ(add("lan", {"eth0"}), "lan");
	EXPECT_EQ(add("eth%d"), "eth1");
	EXPECT_EQ(add("eth%d"), "eth2");
}

TEST_F(Names, RefusesMalformedTemplatesAndNames)
{
	static const struct {
		const char *want;
		int err;
	} cases[] = {
		{"", -EINVAL},		  {".", -EINVAL},	   {"..", -EINVAL},	 {"a/b", -EINVAL},
		{"a:b", -EINVAL},	  {"a b", -EINVAL},	   {"abcdefghijklmnop", -EINVAL},
		{"eth%d%d", -EINVAL},	  {"eth%s", -EINVAL},	   {"eth%", -EINVAL},
	};
	for (const auto &c : cases)
		EXPECT_EQ(add(c.want), "error " + std::to_string(c.err)) << '"' << c.want << '"';
	/* A plain name in use is refused with the caller's error. */
	EXPECT_EQ(add("dup"), "dup");
	EXPECT_EQ(add("dup"), "error " + std::to_string(-EEXIST));
	/* Fifteen bytes is the longest name. */
	EXPECT_EQ(add("abcdefghijklmno"), "abcdefghijklmno");
}

TEST_F(Names, NumberThatDoesNotFitIsNoName)
{
	/* "abcdefghijklm%d" has room for two digits: after 99 the next name
	 * would be cut back to "abcdefghijklm10", which exists. */
	for (int i = 0; i < 100; i++)
		ASSERT_EQ(add("abcdefghijklm%d"), "abcdefghijklm" + std::to_string(i));
	EXPECT_EQ(add("abcdefghijklm%d"), "error " + std::to_string(-ENFILE));
	/* A freed short number is found again. */
	rtnl_lock();
	struct net_device *five = devs[5];
	unlist_netdevice(five);
	dev_index_release(net, five->ifindex);
	netdev_name_node_free_all(five);
	__rtnl_unlock();
	free_netdev(five);
	devs.erase(devs.begin() + 5);
	EXPECT_EQ(add("abcdefghijklm%d"), "abcdefghijklm5");
}

} // namespace

} // namespace dev_names_test
