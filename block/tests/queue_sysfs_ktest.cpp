// The queue directory's dispatch and visibility, independent access
// ranges, the backing device's limits, the scheduler's "iosched"
// directory, its sort-tree helpers and the per-process records it may
// keep in I/O contexts.
#include <korvu/backing-dev.h>
#include <korvu/blk-mq.h>
#include <korvu/blkdev.h>
#include <korvu/completion.h>
#include <korvu/cpumask.h>
#include <korvu/elevator.h>
#include <korvu/err.h>
#include <korvu/iocontext.h>
#include <korvu/kobject.h>
#include <korvu/kstrtox.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/random.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>
#include <korvu/workqueue.h>

#include "../../drivers/block/testblk.h"
#include "../blk.h"

namespace queue_sysfs_ktest {
namespace {

// Builds a disk with one hardware queue and inline completion, names it and adds it. Failures come
// back as an ERR_PTR, so callers test with IS_ERR and not for null; an add that fails for whatever
// reason reads as -EIO, after the half-made disk is destroyed here. On success the caller owns the
// disk and ends with testblk_destroy.
struct testblk *added_disk(const char *name, sector_t sectors)
{
	struct testblk_config cfg = {};
	cfg.nr_hw_queues = 1;
	cfg.nr_sectors = sectors;
	cfg.completion = TESTBLK_COMPLETE_INLINE;
	struct testblk *tb = testblk_create(&cfg);
	if (IS_ERR(tb))
		return tb;
	// The name has to be in place before device_add_disk, which registers the disk under it.
	strscpy(tb->disk->disk_name, name, sizeof(tb->disk->disk_name));
	if (device_add_disk(nullptr, tb->disk, nullptr)) {
		testblk_destroy(tb);
		return static_cast<struct testblk *>(ERR_PTR(-EIO));
	}
	return tb;
}

/* The queue directory's attribute of that name, from its groups. */
struct attribute *queue_attr(struct gendisk *disk, const char *name, int *group)
{
	// Both the group array and each group's attrs end in a null pointer, which is what stops the
	// two loops. The first match wins; with no match, *group keeps the value the caller gave it.
	const struct attribute_group *const *groups = get_ktype(&disk->queue_kobj)->default_groups;
	for (int g = 0; groups[g]; g++)
		for (int i = 0; groups[g]->attrs[i]; i++)
			if (!strcmp(groups[g]->attrs[i]->name, name)) {
				if (group)
					*group = g;
				return groups[g]->attrs[i];
			}
	return nullptr;
}

// One set of ranges to offer and the outcome. The want array is read for accepted sets alone and
// lists the ranges in ascending order, whatever the order of r.
struct ia_case {
	const char *what;
	unsigned int n;
	sector_t r[3][2]; /* sector, nr_sectors, in slot order given */
	bool accepted;
	sector_t want[3][2];
};

} // namespace

KTEST(disks, independent_access_ranges_are_ordered_and_checked)
{
	struct testblk *tb = added_disk("ktiar", 200);
	KTEST_ASSERT(t, !IS_ERR(tb));
	struct gendisk *disk = tb->disk;
	// The disk has 200 sectors and the sorted ranges must tile them exactly. "three shuffled"
	// passes since 0+60=60, 60+90=150 and 150+50=200. "hole" ends its first range at 50 while the
	// next starts at 100; "overlap" reaches 120, past 100; "short of the capacity" stops at 150.
	static const ia_case cases[] = {
		{"in order", 2, {{0, 100}, {100, 100}}, true, {{0, 100}, {100, 100}}},
		{"reversed", 2, {{100, 100}, {0, 100}}, true, {{0, 100}, {100, 100}}},
		{"three shuffled", 3, {{150, 50}, {0, 60}, {60, 90}}, true, {{0, 60}, {60, 90}, {150, 50}}},
		{"hole", 2, {{0, 50}, {100, 100}}, false, {}},
		{"overlap", 2, {{0, 120}, {100, 100}}, false, {}},
		{"short of the capacity", 2, {{0, 100}, {100, 50}}, false, {}},
		{"past the capacity", 1, {{0, 201}}, false, {}},
		{"not from sector 0", 1, {{1, 199}}, false, {}},
	};
	for (const ia_case &c : cases) {
		/* From no set, so that no case repeats the one before. */
		disk_set_independent_access_ranges(disk, nullptr);
		// The set is handed over to disk_set_independent_access_ranges below, whether it is
		// installed or refused, so the test itself frees none of them.
		struct blk_independent_access_ranges *iars = disk_alloc_independent_access_ranges(disk, (int)c.n);
		KTEST_ASSERT(t, iars);
		for (unsigned int i = 0; i < c.n; i++) {
			iars->ia_range[i].sector = c.r[i][0];
			iars->ia_range[i].nr_sectors = c.r[i][1];
		}
		disk_set_independent_access_ranges(disk, iars);
		if (!c.accepted) {
			// The disk was cleared at the top of the loop, so null here means this set was
			// refused, not that an older one was kept.
			KTEST_EXPECT(t, disk->ia_ranges == nullptr);
			continue;
		}
		// The very record passed in is installed and sorted in place, which is why slot i can be
		// compared with want[i] from here on.
		KTEST_ASSERT(t, disk->ia_ranges == iars);
		KTEST_EXPECT(t, iars->sysfs_registered);
		KTEST_EXPECT(t, iars->kobj.parent == &disk->queue_kobj);
		KTEST_EXPECT_STREQ(t, kobject_name(&iars->kobj), "independent_access_ranges");
		// The attributes are taken by position, start sector first and length second; reordering
		// them in the range type's group would swap the two comparisons below.
		const struct kobj_type *kt = get_ktype(&iars->ia_range[0].kobj);
		struct attribute *sector_attr = kt->default_groups[0]->attrs[0];
		struct attribute *nr_attr = kt->default_groups[0]->attrs[1];
		char buf[64];
		for (unsigned int i = 0; i < c.n; i++) {
			struct blk_independent_access_range *iar = &iars->ia_range[i];
			char name[8];
			snprintf(name, sizeof(name), "%u", i);
			KTEST_EXPECT_STREQ(t, kobject_name(&iar->kobj), name);
			KTEST_EXPECT_EQ(t, iar->sector, c.want[i][0]);
			KTEST_EXPECT_EQ(t, iar->nr_sectors, c.want[i][1]);
			char want[32];
			// Calls the show operation directly, without opening a sysfs file. A 64-bit number has
			// at most 20 digits, so the 64-byte buffer has room for it with newline and
			// terminator.
			kt->sysfs_ops->show(&iar->kobj, sector_attr, buf);
			snprintf(want, sizeof(want), "%llu\n", (unsigned long long)c.want[i][0]);
			KTEST_EXPECT_STREQ(t, buf, want);
			kt->sysfs_ops->show(&iar->kobj, nr_attr, buf);
			snprintf(want, sizeof(want), "%llu\n", (unsigned long long)c.want[i][1]);
			KTEST_EXPECT_STREQ(t, buf, want);
		}
	}

	/* An identical set leaves the installed one in place. */
	struct blk_independent_access_ranges *a = disk_alloc_independent_access_ranges(disk, 2);
	KTEST_ASSERT(t, a);
	// Assigning a whole range resets its embedded kobject as well, so this has to happen before
	// the set is installed and its kobjects are in use.
	a->ia_range[0] = {{}, 0, 100};
	a->ia_range[1] = {{}, 100, 100};
	disk_set_independent_access_ranges(disk, a);
	KTEST_ASSERT(t, disk->ia_ranges == a);
	struct blk_independent_access_ranges *same = disk_alloc_independent_access_ranges(disk, 2);
	KTEST_ASSERT(t, same);
	// The same two ranges in the opposite slot order: they equal the installed set only once
	// sorted, so the comparison has to come after the sort.
	same->ia_range[0] = {{}, 100, 100};
	same->ia_range[1] = {{}, 0, 100};
	disk_set_independent_access_ranges(disk, same);
	KTEST_EXPECT(t, disk->ia_ranges == a);
	KTEST_EXPECT(t, a->kobj.state_in_sysfs);
	// Clearing the set also gives up the directory name, which the next step needs to be free.
	disk_set_independent_access_ranges(disk, nullptr);
	KTEST_EXPECT(t, disk->ia_ranges == nullptr);

	/* A set whose directory cannot be made is dropped, and the disk is
	 * left without one. */
	struct kobject *squatter = kobject_create_and_add("independent_access_ranges", &disk->queue_kobj);
	KTEST_ASSERT(t, squatter);
	struct blk_independent_access_ranges *b = disk_alloc_independent_access_ranges(disk, 1);
	KTEST_ASSERT(t, b);
	// The start sector is left at 0 from allocation, so the range covers 0 to 200 and passes the
	// range checks. What fails is adding the directory, as the name is taken.
	b->ia_range[0].nr_sectors = 200;
	disk_set_independent_access_ranges(disk, b);
	KTEST_EXPECT(t, disk->ia_ranges == nullptr);
	{
		// sysfs_dir_lock is the outer lock and sysfs_lock the inner one. The block lets go of both
		// before the teardown below. With no set installed, the unregister call has to cope with a
		// null ia_ranges.
		Guard<struct mutex> dir(&disk->queue->sysfs_dir_lock);
		Guard<struct mutex> g(&disk->queue->sysfs_lock);
		disk_unregister_independent_access_ranges(disk);
	}
	KTEST_EXPECT(t, disk->ia_ranges == nullptr);
	// Drops the creator's reference, which takes the directory out from under the queue's kobject
	// before the disk goes.
	kobject_put(squatter);

	/* Counts that overflow the record are refused. */
	KTEST_EXPECT(t, disk_alloc_independent_access_ranges(disk, -1) == nullptr);
	// INT_MAX is a positive count, so it is the size of the record that rules it out, not the
	// sign.
	KTEST_EXPECT(t, disk_alloc_independent_access_ranges(disk, INT_MAX) == nullptr);
	testblk_destroy(tb);
}

KTEST(disks, ranges_of_an_unregistered_queue_wait_for_its_directory)
{
	// Built by hand and not with added_disk, because the ranges must be set while the queue has no
	// directory yet.
	struct testblk_config cfg = {};
	cfg.nr_hw_queues = 1;
	cfg.nr_sectors = 64;
	struct testblk *tb = testblk_create(&cfg);
	KTEST_ASSERT(t, !IS_ERR(tb));
	struct gendisk *disk = tb->disk;
	struct blk_independent_access_ranges *iars = disk_alloc_independent_access_ranges(disk, 1);
	KTEST_ASSERT(t, iars);
	iars->ia_range[0].nr_sectors = 64;
	disk_set_independent_access_ranges(disk, iars);
	// The set is checked against the capacity and installed straight away; only its sysfs part
	// waits, as the next check shows.
	KTEST_ASSERT(t, disk->ia_ranges == iars);
	KTEST_EXPECT(t, !iars->sysfs_registered);
	strscpy(disk->disk_name, "ktiarlate", sizeof(disk->disk_name));
	KTEST_ASSERT_EQ(t, device_add_disk(nullptr, disk, nullptr), 0);
	/* Registering the queue shows the set given before. */
	KTEST_EXPECT(t, iars->sysfs_registered);
	KTEST_EXPECT(t, iars->kobj.state_in_sysfs);

	/* Taking the directory away twice is harmless. */
	blk_unregister_queue(disk);
	KTEST_EXPECT(t, !disk->queue_kobj.state_in_sysfs);
	KTEST_EXPECT(t, !disk->queue->mq_kobj->state_in_sysfs);
	KTEST_EXPECT(t, !disk->queue->mq_sysfs_init_done);
	KTEST_EXPECT(t, disk->ia_ranges == nullptr);
	blk_unregister_queue(disk);
	KTEST_EXPECT(t, !blk_queue_registered(disk->queue));
	testblk_destroy(tb);
}

KTEST(disks, queue_files_dispatch_and_visibility)
{
	struct testblk *tb = added_disk("ktqattr", 64);
	KTEST_ASSERT(t, !IS_ERR(tb));
	struct gendisk *disk = tb->disk;
	struct kobject *kobj = &disk->queue_kobj;
	// Show operations are written for a whole sysfs page, so they are given one.
	char *page = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, page);

