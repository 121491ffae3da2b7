/* sysfs directories: one per kobject in sysfs, named after it, with the
 * kobject in the node's priv; permanently empty mount points; and the
 * warning for duplicate names. */
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/kobject.h>
#include <korvu/printk.h>
#include <korvu/slab.h>

#include "sysfs.h"

// Ties kobjects to their kernfs directory nodes through kobj->sd. Creation sets that pointer once
// the node exists, renames and moves work through it, and removal clears it under this lock before
// the node is taken out. Mount points are addressed by parent and name instead and leave no
// pointer in a kobject.
DEFINE_SPINLOCK(sysfs_symlink_target_lock);

void sysfs_warn_dup(struct kernfs_node *parent, const char *name)
{
	char *buf = (char *)kzalloc(PATH_MAX, GFP_KERNEL);
	if (buf)
		kernfs_path_from_node(parent, nullptr, buf, PATH_MAX);

	pr_warn("sysfs: cannot create duplicate filename '%s/%s'\n", buf ? buf : "(null)", name);
	dump_stack();
	kfree(buf);
}

int sysfs_create_dir_ns(struct kobject *kobj, const void *ns)
{
	if (WARN_ON(!kobj))
		return -EINVAL;

	// A kobject without a parent goes under the sysfs root, but a parent whose own sd is null
	// gives -ENOENT instead of falling back to the root.
	struct kernfs_node *parent = kobj->parent ? kobj->parent->sd : sysfs_root_kn;
	if (!parent)
		return -ENOENT;

	kuid_t uid;
	kgid_t gid;
	kobject_get_ownership(kobj, &uid, &gid);

	struct kernfs_node *kn = kernfs_create_dir_ns(parent, kobject_name(kobj), 0755, uid, gid, kobj, ns);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_warn_dup(parent, kobject_name(kobj));
		return (int)PTR_ERR(kn);
	}
	kobj->sd = kn;
	return 0;
}

void sysfs_remove_dir(struct kobject *kobj)
{
	struct kernfs_node *kn = kobj->sd;

	/* Link code reads sd under this lock to point a link at the
	 * object. */
	spin_lock(&sysfs_symlink_target_lock);
	// Cleared before the node is removed, so that link code taking the lock afterwards finds null
	// and not a node on its way out.
	kobj->sd = nullptr;
	spin_unlock(&sysfs_symlink_target_lock);

	if (kn) {
		WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
		kernfs_remove(kn);
	}
}

int sysfs_rename_dir_ns(struct kobject *kobj, const char *new_name, const void *new_ns)
{
	struct kernfs_node *parent = kernfs_get_parent(kobj->sd);
	int ret = kernfs_rename_ns(kobj->sd, parent, new_name, new_ns);
	kernfs_put(parent);
	return ret;
}

int sysfs_move_dir_ns(struct kobject *kobj, struct kobject *new_parent_kobj, const void *new_ns)
{
	struct kernfs_node *kn = kobj->sd;
	// Unlike creation, a new parent without a directory falls back to the sysfs root here.
	struct kernfs_node *new_parent =
		new_parent_kobj && new_parent_kobj->sd ? new_parent_kobj->sd : sysfs_root_kn;
	return kernfs_rename_ns(kn, new_parent, kn->name, new_ns);
}

int sysfs_create_mount_point(struct kobject *parent_kobj, const char *name)
{
	struct kernfs_node *parent = parent_kobj->sd;
	struct kernfs_node *kn = kernfs_create_empty_dir(parent, name);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_warn_dup(parent, name);
		return (int)PTR_ERR(kn);
	}
	return 0;
}

void sysfs_remove_mount_point(struct kobject *parent_kobj, const char *name)
{
	kernfs_remove_by_name_ns(parent_kobj->sd, name, nullptr);
}
