// The crypto API in the running kernel: the manager's self-test threads,
// the known answers of the built-in hashes, the modes built on demand and
// tested before use, and a broken implementation that its self-test
// refuses.
#include <crypto/acompress.h>
#include <arch/cpufeature.h>
#include <crypto/aes.h>
#include <crypto/blake2s.h>
#include <crypto/drbg.h>
#include <crypto/hash.h>
#include <crypto/kdf_sp800108.h>
#include <crypto/rng.h>
#include <crypto/sig.h>
#include <crypto/skcipher.h>
#include <crypto/internal/ecc.h>
#include <crypto/internal/hash.h>
#include <korvu/crc32.h>
#include <korvu/scatterlist.h>
#include <korvu/err.h>
#include <korvu/kmsg_dump.h>
#include <korvu/ktest.h>
#include <korvu/moduleparam.h>
#include <korvu/random.h>
#include <korvu/string.h>
#include <korvu/uio.h>
#include <korvu/unaligned.h>

#include "../jitterentropy.h"
#include "../testmgr_akcipher_vectors.h"
#include "../testmgr_ecdsa_vectors.h"

namespace crypto_ktest {

struct hmac_case {
	const char *key; /* null: ksize bytes of 0xaa */
	unsigned int ksize;
	const char *data;
	unsigned int dsize;
	const char *digest;
};

// HMAC-SHA-256 known answers, among them a key longer than the block
// (hashed first) and data spanning several blocks.
static const struct hmac_case hmac_sha256_cases[] = {
	{"\x0b\x0b\x0b\x0b\x0b\x0b\x0b\x0b\x0b\x0b\x0b\x0b\x0b\x0b\x0b\x0b\x0b\x0b\x0b\x0b", 20, "Hi There", 8,
	 "\xb0\x34\x4c\x61\xd8\xdb\x38\x53\x5c\xa8\xaf\xce\xaf\x0b\xf1\x2b"
	 "\x88\x1d\xc2\x00\xc9\x83\x3d\xa7\x26\xe9\x37\x6c\x2e\x32\xcf\xf7"},
	{"Jefe", 4, "what do ya want for nothing?", 28,
	 "\x5b\xdc\xc1\x46\xbf\x60\x75\x4e\x6a\x04\x24\x26\x08\x95\x75\xc7"
	 "\x5a\x00\x3f\x08\x9d\x27\x39\x83\x9d\xec\x58\xb9\x64\xec\x38\x43"},
	{nullptr,
	 131, "Test Using Larger Than Block-Size Key - Hash Key First", 54,
	 "\x60\xe4\x31\x59\x1e\xe0\xb6\x7f\x0d\x8a\x26\xaa\xcb\xf5\xb7\x7f"
	 "\x8e\x0b\xc6\x21\x37\x28\xc5\x14\x05\x46\x04\x0f\x0e\xe3\x7f\x54"},
	{nullptr,
	 131,
	 "This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
	 "be hashed before being used by the HMAC algorithm.",
	 152,
	 "\x9b\x09\xff\xa7\x1b\x94\x2f\xcb\x27\x63\x5f\xbc\xd5\xb0\xe9\x44"
	 "\xbf\xdc\x63\x64\x4f\x07\x13\x93\x8a\x7f\x51\x53\x5c\x3a\x35\xe2"},
};

// The instance is built by the manager's probe on demand; each case runs
// once as a one-shot digest and once split over two updates.
KTEST(crypto, hmac_sha256_known_answers)
{
	struct crypto_shash *tfm = crypto_alloc_shash("hmac(sha256)", 0, 0);
	static u8 long_key[131];
	u8 out[32];

	memset(long_key, 0xaa, sizeof(long_key));
	KTEST_ASSERT(t, !IS_ERR(tfm));
	KTEST_EXPECT_STREQ(t, crypto_shash_driver_name(tfm), "hmac(sha256-generic)");
	KTEST_EXPECT_EQ(t, crypto_shash_digestsize(tfm), 32u);
	for (const auto &c : hmac_sha256_cases) {
		SHASH_DESC_ON_STACK(desc, tfm);
		unsigned int half = c.dsize / 2;

		KTEST_ASSERT_EQ(t, crypto_shash_setkey(tfm, c.key ? (const u8 *)c.key : long_key, c.ksize), 0);
		KTEST_ASSERT_EQ(t, crypto_shash_tfm_digest(tfm, (const u8 *)c.data, c.dsize, out), 0);
		KTEST_EXPECT_EQ(t, memcmp(out, c.digest, 32), 0);

		desc->tfm = tfm;
		KTEST_ASSERT_EQ(t, crypto_shash_init(desc), 0);
		KTEST_ASSERT_EQ(t, crypto_shash_update(desc, (const u8 *)c.data, half), 0);
		KTEST_ASSERT_EQ(t, crypto_shash_finup(desc, (const u8 *)c.data + half, c.dsize - half, out), 0);
		KTEST_EXPECT_EQ(t, memcmp(out, c.digest, 32), 0);
	}
	crypto_free_shash(tfm);
}

// The CRC library's crc32c front end runs through the registered "crc32c"
// once it is there; the check value stays the same.
KTEST(crypto, crc32c_by_name_and_by_library)
{
	struct crypto_shash *tfm = crypto_alloc_shash("crc32c", 0, 0);
	u8 out[4];

	KTEST_ASSERT(t, !IS_ERR(tfm));
	KTEST_ASSERT_EQ(t, crypto_shash_tfm_digest(tfm, (const u8 *)"123456789", 9, out), 0);
	KTEST_EXPECT_EQ(t, get_unaligned_le32(out), 0xE3069283u);
	KTEST_EXPECT_EQ(t, ~__crc32c_le(~0u, (const u8 *)"123456789", 9), 0xE3069283u);
	crypto_free_shash(tfm);
}

// The BLAKE2s switches follow the boot processor (QEMU's emulated "max"
// model has SSSE3 but no AVX-512), and the dispatcher's vector sections
// give the portable form's result on the running kernel's vector unit.
KTEST(crypto, blake2s_vector_form_matches_portable)
{
	static u8 blocks[100 * BLAKE2S_BLOCK_SIZE + 1];
	struct blake2s_state a, b;

	KTEST_EXPECT_EQ(t, static_key_enabled(&blake2s_use_ssse3), boot_cpu_has(X86_FEATURE_SSSE3));
	if (!boot_cpu_has(X86_FEATURE_AVX512VL))
		KTEST_EXPECT(t, !static_key_enabled(&blake2s_use_avx512));
	if (!static_key_enabled(&blake2s_use_ssse3))
		KTEST_SKIP(t, "no SSSE3 on this processor");
	get_random_bytes(blocks, sizeof(blocks));
	get_random_bytes(&a, sizeof(a));
	b = a;
	blake2s_compress(&a, blocks + 1, 100, BLAKE2S_BLOCK_SIZE);
	blake2s_compress_generic(&b, blocks + 1, 100, BLAKE2S_BLOCK_SIZE);
	KTEST_EXPECT_EQ(t, memcmp(&a, &b, sizeof(a)), 0);
	KTEST_EXPECT(t, blake2s_selftest());
}

// Each mode is built by the manager's probe on first request and handed
// out only after its self-test passed; one SP 800-38A block then checks
// the transform, in place on a stack request.
KTEST(crypto, cipher_modes_built_tested_and_run)
{
	static const struct {
		const char *name, *driver, *iv, *ct;
	} cases[] = {
		{"ecb(aes)", "ecb(aes-generic)", nullptr,
		 "\x3a\xd7\x7b\xb4\x0d\x7a\x36\x60\xa8\x9e\xca\xf3\x24\x66\xef\x97"},
		{"cbc(aes)", "cbc(ecb(aes-generic))", "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f",
		 "\x76\x49\xab\xac\x81\x19\xb2\x46\xce\xe9\x8e\x9b\x12\xe9\x19\x7d"},
		{"ctr(aes)", "ctr(aes-generic)", "\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9\xfa\xfb\xfc\xfd\xfe\xff",
		 "\x87\x4d\x61\x91\xb6\x20\xe3\x26\x1b\xef\x68\x64\x99\x0d\xb6\xce"},
	};
	static const u8 key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
				   0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
	static const u8 pt[16] = {0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96,
				  0xe9, 0x3d, 0x7e, 0x11, 0x73, 0x93, 0x17, 0x2a};

	for (const auto &c : cases) {
		struct crypto_sync_skcipher *tfm = crypto_alloc_sync_skcipher(c.name, 0, 0);
		u8 buf[16], iv[16] = {};
		struct scatterlist sg;

		KTEST_ASSERT(t, !IS_ERR(tfm));
		KTEST_EXPECT_STREQ(t, crypto_skcipher_driver_name(crypto_sync_skcipher_tfm(tfm)), c.driver);
		KTEST_ASSERT_EQ(t, crypto_sync_skcipher_setkey(tfm, key, sizeof(key)), 0);
		if (c.iv)
			memcpy(iv, c.iv, 16);
		memcpy(buf, pt, 16);
		sg_init_one(&sg, buf, 16);
		SYNC_SKCIPHER_REQUEST_ON_STACK(req, tfm);
		skcipher_request_set_callback(req, 0, nullptr, nullptr);
		skcipher_request_set_crypt(req, &sg, &sg, 16, iv);
		KTEST_EXPECT_EQ(t, crypto_skcipher_encrypt(req), 0);
		KTEST_EXPECT_EQ(t, memcmp(buf, c.ct, 16), 0);
		skcipher_request_zero(req);
		crypto_free_sync_skcipher(tfm);
	}

	struct crypto_skcipher *rfc = crypto_alloc_skcipher("rfc3686(ctr(aes))", 0, 0);
	KTEST_ASSERT(t, !IS_ERR(rfc));
	KTEST_EXPECT_STREQ(t, crypto_skcipher_driver_name(rfc), "rfc3686(ctr(aes-generic))");
	crypto_free_skcipher(rfc);
}

// A signature checked through the signature front end on "pkcs1pad(rsa,
// sha256)", which the manager builds on demand and self-tests first: the
// good digest passes, another is rejected.
KTEST(crypto, rsa_signature_verified_through_pkcs1pad)
{
	struct crypto_sig *tfm = crypto_alloc_sig("pkcs1pad(rsa,sha256)", 0, 0);

	KTEST_ASSERT(t, !IS_ERR(tfm));
	KTEST_EXPECT_STREQ(t, crypto_tfm_alg_driver_name(crypto_sig_tfm(tfm)), "pkcs1pad(rsa-generic,sha256)");
	KTEST_ASSERT_EQ(t, crypto_sig_set_pubkey(tfm, rsa_tv_pub_der, sizeof(rsa_tv_pub_der)), 0);
	KTEST_EXPECT_EQ(t, crypto_sig_maxsize(tfm), 256);
	KTEST_EXPECT_EQ(t, crypto_sig_verify(tfm, rsa_tv_sig, sizeof(rsa_tv_sig), rsa_tv_digest, sizeof(rsa_tv_digest)),
			0);

	u8 other[sizeof(rsa_tv_digest)];
	memcpy(other, rsa_tv_digest, sizeof(other));
	other[0] ^= 0x80;
	KTEST_EXPECT_EQ(t, crypto_sig_verify(tfm, rsa_tv_sig, sizeof(rsa_tv_sig), other, sizeof(other)), -EKEYREJECTED);
	crypto_free_sig(tfm);
}

// An ECDSA signature checked through the signature front end on the
// algorithm registered (and self-tested) at start-up.
KTEST(crypto, ecdsa_signature_verified)
{
	struct crypto_sig *tfm = crypto_alloc_sig("ecdsa-nist-p256", 0, 0);

	KTEST_ASSERT(t, !IS_ERR(tfm));
	KTEST_EXPECT_STREQ(t, crypto_tfm_alg_driver_name(crypto_sig_tfm(tfm)), "ecdsa-nist-p256-generic");
	KTEST_ASSERT_EQ(t, crypto_sig_set_pubkey(tfm, ecdsa_p256_pub, sizeof(ecdsa_p256_pub)), 0);
	KTEST_EXPECT_EQ(t, crypto_sig_verify(tfm, ecdsa_p256_sha256_sig, sizeof(ecdsa_p256_sha256_sig),
					    ecdsa_p256_sha256_digest, sizeof(ecdsa_p256_sha256_digest)),
			0);
	u8 other[sizeof(ecdsa_p256_sha256_digest)];
	memcpy(other, ecdsa_p256_sha256_digest, sizeof(other));
	other[0] ^= 0x80;
	KTEST_EXPECT_EQ(t, crypto_sig_verify(tfm, ecdsa_p256_sha256_sig, sizeof(ecdsa_p256_sha256_sig), other,
					    sizeof(other)),
			-EKEYREJECTED);
	crypto_free_sig(tfm);
}

// Keys drawn from the default generator: valid, their public keys pass
// the full check, and two parties reach one secret (P-521's single draw
// mostly falls outside its range, so it is not drawn here).
KTEST(crypto, ecc_generated_keys_agree)
{
	static const struct {
		unsigned int id, ndigits;
	} curves[] = {{ECC_CURVE_NIST_P256, 4}, {ECC_CURVE_NIST_P384, 6}};

	for (auto &c : curves) {
		u64 a[ECC_MAX_DIGITS], b[ECC_MAX_DIGITS], pa[2 * ECC_MAX_DIGITS], pb[2 * ECC_MAX_DIGITS];
		u64 s1[ECC_MAX_DIGITS], s2[ECC_MAX_DIGITS];

		KTEST_ASSERT_EQ(t, ecc_gen_privkey(c.id, c.ndigits, a), 0);
		KTEST_ASSERT_EQ(t, ecc_gen_privkey(c.id, c.ndigits, b), 0);
		KTEST_EXPECT_NE(t, memcmp(a, b, c.ndigits * 8), 0);
		KTEST_EXPECT_EQ(t, ecc_is_key_valid(c.id, c.ndigits, a, c.ndigits * 8), 0);
		KTEST_ASSERT_EQ(t, ecc_make_pub_key(c.id, c.ndigits, a, pa), 0);
		KTEST_ASSERT_EQ(t, ecc_make_pub_key(c.id, c.ndigits, b, pb), 0);
		KTEST_ASSERT_EQ(t, crypto_ecdh_shared_secret(c.id, c.ndigits, a, pb, s1), 0);
		KTEST_ASSERT_EQ(t, crypto_ecdh_shared_secret(c.id, c.ndigits, b, pa, s2), 0);
		KTEST_EXPECT_EQ(t, memcmp(s1, s2, c.ndigits * 8), 0);
	}
	u64 k[3];
	KTEST_EXPECT_EQ(t, ecc_gen_privkey(ECC_CURVE_NIST_P192, 3, k), -EINVAL);
}

// "lzo" through acomp over the scomp adapter: 64 KiB spread over single
// pages (flattened through the scratch areas) compress, and decompress
// into a destination the front end allocates.
KTEST(crypto, lzo_acomp_round_trip_over_pages)
{
	const unsigned int len = 65536;
	struct crypto_acomp *tfm = crypto_alloc_acomp("lzo", 0, 0);

	KTEST_ASSERT(t, !IS_ERR(tfm));
	KTEST_EXPECT_STREQ(t, crypto_tfm_alg_driver_name(crypto_acomp_tfm(tfm)), "lzo-scomp");
	unsigned int nents;
	struct scatterlist *src = sgl_alloc(len, GFP_KERNEL, &nents);
	u8 *flat = (u8 *)kvmalloc(len, GFP_KERNEL), *z = (u8 *)kvmalloc(len + len / 16 + 67, GFP_KERNEL);
	struct acomp_req *req = acomp_request_alloc(tfm);
	KTEST_ASSERT(t, src && flat && z && req);
	for (unsigned int i = 0; i < len; i++)
		flat[i] = (u8)(i % 251 < 128 ? i / 512 : i * 7);
	sg_copy_from_buffer(src, nents, flat, len);

	DECLARE_CRYPTO_WAIT(wait);
	struct scatterlist zsg;
	sg_init_one(&zsg, z, len + len / 16 + 67);
	acomp_request_set_params(req, src, &zsg, len, len + len / 16 + 67);
	acomp_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG, crypto_req_done, &wait);
	KTEST_ASSERT_EQ(t, crypto_wait_req(crypto_acomp_compress(req), &wait), 0);
	unsigned int zlen = req->dlen;
	KTEST_EXPECT_LT(t, zlen, len);

