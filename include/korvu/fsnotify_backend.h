/* Notification listeners: groups (one per inotify or fanotify instance,
 * the dnotify listener), their marks on inodes, mounts and super blocks,
 * the per-object connectors that hold the marks sorted by group, and each
 * group's event queue.
 *
 * Lock order: group mark_mutex, then mark lock, then connector lock;
 * notification_lock and the reapers' destroy_lock are leaves. Mark lists
 * are read inside the fsnotify_mark_srcu read section and freed only after
 * its grace period. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/dcache.h>
#include <korvu/fs_super.h>
#include <korvu/fsnotify.h>
#include <korvu/idr.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/path.h>
#include <korvu/refcount.h>
#include <korvu/spinlock.h>
#include <korvu/srcu.h>
#include <korvu/types.h>
#include <korvu/wait.h>

struct fasync_struct;
struct fsnotify_event;
struct fsnotify_group;
struct fsnotify_iter_info;
struct fsnotify_mark;
struct mem_cgroup;
struct path;
struct ucounts;
struct vfsmount;

/* Derived masks. */
#define ALL_FSNOTIFY_EVENTS 0x1007ffffu
#define FS_EVENTS_POSS_ON_CHILD 0x0007103fu
#define ALL_FSNOTIFY_DIRENT_EVENTS 0x100003c0u
#define ALL_FSNOTIFY_PERM_EVENTS 0x00070000u

/* Mark flags. */
#define FSN_MARK_ALIVE 0x0001u
#define FSN_MARK_ATTACHED 0x0002u
#define FSN_MARK_EXCL_UNLINK 0x0010u
#define FSN_MARK_IN_ONESHOT 0x0020u
#define FSN_MARK_IGNORE_SURV_MODIFY 0x0100u
#define FSN_MARK_NO_IREF 0x0200u
#define FSN_MARK_IGNORE_HAS_FLAGS 0x0400u
#define FSN_MARK_HAS_FSID 0x0800u
#define FSN_MARK_WEAK_FSID 0x1000u

/* Group flags. */
#define FSNOTIFY_GROUP_USER 0x1u
#define FSNOTIFY_GROUP_DUPS 0x2u

/* Connector flags. */
#define FSNOTIFY_CONN_FLAG_IS_WATCHED 0x1u
#define FSNOTIFY_CONN_FLAG_HAS_IREF 0x2u

enum fsnotify_obj_type {
	FSNOTIFY_OBJ_TYPE_ANY = -1,
	FSNOTIFY_OBJ_TYPE_INODE = 0,
	FSNOTIFY_OBJ_TYPE_VFSMOUNT = 1,
	FSNOTIFY_OBJ_TYPE_SB = 2,
	FSNOTIFY_OBJ_TYPE_COUNT = 3,
	FSNOTIFY_OBJ_TYPE_DETACHED = FSNOTIFY_OBJ_TYPE_COUNT,
};

enum fsnotify_iter_type {
	FSNOTIFY_ITER_TYPE_INODE,
	FSNOTIFY_ITER_TYPE_VFSMOUNT,
	FSNOTIFY_ITER_TYPE_SB,
	FSNOTIFY_ITER_TYPE_PARENT,
	FSNOTIFY_ITER_TYPE_INODE2,
	FSNOTIFY_ITER_TYPE_COUNT,
};

enum fsnotify_group_prio {
	FSNOTIFY_PRIO_NORMAL = 0,
	FSNOTIFY_PRIO_CONTENT,
	FSNOTIFY_PRIO_PRE_CONTENT,
	__FSNOTIFY_PRIO_NUM,
};

struct fsnotify_ops {
	int (*handle_event)(struct fsnotify_group *group, u32 mask, const void *data, int data_type,
			    struct inode *dir, const struct qstr *file_name, u32 cookie,
			    struct fsnotify_iter_info *iter_info);
	int (*handle_inode_event)(struct fsnotify_mark *mark, u32 mask, struct inode *inode, struct inode *dir,
				  const struct qstr *file_name, u32 cookie);
	void (*free_group_priv)(struct fsnotify_group *group);
	void (*freeing_mark)(struct fsnotify_mark *mark, struct fsnotify_group *group);
	void (*free_event)(struct fsnotify_group *group, struct fsnotify_event *event);
	void (*free_mark)(struct fsnotify_mark *mark);
};

