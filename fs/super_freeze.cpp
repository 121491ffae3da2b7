/*
 * Changing the state of a live super block: freezing it against every
 * writer and thawing it, reconfiguring it (read-write and read-only
 * switches included), the block layer's callbacks for the device under a
 * mounted file system, and the two emergency actions (remount every
 * block-backed file system read-only, thaw everything).
 *
 * Writers hold the shared side of their level's per-CPU semaphore; the
 * freezer takes the three levels for writing in order. The freezer never
 * holds s_umount while it waits for the first level's writers, since
 * writers take their level before s_umount.
 */
#include <korvu/blkdev.h>
#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_pin.h>
#include <korvu/fs_super.h>
#include <korvu/mount.h>
#include <korvu/percpu-rwsem.h>
#include <korvu/printk.h>
#include <korvu/sched/signal.h>
#include <korvu/slab.h>
#include <korvu/wait_bit.h>
#include <korvu/workqueue.h>
#include <korvu/security.h>

extern "C" {

/* --- freeze protection of writers --- */

void sb_start_write(struct super_block *sb) { percpu_down_read(&sb->s_writers.rw_sem[SB_FREEZE_WRITE - 1]); }

bool sb_start_write_trylock(struct super_block *sb)
{
	return percpu_down_read_trylock(&sb->s_writers.rw_sem[SB_FREEZE_WRITE - 1]);
}

void sb_end_write(struct super_block *sb) { percpu_up_read(&sb->s_writers.rw_sem[SB_FREEZE_WRITE - 1]); }

void sb_start_pagefault(struct super_block *sb) { percpu_down_read(&sb->s_writers.rw_sem[SB_FREEZE_PAGEFAULT - 1]); }

void sb_end_pagefault(struct super_block *sb) { percpu_up_read(&sb->s_writers.rw_sem[SB_FREEZE_PAGEFAULT - 1]); }

void sb_start_intwrite(struct super_block *sb) { percpu_down_read(&sb->s_writers.rw_sem[SB_FREEZE_FS - 1]); }

bool sb_start_intwrite_trylock(struct super_block *sb)
{
	return percpu_down_read_trylock(&sb->s_writers.rw_sem[SB_FREEZE_FS - 1]);
}

void sb_end_intwrite(struct super_block *sb) { percpu_up_read(&sb->s_writers.rw_sem[SB_FREEZE_FS - 1]); }

} // extern "C"

/* --- freezing --- */

static constexpr unsigned int FREEZE_HOLDERS = FREEZE_HOLDER_KERNEL | FREEZE_HOLDER_USERSPACE;
static constexpr unsigned int FREEZE_FLAGS = FREEZE_HOLDERS | FREEZE_MAY_NEST;

static bool sb_is_rdonly(const struct super_block *sb) { return sb->s_flags & SB_RDONLY; }

static void sb_freeze_set(struct super_block *sb, unsigned short level)
{
	WRITE_ONCE(sb->s_writers.frozen, level);
	smp_mb();
	wake_up_var(&sb->s_writers.frozen);
}

static void sb_freeze_unlock(struct super_block *sb, int level)
{
	for (level--; level >= 0; level--)
		percpu_up_write(sb->s_writers.rw_sem + level);
}

/* A frozen super block's levels stay held after the freezer returns,
 * perhaps to user space; whoever thaws it may be another task. The lock
 * checker is told the holds are let go here and taken back at thaw. */
static void sb_freeze_hand_over(struct super_block *sb)
{
	for (int level = SB_FREEZE_LEVELS - 1; level >= 0; level--)
		lock_release(sb->s_writers.rw_sem + level, LOCKDEP_SLEEP);
}

static void sb_freeze_take_back(struct super_block *sb)
{
	for (int level = 0; level < SB_FREEZE_LEVELS; level++)
		lock_acquire(sb->s_writers.rw_sem + level, 0, LOCKDEP_SLEEP | LOCKDEP_TRY, _THIS_IP_);
}

static int freeze_inc(struct super_block *sb, enum freeze_holder who)
{
	WARN_ON_ONCE((who & ~FREEZE_FLAGS));
	WARN_ON_ONCE(hweight32(who & FREEZE_HOLDERS) > 1);
	if (who & FREEZE_HOLDER_KERNEL)
		++sb->s_writers.freeze_kcount;
	if (who & FREEZE_HOLDER_USERSPACE)
		++sb->s_writers.freeze_ucount;
	return sb->s_writers.freeze_kcount + sb->s_writers.freeze_ucount;
}

