/*
 * Write-back of a regular file's dirty folios. Folios whose blocks all
 * exist go straight to page I/O without a transaction; the rest are
 * collected one extent at a time (delayed or unwritten blocks, contiguous
 * in the file, at most 2048 blocks), mapped inside a journal handle, and
 * then submitted. The on-disk size follows what was submitted. The
 * journal's ordered-data flush runs the same collection without mapping.
 */
#include <korvu/blkdev.h>
#include <korvu/buffer_head.h>
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/pagevec.h>
#include <korvu/percpu-rwsem.h>
#include <korvu/percpu_counter.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/sched/mm.h>
#include <korvu/writeback.h>
#include <korvu/zov2.h>
#include <trace/events/zid4.h>

#include "mballoc.h"
#include "zid4.h"

/* The buffer bits that say a block still needs mapping. */
#define BH_FLAGS ((1u << BH_Unwritten) | (1u << BH_Delay))

static bool zid4_journals_data(struct inode *inode)
{
	return zid4_inode_journal_mode(inode) == ZID4_INODE_JOURNAL_DATA_MODE;
}

// Decides whether new blocks are created unwritten and converted after the data is on disk. All
// conditions must hold: the mount option, delayed allocation, a regular extent-mapped file, and
// data that is not journalled. zid4_do_writepages() and mpage_map_one_extent() both ask this,
// since the first reserves the journal credits that the second hands to the I/O completion.
static bool zid4_dioread_nolock(struct inode *inode)
{
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	return (sbi->s_mount_opt & ZID4_MOUNT_DIOREAD_NOLOCK) && S_ISREG(inode->i_mode) &&
	       zid4_test_inode_flag(inode, ZID4_INODE_EXTENTS) && !zid4_journals_data(inode) &&
	       (sbi->s_mount_opt & ZID4_MOUNT_DELALLOC);
}

static bool zid4_verity_in_progress(struct inode *inode)
{
	return zid4_test_inode_state(inode, ZID4_STATE_VERITY_IN_PROGRESS);
}

/* Blocks of one page a transaction may log: none without a journal. */
static int zid4_journal_blocks_per_page(struct inode *inode)
{
	return ZID4_SB(inode->i_sb)->s_journal ? (int)(PAGE_SIZE >> inode->i_blkbits) : 0;
}

// Credits for writing one page whose blocks may each sit in a separate extent. With journalled
// data the data blocks themselves go into the log as well, hence the second bpp.
int zid4_writepage_trans_blocks(struct inode *inode)
{
	const int bpp = zid4_journal_blocks_per_page(inode);
	int ret = zid4_meta_trans_blocks(inode, bpp, bpp);
	if (zid4_journals_data(inode))
		ret += bpp;
	return ret;
}

/* Credits of mapping one extent of the longest length write-back maps. */
static int zid4_da_writepages_trans_blocks(struct inode *inode)
{
	const int bpp = zid4_journal_blocks_per_page(inode);
	// One handle may map a full-length extent and then go on to finish the partly mapped last
	// folio. With four blocks per page that is up to 2048 + 3 blocks, spread over as many as four
	// extents.
	return zid4_meta_trans_blocks(inode, MAX_WRITEPAGES_EXTENT_LEN + bpp - 1, bpp);
}

// Without a journal the handle is a small counter value rather than a pointer, so anything below
// the limit must not be dereferenced. Call this before touching any field of a handle.
static bool handle_real(struct zov2_journal_handle *handle)
{
	return (unsigned long)handle >= ZID4_NOJOURNAL_MAX_REF_COUNT;
}

// Sends one locked folio to page I/O. It does not unlock the folio or move the scan position; a
// caller follows up with mpage_folio_done() on success, and on error leaves the folio to
// mpage_release_unused_pages().
int mpage_submit_folio(struct mpage_da_data *mpd, struct folio *folio)
{
	// Folios leave strictly in scan order, so that first_page can stand for the end of what was
	// submitted when the on-disk size is computed.
	BUG_ON(folio->index != mpd->first_page);
	// Clearing the dirty bit also write-protects the folio in page tables, so no mmap store can
	// slip in until it is unlocked. The file size has to be sampled after this; read earlier, it
	// could miss data written while the file was growing.
	folio_clear_dirty_for_io(folio);
	/* Only what lies inside the file goes out; the rest is zeroed. */
	const loff_t size = i_size_read(mpd->inode);
	size_t len = folio_size(folio);
	// For a folio that straddles the end of the file, the length is cut to the part inside. With a
	// size of 5000 and a 4096-byte folio at offset 4096, 5000 & 4095 gives 904 bytes. While verity
	// is being built, data beyond the file size must go out too, so no cut is made.
	if (folio_pos(folio) + (loff_t)len > size && !zid4_verity_in_progress(mpd->inode))
		len = (size_t)size & (len - 1);
	int err = zid4_bio_write_folio(&mpd->io_submit, folio, len);
	if (!err)
		mpd->wbc->nr_to_write--;
	return err;
}