	sg_init_one(&zsg, z, zlen);
	acomp_request_set_params(req, &zsg, nullptr, zlen, 0);
	crypto_init_wait(&wait);
	KTEST_ASSERT_EQ(t, crypto_wait_req(crypto_acomp_decompress(req), &wait), 0);
	KTEST_EXPECT_EQ(t, req->dlen, len);
	KTEST_EXPECT(t, req->flags & CRYPTO_ACOMP_ALLOC_OUTPUT);
	memset(z, 0, len);
	KTEST_EXPECT_EQ(t, sg_copy_to_buffer(req->dst, (unsigned int)sg_nents(req->dst), z, len), (size_t)len);
	KTEST_EXPECT_EQ(t, memcmp(z, flat, len), 0);

	acomp_request_free(req);
	sgl_free(src);
	kvfree(flat);
	kvfree(z);
	crypto_free_acomp(tfm);
}

// The jitter source, where this machine's timer passed its start-up
// test: nothing asked gives nothing, 33 bytes come from two blocks, and
// two reads differ.
KTEST(crypto, jitter_source_reads)
{
	struct crypto_rng *rng = crypto_alloc_rng("jitterentropy_rng", 0, 0);

	if (IS_ERR(rng)) {
		// Refused at start-up (a timer without jitter, as under icount).
		KTEST_EXPECT_EQ(t, PTR_ERR(rng), -ENOENT);
		return;
	}
	u8 a[33] = {}, b[33] = {}, zero[33] = {};
	KTEST_EXPECT_EQ(t, crypto_rng_get_bytes(rng, a, 0), 0);
	KTEST_EXPECT_EQ(t, memcmp(a, zero, sizeof(a)), 0);
	KTEST_ASSERT_EQ(t, crypto_rng_get_bytes(rng, a, sizeof(a)), 0);
	KTEST_ASSERT_EQ(t, crypto_rng_get_bytes(rng, b, sizeof(b)), 0);
	KTEST_EXPECT_NE(t, memcmp(a, b, sizeof(a)), 0);
	KTEST_EXPECT_NE(t, memcmp(a + 32, zero, 1) | memcmp(a, zero, 32), 0);
	crypto_free_rng(rng);
}

