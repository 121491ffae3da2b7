/* Integrity metadata on the host, over a disk with a software profile:
 * protection generated for a write and verified for a read of the same
 * data, for every checksum and type, against a bitwise CRC-16 model;
 * escapes, guard and reference tag errors; reference tags remapped to
 * the device's numbers and back; the payload's size, seed and switches;
 * and the integrity segments of a bio's metadata. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <korvu/bio.h>
#include <korvu/blk-integrity.h>
#include <korvu/blk-mq.h>
#include <korvu/crc64.h>
#include <korvu/gfp.h>
#include <korvu/mm.h>
#include <korvu/slab.h>
#include <arch/checksum.h>

#include "block_harness.h"

namespace {

/* CRC-16 T10-DIF one bit at a time: polynomial 0x8bb7, no reflection. */
u16 model_crc16(const u8 *p, size_t len, u16 crc = 0)
{
	for (size_t i = 0; i < len; i++) {
		crc ^= (u16)(p[i] << 8);
		for (int b = 0; b < 8; b++)
			crc = (crc & 0x8000) ? (u16)((crc << 1) ^ 0x8bb7) : (u16)(crc << 1);
	}
	return crc;
}

struct Profile {
	enum blk_integrity_checksum csum;
	bool type1;
	unsigned int interval_exp;
	unsigned int tuple_size, pi_offset;
};

std::string name(const Profile &p)
{
	return std::to_string(p.csum) + (p.type1 ? " type1" : " type3") + " interval " +
	       std::to_string(1u << p.interval_exp) + " tuple " + std::to_string(p.tuple_size) + "+" +
	       std::to_string(p.pi_offset);
}

class Integrity : public ::testing::Test {
protected:
	static void SetUpTestSuite() { block_harness::init_block_layer(); }

	void make_disk(const Profile &p)
	{
		struct queue_limits lim = {};
		lim.logical_block_size = 512;
		lim.max_integrity_segments = 4;
		lim.integrity.csum_type = p.csum;
		lim.integrity.flags = p.type1 ? BLK_INTEGRITY_REF_TAG : 0;
		lim.integrity.interval_exp = (u8)p.interval_exp;
		lim.integrity.tuple_size = (u8)p.tuple_size;
		lim.integrity.pi_offset = (u8)p.pi_offset;
		lim.integrity.tag_size = 2;
		disk = __blk_alloc_disk(&lim, NUMA_NO_NODE, nullptr);
		ASSERT_FALSE(IS_ERR(disk));
		set_capacity(disk, 1 << 20);
		strscpy(disk->disk_name, "pi0", sizeof(disk->disk_name));
		bi = blk_get_integrity(disk);
		ASSERT_NE(bi, nullptr);
	}

public:
	void SetUp() override
	{
		data = alloc_pages(GFP_KERNEL | __GFP_ZERO, 2);
		ASSERT_NE(data, nullptr);
		u8 *d = static_cast<u8 *>(page_address(data));
		for (unsigned int i = 0; i < 4 * PAGE_SIZE; i++)
			d[i] = (u8)(i * 7 + i / 511);
	}

	void TearDown() override
	{
		for (struct bio *b : bios) {
			if (bio_integrity(b)) {
				kfree(page_address(bio_integrity(b)->bip_vec->bv_page) + bio_integrity(b)->bip_vec->bv_offset);
				bio_integrity_free(b);
			}
			delete b;
		}
		__free_pages(data, 2);
		if (disk)
			put_disk(disk);
	}

	/* A bio over the 16 KiB of data at sector, its payload prepared as
	 * submission prepares it. */
	struct bio *prepared(blk_opf_t op, sector_t sector, unsigned int bytes = 4 * PAGE_SIZE)
	{
		struct bio *b = new struct bio;
		bio_init(b, disk->part0, &vec, 1, op);
		bvec_set_page(&vec, data, bytes, 0);
		b->bi_vcnt = 1;
		b->bi_iter.bi_size = bytes;
		b->bi_iter.bi_sector = sector;
		bios.push_back(b);
		EXPECT_TRUE(bio_integrity_prep(b));
		return b;
	}

