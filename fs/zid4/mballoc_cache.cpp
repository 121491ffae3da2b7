/* The buddy cache: a private inode whose page cache holds, for group g,
 * the bitmap copy at block 2g and the buddy at block 2g + 1. Pages are
 * filled from the on-disk bitmaps on first use and can be reclaimed
 * when nobody holds them; a refill rebuilds from disk. */
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/slab.h>

#include <korvu/guard.h>

#include <trace/events/zid4.h>

#include "mballoc.h"

namespace {

// Serves per-group bitmap and buddy blocks out of page-cache folios, building them when needed. A
// load first runs zid4_mb_init_group if the group's need-init bit is set, then takes a folio
// reference for each of the two blocks and leaves pointers in the zid4_buddy until
// zid4_mb_unload_buddy drops them. Both routes fill pages through zid4_mb_init_cache with the
// folio locked. It reads the disk bitmap, copies it, marks preallocated ranges used and derives
// the buddy from that copy, so a group's bitmap block must be built before its buddy block.
unsigned int blocks_per_page(struct super_block *sb) { return (unsigned int)(PAGE_SIZE >> sb->s_blocksize_bits); }

// With 4096-byte pages and 1024-byte blocks, block 7 is slot 7 % 4 = 3, at byte 3072. The pointer
// is good only while the caller keeps its folio reference.
void *block_in_folio(struct folio *folio, struct super_block *sb, unsigned long block)
{
	return (char *)folio_address(folio) + (block % blocks_per_page(sb)) * sb->s_blocksize;
}

void put_folio(struct folio *folio, bool locked)
{
	if (!folio)
		return;
	// Unlocking comes first because the put may drop the last reference.
	if (locked)
		folio_unlock(folio);
	folio_put(folio);
}

/* The page holding a buddy-cache block, resident and up to date. */
int get_block_folio(struct super_block *sb, unsigned long block, void *incore, gfp_t gfp, struct folio **out)
{
	struct address_space *mapping = ZID4_SB(sb)->s_buddy_cache->i_mapping;
	pgoff_t index = block / blocks_per_page(sb);
	struct folio *folio = __filemap_get_folio(mapping, index, 0, 0);
	// The fast path takes only a reference. A locked folio may be in the middle of a fill, so it
	// goes to the slow path, which waits for the lock and tests again.
	if (!IS_ERR(folio) && folio_test_uptodate(folio) && !folio_test_locked(folio)) {
		*out = folio;
		return 0;
	}
	if (!IS_ERR(folio))
		folio_put(folio);
	folio = __filemap_get_folio(mapping, index, FGP_LOCK_FOLIO | FGP_MARK_ACCESSED | FGP_CREATE, gfp);
	if (IS_ERR(folio))
		return (int)PTR_ERR(folio);
	if (folio->mapping != mapping) {
		if (block & 1)
			pr_warn_ratelimited("zid4: buddy bitmap's mapping != inode->i_mapping\n");
		else
			pr_warn_ratelimited("zid4: bitmap's mapping != inode->i_mapping\n");
		put_folio(folio, true);
		return -EINVAL;
	}
	if (!folio_test_uptodate(folio)) {
		// The incore copy matters only when a page holds one block; on larger pages the bitmap
		// precedes its buddy in the same folio.
		int err = zid4_mb_init_cache(folio, (char *)incore, gfp);
		if (err) {
			put_folio(folio, true);
			return err;
		}
	}
	folio_unlock(folio);
	if (!folio_test_uptodate(folio)) {
		folio_put(folio);
		return -EIO;
	}
	*out = folio;
	return 0;
}

} // namespace

