// The DRBG instances behind "stdrng": nine cores (CTR, Hash and HMAC
// constructions at three strengths or backends), each registered with and
// without prediction resistance. This file is the instance life cycle:
// where seed material comes from (the kernel's pool, the jitter source
// when there is one, or test entropy installed by the self-tests), when an
// instance reseeds, the continuous test of FIPS mode and the request
// limits. The mechanisms themselves are in drbg_mechanisms.cpp.
//
// Every buffer that held seed material or state is wiped before it is
// freed or goes out of scope.
#include <crypto/drbg.h>
#include <crypto/utils.h>
#include <korvu/bug.h>
#include <korvu/fips.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/random.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

// Serves random bytes from a seeded state. A seed call turns the driver name into an index into
// this table; the first one also allocates the state and picks the mechanism, later ones only
// reseed. A request is cut into chunks, and for each chunk drbg_generate decides from seed state,
// counter and age whether to reseed, then hands over to d_ops, all under drbg_mutex. A null core
// marks an instance without state, so requests before the first seed fail. Table order matters:
// later entries get a higher priority.
extern "C" const struct drbg_core drbg_cores[9] = {
	{
		.flags = DRBG_CTR | DRBG_STRENGTH128,
		.statelen = 32,
		.blocklen_bytes = 16,
		.cra_name = "ctr_aes128",
		.backend_cra_name = "aes",
	},
	{
		.flags = DRBG_CTR | DRBG_STRENGTH192,
		.statelen = 40,
		.blocklen_bytes = 16,
		.cra_name = "ctr_aes192",
		.backend_cra_name = "aes",
	},
	{
		.flags = DRBG_CTR | DRBG_STRENGTH256,
		.statelen = 48,
		.blocklen_bytes = 16,
		.cra_name = "ctr_aes256",
		.backend_cra_name = "aes",
	},
	{
		.flags = DRBG_HASH | DRBG_STRENGTH256,
		.statelen = 111,
		.blocklen_bytes = 48,
		.cra_name = "sha384",
		.backend_cra_name = "sha384",
	},
	{
		.flags = DRBG_HASH | DRBG_STRENGTH256,
		.statelen = 111,
		.blocklen_bytes = 64,
		.cra_name = "sha512",
		.backend_cra_name = "sha512",
	},
	{
		.flags = DRBG_HASH | DRBG_STRENGTH256,
		.statelen = 55,
		.blocklen_bytes = 32,
		.cra_name = "sha256",
		.backend_cra_name = "sha256",
	},
	{
		.flags = DRBG_HMAC | DRBG_STRENGTH256,
		.statelen = 48,
		.blocklen_bytes = 48,
		.cra_name = "hmac_sha384",
		.backend_cra_name = "hmac(sha384)",
	},
	{
		.flags = DRBG_HMAC | DRBG_STRENGTH256,
		.statelen = 32,
		.blocklen_bytes = 32,
		.cra_name = "hmac_sha256",
		.backend_cra_name = "hmac(sha256)",
	},
	{
		.flags = DRBG_HMAC | DRBG_STRENGTH256,
		.statelen = 64,
		.blocklen_bytes = 64,
		.cra_name = "hmac_sha512",
		.backend_cra_name = "hmac(sha512)",
	},
};

/* A partly seeded instance reseeds after this many requests. */
#define DRBG_PARTIAL_RESEED_THRESHOLD 50
/* A fully seeded one takes fresh pool bytes at least this often. */
#define DRBG_RESEED_INTERVAL (300 * HZ)

static struct rng_alg drbg_algs[18];

/* Test mode: the self-tests installed entropy of their own. A fresh
 * state's link is all zero; a filled string's is initialised. */
static bool drbg_test_mode(struct drbg_state *drbg) { return drbg->test_data.list.next != nullptr; }

/* Caller holds drbg_mutex. Outside FIPS mode and in test mode nothing
 * is checked; otherwise two equal entropy blocks in a row are fatal, and
 * the very first block is only remembered. */
