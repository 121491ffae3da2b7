// The skcipher front end and the walk its algorithms step through a
// request with.
//
// A lookup for an skcipher compares type bits 1-3 only, so a linear cipher
// (lskcipher) satisfies it: such a transform holds an inner lskcipher
// transform in its context and every operation goes through the linear
// wrapper. The walk hands the algorithm the request's data in mapped runs
// that stay within one scatterlist entry and one page; data that misses
// the alignment runs in a bounce page, and a block split across entries
// runs in a block buffer allocated once per walk. The caller's IV buffer
// receives the final chaining value even when the walk fails.
#include <crypto/aead.h>
#include <crypto/internal/skcipher.h>
#include <korvu/bug.h>
#include <korvu/gfp.h>
#include <korvu/kernel.h>
#include <korvu/preempt.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "internal.h"

/* A record of a physical walk's step whose output waits in a bounce
 * area until the hardware is done. */
struct skcipher_walk_buffer {
	// Links the record into walk->buffers in step order, which is also the order of the
	// write-back.
	struct list_head entry;
	// Copy of walk->out taken before the step moves it, so the later write lands where the step
	// began.
	struct scatter_walk dst;
	unsigned int len;
	// Start of the step's data in a bounce page, or null when the data sits in buffer below.
	u8 *data;
	// Holds one slow-path block plus slack for alignment; a copy step allocates the record without
	// it.
	u8 buffer[];
};

static int skcipher_walk_next(struct skcipher_walk *walk);

static inline gfp_t skcipher_walk_gfp(struct skcipher_walk *walk)
{
	// Once a walk has dropped SKCIPHER_WALK_SLEEP, its later steps allocate with GFP_ATOMIC.
	return walk->flags & SKCIPHER_WALK_SLEEP ? GFP_KERNEL : GFP_ATOMIC;
}

/* Where len bytes starting at or after start fit without crossing a page. */
static inline u8 *skcipher_get_spot(u8 *start, unsigned int len)
{
	// This is the start of the page that holds the last byte. With 4096-byte pages, 16 bytes at
	// offset 4088 would end at 4103, so the result moves up 8 bytes to the next page; at offset
	// 4000 start is kept. len must be at least 1 and at most a page.
	u8 *end_page = (u8 *)(((unsigned long)(start + len - 1)) & PAGE_MASK);

	return start > end_page ? start : end_page;
}

// Decides by exclusion, so it is meaningful only for an algorithm that a lookup for an skcipher
// returned.
static inline bool skcipher_is_lskcipher(struct crypto_alg *alg) { return alg->cra_type != &crypto_skcipher_type; }

static void skcipher_map_phys(struct skcipher_walk *walk, u8 *addr)
{
	// Slow and copy steps run in place, so source and destination name the same spot.
	walk->src.phys.page = virt_to_page(addr);
	walk->src.phys.offset = offset_in_page(addr);
	walk->dst.phys.page = walk->src.phys.page;
	walk->dst.phys.offset = walk->src.phys.offset;
}