// Advances the scan position past the folio before unlocking it. From then on
// mpage_release_unused_pages() no longer regards the folio as held by this pass.
static void mpage_folio_done(struct mpage_da_data *mpd, struct folio *folio)
{
	mpd->first_page += (unsigned long)folio_nr_pages(folio);
	folio_unlock(folio);
}

/* Adds one buffer to the extent being collected, if it may join. */
static bool mpage_add_bh_to_extent(struct mpage_da_data *mpd, zid4_lblk_t lblk, struct buffer_head *bh)
{
	struct zid4_map_blocks *map = &mpd->map;
	/* Nothing to map: fine as long as no extent is being collected. */
	if (!buffer_dirty(bh) || !buffer_mapped(bh) || (!buffer_delay(bh) && !buffer_unwritten(bh)))
		return map->m_len == 0;
	// The first block needing a mapping opens an extent, but not in the pass without a handle:
	// there the refusal makes mpage_process_page_bufs() stop at this folio.
	if (map->m_len == 0) {
		if (!mpd->do_map)
			return false;
		map->m_lblk = lblk;
		map->m_len = 1;
		map->m_flags = (unsigned int)(bh->b_state & BH_FLAGS);
		return true;
	}
	if (map->m_len >= MAX_WRITEPAGES_EXTENT_LEN)
		return false;
	// Delayed and unwritten blocks never share an extent, because one mapping call treats all its
	// blocks alike. An extent at block 100 of length 3 accepts block 103 next, and only with the
	// same flag bits.
	if (lblk == map->m_lblk + map->m_len && (bh->b_state & BH_FLAGS) == map->m_flags) {
		map->m_len++;
		return true;
	}
	return false;
}

// Feeds a folio's buffers from bh onwards into the extent. Returns 1 to go on with the next folio,
// 0 to stop the scan and a negative error if submission fails. A folio that leaves no extent open
// is submitted and unlocked here; otherwise it stays locked until its blocks are mapped.
int mpage_process_page_bufs(struct mpage_da_data *mpd, struct buffer_head *head, struct buffer_head *bh,
			    zid4_lblk_t lblk)
{
	struct inode *inode = mpd->inode;
	// Rounds the size up to whole blocks, giving the first block past the end of the file. A size
	// of 5000 with 1024-byte blocks gives 5, so blocks 0 to 4 are considered.
	zid4_lblk_t blocks = (zid4_lblk_t)((i_size_read(inode) + i_blocksize(inode) - 1) >> inode->i_blkbits);
	if (zid4_verity_in_progress(inode))
		blocks = ZID4_MAX_LOGICAL_BLOCK;
	do {
		BUG_ON(buffer_locked(bh));
		if (lblk >= blocks || !mpage_add_bh_to_extent(mpd, lblk, bh)) {
			/* An extent to map, or a block needing one without a
			 * handle to map it in: stop, keeping the folio locked. */
			if (mpd->map.m_len || !mpd->do_map)
				return 0;
			break; /* everything so far mapped, and the file ends */
		}
	} while (lblk++, (bh = bh->b_this_page) != head);
	// No extent is open, so each buffer looked at has its block or needs none, and the folio can
	// go out now. Otherwise it waits for mpage_map_and_submit_buffers().
	if (mpd->map.m_len == 0) {
		int err = mpage_submit_folio(mpd, head->b_folio);
		if (err < 0)
			return err;
		mpage_folio_done(mpd, head->b_folio);
	}
	if (lblk >= blocks) {
		mpd->scanned_until_end = 1;
		return 0;
	}
	return 1;
}

/* Gives the folio's buffers inside the mapped extent their blocks; at the
 * first buffer past it, collects the next extent from there (map_bh). */
