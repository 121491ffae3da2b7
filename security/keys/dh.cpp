// Diffie-Hellman over three "user" keys that hold the prime, the base
// and the private exponent: the raw value g^x mod p, or that value and
// the caller's other information through a hash-based key derivation.
// Every copy of key material is wiped before it is freed.
#include <crypto/dh.h>
#include <crypto/hash.h>
#include <crypto/kdf_sp800108.h>
#include <crypto/kpp.h>
#include <keys/user-type.h>
#include <korvu/compat.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/key.h>
#include <korvu/printk.h>
#include <korvu/rwsem.h>
#include <korvu/scatterlist.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/uio.h>
#include <uapi/korvu/keyctl.h>

#include "internal.h"

namespace {

// Computes modular exponentiation for keyctl callers and returns the byte count or a negative
// error. Two entry points, native and compat, bring the optional derivation parameters into one
// kernel structure and hand over to __keyctl_dh_compute. That function copies the three key
// payloads, packs them into a secret for the "dh" transform and runs the calculation. The result
// goes straight to user space or first through keyctl_dh_compute_kdf. No state outlives a call,
// and each failure jumps to the label that releases just what has been acquired so far.
static_assert(sizeof(struct keyctl_dh_params) == 12);
static_assert(sizeof(struct keyctl_kdf_params) == 56);
// The compat layout is smaller because its pointers are 32 bits wide, so it needs its own copy and
// conversion.
static_assert(sizeof(struct compat_keyctl_kdf_params) == 44);

constexpr unsigned KEYCTL_KDF_MAX_OUTPUT_LEN = 1024;
constexpr unsigned KEYCTL_KDF_MAX_OI_LEN = 64;
constexpr long CRYPTO_MAX_ALG_NAME_LEN = 128;

/* A copy of a "user" key's payload; its length, or an error. */
long dh_data_from_key(key_serial_t keyid, const void **data)
{
	key_ref_t key_ref = lookup_user_key(keyid, 0, KEY_NEED_READ);
	long ret;

	if (IS_ERR(key_ref))
		return -ENOKEY;

	struct key *key = key_ref_to_ptr(key_ref);

	ret = -EOPNOTSUPP;
	if (key->type == &key_type_user) {
		// The semaphore keeps the payload from being replaced or revoked between the validity
		// check and the copy.
		down_read(&key->sem);
		ret = key_validate(key);
		if (ret == 0) {
			const struct user_key_payload *payload = user_key_payload_locked(key);
			void *duplicate = payload ? kmemdup(payload->data, payload->datalen, GFP_KERNEL) : nullptr;

			if (!payload) {
				ret = -EOPNOTSUPP;
			} else if (duplicate) {
				*data = duplicate;
				ret = payload->datalen;
			} else {
				ret = -ENOMEM;
			}
		} else {
			/* An expired or revoked key holds no parameter. */
			ret = -EOPNOTSUPP;
		}
		up_read(&key->sem);
	}
	// Drops the reference taken by the lookup; the duplicate no longer depends on the key.
	key_put(key);
	return ret;
}

void dh_free_data(struct dh *dh)
{
	kfree_sensitive((void *)dh->key);
	kfree_sensitive((void *)dh->p);
	kfree_sensitive((void *)dh->g);
}

/* Counter-mode derivation over one input, Z followed by the other
 * information, cut to the caller's length. */
int keyctl_dh_compute_kdf(struct crypto_shash *hash, char __user *buffer, size_t buflen, u8 *kbuf,
			  size_t kbuflen)
{
	struct kvec kbuf_iov = {.iov_base = kbuf, .iov_len = kbuflen};
	const unsigned ds = crypto_shash_digestsize(hash);
	// Rounds up to whole digests: with a 32-byte digest, a buflen of 33 gives (33 + 31) / 32 * 32
	// = 64. The caller has already refused a digest size of zero, which would divide by zero here.
	const size_t outbuf_len = (buflen + ds - 1) / ds * ds;
	u8 *outbuf;
	int ret;

	if (!buflen)
		return 0;
	outbuf = (u8 *)kmalloc(outbuf_len, GFP_KERNEL);
	if (!outbuf)
		return -ENOMEM;
	ret = crypto_kdf108_ctr_generate(hash, &kbuf_iov, 1, outbuf, (unsigned int)outbuf_len);
	if (ret == 0) {
		ret = (int)buflen;
		if (copy_to_user(buffer, outbuf, buflen) != 0)
			ret = -EFAULT;
	}
	kfree_sensitive(outbuf);
	return ret;
}

} // namespace