// The caller holds the folio lock. incore is the finished bitmap copy when the page holds nothing
// but a buddy block, and null otherwise.
int zid4_mb_init_cache(struct folio *folio, char *incore, gfp_t gfp)
{
	struct inode *inode = folio->mapping->host;
	struct super_block *sb = inode->i_sb;
	zid4_group_t ngroups = ZID4_SB(sb)->s_groups_count;
	unsigned int per_page = blocks_per_page(sb);
	// A page of one block still serves one group, though 1 / 2 gives 0.
	unsigned int groups_per_page = per_page / 2 ? per_page / 2 : 1;
	// With 4 blocks per page, index 3 starts at block 12, so the page holds groups 6 and 7. With 1
	// block per page, index 7 is the buddy of group 3.
	zid4_group_t first_group = (zid4_group_t)(folio->index * per_page / 2);
	struct buffer_head *one = nullptr;
	struct buffer_head **bh = &one;
	if (groups_per_page > 1) {
		bh = (struct buffer_head **)kcalloc(groups_per_page, sizeof(*bh), gfp);
		if (!bh)
			return -ENOMEM;
	}

	int err = 0;
	for (unsigned int i = 0; i < groups_per_page; i++) {
		zid4_group_t group = first_group + i;
		if (group >= ngroups)
			break;
		struct zid4_group_info *grinfo = zid4_get_group_info(sb, group);
		if (!grinfo)
			continue;
		/* Groups that a resize added to a page in use are the only
		 * ones to build again. */
		if (folio_test_uptodate(folio) && !test_bit(ZID4_GROUP_INFO_NEED_INIT_BIT, &grinfo->bb_state))
			continue;
		bh[i] = zid4_read_block_bitmap_nowait(sb, group, false);
		if (IS_ERR(bh[i])) {
			err = (int)PTR_ERR(bh[i]);
			// The cleanup loop passes every slot to brelse, which must not see an error pointer.
			bh[i] = nullptr;
			goto out;
		}
	}
	for (unsigned int i = 0; i < groups_per_page; i++) {
		if (!bh[i])
			continue;
		int err2 = zid4_wait_block_bitmap(sb, first_group + i, bh[i]);
		// The first error is kept, but the loop still waits for the remaining buffers.
		if (!err)
			err = err2;
	}

	for (unsigned int i = 0; i < per_page; i++) {
		unsigned long block = folio->index * per_page + i;
		zid4_group_t group = (zid4_group_t)(block / 2);
		if (group >= ngroups)
			break;
		struct buffer_head *b = bh[group - first_group];
		if (!b || !buffer_verified(b))
			continue;
		// One group with a verified bitmap clears an earlier read error, so a bad bitmap does not
		// fail its neighbours on the page.
		err = 0;
		struct zid4_group_info *grinfo = zid4_get_group_info(sb, group);
		if (!grinfo) {
			err = -EUCLEAN;
			goto out;
		}
		char *data = (char *)folio_address(folio) + i * sb->s_blocksize;
		if ((block & 1) == 0) {
			trace_zid4_mb_bitmap_load(sb, group);
			zid4_lock_group(sb, group);
			/* Pending frees pin the pages: none can be waiting here. */
			WARN_ON_ONCE(!RB_EMPTY_ROOT(&grinfo->bb_free_root));
			memcpy(data, b->b_data, sb->s_blocksize);
			zid4_mb_generate_from_pa(sb, data, group);
			zid4_unlock_group(sb, group);
			// The next block in the page is this group's buddy and is generated from this copy,
			// preallocations included. The buddy branch resets the pointer so that it cannot serve
			// another group.
			incore = data;
		} else {
			WARN_ON(!incore);
			trace_zid4_mb_buddy_bitmap_load(sb, group);
			grinfo->bb_fragments = 0;
			memset(grinfo->bb_counters, 0, sizeof(*grinfo->bb_counters) * (size_t)MB_NUM_ORDERS(sb));
			zid4_lock_group(sb, group);
			// All ones means no free buddy at any order; the generator only clears bits and
			// increments counters, hence the zeroed counters above.
			memset(data, 0xFF, sb->s_blocksize);
			zid4_mb_generate_buddy(sb, data, incore, group, grinfo);
			zid4_unlock_group(sb, group);
			incore = nullptr;
		}
	}
	// Set after the blocks are written, since get_block_folio hands out an unlocked, up-to-date
	// folio without filling it.
	folio_mark_uptodate(folio);
out:
	for (unsigned int i = 0; i < groups_per_page; i++)
		brelse(bh[i]);
	if (bh != &one)
		kfree(bh);
	return err;
}

/* Preallocated ranges are used in the bitmap copy, never on disk. */
void zid4_mb_generate_from_pa(struct super_block *sb, void *bitmap, zid4_group_t group)
{
	struct zid4_group_info *grp = zid4_get_group_info(sb, group);
	if (!grp)
		return;
	struct zid4_prealloc_space *pa;
	// zid4_mb_init_cache calls this with the group lock held. pa_lock is taken per entry so that
	// start and length are read as a pair.
	list_for_each_entry(pa, &grp->bb_prealloc_list, pa_group_list) {
		zid4_group_t pa_group;
		u32 start;
		zid4_grpblk_t len;
		{
			Guard<spinlock_t> g(&pa->pa_lock);
			zid4_get_group_no_and_offset(sb, pa->pa_pstart, &pa_group, &start);
			len = pa->pa_len;
		}
		if (unlikely(len == 0))
			continue;
		BUG_ON(pa_group != group);
		mb_set_bits(bitmap, (int)start, len);
	}
}

