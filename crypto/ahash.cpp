// The asynchronous hash front end: requests over scatterlists that may
// complete later through their callback. A transform allocated on a
// synchronous hash wraps an inner synchronous transform and runs each
// request on the caller's thread, the request context serving as the
// inner descriptor, so the wrapped path allocates nothing per request.
#include <crypto/internal/hash.h>
#include <korvu/bug.h>
#include <korvu/mm.h>
#include <korvu/sched.h>
#include <korvu/scatterlist.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "hash.h"
#include "internal.h"

// Runs hash requests in one of two ways, chosen when the transform is set up and recorded in
// using_shash. A native algorithm gets the request through its own callbacks; for a wrapped
// synchronous hash the scatterlist is cut into pieces that are fed to the inner transform. Each
// request starts with init, digest or import, because on the wrapped path these bind the
// descriptor that update, final, finup and export then use as it stands. Registration replaces a
// missing finup with one built from update and final on a sub-request, whose completion callbacks
// carry the work on when a step is queued.
static inline struct ahash_alg *__crypto_ahash_alg(struct crypto_alg *alg)
{
	return container_of(__crypto_hash_alg_common(alg), struct ahash_alg, halg);
}

// Valid only when the transform does not wrap a synchronous hash: container_of would otherwise
// compute an ahash_alg that is not there. Callers test using_shash first.
static inline struct ahash_alg *crypto_ahash_alg(struct crypto_ahash *hash)
{
	return __crypto_ahash_alg(crypto_ahash_tfm(hash)->__crt_alg);
}

// The context of a wrapping transform is a single pointer slot, sized by crypto_ahash_extsize and
// filled by crypto_init_ahash_using_shash or crypto_clone_ahash. For a native algorithm the same
// bytes are its own context, so this must not be used there.
static struct crypto_shash **crypto_ahash_inner(struct crypto_ahash *tfm)
{
	return (struct crypto_shash **)crypto_tfm_ctx(crypto_ahash_tfm(tfm));
}

// Binds the request context to the inner transform. Only the calls that begin or load a state use
// it; the later steps cast the context directly and rely on desc->tfm still being set.
static struct shash_desc *prepare_shash_desc(struct ahash_request *req, struct crypto_ahash *tfm)
{
	struct shash_desc *desc = (struct shash_desc *)ahash_request_ctx(req);

	desc->tfm = *crypto_ahash_inner(tfm);
	return desc;
}

/* ---- the scatterlist walk: at most one page per piece ---- */

static int hash_walk_next(struct crypto_hash_walk *walk)
{
	// A piece ends at the page boundary or at the end of the entry, whichever comes first.
	// entrylen is lowered at once, so while the caller works on a piece it holds what is left of
	// the entry after that piece.
	unsigned int offset = walk->offset;
	unsigned int nbytes = min(walk->entrylen, (unsigned int)PAGE_SIZE - offset);

	walk->data = (char *)page_address(walk->pg) + offset;
	walk->entrylen -= nbytes;
	return (int)nbytes;
}

// An entry's offset may exceed a page, so whole pages are moved into pg first. With 4096-byte
// pages, offset 5000 and length 6000 start on the second page at offset 904; the pieces are then
// 3192 and 2808 bytes. The entry is cut to the bytes still wanted, so a list longer than the
// request is not read past its end.
static int hash_walk_new_entry(struct crypto_hash_walk *walk)
{
	struct scatterlist *sg = walk->sg;

	walk->offset = sg->offset;
	walk->pg = sg_page(walk->sg) + (walk->offset >> PAGE_SHIFT);
	walk->offset = (unsigned int)offset_in_page(walk->offset);
	walk->entrylen = sg->length;
	if (walk->entrylen > walk->total)
		walk->entrylen = walk->total;
	walk->total -= walk->entrylen;
	return hash_walk_next(walk);
}

// True while the current piece is the final one, since both counters already exclude it.
static inline bool crypto_hash_walk_last(struct crypto_hash_walk *walk) { return !(walk->entrylen | walk->total); }