static int drbg_fips_continuous_test(struct drbg_state *drbg, const unsigned char *entropy)
{
	// Only this many bytes are compared, which is also the size of prev. A first seed draws more,
	// 48 bytes at a strength of 32, and the rest is not looked at.
	unsigned short entropylen = drbg_sec_strength(drbg->core->flags);

	if (!fips_enabled || drbg_test_mode(drbg))
		return 0;
	if (!drbg->fips_primed) {
		memcpy(drbg->prev, entropy, entropylen);
		drbg->fips_primed = true;
		// Makes drbg_get_pool_bytes draw again, so the remembered block serves as the reference
		// and is not itself used as seed.
		return -EAGAIN;
	}
	if (!memcmp(drbg->prev, entropy, entropylen))
		panic("DRBG continuous self test failed\n");
	memcpy(drbg->prev, entropy, entropylen);
	return 0;
}

// To be called only after a successful update. The counter starts at 1 and drbg_generate reseeds
// once the threshold is below it: with a threshold of 50, the requests that find 1 to 50 are
// served and the one that finds 51 reseeds first.
static void __drbg_seed(struct drbg_state *drbg, enum drbg_seed_state new_seed_state)
{
	drbg->seeded = new_seed_state;
	drbg->last_seed_time = jiffies;
	drbg->reseed_ctr = 1;
	drbg->reseed_threshold =
		new_seed_state == DRBG_SEED_STATE_FULL ? drbg_max_requests(drbg) : DRBG_PARTIAL_RESEED_THRESHOLD;
}

/* Fills len bytes from the kernel's pool, drawing again while the
 * continuous test asks for a fresh block. */
static void drbg_get_pool_bytes(struct drbg_state *drbg, unsigned char *buf, unsigned int len)
{
	int ret;

	do {
		get_random_bytes(buf, len);
		ret = drbg_fips_continuous_test(drbg, buf);
	} while (ret == -EAGAIN);
}

/* The cheap reseed: the pool alone, no jitter source. */
static int drbg_seed_from_random(struct drbg_state *drbg)
{
	unsigned char entropy[32] = {};
	unsigned int entropylen = drbg_sec_strength(drbg->core->flags);
	struct drbg_string data;
	LIST_HEAD(seedlist);
	int ret;

	drbg_get_pool_bytes(drbg, entropy, entropylen);
	drbg_string_fill(&data, entropy, entropylen);
	list_add_tail(&data.list, &seedlist);

	// The 1 marks a reseed, as in drbg_seed, and V and C are not cleared beforehand. On failure
	// the seed state and time stay as they were, so the next request tries again.
	ret = drbg->d_ops->update(drbg, &seedlist, 1);
	if (!ret)
		__drbg_seed(drbg, DRBG_SEED_STATE_FULL);
	memzero_explicit(entropy, entropylen);
	return ret;
}

// Feeds the entropy first, then the optional string, which drbg_generate uses for its additional
// input. The length check comes before any use of the state buffers, and drbg_healthcheck_sanity
// depends on that: its instance has no V, C or d_ops.
extern "C" int drbg_seed(struct drbg_state *drbg, struct drbg_string *pers, bool reseed)
{
	unsigned char entropy[(32 + 16) * 2] = {};
	unsigned int entropylen = drbg_sec_strength(drbg->core->flags);
	enum drbg_seed_state new_seed_state = DRBG_SEED_STATE_FULL;
	struct drbg_string data1;
	LIST_HEAD(seedlist);
	int ret;

	if (pers && pers->len > drbg_max_addtl(drbg))
		return -EINVAL;

	if (drbg_test_mode(drbg)) {
		drbg_string_fill(&data1, drbg->test_data.buf, drbg->test_data.len);
	} else {
		/* A first seed carries half the strength again as its nonce. */
		if (!reseed)
			entropylen = ((entropylen + 1) / 2) * 3;
		// Room for two equal halves, pool and jitter. The largest case is a first seed at strength
		// 32: 33 / 2 = 16, times 3 is 48 bytes a half, 96 in all, exactly the size of entropy.
		BUG_ON(entropylen * 2 > sizeof(entropy));

		// Asked before the draw: if the pool becomes ready in between, the seed is merely
		// underrated and the next request reseeds. The reverse order could label early bytes a
		// full seed.
		if (!rng_is_initialized())
			new_seed_state = DRBG_SEED_STATE_PARTIAL;

		drbg_get_pool_bytes(drbg, entropy, entropylen);

		if (!drbg->jent) {
			drbg_string_fill(&data1, entropy, entropylen);
		} else {
			ret = crypto_rng_get_bytes(drbg->jent, entropy + entropylen, entropylen);
			// A jitter failure stops the seeding only in FIPS mode, and even there not for -EAGAIN
			// on a reseed. When it is let through, the double length still goes in, the second
			// half as the failed call left it.
			if (ret && fips_enabled && !(reseed && ret == -EAGAIN))
				goto out;
			drbg_string_fill(&data1, entropy, entropylen * 2);
		}
	}
	list_add_tail(&data1.list, &seedlist);

	if (pers && pers->buf && pers->len > 0)
		list_add_tail(&pers->list, &seedlist);

	// drbg_alloc_state does not zero V and C, so a first seed must do it or it would start from
	// leftover heap contents. On a reseed, clearing would throw away the entropy already gathered.
	if (!reseed) {
		memset(drbg->V, 0, drbg_statelen(drbg));
		memset(drbg->C, 0, drbg_statelen(drbg));
	}

	ret = drbg->d_ops->update(drbg, &seedlist, reseed);
	if (!ret)
		__drbg_seed(drbg, new_seed_state);

out:
	memzero_explicit(entropy, sizeof(entropy));
	return ret;
}

