// Interface addresses on hand-made devices: the hash spreads addresses
// and every lookup finds what it should through it; a device's list
// keeps wider scopes first and the newest first among equals; the local
// checks follow the strict, banned-flag and optimistic rules; deleting a
// permanent address decides its prefix route from the others sharing it;
// RPL segment loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <korvu/addrconf.h>
#include <korvu/ipv6.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/percpu.h>
#include <korvu/slab.h>
#include <uapi/korvu/if.h>
#include <uapi/korvu/if_addr.h>

#include "../addrconf_internal.h"

namespace addrconf_core_test {

namespace {

// Arguments fill the first, second, last and next-to-last words, and the four between stay zero:
// a6(0x2001, 0xdb8, 1) is 2001:db8::1, and a fourth argument of 5 would make it 2001:db8::5:1.
struct in6_addr a6(u16 w0, u16 w1 = 0, u16 w7 = 0, u16 w6 = 0)
{
	struct in6_addr a = {};
	const u16 w[8] = {w0, w1, 0, 0, 0, 0, w6, w7};
	for (int i = 0; i < 8; i++) {
		// High byte first, because s6_addr holds the address in network order: 0x0db8 is stored as
		// 0d, b8.
		a.s6_addr[2 * i] = (u8)(w[i] >> 8);
		a.s6_addr[2 * i + 1] = (u8)w[i];
	}
	return a;
}

u16 scope_bits(const struct in6_addr &a) { return (u16)(__ipv6_addr_type(&a) & IPV6_ADDR_SCOPE_MASK); }

} // namespace

// Each test gets two fresh devices and a fresh hash table in init_net. The vector `made` owns the
// records that add() linked; the hash and the device lists merely point at them.
class AddrconfTest : public ::testing::Test {
protected:
	struct net_device *dev[2] = {};
	struct inet6_dev *idev[2] = {};
	std::vector<struct inet6_ifaddr *> made;

	// The device is never registered, so apart from the fields set here it stays zeroed. The
	// per-CPU counter is a separate allocation that TearDown frees through the device.
	static struct net_device *fake_dev(int ifindex)
	{
		auto *d = static_cast<struct net_device *>(kzalloc(sizeof(struct net_device), GFP_KERNEL));
		d->pcpu_refcnt = alloc_percpu(int);
		d->nd_net = &init_net;
		d->ifindex = ifindex;
		d->flags = IFF_UP | IFF_MULTICAST;
		return d;
	}

	void SetUp() override
	{
		// A fixed start time keeps the time stamps and expiry sums reproducible.
		jiffies_64 = 100000;
		init_net.ipv6.inet6_addr_lst =
			static_cast<struct hlist_head *>(kcalloc(IN6_ADDR_HSIZE, sizeof(struct hlist_head), GFP_KERNEL));
		spin_lock_init(&init_net.ipv6.addrconf_hash_lock);
		for (int i = 0; i < 2; i++) {
			dev[i] = fake_dev(i + 2);
			idev[i] = static_cast<struct inet6_dev *>(kzalloc(sizeof(struct inet6_dev), GFP_KERNEL));
			idev[i]->dev = dev[i];
			rwlock_init(&idev[i]->lock);
			INIT_LIST_HEAD(&idev[i]->addr_list);
			INIT_LIST_HEAD(&idev[i]->tempaddr_list);
			refcount_set(&idev[i]->refcnt, 1);
			// The link runs both ways: a record finds its device through idev->dev, and a call
			// given just a net_device reaches the address list through ip6_ptr.
			dev[i]->ip6_ptr = idev[i];
		}
	}

	void TearDown() override
	{
		// The records are freed while still chained in the hash and the lists. That works because
		// nothing walks either before they are freed too.
		for (auto *ifa : made)
			kfree(ifa);
		for (int i = 0; i < 2; i++) {
			kfree(idev[i]);
			// Has to precede the kfree of the device, since the pointer is read out of it.
			free_percpu(dev[i]->pcpu_refcnt);
			kfree(dev[i]);
		}
		kfree(init_net.ipv6.inet6_addr_lst);
		// init_net outlives the test, so the pointer must not keep naming the freed table.
		init_net.ipv6.inet6_addr_lst = nullptr;
	}

