// The public-key self-tests: each vector runs once with fixed buffers,
// encryption or verification first, then (with a private key) decryption
// or signing, whose output is right-aligned in the transform's maximum
// output size.
#include <crypto/akcipher.h>
#include <korvu/bug.h>
#include <korvu/crypto.h>
#include <korvu/err.h>
#include <korvu/gfp.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "testmgr.h"

extern "C" {

// The value in the machine's byte order; the pointer just past it.
void *test_pack_u32(void *dst, u32 val)
{
	// Copied bytewise because dst may have no alignment for a u32: test_akcipher_one packs
	// directly behind a key of arbitrary length. With key_len 5 the value fills offsets 5 to 8,
	// and the returned pointer, offset 9, is where the next call continues.
	memcpy(dst, &val, sizeof(val));
	return (u8 *)dst + sizeof(val);
}

// Both passes share one request and one wait. The first feeds m, and for encryption compares the
// output with c; the second feeds c and compares with m. Signature vectors load the pair the other
// way round, so the second half needs no separate path for signing.
int test_akcipher_one(struct crypto_akcipher *tfm, const struct akcipher_testvec *vecs)
{
	char *xbuf[XBUFSIZE];
	struct akcipher_request *req;
	void *outbuf_enc = nullptr, *outbuf_dec = nullptr;
	DECLARE_CRYPTO_WAIT(wait);
	unsigned int out_len_max, out_len = 0;
	int err = -ENOMEM;
	struct scatterlist src, dst, src_tab[3];
	const char *m, *c;
	unsigned int m_size, c_size;
	const char *op;
	u8 *key, *ptr;

	if (__testmgr_alloc_buf(xbuf, 0))
		return err;

	// The transform's per-request context lies directly behind the structure, so one allocation
	// covers both.
	req = (struct akcipher_request *)kzalloc(sizeof(*req) + crypto_akcipher_reqsize(tfm), GFP_KERNEL);
	if (!req)
		goto free_xbuf;
	akcipher_request_set_tfm(req, tfm);

	// The key, then the algorithm identifier and the parameters.
	key = (u8 *)kmalloc(vecs->key_len + sizeof(u32) * 2 + vecs->param_len, GFP_KERNEL);
	if (!key)
		goto free_req;
	memcpy(key, vecs->key, vecs->key_len);
	// With key_len 100 and param_len 10 the buffer has 118 bytes: identifier at 100, parameter
	// length at 104, parameters at 108. The setkey calls are still given key_len alone, so these
	// extras lie beyond the counted key.
	ptr = key + vecs->key_len;
	ptr = (u8 *)test_pack_u32(ptr, vecs->algo);
	ptr = (u8 *)test_pack_u32(ptr, vecs->param_len);
	if (vecs->param_len)
		memcpy(ptr, vecs->params, vecs->param_len);

	if (vecs->public_key_vec)
		err = crypto_akcipher_set_pub_key(tfm, key, vecs->key_len);
	else
		err = crypto_akcipher_set_priv_key(tfm, key, vecs->key_len);
	if (err)
		goto free_key;

	// The successful setkey left err at 0, which would report a failed allocation as a pass.
	err = -ENOMEM;
	// Asked only after the key is set, since for algorithms such as RSA the output size follows
	// from the key.
	out_len_max = crypto_akcipher_maxsize(tfm);
	outbuf_enc = kzalloc(out_len_max, GFP_KERNEL);
	if (!outbuf_enc)
		goto free_key;

	if (!vecs->siggen_sigver_test) {
		m = (const char *)vecs->m;
		m_size = vecs->m_size;
		c = (const char *)vecs->c;
		c_size = vecs->c_size;
		op = "encrypt";
	} else {
		// The signature is the input; the digest rides behind it.
		m = (const char *)vecs->c;
		m_size = vecs->c_size;
		c = (const char *)vecs->m;
		c_size = vecs->m_size;
		op = "verify";
	}

	err = -E2BIG;
	if (WARN_ON(m_size > PAGE_SIZE))
		goto free_all;
	memcpy(xbuf[0], m, m_size);

	sg_init_table(src_tab, 3);
	// Splitting the input makes the algorithm gather data across entries: 128 bytes become pieces
	// of 8 and 120.
	sg_set_buf(&src_tab[0], xbuf[0], 8);
	sg_set_buf(&src_tab[1], xbuf[0] + 8, m_size - 8);
	if (vecs->siggen_sigver_test) {
		if (WARN_ON(c_size > PAGE_SIZE))
			goto free_all;
		memcpy(xbuf[1], c, c_size);
		sg_set_buf(&src_tab[2], xbuf[1], c_size);
		// Verification writes no output, so there is no destination; the last length counts the
		// digest bytes behind the signature, and the verdict is the return code alone.
		akcipher_request_set_crypt(req, src_tab, nullptr, m_size, c_size);
	} else {
		sg_init_one(&dst, outbuf_enc, out_len_max);
		akcipher_request_set_crypt(req, src_tab, &dst, m_size, out_len_max);
	}
	akcipher_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG, crypto_req_done, &wait);

	err = crypto_wait_req(vecs->siggen_sigver_test ? crypto_akcipher_verify(req) : crypto_akcipher_encrypt(req),
			      &wait);
	if (err) {
		pr_err("alg: akcipher: %s test failed. err %d\n", op, err);
		goto free_all;
	}
	// A vector without an expected ciphertext cannot be compared here; its output is judged by
	// decrypting it in the second pass.
	if (!vecs->siggen_sigver_test && c) {
		if (req->dst_len != c_size) {
			pr_err("alg: akcipher: %s test failed. Invalid output len\n", op);
			err = -EINVAL;
			goto free_all;
		}
		if (memcmp(c, outbuf_enc, c_size) != 0) {
			pr_err("alg: akcipher: %s test failed. Invalid output\n", op);
			hexdump((const unsigned char *)outbuf_enc, c_size);
			err = -EINVAL;
			goto free_all;
		}
	}

	// A public key can neither decrypt nor sign, so such a vector ends here.
	if (vecs->public_key_vec) {
		err = 0;
		goto free_all;
	}

	// Decryption of the known or just-made ciphertext, or signing.
	if (!vecs->siggen_sigver_test && !c) {
		c = (const char *)outbuf_enc;
		// Must be read before the request is set up again below, which overwrites dst_len.
		c_size = req->dst_len;
	}
	err = -E2BIG;
	op = vecs->siggen_sigver_test ? "sign" : "decrypt";
	if (WARN_ON(c_size > PAGE_SIZE))
		goto free_all;
	// This reuses the first pass's input page; m still points at the vector's own data, so the
	// later comparison is unaffected.
	memcpy(xbuf[0], c, c_size);

	outbuf_dec = kzalloc(out_len_max, GFP_KERNEL);
	if (!outbuf_dec) {
		err = -ENOMEM;
		goto free_all;
	}

	sg_init_one(&src, xbuf[0], c_size);
	sg_init_one(&dst, outbuf_dec, out_len_max);
	// The first pass may already have completed this wait, so it is reset before being used again.
	crypto_init_wait(&wait);
	akcipher_request_set_crypt(req, &src, &dst, c_size, out_len_max);

	err = crypto_wait_req(vecs->siggen_sigver_test ? crypto_akcipher_sign(req) : crypto_akcipher_decrypt(req),
			      &wait);
	if (err) {
		pr_err("alg: akcipher: %s test failed. err %d\n", op, err);
		goto free_all;
	}
	out_len = req->dst_len;
	// Checked first because out_len - m_size is unsigned and would wrap. With out_len 128 and
	// m_size 8, the first 120 bytes must be zero and the message starts at offset 120.
	if (out_len < m_size) {
		pr_err("alg: akcipher: %s test failed. Invalid output len %u\n", op, out_len);
		err = -EINVAL;
		goto free_all;
	}
	// Right-aligned: leading zeros, then the expected bytes.
	if (memchr_inv(outbuf_dec, 0, out_len - m_size) ||
	    memcmp(m, (const char *)outbuf_dec + out_len - m_size, m_size) != 0) {
		pr_err("alg: akcipher: %s test failed. Invalid output\n", op);
		hexdump((const unsigned char *)outbuf_dec, out_len);
		err = -EINVAL;
	}

// The labels undo the allocations in reverse order. outbuf_dec is still null when the first pass
// fails, which kfree accepts.
free_all:
	kfree(outbuf_dec);
	kfree(outbuf_enc);
free_key:
	kfree_sensitive(key);
free_req:
	kfree_sensitive(req);
free_xbuf:
	__testmgr_free_buf(xbuf, 0);
	return err;
}

int alg_test_akcipher(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	struct crypto_akcipher *tfm = crypto_alloc_akcipher(driver, type, mask);
	int err = 0;

	if (IS_ERR(tfm)) {
		// An algorithm that does not exist leaves nothing to test, which counts as a pass.
		if (PTR_ERR(tfm) == -ENOENT)
			return 0;
		pr_err("alg: akcipher: Failed to load tfm for %s: %ld\n", driver, PTR_ERR(tfm));
		return (int)PTR_ERR(tfm);
	}
	for (unsigned int i = 0; i < desc->suite.akcipher.count; i++) {
		err = test_akcipher_one(tfm, &desc->suite.akcipher.vecs[i]);
		if (err) {
			pr_err("alg: akcipher: test %d failed for %s, err=%d\n", i + 1, driver, err);
			break;
		}
	}
	crypto_free_akcipher(tfm);
	return err;
}

} // extern "C"
