/* Devices.
 *
 * A device is the base object of every piece of hardware or virtual
 * function: it embeds a kobject that places it under "devices" in sysfs and
 * ties together its bus, its bound driver, its class, its device number,
 * its managed resources and its links to other devices. The core code is
 * drivers/base/core*.cpp; buses, drivers, classes and managed resources
 * have their own headers under device/, included here. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/compiler.h>
#include <korvu/device/bus.h>
#include <korvu/device/class.h>
#include <korvu/device/devres.h>
#include <korvu/device/driver.h>
#include <korvu/dev_printk.h>
#include <korvu/gfp_types.h>
#include <korvu/kdev_t.h>
#include <korvu/klist.h>
#include <korvu/kobject.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/pm.h>
#include <korvu/printk.h>
#include <korvu/spinlock_types.h>
#include <korvu/stdarg.h>
#include <korvu/types.h>
#include <korvu/uidgid.h>

struct bus_type;
struct class_;
struct device;
struct device_driver;
struct device_private;
struct device_node;
struct fwnode_handle;
struct module;
struct dev_pm_ops;
struct bin_attribute;
struct acpi_device;
struct bus_dma_region;
struct device_physical_location;
struct irq_domain;
struct msi_device_data;
struct dma_map_ops;
struct io_tlb_mem;

/* Where a device's links to other devices stand (its links.status). */
enum dl_dev_state {
	DL_DEV_NO_DRIVER = 0,
	DL_DEV_PROBING,
	DL_DEV_DRIVER_BOUND,
	DL_DEV_UNBINDING,
};

struct dev_links_info {
	struct list_head suppliers; /* links where the device is the consumer */
	struct list_head consumers; /* links where it is the supplier */
	struct list_head defer_sync; /* in the deferred or pending sync-state list */
	enum dl_dev_state status;
};

enum device_removable {
	DEVICE_REMOVABLE_NOT_SUPPORTED = 0,
	DEVICE_REMOVABLE_UNKNOWN,
	DEVICE_FIXED,
	DEVICE_REMOVABLE,
};

/* Bit numbers in device.flags. */
enum struct_device_flags {
	DEV_FLAG_READY_TO_PROBE = 0,
	DEV_FLAG_COUNT
};

/* Placement in the device lists after device_move. */
enum dpm_order {
	DPM_ORDER_NONE,
	DPM_ORDER_DEV_AFTER_PARENT,
	DPM_ORDER_PARENT_BEFORE_DEV,
	DPM_ORDER_DEV_LAST,
};

struct device_type {
	const char *name; /* reported as DEVTYPE= */
	const struct attribute_group **groups;
	int (*uevent)(const struct device *dev, struct kobj_uevent_env *env);
	char *(*devnode)(const struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid);
	void (*release)(struct device *dev);
	const struct dev_pm_ops *pm;
};

struct device {
	struct kobject kobj;
	struct device *parent;
	struct device_private *p; /* allocated at add, freed at release */
	const char *init_name; /* consumed by device_add */
	const struct device_type *type;
	const struct bus_type *bus;
	struct device_driver *driver;
	void *platform_data;
	void *driver_data;
	struct {
		const char *name; /* owned, freed at release */
		spinlock_t lock;
	} driver_override;
	/* The device lock: binding, unbinding, deletion's dead mark. */
	struct mutex mutex;
	struct dev_links_info links;

	const struct dma_map_ops *dma_ops; /* none: direct or IOMMU path */
	u64 *dma_mask;
	u64 coherent_dma_mask;
	u64 bus_dma_limit;
	const struct bus_dma_region *dma_range_map; /* freed at release */
	struct list_head dma_pools;
	struct io_tlb_mem *dma_io_tlb_mem; /* the bounce pool, if any */
	struct {
		struct irq_domain *domain; /* where the device's MSIs are allocated */
		struct msi_device_data *data; /* descriptors and domain slots, managed */
	} msi;

	struct device_node *of_node;
	struct fwnode_handle *fwnode;
	int numa_node; /* -1: no node */
	dev_t devt; /* major 0: no device number */
	u32 id; /* instance number for the bus's naming */

	struct dev_pm_info power;

	/* Managed resources, released newest first. */
	spinlock_t devres_lock;
	struct list_head devres_head;

	const struct class_ *class_;
	const struct attribute_group **groups;
	void (*release)(struct device *dev);

	struct device_physical_location *physical_location;
	enum device_removable removable;

	bool offline_disabled : 1;
	bool offline : 1;
	bool of_node_reused : 1;
	bool state_synced : 1;
	bool can_match : 1;
	bool dma_skip_sync : 1;
	bool dma_iommu : 1;
	unsigned long flags[BITS_TO_LONGS(DEV_FLAG_COUNT)];
};

