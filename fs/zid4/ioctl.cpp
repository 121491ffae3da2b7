/*
 * zid4's ioctl commands and file attributes: the inode flags and project
 * id behind lsattr/chattr, the command dispatcher with its argument
 * records and checks (generation, state, label, UUID, journal checkpoint,
 * shutdown, the extent-status report, ...), its 32-bit translation, and
 * the superblock updates the label and UUID commands make on the primary
 * and every backup.
 */
#include <korvu/blkdev.h>
#include <korvu/buffer_head.h>
#include <korvu/capability.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fiemap.h>
#include <korvu/fileattr.h>
#include <korvu/fs.h>
#include <korvu/mount.h>
#include <korvu/pagemap.h>
#include <korvu/printk.h>
#include <korvu/quotaops.h>
#include <korvu/random.h>
#include <korvu/sched.h>
#include <korvu/uaccess.h>
#include <korvu/zov2.h>
#include <uapi/korvu/fsmap.h>

#include "zid4.h"

namespace {

/* The inode flag masks. */
constexpr u32 kFlVisible = 0x725BDFFF, kFlModifiable = 0x624BC0FF;
// An inode that is neither a directory nor a regular file can carry just these two flags;
// mask_flags applies the choice.
constexpr u32 kFlRegMask = 0x0248C0FF, kFlOtherMask = (1u << ZID4_INODE_NODUMP) | (1u << ZID4_INODE_NOATIME);
// A DAX request is refused when the inode already has one of these flags. dax_compatible takes the
// inline-data bit out of the set for directories.
constexpr u32 kFlDaxCut = 0x10104800;

/* The state report bits. */
constexpr u32 kStateExtPrecached = 1, kStateNew = 2, kStateNewEntry = 4, kStateDaAllocClose = 8;

/* Checkpoint request bits. */
constexpr u32 kCheckpointDiscard = 1, kCheckpointZeroout = 2, kCheckpointDryRun = 4;

/* Commands (32-bit ioctl numbers). */
enum : unsigned int {
	kMigrate = 0x00006609,
	kAllocDaBlocks = 0x0000660C,
	kSwapBoot = 0x00006611,
	kPrecacheExtents = 0x00006612,
	kClearEsCache = 0x00006628,
	kGetState = 0x40046629,
	kCheckpoint = 0x4004662B,
	kSetVersion = 0x40086604,
	kSetVersionOld = 0x40087602,
	kGroupExtend = 0x40086607,
	kResizeFs = 0x40086610,
	kSetFsUuid = 0x4008662C,
	kGetEncryptionPolicy = 0x400C6615,
	kGetEncryptionPwsalt = 0x40106614,
	kGroupAdd = 0x40286608,
	kEnableVerity = 0x40806685,
	kSetLabel = 0x41009432,
	kShutdown = 0x8004587D,
	kGetVersion = 0x80086603,
	kGetVersionOld = 0x80087601,
	kGetFsUuid = 0x8008662C,
	kSetEncryptionPolicy = 0x800C6613,
	kGetEncryptionNonce = 0x8010661B,
	kGetLabel = 0x81009431,
	kMeasureVerity = 0xC0046686,
	kGetEncryptionPolicyEx = 0xC0096616,
	kFitrim = 0xC0185879,
	kGetEsCache = 0xC020662A,
	kMoveExt = 0xC028660F,
	kReadVerityMetadata = 0xC0286687,
	kRemoveEncryptionKey = 0xC0406618,
	kRemoveEncryptionKeyAllUsers = 0xC0406619,
	kAddEncryptionKey = 0xC0506617,
	kGetEncryptionKeyStatus = 0xC080661A,
	/* The 32-bit forms that differ. */
	kGetVersion32 = 0x80046603,
	kSetVersion32 = 0x40046604,
	kGroupExtend32 = 0x40046607,
	kGetVersionOld32 = 0x80047601,
	kSetVersionOld32 = 0x40047602,
	kGetRsvSz32 = 0x80046605,
	kSetRsvSz32 = 0x40046606,
	kGroupAdd32 = 0x40246608,
	kGetRsvSz = 0x80086605,
	kSetRsvSz = 0x40086606,
};

/* The UUID request's header; 16 bytes follow. */
struct fsuuid {
	// Zero in a get request asks for the length alone. A get otherwise accepts 16 or more, while a
	// set needs exactly 16.
	u32 fsu_len;
	// Must be zero wherever the identifier itself is copied, in or out.
	u32 fsu_flags;
};

bool has_project(struct super_block *sb)
{
	return ZID4_HAS_RO_COMPAT(ZID4_SB(sb)->s_es, ZID4_FEATURE_RO_COMPAT_PROJECT);
}

/* The flags an inode of this type may carry. */
u32 mask_flags(umode_t mode, u32 flags)
{
	// The caller compares the result with its input, so a bit lost here means the flag does not
	// fit the inode's type.
	if (S_ISDIR(mode))
		return flags;
	if (S_ISREG(mode))
		return flags & kFlRegMask;
	return flags & kFlOtherMask;
}

// Decides whether the new flags may include DAX. A request without DAX passes at once. Otherwise
// the conflicts are looked up in the old flags, that is, in what the inode already is, and not in
// what the same request is adding.
bool dax_compatible(struct inode *inode, u32 oldflags, u32 flags)
{
	u32 cut = kFlDaxCut;
	if (S_ISDIR(inode->i_mode))
		cut &= ~(1u << ZID4_INODE_INLINE_DATA);
	if (!(flags & (1u << ZID4_INODE_DAX)))
		return true;
	if (oldflags & cut)
		return false;
	if (zid4_test_inode_state(inode, ZID4_STATE_VERITY_IN_PROGRESS))
		return false;
	return true;
}

// Applies a whole new set of flags. All refusals that depend on the old and new sets come first,
// then the ordinary bits change in one small transaction, and the data-journalling flag is
// converted after that transaction has been stopped. The caller has already cut the set down to
// modifiable bits that suit the inode's type.
int zid4_ioctl_setflags(struct inode *inode, unsigned int flags)
{
	struct zid4_inode_info *ei = ZID4_I(inode);
	struct super_block *sb = inode->i_sb;
	// A snapshot, because the loop below rewrites i_flags and the tests after the transaction
	// still need to know what changed.
	const unsigned int oldflags = (unsigned int)ei->i_flags;
	/* A quota file keeps its flags. */
	if ((inode->i_flags & S_NOQUOTA) && !zid4_test_inode_flag(inode, ZID4_INODE_EA_INODE))
		return -EPERM;
	const unsigned int jflag = 1u << ZID4_INODE_JOURNAL_DATA;
	// The XOR makes this apply to turning the flag off as well as on; a request that leaves it as
	// it was needs no capability.
	if ((flags ^ oldflags) & jflag && !capable(CAP_SYS_RESOURCE))
		return -EPERM;
	if (!dax_compatible(inode, oldflags, flags))
		return -EOPNOTSUPP;
	// The reverse of the check above: data journalling may not be requested on an inode that
	// already has DAX set.
	if ((flags & jflag) && (oldflags & (1u << ZID4_INODE_DAX)))
		return -EOPNOTSUPP;
	// Switching in either direction requires an empty directory, so no entry exists that was
	// stored under the other naming rule.
	if ((flags ^ oldflags) & (1u << ZID4_INODE_CASEFOLD)) {
		if (!ZID4_HAS_INCOMPAT(ZID4_SB(sb)->s_es, ZID4_FEATURE_INCOMPAT_CASEFOLD))
			return -EOPNOTSUPP;
		if (!S_ISDIR(inode->i_mode))
			return -ENOTDIR;
		if (!zid4_empty_dir(inode))
			return -ENOTEMPTY;
	}
	const unsigned int immutable = 1u << ZID4_INODE_IMMUTABLE;
	/* Nothing may be written once immutable: flush what is dirty. */
	if (S_ISREG(inode->i_mode) && !IS_IMMUTABLE(inode) && (flags & immutable)) {
		// Direct writes in flight are waited for before the page cache is written, so neither kind
		// is left to finish after the flag is set. A file that is already immutable skips this
		// step.
		inode_dio_wait(inode);
		int err = filemap_write_and_wait(inode->i_mapping);
		if (err)
			return err;
	}
	// One credit is enough because the inode's own table block is the one thing this transaction
	// changes.
	handle_t *handle = __zid4_journal_start_sb(inode, sb, __LINE__, ZID4_HT_INODE, 1, 0, 0);
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	// For a synchronous inode this makes stopping the handle wait for the commit, so the new flags
	// are on disk on return. Without a journal there is no real handle to mark.
	if (IS_SYNC(inode) && zid4_handle_valid(handle))
		handle->h_sync = 1;
	struct zid4_iloc iloc;
	int err = zid4_reserve_inode_write(handle, inode, &iloc);
	if (err)
		goto flags_err;
	{
		const unsigned int dax = 1u << ZID4_INODE_DAX;
		// An inode in memory cannot switch its DAX mode in place. Marking it uncached lets it be
		// dropped and read again with the new flag. When a mount option forces DAX on or off, the
		// flag decides nothing and the step is skipped.
		if (!S_ISDIR(inode->i_mode) && ((flags ^ oldflags) & dax) &&
		    !(ZID4_SB(sb)->s_mount_opt2 & ZID4_MOUNT2_DAX_NEVER) && !(ZID4_SB(sb)->s_mount_opt & ZID4_MOUNT_DAX_ALWAYS))
			d_mark_dontcache(inode);
		// The index and the mask move together through all 32 bits. Bit 7 (0x80) is in
		// kFlModifiable, so it follows the request; bit 8 (0x100) is not, so the inode keeps the
		// value it had.
		for (unsigned int i = 0, mask = 1; i < 32; i++, mask <<= 1) {
			if (!(mask & kFlModifiable))
				continue;
			/* These two change through their own conversions. */
			if (mask == jflag || mask == (1u << ZID4_INODE_EXTENTS))
				continue;
			if (mask & flags)
				zid4_set_inode_flag(inode, (int)i);
			else
				zid4_clear_inode_flag(inode, (int)i);
		}
		// Called after the loop, when the set of bits is complete; a call inside it would work
		// from a half-changed set.
		zid4_set_inode_flags(inode, false);
		inode_set_ctime_current(inode);
		inode_maybe_inc_iversion(inode, true);
		err = zid4_mark_iloc_dirty(handle, inode, &iloc);
	}
// Success and a failed reservation both come through here, since the handle has to be stopped
// either way before any return.
flags_err:
	__zid4_journal_stop(__func__, __LINE__, handle);
	if (err)
		return err;
	// This runs outside the transaction above, and the other flags are stored by now. An inode
	// still using DAX in memory is refused as busy, even if its DAX flag has just been cleared.
	if ((jflag & (oldflags ^ flags))) {
		if (inode->i_flags & S_DAX)
			return -EBUSY;
		err = zid4_change_inode_journal_flag(inode, flags & jflag ? 1 : 0);
		if (err)
			return err;
	}
	if ((1u << ZID4_INODE_EXTENTS) & (oldflags ^ flags)) {
		/* Until zid4's extent migration: a file keeps its mapping
		 * kind. */
		return -EOPNOTSUPP;
	}
	return 0;
}

// Moves an inode to another project. Cheap refusals and the no-change case come first, then room
// for the id is made in the inode, and finally one transaction moves the quota charge and stores
// the id, in that order.
int zid4_ioctl_setproject(struct inode *inode, u32 projid)
{
	struct super_block *sb = inode->i_sb;
	// zid4_fileattr_set passes a project id on every call, so id 0 has to succeed on a file system
	// without projects or plain flag changes would fail there.
	if (!has_project(sb))
		return projid != 0 ? -EOPNOTSUPP : 0;
	// Inodes of the original size have no extra part, so there is nowhere to keep the id.
	if (ZID4_SB(sb)->s_inode_size <= ZID4_GOOD_OLD_INODE_SIZE)
		return -EOPNOTSUPP;
	kprojid_t kprojid = make_kprojid(&init_user_ns, (projid_t)projid);
	// An unchanged id ends here, ahead of the quota-file test, so changing other attributes does
	// not trip over that refusal.
	if (projid_eq(kprojid, ZID4_I(inode)->i_projid))
		return 0;
	if ((inode->i_flags & S_NOQUOTA))
		return -EPERM;
	// The inode's present quota records must be attached before usage can be moved away from them.
	// This is done before the handle below is started.
	int err = dquot_initialize(inode);
	if (err)
		return err;
	/* The project id lives in the extra part: make sure it reaches it. */
	if (ZID4_I(inode)->i_extra_isize < 32) {
		struct zid4_iloc iloc;
		err = zid4_get_inode_loc(inode, &iloc);
		if (err)
			return err;
		// Growth is to the size the mount wants, not just to the 32 bytes tested for, and it is
		// finished before the main transaction opens.
		err = zid4_expand_extra_isize(inode, ZID4_SB(sb)->s_want_extra_isize, &iloc);
		if (err)
			return err;
	}
	/* The new project's record may have to be made in the quota file. */
	const int credits = zid4_quota_in_use(sb) ? ZID4_QUOTA_INIT_BLOCKS(sb) + 12 : 3;
	handle_t *handle = __zid4_journal_start_sb(inode, sb, __LINE__, 6, credits, 0, 0);
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	struct zid4_iloc iloc;
	err = zid4_reserve_inode_write(handle, inode, &iloc);
	if (!err) {
		/* The inode's usage moves to the new project first: a refusal
		 * leaves the old id in place. */
		struct dquot *transfer_to[MAXQUOTAS] = {};
		// Just the project slot is filled. The user and group slots stay null, which leaves those
		// charges where they are.
		transfer_to[PRJQUOTA] = dqget(sb, make_kqid_projid(kprojid));
		// An error pointer means there is no project record to charge. The transfer is then
		// skipped and the id still changes below.
		if (!IS_ERR(transfer_to[PRJQUOTA])) {
			// Holds the inode's extended attributes steady while its usage is being moved.
			down_read(&ZID4_I(inode)->xattr_sem);
			err = __dquot_transfer(inode, transfer_to);
			up_read(&ZID4_I(inode)->xattr_sem);
			// Drops the reference taken by dqget; the inode keeps its own on the record it is now
			// charged to.
			dqput(transfer_to[PRJQUOTA]);
			if (err) {
				// The reserved inode block is still passed on, with i_projid untouched, and the
				// handle is stopped before the refusal is returned.
				zid4_mark_iloc_dirty(handle, inode, &iloc);
				__zid4_journal_stop(__func__, __LINE__, handle);
				return err;
			}
		}
	}
	if (!err) {
		ZID4_I(inode)->i_projid = kprojid;
		inode_set_ctime_current(inode);
		inode_maybe_inc_iversion(inode, true);
		err = zid4_mark_iloc_dirty(handle, inode, &iloc);
	}
	// Stopping the handle can fail too, but an earlier error is the one reported.
	int rc = __zid4_journal_stop(__func__, __LINE__, handle);
	return err ? err : rc;
}

} // namespace

