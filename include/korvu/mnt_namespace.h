/* Mount namespaces as the task code sees them. */
#pragma once

#include <korvu/types.h>

struct ctl_table;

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
}
