// Buses: the registry under the sysfs directory "bus", each bus's device
// and driver lists and files, subsystem interfaces and subsystems with a
// root device.
//
// A bus's state is a subsys_private, a member of bus_kset; every operation
// finds it by walking that kset (bus_to_subsys) and holds a reference on it
// until it returns. Each device added and each driver and interface
// registered keeps one more reference until it goes.
//
// Locking: bus_kset->list_lock guards the registry walk and is never held
// while calling out. sp->mutex serialises the interface list against
// device addition and removal, so an interface sees every device once.
// The device and driver lists are klists, walked without a lock.
#include <korvu/device.h>
#include <korvu/device/bus.h>
#include <korvu/device/driver.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kobject.h>
#include <korvu/mutex.h>
#include <korvu/notifier.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>

#include "base.h"

// Null until buses_init succeeds. bus_to_subsys tests for that, so a lookup made earlier reports
// an unregistered bus instead of walking a null kset.
static struct kset *bus_kset;
struct kset *system_kset;

// sysfs passes back only the small attribute embedded in the larger structure, and container_of
// steps from it to the enclosing one. The cast is unchecked, so a file served by these operations
// must be embedded in the matching type.
#define to_bus_attr(_attr) container_of(_attr, struct bus_attribute, attr)
#define to_drv_attr(_attr) container_of(_attr, struct driver_attribute, attr)

// Null passes through unchanged, which lets callers chain it onto a lookup without a test of their
// own.
static struct subsys_private *subsys_get(struct subsys_private *sp)
{
	if (sp)
		kset_get(&sp->subsys);
	return sp;
}

// Dropping the last reference runs bus_release, which frees sp, so sp must not be used after the
// caller's final put.
static void subsys_put(struct subsys_private *sp)
{
	if (sp)
		kset_put(&sp->subsys);
}

/* Holds a reference on a looked-up private record for one scope. */
class SubsysRef {
public:
	// Takes over the reference the caller already holds, normally the one from bus_to_subsys,
	// without taking another. A null record is accepted and the destructor then does nothing.
	explicit SubsysRef(struct subsys_private *sp) : sp_(sp) {}
	~SubsysRef() { subsys_put(sp_); }
	// A copy would put the same reference twice, so copying and assigning are forbidden. Functions
	// whose reference must outlive the call, such as bus_add_device, use a plain pointer instead.
	SubsysRef(const SubsysRef &) = delete;
	SubsysRef &operator=(const SubsysRef &) = delete;
	struct subsys_private *get() const { return sp_; }
	struct subsys_private *operator->() const { return sp_; }
	explicit operator bool() const { return sp_ != nullptr; }

private:
	struct subsys_private *sp_;
};

/* Names written to "bind", "unbind" and "drivers_probe" may end with one
 * newline. */
static int device_match_written_name(struct device *dev, const void *data)
{
	const char *name = dev_name(dev);
	const char *buf = (const char *)data;
	size_t len = strlen(buf);

	// Only one newline is forgiven: "eth0\n" has length 5, is cut to 4 and matches "eth0", while
	// "eth0\n\n" is cut to 5 and matches nothing of that name.
	if (len && buf[len - 1] == '\n')
		len--;
	// Comparing the lengths first keeps memcmp inside both strings and stops a prefix such as
	// "eth" from matching "eth0".
	return strlen(name) == len && !memcmp(name, buf, len);
}

// The device returned carries the reference taken by bus_find_device, so the caller has to put it.
static struct device *bus_find_device_by_written_name(const struct bus_type *bus, const char *buf)
{
	return bus_find_device(bus, nullptr, buf, device_match_written_name);
}

/* sysfs operations of driver directories. */

static ssize_t drv_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct driver_attribute *drv_attr = to_drv_attr(attr);
	struct driver_private *drv_priv = to_driver(kobj);

	// A file without a show handler fails with an I/O error rather than reading as empty.
	if (!drv_attr->show)
		return -EIO;
	return drv_attr->show(drv_priv->driver, buf);
}

static ssize_t drv_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf,
			      size_t count)
{
	struct driver_attribute *drv_attr = to_drv_attr(attr);
	struct driver_private *drv_priv = to_driver(kobj);

	if (!drv_attr->store)
		return -EIO;
	return drv_attr->store(drv_priv->driver, buf, count);
}

static const struct sysfs_ops driver_sysfs_ops = {
	.show = drv_attr_show,
	.store = drv_attr_store,
};

// Runs when the last reference on the driver's kobject goes. It frees only the private part
// allocated in bus_add_driver; the device_driver itself is left alone.
static void driver_release(struct kobject *kobj)
{
	struct driver_private *drv_priv = to_driver(kobj);

	pr_debug("driver: '%s': %s\n", kobject_name(kobj), __func__);
	kfree(drv_priv);
}

static const struct kobj_type driver_ktype = {
	.release = driver_release,
	.sysfs_ops = &driver_sysfs_ops,
};

/* sysfs operations of bus directories. */

static ssize_t bus_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct bus_attribute *bus_attr = to_bus_attr(attr);
	struct subsys_private *sp = to_subsys_private(kobj);

	if (!bus_attr->show)
		return -EIO;
	return bus_attr->show(sp->bus, buf);
}