struct device_attribute {
	struct attribute attr;
	ssize_t (*show)(struct device *dev, struct device_attribute *attr, char *buf);
	ssize_t (*store)(struct device *dev, struct device_attribute *attr, const char *buf,
			 size_t count);
};

struct dev_ext_attribute {
	struct device_attribute attr;
	void *var;
};

/* A class glue directory: the class's subdirectory under a non-class
 * parent, shared by that parent's devices of the class. */
struct class_dir {
	struct kobject kobj;
	const struct class_ *class_;
};

struct root_device {
	struct device dev;
	struct module *owner;
};

#define DEVICE_ATTR(_name, _mode, _show, _store) \
	struct device_attribute dev_attr_##_name = __ATTR(_name, _mode, _show, _store)
#define DEVICE_ATTR_RW(_name) struct device_attribute dev_attr_##_name = __ATTR_RW(_name)
#define DEVICE_ATTR_RO(_name) struct device_attribute dev_attr_##_name = __ATTR_RO(_name)
#define DEVICE_ATTR_WO(_name) struct device_attribute dev_attr_##_name = __ATTR_WO(_name)
#define DEVICE_ATTR_ADMIN_RO(_name) struct device_attribute dev_attr_##_name = __ATTR_RO_MODE(_name, 0400)
#define DEVICE_ULONG_ATTR(_name, _mode, _var)                                              \
	struct dev_ext_attribute dev_attr_##_name = {                                      \
		__ATTR(_name, _mode, device_show_ulong, device_store_ulong), &(_var) }
#define DEVICE_INT_ATTR(_name, _mode, _var)                                                \
	struct dev_ext_attribute dev_attr_##_name = {                                      \
		__ATTR(_name, _mode, device_show_int, device_store_int), &(_var) }
#define DEVICE_BOOL_ATTR(_name, _mode, _var)                                               \
	struct dev_ext_attribute dev_attr_##_name = {                                      \
		__ATTR(_name, _mode, device_show_bool, device_store_bool), &(_var) }
#define DEVICE_STRING_ATTR_RO(_name, _mode, _var)                                          \
	struct dev_ext_attribute dev_attr_##_name = {                                      \
		__ATTR(_name, (_mode) & ~0222, device_show_string, nullptr), (_var) }

static inline struct device *kobj_to_dev(const struct kobject *kobj)
{
	return container_of(const_cast<struct kobject *>(kobj), struct device, kobj);
}

static inline const char *dev_name(const struct device *dev)
{
	/* Before device_add the name may still sit in init_name. */
	if (dev->init_name)
		return dev->init_name;
	return kobject_name(&dev->kobj);
}

static inline void *dev_get_drvdata(const struct device *dev) { return dev->driver_data; }

/* The power-management flags the bound driver declared. */
static inline bool dev_pm_test_driver_flags(struct device *dev, u32 flags) { return !!(dev->power.driver_flags & flags); }
static inline bool dev_pm_smart_suspend(struct device *dev) { return dev_pm_test_driver_flags(dev, DPM_FLAG_SMART_SUSPEND); }
static inline void dev_set_drvdata(struct device *dev, void *data) { dev->driver_data = data; }
static inline void *dev_get_platdata(const struct device *dev) { return dev->platform_data; }
static inline int dev_to_node(const struct device *dev) { return dev->numa_node; }
static inline struct irq_domain *dev_get_msi_domain(const struct device *dev) { return dev->msi.domain; }
static inline void dev_set_msi_domain(struct device *dev, struct irq_domain *d) { dev->msi.domain = d; }
static inline void set_dev_node(struct device *dev, int node) { dev->numa_node = node; }
static inline struct fwnode_handle *dev_fwnode(const struct device *dev) { return dev->fwnode; }
static inline bool device_is_registered(const struct device *dev) { return dev->kobj.state_in_sysfs; }
static inline void device_lock(struct device *dev) { mutex_lock(&dev->mutex); }
static inline int device_trylock(struct device *dev) { return mutex_trylock(&dev->mutex); }
static inline void device_unlock(struct device *dev) { mutex_unlock(&dev->mutex); }
static inline void dev_set_uevent_suppress(struct device *dev, int val) { dev->kobj.uevent_suppress = val; }
static inline bool dev_get_uevent_suppress(const struct device *dev) { return dev->kobj.uevent_suppress; }

