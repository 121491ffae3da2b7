/*
 * Multiple-mount protection: a file system on storage several machines
 * reach names one block whose sequence number its holder keeps
 * rewriting. A machine about to mount it writable watches the block for
 * a while, writes its own sequence, watches again, and only then takes
 * it, after which its own update thread keeps the sequence moving.
 */
#include <korvu/blkdev.h>
#include <korvu/buffer_head.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/jiffies.h>
#include <korvu/kthread.h>
#include <korvu/printk.h>
#include <korvu/random.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/string.h>
#include <korvu/timekeeping.h>
#include <korvu/utsname.h>

#include "zid4.h"

// Covers the structure up to the checksum field itself. A change to an earlier field makes the
// stored value stale, which is why write_mmp_block_thawed computes it anew for each write.
static __le32 zid4_mmp_csum(struct super_block *sb, struct mmp_struct *mmp)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	return cpu_to_le32(zid4_chksum(sbi, sbi->s_csum_seed, mmp, offsetof(struct mmp_struct, mmp_checksum)));
}

static bool zid4_mmp_csum_verify(struct super_block *sb, struct mmp_struct *mmp)
{
	return !zid4_metadata_csum_on(sb) || mmp->mmp_checksum == zid4_mmp_csum(sb, mmp);
}

static void zid4_mmp_csum_set(struct super_block *sb, struct mmp_struct *mmp)
{
	if (zid4_metadata_csum_on(sb))
		mmp->mmp_checksum = zid4_mmp_csum(sb, mmp);
}

int write_mmp_block_thawed(struct super_block *sb, struct buffer_head *bh)
{
	zid4_mmp_csum_set(sb, (struct mmp_struct *)bh->b_data);
	lock_buffer(bh);
	bh->b_end_io = end_buffer_write_sync;
	// end_buffer_write_sync drops a reference when the write completes. This one is for it;
	// without it the caller's own reference would be lost.
	get_bh(bh);
	submit_bh(REQ_OP_WRITE | REQ_SYNC | REQ_META | REQ_PRIO, bh);
	wait_on_buffer(bh);
	return buffer_uptodate(bh) ? 0 : -EIO;
}

// Used by the update thread, which runs while the file system may be frozen and then waits here.
// The mount path calls write_mmp_block_thawed directly.
int write_mmp_block(struct super_block *sb, struct buffer_head *bh)
{
	/* Nothing reaches a frozen file system. */
	sb_start_write(sb);
	int err = write_mmp_block_thawed(sb, bh);
	sb_end_write(sb);
	return err;
}

// Reads the block and checks magic and checksum. On failure the buffer is released and *bh set to
// null, so the caller must not use it again; a later brelse of the null pointer does nothing.
int read_mmp_block(struct super_block *sb, struct buffer_head **bh, zid4_fsblk_t mmp_block)
{
	int ret;
	if (*bh) {
		// An up-to-date buffer would not need reading, and a watcher would compare the sequence
		// with its own old copy instead of what another node wrote.
		clear_buffer_uptodate(*bh);
	} else {
		*bh = bdev_getblk(sb->s_bdev, (sector_t)mmp_block, (unsigned int)sb->s_blocksize, GFP_NOFS | __GFP_MOVABLE);
		if (!*bh) {
			ret = -ENOMEM;
			goto warn_exit;
		}
	}
	lock_buffer(*bh);
	ret = zid4_read_bh(*bh, REQ_META | REQ_PRIO, nullptr, false);
	if (ret)
		goto warn_exit;
	{
		auto *mmp = (struct mmp_struct *)(*bh)->b_data;
		if (le32_to_cpu(mmp->mmp_magic) != ZID4_MMP_MAGIC) {
			ret = -EFSCORRUPTED;
			goto warn_exit;
		}
		if (!zid4_mmp_csum_verify(sb, mmp)) {
			ret = -EFSBADCRC;
			goto warn_exit;
		}
	}
	return 0;
warn_exit:
	brelse(*bh);
	*bh = nullptr;
	__zid4_warning(sb, "read_mmp_block", __LINE__, "Error %d while reading MMP block %llu", ret,
		       (unsigned long long)mmp_block);
	return ret;
}