/* The head of every backend's queued event; a link pointing to itself
 * means not queued. */
struct fsnotify_event {
	struct list_head list;
};

struct inotify_group_private_data {
	spinlock_t idr_lock;
	struct idr idr;
	struct ucounts *ucounts;
};

struct mempool;

struct fanotify_group_private_data {
	struct hlist_head *merge_hash;
	struct list_head access_list; /* permission events read, awaiting a reply */
	wait_queue_head_t access_waitq;
	int flags;
	int f_flags;
	struct ucounts *ucounts;
	struct mempool *error_events_pool; /* made when a mark first asks for errors */
};

struct fsnotify_group {
	const struct fsnotify_ops *ops;
	refcount_t refcnt;
	spinlock_t notification_lock; /* guards notification_list, q_len, shutdown */
	struct list_head notification_list;
	wait_queue_head_t notification_waitq;
	unsigned int q_len;
	unsigned int max_events;
	enum fsnotify_group_prio priority;
	bool shutdown;
	unsigned int flags;
	unsigned int owner_flags;
	struct mutex mark_mutex; /* guards marks_list and attaching */
	atomic_t user_waits;
	struct list_head marks_list;
	struct fasync_struct *fsn_fa;
	struct fsnotify_event *overflow_event;
	struct mem_cgroup *memcg;
	union {
		void *priv;
		struct inotify_group_private_data inotify_data;
		struct fanotify_group_private_data fanotify_data;
	};
};

struct fsnotify_mark_connector {
	spinlock_t lock; /* guards list, type, obj, flags */
	unsigned char type;
	unsigned char prio;
	unsigned short flags;
	union {
		void *obj;
		struct fsnotify_mark_connector *destroy_next;
	};
	struct hlist_head list;
};

struct fsnotify_mark {
	u32 mask;
	refcount_t refcnt;
	struct fsnotify_group *group;
	struct list_head g_list;
	spinlock_t lock; /* guards flags, g_list membership, backend additions */
	struct hlist_node obj_list;
	struct fsnotify_mark_connector *connector;
	u32 ignore_mask;
	unsigned int flags;
};

struct fsnotify_sb_info {
	struct fsnotify_mark_connector *sb_marks;
	atomic_long_t watched_objects[__FSNOTIFY_PRIO_NUM];
};

struct fsnotify_iter_info {
	struct fsnotify_mark *marks[FSNOTIFY_ITER_TYPE_COUNT];
	struct fsnotify_group *current_group;
	unsigned int report_mask;
	int srcu_idx;
};

