/* What the inotify files share: the watch and the queued event. */
#pragma once

#include <korvu/fsnotify_backend.h>

struct file_operations;
struct kmem_cache;

/* A watch: an inode mark with its watch descriptor (-1 once it is being
 * removed). */
struct inotify_inode_mark {
	struct fsnotify_mark fsn_mark;
	int wd;
};

struct inotify_event_info {
	struct fsnotify_event fse;
	u32 mask;
	int wd;
	u32 sync_cookie;
	int name_len; /* without the terminating zero */
	char name[];
};

static inline struct inotify_event_info *INOTIFY_E(struct fsnotify_event *fse)
{
	return container_of(fse, struct inotify_event_info, fse);
}

extern "C" {
extern struct kmem_cache *inotify_inode_mark_cachep;
extern const struct fsnotify_ops inotify_fsnotify_ops;
extern const struct file_operations inotify_fops;

int inotify_handle_inode_event(struct fsnotify_mark *inode_mark, u32 mask, struct inode *inode,
			       struct inode *dir, const struct qstr *name, u32 cookie);
/* Queues the ignored record, takes the watch out of the map and gives
 * back its charge. */
void inotify_ignored_and_remove_idr(struct fsnotify_mark *fsn_mark, struct fsnotify_group *group);
void inotify_show_fdinfo(struct seq_file *m, struct file *f);
}

/* Event bits and flags the add-watch call takes. */
constexpr u32 ALL_INOTIFY_BITS = 0xf700efffu;
/* Bits a record reports. */
constexpr u32 INOTIFY_REPORTED_BITS = 0x4000efffu;
