// The device core: registration, deletion and release of devices, their
// place in sysfs, and the uevents of the device set.
//
// Every device's kobject belongs to devices_kset ("devices" at the sysfs
// root). Its directory lies under its parent device's, except that class
// members get an intermediate "glue" directory named after the class under
// a parent that is not of a class (or under "virtual" without a parent).
//
// Locks:
//  - dev->mutex (the device lock) serialises binding and unbinding with the
//    dead mark set at deletion and with the ready-to-probe mark;
//  - gdp_mutex serialises the lookup, creation and final deletion of glue
//    directories; each class's glue set has its own list lock inside it;
//  - devices_kset->list_lock guards the global device list (shutdown walk,
//    reordering by device_move).
// Adding and deleting one device must not race: the caller serialises them.
#include "base.h"

#include <korvu/blkdev.h>
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fwnode.h>
#include <korvu/init.h>
#include <korvu/kdev_t.h>
#include <korvu/kernel.h>
#include <korvu/kernfs.h>
#include <korvu/module.h>
#include <korvu/mutex.h>
#include <korvu/notifier.h>
#include <korvu/printk.h>
#include <korvu/property.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>
#include <korvu/user_namespace.h>
#include <korvu/workqueue.h>

extern "C" {

struct kset *devices_kset;
struct kobject *dev_kobj;
struct kobject *sysfs_dev_block_kobj;
struct kobject *sysfs_dev_char_kobj;
struct workqueue_struct *device_link_wq;
}