void __dump_mmp_msg(struct super_block *sb, struct mmp_struct *mmp, const char *function, unsigned int line,
		    const char *msg)
{
	__zid4_warning(sb, function, line, "%s", msg);
	__zid4_warning(sb, function, line,
		       "MMP failure info: last update time: %llu, last update node: %.*s, last update device: %.*s",
		       (unsigned long long)le64_to_cpu(mmp->mmp_time), (int)sizeof(mmp->mmp_nodename),
		       (const char *)mmp->mmp_nodename, (int)sizeof(mmp->mmp_bdevname), (const char *)mmp->mmp_bdevname);
}

/* An interruptible sleep of whole seconds; true when a signal cut it short. */
static bool zid4_mmp_sleep(unsigned long seconds)
{
	schedule_timeout_interruptible((long)(seconds * HZ));
	return signal_pending(current);
}

int kmmpd(void *data)
{
	struct super_block *sb = (struct super_block *)data;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_super_block *es = sbi->s_es;
	struct buffer_head *bh = sbi->s_mmp_bh;
	auto *mmp = (struct mmp_struct *)bh->b_data;
	zid4_fsblk_t mmp_block = le64_to_cpu(es->s_mmp_block);
	unsigned int mmp_update_interval = le16_to_cpu(es->s_mmp_update_interval);
	unsigned long mmp_check_interval;
	unsigned long failed_writes = 0;
	u32 seq = 0;
	int retval = 0;

	mmp->mmp_time = cpu_to_le64((u64)ktime_get_real_seconds());
	// No cycle has been timed yet, so twice the update interval is announced to watchers: 5
	// seconds give 10, unless the minimum is larger.
	mmp_check_interval = max(2UL * mmp_update_interval, (unsigned long)ZID4_MMP_MIN_CHECK_INTERVAL);
	mmp->mmp_check_interval = cpu_to_le16((u16)mmp_check_interval);
	memcpy(mmp->mmp_nodename, init_uts_ns.name.nodename, sizeof(mmp->mmp_nodename));

	while (!kthread_should_stop() && !(sbi->s_zid4_flags & ZID4_FLAGS_SHUTDOWN)) {
		if (!ZID4_HAS_INCOMPAT(es, ZID4_FEATURE_INCOMPAT_MMP)) {
			__zid4_warning(sb, "kmmpd", __LINE__, "kmmpd being stopped since MMP feature has been disabled.");
			goto wait_to_exit;
		}
		// Restarts at 1 after the maximum. Watchers test for a change, not for a growing number,
		// so the jump back does no harm.
		seq = seq == ZID4_MMP_SEQ_MAX ? 1 : seq + 1;
		mmp->mmp_seq = cpu_to_le32(seq);
		mmp->mmp_time = cpu_to_le64((u64)ktime_get_real_seconds());
		unsigned long last_update_time = jiffies;
		retval = write_mmp_block(sb, bh);
		/* Report the first failure, then one in sixty. */
		if (retval) {
			if ((failed_writes % 60) == 0)
				__zid4_error(sb, "kmmpd", __LINE__, false, EIO, 0, "Error writing to MMP block");
			failed_writes++;
		}
		unsigned long diff = jiffies - last_update_time;
		// The time spent writing counts towards the interval: with 5 seconds and a write that took
		// 2, the thread sleeps for 3. A slower write leaves no sleep at all.
		if (diff < mmp_update_interval * HZ)
			schedule_timeout_interruptible((long)(mmp_update_interval * HZ - diff));

		diff = jiffies - last_update_time;
		// diff now spans the write and the sleep. Beyond the announced check interval, another
		// node may have watched an unchanged sequence for long enough to take the block.
		if (diff > mmp_check_interval * HZ) {
			struct buffer_head *bh_check = nullptr;
			retval = read_mmp_block(sb, &bh_check, mmp_block);
			if (retval) {
				__zid4_error(sb, "kmmpd", __LINE__, false, -retval, mmp_block, "error reading MMP data: %d",
					     retval);
				goto wait_to_exit;
			}
			auto *mmp_check = (struct mmp_struct *)bh_check->b_data;
			if (mmp->mmp_seq != mmp_check->mmp_seq ||
			    memcmp(mmp->mmp_nodename, mmp_check->mmp_nodename, sizeof(mmp->mmp_nodename))) {
				__dump_mmp_msg(sb, mmp_check, "kmmpd", __LINE__,
					       "Error while updating MMP info. The filesystem seems to have been multiply mounted.");
				__zid4_error(sb, "kmmpd", __LINE__, false, EBUSY, mmp_block, "abort");
				put_bh(bh_check);
				retval = -EBUSY;
				goto wait_to_exit;
			}
			put_bh(bh_check);
		}
		/* The next watcher waits about twice as long as a write takes here. */
		mmp_check_interval = clamp(2UL * diff / HZ, (unsigned long)ZID4_MMP_MIN_CHECK_INTERVAL,
					   (unsigned long)ZID4_MMP_MAX_CHECK_INTERVAL);
		// Reaches the disk with the next write. A cycle of 8 seconds announces 16, as far as the
		// bounds allow.
		mmp->mmp_check_interval = cpu_to_le16((u16)mmp_check_interval);
	}

	/* A clean stop lets the next mounter in without waiting. */
	mmp->mmp_seq = cpu_to_le32(ZID4_MMP_SEQ_CLEAN);
	mmp->mmp_time = cpu_to_le64((u64)ktime_get_real_seconds());
	retval = write_mmp_block(sb, bh);

wait_to_exit:
	// The thread must stay around until it is told to stop, because zid4_stop_mmpd passes its task
	// to kthread_stop, and a task that had already exited might be gone.
	while (!kthread_should_stop()) {
		// The state is set before the second test, so a stop request arriving between the test and
		// schedule() still wakes the thread.
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule();
	}
	set_current_state(TASK_RUNNING);
	return retval;
}

