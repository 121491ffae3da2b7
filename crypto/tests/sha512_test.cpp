// Host tests of "sha512" and "sha384" through the hash front end: the
// FIPS 180 example digests, the padding boundary at 112 bytes, any way of
// feeding a message, the carry into the high byte count, and the 48-byte
// output of "sha384".
#include <gtest/gtest.h>

#include <string>

#include <crypto/internal/hash.h>
#include <crypto/sha2.h>
#include <korvu/string.h>

#include "../../lib/crypto/tests/hex.h"
#include "test_manager.h"

namespace sha512_test {

using namespace crypto_test_manager;

// Entry 0 is sha512 and entry 1 sha384. Registering and unregistering both take this array, so it
// has to outlive every test of the suite.
struct shash_alg algs[2];

class Sha512 : public ::testing::Test {
protected:
	static inline TestManager m;

	// Runs once, before the first test of the suite. The steps depend on each other: the key, then
	// the manager, then the notifier, then the registration, and the self-test results last.
	static void SetUpTestSuite()
	{
		// With the key on, manager_notify queues a driver's name instead of reporting it at once
		// from a thread; report_pending below then delivers the result.
		static_branch_enable(&__crypto_boot_test_finished);
		// Set before the notifier goes in, because manager_notify answers NOTIFY_DONE and records
		// nothing while manager is null.
		manager = &m;
		crypto_register_notifier(&manager_nb);
		const char *names[2][2] = {{"sha512", "sha512-generic"}, {"sha384", "sha384-generic"}};
		for (int i = 0; i < 2; i++) {
			struct shash_alg *a = &algs[i];

			memset(a, 0, sizeof(*a));
			// The two algorithms differ in their initial state and digest size; update, final and
			// finup are the same functions.
			a->init = i ? sha384_base_init : sha512_base_init;
			a->update = crypto_sha512_update;
			a->final = sha512_final;
			a->finup = crypto_sha512_finup;
			// The tests rely on the context being exactly this struct: digest() checks its bytes
			// and the carry test exports into one.
			a->descsize = sizeof(struct sha512_state);
			a->digestsize = i ? SHA384_DIGEST_SIZE : SHA512_DIGEST_SIZE;
			a->base.cra_blocksize = SHA512_BLOCK_SIZE;
			a->base.cra_priority = 100;
			strscpy(a->base.cra_name, names[i][0], CRYPTO_MAX_ALG_NAME);
			strscpy(a->base.cra_driver_name, names[i][1], CRYPTO_MAX_ALG_NAME);
		}
		ASSERT_EQ(crypto_register_shashes(algs, 2), 0);
		// Registration has queued both drivers by now. Their result, 0, has to be reported before
		// a test allocates either algorithm.
		report_pending(&m);
	}

	static void TearDownTestSuite()
	{
		// The algorithms go first, while the notifier and manager are still in place for any
		// message this causes.
		crypto_unregister_shashes(algs, 2);
		crypto_unregister_notifier(&manager_nb);
		manager = nullptr;
	}

