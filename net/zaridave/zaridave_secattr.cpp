// Label records and category maps: what a security module and a labelling
// protocol hand each other. A category map is a sorted list of 256-category
// nodes that only grows until the whole map is freed; records and maps have
// one owner at a time and no lock, while cache records are shared and
// counted atomically.
#include <korvu/bitops.h>
#include <korvu/errno.h>
#include <korvu/export.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/zaridave.h>

extern "C" struct netlbl_hvk_catmap *netlbl_catmap_alloc_noprof(gfp_t flags)
{
	return static_cast<struct netlbl_hvk_catmap *>(kzalloc(sizeof(struct netlbl_hvk_catmap), flags));
}

extern "C" void netlbl_catmap_free(struct netlbl_hvk_catmap *catmap)
{
	while (catmap) {
		struct netlbl_hvk_catmap *next = catmap->next;
		kfree(catmap);
		catmap = next;
	}
}

extern "C" struct netlbl_hvk_catmap *_netlbl_catmap_getnode(struct netlbl_hvk_catmap **catmap, u32 offset,
							     unsigned int cm_flags, gfp_t gfp_flags)
{
	struct netlbl_hvk_catmap *iter = *catmap, *prev = nullptr;

	while (iter && offset >= iter->startbit + NETLBL_CATMAP_SIZE) {
		prev = iter;
		iter = iter->next;
	}
	if (iter && iter->startbit <= offset)
		return iter;
	if (!(cm_flags & _CM_F_ALLOC))
		return nullptr;

	/* Empty map, before the first node, in a gap or past the end: a new
	 * node for the block, linked where the walk stopped. */
	struct netlbl_hvk_catmap *node = netlbl_catmap_alloc(gfp_flags);
	if (!node)
		return nullptr;
	node->startbit = offset & ~(NETLBL_CATMAP_SIZE - 1);
	if (prev) {
		node->next = prev->next;
		prev->next = node;
	} else {
		node->next = *catmap;
		*catmap = node;
	}
	return node;
}

/* Where a search from offset begins: the node and its word and bit, the
 * first category of the next node when offset lies before the map or in a
 * gap; NULL when nothing lies at or above offset. */
static struct netlbl_hvk_catmap *catmap_search(struct netlbl_hvk_catmap *catmap, u32 offset, u32 *idx, u32 *bit)
{
	struct netlbl_hvk_catmap *iter = catmap;

	if (!iter)
		return nullptr;
	if (offset < iter->startbit)
		offset = iter->startbit;
	while (offset >= iter->startbit + NETLBL_CATMAP_SIZE) {
		iter = iter->next;
		if (!iter)
			return nullptr;
	}
	if (iter->startbit > offset) {
		*idx = 0;
		*bit = 0;
	} else {
		*idx = (offset - iter->startbit) / NETLBL_CATMAP_MAPSIZE;
		*bit = (offset - iter->startbit) % NETLBL_CATMAP_MAPSIZE;
	}
	return iter;
}

extern "C" int netlbl_catmap_walk(struct netlbl_hvk_catmap *catmap, u32 offset)
{
	u32 idx, bit;
	struct netlbl_hvk_catmap *iter = catmap_search(catmap, offset, &idx, &bit);

	if (!iter)
		return -ENOENT;
	u64 word = iter->bitmap[idx] >> bit;
	for (;;) {
		if (word)
			return (int)(iter->startbit + NETLBL_CATMAP_MAPSIZE * idx + bit + __ffs(word));
		bit = 0;
		if (++idx >= NETLBL_CATMAP_MAPCNT) {
			iter = iter->next;
			if (!iter)
				return -ENOENT;
			idx = 0;
		}
		word = iter->bitmap[idx];
	}
}
EXPORT_SYMBOL(netlbl_catmap_walk);

extern "C" int netlbl_catmap_walkrng(struct netlbl_hvk_catmap *catmap, u32 offset)
{
	u32 idx, bit;
	struct netlbl_hvk_catmap *iter = catmap_search(catmap, offset, &idx, &bit);
	struct netlbl_hvk_catmap *prev = nullptr;

	if (!iter)
		return -ENOENT;
	for (;;) {
		for (; idx < NETLBL_CATMAP_MAPCNT; idx++, bit = 0) {
			for (; bit < NETLBL_CATMAP_MAPSIZE; bit++) {
				if (iter->bitmap[idx] & (1ULL << bit))
					continue;
				if (prev && idx == 0 && bit == 0)
					return (int)(prev->startbit + NETLBL_CATMAP_SIZE - 1);
				return (int)(iter->startbit + NETLBL_CATMAP_MAPSIZE * idx + bit - 1);
			}
		}
		/* A run that fills its node goes on only into a node that
		 * begins right after it: the categories of a gap are clear. */
		struct netlbl_hvk_catmap *next = iter->next;
		if (!next || next->startbit != iter->startbit + NETLBL_CATMAP_SIZE)
			return (int)(iter->startbit + NETLBL_CATMAP_SIZE - 1);
		prev = iter;
		iter = next;
		idx = 0;
		bit = 0;
	}
}

