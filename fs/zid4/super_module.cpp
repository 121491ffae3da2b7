/*
 * zid4's module frame: the three file-system types that share one
 * implementation, the context operations that start mounts, the in-core
 * inode cache and the super_operations around it, unmounting, freezing
 * and the export operations.
 *
 * Inode records are freed after an RCU grace period (the VFS calls
 * free_inode so), which is why module exit waits for RCU before it
 * destroys their cache.
 */
#include <crypto/hash.h>
#include <korvu/blkdev.h>
#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/exportfs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_parser.h>
#include <korvu/hex.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/workqueue.h>
#include <korvu/zov2.h>
#include <korvu/unicode.h>

#include "mballoc.h"

// Registers the file-system types, owns the cache that in-core inodes come from, and takes mounts
// down again. zid4_init_fs builds the caches and helpers first and registers the types last, and
// zid4_exit_fs begins by unregistering them, so that no mount runs without its support. An inode
// is allocated from the cache, checked in zid4_destroy_inode, and given back in
// zid4_free_in_core_inode. Unmounting enters through zid4_kill_sb, whose kill_block_super leads to
// zid4_put_super, which frees the mount's record. Metadata buffer reads go through one common
// starter that takes over the caller's buffer lock.
struct kmem_cache *zid4_inode_cachep;

/* --- the inode cache --- */

static void init_once(void *foo)
{
	// The slab constructor runs when an object is first set up, not on each allocation. These
	// fields must therefore be back in their initial state when an inode is freed;
	// zid4_destroy_inode checks i_orphan for that reason.
	auto *ei = (struct zid4_inode_info *)foo;
	INIT_LIST_HEAD(&ei->i_orphan);
	init_rwsem(&ei->xattr_sem);
	init_rwsem(&ei->i_data_sem);
	inode_init_once(&ei->vfs_inode);
}

int zid4_init_inodecache(void)
{
	// A repeated call keeps the existing cache.
	if (zid4_inode_cachep)
		return 0;
	/* Only the block map may be copied to or from user space. */
	zid4_inode_cachep = kmem_cache_create_usercopy(
		"zid4_inode_cache", sizeof(struct zid4_inode_info), 0, SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT,
		offsetof(struct zid4_inode_info, i_data), sizeof(((struct zid4_inode_info *)nullptr)->i_data), init_once);
	return zid4_inode_cachep ? 0 : -ENOMEM;
}

void zid4_destroy_inodecache(void)
{
	/* Inodes freed through RCU must be gone before their cache is. */
	rcu_barrier();
	kmem_cache_destroy(zid4_inode_cachep);
	// Cleared so that a later zid4_init_inodecache creates a new cache instead of taking the
	// destroyed one for a live one.
	zid4_inode_cachep = nullptr;
}

// Resets the fields that a previous user of the slab object may have left behind; those set in
// init_once are relied on as they are. The VFS gets the embedded vfs_inode, from which ZID4_I
// finds the record again. A field added to the record needs a reset here or in init_once.
struct inode *zid4_alloc_inode(struct super_block *sb)
{
	(void)sb;
	// GFP_NOFS keeps memory reclaim from calling back into a file system whose locks the caller
	// may hold.
	auto *ei = (struct zid4_inode_info *)kmem_cache_alloc(zid4_inode_cachep, GFP_NOFS);
	if (!ei)
		return nullptr;
	atomic64_set(&ei->vfs_inode.i_version, 1);
	ei->i_flags = 0;
	spin_lock_init(&ei->i_raw_lock);
	ei->i_reserved_quota = 0;
	memset(ei->i_dquot, 0, sizeof(ei->i_dquot));
	ei->i_sync_tid = 0;
	ei->i_datasync_tid = 0;
	zid4_es_init_tree(&ei->i_es_tree);
	rwlock_init(&ei->i_es_lock);
	INIT_LIST_HEAD(&ei->i_es_list);
	ei->i_es_all_nr = 0;
	ei->i_es_shk_nr = 0;
	ei->i_es_shrink_lblk = 0;
	mutex_init(&ei->i_fc_lock);
	zid4_fc_init_inode(&ei->vfs_inode);
	ei->i_reserved_data_blocks = 0;
	spin_lock_init(&ei->i_block_reservation_lock);
	ei->i_prealloc_node = RB_ROOT;
	rwlock_init(&ei->i_prealloc_lock);
	atomic_set(&ei->i_prealloc_active, 0);
	zid4_init_pending_tree(&ei->i_pending_tree);
	ei->jinode = nullptr;
	spin_lock_init(&ei->i_completed_io_lock);
	INIT_LIST_HEAD(&ei->i_rsv_conversion_list);
	INIT_WORK(&ei->i_rsv_conversion_work, zid4_end_io_rsv_work);
	atomic_set(&ei->i_unwritten, 0);
	return &ei->vfs_inode;
}

