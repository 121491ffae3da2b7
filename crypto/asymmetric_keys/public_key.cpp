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
	// alg_name is filled only on the paths that reach an snprintf, so a caller must test the
	// result before it reads the name.
	if (!encoding)
		return -EINVAL;

	if (strcmp(pkey->pkey_algo, "rsa") == 0) {
		// With sha256 the name becomes pkcs1pad(rsa,sha256), and without a hash pkcs1pad(rsa).
		// Signing and verifying go to the signature front end, encrypting and decrypting to the
		// cipher.
		if (strcmp(encoding, "pkcs1") == 0) {
			*sig = op == kernel_pkey_sign || op == kernel_pkey_verify;
			if (!hash_algo)
				n = snprintf(alg_name, CRYPTO_MAX_ALG_NAME, "pkcs1pad(%s)", pkey->pkey_algo);
			else
				n = snprintf(alg_name, CRYPTO_MAX_ALG_NAME, "pkcs1pad(%s,%s)", pkey->pkey_algo,
					     hash_algo);
			// snprintf returns the length the whole name needs, so n at or above the buffer size
			// means it was cut. A cut name could select another transform, hence the error.
			return n >= CRYPTO_MAX_ALG_NAME ? -EINVAL : 0;
		}
		// Raw RSA has no padding step to carry a hash, so naming one is an error. The name is then
		// plain "rsa", and the cipher front end serves it whatever the operation.
		if (strcmp(encoding, "raw") != 0 || hash_algo)
			return -EINVAL;
		*sig = false;
	} else if (strncmp(pkey->pkey_algo, "ecdsa", 5) == 0) {
		// The hash is only checked against this list. It does not enter the transform name, which
		// for ECDSA is pkey_algo alone, for example ecdsa-nist-p256.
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
		// An unknown key family gives -ENOPKG, which keeps it apart from a known family asked for
		// an encoding or hash it does not take (-EINVAL).
		return -ENOPKG;
	}
	n = snprintf(alg_name, CRYPTO_MAX_ALG_NAME, "%s", pkey->pkey_algo);
	return n >= CRYPTO_MAX_ALG_NAME ? -EINVAL : 0;
}

// key, then the algorithm identifier and the parameter length in the
// machine's byte order, then the parameters.
u8 *pkey_pack_u32(u8 *dst, u32 val)
{
	// keylen can be any number, so dst may be unaligned; memcpy copes with that where a store
	// through a u32 pointer might not.
	memcpy(dst, &val, sizeof(val));
	return dst + sizeof(val);
}

u8 *make_key_blob(const struct public_key *pkey)
{
	// The cast makes the sum a size_t. A 270-byte key without parameters takes 270 + 8 = 278
	// bytes. The setkey calls below are passed keylen alone, so the two words and the parameters
	// lie beyond the length they are given.
	u8 *key = (u8 *)kmalloc((size_t)pkey->keylen + sizeof(u32) * 2 + pkey->paramlen, GFP_KERNEL);
	u8 *ptr;

	if (!key)
		return nullptr;
	memcpy(key, pkey->key, pkey->keylen);
	ptr = pkey_pack_u32(key + pkey->keylen, (u32)pkey->algo);
	ptr = pkey_pack_u32(ptr, pkey->paramlen);
	// Without parameters params may be null, and memcpy must not be given a null pointer even for
	// zero bytes.
	if (pkey->paramlen)
		memcpy(ptr, pkey->params, pkey->paramlen);
	return key;
}

} // namespace

extern "C" {

// Owns and releases the structure with both its buffers. Null is accepted, so public_key_destroy
// can pass on an empty payload slot.
void public_key_free(struct public_key *key)
{
	if (!key)
		return;
	// The buffer may hold a private key, so it is wiped before it goes back to the allocator; the
	// parameters are not secret.
	kfree_sensitive(key->key);
	kfree(key->params);
	kfree(key);
}
EXPORT_SYMBOL(public_key_free);

void public_key_signature_free(struct public_key_signature *sig)
{
	if (!sig)
		return;
	// Identifiers that were not set are null, which kfree ignores.
	for (auto *id : sig->auth_ids)
		kfree(id);
	kfree(sig->s);
	kfree(sig->digest);
	kfree(sig);
}
EXPORT_SYMBOL(public_key_signature_free);

// Returns 0 when the signature matches and a negative error otherwise. The family check and the
// naming come before any allocation and return directly; after that, each failure leaves through
// the label that frees what exists so far.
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
	// Set before the test so that the jump carries the right error; the setkey calls overwrite it.
	ret = -ENOMEM;
	if (!key)
		goto out_free_tfm;

	// A blob with a private key has another layout than a public one, so the flag must pick the
	// matching setter even though only a verification follows.
	if (pkey->key_is_private)
		ret = crypto_sig_set_privkey(tfm, key, pkey->keylen);
	else
		ret = crypto_sig_set_pubkey(tfm, key, pkey->keylen);
	if (ret)
		goto out_free_key;

	ret = crypto_sig_verify(tfm, sig->s, sig->s_size, sig->digest, sig->digest_size);

// Success falls through here as well: the key copy is wiped and freed, then the transform.
out_free_key:
	kfree_sensitive(key);
out_free_tfm:
	crypto_free_sig(tfm);
	// Callers take 0 as verified and a negative value as an error. A positive result fits neither,
	// so it is reported once and turned into an error.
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
	// Prints, for example, "X509.rsa", and nothing when the key has no public-key payload.
	const struct public_key *key = (const struct public_key *)asymmetric_key->payload.data[asym_crypto];

	if (key)
		seq_printf(m, "%s.%s", key->id_type, key->pkey_algo);
}

