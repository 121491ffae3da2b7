/*
 * Exercises the sparse bitmap that holds category and type sets, checking it against std::set
 * models, exact stored bytes and deliberately damaged input. A bitmap is a linked list of 384-bit
 * nodes made of 64-bit words, and its high bit is the end of the last node, not the highest bit
 * set. Two helpers serve the tests: one fills a map, the other walks the nodes and checks the form
 * that each operation has to preserve. The last tests carry sets over to the network category
 * maps, whose nodes have another size, and back.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include <host/log_capture.h>

#include <korvu/gfp.h>
#include <korvu/zaridave.h>

#include "../ss/ebitmap.h"
#include "sekorvu_test.h"

namespace {

// Starts with an empty map and destroys it at scope end. Copying is deleted because both copies
// would free the same nodes.
struct Ebitmap {
	struct ebitmap e {};
	Ebitmap() { sekorvu_test_caches(); }
	~Ebitmap() { ebitmap_destroy(&e); }
	Ebitmap(const Ebitmap &) = delete;
};

// Returns void because the fatal assertions of the test library need that. A failure here leaves
// only this helper; the calling test goes on.
void set_all(struct ebitmap *e, const std::vector<uint32_t> &bits)
{
	for (uint32_t b : bits)
		ASSERT_EQ(ebitmap_set_bit(e, b, 1), 0);
}

/* The node list's invariants: aligned, ascending, never an empty node, and
 * highbit at the end of the last node. */
void check_form(const struct ebitmap *e)
{
	uint32_t prev_end = 0;
	const struct ebitmap_node *last = nullptr;
	for (const struct ebitmap_node *n = e->node; n; n = n->next) {
		EXPECT_EQ(n->startbit % EBITMAP_SIZE, 0u);
		// Starting at or after the previous end rules out both wrong order and overlap, and so two
		// nodes for the same region.
		EXPECT_GE(n->startbit, prev_end);
		bool any = false;
		for (uint64_t w : n->maps)
			any |= w != 0;
		EXPECT_TRUE(any) << "empty node at " << n->startbit;
		prev_end = n->startbit + EBITMAP_SIZE;
		last = n;
	}
	EXPECT_EQ(e->highbit, last ? last->startbit + EBITMAP_SIZE : 0u);
}

TEST(Ebitmap, RandomSetsAgreeWithAModelInEveryOperation)
{
	std::mt19937 rng(1234);
	for (int round = 0; round < 40; round++) {
		Ebitmap a, b;
		std::set<uint32_t> ma, mb;
		/* Clustered numbers in a few regions, so that nodes fill, empty
		 * and reappear. */
		auto pick = [&] { return (rng() % 4) * 1000 + rng() % 900; };
		for (int step = 0; step < 300; step++) {
			uint32_t bit = pick();
			// Two steps in three set a bit and one clears it, so sets grow while nodes still
			// become empty and have to be unlinked.
			int value = rng() % 3 != 0;
			ASSERT_EQ(ebitmap_set_bit(&a.e, bit, value), 0);
			if (value)
				ma.insert(bit);
			else
				ma.erase(bit);
			if (rng() % 2) {
				uint32_t bb = pick();
				ASSERT_EQ(ebitmap_set_bit(&b.e, bb, 1), 0);
				mb.insert(bb);
			}
			check_form(&a.e);
			ASSERT_EQ(bits_of(&a.e), ma);
		}
		// The largest number drawn is 3 * 1000 + 899 = 3899, so the scan also asks for bits past
		// the end of the map.
		for (uint32_t bit = 0; bit < 4000; bit++)
			ASSERT_EQ(ebitmap_get_bit(&a.e, bit), (int)ma.count(bit)) << bit;

		Ebitmap copy;
		ASSERT_EQ(ebitmap_cpy(&copy.e, &a.e), 0);
		// Unlike strcmp, this comparison returns 1 for equal maps.
		EXPECT_EQ(ebitmap_cmp(&copy.e, &a.e), 1);
		EXPECT_EQ(ebitmap_hash(&copy.e, 7), ebitmap_hash(&a.e, 7));
		EXPECT_EQ(ebitmap_cmp(&a.e, &b.e), ma == mb ? 1 : 0);

		Ebitmap both;
		ASSERT_EQ(ebitmap_and(&both.e, &a.e, &b.e), 0);
		std::set<uint32_t> mboth;
		for (uint32_t x : ma)
			if (mb.count(x))
				mboth.insert(x);
		check_form(&both.e);
		EXPECT_EQ(bits_of(&both.e), mboth);
		// Asks whether the first map holds every bit of the second; a last argument of 0 sets no
		// upper bound.
		EXPECT_EQ(ebitmap_contains(&a.e, &both.e, 0), 1);
		EXPECT_EQ(ebitmap_contains(&b.e, &both.e, 0), 1);
		bool a_has_b = std::includes(ma.begin(), ma.end(), mb.begin(), mb.end());
		EXPECT_EQ(ebitmap_contains(&a.e, &b.e, 0), a_has_b ? 1 : 0);

		/* The stored form reads back as the same set and the same nodes. */
		std::vector<char> buf(16 + 12 * 4000);
		struct policy_file out = {buf.data(), buf.size()};
		ASSERT_EQ(ebitmap_write(&a.e, &out), 0);
		// Only the bytes actually written are offered, so the length of 0 after the read shows
		// that the reader consumed exactly what the writer produced.
		struct policy_file in = {buf.data(), buf.size() - out.len};
		Ebitmap back;
		ASSERT_EQ(ebitmap_read(&back.e, &in), 0);
		EXPECT_EQ(in.len, 0u);
		EXPECT_EQ(ebitmap_cmp(&back.e, &a.e), 1);
	}
}

