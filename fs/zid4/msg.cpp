/*
 * zid4's reporting routines: messages, warnings and file-system errors,
 * each with its fixed line format and its own per-mount rate limit. Every
 * caller passes its own function name and line, so a message names the
 * code that found the problem. The counters count what was asked for,
 * printed or not.
 */
#include <korvu/blkdev.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fsnotify.h>
#include <korvu/init.h>
#include <korvu/panic.h>
#include <korvu/zov2.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/sprintf.h>
#include <korvu/stdarg.h>

#include "zid4.h"

// Prints messages, warnings and errors for a mount and applies the mount's error policy. The error
// printers share one path: leave at once if the shutdown flag is set, print if the rate limiter
// allows it, then go on to the policy whether or not a line came out. zid4_handle_error() marks
// the mount as having errors, may shut it down and abort the journal, records the error if the
// device is writable, and may panic. Because it sets the flag tested on entry, the first error
// that shuts the mount down silences later ones.
static bool zid4_forced_shutdown(struct super_block *sb)
{
	return ZID4_SB(sb)->s_zid4_flags & ZID4_FLAGS_SHUTDOWN;
}

// sb may be null for messages that belong to no mount; such a message is neither counted nor
// rate-limited and carries no device name. The prefix goes at the very start of the line, where
// printk looks for the log level.
void __zid4_msg(struct super_block *sb, const char *prefix, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;
	if (sb) {
		atomic_inc(&ZID4_SB(sb)->s_msg_count);
		if (!___ratelimit(&ZID4_SB(sb)->s_msg_ratelimit_state, "ZID4-fs"))
			return;
	}
	va_start(args, fmt);
	// %pV expands the caller's format and arguments inside our own format, so the whole line goes
	// out in one printk call. vaf only points to args, so va_end must wait until printk has
	// returned.
	vaf.fmt = fmt;
	vaf.va = &args;
	if (sb)
		printk("%sZID4-fs (%s): %pV\n", prefix, sb->s_id, &vaf);
	else
		printk("%sZID4-fs: %pV\n", prefix, &vaf);
	va_end(args);
}

/* A warning counts whether or not the rate limit lets it through. */
static bool zid4_warning_begin(struct super_block *sb)
{
	atomic_inc(&ZID4_SB(sb)->s_warning_count);
	return ___ratelimit(&ZID4_SB(sb)->s_warning_ratelimit_state, "ZID4-fs warning");
}

void __zid4_warning(struct super_block *sb, const char *function, unsigned int line, const char *fmt, ...)
{
	// The limiter is asked before va_start, so the early return has no va_end to match.
	if (!zid4_warning_begin(sb))
		return;
	struct va_format vaf;
	va_list args;
	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	printk(KERN_WARNING "ZID4-fs warning (device %s): %s:%d: %pV\n", sb->s_id, function, line, &vaf);
	va_end(args);
}

void __zid4_warning_inode(const struct inode *inode, const char *function, unsigned int line, const char *fmt, ...)
{
	struct super_block *sb = inode->i_sb;
	if (!zid4_warning_begin(sb))
		return;
	struct va_format vaf;
	va_list args;
	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	printk(KERN_WARNING "ZID4-fs warning (device %s): %s:%d: inode #%lu: comm %s: %pV\n", sb->s_id, function,
	       line, inode->i_ino, current->comm, &vaf);
	va_end(args);
}

/* Whether the rate limit lets an error's line through. */
static bool zid4_error_ratelimit(struct super_block *sb)
{
	return ___ratelimit(&ZID4_SB(sb)->s_err_ratelimit_state, "ZID4-fs error");
}

