/*
 * The block journal: the journal object, its transactions and handles,
 * the revoke tables and recovery. A file system changes metadata only
 * inside handles; the commit thread "zov2/<device>" writes the changed
 * blocks to the log, and a journal left by a crash is replayed at load.
 *
 * Lock order inside one journal: j_checkpoint_mutex, then j_state_lock,
 * then a journal head's b_state_lock, then j_list_lock. j_revoke_lock and
 * j_history_lock are leaves.
 *
 * The log's records are in <korvu/zov2_format.h>.
 */
#pragma once

#include <korvu/atomic.h>
#include <korvu/buffer_head.h>
#include <korvu/errseq.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/rwlock.h>
#include <korvu/spinlock.h>
#include <korvu/timer.h>
#include <korvu/types.h>
#include <korvu/wait.h>
#include <korvu/zov2_format.h>

/* Gives the in-memory model of a block journal and the calls that work on it. A journal_s points
   to a running, a committing and a chain of checkpointing transactions; a transaction_s heads
   lists of journal_head, and a journal_head ties one buffer to the transactions that hold it.
   Callers reach a transaction through a handle, which carries the credits they asked for. Commit,
   checkpoint and recovery share the state in journal_s, so the lock order above binds all of them.
   A journal is set up by one of the init calls, loaded, used through handles and then destroyed. */
struct block_device;
struct crypto_shash;
struct folio;
struct inode;
struct kmem_cache;
struct proc_dir_entry;
struct shrinker;
struct task_struct;

/* Transaction ids wrap from 0xFFFFFFFF to 0, so a plain < or > gives wrong answers around the
   wrap; order them with tid_geq and tid_gt. */
typedef u32 tid_t;

/* a is at or after b, with wrap-around. */
static inline bool tid_geq(tid_t a, tid_t b) { return (int32_t)(a - b) >= 0; }
/* The unsigned difference is read as signed: with a = 2 and b = 0xFFFFFFFE it is 4, so a is later
   although its number is smaller. This holds while the two ids are less than 2^31 apart; at
   exactly 2^31 the answer is false both ways round. */
static inline bool tid_gt(tid_t a, tid_t b) { return (int32_t)(a - b) > 0; }

/* Journal flag bits (j_flags). */
#define JF_UNMOUNTING 0x001
/* The bit that is_journal_aborted tests. These flags are masks to be ORed into j_flags, unlike the
   BH_ values below, which are bit numbers. */
#define JF_ABORTED 0x002
#define JF_ERROR_ACKED 0x004
#define JF_FLUSHED 0x008
#define JF_LOADED 0x010
#define JF_USE_FLUSH 0x020
#define JF_ABORT_ON_DATA_ERROR 0x040
#define JF_CYCLE_RECORD 0x080
#define JF_FAST_COMMIT_ONGOING 0x100
#define JF_FULL_COMMIT_ONGOING 0x200

/* The journal's buffer state bits. */
enum zov2_state_bits {
	/* Starts at the buffer layer's first private bit so that the journal's bits do not overlap the
	   generic ones. The enum counts on from here, so an insertion moves the bits after it. */
	BH_JBD = BH_PrivateStart, /* 16: has a journal head */
	BH_JWrite,		  /* 17: being written to the log */
	BH_Freed,		  /* 18 */
	BH_Revoked,		  /* 19: revoked in the current table */
	BH_RevokeValid,		  /* 20: BH_Revoked may be trusted */
	BH_JBDDirty,		  /* 21: dirty in the journal's eyes */
	BH_JournalHead,		  /* 22: guards attaching the head */
	BH_Shadow,		  /* 23: a logged copy is in flight */
	BH_Verified,
	/* Counts to 25, the first bit the journal leaves free. It has to stay last, or bits numbered
	   from it would overlap the journal's. */
	BH_JBDPrivateStart,
};

/* Generates the accessors for bit BH_JBD under the name jbd; the TAS lines add the atomic
   test-and-change forms. BH_JournalHead and BH_Verified get no accessors here, so code that needs
   them must use the bit number. */
