/* The single-block cipher: a bare transform keyed once and run one block
 * at a time, for the templates that build modes on it. */
#pragma once

#include <crypto/algapi.h>

/* Gives templates a typed handle on a single-block cipher, with a crypto_tfm as its sole content.
   A template normally grabs a spawn while its instance is built, creates the cipher from it when a
   transform is set up, and sets a key before passing blocks. Allocation, grabbing and spawning
   each force the cipher type, so a lookup by name cannot yield another kind of algorithm. */
struct crypto_cipher {
	struct crypto_tfm base;
};

struct crypto_cipher_spawn {
	struct crypto_spawn base;
};

extern "C" {
int crypto_cipher_setkey(struct crypto_cipher *tfm, const u8 *key, unsigned int keylen);
void crypto_cipher_encrypt_one(struct crypto_cipher *tfm, u8 *dst, const u8 *src);
void crypto_cipher_decrypt_one(struct crypto_cipher *tfm, u8 *dst, const u8 *src);
struct crypto_cipher *crypto_clone_cipher(struct crypto_cipher *cipher);
}

static inline struct crypto_cipher *__crypto_cipher_cast(struct crypto_tfm *tfm)
{
	/* A plain cast suffices because base is the first and only member. It also leaves an error
	   pointer unchanged, so callers can still test the result for one. */
	return (struct crypto_cipher *)tfm;
}

static inline struct crypto_tfm *crypto_cipher_tfm(struct crypto_cipher *tfm) { return &tfm->base; }

static inline struct crypto_cipher *crypto_alloc_cipher(const char *alg_name, u32 type, u32 mask)
{
	/* The type bits the caller passed are cleared before the cipher type is put in, since OR alone
	   would blend the two. The mask then gets all the type bits, which makes the lookup compare
	   the whole type; the caller's other bits in type and mask stay as given. */
	type &= ~CRYPTO_ALG_TYPE_MASK;
	type |= CRYPTO_ALG_TYPE_CIPHER;
	mask |= CRYPTO_ALG_TYPE_MASK;
	return __crypto_cipher_cast(crypto_alloc_base(alg_name, type, mask));
}

static inline void crypto_free_cipher(struct crypto_cipher *tfm) { crypto_free_tfm(crypto_cipher_tfm(tfm)); }

static inline struct cipher_alg *crypto_cipher_alg(struct crypto_cipher *tfm)
{
	/* This member of cra_u is meaningful only for a single-block cipher, which the forced type on
	   allocation ensures. */
	return &crypto_cipher_tfm(tfm)->__crt_alg->cra_u.cipher;
}

static inline unsigned int crypto_cipher_blocksize(struct crypto_cipher *tfm)
{
	return crypto_tfm_alg_blocksize(crypto_cipher_tfm(tfm));
}

static inline unsigned int crypto_cipher_alignmask(struct crypto_cipher *tfm)
{
	return crypto_tfm_alg_alignmask(crypto_cipher_tfm(tfm));
}

static inline u32 crypto_cipher_get_flags(struct crypto_cipher *tfm)
{
	return crypto_tfm_get_flags(crypto_cipher_tfm(tfm));
}

static inline void crypto_cipher_set_flags(struct crypto_cipher *tfm, u32 flags)
{
	crypto_tfm_set_flags(crypto_cipher_tfm(tfm), flags);
}

static inline void crypto_cipher_clear_flags(struct crypto_cipher *tfm, u32 flags)
{
	crypto_tfm_clear_flags(crypto_cipher_tfm(tfm), flags);
}

static inline int crypto_grab_cipher(struct crypto_cipher_spawn *spawn, struct crypto_instance *inst,
				     const char *name, u32 type, u32 mask)
{
	/* Forces the type as crypto_alloc_cipher does, so a template given the name of some other
	   algorithm kind does not bind to it. */
	type &= ~CRYPTO_ALG_TYPE_MASK;
	type |= CRYPTO_ALG_TYPE_CIPHER;
	mask |= CRYPTO_ALG_TYPE_MASK;
	return crypto_grab_spawn(&spawn->base, inst, name, type, mask);
}

static inline void crypto_drop_cipher(struct crypto_cipher_spawn *spawn) { crypto_drop_spawn(&spawn->base); }

static inline struct crypto_alg *crypto_spawn_cipher_alg(struct crypto_cipher_spawn *spawn)
{
	/* Reads the pointer that grabbing stored, so use it only after crypto_grab_cipher has
	   succeeded. */
	return spawn->base.alg;
}

static inline struct crypto_cipher *crypto_spawn_cipher(struct crypto_cipher_spawn *spawn)
{
	u32 type = CRYPTO_ALG_TYPE_CIPHER;
	u32 mask = CRYPTO_ALG_TYPE_MASK;

	return __crypto_cipher_cast(crypto_spawn_tfm(&spawn->base, type, mask));
}

/* The legacy compression type, called straight through. */
struct crypto_comp {
	struct crypto_tfm base;
};

extern "C" {
int crypto_comp_compress(struct crypto_comp *tfm, const u8 *src, unsigned int slen, u8 *dst,
			 unsigned int *dlen);
int crypto_comp_decompress(struct crypto_comp *tfm, const u8 *src, unsigned int slen, u8 *dst,
			   unsigned int *dlen);
}
