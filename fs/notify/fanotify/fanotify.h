/* What the fanotify files share: the mark, the queued events and the
 * group's flags. */
#pragma once

#include <korvu/fsnotify_backend.h>
#include <korvu/path.h>
#include <korvu/stat.h>
#include <uapi/korvu/fanotify.h>

struct file_operations;
struct kmem_cache;
struct pid;

/* A group created without privilege (in the group's init flags). */
constexpr unsigned int FANOTIFY_UNPRIV = 0x80000000u;

constexpr u32 FANOTIFY_PERM_EVENTS = FAN_OPEN_PERM | FAN_ACCESS_PERM | FAN_OPEN_EXEC_PERM;
/* What a group that reports descriptors is told. */
constexpr u32 FANOTIFY_OUTGOING_EVENTS = 0x1007dfffu;
/* What a group that reports identifiers is told: also the two flags. */
constexpr u32 FANOTIFY_FID_OUTGOING_EVENTS = 0x5807dfffu;
/* The mask a reader sees. */
constexpr u32 FANOTIFY_REPORTED_EVENTS = 0x5007dfffu;
constexpr u32 FANOTIFY_RESPONSE_ACCESS = FAN_ALLOW | FAN_DENY;
constexpr unsigned int FANOTIFY_FID_BITS = FAN_REPORT_FID | FAN_REPORT_DIR_FID | FAN_REPORT_NAME | FAN_REPORT_TARGET_FID;

struct fanotify_mark {
	struct fsnotify_mark fsn_mark;
	kernel_fsid_t fsid;
};

static inline struct fanotify_mark *FANOTIFY_MARK(struct fsnotify_mark *mark)
{
	return container_of(mark, struct fanotify_mark, fsn_mark);
}

/* A file identifier: a file handle of at most MAX_HANDLE_SZ bytes, kept
 * in the record (inline) or, when longer than the record has room for,
 * in a buffer whose pointer follows the header. */
constexpr unsigned int FANOTIFY_FH_HDR_LEN = 4;
constexpr unsigned int FANOTIFY_INLINE_FH_LEN = 12;
constexpr unsigned int FANOTIFY_MAX_FH_LEN = 128;
constexpr u8 FANOTIFY_FH_FLAG_EXT_BUF = 0x1;
constexpr u8 FANOTIFY_FH_INVALID = 0xff;

struct fanotify_fh {
	u8 type; /* 0: none; 0xff: could not be encoded */
	u8 len;
	u8 flags;
	u8 pad;
	/* The bytes, or the buffer's pointer, follow. */
} __attribute__((aligned(4)));

static inline unsigned char *fanotify_fh_inline(struct fanotify_fh *fh)
{
	return (unsigned char *)fh + FANOTIFY_FH_HDR_LEN;
}

static inline bool fanotify_fh_has_ext_buf(const struct fanotify_fh *fh)
{
	return fh->flags & FANOTIFY_FH_FLAG_EXT_BUF;
}

static inline char **fanotify_fh_ext_buf_ptr(struct fanotify_fh *fh)
{
	/* Aligned after the header, the pointer still fits the inline room. */
	static_assert(FANOTIFY_INLINE_FH_LEN >= sizeof(char *) + alignof(char *) - FANOTIFY_FH_HDR_LEN);
	return (char **)(void *)ALIGN((unsigned long)fanotify_fh_inline(fh), alignof(char *));
}

static inline void *fanotify_fh_buf(struct fanotify_fh *fh)
{
	return fanotify_fh_has_ext_buf(fh) ? (void *)*fanotify_fh_ext_buf_ptr(fh) : (void *)fanotify_fh_inline(fh);
}

/* The variable part of a name event: the lengths (a handle's counts its
 * 4-byte header; 0 means absent), then the directory handle, the second
 * directory's, the object's, the name and the second name (each name
 * ends with a zero). */
struct fanotify_info {
	u8 dir_fh_totlen;
	u8 dir2_fh_totlen;
	u8 file_fh_totlen;
	u8 name_len;
	u8 name2_len;
	u8 pad[3];
	unsigned char buf[];
};

static inline unsigned int fanotify_info_dir_fh_len(const struct fanotify_info *info)
{
	return info->dir_fh_totlen ? info->dir_fh_totlen - FANOTIFY_FH_HDR_LEN : 0;
}

static inline unsigned int fanotify_info_dir2_fh_len(const struct fanotify_info *info)
{
	return info->dir2_fh_totlen ? info->dir2_fh_totlen - FANOTIFY_FH_HDR_LEN : 0;
}

static inline unsigned int fanotify_info_file_fh_len(const struct fanotify_info *info)
{
	return info->file_fh_totlen ? info->file_fh_totlen - FANOTIFY_FH_HDR_LEN : 0;
}

static inline struct fanotify_fh *fanotify_info_dir_fh(struct fanotify_info *info)
{
	return (struct fanotify_fh *)info->buf;
}

static inline struct fanotify_fh *fanotify_info_dir2_fh(struct fanotify_info *info)
{
	return (struct fanotify_fh *)(info->buf + info->dir_fh_totlen);
}

static inline struct fanotify_fh *fanotify_info_file_fh(struct fanotify_info *info)
{
	return (struct fanotify_fh *)(info->buf + info->dir_fh_totlen + info->dir2_fh_totlen);
}

static inline char *fanotify_info_name(struct fanotify_info *info)
{
	return (char *)info->buf + info->dir_fh_totlen + info->dir2_fh_totlen + info->file_fh_totlen;
}

static inline char *fanotify_info_name2(struct fanotify_info *info)
{
	return fanotify_info_name(info) + (info->name_len ? info->name_len + 1 : 0);
}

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

