/* The io controller on the host: the per-device input lines of its files
 * as a table of lines and results, policy slots, activation over a disk's
 * groups, groups made top-down for a deep cgroup and destroyed once from
 * either side, and io.stat's counts of a known set of bios. */
#include <gtest/gtest.h>

#include <string>

#include <korvu/backing-dev.h>
#include <korvu/bio.h>
#include <korvu/blk-cgroup.h>
#include <korvu/blkdev.h>
#include <korvu/kdev_t.h>
#include <korvu/slab.h>

#include "../../kernel/cgroup/tests/cgroup_harness.h"
#include "../blk-cgroup-internal.h"
#include "block_harness.h"

namespace {

struct PolicyLog {
	int allocs = 0, frees = 0, onlines = 0, offlines = 0;
};
PolicyLog plog;

struct blkg_policy_data *log_pd_alloc(struct gendisk *disk, struct blkcg *blkcg, gfp_t gfp)
{
	auto *pd = static_cast<struct blkg_policy_data *>(kzalloc(sizeof(struct blkg_policy_data), gfp));
	if (pd)
		plog.allocs++;
	return pd;
}
void log_pd_free(struct blkg_policy_data *pd)
{
	plog.frees++;
	kfree(pd);
}
void log_pd_online(struct blkg_policy_data *pd) { plog.onlines++; }
void log_pd_offline(struct blkg_policy_data *pd) { plog.offlines++; }

struct blkcg_policy logging_policy()
{
	struct blkcg_policy pol = {};
	pol.pd_alloc_fn = log_pd_alloc;
	pol.pd_online_fn = log_pd_online;
	pol.pd_offline_fn = log_pd_offline;
	pol.pd_free_fn = log_pd_free;
	return pol;
}

struct blkcg *cg_blkcg(struct cgroup *cgrp) { return css_to_blkcg(rcu_dereference_raw(cgrp->subsys[io_cgrp_id])); }

/* A dummy device: the groups' lines need the disk's name. */
struct device named_dev;

class Blkcg : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		cgroup_test::boot_cgroups();
		block_harness::init_block_layer();
		root = &cgrp_dfl_root.cgrp;
		ASSERT_EQ(cgroup_test::write_file(root, "cgroup.subtree_control", "+io"), 0);
	}

	void SetUp() override
	{
		plog = {};
		struct queue_limits lim = {};
		disk = __blk_alloc_disk(&lim, NUMA_NO_NODE, nullptr);
		ASSERT_FALSE(IS_ERR(disk));
		set_capacity(disk, 1 << 20);
		/* Each test's disk gets numbers of its own. */
		static unsigned int next_minor;
		minor = next_minor;
		next_minor += 16;
		disk->major = 8;
		disk->first_minor = (int)minor;
		disk->minors = 16;
		bdev_add(disk->part0, MKDEV(8, minor));
		part = bdev_alloc(disk, 1);
		ASSERT_NE(part, nullptr);
		bdev_add(part, MKDEV(8, minor + 1));
		snprintf(disk->bdi->dev_name, sizeof(disk->bdi->dev_name), "8:%u", minor);
		disk->bdi->dev = &named_dev;
	}

	void TearDown() override
	{
		disk->bdi->dev = nullptr;
		bdev_drop(part);
		put_disk(disk);
		rcu_barrier();
	}

	/* The result of opening the device a line names, and its body. */
	int open_line(const char *line, std::string *body)
	{
		char buf[128];
		struct blkg_conf_ctx ctx;

		strscpy(buf, line, sizeof(buf));
		blkg_conf_init(&ctx, buf);
		int ret = blkg_conf_open_bdev(&ctx);
		if (!ret) {
			EXPECT_EQ(ctx.bdev, disk->part0);
			*body = ctx.body;
		}
		blkg_conf_exit(&ctx);
		EXPECT_EQ(ctx.bdev, nullptr);
		return ret;
	}

	/* The group blkg_conf_prep gives blkcg, or the error. */
	int prep(struct blkcg *blkcg, const struct blkcg_policy *pol, struct blkcg_gq **out)
	{
		char buf[64];
		struct blkg_conf_ctx ctx;

		snprintf(buf, sizeof(buf), "8:%u x=1", minor);
		blkg_conf_init(&ctx, buf);
		int ret = blkg_conf_prep(blkcg, pol, &ctx);
		if (!ret)
			*out = ctx.blkg;
		blkg_conf_exit(&ctx);
		return ret;
	}

	struct blkcg_gq *lookup(struct blkcg *blkcg)
	{
		rcu_read_lock();
		struct blkcg_gq *blkg = blkg_lookup(blkcg, disk->queue);
		rcu_read_unlock();
		return blkg;
	}

	static struct cgroup *root;
	struct gendisk *disk = nullptr;
	struct block_device *part = nullptr;
	unsigned int minor = 0;
};

