/*
 * Writing zid4's superblock: refreshing its volatile fields (write time,
 * bytes written, the error record) and checksum from memory, committing
 * it to the device, recording errors for the next refresh, the checks and
 * counters of a read-write mount, and the daily error summary.
 *
 * The superblock buffer's lock serialises refreshes with every other
 * writer of the superblock; s_error_lock, taken inside it, guards the
 * in-memory error record.
 */
#include <korvu/blkdev.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/jiffies.h>
#include <korvu/percpu_counter.h>
#include <korvu/printk.h>
#include <korvu/string.h>
#include <korvu/timekeeping.h>

#include "zid4.h"

// Errors and write statistics gather in the in-memory mount record and reach the device in two
// stages. save_error_info notes an error; update_super_work calls zid4_commit_super, which has
// zid4_update_super fold the record into the superblock buffer and then writes that buffer
// synchronously. zid4_setup_super ends in the same commit when mounting for writing, after its
// warnings and counter changes. print_daily_error_info reports the folded errors from the buffer
// through a timer that re-arms itself. The last three functions join or split directory and inode
// counts held as 16-bit halves in a group descriptor.
#define ESHUTDOWN 108
#define ENOKEY 126

// Pairs positive errno values with the one-byte codes stored on disk. An errno without a row is
// stored as ZID4_ERR_UNKNOWN, so add a row for any that must stay distinguishable.
static const struct {
	int err;
	u8 code;
} zid4_err_codes[] = {
	{EIO, ZID4_ERR_EIO},
	{ENOMEM, ZID4_ERR_ENOMEM},
	{EBADMSG, ZID4_ERR_EFSBADCRC},
	{EUCLEAN, ZID4_ERR_EFSCORRUPTED},
	{ENOSPC, ZID4_ERR_ENOSPC},
	{ENOKEY, ZID4_ERR_ENOKEY},
	{EROFS, ZID4_ERR_EROFS},
	{EFBIG, ZID4_ERR_EFBIG},
	{EEXIST, ZID4_ERR_EEXIST},
	{ERANGE, ZID4_ERR_ERANGE},
	{EOVERFLOW, ZID4_ERR_EOVERFLOW},
	{EBUSY, ZID4_ERR_EBUSY},
	{ENOTDIR, ZID4_ERR_ENOTDIR},
	{ENOTEMPTY, ZID4_ERR_ENOTEMPTY},
	{ESHUTDOWN, ZID4_ERR_ESHUTDOWN},
	{EFAULT, ZID4_ERR_EFAULT},
};

// The argument must be positive: -EIO matches no row and would come out as ZID4_ERR_UNKNOWN.
static u8 zid4_errno_to_code(int errno_)
{
	if (!errno_)
		return 0;
	for (const auto &e : zid4_err_codes)
		if (e.err == errno_)
			return e.code;
	return ZID4_ERR_UNKNOWN;
}

// Keeps the low 40 bits of the seconds, so times beyond 32 bits still fit. For t = 4294967301
// (2^32 + 5), lo becomes 5 and hi becomes 1.
static void set_time40(__le32 *lo, __u8 *hi, time64_t t)
{
	*lo = cpu_to_le32((u32)t);
	*hi = (u8)(t >> 32);
}

// The high byte is widened before the shift, because shifting a 32-bit int by 32 is undefined.
static time64_t get_time40(__le32 lo, __u8 hi) { return (time64_t)le32_to_cpu(lo) | ((time64_t)hi << 32); }

static void copy_error_func(__u8 *dst, const char *func)
{
	/* The field holds up to 32 bytes with no terminator when full. */
	memset(dst, 0, 32);
	if (func)
		memcpy(dst, func, strnlen(func, 32));
}

// Touches memory only and takes just a spinlock, leaving the buffer to zid4_update_super. The func
// pointer is stored, not its text, so the string must stay valid until a later refresh copies it.
void save_error_info(struct zid4_sb_info *sbi, int error, u32 ino, u64 block, const char *func, unsigned int line)
{
	// Left at zero, the error would be stored with code 0, which reads as no error.
	if (!error)
		error = EUCLEAN;
	Guard<spinlock_t> g(&sbi->s_error_lock);
	sbi->s_add_error_count++;
	sbi->s_last_error_code = error;
	sbi->s_last_error_line = line;
	sbi->s_last_error_ino = ino;
	sbi->s_last_error_block = block;
	sbi->s_last_error_func = func;
	sbi->s_last_error_time = ktime_get_real_seconds();
	// A zero time marks the first-error slot as empty. Later calls find it filled and change only
	// the last-error fields.
	if (!sbi->s_first_error_time) {
		sbi->s_first_error_code = error;
		sbi->s_first_error_line = line;
		sbi->s_first_error_ino = ino;
		sbi->s_first_error_block = block;
		sbi->s_first_error_func = func;
		sbi->s_first_error_time = sbi->s_last_error_time;
	}
}

