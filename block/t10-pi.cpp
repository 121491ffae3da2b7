/* Protection information of the T10 formats: 8-byte tuples guarded by a
 * CRC-16 or the Internet checksum, and 16-byte ones guarded by a CRC-64
 * with a 48-bit reference tag. Generated for writes, verified for reads,
 * and reference tags remapped between the submitter's sectors and the
 * device's around a request. */
#include <korvu/bio.h>
#include <korvu/blk-integrity.h>
#include <korvu/blk-mq.h>
#include <korvu/byteorder.h>
#include <korvu/crc-t10dif.h>
#include <korvu/crc64.h>
#include <korvu/highmem.h>
#include <korvu/printk.h>
#include <korvu/string.h>
#include <arch/checksum.h>

#include "blk.h"

namespace {

constexpr u64 REF48_MASK = (1ull << 48) - 1;

u64 get_be48(const u8 *p)
{
	return (u64)p[0] << 40 | (u64)p[1] << 32 | (u64)p[2] << 24 | (u64)p[3] << 16 | (u64)p[4] << 8 | p[5];
}

void put_be48(u64 v, u8 *p)
{
	for (int i = 5; i >= 0; i--, v >>= 8)
		p[i] = (u8)v;
}

/* The guard over an interval and the metadata bytes before its tuple's
 * protection information. */
u16 t10_pi_csum(u16 csum, const void *data, unsigned int len, enum blk_integrity_checksum type)
{
	if (type == BLK_INTEGRITY_CSUM_IP)
		return (u16)ip_compute_csum(data, (int)len);
	return crc_t10dif_update(csum, static_cast<const u8 *>(data), len);
}

u16 t10_pi_guard(struct blk_integrity *bi, struct blk_integrity_iter *iter)
{
	u16 csum = t10_pi_csum(0, iter->data_buf, iter->interval, bi->csum_type);

	/* The Internet checksum guards those bytes alone. */
	if (bi->pi_offset)
		csum = t10_pi_csum(csum, iter->prot_buf, bi->pi_offset, bi->csum_type);
	return csum;
}

__be16 t10_pi_guard_be(struct blk_integrity *bi, struct blk_integrity_iter *iter)
{
	u16 csum = t10_pi_guard(bi, iter);

	/* The Internet checksum is stored as the routine gives it. */
	return bi->csum_type == BLK_INTEGRITY_CSUM_IP ? (__be16)csum : cpu_to_be16(csum);
}

u64 ext_pi_guard(struct blk_integrity *bi, struct blk_integrity_iter *iter)
{
	u64 csum = crc64_rocksoft_update(0, static_cast<const u8 *>(iter->data_buf), iter->interval);

	if (bi->pi_offset)
		csum = crc64_rocksoft_update(csum, static_cast<const u8 *>(iter->prot_buf), bi->pi_offset);
	return csum;
}

/* The protection information of the current tuple. */
void *pi_at(struct blk_integrity_iter *iter, struct blk_integrity *bi)
{
	return static_cast<u8 *>(iter->prot_buf) + bi->pi_offset;
}

/* On to the next interval and its tuple. */
void pi_next(struct blk_integrity_iter *iter, struct blk_integrity *bi)
{
	iter->data_buf = static_cast<u8 *>(iter->data_buf) + iter->interval;
	iter->prot_buf = static_cast<u8 *>(iter->prot_buf) + bi->tuple_size;
	iter->seed++;
}

void t10_pi_generate(struct blk_integrity_iter *iter, struct blk_integrity *bi)
{
	for (unsigned int i = 0; i < iter->data_size; i += iter->interval) {
		auto *pi = static_cast<struct t10_pi_tuple *>(pi_at(iter, bi));

		pi->guard_tag = t10_pi_guard_be(bi, iter);
		pi->app_tag = 0;
		pi->ref_tag = (bi->flags & BLK_INTEGRITY_REF_TAG) ? cpu_to_be32((u32)iter->seed) : 0;
		pi_next(iter, bi);
	}
}

void ext_pi_crc64_generate(struct blk_integrity_iter *iter, struct blk_integrity *bi)
{
	for (unsigned int i = 0; i < iter->data_size; i += iter->interval) {
		auto *pi = static_cast<struct crc64_pi_tuple *>(pi_at(iter, bi));

		pi->guard_tag = cpu_to_be64(ext_pi_guard(bi, iter));
		pi->app_tag = 0;
		put_be48((bi->flags & BLK_INTEGRITY_REF_TAG) ? iter->seed & REF48_MASK : 0, pi->ref_tag);
		pi_next(iter, bi);
	}
}

blk_status_t t10_pi_verify(struct blk_integrity_iter *iter, struct blk_integrity *bi)
{
	for (unsigned int i = 0; i < iter->data_size; i += iter->interval) {
		auto *pi = static_cast<struct t10_pi_tuple *>(pi_at(iter, bi));

		/* Escaped tuples are never tested. */
		if (bi->flags & BLK_INTEGRITY_REF_TAG) {
			if (pi->app_tag == T10_PI_APP_ESCAPE)
				goto next;
			if (be32_to_cpu(pi->ref_tag) != (u32)iter->seed) {
				pr_err("%s: ref tag error at location %llu (rcvd %u)\n", iter->disk_name,
				       (unsigned long long)iter->seed, be32_to_cpu(pi->ref_tag));
				return BLK_STS_PROTECTION;
			}
		} else if (pi->app_tag == T10_PI_APP_ESCAPE && pi->ref_tag == T10_PI_REF_ESCAPE) {
			goto next;
		}
		{
			__be16 csum = t10_pi_guard_be(bi, iter);

			if (pi->guard_tag != csum) {
				pr_err("%s: guard tag error at sector %llu (rcvd %04x, want %04x)\n", iter->disk_name,
				       (unsigned long long)iter->seed, be16_to_cpu(pi->guard_tag), be16_to_cpu(csum));
				return BLK_STS_PROTECTION;
			}
		}
next:
		pi_next(iter, bi);
	}
	return BLK_STS_OK;
}

blk_status_t ext_pi_crc64_verify(struct blk_integrity_iter *iter, struct blk_integrity *bi)
{
	static const u8 ref_escape[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

	for (unsigned int i = 0; i < iter->data_size; i += iter->interval) {
		auto *pi = static_cast<struct crc64_pi_tuple *>(pi_at(iter, bi));
		u64 ref = get_be48(pi->ref_tag);

		if (bi->flags & BLK_INTEGRITY_REF_TAG) {
			if (pi->app_tag == T10_PI_APP_ESCAPE)
				goto next;
			if (ref != (iter->seed & REF48_MASK)) {
				pr_err("%s: ref tag error at location %llu (rcvd %llu)\n", iter->disk_name,
				       (unsigned long long)(iter->seed & REF48_MASK), (unsigned long long)ref);
				return BLK_STS_PROTECTION;
			}
		} else if (pi->app_tag == T10_PI_APP_ESCAPE && !memcmp(pi->ref_tag, ref_escape, sizeof(ref_escape))) {
			goto next;
		}
		{
			u64 csum = ext_pi_guard(bi, iter);

			if (be64_to_cpu(pi->guard_tag) != csum) {
				pr_err("%s: guard tag error at sector %llu (rcvd %016llx, want %016llx)\n", iter->disk_name,
				       (unsigned long long)iter->seed, (unsigned long long)be64_to_cpu(pi->guard_tag),
				       (unsigned long long)csum);
				return BLK_STS_PROTECTION;
			}
		}
next:
		pi_next(iter, bi);
	}
	return BLK_STS_OK;
}

/* Walks the data of bio from data_iter, one mapped page at a time, with
 * generation or verification; the first failure stops it. */
blk_status_t blk_integrity_walk(struct bio *bio, struct bvec_iter data_iter, bool verify)
{
	struct blk_integrity *bi = blk_get_integrity(bio->bi_bdev->bd_disk);
	struct bio_integrity_payload *bip = bio_integrity(bio);
	struct blk_integrity_iter iter;
	struct bvec_iter bviter;
	struct bio_vec bv;

	iter.disk_name = bio->bi_bdev->bd_disk->disk_name;
	iter.interval = (unsigned short)(1u << bi->interval_exp);
	iter.seed = data_iter.bi_sector;
	iter.prot_buf = static_cast<u8 *>(page_address(bip->bip_vec->bv_page)) + bip->bip_vec->bv_offset;
	__bio_for_each_segment(bv, bio, bviter, data_iter) {
		void *kaddr = kmap_local_page(bv.bv_page);
		blk_status_t ret = BLK_STS_OK;

		iter.data_buf = static_cast<u8 *>(kaddr) + bv.bv_offset;
		iter.data_size = bv.bv_len;
		switch (bi->csum_type) {
		case BLK_INTEGRITY_CSUM_CRC64:
			if (verify)
				ret = ext_pi_crc64_verify(&iter, bi);
			else
				ext_pi_crc64_generate(&iter, bi);
			break;
		case BLK_INTEGRITY_CSUM_CRC:
		case BLK_INTEGRITY_CSUM_IP:
			if (verify)
				ret = t10_pi_verify(&iter, bi);
			else
				t10_pi_generate(&iter, bi);
			break;
		default:
			break;
		}
		kunmap_local(kaddr);
		if (ret)
			return ret;
	}
	return BLK_STS_OK;
}

/* The reference tag a request's first interval carries on the device. */
u64 rq_ref_tag(struct request *rq, struct blk_integrity *bi)
{
	unsigned int shift = bi_interval_shift(bi, &rq->q->limits);
	u64 ref = blk_rq_pos(rq) >> (shift - SECTOR_SHIFT);

	return bi->csum_type == BLK_INTEGRITY_CSUM_CRC64 ? ref & REF48_MASK : (u32)ref;
}

u64 tuple_ref(struct blk_integrity *bi, u8 *tuple)
{
	u8 *pi = tuple + bi->pi_offset;

	if (bi->csum_type == BLK_INTEGRITY_CSUM_CRC64)
		return get_be48(reinterpret_cast<struct crc64_pi_tuple *>(pi)->ref_tag);
	return be32_to_cpu(reinterpret_cast<struct t10_pi_tuple *>(pi)->ref_tag);
}

void tuple_set_ref(struct blk_integrity *bi, u8 *tuple, u64 ref)
{
	u8 *pi = tuple + bi->pi_offset;

	if (bi->csum_type == BLK_INTEGRITY_CSUM_CRC64)
		put_be48(ref & REF48_MASK, reinterpret_cast<struct crc64_pi_tuple *>(pi)->ref_tag);
	else
		reinterpret_cast<struct t10_pi_tuple *>(pi)->ref_tag = cpu_to_be32((u32)ref);
}

/* Rewrites every tuple of the request's payloads whose tag is the one
 * expected on the from side into the to side's, for at most intervals
 * tuples (-1: all); both sides advance by one per tuple, matched or not.
 * to_device: from the submitter's numbers to the device's. */
void remap_ref_tags(struct request *rq, bool to_device, long intervals)
{
	struct blk_integrity *bi = &rq->q->limits.integrity;
	u64 ref = rq_ref_tag(rq, bi);
	u64 mask = bi->csum_type == BLK_INTEGRITY_CSUM_CRC64 ? REF48_MASK : 0xffffffffull;
	struct bio *bio;

	for (bio = rq->bio; bio && intervals; bio = bio->bi_next) {
		struct bio_integrity_payload *bip = bio_integrity(bio);
		u64 virt = bip_get_seed(bip) & mask;
		struct bvec_iter iter;
		struct bio_vec iv;

		/* A requeued request's tags were remapped already. */
		if (to_device && (bip->bip_flags & BIP_MAPPED_INTEGRITY))
			break;
		for_each_bvec(iv, bip->bip_vec, iter, bip->bip_iter) {
			u8 *kaddr = static_cast<u8 *>(kmap_local_page(iv.bv_page));
			u8 *p = kaddr + iv.bv_offset;

			for (unsigned int j = 0; j < iv.bv_len && intervals; j += bi->tuple_size) {
				u64 from = to_device ? virt : ref;

				if (tuple_ref(bi, p) == from)
					tuple_set_ref(bi, p, to_device ? ref : virt);
				virt = (virt + 1) & mask;
				ref = (ref + 1) & mask;
				p += bi->tuple_size;
				if (intervals > 0)
					intervals--;
			}
			kunmap_local(kaddr);
		}
		if (to_device)
			bip->bip_flags |= BIP_MAPPED_INTEGRITY;
	}
}

} // namespace

extern "C" {

void blk_integrity_generate(struct bio *bio) { blk_integrity_walk(bio, bio->bi_iter, false); }

void blk_integrity_verify(struct bio *bio)
{
	struct bio_integrity_payload *bip = bio_integrity(bio);

	/* Completion advanced the bio's own iterator: the saved one walks
	 * the data as it was submitted. */
	blk_status_t ret = blk_integrity_walk(bio, bip->bio_iter, true);

	if (ret)
		bio->bi_status = ret;
}

void blk_integrity_prepare(struct request *rq)
{
	if (rq->q->limits.integrity.flags & BLK_INTEGRITY_REF_TAG)
		remap_ref_tags(rq, true, -1);
}

void blk_integrity_complete(struct request *rq, unsigned int nr_bytes)
{
	struct blk_integrity *bi = &rq->q->limits.integrity;

	if (bi->flags & BLK_INTEGRITY_REF_TAG)
		remap_ref_tags(rq, false, (long)(nr_bytes >> bi->interval_exp));
}

const char *blk_integrity_profile_name(struct blk_integrity *bi)
{
	bool type1 = bi->flags & BLK_INTEGRITY_REF_TAG;

	switch (bi->csum_type) {
	case BLK_INTEGRITY_CSUM_IP:
		return type1 ? "T10-DIF-TYPE1-IP" : "T10-DIF-TYPE3-IP";
	case BLK_INTEGRITY_CSUM_CRC:
		return type1 ? "T10-DIF-TYPE1-CRC" : "T10-DIF-TYPE3-CRC";
	case BLK_INTEGRITY_CSUM_CRC64:
		return type1 ? "EXT-DIF-TYPE1-CRC64" : "EXT-DIF-TYPE3-CRC64";
	default:
		return "nop";
	}
}

} // extern "C"
