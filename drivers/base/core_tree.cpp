// Operations on the device tree: walking and searching children, matching
// devices, firmware nodes, renaming, moving and changing the owner of a
// device's files.
#include "base.h"

#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fwnode.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>

namespace {

struct device *next_device(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);
	return n ? to_device_private_parent(n)->device : nullptr;
}

struct device *prev_device(struct klist_iter *i)
{
	struct klist_node *n = klist_prev(i);
	return n ? to_device_private_parent(n)->device : nullptr;
}

// Calls fn on each child in the direction step gives until fn returns
// non-zero; the iterator holds a reference on the child fn sees.
template <typename Step>
int for_each_child(struct device *parent, struct klist_node *from, void *data,
		   int (*fn)(struct device *dev, void *data), Step step)
{
	if (!parent || !parent->p)
		return 0;

	struct klist_iter i;
	klist_iter_init_node(&parent->p->klist_children, &i, from);
	int error = 0;
	struct device *child;
	while (!error && (child = step(&i)))
		error = fn(child, data);
	klist_iter_exit(&i);
	return error;
}

// Firmware nodes with an error-valued secondary are themselves secondary.
bool fwnode_is_primary(const struct fwnode_handle *fwnode)
{
	return fwnode && !IS_ERR(fwnode->secondary);
}

// Until the ACPI device layer: no firmware node is an ACPI device node, so
// devices have no ACPI companion.
const void *acpi_companion(const struct device *)
{
	return nullptr;
}

} // namespace

