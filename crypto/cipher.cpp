// The single-block cipher and the legacy compression type: neither has a
// front-end record, so their transforms are bare crypto_tfm records and
// their operations reach the algorithm's table directly. Keys and blocks
// that miss the implementation's alignment go through aligned copies;
// block copies live on the stack, so a block operation never allocates.
#include <crypto/internal/cipher.h>
#include <crypto/utils.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "internal.h"

extern "C" {

int crypto_cipher_setkey(struct crypto_cipher *tfm, const u8 *key, unsigned int keylen)
{
	struct cipher_alg *cia = crypto_cipher_alg(tfm);
	unsigned long alignmask = crypto_cipher_alignmask(tfm);

	if (keylen < cia->cia_min_keysize || keylen > cia->cia_max_keysize)
		return -EINVAL;
	return crypto_setkey_aligned(key, keylen, alignmask,
				     [&](const u8 *k) { return cia->cia_setkey(crypto_cipher_tfm(tfm), k, keylen); });
}

} // extern "C"

static void cipher_crypt_one(struct crypto_cipher *tfm, u8 *dst, const u8 *src, bool enc)
{
	unsigned long alignmask = crypto_cipher_alignmask(tfm);
	struct cipher_alg *cia = crypto_cipher_alg(tfm);
	void (*fn)(struct crypto_tfm *, u8 *, const u8 *) = enc ? cia->cia_encrypt : cia->cia_decrypt;

	if (unlikely(((unsigned long)dst | (unsigned long)src) & alignmask)) {
		unsigned int bs = crypto_cipher_blocksize(tfm);
		u8 buffer[MAX_CIPHER_BLOCKSIZE + MAX_CIPHER_ALIGNMASK];
		u8 *tmp = (u8 *)(((unsigned long)buffer + alignmask) & ~alignmask);

		memcpy(tmp, src, bs);
		fn(crypto_cipher_tfm(tfm), tmp, tmp);
		memcpy(dst, tmp, bs);
		memzero_explicit(buffer, sizeof(buffer));
	} else {
		fn(crypto_cipher_tfm(tfm), dst, src);
	}
}

extern "C" {

void crypto_cipher_encrypt_one(struct crypto_cipher *tfm, u8 *dst, const u8 *src)
{
	cipher_crypt_one(tfm, dst, src, true);
}

void crypto_cipher_decrypt_one(struct crypto_cipher *tfm, u8 *dst, const u8 *src)
{
	cipher_crypt_one(tfm, dst, src, false);
}

struct crypto_cipher *crypto_clone_cipher(struct crypto_cipher *cipher)
{
	struct crypto_tfm *tfm = crypto_cipher_tfm(cipher);
	struct crypto_alg *alg = tfm->__crt_alg;
	struct crypto_cipher *ncipher;
	struct crypto_tfm *ntfm;

	if (alg->cra_init)
		return (struct crypto_cipher *)ERR_PTR(-ENOSYS);
	if (unlikely(!crypto_mod_get(alg)))
		return (struct crypto_cipher *)ERR_PTR(-ESTALE);

	ntfm = __crypto_alloc_tfmgfp(alg, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK, GFP_ATOMIC);
	if (IS_ERR(ntfm)) {
		crypto_mod_put(alg);
		return (struct crypto_cipher *)ERR_CAST(ntfm);
	}
	/* The key schedule stays behind: the clone is keyed anew. */
	ntfm->crt_flags = tfm->crt_flags;
	ncipher = __crypto_cipher_cast(ntfm);
	return ncipher;
}

int crypto_comp_compress(struct crypto_comp *comp, const u8 *src, unsigned int slen, u8 *dst,
			 unsigned int *dlen)
{
	struct crypto_tfm *tfm = &comp->base;

	return tfm->__crt_alg->cra_u.compress.coa_compress(tfm, src, slen, dst, dlen);
}

int crypto_comp_decompress(struct crypto_comp *comp, const u8 *src, unsigned int slen, u8 *dst,
			   unsigned int *dlen)
{
	struct crypto_tfm *tfm = &comp->base;

	return tfm->__crt_alg->cra_u.compress.coa_decompress(tfm, src, slen, dst, dlen);
}

} // extern "C"
