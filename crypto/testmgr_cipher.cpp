// The known-answer tests of single-block ciphers, symmetric ciphers and
// AEADs. Every vector runs in both directions under each cipher
// configuration; besides the output, a run checks that the algorithm left
// the request record, the scatterlist entries and the guard bytes after
// its output as they were, and for symmetric ciphers the IV it leaves.
#include <crypto/aead.h>
#include <crypto/internal/cipher.h>
#include <crypto/skcipher.h>
#include <korvu/bug.h>
#include <korvu/crypto.h>
#include <korvu/fips.h>
#include <korvu/gfp.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#include "testmgr.h"

// Drives ciphers through stored vectors and compares what they produce. The symmetric and AEAD
// parts share one shape: an entry point allocates transform, request and scatterlists, a suite
// loop pairs vectors with configurations, and a per-run function sets the key, builds the lists,
// calls the algorithm and judges the outcome. Those three objects are reused by all runs, so each
// run has to set flags, key, lists and request afresh. The single-block test is simpler: it takes
// a ready transform and works in place on one page, with neither request nor configuration.
#define ENCRYPT 1
#define DECRYPT 0
// Bounds the IV space in the on-stack areas below; both per-run functions refuse a larger ivsize
// before copying anything.
#define MAX_IVLEN 32

static const char *op_name(int enc) { return enc == ENCRYPT ? "encryption" : "decryption"; }

/* The IV of one run: at a 256-byte boundary of the area, plus the
 * configuration's offset. */
static u8 *place_iv(u8 *area, const struct testvec_config *cfg, unsigned int alignmask)
{
	u8 *iv = PTR_ALIGN(area, 256) + cfg->iv_offset;

	// Rounding first makes the misalignment depend on the configuration alone, not on where the
	// stack lies. For an area at 0x1010 the boundary is 0x1100; iv_offset 1 gives 0x1101, and an
	// alignmask of 15 added on top gives 0x1110.
	if (cfg->iv_offset_relative_to_alignmask)
		iv += alignmask;
	return iv;
}

static int skcipher_check_request(const struct skcipher_request *req, const struct skcipher_request *saved,
				  const char *driver, int enc, const char *vec_name,
				  const struct testvec_config *cfg)
{
	// saved is a copy taken just before the call, so a difference means the request was altered
	// while the algorithm ran. The combined test lets a good run leave silently; otherwise each
	// field is tested again, as several may have changed at once.
	if (req->cryptlen == saved->cryptlen && req->iv == saved->iv && req->src == saved->src &&
	    req->dst == saved->dst && req->base.tfm == saved->base.tfm && req->base.complete == saved->base.complete &&
	    req->base.flags == saved->base.flags && req->base.data == saved->base.data)
		return 0;

	pr_err("alg: skcipher: %s %s corrupted request struct on test vector %s, cfg=\"%s\"\n", driver,
	       op_name(enc), vec_name, cfg->name);
	if (req->cryptlen != saved->cryptlen)
		pr_err("alg: skcipher: changed 'req->cryptlen'\n");
	if (req->iv != saved->iv)
		pr_err("alg: skcipher: changed 'req->iv'\n");
	if (req->src != saved->src)
		pr_err("alg: skcipher: changed 'req->src'\n");
	if (req->dst != saved->dst)
		pr_err("alg: skcipher: changed 'req->dst'\n");
	if (req->base.tfm != saved->base.tfm)
		pr_err("alg: skcipher: changed 'req->base.tfm'\n");
	if (req->base.complete != saved->base.complete)
		pr_err("alg: skcipher: changed 'req->base.complete'\n");
	if (req->base.flags != saved->base.flags)
		pr_err("alg: skcipher: changed 'req->base.flags'\n");
	if (req->base.data != saved->base.data)
		pr_err("alg: skcipher: changed 'req->base.data'\n");
	return -EINVAL;
}

/* Source entries untouched, and the destination's unless it is the
 * source list itself. */