	u8 *meta(struct bio *b)
	{
		struct bio_integrity_payload *bip = bio_integrity(b);
		return static_cast<u8 *>(page_address(bip->bip_vec->bv_page)) + bip->bip_vec->bv_offset;
	}

	u8 *pi(struct bio *b, unsigned int n) { return meta(b) + n * bi->tuple_size + bi->pi_offset; }

	u64 ref(struct bio *b, unsigned int n)
	{
		u8 *p = pi(b, n);
		if (bi->csum_type == BLK_INTEGRITY_CSUM_CRC64) {
			u64 v = 0;
			for (int i = 10; i < 16; i++)
				v = v << 8 | p[i];
			return v;
		}
		return (u64)p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7];
	}

	void set_app(struct bio *b, unsigned int n, u16 v)
	{
		u8 *p = pi(b, n) + (bi->csum_type == BLK_INTEGRITY_CSUM_CRC64 ? 8 : 2);
		p[0] = (u8)(v >> 8);
		p[1] = (u8)v;
	}

	void set_ref_all_ones(struct bio *b, unsigned int n)
	{
		u8 *p = pi(b, n) + (bi->csum_type == BLK_INTEGRITY_CSUM_CRC64 ? 10 : 4);
		memset(p, 0xff, bi->csum_type == BLK_INTEGRITY_CSUM_CRC64 ? 6 : 4);
	}

	/* A read of the same data carrying the write's metadata, verified. */
	blk_status_t verify_with(struct bio *w, void (*spoil)(Integrity *, struct bio *) = nullptr)
	{
		struct bio *r = prepared(REQ_OP_READ, w->bi_iter.bi_sector);
		unsigned int len = bio_integrity(w)->bip_iter.bi_size;
		EXPECT_EQ(bio_integrity(r)->bip_iter.bi_size, len);
		memcpy(meta(r), meta(w), len);
		if (spoil)
			spoil(this, r);
		/* Completion moves the bio's iterator on; the saved one counts. */
		r->bi_iter.bi_size = 0;
		r->bi_status = BLK_STS_OK;
		blk_integrity_verify(r);
		return r->bi_status;
	}

	struct gendisk *disk = nullptr;
	struct blk_integrity *bi = nullptr;
	struct page *data = nullptr;
	struct bio_vec vec;
	std::vector<struct bio *> bios;
};

const Profile profiles[] = {
	{BLK_INTEGRITY_CSUM_CRC, true, 9, 8, 0},     {BLK_INTEGRITY_CSUM_CRC, false, 12, 8, 0},
	{BLK_INTEGRITY_CSUM_CRC, true, 12, 16, 8},   {BLK_INTEGRITY_CSUM_IP, true, 9, 8, 0},
	{BLK_INTEGRITY_CSUM_IP, false, 12, 64, 56},  {BLK_INTEGRITY_CSUM_CRC64, true, 12, 16, 0},
	{BLK_INTEGRITY_CSUM_CRC64, false, 9, 16, 0}, {BLK_INTEGRITY_CSUM_CRC64, true, 9, 32, 16},
};