void public_key_destroy(void *payload0, void *payload3)
{
	// The first slot holds the key and the last the signature made over it by its signer. Either
	// may be null.
	public_key_free((struct public_key *)payload0);
	public_key_signature_free((struct public_key_signature *)payload3);
}

int public_key_verify_signature_2(const struct key *key, const struct public_key_signature *sig)
{
	return public_key_verify_signature((const struct public_key *)key->payload.data[asym_crypto], sig);
}

// One of the two front ends, keyed with the key's blob: the signature
// front end when issig, else the public-key cipher's.
struct keyed_tfm {
	// After a successful keyed_tfm_alloc exactly one of the two pointers is set; null marks the
	// one that keyed_tfm_free must skip.
	struct crypto_sig *sig;
	struct crypto_akcipher *cipher;
	// The transform's maximum size in bytes, read once the key is set because it depends on the
	// key.
	unsigned int len;
};

// On failure t still holds null or live pointers, never an error pointer, so the caller must run
// keyed_tfm_free whatever the result. A transform that was allocated but refused its key is freed
// that way.
int keyed_tfm_alloc(struct keyed_tfm *t, const struct public_key *pkey, const char *alg_name, bool issig)
{
	u8 *key = make_key_blob(pkey);
	int ret;

	*t = {};
	if (!key)
		return -ENOMEM;
	if (issig) {
		t->sig = crypto_alloc_sig(alg_name, 0, 0);
		ret = IS_ERR(t->sig) ? (int)PTR_ERR(t->sig) : 0;
		if (ret) {
			// An error pointer left here would pass the null test in keyed_tfm_free and be freed
			// as if it were a transform.
			t->sig = nullptr;
		} else {
			ret = pkey->key_is_private ? crypto_sig_set_privkey(t->sig, key, pkey->keylen)
						   : crypto_sig_set_pubkey(t->sig, key, pkey->keylen);
			if (!ret)
				t->len = (unsigned int)crypto_sig_maxsize(t->sig);
		}
	} else {
		t->cipher = crypto_alloc_akcipher(alg_name, 0, 0);
		ret = IS_ERR(t->cipher) ? (int)PTR_ERR(t->cipher) : 0;
		if (ret) {
			t->cipher = nullptr;
		} else {
			ret = pkey->key_is_private ? crypto_akcipher_set_priv_key(t->cipher, key, pkey->keylen)
						   : crypto_akcipher_set_pub_key(t->cipher, key, pkey->keylen);
			if (!ret)
				t->len = crypto_akcipher_maxsize(t->cipher);
		}
	}
	// Reached on success and on failure alike, so no copy of the key outlives the keying.
	kfree_sensitive(key);
	return ret;
}

void keyed_tfm_free(struct keyed_tfm *t)
{
	if (t->sig)
		crypto_free_sig(t->sig);
	if (t->cipher)
		crypto_free_akcipher(t->cipher);
}

const struct public_key *params_pkey(const struct kernel_pkey_params *params)
{
	return (const struct public_key *)params->key->payload.data[asym_crypto];
}

