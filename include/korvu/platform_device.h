/* Platform devices and drivers: devices no bus protocol discovers, made by
 * code or firmware tables, each with a name, an optional instance number and
 * a small array of resources. The bus is drivers/base/platform.cpp. */
#pragma once

#include <korvu/device.h>
#include <korvu/init.h>
#include <korvu/module.h>
#include <korvu/ioport.h>
#include <korvu/types.h>

struct irq_affinity;
struct mfd_cell;
struct property_entry;
struct fwnode_handle;

#define PLATFORM_NAME_SIZE 20
#define PLATFORM_MODULE_PREFIX "platform:"

/* Instance numbers: none, or one the bus allocates. */
#define PLATFORM_DEVID_NONE (-1)
#define PLATFORM_DEVID_AUTO (-2)

struct platform_device_id {
	char name[PLATFORM_NAME_SIZE];
	unsigned long driver_data; /* the driver's own value for this entry */
};

/* Limits a DMA engine honours for the device; the device keeps its own. */
struct device_dma_parameters {
	unsigned int max_segment_size;
	unsigned int min_align_mask;
	unsigned long segment_boundary_mask;
};

struct pdev_archdata {};

struct platform_device {
	const char *name;
	int id;
	bool id_auto; /* id came from the allocator and goes back to it */
	struct device dev;
	u64 platform_dma_mask; /* the DMA mask when none is given */
	struct device_dma_parameters dma_parms;
	u32 num_resources;
	struct resource *resource;

	const struct platform_device_id *id_entry; /* set by the match */
	struct mfd_cell *mfd_cell; /* freed with the device */

	struct pdev_archdata archdata;
};

/* One allocation from platform_device_alloc: the device and its name. */
struct platform_object {
	struct platform_device pdev;
	char name[];
};

#define to_platform_device(x) container_of((x), struct platform_device, dev)
#define dev_is_platform(d) ((d)->bus == &platform_bus_type)
#define platform_get_device_id(pdev) ((pdev)->id_entry)

struct platform_device_info {
	struct device *parent;
	struct fwnode_handle *fwnode;
	bool of_node_reused;

	const char *name;
	int id;

	const struct resource *res;
	unsigned int num_res;

	const void *data;
	size_t size_data;
	u64 dma_mask; /* 0: the default 32-bit mask */

	const struct property_entry *properties;
};

struct platform_driver {
	int (*probe)(struct platform_device *);
	union {
		void (*remove)(struct platform_device *);
		void (*remove_new)(struct platform_device *);
	};
	void (*shutdown)(struct platform_device *);
	int (*suspend)(struct platform_device *, pm_message_t state);
	int (*resume)(struct platform_device *);
	struct device_driver driver;
	const struct platform_device_id *id_table;
	bool prevent_deferred_probe;
	/* The driver manages DMA itself: the default IOMMU domain is neither
	 * claimed nor released around probing. */
	bool driver_managed_dma;
};

/* Drivers reach the bus's callbacks as const; the record is the caller's. */
static inline struct platform_driver *to_platform_driver(const struct device_driver *drv)
{
	return container_of(const_cast<struct device_driver *>(drv), struct platform_driver,
			    driver);
}

extern "C" {

extern struct device platform_bus;
extern const struct bus_type platform_bus_type;

int platform_bus_init(void);

struct platform_device *platform_device_alloc(const char *name, int id);
int platform_device_add_resources(struct platform_device *pdev, const struct resource *res,
				  unsigned int num);
int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size);
int platform_device_add(struct platform_device *pdev);
void platform_device_del(struct platform_device *pdev);
void platform_device_put(struct platform_device *pdev);
int platform_device_register(struct platform_device *pdev);
void platform_device_unregister(struct platform_device *pdev);
struct platform_device *platform_device_register_full(const struct platform_device_info *pdevinfo);
int platform_add_devices(struct platform_device **devs, int num);

