/* Protection information carried beside a bio's data: the payload that
 * describes its metadata buffer, with its own iterator and seed. */
#pragma once

#include <korvu/blk_types.h>
#include <korvu/bvec.h>
#include <korvu/gfp_types.h>
#include <korvu/types.h>
#include <korvu/workqueue.h>

struct bio;
struct bio_set;
struct iov_iter;
struct page;

enum bip_flags {
	BIP_BLOCK_INTEGRITY = 1 << 0,
	BIP_MAPPED_INTEGRITY = 1 << 1,
	BIP_CTRL_NOCHECK = 1 << 2,
	BIP_DISK_NOCHECK = 1 << 3,
	BIP_IP_CHECKSUM = 1 << 4,
	BIP_COPY_USER = 1 << 5,
};

struct bio_integrity_payload {
	struct bio *bip_bio;
	struct bvec_iter bip_iter;
	unsigned short bip_vcnt;
	unsigned short bip_max_vcnt;
	unsigned short bip_flags;
	struct bvec_iter bio_iter;
	struct work_struct bip_work;
	struct bio_vec *bip_vec;
	struct bio_vec bip_inline_vecs[];
};

/* The inline vectors of a payload from a bio set's pool. */
#define BIO_INLINE_INTEGRITY_VECS 4

extern "C" {
struct bio_integrity_payload *bio_integrity_alloc(struct bio *bio, gfp_t gfp_mask, unsigned int nr_vecs);
int bio_integrity_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset);
void bio_integrity_free(struct bio *bio);
bool bio_integrity_prep(struct bio *bio);
int bio_integrity_clone(struct bio *bio, struct bio *bio_src, gfp_t gfp_mask);
void bio_integrity_advance(struct bio *bio, unsigned int bytes_done);
void bio_integrity_trim(struct bio *bio);
/* False when the integrity layer took the completion over. */
bool __bio_integrity_endio(struct bio *bio);
int bioset_integrity_create(struct bio_set *bs, int pool_size);
void bioset_integrity_free(struct bio_set *bs);
void blk_flush_integrity(void);
int bio_integrity_map_user(struct bio *bio, struct iov_iter *iter);
void bio_integrity_unmap_user(struct bio *bio);
int bio_integrity_init(void);
}

/* The bio's payload, or none. */
static inline struct bio_integrity_payload *bio_integrity(struct bio *bio)
{
	if (bio->bi_opf & REQ_INTEGRITY)
		return static_cast<struct bio_integrity_payload *>(bio->bi_integrity);
	return nullptr;
}

/* The sequence number of the payload's first protection interval. */
static inline u64 bip_get_seed(struct bio_integrity_payload *bip) { return bip->bip_iter.bi_sector; }

static inline void bip_set_seed(struct bio_integrity_payload *bip, u64 seed) { bip->bip_iter.bi_sector = seed; }
