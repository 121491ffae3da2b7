/* Disk quotas: the in-memory quota records (dquot), the per-superblock
 * quota state, the quota file format interface and the operation tables a
 * file system and the quotactl layer plug in through.
 *
 * One dquot exists per (superblock, kqid) in use. Records live in a global
 * hash, on the in-use list while they exist, on the free list while nobody
 * references them and they are clean and inactive, and on the releasing
 * list between their last reference and the deferred write-back/release.
 * Limits and usage (dq_dqb) are under the record's dq_dqb_lock; reading
 * and writing the on-disk entry under dq_lock. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/compiler.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/percpu_counter.h>
#include <korvu/rwsem.h>
#include <korvu/spinlock.h>
#include <korvu/types.h>
#include <korvu/uidgid.h>

/* The field groups of a record (QIF_*), shared with quotactl callers. */
#include <uapi/korvu/quota.h>

struct super_block;
struct inode;
struct path;
struct module;
struct user_namespace;
struct file;
struct iattr;
struct mnt_idmap;
struct work_struct;

/* The values index the MAXQUOTAS-sized arrays and serve as shift counts in dquot_state_flag, so
   they must run from 0 without gaps and stay below MAXQUOTAS. */
enum quota_type {
	USRQUOTA = 0,
	GRPQUOTA = 1,
	PRJQUOTA = 2,
};
/* Also the stride of the state flags in quota_info: a different count moves each flag bit above
   the usage group. */
#define MAXQUOTAS 3

/* Quota file format numbers. */
#define QFMT_VFS_OLD 1
#define QFMT_VFS_V0 2
#define QFMT_VFS_V1 4

/* The kernel-internal quota identifier: the id as the initial user
 * namespace sees it, and its type. */
struct kqid {
	/* The union does not say which member is meant; type does, and both must be set together. */
	union {
		kuid_t uid;
		kgid_t gid;
		kprojid_t projid;
	};
	enum quota_type type;
};

/* Limits and counts of one record as kept in memory. They are signed, so a difference of two of
   them can go below zero without wrapping, while the qc_dqblk counterparts of the limits are
   unsigned. */
struct mem_dqblk {
	s64 dqb_bhardlimit;
	s64 dqb_bsoftlimit;
	s64 dqb_curspace;
	/* Kept apart from dqb_curspace. The entry of the tree format, qt_disk_dqblk, has no field of
	   its own for it. */
	s64 dqb_rsvspace;
	s64 dqb_ihardlimit;
	s64 dqb_isoftlimit;
	s64 dqb_curinodes;
	s64 dqb_btime;
	s64 dqb_itime;
};

/* dq_flags bits. */
enum {
	/* These are bit numbers within dq_flags and not masks: DQB_ACTIVE is bit 5, mask 0x20. */
	DQB_DIRTY = 0,
	DQB_SPACE_WARNED = 1,
	DQB_INODES_WARNED = 2,
	DQB_NO_LIMITS = 3,
	DQB_READ = 4,
	DQB_ACTIVE = 5,
	DQB_RELEASING = 6,
	DQB_LASTSET = 7,
};

/* The links are embedded, so a record can be on the hash, the in-use list and the dirty list at
   once and needs no allocation to move. It has to be off all of them before its memory is freed. */
struct dquot {
	struct hlist_node dq_hash;
	struct list_head dq_inuse;
	struct list_head dq_free;
	struct list_head dq_dirty;
	/* A mutex, because the on-disk work done under it can sleep. The next lock is a spinlock, so
	   code holding dq_dqb_lock must not sleep or take dq_lock. */
	struct mutex dq_lock;
	spinlock_t dq_dqb_lock;
	atomic_t dq_count;
	/* Together with dq_id this is the identity the record is looked up by, so neither may change
	   while the record is hashed. */
	struct super_block *dq_sb;
	struct kqid dq_id;
	loff_t dq_off;
	unsigned long dq_flags;
	struct mem_dqblk dq_dqb;
};

struct quota_format_type;

/* mem_dqinfo dqi_flags bits. */
#define DQF_ROOT_SQUASH_B 0
#define DQF_SYS_FILE_B 16
/* DQF_INFO_DIRTY_B takes this same number, so another flag placed at 17 would collide with the
   dirty mark. */
