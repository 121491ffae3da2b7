// The route attribute writers: metrics write only what is set (feature
// bits masked, congestion-control keys only when an algorithm has the
// key), nothing for the shared defaults or an empty set, and leave no
// partial nest behind when the buffer is full; cache information converts
// ticks to hundredths of a second, keeps the sign of the expiry and caps
// it.
#include <gtest/gtest.h>

#include <vector>

#include <korvu/dst.h>
#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/netlink.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/string.h>
#include <uapi/korvu/rtnetlink.h>

namespace rtnetlink_attrs_test {

namespace {

struct sk_buff *new_skb(unsigned int size)
{
	static bool ready;
	if (!ready) {
		skb_init();
		/* Idle times count back from here. */
		jiffies_64 = 100000;
		ready = true;
	}
	return alloc_skb(size, GFP_KERNEL);
}

struct attr {
	int type;
	u32 value;
};

/* The metrics written into the nest at the start of skb. */
std::vector<attr> metrics_of(struct sk_buff *skb)
{
	std::vector<attr> out;
	auto *mx = (struct nlattr *)skb->data;
	struct nlattr *a;
	int rem;

	EXPECT_EQ(mx->nla_type, RTA_METRICS);
	nla_for_each_nested(a, mx, rem) {
		u32 v;
		memcpy(&v, nla_data(a), sizeof(v));
		out.push_back({nla_type(a), v});
	}
	return out;
}

} // namespace

TEST(RouteMetrics, WritesWhatIsSet)
{
	struct case_t {
		const char *name;
		std::vector<attr> set;   /* metric number, value */
		std::vector<attr> want;  /* what the nest holds */
	} cases[] = {
		{"empty", {}, {}},
		{"mtu and window", {{RTAX_MTU, 1500}, {RTAX_WINDOW, 7}}, {{RTAX_MTU, 1500}, {RTAX_WINDOW, 7}}},
		{"features masked", {{RTAX_FEATURES, 0xff}}, {{RTAX_FEATURES, 0x1f}}},
		{"features outside the mask", {{RTAX_FEATURES, 0x20}}, {}},
		{"unknown algorithm key", {{RTAX_CC_ALGO, 3}, {RTAX_LOCK, 1}}, {{RTAX_LOCK, 1}}},
		{"last metric", {{RTAX_FASTOPEN_NO_COOKIE, 1}}, {{RTAX_FASTOPEN_NO_COOKIE, 1}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		u32 metrics[RTAX_MAX] = {};
		for (const auto &s : c.set)
			metrics[s.type - 1] = s.value;
		struct sk_buff *skb = new_skb(256);
		ASSERT_NE(skb, nullptr);
		int ret = rtnetlink_put_metrics(skb, metrics);
		if (c.want.empty()) {
			EXPECT_EQ(ret, 0);
			EXPECT_EQ(skb->len, 0u);
		} else {
			EXPECT_EQ(ret, (int)skb->len);
			std::vector<attr> got = metrics_of(skb);
			ASSERT_EQ(got.size(), c.want.size());
			for (size_t i = 0; i < got.size(); i++) {
				EXPECT_EQ(got[i].type, c.want[i].type);
				EXPECT_EQ(got[i].value, c.want[i].value);
			}
		}
		kfree_skb(skb);
	}
}

TEST(RouteMetrics, SharedDefaultsWriteNothing)
{
	struct sk_buff *skb = new_skb(256);
	ASSERT_NE(skb, nullptr);
	EXPECT_EQ(rtnetlink_put_metrics(skb, (u32 *)dst_default_metrics.metrics), 0);
	EXPECT_EQ(skb->len, 0u);
	kfree_skb(skb);
}

TEST(RouteMetrics, FullBufferLeavesNothing)
{
	u32 metrics[RTAX_MAX] = {};
	for (int i = 0; i < RTAX_MAX; i++)
		metrics[i] = 100 + i;
	metrics[RTAX_CC_ALGO - 1] = 0;
	/* Room for the nest and a few metrics, not all; then not even for
	 * the nest. */
	struct {
		unsigned int room;
		int err;
	} cases[] = {{40, -EMSGSIZE}, {2, -ENOBUFS}};
	for (const auto &c : cases) {
		struct sk_buff *skb = new_skb(64);
		ASSERT_NE(skb, nullptr);
		skb_reserve(skb, (int)(skb_tailroom(skb) - c.room));
		EXPECT_EQ(rtnetlink_put_metrics(skb, metrics), c.err);
		EXPECT_EQ(skb->len, 0u);
		kfree_skb(skb);
	}
}

TEST(RouteCacheinfo, ConvertsAndCaps)
{
	struct case_t {
		long expires;
		int want;
	} cases[] = {
		{0, 0},
		{HZ, 100},
		{-HZ, -100},
		{HZ / 2, 50},
		{LONG_MAX / 2, INT_MAX},
		{-(LONG_MAX / 2), -INT_MAX},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.expires);
		struct sk_buff *skb = new_skb(128);
		ASSERT_NE(skb, nullptr);
		ASSERT_EQ(rtnl_put_cacheinfo(skb, nullptr, 7, c.expires, 3), 0);
		auto *a = (struct nlattr *)skb->data;
		EXPECT_EQ(a->nla_type, RTA_CACHEINFO);
		ASSERT_EQ(nla_len(a), sizeof(struct rta_cacheinfo));
		struct rta_cacheinfo ci;
		memcpy(&ci, nla_data(a), sizeof(ci));
		EXPECT_EQ(ci.rta_expires, c.want);
		EXPECT_EQ(ci.rta_id, 7u);
		EXPECT_EQ(ci.rta_error, 3u);
		/* Without an entry: no references, use or idle time. */
		EXPECT_EQ(ci.rta_clntref, 0u);
		EXPECT_EQ(ci.rta_lastuse, 0u);
		EXPECT_EQ(ci.rta_used, 0u);
		kfree_skb(skb);
	}
}

TEST(RouteCacheinfo, ReportsTheEntry)
{
	struct dst_entry dst = {};
	rcuref_init(&dst.__rcuref, 3);
	dst.__use = 9;
	dst.lastuse = jiffies - 2 * HZ;
	struct sk_buff *skb = new_skb(128);
	ASSERT_NE(skb, nullptr);
	ASSERT_EQ(rtnl_put_cacheinfo(skb, &dst, 0, 0, 0), 0);
	struct rta_cacheinfo ci;
	memcpy(&ci, nla_data((struct nlattr *)skb->data), sizeof(ci));
	EXPECT_EQ(ci.rta_clntref, 3u);
	EXPECT_EQ(ci.rta_used, 9u);
	EXPECT_EQ(ci.rta_lastuse, 200u);
	kfree_skb(skb);

	/* A use stamped in the future is no idle time. */
	dst.lastuse = jiffies + HZ;
	skb = new_skb(128);
	ASSERT_NE(skb, nullptr);
	ASSERT_EQ(rtnl_put_cacheinfo(skb, &dst, 0, 0, 0), 0);
	memcpy(&ci, nla_data((struct nlattr *)skb->data), sizeof(ci));
	EXPECT_EQ(ci.rta_lastuse, 0u);
	kfree_skb(skb);
}

} // namespace rtnetlink_attrs_test
