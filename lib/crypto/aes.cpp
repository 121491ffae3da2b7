// The AES library: key expansion for both directions and block
// operations that read only the two 256-byte S-boxes. Before any read that
// depends on the data, each block reads 16 spread S-box bytes whose XOR is
// zero, which brings the whole table into the cache through accesses that
// reveal nothing; MixColumns is computed, not looked up.
#include <crypto/aes.h>
#include <korvu/errno.h>
#include <korvu/unaligned.h>

extern "C" {
// Expands a key once into encryption and decryption schedules, then processes single 16-byte
// blocks with them. State and round keys are little-endian 32-bit columns, so byte 0 of a column
// is its low byte. Each round builds its output column from a subshift helper, a column mix and a
// round key; the last round leaves out the mix. aes_expandkey must have succeeded on a context
// before aes_encrypt or aes_decrypt uses it, as both take the round count from its key_length.
__attribute__((aligned(64))) const u8 crypto_aes_sbox[256] = {
#define S(i) aes_gf::sboxes.fwd[i]
#define S4(i) S(i), S(i + 1), S(i + 2), S(i + 3)
#define S16(i) S4(i), S4(i + 4), S4(i + 8), S4(i + 12)
#define S64(i) S16(i), S16(i + 16), S16(i + 32), S16(i + 48)
	S64(0), S64(64), S64(128), S64(192),
#undef S
#define S(i) aes_gf::sboxes.inv[i]
};
// S64 expands to S only where it is used, so redefining S above makes the same macros emit the
// inverse table here.
__attribute__((aligned(64))) const u8 crypto_aes_inv_sbox[256] = {
	S64(0), S64(64), S64(128), S64(192),
#undef S
#undef S4
#undef S16
#undef S64
};
} // extern "C"

static_assert(aes_gf::sboxes.fwd[0] == 0x63 && aes_gf::sboxes.fwd[0x53] == 0xed);
static_assert(aes_gf::sboxes.inv[0x63] == 0 && aes_gf::sboxes.inv[0xed] == 0x53);

namespace {

/* Reads through these are never folded into constants, so every table
 * access of a block happens at run time. */
const volatile u8 *const aes_sbox = crypto_aes_sbox;
const volatile u8 *const aes_inv_sbox = crypto_aes_inv_sbox;

// n must be 1 to 31; 0 would shift left by 32, which is undefined. The callers pass 8 and 16.
inline u32 ror32(u32 v, int n) { return (v >> n) | (v << (32 - n)); }

/* Each byte times {02}. */
inline u32 mul_by_x(u32 w) { return ((w & 0x7f7f7f7f) << 1) ^ (((w & 0x80808080) >> 7) * 0x1b); }

/* Each byte times {04}. */
inline u32 mul_by_x2(u32 w)
{
	// The two top bits of each byte leave it and are reduced separately: bit 7 becomes 0x36, bit 6
	// becomes 0x1b. A byte 0xc0 thus gives 0x36 ^ 0x1b = 0x2d. The products fit in eight bits, so
	// nothing carries into the next byte.
	return ((w & 0x3f3f3f3f) << 2) ^ (((w & 0x80808080) >> 7) * 0x36) ^ (((w & 0x40404040) >> 6) * 0x1b);
}

inline u32 mix_columns(u32 x)
{
	// With y holding 2*x[i] ^ x[i+2] in byte i, the return line adds 3*x[i+1] ^ x[i+2] ^ x[i+3]
	// and x[i+2] cancels down to one copy. Column 0x00000001 becomes 0x03010102.
	u32 y = mul_by_x(x) ^ ror32(x, 16);

	return y ^ ror32(x ^ y, 8);
}

inline u32 inv_mix_columns(u32 x)
{
	// Multiplying by {05} in place and {04} two bytes away first turns the forward mix into the
	// inverse one, with factors 0e, 0b, 0d, 09.
	u32 y = mul_by_x2(x);

	return mix_columns(x ^ y ^ ror32(y, 16));
}

inline u32 subw(u32 in)
{
	return (u32)aes_sbox[in & 0xff] ^ ((u32)aes_sbox[(in >> 8) & 0xff] << 8) ^
	       ((u32)aes_sbox[(in >> 16) & 0xff] << 16) ^ ((u32)aes_sbox[in >> 24] << 24);
}

/* SubBytes after ShiftRows for output column pos. */
inline u32 subshift(const u32 in[4], int pos)
{
	// Byte k comes from column pos + k, modulo 4, which is the row shift.
	return (u32)aes_sbox[in[pos] & 0xff] ^ ((u32)aes_sbox[(in[(pos + 1) % 4] >> 8) & 0xff] << 8) ^
	       ((u32)aes_sbox[(in[(pos + 2) % 4] >> 16) & 0xff] << 16) ^
	       ((u32)aes_sbox[in[(pos + 3) % 4] >> 24] << 24);
}

inline u32 inv_subshift(const u32 in[4], int pos)
{
	// The shift runs the other way: byte k comes from column pos - k, so byte 1 is taken from pos
	// + 3.
	return (u32)aes_inv_sbox[in[pos] & 0xff] ^ ((u32)aes_inv_sbox[(in[(pos + 3) % 4] >> 8) & 0xff] << 8) ^
	       ((u32)aes_inv_sbox[(in[(pos + 2) % 4] >> 16) & 0xff] << 16) ^
	       ((u32)aes_inv_sbox[in[(pos + 1) % 4] >> 24] << 24);
}

/* XOR of four S-box bytes whose values cancel out. */
inline u32 warm(const volatile u8 *box, int a, int b, int c, int d) { return box[a] ^ box[b] ^ box[c] ^ box[d]; }

} // namespace

