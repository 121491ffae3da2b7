/*
 * zid4's attribute inodes: values too large for the inode and the
 * attribute block live as the data of an inode of their own, found again
 * by the CRC of the value through a per-mount cache and shared by every
 * entry that stores the same value. Such an inode keeps its value hash
 * in the access time, and the count of entries naming it in the change
 * time (upper half) and the inode version (lower half); at a count of 0
 * it is unlinked and waits on the orphan list to be freed. Its inode lock
 * is taken below its owner's (I_MUTEX_XATTR).
 *
 * Being shared, an attribute inode is charged to no quota of its own:
 * each entry naming it charges its owner one inode and the value's
 * length in whole clusters, given back when the entry goes.
 */
#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/printk.h>
#include <korvu/quotaops.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>

#include "mballoc.h"
#include "xattr.h"

/* The inode flag an attribute inode carries. */
#define ZID4_EA_INODE_FL (1u << ZID4_INODE_EA_INODE)
/* The deferred-release array: 15 slots, then 16 more at a time. */
#define EIA_INCR 16
// The low four bits of the count are all set at 15, 31, 47 and so on, which are exactly the counts
// at which the array is full.
#define EIA_MASK (EIA_INCR - 1)

// Only the seconds are used, cut to 32 bits, so the hash returns unchanged whatever the sign of
// the stored time.
u32 zid4_xattr_inode_get_hash(struct inode *ea_inode) { return (u32)inode_get_atime(ea_inode).tv_sec; }

// Changes the inode in memory only; the caller has to mark it dirty for the hash to reach the
// disk.
static void zid4_xattr_inode_set_hash(struct inode *ea_inode, u32 hash)
{
	inode_set_atime_to_ts(ea_inode, (struct timespec64){(time64_t)hash, 0});
}

// The casts to 32 bits keep a sign-extended half from spilling into the other. A count of
// 4294967301 is read from a change time of 1 and a version of 5.
static u64 zid4_xattr_inode_get_ref(struct inode *ea_inode)
{
	return ((u64)(u32)inode_get_ctime(ea_inode).tv_sec << 32) | (u32)atomic64_read(&ea_inode->i_version);
}

// The two halves are written separately, so a change to a live count needs the inode lock, as
// zid4_xattr_inode_update_ref holds it.
static void zid4_xattr_inode_set_ref(struct inode *ea_inode, u64 ref_count)
{
	inode_set_ctime_to_ts(ea_inode, (struct timespec64){(time64_t)(u32)(ref_count >> 32), 0});
	atomic64_set(&ea_inode->i_version, (s64)(u32)ref_count);
}

// The seed belongs to the mounted file system, so a hash can only be compared with others made
// under the same seed.
static u32 zid4_xattr_inode_hash(struct zid4_sb_info *sbi, const void *buffer, size_t size)
{
	return zid4_chksum(sbi, sbi->s_csum_seed, buffer, (unsigned int)size);
}

// On success the caller owns a reference and must drop it with iput; on failure *ea_inode is left
// unset.
int zid4_xattr_inode_iget(struct inode *parent, unsigned long ea_ino, u32 ea_inode_hash, struct inode **ea_inode)
{
	struct super_block *sb = parent->i_sb;
	// Tested before the lookup: asking for the parent's own number could wait on that very inode
	// while it is being evicted.
	if (parent->i_ino == ea_ino) {
		__zid4_error(sb, __func__, __LINE__, false, EFSCORRUPTED, 0, "Parent and EA inode have the same ino %lu",
			     ea_ino);
		return -EFSCORRUPTED;
	}
	struct inode *inode = __zid4_iget(sb, ea_ino, ZID4_IGET_EA_INODE, __func__, __LINE__);
	if (IS_ERR(inode)) {
		int err = (int)PTR_ERR(inode);
		__zid4_error(sb, __func__, __LINE__, false, -err, 0, "error while reading EA inode %lu err=%d", ea_ino,
			     err);
		return err;
	}
	/* An older kind points back at its owner instead of hashing its
	 * value; it has one owner. */
	if (zid4_xattr_inode_get_hash(inode) != ea_inode_hash &&
	    (unsigned long)inode_get_mtime(inode).tv_sec == parent->i_ino &&
	    inode->i_generation == parent->i_generation) {
		// A differing hash alone does not mark the older kind, because callers pass the entry's
		// hash, which also covers the name; the owner's number and generation decide. The count is
		// set to 1 so that the first drop reaches 0 and releases the inode.
		zid4_set_inode_state(inode, ZID4_STATE_LUSTRE_EA_INODE);
		zid4_xattr_inode_set_ref(inode, 1);
	} else {
		// The flag keeps quota from charging the shared inode itself; i_flags is changed under the
		// inode lock.
		inode_lock_nested(inode, I_MUTEX_XATTR);
		inode->i_flags |= S_NOQUOTA;
		inode_unlock(inode);
	}
	*ea_inode = inode;
	return 0;
}

