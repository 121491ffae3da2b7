// Zoned disks on the host: revalidation of zone layouts and the limits
// it settles, zone management and reports, and the write plugs against a
// driver that keeps each zone's write pointer, holds writes until the
// test completes them and ends everything else at once.
#include <string>
#include <vector>

#include <korvu/bio.h>
#include <korvu/blk-mq.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/gfp.h>
#include <korvu/mm.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/workqueue.h>
#include <uapi/korvu/blkdev.h>

#include <host/log_capture.h>

#include "block_host.h"

namespace blk_zoned_test {

constexpr unsigned int ZONE = 65536;

struct ZonedDisk {
	struct blk_mq_tag_set set = {};
	struct gendisk *disk = nullptr;
	std::vector<struct blk_zone> zones;
	std::vector<struct request *> held;
	/* What reached the device: op, first sector, sectors. */
	struct Seen {
		enum req_op op;
		sector_t sector;
		unsigned int sectors;
	};
	std::vector<Seen> seen;
};

ZonedDisk *disk_of(struct gendisk *disk) { return static_cast<ZonedDisk *>(disk->queue->queuedata); }

int zd_report(struct gendisk *disk, sector_t sector, unsigned int nr_zones, report_zones_cb cb, void *data)
{
	ZonedDisk *d = disk_of(disk);
	unsigned int n = 0;

	for (size_t i = 0; i < d->zones.size() && n < nr_zones; i++) {
		struct blk_zone z = d->zones[i];
		if (z.start + z.len <= sector)
			continue;
		int ret = cb(&z, n, data);
		if (ret)
			return ret;
		n++;
	}
	return (int)n;
}

const struct block_device_operations zd_fops = {.report_zones = zd_report};

struct blk_zone *zone_at(ZonedDisk *d, sector_t sector) { return &d->zones[sector / ZONE]; }

blk_status_t zd_queue_rq(struct blk_mq_hw_ctx *hctx, const struct blk_mq_queue_data *bd)
{
	struct request *rq = bd->rq;
	ZonedDisk *d = static_cast<ZonedDisk *>(rq->q->queuedata);
	blk_mq_start_request(rq);
	d->seen.push_back({req_op(rq), blk_rq_pos(rq), blk_rq_sectors(rq)});
	switch (req_op(rq)) {
	case REQ_OP_WRITE:
	case REQ_OP_ZONE_APPEND:
		d->held.push_back(rq);
		return BLK_STS_OK;
	case REQ_OP_ZONE_RESET_ALL:
		for (auto &z : d->zones)
			if (z.type == BLK_ZONE_TYPE_SEQWRITE_REQ) {
				z.wp = z.start;
				z.cond = BLK_ZONE_COND_EMPTY;
			}
		break;
	case REQ_OP_ZONE_RESET:
		zone_at(d, blk_rq_pos(rq))->wp = zone_at(d, blk_rq_pos(rq))->start;
		zone_at(d, blk_rq_pos(rq))->cond = BLK_ZONE_COND_EMPTY;
		break;
	default:
		break;
	}
	blk_mq_end_request(rq, BLK_STS_OK);
	return BLK_STS_OK;
}

const struct blk_mq_ops zd_ops = {.queue_rq = zd_queue_rq};

/* n zones of ZONE sectors, the last of last_len, sequential but for those
 * in conv. */
std::vector<struct blk_zone> layout(unsigned int n, sector_t last_len = ZONE, std::vector<unsigned int> conv = {})
{
	std::vector<struct blk_zone> zones(n);
	for (unsigned int i = 0; i < n; i++) {
		struct blk_zone &z = zones[i];
		z.start = (sector_t)i * ZONE;
		z.len = i + 1 == n ? last_len : ZONE;
		z.capacity = z.len;
		z.wp = z.start;
		z.type = BLK_ZONE_TYPE_SEQWRITE_REQ;
		z.cond = BLK_ZONE_COND_EMPTY;
		for (unsigned int c : conv)
			if (c == i) {
				z.type = BLK_ZONE_TYPE_CONVENTIONAL;
				z.cond = BLK_ZONE_COND_NOT_WP;
			}
	}
	return zones;
}

class BlkZoned : public ::testing::Test {
protected:
	static void SetUpTestSuite() { block_host_start(); }

