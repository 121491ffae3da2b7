/*
 * zid4's per-mount record and what its superblock side offers the rest of
 * the file system: superblock and group-descriptor checksums, descriptor
 * accessors and location, the mount-time checks of features, geometry
 * and descriptors, and the reporting routines every zid4 message goes
 * through.
 */
#pragma once

#include <korvu/atomic.h>
#include <korvu/bug.h>
#include <korvu/buffer_head.h>
#include <korvu/byteorder.h>
#include <korvu/completion.h>
#include <korvu/errseq.h>
#include <korvu/fs_super.h>
#include <korvu/kobject.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/percpu-rwsem.h>
#include <korvu/rbtree.h>
#include <korvu/refcount.h>
#include <korvu/percpu.h>
#include <korvu/percpu_counter.h>
#include <korvu/ratelimit.h>
#include <korvu/spinlock.h>
#include <korvu/time64.h>
#include <korvu/timer.h>
#include <korvu/workqueue.h>
#include <korvu/types.h>
#include <korvu/zov2.h>
#include <korvu/uidgid.h>

#include "zid4_format.h"

/* A pointer member or parameter needs no more than the name of its type, so these can stay
   incomplete at this point; code that looks inside one needs the header that defines it.
   zid4_group_info, blockgroup_lock and zid4_extent_header are among the names whose pointers are
   used well before any layout is needed. */
struct crypto_shash;
struct journal_s;
struct proc_dir_entry;
struct zid4_li_request;
struct fs_context;
struct fs_parameter;
struct fs_parameter_spec;
struct super_block;
struct inode;
struct file;
struct zid4_group_info;
struct blockgroup_lock;
struct kmem_cache;
struct xarray;
struct zid4_locality_group;

/* Group numbers are 32 bits wide and block numbers of the whole device 64. A product of group and
   blocks per group therefore has to be widened before it is multiplied, as
   zid4_group_first_block_no does with its cast. */
typedef unsigned int zid4_group_t;
typedef unsigned long long zid4_fsblk_t;

/* Option bits of s_mount_opt. */
#define ZID4_MOUNT_NO_MBCACHE 0x00001
#define ZID4_MOUNT_GRPID 0x00004
#define ZID4_MOUNT_DEBUG 0x00008
#define ZID4_MOUNT_ERRORS_CONT 0x00010
#define ZID4_MOUNT_ERRORS_RO 0x00020
#define ZID4_MOUNT_ERRORS_PANIC 0x00040
/* The union of the three bits above it: 0x10 + 0x20 + 0x40 = 0x70. Changing the error behaviour
   means clearing this mask first and then setting one bit, since setting alone would leave two
   behaviours chosen at once. */
#define ZID4_MOUNT_ERRORS_MASK 0x00070
#define ZID4_MOUNT_MINIX_DF 0x00080
#define ZID4_MOUNT_NOLOAD 0x00100
#define ZID4_MOUNT_DAX_ALWAYS 0x00200
/* A two-bit field, not two independent flags: 0x400 is journalled data, 0x800 ordered and 0xC00,
   both bits together, writeback. To learn the mode, mask with this value and compare for equality.
   A plain test of ZID4_MOUNT_JOURNAL_DATA also answers yes under writeback, because 0xC00 & 0x400
   is 0x400. */
#define ZID4_MOUNT_DATA_FLAGS 0x00C00
#define ZID4_MOUNT_JOURNAL_DATA 0x00400
#define ZID4_MOUNT_ORDERED_DATA 0x00800
#define ZID4_MOUNT_WRITEBACK_DATA 0x00C00
#define ZID4_MOUNT_NO_UID32 0x02000
#define ZID4_MOUNT_XATTR_USER 0x04000
#define ZID4_MOUNT_POSIX_ACL 0x08000
#define ZID4_MOUNT_NO_AUTO_DA_ALLOC 0x10000
#define ZID4_MOUNT_BARRIER 0x20000
#define ZID4_MOUNT_QUOTA 0x40000
#define ZID4_MOUNT_USRQUOTA 0x80000
#define ZID4_MOUNT_GRPQUOTA 0x100000
#define ZID4_MOUNT_PRJQUOTA 0x200000
#define ZID4_MOUNT_DIOREAD_NOLOCK 0x400000
#define ZID4_MOUNT_JOURNAL_CHECKSUM 0x800000
#define ZID4_MOUNT_JOURNAL_ASYNC_COMMIT 0x1000000
#define ZID4_MOUNT_WARN_ON_ERROR 0x2000000
#define ZID4_MOUNT_NO_PREFETCH_BLOCK_BITMAPS 0x4000000
#define ZID4_MOUNT_DELALLOC 0x8000000
#define ZID4_MOUNT_DATA_ERR_ABORT 0x10000000
#define ZID4_MOUNT_BLOCK_VALIDITY 0x20000000
#define ZID4_MOUNT_DISCARD 0x40000000
/* The highest bit the 32-bit s_mount_opt can hold. A larger value would be cut off without notice
   when stored there, which is why further options have a word of their own, s_mount_opt2. */
#define ZID4_MOUNT_INIT_INODE_TABLE 0x80000000u

/* Option bits of s_mount_opt2. */
#define ZID4_MOUNT2_EXPLICIT_DELALLOC 0x00000001
#define ZID4_MOUNT2_STD_GROUP_SIZE 0x00000002
#define ZID4_MOUNT2_HURD_COMPAT 0x00000004
#define ZID4_MOUNT2_EXPLICIT_JOURNAL_CHECKSUM 0x00000008
#define ZID4_MOUNT2_JOURNAL_FAST_COMMIT 0x00000010
#define ZID4_MOUNT2_DAX_NEVER 0x00000020
#define ZID4_MOUNT2_DAX_INODE 0x00000040
#define ZID4_MOUNT2_MB_OPTIMIZE_SCAN 0x00000080
#define ZID4_MOUNT2_ABORT 0x00000100

/* Which scalar values the mount options set explicitly (bits of the context's mask). */
#define ZID4_SPEC_JQUOTA 0x00001
#define ZID4_SPEC_JQFMT 0x00002
#define ZID4_SPEC_DATAJ 0x00004
#define ZID4_SPEC_JOURNAL_DEV 0x00010
#define ZID4_SPEC_JOURNAL_IOPRIO 0x00020
/* From here the tail of a name that begins with s_ spells a field present in both zid4_fs_context
   and zid4_sb_info, so the bit, the parsed value and its destination can be matched by name.
   Renaming one of the fields calls for renaming the bit as well. */
#define ZID4_SPEC_s_want_extra_isize 0x00080
#define ZID4_SPEC_s_max_batch_time 0x00100
#define ZID4_SPEC_s_min_batch_time 0x00200
#define ZID4_SPEC_s_inode_readahead_blks 0x00400
#define ZID4_SPEC_s_li_wait_mult 0x00800
#define ZID4_SPEC_s_max_dir_size_kb 0x01000
#define ZID4_SPEC_s_stripe 0x02000
#define ZID4_SPEC_s_resuid 0x04000
#define ZID4_SPEC_s_resgid 0x08000
#define ZID4_SPEC_s_commit_interval 0x10000
#define ZID4_SPEC_s_sb_block 0x40000
#define ZID4_SPEC_MB_OPTIMIZE_SCAN 0x80000

#define ZID4_MAX_SUPP_REV ZID4_DYNAMIC_REV
#define ZID4_DFL_MAX_MNT_COUNT 20

#define ZID4_DEF_COMMIT_SECONDS 5
#define ZID4_MAX_COMMIT_SECONDS 8589934
#define ZID4_DEF_LI_WAIT_MULT 10
/* The best-effort I/O class at level 0. */
#define ZID4_IOPRIO_BE_BASE 0x4000

/* Quota types (USRQUOTA, GRPQUOTA, PRJQUOTA), indexing the journalled
 * quota names. */
#define ZID4_MAXQUOTAS 3

/* A mount's parsed options, not yet applied. */
struct zid4_fs_context {
	char *s_qf_names[ZID4_MAXQUOTAS];
	void *dummy_enc_policy;
	int s_jquota_fmt;
	unsigned short qname_spec;
	unsigned long vals_s_flags;
	unsigned long mask_s_flags;
	unsigned long journal_devnum;
	unsigned long s_commit_interval;
	unsigned long s_stripe;
	unsigned int s_inode_readahead_blks;
	unsigned int s_want_extra_isize;
	unsigned int s_li_wait_mult;
	unsigned int s_max_dir_size_kb;
	unsigned int journal_ioprio;
	/* Value and mask words go in pairs. A mask bit of 1 beside a value bit of 0 can record that an
	   option was turned off, which a single word could not tell from an option that was not given
	   at all. */
	unsigned int vals_s_mount_opt;
	unsigned int mask_s_mount_opt;
	unsigned int vals_s_mount_opt2;
	unsigned int mask_s_mount_opt2;
	unsigned int opt_flags;
	unsigned int spec;
	u32 s_max_batch_time;
	u32 s_min_batch_time;
	kuid_t s_resuid;
	kgid_t s_resgid;
	u64 s_sb_block;
};

/* The per-mount record (the part the superblock side fills). */
/* One run of a file's logical blocks whose state is known: the top five
 * bits of es_pblk carry the state, the rest the first physical block. */
struct extent_status {
	struct rb_node rb_node;
	/* The run covers es_lblk up to es_lblk + es_len - 1, so a start of 10 and a length of 5 means
	   blocks 10 to 14. The block behind a later logical block is found by adding the same distance
	   to the physical start, which makes sense only for mapped kinds. */
	u32 es_lblk;
	u32 es_len;
	u64 es_pblk;
};

struct zid4_es_tree {
	/* cache_es points at a record that belongs to the tree. It has to be cleared or moved whenever
	   that record is freed or merged away, or the next lookup would start from freed memory. */
	struct rb_root root;
	struct extent_status *cache_es; /* the last record found or made */
};

struct zid4_es_stats {
	unsigned long es_stats_shrunk;
	/* The per-CPU counters own memory of their own, so each has to be initialised before its first
	   use and destroyed before the structure goes. A quick read of one is an approximation,
	   because parts of the sum may still sit with single CPUs. */
	struct percpu_counter es_stats_cache_hits;
	struct percpu_counter es_stats_cache_misses;
	u64 es_stats_scan_time;
	u64 es_stats_max_scan_time;
	struct percpu_counter es_stats_all_cnt;
	struct percpu_counter es_stats_shk_cnt;
};

struct shrinker;

enum {
	/* The values are indexes into fc_ineligible_reason_count and into the table of names
	   fc_ineligible_reasons. A new reason goes before ZID4_FC_REASON_MAX so that both arrays grow
	   with it, and it needs a name in the table, where an entry left out would be a null pointer. */
	ZID4_FC_REASON_XATTR = 0,
	ZID4_FC_REASON_CROSS_RENAME,
	ZID4_FC_REASON_JOURNAL_FLAG_CHANGE,
	ZID4_FC_REASON_NOMEM,
	ZID4_FC_REASON_SWAP_BOOT,
	ZID4_FC_REASON_RESIZE,
	ZID4_FC_REASON_RENAME_DIR,
	ZID4_FC_REASON_FALLOC_RANGE,
	ZID4_FC_REASON_INODE_JOURNAL_DATA,
	ZID4_FC_REASON_ENCRYPTED_FILENAME,
	ZID4_FC_REASON_MAX
};
#define FC_Q_MAIN 0
#define FC_Q_STAGING 1

struct zid4_fc_stats {
	unsigned int fc_ineligible_reason_count[ZID4_FC_REASON_MAX];
	unsigned long fc_num_commits;
	unsigned long fc_ineligible_commits;
	unsigned long fc_failed_commits;
	unsigned long fc_skipped_commits;
	unsigned long fc_numblks;
	u64 s_fc_avg_commit_time;
};

/* How a fast commit ended. */
enum {
	ZID4_FC_STATUS_OK = 0,
	ZID4_FC_STATUS_INELIGIBLE,
	ZID4_FC_STATUS_SKIPPED,
	ZID4_FC_STATUS_FAILED,
};

/* A physical range that a confirmed add-range record names. */
struct zid4_fc_alloc_region {
	/* Length is counted in blocks from both lblk and pblk, so one entry ties a logical run of
	   inode ino to an equally long physical one. The start is 64 bits wide while ino and len are
	   plain ints. */
	u32 lblk; /* logical block */
	zid4_fsblk_t pblk;
	int ino, len;
};

/* What the scan of the fast-commit area found, and what replay touched. */
struct zid4_fc_replay_state {
	int fc_replay_num_tags;
	int fc_replay_expected_off;
	int fc_current_pass;
	int fc_cur_tag;
	int fc_crc;
	/* Both arrays in this record hang off bare pointers with their counts kept beside them.
	   Whoever grows an array has to update pointer and size together, and whoever frees one has to
	   reset the counts, or a later walk would run over memory that is gone. */
	struct zid4_fc_alloc_region *fc_regions;
	int fc_regions_size, fc_regions_used, fc_regions_valid;
	int *fc_modified_inodes;
	int fc_modified_inodes_used, fc_modified_inodes_size;
};

/* One block of the orphan file: entries no task has reserved, and the
 * buffer, held from mount to unmount. */
struct zid4_orphan_block {
	atomic_t ob_free_entries;
	struct buffer_head *ob_bh;
};

/* The orphan file of a mount (of_blocks 0: none). */
struct zid4_orphan_info {
	int of_blocks;
	u32 of_csum_seed;
	struct zid4_orphan_block *of_binfo;
};

/* The callbacks the journal runs on buffers of one kind as it logs them. */
struct zid4_journal_trigger {
	/* The journal hands its callback the address of tr_triggers. With that member embedded next to
	   sb, the enclosing record, and through it the mount, can be worked out from the address
	   alone, which is why each mount keeps its own copy instead of sharing one. */
	struct zov2_buffer_trigger_type tr_triggers;
	struct super_block *sb;
};
/* Has to equal the number of real kinds in enum zid4_journal_trigger_type. ZID4_JTR_ORPHAN_FILE is
   0 and fills the one slot; ZID4_JTR_NONE is 1, one past the end, and must not be used as an index
   into s_journal_triggers. */
#define ZID4_JOURNAL_TRIGGER_COUNT 1

struct task_struct;

/* Reached from a superblock through ZID4_SB, with s_sb as the way back. It embeds a timer, work
   items, a kobject and per-CPU counters, so it may be freed only after the timer and work have
   been stopped, the kobject has been released and the counters have been destroyed. */
struct zid4_sb_info {
	unsigned long s_desc_size;
	unsigned long s_inodes_per_block;
	unsigned long s_blocks_per_group;
	/* Groups are measured in blocks and in clusters. The two counts differ by the factor
	   s_cluster_ratio: 32768 clusters of 16 blocks make a group of 524288 blocks, and with one
	   block to a cluster both numbers are the same. */
	unsigned long s_clusters_per_group;
	unsigned long s_inodes_per_group;
	unsigned long s_itb_per_group;
	unsigned long s_gdb_count;
	unsigned long s_desc_per_block;
	zid4_group_t s_groups_count;
	zid4_group_t s_blockfile_groups;
	unsigned long s_overhead;
	unsigned int s_cluster_ratio;
	/* The power of two behind s_cluster_ratio, used as the shift between block and cluster
	   numbers. With 16 blocks to a cluster it is 4, and block 35 lies in cluster 35 >> 4 = 2. */
	unsigned int s_cluster_bits;
	loff_t s_bitmap_maxbytes;
	struct buffer_head *s_sbh;
	/* Holds the little-endian form that is on disk, not a converted copy. Each multi-byte field
	   has to go through the le and cpu conversions, as the ZID4_HAS_ macros do for the feature
	   words. */
	struct zid4_super_block *s_es;
	struct buffer_head **s_group_desc;
	unsigned int s_mount_opt;
	unsigned int s_mount_opt2;
	/* Unsigned long because the ZID4_MF_ values are bit numbers for set_bit, test_bit and their
	   kin, which work on words of that type. s_zid4_flags, by contrast, holds plain masks. */
	unsigned long s_mount_flags;
	unsigned int s_def_mount_opt;
	unsigned int s_def_mount_opt2;
	zid4_fsblk_t s_sb_block;
	int s_addr_per_block_bits;
	int s_desc_per_block_bits;
	int s_inode_size;
	int s_first_ino;
	unsigned int s_mount_state;
	unsigned int s_zid4_flags;
	int s_def_hash_version;
	int s_hash_unsigned;
	u32 s_hash_seed[4];
	/* Null while no checksum driver is loaded. zid4_has_group_desc_csum tests it before it lets
	   the metadata checksum feature count, whereas zid4_metadata_csum_on looks at the feature bit
	   alone. */
	struct crypto_shash *s_chksum_driver;
	u32 s_csum_seed;
	unsigned long s_commit_interval;
	unsigned long s_stripe;
	u32 s_max_batch_time;
	u32 s_min_batch_time;
	unsigned int s_want_extra_isize;
	unsigned int s_inode_readahead_blks;
	unsigned int s_max_dir_size_kb;
	unsigned int s_li_wait_mult;
	kuid_t s_resuid;
	kgid_t s_resgid;
	/* Journalled quota files by type (names in the root directory, read
	 * under RCU) and their format. */
	char *s_qf_names[ZID4_MAXQUOTAS];
	int s_jquota_fmt;
	/* The error record not yet in the superblock (s_error_lock). */
	spinlock_t s_error_lock;
	int s_add_error_count;
	int s_first_error_code, s_last_error_code;
	unsigned int s_first_error_line, s_last_error_line;
	u32 s_first_error_ino, s_last_error_ino;
	u64 s_first_error_block, s_last_error_block;
	/* A pointer, not a buffer, so the name has to outlive the record. The reporting macros pass
	   __func__, which has static storage and stays valid however long the record waits to be
	   written to the superblock. */
	const char *s_first_error_func, *s_last_error_func;
	time64_t s_first_error_time, s_last_error_time;
	/* Timer and work item are embedded so that their callbacks, print_daily_error_info and
	   update_super_work, which receive just the member's address, can get back to this record.
	   Both have to be stopped before the record is freed. */
	struct timer_list s_err_report;
	struct work_struct s_sb_upd_work;
	u64 s_kbytes_written;
	u64 s_sectors_written_start;
	struct super_block *s_sb;
	struct journal_s *s_journal;
	struct file *s_journal_bdev_file;
	/* A sample of the device's write-back error sequence. Comparing a later sample with it tells
	   whether a new error has arrived since, without consuming the error for other readers;
	   s_bdev_wb_lock is there because compare and update have to happen as one step. */
	errseq_t s_bdev_wb_err;
	spinlock_t s_bdev_wb_lock;
	/* Errors, warnings and plain messages each have their own limit, so that a flood of one sort
	   does not use up the allowance of the others. */
	struct ratelimit_state s_err_ratelimit_state;
	struct ratelimit_state s_warning_ratelimit_state;
	struct ratelimit_state s_msg_ratelimit_state;
	atomic_t s_warning_count;
	atomic_t s_msg_count;
	/* Per-group allocator records, two levels, published under RCU. */
	struct zid4_group_info ***s_group_info;
	unsigned int s_group_info_size;
	/* The group spin locks, chosen by group number modulo their count. */
	struct blockgroup_lock *s_blockgroup_lock;
	/* A rough measure of how contended the group locks are, moved up and down by zid4_lock_group.
	   Test and change there are separate steps, so treat it as an estimate and not as an exact
	   count. */
	atomic_t s_lock_busy;
	/* The metadata ranges no file block may overlap, published under RCU. */
	struct zid4_system_blocks *s_system_blks;
	/* Clusters kept back for the file system's own needs. */
	atomic64_t s_resv_clusters;
	/* Counters the allocator keeps per CPU, and the flexible groups. */
	struct percpu_counter s_freeclusters_counter;
	struct percpu_counter s_freeinodes_counter;
	struct percpu_counter s_dirs_counter;
	struct percpu_counter s_dirtyclusters_counter;
	struct percpu_counter s_sra_exceeded_retry_limit;
	/* A per-CPU semaphore makes taking it for reading very cheap and for writing very slow, since
	   the writer has to wait for readers on all CPUs. It suits a lock that write-back takes often
	   and that a rare change of mode takes exclusively. */
	struct percpu_rw_semaphore s_writepages_rwsem;
	/* The power of two that gives the number of groups in a flexible group, so a group finds its
	   flexible group by a shift. With a value of 4 there are 16 groups in each, and group 35
	   belongs to flexible group 35 >> 4 = 2. */
	unsigned int s_log_groups_per_flex;
	struct flex_groups **s_flex_groups; /* published under RCU */
	zid4_group_t s_flex_groups_allocated;
	/* /proc/fs/zid4/<device> and /sys/fs/zid4/<device>. */
	struct proc_dir_entry *s_proc;
	struct kobject s_kobj;
	/* A reader in sysfs can still hold a reference on s_kobj after the mount has dropped its own.
	   The record embeds the kobject, so unmounting has to wait on this completion until the
	   release callback has run before it frees anything. */
	struct completion s_kobj_unregister;
	struct mutex s_error_notify_mutex; /* adding and deleting s_kobj */
	struct zid4_li_request *s_li_request;
	/* What mounting sets up for the write paths and orphan handling. */
	struct workqueue_struct *rsv_conversion_wq;
	unsigned int s_extent_max_zeroout_kb;
	struct list_head s_orphan; /* s_orphan_lock */
	struct mutex s_orphan_lock;
	/* Inodes with reclaimable cached extents, and what reclaim counts. */
	struct list_head s_es_list; /* s_es_lock */
	long s_es_nr_inode;
	spinlock_t s_es_lock;
	struct zid4_es_stats s_es_stats;
	struct shrinker *s_es_shrinker;
	/* The allocator's tunables, as /sys/fs/zid4/<device> shows them. */
	unsigned int s_inode_goal;
	unsigned int s_mb_stats;
	unsigned int s_mb_max_to_scan;
	unsigned int s_mb_min_to_scan;
	unsigned int s_mb_order2_reqs;
	unsigned int s_mb_stream_request;
	unsigned int s_mb_group_prealloc;
	unsigned int s_mb_max_linear_groups;
	unsigned int s_mb_best_avail_max_trim_order;
	unsigned int s_mb_prefetch;
	unsigned int s_mb_prefetch_limit;
	unsigned long s_last_trim_minblks;
	/* Where each order's buddy bits lie in a group's buddy block, and
	 * how many there are (order 0 is the bitmap copy). */
	unsigned short *s_mb_offsets;
	/* Both arrays are indexed by order, and orders run from 0 to MB_NUM_ORDERS - 1. With 4096-byte
	   blocks (12 bits) that is 14 orders, 0 to 13. An order above the last must not be looked up. */
	unsigned int *s_mb_maxs;
	struct inode *s_buddy_cache;
	atomic_t s_mb_buddies_generated;
	atomic64_t s_mb_generation_time;
	/* The allocator's lists, indexes, stream goal and statistics. */
	spinlock_t s_md_lock; /* freed-data and discard lists, stream goal */
	/* Belongs to the state that s_md_lock guards along with the freed-data lists, since a cluster
	   that is freed but not yet reusable has to be counted and listed together or the two would
	   drift apart. */
	unsigned int s_mb_free_pending;
	struct list_head s_freed_data_list[2];
	struct list_head s_discard_list;
	struct work_struct s_discard_work;
	atomic_t s_retry_alloc_pending;
	struct xarray *s_mb_avg_fragment_size;
	struct xarray *s_mb_largest_free_orders;
	struct zid4_locality_group __percpu *s_locality_groups;
	unsigned long s_mb_last_group;
	unsigned long s_mb_last_start;
	atomic_t s_bal_reqs, s_bal_success, s_bal_allocated, s_bal_ex_scanned;
	atomic_t s_bal_cX_ex_scanned[5];
	atomic_t s_bal_groups_scanned, s_bal_goals, s_bal_len_goals, s_bal_breaks, s_bal_2orders;
	atomic_t s_bal_cX_hits[5];
	atomic64_t s_bal_cX_groups_considered[5];
	atomic64_t s_bal_cX_failed[5];
	atomic_t s_mb_lost_chunks, s_mb_preallocated, s_mb_discarded;
	/* Fast-commit queues: index FC_Q_MAIN for the next commit,
	 * FC_Q_STAGING for changes made while one is written. */
	struct list_head s_fc_q[2];
	/* Carries zid4_fc_dentry_update records through fcd_list, in the same main and staging pair as
	   the inode queue. The two pairs have to be switched over together, or names and inodes of one
	   change would land in different commits. */
	struct list_head s_fc_dentry_q[2];
	spinlock_t s_fc_lock;
	u32 s_fc_ineligible_tid; /* a transaction id */
	struct zid4_fc_stats s_fc_stats;
	/* The log being written: bytes of the area used since the last full
	 * commit, the block being filled, fast commits completed. */
	int s_fc_bytes;
	struct buffer_head *s_fc_bh;
	atomic_t s_fc_subtid;
	struct zid4_fc_replay_state s_fc_replay_state;
	/* The orphan file, and the trigger that checksums its blocks. */
	struct zid4_orphan_info s_orphan_info;
	struct zid4_journal_trigger s_journal_triggers[ZID4_JOURNAL_TRIGGER_COUNT];
	/* Multiple-mount protection: the block and its update thread. */
	struct buffer_head *s_mmp_bh;
	/* This thread works on s_mmp_bh. It has to have ended, through zid4_stop_mmpd, before the
	   buffer is released, or it would go on writing to a buffer the mount no longer holds. */
	struct task_struct *s_mmp_tsk;
	/* Attribute blocks by content hash, attribute inodes by value hash;
	 * the mount count an inode expansion failure was last warned at. */
	struct mb_cache *s_ea_block_cache;
	struct mb_cache *s_ea_inode_cache;
	u16 s_expand_warned_mnt_count;
};

