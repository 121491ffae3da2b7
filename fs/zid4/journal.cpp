/*
 * zid4 and its journal: finding and loading it (an external journal
 * device checked against this file system), handing it zid4's
 * parameters and features, clearing an error a previous mount recorded,
 * and the hooks the journal calls back.
 */
#include <korvu/blkdev.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/iocontext.h>
#include <korvu/kdev_t.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/workqueue.h>
#include <korvu/writeback.h>
#include <korvu/zov2.h>

#include "mballoc.h"

// Copies the mount options into the journal. Both open helpers call it before the log is loaded.
// Each option flag is set or cleared outright, so the result does not depend on what j_flags held
// before.
void zid4_init_journal_params(struct super_block *sb, journal_t *journal)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	// A zero commit interval keeps the value the journal already has, while the two batch times
	// below are copied even when they are zero.
	if (sbi->s_commit_interval)
		journal->j_commit_interval = sbi->s_commit_interval;
	journal->j_min_batch_time = sbi->s_min_batch_time;
	journal->j_max_batch_time = sbi->s_max_batch_time;
	zid4_fc_init(sb, journal);
	// The guard holds j_state_lock to the end of the function, since the read-modify-write steps
	// on j_flags would otherwise lose a flag changed by someone else at the same time.
	Guard<rwlock_t, Write> g(&journal->j_state_lock);
	if (sbi->s_mount_opt & ZID4_MOUNT_BARRIER)
		journal->j_flags |= JF_USE_FLUSH;
	else
		journal->j_flags &= ~JF_USE_FLUSH;
	if (sbi->s_mount_opt & ZID4_MOUNT_DATA_ERR_ABORT)
		journal->j_flags |= JF_ABORT_ON_DATA_ERROR;
	else
		journal->j_flags &= ~JF_ABORT_ON_DATA_ERROR;
	journal->j_flags |= JF_CYCLE_RECORD;
}

// Returns the inode with a reference the caller must drop or hand on, or an error pointer. It is
// never null, so callers test with IS_ERR.
struct inode *zid4_get_journal_inode(struct super_block *sb, unsigned int journal_inum)
{
	struct inode *journal_inode = __zid4_iget(sb, journal_inum, ZID4_IGET_SPECIAL, "zid4_get_journal_inode", 5788);
	if (IS_ERR(journal_inode)) {
		zid4_msg(sb, KERN_ERR, "no journal found");
		return journal_inode;
	}
	if (!journal_inode->i_nlink) {
		// Dropping the last reference to an inode without links normally starts its deletion.
		// Marking it bad before iput keeps this from being treated as an ordinary deleted file.
		make_bad_inode(journal_inode);
		iput(journal_inode);
		zid4_msg(sb, KERN_ERR, "journal inode is deleted");
		return (struct inode *)ERR_PTR(-EUCLEAN);
	}
	if (!S_ISREG(journal_inode->i_mode) || (journal_inode->i_flags & S_ENCRYPTED)) {
		zid4_msg(sb, KERN_ERR, "invalid journal inode");
		iput(journal_inode);
		return (struct inode *)ERR_PTR(-EUCLEAN);
	}
	return journal_inode;
}

// Translates a block number of the journal file, in place, into a block of the device. On failure
// *block keeps its old value and the journal is aborted, as a log with an unmapped block cannot be
// used.
int zid4_journal_bmap(journal_t *journal, sector_t *block)
{
	// A journal without an inode lives on its own device, where its block numbers are already
	// device blocks, so *block stays as it is.
	if (!journal->j_inode)
		return 0;
	struct zid4_map_blocks map = {};
	map.m_lblk = (zid4_lblk_t)*block;
	map.m_len = 1;
	int ret = zid4_map_blocks(nullptr, journal->j_inode, &map, 0);
	// One block is asked for, so success is a positive count. A result of 0 means a hole, which
	// has no error code of its own and becomes -EIO; a negative result is passed on.
	if (ret <= 0) {
		pr_crit("%s: journal bmap failed: block %llu ret %d\n", "zid4_journal_bmap", (unsigned long long)*block,
			ret);
		zov2_journal_abort(journal, ret ? ret : -EIO);
		return ret ? ret : -EIO;
	}
	*block = map.m_pblk;
	return 0;
}

