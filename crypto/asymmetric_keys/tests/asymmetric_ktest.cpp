// The "asymmetric" key type in the running kernel: certificates become
// keys through the "x509" parser, searches by identifier find them, a
// certificate's signer is found and checked, keyring restrictions admit
// only what their trusted keys signed, and a certificate list loads its
// good entries, ECDSA certificates chain, and PE images carry
// Authenticode signatures that verify.
#include <crypto/public_key.h>
#include <korvu/cred.h>
#include <korvu/sched.h>
#include <korvu/sprintf.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/hex.h>
#include <korvu/key.h>
#include <korvu/ktest.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/verification.h>
#include <korvu/verify_pefile.h>
#include <korvu/unaligned.h>
#include <uapi/korvu/keyctl.h>

#include <keys/asymmetric-type.h>

#include "../pkcs7_parser.h"
#include "../x509_parser.h"
#include "pefile_vectors.h"
#include "x509_ec_vectors.h"
#include "x509_vectors.h"

namespace asymmetric_ktest {

// The keyring is owned by root and kept out of the quota. A restriction handed in is not freed by
// the tests afterwards; they only put the keyring.
static struct key *new_keyring(const char *name, struct key_restriction *restrict_link = nullptr)
{
	return keyring_alloc(name, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(), KEY_POS_ALL | KEY_USR_ALL,
			     KEY_ALLOC_NOT_IN_QUOTA, restrict_link, nullptr);
}

// The reference is marked as possessed so that the possessor permissions apply. No description is
// given, so the parser names the key. A successful result carries a reference that the caller must
// put.
static key_ref_t add(struct key *keyring, const void *der, size_t len)
{
	return key_create_or_update(make_key_ref(keyring, true), "asymmetric", nullptr, der, len, KEY_POS_ALL | KEY_USR_ALL,
				    KEY_ALLOC_NOT_IN_QUOTA);
}

static const struct asymmetric_key_ids *ids_of(struct key *key)
{
	return (const struct asymmetric_key_ids *)key->payload.data[asym_key_ids];
}

// Follows one CA certificate through the key type: its payload and name, searches by identifier,
// the query, and the operations that its public key allows or refuses.
KTEST(asymmetric, certificates_become_keys_found_by_identifier)
{
	struct key *ring = new_keyring("asym-test");
	KTEST_ASSERT(t, !IS_ERR(ring));

	key_ref_t ref = add(ring, ca_cert, sizeof(ca_cert));
	KTEST_ASSERT(t, !IS_ERR(ref));
	// A borrowed pointer, valid as long as ref is held, which is until the end of the test.
	struct key *ca = key_ref_to_ptr(ref);
	const struct public_key *pub = (const struct public_key *)ca->payload.data[asym_crypto];
	KTEST_EXPECT_STREQ(t, pub->id_type, "X509");
	KTEST_EXPECT_STREQ(t, pub->pkey_algo, "rsa");

	// Named by subject and subject key identifier.
	const struct asymmetric_key_id *skid = (const struct asymmetric_key_id *)ids_of(ca)->id[1];
	KTEST_ASSERT(t, skid != nullptr);
	// Room for a 20-byte identifier at two digits a byte, and the terminator.
	char hexid[2 * 20 + 1], want[128];
	// bin2hex returns the position after the last digit and does not terminate the string, so the
	// null is stored there.
	bin2hex(hexid, skid->data, skid->len)[0] = 0;
	snprintf(want, sizeof(want), "Example Ltd signing key: %s", hexid);
	KTEST_EXPECT_STREQ(t, ca->description, want);

	// "id:" takes the tail of an identifier, "ex:" only the whole.
	struct {
		const char *prefix;
		// For a 20-byte identifier, hexid + 2 * (20 - 4) starts at digit 32 and leaves the last 8
		// digits, four bytes. Under "ex:" that tail finds nothing; an odd number of digits or none
		// is an error, not a miss.
		const char *hex;
		long want; // 0: the CA's key
	} cases[] = {
		{"id:", hexid + 2 * (skid->len - 4), 0},
		{"ex:", hexid + 2 * (skid->len - 4), -EAGAIN},
		{"ex:", hexid, 0},
		{"id:", "abc", -EINVAL},
		{"id:", "", -EINVAL},
	};
	for (auto &c : cases) {
		// The longest row is "ex:" with 40 digits and the terminator, 44 bytes.
		char desc[64];
		snprintf(desc, sizeof(desc), "%s%s", c.prefix, c.hex);
		key_ref_t found = keyring_search(make_key_ref(ring, true), &key_type_asymmetric, desc, true);
		if (c.want == 0) {
			KTEST_EXPECT(t, !IS_ERR(found));
			if (!IS_ERR(found)) {
				KTEST_EXPECT(t, key_ref_to_ptr(found) == ca);
				// The search took a reference of its own, apart from ref.
				key_ref_put(found);
			}
		} else {
			KTEST_EXPECT(t, IS_ERR(found));
			if (IS_ERR(found))
				KTEST_EXPECT_EQ(t, PTR_ERR(found), c.want);
			else
				key_ref_put(found);
		}
	}

	// What the key can do, and an encryption through it.
	struct {
		const char *encoding;
		const char *hash;
		// 0x09 is verify (0x08) with encrypt (0x01), which pkcs1 offers through its two front
		// ends; raw leaves encrypt alone. The certificate holds no private key, so neither sign
		// nor decrypt appears.
		u32 ops;
	} queries[] = {{"pkcs1", "sha256", 0x09}, {"raw", nullptr, 0x01}};
	for (auto &q : queries) {
		struct kernel_pkey_params params = {};
		struct kernel_pkey_query info = {};

		params.key = ca;
		params.encoding = q.encoding;
		params.hash_algo = q.hash;
		KTEST_EXPECT_EQ(t, query_asymmetric_key(&params, &info), 0);
		KTEST_EXPECT_EQ(t, info.supported_ops, q.ops);
		// The query multiplies the transform's 256 bytes by 8; the signature and encryption limits
		// stay in bytes.
		KTEST_EXPECT_EQ(t, info.key_size, 2048u);
		KTEST_EXPECT_EQ(t, info.max_sig_size, 256);
		KTEST_EXPECT_EQ(t, info.max_enc_size, 256);
	}
	{
		struct kernel_pkey_params params = {};
		// Static, which keeps 768 bytes off the kernel stack. Only the first 32 bytes of in are
		// used as input.
		static u8 in[256] = {1, 2, 3}, out[256], back[256];

		params.key = ca;
		params.encoding = "pkcs1";
		params.in_len = 32;
		params.out_len = sizeof(out);
		// The result is the transform's size, not 0, as software_key_eds_op returns its length on
		// success.
		KTEST_EXPECT_EQ(t, encrypt_blob(&params, in, out), 256);
		// A public key neither decrypts nor signs.
		params.in_len = sizeof(out);
		params.out_len = sizeof(back);
		// pkcs1 decryption goes to the cipher front end, which was keyed with the public half
		// only, so the operation fails.
		KTEST_EXPECT(t, decrypt_blob(&params, out, back) < 0);
		params.hash_algo = "sha256";
		params.in_len = 32;
		KTEST_EXPECT(t, create_signature(&params, in, back) < 0);
		// x962 belongs to ECDSA. The naming step refuses it for an RSA key before a transform is
		// allocated.
		params.encoding = "x962";
		KTEST_EXPECT_EQ(t, encrypt_blob(&params, in, out), -EINVAL);
	}

	// Data that is no certificate is no key.
	static const u8 junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
	key_ref_t bad = add(ring, junk, sizeof(junk));
	// The error comes back inside the reference, so there is nothing to put for it.
	KTEST_EXPECT(t, IS_ERR(bad) && PTR_ERR(bad) == -EBADMSG);

	key_ref_put(ref);
	key_put(ring);
}

// Calls the restriction functions directly on a leaf's payload, then installs one on a keyring and
// lets the key code call it.
KTEST(asymmetric, signer_found_and_restrictions_checked)
{
	struct key *trusted = new_keyring("asym-trusted");
	struct key *empty = new_keyring("asym-empty");
	KTEST_ASSERT(t, !IS_ERR(trusted) && !IS_ERR(empty));
	key_ref_t ca_ref = add(trusted, ca_cert, sizeof(ca_cert));
	KTEST_ASSERT(t, !IS_ERR(ca_ref));

	// This keyring has no restriction, so the leaf can be loaded without any trust check and its
	// payload handed to each function below.
	struct key *scratch = new_keyring("asym-scratch");
	KTEST_ASSERT(t, !IS_ERR(scratch));
	key_ref_t leaf_ref = add(scratch, leaf_cert, sizeof(leaf_cert));
	KTEST_ASSERT(t, !IS_ERR(leaf_ref));
	struct key *leaf = key_ref_to_ptr(leaf_ref);
	// The signature belongs to the leaf key, so leaf_ref has to be held while sig is in use.
	const struct public_key_signature *sig = (const struct public_key_signature *)leaf->payload.data[asym_auth];
	KTEST_ASSERT(t, sig != nullptr);

	struct key *signer = find_asymmetric_key(trusted, sig->auth_ids[0], sig->auth_ids[1], nullptr, false);
	KTEST_ASSERT(t, !IS_ERR(signer));
	// The search must return the CA key object itself, not merely one that verifies.
	KTEST_EXPECT(t, signer == key_ref_to_ptr(ca_ref));
	KTEST_EXPECT_EQ(t, verify_signature(signer, sig), 0);
	key_put(signer);
	// The first identifier matches, the second names another key.
	struct key *wrong = find_asymmetric_key(trusted, sig->auth_ids[0], sig->auth_ids[2], nullptr, false);
	// -EKEYREJECTED tells a mismatch between identifiers from a signer that is simply absent.
	KTEST_EXPECT(t, IS_ERR(wrong) && PTR_ERR(wrong) == -EKEYREJECTED);

	KTEST_EXPECT_EQ(t, restrict_link_by_signature(scratch, &key_type_asymmetric, &leaf->payload, trusted), 0);
	// The signer is missing from the empty keyring; a null keyring, tried next, gives the same
	// error without a search.
	KTEST_EXPECT_EQ(t, restrict_link_by_signature(scratch, &key_type_asymmetric, &leaf->payload, empty), -ENOKEY);
	KTEST_EXPECT_EQ(t, restrict_link_by_signature(scratch, &key_type_asymmetric, &leaf->payload, nullptr), -ENOKEY);
	// The payload is the same good one, so it is the type alone that causes the refusal.
	KTEST_EXPECT_EQ(t, restrict_link_by_signature(scratch, &key_type_user, &leaf->payload, trusted), -EOPNOTSUPP);
	// A signing key, not a CA: digsig takes it, ca does not.
	KTEST_EXPECT_EQ(t, restrict_link_by_digsig(scratch, &key_type_asymmetric, &leaf->payload, trusted), 0);
	KTEST_EXPECT_EQ(t, restrict_link_by_ca(scratch, &key_type_asymmetric, &leaf->payload, trusted), -ENOKEY);
	// The CA passes on its own flags; its signature is not checked here.
	KTEST_EXPECT_EQ(t, restrict_link_by_ca(scratch, &key_type_asymmetric, &key_ref_to_ptr(ca_ref)->payload, trusted),
			0);
	// The trusted key itself, and the keyring it is in.
	KTEST_EXPECT_EQ(t, restrict_link_by_key_or_keyring(scratch, &key_type_asymmetric, &leaf->payload,
							   key_ref_to_ptr(ca_ref)),
			0);
	KTEST_EXPECT_EQ(t, restrict_link_by_key_or_keyring(scratch, &key_type_asymmetric, &leaf->payload, empty),
			-ENOKEY);

	// A keyring restricted to keys its trusted keyring signed takes the
	// certified key and refuses a self-signed stranger.
	struct key_restriction *r = (struct key_restriction *)kzalloc(sizeof(*r), GFP_KERNEL);
	KTEST_ASSERT(t, r != nullptr);
	r->check = restrict_link_by_key_or_keyring;
	// The restriction needs a reference of its own, since the test drops its reference to trusted
	// separately at the end.
	r->key = key_get(trusted);
	r->keytype = &key_type_asymmetric;
	struct key *guarded = new_keyring("asym-guarded", r);
	KTEST_ASSERT(t, !IS_ERR(guarded));
	// Linking runs r->check: the leaf's signer is found in trusted, its signature verifies, and
	// the key is admitted.
	key_ref_t ok = add(guarded, leaf_cert, sizeof(leaf_cert));
	KTEST_EXPECT(t, !IS_ERR(ok));
	if (!IS_ERR(ok))
		key_ref_put(ok);
	// Its signer is not in trusted, and this check does not search the guarded keyring, so the
	// error is -ENOKEY rather than a failed verification.
	key_ref_t refused = add(guarded, sha1_cert, sizeof(sha1_cert));
	KTEST_EXPECT(t, IS_ERR(refused) && PTR_ERR(refused) == -ENOKEY);

	key_put(guarded);
	key_ref_put(leaf_ref);
	key_ref_put(ca_ref);
	key_put(scratch);
	key_put(empty);
	key_put(trusted);
}

KTEST(asymmetric, certificate_list_loads_good_entries)
{
	struct key *ring = new_keyring("asym-list");
	KTEST_ASSERT(t, !IS_ERR(ring));
	// Two certificates back to back, with three stray bytes at the end.
	size_t len = sizeof(ca_cert) + sizeof(leaf_cert) + 3;
	u8 *list = (u8 *)kmalloc(len, GFP_KERNEL);
	KTEST_ASSERT(t, list != nullptr);
	memcpy(list, ca_cert, sizeof(ca_cert));
	memcpy(list + sizeof(ca_cert), leaf_cert, sizeof(leaf_cert));
	memset(list + len - 3, 0x30, 3); // trailing garbage

	// The stray tail does not make the load fail; what matters is that both entries before it
	// arrive.
	KTEST_EXPECT_EQ(t, x509_load_certificate_list(list, len, ring), 0);
	// No loaded key has this description, so the search must miss.
	key_ref_t found = keyring_search(make_key_ref(ring, true), &key_type_asymmetric, "Example: Signing key", false);
	KTEST_EXPECT(t, IS_ERR(found));
	if (!IS_ERR(found))
		key_ref_put(found);
	int n = 0;
	const struct {
		const u8 *der;
		size_t len;
	} certs[] = {{ca_cert, sizeof(ca_cert)}, {leaf_cert, sizeof(leaf_cert)}};
	for (const auto &c : certs) {
		// Parsed again only to learn the subject key identifier, by which the loaded key is then
		// looked up.
		struct x509_certificate *cert = x509_cert_parse(c.der, c.len);
		KTEST_ASSERT(t, !IS_ERR(cert));
		// Only the second identifier is given, so the key is found by it alone.
		struct key *k = find_asymmetric_key(ring, nullptr, cert->skid, nullptr, false);
		if (!IS_ERR(k)) {
			n++;
			// Keys from such a list are marked built-in, the flag that restrict_link_by_signature
			// demands under ca_keys=builtin.
			KTEST_EXPECT(t, test_bit(KEY_FLAG_BUILTIN, &k->flags));
			key_put(k);
		}
		// Freed after the search, because cert->skid belongs to the certificate.
		x509_free_certificate(cert);
	}
	KTEST_EXPECT_EQ(t, n, 2);
	kfree(list);
	key_put(ring);
}

// Restriction strings of keyrings that hold asymmetric keys.
KTEST(asymmetric, restriction_strings)
{
	struct key *ring = new_keyring("asym-restrict");
	KTEST_ASSERT(t, !IS_ERR(ring));
	// The longer form needs 15 characters for "key_or_keyring:", up to 10 digits, 6 for ":chain"
	// and the terminator: 32 in all.
	char serial_chain[32], serial_plain[32];
	// The serial is written in decimal here and in hexadecimal below, so both notations are
	// covered.
	snprintf(serial_chain, sizeof(serial_chain), "key_or_keyring:%d:chain", ring->serial);
	snprintf(serial_plain, sizeof(serial_plain), "key_or_keyring:0x%x", ring->serial);

	struct {
		const char *text;
		long err;
		key_restrict_link_func_t check;
		// The key the restriction should hold. Serial 0 stands for no key: with ":chain" that is
		// allowed, as the destination keyring can vouch, but without it the lookup gives -ENOKEY,
		// the same rule that key_or_keyring_common keeps.
		struct key *key;
	} cases[] = {
		{"builtin_trusted", 0, restrict_link_by_builtin_trusted, nullptr},
		{"builtin_and_secondary_trusted", 0, restrict_link_by_builtin_and_secondary_trusted, nullptr},
		{"key_or_keyring:0:chain", 0, restrict_link_by_key_or_keyring_chain, nullptr},
		{serial_chain, 0, restrict_link_by_key_or_keyring_chain, ring},
		{serial_plain, 0, restrict_link_by_key_or_keyring, ring},
		{"key_or_keyring:0", -ENOKEY, nullptr, nullptr},
		{"key_or_keyring:5:other", -EINVAL, nullptr, nullptr},
		{"key_or_keyring", -EINVAL, nullptr, nullptr},
		{"key_or_keyring:x1", -EINVAL, nullptr, nullptr},
		{"something_else", -EINVAL, nullptr, nullptr},
	};
	for (auto &c : cases) {
		struct key_restriction *r = key_type_asymmetric.lookup_restriction(c.text);
		if (c.err) {
			KTEST_EXPECT(t, IS_ERR(r));
			if (IS_ERR(r))
				KTEST_EXPECT_EQ(t, PTR_ERR(r), c.err);
			// A refused string yields no restriction, so there is nothing to release.
			continue;
		}
		KTEST_ASSERT(t, !IS_ERR(r));
		KTEST_EXPECT(t, r->check == c.check);
		KTEST_EXPECT(t, r->key == c.key);
		KTEST_EXPECT(t, r->keytype == &key_type_asymmetric);
		// The lookup took a reference on the key it names. No keyring took over this restriction,
		// so the test must drop the reference and free the structure itself.
		key_put(r->key);
		kfree(r);
	}
	key_put(ring);
}

// A message is trusted when its chain, or its signer, reaches a key of
// the trusted keyring.
KTEST(asymmetric, pkcs7_trust_through_the_keyring)
{
	// The same messages are tried against a keyring with the CA, one with the signer's own
	// certificate and one with nothing, so only the trust anchor differs.
	struct key *with_ca = new_keyring("p7-ca"), *with_leaf = new_keyring("p7-leaf"), *empty = new_keyring("p7-none");
	KTEST_ASSERT(t, !IS_ERR(with_ca) && !IS_ERR(with_leaf) && !IS_ERR(empty));
	key_ref_t ca = add(with_ca, ca_cert, sizeof(ca_cert));
	key_ref_t leaf = add(with_leaf, leaf_cert, sizeof(leaf_cert));
	KTEST_ASSERT(t, !IS_ERR(ca) && !IS_ERR(leaf));

	struct {
		const char *what;
		const u8 *der;
		size_t len;
		// A detached message does not carry its content, which must be supplied before
		// pkcs7_verify runs.
		bool detached;
		enum key_being_used_for usage;
		struct key *keyring;
		// The result of pkcs7_validate_trust; pkcs7_verify has to succeed in each row.
		int want;
	} cases[] = {
		{"chain, CA trusted", p7_chain, sizeof(p7_chain), false, VERIFYING_FIRMWARE_SIGNATURE, with_ca, 0},
		{"chain, signer trusted", p7_chain, sizeof(p7_chain), false, VERIFYING_FIRMWARE_SIGNATURE, with_leaf, 0},
		{"chain, nothing trusted", p7_chain, sizeof(p7_chain), false, VERIFYING_FIRMWARE_SIGNATURE, empty, -ENOKEY},
		{"module, signer trusted", p7_module, sizeof(p7_module), true, VERIFYING_MODULE_SIGNATURE, with_leaf, 0},
		// Without the certificate in the message, the CA cannot be reached.
		{"module, CA trusted", p7_module, sizeof(p7_module), true, VERIFYING_MODULE_SIGNATURE, with_ca, -ENOKEY},
		{"key identifier, signer trusted", p7_skid, sizeof(p7_skid), false, VERIFYING_FIRMWARE_SIGNATURE, with_leaf,
		 0},
	};
	for (auto &c : cases) {
		// Parsed anew for each row, so that nothing a previous verification left in the message
		// can carry over.
		struct pkcs7_message *msg = pkcs7_parse_message(c.der, c.len);
		KTEST_ASSERT(t, !IS_ERR(msg));
		if (c.detached)
			KTEST_EXPECT_EQ(t, pkcs7_supply_detached_data(msg, p7_payload, strlen(p7_payload)), 0);
		// This step alone does not establish trust: it returns 0 even for the row with the empty
		// keyring. The keyring comes in with the next call.
		KTEST_EXPECT_EQ(t, pkcs7_verify(msg, c.usage), 0);
		int got = pkcs7_validate_trust(msg, c.keyring);
		// The expectation below does not say which row failed, so its name is printed first.
		if (got != c.want)
			pr_err("ktest: %s: %d\n", c.what, got);
		KTEST_EXPECT_EQ(t, got, c.want);
		pkcs7_free_message(msg);
	}

	// A module signature over other data is refused by the trusted key.
	struct pkcs7_message *msg = pkcs7_parse_message(p7_module, sizeof(p7_module));
	KTEST_ASSERT(t, !IS_ERR(msg));
	// The length is 14, without the terminator.
	KTEST_EXPECT_EQ(t, pkcs7_supply_detached_data(msg, "something else", 14), 0);
	// The message carries no signer certificate, so there is no key yet to check the signature
	// with and the wrong data goes unnoticed here. It shows in the next call, when the keyring
	// supplies the signer's key.
	KTEST_EXPECT_EQ(t, pkcs7_verify(msg, VERIFYING_MODULE_SIGNATURE), 0);
	KTEST_EXPECT_EQ(t, pkcs7_validate_trust(msg, with_leaf), -EKEYREJECTED);
	pkcs7_free_message(msg);

	key_ref_put(ca);
	key_ref_put(leaf);
	key_put(with_ca);
	key_put(with_leaf);
	key_put(empty);
}

// ECDSA certificates become keys, and a keyring that trusts a P-384 CA
// takes the P-256 key it signed and refuses a self-signed stranger.
KTEST(asymmetric, ecdsa_certificates_load_and_chain)
{
	// Holds the P-384 CA and later serves as the trusted keyring of the restriction.
	struct key *trusted = new_keyring("ec-trusted");
	KTEST_ASSERT(t, !IS_ERR(trusted));
	key_ref_t ca = add(trusted, ec_ca_cert, sizeof(ec_ca_cert));
	KTEST_ASSERT(t, !IS_ERR(ca));
	const struct public_key *pub = (const struct public_key *)key_ref_to_ptr(ca)->payload.data[asym_crypto];
	// The curve is part of the algorithm name, and the same string names the transform.
	KTEST_EXPECT_STREQ(t, pub->pkey_algo, "ecdsa-nist-p384");

	struct key_restriction *r = (struct key_restriction *)kzalloc(sizeof(*r), GFP_KERNEL);
	KTEST_ASSERT(t, r != nullptr);
	r->check = restrict_link_by_key_or_keyring;
	// A second reference for the restriction; the test's own is put at the end.
	r->key = key_get(trusted);
	r->keytype = &key_type_asymmetric;
	struct key *guarded = new_keyring("ec-guarded", r);
	KTEST_ASSERT(t, !IS_ERR(guarded));
	// The leaf is a P-256 key, but its signature is checked with the P-384 CA key.
	// public_key_verify_signature lets a signature that names just "ecdsa" pass under a
	// curve-specific key.
	key_ref_t ok = add(guarded, ec_leaf_cert, sizeof(ec_leaf_cert));
	KTEST_EXPECT(t, !IS_ERR(ok));
	if (!IS_ERR(ok)) {
		pub = (const struct public_key *)key_ref_to_ptr(ok)->payload.data[asym_crypto];
		KTEST_EXPECT_STREQ(t, pub->pkey_algo, "ecdsa-nist-p256");
		key_ref_put(ok);
	}
	// This signer is not in trusted, so the refusal is -ENOKEY and no signature is computed.
	key_ref_t refused = add(guarded, ec_p521_cert, sizeof(ec_p521_cert));
	KTEST_EXPECT(t, IS_ERR(refused) && PTR_ERR(refused) == -ENOKEY);

	key_put(guarded);
	key_ref_put(ca);
	key_put(trusted);
}

// Authenticode-signed PE images (gen_pefile_vectors.sh, signed by
// osslsigncode) against a keyring holding the signer: the digest covers
// headers and sections but not the checksum or the certificate table,
// and malformed headers and certificate records are refused.
KTEST(asymmetric, pe_image_signatures)
{
	// The second keyring stays empty, to show that an intact image still fails without its signer.
	struct key *ring = new_keyring("pe-signer"), *empty = new_keyring("pe-none");
	KTEST_ASSERT(t, !IS_ERR(ring) && !IS_ERR(empty));
	key_ref_t signer = add(ring, pe_signer_cert, sizeof(pe_signer_cert));
	KTEST_ASSERT(t, !IS_ERR(signer));

	const unsigned int pelen = sizeof(pe_signed);
	// A writable copy for the rows to alter; pe_signed itself stays as it was for the checks after
	// the loop.
	u8 *img = (u8 *)kmalloc(pelen, GFP_KERNEL);
	KTEST_ASSERT(t, img != nullptr);
	// PE header at 64, optional header at 88: checksum at 152, the
	// certificate directory entry at 232, sections from 328.
	const unsigned int csum = 152, cert_dirent = 232;
	// The directory entry is a file offset followed by a size, four little-endian bytes each. They
	// are read as unaligned because a byte array promises no alignment.
	const unsigned int certs = get_unaligned_le32(pe_signed + cert_dirent);
	const unsigned int certs_size = get_unaligned_le32(pe_signed + cert_dirent + 4);
	// The certificate record at that offset begins with its own length, which must fit in the
	// table.
	const unsigned int wrapper_len = get_unaligned_le32(pe_signed + certs);
	KTEST_EXPECT_LE(t, wrapper_len, certs_size);

	struct {
		const char *what;
		// The time stamp is at 64 + 8 = 72. In the certificate record the length takes bytes 0 to
		// 3, the revision 4 and 5, the type 6 and 7, and the blob starts at 8. A 1 stored at byte
		// 2 therefore makes the length at least 65536, more than the table holds.
		unsigned int offset; // byte changed (pelen: none)
		u8 value;
		struct key *keyring;
		// -EKEYREJECTED stands for changed content that the signature covers, -ENOKEY for a
		// missing signer; the other errors come from headers or records that do not parse.
		int want;
	} cases[] = {
		{"as signed", pelen, 0, ring, 0},
		{"nothing trusted", pelen, 0, empty, -ENOKEY},
		{"checksum changed", csum, 0x99, ring, 0},
		{"time stamp in the PE header", 72, 0x42, ring, -EKEYREJECTED},
		{"a byte of the first section", 0x210, 0x00, ring, -EKEYREJECTED},
		{"a byte of the last section", 0x650, 0xff, ring, -EKEYREJECTED},
		{"MZ magic", 0, 'X', ring, -ELIBBAD},
		{"optional header magic", 88, 0x0c, ring, -ELIBBAD},
		{"wrapper revision", certs + 5, 0x01, ring, -ENOTSUPP},
		{"wrapper type", certs + 6, 0x01, ring, -ENOTSUPP},
		{"wrapper longer than the table", certs + 2, 0x01, ring, -ELIBBAD},
		{"blob not a SEQUENCE", certs + 8, 0x31, ring, -ELIBBAD},
		{"blob length of three octets", certs + 9, 0x83, ring, -EMSGSIZE},
	};
	for (auto &c : cases) {
		// Starting from the signed image each time keeps a change from reaching the next row.
		memcpy(img, pe_signed, pelen);
		// An offset of pelen means no change, and storing there would write past the buffer.
		if (c.offset < pelen)
			img[c.offset] = c.value;
		int got = verify_pefile_signature(img, pelen, c.keyring, VERIFYING_KEXEC_PE_SIGNATURE);
		if (got != c.want)
			pr_err("ktest: %s: %d\n", c.what, got);
		KTEST_EXPECT_EQ(t, got, c.want);
	}
	kfree(img);

	// The same signer with another digest, so the hash has to be taken from the signature rather
	// than assumed.
	KTEST_EXPECT_EQ(t, verify_pefile_signature(pe_signed_sha384, sizeof(pe_signed_sha384), ring,
						   VERIFYING_KEXEC_PE_SIGNATURE),
			0);
	// An image without a signature has an error of its own, distinct from a bad signature or an
	// unknown signer.
	KTEST_EXPECT_EQ(t, verify_pefile_signature(pe_unsigned, sizeof(pe_unsigned), ring, VERIFYING_KEXEC_PE_SIGNATURE),
			-ENODATA);
	// Cut inside the certificate table: its range leaves the image.
	KTEST_EXPECT_EQ(t, verify_pefile_signature(pe_signed, pelen - 1, ring, VERIFYING_KEXEC_PE_SIGNATURE), -ELIBBAD);

	// Each keyring holds its own references, so the test's can be dropped in any order.
	key_ref_put(signer);
	key_put(ring);
	key_put(empty);
}

} // namespace asymmetric_ktest