TEST(Ebitmap, WritesTheSixtyFourBitRoundedEndAndReadsBackTheNodeEnd)
{
	Ebitmap e;
	set_all(&e.e, {5, 700});
	std::vector<char> buf(64);
	struct policy_file out = {buf.data(), buf.size()};
	ASSERT_EQ(ebitmap_write(&e.e, &out), 0);

	Bytes want;
	// A header of unit, high bit and record count, then a start bit and a word per record. Bit 700
	// is bit 60 of the word at 640, and that word ends at 704, the stored high bit. In memory the
	// node covers 384 to 767, so reading it back gives 768.
	want.u32(64).u32(704).u32(2).u32(0).u64(1ULL << 5).u32(640).u64(1ULL << 60);
	ASSERT_EQ(buf.size() - out.len, want.size());
	EXPECT_EQ(0, memcmp(buf.data(), want.data().data(), want.size()));

	Ebitmap back;
	struct policy_file in = want.file();
	ASSERT_EQ(ebitmap_read(&back.e, &in), 0);
	EXPECT_EQ(back.e.highbit, 768u);
	ASSERT_NE(back.e.node, nullptr);
	EXPECT_EQ(back.e.node->startbit, 0u);
	ASSERT_NE(back.e.node->next, nullptr);
	EXPECT_EQ(back.e.node->next->startbit, 384u);
	EXPECT_EQ(bits_of(&back.e), (std::set<uint32_t>{5, 700}));

	/* Writing stops at the first record that does not fit. */
	for (size_t room : {0ul, 11ul, 12ul, 23ul, 35ul}) {
		// The full form takes 12 + 2 * 12 = 36 bytes. Room for 0 or 11 cuts the header, 12 or 23
		// the first record, and 35 the second.
		struct policy_file small = {buf.data(), room};
		EXPECT_EQ(ebitmap_write(&e.e, &small), -EINVAL) << room;
	}
	Ebitmap empty;
	struct policy_file header = {buf.data(), 12};
	EXPECT_EQ(ebitmap_write(&empty.e, &header), 0);
	EXPECT_EQ(0, memcmp(buf.data(), Bytes().u32(64).u32(0).u32(0).data().data(), 12));
}

struct ReadCase {
	const char *what;
	Bytes stored;
	int rc;
	const char *message; /* nullptr: nothing printed */
	std::set<uint32_t> bits;
	uint32_t highbit;
	// Checked for each successful read; for a failed one only when it is not 0.
	size_t left; /* bytes the read leaves unconsumed */
};

