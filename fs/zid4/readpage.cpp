/* Page-cache reads of regular files: each folio's blocks are mapped, and
 * folios whose blocks follow one another on the disk share one bio; a
 * folio the simple way cannot describe (buffers already attached, a block
 * out of line, data after a hole) is read buffer by buffer instead. */
#include <korvu/bio.h>
#include <korvu/blkdev.h>
#include <korvu/buffer_head.h>
#include <korvu/bug.h>
#include <korvu/fs.h>
#include <korvu/highmem.h>
#include <korvu/mempool.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/readahead.h>
#include <korvu/slab.h>
#include <korvu/workqueue.h>

#include "zid4.h"
#include <trace/events/zid4.h>

static struct kmem_cache *bio_post_read_ctx_cache;
static mempool_t *bio_post_read_ctx_pool;

static void __read_end_io(struct bio *bio)
{
	const bool ok = bio->bi_status == BLK_STS_OK;
	bio_for_each_folio_segment(bio, [ok](struct folio *folio, size_t, size_t) { folio_end_read(folio, ok); });
	if (bio->bi_private)
		mempool_free(bio->bi_private, bio_post_read_ctx_pool);
	bio_put(bio);
}

/* Until file encryption and verity exist here: no bio is given either
 * step (a file that would need one fails its read before I/O), so a
 * context only ever walks straight to the end. */
static void bio_post_read_processing(struct bio_post_read_ctx *ctx)
{
	switch (++ctx->cur_step) {
	case STEP_DECRYPT:
	case STEP_VERITY:
		WARN_ON_ONCE(ctx->enabled_steps & ((1u << STEP_DECRYPT) | (1u << STEP_VERITY)));
		[[fallthrough]];
	default:
		__read_end_io(ctx->bio);
	}
}

void mpage_end_io(struct bio *bio)
{
	auto *ctx = (struct bio_post_read_ctx *)bio->bi_private;
	if (ctx && bio->bi_status == BLK_STS_OK) {
		ctx->cur_step = STEP_INITIAL;
		bio_post_read_processing(ctx);
		return;
	}
	__read_end_io(bio);
}

/* Whether this folio's data can be given to the reader at all. */
static bool zid4_read_needs_post_processing(struct inode *inode)
{
	return ((inode->i_flags & S_ENCRYPTED) && S_ISREG(inode->i_mode)) || (inode->i_flags & S_VERITY);
}

/* The folio must be read buffer by buffer: the bio built so far goes out
 * first, since the buffer reads complete on their own. */
static struct bio *zid4_read_confused(struct bio *bio, struct folio *folio)
{
	if (bio)
		submit_bio(bio);
	if (folio_test_uptodate(folio))
		folio_unlock(folio);
	else
		block_read_full_folio(folio, zid4_get_block);
	return nullptr;
}