	/* An address linked as creation links it: hash, then list. */
	struct inet6_ifaddr *add(int d, const struct in6_addr &a, u32 flags = IFA_F_PERMANENT, u32 plen = 64)
	{
		auto *ifa = static_cast<struct inet6_ifaddr *>(kzalloc(sizeof(struct inet6_ifaddr), GFP_KERNEL));
		ifa->addr = a;
		ifa->prefix_len = plen;
		ifa->flags = flags;
		// Derived from the address itself, so the scope used for list order cannot disagree with
		// it.
		ifa->scope = scope_bits(a);
		ifa->idev = idev[d];
		// Both lifetimes start infinite; a test that needs an expiry overwrites valid_lft
		// afterwards.
		ifa->valid_lft = ifa->prefered_lft = INFINITY_LIFE_TIME;
		ifa->tstamp = ifa->cstamp = jiffies;
		spin_lock_init(&ifa->lock);
		refcount_set(&ifa->refcnt, 1);
		INIT_HLIST_NODE(&ifa->addr_lst);
		// A nonzero result means the device already has this address. The record has not reached
		// the list or `made` yet, so it is freed here and the caller gets nullptr.
		if (ipv6_add_addr_hash(dev[d], ifa)) {
			kfree(ifa);
			return nullptr;
		}
		// The list is changed under the device's write lock, as ipv6_link_dev_addr does not get a
		// record that others can already walk on the list.
		write_lock_bh(&idev[d]->lock);
		ipv6_link_dev_addr(idev[d], ifa);
		write_unlock_bh(&idev[d]->lock);
		made.push_back(ifa);
		return ifa;
	}

