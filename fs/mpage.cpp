/* Multi-page block I/O: whole folios whose blocks lie contiguously on the
 * disk go into large bios without buffer heads; a folio that does not fit
 * (buffers in an odd state, a hole before data, blocks out of line, a
 * mapping error) goes the per-buffer way instead.
 *
 * The bio being built lives in the caller's state across the folios of
 * one read-ahead batch or one write-back walk; it is sent when the next
 * folio does not follow it on the disk, at a boundary or hole, when full,
 * and at the end. */
#include <korvu/bio.h>
#include <korvu/blkdev.h>
#include <korvu/buffer_head.h>
#include <korvu/bug.h>
#include <korvu/fs.h>
#include <korvu/highmem.h>
#include <korvu/mm.h>
#include <korvu/mpage.h>
#include <korvu/pagemap.h>
#include <korvu/readahead.h>
#include <korvu/string.h>
#include <korvu/writeback.h>

namespace {

void mpage_read_end_io(struct bio *bio)
{
	int err = blk_status_to_errno(bio->bi_status);
	WARN_ON_ONCE(bio_flagged(bio, BIO_CLONED));
	bio_for_each_folio_segment(bio, [err](struct folio *folio, size_t, size_t) { folio_end_read(folio, err == 0); });
	bio_put(bio);
}

void mpage_write_end_io(struct bio *bio)
{
	int err = blk_status_to_errno(bio->bi_status);
	WARN_ON_ONCE(bio_flagged(bio, BIO_CLONED));
	bio_for_each_folio_segment(bio, [err](struct folio *folio, size_t, size_t) {
		if (err)
			mapping_set_error(folio->mapping, err);
		folio_end_writeback(folio);
	});
	bio_put(bio);
}

struct bio *mpage_bio_submit_read(struct bio *bio)
{
	bio->bi_end_io = mpage_read_end_io;
	guard_bio_eod(bio);
	submit_bio(bio);
	return nullptr;
}

struct bio *mpage_bio_submit_write(struct bio *bio)
{
	bio->bi_end_io = mpage_write_end_io;
	guard_bio_eod(bio);
	submit_bio(bio);
	return nullptr;
}

/* A block the file system filled itself: the folio's buffer of it gets
 * the state, and the folio must then be read the per-buffer way. */
void map_buffer_to_folio(struct folio *folio, struct buffer_head *bh, int page_block)
{
	struct inode *inode = folio->mapping->host;
	struct buffer_head *head = folio_buffers(folio);
	if (!head) {
		/* One block per page: the folio itself says all. */
		if (inode->i_blkbits == PAGE_SHIFT && buffer_uptodate(bh)) {
			folio_mark_uptodate(folio);
			return;
		}
		head = create_empty_buffers(folio, 1ul << inode->i_blkbits, 0);
	}
	struct buffer_head *page_bh = head;
	int block = 0;
	do {
		if (block == page_block) {
			page_bh->b_state = bh->b_state;
			page_bh->b_bdev = bh->b_bdev;
			page_bh->b_blocknr = bh->b_blocknr;
			break;
		}
		page_bh = page_bh->b_this_page;
		block++;
	} while (page_bh != head);
}

struct bio *do_mpage_readpage_confused(struct mpage_readpage_args *args)
{
	struct folio *folio = args->folio;
	if (args->bio)
		args->bio = mpage_bio_submit_read(args->bio);
	if (!folio_test_uptodate(folio))
		block_read_full_folio(folio, args->get_block);
	else
		folio_unlock(folio);
	return args->bio;
}

struct mpage_data {
	struct bio *bio;
	sector_t last_block_in_bio;
	get_block_t *get_block;
};

int __mpage_writepage_confused(struct folio *folio, struct writeback_control *wbc, struct mpage_data *mpd)
{
	if (mpd->bio)
		mpd->bio = mpage_bio_submit_write(mpd->bio);
	struct address_space *mapping = folio->mapping;
	int ret = block_write_full_folio(folio, wbc, reinterpret_cast<void *>(mpd->get_block));
	mapping_set_error(mapping, ret);
	return ret;
}

int mpage_writepage_cb(struct folio *folio, struct writeback_control *wbc, void *data)
{
	return __mpage_writepage(folio, wbc, data);
}

} // namespace

