/* Fitting bios to what a device accepts in one request: a bio is walked
 * fragment by fragment, counting segments (no segment crosses the
 * segment boundary or exceeds the largest segment size) and bytes, and
 * split where the next fragment would break a limit or leave a gap inside
 * a virtual page. Bios then join a waiting request at its back or front
 * (or as another discard range) when the limits allow. */
#include <korvu/bio.h>
#include <korvu/blk-integrity.h>
#include <korvu/blk-mq.h>
#include <korvu/blk-cgroup.h>
#include <korvu/blkdev.h>
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/mm.h>
#include <korvu/sched.h>
#include <korvu/scatterlist.h>

#include <korvu/elevator.h>

#include <trace/events/block.h>
#include "blk.h"

namespace {

/* The longest segment at physical address phys, of at most len bytes. */
unsigned int get_max_segment_size(const struct queue_limits *lim, phys_addr_t phys, unsigned int len)
{
	// With a boundary mask of 0xffff and phys 0x1f000, left is 0xffff - 0xf000 = 0xfff, so 4096
	// bytes remain before the boundary. The final one is added after the cap, because a mask of
	// all ones with phys 0 would otherwise wrap to zero.
	unsigned long mask = lim->seg_boundary_mask;
	unsigned long left = mask - (mask & phys);
	if (left > lim->max_segment_size - 1UL)
		left = lim->max_segment_size - 1UL;
	left += 1;
	return len < left ? len : (unsigned int)left;
}

/* Counts the segments of one fragment taking at most max_bytes; true when
 * the fragment does not fit whole. */
bool bvec_split_segs(const struct queue_limits *lim, const struct bio_vec *bv, unsigned int *nsegs,
		     unsigned int *bytes, unsigned int max_segs, unsigned int max_bytes)
{
	// The caller must keep *bytes at or below max_bytes, or this unsigned subtraction wraps and
	// the byte limit is lost.
	unsigned int max_len = max_bytes - *bytes;
	if (max_len > bv->bv_len)
		max_len = bv->bv_len;
	unsigned int len = max_len;
	unsigned int total = 0;
	// Runs out when the allowed bytes are used up or the segment limit is reached. In the second
	// case len stays above zero, which the return value reports as a fragment that did not fit.
	while (len && *nsegs < max_segs) {
		phys_addr_t phys = page_to_phys(bv->bv_page) + bv->bv_offset + total;
		unsigned int seg = get_max_segment_size(lim, phys, len);
		(*nsegs)++;
		total += seg;
		len -= seg;
		// A segment ending off the virtual boundary cannot be followed by another, so counting
		// stops here even if bytes remain.
		if ((bv->bv_offset + total) & lim->virt_boundary_mask)
			break;
	}
	*bytes += total;
	// Two ways of not fitting: bytes left uncounted in len, or a fragment already trimmed to
	// max_bytes before the loop.
	return len > 0 || bv->bv_len > max_len;
}

} // namespace

extern "C" {

// Returns 0 when the bio fits whole, a positive sector count where it must be cut, or a negative
// errno when it may not be cut. bio_submit_split takes exactly this value. *segs is written except
// on the errno paths.
int bio_split_rw_at(struct bio *bio, const struct queue_limits *lim, unsigned int *segs, unsigned int max_bytes)
{
	struct bio_vec bv, bvprv, *bvprvp = nullptr;
	struct bvec_iter iter;
	unsigned int nsegs = 0, bytes = 0;

	bio_for_each_bvec(bv, bio, iter) {
		if (bvprvp && bvec_gap_to_prev(lim, bvprvp, bv.bv_offset))
			goto split;
		// Shortcut for a fragment within one page: it counts as one segment without asking
		// get_max_segment_size, which relies on the segment limits being no smaller than a page.
		if (nsegs < lim->max_segments && bytes + bv.bv_len <= max_bytes && bv.bv_offset + bv.bv_len <= PAGE_SIZE) {
			nsegs++;
			bytes += bv.bv_len;
		} else if (bvec_split_segs(lim, &bv, &nsegs, &bytes, lim->max_segments, max_bytes)) {
			goto split;
		}
		// The loop reuses bv, so the previous fragment is kept as a copy for the next gap check.
		// The pointer stays null until there is a previous fragment.
		bvprv = bv;
		bvprvp = &bvprv;
	}
	*segs = nsegs;
	return 0;
split:
	// An atomic write must reach the device in one piece, and a no-wait bio may not go through the
	// splitting, so both turn the split into an error that ends the bio.
	if (bio->bi_opf & REQ_ATOMIC)
		return -EINVAL;
	if (bio->bi_opf & REQ_NOWAIT)
		return -EAGAIN;
	*segs = nsegs;
	{
		// The cut must leave both parts on whole blocks, or on whole write granules for a zoned
		// write. With 10000 bytes counted and 4096-byte blocks, bytes drops to 8192 and 16 sectors
		// are returned.
		unsigned int align = lim->logical_block_size;
		if (op_is_write(bio->bi_opf) && lim->zone_write_granularity)
			align = lim->zone_write_granularity;
		bytes -= bytes % align;
	}
	// Both parts lose polled completion, since the flag is cleared before bio_split makes the
	// front part from this bio.
	bio->bi_opf &= ~REQ_POLLED;
	return bytes >> 9;
}

} // extern "C"

