/* Private records of the device core: the state it keeps for each bus,
 * class and driver, and the calls between its files. */
#pragma once

#include <korvu/device/bus.h>
#include <korvu/device/class.h>
#include <korvu/device/driver.h>
#include <korvu/klist.h>
#include <korvu/kobject.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/notifier.h>

struct module_kobject;

/* The core's side of a bus or a class, allocated at registration and
 * freed by the release of its kobject (subsys.kobj). */
struct subsys_private {
	struct kset subsys;	   /* the bus or class directory */
	struct kset *devices_kset; /* bus "devices" */
	struct list_head interfaces;
	struct mutex mutex; /* interfaces, and the walks calling them */

	struct kset *drivers_kset; /* bus "drivers" */
	/* Devices in order of addition; the list's get/put pin each device. */
	struct klist klist_devices;
	struct klist klist_drivers;
	struct blocking_notifier_head bus_notifier;
	unsigned int drivers_autoprobe : 1;
	const struct bus_type *bus;
	struct device *dev_root;

	struct kset glue_dirs; /* classes only */
	const struct class_ *class_; /* classes only */
};

static inline struct subsys_private *to_subsys_private(struct kobject *obj)
{
	return container_of(obj, struct subsys_private, subsys.kobj);
}

/* The core's side of a registered driver; freed by the release of kobj. */
struct driver_private {
	struct kobject kobj; /* the directory under the bus's "drivers" */
	struct klist klist_devices; /* bound devices */
	struct klist_node knode_bus;
	struct module_kobject *mkobj;
	struct device_driver *driver;
};

static inline struct driver_private *to_driver(struct kobject *obj)
{
	return container_of(obj, struct driver_private, kobj);
}

extern "C" {
/* drivers/base/bus.cpp */
struct subsys_private *bus_to_subsys(const struct bus_type *bus);
int bus_add_device(struct device *dev);
void bus_probe_device(struct device *dev);
void bus_remove_device(struct device *dev);
int bus_add_driver(struct device_driver *drv);
void bus_remove_driver(struct device_driver *drv);
int module_add_driver(struct module *mod, const struct device_driver *drv);
void module_remove_driver(const struct device_driver *drv);
extern struct kset *system_kset;

/* drivers/base/dd.cpp */
int driver_probe_device(const struct device_driver *drv, struct device *dev);
void device_release_driver_internal(struct device *dev, const struct device_driver *drv,
				    struct device *parent);
void device_driver_detach(struct device *dev);
void device_set_deferred_probe_reason(const struct device *dev, struct va_format *vaf);
int deferred_probe_initcall(void);

/* drivers/base/devtmpfs.cpp */
int devtmpfs_init(void);
int devtmpfs_create_node(struct device *dev);
int devtmpfs_delete_node(struct device *dev);
}

/* Bus match: the bus's own, or every driver when it has none. */
static inline int driver_match_device(const struct device_driver *drv, struct device *dev)
{
	return drv->bus->match ? drv->bus->match(dev, drv) : 1;
}

/* The device core's own private records and calls (core*.cpp). */
#include <korvu/device.h>
#include <korvu/device/links.h>
#include "power/power.h"

/* The device core's private part of a device, allocated zeroed at add and
 * freed at release. */
struct device_private {
	struct klist klist_children; /* the children; each node holds a reference */
	struct klist_node knode_parent; /* in the parent's klist_children */
	struct klist_node knode_driver;
	struct klist_node knode_bus;
	struct klist_node knode_class;
	struct list_head deferred_probe;
	const struct device_driver *async_driver;
	char *deferred_probe_reason;
	struct device *device;
	u8 dead : 1;
};

#define to_device_private_parent(obj) container_of(obj, struct device_private, knode_parent)
#define to_device_private_driver(obj) container_of(obj, struct device_private, knode_driver)
#define to_device_private_bus(obj) container_of(obj, struct device_private, knode_bus)
#define to_device_private_class(obj) container_of(obj, struct device_private, knode_class)

extern "C" {
/* drivers/base/core.cpp */
extern struct device_attribute dev_attr_uevent;
extern struct device_attribute dev_attr_online;
extern struct device_attribute dev_attr_removable;
struct kobject *get_device_parent(struct device *dev, struct device *parent);
void cleanup_glue_dir(struct device *dev, struct kobject *glue_dir);
void devices_kset_move_before(struct device *deva, struct device *devb);
void devices_kset_move_after(struct device *deva, struct device *devb);
void devices_kset_move_last(struct device *dev);

}

extern "C" {
/* Start-up of the device model (init.cpp and the files it calls). */
int firmware_init(void);
int hypervisor_init(void);
}

struct workqueue_struct;
/* The queue device links are freed from (core.cpp). */
extern "C" {
extern struct workqueue_struct *device_link_wq;
}