// Reports what the key can do by keying a transform and reading its size. Asking the naming step
// about signing makes pkcs1 choose the signature front end; the encryption side is then added by
// encoding.
int software_key_query(const struct kernel_pkey_params *params, struct kernel_pkey_query *info)
{
	const struct public_key *pkey = params_pkey(params);
	char alg_name[CRYPTO_MAX_ALG_NAME];
	struct keyed_tfm t;
	unsigned int len;
	bool issig;
	int ret;

	ret = software_key_determine_akcipher(pkey, params->encoding, params->hash_algo, alg_name, &issig,
					      kernel_pkey_sign);
	// A plain return, since t is not yet initialised and must not reach keyed_tfm_free.
	if (ret < 0)
		return ret;
	ret = keyed_tfm_alloc(&t, pkey, alg_name, issig);
	if (ret < 0)
		goto out;
	len = t.len;

	if (issig) {
		info->supported_ops = KEYCTL_SUPPORTS_VERIFY;
		if (pkey->key_is_private)
			info->supported_ops |= KEYCTL_SUPPORTS_SIGN;
		// RSA with pkcs1 can also encrypt, though through the other front end, so those bits are
		// added here. A public key reports verify and encrypt, a private one all four.
		if (strcmp(params->encoding, "pkcs1") == 0) {
			info->supported_ops |= KEYCTL_SUPPORTS_ENCRYPT;
			if (pkey->key_is_private)
				info->supported_ops |= KEYCTL_SUPPORTS_DECRYPT;
		}
	} else {
		info->supported_ops = KEYCTL_SUPPORTS_ENCRYPT;
		if (pkey->key_is_private)
			info->supported_ops |= KEYCTL_SUPPORTS_DECRYPT;
	}

	// Bytes to bits: a 2048-bit RSA key has len 256.
	info->key_size = len * 8;
	if (strncmp(pkey->pkey_algo, "ecdsa", 5) == 0) {
		// A DER SEQUENCE of two INTEGERs of len bytes, each perhaps with
		// a leading zero byte (not on P-521).
		unsigned int c = strcmp(pkey->pkey_algo, "ecdsa-nist-p521") == 0 ? len : len + 1;
		// Each INTEGER adds a tag and a length byte to its c bytes. With len 32, c is 33 and tl is
		// 70.
		unsigned int tl = 2 * (c + 2);

		// 64 bytes is the digest size of sha512 and sha3-512, the longest of the hashes accepted
		// for ECDSA.
		info->max_data_size = 64;
		// The SEQUENCE adds its own tag and length byte, and one more length byte once the content
		// reaches 128. So tl 70 gives 72, and P-521 with len 66 has tl 136 and gives 139.
		info->max_sig_size = (u16)(tl + 2 + (tl >= 128 ? 1 : 0));
	} else {
		info->max_data_size = (u16)len;
		info->max_sig_size = (u16)len;
	}
	info->max_enc_size = (u16)len;
	info->max_dec_size = (u16)len;
	ret = 0;

out:
	keyed_tfm_free(&t);
	return ret;
}

// Encrypts, decrypts or signs as params->op says. The operation also decides the front end, so
// issig and op must come from the same params.
int software_key_eds_op(struct kernel_pkey_params *params, const void *in, void *out)
{
	const struct public_key *pkey = params_pkey(params);
	char alg_name[CRYPTO_MAX_ALG_NAME];
	struct keyed_tfm t;
	bool issig;
	int ret;

	ret = software_key_determine_akcipher(pkey, params->encoding, params->hash_algo, alg_name, &issig, params->op);
	if (ret < 0)
		return ret;
	ret = keyed_tfm_alloc(&t, pkey, alg_name, issig);
	if (ret < 0)
		goto out;

	// Stays the result when the chosen front end does not serve the operation, such as signing
	// with the raw encoding or a verify request.
	ret = -EINVAL;
	if (issig) {
		if (params->op == kernel_pkey_sign)
			ret = crypto_sig_sign(t.sig, in, params->in_len, out, params->out_len);
	} else if (params->op == kernel_pkey_encrypt) {
		ret = crypto_akcipher_sync_encrypt(t.cipher, in, params->in_len, out, params->out_len);
	} else if (params->op == kernel_pkey_decrypt) {
		ret = crypto_akcipher_sync_decrypt(t.cipher, in, params->in_len, out, params->out_len);
	}
	// Success is reported as the transform's maximum size, not 0: encrypting under a 2048-bit RSA
	// key returns 256.
	if (ret == 0)
		ret = (int)t.len;

out:
	keyed_tfm_free(&t);
	return ret;
}

} // namespace

// The asymmetric key type reaches the functions above through this table. name_len leaves out the
// terminating null, which makes it 10.
struct asymmetric_key_subtype public_key_subtype = {
	.owner = nullptr,
	.name = "public_key",
	.name_len = sizeof("public_key") - 1,
	.describe = public_key_describe,
	.destroy = public_key_destroy,
	.query = software_key_query,
	.eds_op = software_key_eds_op,
	.verify_signature = public_key_verify_signature_2,
};
EXPORT_SYMBOL(public_key_subtype);