static ssize_t bus_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf,
			      size_t count)
{
	struct bus_attribute *bus_attr = to_bus_attr(attr);
	struct subsys_private *sp = to_subsys_private(kobj);

	if (!bus_attr->store)
		return -EIO;
	return bus_attr->store(sp->bus, buf, count);
}

static const struct sysfs_ops bus_sysfs_ops = {
	.show = bus_attr_show,
	.store = bus_attr_store,
};

// Runs when the last reference goes, which may be well after bus_unregister: lookups in progress
// and still registered devices, drivers and interfaces each hold one.
static void bus_release(struct kobject *kobj)
{
	kfree(to_subsys_private(kobj));
}

static const struct kobj_type bus_ktype = {
	.release = bus_release,
	.sysfs_ops = &bus_sysfs_ops,
};

/* Only the bus directories themselves announce themselves, not their
 * "devices" and "drivers" children. */
static int bus_uevent_filter(const struct kobject *kobj)
{
	// The ktype tells them apart: bus_register installs bus_ktype on the bus's own kobject, while
	// the child ksets get theirs from kset_create_and_add.
	return get_ktype(kobj) == &bus_ktype;
}

static const struct kset_uevent_ops bus_uevent_ops = {
	.filter = bus_uevent_filter,
};

// Finds the record whose bus pointer equals the argument; the address is the key, not the name. A
// hit comes back with a reference that the caller must drop or deliberately keep. Null means a
// null bus, one that is not registered, or a registry that does not exist yet.
extern "C" struct subsys_private *bus_to_subsys(const struct bus_type *bus)
{
	struct subsys_private *sp = nullptr, *iter;
	struct kobject *kobj;

	if (!bus || !bus_kset)
		return nullptr;

	spin_lock(&bus_kset->list_lock);
	if (list_empty(&bus_kset->list))
		goto done;
	list_for_each_entry(kobj, &bus_kset->list, entry) {
		iter = to_subsys_private(kobj);
		if (iter->bus == bus) {
			// The reference is taken before list_lock is released, since afterwards a concurrent
			// unregistration could free the record.
			sp = subsys_get(iter);
			break;
		}
	}
done:
	spin_unlock(&bus_kset->list_lock);
	return sp;
}

/* Files of a driver directory. */

static ssize_t unbind_store(struct device_driver *drv, const char *buf, size_t count)
{
	const struct bus_type *bus = drv->bus;
	struct device *dev;
	// Stays the result both when no device has the written name and when the device found is not
	// bound to this driver.
	int err = -ENODEV;

	dev = bus_find_device_by_written_name(bus, buf);
	// Without the comparison, writing to one driver's file could detach a device that another
	// driver is using.
	if (dev && dev->driver == drv) {
		device_driver_detach(dev);
		err = count;
	}
	put_device(dev);
	return err;
}
static DRIVER_ATTR_WO(unbind);

static ssize_t bind_store(struct device_driver *drv, const char *buf, size_t count)
{
	const struct bus_type *bus = drv->bus;
	struct device *dev;
	int err = -ENODEV;

	dev = bus_find_device_by_written_name(bus, buf);
	// The driver must still match the device, so this file picks among suitable devices but does
	// not force a driver onto one it would refuse.
	if (dev && driver_match_device(drv, dev)) {
		err = device_driver_attach(drv, dev);
		// A store reports the number of bytes it consumed, so the zero that means success here is
		// turned into count.
		if (!err)
			err = count;
	}
	put_device(dev);
	return err;
}
static DRIVER_ATTR_WO(bind);

static ssize_t uevent_store(struct device_driver *drv, const char *buf, size_t count)
{
	int rc = kobject_synth_uevent(&drv->p->kobj, buf, count);

	return rc ? rc : count;
}
static DRIVER_ATTR_WO(uevent);

/* Files of a bus directory. */

static ssize_t drivers_autoprobe_show(const struct bus_type *bus, char *buf)
{
	SubsysRef sp(bus_to_subsys(bus));

	if (!sp)
		return -EINVAL;
	return sysfs_emit(buf, "%d\n", sp->drivers_autoprobe);
}

static ssize_t drivers_autoprobe_store(const struct bus_type *bus, const char *buf, size_t count)
{
	SubsysRef sp(bus_to_subsys(bus));

	if (!sp)
		return -EINVAL;
	// Only the first character counts: "0" and "01" switch probing off, while "1", "no" and an
	// empty text switch it on.
	sp->drivers_autoprobe = buf[0] != '0';
	return count;
}
static BUS_ATTR_RW(drivers_autoprobe);

static int bus_rescan_devices_helper(struct device *dev, void *data)
{
	int ret = 0;

	// A device that already has a driver is left alone and counts as success.
	if (!dev->driver) {
		// Some buses require the parent to be locked around a probe. The pointer is fetched once
		// so that the lock and the unlock act on the same parent, or both are skipped.
		struct device *parent = dev->bus->need_parent_lock ? dev->parent : nullptr;

		if (parent)
			device_lock(parent);
		ret = device_attach(dev);
		if (parent)
			device_unlock(parent);
	}
	// Positive results are folded into 0. bus_for_each_dev stops at the first nonzero value, so
	// otherwise a rescan would end at the first device that got a driver.
	return ret < 0 ? ret : 0;
}