static int check_sglists(const char *kind, struct cipher_test_sglists *tsgls, const char *driver, int enc,
			 const char *vec_name, const struct testvec_config *cfg)
{
	if (is_test_sglist_corrupted(&tsgls->src)) {
		pr_err("alg: %s: %s %s corrupted src sgl on test vector %s, cfg=\"%s\"\n", kind, driver, op_name(enc),
		       vec_name, cfg->name);
		return -EINVAL;
	}
	// When both directions share the source list, the check above has already covered it.
	if (tsgls->dst.sgl_ptr != tsgls->src.sgl && is_test_sglist_corrupted(&tsgls->dst)) {
		pr_err("alg: %s: %s %s corrupted dst sgl on test vector %s, cfg=\"%s\"\n", kind, driver, op_name(enc),
		       vec_name, cfg->name);
		return -EINVAL;
	}
	return 0;
}

// Runs one vector in one direction under one configuration. A failure the vector predicts counts
// as a pass, whether it comes from setkey or from the operation itself, while an operation that
// succeeds against the prediction gives -EINVAL.
extern "C" int test_skcipher_vec_cfg(int enc, const struct cipher_testvec *vec, const char *vec_name,
				     const struct testvec_config *cfg, struct skcipher_request *req,
				     struct cipher_test_sglists *tsgls)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	const unsigned int alignmask = crypto_skcipher_alignmask(tfm);
	const unsigned int ivsize = crypto_skcipher_ivsize(tfm);
	const char *driver = crypto_skcipher_driver_name(tfm);
	// The backlog flag lets a busy driver queue the request instead of refusing it; the wait below
	// then covers the delay.
	const u32 req_flags = CRYPTO_TFM_REQ_MAY_BACKLOG | cfg->req_flags;
	// Larger than the IV because place_iv may skip up to 255 bytes to reach its boundary and then
	// adds the offset and possibly the alignmask.
	u8 _iv[3 * (MAX_ALGAPI_ALIGNMASK_TEST + 1) + MAX_IVLEN];
	u8 *iv = place_iv(_iv, cfg, alignmask);
	struct test_input input;
	struct skcipher_request saved;
	DECLARE_CRYPTO_WAIT(wait);
	int err;

	// The transform outlives this run, so the flag is written both ways; otherwise one weak-key
	// vector would make later vectors reject keys too.
	if (vec->wk)
		crypto_skcipher_set_flags(tfm, CRYPTO_TFM_REQ_FORBID_WEAK_KEYS);
	else
		crypto_skcipher_clear_flags(tfm, CRYPTO_TFM_REQ_FORBID_WEAK_KEYS);
	err = do_setkey(crypto_skcipher_setkey, tfm, vec->key, vec->klen, cfg, alignmask);
	if (err) {
		// Without a key there is nothing to encrypt with, so the predicted failure completes the
		// run.
		if (err == vec->setkey_error)
			return 0;
		pr_err("alg: skcipher: %s setkey failed on test vector %s; expected_error=%d, actual_error=%d, "
		       "flags=%#x\n",
		       driver, vec_name, vec->setkey_error, err, crypto_skcipher_get_flags(tfm));
		return err;
	}
	if (vec->setkey_error) {
		pr_err("alg: skcipher: %s setkey unexpectedly succeeded on test vector %s; expected_error=%d\n", driver,
		       vec_name, vec->setkey_error);
		return -EINVAL;
	}

	if (ivsize) {
		if (WARN_ON(ivsize > MAX_IVLEN))
			return -EINVAL;
		// Where encryption produces the IV itself, decryption has to start from that result,
		// iv_out, and not from the IV that was fed to encryption.
		if (vec->generates_iv && !enc)
			memcpy(iv, vec->iv_out, ivsize);
		else if (vec->iv)
			memcpy(iv, vec->iv, ivsize);
		else
			memset(iv, 0, ivsize);
	} else {
		if (vec->generates_iv) {
			pr_err("alg: skcipher: %s has ivsize=0 but test vector %s generates IV!\n", driver, vec_name);
			return -EINVAL;
		}
		// A cipher without an IV is given a null pointer rather than the unused stack area.
		iv = nullptr;
	}

	input.addr = enc ? vec->ptext : vec->ctext;
	input.len = vec->len;
	// The same length is passed for input and output, as these ciphers neither add nor remove
	// bytes.
	err = build_cipher_test_sglists(tsgls, cfg, alignmask, vec->len, vec->len, &input, 1);
	if (err) {
		pr_err("alg: skcipher: %s %s: error preparing scatterlists for test vector %s, cfg=\"%s\"\n", driver,
		       op_name(enc), vec_name, cfg->name);
		return err;
	}

	// Filling the context with a pattern exposes an algorithm that relies on zeroed memory or on
	// leftovers from the previous run.
	testmgr_poison(req->__ctx, crypto_skcipher_reqsize(tfm));
	skcipher_request_set_callback(req, req_flags, crypto_req_done, &wait);
	skcipher_request_set_crypt(req, tsgls->src.sgl_ptr, tsgls->dst.sgl_ptr, vec->len, iv);
	// Taken once the request is complete and before the algorithm sees it; any later change by
	// this function would be reported as corruption.
	saved = *req;
	err = enc ? crypto_skcipher_encrypt(req) : crypto_skcipher_decrypt(req);
	// An asynchronous driver may return before it has finished. The checks below are valid only
	// after this wait has yielded the final result.
	err = crypto_wait_req(err, &wait);

	// Corruption is looked for before err is examined, so an operation that fails as predicted
	// must leave request and lists intact as well.
	if (skcipher_check_request(req, &saved, driver, enc, vec_name, cfg))
		return -EINVAL;
	if (check_sglists("skcipher", tsgls, driver, enc, vec_name, cfg))
		return -EINVAL;

	// The output is not compared after a predicted failure.
	if (err) {
		if (err == vec->crypt_error)
			return 0;
		pr_err("alg: skcipher: %s %s failed on test vector %s; expected_error=%d, actual_error=%d, cfg=\"%s\"\n",
		       driver, op_name(enc), vec_name, vec->crypt_error, err, cfg->name);
		return err;
	}
	if (vec->crypt_error) {
		pr_err("alg: skcipher: %s %s unexpectedly succeeded on test vector %s; expected_error=%d, cfg=\"%s\"\n",
		       driver, op_name(enc), vec_name, vec->crypt_error, cfg->name);
		return -EINVAL;
	}

	// The 0 says that no bytes precede the output; the AEAD test passes the associated data length
	// in this place.
	err = verify_correct_output(&tsgls->dst, enc ? vec->ctext : vec->ptext, vec->len, 0, true);
	if (err == -EOVERFLOW) {
		pr_err("alg: skcipher: %s %s overran dst buffer on test vector %s, cfg=\"%s\"\n", driver, op_name(enc),
		       vec_name, cfg->name);
		return err;
	}
	if (err) {
		pr_err("alg: skcipher: %s %s test failed (wrong result) on test vector %s, cfg=\"%s\"\n", driver,
		       op_name(enc), vec_name, cfg->name);
		return err;
	}

	// The algorithm updates iv in place, so it now holds the final value. For a vector that
	// generates its IV, decryption started from iv_out, which means that the IV must come out
	// unchanged. Vectors without iv_out skip the comparison.
	if (vec->iv_out && memcmp(iv, vec->iv_out, ivsize) != 0) {
		pr_err("alg: skcipher: %s %s test failed (wrong output IV) on test vector %s, cfg=\"%s\"\n", driver,
		       op_name(enc), vec_name, cfg->name);
		hexdump(iv, ivsize);
		return -EINVAL;
	}
	return 0;
}