extern "C" {

int crypto_hash_walk_first(struct ahash_request *req, struct crypto_hash_walk *walk)
{
	walk->total = req->nbytes;
	// An empty request returns before src is read, so the other walk fields stay unset and the
	// caller must not go on to use them.
	if (!walk->total) {
		walk->entrylen = 0;
		return 0;
	}
	walk->sg = req->src;
	walk->flags = req->base.flags;
	return hash_walk_new_entry(walk);
}

// Takes the result of hashing the last piece and moves on. A positive return is the size of the
// next piece, zero ends the loop and a nonzero err is passed straight back, which stops the
// caller's loop.
int crypto_hash_walk_done(struct crypto_hash_walk *walk, int err)
{
	// Steps data back to the start of its page; this has to come before offset is reset below.
	walk->data -= walk->offset;
	if (walk->flags & CRYPTO_TFM_REQ_MAY_SLEEP)
		cond_resched();
	if (err)
		return err;
	if (walk->entrylen) {
		// Only the first piece of an entry can start inside a page; the following ones start at
		// offset zero of the next page.
		walk->offset = 0;
		walk->pg++;
		return hash_walk_next(walk);
	}
	if (!walk->total)
		return 0;
	walk->sg = sg_next(walk->sg);
	return hash_walk_new_entry(walk);
}

int shash_ahash_update(struct ahash_request *req, struct shash_desc *desc)
{
	struct crypto_hash_walk walk;
	int nbytes;

	// nbytes changes its meaning in each pass: the piece size going into the update, the update's
	// status going into walk_done, then the next size or the final status.
	for (nbytes = crypto_hash_walk_first(req, &walk); nbytes > 0; nbytes = crypto_hash_walk_done(&walk, nbytes))
		nbytes = crypto_shash_update(desc, (const u8 *)walk.data, (unsigned int)nbytes);
	return nbytes;
}

int shash_ahash_finup(struct ahash_request *req, struct shash_desc *desc)
{
	struct crypto_hash_walk walk;
	int nbytes;

	nbytes = crypto_hash_walk_first(req, &walk);
	// With no data there is no last piece to hand to finup, so the state is closed by final alone.
	if (!nbytes)
		return crypto_shash_final(desc, req->result);
	do {
		if (crypto_hash_walk_last(&walk))
			nbytes = crypto_shash_finup(desc, (const u8 *)walk.data, (unsigned int)nbytes, req->result);
		else
			nbytes = crypto_shash_update(desc, (const u8 *)walk.data, (unsigned int)nbytes);
		// After a successful finup both counters are zero, so this returns 0 and the loop ends; an
		// error from either call ends it as well.
		nbytes = crypto_hash_walk_done(&walk, nbytes);
	} while (nbytes > 0);
	return nbytes;
}

int shash_ahash_digest(struct ahash_request *req, struct shash_desc *desc)
{
	unsigned int nbytes = req->nbytes;
	struct scatterlist *sg = req->src;

	/* Data inside one page of one entry needs no walk. */
	if (nbytes && sg->offset < PAGE_SIZE &&
	    nbytes <= min(sg->length, (unsigned int)PAGE_SIZE - sg->offset)) {
		// With 4096-byte pages and offset 4000, 96 bytes take this path and 97 go to the walk. The
		// test that offset is below PAGE_SIZE comes first because the unsigned subtraction after
		// it would otherwise wrap to a huge limit.
		const u8 *data = (const u8 *)page_address(sg_page(sg)) + sg->offset;

		return crypto_shash_digest(desc, data, nbytes, req->result);
	}
	return crypto_shash_init(desc) ?: shash_ahash_finup(req, desc);
}

} // extern "C"

/* ---- keys ---- */

static int ahash_nosetkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen) { return -ENOSYS; }

// A missing setkey is replaced by ahash_nosetkey at registration, so comparing with that stub
// tells keyed from unkeyed. The answer is meaningful only after ahash_prepare_alg has run.
static bool ahash_is_keyed(struct ahash_alg *alg) { return alg->setkey != ahash_nosetkey; }

static void ahash_set_needkey(struct crypto_ahash *tfm, struct ahash_alg *alg)
{
	if (ahash_is_keyed(alg) && !(alg->halg.base.cra_flags & CRYPTO_ALG_OPTIONAL_KEY))
		crypto_ahash_set_flags(tfm, CRYPTO_TFM_NEED_KEY);
}