// Copies the value block by block into buf, which must hold size bytes; after an error its
// contents may be partial.
int zid4_xattr_inode_read(struct inode *ea_inode, void *buf, size_t size)
{
	unsigned int blocksize = 1u << ea_inode->i_blkbits;
	// Rounded up: with 4096-byte blocks a value of 5000 bytes needs 2 buffers, copied as 4096 and
	// then 904 bytes.
	int bh_count = (int)((size + blocksize - 1) >> ea_inode->i_blkbits);
	struct buffer_head *bhs_inline[8];
	struct buffer_head **bhs = bhs_inline;
	int i, ret;

	// Up to eight blocks, 32 KiB at 4096 bytes each, are handled with the array on the stack.
	if (bh_count > (int)ARRAY_SIZE(bhs_inline)) {
		bhs = (struct buffer_head **)kmalloc_array((size_t)bh_count, sizeof(*bhs), GFP_NOFS);
		if (!bhs)
			return -ENOMEM;
	}
	ret = zid4_bread_batch(ea_inode, 0, bh_count, true, bhs);
	if (ret)
		goto free_bhs;
	for (i = 0; i < bh_count; i++) {
		/* A value has no holes. */
		if (!bhs[i]) {
			// The loop below still releases every buffer, and brelse accepts the null one.
			ret = -EFSCORRUPTED;
			goto put_bhs;
		}
		size_t n = min(size, (size_t)blocksize);
		memcpy(buf, bhs[i]->b_data, n);
		buf = (char *)buf + n;
		size -= n;
	}
put_bhs:
	for (i = 0; i < bh_count; i++)
		brelse(bhs[i]);
free_bhs:
	if (bhs != bhs_inline)
		kfree(bhs);
	return ret;
}

/* The value against the inode's hash and, for an entry, the entry's. */
static int zid4_xattr_inode_verify_hashes(struct inode *ea_inode, struct zid4_xattr_entry *entry, void *buffer,
					  size_t size)
{
	u32 hash = zid4_xattr_inode_hash(ZID4_SB(ea_inode->i_sb), buffer, size);
	if (hash != zid4_xattr_inode_get_hash(ea_inode))
		return -EFSCORRUPTED;
	if (entry) {
		// The entry hash is computed over little-endian words, so the value's hash is converted
		// before it is mixed with the name.
		__le32 value_hash = cpu_to_le32(hash);
		u32 e_hash = zid4_xattr_hash_entry(entry->e_name, entry->e_name_len, &value_hash, 1);
		if (e_hash != le32_to_cpu(entry->e_hash)) {
			// Name bytes above 127 hash differently where char is signed, so an entry written that
			// way is accepted on the second try.
			e_hash = zid4_xattr_hash_entry_signed(entry->e_name, entry->e_name_len, &value_hash, 1);
			if (e_hash != le32_to_cpu(entry->e_hash))
				return -EFSCORRUPTED;
			pr_warn_once("zid4: filesystem with signed xattr name hash");
		}
	}
	return 0;
}

// Opens the inode named by the entry, reads exactly size bytes and checks them before the caller
// may use them. The reference is dropped on each path after the open.
int zid4_xattr_inode_get(struct inode *inode, struct zid4_xattr_entry *entry, void *buffer, size_t size)
{
	struct mb_cache *ea_inode_cache = ZID4_SB(inode->i_sb)->s_ea_inode_cache;
	struct inode *ea_inode;
	int err = zid4_xattr_inode_iget(inode, le32_to_cpu(entry->e_value_inum), le32_to_cpu(entry->e_hash),
					&ea_inode);
	if (err)
		return err;
	// The entry and the inode each record the length; they must agree before anything is copied
	// into a buffer sized from the entry.
	if (i_size_read(ea_inode) != (loff_t)size) {
		__zid4_warning_inode(ea_inode, __func__, __LINE__, "ea_inode file size=%llu entry size=%zu",
				     (unsigned long long)i_size_read(ea_inode), size);
		err = -EFSCORRUPTED;
		goto out;
	}
	err = zid4_xattr_inode_read(ea_inode, buffer, size);
	if (err)
		goto out;
	// The older kind stores no value hash, so it can be neither verified nor entered in the cache,
	// and no lookup will share it.
	if (!zid4_test_inode_state(ea_inode, ZID4_STATE_LUSTRE_EA_INODE)) {
		err = zid4_xattr_inode_verify_hashes(ea_inode, entry, buffer, size);
		if (err) {
			__zid4_warning_inode(ea_inode, __func__, __LINE__, "EA inode hash validation failed");
			goto out;
		}
		// The result is ignored: the cache only speeds up sharing, and a value that is already
		// entered needs nothing more.
		if (ea_inode_cache)
			mb_cache_entry_create(ea_inode_cache, GFP_NOFS, zid4_xattr_inode_get_hash(ea_inode),
					      ea_inode->i_ino, true);
	}
out:
	iput(ea_inode);
	return err;
}

