/* sysfs symbolic links between kobject directories. A link in a
 * namespace-tagged directory carries the tag of its target, so each
 * namespace may have its own link of one name. */
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/kobject.h>

#include "sysfs.h"

/* The directory of target, referenced; NULL once it left sysfs. */
static struct kernfs_node *sysfs_get_target_sd(struct kobject *target)
{
	// Reading sd and taking the reference must be one step under the lock; otherwise sd could be
	// cleared and the node released in between.
	spin_lock(&sysfs_symlink_target_lock);
	struct kernfs_node *kn = target->sd;
	kernfs_get(kn);
	spin_unlock(&sysfs_symlink_target_lock);
	return kn;
}

/* The namespace tag of target's directory, or none. */
static const void *sysfs_target_ns(struct kobject *target)
{
	// The lock covers both the test of sd and the read through it, so sd cannot be cleared between
	// the two.
	const void *ns = nullptr;
	spin_lock(&sysfs_symlink_target_lock);
	if (target->sd)
		ns = target->sd->ns;
	spin_unlock(&sysfs_symlink_target_lock);
	return ns;
}

// Creates the link and turns the resulting node into 0 or an error code. The target's directory is
// held only for the duration of the call. With warn set a duplicate name is also logged; the
// -EEXIST is returned either way.
int sysfs_do_create_link_sd(struct kernfs_node *parent, struct kobject *target_kobj, const char *name,
			    bool warn)
{
	if (WARN_ON(!name || !parent))
		return -EINVAL;

	struct kernfs_node *target = sysfs_get_target_sd(target_kobj);
	if (!target)
		return -ENOENT;

	struct kernfs_node *kn = kernfs_create_link(parent, name, target);
	kernfs_put(target);
	if (!IS_ERR(kn))
		return 0;
	if (warn && PTR_ERR(kn) == -EEXIST)
		sysfs_warn_dup(parent, name);
	return (int)PTR_ERR(kn);
}

int sysfs_create_link_sd(struct kernfs_node *kn, struct kobject *target, const char *name)
{
	return sysfs_do_create_link_sd(kn, target, name, true);
}

// A null kobj stands for the top of sysfs. A kobject without a directory gives -EFAULT, unlike a
// target without one, which gives -ENOENT.
static int sysfs_do_create_link(struct kobject *kobj, struct kobject *target, const char *name, bool warn)
{
	struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
	if (!parent)
		return -EFAULT;
	return sysfs_do_create_link_sd(parent, target, name, warn);
}

int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name)
{
	return sysfs_do_create_link(kobj, target, name, true);
}

int sysfs_create_link_nowarn(struct kobject *kobj, struct kobject *target, const char *name)
{
	return sysfs_do_create_link(kobj, target, name, false);
}

// Removes a link whose directory may be namespace-tagged, where the name alone does not identify
// it. The tag is read from targ, so call this while targ still has its directory; afterwards the
// tag reads as none.
void sysfs_delete_link(struct kobject *kobj, struct kobject *targ, const char *name)
{
	const void *ns = nullptr;
	if (kernfs_ns_enabled(kobj->sd))
		ns = sysfs_target_ns(targ);
	kernfs_remove_by_name_ns(kobj->sd, name, ns);
}

// Removes by name without a tag, so links in tagged directories need sysfs_delete_link. A null
// kobj means the top of sysfs.
void sysfs_remove_link(struct kobject *kobj, const char *name)
{
	struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
	kernfs_remove_by_name(parent, name);
}

// Finds the link by its old name and the target's present tag, then gives it new_name and new_ns
// within the same directory.
int sysfs_rename_link_ns(struct kobject *kobj, struct kobject *targ, const char *old_name, const char *new_name,
			 const void *new_ns)
{
	struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
	const void *old_ns = targ->sd ? targ->sd->ns : nullptr;

	struct kernfs_node *kn = kernfs_find_and_get_ns(parent, old_name, old_ns);
	if (!kn)
		return -ENOENT;

	int result = -EINVAL;
	// The type is tested first because the symlink member has meaning only for a link. Anything
	// that is not a link to targ keeps the -EINVAL set above.
	if (kernfs_type(kn) == KERNFS_LINK && kn->symlink.target_kn->priv == targ)
		result = kernfs_rename_ns(kn, parent, new_name, new_ns);
	kernfs_put(kn);
	return result;
}

// Puts the link in the directory of a named group, which must already exist. The lookup reference
// holds that directory until the link is made.
int sysfs_add_link_to_group(struct kobject *kobj, const char *group_name, struct kobject *target,
			    const char *link_name)
{
	struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, group_name);
	if (!parent)
		return -ENOENT;
	int error = sysfs_create_link_sd(parent, target, link_name);
	kernfs_put(parent);
	return error;
}

// A group directory that is already gone is passed over silently.
void sysfs_remove_link_from_group(struct kobject *kobj, const char *group_name, const char *link_name)
{
	struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, group_name);
	if (parent) {
		kernfs_remove_by_name(parent, link_name);
		kernfs_put(parent);
	}
}

// Links to an entry inside the target's directory, such as a file or group, and not to the
// directory itself. Without symlink_name the link takes the entry's own name.
int compat_only_sysfs_link_entry_to_kobj(struct kobject *kobj, struct kobject *target_kobj,
					 const char *target_name, const char *symlink_name)
{
	struct kernfs_node *target = sysfs_get_target_sd(target_kobj);
	if (!target)
		return -ENOENT;

	struct kernfs_node *entry = kernfs_find_and_get(target, target_name);
	// The entry now has its own reference, so the directory is no longer needed.
	kernfs_put(target);
	if (!entry)
		return -ENOENT;

	if (!symlink_name)
		symlink_name = target_name;

	struct kernfs_node *link = kernfs_create_link(kobj->sd, symlink_name, entry);
	// No IS_ERR test is needed here: the value of a valid pointer cannot equal -EEXIST.
	if (PTR_ERR(link) == -EEXIST)
		sysfs_warn_dup(kobj->sd, symlink_name);
	kernfs_put(entry);
	return PTR_ERR_OR_ZERO(link);
}

// Changes the owner of the link node itself and leaves the target alone.
int sysfs_link_change_owner(struct kobject *kobj, struct kobject *targ, const char *name, kuid_t kuid,
			    kgid_t kgid)
{
	// This check must precede the lookup, which reads the tag through targ->sd.
	if (!name || !kobj->state_in_sysfs || !targ->state_in_sysfs)
		return -EINVAL;

	struct kernfs_node *kn = kernfs_find_and_get_ns(kobj->sd, name, targ->sd->ns);
	if (!kn)
		return -ENOENT;

	int error = -EINVAL;
	if (kernfs_type(kn) == KERNFS_LINK && kn->symlink.target_kn->priv == targ)
		error = sysfs_internal_change_owner(kn, kuid, kgid);
	kernfs_put(kn);
	return error;
}