// error is a positive errno, and 0 for ino or block means there is none to record. force_ro
// overrides only the policy of continuing; the panic policy is still tested below.
void zid4_handle_error(struct super_block *sb, bool force_ro, int error, u32 ino, u64 block, const char *func,
		       unsigned int line)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	journal_t *journal = sbi->s_journal;
	bool continue_fs = !force_ro && (sbi->s_mount_opt & ZID4_MOUNT_ERRORS_MASK) == ZID4_MOUNT_ERRORS_CONT;
	sbi->s_mount_state |= ZID4_ERROR_FS;
	if (sbi->s_mount_opt & ZID4_MOUNT_WARN_ON_ERROR)
		WARN_ON_ONCE(1);
	// The flag goes up before the journal is aborted, so error reports arriving from then on
	// return early. A mount that is already read-only has neither done to it.
	if (!continue_fs && !(sb->s_flags & SB_RDONLY)) {
		sbi->s_zid4_flags |= ZID4_FLAGS_SHUTDOWN;
		if (journal)
			zov2_journal_abort(journal, -EIO);
	}
	// Nothing can be recorded on a read-only device. If the mount carries on with a journal that
	// is not being destroyed, the superblock update is left to the work item; in all other cases
	// it is committed here directly.
	if (!bdev_read_only(sb->s_bdev)) {
		save_error_info(sbi, error, ino, block, func, line);
		if (journal && continue_fs && !test_bit(ZID4_MF_JOURNAL_DESTROY, &sbi->s_mount_flags))
			schedule_work(&sbi->s_sb_upd_work);
		else
			zid4_commit_super(sb);
	}
	// Comes after the error has been recorded, since panic does not return. A system already
	// halting, powering off or restarting is left to finish.
	if ((sbi->s_mount_opt & ZID4_MOUNT_ERRORS_MASK) == ZID4_MOUNT_ERRORS_PANIC && system_state != SYSTEM_HALT &&
	    system_state != SYSTEM_POWER_OFF && system_state != SYSTEM_RESTART)
		panic("ZID4-fs (device %s): panic forced after error\n", sb->s_id);
	if ((sb->s_flags & SB_RDONLY) || continue_fs)
		return;
	zid4_msg(sb, KERN_CRIT, "Remounting filesystem read-only");
}

// Returns either a constant string or nbuf itself, so nbuf must outlive the use of the result.
// Codes without a text are formatted into it, so -28 gives "error 28"; with a null nbuf they give
// a null pointer.
const char *zid4_decode_error(struct super_block *sb, int errno_, char nbuf[16])
{
	switch (errno_) {
	case -EIO:
		return "IO failure";
	case -ENOMEM:
		return "Out of memory";
	case -EROFS:
		// -EROFS has two causes: an aborted journal or a file system that is simply read-only.
		// Without a superblock the first is assumed.
		if (!sb || (ZID4_SB(sb)->s_journal && (ZID4_SB(sb)->s_journal->j_flags & JF_ABORTED)))
			return "Journal has aborted";
		return "Readonly filesystem";
	case -EUCLEAN:
		return "Corrupt filesystem";
	case -EBADMSG:
		return "Filesystem failed CRC";
	}
	if (nbuf) {
		snprintf(nbuf, 16, "error %d", -errno_);
		return nbuf;
	}
	return nullptr;
}

// Takes a negative errno, unlike __zid4_error() and __zid4_error_inode(), and negates it for the
// policy call.
void __zid4_std_error(struct super_block *sb, const char *function, unsigned int line, int errno_)
{
	if (zid4_forced_shutdown(sb))
		return;
	/* A read-only file system refuses without its own error. */
	if (errno_ == -EROFS && !current->journal_info && (sb->s_flags & SB_RDONLY))
		return;
	if (zid4_error_ratelimit(sb)) {
		char nbuf[16];
		const char *errstr = zid4_decode_error(sb, errno_, nbuf);
		printk(KERN_CRIT "ZID4-fs error (device %s) in %s:%d: %s\n", sb->s_id, function, line, errstr);
	}
	// A notification needs a real error code, so 0 is replaced by -EUCLEAN.
	fsnotify_sb_error(sb, nullptr, errno_ ? errno_ : -EUCLEAN);
	zid4_handle_error(sb, false, -errno_, 0, 0, function, line);
}

void __zid4_error(struct super_block *sb, const char *function, unsigned int line, bool force_ro, int error,
		  u64 block, const char *fmt, ...)
{
	if (zid4_forced_shutdown(sb))
		return;
	// The limiter governs only the printed line; the notification and the error policy below run
	// for suppressed errors too.
	if (zid4_error_ratelimit(sb)) {
		struct va_format vaf;
		va_list args;
		va_start(args, fmt);
		vaf.fmt = fmt;
		vaf.va = &args;
		printk(KERN_CRIT "ZID4-fs error (device %s): %s:%d: comm %s: %pV\n", sb->s_id, function, line,
		       current->comm, &vaf);
		va_end(args);
	}
	// error arrives positive and is turned negative for the notification, while
	// zid4_handle_error() takes it as it is.
	fsnotify_sb_error(sb, nullptr, error ? -error : -EUCLEAN);
	zid4_handle_error(sb, force_ro, error, 0, block, function, line);
}

