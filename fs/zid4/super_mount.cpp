/*
 * Mounting: a block device holding a zid4 file system becomes a live
 * super_block. zid4_fill_super reads and checks the superblock, merges
 * the options, checks geometry and descriptors, loads the journal, gets
 * the root and brings up the counters and the allocator's records, in
 * that order; every failure unwinds what was set up before it, in
 * reverse, and leaves the device's cached buffers invalidated.
 *
 * The mount runs with the super_block locked by the VFS: nothing else
 * sees the file system until zid4_fill_super returns, except the journal
 * thread, which the unwinding stops.
 */
#include <korvu/blkdev.h>
#include <korvu/cred.h>
#include <crypto/hash.h>
#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/fs_context.h>
#include <korvu/jiffies.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/unicode.h>
#include <korvu/user_namespace.h>
#include <korvu/workqueue.h>
#include <korvu/zov2.h>

#include "xattr.h"
#include <korvu/quotaops.h>

#include "zid4.h"

/* One mount line per mount and unmount, at most 64 every 30 s. */
struct ratelimit_state zid4_mount_msg_ratelimit;

/* Steps of the superblock read: the block holding the superblock at the
 * file system's own block size, kept in s_sbh. */
static int zid4_load_super(struct super_block *sb, zid4_fsblk_t *lsb, int silent)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	// The block size of the file system is still unknown, so reading starts with the smallest one
	// the device supports.
	int blocksize = sb_min_blocksize(sb, ZID4_MIN_BLOCK_SIZE);
	if (!blocksize) {
		zid4_msg(sb, KERN_ERR, "unable to set blocksize");
		return -EINVAL;
	}
	// s_sb_block counts units of the minimum block size, so the position is first fixed in bytes.
	// If that unit is 1024, superblock 1 is byte 1024: block 1 at offset 0 with 1024-byte blocks,
	// but block 0 at offset 1024 with 4096-byte blocks.
	u64 byte = sbi->s_sb_block * ZID4_MIN_BLOCK_SIZE;
	zid4_fsblk_t logical_sb_block = byte / (unsigned)blocksize;
	unsigned long offset = (unsigned long)(byte % (unsigned)blocksize);
	struct buffer_head *bh = zid4_sb_bread_unmovable(sb, logical_sb_block);
	if (IS_ERR(bh)) {
		zid4_msg(sb, KERN_ERR, "unable to read superblock");
		return (int)PTR_ERR(bh);
	}
	auto *es = (struct zid4_super_block *)(bh->b_data + offset);
	sbi->s_es = es;
	sb->s_magic = le16_to_cpu(es->s_magic);
	int err = -EINVAL;
	if (sb->s_magic != ZID4_SUPER_MAGIC) {
		if (!silent)
			zid4_msg(sb, KERN_ERR, "VFS: Can't find zid4 filesystem");
		goto out;
	}
	// Both logarithms come from the disk and are used as shift counts, so they are bounded before
	// the shift below.
	if (le32_to_cpu(es->s_log_block_size) > ZID4_MAX_BLOCK_LOG_SIZE - ZID4_MIN_BLOCK_LOG_SIZE) {
		zid4_msg(sb, KERN_ERR, "Invalid log block size: %u", le32_to_cpu(es->s_log_block_size));
		goto out;
	}
	if (le32_to_cpu(es->s_log_cluster_size) > ZID4_MAX_CLUSTER_LOG_SIZE - ZID4_MIN_BLOCK_LOG_SIZE) {
		zid4_msg(sb, KERN_ERR, "Invalid log cluster size: %u", le32_to_cpu(es->s_log_cluster_size));
		goto out;
	}
	blocksize = ZID4_MIN_BLOCK_SIZE << le32_to_cpu(es->s_log_block_size);
	// Buffers of the old size cannot be kept across the change, so the first one is released and
	// s_es cleared before the size is switched. Block number and offset are then worked out anew
	// from the same byte position.
	if (sb->s_blocksize != (unsigned long)blocksize) {
		brelse(bh);
		bh = nullptr;
		sbi->s_es = nullptr;
		if (!sb_set_blocksize(sb, blocksize)) {
			zid4_msg(sb, KERN_ERR, "bad block size %d", blocksize);
			return -EINVAL;
		}
		logical_sb_block = byte / (unsigned)blocksize;
		offset = (unsigned long)(byte % (unsigned)blocksize);
		bh = zid4_sb_bread_unmovable(sb, logical_sb_block);
		if (IS_ERR(bh)) {
			zid4_msg(sb, KERN_ERR, "Can't read superblock on 2nd try");
			return (int)PTR_ERR(bh);
		}
		es = (struct zid4_super_block *)(bh->b_data + offset);
		sbi->s_es = es;
		// The data was read a second time, so the magic number is checked again before it is
		// relied on.
		if (es->s_magic != cpu_to_le16(ZID4_SUPER_MAGIC)) {
			zid4_msg(sb, KERN_ERR, "Magic mismatch, very weird!");
			goto out;
		}
	}
	// The buffer now belongs to sbi and keeps s_es valid for as long as it is held.
	sbi->s_sbh = bh;
	*lsb = logical_sb_block;
	return 0;
out:
	brelse(bh);
	sbi->s_es = nullptr;
	return err;
}

