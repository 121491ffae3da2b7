// The request engine against a driver that holds every request until the
// test completes it: the flush state machine step by step with and
// without a volatile write cache, flushes shared by waiting writes, a
// failing flush, and bios merging into plugged requests within the
// queue's limits.
#include <string>
#include <vector>

#include <korvu/bio.h>
#include <korvu/blk-mq.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/gfp.h>
#include <korvu/mm.h>
#include <korvu/scatterlist.h>
#include <korvu/sched.h>
#include <korvu/virtio_config.h>

#include <host/log_capture.h>

#include "block_host.h"

namespace blk_mq_test {

struct HeldDisk {
	struct blk_mq_tag_set set = {};
	struct gendisk *disk = nullptr;
	std::vector<struct request *> held;
	std::string log;
};

blk_status_t hold_rq(struct blk_mq_hw_ctx *hctx, const struct blk_mq_queue_data *bd)
{
	struct request *rq = bd->rq;
	HeldDisk *d = static_cast<HeldDisk *>(rq->q->queuedata);
	blk_mq_start_request(rq);
	if (req_op(rq) == REQ_OP_FLUSH)
		d->log += 'F';
	else if (rq->cmd_flags & REQ_FUA)
		d->log += 'U';
	else
		d->log += op_is_write(rq->cmd_flags) ? 'W' : 'R';
	d->held.push_back(rq);
	return BLK_STS_OK;
}

const struct blk_mq_ops held_ops = {.queue_rq = hold_rq};

class BlkMq : public ::testing::Test {
protected:
	static void SetUpTestSuite() { block_host_start(); }

	HeldDisk *make(blk_features_t features, struct queue_limits lim = {})
	{
		auto *d = new HeldDisk;
		d->set.ops = &held_ops;
		d->set.nr_hw_queues = 1;
		d->set.queue_depth = 16;
		d->set.numa_node = NUMA_NO_NODE;
		d->set.flags = BLK_MQ_F_SHOULD_MERGE;
		EXPECT_EQ(blk_mq_alloc_tag_set(&d->set), 0);
		lim.features |= features;
		d->disk = __blk_mq_alloc_disk(&d->set, &lim, d, nullptr);
		EXPECT_FALSE(IS_ERR(d->disk));
		set_capacity(d->disk, 1 << 16);
		disks.push_back(d);
		return d;
	}

	void TearDown() override
	{
		for (HeldDisk *d : disks) {
			EXPECT_TRUE(d->held.empty());
			put_disk(d->disk);
			blk_mq_free_tag_set(&d->set);
			delete d;
		}
		for (struct page *p : pages)
			__free_page(p);
	}

	/* Completes the oldest held request. */
	static void complete_next(HeldDisk *d, blk_status_t status = BLK_STS_OK)
	{
		ASSERT_FALSE(d->held.empty());
		struct request *rq = d->held.front();
		d->held.erase(d->held.begin());
		blk_mq_end_request(rq, status);
	}

	struct bio *write_bio(HeldDisk *d, blk_opf_t flags, sector_t sector, unsigned int len = 4096)
	{
		struct bio *bio = bio_kmalloc(1, GFP_KERNEL);
		bio_init(bio, d->disk->part0, bio->bi_inline_vecs, 1, REQ_OP_WRITE | flags);
		bio->bi_iter.bi_sector = sector;
		if (len) {
			struct page *p = alloc_page(GFP_KERNEL);
			pages.push_back(p);
			__bio_add_page(bio, p, len, 0);
		}
		bio->bi_private = this;
		bio->bi_end_io = [](struct bio *b) {
			auto *self = static_cast<BlkMq *>(b->bi_private);
			self->ended.push_back(b->bi_status);
			bio_uninit(b);
			kfree(b);
		};
		return bio;
	}

