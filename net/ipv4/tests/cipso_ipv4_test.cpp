// CIPSO options against byte vectors written from the option format:
// the tags generated for labels under pass-through, translated and local
// domains of interpretation, the same bytes parsed back, a table of
// malformed options with the offset validation points at, the DOI
// registry's refusals and references, and the label cache.
#include <gtest/gtest.h>

#include <korvu/cipso_ipv4.h>
#include <korvu/errno.h>
#include <korvu/rcupdate.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/zaridave.h>

#include <string.h>

#include <initializer_list>
#include <vector>

namespace cipso_ipv4_test {

namespace {

using Bytes = std::vector<unsigned char>;

struct cipso_v4_doi *make_doi(u32 doi, u32 type, std::initializer_list<u8> tags)
{
	auto *d = (struct cipso_v4_doi *)kzalloc(sizeof(struct cipso_v4_doi), GFP_KERNEL);
	d->doi = doi;
	d->type = type;
	int i = 0;
	for (u8 t : tags)
		d->tags[i++] = t;
	return d;
}

/* A translated DOI: host level 2 is wire level 5; host category 3 is
 * wire category 9; nothing else maps. */
struct cipso_v4_doi *make_trans_doi(u32 doi)
{
	struct cipso_v4_doi *d = make_doi(doi, CIPSO_V4_MAP_TRANS, {CIPSO_V4_TAG_RBITMAP});
	auto *m = (struct cipso_v4_std_map_tbl *)kzalloc(sizeof(struct cipso_v4_std_map_tbl), GFP_KERNEL);
	auto table = [](u32 size) {
		u32 *t = (u32 *)kcalloc(size, sizeof(u32), GFP_KERNEL);
		for (u32 i = 0; i < size; i++)
			t[i] = CIPSO_V4_INV_LVL;
		return t;
	};
	m->lvl.local_size = 4;
	m->lvl.local = table(4);
	m->lvl.local[2] = 5;
	m->lvl.cipso_size = 8;
	m->lvl.cipso = table(8);
	m->lvl.cipso[5] = 2;
	m->cat.local_size = 4;
	m->cat.local = table(4);
	m->cat.local[3] = 9;
	m->cat.cipso_size = 16;
	m->cat.cipso = table(16);
	m->cat.cipso[9] = 3;
	d->map.std = m;
	return d;
}

struct Label {
	struct netlbl_hvk_secattr s;

	Label() { netlbl_secattr_init(&s); }
	~Label() { netlbl_secattr_destroy(&s); }
	Label &level(u32 l)
	{
		s.attr.mls.lvl = l;
		s.flags |= NLBL_SECATTR_F_MLS_LVL;
		return *this;
	}
	Label &cats(std::initializer_list<u32> list)
	{
		s.flags |= NLBL_SECATTR_F_MLS_CAT;
		for (u32 c : list)
			EXPECT_EQ(netlbl_catmap_setbit(&s.attr.mls.cat, c, GFP_KERNEL), 0);
		return *this;
	}
	std::vector<int> categories() const
	{
		std::vector<int> v;
		for (int c = netlbl_catmap_walk(s.attr.mls.cat, 0); c >= 0; c = netlbl_catmap_walk(s.attr.mls.cat, (u32)c + 1))
			v.push_back(c);
		return v;
	}
};

Bytes gen(const struct cipso_v4_doi *d, const Label &l, int *err = nullptr)
{
	unsigned char buf[CIPSO_V4_OPT_LEN_MAX];
	const int len = cipso_v4_genopt(buf, sizeof(buf), d, &l.s);
	if (err)
		*err = len < 0 ? len : 0;
	return len < 0 ? Bytes() : Bytes(buf, buf + len);
}

class Cipso : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ASSERT_EQ(cipso_v4_cache_init(), 0); }

	void SetUp() override
	{
		audit = {};
		pass = make_doi(3, CIPSO_V4_MAP_PASS, {CIPSO_V4_TAG_RBITMAP, CIPSO_V4_TAG_ENUM, CIPSO_V4_TAG_RANGE});
		ASSERT_EQ(cipso_v4_doi_add(pass, &audit), 0);
		trans = make_trans_doi(4);
		ASSERT_EQ(cipso_v4_doi_add(trans, &audit), 0);
		local = make_doi(5, CIPSO_V4_MAP_LOCAL, {CIPSO_V4_TAG_LOCAL});
		ASSERT_EQ(cipso_v4_doi_add(local, &audit), 0);
		cipso_v4_rbm_optfmt = 0;
		cipso_v4_rbm_strictvalid = 1;
	}