BUFFER_FNS(JBD, jbd)
BUFFER_FNS(JWrite, jwrite)
BUFFER_FNS(Freed, freed)
BUFFER_FNS(Revoked, revoked)
TAS_BUFFER_FNS(Revoked, revoked)
BUFFER_FNS(RevokeValid, revokevalid)
TAS_BUFFER_FNS(RevokeValid, revokevalid)
BUFFER_FNS(JBDDirty, jbddirty)
TAS_BUFFER_FNS(JBDDirty, jbddirty)
BUFFER_FNS(Shadow, shadow)

enum zov2_transaction_state {
	/* The values rise from 0 to 8, so a zeroed transaction reads as running. A new state must go
	   in at its place in the sequence for ordered comparisons to keep their sense. */
	T_RUNNING,
	T_LOCKED,
	T_SWITCH,
	T_FLUSH,
	T_COMMIT,
	T_COMMIT_DFLUSH,
	T_COMMIT_JFLUSH,
	T_COMMIT_CALLBACK,
	T_FINISHED,
};

struct journal_s;
struct transaction_s;
typedef struct journal_s journal_t;
typedef struct transaction_s transaction_t;

struct transaction_chp_stats_s {
	unsigned long cs_chp_time;
	u32 cs_forced_to_close;
	u32 cs_written;
	u32 cs_dropped;
};

struct transaction_run_stats_s {
	unsigned long rs_wait;
	unsigned long rs_request_delay;
	unsigned long rs_running;
	unsigned long rs_locked;
	unsigned long rs_flushing;
	unsigned long rs_logging;
	u32 rs_handle_count;
	u32 rs_blocks;
	u32 rs_blocks_logged;
};

/* Wraps the run figures together with the id they belong to. The journal holds one of these by
   value in j_stats, so it lives exactly as long as the journal. */
struct transaction_stats_s {
	unsigned long ts_tid;
	unsigned long ts_requested;
	struct transaction_run_stats_s run;
};

/* The transaction list a journal head is on (b_jlist). */
#define JLIST_NONE 0
/* The numbering leaves 0 for no list, so a zeroed journal head counts as unlisted. The checkpoint
   list has no number here because it uses links of its own. */
#define JLIST_METADATA 1
#define JLIST_FORGET 2
#define JLIST_SHADOW 3
#define JLIST_RESERVED 4
/* The number of values above, 0 to 4, not a list; it must stay one more than the highest. */
#define JLIST_TYPES 5

/* Both callbacks get the type object itself, so an owner can embed it in a larger structure and
   find its own data from the pointer. */
struct zov2_buffer_trigger_type {
	void (*t_frozen)(struct zov2_buffer_trigger_type *type, struct buffer_head *bh, void *mapped_data, size_t size);
	void (*t_abort)(struct zov2_buffer_trigger_type *type, struct buffer_head *bh);
};

/* The journal's state of one buffer. b_state_lock guards the transaction
 * links, the copies and b_modified; the list links are under j_list_lock. */
struct journal_head {
	/* The way back from head to buffer. It must agree with the buffer's b_private, since bh2jh and
	   jh2bh follow one pointer each and check nothing. */
	struct buffer_head *b_bh;
	spinlock_t b_state_lock;
	int b_jcount;
	unsigned int b_jlist;
	unsigned int b_modified;
	char *b_frozen_data;
	char *b_committed_data;
	struct transaction_s *b_transaction;
	/* A second owner beside b_transaction: a newer transaction can claim the buffer while an older
	   one still holds it. */
	struct transaction_s *b_next_transaction;
	/* There is one pair of links, so a head can be on one of the b_jlist lists at a time; moving
	   it means unlinking it first. */
	struct journal_head *b_tnext, *b_tprev;
	struct transaction_s *b_cp_transaction;
	/* Separate from b_tnext and b_tprev, so a buffer can wait for its checkpoint in one
	   transaction while it is on a list of another. */
	struct journal_head *b_cpnext, *b_cpprev;
	struct zov2_buffer_trigger_type *b_triggers;
	struct zov2_buffer_trigger_type *b_frozen_triggers;
};

/* Casts b_private without a test, so the caller must know that the buffer has a journal head;
   otherwise the result is null or someone else's data. */
static inline struct journal_head *bh2jh(struct buffer_head *bh) { return (struct journal_head *)bh->b_private; }
static inline struct buffer_head *jh2bh(struct journal_head *jh) { return jh->b_bh; }

