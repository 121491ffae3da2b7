/* Multi-page block I/O: reads and write-back of whole folios in large
 * bios, for files laid out contiguously on the disk. */
#pragma once

#include <korvu/buffer_head.h>
#include <korvu/types.h>

struct address_space;
struct bio;
struct folio;
struct readahead_control;
struct writeback_control;

/* The state of one read-ahead batch, carried from folio to folio. */
struct mpage_readpage_args {
	struct bio *bio;
	struct folio *folio;
	unsigned int nr_pages;
	bool is_readahead;
	sector_t last_block_in_bio;
	/* Only the result record of get_block calls, kept for the folios
	 * that the same mapping covers. */
	struct buffer_head map_bh;
	sector_t first_logical_block;
	get_block_t *get_block;
};

extern "C" {
void mpage_readahead(struct readahead_control *rac, get_block_t get_block);
int mpage_read_folio(struct folio *folio, get_block_t get_block);
int mpage_writepages(struct address_space *mapping, struct writeback_control *wbc, get_block_t get_block);
struct bio *do_mpage_readpage(struct mpage_readpage_args *args);
int __mpage_writepage(struct folio *folio, struct writeback_control *wbc, void *data);
}