namespace {

DEFINE_MUTEX(gdp_mutex);

bool is_block_class(const struct class_ *cls)
{
	return cls == &block_class;
}

bool device_is_partition(const struct device *dev)
{
	return dev->type == &part_type;
}

struct kobject *device_to_dev_kobj(struct device *dev)
{
	return is_block_class(dev->class_) ? sysfs_dev_block_kobj : sysfs_dev_char_kobj;
}

// The "%u:%u" link under "dev/char" or "dev/block".
int device_create_sys_dev_entry(struct device *dev)
{
	char devt_str[15];
	snprintf(devt_str, sizeof(devt_str), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
	return sysfs_create_link(device_to_dev_kobj(dev), &dev->kobj, devt_str);
}

void device_remove_sys_dev_entry(struct device *dev)
{
	char devt_str[15];
	snprintf(devt_str, sizeof(devt_str), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
	sysfs_remove_link(device_to_dev_kobj(dev), devt_str);
}

void klist_children_get(struct klist_node *n)
{
	get_device(to_device_private_parent(n)->device);
}

void klist_children_put(struct klist_node *n)
{
	put_device(to_device_private_parent(n)->device);
}

int device_private_init(struct device *dev)
{
	dev->p = static_cast<struct device_private *>(kzalloc(sizeof(*dev->p), GFP_KERNEL));
	if (!dev->p)
		return -ENOMEM;
	dev->p->device = dev;
	klist_init(&dev->p->klist_children, klist_children_get, klist_children_put);
	INIT_LIST_HEAD(&dev->p->deferred_probe);
	return 0;
}

// Glue directories.

void class_dir_release(struct kobject *kobj)
{
	struct class_dir *dir = container_of(kobj, struct class_dir, kobj);
	kfree(dir);
}

const struct kobj_ns_type_operations *class_dir_child_ns_type(const struct kobject *kobj)
{
	const struct class_dir *dir = container_of(kobj, struct class_dir, kobj);
	return dir->class_->ns_type;
}

const struct kobj_type class_dir_ktype = {
	.release = class_dir_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.child_ns_type = class_dir_child_ns_type,
};

struct kobject *class_dir_create_and_add(struct subsys_private *sp, struct kobject *parent_kobj)
{
	auto *dir = static_cast<struct class_dir *>(kzalloc(sizeof(struct class_dir), GFP_KERNEL));
	if (!dir)
		return static_cast<struct kobject *>(ERR_PTR(-ENOMEM));

	dir->class_ = sp->class_;
	kobject_init(&dir->kobj, &class_dir_ktype);
	dir->kobj.kset = &sp->glue_dirs;

	int retval = kobject_add(&dir->kobj, parent_kobj, "%s", sp->class_->name);
	if (retval) {
		kobject_put(&dir->kobj);
		return static_cast<struct kobject *>(ERR_PTR(retval));
	}
	return &dir->kobj;
}

} // namespace

// The kobject under which dev's directory goes; nullptr lets the device
// set place it. A referenced glue directory or an error pointer otherwise.
extern "C" struct kobject *get_device_parent(struct device *dev, struct device *parent)
{
	if (dev->class_) {
		struct kobject *parent_kobj;

		if (!parent)
			parent_kobj = virtual_device_parent();
		else if (parent->class_ && !dev->class_->ns_type)
			return &parent->kobj; // class devices nest directly
		else
			parent_kobj = &parent->kobj;
		if (!parent_kobj)
			return static_cast<struct kobject *>(ERR_PTR(-ENOMEM));

		struct subsys_private *sp = class_to_subsys(dev->class_);
		if (!sp)
			return static_cast<struct kobject *>(ERR_PTR(-EINVAL));

		Guard<struct mutex> guard(&gdp_mutex);

		struct kobject *kobj = nullptr;
		{
			Guard<spinlock_t> list_guard(&sp->glue_dirs.list_lock);
			struct kobject *k;
			list_for_each_entry(k, &sp->glue_dirs.list, entry) {
				if (k->parent == parent_kobj) {
					kobj = kobject_get(k);
					break;
				}
			}
		}
		if (!kobj)
			kobj = class_dir_create_and_add(sp, parent_kobj);
		kset_put(&sp->subsys);
		return kobj;
	}

	// A subsystem with a root device keeps its parentless devices there.
	if (!parent && dev->bus) {
		struct device *dev_root = bus_get_dev_root(dev->bus);
		if (dev_root) {
			struct kobject *kobj = &dev_root->kobj;
			put_device(dev_root);
			return kobj;
		}
	}

	return parent ? &parent->kobj : nullptr;
}

namespace {

struct kobject *get_glue_dir(struct device *dev)
{
	return dev->kobj.parent;
}

// Whether kobj is one of the glue directories of dev's class.
bool live_in_glue_dir(struct kobject *kobj, struct device *dev)
{
	if (!kobj || !dev->class_)
		return false;
	struct subsys_private *sp = class_to_subsys(dev->class_);
	if (!sp)
		return false;
	bool ours = kobj->kset == &sp->glue_dirs;
	kset_put(&sp->subsys);
	return ours;
}

} // namespace

// Drops the device's reference on its glue directory, deleting the
// directory when this was the last user and it has no other children.
extern "C" void cleanup_glue_dir(struct device *dev, struct kobject *glue_dir)
{
	if (!live_in_glue_dir(glue_dir, dev))
		return;

	Guard<struct mutex> guard(&gdp_mutex);
	unsigned int ref = kobject_refcount(glue_dir);
	WARN_ONCE(ref == 0, "glue directory of %s already released\n", dev_name(dev));
	if (!glue_dir->sd->dir.subdirs && ref == 1)
		kobject_del(glue_dir);
	kobject_put(glue_dir);
}

namespace {

// Class links.

int device_add_class_symlinks(struct device *dev)
{
	struct subsys_private *sp = class_to_subsys(dev->class_);
	if (!sp)
		return 0;

	int error = sysfs_create_link(&dev->kobj, &sp->subsys.kobj, "subsystem");
	if (error)
		goto out_put;

	if (dev->parent && !device_is_partition(dev)) {
		error = sysfs_create_link(&dev->kobj, &dev->parent->kobj, "device");
		if (error)
			goto out_subsys;
	}

	error = sysfs_create_link(&sp->subsys.kobj, &dev->kobj, dev_name(dev));
	if (error)
		goto out_device;
	goto out_put;

out_device:
	sysfs_remove_link(&dev->kobj, "device");
out_subsys:
	sysfs_remove_link(&dev->kobj, "subsystem");
out_put:
	kset_put(&sp->subsys);
	return error;
}

void device_remove_class_symlinks(struct device *dev)
{
	struct subsys_private *sp = class_to_subsys(dev->class_);
	if (!sp)
		return;

	if (dev->parent && !device_is_partition(dev))
		sysfs_remove_link(&dev->kobj, "device");
	sysfs_remove_link(&dev->kobj, "subsystem");
	sysfs_delete_link(&sp->subsys.kobj, &dev->kobj, dev_name(dev));
	kset_put(&sp->subsys);
}

bool device_supports_offline_internal(const struct device *dev)
{
	return dev->bus && dev->bus->online && dev->bus->offline;
}

int device_add_attrs(struct device *dev)
{
	const struct class_ *cls = dev->class_;
	const struct device_type *type = dev->type;
	int error;

	if (cls) {
		error = device_add_groups(dev, cls->dev_groups);
		if (error)
			return error;
	}
	if (type) {
		error = device_add_groups(dev, type->groups);
		if (error)
			goto err_remove_class_groups;
	}
	error = device_add_groups(dev, dev->groups);
	if (error)
		goto err_remove_type_groups;

	if (device_supports_offline_internal(dev) && !dev->offline_disabled) {
		error = device_create_file(dev, &dev_attr_online);
		if (error)
			goto err_remove_dev_groups;
	}
	if (dev->removable != DEVICE_REMOVABLE_NOT_SUPPORTED) {
		error = device_create_file(dev, &dev_attr_removable);
		if (error)
			goto err_remove_dev_online;
	}
	return 0;

err_remove_dev_online:
	device_remove_file(dev, &dev_attr_online);
err_remove_dev_groups:
	device_remove_groups(dev, dev->groups);
err_remove_type_groups:
	if (type)
		device_remove_groups(dev, type->groups);
err_remove_class_groups:
	if (cls)
		device_remove_groups(dev, cls->dev_groups);
	return error;
}

void device_remove_attrs(struct device *dev)
{
	const struct class_ *cls = dev->class_;
	const struct device_type *type = dev->type;

	kfree(dev->physical_location);
	dev->physical_location = nullptr;
	device_remove_file(dev, &dev_attr_removable);
	device_remove_file(dev, &dev_attr_online);
	device_remove_groups(dev, dev->groups);
	if (type)
		device_remove_groups(dev, type->groups);
	if (cls)
		device_remove_groups(dev, cls->dev_groups);
}

ssize_t dev_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%u:%u\n", MAJOR(dev->devt), MINOR(dev->devt));
}

DEVICE_ATTR_RO(dev);

void device_release(struct kobject *kobj)
{
	struct device *dev = kobj_to_dev(kobj);
	struct device_private *p = dev->p;

	// Resources added after deletion go with the record.
	devres_release_all(dev);

	kfree(dev->dma_range_map);
	kfree(dev->driver_override.name);

	if (dev->release)
		dev->release(dev);
	else if (dev->type && dev->type->release)
		dev->type->release(dev);
	else if (dev->class_ && dev->class_->dev_release)
		dev->class_->dev_release(dev);
	else
		WARN(1, KERN_ERR "Device '%s' does not have a release() function, it is broken and must be fixed. See Documentation/core-api/kobject.rst.\n",
		     dev_name(dev));
	kfree(p);
}

const void *device_namespace(const struct kobject *kobj)
{
	const struct device *dev = kobj_to_dev(kobj);
	if (dev->class_ && dev->class_->namespace_)
		return dev->class_->namespace_(dev);
	return nullptr;
}

void device_get_ownership_kobj(const struct kobject *kobj, kuid_t *uid, kgid_t *gid)
{
	device_get_ownership(kobj_to_dev(kobj), uid, gid);
}

ssize_t dev_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *dev_attr = container_of(attr, struct device_attribute, attr);
	struct device *dev = kobj_to_dev(kobj);

	if (!dev_attr->show)
		return -EIO;
	ssize_t ret = dev_attr->show(dev, dev_attr, buf);
	if (ret >= (ssize_t)PAGE_SIZE)
		printk("dev_attr_show: %pS returned bad count\n", dev_attr->show);
	return ret;
}

ssize_t dev_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf,
		       size_t count)
{
	auto *dev_attr = container_of(attr, struct device_attribute, attr);
	if (!dev_attr->store)
		return -EIO;
	return dev_attr->store(kobj_to_dev(kobj), dev_attr, buf, count);
}