TEST_F(Integrity, WritesAreGeneratedAndReadsOfThemVerify)
{
	for (const Profile &p : profiles) {
		SCOPED_TRACE(name(p));
		TearDown();
		bios.clear();
		disk = nullptr;
		SetUp();
		make_disk(p);
		struct bio *w = prepared(REQ_OP_WRITE, 8);
		const unsigned int intervals = 4 * PAGE_SIZE >> p.interval_exp;
		ASSERT_EQ(bio_integrity(w)->bip_iter.bi_size, intervals * p.tuple_size);
		EXPECT_EQ(bip_get_seed(bio_integrity(w)), 8u);
		const u8 *d = static_cast<u8 *>(page_address(data));
		for (unsigned int n = 0; n < intervals; n++) {
			const u8 *interval = d + (n << p.interval_exp);
			const u8 *tuple = meta(w) + n * p.tuple_size;
			/* One sequence number per interval from the start sector. */
			EXPECT_EQ(ref(w, n), p.type1 ? 8 + n : 0) << n;
			u8 *t = pi(w, n);
			if (p.csum == BLK_INTEGRITY_CSUM_CRC) {
				u16 want = model_crc16(tuple, p.pi_offset, model_crc16(interval, 1u << p.interval_exp));
				EXPECT_EQ((u16)(t[0] << 8 | t[1]), want) << n;
			} else if (p.csum == BLK_INTEGRITY_CSUM_IP) {
				/* The checksum of the bytes before the tuple alone when
				 * there are some. */
				__sum16 want = p.pi_offset ? ip_compute_csum(tuple, (int)p.pi_offset)
							   : ip_compute_csum(interval, 1 << p.interval_exp);
				u16 got;
				memcpy(&got, t, 2);
				EXPECT_EQ(got, (u16)want) << n;
			} else {
				u64 want = crc64_rocksoft_update(0, interval, 1u << p.interval_exp);
				want = crc64_rocksoft_update(want, tuple, p.pi_offset);
				u64 got = 0;
				for (int i = 0; i < 8; i++)
					got = got << 8 | t[i];
				EXPECT_EQ(got, want) << n;
			}
			EXPECT_EQ(t[p.csum == BLK_INTEGRITY_CSUM_CRC64 ? 8 : 2], 0) << "app tag";
		}
		EXPECT_EQ(verify_with(w), BLK_STS_OK);

		/* A changed byte of data: a guard error, in whichever interval. */
		u8 *dm = static_cast<u8 *>(page_address(data));
		dm[3 * PAGE_SIZE + 17] ^= 0x40;
		if (p.csum != BLK_INTEGRITY_CSUM_IP || !p.pi_offset)
			EXPECT_EQ(verify_with(w), BLK_STS_PROTECTION);
		dm[3 * PAGE_SIZE + 17] ^= 0x40;

		/* A wrong reference tag fails type 1 only. */
		auto spoil_ref = [](Integrity *t, struct bio *r) { t->pi(r, 1)[t->bi->csum_type == BLK_INTEGRITY_CSUM_CRC64 ? 15 : 7] ^= 1; };
		EXPECT_EQ(verify_with(w, spoil_ref), p.type1 ? BLK_STS_PROTECTION : BLK_STS_OK);

		/* Escapes: type 1 skips an app tag of all ones, type 3 needs
		 * the reference tag all ones too. */
		auto spoil_app = [](Integrity *t, struct bio *r) {
			t->pi(r, 1)[0] ^= 0xff;
			t->set_app(r, 1, 0xffff);
		};
		EXPECT_EQ(verify_with(w, spoil_app), p.type1 ? BLK_STS_OK : BLK_STS_PROTECTION);
		auto spoil_both = [](Integrity *t, struct bio *r) {
			t->pi(r, 1)[0] ^= 0xff;
			t->set_app(r, 1, 0xffff);
			t->set_ref_all_ones(r, 1);
		};
		EXPECT_EQ(verify_with(w, spoil_both), BLK_STS_OK);
	}
}

TEST_F(Integrity, ProfileNamesByChecksumAndType)
{
	struct Case {
		enum blk_integrity_checksum csum;
		u8 flags;
		const char *name;
	};
	const Case cases[] = {
		{BLK_INTEGRITY_CSUM_IP, BLK_INTEGRITY_REF_TAG, "T10-DIF-TYPE1-IP"},
		{BLK_INTEGRITY_CSUM_IP, 0, "T10-DIF-TYPE3-IP"},
		{BLK_INTEGRITY_CSUM_CRC, BLK_INTEGRITY_REF_TAG | BLK_INTEGRITY_DEVICE_CAPABLE, "T10-DIF-TYPE1-CRC"},
		{BLK_INTEGRITY_CSUM_CRC, 0, "T10-DIF-TYPE3-CRC"},
		{BLK_INTEGRITY_CSUM_CRC64, BLK_INTEGRITY_REF_TAG, "EXT-DIF-TYPE1-CRC64"},
		{BLK_INTEGRITY_CSUM_CRC64, BLK_INTEGRITY_NOVERIFY, "EXT-DIF-TYPE3-CRC64"},
		{BLK_INTEGRITY_CSUM_NONE, BLK_INTEGRITY_REF_TAG, "nop"},
		{BLK_INTEGRITY_CSUM_NONE, 0, "nop"},
	};
	for (const Case &c : cases) {
		struct blk_integrity b = {};
		b.csum_type = c.csum;
		b.flags = c.flags;
		b.tuple_size = 16;
		EXPECT_STREQ(blk_integrity_profile_name(&b), c.name);
	}
}

