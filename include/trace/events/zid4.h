/* zid4's trace events (trace system "zid4").
 *
 * One list names every event with the argument list of its class; the
 * same list declares the events (one probe each, <trace/one_probe.h>)
 * and their probe stubs here, and defines them in fs/zid4/trace.cpp with
 * each class's BPF adapter. */
#pragma once

#include <korvu/byteorder.h>
#include <korvu/compiler.h>
#include <korvu/tracepoint.h>
#include <korvu/tracepoint.h>
#include <korvu/trace_events.h>
#include <korvu/types.h>

/* Declares the tracepoints of the zid4 filesystem by expanding macro lists. A ZID4_TP_ macro holds
   one class's argument list as two parenthesised groups, and ZID4_TRACE_EVENTS ties event names to
   those macros by class name. ZID4_TP_APPLY expands the class macro before passing its groups on,
   so an event's declaration, its probe stub and its class's BPF adapter are all built from the
   same text and cannot drift apart. The zid4_tp_arg overloads then define how a single argument is
   widened to the u64 a BPF program reads. Structures are passed by pointer throughout, so forward
   declarations are enough here. */
struct dentry;
struct extent_status;
struct file;
struct folio;
struct inode;
struct journal_s;
struct partial_cluster;
struct super_block;
struct writeback_control;
struct zid4_allocation_context;
struct zid4_allocation_request;
struct zid4_extent;
struct zid4_fsmap;
struct zid4_map_blocks;
struct zid4_prealloc_space;
struct zov2_journal_handle;

/* A translation unit may see these typedefs again in other headers. C++ accepts a repeated typedef
   only when it names the same type, so a change of width here has to be made in the other
   definitions too. */
typedef u32 tid_t;
typedef unsigned int zid4_group_t;
/* Twice the width of zid4_lblk_t, so a value of this type does not fit an argument declared with
   the other one; the compiler converts between them silently. */
typedef unsigned long long zid4_fsblk_t;
typedef u32 zid4_lblk_t;
/* Signed, unlike zid4_group_t, so it goes through the int overload of zid4_tp_arg: -1 reaches a
   BPF program as 0x00000000FFFFFFFF and must be cut back to 32 bits before a signed compare. */
typedef int zid4_grpblk_t;

/* The classes: the argument list (prototype, then the names passed on). */
#define ZID4_TP_zid4__bitmap_load (struct super_block *sb, unsigned long group), (sb, group)
/* Two events share this class, so changing its arguments changes both prototypes and the one
   adapter behind them. The same holds for the other classes that several events name. */
#define ZID4_TP_zid4__es_extent (struct inode *inode, struct extent_status *es), (inode, es)
/* The exit event, zid4_es_shrink_scan_exit, has the same argument types but puts nr_shrunk where
   this list has nr_to_scan, so it keeps a class of its own. */
#define ZID4_TP_zid4__es_shrink_enter (struct super_block *sb, int nr_to_scan, int cache_cnt), (sb, nr_to_scan, cache_cnt)
/* Shared by the fallocate_enter, punch_hole and zero_range events. The matching exit class is not
   laid out alike: its third argument is the unsigned int max_blocks, not the loff_t len, so the
   two cannot be read by one position-based layout. */
#define ZID4_TP_zid4__fallocate_mode (struct inode *inode, loff_t offset, loff_t len, int mode), (inode, offset, len, mode)
#define ZID4_TP_zid4__folio_op (struct inode *inode, struct folio *folio), (inode, folio)
/* Here flags is the fourth argument, while in the exit class it is the second. A consumer that
   pairs the two events has to index them separately. */
#define ZID4_TP_zid4__map_blocks_enter (struct inode *inode, zid4_lblk_t lblk, unsigned int len, unsigned int flags), (inode, lblk, len, flags)
/* Passes the map as a pointer, where the enter class passes lblk and len as plain values. The int
   ret is zero-extended on its way to BPF, so -28 appears as 0x00000000FFFFFFE4. */
#define ZID4_TP_zid4__map_blocks_exit (struct inode *inode, unsigned int flags, struct zid4_map_blocks *map, int ret), (inode, flags, map, ret)
#define ZID4_TP_zid4__mb_new_pa (struct zid4_allocation_context *ac, struct zid4_prealloc_space *pa), (ac, pa)
/* The inode sits between sb and group, so group, start and len are each one position later than in
   zid4__trim. That extra argument is why the two cannot share a class. */
