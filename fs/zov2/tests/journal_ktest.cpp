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
#include <korvu/ktest.h>
#include <korvu/pagemap.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <korvu/unaligned.h>
#include <korvu/zov2.h>

#include "../../../drivers/block/testblk.h"

namespace zov2_ktest {
namespace {

constexpr unsigned BS = 4096;
constexpr unsigned JBLOCKS = 1100; /* the superblock at block 1, the log from 2 */
constexpr unsigned FSBLOCKS = 512;
constexpr unsigned JSB = 1;

struct disk {
	struct testblk *tb = nullptr;
	struct block_device *bdev = nullptr;
};

bool disk_open(struct ktest *t, struct disk *d, unsigned blocks, const u8 *image)
{
	struct testblk_config cfg = {};
	cfg.nr_sectors = (sector_t)blocks * (BS / 512);
	cfg.completion = TESTBLK_COMPLETE_SOFTIRQ;
	cfg.lim.logical_block_size = 512;
	d->tb = testblk_create(&cfg);
	if (IS_ERR(d->tb)) {
		KTEST_EXPECT(t, !IS_ERR(d->tb));
		d->tb = nullptr;
		return false;
	}
	d->bdev = d->tb->disk->part0;
	d->bdev->bd_mapping->host->i_blkbits = 12;
	if (image)
		memcpy(d->tb->data, image, (size_t)blocks * BS);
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
void format_journal(u8 *dev)
{
	u8 *sb = dev + JSB * BS;
	memset(sb, 0, BS);
	put_unaligned_be32(ZOV2_MAGIC_NUMBER, sb);
	put_unaligned_be32(JBLK_SUPERBLOCK_V2, sb + 4);
	put_unaligned_be32(BS, sb + offsetof(struct journal_superblock_s, s_blocksize));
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
	static u8 jimg[JBLOCKS * BS], fimg[FSBLOCKS * BS], zero[BS];
	memset(jimg, 0, sizeof(jimg));
	memset(fimg, 0, sizeof(fimg));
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
	memcpy(jimg, jd.tb->data, sizeof(jimg));
	memset(fimg, 0, sizeof(fimg));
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
	static u8 jimg[JBLOCKS * BS];
	memset(jimg, 0, sizeof(jimg));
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

} // namespace
} // namespace zov2_ktest
