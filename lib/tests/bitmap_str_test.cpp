/*
 * Checks the conversion between bitmaps and text in both directions: range lists such as "0-3,8",
 * comma-separated hex chunks, and the cpumask wrappers over both. The parser tests run tables of
 * literal strings and compare the return code and, on success, the resulting bits. The printer
 * tests compare exact text, and a seeded random test feeds printed text back into the parsers. The
 * tests do not depend on each other, but the cpumask one changes the global nr_cpu_ids and puts it
 * back at its end.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <korvu/bitmap.h>
#include <korvu/cpumask.h>
#include <korvu/sprintf.h>

namespace bitmap_str_test {

namespace {

std::set<unsigned int> bits_of(const unsigned long *map, unsigned int nbits)
{
	std::set<unsigned int> out;
	unsigned int bit;
	for_each_set_bit(bit, map, nbits)
		out.insert(bit);
	return out;
}

TEST(BitmapParselist, Cases)
{
	// In "first-last:used/group" the first used bits of each group are taken: 10-15:2/4 splits
	// into 10-13 and 14-15 and gives 10, 11, 14, 15. Malformed text expects -EINVAL, a bit at or
	// past nbits -ERANGE, and a number too big for 32 bits -EOVERFLOW.
	struct {
		int nbits;
		const char *text;
		int err;
		std::set<unsigned int> bits;
	} cases[] = {
		{16, "0-3,8,10-15:2/4", 0, {0, 1, 2, 3, 8, 10, 11, 14, 15}},
		{8, "N", 0, {7}},
		{8, "all:1/2", 0, {0, 2, 4, 6}},
		{8, "AlL", 0, {0, 1, 2, 3, 4, 5, 6, 7}},
		{8, "0-7:2/3", 0, {0, 1, 3, 4, 6, 7}},
		{8, "2-N", 0, {2, 3, 4, 5, 6, 7}},
		{8, " 1 ,\t3\n5", 0, {1, 3}}, // a newline ends the list
		{200, "60-70,128,190-199", 0, {60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 128, 190, 191, 192, 193, 194, 195, 196, 197, 198, 199}},
		{8, "", 0, {}},
		{8, ",\n", 0, {}},
		{8, "5-3", -EINVAL, {}},
		{8, "0-8", -ERANGE, {}},
		{8, "8", -ERANGE, {}},
		{8, "4294967296", -EOVERFLOW, {}},
		{8, "0-4294967296", -EOVERFLOW, {}},
		{8, "1:2", -EINVAL, {}},
		{8, "0-3:1", -EINVAL, {}},
		{8, "0-3:2/0", -EINVAL, {}},
		{8, "0-7:3/2", -EINVAL, {}},
		{8, "x", -EINVAL, {}},
		{8, "-3", -EINVAL, {}},
		{8, "3-", -EINVAL, {}},
		{8, "3x", -EINVAL, {}},
		{8, "allx", -EINVAL, {}},
	};
	for (auto &c : cases) {
		unsigned long map[4];
		// Stale bits are planted first, so a parser that set bits without clearing the map would
		// fail, for instance on the empty string.
		memset(map, 0xa5, sizeof(map));
		int err = bitmap_parselist(c.text, map, c.nbits);
		EXPECT_EQ(err, c.err) << '"' << c.text << '"';
		if (!c.err) {
			EXPECT_EQ(bits_of(map, c.nbits), c.bits) << '"' << c.text << '"';
		}
	}
}

TEST(BitmapParse, Cases)
{
	// Text runs from the highest 32-bit chunk to the lowest, while words lists the lowest word
	// first. UINT_MAX as buflen leaves the end to the NUL or newline; a buflen of 2 cuts "ff00" to
	// "ff". Overflow is judged per chunk as well as by nbits: "1ffffffff" has nine digits in one
	// chunk and fails although 64 bits could hold it.
	struct {
		int nbits;
		const char *text;
		unsigned int buflen;
		int err;
		std::vector<unsigned long> words;
	} cases[] = {
		{64, "ff,00000000", UINT_MAX, 0, {0xff00000000UL}},
		{64, "ff", UINT_MAX, 0, {0xffUL}}, // the unwritten half is cleared
		{96, "1,00000002,00000003", UINT_MAX, 0, {0x0000000200000003UL, 1}},
		{64, " ,ff , 1\nffff", UINT_MAX, 0, {0xff00000001UL}},
		{64, "ff00", 2, 0, {0xffUL}},
		{64, "DeadBeef", UINT_MAX, 0, {0xdeadbeefUL}},
		{32, "", UINT_MAX, 0, {0}},
		{64, "1ffffffff", UINT_MAX, -EOVERFLOW, {}},
		{64, "1,2,3", UINT_MAX, -EOVERFLOW, {}},
		{8, "100", UINT_MAX, -EOVERFLOW, {}},
		{4, "1f", UINT_MAX, -EOVERFLOW, {}},
		{8, "xz", UINT_MAX, -EINVAL, {}},
		{64, "f-f", UINT_MAX, -EINVAL, {}},
	};
	for (auto &c : cases) {
		unsigned long map[2];
		memset(map, 0xa5, sizeof(map));
		int err = bitmap_parse(c.text, c.buflen, map, c.nbits);
		EXPECT_EQ(err, c.err) << '"' << c.text << '"';
		if (c.err)
			continue;
		for (size_t i = 0; i < c.words.size(); i++) {
			// Bits above nbits in the last word are left out of the comparison: with nbits 96,
			// word 0 is compared whole and word 1 only in its low 32 bits.
			unsigned long mask = (i + 1) * 64 <= (size_t)c.nbits ? ~0UL : BITMAP_LAST_WORD_MASK(c.nbits);
			EXPECT_EQ(map[i] & mask, c.words[i]) << '"' << c.text << "\" word " << i;
		}
	}
}

TEST(BitmapParse, UserCopies)
{
	unsigned long map = 0;
	// Not NUL-terminated: only ulen bytes count.
	const char hex[] = {'f', '0', 'f'};
	EXPECT_EQ(bitmap_parse_user(hex, 2, &map, 64), 0);
	EXPECT_EQ(map, 0xf0UL);
	const char list[] = {'1', '-', '3', '9'};
	// Three bytes read as "1-3", bits 1 to 3, hence 0xe; taking the fourth would make it "1-39".
	EXPECT_EQ(bitmap_parselist_user(list, 3, &map, 64), 0);
	EXPECT_EQ(map, 0xeUL);
}

TEST(BitmapPrint, Forms)
{
	unsigned long map = 0x32f; // bits 0-3, 5, 8-9 of 12
	char buf[64];

	snprintf(buf, sizeof(buf), "%*pb|%*pbl", 12, &map, 12, &map);
	EXPECT_STREQ(buf, "32f|0-3,5,8-9");
	// Bit 0 in the first word, bits 64 and 95 in the second; the middle hex chunk is empty but
	// must still be printed.
	unsigned long wide[2] = {0x1UL, 0x80000001UL};
	snprintf(buf, sizeof(buf), "%*pb|%*pbl", 96, wide, 96, wide);
	EXPECT_STREQ(buf, "80000001,00000000,00000001|0,64,95");
	snprintf(buf, sizeof(buf), "[%*pb][%*pbl]", 0, wide, 0, wide);
	EXPECT_STREQ(buf, "[][]");
}

TEST(BitmapPrint, RoundTrips)
{
	std::mt19937 rng(51);
	for (int round = 0; round < 300; round++) {
		int nbits = 1 + rng() % 300;
		std::vector<unsigned long> map(BITS_TO_LONGS(nbits)), back(map.size());
		int density = rng() % 100;
		for (int i = 0; i < nbits; i++)
			if ((int)(rng() % 100) < density)
				__set_bit(i, map.data());

		/* A page of its own: the printer stops at the end of the page. */
		alignas(4096) char text[8192];
		int len = bitmap_print_to_pagebuf(true, text, map.data(), nbits);
		// Even an empty map prints its newline, so the length is never zero.
		ASSERT_GT(len, 0);
		ASSERT_EQ(text[len - 1], '\n');
		ASSERT_EQ(bitmap_parselist(text, back.data(), nbits), 0) << text;
		ASSERT_TRUE(bitmap_equal(map.data(), back.data(), nbits)) << text;

		len = snprintf(text, sizeof(text), "%*pb\n", nbits, map.data());
		// Starting from all ones proves that the hex parser clears bits as well as setting them.
		std::fill(back.begin(), back.end(), ~0UL);
		ASSERT_EQ(bitmap_parse(text, len, back.data(), nbits), 0) << text;
		ASSERT_TRUE(bitmap_equal(map.data(), back.data(), nbits)) << text;
	}
}

