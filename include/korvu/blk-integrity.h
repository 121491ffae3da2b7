/* A disk's integrity profile at work: protection information generated
 * for writes, verified for reads and remapped between the sectors the
 * submitter saw and those the device uses; request-level counting,
 * mapping and merging of integrity metadata. */
#pragma once

#include <korvu/bio-integrity.h>
#include <korvu/blkdev.h>
#include <korvu/byteorder.h>

struct request;
struct scatterlist;

#ifndef SECTOR_SHIFT
#define SECTOR_SHIFT 9
#endif

/* The 8-byte T10 tuple and its 16-byte extension, big-endian. */
struct t10_pi_tuple {
	__be16 guard_tag;
	__be16 app_tag;
	__be32 ref_tag;
};

struct crc64_pi_tuple {
	__be64 guard_tag;
	__be16 app_tag;
	u8 ref_tag[6];
};

static_assert(sizeof(struct t10_pi_tuple) == 8);
static_assert(sizeof(struct crc64_pi_tuple) == 16);

#define T10_PI_APP_ESCAPE ((__be16)0xffff)
#define T10_PI_REF_ESCAPE ((__be32)0xffffffff)

/* Where a walk over a bio's data and metadata stands. */
struct blk_integrity_iter {
	void *prot_buf;
	void *data_buf;
	u64 seed;
	unsigned int data_size;
	unsigned short interval;
	const char *disk_name;
};

extern "C" {
void blk_integrity_generate(struct bio *bio);
void blk_integrity_verify(struct bio *bio);
void blk_integrity_prepare(struct request *rq);
void blk_integrity_complete(struct request *rq, unsigned int nr_bytes);
const char *blk_integrity_profile_name(struct blk_integrity *bi);

int blk_rq_count_integrity_sg(struct request_queue *q, struct bio *bio);
int blk_rq_map_integrity_sg(struct request *rq, struct scatterlist *sglist);
int blk_rq_integrity_map_user(struct request *rq, void __user *ubuf, ssize_t bytes);
bool blk_integrity_merge_rq(struct request_queue *q, struct request *req, struct request *next);
bool blk_integrity_merge_bio(struct request_queue *q, struct request *req, struct bio *bio);

extern const struct attribute_group blk_integrity_attr_group;
}

/* The disk's profile, or none when it carries no metadata. */
static inline struct blk_integrity *blk_get_integrity(struct gendisk *disk)
{
	struct blk_integrity *bi = &disk->queue->limits.integrity;

	return bi->tuple_size ? bi : nullptr;
}

/* Whether the request carries integrity metadata. */
#define blk_integrity_rq(rq) (((rq)->cmd_flags & REQ_INTEGRITY) != 0)

/* The protection interval's sector shift: the interval, or the logical
 * block when the profile names none. */
static inline unsigned int bi_interval_shift(const struct blk_integrity *bi, const struct queue_limits *lim)
{
	return bi->interval_exp ? bi->interval_exp : (unsigned int)__builtin_ctz(lim->logical_block_size);
}