int __platform_driver_register(struct platform_driver *drv, struct module *owner);
void platform_driver_unregister(struct platform_driver *drv);
int __platform_register_drivers(struct platform_driver *const *drivers, unsigned int count,
				struct module *owner);
void platform_unregister_drivers(struct platform_driver *const *drivers, unsigned int count);
int __platform_driver_probe(struct platform_driver *driver,
			    int (*probe)(struct platform_device *), struct module *module);
struct platform_device *__platform_create_bundle(struct platform_driver *driver,
						 int (*probe)(struct platform_device *),
						 struct resource *res, unsigned int n_res,
						 const void *data, size_t size,
						 struct module *module);
struct device *platform_find_device_by_driver(struct device *start,
					      const struct device_driver *drv);

struct resource *platform_get_resource(struct platform_device *dev, unsigned int type,
				       unsigned int num);
struct resource *platform_get_mem_or_io(struct platform_device *dev, unsigned int num);
struct resource *platform_get_resource_byname(struct platform_device *dev, unsigned int type,
					      const char *name);
void __iomem *devm_platform_get_and_ioremap_resource(struct platform_device *pdev, unsigned int index,
						    struct resource **res);
void __iomem *devm_platform_ioremap_resource(struct platform_device *pdev, unsigned int index);
void __iomem *devm_platform_ioremap_resource_byname(struct platform_device *pdev, const char *name);
int platform_get_irq_optional(struct platform_device *dev, unsigned int num);
int platform_get_irq(struct platform_device *dev, unsigned int num);
int platform_get_irq_byname_optional(struct platform_device *dev, const char *name);
int platform_get_irq_byname(struct platform_device *dev, const char *name);
int platform_irq_count(struct platform_device *dev);
int devm_platform_get_irqs_affinity(struct platform_device *dev, struct irq_affinity *affd,
				    unsigned int minvec, unsigned int maxvec, int **irqs);
} // extern "C"

#define platform_driver_register(drv) __platform_driver_register((drv), THIS_MODULE)
#define platform_register_drivers(drivers, count) \
	__platform_register_drivers((drivers), (count), THIS_MODULE)
#define platform_driver_probe(drv, probe) __platform_driver_probe((drv), (probe), THIS_MODULE)
#define platform_create_bundle(driver, probe, res, n_res, data, size) \
	__platform_create_bundle((driver), (probe), (res), (n_res), (data), (size), THIS_MODULE)

static inline struct platform_device *platform_device_register_resndata(
	struct device *parent, const char *name, int id, const struct resource *res,
	unsigned int num, const void *data, size_t size)
{
	struct platform_device_info pdevinfo = {};

	pdevinfo.parent = parent;
	pdevinfo.name = name;
	pdevinfo.id = id;
	pdevinfo.res = res;
	pdevinfo.num_res = num;
	pdevinfo.data = data;
	pdevinfo.size_data = size;
	return platform_device_register_full(&pdevinfo);
}

static inline struct platform_device *platform_device_register_simple(
	const char *name, int id, const struct resource *res, unsigned int num)
{
	return platform_device_register_resndata(nullptr, name, id, res, num, nullptr, 0);
}

static inline struct platform_device *platform_device_register_data(
	struct device *parent, const char *name, int id, const void *data, size_t size)
{
	return platform_device_register_resndata(parent, name, id, nullptr, 0, data, size);
}

static inline void *platform_get_drvdata(const struct platform_device *pdev)
{
	return pdev->dev.driver_data;
}

static inline void platform_set_drvdata(struct platform_device *pdev, void *data)
{
	pdev->dev.driver_data = data;
}

/* Registers the driver at the device start-up level. */
#define builtin_platform_driver(__platform_driver)                          \
	static int __init __platform_driver##_init(void)                    \
	{                                                                   \
		return platform_driver_register(&(__platform_driver));      \
	}                                                                   \
	device_initcall(__platform_driver##_init)