#define ZID4_TP_zid4__mballoc (struct super_block *sb, struct inode *inode, zid4_group_t group, zid4_grpblk_t start, zid4_grpblk_t len), (sb, inode, group, start, len)
#define ZID4_TP_zid4__trim (struct super_block *sb, zid4_group_t group, zid4_grpblk_t start, zid4_grpblk_t len), (sb, group, start, len)
#define ZID4_TP_zid4__truncate (struct inode *inode), (inode)
#define ZID4_TP_zid4__write_begin (struct inode *inode, loff_t pos, unsigned int len), (inode, pos, len)
/* Extends the zid4__write_begin list at its end, so inode, pos and len keep the same positions in
   the begin and end events. A new argument is best appended for the same reason. */
#define ZID4_TP_zid4__write_end (struct inode *inode, loff_t pos, unsigned int len, unsigned int copied), (inode, pos, len, copied)
#define ZID4_TP_zid4_alloc_da_blocks (struct inode *inode), (inode)
#define ZID4_TP_zid4_allocate_blocks (struct zid4_allocation_request *ar, u64 block), (ar, block)
/* The new inode comes first and dir second, whereas zid4_request_inode starts with dir. Both are
   struct inode pointers, so swapping them at a call site compiles without a warning. */
#define ZID4_TP_zid4_allocate_inode (struct inode *inode, struct inode *dir, int mode), (inode, dir, mode)
#define ZID4_TP_zid4_begin_ordered_truncate (struct inode *inode, loff_t new_size), (inode, new_size)
#define ZID4_TP_zid4_collapse_range (struct inode *inode, loff_t offset, loff_t len), (inode, offset, len)
#define ZID4_TP_zid4_da_release_space (struct inode *inode, int freed_blocks), (inode, freed_blocks)
#define ZID4_TP_zid4_da_reserve_space (struct inode *inode, int nr_resv), (inode, nr_resv)
#define ZID4_TP_zid4_da_update_reserve_space (struct inode *inode, int used_blocks, int quota_claim), (inode, used_blocks, quota_claim)
#define ZID4_TP_zid4_da_write_pages (struct inode *inode, unsigned long first_page, struct writeback_control *wbc), (inode, first_page, wbc)
#define ZID4_TP_zid4_da_write_pages_extent (struct inode *inode, struct zid4_map_blocks *map), (inode, map)
#define ZID4_TP_zid4_discard_blocks (struct super_block *sb, u64 blk, u64 count), (sb, blk, count)
#define ZID4_TP_zid4_discard_preallocations (struct inode *inode, unsigned int len), (inode, len)
#define ZID4_TP_zid4_drop_inode (struct inode *inode, int drop), (inode, drop)
/* The function name travels as a pointer. After zid4_tp_arg a consumer holds the address of the
   string and not its text. */
#define ZID4_TP_zid4_error (struct super_block *sb, const char *function, unsigned int line), (sb, function, line)
#define ZID4_TP_zid4_es_find_extent_range_enter (struct inode *inode, zid4_lblk_t lblk), (inode, lblk)
#define ZID4_TP_zid4_es_find_extent_range_exit (struct inode *inode, struct extent_status *es), (inode, es)
/* The two trailing flags have the same type, so the compiler cannot catch them being passed in the
   wrong order. Each becomes exactly 0 or 1 through the bool overload. */
#define ZID4_TP_zid4_es_insert_delayed_extent (struct inode *inode, struct extent_status *es, bool lclu_allocated, bool end_allocated), (inode, es, lclu_allocated, end_allocated)
#define ZID4_TP_zid4_es_lookup_extent_enter (struct inode *inode, zid4_lblk_t lblk), (inode, lblk)
#define ZID4_TP_zid4_es_lookup_extent_exit (struct inode *inode, struct extent_status *es, int found), (inode, es, found)
/* Both numbers are zid4_lblk_t: the second is a length, not an end. zid4_ext_remove_space, by
   contrast, takes start and end in the same positions. */
#define ZID4_TP_zid4_es_remove_extent (struct inode *inode, zid4_lblk_t lblk, zid4_lblk_t len), (inode, lblk, len)
#define ZID4_TP_zid4_es_shrink (struct super_block *sb, int nr_shrunk, u64 scan_time, int nr_skipped, int retried), (sb, nr_shrunk, scan_time, nr_skipped, retried)
#define ZID4_TP_zid4_es_shrink_scan_exit (struct super_block *sb, int nr_shrunk, int cache_cnt), (sb, nr_shrunk, cache_cnt)
#define ZID4_TP_zid4_evict_inode (struct inode *inode), (inode)
#define ZID4_TP_zid4_ext_convert_to_initialized_enter (struct inode *inode, struct zid4_map_blocks *map, struct zid4_extent *ux), (inode, map, ux)
/* Repeats the first three arguments of zid4_ext_convert_to_initialized_enter and adds ix last, so
   the shared positions mean the same in both events. */