/* The journal kept in file journal_inum of this file system. */
static journal_t *zid4_open_inode_journal(struct super_block *sb, unsigned int journal_inum)
{
	struct inode *journal_inode = zid4_get_journal_inode(sb, journal_inum);
	// The error pointer is only recast: the code inside survives and the caller unpacks it with
	// PTR_ERR.
	if (IS_ERR(journal_inode))
		return (journal_t *)journal_inode;
	journal_t *journal = zov2_journal_init_inode(journal_inode);
	if (IS_ERR(journal)) {
		zid4_msg(sb, KERN_ERR, "Could not load journal inode");
		iput(journal_inode);
		return journal;
	}
	// zid4_journal_commit_callback casts j_private back to the super block, so it has to be set
	// before any transaction can commit.
	journal->j_private = sb;
	journal->j_bmap = zid4_journal_bmap;
	zid4_init_journal_params(sb, journal);
	return journal;
}

/* Opens and checks the external journal device `devnum`; the journal or
 * an error pointer, with the device kept in s_journal_bdev_file. */
static journal_t *zid4_open_dev_journal(struct super_block *sb, dev_t devnum)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct file *bdev_file = bdev_file_open_by_dev(devnum, BLK_OPEN_READ | BLK_OPEN_WRITE | BLK_OPEN_RESTRICT_WRITES,
						       sb, &fs_holder_ops);
	if (IS_ERR(bdev_file)) {
		zid4_msg(sb, KERN_ERR, "failed to open journal device unknown-block(%u,%u) %ld", MAJOR(devnum),
			 MINOR(devnum), PTR_ERR(bdev_file));
		return (journal_t *)bdev_file;
	}
	struct block_device *bdev = file_bdev(bdev_file);
	int blocksize = sb->s_blocksize;
	// err holds the code for the next jump to a cleanup label: -EINVAL until the superblock has
	// been read, -EUCLEAN for the checks of its contents.
	int err = -EINVAL;
	journal_t *journal;
	struct buffer_head *bh = nullptr;
	// This has to precede set_blocksize: a device cannot be read in units smaller than its logical
	// block. With 1024-byte file system blocks, a device with 4096-byte sectors is refused.
	if ((unsigned)blocksize < bdev_logical_block_size(bdev)) {
		zid4_msg(sb, KERN_ERR, "blocksize too small for journal device");
		goto out_bdev;
	}
	set_blocksize(bdev_file, blocksize);
	{
		// Splits the superblock's byte offset into a block and a remainder within it. If the
		// offset is smaller than a block, sb_block is 0 and the remainder is the offset itself.
		zid4_fsblk_t sb_block = ZID4_SUPERBLOCK_OFFSET / blocksize;
		unsigned long offset = ZID4_SUPERBLOCK_OFFSET % blocksize;
		bh = __bread_gfp(bdev, sb_block, blocksize, 0);
		if (!bh) {
			zid4_msg(sb, KERN_ERR, "couldn't read superblock of external journal");
			goto out_bdev;
		}
		auto *es = (struct zid4_super_block *)(bh->b_data + offset);
		err = -EUCLEAN;
		if (le16_to_cpu(es->s_magic) != ZID4_SUPER_MAGIC ||
		    !ZID4_HAS_INCOMPAT(es, ZID4_FEATURE_INCOMPAT_JOURNAL_DEV)) {
			zid4_msg(sb, KERN_ERR, "external journal has bad superblock");
			goto out_bh;
		}
		if (ZID4_HAS_RO_COMPAT(es, ZID4_FEATURE_RO_COMPAT_METADATA_CSUM) &&
		    es->s_checksum != cpu_to_le32(zid4_superblock_csum(sb, es))) {
			zid4_msg(sb, KERN_ERR, "external journal has corrupt superblock");
			goto out_bh;
		}
		// The UUID ties the two devices together: device numbers may change between boots, and
		// replaying another file system's log would overwrite this one with foreign blocks.
		if (memcmp(sbi->s_es->s_journal_uuid, es->s_uuid, 16)) {
			zid4_msg(sb, KERN_ERR, "journal UUID does not match");
			goto out_bh;
		}
		// The log begins in the block after the one holding the superblock: with sb_block 0, start
		// is 1.
		zid4_fsblk_t start = sb_block + 1;
		int len = (int)le32_to_cpu(es->s_blocks_count_lo);
		brelse(bh);
		bh = nullptr;
		journal = zov2_journal_init_dev(bdev, sb->s_bdev, start, len, blocksize);
		if (IS_ERR(journal)) {
			zid4_msg(sb, KERN_ERR, "failed to create device journal");
			err = (int)PTR_ERR(journal);
			goto out_bdev;
		}
	}
	// The journal's own superblock is big-endian, unlike zid4's little-endian fields, hence the
	// other conversion.
	if (be32_to_cpu(journal->j_superblock->s_nr_users) != 1) {
		zid4_msg(sb, KERN_ERR, "External journal has more than one user (unsupported) - %d",
			 be32_to_cpu(journal->j_superblock->s_nr_users));
		err = -EINVAL;
		// The journal uses the block device, so it is destroyed before out_bdev closes the file.
		zov2_journal_destroy(journal);
		goto out_bdev;
	}
	journal->j_private = sb;
	// From here the open file belongs to sbi, and zid4_destroy_loaded_journal closes it. The
	// failure paths above close it themselves and leave this field untouched.
	sbi->s_journal_bdev_file = bdev_file;
	zid4_init_journal_params(sb, journal);
	return journal;