// kthread_stop waits until kmmpd has returned. The thread writes through s_mmp_bh up to its end,
// so the buffer may be released only after that.
void zid4_stop_mmpd(struct zid4_sb_info *sbi)
{
	if (sbi->s_mmp_tsk) {
		kthread_stop(sbi->s_mmp_tsk);
		brelse(sbi->s_mmp_bh);
		sbi->s_mmp_tsk = nullptr;
	}
}

/* The MMP block read again still holds seq; otherwise another node wrote
 * it meanwhile and the mount must not go on (line names the check). */
static int mmp_seq_unchanged(struct super_block *sb, struct buffer_head **bh, zid4_fsblk_t mmp_block, u32 seq,
			     unsigned int line)
{
	int err = read_mmp_block(sb, bh, mmp_block);
	if (err)
		return err;
	struct mmp_struct *mmp = (struct mmp_struct *)(*bh)->b_data;
	if (seq != le32_to_cpu(mmp->mmp_seq)) {
		__dump_mmp_msg(sb, mmp, "zid4_multi_mount_protect", line, "Device is already active on another node.");
		return -EBUSY;
	}
	return 0;
}

// Claims the block for this mount or fails it. On success the buffer reference passes to s_mmp_bh
// and kmmpd is running; on failure the reference is dropped here.
int zid4_multi_mount_protect(struct super_block *sb, zid4_fsblk_t mmp_block)
{
	struct zid4_super_block *es = ZID4_SB(sb)->s_es;
	struct buffer_head *bh = nullptr;
	struct mmp_struct *mmp;
	u32 seq;
	unsigned int mmp_check_interval = le16_to_cpu(es->s_mmp_update_interval);
	unsigned int wait_time = 0;
	int retval;

	if (mmp_block < le32_to_cpu(es->s_first_data_block) || mmp_block >= zid4_blocks_count(es)) {
		__zid4_warning(sb, "zid4_multi_mount_protect", 292, "Invalid MMP block in superblock");
		retval = -EINVAL;
		goto failed;
	}
	retval = read_mmp_block(sb, &bh, mmp_block);
	if (retval)
		goto failed;
	mmp = (struct mmp_struct *)bh->b_data;

	// The watch uses the largest of the superblock's interval, the minimum and the value the last
	// holder recorded, since a slow holder must be watched for longer.
	if (mmp_check_interval < ZID4_MMP_MIN_CHECK_INTERVAL)
		mmp_check_interval = ZID4_MMP_MIN_CHECK_INTERVAL;
	if (le16_to_cpu(mmp->mmp_check_interval) > mmp_check_interval)
		mmp_check_interval = le16_to_cpu(mmp->mmp_check_interval);

	seq = le32_to_cpu(mmp->mmp_seq);
	// No node holds the block, so wait_time stays 0 and the later sleep is skipped too. The new
	// sequence is still written and read back.
	if (seq == ZID4_MMP_SEQ_CLEAN)
		goto skip;
	if (seq == ZID4_MMP_SEQ_FSCK) {
		__dump_mmp_msg(sb, mmp, "zid4_multi_mount_protect", 318, "fsck is running on the filesystem");
		retval = -EBUSY;
		goto failed;
	}

	// Twice the interval plus one second, but at most a minute more than the interval: 5 gives 11,
	// and 100 gives 160 rather than 201. The warning doubles the value because the wait happens
	// twice.
	wait_time = min(mmp_check_interval * 2 + 1, mmp_check_interval + 60);
	if (wait_time > 20)
		__zid4_warning(sb, "zid4_multi_mount_protect", 328, "MMP interval %u higher than expected, please wait.\n",
			       wait_time * 2);
	if (zid4_mmp_sleep(wait_time)) {
		__zid4_warning(sb, "zid4_multi_mount_protect", 332, "MMP startup interrupted, failing mount\n");
		retval = -ETIMEDOUT;
		goto failed;
	}
	retval = mmp_seq_unchanged(sb, &bh, mmp_block, seq, 342);
	if (retval)
		goto failed;
	mmp = (struct mmp_struct *)bh->b_data;

skip:
	/* Below the fsck value, so never one of the two special ones. */
	seq = get_random_u32_below(ZID4_MMP_SEQ_FSCK);
	mmp->mmp_seq = cpu_to_le32(seq);
	if (write_mmp_block_thawed(sb, bh)) {
		retval = -EIO;
		goto failed;
	}
	// Gives a node that watched at the same time a chance to write its own sequence over this one.
	// The read below then finds a foreign value and this mount backs off.
	if (wait_time && zid4_mmp_sleep(wait_time)) {
		__zid4_warning(sb, "zid4_multi_mount_protect", 367, "MMP startup interrupted, failing mount");
		retval = -ETIMEDOUT;
		goto failed;
	}
	retval = mmp_seq_unchanged(sb, &bh, mmp_block, seq, 377);
	if (retval)
		goto failed;
	mmp = (struct mmp_struct *)bh->b_data;

	// The buffer and the device name must be in place before kthread_run, because kmmpd picks up
	// s_mmp_bh as it starts and writes the whole block.
	ZID4_SB(sb)->s_mmp_bh = bh;
	snprintf((char *)mmp->mmp_bdevname, sizeof(mmp->mmp_bdevname), "%pg", bh->b_bdev);
	ZID4_SB(sb)->s_mmp_tsk = kthread_run(kmmpd, sb, "kmmpd-%.*s", (int)sizeof(mmp->mmp_bdevname),
					     (const char *)mmp->mmp_bdevname);
	if (IS_ERR(ZID4_SB(sb)->s_mmp_tsk)) {
		// An error pointer left here would look like a running thread to zid4_stop_mmpd. s_mmp_bh
		// is cleared as well, since the buffer is released below.
		ZID4_SB(sb)->s_mmp_tsk = nullptr;
		ZID4_SB(sb)->s_mmp_bh = nullptr;
		__zid4_warning(sb, "zid4_multi_mount_protect", 397, "Unable to create kmmpd thread for %s.", sb->s_id);
		retval = -ENOMEM;
		goto failed;
	}
	return 0;

failed:
	brelse(bh);
	return retval;
}
