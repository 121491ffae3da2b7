/* Resolving path names: lookup flags, the whole-path and one-component
 * lookups, mount crossing, and the permission checks every step makes. */
#pragma once

#include <korvu/path.h>
#include <korvu/types.h>
#include <uapi/korvu/fcntl.h>

struct dentry;
struct filename;
struct inode;
struct mnt_idmap;
struct qstr;
struct vfsmount;

/* Lookup flags; file systems see them in d_revalidate and lookup. */
#define LOOKUP_FOLLOW 0x0001	       /* follow a trailing symlink */
#define LOOKUP_DIRECTORY 0x0002	       /* the result must be a directory */
#define LOOKUP_AUTOMOUNT 0x0004	       /* trigger automounts even for stat */
#define LOOKUP_PARENT 0x0010	       /* walking the components before the last */
#define LOOKUP_REVAL 0x0020	       /* trust no cache */
#define LOOKUP_RCU 0x0040	       /* lock-free mode */
#define LOOKUP_MOUNTPOINT 0x0080       /* cross mounts on the result */
#define LOOKUP_OPEN 0x0100	       /* the last component is being opened */
#define LOOKUP_CREATE 0x0200	       /* ... created */
#define LOOKUP_EXCL 0x0400	       /* ... created exclusively */
#define LOOKUP_RENAME_TARGET 0x0800    /* ... is a rename destination */
#define LOOKUP_EMPTY 0x4000	       /* an empty name is accepted */
#define LOOKUP_DOWN 0x8000	       /* first cross mounts on the start */
#define LOOKUP_NO_SYMLINKS 0x010000    /* follow no symlink at all */
#define LOOKUP_NO_MAGICLINKS 0x020000  /* no jump through a magic link */
#define LOOKUP_NO_XDEV 0x040000	       /* no mount crossing */
#define LOOKUP_BENEATH 0x080000	       /* never leave the start */
#define LOOKUP_IN_ROOT 0x100000	       /* the start is the root */
#define LOOKUP_CACHED 0x200000	       /* dentry cache only */
#define LOOKUP_LINKAT_EMPTY 0x400000   /* empty link source: opener must match */
#define LOOKUP_IS_SCOPED (LOOKUP_BENEATH | LOOKUP_IN_ROOT)

/* Types of the last component. */
enum { LAST_NORM, LAST_ROOT, LAST_DOT, LAST_DOTDOT };

/* Permission masks. Only the low three bits select mode bits. */
#define MAY_EXEC 0x00000001
#define MAY_WRITE 0x00000002
#define MAY_READ 0x00000004
#define MAY_APPEND 0x00000008
#define MAY_ACCESS 0x00000010
#define MAY_OPEN 0x00000020
#define MAY_CHDIR 0x00000040
#define MAY_NOT_BLOCK 0x00000080 /* in RCU mode: answer -ECHILD rather than sleep */

/* Symlinks followed per walk, automount triggers included. */
#define MAXSYMLINKS 40

extern "C" {
/* Whole paths: 0 with path referenced, or a negative error. */
int filename_lookup(int dfd, struct filename *name, unsigned int flags, struct path *path,
		    const struct path *root);
int kern_path(const char *name, unsigned int flags, struct path *path);
int user_path_at(int dfd, const char *name, unsigned int flags, struct path *path);
int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name, unsigned int flags,
		    struct path *path);

/* Parents: the last component is left to the caller. */
int vfs_path_parent_lookup(struct filename *filename, unsigned int flags, struct path *parent,
			   struct qstr *last, int *type, const struct path *root);
struct dentry *kern_path_parent(const char *name, struct path *path);
struct dentry *kern_path_locked(const char *name, struct path *path);
struct dentry *user_path_locked_at(int dfd, const char *name, struct path *path);

/* One component under a directory. */
struct dentry *lookup_one_len(const char *name, struct dentry *base, int len);
struct dentry *lookup_one(struct mnt_idmap *idmap, const char *name, struct dentry *base, int len);
struct dentry *try_lookup_one_len(const char *name, struct dentry *base, int len);
struct dentry *lookup_one_unlocked(struct mnt_idmap *idmap, const char *name, struct dentry *base,
				  int len);
struct dentry *lookup_one_len_unlocked(const char *name, struct dentry *base, int len);
struct dentry *lookup_one_positive_unlocked(struct mnt_idmap *idmap, const char *name,
					   struct dentry *base, int len);
struct dentry *lookup_positive_unlocked(const char *name, struct dentry *base, int len);
struct dentry *lookup_one_qstr_excl(const struct qstr *name, struct dentry *base, unsigned int flags);

/* Creation: a negative dentry with its parent locked, or an error. */
struct dentry *filename_create(int dfd, struct filename *name, struct path *path,
			       unsigned int lookup_flags);
struct dentry *kern_path_create(int dfd, const char *pathname, struct path *path,
				unsigned int lookup_flags);
struct dentry *user_path_create(int dfd, const char *pathname, struct path *path,
				unsigned int lookup_flags);
void done_path_create(struct path *path, struct dentry *dentry);

int path_pts(struct path *path);

/* Mount crossing, for callers that hold a path. */
int follow_up(struct path *path);
int follow_down(struct path *path, unsigned int flags);
int follow_down_one(struct path *path);
/* Moves the task's innermost walk to path, taking over its references. */
int nd_jump_link(const struct path *path);

/* Permissions. */
int inode_permission(struct mnt_idmap *idmap, struct inode *inode, int mask);
int generic_permission(struct mnt_idmap *idmap, struct inode *inode, int mask);
}
