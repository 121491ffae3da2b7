/*
 * Computes the CRCs one byte at a time from lookup tables, and SHA-256 from scratch. The CRC
 * functions share tables built on first use and keep nothing between calls, so a caller covers
 * several ranges by passing each returned register into the next call. Sha256 does carry state:
 * update() cuts the input into 64-byte blocks for block(), and finish() sends its padding through
 * update() as well. Since hex() calls finish() and padding alters the state, an object gives one
 * digest, through one of the two.
 */
#include "checksum.h"

#include <cstring>

namespace zid4img {

namespace {

struct Tables {
	uint16_t crc16[256];
	uint32_t crc32c[256];
	uint32_t crc32_be[256];
	uint32_t crc32_le[256];

	Tables()
	{
		for (uint32_t i = 0; i < 256; i++) {
			uint32_t c16 = i;
			uint32_t c32 = i;
			uint32_t le = i;
			// Low bit first, for the reflected polynomials. Index 0x80 shows it: seven shifts
			// leave 1, and the eighth yields the polynomial itself, so crc16[0x80] is 0xA001.
			for (int k = 0; k < 8; k++) {
				c16 = (c16 & 1) ? (c16 >> 1) ^ 0xA001 : c16 >> 1;
				c32 = (c32 & 1) ? (c32 >> 1) ^ 0x82F63B78u : c32 >> 1;
				le = (le & 1) ? (le >> 1) ^ 0xEDB88320u : le >> 1;
			}
			crc32_le[i] = le;
			crc16[i] = (uint16_t)c16;
			crc32c[i] = c32;
			// The unreflected table shifts left, so the index starts in the top byte: 1 becomes
			// 0x80000000 after seven shifts and 0x04C11DB7 after the eighth.
			uint32_t b = i << 24;
			for (int k = 0; k < 8; k++)
				b = (b & 0x80000000u) ? (b << 1) ^ 0x04C11DB7u : b << 1;
			crc32_be[i] = b;
		}
	}
};

const Tables &tables()
{
	static const Tables t;
	return t;
}

} // namespace

uint16_t crc16(uint16_t crc, const void *data, size_t len)
{
	const auto &t = tables();
	const uint8_t *p = static_cast<const uint8_t *>(data);
	while (len--)
		crc = (uint16_t)((crc >> 8) ^ t.crc16[(crc ^ *p++) & 0xFF]);
	return crc;
}

uint32_t crc32c(uint32_t crc, const void *data, size_t len)
{
	const auto &t = tables();
	const uint8_t *p = static_cast<const uint8_t *>(data);
	while (len--)
		crc = (crc >> 8) ^ t.crc32c[(crc ^ *p++) & 0xFF];
	return crc;
}

uint32_t crc32c_le32(uint32_t crc, uint32_t value)
{
	// Splitting the word by shifts gives the same bytes on a host of either byte order: 0x01020304
	// is fed as 04 03 02 01.
	uint8_t b[4] = {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24)};
	return crc32c(crc, b, 4);
}

uint32_t crc32c_le64(uint32_t crc, uint64_t value)
{
	// Low word first, which makes this equal to crc32c() over the eight little-endian bytes.
	crc = crc32c_le32(crc, (uint32_t)value);
	return crc32c_le32(crc, (uint32_t)(value >> 32));
}

uint32_t crc32c_zeros(uint32_t crc, size_t len)
{
	// Zero bytes still change a nonzero register, so they have to be run through; 100 of them go
	// as 64 and then 36.
	static const uint8_t zero[64] = {};
	while (len) {
		size_t n = len < sizeof(zero) ? len : sizeof(zero);
		crc = crc32c(crc, zero, n);
		len -= n;
	}
	return crc;
}

uint32_t crc32_le(const void *data, size_t len)
{
	const auto &t = tables();
	const uint8_t *p = static_cast<const uint8_t *>(data);
	// The seed is fixed and the result inverted, so unlike the others this cannot be continued
	// over a second range. Empty input gives 0.
	uint32_t crc = 0xFFFFFFFFu;
	while (len--)
		crc = (crc >> 8) ^ t.crc32_le[(crc ^ *p++) & 0xFF];
	return ~crc;
}