// Reports the flags users may see. Regular files never show the project-inherit bit, and without
// the project feature fsx_projid is left as the caller had it.
int zid4_fileattr_get(struct dentry *dentry, struct fileattr *fa)
{
	struct inode *inode = d_inode(dentry);
	u32 flags = (u32)ZID4_I(inode)->i_flags & kFlVisible;
	if (S_ISREG(inode->i_mode))
		flags &= ~(1u << ZID4_INODE_PROJINHERIT);
	fileattr_fill_flags(fa, flags);
	if (has_project(inode->i_sb))
		fa->fsx_projid = from_kprojid(&init_user_ns, ZID4_I(inode)->i_projid);
	return 0;
}

// Checks a request in three stages (visible, modifiable, fit for the inode's type), then applies
// flags and project id in separate transactions. If the project step fails, the flag changes
// remain.
int zid4_fileattr_set(struct mnt_idmap *idmap, struct dentry *dentry, struct fileattr *fa)
{
	(void)idmap;
	struct inode *inode = d_inode(dentry);
	u32 flags = fa->flags;
	// An unknown bit is an error, while a visible but fixed bit is silently dropped by the next
	// mask. So 0x2000 is refused, but 0x100 passes here and is then ignored, which lets a caller
	// send back what it read.
	if (flags & ~kFlVisible)
		return -EOPNOTSUPP;
	flags &= kFlModifiable;
	if (mask_flags(inode->i_mode, flags) != flags)
		return -EOPNOTSUPP;
	/* An immutable inode that stays so changes nothing else. */
	if (IS_IMMUTABLE(inode) && (flags & (1u << ZID4_INODE_IMMUTABLE))) {
		// Keeping the immutable flag is allowed only if the modifiable flags and the project id
		// both match the present ones. A request that clears the flag skips this test and may
		// change other things too.
		if (flags != ((u32)ZID4_I(inode)->i_flags & kFlModifiable) ||
		    (has_project(inode->i_sb) &&
		     fa->fsx_projid != from_kprojid(&init_user_ns, ZID4_I(inode)->i_projid)))
			return -EPERM;
	}
	int err = zid4_ioctl_setflags(inode, flags);
	if (err)
		return err;
	return zid4_ioctl_setproject(inode, fa->fsx_projid);
}