struct cgroup *Blkcg::root;

TEST_F(Blkcg, DeviceLinesOpenTheDiskTheyName)
{
	struct Case {
		std::string line;
		int ret;
		const char *body;
	};
	const std::string d = "8:" + std::to_string(minor);
	const std::string p = "8:" + std::to_string(minor + 1);
	const Case cases[] = {
		{d + " rbps=10485760", 0, "rbps=10485760"},
		{d + " \t  wiops=5 riops=6", 0, "wiops=5 riops=6"},
		{d + "\nrbps=1", 0, "rbps=1"},
		{d + " ", 0, ""},
		/* Nothing after the minor number, or no white space after it. */
		{d, -EINVAL, nullptr},
		{d + "x rbps=1", -EINVAL, nullptr},
		{d + ":1 rbps=1", -EINVAL, nullptr},
		{"259 rbps=1", -EINVAL, nullptr},
		{"8: rbps=1", -EINVAL, nullptr},
		{":0 rbps=1", -EINVAL, nullptr},
		{"", -EINVAL, nullptr},
		{"rbps=1", -EINVAL, nullptr},
		/* A partition, no device, numbers past a device number's. */
		{p + " rbps=1", -ENODEV, nullptr},
		{"7:250 rbps=1", -ENODEV, nullptr},
		{"8:1048576 rbps=1", -ENODEV, nullptr},
		{"4096:0 rbps=1", -ENODEV, nullptr},
	};
	for (const Case &c : cases) {
		std::string body;
		EXPECT_EQ(open_line(c.line.c_str(), &body), c.ret) << '"' << c.line << '"';
		if (!c.ret)
			EXPECT_EQ(body, c.body) << '"' << c.line << '"';
	}
}

TEST_F(Blkcg, ADeadDiskTakesNoConfiguration)
{
	std::string body;
	const std::string d = "8:" + std::to_string(minor) + " rbps=1";

	remove_inode_hash(disk->part0->bd_mapping->host);
	EXPECT_FALSE(disk_live(disk));
	/* Nor is it found any more: either way -ENODEV. */
	EXPECT_EQ(open_line(d.c_str(), &body), -ENODEV);
}

TEST_F(Blkcg, PolicySlotsRunOutAtSixAndComeBackOnUnregister)
{
	struct blkcg_policy pols[BLKCG_MAX_POLS + 1];
	for (auto &pol : pols)
		pol = logging_policy();
	for (int i = 0; i < BLKCG_MAX_POLS; i++) {
		ASSERT_EQ(blkcg_policy_register(&pols[i]), 0);
		EXPECT_EQ(pols[i].plid, i);
	}
	EXPECT_EQ(blkcg_policy_register(&pols[BLKCG_MAX_POLS]), -ENOSPC);
	blkcg_policy_unregister(&pols[2]);
	EXPECT_EQ(blkcg_policy_register(&pols[BLKCG_MAX_POLS]), 0);
	EXPECT_EQ(pols[BLKCG_MAX_POLS].plid, 2);
	for (int i = 0; i <= BLKCG_MAX_POLS; i++)
		if (i != 2)
			blkcg_policy_unregister(&pols[i]);

	/* Operations come in pairs or not at all. */
	struct blkcg_policy half = logging_policy();
	half.pd_free_fn = nullptr;
	EXPECT_EQ(blkcg_policy_register(&half), -EINVAL);
	half = logging_policy();
	half.cpd_alloc_fn = [](gfp_t) -> struct blkcg_policy_data * { return nullptr; };
	EXPECT_EQ(blkcg_policy_register(&half), -EINVAL);
}

