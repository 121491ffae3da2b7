// Labelled networking's address lists: longest-prefix search whatever
// the order of insertion, duplicates refused, removal, and the audit
// fields an address and its mask write.
#include <gtest/gtest.h>

#include <string>

#include <korvu/audit.h>
#include <korvu/byteorder.h>
#include <korvu/errno.h>
#include <korvu/rculist.h>
#include <korvu/skbuff.h>
#include <korvu/zaridave.h>
#include <korvu/zaridave_addrlist.h>

#include <uapi/korvu/audit.h>

#include "../../../kernel/audit_internal.h"

namespace zaridave_addrlist_test {

namespace {

// The widening to u32 comes before the shifts, so a first octet of 128 or more cannot reach the
// sign bit of an int. ip(10, 1, 2, 3) is 0x0a010203 before htonl.
constexpr __be32 ip(u8 a, u8 b, u8 c, u8 d) { return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

// Host bits are cleared here, so the entry holds a network address; it is marked valid but stays
// unlinked until an add.
struct netlbl_af4list entry4(__be32 addr, __be32 mask) { return {addr & mask, mask, 1, {}}; }

struct in6_addr prefix6(int bits)
{
	struct in6_addr m = {};
	for (int i = 0; i < 16; i++) {
		// b is how many prefix bits remain at byte i. For 100 bits, bytes 0 to 11 become 0xff,
		// byte 12 has b = 4 and becomes 0xf0 once the cast drops the high bits, and the rest are
		// 0.
		const int b = bits - i * 8;
		m.s6_addr[i] = b >= 8 ? 0xff : b <= 0 ? 0 : (u8)(0xff << (8 - b));
	}
	return m;
}

TEST(ZaridaveAddrList, LongestPrefixFirst)
{
	// The /8 and the /16 go in both ways round, after the default entry; each pass builds its own
	// list from entries on the stack.
	for (bool wide_first : {true, false}) {
		LIST_HEAD(head);
		struct netlbl_af4list wide = entry4(ip(10, 0, 0, 0), ip(255, 0, 0, 0));
		struct netlbl_af4list narrow = entry4(ip(10, 1, 0, 0), ip(255, 255, 0, 0));
		struct netlbl_af4list any = entry4(0, 0);
		ASSERT_EQ(netlbl_af4list_add(&any, &head), 0);
		ASSERT_EQ(netlbl_af4list_add(wide_first ? &wide : &narrow, &head), 0);
		ASSERT_EQ(netlbl_af4list_add(wide_first ? &narrow : &wide, &head), 0);
		EXPECT_EQ(netlbl_af4list_search(ip(10, 1, 2, 3), &head), &narrow);
		EXPECT_EQ(netlbl_af4list_search(ip(10, 2, 0, 1), &head), &wide);
		EXPECT_EQ(netlbl_af4list_search(ip(192, 168, 1, 1), &head), &any);

		// A separate object with equal address and mask: the refusal goes by value, not by
		// pointer.
		struct netlbl_af4list again = entry4(ip(10, 1, 0, 0), ip(255, 255, 0, 0));
		EXPECT_EQ(netlbl_af4list_add(&again, &head), -EEXIST);
		// A /24 goes in front of the default entry, here first of all.
		struct netlbl_af4list lan = entry4(ip(192, 168, 1, 0), ip(255, 255, 255, 0));
		ASSERT_EQ(netlbl_af4list_add(&lan, &head), 0);
		EXPECT_EQ(list_entry(head.next, struct netlbl_af4list, list), &lan);
		EXPECT_EQ(list_entry(head.prev, struct netlbl_af4list, list), &any);
		EXPECT_EQ(netlbl_af4list_search(ip(192, 168, 1, 7), &head), &lan);

		EXPECT_EQ(netlbl_af4list_remove(ip(10, 9, 0, 0), ip(255, 255, 0, 0), &head), nullptr);
		EXPECT_EQ(netlbl_af4list_remove(ip(10, 1, 0, 0), ip(255, 255, 0, 0), &head), &narrow);
		// The removed entry is only unlinked and marked invalid; its storage stays with the
		// caller.
		EXPECT_EQ(narrow.valid, 0u);
		EXPECT_EQ(netlbl_af4list_search(ip(10, 1, 2, 3), &head), &wide);
		EXPECT_EQ(netlbl_af4list_search_exact(ip(10, 0, 0, 0), ip(255, 0, 0, 0), &head), &wide);
	}
}

TEST(ZaridaveAddrList, Ipv6)
{
	LIST_HEAD(head);
	struct in6_addr net = {};
	net.s6_addr[0] = 0x20;
	net.s6_addr[1] = 0x01;
	// Both entries have the same address, so the mask alone keeps them from being duplicates.
	struct netlbl_af6list wide = {net, prefix6(16), 1, {}};
	struct netlbl_af6list narrow = {net, prefix6(96), 1, {}};
	ASSERT_EQ(netlbl_af6list_add(&wide, &head), 0);
	ASSERT_EQ(netlbl_af6list_add(&narrow, &head), 0);
	struct in6_addr a = net;
	a.s6_addr[15] = 1;
	EXPECT_EQ(netlbl_af6list_search(&a, &head), &narrow);
	// Byte 5 covers bits 40 to 47: inside the 96-bit prefix, beyond the 16-bit one, so only the
	// wide entry still matches.
	a.s6_addr[5] = 1;
	EXPECT_EQ(netlbl_af6list_search(&a, &head), &wide);
	struct netlbl_af6list again = narrow;
	EXPECT_EQ(netlbl_af6list_add(&again, &head), -EEXIST);
	struct in6_addr m96 = prefix6(96);
	EXPECT_EQ(netlbl_af6list_remove(&net, &m96, &head), &narrow);
	EXPECT_EQ(netlbl_af6list_search(&net, &head), &wide);
}

class ZaridaveAddrAudit : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Static, so the set-up runs once per process however many tests use the fixture.
		static bool ready;
		if (!ready) {
			skb_init();
			audit_buffer_cache_init();
			ready = true;
		}
		saved_initialized = audit_initialized;
		saved_enabled = audit_enabled;
		audit_initialized = 1;
		audit_enabled = 1;
	}
	void TearDown() override
	{
		audit_initialized = saved_initialized;
		audit_enabled = saved_enabled;
	}