#define DQF_PRIVATE 17
#define DQF_INFO_DIRTY_B DQF_PRIVATE
/* Names ending in _B are bit numbers and these are their masks: bit 16 gives DQF_SYS_FILE 0x10000,
   bit 17 gives DQF_INFO_DIRTY 0x20000. Mixing the two forms tests the wrong bits. */
#define DQF_ROOT_SQUASH (1ul << DQF_ROOT_SQUASH_B)
#define DQF_SYS_FILE (1ul << DQF_SYS_FILE_B)
#define DQF_INFO_DIRTY (1ul << DQF_INFO_DIRTY_B)

/* Settings of one quota type on one superblock; quota_info holds an array of them indexed by type. */
struct mem_dqinfo {
	struct quota_format_type *dqi_format;
	int dqi_fmt_id;
	struct list_head dqi_dirty_list;
	unsigned long dqi_flags;
	unsigned int dqi_bgrace;
	unsigned int dqi_igrace;
	s64 dqi_max_spc_limit;
	s64 dqi_max_ino_limit;
	void *dqi_priv;
};

/* The first four calls work on a type's file as a whole and so take the superblock and type. The
   next three take just a record, which carries its own superblock and id. get_next_id takes its id
   by pointer so that it can hand back another one. */
struct quota_format_ops {
	int (*check_quota_file)(struct super_block *sb, int type);
	int (*read_file_info)(struct super_block *sb, int type);
	int (*write_file_info)(struct super_block *sb, int type);
	int (*free_file_info)(struct super_block *sb, int type);
	int (*read_dqblk)(struct dquot *dquot);
	int (*commit_dqblk)(struct dquot *dquot);
	int (*release_dqblk)(struct dquot *dquot);
	int (*get_next_id)(struct super_block *sb, struct kqid *qid);
};

/* Describes one format to register_quota_format. */
struct quota_format_type {
	int qf_fmt_id;
	const struct quota_format_ops *qf_ops;
	struct module *qf_owner;
	/* The chain runs through the format's own structure, so that structure must stay in memory for
	   as long as it is registered and cannot be on two chains. */
	struct quota_format_type *qf_next;
};

/* Most of these signatures match a dquot_* function declared below, for instance write_dquot and
   dquot_commit or write_info and dquot_commit_info, so a file system can plug those in directly or
   call them from a wrapper. */
struct dquot_operations {
	int (*write_dquot)(struct dquot *dquot);
	struct dquot *(*alloc_dquot)(struct super_block *sb, int type);
	void (*destroy_dquot)(struct dquot *dquot);
	int (*acquire_dquot)(struct dquot *dquot);
	int (*release_dquot)(struct dquot *dquot);
	int (*mark_dirty)(struct dquot *dquot);
	int (*write_info)(struct super_block *sb, int type);
	/* Returns a pointer and not a value, so the caller can change the inode's counter in place. */
	s64 *(*get_reserved_space)(struct inode *inode);
	int (*get_projid)(struct inode *inode, kprojid_t *projid);
	int (*get_inode_usage)(struct inode *inode, s64 *usage);
	int (*get_next_id)(struct super_block *sb, struct kqid *qid);
};

/* quota_info flags: per state kind k and type t the bit 1 << (3k + t). */
enum {
	_DQUOT_USAGE_ENABLED = 0,
	_DQUOT_LIMITS_ENABLED,
	_DQUOT_SUSPENDED,
	/* Not a state but the number of state kinds, 3. A new kind goes before it and pushes the flags
	   built on DQUOT_STATE_LAST upwards. */
	_DQUOT_STATE_FLAGS,
};
/* Each of these three is the flag for type 0: 0x1, 0x8 and 0x40. The other types are reached by
   shifting through dquot_state_flag. */
#define DQUOT_USAGE_ENABLED (1u << (_DQUOT_USAGE_ENABLED * MAXQUOTAS))
#define DQUOT_LIMITS_ENABLED (1u << (_DQUOT_LIMITS_ENABLED * MAXQUOTAS))
#define DQUOT_SUSPENDED (1u << (_DQUOT_SUSPENDED * MAXQUOTAS))
#define DQUOT_STATE_FLAGS (DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED | DQUOT_SUSPENDED)
/* Comes to 3 * 3 = 9, the first bit above the per-type states. The flags built on it, 0x200, 0x400
   and 0x800, apply to no single type and must not be shifted by one. */
