// The hash self-tests: every vector under each of the nine hash layouts,
// through the synchronous interface where the implementation offers it
// and then through the asynchronous one: one digest, init + updates +
// final, init + finup, and an export and re-import between updates.
// Around each operation the result area and the state buffer carry poison
// bytes that a correct implementation leaves alone.
#include <crypto/hash.h>
#include <korvu/byteorder.h>
#include <korvu/fips.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#include "testmgr.h"

// Runs hash implementations over test vectors and compares the digests, with the input cut into
// pieces as each configuration asks. alg_test_hash splits the vectors into an unkeyed and a keyed
// group; __alg_test_hash allocates the transforms and buffers for one group, and test_hash_vec
// takes each vector through all configurations. The shash and ahash testers both lay out the
// message with build_hash_sglist and end in check_hash_result. They share one scatterlist and one
// state buffer, which is possible because each run rebuilds or poisons what it uses.
// alg_test_crc32c adds a check of the final step alone.
static int build_hash_sglist(struct test_sglist *tsgl, const struct hash_testvec *vec,
			     const struct testvec_config *cfg, const struct test_sg_division *divs[XBUFSIZE])
{
	struct test_input input = {vec->plaintext, vec->psize};

	return build_test_sglist(tsgl, cfg->src_divs, 0, vec->psize, &input, 1, divs);
}

extern "C" {

// result must have room for digestsize plus TESTMGR_POISON_LEN bytes and be poisoned before the
// operation. With a 32-byte digest, bytes 0 to 31 are compared and the bytes from 32 on must still
// be poison. The digest is checked first, so an implementation that gets both wrong is reported
// with -EINVAL, not -EOVERFLOW.
int check_hash_result(const char *type, const u8 *result, unsigned int digestsize, const struct hash_testvec *vec,
		      const char *vec_name, const char *driver, const struct testvec_config *cfg)
{
	if (memcmp(result, vec->digest, digestsize) != 0) {
		pr_err("alg: %s: %s test failed (wrong result) on test vector %s, cfg=\"%s\"\n", type, driver,
		       vec_name, cfg->name);
		return -EINVAL;
	}
	if (!testmgr_is_poison(&result[digestsize], TESTMGR_POISON_LEN)) {
		pr_err("alg: %s: %s overran result buffer on test vector %s, cfg=\"%s\"\n", type, driver, vec_name,
		       cfg->name);
		return -EOVERFLOW;
	}
	return 0;
}

} // extern "C"

// Reports a failed step and hands err back unchanged, so that a call can be wrapped in place. The
// result area needs no check here, unlike in check_nonfinal_ahash_op, because the shash init,
// update, export and import calls are never given its address.
static int check_shash_op(const char *op, int err, const char *driver, const char *vec_name,
			  const struct testvec_config *cfg)
{
	if (err)
		pr_err("alg: shash: %s %s() failed with err %d on test vector %s, cfg=\"%s\"\n", driver, op, err,
		       vec_name, cfg->name);
	return err;
}