extern "C" {

bool crypto_hash_alg_has_setkey(struct hash_alg_common *halg)
{
	struct crypto_alg *alg = &halg->base;

	// The type has to be checked first, as the common part sits inside a different structure for
	// each kind of hash.
	if (alg->cra_type == &crypto_shash_type)
		return crypto_shash_alg_has_setkey(__crypto_shash_alg(alg));
	return ahash_is_keyed(__crypto_ahash_alg(alg));
}

int crypto_ahash_setkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen)
{
	if (tfm->using_shash) {
		struct crypto_shash *shash = *crypto_ahash_inner(tfm);
		int err = crypto_shash_setkey(shash, key, keylen);

		if (unlikely(err)) {
			// Copies the inner transform's view: if the inner hash can still run without a key,
			// the masked value is zero and no flag is set here.
			crypto_ahash_set_flags(tfm, crypto_shash_get_flags(shash) & CRYPTO_TFM_NEED_KEY);
			return err;
		}
	} else {
		struct ahash_alg *alg = crypto_ahash_alg(tfm);
		int err = alg->setkey(tfm, key, keylen);

		if (unlikely(err)) {
			ahash_set_needkey(tfm, alg);
			return err;
		}
	}
	crypto_ahash_clear_flags(tfm, CRYPTO_TFM_NEED_KEY);
	return 0;
}

/* ---- operations ---- */

int crypto_ahash_init(struct ahash_request *req)
{
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);

	// The wrapped path leaves before the flag test; the test below serves native algorithms.
	if (tfm->using_shash)
		return crypto_shash_init(prepare_shash_desc(req, tfm));
	if (crypto_ahash_get_flags(tfm) & CRYPTO_TFM_NEED_KEY)
		return -ENOKEY;
	return crypto_ahash_alg(tfm)->init(req);
}

int crypto_ahash_update(struct ahash_request *req)
{
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);

	if (tfm->using_shash)
		return shash_ahash_update(req, (struct shash_desc *)ahash_request_ctx(req));
	return crypto_ahash_alg(tfm)->update(req);
}

int crypto_ahash_final(struct ahash_request *req)
{
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);

	if (tfm->using_shash)
		return crypto_shash_final((struct shash_desc *)ahash_request_ctx(req), req->result);
	return crypto_ahash_alg(tfm)->final(req);
}

int crypto_ahash_finup(struct ahash_request *req)
{
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);

	if (tfm->using_shash)
		return shash_ahash_finup(req, (struct shash_desc *)ahash_request_ctx(req));
	return crypto_ahash_alg(tfm)->finup(req);
}

int crypto_ahash_digest(struct ahash_request *req)
{
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);

	if (tfm->using_shash)
		return shash_ahash_digest(req, prepare_shash_desc(req, tfm));
	if (crypto_ahash_get_flags(tfm) & CRYPTO_TFM_NEED_KEY)
		return -ENOKEY;
	return crypto_ahash_alg(tfm)->digest(req);
}

int crypto_ahash_export(struct ahash_request *req, void *out)
{
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);

	if (tfm->using_shash)
		return crypto_shash_export((struct shash_desc *)ahash_request_ctx(req), out);
	// export_ and import get no stub at registration, so their absence is caught at the call.
	if (!crypto_ahash_alg(tfm)->export_)
		return -ENOSYS;
	return crypto_ahash_alg(tfm)->export_(req, out);
}

int crypto_ahash_import(struct ahash_request *req, const void *in)
{
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);

	if (tfm->using_shash)
		return crypto_shash_import(prepare_shash_desc(req, tfm), in);
	if (crypto_ahash_get_flags(tfm) & CRYPTO_TFM_NEED_KEY)
		return -ENOKEY;
	if (!crypto_ahash_alg(tfm)->import)
		return -ENOSYS;
	return crypto_ahash_alg(tfm)->import(req, in);
}

} // extern "C"

/* ---- the default finup: update, then final, on a sub-request that
 * carries the caller's state, each step possibly asynchronous ---- */

static inline bool ahash_queued(int err) { return err == -EINPROGRESS || err == -EBUSY; }

static void ahash_restore_req(struct ahash_request *req, int err)
{
	struct ahash_request *subreq = (struct ahash_request *)req->priv;

	// The digest lies inside the sub-request's own allocation, so it must be copied out before the
	// free. On an error the caller's result buffer is left alone.
	if (!err)
		memcpy(req->result, subreq->result, crypto_ahash_digestsize(crypto_ahash_reqtfm(req)));
	req->priv = nullptr;
	kfree_sensitive(subreq);
}

