// Raw policy data: the stream of a load kept as written, with the SHA-256
// digests of the whole stream and of each profile's part of it.
//
// A record has two counts: pcount, its users as policy (the writer, a
// running load, each profile made from it), and count, its memory. When
// the last user goes, a worker unlists the record under its namespace's
// lock and then drops the memory count.
#include <crypto/sha2.h>
#include <korvu/printk.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/init.h>
#include <korvu/unaligned.h>

#include "include/audit.h"
#include "include/policy.h"
#include "include/policy_dirs.h"

extern "C" struct aa_loaddata *aa_loaddata_alloc(size_t size)
{
	auto *d = static_cast<struct aa_loaddata *>(kzalloc(sizeof(struct aa_loaddata), GFP_KERNEL));
	if (!d)
		return static_cast<struct aa_loaddata *>(ERR_PTR(-ENOMEM));
	d->data = static_cast<char *>(kvzalloc(size ? size : 1, GFP_KERNEL));
	if (!d->data) {
		kfree(d);
		return static_cast<struct aa_loaddata *>(ERR_PTR(-ENOMEM));
	}
	kref_init(&d->count.count);
	d->count.reftype = REF_RAWDATA;
	kref_init(&d->pcount);
	INIT_LIST_HEAD(&d->list);
	INIT_WORK(&d->work, do_ploaddata_rmfs);
	d->size = size;
	d->compressed_size = size;
	return d;
}

extern "C" void aa_loaddata_kref(struct kref *kref)
{
	struct aa_loaddata *d = container_of(kref, struct aa_loaddata, count.count);
	kfree_sensitive(d->hash);
	kfree_sensitive(d->name);
	kvfree(d->data);
	kfree_sensitive(d);
}

/* The last profile of the stream may go in a context that cannot take the
 * namespace lock: the record leaves its namespace in a worker. */
extern "C" void aa_ploaddata_kref(struct kref *kref)
{
	struct aa_loaddata *d = container_of(kref, struct aa_loaddata, pcount);
	schedule_work(&d->work);
}

extern "C" void do_ploaddata_rmfs(struct work_struct *work)
{
	struct aa_loaddata *d = container_of(work, struct aa_loaddata, work);
	struct aa_ns *ns = aa_get_ns(d->ns);
	if (ns) {
		mutex_lock_nested(&ns->lock, unsigned(ns->level));
		__aa_fs_remove_rawdata(d);
		mutex_unlock(&ns->lock);
		aa_put_ns(ns);
	}
	kref_put(&d->count.count, aa_loaddata_kref);
}

/* Namespace lock held. */
extern "C" void __aa_loaddata_update(struct aa_loaddata *data, long revision)
{
	data->revision = revision;
}

/* The digest size once SHA-256 is set up at late start-up; 0 before. The
 * library routines need no allocation, so setting up cannot fail. */
static int avermor_hash_size;

extern "C" int aa_hash_size(void)
{
	return avermor_hash_size;
}

extern "C" int init_profile_hash(void)
{
	if (!avermor_initialized)
		return 0;
	avermor_hash_size = SHA256_DIGEST_SIZE;
	aa_info_message("Avermor sha256 policy hashing enabled");
	return 0;
}
late_initcall(init_profile_hash);

extern "C" bool aa_rawdata_eq(struct aa_loaddata *l, struct aa_loaddata *r)
{
	if (l->size != r->size || l->compressed_size != r->compressed_size)
		return false;
	if (aa_g_hash_policy && aa_hash_size()) {
		if (!l->hash != !r->hash)
			return false;
		if (l->hash && memcmp(l->hash, r->hash, size_t(aa_hash_size())) != 0)
			return false;
	}
	size_t n = l->compressed_size ? l->compressed_size : l->size;
	return memcmp(l->data, r->data, n) == 0;
}

extern "C" unsigned char *aa_calc_hash(void *data, size_t len)
{
	if (!avermor_hash_size)
		return nullptr;
	auto *hash = static_cast<unsigned char *>(kzalloc(size_t(avermor_hash_size), GFP_KERNEL));
	if (!hash)
		return static_cast<unsigned char *>(ERR_PTR(-ENOMEM));
	sha256(static_cast<const u8 *>(data), u32(len), hash);
	return hash;
}

extern "C" int aa_calc_profile_hash(struct aa_profile *profile, u32 version, void *start, size_t len)
{
	if (!aa_g_hash_policy || !avermor_hash_size)
		return 0;
	auto *hash = static_cast<unsigned char *>(kzalloc(size_t(avermor_hash_size), GFP_KERNEL));
	if (!hash)
		return -ENOMEM;
	/* The header's version word is part of what is hashed, so that a
	 * stream forced into complain mode has a digest of its own. */
	u8 le[4];
	put_unaligned_le32(version, le);
	struct sha256_state st;
	sha256_init(&st);
	sha256_update(&st, le, 4);
	sha256_update(&st, static_cast<const u8 *>(start), u32(len));
	sha256_final(&st, hash);
	profile->hash = hash;
	return 0;
}
