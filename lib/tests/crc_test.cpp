// Host tests of the CRC library: the published check values of every
// function, and the table code against a bit-at-a-time model of each
// polynomial over every alignment and length, split anywhere.
#include <gtest/gtest.h>

#include <korvu/crc-ccitt.h>
#include <korvu/crc-t10dif.h>
#include <korvu/crc16.h>
#include <korvu/crc32.h>
#include <korvu/crc64.h>

#include <random>
#include <vector>

namespace crc_test {

const u8 check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

// Reference models straight from the polynomials.
u64 model_reflected(u64 poly, u64 crc, const u8 *p, size_t len)
{
	while (len--) {
		crc ^= *p++;
		for (int i = 0; i < 8; i++)
			crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
	}
	return crc;
}

u64 model_msb(u64 poly, int width, u64 crc, const u8 *p, size_t len)
{
	const u64 top = 1ull << (width - 1);
	const u64 mask = width == 64 ? ~0ull : (1ull << width) - 1;

	while (len--) {
		crc ^= (u64)*p++ << (width - 8);
		for (int i = 0; i < 8; i++)
			crc = ((crc & top) ? (crc << 1) ^ poly : crc << 1) & mask;
	}
	return crc;
}

struct CrcFn {
	const char *name;
	u64 (*run)(u64 crc, const u8 *p, size_t len);
	u64 (*model)(u64 crc, const u8 *p, size_t len);
	u64 init, xorout;
	u64 check; // the catalogue check value of "123456789"
};

const CrcFn crcs[] = {
	{"crc32_le", [](u64 c, const u8 *p, size_t n) -> u64 { return crc32_le((u32)c, p, n); },
	 [](u64 c, const u8 *p, size_t n) { return model_reflected(0xedb88320, c, p, n); }, 0xffffffff, 0xffffffff,
	 0xcbf43926},
	{"crc32_be", [](u64 c, const u8 *p, size_t n) -> u64 { return crc32_be((u32)c, p, n); },
	 [](u64 c, const u8 *p, size_t n) { return model_msb(0x04c11db7, 32, c, p, n); }, 0xffffffff, 0xffffffff,
	 0xfc891918},
	{"__crc32c_le", [](u64 c, const u8 *p, size_t n) -> u64 { return __crc32c_le((u32)c, p, n); },
	 [](u64 c, const u8 *p, size_t n) { return model_reflected(0x82f63b78, c, p, n); }, 0xffffffff, 0xffffffff,
	 0xe3069283},
	{"crc16", [](u64 c, const u8 *p, size_t n) -> u64 { return crc16((u16)c, p, n); },
	 [](u64 c, const u8 *p, size_t n) { return model_reflected(0xa001, c, p, n); }, 0, 0, 0xbb3d},
	{"crc_ccitt", [](u64 c, const u8 *p, size_t n) -> u64 { return crc_ccitt((u16)c, p, n); },
	 [](u64 c, const u8 *p, size_t n) { return model_reflected(0x8408, c, p, n); }, 0, 0, 0x2189},
	{"crc_t10dif_generic", [](u64 c, const u8 *p, size_t n) -> u64 { return crc_t10dif_generic((u16)c, p, n); },
	 [](u64 c, const u8 *p, size_t n) { return model_msb(0x8bb7, 16, c, p, n); }, 0, 0, 0xd0db},
	{"crc64_be", [](u64 c, const u8 *p, size_t n) -> u64 { return crc64_be(c, p, n); },
	 [](u64 c, const u8 *p, size_t n) { return model_msb(0x42f0e1eba9ea3693ull, 64, c, p, n); }, 0, 0,
	 0x6c40df5f0b497347ull},
	// Inverts on entry and exit itself: the catalogue's init and xorout
	// are inside the function.
	{"crc64_rocksoft_generic", [](u64 c, const u8 *p, size_t n) -> u64 { return crc64_rocksoft_generic(c, p, n); },
	 [](u64 c, const u8 *p, size_t n) { return ~model_reflected(0x9a6c9329ac4bc9b5ull, ~c, p, n); }, 0, 0,
	 0xae8b14860a799888ull},
};

class Crc : public ::testing::TestWithParam<CrcFn> {};

TEST_P(Crc, CheckValueOf123456789)
{
	const CrcFn &f = GetParam();

	EXPECT_EQ(f.run(f.init, check, sizeof(check)) ^ f.xorout, f.check) << f.name;
}

TEST_P(Crc, ZeroLengthKeepsTheValue)
{
	const CrcFn &f = GetParam();

	for (u64 v : {0ull, 1ull, 0x1234ull, 0xffffull})
		EXPECT_EQ(f.run(v, check, 0), v) << f.name;
}

// Slice-by-8 folds whole words only after aligning the pointer: every
// start alignment and every length up to a few words, against the model.
TEST_P(Crc, MatchesTheBitModelAtEveryAlignmentAndLength)
{
	const CrcFn &f = GetParam();
	std::mt19937 rng(7);
	std::vector<u8> buf(96 + 8);

	for (auto &b : buf)
		b = (u8)rng();
	for (size_t off = 0; off < 8; off++) {
		for (size_t len = 0; len <= 96; len++)
			ASSERT_EQ(f.run(0x5a5a, &buf[off], len), f.model(0x5a5a, &buf[off], len))
				<< f.name << " off " << off << " len " << len;
	}
}

// The running value carries over: any split gives the one-shot result.
TEST_P(Crc, SplitAnywhereGivesTheSameValue)
{
	const CrcFn &f = GetParam();
	std::vector<u8> buf(300);

	for (size_t i = 0; i < buf.size(); i++)
		buf[i] = (u8)(i * 37 + 11);
	u64 whole = f.run(f.init, buf.data(), buf.size());
	for (size_t cut = 0; cut <= buf.size(); cut += 7)
		ASSERT_EQ(f.run(f.run(f.init, buf.data(), cut), buf.data() + cut, buf.size() - cut), whole)
			<< f.name << " cut " << cut;
}

INSTANTIATE_TEST_SUITE_P(All, Crc, ::testing::ValuesIn(crcs),
			 [](const ::testing::TestParamInfo<CrcFn> &info) { return std::string(info.param.name); });

// Shifting by n zero bytes equals hashing n zero bytes, n a multiple of
// four or not, for both reflected CRC-32s.
TEST(Crc32Shift, EqualsHashingZeroBytes)
{
	std::vector<u8> zeros(4100, 0);
	const size_t lens[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 64, 100, 255, 1000, 1023, 4096, 4099};

	for (u32 crc : {0u, 1u, 0xdeadbeefu, 0xffffffffu}) {
		for (size_t n : lens) {
			EXPECT_EQ(crc32_le_shift(crc, n), crc32_le(crc, zeros.data(), n)) << crc << " " << n;
			EXPECT_EQ(__crc32c_le_shift(crc, n), __crc32c_le(crc, zeros.data(), n)) << crc << " " << n;
		}
	}
}

// The plain names are the _base functions themselves.
TEST(Crc32Names, PlainNamesAreTheBaseFunctions)
{
	EXPECT_EQ((void *)&crc32_le, (void *)&crc32_le_base);
	EXPECT_EQ((void *)&crc32_be, (void *)&crc32_be_base);
	EXPECT_EQ((void *)&__crc32c_le, (void *)&__crc32c_le_base);
}

// Before any hash is installed the front ends run the table code.
TEST(CrcFrontEnds, FallBackToTheTables)
{
	EXPECT_EQ(crc_t10dif(check, sizeof(check)), 0xd0db);
	EXPECT_EQ(crc64_rocksoft(check, sizeof(check)), 0xae8b14860a799888ull);
	EXPECT_EQ(crc_t10dif_update(0xd0db, check, 0), 0xd0db);
}

} // namespace crc_test
