/* Drivers: the code that serves the devices of one bus. */
#pragma once

#include <korvu/sysfs.h>
#include <korvu/types.h>
#include <korvu/device/bus.h>

/* Describes a driver to the core and declares the calls that register it, bind it to devices and
   expose its attributes. A driver fills in a device_driver with its name, bus, match tables and
   callbacks, then passes it to driver_register; that same record is the handle for lookup,
   attribute files and binding. Binding can start from either side, with driver_attach taking a
   driver and device_attach taking a device. The deferred-probe calls deal in devices, not drivers,
   apart from those that act on the whole system. */
struct device;
struct module;
struct driver_private;
struct of_device_id;
struct acpi_device_id;
struct dev_pm_ops;

/* How a driver wants to be probed. */
enum probe_type {
	/* Zero, so a driver whose initializer does not mention probe_type gets the default strategy. */
	PROBE_DEFAULT_STRATEGY = 0,
	PROBE_PREFER_ASYNCHRONOUS = 1,
	PROBE_FORCE_SYNCHRONOUS = 2,
};

/* The core keeps using this record through the pointer given at registration, so it must outlive
   the registration; static storage is the usual choice. */
struct device_driver {
	const char *name;
	const struct bus_type *bus;

	struct module *owner;
	const char *mod_name; /* built-in module name for the "module" link */

	bool suppress_bind_attrs; /* no "bind"/"unbind" files */
	enum probe_type probe_type;

	const struct of_device_id *of_match_table;
	const struct acpi_device_id *acpi_match_table;

	int (*probe)(struct device *dev);
	void (*sync_state)(struct device *dev);
	int (*remove)(struct device *dev);
	void (*shutdown)(struct device *dev);
	int (*suspend)(struct device *dev, pm_message_t state);
	int (*resume)(struct device *dev);
	const struct attribute_group **groups;
	const struct attribute_group **dev_groups;

	const struct dev_pm_ops *pm;
	void (*coredump)(struct device *dev);

	struct driver_private *p; /* set while registered */
};

/* The generic attribute is embedded by value, so code that is handed only a pointer to attr can
   recover the enclosing record and reach show and store with their driver-typed arguments. */
struct driver_attribute {
	struct attribute attr;
	ssize_t (*show)(struct device_driver *driver, char *buf);
	ssize_t (*store)(struct device_driver *driver, const char *buf, size_t count);
};

/* DRIVER_ATTR_RW(debug) defines driver_attr_debug and, by the sysfs naming convention, expects
   debug_show and debug_store to be declared already. The expansion begins with the type, so
   "static" can be written in front of it. */
#define DRIVER_ATTR_RW(_name) struct driver_attribute driver_attr_##_name = __ATTR_RW(_name)
#define DRIVER_ATTR_RO(_name) struct driver_attribute driver_attr_##_name = __ATTR_RO(_name)
#define DRIVER_ATTR_WO(_name) struct driver_attribute driver_attr_##_name = __ATTR_WO(_name)

extern "C" {
int driver_register(struct device_driver *drv);
void driver_unregister(struct device_driver *drv);
struct device_driver *driver_find(const char *name, const struct bus_type *bus);

int driver_create_file(const struct device_driver *driver, const struct driver_attribute *attr);
void driver_remove_file(const struct device_driver *driver, const struct driver_attribute *attr);
int driver_add_groups(const struct device_driver *drv, const struct attribute_group **groups);
void driver_remove_groups(const struct device_driver *drv, const struct attribute_group **groups);

/* Takes the address of the caller's string pointer, so the call can replace the string itself; the
   new text comes with an explicit length. */
int driver_set_override(struct device *dev, const char **override, const char *s, size_t len);

int driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
			   device_iter_t fn);
struct device *driver_find_device(const struct device_driver *drv, struct device *start,
				  const void *data, device_match_t match);

/* Binding (drivers/base/dd.cpp). */
int driver_attach(const struct device_driver *drv);
int device_attach(struct device *dev);
void device_initial_probe(struct device *dev);
int device_driver_attach(const struct device_driver *drv, struct device *dev);
int device_bind_driver(struct device *dev);
bool device_is_bound(struct device *dev);
void device_release_driver(struct device *dev);
void driver_detach(const struct device_driver *drv);

int driver_deferred_probe_check_state(struct device *dev);
void driver_deferred_probe_add(struct device *dev);
void driver_deferred_probe_del(struct device *dev);
void driver_deferred_probe_trigger(void);
void deferred_probe_extend_timeout(void);
void wait_for_device_probe(void);
void device_block_probing(void);
void device_unblock_probing(void);
bool driver_probe_done(void);
bool driver_allows_async_probing(const struct device_driver *drv);
}