TEST_F(Blkcg, GroupsAreMadeTopDownAndDestroyedOnce)
{
	struct blkcg_policy pol = logging_policy();
	ASSERT_EQ(blkcg_policy_register(&pol), 0);
	struct cgroup *a = cgroup_test::mkcg(root, "a");
	ASSERT_NE(a, nullptr);
	ASSERT_EQ(cgroup_test::write_file(a, "cgroup.subtree_control", "+io"), 0);
	struct cgroup *b = cgroup_test::mkcg(a, "b");
	ASSERT_NE(b, nullptr);
	ASSERT_EQ(cgroup_test::write_file(b, "cgroup.subtree_control", "+io"), 0);
	struct cgroup *c = cgroup_test::mkcg(b, "c");
	ASSERT_NE(c, nullptr);
	struct blkcg_gq *blkg = nullptr;

	/* Not yet switched on for this disk. */
	EXPECT_EQ(prep(cg_blkcg(c), &pol, &blkg), -EOPNOTSUPP);
	EXPECT_EQ(lookup(cg_blkcg(a)), nullptr);

	/* The root group exists from the disk's start: it alone gets data,
	 * and a second activation allocates nothing. */
	ASSERT_EQ(blkcg_activate_policy(disk, &pol), 0);
	EXPECT_EQ(plog.allocs, 1);
	EXPECT_EQ(plog.onlines, 1);
	ASSERT_EQ(blkcg_activate_policy(disk, &pol), 0);
	EXPECT_EQ(plog.allocs, 1);

	ASSERT_EQ(prep(cg_blkcg(c), &pol, &blkg), 0);
	struct blkcg_gq *ga = lookup(cg_blkcg(a)), *gb = lookup(cg_blkcg(b)), *gc = lookup(cg_blkcg(c));
	ASSERT_NE(ga, nullptr);
	ASSERT_NE(gb, nullptr);
	EXPECT_EQ(gc, blkg);
	EXPECT_EQ(ga->parent, disk->queue->root_blkg);
	EXPECT_EQ(gb->parent, ga);
	EXPECT_EQ(gc->parent, gb);
	EXPECT_EQ(plog.allocs, 4);
	EXPECT_EQ(plog.onlines, 4);
	for (struct blkcg_gq *g : {ga, gb, gc}) {
		EXPECT_TRUE(g->online);
		ASSERT_NE(g->pd[pol.plid], nullptr);
		EXPECT_TRUE(g->pd[pol.plid]->online);
		EXPECT_EQ(g->pd[pol.plid]->blkg, g);
	}
	/* Found again, not made twice. */
	struct blkcg_gq *again = nullptr;
	ASSERT_EQ(prep(cg_blkcg(c), &pol, &again), 0);
	EXPECT_EQ(again, gc);
	EXPECT_EQ(plog.allocs, 4);

	/* Removing c destroys its group from the cgroup side; the disk's end
	 * destroys the rest and leaves c's alone. */
	ASSERT_EQ(cgroup_test::rmcg(c), 0);
	EXPECT_EQ(plog.offlines, 1);
	EXPECT_EQ(lookup(cg_blkcg(b)), gb);
	EXPECT_EQ(cgroup_test::rmcg(b), 0);
	EXPECT_EQ(cgroup_test::rmcg(a), 0);
	EXPECT_EQ(plog.offlines, 3);
	disk->bdi->dev = nullptr;
	bdev_drop(part);
	put_disk(disk);
	rcu_barrier();
	EXPECT_EQ(plog.offlines, 4);
	EXPECT_EQ(plog.frees, 4);
	blkcg_policy_unregister(&pol);
	/* TearDown's disk. */
	struct queue_limits lim = {};
	disk = __blk_alloc_disk(&lim, NUMA_NO_NODE, nullptr);
	ASSERT_FALSE(IS_ERR(disk));
	part = bdev_alloc(disk, 1);
	ASSERT_NE(part, nullptr);
}