struct transaction_s {
	journal_t *t_journal;
	tid_t t_tid;
	enum zov2_transaction_state t_state;
	unsigned long t_log_start;
	int t_nr_buffers;
	struct journal_head *t_reserved_list;
	struct journal_head *t_buffers;
	struct journal_head *t_forget;
	struct journal_head *t_checkpoint_list;
	struct journal_head *t_shadow_list;
	struct list_head t_inode_list;
	unsigned long t_max_wait;
	unsigned long t_start;
	unsigned long t_requested;
	struct transaction_chp_stats_s t_chp_stats;
	/* Atomic because several handles can share one transaction and change its counts at the same
	   time. */
	atomic_t t_updates;
	atomic_t t_outstanding_credits;
	atomic_t t_outstanding_revokes;
	atomic_t t_handle_count;
	/* Chains transactions on the list that starts at j_checkpoint_transactions. */
	transaction_t *t_cpnext, *t_cpprev;
	unsigned long t_expires;
	ktime_t t_start_time;
	unsigned int t_synchronous_commit : 1;
	int t_need_data_flush;
	struct list_head t_private_list;
};

struct zov2_journal_handle {
	/* Both pointers occupy the same storage, so one is valid at a time. Code must know whether the
	   handle has joined a transaction before it follows either; the wrong member yields a pointer
	   to the wrong type. */
	union {
		transaction_t *h_transaction;
		journal_t *h_journal;
	};
	struct zov2_journal_handle *h_rsv_handle;
	int h_total_credits;
	int h_revoke_credits;
	int h_revoke_credits_requested;
	int h_ref;
	int h_err;
	/* The bit-fields down to h_line_no take 28 bits and share one word. Writing one rewrites its
	   neighbours, so two threads must not change them without a common lock. */
	unsigned int h_sync : 1;
	unsigned int h_jdata : 1;
	unsigned int h_reserved : 1;
	unsigned int h_aborted : 1;
	unsigned int h_type : 8;
	unsigned int h_line_no : 16;
	unsigned long h_start_jiffies;
	unsigned int h_requested_credits;
	unsigned int saved_alloc_context;
};
typedef struct zov2_journal_handle handle_t;

/* An inode whose data a transaction must write before it commits. */
#define JINODE_COMMIT_RUNNING 0
/* As bit numbers the three flags give the masks 1, 2 and 4. Used directly as a mask,
   JINODE_COMMIT_RUNNING would be 0 and never match. */
#define JINODE_WRITE_DATA 1
#define JINODE_WAIT_DATA 2

struct zov2_inode {
	transaction_t *i_transaction;
	transaction_t *i_next_transaction;
	/* A single link, so the inode can be on the t_inode_list of one transaction at a time;
	   i_next_transaction remembers a later one. */
	struct list_head i_list;
	struct inode *i_vfs_inode;
	unsigned long i_flags;
	loff_t i_dirty_start;
	loff_t i_dirty_end;
};

struct zov2_revoke_table_s;

/* Recovery's passes over the log. */
enum passtype { PASS_SCAN, PASS_REVOKE, PASS_REPLAY };

struct recovery_info {
	tid_t start_transaction;
	tid_t end_transaction;
	unsigned long head_block;
	int nr_replays;
	int nr_revokes;
	int nr_revoke_hits;
};

#define ZOV2_NR_CHKPT_BHS 64
/* Leaves room for 55 characters and the terminating NUL. */
#define ZOV2_DEVNAME_LEN 56

