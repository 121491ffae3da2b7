// "jitterentropy_rng": the jitter entropy collector behind the random
// number generator interface, conditioned with SHA3-256. Each transform
// owns one collector and its pool hash; the DRBG mixes its output into
// every seed.
#include <arch/msr.h>
#include <crypto/hash.h>
#include <crypto/rng.h>
#include <korvu/err.h>
#include <korvu/fips.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/mutex.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/timekeeping.h>

#include <crypto/utils.h>

#include "jitterentropy.h"

// Gives the collector its memory, clock and hash operations, and offers it as a random number
// generator algorithm. Registration happens only if a boot-time trial of the timer passes. Each
// transform then builds its state in a fixed order: conditioning hash, initialised pool
// descriptor, and last the collector, which keeps a pointer to that descriptor. Requests run under
// the transform's mutex, because measuring changes both collector and pool.
#define JENT_CONDITIONING_HASH "sha3-256-generic"

struct jitterentropy {
	struct mutex jent_lock;
	struct rand_data *entropy_collector;
	struct crypto_shash *tfm;
	struct shash_desc *sdesc;
};

extern "C" {

void *jent_kvzalloc(unsigned int len) { return kvzalloc(len, GFP_KERNEL); }

void jent_kvzfree(void *ptr, unsigned int len)
{
	// The pointer is null for a collector built with JENT_DISABLE_MEMORY_ACCESS, and wiping would
	// write through it.
	if (ptr)
		memzero_explicit(ptr, len);
	kvfree(ptr);
}

void *jent_zalloc(unsigned int len) { return kzalloc(len, GFP_KERNEL); }

void jent_zfree(void *ptr) { kfree_sensitive(ptr); }

// The time-stamp counter; the monotonic clock only where it reads 0.
void jent_get_nstime(u64 *out)
{
	u64 tmp = rdtsc();

	// jent_entropy_init takes a zero time stamp as a missing timer and fails.
	if (!tmp)
		tmp = ktime_get_ns();
	*out = tmp;
}

// hash_loop_cnt rounds of intermediary = H(intermediary || addtl), part
// of the timed work; the intermediary then stirs the pool, followed by
// the delta (zeros when stuck, so every measurement feeds as much).
int jent_hash_time(void *hash_state, u64 time, u8 *addtl, unsigned int addtl_len, u64 hash_loop_cnt,
		   unsigned int stuck)
{
	struct shash_desc *hash_state_desc = (struct shash_desc *)hash_state;
	// A second descriptor on the same transform, so the timed rounds leave the pool's running
	// state alone.
	SHASH_DESC_ON_STACK(desc, hash_state_desc->tfm);
	u8 intermediary[JENT_BLOCK_SIZE] = {};
	int err;

	desc->tfm = hash_state_desc->tfm;
	// Each round writes a whole digest into intermediary, so a larger digest would overrun it and
	// a smaller one would leave part of it unchanged.
	if (sizeof(intermediary) != crypto_shash_digestsize(desc->tfm)) {
		pr_warn_ratelimited("Unexpected digest size\n");
		return -EINVAL;
	}
	for (u64 j = 0; j < hash_loop_cnt; j++) {
		err = crypto_shash_init(desc) ?: crypto_shash_update(desc, intermediary, sizeof(intermediary)) ?:
		      crypto_shash_finup(desc, addtl, addtl_len, intermediary);
		if (err)
			goto err;
	}
	err = crypto_shash_update(hash_state_desc, intermediary, sizeof(intermediary));
	if (err)
		goto err;
	if (stuck)
		time = 0;
	err = crypto_shash_update(hash_state_desc, (u8 *)&time, sizeof(time));
// Success falls through to here too, so both working copies are wiped on either path. After an
// error jent_measure_jitter counts the measurement as stuck.
err:
	shash_desc_zero(desc);
	memzero_explicit(intermediary, sizeof(intermediary));
	return err;
}

// The pool's value as a block, fed back into the restarted pool.
int jent_read_random_block(void *hash_state, char *dst, unsigned int dst_len)
{
	struct shash_desc *hash_state_desc = (struct shash_desc *)hash_state;
	u8 jent_block[JENT_BLOCK_SIZE];
	// Finalising ends the pool's hash, so it must be initialised again before the block can go
	// back in. The first error stops the chain and leaves dst untouched.
	int ret = crypto_shash_final(hash_state_desc, jent_block) ?: crypto_shash_init(hash_state_desc) ?:
		  crypto_shash_update(hash_state_desc, jent_block, sizeof(jent_block));

	// The last block of a request may be cut short: 40 bytes take 32 from one block and 8 from the
	// next.
	if (!ret && dst_len)
		memcpy(dst, jent_block, min(dst_len, (unsigned int)sizeof(jent_block)));
	memzero_explicit(jent_block, sizeof(jent_block));
	return ret;
}

// Also the error path of jent_kcapi_init, so any member may still be null; this relies on the
// context starting out zeroed.
void jent_kcapi_cleanup(struct crypto_tfm *tfm)
{
	struct jitterentropy *rng = (struct jitterentropy *)crypto_tfm_ctx(tfm);

	mutex_lock(&rng->jent_lock);
	// The descriptor goes before the transform it points to. The collector can go last because
	// freeing it does not touch the pool.
	if (rng->sdesc) {
		shash_desc_zero(rng->sdesc);
		kfree(rng->sdesc);
	}
	rng->sdesc = nullptr;
	if (rng->tfm)
		crypto_free_shash(rng->tfm);
	rng->tfm = nullptr;
	if (rng->entropy_collector)
		jent_entropy_collector_free(rng->entropy_collector);
	rng->entropy_collector = nullptr;
	mutex_unlock(&rng->jent_lock);
}

int jent_kcapi_init(struct crypto_tfm *tfm)
{
	struct jitterentropy *rng = (struct jitterentropy *)crypto_tfm_ctx(tfm);
	struct crypto_shash *hash;
	struct shash_desc *sdesc;
	int ret = 0;

	mutex_init(&rng->jent_lock);
	hash = crypto_alloc_shash(JENT_CONDITIONING_HASH, 0, 0);
	if (IS_ERR(hash)) {
		pr_err("Cannot allocate conditioning digest\n");
		return (int)PTR_ERR(hash);
	}
	// Stored only after the error check, so cleanup cannot mistake an error pointer for a
	// transform.
	rng->tfm = hash;

	sdesc = (struct shash_desc *)kmalloc(sizeof(*sdesc) + crypto_shash_descsize(hash), GFP_KERNEL);
	if (!sdesc) {
		ret = -ENOMEM;
		goto err;
	}
	sdesc->tfm = hash;
	// Must come before the collector is allocated, since that call already hashes measurements
	// into the pool.
	crypto_shash_init(sdesc);
	rng->sdesc = sdesc;

	// An oversampling rate of 3 means 256 * 3 = 768 unstuck measurements per block, or (256 + 64)
	// * 3 = 960 in FIPS mode, and a repetition failure after 90 stuck ones in a row.
	rng->entropy_collector = jent_entropy_collector_alloc(3, 0, sdesc);
	if (!rng->entropy_collector) {
		ret = -ENOMEM;
		goto err;
	}
	return 0;
err:
	jent_kcapi_cleanup(tfm);
	return ret;
}

int jent_kcapi_random(struct crypto_rng *tfm, const u8 *src, unsigned int slen, u8 *rdata, unsigned int dlen)
{
	struct jitterentropy *rng = (struct jitterentropy *)crypto_rng_ctx(tfm);
	int ret;

	mutex_lock(&rng->jent_lock);
	ret = jent_read_entropy(rng->entropy_collector, rdata, dlen);
	if (ret == -3) {
		// Only FIPS mode reports health results.
		panic("Jitter RNG permanent health test failure\n");
	} else if (ret == -2) {
		// jent_read_entropy has already reset the tests, so the caller may try again. Earlier
		// blocks may already be in rdata, but the request is not complete.
		pr_warn_ratelimited("Reset Jitter RNG due to intermittent health test failure\n");
		ret = -EAGAIN;
	} else if (ret == -1) {
		ret = -EINVAL;
	}
	mutex_unlock(&rng->jent_lock);
	return ret;
}

// Output comes from timing alone, so a seed is accepted and ignored.
int jent_kcapi_reset(struct crypto_rng *tfm, const u8 *seed, unsigned int slen) { return 0; }

} // extern "C"