extern "C" {
extern struct srcu_struct fsnotify_mark_srcu;

/* Dispatch. */
int __fsnotify_parent(struct dentry *dentry, u32 mask, const void *data, int data_type);
void __fsnotify_inode_delete(struct inode *inode);
void __fsnotify_vfsmount_delete(struct vfsmount *mnt);
void fsnotify_sb_free(struct super_block *sb);
void fsnotify_set_children_dentry_flags(struct inode *inode);
struct fsnotify_mark *fsnotify_next_mark(struct fsnotify_mark *mark);
int fsnotify_handle_inode_event(struct fsnotify_group *group, struct fsnotify_mark *inode_mark, u32 mask,
				const void *data, int data_type, struct inode *dir, const struct qstr *name,
				u32 cookie);

/* Groups. */
struct fsnotify_group *fsnotify_alloc_group(const struct fsnotify_ops *ops, int flags);
void fsnotify_get_group(struct fsnotify_group *group);
void fsnotify_put_group(struct fsnotify_group *group);
void fsnotify_group_stop_queueing(struct fsnotify_group *group);
void fsnotify_destroy_group(struct fsnotify_group *group);
int fsnotify_fasync(int fd, struct file *file, int on);
void fsnotify_group_lock(struct fsnotify_group *group);
void fsnotify_group_unlock(struct fsnotify_group *group);

/* Marks. */
void fsnotify_init_mark(struct fsnotify_mark *mark, struct fsnotify_group *group);
int fsnotify_add_mark(struct fsnotify_mark *mark, void *obj, unsigned int obj_type, int add_flags);
int fsnotify_add_mark_locked(struct fsnotify_mark *mark, void *obj, unsigned int obj_type, int add_flags);
struct fsnotify_mark *fsnotify_find_mark(void *obj, unsigned int obj_type, struct fsnotify_group *group);
void fsnotify_get_mark(struct fsnotify_mark *mark);
void fsnotify_put_mark(struct fsnotify_mark *mark);
void fsnotify_detach_mark(struct fsnotify_mark *mark);
void fsnotify_free_mark(struct fsnotify_mark *mark);
void fsnotify_destroy_mark(struct fsnotify_mark *mark, struct fsnotify_group *group);
void fsnotify_destroy_marks(struct fsnotify_mark_connector **connp);
void fsnotify_clear_marks_by_group(struct fsnotify_group *group, unsigned int obj_type);
void fsnotify_recalc_mask(struct fsnotify_mark_connector *conn);
u32 fsnotify_conn_mask(struct fsnotify_mark_connector *conn);
int fsnotify_compare_groups(struct fsnotify_group *a, struct fsnotify_group *b);
bool fsnotify_prepare_user_wait(struct fsnotify_iter_info *iter_info);
void fsnotify_finish_user_wait(struct fsnotify_iter_info *iter_info);
void fsnotify_wait_marks_destroyed(void);
/* The inode, mount or super block a connector belongs to, or NULL. */
struct inode *fsnotify_conn_inode(struct fsnotify_mark_connector *conn);
struct super_block *fsnotify_conn_sb(struct fsnotify_mark_connector *conn);

/* The event queue. */
int fsnotify_insert_event(struct fsnotify_group *group, struct fsnotify_event *event,
			  int (*merge)(struct fsnotify_group *, struct fsnotify_event *),
			  void (*insert)(struct fsnotify_group *, struct fsnotify_event *));
struct fsnotify_event *fsnotify_remove_first_event(struct fsnotify_group *group);
struct fsnotify_event *fsnotify_peek_first_event(struct fsnotify_group *group);
void fsnotify_remove_queued_event(struct fsnotify_group *group, struct fsnotify_event *event);
void fsnotify_flush_notify(struct fsnotify_group *group);
void fsnotify_destroy_event(struct fsnotify_group *group, struct fsnotify_event *event);
u32 fsnotify_get_cookie(void);
}

static inline struct fsnotify_sb_info *fsnotify_sb_info(const struct super_block *sb)
{
	return (struct fsnotify_sb_info *)READ_ONCE(sb->s_fsnotify_info);
}

static inline void fsnotify_init_event(struct fsnotify_event *event) { INIT_LIST_HEAD(&event->list); }

static inline bool fsnotify_notify_queue_is_empty(struct fsnotify_group *group)
{
	return list_empty(&group->notification_list);
}

static inline bool fsnotify_is_overflow_event(u32 mask) { return mask & FSN_Q_OVERFLOW; }

static inline bool fsnotify_iter_should_report_type(const struct fsnotify_iter_info *iter_info, int type)
{
	return iter_info->report_mask & (1u << type);
}

static inline struct fsnotify_mark *fsnotify_iter_mark(const struct fsnotify_iter_info *iter_info, int type)
{
	return fsnotify_iter_should_report_type(iter_info, type) ? iter_info->marks[type] : nullptr;
}

/* The ignore mask with its directory and child flags: a mark without
 * flags of its own ignores on directories always and on children exactly
 * when it watches children. */