TEST(BitmapPrint, PageBufferStopsAtThePageEnd)
{
	char *page = (char *)aligned_alloc(4096, 4096);
	std::vector<unsigned long> map(BITS_TO_LONGS(1000));
	for (int i = 0; i < 1000; i += 2)
		__set_bit(i, map.data());

	// Only 96 bytes remain from offset 4000 to the page end, so the list is cut to 95 characters
	// and a NUL.
	int len = bitmap_print_to_pagebuf(true, page + 4000, map.data(), 1000);
	EXPECT_EQ(len, 95);
	EXPECT_EQ(page[4095], '\0');
	EXPECT_EQ(std::string(page + 4000, 10), "0,2,4,6,8,");
	free(page);
}

TEST(BitmapPrint, ToBufInPieces)
{
	// The top run of the first word joins bits 64 and 65 of the second, giving one range 60-65.
	unsigned long map[2] = {0xf0f0f0f0f0f0f0f0UL, 0x3UL};
	char whole[256];
	int len = snprintf(whole, sizeof(whole), "%*pbl\n", 66, map);

	for (size_t piece : {1, 7, 64}) {
		std::string got;
		char buf[64];
		loff_t off = 0;
		for (;;) {
			// Each call returns the bytes copied from offset off; zero marks the end and is the
			// loop's only normal exit.
			int n = bitmap_print_list_to_buf(buf, map, 66, off, piece);
			ASSERT_GE(n, 0);
			if (n == 0)
				break;
			got.append(buf, n);
			off += n;
		}
		EXPECT_EQ(got, std::string(whole, len + 1)) << "piece " << piece; // NUL included
	}

	char buf[16];
	EXPECT_EQ(bitmap_print_list_to_buf(buf, map, 66, len + 1, sizeof(buf)), 0);
	EXPECT_EQ(bitmap_print_list_to_buf(buf, map, 66, len, sizeof(buf)), 1);
	// A piece carries no terminator of its own, so the 16 bytes are compared by length, not as a C
	// string.
	EXPECT_EQ(bitmap_print_bitmask_to_buf(buf, map, 66, 0, sizeof(buf)), 16);
	EXPECT_EQ(std::string(buf, 16), "3,f0f0f0f0,f0f0f");
	EXPECT_EQ(bitmap_print_to_buf(false, buf, map, 66, -1, sizeof(buf)), -EINVAL);
}

