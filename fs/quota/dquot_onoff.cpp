/* Turning quota of one type on and off, suspending it while a file system
 * is read-only, and toggling enforcement of hidden quota files. The state
 * bits change only under dq_state_lock; callers of disable and resume hold
 * s_umount for writing. */
#include <korvu/blkdev.h>
#include <korvu/bug.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fscrypt.h>
#include <korvu/namei.h>
#include <korvu/pagemap.h>
#include <korvu/path.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>

#include "dquot_internal.h"

// Takes a quota type through its states: off, loaded with or without enforcement, and suspended. A
// quota file is loaded by dquot_load_quota_sb, which checks it, reads its info, sets the state
// bits and then attaches records to inodes already open for writing. dquot_disable goes the other
// way, detaching and destroying records before the format's info is freed. Both work on the
// superblock's quota_info, whose files, ops and info are indexed by type. A suspended type keeps
// its file, format id and enabled bits, from which dquot_resume loads it again.
int add_dquot_ref(struct super_block *sb, int type)
{
	struct inode *inode, *old_inode = nullptr;
	int err = 0;
	spin_lock(&sb->s_inode_list_lock);
	list_for_each_entry(inode, &sb->s_inodes, i_sb_list)
	{
		spin_lock(&inode->i_lock);
		// Inodes being set up or torn down are passed over, as are those nobody has open for
		// writing and those that need no record.
		if ((inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) || !atomic_read(&inode->i_writecount) ||
		    !dquot_initialize_needed(inode)) {
			spin_unlock(&inode->i_lock);
			continue;
		}
		spin_unlock(&inode->i_lock);
		// This reference keeps the inode on s_inodes while the list lock is dropped, so that the
		// walk can go on from it.
		ihold(inode);
		spin_unlock(&sb->s_inode_list_lock);
		// The previous inode is put only now: the walk has moved past it, and a last iput may
		// sleep, which the spinlock forbids.
		iput(old_inode);
		err = __dquot_initialize(inode, type);
		// old_inode was already put above, so only the current inode is left to release.
		if (err) {
			iput(inode);
			return err;
		}
		old_inode = inode;
		cond_resched();
		spin_lock(&sb->s_inode_list_lock);
	}
	spin_unlock(&sb->s_inode_list_lock);
	iput(old_inode);
	return 0;
}

void remove_dquot_ref(struct super_block *sb, int type)
{
	struct inode *inode;
	if (!sb->s_op->get_dquots)
		return;
	/* dqput never sleeps; the release work waits out charging readers. */
	Guard<spinlock_t> g(&sb->s_inode_list_lock);
	list_for_each_entry(inode, &sb->s_inodes, i_sb_list)
	{
		if (dq_noquota(inode))
			continue;
		struct dquot **dquots = i_dquot(inode);
		struct dquot *put;
		{
			// The slot is emptied under dq_data_lock and the reference put after it, so nobody
			// under that lock finds a pointer whose reference is gone.
			Guard<spinlock_t> d(&dq_data_lock);
			put = dquots[type];
			dquots[type] = nullptr;
		}
		dqput(put);
	}
}

extern "C" {

unsigned int qtype_enforce_flag(int type)
{
	switch (type) {
	case USRQUOTA:
		return FS_QUOTA_UDQ_ENFD;
	case GRPQUOTA:
		return FS_QUOTA_GDQ_ENFD;
	case PRJQUOTA:
		return FS_QUOTA_PDQ_ENFD;
	}
	return 0;
}

// May be called twice: an empty slot returns at once. dquot_load_quota_inode relies on this when
// dquot_disable has already cleaned up after a failed load.
void vfs_cleanup_quota_inode(struct super_block *sb, int type)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	struct inode *inode = dqopt->files[type];
	if (!inode)
		return;
	// Undoes the S_NOQUOTA that dquot_load_quota_inode sets, which it does for visible quota files
	// only.
	if (!(dqopt->flags & DQUOT_SYSFILE)) {
		inode_lock(inode);
		inode->i_flags &= ~S_NOQUOTA;
		inode_unlock(inode);
	}
	dqopt->files[type] = nullptr;
	iput(inode);
}