	/* A capacity of 0 is the zones' total. */
	ZonedDisk *make(std::vector<struct blk_zone> zones, struct queue_limits lim = {}, sector_t capacity = 0)
	{
		auto *d = new ZonedDisk;
		d->zones = std::move(zones);
		d->set.ops = &zd_ops;
		d->set.nr_hw_queues = 1;
		d->set.queue_depth = 16;
		d->set.numa_node = NUMA_NO_NODE;
		d->set.flags = BLK_MQ_F_SHOULD_MERGE;
		EXPECT_EQ(blk_mq_alloc_tag_set(&d->set), 0);
		lim.features |= QUEUE_FEAT_ZONED;
		if (!lim.chunk_sectors)
			lim.chunk_sectors = ZONE;
		d->disk = __blk_mq_alloc_disk(&d->set, &lim, d, nullptr);
		EXPECT_FALSE(IS_ERR(d->disk));
		d->disk->fops = &zd_fops;
		strcpy(d->disk->disk_name, "zd0");
		sector_t cap = 0;
		for (auto &z : d->zones)
			cap += z.len;
		set_capacity(d->disk, capacity ? capacity : cap);
		disks.push_back(d);
		return d;
	}

	void TearDown() override
	{
		for (ZonedDisk *d : disks) {
			EXPECT_TRUE(d->held.empty());
			put_disk(d->disk);
			blk_mq_free_tag_set(&d->set);
			delete d;
		}
		for (struct page *p : pages)
			__free_page(p);
	}

	/* Completes the oldest held write, moving its zone's write pointer
	 * when it succeeds; an append reports where it landed. */
	void complete_next(ZonedDisk *d, blk_status_t status = BLK_STS_OK)
	{
		ASSERT_FALSE(d->held.empty());
		struct request *rq = d->held.front();
		d->held.erase(d->held.begin());
		struct blk_zone *z = zone_at(d, blk_rq_pos(rq));
		if (!status && z->type == BLK_ZONE_TYPE_SEQWRITE_REQ) {
			if (req_op(rq) == REQ_OP_ZONE_APPEND)
				rq->bio->bi_iter.bi_sector = z->wp;
			z->wp += blk_rq_sectors(rq);
			z->cond = z->wp == z->start + z->len ? BLK_ZONE_COND_FULL : BLK_ZONE_COND_IMP_OPEN;
		}
		blk_mq_end_request(rq, status);
		flush_workqueue(d->disk->zone_wplugs_wq);
	}

	struct Ended {
		blk_status_t status;
		enum req_op op;
		sector_t sector;
	};

	struct bio *write_bio(ZonedDisk *d, sector_t sector, unsigned int len = 4096, enum req_op op = REQ_OP_WRITE)
	{
		struct bio *bio = bio_kmalloc(1, GFP_KERNEL);
		bio_init(bio, d->disk->part0, bio->bi_inline_vecs, 1, op);
		bio->bi_iter.bi_sector = sector;
		struct page *p = alloc_page(GFP_KERNEL);
		pages.push_back(p);
		__bio_add_page(bio, p, len, 0);
		bio->bi_private = this;
		bio->bi_end_io = [](struct bio *b) {
			auto *self = static_cast<BlkZoned *>(b->bi_private);
			self->ended.push_back({b->bi_status, bio_op(b), b->bi_iter.bi_sector});
			bio_uninit(b);
			kfree(b);
		};
		return bio;
	}

	void submit(ZonedDisk *d, sector_t sector, enum req_op op = REQ_OP_WRITE)
	{
		submit_bio(write_bio(d, sector, 4096, op));
		flush_workqueue(d->disk->zone_wplugs_wq);
	}

