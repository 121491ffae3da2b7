/* sysfs attribute groups: sets of attributes created, updated and removed
 * together, in the kobject's directory or in a named subdirectory, with
 * an optional per-attribute visibility callback. */
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/kobject.h>
#include <korvu/printk.h>

#include "sysfs.h"

/* The modes a group may give its files: never execute, never writable
 * by others; the preallocate flag passes. */
static constexpr umode_t SYSFS_GROUP_MODE_MASK = SYSFS_PREALLOC | 0664;

/* Removes the files of the first nattrs attributes and nbin binary
 * attributes of grp from parent (-1: all). */
static void remove_files(struct kernfs_node *parent, const struct attribute_group *grp, int nattrs = -1,
			 int nbin = -1)
{
	// The loop index only counts up from 0, so a limit of -1 is never met and the loop runs to the
	// null terminator, while a limit of 0 stops before the first entry.
	if (grp->attrs)
		for (int i = 0; grp->attrs[i] && i != nattrs; i++)
			kernfs_remove_by_name(parent, grp->attrs[i]->name);
	if (grp->bin_attrs)
		for (int i = 0; grp->bin_attrs[i] && i != nbin; i++)
			kernfs_remove_by_name(parent, grp->bin_attrs[i]->attr.name);
}

// Clamps a mode to SYSFS_GROUP_MODE_MASK and warns when bits are lost: 0777 has 0113 outside the
// mask, so it is logged and becomes 0664.
static umode_t sysfs_group_mode(umode_t mode, const char *name)
{
	if (mode & ~SYSFS_GROUP_MODE_MASK) {
		pr_warn("Attribute %s: Invalid permissions 0%o\n", name, mode);
		mode &= SYSFS_GROUP_MODE_MASK;
	}
	return mode;
}

// Creates the group's text files, then its binary files, in parent. If one cannot be added, the
// files made so far are removed again and the error is returned. The caller must hold parent for
// the whole call.
static int create_files(struct kernfs_node *parent, struct kobject *kobj, kuid_t uid, kgid_t gid,
			const struct attribute_group *grp, int update)
{
	int error = 0;
	int i = 0;

	if (grp->attrs) {
		for (i = 0; grp->attrs[i]; i++) {
			struct attribute *attr = grp->attrs[i];
			umode_t mode = attr->mode;

			/* Update re-creates: the visibility may have changed. */
			if (update)
				kernfs_remove_by_name(parent, attr->name);
			if (grp->is_visible) {
				// The callback gets the entry's index in the full array, so hidden entries still
				// count. The group flag is stripped because it says nothing about a single file; a
				// result holding only that flag becomes 0 and the file is skipped.
				mode = grp->is_visible(kobj, attr, i) & ~SYSFS_GROUP_INVISIBLE;
				if (!mode)
					continue;
			}
			// Clamped after the callback has run, so a mode chosen by is_visible is held to the
			// same limits as a static one.
			mode = sysfs_group_mode(mode, attr->name);
			error = sysfs_add_file_mode_ns(parent, attr, mode, uid, gid, nullptr);
			if (error)
				break;
		}
		if (error) {
			// On a create, i is the entry that failed: a failure at index 2 removes 0 and 1 and
			// leaves 2, which after -EEXIST is somebody else's file. An update passes -1 because
			// old files past the failing entry may still stand.
			remove_files(parent, grp, update ? -1 : i, 0);
			return error;
		}
	}

	if (grp->bin_attrs) {
		for (i = 0; grp->bin_attrs[i]; i++) {
			const struct bin_attribute *battr = grp->bin_attrs[i];
			umode_t mode = battr->attr.mode;

			if (update)
				kernfs_remove_by_name(parent, battr->attr.name);
			if (grp->is_bin_visible) {
				mode = grp->is_bin_visible(kobj, battr, i) & ~SYSFS_GROUP_INVISIBLE;
				if (!mode)
					continue;
			}
			mode = sysfs_group_mode(mode, battr->attr.name);
			error = sysfs_add_bin_file_mode_ns(parent, battr, mode, uid, gid, nullptr);
			if (error)
				break;
		}
		// A text error has already returned, so an error here comes from the binary loop and the
		// whole text set is present. It goes too, along with the binary files before the failing
		// one.
		if (error)
			remove_files(parent, grp, -1, update ? -1 : i);
	}
	return error;
}

/* The mode the group reports for its first attribute: it alone can hide
 * the whole group. */
