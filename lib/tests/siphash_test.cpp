// SipHash-2-4 and the 64-bit build's hsiphash (SipHash-1-3, low 32 bits)
// against the reference vectors: key bytes 0..15, message bytes 0..n-1.
// The fixed-width forms equal the general function over their arguments'
// little-endian bytes, and the final word takes the length modulo 256.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <korvu/siphash.h>

namespace siphash_test {

namespace {

// Copies the key bytes in host order, so on a little-endian machine key[0] is 0x0706050403020100.
siphash_key_t sip_key()
{
	u8 b[16];
	for (int i = 0; i < 16; i++)
		b[i] = (u8)i;
	siphash_key_t k;
	memcpy(&k.key[0], b, 8);
	memcpy(&k.key[1], b + 8, 8);
	return k;
}

// Reuses the SipHash key words. The casts keep all 64 bits only where unsigned long is that wide,
// as the expected hsiphash values require.
hsiphash_key_t hsip_key()
{
	siphash_key_t s = sip_key();
	hsiphash_key_t k;
	k.key[0] = (unsigned long)s.key[0];
	k.key[1] = (unsigned long)s.key[1];
	return k;
}

// The result holds n + 1 bytes, so callers must pass n themselves and not size(). Values wrap at
// 256: byte 299 of the longest message is 43.
std::vector<u8> message(size_t n)
{
	std::vector<u8> m(n + 1); // one byte more: never an empty vector's null data
	for (size_t i = 0; i < n; i++)
		m[i] = (u8)i;
	return m;
}

// Shifting gives the lowest byte first on any host: 0x03020100 becomes 0, 1, 2, 3. No spare byte
// is added, so size() is the message length.
template <typename T> std::vector<u8> le_bytes(std::initializer_list<T> words)
{
	std::vector<u8> out;
	for (T w : words)
		for (size_t i = 0; i < sizeof(T); i++)
			out.push_back((u8)(w >> (8 * i)));
	return out;
}

} // namespace

TEST(SipHash, ReferenceVectors)
{
	// Lengths 0 to 15 meet each tail of 0 to 7 leftover bytes twice, while 63 and 64 lie on either
	// side of a full last word.
	static const struct {
		size_t len;
		u64 sip;
		u32 hsip;
	} vectors[] = {
		{ 0, 0x726fdb47dd0e0e31ULL, 0x050fc4dc },  { 1, 0x74f839c593dc67fdULL, 0x7d57ca93 },
		{ 2, 0x0d6c8009d9a94f5aULL, 0x4dc7d44d },  { 3, 0x85676696d7fb7e2dULL, 0xe7ddf7fb },
		{ 4, 0xcf2794e0277187b7ULL, 0x88d38328 },  { 5, 0x18765564cd99a68dULL, 0x49533b67 },
		{ 6, 0xcbc9466e58fee3ceULL, 0xc59f22a7 },  { 7, 0xab0200f58b01d137ULL, 0x9bb11140 },
		{ 8, 0x93f5f5799a932462ULL, 0x8d299a8e },  { 9, 0x9e0082df0ba9e4b0ULL, 0x6c063de4 },
		{ 10, 0x7a5dbbc594ddb9f3ULL, 0x92ff097f }, { 11, 0xf4b32f46226bada7ULL, 0xf94dc352 },
		{ 12, 0x751e8fbc860ee5fbULL, 0x57b4d9a2 }, { 13, 0x14ea5627c0843d90ULL, 0x1229ffa7 },
		{ 14, 0xf723ca908e7af2eeULL, 0xc0f95d34 }, { 15, 0xa129ca6149be45e5ULL, 0x2a519956 },
		{ 16, 0x3f2acc7f57c29bdbULL, 0x7d908b66 }, { 63, 0x958a324ceb064572ULL, 0xb7bbb3a8 },
		{ 64, 0xacd2c40b8502cad8ULL, 0x4b4a6065 },
		// The final word's top byte is 300 mod 256 = 44.
		{ 300, 0x4b0b710db6117839ULL, 0xda5a2224 },
	};
	siphash_key_t k = sip_key();
	hsiphash_key_t hk = hsip_key();
	for (const auto &v : vectors) {
		std::vector<u8> m = message(v.len);
		EXPECT_EQ(siphash(m.data(), v.len, &k), v.sip) << "length " << v.len;
		EXPECT_EQ(hsiphash(m.data(), v.len, &hk), v.hsip) << "length " << v.len;
		// No alignment is needed.
		std::vector<u8> shifted(v.len + 3);
		// With length 0 this copies nothing, and the three spare bytes still give a non-null
		// pointer.
		memcpy(shifted.data() + 3, m.data(), v.len);
		EXPECT_EQ(siphash(shifted.data() + 3, v.len, &k), v.sip) << "length " << v.len;
		EXPECT_EQ(hsiphash(shifted.data() + 3, v.len, &hk), v.hsip) << "length " << v.len;
	}
}

TEST(SipHash, FixedWidthFormsEqualTheGeneralFunction)
{
	siphash_key_t k = sip_key();
	hsiphash_key_t hk = hsip_key();
	// Laid out in little-endian order, a to d are message bytes 0..15 and x to w are bytes 0..31,
	// so both sets begin with the same message.
	const u32 a = 0x03020100, b = 0x07060504, c = 0x0b0a0908, d = 0x0f0e0d0c;
	const u64 x = 0x0706050403020100ULL, y = 0x0f0e0d0c0b0a0908ULL, z = 0x1716151413121110ULL,
		  w = 0x1f1e1d1c1b1a1918ULL;
	auto sip = [&](std::vector<u8> m) { return siphash(m.data(), m.size(), &k); };
	auto hsip = [&](std::vector<u8> m) { return hsiphash(m.data(), m.size(), &hk); };

	EXPECT_EQ(siphash_1u32(a, &k), sip(le_bytes({ a })));
	EXPECT_EQ(siphash_2u32(a, b, &k), sip(le_bytes({ a, b })));
	// Twelve bytes are one full 64-bit word and a 4-byte tail, which shares the final word with
	// the length.
	EXPECT_EQ(siphash_3u32(a, b, c, &k), sip(le_bytes({ a, b, c })));
	EXPECT_EQ(siphash_4u32(a, b, c, d, &k), sip(le_bytes({ a, b, c, d })));
	EXPECT_EQ(siphash_1u64(x, &k), sip(le_bytes({ x })));
	EXPECT_EQ(siphash_2u64(x, y, &k), sip(le_bytes({ x, y })));
	EXPECT_EQ(siphash_3u64(x, y, z, &k), sip(le_bytes({ x, y, z })));
	EXPECT_EQ(siphash_4u64(x, y, z, w, &k), sip(le_bytes({ x, y, z, w })));
	EXPECT_EQ(hsiphash_1u32(a, &hk), hsip(le_bytes({ a })));
	EXPECT_EQ(hsiphash_2u32(a, b, &hk), hsip(le_bytes({ a, b })));
	EXPECT_EQ(hsiphash_3u32(a, b, c, &hk), hsip(le_bytes({ a, b, c })));
	EXPECT_EQ(hsiphash_4u32(a, b, c, d, &hk), hsip(le_bytes({ a, b, c, d })));
	// The reference message 0..7 as one word.
	EXPECT_EQ(siphash_1u64(x, &k), 0x93f5f5799a932462ULL);
	// x and y together are bytes 0..15, so this is the table's entry for length 16.
	EXPECT_EQ(siphash_2u64(x, y, &k), 0x3f2acc7f57c29bdbULL);
}

} // namespace siphash_test
