/*
 * zid4's orphans: inodes that lost their last link while still open, or
 * whose size is being cut, are recorded in the transaction that starts
 * the work and dropped when it ends, so that the next mount can finish
 * what a crash interrupted. The orphan file holds arrays of inode numbers
 * that many tasks fill in parallel, one block each; the orphan list is
 * the older chain from the superblock through each inode's deletion-time
 * field, used when the file is absent or full.
 */
#include <korvu/atomic.h>
#include <korvu/blkdev.h>
#include <korvu/bug.h>
#include <korvu/buffer_head.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/printk.h>
#include <korvu/quotaops.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/string.h>
#include <korvu/zov2.h>

#include "zid4.h"

/* Entries of one orphan-file block: all but the tail. */
static int zid4_orphan_file_entries(struct super_block *sb)
{
	return (int)((sb->s_blocksize - sizeof(struct zid4_orphan_block_tail)) / sizeof(u32));
}

static struct zid4_orphan_block_tail *zid4_orphan_block_tail(struct super_block *sb, void *data)
{
	return (struct zid4_orphan_block_tail *)((char *)data + sb->s_blocksize - sizeof(struct zid4_orphan_block_tail));
}

/* CRC-32C from the orphan file's seed over the block number, then the entries. */
static __le32 zid4_orphan_block_csum(struct super_block *sb, sector_t blocknr, const void *data)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	__le64 dsk_block_nr = cpu_to_le64((u64)blocknr);
	u32 csum = zid4_chksum(sbi, sbi->s_orphan_info.of_csum_seed, &dsk_block_nr, sizeof(dsk_block_nr));
	csum = zid4_chksum(sbi, csum, data, (unsigned int)(zid4_orphan_file_entries(sb) * sizeof(u32)));
	return cpu_to_le32(csum);
}

/* Dirties an orphan-file block. A journal sums the block through its
 * trigger as it logs it; without one the block goes to disk as it is,
 * so its checksum is set here first. */
static int zid4_orphan_file_dirty(handle_t *handle, const char *where, unsigned int line, struct super_block *sb,
				  struct buffer_head *bh)
{
	if ((unsigned long)handle < ZID4_NOJOURNAL_MAX_REF_COUNT && zid4_metadata_csum_on(sb) &&
	    ZID4_SB(sb)->s_chksum_driver)
		zid4_orphan_block_tail(sb, bh->b_data)->ob_checksum = zid4_orphan_block_csum(sb, bh->b_blocknr, bh->b_data);
	return __zid4_handle_dirty_metadata(where, line, handle, nullptr, bh);
}

/* Callers hold the inode's lock unless nobody else can reach the inode. */
static void zid4_orphan_check_locked(struct inode *inode)
{
	WARN_ON_ONCE(!(inode->i_state & (I_NEW | I_FREEING)) && !rwsem_is_locked(&inode->i_rwsem));
}