// Also cleans up a half-built state. Resetting core lets the next drbg_instantiate build a fresh
// one, and resetting d_ops keeps drbg_uninstantiate from running crypto_fini a second time.
static void drbg_dealloc_state(struct drbg_state *drbg)
{
	if (!drbg)
		return;
	kfree_sensitive(drbg->Vbuf);
	drbg->Vbuf = nullptr;
	drbg->V = nullptr;
	kfree_sensitive(drbg->Cbuf);
	drbg->Cbuf = nullptr;
	drbg->C = nullptr;
	kfree_sensitive(drbg->scratchpadbuf);
	drbg->scratchpadbuf = nullptr;
	drbg->scratchpad = nullptr;
	drbg->reseed_ctr = 0;
	drbg->d_ops = nullptr;
	drbg->core = nullptr;
	kfree_sensitive(drbg->prev);
	drbg->prev = nullptr;
	drbg->fips_primed = false;
}

static int drbg_alloc_state(struct drbg_state *drbg)
{
	unsigned int statelen = drbg_statelen(drbg);
	unsigned int blocklen = drbg_blocklen(drbg);
	unsigned int sb_size = 0;
	int ret;

	switch (drbg->core->flags & DRBG_TYPE_MASK) {
	case DRBG_HMAC:
		drbg->d_ops = &drbg_hmac_ops;
		break;
	case DRBG_HASH:
		drbg->d_ops = &drbg_hash_ops;
		break;
	case DRBG_CTR:
		drbg->d_ops = &drbg_ctr_ops;
		break;
	default:
		ret = -EOPNOTSUPP;
		goto err;
	}

	ret = drbg->d_ops->crypto_init(drbg);
	if (ret < 0)
		goto err;

	/* ret is the alignment mask the state buffers must honour. */
	drbg->Vbuf = (unsigned char *)kmalloc(statelen + ret, GFP_KERNEL);
	if (!drbg->Vbuf)
		goto fini;
	// With a mask of 15, statelen + 15 bytes are allocated and the pointer moves up by at most 15
	// to a multiple of 16, so statelen bytes remain behind it. Vbuf is kept because it, not V, is
	// the pointer to free.
	drbg->V = PTR_ALIGN(drbg->Vbuf, ret + 1);
	drbg->Cbuf = (unsigned char *)kmalloc(statelen + ret, GFP_KERNEL);
	if (!drbg->Cbuf)
		goto fini;
	drbg->C = PTR_ALIGN(drbg->Cbuf, ret + 1);

	if ((drbg->core->flags & DRBG_TYPE_MASK) == DRBG_CTR)
		sb_size = 3 * statelen + 4 * blocklen;
	else if ((drbg->core->flags & DRBG_TYPE_MASK) == DRBG_HASH)
		sb_size = statelen + blocklen;
	if (sb_size) {
		drbg->scratchpadbuf = (unsigned char *)kzalloc(sb_size + ret, GFP_KERNEL);
		if (!drbg->scratchpadbuf)
			goto fini;
		drbg->scratchpad = PTR_ALIGN(drbg->scratchpadbuf, ret + 1);
	}

	drbg->prev = (unsigned char *)kzalloc(drbg_sec_strength(drbg->core->flags), GFP_KERNEL);
	if (!drbg->prev)
		goto fini;
	drbg->fips_primed = false;
	return 0;

fini:
	// Has to run while d_ops is still set, as drbg_dealloc_state clears it. Failures up to and
	// including crypto_init jump to err and skip this call.
	drbg->d_ops->crypto_fini(drbg);
	ret = -ENOMEM;
err:
	drbg_dealloc_state(drbg);
	return ret;
}