/* The lazy inode-table initialisation: one request per mount, on the list
 * of the one thread that serves them all. */
struct zid4_lazy_init {
	/* li_list_mtx guards the list of requests, while the separate global zid4_li_mtx covers
	   registration and the life of this structure itself. The global lock is the one that makes it
	   possible to check zid4_li_info and start or stop the thread without a race. */
	unsigned long li_state;
	struct list_head li_request_list;
	struct mutex li_list_mtx;
};

/* One mount's work for the lazy thread. lr_mode is one of the two ZID4_LI_MODE_ values, and
   lr_first_not_zeroed comes from the descriptor check at mount, by way of
   zid4_register_li_request. The request refers to the superblock, so it has to be taken off the
   list before the mount goes away. */
struct zid4_li_request {
	struct super_block *lr_super;
	int lr_mode;
	zid4_group_t lr_first_not_zeroed;
	zid4_group_t lr_next_group;
	struct list_head lr_request;
	unsigned long lr_next_sched;
	unsigned long lr_timeout;
};

/* The free space of one flexible group. */
struct flex_groups {
	/* Sums over all groups of the flexible group, changed by atomic operations so that tasks
	   working in different groups need no common lock. The cluster sum is 64 bits wide because it
	   adds up many groups. */
	atomic64_t free_clusters;
	atomic_t free_inodes;
	atomic_t used_dirs;
};

/* Handles below this value count nested starts without a journal. */
#define ZID4_NOJOURNAL_MAX_REF_COUNT 4096

enum zid4_journal_trigger_type {
	ZID4_JTR_ORPHAN_FILE,
	ZID4_JTR_NONE,
};

/* What zid4_inode_journal_mode answers. */
#define ZID4_INODE_JOURNAL_DATA_MODE 0x01
#define ZID4_INODE_ORDERED_DATA_MODE 0x02
#define ZID4_INODE_WRITEBACK_DATA_MODE 0x04

/* s_mount_flags bits: the mount point was recorded; fast commits must
 * fall back to full ones for now; the journal is being torn down. */
#define ZID4_MF_MNTDIR_SAMPLED 0
/* These are bit numbers, as the value 0 of the flag before it shows: as a mask it would test
   nothing. Number 1 here is the mask 2, unlike ZID4_FLAGS_RESIZING, whose 1 is itself the mask. */
#define ZID4_MF_FC_INELIGIBLE 1
#define ZID4_MF_JOURNAL_DESTROY 2

/* s_zid4_flags */
#define ZID4_FLAGS_RESIZING 1
/* A mask, tested with a plain & in zid4_shut_down. It must not be given to set_bit or test_bit,
   where 2 would mean the bit of value 4. */
#define ZID4_FLAGS_SHUTDOWN 2

/* A plain cast with no test, so it may be used only between the moment s_fs_info is set and the
   moment it is cleared. A superblock of another file system type would be read as if it were
   zid4's. */
static inline struct zid4_sb_info *ZID4_SB(struct super_block *sb) { return (struct zid4_sb_info *)sb->s_fs_info; }
/* Whether the file system was shut down: no new changes may start. */
static inline bool zid4_shut_down(struct super_block *sb) { return ZID4_SB(sb)->s_zid4_flags & ZID4_FLAGS_SHUTDOWN; }

/* The feature words are little-endian on disk, so they are converted before the test. With several
   bits in f the answer is true as soon as one of them is present; to demand all of them, test each
   by itself. */
#define ZID4_HAS_COMPAT(es, f) ((le32_to_cpu((es)->s_feature_compat) & (f)) != 0)
#define ZID4_HAS_INCOMPAT(es, f) ((le32_to_cpu((es)->s_feature_incompat) & (f)) != 0)
#define ZID4_HAS_RO_COMPAT(es, f) ((le32_to_cpu((es)->s_feature_ro_compat) & (f)) != 0)

extern "C" {
/* Quotas (quota.cpp). */
extern const struct dquot_operations zid4_quota_operations;
extern const struct quotactl_ops zid4_qctl_operations;
struct dquot **zid4_get_dquots(struct inode *inode);
int zid4_write_dquot(struct dquot *dquot);
int zid4_acquire_dquot(struct dquot *dquot);
int zid4_release_dquot(struct dquot *dquot);
int zid4_mark_dquot_dirty(struct dquot *dquot);
int zid4_write_info(struct super_block *sb, int type);
ssize_t zid4_quota_read(struct super_block *sb, int type, char *data, size_t len, loff_t off);
ssize_t zid4_quota_write(struct super_block *sb, int type, const char *data, size_t len, loff_t off);
int zid4_quota_on(struct super_block *sb, int type, int format_id, const struct path *path);
int zid4_quota_off(struct super_block *sb, int type);
int zid4_enable_quotas(struct super_block *sb);
/* Whether quota records go through the journal: hidden quota inodes, or a
 * user or group quota file named at mount. */
bool zid4_journalled_quota(struct super_block *sb);
/* Replaces the mount's journalled quota names, freeing the old ones once
 * no reader can still see them. */
void zid4_replace_qf_names(struct zid4_sb_info *sbi, char *const names[ZID4_MAXQUOTAS], unsigned int types);

/* Reporting: each names the function and line that found the problem. */
__printf(3, 4) void __zid4_msg(struct super_block *sb, const char *prefix, const char *fmt, ...);
/* The numbers give the position of the format string and of the first argument it consumes,
   counted from 1, so the compiler can check the calls. Here fmt is the fourth parameter. Adding or
   removing a parameter before it means changing both numbers. */
__printf(4, 5) void __zid4_warning(struct super_block *sb, const char *function, unsigned int line,
				   const char *fmt, ...);
__printf(4, 5) void __zid4_warning_inode(const struct inode *inode, const char *function, unsigned int line,
					 const char *fmt, ...);
__printf(7, 8) void __zid4_error(struct super_block *sb, const char *function, unsigned int line, bool force_ro,
				 int error, u64 block, const char *fmt, ...);
/* Takes the block before the error code, while __zid4_error takes the error code before the block.
   Both are integers and convert into each other without complaint, so swapped arguments compile
   and then report a block number as an error. */
__printf(6, 7) void __zid4_error_inode(struct inode *inode, const char *function, unsigned int line, u64 block,
				       int error, const char *fmt, ...);
__printf(5, 6) void __zid4_error_file(struct file *file, const char *function, unsigned int line, u64 block,
				      const char *fmt, ...);
void __zid4_std_error(struct super_block *sb, const char *function, unsigned int line, int errno_);
/* The 16 in the parameter is not enforced, because an array parameter is just a pointer. The
   caller has to supply a buffer of at least that many bytes and keep it for as long as it uses the
   returned string. */
const char *zid4_decode_error(struct super_block *sb, int errno_, char nbuf[16]);
void zid4_handle_error(struct super_block *sb, bool force_ro, int error, u32 ino, u64 block, const char *func,
		       unsigned int line);
__printf(7, 8) void __zid4_grp_locked_error(const char *function, unsigned int line, struct super_block *sb,
					    zid4_group_t grp, unsigned long ino, u64 block, const char *fmt, ...);

/* Checksums. */
u32 zid4_chksum(struct zid4_sb_info *sbi, u32 crc, const void *address, unsigned int length);
u32 zid4_superblock_csum(struct super_block *sb, struct zid4_super_block *es);
int zid4_superblock_csum_verify(struct super_block *sb, struct zid4_super_block *es);
void zid4_superblock_csum_set(struct super_block *sb);
u16 zid4_group_desc_csum(struct super_block *sb, u32 block_group, struct zid4_group_desc *gdp);
int zid4_group_desc_csum_verify(struct super_block *sb, u32 block_group, struct zid4_group_desc *gdp);
/* Whether descriptors carry a checksum: the old crc16 feature, or
 * metadata checksums with their driver loaded. */
static inline bool zid4_has_group_desc_csum(struct super_block *sb)
{
	/* The old crc16 feature counts by itself, but the metadata checksum feature counts only with
	   s_chksum_driver set, since without the driver no value could be computed or compared. */
	struct zid4_super_block *es = ZID4_SB(sb)->s_es;
	return ZID4_HAS_RO_COMPAT(es, ZID4_FEATURE_RO_COMPAT_GDT_CSUM) ||
	       (ZID4_HAS_RO_COMPAT(es, ZID4_FEATURE_RO_COMPAT_METADATA_CSUM) && ZID4_SB(sb)->s_chksum_driver);
}
void zid4_group_desc_csum_set(struct super_block *sb, u32 block_group, struct zid4_group_desc *gdp);

/* Descriptors. */
zid4_fsblk_t zid4_block_bitmap(struct super_block *sb, struct zid4_group_desc *bg);
zid4_fsblk_t zid4_inode_bitmap(struct super_block *sb, struct zid4_group_desc *bg);
zid4_fsblk_t zid4_inode_table(struct super_block *sb, struct zid4_group_desc *bg);
struct zid4_group_desc *zid4_get_group_desc(struct super_block *sb, zid4_group_t block_group,
					    struct buffer_head **bh);
int zid4_bg_has_super(struct super_block *sb, zid4_group_t group);
unsigned long zid4_bg_num_gdb(struct super_block *sb, zid4_group_t group);
zid4_fsblk_t descriptor_loc(struct super_block *sb, zid4_fsblk_t logical_sb_block, int nr);
zid4_fsblk_t zid4_blocks_count(struct zid4_super_block *es);
zid4_fsblk_t zid4_r_blocks_count(struct zid4_super_block *es);
int zid4_statfs(struct dentry *dentry, struct kstatfs *buf);

/* Mount-time checks, in the order the mount runs them. */
int zid4_check_journal_data_mode(struct super_block *sb);
int zid4_feature_set_ok(struct super_block *sb, int readonly);
int zid4_check_feature_compatibility(struct super_block *sb, struct zid4_super_block *es, int silent);
int zid4_block_group_meta_init(struct super_block *sb, int silent);
int zid4_hash_info_init(struct super_block *sb);
int zid4_handle_clustersize(struct super_block *sb);
int zid4_check_geometry(struct super_block *sb, struct zid4_super_block *es);
/* Delivers through first_not_zeroed the first group whose inode table may still need zeroing, the
   number that zid4_check_descriptors works out. The mount passes it on to
   zid4_register_li_request, where the lazy thread starts from it. */
int zid4_group_desc_init(struct super_block *sb, struct zid4_super_block *es, zid4_fsblk_t logical_sb_block,
			 zid4_group_t *first_not_zeroed);
int zid4_check_descriptors(struct super_block *sb, zid4_fsblk_t sb_block, zid4_group_t *first_not_zeroed);
void zid4_group_desc_free(struct zid4_sb_info *sbi);

/* Metadata blocks through the device's buffer cache; error pointers. */
struct buffer_head *zid4_sb_bread(struct super_block *sb, sector_t block, blk_opf_t op_flags);
struct buffer_head *zid4_sb_bread_unmovable(struct super_block *sb, sector_t block);
struct buffer_head *zid4_sb_bread_nofail(struct super_block *sb, sector_t block);
/* Returns nothing because it is a hint. A read that fails here shows up when the block is asked
   for through one of the reading functions above, so callers still have to check there. */
void zid4_sb_breadahead_unmovable(struct super_block *sb, sector_t block);

/* The journal. */
struct transaction_s;
int zid4_load_and_init_journal(struct super_block *sb, struct zid4_super_block *es, struct zid4_fs_context *ctx);
void zid4_init_journal_params(struct super_block *sb, struct journal_s *journal);
/* The single block pointer is both question and answer: it goes in holding a block number within
   the journal and comes back holding the device block. A caller that still needs the logical
   number has to keep its own copy. */
int zid4_journal_bmap(struct journal_s *journal, sector_t *block);
struct inode *zid4_get_journal_inode(struct super_block *sb, unsigned int journal_inum);
struct folio;
struct writeback_control;
struct zov2_inode;
int zid4_journalled_writepage_callback(struct folio *folio, struct writeback_control *wbc, void *data);
int zid4_journalled_submit_inode_data_buffers(struct zov2_inode *jinode);
int zid4_journal_submit_inode_data_buffers(struct zov2_inode *jinode);
int zid4_journal_finish_inode_data_buffers(struct zov2_inode *jinode);
int zid4_normal_submit_inode_data_buffers(struct zov2_inode *jinode);
void zid4_journal_commit_callback(struct journal_s *journal, struct transaction_s *txn);
int zid4_clear_journal_err(struct super_block *sb, struct zid4_super_block *es);
int zid4_mark_recovery_complete(struct super_block *sb, struct zid4_super_block *es);
int zid4_force_commit(struct super_block *sb);

/* Block groups and bitmaps. */
#define ZID4_BG_BLOCK_BITMAP_CSUM_HI_END 58
#define ZID4_BG_INODE_BITMAP_CSUM_HI_END 60
zid4_group_t zid4_get_group_number(struct super_block *sb, zid4_fsblk_t block);
void zid4_get_group_no_and_offset(struct super_block *sb, zid4_fsblk_t blocknr, zid4_group_t *blockgrpp,
				  u32 *offsetp);
unsigned int zid4_num_base_meta_blocks(struct super_block *sb, zid4_group_t group);
unsigned int num_clusters_in_group(struct super_block *sb, zid4_group_t group);
unsigned int zid4_free_clusters_after_init(struct super_block *sb, zid4_group_t block_group,
					   struct zid4_group_desc *gdp);
unsigned int zid4_count_free(char *bitmap, unsigned int numchars);
int zid4_block_bitmap_csum_verify(struct super_block *sb, struct zid4_group_desc *gdp, struct buffer_head *bh);
int zid4_inode_bitmap_csum_verify(struct super_block *sb, struct zid4_group_desc *gdp, struct buffer_head *bh);
void zid4_block_bitmap_csum_set(struct super_block *sb, struct zid4_group_desc *gdp, struct buffer_head *bh);
void zid4_inode_bitmap_csum_set(struct super_block *sb, struct zid4_group_desc *gdp, struct buffer_head *bh);
u32 zid4_free_group_clusters(struct super_block *sb, struct zid4_group_desc *bg);
void zid4_free_group_clusters_set(struct super_block *sb, struct zid4_group_desc *bg, u32 count);
u32 zid4_free_inodes_count(struct super_block *sb, struct zid4_group_desc *bg);
u32 zid4_itable_unused_count(struct super_block *sb, struct zid4_group_desc *bg);

/* Journal handles, with or without a journal. */
struct zov2_journal_handle;
/* Whether a handle is a journal's, not a no-journal nesting count. */
static inline bool zid4_handle_valid(handle_t *handle) { return (unsigned long)handle >= ZID4_NOJOURNAL_MAX_REF_COUNT; }
/* The buffer credits a journal handle has left. */
static inline int zid4_handle_buffer_credits(handle_t *handle)
{
	/* A reserved handle that has not been started belongs to no transaction yet, so its journal is
	   read from the handle itself; a running handle reaches it through its transaction. The
	   function follows pointers, so it may be called only with a handle for which
	   zid4_handle_valid is true. */
	journal_t *journal = handle->h_reserved ? handle->h_journal : handle->h_transaction->t_journal;
	/* Revoke records are paid for in whole blocks out of the same total. With 20 credits in all,
	   300 revokes requested and 250 records to a block, 300 / 250 rounds up to 2 and 18 credits
	   are left for buffers. */
	return handle->h_total_credits -
	       DIV_ROUND_UP(handle->h_revoke_credits_requested, journal->j_revoke_records_per_block);
}
int zid4_journal_check_start(struct super_block *sb);
/* Test the result with IS_ERR before anything else. zid4_handle_valid merely compares the pointer
   with 4096, and an error pointer read as a number is huge, so it would pass as a journal's
   handle. */
struct zov2_journal_handle *__zid4_journal_start_sb(struct inode *inode, struct super_block *sb, unsigned int line,
						    int type, int blocks, int rsv_blocks, int revoke_creds);
struct zov2_journal_handle *__zid4_journal_start_reserved(struct zov2_journal_handle *handle, unsigned int line,
						  int type);
int __zid4_journal_stop(const char *where, unsigned int line, struct zov2_journal_handle *handle);
int __zid4_journal_ensure_credits(struct zov2_journal_handle *handle, int check_cred, int extend_cred,
				  int revoke_cred);
void zid4_journal_abort_handle(const char *where, unsigned int line, const char *func,
			       struct zov2_journal_handle *handle, int err);
int __zid4_journal_get_write_access(const char *where, unsigned int line, struct zov2_journal_handle *handle,
				    struct super_block *sb, struct buffer_head *bh,
				    enum zid4_journal_trigger_type trigger_type);
int __zid4_journal_get_create_access(const char *where, unsigned int line, struct zov2_journal_handle *handle,
				     struct super_block *sb, struct buffer_head *bh,
				     enum zid4_journal_trigger_type trigger_type);
int __zid4_forget(const char *where, unsigned int line, struct zov2_journal_handle *handle, int is_metadata,
		  struct inode *inode, struct buffer_head *bh, zid4_fsblk_t blocknr);
int __zid4_handle_dirty_metadata(const char *where, unsigned int line, struct zov2_journal_handle *handle,
				 struct inode *inode, struct buffer_head *bh);
int zid4_inode_journal_mode(struct inode *inode);

/* Overhead, flexible groups and the per-CPU counters, set up at mount. */
int zid4_calculate_overhead(struct super_block *sb);
int zid4_alloc_flex_bg_array(struct super_block *sb, zid4_group_t ngroup);
int zid4_percpu_param_init(struct zid4_sb_info *sbi);
void zid4_percpu_param_destroy(struct zid4_sb_info *sbi);

/* Until zid4's allocator (alloc_provisional.cpp): sums over the
 * descriptors of all groups. */
u64 zid4_count_free_clusters(struct super_block *sb);
unsigned long zid4_count_free_inodes(struct super_block *sb);
unsigned long zid4_count_dirs(struct super_block *sb);

/* Writing the superblock and its error record. */
void zid4_update_super(struct super_block *sb);
int zid4_commit_super(struct super_block *sb);
int zid4_setup_super(struct super_block *sb, struct zid4_super_block *es, int read_only);
void zid4_update_dynamic_rev(struct super_block *sb);
void save_error_info(struct zid4_sb_info *sbi, int error, u32 ino, u64 block, const char *func, unsigned int line);
void update_super_work(struct work_struct *work);
void print_daily_error_info(struct timer_list *t);
u32 zid4_used_dirs_count(struct super_block *sb, struct zid4_group_desc *bg);
void zid4_used_dirs_set(struct super_block *sb, struct zid4_group_desc *bg, u32 count);
void zid4_free_inodes_set(struct super_block *sb, struct zid4_group_desc *bg, u32 count);

/* Mount options. */
extern const struct fs_parameter_spec zid4_param_specs[];
struct seq_file;
struct dentry;
int parse_options(struct fs_context *fc, char *options);
int _zid4_show_options(struct seq_file *seq, struct super_block *sb, int nodefs);
int zid4_show_options(struct seq_file *seq, struct dentry *root);
int zid4_seq_options_show(struct seq_file *seq, void *offset);

/* /sys/fs/zid4/<device> and /proc/fs/zid4/<device>. */
int zid4_register_sysfs(struct super_block *sb);
void zid4_unregister_sysfs(struct super_block *sb);
void zid4_sb_release(struct kobject *kobj);
void zid4_unregister_li_request(struct super_block *sb);

/* The roots, the per-device directory type and its attribute files. */
extern const struct kobj_type zid4_sb_ktype;
extern const struct kobj_type zid4_feat_ktype;
extern struct kobject *zid4_root;
extern struct proc_dir_entry *zid4_proc_root;
int zid4_init_sysfs(void);
void zid4_exit_sysfs(void);
struct attribute;
ssize_t zid4_attr_show(struct kobject *kobj, struct attribute *attr, char *buf);
ssize_t zid4_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t len);
void zid4_feat_release(struct kobject *kobj);
void zid4_notify_error_sysfs(struct zid4_sb_info *sbi);