#define DQUOT_STATE_LAST (_DQUOT_STATE_FLAGS * MAXQUOTAS)
#define DQUOT_QUOTA_SYS_FILE (1u << DQUOT_STATE_LAST)
#define DQUOT_SYSFILE DQUOT_QUOTA_SYS_FILE
#define DQUOT_NEGATIVE_USAGE (1u << (DQUOT_STATE_LAST + 1))
#define DQUOT_ALLOW_NEGATIVE DQUOT_NEGATIVE_USAGE
#define DQUOT_NOLIST_DIRTY (1u << (DQUOT_STATE_LAST + 2))
#define DQUOT_NO_DIRTY_LIST DQUOT_NOLIST_DIRTY

/* Limits for groups: 0x8 << 1 = 0x10, which is bit 3 * 1 + 1. */
static inline unsigned int dquot_state_flag(unsigned int flags, int type) { return flags << type; }
/* The inverse: brings one type's bits down to the type 0 positions. With flags 0x12 and type 1 the
   shift gives 0x9, usage and limits enabled. The mask 0x49 drops the other types' bits and also
   bits 9 to 11, which land outside it for each of the three types. */
static inline unsigned int dquot_generic_flag(unsigned int flags, int type) { return (flags >> type) & DQUOT_STATE_FLAGS; }

/* One per superblock, embedded as s_dquot and reached through sb_dqopt. The arrays are indexed by
   quota type, while flags packs the states of all types into one word. */
struct quota_info {
	unsigned int flags;
	struct rw_semaphore dqio_sem;
	struct inode *files[MAXQUOTAS];
	struct mem_dqinfo info[MAXQUOTAS];
	const struct quota_format_ops *ops[MAXQUOTAS];
};

/* qc_dqblk and qc_info field masks. */
#define QCM_INO_SOFT 0x1
#define QCM_INO_HARD 0x2
#define QCM_SPC_SOFT 0x4
#define QCM_SPC_HARD 0x8
#define QCM_RT_SPC_SOFT 0x10
#define QCM_RT_SPC_HARD 0x20
#define QCM_SPC_TIMER 0x40
#define QCM_INO_TIMER 0x80
#define QCM_RT_SPC_TIMER 0x100
#define QCM_SPC_WARNS 0x200
#define QCM_INO_WARNS 0x400
#define QCM_RT_SPC_WARNS 0x800
#define QCM_SPACE 0x1000
#define QCM_INO_COUNT 0x2000
#define QCM_RT_SPACE 0x4000
/* Has meaning for qc_info alone, since qc_dqblk has no flags field. */
#define QCM_FLAGS 0x8000

/* The exchange form of a record, with d_fieldmask naming the fields that count. Its limits are
   unsigned where mem_dqblk is signed, so a limit above the signed 64-bit maximum would turn
   negative if stored there unchecked. The realtime and warning fields have no counterpart in
   mem_dqblk. */
struct qc_dqblk {
	int d_fieldmask;
	u64 d_spc_hardlimit;
	u64 d_spc_softlimit;
	u64 d_ino_hardlimit;
	u64 d_ino_softlimit;
	u64 d_space;
	u64 d_ino_count;
	/* The inode timer comes first here and the space timer first in mem_dqblk, so copy by name and
	   not by position. */
	s64 d_ino_timer;
	s64 d_spc_timer;
	int d_ino_warns;
	int d_spc_warns;
	u64 d_rt_spc_hardlimit;
	u64 d_rt_spc_softlimit;
	u64 d_rt_space;
	s64 d_rt_spc_timer;
	int d_rt_spc_warns;
};

#define QCS_SYSFILE 0x1
#define QCS_ROOT_SQUASH 0x2
#define QCS_ACCOUNTING 0x4
#define QCS_ENFORCED 0x8

struct qc_info {
	int i_fieldmask;
	unsigned int i_flags;
	unsigned int i_spc_timelimit;
	unsigned int i_ino_timelimit;
	unsigned int i_rt_spc_timelimit;
	unsigned int i_spc_warnlimit;
	unsigned int i_ino_warnlimit;
	unsigned int i_rt_spc_warnlimit;
};