#define ZID4_TP_zid4_ext_convert_to_initialized_fastpath (struct inode *inode, struct zid4_map_blocks *map, struct zid4_extent *ux, struct zid4_extent *ix), (inode, map, ux, ix)
#define ZID4_TP_zid4_ext_handle_unwritten_extents (struct inode *inode, struct zid4_map_blocks *map, int flags, unsigned int allocated, zid4_fsblk_t newblock), (inode, map, flags, allocated, newblock)
/* Order matters because the widths differ: if the last two were swapped, a block number such as
   0x100000005 would be cut to 5 in the 32-bit lblk without an error. */
#define ZID4_TP_zid4_ext_load_extent (struct inode *inode, zid4_lblk_t lblk, zid4_fsblk_t pblk), (inode, lblk, pblk)
#define ZID4_TP_zid4_ext_remove_space (struct inode *inode, zid4_lblk_t start, zid4_lblk_t end, int depth), (inode, start, end, depth)
/* Continues the zid4_ext_remove_space list with the state at the end of the work. The last
   argument is the one value in these lists with a byte-order type: it is little-endian, so it has
   to be converted before use as a number. On a big-endian machine a raw 4 would read as 0x0400,
   which is 1024. */
#define ZID4_TP_zid4_ext_remove_space_done (struct inode *inode, zid4_lblk_t start, zid4_lblk_t end, int depth, struct partial_cluster *pc, __le16 eh_entries), (inode, start, end, depth, pc, eh_entries)
#define ZID4_TP_zid4_ext_rm_idx (struct inode *inode, zid4_fsblk_t pblk), (inode, pblk)
#define ZID4_TP_zid4_ext_rm_leaf (struct inode *inode, zid4_lblk_t start, struct zid4_extent *ex, struct partial_cluster *pc), (inode, start, ex, pc)
#define ZID4_TP_zid4_ext_show_extent (struct inode *inode, zid4_lblk_t lblk, zid4_fsblk_t pblk, u16 len), (inode, lblk, pblk, len)
#define ZID4_TP_zid4_fallocate_exit (struct inode *inode, loff_t offset, unsigned int max_blocks, int ret), (inode, offset, max_blocks, ret)
#define ZID4_TP_zid4_fc_cleanup (struct journal_s *journal, int full, tid_t tid), (journal, full, tid)
#define ZID4_TP_zid4_fc_commit_start (struct super_block *sb, tid_t commit_tid), (sb, commit_tid)
/* The transaction id is the last argument here but the second in zid4_fc_commit_start, so matching
   a stop to its start means comparing different positions. */
#define ZID4_TP_zid4_fc_commit_stop (struct super_block *sb, int nblks, int reason, tid_t commit_tid), (sb, nblks, reason, commit_tid)
#define ZID4_TP_zid4_fc_replay (struct super_block *sb, int tag, int ino, int priv1, int priv2), (sb, tag, ino, priv1, priv2)
#define ZID4_TP_zid4_fc_replay_scan (struct super_block *sb, int error, int off), (sb, error, off)
#define ZID4_TP_zid4_fc_stats (struct super_block *sb), (sb)
/* Used by the create, link and unlink tracking events. They differ in name alone, so a consumer
   attached to more than one has to tell them apart by the event and not by the arguments. */
#define ZID4_TP_zid4_fc_track_dentry (struct zov2_journal_handle *handle, struct inode *inode, struct dentry *dentry, int ret), (handle, inode, dentry, ret)
#define ZID4_TP_zid4_fc_track_inode (struct zov2_journal_handle *handle, struct inode *inode, int ret), (handle, inode, ret)
/* start and end are plain long, so their width follows the machine word, unlike the fixed 32-bit
   zid4_lblk_t ranges used by the extent classes. */
#define ZID4_TP_zid4_fc_track_range (struct zov2_journal_handle *handle, struct inode *inode, long start, long end, int ret), (handle, inode, start, end, ret)
#define ZID4_TP_zid4_forget (struct inode *inode, int is_metadata, __u64 block), (inode, is_metadata, block)
/* The block number is second here but third in zid4_forget, where is_metadata comes before it. */
#define ZID4_TP_zid4_free_blocks (struct inode *inode, __u64 block, unsigned long count, int flags), (inode, block, count, flags)
#define ZID4_TP_zid4_free_inode (struct inode *inode), (inode)
/* Carries the key or mapping as separate values, while zid4_getfsmap_class passes a pointer to a
   struct zid4_fsmap. Each of the two serves a low key, a high key and a mapping event. */
