/*
 * zid4's block allocator past the buddy layer: requests and their
 * contexts, preallocations per file and per CPU, the group search, and
 * allocating and freeing blocks for the rest of the file system.
 */
#pragma once

#include <korvu/rculist.h>
#include <korvu/rwlock.h>
#include <korvu/xarray.h>

#include "zid4.h"

/* Request flags; the trace events print the names without the prefix. */
#define ZID4_MB_HINT_MERGE 0x0001
#define ZID4_MB_HINT_RESERVED 0x0002
#define ZID4_MB_HINT_METADATA 0x0004
#define ZID4_MB_HINT_FIRST 0x0008
#define ZID4_MB_HINT_BEST 0x0010
#define ZID4_MB_HINT_DATA 0x0020
/* zid4_mb_new_blocks sets this itself once quota has forced it to shorten a request. */
#define ZID4_MB_HINT_NOPREALLOC 0x0040
/* While this is set the context owns ac_lg's lg_mutex, and zid4_mb_release_context unlocks it. */
#define ZID4_MB_HINT_GROUP_ALLOC 0x0080
#define ZID4_MB_HINT_GOAL_ONLY 0x0100
#define ZID4_MB_HINT_TRY_GOAL 0x0200
/* Makes zid4_mb_new_blocks skip both the cluster claim and the quota charge, so it has nothing of
   either to give back at the end. */
#define ZID4_MB_DELALLOC_RESERVED 0x0400
#define ZID4_MB_STREAM_ALLOC 0x0800
#define ZID4_MB_USE_ROOT_BLOCKS 0x1000
#define ZID4_MB_USE_RESERVED 0x2000
/* Set when a discard of preallocations released nothing. From then on a further retry needs a
   change in the sequence sum. */
#define ZID4_MB_STRICT_CHECK 0x4000

/* Free flags of zid4_free_blocks. */
#define ZID4_FREE_BLOCKS_METADATA 0x0001
/* With a buffer head the count must not exceed one. Without one, each block of the range is
   forgotten in turn. */
#define ZID4_FREE_BLOCKS_FORGET 0x0002
/* The range has already been checked against the system zones. The flag is dropped whenever the
   range is rounded to clusters or split at a group's end, because the check no longer covers what
   will be freed. */
#define ZID4_FREE_BLOCKS_VALIDATED 0x0004
#define ZID4_FREE_BLOCKS_NO_QUOT_UPDATE 0x0008
/* Skips a partial first cluster instead of widening to it. With 16 blocks per cluster, block 35
   and count 40 become block 48 and count 27 with the flag, or block 32 and count 43 without it. */
#define ZID4_FREE_BLOCKS_NOFREE_FIRST_CLUSTER 0x0010
/* The same choice at the tail: with 16 blocks per cluster, a count of 27 is cut to 16 with the
   flag and raised to 32 without it. */
#define ZID4_FREE_BLOCKS_NOFREE_LAST_CLUSTER 0x0020
/* Leaves both the quota and the free-cluster counter as they were, though the clusters are freed
   in the bitmap. */
#define ZID4_FREE_BLOCKS_RERESERVE_CLUSTER 0x0040

/* Search states and operations of a context. */
#define AC_STATUS_CONTINUE 1
/* The one status zid4_mb_new_blocks takes as success. With any other it discards preallocations
   and searches again, or gives up. */
#define AC_STATUS_FOUND 2
#define AC_STATUS_BREAK 3
#define ZID4_MB_HISTORY_ALLOC 1
#define ZID4_MB_HISTORY_PREALLOC 2

/* Locality-group lists: one per order of the free count, the last for
 * everything larger; a list is trimmed back to 5 beyond 8 entries. */
#define PREALLOC_TB_SIZE 10
#define ZID4_MB_LG_LIST_TRIM 8
#define ZID4_MB_LG_LIST_KEEP 5

/* Tunable defaults. */
#define MB_DEFAULT_MAX_TO_SCAN 200
#define MB_DEFAULT_MIN_TO_SCAN 10
#define MB_DEFAULT_STATS 0
#define MB_DEFAULT_ORDER2_REQS 2
#define MB_DEFAULT_STREAM_THRESHOLD 16
#define MB_DEFAULT_GROUP_PREALLOC 512
#define MB_DEFAULT_LINEAR_LIMIT 4
#define MB_DEFAULT_BEST_AVAIL_TRIM_ORDER 3
#define ZID4_MB_PREFETCH_BIT 4