// The device set's uevent callbacks.

int dev_uevent_filter(const struct kobject *kobj)
{
	if (kobj->ktype == &device_ktype) {
		const struct device *dev = kobj_to_dev(kobj);
		if (dev->bus)
			return 1;
		if (dev->class_)
			return 1;
	}
	return 0;
}

const char *dev_uevent_name(const struct kobject *kobj)
{
	const struct device *dev = kobj_to_dev(kobj);
	if (dev->bus)
		return dev->bus->name;
	if (dev->class_)
		return dev->class_->name;
	return nullptr;
}

void root_device_release(struct device *dev)
{
	kfree(container_of(dev, struct root_device, dev));
}

} // namespace

extern "C" {

const struct sysfs_ops dev_sysfs_ops = {
	.show = dev_attr_show,
	.store = dev_attr_store,
};

const struct kobj_type device_ktype = {
	.release = device_release,
	.sysfs_ops = &dev_sysfs_ops,
	.namespace_ = device_namespace,
	.get_ownership = device_get_ownership_kobj,
};

int dev_uevent(const struct kobject *kobj, struct kobj_uevent_env *env)
{
	const struct device *dev = kobj_to_dev(kobj);
	int retval = 0;

	if (MAJOR(dev->devt)) {
		add_uevent_var(env, "MAJOR=%u", MAJOR(dev->devt));
		add_uevent_var(env, "MINOR=%u", MINOR(dev->devt));

		umode_t mode = 0;
		kuid_t uid = GLOBAL_ROOT_UID;
		kgid_t gid = GLOBAL_ROOT_GID;
		const char *tmp;
		const char *name = device_get_devnode(dev, &mode, &uid, &gid, &tmp);
		if (name) {
			add_uevent_var(env, "DEVNAME=%s", name);
			if (mode)
				add_uevent_var(env, "DEVMODE=%#o", mode & 0777);
			if (!uid_eq(uid, GLOBAL_ROOT_UID))
				add_uevent_var(env, "DEVUID=%u", from_kuid(&init_user_ns, uid));
			if (!gid_eq(gid, GLOBAL_ROOT_GID))
				add_uevent_var(env, "DEVGID=%u", from_kgid(&init_user_ns, gid));
			kfree(tmp);
		}
	}

	if (dev->type && dev->type->name)
		add_uevent_var(env, "DEVTYPE=%s", dev->type->name);

	// The driver may be unbinding: read it under the bus's driver list lock.
	if (dev->bus) {
		struct subsys_private *sp = bus_to_subsys(dev->bus);
		if (sp) {
			spin_lock(&sp->klist_drivers.k_lock);
			struct device_driver *drv = READ_ONCE(dev->driver);
			if (drv)
				add_uevent_var(env, "DRIVER=%s", drv->name);
			spin_unlock(&sp->klist_drivers.k_lock);
			kset_put(&sp->subsys);
		}
	}

	if (dev->bus && dev->bus->uevent) {
		retval = dev->bus->uevent(dev, env);
		if (retval)
			pr_debug("device: '%s': %s: bus uevent() returned %d\n", dev_name(dev),
				 __func__, retval);
	}
	if (dev->class_ && dev->class_->dev_uevent) {
		retval = dev->class_->dev_uevent(dev, env);
		if (retval)
			pr_debug("device: '%s': %s: class uevent() returned %d\n", dev_name(dev),
				 __func__, retval);
	}
	if (dev->type && dev->type->uevent) {
		retval = dev->type->uevent(dev, env);
		if (retval)
			pr_debug("device: '%s': %s: dev_type uevent() returned %d\n", dev_name(dev),
				 __func__, retval);
	}
	return retval;
}

const struct kset_uevent_ops device_uevent_ops = {
	.filter = dev_uevent_filter,
	.name = dev_uevent_name,
	.uevent = dev_uevent,
};

ssize_t uevent_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct kobject *top_kobj = &dev->kobj;
	while (!top_kobj->kset && top_kobj->parent)
		top_kobj = top_kobj->parent;
	if (!top_kobj->kset)
		return 0;

	struct kset *kset = top_kobj->kset;
	if (!kset->uevent_ops || !kset->uevent_ops->uevent)
		return 0;
	if (kset->uevent_ops->filter && !kset->uevent_ops->filter(&dev->kobj))
		return 0;

	auto *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL));
	if (!env)
		return -ENOMEM;

	int len = 0;
	// Only the keys the device itself carries: no action, path or number.
	if (!kset->uevent_ops->uevent(&dev->kobj, env)) {
		for (int i = 0; i < env->envp_idx; i++)
			len += sysfs_emit_at(buf, len, "%s\n", env->envp[i]);
	}
	kfree(env);
	return len;
}

