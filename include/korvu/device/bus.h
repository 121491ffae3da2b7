/* Buses: named collections of devices and of the drivers that serve them.
 *
 * A bus_type is owned by its code (usually a static constant); the core
 * keeps its state in a subsys_private (drivers/base/base.h) found by
 * looking the bus up among the members of the "bus" kset. */
#pragma once

#include <korvu/sysfs.h>
#include <korvu/types.h>

struct device;
struct device_driver;
struct attribute_group;
struct kobj_uevent_env;
struct kset;
struct notifier_block;
struct dev_pm_ops;
struct cpumask;
struct fwnode_handle;

/* The transition a legacy suspend hook is told about. */
struct pm_message {
	int event;
};
typedef struct pm_message pm_message_t;

#define PM_MSG_ON 0x0000
#define PM_MSG_FREEZE 0x0001
#define PM_MSG_SUSPEND 0x0002
#define PM_MSG_HIBERNATE 0x0004
#define PM_MSG_QUIESCE 0x0008
#define PM_MSG_RESUME 0x0010
#define PM_MSG_THAW 0x0020
#define PM_MSG_RESTORE 0x0040
#define PM_MSG_RECOVER 0x0080

struct bus_type {
	const char *name;
	const char *dev_name;
	const struct attribute_group **bus_groups;
	const struct attribute_group **dev_groups;
	const struct attribute_group **drv_groups;

	/* 0 no match, positive match, -EPROBE_DEFER or another error; when
	 * absent every driver matches. */
	int (*match)(struct device *dev, const struct device_driver *drv);
	int (*uevent)(const struct device *dev, struct kobj_uevent_env *env);
	int (*probe)(struct device *dev);
	void (*sync_state)(struct device *dev);
	void (*remove)(struct device *dev);
	void (*shutdown)(struct device *dev);

	const struct cpumask *(*irq_get_affinity)(struct device *dev, unsigned int irq_vec);

	int (*online)(struct device *dev);
	int (*offline)(struct device *dev);

	int (*suspend)(struct device *dev, pm_message_t state);
	int (*resume)(struct device *dev);

	int (*num_vf)(struct device *dev);

	int (*dma_configure)(struct device *dev);
	void (*dma_cleanup)(struct device *dev);

	const struct dev_pm_ops *pm;

	bool driver_override;
	bool need_parent_lock;
};

/* Events of a bus's notifier chain; the device is the chain's data. */
enum bus_notifier_event {
	BUS_NOTIFY_ADD_DEVICE = 0,
	BUS_NOTIFY_DEL_DEVICE = 1,
	BUS_NOTIFY_REMOVED_DEVICE = 2,
	BUS_NOTIFY_BIND_DRIVER = 3,
	BUS_NOTIFY_BOUND_DRIVER = 4,
	BUS_NOTIFY_UNBIND_DRIVER = 5,
	BUS_NOTIFY_UNBOUND_DRIVER = 6,
	BUS_NOTIFY_DRIVER_NOT_BOUND = 7,
};

struct bus_attribute {
	struct attribute attr;
	ssize_t (*show)(const struct bus_type *bus, char *buf);
	ssize_t (*store)(const struct bus_type *bus, const char *buf, size_t count);
};

#define BUS_ATTR_RW(_name) struct bus_attribute bus_attr_##_name = __ATTR_RW(_name)
#define BUS_ATTR_RO(_name) struct bus_attribute bus_attr_##_name = __ATTR_RO(_name)
#define BUS_ATTR_WO(_name) struct bus_attribute bus_attr_##_name = __ATTR_WO(_name)

/* Callbacks run for every device of a bus, present and future. */
struct subsys_interface {
	const char *name;
	const struct bus_type *subsys;
	struct list_head node;
	int (*add_dev)(struct device *dev, struct subsys_interface *sif);
	void (*remove_dev)(struct device *dev, struct subsys_interface *sif);
};

typedef int (*device_iter_t)(struct device *dev, void *data);
typedef int (*device_match_t)(struct device *dev, const void *data);

extern "C" {
int buses_init(void);
int bus_register(const struct bus_type *bus);
void bus_unregister(const struct bus_type *bus);
int subsys_system_register(const struct bus_type *subsys, const struct attribute_group **groups);
int subsys_virtual_register(const struct bus_type *subsys, const struct attribute_group **groups);
bool bus_is_registered(const struct bus_type *bus);
struct kset *bus_get_kset(const struct bus_type *bus);
struct device *bus_get_dev_root(const struct bus_type *bus);

int bus_create_file(const struct bus_type *bus, struct bus_attribute *attr);
void bus_remove_file(const struct bus_type *bus, struct bus_attribute *attr);

int bus_register_notifier(const struct bus_type *bus, struct notifier_block *nb);
int bus_unregister_notifier(const struct bus_type *bus, struct notifier_block *nb);
void bus_notify(struct device *dev, enum bus_notifier_event value);

int bus_rescan_devices(const struct bus_type *bus);
int device_reprobe(struct device *dev);

int bus_for_each_dev(const struct bus_type *bus, struct device *start, void *data, device_iter_t fn);
struct device *bus_find_device(const struct bus_type *bus, struct device *start, const void *data,
			       device_match_t match);
int bus_for_each_drv(const struct bus_type *bus, struct device_driver *start, void *data,
		     int (*fn)(struct device_driver *, void *));
void bus_sort_breadthfirst(const struct bus_type *bus,
			   int (*compare)(const struct device *a, const struct device *b));

int subsys_interface_register(struct subsys_interface *sif);
void subsys_interface_unregister(struct subsys_interface *sif);
}