int dquot_disable(struct super_block *sb, int type, unsigned int flags)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	WARN_ON_ONCE(!rwsem_is_locked(&sb->s_umount));
	// Accounting cannot go while limits stay, and suspension must be asked for alone.
	// DQUOT_USAGE_ENABLED by itself gives -EINVAL; together with DQUOT_LIMITS_ENABLED it turns the
	// type off.
	if ((flags & DQUOT_USAGE_ENABLED && !(flags & DQUOT_LIMITS_ENABLED)) ||
	    (flags & DQUOT_SUSPENDED && flags & (DQUOT_LIMITS_ENABLED | DQUOT_USAGE_ENABLED)))
		return -EINVAL;
	if (!sb_any_quota_loaded(sb))
		return 0;
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (type != -1 && cnt != type)
			continue;
		if (!sb_has_quota_loaded(sb, cnt))
			continue;
		if (flags & DQUOT_SUSPENDED) {
			/* A suspended type has no records and no format left to
			 * drop a second time. */
			if (sb_has_quota_suspended(sb, cnt))
				continue;
			Guard<spinlock_t> g(&dq_state_lock);
			dqopt->flags |= dquot_state_flag(DQUOT_SUSPENDED, cnt);
		} else {
			bool drop_file = false;
			{
				Guard<spinlock_t> g(&dq_state_lock);
				dqopt->flags &= ~dquot_state_flag(flags, cnt);
				// The type was suspended, so its records and format are gone already; only the
				// suspended bit and the file remain to be dropped.
				if (!sb_has_quota_loaded(sb, cnt) && sb_has_quota_suspended(sb, cnt)) {
					dqopt->flags &= ~dquot_state_flag(DQUOT_SUSPENDED, cnt);
					drop_file = true;
				}
			}
			if (drop_file) {
				vfs_cleanup_quota_inode(sb, cnt);
				continue;
			}
			// Still loaded here means only enforcement was cleared. Usage goes on being counted,
			// so records and format must stay.
			if (sb_has_quota_loaded(sb, cnt))
				continue;
		}
		// The order matters: inodes let go of the records, the records are destroyed, dirty info
		// is written, and only then is the info freed that write_info needs.
		remove_dquot_ref(sb, cnt);
		invalidate_dquots(sb, cnt);
		if (info_dirty(&dqopt->info[cnt]))
			sb->dq_op->write_info(sb, cnt);
		if (dqopt->ops[cnt]->free_file_info)
			dqopt->ops[cnt]->free_file_info(sb, cnt);
		put_quota_format(dqopt->info[cnt].dqi_format);
		// dqi_fmt_id is left alone, because dquot_resume reads it to find the format again.
		dqopt->info[cnt].dqi_flags = 0;
		dqopt->info[cnt].dqi_igrace = 0;
		dqopt->info[cnt].dqi_bgrace = 0;
		dqopt->ops[cnt] = nullptr;
	}
	// Visible files are written behind the page cache. The sync brings those writes to the device,
	// and dropping the cached pages makes later reads of the file fetch them.
	if (!(dqopt->flags & DQUOT_SYSFILE)) {
		if (sb->s_op->sync_fs)
			sb->s_op->sync_fs(sb, 1);
		if (sb->s_bdev)
			sync_blockdev(sb->s_bdev);
		for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
			if (!sb_has_quota_loaded(sb, cnt) && dqopt->files[cnt]) {
				inode_lock(dqopt->files[cnt]);
				truncate_inode_pages(&dqopt->files[cnt]->i_data, 0);
				inode_unlock(dqopt->files[cnt]);
			}
		}
		if (sb->s_bdev)
			invalidate_bdev(sb->s_bdev);
	}
	// files[] is kept on suspension, so that dquot_resume needs no path.
	if (flags & DQUOT_SUSPENDED)
		return 0;
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++)
		if (!sb_has_quota_loaded(sb, cnt))
			vfs_cleanup_quota_inode(sb, cnt);
	return 0;
}