ssize_t uevent_store(struct device *dev, struct device_attribute *, const char *buf,
		     size_t count)
{
	int rc = kobject_synth_uevent(&dev->kobj, buf, count);
	if (rc) {
		dev_err(dev, "uevent: failed to send synthetic uevent: %d\n", rc);
		return rc;
	}
	return count;
}

DEVICE_ATTR_RW(uevent);

// Reordering of the device set's list; the shutdown walk goes from its
// tail, so a device must sit after everything it depends on.
void devices_kset_move_before(struct device *deva, struct device *devb)
{
	if (!devices_kset)
		return;
	pr_debug("devices_kset: Moving %s before %s\n", dev_name(deva), dev_name(devb));
	Guard<spinlock_t> guard(&devices_kset->list_lock);
	list_move_tail(&deva->kobj.entry, &devb->kobj.entry);
}

void devices_kset_move_after(struct device *deva, struct device *devb)
{
	if (!devices_kset)
		return;
	pr_debug("devices_kset: Moving %s after %s\n", dev_name(deva), dev_name(devb));
	Guard<spinlock_t> guard(&devices_kset->list_lock);
	list_move(&deva->kobj.entry, &devb->kobj.entry);
}

void devices_kset_move_last(struct device *dev)
{
	if (!devices_kset)
		return;
	pr_debug("devices_kset: Moving %s to end of list\n", dev_name(dev));
	Guard<spinlock_t> guard(&devices_kset->list_lock);
	list_move_tail(&dev->kobj.entry, &devices_kset->list);
}