// This is the device's running total, not this mount's share, so callers subtract the value saved
// in s_sectors_written_start.
static u64 sectors_written(struct super_block *sb)
{
	struct disk_stats stat = {};
	part_stat_read_all(sb->s_bdev, &stat);
	return stat.sectors[STAT_WRITE];
}

void zid4_update_super(struct super_block *sb)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_super_block *es = sbi->s_es;
	struct buffer_head *sbh = sbi->s_sbh;
	lock_buffer(sbh);
	// A read-only mount keeps the old write time, though the fields below are refreshed all the
	// same.
	if (!(sb->s_flags & SB_RDONLY))
		set_time40(&es->s_wtime, &es->s_wtime_hi, ktime_get_real_seconds());
	// Sectors are 512 bytes, so halving gives kilobytes. With 5000 KB at mount, a start of 1000
	// sectors and 3048 now, the result is 5000 + 2048 / 2 = 6024.
	es->s_kbytes_written =
		cpu_to_le64(sbi->s_kbytes_written + (sectors_written(sb) - sbi->s_sectors_written_start) / 2);
	/* The free counts on disk follow the mount's counters once they exist. */
	if (percpu_counter_initialized(&sbi->s_freeclusters_counter)) {
		// The sum is clamped at zero, since a per-CPU counter can briefly read negative, and
		// widened before the shift so that large counts survive. With s_cluster_bits 4, 2^29 free
		// clusters are 2^33 blocks, stored as lo 0 and hi 2.
		u64 blk = (u64)percpu_counter_sum_positive(&sbi->s_freeclusters_counter) << sbi->s_cluster_bits;
		es->s_free_blocks_count_lo = cpu_to_le32((u32)blk);
		es->s_free_blocks_count_hi = cpu_to_le32((u32)(blk >> 32));
	}
	if (percpu_counter_initialized(&sbi->s_freeinodes_counter))
		es->s_free_inodes_count =
			cpu_to_le32((u32)percpu_counter_sum_positive(&sbi->s_freeinodes_counter));
	{
		Guard<spinlock_t> g(&sbi->s_error_lock);
		if (sbi->s_add_error_count > 0) {
			es->s_state |= cpu_to_le16(ZID4_ERROR_FS);
			// Both halves must be zero before the slot counts as free. An initial error already on
			// disk, perhaps from an earlier mount, is thus kept.
			if (!es->s_first_error_time && !es->s_first_error_time_hi) {
				set_time40(&es->s_first_error_time, &es->s_first_error_time_hi, sbi->s_first_error_time);
				copy_error_func(es->s_first_error_func, sbi->s_first_error_func);
				es->s_first_error_line = cpu_to_le32(sbi->s_first_error_line);
				es->s_first_error_ino = cpu_to_le32(sbi->s_first_error_ino);
				es->s_first_error_block = cpu_to_le64(sbi->s_first_error_block);
				es->s_first_error_errcode = zid4_errno_to_code(sbi->s_first_error_code);
			}
			set_time40(&es->s_last_error_time, &es->s_last_error_time_hi, sbi->s_last_error_time);
			copy_error_func(es->s_last_error_func, sbi->s_last_error_func);
			es->s_last_error_line = cpu_to_le32(sbi->s_last_error_line);
			es->s_last_error_ino = cpu_to_le32(sbi->s_last_error_ino);
			es->s_last_error_block = cpu_to_le64(sbi->s_last_error_block);
			es->s_last_error_errcode = zid4_errno_to_code(sbi->s_last_error_code);
			// This test must come before the count is raised below: the timer is started only when
			// the count leaves zero, and its handler keeps it going afterwards.
			if (!es->s_error_count && sbi->s_err_report.function)
				mod_timer(&sbi->s_err_report, jiffies + 24 * 60 * 60 * HZ);
			// Pending errors are added to the stored total and then zeroed under the same lock, so
			// none is lost or counted twice: 5 stored and 3 pending give 8.
			es->s_error_count = cpu_to_le32(le32_to_cpu(es->s_error_count) + sbi->s_add_error_count);
			sbi->s_add_error_count = 0;
		}
	}
	// The checksum covers the fields changed above, so it has to be set last, while the buffer is
	// still locked.
	zid4_superblock_csum_set(sb);
	unlock_buffer(sbh);
}