// Closes one step and opens the next. err is the number of bytes the algorithm left undone, or a
// negative error that ends the walk. Take 160 bytes in all, 100 of them in the first entry, and
// 16-byte blocks: the algorithm is offered 100, does 96 and passes 4, so n is 96 and nbytes 64.
// The next step finds 4 bytes left in the entry, fewer than 16, and takes the slow path.
extern "C" int skcipher_walk_done(struct skcipher_walk *walk, int err)
{
	unsigned int n = walk->nbytes;
	unsigned int nbytes = 0;

	// No step is open, as when skcipher_walk_next or skcipher_next_slow gives up, so only the
	// clean-up remains.
	if (!n)
		goto finish;

	if (likely(err >= 0)) {
		// A negative err skips this and leaves nbytes at 0, which ends the walk below.
		n -= err;
		nbytes = walk->total - n;
	}

	if (likely(!(walk->flags & (SKCIPHER_WALK_PHYS | SKCIPHER_WALK_SLOW | SKCIPHER_WALK_COPY |
				    SKCIPHER_WALK_DIFF)))) {
		/* Processed where it lies. */
	} else if (walk->flags & SKCIPHER_WALK_DIFF) {
		/* Two mappings, nothing to write back. */
	} else if (walk->flags & SKCIPHER_WALK_COPY) {
		// A physical walk writes its bounce data back in skcipher_walk_complete instead.
		if (!(walk->flags & SKCIPHER_WALK_PHYS)) {
			// The write uses a copy of the position, because the common advance below moves the
			// real one by the same n.
			struct scatter_walk out = walk->out;

			scatterwalk_copychunks(walk->page, &out, n, 1);
		}
	} else if (walk->flags & SKCIPHER_WALK_SLOW) {
		if (err > 0) {
			/* A whole block was handed over and not taken. */
			err = -EINVAL;
			nbytes = 0;
		} else if (!(walk->flags & SKCIPHER_WALK_PHYS)) {
			scatterwalk_copychunks(walk->dst.virt.addr, &walk->out, walk->nbytes, 1);
		} else {
			// Mode 2 skips the bytes without copying; the record queued by skcipher_next_slow
			// remembers where they go.
			scatterwalk_copychunks(nullptr, &walk->out, walk->nbytes, 2);
		}
		// Gathering the block already moved walk->in and the copy above moved walk->out, so the
		// advance below must not move them again.
		n = 0;
	}

	walk->total = nbytes;
	// Marks the step as closed, so that a failure while opening the next one comes back here and
	// goes straight to finish.
	walk->nbytes = 0;
	scatterwalk_advance(&walk->in, n);
	scatterwalk_advance(&walk->out, n);

	if (nbytes) {
		// Steps to the next scatterlist entry when the current one is used up, which matters only
		// while data remains.
		scatterwalk_done(&walk->in, 0, nbytes);
		scatterwalk_done(&walk->out, 1, nbytes);
		if (walk->flags & SKCIPHER_WALK_SLEEP)
			cond_resched();
		return skcipher_walk_next(walk);
	}
	if (err > 0)
		err = 0;

finish:
	// With neither allocated there is no IV to copy back either, since an aligned IV copy lives in
	// walk->buffer.
	if (!((unsigned long)walk->buffer | (unsigned long)walk->page))
		return err;
	// The hardware may still be using this memory; skcipher_walk_complete releases it.
	if (walk->flags & SKCIPHER_WALK_PHYS)
		return err;
	// Has to come before the buffer is freed, because a copied IV points into it.
	if (walk->iv != walk->oiv)
		memcpy(walk->oiv, walk->iv, walk->ivsize);
	if (walk->buffer != walk->page)
		kfree_sensitive(walk->buffer);
	if (walk->page)
		free_page((unsigned long)walk->page);
	// With both pointers cleared, another call without an open step finds nothing to free.
	walk->buffer = nullptr;
	walk->page = nullptr;
	return err;
}

// Finishes a physical walk after the hardware is done: writes the queued records to their
// destinations unless err is set, then frees the records, the bounce pages and the IV copy. The
// walk's alignmask and stride must be the ones used during the steps, because the data addresses
// and page ends are worked out from them again.
extern "C" void skcipher_walk_complete(struct skcipher_walk *walk, int err)
{
	struct skcipher_walk_buffer *p, *tmp;

	list_for_each_entry_safe(p, tmp, &walk->buffers, entry) {
		if (!err) {
			// Null marks a slow step. Repeating the alignment and page arithmetic of
			// skcipher_next_slow on the same buffer gives the same address.
			u8 *data = p->data;

			if (!data)
				data = skcipher_get_spot(PTR_ALIGN(&p->buffer[0], walk->alignmask + 1), p->len);
			scatterwalk_copychunks(data, &p->dst, p->len, 1);
		}
		/* The last record that used a bounce page owns it. */
		if (p->data && offset_in_page(p->data) + p->len + walk->stride > PAGE_SIZE)
			free_page((unsigned long)p->data & PAGE_MASK);
		list_del(&p->entry);
		kfree(p);
	}

	if (!err && walk->iv != walk->oiv)
		memcpy(walk->oiv, walk->iv, walk->ivsize);
	if (walk->buffer != walk->page)
		kfree_sensitive(walk->buffer);
	if (walk->page)
		free_page((unsigned long)walk->page);
}

// Gathers bsize bytes that do not lie together into one block, which serves as both source and
// destination. The result is scattered by skcipher_walk_done, or by skcipher_walk_complete for a
// physical walk.
static int skcipher_next_slow(struct skcipher_walk *walk, unsigned int bsize)
{
	bool phys = walk->flags & SKCIPHER_WALK_PHYS;
	unsigned int alignmask = walk->alignmask;
	struct skcipher_walk_buffer *p;
	u8 *block, *buffer;
	unsigned int n;

	// Assumes the allocation is aligned to 8 bytes. The second term leaves room to align the
	// start, the third lets skcipher_get_spot move past a page boundary. For bsize 16, alignmask 0
	// gives 16 + 0 + 8 = 24 and alignmask 15 gives 16 + 8 + 0 = 24, as a 16-byte block aligned to
	// 16 cannot cross a page.
	n = bsize + (alignmask & ~7) + ((bsize - 1) & ~(alignmask | 7));
	if (!phys && walk->buffer) {
		// A buffer from skcipher_copy_iv has room for stride bytes in front of the IV, and bsize
		// is at most stride.
		buffer = walk->buffer;
	} else if (!phys && walk->page) {
		// In a virtual walk the bounce page is idle between steps, as its contents were written
		// back when the last step closed.
		buffer = walk->page;
	} else if (!phys) {
		buffer = (u8 *)kzalloc(n, skcipher_walk_gfp(walk));
		if (!buffer)
			return skcipher_walk_done(walk, -ENOMEM);
		// Kept for later slow steps, which it is large enough for because bsize cannot grow while
		// the total shrinks.
		walk->buffer = buffer;
	} else {
		// A physical step needs a block of its own, since the blocks of earlier steps may still be
		// waiting for the hardware.
		p = (struct skcipher_walk_buffer *)kzalloc(sizeof(*p) + n, skcipher_walk_gfp(walk));
		if (!p)
			return skcipher_walk_done(walk, -ENOMEM);
		p->len = bsize;
		p->data = nullptr;
		p->dst = walk->out;
		list_add_tail(&p->entry, &walk->buffers);
		buffer = p->buffer;
	}

	block = skcipher_get_spot(PTR_ALIGN(buffer, alignmask + 1), bsize);
	scatterwalk_copychunks(block, &walk->in, bsize, 0);
	walk->nbytes = bsize;
	walk->flags |= SKCIPHER_WALK_SLOW;
	walk->src.virt.addr = block;
	walk->dst.virt.addr = block;
	if (phys)
		skcipher_map_phys(walk, block);
	return 0;
}