// Runs before other superblock fields are used, because it verifies the superblock's own checksum.
// The driver has to be loaded first, as the verification comes after it here and the seed is
// computed with it.
static int zid4_init_metadata_csum(struct super_block *sb, struct zid4_super_block *es)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	if (zid4_metadata_csum_on(sb) && ZID4_HAS_RO_COMPAT(es, ZID4_FEATURE_RO_COMPAT_GDT_CSUM))
		__zid4_warning(sb, "zid4_init_metadata_csum", 4606,
			       "metadata_csum and uninit_bg are redundant flags; please run fsck.");
	if (zid4_metadata_csum_on(sb) && es->s_checksum_type != ZID4_CRC32C_CHKSUM) {
		zid4_msg(sb, KERN_ERR, "VFS: Found zid4 filesystem with unknown checksum algorithm.");
		return -EINVAL;
	}
	sbi->s_journal_triggers[ZID4_JTR_ORPHAN_FILE].sb = sb;
	sbi->s_journal_triggers[ZID4_JTR_ORPHAN_FILE].tr_triggers.t_frozen = zid4_orphan_file_block_trigger;
	sbi->s_chksum_driver = crypto_alloc_shash("crc32c", 0, 0);
	if (IS_ERR(sbi->s_chksum_driver)) {
		int err = (int)PTR_ERR(sbi->s_chksum_driver);
		// The unwinding frees any non-null driver, so an error pointer must not stay here.
		sbi->s_chksum_driver = nullptr;
		zid4_msg(sb, KERN_ERR, "Cannot load crc32c driver.");
		return err;
	}
	if (!zid4_superblock_csum_verify(sb, es)) {
		zid4_msg(sb, KERN_ERR, "VFS: Found zid4 filesystem with invalid superblock checksum.  Run fsck?");
		return -EBADMSG;
	}
	// A seed stored in the superblock takes precedence; it lets the UUID change without rewriting
	// each checksum. Otherwise the seed is the checksum of the UUID, computed only if a feature
	// needs it.
	if (ZID4_HAS_INCOMPAT(es, ZID4_FEATURE_INCOMPAT_CSUM_SEED))
		sbi->s_csum_seed = le32_to_cpu(es->s_checksum_seed);
	else if (zid4_metadata_csum_on(sb) || ZID4_HAS_INCOMPAT(es, ZID4_FEATURE_INCOMPAT_EA_INODE))
		sbi->s_csum_seed = zid4_chksum(sbi, ~0u, es->s_uuid, sizeof(es->s_uuid));
	return 0;
}

/* The defaults the superblock asks for, before any option. */
static void zid4_set_def_opts(struct super_block *sb, struct zid4_super_block *es)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	u32 def = le32_to_cpu(es->s_default_mount_opts);
	unsigned int opt = ZID4_MOUNT_INIT_INODE_TABLE;
	if (def & ZID4_DEFM_DEBUG)
		opt |= ZID4_MOUNT_DEBUG;
	if (def & ZID4_DEFM_BSDGROUPS)
		opt |= ZID4_MOUNT_GRPID;
	if (def & ZID4_DEFM_UID16)
		opt |= ZID4_MOUNT_NO_UID32;
	opt |= ZID4_MOUNT_XATTR_USER | ZID4_MOUNT_POSIX_ACL;
	if (ZID4_HAS_COMPAT(es, ZID4_FEATURE_COMPAT_FAST_COMMIT))
		sbi->s_mount_opt2 |= ZID4_MOUNT2_JOURNAL_FAST_COMMIT;
	if (zid4_metadata_csum_on(sb))
		opt |= ZID4_MOUNT_JOURNAL_CHECKSUM;
	// If no mode is asked for, the data-mode bits stay clear at this point.
	switch (def & ZID4_DEFM_JMODE) {
	case ZID4_DEFM_JMODE_DATA:
		opt |= ZID4_MOUNT_JOURNAL_DATA;
		break;
	case ZID4_DEFM_JMODE_ORDERED:
		opt |= ZID4_MOUNT_ORDERED_DATA;
		break;
	case ZID4_DEFM_JMODE_WBACK:
		opt |= ZID4_MOUNT_WRITEBACK_DATA;
		break;
	}
	// A value that is not known is treated like the read-only choice.
	switch (le16_to_cpu(es->s_errors)) {
	case ZID4_ERRORS_PANIC:
		opt |= ZID4_MOUNT_ERRORS_PANIC;
		break;
	case ZID4_ERRORS_CONTINUE:
		opt |= ZID4_MOUNT_ERRORS_CONT;
		break;
	default:
		opt |= ZID4_MOUNT_ERRORS_RO;
		break;
	}
	opt |= ZID4_MOUNT_BLOCK_VALIDITY;
	if (def & ZID4_DEFM_DISCARD)
		opt |= ZID4_MOUNT_DISCARD;
	if (!(def & ZID4_DEFM_NOBARRIER))
		opt |= ZID4_MOUNT_BARRIER;
	// Delayed allocation is a default of the zid4 type alone; a mount as zid2 or zid3 does not get
	// it.
	if (!(def & ZID4_DEFM_NODELALLOC) && sb->s_type == &zid4_fs_type)
		opt |= ZID4_MOUNT_DELALLOC;
	if (sb->s_blocksize <= PAGE_SIZE)
		opt |= ZID4_MOUNT_DIOREAD_NOLOCK;
	// Added to the word, not assigned, so bits set earlier survive. The superblock's option string
	// and then the mount's own options are applied later and can override these defaults.
	sbi->s_mount_opt |= opt;
	sbi->s_resuid = make_kuid(&init_user_ns, le16_to_cpu(es->s_def_resuid));
	sbi->s_resgid = make_kgid(&init_user_ns, le16_to_cpu(es->s_def_resgid));
	// Kept in jiffies. zid4_check_nojournal_options compares against this very value to notice a
	// changed commit interval.
	sbi->s_commit_interval = ZID4_DEF_COMMIT_SECONDS * HZ;
	sbi->s_min_batch_time = 0;
	sbi->s_max_batch_time = 15000;
	sbi->s_li_wait_mult = ZID4_DEF_LI_WAIT_MULT;
}