// The default generator is the HMAC-DRBG over SHA-512 without prediction
// resistance; it is created once, shared, and outlives its borrowers.
KTEST(crypto, default_rng_is_shared_hmac_drbg)
{
	u8 a[48], b[48];

	KTEST_ASSERT_EQ(t, crypto_get_default_rng(), 0);
	struct crypto_rng *first = crypto_default_rng;
	KTEST_ASSERT_EQ(t, crypto_get_default_rng(), 0);
	KTEST_EXPECT(t, crypto_default_rng == first);
	KTEST_EXPECT_STREQ(t, crypto_rng_driver_name(first), "drbg_nopr_hmac_sha512");
	KTEST_EXPECT_EQ(t, crypto_del_default_rng(), -EBUSY);
	KTEST_ASSERT_EQ(t, crypto_rng_get_bytes(first, a, sizeof(a)), 0);
	KTEST_ASSERT_EQ(t, crypto_rng_get_bytes(first, b, sizeof(b)), 0);
	KTEST_EXPECT_NE(t, memcmp(a, b, sizeof(a)), 0);
	crypto_put_default_rng();
	crypto_put_default_rng();
	KTEST_EXPECT(t, crypto_default_rng == first);
	KTEST_EXPECT_EQ(t, crypto_del_default_rng(), 0);
	KTEST_EXPECT(t, crypto_default_rng == nullptr);
}