// Runs the whole suite in one direction and stops at the first failure, so the log ends with the
// run that went wrong.
extern "C" int test_skcipher(int enc, const struct testvec_suite<struct cipher_testvec> *suite,
			     struct skcipher_request *req, struct cipher_test_sglists *tsgls)
{
	char vec_name[16];

	for (unsigned int i = 0; i < suite->count; i++) {
		// With FIPS mode on, vectors marked for it are passed over without counting as failures.
		if (fips_enabled && suite->vecs[i].fips_skip)
			continue;
		// The name is the vector's index from zero; a 32-bit number needs at most ten digits and
		// the terminator, which fits in 16 bytes.
		snprintf(vec_name, sizeof(vec_name), "%u", i);
		for (unsigned int j = 0; j < CIPHER_TESTVEC_CONFIGS; j++) {
			int err = test_skcipher_vec_cfg(enc, &suite->vecs[i], vec_name, &default_cipher_testvec_configs[j],
							req, tsgls);

			if (err)
				return err;
		}
		// Yields between vectors, so that a long suite does not hold the processor.
		cond_resched();
	}
	return 0;
}

extern "C" int alg_test_skcipher(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	const struct testvec_suite<struct cipher_testvec> *suite = &desc->suite.cipher;
	// Both start as null because the common exit passes them to the free calls even when a failure
	// comes before they are assigned.
	struct cipher_test_sglists *tsgls = nullptr;
	struct skcipher_request *req = nullptr;
	struct crypto_skcipher *tfm;
	int err;

	// An empty suite is an error, since otherwise an algorithm would pass without having been
	// tested.
	if (suite->count <= 0) {
		pr_err("alg: skcipher: empty test suite for %s\n", driver);
		return -EINVAL;
	}

	tfm = crypto_alloc_skcipher(driver, type, mask);
	if (IS_ERR(tfm)) {
		if (PTR_ERR(tfm) == -ENOENT)
			return 0;
		pr_err("alg: skcipher: failed to allocate transform for %s: %ld\n", driver, PTR_ERR(tfm));
		return (int)PTR_ERR(tfm);
	}
	// From here on messages name the driver behind the transform, which can differ from the name
	// asked for.
	driver = crypto_skcipher_driver_name(tfm);

	req = skcipher_request_alloc(tfm, GFP_KERNEL);
	if (!req) {
		pr_err("alg: skcipher: failed to allocate request for %s\n", driver);
		err = -ENOMEM;
		goto out;
	}

	tsgls = alloc_cipher_test_sglists();
	if (!tsgls) {
		pr_err("alg: skcipher: failed to allocate test buffers for %s\n", driver);
		err = -ENOMEM;
		goto out;
	}

	// Decryption is tried only after every encryption run has passed.
	err = test_skcipher(ENCRYPT, suite, req, tsgls);
	if (err)
		goto out;
	err = test_skcipher(DECRYPT, suite, req, tsgls);
out:
	free_cipher_test_sglists(tsgls);
	// The request was allocated for this transform, so it is released first.
	skcipher_request_free(req);
	crypto_free_skcipher(tfm);
	return err;
}