// The count, the link count and the orphan list change together under the inode lock and in the
// caller's transaction. Reading and writing the count under one lock keeps two owners from losing
// an update.
int zid4_xattr_inode_update_ref(handle_t *handle, struct inode *ea_inode, int ref_change)
{
	struct zid4_iloc iloc;
	inode_lock_nested(ea_inode, I_MUTEX_XATTR);
	int ret = zid4_reserve_inode_write(handle, ea_inode, &iloc);
	if (ret)
		goto out;
	{
		u64 ref_count = zid4_xattr_inode_get_ref(ea_inode);
		// The count is unsigned: 0 minus 1 would become the largest value and keep the inode
		// forever, and the largest plus 1 would free it while still named.
		if ((ref_count == 0 && ref_change < 0) || (ref_count == U64_MAX && ref_change > 0)) {
			__zid4_error_inode(ea_inode, __func__, __LINE__, 0, EFSCORRUPTED,
					   "EA inode %lu ref wraparound: ref_count=%lld ref_change=%d", ea_inode->i_ino,
					   (long long)ref_count, ref_change);
			// zid4_mark_iloc_dirty normally gives this buffer back; leaving before it means
			// dropping the reference here.
			brelse(iloc.bh);
			ret = -EFSCORRUPTED;
			goto out;
		}
		ref_count += (u64)(s64)ref_change;
		zid4_xattr_inode_set_ref(ea_inode, ref_count);
		// Going from 0 to 1 revives an inode whose last entry had gone but which was not yet
		// freed. It must leave the orphan list, or it would be deleted while named. A newly
		// created inode starts at 1 and does not pass here.
		if (ref_change > 0 && ref_count == 1) {
			WARN_ONCE(ea_inode->i_nlink, "EA inode %lu i_nlink=%u", ea_inode->i_ino, ea_inode->i_nlink);
			set_nlink(ea_inode, 1);
			zid4_orphan_del(handle, ea_inode);
		} else if (ref_change < 0 && ref_count == 0) {
			// Nothing is freed yet: with no links left, the inode goes once its last in-memory
			// reference is dropped, and the orphan list lets recovery finish the work after a
			// crash.
			WARN_ONCE(ea_inode->i_nlink != 1, "EA inode %lu i_nlink=%u", ea_inode->i_ino, ea_inode->i_nlink);
			clear_nlink(ea_inode);
			zid4_orphan_add(handle, ea_inode);
		}
	}
	ret = zid4_mark_iloc_dirty(handle, ea_inode, &iloc);
	if (ret)
		__zid4_warning_inode(ea_inode, __func__, __LINE__, "zid4_mark_iloc_dirty() failed ret=%d", ret);
out:
	inode_unlock(ea_inode);
	return ret;
}

/* All or nothing: a refused space charge gives the inode back. */
static int zid4_xattr_inode_alloc_quota(struct inode *inode, size_t len)
{
	int err = dquot_alloc_inode(inode);
	if (err)
		return err;
	// The space is charged in whole clusters: 5000 bytes cost 8192 where a cluster is 4096. This
	// variant does not mark the owner dirty, so that is left to the caller.
	err = dquot_alloc_space_nodirty(inode, (s64)zid4_xattr_cluster_bytes(inode->i_sb, len));
	if (err)
		dquot_free_inode(inode);
	return err;
}

// Undoes zid4_xattr_inode_alloc_quota, so len must be the length that was charged. A null ea_inode
// means that no older-style inode is involved and the charge is always returned.
void zid4_xattr_inode_free_quota(struct inode *parent, struct inode *ea_inode, size_t len)
{
	/* An older-style inode was charged to its own owner, not per entry. */
	if (ea_inode && zid4_test_inode_state(ea_inode, ZID4_STATE_LUSTRE_EA_INODE))
		return;
	dquot_free_space_nodirty(parent, (s64)zid4_xattr_cluster_bytes(parent->i_sb, len));
	dquot_free_inode(parent);
}

/* --- storing a value --- */

