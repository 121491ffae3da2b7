// Policy descriptions: one entry at a time (a table of entry kinds and
// the attributes each must carry), the numbered set of a policy and the
// policies nested in it, and a stream that skips undescribed entries,
// leaves no partial description when room runs out, and ends cleanly.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include <korvu/netlink.h>
#include <korvu/skbuff.h>

namespace policy_test {

namespace {

// Checks how policy entries are described as netlink attributes, one at a time and as a stream
// over nested policies. The table test writes each entry into a fresh buffer, parses the nest back
// into a map and compares it with the expected attributes. The dump tests build a state from a
// root policy, check the numbers or the position it holds, and write buffer after buffer from it.
// Buffers free themselves, while the dump states are freed by hand when a test ends.
struct SkbDeleter {
	void operator()(struct sk_buff *skb) const { kfree_skb(skb); }
};
using Skb = std::unique_ptr<struct sk_buff, SkbDeleter>;

Skb skb_with_room(unsigned int room)
{
	static bool done;
	if (!done) {
		skb_init();
		done = true;
	}
	struct sk_buff *skb = alloc_skb(room, GFP_KERNEL);
	EXPECT_NE(skb, nullptr);
	// Spare tailroom is turned into headroom, so that exactly room bytes stay writable: with 192
	// bytes of tailroom and room 64, 128 are reserved. The tests that run out of room depend on
	// this.
	skb_reserve(skb, skb_tailroom(skb) - room);
	return Skb(skb);
}

// The attributes inside one nest, by type; values as raw bytes.
std::map<int, std::vector<u8>> attrs_of(const struct nlattr *nest)
{
	std::map<int, std::vector<u8>> out;
	const struct nlattr *a;
	int rem;
	nla_for_each_nested(a, nest, rem)
	{
		const u8 *d = (const u8 *)nla_data(a);
		// A repeated type overwrites the earlier value, so the map cannot show duplicates.
		out[nla_type(a)] = std::vector<u8>(d, d + nla_len(a));
	}
	return out;
}

// Copies up to 8 bytes over a zeroed value, so on a little-endian machine the two bytes 64 00
// (hex) read as 100. Longer values are cut and an empty one gives 0.
u64 as_u64(const std::vector<u8> &v)
{
	u64 x = 0;
	memcpy(&x, v.data(), v.size() < 8 ? v.size() : 8);
	return x;
}

const struct netlink_range_validation range_1_100 = {1, 100};

} // namespace

// One table row: the entry to describe and the exact result. The type attribute is not listed in
// expect, because the test checks it against code separately.
struct EntryCase {
	const char *name;
	struct nla_policy pt;
	int code; // data-type code written, -1 when not described
	std::map<int, u64> expect; // other attributes and their values
};

TEST(PolicyEntry, Table)
{
	struct nla_policy u16_range = {.type = NLA_U16, .validation_type = NLA_VALIDATE_RANGE_PTR, .len = 0};
	u16_range.range = &range_1_100;
	struct nla_policy u32_mask = {.type = NLA_U32, .validation_type = NLA_VALIDATE_MASK, .len = 0};
	u32_mask.mask = 0x7;
	struct nla_policy s8_min = {.type = NLA_S8, .validation_type = NLA_VALIDATE_MIN, .len = 0};
	s8_min.min = -5;
	struct nla_policy bf = {.type = NLA_BITFIELD32, .validation_type = 0, .len = 0};
	bf.bitfield32_valid = 0x3;
	struct nla_policy bin_range = {.type = NLA_BINARY, .validation_type = NLA_VALIDATE_RANGE, .len = 0};
	bin_range.min = 2;
	bin_range.max = 8;

	// A limit the entry leaves open is expected as the limit of its type: s8 with min -5 gives -5
	// to 127. Signed limits are compared as 64-bit patterns, hence the cast of -5.
	const EntryCase cases[] = {
		{"flag", {.type = NLA_FLAG}, NL_ATTR_TYPE_FLAG, {}},
		{"u8 unbounded", {.type = NLA_U8}, NL_ATTR_TYPE_U8,
		 {{NL_POLICY_TYPE_ATTR_MIN_VALUE_U, 0}, {NL_POLICY_TYPE_ATTR_MAX_VALUE_U, 255}}},
		{"u16 range 1..100", u16_range, NL_ATTR_TYPE_U16,
		 {{NL_POLICY_TYPE_ATTR_MIN_VALUE_U, 1}, {NL_POLICY_TYPE_ATTR_MAX_VALUE_U, 100}}},
		{"u32 mask", u32_mask, NL_ATTR_TYPE_U32, {{NL_POLICY_TYPE_ATTR_MASK, 7}}},
		{"msecs as uint", {.type = NLA_MSECS}, NL_ATTR_TYPE_UINT,
		 {{NL_POLICY_TYPE_ATTR_MIN_VALUE_U, 0}, {NL_POLICY_TYPE_ATTR_MAX_VALUE_U, U64_MAX}}},
		{"s8 min -5", s8_min, NL_ATTR_TYPE_S8,
		 {{NL_POLICY_TYPE_ATTR_MIN_VALUE_S, (u64)-5}, {NL_POLICY_TYPE_ATTR_MAX_VALUE_S, 127}}},
		{"string len 15", {.type = NLA_STRING, .validation_type = 0, .len = 15}, NL_ATTR_TYPE_STRING,
		 {{NL_POLICY_TYPE_ATTR_MAX_LENGTH, 15}}},
		{"string len 0", {.type = NLA_STRING}, NL_ATTR_TYPE_STRING, {}},
		{"binary 2..8", bin_range, NL_ATTR_TYPE_BINARY,
		 {{NL_POLICY_TYPE_ATTR_MIN_LENGTH, 2}, {NL_POLICY_TYPE_ATTR_MAX_LENGTH, 8}}},
		{"bitfield32", bf, NL_ATTR_TYPE_BITFIELD32, {{NL_POLICY_TYPE_ATTR_BITFIELD32_MASK, 3}}},
		// Without a set to number it, a nested policy is not referenced.
		{"nested alone", {.type = NLA_NESTED, .validation_type = 0, .len = 5}, NL_ATTR_TYPE_NESTED, {}},
		{"be32", {.type = NLA_BE32}, -1, {}},
		{"reject", {.type = NLA_REJECT}, -1, {}},
		{"unspec", {.type = NLA_UNSPEC}, -1, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Skb skb = skb_with_room(256);
		int err = netlink_policy_dump_write_attr(skb.get(), &c.pt, 4);
		// An entry that is not described must cost nothing: no bytes written and a size estimate
		// of 0.
		if (c.code < 0) {
			EXPECT_EQ(err, -ENODATA);
			EXPECT_EQ(skb->len, 0u);
			EXPECT_EQ(netlink_policy_dump_attr_size_estimate(&c.pt), 0);
			continue;
		}
		ASSERT_EQ(err, 0);
		auto *nest = (const struct nlattr *)skb->data;
		EXPECT_EQ(nest->nla_type, 4 | NLA_F_NESTED);
		EXPECT_EQ(nest->nla_len, skb->len);
		// The estimate may be too large but not too small, or a buffer sized from it could run
		// out.
		EXPECT_LE(nest->nla_len, netlink_policy_dump_attr_size_estimate(&c.pt));
		auto got = attrs_of(nest);
		ASSERT_EQ(got.count(NL_POLICY_TYPE_ATTR_TYPE), 1u);
		EXPECT_EQ(as_u64(got[NL_POLICY_TYPE_ATTR_TYPE]), (u64)c.code);
		// The type comes last.
		const struct nlattr *last = nullptr, *a;
		int rem;
		nla_for_each_nested(a, nest, rem) last = a;
		EXPECT_EQ(nla_type(last), NL_POLICY_TYPE_ATTR_TYPE);
		// With the type removed, equal sizes prove that no unexpected attribute was written.
		got.erase(NL_POLICY_TYPE_ATTR_TYPE);
		EXPECT_EQ(got.size(), c.expect.size());
		for (const auto &[type, value] : c.expect) {
			ASSERT_EQ(got.count(type), 1u) << type;
			EXPECT_EQ(as_u64(got[type]), value) << type;
		}
	}
}

TEST(PolicyEntry, NoRoomLeavesNothing)
{
	struct nla_policy pt = {.type = NLA_U32};
	// Rooms of 0 to 40 bytes make the write stop at different points of the description. A write
	// that fits is let through, so the loop need not know the exact size needed.
	for (unsigned int room = 0; room < 44; room += 4) {
		Skb skb = skb_with_room(room);
		int err = netlink_policy_dump_write_attr(skb.get(), &pt, 1);
		if (err) {
			EXPECT_EQ(err, -ENOBUFS) << room;
			EXPECT_EQ(skb->len, 0u) << room;
		}
	}
}

namespace {

// Types 0 and 4 are empty and type 2 is a kind without a description, so the stream may show only
// 1, 3 and 5.
const struct nla_policy inner[6] = {
	{},
	{.type = NLA_U8},
	{.type = NLA_BE32},
	{.type = NLA_FLAG},
	{},
	{.type = NLA_U32},
};

struct nla_policy outer[5];
void outer_init()
{
	outer[1] = {.type = NLA_U16};
	// len is the highest type of the nested policy: inner has six entries, 0 to 5.
	outer[3] = {.type = NLA_NESTED, .validation_type = 0, .len = 5};
	outer[3].nested_policy = inner;
	// Trailing unspecified entries end the stream without an empty nest.
	outer[4] = {.type = NLA_UNSPEC};
}

} // namespace

TEST(PolicyDump, NestedPoliciesAreNumberedAndStreamed)
{
	outer_init();
	struct netlink_policy_dump_state *state = nullptr;
	ASSERT_EQ(netlink_policy_dump_add_policy(&state, outer, 4), 0);
	ASSERT_NE(state, nullptr);
	// The same pair again adds nothing; NULL and maxtype 0 add nothing.
	ASSERT_EQ(netlink_policy_dump_add_policy(&state, outer, 4), 0);
	ASSERT_EQ(netlink_policy_dump_add_policy(&state, nullptr, 3), 0);
	ASSERT_EQ(netlink_policy_dump_add_policy(&state, inner, 0), 0);
	EXPECT_EQ(netlink_policy_dump_get_policy_idx(state, outer, 4), 0);
	// inner was not added with maxtype 5 by this test; it was reached through outer[3] and took
	// the next number.
	EXPECT_EQ(netlink_policy_dump_get_policy_idx(state, inner, 5), 1);

	// (policy, attribute) pairs in stream order, with each nested reference.
	std::vector<std::pair<int, int>> seen;
	std::map<int, u64> nested_ref;
	while (netlink_policy_dump_loop(state)) {
		// Room for about one entry per buffer: the stream resumes.
		Skb skb = skb_with_room(64);
		int err = netlink_policy_dump_write(skb.get(), state);
		// The loop test may report more work when only undescribed entries remain, so -ENODATA
		// also ends the stream.
		if (err == -ENODATA) {
			EXPECT_EQ(skb->len, 0u);
			break;
		}
		ASSERT_EQ(err, 0);
		auto *pol = (const struct nlattr *)skb->data;
		// The outer nest carries the policy number as its type and the nest inside it the
		// attribute number. Only the first inner nest is read, so a second one in the same buffer
		// would be missing from seen and fail the comparison.
		auto *attr = (const struct nlattr *)nla_data(pol);
		EXPECT_EQ(pol->nla_len, skb->len);
		seen.push_back({nla_type(pol), nla_type(attr)});
		auto got = attrs_of(attr);
		if (got.count(NL_POLICY_TYPE_ATTR_POLICY_IDX)) {
			nested_ref[NL_POLICY_TYPE_ATTR_POLICY_IDX] = as_u64(got[NL_POLICY_TYPE_ATTR_POLICY_IDX]);
			nested_ref[NL_POLICY_TYPE_ATTR_POLICY_MAXTYPE] = as_u64(got[NL_POLICY_TYPE_ATTR_POLICY_MAXTYPE]);
		}
	}
	const std::vector<std::pair<int, int>> want = {{0, 1}, {0, 3}, {1, 1}, {1, 3}, {1, 5}};
	EXPECT_EQ(seen, want);
	EXPECT_EQ(nested_ref[NL_POLICY_TYPE_ATTR_POLICY_IDX], 1u);
	EXPECT_EQ(nested_ref[NL_POLICY_TYPE_ATTR_POLICY_MAXTYPE], 5u);
	EXPECT_FALSE(netlink_policy_dump_loop(state));
	netlink_policy_dump_free(state);
}

TEST(PolicyDump, NoRoomKeepsThePosition)
{
	outer_init();
	struct netlink_policy_dump_state *state = nullptr;
	ASSERT_EQ(netlink_policy_dump_add_policy(&state, outer, 4), 0);
	// Eight bytes hold no more than the two 4-byte headers of the policy and attribute nests, so
	// the first entry cannot be completed.
	Skb tiny = skb_with_room(8);
	EXPECT_EQ(netlink_policy_dump_write(tiny.get(), state), -ENOBUFS);
	EXPECT_EQ(tiny->len, 0u);
	Skb skb = skb_with_room(128);
	ASSERT_EQ(netlink_policy_dump_write(skb.get(), state), 0);
	auto *pol = (const struct nlattr *)skb->data;
	// The failed write must not have moved on: the next one still starts with policy 0, attribute
	// 1.
	EXPECT_EQ(nla_type(pol), 0);
	EXPECT_EQ(nla_type((const struct nlattr *)nla_data(pol)), 1);
	netlink_policy_dump_free(state);
}

// More policies than one allocation step: the set grows and keeps them all.
TEST(PolicyDump, ManyNestedPoliciesGrowTheSet)
{
	static struct nla_policy chain[25][2];
	for (int i = 0; i < 25; i++) {
		chain[i][1] = {.type = NLA_U8};
		// Each policy nests the next one, and chain[24] stays a plain u8 and ends the chain.
		if (i + 1 < 25) {
			chain[i][1] = {.type = NLA_NESTED, .validation_type = 0, .len = 1};
			chain[i][1].nested_policy = chain[i + 1];
		}
	}
	struct netlink_policy_dump_state *state = nullptr;
	// Only chain[0] is added. The others are found one through another, so chain[i] must get
	// number i.
	ASSERT_EQ(netlink_policy_dump_add_policy(&state, chain[0], 1), 0);
	for (int i = 0; i < 25; i++)
		EXPECT_EQ(netlink_policy_dump_get_policy_idx(state, chain[i], 1), i);
	netlink_policy_dump_free(state);
}

} // namespace policy_test
