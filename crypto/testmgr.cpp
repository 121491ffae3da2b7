// The self-test manager: alg_test looks an implementation up by its
// algorithm name and by its driver name in a table sorted by name, runs
// the kind-specific test of each entry found, and reports the result. The
// manager's test thread hands the result to the registry, which marks the
// implementation usable or failed.
//
// The table holds the algorithms this system carries; an algorithm
// without an entry passes with "No test" (and in FIPS mode is refused
// where the rules say so).
#include <crypto/internal/cipher.h>
#include <korvu/bug.h>
#include <korvu/crypto.h>
#include <korvu/fips.h>
#include <korvu/kernel.h>
#include <korvu/moduleparam.h>
#include <korvu/once.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/oid_registry.h>

#include "internal.h"
#include "testmgr.h"
#include "testmgr_akcipher_vectors.h"
#include "testmgr_comp_vectors.h"
#include "testmgr_drbg_vectors.h"
#include "testmgr_ecdsa_vectors.h"
#include "testmgr_kpp_vectors.h"
#include "testmgr_vectors.h"

#undef MODULE_PARAM_PREFIX
// The header's own prefix has to be dropped before this one is set; with it the two parameters
// below are given as cryptomgr.notests and cryptomgr.panic_on_fail.
#define MODULE_PARAM_PREFIX "cryptomgr."

// Skips every self-test, but only outside FIPS mode. alg_test reads it on each call and it can be
// written at run time, so a change affects later calls and leaves earlier results as they were.
static bool notests;
module_param(notests, bool, 0644);

// Makes a failed test panic outside FIPS mode too. The mode 0444 makes it read-only once running,
// so it has to be set at boot.
static bool panic_on_fail;
module_param(panic_on_fail, bool, 0444);

// The count comes from ARRAY_SIZE, so tv must be an array and not a pointer;
// __VECS(rsa_tv_template), for example, gives a count of 2.
#define __VECS(tv) {.vecs = tv, .count = ARRAY_SIZE(tv)}

/* Sorted by strcmp of the name, no two equal. */
/* rsa: one encryption vector with the private key, which decrypts too,
 * and one with the public key alone. pkcs1pad(rsa,sha256): a signature
 * of a SHA-256 digest, verified and then made again. Key, block and
 * signature were made with openssl (gen_testmgr_akcipher_vectors.sh). */
static const struct akcipher_testvec rsa_tv_template[] = {
	{
		.key = rsa_tv_priv_der,
		.m = rsa_tv_m,
		.c = rsa_tv_c,
		.key_len = sizeof(rsa_tv_priv_der),
		.m_size = sizeof(rsa_tv_m),
		.c_size = sizeof(rsa_tv_c),
	},
	{
		.key = rsa_tv_pub_der,
		.m = rsa_tv_m,
		.c = rsa_tv_c,
		.key_len = sizeof(rsa_tv_pub_der),
		.m_size = sizeof(rsa_tv_m),
		.c_size = sizeof(rsa_tv_c),
		.public_key_vec = true,
	},
};

// The m field holds the finished digest, not the message. public_key_vec stays false, so the
// private key is needed for the signing step. PKCS#1 v1.5 signing is deterministic, which is why a
// newly made signature can be compared with a stored one.
static const struct akcipher_testvec pkcs1pad_rsa_tv_template[] = {
	{
		.key = rsa_tv_priv_der,
		.m = rsa_tv_digest,
		.c = rsa_tv_sig,
		.key_len = sizeof(rsa_tv_priv_der),
		.m_size = sizeof(rsa_tv_digest),
		.c_size = sizeof(rsa_tv_sig),
		.siggen_sigver_test = true,
	},
};

/* ecdsa-nist-*: verification vectors with public keys, one signature per
 * digest; keys and signatures made with openssl
 * (gen_testmgr_ecdsa_vectors.sh). */
