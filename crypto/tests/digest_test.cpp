// Host tests of the generic digests through the hash front end. "sha512"
// and "sha384": the FIPS 180 example digests, the padding boundary at 112
// bytes, any way of feeding a message, the carry into the high byte count
// and the 48-byte output of "sha384". SHA-3: the four sizes against
// Python's hashlib at the block edges, fed in every split. "md5": the
// suite published with its definition, the 55/56-byte boundary, and
// export into another descriptor.
#include <gtest/gtest.h>

#include <string>

#include <crypto/internal/hash.h>
#include <crypto/md5.h>
#include <crypto/sha2.h>
#include <crypto/sha3.h>
#include <korvu/string.h>

#include "../../lib/crypto/tests/hex.h"
#include "test_manager.h"

namespace digest_test {

using namespace crypto_test_manager;

// Slots 0 and 1 hold sha512 and sha384, 2 to 5 the SHA-3 sizes and 6 md5. The array has static
// storage because registration works on these entries in place, and teardown hands the same seven
// back.
struct shash_alg algs[7];

// One registration serves the whole suite: the static set-up fills and registers the algorithms
// once, and each test then looks them up by name. The tests share no descriptor, so they can run
// in any order.
class Digest : public ::testing::Test {
protected:
	static inline TestManager m;

	// The manager pointer and the notifier come before the registration, since a notifier hears
	// only of events raised after it was added. Pending reports are handled last, once the
	// algorithms exist.
	static void SetUpTestSuite()
	{
		static_branch_enable(&__crypto_boot_test_finished);
		manager = &m;
		crypto_register_notifier(&manager_nb);
		for (int i = 0; i < 2; i++) {
			// sha512 (i = 0) and sha384 (i = 1) have the same block size and state type; what
			// differs is the names, the digest size and the init function.
			fill(&algs[i], i ? "sha384" : "sha512", i ? "sha384-generic" : "sha512-generic",
			     i ? SHA384_DIGEST_SIZE : SHA512_DIGEST_SIZE, SHA512_BLOCK_SIZE, sizeof(struct sha512_state));
			algs[i].init = i ? sha384_base_init : sha512_base_init;
			algs[i].update = crypto_sha512_update;
			// Both sizes use the same final, which receives just the descriptor and the output
			// buffer. The 48 or 64 bytes to write must therefore come from the algorithm behind
			// the descriptor.
			algs[i].final = sha512_final;
			algs[i].finup = crypto_sha512_finup;
		}
		const char *sha3[4][2] = {{"sha3-224", "sha3-224-generic"},
					  {"sha3-256", "sha3-256-generic"},
					  {"sha3-384", "sha3-384-generic"},
					  {"sha3-512", "sha3-512-generic"}};
		const unsigned sizes[4] = {28, 32, 48, 64};
		for (int i = 0; i < 4; i++) {
			// The SHA-3 block is what remains of the 200-byte state after a capacity of twice the
			// digest: 200 - 2 * 28 = 144 bytes for sha3-224, then 136, 104 and 72. The lengths in
			// the SHA-3 table below are built around these four numbers.
			fill(&algs[2 + i], sha3[i][0], sha3[i][1], sizes[i], 200 - 2 * sizes[i], sizeof(struct sha3_state));
			algs[2 + i].init = crypto_sha3_init;
			algs[2 + i].update = crypto_sha3_update;
			algs[2 + i].final = crypto_sha3_final;
		}
		fill(&algs[6], "md5", "md5-generic", MD5_DIGEST_SIZE, MD5_HMAC_BLOCK_SIZE, sizeof(struct md5_state));
		algs[6].init = md5_init;
		algs[6].update = md5_update;
		algs[6].final = md5_final;
		algs[6].export_ = md5_export;
		algs[6].import = md5_import;
		// The export test saves into a struct md5_state on its stack, so the state size must not
		// exceed that type.
		algs[6].statesize = sizeof(struct md5_state);
		ASSERT_EQ(crypto_register_shashes(algs, 7), 0);
		report_pending(&m);
	}

	// Undoes the set-up in reverse: the algorithms go while the notifier is still registered, and
	// the manager pointer is cleared only after the notifier is gone.
	static void TearDownTestSuite()
	{
		crypto_unregister_shashes(algs, 7);
		crypto_unregister_notifier(&manager_nb);
		manager = nullptr;
	}