// The object to free is the enclosing record, not the VFS inode inside it.
void zid4_free_in_core_inode(struct inode *inode) { kmem_cache_free(zid4_inode_cachep, ZID4_I(inode)); }

// Only checks and reports; the memory is released later by zid4_free_in_core_inode. An inode that
// is still on the orphan list would leave that list pointing into freed memory, so the record and
// the call stack are logged.
void zid4_destroy_inode(struct inode *inode)
{
	struct zid4_inode_info *ei = ZID4_I(inode);
	if (!list_empty(&ei->i_orphan) || zid4_test_inode_state(inode, ZID4_STATE_ORPHAN_FILE)) {
		zid4_msg(inode->i_sb, KERN_ERR, "Inode %lu (%p): inode tracked as orphan!", inode->i_ino, ei);
		print_hex_dump(KERN_INFO, "", DUMP_PREFIX_ADDRESS, 16, 4, ei, sizeof(*ei), true);
		dump_stack();
	}
	// After a file-system error leftover reservations are tolerated. Otherwise WARN_ON_ONCE gives
	// its stack trace a single time but yields the condition on each call, so the message names
	// each inode concerned.
	if (!(ZID4_SB(inode->i_sb)->s_mount_state & ZID4_ERROR_FS) && WARN_ON_ONCE(ei->i_reserved_data_blocks))
		zid4_msg(inode->i_sb, KERN_ERR, "Inode %lu (%p): i_reserved_data_blocks (%u) not cleared!",
			 inode->i_ino, ei, ei->i_reserved_data_blocks);
}

// Returning 1 makes the VFS evict the inode when its last reference goes, as for a deleted or
// unhashed one; 0 lets it stay cached.
int zid4_drop_inode(struct inode *inode)
{
	if (!inode->i_nlink || inode_unhashed(inode))
		return 1;
	/* Until file encryption: there is no key to let go of. */
	return 0;
}

void zid4_clear_inode(struct inode *inode)
{
	// Buffers have to leave the inode's list first, because clear_inode insists on finding that
	// list empty.
	invalidate_inode_buffers(inode);
	clear_inode(inode);
	dquot_drop(inode);
	/* Until zid4's allocator: there are no preallocations to drop. */
	zid4_es_remove_extent(inode, 0, ZID4_MAX_LOGICAL_BLOCK);
	zid4_fc_del(inode);
	/* The journal lets go of the inode's ordered-data record. */
	struct zid4_inode_info *ei = ZID4_I(inode);
	// Few inodes need such a record, so it is allocated apart and may be absent. Clearing the
	// pointer keeps a second call from freeing it twice.
	if (ei->jinode) {
		zov2_journal_release_jbd_inode(ZID4_SB(inode->i_sb)->s_journal, ei->jinode);
		kfree(ei->jinode);
		ei->jinode = nullptr;
	}
}

/* --- unmounting and freezing --- */

