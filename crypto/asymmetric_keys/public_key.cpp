// The public-key subtype's signature check: a transform of the Crypto
// API is allocated by name for each verification, keyed with a blob of
// the key, its algorithm identifier and its parameters, and freed again.
#include <crypto/akcipher.h>
#include <crypto/public_key.h>
#include <crypto/sig.h>
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/export.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#include <keys/asymmetric-type.h>

namespace {

// The transform name for a key of this family with this encoding and
// hash, and whether the signature front end serves the operation.
int software_key_determine_akcipher(const struct public_key *pkey, const char *encoding, const char *hash_algo,
				    char alg_name[CRYPTO_MAX_ALG_NAME], bool *sig, enum kernel_pkey_operation op)
{
	int n;

	*sig = true;
	if (!encoding)
		return -EINVAL;

	if (strcmp(pkey->pkey_algo, "rsa") == 0) {
		if (strcmp(encoding, "pkcs1") == 0) {
			*sig = op == kernel_pkey_sign || op == kernel_pkey_verify;
			if (!hash_algo)
				n = snprintf(alg_name, CRYPTO_MAX_ALG_NAME, "pkcs1pad(%s)", pkey->pkey_algo);
			else
				n = snprintf(alg_name, CRYPTO_MAX_ALG_NAME, "pkcs1pad(%s,%s)", pkey->pkey_algo,
					     hash_algo);
			return n >= CRYPTO_MAX_ALG_NAME ? -EINVAL : 0;
		}
		if (strcmp(encoding, "raw") != 0 || hash_algo)
			return -EINVAL;
		*sig = false;
	} else if (strncmp(pkey->pkey_algo, "ecdsa", 5) == 0) {
		static const char *const hashes[] = {"sha1",	 "sha224",   "sha256",	 "sha384",
						     "sha512", "sha3-256", "sha3-384", "sha3-512"};
		bool ok = false;

		if (strcmp(encoding, "x962") != 0 || !hash_algo)
			return -EINVAL;
		for (const char *h : hashes)
			ok |= strcmp(hash_algo, h) == 0;
		if (!ok)
			return -EINVAL;
	} else if (strcmp(pkey->pkey_algo, "ecrdsa") == 0) {
		if (strcmp(encoding, "raw") != 0 || !hash_algo)
			return -EINVAL;
		if (strcmp(hash_algo, "streebog256") != 0 && strcmp(hash_algo, "streebog512") != 0)
			return -EINVAL;
	} else {
		return -ENOPKG;
	}
	n = snprintf(alg_name, CRYPTO_MAX_ALG_NAME, "%s", pkey->pkey_algo);
	return n >= CRYPTO_MAX_ALG_NAME ? -EINVAL : 0;
}

// key, then the algorithm identifier and the parameter length in the
// machine's byte order, then the parameters.
u8 *pkey_pack_u32(u8 *dst, u32 val)
{
	memcpy(dst, &val, sizeof(val));
	return dst + sizeof(val);
}

u8 *make_key_blob(const struct public_key *pkey)
{
	u8 *key = (u8 *)kmalloc((size_t)pkey->keylen + sizeof(u32) * 2 + pkey->paramlen, GFP_KERNEL);
	u8 *ptr;

	if (!key)
		return nullptr;
	memcpy(key, pkey->key, pkey->keylen);
	ptr = pkey_pack_u32(key + pkey->keylen, (u32)pkey->algo);
	ptr = pkey_pack_u32(ptr, pkey->paramlen);
	if (pkey->paramlen)
		memcpy(ptr, pkey->params, pkey->paramlen);
	return key;
}

} // namespace

extern "C" {

void public_key_free(struct public_key *key)
{
	if (!key)
		return;
	kfree_sensitive(key->key);
	kfree(key->params);
	kfree(key);
}
EXPORT_SYMBOL(public_key_free);

void public_key_signature_free(struct public_key_signature *sig)
{
	if (!sig)
		return;
	for (auto *id : sig->auth_ids)
		kfree(id);
	kfree(sig->s);
	kfree(sig->digest);
	kfree(sig);
}
EXPORT_SYMBOL(public_key_signature_free);

int public_key_verify_signature(const struct public_key *pkey, const struct public_key_signature *sig)
{
	char alg_name[CRYPTO_MAX_ALG_NAME];
	struct crypto_sig *tfm;
	bool issig;
	u8 *key;
	int ret;

	// A curve-specific ECDSA key verifies signatures that name the
	// family alone.
	if (sig->pkey_algo && strcmp(pkey->pkey_algo, sig->pkey_algo) != 0 &&
	    (strncmp(pkey->pkey_algo, "ecdsa-", 6) != 0 || strcmp(sig->pkey_algo, "ecdsa") != 0))
		return -EKEYREJECTED;

	ret = software_key_determine_akcipher(pkey, sig->encoding, sig->hash_algo, alg_name, &issig,
					      kernel_pkey_verify);
	if (ret < 0)
		return ret;

	tfm = crypto_alloc_sig(alg_name, 0, 0);
	if (IS_ERR(tfm))
		return (int)PTR_ERR(tfm);

	key = make_key_blob(pkey);
	ret = -ENOMEM;
	if (!key)
		goto out_free_tfm;

	if (pkey->key_is_private)
		ret = crypto_sig_set_privkey(tfm, key, pkey->keylen);
	else
		ret = crypto_sig_set_pubkey(tfm, key, pkey->keylen);
	if (ret)
		goto out_free_key;

	ret = crypto_sig_verify(tfm, sig->s, sig->s_size, sig->digest, sig->digest_size);

out_free_key:
	kfree_sensitive(key);
out_free_tfm:
	crypto_free_sig(tfm);
	if (WARN_ON_ONCE(ret > 0))
		ret = -EINVAL;
	return ret;
}
EXPORT_SYMBOL(public_key_verify_signature);

} // extern "C"

// ---- the public-key subtype ----

#include <korvu/key.h>
#include <korvu/seq_file.h>

namespace {

void public_key_describe(const struct key *asymmetric_key, struct seq_file *m)
{
	const struct public_key *key = (const struct public_key *)asymmetric_key->payload.data[asym_crypto];

	if (key)
		seq_printf(m, "%s.%s", key->id_type, key->pkey_algo);
}

void public_key_destroy(void *payload0, void *payload3)
{
	public_key_free((struct public_key *)payload0);
	public_key_signature_free((struct public_key_signature *)payload3);
}

int public_key_verify_signature_2(const struct key *key, const struct public_key_signature *sig)
{
	return public_key_verify_signature((const struct public_key *)key->payload.data[asym_crypto], sig);
}

} // namespace

// Query, encryption, decryption and signing through a key are not
// offered: the key service answers them with -ENOTSUPP.
struct asymmetric_key_subtype public_key_subtype = {
	.owner = nullptr,
	.name = "public_key",
	.name_len = sizeof("public_key") - 1,
	.describe = public_key_describe,
	.destroy = public_key_destroy,
	.query = nullptr,
	.eds_op = nullptr,
	.verify_signature = public_key_verify_signature_2,
};
EXPORT_SYMBOL(public_key_subtype);