out_bh:
	brelse(bh);
out_bdev:
	bdev_fput(bdev_file);
	return (journal_t *)ERR_PTR(err);
}

// Moves an error recorded in the journal into the superblock. It takes the journal from s_journal,
// so that field must be set before the call.
int zid4_clear_journal_err(struct super_block *sb, struct zid4_super_block *es)
{
	if (!ZID4_HAS_COMPAT(es, ZID4_FEATURE_COMPAT_HAS_JOURNAL)) {
		__zid4_error(sb, "zid4_clear_journal_err", 6280, false, EUCLEAN, 0,
			     "Journal got removed while the fs was mounted!");
		return -EUCLEAN;
	}
	journal_t *journal = ZID4_SB(sb)->s_journal;
	int j_errno = zov2_journal_errno(journal);
	if (j_errno) {
		char nbuf[16];
		const char *errstr = zid4_decode_error(sb, j_errno, nbuf);
		__zid4_warning(sb, "zid4_clear_journal_err", 6296, "Filesystem error recorded from previous mount: %s",
			       errstr);
		ZID4_SB(sb)->s_mount_state |= ZID4_ERROR_FS;
		es->s_state |= cpu_to_le16(ZID4_ERROR_FS);
		// The error flag must reach the disk before the journal's record is cleared. In the
		// reverse order, a crash in between would lose both traces; if this write fails, the
		// journal keeps its record for the next mount.
		int err = zid4_commit_super(sb);
		if (err)
			return err;
		__zid4_warning(sb, "zid4_clear_journal_err", 6304, "Marked fs in need of filesystem check.");
		zov2_journal_clear_err(journal);
		zov2_journal_update_sb_errno(journal);
	}
	return 0;
}