int zid4_commit_super(struct super_block *sb)
{
	struct buffer_head *sbh = ZID4_SB(sb)->s_sbh;
	if (!sbh)
		return -EINVAL;
	// The refresh takes and drops the buffer lock itself, so it must run before the lock is taken
	// here.
	zid4_update_super(sb);
	lock_buffer(sbh);
	if (!buffer_mapped(sbh)) {
		unlock_buffer(sbh);
		return -EIO;
	}
	if (buffer_write_io_error(sbh) || !buffer_uptodate(sbh)) {
		/* A previous write failed, or the buffer was dropped: its data
		 * is still the superblock's, so write it again. */
		zid4_msg(sb, KERN_ERR, "previous I/O error to superblock detected");
		clear_buffer_write_io_error(sbh);
		set_buffer_uptodate(sbh);
	}
	// This reference and the buffer lock are both given up by end_buffer_write_sync when the write
	// completes.
	get_bh(sbh);
	clear_buffer_dirty(sbh);
	sbh->b_end_io = end_buffer_write_sync;
	blk_opf_t flags = REQ_SYNC;
	// With barriers on, FUA makes the write complete only once the data is on stable storage.
	if (ZID4_SB(sb)->s_mount_opt & ZID4_MOUNT_BARRIER)
		flags |= REQ_FUA;
	submit_bh(REQ_OP_WRITE | flags, sbh);
	wait_on_buffer(sbh);
	// A failed write also leaves the buffer marked not up to date. Its contents are still the
	// valid superblock, so the flags are restored for later use while the caller gets -EIO.
	if (buffer_write_io_error(sbh)) {
		zid4_msg(sb, KERN_ERR, "I/O error while writing superblock");
		clear_buffer_write_io_error(sbh);
		set_buffer_uptodate(sbh);
		return -EIO;
	}
	return 0;
}

void zid4_update_dynamic_rev(struct super_block *sb)
{
	struct zid4_super_block *es = ZID4_SB(sb)->s_es;
	// Revisions above the old one already carry these fields, so repeated calls change nothing.
	if (le32_to_cpu(es->s_rev_level) > ZID4_GOOD_OLD_REV)
		return;
	zid4_warning(sb, "updating to rev %d because of new feature flag, running fsck is recommended",
		     ZID4_DYNAMIC_REV);
	es->s_first_ino = cpu_to_le32(ZID4_GOOD_OLD_FIRST_INO);
	es->s_inode_size = cpu_to_le16(ZID4_GOOD_OLD_INODE_SIZE);
	es->s_rev_level = cpu_to_le32(ZID4_DYNAMIC_REV);
}

int zid4_setup_super(struct super_block *sb, struct zid4_super_block *es, int read_only)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	int err = 0;
	// An unknown revision skips every change to the superblock; the -EROFS tells the caller to
	// mount read-only.
	if (le32_to_cpu(es->s_rev_level) > ZID4_MAX_SUPP_REV) {
		zid4_msg(sb, KERN_ERR, "revision level too high, forcing read-only mode");
		err = -EROFS;
		goto done;
	}
	if (read_only)
		goto done;
	// At most one warning is printed, the most serious first, and none stops the mount.
	if (!(sbi->s_mount_state & ZID4_VALID_FS))
		zid4_msg(sb, KERN_WARNING, "warning: mounting unchecked fs, running fsck is recommended");
	else if (sbi->s_mount_state & ZID4_ERROR_FS)
		zid4_msg(sb, KERN_WARNING, "warning: mounting fs with errors, running fsck is recommended");
	else if ((s16)le16_to_cpu(es->s_max_mnt_count) > 0 &&
		 le16_to_cpu(es->s_mnt_count) >= le16_to_cpu(es->s_max_mnt_count))
		zid4_msg(sb, KERN_WARNING, "warning: maximal mount count reached, running fsck is recommended");
	else if (le32_to_cpu(es->s_checkinterval) &&
		 get_time40(es->s_lastcheck, es->s_lastcheck_hi) + le32_to_cpu(es->s_checkinterval) <=
			 ktime_get_real_seconds())
		zid4_msg(sb, KERN_WARNING, "warning: checktime reached, running fsck is recommended");
	if (!sbi->s_journal)
		es->s_state &= cpu_to_le16(~ZID4_VALID_FS);
	// Read as signed, 0xffff is -1: it passes neither this test nor the one above, so the
	// mount-count check stays off. Only zero is replaced by the default.
	if (!(s16)le16_to_cpu(es->s_max_mnt_count))
		es->s_max_mnt_count = cpu_to_le16(ZID4_DFL_MAX_MNT_COUNT);
	es->s_mnt_count = cpu_to_le16(le16_to_cpu(es->s_mnt_count) + 1);
	set_time40(&es->s_mtime, &es->s_mtime_hi, ktime_get_real_seconds());
	// Feature flags need the dynamic revision, so it is raised before they are set.
	if (sbi->s_journal) {
		zid4_update_dynamic_rev(sb);
		es->s_feature_incompat |= cpu_to_le32(ZID4_FEATURE_INCOMPAT_RECOVER);
		if (ZID4_HAS_COMPAT(es, ZID4_FEATURE_COMPAT_ORPHAN_FILE)) {
			zid4_update_dynamic_rev(sb);
			es->s_feature_ro_compat |= cpu_to_le32(ZID4_FEATURE_RO_COMPAT_ORPHAN_PRESENT);
		}
	}
	err = zid4_commit_super(sb);
