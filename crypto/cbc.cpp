// "cbc" over an IV-less linear cipher, normally ecb(...) of a block
// cipher. The IV buffer always ends holding the chaining value for the
// next call, so two calls chain exactly as one over both inputs. In-place
// decryption runs backwards, so each block is still ciphertext when its
// successor needs it and only the last block is saved.
#include <crypto/internal/skcipher.h>
#include <korvu/init.h>
#include <korvu/string.h>

#include "internal.h"

// Needs src and dst to be different buffers. The caller's IV buffer doubles as the work block:
// plaintext is XORed into it, it is encrypted into dst, and the ciphertext is copied back for the
// next round. Returns the count of trailing bytes left untouched: 40 bytes with 16-byte blocks
// handle 32 and return 8.
static unsigned crypto_cbc_encrypt_segment(struct crypto_lskcipher *tfm, const u8 *src, u8 *dst, unsigned nbytes,
					   u8 *iv)
{
	unsigned int bsize = crypto_lskcipher_blocksize(tfm);

	for (; nbytes >= bsize; src += bsize, dst += bsize, nbytes -= bsize) {
		crypto_xor(iv, src, bsize);
		crypto_lskcipher_encrypt(tfm, iv, dst, bsize, nullptr);
		memcpy(iv, dst, bsize);
	}
	return nbytes;
}

static unsigned crypto_cbc_encrypt_inplace(struct crypto_lskcipher *tfm, u8 *src, unsigned nbytes, u8 *oiv)
{
	unsigned int bsize = crypto_lskcipher_blocksize(tfm);
	u8 *iv = oiv;

	// The loop below runs at least once, and the unsigned nbytes would wrap if it started under
	// one block.
	if (nbytes < bsize)
		return nbytes;
	do {
		crypto_xor(src, iv, bsize);
		crypto_lskcipher_encrypt(tfm, src, src, bsize, nullptr);
		// The chaining value is just a pointer to the ciphertext written last, so one copy after
		// the loop is enough to update the caller's IV.
		iv = src;
		src += bsize;
	} while ((nbytes -= bsize) >= bsize);
	memcpy(oiv, iv, bsize);
	return nbytes;
}

static unsigned crypto_cbc_decrypt_segment(struct crypto_lskcipher *tfm, const u8 *src, u8 *dst, unsigned nbytes,
					   u8 *oiv)
{
	unsigned int bsize = crypto_lskcipher_blocksize(tfm);
	const u8 *iv = oiv;

	if (nbytes < bsize)
		return nbytes;
	do {
		crypto_lskcipher_decrypt(tfm, src, dst, bsize, nullptr);
		crypto_xor(dst, iv, bsize);
		// The previous ciphertext is read straight from src, which works because dst is a separate
		// buffer and src stays intact.
		iv = src;
		src += bsize;
		dst += bsize;
	} while ((nbytes -= bsize) >= bsize);
	memcpy(oiv, iv, bsize);
	return nbytes;
}

static unsigned crypto_cbc_decrypt_inplace(struct crypto_lskcipher *tfm, u8 *src, unsigned nbytes, u8 *oiv)
{
	unsigned int bsize = crypto_lskcipher_blocksize(tfm);
	u8 last_iv[MAX_CIPHER_BLOCKSIZE];

	if (nbytes < bsize)
		return nbytes;

	/* Start at the last whole block. */
	src += nbytes - (nbytes & (bsize - 1)) - bsize;
	// For 40 bytes and 16-byte blocks, src has moved by 40 - 8 - 16 = 16, to the second block. Its
	// ciphertext is the next call's IV and must be saved before decryption overwrites it.
	memcpy(last_iv, src, bsize);
	for (;;) {
		crypto_lskcipher_decrypt(tfm, src, src, bsize, nullptr);
		// Stops once the first block is decrypted, before the XOR below would read in front of the
		// buffer.
		if ((nbytes -= bsize) < bsize)
			break;
		crypto_xor(src, src - bsize, bsize);
		src -= bsize;
	}
	// The first block chains from the caller's IV, so this must come before that IV is replaced.
	crypto_xor(src, oiv, bsize);
	memcpy(oiv, last_iv, bsize);
	return nbytes;
}

extern "C" {

// Returns the number of bytes left over, or -EINVAL if some remain on a final call. By then the
// whole blocks have already been processed and the IV has advanced.
int crypto_cbc_encrypt(struct crypto_lskcipher *tfm, const u8 *src, u8 *dst, unsigned len, u8 *iv, u32 flags)
{
	struct crypto_lskcipher *cipher = lskcipher_cipher_simple(tfm);
	unsigned rem;

	if (src == dst)
		rem = crypto_cbc_encrypt_inplace(cipher, dst, len, iv);
	else
		rem = crypto_cbc_encrypt_segment(cipher, src, dst, len, iv);
	return rem && (flags & CRYPTO_LSKCIPHER_FLAG_FINAL) ? -EINVAL : (int)rem;
}

int crypto_cbc_decrypt(struct crypto_lskcipher *tfm, const u8 *src, u8 *dst, unsigned len, u8 *iv, u32 flags)
{
	struct crypto_lskcipher *cipher = lskcipher_cipher_simple(tfm);
	unsigned rem;

	if (src == dst)
		rem = crypto_cbc_decrypt_inplace(cipher, dst, len, iv);
	else
		rem = crypto_cbc_decrypt_segment(cipher, src, dst, len, iv);
	return rem && (flags & CRYPTO_LSKCIPHER_FLAG_FINAL) ? -EINVAL : (int)rem;
}

} // extern "C"

extern "C" int crypto_cbc_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	struct lskcipher_alg *cipher_alg;
	struct lskcipher_instance *inst;
	unsigned int bs;
	int err;

	inst = lskcipher_alloc_instance_simple(tmpl, tb);
	if (IS_ERR(inst))
		return (int)PTR_ERR(inst);

	cipher_alg = lskcipher_ialg_simple(inst);
	bs = inst->alg.co.base.cra_blocksize;

	/* The in-place decryption saves one block on the stack. */
	err = -EINVAL;
	// Zero needs its own test because 0 & (0 - 1) is 0 and would pass as a power of two. A size of
	// 24 fails, as 24 & 23 is 16. The mask in the in-place decryption relies on this.
	if (!bs || (bs & (bs - 1)) || bs > MAX_CIPHER_BLOCKSIZE)
		goto out_free_inst;
	// The block calls above pass a null IV, so a cipher that carries state between calls has
	// nowhere to keep it.
	if (cipher_alg->co.statesize)
		goto out_free_inst;

	inst->alg.encrypt = crypto_cbc_encrypt;
	inst->alg.decrypt = crypto_cbc_decrypt;

	err = lskcipher_register_instance(tmpl, inst);
	if (err) {
// Earlier failures jump into this branch, so they share the cleanup with a failed registration.
out_free_inst:
		inst->free(inst);
	}
	return err;
}

static struct crypto_template crypto_cbc_tmpl = {
	.create = crypto_cbc_create,
	.name = "cbc",
};

static int __init crypto_cbc_module_init(void) { return crypto_register_template(&crypto_cbc_tmpl); }
subsys_initcall(crypto_cbc_module_init);