/* ---- AEAD ---- */

static int aead_check_request(const struct aead_request *req, const struct aead_request *saved, const char *driver,
			      int enc, const char *vec_name, const struct testvec_config *cfg)
{
	// The associated data length is a separate field of an AEAD request and is compared along with
	// the rest; the context behind the request belongs to the algorithm and is not compared.
	if (req->cryptlen == saved->cryptlen && req->assoclen == saved->assoclen && req->iv == saved->iv &&
	    req->src == saved->src && req->dst == saved->dst && req->base.tfm == saved->base.tfm &&
	    req->base.complete == saved->base.complete && req->base.flags == saved->base.flags &&
	    req->base.data == saved->base.data)
		return 0;

	pr_err("alg: aead: %s %s corrupted request struct on test vector %s, cfg=\"%s\"\n", driver, op_name(enc),
	       vec_name, cfg->name);
	if (req->cryptlen != saved->cryptlen)
		pr_err("alg: aead: changed 'req->cryptlen'\n");
	if (req->assoclen != saved->assoclen)
		pr_err("alg: aead: changed 'req->assoclen'\n");
	if (req->iv != saved->iv)
		pr_err("alg: aead: changed 'req->iv'\n");
	if (req->src != saved->src)
		pr_err("alg: aead: changed 'req->src'\n");
	if (req->dst != saved->dst)
		pr_err("alg: aead: changed 'req->dst'\n");
	if (req->base.tfm != saved->base.tfm)
		pr_err("alg: aead: changed 'req->base.tfm'\n");
	if (req->base.complete != saved->base.complete)
		pr_err("alg: aead: changed 'req->base.complete'\n");
	if (req->base.flags != saved->base.flags)
		pr_err("alg: aead: changed 'req->base.flags'\n");
	if (req->base.data != saved->base.data)
		pr_err("alg: aead: changed 'req->base.data'\n");
	return -EINVAL;
}