static void zid4_destroy_loaded_journal(struct super_block *sb, journal_t *journal)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	set_bit(ZID4_MF_JOURNAL_DESTROY, &sbi->s_mount_flags);
	// The order matters: the last commit may still queue superblock work, that work may use the
	// journal, and so it is flushed before the journal is destroyed. The external device is closed
	// last.
	zov2_journal_force_commit(journal);
	flush_work(&sbi->s_sb_upd_work);
	zov2_journal_destroy(journal);
	sbi->s_journal = nullptr;
	if (sbi->s_journal_bdev_file) {
		bdev_fput(sbi->s_journal_bdev_file);
		sbi->s_journal_bdev_file = nullptr;
	}
}

/* The journal features zid4 asks for, from its features and options. */
static int zid4_set_journal_features(struct super_block *sb, journal_t *journal)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_super_block *es = sbi->s_es;
	if (ZID4_HAS_INCOMPAT(es, ZID4_FEATURE_INCOMPAT_64BIT) &&
	    !zov2_journal_set_features(journal, 0, 0, JFEAT_64BIT)) {
		zid4_msg(sb, KERN_ERR, "Failed to set 64-bit journal feature");
		return -EINVAL;
	}
	// With metadata checksums the log uses the V3 format, an incompatible feature; without them it
	// uses the older compatible checksum. The two are never requested together.
	unsigned long compat, incompat;
	if (ZID4_HAS_RO_COMPAT(es, ZID4_FEATURE_RO_COMPAT_METADATA_CSUM)) {
		compat = 0;
		incompat = JFEAT_CSUM_V3;
	} else {
		compat = JFEAT_CHECKSUM;
		incompat = 0;
	}
	// The features are stored in the journal and may come from a mount with other options, so
	// every checksum format is cleared before the wanted one is set. With neither option given,
	// none is set again.
	zov2_journal_clear_features(journal, JFEAT_CHECKSUM, 0, JFEAT_CSUM_V2 | JFEAT_CSUM_V3);
	bool ok = true;
	if (sbi->s_mount_opt & ZID4_MOUNT_JOURNAL_ASYNC_COMMIT) {
		ok = zov2_journal_set_features(journal, compat, 0, incompat | JFEAT_ASYNC_COMMIT);
	} else if (sbi->s_mount_opt & ZID4_MOUNT_JOURNAL_CHECKSUM) {
		ok = zov2_journal_set_features(journal, compat, 0, incompat);
		zov2_journal_clear_features(journal, 0, 0, JFEAT_ASYNC_COMMIT);
	} else {
		zov2_journal_clear_features(journal, 0, 0, JFEAT_ASYNC_COMMIT);
	}
	if (!ok) {
		zid4_msg(sb, KERN_ERR, "Failed to set journal checksum feature set");
		return -EINVAL;
	}
	if ((sbi->s_mount_opt2 & ZID4_MOUNT2_JOURNAL_FAST_COMMIT) &&
	    !zov2_journal_set_features(journal, 0, 0, JFEAT_FAST_COMMIT)) {
		zid4_msg(sb, KERN_ERR, "Failed to set fast commit journal feature");
		return -EINVAL;
	}
	unsigned int data = sbi->s_mount_opt & ZID4_MOUNT_DATA_FLAGS;
	bool revoke_ok = zov2_journal_check_available_features(journal, 0, 0, JFEAT_REVOKE);
	// No data mode was requested. Ordered mode needs revoke records; without them the fallback is
	// to journal all data. The choice also goes into the default options, so it counts as a
	// default and not as a user's setting.
	if (!data) {
		unsigned int mode = revoke_ok ? ZID4_MOUNT_ORDERED_DATA : ZID4_MOUNT_JOURNAL_DATA;
		sbi->s_mount_opt |= mode;
		sbi->s_def_mount_opt |= mode;
	} else if ((data == ZID4_MOUNT_ORDERED_DATA || data == ZID4_MOUNT_WRITEBACK_DATA) && !revoke_ok) {
		zid4_msg(sb, KERN_ERR, "Journal does not support requested data journaling mode");
		return -EINVAL;
	}
	// Tested after the default is filled in, so it also catches an implicit ordered mode:
	// journal_async_commit with no data option, on a journal with revoke support, becomes ordered
	// and ends here with -EINVAL.
	if ((sbi->s_mount_opt & ZID4_MOUNT_DATA_FLAGS) == ZID4_MOUNT_ORDERED_DATA &&
	    (sbi->s_mount_opt & ZID4_MOUNT_JOURNAL_ASYNC_COMMIT)) {
		zid4_msg(sb, KERN_ERR, "can't mount with journal_async_commit in data=ordered mode");
		return -EINVAL;
	}
	return 0;
}

