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
/* Device nodes may be opened through this path's mount. */
bool may_open_dev(const struct path *path);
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

/* Name-space operations on dentries the caller has looked up, with the
 * parent's i_rwsem held exclusively (both parents, through lock_rename,
 * for a rename) and write access to the mount. */

/* Flags of a rename; the C library's values, which host programs may
 * have defined already. */
#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0) /* fail if the target exists */
#define RENAME_EXCHANGE (1 << 1)  /* swap source and target */
#define RENAME_WHITEOUT (1 << 2)  /* leave a whiteout at the source */
#endif

struct renamedata {
	struct mnt_idmap *old_mnt_idmap;
	struct inode *old_dir;
	struct dentry *old_dentry;
	struct mnt_idmap *new_mnt_idmap;
	struct inode *new_dir;
	struct dentry *new_dentry;
	/* Out: an inode whose delegation must be broken before a retry. */
	struct inode **delegated_inode;
	unsigned int flags;
};

extern "C" {
int vfs_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, bool want_excl);
int vfs_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode);
int vfs_mknod(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev);
int vfs_symlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, const char *oldname);
int vfs_mkobj(struct dentry *dentry, umode_t mode, int (*f)(struct dentry *, umode_t, void *), void *arg);
int vfs_link(struct dentry *old_dentry, struct mnt_idmap *idmap, struct inode *dir, struct dentry *new_dentry,
	     struct inode **delegated_inode);
int vfs_unlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, struct inode **delegated_inode);
int vfs_rmdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry);
int vfs_rename(struct renamedata *rd);
int may_linkat(struct mnt_idmap *idmap, const struct path *link);
bool __check_sticky(struct mnt_idmap *idmap, struct inode *dir, struct inode *inode);

/* The two parents of a rename: NULL, the child of one that is an
 * ancestor of the other, or ERR_PTR(-EXDEV) with nothing locked. */
struct dentry *lock_rename(struct dentry *p1, struct dentry *p2);
struct dentry *lock_rename_child(struct dentry *c1, struct dentry *p2);
void unlock_rename(struct dentry *p1, struct dentry *p2);

/* The protected-link settings under "fs". */
struct ctl_table;
extern const struct ctl_table namei_sysctls[];
extern int sysctl_protected_hardlinks;
extern int sysctl_protected_fifos;
extern int sysctl_protected_regular;

/* Name-changing calls; each consumes the names it is given. */
int do_mknodat(int dfd, struct filename *name, umode_t mode, unsigned int dev);
int do_mkdirat(int dfd, struct filename *name, umode_t mode);
int do_rmdir(int dfd, struct filename *name);
int do_unlinkat(int dfd, struct filename *name);
int do_symlinkat(struct filename *from, int newdfd, struct filename *to);
int do_linkat(int olddfd, struct filename *old, int newdfd, struct filename *new_name, int flags);
int do_renameat2(int olddfd, struct filename *from, int newdfd, struct filename *to, unsigned int flags);
}

/* System-call entries of the name-changing calls, 64-bit and 32-bit. */
struct pt_regs;
#define NAME_CALL_ENTRIES(name)                                  \
	long __x64_sys_##name(const struct pt_regs *regs); \
	long __ia32_sys_##name(const struct pt_regs *regs);
extern "C" {
NAME_CALL_ENTRIES(mknodat)
NAME_CALL_ENTRIES(mknod)
NAME_CALL_ENTRIES(mkdirat)
NAME_CALL_ENTRIES(mkdir)
NAME_CALL_ENTRIES(rmdir)
NAME_CALL_ENTRIES(unlinkat)
NAME_CALL_ENTRIES(unlink)
NAME_CALL_ENTRIES(symlinkat)
NAME_CALL_ENTRIES(symlink)
NAME_CALL_ENTRIES(linkat)
NAME_CALL_ENTRIES(link)
NAME_CALL_ENTRIES(renameat2)
NAME_CALL_ENTRIES(renameat)
NAME_CALL_ENTRIES(rename)
}
#undef NAME_CALL_ENTRIES
