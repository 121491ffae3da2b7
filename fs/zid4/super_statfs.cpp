/* The usage figures a mounted zid4 reports: blocks less the metadata
 * overhead, free clusters less those promised to delayed writes, and the
 * root and file-system reserves kept out of what users may take. */
#include <korvu/dcache.h>
#include <korvu/fs.h>
#include <korvu/percpu_counter.h>
#include <korvu/stat.h>
#include <korvu/unaligned.h>

#include "zid4.h"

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
	/* Until zid4's quota support: no project limits narrow the figures. */
	return 0;
}