struct journal_s {
	unsigned long j_flags;
	int j_errno;
	struct mutex j_abort_mutex;
	struct buffer_head *j_sb_buffer;
	/* Points to the on-disk layout, whose integers are big-endian: swap them on each read and
	   write. The native working values are in the journal's own fields. */
	struct journal_superblock_s *j_superblock;
	/* A spinning lock, so its holder must not sleep. */
	rwlock_t j_state_lock;
	int j_barrier_count;
	struct mutex j_barrier;
	transaction_t *j_running_transaction;
	/* One pointer for the running and one for the committing transaction, so there is at most one
	   of each; older ones are chained for checkpointing. */
	transaction_t *j_committing_transaction;
	transaction_t *j_checkpoint_transactions;
	wait_queue_head_t j_wait_transaction_locked;
	wait_queue_head_t j_wait_done_commit;
	wait_queue_head_t j_wait_commit;
	wait_queue_head_t j_wait_updates;
	wait_queue_head_t j_wait_reserved;
	wait_queue_head_t j_fc_wait;
	/* Taking it may sleep, which is why it comes before the spinning locks in the order; taking it
	   under j_state_lock would sleep in atomic context. */
	struct mutex j_checkpoint_mutex;
	struct buffer_head *j_chkpt_bhs[ZOV2_NR_CHKPT_BHS];
	struct shrinker *j_shrinker;
	atomic_long_t j_checkpoint_jh_count;
	transaction_t *j_shrink_transaction;
	/* Log positions count blocks within the journal, not on the device; zov2_journal_bmap
	   translates them. */
	unsigned long j_head;
	unsigned long j_tail;
	unsigned long j_free;
	unsigned long j_first;
	unsigned long j_last;
	/* Bounds of the fast-commit area. In the superblock a length of 0 stands for
	   JFC_DEFAULT_BLOCKS, 256 blocks. */
	unsigned long j_fc_first;
	unsigned long j_fc_off;
	unsigned long j_fc_last;
	struct block_device *j_dev;
	int j_blocksize;
	unsigned long long j_blk_offset;
	char j_devname[ZOV2_DEVNAME_LEN];
	struct block_device *j_fs_dev;
	/* An error-sequence sample: comparing it with the device's present value shows whether
	   write-back has failed since it was taken. */
	errseq_t j_fs_dev_wb_err;
	unsigned int j_total_len;
	atomic_t j_reserved_credits;
	spinlock_t j_list_lock;
	struct inode *j_inode;
	/* This and the next three ids wrap, so compare them with tid_geq or tid_gt. */
	tid_t j_tail_sequence;
	tid_t j_transaction_sequence;
	tid_t j_commit_sequence;
	tid_t j_commit_request;
	u8 j_uuid[16];
	struct task_struct *j_task;
	int j_max_transaction_buffers;
	/* Follows from the block size and the features. By the format, a 4096-byte block with 64-bit
	   numbers and a checksum tail holds (4096 - 16 - 4) / 8 = 509 records; with 32-bit numbers and
	   no tail it holds (4096 - 16) / 4 = 1020. */
	int j_revoke_records_per_block;
	int j_transaction_overhead_buffers;
	unsigned long j_commit_interval;
	struct timer_list j_commit_timer;
	spinlock_t j_revoke_lock;
	/* The current one of the two tables below. With two, new revokes can go into one while a
	   commit writes out the other. */
	struct zov2_revoke_table_s *j_revoke;
	struct zov2_revoke_table_s *j_revoke_table[2];
	struct buffer_head **j_wbuf;
	struct buffer_head **j_fc_wbuf;
	int j_wbufsize;
	int j_fc_wbufsize;
	pid_t j_last_sync_writer;
	u64 j_average_commit_time;
	u32 j_min_batch_time;
	u32 j_max_batch_time;
	void (*j_commit_callback)(journal_t *journal, transaction_t *transaction);
	int (*j_submit_inode_data_buffers)(struct zov2_inode *jinode);
	int (*j_finish_inode_data_buffers)(struct zov2_inode *jinode);
	spinlock_t j_history_lock;
	struct proc_dir_entry *j_proc_entry;
	struct transaction_stats_s j_stats;
	unsigned int j_failed_commit;
	void *j_private;
	struct crypto_shash *j_chksum_driver;
	u32 j_csum_seed;
	void (*j_fc_cleanup_callback)(journal_t *journal, int full, tid_t tid);
	int (*j_fc_replay_callback)(journal_t *journal, struct buffer_head *bh, enum passtype pass, int off,
				    tid_t expected_tid);
	int (*j_bmap)(journal_t *journal, sector_t *block);
};

/* Reads the flag without a lock, so a false answer can be out of date at once; code that depends
   on it has to cope with a later abort. */
static inline bool is_journal_aborted(journal_t *journal) { return journal->j_flags & JF_ABORTED; }

