// Device classes: the registry under the sysfs directory "class", the walks
// over a class's member devices, class interfaces and compatibility
// directories.
//
// A class's state is a subsys_private, a member of class_kset, found by
// walking that kset (class_to_subsys) with a reference held for the
// duration of each operation. Members enter and leave klist_devices only
// through device registration and deletion; sp->mutex serialises the
// interface list against them.
#include <korvu/device.h>
#include <korvu/device/class.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kobject.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/sysfs.h>

#include "base.h"

// Null until classes_init has run; class_to_subsys then finds nothing.
static struct kset *class_kset;

#define to_class_attr(_attr) container_of(_attr, struct class_attribute, attr)

static ssize_t class_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct class_attribute *class_attr = to_class_attr(attr);
	struct subsys_private *cp = to_subsys_private(kobj);

	if (!class_attr->show)
		return -EIO;
	return class_attr->show(cp->class_, class_attr, buf);
}

static ssize_t class_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf,
				size_t count)
{
	struct class_attribute *class_attr = to_class_attr(attr);
	struct subsys_private *cp = to_subsys_private(kobj);

	if (!class_attr->store)
		return -EIO;
	return class_attr->store(cp->class_, class_attr, buf, count);
}

// Runs when the last reference on the class's record goes. The class's own release callback is
// called first and may free cls, so cls is not touched after it; the private record is freed last.
static void class_release(struct kobject *kobj)
{
	struct subsys_private *cp = to_subsys_private(kobj);
	const struct class_ *cls = cp->class_;

	pr_debug("class '%s': release.\n", cls->name);

	if (cls->class_release)
		cls->class_release(cls);
	else
		pr_debug("class '%s' does not have a release() function, be careful\n", cls->name);

	kfree(cp);
}

// Tells sysfs which kind of namespace, if any, separates the entries below the class directory.
// class_register makes sure that a type comes with a namespace callback.
static const struct kobj_ns_type_operations *class_child_ns_type(const struct kobject *kobj)
{
	const struct subsys_private *cp =
		to_subsys_private(const_cast<struct kobject *>(kobj));

	return cp->class_->ns_type;
}

static const struct sysfs_ops class_sysfs_ops = {
	.show = class_attr_show,
	.store = class_attr_store,
};

static const struct kobj_type class_ktype = {
	.release = class_release,
	.sysfs_ops = &class_sysfs_ops,
	.child_ns_type = class_child_ns_type,
};

/* Member devices are pinned while on the list. */
static void klist_class_dev_get(struct klist_node *n)
{
	get_device(to_device_private_class(n)->device);
}

static void klist_class_dev_put(struct klist_node *n)
{
	put_device(to_device_private_class(n)->device);
}

