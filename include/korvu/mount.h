/* Mounts as the rest of the kernel sees them: the public part of a mount
 * record, its flags, references and the kernel's own internal mounts. */
#pragma once

#include <korvu/types.h>

struct dentry;
struct list_head;
struct file;
struct file_system_type;
struct fs_context;
struct mnt_idmap;
struct path;
struct pt_regs;
struct super_block;

#define MNT_NOSUID 0x1
#define MNT_NODEV 0x2
#define MNT_NOEXEC 0x4
#define MNT_NOATIME 0x8
#define MNT_NODIRATIME 0x10
#define MNT_RELATIME 0x20
#define MNT_READONLY 0x40
#define MNT_NOSYMFOLLOW 0x80

#define MNT_SHRINKABLE 0x100
#define MNT_WRITE_HOLD 0x200

#define MNT_SHARED 0x1000
#define MNT_UNBINDABLE 0x2000

#define MNT_USER_SETTABLE_MASK 0xff
#define MNT_ATIME_MASK (MNT_NOATIME | MNT_NODIRATIME | MNT_RELATIME)

#define MNT_INTERNAL 0x4000

#define MNT_LOCK_ATIME 0x040000
#define MNT_LOCK_NOEXEC 0x080000
#define MNT_LOCK_NOSUID 0x100000
#define MNT_LOCK_NODEV 0x200000
#define MNT_LOCK_READONLY 0x400000
#define MNT_LOCKED 0x800000
#define MNT_DOOMED 0x1000000
#define MNT_SYNC_UMOUNT 0x2000000
#define MNT_MARKED 0x4000000
#define MNT_UMOUNT 0x8000000

/* Flags no caller may hand to a new mount. */
#define MNT_INTERNAL_FLAGS \
	(MNT_SHARED | MNT_WRITE_HOLD | MNT_INTERNAL | MNT_DOOMED | MNT_SYNC_UMOUNT | MNT_MARKED)

/* Unmount flags. */
#define MNT_FORCE 0x00000001
#define MNT_DETACH 0x00000002
#define MNT_EXPIRE 0x00000004
#define UMOUNT_NOFOLLOW 0x00000008

/* Flags of the mount call. */
#define MS_RDONLY 0x1
#define MS_NOSUID 0x2
#define MS_NODEV 0x4
#define MS_NOEXEC 0x8
#define MS_SYNCHRONOUS 0x10
#define MS_REMOUNT 0x20
#define MS_MANDLOCK 0x40
#define MS_DIRSYNC 0x80
#define MS_NOSYMFOLLOW 0x100
#define MS_NOATIME 0x400
#define MS_NODIRATIME 0x800
#define MS_BIND 0x1000
#define MS_MOVE 0x2000
#define MS_REC 0x4000
#define MS_SILENT 0x8000
#define MS_POSIXACL 0x10000
#define MS_UNBINDABLE 0x20000
#define MS_PRIVATE 0x40000
#define MS_SLAVE 0x80000
#define MS_SHARED 0x100000
#define MS_RELATIME 0x200000
#define MS_I_VERSION 0x800000
#define MS_STRICTATIME 0x1000000
#define MS_LAZYTIME 0x2000000
#define MS_NOUSER 0x80000000UL
#define MS_MGC_VAL 0xC0ED0000UL
#define MS_MGC_MSK 0xffff0000UL
/* The superblock flags a mount call passes on, and those a remount may
 * change. */
#define MS_SB_FLAGS_MASK 0x28180D1UL
#define MS_RMT_MASK 0x2800051UL

/* A kernel-internal mount, released synchronously. */
#define SB_KERNMOUNT 0x400000UL

struct vfsmount {
	struct dentry *mnt_root;    /* root of the mounted subtree; counted */
	struct super_block *mnt_sb; /* holds an active reference */
	int mnt_flags;
	struct mnt_idmap *mnt_idmap; /* counted */
};

static inline struct mnt_idmap *mnt_idmap(const struct vfsmount *mnt) { return mnt->mnt_idmap; }

