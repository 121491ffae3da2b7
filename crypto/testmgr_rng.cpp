// The known-answer test of the deterministic generators: an instance in
// test mode is seeded from the vector's entropy and personalisation, then
// generates twice with additional input (a generator with prediction
// resistance takes fresh test entropy before each), and the second output
// must be the expected one.
#include <crypto/drbg.h>
#include <crypto/rng.h>
#include <korvu/err.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "testmgr.h"

// Feeds random generators fixed input and compares their output with known answers. alg_test_drbg
// opens a new transform for each vector through drbg_cavs_test, so nothing carries over between
// vectors; alg_test_cprng opens one transform, which test_cprng resets for each vector. In both
// cases the seed material must be in place before the reset, and the reset must come before any
// output is drawn. Repeated requests write over the same buffer, so an earlier output counts only
// through its effect on the generator's state.
static int drbg_cavs_test(const struct drbg_testvec *test, int pr, const char *driver, u32 type, u32 mask)
{
	struct crypto_rng *drng;
	struct drbg_string addtl, pers, testentropy;
	unsigned char *buf;
	int ret;

	buf = (unsigned char *)kzalloc(test->expectedlen, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;

	drng = crypto_alloc_rng(driver, type, mask);
	if (IS_ERR(drng)) {
		ret = (int)PTR_ERR(drng);
		if (ret != -ENOENT)
			printk(KERN_ERR "alg: drbg: could not allocate DRNG handle for %s\n", driver);
		// Freed here and not through outbuf, where the error pointer would be passed to
		// crypto_free_rng as if it were a transform.
		kfree_sensitive(buf);
		return ret;
	}

	drbg_string_fill(&testentropy, test->entropy, test->entropylen);
	drbg_string_fill(&pers, test->pers, test->perslen);
	crypto_rng_set_entropy(drng, testentropy.buf, (unsigned int)testentropy.len);
	ret = crypto_rng_reset(drng, pers.buf, (unsigned int)pers.len);
	if (ret) {
		printk(KERN_ERR "alg: drbg: Failed to reset rng\n");
		goto outbuf;
	}

	drbg_string_fill(&addtl, test->addtla, test->addtllen);
	// Test entropy for the reseed must be handed over before the generate call that consumes it,
	// and again with the second value before the next call.
	if (pr)
		crypto_rng_set_entropy(drng, test->entpra, (unsigned int)test->entprlen);
	ret = crypto_rng_generate(drng, addtl.buf, (unsigned int)addtl.len, buf, (unsigned int)test->expectedlen);
	if (ret < 0) {
		printk(KERN_ERR "alg: drbg: could not obtain random data for driver %s\n", driver);
		goto outbuf;
	}

	drbg_string_fill(&addtl, test->addtlb, test->addtllen);
	if (pr)
		crypto_rng_set_entropy(drng, test->entprb, (unsigned int)test->entprlen);
	ret = crypto_rng_generate(drng, addtl.buf, (unsigned int)addtl.len, buf, (unsigned int)test->expectedlen);
	if (ret < 0) {
		printk(KERN_ERR "alg: drbg: could not obtain random data for driver %s\n", driver);
		goto outbuf;
	}

	// The result may be positive or negative and is not an error code; alg_test_drbg turns any
	// nonzero value into -EINVAL.
	ret = memcmp(test->expected, buf, test->expectedlen);

outbuf:
	crypto_free_rng(drng);
	kfree_sensitive(buf);
	return ret;
}

extern "C" int alg_test_drbg(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	const struct drbg_testvec *template_ = desc->suite.drbg.vecs;
	unsigned int tcount = desc->suite.drbg.count;
	// Prediction resistance is read off the driver name: exactly the first 8 characters are
	// compared, so the name must start with drbg_pr_.
	int pr = !memcmp(driver, "drbg_pr_", 8);

	for (unsigned int i = 0; i < tcount; i++) {
		if (drbg_cavs_test(&template_[i], pr, driver, type, mask)) {
			printk(KERN_ERR "alg: drbg: Test %d failed for %s\n", i, driver);
			return -EINVAL;
		}
	}
	return 0;
}

// The seeded generators' known answer: reset with the vector's seed, then
// loops requests of rlen bytes into the same result, whose last contents
// must be the expected ones.
static int test_cprng(struct crypto_rng *tfm, const struct cprng_testvec *template_, unsigned int tcount)
{
	const char *algo = crypto_tfm_alg_driver_name(crypto_rng_tfm(tfm));
	int err = 0, j, seedsize;
	u8 *seed;
	char result[32];

	// The transform dictates the seed length, and reset is given that full length. The three parts
	// copied below must fit in it together.
	seedsize = crypto_rng_seedsize(tfm);
	seed = (u8 *)kmalloc(seedsize, GFP_KERNEL);
	if (!seed) {
		printk(KERN_ERR "alg: cprng: Failed to allocate seed space for %s\n", algo);
		return -ENOMEM;
	}

	for (unsigned int i = 0; i < tcount; i++) {
		const struct cprng_testvec *v = &template_[i];

		memset(result, 0, sizeof(result));
		// The parts lie back to back. With lengths of 16 each, key starts at offset 16 and dt at
		// 32, and 48 bytes are filled.
		memcpy(seed, v->v, v->vlen);
		memcpy(seed + v->vlen, v->key, v->klen);
		memcpy(seed + v->vlen + v->klen, v->dt, v->dtlen);

		err = crypto_rng_reset(tfm, seed, seedsize);
		if (err) {
			printk(KERN_ERR "alg: cprng: Failed to reset rng for %s\n", algo);
			break;
		}

		// Each round replaces the previous rlen bytes, and rlen must not exceed the 32 bytes of
		// result. With loops at 0 the zeros from the memset are what gets compared.
		for (j = 0; j < v->loops; j++) {
			err = crypto_rng_get_bytes(tfm, (u8 *)result, v->rlen);
			if (err < 0) {
				printk(KERN_ERR "alg: cprng: Failed to obtain the correct amount of random data for %s (requested %d)\n",
				       algo, v->rlen);
				goto out;
			}
		}

		// memcmp gives only a sign, so a mismatch is turned into -EINVAL before it can leave as an
		// error code.
		err = memcmp(result, v->result, v->rlen);
		if (err) {
			printk(KERN_ERR "alg: cprng: Test %d failed for %s\n", i, algo);
			hexdump((const unsigned char *)result, v->rlen);
			err = -EINVAL;
			goto out;
		}
	}

out:
	kfree(seed);
	return err;
}

// A missing implementation passes with 0. Otherwise the transform is freed here after the last
// vector, whatever test_cprng returns.
extern "C" int alg_test_cprng(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask)
{
	struct crypto_rng *rng;
	int err;

	rng = crypto_alloc_rng(driver, type, mask);
	if (IS_ERR(rng)) {
		if (PTR_ERR(rng) == -ENOENT)
			return 0;
		printk(KERN_ERR "alg: cprng: Failed to load transform for %s: %ld\n", driver, PTR_ERR(rng));
		return (int)PTR_ERR(rng);
	}
	err = test_cprng(rng, desc->suite.cprng.vecs, desc->suite.cprng.count);
	crypto_free_rng(rng);
	return err;
}
