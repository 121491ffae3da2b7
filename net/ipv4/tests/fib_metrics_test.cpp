// Route metrics from a request: each case is a list of attributes and
// either the slots they fill or the error and message they earn. Values
// above a metric's ceiling are cut to it, malformed or unknown attributes
// are refused with the user's message, type 0 is skipped, a later
// attribute overwrites an earlier one, and no attributes at all share the
// defaults.
#include <gtest/gtest.h>

#include <vector>

#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fib_metrics.h>
#include <korvu/netlink.h>
#include <korvu/string.h>

namespace fib_metrics_test {

namespace {

struct attr {
	u16 type;
	std::vector<u8> payload;
};

attr u32_attr(u16 type, u32 v)
{
	std::vector<u8> p(4);
	memcpy(p.data(), &v, 4);
	return {type, p};
}

attr raw_attr(u16 type, size_t len) { return {type, std::vector<u8>(len, 1)}; }

attr str_attr(u16 type, const char *s) { return {type, std::vector<u8>(s, s + strlen(s) + 1)}; }

std::vector<u8> pack(const std::vector<attr> &attrs)
{
	std::vector<u8> out;
	for (const auto &a : attrs) {
		struct nlattr h = {(u16)(NLA_HDRLEN + a.payload.size()), a.type};
		size_t at = out.size();
		out.resize(at + NLA_ALIGN(h.nla_len));
		memcpy(&out[at], &h, sizeof(h));
		memcpy(&out[at + NLA_HDRLEN], a.payload.data(), a.payload.size());
	}
	return out;
}

struct metric_case {
	const char *what;
	std::vector<attr> attrs;
	std::vector<std::pair<int, u32>> want; /* metric, value */
	int err;
	const char *msg;
};

} // namespace

TEST(FibMetrics, Conversion)
{
	const metric_case cases[] = {
		{"mtu capped", {u32_attr(RTAX_MTU, 70000)}, {{RTAX_MTU, 65520}}, 0, nullptr},
		{"mtu kept", {u32_attr(RTAX_MTU, 65520)}, {{RTAX_MTU, 65520}}, 0, nullptr},
		{"advmss capped", {u32_attr(RTAX_ADVMSS, 65535)}, {{RTAX_ADVMSS, 65495}}, 0, nullptr},
		{"hoplimit capped", {u32_attr(RTAX_HOPLIMIT, 256)}, {{RTAX_HOPLIMIT, 255}}, 0, nullptr},
		{"hoplimit short", {raw_attr(RTAX_HOPLIMIT, 2)}, {}, -EINVAL, "Invalid attribute in metrics"},
		{"window long", {raw_attr(RTAX_WINDOW, 8)}, {}, -EINVAL, "Invalid attribute in metrics"},
		{"features known", {u32_attr(RTAX_FEATURES, 0x1f)}, {{RTAX_FEATURES, 0x1f}}, 0, nullptr},
		{"features unknown", {u32_attr(RTAX_FEATURES, 0x20)}, {}, -EINVAL,
		 "Unknown flag set in feature mask in metrics attribute"},
		/* Set only by the conversion, never by a request. */
		{"features ecn-ca", {u32_attr(RTAX_FEATURES, 0x80000000u)}, {}, -EINVAL,
		 "Unknown flag set in feature mask in metrics attribute"},
		{"type 18", {u32_attr(RTAX_MAX + 1, 1)}, {}, -EINVAL, "Invalid metric type"},
		{"type 0 skipped", {u32_attr(0, 9), u32_attr(RTAX_RTT, 5)}, {{RTAX_RTT, 5}}, 0, nullptr},
		{"last wins", {u32_attr(RTAX_WINDOW, 1), u32_attr(RTAX_WINDOW, 2)}, {{RTAX_WINDOW, 2}}, 0, nullptr},
		{"byte-order flag ignored", {u32_attr(RTAX_LOCK | NLA_F_NET_BYTEORDER, 3)}, {{RTAX_LOCK, 3}}, 0,
		 nullptr},
		{"last metric", {u32_attr(RTAX_FASTOPEN_NO_COOKIE, 1)}, {{RTAX_FASTOPEN_NO_COOKIE, 1}}, 0, nullptr},
		{"unknown algorithm", {str_attr(RTAX_CC_ALGO, "no-such-algorithm")}, {}, -EINVAL,
		 "Unknown tcp congestion algorithm"},
		{"error after good ones", {u32_attr(RTAX_MTU, 1400), raw_attr(RTAX_RTT, 1)}, {}, -EINVAL,
		 "Invalid attribute in metrics"},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<u8> buf = pack(c.attrs);
		struct netlink_ext_ack extack = {};
		struct dst_metrics *m =
			ip_fib_metrics_init((struct nlattr *)buf.data(), (int)buf.size(), &extack);
		if (c.err) {
			ASSERT_TRUE(IS_ERR(m));
			EXPECT_EQ(PTR_ERR(m), c.err);
			ASSERT_NE(extack._msg, nullptr);
			EXPECT_STREQ(extack._msg, c.msg);
			continue;
		}
		ASSERT_FALSE(IS_ERR(m));
		ASSERT_NE(m, &dst_default_metrics);
		EXPECT_EQ(refcount_read(&m->refcnt), 1u);
		u32 want[RTAX_MAX] = {};
		for (const auto &[metric, value] : c.want)
			want[metric - 1] = value;
		for (int i = 0; i < RTAX_MAX; i++)
			EXPECT_EQ(m->metrics[i], want[i]) << "metric " << i + 1;
		ip_fib_metrics_put(m);
	}
}

/* The short attribute is the one reported. */
TEST(FibMetrics, ReportsTheBadAttribute)
{
	std::vector<u8> buf = pack({u32_attr(RTAX_MTU, 1400), raw_attr(RTAX_RTT, 3)});
	struct netlink_ext_ack extack = {};
	struct dst_metrics *m = ip_fib_metrics_init((struct nlattr *)buf.data(), (int)buf.size(), &extack);
	ASSERT_TRUE(IS_ERR(m));
	EXPECT_EQ((const u8 *)extack.bad_attr, buf.data() + NLA_ALIGN(NLA_HDRLEN + 4));
}

TEST(FibMetrics, NoAttributesShareTheDefaults)
{
	struct dst_metrics *m = ip_fib_metrics_init(nullptr, 0, nullptr);
	EXPECT_EQ(m, &dst_default_metrics);
	ip_fib_metrics_put(m);
	EXPECT_EQ(refcount_read(&dst_default_metrics.refcnt), 1u);
}

} // namespace fib_metrics_test