struct qc_type_state {
	unsigned int flags;
	unsigned int spc_timelimit;
	unsigned int ino_timelimit;
	unsigned int rt_spc_timelimit;
	unsigned int spc_warnlimit;
	unsigned int ino_warnlimit;
	unsigned int rt_spc_warnlimit;
	unsigned long long ino;
	u64 blocks;
	u64 nextents;
};

/* s_state is indexed by quota type; s_incoredqs is a single number for the whole state. */
struct qc_state {
	unsigned int s_incoredqs;
	struct qc_type_state s_state[MAXQUOTAS];
};

/* quota_on is given the path of a quota file, whereas quota_enable gets only flags and so relies
   on files the file system already knows. get_nextdqblk takes the id by pointer, unlike get_dqblk,
   because the record found may belong to a different id. */
struct quotactl_ops {
	int (*quota_on)(struct super_block *sb, int type, int format_id, const struct path *path);
	int (*quota_off)(struct super_block *sb, int type);
	int (*quota_enable)(struct super_block *sb, unsigned int flags);
	int (*quota_disable)(struct super_block *sb, unsigned int flags);
	int (*quota_sync)(struct super_block *sb, int type);
	int (*set_info)(struct super_block *sb, int type, struct qc_info *info);
	int (*get_dqblk)(struct super_block *sb, struct kqid qid, struct qc_dqblk *di);
	int (*get_nextdqblk)(struct super_block *sb, struct kqid *qid, struct qc_dqblk *di);
	int (*set_dqblk)(struct super_block *sb, struct kqid qid, struct qc_dqblk *di);
	int (*get_state)(struct super_block *sb, struct qc_state *state);
	int (*rm_xquota)(struct super_block *sb, unsigned int flags);
};

/* Cache statistics. */
enum {
	DQST_LOOKUPS = 0,
	DQST_DROPS,
	DQST_READS,
	DQST_WRITES,
	DQST_CACHE_HITS,
	DQST_ALLOC_DQUOTS,
	DQST_FREE_DQUOTS,
	DQST_SYNCS,
	/* Sizes both arrays of dqstats, so a new statistic must be added before it. */
	_DQST_DQSTAT_LAST,
};

struct dqstats {
	unsigned long stat[_DQST_DQSTAT_LAST];
	struct percpu_counter counter[_DQST_DQSTAT_LAST];
};

/* Warning kinds sent after a charge or release. */
enum {
	/* quota_send_warning takes the kind as a char, so the values have to stay small. */
	DQWARN_NONE = 0,
	DQWARN_INODE_HARD,
	DQWARN_INODE_GRACE_EXPIRED,
	DQWARN_INODE_SOFT,
	DQWARN_SPACE_HARD,
	DQWARN_SPACE_GRACE_EXPIRED,
	DQWARN_SPACE_SOFT,
	DQWARN_INODE_BELOW_HARD,
	DQWARN_INODE_BELOW_SOFT,
	DQWARN_SPACE_BELOW_HARD,
	DQWARN_SPACE_BELOW_SOFT,
};

/* Extended enforcement flags. */
#define FS_QUOTA_UDQ_ACCT 0x1
#define FS_QUOTA_UDQ_ENFD 0x2
#define FS_QUOTA_GDQ_ACCT 0x4
#define FS_QUOTA_GDQ_ENFD 0x8
#define FS_QUOTA_PDQ_ACCT 0x10
#define FS_QUOTA_PDQ_ENFD 0x20

/* All 32 bits set, the unsigned form of -1. */
#define INVALID_QID_VAL 0xFFFFFFFFu