static void ahash_def_finup_done2(void *data, int err)
{
	struct ahash_request *req = (struct ahash_request *)data;

	// -EINPROGRESS only says that a backlogged request has started. The sub-request is still in
	// use, so it must not be freed until the real result arrives.
	if (err == -EINPROGRESS)
		return;
	ahash_restore_req(req, err);
	ahash_request_complete(req, err);
}

// Second half of the default finup, reached directly when update finished at once or from
// ahash_def_finup_done1 when it was queued. If final is queued too, ahash_def_finup_done2 does the
// cleanup; otherwise it happens here, also when update failed.
static int ahash_def_finup_finish1(struct ahash_request *req, int err)
{
	struct ahash_request *subreq = (struct ahash_request *)req->priv;

	if (err)
		goto out;
	// The callback is switched before final is called, because final may complete before it
	// returns.
	subreq->base.complete = ahash_def_finup_done2;
	err = crypto_ahash_alg(crypto_ahash_reqtfm(req))->final(subreq);
	if (ahash_queued(err))
		return err;
out:
	ahash_restore_req(req, err);
	return err;
}

static void ahash_def_finup_done1(void *data, int err)
{
	struct ahash_request *req = (struct ahash_request *)data;
	struct ahash_request *subreq = (struct ahash_request *)req->priv;

	if (err == -EINPROGRESS) {
		// Passes on the notice that the backlogged update has started; the real completion calls
		// this function again.
		ahash_request_complete(req, err);
		return;
	}
	/* The rest runs in completion context: no sleeping there. */
	subreq->base.flags &= CRYPTO_TFM_REQ_MAY_BACKLOG;
	err = ahash_def_finup_finish1(req, err);
	if (ahash_queued(err))
		return;
	ahash_request_complete(req, err);
}

// Starts the default finup. Its return value is the result if both steps finish at once; a queued
// status means that the caller's completion will report it later.
static int ahash_def_finup(struct ahash_request *req)
{
	struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);
	gfp_t gfp = (req->base.flags & CRYPTO_TFM_REQ_MAY_SLEEP) ? GFP_KERNEL : GFP_ATOMIC;
	unsigned int rs = ALIGN(crypto_ahash_reqsize(tfm), 8);
	unsigned int ds = crypto_ahash_digestsize(tfm);
	struct ahash_request *subreq;
	void *state;
	int err;

	// One allocation holds the request, its context rounded up to 8 bytes, and the digest. A
	// context of 100 bytes gives rs = 104, so the digest starts 104 bytes into the context area.
	subreq = (struct ahash_request *)kmalloc(sizeof(*subreq) + rs + ds, gfp);
	if (!subreq)
		return -ENOMEM;
	ahash_request_set_tfm(subreq, tfm);
	ahash_request_set_callback(subreq, req->base.flags, ahash_def_finup_done1, req);
	ahash_request_set_crypt(subreq, req->src, (u8 *)ahash_request_ctx(subreq) + rs, req->nbytes);
	subreq->priv = nullptr;

	state = kmalloc(crypto_ahash_statesize(tfm), gfp);
	if (!state) {
		kfree_sensitive(subreq);
		return -ENOMEM;
	}
	// The running state moves by export and import, so an algorithm that uses this default needs
	// both; without them finup returns -ENOSYS. The temporary copy is wiped whether or not the
	// import worked.
	err = crypto_ahash_export(req, state);
	if (!err)
		err = crypto_ahash_import(subreq, state);
	kfree_sensitive(state);
	if (err) {
		kfree_sensitive(subreq);
		return err;
	}

	// Must be stored before update is called, since a completion callback may run first and finds
	// the sub-request through it.
	req->priv = subreq;
	err = crypto_ahash_alg(tfm)->update(subreq);
	if (ahash_queued(err))
		return err;
	return ahash_def_finup_finish1(req, err);
}

/* ---- transforms ---- */

static void crypto_exit_ahash_using_shash(struct crypto_tfm *tfm)
{
	crypto_free_shash(*crypto_ahash_inner(__crypto_ahash_cast(tfm)));
}