static int zid4_orphan_file_add(handle_t *handle, struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	struct zid4_orphan_info *oi = &ZID4_SB(sb)->s_orphan_info;
	int inodes_per_ob = zid4_orphan_file_entries(sb);
	int start = (int)((raw_smp_processor_id() * 13) % (unsigned int)oi->of_blocks);
	int i = start;
	/* Take one free entry from the first block that has one. */
	for (;;) {
		int free = atomic_read(&oi->of_binfo[i].ob_free_entries);
		bool taken = false;
		while (free > 0) {
			if (atomic_try_cmpxchg(&oi->of_binfo[i].ob_free_entries, &free, free - 1)) {
				taken = true;
				break;
			}
		}
		if (taken)
			break;
		if (++i >= oi->of_blocks)
			i = 0;
		if (i == start)
			return -ENOSPC;
	}

	int ret = __zid4_journal_get_write_access("zid4_orphan_file_add", 49, handle, sb, oi->of_binfo[i].ob_bh,
						  ZID4_JTR_ORPHAN_FILE);
	if (ret) {
		atomic_inc(&oi->of_binfo[i].ob_free_entries);
		return ret;
	}

	/* The reservation guarantees a zero entry; others may race for the
	 * same slots, so claim one with a compare-and-swap. */
	u32 *bdata = (u32 *)oi->of_binfo[i].ob_bh->b_data;
	int j = 0, looped = 0;
	for (;;) {
		if (j >= inodes_per_ob) {
			j = 0;
			looped++;
		}
		u32 expected = 0;
		if (bdata[j] == 0 &&
		    try_cmpxchg(&bdata[j], &expected, (u32)cpu_to_le32((u32)inode->i_ino)))
			break;
		if (bdata[j] != 0) {
			j++;
			continue;
		}
		/* Lost the race for an entry that is zero again. */
		if (looped > 3) {
			atomic_inc(&oi->of_binfo[i].ob_free_entries);
			return -ENOSPC;
		}
		if (looped)
			cond_resched();
	}

	ZID4_I(inode)->i_orphan_idx = (unsigned int)(i * inodes_per_ob + j);
	zid4_set_inode_state(inode, ZID4_STATE_ORPHAN_FILE);
	return zid4_orphan_file_dirty(handle, "zid4_orphan_file_add", 86, sb, oi->of_binfo[i].ob_bh);
}

int zid4_orphan_add(handle_t *handle, struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_iloc iloc = {};
	int err = 0, rc;
	bool dirty = false;

	if (!sbi->s_journal || is_bad_inode(inode))
		return 0;
	zid4_orphan_check_locked(inode);
	if (zid4_test_inode_state(inode, ZID4_STATE_ORPHAN_FILE) || !list_empty(&ZID4_I(inode)->i_orphan))
		return 0;
	if (!((S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode) || S_ISLNK(inode->i_mode)) || inode->i_nlink == 0)) {
		printk(KERN_EMERG "Assertion failure in %s() at %s:%d: '%s'\n", "zid4_orphan_add", "fs/zid4/orphan", 123,
		       "(S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode) || S_ISLNK(inode->i_mode)) || inode->i_nlink == 0");
		BUG();
	}

	if (sbi->s_orphan_info.of_blocks) {
		err = zid4_orphan_file_add(handle, inode);
		if (err != -ENOSPC)
			return err;
	}

	err = __zid4_journal_get_write_access("zid4_orphan_add", 137, handle, sb, sbi->s_sbh, ZID4_JTR_NONE);
	if (!err)
		err = zid4_reserve_inode_write(handle, inode, &iloc);
	if (err)
		goto out;

	mutex_lock(&sbi->s_orphan_lock);
	/* An inode whose link is a valid inode number is on the disk chain
	 * already (a crash left it there); only the memory list needs it. */
	if (!NEXT_ORPHAN(inode) || NEXT_ORPHAN(inode) > le32_to_cpu(sbi->s_es->s_inodes_count)) {
		ZID4_I(inode)->i_dtime = le32_to_cpu(sbi->s_es->s_last_orphan);
		lock_buffer(sbi->s_sbh);
		sbi->s_es->s_last_orphan = cpu_to_le32((u32)inode->i_ino);
		zid4_superblock_csum_set(sb);
		unlock_buffer(sbi->s_sbh);
		dirty = true;
	}
	list_add(&ZID4_I(inode)->i_orphan, &sbi->s_orphan);
	mutex_unlock(&sbi->s_orphan_lock);

	if (dirty) {
		err = __zid4_handle_dirty_metadata("zid4_orphan_add", 165, handle, nullptr, sbi->s_sbh);
		rc = zid4_mark_iloc_dirty(handle, inode, &iloc);
		if (!err)
			err = rc;
		if (err) {
			/* Off the memory list again: the disk never recorded it. */
			mutex_lock(&sbi->s_orphan_lock);
			list_del_init(&ZID4_I(inode)->i_orphan);
			mutex_unlock(&sbi->s_orphan_lock);
		}
	} else {
		brelse(iloc.bh);
	}