extern "C" {

// Finds a class's record by the address of cls, not by name. A hit carries a reference that the
// caller must put, or keep as class_interface_register does.
struct subsys_private *class_to_subsys(const struct class_ *cls)
{
	struct subsys_private *sp = nullptr;
	struct kobject *kobj;

	if (!cls || !class_kset)
		return nullptr;

	// The guard covers the kset_get below as well, so the record cannot be freed between being
	// found and being pinned.
	Guard<spinlock_t> guard(&class_kset->list_lock);
	list_for_each_entry(kobj, &class_kset->list, entry) {
		struct subsys_private *iter = to_subsys_private(kobj);

		if (iter->class_ == cls) {
			sp = iter;
			kset_get(&sp->subsys);
			break;
		}
	}
	return sp;
}

// Works only on a registered class. The lookup's reference keeps the directory's kobject alive
// while the file is made.
int class_create_file_ns(const struct class_ *cls, const struct class_attribute *attr,
			 const void *ns)
{
	struct subsys_private *sp = class_to_subsys(cls);
	int error;

	if (!sp)
		return -EINVAL;
	error = sysfs_create_file_ns(&sp->subsys.kobj, &attr->attr, ns);
	kset_put(&sp->subsys);
	return error;
}

void class_remove_file_ns(const struct class_ *cls, const struct class_attribute *attr,
			  const void *ns)
{
	struct subsys_private *sp = class_to_subsys(cls);

	if (!sp)
		return;
	sysfs_remove_file_ns(&sp->subsys.kobj, &attr->attr, ns);
	kset_put(&sp->subsys);
}

// Creates the record and its directory under "class". The pointer cls is stored and used for
// lookups, callbacks and messages, so the class must stay valid until its record is released.
int class_register(const struct class_ *cls)
{
	struct subsys_private *cp;
	int error;

	pr_debug("device class '%s': registering\n", cls->name);

	// The namespace type and the callback that yields a device's namespace only work as a pair, so
	// a class that sets just one is refused before anything is allocated.
	if (cls->ns_type && !cls->namespace_) {
		pr_err("%s: class '%s' does not have namespace\n", __func__, cls->name);
		return -EINVAL;
	}
	if (!cls->ns_type && cls->namespace_) {
		pr_err("%s: class '%s' does not have ns_type\n", __func__, cls->name);
		return -EINVAL;
	}

	cp = (struct subsys_private *)kzalloc(sizeof(*cp), GFP_KERNEL);
	if (!cp)
		return -ENOMEM;
	// The list holds a device reference for each member through these callbacks, so a walk cannot
	// meet a freed device.
	klist_init(&cp->klist_devices, klist_class_dev_get, klist_class_dev_put);
	INIT_LIST_HEAD(&cp->interfaces);
	kset_init(&cp->glue_dirs);
	mutex_init(&cp->mutex);
	error = kobject_set_name(&cp->subsys.kobj, "%s", cls->name);
	if (error)
		goto err_out;

	cp->subsys.kobj.kset = class_kset;
	cp->subsys.kobj.ktype = &class_ktype;
	cp->class_ = cls;

	// From here on class_to_subsys can find the class, so the lists and the mutex are initialised
	// above.
	error = kset_register(&cp->subsys);
	if (error)
		goto err_out;

	error = sysfs_create_groups(&cp->subsys.kobj, cls->class_groups);
	if (error) {
		// Undone by hand instead of through kset_unregister, whose release would call
		// cls->class_release. class_create frees cls itself when registration fails, so a release
		// here would free it twice.
		kobject_del(&cp->subsys.kobj);
		kfree(cp->subsys.kobj.name);
		goto err_out;
	}
	return 0;

err_out:
	kfree(cp);
	return error;
}

// Removes the groups and takes the class out of the registry. Members, interfaces or iterators
// that still hold references delay class_release.
void class_unregister(const struct class_ *cls)
{
	struct subsys_private *sp = class_to_subsys(cls);

	if (!sp)
		return;

	pr_debug("device class '%s': unregistering\n", cls->name);

	sysfs_remove_groups(&sp->subsys.kobj, cls->class_groups);
	kset_unregister(&sp->subsys);
	// Drops the lookup's own reference. If it is the last, class_release runs here and cls may be
	// freed, so cls must not be used below.
	kset_put(&sp->subsys);
}

} // extern "C"

static void class_create_release(const struct class_ *cls)
{
	pr_debug("%s called for %s\n", __func__, cls->name);
	kfree(cls);
}