#define ECDSA_TV(cv, h)                                                                                        \
	{                                                                                                      \
		.key = ecdsa_##cv##_pub, .m = ecdsa_##cv##_##h##_digest, .c = ecdsa_##cv##_##h##_sig,           \
		.key_len = sizeof(ecdsa_##cv##_pub), .m_size = sizeof(ecdsa_##cv##_##h##_digest),               \
		.c_size = sizeof(ecdsa_##cv##_##h##_sig), .public_key_vec = true, .siggen_sigver_test = true, \
		.algo = OID_id_ecdsa_with_##h,                                                                 \
	}

// ECDSA_TV(p192, sha1) takes its key from ecdsa_p192_pub, its digest from ecdsa_p192_sha1_digest
// and its algorithm identifier from OID_id_ecdsa_with_sha1. ECDSA normally signs with a fresh
// nonce, so a new signature would not match the stored bytes; public_key_vec ends the run after
// verification.
static const struct akcipher_testvec ecdsa_nist_p192_tv_template[] = {
	ECDSA_TV(p192, sha1),
	ECDSA_TV(p192, sha224),
	ECDSA_TV(p192, sha256),
	ECDSA_TV(p192, sha384),
	ECDSA_TV(p192, sha512),
};

// SHA-384 and SHA-512 digests, 48 and 64 bytes, are longer than this curve's 32-byte order, so
// verification has to use only their leftmost 32 bytes. The shorter digests are used whole.
static const struct akcipher_testvec ecdsa_nist_p256_tv_template[] = {
	ECDSA_TV(p256, sha1),
	ECDSA_TV(p256, sha224),
	ECDSA_TV(p256, sha256),
	ECDSA_TV(p256, sha384),
	ECDSA_TV(p256, sha512),
};

// Only the 64-byte SHA-512 digest exceeds the 48-byte order here and is cut; the SHA-384 digest
// fits exactly.
static const struct akcipher_testvec ecdsa_nist_p384_tv_template[] = {
	ECDSA_TV(p384, sha1),
	ECDSA_TV(p384, sha224),
	ECDSA_TV(p384, sha256),
	ECDSA_TV(p384, sha384),
	ECDSA_TV(p384, sha512),
};

// The order has 521 bits, more than the longest digest's 512, so no digest is cut on this curve.
static const struct akcipher_testvec ecdsa_nist_p521_tv_template[] = {
	ECDSA_TV(p521, sha224),
	ECDSA_TV(p521, sha256),
	ECDSA_TV(p521, sha384),
	ECDSA_TV(p521, sha512),
};
/* Key agreement: "dh" with two explicit groups, and each safe-prime group
 * with a fixed private key and with one made afresh (checked by the two
 * parties agreeing). Computed with python3 over the groups as Debian's
 * openssl gives them (gen_testmgr_kpp_vectors.sh). */
#define KPP_FIXED(name)                                                                                      \
	{                                                                                                    \
		.secret = name##_a_secret, .b_secret = name##_b_secret, .b_public = name##_b_public,         \
		.expected_a_public = name##_a_public, .expected_ss = name##_ss,                              \
		.secret_size = sizeof(name##_a_secret), .b_secret_size = sizeof(name##_b_secret),            \
		.b_public_size = sizeof(name##_b_public), .expected_a_public_size = sizeof(name##_a_public), \
		.expected_ss_size = sizeof(name##_ss),                                                       \
	}
/* A's key made afresh: an empty private key in a bare header. */
#define KPP_GENKEY(name)                                                                                     \
	{                                                                                                    \
		.secret = kpp_empty_secret, .b_secret = name##_b_secret, .b_public = name##_b_public,        \
		.expected_a_public = name##_a_public, .expected_ss = name##_ss,                              \
		.secret_size = sizeof(kpp_empty_secret), .b_secret_size = sizeof(name##_b_secret),           \
		.b_public_size = sizeof(name##_b_public), .expected_a_public_size = sizeof(name##_a_public), \
		.expected_ss_size = sizeof(name##_ss), .genkey = true,                                       \
	}

// One array serves every KPP_GENKEY vector, whatever the group, and its whole 16 bytes are passed
// as the secret. It must be declared before the first template that expands that macro.
static const unsigned char kpp_empty_secret[] = {0x01, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Both vectors use fixed keys, so the public key and the shared secret can be compared byte for
// byte.
static const struct kpp_testvec dh_tv_template[] = {KPP_FIXED(dh_2048), KPP_FIXED(dh_3072)};
// The fixed vector checks the arithmetic against known values. The second has a different key for
// A on each run, so no stored result can match it and agreement between the parties is the check.
static const struct kpp_testvec ffdhe2048_dh_tv_template[] = {KPP_FIXED(ffdhe2048), KPP_GENKEY(ffdhe2048)};
static const struct kpp_testvec ffdhe3072_dh_tv_template[] = {KPP_FIXED(ffdhe3072), KPP_GENKEY(ffdhe3072)};
static const struct kpp_testvec ffdhe4096_dh_tv_template[] = {KPP_FIXED(ffdhe4096), KPP_GENKEY(ffdhe4096)};
static const struct kpp_testvec ffdhe6144_dh_tv_template[] = {KPP_FIXED(ffdhe6144), KPP_GENKEY(ffdhe6144)};
static const struct kpp_testvec ffdhe8192_dh_tv_template[] = {KPP_FIXED(ffdhe8192), KPP_GENKEY(ffdhe8192)};

// alg_find_test does a binary search here, so a misplaced entry may not be found and its algorithm
// would then pass as untested. The order is by character code: "sha3-512" comes before "sha384"
// because '-' sorts below '8'. Leaving out fips_allowed means 0, a refusal in FIPS mode. The suite
// is a union, so the member filled in must be the one the test function reads.
static const struct alg_test_desc alg_test_descs[] = {
	{
		.alg = "cbc(aes)",
		.test = alg_test_skcipher,
		.fips_allowed = 1,
		.suite = {.cipher = __VECS(aes_cbc_tv_template)},
	},
	{
		.alg = "crc32c",
		.test = alg_test_crc32c,
		.fips_allowed = 1,
		.suite = {.hash = __VECS(crc32c_tv_template)},
	},
	{
		.alg = "crc64-rocksoft",
		.test = alg_test_hash,
		.fips_allowed = 1,
		.suite = {.hash = __VECS(crc64_rocksoft_tv_template)},
	},
	{
		.alg = "crct10dif",
		.test = alg_test_hash,
		.fips_allowed = 1,
		.suite = {.hash = __VECS(crct10dif_tv_template)},
	},
	{
		.alg = "ctr(aes)",
		.test = alg_test_skcipher,
		.fips_allowed = 1,
		.suite = {.cipher = __VECS(aes_ctr_tv_template)},
	},
	{
		.alg = "dh",
		.test = alg_test_kpp,
		.suite = {.kpp = __VECS(dh_tv_template)},
	},
	{
		.alg = "drbg_nopr_ctr_aes128",
		.test = alg_test_drbg,
		.fips_allowed = 1,
		.suite = {.drbg = __VECS(drbg_nopr_ctr_aes128_tv_template)},
	},
	{
		.alg = "drbg_nopr_ctr_aes192",
		.test = alg_test_drbg,
		.fips_allowed = 1,
		.suite = {.drbg = __VECS(drbg_nopr_ctr_aes192_tv_template)},
	},
	{
		.alg = "drbg_nopr_ctr_aes256",
		.test = alg_test_drbg,
		.fips_allowed = 1,
		.suite = {.drbg = __VECS(drbg_nopr_ctr_aes256_tv_template)},
	},
	{
		.alg = "drbg_nopr_hmac_sha256",
		.test = alg_test_drbg,
		.fips_allowed = 1,
		.suite = {.drbg = __VECS(drbg_nopr_hmac_sha256_tv_template)},
	},
	{
		.alg = "drbg_nopr_hmac_sha384",
		.test = alg_test_null,
	},
	{
		.alg = "drbg_nopr_hmac_sha512",
		.test = alg_test_drbg,
		.fips_allowed = 1,
		.suite = {.drbg = __VECS(drbg_nopr_hmac_sha512_tv_template)},
	},
	{
		.alg = "drbg_nopr_sha256",
		.test = alg_test_drbg,
		.fips_allowed = 1,
		.suite = {.drbg = __VECS(drbg_nopr_sha256_tv_template)},
	},
	{
		.alg = "drbg_nopr_sha384",
		.test = alg_test_null,
	},
	{
		.alg = "drbg_nopr_sha512",
		.test = alg_test_null,
		.fips_allowed = 1,
	},
	{
		.alg = "drbg_pr_ctr_aes128",
		.test = alg_test_drbg,
		.fips_allowed = 1,
		.suite = {.drbg = __VECS(drbg_pr_ctr_aes128_tv_template)},
	},
	{
		.alg = "drbg_pr_ctr_aes192",
		.test = alg_test_null,
		.fips_allowed = 1,
	},
	{
		.alg = "drbg_pr_ctr_aes256",
		.test = alg_test_null,
		.fips_allowed = 1,
	},
	{
		.alg = "drbg_pr_hmac_sha256",
		.test = alg_test_drbg,
		.fips_allowed = 1,
		.suite = {.drbg = __VECS(drbg_pr_hmac_sha256_tv_template)},
	},
	{
		.alg = "drbg_pr_hmac_sha384",
		.test = alg_test_null,
	},
	{
		.alg = "drbg_pr_hmac_sha512",
		.test = alg_test_null,
		.fips_allowed = 1,
	},
	{
		.alg = "drbg_pr_sha256",
		.test = alg_test_drbg,
		.fips_allowed = 1,
		.suite = {.drbg = __VECS(drbg_pr_sha256_tv_template)},
	},
	{
		.alg = "drbg_pr_sha384",
		.test = alg_test_null,
	},
	{
		.alg = "drbg_pr_sha512",
		.test = alg_test_null,
		.fips_allowed = 1,
	},
	{
		.alg = "ecb(aes)",
		.test = alg_test_skcipher,
		.fips_allowed = 1,
		.suite = {.cipher = __VECS(aes_tv_template)},
	},
	{
		.alg = "ecdsa-nist-p192",
		.test = alg_test_akcipher,
		.suite = {.akcipher = __VECS(ecdsa_nist_p192_tv_template)},
	},
	{
		.alg = "ecdsa-nist-p256",
		.test = alg_test_akcipher,
		.fips_allowed = 1,
		.suite = {.akcipher = __VECS(ecdsa_nist_p256_tv_template)},
	},
	{
		.alg = "ecdsa-nist-p384",
		.test = alg_test_akcipher,
		.fips_allowed = 1,
		.suite = {.akcipher = __VECS(ecdsa_nist_p384_tv_template)},
	},
	{
		.alg = "ecdsa-nist-p521",
		.test = alg_test_akcipher,
		.fips_allowed = 1,
		.suite = {.akcipher = __VECS(ecdsa_nist_p521_tv_template)},
	},
	{
		.alg = "ffdhe2048(dh)",
		.test = alg_test_kpp,
		.fips_allowed = 1,
		.suite = {.kpp = __VECS(ffdhe2048_dh_tv_template)},
	},
	{
		.alg = "ffdhe3072(dh)",
		.test = alg_test_kpp,
		.fips_allowed = 1,
		.suite = {.kpp = __VECS(ffdhe3072_dh_tv_template)},
	},
	{
		.alg = "ffdhe4096(dh)",
		.test = alg_test_kpp,
		.fips_allowed = 1,
		.suite = {.kpp = __VECS(ffdhe4096_dh_tv_template)},
	},
	{
		.alg = "ffdhe6144(dh)",
		.test = alg_test_kpp,
		.fips_allowed = 1,
		.suite = {.kpp = __VECS(ffdhe6144_dh_tv_template)},
	},
	{
		.alg = "ffdhe8192(dh)",
		.test = alg_test_kpp,
		.fips_allowed = 1,
		.suite = {.kpp = __VECS(ffdhe8192_dh_tv_template)},
	},
	{
		.alg = "hmac(sha224)",
		.test = alg_test_hash,
		.fips_allowed = 1,
		.suite = {.hash = __VECS(hmac_sha224_tv_template)},
	},
	{
		.alg = "hmac(sha256)",
		.test = alg_test_hash,
		.fips_allowed = 1,
		.suite = {.hash = __VECS(hmac_sha256_tv_template)},
	},
	{
		.alg = "hmac(sha384)",
		.test = alg_test_hash,
		.fips_allowed = 1,
		.suite = {.hash = __VECS(hmac_sha384_tv_template)},
	},
	{
		.alg = "hmac(sha512)",
		.test = alg_test_hash,
		.fips_allowed = 1,
		.suite = {.hash = __VECS(hmac_sha512_tv_template)},
	},
	{
		.alg = "jitterentropy_rng",
		.test = alg_test_null,
		.fips_allowed = 1,
	},
	{
		.alg = "lzo",
		.test = alg_test_comp,
		.fips_allowed = 1,
		.suite = {.comp = {.comp = __VECS(lzo_comp_tv_template), .decomp = __VECS(lzo_decomp_tv_template)}},
	},
	{
		.alg = "md5",
		.test = alg_test_hash,
		.suite = {.hash = __VECS(md5_tv_template)},
	},
	{
		.alg = "pkcs1pad(rsa,sha256)",
		.test = alg_test_akcipher,
		.fips_allowed = 1,
		.suite = {.akcipher = __VECS(pkcs1pad_rsa_tv_template)},
	},
	{
		.alg = "rfc3686(ctr(aes))",
		.test = alg_test_skcipher,
		.fips_allowed = 1,
		.suite = {.cipher = __VECS(aes_ctr_rfc3686_tv_template)},
	},
	{
		.alg = "rsa",
		.test = alg_test_akcipher,
		.fips_allowed = 1,
		.suite = {.akcipher = __VECS(rsa_tv_template)},
	},
	{
		.alg = "sha1",
		.test = alg_test_hash,
		.fips_allowed = 1,
		.suite = {.hash = __VECS(sha1_tv_template)},
	},
	{
		.alg = "sha224",
		.test = alg_test_hash,
		.fips_allowed = 1,
		.suite = {.hash = __VECS(sha224_tv_template)},
	},
	{
		.alg = "sha256",
		.test = alg_test_hash,
		.fips_allowed = 1,
		.suite = {.hash = __VECS(sha256_tv_template)},
	},
	{
		.alg = "sha3-224",
		.test = alg_test_hash,
		.fips_allowed = 1,
		.suite = {.hash = __VECS(sha3_224_tv_template)},
	},
	{
		.alg = "sha3-256",
		.test = alg_test_hash,
		.fips_allowed = 1,
		.suite = {.hash = __VECS(sha3_256_tv_template)},
	},
	{
		.alg = "sha3-384",
		.test = alg_test_hash,
		.fips_allowed = 1,
		.suite = {.hash = __VECS(sha3_384_tv_template)},
	},
	{
		.alg = "sha3-512",
		.test = alg_test_hash,
		.fips_allowed = 1,
		.suite = {.hash = __VECS(sha3_512_tv_template)},
	},
	{
		.alg = "sha384",
		.test = alg_test_hash,
		.fips_allowed = 1,
		.suite = {.hash = __VECS(sha384_tv_template)},
	},
	{
		.alg = "sha512",
		.test = alg_test_hash,
		.fips_allowed = 1,
		.suite = {.hash = __VECS(sha512_tv_template)},
	},
};

/* The single-block cipher test in both directions. */
static int alg_test_cipher(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	// The union does not record which member is in use. This function is reached only with an
	// "ecb(...)" entry, so such entries must fill in suite.cipher.
	const struct cipher_testvec *vecs = desc->suite.cipher.vecs;
	unsigned int count = desc->suite.cipher.count;
	struct crypto_cipher *tfm;
	int err;

	// Allocation is by driver name, so that the implementation being tested is the one that runs,
	// not another one of the same algorithm.
	tfm = crypto_alloc_cipher(driver, type, mask);
	if (IS_ERR(tfm)) {
		// No implementation under that name counts as nothing to test, and the caller sees a pass.
		// Any other allocation error is a failure.
		if (PTR_ERR(tfm) == -ENOENT)
			return 0;
		printk(KERN_ERR "alg: cipher: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
		return (int)PTR_ERR(tfm);
	}
	// Encryption runs first, and decryption only if it passed, so err keeps the first failure. The
	// transform is freed either way.
	err = test_cipher(tfm, 1, vecs, count);
	if (!err)
		err = test_cipher(tfm, 0, vecs, count);
	crypto_free_cipher(tfm);
	return err;
}

// For algorithms that have no vectors of their own. Having an entry still matters: the lookup
// succeeds, so "No test" is not logged, and fips_allowed can permit the algorithm in FIPS mode.
extern "C" int alg_test_null(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask) { return 0; }

// Comparing neighbours is enough, since strcmp order is transitive. Mistakes are only warned
// about; the table is used as it stands.
static void alg_check_test_descs_order(void)
{
	for (unsigned int i = 1; i < ARRAY_SIZE(alg_test_descs); i++) {
		int diff = strcmp(alg_test_descs[i - 1].alg, alg_test_descs[i].alg);

		if (WARN_ON(diff > 0))
			pr_warn("testmgr: alg_test_descs entries in wrong order: '%s' before '%s'\n",
				alg_test_descs[i - 1].alg, alg_test_descs[i].alg);
		// With two equal names the search would return just one of them, and the other's vectors
		// would never run.
		if (WARN_ON(diff == 0))
			pr_warn("testmgr: duplicate alg_test_descs entry: '%s'\n", alg_test_descs[i].alg);
	}
}

// Checks the built-in buffer layouts themselves before any vector runs under them, so that a bad
// layout is not taken for a faulty algorithm.
static void alg_check_testvec_configs(void)
{
	for (unsigned int i = 0; i < CIPHER_TESTVEC_CONFIGS; i++)
		WARN_ON(!valid_testvec_config(&default_cipher_testvec_configs[i]));
	for (unsigned int i = 0; i < HASH_TESTVEC_CONFIGS; i++)
		WARN_ON(!valid_testvec_config(&default_hash_testvec_configs[i]));
}

// Checks the manager's own tables, not any algorithm. Neither check returns a result, so testing
// goes on after a warning.
static void testmgr_onetime_init(void)
{
	alg_check_test_descs_order();
	alg_check_testvec_configs();
}

// Returns the index of the entry, or -1 if there is none. With the 53 entries here, a search for
// "rsa" looks at indexes 26, 40, 47, 44, 42 and then 43, where it matches.
static int alg_find_test(const char *alg)
{
	int start = 0;
	int end = ARRAY_SIZE(alg_test_descs);

	// The candidates are those from start up to but not including end. Hence end becomes i but
	// start becomes i + 1: either way entry i is dropped and the range shrinks, so the loop ends.
	while (start < end) {
		int i = (start + end) / 2;
		int diff = strcmp(alg_test_descs[i].alg, alg);

		if (diff > 0) {
			end = i;
			continue;
		}
		if (diff < 0) {
			start = i + 1;
			continue;
		}
		return i;
	}
	return -1;
}

// The result goes straight back from alg_test without passing test_done, so a refusal under the
// FIPS rules neither panics nor warns as a failed test would.
static int alg_fips_disabled(const char *driver, const char *alg)
{
	pr_info("alg: %s (%s) is disabled due to FIPS\n", alg, driver);
	return -ECANCELED;
}

// Returns 0 for a pass, for skipped tests and for most algorithms without an entry; -ECANCELED or
// -EINVAL for a FIPS refusal; otherwise an error. In FIPS mode or with panic_on_fail, a failed
// test does not return at all.
extern "C" int alg_test(const char *driver, const char *alg, u32 type, u32 mask)
{
	// Room for a name wrapped as "ecb(...)", which adds five characters: "aes" becomes "ecb(aes)".
	// snprintf returns the length it needed, so a result of sizeof(nalg) or more means the name
	// was cut and must not be looked up.
	char nalg[CRYPTO_MAX_ALG_NAME];
	int i, j;
	int rc;

	// FIPS mode overrides notests. The 0 returned here looks like a pass to the caller.
	if (!fips_enabled && notests) {
		printk_once(KERN_INFO "alg: self-tests disabled\n");
		return 0;
	}

	// Must come before the first lookup, so that a wrongly ordered table is reported before it is
	// searched.
	DO_ONCE(testmgr_onetime_init);

	// This type is handled apart from the rest: the driver name is not looked up, and a wrapped
	// name that is too long is an error rather than a missing test.
	if ((type & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_CIPHER) {
		/* A single-block cipher runs the vectors of its ECB mode. */
		if (snprintf(nalg, sizeof(nalg), "ecb(%s)", alg) >= (int)sizeof(nalg))
			return -ENAMETOOLONG;
		i = alg_find_test(nalg);
		if (i < 0)
			goto notest;
		if (fips_enabled && !alg_test_descs[i].fips_allowed)
			goto non_fips_alg;
		// Only the entry's vectors are used. Its own test function is for the skcipher interface,
		// not for a single-block cipher.
		rc = alg_test_cipher(alg_test_descs + i, driver, type, mask);
		goto test_done;
	}

	// Either name may have an entry, or both. For "sha256" with a driver called "sha256-generic",
	// i is found and j is -1.
	i = alg_find_test(alg);
	j = alg_find_test(driver);
	if (i < 0 && j < 0) {
		// A bare algorithm of this type may have no entry and falls back to the one for its ECB
		// mode. Here the entry's own test function runs, and a name too long to wrap just counts
		// as having no test.
		if ((type & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_LSKCIPHER) {
			if (snprintf(nalg, sizeof(nalg), "ecb(%s)", alg) >= (int)sizeof(nalg))
				goto notest;
			i = alg_find_test(nalg);
			if (i < 0)
				goto notest;
			if (fips_enabled && !alg_test_descs[i].fips_allowed)
				goto non_fips_alg;
			rc = alg_test_descs[i].test(alg_test_descs + i, driver, type, mask);
			goto test_done;
		}
		goto notest;
	}

	// Both entries are checked before either test runs. The driver's entry comes first and gives
	// -EINVAL; the algorithm's gives -ECANCELED.
	if (fips_enabled) {
		if (j >= 0 && !alg_test_descs[j].fips_allowed)
			return -EINVAL;
		if (i >= 0 && !alg_test_descs[i].fips_allowed)
			goto non_fips_alg;
	}

	// Both tests run even if the first fails, and the OR is zero only if both pass. After two
	// failures the value need not be either error code, so rely on it only as zero or nonzero.
	rc = 0;
	if (i >= 0)
		rc |= alg_test_descs[i].test(alg_test_descs + i, driver, type, mask);
	// When the two names are equal, both lookups find the same entry, and it should run once.
	if (j >= 0 && j != i)
		rc |= alg_test_descs[j].test(alg_test_descs + j, driver, type, mask);

test_done:
	if (rc) {
		if (fips_enabled || panic_on_fail) {
			// Has to come before panic, which does not return.
			fips_fail_notify();
			panic("alg: self-tests for %s (%s) failed in %s mode!\n", driver, alg,
			      fips_enabled ? "fips" : "panic_on_fail");
		}
		pr_warn("alg: self-tests for %s using %s failed (rc=%d)", alg, driver, rc);
		// A driver that could not be found is logged above and still returned as a failure, but
		// without the WARN trace that other errors get.
		WARN(rc != -ENOENT, "alg: self-tests for %s using %s failed (rc=%d)", alg, driver, rc);
	} else if (fips_enabled) {
		pr_info("alg: self-tests for %s (%s) passed\n", driver, alg);
	}
	return rc;

notest:
	pr_info("alg: No test for %s (%s)\n", alg, driver);
	// The flag is tested in the full type, outside the type mask, and decides alone: fips_enabled
	// is not consulted here.
	if (type & CRYPTO_ALG_FIPS_INTERNAL)
		return alg_fips_disabled(driver, alg);
	return 0;

// Reached only in FIPS mode, and before any test of the algorithm has run.
non_fips_alg:
	return alg_fips_disabled(driver, alg);
}
