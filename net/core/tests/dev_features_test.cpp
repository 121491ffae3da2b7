// Feature folding along upper/lower links: a master's inheritable sets
// take a one-for-all feature from any lower device and an all-for-all one
// only from all of them, a generic checksum displaces the protocol ones,
// and a master without lower devices keeps its start sets and the largest
// segment size; over real lower devices linked under a master, the sets,
// the segment limits, the header length and the route-release flag follow
// the lower devices.
#include <gtest/gtest.h>

#include <vector>

#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/rtnetlink.h>

namespace dev_features_test {

namespace {

constexpr netdev_features_t bit(int n) { return (netdev_features_t)1 << n; }

struct fold_case {
	const char *what;
	netdev_features_t all, one, mask, want;
};

const fold_case fold_cases[] = {
	{"generic checksum displaces IPv4 checksum", bit(3), bit(1), bit(3), bit(3)},
	{"a lower without nocache-copy takes it away", bit(41) | bit(0), bit(0), ~0ULL, bit(0)},
	{"a lower with nocache-copy leaves it", bit(41), bit(41), ~0ULL, bit(41)},
	{"FCoE segmentation is all-for-all too", bit(21), 0, ~0ULL, 0},
	{"one lower with TSO grants it", bit(0), bit(16), ~0ULL, bit(0) | bit(16)},
	{"outside the mask nothing is granted", 0, bit(16), bit(0), 0},
	{"vlan-challenged is always in the mask", 0, bit(10), 0, bit(10)},
	{"a checksum in the mask brings the whole group", 0, bit(1) | bit(4), bit(3), bit(1) | bit(4)},
	{"a feature outside one-for-all is not granted", 0, bit(15), ~0ULL, 0},
};

TEST(DevFeatures, IncrementFoldsOneLowerDevice)
{
	for (const auto &c : fold_cases)
		EXPECT_EQ(netdev_increment_features(c.all, c.one, c.mask), c.want) << c.what;
}

TEST(DevFeatures, FoldingIsOrderFreeOverLowerDevices)
{
	/* Three lower devices in every order give one master set. */
	const netdev_features_t lowers[3] = {bit(0) | bit(41) | bit(16), bit(0) | bit(41), bit(0) | bit(3)};
	const int orders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
	netdev_features_t first = 0;

	for (int o = 0; o < 6; o++) {
		netdev_features_t all = bit(41) | bit(3);
		for (int i = 0; i < 3; i++)
			all = netdev_increment_features(all, lowers[orders[o][i]], ~0ULL);
		if (o == 0)
			first = all;
		EXPECT_EQ(all, first) << "order " << o;
	}
	/* SG and TSO from anyone, nocache-copy from everyone but the third,
	 * generic checksum throughout. */
	EXPECT_EQ(first, bit(0) | bit(16) | bit(3));
}

const struct net_device_ops plain_ops = {};
void plain_setup(struct net_device *dev) { dev->netdev_ops = &plain_ops; }

/* A master with real lower devices linked under it. */
class MasterFolding : public ::testing::Test {
protected:
	struct net_device *master = nullptr;
	std::vector<struct net_device *> lowers;

	struct net_device *make(netdev_features_t vlan, netdev_features_t enc, unsigned int tso_size, u16 tso_segs,
				unsigned short header)
	{
		struct net_device *dev = alloc_netdev_mqs(0, "fold", NET_NAME_USER, plain_setup, 1, 1);
		EXPECT_NE(dev, nullptr);
		dev->vlan_features = vlan;
		dev->hw_enc_features = enc;
		dev->mpls_features = vlan;
		dev->tso_max_size = tso_size;
		dev->tso_max_segs = tso_segs;
		dev->hard_header_len = header;
		dev->priv_flags |= IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM;
		return dev;
	}

	void SetUp() override
	{
		master = make(0, 0, GSO_MAX_SIZE, 65535, 14);
		master->gso_max_size = 65536;
		master->gso_max_segs = 65535;
	}

	void link(struct net_device *lower)
	{
		rtnl_lock();
		EXPECT_EQ(netdev_upper_dev_link(lower, master, nullptr), 0);
		__rtnl_unlock();
		lowers.push_back(lower);
	}

	void fold(bool update_header)
	{
		rtnl_lock();
		netdev_compute_master_upper_features(master, update_header);
		__rtnl_unlock();
	}

	void TearDown() override
	{
		rtnl_lock();
		for (auto *lower : lowers)
			netdev_upper_dev_unlink(lower, master);
		__rtnl_unlock();
		for (auto *lower : lowers)
			free_netdev(lower);
		free_netdev(master);
	}
};

TEST_F(MasterFolding, WithoutLowerDevicesTheStartSetsStand)
{
	fold(true);
	const netdev_features_t vlan_start = bit(3) | bit(15) | bit(21) | (0x3FULL << 22) | bit(41);
	EXPECT_EQ(master->vlan_features, vlan_start);
	EXPECT_EQ(master->hw_enc_features, bit(3) | bit(21) | bit(28) | bit(40) | bit(41) | bit(31) | bit(50) |
						   bit(51) | bit(7) | (0x3FULL << 22) | bit(45));
	EXPECT_EQ(master->tso_max_size, GSO_MAX_SIZE);
	EXPECT_EQ(master->tso_max_segs, 65535);
	EXPECT_EQ(master->hard_header_len, 14);
}

TEST_F(MasterFolding, LowerDevicesGrantAndTakeAwayAlongTheLinks)
{
	/* Both lower devices scatter; one segments TCP; only one copies
	 * without the cache; the smaller TSO limits win. */
	link(make(bit(0) | bit(16) | bit(3) | bit(41), bit(3), 100000, 100, 14));
	link(make(bit(0) | bit(3), bit(3) | bit(41), 200000, 50, 22));
	fold(true);
	EXPECT_TRUE(master->vlan_features & bit(0));
	EXPECT_TRUE(master->vlan_features & bit(16));
	EXPECT_FALSE(master->vlan_features & bit(41));
	EXPECT_TRUE(master->vlan_features & bit(3));
	EXPECT_FALSE(master->hw_enc_features & bit(41));
	EXPECT_EQ(master->tso_max_size, 100000u);
	EXPECT_EQ(master->tso_max_segs, 50);
	/* The stack's limits came down with it. */
	EXPECT_EQ(master->gso_max_size, 65536u);
	EXPECT_EQ(master->gso_max_segs, 50);
	EXPECT_EQ(master->hard_header_len, 22);
	/* Every lower device releases its route early: so may the master. */
	EXPECT_TRUE(master->priv_flags & IFF_XMIT_DST_RELEASE);

	/* Without headers updated the master keeps its own length. */
	master->hard_header_len = 14;
	lowers[1]->priv_flags &= ~IFF_XMIT_DST_RELEASE;
	fold(false);
	EXPECT_EQ(master->hard_header_len, 14);
	EXPECT_FALSE(master->priv_flags & IFF_XMIT_DST_RELEASE);
}

} // namespace

} // namespace dev_features_test