extern "C" {

// Runs one vector under one configuration and returns 0 for a match, for an error the vector
// expects, and for a combination that does not apply. desc->tfm must be set beforehand, and
// hashstate must hold the state size plus TESTMGR_POISON_LEN bytes.
int test_shash_vec_cfg(const struct hash_testvec *vec, const char *vec_name, const struct testvec_config *cfg,
		       struct shash_desc *desc, struct test_sglist *tsgl, u8 *hashstate)
{
	struct crypto_shash *tfm = desc->tfm;
	const unsigned int digestsize = crypto_shash_digestsize(tfm);
	const unsigned int statesize = crypto_shash_statesize(tfm);
	const char *driver = crypto_shash_driver_name(tfm);
	const struct test_sg_division *divs[XBUFSIZE];
	u8 result[HASH_MAX_DIGESTSIZE + TESTMGR_POISON_LEN];
	int err;

	// Without a key in the vector setkey is not called, so a key set earlier on this transform
	// would still be in force. alg_test_hash prevents that by its grouping.
	if (vec->ksize) {
		err = do_setkey(crypto_shash_setkey, tfm, vec->key, vec->ksize, cfg);
		if (err) {
			// The error the vector predicts is a pass, and the run ends here since there is no
			// digest to compare.
			if (err == vec->setkey_error)
				return 0;
			pr_err("alg: shash: %s setkey failed on test vector %s; expected_error=%d, actual_error=%d, "
			       "flags=%#x\n",
			       driver, vec_name, vec->setkey_error, err, crypto_shash_get_flags(tfm));
			return err;
		}
		if (vec->setkey_error) {
			pr_err("alg: shash: %s setkey unexpectedly succeeded on test vector %s; expected_error=%d\n",
			       driver, vec_name, vec->setkey_error);
			return -EINVAL;
		}
	}

	// Rebuilt on each run. divs[i] is used below as the division that entry i of the list was made
	// from.
	err = build_hash_sglist(tsgl, vec, cfg, divs);
	if (err) {
		pr_err("alg: shash: %s: error preparing scatterlist for test vector %s, cfg=\"%s\"\n", driver,
		       vec_name, cfg->name);
		return err;
	}

	// Leftovers of an earlier run, or memory that happens to be zero, could hide an init that
	// forgets a field. Poison makes such a field show up as a wrong digest.
	testmgr_poison(shash_desc_ctx(desc), crypto_shash_descsize(tfm));
	testmgr_poison(result, digestsize + TESTMGR_POISON_LEN);

	// A vector with an expected digest error takes this branch whatever the configuration says,
	// because digest() is the one call whose error is compared with digest_error.
	if (cfg->finalization_type == FINALIZATION_TYPE_DIGEST || vec->digest_error) {
		/* One call over one buffer: a split layout has none to give. */
		if (tsgl->nents != 1)
			return 0;
		err = crypto_shash_digest(desc, (const u8 *)sg_virt(&tsgl->sgl[0]), tsgl->sgl[0].length, result);
		if (err) {
			if (err == vec->digest_error)
				return 0;
			pr_err("alg: shash: %s digest() failed on test vector %s; expected_error=%d, actual_error=%d, "
			       "cfg=\"%s\"\n",
			       driver, vec_name, vec->digest_error, err, cfg->name);
			return err;
		}
		if (vec->digest_error) {
			pr_err("alg: shash: %s digest() unexpectedly succeeded on test vector %s; expected_error=%d, "
			       "cfg=\"%s\"\n",
			       driver, vec_name, vec->digest_error, cfg->name);
			return -EINVAL;
		}
		goto result_ready;
	}

	err = check_shash_op("init", crypto_shash_init(desc), driver, vec_name, cfg);
	if (err)
		return err;
	// Three entries give update, update, finup under the finup type, and three updates followed by
	// final otherwise. With an empty list the loop does nothing and final runs straight after
	// init, even under the finup type.
	for (unsigned int i = 0; i < tsgl->nents; i++) {
		const u8 *data = (const u8 *)sg_virt(&tsgl->sgl[i]);
		unsigned int len = tsgl->sgl[i].length;

		if (i + 1 == tsgl->nents && cfg->finalization_type == FINALIZATION_TYPE_FINUP) {
			err = check_shash_op("finup", crypto_shash_finup(desc, data, len, result), driver, vec_name, cfg);
			if (err)
				return err;
			goto result_ready;
		}
		err = check_shash_op("update", crypto_shash_update(desc, data, len), driver, vec_name, cfg);
		if (err)
			return err;
		// The state makes its round trip after entry i has been hashed; the ahash variant does it
		// before entry i. When finup takes the last entry the function has already left the loop,
		// so a mark on that entry has no effect here.
		if (divs[i]->flush_type == FLUSH_TYPE_REIMPORT) {
			// Only the bytes behind the state are poisoned, as export is expected to fill the
			// rest. They reveal an export that writes more than the state size it declared.
			testmgr_poison(hashstate + statesize, TESTMGR_POISON_LEN);
			err = check_shash_op("export", crypto_shash_export(desc, hashstate), driver, vec_name, cfg);
			if (err)
				return err;
			if (!testmgr_is_poison(hashstate + statesize, TESTMGR_POISON_LEN)) {
				pr_err("alg: shash: %s export() overran state buffer on test vector %s, cfg=\"%s\"\n",
				       driver, vec_name, cfg->name);
				return -EOVERFLOW;
			}
			// Wiping the live context forces import to restore everything from hashstate.
			// Otherwise an import that did nothing would pass on the state still lying there.
			testmgr_poison(shash_desc_ctx(desc), crypto_shash_descsize(tfm));
			err = check_shash_op("import", crypto_shash_import(desc, hashstate), driver, vec_name, cfg);
			if (err)
				return err;
		}
	}
	err = check_shash_op("final", crypto_shash_final(desc, result), driver, vec_name, cfg);
	if (err)
		return err;

result_ready:
	return check_hash_result("shash", result, digestsize, vec, vec_name, driver, cfg);
}

// For steps that must not touch the digest yet. The request carries the result address from init
// on, so an implementation could use that area as scratch space; every one of the digestsize bytes
// must still be poison. An error from the step itself takes precedence.
int check_nonfinal_ahash_op(const char *op, int err, u8 *result, unsigned int digestsize, const char *driver,
			    const char *vec_name, const struct testvec_config *cfg)
{
	if (err) {
		pr_err("alg: ahash: %s %s() failed with err %d on test vector %s, cfg=\"%s\"\n", driver, op, err,
		       vec_name, cfg->name);
		return err;
	}
	if (!testmgr_is_poison(result, digestsize)) {
		pr_err("alg: ahash: %s %s() used result buffer on test vector %s, cfg=\"%s\"\n", driver, op, vec_name,
		       cfg->name);
		return -EINVAL;
	}
	return 0;
}

// The ahash counterpart of test_shash_vec_cfg, with the same return values and the same demand on
// hashstate. Each operation is waited for before the next begins, so the single request and wait
// object can be used again and again.
int test_ahash_vec_cfg(const struct hash_testvec *vec, const char *vec_name, const struct testvec_config *cfg,
		       struct ahash_request *req, struct test_sglist *tsgl, u8 *hashstate)
{
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);
	const unsigned int digestsize = crypto_ahash_digestsize(tfm);
	const unsigned int statesize = crypto_ahash_statesize(tfm);
	const char *driver = crypto_ahash_driver_name(tfm);
	const u32 req_flags = CRYPTO_TFM_REQ_MAY_BACKLOG | cfg->req_flags;
	const struct test_sg_division *divs[XBUFSIZE];
	DECLARE_CRYPTO_WAIT(wait);
	struct scatterlist *pending_sgl;
	unsigned int pending_len;
	u8 result[HASH_MAX_DIGESTSIZE + TESTMGR_POISON_LEN];
	int err;

	if (vec->ksize) {
		err = do_setkey(crypto_ahash_setkey, tfm, vec->key, vec->ksize, cfg);
		if (err) {
			if (err == vec->setkey_error)
				return 0;
			pr_err("alg: ahash: %s setkey failed on test vector %s; expected_error=%d, actual_error=%d, "
			       "flags=%#x\n",
			       driver, vec_name, vec->setkey_error, err, crypto_ahash_get_flags(tfm));
			return err;
		}
		if (vec->setkey_error) {
			pr_err("alg: ahash: %s setkey unexpectedly succeeded on test vector %s; expected_error=%d\n",
			       driver, vec_name, vec->setkey_error);
			return -EINVAL;
		}
	}

	err = build_hash_sglist(tsgl, vec, cfg, divs);
	if (err) {
		pr_err("alg: ahash: %s: error preparing scatterlist for test vector %s, cfg=\"%s\"\n", driver,
		       vec_name, cfg->name);
		return err;
	}

	// The request context holds the running hash state here, so it gets the poison that the
	// descriptor context gets on the shash side.
	testmgr_poison(ahash_request_ctx(req), crypto_ahash_reqsize(tfm));
	testmgr_poison(result, digestsize + TESTMGR_POISON_LEN);

	if (cfg->finalization_type == FINALIZATION_TYPE_DIGEST || vec->digest_error) {
		/* The whole list in one call, however many entries. */
		ahash_request_set_callback(req, req_flags, crypto_req_done, &wait);
		ahash_request_set_crypt(req, tsgl->sgl, result, vec->psize);
		err = crypto_wait_req(crypto_ahash_digest(req), &wait);
		if (err) {
			if (err == vec->digest_error)
				return 0;
			pr_err("alg: ahash: %s digest() failed on test vector %s; expected_error=%d, actual_error=%d, "
			       "cfg=\"%s\"\n",
			       driver, vec_name, vec->digest_error, err, cfg->name);
			return err;
		}
		if (vec->digest_error) {
			pr_err("alg: ahash: %s digest() unexpectedly succeeded on test vector %s; expected_error=%d, "
			       "cfg=\"%s\"\n",
			       driver, vec_name, vec->digest_error, cfg->name);
			return -EINVAL;
		}
		goto result_ready;
	}

	ahash_request_set_callback(req, req_flags, crypto_req_done, &wait);
	// init takes no data, yet the result address is set already, which lets the check below catch
	// an init that writes to it.
	ahash_request_set_crypt(req, nullptr, result, 0);
	err = crypto_wait_req(crypto_ahash_init(req), &wait);
	err = check_nonfinal_ahash_op("init", err, result, digestsize, driver, vec_name, cfg);
	if (err)
		return err;

	/* The data waits in a pending range until a division flushes it. */
	pending_sgl = nullptr;
	// With entries of 10, 20 and 5 bytes and a flush mark on the third, the first two collect to
	// 30. At the third, an update over those 30 bytes is sent, the range restarts with 5, and
	// those 5 are left for the code after the loop.
	pending_len = 0;
	for (unsigned int i = 0; i < tsgl->nents; i++) {
		// A mark on the very first entry finds nothing pending, and no empty update is sent for
		// it.
		if (divs[i]->flush_type != FLUSH_TYPE_NONE && pending_sgl) {
			ahash_request_set_callback(req, req_flags, crypto_req_done, &wait);
			ahash_request_set_crypt(req, pending_sgl, result, pending_len);
			err = crypto_wait_req(crypto_ahash_update(req), &wait);
			err = check_nonfinal_ahash_op("update", err, result, digestsize, driver, vec_name, cfg);
			if (err)
				return err;
			pending_sgl = nullptr;
			pending_len = 0;
		}
		// Comes after the flush, so that the exported state covers all entries before this one.
		// Only then does entry i join the new range.
		if (divs[i]->flush_type == FLUSH_TYPE_REIMPORT) {
			testmgr_poison(hashstate + statesize, TESTMGR_POISON_LEN);
			err = crypto_ahash_export(req, hashstate);
			err = check_nonfinal_ahash_op("export", err, result, digestsize, driver, vec_name, cfg);
			if (err)
				return err;
			if (!testmgr_is_poison(hashstate + statesize, TESTMGR_POISON_LEN)) {
				pr_err("alg: ahash: %s export() overran state buffer on test vector %s, cfg=\"%s\"\n",
				       driver, vec_name, cfg->name);
				return -EOVERFLOW;
			}
			// As with shash, the old state is destroyed so that import has to rebuild it from
			// hashstate alone.
			testmgr_poison(ahash_request_ctx(req), crypto_ahash_reqsize(tfm));
			err = crypto_ahash_import(req, hashstate);
			err = check_nonfinal_ahash_op("import", err, result, digestsize, driver, vec_name, cfg);
			if (err)
				return err;
		}
		// The range is a pointer to its first entry plus a byte count. Entries lie next to each
		// other in the list, so adding lengths is enough to extend it.
		if (!pending_sgl)
			pending_sgl = &tsgl->sgl[i];
		pending_len += tsgl->sgl[i].length;
	}

	// The last entry is always still pending at this point, because the loop adds an entry after
	// any flush. For an empty list the source is null and the length 0, and the calls below run
	// over no data.
	ahash_request_set_callback(req, req_flags, crypto_req_done, &wait);
	ahash_request_set_crypt(req, pending_sgl, result, pending_len);
	// The final type sends the rest as an update and then finishes; finup does both in one call.
	// The digest type has left the function earlier, so the else branch is for finup.
	if (cfg->finalization_type == FINALIZATION_TYPE_FINAL) {
		err = crypto_wait_req(crypto_ahash_update(req), &wait);
		err = check_nonfinal_ahash_op("update", err, result, digestsize, driver, vec_name, cfg);
		if (err)
			return err;
		// The update before this was the last step checked for an untouched result area. From here
		// on the digest belongs there, and check_hash_result looks only for bytes written past it.
		err = crypto_wait_req(crypto_ahash_final(req), &wait);
		if (err) {
			pr_err("alg: ahash: %s final() failed with err %d on test vector %s, cfg=\"%s\"\n", driver, err,
			       vec_name, cfg->name);
			return err;
		}
	} else {
		err = crypto_wait_req(crypto_ahash_finup(req), &wait);
		if (err) {
			pr_err("alg: ahash: %s finup() failed with err %d on test vector %s, cfg=\"%s\"\n", driver, err,
			       vec_name, cfg->name);
			return err;
		}
	}

result_ready:
	return check_hash_result("ahash", result, digestsize, vec, vec_name, driver, cfg);
}

} // extern "C"