// Copies a misaligned run into the bounce page and lets the algorithm work on it there.
static int skcipher_next_copy(struct skcipher_walk *walk)
{
	// Reading through a copy leaves walk->in at the start of the step; the algorithm may leave a
	// tail undone, and skcipher_walk_done advances only by what was processed.
	struct scatter_walk in = walk->in;
	u8 *tmp = walk->page;

	scatterwalk_copychunks(tmp, &in, walk->nbytes, 0);
	walk->src.virt.addr = tmp;
	walk->dst.virt.addr = tmp;

	if (walk->flags & SKCIPHER_WALK_PHYS) {
		struct skcipher_walk_buffer *p;

		p = (struct skcipher_walk_buffer *)kmalloc(sizeof(*p), skcipher_walk_gfp(walk));
		if (!p)
			return -ENOMEM;
		p->data = walk->page;
		p->len = walk->nbytes;
		p->dst = walk->out;
		list_add_tail(&p->entry, &walk->buffers);
		skcipher_map_phys(walk, tmp);
		// Retires the page when less than a stride would be left in it. With 4096-byte pages and
		// stride 16, a step ending at offset 4088 gives 4104 and retires the page, while one
		// ending at 4080 gives exactly 4096 and keeps it. skcipher_walk_complete repeats this test
		// to find the record that frees the page, so the two must stay the same.
		if (offset_in_page(walk->page) + walk->nbytes + walk->stride > PAGE_SIZE)
			walk->page = nullptr;
		else
			walk->page += walk->nbytes;
	}
	return 0;
}

// Hands out the request's own memory without copying. skcipher_walk_next comes here only when both
// offsets satisfy the alignment and both sides offer at least bsize bytes.
static int skcipher_next_fast(struct skcipher_walk *walk)
{
	if (walk->flags & SKCIPHER_WALK_PHYS) {
		walk->src.phys.page = scatterwalk_page(&walk->in);
		// The position may lie beyond the first page of its entry, so the page and the offset
		// within it are taken separately.
		walk->src.phys.offset = offset_in_page(walk->in.offset);
		walk->dst.phys.page = scatterwalk_page(&walk->out);
		walk->dst.phys.offset = offset_in_page(walk->out.offset);
		return 0;
	}

	walk->src.virt.addr = scatterwalk_map(&walk->in);
	walk->dst.virt.addr = walk->src.virt.addr;
	// Equal page and offset mean the request works in place, and one mapping serves both sides.
	if (sg_page(walk->in.sg) != sg_page(walk->out.sg) || walk->in.offset != walk->out.offset) {
		walk->flags |= SKCIPHER_WALK_DIFF;
		walk->dst.virt.addr = scatterwalk_map(&walk->out);
	}
	return 0;
}

// Picks how the next step is served: a gathered block when either side has fewer than bsize bytes
// in one run, the bounce page when either side is misaligned, and the data itself otherwise.
static int skcipher_walk_next(struct skcipher_walk *walk)
{
	unsigned int bsize;
	unsigned int n;

	walk->flags &= ~(SKCIPHER_WALK_SLOW | SKCIPHER_WALK_COPY | SKCIPHER_WALK_DIFF);

	n = walk->total;
	// The least that must be offered at once: a stride, or the rest of the data if that is less,
	// but not below a block. With stride 64 and blocksize 16, a total of 200 gives 64, 40 gives 40
	// and 5 gives 16.
	bsize = min(walk->stride, max(n, walk->blocksize));
	n = scatterwalk_clamp(&walk->in, n);
	n = scatterwalk_clamp(&walk->out, n);

	if (unlikely(n < bsize)) {
		/* A trailing piece shorter than a block cannot be processed. */
		if (unlikely(walk->total < walk->blocksize))
			return skcipher_walk_done(walk, -EINVAL);
		return skcipher_next_slow(walk, bsize);
	}

	if (unlikely((walk->in.offset | walk->out.offset) & walk->alignmask)) {
		if (!walk->page) {
			// Failing to get a page does not end the walk; the slow path carries on with a single
			// block.
			walk->page = (u8 *)__get_free_page(skcipher_walk_gfp(walk));
			if (!walk->page)
				return skcipher_next_slow(walk, bsize);
		}
		// A physical walk moves walk->page forward from step to step, so only the rest of the page
		// is free. In a virtual walk the offset is 0.
		walk->nbytes = min(n, (unsigned int)(PAGE_SIZE - offset_in_page(walk->page)));
		walk->flags |= SKCIPHER_WALK_COPY;
		return skcipher_next_copy(walk);
	}

	walk->nbytes = n;
	return skcipher_next_fast(walk);
}