int dquot_quota_off(struct super_block *sb, int type)
{
	return dquot_disable(sb, type, DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
}

int dquot_load_quota_sb(struct super_block *sb, int type, int format_id, unsigned int flags)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	int error;

	if (WARN_ON_ONCE(flags & DQUOT_SUSPENDED))
		return -EINVAL;
	struct quota_format_type *fmt = find_quota_format(format_id);
	if (!fmt)
		return -ESRCH;
	// From here on a format reference is held, so a refusal must leave through out_fmt.
	if (!sb->dq_op || !sb->s_qcop || (type == PRJQUOTA && !sb->dq_op->get_projid) ||
	    sb->s_user_ns != &init_user_ns || !(flags & DQUOT_USAGE_ENABLED)) {
		error = -EINVAL;
		goto out_fmt;
	}
	if (sb_has_quota_loaded(sb, type)) {
		error = -EBUSY;
		goto out_fmt;
	}
	if (!(dqopt->flags & DQUOT_SYSFILE)) {
		/* The format works behind the page cache. */
		sync_filesystem(sb);
		if (sb->s_bdev)
			invalidate_bdev(sb->s_bdev);
	}
	error = -EINVAL;
	if (!fmt->qf_ops->check_quota_file(sb, type))
		goto out_fmt;
	// ops and info are filled in before the state bits are set, since the bits are what tells
	// others that the type is usable.
	dqopt->ops[type] = fmt->qf_ops;
	dqopt->info[type].dqi_format = fmt;
	dqopt->info[type].dqi_fmt_id = format_id;
	INIT_LIST_HEAD(&dqopt->info[type].dqi_dirty_list);
	error = dqopt->ops[type]->read_file_info(sb, type);
	if (error < 0) {
		dqopt->ops[type] = nullptr;
		goto out_fmt;
	}
	if (dqopt->flags & DQUOT_SYSFILE) {
		Guard<spinlock_t> g(&dq_data_lock);
		dqopt->info[type].dqi_flags |= DQF_SYS_FILE;
	}
	{
		Guard<spinlock_t> g(&dq_state_lock);
		dqopt->flags |= dquot_state_flag(flags, type);
	}
	// Inodes opened before the bits were set may lack a record of this type. If attaching fails,
	// dquot_disable puts the format, so jumping to out_fmt would put it twice.
	error = add_dquot_ref(sb, type);
	if (error)
		dquot_disable(sb, type, DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
	return error;
out_fmt:
	put_quota_format(fmt);
	return error;
}

int dquot_load_quota_inode(struct inode *inode, int type, int format_id, unsigned int flags)
{
	struct super_block *sb = inode->i_sb;
	struct quota_info *dqopt = sb_dqopt(sb);
	if (is_bad_inode(inode))
		return -EUCLEAN;
	if (!S_ISREG(inode->i_mode))
		return -EACCES;
	if (sb->s_flags & SB_RDONLY)
		return -EROFS;
	// Tested before files[type] is overwritten, or the file of a running type would be lost.
	if (sb_has_quota_loaded(sb, type))
		return -EBUSY;
	if ((inode->i_flags & S_ENCRYPTED))
		return -EINVAL;
	dqopt->files[type] = igrab(inode);
	if (!dqopt->files[type])
		return -EIO;
	if (!(dqopt->flags & DQUOT_SYSFILE)) {
		/* The quota file is never charged to itself. */
		inode_lock(inode);
		inode->i_flags |= S_NOQUOTA;
		inode_unlock(inode);
		// With S_NOQUOTA set no new records are attached, so the ones the file already had can be
		// dropped for good.
		dquot_drop_unreserving(inode);
	}
	int error = dquot_load_quota_sb(sb, type, format_id, flags);
	if (error)
		vfs_cleanup_quota_inode(sb, type);
	return error;
}

int dquot_quota_on(struct super_block *sb, int type, int format_id, const struct path *path)
{
	int error = security_quota_on(path->dentry);

	if (error)
		return error;
	if (path->dentry->d_sb != sb)
		return -EXDEV;
	return dquot_load_quota_inode(d_inode(path->dentry), type, format_id,
				      DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
}

int dquot_quota_on_mount(struct super_block *sb, char *qf_name, int format_id, int type)
{
	struct dentry *dentry = lookup_positive_unlocked(qf_name, sb->s_root, strlen(qf_name));
	if (IS_ERR(dentry))
		return PTR_ERR(dentry);
	int error = security_quota_on(dentry);
	if (!error)
		error = dquot_load_quota_inode(d_inode(dentry), type, format_id, DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
	// The dentry is put on success as well: files[] holds its own inode reference from igrab.
	dput(dentry);
	return error;
}

int dquot_resume(struct super_block *sb, int type)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	int ret = 0;
	WARN_ON_ONCE(!rwsem_is_locked(&sb->s_umount));
	for (int cnt = 0; cnt < MAXQUOTAS; cnt++) {
		if (type != -1 && cnt != type)
			continue;
		if (!sb_has_quota_suspended(sb, cnt))
			continue;
		unsigned int flags;
		{
			// The enabled bits are saved and the type's whole state cleared, because
			// dquot_load_quota_sb answers -EBUSY for a type that still counts as loaded.
			Guard<spinlock_t> g(&dq_state_lock);
			flags = dqopt->flags & dquot_state_flag(DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED, cnt);
			dqopt->flags &= ~dquot_state_flag(DQUOT_STATE_FLAGS, cnt);
		}
		// Back to type-independent flags, as dquot_load_quota_sb applies dquot_state_flag itself.
		flags = dquot_generic_flag(flags, cnt);
		ret = dquot_load_quota_sb(sb, cnt, dqopt->info[cnt].dqi_fmt_id, flags);
		if (ret < 0)
			vfs_cleanup_quota_inode(sb, cnt);
	}
	return ret;
}

int dquot_quota_enable(struct super_block *sb, unsigned int flags)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	int ret, type;
	if (!(dqopt->flags & DQUOT_SYSFILE))
		return -ENOSYS;
	flags &= ~(FS_QUOTA_UDQ_ACCT | FS_QUOTA_GDQ_ACCT | FS_QUOTA_PDQ_ACCT);
	if (!flags)
		return -EINVAL;
	for (type = 0; type < MAXQUOTAS; type++) {
		if (!(flags & qtype_enforce_flag(type)))
			continue;
		if (!sb_has_quota_usage_enabled(sb, type)) {
			ret = -EINVAL;
			goto out_err;
		}
		if (sb_has_quota_limits_enabled(sb, type)) {
			ret = -EEXIST;
			goto out_err;
		}
		Guard<spinlock_t> g(&dq_state_lock);
		dqopt->flags |= dquot_state_flag(DQUOT_LIMITS_ENABLED, type);
	}
	return 0;
out_err:
	// Starts below the type that failed, so only enforcement switched on by this call is taken
	// back.
	for (type--; type >= 0; type--)
		if (flags & qtype_enforce_flag(type))
			dquot_disable(sb, type, DQUOT_LIMITS_ENABLED);
	return ret;
}

int dquot_quota_disable(struct super_block *sb, unsigned int flags)
{
	struct quota_info *dqopt = sb_dqopt(sb);
	int ret, type;
	if (!(dqopt->flags & DQUOT_SYSFILE))
		return -ENOSYS;
	if (flags & (FS_QUOTA_UDQ_ACCT | FS_QUOTA_GDQ_ACCT | FS_QUOTA_PDQ_ACCT))
		return -EOPNOTSUPP;
	// Types not enforced are struck from the request. If user and group are asked for and only
	// user is enforced, user is turned off and 0 returned; -EEXIST comes only when nothing is
	// left.
	for (type = 0; type < MAXQUOTAS; type++)
		if (!sb_has_quota_limits_enabled(sb, type))
			flags &= ~qtype_enforce_flag(type);
	if (!flags)
		return -EEXIST;
	for (type = 0; type < MAXQUOTAS; type++) {
		if (!(flags & qtype_enforce_flag(type)))
			continue;
		ret = dquot_disable(sb, type, DQUOT_LIMITS_ENABLED);
		if (ret < 0)
			goto out_restore;
	}
	return 0;
out_restore:
	for (type--; type >= 0; type--) {
		if (!(flags & qtype_enforce_flag(type)))
			continue;
		// Setting the bit again is enough, since dropping limits alone left records and format in
		// place.
		Guard<spinlock_t> g(&dq_state_lock);
		dqopt->flags |= dquot_state_flag(DQUOT_LIMITS_ENABLED, type);
	}
	return ret;
}

} // extern "C"