static int zid4_xattr_inode_write(handle_t *handle, struct inode *ea_inode, const void *buf, size_t bufsize)
{
	struct super_block *sb = ea_inode->i_sb;
	unsigned int blocksize = (unsigned int)sb->s_blocksize;
	zid4_lblk_t block = 0;
	// Rounded up, so a partly filled last block is mapped too; an empty value maps none and skips
	// both loops.
	zid4_lblk_t max_blocks = (zid4_lblk_t)((bufsize + blocksize - 1) >> ea_inode->i_blkbits);
	int retries = 0, ret = 0;

	/* Every block of the value mapped first. */
	while (block < max_blocks) {
		struct zid4_map_blocks map = {};
		map.m_lblk = block;
		// The mapper may return fewer blocks than asked for, so the rest is requested again from
		// where it stopped.
		map.m_len = max_blocks - block;
		ret = zid4_map_blocks(handle, ea_inode, &map, ZID4_GET_BLOCKS_CREATE);
		if (ret <= 0) {
			zid4_mark_inode_dirty(handle, ea_inode);
			// Running out of space may be temporary; block has not advanced, so the retry asks for
			// the same range.
			if (ret == -ENOSPC && zid4_should_retry_alloc(sb, &retries))
				continue;
			// A result of zero would make no progress and has to become an error.
			if (!ret)
				ret = -EIO;
			return ret;
		}
		block += (zid4_lblk_t)ret;
	}

	struct buffer_head *bh = nullptr;
	size_t wsize = 0;
	ret = 0;
	for (block = 0; wsize < bufsize; block++) {
		// Releases the previous round's buffer, so the early returns below hold none.
		brelse(bh);
		size_t csize = min(bufsize - wsize, (size_t)blocksize);
		// Flags of 0 ask for no allocation; every block was mapped above, so a null buffer means
		// that the mapping is broken.
		bh = zid4_getblk(handle, ea_inode, block, 0);
		if (IS_ERR(bh))
			return (int)PTR_ERR(bh);
		if (!bh) {
			__zid4_error_inode(ea_inode, __func__, __LINE__, 0, EFSCORRUPTED,
					   "zid4_getblk() return bh = NULL");
			return -EFSCORRUPTED;
		}
		// The journal must know about the buffer before its contents change.
		ret = __zid4_journal_get_write_access(__func__, __LINE__, handle, sb, bh, ZID4_JTR_NONE);
		if (ret)
			goto out;
		memcpy(bh->b_data, (const char *)buf + wsize, csize);
		// The block was not read from disk, so the rest of the last one is cleared before the
		// buffer is declared up to date; otherwise old contents would be written out.
		if (csize < blocksize)
			memset(bh->b_data + csize, 0, blocksize - csize);
		set_buffer_uptodate(bh);
		__zid4_handle_dirty_metadata(__func__, __LINE__, handle, ea_inode, bh);
		wsize += csize;
	}
	// The size is set only after all the data is in place. i_disksize, the size that goes to disk,
	// is guarded by i_data_sem, taken inside the inode lock.
	inode_lock_nested(ea_inode, I_MUTEX_XATTR);
	i_size_write(ea_inode, (loff_t)wsize);
	down_write(&ZID4_I(ea_inode)->i_data_sem);
	ZID4_I(ea_inode)->i_disksize = (loff_t)wsize;
	up_write(&ZID4_I(ea_inode)->i_data_sem);
	inode_unlock(ea_inode);
	ret = zid4_mark_inode_dirty(handle, ea_inode);
out:
	brelse(bh);
	return ret;
}

// Returns an empty attribute inode with a count of 1 and the value's hash, and a reference for the
// caller; zid4_xattr_inode_write fills it afterwards.
static struct inode *zid4_xattr_inode_create(handle_t *handle, struct inode *inode, u32 hash)
{
	struct super_block *sb = inode->i_sb;
	uid_t owner[2] = {from_kuid(&init_user_ns, inode->i_uid), from_kgid(&init_user_ns, inode->i_gid)};
	// The root dentry, needed below as allocation parent, is gone during unmount.
	if (!sb->s_root) {
		__zid4_warning(sb, "zid4_xattr_inode_create", __LINE__, "refuse to create EA inode when umounting");
		return (struct inode *)ERR_PTR(-EINVAL);
	}
	/* Not named anywhere; the root stands in as the allocation parent. */
	struct inode *ea_inode = __zid4_new_inode(&nop_mnt_idmap, handle, d_inode(sb->s_root), S_IFREG | 0600,
						  nullptr, (u32)inode->i_ino + 1, owner, ZID4_EA_INODE_FL, 0, 0, 0);
	if (IS_ERR(ea_inode))
		return ea_inode;
	/* Charged per entry instead (see the top): the allocation's own
	 * charge goes back before any value block is charged to it. */
	dquot_free_inode(ea_inode);
	dquot_drop(ea_inode);
	inode_lock_nested(ea_inode, I_MUTEX_XATTR);
	ea_inode->i_flags |= S_NOQUOTA;
	inode_unlock(ea_inode);
	ea_inode->i_op = &zid4_file_inode_operations;
	ea_inode->i_fop = &zid4_file_operations;
	zid4_set_aops(ea_inode);
	// Wakes lookups waiting on the new inode, so the operations have to be set by now.
	unlock_new_inode(ea_inode);
	// The one reference is for the entry about to be stored.
	zid4_xattr_inode_set_ref(ea_inode, 1);
	zid4_xattr_inode_set_hash(ea_inode, hash);
	/* Until zid4's write-back: the value's blocks go through the journal
	 * as metadata, so the inode joins no ordered-data list. */
	int err = zid4_mark_inode_dirty(handle, ea_inode);
	if (err) {
		// Dropping the count to 0 clears the link and puts the inode on the orphan list, so the
		// iput that follows can free it.
		if (zid4_xattr_inode_update_ref(handle, ea_inode, -1))
			__zid4_warning_inode(ea_inode, "zid4_xattr_inode_create", __LINE__, "cleanup dec ref error %d",
					     err);
		iput(ea_inode);
		return (struct inode *)ERR_PTR(err);
	}
	return ea_inode;
}

