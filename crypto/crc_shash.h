/* The synchronous-hash operations of an unkeyed CRC over its table code:
 * the running value starts at zero and the digest is that value in the
 * machine's byte order. */
#pragma once

#include <crypto/internal/hash.h>
#include <korvu/string.h>

template <typename T, auto crc> struct crc_shash {
	static T *ctx(struct shash_desc *desc) { return (T *)shash_desc_ctx(desc); }

	static int put(T value, u8 *out)
	{
		memcpy(out, &value, sizeof(value));
		return 0;
	}

	static int init(struct shash_desc *desc)
	{
		*ctx(desc) = 0;
		return 0;
	}

	static int update(struct shash_desc *desc, const u8 *data, unsigned int len)
	{
		*ctx(desc) = crc(*ctx(desc), data, len);
		return 0;
	}

	static int final(struct shash_desc *desc, u8 *out) { return put(*ctx(desc), out); }

	static int finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
	{
		return put(crc(*ctx(desc), data, len), out);
	}

	static int digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
	{
		return put(crc(0, data, len), out);
	}
};