// Opens the journal, replays or wipes it, and publishes it in s_journal. The caller must have
// checked that the file system has a journal. On failure the journal is destroyed and s_journal is
// null again.
int zid4_load_and_init_journal(struct super_block *sb, struct zid4_super_block *es, struct zid4_fs_context *ctx)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	BUG_ON(!ZID4_HAS_COMPAT(es, ZID4_FEATURE_COMPAT_HAS_JOURNAL));
	u32 journal_inum = le32_to_cpu(es->s_journal_inum);
	dev_t journal_dev = new_decode_dev(le32_to_cpu(es->s_journal_dev));
	// A device number given at mount overrides the stored one for this open. The superblock is
	// updated only further down, once the journal has been loaded from that device.
	if (ctx->journal_devnum && ctx->journal_devnum != le32_to_cpu(es->s_journal_dev)) {
		zid4_msg(sb, KERN_INFO, "external journal device major/minor numbers have changed");
		journal_dev = new_decode_dev((u32)ctx->journal_devnum);
	}
	if (journal_inum && journal_dev) {
		zid4_msg(sb, KERN_ERR, "filesystem has both journal inode and journal device!");
		return -EINVAL;
	}
	journal_t *journal;
	if (journal_inum) {
		journal = zid4_open_inode_journal(sb, journal_inum);
		if (IS_ERR(journal))
			return (int)PTR_ERR(journal);
	} else {
		journal = zid4_open_dev_journal(sb, journal_dev);
		if (IS_ERR(journal))
			return (int)PTR_ERR(journal);
	}

	bool journal_ro = bdev_read_only(journal->j_dev);
	// Distinguishes devices that cannot be written from a mount that merely asked for read-only.
	// Only the former rules out writing the superblock or replaying the log.
	bool really_ro = journal_ro || bdev_read_only(sb->s_bdev);
	int err;
	if (journal_ro && !(sb->s_flags & SB_RDONLY)) {
		zid4_msg(sb, KERN_ERR, "journal device read-only, try mounting with '-o ro'");
		err = -EROFS;
		goto err_out;
	}
	// Even a read-only mount must replay a log that needs recovery, since the blocks on disk may
	// be inconsistent without it. That takes writes, so a read-only device ends the mount here.
	if (ZID4_HAS_INCOMPAT(es, ZID4_FEATURE_INCOMPAT_RECOVER) && (sb->s_flags & SB_RDONLY)) {
		zid4_msg(sb, KERN_INFO, "INFO: recovery required on readonly filesystem");
		if (really_ro) {
			zid4_msg(sb, KERN_ERR, "write access unavailable, cannot proceed (try mounting with noload)");
			err = -EROFS;
			goto err_out;
		}
		zid4_msg(sb, KERN_INFO, "write access will be enabled during recovery");
	}
	if (!(journal->j_flags & JF_USE_FLUSH))
		zid4_msg(sb, KERN_INFO, "barriers disabled");
	if (!ZID4_HAS_INCOMPAT(es, ZID4_FEATURE_INCOMPAT_RECOVER)) {
		// No recovery is needed, so old log contents are discarded and cannot be replayed. The
		// second argument permits writing this to disk.
		err = zov2_journal_wipe(journal, !really_ro);
		if (err)
			goto err_out;
	}
	{
		/* A replay may write an older image of the superblock over the
		 * error record this mount read: keep the newer one. */
		constexpr size_t ERR_LEN = offsetof(struct zid4_super_block, s_mount_opts) -
					   offsetof(struct zid4_super_block, s_error_count);
		static_assert(ERR_LEN == 108);
		// A failed allocation does not stop the mount; the error record is then simply left as the
		// replay makes it.
		char *save = (char *)kmalloc(ERR_LEN, GFP_KERNEL);
		if (save)
			memcpy(save, &es->s_error_count, ERR_LEN);
		err = zov2_journal_load(journal);
		zid4_fc_replay_cleanup(sb);
		bool restored = false;
		// es points into the superblock's buffer, so a replay can change it underneath. Comparing
		// first avoids a superblock write when the record was not touched.
		if (save && memcmp(&es->s_error_count, save, ERR_LEN)) {
			memcpy(&es->s_error_count, save, ERR_LEN);
			restored = true;
		}
		kfree(save);
		__le16 state = es->s_state;
		// The replayed state may also lack the error flag seen at mount, so it is merged back in.
		// Bits are only added here, never removed.
		es->s_state |= cpu_to_le16(sbi->s_mount_state & ZID4_ERROR_FS);
		if ((state != es->s_state || restored) && !really_ro && !err)
			err = zid4_commit_super(sb);
		if (err) {
			zid4_msg(sb, KERN_ERR, "error loading journal");
			goto err_out;
		}
	}
	sbi->s_journal = journal;
	err = zid4_clear_journal_err(sb, es);
	if (err)
		goto err_out;
	if (!really_ro && ctx->journal_devnum && ctx->journal_devnum != le32_to_cpu(es->s_journal_dev)) {
		es->s_journal_dev = cpu_to_le32((u32)ctx->journal_devnum);
		zid4_commit_super(sb);
	}
	err = zid4_set_journal_features(sb, journal);
	if (err)
		goto err_out;
	set_task_ioprio(journal->j_task, (int)ctx->journal_ioprio);
	journal->j_submit_inode_data_buffers = zid4_journal_submit_inode_data_buffers;
	journal->j_finish_inode_data_buffers = zid4_journal_finish_inode_data_buffers;
	return 0;