	void TearDown() override
	{
		for (u32 doi : {3u, 4u, 5u, 6u})
			cipso_v4_doi_remove(doi, &audit);
		rcu_barrier();
	}

	/* The offset validation gives, with the pointer moved to it. */
	int validate(Bytes opt, const struct sk_buff *skb = nullptr)
	{
		unsigned char *p = opt.data();
		const int off = cipso_v4_validate(skb, &p);
		EXPECT_EQ(p - opt.data(), off);
		return off;
	}

	struct netlbl_audit audit;
	struct cipso_v4_doi *pass, *trans, *local;
};

TEST_F(Cipso, GeneratedTags)
{
	// Level 1 with categories 0, 9 and 17: bitmap 80 40 40 (three bytes).
	EXPECT_EQ(gen(pass, Label().level(1).cats({0, 9, 17})),
		  (Bytes{134, 13, 0, 0, 0, 3, 1, 7, 0, 1, 0x80, 0x40, 0x40}));
	// The level alone makes a 4-byte tag; an empty map one zero byte.
	EXPECT_EQ(gen(pass, Label().level(7)), (Bytes{134, 10, 0, 0, 0, 3, 1, 4, 0, 7}));
	EXPECT_EQ(gen(pass, Label().level(7).cats({})), (Bytes{134, 11, 0, 0, 0, 3, 1, 5, 0, 7, 0}));
	cipso_v4_rbm_optfmt = 1;
	Bytes padded = gen(pass, Label().level(7).cats({}));
	EXPECT_EQ(padded.size(), 20u);
	EXPECT_EQ(padded[7], 14);
	cipso_v4_rbm_optfmt = 0;
	// Category 240 does not fit a bitmap: the enumerated tag follows.
	EXPECT_EQ(gen(pass, Label().level(2).cats({240})), (Bytes{134, 12, 0, 0, 0, 3, 2, 6, 0, 2, 0, 240}));
	// Translated: host level 2, category 3 go out as 5 and 9.
	EXPECT_EQ(gen(trans, Label().level(2).cats({3})), (Bytes{134, 12, 0, 0, 0, 4, 1, 6, 0, 5, 0x00, 0x40}));
	int err;
	EXPECT_TRUE(gen(trans, Label().level(1), &err).empty());
	EXPECT_EQ(err, -EPERM);
	EXPECT_TRUE(gen(trans, Label().level(2).cats({2}), &err).empty());
	EXPECT_EQ(err, -EPERM);
	EXPECT_TRUE(gen(pass, Label(), &err).empty());
	EXPECT_EQ(err, -EPERM);
	// Local: the secid in host order.
	Label l;
	l.s.flags |= NLBL_SECATTR_F_SECID;
	l.s.attr.secid = 0x01020304;
	Bytes loc = gen(local, l);
	ASSERT_EQ(loc.size(), 12u);
	EXPECT_EQ(loc[6], 128);
	EXPECT_EQ(loc[7], 6);
	u32 secid;
	memcpy(&secid, &loc[8], 4);
	EXPECT_EQ(secid, 0x01020304u);
}