static int mpage_process_folio(struct mpage_da_data *mpd, struct folio *folio, zid4_lblk_t *m_lblk,
			       zid4_fsblk_t *m_pblk, bool *map_bh)
{
	struct zid4_io_end *io_end = mpd->io_submit.io_end;
	zid4_lblk_t lblk = *m_lblk;
	zid4_fsblk_t pblock = *m_pblk;
	const int blkbits = mpd->inode->i_blkbits;
	ssize_t io_end_size = 0;
	int err = 0;
	struct zid4_io_end_vec *io_end_vec = zid4_last_io_end_vec(io_end);
	struct buffer_head *head = folio_buffers(folio), *bh = head;
	do {
		// The extent may begin in the middle of the folio; earlier buffers were dealt with when it
		// was collected. The continue still runs the loop condition, so lblk and bh advance
		// together.
		if (lblk < mpd->map.m_lblk)
			continue;
		// The mapped extent ends inside this folio. The extent is reset before the rest of the
		// folio is collected, so mpage_process_page_bufs() either opens a new extent here or,
		// finding nothing more to map, submits the folio itself. The caller therefore must not
		// submit it again when map_bh is set.
		if (lblk >= mpd->map.m_lblk + mpd->map.m_len) {
			mpd->map.m_len = 0;
			mpd->map.m_flags = 0;
			io_end_vec->size += io_end_size;
			err = mpage_process_page_bufs(mpd, head, bh, lblk);
			if (err > 0)
				err = 0;
			// The next extent starts after a gap, so it needs its own byte range in the io_end. If
			// it starts right at lblk, the current range simply goes on growing.
			if (!err && mpd->map.m_len && mpd->map.m_lblk > lblk) {
				io_end_vec = zid4_alloc_io_end_vec(io_end);
				if (IS_ERR(io_end_vec)) {
					err = (int)PTR_ERR(io_end_vec);
					goto out;
				}
				io_end_vec->offset = (loff_t)mpd->map.m_lblk << blkbits;
			}
			*map_bh = true;
			goto out;
		}
		// Only delayed buffers lack a block number, so only they consume one from the mapped
		// range. Unwritten buffers already carry theirs and merely lose the flag.
		if (buffer_delay(bh)) {
			clear_buffer_delay(bh);
			bh->b_blocknr = pblock++;
		}
		clear_buffer_unwritten(bh);
		io_end_size += (ssize_t)1 << blkbits;
	} while (lblk++, (bh = bh->b_this_page) != head);
	io_end_vec->size += io_end_size;
	*map_bh = false;
out:
	*m_lblk = lblk;
	*m_pblk = pblock;
	return err;
}

int mpage_map_and_submit_buffers(struct mpage_da_data *mpd)
{
	struct inode *inode = mpd->inode;
	const int bpp_bits = PAGE_SHIFT - inode->i_blkbits;
	pgoff_t start = mpd->map.m_lblk >> bpp_bits;
	const pgoff_t end = (mpd->map.m_lblk + mpd->map.m_len - 1) >> bpp_bits;
	// Counting starts at the first block of the first folio, not at the extent. With four blocks
	// per page, an extent at block 6 of length 5 covers pages 1 and 2, and lblk starts at 4.
	// Blocks 4 and 5 are skipped, 6 to 10 get their numbers, and collection resumes at block 11.
	zid4_lblk_t lblk = (zid4_lblk_t)(start << bpp_bits);
	zid4_fsblk_t pblock = mpd->map.m_pblk;
	bool map_bh = false;
	int err = 0;
	struct folio_batch fbatch;
	folio_batch_init(&fbatch);
	while (start <= end) {
		unsigned nr = filemap_get_folios(inode->i_mapping, &start, end, &fbatch);
		if (nr == 0)
			break;
		for (unsigned i = 0; i < nr; i++) {
			struct folio *folio = fbatch.folios[i];
			err = mpage_process_folio(mpd, folio, &lblk, &pblock, &map_bh);
			// With map_bh set the folio has either been submitted already or still waits for a
			// mapping; err is then 0 and map.m_len tells the two apart.
			if (err < 0 || map_bh)
				goto out;
			err = mpage_submit_folio(mpd, folio);
			if (err < 0)
				goto out;
			mpage_folio_done(mpd, folio);
		}
		folio_batch_release(&fbatch);
	}
	/* The extent ended on a folio boundary. */
	mpd->map.m_len = 0;
	mpd->map.m_flags = 0;
	return 0;
out:
	folio_batch_release(&fbatch);
	return err;
}

// Unlocks the folios that were scanned but not submitted, those from first_page up to but not
// including next_page. Without invalidate they stay dirty for a later pass; with it their contents
// are discarded because no blocks could be allocated.
void mpage_release_unused_pages(struct mpage_da_data *mpd, bool invalidate)
{
	struct inode *inode = mpd->inode;
	struct address_space *mapping = inode->i_mapping;
	if (mpd->first_page >= mpd->next_page)
		return;
	// The folios given back still need work, so the scan may not count as finished even if it
	// reached the end of the range.
	mpd->scanned_until_end = 0;
	pgoff_t index = mpd->first_page;
	const pgoff_t end = mpd->next_page - 1;
	if (invalidate) {
		const zid4_lblk_t start = (zid4_lblk_t)(index << (PAGE_SHIFT - inode->i_blkbits));
		const zid4_lblk_t last = (zid4_lblk_t)(end << (PAGE_SHIFT - inode->i_blkbits));
		/* The data is given up: so are its delayed blocks. */
		down_write(&ZID4_I(inode)->i_data_sem);
		zid4_es_remove_extent(inode, start, last - start + 1);
		up_write(&ZID4_I(inode)->i_data_sem);
	}
	struct folio_batch fbatch;
	folio_batch_init(&fbatch);
	while (index <= end) {
		unsigned nr = filemap_get_folios(mapping, &index, end, &fbatch);
		if (nr == 0)
			break;
		for (unsigned i = 0; i < nr; i++) {
			struct folio *folio = fbatch.folios[i];
			// The lookup may return a large folio that merely overlaps the range. Such a folio was
			// not locked by this pass and must not be unlocked here.
			if (folio->index < mpd->first_page || folio_next_index(folio) - 1 > end)
				continue;
			BUG_ON(!folio_test_locked(folio));
			BUG_ON(folio_test_writeback(folio));
			if (invalidate) {
				// A mapped folio may still be dirty through page tables; clearing that first keeps
				// the discarded data from being marked dirty again by them.
				if (folio_mapped(folio))
					folio_clear_dirty_for_io(folio);
				block_invalidate_folio(folio, 0, folio_size(folio));
				clear_bit(PG_uptodate, &folio->flags);
			}
			folio_unlock(folio);
		}
		folio_batch_release(&fbatch);
	}
}