err_out:
	// The failures reaching this label may come before or after s_journal was set; setting it here
	// gives the teardown the same state in both cases. Failures of the open helpers return
	// earlier, as those clean up after themselves.
	sbi->s_journal = journal;
	zid4_destroy_loaded_journal(sb, journal);
	return err;
}

/* Keeps a journalled-data folio for a later pass while any of its
 * buffers is still dirty or belongs to another transaction than the
 * committing one; the commit itself logs the buffers. */
int zid4_journalled_writepage_callback(struct folio *folio, struct writeback_control *wbc, void *data)
{
	auto *transaction = (transaction_t *)data;
	struct buffer_head *head = folio_buffers(folio);
	if (head) {
		struct buffer_head *bh = head;
		do {
			struct journal_head *jh = buffer_jbd(bh) ? bh2jh(bh) : nullptr;
			// A clean buffer stays out of the way only if it has no journal head, or belongs to
			// the committing transaction with none waiting behind it. If it is also in the next
			// transaction, newer changes remain to be written, so the folio must stay dirty. One
			// such buffer settles the matter for the folio.
			if (buffer_dirty(bh) || (jh && (jh->b_transaction != transaction || jh->b_next_transaction))) {
				folio_redirty_for_writepage(wbc, folio);
				break;
			}
		} while ((bh = bh->b_this_page) != head);
	}
	// Tells write_cache_pages that no I/O was started and the folio is still locked, leaving the
	// unlocking to it.
	return AOP_WRITEPAGE_ACTIVATE;
}

