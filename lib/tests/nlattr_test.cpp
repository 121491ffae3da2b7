// Netlink messages and attributes: the writers' layout and room checks,
// the string and byte readers, policy validation case by case (table),
// nesting depth and the strict-from-type upgrade, and walks of messages
// and attribute streams over random buffers that must never leave the
// buffer and must report only pointers into it.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <korvu/netlink.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>

namespace nlattr_test {

namespace {

// Runs skb_init() before the first allocation and not again. skb_with_room() calls it each time,
// so a test works alone or in any order.
void init_once()
{
	static bool done;
	if (!done) {
		skb_init();
		done = true;
	}
}

// Lets a unique_ptr own the buffer, so it goes back through kfree_skb() even when an ASSERT leaves
// the test early.
struct SkbDeleter {
	void operator()(struct sk_buff *skb) const { kfree_skb(skb); }
};
using Skb = std::unique_ptr<struct sk_buff, SkbDeleter>;

// A buffer with exactly `room` bytes of tail room.
Skb skb_with_room(unsigned int room)
{
	init_once();
	struct sk_buff *skb = alloc_skb(room, GFP_KERNEL);
	EXPECT_NE(skb, nullptr);
	// The allocation may offer more tail room than was asked for. The surplus is moved to the
	// head, which makes the room checks exact: with 64 bytes free and 7 wanted, 57 are reserved.
	// It has to happen while the buffer is still empty.
	unsigned int extra = skb_tailroom(skb) - room;
	skb_reserve(skb, extra);
	EXPECT_EQ((unsigned)skb_tailroom(skb), room);
	return Skb(skb);
}

// Attribute streams built byte by byte.
struct Stream {
	std::vector<unsigned char> b;
	// Appends a header, the payload and zero bytes up to a multiple of 4. The stored length counts
	// header and payload but not the padding: 5 payload bytes give a length of 9 and take 12
	// bytes. It returns an offset and not a pointer, because a later put may move the vector's
	// storage.
	size_t put(u16 type, const void *data, size_t len)
	{
		size_t at = b.size();
		u16 hdr[2] = {(u16)(len + 4), type};
		b.insert(b.end(), (unsigned char *)hdr, (unsigned char *)hdr + 4);
		b.insert(b.end(), (const unsigned char *)data, (const unsigned char *)data + len);
		while (b.size() % 4)
			b.push_back(0);
		return at;
	}
	size_t put_u32(u16 type, u32 v) { return put(type, &v, 4); }
	size_t put_str(u16 type, const std::string &s) { return put(type, s.data(), s.size()); }
	// The inner stream is copied as payload, so it must be complete before this call; later
	// changes to it don't show up here.
	size_t nest(u16 type, const Stream &inner) { return put(type, inner.b.data(), inner.b.size()); }
	const struct nlattr *head() const { return (const struct nlattr *)b.data(); }
	// The pointer holds only until the next put on this stream, which may reallocate the bytes.
	const struct nlattr *at(size_t off) const { return (const struct nlattr *)(b.data() + off); }
	int len() const { return (int)b.size(); }
};

} // namespace

TEST(NlattrWrite, LayoutAndRoom)
{
	// A 1-byte attribute takes 8 bytes, nla_len 5, three zero pad bytes.
	Skb skb = skb_with_room(64);
	// The 0xAA fill proves that the writer clears the pad bytes itself, since they would otherwise
	// still read 0xAA.
	memset(skb->data, 0xAA, 64);
	u8 one = 0x42;
	ASSERT_EQ(nla_put(skb.get(), 7, 1, &one), 0);
	ASSERT_EQ(skb->len, 8u);
	auto *nla = (struct nlattr *)skb->data;
	EXPECT_EQ(nla->nla_len, 5);
	EXPECT_EQ(nla->nla_type, 7);
	EXPECT_EQ(skb->data[4], 0x42);
	EXPECT_EQ(skb->data[5] | skb->data[6] | skb->data[7], 0);

	// A 4-byte attribute: 8 bytes, no padding; 64-bit form writes no pad.
	u32 four = 0x01020304;
	ASSERT_EQ(nla_put(skb.get(), 8, 4, &four), 0);
	EXPECT_EQ(skb->len, 16u);
	u64 eight = 0x1122334455667788ull;
	// The 4-byte header and 8-byte payload move the length from 16 to 28. A separate pad attribute
	// of type 99 would have added at least another 4 bytes.
	ASSERT_EQ(nla_put_64bit(skb.get(), 9, 8, &eight, 99), 0);
	EXPECT_EQ(skb->len, 28u);
	EXPECT_EQ(((struct nlattr *)(skb->data + 16))->nla_len, 12);

	// nla_append: 5 bytes appended, 8 needed.
	Skb a = skb_with_room(8);
	// The room check uses the aligned size, 8, while the length grows by the 5 bytes really
	// appended. That is why 7 bytes of room are refused below although 5 would fit.
	ASSERT_EQ(nla_append(a.get(), 5, "abcde"), 0);
	EXPECT_EQ(a->len, 5u);
	Skb b = skb_with_room(7);
	EXPECT_EQ(nla_append(b.get(), 5, "abcde"), -EMSGSIZE);
	EXPECT_EQ(b->len, 0u);
}

TEST(NlattrWrite, CheckedWritersAtTheRoomBoundary)
{
	struct Case {
		const char *name;
		int payload;
		int need; // aligned bytes the writer needs
		int (*write)(struct sk_buff *, int);
	};
	// The needs follow from header plus payload, rounded up to 4: nla_put has 4 + 5 = 9, so 12,
	// and nlmsg_put has 16 + 5 = 21, so 24. Writers that return a pointer have null turned into
	// -EMSGSIZE, which lets one loop check them all. The literal supplies 8 readable bytes, so no
	// payload here may be longer than that plus its NUL.
	static const Case cases[] = {
		{"nla_put", 5, 12, [](struct sk_buff *s, int n) { return nla_put(s, 1, n, "xxxxxxxx"); }},
		{"nla_put_64bit", 8, 12, [](struct sk_buff *s, int n) { return nla_put_64bit(s, 1, n, "xxxxxxxx", 0); }},
		{"nla_put_nohdr", 5, 8, [](struct sk_buff *s, int n) { return nla_put_nohdr(s, n, "xxxxxxxx"); }},
		{"nla_reserve", 3, 8,
		 [](struct sk_buff *s, int n) { return nla_reserve(s, 1, n) ? 0 : -EMSGSIZE; }},
		{"nla_reserve_nohdr", 3, 4,
		 [](struct sk_buff *s, int n) { return nla_reserve_nohdr(s, n) ? 0 : -EMSGSIZE; }},
		{"nlmsg_put", 5, 24,
		 [](struct sk_buff *s, int n) { return nlmsg_put(s, 1, 2, 16, n, 0) ? 0 : -EMSGSIZE; }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Skb fits = skb_with_room(c.need);
		EXPECT_EQ(c.write(fits.get(), c.payload), 0);
		EXPECT_EQ(fits->len, (unsigned)c.need);
		// One byte less must fail and also leave the length at 0, which shows that no header was
		// left behind.
		Skb short_ = skb_with_room(c.need - 1);
		EXPECT_EQ(c.write(short_.get(), c.payload), -EMSGSIZE);
		EXPECT_EQ(short_->len, 0u);
	}
}

TEST(NlattrWrite, MessageHeaderZeroesOnlyThePadding)
{
	Skb skb = skb_with_room(64);
	memset(skb->data, 0xAA, 64);
	// The message length is 16 + 5 = 21, while the buffer grows by the aligned 24. Bytes 21 to 23
	// are the padding that gets cleared.
	struct nlmsghdr *nlh = __nlmsg_put(skb.get(), 77, 5, 20, 5, NLM_F_MULTI);
	EXPECT_EQ(skb->len, 24u);
	EXPECT_EQ(nlh->nlmsg_len, 21u);
	EXPECT_EQ(nlh->nlmsg_pid, 77u);
	EXPECT_EQ(nlh->nlmsg_seq, 5u);
	EXPECT_EQ(nlh->nlmsg_type, 20);
	EXPECT_EQ(nlh->nlmsg_flags, NLM_F_MULTI);
	for (int i = 16; i < 21; i++)
		EXPECT_EQ(skb->data[i], 0xAA) << i; // the payload is the caller's
	for (int i = 21; i < 24; i++)
		EXPECT_EQ(skb->data[i], 0) << i;

	// A nest closes over what was put into it; a cancelled one leaves nothing.
	struct nlattr *nest = nla_nest_start(skb.get(), 3);
	ASSERT_NE(nest, nullptr);
	ASSERT_EQ(nla_put_u32(skb.get(), 1, 9), 0);
	// Closing the nest fills in its length from the current end of the buffer: its own 4-byte
	// header plus the 8-byte u32 attribute make 12.
	nla_nest_end(skb.get(), nest);
	EXPECT_EQ(nest->nla_len, 12);
	EXPECT_EQ(nest->nla_type, 3 | NLA_F_NESTED);
	unsigned int before = skb->len;
	nest = nla_nest_start(skb.get(), 4);
	ASSERT_EQ(nla_put_u32(skb.get(), 1, 9), 0);
	// Cancelling cuts the buffer back to where the nest began, so both its header and the
	// attribute already put into it disappear.
	nla_nest_cancel(skb.get(), nest);
	EXPECT_EQ(skb->len, before);
}

TEST(NlattrRead, Strings)
{
	Stream t;
	// The three payloads differ in their ending: one NUL, two NULs and none at all. The readers
	// have to cope with each, since an attribute carries its own length and needn't be terminated.
	size_t o1 = t.put(1, "abc\0", 4);
	size_t o2 = t.put(2, "abcd\0\0", 6);
	size_t o3 = t.put(3, "ab", 2);

	char d4[4], d3[3];
	memset(d4, 'x', 4);
	// The return value is the string length without the NUL, so 4 bytes of destination are just
	// enough for "abc".
	EXPECT_EQ(nla_strscpy(d4, t.at(o1), sizeof(d4)), 3);
	EXPECT_STREQ(d4, "abc");
	memset(d3, 'x', 3);
	// Three bytes hold two characters and the terminator. The copy is cut short but still
	// terminated, and the error tells the caller about the loss.
	EXPECT_EQ(nla_strscpy(d3, t.at(o1), sizeof(d3)), -E2BIG);
	EXPECT_STREQ(d3, "ab");
	EXPECT_EQ(nla_strscpy(d3, t.at(o1), 0), -E2BIG);
	char d8[8];
	memset(d8, 'x', 8);
	EXPECT_EQ(nla_strscpy(d8, t.at(o3), sizeof(d8)), 2);
	// Everything after the copied text is cleared, not just one terminator, so no old bytes stay
	// in the destination.
	for (int i = 2; i < 8; i++)
		EXPECT_EQ(d8[i], 0) << i;

	// Trailing NULs in the attribute don't count, so "abcd" with two of them equals the plain
	// string. The sign is that of attribute minus string: a shorter attribute gives a negative
	// result.
	EXPECT_EQ(nla_strcmp(t.at(o2), "abcd"), 0);
	EXPECT_LT(nla_strcmp(t.at(o2), "abcde"), 0);
	EXPECT_GT(nla_strcmp(t.at(o2), "abc"), 0);
	EXPECT_NE(nla_strcmp(t.at(o2), "abce"), 0);

	// The copy is a new terminated allocation that belongs to the caller, hence the kfree().
	char *dup = nla_strdup(t.at(o1), GFP_KERNEL);
	ASSERT_NE(dup, nullptr);
	EXPECT_STREQ(dup, "abc");
	kfree(dup);

	EXPECT_EQ(nla_memcmp(t.at(o3), "ab", 2), 0);
	// Sizes take part in the comparison: the attribute holds 2 bytes against 3, so it differs even
	// though the shared bytes are equal.
	EXPECT_EQ(nla_memcmp(t.at(o3), "abc", 3), -1);

	unsigned char m[8];
	memset(m, 0xFF, sizeof(m));
	// The count returned is what the attribute held, 2, and not the size of the destination. The
	// 0xFF fill shows that the other 6 bytes are cleared.
	EXPECT_EQ(nla_memcpy(m, t.at(o3), sizeof(m)), 2);
	EXPECT_EQ(m[0], 'a');
	for (int i = 2; i < 8; i++)
		EXPECT_EQ(m[i], 0) << i;
}

TEST(NlattrRead, FindUsesTheMaskedTypeAndStopsAtATruncatedAttribute)
{
	Stream s;
	s.put_u32(1, 1);
	// The stored type carries the nested flag, yet a search for plain 5 must find it, so flag bits
	// have to be masked off before comparing.
	size_t nested = s.put_u32(5 | NLA_F_NESTED, 2);
	EXPECT_EQ(nla_find(s.head(), s.len(), 5), s.at(nested));
	EXPECT_EQ(nla_find(s.head(), s.len(), 6), nullptr);

	Stream t;
	t.put_u32(1, 1);
	size_t cut = t.put_u32(2, 2);
	t.put_u32(3, 3);
	((struct nlattr *)(t.b.data() + cut))->nla_len = 200; // runs past the end
	// At the damaged attribute 16 of the 24 bytes are left, fewer than the 200 it claims. The walk
	// can't step over it, so the intact type 3 behind it is out of reach as well.
	EXPECT_EQ(nla_find(t.head(), t.len(), 3), nullptr);
	EXPECT_EQ(nla_find(t.head(), t.len(), 2), nullptr);
}

// ---- policies ----

namespace {

// These values index the policy table, whose entries are written by position. A new type must go
// into both at the same place, before __A_MAX.
enum { A_UNSPEC, A_U32, A_STR4, A_NULSTR3, A_FLAG, A_BF, A_UINT, A_NEST, A_RANGE, A_REJECT, A_MASK, A_S8,
       A_BIN_WARN, A_ARRAY, A_BE16, __A_MAX };
constexpr int A_MAX = __A_MAX - 1;

const struct nla_policy inner_policy[3] = {
	{},
	{.type = NLA_U32},
	{.type = NLA_STRING},
};

// The meaning of len depends on the type: for strings it is the longest text without the NUL, for
// nests the highest inner type, so 2 goes with the three entries of inner_policy. A mask lists the
// permitted bits: 0xF0 refuses 0x1F0 because of bit 0x100.
const struct nla_policy policy[A_MAX + 1] = {
	{},
	{.type = NLA_U32},
	{.type = NLA_STRING, .len = 4},
	{.type = NLA_NUL_STRING, .len = 3},
	{.type = NLA_FLAG},
	{.type = NLA_BITFIELD32, .bitfield32_valid = 0x3},
	{.type = NLA_UINT, .validation_type = NLA_VALIDATE_MAX, .max = 1000},
	{.type = NLA_NESTED, .len = 2, .nested_policy = inner_policy},
	{.type = NLA_U16, .validation_type = NLA_VALIDATE_RANGE, .min = 10, .max = 20},
	{.type = NLA_REJECT, .reject_message = "go away"},
	{.type = NLA_U32, .validation_type = NLA_VALIDATE_MASK, .mask = 0xF0},
	{.type = NLA_S8, .validation_type = NLA_VALIDATE_RANGE, .min = -5, .max = 5},
	{.type = NLA_BINARY, .validation_type = NLA_VALIDATE_RANGE_WARN_TOO_LONG, .min = 2, .max = 4},
	{.type = NLA_NESTED_ARRAY, .len = 2, .nested_policy = inner_policy},
	{.type = NLA_BE16, .validation_type = NLA_VALIDATE_MASK, .mask = 0x00FF},
};

struct PolicyCase {
	const char *name;
	// Makes the bytes when the case runs. The returned stream must stay alive while results are
	// checked, as the parsed table and bad_attr point into it.
	Stream (*build)();
	unsigned int validate;
	int err;
	const char *msg;   // expected message, or nullptr for none
	bool reports_attr; // bad_attr points at the stream's first attribute
};

// The length is separate from the data, so a case can include a literal's NUL, as with "abcd" and
// 5, or leave it out.
Stream one(u16 type, const void *data, size_t len)
{
	Stream s;
	s.put(type, data, len);
	return s;
}

// Writes the value word first and the selector second, the order in which struct nla_bitfield32
// holds them. The result is in out; the return value carries nothing.
u32 bf(u32 value, u32 sel, u32 *out)
{
	out[0] = value;
	out[1] = sel;
	return 0;
}

// Several cases come in pairs that differ only in the validate bits: 8 bytes for a u32 pass when
// liberal and fail when strict. Leftover bytes set a message even where the call succeeds, so err
// and msg are listed separately. The big-endian values assume a little-endian host: 0x0100 is
// stored as 00 01 and reads as 0x0001 in network order, inside the mask 0x00FF, while 0x0001 reads
// as 0x0100 and falls outside it.
const PolicyCase policy_cases[] = {
	{"u32 ok", [] { u32 v = 1; return one(A_U32, &v, 4); }, NL_VALIDATE_STRICT, 0, nullptr, false},
	{"u32 of 2 bytes, liberal", [] { return one(A_U32, "ab", 2); }, 0, -ERANGE,
	 "Attribute failed policy validation", true},
	{"u32 of 8 bytes, liberal", [] { return one(A_U32, "abcdefgh", 8); }, 0, 0, nullptr, false},
	{"u32 of 8 bytes, strict", [] { return one(A_U32, "abcdefgh", 8); }, NL_VALIDATE_STRICT, -EINVAL,
	 "invalid attribute length", true},
	{"string of 4 plus NUL", [] { return one(A_STR4, "abcd", 5); }, NL_VALIDATE_STRICT, 0, nullptr, false},
	{"string of 5", [] { return one(A_STR4, "abcde", 5); }, NL_VALIDATE_STRICT, -ERANGE,
	 "Attribute failed policy validation", true},
	{"empty string", [] { return one(A_STR4, "", 0); }, 0, -ERANGE, "Attribute failed policy validation", true},
	{"nul string without NUL in 4", [] { return one(A_NULSTR3, "abcd\0", 5); }, 0, -EINVAL,
	 "Attribute failed policy validation", true},
	{"nul string ok", [] { return one(A_NULSTR3, "abc\0", 4); }, 0, 0, nullptr, false},
	{"flag with payload", [] { return one(A_FLAG, "a", 1); }, 0, -ERANGE, "Attribute failed policy validation",
	 true},
	{"bitfield value outside selector",
	 [] { u32 v[2]; bf(0x3, 0x1, v); return one(A_BF, v, 8); }, 0, -EINVAL,
	 "Attribute failed policy validation", true},
	{"bitfield ok", [] { u32 v[2]; bf(0x1, 0x3, v); return one(A_BF, v, 8); }, 0, 0, nullptr, false},
	{"bitfield selector outside valid",
	 [] { u32 v[2]; bf(0x0, 0x4, v); return one(A_BF, v, 8); }, 0, -EINVAL,
	 "Attribute failed policy validation", true},
	{"uint of 4 in range", [] { u32 v = 1000; return one(A_UINT, &v, 4); }, 0, 0, nullptr, false},
	{"uint of 8 above max", [] { u64 v = 1001; return one(A_UINT, &v, 8); }, 0, -ERANGE, "integer out of range",
	 true},
	{"uint of 6 bytes", [] { return one(A_UINT, "abcdef", 6); }, 0, -EINVAL, "invalid attribute length", true},
	{"u16 below range", [] { u16 v = 9; return one(A_RANGE, &v, 2); }, 0, -ERANGE, "integer out of range", true},
	{"u16 at range top", [] { u16 v = 20; return one(A_RANGE, &v, 2); }, 0, 0, nullptr, false},
	{"s8 below range", [] { s8 v = -6; return one(A_S8, &v, 1); }, 0, -ERANGE, "integer out of range", true},
	{"s8 at range bottom", [] { s8 v = -5; return one(A_S8, &v, 1); }, 0, 0, nullptr, false},
	{"reject with message", [] { u32 v = 0; return one(A_REJECT, &v, 4); }, 0, -EINVAL, "go away", true},
	{"reserved bit", [] { u32 v = 0x1F0; return one(A_MASK, &v, 4); }, 0, -EINVAL, "reserved bit set", true},
	{"big-endian mask in network order", [] { u16 v = 0x0100; return one(A_BE16, &v, 2); }, 0, 0, nullptr,
	 false},
	{"big-endian mask reserved bit", [] { u16 v = 0x0001; return one(A_BE16, &v, 2); }, 0, -EINVAL,
	 "reserved bit set", true},
	{"binary too short for range", [] { return one(A_BIN_WARN, "a", 1); }, 0, -ERANGE,
	 "binary attribute size out of range", true},
	{"binary too long warns, liberal", [] { return one(A_BIN_WARN, "abcdef", 6); }, 0, 0, nullptr, false},
	{"binary too long, strict", [] { return one(A_BIN_WARN, "abcdef", 6); }, NL_VALIDATE_STRICT, -EINVAL,
	 "invalid attribute length", true},
	{"type 0 liberal", [] { u32 v = 0; return one(0, &v, 4); }, 0, 0, nullptr, false},
	{"type 0 with maxtype bit", [] { u32 v = 0; return one(0, &v, 4); }, NL_VALIDATE_MAXTYPE, -EINVAL,
	 "Unknown attribute type", true},
	{"type above max liberal", [] { u32 v = 0; return one(A_MAX + 1, &v, 4); }, 0, 0, nullptr, false},
	{"unspec under strict", [] { u32 v = 0; return one(A_UNSPEC + 100, &v, 4); }, 0, 0, nullptr, false},
	{"two stray bytes, liberal",
	 [] { Stream s; s.put_u32(A_U32, 1); s.b.push_back(0); s.b.push_back(0); return s; }, 0, 0,
	 "bytes leftover after parsing attributes", false},
	{"two stray bytes, trailing",
	 [] { Stream s; s.put_u32(A_U32, 1); s.b.push_back(0); s.b.push_back(0); return s; }, NL_VALIDATE_TRAILING,
	 -EINVAL, "bytes leftover after parsing attributes", false},
	{"nest flag missing under strict", [] { Stream in; in.put_u32(1, 1); Stream s; s.nest(A_NEST, in); return s; },
	 NL_VALIDATE_STRICT, -EINVAL, "NLA_F_NESTED is missing", true},
	{"nest flag on a u32 under strict", [] { u32 v = 1; return one(A_U32 | NLA_F_NESTED, &v, 4); },
	 NL_VALIDATE_STRICT, -EINVAL, "NLA_F_NESTED not expected", true},
	{"nest of 2 bytes", [] { return one(A_NEST, "ab", 2); }, 0, -ERANGE, "Attribute failed policy validation",
	 true},
	{"empty nest", [] { return one(A_NEST | NLA_F_NESTED, "", 0); }, NL_VALIDATE_STRICT, 0, nullptr, false},
	{"array element too short",
	 [] { Stream in; in.put(1, "ab", 2); Stream s; s.nest(A_ARRAY, in); return s; }, 0, -ERANGE,
	 "Array element too short", false},
};

} // namespace

TEST(NlattrPolicy, Table)
{
	for (const PolicyCase &c : policy_cases) {
		SCOPED_TRACE(c.name);
		Stream s = c.build();
		// Starts zeroed so that a null message or attribute afterwards means that nothing was
		// reported.
		struct netlink_ext_ack extack = {};
		struct nlattr *tb[A_MAX + 1];
		int err = __nla_parse(tb, A_MAX, s.head(), s.len(), policy, c.validate, &extack);
		EXPECT_EQ(err, c.err);
		if (c.msg) {
			EXPECT_STREQ(extack._msg ? extack._msg : "(none)", c.msg);
		} else {
			// The message is streamed only when the check fails, and then the pointer isn't null.
			EXPECT_EQ(extack._msg, nullptr) << extack._msg;
		}
		if (c.reports_attr) {
			EXPECT_EQ(extack.bad_attr, s.head());
		}
		// Without a record the same result follows.
		EXPECT_EQ(__nla_validate(s.head(), s.len(), A_MAX, policy, c.validate, nullptr), c.err);
	}
}

TEST(NlattrPolicy, InnerFailuresKeepTheirMessageAndAttribute)
{
	Stream in;
	in.put_u32(1, 5);
	size_t bad = in.put_str(2, "");
	Stream s;
	s.nest(A_NEST | NLA_F_NESTED, in);
	struct netlink_ext_ack extack = {};
	EXPECT_EQ(__nla_validate(s.head(), s.len(), A_MAX, policy, 0, &extack), -ERANGE);
	EXPECT_STREQ(extack._msg, "Attribute failed policy validation");
	// Inside the nest the bad attribute follows an 8-byte u32, so bad is 8. With the outer 4-byte
	// header it sits at byte 12 of the stream. The record must name this inner attribute and its
	// own policy entry, not the nest around it.
	EXPECT_EQ((const unsigned char *)extack.bad_attr, s.b.data() + 4 + bad);
	EXPECT_EQ(extack.policy, &inner_policy[2]);
}

TEST(NlattrPolicy, TableHoldsTheLastOfRepeatedTypes)
{
	Stream s;
	s.put_u32(A_U32, 1);
	size_t second = s.put_u32(A_U32, 2);
	struct nlattr *tb[A_MAX + 1];
	ASSERT_EQ(__nla_parse(tb, A_MAX, s.head(), s.len(), policy, NL_VALIDATE_STRICT, nullptr), 0);
	// Attributes are stored in stream order, so the second overwrites the slot of the first. The
	// table isn't initialised here; the null slot for A_STR4 shows that the parser clears it.
	EXPECT_EQ(tb[A_U32], s.at(second));
	EXPECT_EQ(nla_get_u32(tb[A_U32]), 2u);
	EXPECT_EQ(tb[A_STR4], nullptr);
}

namespace {

// A policy whose attribute 1 nests itself.
extern const struct nla_policy self_policy[2];
// The table refers to itself, so the policy has no natural end and only the depth limit stops the
// descent.
const struct nla_policy self_policy[2] = {
	{},
	{.type = NLA_NESTED, .len = 1, .nested_policy = self_policy},
};

// Builds from the inside out: each pass wraps what exists so far in one more type 1 attribute.
// Three levels give 12 bytes with lengths 12, 8 and 4, and the innermost nest is empty.
Stream nested_levels(int levels)
{
	Stream s;
	for (int i = 0; i < levels; i++) {
		Stream outer;
		outer.nest(1, s);
		s = outer;
	}
	return s;
}

} // namespace

TEST(NlattrPolicy, TenLevelsOfPolicyAndNoMore)
{
	// Nine nests under the top level: ten walks with a policy.
	Stream ok = nested_levels(10);
	EXPECT_EQ(__nla_validate(ok.head(), ok.len(), 1, self_policy, 0, nullptr), 0);
	// In the 10-level stream the tenth nest is empty and needs no walk. With 11 it has content,
	// which would take an eleventh walk, and that is refused.
	Stream deep = nested_levels(11);
	struct netlink_ext_ack extack = {};
	EXPECT_EQ(__nla_validate(deep.head(), deep.len(), 1, self_policy, 0, &extack), -EINVAL);
	EXPECT_STREQ(extack._msg, "allowed policy recursion depth exceeded");
}

TEST(NlattrPolicy, StrictFromAType)
{
	static const struct nla_policy inner[2] = {{}, {.type = NLA_U32}};
	// Entry 0 describes no attribute but holds the type from which strict checking starts. Types 5
	// and up are then checked strictly even when the caller asks for liberal validation.
	static const struct nla_policy outer[7] = {
		{.strict_start_type = 5},
		{}, {}, {},
		{.type = NLA_NESTED, .len = 1, .nested_policy = inner},
		{},
		{.type = NLA_NESTED, .len = 1, .nested_policy = inner},
	};
	Stream in;
	in.put_u32(9, 0); // unknown inside
	// The two nests have the same content and policy and differ only in their type. Below 5 the
	// unknown inner type 9 is ignored; at 6 strictness applies and carries into the nest, where 9
	// exceeds the maximum of 1.
	for (u16 type : {4, 6}) {
		Stream s;
		s.nest(type | NLA_F_NESTED, in);
		struct netlink_ext_ack extack = {};
		int err = __nla_validate(s.head(), s.len(), 6, outer, NL_VALIDATE_LIBERAL, &extack);
		if (type == 4) {
			EXPECT_EQ(err, 0);
		} else {
			EXPECT_EQ(err, -EINVAL);
			EXPECT_STREQ(extack._msg, "Unknown attribute type");
		}
	}
}

TEST(NlattrPolicy, RangesAndLengths)
{
	struct netlink_range_validation r;
	// Without a validation type the range is that of the integer itself. The signed case below
	// sets only a minimum, so its maximum stays at the type's own 32767.
	struct nla_policy u8p = {.type = NLA_U8};
	ASSERT_EQ(nla_get_range_unsigned(&u8p, &r), 0);
	EXPECT_EQ(r.min, 0u);
	EXPECT_EQ(r.max, 255u);
	struct netlink_range_validation_signed rs;
	struct nla_policy s16p = {.type = NLA_S16, .validation_type = NLA_VALIDATE_MIN, .min = -7};
	ASSERT_EQ(nla_get_range_signed(&s16p, &rs), 0);
	EXPECT_EQ(rs.min, -7);
	EXPECT_EQ(rs.max, 32767);
	static const struct nla_policy lens[4] = {
		{.type = NLA_U8},                 // 8
		{.type = NLA_STRING, .len = 10},  // 16
		{.type = NLA_MSECS},              // 12
		{.type = NLA_FLAG},               // 0
	};
	// Each entry counts header plus payload, rounded up to 4: 4 + 1 gives 8, 4 + 10 gives 16 and 4
	// + 8 gives 12. The flag adds nothing, so the sum is 36.
	EXPECT_EQ(nla_policy_len(lens, 4), 36);
}

// ---- random buffers ----

TEST(NlattrFuzz, MessageAndAttributeWalksStayInsideTheBuffer)
{
	std::mt19937 rng(55);
	for (int iter = 0; iter < 20000; iter++) {
		// Sizes run from 0 to 95 and needn't be multiples of 4, so empty buffers and cut-off
		// headers occur too.
		int size = rng() % 96;
		// Exactly sized heap copies so that the sanitizer sees any overrun.
		std::vector<unsigned char> raw(size);
		// About a quarter of the bytes are kept below 40. Fully random length fields would mostly
		// exceed the buffer and end the walks at once.
		for (auto &c : raw)
			c = rng() % 4 == 0 ? (unsigned char)(rng() % 40) : (unsigned char)rng();
		// malloc(0) may return null, so an empty buffer still gets one byte. The copy is skipped
		// then, as there is nothing to read.
		auto *buf = (unsigned char *)malloc(size ? size : 1);
		if (size)
			memcpy(buf, raw.data(), size);

		int rem = size;
		auto *nlh = (const struct nlmsghdr *)buf;
		int seen = 0;
		while (nlmsg_ok(nlh, rem)) {
			const unsigned char *p = (const unsigned char *)nlh;
			ASSERT_GE(p, buf);
			ASSERT_LE(p + nlh->nlmsg_len, buf + size);
			seen += NLMSG_ALIGN(nlh->nlmsg_len);
			// Moving on subtracts the aligned length, so rem can drop below zero: a last message
			// of 21 bytes with 21 left takes off 24 and leaves -3.
			nlh = nlmsg_next(nlh, &rem);
			if (rem <= 0)
				break;
		}
		// seen adds up aligned lengths, so the last message may carry it up to 3 bytes past size;
		// the allowance of one alignment unit covers that.
		EXPECT_LE(seen - (int)NLMSG_ALIGNTO, size);

		struct netlink_ext_ack extack = {};
		struct nlattr *tb[A_MAX + 1];
		unsigned int modes[] = {0, NL_VALIDATE_DEPRECATED_STRICT, NL_VALIDATE_STRICT};
		int err = __nla_parse(tb, A_MAX, (const struct nlattr *)buf, size, policy, modes[iter % 3], &extack);
		// Table entries are examined only after success; a failed parse makes no promise here
		// about what they hold.
		if (err == 0) {
			for (int t = 0; t <= A_MAX; t++)
				if (tb[t]) {
					ASSERT_GE((unsigned char *)tb[t], buf);
					ASSERT_LE((unsigned char *)tb[t] + tb[t]->nla_len, buf + size);
				}
		}
		// Checked whatever the result was. The bound is strict because the pointer must refer to a
		// byte inside the buffer, not to its end.
		if (extack.bad_attr) {
			ASSERT_GE((const unsigned char *)extack.bad_attr, buf);
			ASSERT_LT((const unsigned char *)extack.bad_attr, buf + size);
		}
		// Freed only now because the table and bad_attr point into this buffer and were read just
		// above.
		free(buf);
	}
}

} // namespace nlattr_test
