// The journal across a crash, on two NVMe namespaces that the host made
// with zid4-image: nvme0n1 holds an external journal device, nvme0n2 the
// file system it protects (crash-boot.sh drives both boots).
//
// The first boot loads the journal (replaying what the tool logged) and
// commits five transactions: block A, then a revoke of A with block B,
// then A again, then C and D; it dirties E in a sixth transaction that
// never commits, and panics: nothing is checkpointed or unmounted. The
// second boot loads the journal again: recovery must leave A from the
// third commit (its first copy revoked), B, C and D at home, the tool's
// block too, and E as it was.
#include <korvu/blkdev.h>
#include <korvu/buffer_head.h>
#include <korvu/delay.h>
#include <korvu/err.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/ktest.h>
#include <korvu/ktest_bdev.h>
#include <korvu/panic.h>
#include <korvu/string.h>
#include <korvu/jiffies.h>
#include <korvu/kdev_t.h>
#include <korvu/ratelimit.h>
#include <korvu/workqueue.h>
#include <korvu/zov2.h>
#include <crypto/hash.h>

#include "../../zid4/zid4.h"

namespace zov2_crash_ktest {
namespace {

constexpr unsigned BS = 4096;
constexpr sector_t A = 3000, B = 3001, C = 3002, D = 3003, E = 3004;
/* What each commit logs (its pattern is the commit's number), and what it
 * revokes first (0: nothing). */
struct step {
	sector_t block, revoke;
};
constexpr step steps[] = {{A, 0}, {B, A}, {A, 0}, {C, 0}, {D, 0}};
constexpr unsigned CRASH_COMMITS = sizeof(steps) / sizeof(steps[0]);
/* The block the tool logged before the first boot (crash-boot.sh). */
constexpr sector_t TOOL_BLOCK = 2900;
constexpr u8 TOOL_BYTE = 0x5a;

struct devices {
	struct file *jf = nullptr, *ff = nullptr;
	journal_t *journal = nullptr;
};

bool load(struct ktest *t, struct devices *d)
{
	d->jf = ktest_open_bdev(t, "/dev/nvme0n1", BLK_OPEN_READ | BLK_OPEN_WRITE, BS);
	d->ff = ktest_open_bdev(t, "/dev/nvme0n2", BLK_OPEN_READ | BLK_OPEN_WRITE, BS);
	if (!d->jf || !d->ff)
		return false;
	struct block_device *jb = file_bdev(d->jf), *fb = file_bdev(d->ff);
	/* The journal device's superblock follows its own zid4 superblock. */
	d->journal = zov2_journal_init_dev(jb, fb, 1024 / BS + 1, (int)(bdev_nr_sectors(jb) / (BS / 512)), BS);
	if (IS_ERR(d->journal)) {
		KTEST_EXPECT_EQ(t, PTR_ERR(d->journal), 0);
		d->journal = nullptr;
		return false;
	}
	d->journal->j_flags |= JF_USE_FLUSH;
	int err = zov2_journal_load(d->journal);
	KTEST_EXPECT_EQ(t, err, 0);
	return err == 0;
}

u8 pattern(unsigned commit, unsigned i) { return (u8)(commit * 37 + i * 11 + (i >> 8)); }

bool home_is(struct block_device *bdev, sector_t nr, unsigned commit)
{
	struct buffer_head *bh = __bread_gfp(bdev, nr, BS, 0);
	if (!bh)
		return false;
	bool same = true;
	for (unsigned i = 0; i < BS && same; i++)
		same = (u8)bh->b_data[i] == pattern(commit, i);
	brelse(bh);
	return same;
}

int log_block(journal_t *j, struct block_device *fb, sector_t nr, unsigned commit, sector_t revoke)
{
	handle_t *h = zov2__journal_start(j, 2, 0, revoke ? 1 : 0, GFP_NOFS, 0, 0);
	if (IS_ERR(h))
		return (int)PTR_ERR(h);
	int err = revoke ? zov2_journal_revoke(h, revoke, nullptr) : 0;
	struct buffer_head *bh = err ? nullptr : __bread_gfp(fb, nr, BS, 0);
	if (!err && !bh)
		err = -EIO;
	if (!err)
		err = zov2_journal_get_write_access(h, bh);
	if (!err) {
		lock_buffer(bh);
		for (unsigned i = 0; i < BS; i++)
			bh->b_data[i] = (char)pattern(commit, i);
		unlock_buffer(bh);
		err = zov2_journal_dirty_metadata(h, bh);
	}
	brelse(bh);
	int serr = zov2_journal_stop(h);
	return err ? err : serr;
}

KTEST_DESTRUCTIVE(zov2crash, log)
{
	struct devices d;
	if (!load(t, &d))
		return;
	struct block_device *fb = file_bdev(d.ff);
	struct buffer_head *tool = __bread_gfp(fb, TOOL_BLOCK, BS, 0);
	KTEST_ASSERT(t, tool != nullptr);
	KTEST_EXPECT_EQ(t, (u8)tool->b_data[0], TOOL_BYTE);
	KTEST_EXPECT_EQ(t, (u8)tool->b_data[BS - 1], TOOL_BYTE);
	brelse(tool);
	pr_info("zov2crash: loaded, next transaction %u\n", d.journal->j_transaction_sequence);
	for (unsigned c = 1; c <= CRASH_COMMITS; c++) {
		KTEST_ASSERT_EQ(t, log_block(d.journal, fb, steps[c - 1].block, c, steps[c - 1].revoke), 0);
		KTEST_ASSERT_EQ(t, zov2_journal_force_commit(d.journal), 0);
		pr_info("zov2crash: commit %u of %u done (transaction %u)\n", c, CRASH_COMMITS,
			d.journal->j_commit_sequence);
	}
	/* One more block, never committed: only its transaction holds it. */
	KTEST_ASSERT_EQ(t, log_block(d.journal, fb, E, CRASH_COMMITS + 1, 0), 0);
	panic("zov2crash: stopping after commit %u", CRASH_COMMITS);
}

KTEST_DESTRUCTIVE(zov2crash, replay)
{
	struct devices d;
	if (load(t, &d)) {
		struct block_device *fb = file_bdev(d.ff);
		KTEST_EXPECT(t, home_is(fb, A, 3));
		KTEST_EXPECT(t, home_is(fb, B, 2));
		KTEST_EXPECT(t, home_is(fb, C, 4));
		KTEST_EXPECT(t, home_is(fb, D, 5));
		KTEST_EXPECT(t, !home_is(fb, E, CRASH_COMMITS + 1));
		struct buffer_head *tool = __bread_gfp(fb, TOOL_BLOCK, BS, 0);
		KTEST_EXPECT(t, tool && (u8)tool->b_data[0] == TOOL_BYTE);
		brelse(tool);
		pr_info("zov2crash: replayed, next transaction %u\n", d.journal->j_transaction_sequence);
		KTEST_EXPECT_EQ(t, zov2_journal_destroy(d.journal), 0);
	}
	if (d.ff)
		bdev_fput(d.ff);
	if (d.jf)
		bdev_fput(d.jf);
}

/* A third boot loads the same journal the way zid4 does: the file
 * system's superblock names the journal device's UUID, and the device's
 * own superblock must carry it; a UUID that differs is refused. */
KTEST_DESTRUCTIVE(zov2crash, zid4_load)
{
	struct file *jf = ktest_open_bdev(t, "/dev/nvme0n1", BLK_OPEN_READ | BLK_OPEN_WRITE, BS);
	struct file *ff = ktest_open_bdev(t, "/dev/nvme0n2", BLK_OPEN_READ | BLK_OPEN_WRITE, BS);
	if (!jf || !ff) {
		if (jf)
			bdev_fput(jf);
		if (ff)
			bdev_fput(ff);
		return;
	}
	dev_t jdev = file_bdev(jf)->bd_dev;
	/* zid4 opens the journal device itself, and keeps it to itself. */
	bdev_fput(jf);
	static struct super_block sb;
	static struct zid4_sb_info sbi;
	memset(&sb, 0, sizeof(sb));
	memset(&sbi, 0, sizeof(sbi));
	sb.s_fs_info = &sbi;
	sb.s_bdev = file_bdev(ff);
	sb.s_blocksize = BS;
	sb.s_blocksize_bits = 12;
	strscpy(sb.s_id, "nvme0n2", sizeof(sb.s_id));
	sbi.s_sb = &sb;
	spin_lock_init(&sbi.s_error_lock);
	INIT_WORK(&sbi.s_sb_upd_work, update_super_work);
	struct ratelimit_state rs = RATELIMIT_STATE_INIT(rs, 5 * HZ, 10);
	sbi.s_err_ratelimit_state = sbi.s_warning_ratelimit_state = sbi.s_msg_ratelimit_state = rs;
	sbi.s_sbh = __bread_gfp(sb.s_bdev, 0, BS, 0);
	KTEST_ASSERT(t, sbi.s_sbh != nullptr);
	sbi.s_es = (struct zid4_super_block *)(sbi.s_sbh->b_data + 1024);
	sbi.s_chksum_driver = crypto_alloc_shash("crc32c", 0, 0);
	KTEST_ASSERT(t, !IS_ERR(sbi.s_chksum_driver));
	/* As a mount with metadata checksums sets by default. */
	sbi.s_mount_opt = ZID4_MOUNT_BARRIER | ZID4_MOUNT_JOURNAL_CHECKSUM;
	struct zid4_fs_context ctx = {};
	ctx.journal_devnum = new_encode_dev(jdev);

	u8 uuid = sbi.s_es->s_journal_uuid[0];
	sbi.s_es->s_journal_uuid[0] ^= 1;
	KTEST_EXPECT_EQ(t, zid4_load_and_init_journal(&sb, sbi.s_es, &ctx), -EUCLEAN);
	KTEST_EXPECT(t, sbi.s_journal == nullptr);
	sbi.s_es->s_journal_uuid[0] = uuid;

	KTEST_EXPECT_EQ(t, zid4_load_and_init_journal(&sb, sbi.s_es, &ctx), 0);
	journal_t *j = sbi.s_journal;
	KTEST_ASSERT(t, j != nullptr);
	KTEST_EXPECT(t, zov2_has_incompat(j, JFEAT_64BIT));
	KTEST_EXPECT(t, zov2_has_incompat(j, JFEAT_CSUM_V3));
	KTEST_EXPECT(t, j->j_flags & JF_USE_FLUSH);
	KTEST_EXPECT_EQ(t, sbi.s_mount_opt & ZID4_MOUNT_DATA_FLAGS, (unsigned)ZID4_MOUNT_ORDERED_DATA);
	KTEST_EXPECT(t, j->j_private == &sb);
	/* zid4 writes and waits for ordered data at each commit. */
	KTEST_EXPECT(t, j->j_submit_inode_data_buffers == zid4_journal_submit_inode_data_buffers);
	KTEST_EXPECT(t, j->j_finish_inode_data_buffers == zid4_journal_finish_inode_data_buffers);
	KTEST_EXPECT_EQ(t, zid4_mark_recovery_complete(&sb, sbi.s_es), 0);
	KTEST_EXPECT_EQ(t, zid4_force_commit(&sb), 0);
	KTEST_EXPECT_EQ(t, zov2_journal_destroy(j), 0);
	bdev_fput(sbi.s_journal_bdev_file);
	crypto_free_shash(sbi.s_chksum_driver);
	brelse(sbi.s_sbh);
	bdev_fput(ff);
	pr_info("zov2crash: loaded through zid4\n");
}

} // namespace
} // namespace zov2_crash_ktest