static ssize_t drivers_probe_store(const struct bus_type *bus, const char *buf, size_t count)
{
	struct device *dev;
	int err = -EINVAL;

	dev = bus_find_device_by_written_name(bus, buf);
	if (!dev)
		return -ENODEV;
	// Zero covers a device that was already bound and one that no driver wanted, so a successful
	// write does not prove that the device now has a driver.
	if (bus_rescan_devices_helper(dev, nullptr) == 0)
		err = count;
	put_device(dev);
	return err;
}
static BUS_ATTR_WO(drivers_probe);

static ssize_t bus_uevent_store(const struct bus_type *bus, const char *buf, size_t count)
{
	SubsysRef sp(bus_to_subsys(bus));
	int ret;

	if (!sp)
		return -EINVAL;
	// The event is sent for the bus's own kobject, and the text written is handed on for
	// kobject_synth_uevent to interpret.
	ret = kobject_synth_uevent(&sp->subsys.kobj, buf, count);
	return ret ? ret : count;
}
/* The bus's "uevent" file shares its name with the driver's. */
static struct bus_attribute bus_attr_uevent = __ATTR(uevent, 0200, nullptr, bus_uevent_store);

/* "driver_override" of the devices of buses that ask for it. */

static ssize_t driver_override_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	// Held while the name is formatted, because a concurrent store swaps the pointer under this
	// lock and then frees the old string.
	Guard<spinlock_t> guard(&dev->driver_override.lock);

	return sysfs_emit(buf, "%s\n", dev->driver_override.name);
}

/* Replaces *override with the text up to its first newline; an empty text
 * or a lone newline clears it. Lock guards the stored pointer. */
template <typename Lock>
static int set_override(const char **override, const char *s, size_t len, Lock lock)
{
	const char *newer, *old;
	char *cp;

	if (!override || !s)
		return -EINVAL;
	/* The text comes from a page; one byte stays for the NUL. */
	if (len >= (PAGE_SIZE - 1))
		return -EINVAL;
	// The length is cut at an embedded NUL, so a text that starts with one counts as empty and
	// takes the clearing path below.
	len = strnlen(s, len);

	if (!len) {
		lock(true);
		old = *override;
		*override = nullptr;
		// Once the pointer is replaced and the lock released, nobody who reads it under the lock
		// can still reach the old string, so it can be freed outside.
		lock(false);
		kfree(old);
		return 0;
	}

	// GFP_KERNEL may sleep, so the copy is made before taking the lock, which for
	// driver_override_store is a spinlock.
	cp = kstrndup(s, len, GFP_KERNEL);
	if (!cp)
		return -ENOMEM;
	// Everything after the first newline is dropped: "foo\n" and "foo\nbar" both store "foo", and
	// "\n" leaves an empty string, handled below as a request to clear.
	if (char *nl = strchr(cp, '\n'))
		*nl = '\0';
	newer = cp;

	lock(true);
	old = *override;
	if (cp[0] == '\0') {
		/* A lone newline clears the override. */
		*override = nullptr;
		kfree(newer);
	} else {
		*override = newer;
	}
	lock(false);
	kfree(old);
	return 0;
}

static ssize_t driver_override_store(struct device *dev, struct device_attribute *attr,
				     const char *buf, size_t count)
{
	// The sysfs override has a spinlock of its own. The lambda adapts it to the take-or-release
	// call that set_override expects.
	spinlock_t *l = &dev->driver_override.lock;
	int ret = set_override(&dev->driver_override.name, buf, count, [l](bool take) {
		if (take)
			spin_lock(l);
		else
			spin_unlock(l);
	});

	return ret ? ret : count;
}
static DEVICE_ATTR_RW(driver_override);

static struct attribute *driver_override_dev_attrs[] = {
	&dev_attr_driver_override.attr,
	nullptr,
};

static const struct attribute_group driver_override_dev_group = {
	.attrs = driver_override_dev_attrs,
};

static const struct attribute_group *driver_override_dev_groups[] = {
	&driver_override_dev_group,
	nullptr,
};

// Advances the iterator and maps the list node back to its device, or returns null at the end. The
// iterator holds only the current node, so a caller that wants to keep the device must take its
// own reference before moving on.
static struct device *next_device(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);

	return n ? to_device_private_bus(n)->device : nullptr;
}

// The driver list is linked through the private part, so the node leads first to driver_private
// and from there to the driver.
static struct device_driver *next_driver(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);

	return n ? container_of(n, struct driver_private, knode_bus)->driver : nullptr;
}

/* The bus device list pins each device while it is on the list. */
static void klist_devices_get(struct klist_node *n)
{
	get_device(to_device_private_bus(n)->device);
}

static void klist_devices_put(struct klist_node *n)
{
	put_device(to_device_private_bus(n)->device);
}