// Moves a misaligned IV to aligned memory and points walk->iv at it, while walk->oiv keeps the
// caller's address. In a virtual walk the same allocation also holds, in front of the IV, the
// block that skcipher_next_slow uses.
static int skcipher_copy_iv(struct skcipher_walk *walk)
{
	unsigned int a = walk->alignmask + 1;
	unsigned int alignmask = walk->alignmask;
	unsigned int ivsize = walk->ivsize;
	unsigned int bs = walk->stride;
	// Rounded up so that the IV behind the block stays aligned: stride 8 with alignmask 15 takes
	// 16 bytes.
	unsigned int aligned_bs = ALIGN(bs, a);
	bool phys = walk->flags & SKCIPHER_WALK_PHYS;
	unsigned int size;
	u8 *iv;

	// For alignmask 15 with a 16-byte IV and stride this is 8 + 16 = 24 bytes, and a virtual walk
	// adds 16 + 0 for the block, 40 in all.
	size = (alignmask & ~7) + ivsize;
	if (!phys)
		size += aligned_bs + ((bs - 1) & ~(alignmask | 7));

	walk->buffer = (u8 *)kmalloc(size, skcipher_walk_gfp(walk));
	if (!walk->buffer)
		return -ENOMEM;

	iv = PTR_ALIGN(walk->buffer, a);
	if (!phys)
		iv = skcipher_get_spot(iv, bs) + aligned_bs;
	// The old walk->iv is read as the source before the result of memcpy, the new address,
	// replaces it.
	walk->iv = memcpy(iv, walk->iv, walk->ivsize);
	return 0;
}

static int skcipher_walk_first(struct skcipher_walk *walk)
{
	if (WARN_ON_ONCE(in_hardirq()))
		return -EDEADLK;

	// Set before anything can fail into skcipher_walk_done, which frees whatever these pointers
	// hold.
	walk->buffer = nullptr;
	if (unlikely(((unsigned long)walk->iv & walk->alignmask))) {
		int err = skcipher_copy_iv(walk);

		if (err)
			return err;
	}
	walk->page = nullptr;
	return skcipher_walk_next(walk);
}

static int skcipher_walk_skcipher(struct skcipher_walk *walk, struct skcipher_request *req)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	struct crypto_alg *base = crypto_skcipher_tfm(tfm)->__crt_alg;

	walk->total = req->cryptlen;
	walk->nbytes = 0;
	walk->iv = req->iv;
	walk->oiv = req->iv;
	// nbytes stays 0, which tells the caller that there is no step to process.
	if (unlikely(!walk->total))
		return 0;

	scatterwalk_start(&walk->in, req->src);
	scatterwalk_start(&walk->out, req->dst);

	if (req->base.flags & CRYPTO_TFM_REQ_MAY_SLEEP)
		walk->flags |= SKCIPHER_WALK_SLEEP;
	walk->blocksize = crypto_skcipher_blocksize(tfm);
	walk->ivsize = crypto_skcipher_ivsize(tfm);
	walk->alignmask = crypto_skcipher_alignmask(tfm);
	// walksize belongs to struct skcipher_alg, which a linear algorithm does not have, so its
	// chunksize is used.
	if (skcipher_is_lskcipher(base))
		walk->stride = crypto_skcipher_chunksize(tfm);
	else
		walk->stride = crypto_skcipher_alg(tfm)->walksize;

	return skcipher_walk_first(walk);
}

extern "C" {

int skcipher_walk_virt(struct skcipher_walk *walk, struct skcipher_request *req, bool atomic)
{
	int err;

	// Cleared here because skcipher_walk_skcipher only adds to the flags its caller has set.
	walk->flags = 0;
	err = skcipher_walk_skcipher(walk, req);
	/* Only the first step's allocations may sleep. */
	if (atomic)
		walk->flags &= ~SKCIPHER_WALK_SLEEP;
	return err;
}

// Starts a walk whose steps are given as page and offset for hardware. Closing the last step
// neither writes bounced output nor frees memory; that waits for skcipher_walk_complete.
int skcipher_walk_async(struct skcipher_walk *walk, struct skcipher_request *req)
{
	walk->flags = SKCIPHER_WALK_PHYS;
	INIT_LIST_HEAD(&walk->buffers);
	return skcipher_walk_skcipher(walk, req);
}

} // extern "C"