	/* A read-only file refuses a store with -EIO; a limit store goes
	 * through validation and leaves the live limits alone on failure. */
	struct attribute *lbs = queue_attr(disk, "logical_block_size", nullptr);
	KTEST_ASSERT(t, lbs);
	// 4096 would be a sensible block size, so the refusal comes from the missing store operation
	// and not from the value.
	KTEST_EXPECT_EQ(t, queue_attr_store(kobj, lbs, "4096", 4), (ssize_t)-EIO);
	KTEST_EXPECT_EQ(t, queue_attr_show(kobj, lbs, page), (ssize_t)4);
	KTEST_EXPECT_STREQ(t, page, "512\n");
	struct attribute *msk = queue_attr(disk, "max_sectors_kb", nullptr);
	unsigned int before = disk->queue->limits.max_sectors;
	// 2 KiB is 4 sectors, half of a 4 KiB page, and is refused; the next check makes sure that
	// nothing was committed on the way.
	KTEST_EXPECT_EQ(t, queue_attr_store(kobj, msk, "2", 1), (ssize_t)-EINVAL);
	KTEST_EXPECT_EQ(t, disk->queue->limits.max_sectors, before);
	// The file counts in KiB and the limit in 512-byte sectors: 16 KiB becomes 32 sectors, and on
	// the backing device 32 / 8 = 4 pages of 4 KiB.
	KTEST_EXPECT_EQ(t, queue_attr_store(kobj, msk, "16", 2), (ssize_t)2);
	KTEST_EXPECT_EQ(t, disk->queue->limits.max_sectors, 32u);
	/* The commit carries the largest I/O to the backing device. */
	KTEST_EXPECT_EQ(t, disk->bdi->io_pages, 4ul);
	// Zero withdraws the user's limit, so max_sectors returns to the value it had before the first
	// store.
	KTEST_EXPECT_EQ(t, queue_attr_store(kobj, msk, "0", 1), (ssize_t)1);
	KTEST_EXPECT_EQ(t, disk->queue->limits.max_sectors, before);