/* Marks on extents the scans found, for their logical field. */
#define ZID4_MB_GOAL_MARK 0xDEADFA11u
#define ZID4_MB_ALIGNED_MARK 0xDEADF00Du
#define ZID4_MB_COMPLEX_MARK 0xDEADC0DEu

/* The order matters: zid4_mb_cr_expensive compares by value, so an entry placed at or after
   CR_GOAL_LEN_SLOW counts as expensive. The last entry is the number of criteria and sizes
   ac_cX_found. */
enum criteria {
	CR_POWER2_ALIGNED,
	CR_GOAL_LEN_FAST,
	CR_BEST_AVAIL_LEN,
	CR_GOAL_LEN_SLOW,
	CR_ANY_FREE,
	ZID4_MB_NUM_CRS
};

static inline bool zid4_mb_cr_expensive(int cr) { return cr >= CR_GOAL_LEN_SLOW; }

struct zid4_allocation_request {
	struct inode *inode;
	/* Counted in clusters, and both input and output: zid4_mb_new_blocks may lower it for lack of
	   space or quota, and leaves in it the length allocated, or 0 on failure. */
	unsigned int len;
	zid4_lblk_t logical;
	zid4_lblk_t lleft;
	zid4_fsblk_t pleft;
	zid4_lblk_t lright;
	zid4_fsblk_t pright;
	zid4_fsblk_t goal;
	unsigned int flags;
};

#define MB_INODE_PA 0
#define MB_GROUP_PA 1

struct zid4_locality_group;

/* Clusters set aside ahead of need. pa_type tells which member of pa_node and pa_node_lock is in
   use, so it must be checked before either union is touched. Start positions are in blocks, while
   pa_len and pa_free are in clusters. */
struct zid4_prealloc_space {
	union {
		struct rb_node inode_node;
		struct list_head lg_list;
	} pa_node;
	struct list_head pa_group_list;
	/* The two members share storage, so an entry must be finished with its temporary list before
	   the RCU head is used. */
	union {
		struct list_head pa_tmp_list;
		struct rcu_head pa_rcu;
	} u;
	spinlock_t pa_lock;
	/* Starts at 1 for the context that created the preallocation; that reference is given up
	   through zid4_mb_put_pa. */
	atomic_t pa_count;
	unsigned int pa_deleted;
	zid4_fsblk_t pa_pstart;
	zid4_lblk_t pa_lstart;
	zid4_grpblk_t pa_len;
	/* For a group preallocation this falls together with pa_len as clusters leave the front, under
	   pa_lock. */
	zid4_grpblk_t pa_free;
	unsigned short pa_type;
	union {
		rwlock_t *inode_lock;
		spinlock_t *lg_lock;
	} pa_node_lock;
	struct inode *pa_inode;
};

struct zid4_locality_group {
	struct mutex lg_mutex;
	struct list_head lg_prealloc_list[PREALLOC_TB_SIZE];
	spinlock_t lg_prealloc_lock;
};

/* State of one request from set-up to zid4_mb_release_context, which drops the folio references,
   the preallocation reference and the locality-group mutex recorded here. */
struct zid4_allocation_context {
	struct inode *ac_inode;
	struct super_block *ac_sb;
	struct zid4_free_extent ac_o_ex;
	struct zid4_free_extent ac_g_ex;
	/* The extent handed to the caller: its start becomes the returned block and its length the
	   returned ar->len. On error its length is zeroed, so that the release takes nothing from a
	   preallocation. */
	struct zid4_free_extent ac_b_ex;
	/* The extent taken from the buddy, which may be longer than the request. It is what
	   zid4_discard_allocated_blocks puts back when there is no preallocation; length 0 means
	   nothing was taken. */
	struct zid4_free_extent ac_f_ex;
	zid4_grpblk_t ac_orig_goal_len;
	zid4_group_t ac_prefetch_grp;
	unsigned int ac_prefetch_ios;
	unsigned int ac_prefetch_nr;
	int ac_first_err;
	unsigned int ac_flags;
	__u16 ac_groups_scanned;
	__u16 ac_found;
	__u16 ac_cX_found[ZID4_MB_NUM_CRS];
	__u16 ac_tail;
	__u16 ac_buddy;
	__u8 ac_status;
	__u8 ac_criteria;
	__u8 ac_2order;
	__u8 ac_op;
	struct zid4_buddy *ac_e4b;
	struct folio *ac_bitmap_folio;
	struct folio *ac_buddy_folio;
	struct zid4_prealloc_space *ac_pa;
	struct zid4_locality_group *ac_lg;
};

