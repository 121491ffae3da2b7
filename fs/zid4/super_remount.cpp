/*
 * Remounting: a new option set applied to a live file system, perhaps
 * with a switch between read-only and read-write. The old settings are
 * saved first and put back when a step fails, so a failed remount leaves
 * the mount as it was. The VFS holds the super block's s_umount; option
 * words change under s_writepages_rwsem held for writing, so write-back
 * (which reads them under the read side) never sees half a set.
 */
#include <korvu/blkdev.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/iocontext.h>
#include <korvu/percpu-rwsem.h>
#include <korvu/printk.h>
#include <korvu/quotaops.h>
#include <korvu/sched.h>
#include <korvu/sched/mm.h>
#include <korvu/slab.h>
#include <korvu/workqueue.h>
#include <korvu/zov2.h>

#include "zid4.h"

namespace {

struct saved_options {
	unsigned long s_flags;
	unsigned int s_mount_opt, s_mount_opt2;
	kuid_t s_resuid;
	kgid_t s_resgid;
	unsigned long s_commit_interval;
	u32 s_min_batch_time, s_max_batch_time;
	int s_jquota_fmt;
	char *s_qf_names[ZID4_MAXQUOTAS];
};

/* Copies of the mount's journalled quota names; false when short of memory. */
bool save_qf_names(struct zid4_sb_info *sbi, saved_options *old)
{
	for (int type = 0; type < ZID4_MAXQUOTAS; type++) {
		old->s_qf_names[type] = nullptr;
		if (!sbi->s_qf_names[type])
			continue;
		old->s_qf_names[type] = kstrdup(sbi->s_qf_names[type], GFP_KERNEL);
		if (!old->s_qf_names[type]) {
			for (int t = 0; t < type; t++)
				kfree(old->s_qf_names[t]);
			return false;
		}
	}
	return true;
}

void apply_under_writepages(struct zid4_sb_info *sbi, void (*fn)(void *), void *arg)
{
	unsigned int nofs = memalloc_nofs_save();
	percpu_down_write(&sbi->s_writepages_rwsem);
	fn(arg);
	percpu_up_write(&sbi->s_writepages_rwsem);
	memalloc_nofs_restore(nofs);
}

/* The journal thread's present I/O priority, or best-effort level 3. */
int journal_thread_ioprio(struct zid4_sb_info *sbi)
{
	journal_t *journal = sbi->s_journal;
	if (journal && journal->j_task && journal->j_task->io_context)
		return journal->j_task->io_context->ioprio;
	return ZID4_IOPRIO_BE_BASE | 3;
}

/* The first group whose inode table is not known to be zeroed. */
zid4_group_t first_unzeroed_group(struct super_block *sb)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	if (!zid4_has_group_desc_csum(sb))
		return sbi->s_groups_count;
	for (zid4_group_t g = 0; g < sbi->s_groups_count; g++) {
		struct zid4_group_desc *gdp = zid4_get_group_desc(sb, g, nullptr);
		if (!gdp)
			continue;
		if (!(gdp->bg_flags & cpu_to_le16(ZID4_BG_INODE_ZEROED)))
			return g;
	}
	return sbi->s_groups_count;
}

/* Read-write again: refused while something a writable mount must not
 * meet is there (a read-only feature, a bad descriptor, orphans). */
int switch_to_read_write(struct super_block *sb, struct zid4_super_block *es)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	if (ZID4_HAS_RO_COMPAT(es, ZID4_FEATURE_RO_COMPAT_READONLY) || !zid4_feature_set_ok(sb, 0))
		return -EROFS;
	for (zid4_group_t g = 0; g < sbi->s_groups_count; g++) {
		struct zid4_group_desc *gdp = zid4_get_group_desc(sb, g, nullptr);
		if (!zid4_group_desc_csum_verify(sb, g, gdp)) {
			zid4_msg(sb, KERN_ERR, "zid4_remount: Checksum for group %u failed (%u!=%u)", g,
				 le16_to_cpu(zid4_group_desc_csum(sb, g, gdp)), le16_to_cpu(gdp->bg_checksum));
			return -EBADMSG;
		}
	}
	if (es->s_last_orphan || !zid4_orphan_file_empty(sb)) {
		zid4_msg(sb, KERN_WARNING,
			 "Couldn't remount RDWR because of unprocessed orphan inode list.  Please umount/remount instead");
		return -EINVAL;
	}
	if (sbi->s_journal) {
		int err = zid4_clear_journal_err(sb, es);
		if (err)
			return err;
	}
	sbi->s_mount_state = le16_to_cpu(es->s_state) & ~ZID4_FC_REPLAY;
	int err = zid4_setup_super(sb, es, 0);
	if (err)
		return err;
	sb->s_flags &= ~SB_RDONLY;
	if (ZID4_HAS_INCOMPAT(es, ZID4_FEATURE_INCOMPAT_MMP)) {
		err = zid4_multi_mount_protect(sb, le64_to_cpu(es->s_mmp_block));
		if (err)
			return err;
	}
	return 0;
}

