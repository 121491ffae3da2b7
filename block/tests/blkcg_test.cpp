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
#include "../blk-throttle.h"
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
		/* Once for the suites derived from this one too. */
		if (root)
			return;
		cgroup_test::boot_cgroups();
		block_harness::init_block_layer();
		root = &cgrp_dfl_root.cgrp;
		/* Registered by start-up in the image. */
		ASSERT_EQ(blkcg_policy_register(&blkcg_policy_throtl), 0);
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
	/* The throttler holds slot 0 here, as at start-up. */
	struct blkcg_policy pols[BLKCG_MAX_POLS];
	int n = 0;
	for (auto &pol : pols)
		pol = logging_policy();
	while (n < BLKCG_MAX_POLS && !blkcg_policy_register(&pols[n]))
		n++;
	EXPECT_EQ(n, BLKCG_MAX_POLS - 1);
	EXPECT_EQ(pols[0].plid, 1);
	EXPECT_EQ(pols[n - 1].plid, BLKCG_MAX_POLS - 1);
	EXPECT_EQ(blkcg_policy_register(&pols[n]), -ENOSPC);
	blkcg_policy_unregister(&pols[2]);
	EXPECT_EQ(blkcg_policy_register(&pols[n]), 0);
	EXPECT_EQ(pols[n].plid, 3);
	for (int i = 0; i <= n; i++)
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

namespace {

/* The limits of one group and direction, and a stream of equal bios. */
struct BucketCase {
	const char *name;
	u64 bps;
	unsigned int iops;
	blk_opf_t op;
	unsigned int size;
};

/* The bytes a stream may have had by t jiffies into it: the slices are
 * granted whole, so the allowance runs up to t's slice end (the first
 * jiffy already grants a whole slice). */
u64 model_bytes(u64 bps, unsigned long t)
{
	unsigned long rnd = (t ? (t + 24) / 25 : 1) * 25;
	return (u64)((unsigned __int128)bps * rnd / HZ);
}

u64 model_ios(unsigned int iops, unsigned long t) { return (u64)iops * ((t + 1 + 24) / 25 * 25) / HZ; }

class Throttle : public Blkcg {
protected:
	void SetUp() override
	{
		Blkcg::SetUp();
		g = cgroup_test::mkcg(root, "t");
		ASSERT_NE(g, nullptr);
		jiffies = 1000000;
	}

	void TearDown() override
	{
		ASSERT_EQ(cgroup_test::rmcg(g), 0);
		Blkcg::TearDown();
	}

	long set(struct cgroup *cg, const char *body)
	{
		char line[128];
		snprintf(line, sizeof(line), "8:%u %s", minor, body);
		return cgroup_test::write_file(cg, "io.max", line);
	}

	std::string limits(struct cgroup *cg)
	{
		char text[256];
		cgroup_test::read_file(cg, "io.max", text, sizeof(text));
		return text;
	}

	struct throtl_grp *tg_of(struct cgroup *cg) { return blkg_to_tg(lookup(cg_blkcg(cg))); }