/* --- superblock updates --- */

void zid4_sb_setlabel(struct zid4_super_block *es, const void *arg)
{
	// Copies the full field whatever the text length, so the argument must be at least that long
	// and already padded with zeros.
	memcpy(es->s_volume_name, arg, sizeof(es->s_volume_name));
}

void zid4_sb_setuuid(struct zid4_super_block *es, const void *arg)
{
	memcpy(es->s_uuid, arg, sizeof(es->s_uuid));
}

namespace {

void set_overhead(struct zid4_super_block *es, const void *arg)
{
	// The argument has to point to a u64, as zid4_update_overhead passes; the value is narrowed to
	// the 32-bit little-endian disk field.
	es->s_overhead_clusters = cpu_to_le32((u32) * (const u64 *)arg);
}

// Changes the superblock the mount is using. Journal write access comes before the edit, the edit
// and its checksum happen under the buffer lock, and the block is then both journalled and written
// out at once. A failure at any step is logged and returned.
int update_primary_sb(struct super_block *sb, handle_t *handle, zid4_update_sb_callback func, const void *arg)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct buffer_head *bh = sbi->s_sbh;
	int err = __zid4_journal_get_write_access("zid4_update_primary_sb", 67, handle, sb, bh, ZID4_JTR_NONE);
	if (err)
		goto out;
	// ioctl_getlabel and ioctl_getuuid copy under this same lock, so they see the old field or the
	// new one and never a mixture. The checksum is also renewed before the lock is released.
	lock_buffer(bh);
	func(sbi->s_es, arg);
	zid4_superblock_csum_set(sb);
	unlock_buffer(bh);
	// An earlier failed write leaves the buffer flagged although its memory copy is the current
	// one. The flags are reset so that this update can be written.
	if (buffer_write_io_error(bh) || !buffer_uptodate(bh)) {
		zid4_msg(sb, KERN_ERR, "previous I/O error to superblock detected");
		clear_buffer_write_io_error(bh);
		set_buffer_uptodate(bh);
	}
	err = __zid4_handle_dirty_metadata("zid4_update_primary_sb", 85, handle, nullptr, bh);
	if (err)
		goto out;
	// Written now rather than left to the journal's own write-back, so an I/O error reaches the
	// caller.
	err = sync_dirty_buffer(bh);
out:
	if (err) {
		__zid4_std_error(sb, "zid4_update_primary_sb", 90, err);
		zid4_msg(sb, KERN_ERR, "Failed to update primary superblock");
	}
	return err;
}

// Applies the same edit to the copy in one group. A null handle means the block is updated without
// the journal. A group with no copy returns 0, and a damaged copy returns -EFSBADCRC, which the
// caller treats as something to skip.
int update_backup_sb(struct super_block *sb, handle_t *handle, zid4_group_t grp, zid4_update_sb_callback func,
		     const void *arg)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	const unsigned long bs = sb->s_blocksize;
	sector_t block;
	unsigned long offset = 0;
	if (!zid4_bg_has_super(sb, grp))
		return 0;
	if (grp == 0) {
		// The first superblock sits 1024 bytes into the device. With 4096-byte blocks that is
		// block 0, offset 1024; with 1024-byte blocks it is block 1, offset 0.
		block = 1024 / bs;
		offset = 1024 % bs;
	} else {
		// Other groups hold the copy at the start of their first block. With 1024-byte blocks,
		// 8192 blocks per group and first data block 1, group 1 has its copy in block 8193.
		block = (sector_t)grp * sbi->s_blocks_per_group + le32_to_cpu(sbi->s_es->s_first_data_block);
	}
	struct buffer_head *bh = zid4_sb_bread(sb, block, 0);
	if (IS_ERR(bh))
		return (int)PTR_ERR(bh);
	int err = 0;
	if (handle) {
		err = __zid4_journal_get_write_access("zid4_update_backup_sb", 136, handle, sb, bh, ZID4_JTR_NONE);
		if (err)
			goto out_bh;
	}
	{
		auto *es = (struct zid4_super_block *)(bh->b_data + offset);
		lock_buffer(bh);
		// The old checksum is verified before the edit. Otherwise the new one would give a damaged
		// copy the look of a good one.
		if (zid4_metadata_csum_on(sb) && es->s_checksum != cpu_to_le32(zid4_superblock_csum(sb, es))) {
			zid4_msg(sb, KERN_ERR, "Invalid checksum for backup superblock %llu", (unsigned long long)block);
			unlock_buffer(bh);
			err = -EFSBADCRC;
			goto out_bh;
		}
		func(es, arg);
		// Must follow the edit and stay under the same lock, so the block cannot be written with a
		// checksum for the old contents.
		if (zid4_metadata_csum_on(sb))
			es->s_checksum = cpu_to_le32(zid4_superblock_csum(sb, es));
		set_buffer_uptodate(bh);
		unlock_buffer(bh);
	}
	if (handle) {
		err = __zid4_handle_dirty_metadata("zid4_update_backup_sb", 159, handle, nullptr, bh);
		if (err)
			goto out_bh;
	} else {
		mark_buffer_dirty(bh);
	}
	err = sync_dirty_buffer(bh);
out_bh:
	brelse(bh);
	// A bad checksum in a backup has been logged already and is not raised as a file system error;
	// other failures are.
	if (err && err != -EFSBADCRC)
		__zid4_std_error(sb, "zid4_update_backup_sb", 170, err);
	return err;
}

} // namespace