uint32_t crc32_be(uint32_t crc, const void *data, size_t len)
{
	const auto &t = tables();
	const uint8_t *p = static_cast<const uint8_t *>(data);
	while (len--)
		crc = (crc << 8) ^ t.crc32_be[((crc >> 24) ^ *p++) & 0xFF];
	return crc;
}

namespace {

const uint32_t K[64] = {
	0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
	0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
	0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
	0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
	0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
	0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
	0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
	0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

/* Inlined into Sha256::block, and so checked no more than it is. */
__attribute__((always_inline)) inline uint32_t ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

} // namespace

Sha256::Sha256()
{
	static const uint32_t init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
					 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
	memcpy(h_, init, sizeof(h_));
}

/* The tests hash every byte of every tree they make, twice: under the
 * sanitizers, checking each access to this fixed-size block and its
 * schedule cost them more than half their time. It reads only the 64
 * bytes its callers hand it and its own arrays. */
__attribute__((no_sanitize("address", "undefined"))) void Sha256::block(const uint8_t *p)
{
	uint32_t w[64];
	for (int i = 0; i < 16; i++)
		w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 | p[4 * i + 3];
	for (int i = 16; i < 64; i++) {
		uint32_t s0 = ror(w[i - 15], 7) ^ ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
		uint32_t s1 = ror(w[i - 2], 17) ^ ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
		w[i] = w[i - 16] + s0 + w[i - 7] + s1;
	}
	uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
	for (int i = 0; i < 64; i++) {
		uint32_t t1 = h + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
		uint32_t t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
		// The order matters: each variable takes its neighbour's value before that neighbour is
		// overwritten, and e needs the old d.
		h = g;
		g = f;
		f = e;
		e = d + t1;
		d = c;
		c = b;
		b = a;
		a = t1 + t2;
	}
	// h_ still holds the state from before the rounds; adding it in chains this block to the
	// earlier ones.
	h_[0] += a;
	h_[1] += b;
	h_[2] += c;
	h_[3] += d;
	h_[4] += e;
	h_[5] += f;
	h_[6] += g;
	h_[7] += h;
}

void Sha256::update(const void *data, size_t len)
{
	const uint8_t *p = static_cast<const uint8_t *>(data);
	total_ += len;
	// A partly filled buffer must be completed first to keep the bytes in order. With fill_ at 60
	// and 10 new bytes, 4 complete the block and 6 go on to the code below.
	if (fill_) {
		size_t n = 64 - fill_ < len ? 64 - fill_ : len;
		memcpy(buf_ + fill_, p, n);
		fill_ += n;
		p += n;
		len -= n;
		if (fill_ < 64)
			return;
		block(buf_);
		fill_ = 0;
	}
	while (len >= 64) {
		block(p);
		p += 64;
		len -= 64;
	}
	// Fewer than 64 bytes remain here, so fill_ is below 64 whenever update() returns.
	memcpy(buf_, p, len);
	fill_ = len;
}

std::array<uint8_t, 32> Sha256::finish()
{
	// Taken before padding, because update() adds the padding bytes to total_ too.
	uint64_t bits = total_ * 8;
	uint8_t pad = 0x80;
	update(&pad, 1);
	uint8_t zero = 0;
	// Stops where the 8 length bytes exactly end a block. Three data bytes take 0x80 and 52 zeros;
	// with 60, the zeros finish that block and fill 56 bytes of another.
	while (fill_ != 56)
		update(&zero, 1);
	uint8_t len[8];
	for (int i = 0; i < 8; i++)
		len[i] = (uint8_t)(bits >> (56 - 8 * i));
	update(len, 8);
	std::array<uint8_t, 32> out;
	for (int i = 0; i < 8; i++)
		for (int k = 0; k < 4; k++)
			out[4 * i + k] = (uint8_t)(h_[i] >> (24 - 8 * k));
	return out;
}

std::string Sha256::hex()
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (uint8_t b : finish()) {
		s += digits[b >> 4];
		s += digits[b & 15];
	}
	return s;
}

} // namespace zid4img