TEST_F(Cipso, RangedAndEnumeratedLimits)
{
	struct cipso_v4_doi *rng = make_doi(6, CIPSO_V4_MAP_PASS, {CIPSO_V4_TAG_RANGE});
	ASSERT_EQ(cipso_v4_doi_add(rng, &audit), 0);
	// 0-5 and 10-12 give 12, 10, 5.
	EXPECT_EQ(gen(rng, Label().level(1).cats({0, 1, 2, 3, 4, 5, 10, 11, 12})),
		  (Bytes{134, 16, 0, 0, 0, 6, 5, 10, 0, 1, 0, 12, 0, 10, 0, 5}));
	// Eight runs that all start above 0 need 32 bytes.
	int err;
	EXPECT_TRUE(gen(rng, Label().level(1).cats({1, 3, 5, 7, 9, 11, 13, 15}), &err).empty());
	EXPECT_EQ(err, -ENOSPC);
	// With the first run at 0, eight runs fit in 30 bytes.
	EXPECT_FALSE(gen(rng, Label().level(1).cats({0, 3, 5, 7, 9, 11, 13, 15})).empty());

	struct cipso_v4_doi *en = make_doi(7, CIPSO_V4_MAP_PASS, {CIPSO_V4_TAG_ENUM});
	ASSERT_EQ(cipso_v4_doi_add(en, &audit), 0);
	Label fifteen, sixteen;
	fifteen.level(1);
	sixteen.level(1);
	for (u32 c = 0; c < 15; c++) {
		fifteen.cats({c * 2});
		sixteen.cats({c * 2});
	}
	sixteen.cats({100});
	EXPECT_EQ(gen(en, fifteen).size(), 40u);
	EXPECT_TRUE(gen(en, sixteen, &err).empty());
	EXPECT_EQ(err, -ENOSPC);
	cipso_v4_doi_remove(7, &audit);
}

TEST_F(Cipso, ParsedBack)
{
	struct Case {
		Bytes opt;
		int err;
		u32 level;
		std::vector<int> cats;
	};
	const std::vector<Case> cases = {
		{{134, 13, 0, 0, 0, 3, 1, 7, 0, 1, 0x80, 0x40, 0x40}, 0, 1, {0, 9, 17}},
		{{134, 10, 0, 0, 0, 3, 1, 4, 0, 7}, 0, 7, {}},
		{{134, 12, 0, 0, 0, 3, 2, 6, 0, 2, 0, 240}, 0, 2, {240}},
		{{134, 16, 0, 0, 0, 3, 5, 10, 0, 1, 0, 12, 0, 10, 0, 5}, 0, 1, {0, 1, 2, 3, 4, 5, 10, 11, 12}},
		{{134, 12, 0, 0, 0, 4, 1, 6, 0, 5, 0x00, 0x40}, 0, 2, {3}},
		{{134, 12, 0, 0, 0, 4, 1, 6, 0, 5, 0x00, 0x80}, -EPERM, 0, {}},
		{{134, 10, 0, 0, 0, 4, 1, 4, 0, 6}, -EPERM, 0, {}},
		{{134, 10, 0, 0, 0, 9, 1, 4, 0, 1}, -ENOMSG, 0, {}},
		{{134, 10, 0, 0, 0, 3, 7, 4, 0, 1}, -ENOMSG, 0, {}},
	};
	for (const auto &c : cases) {
		Label l;
		EXPECT_EQ(cipso_v4_getattr(c.opt.data(), &l.s), c.err);
		if (c.err)
			continue;
		EXPECT_EQ(l.s.type, (u32)NLBL_PROTO_CIPSOV4);
		EXPECT_TRUE(l.s.flags & NLBL_SECATTR_F_MLS_LVL);
		EXPECT_EQ(l.s.attr.mls.lvl, c.level);
		EXPECT_EQ(l.categories(), c.cats);
		EXPECT_EQ(!!(l.s.flags & NLBL_SECATTR_F_MLS_CAT), !c.cats.empty());
	}
}

TEST_F(Cipso, Validation)
{
	struct Case {
		const char *what;
		Bytes opt;
		int offset;
	};
	const std::vector<Case> cases = {
		{"whole", {134, 13, 0, 0, 0, 3, 1, 7, 0, 1, 0x80, 0x40, 0x40}, 0},
		{"length 7", {134, 7, 0, 0, 0, 3, 1}, 1},
		{"no such DOI", {134, 10, 0, 0, 0, 9, 1, 4, 0, 1}, 2},
		{"tag not in the DOI's list", {134, 12, 0, 0, 0, 4, 2, 6, 0, 5, 0, 1}, 6},
		{"tag longer than the option", {134, 10, 0, 0, 0, 3, 1, 9, 0, 1}, 7},
		{"short bitmap tag", {134, 10, 0, 0, 0, 3, 1, 3, 0, 1}, 7},
		{"unmapped level", {134, 10, 0, 0, 0, 4, 1, 4, 0, 6}, 9},
		{"unmapped category", {134, 11, 0, 0, 0, 4, 1, 5, 0, 5, 0x80}, 10},
		{"enumerated 5, 5", {134, 14, 0, 0, 0, 3, 2, 8, 0, 1, 0, 5, 0, 5}, 10},
		{"enumerated odd", {134, 13, 0, 0, 0, 3, 2, 7, 0, 1, 0, 5, 0}, 10},
		{"ranged 5, 1, 10", {134, 16, 0, 0, 0, 3, 5, 10, 0, 1, 0, 5, 0, 1, 0, 10}, 10},
		{"ranged 10, 12, 11", {134, 16, 0, 0, 0, 3, 5, 10, 0, 1, 0, 10, 0, 12, 0, 11}, 0},
		{"local off loopback", {134, 12, 0, 0, 0, 5, 128, 6, 1, 2, 3, 4}, 6},
	};
	for (const auto &c : cases)
		EXPECT_EQ(validate(c.opt), c.offset) << c.what;
	// Without strict checks an unmapped bitmap level passes.
	cipso_v4_rbm_strictvalid = 0;
	EXPECT_EQ(validate({134, 10, 0, 0, 0, 4, 1, 4, 0, 6}), 0);
}

