/* What the quota core's files share among themselves. */
#pragma once

#include <korvu/quotaops.h>
#include <korvu/spinlock.h>
#include <korvu/srcu.h>
#include <korvu/wait.h>
#include <korvu/workqueue.h>

/* A warning to send once the charge's locks are dropped; a record on the
 * stack starts as none. */
struct dquot_warn {
	struct super_block *w_sb;
	struct kqid w_dq_id;
	short w_type = DQWARN_NONE;
};

/* Hash, in-use, free and releasing lists, dirty-list membership, the
 * format registry and the last-reference decision. Before dq_state_lock. */
extern spinlock_t dq_list_lock;
/* The flags word of every quota_info. */
extern spinlock_t dq_state_lock;
/* Readers of inode dquot pointers that hold no reference. */
extern struct srcu_struct dquot_srcu;
extern struct delayed_work quota_release_work;
extern wait_queue_head_t dquot_ref_wq;

static inline bool dq_noquota(struct inode *inode) { return inode->i_flags & S_NOQUOTA; }

static inline struct dquot **i_dquot(struct inode *inode) { return inode->i_sb->s_op->get_dquots(inode); }

static inline struct mem_dqinfo *sb_dqinfo(struct super_block *sb, int type) { return &sb_dqopt(sb)->info[type]; }

static inline void dqstats_inc(int which) { percpu_counter_inc(&dqstats.counter[which]); }
static inline void dqstats_dec(int which) { percpu_counter_dec(&dqstats.counter[which]); }

static inline bool dquot_dirty(struct dquot *dquot) { return test_bit(DQB_DIRTY, &dquot->dq_flags); }

static inline bool info_dirty(struct mem_dqinfo *info) { return test_bit(DQF_INFO_DIRTY_B, &info->dqi_flags); }

/* Clears the record's dirty state: the bit, and its dirty-list link. */
bool clear_dquot_dirty(struct dquot *dquot);
/* Writes a record through the file system; on failure reports it and
 * drops the dirty state so that release can go on. */
int dquot_write_dquot(struct dquot *dquot);
/* Takes a reference to a record found under dq_list_lock (held), taking
 * it off its free or releasing list when it had none. */
void dqgrab_locked(struct dquot *dquot);
struct quota_format_type *find_quota_format(int id);
void put_quota_format(struct quota_format_type *fmt);
void dquot_send_warnings(struct dquot_warn *warn);
/* The fs/quota statistics files. */
void register_dqstats_sysctl(void);
/* Walks the superblock's inodes open for writing, attaching records. */
int add_dquot_ref(struct super_block *sb, int type);
/* Drops an inode's records and the space it holds reserved in them; the
 * inode is already a no-quota one. */
void dquot_drop_unreserving(struct inode *inode);
/* Drops every inode's record of the type. */
void remove_dquot_ref(struct super_block *sb, int type);
/* Destroys the type's records once only their last user holds them. */
void invalidate_dquots(struct super_block *sb, int type);