out:
	if (err)
		__zid4_std_error(sb, "zid4_orphan_add", 186, err);
	return err;
}

static int zid4_orphan_file_del(handle_t *handle, struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	struct zid4_orphan_info *oi = &ZID4_SB(sb)->s_orphan_info;
	int inodes_per_ob = zid4_orphan_file_entries(sb);
	int ret = 0;

	if (!handle)
		goto out;
	{
		int blk = (int)(ZID4_I(inode)->i_orphan_idx / (unsigned int)inodes_per_ob);
		int off = (int)(ZID4_I(inode)->i_orphan_idx % (unsigned int)inodes_per_ob);
		if (WARN_ON_ONCE(blk >= oi->of_blocks))
			goto out;
		ret = __zid4_journal_get_write_access("zid4_orphan_file_del", 205, handle, sb, oi->of_binfo[blk].ob_bh,
						      ZID4_JTR_ORPHAN_FILE);
		if (ret)
			goto out;
		/* Zero the entry before the count says it is free. */
		WRITE_ONCE(((u32 *)oi->of_binfo[blk].ob_bh->b_data)[off], 0u);
		atomic_inc(&oi->of_binfo[blk].ob_free_entries);
		ret = zid4_orphan_file_dirty(handle, "zid4_orphan_file_del", 213, sb, oi->of_binfo[blk].ob_bh);
	}
out:
	zid4_clear_inode_state(inode, ZID4_STATE_ORPHAN_FILE);
	INIT_LIST_HEAD(&ZID4_I(inode)->i_orphan);
	return ret;
}

int zid4_orphan_del(handle_t *handle, struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_inode_info *ei = ZID4_I(inode);
	struct zid4_iloc iloc = {};
	struct list_head *prev;
	u32 ino_next;
	int err = 0;

	if (!sbi->s_journal && !(sbi->s_mount_state & ZID4_ORPHAN_FS))
		return 0;
	zid4_orphan_check_locked(inode);
	if (zid4_test_inode_state(inode, ZID4_STATE_ORPHAN_FILE))
		return zid4_orphan_file_del(handle, inode);
	if (list_empty(&ei->i_orphan))
		return 0;

	if (handle)
		err = zid4_reserve_inode_write(handle, inode, &iloc);

	mutex_lock(&sbi->s_orphan_lock);
	prev = ei->i_orphan.prev;
	ino_next = NEXT_ORPHAN(inode);
	list_del_init(&ei->i_orphan);

	/* Without a handle only the memory list changes; the caller is
	 * dropping the inode after an error and the chain stays as it is. */
	if (!handle || err) {
		mutex_unlock(&sbi->s_orphan_lock);
		goto out_err;
	}

	if (prev == &sbi->s_orphan) {
		/* The newest orphan: the superblock names it. */
		err = __zid4_journal_get_write_access("zid4_orphan_del", 270, handle, sb, sbi->s_sbh, ZID4_JTR_NONE);
		if (err) {
			mutex_unlock(&sbi->s_orphan_lock);
			goto out_brelse;
		}
		lock_buffer(sbi->s_sbh);
		sbi->s_es->s_last_orphan = cpu_to_le32(ino_next);
		zid4_superblock_csum_set(sb);
		unlock_buffer(sbi->s_sbh);
		mutex_unlock(&sbi->s_orphan_lock);
		err = __zid4_handle_dirty_metadata("zid4_orphan_del", 281, handle, nullptr, sbi->s_sbh);
	} else {
		struct zid4_iloc iloc2 = {};
		struct inode *i_prev = &list_entry(prev, struct zid4_inode_info, i_orphan)->vfs_inode;
		err = zid4_reserve_inode_write(handle, i_prev, &iloc2);
		if (err) {
			mutex_unlock(&sbi->s_orphan_lock);
			goto out_brelse;
		}
		NEXT_ORPHAN(i_prev) = ino_next;
		err = zid4_mark_iloc_dirty(handle, i_prev, &iloc2);
		mutex_unlock(&sbi->s_orphan_lock);
	}
	if (err)
		goto out_brelse;
	NEXT_ORPHAN(inode) = 0;
	err = zid4_mark_iloc_dirty(handle, inode, &iloc);
out_err:
	if (err)
		__zid4_std_error(sb, "zid4_orphan_del", 303, err);
	return err;
out_brelse:
	brelse(iloc.bh);
	goto out_err;
}

