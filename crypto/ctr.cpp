// "ctr": the block cipher encrypts a counter block, the result is XORed
// into the data and the whole block counts up as one big-endian number.
// "rfc3686" builds that counter block from a nonce taken from the end of
// the key, the request's 8-byte IV and a 32-bit block count from 1, and
// hands the request to an inner "ctr" transform; the caller's IV stays as
// it was.
#include <crypto/internal/skcipher.h>
#include <korvu/init.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/unaligned.h>

#include "internal.h"

#define CTR_RFC3686_NONCE_SIZE 4
#define CTR_RFC3686_IV_SIZE 8
#define CTR_RFC3686_BLOCK_SIZE 16

// The child is held from init_tfm to exit_tfm; the nonce changes with each setkey.
struct crypto_rfc3686_ctx {
	struct crypto_skcipher *child;
	u8 nonce[CTR_RFC3686_NONCE_SIZE];
};

// Lives in the request because the child may finish after the crypt call has returned and still
// needs the counter block. The subrequest comes last, as the child's own request context follows
// it.
struct crypto_rfc3686_req_ctx {
	u8 iv[CTR_RFC3686_BLOCK_SIZE];
	struct skcipher_request subreq CRYPTO_MINALIGN_ATTR;
};

// Handles a tail shorter than one block. A whole keystream block is made in a local buffer and
// only nbytes of it are used, so nothing is written past the end of dst.
static void crypto_ctr_crypt_final(struct skcipher_walk *walk, struct crypto_cipher *tfm)
{
	unsigned int bsize = crypto_cipher_blocksize(tfm);
	unsigned long alignmask = crypto_cipher_alignmask(tfm);
	u8 *ctrblk = (u8 *)walk->iv;
	u8 tmp[MAX_CIPHER_BLOCKSIZE + MAX_CIPHER_ALIGNMASK];
	// The spare MAX_CIPHER_ALIGNMASK bytes leave room for this shift: with a mask of 15, an
	// address ending in 4 moves up by 12.
	u8 *keystream = PTR_ALIGN(tmp + 0, alignmask + 1);
	const u8 *src = (const u8 *)walk->src.virt.addr;
	u8 *dst = (u8 *)walk->dst.virt.addr;
	unsigned int nbytes = walk->nbytes;

	crypto_cipher_encrypt_one(tfm, keystream, ctrblk);
	crypto_xor_cpy(dst, keystream, src, nbytes);
	crypto_inc(ctrblk, bsize);
	// Keystream left on the stack would turn the matching ciphertext back into plaintext.
	memzero_explicit(tmp, sizeof(tmp));
}

// Needs at least one whole block in the walk step, which the caller's loop condition ensures.
// Returns the bytes left over.
static unsigned int crypto_ctr_crypt_segment(struct skcipher_walk *walk, struct crypto_cipher *tfm)
{
	unsigned int bsize = crypto_cipher_blocksize(tfm);
	const u8 *src = (const u8 *)walk->src.virt.addr;
	u8 *dst = (u8 *)walk->dst.virt.addr;
	u8 *ctrblk = (u8 *)walk->iv;
	unsigned int nbytes = walk->nbytes;

	/* The counter goes straight into the destination. */
	do {
		// Works only because src and dst differ: dst is overwritten before src is read. The
		// in-place variant needs a separate keystream buffer for that reason.
		crypto_cipher_encrypt_one(tfm, dst, ctrblk);
		crypto_xor(dst, src, bsize);
		crypto_inc(ctrblk, bsize);
		src += bsize;
		dst += bsize;
	} while ((nbytes -= bsize) >= bsize);
	return nbytes;
}

