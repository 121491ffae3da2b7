/*
 * Builds security contexts by hand, from stored bytes and from text, and holds what the policy
 * code makes of them against fixed expectations. A fixture owns each hand-made context and
 * releases it at scope end, while table-driven loops run their cases against a sample policy that
 * is written to an image and loaded again. Printing and parsing are checked as opposites, and
 * conversion moves a context from one loaded policy to another. Users, roles, types and
 * sensitivities count from 1 but category bits from 0, so the category with value 1 is bit 0.
 */
#include <gtest/gtest.h>

#include <host/log_capture.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "../ss/sidtab.h"
#include "policy_image.h"

namespace {

using namespace te;

// Owns one context, in numeric or in text form. Copying is deleted because two destructors would
// otherwise release the same bitmaps and string.
struct Ctx {
	struct context c;
	Ctx(u32 user, u32 role, u32 type, std::vector<u32> low = {}, std::vector<u32> high = {}, u32 lsens = 1,
	    u32 hsens = 1)
	{
		// Each constructor calls this before it touches a bitmap, so a test needs no set-up of its
		// own and repeated calls must be harmless.
		sekorvu_test_caches();
		context_init(&c);
		c.user = user;
		c.role = role;
		c.type = type;
		// Level 0 is the low end of the range and level 1 the high end. The sensitivities come
		// last in the parameter list because nearly every case leaves them at 1.
		c.range.level[0].sens = lsens;
		c.range.level[1].sens = hsens;
		for (u32 b : low)
			EXPECT_EQ(ebitmap_set_bit(&c.range.level[0].cat, b, 1), 0);
		for (u32 b : high)
			EXPECT_EQ(ebitmap_set_bit(&c.range.level[1].cat, b, 1), 0);
	}
	explicit Ctx(const char *text)
	{
		sekorvu_test_caches();
		context_init(&c);
		c.str = kstrdup(text, GFP_KERNEL);
		// The length counts the terminating NUL, as the printing functions do too.
		c.len = strlen(text) + 1;
	}
	~Ctx() { context_destroy(&c); }
	Ctx(const Ctx &) = delete;
};

TEST(Context, CompareCopyAndHash)
{
	Ctx a(1, 2, 3, {1}, {1, 2}), same(1, 2, 3, {1}, {1, 2});
	const struct {
		const char *what;
		Ctx *other;
		bool equal;
	} cases[] = {
		{"same fields", &same, true},
		{"another user", new Ctx(2, 2, 3, {1}, {1, 2}), false},
		{"another type", new Ctx(1, 2, 4, {1}, {1, 2}), false},
		{"another low sensitivity", new Ctx(1, 2, 3, {1}, {1, 2}, 0), false},
		{"another high category", new Ctx(1, 2, 3, {1}, {1, 3}), false},
		{"a high category set emptied", new Ctx(1, 2, 3, {1}, {}), false},
		{"text with the same name", new Ctx("u:r:t"), false},
	};
	// Equality is asked in both directions, since a comparison that walks only one side's
	// categories could miss extra ones on the other. Unequal contexts need not hash differently in
	// general, so the hash check holds for these chosen values; changing a case or the hash could
	// make two of them collide.
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(context_equal(&a.c, &c.other->c), c.equal);
		EXPECT_EQ(context_equal(&c.other->c, &a.c), c.equal);
		EXPECT_EQ(context_compute_hash(&a.c) == context_compute_hash(&c.other->c), c.equal);
		// The first case points at a local object, which its own scope destroys; the other cases
		// were allocated with new.
		if (c.other != &same)
			delete c.other;
	}

	// Contexts that hold only text compare and hash by that text: s0 against s1 in the last field
	// is enough to tell them apart.
	Ctx t1("u:r:t:s0"), t2("u:r:t:s0"), t3("u:r:t:s1");
	EXPECT_TRUE(context_equal(&t1.c, &t2.c));
	EXPECT_FALSE(context_equal(&t1.c, &t3.c));
	EXPECT_EQ(context_compute_hash(&t1.c), context_compute_hash(&t2.c));

