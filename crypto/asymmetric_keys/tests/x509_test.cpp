// Host tests of X.509 parsing over certificates made with openssl
// (gen_x509_vectors.sh): the fields of a CA and of the keys it certifies,
// self-signature detection and a forged one, names, key usage and basic
// constraints, truncated and altered DER, the time rules, and the key
// identifiers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <crypto/internal/ecc.h>
#include <crypto/internal/hash.h>
#include <crypto/internal/rsa.h>
#include <crypto/sha1.h>
#include <crypto/sha2.h>
#include <korvu/asn1.h>
#include <korvu/err.h>
#include <korvu/string.h>

#include "../../tests/test_manager.h"
#include "../pkcs7_parser.h"
#include "../verify_pefile.h"
#include "../x509_parser.h"
#include "x509_ec_vectors.h"
#include "x509_vectors.h"

namespace x509_test {

using namespace crypto_test_manager;
using Bytes = std::vector<u8>;

template <size_t N> Bytes B(const unsigned char (&a)[N]) { return Bytes(a, a + N); }

struct shash_alg hashes[3];

class X509 : public ::testing::Test {
protected:
	static inline TestManager m;

	static void SetUpTestSuite()
	{
		static_branch_enable(&__crypto_boot_test_finished);
		manager = &m;
		crypto_register_notifier(&manager_nb);
		fill(&hashes[0], "sha256", "sha256-generic", SHA256_DIGEST_SIZE, SHA256_BLOCK_SIZE, sizeof(struct sha256_state));
		hashes[0].init = sha256_base_init;
		hashes[0].update = crypto_sha256_update;
		hashes[0].final = crypto_sha256_final;
		hashes[0].finup = crypto_sha256_finup;
		fill(&hashes[1], "sha384", "sha384-generic", SHA384_DIGEST_SIZE, SHA512_BLOCK_SIZE, sizeof(struct sha512_state));
		hashes[1].init = sha384_base_init;
		hashes[1].update = crypto_sha512_update;
		hashes[1].final = sha512_final;
		hashes[1].finup = crypto_sha512_finup;
		fill(&hashes[2], "sha1", "sha1-generic", SHA1_DIGEST_SIZE, SHA1_BLOCK_SIZE, sizeof(struct sha1_state));
		hashes[2].init = sha1_base_init;
		hashes[2].update = crypto_sha1_update;
		hashes[2].final = sha1_final;
		hashes[2].finup = crypto_sha1_finup;
		ASSERT_EQ(crypto_register_shashes(hashes, 3), 0);
		ASSERT_EQ(rsa_init(), 0);
		ASSERT_EQ(ecdsa_init(), 0);
		report_pending(&m);
	}

