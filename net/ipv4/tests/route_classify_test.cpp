// The address checks of the input lookup that need no table: which
// source and destination pairs are martian, which are broadcast input and
// which go on to the FIB, with and without route_localnet; and the ICMP
// code an unreachable route's error earns.
#include <gtest/gtest.h>

#include <korvu/errno.h>
#include <korvu/icmp.h>
#include <korvu/route.h>

namespace route_classify_test {

namespace {

// The casts widen each part before the shift: a u8 promotes to int, and 255 shifted left by 24
// would not fit one. ip(10, 0, 0, 1) becomes htonl(0x0A000001).
constexpr __be32 ip(u8 a, u8 b, u8 c, u8 d) { return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

// Destination comes before source, in the argument order of ip_route_classify. Both are plain
// __be32, so a row with the two swapped still compiles.
struct classify_case {
	const char *what;
	__be32 daddr;
	__be32 saddr;
	bool localnet;
	martian_kind want;
};

const classify_case classify_cases[] = {
	{"ordinary unicast", ip(10, 0, 0, 1), ip(10, 0, 0, 2), false, martian_kind::none},
	{"multicast source", ip(10, 0, 0, 1), ip(224, 0, 0, 1), false, martian_kind::source},
	{"multicast source to broadcast", ip(255, 255, 255, 255), ip(239, 1, 2, 3), false, martian_kind::source},
	{"limited broadcast source", ip(10, 0, 0, 1), ip(255, 255, 255, 255), false, martian_kind::source},
	{"zero to limited broadcast", ip(255, 255, 255, 255), 0, false, martian_kind::broadcast},
	{"unicast to limited broadcast", ip(255, 255, 255, 255), ip(10, 0, 0, 2), false, martian_kind::broadcast},
	{"zero to zero", 0, 0, false, martian_kind::broadcast},
	{"zero source to unicast", ip(10, 0, 0, 1), 0, false, martian_kind::source},
	{"unicast to zero", 0, ip(10, 0, 0, 2), false, martian_kind::destination},
	{"loopback destination", ip(127, 0, 0, 1), ip(10, 0, 0, 2), false, martian_kind::destination},
	{"loopback destination with localnet", ip(127, 0, 0, 1), ip(10, 0, 0, 2), true, martian_kind::none},
	{"loopback source", ip(10, 0, 0, 1), ip(127, 1, 2, 3), false, martian_kind::source},
	{"loopback source with localnet", ip(10, 0, 0, 1), ip(127, 1, 2, 3), true, martian_kind::none},
	{"loopback both: destination first", ip(127, 0, 0, 1), ip(127, 0, 0, 2), false, martian_kind::destination},
	{"edge of loopback", ip(128, 0, 0, 1), ip(126, 255, 255, 255), false, martian_kind::none},
	{"multicast destination is no martian here", ip(224, 0, 0, 5), ip(10, 0, 0, 2), false, martian_kind::none},
	{"class E source passes", ip(10, 0, 0, 1), ip(240, 0, 0, 1), false, martian_kind::none},
};

TEST(RouteClassify, Table)
{
	// EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
	for (const auto &c : classify_cases)
		EXPECT_EQ(ip_route_classify(c.daddr, c.saddr, c.localnet), c.want) << c.what;
}

struct code_case {
	int error;
	int code;
};

// Errors are positive here. No code is -1 and not 0, because 0 is itself a code, ICMP_NET_UNREACH.
const code_case code_cases[] = {
	{EHOSTUNREACH, ICMP_HOST_UNREACH},
	{ENETUNREACH, ICMP_NET_UNREACH},
	{EACCES, ICMP_PKT_FILTERED},
	{EINVAL, -1},
	{EAGAIN, -1},
	{0, -1},
};

TEST(RouteErrorCode, Table)
{
	for (const auto &c : code_cases)
		EXPECT_EQ(ip_error_icmp_code(c.error), c.code) << "error " << c.error;
}

} // namespace

} // namespace route_classify_test