/* The lazy inode-table initialisation thread (lazyinit.cpp): its
 * registration lock, its state and the thread while it runs. */
extern struct mutex zid4_li_mtx;
extern struct zid4_lazy_init *zid4_li_info;
extern struct task_struct *zid4_lazyinit_task;
#define ZID4_LI_MODE_PREFETCH_BBITMAP 0
/* The value for requests that zero inode tables, as against the prefetching of block bitmaps,
   which is 0. It ends up in lr_mode and decides which of the two jobs the thread does for that
   mount. */
#define ZID4_LI_MODE_ITABLE 1
int zid4_register_li_request(struct super_block *sb, zid4_group_t first_not_zeroed);
void zid4_clear_request_list(void);
int zid4_lazyinit_thread(void *arg);
void zid4_destroy_lazyinit_thread(void);
/* Zeroes the part of a group's inode table no inode can be in: 0 done
 * or nothing to do, 1 an inconsistent descriptor, or an error. */
int zid4_init_inode_table(struct super_block *sb, zid4_group_t group, int barrier);
/* Remounting (super_remount.cpp). */
int zid4_reconfigure(struct fs_context *fc);
/* First of three stages. Parsing writes into zid4_fs_context and leaves the mount untouched,
   zid4_check_opt_consistency can still refuse the whole set, and then zid4_apply_options copies it
   to the superblock. */
int zid4_parse_param(struct fs_context *fc, struct fs_parameter *param);
int zid4_check_opt_consistency(struct fs_context *fc, struct super_block *sb);
/* Returns nothing, so it has no way to reject an option. Whatever can fail has to be refused by
   zid4_parse_param or zid4_check_opt_consistency beforehand, or a remount would stop with half of
   its options changed. */
void zid4_apply_options(struct fs_context *fc, struct super_block *sb);

/* Mounting, the file-system types and unmounting. */
struct export_operations;
struct super_operations;
struct ratelimit_state;
int zid4_fill_super(struct super_block *sb, struct fs_context *fc);
int zid4_get_tree(struct fs_context *fc);
int zid4_init_fs(void);
void zid4_exit_fs(void);
int zid4_init_fs_context(struct fs_context *fc);
/* Here fc is the mount's fs_context. In the names declared further down, such as zid4_fc_commit
   and zid4_fc_del, the same prefix means fast commit. */
void zid4_fc_free(struct fs_context *fc);
void zid4_put_super(struct super_block *sb);
void zid4_kill_sb(struct super_block *sb);
int zid4_freeze(struct super_block *sb);
int zid4_unfreeze(struct super_block *sb);
int zid4_sync_fs(struct super_block *sb, int wait);
void zid4_shutdown(struct super_block *sb);
void zid4_destroy_inode(struct inode *inode);
int zid4_drop_inode(struct inode *inode);
void zid4_clear_inode(struct inode *inode);
struct inode *zid4_nfs_get_inode(struct super_block *sb, u64 ino, u32 generation);
struct fid;
struct dentry *zid4_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type);
struct dentry *zid4_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type);
extern struct file_system_type zid4_fs_type;
extern struct file_system_type zid3_fs_type;
extern struct file_system_type zid2_fs_type;
extern const struct super_operations zid4_sops;
extern const struct export_operations zid4_export_ops;
extern struct kmem_cache *zid4_inode_cachep;
int zid4_init_inodecache(void);
void zid4_destroy_inodecache(void);
extern struct ratelimit_state zid4_mount_msg_ratelimit;
/* Orphans: the orphan list, the orphan file and the clean-up at mount. */
int zid4_orphan_add(struct zov2_journal_handle *handle, struct inode *inode);
int zid4_orphan_del(struct zov2_journal_handle *handle, struct inode *inode);
void zid4_orphan_cleanup(struct super_block *sb, struct zid4_super_block *es);
/* Adds to the two counters through its pointers, so one pair of variables can be carried through
   the whole clean-up, whether the orphans come from the list or from the orphan file. */
void zid4_process_orphan(struct inode *inode, int *nr_truncates, int *nr_orphans);
int zid4_init_orphan_info(struct super_block *sb);
void zid4_release_orphan_info(struct super_block *sb);
int zid4_orphan_file_empty(struct super_block *sb);
void zid4_orphan_file_block_trigger(struct zov2_buffer_trigger_type *triggers, struct buffer_head *bh, void *data,
				    size_t size);
struct inode *zid4_orphan_get(struct super_block *sb, unsigned long ino);
void zid4_free_inode(struct zov2_journal_handle *handle, struct inode *inode);
/* Multiple-mount protection. */
int zid4_multi_mount_protect(struct super_block *sb, zid4_fsblk_t mmp_block);
void __dump_mmp_msg(struct super_block *sb, struct mmp_struct *mmp, const char *function, unsigned int line,
		    const char *msg);
int read_mmp_block(struct super_block *sb, struct buffer_head **bh, zid4_fsblk_t mmp_block);
int write_mmp_block_thawed(struct super_block *sb, struct buffer_head *bh);
int write_mmp_block(struct super_block *sb, struct buffer_head *bh);
int kmmpd(void *data);
void zid4_stop_mmpd(struct zid4_sb_info *sbi);
/* The last reference: an unlinked inode frees all it owned (inode_evict.cpp). */
void zid4_evict_inode(struct inode *inode);
/* The allocator's set-up at mount (mballoc.cpp). */
int zid4_mb_init(struct super_block *sb);
}

/* Pastes the short name onto ZID4_MOUNT_, so it reaches the options of s_mount_opt and not those
   of s_mount_opt2. The result is the masked bit, not 0 or 1: test_opt(sb, DELALLOC) gives
   0x8000000, which is lost when stored in a type of 16 bits or fewer. */
#define test_opt(sb, opt) (ZID4_SB(sb)->s_mount_opt & ZID4_MOUNT_##opt)
#define zid4_msg(sb, level, fmt, ...) __zid4_msg(sb, level, fmt, ##__VA_ARGS__)
/* Has to be a macro: __func__ and __LINE__ then name the place that found the problem, whereas
   inside a function they would name that function. */
#define zid4_warning(sb, fmt, ...) __zid4_warning(sb, __func__, __LINE__, fmt, ##__VA_ARGS__)
/* Fills in force_ro false, error 0 and block 0. A caller that knows an error code or a block, or
   that must force the mount read-only, calls __zid4_error directly. */
#define zid4_error(sb, fmt, ...) __zid4_error(sb, __func__, __LINE__, false, 0, 0, fmt, ##__VA_ARGS__)

/*
 * Inodes, block bitmaps and extent trees.
 */
#include <korvu/fs.h>
#include <korvu/rwsem.h>
#include <korvu/zov2.h>

/* Logical block numbers within a file have 32 bits, while device block numbers have 64. Turning
   one into a byte offset needs a cast to loff_t before the shift, or offsets from 4 GiB upwards
   would lose their high bits. */
typedef unsigned int zid4_lblk_t;
/* Signed and relative to a group, for offsets and lengths in clusters. It must be combined with
   the group number before it says anything about the device. */
typedef int zid4_grpblk_t;

/* Corrupt metadata, and metadata whose checksum does not match. */
#ifndef EFSCORRUPTED
#define EFSCORRUPTED EUCLEAN
#define EFSBADCRC EBADMSG
#endif
struct zid4_extent_header;
struct zid4_extent_idx;

/* s_mount_state: orphan recovery is running. */
#define ZID4_ORPHAN_FS 0x0004

/* Run-time states of an inode, kept above its on-disk flags in i_flags. */
enum {
	/* State n lives in bit 32 + n of i_flags, so ZID4_STATE_NEW is bit 32 and the last one,
	   ZID4_STATE_ORPHAN_FILE with value 11, is bit 43. This relies on a 64-bit unsigned long and
	   leaves room for values up to 31. */
	ZID4_STATE_NEW,
	ZID4_STATE_XATTR,
	ZID4_STATE_NO_EXPAND,
	ZID4_STATE_DA_ALLOC_CLOSE,
	ZID4_STATE_EXT_MIGRATE,
	ZID4_STATE_NEWENTRY,
	ZID4_STATE_MAY_INLINE_DATA,
	ZID4_STATE_EXT_PRECACHED,
	ZID4_STATE_LUSTRE_EA_INODE,
	ZID4_STATE_VERITY_IN_PROGRESS,
	ZID4_STATE_FC_COMMITTING,
	ZID4_STATE_ORPHAN_FILE,
};

typedef enum {
	/* Distinct bits that may be combined, except that the normal case is 0 and so cannot be tested
	   for with &. In C++ the OR of two of them is an int and needs a cast back to this type. */
	ZID4_IGET_NORMAL = 0,
	ZID4_IGET_SPECIAL = 1,
	ZID4_IGET_HANDLE = 2,
	ZID4_IGET_BAD = 4,
	ZID4_IGET_EA_INODE = 8,
} zid4_iget_flags;

#define ZID4_BOOT_LOADER_INO 5

/* Where an inode's slot is: its inode-table block (one reference) and offset. */
struct zid4_iloc {
	/* The buffer reference belongs to whoever had the location filled in, and it has to be dropped
	   once, after the last use of the slot. The offset is in bytes from the start of the block. */
	struct buffer_head *bh;
	unsigned long offset;
	zid4_group_t block_group;
};

/* Logical clusters that hold allocated blocks beside delayed ones. */
struct zid4_pending_tree {
	struct rb_root root;
};

/* The in-memory zid4 inode around the VFS inode. */
struct zid4_inode_info {
	/* Kept in disk order as 60 raw bytes whose meaning depends on the inode: block numbers for an
	   indirect-mapped file, or the root of an extent tree. As an extent root it has space for a
	   12-byte header and four 12-byte entries, 12 + 4 * 12 = 60. */
	__le32 i_data[15];
	u32 i_dtime;
	zid4_fsblk_t i_file_acl;
	zid4_group_t i_block_group;
	zid4_lblk_t i_dir_start_lookup;
	/* Bits 0-31: the on-disk flags; bit 32 + n: state n. */
	unsigned long i_flags;
	/* Guards the in-inode attribute area against growth of the extra part. */
	struct rw_semaphore xattr_sem;
	/* The two members share memory, and ZID4_STATE_ORPHAN_FILE tells which one is in use. Storing
	   the index overwrites the list pointers, so list operations on i_orphan are wrong in that
	   state, and the list head needs initialising again before it is next used. */
	union {
		struct list_head i_orphan; /* on s_orphan (orphan list) */
		unsigned int i_orphan_idx; /* entry in the orphan file */
	};
	/* The size the disk copy of the inode may record, kept apart from i_size in the VFS inode. It
	   can lag behind while written data still has no blocks, so that a crash does not expose a
	   range that was not yet written. */
	loff_t i_disksize;
	/* Guards the block map and i_disksize. */
	struct rw_semaphore i_data_sem;
	/* The VFS sees only this member, and ZID4_I gets from it to the surrounding record. Being
	   embedded, it has the same lifetime, so a zid4 inode has to come from zid4_alloc_inode and
	   not from a bare struct inode. */
	struct inode vfs_inode;
	time64_t i_crtime_sec;
	u32 i_crtime_nsec;
	unsigned int i_last_alloc_group;
	u16 i_extra_isize;
	/* Zero means that no inline data has been located, a value zid4_has_inline_data relies on. It
	   therefore has to be set back to 0 when the data moves out to blocks. */
	u16 i_inline_off;
	/* 60 + the "data" attribute's value length, while i_inline_off is set. */
	u16 i_inline_size;
	/* Serialises every write of the inode's slot. */
	spinlock_t i_raw_lock;
	s64 i_reserved_quota;
	/* The quota records charged for this inode (fs/quota). */
	struct dquot *i_dquot[ZID4_MAXQUOTAS];
	/* Clusters reserved for delayed blocks, not yet allocated. */
	unsigned int i_reserved_data_blocks;
	spinlock_t i_block_reservation_lock;
	tid_t i_sync_tid;
	tid_t i_datasync_tid;
	u32 i_csum_seed;
	kprojid_t i_projid;
	/* The cached extent states (i_es_lock guards the tree and counts). */
	struct zid4_es_tree i_es_tree;
	rwlock_t i_es_lock;
	struct list_head i_es_list; /* on s_es_list while i_es_shk_nr > 0 */
	unsigned int i_es_all_nr;
	/* Counts the records that memory reclaim may drop, a subset of i_es_all_nr, because delayed
	   records have to be kept. The inode's place on s_es_list follows this number, so both change
	   when it leaves or reaches 0. */
	unsigned int i_es_shk_nr;
	u32 i_es_shrink_lblk;
	/* Fast-commit tracking (i_fc_lock guards the range and i_sync_tid). */
	struct list_head i_fc_list;   /* on s_fc_q while queued (s_fc_lock) */
	struct list_head i_fc_dilist; /* the create record of this inode */
	u32 i_fc_lblk_start;
	u32 i_fc_lblk_len;
	/* Updates in progress that a fast commit has to wait for. zid4_fc_start_update and
	   zid4_fc_stop_update bracket each of them, and i_fc_wait is where the waiting side sleeps, so
	   a start without its stop would leave the commit hanging. */
	atomic_t i_fc_updates;
	wait_queue_head_t i_fc_wait;
	struct mutex i_fc_lock;
	/* The file's preallocations by logical start (i_prealloc_lock). */
	struct rb_root i_prealloc_node;
	rwlock_t i_prealloc_lock;
	atomic_t i_prealloc_active;
	/* Write-back: clusters allocated beside delayed blocks (i_es_lock),
	 * the ordered-data record, and the completed I/O that still has
	 * unwritten extents to convert (i_completed_io_lock). */
	struct zid4_pending_tree i_pending_tree;
	struct zov2_inode *jinode;
	spinlock_t i_completed_io_lock;
	struct list_head i_rsv_conversion_list;
	struct work_struct i_rsv_conversion_work;
	/* Write-back ranges still waiting for their extents to be converted. Code that must see the
	   final state of a file waits for this to reach 0, on the queue in zid4__ioend_wq that its
	   inode hashes to. */
	atomic_t i_unwritten;
};

static inline struct zid4_inode_info *ZID4_I(struct inode *inode)
{
	/* Subtracts the offset of vfs_inode to get from the member to the record that contains it. No
	   check is possible here: an inode not embedded in a zid4_inode_info, or a null pointer, gives
	   an address that merely looks valid. */
	return (struct zid4_inode_info *)((char *)inode - offsetof(struct zid4_inode_info, vfs_inode));
}

/* While an inode is on the orphan list its deletion time is the link. */
#define NEXT_ORPHAN(inode) ZID4_I(inode)->i_dtime

/* bit is a bit number from 0 to 31, not a mask. These helpers and the state helpers share one word
   through atomic bit operations, so a flag and a state can change at the same time without one
   change undoing the other. */
static inline bool zid4_test_inode_flag(struct inode *inode, int bit) { return test_bit(bit, &ZID4_I(inode)->i_flags); }
static inline void zid4_set_inode_flag(struct inode *inode, int bit) { set_bit(bit, &ZID4_I(inode)->i_flags); }
static inline void zid4_clear_inode_flag(struct inode *inode, int bit) { clear_bit(bit, &ZID4_I(inode)->i_flags); }
static inline bool zid4_test_inode_state(struct inode *inode, int bit)
{
	/* Adding 32 steps over the on-disk flags. ZID4_STATE_MAY_INLINE_DATA, for instance, is 6 and
	   lands in bit 38, where it cannot be mistaken for flag 6. Nothing from this half may be
	   written to the disk inode. */
	return test_bit(32 + bit, &ZID4_I(inode)->i_flags);
}
static inline void zid4_set_inode_state(struct inode *inode, int bit) { set_bit(32 + bit, &ZID4_I(inode)->i_flags); }
static inline void zid4_clear_inode_state(struct inode *inode, int bit)
{
	clear_bit(32 + bit, &ZID4_I(inode)->i_flags);
}

static inline struct zid4_inode *zid4_raw_inode(struct zid4_iloc *iloc)
{
	/* The result points into the buffer that iloc holds and is valid only as long as that
	   reference is. Fields read through it are little-endian. */
	return (struct zid4_inode *)(iloc->bh->b_data + iloc->offset);
}

/* Whether a field of the extra part lies inside the part in use. */
#define ZID4_FITS_IN_INODE(raw, ei, field)                                                             \
	(offsetof(struct zid4_inode, field) + sizeof((raw)->field) <=                                   \
	 (size_t)ZID4_GOOD_OLD_INODE_SIZE + (ei)->i_extra_isize)

static inline bool zid4_metadata_csum_on(struct super_block *sb)
{
	/* Asks for the feature alone and does not look at s_chksum_driver. Code about to compute a
	   checksum depends on the driver too, which zid4_has_group_desc_csum checks for itself. */
	return ZID4_HAS_RO_COMPAT(ZID4_SB(sb)->s_es, ZID4_FEATURE_RO_COMPAT_METADATA_CSUM);
}

/* Journal credits of one data-block change: the extent tree or block map
 * at its deepest, bitmaps, descriptors, the superblock and the inode. */
#define ZID4_SINGLEDATA_TRANS_BLOCKS(sb)                                                               \
	(ZID4_HAS_INCOMPAT(ZID4_SB(sb)->s_es, ZID4_FEATURE_INCOMPAT_EXTENTS) ? 20U : 8U)
#define ZID4_XATTR_TRANS_BLOCKS 6U
/* Three buffers, or none at all when zid4_quota_in_use is false. The macro calls that function, so
   it costs a test of the mount options and feature words at each use and can differ from one mount
   to the next. */
#define ZID4_QUOTA_TRANS_BLOCKS(sb) (zid4_quota_in_use(sb) ? 3 : 0)
/* Creating one quota record: tree blocks, the data block and the file's
 * own mapping. */
