// The per-processor route cache of tunnels: a slot holds one reference
// on its route; it is valid only when it was refreshed strictly after the
// last reset (so a store in the jiffy of a reset misses once more) and its
// route passes the family's check; resets clean slots lazily, reset_now
// and destroy at once; an uninitialised cache does nothing.
#include <gtest/gtest.h>

#include <korvu/dst.h>
#include <korvu/dst_cache.h>
#include <korvu/ip6_route.h>
#include <korvu/jiffies.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/string.h>

namespace dst_cache_test {

namespace {

int destroyed;
bool check_passes = true;
u32 checked_cookie;

void kt_destroy(struct dst_entry *dst) { destroyed++; }
struct dst_entry *kt_check(struct dst_entry *dst, u32 cookie)
{
	checked_cookie = cookie;
	return check_passes ? dst : nullptr;
}

struct dst_ops kt_ops = {
	.family = 2,
	.check = kt_check,
	.destroy = kt_destroy,
};

} // namespace

class DstCache : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (!kt_ops.kmem_cachep) {
			kt_ops.kmem_cachep =
				kmem_cache_create("kt_dst_cache", sizeof(struct rt6_info), 0, 0, nullptr);
			ASSERT_NE(kt_ops.kmem_cachep, nullptr);
		}
		jiffies_64 = 5000;
		destroyed = 0;
		check_passes = true;
		ASSERT_EQ(dst_cache_init(&cache, GFP_KERNEL), 0);
		route = (struct dst_entry *)dst_alloc(&kt_ops, nullptr, DST_OBSOLETE_NONE, DST_NOCOUNT);
		ASSERT_NE(route, nullptr);
		/* Routes stored in the IPv6 slot are IPv6 routes: no serial
		 * number and no origin until a test gives one. */
		memset((char *)route + sizeof(struct dst_entry), 0, sizeof(struct rt6_info) - sizeof(struct dst_entry));
	}
	void TearDown() override
	{
		dst_cache_destroy(&cache);
		dst_release(route);
		rcu_barrier();
		EXPECT_EQ(destroyed, 1);
	}
	unsigned int refs() { return rcuref_read(&route->__rcuref); }
	/* A miss then a store, as a tunnel does on its first packet. */
	void fill(__be32 saddr)
	{
		__be32 ignored;
		EXPECT_EQ(dst_cache_get_ip4(&cache, &ignored), nullptr);
		dst_cache_set_ip4(&cache, route, saddr);
	}
	struct dst_cache cache = {};
	struct dst_entry *route = nullptr;
};

TEST(DstCacheUninit, EveryOperationDoesNothing)
{
	struct dst_cache cache = {};
	struct in6_addr a6 = {};
	__be32 a4 = 0;
	struct dst_entry dst = {};

	dst_cache_set_ip4(&cache, &dst, 1);
	dst_cache_set_ip6(&cache, &dst, &a6);
	EXPECT_EQ(dst_cache_get(&cache), nullptr);
	EXPECT_EQ(dst_cache_get_ip4(&cache, &a4), nullptr);
	EXPECT_EQ(dst_cache_get_ip6(&cache, &a6), nullptr);
	dst_cache_reset(&cache);
	dst_cache_reset_now(&cache);
	dst_cache_destroy(&cache);
	EXPECT_EQ(a4, 0u);
}

/* A store in the same jiffy as the reset before it is stale. */
TEST_F(DstCache, StoreInTheResetJiffyMissesOnce)
{
	__be32 saddr = 0;

	fill(0x0a000001);
	EXPECT_EQ(refs(), 2u);
	EXPECT_EQ(dst_cache_get_ip4(&cache, &saddr), nullptr);
	EXPECT_EQ(refs(), 1u);

	jiffies_64++;
	fill(0x0a000002);
	struct rtable *rt = dst_cache_get_ip4(&cache, &saddr);
	EXPECT_EQ((struct dst_entry *)rt, route);
	EXPECT_EQ(saddr, 0x0a000002u);
	/* The slot's reference and the one handed out. */
	EXPECT_EQ(refs(), 3u);
	dst_release(route);
}

TEST_F(DstCache, ResetIsLazyResetNowIsNot)
{
	jiffies_64++;
	fill(1);
	EXPECT_EQ(refs(), 2u);
	dst_cache_reset(&cache);
	/* Untouched until the next use. */
	EXPECT_EQ(refs(), 2u);
	jiffies_64++;
	EXPECT_EQ(dst_cache_get(&cache), nullptr);
	EXPECT_EQ(refs(), 1u);

	jiffies_64++;
	fill(1);
	EXPECT_EQ(refs(), 2u);
	dst_cache_reset_now(&cache);
	EXPECT_EQ(refs(), 1u);
	EXPECT_EQ(dst_cache_get(&cache), nullptr);
}

TEST_F(DstCache, FailedCheckDropsTheRoute)
{
	jiffies_64++;
	route->obsolete = DST_OBSOLETE_FORCE_CHK;
	struct in6_addr want = {}, got = {};
	want.s6_addr[15] = 1;
	EXPECT_EQ(dst_cache_get_ip6(&cache, &got), nullptr);
	dst_cache_set_ip6(&cache, route, &want);

	struct dst_entry *hit = dst_cache_get_ip6(&cache, &got);
	EXPECT_EQ(hit, route);
	EXPECT_EQ(memcmp(&got, &want, sizeof(got)), 0);
	dst_release(hit);

	check_passes = false;
	EXPECT_EQ(dst_cache_get_ip6(&cache, &got), nullptr);
	EXPECT_EQ(refs(), 1u);
}

/* The IPv6 slot keeps its route's serial number as the cookie the check
 * is given, and 0 for a route without one and no origin. */
TEST_F(DstCache, Ip6SlotChecksWithTheRoutesCookie)
{
	jiffies_64++;
	route->obsolete = DST_OBSOLETE_FORCE_CHK;
	struct in6_addr saddr = {};
	for (int sernum : {77, 0}) {
		dst_rt6_info(route)->sernum = sernum;
		EXPECT_EQ(dst_cache_get_ip6(&cache, &saddr), nullptr);
		dst_cache_set_ip6(&cache, route, &saddr);
		checked_cookie = 0xdead;
		struct dst_entry *hit = dst_cache_get_ip6(&cache, &saddr);
		EXPECT_EQ(hit, route);
		EXPECT_EQ(checked_cookie, (u32)sernum);
		dst_release(hit);
		dst_cache_set_ip6(&cache, nullptr, &saddr);
	}
}

TEST_F(DstCache, StoringNothingEmptiesTheSlot)
{
	jiffies_64++;
	fill(1);
	EXPECT_EQ(refs(), 2u);
	dst_cache_set_ip4(&cache, nullptr, 0);
	EXPECT_EQ(refs(), 1u);
	EXPECT_EQ(dst_cache_get(&cache), nullptr);
}

TEST_F(DstCache, DestroyReleasesTheRoute)
{
	jiffies_64++;
	fill(1);
	EXPECT_EQ(refs(), 2u);
	dst_cache_destroy(&cache);
	cache.cache = nullptr;
	EXPECT_EQ(refs(), 1u);
}

} // namespace dst_cache_test