	std::vector<ZonedDisk *> disks;
	std::vector<struct page *> pages;
	std::vector<Ended> ended;
};

TEST_F(BlkZoned, RevalidationChecksTheLayout)
{
	auto gap = layout(4);
	gap[2].start += 8;
	auto host_aware = layout(4);
	host_aware[1].type = BLK_ZONE_TYPE_SEQWRITE_PREF;
	auto capacity = layout(4);
	capacity[1].capacity = ZONE / 2;
	auto conv_cap = layout(4, ZONE, {0});
	conv_cap[0].capacity = ZONE / 2;
	auto zero_cap = layout(4);
	zero_cap[3].capacity = 0;
	struct Case {
		const char *name;
		std::vector<struct blk_zone> zones;
		unsigned int chunk;
		int want;
		const char *message;
		sector_t capacity = 0;
	} cases[] = {
		{"smaller last zone", layout(11, 32768), 0, 0, nullptr},
		/* The device's capacity ends in the eleventh zone, which it says
		 * is twice the size. */
		{"larger last zone", layout(11, 131072), 0, -ENODEV, "zd0: Invalid zoned device with larger last zone size",
		 10ull * ZONE + 32768},
		{"a zone too many", layout(11, 131072), 0, -ENODEV, "zd0: Invalid zoned device with non constant zone size"},
		{"gap", gap, 0, -ENODEV, "zd0: Zone gap at sectors 131072..131080"},
		{"host-aware zone", host_aware, 0, -ENODEV, "zd0: Invalid zone type 0x3 at sectors 65536"},
		{"variable capacity", capacity, 0, -ENODEV, "zd0: Invalid variable zone capacity"},
		{"conventional capacity", conv_cap, 0, -ENODEV, "zd0: Invalid conventional zone capacity"},
		{"no capacity", zero_cap, 0, -ENODEV, "zd0: Invalid zone capacity"},
		{"zone size 3 sectors", layout(4), 3, -ENODEV, "zd0: Invalid non power of two zone size (3)"},
		{"missing zones", layout(4), 0, -ENODEV, "zd0: Missing zones from sector 262144", 5ull * ZONE},
		{"all conventional", layout(2, ZONE, {0, 1}), 0, -ENODEV, "zd0: Invalid number of conventional zones 2 / 2"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		struct queue_limits lim = {};
		lim.chunk_sectors = c.chunk;
		ZonedDisk *d = make(c.zones, lim, c.capacity);
		LogCapture log;
		EXPECT_EQ(blk_revalidate_disk_zones(d->disk), c.want);
		if (c.message) {
			EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
			EXPECT_EQ(d->disk->zone_wplugs_hash, nullptr);
			EXPECT_EQ(d->disk->nr_zones, 0u);
			continue;
		}
		EXPECT_EQ(d->disk->nr_zones, 11u);
		EXPECT_EQ(d->disk->zone_capacity, ZONE);
		EXPECT_EQ(d->disk->last_zone_capacity, 32768u);
		EXPECT_NE(d->disk->zone_wplugs_hash, nullptr);
	}
}

TEST_F(BlkZoned, ZoneLimitsTheDeviceCannotReachAreNone)
{
	struct Case {
		unsigned int zones, open;
		unsigned int want_open;
	} cases[] = {
		/* 100 sequential zones: an open limit of 256 is none; the pool
		 * of min(128, 100) covers them all, so none is set. */
		{101, 256, 0},
		{101, 20, 20},
		/* 300 zones and no limit: the pool of 128 says how many open
		 * zones cost nothing. */
		{301, 0, 128},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.zones);
		struct queue_limits lim = {};
		lim.max_open_zones = c.open;
		ZonedDisk *d = make(layout(c.zones, ZONE, {0}), lim);
		ASSERT_EQ(blk_revalidate_disk_zones(d->disk), 0);
		EXPECT_EQ(d->disk->queue->limits.max_open_zones, c.want_open);
	}
	EXPECT_STREQ(blk_zone_cond_str(BLK_ZONE_COND_FULL), "FULL");
	EXPECT_STREQ(blk_zone_cond_str((enum blk_zone_cond)7), "UNKNOWN");
	EXPECT_STREQ(blk_zone_cond_str(BLK_ZONE_COND_NOT_WP), "NOT_WP");
	EXPECT_STREQ(blk_zone_cond_str((enum blk_zone_cond)7), "UNKNOWN");
}

TEST_F(BlkZoned, ManagementChecksItsRangeAndResetsAllAtOnce)
{
	ZonedDisk *d = make(layout(8, 32768));
	ASSERT_EQ(blk_revalidate_disk_zones(d->disk), 0);
	struct block_device *b = d->disk->part0;
	const sector_t cap = get_capacity(d->disk);
	struct Case {
		const char *name;
		enum req_op op;
		sector_t sector, nr;
		int want;
		std::vector<enum req_op> ops;
	} cases[] = {
		{"whole device", REQ_OP_ZONE_RESET, 0, cap, 0, {REQ_OP_ZONE_RESET_ALL}},
		{"two zones", REQ_OP_ZONE_RESET, ZONE, 2 * ZONE, 0, {REQ_OP_ZONE_RESET, REQ_OP_ZONE_RESET}},
		{"smaller last zone", REQ_OP_ZONE_FINISH, 7 * ZONE, 32768, 0, {REQ_OP_ZONE_FINISH}},
		{"not on a zone boundary", REQ_OP_ZONE_RESET, 8, ZONE, -EINVAL, {}},
		{"part of a zone", REQ_OP_ZONE_OPEN, ZONE, 8, -EINVAL, {}},
		{"nothing", REQ_OP_ZONE_CLOSE, ZONE, 0, -EINVAL, {}},
		{"past the end", REQ_OP_ZONE_RESET, 7 * ZONE, ZONE, -EINVAL, {}},
		{"not a zone operation", REQ_OP_WRITE, 0, ZONE, -EOPNOTSUPP, {}},
	};
	for (const Case &c : cases) {
		d->seen.clear();
		EXPECT_EQ(blkdev_zone_mgmt(b, c.op, c.sector, c.nr), c.want) << c.name;
		std::vector<enum req_op> ops;
		for (auto &s : d->seen)
			ops.push_back(s.op);
		EXPECT_EQ(ops, c.ops) << c.name;
	}
	/* A report from sector 3 zones in; an empty report request. */
	std::vector<struct blk_zone> got;
	auto collect = [](struct blk_zone *z, unsigned int idx, void *data) {
		static_cast<std::vector<struct blk_zone> *>(data)->push_back(*z);
		return 0;
	};
	EXPECT_EQ(blkdev_report_zones(b, 3 * ZONE + 5, 2, collect, &got), 2);
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0].start, 3u * ZONE);
	EXPECT_EQ(blkdev_report_zones(b, cap, 2, collect, &got), 0);
	/* The header, then room for two zones. */
	alignas(8) u8 user[sizeof(struct blk_zone_report) + 2 * sizeof(struct blk_zone)] = {};
	auto *rep = reinterpret_cast<struct blk_zone_report *>(user);
	auto *uz = reinterpret_cast<struct blk_zone *>(user + sizeof(*rep));
	EXPECT_EQ(blkdev_report_zones_ioctl(b, BLKCMD_REPORT_ZONES, (unsigned long)user), -EINVAL);
	rep->nr_zones = 2;
	rep->sector = 7 * ZONE;
	EXPECT_EQ(blkdev_report_zones_ioctl(b, BLKCMD_REPORT_ZONES, (unsigned long)user), 0);
	EXPECT_EQ(rep->nr_zones, 1u);
	EXPECT_EQ(rep->flags, (u32)BLK_ZONE_REP_CAPACITY);
	EXPECT_EQ(uz[0].len, 32768u);
	EXPECT_EQ(blkdev_zone_mgmt_ioctl(b, BLK_OPEN_READ, BLKCMD_RESET_ZONE, (unsigned long)user), -EBADF);
}