static int freeze_dec(struct super_block *sb, enum freeze_holder who)
{
	if ((who & FREEZE_HOLDER_KERNEL) && sb->s_writers.freeze_kcount)
		--sb->s_writers.freeze_kcount;
	if ((who & FREEZE_HOLDER_USERSPACE) && sb->s_writers.freeze_ucount)
		--sb->s_writers.freeze_ucount;
	return sb->s_writers.freeze_kcount + sb->s_writers.freeze_ucount;
}

static bool may_freeze(struct super_block *sb, enum freeze_holder who)
{
	WARN_ON_ONCE((who & ~FREEZE_FLAGS));
	WARN_ON_ONCE(hweight32(who & FREEZE_HOLDERS) > 1);
	if (who & FREEZE_HOLDER_KERNEL)
		return (who & FREEZE_MAY_NEST) || sb->s_writers.freeze_kcount == 0;
	if (who & FREEZE_HOLDER_USERSPACE)
		return (who & FREEZE_MAY_NEST) || sb->s_writers.freeze_ucount == 0;
	return false;
}

extern "C" {

int freeze_super(struct super_block *sb, enum freeze_holder who)
{
	int ret;

	if (!super_lock(sb, true)) {
		WARN_ONCE(1, "Dying superblock while freezing!");
		return -EINVAL;
	}
	atomic_inc(&sb->s_active);

retry:
	if (sb->s_writers.frozen == SB_FREEZE_COMPLETE) {
		if (may_freeze(sb, who))
			ret = !!WARN_ON_ONCE(freeze_inc(sb, who) == 1);
		else
			ret = -EBUSY;
		/* Every freeze shares the first one's active reference. */
		deactivate_locked_super(sb);
		return ret;
	}

	if (sb->s_writers.frozen != SB_UNFROZEN) {
		/* Another freeze or thaw is half-way: wait for it to settle. */
		super_unlock(sb, true);
		ret = ___wait_var_event(&sb->s_writers.frozen,
					READ_ONCE(sb->s_writers.frozen) == SB_UNFROZEN ||
						READ_ONCE(sb->s_writers.frozen) == SB_FREEZE_COMPLETE,
					TASK_KILLABLE, 0, 0, schedule());
		down_write(&sb->s_umount);
		if (ret) {
			deactivate_locked_super(sb);
			return ret;
		}
		goto retry;
	}

	if (sb_is_rdonly(sb)) {
		/* Nothing writes to it: no level need be taken. */
		WARN_ON_ONCE(freeze_inc(sb, who) > 1);
		sb_freeze_set(sb, SB_FREEZE_COMPLETE);
		super_unlock(sb, true);
		return 0;
	}

	sb_freeze_set(sb, SB_FREEZE_WRITE);
	/* Writers take their level before s_umount. */
	super_unlock(sb, true);
	percpu_down_write(sb->s_writers.rw_sem + SB_FREEZE_WRITE - 1);
	down_write(&sb->s_umount);

	sb_freeze_set(sb, SB_FREEZE_PAGEFAULT);
	percpu_down_write(sb->s_writers.rw_sem + SB_FREEZE_PAGEFAULT - 1);

	ret = sync_filesystem(sb);
	if (ret) {
		sb_freeze_set(sb, SB_UNFROZEN);
		sb_freeze_unlock(sb, SB_FREEZE_PAGEFAULT);
		deactivate_locked_super(sb);
		return ret;
	}

	sb_freeze_set(sb, SB_FREEZE_FS);
	percpu_down_write(sb->s_writers.rw_sem + SB_FREEZE_FS - 1);

	if (sb->s_op->freeze_fs) {
		ret = sb->s_op->freeze_fs(sb);
		if (ret) {
			printk(KERN_ERR "VFS:Filesystem freeze failed\n");
			sb_freeze_set(sb, SB_UNFROZEN);
			sb_freeze_unlock(sb, SB_FREEZE_FS);
			deactivate_locked_super(sb);
			return ret;
		}
	}

	WARN_ON_ONCE(freeze_inc(sb, who) > 1);
	sb_freeze_hand_over(sb);
	sb_freeze_set(sb, SB_FREEZE_COMPLETE);
	super_unlock(sb, true);
	return 0;
}

int thaw_super_locked(struct super_block *sb, enum freeze_holder who)
{
	if (sb->s_writers.frozen != SB_FREEZE_COMPLETE) {
		super_unlock(sb, true);
		return -EINVAL;
	}
	if (freeze_dec(sb, who)) {
		/* Other freezers still hold it. */
		super_unlock(sb, true);
		return 0;
	}

	if (sb_is_rdonly(sb)) {
		sb_freeze_set(sb, SB_UNFROZEN);
		deactivate_locked_super(sb);
		return 0;
	}

	if (sb->s_op->unfreeze_fs) {
		int error = sb->s_op->unfreeze_fs(sb);
		if (error) {
			printk(KERN_ERR "VFS: Filesystem thaw failed\n");
			freeze_inc(sb, who);
			super_unlock(sb, true);
			return error;
		}
	}

	sb_freeze_set(sb, SB_UNFROZEN);
	sb_freeze_take_back(sb);
	sb_freeze_unlock(sb, SB_FREEZE_FS);
	deactivate_locked_super(sb);
	return 0;
}

int thaw_super(struct super_block *sb, enum freeze_holder who)
{
	if (!super_lock(sb, true)) {
		WARN_ONCE(1, "Dying superblock while thawing!");
		return -EINVAL;
	}
	return thaw_super_locked(sb, who);
}

/* --- reconfiguration --- */

} // extern "C"