// Follows the same course as the symmetric run, with three additions: the tag size is set after
// the key, associated data precedes the text, and a vector may demand that authentication fail.
extern "C" int test_aead_vec_cfg(int enc, const struct aead_testvec *vec, const char *vec_name,
				 const struct testvec_config *cfg, struct aead_request *req,
				 struct cipher_test_sglists *tsgls)
{
	struct crypto_aead *tfm = crypto_aead_reqtfm(req);
	const unsigned int alignmask = crypto_aead_alignmask(tfm);
	const unsigned int ivsize = crypto_aead_ivsize(tfm);
	// The ciphertext includes the tag, so the difference is the tag's size: a plen of 16 and a
	// clen of 32 give 16 bytes.
	const unsigned int authsize = vec->clen - vec->plen;
	const char *driver = crypto_aead_driver_name(tfm);
	const u32 req_flags = CRYPTO_TFM_REQ_MAY_BACKLOG | cfg->req_flags;
	const char *op = op_name(enc);
	u8 _iv[3 * (MAX_ALGAPI_ALIGNMASK_TEST + 1) + MAX_IVLEN];
	u8 *iv = place_iv(_iv, cfg, alignmask);
	struct test_input input[2];
	struct aead_request saved;
	// Kept as text because two errors can be acceptable at once. The longest form, "-EBADMSG or "
	// and an eleven-character number, takes 24 bytes with its terminator.
	char expected_error[32];
	DECLARE_CRYPTO_WAIT(wait);
	int err;

	if (vec->wk)
		crypto_aead_set_flags(tfm, CRYPTO_TFM_REQ_FORBID_WEAK_KEYS);
	else
		crypto_aead_clear_flags(tfm, CRYPTO_TFM_REQ_FORBID_WEAK_KEYS);
	err = do_setkey(crypto_aead_setkey, tfm, vec->key, vec->klen, cfg, alignmask);
	// A predicted setkey failure does not end the run here, unlike in the symmetric test, so the
	// tag size is still checked against its own expected result.
	if (err && err != vec->setkey_error) {
		pr_err("alg: aead: %s setkey failed on test vector %s; expected_error=%d, actual_error=%d, flags=%#x\n",
		       driver, vec_name, vec->setkey_error, err, crypto_aead_get_flags(tfm));
		return err;
	}
	if (!err && vec->setkey_error) {
		pr_err("alg: aead: %s setkey unexpectedly succeeded on test vector %s; expected_error=%d\n", driver,
		       vec_name, vec->setkey_error);
		return -EINVAL;
	}

	err = crypto_aead_setauthsize(tfm, authsize);
	if (err && err != vec->setauthsize_error) {
		pr_err("alg: aead: %s setauthsize failed on test vector %s; expected_error=%d, actual_error=%d\n",
		       driver, vec_name, vec->setauthsize_error, err);
		return err;
	}
	if (!err && vec->setauthsize_error) {
		pr_err("alg: aead: %s setauthsize unexpectedly succeeded on test vector %s; expected_error=%d\n", driver,
		       vec_name, vec->setauthsize_error);
		return -EINVAL;
	}
	// Reached only when both calls behaved as predicted; if either was meant to fail, the
	// transform is not ready for use and the run ends as a pass.
	if (vec->setkey_error || vec->setauthsize_error)
		return 0;

	if (WARN_ON(ivsize > MAX_IVLEN))
		return -EINVAL;
	// The algorithm may change the IV, so it works on a copy; a vector without one gets zeros.
	if (vec->iv)
		memcpy(iv, vec->iv, ivsize);
	else
		memset(iv, 0, ivsize);

	input[0].addr = vec->assoc;
	input[0].len = vec->alen;
	input[1].addr = enc ? vec->ptext : vec->ctext;
	input[1].len = enc ? vec->plen : vec->clen;
	// Both totals include the associated data. With alen 8, plen 16 and clen 32, encryption reads
	// 24 bytes and has room for 40, and decryption the reverse.
	err = build_cipher_test_sglists(tsgls, cfg, alignmask, vec->alen + input[1].len,
					vec->alen + (enc ? vec->clen : vec->plen), input, 2);
	if (err) {
		pr_err("alg: aead: %s %s: error preparing scatterlists for test vector %s, cfg=\"%s\"\n", driver, op,
		       vec_name, cfg->name);
		return err;
	}

	testmgr_poison(req->__ctx, crypto_aead_reqsize(tfm));
	aead_request_set_callback(req, req_flags, crypto_req_done, &wait);
	// The length given here leaves out the associated data, which is announced separately below;
	// for decryption it does include the tag.
	aead_request_set_crypt(req, tsgls->src.sgl_ptr, tsgls->dst.sgl_ptr, enc ? vec->plen : vec->clen, iv);
	aead_request_set_ad(req, vec->alen);
	saved = *req;
	err = enc ? crypto_aead_encrypt(req) : crypto_aead_decrypt(req);
	err = crypto_wait_req(err, &wait);