static inline u32 fsnotify_ignore_mask(const struct fsnotify_mark *mark)
{
	u32 ignore_mask = READ_ONCE(mark->ignore_mask);

	if (mark->flags & FSN_MARK_IGNORE_HAS_FLAGS)
		return ignore_mask;
	ignore_mask |= FSN_ISDIR;
	ignore_mask &= ~FSN_EVENT_ON_CHILD;
	ignore_mask |= mark->mask & FSN_EVENT_ON_CHILD;
	return ignore_mask;
}

static inline u32 fsnotify_ignored_events(const struct fsnotify_mark *mark)
{
	return READ_ONCE(mark->ignore_mask) & ALL_FSNOTIFY_EVENTS;
}

/* What the mark contributes to its object's mask: with anything to
 * ignore, the ignored events too, and modify unless the ignore mask
 * survives it (modify then reaches the mark and clears it). */
static inline u32 fsnotify_calc_mask(const struct fsnotify_mark *mark)
{
	u32 mask = mark->mask;

	if (!fsnotify_ignored_events(mark))
		return mask;
	mask |= fsnotify_ignored_events(mark);
	if (!(mark->flags & FSN_MARK_IGNORE_SURV_MODIFY))
		mask |= FSN_MODIFY;
	return mask;
}

/* The data of a file-system error event. */
struct fs_error_report {
	int error;
	struct inode *inode; /* may be NULL: the error concerns the whole file system */
	struct super_block *sb;
};

static inline struct fs_error_report *fsnotify_data_error_report(const void *data, int data_type)
{
	return data_type == FSNOTIFY_EVENT_ERROR ? (struct fs_error_report *)data : nullptr;
}

/* What an event's data says: its path (path data only), its dentry and
 * its inode. */
static inline const struct path *fsnotify_data_path(const void *data, int data_type)
{
	return data_type == FSNOTIFY_EVENT_PATH ? (const struct path *)data : nullptr;
}

static inline struct dentry *fsnotify_data_dentry(const void *data, int data_type)
{
	switch (data_type) {
	case FSNOTIFY_EVENT_DENTRY:
		return (struct dentry *)data;
	case FSNOTIFY_EVENT_PATH:
		return ((const struct path *)data)->dentry;
	default:
		return nullptr;
	}
}

static inline struct inode *fsnotify_data_inode(const void *data, int data_type)
{
	switch (data_type) {
	case FSNOTIFY_EVENT_INODE:
		return (struct inode *)data;
	case FSNOTIFY_EVENT_DENTRY:
		return d_inode((const struct dentry *)data);
	case FSNOTIFY_EVENT_PATH:
		return d_inode(((const struct path *)data)->dentry);
	case FSNOTIFY_EVENT_ERROR:
		return ((const struct fs_error_report *)data)->inode;
	default:
		return nullptr;
	}
}

/* What the mark ignores of an event on a directory (is_dir) reported
 * through slot iter_type. */
static inline u32 fsnotify_effective_ignore_mask(const struct fsnotify_mark *mark, bool is_dir, int iter_type)
{
	u32 ignore_mask = fsnotify_ignored_events(mark);

	if (!ignore_mask)
		return 0;
	if (!is_dir && iter_type != FSNOTIFY_ITER_TYPE_PARENT)
		return ignore_mask;
	ignore_mask = fsnotify_ignore_mask(mark);
	if (is_dir && !(ignore_mask & FSN_ISDIR))
		return 0;
	if (iter_type == FSNOTIFY_ITER_TYPE_PARENT && !(ignore_mask & FSN_EVENT_ON_CHILD))
		return 0;
	return ignore_mask & ALL_FSNOTIFY_EVENTS;
}

struct pt_regs;

extern "C" {
/* The 32-bit entries of the notification calls (fanotify_mark's takes
 * its mask in two halves). */
long __ia32_sys_inotify_init(const struct pt_regs *regs);
long __ia32_sys_inotify_init1(const struct pt_regs *regs);
long __ia32_sys_inotify_add_watch(const struct pt_regs *regs);
long __ia32_sys_inotify_rm_watch(const struct pt_regs *regs);
long __ia32_sys_fanotify_init(const struct pt_regs *regs);
long __ia32_compat_sys_fanotify_mark(const struct pt_regs *regs);
}