// Each configuration runs through shash first, if desc is not null, and then through ahash. The
// first failure ends the vector, so later configurations are not tried.
static int test_hash_vec(const struct hash_testvec *vec, unsigned int vec_num, struct ahash_request *req,
			 struct shash_desc *desc, struct test_sglist *tsgl, u8 *hashstate)
{
	char vec_name[16];
	int err;

	// The number counts within the group given to __alg_test_hash, so the first keyed vector is
	// reported as 0 just like the first unkeyed one. A 32-bit value has at most ten digits, which
	// fits the 16 bytes.
	sprintf(vec_name, "%u", vec_num);
	for (unsigned int i = 0; i < HASH_TESTVEC_CONFIGS; i++) {
		if (desc) {
			err = test_shash_vec_cfg(vec, vec_name, &default_hash_testvec_configs[i], desc, tsgl, hashstate);
			if (err)
				return err;
		}
		err = test_ahash_vec_cfg(vec, vec_name, &default_hash_testvec_configs[i], req, tsgl, hashstate);
		if (err)
			return err;
	}
	return 0;
}

/* The synchronous interface too, when the implementation has it. */
static int alloc_shash(const char *driver, u32 type, u32 mask, struct crypto_shash **tfm_ret,
		       struct shash_desc **desc_ret)
{
	struct crypto_shash *tfm = crypto_alloc_shash(driver, type, mask);
	struct shash_desc *desc;