extern "C" {

// For an override pointer guarded by the device lock rather than by a spinlock. The lock is taken
// here, so the caller must not already hold it.
int driver_set_override(struct device *dev, const char **override, const char *s, size_t len)
{
	return set_override(override, s, len, [dev](bool take) {
		if (take)
			device_lock(dev);
		else
			device_unlock(dev);
	});
}

// The bus must already be findable through bus_to_subsys. bus_register therefore calls this only
// after its kset has been added.
int bus_create_file(const struct bus_type *bus, struct bus_attribute *attr)
{
	SubsysRef sp(bus_to_subsys(bus));

	if (!sp)
		return -EINVAL;
	return sysfs_create_file(&sp->subsys.kobj, &attr->attr);
}

void bus_remove_file(const struct bus_type *bus, struct bus_attribute *attr)
{
	SubsysRef sp(bus_to_subsys(bus));

	if (sp)
		sysfs_remove_file(&sp->subsys.kobj, &attr->attr);
}

// Calls fn for each device until one call returns nonzero, and returns that value. An empty list
// gives 0 and an unregistered bus -EINVAL.
int bus_for_each_dev(const struct bus_type *bus, struct device *start, void *data, device_iter_t fn)
{
	SubsysRef sp(bus_to_subsys(bus));
	struct klist_iter i;
	struct device *dev;
	int error = 0;

	if (!sp)
		return -EINVAL;
	// With a start device the walk begins behind it, so the last device seen can be passed to
	// resume. A null start, or one without a private part, begins at the head.
	klist_iter_init_node(&sp->klist_devices, &i,
			     (start && start->p) ? &start->p->knode_bus : nullptr);
	// The error is tested before the iterator advances, so the walk ends on the device whose
	// callback failed.
	while (!error && (dev = next_device(&i)))
		error = fn(dev, data);
	klist_iter_exit(&i);
	return error;
}

// Returns the first device that match accepts, with a reference for the caller to put, or null if
// none is accepted or the bus is not registered.
struct device *bus_find_device(const struct bus_type *bus, struct device *start, const void *data,
			       device_match_t match)
{
	SubsysRef sp(bus_to_subsys(bus));
	struct klist_iter i;
	struct device *dev;

	if (!sp)
		return nullptr;
	klist_iter_init_node(&sp->klist_devices, &i,
			     (start && start->p) ? &start->p->knode_bus : nullptr);
	// The reference is taken while the iterator still pins the node; after klist_iter_exit the
	// device could go away. When the list runs out, dev is null and becomes the result.
	while ((dev = next_device(&i)))
		if (match(dev, data) && get_device(dev))
			break;
	klist_iter_exit(&i);
	return dev;
}

// The driver counterpart of bus_for_each_dev. A start driver must have been added to a bus,
// because its private part is used without a test.
int bus_for_each_drv(const struct bus_type *bus, struct device_driver *start, void *data,
		     int (*fn)(struct device_driver *, void *))
{
	SubsysRef sp(bus_to_subsys(bus));
	struct klist_iter i;
	struct device_driver *drv;
	int error = 0;

	if (!sp)
		return -EINVAL;
	klist_iter_init_node(&sp->klist_drivers, &i, start ? &start->p->knode_bus : nullptr);
	while ((drv = next_driver(&i)) && !error)
		error = fn(drv, data);
	klist_iter_exit(&i);
	return error;
}

// Makes the device's files and links and puts it on the bus list, but binds no driver;
// bus_probe_device does that afterwards. A device without a bus succeeds with nothing done.
int bus_add_device(struct device *dev)
{
	struct subsys_private *sp;
	int error;

	if (!dev->bus)
		return 0;
	sp = bus_to_subsys(dev->bus);
	if (!sp) {
		pr_err("%s: cannot add device '%s' to unregistered bus '%s'\n", __func__,
		       dev_name(dev), dev->bus->name);
		return -EINVAL;
	}

	/* The reference is kept until bus_remove_device. */
	pr_debug("bus: '%s': add device %s\n", sp->bus->name, dev_name(dev));

	error = device_add_groups(dev, sp->bus->dev_groups);
	if (error)
		goto out_put;

	if (sp->bus->driver_override) {
		error = device_add_groups(dev, driver_override_dev_groups);
		if (error)
			goto out_groups;
	}

	error = sysfs_create_link(&sp->devices_kset->kobj, &dev->kobj, dev_name(dev));
	if (error)
		goto out_override;

	error = sysfs_create_link(&dev->kobj, &sp->subsys.kobj, "subsystem");
	if (error)
		goto out_subsys;

	// Listed last, so walks and lookups by name find the device only once its files and links are
	// in place. No step after it can fail, so the error path never has to unlist.
	klist_add_tail(&dev->p->knode_bus, &sp->klist_devices);
	return 0;

// Each label undoes the steps completed before the failure, in reverse. If the "subsystem" link
// fails, the link under "devices" goes first, then both groups, and last the reference.
out_subsys:
	sysfs_remove_link(&sp->devices_kset->kobj, dev_name(dev));
out_override:
	if (sp->bus->driver_override)
		device_remove_groups(dev, driver_override_dev_groups);
out_groups:
	device_remove_groups(dev, sp->bus->dev_groups);
out_put:
	subsys_put(sp);
	return error;
}

// Follows bus_add_device: offers the new device to the drivers, then announces it to the
// registered interfaces. A device without a bus finds no record and returns early.
void bus_probe_device(struct device *dev)
{
	SubsysRef sp(bus_to_subsys(dev->bus));
	struct subsys_interface *sif;

	if (!sp)
		return;

	if (sp->drivers_autoprobe)
		device_initial_probe(dev);

	// Interface registration and removal take the same mutex, so the list cannot change under the
	// loop. An add_dev callback must not register or unregister an interface on this bus, as it
	// would wait for a mutex its own caller holds.
	Guard<struct mutex> guard(&sp->mutex);
	list_for_each_entry(sif, &sp->interfaces, node)
		if (sif->add_dev)
			sif->add_dev(dev, sif);
}

// Undoes bus_add_device and bus_probe_device. It returns quietly if the device has no bus or the
// bus is unknown.
void bus_remove_device(struct device *dev)
{
	struct subsys_private *sp = bus_to_subsys(dev->bus);
	struct subsys_interface *sif;

	if (!sp)
		return;

	{
		// Interfaces hear of the removal first, while the device still has its files, its links
		// and its driver.
		Guard<struct mutex> guard(&sp->mutex);
		list_for_each_entry(sif, &sp->interfaces, node)
			if (sif->remove_dev)
				sif->remove_dev(dev, sif);
	}

	sysfs_remove_link(&dev->kobj, "subsystem");
	sysfs_remove_link(&sp->devices_kset->kobj, dev_name(dev));
	if (dev->bus->driver_override)
		device_remove_groups(dev, driver_override_dev_groups);
	device_remove_groups(dev, dev->bus->dev_groups);
	// The device may already be off the list, and deleting the node twice would drop its list
	// reference twice.
	if (klist_node_attached(&dev->p->knode_bus))
		klist_del(&dev->p->knode_bus);

	pr_debug("bus: '%s': remove device %s\n", dev->bus->name, dev_name(dev));
	// The driver goes only after the device is unlisted, so a new walk over the bus can no longer
	// find the device and offer it to a driver again.
	device_release_driver(dev);

	/* The lookup's reference and the one bus_add_device kept. */
	subsys_put(sp);
	// The first put cannot be the last one, since the reference from bus_add_device is still
	// outstanding; only after this one may the record disappear.
	subsys_put(sp);
}

// Both files or neither: if "bind" cannot be made, "unbind" is taken away again.
static int add_bind_files(struct device_driver *drv)
{
	int ret = driver_create_file(drv, &driver_attr_unbind);

	if (ret == 0) {
		ret = driver_create_file(drv, &driver_attr_bind);
		if (ret)
			driver_remove_file(drv, &driver_attr_unbind);
	}
	return ret;
}

static void remove_bind_files(struct device_driver *drv)
{
	driver_remove_file(drv, &driver_attr_bind);
	driver_remove_file(drv, &driver_attr_unbind);
}

// Creates the driver's private part and directory, lists the driver, and binds it to waiting
// devices if autoprobing is on. Failures up to the module links undo the registration; later ones
// are only logged.
int bus_add_driver(struct device_driver *drv)
{
	struct subsys_private *sp = bus_to_subsys(drv->bus);
	struct driver_private *priv;
	int error = 0;

	if (!sp)
		return -EINVAL;

	/* The reference is kept until bus_remove_driver. */
	pr_debug("bus: '%s': add driver %s\n", sp->bus->name, drv->name);

	priv = (struct driver_private *)kzalloc(sizeof(*priv), GFP_KERNEL);
	if (!priv) {
		error = -ENOMEM;
		goto out_put_bus;
	}
	// The list of devices bound to this driver takes no references through callbacks, unlike the
	// bus's device list.
	klist_init(&priv->klist_devices, nullptr, nullptr);
	priv->driver = drv;
	drv->p = priv;
	// Setting the kset before the add places the driver's directory under the bus's "drivers".
	priv->kobj.kset = sp->drivers_kset;
	error = kobject_init_and_add(&priv->kobj, &driver_ktype, nullptr, "%s", drv->name);
	if (error)
		goto out_unregister;

	// Listed before probing, so a device added meanwhile can already find the driver.
	klist_add_tail(&priv->knode_bus, &sp->klist_drivers);
	if (sp->drivers_autoprobe) {
		error = driver_attach(drv);
		if (error)
			goto out_del_list;
	}
	error = module_add_driver(drv->owner, drv);
	if (error) {
		pr_err("%s: failed to create module links for %s\n", __func__, drv->name);
		goto out_detach;
	}

	// From here on a failure costs only some sysfs files. The driver may already be serving
	// devices, so errors are logged and the function still returns 0.
	error = driver_create_file(drv, &driver_attr_uevent);
	if (error)
		pr_err("%s: uevent attr (%s) failed\n", __func__, drv->name);
	error = driver_add_groups(drv, sp->bus->drv_groups);
	if (error)
		pr_err("%s: driver_add_groups(%s) failed\n", __func__, drv->name);

	if (!drv->suppress_bind_attrs) {
		error = add_bind_files(drv);
		if (error)
			pr_err("%s: add_bind_files(%s) failed\n", __func__, drv->name);
	}
	return 0;

out_detach:
	driver_detach(drv);
out_del_list:
	klist_del(&priv->knode_bus);
out_unregister:
	// Once kobject_init_and_add has run, even without success, the private part belongs to its
	// reference count and must not be freed directly.
	kobject_put(&priv->kobj);
	/* drv->p is freed by the kobject's release. */
	drv->p = nullptr;
out_put_bus:
	subsys_put(sp);
	return error;
}

// Removes the files first so that no new bind can be requested through them, then unlists the
// driver, detaches its devices and drops its kobject.
void bus_remove_driver(struct device_driver *drv)
{
	struct subsys_private *sp = bus_to_subsys(drv->bus);

	if (!sp)
		return;

	pr_debug("bus: '%s': remove driver %s\n", sp->bus->name, drv->name);

	if (!drv->suppress_bind_attrs)
		remove_bind_files(drv);
	driver_remove_groups(drv, sp->bus->drv_groups);
	driver_remove_file(drv, &driver_attr_uevent);
	klist_remove(&drv->p->knode_bus);
	// The driver is already off the bus list here, so a device being detached cannot find it again
	// through a walk.
	driver_detach(drv);
	module_remove_driver(drv);
	kobject_put(&drv->p->kobj);

	/* The lookup's reference and the one bus_add_driver kept. */
	subsys_put(sp);
	// Registration's reference goes last, because the steps above still use sp for the driver
	// groups.
	subsys_put(sp);
}

int module_add_driver(struct module *mod, const struct device_driver *drv)
{
	/* Modules have no sysfs directories in this kernel, neither loaded
	 * ones nor the built-in records named by mod_name, so there is no
	 * module to link the driver with. */
	return 0;
}

void module_remove_driver(const struct device_driver *drv) {}

// Offers each driverless device on the bus to the drivers again. The first probe error ends the
// walk and is returned.
int bus_rescan_devices(const struct bus_type *bus)
{
	return bus_for_each_dev(bus, nullptr, nullptr, bus_rescan_devices_helper);
}

int device_reprobe(struct device *dev)
{
	// The current driver has to be detached first, because the rescan helper skips bound devices.
	if (dev->driver)
		device_driver_detach(dev);
	if (dev->driver)
		return 0;
	return bus_rescan_devices_helper(dev, nullptr);
}

// Builds the bus's record and directory: the kset first, then "uevent", the "devices" and
// "drivers" children, the probe files and the bus's own groups. The bus pointer itself is stored
// and serves as the lookup key, so the bus_type must stay valid while registered.
int bus_register(const struct bus_type *bus)
{
	struct subsys_private *priv;
	struct kobject *bus_kobj;
	int retval;

	priv = (struct subsys_private *)kzalloc(sizeof(*priv), GFP_KERNEL);
	if (!priv)
		return -ENOMEM;

	priv->bus = bus;
	init_rwsem(&priv->bus_notifier.rwsem);
	priv->bus_notifier.head = nullptr;

	bus_kobj = &priv->subsys.kobj;
	retval = kobject_set_name(bus_kobj, "%s", bus->name);
	if (retval)
		goto out;

	// Joining bus_kset makes the record visible to bus_to_subsys, and bus_ktype hands its freeing
	// to bus_release.
	bus_kobj->kset = bus_kset;
	bus_kobj->ktype = &bus_ktype;
	priv->drivers_autoprobe = 1;

	// Must come before any bus_create_file call, since those look the bus up in the registry and
	// would return -EINVAL.
	retval = kset_register(&priv->subsys);
	if (retval)
		goto out;

	retval = bus_create_file(bus, &bus_attr_uevent);
	if (retval)
		goto bus_uevent_fail;

	priv->devices_kset = kset_create_and_add("devices", nullptr, bus_kobj);
	if (!priv->devices_kset) {
		retval = -ENOMEM;
		goto bus_devices_fail;
	}

	priv->drivers_kset = kset_create_and_add("drivers", nullptr, bus_kobj);
	if (!priv->drivers_kset) {
		retval = -ENOMEM;
		goto bus_drivers_fail;
	}

	INIT_LIST_HEAD(&priv->interfaces);
	mutex_init(&priv->mutex);
	// The device list takes and drops a device reference with each node, so a listed device cannot
	// be freed during a walk. The driver list has no such callbacks.
	klist_init(&priv->klist_devices, klist_devices_get, klist_devices_put);
	klist_init(&priv->klist_drivers, nullptr, nullptr);

	retval = bus_create_file(bus, &bus_attr_drivers_probe);
	if (retval)
		goto bus_probe_files_fail;
	retval = bus_create_file(bus, &bus_attr_drivers_autoprobe);
	if (retval) {
		bus_remove_file(bus, &bus_attr_drivers_probe);
		goto bus_probe_files_fail;
	}

	retval = sysfs_create_groups(bus_kobj, bus->bus_groups);
	if (retval)
		goto bus_groups_fail;

	pr_debug("bus: '%s': registered\n", bus->name);
	return 0;

// The labels run in reverse order of creation. The files go before the bus's kset because
// bus_remove_file needs the registry entry to find their directory.
bus_groups_fail:
	bus_remove_file(bus, &bus_attr_drivers_autoprobe);
	bus_remove_file(bus, &bus_attr_drivers_probe);
bus_probe_files_fail:
	kset_unregister(priv->drivers_kset);
bus_drivers_fail:
	kset_unregister(priv->devices_kset);
bus_devices_fail:
	bus_remove_file(bus, &bus_attr_uevent);
bus_uevent_fail:
	/* The kset's release frees priv. */
	kset_unregister(&priv->subsys);
	return retval;
// Reached only while the kset is not registered, so no release callback will run and the record is
// freed by hand.
out:
	kfree(bus_kobj->name);
	kfree(priv);
	return retval;
}

// Takes the bus out of the registry. The record itself lasts until the last device, driver,
// interface or lookup lets go of it.
void bus_unregister(const struct bus_type *bus)
{
	struct subsys_private *sp = bus_to_subsys(bus);

	if (!sp)
		return;

	pr_debug("bus: '%s': unregistering\n", bus->name);
	// Set only for subsystems made by subsys_register. The root device is itself registered
	// separately and would otherwise outlive its subsystem.
	if (sp->dev_root)
		device_unregister(sp->dev_root);

	sysfs_remove_groups(&sp->subsys.kobj, bus->bus_groups);
	// Must precede the kset's unregistration: bus_remove_file looks the bus up again and silently
	// does nothing once it is gone.
	bus_remove_file(bus, &bus_attr_drivers_autoprobe);
	bus_remove_file(bus, &bus_attr_drivers_probe);
	bus_remove_file(bus, &bus_attr_uevent);

	kset_unregister(sp->drivers_kset);
	kset_unregister(sp->devices_kset);
	kset_unregister(&sp->subsys);
	subsys_put(sp);
}

bool bus_is_registered(const struct bus_type *bus)
{
	SubsysRef sp(bus_to_subsys(bus));

	return bool(sp);
}

struct kset *bus_get_kset(const struct bus_type *bus)
{
	SubsysRef sp(bus_to_subsys(bus));

	return sp ? &sp->subsys : nullptr;
}

// The caller receives a reference and has to put it. A bus registered without a root device has a
// null dev_root.
struct device *bus_get_dev_root(const struct bus_type *bus)
{
	SubsysRef sp(bus_to_subsys(bus));

	return sp ? get_device(sp->dev_root) : nullptr;
}

// The chain lives in the private record, so a notifier can be added only while the bus is
// registered.
int bus_register_notifier(const struct bus_type *bus, struct notifier_block *nb)
{
	SubsysRef sp(bus_to_subsys(bus));

	if (!sp)
		return -EINVAL;
	return blocking_notifier_chain_register(&sp->bus_notifier, nb);
}

int bus_unregister_notifier(const struct bus_type *bus, struct notifier_block *nb)
{
	SubsysRef sp(bus_to_subsys(bus));

	if (!sp)
		return -EINVAL;
	return blocking_notifier_chain_unregister(&sp->bus_notifier, nb);
}

// Passes the event and the device to the bus's notifiers. The chain may block, so call it only
// where sleeping is allowed.
void bus_notify(struct device *dev, enum bus_notifier_event value)
{
	SubsysRef sp(bus_to_subsys(dev->bus));

	if (sp)
		blocking_notifier_call_chain(&sp->bus_notifier, value, dev);
}

/* Places dev before the first sorted device it compares lower or equal
 * to. Caller holds the bus's klist lock. */
static void device_insertion_sort_klist(struct device *a, struct list_head *list,
					int (*compare)(const struct device *a,
						       const struct device *b))
{
	struct device_private *dev_prv;

	list_for_each_entry(dev_prv, list, knode_bus.n_node) {
		// Equal devices end up in reverse order of arrival. With keys 2, 1 and a second 2, the
		// list grows to [2], then [1, 2]; the second 2 passes 1, ties with the first 2 and goes
		// before it.
		if (compare(a, dev_prv->device) <= 0) {
			list_move_tail(&a->p->knode_bus.n_node, &dev_prv->knode_bus.n_node);
			return;
		}
	}
	list_move_tail(&a->p->knode_bus.n_node, list);
}

void bus_sort_breadthfirst(const struct bus_type *bus,
			   int (*compare)(const struct device *a, const struct device *b))
{
	SubsysRef sp(bus_to_subsys(bus));
	struct device_private *dev_prv, *tmp_prv;
	struct klist *device_klist;
	LIST_HEAD(sorted_devices);

	if (!sp)
		return;
	device_klist = &sp->klist_devices;

	// Keeps list changes out while nodes are moved between lists. It is a spinlock, so compare
	// must not sleep.
	Guard<spinlock_t> guard(&device_klist->k_lock);
	// The safe variant remembers the next node beforehand, since the current one leaves the list.
	// Nodes move directly, without the klist callbacks, so device references do not change.
	list_for_each_entry_safe(dev_prv, tmp_prv, &device_klist->k_list, knode_bus.n_node)
		device_insertion_sort_klist(dev_prv->device, &sorted_devices, compare);
	// All nodes have moved by now, so the splice refills an empty list in sorted order.
	list_splice(&sorted_devices, &device_klist->k_list);
}

// Adds an interface to a bus and calls its add_dev for the devices already listed. Later devices
// reach it through bus_probe_device.
int subsys_interface_register(struct subsys_interface *sif)
{
	struct subsys_private *sp;
	struct klist_iter iter;
	struct device *dev;

	if (!sif || !sif->subsys)
		return -ENODEV;

	sp = bus_to_subsys(sif->subsys);
	if (!sp)
		return -EINVAL;

	/* The reference is kept until subsys_interface_unregister. */
	Guard<struct mutex> guard(&sp->mutex);
	// Linking the interface and walking the devices happen under one hold of the mutex, so
	// bus_probe_device cannot run its interface loop in between.
	list_add_tail(&sif->node, &sp->interfaces);
	if (sif->add_dev) {
		klist_iter_init_node(&sp->klist_devices, &iter, nullptr);
		while ((dev = next_device(&iter)))
			sif->add_dev(dev, sif);
		klist_iter_exit(&iter);
	}
	return 0;
}

void subsys_interface_unregister(struct subsys_interface *sif)
{
	struct subsys_private *sp;
	struct klist_iter iter;
	struct device *dev;

	if (!sif || !sif->subsys)
		return;

	sp = bus_to_subsys(sif->subsys);
	if (!sp)
		return;

	{
		Guard<struct mutex> guard(&sp->mutex);
		// Off the list first, so later additions and removals skip the interface, and then
		// remove_dev runs for the devices still present. The mutex is held throughout, which also
		// bars callbacks from changing the interface list.
		list_del_init(&sif->node);
		if (sif->remove_dev) {
			klist_iter_init_node(&sp->klist_devices, &iter, nullptr);
			while ((dev = next_device(&iter)))
				sif->remove_dev(dev, sif);
			klist_iter_exit(&iter);
		}
	}

	/* The lookup's reference and the one registration kept. */
	subsys_put(sp);
	subsys_put(sp);
}

} // extern "C"