TEST_F(BlkZoned, OneWritePerZoneReachesTheDevice)
{
	ZonedDisk *d = make(layout(4));
	ASSERT_EQ(blk_revalidate_disk_zones(d->disk), 0);
	submit(d, ZONE);
	submit(d, ZONE + 8);
	/* Another zone is not held up. */
	submit(d, 2 * ZONE);
	ASSERT_EQ(d->seen.size(), 2u);
	EXPECT_EQ(d->seen[0].sector, (sector_t)ZONE);
	EXPECT_EQ(d->seen[1].sector, 2u * ZONE);
	/* The plugs as the debugging file lists them: zone, flags, references
	 * (the table's, each bio's, the request's), write pointer, queued. */
	char buf[256];
	struct seq_file m = {};
	m.buf = buf;
	m.size = sizeof(buf);
	ASSERT_EQ(queue_zone_wplugs_show(d->disk->queue, &m), 0);
	std::string shown(buf, m.count);
	EXPECT_NE(shown.find("1 0x1 4 8 1\n"), std::string::npos) << shown;
	EXPECT_NE(shown.find("2 0x1 3 8 0\n"), std::string::npos) << shown;
	complete_next(d);
	/* The first's completion let the second go, from the work. */
	ASSERT_EQ(d->seen.size(), 3u);
	EXPECT_EQ(d->seen[2].sector, (sector_t)ZONE + 8);
	complete_next(d);
	complete_next(d);
	ASSERT_EQ(ended.size(), 3u);
	for (auto &e : ended)
		EXPECT_EQ(e.status, BLK_STS_OK);
	/* A write away from the write pointer never reaches the device. */
	submit(d, ZONE + 64);
	EXPECT_EQ(d->seen.size(), 3u);
	ASSERT_EQ(ended.size(), 4u);
	EXPECT_EQ(ended[3].status, BLK_STS_IOERR);
}

