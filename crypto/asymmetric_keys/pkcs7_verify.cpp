// PKCS#7 verification: each signer's digest of the content (or of its
// authenticated attributes), its signature checked with the embedded
// certificate that it names, and the embedded chain above that
// certificate walked and checked link by link.
#include <crypto/hash.h>
#include <crypto/hash_info.h>
#include <korvu/asn1.h>
#include <korvu/bitops.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/export.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "pkcs7_parser.h"

#undef pr_fmt
// Checks a parsed message against itself: pkcs7_verify applies the rules of the intended usage,
// then has each signer's digest computed, its signature checked with the matching embedded
// certificate, and the chain above followed. The results stay in the signer and certificate
// records, where pkcs7_validate_trust picks up the signer links and the unsupported_crypto flag.
// Detached content has to be supplied before verifying or asking for a digest. Success here does
// not mean that a trusted key was involved.
#define pr_fmt(fmt) "PKCS7: " fmt

namespace {

int pkcs7_digest(struct pkcs7_message *pkcs7, struct pkcs7_signed_info *sinfo)
{
	struct public_key_signature *sig = sinfo->sig;
	struct crypto_shash *tfm;
	struct shash_desc *desc;
	size_t desc_size;
	int ret;

	// Digested once only.
	if (sig->digest)
		return 0;
	if (!sig->hash_algo)
		return -ENOPKG;

	// A missing algorithm becomes -ENOPKG, which makes pkcs7_verify skip this signer instead of
	// failing the message.
	tfm = crypto_alloc_shash(sig->hash_algo, 0, 0);
	if (IS_ERR(tfm))
		return PTR_ERR(tfm) == -ENOENT ? -ENOPKG : (int)PTR_ERR(tfm);

	// The algorithm's working state follows the descriptor in one block, and its size is known
	// only at run time.
	desc_size = crypto_shash_descsize(tfm) + sizeof(*desc);
	sig->digest_size = crypto_shash_digestsize(tfm);

	ret = -ENOMEM;
	sig->digest = (u8 *)kmalloc(sig->digest_size, GFP_KERNEL);
	if (!sig->digest)
		goto error_no_desc;
	desc = (struct shash_desc *)kzalloc(desc_size, GFP_KERNEL);
	if (!desc)
		goto error_no_desc;
	desc->tfm = tfm;

	// Digests the content. Without attributes this is already the value that the signature covers.
	ret = crypto_shash_digest(desc, (const u8 *)pkcs7->data, (unsigned int)pkcs7->data_len, sig->digest);
	if (ret < 0)
		goto error;

	// With authenticated attributes the signature covers them, and they
	// carry the content's digest.
	if (sinfo->authattrs) {
		u8 tag;

		if (!sinfo->msgdigest) {
			pr_warn("Sig %u: No messageDigest\n", sinfo->index);
			ret = -EKEYREJECTED;
			goto error;
		}
		// Must come before the memcmp, which reads msgdigest_len bytes from both buffers; for
		// sha256 both lengths must be 32.
		if (sinfo->msgdigest_len != sig->digest_size) {
			pr_warn("Sig %u: Invalid digest size (%u)\n", sinfo->index, sinfo->msgdigest_len);
			ret = -EBADMSG;
			goto error;
		}
		if (memcmp(sig->digest, sinfo->msgdigest, sinfo->msgdigest_len) != 0) {
			pr_warn("Sig %u: Message digest doesn't match\n", sinfo->index);
			ret = -EKEYREJECTED;
			goto error;
		}

		memset(sig->digest, 0, sig->digest_size);
		ret = crypto_shash_init(desc);
		if (ret < 0)
			goto error;
		// The message holds the attributes under a [0] tag (0xA0), but they are signed as a SET.
		// So the byte 0x31 (0x20 | 0x11) is hashed first, then authattrs, which starts at the
		// length octets.
		tag = ASN1_CONS_BIT | ASN1_SET;
		ret = crypto_shash_update(desc, &tag, 1);
		if (ret < 0)
			goto error;
		ret = crypto_shash_finup(desc, (const u8 *)sinfo->authattrs, sinfo->authattrs_len, sig->digest);
		if (ret < 0)
			goto error;
	}

error:
	kfree(desc);
error_no_desc:
	crypto_free_shash(tfm);
	return ret;
}

// Walks from the signer's certificate up the embedded chain, checking
// each certificate's signature with its issuer's key.
int pkcs7_verify_sig_chain(struct pkcs7_message *pkcs7, struct pkcs7_signed_info *sinfo)
{
	struct public_key_signature *sig;
	struct x509_certificate *x509 = sinfo->signer, *p;
	struct asymmetric_key_id *auth;
	int ret;

	// The marks are shared by all signers, so an earlier walk must not look like a loop in this
	// one.
	for (p = pkcs7->certs; p; p = p->next)
		p->seen = false;

	for (;;) {
		pr_debug("verify %s: %*phN\n", x509->subject, x509->raw_serial_size, (const u8 *)x509->raw_serial);
		x509->seen = true;

		if (x509->blacklisted) {
			// Everything from the signer's certificate below it is tainted.
			pr_debug("- blacklisted\n");
			sinfo->blacklisted = true;
			// Each link below x509 was set in an earlier round, so this walk ends. If A was signed
			// by B and B by a blacklisted C, A and B are marked.
			for (p = sinfo->signer; p != x509; p = p->signer)
				p->blacklisted = true;
			return 0;
		}

		pr_debug("- issuer %s\n", x509->issuer);
		sig = x509->sig;
		if (sig->auth_ids[0])
			pr_debug("- authkeyid.id %*phN\n", sig->auth_ids[0]->len, sig->auth_ids[0]->data);
		if (sig->auth_ids[1])
			pr_debug("- authkeyid.skid %*phN\n", sig->auth_ids[1]->len, sig->auth_ids[1]->data);

		if (x509->self_signed) {
			// A root: its own signer, unless its signature could not be
			// checked.
			if (x509->unsupported_sig)
				return 0;
			// A certificate that is its own signer marks a root, and the trust walk stops at one
			// whose key is not in the keyring.
			x509->signer = x509;
			pr_debug("- self-signed\n");
			return 0;
		}

		// The issuer among the embedded certificates.
		auth = sig->auth_ids[0];
		// The first identifier takes precedence; the second is searched by only when the first is
		// absent.
		if (auth) {
			pr_debug("- want %*phN\n", auth->len, auth->data);
			for (p = pkcs7->certs; p; p = p->next) {
				pr_debug("- cmp [%u] %*phN\n", p->index, p->id->len, p->id->data);
				if (asymmetric_key_id_same(p->id, auth))
					goto found_issuer_check_skid;
			}
		} else if (sig->auth_ids[1]) {
			auth = sig->auth_ids[1];
			pr_debug("- want %*phN\n", auth->len, auth->data);
			for (p = pkcs7->certs; p; p = p->next) {
				if (!p->skid)
					continue;
				pr_debug("- cmp [%u] %*phN\n", p->index, p->skid->len, p->skid->data);
				if (asymmetric_key_id_same(p->skid, auth))
					goto found_issuer;
			}
		}

		// The top of what the message carries.
		pr_debug("- top\n");
		// An incomplete chain is no error, as the trust step can still look up the key that signed
		// its top.
		return 0;

found_issuer_check_skid:
		// When the certificate names its issuer in both ways, both must fit the same issuer.
		if (sig->auth_ids[1] && !asymmetric_key_id_same(p->skid, sig->auth_ids[1])) {
			pr_warn("Sig %u: X.509 chain contains auth-skid nonmatch (%u->%u)\n", sinfo->index, x509->index,
				p->index);
			return -EKEYREJECTED;
		}
found_issuer:
		pr_debug("- subject %s\n", p->subject);
		if (p->seen) {
			pr_warn("Sig %u: X.509 chain contains loop\n", sinfo->index);
			return 0;
		}
		// Checked before the link is made, so this walk links x509 to another certificate only
		// after its signature has verified.
		ret = public_key_verify_signature(p->pub, x509->sig);
		if (ret < 0)
			return ret;
		x509->signer = p;
		if (x509 == p) {
			pr_debug("- self-signed\n");
			return 0;
		}
		x509 = p;
		cond_resched();
	}
}

int pkcs7_verify_one(struct pkcs7_message *pkcs7, struct pkcs7_signed_info *sinfo)
{
	struct x509_certificate *x509;
	int ret, certix = 1;

	ret = pkcs7_digest(pkcs7, sinfo);
	if (ret < 0)
		return ret;

	// The certificate the signer names.
	for (x509 = pkcs7->certs; x509; x509 = x509->next, certix++) {
		if (asymmetric_key_id_same(x509->id, sinfo->sig->auth_ids[0])) {
			sinfo->signer = x509;
			break;
		}
	}
	// Signer stays null, so pkcs7_validate_trust_one finds no chain and looks the key up by
	// auth_ids[0]. The digest it needs has been computed above.
	if (!x509) {
		// Left for the trusted keyring to decide.
		pr_debug("Sig %u: Issuing X.509 cert not found (#%*phN)\n", sinfo->index, sinfo->sig->auth_ids[0]->len,
			 sinfo->sig->auth_ids[0]->data);
		return 0;
	}

	if (test_bit(sinfo_has_signing_time, &sinfo->aa_set)) {
		// Both ends of the validity period are allowed. A signer without a signing time skips this
		// test.
		if (sinfo->signing_time < x509->valid_from || sinfo->signing_time > x509->valid_to) {
			pr_warn("Message signed outside of X.509 validity window\n");
			return -EKEYREJECTED;
		}
	}

	ret = public_key_verify_signature(sinfo->signer->pub, sinfo->sig);
	if (ret < 0)
		return ret;
	pr_debug("Verified signature %u\n", sinfo->index);
	return pkcs7_verify_sig_chain(pkcs7, sinfo);
}

} // namespace

