/* Fitting bios to what a device accepts in one request: a bio is walked
 * fragment by fragment, counting segments (no segment crosses the
 * segment boundary or exceeds the largest segment size) and bytes, and
 * split where the next fragment would break a limit or leave a gap inside
 * a virtual page. */
#include <korvu/bio.h>
#include <korvu/blkdev.h>
#include <korvu/errno.h>
#include <korvu/mm.h>

namespace {

/* The longest segment at physical address phys, of at most len bytes. */
unsigned int get_max_segment_size(const struct queue_limits *lim, phys_addr_t phys, unsigned int len)
{
	unsigned long mask = lim->seg_boundary_mask;
	unsigned long left = mask - (mask & phys);
	if (left > lim->max_segment_size - 1UL)
		left = lim->max_segment_size - 1UL;
	left += 1;
	return len < left ? len : (unsigned int)left;
}

bool bvec_gap_to_prev(const struct queue_limits *lim, const struct bio_vec *prev, unsigned int offset)
{
	if (!lim->virt_boundary_mask)
		return false;
	return ((prev->bv_offset + prev->bv_len) | offset) & lim->virt_boundary_mask;
}

/* Counts the segments of one fragment taking at most max_bytes; true when
 * the fragment does not fit whole. */
bool bvec_split_segs(const struct queue_limits *lim, const struct bio_vec *bv, unsigned int *nsegs,
		     unsigned int *bytes, unsigned int max_segs, unsigned int max_bytes)
{
	unsigned int max_len = max_bytes - *bytes;
	if (max_len > bv->bv_len)
		max_len = bv->bv_len;
	unsigned int len = max_len;
	unsigned int total = 0;
	while (len && *nsegs < max_segs) {
		phys_addr_t phys = page_to_phys(bv->bv_page) + bv->bv_offset + total;
		unsigned int seg = get_max_segment_size(lim, phys, len);
		(*nsegs)++;
		total += seg;
		len -= seg;
		if ((bv->bv_offset + total) & lim->virt_boundary_mask)
			break;
	}
	*bytes += total;
	return len > 0 || bv->bv_len > max_len;
}

} // namespace

extern "C" {

int bio_split_rw_at(struct bio *bio, const struct queue_limits *lim, unsigned int *segs, unsigned int max_bytes)
{
	struct bio_vec bv, bvprv, *bvprvp = nullptr;
	struct bvec_iter iter;
	unsigned int nsegs = 0, bytes = 0;

	bio_for_each_bvec(bv, bio, iter) {
		if (bvprvp && bvec_gap_to_prev(lim, bvprvp, bv.bv_offset))
			goto split;
		if (nsegs < lim->max_segments && bytes + bv.bv_len <= max_bytes && bv.bv_offset + bv.bv_len <= PAGE_SIZE) {
			nsegs++;
			bytes += bv.bv_len;
		} else if (bvec_split_segs(lim, &bv, &nsegs, &bytes, lim->max_segments, max_bytes)) {
			goto split;
		}
		bvprv = bv;
		bvprvp = &bvprv;
	}
	*segs = nsegs;
	return 0;
split:
	if (bio->bi_opf & REQ_ATOMIC)
		return -EINVAL;
	if (bio->bi_opf & REQ_NOWAIT)
		return -EAGAIN;
	*segs = nsegs;
	{
		unsigned int align = lim->logical_block_size;
		if (op_is_write(bio->bi_opf) && lim->zone_write_granularity)
			align = lim->zone_write_granularity;
		bytes -= bytes % align;
	}
	bio->bi_opf &= ~REQ_POLLED;
	return bytes >> 9;
}

} // extern "C"
