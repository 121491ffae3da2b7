// Address text parsing (strict IPv4 and IPv6 with delimiters and end
// positions, the lenient legacy form, ports and scopes), the wildcard
// test, incremental checksum updates checked against sums computed from
// scratch, and the burst of the networking message limit.
#include <gtest/gtest.h>

#include <korvu/errno.h>
#include <korvu/inet.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/ratelimit.h>
#include <korvu/skbuff.h>
#include <korvu/socket.h>
#include <korvu/string.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/in6.h>

namespace net_utils_test {

namespace {

struct v4_case {
	const char *text;
	int delim;
	int ok;
	u8 addr[4];
	int stop; /* offset *end must reach */
};

const v4_case v4_cases[] = {
	{"192.168.0.1", -1, 1, {192, 168, 0, 1}, 11},
	{"0.0.0.0", -1, 1, {0, 0, 0, 0}, 7},
	{"1.2.3.4:80", -1, 1, {1, 2, 3, 4}, 7},
	{"010.0.00.255", -1, 1, {10, 0, 0, 255}, 12},
	{"1.2.3.4x", -1, 1, {1, 2, 3, 4}, 7},
	{"1.2.3.4\n", '\n', 1, {1, 2, 3, 4}, 7},
	{"1.2.3.4x", '\n', 0, {}, 7},
	{"256.1.1.1", -1, 0, {}, 2},
	{"1.2.3", -1, 0, {}, 5},
	{"1.2.3.4.5", -1, 0, {}, 7},
	{"1..2.3", -1, 0, {}, 2},
	{"1.2.3.a", -1, 0, {}, 6},
	{"", -1, 0, {}, 0},
};

struct v6_case {
	const char *text;
	int ok;
	u16 groups[8];
};

const v6_case v6_cases[] = {
	{"::", 1, {}},
	{"::1", 1, {0, 0, 0, 0, 0, 0, 0, 1}},
	{"1::", 1, {1}},
	{"fe80::1", 1, {0xfe80, 0, 0, 0, 0, 0, 0, 1}},
	{"1:2:3:4:5:6:7:8", 1, {1, 2, 3, 4, 5, 6, 7, 8}},
	{"1:2:3:4:5:6:7::", 1, {1, 2, 3, 4, 5, 6, 7, 0}},
	{"::2:3:4:5:6:7:8", 1, {0, 2, 3, 4, 5, 6, 7, 8}},
	{"2001:DB8::a:b", 1, {0x2001, 0xdb8, 0, 0, 0, 0, 0xa, 0xb}},
	{"::ffff:1.2.3.4", 1, {0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}},
	{"1:2:3:4:5:6:1.2.3.4", 1, {1, 2, 3, 4, 5, 6, 0x0102, 0x0304}},
	{"0000000001::", 1, {1}},
	{":1", 0, {}},
	{"1:::2", 0, {}},
	{"1::2::3", 0, {}},
	{"12345::", 0, {}},
	{"1:2:3:4:5:6:7", 0, {}},
	{"1:2:3:4:5:6:7:8:9", 0, {}},
	{"::1:2:3:4:5:6:7:8", 0, {}},
	{"1.2.3.4::", 0, {}},
	{"::ffff:1.2.3", 0, {}},
	{"", 0, {}},
	{"g::", 0, {}},
};

} // namespace

TEST(NetUtils, StrictIPv4)
{
	for (const auto &c : v4_cases) {
		u8 out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
		const char *end = nullptr;

		EXPECT_EQ(in4_pton(c.text, -1, out, c.delim, &end), c.ok) << c.text;
		EXPECT_EQ(end - c.text, c.stop) << c.text;
		if (c.ok) {
			EXPECT_EQ(memcmp(out, c.addr, 4), 0) << c.text;
		} else {
			for (u8 b : out)
				EXPECT_EQ(b, 0xAA) << c.text << ": output touched on failure";
		}
	}
	/* The given length ends the text even without a NUL. */
	u8 out[4];
	EXPECT_EQ(in4_pton("1.2.3.45", 7, out, -1, nullptr), 1);
	EXPECT_EQ(out[3], 4);
}

TEST(NetUtils, StrictIPv6)
{
	for (const auto &c : v6_cases) {
		u8 out[16];
		memset(out, 0xAA, sizeof(out));
		const char *end = nullptr;

		EXPECT_EQ(in6_pton(c.text, -1, out, -1, &end), c.ok) << c.text;
		if (c.ok) {
			EXPECT_EQ(end, c.text + strlen(c.text)) << c.text;
			for (int g = 0; g < 8; g++)
				EXPECT_EQ((out[2 * g] << 8) | out[2 * g + 1], c.groups[g]) << c.text << " group " << g;
		} else {
			for (u8 b : out)
				EXPECT_EQ(b, 0xAA) << c.text << ": output touched on failure";
		}
	}
	/* A delimiter stops the parse and *end points at it. */
	u8 out[16];
	const char *text = "fe80::2%eth0";
	const char *end = nullptr;
	EXPECT_EQ(in6_pton(text, -1, out, '%', &end), 1);
	EXPECT_EQ(end, text + 7);
	EXPECT_EQ(out[15], 2);
}

TEST(NetUtils, LenientIPv4)
{
	struct {
		const char *text;
		__be32 want;
	} cases[] = {
		{"10.1", htonl(0x0A010000)},   {"1.2.3.4\n", htonl(0x01020304)}, {"", 0},
		{"255.255.255.255", htonl(0xFFFFFFFF)}, {"192.168.7", htonl(0xC0A80700)},
	};
	for (const auto &c : cases)
		EXPECT_EQ(in_aton(c.text), c.want) << c.text;
}

TEST(NetUtils, PtonWithScope)
{
	struct __kernel_sockaddr_storage ss;
	auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
	auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);