// The request rules of one instance: nothing before a seed, a refused
// additional input, long requests in 64 KiB chunks, and the same output
// from the same test entropy and personalisation.
KTEST(crypto, drbg_requests_and_test_mode)
{
	static u8 big[65537];
	static const u8 entropy[48] = {1, 2, 3, 4, 5, 6, 7, 8};
	u8 out1[64], out2[64];
	struct crypto_rng *rng = crypto_alloc_rng("drbg_nopr_sha256", 0, 0);

	KTEST_ASSERT(t, !IS_ERR(rng));
	struct drbg_state *drbg = (struct drbg_state *)crypto_rng_ctx(rng);
	KTEST_EXPECT_EQ(t, crypto_rng_get_bytes(rng, out1, sizeof(out1)), -EINVAL);
	KTEST_ASSERT_EQ(t, crypto_rng_reset(rng, (const u8 *)"pers", 4), 0);
	KTEST_EXPECT_EQ(t, crypto_rng_generate(rng, nullptr, 1, out1, sizeof(out1)), -EINVAL);
	KTEST_EXPECT_EQ(t, crypto_rng_generate(rng, nullptr, 0, out1, sizeof(out1)), 0);
	size_t before = drbg->reseed_ctr;
	KTEST_EXPECT_EQ(t, crypto_rng_get_bytes(rng, big, sizeof(big)), 0);
	KTEST_EXPECT_EQ(t, drbg->reseed_ctr - before, 2u);
	crypto_free_rng(rng);

	u8 *outs[2] = {out1, out2};
	for (u8 *out : outs) {
		rng = crypto_alloc_rng("drbg_nopr_ctr_aes128", 0, 0);
		KTEST_ASSERT(t, !IS_ERR(rng));
		crypto_rng_set_entropy(rng, entropy, sizeof(entropy));
		KTEST_ASSERT_EQ(t, crypto_rng_reset(rng, (const u8 *)"pers", 4), 0);
		KTEST_ASSERT_EQ(t, crypto_rng_get_bytes(rng, out, 64), 0);
		crypto_free_rng(rng);
	}
	KTEST_EXPECT_EQ(t, memcmp(out1, out2, sizeof(out1)), 0);
}