/* A journalled folio dirtied outside the write path goes into the
 * running transaction whole, up to the end of the file. */
static int mpage_journal_page_buffers(struct zov2_journal_handle *handle, struct mpage_da_data *mpd,
				      struct folio *folio)
{
	struct inode *inode = mpd->inode;
	const loff_t size = i_size_read(inode);
	size_t len = folio_size(folio);
	clear_bit(PG_checked, &folio->flags);
	mpd->wbc->nr_to_write--;
	if (folio_pos(folio) + (loff_t)len > size && !zid4_verity_in_progress(inode))
		len = (size_t)(size - folio_pos(folio));
	return zid4_journal_folio_buffers(handle, folio, len);
}

// Walks the tagged folios from first_page, locking each one. Folios that need no mapping are
// submitted on the way; the others remain locked while map grows, until the extent can take no
// more. On return, map.m_len tells whether there is something to map, and folios from first_page
// to next_page are still locked, also after an error.
int mpage_prepare_extent_to_map(struct mpage_da_data *mpd)
{
	struct address_space *mapping = mpd->inode->i_mapping;
	pgoff_t index = mpd->first_page;
	const pgoff_t end = mpd->last_page;
	const int blkbits = mpd->inode->i_blkbits;
	const int bpp = zid4_journal_blocks_per_page(mpd->inode);
	struct zov2_journal_handle *handle = nullptr;
	int err = 0;
	// Integrity write-back follows the to-write tag set by tag_pages_for_writeback() beforehand.
	// Folios dirtied after that are not picked up, so a busy writer cannot keep the scan running
	// forever.
	const xa_mark_t tag = (mpd->wbc->sync_mode == WB_SYNC_ALL || mpd->wbc->tagged_writepages)
				      ? PAGECACHE_MARK_TOWRITE
				      : PAGECACHE_MARK_DIRTY;
	mpd->map.m_len = 0;
	mpd->next_page = index;
	// With journalled data a folio may have to be logged during the scan, which needs an open
	// handle. It starts with credits for one page and is topped up for each folio.
	if (zid4_journals_data(mpd->inode)) {
		handle = __zid4_journal_start_sb(mpd->inode, mpd->inode->i_sb, 2445, ZID4_HT_WRITE_PAGE, bpp, 0, 0);
		if (IS_ERR(handle))
			return (int)PTR_ERR(handle);
	}
	struct folio_batch fbatch;
	folio_batch_init(&fbatch);
	while (index <= end) {
		unsigned nr = filemap_get_folios_tag(mapping, &index, end, tag, &fbatch);
		if (nr == 0)
			break;
		for (unsigned i = 0; i < nr; i++) {
			struct folio *folio = fbatch.folios[i];
			// Pages already collected but not yet submitted count against the budget. With four
			// blocks per page, 40 collected blocks stand for 10 pages, so the scan stops once
			// nr_to_write is 10 or less. Synchronous write-back ignores the budget here.
			if (mpd->wbc->sync_mode == WB_SYNC_NONE &&
			    mpd->wbc->nr_to_write <= (long)(mpd->map.m_len >> (PAGE_SHIFT - blkbits)))
				goto out;
			/* The extent must stay contiguous in the file. */
			if (mpd->map.m_len > 0 && mpd->next_page != folio->index)
				goto out;
			// Credits are secured before the folio lock is taken. A restart may wait for a commit,
			// and holding a folio lock meanwhile would reverse the order of handle first, folio
			// second.
			if (handle) {
				err = __zid4_journal_ensure_credits(handle, bpp, bpp, 0);
				if (err > 0)
					err = zov2_journal_restart(handle, bpp);
				if (err < 0)
					goto out;
			}
			folio_lock(folio);
			// The lookup takes no lock, so the folio has to be checked again once locked:
			// truncation may have removed it from this mapping. Background write-back also skips
			// folios already under I/O, while synchronous write-back waits for them further down.
			if ((folio_test_writeback(folio) && mpd->wbc->sync_mode == WB_SYNC_NONE) ||
			    unlikely(folio->mapping != mapping)) {
				folio_unlock(folio);
				continue;
			}
			if (!folio_test_dirty(folio) && !folio_test_writeback(folio)) {
				/* Cleaned meanwhile: only its to-write tag is left. */
				__folio_start_writeback(folio, false);
				folio_end_writeback(folio);
				folio_unlock(folio);
				continue;
			}
			folio_wait_writeback(folio);
			BUG_ON(folio_test_writeback(folio));
			if (!folio_buffers(folio)) {
				__zid4_warning_inode(mpd->inode, "mpage_prepare_extent_to_map", 2525,
						     "page %lu does not have buffers attached", folio->index);
				folio_clear_dirty(folio);
				folio_unlock(folio);
				continue;
			}
			// While an extent is open, first_page stays at its first folio, since that one and all
			// after it are still locked and unsubmitted.
			if (mpd->map.m_len == 0)
				mpd->first_page = folio->index;
			mpd->next_page = folio_next_index(folio);
			// Without permission to map, the folio goes straight out and no extent is ever opened,
			// so map.m_len stays 0 throughout the scan.
			if (!mpd->can_map) {
				err = mpage_submit_folio(mpd, folio);
				if (err < 0)
					goto out;
				if (test_bit(PG_checked, &folio->flags)) {
					err = mpage_journal_page_buffers(handle, mpd, folio);
					if (err < 0)
						goto out;
					mpd->journalled_more_data = 1;
				}
				mpage_folio_done(mpd, folio);
			} else {
				const zid4_lblk_t lblk = (zid4_lblk_t)(folio->index << (PAGE_SHIFT - blkbits));
				struct buffer_head *head = folio_buffers(folio);
				err = mpage_process_page_bufs(mpd, head, head, lblk);
				if (err <= 0)
					goto out;
				err = 0;
			}
		}
		folio_batch_release(&fbatch);
		cond_resched();
	}
	mpd->scanned_until_end = 1;
	if (handle)
		__zid4_journal_stop("mpage_prepare_extent_to_map", 2574, handle);
	return 0;
out:
	folio_batch_release(&fbatch);
	if (handle)
		__zid4_journal_stop("mpage_prepare_extent_to_map", 2579, handle);
	return err;
}