// Runs one edit over every superblock: the primary first, then each backup. The resizing flag
// serves as the lock for the whole run. Journalling covers the primary and the first two backups;
// later ones are written directly. The callback is run once per copy and must therefore give the
// same result each time.
int zid4_update_superblocks_fn(struct super_block *sb, zid4_update_sb_callback func, const void *arg)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	// fetch_or returns the previous flags, so testing and claiming are one atomic step. A caller
	// that finds the bit already set leaves without clearing it, as it belongs to someone else.
	if (__atomic_fetch_or(&sbi->s_zid4_flags, (unsigned)ZID4_FLAGS_RESIZING, __ATOMIC_ACQ_REL) & ZID4_FLAGS_RESIZING) {
		zid4_msg(sb, KERN_ERR, "Can't modify superblock whileperforming online resize");
		return -EBUSY;
	}
	int err = 0, written = 0;
	// The group whose superblock is mounted, not necessarily group 0. Mounted from block 32768
	// with 32768 blocks per group and first data block 0, this gives 1, and group 0 is then
	// updated like any backup.
	const zid4_group_t primary = (zid4_group_t)((sbi->s_sbh->b_blocknr - le32_to_cpu(sbi->s_es->s_first_data_block)) /
						    sbi->s_blocks_per_group);
	// Three credits: one for the primary and two for the backups written before the handle is
	// stopped.
	handle_t *handle = __zid4_journal_start_sb(nullptr, sb, 211, 0, 3, 0, 0);
	if (IS_ERR(handle)) {
		err = (int)PTR_ERR(handle);
		// Cleared so the exit path does not try to stop an error pointer.
		handle = nullptr;
		goto out;
	}
	err = update_primary_sb(sb, handle, func, arg);
	if (err)
		goto out;
	for (zid4_group_t grp = 0; grp < sbi->s_groups_count; grp++) {
		if (grp == primary || !zid4_bg_has_super(sb, grp))
			continue;
		err = update_backup_sb(sb, handle, grp, func, arg);
		// A damaged backup does not stop the others from being updated.
		if (err == -EFSBADCRC)
			err = 0;
		if (err)
			goto out;
		/* The rest go out without the journal. */
		if (handle && ++written == 2) {
			__zid4_journal_stop("zid4_update_superblocks_fn", 256, handle);
			// From here on update_backup_sb gets a null handle and takes its path without the
			// journal.
			handle = nullptr;
		}
	}
out:
	if (handle)
		__zid4_journal_stop("zid4_update_superblocks_fn", 267, handle);
	// Every path that claimed the flag ends here; a return that missed this line would block later
	// updates with -EBUSY.
	__atomic_fetch_and(&sbi->s_zid4_flags, ~(unsigned)ZID4_FLAGS_RESIZING, __ATOMIC_ACQ_REL);
	return err;
}

int zid4_update_overhead(struct super_block *sb, bool force)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	if (sb->s_flags & SB_RDONLY)
		return 0;
	// Without force, the disk is touched only for a known, non-zero overhead that differs from the
	// stored one. A read-only mount writes nothing even with force.
	if (!force && (!sbi->s_overhead || sbi->s_overhead == le32_to_cpu(sbi->s_es->s_overhead_clusters)))
		return 0;
	const u64 overhead = sbi->s_overhead;
	return zid4_update_superblocks_fn(sb, set_overhead, &overhead);
}

// Rebuilds the inode's checksum seed by chaining the file system seed, the inode number and the
// generation. It must run again after each change of i_generation, or the seed would belong to the
// old one.
void zid4_reset_inode_seed(struct inode *inode)
{
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	if (!zid4_metadata_csum_on(inode->i_sb))
		return;
	if (WARN_ON_ONCE(!sbi->s_chksum_driver))
		return;
	// Fixed to little-endian so that the seed is the same on machines of either byte order.
	__le32 inum = cpu_to_le32((u32)inode->i_ino);
	__le32 gen = cpu_to_le32(inode->i_generation);
	u32 csum = zid4_chksum(sbi, sbi->s_csum_seed, &inum, sizeof(inum));
	ZID4_I(inode)->i_csum_seed = zid4_chksum(sbi, csum, &gen, sizeof(gen));
}

// Exchanges the block map and what goes with it: times, version, sizes and the mapping flags.
// Calling it a second time puts these fields back, and swap_inode_boot_loader uses that for its
// rollback. Block counts are not touched here; the caller moves them.
void swap_inode_data(struct inode *inode1, struct inode *inode2)
{
	struct zid4_inode_info *ei1 = ZID4_I(inode1), *ei2 = ZID4_I(inode2);
	const s64 v1 = atomic64_read(&inode1->i_version);
	atomic64_set(&inode1->i_version, atomic64_read(&inode2->i_version));
	atomic64_set(&inode2->i_version, v1);
	struct timespec64 a1 = inode_get_atime(inode1), a2 = inode_get_atime(inode2);
	inode_set_atime_to_ts(inode1, a2);
	inode_set_atime_to_ts(inode2, a1);
	struct timespec64 m1 = inode_get_mtime(inode1), m2 = inode_get_mtime(inode2);
	inode_set_mtime_to_ts(inode1, m2);
	inode_set_mtime_to_ts(inode2, m1);
	for (size_t i = 0; i < ARRAY_SIZE(ei1->i_data); i++) {
		const __le32 t = ei1->i_data[i];
		ei1->i_data[i] = ei2->i_data[i];
		ei2->i_data[i] = t;
	}
	// These two flags describe how the map and the block count are encoded, so they travel with
	// the data. All other flags stay with their inode.
	const unsigned long mask = (1ul << ZID4_INODE_EXTENTS) | (1ul << ZID4_INODE_HUGE_FILE);
	const unsigned long f1 = ei1->i_flags & mask, f2 = ei2->i_flags & mask;
	ei1->i_flags = (ei1->i_flags & ~mask) | f2;
	ei2->i_flags = (ei2->i_flags & ~mask) | f1;
	const loff_t d1 = ei1->i_disksize;
	ei1->i_disksize = ei2->i_disksize;
	ei2->i_disksize = d1;
	// Cached extents describe the maps that have just changed owners, so both caches are emptied.
	zid4_es_remove_extent(inode1, 0, 0xFFFFFFFFu);
	zid4_es_remove_extent(inode2, 0, 0xFFFFFFFFu);
	loff_t isize = i_size_read(inode1);
	i_size_write(inode1, i_size_read(inode2));
	i_size_write(inode2, isize);
}

// Mode 0 freezes the device around setting the shutdown flag, mode 1 commits the journal before
// aborting it, and mode 2 aborts at once. Larger values are refused, and a file system already
// shut down reports success.
int zid4_force_shutdown(struct super_block *sb, u32 flags)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	if (flags > 2)
		return -EINVAL;
	if (zid4_shut_down(sb))
		return 0;
	zid4_msg(sb, KERN_ALERT, "shut down requested (%d)", (int)flags);
	switch (flags) {
	case 0: {
		/* Frozen first, so what is on the disk is whole. */
		int ret = bdev_freeze(sb->s_bdev);
		// If the freeze fails, nothing has been changed and the file system stays in service.
		if (ret)
			return ret;
		__atomic_fetch_or(&sbi->s_zid4_flags, (unsigned)ZID4_FLAGS_SHUTDOWN, __ATOMIC_ACQ_REL);
		bdev_thaw(sb->s_bdev);
		break;
	}
	case 1:
		(void)zid4_force_commit(sb);
		// Once its commit has been tried, mode 1 ends exactly as mode 2 does.
		[[fallthrough]];
	case 2:
		// Set ahead of the abort, so operations that test the flag are already being turned away
		// when the journal goes down.
		__atomic_fetch_or(&sbi->s_zid4_flags, (unsigned)ZID4_FLAGS_SHUTDOWN, __ATOMIC_ACQ_REL);
		if (sbi->s_journal && !is_journal_aborted(sbi->s_journal))
			zov2_journal_abort(sbi->s_journal, -ESHUTDOWN);
		break;
	}
	sbi->s_mount_opt &= ~ZID4_MOUNT_DISCARD;
	return 0;
}