extern "C" {

// Allocates and registers a class in one step. Failure is returned as an error pointer, never as
// null, so callers test with IS_ERR.
struct class_ *class_create(const char *name)
{
	struct class_ *cls;
	int retval;

	cls = (struct class_ *)kzalloc(sizeof(*cls), GFP_KERNEL);
	if (!cls)
		return (struct class_ *)ERR_PTR(-ENOMEM);

	// Only the pointer is kept, so the string must live as long as the class.
	cls->name = name;
	// Ties the allocation to the record: the class is freed when the last reference to its record
	// goes, not directly in class_destroy.
	cls->class_release = class_create_release;

	retval = class_register(cls);
	if (retval) {
		kfree(cls);
		return (struct class_ *)ERR_PTR(retval);
	}
	return cls;
}

// Accepts null and error pointers, so the result of a failed class_create can be passed in
// unchecked.
void class_destroy(const struct class_ *cls)
{
	if (IS_ERR_OR_NULL(cls))
		return;
	class_unregister(cls);
}

bool class_is_registered(const struct class_ *cls)
{
	struct subsys_private *sp = class_to_subsys(cls);
	bool is_initialized = false;

	if (sp) {
		is_initialized = true;
		kset_put(&sp->subsys);
	}
	return is_initialized;
}

// Starts a walk over the members, optionally behind start and limited to one device type. Each
// init needs a matching class_dev_iter_exit, which gives back the class reference taken here.
void class_dev_iter_init(struct class_dev_iter *iter, const struct class_ *cls,
			 const struct device *start, const struct device_type *type)
{
	struct subsys_private *sp = class_to_subsys(cls);
	struct klist_node *start_knode = nullptr;

	// Zeroing first leaves iter->sp null for an unregistered class. The next call then returns
	// null and the exit does nothing, so callers need no extra test.
	memset(iter, 0, sizeof(*iter));
	if (!sp) {
		pr_crit("%s: class %p was not registered yet\n", __func__, cls);
		return;
	}

	if (start)
		start_knode = &start->p->knode_class;
	klist_iter_init_node(&sp->klist_devices, &iter->ki, start_knode);
	iter->type = type;
	// The iterator keeps the lookup's reference, so the class's record and list outlast the walk
	// even if the class is unregistered meanwhile.
	iter->sp = sp;
}

struct device *class_dev_iter_next(struct class_dev_iter *iter)
{
	struct klist_node *knode;
	struct device *dev;

	if (!iter->sp)
		return nullptr;

	// Devices of other types are passed over, so one call may advance several nodes. Without a
	// type filter the first node is returned.
	for (;;) {
		knode = klist_next(&iter->ki);
		if (!knode)
			return nullptr;
		// The device comes without a reference of its own; it is pinned through the list only
		// until the iterator moves on or exits.
		dev = to_device_private_class(knode)->device;
		if (!iter->type || iter->type == dev->type)
			return dev;
	}
}

void class_dev_iter_exit(struct class_dev_iter *iter)
{
	if (!iter->sp)
		return;
	klist_iter_exit(&iter->ki);
	kset_put(&iter->sp->subsys);
}

// Calls fn for each member until one call returns nonzero, and passes that value back. No lock is
// held around fn, so it may sleep.
int class_for_each_device(const struct class_ *cls, const struct device *start, void *data,
			  int (*fn)(struct device *dev, void *data))
{
	struct subsys_private *sp = class_to_subsys(cls);
	struct class_dev_iter iter;
	struct device *dev;
	int error = 0;

	if (!cls)
		return -EINVAL;
	if (!sp) {
		WARN(1, "%s called for class '%s' before it was initialized", __func__, cls->name);
		return -EINVAL;
	}

	class_dev_iter_init(&iter, cls, start, nullptr);
	while ((dev = class_dev_iter_next(&iter))) {
		error = fn(dev, data);
		if (error)
			break;
	}
	class_dev_iter_exit(&iter);
	kset_put(&sp->subsys);
	return error;
}

// Returns the first member that match accepts, with a reference the caller must put, or null.
struct device *class_find_device(const struct class_ *cls, const struct device *start,
				 const void *data, int (*match)(struct device *, const void *))
{
	struct subsys_private *sp = class_to_subsys(cls);
	struct class_dev_iter iter;
	struct device *dev;

	if (!cls)
		return nullptr;
	if (!sp) {
		WARN(1, "%s called for class '%s' before it was initialized", __func__, cls->name);
		return nullptr;
	}

	class_dev_iter_init(&iter, cls, start, nullptr);
	while ((dev = class_dev_iter_next(&iter))) {
		if (match(dev, data)) {
			// Taken before the iterator exits, because the exit gives up the hold that keeps the
			// device alive.
			get_device(dev);
			break;
		}
	}
	class_dev_iter_exit(&iter);
	kset_put(&sp->subsys);
	return dev;
}

// Adds an interface to a class and calls its add_dev for the members already there. The mutex is
// held throughout, so add_dev must not register or unregister an interface on the same class.
int class_interface_register(struct class_interface *class_intf)
{
	struct subsys_private *sp;
	const struct class_ *parent;
	struct class_dev_iter iter;
	struct device *dev;

	if (!class_intf || !class_intf->class_)
		return -ENODEV;

	parent = class_intf->class_;
	sp = class_to_subsys(parent);
	if (!sp)
		return -EINVAL;

	/* The reference is kept until class_interface_unregister. */
	Guard<struct mutex> guard(&sp->mutex);
	list_add_tail(&class_intf->node, &sp->interfaces);
	if (class_intf->add_dev) {
		class_dev_iter_init(&iter, parent, nullptr, nullptr);
		while ((dev = class_dev_iter_next(&iter)))
			class_intf->add_dev(dev);
		class_dev_iter_exit(&iter);
	}
	return 0;
}

// Reverses registration: the interface leaves the list first and then gets remove_dev for each
// present member, all under the mutex.
void class_interface_unregister(struct class_interface *class_intf)
{
	struct subsys_private *sp;
	const struct class_ *parent = class_intf->class_;
	struct class_dev_iter iter;
	struct device *dev;

	if (!parent)
		return;

	sp = class_to_subsys(parent);
	if (!sp)
		return;

	{
		Guard<struct mutex> guard(&sp->mutex);
		list_del_init(&class_intf->node);
		if (class_intf->remove_dev) {
			class_dev_iter_init(&iter, parent, nullptr, nullptr);
			while ((dev = class_dev_iter_next(&iter)))
				class_intf->remove_dev(dev);
			class_dev_iter_exit(&iter);
		}
	}

	/* The lookup's reference and the one registration kept. */
	kset_put(&sp->subsys);
	// Gives up registration's reference, so the record may be freed here. The guard's scope has
	// ended above, because unlocking a mutex inside a freed record would be invalid.
	kset_put(&sp->subsys);
}

// Serves a fixed string kept beside the attribute, so it may be installed only for attributes
// embedded in a class_attribute_string.
ssize_t show_class_attr_string(const struct class_ *cls, const struct class_attribute *attr,
			       char *buf)
{
	const struct class_attribute_string *cs =
		container_of(attr, struct class_attribute_string, attr);

	return sysfs_emit(buf, "%s\n", cs->str);
}

// Makes a bare directory under "class" with no record behind it, for links only. Returns null on
// failure, not an error pointer. It lives outside the registry's own records, so class_to_subsys
// never returns it.
struct class_compat *class_compat_register(const char *name)
{
	struct class_compat *cls;

	cls = (struct class_compat *)kmalloc(sizeof(struct class_compat), GFP_KERNEL);
	if (!cls)
		return nullptr;
	cls->kobj = kobject_create_and_add(name, &class_kset->kobj);
	if (!cls->kobj) {
		kfree(cls);
		return nullptr;
	}
	return cls;
}

void class_compat_unregister(struct class_compat *cls)
{
	kobject_put(cls->kobj);
	kfree(cls);
}

// Links the device into the compatibility directory under its own name and, if device_link is
// given, adds a "device" link from the device to it.
int class_compat_create_link(struct class_compat *cls, struct device *dev,
			     struct device *device_link)
{
	int error;

	error = sysfs_create_link(cls->kobj, &dev->kobj, dev_name(dev));
	if (error)
		return error;

	/* Old user space finds the physical device through "device". */
	if (device_link) {
		error = sysfs_create_link(&dev->kobj, &device_link->kobj, "device");
		// Both links or none: a failed second link takes the first away again.
		if (error)
			sysfs_remove_link(cls->kobj, dev_name(dev));
	}
	return error;
}

// Pass the same device_link as at creation; with null, the "device" link stays behind.
void class_compat_remove_link(struct class_compat *cls, struct device *dev,
			      struct device *device_link)
{
	if (device_link)
		sysfs_remove_link(&dev->kobj, "device");
	sysfs_remove_link(cls->kobj, dev_name(dev));
}

// Has to run before the first class is registered, since class_register places each record in this
// kset.
int __init classes_init(void)
{
	class_kset = kset_create_and_add("class", nullptr, nullptr);
	if (!class_kset)
		return -ENOMEM;
	return 0;
}

} // extern "C"
