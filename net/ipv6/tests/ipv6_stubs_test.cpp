// What IPv6 offers before it starts: every class of address to its type
// and scope, the default stubs failing with -EAFNOSUPPORT (and the
// fragment stub freeing its packet), the next-header registry's
// one-handler-per-slot rule, and netfilter's route lookup giving back a
// failed route.
#include <gtest/gtest.h>

#include <korvu/errno.h>
#include <korvu/flow.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6_stubs.h>
#include <korvu/net_namespace.h>
#include <korvu/netlink.h>
#include <korvu/skbuff.h>
#include <uapi/korvu/in6.h>

namespace ipv6_stubs_test {

namespace {

// Fills from the front and leaves the rest zero, so {0xff, 0x02} gives ff02::, without the final 1
// its row label shows. The list may hold at most 16 bytes.
struct in6_addr addr(std::initializer_list<u8> bytes)
{
	struct in6_addr a = {};
	int i = 0;
	for (u8 b : bytes)
		a.s6_addr[i++] = b;
	return a;
}

// Bytes 0 to 9 stay zero. With b10 and b11 both 0xff the address is IPv4-mapped, with both zero
// IPv4-compatible; x to w are the IPv4 address.
struct in6_addr mapped_or_compat(u8 b10, u8 b11, u8 x, u8 y, u8 z, u8 w)
{
	struct in6_addr a = {};
	a.s6_addr[10] = b10;
	a.s6_addr[11] = b11;
	a.s6_addr[12] = x;
	a.s6_addr[13] = y;
	a.s6_addr[14] = z;
	a.s6_addr[15] = w;
	return a;
}

TEST(Ipv6Stubs, AddressClassification)
{
	struct in6_addr loop = {};
	loop.s6_addr[15] = 1;
	struct {
		const char *what;
		struct in6_addr a;
		// Scope sits in the upper 16 bits, type bits in the lower: ff05 wants 0x00050042, scope 5
		// taken from the address's second byte. The febf and fec0 rows pin the edge where
		// fe80::/10 ends.
		int want;
	} rows[] = {
		{"ff02::1", addr({0xff, 0x02}), 0x00020022},
		{"ff01::1", addr({0xff, 0x01}), 0x00010012},
		{"ff05::1", addr({0xff, 0x05}), 0x00050042},
		{"ff0e::1", addr({0xff, 0x0e}), 0x000e0002},
		{"ff00::1", addr({0xff, 0x00}), 0x00000002},
		{"::ffff:192.0.2.1", mapped_or_compat(0xff, 0xff, 192, 0, 2, 1), 0x000e1000},
		{"::192.0.2.1", mapped_or_compat(0, 0, 192, 0, 2, 1), 0x000e0081},
		{"::1", loop, 0x00020011},
		{"::", addr({}), 0},
		{"fe80::1", addr({0xfe, 0x80}), 0x00020021},
		{"febf::1", addr({0xfe, 0xbf}), 0x00020021},
		{"fec0::1", addr({0xfe, 0xc0}), 0x00050041},
		{"fd00::1", addr({0xfd, 0x00}), 0x000e0001},
		{"2001:db8::1", addr({0x20, 0x01, 0x0d, 0xb8}), 0x000e0001},
		{"e000::1", addr({0xe0}), 0x000e0001},
		{"100::1 (::/8, not the first 96 bits zero)", addr({0x01}), 0x000e0001},
	};
	for (auto &r : rows)
		EXPECT_EQ(__ipv6_addr_type(&r.a), r.want) << r.what;
}

TEST(Ipv6Stubs, DefaultsFail)
{
	// Null arguments work only because a default stub returns without touching them. Pointer
	// results carry the error inside the pointer, hence PTR_ERR; the table lookup and the MTU
	// query report failure as plain null and 0.
	EXPECT_EQ(PTR_ERR(ipv6_stub->ipv6_dst_lookup_flow(nullptr, nullptr, nullptr, nullptr)), -EAFNOSUPPORT);
	EXPECT_EQ(ipv6_stub->ipv6_route_input(nullptr), -EAFNOSUPPORT);
	EXPECT_EQ(ipv6_stub->fib6_get_table(nullptr, 254), nullptr);
	EXPECT_EQ(ipv6_stub->fib6_lookup(nullptr, 0, nullptr, nullptr, 0), -EAFNOSUPPORT);
	EXPECT_EQ(ipv6_stub->fib6_table_lookup(nullptr, nullptr, 0, nullptr, nullptr, 0), -EAFNOSUPPORT);
	EXPECT_EQ(ipv6_stub->ip6_mtu_from_fib6(nullptr, nullptr, nullptr), 0U);
	EXPECT_EQ(ipv6_stub->ip6_del_rt(nullptr, nullptr, false), -EAFNOSUPPORT);
	EXPECT_EQ(PTR_ERR(ipv6_stub->ipv6_dev_find(nullptr, nullptr, nullptr)), -EAFNOSUPPORT);
	EXPECT_EQ(ipv6_stub->fib6_nh_init(nullptr, nullptr, nullptr, 0, nullptr), -EAFNOSUPPORT);
	// Compared, not called: this slot has no default function, so a caller must not call through
	// it while it is null.
	EXPECT_EQ(ipv6_stub->ip6_xmit, nullptr);

	// Static, so a repeated run of this test in one process does not call skb_init again.
	static bool skb_ready;
	if (!skb_ready) {
		skb_init();
		skb_ready = true;
	}
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	/* The packet is the stub's to free: the sanitizer sees a leak if not. */
	EXPECT_EQ(ipv6_stub->ipv6_fragment(nullptr, nullptr, skb, nullptr), -EAFNOSUPPORT);
}

int handler_a(struct sk_buff *) { return 0; }
int handler_b(struct sk_buff *) { return 1; }

TEST(Ipv6Stubs, OneHandlerPerNextHeader)
{
	// The registry keeps the pointer itself, as the &a comparison below shows, so the entries need
	// static storage.
	static const struct inet6_protocol a = {.handler = handler_a, .err_handler = nullptr, .flags = 0, .secret = 0};
	static const struct inet6_protocol b = {.handler = handler_b, .err_handler = nullptr, .flags = 0, .secret = 0};
	constexpr unsigned char PROTO = 253;

	ASSERT_EQ(inet6_add_protocol(&a, PROTO), 0);
	EXPECT_EQ(inet6_add_protocol(&b, PROTO), -1);
	EXPECT_EQ(inet6_protos[PROTO], &a);
	// Removal must name the registered entry: b cannot evict a.
	EXPECT_EQ(inet6_del_protocol(&b, PROTO), -1);
	EXPECT_EQ(inet6_protos[PROTO], &a);
	EXPECT_EQ(inet6_del_protocol(&a, PROTO), 0);
	EXPECT_EQ(inet6_protos[PROTO], nullptr);
	EXPECT_EQ(inet6_add_protocol(&b, PROTO), 0);
	// Leaves the slot empty for whatever runs next.
	EXPECT_EQ(inet6_del_protocol(&b, PROTO), 0);
}

/* A failed lookup reports the route's error, leaves *dst alone and gives
 * the route back, strict or not. */
TEST(Ipv6Stubs, NetfilterRouteFailureReleasesTheRoute)
{
	struct flowi fl = {};
	struct dst_entry *probe = ip6_route_output(&init_net, nullptr, &fl.u.ip6);
	// Read after probe took its own reference, so each round must return to exactly this count.
	const unsigned int refs = rcuref_read(&probe->__rcuref);
	for (bool strict : {false, true}) {
		// Reset every round, so a write to dst shows up against probe.
		struct dst_entry *dst = probe;
		EXPECT_EQ(__nf_ip6_route(&init_net, &dst, &fl, strict), -ENETUNREACH);
		EXPECT_EQ(dst, probe);
		EXPECT_EQ(rcuref_read(&probe->__rcuref), refs) << "strict " << strict;
	}
	// Released last, because the loop still reads the counter inside probe.
	dst_release(probe);
}

} // namespace

} // namespace ipv6_stubs_test