static int zid4_inode_info_init(struct super_block *sb, struct zid4_super_block *es)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	// The first revision has a fixed inode size and first inode; later ones store both, so these
	// need checking.
	if (le32_to_cpu(es->s_rev_level) == ZID4_GOOD_OLD_REV) {
		sbi->s_inode_size = ZID4_GOOD_OLD_INODE_SIZE;
		sbi->s_first_ino = ZID4_GOOD_OLD_FIRST_INO;
	} else {
		sbi->s_inode_size = le16_to_cpu(es->s_inode_size);
		sbi->s_first_ino = (int)le32_to_cpu(es->s_first_ino);
		if (sbi->s_first_ino < ZID4_GOOD_OLD_FIRST_INO) {
			zid4_msg(sb, KERN_ERR, "invalid first ino: %u", sbi->s_first_ino);
			return -EINVAL;
		}
		// A power of two shares no bit with its predecessor: 256 & 255 is 0, while 384 & 383 is
		// 256 and is refused. Together with the upper limit this makes inodes fill a block evenly.
		if (sbi->s_inode_size < ZID4_GOOD_OLD_INODE_SIZE || (sbi->s_inode_size & (sbi->s_inode_size - 1)) ||
		    (unsigned long)sbi->s_inode_size > sb->s_blocksize) {
			zid4_msg(sb, KERN_ERR, "unsupported inode size: %d", sbi->s_inode_size);
			zid4_msg(sb, KERN_ERR, "blocksize: %lu", sb->s_blocksize);
			return -EINVAL;
		}
	}
	// With room for the extra time fields, times have nanosecond steps and reach 0x37FFFFFFF,
	// which is 3 * 2^32 beyond the signed 32-bit limit. Smaller inodes keep whole seconds and stop
	// at 0x7FFFFFFF.
	if (sbi->s_inode_size >= ZID4_GOOD_OLD_INODE_SIZE + 16) {
		sb->s_time_gran = 1;
		sb->s_time_max = 0x37FFFFFFFLL;
	} else {
		sb->s_time_gran = NSEC_PER_SEC;
		sb->s_time_max = 0x7FFFFFFF;
	}
	sb->s_time_min = -0x80000000LL;
	if (sbi->s_inode_size > ZID4_GOOD_OLD_INODE_SIZE) {
		// The extra size becomes the largest of 32 and the two stored values, each of which must
		// fit the room. With 256-byte inodes and an old size of 128 the room is 128: a stored 28
		// leaves 32, a stored 40 raises it to 40, and 200 fails the mount.
		unsigned int room = (unsigned int)sbi->s_inode_size - ZID4_GOOD_OLD_INODE_SIZE;
		sbi->s_want_extra_isize = 32;
		if (ZID4_HAS_RO_COMPAT(es, ZID4_FEATURE_RO_COMPAT_EXTRA_ISIZE)) {
			unsigned int want = le16_to_cpu(es->s_want_extra_isize);
			unsigned int min = le16_to_cpu(es->s_min_extra_isize);
			if (want > room) {
				zid4_msg(sb, KERN_ERR, "bad s_want_extra_isize: %d", want);
				return -EINVAL;
			}
			if (sbi->s_want_extra_isize < want)
				sbi->s_want_extra_isize = want;
			if (min > room) {
				zid4_msg(sb, KERN_ERR, "bad s_min_extra_isize: %d", min);
				return -EINVAL;
			}
			if (sbi->s_want_extra_isize < min)
				sbi->s_want_extra_isize = min;
		}
	}
	return 0;
}

/* The option string kept in the superblock; a string that does not parse
 * is left out with a warning. */
static int parse_apply_sb_mount_options(struct super_block *sb, struct zid4_fs_context *m_ctx)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	if (!sbi->s_es->s_mount_opts[0])
		return 0;
	// The extra zeroed byte ends the copy even when the field on disk is full.
	char *s_mount_opts = (char *)kzalloc(sizeof(sbi->s_es->s_mount_opts) + 1, GFP_KERNEL);
	if (!s_mount_opts)
		return -ENOMEM;
	memcpy(s_mount_opts, sbi->s_es->s_mount_opts, sizeof(sbi->s_es->s_mount_opts));
	// A length equal to the whole field means that it held no terminator. This fails the mount,
	// unlike a string that merely does not parse.
	if (strlen(s_mount_opts) >= sizeof(sbi->s_es->s_mount_opts)) {
		kfree(s_mount_opts);
		return -E2BIG;
	}
	// The parser and the checks expect a context, so a temporary one is built with only the
	// private data and sbi filled in. Nothing in it outlives this function.
	struct fs_context *fc = (struct fs_context *)kzalloc(sizeof(*fc), GFP_KERNEL);
	auto *s_ctx = (struct zid4_fs_context *)kzalloc(sizeof(struct zid4_fs_context), GFP_KERNEL);
	int ret = -ENOMEM;
	if (!fc || !s_ctx)
		goto out_free;
	fc->fs_private = s_ctx;
	fc->s_fs_info = sbi;
	ret = parse_options(fc, s_mount_opts);
	if (ret < 0)
		goto parse_failed;
	ret = zid4_check_opt_consistency(fc, sb);
	if (ret < 0) {
parse_failed:
		zid4_msg(sb, KERN_WARNING, "failed to parse options in superblock: %s", s_mount_opts);
		// A bad string leaves the mount going as if none had been stored; none of its options has
		// been applied at this point.
		ret = 0;
		goto out_free;
	}
	// The journal's device and I/O priority are taken from the mount's own context when the
	// journal is loaded, so they are copied there before s_ctx is freed.
	if (s_ctx->spec & ZID4_SPEC_JOURNAL_DEV)
		m_ctx->journal_devnum = s_ctx->journal_devnum;
	if (s_ctx->spec & ZID4_SPEC_JOURNAL_IOPRIO)
		m_ctx->journal_ioprio = s_ctx->journal_ioprio;
	zid4_apply_options(fc, sb);
	ret = 0;
out_free:
	// Shared by success and failure. Either allocation may have failed, and s_ctx is looked into
	// only if it exists.
	if (s_ctx) {
		for (char *name : s_ctx->s_qf_names)
			kfree(name);
		kfree(s_ctx->dummy_enc_policy);
	}
	kfree(s_ctx);
	kfree(fc);
	kfree(s_mount_opts);
	return ret;
}

/* Case-folding file systems name their encoding in the super block: only
 * UTF-8 of Unicode 12.1.0 exists. */
