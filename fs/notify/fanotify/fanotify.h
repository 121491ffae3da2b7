/* What the fanotify files share: the mark, the queued events and the
 * group's flags. */
#pragma once

#include <korvu/fsnotify_backend.h>
#include <korvu/path.h>
#include <uapi/korvu/fanotify.h>

struct file_operations;
struct kmem_cache;
struct pid;

/* A group created without privilege (in the group's init flags). */
constexpr unsigned int FANOTIFY_UNPRIV = 0x80000000u;

constexpr u32 FANOTIFY_PERM_EVENTS = FAN_OPEN_PERM | FAN_ACCESS_PERM | FAN_OPEN_EXEC_PERM;
/* What a group that reports descriptors is told. */
constexpr u32 FANOTIFY_OUTGOING_EVENTS = 0x1007dfffu;
constexpr u32 FANOTIFY_RESPONSE_ACCESS = FAN_ALLOW | FAN_DENY;

struct fanotify_mark {
	struct fsnotify_mark fsn_mark;
	u32 fsid[2];
};

enum fanotify_event_type {
	FANOTIFY_EVENT_TYPE_FID,
	FANOTIFY_EVENT_TYPE_FID_NAME,
	FANOTIFY_EVENT_TYPE_PATH,
	FANOTIFY_EVENT_TYPE_PATH_PERM,
	FANOTIFY_EVENT_TYPE_OVERFLOW,
	FANOTIFY_EVENT_TYPE_FS_ERROR,
};

struct fanotify_event {
	struct fsnotify_event fse;
	struct hlist_node merge_list; /* in a merge-hash bucket */
	u32 mask;
	struct {
		unsigned int type : 3;
		unsigned int hash : 29;
	};
	struct pid *pid;
};

struct fanotify_path_event {
	struct fanotify_event fae;
	struct path path;
};

/* States of a permission event. */
enum : unsigned short {
	FAN_EVENT_INIT,
	FAN_EVENT_REPORTED,
	FAN_EVENT_ANSWERED,
	FAN_EVENT_CANCELED,
};

struct fanotify_perm_event {
	struct fanotify_event fae;
	struct path path;
	u32 response;
	unsigned short state;
	int fd;
	struct fanotify_response_info_audit_rule audit_rule;
};

static inline struct fanotify_event *FANOTIFY_E(struct fsnotify_event *fse)
{
	return container_of(fse, struct fanotify_event, fse);
}

static inline struct fanotify_perm_event *FANOTIFY_PERM(struct fanotify_event *event)
{
	return container_of(event, struct fanotify_perm_event, fae);
}

static inline struct fanotify_path_event *FANOTIFY_PE(struct fanotify_event *event)
{
	return container_of(event, struct fanotify_path_event, fae);
}

static inline bool fanotify_is_perm_event(u32 mask) { return mask & FANOTIFY_PERM_EVENTS; }

/* Permission and overflow events are never merged, so never indexed. */
static inline bool fanotify_is_hashed_event(const struct fanotify_event *event)
{
	return event->type == FANOTIFY_EVENT_TYPE_PATH;
}

static inline const struct path *fanotify_event_path(struct fanotify_event *event)
{
	if (event->type == FANOTIFY_EVENT_TYPE_PATH)
		return &FANOTIFY_PE(event)->path;
	if (event->type == FANOTIFY_EVENT_TYPE_PATH_PERM)
		return &FANOTIFY_PERM(event)->path;
	return nullptr;
}

constexpr unsigned int FANOTIFY_HTABLE_BITS = 7;
constexpr unsigned int FANOTIFY_HTABLE_SIZE = 1u << FANOTIFY_HTABLE_BITS;

static inline unsigned int fanotify_event_hash_bucket(const struct fanotify_event *event)
{
	return event->hash & (FANOTIFY_HTABLE_SIZE - 1);
}

static inline bool fan_group_flag(const struct fsnotify_group *group, unsigned int flag)
{
	return group->fanotify_data.flags & flag;
}

extern "C" {
extern struct kmem_cache *fanotify_mark_cache;
extern struct kmem_cache *fanotify_path_event_cachep;
extern struct kmem_cache *fanotify_perm_event_cachep;
extern const struct fsnotify_ops fanotify_fsnotify_ops;
extern const struct file_operations fanotify_fops;

int fanotify_handle_event(struct fsnotify_group *group, u32 mask, const void *data, int data_type,
			  struct inode *dir, const struct qstr *file_name, u32 cookie,
			  struct fsnotify_iter_info *iter_info);
int fanotify_merge(struct fsnotify_group *group, struct fsnotify_event *event);
void fanotify_insert_event(struct fsnotify_group *group, struct fsnotify_event *event);
void fanotify_free_event(struct fsnotify_group *group, struct fsnotify_event *fsn_event);
void fanotify_free_mark(struct fsnotify_mark *fsn_mark);
void fanotify_freeing_mark(struct fsnotify_mark *mark, struct fsnotify_group *group);
void fanotify_free_group_priv(struct fsnotify_group *group);
void fanotify_show_fdinfo(struct seq_file *m, struct file *f);
}
