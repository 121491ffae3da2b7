/* Integrity metadata at request level: its segments counted and mapped
 * into a scatter-gather list under the device's limits, merges allowed
 * only between compatible payloads, user metadata buffers attached to
 * pass-through requests; and the disk's "integrity" directory, which
 * shows the profile and switches generation and verification. */
#include <korvu/bio.h>
#include <korvu/blk-integrity.h>
#include <korvu/blk-mq.h>
#include <korvu/device.h>
#include <korvu/kstrtox.h>
#include <korvu/mm.h>
#include <korvu/scatterlist.h>
#include <korvu/sysfs.h>
#include <korvu/uio.h>

#include "blk.h"

namespace {

/* Whether the vector after prev continues its segment of seg_size bytes:
 * physically next to it, within one boundary and the segment size. */
bool integrity_seg_joins(struct request_queue *q, const struct bio_vec *prev, const struct bio_vec *next,
			 unsigned int seg_size)
{
	phys_addr_t prev_end = page_to_phys(prev->bv_page) + prev->bv_offset + prev->bv_len;
	phys_addr_t start = page_to_phys(next->bv_page) + next->bv_offset;
	phys_addr_t first = prev_end - prev->bv_len;
	unsigned long mask = queue_segment_boundary(q);

	if (prev_end != start)
		return false;
	if ((first | mask) != ((start + next->bv_len - 1) | mask))
		return false;
	return seg_size + next->bv_len <= queue_max_segment_size(q);
}

/* Walks the metadata vectors of a bio chain, one page at a time, and
 * calls step(vector, joins) for each; the number of segments. */
template <typename Step> unsigned int integrity_walk(struct request_queue *q, struct bio *bio, Step step)
{
	struct bio_vec iv, ivprv = {};
	unsigned int segments = 0, seg_size = 0;
	bool prev = false;

	for (; bio; bio = bio->bi_next) {
		struct bio_integrity_payload *bip = bio_integrity(bio);
		struct bvec_iter iter;

		if (!bip)
			continue;
		for_each_bvec(iv, bip->bip_vec, iter, bip->bip_iter) {
			bool joins = prev && integrity_seg_joins(q, &ivprv, &iv, seg_size);

			if (joins) {
				seg_size += iv.bv_len;
			} else {
				segments++;
				seg_size = iv.bv_len;
			}
			step(iv, joins);
			prev = true;
			ivprv = iv;
		}
	}
	return segments;
}

/* The first vector's offset and the last vector's end of a payload leave
 * no gap the device forbids between two requests. */
bool integrity_gap(struct request_queue *q, struct bio *prev, struct bio *next)
{
	struct bio_integrity_payload *bip_prev = bio_integrity(prev);
	struct bio_integrity_payload *bip_next = bio_integrity(next);

	if (!queue_virt_boundary(q) || !bip_prev->bip_vcnt || !bip_next->bip_vcnt)
		return false;
	return bvec_gap_to_prev(&q->limits, &bip_prev->bip_vec[bip_prev->bip_vcnt - 1], bip_next->bip_vec[0].bv_offset);
}

struct blk_integrity *dev_to_bi(struct device *dev)
{
	return &dev_to_disk(dev)->queue->limits.integrity;
}

ssize_t format_show(struct device *dev, struct device_attribute *attr, char *page)
{
	struct blk_integrity *bi = dev_to_bi(dev);

	if (!bi->tuple_size)
		return sysfs_emit(page, "none\n");
	return sysfs_emit(page, "%s\n", blk_integrity_profile_name(bi));
}

ssize_t tag_size_show(struct device *dev, struct device_attribute *attr, char *page)
{
	return sysfs_emit(page, "%u\n", dev_to_bi(dev)->tag_size);
}

ssize_t protection_interval_bytes_show(struct device *dev, struct device_attribute *attr, char *page)
{
	struct blk_integrity *bi = dev_to_bi(dev);

	return sysfs_emit(page, "%u\n", bi->interval_exp ? 1u << bi->interval_exp : 0);
}

/* Sets (value 0) or clears a switch of the profile, through a frozen
 * commit so that no I/O sees it half changed. */
ssize_t flag_store(struct device *dev, const char *page, size_t count, unsigned char flag)
{
	struct request_queue *q = dev_to_disk(dev)->queue;
	unsigned long val;
	int err;

	err = kstrtoul(page, 10, &val);
	if (err)
		return err;
	mutex_lock(&q->limits_lock);
	struct queue_limits lim = q->limits;
	if (val)
		lim.integrity.flags &= (u8)~flag;
	else
		lim.integrity.flags |= flag;
	err = queue_limits_commit_update_frozen(q, &lim);
	if (err)
		return err;
	return (ssize_t)count;
}

ssize_t read_verify_show(struct device *dev, struct device_attribute *attr, char *page)
{
	return sysfs_emit(page, "%d\n", !(dev_to_bi(dev)->flags & BLK_INTEGRITY_NOVERIFY));
}

ssize_t read_verify_store(struct device *dev, struct device_attribute *attr, const char *page, size_t count)
{
	return flag_store(dev, page, count, BLK_INTEGRITY_NOVERIFY);
}

ssize_t write_generate_show(struct device *dev, struct device_attribute *attr, char *page)
{
	return sysfs_emit(page, "%d\n", !(dev_to_bi(dev)->flags & BLK_INTEGRITY_NOGENERATE));
}

ssize_t write_generate_store(struct device *dev, struct device_attribute *attr, const char *page, size_t count)
{
	return flag_store(dev, page, count, BLK_INTEGRITY_NOGENERATE);
}

ssize_t device_is_integrity_capable_show(struct device *dev, struct device_attribute *attr, char *page)
{
	return sysfs_emit(page, "%u\n", !!(dev_to_bi(dev)->flags & BLK_INTEGRITY_DEVICE_CAPABLE));
}

struct device_attribute dev_attr_format = __ATTR_RO(format);
struct device_attribute dev_attr_tag_size = __ATTR_RO(tag_size);
struct device_attribute dev_attr_protection_interval_bytes = __ATTR_RO(protection_interval_bytes);
struct device_attribute dev_attr_read_verify = __ATTR_RW(read_verify);
struct device_attribute dev_attr_write_generate = __ATTR_RW(write_generate);
struct device_attribute dev_attr_device_is_integrity_capable = __ATTR_RO(device_is_integrity_capable);

struct attribute *integrity_attrs[] = {
	&dev_attr_format.attr,
	&dev_attr_tag_size.attr,
	&dev_attr_protection_interval_bytes.attr,
	&dev_attr_read_verify.attr,
	&dev_attr_write_generate.attr,
	&dev_attr_device_is_integrity_capable.attr,
	nullptr,
};

} // namespace