	struct x509_certificate *parse(const Bytes &der)
	{
		struct x509_certificate *c = x509_cert_parse(der.data(), der.size());
		report_pending(&m);
		return c;
	}
};

std::string S(const void *p, size_t n) { return std::string((const char *)p, n); }

TEST_F(X509, SelfSignedCa)
{
	Bytes der = B(ca_cert);
	struct x509_certificate *c = parse(der);
	ASSERT_FALSE(IS_ERR(c)) << PTR_ERR(c);

	EXPECT_STREQ(c->subject, "Example Ltd signing key");
	EXPECT_STREQ(c->issuer, "Example Ltd signing key");
	EXPECT_TRUE(c->self_signed);
	EXPECT_FALSE(c->unsupported_sig);
	EXPECT_STREQ(c->pub->pkey_algo, "rsa");
	EXPECT_EQ(c->pub->algo, OID_rsaEncryption);
	EXPECT_STREQ(c->sig->hash_algo, "sha256");
	EXPECT_STREQ(c->sig->encoding, "pkcs1");
	EXPECT_EQ(c->sig->digest_size, 32u);
	EXPECT_EQ(c->sig->s_size, 256u);
	EXPECT_EQ(S(c->raw_serial, c->raw_serial_size), S("\x12\x34", 2));
	// CA with keyCertSign and digitalSignature.
	EXPECT_EQ(c->pub->key_eflags, 7ul);
	// The key is a DER RSAPublicKey the RSA parser takes.
	struct rsa_key k = {};
	EXPECT_EQ(rsa_parse_pub_key(&k, c->pub->key, c->pub->keylen), 0);
	EXPECT_GE(k.n_sz, 256u);
	// The signed part lies in the buffer, from the tbsCertificate header.
	EXPECT_EQ((const u8 *)c->tbs, der.data() + 4);
	EXPECT_EQ(((const u8 *)c->tbs)[0], 0x30);
	EXPECT_LT(c->valid_from, c->valid_to);
	EXPECT_GT(c->valid_from, 1700000000);
	// Identifiers: serial then issuer, and the subject key identifier.
	ASSERT_NE(c->id, nullptr);
	EXPECT_EQ(c->id->len, 2 + c->raw_issuer_size);
	ASSERT_NE(c->skid, nullptr);
	EXPECT_EQ(c->skid->len, 20);
	ASSERT_NE(c->sig->auth_ids[2], nullptr);
	EXPECT_EQ(c->sig->auth_ids[2]->len, c->raw_issuer_size);
	x509_free_certificate(c);
}

TEST_F(X509, CertifiedKeys)
{
	struct x509_certificate *ca = parse(B(ca_cert));
	ASSERT_FALSE(IS_ERR(ca));

	struct x509_certificate *c = parse(B(leaf_cert));
	ASSERT_FALSE(IS_ERR(c)) << PTR_ERR(c);
	EXPECT_STREQ(c->subject, "Example: Signing key");
	EXPECT_STREQ(c->issuer, "Example Ltd signing key");
	EXPECT_FALSE(c->self_signed);
	// basicConstraints CA:FALSE is an empty SEQUENCE: not a CA.
	EXPECT_EQ(c->pub->key_eflags, 1ul << KEY_EFLAG_DIGITALSIG);
	// The authority identifiers name the CA: its key identifier, and its
	// serial with its issuer.
	EXPECT_TRUE(asymmetric_key_id_same(c->sig->auth_ids[1], ca->skid));
	EXPECT_TRUE(asymmetric_key_id_same(c->sig->auth_ids[0], ca->id));
	// The CA's key verifies the signature, not over another digest; the
	// certificate's own key refuses it (its modulus may be below the
	// signature's value, or the block it yields malformed).
	EXPECT_EQ(public_key_verify_signature(ca->pub, c->sig), 0);
	c->sig->digest[0] ^= 1;
	EXPECT_EQ(public_key_verify_signature(ca->pub, c->sig), -EKEYREJECTED);
	c->sig->digest[0] ^= 1;
	EXPECT_LT(public_key_verify_signature(c->pub, c->sig), 0);
	// A signature that names another key family.
	c->sig->pkey_algo = "ecdsa";
	EXPECT_EQ(public_key_verify_signature(ca->pub, c->sig), -EKEYREJECTED);
	x509_free_certificate(c);

	c = parse(B(ec_cert));
	ASSERT_FALSE(IS_ERR(c)) << PTR_ERR(c);
	EXPECT_STREQ(c->subject, "ec@example.org");
	EXPECT_STREQ(c->pub->pkey_algo, "ecdsa-nist-p256");
	EXPECT_EQ(c->pub->algo, OID_id_ecPublicKey);
	EXPECT_EQ(c->pub->keylen, 65u);
	ASSERT_NE(c->pub->params, nullptr);
	EXPECT_EQ(((u8 *)c->pub->params)[0], ASN1_OID);
	EXPECT_STREQ(c->sig->hash_algo, "sha384");
	EXPECT_EQ(public_key_verify_signature(ca->pub, c->sig), 0);
	x509_free_certificate(c);

	// A path length without the cA flag fails the whole parse.
	EXPECT_EQ(PTR_ERR(parse(B(pathlen_cert))), -EBADMSG);

	c = parse(B(sha1_cert));
	ASSERT_FALSE(IS_ERR(c)) << PTR_ERR(c);
	EXPECT_TRUE(c->self_signed);
	EXPECT_STREQ(c->sig->hash_algo, "sha1");
	x509_free_certificate(c);
	x509_free_certificate(ca);
}

TEST_F(X509, ForgedAndMalformed)
{
	Bytes der = B(ca_cert);

	// A changed bit in the signed part breaks the self-signature.
	Bytes forged(der);
	forged[forged.size() / 3] ^= 0x01;
	struct x509_certificate *c = parse(forged);
	EXPECT_TRUE(IS_ERR(c));

	// Every truncation is refused without reading past the end.
	for (size_t n = 0; n < der.size(); n += (n < 64 ? 1 : 29)) {
		Bytes cut(der.begin(), der.begin() + n);
		c = parse(cut);
		EXPECT_TRUE(IS_ERR(c)) << n;
		if (!IS_ERR(c))
			x509_free_certificate(c);
	}

	// The outer signature algorithm must repeat the signed one: find the
	// last sha256WithRSAEncryption identifier and make it sha1's.
	const u8 oid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b};
	Bytes other(der);
	auto it = std::find_end(other.begin(), other.end(), oid, oid + sizeof(oid));
	ASSERT_NE(it, other.end());
	it[8] = 0x05;
	EXPECT_EQ(PTR_ERR(parse(other)), -EINVAL);
	// An unknown signature algorithm.
	it = std::search(other.begin(), other.end(), oid, oid + sizeof(oid));
	it[8] = 0x7f;
	EXPECT_EQ(PTR_ERR(parse(other)), -ENOPKG);
	// A wrong outer tag.
	Bytes tag(der);
	tag[0] = 0x31;
	EXPECT_EQ(PTR_ERR(parse(tag)), -EBADMSG);
}

