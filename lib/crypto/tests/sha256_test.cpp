// Host tests of the SHA-256 and SHA-224 library: the FIPS 180-2 example
// digests, the padding boundary, and that any way of feeding a message
// gives its digest and leaves the state wiped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <crypto/sha2.h>

#include "hex.h"

namespace sha256_test {

const std::string m448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string m896 = "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmno"
			 "pqrsmnopqrstnopqrstu";

TEST(Sha256, PublishedDigests)
{
	struct {
		std::string msg;
		const char *sha256, *sha224;
	} cases[] = {
		{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
		 "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
		{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
		 "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
		{m448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
		 "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
		{m896, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
		 "c97ca9a559850ce97a04a96def6d99a9e0e0e2ab14e6b8df265fc0b3"},
	};

	for (auto &c : cases) {
		u8 out[SHA256_DIGEST_SIZE];
		struct sha256_state st;

		sha256((const u8 *)c.msg.data(), (unsigned int)c.msg.size(), out);
		EXPECT_EQ(hex(out, SHA256_DIGEST_SIZE), c.sha256) << c.msg;
		sha224_init(&st);
		sha256_update(&st, (const u8 *)c.msg.data(), (unsigned int)c.msg.size());
		sha224_final(&st, out);
		EXPECT_EQ(hex(out, SHA224_DIGEST_SIZE), c.sha224) << c.msg;
	}
	u8 out[SHA256_DIGEST_SIZE];
	sha256(nullptr, 0, out);
	EXPECT_EQ(0, memcmp(out, sha256_zero_message_hash, sizeof(out)));
}

// The million "a" of FIPS 180-2, fed in pieces that straddle blocks.
TEST(Sha256, MillionAInUnevenPieces)
{
	std::string a(1000000, 'a');
	struct sha256_state st;
	u8 out[SHA256_DIGEST_SIZE];
	size_t done = 0, step = 1;

	sha256_init(&st);
	while (done < a.size()) {
		size_t n = std::min(step, a.size() - done);
		sha256_update(&st, (const u8 *)a.data() + done, (unsigned int)n);
		done += n;
		step = step * 3 + 1;
		if (step > 5000)
			step = 1;
	}
	sha256_final(&st, out);
	EXPECT_EQ(hex(out, sizeof(out)), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Every split point of a message up to three blocks long, and one byte at
// a time, gives the one-shot digest; 55 and 56 bytes sit on both sides of
// the second padding block.
TEST(Sha256, AnySplitGivesTheOneShotDigest)
{
	for (size_t len : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 191}) {
		std::vector<u8> msg(len);
		u8 want[SHA256_DIGEST_SIZE], got[SHA256_DIGEST_SIZE];

		for (size_t i = 0; i < len; i++)
			msg[i] = (u8)(i * 7 + len);
		sha256(msg.data(), (unsigned int)len, want);
		for (size_t cut = 0; cut <= len; cut++) {
			struct sha256_state st;

			sha256_init(&st);
			sha256_update(&st, msg.data(), (unsigned int)cut);
			sha256_update(&st, msg.data(), 0);
			sha256_update(&st, msg.data() + cut, (unsigned int)(len - cut));
			sha256_final(&st, got);
			ASSERT_EQ(hex(got, sizeof(got)), hex(want, sizeof(want))) << len << " cut " << cut;
		}
		struct sha256_state st;
		sha256_init(&st);
		for (size_t i = 0; i < len; i++)
			sha256_update(&st, &msg[i], 1);
		sha256_final(&st, got);
		EXPECT_EQ(hex(got, sizeof(got)), hex(want, sizeof(want))) << len;
	}
}

TEST(Sha256, FinalWipesTheState)
{
	struct sha256_state st, zero = {};
	u8 out[SHA256_DIGEST_SIZE];

	sha256_init(&st);
	sha256_update(&st, (const u8 *)"abcdefgh", 8);
	sha256_final(&st, out);
	EXPECT_EQ(0, memcmp(&st, &zero, sizeof(st)));
}

} // namespace sha256_test
