// Raw policy data: the stream of a load kept as written, with the SHA-256
// digests of the whole stream and of each profile's part of it.
#include <crypto/sha2.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/unaligned.h>

#include "include/policy.h"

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
	kref_init(&d->count);
	kref_init(&d->pcount);
	INIT_LIST_HEAD(&d->list);
	d->size = size;
	d->compressed_size = size;
	return d;
}

extern "C" void aa_loaddata_kref(struct kref *kref)
{
	struct aa_loaddata *d = container_of(kref, struct aa_loaddata, count);
	kfree_sensitive(d->hash);
	kfree_sensitive(d->name);
	kvfree(d->data);
	kfree_sensitive(d);
}

/* The last user of the policy is gone: the record's memory reference goes
 * with it. Records are not listed anywhere a worker must first unlink. */
extern "C" void aa_ploaddata_kref(struct kref *kref)
{
	struct aa_loaddata *d = container_of(kref, struct aa_loaddata, pcount);
	kref_put(&d->count, aa_loaddata_kref);
}

extern "C" int aa_hash_size(void)
{
	return SHA256_DIGEST_SIZE;
}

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
	auto *hash = static_cast<unsigned char *>(kzalloc(SHA256_DIGEST_SIZE, GFP_KERNEL));
	if (!hash)
		return static_cast<unsigned char *>(ERR_PTR(-ENOMEM));
	sha256(static_cast<const u8 *>(data), u32(len), hash);
	return hash;
}

extern "C" int aa_calc_profile_hash(struct aa_profile *profile, u32 version, void *start, size_t len)
{
	if (!aa_g_hash_policy)
		return 0;
	auto *hash = static_cast<unsigned char *>(kzalloc(SHA256_DIGEST_SIZE, GFP_KERNEL));
	if (!hash)
		return -ENOMEM;
	/* The header's version word is part of what is hashed, so that a
	 * stream forced into complain mode has a digest of its own. */
	struct sha256_state st;
	u8 le[4];
	put_unaligned_le32(version, le);
	sha256_init(&st);
	sha256_update(&st, le, 4);
	sha256_update(&st, static_cast<const u8 *>(start), u32(len));
	sha256_final(&st, hash);
	profile->hash = hash;
	return 0;
}
