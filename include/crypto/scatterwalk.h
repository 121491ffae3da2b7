/* Walking a scatterlist for the cipher front ends: a position (entry and
 * offset from the entry's first page) and the copies in and out of it.
 * Every page has a permanent kernel address here, so mapping a position is
 * an address computation. */
#pragma once

#include <korvu/mm.h>
#include <korvu/scatterlist.h>

struct scatter_walk {
	struct scatterlist *sg;
	unsigned int offset;
};

extern "C" {
/* out: 0 copies from the list into buf, 1 from buf into the list, 2 skips. */
void scatterwalk_copychunks(void *buf, struct scatter_walk *walk, size_t nbytes, int out);
void scatterwalk_map_and_copy(void *buf, struct scatterlist *sg, unsigned int start, unsigned int nbytes,
			      int out);
struct scatterlist *scatterwalk_ffwd(struct scatterlist dst[2], struct scatterlist *src, unsigned int len);
void memcpy_sglist(struct scatterlist *dst, struct scatterlist *src, unsigned int nbytes);
}

static inline void scatterwalk_start(struct scatter_walk *walk, struct scatterlist *sg)
{
	walk->sg = sg;
	walk->offset = sg->offset;
}

/* Bytes left in the current entry. */
static inline unsigned int scatterwalk_pagelen(struct scatter_walk *walk)
{
	unsigned int len = walk->sg->offset + walk->sg->length - walk->offset;
	unsigned int len_this_page = (unsigned int)(PAGE_SIZE - offset_in_page(walk->offset));

	return len_this_page > len ? len : len_this_page;
}

/* The step a copy may take here: within the entry and within the page. */
static inline unsigned int scatterwalk_clamp(struct scatter_walk *walk, unsigned int nbytes)
{
	unsigned int len = scatterwalk_pagelen(walk);

	return nbytes > len ? len : nbytes;
}

static inline unsigned int scatterwalk_aligned(struct scatter_walk *walk, unsigned int alignmask)
{
	return !(walk->offset & alignmask);
}

static inline struct page *scatterwalk_page(struct scatter_walk *walk)
{
	return sg_page(walk->sg) + (walk->offset >> PAGE_SHIFT);
}

static inline void *scatterwalk_map(struct scatter_walk *walk)
{
	return (char *)page_address(sg_page(walk->sg)) + walk->offset;
}

static inline void scatterwalk_advance(struct scatter_walk *walk, unsigned int nbytes) { walk->offset += nbytes; }

/* At the end of its entry, with more to come: move to the next entry. */
static inline void scatterwalk_done(struct scatter_walk *walk, int out, int more)
{
	(void)out;
	if (more && walk->offset >= walk->sg->offset + walk->sg->length)
		scatterwalk_start(walk, sg_next(walk->sg));
}

static inline void scatterwalk_skip(struct scatter_walk *walk, unsigned int nbytes)
{
	scatterwalk_copychunks(nullptr, walk, nbytes, 2);
}