static inline bool zov2_has_feature_v2(journal_t *j)
{
	/* Swaps the constant instead of the field, so the comparison is made in on-disk order: on a
	   little-endian machine 4 becomes 0x04000000. Needs j_superblock to be set. */
	return j->j_superblock->s_header.h_blocktype == __builtin_bswap32(JBLK_SUPERBLOCK_V2);
}

/* Feature tests; a version-1 superblock has none. */
bool zov2_has_compat(journal_t *j, u32 mask);
/* Masks are per feature word: 0x1 is JFEAT_REVOKE here but JFEAT_CHECKSUM in the compat word, so a
   mask given to the wrong test asks about another feature. */
bool zov2_has_incompat(journal_t *j, u32 mask);

extern "C" {
/* Superblock and features. */
int zov2_write_superblock(journal_t *journal, blk_opf_t write_flags);
int zov2_journal_update_sb_log_tail(journal_t *journal, tid_t tail_tid, unsigned long tail_block,
				    blk_opf_t write_flags);
void zov2_mark_journal_empty(journal_t *journal, blk_opf_t write_flags);
void zov2_journal_update_sb_errno(journal_t *journal);
int zov2_journal_check_used_features(journal_t *journal, unsigned long compat, unsigned long ro,
				     unsigned long incompat);
int zov2_journal_check_available_features(journal_t *journal, unsigned long compat, unsigned long ro,
					  unsigned long incompat);
int zov2_journal_set_features(journal_t *journal, unsigned long compat, unsigned long ro,
			      unsigned long incompat);
void zov2_journal_clear_features(journal_t *journal, unsigned long compat, unsigned long ro,
				 unsigned long incompat);
/* The step from one tag to the next: 16 bytes with JFEAT_CSUM_V3, otherwise 8, plus 4 for
   JFEAT_64BIT and 2 for JFEAT_CSUM_V2. With both that is 14, more than the 12 of the struct, so
   sizeof must not be used to walk the tags. */
int journal_tag_bytes(journal_t *journal);
void zov2_descriptor_block_csum_set(journal_t *journal, struct buffer_head *bh);
int zov2_descriptor_block_csum_verify(journal_t *journal, void *buf);
/* Takes the checksum so far as crc, so separate pieces can be chained by passing in the previous
   result. */
u32 zov2_chksum(journal_t *journal, u32 crc, const void *address, unsigned int length);
bool zov2_journal_has_csum_v2or3(journal_t *journal);

/* The journal object. */
journal_t *zov2_journal_init_dev(struct block_device *bdev, struct block_device *fs_dev,
				 unsigned long long start, int len, int blocksize);
journal_t *journal_init_common(struct block_device *bdev, struct block_device *fs_dev,
			       unsigned long long start, int len, int blocksize);
journal_t *zov2_journal_init_inode(struct inode *inode);
int zov2_journal_load(journal_t *journal);
void zov2_journal_init_transaction_limits(journal_t *journal);
int zov2_journal_bmap(journal_t *journal, unsigned long blocknr, unsigned long long *retp);
int zov2_journal_next_log_block(journal_t *journal, unsigned long long *retp);
struct buffer_head *zov2_journal_get_descriptor_buffer(transaction_t *transaction, int type);
int zov2_journal_blocks_per_page(struct inode *inode);
void zov2_journal_init_jbd_inode(struct zov2_inode *jinode, struct inode *inode);
int journal_init(void);
void journal_exit(void);
void zov2_journal_destroy_caches(void);

/* Shutdown and abort. */
int zov2_journal_destroy(journal_t *journal);
void zov2_journal_abort(journal_t *journal, int errno_);
int zov2_journal_errno(journal_t *journal);
int zov2_journal_clear_err(journal_t *journal);
void zov2_journal_ack_err(journal_t *journal);
int zov2_journal_wipe(journal_t *journal, int write);

/* The commit thread and commit requests. */
int __zov2_log_start_commit(journal_t *journal, tid_t target);
int zov2_log_start_commit(journal_t *journal, tid_t tid);
int zov2_journal_start_commit(journal_t *journal, tid_t *ptid);
int zov2_log_wait_commit(journal_t *journal, tid_t tid);
int zov2_transaction_committed(journal_t *journal, tid_t tid);
int zov2_journal_force_commit(journal_t *journal);
int __zov2_journal_force_commit(journal_t *journal);
int zov2_journal_force_commit_nested(journal_t *journal);
int zov2_complete_transaction(journal_t *journal, tid_t tid);
int zov2_trans_will_send_data_barrier(journal_t *journal, tid_t tid);
int zov2_journal_get_log_tail(journal_t *journal, tid_t *tid, unsigned long *block);
int __zov2_update_log_tail(journal_t *journal, tid_t tid, unsigned long block);
void zov2_update_log_tail(journal_t *journal, tid_t tid, unsigned long block);

/* Revoke tables. */
int zov2_journal_set_revoke(journal_t *journal, unsigned long long blocknr, tid_t sequence);
/* The sequence matters as well as the block: a block revoked in transaction 7 may be logged anew
   in 8, and that later copy must still be replayed. */
int zov2_journal_test_revoke(journal_t *journal, unsigned long long blocknr, tid_t sequence);
void zov2_journal_clear_revoke(journal_t *journal);
int zov2_journal_init_revoke(journal_t *journal, int hash_size);
void zov2_journal_destroy_revoke(journal_t *journal);
/* The cache calls take no journal: the caches are shared by all journals and must outlive them. */
int zov2_journal_init_revoke_record_cache(void);
int zov2_journal_init_revoke_table_cache(void);
void zov2_journal_destroy_revoke_record_cache(void);
void zov2_journal_destroy_revoke_table_cache(void);
void zov2_journal_switch_revoke_table(journal_t *journal);
void zov2_journal_write_revoke_records(transaction_t *transaction, struct list_head *log_bufs);

/* Handles and transactions. */
handle_t *zov2__journal_start(journal_t *journal, int nblocks, int rsv_blocks, int revoke_records, gfp_t gfp_mask,
			      unsigned int type, unsigned int line_no);
handle_t *zov2_journal_start(journal_t *journal, int nblocks);
/* Takes no journal because the handle, not yet in a transaction, leads to it through h_journal. */
int zov2_journal_start_reserved(handle_t *handle, unsigned int type, unsigned int line_no);
void zov2_journal_free_reserved(handle_t *handle);
int zov2_journal_extend(handle_t *handle, int nblocks, int revoke_records);
/* The handle may continue in a new transaction, so changes made before and after a restart are not
   atomic together. The caller must leave the metadata consistent first. */
int zov2__journal_restart(handle_t *handle, int nblocks, int revoke_records, gfp_t gfp_mask);
int zov2_journal_restart(handle_t *handle, int nblocks);
int zov2_journal_stop(handle_t *handle);
/* Must be paired with zov2_journal_unlock_updates, or new updates stay shut out. */
void zov2_journal_lock_updates(journal_t *journal);
void zov2_journal_unlock_updates(journal_t *journal);
void zov2_journal_wait_updates(journal_t *journal);
int zov2_journal_init_transaction_cache(void);
void zov2_journal_destroy_transaction_cache(void);
void zov2_journal_free_transaction(transaction_t *transaction);

/* Buffer access under a handle, and the transaction lists. */
int zov2_journal_get_write_access(handle_t *handle, struct buffer_head *bh);
int zov2_journal_get_create_access(handle_t *handle, struct buffer_head *bh);
int zov2_journal_get_undo_access(handle_t *handle, struct buffer_head *bh);
bool zov2_write_access_granted(handle_t *handle, struct buffer_head *bh, bool undo);
void zov2_journal_set_triggers(struct buffer_head *bh, struct zov2_buffer_trigger_type *type);
void zov2_buffer_frozen_trigger(struct journal_head *jh, void *mapped_data, struct zov2_buffer_trigger_type *triggers);
void zov2_buffer_abort_trigger(struct journal_head *jh, struct zov2_buffer_trigger_type *triggers);
/* Comes after one of the access calls on the same handle and after the change to the buffer. */
int zov2_journal_dirty_metadata(handle_t *handle, struct buffer_head *bh);
int zov2_journal_forget(handle_t *handle, struct buffer_head *bh);
int zov2_journal_revoke(handle_t *handle, unsigned long long blocknr, struct buffer_head *bh_in);
int zov2_journal_cancel_revoke(handle_t *handle, struct journal_head *jh);
void zov2_clear_buffer_revoked_flags(journal_t *journal);
void __zov2_journal_file_buffer(struct journal_head *jh, transaction_t *transaction, int jlist);
void zov2_journal_file_buffer(struct journal_head *jh, transaction_t *transaction, int jlist);
void __zov2_journal_temp_unlink_buffer(struct journal_head *jh);
bool __zov2_journal_refile_buffer(struct journal_head *jh);
void zov2_journal_refile_buffer(journal_t *journal, struct journal_head *jh);
void zov2_journal_unfile_buffer(journal_t *journal, struct journal_head *jh);
int __dispose_buffer(struct journal_head *jh, transaction_t *transaction);
int zov2_journal_invalidate_folio(journal_t *journal, struct folio *folio, size_t offset, size_t length);
bool zov2_journal_try_to_free_buffers(journal_t *journal, struct folio *folio);
int zov2_journal_file_inode(handle_t *handle, struct zov2_inode *jinode, unsigned long flags, loff_t start_byte,
			    loff_t end_byte);
/* Takes a start and a length, as the wait call below does, whereas zov2_journal_file_inode takes a
   start and an end. */
int zov2_journal_inode_ranged_write(handle_t *handle, struct zov2_inode *jinode, loff_t start_byte, loff_t length);
int zov2_journal_inode_ranged_wait(handle_t *handle, struct zov2_inode *jinode, loff_t start_byte, loff_t length);
int zov2_journal_begin_ordered_truncate(journal_t *journal, struct zov2_inode *jinode, loff_t new_size);
void zov2_journal_release_jbd_inode(journal_t *journal, struct zov2_inode *jinode);

/* Journal heads and log copies. */
struct journal_head *zov2_journal_add_journal_head(struct buffer_head *bh);
struct journal_head *zov2_journal_grab_journal_head(struct buffer_head *bh);
void zov2_journal_put_journal_head(struct journal_head *jh);
void *zov2_alloc(size_t size, gfp_t flags);
/* The caller must pass the size it gave to zov2_alloc. */
void zov2_free(void *ptr, size_t size);
/* A block whose data starts with the journal magic would look like a journal record in the log.
   Its copy therefore starts with four zero bytes and its tag carries JTAG_ESCAPE, so that recovery
   can put the magic back. */
int zov2_journal_write_metadata_buffer(transaction_t *transaction, struct journal_head *jh_in,
				       struct buffer_head **bh_out, sector_t blocknr);

/* The fast-commit area. */
int zov2_fc_begin_commit(journal_t *journal, tid_t tid);
int zov2_fc_end_commit(journal_t *journal);
int zov2_fc_end_commit_fallback(journal_t *journal);
int __zov2_fc_end_commit(journal_t *journal, tid_t tid, bool fallback);
int zov2_fc_get_buf(journal_t *journal, struct buffer_head **bh_out);
int zov2_fc_wait_bufs(journal_t *journal, int num_blks);
void zov2_fc_release_bufs(journal_t *journal);

/* Commit and checkpoint. */
void zov2_journal_commit_transaction(journal_t *journal);
int zov2_submit_inode_data(journal_t *journal, struct zov2_inode *jinode);
int zov2_wait_inode_data(journal_t *journal, struct zov2_inode *jinode);
int zov2_journal_finish_inode_data_buffers(struct zov2_inode *jinode);
void __zov2_journal_insert_checkpoint(struct journal_head *jh, transaction_t *transaction);
int __zov2_journal_remove_checkpoint(struct journal_head *jh);
int zov2_journal_try_remove_checkpoint(struct journal_head *jh);
void __zov2_journal_drop_transaction(journal_t *journal, transaction_t *transaction);
int zov2_log_do_checkpoint(journal_t *journal);
int zov2_cleanup_journal_tail(journal_t *journal);
void zov2_journal_destroy_checkpoint(journal_t *journal);
void __zov2_log_wait_for_space(journal_t *journal);
int zov2_journal_flush(journal_t *journal, unsigned int flags);

/* Recovery. */
int zov2_journal_recover(journal_t *journal);
int zov2_journal_skip_recovery(journal_t *journal);
}