static void zid4_set_io_unwritten_flag(struct inode *inode, struct zid4_io_end *io_end)
{
	// The inode's count of unwritten I/O goes up once per io_end, however many extents that io_end
	// comes to cover.
	if (!(io_end->flag & ZID4_IO_END_UNWRITTEN)) {
		io_end->flag |= ZID4_IO_END_UNWRITTEN;
		atomic_inc(&ZID4_I(inode)->i_unwritten);
	}
}

// Allocates or converts blocks for the start of the collected extent and leaves the result in
// mpd->map. If the call maps fewer blocks than asked for, the callers work with the shortened
// m_len, and folios beyond it are released for a later scan.
static int mpage_map_one_extent(struct zov2_journal_handle *handle, struct mpage_da_data *mpd)
{
	struct inode *inode = mpd->inode;
	struct zid4_map_blocks *map = &mpd->map;
	trace_zid4_da_write_pages_extent(inode, map);
	int flags = ZID4_GET_BLOCKS_CREATE | ZID4_GET_BLOCKS_METADATA_NOFAIL | ZID4_GET_BLOCKS_IO_SUBMIT;
	const bool dioread_nolock = zid4_dioread_nolock(inode);
	/* New blocks start unwritten; completion converts them. */
	if (dioread_nolock)
		flags |= ZID4_GET_BLOCKS_UNWRIT | ZID4_GET_BLOCKS_PRE_IO;
	int err = zid4_map_blocks(handle, inode, map, flags);
	if (err < 0)
		return err;
	if (dioread_nolock && (map->m_flags & ZID4_MAP_UNWRITTEN)) {
		struct zid4_io_end *io_end = mpd->io_submit.io_end;
		// The reserved handle passes to the io_end, which needs its credits to convert the extent
		// once the I/O completes. Clearing h_rsv_handle keeps it from being released with the main
		// handle. A further extent in the same io_end uses the one already there.
		if (!io_end->handle && handle_real(handle)) {
			io_end->handle = handle->h_rsv_handle;
			handle->h_rsv_handle = nullptr;
		}
		zid4_set_io_unwritten_flag(inode, io_end);
	}
	BUG_ON(map->m_len == 0);
	return 0;
}