void zid4_put_super(struct super_block *sb)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_super_block *es = sbi->s_es;
	bool aborted = false;

	// The outside entrances close first: sysfs, the lazy-init request, quotas and the conversion
	// workqueue. What they use is torn down only afterwards.
	zid4_unregister_sysfs(sb);
	if (___ratelimit(&zid4_mount_msg_ratelimit, "ZID4-fs unmount"))
		zid4_msg(sb, KERN_INFO, "unmounting filesystem %pU.", sb->s_uuid);
	zid4_unregister_li_request(sb);
	dquot_disable(sb, -1, DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
	destroy_workqueue(sbi->rsv_conversion_wq);
	zid4_release_orphan_info(sb);

	if (sbi->s_journal) {
		// Sampled before the journal is destroyed, as both the error report and the superblock
		// update below depend on it.
		aborted = is_journal_aborted(sbi->s_journal);
		// The order matters: mark the journal as going away, commit what is running, then wait for
		// superblock-update work, which the commit may have queued. Only then may the journal be
		// freed. zid4_destroy_journal_on_unwind follows the same order.
		set_bit(ZID4_MF_JOURNAL_DESTROY, &sbi->s_mount_flags);
		zov2_journal_force_commit(sbi->s_journal);
		flush_work(&sbi->s_sb_upd_work);
		int err = zov2_journal_destroy(sbi->s_journal);
		sbi->s_journal = nullptr;
		if (err < 0 && !aborted)
			__zid4_error(sb, "zid4_put_super", 1325, true, -err, 0, "Couldn't clean up the journal");
	} else {
		flush_work(&sbi->s_sb_upd_work);
	}

	zid4_stop_mmpd(sbi);
	timer_shutdown_sync(&sbi->s_err_report);
	zid4_release_system_zone(sb);
	zid4_mb_release(sb);
	zid4_ext_release(sb);
	zid4_xattr_destroy_caches(sbi);
	zid4_es_unregister_shrinker(sbi);

	if (!(sb->s_flags & SB_RDONLY)) {
		// A cleanly closed journal leaves nothing to replay, so the recovery marks are cleared and
		// the mount state is stored. After an abort they stay as they are, and the needs_recovery
		// test of the next mount picks them up. The superblock is written in both cases.
		if (!aborted) {
			es->s_feature_incompat &= cpu_to_le32(~ZID4_FEATURE_INCOMPAT_RECOVER);
			es->s_feature_ro_compat &= cpu_to_le32(~ZID4_FEATURE_RO_COMPAT_ORPHAN_PRESENT);
			es->s_state = cpu_to_le16((u16)sbi->s_mount_state);
		}
		zid4_commit_super(sb);
	}

	zid4_group_desc_free(sbi);
	if (sbi->s_flex_groups) {
		for (zid4_group_t i = 0; i < sbi->s_flex_groups_allocated; i++)
			kvfree(sbi->s_flex_groups[i]);
		kvfree(sbi->s_flex_groups);
		sbi->s_flex_groups = nullptr;
	}
	// Delayed allocations should all be settled by now; with no recorded error, a remainder is
	// worth a warning. The sum has to be read before the counters are destroyed.
	WARN_ON(!es->s_error_count && percpu_counter_sum(&sbi->s_dirtyclusters_counter));
	zid4_percpu_param_destroy(sbi);

	// An inode still on this list would outlive the record that holds the list head, so its
	// entries are printed and the kernel stops.
	if (!list_empty(&sbi->s_orphan)) {
		zid4_msg(sb, KERN_ERR, "sb orphan head is %d", le32_to_cpu(es->s_last_orphan));
		zid4_msg(sb, KERN_ERR, "sb_info orphan list:\n");
		struct zid4_inode_info *ei;
		list_for_each_entry(ei, &sbi->s_orphan, i_orphan)
		{
			struct inode *inode = &ei->vfs_inode;
			printk(KERN_ERR "  inode %s:%lu at %p: mode %o, nlink %d, next %d\n", inode->i_sb->s_id,
			       inode->i_ino, inode, inode->i_mode, inode->i_nlink, (int)ei->i_dtime);
		}
		printk(KERN_EMERG "Assertion failure in %s() at %s:%d: '%s'\n", "zid4_put_super", __FILE__, __LINE__,
		       "list_empty(&sbi->s_orphan)");
		BUG();
	}

	// Dirty buffers are written before the cached ones are dropped. The journal device is treated
	// likewise but stays open, since zid4_kill_sb closes it.
	sync_blockdev(sb->s_bdev);
	invalidate_bdev(sb->s_bdev);
	if (sbi->s_journal_bdev_file) {
		sync_blockdev(file_bdev(sbi->s_journal_bdev_file));
		invalidate_bdev(file_bdev(sbi->s_journal_bdev_file));
	}

	// es points into this buffer, so nothing below may read the superblock any more.
	brelse(sbi->s_sbh);
	sbi->s_sbh = nullptr;
	utf8_unload((struct unicode_map *)sb->s_encoding);
	sb->s_encoding = nullptr;
	sb->s_fs_info = nullptr;

	/* The record outlives the sysfs directory that points at it. */
	kobject_put(&sbi->s_kobj);
	// The kobject is embedded in sbi, so sbi may be freed only after the last sysfs user has let
	// go.
	wait_for_completion(&sbi->s_kobj_unregister);
	if (sbi->s_chksum_driver)
		crypto_free_shash(sbi->s_chksum_driver);
	zid4_replace_qf_names(sbi, nullptr, (1u << ZID4_MAXQUOTAS) - 1);
	kfree(sbi->s_blockgroup_lock);
	kfree(sbi);
}

