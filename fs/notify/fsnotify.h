/* What the notification core's files share among themselves. */
#pragma once

#include <korvu/fs.h>
#include <korvu/fsnotify_backend.h>

struct kmem_cache;
struct seq_file;

extern "C" {
/* Connectors come from here. */
extern struct kmem_cache *fsnotify_mark_connector_cachep;
}

/* The events a directory wants from its children, or 0. */
static inline u32 fsnotify_inode_watches_children(const struct inode *inode)
{
	u32 mask = READ_ONCE(inode->i_fsnotify_mask);

	if (!(mask & FSN_EVENT_ON_CHILD))
		return 0;
	return mask & FS_EVENTS_POSS_ON_CHILD;
}

extern "C" {
/* Prints the inode's file handle for an fdinfo line, when it has one. */
void show_mark_fhandle(struct seq_file *m, struct inode *inode);
}
