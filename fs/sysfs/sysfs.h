/* sysfs internals shared by the files of fs/sysfs. */
#pragma once

#include <korvu/kernfs.h>
#include <korvu/spinlock.h>
#include <korvu/sysfs.h>

extern "C" {
extern struct kernfs_root *sysfs_root;
/* Orders the clearing of a kobject's sd against link code reading it. */
extern spinlock_t sysfs_symlink_target_lock;

int sysfs_do_create_link_sd(struct kernfs_node *parent, struct kobject *target_kobj, const char *name,
			    bool warn);
}

extern "C" {
/* Sets owner and group of one node. */
int sysfs_internal_change_owner(struct kernfs_node *kn, kuid_t kuid, kgid_t kgid);
}