struct fanotify_fid_event {
	struct fanotify_event fae;
	kernel_fsid_t fsid;
	struct {
		struct fanotify_fh object_fh;
		/* Room for a short handle or the pointer to a long one. */
		unsigned char _inline_fh_buf[FANOTIFY_INLINE_FH_LEN];
	};
};

struct fanotify_name_event {
	struct fanotify_event fae;
	kernel_fsid_t fsid;
	struct fanotify_info info;
};

struct fanotify_error_event {
	struct fanotify_event fae;
	s32 error;
	u32 err_count;
	kernel_fsid_t fsid;
	struct {
		struct fanotify_fh object_fh;
		unsigned char _inline_fh_buf[FANOTIFY_MAX_FH_LEN];
	};
};

/* Error events come from the group's own pool of this many, so that an
 * error is heard even when memory is short. */
constexpr int FANOTIFY_DEFAULT_FEE_POOL_SIZE = 32;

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

static inline struct fanotify_fid_event *FANOTIFY_FE(struct fanotify_event *event)
{
	return container_of(event, struct fanotify_fid_event, fae);
}

static inline struct fanotify_name_event *FANOTIFY_NE(struct fanotify_event *event)
{
	return container_of(event, struct fanotify_name_event, fae);
}

static inline struct fanotify_error_event *FANOTIFY_EE(struct fanotify_event *event)
{
	return container_of(event, struct fanotify_error_event, fae);
}

static inline bool fanotify_is_perm_event(u32 mask) { return mask & FANOTIFY_PERM_EVENTS; }

/* Permission and overflow events are never merged, so never indexed. */
static inline bool fanotify_is_hashed_event(const struct fanotify_event *event)
{
	return event->type != FANOTIFY_EVENT_TYPE_PATH_PERM && event->type != FANOTIFY_EVENT_TYPE_OVERFLOW;
}

static inline const kernel_fsid_t *fanotify_event_fsid(struct fanotify_event *event)
{
	switch (event->type) {
	case FANOTIFY_EVENT_TYPE_FID:
		return &FANOTIFY_FE(event)->fsid;
	case FANOTIFY_EVENT_TYPE_FID_NAME:
		return &FANOTIFY_NE(event)->fsid;
	case FANOTIFY_EVENT_TYPE_FS_ERROR:
		return &FANOTIFY_EE(event)->fsid;
	default:
		return nullptr;
	}
}

/* The handle of the object itself, if the event records one. */
static inline struct fanotify_fh *fanotify_event_object_fh(struct fanotify_event *event)
{
	switch (event->type) {
	case FANOTIFY_EVENT_TYPE_FID:
		return &FANOTIFY_FE(event)->object_fh;
	case FANOTIFY_EVENT_TYPE_FID_NAME:
		return fanotify_info_file_fh(&FANOTIFY_NE(event)->info);
	case FANOTIFY_EVENT_TYPE_FS_ERROR:
		return &FANOTIFY_EE(event)->object_fh;
	default:
		return nullptr;
	}
}

static inline struct fanotify_info *fanotify_event_info(struct fanotify_event *event)
{
	return event->type == FANOTIFY_EVENT_TYPE_FID_NAME ? &FANOTIFY_NE(event)->info : nullptr;
}

static inline unsigned int fanotify_event_object_fh_len(struct fanotify_event *event)
{
	struct fanotify_info *info = fanotify_event_info(event);
	struct fanotify_fh *fh = fanotify_event_object_fh(event);

	if (info)
		return info->file_fh_totlen ? fh->len : 0;
	return fh ? fh->len : 0;
}

/* Whether the event carries an object handle (an invalid one counts:
 * it is reported as such). */
static inline bool fanotify_event_has_object_fh(struct fanotify_event *event)
{
	struct fanotify_info *info = fanotify_event_info(event);
	struct fanotify_fh *fh = fanotify_event_object_fh(event);

	if (info)
		return info->file_fh_totlen != 0;
	return fh && fh->type != 0;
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

/* Which identifiers the group reports; 0 for a group of descriptors. */
static inline unsigned int fanotify_fid_mode(const struct fsnotify_group *group)
{
	return (unsigned int)group->fanotify_data.flags & FANOTIFY_FID_BITS;
}

extern "C" {
extern struct kmem_cache *fanotify_mark_cache;
extern struct kmem_cache *fanotify_path_event_cachep;
extern struct kmem_cache *fanotify_perm_event_cachep;
extern struct kmem_cache *fanotify_fid_event_cachep;
extern const struct fsnotify_ops fanotify_fsnotify_ops;
extern const struct file_operations fanotify_fops;

int fanotify_handle_event(struct fsnotify_group *group, u32 mask, const void *data, int data_type,
			  struct inode *dir, const struct qstr *file_name, u32 cookie,
			  struct fsnotify_iter_info *iter_info);
int fanotify_merge(struct fsnotify_group *group, struct fsnotify_event *event);
unsigned int fanotify_encode_fh(struct fanotify_fh *fh, struct inode *inode, unsigned int fh_len, unsigned int *hash,
				gfp_t gfp);
bool fanotify_fh_equal(struct fanotify_fh *fh1, struct fanotify_fh *fh2);
void fanotify_insert_event(struct fsnotify_group *group, struct fsnotify_event *event);
void fanotify_free_event(struct fsnotify_group *group, struct fsnotify_event *fsn_event);
void fanotify_free_mark(struct fsnotify_mark *fsn_mark);
void fanotify_freeing_mark(struct fsnotify_mark *mark, struct fsnotify_group *group);
void fanotify_free_group_priv(struct fsnotify_group *group);
void fanotify_show_fdinfo(struct seq_file *m, struct file *f);
}