/* Quotas suspended by a switch to read-only come back; a file system with
 * hidden quota inodes that had none on turns them on as a mount would. */
int enable_quotas_rw(struct super_block *sb)
{
	if (sb_any_quota_suspended(sb))
		return dquot_resume(sb, -1);
	if (ZID4_HAS_RO_COMPAT(ZID4_SB(sb)->s_es, ZID4_FEATURE_RO_COMPAT_QUOTA))
		return zid4_enable_quotas(sb);
	return 0;
}

struct apply_args {
	struct fs_context *fc;
	struct super_block *sb;
	const saved_options *restore;
};

void do_apply(void *p)
{
	auto *a = (apply_args *)p;
	zid4_apply_options(a->fc, a->sb);
}

void do_restore(void *p)
{
	auto *a = (apply_args *)p;
	struct zid4_sb_info *sbi = ZID4_SB(a->sb);
	const saved_options *old = a->restore;
	a->sb->s_flags = old->s_flags;
	sbi->s_mount_opt = old->s_mount_opt;
	sbi->s_mount_opt2 = old->s_mount_opt2;
	sbi->s_resuid = old->s_resuid;
	sbi->s_resgid = old->s_resgid;
	sbi->s_commit_interval = old->s_commit_interval;
	sbi->s_min_batch_time = old->s_min_batch_time;
	sbi->s_max_batch_time = old->s_max_batch_time;
}

