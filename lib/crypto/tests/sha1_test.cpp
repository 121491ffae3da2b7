// Host tests of SHA-1: the FIPS 180 example digests through the hash's
// operations, the padding boundary, any way of feeding a message, the
// block function's indifference to what its workspace held, and the
// context wiped after the last step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <crypto/hash.h>
#include <crypto/sha1.h>

#include "hex.h"

namespace sha1_test {

// A descriptor with room for the hash's context; the operations read no
// transform.
struct Desc {
	alignas(16) u8 mem[sizeof(struct shash_desc) + sizeof(struct sha1_state)] = {};
	struct shash_desc *desc() { return (struct shash_desc *)mem; }
	struct sha1_state *state() { return (struct sha1_state *)shash_desc_ctx(desc()); }
};

std::string digest_of(const std::vector<size_t> &pieces, const std::string &msg)
{
	Desc d;
	u8 out[SHA1_DIGEST_SIZE];
	size_t done = 0;

	sha1_base_init(d.desc());
	for (size_t n : pieces) {
		crypto_sha1_update(d.desc(), (const u8 *)msg.data() + done, (unsigned int)n);
		done += n;
	}
	crypto_sha1_finup(d.desc(), (const u8 *)msg.data() + done, (unsigned int)(msg.size() - done), out);
	return hex(out, sizeof(out));
}

TEST(Sha1, PublishedDigests)
{
	struct {
		std::string msg;
		const char *want;
	} cases[] = {
		{"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
		{"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
		{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
		{"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
		 "mnopqrstnopqrstu",
		 "a49b2446a02c645bf419f995b67091253a04a259"},
		// 55 bytes pad within their block, 56 need a second one.
		{std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
		{std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
	};

	for (auto &c : cases)
		EXPECT_EQ(digest_of({}, c.msg), c.want) << c.msg.size() << " bytes";
	EXPECT_EQ(digest_of({}, ""), hex(sha1_zero_message_hash, SHA1_DIGEST_SIZE));
}

// The million "a", in pieces that straddle blocks.
TEST(Sha1, MillionAInUnevenPieces)
{
	std::string a(1000000, 'a');
	std::vector<size_t> pieces;
	size_t done = 0, step = 1;

	while (done + step < a.size()) {
		pieces.push_back(step);
		done += step;
		step = step * 3 + 1;
		if (step > 5000)
			step = 1;
	}
	EXPECT_EQ(digest_of(pieces, a), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Sha1, AnySplitGivesTheOneShotDigest)
{
	for (size_t len : {1, 63, 64, 65, 127, 128, 130}) {
		std::string msg(len, 0);
		for (size_t i = 0; i < len; i++)
			msg[i] = (char)(i * 13 + len);
		std::string want = digest_of({}, msg);
		for (size_t cut = 0; cut <= len; cut++)
			ASSERT_EQ(digest_of({cut, 0}, msg), want) << len << " cut " << cut;
		EXPECT_EQ(digest_of(std::vector<size_t>(len, 1), msg), want) << len;
	}
}

TEST(Sha1, TransformRewritesItsWorkspace)
{
	char block[SHA1_BLOCK_SIZE];
	u32 first[SHA1_DIGEST_WORDS], second[SHA1_DIGEST_WORDS], ws[SHA1_WORKSPACE_WORDS];

	for (unsigned int i = 0; i < sizeof(block); i++)
		block[i] = (char)(i * 5 + 1);
	sha1_init(first);
	memset(ws, 0, sizeof(ws));
	sha1_transform(first, block, ws);
	sha1_init(second);
	memset(ws, 0xa5, sizeof(ws));
	sha1_transform(second, block, ws);
	EXPECT_EQ(0, memcmp(first, second, sizeof(first)));
}

TEST(Sha1, FinalWipesTheContext)
{
	Desc d;
	struct sha1_state zero = {};
	u8 out[SHA1_DIGEST_SIZE];

	sha1_base_init(d.desc());
	crypto_sha1_update(d.desc(), (const u8 *)"abcdefgh", 8);
	sha1_final(d.desc(), out);
	EXPECT_EQ(0, memcmp(d.state(), &zero, sizeof(zero)));
}

} // namespace sha1_test