// Expects walk->total to be set already, since encryption and decryption count the data
// differently.
static int skcipher_walk_aead_common(struct skcipher_walk *walk, struct aead_request *req, bool atomic)
{
	struct crypto_aead *tfm = crypto_aead_reqtfm(req);
	int err;

	walk->nbytes = 0;
	walk->iv = req->iv;
	walk->oiv = req->iv;
	if (unlikely(!walk->total))
		return 0;

	walk->flags = 0;
	scatterwalk_start(&walk->in, req->src);
	scatterwalk_start(&walk->out, req->dst);
	/* The associated data is not part of the walk. */
	scatterwalk_copychunks(nullptr, &walk->in, req->assoclen, 2);
	scatterwalk_copychunks(nullptr, &walk->out, req->assoclen, 2);
	// If the associated data ended exactly at the end of an entry, this moves on so that the first
	// step starts in the payload.
	scatterwalk_done(&walk->in, 0, walk->total);
	scatterwalk_done(&walk->out, 0, walk->total);

	if (req->base.flags & CRYPTO_TFM_REQ_MAY_SLEEP)
		walk->flags |= SKCIPHER_WALK_SLEEP;
	walk->blocksize = crypto_aead_blocksize(tfm);
	walk->stride = crypto_aead_chunksize(tfm);
	walk->ivsize = crypto_aead_ivsize(tfm);
	walk->alignmask = crypto_aead_alignmask(tfm);

	err = skcipher_walk_first(walk);
	if (atomic)
		walk->flags &= ~SKCIPHER_WALK_SLEEP;
	return err;
}

extern "C" {

int skcipher_walk_aead_encrypt(struct skcipher_walk *walk, struct aead_request *req, bool atomic)
{
	walk->total = req->cryptlen;
	return skcipher_walk_aead_common(walk, req, atomic);
}

int skcipher_walk_aead_decrypt(struct skcipher_walk *walk, struct aead_request *req, bool atomic)
{
	struct crypto_aead *tfm = crypto_aead_reqtfm(req);

	// The tag counts towards cryptlen but is not walked: 48 bytes with a 16-byte tag leave 32. The
	// subtraction is unsigned, so cryptlen must be at least the tag size.
	walk->total = req->cryptlen - crypto_aead_authsize(tfm);
	return skcipher_walk_aead_common(walk, req, atomic);
}

} // extern "C"

/* ---- the front end ---- */

static void skcipher_set_needkey(struct crypto_skcipher *tfm)
{
	// A nonzero max_keysize is what marks an algorithm as keyed.
	if (crypto_skcipher_alg_common(tfm)->max_keysize)
		crypto_skcipher_set_flags(tfm, CRYPTO_TFM_NEED_KEY);
}

extern "C" {

int crypto_skcipher_setkey(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen)
{
	struct crypto_alg *base = crypto_skcipher_tfm(tfm)->__crt_alg;
	unsigned long alignmask = crypto_skcipher_alignmask(tfm);
	int err;

	if (skcipher_is_lskcipher(base)) {
		struct crypto_lskcipher **ctx = (struct crypto_lskcipher **)crypto_skcipher_ctx(tfm);

		// The inner transform is the one that takes the key, so it gets the request flags set on
		// the outer one.
		crypto_lskcipher_clear_flags(*ctx, CRYPTO_TFM_REQ_MASK);
		crypto_lskcipher_set_flags(*ctx, crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_REQ_MASK);
		err = crypto_lskcipher_setkey(*ctx, key, keylen);
	} else {
		struct skcipher_alg *cipher = crypto_skcipher_alg(tfm);

		// Returns before the cipher or the flag is touched, so a key set earlier stays in force.
		if (keylen < cipher->min_keysize || keylen > cipher->max_keysize)
			return -EINVAL;
		err = crypto_setkey_aligned(key, keylen, alignmask,
					    [&](const u8 *k) { return cipher->setkey(tfm, k, keylen); });
	}

	if (unlikely(err)) {
		// After a failed attempt the old key can no longer be relied on, so a keyed transform is
		// locked until a setkey succeeds.
		skcipher_set_needkey(tfm);
		return err;
	}
	crypto_skcipher_clear_flags(tfm, CRYPTO_TFM_NEED_KEY);
	return 0;
}

int crypto_skcipher_encrypt(struct skcipher_request *req)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);

	if (crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_NEED_KEY)
		return -ENOKEY;
	// A linear algorithm has no skcipher_alg whose encrypt could be called.
	if (skcipher_is_lskcipher(crypto_skcipher_tfm(tfm)->__crt_alg))
		return crypto_lskcipher_encrypt_sg(req);
	return crypto_skcipher_alg(tfm)->encrypt(req);
}