void zid4_kill_sb(struct super_block *sb)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	// Fetched now because kill_block_super frees sbi by way of zid4_put_super, which still needs
	// the journal device open. After a failed mount s_fs_info is null and the file was already
	// closed by the unwinding.
	struct file *journal_bdev_file = sbi ? sbi->s_journal_bdev_file : nullptr;
	kill_block_super(sb);
	if (journal_bdev_file)
		bdev_fput(journal_bdev_file);
}

int zid4_freeze(struct super_block *sb)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	journal_t *journal = sbi->s_journal;
	if (!journal)
		return zid4_commit_super(sb);
	// New updates are held off while the journal is emptied and the superblock written, so the
	// cleared recovery flag is true when it reaches the disk. The barrier lasts only for this
	// call; afterwards the VFS freeze keeps writers out.
	zov2_journal_lock_updates(journal);
	int err = zov2_journal_flush(journal, 0);
	if (err < 0) {
		zov2_journal_unlock_updates(journal);
		return err;
	}
	sbi->s_es->s_feature_incompat &= cpu_to_le32(~ZID4_FEATURE_INCOMPAT_RECOVER);
	// Inodes left in the orphan file still need cleaning at the next mount, so the mark goes only
	// when the file is empty.
	if (zid4_orphan_file_empty(sb))
		sbi->s_es->s_feature_ro_compat &= cpu_to_le32(~ZID4_FEATURE_RO_COMPAT_ORPHAN_PRESENT);
	err = zid4_commit_super(sb);
	zov2_journal_unlock_updates(journal);
	return err;
}

/* --- export operations --- */

struct inode *zid4_nfs_get_inode(struct super_block *sb, u64 ino, u32 generation)
{
	// Turns the inode number and generation of a file handle into a referenced inode or an error
	// pointer.
	struct inode *inode = __zid4_iget(sb, (unsigned long)ino, ZID4_IGET_HANDLE, "zid4_nfs_get_inode", 1554);
	if (IS_ERR(inode))
		return inode;
	// Inode numbers are reused, and the generation tells the users apart: a handle with generation
	// 7 for an inode now at 9 is stale. A generation of 0 in the handle matches any inode.
	if (generation && inode->i_generation != generation) {
		iput(inode);
		return (struct inode *)ERR_PTR(-ESTALE);
	}
	return inode;
}

// The generic helper unpacks the handle and calls zid4_nfs_get_inode back for the inode;
// zid4_fh_to_parent does the same for the parent stored in the handle.
struct dentry *zid4_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type)
{
	return generic_fh_to_dentry(sb, fid, fh_len, fh_type, zid4_nfs_get_inode);
}

struct dentry *zid4_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type)
{
	return generic_fh_to_parent(sb, fid, fh_len, fh_type, zid4_nfs_get_inode);
}

const struct export_operations zid4_export_ops = {
	.encode_fh = generic_encode_ino32_fh,
	.fh_to_dentry = zid4_fh_to_dentry,
	.fh_to_parent = zid4_fh_to_parent,
	.get_parent = zid4_get_parent,
	/* Until zid4's inode writes: nothing is written, so there is no
	 * metadata to commit. */
};

/* --- operation tables and types --- */