extern "C" {

struct bio *do_mpage_readpage(struct mpage_readpage_args *args)
{
	struct folio *folio = args->folio;
	struct inode *inode = folio->mapping->host;
	const unsigned blkbits = inode->i_blkbits;
	const unsigned blocks_per_page = (unsigned)(PAGE_SIZE >> blkbits);
	const unsigned blocksize = 1u << blkbits;
	struct buffer_head *map_bh = &args->map_bh;
	sector_t blocks[PAGE_SIZE / 512];
	unsigned page_block;
	unsigned first_hole = blocks_per_page;
	struct block_device *bdev = nullptr;
	bool fully_mapped = true;
	blk_opf_t opf = REQ_OP_READ;
	gfp_t gfp = mapping_gfp_constraint(folio->mapping, GFP_KERNEL);

	if (args->is_readahead) {
		opf |= REQ_RAHEAD;
		gfp |= __GFP_NORETRY | __GFP_NOWARN;
	}
	if (folio_buffers(folio))
		return do_mpage_readpage_confused(args);

	sector_t block_in_file = (sector_t)folio_pos(folio) >> blkbits;
	sector_t last_block = block_in_file + (sector_t)args->nr_pages * blocks_per_page;
	const sector_t last_block_in_file = (sector_t)((i_size_read(inode) + blocksize - 1) >> blkbits);
	if (last_block > last_block_in_file)
		last_block = last_block_in_file;
	page_block = 0;

	/* The mapping found for the previous folio may reach into this one. */
	unsigned nblocks = (unsigned)(map_bh->b_size >> blkbits);
	if (buffer_mapped(map_bh) && block_in_file > args->first_logical_block &&
	    block_in_file < args->first_logical_block + nblocks) {
		unsigned map_offset = (unsigned)(block_in_file - args->first_logical_block);
		unsigned last = nblocks - map_offset;
		bdev = map_bh->b_bdev;
		for (unsigned relative_block = 0;; relative_block++) {
			if (relative_block == last) {
				clear_buffer_mapped(map_bh);
				break;
			}
			if (page_block == blocks_per_page)
				break;
			blocks[page_block] = map_bh->b_blocknr + map_offset + relative_block;
			page_block++;
			block_in_file++;
		}
	}

	/* Then ask the file system for the rest of the page. */
	map_bh->b_folio = folio;
	while (page_block < blocks_per_page) {
		map_bh->b_state = 0;
		map_bh->b_size = 0;
		if (block_in_file < last_block) {
			map_bh->b_size = (size_t)(last_block - block_in_file) << blkbits;
			if (args->get_block(inode, block_in_file, map_bh, 0))
				return do_mpage_readpage_confused(args);
			args->first_logical_block = block_in_file;
		}
		if (!buffer_mapped(map_bh)) {
			fully_mapped = false;
			if (first_hole == blocks_per_page)
				first_hole = page_block;
			page_block++;
			block_in_file++;
			continue;
		}
		/* Filled by the file system itself, e.g. inline data. */
		if (buffer_uptodate(map_bh)) {
			map_buffer_to_folio(folio, map_bh, (int)page_block);
			return do_mpage_readpage_confused(args);
		}
		/* Data after a hole, or out of line with the folio's start. */
		if (first_hole != blocks_per_page)
			return do_mpage_readpage_confused(args);
		if (page_block && blocks[page_block - 1] != map_bh->b_blocknr - 1)
			return do_mpage_readpage_confused(args);
		nblocks = (unsigned)(map_bh->b_size >> blkbits);
		for (unsigned relative_block = 0;; relative_block++) {
			if (relative_block == nblocks) {
				clear_buffer_mapped(map_bh);
				break;
			}
			if (page_block == blocks_per_page)
				break;
			blocks[page_block] = map_bh->b_blocknr + relative_block;
			page_block++;
			block_in_file++;
		}
		bdev = map_bh->b_bdev;
	}

	if (first_hole != blocks_per_page) {
		folio_zero_segment(folio, (size_t)first_hole << blkbits, folio_size(folio));
		if (first_hole == 0) {
			folio_end_read(folio, true);
			return args->bio;
		}
	} else if (fully_mapped) {
		folio_set_mappedtodisk(folio);
	}

	/* Not where the open bio ends on the disk: send that first. */
	if (args->bio && args->last_block_in_bio != blocks[0] - 1)
		args->bio = mpage_bio_submit_read(args->bio);
alloc_new:
	if (args->bio == nullptr) {
		unsigned nr_vecs = args->nr_pages < BIO_MAX_VECS ? args->nr_pages : BIO_MAX_VECS;
		args->bio = bio_alloc(bdev, (unsigned short)nr_vecs, opf, gfp);
		if (args->bio == nullptr)
			return do_mpage_readpage_confused(args);
		args->bio->bi_iter.bi_sector = blocks[0] << (blkbits - 9);
	}
	if (!bio_add_folio(args->bio, folio, (size_t)first_hole << blkbits, 0)) {
		args->bio = mpage_bio_submit_read(args->bio);
		goto alloc_new;
	}

	/* A boundary mapping used up by this folio: the file system's next
	 * block lies elsewhere, so nothing will join this bio. */
	if ((buffer_boundary(map_bh) && !buffer_mapped(map_bh)) || first_hole != blocks_per_page)
		args->bio = mpage_bio_submit_read(args->bio);
	else
		args->last_block_in_bio = blocks[blocks_per_page - 1];
	return args->bio;
}

void mpage_readahead(struct readahead_control *rac, get_block_t get_block)
{
	struct mpage_readpage_args args = {};
	args.get_block = get_block;
	args.is_readahead = true;
	struct folio *folio;
	while ((folio = readahead_folio(rac))) {
		args.folio = folio;
		/* Still counting this folio. */
		args.nr_pages = readahead_count(rac);
		args.bio = do_mpage_readpage(&args);
	}
	if (args.bio)
		mpage_bio_submit_read(args.bio);
}

int mpage_read_folio(struct folio *folio, get_block_t get_block)
{
	struct mpage_readpage_args args = {};
	args.folio = folio;
	args.nr_pages = folio_nr_pages(folio);
	args.get_block = get_block;
	args.bio = do_mpage_readpage(&args);
	if (args.bio)
		mpage_bio_submit_read(args.bio);
	return 0;
}

int __mpage_writepage(struct folio *folio, struct writeback_control *wbc, void *data)
{
	auto *mpd = static_cast<struct mpage_data *>(data);
	struct bio *bio = mpd->bio;
	struct address_space *mapping = folio->mapping;
	struct inode *inode = mapping->host;
	const unsigned blkbits = inode->i_blkbits;
	const unsigned blocks_per_page = (unsigned)(PAGE_SIZE >> blkbits);
	sector_t blocks[PAGE_SIZE / 512];
	unsigned page_block;
	unsigned first_unmapped = blocks_per_page;
	struct block_device *bdev = nullptr;
	bool boundary = false;
	sector_t boundary_block = 0;
	struct block_device *boundary_bdev = nullptr;
	const loff_t i_size = i_size_read(inode);
	struct buffer_head *head = folio_buffers(folio);

	if (head) {
		struct buffer_head *bh = head;
		page_block = 0;
		do {
			BUG_ON(buffer_locked(bh));
			if (!buffer_mapped(bh)) {
				/* Dirtied through a memory mapping: needs a block. */
				if (buffer_dirty(bh))
					return __mpage_writepage_confused(folio, wbc, mpd);
				if (first_unmapped == blocks_per_page)
					first_unmapped = page_block;
				continue;
			}
			if (first_unmapped != blocks_per_page)
				return __mpage_writepage_confused(folio, wbc, mpd);
			if (!buffer_dirty(bh) || !buffer_uptodate(bh))
				return __mpage_writepage_confused(folio, wbc, mpd);
			if (page_block && bh->b_blocknr != blocks[page_block - 1] + 1)
				return __mpage_writepage_confused(folio, wbc, mpd);
			blocks[page_block] = bh->b_blocknr;
			boundary = buffer_boundary(bh);
			if (boundary) {
				boundary_block = bh->b_blocknr;
				boundary_bdev = bh->b_bdev;
			}
			bdev = bh->b_bdev;
		} while (page_block++, (bh = bh->b_this_page) != head);
		if (first_unmapped == 0)
			return __mpage_writepage_confused(folio, wbc, mpd);
	} else {
		/* No buffers: the folio was dirtied as a whole and is valid. */
		BUG_ON(!folio_test_uptodate(folio));
		sector_t block_in_file = (sector_t)folio_pos(folio) >> blkbits;
		const sector_t last_block = (sector_t)((i_size - 1) >> blkbits);
		if (folio_pos(folio) < i_size) {
			struct buffer_head map_bh = {};
			map_bh.b_folio = folio;
			for (page_block = 0; page_block < blocks_per_page;) {
				map_bh.b_state = 0;
				map_bh.b_size = 1ul << blkbits;
				if (mpd->get_block(inode, block_in_file, &map_bh, 1))
					return __mpage_writepage_confused(folio, wbc, mpd);
				if (!buffer_mapped(&map_bh))
					return __mpage_writepage_confused(folio, wbc, mpd);
				if (buffer_new(&map_bh))
					clean_bdev_aliases(map_bh.b_bdev, map_bh.b_blocknr, 1);
				if (buffer_boundary(&map_bh)) {
					boundary_block = map_bh.b_blocknr;
					boundary_bdev = map_bh.b_bdev;
				}
				if (page_block && map_bh.b_blocknr != blocks[page_block - 1] + 1)
					return __mpage_writepage_confused(folio, wbc, mpd);
				blocks[page_block] = map_bh.b_blocknr;
				page_block++;
				boundary = buffer_boundary(&map_bh);
				bdev = map_bh.b_bdev;
				if (block_in_file == last_block)
					break;
				block_in_file++;
			}
			first_unmapped = page_block;
		}
	}

	if (folio_pos(folio) >= i_size)
		return __mpage_writepage_confused(folio, wbc, mpd);
	if (folio_pos(folio) + (loff_t)folio_size(folio) > i_size)
		folio_zero_segment(folio, offset_in_folio(folio, i_size), folio_size(folio));

	if (bio && mpd->last_block_in_bio != blocks[0] - 1)
		bio = mpage_bio_submit_write(bio);
alloc_new:
	if (bio == nullptr) {
		bio = bio_alloc(bdev, BIO_MAX_VECS, REQ_OP_WRITE | wbc_to_write_flags(wbc), GFP_NOFS);
		bio->bi_iter.bi_sector = blocks[0] << (blkbits - 9);
		bio->bi_write_hint = inode->i_write_hint;
	}
	/* Counted before anything is marked clean. */
	wbc_account_cgroup_owner(wbc, folio, folio_size(folio));
	if (!bio_add_folio(bio, folio, (size_t)first_unmapped << blkbits, 0)) {
		bio = mpage_bio_submit_write(bio);
		goto alloc_new;
	}

	if (head) {
		struct buffer_head *bh = head;
		unsigned buffer_counter = 0;
		do {
			if (buffer_counter++ == first_unmapped)
				break;
			clear_buffer_dirty(bh);
			bh = bh->b_this_page;
		} while (bh != head);
		/* Too many buffer heads around: shed these while they are free. */
		if (buffer_heads_over_limit && folio_test_uptodate(folio))
			try_to_free_buffers(folio);
	}

	BUG_ON(folio_test_writeback(folio));
	__folio_start_writeback(folio, false);
	folio_unlock(folio);
	if (boundary || first_unmapped != blocks_per_page) {
		bio = mpage_bio_submit_write(bio);
		if (boundary_bdev)
			write_boundary_block(boundary_bdev, boundary_block, 1u << blkbits);
	} else {
		mpd->last_block_in_bio = blocks[blocks_per_page - 1];
	}
	mpd->bio = bio;
	return 0;
}

int mpage_writepages(struct address_space *mapping, struct writeback_control *wbc, get_block_t get_block)
{
	struct mpage_data mpd = {};
	mpd.get_block = get_block;
	struct blk_plug plug;
	blk_start_plug(&plug);
	int ret = write_cache_pages(mapping, wbc, mpage_writepage_cb, &mpd);
	if (mpd.bio)
		mpage_bio_submit_write(mpd.bio);
	blk_finish_plug(&plug);
	return ret;
}

} // extern "C"