TEST(CpuList, RoundTripThroughTheMachineSize)
{
	unsigned int saved = nr_cpu_ids;
	// This bound sets both the highest CPU accepted (129) and the printed width: 130 bits make
	// five chunks, the top one holding two bits and so a single digit.
	nr_cpu_ids = 130;
	cpumask_var_t m;
	ASSERT_TRUE(zalloc_cpumask_var(&m, GFP_KERNEL));

	EXPECT_EQ(cpulist_parse("0-3,64,127-129", m), 0);
	EXPECT_EQ(cpumask_weight(m), 8u);
	/* A sysfs page: the printer writes up to the end of the page holding buf. */
	alignas(4096) char buf[4096];
	cpumap_print_to_pagebuf(true, buf, m);
	EXPECT_STREQ(buf, "0-3,64,127-129\n");
	cpumap_print_to_pagebuf(false, buf, m);
	EXPECT_STREQ(buf, "3,80000000,00000001,00000000,0000000f\n");
	EXPECT_EQ(cpumask_parse(buf, m), 0);
	EXPECT_EQ(cpumask_weight(m), 8u);

	EXPECT_EQ(cpulist_parse("130", m), -ERANGE); // beyond nr_cpu_ids
	EXPECT_EQ(cpulist_parse("", m), 0);
	EXPECT_TRUE(cpumask_empty(m));
	cpumap_print_to_pagebuf(true, buf, m);
	EXPECT_STREQ(buf, "\n");

	free_cpumask_var(m);
	nr_cpu_ids = saved;
}

} // namespace

} // namespace bitmap_str_test