// Certificates signed with ECDSA (gen_x509_ec_vectors.sh): a P-384 CA
// that signs itself, a P-256 key it certifies, a P-521 root; altered
// signatures and digests are refused, and a PKCS#7 signature by the
// P-256 key verifies over its payload.
TEST_F(X509, EcdsaSignedCertificates)
{
	struct x509_certificate *ca = parse(B(ec_ca_cert));
	ASSERT_FALSE(IS_ERR(ca)) << PTR_ERR(ca);
	EXPECT_STREQ(ca->pub->pkey_algo, "ecdsa-nist-p384");
	EXPECT_STREQ(ca->sig->pkey_algo, "ecdsa");
	EXPECT_STREQ(ca->sig->encoding, "x962");
	EXPECT_STREQ(ca->sig->hash_algo, "sha384");
	EXPECT_TRUE(ca->self_signed);
	EXPECT_EQ(public_key_verify_signature(ca->pub, ca->sig), 0);

	struct x509_certificate *c = parse(B(ec_leaf_cert));
	ASSERT_FALSE(IS_ERR(c)) << PTR_ERR(c);
	EXPECT_STREQ(c->pub->pkey_algo, "ecdsa-nist-p256");
	EXPECT_STREQ(c->sig->hash_algo, "sha256");
	EXPECT_FALSE(c->self_signed);
	EXPECT_EQ(public_key_verify_signature(ca->pub, c->sig), 0);
	// Its own key is on another curve: the signature's integers do not
	// fit it or do not match.
	EXPECT_LT(public_key_verify_signature(c->pub, c->sig), 0);
	c->sig->digest[5] ^= 1;
	EXPECT_EQ(public_key_verify_signature(ca->pub, c->sig), -EKEYREJECTED);
	x509_free_certificate(c);

	// A bit of the signature's s changed in the DER: the self-signature
	// check fails and the certificate is refused.
	Bytes forged = B(ec_leaf_cert);
	forged[forged.size() - 3] ^= 1;
	c = parse(forged);
	ASSERT_FALSE(IS_ERR(c)) << PTR_ERR(c);
	EXPECT_EQ(public_key_verify_signature(ca->pub, c->sig), -EKEYREJECTED);
	x509_free_certificate(c);
	forged = B(ec_ca_cert);
	forged[forged.size() - 3] ^= 1;
	EXPECT_EQ(PTR_ERR(parse(forged)), -EKEYREJECTED);

	c = parse(B(ec_p521_cert));
	ASSERT_FALSE(IS_ERR(c)) << PTR_ERR(c);
	EXPECT_STREQ(c->pub->pkey_algo, "ecdsa-nist-p521");
	EXPECT_EQ(c->pub->keylen, 133u);
	EXPECT_TRUE(c->self_signed);
	x509_free_certificate(c);

	struct pkcs7_message *msg = pkcs7_parse_message(p7_ec_module, sizeof(p7_ec_module));
	report_pending(&m);
	ASSERT_FALSE(IS_ERR(msg)) << PTR_ERR(msg);
	ASSERT_EQ(pkcs7_supply_detached_data(msg, "Korvu signed payload", 20), 0);
	ASSERT_EQ(pkcs7_verify(msg, VERIFYING_MODULE_SIGNATURE), 0);
	c = parse(B(ec_leaf_cert));
	ASSERT_FALSE(IS_ERR(c));
	EXPECT_EQ(public_key_verify_signature(c->pub, msg->signed_infos->sig), 0);
	EXPECT_EQ(public_key_verify_signature(ca->pub, msg->signed_infos->sig), -EKEYREJECTED);
	x509_free_certificate(c);
	pkcs7_free_message(msg);
	x509_free_certificate(ca);
}