static int crypto_init_ahash_using_shash(struct crypto_tfm *tfm)
{
	struct crypto_alg *calg = tfm->__crt_alg;
	struct crypto_ahash *crt = __crypto_ahash_cast(tfm);
	struct crypto_shash *shash;

	// The inner transform needs its own reference on the algorithm, beside the one behind the
	// outer transform. It is given back here only if creation fails.
	if (!crypto_mod_get(calg))
		return -EAGAIN;
	shash = (struct crypto_shash *)crypto_create_tfm_node(calg, &crypto_shash_type, NUMA_NO_NODE);
	if (IS_ERR(shash)) {
		crypto_mod_put(calg);
		return (int)PTR_ERR(shash);
	}
	crt->using_shash = true;
	*crypto_ahash_inner(crt) = shash;
	// Installed only once the inner pointer is stored, because the exit hook frees whatever that
	// slot holds.
	tfm->exit = crypto_exit_ahash_using_shash;
	crypto_ahash_set_flags(crt, crypto_shash_get_flags(shash) & CRYPTO_TFM_NEED_KEY);
	crt->statesize = crypto_shash_statesize(shash);
	// Room for the descriptor header and the inner hash's state, which is what lets
	// prepare_shash_desc use the request context as a descriptor.
	crt->reqsize = sizeof(struct shash_desc) + crypto_shash_descsize(shash);
	return 0;
}

static void crypto_ahash_exit_tfm(struct crypto_tfm *tfm)
{
	struct crypto_ahash *hash = __crypto_ahash_cast(tfm);

	crypto_ahash_alg(hash)->exit_tfm(hash);
}

static int crypto_ahash_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_ahash *hash = __crypto_ahash_cast(tfm);
	struct ahash_alg *alg;

	/* A synchronous hash has no ahash_alg to read: wrap it. */
	if (tfm->__crt_alg->cra_type == &crypto_shash_type)
		return crypto_init_ahash_using_shash(tfm);

	alg = crypto_ahash_alg(hash);
	// The sizes and the key flag are filled in before init_tfm runs, so the algorithm's callback
	// starts from these values.
	hash->statesize = alg->halg.statesize;
	hash->reqsize = alg->reqsize;
	ahash_set_needkey(hash, alg);
	if (alg->exit_tfm)
		tfm->exit = crypto_ahash_exit_tfm;
	return alg->init_tfm ? alg->init_tfm(hash) : 0;
}

static unsigned int crypto_ahash_extsize(struct crypto_alg *alg)
{
	if (alg->cra_type == &crypto_shash_type)
		return sizeof(struct crypto_shash *);
	return crypto_alg_extsize(alg);
}

static void crypto_ahash_free_instance(struct crypto_instance *inst)
{
	struct ahash_instance *ahash = ahash_instance(inst);

	ahash->free(ahash);
}

static void crypto_ahash_show(struct seq_file *m, struct crypto_alg *alg)
{
	seq_printf(m, "type         : ahash\n");
	seq_printf(m, "async        : %s\n", (alg->cra_flags & CRYPTO_ALG_ASYNC) ? "yes" : "no");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "digestsize   : %u\n", __crypto_hash_alg_common(alg)->digestsize);
}

static const struct crypto_type crypto_ahash_type = {
	.ctxsize = nullptr,
	.extsize = crypto_ahash_extsize,
	.init_tfm = crypto_ahash_init_tfm,
	.show = crypto_ahash_show,
	/* Until the crypto user interface over netlink: nothing asks for
	 * the report record. */
	.report = nullptr,
	.free = crypto_ahash_free_instance,
	.type = CRYPTO_ALG_TYPE_AHASH,
	.maskclear = ~(unsigned int)CRYPTO_ALG_TYPE_MASK,
	.maskset = CRYPTO_ALG_TYPE_AHASH_MASK,
	.tfmsize = offsetof(struct crypto_ahash, base),
};
// tfmsize above is this same offset, so a change to crypto_ahash that moves base stops the build
// here.
static_assert(offsetof(struct crypto_ahash, base) == 16);

extern "C" {

int crypto_grab_ahash(struct crypto_ahash_spawn *spawn, struct crypto_instance *inst, const char *name, u32 type,
		      u32 mask)
{
	spawn->base.frontend = &crypto_ahash_type;
	return crypto_grab_spawn(&spawn->base, inst, name, type, mask);
}

struct crypto_ahash *crypto_alloc_ahash(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_ahash *)crypto_alloc_tfm_node(alg_name, &crypto_ahash_type, type, mask, NUMA_NO_NODE);
}

int crypto_has_ahash(const char *alg_name, u32 type, u32 mask)
{
	return crypto_type_has_alg(alg_name, &crypto_ahash_type, type, mask);
}