extern "C" {

// Hands out the digest that the signature covers, so with attributes it is theirs and not the
// content's. The buffer still belongs to the signer record and must not outlive the message.
int pkcs7_get_digest(struct pkcs7_message *pkcs7, const u8 **buf, u32 *len, enum hash_algo *hash_algo)
{
	struct pkcs7_signed_info *sinfo = pkcs7->signed_infos;
	int ret;

	// Only a message with a single signer has one digest.
	if (!sinfo || sinfo->next)
		return -EBADMSG;
	ret = pkcs7_digest(pkcs7, sinfo);
	if (ret)
		return ret;
	*buf = sinfo->sig->digest;
	*len = sinfo->sig->digest_size;
	// If no name matches, *hash_algo is left as the caller set it.
	for (int i = 0; i < HASH_ALGO__LAST; i++) {
		if (hash_algo_name[i] && strcmp(hash_algo_name[i], sinfo->sig->hash_algo) == 0) {
			*hash_algo = (enum hash_algo)i;
			break;
		}
	}
	return 0;
}

int pkcs7_verify(struct pkcs7_message *pkcs7, enum key_being_used_for usage)
{
	struct pkcs7_signed_info *sinfo;
	// Stays -ENOPKG if no signer can be checked. A blacklisted signer turns it into -EKEYREJECTED,
	// and one good signer makes it 0, which later blacklisted or unsupported signers do not undo.
	int actual_ret = -ENOPKG;
	int ret;

	switch (usage) {
	case VERIFYING_MODULE_SIGNATURE:
		if (pkcs7->data_type != OID_data) {
			pr_warn("Invalid module sig (not pkcs7-data)\n");
			return -EKEYREJECTED;
		}
		// Module signatures must cover the content directly, whereas firmware signatures below
		// must carry attributes.
		if (pkcs7->have_authattrs) {
			pr_warn("Invalid module sig (has authattrs)\n");
			return -EKEYREJECTED;
		}
		break;
	case VERIFYING_FIRMWARE_SIGNATURE:
		if (pkcs7->data_type != OID_data) {
			pr_warn("Invalid firmware sig (not pkcs7-data)\n");
			return -EKEYREJECTED;
		}
		if (!pkcs7->have_authattrs) {
			pr_warn("Invalid firmware sig (missing authattrs)\n");
			return -EKEYREJECTED;
		}
		break;
	case VERIFYING_KEXEC_PE_SIGNATURE:
		if (pkcs7->data_type != OID_msIndirectData) {
			pr_warn("Invalid kexec sig (not Authenticode)\n");
			return -EKEYREJECTED;
		}
		break;
	case VERIFYING_UNSPECIFIED_SIGNATURE:
		if (pkcs7->data_type != OID_data) {
			pr_warn("Invalid unspecified sig (not pkcs7-data)\n");
			return -EKEYREJECTED;
		}
		break;
	default:
		return -EINVAL;
	}

	for (sinfo = pkcs7->signed_infos; sinfo; sinfo = sinfo->next) {
		ret = pkcs7_verify_one(pkcs7, sinfo);
		if (sinfo->blacklisted) {
			if (actual_ret == -ENOPKG)
				actual_ret = -EKEYREJECTED;
			continue;
		}
		if (ret < 0) {
			if (ret == -ENOPKG) {
				// Remembered so that the trust step answers -ENOPKG for this signer without
				// looking for a key.
				sinfo->unsupported_crypto = true;
				continue;
			}
			// Any other failure rejects the message at once, even after a good signer.
			return ret;
		}
		actual_ret = 0;
	}
	return actual_ret;
}
EXPORT_SYMBOL(pkcs7_verify);

// Only the pointer is stored, so the buffer must stay valid as long as the message is used.
// Content that is already present is never replaced.
int pkcs7_supply_detached_data(struct pkcs7_message *pkcs7, const void *data, size_t datalen)
{
	if (pkcs7->data) {
		pr_warn("Data already supplied\n");
		return -EINVAL;
	}
	pkcs7->data = data;
	pkcs7->data_len = datalen;
	return 0;
}
EXPORT_SYMBOL(pkcs7_supply_detached_data);

} // extern "C"
