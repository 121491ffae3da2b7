// Driver registration, the driver directory's files and the walks over a
// driver's bound devices.
#include <korvu/bug.h>
#include <korvu/device.h>
#include <korvu/device/driver.h>
#include <korvu/errno.h>
#include <korvu/kobject.h>
#include <korvu/printk.h>
#include <korvu/sysfs.h>

#include "base.h"

// Registers drivers with their bus and walks the devices bound to them. driver_register refuses an
// unregistered bus or a name already taken, attaches the driver to the bus, adds its attribute
// groups and only then announces it; driver_unregister removes the groups before leaving the bus.
// Both device walks step a klist iterator through next_device, which turns list nodes back into
// devices and gives null at the end.
static struct device *next_device(struct klist_iter *i)
{
	struct klist_node *n = klist_next(i);

	return n ? to_device_private_driver(n)->device : nullptr;
}

extern "C" {

// Starts after start, or at the head of the list when start is null, and stops at the first
// nonzero result of fn, which becomes the return value.
int driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
			   device_iter_t fn)
{
	struct klist_iter i;
	struct device *dev;
	int error = 0;

	if (!drv || !drv->p)
		return -EINVAL;

	klist_iter_init_node(&drv->p->klist_devices, &i,
			     (start && start->p) ? &start->p->knode_driver : nullptr);
	while (!error && (dev = next_device(&i)))
		error = fn(dev, data);
	// Drops the reference the iterator still holds on its current node when fn ended the walk
	// early.
	klist_iter_exit(&i);
	return error;
}

// A device found comes back with a reference, which the caller must drop with put_device.
struct device *driver_find_device(const struct device_driver *drv, struct device *start,
				  const void *data, device_match_t match)
{
	struct klist_iter i;
	struct device *dev;

	if (!drv || !drv->p)
		return nullptr;

	klist_iter_init_node(&drv->p->klist_devices, &i,
			     (start && start->p) ? &start->p->knode_driver : nullptr);
	while ((dev = next_device(&i)))
		if (match(dev, data) && get_device(dev))
			break;
	klist_iter_exit(&i);
	return dev;
}

int driver_create_file(const struct device_driver *drv, const struct driver_attribute *attr)
{
	if (!drv)
		return -EINVAL;
	return sysfs_create_file(&drv->p->kobj, &attr->attr);
}

void driver_remove_file(const struct device_driver *drv, const struct driver_attribute *attr)
{
	if (drv)
		sysfs_remove_file(&drv->p->kobj, &attr->attr);
}

int driver_add_groups(const struct device_driver *drv, const struct attribute_group **groups)
{
	return sysfs_create_groups(&drv->p->kobj, groups);
}

void driver_remove_groups(const struct device_driver *drv, const struct attribute_group **groups)
{
	sysfs_remove_groups(&drv->p->kobj, groups);
}

int driver_register(struct device_driver *drv)
{
	struct device_driver *other;
	int ret;

	if (!bus_is_registered(drv->bus)) {
		pr_err("Driver '%s' was unable to register with bus_type '%s' because the bus was not initialized.\n",
		       drv->name, drv->bus->name);
		return -EINVAL;
	}

	if ((drv->bus->probe && drv->probe) || (drv->bus->remove && drv->remove) ||
	    (drv->bus->shutdown && drv->shutdown))
		pr_warn("Driver '%s' needs updating - please use bus_type methods\n", drv->name);

	other = driver_find(drv->name, drv->bus);
	if (other) {
		pr_err("Error: Driver '%s' is already registered, aborting...\n", drv->name);
		return -EBUSY;
	}

	ret = bus_add_driver(drv);
	if (ret)
		return ret;
	ret = driver_add_groups(drv, drv->groups);
	if (ret) {
		// Undoes bus_add_driver, so a failed registration leaves nothing on the bus.
		bus_remove_driver(drv);
		return ret;
	}
	// Sent after the groups exist, so user space reacting to the event finds the files.
	kobject_uevent(&drv->p->kobj, KOBJ_ADD);
	deferred_probe_extend_timeout();
	return ret;
}

void driver_unregister(struct device_driver *drv)
{
	if (!drv || !drv->p) {
		WARN(1, "Unexpected driver unregister!\n");
		return;
	}
	driver_remove_groups(drv, drv->groups);
	bus_remove_driver(drv);
}

struct device_driver *driver_find(const char *name, const struct bus_type *bus)
{
	struct kset *drivers;
	struct kobject *k;
	struct subsys_private *sp = bus_to_subsys(bus);

	if (!sp)
		return nullptr;
	drivers = sp->drivers_kset;
	k = kset_find_obj(drivers, name);
	// Pairs with the reference bus_to_subsys took; k holds its own until the put below.
	kset_put(&sp->subsys);
	if (!k)
		return nullptr;
	/* The caller gets no reference: the driver's own code keeps it. */
	kobject_put(k);
	return to_driver(k)->driver;
}

} // extern "C"