namespace {

/* Bios of the root issue class only join each other. */
bool blk_cgroup_mergeable(struct request *rq, struct bio *bio)
{
	return rq->bio->bi_blkg == bio->bi_blkg && bio_issue_as_root(rq->bio) == bio_issue_as_root(bio);
}

unsigned int blk_boundary_sectors_left(sector_t offset, unsigned int boundary_sectors)
{
	// No boundary means no limit, so the caller's minimum with its other limits is left unchanged.
	if (!boundary_sectors)
		return UINT32_MAX;
	// A power of two allows a mask instead of a division. For offset 1000 and boundary 256, 1000 &
	// 255 is 232, leaving 24 sectors. A boundary of 96 takes the modulo below: 1000 % 96 is 40,
	// leaving 56.
	if ((boundary_sectors & (boundary_sectors - 1)) == 0)
		return boundary_sectors - (unsigned int)(offset & (boundary_sectors - 1));
	return boundary_sectors - (unsigned int)(offset % boundary_sectors);
}

unsigned int blk_queue_get_max_sectors(struct request *rq)
{
	const struct queue_limits *lim = &rq->q->limits;
	switch (req_op(rq)) {
	case REQ_OP_DISCARD:
		// 8388607 is UINT32_MAX >> 9, so a request held to this many sectors has a byte length
		// that still fits in 32 bits.
		return lim->max_discard_sectors < 8388607u ? lim->max_discard_sectors : 8388607u;
	case REQ_OP_SECURE_ERASE:
		return lim->max_secure_erase_sectors < 8388607u ? lim->max_secure_erase_sectors : 8388607u;
	case REQ_OP_WRITE_ZEROES:
		return lim->max_write_zeroes_sectors;
	default:
		if (rq->cmd_flags & REQ_ATOMIC)
			return lim->atomic_write_max_sectors;
		return lim->max_sectors;
	}
}

/* The request's sector limit at a position. */
unsigned int blk_rq_get_max_sectors(struct request *rq, sector_t offset)
{
	const struct queue_limits *lim = &rq->q->limits;
	// Passthrough requests are held to the hardware limit alone; the per-operation and boundary
	// limits below are skipped.
	if (blk_rq_is_passthrough(rq))
		return lim->max_hw_sectors;
	unsigned int max_sectors = blk_queue_get_max_sectors(rq);
	enum req_op op = req_op(rq);
	// Discards and secure erases may cross chunk boundaries, so their limit does not depend on the
	// offset.
	if (op == REQ_OP_DISCARD || op == REQ_OP_SECURE_ERASE)
		return max_sectors;
	unsigned int boundary = lim->chunk_sectors;
	if ((rq->cmd_flags & REQ_ATOMIC) && lim->atomic_write_boundary_sectors)
		boundary = lim->atomic_write_boundary_sectors;
	if (!boundary)
		return max_sectors;
	// The offset must be where the merged request would start. A back merge passes the request's
	// own position, a front merge the bio's, because the bio becomes the new start.
	unsigned int left = blk_boundary_sectors_left(offset, boundary);
	return left < max_sectors ? left : max_sectors;
}

void req_set_nomerge(struct request_queue *q, struct request *req)
{
	// The flag keeps the request out of later merge attempts, and the cached last_merge hint is
	// dropped so that the queue does not keep pointing at a request that refuses everything.
	req->cmd_flags |= REQ_NOMERGE;
	if (req == q->last_merge)
		q->last_merge = nullptr;
}

/* A gap that the virtual boundary forbids between prev's end and next. */
bool bio_will_gap(struct request_queue *q, struct request *prev_rq, struct bio *prev, struct bio *next)
{
	const struct queue_limits *lim = &q->limits;
	if (!bio_has_data(prev) || !lim->virt_boundary_mask)
		return false;
	struct bio_vec pb, nb;
	// The very first fragment of what would be joined: the head of the request when there is one,
	// otherwise the head of prev itself.
	if (prev_rq)
		pb = bvec_iter_bvec(prev_rq->bio->bi_io_vec, prev_rq->bio->bi_iter);
	else
		pb = bvec_iter_bvec(prev->bi_io_vec, prev->bi_iter);
	// If the data already begins off the boundary, the join is refused at once, without looking at
	// where the two parts meet.
	if (pb.bv_offset & lim->virt_boundary_mask)
		return true;
	/* The last fragment of prev, cut to where prev ends. */
	struct bvec_iter it = prev->bi_iter;
	struct bio_vec last = {};
	// Walks a copy of the iterator, so prev is left untouched. bvec_iter_bvec trims to the
	// remaining size, so the last round yields the true end of the data.
	while (it.bi_size) {
		last = bvec_iter_bvec(prev->bi_io_vec, it);
		bvec_iter_advance(prev->bi_io_vec, &it, last.bv_len);
	}
	nb = bvec_iter_bvec(next->bi_io_vec, next->bi_iter);
	phys_addr_t last_end = page_to_phys(last.bv_page) + last.bv_offset + last.bv_len;
	phys_addr_t next_start = page_to_phys(nb.bv_page) + nb.bv_offset;
	// Physically adjacent fragments inside the same boundary window can form one segment, so no
	// gap arises even where they meet off the virtual boundary.
	if (last_end == next_start &&
	    ((last_end - 1) | lim->seg_boundary_mask) == ((next_start + nb.bv_len - 1) | lim->seg_boundary_mask))
		return false;
	// Otherwise the end of prev and the start of next must both be aligned. With a mask of 0xfff,
	// an end at 4096 and a start at 0 pass, while an end at 512 is a gap.
	return ((last.bv_offset + last.bv_len) | nb.bv_offset) & lim->virt_boundary_mask;
}

/* The request takes nr_segs more segments if the limit allows. */
int ll_add_segments(struct request *req, unsigned int nr_segs)
{
	// A request that lacks room is marked so that later bios are not tried against it. The u16
	// cast below loses nothing as long as max_segments itself fits in 16 bits.
	if (req->nr_phys_segments + nr_segs > req->q->limits.max_segments) {
		req_set_nomerge(req->q, req);
		return 0;
	}
	req->nr_phys_segments = (u16)(req->nr_phys_segments + nr_segs);
	return 1;
}

int ll_front_merge_fn(struct request *req, struct bio *bio, unsigned int nr_segs)
{
	// The bio comes first here, so it is prev and the request's head is next. A gap refuses this
	// pair without marking the request, since another bio may still fit.
	if (bio_will_gap(req->q, nullptr, bio, req->bio))
		return 0;
	if (blk_rq_sectors(req) + bio_sectors(bio) > blk_rq_get_max_sectors(req, bio->bi_iter.bi_sector)) {
		req_set_nomerge(req->q, req);
		return 0;
	}
	if (!blk_cgroup_mergeable(req, bio)) {
		req_set_nomerge(req->q, req);
		return 0;
	}
	// Last on purpose: this call raises the segment count, so no check may fail after it.
	return ll_add_segments(req, nr_segs);
}

constexpr blk_opf_t REQ_FAILFAST_MASK = REQ_FAILFAST_DEV | REQ_FAILFAST_TRANSPORT | REQ_FAILFAST_DRIVER;

// BIO_MERGE_NONE means the bio does not belong to this request and others may be tried.
// BIO_MERGE_FAILED means it did belong but a limit refused it, and blk_bio_list_merge stops
// searching then.
enum bio_merge_status blk_attempt_bio_merge(struct request_queue *q, struct request *rq, struct bio *bio,
					    unsigned int nr_segs)
{
	if (!blk_rq_merge_ok(rq, bio))
		return BIO_MERGE_NONE;
	switch (blk_try_merge(rq, bio)) {
	case ELEVATOR_BACK_MERGE:
		return bio_attempt_back_merge(rq, bio, nr_segs);
	case ELEVATOR_FRONT_MERGE:
		return bio_attempt_front_merge(rq, bio, nr_segs);
	case ELEVATOR_DISCARD_MERGE:
		return bio_attempt_discard_merge(q, rq, bio);
	default:
		return BIO_MERGE_NONE;
	}
}

// Takes the result of a split computation: negative ends the bio with that error, zero passes it
// through whole, positive cuts off that many sectors. A null return means the bio has already been
// ended and must not be touched.
struct bio *bio_submit_split(struct bio *bio, int split_sectors)
{
	if (split_sectors < 0) {
		bio->bi_status = errno_to_blk_status(split_sectors);
		bio_endio(bio);
		return nullptr;
	}
	if (split_sectors) {
		// bio_split returns the front part and advances bio to the remainder. GFP_NOIO keeps the
		// allocation from starting new I/O while this one is still being submitted.
		struct bio *split = bio_split(bio, split_sectors, GFP_NOIO, &bio->bi_bdev->bd_disk->bio_split);
		if (IS_ERR(split)) {
			bio->bi_status = errno_to_blk_status((int)PTR_ERR(split));
			bio_endio(bio);
			return nullptr;
		}
		split->bi_opf |= REQ_NOMERGE;
		// The remainder becomes the parent, so the original completion waits for both parts. The
		// chain must exist before the remainder is submitted, or it could complete too early.
		bio_chain(split, bio);
		trace_block_split(split, (unsigned int)bio->bi_iter.bi_sector);
		// The remainder goes through submission again as a bio of its own, while the caller
		// carries on with the front part.
		submit_bio_noacct(bio);
		return split;
	}
	return bio;
}

unsigned int get_max_io_size(struct bio *bio, const struct queue_limits *lim)
{
	unsigned int pbs = lim->physical_block_size >> 9;
	unsigned int lbs = lim->logical_block_size >> 9;
	bool is_atomic = bio->bi_opf & REQ_ATOMIC;
	unsigned int boundary = lim->chunk_sectors;
	unsigned int max_sectors;
	if (bio_op(bio) == REQ_OP_WRITE_ZEROES)
		max_sectors = lim->max_write_zeroes_sectors;
	else if (is_atomic)
		max_sectors = lim->atomic_write_max_sectors;
	else
		max_sectors = lim->max_sectors;
	// An atomic write with its own boundary is measured against that boundary in place of the
	// chunk size.
	if (is_atomic && lim->atomic_write_boundary_sectors)
		boundary = lim->atomic_write_boundary_sectors;
	if (boundary) {
		unsigned int left = blk_boundary_sectors_left(bio->bi_iter.bi_sector, boundary);
		if (left < max_sectors)
			max_sectors = left;
	}
	// Ends the I/O on a physical block where possible. With 8-sector physical blocks, start sector
	// 3 and a limit of 255, end is (3 + 255) & ~7 = 256, so 253 sectors are allowed. The masks
	// need power-of-two block sizes.
	unsigned int start = (unsigned int)(bio->bi_iter.bi_sector & (pbs - 1));
	unsigned int end = (start + max_sectors) & ~(pbs - 1);
	if (end > start)
		return end - start;
	// Reached when the limit does not get past the first physical block, as with start 3 and a
	// limit of 4, where end is 0. Rounding to logical blocks is then the best available.
	return max_sectors & ~(lbs - 1);
}

} // namespace