static bool drbg_nopr_reseed_interval_elapsed(struct drbg_state *drbg)
{
	// A reseed from the pool would make the output of a self-test differ from run to run.
	if (drbg_test_mode(drbg))
		return false;
	// time_after keeps the comparison right when jiffies wraps.
	return time_after(jiffies, drbg->last_seed_time + DRBG_RESEED_INTERVAL);
}

extern "C" int drbg_generate(struct drbg_state *drbg, unsigned char *buf, unsigned int buflen,
			     struct drbg_string *addtl)
{
	LIST_HEAD(addtllist);
	int len;

	if (!drbg->core)
		return -EINVAL;
	if (!buflen || !buf)
		return -EINVAL;
	if (addtl && !addtl->buf && addtl->len > 0)
		return -EINVAL;
	if (addtl && addtl->len > drbg_max_addtl(drbg))
		return -EINVAL;

	if (drbg->reseed_threshold < drbg->reseed_ctr)
		drbg->seeded = DRBG_SEED_STATE_UNSEEDED;

	// With prediction resistance each call reseeds; otherwise this path is for a counter past its
	// threshold. If that seeding fails, seeded stays UNSEEDED, so the next call tries again
	// instead of running on the spent state.
	if (drbg->pr || drbg->seeded == DRBG_SEED_STATE_UNSEEDED) {
		/* The additional input goes into the reseed only. */
		len = drbg_seed(drbg, addtl, true);
		if (len)
			return len;
		addtl = nullptr;
	} else if (rng_is_initialized() &&
		   (drbg->seeded == DRBG_SEED_STATE_PARTIAL || drbg_nopr_reseed_interval_elapsed(drbg))) {
		len = drbg_seed_from_random(drbg);
		if (len)
			return len;
	}

	if (addtl && addtl->len > 0)
		list_add_tail(&addtl->list, &addtllist);
	len = drbg->d_ops->generate(drbg, buf, buflen, &addtllist);
	drbg->reseed_ctr++;
	if (len <= 0)
		return len;
	return 0;
}

/* Takes and drops the lock per chunk, so other callers interleave. */
static int drbg_generate_long(struct drbg_state *drbg, unsigned char *buf, unsigned int buflen,
			      struct drbg_string *addtl)
{
	unsigned int len = 0;

	// The body runs at least once, so a zero-length request still reaches drbg_generate and gets
	// its -EINVAL. An error midway leaves the earlier chunks in buf. The same addtl is offered to
	// each chunk.
	do {
		unsigned int chunk = (unsigned int)min((size_t)(buflen - len), drbg_max_request_bytes(drbg));
		int err;

		mutex_lock(&drbg->drbg_mutex);
		err = drbg_generate(drbg, buf + len, chunk, addtl);
		mutex_unlock(&drbg->drbg_mutex);
		if (err < 0)
			return err;
		len += chunk;
	} while (len < buflen);
	return 0;
}

static int drbg_prepare_hrng(struct drbg_state *drbg)
{
	if (drbg_test_mode(drbg))
		return 0;

	drbg->jent = crypto_alloc_rng("jitterentropy_rng", 0, 0);
	if (IS_ERR(drbg->jent)) {
		int err = (int)PTR_ERR(drbg->jent);

		// The error pointer must not stay: drbg_seed takes a non-null jent as usable.
		drbg->jent = nullptr;
		if (fips_enabled)
			return err;
		pr_info("DRBG: Continuing without Jitter RNG\n");
	}
	return 0;
}