// A hash without a setkey has no key to tell two copies apart, so the same transform is returned
// with one more reference. A keyed one gets a new transform, with its inner hash cloned or the
// algorithm's clone_tfm called. Failures come back as error pointers, not null.
struct crypto_ahash *crypto_clone_ahash(struct crypto_ahash *hash)
{
	struct hash_alg_common *halg = crypto_hash_alg_common(hash);
	struct crypto_tfm *tfm = crypto_ahash_tfm(hash);
	struct crypto_ahash *nhash;
	struct ahash_alg *alg;
	int err;

	if (!crypto_hash_alg_has_setkey(halg)) {
		if (!refcount_inc_not_zero(&tfm->refcnt))
			return (struct crypto_ahash *)ERR_PTR(-EOVERFLOW);
		return hash;
	}

	nhash = (struct crypto_ahash *)crypto_clone_tfm(&crypto_ahash_type, tfm);
	if (IS_ERR(nhash))
		return nhash;
	nhash->reqsize = hash->reqsize;
	nhash->statesize = hash->statesize;

	if (likely(hash->using_shash)) {
		struct crypto_shash *shash = crypto_clone_shash(*crypto_ahash_inner(hash));

		if (IS_ERR(shash)) {
			err = (int)PTR_ERR(shash);
			goto out_free_nhash;
		}
		nhash->using_shash = true;
		*crypto_ahash_inner(nhash) = shash;
		return nhash;
	}

	alg = crypto_ahash_alg(hash);
	// Preset so that an algorithm without clone_tfm fails with -ENOSYS through the common cleanup.
	err = -ENOSYS;
	if (!alg->clone_tfm)
		goto out_free_nhash;
	err = alg->clone_tfm(nhash, hash);
	if (err)
		goto out_free_nhash;
	return nhash;

out_free_nhash:
	crypto_free_ahash(nhash);
	return (struct crypto_ahash *)ERR_PTR(err);
}

} // extern "C"

// A state size is compulsory, while a zero reqsize is allowed. With a state of 104 bytes, a
// reqsize of 0 or 104 passes and 100 is refused. The stubs go in last, so a refused algorithm
// keeps its null callbacks.
static int ahash_prepare_alg(struct ahash_alg *alg)
{
	struct crypto_alg *base = &alg->halg.base;
	int err;

	if (alg->halg.statesize == 0)
		return -EINVAL;
	if (alg->reqsize && alg->reqsize < alg->halg.statesize)
		return -EINVAL;
	err = hash_prepare_alg(&alg->halg);
	if (err)
		return err;
	base->cra_type = &crypto_ahash_type;
	base->cra_flags |= CRYPTO_ALG_TYPE_AHASH;
	if (!alg->finup)
		alg->finup = ahash_def_finup;
	if (!alg->setkey)
		alg->setkey = ahash_nosetkey;
	return 0;
}

extern "C" {

int crypto_register_ahash(struct ahash_alg *alg)
{
	int err = ahash_prepare_alg(alg);

	if (err)
		return err;
	return crypto_register_alg(&alg->halg.base);
}

void crypto_unregister_ahash(struct ahash_alg *alg) { crypto_unregister_alg(&alg->halg.base); }

int crypto_register_ahashes(struct ahash_alg *algs, int count)
{
	int i, err;

	for (i = 0; i < count; i++) {
		err = crypto_register_ahash(&algs[i]);
		if (err) {
			// Removes only those already registered, newest first: if the third of four fails, i
			// is 2 and entries 1 and 0 are taken out.
			for (--i; i >= 0; --i)
				crypto_unregister_ahash(&algs[i]);
			return err;
		}
	}
	return 0;
}

void crypto_unregister_ahashes(struct ahash_alg *algs, int count)
{
	for (int i = count - 1; i >= 0; --i)
		crypto_unregister_ahash(&algs[i]);
}

int ahash_register_instance(struct crypto_template *tmpl, struct ahash_instance *inst)
{
	int err;

	// crypto_ahash_free_instance calls this pointer without a test, so its absence is refused
	// here.
	if (WARN_ON(!inst->free))
		return -EINVAL;
	err = ahash_prepare_alg(&inst->alg);
	if (err)
		return err;
	return crypto_register_instance(tmpl, ahash_crypto_instance(inst));
}

} // extern "C"
