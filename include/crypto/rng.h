/* Random-number generators of the crypto API: a transform is one
 * generator; it is seeded (or reseeded) and then asked for bytes. The
 * default generator, the best "stdrng", is shared by borrowers. */
#pragma once

#include <korvu/crypto.h>

/* Hands out random bytes through a transform whose algorithm supplies the generate and seed hooks.
   The inline calls look up the algorithm from the transform and forward to its hooks, adding no
   checks or locking of their own. A caller may own a generator, from crypto_alloc_rng to
   crypto_free_rng, or borrow the shared one. A borrower pairs crypto_get_default_rng with
   crypto_put_default_rng and must not use crypto_default_rng after the put. */
struct crypto_rng {
	struct crypto_tfm base;
};

struct rng_alg {
	int (*generate)(struct crypto_rng *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int dlen);
	int (*seed)(struct crypto_rng *tfm, const u8 *seed, unsigned int slen);
	void (*set_ent)(struct crypto_rng *tfm, const u8 *data, unsigned int len);

	unsigned int seedsize;

	struct crypto_alg base;
};

extern "C" {
extern const struct crypto_type crypto_rng_type;
/* The shared generator; valid while a borrower holds it. */
extern struct crypto_rng *crypto_default_rng;

struct crypto_rng *crypto_alloc_rng(const char *alg_name, u32 type, u32 mask);
int crypto_rng_reset(struct crypto_rng *tfm, const u8 *seed, unsigned int slen);
int crypto_get_default_rng(void);
void crypto_put_default_rng(void);
int crypto_del_default_rng(void);

int crypto_register_rng(struct rng_alg *alg);
void crypto_unregister_rng(struct rng_alg *alg);
int crypto_register_rngs(struct rng_alg *algs, int count);
void crypto_unregister_rngs(struct rng_alg *algs, int count);
}

static inline struct crypto_tfm *crypto_rng_tfm(struct crypto_rng *tfm) { return &tfm->base; }

static inline struct rng_alg *crypto_rng_alg(struct crypto_rng *tfm)
{
	return container_of(crypto_rng_tfm(tfm)->__crt_alg, struct rng_alg, base);
}

static inline void crypto_free_rng(struct crypto_rng *tfm) { crypto_destroy_tfm(tfm, crypto_rng_tfm(tfm)); }

static inline void *crypto_rng_ctx(struct crypto_rng *tfm) { return crypto_tfm_ctx(&tfm->base); }

static inline int crypto_rng_generate(struct crypto_rng *tfm, const u8 *src, unsigned int slen, u8 *dst,
				      unsigned int dlen)
{
	return crypto_rng_alg(tfm)->generate(tfm, src, slen, dst, dlen);
}

static inline int crypto_rng_get_bytes(struct crypto_rng *tfm, u8 *rdata, unsigned int dlen)
{
	/* Passes no additional input, so a generate hook must accept a null src with slen 0. */
	return crypto_rng_generate(tfm, nullptr, 0, rdata, dlen);
}

/* The field is unsigned but the result is int, so a seed size has to stay within the range of int. */
static inline int crypto_rng_seedsize(struct crypto_rng *tfm) { return (int)crypto_rng_alg(tfm)->seedsize; }

static inline void crypto_rng_set_entropy(struct crypto_rng *tfm, const u8 *data, unsigned int len)
{
	/* Calls the hook without testing it, so the algorithm must supply set_ent. */
	crypto_rng_alg(tfm)->set_ent(tfm, data, len);
}

static inline const char *crypto_rng_driver_name(struct crypto_rng *tfm)
{
	return crypto_tfm_alg_driver_name(crypto_rng_tfm(tfm));
}