TEST_F(BlkZoned, AnEmulatedAppendLandsAtTheWritePointer)
{
	ZonedDisk *d = make(layout(4));
	ASSERT_EQ(blk_revalidate_disk_zones(d->disk), 0);
	submit(d, 2 * ZONE);
	complete_next(d);
	submit(d, 2 * ZONE + 100, REQ_OP_ZONE_APPEND);
	/* The device saw a write at the write pointer. */
	ASSERT_EQ(d->seen.size(), 2u);
	EXPECT_EQ(d->seen[1].op, REQ_OP_WRITE);
	EXPECT_EQ(d->seen[1].sector, 2u * ZONE + 8);
	complete_next(d);
	ASSERT_EQ(ended.size(), 2u);
	EXPECT_EQ(ended[1].op, REQ_OP_ZONE_APPEND);
	EXPECT_EQ(ended[1].sector, 2u * ZONE + 8);
	EXPECT_EQ(ended[1].status, BLK_STS_OK);
	/* A conventional zone takes no appends. */
	ZonedDisk *c = make(layout(4, ZONE, {0}));
	ASSERT_EQ(blk_revalidate_disk_zones(c->disk), 0);
	submit(c, 0, REQ_OP_ZONE_APPEND);
	EXPECT_TRUE(c->seen.empty());
	EXPECT_EQ(ended.back().status, BLK_STS_IOERR);
	/* Conventional zones are written anywhere. */
	submit(c, 512);
	submit(c, 64);
	EXPECT_EQ(c->seen.size(), 2u);
	complete_next(c);
	complete_next(c);
}