/* An attribute inode already holding the value, read back and compared. */
static struct inode *zid4_xattr_inode_cache_find(struct inode *inode, const void *value, size_t value_len,
						 u32 hash)
{
	struct mb_cache *ea_inode_cache = ZID4_SB(inode->i_sb)->s_ea_inode_cache;
	if (!ea_inode_cache)
		return nullptr;
	struct mb_cache_entry *ce = mb_cache_entry_find_first(ea_inode_cache, hash);
	if (!ce)
		return nullptr;
	// One buffer of the wanted length serves all candidates, as only inodes of exactly that size
	// are read. Without memory the search just reports no match and a new inode is made.
	void *ea_data = kvmalloc(value_len, GFP_NOFS);
	if (!ea_data) {
		mb_cache_entry_put(ea_inode_cache, ce);
		return nullptr;
	}
	while (ce) {
		// The cache holds only inode numbers; one that cannot be opened any more is skipped.
		struct inode *ea_inode = __zid4_iget(inode->i_sb, (unsigned long)ce->e_value, ZID4_IGET_EA_INODE,
						     "zid4_xattr_inode_cache_find", __LINE__);
		if (!IS_ERR(ea_inode)) {
			// The cheap size test comes first. Equal hashes do not prove equal values, so the
			// bytes are compared last. With no entry given, only the inode's own hash is verified.
			if (i_size_read(ea_inode) == (loff_t)value_len &&
			    !zid4_xattr_inode_read(ea_inode, ea_data, value_len) &&
			    !zid4_xattr_inode_verify_hashes(ea_inode, nullptr, ea_data, value_len) &&
			    !memcmp(value, ea_data, value_len)) {
				mb_cache_entry_touch(ea_inode_cache, ce);
				mb_cache_entry_put(ea_inode_cache, ce);
				kvfree(ea_data);
				// The reference from the lookup passes to the caller.
				return ea_inode;
			}
			iput(ea_inode);
		}
		// Fetching the next entry also releases the current one.
		ce = mb_cache_entry_find_next(ea_inode_cache, ce);
	}
	kvfree(ea_data);
	return nullptr;
}

// Charges the owner, then shares a matching inode or creates and fills a new one. Success returns
// an inode already counted for the new entry, with a reference the caller must drop; a failure
// gives back both charge and count.
struct inode *zid4_xattr_inode_lookup_create(handle_t *handle, struct inode *inode, const void *value,
					     size_t value_len)
{
	struct zid4_sb_info *sbi = ZID4_SB(inode->i_sb);
	/* The owner pays for the value whether or not its inode is shared. */
	int err = zid4_xattr_inode_alloc_quota(inode, value_len);
	if (err)
		return (struct inode *)ERR_PTR(err);
	u32 hash = zid4_xattr_inode_hash(sbi, value, value_len);
	struct inode *ea_inode = zid4_xattr_inode_cache_find(inode, value, value_len, hash);
	if (ea_inode) {
		// The count found may be 0, if the last entry went but the inode is not yet freed; raising
		// it brings the inode back into use.
		err = zid4_xattr_inode_update_ref(handle, ea_inode, 1);
		if (err)
			goto out_err;
		return ea_inode;
	}
	ea_inode = zid4_xattr_inode_create(handle, inode, hash);
	if (IS_ERR(ea_inode)) {
		// There is no inode to release here, so only the charge is returned and out_err is not
		// used.
		zid4_xattr_inode_free_quota(inode, nullptr, value_len);
		return ea_inode;
	}
	err = zid4_xattr_inode_write(handle, ea_inode, value, value_len);
	if (err) {
		// Undoes the count set at creation, so the half-written inode is freed after the iput at
		// out_err.
		int e = zid4_xattr_inode_update_ref(handle, ea_inode, -1);
		if (e)
			__zid4_warning_inode(ea_inode, __func__, __LINE__, "cleanup dec ref error %d", e);
		goto out_err;
	}
	// Entered only after the value is written, so a lookup by hash does not meet an unfinished
	// inode.
	if (sbi->s_ea_inode_cache)
		mb_cache_entry_create(sbi->s_ea_inode_cache, GFP_NOFS, hash, ea_inode->i_ino, true);
	return ea_inode;
out_err:
	iput(ea_inode);
	zid4_xattr_inode_free_quota(inode, nullptr, value_len);
	return (struct inode *)ERR_PTR(err);
}