// Walks the dirty range of the inode without submitting data. The walk clears each folio's dirty
// flag before the callback runs, which is why the callback has to redirty those still needed.
int zid4_journalled_submit_inode_data_buffers(struct zov2_inode *jinode)
{
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_ALL;
	// No page quota: the whole range has to be visited, as the commit depends on it.
	wbc.nr_to_write = LONG_MAX;
	wbc.range_start = jinode->i_dirty_start;
	wbc.range_end = jinode->i_dirty_end;
	return write_cache_pages(jinode->i_vfs_inode->i_mapping, &wbc, zid4_journalled_writepage_callback,
				 jinode->i_transaction);
}

int zid4_journal_submit_inode_data_buffers(struct zov2_inode *jinode)
{
	if (zid4_inode_journal_mode(jinode->i_vfs_inode) & ZID4_INODE_JOURNAL_DATA_MODE)
		return zid4_journalled_submit_inode_data_buffers(jinode);
	return zid4_normal_submit_inode_data_buffers(jinode);
}

int zid4_journal_finish_inode_data_buffers(struct zov2_inode *jinode)
{
	/* Journalled data is waited for with the log itself. */
	if (zid4_inode_journal_mode(jinode->i_vfs_inode) & ZID4_INODE_JOURNAL_DATA_MODE)
		return 0;
	return zov2_journal_finish_inode_data_buffers(jinode);
}

/* Runs after each commit: what waits for the transaction's end. */
void zid4_journal_commit_callback(journal_t *journal, transaction_t *txn)
{
	// The callback must run while the transaction is still being finished, as it needs the
	// transaction's id to pick the freed blocks.
	BUG_ON(txn->t_state == T_FINISHED);
	/* Blocks this transaction freed may be reused now. */
	zid4_process_freed_data((struct super_block *)journal->j_private, txn->t_tid);
}

int zid4_force_commit(struct super_block *sb)
{
	journal_t *journal = ZID4_SB(sb)->s_journal;
	// Without a journal there is nothing to commit, which counts as success.
	return journal ? zov2_journal_force_commit(journal) : 0;
}

// Empties the log and, on a read-only mount, records that no recovery is needed. A file system
// without the journal feature is fine unless a journal is still attached, which means the feature
// vanished while mounted.
int zid4_mark_recovery_complete(struct super_block *sb, struct zid4_super_block *es)
{
	journal_t *journal = ZID4_SB(sb)->s_journal;
	if (!ZID4_HAS_COMPAT(es, ZID4_FEATURE_COMPAT_HAS_JOURNAL)) {
		if (journal) {
			__zid4_error(sb, "zid4_mark_recovery_complete", 6240, false, EUCLEAN, 0,
				     "Journal got removed while the fs was mounted!");
			return -EUCLEAN;
		}
		return 0;
	}
	// Holds off new updates until the flags are written. Otherwise a transaction could enter the
	// log after the flush, and the superblock would claim that there is nothing to replay.
	zov2_journal_lock_updates(journal);
	int err = zov2_journal_flush(journal, 0);
	// A writable mount keeps the recovery flag, since its log can fill again at once. After a
	// failed flush it is kept as well, because the log may still hold needed blocks.
	if (err >= 0 && (sb->s_flags & SB_RDONLY) &&
	    (ZID4_HAS_INCOMPAT(es, ZID4_FEATURE_INCOMPAT_RECOVER) ||
	     ZID4_HAS_RO_COMPAT(es, ZID4_FEATURE_RO_COMPAT_ORPHAN_PRESENT))) {
		/* Until zid4's orphan file: it is taken to be empty. */
		es->s_feature_incompat &= ~cpu_to_le32(ZID4_FEATURE_INCOMPAT_RECOVER);
		es->s_feature_ro_compat &= ~cpu_to_le32(ZID4_FEATURE_RO_COMPAT_ORPHAN_PRESENT);
		zid4_commit_super(sb);
	}
	zov2_journal_unlock_updates(journal);
	return err;
}
