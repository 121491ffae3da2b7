// The journal on an external journal device, both memory disks: loading
// starts "zov2/<device>" and the statistics file; handles log blocks
// (one of them starting with the journal's magic) and a revoke; a copy of
// both disks taken right after the commit, as a crash would leave them,
// replays to exactly the committed blocks, the revoked one left alone;
// and destroying the journal checkpoints the blocks home and leaves an
// empty log.
#include <korvu/blkdev.h>
#include <korvu/buffer_head.h>
#include <korvu/byteorder.h>
#include <korvu/crc32.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_super.h>
#include <korvu/completion.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/pagemap.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <korvu/unaligned.h>
#include <korvu/vmalloc.h>
#include <korvu/writeback.h>
#include <korvu/zov2.h>

#include "../../../drivers/block/testblk.h"
#include "../../zid4/zid4.h"

namespace zov2_ktest {
namespace {

constexpr unsigned BS = 4096;
constexpr unsigned JBLOCKS = 1100; /* the superblock at block 1, the log from 2 */
constexpr unsigned FSBLOCKS = 512;
constexpr unsigned JSB = 1;

/* A whole-disk image, zeroed, in vmalloc space: as a static it would sit
 * in the test image's bss and every boot of that image would pay for it. */
struct image {
	size_t size;
	u8 *p;
	explicit image(size_t n) : size(n), p(static_cast<u8 *>(vzalloc(n))) {}
	~image() { vfree(p); }
	image(const image &) = delete;
	image &operator=(const image &) = delete;
};

struct disk {
	struct testblk *tb = nullptr;
	struct block_device *bdev = nullptr;
};

bool disk_open(struct ktest *t, struct disk *d, unsigned blocks, const u8 *image, unsigned bs = BS)
{
	struct testblk_config cfg = {};
	cfg.nr_sectors = (sector_t)blocks * (bs / 512);
	cfg.completion = TESTBLK_COMPLETE_SOFTIRQ;
	cfg.lim.logical_block_size = 512;
	d->tb = testblk_create(&cfg);
	if (IS_ERR(d->tb)) {
		KTEST_EXPECT(t, !IS_ERR(d->tb));
		d->tb = nullptr;
		return false;
	}
	d->bdev = d->tb->disk->part0;
	d->bdev->bd_mapping->host->i_blkbits = (u8)__builtin_ctz(bs);
	if (image)
		memcpy(d->tb->data, image, (size_t)blocks * bs);
	return true;
}

void disk_close(struct disk *d)
{
	if (d->tb) {
		sync_blockdev(d->bdev);
		truncate_inode_pages(d->bdev->bd_mapping, 0);
		testblk_destroy(d->tb);
	}
	d->tb = nullptr;
}

/* A version-2 journal superblock with checksums of version 3 and 64-bit
 * tags, as a journal device is made. */
void format_journal(u8 *dev, unsigned bs = BS)
{
	u8 *sb = dev + JSB * bs;
	memset(sb, 0, bs);
	put_unaligned_be32(ZOV2_MAGIC_NUMBER, sb);
	put_unaligned_be32(JBLK_SUPERBLOCK_V2, sb + 4);
	put_unaligned_be32(bs, sb + offsetof(struct journal_superblock_s, s_blocksize));
	put_unaligned_be32(JBLOCKS, sb + offsetof(struct journal_superblock_s, s_maxlen));
	put_unaligned_be32(JSB + 1, sb + offsetof(struct journal_superblock_s, s_first));
	put_unaligned_be32(1, sb + offsetof(struct journal_superblock_s, s_sequence));
	put_unaligned_be32(JFEAT_CSUM_V3 | JFEAT_64BIT, sb + offsetof(struct journal_superblock_s, s_feature_incompat));
	for (int i = 0; i < 16; i++)
		sb[offsetof(struct journal_superblock_s, s_uuid) + i] = (u8)(0x11 * i + 3);
	sb[offsetof(struct journal_superblock_s, s_checksum_type)] = JCSUM_TYPE_CRC32C;
	put_unaligned_be32(__crc32c_le(~0u, sb, 1024), sb + offsetof(struct journal_superblock_s, s_checksum));
}

void fill(u8 *p, u8 seed, bool magic)
{
	for (unsigned i = 0; i < BS; i++)
		p[i] = (u8)(seed + i * 13);
	if (magic)
		put_unaligned_be32(ZOV2_MAGIC_NUMBER, p);
}

/* Logs block nr with the contents fill(seed, magic) in one handle. */
int log_block(journal_t *j, struct disk *fs, sector_t nr, u8 seed, bool magic)
{
	handle_t *h = zov2_journal_start(j, 1);
	if (IS_ERR(h))
		return (int)PTR_ERR(h);
	struct buffer_head *bh = __bread_gfp(fs->bdev, nr, BS, 0);
	int err = bh ? zov2_journal_get_write_access(h, bh) : -EIO;
	if (!err) {
		lock_buffer(bh);
		fill((u8 *)bh->b_data, seed, magic);
		unlock_buffer(bh);
		err = zov2_journal_dirty_metadata(h, bh);
	}
	brelse(bh);
	int serr = zov2_journal_stop(h);
	return err ? err : serr;
}

bool home_is(struct disk *d, sector_t nr, u8 seed, bool magic)
{
	static u8 want[BS];
	fill(want, seed, magic);
	return memcmp(d->tb->data + nr * BS, want, BS) == 0;
}

KTEST(zov2, commits_replay_after_a_crash_and_checkpoint_home)
{
	static u8 zero[BS];
	image jbuf(JBLOCKS * BS), fbuf(FSBLOCKS * BS);
	KTEST_ASSERT(t, jbuf.p && fbuf.p);
	u8 *jimg = jbuf.p, *fimg = fbuf.p;
	format_journal(jimg);
	struct disk jd, fd;
	KTEST_ASSERT(t, disk_open(t, &jd, JBLOCKS, jimg));
	if (!disk_open(t, &fd, FSBLOCKS, fimg)) {
		disk_close(&jd);
		return;
	}
	journal_t *j = zov2_journal_init_dev(jd.bdev, fd.bdev, JSB, JBLOCKS, BS);
	KTEST_ASSERT(t, !IS_ERR(j));
	KTEST_ASSERT_EQ(t, zov2_journal_load(j), 0);
	KTEST_EXPECT(t, j->j_task != nullptr);
	if (j->j_task)
		KTEST_EXPECT(t, strncmp(j->j_task->comm, "zov2/", 5) == 0);
	KTEST_EXPECT(t, j->j_proc_entry != nullptr);
	KTEST_EXPECT_EQ(t, journal_tag_bytes(j), 16);

	/* The first transaction: blocks 100 and 101 (101 starts with the
	 * magic). */
	KTEST_EXPECT_EQ(t, log_block(j, &fd, 100, 1, false), 0);
	KTEST_EXPECT_EQ(t, log_block(j, &fd, 101, 2, true), 0);
	KTEST_EXPECT_EQ(t, zov2_journal_force_commit(j), 0);
	/* The second: block 102, revoked in the third. */
	KTEST_EXPECT_EQ(t, log_block(j, &fd, 102, 3, false), 0);
	KTEST_EXPECT_EQ(t, zov2_journal_force_commit(j), 0);
	handle_t *h = zov2__journal_start(j, 1, 0, 1, GFP_NOFS, 0, 0);
	KTEST_ASSERT(t, !IS_ERR(h));
	KTEST_EXPECT_EQ(t, zov2_journal_revoke(h, 102, nullptr), 0);
	KTEST_EXPECT_EQ(t, zov2_journal_stop(h), 0);
	KTEST_EXPECT_EQ(t, log_block(j, &fd, 103, 4, false), 0);
	KTEST_EXPECT_EQ(t, zov2_journal_force_commit(j), 0);
	/* A fresh log starts at the superblock's sequence plus one. */
	KTEST_EXPECT_EQ(t, j->j_commit_sequence, 4u);
	KTEST_EXPECT(t, zov2_has_incompat(j, JFEAT_REVOKE));

	/* What the journal device holds now is what a crash would leave;
	 * the committed blocks may or may not have reached home, so the
	 * crash copy has none of them. */
	memcpy(jimg, jd.tb->data, jbuf.size);
	memset(fimg, 0, fbuf.size);
	/* The superblock on the crash copy still marks the log as in use. */
	KTEST_EXPECT(t, get_unaligned_be32(jimg + JSB * BS + offsetof(struct journal_superblock_s, s_start)) != 0);

	/* Destroying checkpoints everything home and empties the log. */
	KTEST_EXPECT_EQ(t, zov2_journal_destroy(j), 0);
	sync_blockdev(fd.bdev);
	KTEST_EXPECT(t, home_is(&fd, 100, 1, false));
	KTEST_EXPECT(t, home_is(&fd, 101, 2, true));
	KTEST_EXPECT(t, home_is(&fd, 103, 4, false));
	KTEST_EXPECT_EQ(t, get_unaligned_be32(jd.tb->data + JSB * BS + offsetof(struct journal_superblock_s, s_start)),
			0u);
	disk_close(&jd);
	disk_close(&fd);

	/* The crash copy replays the three transactions; 102's copy in the
	 * second is revoked by the third. */
	struct disk cj, cf;
	KTEST_ASSERT(t, disk_open(t, &cj, JBLOCKS, jimg));
	if (!disk_open(t, &cf, FSBLOCKS, fimg)) {
		disk_close(&cj);
		return;
	}
	j = zov2_journal_init_dev(cj.bdev, cf.bdev, JSB, JBLOCKS, BS);
	if (!IS_ERR(j)) {
		KTEST_EXPECT_EQ(t, zov2_journal_load(j), 0);
		KTEST_EXPECT_EQ(t, j->j_transaction_sequence, 6u);
		sync_blockdev(cf.bdev);
		KTEST_EXPECT(t, home_is(&cf, 100, 1, false));
		KTEST_EXPECT(t, home_is(&cf, 101, 2, true));
		KTEST_EXPECT(t, home_is(&cf, 103, 4, false));
		KTEST_EXPECT(t, memcmp(cf.tb->data + 102 * BS, zero, BS) == 0);
		KTEST_EXPECT_EQ(t, zov2_journal_destroy(j), 0);
	} else {
		KTEST_EXPECT(t, !IS_ERR(j));
	}
	disk_close(&cj);
	disk_close(&cf);
}

int submitted, waited;

int count_submit(struct zov2_inode *jinode)
{
	submitted++;
	return 0;
}

int count_wait(struct zov2_inode *jinode)
{
	waited++;
	return 0;
}

/* An inode with ordered data has its data written and waited for by the
 * commit of its transaction, once, and then belongs to no transaction. */
KTEST(zov2, ordered_data_is_written_by_the_commit)
{
	image jbuf(JBLOCKS * BS);
	KTEST_ASSERT(t, jbuf.p);
	u8 *jimg = jbuf.p;
	format_journal(jimg);
	struct disk jd, fd;
	KTEST_ASSERT(t, disk_open(t, &jd, JBLOCKS, jimg));
	if (!disk_open(t, &fd, FSBLOCKS, nullptr)) {
		disk_close(&jd);
		return;
	}
	journal_t *j = zov2_journal_init_dev(jd.bdev, fd.bdev, JSB, JBLOCKS, BS);
	KTEST_ASSERT(t, !IS_ERR(j));
	KTEST_ASSERT_EQ(t, zov2_journal_load(j), 0);
	j->j_submit_inode_data_buffers = count_submit;
	j->j_finish_inode_data_buffers = count_wait;
	submitted = waited = 0;
	struct zov2_inode jinode;
	zov2_journal_init_jbd_inode(&jinode, fd.bdev->bd_mapping->host);
	handle_t *h = zov2_journal_start(j, 1);
	KTEST_ASSERT(t, !IS_ERR(h));
	KTEST_EXPECT_EQ(t, zov2_journal_inode_ranged_write(h, &jinode, 4096, 8192), 0);
	KTEST_EXPECT_EQ(t, zov2_journal_inode_ranged_write(h, &jinode, 0, 100), 0);
	KTEST_EXPECT_EQ(t, jinode.i_dirty_start, 0);
	KTEST_EXPECT_EQ(t, jinode.i_dirty_end, 4096 + 8192 - 1);
	KTEST_EXPECT(t, jinode.i_transaction == h->h_transaction);
	KTEST_EXPECT_EQ(t, zov2_journal_stop(h), 0);
	KTEST_EXPECT_EQ(t, zov2_journal_force_commit(j), 0);
	KTEST_EXPECT_EQ(t, submitted, 1);
	KTEST_EXPECT_EQ(t, waited, 1);
	KTEST_EXPECT(t, jinode.i_transaction == nullptr);
	KTEST_EXPECT_EQ(t, jinode.i_dirty_end, 0);
	zov2_journal_release_jbd_inode(j, &jinode);

	/* A synchronous handle's stop returns once its transaction is
	 * committed. */
	h = zov2_journal_start(j, 1);
	KTEST_ASSERT(t, !IS_ERR(h));
	tid_t tid = h->h_transaction->t_tid;
	h->h_sync = 1;
	KTEST_EXPECT_EQ(t, zov2_journal_stop(h), 0);
	KTEST_EXPECT(t, zov2_transaction_committed(j, tid));
	KTEST_EXPECT_EQ(t, zov2_journal_destroy(j), 0);
	disk_close(&jd);
	disk_close(&fd);
}

/* A loaded journal on two fresh memory disks, torn down by its destructor. */
struct loaded {
	struct ktest *t;
	struct disk jd, fd;
	journal_t *j = nullptr;