static unsigned int crypto_ctr_crypt_inplace(struct skcipher_walk *walk, struct crypto_cipher *tfm)
{
	unsigned int bsize = crypto_cipher_blocksize(tfm);
	unsigned long alignmask = crypto_cipher_alignmask(tfm);
	unsigned int nbytes = walk->nbytes;
	u8 *dst = (u8 *)walk->dst.virt.addr;
	u8 *ctrblk = (u8 *)walk->iv;
	u8 tmp[MAX_CIPHER_BLOCKSIZE + MAX_CIPHER_ALIGNMASK];
	u8 *keystream = PTR_ALIGN(tmp + 0, alignmask + 1);

	do {
		crypto_cipher_encrypt_one(tfm, keystream, ctrblk);
		crypto_xor(dst, keystream, bsize);
		crypto_inc(ctrblk, bsize);
		dst += bsize;
	} while ((nbytes -= bsize) >= bsize);
	memzero_explicit(tmp, sizeof(tmp));
	return nbytes;
}

// Serves both directions, since XORing the same keystream twice restores the data.
extern "C" int crypto_ctr_crypt(struct skcipher_request *req)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	struct crypto_cipher *cipher = skcipher_cipher_simple(tfm);
	const unsigned int bsize = crypto_cipher_blocksize(cipher);
	struct skcipher_walk walk;
	unsigned int nbytes;
	int err;

	err = skcipher_walk_virt(&walk, req, false);

	while (walk.nbytes >= bsize) {
		if (walk.src.virt.addr == walk.dst.virt.addr)
			nbytes = crypto_ctr_crypt_inplace(&walk, cipher);
		else
			nbytes = crypto_ctr_crypt_segment(&walk, cipher);
		// Reports the unprocessed bytes so that the walk can offer them again: a 40-byte step with
		// 16-byte blocks handles 32 and hands back 8.
		err = skcipher_walk_done(&walk, (int)nbytes);
	}

	// What remains here is shorter than a block and is the end of the data.
	if (walk.nbytes) {
		crypto_ctr_crypt_final(&walk, cipher);
		err = skcipher_walk_done(&walk, 0);
	}
	return err;
}

extern "C" int crypto_ctr_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	struct skcipher_instance *inst;
	struct crypto_alg *alg;
	int err;

	inst = skcipher_alloc_instance_simple(tmpl, tb);
	if (IS_ERR(inst))
		return (int)PTR_ERR(inst);

	alg = skcipher_ialg_simple(inst);

	/* The counter steps in 32-bit words. */
	err = -EINVAL;
	if (alg->cra_blocksize < 4)
		goto out_free_inst;
	// A 16-byte block passes; a 6-byte one would leave half a word.
	if (alg->cra_blocksize % 4)
		goto out_free_inst;

	/* A stream cipher: a partial block only at the very end. */
	inst->alg.base.cra_blocksize = 1;
	// The advertised block size of 1 hides the real one, so the chunk size records it. Data split
	// across calls must be cut at multiples of it, since a partial block still uses up a whole
	// counter value.
	inst->alg.chunksize = alg->cra_blocksize;
	inst->alg.encrypt = crypto_ctr_crypt;
	inst->alg.decrypt = crypto_ctr_crypt;

	err = skcipher_register_instance(tmpl, inst);
	if (err) {
out_free_inst:
		inst->free(inst);
	}
	return err;
}

