// PKCS#7 trust: a signer is trusted when some certificate on its chain,
// or the key the chain's top names, or the key its own identifier names,
// is in the trusted keyring and verifies the link below it.
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/export.h>
#include <korvu/key.h>
#include <korvu/printk.h>

#include <keys/asymmetric-type.h>

#include "pkcs7_parser.h"

#undef pr_fmt
#define pr_fmt(fmt) "PKCS7: " fmt

namespace {

int pkcs7_validate_trust_one(struct pkcs7_message *pkcs7, struct pkcs7_signed_info *sinfo,
			     struct key *trust_keyring)
{
	struct public_key_signature *sig = sinfo->sig;
	struct x509_certificate *x509, *last = nullptr, *p;
	struct key *key;
	int ret;

	if (sinfo->unsupported_crypto)
		return -ENOPKG;

	for (x509 = sinfo->signer; x509; x509 = x509->signer) {
		if (x509->seen) {
			if (x509->verified)
				goto verified;
			return -ENOKEY;
		}
		x509->seen = true;

		// The certificate itself in the keyring: it must verify the link
		// below it (or the signer's signature, at the bottom).
		key = find_asymmetric_key(trust_keyring, x509->id, x509->skid, nullptr, false);
		if (!IS_ERR(key)) {
			if (last && last->sig)
				sig = last->sig;
			pr_debug("sinfo %u: Cert %u as key %x\n", sinfo->index, x509->index, key_serial(key));
			goto matched;
		}
		if (key == ERR_PTR(-ENOMEM))
			return -ENOMEM;

		// A root that is not trusted ends the chain untrusted.
		if (x509->signer == x509)
			return -ENOKEY;
		last = x509;
		sig = last->sig;
	}

	// The chain's top names the key that signed it.
	if (last && (last->sig->auth_ids[0] || last->sig->auth_ids[1])) {
		key = find_asymmetric_key(trust_keyring, last->sig->auth_ids[0], last->sig->auth_ids[1], nullptr, false);
		if (!IS_ERR(key)) {
			x509 = last;
			pr_debug("sinfo %u: Root cert %u signer is key %x\n", sinfo->index, x509->index, key_serial(key));
			goto matched;
		}
		if (PTR_ERR(key) != -ENOKEY)
			return (int)PTR_ERR(key);
	}

	// Last: the key the signer's identifier names.
	key = find_asymmetric_key(trust_keyring, sinfo->sig->auth_ids[0], nullptr, nullptr, false);
	if (!IS_ERR(key)) {
		pr_debug("sinfo %u: Direct signer is key %x\n", sinfo->index, key_serial(key));
		x509 = nullptr;
		sig = sinfo->sig;
		goto matched;
	}
	if (PTR_ERR(key) != -ENOKEY)
		return (int)PTR_ERR(key);
	return -ENOKEY;

matched:
	ret = verify_signature(key, sig);
	key_put(key);
	if (ret < 0) {
		if (ret == -ENOMEM)
			return ret;
		return -EKEYREJECTED;
	}

verified:
	if (x509) {
		x509->verified = true;
		for (p = sinfo->signer; p != x509; p = p->signer)
			p->verified = true;
	}
	return 0;
}

} // namespace

extern "C" {

int pkcs7_validate_trust(struct pkcs7_message *pkcs7, struct key *trust_keyring)
{
	struct pkcs7_signed_info *sinfo;
	struct x509_certificate *p;
	int cached_ret = -ENOKEY;
	int ret;

	for (p = pkcs7->certs; p; p = p->next)
		p->seen = false;

	for (sinfo = pkcs7->signed_infos; sinfo; sinfo = sinfo->next) {
		ret = pkcs7_validate_trust_one(pkcs7, sinfo, trust_keyring);
		switch (ret) {
		case -ENOKEY:
			continue;
		case -ENOPKG:
			if (cached_ret == -ENOKEY)
				cached_ret = -ENOPKG;
			continue;
		case 0:
			cached_ret = 0;
			continue;
		default:
			return ret;
		}
	}
	return cached_ret;
}
EXPORT_SYMBOL(pkcs7_validate_trust);

} // extern "C"