TEST_F(Blkcg, DeactivationTakesTheDataOfEveryGroup)
{
	struct blkcg_policy pol = logging_policy();
	ASSERT_EQ(blkcg_policy_register(&pol), 0);
	struct cgroup *d = cgroup_test::mkcg(root, "d");
	ASSERT_NE(d, nullptr);
	struct blkcg_gq *blkg = nullptr;

	ASSERT_EQ(blkcg_activate_policy(disk, &pol), 0);
	ASSERT_EQ(prep(cg_blkcg(d), &pol, &blkg), 0);
	EXPECT_EQ(plog.allocs, 2);
	blkcg_deactivate_policy(disk, &pol);
	EXPECT_FALSE(blkcg_policy_enabled(disk->queue, &pol));
	EXPECT_EQ(plog.offlines, 2);
	EXPECT_EQ(plog.frees, 2);
	EXPECT_EQ(blkg->pd[pol.plid], nullptr);
	EXPECT_EQ(prep(cg_blkcg(d), &pol, &blkg), -EOPNOTSUPP);
	/* Nothing left to free twice. */
	blkcg_deactivate_policy(disk, &pol);
	EXPECT_EQ(plog.frees, 2);
	ASSERT_EQ(cgroup_test::rmcg(d), 0);
	blkcg_policy_unregister(&pol);
}

/* A bio of the given operation and size charged to css's group. */
struct bio *charged_bio(struct gendisk *disk, struct cgroup_subsys_state *css, blk_opf_t opf, unsigned int size)
{
	struct bio *bio = bio_kmalloc(0, GFP_KERNEL);
	bio_init(bio, disk->part0, nullptr, 0, opf);
	bio_associate_blkg_from_css(bio, css);
	bio->bi_iter.bi_size = size;
	return bio;
}

void free_bio(struct bio *bio)
{
	bio_uninit(bio);
	kfree(bio);
}