TEST_F(Integrity, ReferenceTagsAreRemappedToTheDeviceAndBack)
{
	for (bool crc64 : {false, true}) {
		SCOPED_TRACE(crc64 ? "crc64" : "crc16");
		TearDown();
		bios.clear();
		disk = nullptr;
		SetUp();
		make_disk({crc64 ? BLK_INTEGRITY_CSUM_CRC64 : BLK_INTEGRITY_CSUM_CRC, true, 12, crc64 ? 16u : 8u, 0});
		struct bio *w = prepared(REQ_OP_WRITE, 8);
		/* One tuple someone else wrote. */
		auto put_ref = [&](unsigned int n, u64 v) {
			u8 *p = pi(w, n) + (crc64 ? 10 : 4);
			for (int i = crc64 ? 5 : 3; i >= 0; i--, v >>= 8)
				p[i] = (u8)v;
		};
		put_ref(2, 555);
		struct request rq = {};
		rq.q = disk->queue;
		rq.bio = w;
		rq.__sector = 800;
		rq.cmd_flags = REQ_OP_WRITE | REQ_INTEGRITY;
		blk_integrity_prepare(&rq);
		const u64 dev[] = {100, 101, 555, 103};
		for (unsigned int n = 0; n < 4; n++)
			EXPECT_EQ(ref(w, n), dev[n]) << n;
		EXPECT_TRUE(bio_integrity(w)->bip_flags & BIP_MAPPED_INTEGRITY);
		/* A requeued request is not remapped twice. */
		put_ref(0, 8);
		blk_integrity_prepare(&rq);
		EXPECT_EQ(ref(w, 0), 8u);
		put_ref(0, 100);

		/* Half of it completed: half restored. */
		blk_integrity_complete(&rq, 2 * PAGE_SIZE);
		const u64 half[] = {8, 9, 555, 103};
		for (unsigned int n = 0; n < 4; n++)
			EXPECT_EQ(ref(w, n), half[n]) << n;
		put_ref(0, 100);
		put_ref(1, 101);
		blk_integrity_complete(&rq, 4 * PAGE_SIZE);
		const u64 back[] = {8, 9, 555, 11};
		for (unsigned int n = 0; n < 4; n++)
			EXPECT_EQ(ref(w, n), back[n]) << n;
	}
}

TEST_F(Integrity, PayloadsCoverTheirSectorsAndFollowTheBio)
{
	make_disk({BLK_INTEGRITY_CSUM_CRC, true, 9, 8, 0});
	/* 8 sectors at 512-byte intervals of 8-byte tuples: 64 bytes. */
	struct bio *r = prepared(REQ_OP_READ, 40, 4096);
	EXPECT_EQ(bio_integrity(r)->bip_iter.bi_size, 64u);
	EXPECT_TRUE(bio_integrity(r)->bip_flags & BIP_BLOCK_INTEGRITY);
	EXPECT_EQ(bio_integrity(r)->bio_iter.bi_sector, 40u);

	/* Split at 1 KiB: the front covers its sectors, the rest moves on. */
	struct bio *w = prepared(REQ_OP_WRITE, 40, 4096);
	bio_integrity_advance(w, 1024);
	EXPECT_EQ(bip_get_seed(bio_integrity(w)), 42u);
	EXPECT_EQ(bio_integrity(w)->bip_iter.bi_size, 48u);
	w->bi_iter.bi_size = 2048;
	bio_integrity_trim(w);
	EXPECT_EQ(bio_integrity(w)->bip_iter.bi_size, 32u);

	/* A bio with a payload already is left alone. */
	struct bio_integrity_payload *before = bio_integrity(w);
	EXPECT_TRUE(bio_integrity_prep(w));
	EXPECT_EQ(bio_integrity(w), before);

	/* A clone shares the buffer but never owns it. */
	struct bio clone;
	bio_init(&clone, disk->part0, nullptr, 0, REQ_OP_WRITE);
	ASSERT_EQ(bio_integrity_clone(&clone, w, GFP_KERNEL), 0);
	EXPECT_EQ(bio_integrity(&clone)->bip_vec, before->bip_vec);
	EXPECT_FALSE(bio_integrity(&clone)->bip_flags & BIP_BLOCK_INTEGRITY);
	bio_integrity_free(&clone);

	/* The switches: no verification, no generation. */
	disk->queue->limits.integrity.flags |= BLK_INTEGRITY_NOVERIFY | BLK_INTEGRITY_NOGENERATE;
	struct bio *r2 = prepared(REQ_OP_READ, 0, 4096);
	struct bio *w2 = prepared(REQ_OP_WRITE, 0, 4096);
	EXPECT_EQ(bio_integrity(r2), nullptr);
	EXPECT_EQ(bio_integrity(w2), nullptr);
}

