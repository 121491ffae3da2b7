#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <crypto/blake2s.h>
#include <crypto/chacha.h>

#include "hex.h"

namespace crypto_test {

namespace {

void key_words(const std::vector<u8> &key, u32 out[8])
{
	for (int i = 0; i < 8; i++)
		out[i] = key[4 * i] | (u32)key[4 * i + 1] << 8 | (u32)key[4 * i + 2] << 16 | (u32)key[4 * i + 3] << 24;
}

} // namespace

// Published known-answer blocks: the all-zero key at counters 0 and 1, and
// the key 00..1f with counter 1 and nonce 00000009 0000004a 00000000.
TEST(ChaCha20, KnownAnswerBlocks)
{
	struct {
		const char *key;
		u32 w12, w13, w14, w15;
		const char *want;
	} cases[] = {
		{"0000000000000000000000000000000000000000000000000000000000000000", 0, 0, 0, 0,
		 "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
		 "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
		{"0000000000000000000000000000000000000000000000000000000000000000", 1, 0, 0, 0,
		 "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
		 "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"},
		{"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 1, 0x09000000, 0x4a000000, 0,
		 "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
		 "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"},
	};
	for (const auto &c : cases) {
		u32 key[8];
		struct chacha_state st;
		u8 out[CHACHA_BLOCK_SIZE];

		key_words(unhex(c.key), key);
		chacha20_init_key(&st, key, c.w12);
		st.x[13] = c.w13;
		st.x[14] = c.w14;
		st.x[15] = c.w15;
		chacha20_block(&st, out);
		EXPECT_EQ(hex(out, sizeof(out)), c.want) << c.key << " counter " << c.w12;
		EXPECT_EQ(st.x[12], c.w12 + 1) << "the block counter advances";
		EXPECT_EQ(st.x[4], key[0]) << "the key words stay";
	}
}

// Word 12 wraps to 0 and the caller carries into word 13: the second block
// must be the one for counter 2^32.
TEST(ChaCha20, CounterWrapsIntoHighWord)
{
	u32 key[8];
	struct chacha_state st;
	u8 out[2 * CHACHA_BLOCK_SIZE];

	key_words(unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"), key);
	chacha20_init_key(&st, key, 0xffffffffULL);
	chacha20_block(&st, out);
	EXPECT_EQ(st.x[12], 0u);
	if (st.x[12] == 0)
		st.x[13]++;
	chacha20_block(&st, out + CHACHA_BLOCK_SIZE);
	EXPECT_EQ(hex(out, sizeof(out)),
		  "1ce0deb8925fccea2d5587e850054559edcbbeb1a6c8e1c02c1e89abba08b01c"
		  "ad6048fe5ab5242ed6befbef6b4040fcb666a5f3858d942a912c4e8800301a42"
		  "d838fb09536e2e3a10e8f23f486273a69f42d8e640d781ede384793c34c32564"
		  "fc4361e5d5c5b620583b0528192f4c6109f23a0e14398ee6537cdcf2cd610ea2");
}

// HChaCha is the permutation without the feed-forward: its eight words
// are the block's first and last rows less the input state, for 20 and
// 12 rounds; it leaves the state alone. No rounds leave the words as
// they are.
TEST(ChaCha20, HChaChaAndThePermutation)
{
	u32 key[8];
	struct chacha_state st;
	u8 block[CHACHA_BLOCK_SIZE];
	u32 h[8];

	key_words(unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"), key);
	for (int rounds : {20, 12}) {
		chacha20_init_key(&st, key, 0x0900000000ULL);
		st.x[14] = 0x4a000000;
		st.x[15] = 0x31415927;
		struct chacha_state before = st;

		hchacha_block_generic(&st, h, rounds);
		EXPECT_EQ(memcmp(&st, &before, sizeof(st)), 0);
		chacha_block_generic(&st, block, rounds);
		for (int i = 0; i < 8; i++) {
			int w = i < 4 ? i : i + 8;
			u32 out = (u32)block[4 * w] | (u32)block[4 * w + 1] << 8 | (u32)block[4 * w + 2] << 16 |
				  (u32)block[4 * w + 3] << 24;

			EXPECT_EQ(h[i], out - before.x[w]) << rounds << " word " << w;
		}
	}

	u32 x[16], y[16];
	for (int i = 0; i < 16; i++)
		x[i] = y[i] = (u32)(i * 0x01010101);
	chacha_permute(x, 0);
	EXPECT_EQ(memcmp(x, y, sizeof(x)), 0);
}

// The start-up self-test passes: 256 digests in both ways of feeding and
// the compression from every misalignment. Updating exactly one block
// compresses nothing until the final.
TEST(Blake2s, SelfTestAndHeldBackBlock)
{
	struct blake2s_state st;
	u8 block[BLAKE2S_BLOCK_SIZE] = {};

	EXPECT_TRUE(blake2s_selftest());
	blake2s_init(&st, BLAKE2S_HASH_SIZE);
	blake2s_update(&st, block, sizeof(block));
	EXPECT_EQ(st.t[0], 0u);
	EXPECT_EQ(st.buflen, (unsigned)BLAKE2S_BLOCK_SIZE);
	blake2s_update(&st, block, 1);
	EXPECT_EQ(st.t[0], (u32)BLAKE2S_BLOCK_SIZE);
	EXPECT_EQ(st.buflen, 1u);
}

// Message i is the bytes 0, 1, ..., len-1; keyed cases use the key
// 00..1f. Lengths straddle the block boundary, where the last block must
// be held back for the finalisation flag.
TEST(Blake2s, KnownAnswerDigests)
{
	struct {
		size_t len;
		const char *plain;
		const char *keyed;
	} cases[] = {
		{0, "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9",
		 "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"},
		{1, "e34d74dbaf4ff4c6abd871cc220451d2ea2648846c7757fbaac82fe51ad64bea",
		 "40d15fee7c328830166ac3f918650f807e7e01e177258cdc0a39b11f598066f1"},
		{63, "e57cb79487dd57902432b250733813bd96a84efce59f650fac26e6696aefafc3",
		 "c65382513f07460da39833cb666c5ed82e61b9e998f4b0c4287cee56c3cc9bcd"},
		{64, "56f34e8b96557e90c1f24b52d0c89d51086acf1b00f634cf1dde9233b8eaaa3e",
		 "8975b0577fd35566d750b362b0897a26c399136df07bababbde6203ff2954ed4"},
		{65, "1b53ee94aaf34e4b159d48de352c7f0661d0a40edff95a0b1639b4090e974472",
		 "21fe0ceb0052be7fb0f004187cacd7de67fa6eb0938d927677f2398c132317a8"},
		{128, "1fa877de67259d19863a2a34bcc6962a2b25fcbf5cbecd7ede8f1fa36688a796",
		 "0c311f38c35a4fb90d651c289d486856cd1413df9b0677f53ece2cd9e477c60a"},
		{129, "5bd169e67c82c2c2e98ef7008bdf261f2ddf30b1c00f9e7f275bb3e8a28dc9a2",
		 "46a73a8dd3e70f59d3942c01df599def783c9da82fd83222cd662b53dce7dbdf"},
		{255, "f03f5789d3336b80d002d59fdf918bdb775b00956ed5528e86aa994acb38fe2d",
		 "3fb735061abc519dfe979e54c1ee5bfad0a9d858b3315bad34bde999efd724dd"},
	};
	u8 msg[256], key[32], out[32];

	for (int i = 0; i < 256; i++)
		msg[i] = (u8)i;
	for (int i = 0; i < 32; i++)
		key[i] = (u8)i;
	for (const auto &c : cases) {
		blake2s(out, msg, nullptr, 32, c.len, 0);
		EXPECT_EQ(hex(out, 32), c.plain) << "length " << c.len;
		blake2s(out, msg, key, 32, c.len, 32);
		EXPECT_EQ(hex(out, 32), c.keyed) << "keyed, length " << c.len;
	}

	blake2s(out, (const u8 *)"abc", nullptr, 32, 3, 0);
	EXPECT_EQ(hex(out, 32), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
	/* Short digest and short key change the parameter block. */
	blake2s(out, msg, key, 16, 100, 16);
	EXPECT_EQ(hex(out, 16), "56301549e674c3b72a0e1dafb7a2c620");
}

// Feeding the input in pieces of any size gives the one-shot digest.
TEST(Blake2s, PiecewiseUpdateMatchesOneShot)
{
	u8 msg[255], key[32], whole[32], pieces[32];

	for (int i = 0; i < 255; i++)
		msg[i] = (u8)(i * 7 + 1);
	for (int i = 0; i < 32; i++)
		key[i] = (u8)(0xa0 + i);
	blake2s(whole, msg, key, 32, sizeof(msg), 32);
	for (size_t step : {1, 3, 63, 64, 65, 100}) {
		struct blake2s_state st;

		blake2s_init_key(&st, 32, key, 32);
		for (size_t off = 0; off < sizeof(msg); off += step)
			blake2s_update(&st, msg + off, std::min(step, sizeof(msg) - off));
		blake2s_final(&st, pieces);
		EXPECT_EQ(hex(pieces, 32), hex(whole, 32)) << "step " << step;
	}
}

} // namespace crypto_test