	memset(&ss, 0, sizeof(ss));
	ASSERT_EQ(inet_pton_with_scope(&init_net, AF_UNSPEC, "10.0.0.7", "0x50", &ss), 0);
	EXPECT_EQ(sin->sin_family, AF_INET);
	EXPECT_EQ(sin->sin_port, htons(80));
	EXPECT_EQ(sin->sin_addr.s_addr, htonl(0x0A000007));

	memset(&ss, 0, sizeof(ss));
	ASSERT_EQ(inet_pton_with_scope(&init_net, AF_UNSPEC, "fe80::1%99", "010", &ss), 0);
	EXPECT_EQ(sin6->sin6_family, AF_INET6);
	EXPECT_EQ(sin6->sin6_port, htons(8));
	EXPECT_EQ(sin6->sin6_scope_id, 99u);
	EXPECT_EQ(sin6->sin6_addr.s6_addr[15], 1);

	/* A suffix on a global address is ignored. */
	memset(&ss, 0, sizeof(ss));
	ASSERT_EQ(inet_pton_with_scope(&init_net, AF_INET6, "2001:db8::1%eth0", nullptr, &ss), 0);
	EXPECT_EQ(sin6->sin6_scope_id, 0u);
	EXPECT_EQ(sin6->sin6_port, 0);

	const struct {
		unsigned short af;
		const char *addr, *port;
	} refused[] = {
		{AF_UNSPEC, "10.0.0.7", "65536"},
		{AF_UNSPEC, "10.0.0.7", "http"},
		{AF_UNSPEC, "fe80::1%nosuchdev", nullptr},
		{AF_UNSPEC, "fe80::1%", nullptr},
		{AF_INET, "fe80::1", nullptr},
		{AF_INET6, "10.0.0.7", nullptr},
		{AF_INET, "10.0.0.7      0000", nullptr},
		{AF_UNIX, "10.0.0.7", nullptr},
	};
	for (const auto &r : refused)
		EXPECT_EQ(inet_pton_with_scope(&init_net, r.af, r.addr, r.port, &ss), -EINVAL) << r.addr;
}

TEST(NetUtils, AddrIsAny)
{
	struct __kernel_sockaddr_storage ss;
	auto *sa = reinterpret_cast<struct sockaddr *>(&ss);
	auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
	auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);

	memset(&ss, 0, sizeof(ss));
	sin->sin_family = AF_INET;
	EXPECT_TRUE(inet_addr_is_any(sa));
	sin->sin_addr.s_addr = htonl(1);
	EXPECT_FALSE(inet_addr_is_any(sa));

	memset(&ss, 0, sizeof(ss));
	sin6->sin6_family = AF_INET6;
	EXPECT_TRUE(inet_addr_is_any(sa));
	sin6->sin6_addr.s6_addr[15] = 1;
	EXPECT_FALSE(inet_addr_is_any(sa));

	memset(&ss, 0, sizeof(ss));
	sa->sa_family = AF_UNIX;
	EXPECT_FALSE(inet_addr_is_any(sa));
}

namespace {

/* A TCP-like segment's checksum over its pseudo-header and bytes. */
__sum16 l4_sum(__be32 saddr, __be32 daddr, const u8 *seg, int len)
{
	struct {
		__be32 s, d;
		u8 zero, proto;
		__be16 len;
	} __attribute__((packed)) ph = {saddr, daddr, 0, 6, htons((u16)len)};
	return csum_fold(csum_partial(seg, len, csum_partial(&ph, sizeof(ph), 0)));
}

/* The pseudo-header sum a device would complete (not inverted). */
__sum16 l4_pseudo(__be32 saddr, __be32 daddr, int len)
{
	struct {
		__be32 s, d;
		u8 zero, proto;
		__be16 len;
	} __attribute__((packed)) ph = {saddr, daddr, 0, 6, htons((u16)len)};
	return (__sum16)~csum_fold(csum_partial(&ph, sizeof(ph), 0));
}

} // namespace