#define ZID4_TP_zid4_fsmap_class (struct super_block *sb, u32 keydev, u32 agno, u64 bno, u64 len, u64 owner), (sb, keydev, agno, bno, len, owner)
#define ZID4_TP_zid4_get_implied_cluster_alloc_exit (struct super_block *sb, struct zid4_map_blocks *map, int ret), (sb, map, ret)
#define ZID4_TP_zid4_getfsmap_class (struct super_block *sb, struct zid4_fsmap *fsmap), (sb, fsmap)
#define ZID4_TP_zid4_insert_range (struct inode *inode, loff_t offset, loff_t len), (inode, offset, len)
/* Has no inode argument, unlike zid4__folio_op, so a consumer must start from the folio. */
#define ZID4_TP_zid4_invalidate_folio_op (struct folio *folio, size_t offset, size_t length), (folio, offset, length)
#define ZID4_TP_zid4_journal_start_inode (struct inode *inode, int blocks, int rsv_blocks, int revoke_creds, int type, unsigned long IP), (inode, blocks, rsv_blocks, revoke_creds, type, IP)
#define ZID4_TP_zid4_journal_start_reserved (struct super_block *sb, int blocks, unsigned long IP), (sb, blocks, IP)
/* Matches zid4_journal_start_inode in all but the first argument, which is a super_block here and
   an inode there. Keep the two lists in step so that the remaining positions stay aligned. */
#define ZID4_TP_zid4_journal_start_sb (struct super_block *sb, int blocks, int rsv_blocks, int revoke_creds, int type, unsigned long IP), (sb, blocks, rsv_blocks, revoke_creds, type, IP)
#define ZID4_TP_zid4_lazy_itable_init (struct super_block *sb, zid4_group_t group), (sb, group)
#define ZID4_TP_zid4_load_inode (struct super_block *sb, unsigned long ino), (sb, ino)
#define ZID4_TP_zid4_mark_inode_dirty (struct inode *inode, unsigned long IP), (inode, IP)
#define ZID4_TP_zid4_mb_discard_preallocations (struct super_block *sb, int needed), (sb, needed)
#define ZID4_TP_zid4_mb_release_group_pa (struct super_block *sb, struct zid4_prealloc_space *pa), (sb, pa)
/* Has no super_block in front, unlike zid4_mb_release_group_pa, so pa is the first argument here
   and the second there. */
#define ZID4_TP_zid4_mb_release_inode_pa (struct zid4_prealloc_space *pa, u64 block, unsigned int count), (pa, block, count)
#define ZID4_TP_zid4_mballoc_alloc (struct zid4_allocation_context *ac), (ac)
/* The same list as zid4_mballoc_alloc but a separate class, and so a separate adapter. Classes are
   told apart by name and not by signature. */
#define ZID4_TP_zid4_mballoc_prealloc (struct zid4_allocation_context *ac), (ac)
#define ZID4_TP_zid4_nfs_commit_metadata (struct inode *inode), (inode)
#define ZID4_TP_zid4_other_inode_update_time (struct inode *inode, ino_t orig_ino), (inode, orig_ino)
#define ZID4_TP_zid4_prefetch_bitmaps (struct super_block *sb, zid4_group_t group, zid4_group_t next, unsigned int prefetch_ios), (sb, group, next, prefetch_ios)
/* Like zid4__bitmap_load with a prefetch flag added, which is why this event cannot join that
   class. */
#define ZID4_TP_zid4_read_block_bitmap_load (struct super_block *sb, unsigned long group, bool prefetch), (sb, group, prefetch)
/* Despite their names, from and to are not two ends of one range in one unit: from is a 32-bit
   zid4_lblk_t and to is a 64-bit zid4_fsblk_t, so subtracting them gives no length. */
#define ZID4_TP_zid4_remove_blocks (struct inode *inode, struct zid4_extent *ex, zid4_lblk_t from, zid4_fsblk_t to, struct partial_cluster *pc), (inode, ex, from, to, pc)
#define ZID4_TP_zid4_request_blocks (struct zid4_allocation_request *ar), (ar)
#define ZID4_TP_zid4_request_inode (struct inode *dir, int mode), (dir, mode)
#define ZID4_TP_zid4_shutdown (struct super_block *sb, unsigned long flags), (sb, flags)
#define ZID4_TP_zid4_sync_file_enter (struct file *file, int datasync), (file, datasync)
#define ZID4_TP_zid4_sync_file_exit (struct inode *inode, int ret), (inode, ret)
#define ZID4_TP_zid4_sync_fs (struct super_block *sb, int wait), (sb, wait)
#define ZID4_TP_zid4_unlink_enter (struct inode *parent, struct dentry *dentry), (parent, dentry)
/* The dentry comes first here but second in zid4_unlink_enter, which has the parent inode in front
   of it. */