#define ZID4_QUOTA_INIT_BLOCKS(sb)                                                                                     \
	(zid4_quota_in_use(sb) ? (ZID4_HAS_INCOMPAT(ZID4_SB(sb)->s_es, ZID4_FEATURE_INCOMPAT_EXTENTS) ? 73 : 25) : 0)
/* With extents and quotas the total is 20 + 6 - 2 + 3 = 27 credits, and with a block map and no
   quotas 8 + 6 - 2 = 12. These are upper bounds for a single block; a longer run has to be
   estimated by the functions that take a block count. */
#define ZID4_DATA_TRANS_BLOCKS(sb)                                                                     \
	(ZID4_SINGLEDATA_TRANS_BLOCKS(sb) + ZID4_XATTR_TRANS_BLOCKS - 2 + ZID4_QUOTA_TRANS_BLOCKS(sb))
#define ZID4_META_TRANS_BLOCKS(sb) (ZID4_XATTR_TRANS_BLOCKS + ZID4_QUOTA_TRANS_BLOCKS(sb))

static inline bool zid4_quota_in_use(struct super_block *sb)
{
	/* Either the mount option or the on-disk quota feature is enough. The separate user, group and
	   project option bits are not looked at, so code that sets one of those has to set
	   ZID4_MOUNT_QUOTA as well for the credits to be counted. */
	return (ZID4_SB(sb)->s_mount_opt & ZID4_MOUNT_QUOTA) ||
	       ZID4_HAS_RO_COMPAT(ZID4_SB(sb)->s_es, ZID4_FEATURE_RO_COMPAT_QUOTA);
}

/* The allocator's record of one group (the fields the bitmaps use). */
#define ZID4_GROUP_INFO_NEED_INIT_BIT 0
#define ZID4_GROUP_INFO_WAS_TRIMMED_BIT 1
#define ZID4_GROUP_INFO_BBITMAP_CORRUPT_BIT 2
#define ZID4_GROUP_INFO_IBITMAP_CORRUPT_BIT 3
/* The mask forms, 1 << 2 = 4 and 1 << 3 = 8, let one flags argument name both bitmaps at once.
   test_bit and set_bit on bb_state take the _BIT names instead; handing them a mask would touch a
   different bit. */
#define ZID4_GROUP_INFO_BBITMAP_CORRUPT (1u << ZID4_GROUP_INFO_BBITMAP_CORRUPT_BIT)
#define ZID4_GROUP_INFO_IBITMAP_CORRUPT (1u << ZID4_GROUP_INFO_IBITMAP_CORRUPT_BIT)
/* The counters at the end have no size of their own, so the record has to be allocated with space
   for MB_NUM_ORDERS of them. With 4096-byte blocks these are 14 ints, 56 bytes beyond sizeof, and
   sizing the allocation by sizeof alone would make the first counter write run over its end. */
struct zid4_group_info {
	unsigned long bb_state;
	struct rb_root bb_free_root;
	zid4_grpblk_t bb_first_free;
	zid4_grpblk_t bb_free;
	zid4_grpblk_t bb_fragments;
	int bb_avg_fragment_size_order;
	zid4_grpblk_t bb_largest_free_order;
	zid4_group_t bb_group;
	struct list_head bb_prealloc_list;
	struct rw_semaphore alloc_sem;
	/* Free buddies of each order, block-size bits + 2 of them. */
	zid4_grpblk_t bb_counters[];
};

/* Orders of a group's buddy: the bitmap copy, then block-size bits + 1. */
static inline int MB_NUM_ORDERS(struct super_block *sb) { return sb->s_blocksize_bits + 2; }

static inline zid4_fsblk_t zid4_group_first_block_no(struct super_block *sb, zid4_group_t group)
{
	/* The cast makes the product 64 bits wide on any machine. With 32768 blocks to a group and a
	   first data block of 1, group 2 begins at 2 * 32768 + 1 = 65537. */
	return (zid4_fsblk_t)group * ZID4_SB(sb)->s_blocks_per_group +
	       le32_to_cpu(ZID4_SB(sb)->s_es->s_first_data_block);
}

/* A run of clusters inside one group. */
struct zid4_free_extent {
	/* Start and length count clusters from the beginning of fe_group. With 16 blocks to a cluster,
	   fe_start 3 lies 3 << 4 = 48 blocks into the group, a number still to be added to
	   zid4_group_first_block_no. */
	zid4_lblk_t fe_logical;
	zid4_grpblk_t fe_start;
	zid4_group_t fe_group;
	zid4_grpblk_t fe_len;
};

/* One group's bitmap copy and buddy block, as a caller holds them. */
struct zid4_buddy {
	/* bd_buddy and bd_bitmap are addresses inside the two folios, so they die with
	   zid4_mb_unload_buddy. Each successful load needs exactly one unload, and no pointer taken
	   from this record may be kept beyond it. */
	struct folio *bd_buddy_folio;
	void *bd_buddy;
	struct folio *bd_bitmap_folio;
	void *bd_bitmap;
	struct zid4_group_info *bd_info;
	struct super_block *bd_sb;
	__u16 bd_blkbits;
	zid4_group_t bd_group;
};

extern "C" {
/* The buddy operations; all of them with the group lock held. */
void *mb_find_buddy(struct zid4_buddy *e4b, int order, int *max);
int mb_find_order_for_block(struct zid4_buddy *e4b, int block);
int mb_find_extent(struct zid4_buddy *e4b, int block, int needed, struct zid4_free_extent *ex);
int mb_mark_used(struct zid4_buddy *e4b, struct zid4_free_extent *ex);
void mb_free_blocks(struct inode *inode, struct zid4_buddy *e4b, int first, int count);
void zid4_mb_mark_free_simple(struct super_block *sb, void *buddy, zid4_grpblk_t first, zid4_grpblk_t len,
			      struct zid4_group_info *grp);
void mb_set_bits(void *bm, int cur, int len);
void mb_clear_bits(void *bm, int cur, int len);
void zid4_mb_generate_buddy(struct super_block *sb, void *buddy, void *bitmap, zid4_group_t group,
			    struct zid4_group_info *grp);
void mb_set_largest_free_order(struct super_block *sb, struct zid4_group_info *grp);
void mb_update_avg_fragment_size(struct super_block *sb, struct zid4_group_info *grp);
int mb_avg_fragment_size_order(struct super_block *sb, zid4_grpblk_t len);
/* On-disk marking: count only the bits that change; write the bitmap and
 * descriptor through before returning. */
#define ZID4_MB_BITMAP_MARKED_CHECK 0x0001
#define ZID4_MB_SYNC_UPDATE 0x0002
/* Names its run by group and offset and goes through a handle, whereas zid4_mb_mark_bb takes an
   absolute block number and no handle. ret_changed reports how many bits really flipped, the
   figure that free counts have to be adjusted by. */
int zid4_mb_mark_context(struct zov2_journal_handle *handle, struct super_block *sb, bool state,
			 zid4_group_t group, zid4_grpblk_t blkoff, zid4_grpblk_t len, int flags,
			 zid4_grpblk_t *ret_changed);
void zid4_mb_mark_bb(struct super_block *sb, zid4_fsblk_t block, int len, bool state);
/* The buddy cache: loading pins a group's two blocks until unloaded. */
int zid4_mb_init_cache(struct folio *folio, char *incore, gfp_t gfp);
void zid4_mb_generate_from_pa(struct super_block *sb, void *bitmap, zid4_group_t group);
int zid4_mb_init_group(struct super_block *sb, zid4_group_t group, gfp_t gfp);
int zid4_mb_load_buddy_gfp(struct super_block *sb, zid4_group_t group, struct zid4_buddy *e4b, gfp_t gfp);
/* Brings a group's bitmap copy and buddy into memory, which may mean reading and sleeping. It
   therefore has to come before zid4_lock_group, and the buddy operations on the result come after
   it. */
int zid4_mb_load_buddy(struct super_block *sb, zid4_group_t group, struct zid4_buddy *e4b);
void zid4_mb_unload_buddy(struct zid4_buddy *e4b);
}
/* Each CPU's count of buddy changes, summed by preallocation discards. */
DECLARE_PER_CPU(u64, discard_pa_seq);

static inline bool ZID4_MB_GRP_BBITMAP_CORRUPT(struct zid4_group_info *grp)
{
	return test_bit(ZID4_GROUP_INFO_BBITMAP_CORRUPT_BIT, &grp->bb_state);
}

static inline bool ZID4_MB_GRP_IBITMAP_CORRUPT(struct zid4_group_info *grp)
{
	return test_bit(ZID4_GROUP_INFO_IBITMAP_CORRUPT_BIT, &grp->bb_state);
}

/* The group spin locks: a group uses lock (group mod ZID4_NR_BG_LOCKS). */
#define ZID4_NR_BG_LOCKS 128
/* Fewer locks than groups, so groups whose numbers differ by a multiple of 128 share one: 5 and
   133 both use lock 5. Taking a second group's lock while holding one could mean waiting for
   oneself. */
struct blockgroup_lock {
	spinlock_t locks[ZID4_NR_BG_LOCKS];
};

static inline spinlock_t *zid4_group_lock_ptr(struct super_block *sb, zid4_group_t group)
{
	/* Masking with 127 equals taking the remainder only because 128 is a power of two; another
	   power of two would work as the size, any other number would leave some locks unused. For
	   group 133 the result is 133 & 127 = 5. */
	return &ZID4_SB(sb)->s_blockgroup_lock->locks[group & (ZID4_NR_BG_LOCKS - 1)];
}

/* Contention raises the busy counter (up to 8); a free lock lowers it. */
static inline void zid4_lock_group(struct super_block *sb, zid4_group_t group)
{
	spinlock_t *lock = zid4_group_lock_ptr(sb, group);
	atomic_t *busy = &ZID4_SB(sb)->s_lock_busy;
	/* The quick try does two jobs: it takes a free lock without spinning, and its outcome shows
	   whether there was contention. On success the lock is already held, so the function must
	   return without reaching spin_lock below. */
	if (spin_trylock(lock)) {
		/* The counter sinks by one for each uncontended lock and stops at 0. A busy spell is thus
		   forgotten gradually and not at the first lock that happens to be free. */
		if (atomic_read(busy) > 0)
			atomic_dec(busy);
		return;
	}
	/* The limit of 8 keeps a long busy phase from pushing the value so high that it would take
	   ages to fall again: from 8, eight uncontended locks bring it back to 0. */
	if (atomic_read(busy) < 8)
		atomic_inc(busy);
	spin_lock(lock);
}

static inline void zid4_unlock_group(struct super_block *sb, zid4_group_t group)
{
	spin_unlock(zid4_group_lock_ptr(sb, group));
}

/* Bitmap and tree buffers: contents checked (BH_Verified); bitmap
 * contents valid in memory, read or built. */
#define BH_BITMAP_UPTODATE BH_JBDPrivateStart
/* Generates set_buffer_verified, clear_buffer_verified and buffer_verified for the BH_Verified
   bit. The mark lives in the buffer and goes when the buffer is dropped, so contents read afresh
   are checked again. */
BUFFER_FNS(Verified, verified)
static inline bool bitmap_uptodate(const struct buffer_head *bh)
{
	return test_bit(BH_BITMAP_UPTODATE, &bh->b_state);
}
static inline void set_bitmap_uptodate(struct buffer_head *bh) { set_bit(BH_BITMAP_UPTODATE, &bh->b_state); }

/* A lookup's walk from the root (element 0) to the leaf (element depth). */
struct zid4_ext_path {
	/* An array of these forms the path, one element for each level. Index levels use p_idx and the
	   leaf uses p_ext. The root's header lies in the inode's i_data and not in a block, so element
	   0 has no buffer to release. */
	zid4_fsblk_t p_block;
	u16 p_depth;
	u16 p_maxdepth;
	struct zid4_extent *p_ext;
	struct zid4_extent_idx *p_idx;
	struct zid4_extent_header *p_hdr;
	struct buffer_head *p_bh;
};

/* Lookup flags. */
#define EX_NOCACHE 0x40000000
#define EX_FORCE_CACHE 0x20000000
#define EX_NOFAIL 0x10000000

#define ZID4_EXT_MAX_LEN_INIT ZID4_EXT_INIT_MAX_LEN
#define ZID4_EXT_MAX_DEPTH_CHECK 32

/* Extent-status kinds recorded for a leaf's ranges. */
#define EXTENT_STATUS_WRITTEN 0x1u
/* Each kind is 1 shifted by its ES_ bit number from the enum further down: unwritten is 1 << 1 =
   2. The two lists have to agree, because es_pblk is built from these values and masked by
   positions taken from the enum. */
#define EXTENT_STATUS_UNWRITTEN 0x2u
#define EXTENT_STATUS_DELAYED 0x4u
#define EXTENT_STATUS_HOLE 0x8u

static inline struct zid4_extent_header *ext_inode_hdr(struct inode *inode)
{
	/* Meaningful only for an inode that is mapped by extents. The same 60 bytes hold plain block
	   numbers in an indirect-mapped file, and they would then be read as a header. */
	return (struct zid4_extent_header *)ZID4_I(inode)->i_data;
}
static inline struct zid4_extent_header *ext_block_hdr(struct buffer_head *bh)
{
	return (struct zid4_extent_header *)bh->b_data;
}
static inline unsigned short ext_depth(struct inode *inode) { return le16_to_cpu(ext_inode_hdr(inode)->eh_depth); }
static inline struct zid4_extent *EXT_FIRST_EXTENT(struct zid4_extent_header *eh)
{
	/* The entries start right behind the header, in the root as well as in tree blocks. Whether
	   they are extents or index entries depends on eh_depth, which the caller has to look at:
	   depth 0 means extents. */
	return (struct zid4_extent *)(eh + 1);
}
static inline struct zid4_extent_idx *EXT_FIRST_INDEX(struct zid4_extent_header *eh)
{
	return (struct zid4_extent_idx *)(eh + 1);
}
static inline struct zid4_extent *EXT_LAST_EXTENT(struct zid4_extent_header *eh)
{
	/* Needs at least one entry. With eh_entries 0 the result lies one entry before the first,
	   which is the header itself, so callers have to test the count before they use it. */
	return EXT_FIRST_EXTENT(eh) + le16_to_cpu(eh->eh_entries) - 1;
}
static inline struct zid4_extent_idx *EXT_LAST_INDEX(struct zid4_extent_header *eh)
{
	return EXT_FIRST_INDEX(eh) + le16_to_cpu(eh->eh_entries) - 1;
}
static inline struct zid4_extent_tail *find_zid4_extent_tail(struct zid4_extent_header *eh)
{
	/* Counts eh_max and not eh_entries, so the checksum tail stays put as entries come and go. In
	   a 4096-byte block 340 entries fit, and the tail begins at 12 + 12 * 340 = 4092, using the
	   last four bytes. */
	return (struct zid4_extent_tail *)((char *)eh + 12 + 12 * le16_to_cpu(eh->eh_max));
}
static inline bool zid4_ext_is_unwritten(struct zid4_extent *ext)
{
	/* One 16-bit field carries both length and state: up to the limit the blocks are written,
	   above it they are allocated but unwritten. With a limit of 32768, a stored 32778 is an
	   unwritten run of 10 blocks. */
	return le16_to_cpu(ext->ee_len) > ZID4_EXT_INIT_MAX_LEN;
}
static inline int zid4_ext_get_actual_len(struct zid4_extent *ext)
{
	unsigned int len = le16_to_cpu(ext->ee_len);
	/* Taking the limit away undoes the marking, so callers see the same length in either state. A
	   stored value equal to the limit is a full-length written extent and is returned as it is. */
	return (int)(len <= ZID4_EXT_INIT_MAX_LEN ? len : len - ZID4_EXT_INIT_MAX_LEN);
}
static inline void zid4_ext_mark_unwritten(struct zid4_extent *ext)
{
	/* The OR works as an addition because the limit is a single bit that shorter lengths do not
	   have set. The length must therefore be between 1 and the limit minus 1: a length equal to
	   the limit would not change and would still read as written. */
	ext->ee_len |= cpu_to_le16(ZID4_EXT_INIT_MAX_LEN);
}
static inline void zid4_ext_mark_initialized(struct zid4_extent *ext)
{
	ext->ee_len = cpu_to_le16((u16)zid4_ext_get_actual_len(ext));
}
static inline zid4_fsblk_t zid4_ext_pblock(struct zid4_extent *ex)
{
	/* Joins 32 low and 16 high bits into a 48-bit block number. The cast must come before the
	   shift, since the 16-bit half would otherwise be shifted as a 32-bit int. A high half of 1
	   and a low half of 5 give 4294967301. */
	return le32_to_cpu(ex->ee_start_lo) | ((zid4_fsblk_t)le16_to_cpu(ex->ee_start_hi) << 32);
}
static inline zid4_fsblk_t zid4_idx_pblock(struct zid4_extent_idx *ix)
{
	return le32_to_cpu(ix->ei_leaf_lo) | ((zid4_fsblk_t)le16_to_cpu(ix->ei_leaf_hi) << 32);
}
static inline void zid4_ext_store_pblock(struct zid4_extent *ex, zid4_fsblk_t pb)
{
	/* Splits the number again into its two halves. Bits from 48 upwards do not fit and are dropped
	   without an error, so the block has to be within range before it gets here. */
	ex->ee_start_lo = cpu_to_le32((u32)pb);
	ex->ee_start_hi = cpu_to_le16((u16)(pb >> 32));
}
static inline void zid4_idx_store_pblock(struct zid4_extent_idx *ix, zid4_fsblk_t pb)
{
	ix->ei_leaf_lo = cpu_to_le32((u32)pb);
	ix->ei_leaf_hi = cpu_to_le16((u16)(pb >> 32));
}