static void zid4_print_free_blocks(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	auto c2b = [sbi](s64 clusters) { return clusters << sbi->s_cluster_bits; };
	zid4_msg(sb, KERN_CRIT, "Total free blocks count %lld", (long long)c2b((s64)zid4_count_free_clusters(sb)));
	zid4_msg(sb, KERN_CRIT, "Free/Dirty block details");
	zid4_msg(sb, KERN_CRIT, "free_blocks=%lld",
		 (long long)c2b(percpu_counter_sum(&sbi->s_freeclusters_counter)));
	zid4_msg(sb, KERN_CRIT, "dirty_blocks=%lld",
		 (long long)c2b(percpu_counter_sum(&sbi->s_dirtyclusters_counter)));
	zid4_msg(sb, KERN_CRIT, "Block reservation details");
	zid4_msg(sb, KERN_CRIT, "i_reserved_data_blocks=%u", ZID4_I(inode)->i_reserved_data_blocks);
}

// Maps the collected extent and submits its folios, repeating while the last folio still needs
// blocks. Mapping errors other than transient ones set give_up_on_write, upon which the caller
// discards the folios that are still locked. A partial success still updates the on-disk size.
static int mpage_map_and_submit_extent(struct zov2_journal_handle *handle, struct mpage_da_data *mpd,
				       bool *give_up_on_write)
{
	struct inode *inode = mpd->inode;
	struct zid4_map_blocks *map = &mpd->map;
	int err;
	bool progress = false;
	struct zid4_io_end_vec *io_end_vec = zid4_alloc_io_end_vec(mpd->io_submit.io_end);
	if (IS_ERR(io_end_vec))
		return (int)PTR_ERR(io_end_vec);
	io_end_vec->offset = (loff_t)map->m_lblk << inode->i_blkbits;
	do {
		err = mpage_map_one_extent(handle, mpd);
		if (err < 0) {
			struct super_block *sb = inode->i_sb;
			if (zid4_shut_down(sb))
				goto give_up;
			/* Transient: a later write-back (or a commit freeing
			 * blocks) may succeed; the pages stay dirty. */
			if (err == -ENOMEM || (err == -ENOSPC && zid4_count_free_clusters(sb))) {
				// Earlier rounds have already submitted folios, so the on-disk size must cover
				// them before the error is returned.
				if (progress)
					goto update_disksize;
				return err;
			}
			zid4_msg(sb, KERN_CRIT,
				 "Delayed block allocation failed for inode %lu at logical offset %llu with max blocks %u with error %d",
				 inode->i_ino, (unsigned long long)map->m_lblk, map->m_len, -err);
			zid4_msg(sb, KERN_CRIT, "This should not happen!! Data will be lost\n");
			if (err == -ENOSPC)
				zid4_print_free_blocks(inode);
		give_up:
			*give_up_on_write = true;
			return err;
		}
		progress = true;
		err = mpage_map_and_submit_buffers(mpd);
		if (err < 0)
			goto update_disksize;
	} while (map->m_len);

update_disksize:
	/* Everything before the scan position has been submitted. */
	loff_t disksize = (loff_t)mpd->first_page << PAGE_SHIFT;
	struct zid4_inode_info *ei = ZID4_I(inode);
	// The unlocked test avoids taking the semaphore when nothing grows; both sizes are then looked
	// at again under it. With first_page at 3 and 4096-byte pages the position is 12288, which a
	// file size of 10000 cuts to 10000. The on-disk size never shrinks here.
	if (disksize > READ_ONCE(ei->i_disksize)) {
		down_write(&ei->i_data_sem);
		const loff_t i_size = i_size_read(inode);
		if (disksize > i_size)
			disksize = i_size;
		if (disksize > ei->i_disksize)
			ei->i_disksize = disksize;
		up_write(&ei->i_data_sem);
		int err2 = __zid4_mark_inode_dirty(handle, inode, "mpage_map_and_submit_extent", __LINE__);
		if (err2)
			__zid4_error(inode->i_sb, "mpage_map_and_submit_extent", __LINE__, false, -err2, 0,
				     "Failed to mark inode %lu dirty", inode->i_ino);
		if (!err)
			err = err2;
	}
	return err;
}