#define ZID4_TP_zid4_unlink_exit (struct dentry *dentry, int ret), (dentry, ret)
#define ZID4_TP_zid4_update_sb (struct super_block *sb, zid4_fsblk_t fsblk, unsigned int flags), (sb, fsblk, flags)
#define ZID4_TP_zid4_writepages (struct inode *inode, struct writeback_control *wbc), (inode, wbc)
#define ZID4_TP_zid4_writepages_result (struct inode *inode, struct writeback_control *wbc, int ret, int pages_written), (inode, wbc, ret, pages_written)

/* The classes, each with a BPF adapter. */
#define ZID4_TRACE_CLASSES(CLASS) \
	CLASS(zid4__bitmap_load) \
	CLASS(zid4__es_extent) \
	CLASS(zid4__es_shrink_enter) \
	CLASS(zid4__fallocate_mode) \
	CLASS(zid4__folio_op) \
	CLASS(zid4__map_blocks_enter) \
	CLASS(zid4__map_blocks_exit) \
	CLASS(zid4__mb_new_pa) \
	CLASS(zid4__mballoc) \
	CLASS(zid4__trim) \
	CLASS(zid4__truncate) \
	CLASS(zid4__write_begin) \
	CLASS(zid4__write_end) \
	CLASS(zid4_alloc_da_blocks) \
	CLASS(zid4_allocate_blocks) \
	CLASS(zid4_allocate_inode) \
	CLASS(zid4_begin_ordered_truncate) \
	CLASS(zid4_collapse_range) \
	CLASS(zid4_da_release_space) \
	CLASS(zid4_da_reserve_space) \
	CLASS(zid4_da_update_reserve_space) \
	CLASS(zid4_da_write_pages) \
	CLASS(zid4_da_write_pages_extent) \
	CLASS(zid4_discard_blocks) \
	CLASS(zid4_discard_preallocations) \
	CLASS(zid4_drop_inode) \
	CLASS(zid4_error) \
	CLASS(zid4_es_find_extent_range_enter) \
	CLASS(zid4_es_find_extent_range_exit) \
	CLASS(zid4_es_insert_delayed_extent) \
	CLASS(zid4_es_lookup_extent_enter) \
	CLASS(zid4_es_lookup_extent_exit) \
	CLASS(zid4_es_remove_extent) \
	CLASS(zid4_es_shrink) \
	CLASS(zid4_es_shrink_scan_exit) \
	CLASS(zid4_evict_inode) \
	CLASS(zid4_ext_convert_to_initialized_enter) \
	CLASS(zid4_ext_convert_to_initialized_fastpath) \
	CLASS(zid4_ext_handle_unwritten_extents) \
	CLASS(zid4_ext_load_extent) \
	CLASS(zid4_ext_remove_space) \
	CLASS(zid4_ext_remove_space_done) \
	CLASS(zid4_ext_rm_idx) \
	CLASS(zid4_ext_rm_leaf) \
	CLASS(zid4_ext_show_extent) \
	CLASS(zid4_fallocate_exit) \
	CLASS(zid4_fc_cleanup) \
	CLASS(zid4_fc_commit_start) \
	CLASS(zid4_fc_commit_stop) \
	CLASS(zid4_fc_replay) \
	CLASS(zid4_fc_replay_scan) \
	CLASS(zid4_fc_stats) \
	CLASS(zid4_fc_track_dentry) \
	CLASS(zid4_fc_track_inode) \
	CLASS(zid4_fc_track_range) \
	CLASS(zid4_forget) \
	CLASS(zid4_free_blocks) \
	CLASS(zid4_free_inode) \
	CLASS(zid4_fsmap_class) \
	CLASS(zid4_get_implied_cluster_alloc_exit) \
	CLASS(zid4_getfsmap_class) \
	CLASS(zid4_insert_range) \
	CLASS(zid4_invalidate_folio_op) \
	CLASS(zid4_journal_start_inode) \
	CLASS(zid4_journal_start_reserved) \
	CLASS(zid4_journal_start_sb) \
	CLASS(zid4_lazy_itable_init) \
	CLASS(zid4_load_inode) \
	CLASS(zid4_mark_inode_dirty) \
	CLASS(zid4_mb_discard_preallocations) \
	CLASS(zid4_mb_release_group_pa) \
	CLASS(zid4_mb_release_inode_pa) \
	CLASS(zid4_mballoc_alloc) \
	CLASS(zid4_mballoc_prealloc) \
	CLASS(zid4_nfs_commit_metadata) \
	CLASS(zid4_other_inode_update_time) \
	CLASS(zid4_prefetch_bitmaps) \
	CLASS(zid4_read_block_bitmap_load) \
	CLASS(zid4_remove_blocks) \
	CLASS(zid4_request_blocks) \
	CLASS(zid4_request_inode) \
	CLASS(zid4_shutdown) \
	CLASS(zid4_sync_file_enter) \
	CLASS(zid4_sync_file_exit) \
	CLASS(zid4_sync_fs) \
	CLASS(zid4_unlink_enter) \
	CLASS(zid4_unlink_exit) \
	CLASS(zid4_update_sb) \
	CLASS(zid4_writepages) \
	CLASS(zid4_writepages_result)

