/* Buffers to and from the disk: one bio per buffer, and the read of a
 * whole folio through its buffers, the folio ending when its last buffer
 * does. */
#include <korvu/bio.h>
#include <korvu/blkdev.h>
#include <korvu/buffer_head.h>
#include <korvu/bug.h>
#include <korvu/errseq.h>
#include <korvu/fs_super.h>
#include <korvu/fs.h>
#include <korvu/highmem.h>
#include <korvu/irqflags.h>
#include <korvu/pagemap.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/string.h>
#include <korvu/writeback.h>

namespace {

// Hands the bio's outcome to whatever b_end_io the submitter set; a zero bi_status becomes
// uptodate = 1. The buffer is not touched after that call, since the handler may already have
// unlocked it and dropped its reference.
void end_bio_bh_io_sync(struct bio *bio)
{
	auto *bh = static_cast<struct buffer_head *>(bio->bi_private);
	// The quiet mark must be on the buffer before its handler runs, because buffer_io_error tests
	// it there.
	if (bio_flagged(bio, BIO_QUIET))
		set_bit(BH_Quiet, &bh->b_state);
	bh->b_end_io(bh, !bio->bi_status);
	bio_put(bio);
}

} // namespace

extern "C" {

void buffer_io_error(struct buffer_head *bh, const char *msg)
{
	// One rate limit serves the messages of all buffers: at most ten in five seconds.
	static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
	if (!test_bit(BH_Quiet, &bh->b_state) && __ratelimit(&rs))
		printk(KERN_ERR "Buffer I/O error on dev %pg, logical block %llu%s\n", bh->b_bdev,
		       (unsigned long long)bh->b_blocknr, msg);
}

void submit_bh_wbc(blk_opf_t opf, struct buffer_head *bh, u8 write_hint, struct writeback_control *wbc)
{
	// The lock must be held from here until b_end_io releases it; waiters in wait_on_buffer depend
	// on that unlock to learn that the I/O is over.
	BUG_ON(!buffer_locked(bh));
	BUG_ON(!buffer_mapped(bh));
	BUG_ON(!bh->b_end_io);
	BUG_ON(buffer_delay(bh));
	BUG_ON(buffer_unwritten(bh));
	/* A write sent again forgets an earlier failure. */
	if (test_set_buffer_req(bh) && (opf & REQ_OP_MASK) == REQ_OP_WRITE)
		clear_buffer_write_io_error(bh);
	if (buffer_meta(bh))
		opf |= REQ_META;
	if (buffer_prio(bh))
		opf |= REQ_PRIO;
	struct bio *bio = bio_alloc(bh->b_bdev, 1, opf, GFP_NOIO);
	// Block numbers count in units of b_size, sectors in units of 512 bytes: block 10 of 4096
	// bytes starts at sector 10 * 8 = 80.
	bio->bi_iter.bi_sector = bh->b_blocknr * (bh->b_size >> 9);
	bio->bi_write_hint = (u8)write_hint;
	bio_add_folio_nofail(bio, bh->b_folio, bh->b_size, bh_offset(bh));
	bio->bi_end_io = end_bio_bh_io_sync;
	bio->bi_private = bh;
	// Has to come after the sector and the length are set, as it trims a bio that would run past
	// the end of the device.
	guard_bio_eod(bio);
	if (wbc)
		wbc_account_cgroup_owner(wbc, bh->b_folio, bh->b_size);
	submit_bio(bio);
}

void submit_bh(blk_opf_t opf, struct buffer_head *bh) { submit_bh_wbc(opf, bh, WRITE_LIFE_NOT_SET, nullptr); }

void end_buffer_read_sync(struct buffer_head *bh, int uptodate)
{
	// The I/O's reference goes while the buffer is still locked. Once it is unlocked a waiter may
	// run on and let the buffer go, so the unlock is the last access.
	put_bh(bh);
	if (uptodate)
		set_buffer_uptodate(bh);
	else
		clear_buffer_uptodate(bh);
	unlock_buffer(bh);
}

void __bh_read_batch(int nr, struct buffer_head *bhs[], blk_opf_t op_flags, bool force_lock)
{
	for (int i = 0; i < nr; i++) {
		struct buffer_head *bh = bhs[i];
		if (buffer_uptodate(bh))
			continue;
		// Without force_lock a buffer locked by someone else is skipped, so the caller cannot
		// assume that each buffer was read or even submitted.
		if (force_lock)
			lock_buffer(bh);
		else if (!trylock_buffer(bh))
			continue;
		// Another reader may have filled the buffer between the first test and the lock.
		if (buffer_uptodate(bh)) {
			unlock_buffer(bh);
			continue;
		}
		bh->b_end_io = end_buffer_read_sync;
		get_bh(bh);
		submit_bh(REQ_OP_READ | op_flags, bh);
	}
}

// Returns 1 with the buffer up to date and not locked by this call, or 0 with the lock held, in
// which case the caller must start the read or unlock.
int bh_uptodate_or_lock(struct buffer_head *bh)
{
	if (buffer_uptodate(bh))
		return 1;
	lock_buffer(bh);
	if (!buffer_uptodate(bh))
		return 0;
	unlock_buffer(bh);
	return 1;
}

int __bh_read(struct buffer_head *bh, blk_opf_t op_flags, bool wait)
{
	BUG_ON(!buffer_locked(bh));
	// This reference belongs to the I/O and is dropped by end_buffer_read_sync; the caller needs
	// its own to look at the buffer after the wait.
	get_bh(bh);
	bh->b_end_io = end_buffer_read_sync;
	submit_bh(REQ_OP_READ | op_flags, bh);
	// Without waiting, 0 says only that the read was submitted, not that it succeeded.
	if (!wait)
		return 0;
	wait_on_buffer(bh);
	return buffer_uptodate(bh) ? 0 : -EIO;
}

/* The failure is kept on the buffer, on its folio's mapping and that
 * mapping's super block, and on the inode whose list holds the buffer. */
void mark_buffer_write_io_error(struct buffer_head *bh)
{
	set_buffer_write_io_error(bh);
	struct address_space *mapping = bh->b_folio ? bh->b_folio->mapping : nullptr;
	if (mapping) {
		mapping_set_error(mapping, -EIO);
		if (mapping->host)
			errseq_set(&mapping->host->i_sb->s_wb_err, -EIO);
	}
	if (bh->b_assoc_map) {
		mapping_set_error(bh->b_assoc_map, -EIO);
		if (bh->b_assoc_map->host)
			errseq_set(&bh->b_assoc_map->host->i_sb->s_wb_err, -EIO);
	}
}

void end_buffer_write_sync(struct buffer_head *bh, int uptodate)
{
	if (uptodate) {
		set_buffer_uptodate(bh);
	} else {
		buffer_io_error(bh, ", lost sync page write");
		mark_buffer_write_io_error(bh);
		// The waiter in __sync_dirty_buffer recognises a failed write by this cleared bit and
		// returns -EIO.
		clear_buffer_uptodate(bh);
	}
	unlock_buffer(bh);
	put_bh(bh);
}

void write_dirty_buffer(struct buffer_head *bh, blk_opf_t op_flags)
{
	// Taking the lock waits out a write already in flight. The dirty bit is cleared before
	// submission, so a change made during the write marks the buffer dirty again and is not lost.
	lock_buffer(bh);
	if (!test_clear_buffer_dirty(bh)) {
		unlock_buffer(bh);
		return;
	}
	bh->b_end_io = end_buffer_write_sync;
	get_bh(bh);
	submit_bh(REQ_OP_WRITE | op_flags, bh);
}

int __sync_dirty_buffer(struct buffer_head *bh, blk_opf_t op_flags)
{
	WARN_ON(atomic_read(&bh->b_count) < 1);
	lock_buffer(bh);
	if (!test_clear_buffer_dirty(bh)) {
		unlock_buffer(bh);
		return 0;
	}
	/* Its dirty state is lost: there is nowhere to write it. */
	if (!buffer_mapped(bh)) {
		unlock_buffer(bh);
		return -EIO;
	}
	get_bh(bh);
	bh->b_end_io = end_buffer_write_sync;
	submit_bh(REQ_OP_WRITE | op_flags, bh);
	wait_on_buffer(bh);
	return buffer_uptodate(bh) ? 0 : -EIO;
}

int sync_dirty_buffer(struct buffer_head *bh) { return __sync_dirty_buffer(bh, REQ_SYNC); }

/* The next block is often dirty metadata that the write just passed:
 * send it while the disk is still there. */
void write_boundary_block(struct block_device *bdev, sector_t bblock, unsigned blocksize)
{
	// The lookup returns a referenced buffer or null and reads nothing, so a next block that is
	// not cached is simply left alone.
	struct buffer_head *bh = __find_get_block_nonatomic(bdev, bblock + 1, blocksize);
	if (bh) {
		if (buffer_dirty(bh))
			write_dirty_buffer(bh, 0);
		put_bh(bh);
	}
}

void end_buffer_async_read(struct buffer_head *bh, int uptodate)
{
	BUG_ON(!buffer_async_read(bh));
	struct folio *folio = bh->b_folio;
	if (uptodate) {
		set_buffer_uptodate(bh);
	} else {
		clear_buffer_uptodate(bh);
		buffer_io_error(bh, ", async page read");
	}
	struct buffer_head *first = folio_buffers(folio);
	unsigned long flags;
	// The first buffer's lock serialises the completions of the whole folio. Clearing the async
	// mark and scanning the ring under it lets exactly one completion, the last, find no read
	// pending and end the folio.
	spin_lock_irqsave(&first->b_uptodate_lock, flags);
	clear_buffer_async_read(bh);
	unlock_buffer(bh);
	bool folio_uptodate = true;
	struct buffer_head *tmp = bh;
	do {
		if (!buffer_uptodate(tmp))
			folio_uptodate = false;
		if (buffer_async_read(tmp)) {
			BUG_ON(!buffer_locked(tmp));
			spin_unlock_irqrestore(&first->b_uptodate_lock, flags);
			return;
		}
		tmp = tmp->b_this_page;
	} while (tmp != bh);
	spin_unlock_irqrestore(&first->b_uptodate_lock, flags);
	folio_end_read(folio, folio_uptodate);
}

/* Until file encryption and verity: no buffer needs its data changed or
 * checked after the read. */
void end_buffer_async_read_io(struct buffer_head *bh, int uptodate) { end_buffer_async_read(bh, uptodate); }

int block_read_full_folio(struct folio *folio, get_block_t *get_block)
{
	struct inode *inode = folio->mapping->host;
	BUG_ON(!folio_test_locked(folio));
	loff_t limit = i_size_read(inode);
	struct buffer_head *head = folio_buffers(folio);
	if (!head)
		head = create_empty_buffers(folio, 1ul << inode->i_blkbits, 0);
	const unsigned int blocksize = (unsigned int)head->b_size;
	sector_t iblock = (sector_t)folio_pos(folio) / blocksize;
	// Rounded up, so a partly filled last block counts: 5000 bytes in blocks of 1024 give 6023 /
	// 1024 = 5, and blocks 0 to 4 are looked up while later ones are zeroed.
	const sector_t lblock = (sector_t)((limit + blocksize - 1) / blocksize);
	struct buffer_head *arr[PAGE_SIZE / 512];
	int nr = 0, i = 0;
	bool fully_mapped = true, page_error = false;
	struct buffer_head *bh = head;
	do {
		if (buffer_uptodate(bh))
			continue;
		if (!buffer_mapped(bh)) {
			int err = 0;
			fully_mapped = false;
			if (iblock < lblock) {
				WARN_ON(bh->b_size != blocksize);
				err = get_block(inode, iblock, bh, 0);
				if (err)
					page_error = true;
			}
			// Still unmapped means a hole, a block past the end of the file or a failed lookup.
			// All are zeroed, but after a failure the buffer stays not up to date, which keeps the
			// folio from being marked so.
			if (!buffer_mapped(bh)) {
				folio_zero_segment(folio, (size_t)i * blocksize, (size_t)(i + 1) * blocksize);
				if (!err)
					set_buffer_uptodate(bh);
				continue;
			}
			/* The callback may have read the block itself. */
			if (buffer_uptodate(bh))
				continue;
		}
		arr[nr++] = bh;
	} while (i++, iblock++, (bh = bh->b_this_page) != head);

	if (fully_mapped)
		folio_set_mappedtodisk(folio);
	if (!nr) {
		folio_end_read(folio, !page_error);
		return 0;
	}
	/* All locked before the first goes out, so that a fast completion
	 * cannot end the folio's read early. */
	for (i = 0; i < nr; i++) {
		lock_buffer(arr[i]);
		arr[i]->b_end_io = end_buffer_async_read_io;
		set_buffer_async_read(arr[i]);
	}
	for (i = 0; i < nr; i++) {
		// Someone else may have brought the buffer up to date before it was locked; it is
		// completed by hand, as the folio waits for each marked buffer.
		if (buffer_uptodate(arr[i]))
			end_buffer_async_read(arr[i], 1);
		else
			submit_bh(REQ_OP_READ, arr[i]);
	}
	return 0;
}


bool block_is_partially_uptodate(struct folio *folio, size_t from, size_t count)
{
	struct buffer_head *head = folio_buffers(folio);
	if (!head)
		return false;
	const size_t blocksize = head->b_size;
	// Clamped to the folio's end. With 1024-byte blocks in a 4096-byte folio, from 1500 and count
	// 1000 give to = 2500, so only the blocks at 1024 and 2048 must be up to date.
	const size_t to = from + min(folio_size(folio) - from, count);
	/* A range over the first and last blocks reads the whole folio anyway. */
	if (from < blocksize && to > folio_size(folio) - blocksize)
		return false;
	struct buffer_head *bh = head;
	size_t block_start = 0;
	do {
		size_t block_end = block_start + blocksize;
		if (block_end > from && block_start < to) {
			if (!buffer_uptodate(bh))
				return false;
			if (block_end >= to)
				return true;
		}
		block_start = block_end;
		bh = bh->b_this_page;
	} while (bh != head);
	return true;
}

sector_t generic_block_bmap(struct address_space *mapping, sector_t block, get_block_t *get_block)
{
	struct inode *inode = mapping->host;
	// A zeroed buffer on the stack carries the answer. The callback's result is ignored, so if it
	// leaves b_blocknr alone, as for a hole, the caller gets 0.
	struct buffer_head tmp = {};
	tmp.b_size = 1ul << inode->i_blkbits;
	get_block(inode, block, &tmp, 0);
	return tmp.b_blocknr;
}

} // extern "C"