void zid4_process_orphan(struct inode *inode, int *nr_truncates, int *nr_orphans)
{
	struct super_block *sb = inode->i_sb;
	/* An attribute inode was charged to the entries' owners, never to
	 * itself: freeing it gives nothing back. */
	if (zid4_test_inode_flag(inode, ZID4_INODE_EA_INODE))
		inode->i_flags |= S_NOQUOTA;
	/* What the truncate or deletion frees comes off its owners' usage. */
	(void)dquot_initialize(inode);
	if (inode->i_nlink) {
		if (test_opt(sb, DEBUG))
			zid4_msg(sb, KERN_DEBUG, "%s: truncating inode %lu to %lld bytes", "zid4_process_orphan",
				 inode->i_ino, (long long)inode->i_size);
		inode_lock(inode);
		truncate_inode_pages(inode->i_mapping, inode->i_size);
		int ret = zid4_truncate(inode);
		if (ret) {
			/* The record goes; the error says the work is unfinished. */
			zid4_orphan_del(nullptr, inode);
			__zid4_std_error(sb, "zid4_process_orphan", 345, ret);
		}
		inode_unlock(inode);
		(*nr_truncates)++;
	} else {
		if (test_opt(sb, DEBUG))
			zid4_msg(sb, KERN_DEBUG, "%s: deleting unreferenced inode %lu", "zid4_process_orphan",
				 inode->i_ino);
		(*nr_orphans)++;
	}
	iput(inode);
}

int zid4_orphan_file_empty(struct super_block *sb)
{
	struct zid4_orphan_info *oi = &ZID4_SB(sb)->s_orphan_info;
	int inodes_per_ob = zid4_orphan_file_entries(sb);
	if (!ZID4_HAS_COMPAT(ZID4_SB(sb)->s_es, ZID4_FEATURE_COMPAT_ORPHAN_FILE))
		return 1;
	for (int i = 0; i < oi->of_blocks; i++)
		if (atomic_read(&oi->of_binfo[i].ob_free_entries) != inodes_per_ob)
			return 0;
	return 1;
}