	if (aead_check_request(req, &saved, driver, enc, vec_name, cfg))
		return -EINVAL;
	if (check_sglists("aead", tsgls, driver, enc, vec_name, cfg))
		return -EINVAL;

	// A novrfy vector must not succeed and may fail with -EBADMSG or with its own crypt_error. For
	// example, novrfy with crypt_error -EINVAL accepts either of those errors but not 0, while
	// without novrfy only crypt_error itself is accepted, and a value of 0 there demands success.
	if ((err == 0 && vec->novrfy) || (err != vec->crypt_error && !(err == -EBADMSG && vec->novrfy))) {
		if (vec->novrfy && vec->crypt_error != 0 && vec->crypt_error != -EBADMSG)
			snprintf(expected_error, sizeof(expected_error), "-EBADMSG or %d", vec->crypt_error);
		else if (vec->novrfy)
			snprintf(expected_error, sizeof(expected_error), "-EBADMSG");
		else
			snprintf(expected_error, sizeof(expected_error), "%d", vec->crypt_error);
		if (err) {
			pr_err("alg: aead: %s %s failed on test vector %s; expected_error=%s, actual_error=%d, cfg=\"%s\"\n",
			       driver, op, vec_name, expected_error, err, cfg->name);
			return err;
		}
		pr_err("alg: aead: %s %s unexpectedly succeeded on test vector %s; expected_error=%s, cfg=\"%s\"\n",
		       driver, op, vec_name, expected_error, cfg->name);
		return -EINVAL;
	}
	// Any error left at this point was a permitted one, so there is no output to compare.
	if (err)
		return 0;

	// The comparison skips the associated data in front. The guard bytes are not checked for
	// in-place decryption, because there the input's tag lies right behind the plaintext: with
	// plen 16 and clen 32, the 16 bytes after the output are tag, not guard pattern.
	err = verify_correct_output(&tsgls->dst, enc ? vec->ctext : vec->ptext, enc ? vec->clen : vec->plen,
				    vec->alen, enc || cfg->inplace_mode == OUT_OF_PLACE);
	if (err == -EOVERFLOW) {
		pr_err("alg: aead: %s %s overran dst buffer on test vector %s, cfg=\"%s\"\n", driver, op, vec_name,
		       cfg->name);
		return err;
	}
	if (err) {
		pr_err("alg: aead: %s %s test failed (wrong result) on test vector %s, cfg=\"%s\"\n", driver, op,
		       vec_name, cfg->name);
		return err;
	}
	return 0;
}

extern "C" int test_aead(int enc, const struct testvec_suite<struct aead_testvec> *suite, struct aead_request *req,
			 struct cipher_test_sglists *tsgls)
{
	char vec_name[16];

	for (unsigned int i = 0; i < suite->count; i++) {
		// These vectors hold ciphertext that must fail authentication, so encrypting their
		// plaintext cannot be expected to produce it.
		if (enc && suite->vecs[i].novrfy)
			continue;
		snprintf(vec_name, sizeof(vec_name), "%u", i);
		for (unsigned int j = 0; j < CIPHER_TESTVEC_CONFIGS; j++) {
			int err = test_aead_vec_cfg(enc, &suite->vecs[i], vec_name, &default_cipher_testvec_configs[j], req,
						    tsgls);

			if (err)
				return err;
		}
		cond_resched();
	}
	return 0;
}

extern "C" int alg_test_aead(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	const struct testvec_suite<struct aead_testvec> *suite = &desc->suite.aead;
	struct cipher_test_sglists *tsgls = nullptr;
	struct aead_request *req = nullptr;
	struct crypto_aead *tfm;
	int err;

	if (suite->count <= 0) {
		pr_err("alg: aead: empty test suite for %s\n", driver);
		return -EINVAL;
	}

	tfm = crypto_alloc_aead(driver, type, mask);
	if (IS_ERR(tfm)) {
		if (PTR_ERR(tfm) == -ENOENT)
			return 0;
		pr_err("alg: aead: failed to allocate transform for %s: %ld\n", driver, PTR_ERR(tfm));
		return (int)PTR_ERR(tfm);
	}
	driver = crypto_aead_driver_name(tfm);

	// One request serves all runs; test_aead_vec_cfg gets the transform back from it instead of
	// taking it as a parameter.
	req = aead_request_alloc(tfm, GFP_KERNEL);
	if (!req) {
		pr_err("alg: aead: failed to allocate request for %s\n", driver);
		err = -ENOMEM;
		goto out;
	}

	tsgls = alloc_cipher_test_sglists();
	if (!tsgls) {
		pr_err("alg: aead: failed to allocate test buffers for %s\n", driver);
		err = -ENOMEM;
		goto out;
	}

	err = test_aead(ENCRYPT, suite, req, tsgls);
	if (err)
		goto out;
	err = test_aead(DECRYPT, suite, req, tsgls);
// Shared by success and failure alike, with err carrying the result past the releases.
out:
	free_cipher_test_sglists(tsgls);
	aead_request_free(req);
	crypto_free_aead(tfm);
	return err;
}