extern "C" {
/* The variable has the same name as its type and hides it, so the type has to be written as struct
   dqstats. */
extern struct dqstats dqstats;
extern spinlock_t dq_data_lock;
extern const struct dquot_operations dquot_operations;
extern const struct quotactl_ops dquot_quotactl_sysfile_ops;

bool qid_eq(struct kqid left, struct kqid right);
bool qid_lt(struct kqid left, struct kqid right);
bool qid_valid(struct kqid qid);
u32 from_kqid(struct user_namespace *to, struct kqid qid);
u32 from_kqid_munged(struct user_namespace *to, struct kqid qid);
struct kqid make_kqid(struct user_namespace *from, enum quota_type type, u32 id);
struct kqid make_kqid_uid(kuid_t uid);
struct kqid make_kqid_gid(kgid_t gid);
struct kqid make_kqid_projid(kprojid_t projid);

/* References taken here or with dqgrab are given back with dqput. The last one does not free the
   record at once, since it first waits on the releasing list. */
struct dquot *dqget(struct super_block *sb, struct kqid qid);
void dqput(struct dquot *dquot);
struct dquot *dqgrab(struct dquot *dquot);
struct dquot *dquot_alloc(struct super_block *sb, int type);
void dquot_destroy(struct dquot *dquot);
int dquot_acquire(struct dquot *dquot);
int dquot_commit(struct dquot *dquot);
int dquot_release(struct dquot *dquot);
int dquot_mark_dquot_dirty(struct dquot *dquot);
int dquot_get_next_id(struct super_block *sb, struct kqid *qid);
int register_quota_format(struct quota_format_type *fmt);
void unregister_quota_format(struct quota_format_type *fmt);
void __quota_error(struct super_block *sb, const char *func, const char *fmt, ...);
int dquot_init(void);
void quota_release_workfn(struct work_struct *work);
unsigned long dqcache_shrink_scan_count(unsigned long nr);
void quota_send_warning(struct kqid qid, dev_t dev, const char warntype);

/* Charging can be refused and returns an error, whereas freeing returns nothing. Neither name
   promises to mark the inode dirty; the wrappers in quotaops.h do that where it is needed. */
int __dquot_alloc_space(struct inode *inode, s64 number, int flags);
void __dquot_free_space(struct inode *inode, s64 number, int flags);
int dquot_alloc_inode(struct inode *inode);
void dquot_free_inode(struct inode *inode);
/* As the suffix says, the caller marks the inode dirty afterwards, the way dquot_claim_block and
   dquot_reclaim_block do. */
void dquot_claim_space_nodirty(struct inode *inode, s64 number);
void dquot_reclaim_space_nodirty(struct inode *inode, s64 number);

int __dquot_initialize(struct inode *inode, int type);
int dquot_initialize(struct inode *inode);
bool dquot_initialize_needed(struct inode *inode);
int dquot_file_open(struct inode *inode, struct file *file);
void __dquot_drop(struct inode *inode);
void dquot_drop(struct inode *inode);
int __dquot_transfer(struct inode *inode, struct dquot **transfer_to);
int dquot_transfer(struct mnt_idmap *idmap, struct inode *inode, struct iattr *iattr);

int dquot_load_quota_sb(struct super_block *sb, int type, int format_id, unsigned int flags);
int dquot_load_quota_inode(struct inode *inode, int type, int format_id, unsigned int flags);
int dquot_quota_on(struct super_block *sb, int type, int format_id, const struct path *path);
int dquot_quota_on_mount(struct super_block *sb, char *qf_name, int format_id, int type);
int dquot_disable(struct super_block *sb, int type, unsigned int flags);
int dquot_quota_off(struct super_block *sb, int type);
int dquot_resume(struct super_block *sb, int type);
int dquot_quota_enable(struct super_block *sb, unsigned int flags);
int dquot_quota_disable(struct super_block *sb, unsigned int flags);
void vfs_cleanup_quota_inode(struct super_block *sb, int type);
unsigned int qtype_enforce_flag(int type);

int dquot_get_dqblk(struct super_block *sb, struct kqid qid, struct qc_dqblk *di);
int dquot_get_next_dqblk(struct super_block *sb, struct kqid *qid, struct qc_dqblk *di);
int dquot_set_dqblk(struct super_block *sb, struct kqid qid, struct qc_dqblk *di);
int dquot_get_state(struct super_block *sb, struct qc_state *state);
int dquot_set_dqinfo(struct super_block *sb, int type, struct qc_info *ii);
int dquot_commit_info(struct super_block *sb, int type);
void mark_info_dirty(struct super_block *sb, int type);
int dquot_writeback_dquots(struct super_block *sb, int type);
int dquot_quota_sync(struct super_block *sb, int type);
int dquot_scan_active(struct super_block *sb, int (*fn)(struct dquot *dquot, unsigned long priv), unsigned long priv);

int do_quotactl(struct super_block *sb, int type, int cmd, u32 id, void __user *addr, const struct path *path);

/* The tree format of quota files, format QFMT_VFS_V1. */
int quota_tree_init(void);
}
