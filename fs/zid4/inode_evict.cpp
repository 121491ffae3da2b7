/*
 * The last reference to a zid4 inode: a linked inode only drops its page
 * cache; an unlinked one gives back everything it owned (blocks,
 * attributes, attribute inodes, its orphan record, its number) in one
 * handle. If that handle cannot be had the inode stays allocated with its
 * orphan record, for the next mount to finish.
 */
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_super.h>
#include <korvu/pagemap.h>
#include <korvu/sched.h>
#include <korvu/timekeeping.h>
#include <korvu/writeback.h>
#include <korvu/zov2.h>
#include <korvu/quotaops.h>
#include <trace/events/zid4.h>

#include "xattr.h"
#include "zid4.h"

namespace {

constexpr int kTruncateHandle = 5;

/* Credits beyond the truncation: the attributes, and the quota records
 * that freeing the inode may empty (a quota file is charged to no one). */
int eviction_extra_credits(struct inode *inode)
{
	return 6 + ((inode->i_flags & S_NOQUOTA) ? 0 : ZID4_QUOTA_DEL_BLOCKS(inode->i_sb));
}

/* The credits of freeing an inode's blocks, attributes and number. */
int eviction_credits(struct inode *inode)
{
	unsigned long needed = (unsigned long)(inode->i_blocks >> (inode->i_sb->s_blocksize_bits - 9));
	if (needed < 2)
		needed = 2;
	if (needed > 64)
		needed = 64;
	return (int)ZID4_DATA_TRANS_BLOCKS(inode->i_sb) + (int)needed + eviction_extra_credits(inode) - 3;
}

void end_of_eviction(struct inode *inode)
{
	WARN_ON_ONCE(!list_empty_careful(&inode->i_io_list));
	if (!list_empty(&ZID4_I(inode)->i_fc_list))
		zid4_fc_mark_ineligible(inode->i_sb, ZID4_FC_REASON_NOMEM, nullptr);
	zid4_clear_inode(inode);
}

} // namespace

extern "C" {

void zid4_evict_inode(struct inode *inode)
{
	struct zov2_journal_handle *handle;
	struct zid4_xattr_inode_array *ea_inode_array = nullptr;
	const int extra_credits = eviction_extra_credits(inode);
	int err;
	bool freeze_protected = false;

	trace_zid4_evict_inode(inode);
	if (zid4_test_inode_flag(inode, ZID4_INODE_EA_INODE))
		zid4_evict_ea_inode(inode);
	if (inode->i_nlink) {
		truncate_inode_pages_final(&inode->i_data);
		goto no_delete;
	}
	if (is_bad_inode(inode))
		goto no_delete;
	/* The records the freed blocks and inode are released from. */
	dquot_initialize(inode);
	if (zid4_inode_journal_mode(inode) == ZID4_INODE_ORDERED_DATA_MODE && ZID4_I(inode)->jinode &&
	    ZID4_SB(inode->i_sb)->s_journal) {
		trace_zid4_begin_ordered_truncate(inode, 0);
		zov2_journal_begin_ordered_truncate(ZID4_SB(inode->i_sb)->s_journal, ZID4_I(inode)->jinode, 0);
	}
	truncate_inode_pages_final(&inode->i_data);
	if (!list_empty_careful(&inode->i_io_list))
		inode_io_list_del(inode);

	/* A caller already inside a handle holds the freeze level. */
	if (!current->journal_info) {
		sb_start_intwrite(inode->i_sb);
		freeze_protected = true;
	}
	handle = __zid4_journal_start_sb(inode, inode->i_sb, __LINE__, kTruncateHandle, eviction_credits(inode), 0,
					 (int)(8 * ZID4_SB(inode->i_sb)->s_cluster_ratio));
	if (IS_ERR(handle)) {
		__zid4_std_error(inode->i_sb, "zid4_evict_inode", __LINE__, (int)PTR_ERR(handle));
		/* The on-disk orphan record stays for the next mount. */
		zid4_orphan_del(nullptr, inode);
		if (freeze_protected)
			sb_end_intwrite(inode->i_sb);
		goto no_delete;
	}
	if ((IS_SYNC(inode) || (inode->i_sb->s_flags & SB_SYNCHRONOUS)) &&
	    (unsigned long)handle >= ZID4_NOJOURNAL_MAX_REF_COUNT)
		handle->h_sync = 1;
	/* A fast symlink's text must not read as block numbers. */
	if (zid4_inode_is_fast_symlink(inode))
		memset(ZID4_I(inode)->i_data, 0, sizeof(ZID4_I(inode)->i_data));
	inode->i_size = 0;
	err = zid4_mark_inode_dirty(handle, inode);
	if (err) {
		__zid4_warning(inode->i_sb, "zid4_evict_inode", __LINE__, "couldn't mark inode dirty (err %d)", err);
		goto stop_handle;
	}
	if (inode->i_blocks) {
		err = zid4_truncate(inode);
		if (err) {
			__zid4_error(inode->i_sb, "zid4_evict_inode", __LINE__, false, -err, 0,
				     "couldn't truncate inode %lu (err %d)", inode->i_ino, err);
			goto stop_handle;
		}
	}
	err = zid4_xattr_delete_inode(handle, inode, &ea_inode_array, extra_credits);
	if (err) {
		__zid4_warning(inode->i_sb, "zid4_evict_inode", __LINE__, "xattr delete (err %d)", err);
	stop_handle:
		__zid4_journal_stop(__FILE__, __LINE__, handle);
		zid4_orphan_del(nullptr, inode);
		if (freeze_protected)
			sb_end_intwrite(inode->i_sb);
		zid4_xattr_inode_array_free(ea_inode_array);
		goto no_delete;
	}
	zid4_orphan_del(handle, inode);
	ZID4_I(inode)->i_dtime = (u32)ktime_get_real_seconds();
	/* Freed only once the slot says it is deleted. */
	if (zid4_mark_inode_dirty(handle, inode))
		zid4_clear_inode(inode);
	else
		zid4_free_inode(handle, inode);
	__zid4_journal_stop(__FILE__, __LINE__, handle);
	if (freeze_protected)
		sb_end_intwrite(inode->i_sb);
	zid4_xattr_inode_array_free(ea_inode_array);
	return;
no_delete:
	end_of_eviction(inode);
}

} // extern "C"