// Runs one pass without a handle, then one handle and one extent per round until the range is
// scanned, the budget is used up or an error occurs. The caller sets inode, wbc and can_map; the
// scan positions are set here, so the same structure can be passed in again.
int zid4_do_writepages(struct mpage_da_data *mpd)
{
	struct writeback_control *wbc = mpd->wbc;
	struct inode *inode = mpd->inode;
	struct address_space *mapping = inode->i_mapping;
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	const long nr_to_write = wbc->nr_to_write;
	pgoff_t writeback_index = 0;
	bool range_whole = false, cycled = true, give_up_on_write = false;
	int rsv_blocks = 0, ret = 0;
	struct blk_plug plug;

	trace_zid4_writepages(inode, wbc);
	if (!mapping->nrpages || !mapping_tagged(mapping, PAGECACHE_MARK_DIRTY))
		goto out_writepages;
	if (unlikely(zid4_shut_down(inode->i_sb))) {
		ret = -EROFS;
		goto out_writepages;
	}
	/* Inline data still there is about to get its first block. */
	if (zid4_has_inline_data(inode)) {
		struct zov2_journal_handle *handle = __zid4_journal_start_sb(
			inode, inode->i_sb, __LINE__, ZID4_HT_INODE, 1, 0, (int)(8 * sbi->s_cluster_ratio));
		if (IS_ERR(handle)) {
			ret = (int)PTR_ERR(handle);
			goto out_writepages;
		}
		BUG_ON(zid4_test_inode_state(inode, ZID4_STATE_MAY_INLINE_DATA));
		zid4_destroy_inline_data(handle, inode);
		__zid4_journal_stop(__func__, __LINE__, handle);
	}
	// Journalled data must not be written in place before its transaction commits, so a
	// synchronous call commits first. Mapping is switched off as well, since the blocks were
	// allocated when the data was logged.
	if (zid4_journals_data(inode)) {
		mpd->can_map = 0;
		if (wbc->sync_mode == WB_SYNC_ALL)
			zid4_fc_commit(sbi->s_journal, ZID4_I(inode)->i_datasync_tid);
	}
	mpd->journalled_more_data = 0;
	// Credits set aside for converting unwritten extents at I/O completion, where waiting for
	// journal space could deadlock; the extra one is for the inode.
	if (zid4_dioread_nolock(inode))
		rsv_blocks = 1 + zid4_chunk_trans_blocks(inode, (int)(PAGE_SIZE >> inode->i_blkbits));
	if (wbc->range_start == 0 && wbc->range_end == LLONG_MAX)
		range_whole = true;
	// Cyclic write-back resumes where the last call ended. Starting at page 50 it runs to the end
	// of the file and, if budget is left, wraps round once to pages 0 to 49. Starting at 0 there
	// is nothing to wrap to.
	if (wbc->range_cyclic) {
		writeback_index = mapping->writeback_index;
		if (writeback_index)
			cycled = false;
		mpd->first_page = writeback_index;
		mpd->last_page = (unsigned long)-1;
	} else {
		mpd->first_page = (unsigned long)(wbc->range_start >> PAGE_SHIFT);
		mpd->last_page = (unsigned long)(wbc->range_end >> PAGE_SHIFT);
	}
	zid4_io_submit_init(&mpd->io_submit, wbc);
retry:
	if (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages)
		tag_pages_for_writeback(mapping, mpd->first_page, mpd->last_page);
	blk_start_plug(&plug);

	/* What needs no mapping goes first, outside any transaction, so no
	 * handle waits on a congested device. */
	mpd->do_map = 0;
	mpd->scanned_until_end = 0;
	mpd->io_submit.io_end = zid4_init_io_end(inode, GFP_KERNEL);
	if (!mpd->io_submit.io_end) {
		ret = -ENOMEM;
		goto unplug;
	}
	ret = mpage_prepare_extent_to_map(mpd);
	// The folio that stopped the scan is still locked. It has to be unlocked before the loop below
	// starts a handle, or the lock order would be reversed.
	mpage_release_unused_pages(mpd, false);
	zid4_io_submit(&mpd->io_submit);
	zid4_put_io_end_defer(mpd->io_submit.io_end);
	mpd->io_submit.io_end = nullptr;
	if (ret < 0)
		goto unplug;

	while (!mpd->scanned_until_end && wbc->nr_to_write > 0) {
		mpd->io_submit.io_end = zid4_init_io_end(inode, GFP_KERNEL);
		if (!mpd->io_submit.io_end) {
			ret = -ENOMEM;
			break;
		}
		WARN_ON_ONCE(!mpd->can_map);
		BUG_ON(zid4_journals_data(inode));
		struct zov2_journal_handle *handle =
			__zid4_journal_start_sb(inode, inode->i_sb, __LINE__, ZID4_HT_WRITE_PAGE,
						zid4_da_writepages_trans_blocks(inode), rsv_blocks,
						8 * (int)sbi->s_cluster_ratio);
		if (IS_ERR(handle)) {
			ret = (int)PTR_ERR(handle);
			zid4_msg(inode->i_sb, KERN_CRIT, "%s: zov2_start: %ld pages, ino %lu; err %d",
				 "zid4_do_writepages", wbc->nr_to_write, inode->i_ino, ret);
			zid4_put_io_end(mpd->io_submit.io_end);
			mpd->io_submit.io_end = nullptr;
			break;
		}
		mpd->do_map = 1;
		trace_zid4_da_write_pages(inode, mpd->first_page, wbc);
		ret = mpage_prepare_extent_to_map(mpd);
		// An empty extent is no error: the scan may have found only folios that needed no mapping,
		// and those are submitted already.
		if (!ret && mpd->map.m_len)
			ret = mpage_map_and_submit_extent(handle, mpd, &give_up_on_write);
		/* A synchronous handle's stop waits for the commit, which may
		 * wait on these folios: stop it only after they are out. */
		if (!handle_real(handle) || handle->h_sync == 0) {
			__zid4_journal_stop("zid4_do_writepages", __LINE__, handle);
			handle = nullptr;
			mpd->do_map = 0;
		}
		mpage_release_unused_pages(mpd, give_up_on_write);
		zid4_io_submit(&mpd->io_submit);
		// The handle is still open here, so finishing the io_end is deferred rather than done
		// inside the running transaction.
		if (handle) {
			zid4_put_io_end_defer(mpd->io_submit.io_end);
			__zid4_journal_stop("zid4_do_writepages", __LINE__, handle);
		} else {
			zid4_put_io_end(mpd->io_submit.io_end);
		}
		mpd->io_submit.io_end = nullptr;
		if (ret == -ENOSPC && sbi->s_journal) {
			/* The commit frees what the running transaction released. */
			zov2_journal_force_commit_nested(sbi->s_journal);
			// Folios that could not be mapped were released still dirty, so the next round scans
			// them again from first_page.
			ret = 0;
			continue;
		}
		if (ret)
			break;
	}
unplug:
	blk_finish_plug(&plug);
	if (!ret && !cycled && wbc->nr_to_write > 0) {
		cycled = true;
		mpd->last_page = writeback_index - 1;
		mpd->first_page = 0;
		goto retry;
	}
	// Remembers where the next cyclic call should begin. A whole-file pass updates it too,
	// provided that it did not run out of budget.
	if (wbc->range_cyclic || (range_whole && wbc->nr_to_write > 0))
		mapping->writeback_index = mpd->first_page;
out_writepages:
	trace_zid4_writepages_result(inode, wbc, ret, (int)(nr_to_write - wbc->nr_to_write));
	return ret;
}