int __zid4_remount(struct fs_context *fc, struct super_block *sb)
{
	auto *ctx = (struct zid4_fs_context *)fc->fs_private;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_super_block *es = sbi->s_es;
	bool enable_rw = false;
	int err = 0;

	saved_options old = {sb->s_flags,	     sbi->s_mount_opt,	     sbi->s_mount_opt2,
			     sbi->s_resuid,	     sbi->s_resgid,	     sbi->s_commit_interval,
			     sbi->s_min_batch_time, sbi->s_max_batch_time, sbi->s_jquota_fmt, {}};
	if (!save_qf_names(sbi, &old))
		return -ENOMEM;

	if (!(ctx->spec & ZID4_SPEC_JOURNAL_IOPRIO))
		ctx->journal_ioprio = (unsigned int)journal_thread_ioprio(sbi);
	if ((ctx->spec & ZID4_SPEC_s_stripe) && sbi->s_cluster_ratio > 1 && ctx->s_stripe % sbi->s_cluster_ratio) {
		zid4_msg(sb, KERN_WARNING, "stripe (%lu) is not aligned with cluster size (%u), stripe is disabled",
			 ctx->s_stripe, sbi->s_cluster_ratio);
		ctx->s_stripe = 0;
	}

	apply_args args = {fc, sb, &old};
	apply_under_writepages(sbi, do_apply, &args);

	if ((old.s_mount_opt ^ sbi->s_mount_opt) & ZID4_MOUNT_JOURNAL_CHECKSUM) {
		zid4_msg(sb, KERN_ERR, "changing journal_checksum during remount not supported; ignoring");
		sbi->s_mount_opt ^= ZID4_MOUNT_JOURNAL_CHECKSUM;
	}

	if ((sbi->s_mount_opt & ZID4_MOUNT_DATA_FLAGS) == ZID4_MOUNT_JOURNAL_DATA) {
		if (sbi->s_mount_opt2 & ZID4_MOUNT2_EXPLICIT_DELALLOC) {
			zid4_msg(sb, KERN_ERR, "can't mount with both data=journal and delalloc");
			err = -EINVAL;
			goto restore_opts;
		}
		if (sbi->s_mount_opt & ZID4_MOUNT_DIOREAD_NOLOCK) {
			zid4_msg(sb, KERN_ERR, "can't mount with both data=journal and dioread_nolock");
			err = -EINVAL;
			goto restore_opts;
		}
	} else if ((sbi->s_mount_opt & ZID4_MOUNT_DATA_FLAGS) == ZID4_MOUNT_ORDERED_DATA) {
		if (sbi->s_mount_opt & ZID4_MOUNT_JOURNAL_ASYNC_COMMIT) {
			zid4_msg(sb, KERN_ERR, "can't mount with journal_async_commit in data=ordered mode");
			err = -EINVAL;
			goto restore_opts;
		}
	}
	if ((sbi->s_mount_opt ^ old.s_mount_opt) & ZID4_MOUNT_NO_MBCACHE) {
		zid4_msg(sb, KERN_ERR, "can't enable nombcache during remount");
		err = -EINVAL;
		goto restore_opts;
	}

	sb->s_flags = (sb->s_flags & ~SB_POSIXACL) | ((sbi->s_mount_opt & ZID4_MOUNT_POSIX_ACL) ? SB_POSIXACL : 0);
	if (sbi->s_journal) {
		zid4_init_journal_params(sb, sbi->s_journal);
		if (sbi->s_journal->j_task)
			set_task_ioprio(sbi->s_journal->j_task, (int)ctx->journal_ioprio);
	}

	/* Error updates queued so far land before the state changes. */
	flush_work(&sbi->s_sb_upd_work);

	if ((bool)(fc->sb_flags & SB_RDONLY) != (bool)(sb->s_flags & SB_RDONLY)) {
		if (sbi->s_zid4_flags & ZID4_FLAGS_SHUTDOWN) {
			err = -EROFS;
			goto restore_opts;
		}
		if (fc->sb_flags & SB_RDONLY) {
			err = sync_filesystem(sb);
			if (err < 0)
				goto restore_opts;
			/* Quota records are written out and dropped: nothing may
			 * write them while read-only. */
			err = dquot_disable(sb, -1, DQUOT_SUSPENDED);
			if (err < 0)
				goto restore_opts;
			sb->s_flags |= SB_RDONLY;
			/* A clean mount marks the disk clean again. */
			if (!(es->s_state & cpu_to_le16(ZID4_VALID_FS)) && (sbi->s_mount_state & ZID4_VALID_FS))
				es->s_state = cpu_to_le16((u16)sbi->s_mount_state);
			if (sbi->s_journal)
				(void)zid4_mark_recovery_complete(sb, es);
		} else {
			err = switch_to_read_write(sb, es);
			if (err)
				goto restore_opts;
			enable_rw = true;
		}
	}

	if ((sbi->s_mount_opt & ZID4_MOUNT_BLOCK_VALIDITY) && !sbi->s_system_blks) {
		err = zid4_setup_system_zone(sb);
		if (err)
			goto restore_opts;
	}
	if (!sbi->s_journal && !(old.s_flags & SB_RDONLY)) {
		err = zid4_commit_super(sb);
		if (err)
			goto restore_opts;
	}
	if (enable_rw) {
		err = enable_quotas_rw(sb);
		if (err)
			goto restore_opts;
	}
	for (char *name : old.s_qf_names)
		kfree(name);
	if (!(sbi->s_mount_opt & ZID4_MOUNT_BLOCK_VALIDITY))
		zid4_release_system_zone(sb);

	/* The lazy initialisation follows the new state. */
	if ((sb->s_flags & SB_RDONLY) || !(sbi->s_mount_opt & ZID4_MOUNT_INIT_INODE_TABLE))
		zid4_unregister_li_request(sb);
	else
		(void)zid4_register_li_request(sb, first_unzeroed_group(sb));

	if (!ZID4_HAS_INCOMPAT(es, ZID4_FEATURE_INCOMPAT_MMP) || (sb->s_flags & SB_RDONLY))
		zid4_stop_mmpd(sbi);

	if (sbi->s_mount_opt2 & ZID4_MOUNT2_ABORT)
		__zid4_error(sb, "__zid4_remount", 6720, true, ESHUTDOWN, 0, "Abort forced by user");
	return 0;

restore_opts:
	/* Back to writable: the quotas suspended on the way come back. */
	if ((sb->s_flags & SB_RDONLY) && !(old.s_flags & SB_RDONLY))
		(void)dquot_resume(sb, -1);
	apply_under_writepages(sbi, do_restore, &args);
	if (!(sbi->s_mount_opt & ZID4_MOUNT_BLOCK_VALIDITY))
		zid4_release_system_zone(sb);
	sbi->s_jquota_fmt = old.s_jquota_fmt;
	zid4_replace_qf_names(sbi, old.s_qf_names, (1u << ZID4_MAXQUOTAS) - 1);
	if (!ZID4_HAS_INCOMPAT(es, ZID4_FEATURE_INCOMPAT_MMP) || (sb->s_flags & SB_RDONLY))
		zid4_stop_mmpd(sbi);
	return err;
}

} // namespace

int zid4_reconfigure(struct fs_context *fc)
{
	struct super_block *sb = fc->root->d_sb;
	fc->s_fs_info = ZID4_SB(sb);
	int ret = zid4_check_opt_consistency(fc, sb);
	if (ret < 0)
		return -EINVAL;
	bool was_ro = sb->s_flags & SB_RDONLY;
	ret = __zid4_remount(fc, sb);
	if (ret < 0)
		return ret;
	bool is_ro = sb->s_flags & SB_RDONLY;
	zid4_msg(sb, KERN_INFO, "re-mounted %pU%s.", sb->s_uuid, was_ro == is_ro ? "" : is_ro ? " ro" : " r/w");
	return 0;
}