TEST_F(BlkZoned, AFailedWriteStopsItsZoneUntilAReport)
{
	ZonedDisk *d = make(layout(4));
	ASSERT_EQ(blk_revalidate_disk_zones(d->disk), 0);
	submit(d, ZONE);
	submit(d, ZONE + 8);
	submit(d, ZONE + 16);
	complete_next(d, BLK_STS_IOERR);
	/* The queued writes were aborted, and new ones fail. */
	ASSERT_EQ(ended.size(), 3u);
	for (auto &e : ended)
		EXPECT_EQ(e.status, BLK_STS_IOERR);
	submit(d, ZONE);
	EXPECT_EQ(ended.back().status, BLK_STS_IOERR);
	EXPECT_EQ(d->seen.size(), 1u);
	/* The device wrote 24 sectors after all: a report says so. */
	zone_at(d, ZONE)->wp = ZONE + 24;
	zone_at(d, ZONE)->cond = BLK_ZONE_COND_IMP_OPEN;
	ASSERT_EQ(blkdev_report_zones(d->disk->part0, ZONE, 1, nullptr, nullptr), 1);
	submit(d, ZONE + 24);
	ASSERT_EQ(d->seen.size(), 2u);
	EXPECT_EQ(d->seen[1].sector, (sector_t)ZONE + 24);
	complete_next(d);
	EXPECT_EQ(ended.back().status, BLK_STS_OK);
	/* A reset completes, and the zone takes writes from its start. */
	ASSERT_EQ(blkdev_zone_mgmt(d->disk->part0, REQ_OP_ZONE_RESET, ZONE, ZONE), 0);
	submit(d, ZONE);
	ASSERT_EQ(d->seen.size(), 4u);
	EXPECT_EQ(d->seen[3].sector, (sector_t)ZONE);
	complete_next(d);
}

TEST_F(BlkZoned, AFullZoneTakesNoMoreWrites)
{
	/* Zones of 16 sectors: two 4 KiB writes fill one. */
	struct queue_limits lim = {};
	lim.chunk_sectors = 16;
	std::vector<struct blk_zone> zones(4);
	for (unsigned int i = 0; i < 4; i++)
		zones[i] = {.start = i * 16u, .len = 16, .wp = i * 16u, .type = BLK_ZONE_TYPE_SEQWRITE_REQ,
			    .cond = BLK_ZONE_COND_EMPTY, .capacity = 16};
	ZonedDisk *d = make(zones, lim);
	ASSERT_EQ(blk_revalidate_disk_zones(d->disk), 0);
	submit(d, 16);
	complete_next(d);
	/* The write that fills zone 1 is in flight; the next waits. */
	submit(d, 24);
	submit_bio(write_bio(d, 32 - 16 + 16, 512));
	submit_bio(write_bio(d, 17, 512));
	EXPECT_EQ(d->seen.size(), 3u);
	complete_next(d);
	/* Zone 2 was written; zone 1 was full when its turn came. */
	EXPECT_EQ(d->seen.size(), 3u);
	ASSERT_EQ(ended.size(), 3u);
	EXPECT_EQ(ended[1].status, BLK_STS_OK);
	EXPECT_EQ(ended[2].status, BLK_STS_IOERR);
	complete_next(d);
}

TEST_F(BlkZoned, NativeAppendsAbortQueuedWrites)
{
	struct queue_limits lim = {};
	lim.max_zone_append_sectors = 256;
	lim.max_hw_sectors = 256;
	ZonedDisk *d = make(layout(4), lim);
	ASSERT_EQ(blk_revalidate_disk_zones(d->disk), 0);
	submit(d, ZONE);
	submit(d, ZONE + 8);
	LogCapture log;
	submit(d, ZONE, REQ_OP_ZONE_APPEND);
	EXPECT_NE(log.text().find("zd0: zone 1: Invalid mix of zone append and regular writes"), std::string::npos)
		<< log.text();
	/* The queued write failed; the append and the first write reached the
	 * device. */
	ASSERT_EQ(ended.size(), 1u);
	EXPECT_EQ(ended[0].status, BLK_STS_IOERR);
	ASSERT_EQ(d->seen.size(), 2u);
	EXPECT_EQ(d->seen[1].op, REQ_OP_ZONE_APPEND);
	complete_next(d);
	complete_next(d);
}

} // namespace blk_zoned_test