	struct cgroup *g = nullptr;
};

TEST_F(Throttle, IoMaxLinesSetReadBackAndRefuse)
{
	const std::string dev = "8:" + std::to_string(minor);
	struct Case {
		const char *body;
		long ret;
		const char *after; /* the line read back, "" for none */
	};
	const Case cases[] = {
		{"rbps=10485760", 0, " rbps=10485760 wbps=max riops=max wiops=max"},
		{"wbps=2000 riops=30", 0, " rbps=10485760 wbps=2000 riops=30 wiops=max"},
		/* The keys not named keep their values. */
		{"rbps=max wiops=100", 0, " rbps=max wbps=2000 riops=30 wiops=100"},
		{"", 0, " rbps=max wbps=2000 riops=30 wiops=100"},
		/* An I/O limit past 32 bits is as good as none. */
		{"riops=4294967296", 0, " rbps=max wbps=2000 riops=max wiops=100"},
		/* Refused: nothing of the line is stored. */
		{"rbps=0", -ERANGE, nullptr},
		{"wbps=5 rbps=1", -EINVAL, nullptr},
		{"rbps", -EINVAL, nullptr},
		{"rbps=", -EINVAL, nullptr},
		{"rbps=12k", -EINVAL, nullptr},
		{"rbps=-5", -EINVAL, nullptr},
		{"xbps=5", -EINVAL, nullptr},
		{"wbps=max rbps=max riops=max wiops=max", 0, ""},
	};
	std::string want;
	for (const Case &c : cases) {
		EXPECT_EQ(set(g, c.body), c.ret) << c.body;
		if (c.after)
			want = *c.after ? dev + c.after + "\n" : "";
		EXPECT_EQ(limits(g), want) << c.body;
	}
	/* The root takes no limit; a partition none either. */
	EXPECT_EQ(limits(root), "");
	char line[64];
	snprintf(line, sizeof(line), "8:%u rbps=5", minor + 1);
	EXPECT_EQ(cgroup_test::write_file(g, "io.max", line), -ENODEV);
}

TEST_F(Throttle, ALimitAboveHoldsForTheWholeSubtree)
{
	ASSERT_EQ(cgroup_test::write_file(g, "cgroup.subtree_control", "+io"), 0);
	struct cgroup *kid = cgroup_test::mkcg(g, "kid");
	ASSERT_NE(kid, nullptr);
	/* The child's group is made by its first limit of its own. */
	ASSERT_EQ(set(kid, "riops=max"), 0);
	struct throtl_grp *ktg = tg_of(kid);
	ASSERT_NE(ktg, nullptr);
	EXPECT_FALSE(ktg->has_rules_bps[0] || ktg->has_rules_iops[0] || ktg->has_rules_bps[1]);

	ASSERT_EQ(set(g, "wbps=1048576"), 0);
	EXPECT_TRUE(ktg->has_rules_bps[1]);
	EXPECT_FALSE(ktg->has_rules_bps[0]);
	/* A child bio takes the throttled path; a read still bypasses it. */
	struct bio *w = charged_bio(disk, &cg_blkcg(kid)->css, REQ_OP_WRITE, 4096);
	struct bio *r = charged_bio(disk, &cg_blkcg(kid)->css, REQ_OP_READ, 4096);
	EXPECT_TRUE(blk_should_throtl(w));
	EXPECT_FALSE(blk_should_throtl(r));
	ASSERT_EQ(set(g, "wbps=max"), 0);
	EXPECT_FALSE(ktg->has_rules_bps[1]);
	EXPECT_FALSE(blk_should_throtl(w));
	free_bio(w);
	free_bio(r);
	ASSERT_EQ(cgroup_test::rmcg(kid), 0);
}

TEST_F(Throttle, AFreshSliceLetsItsBudgetThroughAndTheNextBioWaitsItsExcess)
{
	ASSERT_EQ(set(g, "rbps=1048576"), 0);
	struct throtl_grp *tg = tg_of(g);
	struct bio *bio = charged_bio(disk, &cg_blkcg(g)->css, REQ_OP_READ, 4096);
	unsigned long wait = 0;

	/* 104857 bytes in the first 25-jiffy slice: 25 bios of 4096. */
	for (int i = 0; i < 25; i++) {
		ASSERT_TRUE(tg_may_dispatch(tg, bio, &wait)) << i;
		throtl_charge_bio(tg, bio);
		throtl_trim_slice(tg, 0);
	}
	EXPECT_FALSE(tg_may_dispatch(tg, bio, &wait));
	/* 1639 bytes over: 1 jiffy, plus 25 to the rounded slice end. */
	EXPECT_EQ(wait, 26u);

	/* Charged bytes once: a bio that already paid costs only an I/O. */
	bio_set_flag(bio, BIO_BPS_THROTTLED);
	EXPECT_TRUE(tg_may_dispatch(tg, bio, &wait));
	u64 before = tg->bytes_disp[0];
	throtl_charge_bio(tg, bio);
	EXPECT_EQ(tg->bytes_disp[0], before);
	free_bio(bio);
}

/* A lower limit while a bio waits: what was earned or overdrawn at the
 * old limit carries over, and the bytes charged before are not charged
 * again in the new slice. */
TEST_F(Throttle, ALimitChangedWhileBiosWaitCarriesTheOverdraft)
{
	ASSERT_EQ(set(g, "rbps=1048576"), 0);
	struct throtl_grp *tg = tg_of(g);
	struct bio *bio = charged_bio(disk, &cg_blkcg(g)->css, REQ_OP_READ, 4096);
	unsigned long wait = 0;

	for (int i = 0; i < 25; i++) {
		ASSERT_TRUE(tg_may_dispatch(tg, bio, &wait));
		throtl_charge_bio(tg, bio);
		throtl_trim_slice(tg, 0);
	}
	ASSERT_FALSE(tg_may_dispatch(tg, bio, &wait));
	jiffies += 10;
	/* As if the 26th waited in the group. */
	tg->service_queue.nr_queued[0] = 1;
	ASSERT_EQ(set(g, "rbps=2097152"), 0);
	tg->service_queue.nr_queued[0] = 0;
	/* 41943 bytes earned in 10 jiffies at 1 MiB/s, 102400 charged. */
	EXPECT_EQ(tg->carryover_bytes[0], 41943 - 102400);
	EXPECT_EQ(tg->bytes_disp[0], 0u);
	EXPECT_EQ(tg->slice_start[0], jiffies);
	/* The new slice's 209715 bytes less the overdraft: 36 bios. */
	int passed = 0;
	while (tg_may_dispatch(tg, bio, &wait)) {
		throtl_charge_bio(tg, bio);
		throtl_trim_slice(tg, 0);
		passed++;
	}
	EXPECT_EQ(passed, 36);
	/* Directions without waiting bios start afresh. */
	EXPECT_EQ(tg->carryover_bytes[1], 0);
	free_bio(bio);
}

/* A stream of bios served as the throttler serves them: each waits what
 * the group says, then goes; at every dispatch the stream is within the
 * model's allowance, and over 5 s it keeps to the limit. */
TEST_F(Throttle, BucketsKeepStreamsToTheirLimits)
{
	const BucketCase cases[] = {
		{"1 MiB/s of 4 KiB reads", 1048576, UINT_MAX, REQ_OP_READ, 4096},
		{"10 MiB/s of 128 KiB reads", 10485760, UINT_MAX, REQ_OP_READ, 131072},
		{"1 MiB/s of 4 MiB reads", 1048576, UINT_MAX, REQ_OP_READ, 4 << 20},
		{"100 writes/s", U64_MAX, 100, REQ_OP_WRITE, 4096},
		{"7 writes/s", U64_MAX, 7, REQ_OP_WRITE, 512},
		{"500 kB/s and 50/s of 64 KiB reads", 500000, 50, REQ_OP_READ, 65536},
		{"500 kB/s and 3/s of 64 KiB reads", 500000, 3, REQ_OP_READ, 65536},
		{"64 KiB/s of 1 MiB discards", 65536, UINT_MAX, REQ_OP_DISCARD, 1 << 20},
	};
	for (const BucketCase &c : cases) {
		char body[96];
		const int rw = op_is_write(c.op);
		snprintf(body, sizeof(body), "%s=%s %s=%s", rw ? "wbps" : "rbps",
			 c.bps == U64_MAX ? "max" : std::to_string(c.bps).c_str(), rw ? "wiops" : "riops",
			 c.iops == UINT_MAX ? "max" : std::to_string(c.iops).c_str());
		ASSERT_EQ(set(g, body), 0) << c.name;
		struct throtl_grp *tg = tg_of(g);
		struct bio *bio = charged_bio(disk, &cg_blkcg(g)->css, c.op, c.size);
		const unsigned int charge = c.op == REQ_OP_DISCARD ? 512 : c.size;
		const unsigned long start = jiffies;
		u64 bytes = 0, ios = 0;
		unsigned long t = 0;

		while ((t = jiffies - start) < 5 * HZ) {
			unsigned long wait = 0;
			int waits = 0;
			/* A bio waits what it is told, at most twice (both limits). */
			while (!tg_may_dispatch(tg, bio, &wait)) {
				ASSERT_GT(wait, 0u) << c.name;
				jiffies += wait;
				ASSERT_LT(++waits, 3) << c.name << " at " << jiffies - start;
			}
			throtl_charge_bio(tg, bio);
			throtl_trim_slice(tg, rw);
			bytes += charge;
			ios++;
			t = jiffies - start;
			if (c.bps != U64_MAX)
				ASSERT_LE(bytes, model_bytes(c.bps, t) + (c.size > model_bytes(c.bps, 0) ? charge : 0))
					<< c.name << " at " << t;
			if (c.iops != UINT_MAX)
				ASSERT_LE(ios, model_ios(c.iops, t)) << c.name << " at " << t;
		}
		/* Over 5 s the stream got its limit, give or take a bio. */
		if (c.bps != U64_MAX && (c.iops == UINT_MAX || (u64)c.iops * charge > c.bps)) {
			EXPECT_GE(bytes + charge, c.bps * 5 * 99 / 100) << c.name;
			EXPECT_LE(bytes, c.bps * 5 * 101 / 100 + charge) << c.name;
		} else {
			EXPECT_GE(ios + 1, (u64)c.iops * 5 * 99 / 100) << c.name;
			EXPECT_LE(ios, (u64)c.iops * 5 * 101 / 100 + 1) << c.name;
		}
		free_bio(bio);
		ASSERT_EQ(set(g, "rbps=max wbps=max riops=max wiops=max"), 0);
	}
}

TEST(ThrottleAllowance, BytesAreExactAndSaturate)
{
	struct Case {
		u64 bps;
		unsigned long elapsed;
		u64 want;
	};
	const Case cases[] = {
		{1048576, 25, 104857},
		{1048576, 250, 1048576},
		{10485760, 1, 41943},
		{U64_MAX / 2, 250, U64_MAX / 2},
		/* Past 62 bits of product over HZ: all ones. */
		{U64_MAX / 2, 1000, U64_MAX},
		{1ull << 62, 250, 1ull << 62},
		{(1ull << 62) + 12345, 249, (u64)(((unsigned __int128)((1ull << 62) + 12345) * 249) / 250)},
		{0, 100, 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(calculate_bytes_allowed(c.bps, c.elapsed), c.want) << c.bps << " over " << c.elapsed;
	EXPECT_EQ(calculate_io_allowed(100, 25), 10u);
	EXPECT_EQ(calculate_io_allowed(UINT_MAX, 1000), UINT_MAX);
}

} // namespace