extern "C" {
extern struct kset *devices_kset;
extern struct kobject *dev_kobj;
extern struct kobject *sysfs_dev_block_kobj;
extern struct kobject *sysfs_dev_char_kobj;
extern const struct kobj_type device_ktype;
extern const struct sysfs_ops dev_sysfs_ops;
extern const struct kset_uevent_ops device_uevent_ops;

/* Registration and lifecycle (core.cpp). */
void device_initialize(struct device *dev);
__must_check int device_add(struct device *dev);
__must_check int device_register(struct device *dev);
void device_del(struct device *dev);
void device_unregister(struct device *dev);
struct device *get_device(struct device *dev);
void put_device(struct device *dev);
bool kill_device(struct device *dev);
__printf(2, 3) int dev_set_name(struct device *dev, const char *name, ...);
const char *device_get_devnode(const struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid,
			       const char **tmp);
struct kobject *virtual_device_parent(void);
struct device *__root_device_register(const char *name, struct module *owner);
void root_device_unregister(struct device *root);
int devices_init(void);
/* Brings the device model up at start-up (drivers/base/init.cpp). */
void driver_init(void);
void device_shutdown(void);
void device_get_ownership(const struct device *dev, kuid_t *uid, kgid_t *gid);

/* Uevents of devices (core.cpp). */
int dev_uevent(const struct kobject *kobj, struct kobj_uevent_env *env);
ssize_t uevent_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t uevent_store(struct device *dev, struct device_attribute *attr, const char *buf,
		     size_t count);

/* Creation, attributes and tree operations. */
__printf(5, 6) struct device *device_create(const struct class_ *cls, struct device *parent,
					    dev_t devt, void *drvdata, const char *fmt, ...);
__printf(6, 7) struct device *device_create_with_groups(const struct class_ *cls,
							struct device *parent, dev_t devt,
							void *drvdata,
							const struct attribute_group **groups,
							const char *fmt, ...);
void device_destroy(const struct class_ *cls, dev_t devt);

int device_create_file(struct device *dev, const struct device_attribute *attr);
void device_remove_file(struct device *dev, const struct device_attribute *attr);
bool device_remove_file_self(struct device *dev, const struct device_attribute *attr);
int device_create_bin_file(struct device *dev, const struct bin_attribute *attr);
void device_remove_bin_file(struct device *dev, const struct bin_attribute *attr);
int device_add_groups(struct device *dev, const struct attribute_group **groups);
void device_remove_groups(struct device *dev, const struct attribute_group **groups);
int devm_device_add_group(struct device *dev, const struct attribute_group *grp);

ssize_t device_show_ulong(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_ulong(struct device *dev, struct device_attribute *attr, const char *buf,
			   size_t count);
ssize_t device_show_int(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_int(struct device *dev, struct device_attribute *attr, const char *buf,
			 size_t count);
ssize_t device_show_bool(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_bool(struct device *dev, struct device_attribute *attr, const char *buf,
			  size_t count);
ssize_t device_show_string(struct device *dev, struct device_attribute *attr, char *buf);

int device_for_each_child(struct device *parent, void *data,
			  int (*fn)(struct device *dev, void *data));
int device_for_each_child_reverse(struct device *parent, void *data,
				  int (*fn)(struct device *dev, void *data));
int device_for_each_child_reverse_from(struct device *parent, struct device *from, void *data,
				       int (*fn)(struct device *dev, void *data));
struct device *device_find_child(struct device *parent, const void *data,
				 int (*match)(struct device *dev, const void *data));
struct device *device_find_child_by_name(struct device *parent, const char *name);
struct device *device_find_any_child(struct device *parent);

int device_match_name(struct device *dev, const void *name);
int device_match_of_node(struct device *dev, const void *np);
int device_match_fwnode(struct device *dev, const void *fwnode);
int device_match_devt(struct device *dev, const void *pdevt);
int device_match_acpi_dev(struct device *dev, const void *adev);
int device_match_acpi_handle(struct device *dev, const void *handle);
int device_match_any(struct device *dev, const void *unused);

void set_primary_fwnode(struct device *dev, struct fwnode_handle *fwnode);
void set_secondary_fwnode(struct device *dev, struct fwnode_handle *fwnode);
void device_set_node(struct device *dev, struct fwnode_handle *fwnode);
void device_set_of_node_from_dev(struct device *dev, const struct device *dev2);

int device_rename(struct device *dev, const char *new_name);
int device_move(struct device *dev, struct device *new_parent, enum dpm_order dpm_order);
int device_change_owner(struct device *dev, kuid_t kuid, kgid_t kgid);

int device_offline(struct device *dev);
int device_online(struct device *dev);
void lock_device_hotplug(void);
void unlock_device_hotplug(void);
int lock_device_hotplug_sysfs(void);

}


#define root_device_register(name) __root_device_register(name, nullptr)

/* Mounts devtmpfs on "dev" of the new root when it is configured so. */
extern "C" {
int devtmpfs_mount(void);
}
