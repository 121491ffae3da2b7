/* The buffering and padding that SHA-1 and SHA-256 share: 64-byte blocks,
 * a byte count, whole blocks compressed straight from the caller's data
 * and only a partial head or tail passing through the state's buffer;
 * the tail is 0x80, zeroes and the bit count as a big-endian 64-bit
 * value. */
#pragma once

#include <korvu/string.h>
#include <korvu/types.h>
#include <korvu/unaligned.h>

namespace block_hash {

constexpr unsigned int BLOCK = 64;

/* blocks(src, n) compresses n >= 1 whole blocks. */
template <typename Blocks> void update(u64 &count, u8 *buf, const u8 *data, unsigned int len, Blocks blocks)
{
	unsigned int partial = count % BLOCK;

	count += len;
	if (partial + len >= BLOCK) {
		if (partial) {
			unsigned int fill = BLOCK - partial;

			memcpy(buf + partial, data, fill);
			blocks(buf, 1);
			data += fill;
			len -= fill;
		}
		if (len >= BLOCK) {
			size_t n = len / BLOCK;

			blocks(data, n);
			data += n * BLOCK;
			len %= BLOCK;
		}
		partial = 0;
	}
	if (len)
		memcpy(buf + partial, data, len);
}

template <typename Blocks> void pad(u64 count, u8 *buf, Blocks blocks)
{
	unsigned int partial = count % BLOCK;

	buf[partial++] = 0x80;
	if (partial > BLOCK - 8) {
		memset(buf + partial, 0, BLOCK - partial);
		blocks(buf, 1);
		partial = 0;
	}
	memset(buf + partial, 0, BLOCK - 8 - partial);
	put_unaligned_be64(count << 3, buf + BLOCK - 8);
	blocks(buf, 1);
}

/* The chaining words big-endian into out. */
inline void store_be32(const u32 *state, unsigned int words, u8 *out)
{
	for (unsigned int i = 0; i < words; i++)
		put_unaligned_be32(state[i], out + 4 * i);
}

} // namespace block_hash