namespace {

/* The boot-loader inode takes over the file's blocks, and the file gets
 * the boot loader's old ones (none on a fresh file system). */
int swap_inode_boot_loader(struct super_block *sb, struct mnt_idmap *idmap, struct inode *inode)
{
	// The flags let a boot-loader inode that was never set up be returned instead of an error; the
	// is_bad_inode test further down then initialises it.
	struct inode *inode_bl = zid4_iget(sb, ZID4_BOOT_LOADER_INO, (zid4_iget_flags)(ZID4_IGET_SPECIAL | ZID4_IGET_BAD));
	if (IS_ERR(inode_bl))
		return (int)PTR_ERR(inode_bl);
	struct zid4_inode_info *ei = ZID4_I(inode), *ei_bl = ZID4_I(inode_bl);
	int err = 0;
	lock_two_nondirectories(inode, inode_bl);
	if (inode->i_nlink != 1 || !S_ISREG(inode->i_mode) || IS_SWAPFILE(inode) || (inode->i_flags & S_ENCRYPTED) ||
	    zid4_test_inode_flag(inode, ZID4_INODE_JOURNAL_DATA) || zid4_has_inline_data(inode)) {
		// Only an ordinary regular file with a single link qualifies. Inline data, for one, has no
		// blocks to hand over.
		err = -EINVAL;
		goto journal_err_out;
	}
	if ((sb->s_flags & SB_RDONLY) || IS_APPEND(inode) || IS_IMMUTABLE(inode) ||
	    !inode_owner_or_capable(idmap, inode) || !capable(CAP_SYS_ADMIN)) {
		err = -EPERM;
		goto journal_err_out;
	}
	// Keeps page faults from bringing pages back in between the truncation below and the end of
	// the swap.
	down_write(&inode->i_mapping->invalidate_lock);
	err = filemap_write_and_wait(inode->i_mapping);
	if (!err)
		err = filemap_write_and_wait(inode_bl->i_mapping);
	if (err)
		goto err_out;
	inode_dio_wait(inode);
	inode_dio_wait(inode_bl);
	// Cached pages hold the contents of blocks that are about to belong to the other inode. They
	// are clean by now, so dropping them loses nothing.
	truncate_inode_pages(&inode->i_data, 0);
	truncate_inode_pages(&inode_bl->i_data, 0);
	{
		/* Both inodes, and the file's quota records the usage moves from
		 * or to. */
		handle_t *handle = __zid4_journal_start_sb(inode_bl, sb, __LINE__, 9, 2 + ZID4_QUOTA_TRANS_BLOCKS(sb), 0, 0);
		if (IS_ERR(handle)) {
			err = -EINVAL;
			goto err_out;
		}
		// A fast commit cannot describe this exchange, so the change has to go through a full
		// commit.
		zid4_fc_mark_ineligible(sb, ZID4_FC_REASON_SWAP_BOOT, handle);
		/* Both data locks, in address order. */
		struct zid4_inode_info *first = ei < ei_bl ? ei : ei_bl, *second = ei < ei_bl ? ei_bl : ei;
		down_write(&first->i_data_sem);
		// Two tasks taking the same pair in opposite orders could deadlock; the address order
		// rules that out. The nesting note tells the lock checker that a second lock of the same
		// class is intended.
		down_write_nested(&second->i_data_sem, SINGLE_DEPTH_NESTING);
		if (is_bad_inode(inode_bl) || !S_ISREG(inode_bl->i_mode)) {
			/* A boot-loader inode never used: an empty regular file. */
			set_nlink(inode_bl, 1);
			inode_bl->i_uid = GLOBAL_ROOT_UID;
			inode_bl->i_gid = GLOBAL_ROOT_GID;
			inode_bl->i_flags = 0;
			ei_bl->i_flags = 0;
			// The low bit of i_version records that the value was queried, so the count begins one
			// bit higher and version 1 is stored as 2.
			atomic64_set(&inode_bl->i_version, 1 << 1); /* version 1 */
			i_size_write(inode_bl, 0);
			ei_bl->i_disksize = 0;
			inode_bl->i_mode = S_IFREG;
			if (ZID4_HAS_INCOMPAT(ZID4_SB(sb)->s_es, ZID4_FEATURE_INCOMPAT_EXTENTS)) {
				zid4_set_inode_flag(inode_bl, ZID4_INODE_EXTENTS);
				zid4_ext_tree_init(handle, inode_bl);
			} else {
				// Without extents the array holds block pointers, and all zeros means no blocks.
				memset(ei_bl->i_data, 0, sizeof(ei_bl->i_data));
			}
		}
		err = dquot_initialize(inode);
		if (err) {
			// The handle is stopped first, then both data locks are released in reverse order, the
			// same sequence as the normal exit below.
			__zid4_journal_stop(__func__, __LINE__, handle);
			up_write(&second->i_data_sem);
			up_write(&first->i_data_sem);
			goto err_out;
		}
		/* Both sizes in bytes, before the blocks change hands. */
		const s64 bytes_file = inode_get_bytes(inode), bytes_bl = inode_get_bytes(inode_bl);
		swap_inode_data(inode, inode_bl);
		inode_set_ctime_current(inode);
		inode_set_ctime_current(inode_bl);
		inode_maybe_inc_iversion(inode, true);
		// New generations make file handles issued before the swap stale. The seeds are computed
		// from the generation, so they are reset after it.
		inode->i_generation = get_random_u32();
		inode_bl->i_generation = get_random_u32();
		zid4_reset_inode_seed(inode);
		zid4_reset_inode_seed(inode_bl);
		// Blocks set aside for the file were chosen for the map it has just given away.
		zid4_discard_preallocations(inode);
		err = zid4_mark_inode_dirty(handle, inode);
		if (err < 0) {
			__zid4_warning(sb, __func__, __LINE__, "couldn't mark inode #%lu dirty (err %d)", inode->i_ino, err);
			/* Swap back so the pair is never half-swapped. */
			swap_inode_data(inode, inode_bl);
			zid4_mark_inode_dirty(handle, inode);
		} else {
			// Saved for the rollback, as swap_inode_data leaves the block counts alone.
			const blkcnt_t blocks = inode_bl->i_blocks;
			const unsigned short bytes = inode_bl->i_bytes;
			// The boot loader takes the file's count directly, while the file's own count moves
			// through the quota calls. If the file had 40960 bytes and the boot loader 8192,
			// inode_bl now shows 40960, and freeing 32768 leaves the file at 8192.
			inode_bl->i_blocks = inode->i_blocks;
			inode_bl->i_bytes = inode->i_bytes;
			err = zid4_mark_inode_dirty(handle, inode_bl);
			if (err < 0) {
				__zid4_warning(sb, __func__, __LINE__, "couldn't mark inode #%lu dirty (err %d)",
					       inode_bl->i_ino, err);
			} else if (bytes_file > bytes_bl) {
				/* The boot loader is charged to no one: the file's
				 * owners give up what it lost and take what it gained,
				 * through the file's own counts. */
				dquot_free_space(inode, bytes_file - bytes_bl);
			} else if (bytes_file < bytes_bl) {
				// The one quota step that can be refused: the file's owners may lack room for the
				// larger set of blocks.
				err = dquot_alloc_space(inode, bytes_bl - bytes_file);
			}
			// Covers both a failed write of inode_bl and a quota refusal. Neither has altered the
			// file's own count, so restoring the boot loader's count and swapping back is enough.
			if (err < 0) {
				inode_bl->i_blocks = blocks;
				inode_bl->i_bytes = bytes;
				swap_inode_data(inode, inode_bl);
				zid4_mark_inode_dirty(handle, inode);
				zid4_mark_inode_dirty(handle, inode_bl);
			} else {
				// Stores the file again, because the quota call may have changed its block count
				// since the first time.
				zid4_mark_inode_dirty(handle, inode);
			}
		}
		__zid4_journal_stop(__func__, __LINE__, handle);
		up_write(&second->i_data_sem);
		up_write(&first->i_data_sem);
	}
err_out:
	up_write(&inode->i_mapping->invalidate_lock);
journal_err_out:
	unlock_two_nondirectories(inode, inode_bl);
	iput(inode_bl);
	return err;
}

// Flushes the journal on request. A dry run stops after every check has passed, so its result says
// whether the real request would be accepted.
int ioctl_checkpoint(struct file *filp, unsigned long arg)
{
	struct super_block *sb = file_inode(filp)->i_sb;
	journal_t *journal = ZID4_SB(sb)->s_journal;
	u32 flags;
	if (copy_from_user(&flags, (const void __user *)arg, sizeof(flags)))
		return -EFAULT;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (flags & ~(kCheckpointDiscard | kCheckpointZeroout | kCheckpointDryRun))
		return -EINVAL;
	// Discarding and zeroing are alternative ways to clear the journal's blocks, so asking for
	// both is an error.
	if ((flags & kCheckpointDiscard) && (flags & kCheckpointZeroout))
		return -EINVAL;
	if (!journal)
		return -ENODEV;
	// A limit of zero means the device cannot discard.
	if ((flags & kCheckpointDiscard) && !bdev_get_queue(journal->j_dev)->limits.max_discard_sectors)
		return -EOPNOTSUPP;
	if (flags & kCheckpointDryRun)
		return 0;
	if (flags & kCheckpointZeroout)
		printk_ratelimited(KERN_INFO "zid4: warning: checkpointing journal with "
					     "ZID4_IOC_CHECKPOINT_FLAG_ZEROOUT can be slow");
	const unsigned int jflags = (flags & kCheckpointDiscard ? 1u : 0u) | (flags & kCheckpointZeroout ? 2u : 0u);
	// Holds off new transactions so the flush can empty the journal. The matching unlock runs
	// whether or not the flush succeeds.
	zov2_journal_lock_updates(journal);
	int err = zov2_journal_flush(journal, jflags);
	zov2_journal_unlock_updates(journal);
	return err;
}

// Sets the inode's generation number, in a transaction of its own and under the inode lock. The
// write claim on the mount is given back on every path after it was taken.
int ioctl_setversion(struct file *filp, unsigned long arg)
{
	struct inode *inode = file_inode(filp);
	if (!inode_owner_or_capable(mnt_idmap(filp->f_path.mnt), inode))
		return -EPERM;
	// The generation is part of the inode's checksum seed (see zid4_reset_inode_seed), so changing
	// it would invalidate checksums made with the old one.
	if (zid4_metadata_csum_on(inode->i_sb)) {
		__zid4_warning(inode->i_sb, __func__, __LINE__,
			       "Setting inode version is not supported with metadata_csum enabled.");
		return -ENOTTY;
	}
	int err = mnt_want_write_file(filp);
	if (err)
		return err;
	u32 generation;
	// Read before the inode lock is taken, so a page fault on user memory does not happen while it
	// is held.
	if (get_user(generation, (u32 __user *)arg)) {
		err = -EFAULT;
		goto out_drop;
	}
	inode_lock(inode);
	{
		handle_t *handle = __zid4_journal_start_sb(inode, inode->i_sb, __LINE__, ZID4_HT_INODE, 1, 0, 0);
		if (IS_ERR(handle)) {
			err = (int)PTR_ERR(handle);
			goto unlock_out;
		}
		struct zid4_iloc iloc;
		err = zid4_reserve_inode_write(handle, inode, &iloc);
		if (!err) {
			inode_set_ctime_current(inode);
			inode_maybe_inc_iversion(inode, true);
			inode->i_generation = generation;
			err = zid4_mark_iloc_dirty(handle, inode, &iloc);
		}
		__zid4_journal_stop(__func__, __LINE__, handle);
	}
unlock_out:
	inode_unlock(inode);
out_drop:
	mnt_drop_write_file(filp);
	return err;
}

int ioctl_getlabel(struct zid4_sb_info *sbi, char __user *user_label)
{
	// One byte more than the disk field, which has no terminator when a label uses all 16 bytes.
	char label[17] = {};
	lock_buffer(sbi->s_sbh);
	strncpy(label, sbi->s_es->s_volume_name, 16);
	unlock_buffer(sbi->s_sbh);
	// Copied out after the buffer lock is released, since touching user memory may sleep on a
	// fault.
	return copy_to_user(user_label, label, sizeof(label)) ? -EFAULT : 0;
}

int ioctl_setlabel(struct file *filp, const char __user *user_label)
{
	struct super_block *sb = file_inode(filp)->i_sb;
	char new_label[17];
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (copy_from_user(new_label, user_label, sizeof(new_label)))
		return -EFAULT;
	size_t len = strnlen(new_label, sizeof(new_label));
	// No terminator within 17 bytes means the label is longer than 16. A label of exactly 16 gives
	// a length of 16 and is accepted.
	if (len == sizeof(new_label))
		return -EINVAL;
	// zid4_sb_setlabel copies the whole field, so bytes after the terminator must not reach the
	// disk. For a label of 4 characters this clears the other 13 bytes.
	memset(new_label + len, 0, sizeof(new_label) - len);
	int ret = mnt_want_write_file(filp);
	if (ret)
		return ret;
	ret = zid4_update_superblocks_fn(sb, zid4_sb_setlabel, new_label);
	mnt_drop_write_file(filp);
	return ret;
}

int ioctl_getuuid(struct zid4_sb_info *sbi, struct fsuuid __user *ufsuuid)
{
	struct fsuuid fsuuid;
	u8 uuid[16];
	if (copy_from_user(&fsuuid, ufsuuid, sizeof(fsuuid)))
		return -EFAULT;
	// A length query: just the length field is written back, and the flags are not examined.
	if (fsuuid.fsu_len == 0) {
		fsuuid.fsu_len = 16;
		return copy_to_user(&ufsuuid->fsu_len, &fsuuid.fsu_len, sizeof(fsuuid.fsu_len)) ? -EFAULT : 0;
	}
	if (fsuuid.fsu_len < 16 || fsuuid.fsu_flags)
		return -EINVAL;
	lock_buffer(sbi->s_sbh);
	memcpy(uuid, sbi->s_es->s_uuid, 16);
	unlock_buffer(sbi->s_sbh);
	fsuuid.fsu_len = 16;
	// Adding one to the pointer skips the 8-byte header and lands on the identifier's 16 bytes.
	if (copy_to_user(ufsuuid, &fsuuid, sizeof(fsuuid)) || copy_to_user(ufsuuid + 1, uuid, 16))
		return -EFAULT;
	return 0;
}

int ioctl_setuuid(struct file *filp, const struct fsuuid __user *ufsuuid)
{
	struct super_block *sb = file_inode(filp)->i_sb;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct fsuuid fsuuid;
	u8 uuid[16];
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	/* Checksums seeded by the UUID would all go stale. */
	if (((zid4_has_group_desc_csum(sb) || zid4_metadata_csum_on(sb)) &&
	     !ZID4_HAS_INCOMPAT(sbi->s_es, ZID4_FEATURE_INCOMPAT_CSUM_SEED)) ||
	    ZID4_HAS_COMPAT(sbi->s_es, ZID4_FEATURE_COMPAT_STABLE_INODES))
		return -EOPNOTSUPP;
	if (copy_from_user(&fsuuid, ufsuuid, sizeof(fsuuid)))
		return -EFAULT;
	// Unlike the get command, a longer buffer is refused here.
	if (fsuuid.fsu_len != 16 || fsuuid.fsu_flags)
		return -EINVAL;
	if (copy_from_user(uuid, ufsuuid + 1, 16))
		return -EFAULT;
	int ret = mnt_want_write_file(filp);
	if (ret)
		return ret;
	ret = zid4_update_superblocks_fn(sb, zid4_sb_setuuid, uuid);
	mnt_drop_write_file(filp);
	return ret;
}

int ioctl_get_es_cache(struct file *filp, unsigned long arg)
{
	struct fiemap head;
	auto __user *ufiemap = (struct fiemap __user *)arg;
	if (copy_from_user(&head, ufiemap, sizeof(head)))
		return -EFAULT;
	// The limit keeps the byte size of the caller's record array from overflowing.
	if (head.fm_extent_count > FIEMAP_MAX_EXTENTS)
		return -EINVAL;
	struct fiemap_extent_info fieinfo = {};
	fieinfo.fi_flags = head.fm_flags;
	fieinfo.fi_extents_max = head.fm_extent_count;
	// The records go straight into the caller's array during the walk; the header alone is copied
	// at the end.
	fieinfo.fi_extents_start = ufiemap->fm_extents;
	int error = zid4_get_es_cache(file_inode(filp), &fieinfo, head.fm_start, head.fm_length);
	// The header is returned even after a failed walk, so the caller can still read the resulting
	// flags and record count.
	head.fm_flags = fieinfo.fi_flags;
	head.fm_mapped_extents = fieinfo.fi_extents_mapped;
	if (copy_to_user(ufiemap, &head, sizeof(head)))
		error = -EFAULT;
	return error;
}

} // namespace