	/* Copies are deep: equal, with bitmaps and text of their own. */
	for (Ctx *src : {&a, &t1}) {
		struct context dst;
		context_init(&dst);
		ASSERT_EQ(context_cpy(&dst, &src->c), 0);
		EXPECT_TRUE(context_equal(&dst, &src->c));
		EXPECT_EQ(context_compute_hash(&dst), context_compute_hash(&src->c));
		// A numeric context has no string, and t1 has no bitmap, so each pointer is compared only
		// where the source has one. Two null pointers would be equal and fail the check.
		if (src->c.str)
			EXPECT_NE(dst.str, src->c.str);
		if (src->c.range.level[1].cat.node)
			EXPECT_NE(dst.range.level[1].cat.node, src->c.range.level[1].cat.node);
		context_destroy(&dst);
		EXPECT_EQ(dst.str, nullptr);
		EXPECT_EQ(dst.range.level[1].cat.node, nullptr);
	}

	struct context lo, hi;
	context_init(&lo);
	context_init(&hi);
	// Each call puts a single level of the source into both ends of the result. With low {1} and
	// high {1, 2}, the low copy therefore has {1} at its high end, and the high copy has {1, 2} at
	// its low end.
	ASSERT_EQ(mls_context_cpy_low(&lo, &a.c), 0);
	ASSERT_EQ(mls_context_cpy_high(&hi, &a.c), 0);
	EXPECT_EQ(bits_of(&lo.range.level[1].cat), (std::set<uint32_t>{1}));
	EXPECT_EQ(bits_of(&hi.range.level[0].cat), (std::set<uint32_t>{1, 2}));
	context_destroy(&lo);
	context_destroy(&hi);
}

// One stored range and its expected outcome. The bytes hold the number of levels, then the
// sensitivities, then one category map per level. On failure the category sets stay empty, and the
// message is a part of what gets logged.
struct RangeCase {
	const char *what;
	Bytes stored;
	int rc;
	const char *message;
	u32 low, high;
	std::set<uint32_t> lowcats, highcats;
};

TEST(Context, StoredRanges)
{
	const RangeCase cases[] = {
		{"one level", Bytes().u32(1).u32(3).ebitmap({4}), 0, nullptr, 3, 3, {4}, {4}},
		{"two levels", Bytes().u32(2).u32(1).u32(2).ebitmap({}).ebitmap({0, 9}), 0, nullptr, 1, 2, {}, {0, 9}},
		{"no level", Bytes().u32(0).ebitmap({}), 0, nullptr, 0, 0, {}, {}},
		{"three levels", Bytes().u32(3), -EINVAL, "SEKorvu: mls:  range overflow\n", 0, 0, {}, {}},
		{"sensitivities cut short", Bytes().u32(2).u32(1), -EINVAL, "SEKorvu: mls:  truncated range\n", 0, 0, {}, {}},
		{"low categories cut short", Bytes().u32(1).u32(1).u32(64), -EINVAL,
		 "SEKorvu: mls:  error reading low categories\n", 0, 0, {}, {}},
		{"high categories cut short", Bytes().u32(2).u32(1).u32(1).ebitmap({3}).u32(64).u32(64), -EINVAL,
		 "SEKorvu: mls:  error reading high categories\n", 0, 0, {}, {}},
	};
	for (const RangeCase &c : cases) {
		SCOPED_TRACE(c.what);
		Bytes b = c.stored;
		struct policy_file fp = b.file();
		struct mls_range r = {};
		LogCapture log;
		EXPECT_EQ(mls_read_range_helper(&r, &fp), c.rc);
		if (c.message)
			EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
		if (!c.rc) {
			EXPECT_EQ(r.level[0].sens, c.low);
			EXPECT_EQ(r.level[1].sens, c.high);
			EXPECT_EQ(bits_of(&r.level[0].cat), c.lowcats);
			EXPECT_EQ(bits_of(&r.level[1].cat), c.highcats);
			/* One stored level gives two separate sets. */
			if (r.level[0].cat.node)
				EXPECT_NE(r.level[0].cat.node, r.level[1].cat.node);
			/* Written back, equal levels take one level again. */
			std::vector<char> buf(128);
			// The writer moves through the buffer and lowers the length as it goes, so the size
			// minus what remains is the number of bytes written.
			struct policy_file out = {buf.data(), buf.size()};
			ASSERT_EQ(mls_write_range_helper(&r, &out), 0);
			Bytes again;
			again.data().assign(buf.begin(), buf.begin() + (buf.size() - out.len));
			// The level count is stored first with its low byte leading, so one byte tells one
			// level from two. This also covers the case stored with no level at all: its two ends
			// are equal, and it is written back as one level.
			if (c.low == c.high && c.lowcats == c.highcats)
				EXPECT_EQ(again.data()[0], 1);
			struct policy_file in = again.file();
			struct mls_range back = {};
			ASSERT_EQ(mls_read_range_helper(&back, &in), 0);
			EXPECT_TRUE(mls_level_eq(&back.level[0], &r.level[0]));
			EXPECT_TRUE(mls_level_eq(&back.level[1], &r.level[1]));
			mls_range_destroy(&back);
		}
		// Runs for failed reads as well. When the high categories are cut short, the low set {3}
		// has already been read, yet the range must come back without a node, so the reader has to
		// release it.
		EXPECT_EQ(r.level[0].cat.node == nullptr, c.lowcats.empty());
		mls_range_destroy(&r);
	}
}