int zid4_mb_init_group(struct super_block *sb, zid4_group_t group, gfp_t gfp)
{
	struct zid4_group_info *grp = zid4_get_group_info(sb, group);
	if (!grp)
		return -EUCLEAN;
	struct address_space *mapping = ZID4_SB(sb)->s_buddy_cache->i_mapping;
	unsigned int per_page = blocks_per_page(sb);
	unsigned long block = (unsigned long)group * 2;
	struct folio *bitmap_folio = nullptr, *buddy_folio = nullptr;
	int ret = 0;
	bitmap_folio = __filemap_get_folio(mapping, block / per_page, FGP_LOCK_FOLIO | FGP_MARK_ACCESSED | FGP_CREATE, gfp);
	if (IS_ERR(bitmap_folio)) {
		ret = (int)PTR_ERR(bitmap_folio);
		bitmap_folio = nullptr;
		goto out;
	}
	// With two or more blocks per page, blocks 2g and 2g + 1 share a folio, and one fill builds
	// both. Otherwise the buddy has its own page, locked after the bitmap's.
	if (per_page == 1) {
		buddy_folio = __filemap_get_folio(mapping, block + 1, FGP_LOCK_FOLIO | FGP_MARK_ACCESSED | FGP_CREATE, gfp);
		if (IS_ERR(buddy_folio)) {
			ret = (int)PTR_ERR(buddy_folio);
			buddy_folio = nullptr;
			goto out;
		}
	}
	/* Another task may have built it while this one waited. */
	if (!test_bit(ZID4_GROUP_INFO_NEED_INIT_BIT, &grp->bb_state))
		goto out;
	ret = zid4_mb_init_cache(bitmap_folio, nullptr, gfp);
	if (ret)
		goto out;
	if (!folio_test_uptodate(bitmap_folio)) {
		ret = -EIO;
		goto out;
	}
	if (buddy_folio) {
		// The bitmap folio is still locked and referenced here, so the copy stays in place while
		// the buddy is derived from it.
		ret = zid4_mb_init_cache(buddy_folio, (char *)block_in_folio(bitmap_folio, sb, block), gfp);
		if (!ret && !folio_test_uptodate(buddy_folio))
			ret = -EIO;
	}
out:
	put_folio(bitmap_folio, true);
	put_folio(buddy_folio, true);
	return ret;
}

// On success the caller owns two folio references, even if both are to the same folio, and must
// release them with zid4_mb_unload_buddy. The group lock is not held on return.
int zid4_mb_load_buddy_gfp(struct super_block *sb, zid4_group_t group, struct zid4_buddy *e4b, gfp_t gfp)
{
	struct zid4_group_info *grp = zid4_get_group_info(sb, group);
	if (!grp)
		return -EUCLEAN;
	e4b->bd_blkbits = (u16)sb->s_blocksize_bits;
	e4b->bd_info = grp;
	e4b->bd_sb = sb;
	e4b->bd_group = group;
	// Cleared before anything can fail, so that unloading after a partial load drops only what was
	// taken.
	e4b->bd_buddy_folio = nullptr;
	e4b->bd_bitmap_folio = nullptr;
	e4b->bd_buddy = nullptr;
	e4b->bd_bitmap = nullptr;

	if (test_bit(ZID4_GROUP_INFO_NEED_INIT_BIT, &grp->bb_state)) {
		int ret = zid4_mb_init_group(sb, group, gfp);
		if (ret)
			return ret;
	}
	unsigned long block = (unsigned long)group * 2;
	// The page may have been reclaimed since the group was initialised, so this lookup can fill it
	// again.
	int err = get_block_folio(sb, block, nullptr, gfp, &e4b->bd_bitmap_folio);
	if (!err) {
		e4b->bd_bitmap = block_in_folio(e4b->bd_bitmap_folio, sb, block);
		err = get_block_folio(sb, block + 1, (char *)e4b->bd_bitmap, gfp, &e4b->bd_buddy_folio);
	}
	if (err) {
		zid4_mb_unload_buddy(e4b);
		return err;
	}
	e4b->bd_buddy = block_in_folio(e4b->bd_buddy_folio, sb, block + 1);
	return 0;
}

int zid4_mb_load_buddy(struct super_block *sb, zid4_group_t group, struct zid4_buddy *e4b)
{
	// GFP_NOFS keeps memory reclaim from re-entering the filesystem during the load.
	return zid4_mb_load_buddy_gfp(sb, group, e4b, GFP_NOFS);
}

void zid4_mb_unload_buddy(struct zid4_buddy *e4b)
{
	put_folio(e4b->bd_bitmap_folio, false);
	put_folio(e4b->bd_buddy_folio, false);
	// With the pointers cleared, a second unload does nothing.
	e4b->bd_bitmap_folio = e4b->bd_buddy_folio = nullptr;
	e4b->bd_bitmap = e4b->bd_buddy = nullptr;
}