extern "C" {

// kdfcopy itself is in kernel memory, but its hashname and otherinfo still point to user space.
// Null selects the raw result.
long __keyctl_dh_compute(struct keyctl_dh_params __user *params, char __user *buffer, size_t buflen,
			 struct keyctl_kdf_params *kdfcopy)
{
	long ret;
	ssize_t dlen;
	int secretlen, outlen;
	struct keyctl_dh_params pcopy;
	// Zeroed so that dh_free_data can run after a partial load: pointers not yet filled are null,
	// which kfree_sensitive ignores.
	struct dh dh_inputs = {};
	struct scatterlist outsg;
	DECLARE_CRYPTO_WAIT(wait);
	struct crypto_kpp *tfm = nullptr;
	struct kpp_request *req = nullptr;
	u8 *secret = nullptr, *outbuf = nullptr;
	struct crypto_shash *hash = nullptr;

	if (!params || (!buffer && buflen))
		return -EINVAL;
	if (copy_from_user(&pcopy, params, sizeof(pcopy)) != 0)
		return -EFAULT;

	if (kdfcopy) {
		char *hashname;

		if (memchr_inv(kdfcopy->__spare, 0, sizeof(kdfcopy->__spare)))
			return -EINVAL;
		// Bounds both lengths before they size any allocation.
		if (buflen > KEYCTL_KDF_MAX_OUTPUT_LEN || kdfcopy->otherinfolen > KEYCTL_KDF_MAX_OI_LEN)
			return -EMSGSIZE;
		hashname = strndup_user(kdfcopy->hashname, CRYPTO_MAX_ALG_NAME_LEN);
		if (IS_ERR(hashname))
			return PTR_ERR(hashname);
		hash = crypto_alloc_shash(hashname, 0, 0);
		if (IS_ERR(hash)) {
			pr_info("could not allocate digest TFM handle %s\n", hashname);
			kfree(hashname);
			return PTR_ERR(hash);
		}
		kfree(hashname);
		if (crypto_shash_digestsize(hash) == 0) {
			ret = -EINVAL;
			goto out_free_hash;
		}
	}

	dlen = dh_data_from_key(pcopy.prime, &dh_inputs.p);
	if (dlen < 0) {
		ret = dlen;
		goto out_free_hash;
	}
	dh_inputs.p_size = (unsigned int)dlen;

	dlen = dh_data_from_key(pcopy.base, &dh_inputs.g);
	if (dlen < 0) {
		ret = dlen;
		goto out_free_data;
	}
	dh_inputs.g_size = (unsigned int)dlen;

	dlen = dh_data_from_key(pcopy.priv, &dh_inputs.key);
	if (dlen < 0) {
		ret = dlen;
		goto out_free_data;
	}
	dh_inputs.key_size = (unsigned int)dlen;

	secretlen = (int)crypto_dh_key_len(&dh_inputs);
	// The transform takes its parameters as one packed buffer, so p, g and the private value exist
	// here a second time until out_free_secret.
	secret = (u8 *)kmalloc(secretlen, GFP_KERNEL);
	if (!secret) {
		ret = -ENOMEM;
		goto out_free_data;
	}
	ret = crypto_dh_encode_key((char *)secret, secretlen, &dh_inputs);
	if (ret)
		goto out_free_secret;

	tfm = crypto_alloc_kpp("dh", 0, 0);
	if (IS_ERR(tfm)) {
		ret = PTR_ERR(tfm);
		tfm = nullptr;
		goto out_free_secret;
	}
	ret = crypto_kpp_set_secret(tfm, secret, secretlen);
	if (ret)
		goto out_free_kpp;

	// The size follows from the prime, so it is known only once the secret is set.
	outlen = (int)crypto_kpp_maxsize(tfm);
	if (!kdfcopy) {
		/* A zero length asks only for the size. */
		if (buflen == 0) {
			ret = outlen;
			goto out_free_kpp;
		}
		// Compares the maximum size, before the costly calculation: a 256-byte prime with a buflen
		// of 255 fails. With a derivation, buflen is the derived length and is independent of the
		// prime.
		if ((size_t)outlen > buflen) {
			ret = -EOVERFLOW;
			goto out_free_kpp;
		}
	}

	outbuf = (u8 *)kzalloc(kdfcopy ? outlen + kdfcopy->otherinfolen : outlen, GFP_KERNEL);
	if (!outbuf) {
		ret = -ENOMEM;
		goto out_free_kpp;
	}
	// Covers only the first outlen bytes; the tail reserved for the other information stays out of
	// the calculation's reach.
	sg_init_one(&outsg, outbuf, outlen);

	req = kpp_request_alloc(tfm, GFP_KERNEL);
	if (!req) {
		ret = -ENOMEM;
		goto out_free_outbuf;
	}
	// No peer value is supplied, since the base comes from the packed secret.
	kpp_request_set_input(req, nullptr, 0);
	kpp_request_set_output(req, &outsg, outlen);
	kpp_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG | CRYPTO_TFM_REQ_MAY_SLEEP, crypto_req_done, &wait);

	/* For Diffie-Hellman the public value is the same calculation as
	 * the shared secret: base^private mod prime. */
	ret = crypto_wait_req(crypto_kpp_generate_public_key(req), &wait);
	if (ret)
		goto out_free_req;

	if (kdfcopy) {
		// Appended directly after the result, at req->dst_len, so that the derivation sees one
		// contiguous input.
		if (copy_from_user(outbuf + req->dst_len, kdfcopy->otherinfo, kdfcopy->otherinfolen) != 0) {
			ret = -EFAULT;
			goto out_free_req;
		}
		ret = keyctl_dh_compute_kdf(hash, buffer, buflen, outbuf, req->dst_len + kdfcopy->otherinfolen);
	} else if (copy_to_user(buffer, outbuf, req->dst_len) == 0) {
		ret = req->dst_len;
	} else {
		ret = -EFAULT;
	}

// The labels release in reverse order of acquisition, and success falls through them too, with ret
// already set.
out_free_req:
	kpp_request_free(req);
out_free_outbuf:
	kfree_sensitive(outbuf);
out_free_kpp:
	crypto_free_kpp(tfm);
out_free_secret:
	kfree_sensitive(secret);
out_free_data:
	dh_free_data(&dh_inputs);
out_free_hash:
	if (hash)
		crypto_free_shash(hash);
	return ret;
}