/* Validity under the sample MLS policy: s0 with c0-c3, user u allowed
 * s0-s0:c0.c3 and roles object_r, r and staff; role r may have t1, t2, t3. */
TEST(Context, ValidityUnderALoadedPolicy)
{
	Image img = write(sample(33, true));
	Loaded l(img);
	ASSERT_EQ(l.rc, 0) << l.log;
	const struct {
		const char *what;
		// These are values, not positions in a list. Type value 4 is the one that prints as t3,
		// which is why role r, allowed t1 to t3, is still refused value 3.
		u32 user, role, type, lsens, hsens;
		// Bits, not category values: bit 4 is the first one past c0 to c3. In the case with low
		// {1} and an empty high set, the high end lacks a category of the low end and so does not
		// dominate it.
		std::vector<u32> low, high;
		int valid;
	} cases[] = {
		{"process context", 1, 2, 1, 1, 1, {}, {0, 3}, 1},
		{"object role needs no authorisation", 1, 1, 3, 1, 1, {}, {}, 1},
		{"object role still needs a valid level", 1, 1, 3, 0, 0, {}, {}, 0},
		{"type the role lacks", 1, 2, 3, 1, 1, {}, {}, 0},
		{"role 0", 1, 0, 1, 1, 1, {}, {}, 0},
		{"role above the roles", 1, 4, 1, 1, 1, {}, {}, 0},
		{"user 0", 0, 1, 1, 1, 1, {}, {}, 0},
		{"type above the types", 1, 1, 5, 1, 1, {}, {}, 0},
		{"high below low", 1, 2, 1, 1, 1, {1}, {}, 0},
		{"category the level does not allow", 1, 2, 1, 1, 1, {}, {4}, 0},
		{"sensitivity 2 of 1", 1, 1, 1, 1, 2, {}, {}, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		// The argument order differs from the field order of the case: both sensitivities move to
		// the end.
		Ctx x(c.user, c.role, c.type, c.low, c.high, c.lsens, c.hsens);
		EXPECT_EQ(policydb_context_isvalid(&l.db, &x.c), c.valid);
	}
}

/* Printing under the sample MLS policy (s0 with c0 to c3) and a plain one. */
TEST(Context, PrintedText)
{
	Image mls_img = write(sample(33, true)), plain_img = write(sample(33, false));
	Loaded mls(mls_img), plain(plain_img);
	ASSERT_EQ(mls.rc, 0) << mls.log;
	ASSERT_EQ(plain.rc, 0) << plain.log;
	const struct {
		bool mls;
		u32 role, type;
		// The printed form depends on these sets. Runs of three or more categories shorten to
		// first.last, while two neighbours stay a comma list: {0, 1} gives c0,c1 and {1, 2, 3}
		// gives c1.c3. Equal low and high levels print once, without a dash.
		std::vector<u32> low, high;
		const char *text;
	} cases[] = {
		{true, 2, 1, {}, {}, "u:r:t1:s0"},
		{true, 2, 1, {}, {0, 1, 2, 3}, "u:r:t1:s0-s0:c0.c3"},
		{true, 2, 1, {}, {0, 1}, "u:r:t1:s0-s0:c0,c1"},
		{true, 2, 1, {}, {0, 2}, "u:r:t1:s0-s0:c0,c2"},
		{true, 2, 1, {}, {0, 1, 3}, "u:r:t1:s0-s0:c0,c1,c3"},
		{true, 2, 1, {}, {1, 2, 3}, "u:r:t1:s0-s0:c1.c3"},
		{true, 2, 1, {0}, {0}, "u:r:t1:s0:c0"},
		{true, 1, 2, {0, 2, 3}, {0, 2, 3}, "u:object_r:t2:s0:c0,c2,c3"},
		{false, 2, 1, {}, {}, "u:r:t1"},
		{false, 1, 4, {}, {}, "u:object_r:t3"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.text);
		struct policydb *db = c.mls ? &mls.db : &plain.db;
		Ctx x(1, c.role, c.type, c.low, c.high);
		HeapObjects heap;
		u32 len = 0;
		// With no place for the text, the call only reports the length, NUL included. The second
		// call must report the same length along with the string.
		ASSERT_EQ(context_struct_to_string(db, &x.c, nullptr, &len), 0);
		EXPECT_EQ(len, strlen(c.text) + 1);
		char *text = nullptr;
		ASSERT_EQ(context_struct_to_string(db, &x.c, &text, &len), 0);
		EXPECT_STREQ(text, c.text);
		EXPECT_EQ(len, strlen(c.text) + 1);
		kfree(text);
	}

	/* A context the policy does not know prints as given. */
	Ctx gone("u:r:gone_t:s9");
	HeapObjects heap;
	char *text = nullptr;
	u32 len = 0;
	ASSERT_EQ(context_struct_to_string(&mls.db, &gone.c, &text, &len), 0);
	EXPECT_STREQ(text, "u:r:gone_t:s9");
	// Thirteen characters and the terminating NUL.
	EXPECT_EQ(len, 14u);
	kfree(text);

	/* Through the SID table: printed once, then served from its cache. */
	struct sidtab s;
	sidtab_init(&s);
	Ctx x(1, 2, 1, {}, {0, 1, 2, 3});
	u32 sid;
	ASSERT_EQ(sidtab_context_to_sid(&s, &x.c, &sid), 0);
	struct sidtab_entry *e = sidtab_search_entry(&s, sid);
	// Adding a context does not print it; the cache is filled by the first request for the text.
	EXPECT_EQ(e->cache, nullptr);
	ASSERT_EQ(sidtab_entry_to_string(&mls.db, &s, e, &text, &len), 0);
	EXPECT_STREQ(text, "u:r:t1:s0-s0:c0.c3");
	// The caller frees its own string here and the next request still succeeds, so the cached text
	// has to be a separate allocation.
	kfree(text);
	ASSERT_NE(e->cache, nullptr);
	e->context.type = 2; /* a changed context would print otherwise: the cache answers */
	ASSERT_EQ(sidtab_entry_to_string(&mls.db, &s, e, &text, &len), 0);
	EXPECT_STREQ(text, "u:r:t1:s0-s0:c0.c3");
	kfree(text);
	sidtab_destroy(&s);
}

} // namespace

