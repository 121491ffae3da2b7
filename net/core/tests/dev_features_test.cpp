// Feature folding along upper/lower links: a master's inheritable sets
// take a one-for-all feature from any lower device and an all-for-all one
// only from all of them, a generic checksum displaces the protocol ones,
// and a master without lower devices keeps its start sets and the largest
// segment size.
#include <gtest/gtest.h>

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

} // namespace

} // namespace dev_features_test