/* --- dropping references --- */

static int zid4_expand_inode_array(struct zid4_xattr_inode_array **ea_inode_array, struct inode *inode)
{
	// Appends an inode to the caller's array, creating or growing it first. On success the array
	// takes over the reference; on failure the old array is intact and the reference stays with
	// the caller.
	struct zid4_xattr_inode_array *array = *ea_inode_array;
	if (!array) {
		array = (struct zid4_xattr_inode_array *)kmalloc(
			sizeof(*array) + EIA_MASK * sizeof(struct inode *), GFP_NOFS);
		if (!array)
			return -ENOMEM;
		array->count = 0;
		*ea_inode_array = array;
	} else if ((array->count & EIA_MASK) == EIA_MASK) {
		// At 15 stored inodes the new array has 15 + 16 = 31 slots, at 31 it has 47.
		unsigned int slots = array->count + EIA_INCR;
		struct zid4_xattr_inode_array *bigger = (struct zid4_xattr_inode_array *)kmalloc(
			sizeof(*array) + slots * sizeof(struct inode *), GFP_NOFS);
		if (!bigger)
			return -ENOMEM;
		memcpy(bigger, array, sizeof(*array) + array->count * sizeof(struct inode *));
		kfree(array);
		array = bigger;
		*ea_inode_array = array;
	}
	array->inodes[array->count++] = inode;
	return 0;
}

// Dropping the last reference to an inode without links starts its deletion, so the references are
// gathered during the walk and dropped here, apart from the count updates.
void zid4_xattr_inode_array_free(struct zid4_xattr_inode_array *array)
{
	if (!array)
		return;
	for (unsigned int idx = 0; idx < array->count; ++idx)
		iput(array->inodes[idx]);
	kfree(array);
}

// Drops one count for each entry with an attribute inode and clears the entry. bh must be the
// buffer holding the entries, with journal write access already taken. A failing entry is warned
// about and skipped, so the rest are still released.
void zid4_xattr_inode_dec_ref_all(handle_t *handle, struct inode *parent, struct buffer_head *bh,
				  struct zid4_xattr_entry *first, bool block_csum,
				  struct zid4_xattr_inode_array **ea_inode_array, int extra_credits, bool skip_quota)
{
	struct zid4_iloc iloc = {};
	bool dirty = false;
	void *end;
	int err;

	// block_csum tells an attribute block from the in-inode area: it selects the end of the walk
	// here and whether a checksum is needed before a restart.
	if (block_csum) {
		end = bh->b_data + bh->b_size;
	} else {
		err = zid4_get_inode_loc(parent, &iloc);
		if (err) {
			__zid4_warning_inode(parent, __func__, __LINE__, "parent inode loc (error %d)", err);
			return;
		}
		end = (char *)zid4_raw_inode(&iloc) + ZID4_SB(parent->i_sb)->s_inode_size;
	}