	if (IS_ERR(tfm)) {
		// Returns success with both outputs untouched. The caller starts them as null, and the
		// null desc is what makes test_hash_vec skip the shash runs.
		if (PTR_ERR(tfm) == -ENOENT)
			return 0;
		pr_err("alg: hash: failed to allocate shash transform for %s: %ld\n", driver, PTR_ERR(tfm));
		return (int)PTR_ERR(tfm);
	}
	// The descriptor's context follows the structure directly, so one allocation of both sizes
	// holds the pair.
	desc = (struct shash_desc *)kmalloc(sizeof(*desc) + crypto_shash_descsize(tfm), GFP_KERNEL);
	if (!desc) {
		crypto_free_shash(tfm);
		return -ENOMEM;
	}
	desc->tfm = tfm;
	*tfm_ret = tfm;
	*desc_ret = desc;
	return 0;
}

extern "C" {

// Tests one group of vectors on transforms of its own and returns the first error, or 0 when the
// implementation does not exist. Everything it allocates is released at out, on success as well as
// on failure.
int __alg_test_hash(const struct hash_testvec *vecs, unsigned int num_vecs, const char *driver, u32 type,
		    u32 mask)
{
	struct crypto_ahash *atfm = nullptr;
	struct ahash_request *req = nullptr;
	struct crypto_shash *stfm = nullptr;
	struct shash_desc *desc = nullptr;
	struct test_sglist *tsgl = nullptr;
	u8 *hashstate = nullptr;
	unsigned int statesize;
	int err;

	atfm = crypto_alloc_ahash(driver, type, mask);
	if (IS_ERR(atfm)) {
		if (PTR_ERR(atfm) == -ENOENT)
			return 0;
		pr_err("alg: hash: failed to allocate transform for %s: %ld\n", driver, PTR_ERR(atfm));
		return (int)PTR_ERR(atfm);
	}
	// Replaces the requested name by that of the implementation actually found, so alloc_shash
	// below asks for the same one and the messages name it.
	driver = crypto_ahash_driver_name(atfm);

	req = ahash_request_alloc(atfm, GFP_KERNEL);
	if (!req) {
		pr_err("alg: hash: failed to allocate request for %s\n", driver);
		err = -ENOMEM;
		goto out;
	}

	err = alloc_shash(driver, type, mask, &stfm, &desc);
	if (err)
		goto out;

	tsgl = (struct test_sglist *)kmalloc(sizeof(*tsgl), GFP_KERNEL);
	// A list whose setup failed must not reach destroy_test_sglist, so it is freed here and the
	// pointer cleared, which makes the cleanup pass over it.
	if (!tsgl || init_test_sglist(tsgl) != 0) {
		pr_err("alg: hash: failed to allocate test buffers for %s\n", driver);
		kfree(tsgl);
		tsgl = nullptr;
		err = -ENOMEM;
		goto out;
	}

	// One buffer serves both interfaces, so it takes the larger state. With 104 and 112 bytes it
	// is 112 plus the poison tail, and each tester puts its poison at its own state size.
	statesize = crypto_ahash_statesize(atfm);
	if (stfm)
		statesize = max(statesize, crypto_shash_statesize(stfm));
	hashstate = (u8 *)kmalloc(statesize + TESTMGR_POISON_LEN, GFP_KERNEL);
	if (!hashstate) {
		pr_err("alg: hash: failed to allocate hash state buffer for %s\n", driver);
		err = -ENOMEM;
		goto out;
	}

	for (unsigned int i = 0; i < num_vecs; i++) {
		// The fips_skip mark counts only while FIPS mode is on; otherwise the vector runs like the
		// others.
		if (fips_enabled && vecs[i].fips_skip)
			continue;
		err = test_hash_vec(&vecs[i], i, req, desc, tsgl, hashstate);
		if (err)
			goto out;
		// One vector means many hash operations, so the CPU is offered to other tasks between
		// vectors.
		cond_resched();
	}
	err = 0;
// The descriptor goes before its shash transform and the request before its ahash transform, since
// each was sized and set up for that transform.
out:
	kfree(hashstate);
	if (tsgl) {
		destroy_test_sglist(tsgl);
		kfree(tsgl);
	}
	kfree(desc);
	crypto_free_shash(stfm);
	ahash_request_free(req);
	crypto_free_ahash(atfm);
	return err;
}

int alg_test_hash(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	const struct hash_testvec *vecs = desc->suite.hash.vecs;
	unsigned int count = desc->suite.hash.count;
	unsigned int nr_unkeyed, nr_keyed;
	int err = 0;

	if (!count)
		return 0;

	/* The unkeyed vectors come first: each group opens its own
	 * transforms, so the keyed group starts without a key. */
	for (nr_unkeyed = 0; nr_unkeyed < count; nr_unkeyed++) {
		if (vecs[nr_unkeyed].ksize)
			break;
	}
	// Key sizes 0, 0, 16, 16 give two unkeyed and two keyed vectors. Sizes 0, 16, 0 stop at the
	// third one with -EINVAL, because it would run on a transform that still holds a key.
	for (nr_keyed = 0; nr_unkeyed + nr_keyed < count; nr_keyed++) {
		if (!vecs[nr_unkeyed + nr_keyed].ksize) {
			pr_err("alg: hash: test vectors for %s out of order, unkeyed ones must come first\n", desc->alg);
			return -EINVAL;
		}
	}

	if (nr_unkeyed) {
		err = __alg_test_hash(vecs, nr_unkeyed, driver, type, mask);
		vecs += nr_unkeyed;
	}
	if (!err && nr_keyed)
		err = __alg_test_hash(vecs, nr_keyed, driver, type, mask);
	return err;
}

// Runs the ordinary vectors first and goes on only if they pass. The extra check needs a shash
// transform; where there is none, the vectors alone decide.
int alg_test_crc32c(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	struct crypto_shash *tfm;
	__le32 val;
	int err;

	err = alg_test_hash(desc, driver, type, mask);
	if (err)
		return err;

	tfm = crypto_alloc_shash(driver, type, mask);
	if (IS_ERR(tfm)) {
		if (PTR_ERR(tfm) == -ENOENT)
			return 0;
		pr_err("alg: crc32c: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
		return (int)PTR_ERR(tfm);
	}
	driver = crypto_shash_driver_name(tfm);

	/* final() over a register set by hand: the complement, stored
	 * little-endian. */
	{
		// init is left out on purpose: the first word of the context is written directly, so the
		// outcome depends on final alone.
		SHASH_DESC_ON_STACK(shash, tfm);
		u32 *ctx = (u32 *)shash_desc_ctx(shash);

		shash->tfm = tfm;
		*ctx = 0x191121f7;
		// Complementing 0x191121f7 gives 0xe6eede08, so val must hold the bytes 08 de ee e6 in
		// this order on any CPU. That is why the comparison goes through cpu_to_le32.
		err = crypto_shash_final(shash, (u8 *)&val);
		if (err) {
			pr_err("alg: crc32c: Operation failed for %s: %d\n", driver, err);
		} else if (val != cpu_to_le32(0xe6eede08)) {
			pr_err("alg: crc32c: Test failed for %s: %u\n", driver, le32_to_cpu(val));
			err = -EINVAL;
		}
	}
	crypto_free_shash(tfm);
	return err;
}

} // extern "C"