int crypto_skcipher_decrypt(struct skcipher_request *req)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);

	if (crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_NEED_KEY)
		return -ENOKEY;
	if (skcipher_is_lskcipher(crypto_skcipher_tfm(tfm)->__crt_alg))
		return crypto_lskcipher_decrypt_sg(req);
	return crypto_skcipher_alg(tfm)->decrypt(req);
}

} // extern "C"

/* The state of an lskcipher-backed request follows its IV in the context. */
static u8 *skcipher_lskcipher_state(struct skcipher_request *req)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	// Has to match the space reserved in crypto_skcipher_init_tfm: slack for alignment, then the
	// IV, then the state.
	u8 *ivs = PTR_ALIGN((u8 *)skcipher_request_ctx(req), crypto_skcipher_alignmask(tfm) + 1);

	return ivs + crypto_skcipher_ivsize(tfm);
}

extern "C" {

int crypto_skcipher_export(struct skcipher_request *req, void *out)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);

	if (skcipher_is_lskcipher(crypto_skcipher_tfm(tfm)->__crt_alg)) {
		memcpy(out, skcipher_lskcipher_state(req), crypto_skcipher_statesize(tfm));
		return 0;
	}
	return crypto_skcipher_alg(tfm)->export_(req, out);
}

int crypto_skcipher_import(struct skcipher_request *req, const void *in)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);

	if (skcipher_is_lskcipher(crypto_skcipher_tfm(tfm)->__crt_alg)) {
		memcpy(skcipher_lskcipher_state(req), in, crypto_skcipher_statesize(tfm));
		return 0;
	}
	return crypto_skcipher_alg(tfm)->import(req, in);
}

} // extern "C"

// Installed for algorithms with a statesize of 0. There is nothing to save, so success is
// reported, and the export and import calls need no null test.
static int skcipher_noexport(struct skcipher_request *req, void *out) { return 0; }
static int skcipher_noimport(struct skcipher_request *req, const void *in) { return 0; }

static void crypto_skcipher_exit_tfm(struct crypto_tfm *tfm)
{
	struct crypto_skcipher *skcipher = __crypto_skcipher_cast(tfm);

	crypto_skcipher_alg(skcipher)->exit(skcipher);
}

static int crypto_skcipher_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_skcipher *skcipher = __crypto_skcipher_cast(tfm);
	struct skcipher_alg *alg;

	skcipher_set_needkey(skcipher);

	if (skcipher_is_lskcipher(tfm->__crt_alg)) {
		unsigned int am = crypto_skcipher_alignmask(skcipher);

		// Assumes the request context is aligned to 8 bytes, so only alignment beyond that costs
		// space. Alignmask 15 with a 16-byte IV and no state gives 8 + 16 + 0 = 24.
		crypto_skcipher_set_reqsize(skcipher, (am & ~7) + crypto_skcipher_ivsize(skcipher) +
							      crypto_skcipher_statesize(skcipher));
		return crypto_init_lskcipher_ops_sg(tfm);
	}

	alg = crypto_skcipher_alg(skcipher);
	// The wrapper is installed only when there is an exit to call, so it does not test the pointer
	// itself.
	if (alg->exit)
		skcipher->base.exit = crypto_skcipher_exit_tfm;
	if (alg->init)
		return alg->init(skcipher);
	return 0;
}

static unsigned int crypto_skcipher_extsize(struct crypto_alg *alg)
{
	if (skcipher_is_lskcipher(alg))
		return sizeof(struct crypto_lskcipher *);
	return crypto_alg_extsize(alg);
}

static void crypto_skcipher_free_instance(struct crypto_instance *inst)
{
	struct skcipher_instance *skcipher = container_of(inst, struct skcipher_instance, s.base);

	// skcipher_register_instance refuses an instance whose free pointer is null.
	skcipher->free(skcipher);
}

static void crypto_skcipher_show(struct seq_file *m, struct crypto_alg *alg)
{
	struct skcipher_alg *skcipher = container_of(alg, struct skcipher_alg, base);

	seq_printf(m, "type         : skcipher\n");
	seq_printf(m, "async        : %s\n", alg->cra_flags & CRYPTO_ALG_ASYNC ? "yes" : "no");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "min keysize  : %u\n", skcipher->min_keysize);
	seq_printf(m, "max keysize  : %u\n", skcipher->max_keysize);
	seq_printf(m, "ivsize       : %u\n", skcipher->ivsize);
	seq_printf(m, "chunksize    : %u\n", skcipher->chunksize);
	seq_printf(m, "walksize     : %u\n", skcipher->walksize);
	seq_printf(m, "statesize    : %u\n", skcipher->statesize);
}