TEST(Ebitmap, ReaderAcceptsAndRefusesStoredMaps)
{
	// The stored high bit is rounded up to whole nodes: 1 becomes 384 and 800 becomes 1152. The
	// last word of a 384-bit map may start at 320, hence the limit in that message. Words within a
	// node may come out of order, as 128 then 64 do, but one at the node's own start is refused
	// once the node exists, as with 64 then 0.
	const ReadCase cases[] = {
		{"high bit 0 is empty whatever the count", Bytes().u32(64).u32(0).u32(5).u32(0).u64(1), 0,
		 nullptr, {}, 0, 12},
		{"short header", Bytes().u32(64).u32(64), -EINVAL, nullptr, {}, 0, 8},
		{"wrong map unit", Bytes().u32(32).u32(64).u32(1), -EINVAL,
		 "SEKorvu: ebitmap: map size 32 does not match my size 64 (high bit was 64)\n", {}, 0, 0},
		{"count 0 with a high bit", Bytes().u32(64).u32(64).u32(0), -EINVAL, nullptr, {}, 0, 0},
		{"high bit 1 rounds to one node", Bytes().u32(64).u32(1).u32(1).u32(0).u64(3), 0, nullptr,
		 {0, 1}, 384, 0},
		{"record beyond the end", Bytes().u32(64).u32(1).u32(2).u32(0).u64(3).u32(384).u64(1), -EINVAL,
		 "SEKorvu: ebitmap start bit (384) is beyond the end of the bitmap (320)\n", {}, 0, 0},
		{"start bit off the word", Bytes().u32(64).u32(128).u32(1).u32(32).u64(1), -EINVAL,
		 "SEKorvu: ebitmap start bit (32) is not a multiple of the map unit size (64)\n", {}, 0, 0},
		{"descending within a node", Bytes().u32(64).u32(192).u32(2).u32(128).u64(1).u32(64).u64(2), 0,
		 nullptr, {128, 65}, 384, 0},
		{"repeated node start", Bytes().u32(64).u32(192).u32(2).u32(64).u64(1).u32(0).u64(2), -EINVAL,
		 "SEKorvu: ebitmap: start bit 0 comes after start bit 0\n", {}, 0, 0},
		{"empty word", Bytes().u32(64).u32(64).u32(1).u32(0).u64(0), -EINVAL,
		 "SEKorvu: ebitmap: empty map\n", {}, 0, 0},
		{"truncated start bit", Bytes().u32(64).u32(64).u32(2).u32(0).u64(1), -EINVAL,
		 "SEKorvu: ebitmap: truncated map\n", {}, 0, 0},
		{"truncated word", Bytes().u32(64).u32(64).u32(1).u32(0).u32(1), -EINVAL,
		 "SEKorvu: ebitmap: truncated map\n", {}, 0, 0},
		{"high bit past the last node", Bytes().u32(64).u32(800).u32(1).u32(0).u64(1), -EINVAL,
		 "SEKorvu: ebitmap: high bit 1152 is not equal to the expected value 384\n", {}, 0, 0},
	};
	for (const ReadCase &c : cases) {
		SCOPED_TRACE(c.what);
		Bytes stored = c.stored;
		struct policy_file fp = stored.file();
		Ebitmap e;
		LogCapture log;
		EXPECT_EQ(ebitmap_read(&e.e, &fp), c.rc);
		if (c.message)
			EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
		else
			EXPECT_EQ(log.text().find("SEKorvu"), std::string::npos) << log.text();
		EXPECT_EQ(bits_of(&e.e), c.bits);
		EXPECT_EQ(e.e.highbit, c.highbit);
		// A refused map must come back empty, even when some records were already read into nodes.
		if (c.rc)
			EXPECT_EQ(e.e.node, nullptr);
		else
			EXPECT_EQ(fp.len, c.left);
		if (c.left && c.rc)
			EXPECT_EQ(fp.len, c.left);
	}
}

TEST(Ebitmap, ClearingTheLastNodesBitLowersTheHighBit)
{
	Ebitmap e;
	// The bits fall into nodes starting at 0, 384 and 768, so the high bit is 768 + 384 = 1152.
	// Removing the last node lowers it to 768, while removing the first only moves the head of the
	// list.
	set_all(&e.e, {3, 400, 1000});
	EXPECT_EQ(e.e.highbit, 1152u);
	ASSERT_EQ(ebitmap_set_bit(&e.e, 1000, 0), 0);
	EXPECT_EQ(e.e.highbit, 768u);
	ASSERT_EQ(ebitmap_set_bit(&e.e, 3, 0), 0);
	EXPECT_EQ(e.e.highbit, 768u);
	EXPECT_EQ(e.e.node->startbit, 384u);
	ASSERT_EQ(ebitmap_set_bit(&e.e, 400, 0), 0);
	EXPECT_EQ(e.e.highbit, 0u);
	EXPECT_EQ(e.e.node, nullptr);
	/* Clearing a bit no node covers changes nothing. */
	ASSERT_EQ(ebitmap_set_bit(&e.e, 9, 0), 0);
	EXPECT_EQ(e.e.node, nullptr);
}

TEST(Ebitmap, ContainmentHonoursTheUpperBound)
{
	Ebitmap big, small;
	set_all(&big.e, {1, 1024, 2000});
	set_all(&small.e, {1024});
	EXPECT_EQ(ebitmap_contains(&big.e, &small.e, 0), 1);
	// The bound applies to the highest bit set in the smaller map, here 1024, and is inclusive:
	// 1023 refuses it and 1024 lets it pass. The node end of 1152 plays no part.
	EXPECT_EQ(ebitmap_contains(&big.e, &small.e, 1023), 0);
	EXPECT_EQ(ebitmap_contains(&big.e, &small.e, 1024), 1);
	EXPECT_EQ(ebitmap_contains(&small.e, &big.e, 0), 0);
	Ebitmap empty;
	EXPECT_EQ(ebitmap_contains(&small.e, &empty.e, 5), 1);
	EXPECT_EQ(ebitmap_contains(&empty.e, &small.e, 0), 0);
}