static int zid4_load_encoding(struct super_block *sb, struct zid4_super_block *es)
{
	const unsigned int version = UNICODE_AGE(12, 1, 0);
	const u16 flags = le16_to_cpu(es->s_encoding_flags);
	struct unicode_map *encoding;

	// Nothing to do without case folding or when a table is already loaded; loading again would
	// lose the reference to the first.
	if (!ZID4_HAS_INCOMPAT(es, ZID4_FEATURE_INCOMPAT_CASEFOLD) || sb->s_encoding)
		return 0;
	if (le16_to_cpu(es->s_encoding) != ZID4_ENC_UTF8_12_1) {
		zid4_msg(sb, KERN_ERR, "Encoding requested by superblock is unknown");
		return -EINVAL;
	}
	encoding = utf8_load(version);
	if (IS_ERR(encoding)) {
		zid4_msg(sb, KERN_ERR,
			 "can't mount with superblock charset: %s-%u.%u.%u not supported by the kernel. flags: 0x%x.",
			 "utf8", 12, 1, 0, flags);
		return -EINVAL;
	}
	zid4_msg(sb, KERN_INFO, "Using encoding defined by superblock: %s-%u.%u.%u with flags 0x%hx", "utf8", 12, 1, 0,
		 flags);
	// The super_block owns the table from here on; the failure path of the mount or zid4_put_super
	// unloads it.
	sb->s_encoding = encoding;
	sb->s_encoding_flags = flags;
	return 0;
}

// Picks the allocation stripe in blocks: the mount option first, then the stored stripe width,
// then the stride. A candidate of zero or larger than a group is passed over for the next one.
static unsigned long zid4_get_stripe_size(struct zid4_sb_info *sbi)
{
	unsigned long stride = le16_to_cpu(sbi->s_es->s_raid_stride);
	unsigned long stripe_width = le32_to_cpu(sbi->s_es->s_raid_stripe_width);
	unsigned long ret;
	if (sbi->s_stripe && sbi->s_stripe <= sbi->s_blocks_per_group)
		ret = sbi->s_stripe;
	else if (stripe_width && stripe_width <= sbi->s_blocks_per_group)
		ret = stripe_width;
	else if (stride && stride <= sbi->s_blocks_per_group)
		ret = stride;
	else
		ret = 0;
	// A stripe of one block aligns nothing, so it counts as none.
	if (ret <= 1)
		ret = 0;
	// Stripes have to begin on cluster borders: with 16 blocks per cluster a stripe of 32 stays,
	// while 24 leaves a remainder of 8 and is switched off with a warning.
	if (ret && sbi->s_cluster_ratio > 1 && ret % sbi->s_cluster_ratio) {
		zid4_msg(sbi->s_sb, KERN_WARNING, "stripe (%lu) is not aligned with cluster size (%u), stripe is disabled",
			 ret, sbi->s_cluster_ratio);
		ret = 0;
	}
	return ret;
}

/* Without a journal, the options that only a journal serves are refused. */
static int zid4_check_nojournal_options(struct super_block *sb)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	if (sbi->s_mount_opt & ZID4_MOUNT_JOURNAL_ASYNC_COMMIT) {
		zid4_msg(sb, KERN_ERR, "can't mount with journal_async_commit, fs mounted w/o journal");
		return -EINVAL;
	}
	if (sbi->s_mount_opt2 & ZID4_MOUNT2_EXPLICIT_JOURNAL_CHECKSUM) {
		zid4_msg(sb, KERN_ERR, "can't mount with journal_checksum, fs mounted w/o journal");
		return -EINVAL;
	}
	// Only a value other than the default can be noticed, so commit= with the default interval
	// passes.
	if (sbi->s_commit_interval != ZID4_DEF_COMMIT_SECONDS * HZ) {
		zid4_msg(sb, KERN_ERR, "can't mount with commit=%lu, fs mounted w/o journal",
			 sbi->s_commit_interval / HZ);
		return -EINVAL;
	}
	// The exclusive or leaves the data-mode bits that the mount's options changed since
	// s_def_mount_opt was saved; a mode that came from the superblock does not count.
	if ((sbi->s_mount_opt ^ sbi->s_def_mount_opt) & ZID4_MOUNT_DATA_FLAGS) {
		zid4_msg(sb, KERN_ERR, "can't mount with data=, fs mounted w/o journal");
		return -EINVAL;
	}
	if (sbi->s_mount_opt & ZID4_MOUNT_DATA_ERR_ABORT) {
		zid4_msg(sb, KERN_ERR, "can't mount with data_err=abort, fs mounted w/o journal");
		return -EINVAL;
	}
	// What remains was switched on by defaults and not asked for by the user, so it is dropped
	// quietly.
	sbi->s_def_mount_opt &= ~ZID4_MOUNT_JOURNAL_CHECKSUM;
	sbi->s_mount_opt &= ~(ZID4_MOUNT_JOURNAL_CHECKSUM | ZID4_MOUNT_DATA_FLAGS);
	sbi->s_mount_opt2 &= ~ZID4_MOUNT2_JOURNAL_FAST_COMMIT;
	sbi->s_journal = nullptr;
	return 0;
}

/* Ten messages of each kind per five seconds. */
static void zid4_init_ratelimits(struct zid4_sb_info *sbi)
{
	struct ratelimit_state rs = RATELIMIT_STATE_INIT(rs, 5 * HZ, 10);
	sbi->s_err_ratelimit_state = sbi->s_warning_ratelimit_state = sbi->s_msg_ratelimit_state = rs;
}

// Gives the word for the mount message. Quota by mount option is looked at before the quota
// feature, and without a journal either one is reported as writeback.
static const char *zid4_quota_mode(struct super_block *sb)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	if (sbi->s_mount_opt & ZID4_MOUNT_QUOTA)
		return sbi->s_journal && zid4_journalled_quota(sb) ? "journalled" : "writeback";
	if (ZID4_HAS_RO_COMPAT(sbi->s_es, ZID4_FEATURE_RO_COMPAT_QUOTA))
		return sbi->s_journal ? "journalled" : "writeback";
	return "none";
}