extern "C" {

// Checks that do not depend on position: operation, cgroup, write hint, priority, integrity data
// and atomicity must agree. blk_try_merge then decides where the bio goes, and the ll_ functions
// check sizes.
bool blk_rq_merge_ok(struct request *rq, struct bio *bio)
{
	if (!rq_mergeable(rq) || !blk_rq_merge_ok_flags(bio->bi_opf))
		return false;
	if (req_op(rq) != bio_op(bio))
		return false;
	if (rq->bio) {
		if (!blk_cgroup_mergeable(rq, bio))
			return false;
		if (rq->bio->bi_write_hint != bio->bi_write_hint || rq->bio->bi_ioprio != bio->bi_ioprio)
			return false;
	}
	if (!blk_integrity_merge_bio(rq->q, rq, bio))
		return false;
	if ((rq->cmd_flags & REQ_ATOMIC) != (bio->bi_opf & REQ_ATOMIC))
		return false;
	return true;
}

enum elv_merge blk_try_merge(struct request *rq, struct bio *bio)
{
	// With several discard ranges per request, the bio becomes a range of its own and need not
	// adjoin the request, so its position is not examined.
	if (req_op(rq) == REQ_OP_DISCARD && rq->q->limits.max_discard_segments > 1)
		return ELEVATOR_DISCARD_MERGE;
	// For a request of 8 sectors at 1000, a bio at 1008 joins at the back, and an 8-sector bio at
	// 992 joins at the front because 1000 - 8 = 992.
	if (blk_rq_pos(rq) + blk_rq_sectors(rq) == bio->bi_iter.bi_sector)
		return ELEVATOR_BACK_MERGE;
	if (blk_rq_pos(rq) - bio_sectors(bio) == bio->bi_iter.bi_sector)
		return ELEVATOR_FRONT_MERGE;
	return ELEVATOR_NO_MERGE;
}

int ll_back_merge_fn(struct request *req, struct bio *bio, unsigned int nr_segs)
{
	// Passing the request makes the gap check start from the request's first fragment, while the
	// tail bio supplies the end that the new bio must meet.
	if (bio_will_gap(req->q, req, req->biotail, bio))
		return 0;
	if (blk_rq_sectors(req) + bio_sectors(bio) > blk_rq_get_max_sectors(req, blk_rq_pos(req))) {
		req_set_nomerge(req->q, req);
		return 0;
	}
	if (!blk_cgroup_mergeable(req, bio)) {
		req_set_nomerge(req->q, req);
		return 0;
	}
	// A discard merged by position extends one contiguous range, so the segment count stays as it
	// is.
	if (req_op(req) == REQ_OP_DISCARD)
		return 1;
	return ll_add_segments(req, nr_segs);
}

// Copies the request's failfast flags down to its bios, so that each keeps its own policy once
// bios with other flags join. This must run before the new bio is linked, or that bio would
// receive the old flags too.
void blk_rq_set_mixed_merge(struct request *rq)
{
	blk_opf_t ff = rq->cmd_flags & REQ_FAILFAST_MASK;
	// Once mixed, the bios already carry their own flags, and a second pass would overwrite them
	// with the request's.
	if (rq->rq_flags & RQF_MIXED_MERGE)
		return;
	for (struct bio *bio = rq->bio; bio; bio = bio->bi_next) {
		WARN_ON_ONCE((bio->bi_opf & REQ_FAILFAST_MASK) && (bio->bi_opf & REQ_FAILFAST_MASK) != ff);
		bio->bi_opf |= ff;
	}
	rq->rq_flags |= RQF_MIXED_MERGE;
}

unsigned int blk_recalc_rq_segments(struct request *rq)
{
	unsigned int nr_phys_segs = 0;
	unsigned int bytes = 0;
	if (!rq->bio)
		return 0;
	switch (bio_op(rq->bio)) {
	case REQ_OP_DISCARD:
	case REQ_OP_SECURE_ERASE:
		// With multi-range discard each bio is one range, so the number of bios is the segment
		// count.
		if (rq->q->limits.max_discard_segments > 1) {
			unsigned int n = 0;
			for (struct bio *bio = rq->bio; bio; bio = bio->bi_next)
				n++;
			return n;
		}
		return 1;
	case REQ_OP_WRITE_ZEROES:
		return 0;
	default:
		break;
	}
	// Counts with no limit on segments or bytes. Bios are counted separately even when physically
	// adjacent, whereas __blk_rq_map_sg may join them, so mapping can need fewer entries than
	// counted here.
	for (struct bio *bio = rq->bio; bio; bio = bio->bi_next) {
		struct bio_vec bv;
		struct bvec_iter iter;
		bio_for_each_bvec(bv, bio, iter)
			bvec_split_segs(&rq->q->limits, &bv, &nr_phys_segs, &bytes, UINT32_MAX, UINT32_MAX);
	}
	return nr_phys_segs;
}

enum bio_merge_status bio_attempt_back_merge(struct request *req, struct bio *bio, unsigned int nr_segs)
{
	const blk_opf_t ff = bio->bi_opf & REQ_FAILFAST_MASK;
	// On success the segment count may already have been raised, so nothing after this point is
	// allowed to refuse the bio.
	if (!ll_back_merge_fn(req, bio, nr_segs))
		return BIO_MERGE_FAILED;
	trace_block_bio_backmerge(bio);
	if (req->q->rq_qos) {
		bio_set_flag(bio, BIO_QOS_MERGED);
		__rq_qos_merge(req->q->rq_qos, req, bio);
	}
	if ((req->cmd_flags & REQ_FAILFAST_MASK) != ff)
		blk_rq_set_mixed_merge(req);
	// In a mixed request a read-ahead bio gets the full set of failfast flags, since losing
	// read-ahead data is cheaper than retrying for it.
	if ((req->rq_flags & RQF_MIXED_MERGE) && (bio->bi_opf & REQ_RAHEAD))
		bio->bi_opf |= REQ_FAILFAST_MASK;
	/* The zone's plug counts what its request now carries. */
	if (req->rq_flags & RQF_ZONE_WRITE_PLUGGING)
		blk_zone_write_plug_bio_merged(bio);
	// The old tail must point at the new bio before biotail moves on, or the chain would be cut.
	req->biotail->bi_next = bio;
	req->biotail = bio;
	req->__data_len += bio->bi_iter.bi_size;
	return BIO_MERGE_OK;
}

enum bio_merge_status bio_attempt_front_merge(struct request *req, struct bio *bio, unsigned int nr_segs)
{
	// Saved up front because a read-ahead bio may have its flags widened below, while the request
	// must take the flags the bio arrived with.
	const blk_opf_t ff = bio->bi_opf & REQ_FAILFAST_MASK;
	// Writes to a zone go in rising sector order through its plug, so a bio may not be put ahead
	// of one already handed over.
	if (req->rq_flags & RQF_ZONE_WRITE_PLUGGING)
		return BIO_MERGE_FAILED;
	if (!ll_front_merge_fn(req, bio, nr_segs))
		return BIO_MERGE_FAILED;
	trace_block_bio_frontmerge(bio);
	if (req->q->rq_qos) {
		bio_set_flag(bio, BIO_QOS_MERGED);
		__rq_qos_merge(req->q->rq_qos, req, bio);
	}
	if ((req->cmd_flags & REQ_FAILFAST_MASK) != ff)
		blk_rq_set_mixed_merge(req);
	if (req->rq_flags & RQF_MIXED_MERGE) {
		if (bio->bi_opf & REQ_RAHEAD)
			bio->bi_opf |= REQ_FAILFAST_MASK;
		// The request's flags follow its first bio, which is now the new one. The old flags were
		// copied to the older bios by blk_rq_set_mixed_merge, so nothing is lost.
		req->cmd_flags &= ~REQ_FAILFAST_MASK;
		req->cmd_flags |= ff;
	}
	bio->bi_next = req->bio;
	req->bio = bio;
	// The request now starts where the bio starts. Without this the added length would stretch it
	// past its old end instead.
	req->__sector = bio->bi_iter.bi_sector;
	req->__data_len += bio->bi_iter.bi_size;
	return BIO_MERGE_OK;
}

enum bio_merge_status bio_attempt_discard_merge(struct request_queue *q, struct request *req, struct bio *bio)
{
	// A count of zero stands for one range. With max_discard_segments 4, a request of 3 ranges
	// takes one more and becomes 4, and the next bio is refused and the request marked.
	unsigned short segments = req->nr_phys_segments ? req->nr_phys_segments : 1;
	if (segments >= q->limits.max_discard_segments ||
	    blk_rq_sectors(req) + bio_sectors(bio) > blk_rq_get_max_sectors(req, blk_rq_pos(req))) {
		req_set_nomerge(q, req);
		return BIO_MERGE_FAILED;
	}
	if (q->rq_qos)
		__rq_qos_merge(q->rq_qos, req, bio);
	req->biotail->bi_next = bio;
	req->biotail = bio;
	req->__data_len += bio->bi_iter.bi_size;
	req->nr_phys_segments = (u16)(segments + 1);
	return BIO_MERGE_OK;
}

bool blk_attempt_plug_merge(struct request_queue *q, struct bio *bio, unsigned int nr_segs)
{
	// The plug belongs to the current task and holds requests it has not yet passed on, so the
	// list is read here without taking a lock.
	struct blk_plug *plug = current->plug;
	if (!plug || rq_list_empty(&plug->mq_list))
		return false;
	// The newest request is tried first, as sequential I/O most likely continues it.
	struct request *rq = plug->mq_list.tail;
	if (rq->q == q)
		return blk_attempt_bio_merge(q, rq, bio, nr_segs) == BIO_MERGE_OK;
	// The tail is for another queue, and without multiple_queues the whole list is for that one
	// queue, so there is nothing to find.
	if (!plug->multiple_queues)
		return false;
	rq_list_for_each(&plug->mq_list, rq) {
		if (rq->q != q)
			continue;
		// The first request found for this queue decides; later ones are not tried.
		return blk_attempt_bio_merge(q, rq, bio, nr_segs) == BIO_MERGE_OK;
	}
	return false;
}

bool blk_bio_list_merge(struct request_queue *q, struct list_head *list, struct bio *bio, unsigned int nr_segs)
{
	// Bounds the search to the eight newest requests: the counter passes at 8 down to 1 and stops
	// the ninth round.
	int checked = 8;
	struct request *rq;
	list_for_each_entry_reverse(rq, list, queuelist) {
		if (!checked--)
			break;
		switch (blk_attempt_bio_merge(q, rq, bio, nr_segs)) {
		case BIO_MERGE_NONE:
			continue;
		case BIO_MERGE_OK:
			return true;
		// The bio matched this request but a limit refused it, so the search ends rather than
		// going on to older requests.
		case BIO_MERGE_FAILED:
			return false;
		}
	}
	return false;
}

struct bio *bio_split_rw(struct bio *bio, const struct queue_limits *lim, unsigned int *nr_segs)
{
	return bio_submit_split(bio, bio_split_rw_at(bio, lim, nr_segs, get_max_io_size(bio, lim) << 9));
}

struct bio *bio_split_discard(struct bio *bio, const struct queue_limits *lim, unsigned int *nsegs)
{
	*nsegs = 1;
	unsigned int granularity = lim->discard_granularity >> 9;
	if (!granularity)
		granularity = 1;
	unsigned int max = bio_op(bio) == REQ_OP_SECURE_ERASE ? lim->max_secure_erase_sectors : lim->max_discard_sectors;
	unsigned int lbs = lim->logical_block_size >> 9;
	// Keeps the byte length within 32 bits on a whole logical block: 8388607 becomes 8388600 with
	// 8-sector blocks.
	unsigned int cap = (UINT32_MAX >> 9) & ~(lbs - 1);
	if (max > cap)
		max = cap;
	max -= max % granularity;
	// A limit that rounds down to zero leaves the bio unsplit, as does one that is already short
	// enough.
	if (!max || bio_sectors(bio) <= max)
		return bio;
	/* The rest starts on a granule. */
	unsigned int tmp = (unsigned int)((bio->bi_iter.bi_sector + max - ((lim->discard_alignment >> 9) % granularity)) %
					  granularity);
	// For granularity 8, alignment 0, start sector 3 and max 16, tmp is 19 % 8 = 3. The split is
	// 13 sectors, so the rest starts at sector 16. If subtracting would leave nothing, max is used
	// as it is.
	unsigned int split = max > tmp ? max - tmp : max;
	return bio_submit_split(bio, (int)split);
}

struct bio *bio_split_write_zeroes(struct bio *bio, const struct queue_limits *lim, unsigned int *nsegs)
{
	*nsegs = 0;
	unsigned int max = get_max_io_size(bio, lim);
	// Write-zeroes carries no data, so the sector limit is the sole concern and no fragments are
	// walked. A limit of zero leaves the bio whole.
	if (!max || bio_sectors(bio) <= max)
		return bio;
	return bio_submit_split(bio, (int)max);
}

struct bio *bio_split_zone_append(struct bio *bio, const struct queue_limits *lim, unsigned int *nsegs)
{
	unsigned int chunk = lim->chunk_sectors < lim->max_hw_sectors ? lim->chunk_sectors : lim->max_hw_sectors;
	unsigned int max = lim->max_zone_append_sectors;
	// An append must stay within one zone, so the chunk size caps it, and also stands in when no
	// append limit is set.
	if (!max || (chunk && chunk < max))
		max = chunk;
	int split_sectors = bio_split_rw_at(bio, lim, nsegs, max << 9);
	/* A zone append cannot be split. */
	if (WARN_ON_ONCE(split_sectors > 0))
		split_sectors = -EINVAL;
	return bio_submit_split(bio, split_sectors);
}

// The caller goes on with the returned bio, which may be the front part of the original, the
// original itself, or null when it was ended with an error.
struct bio *bio_split_to_limits(struct bio *bio)
{
	const struct queue_limits *lim = &bdev_get_queue(bio->bi_bdev)->limits;
	unsigned int nr_segs;
	switch (bio_op(bio)) {
	case REQ_OP_READ:
	case REQ_OP_WRITE:
		// A single fragment within one page, on a device without chunks, skips the fragment walk
		// altogether.
		if (lim->chunk_sectors || bio->bi_vcnt != 1 ||
		    bio->bi_io_vec[0].bv_offset + bio->bi_io_vec[0].bv_len > PAGE_SIZE)
			return bio_split_rw(bio, lim, &nr_segs);
		return bio;
	case REQ_OP_ZONE_APPEND:
		return bio_split_zone_append(bio, lim, &nr_segs);
	case REQ_OP_DISCARD:
	case REQ_OP_SECURE_ERASE:
		return bio_split_discard(bio, lim, &nr_segs);
	case REQ_OP_WRITE_ZEROES:
		return bio_split_write_zeroes(bio, lim, &nr_segs);
	default:
		return bio;
	}
}

// Joins next onto the back of req and returns next, emptied of its bios, for the caller to dispose
// of. A null return means the two stay separate.
struct request *attempt_merge(struct request_queue *q, struct request *req, struct request *next)
{
	if (!rq_mergeable(req) || !rq_mergeable(next))
		return nullptr;
	if (req_op(req) != req_op(next))
		return nullptr;
	if (req->bio && next->bio &&
	    (req->bio->bi_write_hint != next->bio->bi_write_hint || req->bio->bi_ioprio != next->bio->bi_ioprio))
		return nullptr;
	if ((req->cmd_flags & REQ_ATOMIC) != (next->cmd_flags & REQ_ATOMIC))
		return nullptr;
	if (req_op(req) == REQ_OP_DISCARD && q->limits.max_discard_segments > 1) {
		unsigned short segments = req->nr_phys_segments ? req->nr_phys_segments : 1;
		if (segments >= q->limits.max_discard_segments ||
		    blk_rq_sectors(req) + bio_sectors(next->bio) > blk_rq_get_max_sectors(req, blk_rq_pos(req))) {
			req_set_nomerge(q, req);
			return nullptr;
		}
		req->nr_phys_segments = (u16)(segments + (next->nr_phys_segments ? next->nr_phys_segments : 1));
	} else if (blk_rq_pos(req) + blk_rq_sectors(req) == blk_rq_pos(next)) {
		if (bio_will_gap(q, req, req->biotail, next->bio))
			return nullptr;
		if (blk_rq_sectors(req) + blk_rq_sectors(next) > blk_rq_get_max_sectors(req, blk_rq_pos(req)))
			return nullptr;
		// Added as unsigned int, so that the sum of two 16-bit counts cannot wrap before it is
		// compared with the limit.
		unsigned int total = (unsigned int)req->nr_phys_segments + next->nr_phys_segments;
		if (total > q->limits.max_segments)
			return nullptr;
		if (req->bio && next->bio && !blk_cgroup_mergeable(req, next->bio))
			return nullptr;
		if (!blk_integrity_merge_rq(q, req, next))
			return nullptr;
		req->nr_phys_segments = (u16)total;
		req->nr_integrity_segments = (u16)(req->nr_integrity_segments + next->nr_integrity_segments);
	} else {
		return nullptr;
	}
	// Both requests push their flags down while their bio chains are still separate. After
	// joining, the walk over req would reach next's bios and give them the wrong flags.
	if (((req->rq_flags | next->rq_flags) & RQF_MIXED_MERGE) ||
	    (req->cmd_flags & REQ_FAILFAST_MASK) != (next->cmd_flags & REQ_FAILFAST_MASK)) {
		blk_rq_set_mixed_merge(req);
		blk_rq_set_mixed_merge(next);
	}
	// The joined request keeps the earlier start time, so its measured latency covers the bio that
	// has waited longest.
	if (next->start_time_ns < req->start_time_ns)
		req->start_time_ns = next->start_time_ns;
	req->biotail->bi_next = next->bio;
	req->biotail = next->biotail;
	req->__data_len += blk_rq_bytes(next);
	if (q->elevator) {
		elv_rqhash_del(q, next);
		elv_merge_requests(q, req, next);
	}
	trace_block_rq_merge(next);
	if ((next->rq_flags & RQF_IO_STAT) && !blk_rq_is_passthrough(next) && next->part && next->part->bd_stats) {
		const int sgrp = op_stat_group(next->cmd_flags);
		// Per-CPU counters are changed without a lock, so the task must stay on one CPU from
		// finding the counter to updating it.
		preempt_disable();
		// Counts the merge on the partition and then on the whole disk, where the loop ends. If
		// next->part is already the whole disk, it runs once.
		for (struct block_device *b = next->part;; b = b->bd_disk->part0) {
			this_cpu_ptr(b->bd_stats)->merges[sgrp]++;
			if (!bdev_is_partition(b))
				break;
		}
		// next will not complete as a request of its own, so it leaves the in-flight count here.
		this_cpu_ptr(next->part->bd_stats)->in_flight[op_is_write(next->cmd_flags)]--;
		preempt_enable();
	}
	// The bios now belong to req. Clearing the pointer keeps later handling of next from reaching
	// them.
	next->bio = nullptr;
	return next;
}

bool blk_attempt_req_merge(struct request_queue *q, struct request *rq, struct request *next)
{
	return attempt_merge(q, rq, next) != nullptr;
}

// Fills sglist from the request and returns the number of entries used. *last_sg must be null for
// a fresh table, since a non-null value makes the mapping continue after that entry.
int __blk_rq_map_sg(struct request_queue *q, struct request *rq, struct scatterlist *sglist,
		    struct scatterlist **last_sg)
{
	int nsegs = 0;
	// A special payload replaces the bios' data with one driver-supplied buffer, so the bio chain
	// is not walked.
	if (rq->rq_flags & RQF_SPECIAL_PAYLOAD) {
		*last_sg = sglist;
		sg_set_page(*last_sg, rq->special_vec.bv_page, rq->special_vec.bv_len, rq->special_vec.bv_offset);
		nsegs = 1;
	} else {
		struct bio_vec bvprv = {};
		bool have_prv = false;
		for (struct bio *bio = rq->bio; bio; bio = bio->bi_next) {
			struct bio_vec bvec;
			struct bvec_iter iter;
			bool first = true;
			bio_for_each_bvec(bvec, bio, iter) {
				/* A bio's first fragment may continue the last entry. */
				if (first && have_prv && *last_sg &&
				    (*last_sg)->length + bvec.bv_len <= q->limits.max_segment_size &&
				    page_to_phys(bvprv.bv_page) + bvprv.bv_offset + bvprv.bv_len ==
					    page_to_phys(bvec.bv_page) + bvec.bv_offset) {
					(*last_sg)->length += bvec.bv_len;
				} else {
					// Cuts the fragment with the same get_max_segment_size as bvec_split_segs,
					// which keeps the entries in step with the segments counted earlier.
					unsigned int done = 0;
					while (done < bvec.bv_len) {
						unsigned int off = bvec.bv_offset + done;
						unsigned int len = get_max_segment_size(
							&q->limits, page_to_phys(bvec.bv_page) + off, bvec.bv_len - done);
						struct scatterlist *sg = sglist;
						if (*last_sg) {
							/* The entry after the last: its end mark goes. */
							sg_unmark_end(*last_sg);
							sg = sg_next(*last_sg);
						}
						// A fragment may span pages, so the offset is reduced to its page. With
						// 4096-byte pages, offset 5000 becomes page 1, offset 904.
						sg_set_page(sg, nth_page(bvec.bv_page, off / PAGE_SIZE), len, off % PAGE_SIZE);
						*last_sg = sg;
						nsegs++;
						done += len;
					}
				}
				first = false;
				bvprv = bvec;
				have_prv = true;
			}
		}
	}
	// The table may be longer than what was used, so the end mark goes on the last filled entry.
	if (*last_sg)
		sg_mark_end(*last_sg);
	// More entries than counted segments would mean that the count checked against the device
	// limits was too low.
	WARN_ON(nsegs > (rq->rq_flags & RQF_SPECIAL_PAYLOAD ? 1 : (int)rq->nr_phys_segments));
	return nsegs;
}

int sched_rq_cmp(void *priv, const struct list_head *a, const struct list_head *b)
{
	struct request *rqa = container_of(a, struct request, queuelist);
	struct request *rqb = container_of(b, struct request, queuelist);
	// Orders requests by the address of their hardware context, which brings those of one context
	// together. Equal contexts give 0, so a stable sort keeps their order.
	return rqa->mq_hctx > rqb->mq_hctx;
}

} // extern "C"