/* The events, each with its class; the list defines what the classes
 * share and nothing else. */
#define ZID4_TRACE_EVENTS(EVENT) \
	EVENT(zid4_load_inode_bitmap, zid4__bitmap_load) \
	EVENT(zid4_mb_bitmap_load, zid4__bitmap_load) \
	EVENT(zid4_mb_buddy_bitmap_load, zid4__bitmap_load) \
	EVENT(zid4_es_cache_extent, zid4__es_extent) \
	EVENT(zid4_es_insert_extent, zid4__es_extent) \
	EVENT(zid4_es_shrink_count, zid4__es_shrink_enter) \
	EVENT(zid4_es_shrink_scan_enter, zid4__es_shrink_enter) \
	EVENT(zid4_fallocate_enter, zid4__fallocate_mode) \
	EVENT(zid4_punch_hole, zid4__fallocate_mode) \
	EVENT(zid4_zero_range, zid4__fallocate_mode) \
	EVENT(zid4_read_folio, zid4__folio_op) \
	EVENT(zid4_release_folio, zid4__folio_op) \
	EVENT(zid4_ext_map_blocks_enter, zid4__map_blocks_enter) \
	EVENT(zid4_ind_map_blocks_enter, zid4__map_blocks_enter) \
	EVENT(zid4_ext_map_blocks_exit, zid4__map_blocks_exit) \
	EVENT(zid4_ind_map_blocks_exit, zid4__map_blocks_exit) \
	EVENT(zid4_mb_new_group_pa, zid4__mb_new_pa) \
	EVENT(zid4_mb_new_inode_pa, zid4__mb_new_pa) \
	EVENT(zid4_mballoc_discard, zid4__mballoc) \
	EVENT(zid4_mballoc_free, zid4__mballoc) \
	EVENT(zid4_trim_all_free, zid4__trim) \
	EVENT(zid4_trim_extent, zid4__trim) \
	EVENT(zid4_truncate_enter, zid4__truncate) \
	EVENT(zid4_truncate_exit, zid4__truncate) \
	EVENT(zid4_da_write_begin, zid4__write_begin) \
	EVENT(zid4_write_begin, zid4__write_begin) \
	EVENT(zid4_da_write_end, zid4__write_end) \
	EVENT(zid4_journalled_write_end, zid4__write_end) \
	EVENT(zid4_write_end, zid4__write_end) \
	EVENT(zid4_alloc_da_blocks, zid4_alloc_da_blocks) \
	EVENT(zid4_allocate_blocks, zid4_allocate_blocks) \
	EVENT(zid4_allocate_inode, zid4_allocate_inode) \
	EVENT(zid4_begin_ordered_truncate, zid4_begin_ordered_truncate) \
	EVENT(zid4_collapse_range, zid4_collapse_range) \
	EVENT(zid4_da_release_space, zid4_da_release_space) \
	EVENT(zid4_da_reserve_space, zid4_da_reserve_space) \
	EVENT(zid4_da_update_reserve_space, zid4_da_update_reserve_space) \
	EVENT(zid4_da_write_pages, zid4_da_write_pages) \
	EVENT(zid4_da_write_pages_extent, zid4_da_write_pages_extent) \
	EVENT(zid4_discard_blocks, zid4_discard_blocks) \
	EVENT(zid4_discard_preallocations, zid4_discard_preallocations) \
	EVENT(zid4_drop_inode, zid4_drop_inode) \
	EVENT(zid4_error, zid4_error) \
	EVENT(zid4_es_find_extent_range_enter, zid4_es_find_extent_range_enter) \
	EVENT(zid4_es_find_extent_range_exit, zid4_es_find_extent_range_exit) \
	EVENT(zid4_es_insert_delayed_extent, zid4_es_insert_delayed_extent) \
	EVENT(zid4_es_lookup_extent_enter, zid4_es_lookup_extent_enter) \
	EVENT(zid4_es_lookup_extent_exit, zid4_es_lookup_extent_exit) \
	EVENT(zid4_es_remove_extent, zid4_es_remove_extent) \
	EVENT(zid4_es_shrink, zid4_es_shrink) \
	EVENT(zid4_es_shrink_scan_exit, zid4_es_shrink_scan_exit) \
	EVENT(zid4_evict_inode, zid4_evict_inode) \
	EVENT(zid4_ext_convert_to_initialized_enter, zid4_ext_convert_to_initialized_enter) \
	EVENT(zid4_ext_convert_to_initialized_fastpath, zid4_ext_convert_to_initialized_fastpath) \
	EVENT(zid4_ext_handle_unwritten_extents, zid4_ext_handle_unwritten_extents) \
	EVENT(zid4_ext_load_extent, zid4_ext_load_extent) \
	EVENT(zid4_ext_remove_space, zid4_ext_remove_space) \
	EVENT(zid4_ext_remove_space_done, zid4_ext_remove_space_done) \
	EVENT(zid4_ext_rm_idx, zid4_ext_rm_idx) \
	EVENT(zid4_ext_rm_leaf, zid4_ext_rm_leaf) \
	EVENT(zid4_ext_show_extent, zid4_ext_show_extent) \
	EVENT(zid4_fallocate_exit, zid4_fallocate_exit) \
	EVENT(zid4_fc_cleanup, zid4_fc_cleanup) \
	EVENT(zid4_fc_commit_start, zid4_fc_commit_start) \
	EVENT(zid4_fc_commit_stop, zid4_fc_commit_stop) \
	EVENT(zid4_fc_replay, zid4_fc_replay) \
	EVENT(zid4_fc_replay_scan, zid4_fc_replay_scan) \
	EVENT(zid4_fc_stats, zid4_fc_stats) \
	EVENT(zid4_fc_track_create, zid4_fc_track_dentry) \
	EVENT(zid4_fc_track_link, zid4_fc_track_dentry) \
	EVENT(zid4_fc_track_unlink, zid4_fc_track_dentry) \
	EVENT(zid4_fc_track_inode, zid4_fc_track_inode) \
	EVENT(zid4_fc_track_range, zid4_fc_track_range) \
	EVENT(zid4_forget, zid4_forget) \
	EVENT(zid4_free_blocks, zid4_free_blocks) \
	EVENT(zid4_free_inode, zid4_free_inode) \
	EVENT(zid4_fsmap_high_key, zid4_fsmap_class) \
	EVENT(zid4_fsmap_low_key, zid4_fsmap_class) \
	EVENT(zid4_fsmap_mapping, zid4_fsmap_class) \
	EVENT(zid4_get_implied_cluster_alloc_exit, zid4_get_implied_cluster_alloc_exit) \
	EVENT(zid4_getfsmap_high_key, zid4_getfsmap_class) \
	EVENT(zid4_getfsmap_low_key, zid4_getfsmap_class) \
	EVENT(zid4_getfsmap_mapping, zid4_getfsmap_class) \
	EVENT(zid4_insert_range, zid4_insert_range) \
	EVENT(zid4_invalidate_folio, zid4_invalidate_folio_op) \
	EVENT(zid4_journalled_invalidate_folio, zid4_invalidate_folio_op) \
	EVENT(zid4_journal_start_inode, zid4_journal_start_inode) \
	EVENT(zid4_journal_start_reserved, zid4_journal_start_reserved) \
	EVENT(zid4_journal_start_sb, zid4_journal_start_sb) \
	EVENT(zid4_lazy_itable_init, zid4_lazy_itable_init) \
	EVENT(zid4_load_inode, zid4_load_inode) \
	EVENT(zid4_mark_inode_dirty, zid4_mark_inode_dirty) \
	EVENT(zid4_mb_discard_preallocations, zid4_mb_discard_preallocations) \
	EVENT(zid4_mb_release_group_pa, zid4_mb_release_group_pa) \
	EVENT(zid4_mb_release_inode_pa, zid4_mb_release_inode_pa) \
	EVENT(zid4_mballoc_alloc, zid4_mballoc_alloc) \
	EVENT(zid4_mballoc_prealloc, zid4_mballoc_prealloc) \
	EVENT(zid4_nfs_commit_metadata, zid4_nfs_commit_metadata) \
	EVENT(zid4_other_inode_update_time, zid4_other_inode_update_time) \
	EVENT(zid4_prefetch_bitmaps, zid4_prefetch_bitmaps) \
	EVENT(zid4_read_block_bitmap_load, zid4_read_block_bitmap_load) \
	EVENT(zid4_remove_blocks, zid4_remove_blocks) \
	EVENT(zid4_request_blocks, zid4_request_blocks) \
	EVENT(zid4_request_inode, zid4_request_inode) \
	EVENT(zid4_shutdown, zid4_shutdown) \
	EVENT(zid4_sync_file_enter, zid4_sync_file_enter) \
	EVENT(zid4_sync_file_exit, zid4_sync_file_exit) \
	EVENT(zid4_sync_fs, zid4_sync_fs) \
	EVENT(zid4_unlink_enter, zid4_unlink_enter) \
	EVENT(zid4_unlink_exit, zid4_unlink_exit) \
	EVENT(zid4_update_sb, zid4_update_sb) \
	EVENT(zid4_writepages, zid4_writepages) \
	EVENT(zid4_writepages_result, zid4_writepages_result)