const struct super_operations zid4_sops = {
	.alloc_inode = zid4_alloc_inode,
	.destroy_inode = zid4_destroy_inode,
	.free_inode = zid4_free_in_core_inode,
	.dirty_inode = zid4_dirty_inode,
	.write_inode = zid4_write_inode,
	.drop_inode = zid4_drop_inode,
	.evict_inode = zid4_evict_inode,
	.put_super = zid4_put_super,
	.sync_fs = zid4_sync_fs,
	.freeze_fs = zid4_freeze,
	.unfreeze_fs = zid4_unfreeze,
	.statfs = zid4_statfs,
	.show_options = zid4_show_options,
	.quota_read = zid4_quota_read,
	.quota_write = zid4_quota_write,
	.get_dquots = zid4_get_dquots,
	.shutdown = zid4_shutdown,
};

// Frees the strings and the policy that the context still owns at the end. The context may be null
// when zid4_init_fs_context failed.
void zid4_fc_free(struct fs_context *fc)
{
	auto *ctx = (struct zid4_fs_context *)fc->fs_private;
	if (!ctx)
		return;
	for (char *name : ctx->s_qf_names)
		kfree(name);
	kfree(ctx->dummy_enc_policy);
	kfree(ctx);
}

static const struct fs_context_operations zid4_context_ops = {
	.free = zid4_fc_free,
	.parse_param = zid4_parse_param,
	.get_tree = zid4_get_tree,
	.reconfigure = zid4_reconfigure,
};