/* While set, writers refuse to start (a read-only switch is under way). */
static void sb_start_ro_state_change(struct super_block *sb)
{
	WRITE_ONCE(sb->s_readonly_remount, 1);
	smp_wmb();
}

static void sb_end_ro_state_change(struct super_block *sb)
{
	smp_wmb();
	WRITE_ONCE(sb->s_readonly_remount, 0);
}

extern "C" {

int reconfigure_super(struct fs_context *fc)
{
	struct super_block *sb = fc->root->d_sb;
	bool force = fc->sb_flags & SB_FORCE;
	bool remount_ro = false;
	bool remount_rw = false;
	int retval;

	if (fc->sb_flags_mask & ~SB_RMT_MASK)
		return -EINVAL;
	if (sb->s_writers.frozen != SB_UNFROZEN)
		return -EBUSY;
	retval = security_sb_remount(sb, fc->security);
	if (retval)
		return retval;

	if (fc->sb_flags_mask & SB_RDONLY) {
		if (!(fc->sb_flags & SB_RDONLY) && sb->s_bdev && bdev_read_only(sb->s_bdev))
			return -EACCES;
		remount_rw = !(fc->sb_flags & SB_RDONLY) && sb_is_rdonly(sb);
		remount_ro = (fc->sb_flags & SB_RDONLY) && !sb_is_rdonly(sb);
	}

	if (remount_ro) {
		if (!hlist_empty(&sb->s_pins)) {
			/* Kernel users with files open on it let go first; their
			 * callbacks may need s_umount. */
			up_write(&sb->s_umount);
			group_pin_kill(&sb->s_pins);
			down_write(&sb->s_umount);
			if (!sb->s_root)
				return 0;
			if (sb->s_writers.frozen != SB_UNFROZEN)
				return -EBUSY;
			remount_ro = !sb_is_rdonly(sb);
		}
	}
	shrink_dcache_sb(sb);

	if (remount_ro) {
		if (force) {
			sb_start_ro_state_change(sb);
		} else {
			retval = sb_prepare_remount_readonly(sb);
			if (retval)
				return retval;
		}
	} else if (remount_rw) {
		/* Writers that see the change under way refuse to start. */
		sb_start_ro_state_change(sb);
	}

	if (fc->ops->reconfigure) {
		retval = fc->ops->reconfigure(fc);
		if (retval) {
			if (!force)
				goto cancel_readonly;
			WARN(1, "forced remount of a %s fs returned %i\n", sb->s_type->name, retval);
		}
	}

	WRITE_ONCE(sb->s_flags, (sb->s_flags & ~fc->sb_flags_mask) | (fc->sb_flags & fc->sb_flags_mask));
	sb_end_ro_state_change(sb);

	if (remount_ro && sb->s_bdev)
		invalidate_bdev(sb->s_bdev);
	return 0;

cancel_readonly:
	sb_end_ro_state_change(sb);
	return retval;
}

} // extern "C"

/* --- the block layer's callbacks --- */

/* The super block holding bdev, locked; the caller entered with the
 * device's holder lock, which is dropped before sleeping on s_umount. */
static struct super_block *bdev_super_lock(struct block_device *bdev, bool excl)
{
	struct super_block *sb = (struct super_block *)bdev->bd_holder;

	lockdep_assert_held(&bdev->bd_holder_lock);
	spin_lock(&sb_lock);
	sb->s_count++;
	spin_unlock(&sb_lock);
	mutex_unlock(&bdev->bd_holder_lock);

	bool locked = super_lock(sb, excl);
	put_super(sb);
	if (!locked)
		return nullptr;
	if (!sb->s_root || !(sb->s_flags & SB_ACTIVE)) {
		super_unlock(sb, excl);
		return nullptr;
	}
	return sb;
}