long keyctl_dh_compute(struct keyctl_dh_params __user *params, char __user *buffer, size_t buflen,
		       struct keyctl_kdf_params __user *kdf)
{
	struct keyctl_kdf_params kdfcopy;

	if (!kdf)
		return __keyctl_dh_compute(params, buffer, buflen, nullptr);
	if (copy_from_user(&kdfcopy, kdf, sizeof(kdfcopy)) != 0)
		return -EFAULT;
	return __keyctl_dh_compute(params, buffer, buflen, &kdfcopy);
}

long compat_keyctl_dh_compute(struct keyctl_dh_params __user *params, char __user *buffer, size_t buflen,
			      struct compat_keyctl_kdf_params __user *kdf)
{
	struct compat_keyctl_kdf_params compat_kdfcopy;
	struct keyctl_kdf_params kdfcopy;

	if (!kdf)
		return __keyctl_dh_compute(params, buffer, buflen, nullptr);
	if (copy_from_user(&compat_kdfcopy, kdf, sizeof(compat_kdfcopy)) != 0)
		return -EFAULT;
	kdfcopy.hashname = (char *)compat_ptr(compat_kdfcopy.hashname);
	kdfcopy.otherinfo = (char *)compat_ptr(compat_kdfcopy.otherinfo);
	kdfcopy.otherinfolen = compat_kdfcopy.otherinfolen;
	// The reserved bytes are carried over so that the shared zero check also covers compat
	// callers.
	memcpy(kdfcopy.__spare, compat_kdfcopy.__spare, sizeof(kdfcopy.__spare));
	return __keyctl_dh_compute(params, buffer, buflen, &kdfcopy);
}

} // extern "C"