static void system_root_device_release(struct device *dev)
{
	kfree(dev);
}

// Registers the bus and then gives it a root device of the same name below parent_of_root,
// carrying the given groups. Any failure takes the bus down again.
static int subsys_register(const struct bus_type *subsys, const struct attribute_group **groups,
			   struct kobject *parent_of_root)
{
	struct subsys_private *sp;
	struct device *dev;
	int err;

	err = bus_register(subsys);
	if (err < 0)
		return err;

	sp = bus_to_subsys(subsys);
	if (!sp) {
		err = -EINVAL;
		goto err_sp;
	}

	dev = (struct device *)kzalloc(sizeof(struct device), GFP_KERNEL);
	if (!dev) {
		err = -ENOMEM;
		goto err_dev;
	}

	err = dev_set_name(dev, "%s", subsys->name);
	if (err < 0) {
		// The device has no reference count yet, so it is freed directly here.
		kfree(dev);
		goto err_dev;
	}

	dev->kobj.parent = parent_of_root;
	dev->groups = groups;
	dev->release = system_root_device_release;

	err = device_register(dev);
	if (err < 0) {
		// After device_register, even a failed one, the device is reference counted. The put runs
		// system_root_device_release, and a direct kfree would bypass that count.
		put_device(dev);
		goto err_dev;
	}