/* Expands the class's two lists into separate arguments of m. */
#define ZID4_TP_APPLY(m, ...) m(__VA_ARGS__)
/* Each event also has a probe stub of its probe's prototype. */
#define ZID4_TP_DECLARE_(name, proto, args)                                                                   \
	DECLARE_TRACE(name, TP_PROTO proto, TP_ARGS args)                                           \
	extern "C" void __probestub_##name(void *data, TP_PROTO proto);
/* Pasting yields a class macro whose expansion contains the comma between prototype and names.
   ZID4_TP_DECLARE_ needs three arguments, and a direct call would count two because arguments are
   counted before they are expanded; the step through ZID4_TP_APPLY lets the comma split them. A
   misspelt class stays a plain identifier, so the expansion stops with a missing-argument error. */
#define ZID4_TP_DECLARE_EVENT(name, cls) ZID4_TP_APPLY(ZID4_TP_DECLARE_, name, ZID4_TP_##cls)

/* For EVENT(zid4_read_folio, zid4__folio_op) this gives the DECLARE_TRACE for zid4_read_folio and
   a stub __probestub_zid4_read_folio(void *data, struct inode *inode, struct folio *folio). The
   expansion supplies its own semicolons, so none follows here. */
ZID4_TRACE_EVENTS(ZID4_TP_DECLARE_EVENT)