extern "C" {
/* Inodes. */
struct inode *__zid4_iget(struct super_block *sb, unsigned long ino, zid4_iget_flags flags, const char *function,
			  unsigned int line);
int check_igot_inode(struct inode *inode, zid4_iget_flags flags, const char *function, unsigned int line);
/* A successful call leaves iloc holding a buffer reference that the caller owns. Since this can
   mean reading the inode table, it may sleep and must not be called under a spinlock. */
int zid4_get_inode_loc(struct inode *inode, struct zid4_iloc *iloc);
int __zid4_get_inode_loc_noinmem(struct inode *inode, struct zid4_iloc *iloc);
int zid4_get_fc_inode_loc(struct super_block *sb, unsigned long ino, struct zid4_iloc *iloc);
int __zid4_get_inode_loc(struct super_block *sb, unsigned long ino, struct inode *inode, struct zid4_iloc *iloc,
			 zid4_fsblk_t *ret_block);
int zid4_fill_raw_inode(struct inode *inode, struct zid4_inode *raw_inode);
int __zid4_mark_inode_dirty(struct zov2_journal_handle *handle, struct inode *inode, const char *func,
			    unsigned int line);
void zid4_dirty_inode(struct inode *inode, int flags);
int zid4_expand_extra_isize(struct inode *inode, unsigned int new_extra_isize, struct zid4_iloc *iloc);
int __zid4_expand_extra_isize(struct inode *inode, unsigned int new_extra_isize, struct zid4_iloc *iloc,
			      struct zov2_journal_handle *handle, int *no_expand);
loff_t zid4_inode_max_bytes(struct inode *inode);

/* The inode slot's update and checksum. */
u32 zid4_inode_csum(struct inode *inode, struct zid4_inode *raw, struct zid4_inode_info *ei);
void zid4_inode_csum_set(struct inode *inode, struct zid4_inode *raw, struct zid4_inode_info *ei);
/* First half of an inode update: it finds the slot and gets write access from the journal, which
   has to happen before any byte of the buffer changes. zid4_mark_iloc_dirty is the second half,
   copying the inode into the slot and passing the buffer on. */
int zid4_reserve_inode_write(struct zov2_journal_handle *handle, struct inode *inode, struct zid4_iloc *iloc);
int zid4_mark_iloc_dirty(struct zov2_journal_handle *handle, struct inode *inode, struct zid4_iloc *iloc);
void zid4_set_inode_flags(struct inode *inode, bool init);
int zid4_inode_is_fast_symlink(struct inode *inode);
int zid4_can_truncate(struct inode *inode);
int zid4_write_inode(struct inode *inode, struct writeback_control *wbc);

/* Delayed allocation: reserving clusters for blocks not yet allocated. */
int zid4_da_get_block_prep(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create);
/* Reservations count clusters and are kept in i_reserved_data_blocks. Each one ends in one of two
   ways: zid4_da_release_space gives it back when the delayed data is dropped, or
   zid4_da_update_reserve_space uses it up when real blocks are allocated. */
int zid4_da_reserve_space(struct inode *inode, int nr_resv);
void zid4_da_release_space(struct inode *inode, int to_free);
void zid4_da_update_reserve_space(struct inode *inode, int used, int quota_claim);
int zid4_clu_alloc_state(struct inode *inode, zid4_lblk_t lblk);
/* Takes a logical cluster number, while zid4_clu_alloc_state above takes a logical block. Both
   have type zid4_lblk_t, so the compiler cannot notice a mix-up. With 16 blocks to a cluster,
   block 35 has to be passed here as 2. */
int zid4_clu_mapped(struct inode *inode, zid4_lblk_t lclu);
/* Commits the transaction's tracked changes as a fast commit, or as a
 * full commit when they cannot be written so (fast_commit_log.cpp). */
int zid4_fc_commit(journal_t *journal, tid_t commit_tid);
/* Frees the blocks past i_size (inode_setattr.cpp). */
int zid4_truncate(struct inode *inode);

/* The inode cache's records. */
struct inode *zid4_alloc_inode(struct super_block *sb);
void zid4_free_in_core_inode(struct inode *inode);

/* The allocator's group records. */
int zid4_mb_alloc_groupinfo(struct super_block *sb, zid4_group_t ngroups);
int zid4_mb_add_groupinfo(struct super_block *sb, zid4_group_t group, struct zid4_group_desc *desc);
void zid4_mb_release(struct super_block *sb);
void zid4_mark_group_bitmap_corrupted(struct super_block *sb, zid4_group_t block_group, unsigned int flags);
struct zid4_group_info *zid4_get_group_info(struct super_block *sb, zid4_group_t group);
void zid4_mark_bitmap_end(int start_bit, int end_bit, char *bitmap);
void zid4_end_bitmap_read(struct buffer_head *bh, int uptodate);
struct buffer_head *zid4_read_inode_bitmap(struct super_block *sb, zid4_group_t block_group);
int zid4_validate_inode_bitmap(struct super_block *sb, struct zid4_group_desc *desc, zid4_group_t block_group,
			       struct buffer_head *bh);

/* Block bitmaps. */
struct buffer_head *zid4_read_block_bitmap_nowait(struct super_block *sb, zid4_group_t block_group,
						  bool ignore_locked);
/* Completes what zid4_read_block_bitmap_nowait starts. Between the two calls the contents must not
   be used, but reads of several groups can be under way at once; zid4_read_block_bitmap is for a
   caller that needs just one bitmap and can wait. */
int zid4_wait_block_bitmap(struct super_block *sb, zid4_group_t block_group, struct buffer_head *bh);
struct buffer_head *zid4_read_block_bitmap(struct super_block *sb, zid4_group_t block_group);
int zid4_validate_block_bitmap(struct super_block *sb, struct zid4_group_desc *desc, zid4_group_t block_group,
			       struct buffer_head *bh);

/* Metadata buffer reads; the caller holds the buffer lock. */
void zid4_read_bh_nowait(struct buffer_head *bh, blk_opf_t op_flags, bh_end_io_t *end_io, bool simu_fail);
int zid4_read_bh(struct buffer_head *bh, blk_opf_t op_flags, bh_end_io_t *end_io, bool simu_fail);
/* Takes the buffer lock itself, unlike the two functions above, which expect it to be held.
   Calling it with the lock already taken would wait forever. */
int zid4_read_bh_lock(struct buffer_head *bh, blk_opf_t op_flags, bool wait);

/* Metadata block ranges. */
int zid4_sb_block_valid(struct super_block *sb, struct inode *inode, zid4_fsblk_t start_blk, unsigned int count);
int zid4_inode_block_valid(struct inode *inode, zid4_fsblk_t start_blk, unsigned int count);
int zid4_check_blockref(const char *function, unsigned int line, struct inode *inode, __le32 *p,
			unsigned int max);
zid4_fsblk_t zid4_inode_to_goal_block(struct inode *inode);

/* The extent status cache: the state bits sit at the top of es_pblk. */
enum {
	/* The order fixes the bit positions: written 0, unwritten 1, delayed 2, hole 3 and referenced
	   4. ES_FLAGS thereby becomes 5, the number of bits, so a new state has to go before it and
	   takes one bit away from the block number. */
	ES_WRITTEN_B,
	ES_UNWRITTEN_B,
	ES_DELAYED_B,
	ES_HOLE_B,
	ES_REFERENCED_B,
	ES_FLAGS
};
/* 64 - 5 = 59: the state fills bits 59 to 63 and the block number bits 0 to 58. The 48-bit block
   numbers of the extent tree fit with room to spare. */
#define ES_SHIFT (sizeof(u64) * 8 - ES_FLAGS)
#define ES_MASK (~0ull << ES_SHIFT)
#define EXTENT_STATUS_REFERENCED (1u << ES_REFERENCED_B)
#define ES_TYPE_MASK                                                                                   \
	((u64)(EXTENT_STATUS_WRITTEN | EXTENT_STATUS_UNWRITTEN | EXTENT_STATUS_DELAYED | EXTENT_STATUS_HOLE) \
	 << ES_SHIFT)
#define ES_PBLOCK_MASK (~ES_MASK)

/* Gives all five bits, the referenced mark included. To compare the kind use zid4_es_type, because
   a written record that was looked up recently has status 1 + 16 = 17 and would not equal
   EXTENT_STATUS_WRITTEN. */
static inline unsigned int zid4_es_status(struct extent_status *es) { return (unsigned int)(es->es_pblk >> ES_SHIFT); }
static inline unsigned int zid4_es_type(struct extent_status *es)
{
	return (unsigned int)((es->es_pblk & ES_TYPE_MASK) >> ES_SHIFT);
}
static inline bool zid4_es_is_written(struct extent_status *es) { return zid4_es_type(es) & EXTENT_STATUS_WRITTEN; }
static inline bool zid4_es_is_unwritten(struct extent_status *es)
{
	return zid4_es_type(es) & EXTENT_STATUS_UNWRITTEN;
}
static inline bool zid4_es_is_hole(struct extent_status *es) { return zid4_es_type(es) & EXTENT_STATUS_HOLE; }
/* Mapped means that blocks are allocated, written or not. Delayed records and holes have no place
   on the device, so the block number stored with them must not be used. */
static inline bool zid4_es_is_mapped(struct extent_status *es)
{
	return zid4_es_is_written(es) || zid4_es_is_unwritten(es);
}
static inline bool zid4_es_is_referenced(struct extent_status *es)
{
	return zid4_es_status(es) & EXTENT_STATUS_REFERENCED;
}
static inline void zid4_es_set_referenced(struct extent_status *es)
{
	es->es_pblk |= (u64)EXTENT_STATUS_REFERENCED << ES_SHIFT;
}
static inline void zid4_es_clear_referenced(struct extent_status *es)
{
	es->es_pblk &= ~((u64)EXTENT_STATUS_REFERENCED << ES_SHIFT);
}
/* The last block that belongs to the run, not the one after it: start 8 and length 4 give 11. An
   inclusive end can describe a run that reaches block 0xFFFFFFFF, where start plus length would
   wrap to 0. A length of 0 is not allowed. */
static inline u32 zid4_es_end(struct extent_status *es) { return es->es_lblk + es->es_len - 1; }
static inline u64 zid4_es_pblock(struct extent_status *es) { return es->es_pblk & ES_PBLOCK_MASK; }
static inline void zid4_es_store_pblock(struct extent_status *es, u64 pb)
{
	/* Replaces the block number and leaves the state bits alone, as is needed when a record's
	   start is moved. zid4_es_store_pblock_status overwrites both. */
	es->es_pblk = (es->es_pblk & ES_MASK) | (pb & ES_PBLOCK_MASK);
}
static inline void zid4_es_store_pblock_status(struct extent_status *es, u64 pb, unsigned int status)
{
	/* Exactly one of the four kinds. */
	unsigned int kind = status & (EXTENT_STATUS_WRITTEN | EXTENT_STATUS_UNWRITTEN | EXTENT_STATUS_DELAYED |
				      EXTENT_STATUS_HOLE);
	/* kind & (kind - 1) removes the lowest set bit, so anything left over means a second kind.
	   Written and unwritten together are 3, and 3 & 2 = 2 sets off the warning, while a single
	   kind gives 0. The record is stored either way. */
	WARN_ON_ONCE(!kind || (kind & (kind - 1)));
	/* Builds the whole word anew. The referenced mark of the earlier contents is lost unless the
	   caller puts EXTENT_STATUS_REFERENCED into status, and stray block bits are masked so that
	   they cannot turn into state bits. */
	es->es_pblk = ((u64)status << ES_SHIFT) | (pb & ES_PBLOCK_MASK);
}

struct seq_file;
struct shrink_control;

extern "C" {
int zid4_init_es(void);
void zid4_exit_es(void);
void zid4_es_init_tree(struct zid4_es_tree *tree);
/* A real function returning int, unlike its inline neighbours, so that its address has the type of
   the matching_fn argument that zid4_es_find_extent_range, zid4_es_scan_range and zid4_es_scan_clu
   take. */
int zid4_es_is_delayed(struct extent_status *es);
/* Written, unwritten and hole records can be read back from the disk after they are dropped. A
   delayed record cannot: no block has been allocated, so the cache is where its existence is
   noted, and reclaim has to pass it over. */
static inline bool zid4_es_must_keep(struct extent_status *es) { return zid4_es_is_delayed(es); }
struct extent_status *zid4_es_tree_search(struct rb_root *root, zid4_lblk_t lblk);
int zid4_es_lookup_extent(struct inode *inode, zid4_lblk_t lblk, zid4_lblk_t *next_lblk, struct extent_status *es);
void zid4_es_insert_extent(struct inode *inode, zid4_lblk_t lblk, zid4_lblk_t len, zid4_fsblk_t pblk,
			   unsigned int status, int flags);
void zid4_es_cache_extent(struct inode *inode, zid4_lblk_t lblk, zid4_lblk_t len, zid4_fsblk_t pblk,
			  unsigned int status);
void zid4_es_insert_delayed_extent(struct inode *inode, zid4_lblk_t lblk, zid4_lblk_t len, bool lclu_allocated,
				   bool end_allocated);
void zid4_es_remove_extent(struct inode *inode, zid4_lblk_t lblk, zid4_lblk_t len);
void zid4_es_find_extent_range(struct inode *inode, int (*matching_fn)(struct extent_status *es), zid4_lblk_t lblk,
			       zid4_lblk_t end, struct extent_status *es);
bool zid4_es_scan_range(struct inode *inode, int (*matching_fn)(struct extent_status *es), zid4_lblk_t lblk,
			zid4_lblk_t end);
bool zid4_es_scan_clu(struct inode *inode, int (*matching_fn)(struct extent_status *es), zid4_lblk_t lblk);
void zid4_clear_inode_es(struct inode *inode);
void zid4_es_free_extent(struct inode *inode, struct extent_status *es);

int zid4_es_register_shrinker(struct zid4_sb_info *sbi);
void zid4_es_unregister_shrinker(struct zid4_sb_info *sbi);
/* Counting and scanning are the two callbacks of a memory shrinker. The first reports how many
   objects could go, cheaply and without freeing; the second tries to free up to the number it is
   asked for and returns how many it freed. */
unsigned long zid4_es_count(struct shrinker *shrink, struct shrink_control *sc);
unsigned long zid4_es_scan(struct shrinker *shrink, struct shrink_control *sc);
int zid4_seq_es_shrinker_info_show(struct seq_file *seq, void *v);
}

/* Extent trees. */
int zid4_ext_check_inode(struct inode *inode);
int __zid4_ext_check(const char *function, unsigned int line, struct inode *inode, struct zid4_extent_header *eh,
		     int depth, zid4_fsblk_t pblk, zid4_lblk_t lblk);
struct buffer_head *__read_extent_tree_block(const char *function, unsigned int line, struct inode *inode,
					     struct zid4_extent_idx *idx, int depth, int flags);
/* Accepts an earlier path for reuse and returns the one to go on with. There is no separate
   status, so a failure arrives in the pointer itself, and the caller should replace its own
   variable by the result and test that. */
struct zid4_ext_path *zid4_find_extent(struct inode *inode, zid4_lblk_t block, struct zid4_ext_path *path,
				       int flags);
void zid4_free_ext_path(struct zid4_ext_path *path);
/* Releases the buffers that the path holds but leaves the array, which can then be filled again.
   zid4_free_ext_path is the one to call when the array is no longer needed either. */
void zid4_ext_drop_refs(struct zid4_ext_path *path);
void zid4_cache_extents(struct inode *inode, struct zid4_extent_header *eh);
int zid4_ext_precache(struct inode *inode);
void zid4_ext_tree_init(struct zov2_journal_handle *handle, struct inode *inode);
int zid4_ext_get_access(struct zov2_journal_handle *handle, struct inode *inode, struct zid4_ext_path *path);
int __zid4_ext_dirty(const char *where, unsigned int line, struct zov2_journal_handle *handle, struct inode *inode,
		     struct zid4_ext_path *path);
void zid4_extent_block_csum_set(struct inode *inode, struct zid4_extent_header *eh);
zid4_fsblk_t zid4_ext_find_goal(struct inode *inode, struct zid4_ext_path *path, zid4_lblk_t block);
zid4_lblk_t zid4_ext_next_allocated_block(struct zid4_ext_path *path);
int zid4_ext_calc_credits_for_single_extent(struct inode *inode, int nrblocks, struct zid4_ext_path *path);
int zid4_ext_index_trans_blocks(struct inode *inode, int extents);
/* Called where i_data_sem is held. Getting more credits may mean restarting the handle, so
   whatever the caller had worked out about the tree has to be looked up again if that took place. */
int zid4_datasem_ensure_credits(struct zov2_journal_handle *handle, struct inode *inode, int check_cred,
				int restart_cred, int revoke_cred);
int zid4_chunk_trans_blocks(struct inode *inode, int nrblocks);
void zid4_discard_preallocations(struct inode *inode);
void zid4_ext_init(struct super_block *sb);
void zid4_ext_release(struct super_block *sb);
int zid4_ext_space_root(struct inode *inode, int check);
int zid4_ext_space_block(struct inode *inode, int check);
/* Adding mappings: insertion, merging, index keys, neighbour searches. */
struct zid4_ext_path *zid4_ext_insert_extent(struct zov2_journal_handle *handle, struct inode *inode,
					     struct zid4_ext_path *path, struct zid4_extent *newext, int gb_flags);
void zid4_ext_try_to_merge(struct zov2_journal_handle *handle, struct inode *inode, struct zid4_ext_path *path,
			   struct zid4_extent *ex);
int zid4_ext_try_to_merge_right(struct inode *inode, struct zid4_ext_path *path, struct zid4_extent *ex);
int zid4_ext_correct_indexes(struct zov2_journal_handle *handle, struct inode *inode, struct zid4_ext_path *path);
int zid4_ext_search_right(struct inode *inode, struct zid4_ext_path *path, zid4_lblk_t *logical,
			  zid4_fsblk_t *phys, struct zid4_extent *ret_ex);
int zid4_ext_search_left(struct inode *inode, struct zid4_ext_path *path, zid4_lblk_t *logical, zid4_fsblk_t *phys);
}

/* Splitting extents and converting unwritten ones. */
#define ZID4_EXT_MAY_ZEROOUT 0x01
/* Split flags and ZID4_GET_BLOCKS_ flags use the same small numbers: 0x02 is this flag and also
   ZID4_GET_BLOCKS_UNWRIT. The splitting functions take them as separate int arguments, split_flag
   and flags, and the compiler does not notice if they are exchanged. */
#define ZID4_EXT_MARK_UNWRIT1 0x02
#define ZID4_EXT_MARK_UNWRIT2 0x04
#define ZID4_EXT_DATA_ENTIRE_VALID1 0x08
#define ZID4_EXT_DATA_PARTIAL_VALID1 0x10
#define ZID4_EXT_DATA_VALID2 0x20
/* Handle types of the mapping paths. */
#define ZID4_HT_MAP_BLOCKS 3
#define ZID4_HT_EXT_CONVERT 11

/* One write-back step's I/O, and the byte ranges it wrote unwritten. */
struct zid4_io_end_vec {
	/* Offset and size are in bytes of the file. One I/O record can collect several of these
	   ranges, because a step of write-back may cover extents that do not adjoin each other. */
	struct list_head list;
	loff_t offset;
	ssize_t size;
};

struct zid4_io_end {
	/* Held by count: zid4_get_io_end adds a user and zid4_put_io_end takes one away, so the record
	   lasts until the submitter and the bios are all done. list puts it on the inode's conversion
	   list, while list_vec heads its own ranges. */
	struct list_head list;
	struct zov2_journal_handle *handle;
	struct inode *inode;
	struct bio *bio;
	unsigned int flag;
	refcount_t count;
	struct list_head list_vec;
};

struct zid4_map_blocks;
extern "C" {
struct zid4_ext_path *zid4_split_extent_at(struct zov2_journal_handle *handle, struct inode *inode,
					   struct zid4_ext_path *path, zid4_lblk_t split, int split_flag, int flags);
struct zid4_ext_path *zid4_split_extent(struct zov2_journal_handle *handle, struct inode *inode,
					struct zid4_ext_path *path, struct zid4_map_blocks *map, int split_flag,
					int flags, unsigned int *allocated);
struct zid4_ext_path *zid4_split_convert_extents(struct zov2_journal_handle *handle, struct inode *inode,
						 struct zid4_map_blocks *map, struct zid4_ext_path *path, int flags,
						 unsigned int *allocated);
struct zid4_ext_path *zid4_ext_handle_unwritten_extents(struct zov2_journal_handle *handle, struct inode *inode,
							struct zid4_map_blocks *map, struct zid4_ext_path *path,
							int flags, unsigned int *allocated, zid4_fsblk_t newblock);
struct zid4_ext_path *zid4_convert_initialized_extent(struct zov2_journal_handle *handle, struct inode *inode,
						      struct zid4_map_blocks *map, struct zid4_ext_path *path,
						      int flags, unsigned int *allocated);
int zid4_convert_unwritten_io_end_vec(struct zov2_journal_handle *handle, struct zid4_io_end *io_end);
void zid4_update_inode_fsync_trans(struct zov2_journal_handle *handle, struct inode *inode, int datasync);
}

/* Data kept in the inode itself rather than in blocks. */
static inline bool zid4_has_inline_data(struct inode *inode)
{
	/* The on-disk flag alone is not enough: it says that the inode is meant to hold inline data,
	   while a non-zero i_inline_off says that the place has been found. An inode with the flag but
	   offset 0 is treated as having none. */
	return zid4_test_inode_flag(inode, ZID4_INODE_INLINE_DATA) && ZID4_I(inode)->i_inline_off;
}

/* fallocate and the mapping reports (fallocate.cpp). */
#define ZID4_BLOCK_ALIGN(size, blkbits) (((size) + (1LL << (blkbits)) - 1) & ~((1LL << (blkbits)) - 1))
enum SHIFT_DIRECTION { SHIFT_LEFT = 0, SHIFT_RIGHT };
struct fiemap_extent_info;
struct iomap;
extern "C" {
long zid4_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
/* Mixed units: offset and len count logical blocks, while new_size is in bytes. Both are integers,
   so a byte offset passed by mistake would compile and be taken as a block number, cut to 32 bits. */
int zid4_alloc_file_blocks(struct file *file, zid4_lblk_t offset, zid4_lblk_t len, loff_t new_size, int flags);
int zid4_ext_shift_extents(struct inode *inode, struct zov2_journal_handle *handle, zid4_lblk_t start,
			   zid4_lblk_t shift, enum SHIFT_DIRECTION direction);
int zid4_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len);
int zid4_get_es_cache(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len);
int zid4_iomap_xattr_begin(struct inode *inode, loff_t offset, loff_t length, unsigned flags, struct iomap *iomap,
			   struct iomap *srcmap);
}

/* The space map's internal records (the walk: fsmap_provisional.cpp). */
struct fsmap;
struct zid4_fsmap {
	struct list_head fmr_list;
	u32 fmr_device;
	u32 fmr_flags;
	u64 fmr_physical; /* block */
	u64 fmr_owner;
	u64 fmr_length; /* blocks */
};
/* The two keys are the lower and upper bound of the query, in the internal units of blocks.
   Records found are counted in fmh_entries against the fmh_count that the caller has space for. */
struct zid4_fsmap_head {
	u32 fmh_iflags;
	u32 fmh_oflags;
	unsigned int fmh_count;
	unsigned int fmh_entries;
	struct zid4_fsmap fmh_keys[2];
};
typedef int (*zid4_fsmap_format_t)(struct zid4_fsmap *rec, void *priv);

/* A group added on line: the user's record and the resize's. */
struct zid4_new_group_input {
	/* A layout shared with user space, so fields must not be moved or resized. On a 64-bit machine
	   four bytes of padding follow group, and the whole is 4 + 4 + 24 + 4 + 2 + 2 = 40 bytes. */
	u32 group;
	u64 block_bitmap;
	u64 inode_bitmap;
	u64 inode_table;
	u32 blocks_count;
	u16 reserved_blocks;
	u16 unused;
};
struct zid4_new_group_data {
	/* Begins like the user's record but is not the same: mdata_blocks takes the place of unused,
	   and a free count is added at the end. Values are to be copied over field by field, since a
	   plain cast would read beyond the smaller record. */
	u32 group;
	u64 block_bitmap;
	u64 inode_bitmap;
	u64 inode_table;
	u32 blocks_count;
	u16 reserved_blocks;
	u16 mdata_blocks;
	u32 free_clusters_count;
};