extern "C" {
struct vfsmount *mntget(struct vfsmount *mnt);
void mntput(struct vfsmount *mnt);
bool __mnt_is_readonly(struct vfsmount *mnt);
bool mnt_may_suid(struct vfsmount *mnt);
bool path_is_mountpoint(const struct path *path);

int mnt_get_write_access(struct vfsmount *mnt);
void mnt_put_write_access(struct vfsmount *mnt);
int mnt_want_write(struct vfsmount *mnt);
void mnt_drop_write(struct vfsmount *mnt);
int mnt_get_write_access_file(struct file *file);
void mnt_put_write_access_file(struct file *file);
int mnt_want_write_file(struct file *file);
void mnt_drop_write_file(struct file *file);
int sb_prepare_remount_readonly(struct super_block *sb);
void mnt_warn_timestamp_expiry(const struct path *mountpoint, struct vfsmount *mnt);

struct vfsmount *vfs_create_mount(struct fs_context *fc);
struct vfsmount *fc_mount(struct fs_context *fc);
struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name,
				void *data);
struct vfsmount *vfs_submount(const struct dentry *mountpoint, struct file_system_type *type,
			      const char *name, void *data);
struct vfsmount *kern_mount(struct file_system_type *type);
void kern_unmount(struct vfsmount *mnt);
void kern_unmount_array(struct vfsmount *mnt[], unsigned int num);
void mnt_make_shortterm(struct vfsmount *mnt);
struct vfsmount *mnt_clone_internal(const struct path *path);
struct vfsmount *clone_private_mount(const struct path *path);
struct dentry *mount_subtree(struct vfsmount *mnt, const char *name);

struct vfsmount *lookup_mnt(const struct path *path);
bool path_is_under(const struct path *path1, const struct path *path2);
bool our_mnt(struct vfsmount *mnt);
bool current_chrooted(void);

struct vfsmount *collect_mounts(const struct path *path);
void drop_collected_mounts(struct vfsmount *mnt);
int iterate_mounts(int (*f)(struct vfsmount *, void *), void *arg, struct vfsmount *root);

void mnt_init(void);
}

/* The mount, unmount and root-exchange calls. */
extern "C" {
/* Mounts on an already resolved path; kernel strings, data is one page. */
int path_mount(const char *dev_name, struct path *path, const char *type_page, unsigned long flags,
	       void *data_page);
/* As path_mount, resolving dir_name (a user string) first. */
long do_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags,
	      void *data_page);
int ksys_umount(char *name, int flags);
bool mount_too_revealing(const struct super_block *sb, int *new_mnt_flags);

#define MOUNT_CALL_ENTRIES(name)                           \
	long __x64_sys_##name(const struct pt_regs *regs); \
	long __ia32_sys_##name(const struct pt_regs *regs);
MOUNT_CALL_ENTRIES(mount)
MOUNT_CALL_ENTRIES(umount)
MOUNT_CALL_ENTRIES(oldumount)
MOUNT_CALL_ENTRIES(pivot_root)
MOUNT_CALL_ENTRIES(fsopen)
MOUNT_CALL_ENTRIES(fspick)
MOUNT_CALL_ENTRIES(fsconfig)
MOUNT_CALL_ENTRIES(fsmount)
MOUNT_CALL_ENTRIES(open_tree)
MOUNT_CALL_ENTRIES(move_mount)
MOUNT_CALL_ENTRIES(mount_setattr)
#undef MOUNT_CALL_ENTRIES
/* Grafts an automounted tree on path; 0 or an error. */
int finish_automount(struct vfsmount *m, const struct path *path);
/* Expiry of automounted mounts, over a list of the file system's own
 * (linked through the mounts' expiry links). */
void mnt_set_expiry(struct vfsmount *mnt, struct list_head *expiry_list);
void mark_mounts_for_expiry(struct list_head *mounts);
/* 1 when no mount of the tree is used beyond the tree's own references. */
int may_umount_tree(struct vfsmount *m);
/* 1 when the mount is not busy. */
int may_umount(struct vfsmount *mnt);
/* Called when the last reference to a file on a detached tree goes:
 * unmounts the tree unless it was attached meanwhile. */
void dissolve_on_fput(struct vfsmount *mnt);
/* A detached copy of the mount (or its whole subtree) at path, as an
 * O_PATH file that dissolves the copy when closed. */
struct file *open_detached_copy(struct path *path, bool recursive);
/* The one-bit mount attributes as mount flags; the atime field aside. */
unsigned int attr_flags_to_mnt_flags(u64 attr_flags);
}
