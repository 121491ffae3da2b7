/* Until superblock freezing and remounting: writers and page faults hold
 * the shared side of their freeze level's semaphore, as freezing will
 * expect, but nothing freezes (only a file system with its own freezing
 * can be frozen); a reconfiguration runs the type's operation and then
 * the requested flag changes, without the read-only transitions and their
 * checks. Block devices have no holders to tell. */
#include <korvu/blkdev.h>
#include <korvu/compiler.h>
#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_pin.h>
#include <korvu/fs_super.h>
#include <korvu/percpu-rwsem.h>

extern "C" {

__weak extern const struct blk_holder_ops fs_holder_ops = {};

__weak int reconfigure_super(struct fs_context *fc)
{
	struct super_block *sb = fc->root->d_sb;

	/* Kernel users with files open on it let go before it turns
	 * read-only; their callbacks may need s_umount. */
	if ((fc->sb_flags_mask & SB_RDONLY) && (fc->sb_flags & SB_RDONLY) && !(sb->s_flags & SB_RDONLY) &&
	    !hlist_empty(&sb->s_pins)) {
		up_write(&sb->s_umount);
		group_pin_kill(&sb->s_pins);
		down_write(&sb->s_umount);
	}

	if (fc->ops->reconfigure) {
		int ret = fc->ops->reconfigure(fc);

		if (ret)
			return ret;
	}
	sb->s_flags = (sb->s_flags & ~fc->sb_flags_mask) | (fc->sb_flags & fc->sb_flags_mask);
	return 0;
}

__weak void sb_start_write(struct super_block *sb)
{
	percpu_down_read(&sb->s_writers.rw_sem[SB_FREEZE_WRITE - 1]);
}

/* Pairs with sb_end_write like sb_start_write: a trylock that took
 * nothing would let the end release a hold never taken. */
__weak bool sb_start_write_trylock(struct super_block *sb)
{
	return percpu_down_read_trylock(&sb->s_writers.rw_sem[SB_FREEZE_WRITE - 1]);
}

__weak void sb_end_write(struct super_block *sb) { percpu_up_read(&sb->s_writers.rw_sem[SB_FREEZE_WRITE - 1]); }

/* Page faults that dirty pages hold the page-fault level the same way. */
__weak void sb_start_pagefault(struct super_block *sb)
{
	percpu_down_read(&sb->s_writers.rw_sem[SB_FREEZE_PAGEFAULT - 1]);
}

__weak void sb_end_pagefault(struct super_block *sb)
{
	percpu_up_read(&sb->s_writers.rw_sem[SB_FREEZE_PAGEFAULT - 1]);
}

/* Until generic freezing: only file systems with their own. */
__weak int freeze_super(struct super_block *sb, enum freeze_holder who) { return -EOPNOTSUPP; }

__weak int thaw_super(struct super_block *sb, enum freeze_holder who) { return -EOPNOTSUPP; }

} // extern "C"