TEST_F(X509, SelfIssuedAuthorityIdentifiers)
{
	Bytes der = B(akid_cert);
	struct x509_certificate *c = parse(der);
	ASSERT_FALSE(IS_ERR(c)) << PTR_ERR(c);
	EXPECT_TRUE(c->self_signed);
	EXPECT_TRUE(asymmetric_key_id_same(c->sig->auth_ids[0], c->id));
	EXPECT_TRUE(asymmetric_key_id_same(c->sig->auth_ids[1], c->skid));
	x509_free_certificate(c);

	// The authority serial ([2] 12 34) no longer names the certificate
	// while the key identifier still does.
	const u8 serial[] = {0x82, 0x02, 0x12, 0x34};
	auto it = std::search(der.begin(), der.end(), serial, serial + sizeof(serial));
	ASSERT_NE(it, der.end());
	it[3] = 0x35;
	EXPECT_EQ(PTR_ERR(parse(der)), -EKEYREJECTED);
}

// PKCS#7 messages made by openssl with the certified key.
TEST_F(X509, Pkcs7ModuleSignatureDetached)
{
	struct pkcs7_message *msg = pkcs7_parse_message(p7_module, sizeof(p7_module));
	report_pending(&m);
	ASSERT_FALSE(IS_ERR(msg)) << PTR_ERR(msg);
	EXPECT_EQ(msg->certs, nullptr);
	EXPECT_FALSE(msg->have_authattrs);
	EXPECT_EQ(msg->data_type, OID_data);
	const void *data;
	size_t len;
	EXPECT_EQ(pkcs7_get_content_data(msg, &data, &len, nullptr), -ENODATA);

	ASSERT_EQ(pkcs7_supply_detached_data(msg, p7_payload, strlen(p7_payload)), 0);
	EXPECT_EQ(pkcs7_supply_detached_data(msg, p7_payload, strlen(p7_payload)), -EINVAL);
	// No certificate in the message: the signer passes here and is left
	// to the trusted keyring.
	EXPECT_EQ(pkcs7_verify(msg, VERIFYING_MODULE_SIGNATURE), 0);
	ASSERT_NE(msg->signed_infos, nullptr);
	EXPECT_EQ(msg->signed_infos->signer, nullptr);
	// Its signature is over the payload's digest, with the leaf's key.
	struct x509_certificate *leaf = parse(B(leaf_cert));
	ASSERT_FALSE(IS_ERR(leaf));
	EXPECT_TRUE(asymmetric_key_id_same(msg->signed_infos->sig->auth_ids[0], leaf->id));
	EXPECT_EQ(public_key_verify_signature(leaf->pub, msg->signed_infos->sig), 0);
	const u8 *digest;
	u32 dlen;
	enum hash_algo algo = HASH_ALGO__LAST;
	ASSERT_EQ(pkcs7_get_digest(msg, &digest, &dlen, &algo), 0);
	EXPECT_EQ(dlen, 32u);
	EXPECT_EQ(algo, HASH_ALGO_SHA256);
	x509_free_certificate(leaf);
	pkcs7_free_message(msg);

	// Other content than supplied: the signature does not verify.
	msg = pkcs7_parse_message(p7_module, sizeof(p7_module));
	ASSERT_FALSE(IS_ERR(msg));
	ASSERT_EQ(pkcs7_supply_detached_data(msg, "Korvu signed payloaD", 20), 0);
	leaf = parse(B(leaf_cert));
	EXPECT_EQ(pkcs7_verify(msg, VERIFYING_MODULE_SIGNATURE), 0);
	EXPECT_EQ(public_key_verify_signature(leaf->pub, msg->signed_infos->sig), -EKEYREJECTED);
	x509_free_certificate(leaf);
	pkcs7_free_message(msg);
}