// The counter-mode derivation over HMAC-SHA256: 40 bytes are the first
// block and 8 bytes of the second, 64 bytes exactly two blocks; nothing
// asked, nothing done; a key shorter than the digest is refused.
KTEST(crypto, kdf108_counter_blocks)
{
	static const u8 expected[64] = {0x18, 0xb8, 0x91, 0x06, 0x06, 0xf0, 0x9c, 0x47, 0x56, 0x58, 0xfb, 0x39, 0x3a, 0x63, 0x52, 0x18, 0x55, 0xb7, 0xde, 0xee, 0x92, 0x29, 0x16, 0x56, 0x2c, 0x76, 0xd8, 0x7b, 0xa4, 0xf9, 0x1a, 0xa8, 0x8d, 0x4d, 0x4f, 0xe9, 0x5e, 0xc8, 0x22, 0x26, 0xc6, 0xc2, 0xbe, 0xad, 0x07, 0xa2, 0xdf, 0xca, 0xe6, 0xd7, 0xc5, 0x33, 0xa6, 0x83, 0xda, 0x11, 0xb3, 0xd1, 0x08, 0x12, 0x6b, 0x58, 0x30, 0x47};
	struct kvec info = {.iov_base = (void *)"label\0context", .iov_len = 13};
	struct crypto_shash *kmd = crypto_alloc_shash("hmac(sha256)", 0, 0);
	u8 key[32], out[64];

	KTEST_ASSERT(t, !IS_ERR(kmd));
	for (int i = 0; i < 32; i++)
		key[i] = (u8)i;
	KTEST_EXPECT_EQ(t, crypto_kdf108_setkey(kmd, key, 31, nullptr, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, crypto_kdf108_setkey(kmd, key, 32, key, 1), -EINVAL);
	KTEST_ASSERT_EQ(t, crypto_kdf108_setkey(kmd, key, 32, nullptr, 0), 0);
	static const unsigned int lens[] = {0, 40, 64};
	for (unsigned int len : lens) {
		memset(out, 0xee, sizeof(out));
		KTEST_ASSERT_EQ(t, crypto_kdf108_ctr_generate(kmd, &info, 1, out, len), 0);
		KTEST_EXPECT_EQ(t, memcmp(out, expected, len), 0);
		if (len < sizeof(out))
			KTEST_EXPECT_EQ(t, out[len], 0xee);
	}
	crypto_free_shash(kmd);
}

// ---- a deliberately wrong "sha256": a digest of the length alone ----

static int broken_init(struct shash_desc *desc)
{
	memset(shash_desc_ctx(desc), 0, 4);
	return 0;
}

static int broken_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	u32 *n = (u32 *)shash_desc_ctx(desc);

	*n += len;
	return 0;
}