// Options are collected in this zeroed context before there is a super_block; its spec bits tell
// which were given. Sharing it among the three types gives them one parser and one mount path.
int zid4_init_fs_context(struct fs_context *fc)
{
	auto *ctx = (struct zid4_fs_context *)kzalloc(sizeof(struct zid4_fs_context), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	fc->fs_private = ctx;
	fc->sb_flags |= SB_I_VERSION;
	fc->ops = &zid4_context_ops;
	return 0;
}

// Of the three types only this one allows idmapped mounts, and zid4_set_def_opts compares against
// its address to decide on delayed allocation.
struct file_system_type zid4_fs_type = {
	.name = "zid4",
	.fs_flags = FS_REQUIRES_DEV | FS_ALLOW_IDMAP,
	.init_fs_context = zid4_init_fs_context,
	.parameters = zid4_param_specs,
	.kill_sb = zid4_kill_sb,
};

struct file_system_type zid3_fs_type = {
	.name = "zid3",
	.fs_flags = FS_REQUIRES_DEV,
	.init_fs_context = zid4_init_fs_context,
	.parameters = zid4_param_specs,
	.kill_sb = zid4_kill_sb,
};

struct file_system_type zid2_fs_type = {
	.name = "zid2",
	.fs_flags = FS_REQUIRES_DEV,
	.init_fs_context = zid4_init_fs_context,
	.parameters = zid4_param_specs,
	.kill_sb = zid4_kill_sb,
};

// Each step that fails jumps to the label that undoes the steps before it, so a new step needs
// both its own label and a matching call in zid4_exit_fs.
int zid4_init_fs(void)
{
	zid4_mount_msg_ratelimit = RATELIMIT_STATE_INIT(zid4_mount_msg_ratelimit, 30 * HZ, 64);
	zid4_li_info = nullptr;
	int err = zid4_init_es();
	if (err)
		return err;
	err = zid4_init_pending();
	if (err)
		goto out_es;
	err = zid4_init_post_read_processing();
	if (err)
		goto out_pending;
	err = zid4_init_pageio();
	if (err)
		goto out_post_read;
	err = zid4_init_mballoc();
	if (err)
		goto out_pageio;
	err = zid4_init_system_zone();
	if (err)
		goto out_mballoc;
	err = zid4_init_sysfs();
	if (err)
		goto out_zone;
	err = zid4_init_inodecache();
	if (err)
		goto out_sysfs;
	err = zid4_fc_init_dentry_cache();
	if (err)
		goto out_inodecache;
	// From the first registration on a mount may arrive, which is why the caches come before it.
	// Failing to register as zid3 or zid2, for instance because another driver holds the name,
	// costs only a warning.
	err = register_filesystem(&zid3_fs_type);
	if (err)
		printk(KERN_WARNING "ZID4-fs: Unable to register as zid3 (%d)\n", err);
	err = register_filesystem(&zid2_fs_type);
	if (err)
		printk(KERN_WARNING "ZID4-fs: Unable to register as zid2 (%d)\n", err);
	err = register_filesystem(&zid4_fs_type);
	if (err)
		goto out_types;
	return 0;
// Either of the two may never have been registered; unregistering then just returns an error,
// which is ignored.
out_types:
	unregister_filesystem(&zid2_fs_type);
	unregister_filesystem(&zid3_fs_type);
	zid4_fc_destroy_dentry_cache();
out_inodecache:
	zid4_destroy_inodecache();
out_sysfs:
	zid4_exit_sysfs();
out_zone:
	zid4_exit_system_zone();
out_mballoc:
	zid4_exit_mballoc();
out_pageio:
	zid4_exit_pageio();
out_post_read:
	zid4_exit_post_read_processing();
out_pending:
	zid4_exit_pending();
out_es:
	zid4_exit_es();
	return err;
}

// With the types gone no new mount can start; the rest is taken down in the reverse order of
// zid4_init_fs.
void zid4_exit_fs(void)
{
	unregister_filesystem(&zid2_fs_type);
	unregister_filesystem(&zid3_fs_type);
	unregister_filesystem(&zid4_fs_type);
	zid4_destroy_lazyinit_thread();
	zid4_fc_destroy_dentry_cache();
	zid4_destroy_inodecache();
	zid4_exit_sysfs();
	zid4_exit_system_zone();
	zid4_exit_mballoc();
	zid4_exit_pageio();
	zid4_exit_post_read_processing();
	zid4_exit_pending();
	zid4_exit_es();
}

/* --- metadata buffer reads --- */

static void zid4_read_bh_start(struct buffer_head *bh, blk_opf_t op_flags, bh_end_io_t *end_io, bool simu_fail)
{
	// The caller hands over a locked buffer. It is unlocked here when no read is needed or a
	// failure is simulated, and otherwise by the completion handler.
	BUG_ON(!buffer_locked(bh));
	/* Its data is still in memory after a failed write. */
	if (buffer_write_io_error(bh) && !buffer_uptodate(bh))
		set_buffer_uptodate(bh);
	if (buffer_uptodate(bh)) {
		unlock_buffer(bh);
		return;
	}
	// Looks to the caller like a read that failed: unlocked and not up to date, with no I/O sent.
	if (simu_fail) {
		clear_buffer_uptodate(bh);
		unlock_buffer(bh);
		return;
	}
	/* What is read now must be checked again. */
	clear_buffer_verified(bh);
	// The default handler unlocks the buffer and drops the reference taken on the next line. A
	// handler passed in by the caller has to do both as well.
	bh->b_end_io = end_io ? end_io : end_buffer_read_sync;
	get_bh(bh);
	submit_bh(REQ_OP_READ | op_flags, bh);
}

// Returns without the outcome; a caller who needs it waits for the buffer and then tests whether
// it is up to date.
void zid4_read_bh_nowait(struct buffer_head *bh, blk_opf_t op_flags, bh_end_io_t *end_io, bool simu_fail)
{
	zid4_read_bh_start(bh, op_flags, end_io, simu_fail);
}

// The buffer must be locked on entry and is unlocked on return. Success is judged by the
// up-to-date bit alone, so data already in memory returns 0 without I/O.
int zid4_read_bh(struct buffer_head *bh, blk_opf_t op_flags, bh_end_io_t *end_io, bool simu_fail)
{
	zid4_read_bh_start(bh, op_flags, end_io, simu_fail);
	wait_on_buffer(bh);
	return buffer_uptodate(bh) ? 0 : -EIO;
}

// Takes the lock itself, unlike the two functions above. Without wait, 0 means only that the read
// was started or not needed.
int zid4_read_bh_lock(struct buffer_head *bh, blk_opf_t op_flags, bool wait)
{
	lock_buffer(bh);
	if (!wait) {
		zid4_read_bh_nowait(bh, op_flags, nullptr, false);
		return 0;
	}
	return zid4_read_bh(bh, op_flags, nullptr, false);
}

static int __init zid4_start(void) { return zid4_init_fs(); }
device_initcall(zid4_start);