	std::vector<HeldDisk *> disks;
	std::vector<struct page *> pages;
	std::vector<blk_status_t> ended;
};

TEST_F(BlkMq, FlushSequenceStepsWithAVolatileCache)
{
	struct Case {
		blk_features_t features;
		blk_opf_t flags;
		unsigned int len;
		const char *steps;
	};
	/* Each step is one request the device sees and the test completes;
	 * the bio ends only after the last. */
	static const Case cases[] = {
		{QUEUE_FEAT_WRITE_CACHE, REQ_PREFLUSH | REQ_FUA, 4096, "FWF"},
		{QUEUE_FEAT_WRITE_CACHE | QUEUE_FEAT_FUA, REQ_PREFLUSH | REQ_FUA, 4096, "FU"},
		{QUEUE_FEAT_WRITE_CACHE, REQ_FUA, 4096, "WF"},
		{QUEUE_FEAT_WRITE_CACHE | QUEUE_FEAT_FUA, REQ_FUA, 4096, "U"},
		{QUEUE_FEAT_WRITE_CACHE, REQ_PREFLUSH, 4096, "FW"},
		{QUEUE_FEAT_WRITE_CACHE, REQ_PREFLUSH, 0, "F"},
		{0, REQ_PREFLUSH | REQ_FUA, 4096, "W"},
		{0, REQ_PREFLUSH, 0, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.steps);
		HeldDisk *d = make(c.features);
		ended.clear();
		submit_bio(write_bio(d, c.flags, 8, c.len));
		size_t n = strlen(c.steps);
		for (size_t i = 0; i < n; i++) {
			ASSERT_EQ(d->log.size(), i + 1) << "after " << i << " steps: " << d->log;
			EXPECT_EQ(d->log[i], c.steps[i]);
			EXPECT_TRUE(ended.empty());
			complete_next(d);
		}
		EXPECT_EQ(d->log, c.steps);
		ASSERT_EQ(ended.size(), 1u);
		EXPECT_EQ(ended[0], BLK_STS_OK);
	}
}

TEST_F(BlkMq, WritesWaitingForARunningFlushShareTheNext)
{
	HeldDisk *d = make(QUEUE_FEAT_WRITE_CACHE);
	submit_bio(write_bio(d, REQ_PREFLUSH, 0));
	ASSERT_EQ(d->log, "F");
	submit_bio(write_bio(d, REQ_PREFLUSH, 8));
	submit_bio(write_bio(d, REQ_PREFLUSH, 16));
	EXPECT_EQ(d->log, "F");
	complete_next(d);
	/* The first write's data; the other two wait for its end before
	 * their shared flush. */
	EXPECT_EQ(d->log, "FW");
	complete_next(d);
	EXPECT_EQ(d->log, "FWF");
	EXPECT_EQ(ended.size(), 1u);
	complete_next(d);
	EXPECT_EQ(d->log, "FWFWW");
	complete_next(d);
	complete_next(d);
	EXPECT_EQ(ended.size(), 3u);
}

TEST_F(BlkMq, AFailedFlushEndsEveryWaiterAndSkipsTheirData)
{
	HeldDisk *d = make(QUEUE_FEAT_WRITE_CACHE);
	submit_bio(write_bio(d, REQ_PREFLUSH, 0));
	complete_next(d, BLK_STS_IOERR);
	EXPECT_EQ(d->log, "F");
	ASSERT_EQ(ended.size(), 1u);
	EXPECT_EQ(ended[0], BLK_STS_IOERR);

	/* A post-flush failure ends the write after its data went. */
	ended.clear();
	submit_bio(write_bio(d, REQ_FUA, 8));
	complete_next(d);
	EXPECT_EQ(d->log, "FWF");
	complete_next(d, BLK_STS_MEDIUM);
	ASSERT_EQ(ended.size(), 1u);
	EXPECT_EQ(ended[0], BLK_STS_MEDIUM);
}

// A data step that fails inside a flush sequence ends the write once and
// reports the error once, at the write's own sector.
TEST_F(BlkMq, AFailedDataStepReportsItsErrorOnce)
{
	HeldDisk *d = make(QUEUE_FEAT_WRITE_CACHE);
	LogCapture log;
	submit_bio(write_bio(d, REQ_PREFLUSH | REQ_FUA, 24));
	complete_next(d);
	complete_next(d, BLK_STS_IOERR);
	EXPECT_EQ(d->log, "FW");
	ASSERT_EQ(ended.size(), 1u);
	EXPECT_EQ(ended[0], BLK_STS_IOERR);
	const std::string &t = log.text();
	const size_t first = t.find("I/O error, dev ");
	ASSERT_NE(first, std::string::npos) << t;
	EXPECT_EQ(t.find("I/O error, dev ", first + 1), std::string::npos) << t;
	EXPECT_NE(t.find(", sector 24 op 0x1:(WRITE)", first), std::string::npos) << t;
}

TEST_F(BlkMq, PluggedBiosMergeWithinTheLimits)
{
	struct Case {
		const char *what;
		void (*tune)(struct queue_limits *);
		/* Bios as (sector, bytes); the requests the device must see. */
		std::vector<std::pair<sector_t, unsigned int>> bios;
		std::vector<unsigned int> request_bytes;
	};
	const Case cases[] = {
		{"back merges", nullptr, {{0, 4096}, {8, 4096}, {16, 4096}}, {12288}},
		{"front merge", nullptr, {{8, 4096}, {0, 4096}}, {8192}},
		{"not adjacent", nullptr, {{0, 4096}, {16, 4096}}, {4096, 4096}},
		{"max sectors", [](struct queue_limits *l) { l->max_sectors = l->max_hw_sectors = 16; },
		 {{0, 4096}, {8, 4096}, {16, 4096}}, {8192, 4096}},
		{"max segments", [](struct queue_limits *l) { l->max_segments = 2; },
		 {{0, 4096}, {8, 4096}, {16, 4096}}, {8192, 4096}},
		{"chunk boundary", [](struct queue_limits *l) { l->chunk_sectors = 16; },
		 {{0, 4096}, {8, 4096}, {16, 4096}}, {8192, 4096}},
		{"virtual boundary", [](struct queue_limits *l) { l->virt_boundary_mask = 4095; },
		 {{0, 2048}, {4, 2048}}, {2048, 2048}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		struct queue_limits lim = {};
		if (c.tune)
			c.tune(&lim);
		HeldDisk *d = make(0, lim);
		struct blk_plug plug;
		blk_start_plug(&plug);
		for (auto [sector, len] : c.bios)
			submit_bio(write_bio(d, 0, sector, len));
		blk_finish_plug(&plug);
		ASSERT_EQ(d->held.size(), c.request_bytes.size());
		std::vector<unsigned int> got;
		for (struct request *rq : d->held)
			got.push_back(blk_rq_bytes(rq));
		EXPECT_EQ(got, c.request_bytes);
		while (!d->held.empty())
			complete_next(d);
	}
	EXPECT_EQ(ended.size(), 3u + 2 + 2 + 3 + 3 + 3 + 2);
}

TEST_F(BlkMq, RangeOperationsRespectGranuleAndLimits)
{
	struct queue_limits lim = {};
	lim.max_hw_discard_sectors = 1 << 20;
	lim.discard_granularity = 4096;
	lim.max_discard_segments = 1;
	HeldDisk *d = make(0, lim);
	struct block_device *bdev = d->disk->part0;

	/* The first piece stops at the next granule. */
	struct bio *bio = nullptr;
	EXPECT_EQ(__blkdev_issue_discard(bdev, 5, 100, GFP_KERNEL, &bio), 0);
	ASSERT_NE(bio, nullptr);
	submit_bio(bio);
	ASSERT_EQ(d->held.size(), 2u);
	EXPECT_EQ(blk_rq_pos(d->held[0]), 5u);
	EXPECT_EQ(blk_rq_sectors(d->held[0]), 3u);
	EXPECT_EQ(blk_rq_pos(d->held[1]), 8u);
	EXPECT_EQ(blk_rq_sectors(d->held[1]), 97u);
	complete_next(d);
	complete_next(d);
	bio_put(bio);

	/* No write-zeroes: zero pages, or nothing without the fallback. */
	bio = nullptr;
	EXPECT_EQ(__blkdev_issue_zeroout(bdev, 0, 9, GFP_KERNEL, &bio, BLKDEV_ZERO_NOFALLBACK), -EOPNOTSUPP);
	EXPECT_EQ(bio, nullptr);
	EXPECT_EQ(__blkdev_issue_zeroout(bdev, 0, 9, GFP_KERNEL, &bio, 0), 0);
	ASSERT_NE(bio, nullptr);
	EXPECT_EQ(bio->bi_vcnt, 2u);
	EXPECT_EQ(bio->bi_iter.bi_size, 9u * 512);
	submit_bio(bio);
	ASSERT_EQ(d->held.size(), 1u);
	EXPECT_EQ(req_op(d->held[0]), REQ_OP_WRITE);
	complete_next(d);
	bio_put(bio);

	/* A read-only disk refuses. */
	set_bit(GD_READ_ONLY, &d->disk->state);
	bio = nullptr;
	EXPECT_EQ(__blkdev_issue_zeroout(bdev, 0, 9, GFP_KERNEL, &bio, 0), -EPERM);
	clear_bit(GD_READ_ONLY, &d->disk->state);
}

TEST_F(BlkMq, NeighbouringRequestsMergeAndMapToScatterLists)
{
	struct queue_limits lim = {};
	lim.max_segment_size = 8192;
	HeldDisk *d = make(0, lim);
	/* Two pages in a row and one apart, as two neighbouring requests. */
	struct page *run = alloc_pages(GFP_KERNEL, 1);
	struct page *apart = alloc_page(GFP_KERNEL);
	ASSERT_TRUE(run && apart);
	struct bio *a = write_bio(d, 0, 0, 0);
	__bio_add_page(a, run, 4096, 0);
	struct bio *b = bio_kmalloc(2, GFP_KERNEL);
	bio_init(b, d->disk->part0, b->bi_inline_vecs, 2, REQ_OP_WRITE);
	b->bi_iter.bi_sector = 8;
	__bio_add_page(b, run + 1, 4096, 0);
	__bio_add_page(b, apart, 512, 0);
	b->bi_private = this;
	b->bi_end_io = a->bi_end_io;
	submit_bio(a);
	submit_bio(b);
	ASSERT_EQ(d->held.size(), 2u);
	struct request *first = d->held[0], *second = d->held[1];
	EXPECT_EQ(attempt_merge(d->disk->queue, second, first), nullptr);
	ASSERT_EQ(attempt_merge(d->disk->queue, first, second), second);
	EXPECT_EQ(blk_rq_bytes(first), 8192u + 512);
	EXPECT_EQ(first->nr_phys_segments, 3u);
	d->held.erase(d->held.begin() + 1);
	blk_mq_free_request(second);

	/* The run across the two bios becomes one entry, the page apart a
	 * second one. */
	struct scatterlist sgl[4];
	sg_init_table(sgl, 4);
	struct scatterlist *last = nullptr;
	EXPECT_EQ(__blk_rq_map_sg(d->disk->queue, first, sgl, &last), 2);
	EXPECT_EQ(sgl[0].length, 8192u);
	EXPECT_EQ(sg_page(&sgl[0]), run);
	EXPECT_EQ(sgl[1].length, 512u);
	EXPECT_EQ(sg_page(&sgl[1]), apart);
	EXPECT_EQ(last, &sgl[1]);
	EXPECT_TRUE(sg_is_last(&sgl[1]));
	complete_next(d);
	EXPECT_EQ(ended.size(), 2u);
	__free_pages(run, 1);
	__free_page(apart);
}

} // namespace blk_mq_test

namespace blk_mq_test {

/* A transport whose queue q interrupts the CPUs of masks[q]; a queue
 * past the list has no affinity. */
struct FakeVirtio {
	struct virtio_device vdev;
	std::vector<struct cpumask> masks;
};

FakeVirtio *fake_of(struct virtio_device *vdev) { return reinterpret_cast<FakeVirtio *>(vdev); }

const struct cpumask *fake_affinity(struct virtio_device *vdev, int index)
{
	FakeVirtio *f = fake_of(vdev);
	return index < (int)f->masks.size() ? &f->masks[(size_t)index] : nullptr;
}

const struct virtio_config_ops with_affinity = {.get_vq_affinity = fake_affinity};
const struct virtio_config_ops without_affinity = {};

TEST(VirtioMap, QueuesFollowInterruptAffinityOrTheWholeMapFallsBack)
{
	ASSERT_GE(nr_cpu_ids, 4u);
	/* Four CPUs that exist, so that the default spread covers them. */
	struct cpumask possible = __cpu_possible_mask, present = __cpu_present_mask;
	for (unsigned cpu = 0; cpu < 4; cpu++) {
		set_cpu_possible(cpu, true);
		set_cpu_present(cpu, true);
	}
	unsigned int spread[NR_CPUS], map[NR_CPUS];
	struct blk_mq_queue_map qmap = {};
	qmap.mq_map = spread;
	qmap.nr_queues = 2;
	qmap.queue_offset = 1;
	blk_mq_map_queues(&qmap);
	/* Both queues get CPUs. */
	ASSERT_NE(spread[0], spread[3]);

	struct cpus {
		std::vector<std::vector<unsigned>> masks; /* per virtqueue, from first_vec 0 */
		int first_vec;
		bool op;
		std::vector<unsigned> want; /* per CPU 0..3; empty: the default spread */
	};
	const cpus cases[] = {
		{{{0, 1}, {2, 3}}, 0, true, {1, 1, 2, 2}},
		{{{3}, {0, 1, 2}}, 0, true, {2, 2, 2, 1}},
		/* A CPU in two masks ends with the later queue. */
		{{{0, 1, 2, 3}, {1}}, 0, true, {1, 2, 1, 1}},
		/* Queues counted from first_vec. */
		{{{0}, {0, 1}, {2, 3}}, 1, true, {1, 1, 2, 2}},
		/* The second queue without affinity: all of it spread. */
		{{{0, 1, 2, 3}}, 0, true, {}},
		{{{0, 1}, {2, 3}}, 0, false, {}},
	};
	for (const cpus &c : cases) {
		FakeVirtio f;
		f.vdev.config = c.op ? &with_affinity : &without_affinity;
		for (const auto &m : c.masks) {
			struct cpumask mask;
			cpumask_clear(&mask);
			for (unsigned cpu : m)
				cpumask_set_cpu(cpu, &mask);
			f.masks.push_back(mask);
		}
		for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
			map[cpu] = 99;
		qmap.mq_map = map;
		blk_mq_virtio_map_queues(&qmap, &f.vdev, c.first_vec);
		for (unsigned cpu = 0; cpu < 4; cpu++)
			EXPECT_EQ(map[cpu], c.want.empty() ? spread[cpu] : c.want[cpu]) << "cpu " << cpu;
	}
	__cpu_possible_mask = possible;
	__cpu_present_mask = present;
}

} // namespace blk_mq_test