namespace {

// Carries state between zid4_ioc_getfsmap and its callback: where the records go, which slot is
// next, and the flags of the latest record, needed again when the walk ends.
struct getfsmap_info {
	struct super_block *gi_sb;
	struct fsmap_head __user *gi_data;
	unsigned int gi_idx;
	u32 gi_last_flags;
};

} // namespace

// Called for each mapping found. It converts one record to the user layout and puts it in the next
// slot of the caller's array.
int zid4_getfsmap_format(struct zid4_fsmap *xfm, void *priv)
{
	auto *info = (struct getfsmap_info *)priv;
	struct fsmap fm;
	info->gi_last_flags = xfm->fmr_flags;
	zid4_fsmap_from_internal(info->gi_sb, &fm, xfm);
	if (copy_to_user(&info->gi_data->fmh_recs[info->gi_idx++], &fm, sizeof(struct fsmap)))
		return -EFAULT;
	return 0;
}

// Reports how the file system's space is used, between a low and a high key. Records reach the
// caller through zid4_getfsmap_format as the walk goes on, and the header with the totals is
// written last.
int zid4_ioc_getfsmap(struct super_block *sb, struct fsmap_head __user *arg)
{
	struct fsmap_head head;
	if (copy_from_user(&head, arg, sizeof(head)))
		return -EFAULT;
	/* zid4 reports no offsets inside files. */
	if (memchr_inv(head.fmh_reserved, 0, sizeof(head.fmh_reserved)) ||
	    memchr_inv(head.fmh_keys[0].fmr_reserved, 0, sizeof(head.fmh_keys[0].fmr_reserved)) ||
	    memchr_inv(head.fmh_keys[1].fmr_reserved, 0, sizeof(head.fmh_keys[1].fmr_reserved)))
		return -EINVAL;
	// The high key may also have all bits set, the usual way to ask for everything up to the end.
	if (head.fmh_keys[0].fmr_offset || (head.fmh_keys[1].fmr_offset != 0 && head.fmh_keys[1].fmr_offset != ~0ULL))
		return -EINVAL;
	struct zid4_fsmap_head xhead = {};
	xhead.fmh_iflags = head.fmh_iflags;
	xhead.fmh_count = head.fmh_count;
	zid4_fsmap_to_internal(sb, &xhead.fmh_keys[0], &head.fmh_keys[0]);
	zid4_fsmap_to_internal(sb, &xhead.fmh_keys[1], &head.fmh_keys[1]);
	struct getfsmap_info info = {sb, arg, 0, 0};
	int error = zid4_getfsmap(sb, &xhead, zid4_getfsmap_format, &info);
	bool aborted = false;
	if (error == 1) {
		/* The user's slots are full. */
		aborted = true;
	} else if (error) {
		return error;
	}
	// The last-record mark is added afterwards, as the callback cannot know that nothing follows.
	// With three records written, slot 2 is rewritten. It is left out when the slots ran out,
	// because more records may follow, and when there were none.
	if (!aborted && info.gi_idx) {
		info.gi_last_flags |= FMR_OF_LAST;
		if (copy_to_user(&arg->fmh_recs[info.gi_idx - 1].fmr_flags, &info.gi_last_flags,
				 sizeof(info.gi_last_flags)))
			return -EFAULT;
	}
	head.fmh_entries = xhead.fmh_entries;
	head.fmh_oflags = xhead.fmh_oflags;
	if (copy_to_user(arg, &head, sizeof(struct fsmap_head)))
		return -EFAULT;
	return 0;
}

