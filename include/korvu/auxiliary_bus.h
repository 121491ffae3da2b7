/* The auxiliary bus: a driver exposes parts of its device as devices of
 * their own, named "module.part.id", which other drivers bind to by the
 * "module.part" prefix. */
#pragma once

#include <korvu/device.h>
#include <korvu/module.h>
#include <korvu/mutex.h>
#include <korvu/xarray.h>

#define AUXILIARY_NAME_SIZE 32
#define AUXILIARY_MODULE_PREFIX "auxiliary:"

struct auxiliary_device_id {
	char name[AUXILIARY_NAME_SIZE];
	unsigned long driver_data;
};

struct auxiliary_device {
	struct device dev;
	const char *name;
	u32 id;
	struct {
		struct xarray irqs; /* interrupt number to its file */
		struct mutex lock; /* creation of the "irqs" directory */
		bool irq_dir_exists;
	} sysfs;
};

/* An interrupt a device advertises: a file whose name is the number. */
struct auxiliary_irq_info {
	struct device_attribute sysfs_attr;
	char name[11];
};

struct auxiliary_driver {
	int (*probe)(struct auxiliary_device *auxdev, const struct auxiliary_device_id *id);
	void (*remove)(struct auxiliary_device *auxdev);
	void (*shutdown)(struct auxiliary_device *auxdev);
	int (*suspend)(struct auxiliary_device *auxdev, pm_message_t state);
	int (*resume)(struct auxiliary_device *auxdev);
	const char *name;
	struct device_driver driver;
	const struct auxiliary_device_id *id_table;
};

static inline struct auxiliary_device *to_auxiliary_dev(struct device *dev)
{
	return container_of(dev, struct auxiliary_device, dev);
}

static inline struct auxiliary_driver *to_auxiliary_drv(const struct device_driver *drv)
{
	return container_of(const_cast<struct device_driver *>(drv), struct auxiliary_driver,
			    driver);
}

static inline void auxiliary_device_uninit(struct auxiliary_device *auxdev)
{
	put_device(&auxdev->dev);
}

static inline void auxiliary_device_delete(struct auxiliary_device *auxdev)
{
	device_del(&auxdev->dev);
}

extern "C" {
extern const struct bus_type auxiliary_bus_type;

int auxiliary_bus_init(void);
int auxiliary_device_init(struct auxiliary_device *auxdev);
int __auxiliary_device_add(struct auxiliary_device *auxdev, const char *modname);
int __auxiliary_driver_register(struct auxiliary_driver *auxdrv, struct module *owner,
				const char *modname);
void auxiliary_driver_unregister(struct auxiliary_driver *auxdrv);
struct auxiliary_device *auxiliary_find_device(struct device *start, const void *data,
					       int (*match)(struct device *dev,
							    const void *data));
int auxiliary_device_sysfs_irq_add(struct auxiliary_device *auxdev, int irq);
void auxiliary_device_sysfs_irq_remove(struct auxiliary_device *auxdev, int irq);
}