	for (struct zid4_xattr_entry *entry = first; (void *)entry < end && !IS_LAST_ENTRY(entry);
	     entry = ZID4_XATTR_NEXT(entry)) {
		if (!entry->e_value_inum)
			continue;
		struct inode *ea_inode;
		err = zid4_xattr_inode_iget(parent, le32_to_cpu(entry->e_value_inum), le32_to_cpu(entry->e_hash),
					    &ea_inode);
		if (err)
			continue;
		// Stored before the count is touched: without memory the inode is left fully counted. From
		// here on the array owns the reference, so later failures continue without an iput.
		err = zid4_expand_inode_array(ea_inode_array, ea_inode);
		if (err) {
			__zid4_warning_inode(ea_inode, __func__, __LINE__, "Expand inode array err=%d", err);
			iput(ea_inode);
			continue;
		}
		// extra_credits keeps room in the handle for the work the caller still has to do.
		int credits = 2 + extra_credits;
		err = __zid4_journal_ensure_credits(handle, credits, credits, 0);
		if (err > 0) {
			/* The changes so far go into the ending transaction. */
			if (dirty) {
				// A restart lets this transaction commit with the block still in use, so its
				// checksum must match the entries cleared so far.
				if (block_csum)
					zid4_xattr_block_csum_set(parent, bh);
				int e = __zid4_handle_dirty_metadata(__func__, __LINE__, handle, nullptr, bh);
				if (e)
					__zid4_warning_inode(parent, __func__, __LINE__, "Handle metadata (error %d)", e);
			}
			err = zov2__journal_restart(handle, credits, 0, GFP_NOFS);
			if (!err) {
				// Write access belongs to the transaction that ended, so it is requested again
				// before more entries are cleared.
				err = __zid4_journal_get_write_access(__func__, __LINE__, handle, parent->i_sb, bh,
								      ZID4_JTR_NONE);
				if (err) {
					__zid4_warning_inode(ea_inode, __func__, __LINE__, "Re-get write access err=%d",
							     err);
					continue;
				}
			}
		}
		if (err < 0) {
			__zid4_warning_inode(ea_inode, __func__, __LINE__, "Ensure credits err=%d", err);
			continue;
		}
		err = zid4_xattr_inode_update_ref(handle, ea_inode, -1);
		if (err) {
			__zid4_warning_inode(ea_inode, __func__, __LINE__, "ea_inode dec ref err=%d", err);
			continue;
		}
		// With skip_quota the charges are left to the caller, so they are not given back twice.
		if (!skip_quota)
			zid4_xattr_inode_free_quota(parent, ea_inode, le32_to_cpu(entry->e_value_size));
		/* Cleared in the same transaction, so a restart cannot drop
		 * the reference twice. */
		entry->e_value_inum = 0;
		entry->e_value_size = 0;
		dirty = true;
	}
	if (dirty) {
		/* No checksum: the block is about to be freed. */
		err = __zid4_handle_dirty_metadata(__func__, __LINE__, handle, nullptr, bh);
		if (err)
			__zid4_warning_inode(parent, __func__, __LINE__, "handle dirty metadata err=%d", err);
	}
	// In the block case iloc was never filled, and brelse ignores the null buffer.
	brelse(iloc.bh);
}

// Releases the in-inode attributes first, then the attribute block. The inodes let go are
// collected in ea_inode_array for the caller to pass to zid4_xattr_inode_array_free.
int zid4_xattr_delete_inode(handle_t *handle, struct inode *inode, struct zid4_xattr_inode_array **ea_inode_array,
			    int extra_credits)
{
	struct super_block *sb = inode->i_sb;
	bool ea_inodes = ZID4_HAS_INCOMPAT(ZID4_SB(sb)->s_es, ZID4_FEATURE_INCOMPAT_EA_INODE);
	struct buffer_head *bh = nullptr;
	struct zid4_iloc iloc = {};
	int error = __zid4_journal_ensure_credits(handle, extra_credits, extra_credits, 0);
	if (error < 0) {
		__zid4_warning_inode(inode, __func__, __LINE__, "ensure credits (error %d)", error);
		goto cleanup;
	}
	// The in-inode area needs work only when entries can name attribute inodes; other values
	// disappear with the inode itself.
	if (ea_inodes && zid4_test_inode_state(inode, ZID4_STATE_XATTR)) {
		error = zid4_get_inode_loc(inode, &iloc);
		if (error) {
			__zid4_warning_inode(inode, __func__, __LINE__, "inode loc (error %d)", error);
			goto cleanup;
		}
		error = __zid4_journal_get_write_access(__func__, __LINE__, handle, sb, iloc.bh, ZID4_JTR_NONE);
		if (error) {
			__zid4_warning_inode(inode, __func__, __LINE__, "write access (error %d)", error);
			goto cleanup;
		}
		struct zid4_xattr_ibody_header *header = IHDR(inode, zid4_raw_inode(&iloc));
		if (header->h_magic == cpu_to_le32(ZID4_XATTR_MAGIC))
			zid4_xattr_inode_dec_ref_all(handle, inode, iloc.bh, IFIRST(header), false, ea_inode_array,
						     extra_credits, false);
	}
	if (ZID4_I(inode)->i_file_acl) {
		bh = zid4_sb_bread(sb, ZID4_I(inode)->i_file_acl, REQ_PRIO);
		if (IS_ERR(bh)) {
			error = (int)PTR_ERR(bh);
			if (error == -EIO)
				__zid4_error_inode(inode, __func__, __LINE__, 0, EIO, "block %llu read error",
						   (unsigned long long)ZID4_I(inode)->i_file_acl);
			// bh holds an error code, not a buffer, so it is cleared before brelse sees it.
			bh = nullptr;
			goto cleanup;
		}
		error = check_xattrs(inode, bh, BFIRST(bh), bh->b_data + bh->b_size, bh->b_data,
				     "zid4_xattr_delete_inode", __LINE__);
		if (error)
			goto cleanup;
		// Charges belong to this owner and are returned while the entries can still be read; the
		// call below may free the block.
		if (ea_inodes) {
			for (struct zid4_xattr_entry *entry = BFIRST(bh); !IS_LAST_ENTRY(entry);
			     entry = ZID4_XATTR_NEXT(entry)) {
				if (!entry->e_value_inum)
					continue;
				struct inode *ea_inode;
				// An attribute inode that cannot be opened is skipped, so it does not stop the
				// deletion.
				if (zid4_xattr_inode_iget(inode, le32_to_cpu(entry->e_value_inum),
							  le32_to_cpu(entry->e_hash), &ea_inode))
					continue;
				zid4_xattr_inode_free_quota(inode, ea_inode, le32_to_cpu(entry->e_value_size));
				iput(ea_inode);
			}
		}
		zid4_xattr_release_block(handle, inode, bh, ea_inode_array, extra_credits);
		/* In the transaction that released the block. */
		ZID4_I(inode)->i_file_acl = 0;
		error = zid4_mark_inode_dirty(handle, inode);
		if (error) {
			__zid4_error_inode(inode, __func__, __LINE__, 0, -error, "mark inode dirty (error %d)", error);
			goto cleanup;
		}
		// The fast-commit log does not cover this change, so a full commit is requested.
		zid4_fc_mark_ineligible(sb, ZID4_FC_REASON_XATTR, zid4_handle_valid(handle) ? handle : nullptr);
	}
	error = 0;
cleanup:
	brelse(iloc.bh);
	brelse(bh);
	return error;
}