int zid4_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	struct super_block *sb = mapping->host->i_sb;
	struct mpage_da_data mpd = {};
	mpd.inode = mapping->host;
	mpd.wbc = wbc;
	mpd.can_map = 1;
	if (unlikely(zid4_shut_down(sb)))
		return -EIO;
	// Held for reading across both passes, which keeps out whoever takes it for writing. The nofs
	// scope then stops memory reclaim from re-entering the file system while locks and handles are
	// held.
	percpu_down_read(&ZID4_SB(sb)->s_writepages_rwsem);
	unsigned int alloc_ctx = memalloc_nofs_save();
	int ret = zid4_do_writepages(&mpd);
	/* Journalled folios dirtied outside the write path only joined the
	 * running transaction: once more to get them to the disk. */
	if (!ret && mpd.journalled_more_data)
		ret = zid4_do_writepages(&mpd);
	memalloc_nofs_restore(alloc_ctx);
	percpu_up_read(&ZID4_SB(sb)->s_writepages_rwsem);
	return ret;
}

// Called for the byte range the journal recorded for this inode. Mapping is off because it would
// need a new handle, which could wait for the very commit that is waiting for this data. The
// budget of LONG_MAX keeps the whole range in reach.
int zid4_normal_submit_inode_data_buffers(struct zov2_inode *jinode)
{
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.nr_to_write = LONG_MAX;
	wbc.range_start = jinode->i_dirty_start;
	wbc.range_end = jinode->i_dirty_end;
	struct mpage_da_data mpd = {};
	mpd.inode = jinode->i_vfs_inode;
	mpd.wbc = &wbc;
	mpd.can_map = 0;
	return zid4_do_writepages(&mpd);
}

// Keeps the shutdown check, locking and tracing of zid4_writepages(). The budget is left
// untouched, so the result trace reports 0 pages written.
int zid4_dax_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	struct inode *inode = mapping->host;
	struct super_block *sb = inode->i_sb;
	if (unlikely(zid4_shut_down(sb)))
		return -EIO;
	percpu_down_read(&ZID4_SB(sb)->s_writepages_rwsem);
	unsigned int alloc_ctx = memalloc_nofs_save();
	trace_zid4_writepages(inode, wbc);
	const long nr_to_write = wbc->nr_to_write;
	/* Until DAX: no device offers direct access, so a mapping holds no
	 * DAX entries and there is nothing to flush. */
	const int ret = 0;
	trace_zid4_writepages_result(inode, wbc, ret, (int)(nr_to_write - wbc->nr_to_write));
	memalloc_nofs_restore(alloc_ctx);
	percpu_up_read(&ZID4_SB(sb)->s_writepages_rwsem);
	return ret;
}