/* A run of freed clusters waiting for its transaction to commit. It sits in two places at once:
   the group's tree, under the group lock, and one of the superblock's freed lists, under
   s_md_lock. Both must be updated when an entry is merged away. */
struct zid4_free_data {
	struct list_head efd_list;
	struct rb_node efd_node;
	zid4_group_t efd_group;
	zid4_grpblk_t efd_start_cluster;
	zid4_grpblk_t efd_count;
	/* Entries merge only within one transaction, and the low bit picks the freed list. */
	tid_t efd_tid;
};

static inline zid4_fsblk_t zid4_grp_offs_to_block(struct super_block *sb, struct zid4_free_extent *fex)
{
	/* The cast comes before the shift so that the shift is done in the width of a block number.
	   With 16 blocks per cluster, cluster 3 of a group that starts at block 32768 gives 32816. */
	return zid4_group_first_block_no(sb, fex->fe_group) + ((zid4_fsblk_t)fex->fe_start << ZID4_SB(sb)->s_cluster_bits);
}

/* Clusters to blocks and back (a partial cluster counts as one). */
static inline zid4_fsblk_t ZID4_C2B(struct zid4_sb_info *sbi, zid4_fsblk_t c) { return c << sbi->s_cluster_bits; }
/* Rounds down, giving the cluster that holds a block, whereas ZID4_NUM_B2C rounds a length up.
   With 16 blocks per cluster, block 35 lies in cluster 2, but 35 blocks need 3 clusters. */
static inline zid4_fsblk_t ZID4_B2C(struct zid4_sb_info *sbi, zid4_fsblk_t b) { return b >> sbi->s_cluster_bits; }
static inline zid4_fsblk_t ZID4_NUM_B2C(struct zid4_sb_info *sbi, zid4_fsblk_t b)
{
	return (b + sbi->s_cluster_ratio - 1) >> sbi->s_cluster_bits;
}

/* First logical block after the preallocation, so the end is exclusive: start 64 with 8 clusters
   of 16 blocks gives 192. The sum is made in the block-number type, not in zid4_lblk_t. */
static inline zid4_fsblk_t pa_lend(struct zid4_sb_info *sbi, struct zid4_prealloc_space *pa)
{
	return pa->pa_lstart + ZID4_C2B(sbi, (zid4_fsblk_t)pa->pa_len);
}