/* The holder super block with an active reference, or NULL. */
static struct super_block *get_bdev_super(struct block_device *bdev)
{
	struct super_block *sb = bdev_super_lock(bdev, true);
	if (!sb)
		return nullptr;
	bool active = atomic_inc_not_zero(&sb->s_active);
	super_unlock(sb, true);
	return active ? sb : nullptr;
}

extern "C" {

void fs_bdev_mark_dead(struct block_device *bdev, bool surprise)
{
	struct super_block *sb = bdev_super_lock(bdev, false);
	if (!sb)
		return;
	if (!surprise)
		sync_filesystem(sb);
	shrink_dcache_sb(sb);
	invalidate_inodes(sb);
	if (sb->s_op->shutdown)
		sb->s_op->shutdown(sb);
	super_unlock(sb, false);
}

void fs_bdev_sync(struct block_device *bdev)
{
	struct super_block *sb = bdev_super_lock(bdev, false);
	if (!sb)
		return;
	sync_filesystem(sb);
	super_unlock(sb, false);
}

int fs_bdev_freeze(struct block_device *bdev)
{
	struct super_block *sb = get_bdev_super(bdev);
	if (!sb)
		return -EINVAL;
	auto who = (enum freeze_holder)(FREEZE_HOLDER_USERSPACE | FREEZE_MAY_NEST);
	int error = sb->s_op->freeze_super ? sb->s_op->freeze_super(sb, who) : freeze_super(sb, who);
	if (!error)
		error = sync_blockdev(bdev);
	deactivate_super(sb);
	return error;
}

int fs_bdev_thaw(struct block_device *bdev)
{
	struct super_block *sb = get_bdev_super(bdev);
	if (!sb)
		return -EINVAL;
	auto who = (enum freeze_holder)(FREEZE_HOLDER_USERSPACE | FREEZE_MAY_NEST);
	int error = sb->s_op->thaw_super ? sb->s_op->thaw_super(sb, who) : thaw_super(sb, who);
	deactivate_super(sb);
	return error;
}

const struct blk_holder_ops fs_holder_ops = {
	.mark_dead = fs_bdev_mark_dead,
	.sync = fs_bdev_sync,
	.freeze = fs_bdev_freeze,
	.thaw = fs_bdev_thaw,
};

} // extern "C"

/* --- emergency actions --- */

static void do_emergency_remount_callback(struct super_block *sb, void *)
{
	if (!sb->s_bdev || sb_is_rdonly(sb))
		return;
	struct fs_context *fc = fs_context_for_reconfigure(sb->s_root, SB_RDONLY | SB_FORCE, SB_RDONLY);
	if (IS_ERR(fc))
		return;
	if (parse_monolithic_mount_data(fc, nullptr) == 0)
		(void)reconfigure_super(fc);
	put_fs_context(fc);
}

static void do_emergency_remount(struct work_struct *work)
{
	__iterate_supers(do_emergency_remount_callback, nullptr, SUPER_ITER_EXCL | SUPER_ITER_REVERSE);
	kfree(work);
	printk("Emergency Remount complete\n");
}

static void do_thaw_all_callback(struct super_block *sb, void *)
{
	if (!super_lock(sb, true))
		return;
	if (!atomic_inc_not_zero(&sb->s_active)) {
		super_unlock(sb, true);
		return;
	}
	super_unlock(sb, true);
	while (sb->s_bdev && !bdev_thaw(sb->s_bdev))
		pr_warn("Emergency Thaw on %pg\n", sb->s_bdev);
	if (super_lock(sb, true))
		thaw_super_locked(sb, FREEZE_HOLDER_USERSPACE);
	deactivate_super(sb);
}

static void do_thaw_all(struct work_struct *work)
{
	__iterate_supers(do_thaw_all_callback, nullptr, SUPER_ITER_UNLOCKED);
	kfree(work);
	printk(KERN_WARNING "Emergency Thaw complete\n");
}

/* Both run from the SysRq handler, maybe in interrupt context. */
static void queue_emergency(void (*fn)(struct work_struct *))
{
	auto *work = (struct work_struct *)kmalloc(sizeof(struct work_struct), GFP_ATOMIC);
	if (!work)
		return;
	INIT_WORK(work, fn);
	schedule_work(work);
}

extern "C" {

void emergency_remount(void) { queue_emergency(do_emergency_remount); }

void emergency_thaw_all(void) { queue_emergency(do_thaw_all); }

} // extern "C"