	// Copies the pointers in list order so that a whole list can be compared at once. No
	// references are taken; the records still belong to `made`.
	std::vector<struct inet6_ifaddr *> list(int d)
	{
		std::vector<struct inet6_ifaddr *> out;
		struct inet6_ifaddr *ifa;
		list_for_each_entry (ifa, &idev[d]->addr_list, if_list)
			out.push_back(ifa);
		return out;
	}
};

TEST(AddrconfHash, SpreadsAddressesOverEveryBucket)
{
	// Neighbouring host parts and neighbouring prefixes must both spread:
	// a hash that dropped the multiply or one half of the address would
	// pile them into a few buckets.
	for (bool vary_prefix : {false, true}) {
		std::vector<int> load(IN6_ADDR_HSIZE);
		// Sixteen addresses per bucket on average. The bounds below then ask for no empty bucket
		// and none holding three times its share, 48.
		for (u32 i = 0; i < 16 * IN6_ADDR_HSIZE; i++) {
			// Either the second word changes, as in 2001:i::1, or the low 32 bits do, with the
			// upper half of i carried into the next-to-last word.
			struct in6_addr a = vary_prefix ? a6(0x2001, (u16)i, 1) : a6(0x2001, 0xdb8, (u16)i, (u16)(i >> 16));
			const u32 b = ipv6_addr_bucket(&a, 0x5bd1e995);
			// Must be fatal: b indexes `load` on the next line.
			ASSERT_LT(b, (u32)IN6_ADDR_HSIZE);
			load[b]++;
		}
		EXPECT_GT(*std::min_element(load.begin(), load.end()), 0) << vary_prefix;
		EXPECT_LT(*std::max_element(load.begin(), load.end()), 48) << vary_prefix;
	}
	// The namespace's mix moves addresses between buckets.
	int moved = 0;
	// The same 64 addresses are hashed under two mixes, and at least 49 of them have to land in a
	// different bucket.
	for (u16 i = 0; i < 64; i++) {
		struct in6_addr a = a6(0xfe80, 0, i);
		moved += ipv6_addr_bucket(&a, 1) != ipv6_addr_bucket(&a, 0x9e3779b9);
	}
	EXPECT_GT(moved, 48);
}

TEST_F(AddrconfTest, ListKeepsWiderScopesFirstAndNewestFirstAmongEquals)
{
	auto *ll1 = add(0, a6(0xfe80, 0, 1));
	auto *g1 = add(0, a6(0x2001, 0xdb8, 1));
	auto *site = add(0, a6(0xfec0, 0, 1));
	auto *ll2 = add(0, a6(0xfe80, 0, 2));
	auto *g2 = add(0, a6(0x2001, 0xdb8, 2));
	auto *ula = add(0, a6(0xfd00, 0, 1));
	// The unique local address counts as global scope and was added last, so it leads g2 and g1.
	// Site-local follows, then the link-locals, again with the later one first.
	std::vector<struct inet6_ifaddr *> want = {ula, g2, g1, site, ll2, ll1};
	EXPECT_EQ(list(0), want);
}

TEST_F(AddrconfTest, SameAddressOncePerDevice)
{
	ASSERT_NE(add(0, a6(0x2001, 0xdb8, 7)), nullptr);
	// The refusal comes from the hash step in add(), which compares address and device together;
	// the next line shows another device may hold the same address.
	EXPECT_EQ(add(0, a6(0x2001, 0xdb8, 7)), nullptr);
	EXPECT_NE(add(1, a6(0x2001, 0xdb8, 7)), nullptr);
}

TEST_F(AddrconfTest, LocalChecksFollowScopeStrictnessAndFlags)
{
	const struct in6_addr global = a6(0x2001, 0xdb8, 1), ll = a6(0xfe80, 0, 1), tent = a6(0x2001, 0xdb8, 2),
			      opt = a6(0x2001, 0xdb8, 3), home = a6(0x2001, 0xdb8, 4);
	add(0, global);
	add(0, ll);
	add(0, tent, IFA_F_TENTATIVE);
	add(0, opt, IFA_F_TENTATIVE | IFA_F_OPTIMISTIC);
	add(0, home, IFA_F_HOMEADDRESS);
	struct net *net = &init_net;

	// A null `on` asks about no particular device, `banned` lists the flags that rule an address
	// out, and a null `want` means no match.
	struct Case {
		const struct in6_addr *addr;
		struct net_device *on;
		int strict;
		u32 banned;
		struct net_device *want;
	} cases[] = {
		{&global, nullptr, 0, IFA_F_TENTATIVE, dev[0]},
		{&global, dev[0], 1, IFA_F_TENTATIVE, dev[0]},
		// Not strict: a global address counts on any device, a
		// link-local one only on its own.
		{&global, dev[1], 0, IFA_F_TENTATIVE, dev[0]},
		{&global, dev[1], 1, IFA_F_TENTATIVE, nullptr},
		{&ll, dev[1], 0, IFA_F_TENTATIVE, nullptr},
		{&ll, dev[0], 1, IFA_F_TENTATIVE, dev[0]},
		{&tent, nullptr, 0, IFA_F_TENTATIVE, nullptr},
		{&tent, nullptr, 0, 0, dev[0]},
		// Optimistic counts as assigned unless itself banned.
		{&opt, nullptr, 0, IFA_F_TENTATIVE, dev[0]},
		{&opt, nullptr, 0, IFA_F_TENTATIVE | IFA_F_OPTIMISTIC, nullptr},
		{&home, nullptr, 0, IFA_F_HOMEADDRESS, nullptr},
	};
	for (const auto &c : cases) {
		// Passing !c.on skips the device check exactly when the row names no device.
		EXPECT_EQ(__ipv6_chk_addr_and_flags(net, c.addr, c.on, !c.on, c.strict, c.banned), c.want)
			<< (&c - cases);
	}
	EXPECT_TRUE(ipv6_chk_addr(net, &global, dev[1], 0));
	EXPECT_FALSE(ipv6_chk_addr(net, &ll, dev[1], 0));
	EXPECT_FALSE(ipv6_chk_addr(net, &tent, nullptr, 0));
	EXPECT_EQ(ipv6_dev_find(net, &global, nullptr), dev[0]);
	// Naming a device makes this lookup strict: the global address that ipv6_chk_addr accepted for
	// dev[1] above is not found there.
	EXPECT_EQ(ipv6_dev_find(net, &global, dev[1]), nullptr);
	EXPECT_EQ(ipv6_chk_home_addr(net, &home), 1);
	EXPECT_EQ(ipv6_chk_home_addr(net, &global), 0);

	struct inet6_ifaddr *got = ipv6_get_ifaddr(net, &ll, dev[0], 1);
	ASSERT_NE(got, nullptr);
	// One reference from add() and one taken by the lookup. The caller has to give its own back,
	// as the next line does.
	EXPECT_EQ(refcount_read(&got->refcnt), 2);
	refcount_dec(&got->refcnt);
	EXPECT_EQ(ipv6_get_ifaddr(net, &ll, dev[1], 0), nullptr);
	// A record whose last reference is gone is never handed out.
	refcount_set(&got->refcnt, 0);
	EXPECT_EQ(ipv6_get_ifaddr(net, &ll, dev[0], 1), nullptr);
}

TEST_F(AddrconfTest, LinkLocalSkipsBannedFlagsAndOtherScopes)
{
	struct in6_addr out = {};
	add(0, a6(0x2001, 0xdb8, 1));
	// The device has an address, but a global one, which does not satisfy a link-local request.
	EXPECT_EQ(ipv6_get_lladdr(dev[0], &out, IFA_F_TENTATIVE), -EADDRNOTAVAIL);
	add(0, a6(0xfe80, 0, 5), IFA_F_TENTATIVE);
	EXPECT_EQ(ipv6_get_lladdr(dev[0], &out, IFA_F_TENTATIVE | IFA_F_OPTIMISTIC), -EADDRNOTAVAIL);
	EXPECT_EQ(ipv6_get_lladdr(dev[0], &out, 0), 0);
	// made.back() is the record added last, here the tentative link-local.
	EXPECT_TRUE(ipv6_addr_equal(&out, &made.back()->addr));
	// Changing the linked record in place is enough, because the flags are read from it at each
	// call.
	made.back()->flags = IFA_F_PERMANENT;
	out = {};
	EXPECT_EQ(ipv6_get_lladdr(dev[0], &out, IFA_F_TENTATIVE), 0);
	EXPECT_EQ(ipv6_get_lladdr(dev[1], &out, 0), -EADDRNOTAVAIL);
}

TEST_F(AddrconfTest, PrefixChecksUseEachAddressLengthOrTheGivenOne)
{
	add(0, a6(0x2001, 0xdb8, 1), IFA_F_PERMANENT, 64);
	add(0, a6(0x2001, 0xdb9, 1), IFA_F_PERMANENT, 128);
	struct in6_addr in64 = a6(0x2001, 0xdb8, 0x99), other = a6(0x2001, 0xdb9, 0x99);
	EXPECT_EQ(ipv6_chk_prefix(&in64, dev[0]), 1);
	// The second record is a /128, so it covers nothing but 2001:db9::1 itself.
	EXPECT_EQ(ipv6_chk_prefix(&other, dev[0]), 0);
	EXPECT_EQ(ipv6_chk_prefix(&in64, dev[1]), 0);
	EXPECT_TRUE(ipv6_chk_custom_prefix(&other, 32, dev[0]));
	EXPECT_TRUE(ipv6_chk_custom_prefix(&other, 120, dev[0]));
	// The last bytes are 0x99 and 0x01. They first differ in their top bit, which is bit 121 of
	// the address, so 120 bits match and 121 do not.
	EXPECT_FALSE(ipv6_chk_custom_prefix(&other, 121, dev[0]));
	// Zero bits leave nothing to compare, so having an address on the device suffices.
	EXPECT_TRUE(ipv6_chk_custom_prefix(&other, 0, dev[0]));
}

TEST_F(AddrconfTest, DeletedPermanentAddressDecidesItsPrefixRoute)
{
	// The exact comparisons below rely on jiffies standing still during the test.
	const unsigned long now = jiffies;
	auto *ifp = add(0, a6(0x2001, 0xdb8, 1));
	unsigned long expires = 0;
	// Alone on its prefix: the route goes.
	EXPECT_EQ(check_cleanup_prefix_route(ifp, &expires), CLEANUP_PREFIX_RT_DEL);
	EXPECT_EQ(expires, now);
	// Other lengths and other prefixes do not count.
	add(0, a6(0x2001, 0xdb8, 2), IFA_F_PERMANENT, 48);
	// The /48 above shares the leading bits but not the length, and this one shares the length but
	// not the bits. Sharing a route takes both.
	add(0, a6(0x2001, 0xdb9, 2), IFA_F_PERMANENT, 64);
	EXPECT_EQ(check_cleanup_prefix_route(ifp, &expires), CLEANUP_PREFIX_RT_DEL);
	// Non-permanent sharers: it expires with the last of them.
	auto *a = add(0, a6(0x2001, 0xdb8, 3), 0);
	auto *b = add(0, a6(0x2001, 0xdb8, 4), 0);
	a->valid_lft = 300;
	b->valid_lft = 100;
	// a ends at now + 300 s and b at now + 500 + 100 = 600 s, so the shorter lifetime ends later.
	// Comparing lifetimes without their time stamps would choose a.
	b->tstamp = now + 500 * HZ;
	EXPECT_EQ(check_cleanup_prefix_route(ifp, &expires), CLEANUP_PREFIX_RT_EXPIRE);
	EXPECT_EQ(expires, now + 600 * HZ);
	// A permanent sharer keeps the route as it is.
	add(0, a6(0x2001, 0xdb8, 5), IFA_F_PERMANENT);
	// The two expiring sharers are still on the list, so the permanent one has to outweigh them.
	EXPECT_EQ(check_cleanup_prefix_route(ifp, &expires), CLEANUP_PREFIX_RT_NOP);
}

TEST(AddrconfLifetimes, LaterEndMovesOnlyForward)
{
	const unsigned long t = 1000000;
	// `expires` is the latest end so far, and the candidate is tstamp + valid * HZ. In the third
	// row that is t - 20 s + 10 s, earlier than t, so t stays; an infinite lifetime adds no end
	// either.
	struct Case {
		unsigned long expires, tstamp;
		u32 valid;
		unsigned long want;
	} cases[] = {
		{t, t, 10, t + 10 * HZ},
		{t + 20 * HZ, t, 10, t + 20 * HZ},
		{t, t - 20 * HZ, 10, t},
		{t, t, INFINITY_LIFE_TIME, t},
		// Past the jiffies wrap the end still counts as later.
		{ULONG_MAX - 5, ULONG_MAX - 5, 1, ULONG_MAX - 5 + HZ},
	};
	for (const auto &c : cases)
		EXPECT_EQ(addrconf_later_end(c.expires, c.tstamp, c.valid), c.want) << (&c - cases);
}

TEST_F(AddrconfTest, RplSegmentsLoopWhenTheyComeBackAfterLeaving)
{
	const struct in6_addr l1 = a6(0x2001, 0xdb8, 1), l2 = a6(0x2001, 0xdb8, 2), l3 = a6(0x2001, 0xdb8, 3),
			      r1 = a6(0x2001, 0xdb8, 0x71), r2 = a6(0x2001, 0xdb8, 0x72);
	add(0, l1);
	// The local addresses are split over both devices, while the check receives just the
	// namespace, so it has to recognise them on either one.
	add(1, l2);
	add(0, l3);
	struct Case {
		std::vector<struct in6_addr> segs;
		int want;
	} cases[] = {
		{{l1, l2, r1, l3}, 1},
		{{l1, r1, l2}, 0},
		{{l1, l2, l3}, 0},
		{{r1, l1, l2, r1, r2, l3}, 1},
		{{l1, l2}, 0},
		{{}, 0},
	};
	for (const auto &c : cases) {
		// For the empty row the count is 0, so the data pointer, which may be null, need not be
		// read.
		EXPECT_EQ(ipv6_chk_rpl_srh_loop(&init_net, c.segs.data(), (unsigned char)c.segs.size()), c.want)
			<< (&c - cases);
	}
}

} // namespace addrconf_core_test