TEST(NetUtils, ChecksumReplace4)
{
	u8 seg[40];
	for (int i = 0; i < 40; i++)
		seg[i] = (u8)(i * 37 + 11);
	seg[16] = seg[17] = 0;
	const __be32 src = htonl(0xC0A80001), dst = htonl(0x0A000001);
	const __be32 new_src[] = {htonl(0xC0A80002), htonl(0xFFFFFFFF), 0, htonl(0x7F000001)};

	for (__be32 ns : new_src) {
		struct sk_buff skb;
		memset(&skb, 0, sizeof(skb));
		__sum16 sum = l4_sum(src, dst, seg, 40);

		/* Software checksum: the field is updated incrementally and
		 * matches the sum computed afresh. */
		skb.ip_summed = CHECKSUM_NONE;
		inet_proto_csum_replace4(&sum, &skb, src, ns, true);
		EXPECT_EQ(csum_fold(csum_unfold(sum)), csum_fold(csum_unfold(l4_sum(ns, dst, seg, 40))));

		/* A complete sum covers the segment from its own header on,
		 * so it follows only the change of the checksum field. */
		u8 rx[40];
		memcpy(rx, seg, 40);
		sum = l4_sum(src, dst, seg, 40);
		memcpy(rx + 16, &sum, 2);
		memset(&skb, 0, sizeof(skb));
		skb.ip_summed = CHECKSUM_COMPLETE;
		skb.csum = csum_partial(rx, 40, 0);
		inet_proto_csum_replace4(&sum, &skb, src, ns, true);
		memcpy(rx + 16, &sum, 2);
		EXPECT_EQ(csum_fold(skb.csum), csum_fold(csum_partial(rx, 40, 0)));

		/* Offloaded: the field holds the pseudo-header sum. */
		memset(&skb, 0, sizeof(skb));
		skb.ip_summed = CHECKSUM_PARTIAL;
		sum = l4_pseudo(src, dst, 40);
		inet_proto_csum_replace4(&sum, &skb, src, ns, true);
		EXPECT_EQ(csum_fold(csum_unfold(sum)), csum_fold(csum_unfold(l4_pseudo(ns, dst, 40))));
		/* Bytes outside the pseudo-header leave it alone. */
		__sum16 before = sum;
		inet_proto_csum_replace4(&sum, &skb, src, ns, false);
		EXPECT_EQ(sum, before);
	}
}

TEST(NetUtils, ChecksumReplace16AndDiff)
{
	u8 seg[24];
	for (int i = 0; i < 24; i++)
		seg[i] = (u8)(i * 91 + 3);
	seg[16] = seg[17] = 0;
	/* A 16-byte field inside the covered data. */
	__be32 from[4], to[4] = {htonl(0x20010DB8), 0, htonl(0xABCDEF01), htonl(1)};
	memcpy(from, seg, 16);

	struct sk_buff skb;
	memset(&skb, 0, sizeof(skb));
	skb.ip_summed = CHECKSUM_NONE;
	__sum16 sum = csum_fold(csum_partial(seg, 24, 0));
	inet_proto_csum_replace16(&sum, &skb, from, to, false);
	u8 after[24];
	memcpy(after, seg, 24);
	memcpy(after, to, 16);
	EXPECT_EQ(csum_fold(csum_unfold(sum)), csum_fold(csum_unfold(csum_fold(csum_partial(after, 24, 0)))));

	/* The same change as a difference. */
	__wsum diff = csum_partial(to, 16, csum_partial(from, 0, 0));
	__be32 nf[4] = {~from[0], ~from[1], ~from[2], ~from[3]};
	diff = csum_partial(nf, 16, diff);
	sum = csum_fold(csum_partial(seg, 24, 0));
	inet_proto_csum_replace_by_diff(&sum, &skb, diff, false, false);
	EXPECT_EQ(csum_fold(csum_unfold(sum)), csum_fold(csum_unfold(csum_fold(csum_partial(after, 24, 0)))));

	/* An IPv6 packet's complete sum is the caller's to keep. */
	skb.ip_summed = CHECKSUM_COMPLETE;
	skb.csum = 0x5555;
	inet_proto_csum_replace_by_diff(&sum, &skb, diff, true, true);
	EXPECT_EQ(skb.csum, (__wsum)0x5555);
	inet_proto_csum_replace_by_diff(&sum, &skb, diff, true, false);
	EXPECT_NE(skb.csum, (__wsum)0x5555);
}

TEST(NetUtils, RateLimitBurst)
{
	/* A fresh interval: ten messages pass, the eleventh waits. */
	net_ratelimit_state.begin = 0;
	net_ratelimit_state.printed = 0;
	net_ratelimit_state.missed = 0;
	int passed = 0;
	for (int i = 0; i < 11; i++)
		passed += net_ratelimit() ? 1 : 0;
	EXPECT_EQ(passed, 10);
	EXPECT_EQ(net_ratelimit_state.interval, 5 * 250);
	EXPECT_EQ(net_ratelimit_state.burst, 10);
}

} // namespace net_utils_test