namespace {

/* The sample MLS policy with categories c0 to c9, all allowed with s0 and
 * to the user. */
Policy ten_categories()
{
	Policy p = sample(33, true);
	// Category value v is named c(v - 1), so values 5 to 10 add c4 to c9, and their bits are 4 to
	// 9.
	for (uint32_t v = 5; v <= 10; v++)
		p.cats.push_back({"c" + std::to_string(v - 1), v});
	Bits all = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
	p.sens[0].level.cats = all;
	p.sens[1].level.cats = all;
	p.users[0].range.high.cats = all;
	return p;
}

TEST(Context, ParsedText)
{
	Image mls_img = write(ten_categories()), plain_img = write(sample(33, false));
	Loaded mls(mls_img), plain(plain_img);
	ASSERT_EQ(mls.rc, 0) << mls.log;
	ASSERT_EQ(plain.rc, 0) << plain.log;
	HeapObjects heap;

	/* SID 28 of this table carries s0-s0:c0.c3, the default of some cases. */
	struct sidtab s;
	sidtab_init(&s);
	// The cases below write this context's SID as the literal 28, so any change to how the table
	// numbers its first added context must be carried over to them.
	Ctx def(1, 2, 1, {}, {0, 1, 2, 3});
	u32 def_sid;
	ASSERT_EQ(sidtab_context_to_sid(&s, &def.c, &def_sid), 0);

	const struct {
		bool mls;
		const char *text;
		// SID that supplies the range when the text has none; 0 means there is no default. Under
		// the MLS policy "u:r:t1" fails with 0 but takes s0-s0:c0.c3 from SID 28. Under the plain
		// policy a default makes the parser drop a level it would otherwise refuse.
		u32 def;
		int rc;
		const char *printed; /* nullptr: as given */
	} cases[] = {
		{true, "u:r:t1:s0", 0, 0, nullptr},
		{true, "u:r:t1:s0-s0", 0, 0, "u:r:t1:s0"},
		{true, "u:r:t1:s0-s0:c0.c2,c5,c6,c9", 0, 0, nullptr},
		{true, "u:r:t1:s0:c0,c1,c2", 0, 0, "u:r:t1:s0:c0.c2"},
		{true, "u:r:t1:s0_alias:c0_alias,c1", 0, 0, "u:r:t1:s0:c0,c1"},
		{true, "u:object_r:attr:s0", 0, -EINVAL, nullptr},
		{true, "u:r", 0, -EINVAL, nullptr},
		{true, "u", 0, -EINVAL, nullptr},
		{true, "x:r:t1:s0", 0, -EINVAL, nullptr},
		{true, "u:x:t1:s0", 0, -EINVAL, nullptr},
		{true, "u:r:x:s0", 0, -EINVAL, nullptr},
		{true, "u:r:t1:s1", 0, -EINVAL, nullptr},
		{true, "u:r:t1:s0:c3.c3", 0, -EINVAL, nullptr},
		{true, "u:r:t1:s0:c5.c2", 0, -EINVAL, nullptr},
		{true, "u:r:t1:s0:c10", 0, -EINVAL, nullptr},
		{true, "u:r:t1:s0:c1-s0", 0, -EINVAL, nullptr}, /* high below low */
		{true, "u:staff:t2:s0", 0, -EINVAL, nullptr},     /* a type the role lacks */
		{true, "u:r:t1", 0, -EINVAL, nullptr},
		{true, "u:r:t1", 28, 0, "u:r:t1:s0-s0:c0.c3"},
		{true, "u:r:t1_alias:s0", 0, 0, "u:r:t1:s0"},
		{false, "u:r:t1", 0, 0, nullptr},
		{false, "u:r:t1:s0", 0, -EINVAL, nullptr},
		{false, "u:r:t1:s0", 28, 0, "u:r:t1"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.text);
		struct policydb *db = c.mls ? &mls.db : &plain.db;
		// The parser takes a writable buffer, and the original text is still needed afterwards for
		// the comparison.
		std::string writable = c.text;
		// Left uninitialised on purpose of the check below: the parser has to set it up before it
		// can fail, since the test reads its bitmap pointer after an error too.
		struct context ctx;
		EXPECT_EQ(string_to_context_struct(db, &s, writable.data(), &ctx, c.def), c.rc);
		if (c.rc) {
			EXPECT_EQ(ctx.range.level[0].cat.node, nullptr);
			continue;
		}
		char *text = nullptr;
		u32 len = 0;
		ASSERT_EQ(context_struct_to_string(db, &ctx, &text, &len), 0);
		// Parsing and printing again gives the canonical form, so aliases turn into primary names,
		// and c0,c1,c2 becomes c0.c2.
		EXPECT_STREQ(text, c.printed ? c.printed : c.text);
		kfree(text);
		context_destroy(&ctx);
	}
	sidtab_destroy(&s);
}

TEST(Context, UserRangesAndConversion)
{
	Image img = write(ten_categories());
	Loaded l(img);
	ASSERT_EQ(l.rc, 0) << l.log;
	HeapObjects heap;
	struct user_datum *u = l.db.user_val_to_struct[0];

	/* From s0-s0:c0.c9 the user (default s0, range s0-s0:c0.c9) starts at
	 * its default level and reaches the caller's clearance. */
	Ctx from(1, 2, 1, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
	// This context borrows the bitmaps of the user and of the caller, so it is never passed to
	// context_destroy, which would free nodes their owners still use.
	struct context uc;
	context_init(&uc);
	ASSERT_EQ(mls_setup_user_range(&l.db, &from.c, u, &uc), 0);
	EXPECT_EQ(uc.range.level[0].cat.node, u->dfltlevel.cat.node); /* shared, not copied */
	EXPECT_EQ(uc.range.level[1].cat.node, from.c.range.level[1].cat.node);
	/* A caller whose clearance neither dominates nor is dominated by the
	 * user's has no range to offer. */
	Ctx odd(1, 2, 1, {}, {10});
	struct context uc2;
	context_init(&uc2);
	EXPECT_EQ(mls_setup_user_range(&l.db, &odd.c, u, &uc2), -EINVAL);

	/* Conversion carries sensitivities and categories over by name. */
	Policy renamed = ten_categories();
	for (auto &cat : renamed.cats)
		cat.value = 11 - cat.value; /* c0 becomes value 10, c9 value 1 */
	Image img2 = write(renamed);
	Loaded l2(img2);
	ASSERT_EQ(l2.rc, 0) << l2.log;
	// Each category changes its bit because the new value is 11 minus the old one. c0 goes from
	// value 1 to 10 and so to bit 9, c1 from 2 to 9 and bit 8, c9 from 10 to 1 and bit 0.
	Ctx old(1, 2, 1, {0}, {0, 1, 9});
	struct context conv;
	context_init(&conv);
	ASSERT_EQ(mls_convert_context(&l.db, &l2.db, &old.c, &conv), 0);
	EXPECT_EQ(conv.range.level[0].sens, 1u);
	EXPECT_EQ(bits_of(&conv.range.level[0].cat), (std::set<uint32_t>{9}));
	EXPECT_EQ(bits_of(&conv.range.level[1].cat), (std::set<uint32_t>{9, 8, 0}));
	context_destroy(&conv);

	/* A category the new policy lacks stops the conversion. */
	Policy fewer = sample(33, true);
	Image img3 = write(fewer);
	Loaded l3(img3);
	ASSERT_EQ(l3.rc, 0) << l3.log;
	context_init(&conv);
	// c9 is the category that stops it; c0 and c1 also exist in the sample policy.
	EXPECT_EQ(mls_convert_context(&l.db, &l3.db, &old.c, &conv), -EINVAL);
	context_destroy(&conv);

	/* A bare MLS field, as audit rules give one. */
	struct context bare;
	context_init(&bare);
	ASSERT_EQ(mls_from_string(&l.db, "s0-s0:c0.c2", &bare, GFP_KERNEL), 0);
	EXPECT_EQ(bare.range.level[0].sens, 1u);
	EXPECT_EQ(bits_of(&bare.range.level[1].cat), (std::set<uint32_t>{0, 1, 2}));
	context_destroy(&bare);
	// The context is used again without context_init, which relies on context_destroy having left
	// it empty.
	EXPECT_EQ(mls_from_string(&l.db, "s7", &bare, GFP_KERNEL), -EINVAL);
	context_destroy(&bare);
	Image plain_img = write(sample(33, false));
	Loaded plain(plain_img);
	ASSERT_EQ(plain.rc, 0);
	EXPECT_EQ(mls_from_string(&plain.db, "s0", &bare, GFP_KERNEL), -EINVAL);

	struct mls_range r = {};
	r.level[0].sens = r.level[1].sens = 1;
	ASSERT_EQ(ebitmap_set_bit(&r.level[1].cat, 4, 1), 0);
	struct context set;
	context_init(&set);
	ASSERT_EQ(mls_range_set(&set, &r), 0);
	EXPECT_TRUE(mls_level_eq(&set.range.level[1], &r.level[1]));
	// The range is copied with nodes of its own, so the context and the source range are each
	// destroyed.
	EXPECT_NE(set.range.level[1].cat.node, r.level[1].cat.node);
	context_destroy(&set);
	mls_range_destroy(&r);
}

} // namespace
