/* The usage figures a mounted zid4 reports: blocks less the metadata
 * overhead, free clusters less those promised to delayed writes, and the
 * root and file-system reserves kept out of what users may take; inside
 * a project's directory, the project's limits. */
#include <korvu/dcache.h>
#include <korvu/fs.h>
#include <korvu/guard.h>
#include <korvu/percpu_counter.h>
#include <korvu/quotaops.h>
#include <korvu/stat.h>
#include <korvu/unaligned.h>

#include "zid4.h"

/* The smaller of two limits where 0 means none. */
static u64 tighter_limit(u64 soft, u64 hard)
{
	if (!soft)
		return hard;
	return hard && hard < soft ? hard : soft;
}

/* A project's directory looks as large as the project may grow: its
 * limits cap the totals and what is left of them caps the free figures.
 * Without a record the figures stay as they are. */
static void statfs_project(struct super_block *sb, kprojid_t projid, struct kstatfs *buf)
{
	struct dquot *dquot = dqget(sb, make_kqid_projid(projid));
	if (IS_ERR_OR_NULL(dquot))
		return;
	{
		Guard<spinlock_t> g(&dquot->dq_dqb_lock);
		const struct mem_dqblk &d = dquot->dq_dqb;
		u64 limit = tighter_limit((u64)d.dqb_bsoftlimit, (u64)d.dqb_bhardlimit) >> sb->s_blocksize_bits;
		if (limit) {
			u64 used = (u64)(d.dqb_curspace + d.dqb_rsvspace) >> sb->s_blocksize_bits;
			u64 left = limit > used ? limit - used : 0;
			buf->f_blocks = min(buf->f_blocks, limit);
			buf->f_bfree = min(buf->f_bfree, left);
			buf->f_bavail = min(buf->f_bavail, left);
		}
		limit = tighter_limit((u64)d.dqb_isoftlimit, (u64)d.dqb_ihardlimit);
		if (limit) {
			u64 left = limit > (u64)d.dqb_curinodes ? limit - (u64)d.dqb_curinodes : 0;
			buf->f_files = min(buf->f_files, limit);
			buf->f_ffree = min(buf->f_ffree, left);
		}
	}
	dqput(dquot);
}

int zid4_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	struct super_block *sb = dentry->d_sb;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_super_block *es = sbi->s_es;
	auto c2b = [sbi](u64 clusters) { return clusters << sbi->s_cluster_bits; };

	u64 overhead = (sbi->s_mount_opt & ZID4_MOUNT_MINIX_DF) ? 0 : sbi->s_overhead;
	buf->f_type = ZID4_SUPER_MAGIC;
	buf->f_bsize = (long)sb->s_blocksize;
	buf->f_blocks = zid4_blocks_count(es) - c2b(overhead);
	s64 free = percpu_counter_sum_positive(&sbi->s_freeclusters_counter);
	s64 dirty = percpu_counter_sum_positive(&sbi->s_dirtyclusters_counter);
	/* Clusters promised to delayed writes are not free to anyone. */
	free = free > dirty ? free - dirty : 0;
	buf->f_bfree = c2b((u64)free);
	u64 reserved = zid4_r_blocks_count(es) + c2b((u64)atomic64_read(&sbi->s_resv_clusters));
	buf->f_bavail = buf->f_bfree > reserved ? buf->f_bfree - reserved : 0;
	buf->f_files = le32_to_cpu(es->s_inodes_count);
	buf->f_ffree = (u64)percpu_counter_sum_positive(&sbi->s_freeinodes_counter);
	buf->f_namelen = ZID4_NAME_LEN;
	u64 fsid = get_unaligned_le64(es->s_uuid) ^ get_unaligned_le64(es->s_uuid + 8);
	buf->f_fsid.val[0] = (int)(u32)fsid;
	buf->f_fsid.val[1] = (int)(u32)(fsid >> 32);
	if (sb_has_quota_limits_enabled(sb, PRJQUOTA) && zid4_test_inode_flag(d_inode(dentry), ZID4_INODE_PROJINHERIT))
		statfs_project(sb, ZID4_I(d_inode(dentry))->i_projid, buf);
	return 0;
}