extern "C" {

int device_for_each_child(struct device *parent, void *data,
			  int (*fn)(struct device *dev, void *data))
{
	return for_each_child(parent, nullptr, data, fn, next_device);
}

int device_for_each_child_reverse(struct device *parent, void *data,
				  int (*fn)(struct device *dev, void *data))
{
	return for_each_child(parent, nullptr, data, fn, prev_device);
}

int device_for_each_child_reverse_from(struct device *parent, struct device *from, void *data,
				       int (*fn)(struct device *dev, void *data))
{
	return for_each_child(parent, from ? &from->p->knode_parent : nullptr, data, fn,
			      prev_device);
}

struct device *device_find_child(struct device *parent, const void *data,
				 int (*match)(struct device *dev, const void *data))
{
	if (!parent || !parent->p)
		return nullptr;

	struct klist_iter i;
	klist_iter_init(&parent->p->klist_children, &i);
	struct device *child;
	while ((child = next_device(&i))) {
		if (match(child, data)) {
			get_device(child);
			break;
		}
	}
	klist_iter_exit(&i);
	return child;
}

struct device *device_find_child_by_name(struct device *parent, const char *name)
{
	return device_find_child(parent, name, device_match_name);
}

struct device *device_find_any_child(struct device *parent)
{
	return device_find_child(parent, nullptr, device_match_any);
}

int device_match_name(struct device *dev, const void *name)
{
	return sysfs_streq(dev_name(dev), static_cast<const char *>(name));
}

int device_match_of_node(struct device *dev, const void *np)
{
	return dev->of_node == np;
}

int device_match_fwnode(struct device *dev, const void *fwnode)
{
	return dev_fwnode(dev) == fwnode;
}

int device_match_devt(struct device *dev, const void *pdevt)
{
	return dev->devt == *static_cast<const dev_t *>(pdevt);
}

int device_match_acpi_dev(struct device *dev, const void *adev)
{
	return acpi_companion(dev) == adev;
}

int device_match_acpi_handle(struct device *dev, const void *handle)
{
	// Without a companion there is no handle either.
	return acpi_companion(dev) == handle;
}

int device_match_any(struct device *, const void *)
{
	return 1;
}

void set_primary_fwnode(struct device *dev, struct fwnode_handle *fwnode)
{
	struct device *parent = dev->parent;
	struct fwnode_handle *fn = dev->fwnode;

	if (fwnode) {
		if (fwnode_is_primary(fn))
			fn = fn->secondary;
		if (fn) {
			WARN_ON(fwnode->secondary);
			fwnode->secondary = fn;
		}
		dev->fwnode = fwnode;
	} else {
		if (fwnode_is_primary(fn)) {
			dev->fwnode = fn->secondary;
			// The parent may share this node: leave its secondary.
			if (!(parent && fn == parent->fwnode))
				fn->secondary = nullptr;
		} else {
			dev->fwnode = nullptr;
		}
	}
}

void set_secondary_fwnode(struct device *dev, struct fwnode_handle *fwnode)
{
	if (fwnode)
		fwnode->secondary = static_cast<struct fwnode_handle *>(ERR_PTR(-ENODEV));

	if (fwnode_is_primary(dev->fwnode))
		dev->fwnode->secondary = fwnode;
	else
		dev->fwnode = fwnode;
}

void device_set_node(struct device *dev, struct fwnode_handle *fwnode)
{
	dev->fwnode = fwnode;
	// There are no device-tree nodes on this platform.
	dev->of_node = nullptr;
}

void device_set_of_node_from_dev(struct device *dev, const struct device *dev2)
{
	dev->of_node = dev2->of_node;
	dev->of_node_reused = true;
}

int device_rename(struct device *dev, const char *new_name)
{
	struct subsys_private *sp = nullptr;
	struct kobject *kobj = &dev->kobj;
	char *old_device_name;
	int error;
	bool is_link_renamed = false;

	dev = get_device(dev);
	if (!dev)
		return -EINVAL;

	dev_dbg(dev, "renaming to %s\n", new_name);

	old_device_name = kstrdup(dev_name(dev), GFP_KERNEL);
	if (!old_device_name) {
		error = -ENOMEM;
		goto out;
	}

	if (dev->class_) {
		sp = class_to_subsys(dev->class_);
		if (!sp) {
			error = -EINVAL;
			goto out;
		}
		error = sysfs_rename_link_ns(&sp->subsys.kobj, kobj, old_device_name, new_name,
					     kobject_namespace(kobj));
		if (error)
			goto out;
		is_link_renamed = true;
	}

	error = kobject_rename(kobj, new_name);
out:
	// The directory kept its name: so must the class link.
	if (error && is_link_renamed)
		sysfs_rename_link_ns(&sp->subsys.kobj, kobj, new_name, old_device_name,
				     kobject_namespace(kobj));
	if (sp)
		kset_put(&sp->subsys);
	put_device(dev);
	kfree(old_device_name);
	return error;
}

static int device_move_class_links(struct device *dev, struct device *old_parent,
				   struct device *new_parent)
{
	int error = 0;

	if (old_parent)
		sysfs_remove_link(&dev->kobj, "device");
	if (new_parent)
		error = sysfs_create_link(&dev->kobj, &new_parent->kobj, "device");
	return error;
}

int device_move(struct device *dev, struct device *new_parent, enum dpm_order dpm_order)
{
	struct device *old_parent;
	struct kobject *new_parent_kobj, *old_parent_kobj;
	int error;

	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	old_parent_kobj = dev->kobj.parent;

	device_pm_lock();
	new_parent = get_device(new_parent);
	new_parent_kobj = get_device_parent(dev, new_parent);
	if (IS_ERR(new_parent_kobj)) {
		error = PTR_ERR(new_parent_kobj);
		put_device(new_parent);
		goto out;
	}

	pr_debug("device: '%s': %s: moving to '%s'\n", dev_name(dev), __func__,
		 new_parent ? dev_name(new_parent) : "<NULL>");
	error = kobject_move(&dev->kobj, new_parent_kobj);
	if (error) {
		cleanup_glue_dir(dev, new_parent_kobj);
		put_device(new_parent);
		goto out;
	}

	old_parent = dev->parent;
	dev->parent = new_parent;
	if (old_parent)
		klist_remove(&dev->p->knode_parent);
	if (new_parent) {
		klist_add_tail(&dev->p->knode_parent, &new_parent->p->klist_children);
		set_dev_node(dev, dev_to_node(new_parent));
	}

	if (dev->class_) {
		error = device_move_class_links(dev, old_parent, new_parent);
		if (error) {
			// Put everything back where it was.
			device_move_class_links(dev, new_parent, old_parent);
			if (!kobject_move(&dev->kobj, old_parent ? &old_parent->kobj : nullptr)) {
				if (new_parent)
					klist_remove(&dev->p->knode_parent);
				dev->parent = old_parent;
				if (old_parent) {
					klist_add_tail(&dev->p->knode_parent,
						       &old_parent->p->klist_children);
					set_dev_node(dev, dev_to_node(old_parent));
				}
			}
			cleanup_glue_dir(dev, new_parent_kobj);
			put_device(new_parent);
			goto out;
		}
	}

	// Without a new parent there is nothing to order against: the two
	// parent-relative orders leave the lists alone.
	switch (dpm_order) {
	case DPM_ORDER_NONE:
		break;
	case DPM_ORDER_DEV_AFTER_PARENT:
		if (!new_parent)
			break;
		device_pm_move_after(dev, new_parent);
		devices_kset_move_after(dev, new_parent);
		break;
	case DPM_ORDER_PARENT_BEFORE_DEV:
		if (!new_parent)
			break;
		device_pm_move_before(new_parent, dev);
		devices_kset_move_before(new_parent, dev);
		break;
	case DPM_ORDER_DEV_LAST:
		device_pm_move_last(dev);
		devices_kset_move_last(dev);
		break;
	}

	// The move took the device out of its old glue directory: drop the
	// reference that placement took, deleting the directory with its
	// last device, as removal does.
	cleanup_glue_dir(dev, old_parent_kobj);
	put_device(old_parent);
out:
	device_pm_unlock();
	put_device(dev);
	return error;
}

int device_change_owner(struct device *dev, kuid_t kuid, kgid_t kgid)
{
	struct kobject *kobj = &dev->kobj;
	struct subsys_private *sp;
	int error;

	dev = get_device(dev);
	if (!dev)
		return -EINVAL;

	// The directory and the ktype's default attributes.
	error = sysfs_change_owner(kobj, kuid, kgid);
	if (error)
		goto out;
	error = sysfs_file_change_owner(kobj, dev_attr_uevent.attr.name, kuid, kgid);
	if (error)
		goto out;

	if (dev->class_) {
		error = sysfs_groups_change_owner(kobj, dev->class_->dev_groups, kuid, kgid);
		if (error)
			goto out;
	}
	if (dev->type) {
		error = sysfs_groups_change_owner(kobj, dev->type->groups, kuid, kgid);
		if (error)
			goto out;
	}
	error = sysfs_groups_change_owner(kobj, dev->groups, kuid, kgid);
	if (error)
		goto out;

	if (dev->bus && dev->bus->online && dev->bus->offline && !dev->offline_disabled) {
		error = sysfs_file_change_owner(kobj, dev_attr_online.attr.name, kuid, kgid);
		if (error)
			goto out;
	}

	error = dpm_sysfs_change_owner(dev, kuid, kgid);
	if (error)
		goto out;

	// Only class devices have a link to change; the files above keep
	// their new owner even so.
	if (!dev->class_) {
		error = -EINVAL;
		goto out;
	}
	sp = class_to_subsys(dev->class_);
	if (!sp) {
		error = -EINVAL;
		goto out;
	}
	error = sysfs_link_change_owner(&sp->subsys.kobj, &dev->kobj, dev_name(dev), kuid, kgid);
	kset_put(&sp->subsys);

out:
	put_device(dev);
	return error;
}

} // extern "C"