// Adds one block group; the native and the 32-bit command both end up here. zid4_resize_begin and
// zid4_resize_end enclose everything, including the refusals in between.
int zid4_ioctl_group_add(struct file *file, struct zid4_new_group_data *input)
{
	struct super_block *sb = file_inode(file)->i_sb;
	int err = zid4_resize_begin(sb);
	if (err)
		return err;
	if (ZID4_HAS_RO_COMPAT(ZID4_SB(sb)->s_es, ZID4_FEATURE_RO_COMPAT_BIGALLOC)) {
		zid4_msg(sb, KERN_ERR, "Online resizing not supported with bigalloc");
		err = -EOPNOTSUPP;
		goto group_add_out;
	}
	err = mnt_want_write_file(file);
	if (err)
		goto group_add_out;
	err = zid4_group_add(sb, input);
	// The journal is flushed even if adding the group failed, and the flush error is reported only
	// when there was no earlier one.
	if (ZID4_SB(sb)->s_journal) {
		zid4_fc_mark_ineligible(sb, ZID4_FC_REASON_RESIZE, nullptr);
		zov2_journal_lock_updates(ZID4_SB(sb)->s_journal);
		int err2 = zov2_journal_flush(ZID4_SB(sb)->s_journal, 0);
		zov2_journal_unlock_updates(ZID4_SB(sb)->s_journal);
		if (!err)
			err = err2;
	}
	mnt_drop_write_file(file);
	// With lazy table initialisation mounted, the new group's inode table is queued to be
	// initialised in the background.
	if (!err && zid4_has_group_desc_csum(sb) && (ZID4_SB(sb)->s_mount_opt & ZID4_MOUNT_INIT_INODE_TABLE))
		err = zid4_register_li_request(sb, input->group);
group_add_out:
	int err2 = zid4_resize_end(sb, false);
	return err ? err : err2;
}