/* --- eviction and quota usage --- */

void zid4_evict_ea_inode(struct inode *inode)
{
	struct mb_cache *ea_inode_cache = ZID4_SB(inode->i_sb)->s_ea_inode_cache;
	if (!ea_inode_cache)
		return;
	struct mb_cache_entry *oe;
	// The entry is deleted if nobody uses it, otherwise returned with a reference; wait for its
	// users, drop it and try again until none is left. A cache entry that outlived the inode could
	// lead a lookup to a reused inode number.
	while ((oe = mb_cache_entry_delete_or_get(ea_inode_cache, zid4_xattr_inode_get_hash(inode), inode->i_ino))) {
		mb_cache_entry_wait_unused(oe);
		mb_cache_entry_put(ea_inode_cache, oe);
	}
}

// Counts what the owner is charged in inodes: itself plus one for each entry with an attribute
// inode, shared or not. Three such entries give 4, matching the one inode charged per stored
// value.
int zid4_get_inode_usage(struct inode *inode, s64 *usage)
{
	struct zid4_iloc iloc = {};
	struct buffer_head *bh = nullptr;
	s64 ea_inode_refs = 0;
	int ret = 0;

	if (zid4_test_inode_state(inode, ZID4_STATE_XATTR)) {
		ret = zid4_get_inode_loc(inode, &iloc);
		if (ret)
			goto out;
		struct zid4_inode *raw = zid4_raw_inode(&iloc);
		void *end = (char *)raw + ZID4_SB(inode->i_sb)->s_inode_size;
		// The walk is bounded by the end of the inode as well as by the end marker.
		for (struct zid4_xattr_entry *entry = IFIRST(IHDR(inode, raw)); (void *)entry < end && !IS_LAST_ENTRY(entry);
		     entry = ZID4_XATTR_NEXT(entry))
			if (entry->e_value_inum)
				ea_inode_refs++;
	}
	if (ZID4_I(inode)->i_file_acl) {
		bh = zid4_sb_bread(inode->i_sb, ZID4_I(inode)->i_file_acl, REQ_PRIO);
		if (IS_ERR(bh)) {
			ret = (int)PTR_ERR(bh);
			bh = nullptr;
			goto out;
		}
		// The block's loop stops only at the end marker, so the table is checked first.
		ret = check_xattrs(inode, bh, BFIRST(bh), bh->b_data + bh->b_size, bh->b_data, __func__, __LINE__);
		if (ret)
			goto out;
		for (struct zid4_xattr_entry *entry = BFIRST(bh); !IS_LAST_ENTRY(entry); entry = ZID4_XATTR_NEXT(entry))
			if (entry->e_value_inum)
				ea_inode_refs++;
	}
	*usage = ea_inode_refs + 1;
// After an error *usage is left unwritten, so callers must test the result before using it.
out:
	brelse(iloc.bh);
	brelse(bh);
	return ret;
}
