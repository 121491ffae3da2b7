// The peer store: a record per address and L3 domain, found again by
// later lookups; the six-message burst and then one per cost; records
// idle past the time-to-live reclaimed by a later locked lookup unless
// someone holds them; a full store reclaiming regardless of age; and
// invalidation emptying the store. Checked against a plain model.
#include <gtest/gtest.h>

#include <korvu/inetpeer.h>
#include <korvu/jiffies.h>
#include <korvu/rcupdate.h>

namespace inetpeer_test {

namespace {

bool inited;

} // namespace

struct Store : public ::testing::Test {
	struct inet_peer_base base;
	u64 saved_jiffies;
	int saved_threshold;

	void SetUp() override
	{
		if (!inited) {
			inet_initpeers();
			inited = true;
		}
		saved_jiffies = jiffies_64;
		saved_threshold = inet_peer_threshold;
		jiffies_64 = 1000000;
		inet_peer_base_init(&base);
	}
	void TearDown() override
	{
		inetpeer_invalidate_tree(&base);
		rcu_barrier();
		inet_peer_threshold = saved_threshold;
		jiffies_64 = saved_jiffies;
	}
	struct inet_peer *get(__be32 addr, int vif = 0)
	{
		rcu_read_lock();
		struct inet_peer *p = inet_getpeer_v4(&base, addr, vif);
		rcu_read_unlock();
		return p;
	}
};

TEST_F(Store, LookupsFindTheirRecordPerAddressAndDomain)
{
	struct inet_peer *a = get(htonl(0x0A000001));
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->metrics[RTAX_LOCK - 1], 0xFFFFFFFFu);
	EXPECT_EQ(refcount_read(&a->refcnt), 1u);
	EXPECT_EQ(get(htonl(0x0A000001)), a);
	EXPECT_NE(get(htonl(0x0A000001), 5), a);
	EXPECT_NE(get(htonl(0x0A000002)), a);

	struct inetpeer_addr v6 = {};
	v6.a6.s6_addr[0] = 0x20;
	v6.a6.s6_addr[15] = 1;
	v6.family = AF_INET6;
	rcu_read_lock();
	struct inet_peer *b = inet_getpeer(&base, &v6);
	EXPECT_EQ(inet_getpeer(&base, &v6), b);
	rcu_read_unlock();
	EXPECT_NE(b, a);
	EXPECT_EQ(base.total, 4);

	/* Many keys: each found again, none confused with another. */
	struct inet_peer *recs[300];
	for (u32 i = 0; i < 300; i++)
		recs[i] = get(htonl(0xC0A80000 + i));
	EXPECT_EQ(base.total, 304);
	for (u32 i = 0; i < 300; i++) {
		ASSERT_EQ(get(htonl(0xC0A80000 + i)), recs[i]) << i;
		EXPECT_EQ(recs[i]->daddr.a4.addr, htonl(0xC0A80000 + i));
	}
}

TEST_F(Store, RateLimitBurstsSixThenOnePerCost)
{
	struct inet_peer *p = get(htonl(0x0A000009));
	ASSERT_NE(p, nullptr);
	int allowed = 0;
	for (int i = 0; i < 10; i++)
		allowed += inet_peer_xrlim_allow(p, 250);
	EXPECT_EQ(allowed, 6);

	jiffies_64 += 249;
	EXPECT_FALSE(inet_peer_xrlim_allow(p, 250));
	jiffies_64 += 1;
	EXPECT_TRUE(inet_peer_xrlim_allow(p, 250));
	EXPECT_FALSE(inet_peer_xrlim_allow(p, 250));

	/* A long silence refills only up to the burst. */
	jiffies_64 += 100000;
	allowed = 0;
	for (int i = 0; i < 10; i++)
		allowed += inet_peer_xrlim_allow(p, 250);
	EXPECT_EQ(allowed, 6);

	/* No record (no memory): the message may go. */
	EXPECT_TRUE(inet_peer_xrlim_allow(nullptr, 250));
}

TEST_F(Store, IdleRecordsAreReclaimedUnlessHeld)
{
	/* A nearly empty store keeps records for about the longest time. */
	const int n = 64;
	struct inet_peer *held = nullptr;
	for (int i = 0; i < n; i++) {
		struct inet_peer *p = get(htonl(0x0B000000 + i));
		ASSERT_NE(p, nullptr);
		if (i == 7) {
			ASSERT_TRUE(refcount_inc_not_zero(&p->refcnt));
			held = p;
		}
	}
	EXPECT_EQ(base.total, n);

	/* Shorter than the minimum idle time: new lookups reclaim nothing. */
	jiffies_64 += inet_peer_minttl - 1;
	for (int i = 0; i < 8; i++)
		get(htonl(0x0C000000 + i));
	EXPECT_EQ(base.total, n + 8);

	/* Past the longest: every record a locked lookup passes goes, save
	 * the held one. */
	jiffies_64 += inet_peer_maxttl + 1;
	int old = n + 8;
	for (int round = 0; round < 5000 && old > 1; round++) {
		get(htonl(0x0D000000 + round));
		old = 0;
		for (struct rb_node *r = rb_first(&base.rb_root); r; r = rb_next(r)) {
			u32 a = ntohl(rb_entry(r, struct inet_peer, rb_node)->daddr.a4.addr);
			old += (a >> 24) == 0x0B || (a >> 24) == 0x0C;
		}
	}
	EXPECT_EQ(old, 1);
	EXPECT_EQ(get(htonl(0x0B000007)), held);
	inet_putpeer(held);
}

TEST_F(Store, FullStoreReclaimsRegardlessOfAge)
{
	inet_peer_threshold = 16;
	for (int i = 0; i < 200; i++)
		get(htonl(0x0E000000 + i));
	/* At the threshold the time-to-live is zero: the store stays near it. */
	EXPECT_LE(base.total, 16 + 32);
	EXPECT_GE(base.total, 1);
}

TEST_F(Store, InvalidateEmptiesTheStore)
{
	for (int i = 0; i < 50; i++)
		get(htonl(0x0F000000 + i));
	struct inet_peer *p = get(htonl(0x0F000001));
	ASSERT_TRUE(refcount_inc_not_zero(&p->refcnt));
	inetpeer_invalidate_tree(&base);
	EXPECT_EQ(base.total, 0);
	EXPECT_EQ(base.rb_root.rb_node, nullptr);
	/* The holder's record lives until its last reference goes. */
	EXPECT_EQ(refcount_read(&p->refcnt), 1u);
	EXPECT_EQ(p->daddr.a4.addr, htonl(0x0F000001));
	inet_putpeer(p);
	EXPECT_NE(get(htonl(0x0F000001)), nullptr);
}

} // namespace inetpeer_test
