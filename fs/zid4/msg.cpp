/*
 * zid4's reporting routines: messages, warnings and file-system errors,
 * each with its fixed line format and its own per-mount rate limit. Every
 * caller passes its own function name and line, so a message names the
 * code that found the problem. The counters count what was asked for,
 * printed or not.
 */
#include <korvu/fs.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/sprintf.h>
#include <korvu/stdarg.h>

#include "zid4.h"

static bool zid4_forced_shutdown(struct super_block *sb)
{
	return ZID4_SB(sb)->s_zid4_flags & ZID4_FLAGS_SHUTDOWN;
}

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

/* What every error does before its line: nothing at all once the file
 * system is shut down; else it marks the mount state, and tells whether
 * the rate limit lets the line through. */
static bool zid4_error_begin(struct super_block *sb)
{
	if (zid4_forced_shutdown(sb))
		return false;
	ZID4_SB(sb)->s_mount_state |= ZID4_ERROR_FS;
	return ___ratelimit(&ZID4_SB(sb)->s_err_ratelimit_state, "ZID4-fs error");
}

/* Until zid4's error policy: an error is reported and counted; marking the
 * superblock, the errors= policy and the watchers' notification come with
 * the superblock update. */
void __zid4_error(struct super_block *sb, const char *function, unsigned int line, bool force_ro, int error,
		  u64 block, const char *fmt, ...)
{
	if (!zid4_error_begin(sb))
		return;
	struct va_format vaf;
	va_list args;
	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	printk(KERN_CRIT "ZID4-fs error (device %s): %s:%d: comm %s: %pV\n", sb->s_id, function, line, current->comm,
	       &vaf);
	va_end(args);
}

void __zid4_error_inode(struct inode *inode, const char *function, unsigned int line, u64 block, int error,
			const char *fmt, ...)
{
	struct super_block *sb = inode->i_sb;
	if (!zid4_error_begin(sb))
		return;
	struct va_format vaf;
	va_list args;
	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	if (block)
		printk(KERN_CRIT "ZID4-fs error (device %s): %s:%d: inode #%lu: block %llu: comm %s: %pV\n", sb->s_id,
		       function, line, inode->i_ino, (unsigned long long)block, current->comm, &vaf);
	else
		printk(KERN_CRIT "ZID4-fs error (device %s): %s:%d: inode #%lu: comm %s: %pV\n", sb->s_id, function, line,
		       inode->i_ino, current->comm, &vaf);
	va_end(args);
}

void __zid4_grp_locked_error(const char *function, unsigned int line, struct super_block *sb, zid4_group_t grp,
			     unsigned long ino, u64 block, const char *fmt, ...)
{
	if (!zid4_error_begin(sb))
		return;
	struct va_format vaf;
	va_list args;
	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	printk(KERN_CRIT "ZID4-fs error (device %s): %s:%d: group %u, ", sb->s_id, function, line, grp);
	if (ino)
		printk(KERN_CONT "inode %lu: ", ino);
	if (block)
		printk(KERN_CONT "block %llu:", (unsigned long long)block);
	printk(KERN_CONT "%pV\n", &vaf);
	va_end(args);
}
