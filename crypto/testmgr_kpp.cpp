// The key-agreement self-tests: party A's public key and shared secret
// against the vector, or, when A's key is made afresh, against what party
// B computes from A's public key.
#include <crypto/kpp.h>
#include <korvu/crypto.h>
#include <korvu/err.h>
#include <korvu/gfp.h>
#include <korvu/printk.h>
#include <korvu/scatterlist.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "testmgr.h"

namespace {

/* One operation into the output buffer, waited for if it is queued. */
int kpp_run(struct kpp_request *req, struct crypto_wait *wait, const void *in, unsigned int in_len,
	    struct scatterlist *src, struct scatterlist *dst, void *out, unsigned int out_len, bool shared)
{
	// A null input means there is no peer key: the request then gets no source, and public key
	// generation works from the algorithm's own base value.
	if (in)
		sg_init_one(src, in, in_len);
	kpp_request_set_input(req, in ? src : nullptr, in ? in_len : 0);
	sg_init_one(dst, out, out_len);
	kpp_request_set_output(req, dst, out_len);
	// The wait object serves several operations in turn, so the completion left by the previous
	// one must be cleared before the next is submitted.
	crypto_init_wait(wait);
	return crypto_wait_req(shared ? crypto_kpp_compute_shared_secret(req) : crypto_kpp_generate_public_key(req),
			       wait);
}

} // namespace

extern "C" {

// Checks one vector on a transform that is shared by all of them. The vector's secret is set
// first, because both the public key and the shared secret are computed from it.
int do_test_kpp(struct crypto_kpp *tfm, const struct kpp_testvec *vec, const char *alg)
{
	struct kpp_request *req;
	void *input_buf = nullptr, *output_buf = nullptr, *a_public = nullptr, *a_ss = nullptr;
	const void *shared_secret;
	struct scatterlist src, dst;
	unsigned int out_len_max;
	DECLARE_CRYPTO_WAIT(wait);
	int err = -ENOMEM;

	req = kpp_request_alloc(tfm, GFP_KERNEL);
	if (!req)
		return err;
	kpp_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG, crypto_req_done, &wait);

	err = crypto_kpp_set_secret(tfm, vec->secret, vec->secret_size);
	if (err < 0)
		goto free_req;

	// The largest output is known only once a secret, and with it any parameters, has been set.
	out_len_max = crypto_kpp_maxsize(tfm);
	output_buf = kzalloc(out_len_max, GFP_KERNEL);
	if (!output_buf) {
		err = -ENOMEM;
		goto free_req;
	}

	err = kpp_run(req, &wait, nullptr, 0, &src, &dst, output_buf, out_len_max, false);
	if (err) {
		pr_err("alg: %s: Party A: generate public key test failed. err %d\n", alg, err);
		goto free_output;
	}
	// output_buf is about to be overwritten by the shared secret, so a key that B needs later is
	// copied now. A vector with a fixed key is compared on the spot and needs no copy.
	if (vec->genkey) {
		a_public = kmemdup(output_buf, out_len_max, GFP_KERNEL);
		if (!a_public) {
			err = -ENOMEM;
			goto free_output;
		}
	} else if (memcmp(vec->expected_a_public, output_buf, vec->expected_a_public_size)) {
		pr_err("alg: %s: Party A: generate public key test failed. Invalid output\n", alg);
		err = -EINVAL;
		goto free_output;
	}

	// The scatterlist gets a heap copy, not the vector's own constant data.
	input_buf = kmemdup(vec->b_public, vec->b_public_size, GFP_KERNEL);
	if (!input_buf) {
		err = -ENOMEM;
		goto free_output;
	}
	err = kpp_run(req, &wait, input_buf, vec->b_public_size, &src, &dst, output_buf, out_len_max, true);
	if (err) {
		pr_err("alg: %s: Party A: compute shared secret test failed. err %d\n", alg, err);
		goto free_all;
	}

	// A's secret has to be saved before B's run reuses output_buf. The same transform then changes
	// sides by taking B's secret, and the comparison below sets A's copy against B's fresh result.
	if (vec->genkey) {
		a_ss = kmemdup(output_buf, vec->expected_ss_size, GFP_KERNEL);
		if (!a_ss) {
			err = -ENOMEM;
			goto free_all;
		}
		err = crypto_kpp_set_secret(tfm, vec->b_secret, vec->b_secret_size);
		if (err < 0)
			goto free_all;
		err = kpp_run(req, &wait, a_public, vec->expected_a_public_size, &src, &dst, output_buf, out_len_max,
			      true);
		if (err) {
			pr_err("alg: %s: Party B: compute shared secret failed. err %d\n", alg, err);
			goto free_all;
		}
		shared_secret = a_ss;
	} else {
		shared_secret = vec->expected_ss;
	}

	// output_buf holds B's result with genkey and A's result without it; shared_secret is the
	// other side of the comparison in both cases.
	if (memcmp(shared_secret, output_buf, vec->expected_ss_size)) {
		pr_err("alg: %s: compute shared secret test failed. Invalid output\n", alg);
		err = -EINVAL;
	}

// The labels release in reverse order of allocation, and each exit enters at the point that
// matches what exists by then. Buffers with secret material are wiped as they are freed.
free_all:
	kfree_sensitive(a_ss);
	kfree(input_buf);
free_output:
	kfree(a_public);
	kfree_sensitive(output_buf);
free_req:
	kpp_request_free(req);
	return err;
}

int alg_test_kpp(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	struct crypto_kpp *tfm = crypto_alloc_kpp(driver, type, mask);
	int err = 0;

	if (IS_ERR(tfm)) {
		if (PTR_ERR(tfm) == -ENOENT)
			return 0;
		pr_err("alg: kpp: Failed to load tfm for %s: %ld\n", driver, PTR_ERR(tfm));
		return (int)PTR_ERR(tfm);
	}
	// The first failing vector ends the loop, and its error is returned after the transform is
	// freed.
	for (unsigned int i = 0; i < desc->suite.kpp.count; i++) {
		err = do_test_kpp(tfm, &desc->suite.kpp.vecs[i], desc->alg);
		if (err) {
			pr_err("alg: %s: test failed on vector %d, err=%d\n", desc->alg, i + 1, err);
			break;
		}
	}
	crypto_free_kpp(tfm);
	return err;
}

} // extern "C"