TEST_F(X509, Pkcs7ChainAndAttributes)
{
	struct pkcs7_message *msg = pkcs7_parse_message(p7_chain, sizeof(p7_chain));
	report_pending(&m);
	ASSERT_FALSE(IS_ERR(msg)) << PTR_ERR(msg);
	EXPECT_TRUE(msg->have_authattrs);
	ASSERT_NE(msg->certs, nullptr);
	ASSERT_NE(msg->certs->next, nullptr);
	EXPECT_EQ(msg->certs->next->next, nullptr);
	const void *data;
	size_t len;
	ASSERT_EQ(pkcs7_get_content_data(msg, &data, &len, nullptr), 0);
	EXPECT_EQ(std::string((const char *)data, len), p7_payload);

	// Authenticated attributes make it no module signature.
	EXPECT_EQ(pkcs7_verify(msg, VERIFYING_MODULE_SIGNATURE), -EKEYREJECTED);
	EXPECT_EQ(pkcs7_verify(msg, VERIFYING_KEXEC_PE_SIGNATURE), -EKEYREJECTED);
	EXPECT_EQ(pkcs7_verify(msg, (enum key_being_used_for)9), -EINVAL);
	ASSERT_EQ(pkcs7_verify(msg, VERIFYING_FIRMWARE_SIGNATURE), 0);
	struct pkcs7_signed_info *sinfo = msg->signed_infos;
	ASSERT_NE(sinfo->signer, nullptr);
	EXPECT_STREQ(sinfo->signer->subject, "Example: Signing key");
	// The chain was walked to the self-signed CA.
	ASSERT_NE(sinfo->signer->signer, nullptr);
	EXPECT_STREQ(sinfo->signer->signer->subject, "Example Ltd signing key");
	EXPECT_EQ(sinfo->signer->signer->signer, sinfo->signer->signer);
	EXPECT_TRUE(test_bit(sinfo_has_signing_time, &sinfo->aa_set));
	pkcs7_free_message(msg);

	// A changed payload no longer matches the messageDigest attribute.
	Bytes changed = B(p7_chain);
	auto it = std::search(changed.begin(), changed.end(), p7_payload, p7_payload + strlen(p7_payload));
	ASSERT_NE(it, changed.end());
	*it ^= 0x20;
	msg = pkcs7_parse_message(changed.data(), changed.size());
	ASSERT_FALSE(IS_ERR(msg));
	EXPECT_EQ(pkcs7_verify(msg, VERIFYING_FIRMWARE_SIGNATURE), -EKEYREJECTED);
	pkcs7_free_message(msg);
}

TEST_F(X509, Pkcs7MalformedAndUnsupported)
{
	// A signer named by key identifier: embedded certificates are matched
	// by serial and issuer, so it is left to the trusted keyring.
	struct pkcs7_message *msg = pkcs7_parse_message(p7_skid, sizeof(p7_skid));
	report_pending(&m);
	ASSERT_FALSE(IS_ERR(msg)) << PTR_ERR(msg);
	EXPECT_EQ(msg->version, 3);
	EXPECT_EQ(pkcs7_verify(msg, VERIFYING_FIRMWARE_SIGNATURE), 0);
	EXPECT_EQ(msg->signed_infos->signer, nullptr);
	struct x509_certificate *leaf = parse(B(leaf_cert));
	ASSERT_FALSE(IS_ERR(leaf));
	EXPECT_TRUE(asymmetric_key_id_same(msg->signed_infos->sig->auth_ids[0], leaf->skid));
	EXPECT_EQ(public_key_verify_signature(leaf->pub, msg->signed_infos->sig), 0);
	x509_free_certificate(leaf);
	pkcs7_free_message(msg);

	EXPECT_EQ(PTR_ERR(pkcs7_parse_message(p7_md5, sizeof(p7_md5))), -ENOPKG);

	// Every truncation of a message is refused without reading past it.
	Bytes der = B(p7_chain);
	for (size_t n = 0; n < der.size(); n += (n < 64 ? 1 : 41)) {
		Bytes cut(der.begin(), der.begin() + n);
		msg = pkcs7_parse_message(cut.data(), cut.size());
		EXPECT_TRUE(IS_ERR(msg)) << n;
		if (!IS_ERR(msg))
			pkcs7_free_message(msg);
	}
	// Not signedData: the outer content type is id-data.
	Bytes data_type(der);
	data_type[14] = 0x01;
	EXPECT_EQ(PTR_ERR(pkcs7_parse_message(data_type.data(), data_type.size())), -EINVAL);
}