int zid4_mpage_readpages(struct inode *inode, struct readahead_control *rac, struct folio *folio)
{
	const unsigned int blkbits = inode->i_blkbits;
	const unsigned int blocks_per_page = (unsigned int)(PAGE_SIZE >> blkbits);
	const unsigned int blocksize = 1u << blkbits;
	struct bio *bio = nullptr;
	sector_t last_block_in_bio = 0;
	struct zid4_map_blocks map = {};
	sector_t blocks[PAGE_SIZE / 1024];
	unsigned int nr_pages = rac ? readahead_count(rac) : 1;

	for (; nr_pages; nr_pages--) {
		if (rac)
			folio = readahead_folio(rac);
		unsigned int first_hole = blocks_per_page;
		unsigned int page_block = 0;
		unsigned int relative_block = 0;
		bool fully_mapped = true;

		if (folio_buffers(folio) || folio_size(folio) != PAGE_SIZE) {
			bio = zid4_read_confused(bio, folio);
			continue;
		}
		if (zid4_read_needs_post_processing(inode)) {
			folio_zero_segment(folio, 0, folio_size(folio));
			folio_unlock(folio);
			continue;
		}

		sector_t block_in_file = (sector_t)folio->index << (PAGE_SHIFT - blkbits);
		sector_t last_block = block_in_file + (sector_t)nr_pages * blocks_per_page;
		const loff_t end = (inode->i_flags & S_VERITY) ? inode->i_sb->s_maxbytes : i_size_read(inode);
		const sector_t last_block_in_file = (sector_t)((end + blocksize - 1) >> blkbits);
		if (last_block > last_block_in_file)
			last_block = last_block_in_file;

		/* The previous folio's mapping may run on into this one. */
		if ((map.m_flags & ZID4_MAP_MAPPED) && block_in_file > map.m_lblk &&
		    block_in_file < (sector_t)map.m_lblk + map.m_len) {
			const unsigned int map_offset = (unsigned int)(block_in_file - map.m_lblk);
			const unsigned int last = map.m_len - map_offset;
			for (relative_block = 0;; relative_block++) {
				if (relative_block == last) {
					map.m_flags &= ~ZID4_MAP_MAPPED;
					break;
				}
				if (page_block == blocks_per_page)
					break;
				blocks[page_block] = map.m_pblk + map_offset + relative_block;
				page_block++;
				block_in_file++;
			}
		}

		bool failed = false, confused = false;
		while (page_block < blocks_per_page) {
			if (block_in_file < last_block) {
				map.m_lblk = (zid4_lblk_t)block_in_file;
				map.m_len = (unsigned int)(last_block - block_in_file);
				if (zid4_map_blocks(nullptr, inode, &map, 0) < 0) {
					failed = true;
					break;
				}
			} else {
				/* Past the end nothing is read, whatever was mapped. */
				map.m_flags &= ~ZID4_MAP_MAPPED;
			}
			if (!(map.m_flags & ZID4_MAP_MAPPED)) {
				fully_mapped = false;
				if (first_hole == blocks_per_page)
					first_hole = page_block;
				page_block++;
				block_in_file++;
				continue;
			}
			if (first_hole != blocks_per_page ||
			    (page_block && blocks[page_block - 1] != map.m_pblk - 1)) {
				confused = true;
				break;
			}
			for (relative_block = 0;; relative_block++) {
				if (relative_block == map.m_len) {
					map.m_flags &= ~ZID4_MAP_MAPPED;
					break;
				}
				if (page_block == blocks_per_page)
					break;
				blocks[page_block] = map.m_pblk + relative_block;
				page_block++;
				block_in_file++;
			}
		}
		if (failed) {
			/* The rest of the batch goes on; this folio reads as an error. */
			folio_zero_segment(folio, 0, folio_size(folio));
			folio_unlock(folio);
			continue;
		}
		if (confused) {
			bio = zid4_read_confused(bio, folio);
			continue;
		}

		if (first_hole != blocks_per_page) {
			folio_zero_segment(folio, (size_t)first_hole << blkbits, folio_size(folio));
			if (first_hole == 0) {
				folio_end_read(folio, true);
				continue;
			}
		} else if (fully_mapped) {
			folio_set_mappedtodisk(folio);
		}

		if (bio && last_block_in_bio != blocks[0] - 1) {
			submit_bio(bio);
			bio = nullptr;
		}
		const size_t length = (size_t)first_hole << blkbits;
		for (;;) {
			if (!bio) {
				bio = bio_alloc(inode->i_sb->s_bdev, (unsigned short)min(nr_pages, BIO_MAX_VECS),
						REQ_OP_READ | (rac ? REQ_RAHEAD : 0), GFP_KERNEL);
				bio->bi_private = nullptr;
				bio->bi_end_io = mpage_end_io;
				bio->bi_iter.bi_sector = blocks[0] << (blkbits - 9);
			}
			if (bio_add_folio(bio, folio, length, 0))
				break;
			submit_bio(bio);
			bio = nullptr;
		}
		if (((map.m_flags & ZID4_MAP_BOUNDARY) && relative_block == map.m_len) ||
		    first_hole != blocks_per_page) {
			submit_bio(bio);
			bio = nullptr;
		} else {
			last_block_in_bio = blocks[blocks_per_page - 1];
		}
	}
	if (bio)
		submit_bio(bio);
	return 0;
}

int zid4_read_folio(struct file *file, struct folio *folio)
{
	(void)file;
	struct inode *inode = folio->mapping->host;
	trace_zid4_read_folio(inode, folio);
	int ret = -EAGAIN;
	if (zid4_has_inline_data(inode))
		ret = zid4_readpage_inline(inode, folio);
	/* Converted meanwhile: the data is in the blocks now. */
	if (ret == -EAGAIN)
		return zid4_mpage_readpages(inode, nullptr, folio);
	return ret;
}

void zid4_readahead(struct readahead_control *rac)
{
	struct inode *inode = rac->mapping->host;
	/* Inline data is read whole by read_folio; nothing to read ahead. */
	if (zid4_has_inline_data(inode))
		return;
	zid4_mpage_readpages(inode, rac, nullptr);
}

int zid4_init_post_read_processing(void)
{
	bio_post_read_ctx_cache = KMEM_CACHE(bio_post_read_ctx, SLAB_RECLAIM_ACCOUNT);
	if (!bio_post_read_ctx_cache)
		return -ENOMEM;
	bio_post_read_ctx_pool = mempool_create_slab_pool(NUM_PREALLOC_POST_READ_CTXS, bio_post_read_ctx_cache);
	if (!bio_post_read_ctx_pool) {
		kmem_cache_destroy(bio_post_read_ctx_cache);
		bio_post_read_ctx_cache = nullptr;
		return -ENOMEM;
	}
	return 0;
}

void zid4_exit_post_read_processing(void)
{
	mempool_destroy(bio_post_read_ctx_pool);
	kmem_cache_destroy(bio_post_read_ctx_cache);
	bio_post_read_ctx_pool = nullptr;
	bio_post_read_ctx_cache = nullptr;
}