extern "C" const struct crypto_type crypto_skcipher_type = {
	.ctxsize = nullptr,
	.extsize = crypto_skcipher_extsize,
	.init_tfm = crypto_skcipher_init_tfm,
	.show = crypto_skcipher_show,
	/* Until the crypto user interface over netlink: nothing asks for
	 * the report record. */
	.report = nullptr,
	.free = crypto_skcipher_free_instance,
	.type = CRYPTO_ALG_TYPE_SKCIPHER,
	.maskclear = ~(unsigned int)CRYPTO_ALG_TYPE_MASK,
	.maskset = CRYPTO_ALG_TYPE_SKCIPHER_MASK,
	.tfmsize = offsetof(struct crypto_skcipher, base),
};

extern "C" {

int crypto_grab_skcipher(struct crypto_skcipher_spawn *spawn, struct crypto_instance *inst, const char *name,
			 u32 type, u32 mask)
{
	// The front end has to be in place before the grab, which looks the name up through it.
	spawn->base.frontend = &crypto_skcipher_type;
	return crypto_grab_spawn(&spawn->base, inst, name, type, mask);
}

struct crypto_skcipher *crypto_alloc_skcipher(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_skcipher *)crypto_alloc_tfm_node(alg_name, &crypto_skcipher_type, type, mask,
							       NUMA_NO_NODE);
}

struct crypto_sync_skcipher *crypto_alloc_sync_skcipher(const char *alg_name, u32 type, u32 mask)
{
	struct crypto_skcipher *tfm;

	/* Only synchronous algorithms whose requests fit on the stack. */
	type &= ~(CRYPTO_ALG_ASYNC | CRYPTO_ALG_SKCIPHER_REQSIZE_LARGE);
	// Clear in type and set in mask means that the lookup accepts only algorithms with both bits
	// clear.
	mask |= CRYPTO_ALG_ASYNC | CRYPTO_ALG_SKCIPHER_REQSIZE_LARGE;

	tfm = (struct crypto_skcipher *)crypto_alloc_tfm_node(alg_name, &crypto_skcipher_type, type, mask,
							      NUMA_NO_NODE);
	// The flag is only the algorithm's promise; the real request size is known once the transform
	// has been set up.
	if (!IS_ERR(tfm) && WARN_ON(crypto_skcipher_reqsize(tfm) > MAX_SYNC_SKCIPHER_REQSIZE)) {
		crypto_free_skcipher(tfm);
		return (struct crypto_sync_skcipher *)ERR_PTR(-EINVAL);
	}
	return (struct crypto_sync_skcipher *)tfm;
}

int crypto_has_skcipher(const char *alg_name, u32 type, u32 mask)
{
	return crypto_type_has_alg(alg_name, &crypto_skcipher_type, type, mask);
}

int skcipher_prepare_alg_common(struct skcipher_alg_common *alg)
{
	struct crypto_alg *base = &alg->base;

	// With 4096-byte pages this allows 512 bytes each for IV and chunk, and 2048 for the state
	// alone or together with the IV.
	if (alg->ivsize > PAGE_SIZE / 8 || alg->chunksize > PAGE_SIZE / 8 || alg->statesize > PAGE_SIZE / 2 ||
	    (alg->ivsize + alg->statesize) > PAGE_SIZE / 2)
		return -EINVAL;
	// An algorithm with a blocksize of 1 that works in larger units inside has to set chunksize
	// itself.
	if (!alg->chunksize)
		alg->chunksize = base->cra_blocksize;
	base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
	return 0;
}

} // extern "C"

static int skcipher_prepare_alg(struct skcipher_alg *alg)
{
	struct crypto_alg *base = &alg->base;
	int err;

	err = skcipher_prepare_alg_common(&alg->co);
	if (err)
		return err;
	if (alg->walksize > PAGE_SIZE / 8)
		return -EINVAL;
	// Depends on skcipher_prepare_alg_common having filled in chunksize first.
	if (!alg->walksize)
		alg->walksize = alg->chunksize;
	if (!alg->statesize) {
		alg->import = skcipher_noimport;
		alg->export_ = skcipher_noexport;
	} else if (!(alg->import && alg->export_)) {
		return -EINVAL;
	}
	base->cra_type = &crypto_skcipher_type;
	base->cra_flags |= CRYPTO_ALG_TYPE_SKCIPHER;
	return 0;
}

extern "C" {

int crypto_register_skcipher(struct skcipher_alg *alg)
{
	int err = skcipher_prepare_alg(alg);

	if (err)
		return err;
	return crypto_register_alg(&alg->base);
}

void crypto_unregister_skcipher(struct skcipher_alg *alg) { crypto_unregister_alg(&alg->base); }

int crypto_register_skciphers(struct skcipher_alg *algs, int count)
{
	return crypto_register_array(algs, count, crypto_register_skcipher, crypto_unregister_skcipher);
}

void crypto_unregister_skciphers(struct skcipher_alg *algs, int count)
{
	crypto_unregister_array(algs, count, crypto_unregister_skcipher);
}

int skcipher_register_instance(struct crypto_template *tmpl, struct skcipher_instance *inst)
{
	int err;

	// crypto_skcipher_free_instance calls this pointer without a test.
	if (WARN_ON(!inst->free))
		return -EINVAL;
	err = skcipher_prepare_alg(&inst->alg);
	if (err)
		return err;
	return crypto_register_instance(tmpl, skcipher_crypto_instance(inst));
}

} // extern "C"