	// The digest of msg fed in pieces of step bytes (0: one call).
	static std::string digest(const char *alg, const std::string &msg, size_t step)
	{
		// The transform must exist before the descriptor is declared, because the macro sizes the
		// descriptor's stack space from it. The checks here are EXPECT and not ASSERT, as ASSERT
		// returns without a value and cannot be used in a function returning a string.
		struct crypto_shash *tfm = crypto_alloc_shash(alg, 0, 0);
		u8 out[64];

		EXPECT_FALSE(IS_ERR(tfm));
		SHASH_DESC_ON_STACK(desc, tfm);
		desc->tfm = tfm;
		if (!step) {
			EXPECT_EQ(crypto_shash_digest(desc, (const u8 *)msg.data(), (unsigned)msg.size(), out), 0);
		} else {
			// An empty message makes the loop below run zero times, which tests init followed
			// directly by final. Otherwise the last piece is whatever is left: 143 bytes at step 8
			// are 17 pieces of 8 and one of 7.
			EXPECT_EQ(crypto_shash_init(desc), 0);
			for (size_t i = 0; i < msg.size(); i += step)
				crypto_shash_update(desc, (const u8 *)msg.data() + i,
						    (unsigned)std::min(step, msg.size() - i));
			EXPECT_EQ(crypto_shash_final(desc, out), 0);
			// The final wiped the state.
			for (unsigned i = 0; i < crypto_shash_descsize(tfm); i++)
				EXPECT_EQ(((u8 *)shash_desc_ctx(desc))[i], 0);
		}
		// Only the digest size is turned into hex, so for sha384 the last 16 bytes of the buffer
		// are not read. The size comes from the transform, so this has to precede the free.
		std::string r = hex(out, crypto_shash_digestsize(tfm));
		crypto_free_shash(tfm);
		return r;
	}
};

// 14 groups of 8 letters, 112 bytes or 896 bits.
const std::string m896 = "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmno"
			 "pqrsmnopqrstnopqrstu";

TEST_F(Digest, Sha512PublishedDigestsAndPaddingBoundary)
{
	// Padding adds one marker byte and a 16-byte length to a 128-byte block: 111 + 1 + 16 = 128
	// just fits, while 112 + 1 + 16 = 129 needs a second block.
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

	// Step 0 uses the one-call digest, the others init, update and final. Steps 128 and 129 are
	// longer than these messages, so they give a single update, or none for the empty one.
	for (auto &c : cases)
		for (size_t step : {0u, 1u, 7u, 128u, 129u}) {
			EXPECT_EQ(digest("sha512", c.msg, step), c.sha512) << c.msg.size() << " step " << step;
			EXPECT_EQ(digest("sha384", c.msg, step), c.sha384) << c.msg.size() << " step " << step;
		}
	// The library's ready-made digests of the empty message must agree with the first row.
	EXPECT_EQ(hex(sha512_zero_message_hash, 64), cases[0].sha512);
	EXPECT_EQ(hex(sha384_zero_message_hash, 48), cases[0].sha384);
}

TEST_F(Digest, Sha512ByteCountCarriesIntoTheHighWord)
{
	struct crypto_shash *tfm = crypto_alloc_shash("sha512", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	SHASH_DESC_ON_STACK(desc, tfm);
	struct sha512_state st;
	u8 a[64], b[64];

	desc->tfm = tfm;
	// The first pass carries and writes its digest to a, the second does not and writes to b.
	for (int high : {1, 0}) {
		ASSERT_EQ(crypto_shash_init(desc), 0);
		// Exporting straight after init gives a state with valid initial hash words. Only the
		// count and the buffer are then overwritten, so both passes start from the same hash
		// value.
		ASSERT_EQ(crypto_shash_export(desc, &st), 0);
		// 2^64 - 1 bytes fed (a whole number of blocks plus 127).
		st.count[0] = ~0ULL;
		// The low seven bits of the count say how many bytes wait in the buffer. All ones gives
		// 127, as does the plain 127 of the second pass, so the two passes hold the same partial
		// block.
		st.count[1] = 0;
		memset(st.buf, 'x', sizeof(st.buf));
		if (!high)
			st.count[0] = 127; // the same partial block, no carry
		ASSERT_EQ(crypto_shash_import(desc, &st), 0);
		// The y completes the waiting block, which is then hashed, and the z is left as the one
		// buffered byte.
		ASSERT_EQ(crypto_shash_update(desc, (const u8 *)"yz", 2), 0);
		ASSERT_EQ(crypto_shash_export(desc, &st), 0);
		// 2^64 - 1 + 2 = 2^64 + 1, so the low word wraps to 1 and the high word becomes 1. Without
		// the carry, 127 + 2 = 129 and the high word stays 0.
		EXPECT_EQ(st.count[0], high ? 1ULL : 129ULL);
		EXPECT_EQ(st.count[1], high ? 1ULL : 0ULL);
		ASSERT_EQ(crypto_shash_final(desc, high ? a : b), 0);
	}
	// Only the encoded length differs, and it must change the digest.
	EXPECT_NE(hex(a, 64), hex(b, 64));
	crypto_free_shash(tfm);
}

// The message of n bytes the SHA-3 table was computed over.
std::string pattern(size_t n)
{
	std::string m(n, 0);
	// The bytes run 3, 10, 17 and so on. As 7 is odd, they repeat only after 256 positions, so a
	// lost, doubled or shifted piece alters the message. Changing this formula invalidates the
	// digests below.
	for (size_t i = 0; i < n; i++)
		m[i] = (char)((i * 7 + 3) & 0xff);
	return m;
}

TEST_F(Digest, Sha3AtTheBlockEdgesInEverySplit)
{
	// For a block of r bytes the lengths are 0, 3, r - 1, r, r + 1 and 2r, such as 135, 136, 137
	// and 272 for sha3-256. At r - 1 the padding has a single byte to fit in; at r and 2r it takes
	// a block of its own.
	struct {
		const char *alg;
		size_t len;
		const char *digest;
	} cases[] = {
		{"sha3-224", 0, "6b4e03423667dbb73b6e15454f0eb1abd4597f9a1b078e3f5b5a6bc7"},
		{"sha3-224", 3, "185e494b5fca8365a865a85ba889152d6f83ab8442de25b81a3f6fee"},
		{"sha3-224", 143, "173f9a33363959f396f98143846cdcf196c4b53b790ab7e87896dbef"},
		{"sha3-224", 144, "9f86e9419fb4b658c051ca35aaa2dca71c64797be6af09cbb466ae5d"},
		{"sha3-224", 145, "a147c15d032f4f45c3b2dbb44e7a886e6826834cfc78d9310d592e19"},
		{"sha3-224", 288, "86a557b612cd9379dd4dd3253d801c6543c3ef6398c0c7b6ed36d423"},
		{"sha3-256", 0, "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
		{"sha3-256", 3, "fffadd0ae913c0947143ac7c6bf1d512c1b265db8ac52100614bd022ae2412d4"},
		{"sha3-256", 135, "d9dcf1f98e49a79b0643a9e68fef48079ff8777c5e7e7f93469ded65f192ac71"},
		{"sha3-256", 136, "743bd32e775ac7387a57d4d574c89ddef5ebcb08bb5cc6b88c55a27b5035cc45"},
		{"sha3-256", 137, "01d47e8d6dce6e3dcbf1baa6f845b6ace4ef74bd17da8176ecc49bc35dbe5d21"},
		{"sha3-256", 272, "ddeb5151c079739970e780e6257d0c4d52d83bf82c6aa8d47d5195530b5d5f4b"},
		{"sha3-384", 0, "0c63a75b845e4f7d01107d852e4c2485c51a50aaaa94fc61995e71bbee983a2ac3713831264adb47fb6bd1e058d5f004"},
		{"sha3-384", 3, "5215a317af347b86468acf686b03dfa3dcd003736a1cbf88458725a7335bda618246a8d22ba139abd0f5b37af7192bc4"},
		{"sha3-384", 103, "278a05f99eb8cce92583ed5cc7f0f1db39e15c6fe7eec3470d8faac66606dd9415eff75920fd39e03e08452c74aa3d76"},
		{"sha3-384", 104, "f89b2364b91de0445508314c65afc20664d0a3e01544d4e13e87d798ec341b07f146a3e71a5c1919e8061f733a8ffe4a"},
		{"sha3-384", 105, "aa637e2b76610e009335ce271afd9348f499e85239d86c220077827ab29d9975a0479d7a0ffa95bded7c3446b5bcd0b0"},
		{"sha3-384", 208, "b71df14a34242424bda2f34c51ba6c1909cdd4c87b249c3e2882ad2f0a4bdac003722e7fc044266521f4de87e467a77a"},
		{"sha3-512", 0, "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a615b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26"},
		{"sha3-512", 3, "f43b92b1b4647bb487400472178d83c784a8e4cee5a4d95e6aa4931b21cc2f7c5653fc4ce0130914c57aa8cde0516eb8e2d0015cbda1e4d4261e007b1db11411"},
		{"sha3-512", 71, "a02d5795bffd44cb0ac3cc3401ae89056b8017242eaf7e802033e974672ce7945811760c3b0d9578bc51bf90c364636ac87cda9b4f3e45620ea9c030421e9d86"},
		{"sha3-512", 72, "2ec0da5ff440c192d33033c4257eb39dcbd27edd7e41b5ac8db9daf13db501a2ef938151aaddd82f600335654f77512cbcc926ec5abb05b79282ec716d685618"},
		{"sha3-512", 73, "d26d1f9fc91b1d6c31405cc4a546f246fa7777f698d956c26a15170bccdd696aab3ee2e0597ee6f33bc7ac0336b1e4bfa0cc4355ab9faf8111cf27312640fd65"},
		{"sha3-512", 144, "c6b8908e7b60f09ed38ffaf0ff9d6f3edd53ce3140076fc947bd3962c79c64d845d80b48f63b076dd7f4f0c360eb952dc940c99ed09a6fbdeabb51035b18e41d"},
	};

	// Step 8 feeds whole 64-bit lanes, 71 stops one byte short of a sha3-512 block, and 136 is
	// exactly a sha3-256 block.
	for (auto &c : cases)
		for (size_t step : {0u, 1u, 8u, 71u, 136u})
			EXPECT_EQ(digest(c.alg, pattern(c.len), step), c.digest) << c.alg << " " << c.len << " step " << step;
}

TEST_F(Digest, Md5SuiteBoundaryAndExport)
{
	// MD5 pads with one marker byte and an 8-byte length: 55 + 1 + 8 = 64 fills one block, and 56
	// bytes spill into a second. The export part below takes row 5 by index, so keep its place
	// when adding rows.
	struct {
		const char *msg, *digest;
	} cases[] = {
		{"", "d41d8cd98f00b204e9800998ecf8427e"},
		{"a", "0cc175b9c0f1b6a831c399e269772661"},
		{"abc", "900150983cd24fb0d6963f7d28e17f72"},
		{"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
		{"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
		{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
		{"12345678901234567890123456789012345678901234567890123456789012345678901234567890", "57edf4a22be3c955ac49da2e2107b67a"},
		{"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "04364420e25c512fd958a70738aa8f72"},
		{"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "668a72d5ba17f08e62dabcafad6db14b"},
		{"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "c1bb4f81d892b2d57947682aeb252456"},
	};

	for (auto &c : cases)
		for (size_t step : {0u, 1u, 13u, 64u})
			EXPECT_EQ(digest("md5", c.msg, step), c.digest) << c.msg << " step " << step;
	EXPECT_EQ(hex(md5_zero_message_hash, 16), cases[0].digest);

	// Half a message, exported, continues in another descriptor.
	struct crypto_shash *tfm = crypto_alloc_shash("md5", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	SHASH_DESC_ON_STACK(d1, tfm);
	SHASH_DESC_ON_STACK(d2, tfm);
	struct md5_state st;
	u8 out[16];
	// This message has 62 bytes. The first 30 do not fill a 64-byte block, so they are still only
	// buffered at the export, and the digest comes out right only if the buffer and the count
	// travel with the hash words.
	std::string msg = cases[5].msg;
	d1->tfm = d2->tfm = tfm;
	ASSERT_EQ(crypto_shash_init(d1), 0);
	ASSERT_EQ(crypto_shash_update(d1, (const u8 *)msg.data(), 30), 0);
	ASSERT_EQ(crypto_shash_export(d1, &st), 0);
	// The second descriptor gets no init: the import supplies its whole state. Its transform
	// pointer is not part of that state and had to be set above.
	ASSERT_EQ(crypto_shash_import(d2, &st), 0);
	// Adds the remaining 32 bytes and finishes in one call.
	ASSERT_EQ(crypto_shash_finup(d2, (const u8 *)msg.data() + 30, (unsigned)msg.size() - 30, out), 0);
	EXPECT_EQ(hex(out, 16), cases[5].digest);
	crypto_free_shash(tfm);
}

} // namespace digest_test