// The unwinding's counterpart of the journal part of zid4_put_super. It does nothing when no
// journal was loaded, so failed mounts with and without one share the same labels.
static void zid4_destroy_journal_on_unwind(struct zid4_sb_info *sbi)
{
	if (!sbi->s_journal)
		return;
	set_bit(ZID4_MF_JOURNAL_DESTROY, &sbi->s_mount_flags);
	zov2_journal_force_commit(sbi->s_journal);
	flush_work(&sbi->s_sb_upd_work);
	zov2_journal_destroy(sbi->s_journal);
	sbi->s_journal = nullptr;
}

// Does the mount proper on an sbi that zid4_fill_super allocated and will free. Each goto names
// the label that undoes the steps completed so far, and the labels fall through in reverse order.
// A step that is moved or added therefore needs its undo moved or added at the same place below.
static int __zid4_fill_super(struct fs_context *fc, struct super_block *sb)
{
	auto *ctx = (struct zid4_fs_context *)fc->fs_private;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	int silent = fc->sb_flags & SB_SILENT;
	zid4_fsblk_t logical_sb_block = 0;
	zid4_group_t first_not_zeroed = 0;
	bool needs_recovery;
	struct inode *root;
	int err;

	/* Until DAX: no block device here offers direct access. */
	for (char *cp = sb->s_id; (cp = strchr(cp, '/'));)
		*cp = '!';
	// Without an option the primary superblock is used, which is unit 1 as zid4_load_super counts.
	sbi->s_sb_block = (ctx->spec & ZID4_SPEC_s_sb_block) ? ctx->s_sb_block : 1;
	if (!(ctx->spec & ZID4_SPEC_JOURNAL_IOPRIO))
		ctx->journal_ioprio = ZID4_IOPRIO_BE_BASE | 3;
	sbi->s_inode_readahead_blks = 32;
	{
		struct disk_stats stat = {};
		part_stat_read_all(sb->s_bdev, &stat);
		// Remembers how much the device had already written, so that later writes can be told
		// apart as a difference.
		sbi->s_sectors_written_start = stat.sectors[STAT_WRITE];
	}

	// On failure zid4_load_super has dropped its own buffer, so the jump goes past the labels that
	// release s_sbh.
	err = zid4_load_super(sb, &logical_sb_block, silent);
	if (err)
		goto out_fail;
	{
		// es lives in an inner block because C++ forbids a goto past an initialisation in the same
		// scope, and the jump to out_fail above would be one.
		struct zid4_super_block *es = sbi->s_es;
		sbi->s_kbytes_written = le64_to_cpu(es->s_kbytes_written);

		// Comes first so that a superblock with a wrong checksum is turned down before its fields
		// steer anything.
		err = zid4_init_metadata_csum(sb, es);
		if (err)
			goto failed_mount;
		zid4_set_def_opts(sb, es);
		err = zid4_inode_info_init(sb, es);
		if (err)
			goto failed_mount;
		err = parse_apply_sb_mount_options(sb, ctx);
		if (err < 0)
			goto failed_mount;
		// Saved after the superblock's defaults and its option string, but before the mount's own
		// options, so that the difference between the two shows what the user asked for.
		sbi->s_def_mount_opt = sbi->s_mount_opt;
		sbi->s_def_mount_opt2 = sbi->s_mount_opt2;
		// The options are checked as a whole before any is applied, so a refused set leaves sbi
		// unchanged by them.
		err = zid4_check_opt_consistency(fc, sb);
		if (err < 0)
			goto failed_mount;
		zid4_apply_options(fc, sb);

		// A chain in which the first error skips the rest. The order counts: block, group and
		// cluster sizes are settled before the geometry check, and all of it before the
		// descriptors are read.
		err = zid4_load_encoding(sb, es);
		if (!err)
			err = zid4_check_journal_data_mode(sb);
		if (!err)
			err = zid4_check_feature_compatibility(sb, es, silent);
		if (!err)
			err = zid4_block_group_meta_init(sb, silent);
		if (!err)
			err = zid4_hash_info_init(sb);
		if (!err)
			err = zid4_handle_clustersize(sb);
		if (!err)
			err = zid4_check_geometry(sb, es);
		if (err)
			goto failed_mount;

		/* The error-report timer and the superblock-update work were set
		 * up with the record, so that every unwinding may stop them. */
		mutex_init(&sbi->s_error_notify_mutex);

		err = zid4_group_desc_init(sb, es, logical_sb_block, &first_not_zeroed);
		if (err)
			goto failed_mount3;
		for (auto &l : sbi->s_blockgroup_lock->locks)
			spin_lock_init(&l);

		err = zid4_es_register_shrinker(sbi);
		if (err)
			goto failed_mount3;
		sbi->s_stripe = zid4_get_stripe_size(sbi);
		sbi->s_extent_max_zeroout_kb = 32;

		// Installed before the root inode is read, because inodes are allocated through these
		// operations.
		sb->s_op = &zid4_sops;
		sb->s_export_op = &zid4_export_ops;
		sb->s_xattr = zid4_xattr_handlers;
		/* Until zid4's encryption and verity: no operation tables of
		 * theirs are installed. */
		sb->dq_op = &zid4_quota_operations;
		sb->s_qcop = ZID4_HAS_RO_COMPAT(es, ZID4_FEATURE_RO_COMPAT_QUOTA) ? &dquot_quotactl_sysfile_ops
										: &zid4_qctl_operations;
		sb->s_quota_types = 7;
		memcpy(sb->s_uuid, es->s_uuid, sizeof(es->s_uuid));
		sb->s_uuid_len = sizeof(es->s_uuid);
		snprintf(sb->s_sysfs_name, sizeof(sb->s_sysfs_name), "%pg", sb->s_bdev);

		// These lists and locks must be ready before the journal is loaded and the first inode is
		// read.
		INIT_LIST_HEAD(&sbi->s_orphan);
		mutex_init(&sbi->s_orphan_lock);
		spin_lock_init(&sbi->s_bdev_wb_lock);
		for (int q = FC_Q_MAIN; q <= FC_Q_STAGING; q++) {
			INIT_LIST_HEAD(&sbi->s_fc_q[q]);
			INIT_LIST_HEAD(&sbi->s_fc_dentry_q[q]);
		}
		clear_bit(ZID4_MF_FC_INELIGIBLE, &sbi->s_mount_flags);
		sbi->s_fc_ineligible_tid = 0;
		spin_lock_init(&sbi->s_fc_lock);
		memset(&sbi->s_fc_stats, 0, sizeof(sbi->s_fc_stats));
		sb->s_root = nullptr;

		// Three signs of an unclean end: a chain of orphan inodes, a journal that was not emptied,
		// or an orphan file in use. They are noted before the journal is loaded, as its replay may
		// change the superblock.
		needs_recovery = es->s_last_orphan || ZID4_HAS_INCOMPAT(es, ZID4_FEATURE_INCOMPAT_RECOVER) ||
				 ZID4_HAS_RO_COMPAT(es, ZID4_FEATURE_RO_COMPAT_ORPHAN_PRESENT);

		// Only a mount that writes has to guard the device against other hosts, so a read-only one
		// skips this.
		if (ZID4_HAS_INCOMPAT(es, ZID4_FEATURE_INCOMPAT_MMP) && !(sb->s_flags & SB_RDONLY)) {
			err = zid4_multi_mount_protect(sb, le64_to_cpu(es->s_mmp_block));
			if (err)
				goto failed_mount3a;
		}

		if (ZID4_HAS_COMPAT(es, ZID4_FEATURE_COMPAT_HAS_JOURNAL) && !(sbi->s_mount_opt & ZID4_MOUNT_NOLOAD)) {
			err = zid4_load_and_init_journal(sb, es, ctx);
			if (err)
				goto failed_mount3a;
			// On a read-only device the end of recovery could not be recorded, so the step that
			// does it is skipped.
			if (bdev_read_only(sb->s_bdev))
				needs_recovery = false;
		} else if ((sbi->s_mount_opt & ZID4_MOUNT_NOLOAD) && !(sb->s_flags & SB_RDONLY) &&
			   ZID4_HAS_INCOMPAT(es, ZID4_FEATURE_INCOMPAT_RECOVER)) {
			// Writing while the journal still holds changes not replayed could damage the file
			// system, so noload is accepted in this state only for a read-only mount.
			zid4_msg(sb, KERN_ERR, "required journal recovery suppressed and not mounted read-only");
			err = -EINVAL;
			goto failed_mount3a;
		} else {
			err = zid4_check_nojournal_options(sb);
			if (err)
				goto failed_mount3a;
			needs_recovery = false;
		}

		/* Identical attribute blocks and values are shared through these. */
		sbi->s_ea_block_cache = zid4_xattr_create_cache();
		if (!sbi->s_ea_block_cache) {
			zid4_msg(sb, KERN_ERR, "Failed to create ea_block_cache");
			err = -EINVAL;
			goto failed_mount_wq;
		}
		if (ZID4_HAS_INCOMPAT(es, ZID4_FEATURE_INCOMPAT_EA_INODE)) {
			sbi->s_ea_inode_cache = zid4_xattr_create_cache();
			if (!sbi->s_ea_inode_cache) {
				zid4_msg(sb, KERN_ERR, "Failed to create ea_inode_cache");
				err = -EINVAL;
				goto failed_mount_wq;
			}
		}
		// The stored overhead is used only with bigalloc, where the count is costly, and only if
		// it does not exceed the number of blocks. In other cases it is zeroed, which makes
		// zid4_calculate_overhead count it.
		sbi->s_overhead = le32_to_cpu(es->s_overhead_clusters);
		if (sbi->s_overhead > zid4_blocks_count(es) ||
		    !ZID4_HAS_RO_COMPAT(es, ZID4_FEATURE_RO_COMPAT_BIGALLOC))
			sbi->s_overhead = 0;
		if (!sbi->s_overhead && zid4_calculate_overhead(sb)) {
			err = -ENOMEM;
			goto failed_mount_wq;
		}

		// At most one conversion work runs at a time, and WQ_MEM_RECLAIM guarantees a thread for
		// it even when memory is short.
		sbi->rsv_conversion_wq = alloc_workqueue("zid4-rsv-conversion", WQ_MEM_RECLAIM | WQ_UNBOUND, 1);
		if (!sbi->rsv_conversion_wq) {
			printk(KERN_ERR "ZID4-fs: failed to create workqueue\n");
			err = -ENOMEM;
			goto failed_mount4;
		}

		root = __zid4_iget(sb, ZID4_ROOT_INO, ZID4_IGET_SPECIAL, "__zid4_fill_super", 5487);
		if (IS_ERR(root)) {
			zid4_msg(sb, KERN_ERR, "get root inode failed");
			err = (int)PTR_ERR(root);
			goto failed_mount4;
		}
		// A root that is no directory, or has neither blocks nor size, cannot be used. The
		// reference is still held here and must be dropped.
		if (!S_ISDIR(root->i_mode) || !root->i_blocks || !root->i_size) {
			zid4_msg(sb, KERN_ERR, "corrupt root inode, run fsck");
			iput(root);
			err = -EUCLEAN;
			goto failed_mount4;
		}
		// Set before the root dentry is made, since a dentry takes its operations from the
		// super_block when it is allocated.
		generic_set_sb_d_ops(sb);
		sb->s_root = d_make_root(root);
		// d_make_root consumes the inode reference even when it fails, so there is no iput here.
		if (!sb->s_root) {
			zid4_msg(sb, KERN_ERR, "get root dentry failed");
			err = -ENOMEM;
			goto failed_mount4;
		}

		err = zid4_setup_super(sb, es, sb->s_flags & SB_RDONLY);
		// Being able to mount only read-only is no failure: the flag is set and the mount goes on.
		// The later steps look at the flag, not at err.
		if (err == -EROFS) {
			sb->s_flags |= SB_RDONLY;
		} else if (err) {
			goto failed_mount4a;
		}

		if (ZID4_HAS_INCOMPAT(es, ZID4_FEATURE_INCOMPAT_EXTENTS)) {
			// Holds back two percent of the clusters, at most 4096: 100000 clusters reserve 2000,
			// while 1000000 would give 20000 and are cut to 4096.
			u64 clusters = zid4_blocks_count(es) >> sbi->s_cluster_bits;
			atomic64_set(&sbi->s_resv_clusters, clusters / 50 < 4096 ? clusters / 50 : 4096);
		} else {
			atomic64_set(&sbi->s_resv_clusters, 0);
		}

		if (sbi->s_mount_opt & ZID4_MOUNT_BLOCK_VALIDITY) {
			err = zid4_setup_system_zone(sb);
			if (err) {
				zid4_msg(sb, KERN_ERR, "failed to initialize system zone (%d)", err);
				goto failed_mount4a;
			}
		}
		/* Until zid4's fast commits: there is no replay state to clean. */

		if (!(ctx->spec & ZID4_SPEC_MB_OPTIMIZE_SCAN)) {
			// If the mount did not decide, the scan optimisation is on from 16 groups upwards.
			if (sbi->s_groups_count >= 16)
				sbi->s_mount_opt2 |= ZID4_MOUNT2_MB_OPTIMIZE_SCAN;
			else
				sbi->s_mount_opt2 &= ~ZID4_MOUNT2_MB_OPTIMIZE_SCAN;
		}

		err = zid4_percpu_param_init(sbi);
		if (err)
			goto failed_mount5;
		err = zid4_mb_init(sb);
		if (err) {
			zid4_msg(sb, KERN_ERR, "failed to initialize mballoc (%d)", err);
			goto failed_mount6;
		}
		if (sbi->s_journal)
			sbi->s_journal->j_commit_callback = zid4_journal_commit_callback;

		if (ZID4_HAS_INCOMPAT(es, ZID4_FEATURE_INCOMPAT_FLEX_BG)) {
			sbi->s_log_groups_per_flex = es->s_log_groups_per_flex;
			// The value becomes a shift count for 32-bit group numbers, so only 1 to 31 are
			// accepted. Anything else is set to 0, which turns flexible groups off.
			if (sbi->s_log_groups_per_flex >= 1 && sbi->s_log_groups_per_flex <= 31) {
				if (zid4_alloc_flex_bg_array(sb, sbi->s_groups_count)) {
					zid4_msg(sb, KERN_ERR, "unable to initialize flex_bg meta info!");
					err = -ENOMEM;
					goto failed_mount7;
				}
				// Sums the groups into their flexible group, whose record starts zeroed: with a
				// shift of 4, group 37 adds to record 2. The array is read without RCU because
				// nothing else can replace it during the mount.
				for (zid4_group_t i = 0; i < sbi->s_groups_count; i++) {
					struct zid4_group_desc *gdp = zid4_get_group_desc(sb, i, nullptr);
					struct flex_groups *fg =
						sbi->s_flex_groups[i >> sbi->s_log_groups_per_flex];
					atomic_add((int)zid4_free_inodes_count(sb, gdp), &fg->free_inodes);
					atomic64_add(zid4_free_group_clusters(sb, gdp), &fg->free_clusters);
					atomic_add((int)zid4_used_dirs_count(sb, gdp), &fg->used_dirs);
				}
			} else {
				sbi->s_log_groups_per_flex = 0;
			}
		}

		err = zid4_register_li_request(sb, first_not_zeroed);
		if (err)
			goto failed_mount7;
		err = zid4_init_orphan_info(sb);
		if (err)
			goto failed_mount8;
		/* Hidden quota inodes are charged from before orphan clean-up on. */
		if (ZID4_HAS_RO_COMPAT(es, ZID4_FEATURE_RO_COMPAT_QUOTA) && !(sb->s_flags & SB_RDONLY)) {
			err = zid4_enable_quotas(sb);
			if (err)
				goto failed_mount9;
		}
		// Errors the device recorded before this point are taken as seen, so only later ones count
		// as new.
		sbi->s_bdev_wb_err = errseq_sample(&sb->s_bdev->bd_mapping->wb_err);
		// The state bit marks the clean-up for the code it calls and is taken back right
		// afterwards.
		sbi->s_mount_state |= ZID4_ORPHAN_FS;
		zid4_orphan_cleanup(sb, es);
		sbi->s_mount_state &= ~ZID4_ORPHAN_FS;
		// Clean-up may have changed superblock fields, so the checksum is renewed.
		zid4_superblock_csum_set(sb);

		if (needs_recovery) {
			zid4_msg(sb, KERN_INFO, "recovery complete");
			err = zid4_mark_recovery_complete(sb, es);
			if (err)
				goto failed_mount9;
		}

		if ((sbi->s_mount_opt & ZID4_MOUNT_DISCARD) && !bdev_get_queue(sb->s_bdev)->limits.max_discard_sectors)
			zid4_msg(sb, KERN_WARNING,
				 "mounting with \"discard\" option, but the device does not support discard");
		// Errors recorded by earlier mounts are reported first after 300 seconds. Should the mount
		// still fail, the unwinding stops the timer.
		if (es->s_error_count)
			mod_timer(&sbi->s_err_report, jiffies + 300 * HZ);
		// Starts the message limits afresh, so that what the mount itself logged does not use up
		// the allowance of the live file system.
		zid4_init_ratelimits(sbi);
		atomic_set(&sbi->s_warning_count, 0);
		atomic_set(&sbi->s_msg_count, 0);
		// The last step that can fail: user space sees the mount through sysfs only when
		// everything behind it is ready, and the labels below need no matching removal.
		err = zid4_register_sysfs(sb);
		if (err)
			goto failed_mount9;

		if (___ratelimit(&zid4_mount_msg_ratelimit, "ZID4-fs mount")) {
			// These texts complete "with%s", hence the odd first one: it reads "without journal",
			// the others for example "with ordered data mode".
			const char *mode = !sbi->s_journal ? "out journal"
					   : (sbi->s_mount_opt & ZID4_MOUNT_DATA_FLAGS) == ZID4_MOUNT_JOURNAL_DATA
						   ? " journalled data mode"
					   : (sbi->s_mount_opt & ZID4_MOUNT_DATA_FLAGS) == ZID4_MOUNT_ORDERED_DATA
						   ? " ordered data mode"
						   : " writeback data mode";
			zid4_msg(sb, KERN_INFO, "mounted filesystem %pU %s with%s. Quota mode: %s.", sb->s_uuid,
				 (sb->s_flags & SB_RDONLY) ? "ro" : "r/w", mode, zid4_quota_mode(sb));
		}
		/* Until zid4's overhead update: the superblock's overhead field is
		 * left as the image has it. */
		return 0;
	}

// Entered from several steps after the orphan records were set up, so quotas may be on, partly on
// or still off.
failed_mount9:
	dquot_disable(sb, -1, DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
	zid4_release_orphan_info(sb);
failed_mount8:
	zid4_unregister_li_request(sb);
failed_mount7:
	zid4_mb_release(sb);
	// The array is null unless flexible groups were set up. It holds s_flex_groups_allocated
	// records, each freed before the array itself.
	if (sbi->s_flex_groups) {
		for (zid4_group_t i = 0; i < sbi->s_flex_groups_allocated; i++)
			kvfree(sbi->s_flex_groups[i]);
		kvfree(sbi->s_flex_groups);
		sbi->s_flex_groups = nullptr;
	}
failed_mount6:
	zid4_percpu_param_destroy(sbi);
failed_mount5:
	zid4_release_system_zone(sb);
failed_mount4a:
	// Drops the root inode while the journal and the attribute caches still exist.
	dput(sb->s_root);
	// The VFS calls put_super only if there is a root, so clearing it keeps zid4_put_super from
	// running over what is undone here.
	sb->s_root = nullptr;
failed_mount4:
	zid4_msg(sb, KERN_ERR, "mount failed");
	// This label is also reached when creating the workqueue is what failed.
	if (sbi->rsv_conversion_wq)
		destroy_workqueue(sbi->rsv_conversion_wq);
	sbi->rsv_conversion_wq = nullptr;
failed_mount_wq:
	zid4_xattr_destroy_caches(sbi);
	zid4_destroy_journal_on_unwind(sbi);
failed_mount3a:
	zid4_es_unregister_shrinker(sbi);
failed_mount3:
	// Needed again here, because without a journal the helper above returned early and some jumps
	// land directly on this label.
	flush_work(&sbi->s_sb_upd_work);
	zid4_stop_mmpd(sbi);
	timer_delete_sync(&sbi->s_err_report);
	zid4_group_desc_free(sbi);
failed_mount:
	utf8_unload((struct unicode_map *)sb->s_encoding);
	sb->s_encoding = nullptr;
	if (sbi->s_chksum_driver)
		crypto_free_shash(sbi->s_chksum_driver);
	sbi->s_chksum_driver = nullptr;
	brelse(sbi->s_sbh);
	sbi->s_sbh = nullptr;
	// s_es pointed into the buffer just released.
	sbi->s_es = nullptr;
	// Closed here because s_fs_info is about to be cleared, and zid4_kill_sb would no longer find
	// the file.
	if (sbi->s_journal_bdev_file) {
		invalidate_bdev(file_bdev(sbi->s_journal_bdev_file));
		bdev_fput(sbi->s_journal_bdev_file);
		sbi->s_journal_bdev_file = nullptr;
	}
out_fail:
	invalidate_bdev(sb->s_bdev);
	sb->s_fs_info = nullptr;
	return err;
}

// Owns sbi around the whole attempt: it allocates the record, prepares what error handling may
// need from the first read on, and frees it again if the mount fails. On success zid4_put_super
// takes over that duty.
int zid4_fill_super(struct super_block *sb, struct fs_context *fc)
{
	auto *sbi = (struct zid4_sb_info *)kzalloc(sizeof(struct zid4_sb_info), GFP_KERNEL);
	if (!sbi)
		return -ENOMEM;
	sbi->s_blockgroup_lock = (struct blockgroup_lock *)kzalloc(sizeof(struct blockgroup_lock), GFP_KERNEL);
	if (!sbi->s_blockgroup_lock) {
		kfree(sbi);
		return -ENOMEM;
	}
	sb->s_fs_info = sbi;
	sbi->s_sb = sb;
	fc->s_fs_info = sbi;
	spin_lock_init(&sbi->s_error_lock);
	/* Messages of a failing mount are limited as a live mount's are. */
	zid4_init_ratelimits(sbi);
	timer_setup(&sbi->s_err_report, print_daily_error_info, 0);
	INIT_WORK(&sbi->s_sb_upd_work, update_super_work);
	/* Error notifications may come from the first error on. */
	mutex_init(&sbi->s_error_notify_mutex);
	int ret = __zid4_fill_super(fc, sb);
	if (ret < 0) {
		// Quota file names may already have been handed to sbi by the options; the mask has one
		// bit for each quota type and so covers them all.
		zid4_replace_qf_names(sbi, nullptr, (1u << ZID4_MAXQUOTAS) - 1);
		kfree(sbi->s_blockgroup_lock);
		kfree(sbi);
		sb->s_fs_info = nullptr;
		// The context outlives the failed attempt and must not keep a pointer to the freed record.
		fc->s_fs_info = nullptr;
	}
	return ret;
}

// get_tree_bdev opens the device and calls zid4_fill_super only if the device has no live
// super_block yet; otherwise the existing one is shared.
int zid4_get_tree(struct fs_context *fc) { return get_tree_bdev(fc, zid4_fill_super); }