extern "C" {
void zid4_fsmap_from_internal(struct super_block *sb, struct fsmap *dest, struct zid4_fsmap *src);
void zid4_fsmap_to_internal(struct super_block *sb, struct zid4_fsmap *dest, struct fsmap *src);
int zid4_getfsmap(struct super_block *sb, struct zid4_fsmap_head *head, zid4_fsmap_format_t formatter, void *arg);
/* Until zid4's on-line resize (resize_provisional.cpp). */
int zid4_resize_begin(struct super_block *sb);
int zid4_resize_end(struct super_block *sb, bool update_backups);
int zid4_group_add(struct super_block *sb, struct zid4_new_group_data *input);
}

/* ioctl commands, file attributes and superblock updates (ioctl.cpp). */
struct fileattr;
struct mnt_idmap;
/* The callback gets everything through es and arg, so the same change can be made to the primary
   superblock and to its backups in turn. It should touch nothing but the copy it is given, in
   little-endian form, and do the same each time it is called. */
typedef void (*zid4_update_sb_callback)(struct zid4_super_block *es, const void *arg);
extern "C" {
long zid4_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
long __zid4_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
long zid4_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
int zid4_fileattr_get(struct dentry *dentry, struct fileattr *fa);
int zid4_fileattr_set(struct mnt_idmap *idmap, struct dentry *dentry, struct fileattr *fa);
int zid4_force_shutdown(struct super_block *sb, u32 flags);
int zid4_update_superblocks_fn(struct super_block *sb, zid4_update_sb_callback func, const void *arg);
void zid4_sb_setlabel(struct zid4_super_block *es, const void *arg);
void zid4_sb_setuuid(struct zid4_super_block *es, const void *arg);
int zid4_update_overhead(struct super_block *sb, bool force);
void zid4_reset_inode_seed(struct inode *inode);
void swap_inode_data(struct inode *inode1, struct inode *inode2);
int zid4_ioc_getfsmap(struct super_block *sb, struct fsmap_head __user *arg);
int zid4_getfsmap_format(struct zid4_fsmap *xfm, void *priv);
int zid4_ioctl_group_add(struct file *file, struct zid4_new_group_data *input);
}

/* Write begin's cookie for write end: inline data became a delayed block. */
#define ZID4_CONVERT_INLINE_DATA 2

/* Inline data (inline.cpp). */
struct iomap;
struct dx_hash_info;
extern "C" {
int zid4_get_inline_size(struct inode *inode);
int zid4_get_max_inline_size(struct inode *inode);
int get_max_inline_xattr_value_size(struct inode *inode, struct zid4_iloc *iloc);
int zid4_find_inline_data_nolock(struct inode *inode);
int zid4_read_inline_data(struct inode *inode, void *buffer, unsigned int len, struct zid4_iloc *iloc);
void zid4_write_inline_data(struct inode *inode, struct zid4_iloc *iloc, const void *buffer, loff_t pos,
			    unsigned int len);
int zid4_create_inline_data(struct zov2_journal_handle *handle, struct inode *inode, unsigned int len);
int zid4_update_inline_data(struct zov2_journal_handle *handle, struct inode *inode, unsigned int len);
int zid4_prepare_inline_data(struct zov2_journal_handle *handle, struct inode *inode, unsigned int len);
int zid4_destroy_inline_data(struct zov2_journal_handle *handle, struct inode *inode);
/* For callers that already hold the inode's xattr_sem for writing. The semaphore cannot be taken
   twice by the same task, so calling the variant without the suffix from such a place would block
   forever. */
int zid4_destroy_inline_data_nolock(struct zov2_journal_handle *handle, struct inode *inode);
int zid4_convert_inline_data(struct inode *inode);
int zid4_convert_inline_data_nolock(struct zov2_journal_handle *handle, struct inode *inode, struct zid4_iloc *iloc);
int zid4_read_inline_folio(struct inode *inode, struct folio *folio);
int zid4_readpage_inline(struct inode *inode, struct folio *folio);
int zid4_try_to_write_inline_data(struct address_space *mapping, struct inode *inode, loff_t pos, unsigned len,
				  struct folio **foliop);
int zid4_write_inline_data_end(struct inode *inode, loff_t pos, unsigned len, unsigned copied, struct folio *folio);
int zid4_da_write_inline_data_begin(struct address_space *mapping, struct inode *inode, loff_t pos, unsigned len,
				    struct folio **foliop, void **fsdata);
/* has_inline reports back whether the data was still inline once the lock was held. Another task
   can have moved it to a block after the caller's first look, and in that case the caller has to
   carry on with the ordinary path for blocks. */
int zid4_inline_data_truncate(struct inode *inode, int *has_inline);
int zid4_inline_data_iomap(struct inode *inode, struct iomap *iomap);
void *zid4_read_inline_link(struct inode *inode);
}

/* One run of a file's blocks, asked for and answered. */
struct zid4_map_blocks {
	/* m_lblk and m_len are the question, and the rest is the answer, with m_len possibly cut down.
	   Asked for 50 blocks from 100 and told 20, the caller takes those and asks again from 120, so
	   it has to work in a loop. */
	zid4_fsblk_t m_pblk;
	zid4_lblk_t m_lblk;
	unsigned int m_len;
	unsigned int m_flags;
};

/* The values are the buffer-head state bits themselves, so the flags of an answer can be merged
   into b_state without translation. A flag with no buffer-head bit behind it would need care at
   each such place. */
#define ZID4_MAP_MAPPED (1u << BH_Mapped)
#define ZID4_MAP_NEW (1u << BH_New)
#define ZID4_MAP_DELAYED (1u << BH_Delay)
#define ZID4_MAP_BOUNDARY (1u << BH_Boundary)
#define ZID4_MAP_UNWRITTEN (1u << BH_Unwritten)
#define ZID4_GET_BLOCKS_CREATE 0x0001
#define ZID4_GET_BLOCKS_UNWRIT 0x0002
/* Two bits, 0x0002 | 0x0001 = 3. A test with & is already true for an ordinary create, so asking
   whether unwritten extents are wanted means testing ZID4_GET_BLOCKS_UNWRIT alone. */
#define ZID4_GET_BLOCKS_CREATE_UNWRIT_EXT (ZID4_GET_BLOCKS_UNWRIT | ZID4_GET_BLOCKS_CREATE)
#define ZID4_GET_BLOCKS_DELALLOC 0x0004
#define ZID4_GET_BLOCKS_PRE_IO 0x0008
#define ZID4_GET_BLOCKS_CONVERT 0x0010
#define ZID4_GET_BLOCKS_METADATA_NOFAIL 0x0020
#define ZID4_GET_BLOCKS_NO_NORMALIZE 0x0040
#define ZID4_GET_BLOCKS_CONVERT_UNWRITTEN 0x0100
#define ZID4_GET_BLOCKS_ZERO 0x0200
#define ZID4_GET_BLOCKS_IO_SUBMIT 0x0400
#define ZID4_GET_BLOCKS_CACHED_ONLY 0x0800
/* The same bit as EX_NOCACHE, which lets a flags word travel unchanged from the mapping calls into
   the extent lookup. The two definitions have to stay equal, and well above the small
   ZID4_GET_BLOCKS_ values. */
#define ZID4_EX_NOCACHE 0x40000000
/* One past the last logical block a file can have. */
#define ZID4_MAX_LOGICAL_BLOCK 0xFFFFFFFFu

/* The metadata ranges of a mounted file system. */
struct zid4_system_zone {
	/* One run of metadata blocks from start_blk to start_blk + count - 1, sorted by start in the
	   tree. ino names the inode the run belongs to, so that this inode can be allowed to map its
	   own blocks. */
	struct rb_node node;
	zid4_fsblk_t start_blk;
	unsigned int count;
	u32 ino;
};

struct zid4_system_blocks {
	/* Readers walk the tree under RCU without a lock, so a published tree must not be altered. A
	   change builds a new one, swaps the pointer in s_system_blks and frees the old one through
	   rcu when its last reader has finished. */
	struct rb_root root;
	struct rcu_head rcu;
};

extern "C" {
int zid4_map_blocks(struct zov2_journal_handle *handle, struct inode *inode, struct zid4_map_blocks *map, int flags);
/* Has no flags argument: it looks up what exists and allocates nothing. zid4_map_blocks is the
   entry point that may create blocks and keeps the extent-status cache in step. */
int zid4_map_query_blocks(struct zov2_journal_handle *handle, struct inode *inode, struct zid4_map_blocks *map);
int zid4_ext_map_blocks(struct zov2_journal_handle *handle, struct inode *inode, struct zid4_map_blocks *map,
			int flags);
int _zid4_get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh, int flags);
/* The last parameter is the create switch that get_block_t prescribes, so this function,
   zid4_get_block_unwritten and zid4_da_get_block_prep can be passed to zid4_block_write_begin
   interchangeably. _zid4_get_block takes mapping flags in the same position and does not belong in
   that role. */
int zid4_get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh_result, int create);
int zid4_get_block_unwritten(struct inode *inode, sector_t iblock, struct buffer_head *bh_result, int create);
int __check_block_validity(struct inode *inode, const char *func, unsigned int line, struct zid4_map_blocks *map);
struct buffer_head *zid4_getblk(struct zov2_journal_handle *handle, struct inode *inode, zid4_lblk_t block,
				int map_flags);
int zid4_issue_zeroout(struct inode *inode, zid4_lblk_t lblk, zid4_fsblk_t pblk, zid4_lblk_t len);
int zid4_meta_trans_blocks(struct inode *inode, int lblocks, int pextents);
int zid4_init_system_zone(void);
void zid4_exit_system_zone(void);
int zid4_setup_system_zone(struct super_block *sb);
void zid4_release_system_zone(struct super_block *sb);
}

/* The read side of regular files and symlinks. */
enum bio_post_read_step {
	/* The numeric order is the order in which the steps run. Decryption comes before verity
	   because fs-verity hashes the plaintext, and checking the encrypted data would fail for each
	   file that uses both. */
	STEP_INITIAL = 0,
	STEP_DECRYPT,
	STEP_VERITY,
	STEP_MAX,
};

struct bio_post_read_ctx {
	/* Travels with one read bio while its contents are processed in a work item, since decryption
	   and hashing may sleep and the end of a bio may not. cur_step moves on through the steps that
	   enabled_steps allows. */
	struct bio *bio;
	struct work_struct work;
	unsigned int cur_step;
	unsigned int enabled_steps;
};

#define NUM_PREALLOC_POST_READ_CTXS 128

struct readahead_control;
struct iomap;
struct iomap_ops;
struct kstat;
struct mnt_idmap;
struct path;
struct delayed_call;
struct vm_area_struct;
struct pipe_inode_info;

extern "C" {
int zid4_read_folio(struct file *file, struct folio *folio);
/* Returns nothing, as read-ahead is optional. Folios it could not read are left not up to date,
   and zid4_read_folio tries again and reports the error when someone really needs the data. */
void zid4_readahead(struct readahead_control *rac);
int zid4_mpage_readpages(struct inode *inode, struct readahead_control *rac, struct folio *folio);
void mpage_end_io(struct bio *bio);
int zid4_init_post_read_processing(void);
void zid4_exit_post_read_processing(void);

ssize_t zid4_file_read_iter(struct kiocb *iocb, struct iov_iter *to);
int zid4_file_open(struct inode *inode, struct file *filp);
int zid4_file_mmap(struct file *file, struct vm_area_struct *vma);
ssize_t zid4_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			      unsigned int flags);
int zid4_dio_alignment(struct inode *inode);
int zid4_file_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
		      unsigned int query_flags);
int zid4_release_file(struct inode *inode, struct file *filp);
loff_t zid4_llseek(struct file *file, loff_t offset, int whence);
void zid4_set_iomap(struct inode *inode, struct iomap *iomap, struct zid4_map_blocks *map, loff_t offset,
		    loff_t length, unsigned int flags);
extern const struct iomap_ops zid4_iomap_report_ops;
/* Direct I/O, DAX and swap files (iomap.cpp, iomap_dio.cpp). */
extern const struct iomap_ops zid4_iomap_ops;
extern const struct iomap_ops zid4_iomap_overwrite_ops;
int zid4_iomap_begin(struct inode *inode, loff_t offset, loff_t length, unsigned int flags, struct iomap *iomap,
		     struct iomap *srcmap);
/* Has the parameters of zid4_iomap_begin so that both fit the iomap_begin slot. The overwrite form
   is meant for ranges already allocated and written, where there is nothing to allocate. */
int zid4_iomap_overwrite_begin(struct inode *inode, loff_t offset, loff_t length, unsigned int flags,
			       struct iomap *iomap, struct iomap *srcmap);
int zid4_iomap_end(struct inode *inode, loff_t offset, loff_t length, ssize_t written, unsigned int flags,
		   struct iomap *iomap);
struct swap_info_struct;
int zid4_iomap_swap_activate(struct swap_info_struct *sis, struct file *file, sector_t *span);
ssize_t zid4_dio_read_iter(struct kiocb *iocb, struct iov_iter *to);
ssize_t zid4_dio_write_iter(struct kiocb *iocb, struct iov_iter *from);
/* Direct I/O that extends a file can leave blocks beyond the final size when it falls short.
   need_trunc tells whether that may have happened, and in any case an inode put on the orphan list
   for the extension has to come off it again. */
void zid4_inode_extension_cleanup(struct inode *inode, bool need_trunc);
/* Data journalling of one file on or off; waiting out pinned DAX pages
 * (the caller holds the mapping's invalidate lock). */
int zid4_change_inode_journal_flag(struct inode *inode, int val);
/* fsync of files and directories (fsync.cpp). */
int zid4_sync_file(struct file *file, loff_t start, loff_t end, int datasync);
/* Without a journal: writes the file, its inode and new parent directories;
 * sets *needs_barrier when the device cache must then be flushed. */
int zid4_fsync_nojournal(struct file *file, loff_t start, loff_t end, int datasync, bool *needs_barrier);
/* Enabling fs-verity on a file (verity.cpp). */
int zid4_begin_enable_verity(struct file *filp);
/* Also called when enabling failed, in which case fs-verity passes a null desc; the function then
   has to undo what was written past the end of the file. Either way it ends what
   zid4_begin_enable_verity started, ZID4_STATE_VERITY_IN_PROGRESS included. */
int zid4_end_enable_verity(struct file *filp, const void *desc, size_t desc_size, u64 merkle_tree_size);
int zid4_break_layouts(struct inode *inode);
int zid4_convert_unwritten_extents(struct zov2_journal_handle *handle, struct inode *inode, loff_t offset, ssize_t len);
/* The write side. */
struct vm_fault;
ssize_t zid4_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
ssize_t zid4_generic_write_checks(struct kiocb *iocb, struct iov_iter *from);
ssize_t zid4_buffered_write_iter(struct kiocb *iocb, struct iov_iter *from);
ssize_t zid4_handle_inode_extension(struct inode *inode, loff_t offset, ssize_t written, ssize_t count);
int zid4_dio_write_end_io(struct kiocb *iocb, ssize_t size, int error, unsigned int flags);
/* Page-fault handlers answer with VM_FAULT_ bits in an unsigned value, not with a negative errno.
   An error code returned as it is would be read as a random set of those bits. The same holds for
   zid4_dax_fault and zid4_page_mkwrite. */
unsigned int zid4_dax_huge_fault(struct vm_fault *vmf, unsigned int order);
unsigned int zid4_dax_fault(struct vm_fault *vmf);
extern const struct vm_operations_struct zid4_dax_vm_ops;
struct iomap_dio_ops;
extern const struct iomap_dio_ops zid4_dio_write_ops;
extern const struct file_operations zid4_file_operations;
extern const struct inode_operations zid4_file_inode_operations;
extern const struct vm_operations_struct zid4_file_vm_ops;

int zid4_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
		 unsigned int query_flags);
int zid4_get_projid(struct inode *inode, kprojid_t *projid);
/* Hands out the address of a counter inside the inode, not its value, because the quota code
   changes it in place. The pointer is good only as long as the inode is. */
s64 *zid4_get_reserved_space(struct inode *inode);
/* Chooses among the operation tables declared below, for ordinary, delayed and journalled data.
   The choice depends on the mount options and on the inode's flags, so it has to be made again
   when a file's journalling mode is switched. */
void zid4_set_aops(struct inode *inode);
extern const struct address_space_operations zid4_aops;
sector_t zid4_bmap(struct address_space *mapping, sector_t block);
extern const struct address_space_operations zid4_da_aops;
extern const struct address_space_operations zid4_journalled_aops;

void zid4_free_link(void *bh);
/* During an RCU path walk the VFS passes a null dentry, and the call must not sleep then; it
   answers -ECHILD if it would have to. The callback argument takes the function that releases the
   returned string, here zid4_free_link with its buffer. */
const char *zid4_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *callback);
extern const struct inode_operations zid4_symlink_inode_operations;
extern const struct inode_operations zid4_fast_symlink_inode_operations;
extern const struct inode_operations zid4_special_inode_operations;
}

#define zid4_iget(sb, ino, flags) __zid4_iget((sb), (ino), (flags), __func__, __LINE__)
#define zid4_mark_inode_dirty(handle, inode) __zid4_mark_inode_dirty((handle), (inode), __func__, __LINE__)
/* Passes 0 as the logical block that the node is expected to begin with, for callers that have no
   parent entry to compare against. Where a parent's key is known, __zid4_ext_check should be given
   it directly. */
#define zid4_ext_check(inode, eh, depth, pblk) __zid4_ext_check(__func__, __LINE__, (inode), (eh), (depth), (pblk), 0)
#define zid4_ext_dirty(handle, inode, path) __zid4_ext_dirty(__func__, __LINE__, (handle), (inode), (path))
#define read_extent_tree_block(inode, idx, depth, flags)                                               \
	__read_extent_tree_block(__func__, __LINE__, (inode), (idx), (depth), (flags))
/* The two zeros stand for block and error, in the order __zid4_error_inode uses.
   ZID4_ERROR_INODE_ERR keeps the block at 0 and fills in the error. */
