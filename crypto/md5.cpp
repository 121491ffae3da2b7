// "md5" as a synchronous hash. Each block waits whole in the state record
// before it is compressed, the record exports and imports as it is, and
// the registration's priority of 0 lets any other "md5" be preferred.
#include <crypto/internal/hash.h>
#include <crypto/md5.h>
#include <crypto/utils.h>
#include <korvu/init.h>
#include <korvu/string.h>
#include <korvu/unaligned.h>

// Computes MD5 incrementally: md5_init loads the starting words, md5_update gathers bytes into
// 64-byte blocks, md5_final appends the padding and bit count, and full blocks go through
// md5_transform_block to md5_transform. What passes between calls lives in the descriptor's
// md5_state, where byte_count modulo 64 tells how much of block is filled. md5_init or md5_import
// must run before md5_update or md5_final, and md5_final wipes the state, so a further digest
// needs a new start. The array here is the finished digest of the empty message.
extern "C" const u8 md5_zero_message_hash[MD5_DIGEST_SIZE] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04, 0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};

namespace {

/* The integer parts of 2^32 times |sin(i + 1)|. */
const u32 md5_K[64] = {
	0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
	0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
	0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
	0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
	0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
	0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
	0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
	0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

/* Left-rotation amounts, four per round. */
const u8 md5_shift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must lie between 1 and 31, as the md5_shift amounts do, because shifting a u32 by 32 is
// undefined.
inline u32 rol32(u32 v, unsigned int n) { return (v << n) | (v >> (32 - n)); }

struct md5_state *md5_desc_state(struct shash_desc *desc) { return (struct md5_state *)shash_desc_ctx(desc); }

/* The block's bytes are its words little-endian. */
void md5_transform_block(struct md5_state *mctx)
{
	u32 in[MD5_BLOCK_WORDS];

	for (int i = 0; i < MD5_BLOCK_WORDS; i++)
		in[i] = get_unaligned_le32((const u8 *)mctx->block + 4 * i);
	md5_transform(mctx->hash, in);
	// The words are message data, so they are cleared from the stack with a call the optimizer may
	// not drop.
	memzero_explicit(in, sizeof(in));
}

} // namespace

extern "C" {

void md5_transform(u32 *hash, const u32 *in)
{
	u32 a = hash[0], b = hash[1], c = hash[2], d = hash[3];

	for (int i = 0; i < 64; i++) {
		int round = i / 16;
		u32 f;
		int g;

		switch (round) {
		case 0:
			f = (b & c) | (~b & d);
			g = i;
			break;
		case 1:
			f = (d & b) | (~d & c);
			// The multipliers 5, 3 and 7 are odd, so each round reads all sixteen words once in
			// its own order. At i = 17 this gives 86 % 16 = 6.
			g = (5 * i + 1) % 16;
			break;
		case 2:
			f = b ^ c ^ d;
			g = (3 * i + 5) % 16;
			break;
		default:
			f = c ^ (b | ~d);
			g = (7 * i) % 16;
			break;
		}
		// The old a must be added before the rotation of the four words below overwrites it; sums
		// wrap modulo 2^32.
		f += a + md5_K[i] + in[g];
		a = d;
		d = c;
		c = b;
		b += rol32(f, md5_shift[round][i % 4]);
	}

	hash[0] += a;
	hash[1] += b;
	hash[2] += c;
	hash[3] += d;
}

int md5_init(struct shash_desc *desc)
{
	struct md5_state *mctx = md5_desc_state(desc);

	mctx->hash[0] = MD5_H0;
	mctx->hash[1] = MD5_H1;
	mctx->hash[2] = MD5_H2;
	mctx->hash[3] = MD5_H3;
	mctx->byte_count = 0;
	return 0;
}

int md5_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	struct md5_state *mctx = md5_desc_state(desc);
	// Between 1 and 64, since a full block is compressed at once and never kept. With byte_count
	// 70, six bytes are held and avail is 58.
	const u32 avail = sizeof(mctx->block) - (u32)(mctx->byte_count & 0x3f);

	mctx->byte_count += len;

	if (avail > len) {
		memcpy((u8 *)mctx->block + (sizeof(mctx->block) - avail), data, len);
		return 0;
	}

	memcpy((u8 *)mctx->block + (sizeof(mctx->block) - avail), data, avail);
	md5_transform_block(mctx);
	data += avail;
	len -= avail;

	while (len >= sizeof(mctx->block)) {
		memcpy(mctx->block, data, sizeof(mctx->block));
		md5_transform_block(mctx);
		data += sizeof(mctx->block);
		len -= sizeof(mctx->block);
	}

	memcpy(mctx->block, data, len);
	return 0;
}

int md5_final(struct shash_desc *desc, u8 *out)
{
	struct md5_state *mctx = md5_desc_state(desc);
	const unsigned int offset = mctx->byte_count & 0x3f;
	u8 *p = (u8 *)mctx->block + offset;
	// Zero bytes between the 0x80 marker and the length field at byte 56. Offset 55 gives 0;
	// offset 60 gives -5, so the marker's block has no room for the length and another block
	// follows.
	int padding = 56 - (offset + 1);

	*p++ = 0x80;
	if (padding < 0) {
		// At offset 60 this clears -5 + 8 = 3 bytes, 61 to 63.
		memset(p, 0x00, padding + sizeof(u64));
		md5_transform_block(mctx);
		p = (u8 *)mctx->block;
		padding = 56;
	}

	memset(p, 0, padding);
	// The length is stored in bits, low word first: times 8 is a shift by 3, and the bits this
	// pushes past 32 are those from 29 up.
	put_unaligned_le32((u32)(mctx->byte_count << 3), (u8 *)&mctx->block[14]);
	put_unaligned_le32((u32)(mctx->byte_count >> 29), (u8 *)&mctx->block[15]);
	md5_transform_block(mctx);
	for (int i = 0; i < MD5_HASH_WORDS; i++)
		put_unaligned_le32(mctx->hash[i], out + 4 * i);
	memzero_explicit(mctx, sizeof(*mctx));
	return 0;
}

int md5_export(struct shash_desc *desc, void *out)
{
	memcpy(out, md5_desc_state(desc), sizeof(struct md5_state));
	return 0;
}

int md5_import(struct shash_desc *desc, const void *in)
{
	memcpy(md5_desc_state(desc), in, sizeof(struct md5_state));
	return 0;
}

} // extern "C"

static struct shash_alg alg = {
	.init = md5_init,
	.update = md5_update,
	.final = md5_final,
	.export_ = md5_export,
	.import = md5_import,
	.descsize = sizeof(struct md5_state),
	.digestsize = MD5_DIGEST_SIZE,
	.statesize = sizeof(struct md5_state),
	.base = {
		.cra_blocksize = MD5_HMAC_BLOCK_SIZE,
		.cra_priority = 0,
		.cra_name = "md5",
		.cra_driver_name = "md5-generic",
	},
};

/* The first of the generic digests: the build lists it before them. */
static int __init md5_mod_init(void) { return crypto_register_shash(&alg); }
subsys_initcall(md5_mod_init);