extern "C" {

int aes_expandkey(struct crypto_aes_ctx *ctx, const u8 *in_key, unsigned int key_len)
{
	u32 kwords = key_len / sizeof(u32);
	u32 rc, i, j;

	// Other lengths are refused before ctx is written.
	if (key_len != AES_KEYSIZE_128 && key_len != AES_KEYSIZE_192 && key_len != AES_KEYSIZE_256)
		return -EINVAL;

	ctx->key_length = key_len;
	for (i = 0; i < kwords; i++)
		ctx->key_enc[i] = get_unaligned_le32(in_key + i * sizeof(u32));

	// Each pass derives kwords new words from the previous kwords. rc doubles in the AES field: 1,
	// 2, 4, up to 0x80, then 0x1b and 0x36.
	for (i = 0, rc = 1; i < 10; i++, rc = aes_gf::xtime((u8)rc)) {
		u32 *rki = ctx->key_enc + (i * kwords);
		u32 *rko = rki + kwords;

		// Rotating right by 8 moves byte 1 to byte 0, the key schedule's word rotation for
		// little-endian words; doing it after the substitution gives the same result.
		rko[0] = ror32(subw(rki[kwords - 1]), 8) ^ rc ^ rki[0];
		rko[1] = rko[0] ^ rki[1];
		rko[2] = rko[1] ^ rki[2];
		rko[3] = rko[2] ^ rki[3];

		if (key_len == AES_KEYSIZE_192) {
			// The final pass writes only four words, ending the schedule at 6 + 7 * 6 + 4 = 52
			// words. The 256-bit case likewise ends at 8 + 6 * 8 + 4 = 60.
			if (i >= 7)
				break;
			rko[4] = rko[3] ^ rki[4];
			rko[5] = rko[4] ^ rki[5];
		} else if (key_len == AES_KEYSIZE_256) {
			if (i >= 6)
				break;
			// 256-bit keys get an extra substitution halfway, without rotation or round constant.
			rko[4] = subw(rko[3]) ^ rki[4];
			rko[5] = rko[4] ^ rki[5];
			rko[6] = rko[5] ^ rki[6];
			rko[7] = rko[6] ^ rki[7];
		}
	}

	/* The equivalent inverse cipher runs the round keys backwards, the
	 * inner ones through InvMixColumns. */
	ctx->key_dec[0] = ctx->key_enc[key_len + 24];
	ctx->key_dec[1] = ctx->key_enc[key_len + 25];
	ctx->key_dec[2] = ctx->key_enc[key_len + 26];
	ctx->key_dec[3] = ctx->key_enc[key_len + 27];

	// i + j stays at key_len + 24, four times the round count, so i ends on the slot for the
	// original first round key. For a 16-byte key j runs from 36 down to 4.
	for (i = 4, j = key_len + 20; j > 0; i += 4, j -= 4) {
		ctx->key_dec[i] = inv_mix_columns(ctx->key_enc[j]);
		ctx->key_dec[i + 1] = inv_mix_columns(ctx->key_enc[j + 1]);
		ctx->key_dec[i + 2] = inv_mix_columns(ctx->key_enc[j + 2]);
		ctx->key_dec[i + 3] = inv_mix_columns(ctx->key_enc[j + 3]);
	}

	ctx->key_dec[i] = ctx->key_enc[0];
	ctx->key_dec[i + 1] = ctx->key_enc[1];
	ctx->key_dec[i + 2] = ctx->key_enc[2];
	ctx->key_dec[i + 3] = ctx->key_enc[3];
	return 0;
}

void aes_encrypt(const struct crypto_aes_ctx *ctx, u8 *out, const u8 *in)
{
	const u32 *rkp = ctx->key_enc + 4;
	int rounds = 6 + ctx->key_length / 4;
	u32 st0[4], st1[4];
	int round;

	// The whole input is read before any output is written, so out may be the same buffer as in.
	st0[0] = ctx->key_enc[0] ^ get_unaligned_le32(in);
	st0[1] = ctx->key_enc[1] ^ get_unaligned_le32(in + 4);
	st0[2] = ctx->key_enc[2] ^ get_unaligned_le32(in + 8);
	st0[3] = ctx->key_enc[3] ^ get_unaligned_le32(in + 12);

	// The indices hit every 16-byte stretch of the table once. Each group must still XOR to zero
	// if changed, or the state is corrupted.
	st0[0] ^= warm(aes_sbox, 0, 64, 134, 195);
	st0[1] ^= warm(aes_sbox, 16, 82, 158, 221);
	st0[2] ^= warm(aes_sbox, 32, 96, 160, 234);
	st0[3] ^= warm(aes_sbox, 48, 112, 186, 241);

	// Two rounds per pass, leaving after the first half of the last one. With 10 rounds, four full
	// passes and a half make nine, and rkp[4] is then word 40, the last round key.
	for (round = 0;; round += 2, rkp += 8) {
		st1[0] = mix_columns(subshift(st0, 0)) ^ rkp[0];
		st1[1] = mix_columns(subshift(st0, 1)) ^ rkp[1];
		st1[2] = mix_columns(subshift(st0, 2)) ^ rkp[2];
		st1[3] = mix_columns(subshift(st0, 3)) ^ rkp[3];

		if (round == rounds - 2)
			break;

		st0[0] = mix_columns(subshift(st1, 0)) ^ rkp[4];
		st0[1] = mix_columns(subshift(st1, 1)) ^ rkp[5];
		st0[2] = mix_columns(subshift(st1, 2)) ^ rkp[6];
		st0[3] = mix_columns(subshift(st1, 3)) ^ rkp[7];
	}

	put_unaligned_le32(subshift(st1, 0) ^ rkp[4], out);
	put_unaligned_le32(subshift(st1, 1) ^ rkp[5], out + 4);
	put_unaligned_le32(subshift(st1, 2) ^ rkp[6], out + 8);
	put_unaligned_le32(subshift(st1, 3) ^ rkp[7], out + 12);
}

// Because the inner keys in key_dec went through InvMixColumns, the key can be added after the
// mix, and the loop keeps the shape of aes_encrypt.
void aes_decrypt(const struct crypto_aes_ctx *ctx, u8 *out, const u8 *in)
{
	const u32 *rkp = ctx->key_dec + 4;
	int rounds = 6 + ctx->key_length / 4;
	u32 st0[4], st1[4];
	int round;

	st0[0] = ctx->key_dec[0] ^ get_unaligned_le32(in);
	st0[1] = ctx->key_dec[1] ^ get_unaligned_le32(in + 4);
	st0[2] = ctx->key_dec[2] ^ get_unaligned_le32(in + 8);
	st0[3] = ctx->key_dec[3] ^ get_unaligned_le32(in + 12);

	st0[0] ^= warm(aes_inv_sbox, 0, 64, 129, 200);
	st0[1] ^= warm(aes_inv_sbox, 16, 83, 150, 212);
	st0[2] ^= warm(aes_inv_sbox, 32, 96, 160, 236);
	st0[3] ^= warm(aes_inv_sbox, 48, 112, 187, 247);

	for (round = 0;; round += 2, rkp += 8) {
		st1[0] = inv_mix_columns(inv_subshift(st0, 0)) ^ rkp[0];
		st1[1] = inv_mix_columns(inv_subshift(st0, 1)) ^ rkp[1];
		st1[2] = inv_mix_columns(inv_subshift(st0, 2)) ^ rkp[2];
		st1[3] = inv_mix_columns(inv_subshift(st0, 3)) ^ rkp[3];

		if (round == rounds - 2)
			break;

		st0[0] = inv_mix_columns(inv_subshift(st1, 0)) ^ rkp[4];
		st0[1] = inv_mix_columns(inv_subshift(st1, 1)) ^ rkp[5];
		st0[2] = inv_mix_columns(inv_subshift(st1, 2)) ^ rkp[6];
		st0[3] = inv_mix_columns(inv_subshift(st1, 3)) ^ rkp[7];
	}

	// No mix here, matching the last four key_dec words, which are stored untransformed.
	put_unaligned_le32(inv_subshift(st1, 0) ^ rkp[4], out);
	put_unaligned_le32(inv_subshift(st1, 1) ^ rkp[5], out + 4);
	put_unaligned_le32(inv_subshift(st1, 2) ^ rkp[6], out + 8);
	put_unaligned_le32(inv_subshift(st1, 3) ^ rkp[7], out + 12);
}

} // extern "C"