	// Stored only after success, so bus_unregister on the error path finds no root device and does
	// not unregister one that never came up.
	sp->dev_root = dev;
	subsys_put(sp);
	return 0;

err_dev:
	subsys_put(sp);
err_sp:
	bus_unregister(subsys);
	return err;
}

extern "C" {

// Needs system_kset, so buses_init must have succeeded first.
int subsys_system_register(const struct bus_type *subsys, const struct attribute_group **groups)
{
	return subsys_register(subsys, groups, &system_kset->kobj);
}

int subsys_virtual_register(const struct bus_type *subsys, const struct attribute_group **groups)
{
	struct kobject *virtual_dir = virtual_device_parent();

	if (!virtual_dir)
		return -ENOMEM;
	return subsys_register(subsys, groups, virtual_dir);
}

// Must run before any bus is registered and after devices_kset exists, since "system" is created
// below it.
int __init buses_init(void)
{
	bus_kset = kset_create_and_add("bus", &bus_uevent_ops, nullptr);
	if (!bus_kset)
		return -ENOMEM;

	system_kset = kset_create_and_add("system", nullptr, &devices_kset->kobj);
	if (!system_kset) {
		/* Without "system" no subsystem could register. */
		pr_err("%s: failed to create and add kset 'bus'\n", __func__);
		kset_unregister(bus_kset);
		// Cleared so that bus_to_subsys reports no bus instead of walking a kset that has been
		// given up.
		bus_kset = nullptr;
		return -ENOMEM;
	}
	return 0;
}

} // extern "C"
