/* The accounting record's number formats and its free-space thresholds. */
#include <gtest/gtest.h>

#include <cstring>

#include <korvu/acct.h>

struct CompCase {
	u64 value;
	u16 want;
};

TEST(AcctRecord, CompTEncodesMantissaAndBase8Exponent)
{
	const CompCase cases[] = {
		{0, 0},
		{1, 1},
		{8191, 0x1fff},
		{8192, 0x2400},	  /* exponent 1, mantissa 1024 */
		{8196, 0x2401},	  /* the dropped bit 2 rounds up */
		{8195, 0x2400},	  /* bits below 2 do not */
		{65535, 0x4400},  /* rounding carries into the next exponent */
		{(1ULL << 34) - 1, 0xffff}, /* would need exponent 8 */
		{1ULL << 34, 0xffff},
		{~0ULL, 0xffff},
	};
	for (const CompCase &c : cases) {
		SCOPED_TRACE(c.value);
		EXPECT_EQ(encode_comp_t(c.value), c.want);
		u16 got = encode_comp_t(c.value);
		if (got != 0xffff && c.value) {
			/* Within one unit of the mantissa's last place. */
			u64 back = (u64)(got & 0x1fff) << (3 * (got >> 13));
			u64 unit = 1ULL << (3 * (got >> 13));
			EXPECT_LE(back > c.value ? back - c.value : c.value - back, unit);
		}
	}
}

TEST(AcctRecord, ElapsedTimeIsASingleFloatTruncatedTo24Bits)
{
	const u64 cases[] = {0, 1, 2, 3, 100, 8191, 12345678, (1ULL << 24) + 1, 1ULL << 40, ~0ULL};
	for (u64 v : cases) {
		SCOPED_TRACE(v);
		u32 bits = encode_float(v);
		if (v == 0) {
			EXPECT_EQ(bits, 0u);
			continue;
		}
		float f;
		memcpy(&f, &bits, sizeof(f));
		/* Truncation, not rounding: the value's top 24 bits exactly. */
		int top = 63 - __builtin_clzll(v);
		u64 kept = top > 23 ? (v >> (top - 23)) << (top - 23) : v;
		EXPECT_EQ((long double)f, (long double)kept);
	}
	EXPECT_EQ(encode_float(1), 0x3f800000u); /* 1/100 s reads as 1.0 */
}

TEST(AcctRecord, SpaceThresholdsPauseAndResume)
{
	struct {
		bool active;
		u64 avail;
		bool want;
	} cases[] = {
		{true, 21, true},   {true, 20, false}, {true, 0, false},
		{false, 39, false}, {false, 40, true}, {false, 1000, true},
		{false, 20, false}, {true, 39, true}, /* between the two: unchanged */
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.active << " " << c.avail);
		EXPECT_EQ(acct_space_verdict(c.active, c.avail, 1000, 4, 2), c.want);
	}
	/* No size reported: written whatever the last state. */
	EXPECT_TRUE(acct_space_verdict(true, 0, 0, 4, 2));
	EXPECT_TRUE(acct_space_verdict(false, 0, 0, 4, 2));
}