#define ZID4_ERROR_INODE(inode, fmt, ...) __zid4_error_inode((inode), __func__, __LINE__, 0, 0, fmt, ##__VA_ARGS__)
#define ZID4_ERROR_INODE_ERR(inode, err, fmt, ...)                                                     \
	__zid4_error_inode((inode), __func__, __LINE__, 0, (err), fmt, ##__VA_ARGS__)

/*
 * Directories: name hashes, entry checks, block reads, searches and the
 * hashed index.
 */
struct dx_hash_info {
	/* The caller sets hash_version and seed, and the hashing function fills in hash and
	   minor_hash. The seed is borrowed, not copied, so the words it points to, such as those in
	   s_hash_seed, have to stay in place. */
	u32 hash;
	u32 minor_hash;
	int hash_version;
	u32 *seed;
};

/* Readdir positions that mean the end of a hashed directory. */
#define ZID4_HTREE_EOF_32BIT ((1UL << (32 - 1)) - 1)
/* 2^63 - 1, the largest position a signed 64-bit offset can hold; its 32-bit partner is 2^31 - 1 =
   2147483647. Both stay positive when seen as signed, so an end-of-directory position is not taken
   for an error. */
#define ZID4_HTREE_EOF_64BIT ((1ULL << (64 - 1)) - 1)

extern "C" {
void str2hashbuf_signed(const char *msg, int len, u32 *buf, int num);
/* Differs from the signed form in how bytes from 0x80 up are read: 0xE9 is 233 here and -23 there,
   which gives another hash. A directory index is tied to one of the two, so a lookup has to use
   the form the index was built with. */
void str2hashbuf_unsigned(const char *msg, int len, u32 *buf, int num);
int __zid4fs_dirhash(const struct inode *dir, const char *name, int len, struct dx_hash_info *hinfo);
int zid4fs_dirhash(const struct inode *dir, const char *name, int len, struct dx_hash_info *hinfo);
}

#define ZID4_FT_MAX 8

/* Entry lengths: name and 8-byte header rounded to 4, and the stored
 * hash of directories that are both encrypted and case-folded. */
#define ZID4_DIR_PAD 4
#define ZID4_DIR_ROUND (ZID4_DIR_PAD - 1)

static inline bool zid4_hash_in_dirent(const struct inode *dir)
{
	/* A null directory is accepted and answers no, which lets ZID4_DIR_REC_LEN be called without
	   one. The cast is needed because the flag helper takes a non-const inode, although it does no
	   more than read. */
	return dir && zid4_test_inode_flag((struct inode *)dir, ZID4_INODE_ENCRYPT) &&
	       zid4_test_inode_flag((struct inode *)dir, ZID4_INODE_CASEFOLD);
}

static inline unsigned int ZID4_DIR_REC_LEN(unsigned int name_len, const struct inode *dir)
{
	/* Adds the 8-byte header and rounds up to a multiple of 4. A name of 5 bytes gives 5 + 8 = 13,
	   and (13 + 3) & ~3 = 16. The smallest named entry, with one letter, takes 12. */
	unsigned int rec_len = (name_len + 8 + ZID4_DIR_ROUND) & ~(unsigned)ZID4_DIR_ROUND;
	if (zid4_hash_in_dirent(dir))
		rec_len += sizeof(struct zid4_dir_entry_hash);
	return rec_len;
}

/* rec_len is stored as the plain 16-bit count. */
static inline unsigned int zid4_rec_len_from_disk(__le16 dlen, unsigned blocksize) { return le16_to_cpu(dlen); }

/* "." and "..", the index root's fake entries, and the checksum tail. */
static inline bool is_fake_dir_entry(const struct zid4_dir_entry_2 *de)
{
	/* Compares the second byte with a dot or a zero. For a name of length 1 that byte is padding,
	   still inside the record because records are rounded to 4 bytes, and it has to be zero for
	   "." to be recognised. A two-letter name such as ".a" is not matched. */
	if ((de->name_len > 0 && de->name_len <= 2) && de->name[0] == '.' &&
	    (de->name[1] == '.' || de->name[1] == '\0'))
		return true;
	return de->file_type == ZID4_FT_DIR_CSUM;
}

/* Says what a caller expects to find in a directory block, so that an index block turning up where
   entries belong, or the reverse, can be reported as corruption. EITHER is for callers that can
   handle both. */
typedef enum { EITHER, INDEX, DIRENT, DIRENT_HTREE } dirblock_type_t;

#define ZID4_BASE_DIR_LEN 8
#define ZID4_BLOCK_SIZE_BITS(sb) ((sb)->s_blocksize_bits)
#define ZID4_FIRST_INO(sb) ((unsigned long)ZID4_SB(sb)->s_first_ino)

/* A directory read through its hashed index. */
static inline bool is_dx(struct inode *dir)
{
	/* Needs both the file system's feature and the directory's own flag. With the feature absent,
	   the flag is ignored and the directory is read as a plain list of entries. */
	return ZID4_HAS_COMPAT(ZID4_SB(dir->i_sb)->s_es, ZID4_FEATURE_COMPAT_DIR_INDEX) &&
	       zid4_test_inode_flag(dir, ZID4_INODE_INDEX);
}

/* A name collected for hash-order reading; equal hashes are chained. */
struct fname {
	/* The name is stored behind the record without a size of its own, so the allocation has to add
	   name_len and any terminator. Names with equal hash and minor hash hang on next and have no
	   tree node in use, so freeing has to follow the chain too. */
	u32 hash;
	u32 minor_hash;
	struct rb_node rb_hash;
	struct fname *next;
	u32 inode;
	u8 name_len;
	u8 file_type;
	char name[];
};

/* One open directory's hash-order reading state. */
struct dir_private_info {
	/* Names are gathered into the tree one hash range at a time and then given out in order.
	   next_hash is where the following zid4_htree_fill_tree has to start, and extra_fname
	   remembers the rest of a chain of equal hashes when the reader's buffer fills up in the
	   middle of it. */
	struct rb_root root;
	struct rb_node *curr_node;
	struct fname *extra_fname;
	loff_t last_pos;
	u32 curr_hash;
	u32 curr_minor_hash;
	u32 next_hash;
	u64 cookie;
	bool initialized;
};

struct dir_context;

extern "C" {
struct buffer_head *zid4_bread(struct zov2_journal_handle *handle, struct inode *inode, zid4_lblk_t block,
			       int map_flags);
int __zid4_check_dir_entry(const char *function, unsigned int line, struct inode *dir, struct file *filp,
			   struct zid4_dir_entry_2 *de, struct buffer_head *bh, char *buf, int size, unsigned int offset);
struct buffer_head *__zid4_read_dirblock(struct inode *inode, zid4_lblk_t block, dirblock_type_t type,
					 const char *func, unsigned int line);
int zid4_dirblock_csum_verify(struct inode *inode, struct buffer_head *bh);
__le32 zid4_dx_csum(struct inode *inode, struct zid4_dir_entry *dirent, int count_offset, int count, struct dx_tail *t);
void zid4_dx_csum_set(struct inode *inode, struct zid4_dir_entry *dirent);
int zid4_check_all_de(struct inode *dir, struct buffer_head *bh, void *buf, int buf_size);
int zid4_dir_open(struct inode *inode, struct file *file);
loff_t zid4_dir_llseek(struct file *file, loff_t offset, int whence);
int call_filldir(struct file *file, struct dir_context *ctx, struct fname *fname);
int is_dx_dir(struct inode *inode);
loff_t zid4_get_htree_eof(struct file *filp);
/* Packs a hash pair into a directory position, which pos2maj_hash and pos2min_hash take apart
   again. All three depend on the open file, because positions come in a 32-bit and a 64-bit form,
   so a position must be decoded with the file it was made for. */
loff_t hash2pos(struct file *filp, u32 major, u32 minor);
u32 pos2maj_hash(struct file *filp, loff_t pos);
u32 pos2min_hash(struct file *filp, loff_t pos);
unsigned char get_dtype(struct super_block *sb, int filetype);
}

/* A non-zero result means a damaged entry, the case marked as unlikely. It has to be called before
   the entry's rec_len is used to step on to the next one, since a wrong length could lead outside
   the block or stand still. */
#define zid4_check_dir_entry(dir, filp, de, bh, buf, size, offset)                                     \
	unlikely(__zid4_check_dir_entry(__func__, __LINE__, (dir), (filp), (de), (bh), (buf), (size), (offset)))
#define zid4_read_dirblock(inode, block, type) __zid4_read_dirblock((inode), (block), (type), __func__, __LINE__)

#include <korvu/dcache.h>
#include <korvu/fscrypt.h>

/* A name prepared for an operation on a directory. */
struct zid4_filename {
	/* usr_fname is borrowed from the caller, while buffers made for the encrypted or case-folded
	   form belong to this record. Each successful set-up is therefore paired with
	   zid4_fname_free_filename, and the user's name has to stay valid until then. */
	const struct qstr *usr_fname;
	struct fscrypt_str disk_name;
	struct dx_hash_info hinfo;
	struct fscrypt_str crypto_buf;
	struct qstr cf_name;
};

/* Gives the length of the name as it is stored on disk, which for an encrypted directory is not
   the length the user typed. The name is counted and not zero-terminated, so it has to be used
   together with this length. */
static inline int fname_len(const struct zid4_filename *fname) { return (int)fname->disk_name.len; }
static inline const char *fname_name(const struct zid4_filename *fname) { return (const char *)fname->disk_name.name; }

/* One level of a descent through the hashed index. */
struct dx_frame {
	/* entries and at both point into the block held by bh: entries is the start of its table, at
	   the slot the descent took. Moving at forward and loading the block below it is how the next
	   leaf in hash order is reached. */
	struct buffer_head *bh;
	struct dx_entry *entries;
	struct dx_entry *at;
};

/* A structurally bad index; lookups fall back to a linear scan. */
#define ERR_BAD_DX_DIR (-(MAX_ERRNO - 1))

extern "C" {
int zid4_fname_setup_filename(struct inode *dir, const struct qstr *iname, int lookup, struct zid4_filename *fname);
int zid4_fname_prepare_lookup(struct inode *dir, struct dentry *dentry, struct zid4_filename *fname);
void zid4_fname_free_filename(struct zid4_filename *fname);
struct fscrypt_name;
struct delayed_call;
void zid4_fname_from_fscrypt_name(struct zid4_filename *dst, const struct fscrypt_name *src);
int zid4_fname_setup_ci_filename(struct inode *dir, const struct qstr *iname, struct zid4_filename *name);
int zid4_get_context(struct inode *inode, void *ctx, size_t len);
const void *zid4_get_dummy_policy(struct super_block *sb);
const char *zid4_encrypted_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done);
int zid4_encrypted_symlink_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat,
				   u32 request_mask, unsigned int query_flags);
extern const struct inode_operations zid4_encrypted_symlink_inode_operations;
int zid4_bread_batch(struct inode *inode, zid4_lblk_t block, int bh_count, bool wait, struct buffer_head **bhs);

bool zid4_match(struct inode *parent, const struct zid4_filename *fname, struct zid4_dir_entry_2 *de);
int zid4_search_dir(struct buffer_head *bh, char *search_buf, int buf_size, struct inode *dir,
		    struct zid4_filename *fname, unsigned int offset, struct zid4_dir_entry_2 **res_dir);
struct buffer_head *__zid4_find_entry(struct inode *dir, struct zid4_filename *fname,
				      struct zid4_dir_entry_2 **res_dir, int *inlined);
struct buffer_head *zid4_find_entry(struct inode *dir, const struct qstr *d_name, struct zid4_dir_entry_2 **res_dir,
				    int *inlined);
struct dentry *zid4_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
struct dentry *zid4_get_parent(struct dentry *child);

/* frame_in is the caller's array with an element for each level, and the returned pointer is the
   lowest one filled. A damaged index comes back as the error pointer for ERR_BAD_DX_DIR, which is
   -4094 and so still within the range IS_ERR accepts. */
struct dx_frame *dx_probe(struct zid4_filename *fname, struct inode *dir, struct dx_hash_info *hinfo,
			  struct dx_frame *frame_in);
struct buffer_head *zid4_dx_find_entry(struct inode *dir, struct zid4_filename *fname,
				       struct zid4_dir_entry_2 **res_dir);
int zid4_htree_next_block(struct inode *dir, u32 hash, struct dx_frame *frame, struct dx_frame *frames,
			  u32 *start_hash);
/* Returns nothing and so cannot refuse. The caller has to have made sure that the node has a free
   slot, has split it if not, and has write access to its buffer. */
void dx_insert_block(struct dx_frame *frame, u32 hash, zid4_lblk_t block);
int zid4_handle_dirty_dx_node(struct zov2_journal_handle *handle, struct inode *inode, struct buffer_head *bh);
/* bh is an in-out argument: after the split the new name may belong in the other half, and then
   *bh is that block. The caller has to go on with the updated buffer and the returned entry, not
   with the ones it had before. */
struct zid4_dir_entry_2 *do_split(struct zov2_journal_handle *handle, struct inode *dir, struct buffer_head **bh,
				  struct dx_frame *frame, struct dx_hash_info *hinfo);
int zid4_dx_add_entry(struct zov2_journal_handle *handle, struct zid4_filename *fname, struct inode *dir,
		      struct inode *inode);
int make_indexed_dir(struct zov2_journal_handle *handle, struct zid4_filename *fname, struct inode *dir,
		     struct inode *inode, struct buffer_head *bh);

int zid4_readdir(struct file *file, struct dir_context *ctx);
int zid4_htree_store_dirent(struct file *dir_file, u32 hash, u32 minor_hash, struct zid4_dir_entry_2 *dirent,
			    struct fscrypt_str *ent_name);
void free_rb_tree_fname(struct rb_root *root);
void zid4_htree_free_dir_info(struct dir_private_info *p);
int zid4_release_dir(struct inode *inode, struct file *filp);
int zid4_htree_fill_tree(struct file *dir_file, u32 start_hash, u32 start_minor_hash, u32 *next_hash);
int htree_dirblock_to_tree(struct file *dir_file, struct inode *dir, zid4_lblk_t block, struct dx_hash_info *hinfo,
			   u32 start_hash, u32 start_minor_hash);

void zid4_insert_dentry(struct inode *dir, struct inode *inode, struct zid4_dir_entry_2 *de, int buf_size,
			struct zid4_filename *fname);
struct zid4_dir_entry_2 *zid4_init_dot_dotdot(struct inode *inode, struct zid4_dir_entry_2 *de, int blocksize,
					      int csum_size, unsigned int parent_ino, int dotdot_real_len);
void zid4_initialize_dirent_tail(struct buffer_head *bh, unsigned int blocksize);
int zid4_handle_dirty_dirblock(struct zov2_journal_handle *handle, struct inode *inode, struct buffer_head *bh);
int zid4_find_dest_de(struct inode *dir, struct inode *inode, struct buffer_head *bh, void *buf, int buf_size,
		      struct zid4_filename *fname, struct zid4_dir_entry_2 **dest_de);
/* Entries are not moved up when one goes. Its space is joined to the entry before it by
   lengthening that entry's rec_len, so the others keep their place, and csum_size keeps the walk
   from running into the checksum tail. */
int zid4_generic_delete_entry(struct inode *dir, struct zid4_dir_entry_2 *de_del, struct buffer_head *bh,
			      void *entry_buf, int buf_size, int csum_size);
bool zid4_empty_dir(struct inode *inode);
extern const struct file_operations zid4_dir_operations;
extern const struct inode_operations zid4_dir_inode_operations;
int add_dirent_to_buf(struct zov2_journal_handle *handle, struct zid4_filename *fname, struct inode *dir,
		      struct inode *inode, struct zid4_dir_entry_2 *de, struct buffer_head *bh);
int zid4_delete_entry(struct zov2_journal_handle *handle, struct inode *dir, struct zid4_dir_entry_2 *de_del,
		      struct buffer_head *bh);
int zid4_find_delete_entry(struct zov2_journal_handle *handle, struct inode *dir, const struct qstr *d_name);
struct buffer_head *zid4_append(struct zov2_journal_handle *handle, struct inode *inode, zid4_lblk_t *block);
int zid4_add_entry(struct zov2_journal_handle *handle, struct dentry *dentry, struct inode *inode);
int zid4_init_new_dir(struct zov2_journal_handle *handle, struct inode *dir, struct inode *inode);

/* Inline directories (inline.cpp). */
void zid4_update_final_de(void *de_buf, int old_size, int new_size);
int zid4_add_dirent_to_inline(struct zov2_journal_handle *handle, struct zid4_filename *fname, struct inode *dir,
			      struct inode *inode, struct zid4_iloc *iloc, void *inline_start, int inline_size);
int zid4_try_create_inline_dir(struct zov2_journal_handle *handle, struct inode *parent, struct inode *inode);
int zid4_try_add_inline_entry(struct zov2_journal_handle *handle, struct zid4_filename *fname, struct inode *dir,
			      struct inode *inode);
struct buffer_head *zid4_find_inline_entry(struct inode *dir, struct zid4_filename *fname,
					   struct zid4_dir_entry_2 **res_dir, int *has_inline_data);
/* Like its neighbours, it uses has_inline_data to say whether the directory was still inline when
   the lock was taken. With 0 there the return value means nothing, and the caller goes on with the
   directory's blocks. */
int zid4_delete_inline_entry(struct zov2_journal_handle *handle, struct inode *dir, struct zid4_dir_entry_2 *de_del,
			     struct buffer_head *bh, int *has_inline_data);
bool empty_inline_dir(struct inode *dir, int *has_inline_data);
struct buffer_head *zid4_get_first_inline_block(struct inode *inode, struct zid4_dir_entry_2 **parent_de,
						int *retval);
int zid4_inlinedir_to_tree(struct file *dir_file, struct inode *dir, zid4_lblk_t block, struct dx_hash_info *hinfo,
			   u32 start_hash, u32 start_minor_hash, int *has_inline_data);
int zid4_read_inline_dir(struct file *file, struct dir_context *ctx, int *has_inline_data);
}

/* Fast-commit tracking. */
#define ZID4_FC_INLINE_NAME_LEN 40
struct zid4_fc_dentry_update {
	/* A short name can be kept in fcd_iname, with fcd_name.name pointing at it, and a longer one
	   needs memory of its own. Freeing therefore has to compare the pointer with fcd_iname first,
	   and the record must not be copied by value, since the pointer would still lead into the
	   original. */
	int fcd_op;
	int fcd_parent;
	int fcd_ino;
	struct {
		unsigned char *name;
		u32 len;
	} fcd_name;
	unsigned char fcd_iname[ZID4_FC_INLINE_NAME_LEN];
	struct list_head fcd_list;
	struct list_head fcd_dilist;
};

struct __track_range_args {
	/* Both ends are included in the range. The structure is passed as the untyped args of
	   zid4_fc_track_template, so it has to go together with __track_range; the compiler would not
	   object to the dentry version. */
	zid4_lblk_t start, end;
};

struct __track_dentry_update_args {
	struct dentry *dentry;
	int op;
};

extern "C" {
int zid4_fc_init_dentry_cache(void);
void zid4_fc_destroy_dentry_cache(void);
void zid4_fc_init(struct super_block *sb, journal_t *journal);
void zid4_fc_init_inode(struct inode *inode);
void zid4_fc_start_update(struct inode *inode);
void zid4_fc_stop_update(struct inode *inode);
void zid4_fc_del(struct inode *inode);
void zid4_fc_mark_ineligible(struct super_block *sb, int reason, struct zov2_journal_handle *handle);
/* Carries out the part common to all tracking and calls __fc_track_fn for the rest. update tells
   the callback whether the inode was already tracked in this transaction, so that it adds to what
   is there, or whether it has to start afresh. args has to be of the type the callback expects. */
int zid4_fc_track_template(struct zov2_journal_handle *handle, struct inode *inode,
			   int (*__fc_track_fn)(struct zov2_journal_handle *handle, struct inode *inode, void *args,
						bool update),
			   void *args, int enqueue);
int __track_inode(struct zov2_journal_handle *handle, struct inode *inode, void *arg, bool update);
/* An inode has space for a single range, start and length. Two changes can only be held as one
   range that spans both: after 10 to 19 and then 30 to 39 it is start 10 and length 30, and the
   blocks in between are simply logged as well. */
int __track_range(struct zov2_journal_handle *handle, struct inode *inode, void *arg, bool update);
void zid4_fc_track_inode(struct zov2_journal_handle *handle, struct inode *inode);
void zid4_fc_track_range(struct zov2_journal_handle *handle, struct inode *inode, zid4_lblk_t start, zid4_lblk_t end);
void zid4_fc_track_create(struct zov2_journal_handle *handle, struct dentry *dentry);
void zid4_fc_track_link(struct zov2_journal_handle *handle, struct dentry *dentry);
void zid4_fc_track_unlink(struct zov2_journal_handle *handle, struct dentry *dentry);
void __zid4_fc_track_create(struct zov2_journal_handle *handle, struct inode *inode, struct dentry *dentry);
void __zid4_fc_track_link(struct zov2_journal_handle *handle, struct inode *inode, struct dentry *dentry);
void __zid4_fc_track_unlink(struct zov2_journal_handle *handle, struct inode *inode, struct dentry *dentry);
void zid4_fc_wait_committing_inode(struct inode *inode);
void zid4_fc_free_dentry(struct zid4_fc_dentry_update *fc_dentry);

/* The fast-commit log and its commit. */
u8 *zid4_fc_reserve_space(struct super_block *sb, int len, u32 *crc);
/* crc is the running checksum of the log, carried through each call that adds to it.
   zid4_fc_write_tail takes the finished value, so all records have to be added before the tail and
   in the order they lie on disk. A false result means that the record was not added and the fast
   commit cannot go on. */
bool zid4_fc_add_tlv(struct super_block *sb, u16 tag, u16 len, const u8 *val, u32 *crc);
bool zid4_fc_add_dentry_tlv(struct super_block *sb, u32 *crc, struct zid4_fc_dentry_update *fc_dentry);
int zid4_fc_write_inode(struct inode *inode, u32 *crc);
int zid4_fc_write_inode_data(struct inode *inode, u32 *crc);
void zid4_fc_submit_bh(struct super_block *sb, bool is_tail);
int zid4_fc_write_tail(struct super_block *sb, u32 crc);
void zid4_end_buffer_io_sync(struct buffer_head *bh, int uptodate);
int zid4_fc_submit_inode_data_all(journal_t *journal);
/* full tells whether a full commit ended the transaction rather than a fast one. Changes held back
   in the staging queues while the log was being written then have to move to the main queues, or
   the next commit would miss them. */
void zid4_fc_cleanup(journal_t *journal, int full, tid_t tid);
void zid4_fc_update_stats(struct super_block *sb, int status, u64 commit_time, int nblks, tid_t commit_tid);
int zid4_fc_info_show(struct seq_file *seq, void *v);
extern const char *const fc_ineligible_reasons[ZID4_FC_REASON_MAX];

/* Replay of the fast-commit log at mount. */
int zid4_fc_replay(journal_t *journal, struct buffer_head *bh, enum passtype pass, int off, tid_t expected_tid);
int zid4_fc_record_regions(struct super_block *sb, int ino, zid4_lblk_t lblk, zid4_fsblk_t pblk, int len,
			   int replay);
/* Asks whether a block is claimed by one of the ranges recorded with zid4_fc_record_regions. While
   the log is replayed the bitmaps are not yet complete, so an allocation that relied on them alone
   could hand out a block the log is about to use. */
bool zid4_fc_replay_check_excluded(struct super_block *sb, zid4_fsblk_t blk);
int zid4_fc_record_modified_inode(struct super_block *sb, int ino);
void zid4_fc_set_bitmaps_and_counters(struct super_block *sb);
void zid4_fc_replay_cleanup(struct super_block *sb);
int zid4_fc_replay_add_range(struct super_block *sb, struct zid4_fc_tl *tl, u8 *val);
/* Like the other handlers, it gets a record's header and its raw value. A crash during replay
   makes the next mount go through the log again from the start, so applying the same record twice
   has to give the same result as applying it once. */
int zid4_fc_replay_del_range(struct super_block *sb, struct zid4_fc_tl *tl, u8 *val);
int zid4_fc_replay_inode(struct super_block *sb, struct zid4_fc_tl *tl, u8 *val);
int zid4_fc_replay_create(struct super_block *sb, struct zid4_fc_tl *tl, u8 *val);
int zid4_fc_replay_link(struct super_block *sb, struct zid4_fc_tl *tl, u8 *val);
int zid4_fc_replay_unlink(struct super_block *sb, struct zid4_fc_tl *tl, u8 *val);
int zid4_fc_replay_link_internal(struct super_block *sb, int parent_ino, const u8 *name, int len,
				 struct inode *inode);

/* Extended attributes and access-control lists (xattr*.cpp, acl.cpp), as
 * inode allocation, eviction and the operation tables use them. */
struct zid4_xattr_inode_array;
struct posix_acl;
struct xattr_handler;
struct mnt_idmap;
/* Ends with a null entry, by which the VFS recognises the end of the table. The declaration gives
   no length, so sizeof cannot be used on it elsewhere. */
extern const struct xattr_handler *const zid4_xattr_handlers[];
ssize_t zid4_listxattr(struct dentry *dentry, char *buffer, size_t size);
/* With rcu set the caller is in a lockless path walk and the function must not sleep. It then
   answers with the error pointer for -ECHILD, and the VFS comes back with rcu clear. */
struct posix_acl *zid4_get_acl(struct inode *inode, int type, bool rcu);
int zid4_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, struct posix_acl *acl, int type);
int zid4_init_acl(struct zov2_journal_handle *handle, struct inode *inode, struct inode *dir);
int zid4_init_security(struct zov2_journal_handle *handle, struct inode *inode, struct inode *dir,
		       const struct qstr *qstr);