extern "C" {

// The last 4 bytes of the key are the nonce and the rest goes to the child: a 20-byte key gives a
// 16-byte cipher key and a nonce from bytes 16 to 19.
int crypto_rfc3686_setkey(struct crypto_skcipher *parent, const u8 *key, unsigned int keylen)
{
	struct crypto_rfc3686_ctx *ctx = (struct crypto_rfc3686_ctx *)crypto_skcipher_ctx(parent);
	struct crypto_skcipher *child = ctx->child;

	// Also keeps the unsigned subtraction below from wrapping.
	if (keylen < CTR_RFC3686_NONCE_SIZE)
		return -EINVAL;

	memcpy(ctx->nonce, key + (keylen - CTR_RFC3686_NONCE_SIZE), CTR_RFC3686_NONCE_SIZE);
	keylen -= CTR_RFC3686_NONCE_SIZE;

	// The child takes over the parent's request flags, so it judges the key under the rules the
	// caller set on the parent.
	crypto_skcipher_clear_flags(child, CRYPTO_TFM_REQ_MASK);
	crypto_skcipher_set_flags(child, crypto_skcipher_get_flags(parent) & CRYPTO_TFM_REQ_MASK);
	return crypto_skcipher_setkey(child, key, keylen);
}

int crypto_rfc3686_crypt(struct skcipher_request *req)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	struct crypto_rfc3686_ctx *ctx = (struct crypto_rfc3686_ctx *)crypto_skcipher_ctx(tfm);
	struct crypto_skcipher *child = ctx->child;
	unsigned long align = crypto_skcipher_alignmask(tfm);
	// The context is rounded up to the transform's alignment, which puts iv, its first member, on
	// an aligned address. The extra room for this is reserved in init_tfm.
	struct crypto_rfc3686_req_ctx *rctx =
		(struct crypto_rfc3686_req_ctx *)PTR_ALIGN((u8 *)skcipher_request_ctx(req), align + 1);
	struct skcipher_request *subreq = &rctx->subreq;
	u8 *iv = rctx->iv;

	// Bytes 0 to 3 hold the nonce, 4 to 11 the caller's IV and 12 to 15 the count, 00 00 00 01 for
	// the first block. The child counts up in this copy.
	memcpy(iv, ctx->nonce, CTR_RFC3686_NONCE_SIZE);
	memcpy(iv + CTR_RFC3686_NONCE_SIZE, req->iv, CTR_RFC3686_IV_SIZE);
	put_unaligned_be32(1, iv + CTR_RFC3686_NONCE_SIZE + CTR_RFC3686_IV_SIZE);

	skcipher_request_set_tfm(subreq, child);
	// The caller's own completion is passed on, so an asynchronous child reports straight to the
	// caller and no step may be needed here afterwards.
	skcipher_request_set_callback(subreq, req->base.flags, req->base.complete, req->base.data);
	skcipher_request_set_crypt(subreq, req->src, req->dst, req->cryptlen, iv);
	// Encryption is right for both directions, as counter mode is its own inverse.
	return crypto_skcipher_encrypt(subreq);
}

int crypto_rfc3686_init_tfm(struct crypto_skcipher *tfm)
{
	struct skcipher_instance *inst = skcipher_alg_instance(tfm);
	struct crypto_skcipher_spawn *spawn = (struct crypto_skcipher_spawn *)skcipher_instance_ctx(inst);
	struct crypto_rfc3686_ctx *ctx = (struct crypto_rfc3686_ctx *)crypto_skcipher_ctx(tfm);
	struct crypto_skcipher *cipher;
	unsigned long align;

	cipher = crypto_spawn_skcipher(spawn);
	if (IS_ERR(cipher))
		return (int)PTR_ERR(cipher);
	ctx->child = cipher;

	align = crypto_skcipher_alignmask(tfm);
	// Request contexts already have CRYPTO_MINALIGN alignment, so only the excess needs padding:
	// if that is 8, a mask of 15 adds 8 bytes and a mask of 7 adds none.
	align &= ~(CRYPTO_MINALIGN - 1);
	crypto_skcipher_set_reqsize(tfm, (unsigned int)align + sizeof(struct crypto_rfc3686_req_ctx) +
						 crypto_skcipher_reqsize(cipher));
	return 0;
}

void crypto_rfc3686_exit_tfm(struct crypto_skcipher *tfm)
{
	struct crypto_rfc3686_ctx *ctx = (struct crypto_rfc3686_ctx *)crypto_skcipher_ctx(tfm);

	crypto_free_skcipher(ctx->child);
}