	/* Visibility: the zone limits only on zoned queues, the multi-queue
	 * group only on multi-queue queues, "io_timeout" only with a
	 * time-out handler. */
	int group = -1;
	struct attribute *open_zones = queue_attr(disk, "max_open_zones", &group);
	KTEST_EXPECT_EQ(t, group, 0);
	KTEST_EXPECT_EQ(t, queue_attr_visible(kobj, open_zones, 0), (umode_t)0);
	// The flag is flipped directly in the live limits, since visibility is worked out from them at
	// each call. It is cleared again so that the rest of the test sees an ordinary queue.
	disk->queue->limits.features |= QUEUE_FEAT_ZONED;
	KTEST_EXPECT_EQ(t, queue_attr_visible(kobj, open_zones, 0), (umode_t)0444);
	disk->queue->limits.features &= ~QUEUE_FEAT_ZONED;
	KTEST_EXPECT_EQ(t, queue_attr_visible(kobj, lbs, 0), (umode_t)0444);

	static const char *const mq_names[] = {"nr_requests", "scheduler", "rq_affinity", "io_timeout", "wbt_lat_usec"};
	const struct blk_mq_ops *saved = disk->queue->mq_ops;
	// The queue holds a pointer to a const table, so the handler is removed in a copy. The copy
	// lives on this stack and must not stay installed beyond the loop.
	struct blk_mq_ops no_timeout = *saved;
	no_timeout.timeout = nullptr;
	for (const char *name : mq_names) {
		struct attribute *attr = queue_attr(disk, name, &group);
		KTEST_ASSERT(t, attr);
		KTEST_EXPECT_EQ(t, group, 1);
		// Each attribute is asked for three times: with the full table, without a time-out
		// handler, and without a table at all, which stands for a queue that is not multi-queue.
		KTEST_EXPECT_EQ(t, blk_mq_queue_attr_visible(kobj, attr, 0), attr->mode);
		disk->queue->mq_ops = &no_timeout;
		KTEST_EXPECT_EQ(t, blk_mq_queue_attr_visible(kobj, attr, 0),
				!strcmp(name, "io_timeout") ? (umode_t)0 : attr->mode);
		disk->queue->mq_ops = nullptr;
		KTEST_EXPECT_EQ(t, blk_mq_queue_attr_visible(kobj, attr, 0), (umode_t)0);
		// The real table must be back before the next round's first check and before
		// testblk_destroy works on the queue.
		disk->queue->mq_ops = saved;
	}
	kfree(page);
	testblk_destroy(tb);
}