static umode_t sysfs_group_first_mode(struct kobject *kobj, const struct attribute_group *grp)
{
	// Index 0 is asked for, the text attribute first; the binary callback is consulted only if
	// there is no text attribute or no is_visible. Without a callback the result is 0, which does
	// not hide the group, since the caller tests only the SYSFS_GROUP_INVISIBLE flag.
	if (grp->attrs && grp->attrs[0] && grp->is_visible)
		return grp->is_visible(kobj, grp->attrs[0], 0);
	if (grp->bin_attrs && grp->bin_attrs[0] && grp->is_bin_visible)
		return grp->is_bin_visible(kobj, grp->bin_attrs[0], 0);
	return 0;
}

// Common path of create and update. A named group gets its own directory, which an update reuses
// if it exists; an unnamed one puts its files straight into the kobject's directory.
static int internal_create_group(struct kobject *kobj, int update, const struct attribute_group *grp)
{
	if (WARN_ON(!kobj || (!update && !kobj->sd)))
		return -EINVAL;
	/* Updates may arrive before the kobject is in sysfs. */
	if (!kobj->sd)
		return -EINVAL;

	// A group without any array counts as success, and no directory is made for it.
	if (!grp->attrs && !grp->bin_attrs) {
		pr_debug("sysfs: (bin_)attrs not set by subsystem for group: %s/%s, skipping\n", kobject_name(kobj),
			 grp->name ? grp->name : "");
		return 0;
	}

	kuid_t uid;
	kgid_t gid;
	kobject_get_ownership(kobj, &uid, &gid);

	struct kernfs_node *kn;
	if (grp->name) {
		umode_t mode = sysfs_group_first_mode(kobj, grp);
		if (mode & SYSFS_GROUP_INVISIBLE) {
			if (update) {
				// Looked up first so that a group which was not there is passed over quietly. The
				// reference is dropped at once because sysfs_remove_group does its own lookup.
				kn = kernfs_find_and_get(kobj->sd, grp->name);
				if (kn) {
					kernfs_put(kn);
					sysfs_remove_group(kobj, grp);
				}
			}
			return 0;
		}

		kn = nullptr;
		if (update) {
			kn = kernfs_find_and_get(kobj->sd, grp->name);
			if (!kn) {
				pr_debug("attr grp %s/%s not created yet\n", kobject_name(kobj), grp->name);
				// From here on the call is a plain create: the directory is made below,
				// create_files removes nothing beforehand, a failure removes the new directory,
				// and there is no lookup reference to drop at the end.
				update = 0;
			}
		}
		if (!update) {
			kn = kernfs_create_dir_ns(kobj->sd, grp->name, 0755, uid, gid, kobj,
						  nullptr);
			if (IS_ERR(kn)) {
				if (PTR_ERR(kn) == -EEXIST)
					sysfs_warn_dup(kobj->sd, grp->name);
				return (int)PTR_ERR(kn);
			}
		}
	} else {
		kn = kobj->sd;
	}

	// This reference keeps the node valid while files are added and across kernfs_remove on
	// failure. An updated named directory holds a second one from its lookup, hence the two puts
	// below.
	kernfs_get(kn);
	int error = create_files(kn, kobj, uid, gid, grp, update);
	if (error) {
		/* An updated directory stays, without the group's files. */
		if (grp->name && !update)
			kernfs_remove(kn);
	}
	kernfs_put(kn);

	/* The reference from the lookup of an updated directory. */
	if (grp->name && update)
		kernfs_put(kn);
	return error;
}

int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp)
{
	return internal_create_group(kobj, 0, grp);
}

// Applies the visibility callbacks again by removing and re-creating the files. A named group
// whose directory is missing is created instead.
int sysfs_update_group(struct kobject *kobj, const struct attribute_group *grp)
{
	return internal_create_group(kobj, 1, grp);
}

// Handles a null-terminated list in order; a null list is success. The first failure stops it and
// is returned.
static int internal_create_groups(struct kobject *kobj, int update, const struct attribute_group *const *groups)
{
	if (!groups)
		return 0;

	int error = 0;
	for (int i = 0; groups[i]; i++) {
		error = internal_create_group(kobj, update, groups[i]);
		if (error) {
			// Group i has cleaned up after itself, so the undo starts one before it and runs
			// backwards: a failure at 2 removes 1, then 0. This holds for updates too, so earlier
			// groups do not survive a failed update.
			while (--i >= 0)
				sysfs_remove_group(kobj, groups[i]);
			break;
		}
	}
	return error;
}

int sysfs_create_groups(struct kobject *kobj, const struct attribute_group *const *groups)
{
	return internal_create_groups(kobj, 0, groups);
}

int sysfs_update_groups(struct kobject *kobj, const struct attribute_group *const *groups)
{
	return internal_create_groups(kobj, 1, groups);
}