static int broken_final(struct shash_desc *desc, u8 *out)
{
	memset(out, 0x5a, 32);
	out[0] ^= (u8)*(u32 *)shash_desc_ctx(desc);
	return 0;
}

static struct shash_alg broken_alg = {
	.init = broken_init,
	.update = broken_update,
	.final = broken_final,
	.descsize = 4,
	.digestsize = 32,
	.base = {
		.cra_blocksize = 64,
		.cra_priority = 1,
		.cra_name = "sha256",
		.cra_driver_name = "sha256-ktest-broken",
	},
};

// Registered after start-up, the broken implementation is tested by the
// manager's thread against the "sha256" vectors, fails, says so, and is
// never handed out: by its driver name a lookup gets -ELIBBAD, by the
// generic name the working implementation.
/* The in-kernel tests boot with the manager's self-tests off
 * ("cryptomgr.notests"); a case that needs them turns them on through the
 * parameter and back to what it found. */
static const struct kernel_param *notests_param(void)
{
	for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++)
		if (!strcmp(kp->name, "cryptomgr.notests"))
			return kp;
	return nullptr;
}

KTEST(crypto, wrong_algorithm_fails_its_self_test)
{
	ktest_expect_warnings(t, 1); /* the failed self-test */
	const struct kernel_param *notests = notests_param();
	struct crypto_shash *tfm;
	char was[8];

	KTEST_ASSERT(t, notests && notests->ops->get(was, notests) > 0);
	KTEST_ASSERT_EQ(t, notests->ops->set("0", notests), 0);
	KTEST_ASSERT_EQ(t, crypto_register_shash(&broken_alg), 0);
	tfm = crypto_alloc_shash("sha256-ktest-broken", 0, 0);
	KTEST_EXPECT_EQ(t, PTR_ERR_OR_ZERO(tfm), (long)-ELIBBAD);
	if (!IS_ERR(tfm))
		crypto_free_shash(tfm);
	KTEST_EXPECT(t, ktest_log_has("alg: self-tests for sha256 using sha256-ktest-broken failed (rc="));

	tfm = crypto_alloc_shash("sha256", 0, 0);
	KTEST_ASSERT(t, !IS_ERR(tfm));
	KTEST_EXPECT_STREQ(t, crypto_shash_driver_name(tfm), "sha256-generic");
	crypto_free_shash(tfm);
	crypto_unregister_shash(&broken_alg);
	was[strcspn(was, "\n")] = '\0';
	KTEST_EXPECT_EQ(t, notests->ops->set(was, notests), 0);
}

} // namespace crypto_ktest