done:
	if (sbi->s_mount_opt & ZID4_MOUNT_DEBUG)
		printk(KERN_INFO "[ZID4 FS bs=%lu, gc=%u, bpg=%lu, ipg=%lu, mo=%04x, mo2=%04x]\n", sb->s_blocksize,
		       sbi->s_groups_count, sbi->s_blocks_per_group, sbi->s_inodes_per_group, sbi->s_mount_opt,
		       sbi->s_mount_opt2);
	return err;
}

/* Writes the superblock after an error was recorded. */
void update_super_work(struct work_struct *work)
{
	struct zid4_sb_info *sbi = container_of(work, struct zid4_sb_info, s_sb_upd_work);
	/* Until zid4's journal glue: the superblock is written directly, as
	 * for a file system without a journal. */
	zid4_commit_super(sbi->s_sb);
	// Sent even if the commit failed, since its result is not checked.
	zid4_notify_error_sysfs(sbi);
}

static void print_error_line(struct super_block *sb, const char *which, __le32 time, __u8 time_hi,
			     const __u8 *func, __le32 line, __le32 ino, __le64 block)
{
	printk(KERN_NOTICE "ZID4-fs (%s): %s error at time %llu: %.*s:%d", sb->s_id, which,
	       (unsigned long long)get_time40(time, time_hi), 32, func, le32_to_cpu(line));
	// Zero is the same in either byte order, so the raw field can be tested without conversion.
	if (ino)
		printk(KERN_CONT ": inode %u", le32_to_cpu(ino));
	if (block)
		printk(KERN_CONT ": block %llu", (unsigned long long)le64_to_cpu(block));
	printk(KERN_CONT "\n");
}

void print_daily_error_info(struct timer_list *t)
{
	struct zid4_sb_info *sbi = container_of(t, struct zid4_sb_info, s_err_report);
	struct super_block *sb = sbi->s_sb;
	struct zid4_super_block *es = sbi->s_es;
	if (es->s_error_count)
		zid4_msg(sb, KERN_NOTICE, "error count since last fsck: %u", le32_to_cpu(es->s_error_count));
	if (es->s_first_error_time)
		print_error_line(sb, "initial", es->s_first_error_time, es->s_first_error_time_hi,
				 es->s_first_error_func, es->s_first_error_line, es->s_first_error_ino,
				 es->s_first_error_block);
	if (es->s_last_error_time)
		print_error_line(sb, "last", es->s_last_error_time, es->s_last_error_time_hi, es->s_last_error_func,
				 es->s_last_error_line, es->s_last_error_ino, es->s_last_error_block);
	// Re-armed whether or not anything was printed, so the summary repeats daily until the timer
	// is deleted.
	mod_timer(&sbi->s_err_report, jiffies + 24 * 60 * 60 * HZ);
}

// The high half is read only when descriptors are large enough to hold it. A count of 70000 is
// stored as lo 4464 and hi 1.
u32 zid4_used_dirs_count(struct super_block *sb, struct zid4_group_desc *bg)
{
	return le16_to_cpu(bg->bg_used_dirs_count_lo) |
	       (ZID4_SB(sb)->s_desc_size >= ZID4_MIN_DESC_SIZE_64BIT ? (u32)le16_to_cpu(bg->bg_used_dirs_count_hi) << 16
								      : 0);
}

void zid4_used_dirs_set(struct super_block *sb, struct zid4_group_desc *bg, u32 count)
{
	bg->bg_used_dirs_count_lo = cpu_to_le16((u16)count);
	if (ZID4_SB(sb)->s_desc_size >= ZID4_MIN_DESC_SIZE_64BIT)
		bg->bg_used_dirs_count_hi = cpu_to_le16((u16)(count >> 16));
}

// With short descriptors only the low 16 bits are stored, as in zid4_used_dirs_set.
void zid4_free_inodes_set(struct super_block *sb, struct zid4_group_desc *bg, u32 count)
{
	bg->bg_free_inodes_count_lo = cpu_to_le16((u16)count);
	if (ZID4_SB(sb)->s_desc_size >= ZID4_MIN_DESC_SIZE_64BIT)
		bg->bg_free_inodes_count_hi = cpu_to_le16((u16)(count >> 16));
}