TEST_F(Integrity, MetadataWithoutProtectionIsZeroedAndNeverChecked)
{
	make_disk({BLK_INTEGRITY_CSUM_NONE, false, 12, 8, 0});
	struct bio *w = prepared(REQ_OP_WRITE, 0);
	for (unsigned int i = 0; i < 32; i++)
		EXPECT_EQ(meta(w)[i], 0) << i;
	u8 *dm = static_cast<u8 *>(page_address(data));
	dm[100] ^= 1;
	EXPECT_EQ(verify_with(w), BLK_STS_OK);
}

TEST_F(Integrity, SegmentsJoinContiguousMetadataWithinTheLimits)
{
	make_disk({BLK_INTEGRITY_CSUM_CRC, true, 12, 8, 0});
	struct request_queue *q = disk->queue;
	struct page *page = alloc_page(GFP_KERNEL);
	ASSERT_NE(page, nullptr);
	struct bio b;
	bio_init(&b, disk->part0, nullptr, 0, REQ_OP_WRITE);
	struct bio_integrity_payload *bip = bio_integrity_alloc(&b, GFP_KERNEL, 2);
	ASSERT_FALSE(IS_ERR(bip));
	/* Two halves of one page in two vectors. */
	bvec_set_page(&bip->bip_vec[0], page, 2048, 0);
	bvec_set_page(&bip->bip_vec[1], page, 2048, 2048);
	bip->bip_vcnt = 2;
	bip->bip_iter.bi_size = 4096;
	q->limits.seg_boundary_mask = ~0ul;
	q->limits.max_segment_size = 65536;
	EXPECT_EQ(blk_rq_count_integrity_sg(q, &b), 1);
	/* A boundary between them, or a segment size below their sum. */
	q->limits.seg_boundary_mask = 2047;
	EXPECT_EQ(blk_rq_count_integrity_sg(q, &b), 2);
	q->limits.seg_boundary_mask = ~0ul;
	q->limits.max_segment_size = 3000;
	EXPECT_EQ(blk_rq_count_integrity_sg(q, &b), 2);
	q->limits.max_segment_size = 65536;

	/* A request of automatic protection and a bio of a pass-through
	 * mapping carry different flags: no merge. */
	struct request rq = {};
	rq.q = q;
	rq.bio = &b;
	rq.cmd_flags = REQ_OP_WRITE | REQ_INTEGRITY;
	rq.nr_integrity_segments = 1;
	bip->bip_flags = BIP_BLOCK_INTEGRITY;
	struct bio *other = prepared(REQ_OP_WRITE, 64, 4096);
	EXPECT_TRUE(blk_integrity_merge_bio(q, &rq, other));
	bio_integrity(other)->bip_flags |= BIP_COPY_USER;
	EXPECT_FALSE(blk_integrity_merge_bio(q, &rq, other));
	bio_integrity(other)->bip_flags &= ~BIP_COPY_USER;
	/* Past the device's integrity segments. */
	rq.nr_integrity_segments = 4;
	EXPECT_FALSE(blk_integrity_merge_bio(q, &rq, other));
	struct bio plain;
	bio_init(&plain, disk->part0, nullptr, 0, REQ_OP_WRITE);
	EXPECT_FALSE(blk_integrity_merge_bio(q, &rq, &plain));
	bio_integrity_free(&b);
	__free_page(page);
}

} // namespace