TEST(X509Time, DecodeTable)
{
	struct {
		unsigned char tag;
		const char *text;
		int err;
		time64_t t;
	} cases[] = {
		{ASN1_UNITIM, "491231235959Z", 0, 2524607999},
		{ASN1_UNITIM, "500101000000Z", -EBADMSG, 0}, // 1950
		{ASN1_UNITIM, "700101000000Z", 0, 0},
		{ASN1_GENTIM, "20491231235959Z", -EBADMSG, 0},
		{ASN1_GENTIM, "20500101000000Z", 0, 2524608000},
		{ASN1_GENTIM, "21000229000000Z", -EBADMSG, 0},
		{ASN1_GENTIM, "20000229000000Z", -EBADMSG, 0}, // 2000 is in the refused range
		{ASN1_UNITIM, "000229000000Z", 0, 951782400},
		{ASN1_UNITIM, "240229240000Z", 0, 1709251200},
		{ASN1_UNITIM, "161231235960Z", 0, 1483228800},
		{ASN1_UNITIM, "230229000000Z", -EBADMSG, 0},
		{ASN1_UNITIM, "231301000000Z", -EBADMSG, 0},
		{ASN1_UNITIM, "230101250000Z", -EBADMSG, 0},
		{ASN1_UNITIM, "230101006000Z", -EBADMSG, 0},
		{ASN1_UNITIM, "230101000061Z", -EBADMSG, 0},
		{ASN1_UNITIM, "23010100000aZ", -EBADMSG, 0},
		{ASN1_UNITIM, "230101000000X", -EBADMSG, 0},
		{ASN1_UNITIM, "2301010000Z", -EBADMSG, 0},
		{ASN1_OTS, "230101000000Z", -EBADMSG, 0},
	};
	for (auto &c : cases) {
		time64_t t = -1;
		int err = x509_decode_time(&t, 2, c.tag, (const unsigned char *)c.text, strlen(c.text));
		EXPECT_EQ(err, c.err) << c.text;
		if (!err)
			EXPECT_EQ(t, c.t) << c.text;
	}
}

TEST(AsymmetricKeyId, BuildCompareAndHex)
{
	struct asymmetric_key_id *a = asymmetric_key_generate_id("\x01\x02", 2, "\x03\x04\x05", 3);
	ASSERT_FALSE(IS_ERR(a));
	EXPECT_EQ(a->len, 5);
	struct asymmetric_key_id *tail = asymmetric_key_hex_to_key_id("0405");
	ASSERT_FALSE(IS_ERR(tail));
	struct asymmetric_key_id *whole = asymmetric_key_hex_to_key_id("0102030405");
	ASSERT_FALSE(IS_ERR(whole));

	EXPECT_TRUE(asymmetric_key_id_same(a, whole));
	EXPECT_FALSE(asymmetric_key_id_same(a, tail));
	EXPECT_TRUE(asymmetric_key_id_partial(a, tail));
	EXPECT_FALSE(asymmetric_key_id_partial(tail, a));
	EXPECT_FALSE(asymmetric_key_id_same(a, nullptr));
	EXPECT_FALSE(asymmetric_key_id_partial(nullptr, tail));

	for (const char *bad : {"", "abc", "zz", "0g"})
		EXPECT_EQ(PTR_ERR(asymmetric_key_hex_to_key_id(bad)), -EINVAL) << bad;
	EXPECT_EQ(PTR_ERR(asymmetric_key_generate_id("", SIZE_MAX, "", 1)), -EOVERFLOW);
	kfree(a);
	kfree(tail);
	kfree(whole);
}

