// The compression self-tests: compression vectors are compressed and the
// result decompressed again (the compressed bytes are not compared, so
// any valid encoding passes), decompression vectors are decompressed and
// compared. One-shot transforms of the legacy type and acomp transforms
// (including scomp behind the adapter) follow the same plan.
#include <crypto/acompress.h>
#include <crypto/internal/cipher.h>
#include <korvu/crypto.h>
#include <korvu/err.h>
#include <korvu/printk.h>
#include <korvu/scatterlist.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "testmgr.h"

// Checks a compression implementation against test vectors and stops at the first one that fails.
// alg_test_comp takes the vectors out of the descriptor, picks an acomp or a legacy transform by
// the type bits, and owns that transform while test_acomp or test_comp runs. Both testers work in
// two heap buffers of this size and clear a buffer before each use. On the acomp side every
// operation needs a request: acomp_prepare builds it, acomp_run submits it and waits, and the
// tester frees it at the end of each round.
#define COMP_BUF_SIZE 512

namespace {

// Returns 0 when all vectors pass, the transform's own error when a call fails, and -EINVAL for a
// wrong length or wrong bytes.
int test_comp(struct crypto_comp *tfm, const struct comp_testvec *ctemplate,
	      const struct comp_testvec *dtemplate, int ctcount, int dtcount)
{
	const char *algo = crypto_tfm_alg_driver_name(&tfm->base);
	char *output = (char *)kmalloc(COMP_BUF_SIZE, GFP_KERNEL);
	char *decomp_output = (char *)kmalloc(COMP_BUF_SIZE, GFP_KERNEL);
	int ret = -ENOMEM;

	if (!output || !decomp_output)
		goto out;

	for (int i = 0; i < ctcount; i++) {
		// dlen goes in as the room available and comes back as the number of bytes produced, so it
		// must be set to the full size again before each call. Compressed and restored data each
		// have to fit in 512 bytes.
		unsigned int dlen = COMP_BUF_SIZE;
		int ilen = ctemplate[i].inlen;

		memset(output, 0, COMP_BUF_SIZE);
		memset(decomp_output, 0, COMP_BUF_SIZE);
		ret = crypto_comp_compress(tfm, (const u8 *)ctemplate[i].input, (unsigned int)ilen, (u8 *)output,
					   &dlen);
		if (ret) {
			pr_err("alg: comp: compression failed on test %d for %s: ret=%d\n", i + 1, algo, -ret);
			goto out;
		}
		// The compressed length becomes the input length for the way back. If an inlen of 70
		// compresses to 46 bytes, ilen is 46 for the decompression and dlen must then come back as
		// 70.
		ilen = (int)dlen;
		dlen = COMP_BUF_SIZE;
		ret = crypto_comp_decompress(tfm, (const u8 *)output, (unsigned int)ilen, (u8 *)decomp_output, &dlen);
		if (ret) {
			pr_err("alg: comp: compression failed: decompress: on test %d for %s failed: ret=%d\n", i + 1,
			       algo, -ret);
			goto out;
		}
		// The length needs its own check: memcmp over inlen bytes would not notice extra output
		// behind the right bytes.
		if ((int)dlen != ctemplate[i].inlen) {
			pr_err("alg: comp: Compression test %d failed for %s: output len = %d\n", i + 1, algo, dlen);
			ret = -EINVAL;
			goto out;
		}
		if (memcmp(decomp_output, ctemplate[i].input, ctemplate[i].inlen)) {
			pr_err("alg: comp: compression failed: output differs: on test %d for %s\n", i + 1, algo);
			hexdump((const unsigned char *)decomp_output, dlen);
			ret = -EINVAL;
			goto out;
		}
	}

	for (int i = 0; i < dtcount; i++) {
		unsigned int dlen = COMP_BUF_SIZE;

		memset(decomp_output, 0, COMP_BUF_SIZE);
		ret = crypto_comp_decompress(tfm, (const u8 *)dtemplate[i].input, (unsigned int)dtemplate[i].inlen,
					     (u8 *)decomp_output, &dlen);
		if (ret) {
			pr_err("alg: comp: decompression failed on test %d for %s: ret=%d\n", i + 1, algo, -ret);
			goto out;
		}
		// Checking the length first also keeps the memcmp below within the vector's expected
		// output, since dlen equals outlen from here on.
		if ((int)dlen != dtemplate[i].outlen) {
			pr_err("alg: comp: Decompression test %d failed for %s: output len = %d\n", i + 1, algo, dlen);
			ret = -EINVAL;
			goto out;
		}
		if (memcmp(decomp_output, dtemplate[i].output, dlen)) {
			pr_err("alg: comp: Decompression test %d failed for %s\n", i + 1, algo);
			hexdump((const unsigned char *)decomp_output, dlen);
			ret = -EINVAL;
			goto out;
		}
	}
	ret = 0;
out:
	kfree(decomp_output);
	kfree(output);
	return ret;
}

// One operation of a request over two flat buffers, waited for.
int acomp_run(struct acomp_req *req, bool compress, void *src, unsigned int slen, void *dst, unsigned int dlen)
{
	// The two lists and the wait object live in this stack frame, and the operation may finish
	// asynchronously. Returning before crypto_wait_req sees it complete would leave the request
	// pointing into a dead frame.
	struct scatterlist sgs, sgd;
	DECLARE_CRYPTO_WAIT(wait);

	sg_init_one(&sgs, src, slen);
	sg_init_one(&sgd, dst, dlen);
	// Set afresh on every run, which lets one request serve the compression and then the
	// decompression. dlen is the room available here; callers read the length produced from
	// req->dlen afterwards.
	acomp_request_set_params(req, &sgs, &sgd, slen, dlen);
	acomp_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG, crypto_req_done, &wait);
	return crypto_wait_req(compress ? crypto_acomp_compress(req) : crypto_acomp_decompress(req), &wait);
}

