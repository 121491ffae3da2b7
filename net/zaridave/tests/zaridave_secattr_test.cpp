// Category maps and label records: random sets against a model with the
// node list checked after each step, the searches at gaps and node edges,
// the flat wire bitmaps, and what a destroyed record releases.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include <korvu/gfp.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/zaridave.h>

namespace zaridave_secattr_test {

namespace {

struct Map {
	struct netlbl_hvk_catmap *m = nullptr;
	~Map() { netlbl_catmap_free(m); }
};

/* Nodes ascend, are aligned to their block and never overlap. */
void check_form(const struct netlbl_hvk_catmap *m)
{
	const struct netlbl_hvk_catmap *prev = nullptr;
	for (; m; prev = m, m = m->next) {
		EXPECT_EQ(m->startbit % NETLBL_CATMAP_SIZE, 0u);
		if (prev)
			EXPECT_GE(m->startbit, prev->startbit + NETLBL_CATMAP_SIZE);
	}
}

std::set<uint32_t> walked(struct netlbl_hvk_catmap *m)
{
	std::set<uint32_t> out;
	for (int c = netlbl_catmap_walk(m, 0); c >= 0; c = netlbl_catmap_walk(m, (u32)c + 1))
		out.insert((uint32_t)c);
	return out;
}

/* The first clear category at or above from, by the model. */
uint32_t model_run_end(const std::set<uint32_t> &s, uint32_t from)
{
	while (s.count(from))
		from++;
	return from - 1;
}

} // namespace

TEST(ZarIdaveCatmap, RandomSetsAgreeWithAModel)
{
	std::mt19937 rng(7);
	for (int round = 0; round < 40; round++) {
		Map map;
		std::set<uint32_t> model;
		for (int step = 0; step < 60; step++) {
			uint32_t c = rng() % 2000;
			switch (rng() % 3) {
			case 0:
				ASSERT_EQ(netlbl_catmap_setbit(&map.m, c, GFP_ATOMIC), 0);
				model.insert(c);
				break;
			case 1: {
				uint32_t end = c + rng() % 300;
				ASSERT_EQ(netlbl_catmap_setrng(&map.m, c, end, GFP_ATOMIC), 0);
				for (uint32_t i = c; i <= end; i++)
					model.insert(i);
				break;
			}
			default: {
				u64 w = ((u64)rng() << 32) | rng();
				uint32_t off = c & ~63u;
				ASSERT_EQ(netlbl_catmap_setlong(&map.m, off, w, GFP_ATOMIC), 0);
				for (int b = 0; b < 64; b++)
					if (w >> b & 1)
						model.insert(off + b);
			}
			}
			check_form(map.m);
			ASSERT_EQ(walked(map.m), model);
			/* A search from anywhere finds the next member. */
			uint32_t from = rng() % 2200;
			auto next = model.lower_bound(from);
			EXPECT_EQ(netlbl_catmap_walk(map.m, from), next == model.end() ? -ENOENT : (int)*next);
			/* From a member, the run ends where the model's does. */
			if (next != model.end()) {
				int end = netlbl_catmap_walkrng(map.m, *next);
				EXPECT_EQ((uint32_t)end, model_run_end(model, *next)) << "run from " << *next;
			}
		}
		/* Reading word by word gives the same set. */
		std::set<uint32_t> read;
		u32 off = 0;
		for (;;) {
			unsigned long w = 0;
			ASSERT_EQ(netlbl_catmap_getlong(map.m, &off, &w), 0);
			if (off == 0xffffffffu)
				break;
			for (int b = 0; b < 64; b++)
				if (w >> b & 1)
					read.insert(off + b);
			off += 64;
		}
		EXPECT_EQ(read, model);
	}
}

TEST(ZarIdaveCatmap, NodesAreMadeForTheBlockAndInsertedInOrder)
{
	Map map;
	ASSERT_EQ(netlbl_catmap_setbit(&map.m, 300, GFP_ATOMIC), 0);
	ASSERT_NE(map.m, nullptr);
	EXPECT_EQ(map.m->startbit, 256u);
	EXPECT_EQ(map.m->bitmap[0], 1ULL << 44);
	EXPECT_EQ(map.m->next, nullptr);
	ASSERT_EQ(netlbl_catmap_setbit(&map.m, 10, GFP_ATOMIC), 0);
	EXPECT_EQ(map.m->startbit, 0u);
	ASSERT_NE(map.m->next, nullptr);
	EXPECT_EQ(map.m->next->startbit, 256u);
	/* A block between the two nodes goes between them. */
	ASSERT_EQ(netlbl_catmap_setbit(&map.m, 1100, GFP_ATOMIC), 0);
	ASSERT_EQ(netlbl_catmap_setbit(&map.m, 600, GFP_ATOMIC), 0);
	const u32 want[] = {0, 256, 512, 1024};
	const struct netlbl_hvk_catmap *n = map.m;
	for (u32 s : want) {
		ASSERT_NE(n, nullptr);
		EXPECT_EQ(n->startbit, s);
		n = n->next;
	}
	EXPECT_EQ(n, nullptr);
	/* Lookups without the allocation mode never add a node. */
	EXPECT_EQ(_netlbl_catmap_getnode(&map.m, 2000, 0, GFP_ATOMIC), nullptr);
	EXPECT_EQ(_netlbl_catmap_getnode(&map.m, 700, 0, GFP_ATOMIC)->startbit, 512u);
}

TEST(ZarIdaveCatmap, SearchEdges)
{
	Map empty;
	EXPECT_EQ(netlbl_catmap_walk(empty.m, 0), -ENOENT);
	EXPECT_EQ(netlbl_catmap_walkrng(empty.m, 0), -ENOENT);
	u32 off = 0;
	unsigned long w = 77;
	EXPECT_EQ(netlbl_catmap_getlong(empty.m, &off, &w), 0);
	EXPECT_EQ(off, 0xffffffffu);
	EXPECT_EQ(w, 77ul);

	Map sparse;
	ASSERT_EQ(netlbl_catmap_setbit(&sparse.m, 5, GFP_ATOMIC), 0);
	ASSERT_EQ(netlbl_catmap_setbit(&sparse.m, 700, GFP_ATOMIC), 0);
	EXPECT_EQ(netlbl_catmap_walk(sparse.m, 100), 700);
	EXPECT_EQ(netlbl_catmap_walk(sparse.m, 701), -ENOENT);

	Map run;
	ASSERT_EQ(netlbl_catmap_setrng(&run.m, 10, 20, GFP_ATOMIC), 0);
	EXPECT_EQ(netlbl_catmap_walkrng(run.m, 10), 20);
	Map across;
	ASSERT_EQ(netlbl_catmap_setrng(&across.m, 250, 300, GFP_ATOMIC), 0);
	EXPECT_EQ(netlbl_catmap_walkrng(across.m, 250), 300);
	/* A run that fills its node ends there when the next node is not
	 * adjacent: the gap's categories are clear. */
	Map gap;
	ASSERT_EQ(netlbl_catmap_setrng(&gap.m, 200, 255, GFP_ATOMIC), 0);
	ASSERT_EQ(netlbl_catmap_setrng(&gap.m, 512, 530, GFP_ATOMIC), 0);
	EXPECT_EQ(netlbl_catmap_walkrng(gap.m, 200), 255);
	/* Exactly one full node, then the end of the list. */
	Map full;
	ASSERT_EQ(netlbl_catmap_setrng(&full.m, 256, 511, GFP_ATOMIC), 0);
	EXPECT_EQ(netlbl_catmap_walkrng(full.m, 256), 511);

	Map far;
	ASSERT_EQ(netlbl_catmap_setbit(&far.m, 520, GFP_ATOMIC), 0);
	off = 100;
	EXPECT_EQ(netlbl_catmap_getlong(far.m, &off, &w), -EINVAL);
	EXPECT_EQ(off, 100u);
	off = 64;
	ASSERT_EQ(netlbl_catmap_getlong(far.m, &off, &w), 0);
	EXPECT_EQ(off, 512u);
	EXPECT_EQ(w, 1ul << 8);
	EXPECT_EQ(netlbl_catmap_setlong(&far.m, 65, 1, GFP_ATOMIC), -EINVAL);
	EXPECT_EQ(far.m->next, nullptr);
}

TEST(ZarIdaveCatmap, RangesTakeWholeWordsWhereTheyFit)
{
	Map none;
	EXPECT_EQ(netlbl_catmap_setrng(&none.m, 5, 4, GFP_ATOMIC), 0);
	EXPECT_EQ(none.m, nullptr);

	Map m;
	ASSERT_EQ(netlbl_catmap_setrng(&m.m, 0, 200, GFP_ATOMIC), 0);
	EXPECT_EQ(m.m->bitmap[0], ~0ULL);
	EXPECT_EQ(m.m->bitmap[1], ~0ULL);
	EXPECT_EQ(m.m->bitmap[2], ~0ULL);
	EXPECT_EQ(m.m->bitmap[3], (1ULL << 9) - 1);
	EXPECT_EQ(walked(m.m).size(), 201u);
	/* Bits already set stay set when a word is ORed in. */
	ASSERT_EQ(netlbl_catmap_setlong(&m.m, 192, 1ULL << 40, GFP_ATOMIC), 0);
	EXPECT_EQ(m.m->bitmap[3], ((1ULL << 9) - 1) | 1ULL << 40);
}

TEST(ZarIdaveBitmap, WalksAndSetsMostSignificantBitFirst)
{
	const struct {
		unsigned char bytes[2];
		u32 len, offset;
		u8 state;
		int want;
	} cases[] = {
		{{0x40, 0x00}, 16, 0, 1, 1},
		{{0x40, 0x00}, 16, 2, 1, -1},
		{{0x40, 0x00}, 16, 0, 0, 0},
		{{0xff, 0x01}, 16, 3, 1, 3},
		{{0xff, 0x01}, 16, 8, 1, 15},
		{{0xff, 0x01}, 15, 8, 1, -1}, /* the length cuts the last bit off */
		{{0xff, 0xfe}, 16, 0, 0, 15},
		{{0xff, 0x01}, 16, 16, 1, -1}, /* offset at the length */
		{{0xff, 0x01}, 16, 20, 0, -1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(netlbl_bitmap_walk(c.bytes, c.len, c.offset, c.state), c.want)
			<< std::hex << (int)c.bytes[0] << " " << (int)c.bytes[1] << std::dec << " from " << c.offset;

	unsigned char b[2] = {};
	netlbl_bitmap_setbit(b, 0, 1);
	netlbl_bitmap_setbit(b, 9, 1);
	EXPECT_EQ(b[0], 0x80);
	EXPECT_EQ(b[1], 0x40);
	netlbl_bitmap_setbit(b, 0, 0);
	EXPECT_EQ(b[0], 0x00);
	EXPECT_EQ(b[1], 0x40);
}

namespace {
int freed;
void count_free(const void *data)
{
	EXPECT_EQ(*static_cast<const int *>(data), 99);
	freed++;
}
} // namespace

TEST(ZarIdaveSecattr, DestroyReleasesWhatTheFlagsClaim)
{
	static int payload = 99;
	freed = 0;
	struct netlbl_hvk_cache *cache = netlbl_secattr_cache_alloc(GFP_ATOMIC);
	ASSERT_NE(cache, nullptr);
	cache->free = count_free;
	cache->data = &payload;
	refcount_inc(&cache->refcount); /* the protocol's label cache holds one */

	struct netlbl_hvk_secattr *a = netlbl_secattr_alloc(GFP_ATOMIC);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->flags, 0u);
	a->domain = kstrdup("net_t", GFP_ATOMIC);
	a->cache = cache;
	ASSERT_EQ(netlbl_catmap_setbit(&a->attr.mls.cat, 3, GFP_ATOMIC), 0);
	a->flags = NLBL_SECATTR_F_DOMAIN | NLBL_SECATTR_F_FREE_DOMAIN | NLBL_SECATTR_F_CACHE |
		   NLBL_SECATTR_F_MLS_CAT;
	netlbl_secattr_destroy(a);
	EXPECT_EQ(freed, 0); /* one reference is left */
	EXPECT_EQ(a->flags, 0u);
	netlbl_secattr_destroy(a); /* nothing is released twice */
	netlbl_secattr_free(a);
	netlbl_secattr_cache_free(cache);
	EXPECT_EQ(freed, 1);

	/* A domain the record does not own stays with its owner. */
	static char borrowed[] = "borrowed_t";
	struct netlbl_hvk_secattr b;
	netlbl_secattr_init(&b);
	b.domain = borrowed;
	b.flags = NLBL_SECATTR_F_DOMAIN;
	netlbl_secattr_destroy(&b);
	EXPECT_STREQ(borrowed, "borrowed_t");
}

} // namespace zaridave_secattr_test