extern "C" int netlbl_catmap_getlong(struct netlbl_hvk_catmap *catmap, u32 *offset, unsigned long *bitmap)
{
	u32 idx, bit;

	if (*offset % NETLBL_CATMAP_MAPSIZE)
		return -EINVAL;
	struct netlbl_hvk_catmap *iter = catmap_search(catmap, *offset, &idx, &bit);
	if (!iter) {
		*offset = (u32)-1;
		return 0;
	}
	if (iter->startbit > *offset)
		*offset = iter->startbit;
	*bitmap = iter->bitmap[idx];
	return 0;
}

extern "C" int netlbl_catmap_setbit(struct netlbl_hvk_catmap **catmap, u32 bit, gfp_t flags)
{
	struct netlbl_hvk_catmap *iter = _netlbl_catmap_getnode(catmap, bit, _CM_F_ALLOC, flags);

	if (!iter)
		return -ENOMEM;
	bit -= iter->startbit;
	iter->bitmap[bit / NETLBL_CATMAP_MAPSIZE] |= 1ULL << (bit % NETLBL_CATMAP_MAPSIZE);
	return 0;
}
EXPORT_SYMBOL(netlbl_catmap_setbit);

extern "C" int netlbl_catmap_setlong(struct netlbl_hvk_catmap **catmap, u32 offset, unsigned long bitmap,
				     gfp_t flags)
{
	if (offset % NETLBL_CATMAP_MAPSIZE)
		return -EINVAL;
	struct netlbl_hvk_catmap *iter = _netlbl_catmap_getnode(catmap, offset, _CM_F_ALLOC, flags);
	if (!iter)
		return -ENOMEM;
	iter->bitmap[(offset - iter->startbit) / NETLBL_CATMAP_MAPSIZE] |= bitmap;
	return 0;
}

extern "C" int netlbl_catmap_setrng(struct netlbl_hvk_catmap **catmap, u32 start, u32 end, gfp_t flags)
{
	int rc = 0;

	for (u32 spot = start; rc == 0 && spot <= end;) {
		/* Whole words where the range covers one, single bits elsewhere. */
		if (spot % NETLBL_CATMAP_MAPSIZE == 0 && end - spot > NETLBL_CATMAP_MAPSIZE) {
			rc = netlbl_catmap_setlong(catmap, spot, ~0UL, flags);
			spot += NETLBL_CATMAP_MAPSIZE;
		} else {
			rc = netlbl_catmap_setbit(catmap, spot, flags);
			spot++;
		}
	}
	return rc;
}

extern "C" int netlbl_bitmap_walk(const unsigned char *bitmap, u32 bitmap_len, u32 offset, u8 state)
{
	for (u32 bit = offset; bit < bitmap_len; bit++) {
		bool set = bitmap[bit / 8] & (0x80 >> (bit % 8));
		if (set == (state != 0))
			return (int)bit;
	}
	return -1;
}
EXPORT_SYMBOL(netlbl_bitmap_walk);

extern "C" void netlbl_bitmap_setbit(unsigned char *bitmap, u32 bit, u8 state)
{
	unsigned char mask = 0x80 >> (bit % 8);

	if (state)
		bitmap[bit / 8] |= mask;
	else
		bitmap[bit / 8] &= ~mask;
}
EXPORT_SYMBOL(netlbl_bitmap_setbit);

extern "C" void netlbl_secattr_init(struct netlbl_hvk_secattr *secattr)
{
	memset(secattr, 0, sizeof(*secattr));
}

extern "C" void netlbl_secattr_destroy(struct netlbl_hvk_secattr *secattr)
{
	if (secattr->flags & NLBL_SECATTR_F_FREE_DOMAIN)
		kfree(secattr->domain);
	if (secattr->flags & NLBL_SECATTR_F_CACHE)
		netlbl_secattr_cache_free(secattr->cache);
	if (secattr->flags & NLBL_SECATTR_F_MLS_CAT)
		netlbl_catmap_free(secattr->attr.mls.cat);
	/* Emptied, so that a second destroy releases nothing twice. */
	netlbl_secattr_init(secattr);
}

extern "C" struct netlbl_hvk_secattr *netlbl_secattr_alloc_noprof(gfp_t flags)
{
	return static_cast<struct netlbl_hvk_secattr *>(kzalloc(sizeof(struct netlbl_hvk_secattr), flags));
}

extern "C" void netlbl_secattr_free(struct netlbl_hvk_secattr *secattr)
{
	if (!secattr)
		return;
	netlbl_secattr_destroy(secattr);
	kfree(secattr);
}

extern "C" struct netlbl_hvk_cache *netlbl_secattr_cache_alloc_noprof(gfp_t flags)
{
	auto *cache = static_cast<struct netlbl_hvk_cache *>(kzalloc(sizeof(struct netlbl_hvk_cache), flags));
	if (cache)
		refcount_set(&cache->refcount, 1);
	return cache;
}

extern "C" void netlbl_secattr_cache_free(struct netlbl_hvk_cache *cache)
{
	if (!refcount_dec_and_test(&cache->refcount))
		return;
	if (cache->free)
		cache->free(cache->data);
	kfree(cache);
}
