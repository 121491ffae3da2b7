/*
 * Checks the integer math helpers in two ways: hand-picked values pin the edges, and loops compare
 * results with an independent calculation such as std::gcd, 128-bit products, std::log2, plain
 * division or a labelling model. Random inputs come from generators with fixed seeds, so a failing
 * case comes back on the next run. The tests share no state and don't depend on their order. Where
 * a helper is expected to complain about its input, a LogCapture declared just before the call
 * collects the text to search.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <host/log_capture.h>
#include <korvu/bcd.h>
#include <korvu/gcd.h>
#include <korvu/int_log.h>
#include <korvu/lcm.h>
#include <korvu/math.h>
#include <korvu/math64.h>
#include <korvu/reciprocal_div.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/union_find.h>

namespace math_test {

extern "C" {
// C linkage ties these names to the global symbols even though they are declared inside a
// namespace. The 1L << 50 case below needs a platform where long has 64 bits.
int __ctzsi2(int val);
int __clzsi2(int val);
int __ctzdi2(long val);
int __clzdi2(long val);
}

namespace {

TEST(Math, GcdAndLcm)
{
	EXPECT_EQ(gcd(0, 12), 12u);
	EXPECT_EQ(gcd(12, 0), 12u);
	EXPECT_EQ(gcd(0, 0), 0u);
	EXPECT_EQ(gcd(12, 18), 6u);
	EXPECT_EQ(gcd(7, 1), 1u);
	// The inputs are 4 * 2^38 and 3 * 2^38; 4 and 3 share no factor, so 2^38 remains.
	EXPECT_EQ(gcd(1UL << 40, 3UL << 38), 1UL << 38);
	EXPECT_EQ(lcm(0, 5), 0u);
	EXPECT_EQ(lcm(4, 6), 12u);
	EXPECT_EQ(lcm_not_zero(0, 5), 5u);
	EXPECT_EQ(lcm_not_zero(5, 0), 5u);
	EXPECT_EQ(lcm_not_zero(4, 6), 12u);

	std::mt19937_64 rng(61);
	for (int i = 0; i < 20000; i++) {
		// Shared powers of two and odd factors both matter.
		unsigned long f = (rng() % 1000 + 1) << (rng() % 20);
		// f is at most 1000 << 19 and divides both values, so their lcm is at most f * 99999 *
		// 99999, about 5.2e18, which fits in 64 bits.
		unsigned long a = f * (rng() % 100000), b = f * (rng() % 100000);
		ASSERT_EQ(gcd(a, b), std::gcd(a, b)) << a << " " << b;
		if (a && b) {
			ASSERT_EQ(lcm(a, b), (a / std::gcd(a, b)) * b);
		}
	}
}

TEST(Math, IntPow)
{
	EXPECT_EQ(int_pow(7, 0), 1u);
	EXPECT_EQ(int_pow(0, 0), 1u);
	EXPECT_EQ(int_pow(3, 4), 81u);
	EXPECT_EQ(int_pow(10, 19), 10000000000000000000ULL);
	EXPECT_EQ(int_pow(2, 64), 0u); // wraps
	u64 p = 1;
	// Past 13^17 the product no longer fits, so from there on both sides must wrap modulo 2^64 in
	// the same way.
	for (unsigned int e = 0; e < 50; e++, p *= 13)
		EXPECT_EQ(int_pow(13, e), p);
}

TEST(Math, IntSqrt)
{
	EXPECT_EQ(int_sqrt(0), 0u);
	EXPECT_EQ(int_sqrt(1), 1u);
	EXPECT_EQ(int_sqrt(15), 3u);
	EXPECT_EQ(int_sqrt(16), 4u);
	EXPECT_EQ(int_sqrt(~0UL), 0xffffffffUL);

	std::mt19937_64 rng(62);
	for (int i = 0; i < 20000; i++) {
		unsigned long x = rng() >> (rng() % 64);
		unsigned long y = int_sqrt(x);
		// Together the two checks define the rounded-down root. They need 128 bits: for y =
		// 0xffffffff, (y + 1)^2 is 2^64 and would wrap to 0.
		ASSERT_LE((unsigned __int128)y * y, x);
		ASSERT_GT((unsigned __int128)(y + 1) * (y + 1), x);
	}
}

TEST(Math, IntLog)
{
	// Results are logarithms scaled by 2^24, so log2(2) = 1 reads 0x01000000, and log10(1000)
	// comes out 0x1B = 27 units above exactly 3.
	EXPECT_EQ(intlog2(1), 0u);
	EXPECT_EQ(intlog2(2), 0x01000000u);
	EXPECT_EQ(intlog2(3), 0x0195C000u);
	EXPECT_EQ(intlog10(1000), 0x0300001Bu);

	// As close to the true value as 16-bit table entries (rounding error
	// 128 units) plus linear interpolation allow, and never decreasing.
	unsigned int prev = 0;
	// The step is 1 below 50 and then about 2% of v, which covers small values densely and still
	// ends quickly.
	for (u32 v = 1; v < 200000; v += 1 + v / 50) {
		double want = std::log2((double)v) * (1 << 24);
		unsigned int got = intlog2(v);
		ASSERT_NEAR(got, want, 200) << v;
		ASSERT_GE(got, prev) << v;
		prev = got;
		ASSERT_NEAR(intlog10(v), std::log10((double)v) * (1 << 24), 200) << v;
	}
	ASSERT_NEAR(intlog2(0xffffffffu), 32.0 * (1 << 24), 200);

	LogCapture log;
	EXPECT_EQ(intlog2(0), 0u);
	EXPECT_EQ(intlog10(0), 0u);
	EXPECT_NE(log.text().find("WARNING:"), std::string::npos);
}

TEST(Math, ReciprocalDivide)
{
	struct reciprocal_value r = reciprocal_value(1);
	EXPECT_EQ(r.m, 1u);
	EXPECT_EQ(r.sh1, 0);
	EXPECT_EQ(r.sh2, 0);
	r = reciprocal_value(7);
	// 2^32 + 0x24924925 is 2^35 / 7 rounded up.
	EXPECT_EQ(r.m, 0x24924925u);
	EXPECT_EQ(r.sh1, 1);
	EXPECT_EQ(r.sh2, 2);

	std::mt19937 rng(63);
	std::vector<u32> divisors = {1, 2, 3, 7, 10, 641, 0x7fffffff, 0x80000000, 0x80000001, 0xffffffff};
	for (int i = 0; i < 200; i++)
		divisors.push_back(rng() >> (rng() % 32) | 1);
	for (u32 d : divisors) {
		r = reciprocal_value(d);
		// The quotient changes around d, hence its neighbours. For d = 0xffffffff, d + 1 wraps to
		// 0, which is still a valid dividend.
		for (u32 a : {0u, 1u, d - 1, d, d + 1, 0xffffffffu, (u32)rng(), (u32)rng()})
			ASSERT_EQ(reciprocal_divide(a, r), a / d) << a << " / " << d;
	}
}

// The advanced form describes a multiplier M (33 bits when is_wide_m) and a
// post-shift: a / d == (a * M) >> (32 + sh) for every 32-bit a when the
// precision is 32.
TEST(Math, ReciprocalValueAdv)
{
	std::mt19937 rng(64);
	std::vector<u32> divisors = {1, 2, 3, 5, 7, 10, 641, 1000000007, 0x7fffffff, 0x80000000};
	// The shift is at least 1, so divisors stay within 1 to 0x80000000; the first value above that
	// is tried separately below.
	for (int i = 0; i < 200; i++)
		divisors.push_back(1 + (rng() >> (1 + rng() % 31)));
	for (u32 d : divisors) {
		struct reciprocal_value_adv R = reciprocal_value_adv(d, 32);
		unsigned __int128 m = R.m + ((unsigned __int128)R.is_wide_m << 32);
		// exp is log2(d) rounded up: d = 10 gives 32 - clz(9) = 32 - 28 = 4. d = 1 is split off
		// because __builtin_clz(0) is undefined.
		EXPECT_EQ(R.exp, d == 1 ? 0 : 32 - __builtin_clz(d - 1)) << d;
		for (u32 a : {0u, 1u, d - 1, d, d + 1, 0xffffffffu, (u32)rng(), (u32)rng()})
			ASSERT_EQ((u32)((a * m) >> (32 + R.sh)), a / d) << a << " / " << d;
	}

	LogCapture log;
	struct reciprocal_value_adv R = reciprocal_value_adv(0x80000001u, 32);
	EXPECT_EQ(R.exp, 32);
	EXPECT_NE(log.text().find("ceil(log2(0x80000001)) == 32, reciprocal_value_adv doesn't support such divisor"),
		  std::string::npos);
}

TEST(Math, IterDivAndBcd)
{
	u64 rem;
	EXPECT_EQ(iter_div_u64_rem(1000000007ULL, 1000000000, &rem), 1u);
	EXPECT_EQ(rem, 7u);
	EXPECT_EQ(iter_div_u64_rem(5, 7, &rem), 0u);
	EXPECT_EQ(rem, 5u);
	EXPECT_EQ(iter_div_u64_rem(3999999999ULL, 1000000000, &rem), 3u);
	EXPECT_EQ(rem, 999999999u);

	EXPECT_EQ(_bin2bcd(59), 0x59);
	EXPECT_EQ(_bcd2bin(0x59), 59u);
	for (unsigned int v = 0; v < 100; v++) {
		EXPECT_EQ(_bin2bcd(v), ((v / 10) << 4) | (v % 10));
		EXPECT_EQ(_bcd2bin(_bin2bcd(v)), v);
	}
}

TEST(Math, ZeroCounts)
{
	EXPECT_EQ(__clzsi2(0), 32);
	EXPECT_EQ(__clzsi2(1), 31);
	EXPECT_EQ(__clzsi2(-1), 0);
	EXPECT_EQ(__clzdi2(0), 64);
	EXPECT_EQ(__clzdi2(1L << 40), 23);
	EXPECT_EQ(__ctzsi2(8), 3);
	EXPECT_EQ(__ctzsi2(INT_MIN), 31);
	EXPECT_EQ(__ctzdi2(1L << 50), 50);
	EXPECT_EQ(__ctzdi2(-1), 0);
}

TEST(Math, Memweight)
{
	std::mt19937 rng(65);
	std::vector<unsigned char> buf(300);
	for (auto &b : buf)
		b = (unsigned char)rng();
	// Starts 0 to 8 cover each offset within an 8-byte word, and 8 + 291 = 299 stays inside the
	// 300 bytes.
	for (size_t start = 0; start < 9; start++) {
		for (size_t len : {0, 1, 7, 8, 9, 16, 63, 200, 291}) {
			size_t want = 0;
			for (size_t i = start; i < start + len; i++)
				want += __builtin_popcount(buf[i]);
			ASSERT_EQ(memweight(buf.data() + start, len), want) << start << " " << len;
		}
	}
}

// 268435448 bytes are 33554431 words of 8 bytes, which equals INT_MAX / 64 rounded down.
TEST(MathDeathTest, MemweightRefusesAHugeWordPhase)
{
	alignas(8) static unsigned char area[8];
	// Aligned, so the check comes before any byte is read.
	EXPECT_DEATH(memweight(area, 268435448), "kernel BUG at");
}

TEST(Math, MemcatP)
{
	int x, y, z;
	void *empty[] = {nullptr};
	// Each input list ends at its null pointer, so two empty lists give just a terminator. The
	// caller frees the result.
	void **r = __memcat_p(empty, empty);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r[0], nullptr);
	kfree(r);

	void *a[] = {&x, &y, nullptr};
	void *b[] = {&z, nullptr};
	r = __memcat_p(a, b);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r[0], &x);
	EXPECT_EQ(r[1], &y);
	EXPECT_EQ(r[2], &z);
	EXPECT_EQ(r[3], nullptr);
	kfree(r);
}

TEST(Math, UnionFind)
{
	struct uf_node a, b;
	uf_node_init(&a);
	uf_node_init(&b);
	// With equal ranks the first argument's root stays on top and its rank grows by one.
	uf_union(&a, &b);
	EXPECT_EQ(uf_find(&b), &a);
	EXPECT_EQ(a.rank, 1u);
	uf_union(&b, &a); // already one set
	EXPECT_EQ(a.rank, 1u);

	// Random unions against a labelling model.
	std::mt19937 rng(66);
	const int n = 500;
	std::vector<struct uf_node> nodes(n);
	std::vector<int> label(n);
	for (int i = 0; i < n; i++) {
		uf_node_init(&nodes[i]);
		label[i] = i;
	}
	for (int step = 0; step < 2000; step++) {
		int i = rng() % n, j = rng() % n;
		uf_union(&nodes[i], &nodes[j]);
		// Both labels are copied first because the loop overwrites label[j] itself.
		int from = label[j], to = label[i];
		for (int &l : label)
			if (l == from)
				l = to;
		int k = rng() % n, m = rng() % n;
		// Only membership is compared, since which node becomes the root depends on the ranks and
		// not on the model.
		ASSERT_EQ(uf_find(&nodes[k]) == uf_find(&nodes[m]), label[k] == label[m]);
	}
}

} // namespace

} // namespace math_test