/* A BPF program sees every argument as 64 bits, zero-extended: a negative
 * 32-bit value keeps its pattern in the low half. */
static inline u64 zid4_tp_arg(const void *v) { return (u64)(unsigned long)v; }
/* Needed for a defined 0 or 1. An object pointer still picks the const void * overload, since C++
   ranks that conversion above pointer to bool; a function pointer or a pointer to volatile cannot
   take that route and would land here as 1, so cast such an argument first. */
static inline u64 zid4_tp_arg(bool v) { return v ? 1 : 0; }
static inline u64 zid4_tp_arg(unsigned char v) { return v; }
/* Goes through unsigned char first, because widening a signed value directly would copy its sign
   upwards: -2 becomes 0xFE and not 0xFFFFFFFFFFFFFFFE. */
static inline u64 zid4_tp_arg(signed char v) { return (unsigned char)v; }
static inline u64 zid4_tp_arg(unsigned short v) { return v; }
/* Clears everything above 16 bits, so -1 gives 0xFFFF. A reader must sign-extend from the
   argument's own width, not from 32 bits. */
static inline u64 zid4_tp_arg(short v) { return (unsigned short)v; }
static inline u64 zid4_tp_arg(unsigned int v) { return v; }
/* Handles the return codes and signed counts of the classes. The cast to unsigned int keeps the 32
   bits and makes the widening fill with zeros: -5 becomes 0x00000000FFFFFFFB. To recover it, a BPF
   program has to cast the low half back to int. */
static inline u64 zid4_tp_arg(int v) { return (unsigned int)v; }
/* long and long long are distinct types even where their widths agree, so both families need
   overloads; without one, a call with that type would be ambiguous. */
static inline u64 zid4_tp_arg(unsigned long v) { return v; }
/* The result depends on the word size: -1 fills all 64 bits where long has 64, but gives
   0x00000000FFFFFFFF where it has 32. */
static inline u64 zid4_tp_arg(long v) { return (unsigned long)v; }
static inline u64 zid4_tp_arg(unsigned long long v) { return v; }
/* With 64 bits there is no upper part to clear, so a negative value keeps its full pattern and can
   be cast straight back. */
static inline u64 zid4_tp_arg(long long v) { return (unsigned long long)v; }

/* The leading pointer is the data given at registration and precedes the class's own arguments. C
   linkage leaves parameter types out of the symbol name, so the linker would not notice a
   definition with another signature; building it from the same class macro keeps the two equal. */
#define ZID4_TP_DECLARE_ADAPTER_(cls, proto, args) extern "C" void __bpf_trace_##cls(void *__data, TP_PROTO proto);
/* Takes the same detour through ZID4_TP_APPLY as the event macro, with the class name used both as
   part of the adapter's name and to find the argument list. */
#define ZID4_TP_DECLARE_ADAPTER(cls) ZID4_TP_APPLY(ZID4_TP_DECLARE_ADAPTER_, cls, ZID4_TP_##cls)

/* Gives one adapter per class and not per event: zid4_read_folio and zid4_release_folio both use
   __bpf_trace_zid4__folio_op. A new class has to be added to ZID4_TRACE_CLASSES as well as given a
   ZID4_TP_ macro; its events would still be declared without that entry, but no adapter would be. */
ZID4_TRACE_CLASSES(ZID4_TP_DECLARE_ADAPTER)