	explicit loaded(struct ktest *t_, const u8 *fsimage = nullptr, unsigned bs = BS) : t(t_)
	{
		image jbuf(JBLOCKS * BS);
		KTEST_ASSERT(t, jbuf.p);
		u8 *jimg = jbuf.p;
		format_journal(jimg, bs);
		if (!disk_open(t, &jd, JBLOCKS, jimg, bs) || !disk_open(t, &fd, FSBLOCKS, fsimage, bs))
			return;
		j = zov2_journal_init_dev(jd.bdev, fd.bdev, JSB, JBLOCKS, (int)bs);
		if (IS_ERR(j) || zov2_journal_load(j)) {
			KTEST_EXPECT(t, !IS_ERR(j));
			if (!IS_ERR(j))
				zov2_journal_destroy(j);
			j = nullptr;
		}
	}
	~loaded()
	{
		if (j)
			KTEST_EXPECT_EQ(t, zov2_journal_destroy(j), 0);
		disk_close(&jd);
		disk_close(&fd);
	}
	int credits() { return atomic_read(&j->j_running_transaction->t_outstanding_credits); }
	int reserved() { return atomic_read(&j->j_reserved_credits); }
};

int max_user(journal_t *j) { return j->j_max_transaction_buffers - j->j_transaction_overhead_buffers; }

/* Takes the reserved handle off h so that stopping h keeps the reserve. */
handle_t *take_reserve(handle_t *h)
{
	handle_t *rsv = h->h_rsv_handle;
	h->h_rsv_handle = nullptr;
	return rsv;
}

/* A reserve counts in the journal and in the running transaction until it
 * starts, survives the stop of the handle it came with and the commit of
 * its transaction, and gives back what it did not use. */
KTEST(zov2, reserved_handles_keep_their_credits)
{
	ktest_expect_warnings(t, 3); /* each handle asking for more credits than a transaction holds */
	loaded l(t);
	KTEST_ASSERT(t, l.j != nullptr);
	journal_t *j = l.j;
	const int overhead = j->j_transaction_overhead_buffers;

	handle_t *h = zov2__journal_start(j, 2, 4, 0, GFP_NOFS, 0, 0);
	KTEST_ASSERT(t, !IS_ERR(h));
	KTEST_ASSERT(t, h->h_rsv_handle != nullptr);
	KTEST_EXPECT(t, h->h_rsv_handle->h_reserved);
	KTEST_EXPECT(t, h->h_rsv_handle->h_journal == j);
	KTEST_EXPECT_EQ(t, l.reserved(), 4);
	KTEST_EXPECT_EQ(t, l.credits(), overhead + 6);
	transaction_t *trans = h->h_transaction;
	handle_t *rsv = take_reserve(h);
	KTEST_EXPECT_EQ(t, zov2_journal_stop(h), 0);
	KTEST_EXPECT_EQ(t, l.credits(), overhead + 4);
	KTEST_EXPECT_EQ(t, l.reserved(), 4);

	/* It attaches to the same transaction without another charge, and
	 * returns the three blocks it did not dirty. */
	KTEST_ASSERT_EQ(t, zov2_journal_start_reserved(rsv, 5, 77), 0);
	KTEST_EXPECT(t, current->journal_info == rsv);
	KTEST_EXPECT(t, rsv->h_transaction == trans);
	KTEST_EXPECT(t, !rsv->h_reserved);
	KTEST_EXPECT_EQ(t, rsv->h_type, 5u);
	KTEST_EXPECT_EQ(t, rsv->h_line_no, 77u);
	KTEST_EXPECT_EQ(t, l.reserved(), 0);
	KTEST_EXPECT_EQ(t, l.credits(), overhead + 4);
	struct buffer_head *bh = __bread_gfp(l.fd.bdev, 120, BS, 0);
	KTEST_ASSERT(t, bh != nullptr);
	KTEST_EXPECT_EQ(t, zov2_journal_get_write_access(rsv, bh), 0);
	KTEST_EXPECT_EQ(t, zov2_journal_dirty_metadata(rsv, bh), 0);
	brelse(bh);
	KTEST_EXPECT_EQ(t, zov2_journal_stop(rsv), 0);
	KTEST_EXPECT_EQ(t, l.credits(), overhead + 1);

	/* A reserve left on its handle goes back at the stop; one taken off
	 * and freed goes back at the free. */
	h = zov2__journal_start(j, 1, 3, 0, GFP_NOFS, 0, 0);
	KTEST_ASSERT(t, !IS_ERR(h));
	KTEST_EXPECT_EQ(t, zov2_journal_stop(h), 0);
	KTEST_EXPECT_EQ(t, l.reserved(), 0);
	KTEST_EXPECT_EQ(t, l.credits(), overhead + 1);
	h = zov2__journal_start(j, 1, 2, 0, GFP_NOFS, 0, 0);
	KTEST_ASSERT(t, !IS_ERR(h));
	rsv = take_reserve(h);
	KTEST_EXPECT_EQ(t, zov2_journal_stop(h), 0);
	KTEST_EXPECT_EQ(t, l.credits(), overhead + 3);
	zov2_journal_free_reserved(rsv);
	KTEST_EXPECT_EQ(t, l.reserved(), 0);
	KTEST_EXPECT_EQ(t, l.credits(), overhead + 1);

	/* Requests beyond the limits fail at once. */
	struct {
		int blocks, rsv;
	} too_big[] = {
		{1, max_user(j) / 2 + 1},
		{max_user(j) - 9, 10},
		{max_user(j) + 1, 0},
	};
	for (auto &c : too_big) {
		h = zov2__journal_start(j, c.blocks, c.rsv, 0, GFP_NOFS, 0, 0);
		KTEST_EXPECT(t, IS_ERR(h));
		if (IS_ERR(h))
			KTEST_EXPECT_EQ(t, PTR_ERR(h), -ENOSPC);
		else
			zov2_journal_stop(h);
		KTEST_EXPECT_EQ(t, l.reserved(), 0);
	}
	KTEST_EXPECT_EQ(t, l.credits(), overhead + 1);

	/* A reserve outlives its transaction: the next one starts with it
	 * charged, and the reserved handle starts there. */
	h = zov2__journal_start(j, 1, 4, 0, GFP_NOFS, 0, 0);
	KTEST_ASSERT(t, !IS_ERR(h));
	tid_t first = h->h_transaction->t_tid;
	rsv = take_reserve(h);
	KTEST_EXPECT_EQ(t, zov2_journal_stop(h), 0);
	KTEST_EXPECT_EQ(t, zov2_journal_force_commit(j), 0);
	KTEST_EXPECT(t, j->j_running_transaction == nullptr);
	KTEST_EXPECT_EQ(t, l.reserved(), 4);
	KTEST_ASSERT_EQ(t, zov2_journal_start_reserved(rsv, 0, 0), 0);
	KTEST_EXPECT(t, tid_gt(rsv->h_transaction->t_tid, first));
	KTEST_EXPECT_EQ(t, l.reserved(), 0);
	KTEST_EXPECT_EQ(t, l.credits(), overhead + 4);
	KTEST_EXPECT_EQ(t, zov2_journal_stop(rsv), 0);
	KTEST_EXPECT_EQ(t, l.credits(), overhead);
}

struct barrier_holder {
	journal_t *j;
	struct completion locked, done;
	struct completion release;
};

int barrier_thread(void *arg)
{
	auto *b = (barrier_holder *)arg;
	zov2_journal_lock_updates(b->j);
	complete(&b->locked);
	wait_for_completion(&b->release);
	zov2_journal_unlock_updates(b->j);
	complete(&b->done);
	return 0;
}

/* The update barrier waits for reserves to drain, and a reserved handle
 * may start while it is up, since its credits already count. */
KTEST(zov2, a_reserved_handle_starts_through_the_barrier)
{
	loaded l(t);
	KTEST_ASSERT(t, l.j != nullptr);
	journal_t *j = l.j;
	handle_t *h = zov2__journal_start(j, 1, 2, 0, GFP_NOFS, 0, 0);
	KTEST_ASSERT(t, !IS_ERR(h));
	handle_t *rsv = take_reserve(h);
	KTEST_EXPECT_EQ(t, zov2_journal_stop(h), 0);

	static barrier_holder b;
	b.j = j;
	init_completion(&b.locked);
	init_completion(&b.done);
	init_completion(&b.release);
	struct task_struct *k = kthread_run(barrier_thread, &b, "zov2-barrier");
	KTEST_ASSERT(t, !IS_ERR(k));
	while (READ_ONCE(j->j_barrier_count) == 0)
		schedule_timeout_uninterruptible(1);
	/* The barrier is up and waits for the case's reserve. */
	KTEST_EXPECT(t, !completion_done(&b.locked));
	KTEST_EXPECT_EQ(t, zov2_journal_start_reserved(rsv, 0, 0), 0);
	/* Now it waits for the handle to stop. */
	KTEST_EXPECT(t, !completion_done(&b.locked));
	KTEST_EXPECT_EQ(t, zov2_journal_stop(rsv), 0);
	wait_for_completion(&b.locked);
	complete(&b.release);
	wait_for_completion(&b.done);
	KTEST_EXPECT_EQ(t, j->j_barrier_count, 0);
	h = zov2_journal_start(j, 1);
	KTEST_EXPECT(t, !IS_ERR(h));
	if (!IS_ERR(h))
		KTEST_EXPECT_EQ(t, zov2_journal_stop(h), 0);
}

struct counting_trigger {
	struct zov2_buffer_trigger_type type;
	int frozen, aborted;
};

/* Stamps how often it ran into the last word of the data it is given, as
 * a file system sets a checksum just before the block is logged. */
void stamp_frozen(struct zov2_buffer_trigger_type *type, struct buffer_head *bh, void *data, size_t size)
{
	auto *c = container_of(type, struct counting_trigger, type);
	c->frozen++;
	put_unaligned_be32(0x5eed0000u + c->frozen, (u8 *)data + size - 4);
}

void count_abort(struct zov2_buffer_trigger_type *type, struct buffer_head *bh)
{
	container_of(type, struct counting_trigger, type)->aborted++;
}

/* A block of the journal device equal to want. */
bool logged(struct disk *jd, const u8 *want)
{
	for (unsigned b = JSB + 1; b < JBLOCKS; b++)
		if (memcmp(jd->tb->data + (size_t)b * BS, want, BS) == 0)
			return true;
	return false;
}

/* An undo copy keeps the committed contents while the live buffer
 * changes, and goes with the commit; the frozen trigger runs once on the
 * data being logged, and the abort trigger when an aborted commit drops
 * the buffer. */
KTEST(zov2, undo_copies_and_triggers)
{
	static u8 want[BS];
	image fbuf(FSBLOCKS * BS);
	KTEST_ASSERT(t, fbuf.p);
	u8 *fimg = fbuf.p;
	fill(fimg + 130 * BS, 7, false);
	loaded l(t, fimg);
	KTEST_ASSERT(t, l.j != nullptr);
	journal_t *j = l.j;

	handle_t *h = zov2_journal_start(j, 2);
	KTEST_ASSERT(t, !IS_ERR(h));
	struct buffer_head *bh = __bread_gfp(l.fd.bdev, 130, BS, 0);
	KTEST_ASSERT(t, bh != nullptr);
	KTEST_EXPECT(t, !zov2_write_access_granted(h, bh, false));
	KTEST_EXPECT_EQ(t, zov2_journal_get_undo_access(h, bh), 0);
	struct journal_head *jh = bh2jh(bh);
	KTEST_ASSERT(t, jh && jh->b_committed_data);
	fill(want, 7, false);
	KTEST_EXPECT(t, memcmp(jh->b_committed_data, want, BS) == 0);
	KTEST_EXPECT(t, zov2_write_access_granted(h, bh, true));
	static counting_trigger trig;
	trig = {{stamp_frozen, count_abort}, 0, 0};
	zov2_journal_set_triggers(bh, &trig.type);
	lock_buffer(bh);
	fill((u8 *)bh->b_data, 8, false);
	unlock_buffer(bh);
	KTEST_EXPECT_EQ(t, zov2_journal_dirty_metadata(h, bh), 0);
	/* A second undo request keeps the first copy. */
	KTEST_EXPECT_EQ(t, zov2_journal_get_undo_access(h, bh), 0);
	KTEST_EXPECT(t, memcmp(jh->b_committed_data, want, BS) == 0);
	KTEST_EXPECT_EQ(t, zov2_journal_stop(h), 0);
	KTEST_EXPECT_EQ(t, zov2_journal_force_commit(j), 0);
	KTEST_EXPECT_EQ(t, trig.frozen, 1);
	KTEST_EXPECT_EQ(t, trig.aborted, 0);
	KTEST_EXPECT(t, jh->b_committed_data == nullptr);
	fill(want, 8, false);
	put_unaligned_be32(0x5eed0001u, want + BS - 4);
	KTEST_EXPECT(t, logged(&l.jd, want));
	KTEST_EXPECT(t, memcmp(bh->b_data, want, BS) == 0);

	/* Into the next transaction with ordinary write access: no undo copy
	 * is granted. */
	h = zov2_journal_start(j, 1);
	KTEST_ASSERT(t, !IS_ERR(h));
	KTEST_EXPECT_EQ(t, zov2_journal_get_write_access(h, bh), 0);
	KTEST_EXPECT(t, zov2_write_access_granted(h, bh, false));
	KTEST_EXPECT(t, !zov2_write_access_granted(h, bh, true));
	KTEST_EXPECT_EQ(t, zov2_journal_dirty_metadata(h, bh), 0);
	tid_t tid = h->h_transaction->t_tid;
	KTEST_EXPECT_EQ(t, zov2_journal_stop(h), 0);
	/* The journal aborts before this transaction commits: the commit the
	 * abort starts drops the buffer through its abort trigger. */
	zov2_journal_abort(j, -EIO);
	KTEST_EXPECT_EQ(t, zov2_log_wait_commit(j, tid), -EIO);
	KTEST_EXPECT_EQ(t, trig.frozen, 1);
	KTEST_EXPECT_EQ(t, trig.aborted, 1);
	brelse(bh);
	KTEST_EXPECT_EQ(t, zov2_journal_destroy(j), -EIO);
	l.j = nullptr;
}

/* Forced commits: from inside a handle only a commit already under way
 * is waited for; outside, the running transaction is committed. */
KTEST(zov2, forced_commits_and_completion)
{
	loaded l(t);
	KTEST_ASSERT(t, l.j != nullptr);
	journal_t *j = l.j;
	KTEST_EXPECT_EQ(t, __zov2_journal_force_commit(j), 0);
	handle_t *h = zov2_journal_start(j, 1);
	KTEST_ASSERT(t, !IS_ERR(h));
	tid_t tid = h->h_transaction->t_tid;
	KTEST_EXPECT_EQ(t, zov2_journal_force_commit_nested(j), 0);
	KTEST_EXPECT(t, j->j_running_transaction == h->h_transaction);
	KTEST_EXPECT(t, !zov2_transaction_committed(j, tid));
	KTEST_EXPECT_EQ(t, zov2_journal_stop(h), 0);

	/* A barrier is owed only by a transaction not yet committed, and
	 * only when the journal flushes at all. */
	j->j_flags &= ~JF_USE_FLUSH;
	KTEST_EXPECT_EQ(t, zov2_trans_will_send_data_barrier(j, tid), 0);
	j->j_flags |= JF_USE_FLUSH;
	KTEST_EXPECT_EQ(t, zov2_trans_will_send_data_barrier(j, tid), 1);
	KTEST_EXPECT_EQ(t, zov2_journal_force_commit_nested(j), 1);
	KTEST_EXPECT(t, zov2_transaction_committed(j, tid));
	KTEST_EXPECT_EQ(t, zov2_trans_will_send_data_barrier(j, tid), 0);
	KTEST_EXPECT_EQ(t, __zov2_journal_force_commit(j), 0);

	/* Completing the running transaction commits it; an ID already
	 * committed or never issued returns at once. */
	h = zov2_journal_start(j, 1);
	KTEST_ASSERT(t, !IS_ERR(h));
	tid_t next = h->h_transaction->t_tid;
	KTEST_EXPECT_EQ(t, zov2_journal_stop(h), 0);
	KTEST_EXPECT_EQ(t, zov2_complete_transaction(j, next), 0);
	KTEST_EXPECT(t, zov2_transaction_committed(j, next));
	KTEST_EXPECT(t, j->j_running_transaction == nullptr);
	KTEST_EXPECT_EQ(t, zov2_complete_transaction(j, tid), 0);
	KTEST_EXPECT_EQ(t, zov2_complete_transaction(j, next + 100), 0);
	KTEST_EXPECT(t, j->j_running_transaction == nullptr);
	zov2_journal_abort(j, -EIO);
	KTEST_EXPECT_EQ(t, zov2_complete_transaction(j, next), 0);
	KTEST_EXPECT_EQ(t, zov2_journal_destroy(j), -EIO);
	l.j = nullptr;
}

/* Dirties block nr under a handle of its own and returns its folio,
 * held and locked, with no buffer reference left; nullptr on failure. */
struct folio *dirty_and_lock(struct ktest *t, journal_t *j, struct disk *fs, sector_t nr, u8 seed)
{
	if (log_block(j, fs, nr, seed, false))
		return nullptr;
	struct buffer_head *bh = __find_get_block(fs->bdev, nr, BS);
	if (!bh)
		return nullptr;
	struct folio *folio = bh->b_folio;
	folio_get(folio);
	brelse(bh);
	/* The per-CPU lookup cache keeps references of its own. */
	invalidate_bh_lrus();
	folio_lock(folio);
	return folio;
}

void unlock_put(struct folio *folio)
{
	folio_unlock(folio);
	folio_put(folio);
}

bool home_zero(struct disk *d, sector_t nr)
{
	static u8 zero[BS];
	return memcmp(d->tb->data + nr * BS, zero, BS) == 0;
}

/* Truncating a folio takes its buffers from the journal: one the running
 * transaction holds is dropped from it and freed; one still waiting for
 * its checkpoint is handed to the running transaction to forget, or, with
 * no transaction, simply let go; either way it never reaches home. */
KTEST(zov2, truncated_buffers_leave_the_journal)
{
	loaded l(t);
	KTEST_ASSERT(t, l.j != nullptr);
	journal_t *j = l.j;

	/* In the running transaction. */
	struct folio *folio = dirty_and_lock(t, j, &l.fd, 140, 1);
	KTEST_ASSERT(t, folio != nullptr);
	transaction_t *running = j->j_running_transaction;
	KTEST_ASSERT(t, running != nullptr);
	KTEST_EXPECT_EQ(t, running->t_nr_buffers, 1);
	KTEST_EXPECT_EQ(t, zov2_journal_invalidate_folio(j, folio, 0, folio_size(folio)), 0);
	KTEST_EXPECT(t, folio_buffers(folio) == nullptr);
	KTEST_EXPECT_EQ(t, running->t_nr_buffers, 0);
	KTEST_EXPECT(t, running->t_buffers == nullptr && running->t_forget == nullptr);
	unlock_put(folio);

	/* Committed and waiting for its checkpoint, dirty; a new running
	 * transaction takes it over on its forget list. */
	folio = dirty_and_lock(t, j, &l.fd, 141, 2);
	KTEST_ASSERT(t, folio != nullptr);
	folio_unlock(folio);
	KTEST_EXPECT_EQ(t, zov2_journal_force_commit(j), 0);
	handle_t *h = zov2_journal_start(j, 1);
	KTEST_ASSERT(t, !IS_ERR(h));
	folio_lock(folio);
	struct buffer_head *bh = folio_buffers(folio);
	KTEST_ASSERT(t, bh && buffer_jbd(bh) && buffer_dirty(bh));
	KTEST_EXPECT(t, bh2jh(bh)->b_cp_transaction != nullptr);
	/* Still the checkpoint's: the folio's buffers cannot be released. */
	KTEST_EXPECT(t, !zov2_journal_try_to_free_buffers(j, folio));
	KTEST_EXPECT_EQ(t, zov2_journal_invalidate_folio(j, folio, 0, folio_size(folio)), 0);
	KTEST_EXPECT(t, folio_buffers(folio) == bh);
	KTEST_EXPECT(t, !buffer_dirty(bh) && !buffer_mapped(bh));
	KTEST_EXPECT(t, h->h_transaction->t_forget == bh2jh(bh));
	unlock_put(folio);
	KTEST_EXPECT_EQ(t, zov2_journal_stop(h), 0);
	KTEST_EXPECT_EQ(t, zov2_journal_force_commit(j), 0);

	/* The same with no transaction running. */
	folio = dirty_and_lock(t, j, &l.fd, 142, 3);
	KTEST_ASSERT(t, folio != nullptr);
	folio_unlock(folio);
	KTEST_EXPECT_EQ(t, zov2_journal_force_commit(j), 0);
	KTEST_EXPECT(t, j->j_running_transaction == nullptr);
	folio_lock(folio);
	KTEST_EXPECT_EQ(t, zov2_journal_invalidate_folio(j, folio, 0, folio_size(folio)), 0);
	KTEST_EXPECT(t, folio_buffers(folio) == nullptr);
	unlock_put(folio);

	/* A buffer written home is released from its checkpoint list. */
	folio = dirty_and_lock(t, j, &l.fd, 143, 4);
	KTEST_ASSERT(t, folio != nullptr);
	folio_unlock(folio);
	KTEST_EXPECT_EQ(t, zov2_journal_force_commit(j), 0);
	bh = folio_buffers(folio);
	KTEST_ASSERT(t, bh != nullptr);
	KTEST_EXPECT_EQ(t, sync_dirty_buffer(bh), 0);
	invalidate_bh_lrus();
	folio_lock(folio);
	KTEST_EXPECT(t, zov2_journal_try_to_free_buffers(j, folio));
	KTEST_EXPECT(t, folio_buffers(folio) == nullptr);
	unlock_put(folio);

	KTEST_EXPECT_EQ(t, zov2_journal_destroy(j), 0);
	l.j = nullptr;
	sync_blockdev(l.fd.bdev);
	KTEST_EXPECT(t, home_zero(&l.fd, 140));
	KTEST_EXPECT(t, home_zero(&l.fd, 141));
	KTEST_EXPECT(t, home_zero(&l.fd, 142));
	KTEST_EXPECT(t, home_is(&l.fd, 143, 4, false));
}

/* What the commit thread saw truncating a folio in the middle of a
 * commit, from the ordered-data hook (which runs after the transaction
 * became the committing one and before its buffers are logged). */
struct mid_commit_truncate {
	journal_t *j;
	struct folio *folio;
	int ret;
	bool owned_by_commit, kept, freed;
} truncating;

int truncate_in_commit(struct zov2_inode *jinode)
{
	auto &m = truncating;
	folio_lock(m.folio);
	struct buffer_head *bh = folio_buffers(m.folio);
	m.owned_by_commit = bh && buffer_jbd(bh) && bh2jh(bh)->b_transaction == m.j->j_committing_transaction;
	m.ret = zov2_journal_invalidate_folio(m.j, m.folio, 0, folio_size(m.folio));
	m.kept = folio_buffers(m.folio) == bh;
	m.freed = bh && buffer_freed(bh);
	folio_unlock(m.folio);
	return 0;
}

/* A whole-folio truncate of a buffer the committing transaction holds
 * leaves the buffer to the commit, marked freed; the commit logs it but
 * never writes it home. */
KTEST(zov2, a_buffer_truncated_mid_commit_stays_with_the_commit)
{
	loaded l(t);
	KTEST_ASSERT(t, l.j != nullptr);
	journal_t *j = l.j;
	struct folio *folio = dirty_and_lock(t, j, &l.fd, 170, 6);
	KTEST_ASSERT(t, folio != nullptr);
	folio_unlock(folio);
	truncating = {j, folio, 1, false, false, false};
	j->j_submit_inode_data_buffers = truncate_in_commit;
	struct zov2_inode jinode;
	zov2_journal_init_jbd_inode(&jinode, l.fd.bdev->bd_mapping->host);
	handle_t *h = zov2_journal_start(j, 1);
	KTEST_ASSERT(t, !IS_ERR(h));
	KTEST_EXPECT_EQ(t, zov2_journal_inode_ranged_write(h, &jinode, 0, BS), 0);
	KTEST_EXPECT_EQ(t, zov2_journal_stop(h), 0);
	KTEST_EXPECT_EQ(t, zov2_journal_force_commit(j), 0);
	KTEST_EXPECT(t, truncating.owned_by_commit);
	KTEST_EXPECT_EQ(t, truncating.ret, 0);
	KTEST_EXPECT(t, truncating.kept);
	KTEST_EXPECT(t, truncating.freed);
	zov2_journal_release_jbd_inode(j, &jinode);
	folio_put(folio);
	KTEST_EXPECT_EQ(t, zov2_journal_destroy(j), 0);
	l.j = nullptr;
	sync_blockdev(l.fd.bdev);
	KTEST_EXPECT(t, home_zero(&l.fd, 170));
}

/* A partial truncate of a folio whose buffer the committing transaction
 * holds must wait for the commit (-EBUSY); one that leaves that buffer
 * alone goes ahead. 1K blocks, so that one folio holds four buffers. */
struct mid_commit_partial {
	journal_t *j;
	struct folio *folio;
	int head_ret, tail_ret;
	bool tail_unmapped, head_kept;
} partial;

int partial_truncate_in_commit(struct zov2_inode *jinode)
{
	auto &m = partial;
	folio_lock(m.folio);
	struct buffer_head *head = folio_buffers(m.folio);
	m.head_ret = zov2_journal_invalidate_folio(m.j, m.folio, 0, 1024);
	m.tail_ret = zov2_journal_invalidate_folio(m.j, m.folio, 2048, 2048);
	m.tail_unmapped = head && !buffer_mapped(head->b_this_page->b_this_page);
	m.head_kept = head && buffer_mapped(head) && buffer_jbd(head);
	folio_unlock(m.folio);
	return 0;
}

KTEST(zov2, a_partial_truncate_mid_commit_waits_for_the_commit)
{
	constexpr unsigned SMALL = 1024;
	loaded l(t, nullptr, SMALL);
	KTEST_ASSERT(t, l.j != nullptr);
	journal_t *j = l.j;
	handle_t *h = zov2_journal_start(j, 1);
	KTEST_ASSERT(t, !IS_ERR(h));
	/* Blocks 200..203 share one folio; 200 is journalled. */
	struct buffer_head *bh = __bread_gfp(l.fd.bdev, 200, SMALL, 0);
	struct buffer_head *tail = __bread_gfp(l.fd.bdev, 203, SMALL, 0);
	KTEST_ASSERT(t, bh && tail && bh->b_folio == tail->b_folio);
	KTEST_EXPECT_EQ(t, zov2_journal_get_write_access(h, bh), 0);
	KTEST_EXPECT_EQ(t, zov2_journal_dirty_metadata(h, bh), 0);
	struct zov2_inode jinode;
	zov2_journal_init_jbd_inode(&jinode, l.fd.bdev->bd_mapping->host);
	KTEST_EXPECT_EQ(t, zov2_journal_inode_ranged_write(h, &jinode, 0, SMALL), 0);
	partial = {j, bh->b_folio, 1, 1, false, false};
	folio_get(partial.folio);
	brelse(bh);
	brelse(tail);
	j->j_submit_inode_data_buffers = partial_truncate_in_commit;
	KTEST_EXPECT_EQ(t, zov2_journal_stop(h), 0);
	KTEST_EXPECT_EQ(t, zov2_journal_force_commit(j), 0);
	KTEST_EXPECT_EQ(t, partial.head_ret, -EBUSY);
	KTEST_EXPECT(t, partial.head_kept);
	KTEST_EXPECT_EQ(t, partial.tail_ret, 0);
	KTEST_EXPECT(t, partial.tail_unmapped);
	zov2_journal_release_jbd_inode(j, &jinode);
	folio_put(partial.folio);
}

/* Unfiling takes a buffer off its transaction completely; it is then
 * neither logged nor written home by the journal. */
KTEST(zov2, an_unfiled_buffer_is_not_logged)
{
	loaded l(t);
	KTEST_ASSERT(t, l.j != nullptr);
	journal_t *j = l.j;
	handle_t *h = zov2_journal_start(j, 1);
	KTEST_ASSERT(t, !IS_ERR(h));
	struct buffer_head *bh = __bread_gfp(l.fd.bdev, 150, BS, 0);
	KTEST_ASSERT(t, bh != nullptr);
	KTEST_EXPECT_EQ(t, zov2_journal_get_write_access(h, bh), 0);
	KTEST_EXPECT_EQ(t, zov2_journal_dirty_metadata(h, bh), 0);
	transaction_t *trans = h->h_transaction;
	KTEST_EXPECT_EQ(t, trans->t_nr_buffers, 1);
	zov2_journal_unfile_buffer(j, bh2jh(bh));
	KTEST_EXPECT(t, !buffer_jbd(bh));
	KTEST_EXPECT_EQ(t, trans->t_nr_buffers, 0);
	/* What the journal had dirtied becomes an ordinary dirty buffer. */
	KTEST_EXPECT(t, buffer_dirty(bh));
	KTEST_EXPECT_EQ(t, zov2_journal_stop(h), 0);
	brelse(bh);
}

/* A journal file whose blocks lie scattered on the disk: file block i is
 * disk block 2i + 5, and blocks past the file's end are holes. */
constexpr unsigned IBLOCKS = 2 * JBLOCKS + 8;
sector_t scattered(sector_t i) { return i < JBLOCKS ? 2 * i + 5 : 0; }
sector_t scattered_bmap(struct address_space *mapping, sector_t block) { return scattered(block); }
sector_t superblock_hole_bmap(struct address_space *mapping, sector_t block) { return 0; }
const struct address_space_operations scattered_aops = {.bmap = scattered_bmap};
const struct address_space_operations hole_aops = {.bmap = superblock_hole_bmap};
const struct address_space_operations no_bmap_aops = {};

struct journal_file {
	struct super_block sb;
	struct address_space mapping;
	struct inode inode;
};

void journal_file_init(journal_file *f, struct disk *d, const struct address_space_operations *aops)
{
	memset((void *)f, 0, sizeof(*f));
	f->sb.s_bdev = d->bdev;
	f->sb.s_blocksize = BS;
	f->sb.s_blocksize_bits = 12;
	f->mapping.a_ops = aops;
	f->inode.i_sb = &f->sb;
	f->inode.i_mapping = &f->mapping;
	f->inode.i_ino = 8;
	f->inode.i_size = (loff_t)JBLOCKS * BS;
	/* The test's reference and the one the journal takes over. */
	atomic_set(&f->inode.i_count, 2);
}

/* The journal superblock at file block 0, the log from file block 1. */
void format_journal_file(u8 *disk)
{
	static u8 dev[(JSB + 1) * BS];
	format_journal(dev);
	u8 *sb = dev + JSB * BS;
	put_unaligned_be32(1, sb + offsetof(struct journal_superblock_s, s_first));
	put_unaligned_be32(0, sb + offsetof(struct journal_superblock_s, s_checksum));
	put_unaligned_be32(__crc32c_le(~0u, sb, 1024), sb + offsetof(struct journal_superblock_s, s_checksum));
	memcpy(disk + scattered(0) * BS, sb, BS);
}

/* A journal in a file logs through the file's block map, and a crash copy
 * replays from the same scattered blocks. */
KTEST(zov2, a_journal_in_a_file_logs_through_its_block_map)
{
	image ibuf(IBLOCKS * BS), cbuf(IBLOCKS * BS);
	KTEST_ASSERT(t, ibuf.p && cbuf.p);
	u8 *img = ibuf.p, *crash = cbuf.p;
	format_journal_file(img);
	struct disk d;
	KTEST_ASSERT(t, disk_open(t, &d, IBLOCKS, img));
	static journal_file f;

	/* A file that cannot be mapped, or whose first block is a hole, has
	 * no journal. */
	const struct {
		const struct address_space_operations *aops;
		long err;
	} unmapped[] = {{&no_bmap_aops, -EINVAL}, {&hole_aops, -EINVAL}};
	for (auto &c : unmapped) {
		journal_file_init(&f, &d, c.aops);
		journal_t *j = zov2_journal_init_inode(&f.inode);
		KTEST_EXPECT(t, IS_ERR(j));
		if (IS_ERR(j))
			KTEST_EXPECT_EQ(t, PTR_ERR(j), c.err);
		else
			zov2_journal_destroy(j);
	}

	journal_file_init(&f, &d, &scattered_aops);
	journal_t *j = zov2_journal_init_inode(&f.inode);
	if (IS_ERR(j)) {
		KTEST_EXPECT(t, !IS_ERR(j));
		disk_close(&d);
		return;
	}
	KTEST_EXPECT(t, j->j_inode == &f.inode);
	KTEST_EXPECT_EQ(t, j->j_blk_offset, scattered(0));
	char want_name[ZOV2_DEVNAME_LEN];
	snprintf(want_name, sizeof(want_name), "%pg-8", d.bdev);
	KTEST_EXPECT(t, strcmp(j->j_devname, want_name) == 0);
	KTEST_ASSERT_EQ(t, zov2_journal_load(j), 0);
	/* Home blocks are even, the journal's odd. */
	KTEST_EXPECT_EQ(t, log_block(j, &d, 2, 21, false), 0);
	KTEST_EXPECT_EQ(t, log_block(j, &d, 4, 22, true), 0);
	KTEST_EXPECT_EQ(t, zov2_journal_force_commit(j), 0);
	/* The descriptor is in file block 1, that is disk block 7. */
	const u8 *desc = d.tb->data + scattered(1) * BS;
	KTEST_EXPECT_EQ(t, get_unaligned_be32(desc), ZOV2_MAGIC_NUMBER);
	KTEST_EXPECT_EQ(t, get_unaligned_be32(desc + 4), (u32)JBLK_DESCRIPTOR);
	KTEST_EXPECT(t, home_zero(&d, 6));
	memcpy(crash, d.tb->data, cbuf.size);
	memset(crash + 2 * BS, 0, BS);
	memset(crash + 4 * BS, 0, BS);
	KTEST_EXPECT_EQ(t, zov2_journal_destroy(j), 0);
	/* Destroying gave the file back. */
	KTEST_EXPECT_EQ(t, atomic_read(&f.inode.i_count), 1);
	sync_blockdev(d.bdev);
	KTEST_EXPECT(t, home_is(&d, 2, 21, false));
	KTEST_EXPECT(t, home_is(&d, 4, 22, true));
	disk_close(&d);

	KTEST_ASSERT(t, disk_open(t, &d, IBLOCKS, crash));
	journal_file_init(&f, &d, &scattered_aops);
	j = zov2_journal_init_inode(&f.inode);
	if (!IS_ERR(j)) {
		KTEST_EXPECT_EQ(t, zov2_journal_load(j), 0);
		sync_blockdev(d.bdev);
		KTEST_EXPECT(t, home_is(&d, 2, 21, false));
		KTEST_EXPECT(t, home_is(&d, 4, 22, true));
		KTEST_EXPECT_EQ(t, zov2_journal_destroy(j), 0);
	} else {
		KTEST_EXPECT(t, !IS_ERR(j));
	}
	disk_close(&d);
}

/* A file system's data hooks are asked only for inodes flagged for them,
 * and waiting keeps a write-back error in the mapping for the next waiter
 * (the commit must not swallow what fsync will report). */
KTEST(zov2, inode_data_is_submitted_and_waited_for_by_flag)
{
	loaded l(t);
	KTEST_ASSERT(t, l.j != nullptr);
	journal_t *j = l.j;
	j->j_submit_inode_data_buffers = count_submit;
	submitted = 0;
	struct address_space *mapping = l.fd.bdev->bd_mapping;
	struct zov2_inode jinode;
	zov2_journal_init_jbd_inode(&jinode, mapping->host);
	jinode.i_dirty_start = 0;
	jinode.i_dirty_end = 8 * BS - 1;
	const struct {
		unsigned long flags;
		int submits;
	} cases[] = {{0, 0}, {1ul << JINODE_WAIT_DATA, 0}, {1ul << JINODE_WRITE_DATA, 1},
		     {(1ul << JINODE_WRITE_DATA) | (1ul << JINODE_WAIT_DATA), 1}};
	for (auto &c : cases) {
		submitted = 0;
		jinode.i_flags = c.flags;
		KTEST_EXPECT_EQ(t, zov2_submit_inode_data(j, &jinode), 0);
		KTEST_EXPECT_EQ(t, submitted, c.submits);
		KTEST_EXPECT_EQ(t, zov2_wait_inode_data(j, &jinode), 0);
	}
	KTEST_EXPECT_EQ(t, zov2_submit_inode_data(j, nullptr), 0);
	KTEST_EXPECT_EQ(t, zov2_wait_inode_data(j, nullptr), 0);

	mapping_set_error(mapping, -EIO);
	jinode.i_flags = 0;
	KTEST_EXPECT_EQ(t, zov2_wait_inode_data(j, &jinode), 0);
	jinode.i_flags = 1ul << JINODE_WAIT_DATA;
	KTEST_EXPECT_EQ(t, zov2_wait_inode_data(j, &jinode), -EIO);
	KTEST_EXPECT_EQ(t, zov2_journal_finish_inode_data_buffers(&jinode), -EIO);
	/* Still there for the next one to report. */
	KTEST_EXPECT_EQ(t, filemap_check_errors(mapping), -EIO);
	KTEST_EXPECT_EQ(t, filemap_check_errors(mapping), 0);
	/* The journal sees the file system's device fail a write-back too. */
	KTEST_EXPECT_EQ(t, zov2_journal_destroy(j), -EIO);
	l.j = nullptr;
}

bool folio_dirty_of(struct disk *d, sector_t nr)
{
	struct buffer_head *bh = __find_get_block(d->bdev, nr, BS);
	if (!bh)
		return false;
	bool dirty = folio_test_dirty(bh->b_folio);
	brelse(bh);
	return dirty;
}

/* zid4's journalled-data write at commit leaves a folio clean only when
 * all its buffers belong to the committing transaction; a buffer dirty in
 * the cache, or journalled elsewhere, keeps the folio for a later pass. */
KTEST(zov2, journalled_data_folios_wait_for_their_transaction)
{
	loaded l(t);
	KTEST_ASSERT(t, l.j != nullptr);
	journal_t *j = l.j;
	/* Block 162 was journalled by a transaction that has committed. */
	KTEST_EXPECT_EQ(t, log_block(j, &l.fd, 162, 5, false), 0);
	KTEST_EXPECT_EQ(t, zov2_journal_force_commit(j), 0);

	handle_t *h = zov2_journal_start(j, 1);
	KTEST_ASSERT(t, !IS_ERR(h));
	struct buffer_head *mine = __bread_gfp(l.fd.bdev, 160, BS, 0);
	struct buffer_head *plain = __bread_gfp(l.fd.bdev, 161, BS, 0);
	struct buffer_head *other = __find_get_block(l.fd.bdev, 162, BS);
	KTEST_ASSERT(t, mine && plain && other);
	/* Written home, but still the checkpoint's. */
	KTEST_EXPECT_EQ(t, sync_dirty_buffer(other), 0);
	KTEST_EXPECT(t, buffer_jbd(other) && bh2jh(other)->b_cp_transaction);
	KTEST_EXPECT_EQ(t, zov2_journal_get_write_access(h, mine), 0);
	KTEST_EXPECT_EQ(t, zov2_journal_dirty_metadata(h, mine), 0);
	mark_buffer_dirty(plain);
	/* The folios are dirty as a write to journalled data leaves them,
	 * whatever their buffers say. */
	struct address_space *mapping = l.fd.bdev->bd_mapping;
	filemap_dirty_folio(mapping, mine->b_folio);
	filemap_dirty_folio(mapping, other->b_folio);
	KTEST_EXPECT(t, !buffer_dirty(mine) && !buffer_dirty(other));

	struct zov2_inode jinode;
	zov2_journal_init_jbd_inode(&jinode, mapping->host);
	jinode.i_transaction = h->h_transaction;
	jinode.i_dirty_start = 160 * BS;
	jinode.i_dirty_end = 163 * BS - 1;
	KTEST_EXPECT_EQ(t, zid4_journalled_submit_inode_data_buffers(&jinode), 0);
	KTEST_EXPECT(t, !folio_dirty_of(&l.fd, 160));
	KTEST_EXPECT(t, folio_dirty_of(&l.fd, 161));
	KTEST_EXPECT(t, folio_dirty_of(&l.fd, 162));
	jinode.i_transaction = nullptr;
	brelse(mine);
	brelse(plain);
	brelse(other);
	KTEST_EXPECT_EQ(t, zov2_journal_stop(h), 0);
}

} // namespace
} // namespace zov2_ktest