void __zid4_error_inode(struct inode *inode, const char *function, unsigned int line, u64 block, int error,
			const char *fmt, ...)
{
	struct super_block *sb = inode->i_sb;
	if (zid4_forced_shutdown(sb))
		return;
	if (zid4_error_ratelimit(sb)) {
		struct va_format vaf;
		va_list args;
		va_start(args, fmt);
		vaf.fmt = fmt;
		vaf.va = &args;
		// Block 0 stands for no block and is left out of the line.
		if (block)
			printk(KERN_CRIT "ZID4-fs error (device %s): %s:%d: inode #%lu: block %llu: comm %s: %pV\n",
			       sb->s_id, function, line, inode->i_ino, (unsigned long long)block, current->comm, &vaf);
		else
			printk(KERN_CRIT "ZID4-fs error (device %s): %s:%d: inode #%lu: comm %s: %pV\n", sb->s_id,
			       function, line, inode->i_ino, current->comm, &vaf);
		va_end(args);
	}
	fsnotify_sb_error(sb, inode, error ? -error : -EUCLEAN);
	zid4_handle_error(sb, false, error, (u32)inode->i_ino, block, function, line);
}

void __zid4_error_file(struct file *file, const char *function, unsigned int line, u64 block, const char *fmt, ...)
{
	struct inode *inode = file_inode(file);
	struct super_block *sb = inode->i_sb;
	if (zid4_forced_shutdown(sb))
		return;
	if (zid4_error_ratelimit(sb)) {
		char pathname[80];
		// d_path builds the name inside pathname and returns a pointer into it, so the buffer must
		// stay in scope until the printk below. A path that cannot be built, for instance one too
		// long for 80 bytes, gives an error pointer, which must not reach %s.
		char *path = d_path(&file->f_path, pathname, sizeof(pathname));
		if (IS_ERR(path))
			path = (char *)"(unknown)";
		struct va_format vaf;
		va_list args;
		va_start(args, fmt);
		vaf.fmt = fmt;
		vaf.va = &args;
		if (block)
			printk(KERN_CRIT
			       "ZID4-fs error (device %s): %s:%d: inode #%lu: block %llu: comm %s: path %s: %pV\n",
			       sb->s_id, function, line, inode->i_ino, (unsigned long long)block, current->comm, path, &vaf);
		else
			printk(KERN_CRIT "ZID4-fs error (device %s): %s:%d: inode #%lu: comm %s: path %s: %pV\n",
			       sb->s_id, function, line, inode->i_ino, current->comm, path, &vaf);
		va_end(args);
	}
	fsnotify_sb_error(sb, inode, -EUCLEAN);
	zid4_handle_error(sb, false, EUCLEAN, (u32)inode->i_ino, block, function, line);
}

void __zid4_grp_locked_error(const char *function, unsigned int line, struct super_block *sb, zid4_group_t grp,
			     unsigned long ino, u64 block, const char *fmt, ...)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	if (zid4_forced_shutdown(sb))
		return;
	if (zid4_error_ratelimit(sb)) {
		struct va_format vaf;
		va_list args;
		va_start(args, fmt);
		vaf.fmt = fmt;
		vaf.va = &args;
		// The line is put together from up to four pieces, because inode and block are each
		// optional; KERN_CONT joins the later ones to the first.
		printk(KERN_CRIT "ZID4-fs error (device %s): %s:%d: group %u, ", sb->s_id, function, line, grp);
		if (ino)
			printk(KERN_CONT "inode %lu: ", ino);
		if (block)
			printk(KERN_CONT "block %llu:", (unsigned long long)block);
		printk(KERN_CONT "%pV\n", &vaf);
		va_end(args);
	}
	// A continuing mount does not go through zid4_handle_error(), which can end in a direct
	// superblock commit. The error is noted in memory and the write is left to the work item.
	if ((sbi->s_mount_opt & ZID4_MOUNT_ERRORS_MASK) == ZID4_MOUNT_ERRORS_CONT) {
		/* Only what may run under the group's spinlock. */
		if (sbi->s_mount_opt & ZID4_MOUNT_WARN_ON_ERROR)
			WARN_ON_ONCE(1);
		sbi->s_mount_state |= ZID4_ERROR_FS;
		if (!bdev_read_only(sb->s_bdev)) {
			save_error_info(sbi, EUCLEAN, (u32)ino, block, function, line);
			schedule_work(&sbi->s_sb_upd_work);
		}
		return;
	}
	/* Until zid4's block-group locks: callers hold none yet, so the
	 * policy runs as it is. */
	zid4_handle_error(sb, false, EUCLEAN, (u32)ino, block, function, line);
}
