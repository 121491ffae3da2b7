/* Mount namespaces as the task code sees them. */
#pragma once

#include <korvu/types.h>

struct ctl_table;
struct file;
struct file_operations;
struct inode;
struct poll_table_struct;
struct seq_file;
struct vfsmount;

struct fs_struct;
struct mnt_namespace;
struct ns_common;
struct user_namespace;

extern "C" {

struct mnt_namespace *copy_mnt_ns(u64 flags, struct mnt_namespace *ns, struct user_namespace *user_ns,
				  struct fs_struct *new_fs);
void put_mnt_ns(struct mnt_namespace *ns);
struct ns_common *from_mnt_ns(struct mnt_namespace *mnt);

extern const struct proc_ns_operations mntns_operations;
extern unsigned int sysctl_mount_max;
/* The "mount-max" sysctl under "fs". */
extern const struct ctl_table fs_namespace_sysctls[];

/* The mount tables of each process directory in /proc. */
extern const struct file_operations proc_mounts_operations;
extern const struct file_operations proc_mountinfo_operations;
extern const struct file_operations proc_mountstats_operations;
int mounts_open(struct inode *inode, struct file *file);
int mountinfo_open(struct inode *inode, struct file *file);
int mountstats_open(struct inode *inode, struct file *file);
int mounts_open_common(struct inode *inode, struct file *file, int (*show)(struct seq_file *, struct vfsmount *));
unsigned int mounts_poll(struct file *file, struct poll_table_struct *wait);
int mounts_release(struct inode *inode, struct file *file);
}