void device_get_ownership(const struct device *dev, kuid_t *uid, kgid_t *gid)
{
	*uid = GLOBAL_ROOT_UID;
	*gid = GLOBAL_ROOT_GID;
	if (dev->class_ && dev->class_->get_ownership)
		dev->class_->get_ownership(dev, uid, gid);
}

void device_initialize(struct device *dev)
{
	dev->kobj.kset = devices_kset;
	kobject_init(&dev->kobj, &device_ktype);
	INIT_LIST_HEAD(&dev->dma_pools);
	spin_lock_init(&dev->power.lock);
	mutex_init(&dev->mutex);
	/* Device locks nest along the device tree, parents before
	 * children, to any depth, and a device of one kind is locked
	 * inside locks that another kind takes after its own: no class
	 * order holds for them all. */
	lockdep_set_novalidate_class(&dev->mutex);
	spin_lock_init(&dev->driver_override.lock);
	spin_lock_init(&dev->devres_lock);
	INIT_LIST_HEAD(&dev->devres_head);
	set_dev_node(dev, NUMA_NO_NODE);
	INIT_LIST_HEAD(&dev->links.consumers);
	INIT_LIST_HEAD(&dev->links.suppliers);
	INIT_LIST_HEAD(&dev->links.defer_sync);
	dev->links.status = DL_DEV_NO_DRIVER;
}