	/* The fields an audit of the address writes, after the requester's. */
	template <typename F> std::string fields(F write)
	{
		struct netlbl_audit info = {};
		struct audit_buffer *ab = netlbl_audit_start(AUDIT_MAC_STATUS, &info);
		EXPECT_NE(ab, nullptr);
		// EXPECT_NE does not stop the function, and ASSERT_NE cannot be used where a value is
		// returned.
		if (!ab)
			return "";
		size_t before;
		// Only the length of the prefix is kept. The text pointer is fetched again after the
		// write, and the result is the bytes from before up to len.
		audit_buffer_text(ab, &before);
		write(ab);
		size_t len;
		const char *t = audit_buffer_text(ab, &len);
		std::string s(t + before, len - before);
		audit_buffer_free(ab);
		return s;
	}

	int saved_initialized = 0;
	u32 saved_enabled = 0;
};

TEST_F(ZaridaveAddrAudit, Fields)
{
	EXPECT_EQ(fields([](struct audit_buffer *ab) {
			  netlbl_af4list_audit_addr(ab, 0, nullptr, ip(192, 168, 1, 0), ip(255, 255, 255, 0));
		  }),
		  " dst=192.168.1.0 dst_prefixlen=24");
	EXPECT_EQ(fields([](struct audit_buffer *ab) {
			  // A full mask names a single host, so no prefix length is written.
			  netlbl_af4list_audit_addr(ab, 1, "eth0", ip(10, 0, 0, 1), ip(255, 255, 255, 255));
		  }),
		  " netif=eth0 src=10.0.0.1");
	EXPECT_EQ(fields([](struct audit_buffer *ab) {
			  // A zero mask still gets its prefix length; only the full one is left out.
			  netlbl_af4list_audit_addr(ab, 1, nullptr, 0, 0);
		  }),
		  " src=0.0.0.0 src_prefixlen=0");
	const struct in6_addr any6 = {};
	const struct in6_addr m96 = prefix6(96), m128 = prefix6(128), m100 = prefix6(100);
	EXPECT_NE(fields([&](struct audit_buffer *ab) { netlbl_af6list_audit_addr(ab, 0, nullptr, &any6, &m96); })
			  .find(" dst_prefixlen=96"),
		  std::string::npos);
	EXPECT_EQ(fields([&](struct audit_buffer *ab) { netlbl_af6list_audit_addr(ab, 0, nullptr, &any6, &m128); })
			  .find("prefixlen"),
		  std::string::npos);
	// 100 bits end inside a byte, so the length must count single bits, not whole bytes.
	EXPECT_NE(fields([&](struct audit_buffer *ab) { netlbl_af6list_audit_addr(ab, 0, nullptr, &any6, &m100); })
			  .find(" dst_prefixlen=100"),
		  std::string::npos);
}

} // namespace

} // namespace zaridave_addrlist_test