void zid4_orphan_cleanup(struct super_block *sb, struct zid4_super_block *es)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_orphan_info *oi = &sbi->s_orphan_info;
	unsigned int s_flags = sb->s_flags;
	int nr_orphans = 0, nr_truncates = 0;
	bool quota_update = false;

	if (!es->s_last_orphan && zid4_orphan_file_empty(sb))
		return;
	if (bdev_read_only(sb->s_bdev)) {
		zid4_msg(sb, KERN_ERR, "write access unavailable, skipping orphan cleanup");
		return;
	}
	if (!zid4_feature_set_ok(sb, 0)) {
		zid4_msg(sb, KERN_INFO, "Skipping orphan cleanup due to unknown ROCOMPAT features");
		return;
	}
	if (sbi->s_mount_state & ZID4_ERROR_FS) {
		if (es->s_last_orphan && !(s_flags & SB_RDONLY)) {
			zid4_msg(sb, KERN_INFO, "Errors on filesystem, clearing orphan list.");
			es->s_last_orphan = 0;
		}
		return;
	}
	if (s_flags & SB_RDONLY) {
		zid4_msg(sb, KERN_INFO, "orphan cleanup on readonly fs");
		sb->s_flags &= ~SB_RDONLY;
	}
	/* The work below must take its usage off the owners, so quotas are
	 * on for its duration: hidden quota inodes when the mount is
	 * read-only (a writable one has them on already), quota files named
	 * at mount in any case (the quota tools turn those on later). */
	if ((s_flags & SB_RDONLY) && ZID4_HAS_RO_COMPAT(es, ZID4_FEATURE_RO_COMPAT_QUOTA)) {
		int err = zid4_enable_quotas(sb);
		if (!err)
			quota_update = true;
		else
			zid4_msg(sb, KERN_ERR, "Cannot turn on quotas: error %d", err);
	}
	for (int type = 0; type < ZID4_MAXQUOTAS; type++) {
		if (!sbi->s_qf_names[type])
			continue;
		int err = dquot_quota_on_mount(sb, sbi->s_qf_names[type], sbi->s_jquota_fmt, type);
		if (!err)
			quota_update = true;
		else
			zid4_msg(sb, KERN_ERR, "Cannot turn on journaled quota: type %d: error %d", type, err);
	}

	while (es->s_last_orphan) {
		if (sbi->s_mount_state & ZID4_ERROR_FS) {
			es->s_last_orphan = 0;
			break;
		}
		struct inode *inode = zid4_orphan_get(sb, le32_to_cpu(es->s_last_orphan));
		if (IS_ERR(inode)) {
			es->s_last_orphan = 0;
			break;
		}
		list_add(&ZID4_I(inode)->i_orphan, &sbi->s_orphan);
		zid4_process_orphan(inode, &nr_truncates, &nr_orphans);
	}

	int inodes_per_ob = zid4_orphan_file_entries(sb);
	for (int i = 0; i < oi->of_blocks; i++) {
		__le32 *bdata = (__le32 *)oi->of_binfo[i].ob_bh->b_data;
		for (int j = 0; j < inodes_per_ob; j++) {
			if (!bdata[j])
				continue;
			struct inode *inode = zid4_orphan_get(sb, le32_to_cpu(bdata[j]));
			if (IS_ERR(inode))
				continue;
			zid4_set_inode_state(inode, ZID4_STATE_ORPHAN_FILE);
			ZID4_I(inode)->i_orphan_idx = (unsigned int)(i * inodes_per_ob + j);
			zid4_process_orphan(inode, &nr_truncates, &nr_orphans);
		}
	}

	if (nr_orphans)
		zid4_msg(sb, KERN_INFO, "%d orphan inode%s deleted", nr_orphans, nr_orphans == 1 ? "" : "s");
	if (nr_truncates)
		zid4_msg(sb, KERN_INFO, "%d truncate%s cleaned up", nr_truncates, nr_truncates == 1 ? "" : "s");
	if (quota_update)
		for (int type = 0; type < ZID4_MAXQUOTAS; type++)
			if (sb_dqopt(sb)->files[type])
				dquot_quota_off(sb, type);
	sb->s_flags = s_flags;
}

void zid4_release_orphan_info(struct super_block *sb)
{
	struct zid4_orphan_info *oi = &ZID4_SB(sb)->s_orphan_info;
	if (!oi->of_blocks)
		return;
	for (int i = 0; i < oi->of_blocks; i++)
		brelse(oi->of_binfo[i].ob_bh);
	kvfree(oi->of_binfo);
	oi->of_binfo = nullptr;
	oi->of_blocks = 0;
}

void zid4_orphan_file_block_trigger(struct zov2_buffer_trigger_type *triggers, struct buffer_head *bh, void *data,
				    size_t size)
{
	(void)size;
	struct super_block *sb = container_of(triggers, struct zid4_journal_trigger, tr_triggers)->sb;
	struct zid4_orphan_block_tail *ot = zid4_orphan_block_tail(sb, bh->b_data);
	/* The sum covers the image being logged; the buffer keeps it. */
	ot->ob_checksum = zid4_orphan_block_csum(sb, bh->b_blocknr, data);
}