// Removes the group's files and, for a named group, its directory. A missing directory is only
// logged at debug level.
void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp)
{
	struct kernfs_node *parent = kobj->sd;
	struct kernfs_node *kn;

	if (grp->name) {
		kn = kernfs_find_and_get(parent, grp->name);
		if (!kn) {
			pr_debug("sysfs group '%s' not found for kobject '%s'\n", grp->name, kobject_name(kobj));
			return;
		}
	} else {
		kn = parent;
		// Taken so that the put at the end balances for both kinds of group.
		kernfs_get(kn);
	}

	remove_files(kn, grp);
	if (grp->name)
		kernfs_remove(kn);
	kernfs_put(kn);
}

void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group *const *groups)
{
	if (!groups)
		return;
	for (int i = 0; groups[i]; i++)
		sysfs_remove_group(kobj, groups[i]);
}

// Adds text attributes to a named group that already exists, otherwise -ENOENT. Modes are used as
// they stand, without visibility callback or mask, and binary attributes are ignored. Both name
// and attrs must be set.
int sysfs_merge_group(struct kobject *kobj, const struct attribute_group *grp)
{
	struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, grp->name);
	if (!parent)
		return -ENOENT;

	kuid_t uid;
	kgid_t gid;
	kobject_get_ownership(kobj, &uid, &gid);

	int error = 0;
	int i;
	struct attribute *const *attr;
	for (i = 0, attr = grp->attrs; *attr && !error; i++, attr++)
		error = sysfs_add_file_mode_ns(parent, *attr, (*attr)->mode, uid, gid, nullptr);
	if (error) {
		/* Undo only what this call added. */
		i--;
		while (--i >= 0)
			kernfs_remove_by_name(parent, grp->attrs[i]->name);
	}
	kernfs_put(parent);
	return error;
}

// Counterpart of sysfs_merge_group: takes out only the files listed in grp and leaves the
// directory. A missing directory is not an error.
void sysfs_unmerge_group(struct kobject *kobj, const struct attribute_group *grp)
{
	struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, grp->name);
	if (!parent)
		return;
	for (struct attribute *const *attr = grp->attrs; *attr; ++attr)
		kernfs_remove_by_name(parent, (*attr)->name);
	kernfs_put(parent);
}

// Gives the group's files a new owner, text before binary. A listed file that does not exist ends
// the walk with -ENOENT, and files already changed keep the new owner.
static int sysfs_group_attrs_change_owner(struct kernfs_node *grp_kn, const struct attribute_group *grp,
					  kuid_t kuid, kgid_t kgid)
{
	if (grp->attrs) {
		for (struct attribute *const *attr = grp->attrs; *attr; attr++) {
			struct kernfs_node *kn = kernfs_find_and_get(grp_kn, (*attr)->name);
			if (!kn)
				return -ENOENT;
			int error = sysfs_internal_change_owner(kn, kuid, kgid);
			kernfs_put(kn);
			if (error)
				return error;
		}
	}
	if (grp->bin_attrs) {
		for (const struct bin_attribute *const *battr = grp->bin_attrs; *battr; battr++) {
			struct kernfs_node *kn = kernfs_find_and_get(grp_kn, (*battr)->attr.name);
			if (!kn)
				return -ENOENT;
			int error = sysfs_internal_change_owner(kn, kuid, kgid);
			kernfs_put(kn);
			if (error)
				return error;
		}
	}
	return 0;
}

// Changes the directory first, then the files. For an unnamed group that directory is the
// kobject's own.
int sysfs_group_change_owner(struct kobject *kobj, const struct attribute_group *grp, kuid_t kuid, kgid_t kgid)
{
	if (!kobj->state_in_sysfs)
		return -EINVAL;

	struct kernfs_node *grp_kn;
	if (grp->name) {
		grp_kn = kernfs_find_and_get(kobj->sd, grp->name);
	} else {
		// Referenced by hand to match the lookup in the other branch, so one put serves both.
		kernfs_get(kobj->sd);
		grp_kn = kobj->sd;
	}
	if (!grp_kn)
		return -ENOENT;

	int error = sysfs_internal_change_owner(grp_kn, kuid, kgid);
	if (!error)
		error = sysfs_group_attrs_change_owner(grp_kn, grp, kuid, kgid);
	kernfs_put(grp_kn);
	return error;
}

// Stops at the first failing group without restoring the earlier ones. A null list succeeds, but
// only for a kobject that is in sysfs, as that is checked first.
int sysfs_groups_change_owner(struct kobject *kobj, const struct attribute_group *const *groups, kuid_t kuid,
			      kgid_t kgid)
{
	if (!kobj->state_in_sysfs)
		return -EINVAL;
	if (!groups)
		return 0;

	int error = 0;
	for (int i = 0; groups[i]; i++) {
		error = sysfs_group_change_owner(kobj, groups[i], kuid, kgid);
		if (error)
			break;
	}
	return error;
}
