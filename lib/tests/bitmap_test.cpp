/*
 * Checks the bit searches and bitmap operations against a plain bit-by-bit model. Map keeps the
 * packed words and a vector of bools side by side; randomize fills both alike, a test runs the
 * real operation on the words, works out the expected answer from the model, and compares the two
 * below the size. Hand-worked constants cover cases such as remapping, zero-area search and array
 * conversion. The random generators have fixed seeds, so a failing case comes back on the next
 * run.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <korvu/bitmap.h>

namespace bitmap_test {

namespace {

// A bitmap with its model: the bits below nbits, plus deliberate garbage in
// the tail of the last word so that every operation that must ignore the
// tail is seen to ignore it.
struct Map {
	unsigned int nbits;
	// Holds one word more than the bitmap needs, which serves as a guard for writes past the end:
	// 64 bits get two words, 65 bits get three.
	std::vector<unsigned long> words;
	// Not tied to words: a test that changes the map through an operation has to apply the same
	// change here before comparing.
	std::vector<bool> model;

	explicit Map(unsigned int n) : nbits(n), words(BITS_TO_LONGS(n) + 1), model(n) {}

	unsigned long *w() { return words.data(); }
	const unsigned long *w() const { return words.data(); }

	void randomize(std::mt19937 &rng, unsigned int permille, bool tail_garbage = true)
	{
		std::fill(words.begin(), words.end(), 0);
		for (unsigned int i = 0; i < nbits; i++) {
			// The density is exact at both ends: 0 sets no bit and 1000 sets all of them.
			model[i] = rng() % 1000 < permille;
			if (model[i])
				__set_bit(i, w());
		}
		// With nbits 33, bits 33 to 63 of the first word become ones. A size that is a multiple of
		// 64 has no tail, and the index would then name the guard word.
		if (tail_garbage && nbits % BITS_PER_LONG)
			words[nbits / BITS_PER_LONG] |= ~BITMAP_LAST_WORD_MASK(nbits);
	}

	std::vector<bool> bits() const
	{
		std::vector<bool> out(nbits);
		for (unsigned int i = 0; i < nbits; i++)
			out[i] = test_bit(i, w());
		return out;
	}

	bool tail_clear() const
	{
		// The multiple-of-64 case returns early because the indexed word would be the guard, not
		// part of the map.
		return nbits % BITS_PER_LONG == 0 ||
		       !(words[nbits / BITS_PER_LONG] & ~BITMAP_LAST_WORD_MASK(nbits));
	}
};

// Returns the size when nothing matches or start is already past the end, the same "not found"
// answer the real searches give, so results can be compared directly.
unsigned long model_next(const std::vector<bool> &m, unsigned long start, bool value)
{
	for (unsigned long i = start; i < m.size(); i++)
		if (m[i] == value)
			return i;
	return m.size();
}

// Sizes around word boundaries and a few larger ones.
const unsigned int kSizes[] = {1, 2, 31, 32, 33, 63, 64, 65, 127, 128, 129, 191, 200, 256, 300};

TEST(FindBit, SearchesMatchModel)
{
	std::mt19937 rng(5);
	for (unsigned int size : kSizes) {
		// 0 and 1000 exercise the not-found answers, while 5 and 995 leave long uniform runs that
		// make a search cross whole words.
		for (unsigned int permille : {0u, 5u, 100u, 500u, 995u, 1000u}) {
			Map a(size), b(size), c(size);
			a.randomize(rng, permille);
			b.randomize(rng, 500);
			c.randomize(rng, 500);
			// The trailing underscores are needed because "and" and "or" are operator tokens in
			// C++.
			std::vector<bool> and_(size), andnot(size), or_(size), and_and(size), aan(size);
			for (unsigned int i = 0; i < size; i++) {
				and_[i] = a.model[i] && b.model[i];
				andnot[i] = a.model[i] && !b.model[i];
				or_[i] = a.model[i] || b.model[i];
				and_and[i] = and_[i] && c.model[i];
				aan[i] = and_[i] && !c.model[i];
			}
			SCOPED_TRACE(testing::Message() << "size " << size << " density " << permille);

			// The tail of a is all ones, so a search that forgot to clamp would show here: at size
			// 33 and density 0 it could return a tail bit instead of 33.
			EXPECT_EQ(find_first_bit(a.w(), size), model_next(a.model, 0, true));
			EXPECT_EQ(find_first_zero_bit(a.w(), size), model_next(a.model, 0, false));
			EXPECT_EQ(find_first_and_bit(a.w(), b.w(), size), model_next(and_, 0, true));
			EXPECT_EQ(find_first_and_and_bit(a.w(), b.w(), c.w(), size),
				  model_next(and_and, 0, true));
			// Runs on to size + 1, so starts at the size and beyond it must also return the size.
			for (unsigned long s = 0; s <= size + 1; s++) {
				EXPECT_EQ(find_next_bit(a.w(), size, s), model_next(a.model, s, true));
				EXPECT_EQ(find_next_zero_bit(a.w(), size, s), model_next(a.model, s, false));
				EXPECT_EQ(find_next_and_bit(a.w(), b.w(), size, s), model_next(and_, s, true));
				EXPECT_EQ(find_next_andnot_bit(a.w(), b.w(), size, s),
					  model_next(andnot, s, true));
				EXPECT_EQ(find_next_or_bit(a.w(), b.w(), size, s), model_next(or_, s, true));
			}

			unsigned long last = size;
			// The decrement happens after the test, so the body sees size - 1 down to 0 without
			// the unsigned index wrapping. If no bit is set, last stays at size.
			for (unsigned long i = size; i-- > 0;)
				if (a.model[i]) {
					last = i;
					break;
				}
			EXPECT_EQ(find_last_bit(a.w(), size), last);

			// Every set bit is found as its ordinal; one past the weight is not.
			auto check_nth = [&](const std::vector<bool> &m, auto nth) {
				// Ordinals count from zero, so after the loop n equals the number of set bits and
				// is itself the first ordinal that must fail.
				unsigned long n = 0;
				for (unsigned long i = 0; i < size; i++) {
					if (m[i]) {
						EXPECT_EQ(nth(n++), i);
					}
				}
				// Only a result at or above size is demanded for a missing ordinal, not size
				// itself. The second probe, 70 further on, exceeds what one 64-bit word could
				// hold.
				EXPECT_GE(nth(n), size);
				EXPECT_GE(nth(n + 70), size);
			};
			check_nth(a.model, [&](unsigned long n) { return find_nth_bit(a.w(), size, n); });
			check_nth(and_, [&](unsigned long n) { return find_nth_and_bit(a.w(), b.w(), size, n); });
			check_nth(andnot,
				  [&](unsigned long n) { return find_nth_andnot_bit(a.w(), b.w(), size, n); });
			check_nth(aan, [&](unsigned long n) {
				return find_nth_and_andnot_bit(a.w(), b.w(), c.w(), size, n);
			});
		}
	}
}

// The inline one-word forms must agree with the out-of-line searches.
TEST(FindBit, ConstantSizeFormsAgree)
{
	// Bits 0, 40 and 63 are set.
	unsigned long w = 0x8000000000000001UL | (1UL << 40);
	// Here 40 means "not found", since bit 40 lies outside a size of 40; on the next line the same
	// number is the bit itself.
	EXPECT_EQ(find_next_bit(&w, 40, 1), 40u);
	EXPECT_EQ(find_next_bit(&w, 41, 1), 40u);
	EXPECT_EQ(find_next_bit(&w, 64, 41), 63u);
	EXPECT_EQ(find_next_zero_bit(&w, 64, 0), 1u);
	EXPECT_EQ(find_last_bit(&w, 63), 40u);
	EXPECT_EQ(find_first_bit(&w, 1), 0u);
	EXPECT_EQ(find_nth_bit(&w, 64, 2), 63u);
	EXPECT_EQ(find_nth_bit(&w, 64, 3), 64u);
	unsigned long full = ~0UL;
	EXPECT_EQ(find_first_zero_bit(&full, 64), 64u);
}

TEST(FindBit, EdgeCases)
{
	// A start at the size must not read the (absent) memory.
	EXPECT_EQ(_find_next_bit(nullptr, 100, 100), 100u);
	// A start far past the end returns the size, 100, and not the start.
	EXPECT_EQ(_find_next_zero_bit(nullptr, 100, 250), 100u);
	EXPECT_EQ(_find_first_bit(nullptr, 0), 0u);
	unsigned long empty[3] = {};
	EXPECT_EQ(_find_last_bit(empty, 150), 150u);
	// Bit 64 is the only one set, so ordinal 1 does not exist at either size below.
	unsigned long one[2] = {0, 1};
	EXPECT_EQ(__find_nth_bit(one, 65, 1), 65u);
	EXPECT_GE(__find_nth_bit(one, 128, 1), 128u);
}

TEST(FindBit, Clump8)
{
	// Set bytes are at bit offsets 0 and 48, and at 72 in the second word, where 0x3c00 has its
	// bits in byte 1.
	unsigned long map[2] = {0x00ff0000000000a5UL, 0x3c00UL};
	std::vector<std::pair<unsigned long, unsigned long>> got;
	unsigned long start, clump;

	for_each_set_clump8(start, clump, map, 128)
		got.push_back({start, clump});
	std::vector<std::pair<unsigned long, unsigned long>> want = {{0, 0xa5}, {48, 0xff}, {72, 0x3c}};
	EXPECT_EQ(got, want);
	// The next set bit from 73 is 74, and its group starts at 72.
	EXPECT_EQ(find_next_clump8(&clump, map, 128, 73), 72u); // rounded down to its group
	EXPECT_EQ(find_next_clump8(&clump, map, 128, 80), 128u);
}

TEST(Bitmap, CombinationsMatchModel)
{
	std::mt19937 rng(9);
	for (unsigned int size : kSizes) {
		for (int round = 0; round < 20; round++) {
			Map a(size), b(size), c(size), dst(size);
			a.randomize(rng, rng() % 1000);
			b.randomize(rng, rng() % 1000);
			c.randomize(rng, rng() % 1000);
			if (round == 0) { // identical below the size, different tails
				// The XOR below turns b's tail from ones to zeros, so the last words differ while
				// the bits below the size match; equality and subset must still hold.
				b.words = a.words;
				b.model = a.model;
				if (size % BITS_PER_LONG)
					b.words[size / BITS_PER_LONG] ^= ~BITMAP_LAST_WORD_MASK(size);
			}
			SCOPED_TRACE(testing::Message() << "size " << size << " round " << round);

			// The "all bits" properties start true and are narrowed with &=, the "some bit" ones
			// start false and are widened with |=.
			bool any_and = false, any_andnot = false, equal = true, subset = true,
			     intersects = false, or_equal = true;
			unsigned int w = 0, w_and = 0, w_andnot = 0;
			for (unsigned int i = 0; i < size; i++) {
				any_and |= a.model[i] && b.model[i];
				any_andnot |= a.model[i] && !b.model[i];
				equal &= a.model[i] == b.model[i];
				subset &= !a.model[i] || b.model[i];
				intersects |= a.model[i] && b.model[i];
				or_equal &= (a.model[i] || b.model[i]) == c.model[i];
				w += a.model[i];
				w_and += a.model[i] && b.model[i];
				w_andnot += a.model[i] && !b.model[i];
			}
			EXPECT_EQ(bitmap_equal(a.w(), b.w(), size), equal);
			EXPECT_EQ(bitmap_subset(a.w(), b.w(), size), subset);
			EXPECT_EQ(bitmap_intersects(a.w(), b.w(), size), intersects);
			EXPECT_EQ(bitmap_or_equal(a.w(), b.w(), c.w(), size), or_equal);
			EXPECT_EQ(bitmap_weight(a.w(), size), w);
			EXPECT_EQ(bitmap_weight_and(a.w(), b.w(), size), w_and);
			EXPECT_EQ(bitmap_weight_andnot(a.w(), b.w(), size), w_andnot);
			EXPECT_EQ(bitmap_empty(a.w(), size), w == 0);
			EXPECT_EQ(bitmap_full(a.w(), size), w == size);

			// Compares dst with the expected value f(i) for each bit below the size. The ASSERT
			// leaves only this lambda on a mismatch; the test itself goes on.
			auto expect_bits = [&](auto f) {
				std::vector<bool> got = dst.bits();
				for (unsigned int i = 0; i < size; i++)
					ASSERT_EQ(got[i], f(i)) << "bit " << i;
			};
			// The return value tells whether the result has a set bit below the size, so ones in
			// both tails must not count.
			EXPECT_EQ(bitmap_and(dst.w(), a.w(), b.w(), size), any_and);
			expect_bits([&](unsigned i) { return a.model[i] && b.model[i]; });
			EXPECT_TRUE(dst.tail_clear());
			EXPECT_EQ(bitmap_andnot(dst.w(), a.w(), b.w(), size), any_andnot);
			expect_bits([&](unsigned i) { return a.model[i] && !b.model[i]; });
			EXPECT_TRUE(dst.tail_clear());
			// From here on only bits below the size are compared; a clear tail is checked for the
			// and and andnot results alone.
			bitmap_or(dst.w(), a.w(), b.w(), size);
			expect_bits([&](unsigned i) { return a.model[i] || b.model[i]; });
			bitmap_xor(dst.w(), a.w(), b.w(), size);
			expect_bits([&](unsigned i) { return a.model[i] != b.model[i]; });
			bitmap_complement(dst.w(), a.w(), size);
			expect_bits([&](unsigned i) { return !a.model[i]; });
			// The last map is the selector: where c has a one the bit comes from b, elsewhere from
			// a.
			bitmap_replace(dst.w(), a.w(), b.w(), c.w(), size);
			expect_bits([&](unsigned i) { return c.model[i] ? b.model[i] : a.model[i]; });
		}
	}
}

TEST(Bitmap, RangesCrossingWordsMatchModel)
{
	std::mt19937 rng(3);
	for (int round = 0; round < 2000; round++) {
		unsigned int size = 1 + rng() % 300;
		Map m(size);
		// The tail starts clear so that tail_clear afterwards reveals a range operation that ran
		// past the size.
		m.randomize(rng, rng() % 1000, false);
		unsigned int start = rng() % size;
		// Can be zero or reach exactly to the end: with size 100 and start 60 it lies between 0
		// and 40.
		unsigned int len = rng() % (size - start + 1);
		bool set = rng() & 1;
		std::vector<unsigned long> before = m.words;

		if (set)
			bitmap_set(m.w(), start, len);
		else
			bitmap_clear(m.w(), start, len);
		for (unsigned int i = start; i < start + len; i++)
			m.model[i] = set;
		ASSERT_EQ(m.bits(), m.model) << "start " << start << " len " << len << " size " << size;
		ASSERT_TRUE(m.tail_clear());
		ASSERT_EQ(m.words.back(), before.back()); // the word past the map is untouched
	}
}

TEST(Bitmap, ShiftsMatchModel)
{
	std::mt19937 rng(4);
	for (unsigned int size : kSizes) {
		// Covers no shift, shifts within a word, by whole words and across them, and shifts of at
		// least the size, which must empty the map.
		for (unsigned int shift : {0u, 1u, 7u, 63u, 64u, 65u, 130u, size - 1, size, size + 70}) {
			Map src(size), dst(size);
			src.randomize(rng, 500);
			dst.words.back() = 0x5a5a; // guard word past the map
			SCOPED_TRACE(testing::Message() << "size " << size << " shift " << shift);

			bitmap_shift_right(dst.w(), src.w(), shift, size);
			std::vector<bool> got = dst.bits();
			// Bit k comes from bit k + shift. The bound is tested first so the model is not read
			// past its end.
			for (unsigned int k = 0; k < size; k++)
				ASSERT_EQ(got[k], k + (unsigned long)shift < size && src.model[k + shift]) << k;
			EXPECT_TRUE(dst.tail_clear()); // the source's tail never shifts in

			bitmap_shift_left(dst.w(), src.w(), shift, size);
			got = dst.bits();
			// Testing k >= shift first matters because the unsigned difference would otherwise
			// wrap.
			for (unsigned int k = 0; k < size; k++)
				ASSERT_EQ(got[k], k >= shift && src.model[k - shift]) << k;
			EXPECT_EQ(dst.words.back(), 0x5a5aUL);

			// In place gives the same result.
			std::vector<unsigned long> copy = src.words;
			bitmap_shift_right(copy.data(), copy.data(), shift, size);
			// The left shift overwrote dst, so the right shift is computed again as the reference
			// for the in-place one.
			bitmap_shift_right(dst.w(), src.w(), shift, size);
			EXPECT_TRUE(bitmap_equal(copy.data(), dst.w(), size));
		}
	}
}

TEST(Bitmap, CutMatchesModel)
{
	std::mt19937 rng(6);
	for (int round = 0; round < 500; round++) {
		unsigned int size = 1 + rng() % 260;
		Map src(size), dst(size);
		// Bits moved in from at or past the size are expected to be zero, so the source starts
		// with a clear tail.
		src.randomize(rng, 500, false);
		unsigned int first = rng() % size, cut = rng() % (size - first + 1);
		bool in_place = rng() & 1;

		if (in_place) {
			// Source and destination overlap completely here. The result is copied to dst for the
			// shared check, and src.model still describes the map before the cut.
			bitmap_cut(src.w(), src.w(), first, cut, size);
			dst.words = src.words;
		} else {
			bitmap_cut(dst.w(), src.w(), first, cut, size);
		}
		std::vector<bool> got = dst.bits();
		for (unsigned int k = 0; k < size; k++) {
			// Bits below first stay; the others come from cut places higher. With size 10, first 2
			// and cut 4, bit 3 comes from bit 7 and bit 6 becomes zero.
			bool want = k < first ? src.model[k] : (k + cut < size && src.model[k + cut]);
			ASSERT_EQ(got[k], want) << "first " << first << " cut " << cut << " bit " << k;
		}
	}

	unsigned long map = 0xf3; // bits 0, 1, 4-7
	// Removes bits 2 to 5; the old bits 6 and 7 drop to 2 and 3, which gives 0xf.
	bitmap_cut(&map, &map, 2, 4, 8);
	EXPECT_EQ(map, 0xfUL);
}

TEST(Bitmap, ZeroArea)
{
	unsigned long map = 0x7; // bits 0-2 of 16
	// The mask 3 asks for a multiple of 4, so the first free bit, 3, is rounded up to 4.
	EXPECT_EQ(bitmap_find_next_zero_area_off(&map, 16, 0, 4, 3, 0), 4u);
	// Thirteen bits from 4 would end at 17, so the failure is reported by a result above the size.
	EXPECT_GT(bitmap_find_next_zero_area_off(&map, 16, 0, 13, 3, 0), 16u);
	// An offset shifts the alignment: index + 1 must be a multiple of 4.
	EXPECT_EQ(bitmap_find_next_zero_area_off(&map, 16, 0, 2, 3, 1), 3u);

	// A set bit inside the first candidate forces a restart past it.
	unsigned long big[3] = {0, 1UL << 5, 0};
	// Bit 69 is set and falls in the candidate 60-69, so the search resumes at 70; with mask 7 on
	// the next line that rounds up to 72. Four bits fit in 60-63 at once.
	EXPECT_EQ(bitmap_find_next_zero_area(big, 192, 60, 10, 0), 70u);
	EXPECT_EQ(bitmap_find_next_zero_area(big, 192, 60, 10, 7), 72u);
	EXPECT_EQ(bitmap_find_next_zero_area(big, 192, 60, 4, 0), 60u);
}

TEST(Bitmap, RemapOntoFold)
{
	unsigned long src = 0, old = 0, newm = 0, dst = 0;
	const unsigned int n = 16;

	// old = {4-7}, new = {12-15}: bits 4-7 move to 12-15, others stay.
	old = 0xf0;
	newm = 0xf000;
	src = 0x1a2; // bits 1, 5, 7, 8
	bitmap_remap(&dst, &src, &old, &newm, n);
	// Bits 5 and 7 are the second and fourth members of old and go to the second and fourth
	// members of new, 13 and 15. Bits 1 and 8 are not in old and stay.
	EXPECT_EQ(dst, (1UL << 1) | (1UL << 13) | (1UL << 15) | (1UL << 8));
	EXPECT_EQ(bitmap_bitremap(6, &old, &newm, n), 14);
	EXPECT_EQ(bitmap_bitremap(9, &old, &newm, n), 9);

	// The ordinal wraps around a smaller new map.
	newm = 0x3000; // {12, 13}
	// Bit 6 has ordinal 2 in old; modulo the two bits of the new map that is 0, hence 12. Bit 7
	// has ordinal 3, which becomes 1, hence 13.
	EXPECT_EQ(bitmap_bitremap(6, &old, &newm, n), 12);
	EXPECT_EQ(bitmap_bitremap(7, &old, &newm, n), 13);

	// An empty new map copies src unchanged.
	newm = 0;
	bitmap_remap(&dst, &src, &old, &newm, n);
	EXPECT_EQ(dst, src);

	// dst == src leaves it alone.
	unsigned long same = 0x5;
	newm = 0xf000;
	bitmap_remap(&same, &same, &old, &newm, n);
	EXPECT_EQ(same, 0x5UL);

	// onto: the m-th set bit of relmap takes orig bit m.
	unsigned long orig = 0x5, rel = 0x0f0; // orig {0, 2} onto relmap {4-7}
	bitmap_onto(&dst, &orig, &rel, n);
	EXPECT_EQ(dst, (1UL << 4) | (1UL << 6));

	unsigned long wide = (1UL << 3) | (1UL << 11) | (1UL << 13);
	// Positions are taken modulo 8, so 3 and 11 both land on 3 and 13 lands on 5.
	bitmap_fold(&dst, &wide, 8, n);
	EXPECT_EQ(dst, (1UL << 3) | (1UL << 5));

	unsigned long ord = 0x2c; // {2, 3, 5}
	// Bit 5 is the third set bit, so its ordinal is 2. A clear position gives -1, and so does one
	// at or past the size, even if its bit is set in the word.
	EXPECT_EQ(bitmap_pos_to_ord(&ord, 5, n), 2);
	EXPECT_EQ(bitmap_pos_to_ord(&ord, 4, n), -1);
	EXPECT_EQ(bitmap_pos_to_ord(&ord, 5, 5), -1);
}

TEST(Bitmap, Arr32RoundTrip)
{
	unsigned long map[2] = {0xffffffffffffffffUL, 0xffffffffffffffffUL};
	u32 buf[4] = {0xdead, 0xdead, 0xdead, 0xdead};

	// Forty bits take two 32-bit values; the second keeps 8 bits although the map has ones above
	// them.
	bitmap_to_arr32(buf, map, 40);
	EXPECT_EQ(buf[0], 0xffffffffu);
	EXPECT_EQ(buf[1], 0xffu);
	EXPECT_EQ(buf[2], 0xdeadu); // only two values written

	u32 in[3] = {0x11111111, 0x22222222, 0xffffffff};
	// The third value gives only its low 8 bits, and the ones left in map[1] from above must be
	// gone.
	bitmap_from_arr32(map, in, 72);
	EXPECT_EQ(map[0], 0x2222222211111111UL);
	EXPECT_EQ(map[1], 0xffUL); // tail cleared

	std::mt19937 rng(2);
	for (unsigned int size : kSizes) {
		Map m(size);
		m.randomize(rng, 500, false);
		std::vector<u32> arr(BITS_TO_U32(size));
		Map back(size);
		bitmap_to_arr32(arr.data(), m.w(), size);
		bitmap_from_arr32(back.w(), arr.data(), size);
		EXPECT_EQ(back.bits(), m.model) << size;
		EXPECT_TRUE(back.tail_clear());
	}
}

TEST(Bitmap, Alloc)
{
	unsigned long *map = bitmap_zalloc(1000, GFP_KERNEL);
	ASSERT_NE(map, nullptr);
	EXPECT_TRUE(bitmap_empty(map, 1000));
	bitmap_fill(map, 1000);
	EXPECT_EQ(bitmap_weight(map, 1000), 1000u);
	bitmap_free(map);
	// Freeing a null map must be accepted and do nothing.
	bitmap_free(nullptr);
}

} // namespace

} // namespace bitmap_test