// The signed Authenticode content: both image kinds, the digest
// algorithms taken, SHA-224 and unknown ones refused.
TEST(Mscode, ContentTypesAndDigestAlgorithms)
{
	struct pefile_context ctx = {};
	// 1.3.6.1.4.1.311.2.1.15 and .21, then 1.3.6.1.4.1.311.2.1.4 (the
	// indirect-data type, not an image kind), then an unregistered OID.
	const Bytes pe_image = {0x2b, 6, 1, 4, 1, 0x82, 0x37, 2, 1, 15};
	const Bytes sp_key = {0x2b, 6, 1, 4, 1, 0x82, 0x37, 2, 1, 21};
	const Bytes indirect = {0x2b, 6, 1, 4, 1, 0x82, 0x37, 2, 1, 4};
	const Bytes unknown = {0x2b, 6, 1, 4, 1, 0x82, 0x37, 9, 9, 9};
	EXPECT_EQ(mscode_note_content_type(&ctx, 0, 6, pe_image.data(), pe_image.size()), 0);
	EXPECT_EQ(mscode_note_content_type(&ctx, 0, 6, sp_key.data(), sp_key.size()), 0);
	EXPECT_EQ(mscode_note_content_type(&ctx, 0, 6, indirect.data(), indirect.size()), -EBADMSG);
	EXPECT_EQ(mscode_note_content_type(&ctx, 0, 6, unknown.data(), unknown.size()), -EBADMSG);

	struct {
		u8 last;
		int err;
		const char *algo;
	} nist[] = {{1, 0, "sha256"}, {2, 0, "sha384"}, {3, 0, "sha512"}, {4, -ENOPKG, nullptr},
		    {8, 0, "sha3-256"}, {9, 0, "sha3-384"}, {10, 0, "sha3-512"}};
	for (auto &c : nist) {
		const Bytes oid = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, c.last};
		ctx.digest_algo = nullptr;
		EXPECT_EQ(mscode_note_digest_algo(&ctx, 0, 6, oid.data(), oid.size()), c.err) << (int)c.last;
		if (c.algo)
			EXPECT_STREQ(ctx.digest_algo, c.algo);
	}
	const Bytes sha1 = {0x2b, 0x0e, 0x03, 0x02, 0x1a};
	EXPECT_EQ(mscode_note_digest_algo(&ctx, 0, 6, sha1.data(), sha1.size()), 0);
	EXPECT_STREQ(ctx.digest_algo, "sha1");
	EXPECT_EQ(mscode_note_digest_algo(&ctx, 0, 6, unknown.data(), unknown.size()), -EBADMSG);

	// A whole content: SEQUENCE { SEQUENCE { OID, ANY }, SEQUENCE {
	// SEQUENCE { OID sha256, NULL }, OCTET STRING } }, handed over as the
	// signature service does, past its header.
	Bytes digest(32, 0xab);
	Bytes algo = {0x30, 13, 0x06, 9, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00};
	Bytes md = {0x30, (u8)(algo.size() + 2 + digest.size())};
	md.insert(md.end(), algo.begin(), algo.end());
	md.push_back(0x04);
	md.push_back(32);
	md.insert(md.end(), digest.begin(), digest.end());
	Bytes data = {0x30, 14, 0x06, 10};
	data.insert(data.end(), pe_image.begin(), pe_image.end());
	data.push_back(0x30);
	data.push_back(0);
	Bytes content = {0x30, (u8)(data.size() + md.size())};
	content.insert(content.end(), data.begin(), data.end());
	content.insert(content.end(), md.begin(), md.end());
	struct pefile_context pctx = {};
	ASSERT_EQ(mscode_parse(&pctx, content.data() + 2, content.size() - 2, 2), 0);
	EXPECT_STREQ(pctx.digest_algo, "sha256");
	ASSERT_EQ(pctx.digest_len, 32u);
	EXPECT_EQ(memcmp(pctx.digest, digest.data(), 32), 0);
	kfree(pctx.digest);
}

} // namespace x509_test