// The spawn sits in the same allocation as the instance, so it must be dropped before the kfree.
void crypto_rfc3686_free(struct skcipher_instance *inst)
{
	crypto_drop_skcipher((struct crypto_skcipher_spawn *)skcipher_instance_ctx(inst));
	kfree(inst);
}

} // extern "C"

extern "C" int crypto_rfc3686_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	struct skcipher_alg_common *alg;
	struct skcipher_instance *inst;
	struct crypto_skcipher_spawn *spawn;
	u32 mask;
	int err;

	err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SKCIPHER, &mask);
	if (err)
		return err;

	// One zeroed block holds the instance with its spawn directly behind it.
	inst = (struct skcipher_instance *)kzalloc(sizeof(*inst) + sizeof(*spawn), GFP_KERNEL);
	if (!inst)
		return -ENOMEM;
	spawn = (struct crypto_skcipher_spawn *)skcipher_instance_ctx(inst);

	err = crypto_grab_skcipher(spawn, skcipher_crypto_instance(inst), crypto_attr_alg_name(tb[1]), 0, mask);
	if (err)
		goto err_free_inst;
	alg = crypto_spawn_skcipher_alg_common(spawn);

	/* Only a stream cipher with a full counter block will do. */
	err = -EINVAL;
	if (alg->ivsize != CTR_RFC3686_BLOCK_SIZE)
		goto err_free_inst;
	if (alg->base.cra_blocksize != 1)
		goto err_free_inst;

	err = -ENAMETOOLONG;
	// snprintf returns the length the full name would need, so a result of CRYPTO_MAX_ALG_NAME or
	// more means it was cut short. A truncated name is refused rather than registered.
	if (snprintf(inst->alg.base.cra_name, CRYPTO_MAX_ALG_NAME, "rfc3686(%s)", alg->base.cra_name) >=
	    CRYPTO_MAX_ALG_NAME)
		goto err_free_inst;
	if (snprintf(inst->alg.base.cra_driver_name, CRYPTO_MAX_ALG_NAME, "rfc3686(%s)",
		     alg->base.cra_driver_name) >= CRYPTO_MAX_ALG_NAME)
		goto err_free_inst;

	inst->alg.base.cra_priority = alg->base.cra_priority;
	inst->alg.base.cra_blocksize = 1;
	inst->alg.base.cra_alignmask = alg->base.cra_alignmask;

	inst->alg.ivsize = CTR_RFC3686_IV_SIZE;
	inst->alg.chunksize = alg->chunksize;
	// Callers pass the nonce as part of the key, so a child taking 16 to 32 bytes is offered here
	// as 20 to 36.
	inst->alg.min_keysize = alg->min_keysize + CTR_RFC3686_NONCE_SIZE;
	inst->alg.max_keysize = alg->max_keysize + CTR_RFC3686_NONCE_SIZE;

	inst->alg.setkey = crypto_rfc3686_setkey;
	inst->alg.encrypt = crypto_rfc3686_crypt;
	inst->alg.decrypt = crypto_rfc3686_crypt;

	inst->alg.base.cra_ctxsize = sizeof(struct crypto_rfc3686_ctx);

	inst->alg.init = crypto_rfc3686_init_tfm;
	inst->alg.exit = crypto_rfc3686_exit_tfm;

	inst->free = crypto_rfc3686_free;

	err = skcipher_register_instance(tmpl, inst);
	if (err) {
// Reached by jumps from above as well as by a failed registration; after a successful one the
// instance must not be freed here.
err_free_inst:
		crypto_rfc3686_free(inst);
	}
	return err;
}

static struct crypto_template crypto_ctr_tmpls[] = {
	{
		.create = crypto_ctr_create,
		.name = "ctr",
	},
	{
		.create = crypto_rfc3686_create,
		.name = "rfc3686",
	},
};

static int __init crypto_ctr_module_init(void)
{
	return crypto_register_templates(crypto_ctr_tmpls, ARRAY_SIZE(crypto_ctr_tmpls));
}
subsys_initcall(crypto_ctr_module_init);