extern "C" {

const struct attribute_group blk_integrity_attr_group = {
	.name = "integrity",
	.attrs = integrity_attrs,
};

int blk_rq_count_integrity_sg(struct request_queue *q, struct bio *bio)
{
	return (int)integrity_walk(q, bio, [](const struct bio_vec &, bool) {});
}

int blk_rq_map_integrity_sg(struct request *rq, struct scatterlist *sglist)
{
	struct request_queue *q = rq->q;
	struct scatterlist *sg = nullptr;
	unsigned int segments;

	segments = integrity_walk(q, rq->bio, [&](const struct bio_vec &iv, bool joins) {
		if (joins) {
			sg->length += iv.bv_len;
			return;
		}
		if (!sg) {
			sg = sglist;
		} else {
			sg_unmark_end(sg);
			sg = sg_next(sg);
		}
		sg_set_page(sg, iv.bv_page, iv.bv_len, iv.bv_offset);
	});
	if (sg)
		sg_mark_end(sg);
	/* The caller sized the list from the request's count. */
	BUG_ON(segments > rq->nr_integrity_segments);
	BUG_ON(segments > q->limits.max_integrity_segments);
	return (int)segments;
}

int blk_rq_integrity_map_user(struct request *rq, void __user *ubuf, ssize_t bytes)
{
	struct iov_iter iter;
	int ret;

	/* A read's metadata is written into the buffer by the device. */
	iov_iter_ubuf(&iter, op_is_write(req_op(rq)) ? ITER_SOURCE : ITER_DEST, ubuf, (size_t)bytes);
	ret = bio_integrity_map_user(rq->bio, &iter);
	if (ret)
		return ret;
	rq->nr_integrity_segments = (u16)blk_rq_count_integrity_sg(rq->q, rq->bio);
	rq->cmd_flags |= REQ_INTEGRITY;
	return 0;
}

bool blk_integrity_merge_rq(struct request_queue *q, struct request *req, struct request *next)
{
	if (blk_integrity_rq(req) == 0 && blk_integrity_rq(next) == 0)
		return true;
	if (blk_integrity_rq(req) == 0 || blk_integrity_rq(next) == 0)
		return false;
	if (bio_integrity(req->bio)->bip_flags != bio_integrity(next->bio)->bip_flags)
		return false;
	if (req->nr_integrity_segments + next->nr_integrity_segments > q->limits.max_integrity_segments)
		return false;
	if (integrity_gap(q, req->bio, next->bio))
		return false;
	return true;
}

bool blk_integrity_merge_bio(struct request_queue *q, struct request *req, struct bio *bio)
{
	int nr_integrity_segs;

	if (blk_integrity_rq(req) == 0 && bio_integrity(bio) == nullptr)
		return true;
	if (blk_integrity_rq(req) == 0 || bio_integrity(bio) == nullptr)
		return false;
	if (bio_integrity(req->bio)->bip_flags != bio_integrity(bio)->bip_flags)
		return false;
	nr_integrity_segs = blk_rq_count_integrity_sg(q, bio);
	if (req->nr_integrity_segments + nr_integrity_segs > q->limits.max_integrity_segments)
		return false;
	return true;
}

} // extern "C"