TEST_F(Cipso, Registry)
{
	EXPECT_EQ(cipso_v4_doi_add(make_doi(3, CIPSO_V4_MAP_PASS, {CIPSO_V4_TAG_RBITMAP}), &audit), -EEXIST);
	struct Bad {
		u32 doi, type;
		u8 tag0, tag1;
	};
	const std::vector<Bad> bad = {
		{0, CIPSO_V4_MAP_PASS, 1, 0}, {8, CIPSO_V4_MAP_TRANS, 2, 0}, {8, CIPSO_V4_MAP_PASS, 128, 0},
		{8, CIPSO_V4_MAP_PASS, 0, 1}, {8, CIPSO_V4_MAP_PASS, 6, 0},
	};
	for (const Bad &b : bad) {
		struct cipso_v4_doi *d = make_doi(b.doi, b.type, {b.tag0, b.tag1});
		EXPECT_EQ(cipso_v4_doi_add(d, &audit), -EINVAL) << b.doi << " " << (int)b.tag0;
		cipso_v4_doi_free(d);
	}
	// A holder keeps a removed DOI working; lookups fail at once.
	struct cipso_v4_doi *held = cipso_v4_doi_getdef(3);
	ASSERT_EQ(held, pass);
	EXPECT_EQ(cipso_v4_doi_remove(3, &audit), 0);
	EXPECT_EQ(cipso_v4_doi_getdef(3), nullptr);
	EXPECT_EQ(cipso_v4_doi_remove(3, &audit), -ENOENT);
	EXPECT_EQ(gen(held, Label().level(1)).size(), 10u);
	cipso_v4_doi_putdef(held);

	u32 skip = 1;
	int seen = 0;
	EXPECT_EQ(cipso_v4_doi_walk(&skip, [](struct cipso_v4_doi *, void *arg) { return ++*(int *)arg, 0; }, &seen),
		  0);
	EXPECT_EQ(seen, 1);
	EXPECT_EQ(skip, 2u);
}

TEST_F(Cipso, CacheHit)
{
	const Bytes opt = {134, 11, 0, 0, 0, 3, 1, 5, 0, 2, 0x20};
	Label prepared;
	prepared.s.cache = netlbl_secattr_cache_alloc(GFP_KERNEL);
	ASSERT_NE(prepared.s.cache, nullptr);
	prepared.s.flags |= NLBL_SECATTR_F_CACHE;
	ASSERT_EQ(cipso_v4_cache_add(opt.data(), &prepared.s), 0);

	Label hit;
	ASSERT_EQ(cipso_v4_getattr(opt.data(), &hit.s), 0);
	EXPECT_EQ(hit.s.cache, prepared.s.cache);
	EXPECT_TRUE(hit.s.flags & NLBL_SECATTR_F_CACHE);
	EXPECT_FALSE(hit.s.flags & NLBL_SECATTR_F_MLS_LVL);
	cipso_v4_cache_invalidate();
	Label miss;
	ASSERT_EQ(cipso_v4_getattr(opt.data(), &miss.s), 0);
	EXPECT_FALSE(miss.s.flags & NLBL_SECATTR_F_CACHE);
	EXPECT_EQ(miss.categories(), std::vector<int>{2});
}

} // namespace

} // namespace cipso_ipv4_test