/* Takes drbg_mutex. */
static int drbg_instantiate(struct drbg_state *drbg, struct drbg_string *pers, int coreref, bool pr)
{
	bool reseed = true;
	int ret;

	mutex_lock(&drbg->drbg_mutex);
	// A null core means first use: build the state and seed from scratch. Otherwise the call is a
	// plain reseed, and coreref and pr are ignored.
	if (!drbg->core) {
		drbg->core = &drbg_cores[coreref];
		drbg->pr = pr;
		drbg->seeded = DRBG_SEED_STATE_UNSEEDED;
		drbg->last_seed_time = 0;
		drbg->reseed_threshold = drbg_max_requests(drbg);

		ret = drbg_alloc_state(drbg);
		if (ret)
			goto unlock;
		ret = drbg_prepare_hrng(drbg);
		if (ret)
			goto free_everything;
		reseed = false;
	}

	ret = drbg_seed(drbg, pers, reseed);
	// A failed reseed keeps the instance and only reports the error. A failed first seed tears
	// everything down, so core is null again and the next call starts over.
	if (ret && !reseed)
		goto free_everything;

	mutex_unlock(&drbg->drbg_mutex);
	return ret;

unlock:
	mutex_unlock(&drbg->drbg_mutex);
	return ret;

free_everything:
	mutex_unlock(&drbg->drbg_mutex);
	drbg_uninstantiate(drbg);
	return ret;
}

extern "C" {

// test_data is left alone, so installed test entropy carries over to the next instantiation.
// crypto_fini comes before the dealloc because that clears d_ops.
void drbg_uninstantiate(struct drbg_state *drbg)
{
	if (!IS_ERR_OR_NULL(drbg->jent))
		crypto_free_rng(drbg->jent);
	drbg->jent = nullptr;
	if (drbg->d_ops)
		drbg->d_ops->crypto_fini(drbg);
	drbg_dealloc_state(drbg);
}

// Splits a driver name as built by drbg_fill_array: "drbg_nopr_sha512" gives pr = false and index
// 4. An unknown prefix or core leaves coreref untouched, though pr is written even then, so
// callers preset coreref.
void drbg_convert_tfm_core(const char *cra_driver_name, int *coreref, bool *pr)
{
	size_t start = 0;
	int len = 0;

	*pr = true;
	if (!memcmp(cra_driver_name, "drbg_nopr_", 10)) {
		start = 10;
		*pr = false;
	} else if (!memcmp(cra_driver_name, "drbg_pr_", 8)) {
		start = 8;
	} else {
		return;
	}

	len = (int)(strlen(cra_driver_name) - start);
	for (int i = 0; i < (int)ARRAY_SIZE(drbg_cores); i++) {
		if (!memcmp(cra_driver_name + start, drbg_cores[i].cra_name, len)) {
			*coreref = i;
			return;
		}
	}
}

void drbg_kcapi_set_entropy(struct crypto_rng *tfm, const u8 *data, unsigned int len)
{
	struct drbg_state *drbg = (struct drbg_state *)crypto_rng_ctx(tfm);

	mutex_lock(&drbg->drbg_mutex);
	drbg_string_fill(&drbg->test_data, data, len);
	mutex_unlock(&drbg->drbg_mutex);
}

int drbg_kcapi_init(struct crypto_tfm *tfm)
{
	struct drbg_state *drbg = (struct drbg_state *)crypto_tfm_ctx(tfm);

	mutex_init(&drbg->drbg_mutex);
	return 0;
}

void drbg_kcapi_cleanup(struct crypto_tfm *tfm) { drbg_uninstantiate((struct drbg_state *)crypto_tfm_ctx(tfm)); }

int drbg_kcapi_random(struct crypto_rng *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int dlen)
{
	struct drbg_state *drbg = (struct drbg_state *)crypto_rng_ctx(tfm);
	struct drbg_string *addtl = nullptr;
	struct drbg_string string;

	if (slen) {
		drbg_string_fill(&string, src, slen);
		addtl = &string;
	}
	return drbg_generate_long(drbg, dst, dlen, addtl);
}

int drbg_kcapi_seed(struct crypto_rng *tfm, const u8 *seed, unsigned int slen)
{
	struct drbg_state *drbg = (struct drbg_state *)crypto_rng_ctx(tfm);
	struct crypto_tfm *tfm_base = crypto_rng_tfm(tfm);
	struct drbg_string string;
	struct drbg_string *seed_string = nullptr;
	int coreref = 0;
	bool pr = false;

	drbg_convert_tfm_core(crypto_tfm_alg_driver_name(tfm_base), &coreref, &pr);
	if (slen) {
		drbg_string_fill(&string, seed, slen);
		seed_string = &string;
	}
	return drbg_instantiate(drbg, seed_string, coreref, pr);
}

} // extern "C"