TEST(Ebitmap, BitAtTheHighBitIsClearAndEmptySetsStillHash)
{
	Ebitmap e;
	// The last bit of the first node, so the high bit is 384 and asking for it is already out of
	// range.
	set_all(&e.e, {383});
	EXPECT_EQ(ebitmap_get_bit(&e.e, 383), 1);
	EXPECT_EQ(ebitmap_get_bit(&e.e, e.e.highbit), 0);
	EXPECT_EQ(ebitmap_get_bit(&e.e, 1u << 20), 0);

	Ebitmap empty;
	// An empty map must still change the running hash rather than hand the seed back.
	EXPECT_NE(ebitmap_hash(&empty.e, 1), 1u);
	EXPECT_NE(ebitmap_hash(&empty.e, 1), ebitmap_hash(&e.e, 1));
	ebitmap_destroy(nullptr);
}

} // namespace

/* Category maps of labelled networking carry the same bits in 256-bit
 * nodes: a set goes there and back unchanged, whatever its node edges. */
TEST(Ebitmap, NetworkCategoryMapsRoundTrip)
{
	std::vector<uint32_t> stepped;
	// A step of 7 shares no factor with the word or node sizes, so the bits land at shifting
	// offsets on both sides of node edges.
	for (uint32_t b = 3; b < 1500; b += 7)
		stepped.push_back(b);
	const std::vector<std::vector<uint32_t>> sets = {
		{},	     {0},	   {63, 64},	{255, 256}, {383, 384}, {5, 700},
		{767, 768, 1023}, {10000}, stepped,
	};
	for (const auto &bits : sets) {
		Ebitmap in, back;
		set_all(&in.e, bits);
		struct netlbl_hvk_catmap *map = nullptr;
		/* An earlier map in the pointer is replaced, not added to. */
		ASSERT_EQ(netlbl_catmap_setbit(&map, 2, GFP_ATOMIC), 0);
		ASSERT_EQ(ebitmap_netlbl_export(&in.e, &map), 0);
		std::set<uint32_t> exported;
		// The walk returns the next set bit at or after the given position and a negative value
		// when there is none, so each search starts one past the last hit.
		for (int c = netlbl_catmap_walk(map, 0); c >= 0; c = netlbl_catmap_walk(map, (u32)c + 1))
			exported.insert((uint32_t)c);
		const std::set<uint32_t> want(bits.begin(), bits.end());
		EXPECT_EQ(exported, want);
		// An empty set exports as a null pointer, which the import below must accept as an empty
		// map.
		EXPECT_EQ(map == nullptr, bits.empty());

		ASSERT_EQ(ebitmap_netlbl_import(&back.e, map), 0);
		check_form(&back.e);
		EXPECT_EQ(bits_of(&back.e), want);
		EXPECT_TRUE(ebitmap_cmp(&in.e, &back.e));
		netlbl_catmap_free(map);
	}
}

/* A map whose nodes hold zero words, as the protocols' setters may leave
 * them, imports without empty nodes. */
TEST(Ebitmap, NetworkCategoryMapWithZeroWordsImportsCompactly)
{
	struct netlbl_hvk_catmap *map = nullptr;
	ASSERT_EQ(netlbl_catmap_setlong(&map, 256, 0, GFP_ATOMIC), 0);
	ASSERT_EQ(netlbl_catmap_setlong(&map, 1024, 0, GFP_ATOMIC), 0);
	// Only this bit is set. It lies in the word from 1088 to 1151, beside the zero word at 1024,
	// and in the bitmap node from 768 to 1151, which gives the high bit of 1152.
	ASSERT_EQ(netlbl_catmap_setbit(&map, 1100, GFP_ATOMIC), 0);
	Ebitmap e;
	ASSERT_EQ(ebitmap_set_bit(&e.e, 9, 1), 0); /* emptied first */
	ASSERT_EQ(ebitmap_netlbl_import(&e.e, map), 0);
	check_form(&e.e);
	EXPECT_EQ(bits_of(&e.e), std::set<uint32_t>({1100}));
	EXPECT_EQ(e.e.highbit, 1152u);
	netlbl_catmap_free(map);

	Ebitmap none;
	ASSERT_EQ(ebitmap_netlbl_import(&none.e, nullptr), 0);
	EXPECT_EQ(none.e.node, nullptr);
	EXPECT_EQ(none.e.highbit, 0u);
}