	// The digest of msg fed in pieces of step bytes (0: one call).
	static std::string digest(const char *alg, const std::string &msg, size_t step)
	{
		struct crypto_shash *tfm = crypto_alloc_shash(alg, 0, 0);
		// Room for the longer digest; sha384 uses the first 48 bytes.
		u8 out[64];

		// EXPECT rather than ASSERT, which returns without a value and so cannot be used in a
		// function returning a string.
		EXPECT_FALSE(IS_ERR(tfm));
		SHASH_DESC_ON_STACK(desc, tfm);
		desc->tfm = tfm;
		if (!step) {
			EXPECT_EQ(crypto_shash_digest(desc, (const u8 *)msg.data(), (unsigned)msg.size(), out), 0);
		} else {
			EXPECT_EQ(crypto_shash_init(desc), 0);
			// The last piece is cut to what remains: 111 bytes in steps of 7 make 15 full pieces
			// and one of 6. An empty message gets no update at all, so final directly follows
			// init.
			for (size_t i = 0; i < msg.size(); i += step)
				crypto_shash_update(desc, (const u8 *)msg.data() + i,
						    (unsigned)std::min(step, msg.size() - i));
			EXPECT_EQ(crypto_shash_final(desc, out), 0);
			// The final wiped the state.
			for (unsigned i = 0; i < sizeof(struct sha512_state); i++)
				EXPECT_EQ(((u8 *)shash_desc_ctx(desc))[i], 0);
		}
		// The digest size sets the text's length: 128 digits for sha512, 96 for sha384.
		std::string r = hex(out, crypto_shash_digestsize(tfm));
		crypto_free_shash(tfm);
		return r;
	}
};

// 112 bytes, or 896 bits, with varied content, so a misplaced byte shows where a run of one letter
// would hide it.
const std::string m896 = "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmno"
			 "pqrsmnopqrstnopqrstu";

TEST_F(Sha512, PublishedDigestsAndPaddingBoundary)
{
	// Padding adds one marker byte and a 16-byte length to the 128-byte block. 111 + 1 + 16 = 128
	// still fits one block; 112 bytes need a second.
	struct {
		std::string msg;
		const char *sha512, *sha384;
	} cases[] = {
		{"",
		 "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd"
		 "47417a81a538327af927da3e",
		 "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
		{"abc",
		 "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423"
		 "643ce80e2a9ac94fa54ca49f",
		 "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
		{std::string(111, 'a'),
		 "fa9121c7b32b9e01733d034cfc78cbf67f926c7ed83e82200ef86818196921760b4beff48404df811b953828274461673c68d04e"
		 "297b0eb7b2b4d60fc6b566a2",
		 "3c37955051cb5c3026f94d551d5b5e2ac38d572ae4e07172085fed81f8466b8f90dc23a8ffcdea0b8d8e58e8fdacc80a"},
		{std::string(112, 'a'),
		 "c01d080efd492776a1c43bd23dd99d0a2e626d481e16782e75d54c2503b5dc32bd05f0f1ba33e568b88fd2d970929b719ecbb152"
		 "f58f130a407c8830604b70ca",
		 "187d4e07cb306103c69967bf544d0dfbe9042577599c73c330abc0cb64c61236d5ed565ee19119d8c31779a38f791fcd"},
		{m896,
		 "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329ee"
		 "b6dd26545e96e55b874be909",
		 "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
	};

	// Step 7 does not divide the block size. Steps of 128 and 129 exceed the longest message, so
	// each nonempty one goes in with a single update before final.
	for (auto &c : cases)
		for (size_t step : {0u, 1u, 7u, 128u, 129u}) {
			EXPECT_EQ(digest("sha512", c.msg, step), c.sha512) << c.msg.size() << " step " << step;
			EXPECT_EQ(digest("sha384", c.msg, step), c.sha384) << c.msg.size() << " step " << step;
		}
	// The ready-made digests of the empty message must agree with the first case.
	EXPECT_EQ(hex(sha512_zero_message_hash, 64), cases[0].sha512);
	EXPECT_EQ(hex(sha384_zero_message_hash, 48), cases[0].sha384);
}

// Reaches the carry by exporting a state, editing its count and importing it again, since feeding
// 2^64 bytes is out of the question.
TEST_F(Sha512, ByteCountCarriesIntoTheHighWord)
{
	struct crypto_shash *tfm = crypto_alloc_shash("sha512", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	SHASH_DESC_ON_STACK(desc, tfm);
	struct sha512_state st;
	u8 a[64], b[64];

	desc->tfm = tfm;
	// The first pass goes from 2^64 - 1 by 2 bytes to low 1, high 1; the second from 127 to 129,
	// high 0. Both counts are 127 modulo 128, so the same bytes are hashed.
	for (int high : {1, 0}) {
		ASSERT_EQ(crypto_shash_init(desc), 0);
		ASSERT_EQ(crypto_shash_export(desc, &st), 0);
		// 2^64 - 1 bytes fed (a whole number of blocks plus 127).
		st.count[0] = ~0ULL;
		st.count[1] = 0;
		// Gives the 127 pending bytes a known value, alike in both passes.
		memset(st.buf, 'x', sizeof(st.buf));
		if (!high)
			st.count[0] = 127; // the same partial block, no carry
		ASSERT_EQ(crypto_shash_import(desc, &st), 0);
		// The first byte completes the pending block and the second starts a new one, so the
		// update crosses a block boundary as well as the carry.
		ASSERT_EQ(crypto_shash_update(desc, (const u8 *)"yz", 2), 0);
		ASSERT_EQ(crypto_shash_export(desc, &st), 0);
		EXPECT_EQ(st.count[0], high ? 1ULL : 129ULL);
		EXPECT_EQ(st.count[1], high ? 1ULL : 0ULL);
		ASSERT_EQ(crypto_shash_final(desc, high ? a : b), 0);
	}
	// Only the encoded length differs, and it must change the digest.
	EXPECT_NE(hex(a, 64), hex(b, 64));
	crypto_free_shash(tfm);
}

} // namespace sha512_test