/* In FIPS mode: a personalisation string one byte too long must be
 * refused before any entropy is drawn. */
static int __init drbg_healthcheck_sanity(void)
{
	struct drbg_string addtl;
	struct drbg_state *drbg;
	int coreref = 0;
	bool pr = false;
	int ret;

	// Each call overwrites coreref, so the last name wins and the check runs on hmac_sha512, index
	// 8.
	drbg_convert_tfm_core("drbg_nopr_ctr_aes256", &coreref, &pr);
	drbg_convert_tfm_core("drbg_nopr_sha256", &coreref, &pr);
	drbg_convert_tfm_core("drbg_nopr_hmac_sha512", &coreref, &pr);

	drbg = (struct drbg_state *)kzalloc(sizeof(*drbg), GFP_KERNEL);
	if (!drbg)
		return -ENOMEM;
	drbg->core = &drbg_cores[coreref];
	drbg->reseed_threshold = drbg_max_requests(drbg);

	drbg_string_fill(&addtl, nullptr, drbg_max_addtl(drbg) + 1);
	ret = drbg_seed(drbg, &addtl, false);
	BUG_ON(ret == 0);

	kfree_sensitive(drbg);
	return 0;
}

static void __init drbg_fill_array(struct rng_alg *alg, const struct drbg_core *core, int pr)
{
	// Static, so it runs on across calls: the first entry filled gets 200 and the last 217, each
	// 2000 higher in FIPS mode. The crypto API prefers the highest priority under a shared name,
	// so among these drbg_nopr_hmac_sha512 is the one "stdrng" yields.
	static int priority = 200;

	strscpy(alg->base.cra_name, "stdrng", CRYPTO_MAX_ALG_NAME);
	snprintf(alg->base.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s%s", pr ? "drbg_pr_" : "drbg_nopr_",
		 core->cra_name);
	alg->base.cra_priority = priority++;
	if (fips_enabled)
		alg->base.cra_priority += 2000;
	alg->base.cra_ctxsize = sizeof(struct drbg_state);
	alg->base.cra_module = nullptr;
	alg->base.cra_init = drbg_kcapi_init;
	alg->base.cra_exit = drbg_kcapi_cleanup;
	alg->generate = drbg_kcapi_random;
	alg->seed = drbg_kcapi_seed;
	alg->set_ent = drbg_kcapi_set_entropy;
	alg->seedsize = 0;
}

static int __init drbg_init(void)
{
	unsigned int i;
	int ret;

	if (fips_enabled) {
		ret = drbg_healthcheck_sanity();
		if (ret)
			return ret;
	}

	// Filled first, the prediction-resistant variants take the lower priorities 200 to 208.
	// Swapping the two loops would make one of them the default, with a reseed for each chunk
	// generated.
	for (i = 0; i < ARRAY_SIZE(drbg_cores); i++)
		drbg_fill_array(&drbg_algs[i], &drbg_cores[i], 1);
	for (i = 0; i < ARRAY_SIZE(drbg_cores); i++)
		drbg_fill_array(&drbg_algs[ARRAY_SIZE(drbg_cores) + i], &drbg_cores[i], 0);
	return crypto_register_rngs(drbg_algs, ARRAY_SIZE(drbg_algs));
}
subsys_initcall(drbg_init);