TEST_F(Blkcg, IoStatCountsEachGroupsBytesAndIosAndItsChildren)
{
	struct cgroup *p = cgroup_test::mkcg(root, "p");
	ASSERT_NE(p, nullptr);
	ASSERT_EQ(cgroup_test::write_file(p, "cgroup.subtree_control", "+io"), 0);
	struct cgroup *q = cgroup_test::mkcg(p, "q");
	ASSERT_NE(q, nullptr);
	struct cgroup *r = cgroup_test::mkcg(root, "r");
	ASSERT_NE(r, nullptr);
	struct cgroup_subsys_state *qcss = &cg_blkcg(q)->css, *rcss = &cg_blkcg(r)->css;
	char text[512];

	struct bio *read = charged_bio(disk, qcss, REQ_OP_READ, 4096);
	ASSERT_EQ(read->bi_blkg, lookup(cg_blkcg(q)));
	blk_cgroup_bio_start(read);
	/* A bio split in two: two I/Os, its bytes once. */
	struct bio *write = charged_bio(disk, qcss, REQ_OP_WRITE, 65536);
	blk_cgroup_bio_start(write);
	write->bi_iter.bi_size = 32768;
	blk_cgroup_bio_start(write);
	struct bio *discard = charged_bio(disk, qcss, REQ_OP_DISCARD, 1 << 20);
	blk_cgroup_bio_start(discard);
	/* Only discards: the line names the device and counts nothing. */
	struct bio *rdiscard = charged_bio(disk, rcss, REQ_OP_DISCARD, 8192);
	blk_cgroup_bio_start(rdiscard);

	const std::string dev = "8:" + std::to_string(minor);
	const std::string counts = dev + " rbytes=4096 wbytes=65536 rios=1 wios=2 dbytes=1048576 dios=1\n";
	/* The parent's line carries the child's I/O, without a wait. */
	cgroup_test::read_file(p, "io.stat", text, sizeof(text));
	EXPECT_EQ(std::string(text), counts);
	cgroup_test::read_file(q, "io.stat", text, sizeof(text));
	EXPECT_EQ(std::string(text), counts);
	cgroup_test::read_file(r, "io.stat", text, sizeof(text));
	EXPECT_EQ(std::string(text), dev + " \n");

	/* Root-group bios count nowhere here: the root's line is the disk's. */
	struct bio *rootbio = charged_bio(disk, nullptr, REQ_OP_READ, 512);
	EXPECT_EQ(rootbio->bi_blkg, disk->queue->root_blkg);
	blk_cgroup_bio_start(rootbio);
	cgroup_test::read_file(p, "io.stat", text, sizeof(text));
	EXPECT_EQ(std::string(text), counts);

	/* A reset is not undone by later flushes; new I/O counts from 0. */
	EXPECT_EQ(blkcg_reset_stats(&cg_blkcg(q)->css, nullptr, 0), 0);
	cgroup_test::read_file(q, "io.stat", text, sizeof(text));
	EXPECT_EQ(std::string(text), dev + " \n");
	struct bio *read2 = charged_bio(disk, qcss, REQ_OP_READ | REQ_SYNC, 1024);
	blk_cgroup_bio_start(read2);
	cgroup_test::read_file(q, "io.stat", text, sizeof(text));
	EXPECT_EQ(std::string(text), dev + " rbytes=1024 wbytes=0 rios=1 wios=0 dbytes=0 dios=0\n");

	for (struct bio *bio : {read, write, discard, rdiscard, rootbio, read2})
		free_bio(bio);
	ASSERT_EQ(cgroup_test::rmcg(q), 0);
	ASSERT_EQ(cgroup_test::rmcg(p), 0);
	ASSERT_EQ(cgroup_test::rmcg(r), 0);
}

TEST_F(Blkcg, PolicyCountersSplitByDirectionAndSync)
{
	struct blkg_rwstat rw;
	struct blkg_rwstat_sample s;

	ASSERT_EQ(blkg_rwstat_init(&rw, GFP_KERNEL), 0);
	blkg_rwstat_add(&rw, REQ_OP_READ, 10);
	blkg_rwstat_add(&rw, REQ_OP_WRITE, 100);
	blkg_rwstat_add(&rw, REQ_OP_WRITE | REQ_SYNC, 1000);
	blkg_rwstat_add(&rw, REQ_OP_WRITE | REQ_FUA, 10000);
	blkg_rwstat_add(&rw, REQ_OP_DISCARD, 100000);
	blkg_rwstat_read(&rw, &s);
	EXPECT_EQ(s.cnt[BLKG_RWSTAT_READ], 10u);
	EXPECT_EQ(s.cnt[BLKG_RWSTAT_WRITE], 11100u);
	EXPECT_EQ(s.cnt[BLKG_RWSTAT_DISCARD], 100000u);
	/* Reads are sync; a discard is a write without a sync flag. */
	EXPECT_EQ(s.cnt[BLKG_RWSTAT_SYNC], 11010u);
	EXPECT_EQ(s.cnt[BLKG_RWSTAT_ASYNC], 100100u);
	blkg_rwstat_exit(&rw);
}

} // namespace