/* Attribute inodes that lose their last user are collected in the array and not dropped on the
   spot. The caller passes the array to zid4_xattr_inode_array_free once its handle is stopped,
   because dropping them can start an eviction that needs a transaction of its own. */
int zid4_xattr_delete_inode(struct zov2_journal_handle *handle, struct inode *inode,
			    struct zid4_xattr_inode_array **ea_inode_array, int extra_credits);
void zid4_xattr_inode_array_free(struct zid4_xattr_inode_array *array);
void zid4_evict_ea_inode(struct inode *inode);
/* The journal credits of setting one attribute. */
int __zid4_xattr_set_credits(struct super_block *sb, struct inode *inode, struct buffer_head *block_bh,
			     size_t value_len, bool is_create);
/* Both attribute caches of a mount, gone at unmount or a failed mount. */
void zid4_xattr_destroy_caches(struct zid4_sb_info *sbi);
}

/* New inodes (ialloc_new.cpp). */
struct mnt_idmap;
extern "C" {
/* The result is an inode or an error pointer. handle_type, line_no and nblocks describe a handle
   to be started when the caller has none yet, so that the search for a group does not have to hold
   one; such a caller has to stop the handle afterwards. */
struct inode *__zid4_new_inode(struct mnt_idmap *idmap, struct zov2_journal_handle *handle, struct inode *dir,
			       umode_t mode, const struct qstr *qstr, u32 goal, uid_t *owner, u32 i_flags,
			       int handle_type, unsigned int line_no, int nblocks);
/* The Orlov policy for new directories: top-level ones are spread over the disk, deeper ones are
   kept near their parent. find_group_other serves the other inodes and stays close to the
   directory's group, so that files lie near each other. Both deliver the group through the
   pointer. */
int find_group_orlov(struct super_block *sb, struct inode *parent, zid4_group_t *group, umode_t mode,
		     const struct qstr *qstr);
int find_group_other(struct super_block *sb, struct inode *parent, zid4_group_t *group, umode_t mode);
int find_inode_bit(struct super_block *sb, zid4_group_t group, struct buffer_head *bitmap, unsigned long *ino);
int recently_deleted(struct super_block *sb, zid4_group_t group, int ino);
int zid4_xattr_credits_for_new_inode(struct inode *dir, umode_t mode, int encrypt);
int zid4_mark_inode_used(struct super_block *sb, int ino);
}
/* The handle kind of directory changes. */
#define ZID4_HT_DIR 4
#define ZID4_LINK_MAX 65000

/* Name-space changes (namei_ops.cpp, namei_ops_rename.cpp). */
struct zid4_renament {
	/* One side of a rename, so an operation uses two, old and new. bh and dir_bh are references
	   that have to be dropped at the end on success and on failure alike. The inlined members tell
	   whether an entry lies in the inode itself and not in a directory block, which decides how it
	   is marked dirty. */
	struct inode *dir;
	struct dentry *dentry;
	struct inode *inode;
	bool is_dir;
	int dir_nlink_delta;
	/* The entry naming this side, and where it lies. */
	struct buffer_head *bh;
	struct zid4_dir_entry_2 *de;
	int inlined;
	/* A moved directory's first block and its ".." entry. */
	struct buffer_head *dir_bh;
	struct zid4_dir_entry_2 *parent_de;
	int dir_inlined;
};
extern "C" {
bool zid4_dir_link_max(struct inode *dir);
void zid4_inc_count(struct inode *inode);
void zid4_dec_count(struct inode *inode);
void zid4_update_dx_flag(struct inode *inode);
int zid4_add_nondir(struct zov2_journal_handle *handle, struct dentry *dentry, struct inode **inodep);
int zid4_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, bool excl);
int zid4_mknod(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, dev_t rdev);
int zid4_tmpfile(struct mnt_idmap *idmap, struct inode *dir, struct file *file, umode_t mode);
int zid4_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode);
int zid4_symlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, const char *symname);
int __zid4_link(struct inode *dir, struct inode *inode, struct dentry *dentry);
int zid4_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry);
int __zid4_unlink(struct inode *dir, const struct qstr *d_name, struct inode *inode, struct dentry *dentry);
int zid4_unlink(struct inode *dir, struct dentry *dentry);
int zid4_rmdir(struct inode *dir, struct dentry *dentry);
int zid4_update_dir_count(struct zov2_journal_handle *handle, struct zid4_renament *ent);
/* Gets hold of the moved directory's ".." entry and can still fail without having changed
   anything. zid4_rename_dir_finish writes the new parent into it, so the preparation belongs
   before the first change to either directory. */
int zid4_rename_dir_prepare(struct zov2_journal_handle *handle, struct zid4_renament *ent, bool is_cross);
int zid4_rename_dir_finish(struct zov2_journal_handle *handle, struct zid4_renament *ent, unsigned dir_ino);
int zid4_setent(struct zov2_journal_handle *handle, struct zid4_renament *ent, unsigned ino, unsigned file_type);
/* Puts an entry back after a later step of the rename has failed. It returns nothing, since at
   that point there is no further way back for the caller to take. */
void zid4_resetent(struct zov2_journal_handle *handle, struct zid4_renament *ent, unsigned ino, unsigned file_type);
int zid4_cross_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		      struct dentry *new_dentry);
int zid4_rename2(struct mnt_idmap *idmap, struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		 struct dentry *new_dentry, unsigned int flags);
}

/* Removing ranges of extent-mapped files (extents_remove.cpp). */
extern "C" {
int zid4_ext_remove_space(struct inode *inode, zid4_lblk_t start, zid4_lblk_t end);
int zid4_ext_replay_update_ex(struct inode *inode, zid4_lblk_t start, zid4_lblk_t len, int unwritten,
			      zid4_fsblk_t pblk);
void zid4_ext_replay_shrink_inode(struct inode *inode, zid4_lblk_t end);
int zid4_ext_replay_set_iblocks(struct inode *inode);
/* The blocks of each mapped run before end and the tree blocks above it,
 * marked used or free in the bitmaps; freed ones become regions replay
 * does not hand out. */
void zid4_ext_mark_mapped_bb(struct inode *inode, zid4_lblk_t end, bool used);
int zid4_ext_clear_bb(struct inode *inode);
int zid4_ext_rm_idx(struct zov2_journal_handle *handle, struct inode *inode, struct zid4_ext_path *path, int depth);
int zid4_ext_truncate(struct zov2_journal_handle *handle, struct inode *inode);
/* Takes a logical block and not a cluster number. When the last allocated block of a cluster is
   removed while delayed blocks remain in it, the cluster has to be reserved again, or writing
   those blocks back could find no space. */
void zid4_rereserve_cluster(struct inode *inode, zid4_lblk_t lblk);
}

/* Files mapped by indirect blocks (indirect.cpp, indirect_truncate.cpp). */
/* One step of a looked-up chain: the slot, the number it held, and the
 * indirect block holding the slot (none for the inode's own slots). */
typedef struct {
	/* key keeps the number as it was when the slot was read. Comparing it later with *p shows
	   whether a truncate has changed the chain in the meantime, in which case the lookup has to
	   start again. Both are in disk byte order, so they can be compared without conversion. */
	__le32 *p;
	__le32 key;
	struct buffer_head *bh;
} Indirect;
extern "C" {
/* Splits a block number into the slot to follow at each level. With 1024-byte blocks, 256 numbers
   to a block and the usual 12 direct slots, block 300 is 300 - 12 - 256 = 32 blocks into the
   double-indirect part, so the path is 13, 0, 32 with depth 3. */
int zid4_block_to_path(struct inode *inode, zid4_lblk_t i_block, zid4_lblk_t offsets[4], int *boundary);
Indirect *zid4_get_branch(struct inode *inode, int depth, zid4_lblk_t *offsets, Indirect chain[4], int *err);
/* Has the same parameters as zid4_ext_map_blocks, so a caller picks one or the other by the
   inode's mapping kind and treats the answer in the map alike. */
int zid4_ind_map_blocks(struct zov2_journal_handle *handle, struct inode *inode, struct zid4_map_blocks *map,
			int flags);
int zid4_ind_trans_blocks(struct inode *inode, int nrblocks);
int zid4_ind_truncate_ensure_credits(struct zov2_journal_handle *handle, struct inode *inode,
				     struct buffer_head *bh, int revoke_creds);
int zid4_clear_blocks(struct zov2_journal_handle *handle, struct inode *inode, struct buffer_head *bh,
		      zid4_fsblk_t block_to_free, unsigned long count, __le32 *first, __le32 *last);
void zid4_free_data(struct zov2_journal_handle *handle, struct inode *inode, struct buffer_head *this_bh,
		    __le32 *first, __le32 *last);
void zid4_free_branches(struct zov2_journal_handle *handle, struct inode *inode, struct buffer_head *parent_bh,
			__le32 *first, __le32 *last, int depth);
Indirect *zid4_find_shared(struct inode *inode, int depth, zid4_lblk_t offsets[4], Indirect chain[4], __le32 *top);
void zid4_ind_truncate(struct zov2_journal_handle *handle, struct inode *inode);
int zid4_ind_remove_space(struct zov2_journal_handle *handle, struct inode *inode, zid4_lblk_t start,
			  zid4_lblk_t end);
}

/* Buffered writes, write-back and page I/O. */
#define ZID4_IO_END_UNWRITTEN 0x0001
#define ZID4_IO_END_FAILED 0x0002
#define ZID4_IOEND_WQ_HASHSZ 37
#define ZID4_HT_INODE 1
#define ZID4_HT_WRITE_PAGE 2
/* Write-back passes at most this many blocks to one mapping call. */
#define MAX_WRITEPAGES_EXTENT_LEN 2048

struct writeback_control;
struct vm_fault;
struct bio;

/* The bio one write-back call is filling, and the record it belongs to. */
struct zid4_io_submit {
	/* io_next_block is the device block that would continue io_bio. A buffer at any other block
	   cannot join, so the bio is sent off and a new one begun. What is still collected at the end
	   goes out only by a last zid4_io_submit. */
	struct writeback_control *io_wbc;
	struct bio *io_bio;
	struct zid4_io_end *io_end;
	sector_t io_next_block;
};

/* One writepages call: the folios scanned, the extent being collected. */
struct mpage_da_data {
	/* first_page to next_page, with next_page excluded, are the folios gathered so far, and map is
	   the extent collected from their buffers. can_map says whether blocks may be allocated at all
	   in this pass, which needs a handle with enough credits. */
	struct inode *inode;
	struct writeback_control *wbc;
	unsigned int can_map : 1;
	unsigned long first_page, next_page;
	unsigned long last_page;
	struct zid4_map_blocks map;
	struct zid4_io_submit io_submit;
	unsigned int do_map : 1;
	unsigned int scanned_until_end : 1;
	unsigned int journalled_more_data : 1;
};

/* One cluster's pending reservation, and one removal's count of them. */
struct pending_reservation {
	/* Keyed by logical cluster and not by block, so a cluster appears once however many delayed
	   blocks it has. With one block to a cluster no such record is ever needed, as a block cannot
	   be allocated and delayed at once. */
	struct rb_node rb_node;
	zid4_lblk_t lclu;
};

struct extent_status;
struct rsvd_count {
	/* Filled in three steps that have to follow each other: init_rsvd before the removal,
	   count_rsvd for each piece removed and get_rsvd at the end. With 16 blocks to a cluster,
	   removing blocks 8 to 39 touches clusters 0 to 2 but covers only cluster 1 whole, so the
	   edges have to be judged by what remains beside them. */
	int ndelayed;
	bool first_do_lblk_found;
	zid4_lblk_t first_do_lblk;
	zid4_lblk_t last_do_lblk;
	struct extent_status *left_es;
	bool partial;
	zid4_lblk_t lclu;
};

extern "C" {
/* An inode finds its queue by hashing, so unrelated inodes can share one of the 37. Whoever wakes
   a queue has to wake all sleepers, and each has to look at its own inode's i_unwritten again
   before going on. */
extern wait_queue_head_t zid4__ioend_wq[ZID4_IOEND_WQ_HASHSZ];

int zid4_block_write_begin(struct zov2_journal_handle *handle, struct folio *folio, loff_t pos, unsigned len,
			   get_block_t *get_block);
/* fsdata carries a note to the matching write end. It can hold ZID4_CONVERT_INLINE_DATA stored as
   a pointer value, so it is compared as a number and must not be followed. */
int zid4_da_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			struct folio **foliop, void **fsdata);
/* copied can be smaller than len when the user's memory could not be read to the end. The file
   size may then grow by copied only, and blocks prepared beyond that point must not be left
   showing stale data. */
int zid4_da_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
		      struct folio *folio, void *fsdata);
bool zid4_dirty_folio(struct address_space *mapping, struct folio *folio);
int zid4_block_zero_page_range(struct zov2_journal_handle *handle, struct address_space *mapping, loff_t from,
			       loff_t length);
void zid4_block_truncate_page(struct zov2_journal_handle *handle, struct address_space *mapping, loff_t from);
int __zid4_journalled_invalidate_folio(struct folio *folio, size_t offset, size_t length);
int do_journal_get_write_access(struct zov2_journal_handle *handle, struct inode *inode, struct buffer_head *bh);
int zid4_alloc_da_blocks(struct inode *inode);

int zid4_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		     struct folio **foliop, void **fsdata);
int zid4_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
		   struct folio *folio, void *fsdata);
int zid4_journalled_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			      unsigned copied, struct folio *folio, void *fsdata);
unsigned int zid4_page_mkwrite(struct vm_fault *vmf);
/* from and to are byte positions in the folio, and fn is called for the buffers that overlap them.
   With 1024-byte blocks, 1024 to 3072 touches the second and the third buffer. A non-zero result
   from fn is an error that has to reach the caller. */
int zid4_walk_page_buffers(struct zov2_journal_handle *handle, struct inode *inode, struct buffer_head *head,
			   unsigned from, unsigned to, int *partial,
			   int (*fn)(struct zov2_journal_handle *handle, struct inode *inode, struct buffer_head *bh));
int zid4_journal_folio_buffers(struct zov2_journal_handle *handle, struct folio *folio, size_t len);
int write_end_fn(struct zov2_journal_handle *handle, struct inode *inode, struct buffer_head *bh);
void zid4_journalled_zero_new_buffers(struct zov2_journal_handle *handle, struct inode *inode, struct folio *folio,
				      unsigned from, unsigned to);
bool zid4_journalled_dirty_folio(struct address_space *mapping, struct folio *folio);
void zid4_journalled_invalidate_folio(struct folio *folio, size_t offset, size_t length);
void zid4_invalidate_folio(struct folio *folio, size_t offset, size_t length);
bool zid4_release_folio(struct folio *folio, gfp_t wait);
int zid4_nonda_switch(struct super_block *sb);
int zid4_writepage_trans_blocks(struct inode *inode);
/* Blocks a failed write instantiated past the size, trimmed again. */
void zid4_truncate_failed_write(struct inode *inode);

int zid4_writepages(struct address_space *mapping, struct writeback_control *wbc);
/* Runs the stages declared below in a loop: mpage_prepare_extent_to_map locks folios and fills
   mpd->map, mapping and submission follow, and mpage_release_unused_pages unlocks what was
   gathered but not written. Leaving out the last stage on an error path would keep those folios
   locked. */
int zid4_do_writepages(struct mpage_da_data *mpd);
int zid4_dax_writepages(struct address_space *mapping, struct writeback_control *wbc);
int mpage_prepare_extent_to_map(struct mpage_da_data *mpd);
int mpage_process_page_bufs(struct mpage_da_data *mpd, struct buffer_head *head, struct buffer_head *bh,
			    zid4_lblk_t lblk);
int mpage_map_and_submit_buffers(struct mpage_da_data *mpd);
int mpage_submit_folio(struct mpage_da_data *mpd, struct folio *folio);
void mpage_release_unused_pages(struct mpage_da_data *mpd, bool invalidate);

int zid4_init_pageio(void);
void zid4_exit_pageio(void);
struct zid4_io_end *zid4_init_io_end(struct inode *inode, gfp_t flags);
struct zid4_io_end *zid4_get_io_end(struct zid4_io_end *io_end);
int zid4_put_io_end(struct zid4_io_end *io_end);
/* Drops a reference where sleeping is not allowed, as at the end of a bio. If it was the last one
   and extents have to be converted, the record goes to the inode's i_rsv_conversion_work on
   rsv_conversion_wq, while zid4_put_io_end does that work in the caller's own context. */
void zid4_put_io_end_defer(struct zid4_io_end *io_end);
void zid4_release_io_end(struct zid4_io_end *io_end);
struct zid4_io_end_vec *zid4_alloc_io_end_vec(struct zid4_io_end *io_end);
struct zid4_io_end_vec *zid4_last_io_end_vec(struct zid4_io_end *io_end);
void zid4_io_submit_init(struct zid4_io_submit *io, struct writeback_control *wbc);
void zid4_io_submit(struct zid4_io_submit *io);
int zid4_bio_write_folio(struct zid4_io_submit *io, struct folio *folio, size_t len);
void zid4_end_bio(struct bio *bio);
void zid4_finish_bio(struct bio *bio);
void zid4_end_io_rsv_work(struct work_struct *work);

int zid4_init_pending(void);
void zid4_exit_pending(void);
void zid4_init_pending_tree(struct zid4_pending_tree *tree);
bool zid4_is_pending(struct inode *inode, zid4_lblk_t lblk);
void zid4_remove_pending(struct inode *inode, zid4_lblk_t lblk);
/* Runs under i_es_lock, where an allocation may not sleep. The caller therefore brings a spare,
   and prealloc is a pointer to its pointer so that a spare that was used can be taken over and set
   to null. What is left afterwards goes to zid4_free_pending_spare. */
int __insert_pending(struct inode *inode, zid4_lblk_t lblk, struct pending_reservation **prealloc);
void __remove_pending(struct inode *inode, zid4_lblk_t lblk);
int __revise_pending(struct inode *inode, zid4_lblk_t lblk, zid4_lblk_t len, struct pending_reservation **prealloc);
void init_rsvd(struct inode *inode, zid4_lblk_t lblk, struct extent_status *es, struct rsvd_count *rc);
void count_rsvd(struct inode *inode, zid4_lblk_t lblk, long len, struct extent_status *es, struct rsvd_count *rc);
unsigned int get_rsvd(struct inode *inode, zid4_lblk_t end, struct extent_status *right_es, struct rsvd_count *rc);
/* Spares for a retry after a failed attempt: the allocation never fails. */
struct pending_reservation *zid4_alloc_pending_spare(void);
void zid4_free_pending_spare(struct pending_reservation *pr);
}

/* Size and attribute changes (inode_setattr.cpp). */
struct iattr;
extern "C" {
/* Works in bytes on the edges of a range whose whole blocks are removed separately. With 4096-byte
   blocks, a range of 8000 bytes from 5000 covers only block 2 whole, so bytes 5000 to 8191 and
   12288 to 12999 have to be zeroed. */
int zid4_zero_partial_blocks(struct zov2_journal_handle *handle, struct inode *inode, loff_t lstart, loff_t length);
int zid4_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr);
int zid4_punch_hole(struct file *file, loff_t offset, loff_t length);
/* Has to run before the blocks go. If delayed writes have moved i_size past i_disksize and the
   range reaches beyond the recorded size, a crash after the removal would otherwise leave the file
   with its old, shorter size. */
int zid4_update_disksize_before_punch(struct inode *inode, loff_t offset, loff_t len);
int zid4_truncate_page_cache_block_range(struct inode *inode, loff_t start, loff_t end);
/* jinode is a separate allocation that an inode starts without. It has to be attached before
   ordered data of the file is tied to a transaction, and since that allocation can fail, the
   result has to be checked while backing out is still possible. */
int zid4_inode_attach_jinode(struct inode *inode);
}