// Dispatches the native commands. Each one checks its own permissions, and those that modify the
// file system claim write access to the mount for the length of the work, either here or in their
// helper.
long __zid4_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	struct inode *inode = file_inode(filp);
	struct super_block *sb = inode->i_sb;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct mnt_idmap *idmap = mnt_idmap(filp->f_path.mnt);
	switch (cmd) {
	case kGetVersion:
	case kGetVersionOld:
		// Only 32 bits are copied although the command number states a size of 8, so the 32-bit
		// form can share this path.
		return put_user(inode->i_generation, (u32 __user *)arg);
	case kSetVersion:
	case kSetVersionOld:
		return ioctl_setversion(filp, arg);
	case kGetState: {
		u32 state = 0;
		if (zid4_test_inode_state(inode, ZID4_STATE_EXT_PRECACHED))
			state |= kStateExtPrecached;
		if (zid4_test_inode_state(inode, ZID4_STATE_NEW))
			state |= kStateNew;
		if (zid4_test_inode_state(inode, ZID4_STATE_NEWENTRY))
			state |= kStateNewEntry;
		if (zid4_test_inode_state(inode, ZID4_STATE_DA_ALLOC_CLOSE))
			state |= kStateDaAllocClose;
		return put_user(state, (u32 __user *)arg);
	}
	case kPrecacheExtents:
		return zid4_ext_precache(inode);
	case kClearEsCache:
		if (!inode_owner_or_capable(idmap, inode))
			return -EACCES;
		// Just the cached mappings go; they can be read again from disk.
		zid4_clear_inode_es(inode);
		return 0;
	case kAllocDaBlocks: {
		if (!inode_owner_or_capable(idmap, inode))
			return -EACCES;
		int err = mnt_want_write_file(filp);
		if (err)
			return err;
		err = zid4_alloc_da_blocks(inode);
		mnt_drop_write_file(filp);
		return err;
	}
	case kMigrate:
		if (!inode_owner_or_capable(idmap, inode))
			return -EACCES;
		/* Until zid4's extent migration: files keep their mapping. */
		return -EOPNOTSUPP;
	case kSwapBoot: {
		// Write access to the mount is not enough: the file itself must have been opened for
		// writing.
		if (!(filp->f_mode & FM_WRITE))
			return -EBADF;
		int err = mnt_want_write_file(filp);
		if (err)
			return err;
		err = swap_inode_boot_loader(sb, idmap, inode);
		mnt_drop_write_file(filp);
		return err;
	}
	case kCheckpoint:
		return ioctl_checkpoint(filp, arg);
	case kGroupExtend:
	case kResizeFs:
		/* Until zid4's on-line resize: the size stays. */
		return -EOPNOTSUPP;
	case kGroupAdd: {
		struct zid4_new_group_input input;
		if (copy_from_user(&input, (const void __user *)arg, sizeof(input)))
			return -EFAULT;
		// Zeroed first, so the fields that the user's record does not supply start from a known
		// value.
		struct zid4_new_group_data data = {};
		data.group = input.group;
		data.block_bitmap = input.block_bitmap;
		data.inode_bitmap = input.inode_bitmap;
		data.inode_table = input.inode_table;
		data.blocks_count = input.blocks_count;
		data.reserved_blocks = input.reserved_blocks;
		return zid4_ioctl_group_add(filp, &data);
	}
	case kFitrim:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		/* Until zid4's trim: no free space is discarded on request. */
		return -EOPNOTSUPP;
	case kMoveExt:
		if (!(filp->f_mode & FM_READ) || !(filp->f_mode & FM_WRITE))
			return -EBADF;
		if (ZID4_HAS_RO_COMPAT(sbi->s_es, ZID4_FEATURE_RO_COMPAT_BIGALLOC)) {
			zid4_msg(sb, KERN_ERR, "Online defrag not supported with bigalloc");
			return -EOPNOTSUPP;
		}
		/* Until zid4's extent moving: no extents move between files. */
		return -EOPNOTSUPP;
	case FS_IOC_GETFSMAP:
		return zid4_ioc_getfsmap(sb, (struct fsmap_head __user *)arg);
	case kSetFsUuid:
		return ioctl_setuuid(filp, (const struct fsuuid __user *)arg);
	case kGetFsUuid:
		return ioctl_getuuid(sbi, (struct fsuuid __user *)arg);
	case kGetLabel:
		return ioctl_getlabel(sbi, (char __user *)arg);
	case kSetLabel:
		return ioctl_setlabel(filp, (const char __user *)arg);
	case kShutdown: {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		u32 flags;
		if (get_user(flags, (u32 __user *)arg))
			return -EFAULT;
		return zid4_force_shutdown(sb, flags);
	}
	case kGetEsCache:
		return ioctl_get_es_cache(filp, arg);
	case kGetEncryptionPolicy:
	case kGetEncryptionPwsalt:
	case kSetEncryptionPolicy:
	case kGetEncryptionNonce:
	case kGetEncryptionPolicyEx:
	case kRemoveEncryptionKey:
	case kRemoveEncryptionKeyAllUsers:
	case kAddEncryptionKey:
	case kGetEncryptionKeyStatus:
		if (!ZID4_HAS_INCOMPAT(sbi->s_es, ZID4_FEATURE_INCOMPAT_ENCRYPT))
			return -EOPNOTSUPP;
		/* Until zid4's file encryption: no policy or key is kept. */
		return -EOPNOTSUPP;
	case kEnableVerity:
	case kMeasureVerity:
	case kReadVerityMetadata:
		if (!ZID4_HAS_RO_COMPAT(sbi->s_es, ZID4_FEATURE_RO_COMPAT_VERITY))
			return -EOPNOTSUPP;
		/* Until zid4's verity: no file is measured. */
		return -EOPNOTSUPP;
	}
	return -ENOTTY;
}

long zid4_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	return __zid4_ioctl(filp, cmd, arg);
}

// Translates 32-bit commands. Those whose number differs are renamed, the group record is unpacked
// by hand, and those with the same layout in both worlds pass through unchanged.
long zid4_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	// A long is 4 bytes for these callers, and the size is part of the command number: 0x80046603
	// here against 0x80086603 natively.
	case kGetVersion32:
		cmd = kGetVersion;
		break;
	case kSetVersion32:
		cmd = kSetVersion;
		break;
	case kGroupExtend32:
		cmd = kGroupExtend;
		break;
	case kGetVersionOld32:
		cmd = kGetVersionOld;
		break;
	case kSetVersionOld32:
		cmd = kSetVersionOld;
		break;
	case kGetRsvSz32:
		cmd = kGetRsvSz;
		break;
	case kSetRsvSz32:
		cmd = kSetRsvSz;
		break;
	case kGroupAdd32: {
		/* The 32-bit record packs its fields on 4-byte alignment. */
		const char __user *u = (const char __user *)arg;
		// The fields sit at offsets 0, 4, 12, 20, 28 and 32. The native record pads after the
		// group number to align the 64-bit fields, so it cannot be copied over this one whole.
		struct zid4_new_group_data data = {};
		if (copy_from_user(&data.group, u, 4) || copy_from_user(&data.block_bitmap, u + 4, 8) ||
		    copy_from_user(&data.inode_bitmap, u + 12, 8) || copy_from_user(&data.inode_table, u + 20, 8) ||
		    copy_from_user(&data.blocks_count, u + 28, 4) || copy_from_user(&data.reserved_blocks, u + 32, 2))
			return -EFAULT;
		return zid4_ioctl_group_add(file, &data);
	}
	case kPrecacheExtents:
	case kClearEsCache:
	case kGetState:
	case kCheckpoint:
	case kResizeFs:
	case kSetFsUuid:
	case kGetEncryptionPolicy:
	case kGetEncryptionPwsalt:
	case kEnableVerity:
	case kSetLabel:
	case kShutdown:
	case kGetFsUuid:
	case kSetEncryptionPolicy:
	case kGetEncryptionNonce:
	case kGetLabel:
	case kMeasureVerity:
	case kGetEncryptionPolicyEx:
	case kFitrim:
	case kGetEsCache:
	case kMoveExt:
	case kReadVerityMetadata:
	case kRemoveEncryptionKey:
	case kRemoveEncryptionKeyAllUsers:
	case kAddEncryptionKey:
	case kGetEncryptionKeyStatus:
	case FS_IOC_GETFSMAP:
		break;
	default:
		// Tells the caller that no translation exists here, which differs from the dispatcher's
		// -ENOTTY for a command it does not know.
		return -ENOIOCTLCMD;
	}
	/* 32-bit pointers reach the native path widened already. */
	return zid4_ioctl(file, cmd, arg);
}