namespace {

/* Every hardware queue with contexts has its directory under "mq", with
 * one "cpu%u" per context; the CPU lists of all of them together name
 * each possible CPU once. */
void expect_mq_directories(struct ktest *t, struct request_queue *q)
{
	struct blk_mq_hw_ctx *hctx;
	unsigned int i, j, cpus = 0;
	// The first page receives what the show operation writes, the second holds the text built here
	// to compare it with.
	char *page = static_cast<char *>(kmalloc(2 * PAGE_SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, page);
	char *want = page + PAGE_SIZE;
	// Found by its position in the group; the name check that follows catches a reordering before
	// the contents are compared.
	struct attribute *cpu_list = get_ktype(&q->hctx_table[0]->kobj)->default_groups[0]->attrs[2];
	KTEST_EXPECT_STREQ(t, cpu_list->name, "cpu_list");
	queue_for_each_hw_ctx(q, hctx, i) {
		// More hardware queues than CPUs leave some without contexts: with 2 queues and 1 possible
		// CPU, one queue has no directory.
		if (!hctx->nr_ctx) {
			KTEST_EXPECT(t, !hctx->kobj.state_in_sysfs);
			continue;
		}
		char name[16];
		snprintf(name, sizeof(name), "%u", hctx->queue_num);
		KTEST_EXPECT(t, hctx->kobj.state_in_sysfs);
		KTEST_EXPECT(t, hctx->kobj.parent == q->mq_kobj);
		KTEST_EXPECT_STREQ(t, kobject_name(&hctx->kobj), name);
		struct blk_mq_ctx *ctx;
		size_t len = 0;
		hctx_for_each_ctx(hctx, ctx, j) {
			snprintf(name, sizeof(name), "cpu%u", ctx->cpu);
			KTEST_EXPECT(t, ctx->kobj.state_in_sysfs && ctx->kobj.parent == &hctx->kobj);
			KTEST_EXPECT_STREQ(t, kobject_name(&ctx->kobj), name);
		}
		unsigned int cpu;
		for_each_cpu(cpu, hctx->cpumask) {
			// The separator goes in front of each number but the first, so CPUs 0 and 2 give "0,
			// 2". The newline is added after the loop, and len does not count it, hence the strlen
			// below.
			len += (size_t)snprintf(want + len, PAGE_SIZE - len, len ? ", %u" : "%u", cpu);
			cpus++;
		}
		snprintf(want + len, PAGE_SIZE - len, "\n");
		KTEST_EXPECT_EQ(t, blk_mq_hw_sysfs_show(&hctx->kobj, cpu_list, page), (ssize_t)strlen(want));
		KTEST_EXPECT_STREQ(t, page, want);
	}
	// A CPU missing from the masks lowers the total and one that sits in two of them raises it.
	KTEST_EXPECT_EQ(t, cpus, num_possible_cpus());
	kfree(page);
}

} // namespace

KTEST(disks, mq_directories_follow_the_hardware_queue_count)
{
	struct testblk_config cfg = {};
	cfg.nr_hw_queues = 2;
	cfg.nr_sectors = 64;
	struct testblk *tb = testblk_create(&cfg);
	KTEST_ASSERT(t, !IS_ERR(tb));
	strscpy(tb->disk->disk_name, "ktmq", sizeof(tb->disk->disk_name));
	KTEST_ASSERT_EQ(t, device_add_disk(nullptr, tb->disk, nullptr), 0);
	struct request_queue *q = tb->disk->queue;
	KTEST_EXPECT(t, q->mq_sysfs_init_done);
	KTEST_EXPECT(t, q->mq_kobj->state_in_sysfs);
	KTEST_EXPECT_STREQ(t, kobject_name(q->mq_kobj), "mq");
	KTEST_EXPECT_EQ(t, q->nr_hw_queues, 2u);
	expect_mq_directories(t, q);
	/* Fewer queues, then more again: the directories follow. */
	static const int counts[] = {1, 2, 1};
	for (int n : counts) {
		// The count is changed on the tag set, not on the queue, so the check of nr_hw_queues
		// confirms that the change reached this queue before its directories are walked.
		blk_mq_update_nr_hw_queues(&tb->set, n);
		KTEST_EXPECT_EQ(t, q->nr_hw_queues, (unsigned int)n);
		expect_mq_directories(t, q);
	}
	testblk_destroy(tb);
}

KTEST(disks, backing_device_limits_follow_the_queue_without_lowering_read_ahead)
{
	// ra and the two wanted values are in 4 KiB pages, io_opt in bytes, max_sectors in 512-byte
	// sectors. Read-ahead becomes the largest of its old value, twice io_opt and 32 pages: 1 MiB
	// gives 512, which beats 16 but not 1024. I/O pages are max_sectors / 8 rounded down, so 255
	// gives 31 and 7 gives 0.
	static const struct {
		unsigned long ra;
		unsigned int io_opt, max_sectors;
		unsigned long want_ra, want_io_pages;
	} cases[] = {
		{0, 0, 255, 32, 31},
		{8, 0, 2560, 32, 320},
		{64, 0, 8, 64, 1},
		{16, 1 << 20, 2048, 512, 256},
		{1024, 1 << 20, 2048, 1024, 256},
		{32, 4096, 7, 32, 0},
	};
	struct backing_dev_info *bdi = bdi_alloc(NUMA_NO_NODE);
	KTEST_ASSERT(t, bdi);
	for (const auto &c : cases) {
		struct queue_limits lim = {};
		lim.io_opt = c.io_opt;
		lim.max_sectors = c.max_sectors;
		// ra_pages is an input as well as a result, so each case sets its starting value anew.
		bdi->ra_pages = c.ra;
		blk_apply_bdi_limits(bdi, &lim);
		KTEST_EXPECT_EQ(t, bdi->ra_pages, c.want_ra);
		KTEST_EXPECT_EQ(t, bdi->io_pages, c.want_io_pages);
	}
	bdi_put(bdi);

	/* An added disk's backing device is registered by its numbers and
	 * gone again when the disk is. */
	struct testblk *tb = added_disk("ktbdi", 64);
	KTEST_ASSERT(t, !IS_ERR(tb));
	char want[32];
	snprintf(want, sizeof(want), "%u:%u", (unsigned int)tb->disk->major, (unsigned int)tb->disk->first_minor);
	KTEST_EXPECT_STREQ(t, bdi_dev_name(tb->disk->bdi), want);
	KTEST_EXPECT(t, tb->disk->bdi->owner == disk_to_dev(tb->disk));
	// A lower bound and not an exact value, since a larger optimal I/O size on the disk would
	// raise it.
	KTEST_EXPECT_GE(t, tb->disk->bdi->ra_pages, 32ul);
	// Deleting the disk unregisters the backing device but does not free it; the disk still points
	// at it, so its name can be asked for until testblk_destroy.
	del_gendisk(tb->disk);
	KTEST_EXPECT_STREQ(t, bdi_dev_name(tb->disk->bdi), "(unknown)");
	testblk_destroy(tb);
}

namespace {

/* A scheduler that keeps one record per process and queue, and shows
 * two files: one to read, one to write. */
struct kt_icq {
	// The block layer allocates icq_size bytes and handles them as an io_cq, so this member stays
	// first; the callbacks get back to the outer record with container_of.
	struct io_cq icq;
	// Set to 42 by ks_init_icq and tested by ks_exit_icq, so an exit counts only for a record that
	// was initialised and is still intact.
	int cookie;
};

// Raised by whichever task makes or ends a record, hence atomic. They outlive a single test, so
// the test that reads them zeroes them first.
atomic_t icq_inits, icq_exits;

// The scheduler's data for one queue: a plain first-in, first-out list of requests. The lock
// guards the list; knob is read and written without it.
struct ktsched {
	spinlock_t lock;
	struct list_head list;
	int knob;
};

// Valid only while a scheduler is attached, as q->elevator is followed without a check.
struct ktsched *sched_of(struct request_queue *q) { return static_cast<struct ktsched *>(q->elevator->elevator_data); }

int ks_init(struct request_queue *q, struct elevator_type *e)
{
	struct elevator_queue *eq = elevator_alloc(q, e);
	if (!eq)
		return -ENOMEM;
	auto *s = static_cast<struct ktsched *>(kzalloc(sizeof(struct ktsched), GFP_KERNEL));
	if (!s) {
		// elevator_alloc returned a counted object, so it is given up by dropping its reference
		// and not with kfree.
		kobject_put(&eq->kobj);
		return -ENOMEM;
	}
	spin_lock_init(&s->lock);
	INIT_LIST_HEAD(&s->list);
	s->knob = 7;
	eq->elevator_data = s;
	// Attached last, once the lock, list and knob are ready, because sched_of reaches them through
	// q->elevator.
	q->elevator = eq;
	return 0;
}

// Frees the scheduler's own data alone; the elevator_queue is a counted kobject and is not freed
// here.
void ks_exit(struct elevator_queue *eq) { kfree(eq->elevator_data); }

void ks_insert(struct blk_mq_hw_ctx *hctx, struct list_head *list, blk_insert_t flags)
{
	struct ktsched *s = sched_of(hctx->queue);
	Guard<spinlock_t> g(&s->lock);
	// Appends the batch in its order and leaves the caller's list empty and reusable. The flags
	// are ignored, so a request to insert at the head still goes to the tail.
	list_splice_tail_init(list, &s->list);
}

struct request *ks_dispatch(struct blk_mq_hw_ctx *hctx)
{
	struct ktsched *s = sched_of(hctx->queue);
	Guard<spinlock_t> g(&s->lock);
	if (list_empty(&s->list))
		return nullptr;
	// Hands out the oldest request, one per call. It is unlinked with list_del_init so that its
	// queuelist is a valid empty node for whoever queues it next.
	struct request *rq = list_first_entry(&s->list, struct request, queuelist);
	list_del_init(&rq->queuelist);
	return rq;
}

// Looks at the list without the lock, hence the careful variant. The answer may be out of date at
// once, which does no harm because ks_dispatch looks again under the lock.
bool ks_has_work(struct blk_mq_hw_ctx *hctx) { return !list_empty_careful(&sched_of(hctx->queue)->list); }
// No per-request state is kept, so there is nothing to undo.
void ks_finish(struct request *rq) {}

void ks_init_icq(struct io_cq *icq)
{
	container_of(icq, struct kt_icq, icq)->cookie = 42;
	atomic_inc(&icq_inits);
}

void ks_exit_icq(struct io_cq *icq)
{
	if (container_of(icq, struct kt_icq, icq)->cookie == 42)
		atomic_inc(&icq_exits);
}

ssize_t knob_show(struct elevator_queue *e, char *page)
{
	return sprintf(page, "%d\n", static_cast<struct ktsched *>(e->elevator_data)->knob);
}

ssize_t knob_store(struct elevator_queue *e, const char *page, size_t count)
{
	// Text without a leading number parses as 0, and the full count is returned either way, so
	// this store does not report an error.
	static_cast<struct ktsched *>(e->elevator_data)->knob = (int)simple_strtol(page, nullptr, 10);
	return (ssize_t)count;
}

// Each entry lacks one operation on purpose, to reach the -EIO paths in both directions. The test
// uses them by index, and the empty entry ends the table.
struct elv_fs_entry ks_attrs[] = {
	{{"knob", 0444}, knob_show, nullptr},
	{{"poke", 0200}, nullptr, knob_store},
	{},
};

// A non-zero icq_size makes elv_register create a slab cache for the records. The object is shared
// by two tests, so each has to unregister it before it ends.
struct elevator_type ks_type = {
	.ops =
		{
			.init_sched = ks_init,
			.exit_sched = ks_exit,
			.finish_request = ks_finish,
			.insert_requests = ks_insert,
			.dispatch_request = ks_dispatch,
			.has_work = ks_has_work,
			.init_icq = ks_init_icq,
			.exit_icq = ks_exit_icq,
		},
	.icq_size = sizeof(struct kt_icq),
	.icq_align = __alignof__(struct kt_icq),
	.elevator_attrs = ks_attrs,
	.elevator_name = "ktsched",
};

// Follows the two steps of a write to the "scheduler" file: the module load runs before sysfs_lock
// is taken, the switch under it. Returns the bytes consumed, so 7 for "ktsched", or a negative
// error.
ssize_t write_sched(struct gendisk *d, const char *text)
{
	int ret = elv_iosched_load_module(d, text, strlen(text));
	if (ret)
		return ret;
	Guard<struct mutex> g(&d->queue->sysfs_lock);
	return elv_iosched_store(d, text, strlen(text));
}

// Lives on the test's stack, so the test must wait for done before it returns.
struct icq_thread {
	struct request_queue *q;
	struct io_cq *icq;
	struct completion done;
};

/* A short-lived task that takes a record and exits. */
int icq_thread_fn(void *data)
{
	auto *it = static_cast<struct icq_thread *>(data);
	it->icq = ioc_find_get_icq(it->q);
	// The lookup took a reference on the I/O context. Once it is dropped, the task's own reference
	// keeps the record until the task exits.
	if (it->icq)
		put_io_context(it->icq->ioc);
	// The last use of the shared structure: after this the waiter may go on and its stack frame
	// may disappear.
	complete(&it->done);
	return 0;
}

} // namespace

KTEST(elevator, iosched_directory_and_per_process_records)
{
	atomic_set(&icq_inits, 0);
	atomic_set(&icq_exits, 0);
	KTEST_ASSERT_EQ(t, elv_register(&ks_type), 0);
	KTEST_EXPECT(t, ks_type.icq_cache != nullptr);
	KTEST_EXPECT_STREQ(t, ks_type.icq_cache_name, "ktsched_io_cq");
	struct testblk *tb = added_disk("ktioc", 64);
	KTEST_ASSERT(t, !IS_ERR(tb));
	struct gendisk *disk = tb->disk;
	struct request_queue *q = disk->queue;
	KTEST_ASSERT_EQ(t, write_sched(disk, "ktsched"), (ssize_t)7);
	KTEST_ASSERT(t, q->elevator);

	/* The directory sits under "queue" with the scheduler's files; a
	 * file without the operation asked for gives -EIO. */
	struct elevator_queue *eq = q->elevator;
	KTEST_EXPECT(t, eq->kobj.state_in_sysfs);
	KTEST_EXPECT(t, eq->kobj.parent == &disk->queue_kobj);
	KTEST_EXPECT_STREQ(t, kobject_name(&eq->kobj), "iosched");
	char page[32];
	// The returned lengths include the newline: "7" gives 2 bytes and, after the store through
	// "poke", "11" gives 3.
	KTEST_EXPECT_EQ(t, elv_attr_show(&eq->kobj, &ks_attrs[0].attr, page), (ssize_t)2);
	KTEST_EXPECT_STREQ(t, page, "7\n");
	KTEST_EXPECT_EQ(t, elv_attr_store(&eq->kobj, &ks_attrs[1].attr, "11", 2), (ssize_t)2);
	KTEST_EXPECT_EQ(t, elv_attr_show(&eq->kobj, &ks_attrs[0].attr, page), (ssize_t)3);
	KTEST_EXPECT_STREQ(t, page, "11\n");
	KTEST_EXPECT_EQ(t, elv_attr_show(&eq->kobj, &ks_attrs[1].attr, page), (ssize_t)-EIO);
	KTEST_EXPECT_EQ(t, elv_attr_store(&eq->kobj, &ks_attrs[0].attr, "1", 1), (ssize_t)-EIO);

	/* The current task's record: made once, found again. */
	struct io_cq *icq = ioc_find_get_icq(q);
	KTEST_ASSERT(t, icq);
	KTEST_EXPECT(t, icq->q == q);
	KTEST_EXPECT(t, icq->ioc == current->io_context);
	KTEST_EXPECT_EQ(t, atomic_read(&icq_inits), 1);
	struct io_cq *again = ioc_find_get_icq(q);
	KTEST_EXPECT(t, again == icq);
	KTEST_EXPECT_EQ(t, atomic_read(&icq_inits), 1);
	{
		// ioc_lookup_icq must be called with queue_lock held. Unlike ioc_find_get_icq it takes no
		// reference, so it adds nothing to the puts below.
		Guard<spinlock_t, Irq> g(&q->queue_lock);
		KTEST_EXPECT(t, ioc_lookup_icq(q) == icq);
	}
	// Two puts for the two ioc_find_get_icq calls. The task still holds its own I/O context, so
	// the record stays alive for the checks further down.
	put_io_context(icq->ioc);
	put_io_context(icq->ioc);

	/* A task that exits runs its record's exit once; dropping the last
	 * reference with the record left frees it from the work item. */
	struct icq_thread it = {q, nullptr, {}};
	// Has to be ready before the thread starts, since the thread may complete it at once.
	init_completion(&it.done);
	struct task_struct *task = kthread_run(icq_thread_fn, &it, "kticq");
	KTEST_ASSERT(t, !IS_ERR(task));
	wait_for_completion(&it.done);
	// A different task has a different I/O context and so a record of its own. The pointer is
	// compared but not followed, as the record may be freed already.
	KTEST_ASSERT(t, it.icq && it.icq != icq);
	KTEST_EXPECT_EQ(t, atomic_read(&icq_inits), 2);
	// The thread signals done before it exits, and its record ends during the exit, so the count
	// is polled for up to 200 ticks.
	for (int i = 0; i < 200 && atomic_read(&icq_exits) < 1; i++)
		schedule_timeout_uninterruptible(1);
	KTEST_EXPECT_EQ(t, atomic_read(&icq_exits), 1);
	// Waits for the release work, so that the counts below see its final state: the record is off
	// the queue and was not exited a second time.
	flush_workqueue(system_power_efficient_wq);
	unsigned int on_queue = 0;
	{
		Guard<spinlock_t, Irq> g(&q->queue_lock);
		struct io_cq *pos;
		list_for_each_entry(pos, &q->icq_list, q_node)
			on_queue++;
	}
	// The record left over is the test task's own.
	KTEST_EXPECT_EQ(t, on_queue, 1u);
	KTEST_EXPECT_EQ(t, atomic_read(&icq_exits), 1);

	/* Switching the scheduler away destroys the queue's records, each
	 * exited once. */
	KTEST_ASSERT_EQ(t, write_sched(disk, "none"), (ssize_t)4);
	KTEST_EXPECT(t, list_empty(&q->icq_list));
	// Two records were made and two have been exited, one by the task's exit and one by the
	// switch.
	KTEST_EXPECT_EQ(t, atomic_read(&icq_exits), 2);
	KTEST_EXPECT(t, !q->elevator);
	KTEST_EXPECT(t, hlist_empty(&current->io_context->icq_list));
	testblk_destroy(tb);
	// Comes after the switch to "none" and the disk's end, when no queue uses the type and no
	// record is left in the cache about to be destroyed.
	elv_unregister(&ks_type);
	KTEST_EXPECT(t, ks_type.icq_cache == nullptr);
}

KTEST(elevator, a_second_type_of_one_name_leaves_no_cache)
{
	ktest_expect_warnings(t, 1); /* the second type of one name */
	KTEST_ASSERT_EQ(t, elv_register(&ks_type), 0);
	struct elevator_type twin = ks_type;
	// The copy carries the registered type's list links and cache pointer. Both are reset so that
	// the twin starts as a fresh type and a cache seen afterwards could only be its own.
	INIT_LIST_HEAD(&twin.list);
	twin.icq_cache = nullptr;
	KTEST_EXPECT_EQ(t, elv_register(&twin), -EBUSY);
	KTEST_EXPECT(t, twin.icq_cache == nullptr);
	struct elevator_type tiny = ks_type;
	// A name of its own, so that the refusal is due to the size and not to a duplicate name.
	tiny.elevator_name = "kttiny";
	tiny.icq_cache = nullptr;
	// One byte less than the generic record that every per-process record must contain.
	tiny.icq_size = sizeof(struct io_cq) - 1;
	KTEST_EXPECT_EQ(t, elv_register(&tiny), -EINVAL);
	elv_unregister(&ks_type);
}

KTEST(elevator, sort_tree_matches_a_sorted_model)
{
	// Each step picks one of 64 requests and toggles it, in or out, so over 2000 steps the tree
	// keeps growing and shrinking.
	constexpr int N = 64;
	struct request *rqs = static_cast<struct request *>(kcalloc(N, sizeof(struct request), GFP_KERNEL));
	KTEST_ASSERT(t, rqs);
	/* The model: requests in the tree, ordered by sector and then by
	 * the order they went in. */
	int model[N], n = 0;
	bool in[N] = {};
	struct rb_root root = RB_ROOT;
	// Zeroed memory does not count as an empty node, because an unlinked node is marked by
	// pointing at itself.
	for (int i = 0; i < N; i++)
		RB_CLEAR_NODE(&rqs[i].rb_node);
	for (int step = 0; step < 2000; step++) {
		int i = (int)(get_random_u32() % N);
		if (!in[i]) {
			/* Few distinct sectors, so that equal keys are common. */
			rqs[i].__sector = get_random_u32() % 16;
			elv_rb_add(&root, &rqs[i]);
			// Searches from the end and passes strictly larger sectors only, so a new request
			// lands behind its equals: with sectors 3, 5, 5, 9 another 5 goes to position 3.
			int pos = n;
			while (pos > 0 && rqs[model[pos - 1]].__sector > rqs[i].__sector)
				pos--;
			// The ranges overlap, hence memmove. Request i is not in the model, so n is below N
			// and the shifted tail still fits.
			memmove(&model[pos + 1], &model[pos], (size_t)(n - pos) * sizeof(int));
			model[pos] = i;
			n++;
			in[i] = true;
		} else {
			elv_rb_del(&root, &rqs[i]);
			// The removal must also mark the node as unlinked, not merely take it out of the tree.
			KTEST_EXPECT(t, RB_EMPTY_NODE(&rqs[i].rb_node));
			int pos = 0;
			// Ends without a bounds check because in[i] being true means that i is in the model.
			while (model[pos] != i)
				pos++;
			memmove(&model[pos], &model[pos + 1], (size_t)(n - pos - 1) * sizeof(int));
			n--;
			in[i] = false;
		}
		int k = 0;
		bool same = true;
		// k < n is tested before model[k] is read, so a tree with too many nodes does not lead
		// past the valid entries; k == n afterwards catches one with too few.
		for (struct rb_node *node = rb_first(&root); node; node = rb_next(node), k++)
			same = same && k < n && rb_entry(node, struct request, rb_node) == &rqs[model[k]];
		KTEST_ASSERT(t, same && k == n);
		for (int j = 0; j < n; j++) {
			struct request *r = &rqs[model[j]];
			// Both neighbours come from the tree order, so requests with equal sectors are told
			// apart here as well. The first has no former and the last no latter request.
			KTEST_ASSERT(t, elv_rb_former_request(nullptr, r) == (j ? &rqs[model[j - 1]] : nullptr));
			KTEST_ASSERT(t, elv_rb_latter_request(nullptr, r) == (j + 1 < n ? &rqs[model[j + 1]] : nullptr));
		}
		// Inserted sectors run from 0 to 15, so 16 is a sure miss. Among equal sectors any request
		// will do, so only the sector of the result is compared.
		for (sector_t s = 0; s < 17; s++) {
			struct request *found = elv_rb_find(&root, s);
			bool any = false;
			for (int j = 0; j < n; j++)
				any = any || rqs[model[j]].__sector == s;
			KTEST_ASSERT(t, any ? found && found->__sector == s : !found);
		}
	}
	kfree(rqs);
}

} // namespace queue_sysfs_ktest