struct kobject *virtual_device_parent(void)
{
	static struct kobject *virtual_dir;

	// A failed creation leaves the pointer empty for the next caller.
	if (!virtual_dir)
		virtual_dir = kobject_create_and_add("virtual", &devices_kset->kobj);
	return virtual_dir;
}

int dev_set_name(struct device *dev, const char *fmt, ...)
{
	va_list vargs;
	va_start(vargs, fmt);
	int err = kobject_set_name_vargs(&dev->kobj, fmt, vargs);
	va_end(vargs);
	return err;
}

int device_add(struct device *dev)
{
	struct subsys_private *sp;
	struct device *parent;
	struct kobject *kobj;
	struct kobject *glue_dir = nullptr;
	int error = -EINVAL;

	dev = get_device(dev);
	if (!dev)
		goto done;

	if (!dev->p) {
		error = device_private_init(dev);
		if (error)
			goto done;
	}

	// Statically defined devices carry their name in init_name.
	if (dev->init_name) {
		error = dev_set_name(dev, "%s", dev->init_name);
		dev->init_name = nullptr;
	}
	if (dev_name(dev))
		error = 0;
	else if (dev->bus && dev->bus->dev_name)
		error = dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
	else
		error = -EINVAL;
	if (error)
		goto name_error;

	pr_debug("device: '%s': %s\n", dev_name(dev), __func__);

	parent = get_device(dev->parent);
	kobj = get_device_parent(dev, parent);
	if (IS_ERR(kobj)) {
		error = PTR_ERR(kobj);
		goto parent_error;
	}
	if (kobj)
		dev->kobj.parent = kobj;

	if (parent && (dev_to_node(dev) == NUMA_NO_NODE))
		set_dev_node(dev, dev_to_node(parent));

	// The name is already set: a null format keeps it.
	error = kobject_add(&dev->kobj, dev->kobj.parent, nullptr);
	if (error) {
		glue_dir = kobj;
		goto Error;
	}

	error = device_create_file(dev, &dev_attr_uevent);
	if (error)
		goto attrError;

	if (dev->class_) {
		error = device_add_class_symlinks(dev);
		if (error)
			goto SymlinkError;
	}
	error = device_add_attrs(dev);
	if (error)
		goto AttrsError;
	error = bus_add_device(dev);
	if (error)
		goto BusError;
	error = dpm_sysfs_add(dev);
	if (error)
		goto DPMError;
	device_pm_add(dev);

	if (MAJOR(dev->devt)) {
		error = device_create_file(dev, &dev_attr_dev);
		if (error)
			goto DevAttrError;
		error = device_create_sys_dev_entry(dev);
		if (error)
			goto SysEntryError;
		devtmpfs_create_node(dev);
	}

	software_node_notify(dev);
	/* Only informative: a device without it still binds. */
	if (fw_devlink_add_waiting_attr(dev))
		dev_warn(dev, "waiting_for_supplier attribute not created\n");
	bus_notify(dev, BUS_NOTIFY_ADD_DEVICE);
	kobject_uevent(&dev->kobj, KOBJ_ADD);

	if (dev->fwnode && !dev->fwnode->dev) {
		dev->fwnode->dev = dev;
		fw_devlink_link_device(dev);
	}

	device_lock(dev);
	set_bit(DEV_FLAG_READY_TO_PROBE, dev->flags);
	device_unlock(dev);

	bus_probe_device(dev);
	fw_devlink_unblock_consumers(dev);

	if (parent)
		klist_add_tail(&dev->p->knode_parent, &parent->p->klist_children);

	sp = dev->class_ ? class_to_subsys(dev->class_) : nullptr;
	if (sp) {
		Guard<struct mutex> guard(&sp->mutex);
		klist_add_tail(&dev->p->knode_class, &sp->klist_devices);

		struct class_interface *class_intf;
		list_for_each_entry(class_intf, &sp->interfaces, node)
			if (class_intf->add_dev)
				class_intf->add_dev(dev);
	}
	if (sp)
		kset_put(&sp->subsys);
done:
	put_device(dev);
	return error;

SysEntryError:
	device_remove_file(dev, &dev_attr_dev);
DevAttrError:
	device_pm_remove(dev);
	dpm_sysfs_remove(dev);
DPMError:
	dev->driver = nullptr;
	bus_remove_device(dev);
BusError:
	device_remove_attrs(dev);
AttrsError:
	device_remove_class_symlinks(dev);
SymlinkError:
	device_remove_file(dev, &dev_attr_uevent);
attrError:
	kobject_uevent(&dev->kobj, KOBJ_REMOVE);
	glue_dir = get_glue_dir(dev);
	kobject_del(&dev->kobj);
Error:
	cleanup_glue_dir(dev, glue_dir);
parent_error:
	put_device(parent);
name_error:
	kfree(dev->p);
	dev->p = nullptr;
	goto done;
}