extern "C" {
/* Bits of a bitmap copy or buddy order: the first at or after start,
 * below max, whose value is `value`; one bit's value. */
int zid4_mb_find_next(const void *addr, int max, int start, bool value);
bool zid4_mb_test_bit(int bit, const void *addr);

/* Module caches and the per-mount set-up. */
int zid4_init_mballoc(void);
void zid4_exit_mballoc(void);
extern struct kmem_cache *zid4_pspace_cachep;
extern struct kmem_cache *zid4_ac_cachep;
extern struct kmem_cache *zid4_free_data_cachep;

/* Marking a found extent on disk. */
int zid4_mb_mark_diskspace_used(struct zid4_allocation_context *ac, struct zov2_journal_handle *handle);

/* Requests, normalisation and preallocations. */
void zid4_mb_initialize_context(struct zid4_allocation_context *ac, struct zid4_allocation_request *ar);
void zid4_mb_normalize_request(struct zid4_allocation_context *ac, struct zid4_allocation_request *ar);
bool zid4_mb_use_preallocated(struct zid4_allocation_context *ac);
void zid4_mb_use_inode_pa(struct zid4_allocation_context *ac, struct zid4_prealloc_space *pa);
void zid4_mb_new_inode_pa(struct zid4_allocation_context *ac);
void zid4_mb_new_group_pa(struct zid4_allocation_context *ac);
void zid4_mb_mark_pa_deleted(struct super_block *sb, struct zid4_prealloc_space *pa);
void zid4_mb_pa_callback(struct rcu_head *head);
void zid4_mb_pa_put_free(struct zid4_allocation_context *ac);
void zid4_mb_pa_free(struct zid4_prealloc_space *pa);
void zid4_mb_put_pa(struct zid4_allocation_context *ac, struct super_block *sb, struct zid4_prealloc_space *pa);
void zid4_mb_add_n_trim(struct zid4_allocation_context *ac);
void zid4_mb_release_inode_pa(struct zid4_buddy *e4b, struct buffer_head *bitmap_bh,
			      struct zid4_prealloc_space *pa);
void zid4_mb_release_group_pa(struct zid4_buddy *e4b, struct zid4_prealloc_space *pa);
/* Returns the clusters released. A nonzero *busy tells the caller that another walk may release
   more. */
int zid4_mb_discard_group_preallocations(struct super_block *sb, zid4_group_t group, int *busy);
void zid4_mb_discard_lg_preallocations(struct super_block *sb, struct zid4_locality_group *lg, int order,
				       int total_entries);
void zid4_mb_cleanup_pa(struct zid4_group_info *grp);

/* The search. */
int zid4_mb_regular_allocator(struct zid4_allocation_context *ac);
int zid4_mb_find_by_goal(struct zid4_allocation_context *ac, struct zid4_buddy *e4b);
bool zid4_mb_good_group(struct zid4_allocation_context *ac, zid4_group_t group, enum criteria cr);
void zid4_mb_use_best_found(struct zid4_allocation_context *ac, struct zid4_buddy *e4b);
void zid4_mb_try_best_found(struct zid4_allocation_context *ac, struct zid4_buddy *e4b);
zid4_group_t zid4_mb_prefetch(struct super_block *sb, zid4_group_t group, unsigned int nr, int *cnt);
void zid4_mb_prefetch_fini(struct super_block *sb, zid4_group_t group, unsigned int nr);

/* Allocating and freeing. */
zid4_fsblk_t zid4_mb_new_blocks(struct zov2_journal_handle *handle, struct zid4_allocation_request *ar, int *errp);
loff_t zid4_clusters_to_bytes(struct super_block *sb, unsigned int clusters);
void zid4_free_blocks(struct zov2_journal_handle *handle, struct inode *inode, struct buffer_head *bh,
		      zid4_fsblk_t block, unsigned long count, int flags);
void zid4_process_freed_data(struct super_block *sb, tid_t commit_tid);
int zid4_group_add_blocks(struct zov2_journal_handle *handle, struct super_block *sb, zid4_fsblk_t block,
			  unsigned long count);
void zid4_discard_allocated_blocks(struct zid4_allocation_context *ac);
void zid4_mb_free_metadata(struct zov2_journal_handle *handle, struct zid4_buddy *e4b,
			   struct zid4_free_data *new_entry);
void zid4_try_merge_freed_extent(struct zid4_sb_info *sbi, struct zid4_free_data *entry,
				 struct zid4_free_data *new_entry, struct rb_root *entry_rb_root);
u64 zid4_get_discard_pa_seq_sum(void);
/* Until zid4's online discard and trim (mballoc_provisional.cpp): the
 * discard list is emptied without discarding. */
void zid4_discard_work(struct work_struct *work);

/* Free-cluster accounting and metadata blocks. */
int zid4_claim_free_clusters(struct zid4_sb_info *sbi, s64 nclusters, unsigned int flags);
int zid4_has_free_clusters(struct zid4_sb_info *sbi, s64 nclusters, unsigned int flags);
int zid4_should_retry_alloc(struct super_block *sb, int *retries);
zid4_fsblk_t zid4_new_meta_blocks(struct zov2_journal_handle *handle, struct inode *inode, zid4_fsblk_t goal,
				  unsigned int flags, unsigned long *count, int *errp);
}