/* ---- simple instances over one single-block cipher ---- */

static int skcipher_setkey_simple(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen)
{
	struct crypto_cipher *cipher = skcipher_cipher_simple(tfm);

	crypto_cipher_clear_flags(cipher, CRYPTO_TFM_REQ_MASK);
	crypto_cipher_set_flags(cipher, crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_REQ_MASK);
	// crypto_skcipher_setkey has already checked keylen against the limits, which the instance
	// copies from this cipher.
	return crypto_cipher_setkey(cipher, key, keylen);
}

static int skcipher_init_tfm_simple(struct crypto_skcipher *tfm)
{
	struct skcipher_instance *inst = skcipher_alg_instance(tfm);
	struct crypto_cipher_spawn *spawn = (struct crypto_cipher_spawn *)skcipher_instance_ctx(inst);
	struct skcipher_ctx_simple *ctx = (struct skcipher_ctx_simple *)crypto_skcipher_ctx(tfm);
	struct crypto_cipher *cipher;

	// Each transform gets a cipher of its own, so two transforms of one instance can hold
	// different keys.
	cipher = crypto_spawn_cipher(spawn);
	if (IS_ERR(cipher))
		return (int)PTR_ERR(cipher);
	ctx->cipher = cipher;
	return 0;
}

static void skcipher_exit_tfm_simple(struct crypto_skcipher *tfm)
{
	struct skcipher_ctx_simple *ctx = (struct skcipher_ctx_simple *)crypto_skcipher_ctx(tfm);

	crypto_free_cipher(ctx->cipher);
}

static void skcipher_free_instance_simple(struct skcipher_instance *inst)
{
	// The spawn lies inside the instance's memory, so it has to be dropped before that is freed.
	crypto_drop_cipher((struct crypto_cipher_spawn *)skcipher_instance_ctx(inst));
	kfree(inst);
}

extern "C" struct skcipher_instance *skcipher_alloc_instance_simple(struct crypto_template *tmpl,
								      struct rtattr **tb)
{
	struct crypto_cipher_spawn *spawn;
	struct skcipher_instance *inst;
	struct crypto_alg *cipher_alg;
	u32 mask;
	int err;

	err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SKCIPHER, &mask);
	if (err)
		return (struct skcipher_instance *)ERR_PTR(err);

	// The spawn sits right behind the instance. Zeroed memory matters, because
	// skcipher_prepare_alg reads a zero chunksize, walksize or statesize as not given.
	inst = (struct skcipher_instance *)kzalloc(sizeof(*inst) + sizeof(*spawn), GFP_KERNEL);
	if (!inst)
		return (struct skcipher_instance *)ERR_PTR(-ENOMEM);
	spawn = (struct crypto_cipher_spawn *)skcipher_instance_ctx(inst);

	err = crypto_grab_cipher(spawn, skcipher_crypto_instance(inst), crypto_attr_alg_name(tb[1]), 0, mask);
	if (err)
		goto err_free_inst;
	cipher_alg = crypto_spawn_cipher_alg(spawn);

	err = crypto_inst_setname(skcipher_crypto_instance(inst), tmpl->name, cipher_alg);
	if (err)
		goto err_free_inst;

	inst->free = skcipher_free_instance_simple;

	// These are defaults taken from the cipher. The instance is returned unregistered, so the
	// template can still change them, for example ivsize for a mode without an IV.
	inst->alg.base.cra_blocksize = cipher_alg->cra_blocksize;
	inst->alg.base.cra_alignmask = cipher_alg->cra_alignmask;
	inst->alg.base.cra_priority = cipher_alg->cra_priority;
	inst->alg.min_keysize = cipher_alg->cra_u.cipher.cia_min_keysize;
	inst->alg.max_keysize = cipher_alg->cra_u.cipher.cia_max_keysize;
	inst->alg.ivsize = cipher_alg->cra_blocksize;

	inst->alg.base.cra_ctxsize = sizeof(struct skcipher_ctx_simple);
	inst->alg.setkey = skcipher_setkey_simple;
	inst->alg.init = skcipher_init_tfm_simple;
	inst->alg.exit = skcipher_exit_tfm_simple;
	return inst;

// Also reached when the grab itself fails, so the drop then meets a spawn that was not bound.
err_free_inst:
	skcipher_free_instance_simple(inst);
	return (struct skcipher_instance *)ERR_PTR(err);
}