int device_register(struct device *dev)
{
	device_initialize(dev);
	return device_add(dev);
}

struct device *get_device(struct device *dev)
{
	return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr;
}

void put_device(struct device *dev)
{
	if (dev)
		kobject_put(&dev->kobj);
}

bool kill_device(struct device *dev)
{
	// The device lock keeps a driver from binding past this mark.
	if (dev->p->dead)
		return false;
	dev->p->dead = true;
	return true;
}

void device_del(struct device *dev)
{
	struct subsys_private *sp;
	struct device *parent = dev->parent;
	struct kobject *glue_dir;

	device_lock(dev);
	kill_device(dev);
	device_unlock(dev);

	if (dev->fwnode && dev->fwnode->dev == dev)
		dev->fwnode->dev = nullptr;

	bus_notify(dev, BUS_NOTIFY_DEL_DEVICE);

	dpm_sysfs_remove(dev);
	if (parent)
		klist_del(&dev->p->knode_parent);
	if (MAJOR(dev->devt)) {
		devtmpfs_delete_node(dev);
		device_remove_sys_dev_entry(dev);
		device_remove_file(dev, &dev_attr_dev);
	}

	sp = dev->class_ ? class_to_subsys(dev->class_) : nullptr;
	if (sp) {
		device_remove_class_symlinks(dev);

		{
			Guard<struct mutex> guard(&sp->mutex);
			struct class_interface *class_intf;
			list_for_each_entry(class_intf, &sp->interfaces, node)
				if (class_intf->remove_dev)
					class_intf->remove_dev(dev);
			klist_del(&dev->p->knode_class);
		}
		kset_put(&sp->subsys);
	}
	device_remove_file(dev, &dev_attr_uevent);
	device_remove_attrs(dev);
	fw_devlink_remove_waiting_attr(dev);
	software_node_notify_remove(dev);
	bus_remove_device(dev);
	device_pm_remove(dev);
	driver_deferred_probe_del(dev);
	device_links_purge(dev);

	devres_release_all(dev);

	bus_notify(dev, BUS_NOTIFY_REMOVED_DEVICE);
	kobject_uevent(&dev->kobj, KOBJ_REMOVE);
	glue_dir = get_glue_dir(dev);
	kobject_del(&dev->kobj);
	cleanup_glue_dir(dev, glue_dir);
	put_device(parent);
}

void device_unregister(struct device *dev)
{
	pr_debug("device: '%s': %s\n", dev_name(dev), __func__);
	device_del(dev);
	put_device(dev);
}

