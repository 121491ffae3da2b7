/* The trace file system's own inode, and the descriptors of its event
 * directories. */
#pragma once

#include <korvu/fs.h>
#include <korvu/kref.h>
#include <korvu/list.h>
#include <korvu/rcupdate.h>
#include <korvu/tracefs.h>
#include <korvu/uidgid.h>

struct tracefs_inode {
	struct inode vfs_inode;
	struct list_head list; /* in the list of all tracefs inodes */
	unsigned long flags;
	void *private_data; /* owner data (a C++ keyword as its own name) */
};

static inline struct tracefs_inode *get_tracefs(const struct inode *inode)
{
	return container_of(inode, struct tracefs_inode, vfs_inode);
}

/* Remembered attributes: the low 16 bits of mode are the mode, the flags
 * say what a user set. */
enum {
	EVENTFS_SAVE_MODE = 1 << 16,
	EVENTFS_SAVE_UID = 1 << 17,
	EVENTFS_SAVE_GID = 1 << 18,
};
#define EVENTFS_MODE_MASK (EVENTFS_SAVE_MODE - 1)

struct eventfs_attr {
	int mode;
	kuid_t uid;
	kgid_t gid;
};

struct eventfs_inode {
	union {
		struct list_head list; /* in the parent's children */
		struct rcu_head rcu; /* once unlinked */
	};
	struct list_head children;
	const struct eventfs_entry *entries;
	const char *name;
	struct eventfs_attr *entry_attrs;
	void *data;
	struct eventfs_attr attr;
	struct kref kref;
	unsigned int is_freed : 1;
	unsigned int is_events : 1;
	unsigned int nr_entries : 30;
	unsigned int ino;
};

struct eventfs_root_inode {
	struct eventfs_inode ei;
	struct dentry *events_dir;
};

extern "C" {
struct dentry *tracefs_start_creating(const char *name, struct dentry *parent);
struct dentry *tracefs_end_creating(struct dentry *dentry);
struct dentry *tracefs_failed_creating(struct dentry *dentry);
struct inode *tracefs_get_inode(struct super_block *sb);
/* Drops the mount pin an entry took when it was created. */
void tracefs_release_pin(void);

void eventfs_remount(struct tracefs_inode *ti, bool update_uid, bool update_gid);
int eventfs_remount_lock(void);
void eventfs_remount_unlock(int srcu_idx);
void eventfs_d_release(struct dentry *dentry);
/* Applies the root's owner to every inode (update_uid, update_gid: the
 * mount gave that option) and forgets what users set below. */
void tracefs_apply_options(struct super_block *sb, bool update_uid, bool update_gid);
}
