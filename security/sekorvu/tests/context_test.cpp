#include <gtest/gtest.h>

#include <host/log_capture.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "policy_image.h"

namespace {

using namespace te;

struct Ctx {
	struct context c;
	Ctx(u32 user, u32 role, u32 type, std::vector<u32> low = {}, std::vector<u32> high = {}, u32 lsens = 1,
	    u32 hsens = 1)
	{
		sekorvu_test_caches();
		context_init(&c);
		c.user = user;
		c.role = role;
		c.type = type;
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
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(context_equal(&a.c, &c.other->c), c.equal);
		EXPECT_EQ(context_equal(&c.other->c, &a.c), c.equal);
		EXPECT_EQ(context_compute_hash(&a.c) == context_compute_hash(&c.other->c), c.equal);
		if (c.other != &same)
			delete c.other;
	}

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
	ASSERT_EQ(mls_context_cpy_low(&lo, &a.c), 0);
	ASSERT_EQ(mls_context_cpy_high(&hi, &a.c), 0);
	EXPECT_EQ(bits_of(&lo.range.level[1].cat), (std::set<uint32_t>{1}));
	EXPECT_EQ(bits_of(&hi.range.level[0].cat), (std::set<uint32_t>{1, 2}));
	context_destroy(&lo);
	context_destroy(&hi);
}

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
			struct policy_file out = {buf.data(), buf.size()};
			ASSERT_EQ(mls_write_range_helper(&r, &out), 0);
			Bytes again;
			again.data().assign(buf.begin(), buf.begin() + (buf.size() - out.len));
			if (c.low == c.high && c.lowcats == c.highcats)
				EXPECT_EQ(again.data()[0], 1);
			struct policy_file in = again.file();
			struct mls_range back = {};
			ASSERT_EQ(mls_read_range_helper(&back, &in), 0);
			EXPECT_TRUE(mls_level_eq(&back.level[0], &r.level[0]));
			EXPECT_TRUE(mls_level_eq(&back.level[1], &r.level[1]));
			mls_range_destroy(&back);
		}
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
		u32 user, role, type, lsens, hsens;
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
		Ctx x(c.user, c.role, c.type, c.low, c.high, c.lsens, c.hsens);
		EXPECT_EQ(policydb_context_isvalid(&l.db, &x.c), c.valid);
	}
}

} // namespace