const char *device_get_devnode(const struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid,
			       const char **tmp)
{
	*tmp = nullptr;

	if (dev->type && dev->type->devnode)
		*tmp = dev->type->devnode(dev, mode, uid, gid);
	if (*tmp)
		return *tmp;

	if (dev->class_ && dev->class_->devnode)
		*tmp = dev->class_->devnode(dev, mode);
	if (*tmp)
		return *tmp;

	// '!' stands for '/' in device names: the node goes in a subdirectory.
	if (!strchr(dev_name(dev), '!'))
		return dev_name(dev);

	char *s = kstrdup(dev_name(dev), GFP_KERNEL);
	if (!s)
		return nullptr;
	for (char *p = s; (p = strchr(p, '!')) != nullptr;)
		*p = '/';
	*tmp = s;
	return s;
}

struct device *__root_device_register(const char *name, struct module *owner)
{
	auto *root = static_cast<struct root_device *>(kzalloc(sizeof(struct root_device), GFP_KERNEL));
	if (!root)
		return static_cast<struct device *>(ERR_PTR(-ENOMEM));

	int err = dev_set_name(&root->dev, "%s", name);
	if (err) {
		kfree(root);
		return static_cast<struct device *>(ERR_PTR(err));
	}

	root->dev.release = root_device_release;
	err = device_register(&root->dev);
	if (err) {
		put_device(&root->dev);
		return static_cast<struct device *>(ERR_PTR(err));
	}

	// Until the module loader: modules have no sysfs directories, so
	// there is nothing for a "module" link to point at.
	root->owner = owner;
	return &root->dev;
}

void root_device_unregister(struct device *dev)
{
	device_unregister(dev);
}

int devices_init(void)
{
	devices_kset = kset_create_and_add("devices", &device_uevent_ops, nullptr);
	if (!devices_kset)
		return -ENOMEM;
	dev_kobj = kobject_create_and_add("dev", nullptr);
	if (!dev_kobj)
		goto dev_kobj_err;
	sysfs_dev_block_kobj = kobject_create_and_add("block", dev_kobj);
	if (!sysfs_dev_block_kobj)
		goto block_kobj_err;
	sysfs_dev_char_kobj = kobject_create_and_add("char", dev_kobj);
	if (!sysfs_dev_char_kobj)
		goto char_kobj_err;
	device_link_wq = alloc_workqueue("device_link_wq", 0, 0);
	if (!device_link_wq)
		goto wq_err;
	return 0;

wq_err:
	kobject_put(sysfs_dev_char_kobj);
char_kobj_err:
	kobject_put(sysfs_dev_block_kobj);
block_kobj_err:
	kobject_put(dev_kobj);
dev_kobj_err:
	kset_unregister(devices_kset);
	return -ENOMEM;
}

void device_shutdown(void)
{
	wait_for_device_probe();
	device_block_probing();

	spin_lock(&devices_kset->list_lock);
	// Devices join at the tail, after their parents and suppliers: the
	// walk from the tail shuts every device down before what it needs.
	while (!list_empty(&devices_kset->list)) {
		struct device *dev = list_entry(devices_kset->list.prev, struct device, kobj.entry);
		struct device *parent = get_device(dev->parent);
		get_device(dev);
		list_del_init(&dev->kobj.entry);
		spin_unlock(&devices_kset->list_lock);

		if (parent)
			device_lock(parent);
		device_lock(dev);

		if (dev->class_ && dev->class_->shutdown_pre) {
			if (initcall_debug)
				dev_info(dev, "shutdown_pre\n");
			dev->class_->shutdown_pre(dev);
		}
		if (dev->bus && dev->bus->shutdown) {
			if (initcall_debug)
				dev_info(dev, "shutdown\n");
			dev->bus->shutdown(dev);
		} else if (dev->driver && dev->driver->shutdown) {
			if (initcall_debug)
				dev_info(dev, "shutdown\n");
			dev->driver->shutdown(dev);
		}

		device_unlock(dev);
		if (parent)
			device_unlock(parent);
		put_device(dev);
		put_device(parent);

		spin_lock(&devices_kset->list_lock);
	}
	spin_unlock(&devices_kset->list_lock);
}

} // extern "C"