int zid4_init_orphan_info(struct super_block *sb)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_orphan_info *oi = &sbi->s_orphan_info;
	int inodes_per_ob = zid4_orphan_file_entries(sb);
	struct inode *inode;
	int i = 0, ret;

	if (!ZID4_HAS_COMPAT(sbi->s_es, ZID4_FEATURE_COMPAT_ORPHAN_FILE))
		return 0;
	inode = __zid4_iget(sb, le32_to_cpu(sbi->s_es->s_orphan_file_inum), ZID4_IGET_SPECIAL,
			    "zid4_init_orphan_info", 585);
	if (IS_ERR(inode)) {
		zid4_msg(sb, KERN_ERR, "get orphan inode failed");
		return (int)PTR_ERR(inode);
	}
	if ((u64)inode->i_size > (u64)ZID4_ORPHAN_FILE_MAX_BLOCKS << inode->i_blkbits) {
		zid4_msg(sb, KERN_ERR, "orphan file too big: %llu", (unsigned long long)inode->i_size);
		ret = -EFSCORRUPTED;
		goto out_put;
	}
	oi->of_blocks = (int)(inode->i_size >> sb->s_blocksize_bits);
	oi->of_csum_seed = ZID4_I(inode)->i_csum_seed;
	oi->of_binfo = (struct zid4_orphan_block *)kvmalloc_array((size_t)oi->of_blocks,
								  sizeof(struct zid4_orphan_block), GFP_KERNEL);
	if (!oi->of_binfo && oi->of_blocks) {
		ret = -ENOMEM;
		goto out_put;
	}
	for (i = 0; i < oi->of_blocks; i++) {
		oi->of_binfo[i].ob_bh = zid4_bread(nullptr, inode, (zid4_lblk_t)i, 0);
		if (IS_ERR(oi->of_binfo[i].ob_bh)) {
			ret = (int)PTR_ERR(oi->of_binfo[i].ob_bh);
			goto out_free;
		}
		if (!oi->of_binfo[i].ob_bh) {
			ret = -EIO;
			goto out_free;
		}
		void *data = oi->of_binfo[i].ob_bh->b_data;
		struct zid4_orphan_block_tail *ot = zid4_orphan_block_tail(sb, data);
		if (le32_to_cpu(ot->ob_magic) != ZID4_ORPHAN_BLOCK_MAGIC) {
			__zid4_error(sb, "zid4_init_orphan_info", 623, false, 0, 0, "orphan file block %d: bad magic", i);
			ret = -EIO;
			goto out_free_bh;
		}
		if (zid4_metadata_csum_on(sb)) {
			if (WARN_ON_ONCE(!sbi->s_chksum_driver)) {
				/* Nothing to check with. */
			} else if (ot->ob_checksum != zid4_orphan_block_csum(sb, oi->of_binfo[i].ob_bh->b_blocknr, data)) {
				__zid4_error(sb, "zid4_init_orphan_info", 629, false, 0, 0,
					     "orphan file block %d: bad checksum", i);
				ret = -EIO;
				goto out_free_bh;
			}
		}
		int free = 0;
		for (int j = 0; j < inodes_per_ob; j++)
			if (((__le32 *)data)[j] == 0)
				free++;
		atomic_set(&oi->of_binfo[i].ob_free_entries, free);
	}
	iput(inode);
	return 0;
out_free_bh:
	/* The block that failed its check is released with the others. */
	i++;
out_free:
	for (int k = 0; k < i; k++)
		if (!IS_ERR_OR_NULL(oi->of_binfo[k].ob_bh))
			brelse(oi->of_binfo[k].ob_bh);
	kvfree(oi->of_binfo);
	oi->of_binfo = nullptr;
	oi->of_blocks = 0;
out_put:
	iput(inode);
	return ret;
}