// A fresh copy of a vector's input and a request for it.
int acomp_prepare(struct crypto_acomp *tfm, const char *algo, const char *input, unsigned int ilen,
		  void **input_vec, struct acomp_req **req)
{
	*input_vec = kmemdup(input, ilen, GFP_KERNEL);
	if (!*input_vec)
		return -ENOMEM;
	*req = acomp_request_alloc(tfm);
	// The copy is freed here because callers jump straight to their final cleanup when this
	// function fails, past the per-vector frees. After success both the copy and the request
	// belong to the caller.
	if (!*req) {
		pr_err("alg: acomp: request alloc failed for %s\n", algo);
		kfree(*input_vec);
		return -ENOMEM;
	}
	return 0;
}

} // namespace

extern "C" {

// Same plan and return values as test_comp, but the lengths travel in the request, and each vector
// gets its own request and heap copy of the input.
int test_acomp(struct crypto_acomp *tfm, const struct comp_testvec *ctemplate,
	       const struct comp_testvec *dtemplate, int ctcount, int dtcount)
{
	const char *algo = crypto_tfm_alg_driver_name(crypto_acomp_tfm(tfm));
	char *output = (char *)kmalloc(COMP_BUF_SIZE, GFP_KERNEL);
	char *decomp_out = (char *)kmalloc(COMP_BUF_SIZE, GFP_KERNEL);
	struct acomp_req *req;
	void *input_vec;
	int ret = -ENOMEM;

	if (!output || !decomp_out)
		goto out;

	for (int i = 0; i < ctcount; i++) {
		unsigned int ilen = (unsigned int)ctemplate[i].inlen;

		// On failure nothing is left to free for this vector, so the exit is out and not next_c,
		// which would free stale or unset pointers.
		ret = acomp_prepare(tfm, algo, ctemplate[i].input, ilen, &input_vec, &req);
		if (ret)
			goto out;
		memset(output, 0, COMP_BUF_SIZE);
		ret = acomp_run(req, true, input_vec, ilen, output, COMP_BUF_SIZE);
		if (ret) {
			pr_err("alg: acomp: compression failed on test %d for %s: ret=%d\n", i + 1, algo, -ret);
			goto next_c;
		}
		// Must be read before the second run, because acomp_run puts the full buffer size into the
		// request's dlen again.
		ilen = req->dlen;
		memset(decomp_out, 0, COMP_BUF_SIZE);
		ret = acomp_run(req, false, output, ilen, decomp_out, COMP_BUF_SIZE);
		if (ret) {
			pr_err("alg: acomp: compression failed on test %d for %s: ret=%d\n", i + 1, algo, -ret);
			goto next_c;
		}
		if ((int)req->dlen != ctemplate[i].inlen) {
			pr_err("alg: acomp: Compression test %d failed for %s: output len = %d\n", i + 1, algo,
			       req->dlen);
			ret = -EINVAL;
			goto next_c;
		}
		if (memcmp(input_vec, decomp_out, req->dlen)) {
			pr_err("alg: acomp: Compression test %d failed for %s\n", i + 1, algo);
			hexdump((const unsigned char *)decomp_out, req->dlen);
			ret = -EINVAL;
		}
// Passing and failing vectors both come through here, so the request and the input copy are freed
// exactly once per round before ret decides whether to go on.
next_c:
		acomp_request_free(req);
		kfree(input_vec);
		if (ret)
			goto out;
	}

	for (int i = 0; i < dtcount; i++) {
		unsigned int ilen = (unsigned int)dtemplate[i].inlen;

		ret = acomp_prepare(tfm, algo, dtemplate[i].input, ilen, &input_vec, &req);
		if (ret)
			goto out;
		memset(output, 0, COMP_BUF_SIZE);
		// Plain data lands in output this time; decomp_out has no part in this loop.
		ret = acomp_run(req, false, input_vec, ilen, output, COMP_BUF_SIZE);
		if (ret) {
			pr_err("alg: acomp: decompression failed on test %d for %s: ret=%d\n", i + 1, algo, -ret);
			goto next_d;
		}
		if ((int)req->dlen != dtemplate[i].outlen) {
			pr_err("alg: acomp: Decompression test %d failed for %s: output len = %d\n", i + 1, algo,
			       req->dlen);
			ret = -EINVAL;
			goto next_d;
		}
		if (memcmp(output, dtemplate[i].output, req->dlen)) {
			pr_err("alg: acomp: Decompression test %d failed for %s\n", i + 1, algo);
			hexdump((const unsigned char *)output, req->dlen);
			ret = -EINVAL;
		}
next_d:
		acomp_request_free(req);
		kfree(input_vec);
		if (ret)
			goto out;
	}
	ret = 0;
out:
	kfree(decomp_out);
	kfree(output);
	return ret;
}

int alg_test_comp(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	const struct comp_testvec *ctemplate = desc->suite.comp.comp.vecs;
	const struct comp_testvec *dtemplate = desc->suite.comp.decomp.vecs;
	int ctcount = (int)desc->suite.comp.comp.count;
	int dtcount = (int)desc->suite.comp.decomp.count;
	int err;

	// Only the bits under the mask decide, so types that differ outside it take the acomp path as
	// well.
	if ((type & CRYPTO_ALG_TYPE_ACOMPRESS_MASK) == CRYPTO_ALG_TYPE_ACOMPRESS) {
		struct crypto_acomp *acomp = crypto_alloc_acomp(driver, type, mask);

		if (IS_ERR(acomp)) {
			err = (int)PTR_ERR(acomp);
			// No such implementation means nothing to test, which counts as a pass; other errors
			// are reported and returned.
			if (err == -ENOENT)
				return 0;
			pr_err("alg: acomp: Failed to load transform for %s: %d\n", driver, err);
			return err;
		}
		err = test_acomp(acomp, ctemplate, dtemplate, ctcount, dtcount);
		crypto_free_acomp(acomp);
		return err;
	}

	// The type bits are replaced by the legacy compression type and all of them are put in the
	// mask, so the lookup accepts that type alone. The other bits of type are kept.
	struct crypto_tfm *tfm = crypto_alloc_base(driver, (type & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_COMPRESS,
						   mask | CRYPTO_ALG_TYPE_MASK);

	if (IS_ERR(tfm)) {
		err = (int)PTR_ERR(tfm);
		if (err == -ENOENT)
			return 0;
		pr_err("alg: comp: Failed to load transform for %s: %d\n", driver, err);
		return err;
	}
	// test_comp wants the wrapper around the generic transform, which container_of finds from its
	// base member. The object is still freed through the generic pointer it was allocated as.
	err = test_comp(container_of(tfm, struct crypto_comp, base), ctemplate, dtemplate, ctcount, dtcount);
	crypto_free_tfm(tfm);
	return err;
}

} // extern "C"