/* ---- single-block ciphers ---- */

extern "C" int test_cipher(struct crypto_cipher *tfm, int enc, const struct cipher_testvec *template_,
			   unsigned int tcount)
{
	const char *algo = crypto_tfm_alg_driver_name(crypto_cipher_tfm(tfm));
	unsigned int i, j, k;
	char *q;
	const char *e;
	const char *input, *result;
	void *data;
	char *xbuf[XBUFSIZE];
	// Reported if the page buffers cannot be allocated, as the helper's own return value is not
	// kept.
	int ret = -ENOMEM;

	if (__testmgr_alloc_buf(xbuf, 0))
		goto out_nobuf;

	// Counts the vectors actually run, starting from one, for the messages. If vector 0 is
	// skipped, the vector at index 2 is reported as number 2.
	j = 0;
	for (i = 0; i < tcount; i++) {
		if (fips_enabled && template_[i].fips_skip)
			continue;

		input = enc ? template_[i].ptext : template_[i].ctext;
		result = enc ? template_[i].ctext : template_[i].ptext;
		j++;

		// Set ahead of the size check, whose exit returns it. The whole vector has to fit in the
		// single page used below.
		ret = -EINVAL;
		if (WARN_ON(template_[i].len > PAGE_SIZE))
			goto out;

		data = xbuf[0];
		// The blocks are transformed in place, so a copy keeps the stored vector intact.
		memcpy(data, input, template_[i].len);

		// All flags are cleared before the weak-key one is set, so nothing from the previous
		// vector carries over.
		crypto_cipher_clear_flags(tfm, ~0U);
		if (template_[i].wk)
			crypto_cipher_set_flags(tfm, CRYPTO_TFM_REQ_FORBID_WEAK_KEYS);

		ret = crypto_cipher_setkey(tfm, (const u8 *)template_[i].key, template_[i].klen);
		if (ret) {
			if (ret == template_[i].setkey_error)
				continue;
			pr_err("alg: cipher: %s setkey failed on test vector %u; expected_error=%d, actual_error=%d, "
			       "flags=%#x\n",
			       algo, j, template_[i].setkey_error, ret, crypto_cipher_get_flags(tfm));
			goto out;
		}
		if (template_[i].setkey_error) {
			pr_err("alg: cipher: %s setkey unexpectedly succeeded on test vector %u; expected_error=%d\n",
			       algo, j, template_[i].setkey_error);
			ret = -EINVAL;
			goto out;
		}

		// Each block is handled on its own, without chaining: a length of 32 with 16-byte blocks
		// gives calls at offsets 0 and 16. The length has to be a multiple of the block size,
		// because every call covers a full block.
		for (k = 0; k < template_[i].len; k += crypto_cipher_blocksize(tfm)) {
			if (enc)
				crypto_cipher_encrypt_one(tfm, (u8 *)data + k, (u8 *)data + k);
			else
				crypto_cipher_decrypt_one(tfm, (u8 *)data + k, (u8 *)data + k);
		}

		q = (char *)data;
		e = result;
		if (memcmp(q, e, template_[i].len)) {
			pr_err("alg: cipher: Test %d failed on %s for %s\n", j, op_name(enc), algo);
			hexdump((unsigned char *)q, template_[i].len);
			ret = -EINVAL;
			goto out;
		}
	}

	// Needed because ret can still hold a predicted setkey error from the last vector, or the
	// initial -ENOMEM if every vector was skipped.
	ret = 0;

out:
	__testmgr_free_buf(xbuf, 0);
// Entered directly when the allocation failed and there are no pages to give back.
out_nobuf:
	return ret;
}