static struct rng_alg jent_alg = {
	.generate = jent_kcapi_random,
	.seed = jent_kcapi_reset,
	.seedsize = 0,
	.base =
		{
			.cra_ctxsize = sizeof(struct jitterentropy),
			.cra_priority = 100,
			.cra_name = "jitterentropy_rng",
			.cra_driver_name = "jitterentropy_rng",
			.cra_init = jent_kcapi_init,
			.cra_exit = jent_kcapi_cleanup,
		},
};

// The start-up test decides whether this machine's timer can serve.
int __init jent_mod_init(void)
{
	struct crypto_shash *tfm;
	int ret;

	tfm = crypto_alloc_shash(JENT_CONDITIONING_HASH, 0, 0);
	if (IS_ERR(tfm))
		return (int)PTR_ERR(tfm);
	{
		SHASH_DESC_ON_STACK(desc, tfm);

		desc->tfm = tfm;
		crypto_shash_init(desc);
		// Uses the same rate and flags as jent_kcapi_init. With no collector passed in, the test
		// builds one and frees it before returning, so nothing keeps a pointer to this stack
		// descriptor.
		ret = jent_entropy_init(3, 0, desc, nullptr);
		shash_desc_zero(desc);
	}
	crypto_free_shash(tfm);
	if (ret) {
		// A rejected timer stops a FIPS boot; otherwise the system runs on without this algorithm.
		if (fips_enabled)
			panic("jitterentropy: Initialization failed with host not compliant with requirements: %d\n",
			      ret);
		pr_info("jitterentropy: Initialization failed with host not compliant with requirements: %d\n", ret);
		return -EFAULT;
	}
	return crypto_register_rng(&jent_alg);
}

device_initcall(jent_mod_init);
