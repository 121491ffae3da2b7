// The platform bus: devices no bus protocol discovers, made by code or
// firmware tables, matched to drivers by name or id table, with a small
// array of resources claimed from the global trees while they exist.
//
// Until the ACPI device layer: no firmware node describes a device through
// ACPI, so the ACPI branches of matching, uevents and interrupt lookup
// never apply. Until power domains, device power management and the IOMMU
// core: nothing is claimed around probing. Until MSI domains and managed
// mappings: devices here have no message-signalled interrupt domains of
// their own and no managed memory mapping.
#include <korvu/device.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/idr.h>
#include <korvu/init.h>
#include <korvu/interrupt.h>
#include <korvu/irqdomain.h>
#include <korvu/ioport.h>
#include <korvu/irq.h>
#include <korvu/kobject.h>
#include <korvu/platform_device.h>
#include <korvu/printk.h>
#include <korvu/property.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/sysfs.h>

#include "base.h"

/* Trigger bits an interrupt resource may carry in its low flag bits. */
#define PLATFORM_IRQ_TRIGGER_BITS 0xff
// Only these four bits reach the interrupt's trigger type; the wider mask just decides whether to
// set one. Flags ending in 0x14 pass the 0xff test, and 0x4 is what gets stored.
#define PLATFORM_IRQ_TYPE_BITS 0xf

extern "C" {

// Default parent for platform devices whose creator names none; platform_device_add fills it in,
// so it must be registered before such a device is added.
struct device platform_bus = {
	.init_name = "platform",
};

// One number space for all automatic ids, whatever the device name: two devices "foo" and "bar"
// added in turn can become "foo.0.auto" and "bar.1.auto".
static DEFINE_IDA(platform_devid_ida);

/* The one-shot drivers' probe after registration: nothing binds later. */
static int platform_probe_fail(struct platform_device *pdev)
{
	// This pointer also serves as a marker: platform_probe compares against it and returns the
	// same code without making the call.
	return -ENXIO;
}

// num counts only resources of the wanted type, because the decrement is reached only after the
// type test passes. With MEM, IRQ, MEM and a request for MEM number 1, the first MEM lowers num to
// 0, the IRQ is skipped and the third entry is returned.
struct resource *platform_get_resource(struct platform_device *dev, unsigned int type,
				       unsigned int num)
{
	for (u32 i = 0; i < dev->num_resources; i++) {
		struct resource *r = &dev->resource[i];

		if (type == resource_type(r) && num-- == 0)
			return r;
	}
	return nullptr;
}

// Memory and port resources share one index here, so with IO, MEM in the array, number 1 is the
// MEM entry even though it is the first of its type.
struct resource *platform_get_mem_or_io(struct platform_device *dev, unsigned int num)
{
	for (u32 i = 0; i < dev->num_resources; i++) {
		struct resource *r = &dev->resource[i];
		unsigned long type = resource_type(r);

		if ((type == IORES_F_MEM || type == IORES_F_IO) && num-- == 0)
			return r;
	}
	return nullptr;
}

struct resource *platform_get_resource_byname(struct platform_device *dev, unsigned int type,
					      const char *name)
{
	for (u32 i = 0; i < dev->num_resources; i++) {
		struct resource *r = &dev->resource[i];

		// Unnamed entries are skipped before strcmp can see a null name. After platform_device_add
		// they are no longer unnamed: they carry the device's name.
		if (r->name && type == resource_type(r) && !strcmp(r->name, name))
			return r;
	}
	return nullptr;
}

void __iomem *devm_platform_get_and_ioremap_resource(struct platform_device *pdev, unsigned int index,
						    struct resource **res)
{
	struct resource *r = platform_get_resource(pdev, IORES_F_MEM, index);

	// The out parameter is written even when the lookup failed, so the caller may see null there
	// along with the error from the mapping.
	if (res)
		*res = r;
	/* The managed mapping reports a missing resource itself. */
	return devm_ioremap_resource(&pdev->dev, r);
}

void __iomem *devm_platform_ioremap_resource(struct platform_device *pdev, unsigned int index)
{
	return devm_platform_get_and_ioremap_resource(pdev, index, nullptr);
}

void __iomem *devm_platform_ioremap_resource_byname(struct platform_device *pdev, const char *name)
{
	return devm_ioremap_resource(&pdev->dev, platform_get_resource_byname(pdev, IORES_F_MEM, name));
}

static int platform_irq_start(struct resource *r)
{
	// Zero is refused so that callers can treat a non-negative result as a usable number.
	if (WARN(!r->start, "0 is an invalid IRQ number\n"))
		return -EINVAL;
	return (int)r->start;
}

// Finds the num-th interrupt resource and returns its number or a negative error without logging,
// which suits interrupts a device may lack. Each successful call also applies the resource's
// trigger type, so this is more than a plain lookup.
int platform_get_irq_optional(struct platform_device *dev, unsigned int num)
{
	struct resource *r = platform_get_resource(dev, IORES_F_IRQ, num);

	if (!r)
		return -ENXIO;

	/* The trigger the resource describes holds before the number is used. */
	if (r->flags & PLATFORM_IRQ_TRIGGER_BITS) {
		struct irq_data *irqd = irq_get_irq_data((unsigned int)r->start);

		// A trigger can only be recorded on an interrupt that has its descriptor data; without it
		// the number is not handed out at all.
		if (!irqd)
			return -ENXIO;
		irqd_set_trigger_type(irqd, r->flags & PLATFORM_IRQ_TYPE_BITS);
	}
	return platform_irq_start(r);
}

int platform_get_irq(struct platform_device *dev, unsigned int num)
{
	int ret = platform_get_irq_optional(dev, num);

	// Failures are reported here with the index, so a driver need not print its own message for
	// them.
	if (ret < 0)
		return dev_err_probe(&dev->dev, ret, "IRQ index %u not found\n", num);
	return ret;
}

int platform_irq_count(struct platform_device *dev)
{
	int ret, nr = 0;

	// Counting stops at the first index that fails, so the result is the length of the usable run
	// from 0. With interrupts 40, 41 and 42, indexes 0 to 2 succeed, index 3 gives -ENXIO and 3 is
	// returned. Each step goes through the full lookup and so applies trigger types as well.
	while ((ret = platform_get_irq_optional(dev, nr)) >= 0)
		nr++;
	if (ret == -EPROBE_DEFER)
		return ret;
	return nr;
}

// Takes the number straight from the named resource; unlike the lookup by index, it leaves the
// interrupt's trigger type alone.
int platform_get_irq_byname_optional(struct platform_device *dev, const char *name)
{
	struct resource *r = platform_get_resource_byname(dev, IORES_F_IRQ, name);

	if (!r)
		return -ENXIO;
	return platform_irq_start(r);
}

int platform_get_irq_byname(struct platform_device *dev, const char *name)
{
	int ret = platform_get_irq_byname_optional(dev, name);

	if (ret < 0)
		return dev_err_probe(&dev->dev, ret, "IRQ %s not found\n", name);
	return ret;
}

// Record kept on the device's managed-resource list: it owns the interrupt mappings listed in irq
// and is also the storage behind the array the caller receives.
struct irq_affinity_devres {
	unsigned int count;
	unsigned int irq[];
};

static void devm_platform_get_irqs_affinity_release(struct device *dev, void *res)
{
	struct irq_affinity_devres *ptr = (struct irq_affinity_devres *)res;

	for (unsigned int i = 0; i < ptr->count; i++)
		irq_dispose_mapping(ptr->irq[i]);
}

// Collects between minvec and maxvec interrupts, spreads them over CPUs as affd describes and
// returns how many there are. On success *irqs points into the managed record, so the caller must
// not free it or use it after the device's managed resources are released. On failure *irqs is not
// written.
int devm_platform_get_irqs_affinity(struct platform_device *dev, struct irq_affinity *affd,
				    unsigned int minvec, unsigned int maxvec, int **irqs)
{
	struct irq_affinity_devres *ptr;
	struct irq_affinity_desc *desc;
	size_t size;
	int i, ret, nvec;

	if (!affd)
		return -EPERM;
	if (maxvec < minvec)
		return -ERANGE;

	nvec = platform_irq_count(dev);
	if (nvec < 0)
		return nvec;
	if ((unsigned int)nvec < minvec)
		return -ENOSPC;

	// The device's interrupt count is the upper limit for the calculation; maxvec is applied
	// afterwards. If the device has 12 interrupts, the calculation yields 12 and maxvec is 8, then
	// 8 are used.
	nvec = irq_calc_affinity_vectors(minvec, nvec, affd);
	if ((unsigned int)nvec < minvec)
		return -ENOSPC;
	if ((unsigned int)nvec > maxvec)
		nvec = maxvec;

	// The vectors follow the count in the same block: for 4 vectors and a 4-byte unsigned int this
	// is 4 + 16 = 20 bytes.
	size = sizeof(*ptr) + sizeof(unsigned int) * nvec;
	ptr = (struct irq_affinity_devres *)devres_alloc(devm_platform_get_irqs_affinity_release,
							 size, GFP_KERNEL);
	if (!ptr)
		return -ENOMEM;

	for (i = 0; i < nvec; i++) {
		int irq = platform_get_irq(dev, i);

		if (irq < 0) {
			ret = irq;
			goto err_free_devres;
		}
		ptr->irq[i] = irq;
	}

	desc = irq_create_affinity_masks(nvec, affd);
	if (!desc) {
		ret = -ENOMEM;
		goto err_free_devres;
	}
	for (i = 0; i < nvec; i++) {
		ret = irq_update_affinity_desc(ptr->irq[i], &desc[i]);
		if (ret) {
			dev_err(&dev->dev, "failed to update irq%d affinity descriptor (%d)\n",
				ptr->irq[i], ret);
			goto err_free_desc;
		}
	}

	// The count must be set before the record joins the device's list, since the release callback
	// trusts it to walk irq.
	ptr->count = nvec;
	devres_add(&dev->dev, ptr);
	kfree(desc);
	*irqs = (int *)ptr->irq;
	return nvec;

// The labels fall through: a failed update frees the descriptors and then the record, while
// earlier failures have only the record to free.
err_free_desc:
	kfree(desc);
err_free_devres:
	devres_free(ptr);
	return ret;
}

// Runs when the last reference goes. It frees the data and resource arrays with kfree, so both
// must be heap copies, as the add helpers make them. It is installed only by
// platform_device_alloc; a caller-owned device passed to platform_device_register needs a release
// of its own.
static void platform_device_release(struct device *dev)
{
	struct platform_object *pa = container_of(dev, struct platform_object, pdev.dev);

	kfree(pa->pdev.dev.platform_data);
	kfree(pa->pdev.mfd_cell);
	kfree(pa->pdev.resource);
	kfree(pa);
}

/* The default DMA set-up: 32-bit masks unless the creator says otherwise. */
static void setup_pdev_dma_masks(struct platform_device *pdev)
{
	if (!pdev->dev.coherent_dma_mask)
		pdev->dev.coherent_dma_mask = 0xffffffffULL;
	// dma_mask is a pointer, so the default value needs storage that lives as long as the device;
	// platform_dma_mask provides it.
	if (!pdev->dev.dma_mask) {
		pdev->platform_dma_mask = 0xffffffffULL;
		pdev->dev.dma_mask = &pdev->platform_dma_mask;
	}
}

// Returns an initialised device that is not yet on the bus. From here on it is reference counted,
// so a caller giving up must use platform_device_put rather than kfree.
struct platform_device *platform_device_alloc(const char *name, int id)
{
	size_t len = strlen(name);
	struct platform_object *pa;

	// The name is stored behind the object and freed with it: "uart" adds 4 characters plus the
	// terminator, 5 bytes. The caller's string may therefore go away after the call.
	pa = (struct platform_object *)kzalloc(sizeof(*pa) + len + 1, GFP_KERNEL);
	if (!pa)
		return nullptr;
	memcpy(pa->name, name, len + 1);
	pa->pdev.name = pa->name;
	pa->pdev.id = id;
	device_initialize(&pa->pdev.dev);
	pa->pdev.dev.release = platform_device_release;
	setup_pdev_dma_masks(&pa->pdev);
	return &pa->pdev;
}

// Replaces the resource array with a private copy. The old array is freed only once the copy
// exists, so -ENOMEM leaves the device unchanged. A null res clears the array and must come with
// num 0, because num is stored as given. The old array is passed to kfree and must not be static.
int platform_device_add_resources(struct platform_device *pdev, const struct resource *res,
				  unsigned int num)
{
	struct resource *r = nullptr;

	if (res) {
		r = (struct resource *)kmemdup(res, sizeof(*res) * num, GFP_KERNEL);
		if (!r)
			return -ENOMEM;
	}
	kfree(pdev->resource);
	pdev->resource = r;
	pdev->num_resources = num;
	return 0;
}

// Same replacement scheme as for resources: the device owns a copy, a null data clears it, and a
// failed copy keeps the old data.
int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size)
{
	void *d = nullptr;

	if (data) {
		d = kmemdup(data, size, GFP_KERNEL);
		if (!d)
			return -ENOMEM;
	}
	kfree(pdev->dev.platform_data);
	pdev->dev.platform_data = d;
	return 0;
}

static void platform_device_put_id(struct platform_device *pdev)
{
	// Only ids drawn from the allocator go back to it; a number chosen by the creator is left
	// alone. Restoring PLATFORM_DEVID_AUTO lets a later add draw a fresh id, and clearing the flag
	// makes a second call harmless.
	if (pdev->id_auto) {
		ida_free(&platform_devid_ida, pdev->id);
		pdev->id = PLATFORM_DEVID_AUTO;
		pdev->id_auto = false;
	}
}

/* A resource is claimed from its own parent or the global tree of its
 * type; other types without a parent are not claimed. */
static struct resource *platform_resource_parent(struct resource *r)
{
	if (r->parent)
		return r->parent;
	if (resource_type(r) == IORES_F_MEM)
		return &iomem_resource;
	if (resource_type(r) == IORES_F_IO)
		return &ioport_resource;
	return nullptr;
}

static void platform_release_resources(struct platform_device *pdev, u32 first, u32 end,
				       bool reverse)
{
	// end is exclusive. In reverse with first 0 and end 3 the indexes are 2, 1, 0. Entries without
	// a parent were never claimed and are skipped.
	for (u32 n = 0; n < end - first; n++) {
		struct resource *r = &pdev->resource[reverse ? end - 1 - n : first + n];

		if (r->parent)
			release_resource(r);
	}
}

// Names the device, claims its resources and then adds it to the driver core. On failure the
// claims and an automatic id are undone, but the reference is kept: the caller still has to drop
// it with platform_device_put.
int platform_device_add(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	u32 i;
	int ret;

	if (!dev->parent)
		dev->parent = &platform_bus;
	dev->bus = &platform_bus_type;

	switch (pdev->id) {
	case PLATFORM_DEVID_NONE:
		ret = dev_set_name(dev, "%s", pdev->name);
		break;
	case PLATFORM_DEVID_AUTO:
		ret = ida_alloc(&platform_devid_ida, GFP_KERNEL);
		if (ret < 0)
			return ret;
		pdev->id = ret;
		pdev->id_auto = true;
		// The suffix keeps an automatic "foo.3.auto" from clashing with a "foo.3" whose number was
		// chosen by its creator.
		ret = dev_set_name(dev, "%s.%d.auto", pdev->name, pdev->id);
		break;
	default:
		ret = dev_set_name(dev, "%s.%d", pdev->name, pdev->id);
		break;
	}
	if (ret)
		goto err_id;

	for (i = 0; i < pdev->num_resources; i++) {
		struct resource *r = &pdev->resource[i];
		struct resource *p;

		if (!r->name)
			r->name = dev_name(dev);
		// A parent set beforehand by the creator wins, which lets a resource be claimed inside a
		// narrower window than the global tree.
		p = platform_resource_parent(r);
		if (p) {
			ret = insert_resource(p, r);
			if (ret) {
				dev_err(dev, "failed to claim resource %d: %pR\n", i, r);
				goto err_res;
			}
		}
	}

	pr_debug("Registering platform device '%s'. Parent at %s\n", dev_name(dev),
		 dev_name(dev->parent));
	// Adding can bind a driver at once, so the name and resources have to be ready by now.
	ret = device_add(dev);
	if (ret)
		goto err_res;
	return 0;

err_res:
	// i marks how far claiming got. If resource 2 fails, only 1 and 0 are released; if device_add
	// fails, i equals num_resources and all claims are undone.
	platform_release_resources(pdev, 0, i, true);
err_id:
	platform_device_put_id(pdev);
	return ret;
}

// The counterpart of platform_device_add. The device goes first, so its driver is unbound before
// the id and resources become free for others. The memory stays until the reference is dropped.
void platform_device_del(struct platform_device *pdev)
{
	if (IS_ERR_OR_NULL(pdev))
		return;
	device_del(&pdev->dev);
	platform_device_put_id(pdev);
	platform_release_resources(pdev, 0, pdev->num_resources, false);
}

void platform_device_put(struct platform_device *pdev)
{
	if (!IS_ERR_OR_NULL(pdev))
		put_device(&pdev->dev);
}

void platform_device_unregister(struct platform_device *pdev)
{
	if (IS_ERR_OR_NULL(pdev))
		return;
	platform_device_del(pdev);
	platform_device_put(pdev);
}

// For devices whose storage the caller provides, typically static ones. The reference taken by
// initialising is not dropped on failure.
int platform_device_register(struct platform_device *pdev)
{
	device_initialize(&pdev->dev);
	setup_pdev_dma_masks(pdev);
	return platform_device_add(pdev);
}

struct platform_device *platform_device_register_full(const struct platform_device_info *pdevinfo)
{
	struct platform_device *pdev;
	int ret;

	pdev = platform_device_alloc(pdevinfo->name, pdevinfo->id);
	if (!pdev)
		return (struct platform_device *)ERR_PTR(-ENOMEM);

	pdev->dev.parent = pdevinfo->parent;
	pdev->dev.fwnode = pdevinfo->fwnode;
	pdev->dev.of_node = nullptr;
	pdev->dev.of_node_reused = pdevinfo->of_node_reused;

	// A non-zero mask replaces the 32-bit defaults set by platform_device_alloc, for streaming and
	// coherent DMA alike.
	if (pdevinfo->dma_mask) {
		pdev->platform_dma_mask = pdevinfo->dma_mask;
		pdev->dev.dma_mask = &pdev->platform_dma_mask;
		pdev->dev.coherent_dma_mask = pdevinfo->dma_mask;
	}

	ret = platform_device_add_resources(pdev, pdevinfo->res, pdevinfo->num_res);
	if (ret)
		goto err;
	ret = platform_device_add_data(pdev, pdevinfo->data, pdevinfo->size_data);
	if (ret)
		goto err;
	// Properties are attached before the device is added, so a driver probed during the add can
	// already read them.
	if (pdevinfo->properties) {
		ret = device_create_managed_software_node(&pdev->dev, pdevinfo->properties, nullptr);
		if (ret)
			goto err;
	}
	ret = platform_device_add(pdev);
	if (ret)
		goto err;
	return pdev;

err:
	pdev->dev.fwnode = nullptr;
	platform_device_put(pdev);
	return (struct platform_device *)ERR_PTR(ret);
}

int platform_add_devices(struct platform_device **devs, int num)
{
	int i, ret = 0;

	for (i = 0; i < num; i++) {
		ret = platform_device_register(devs[i]);
		if (ret) {
			// The device that failed is not unregistered, only the ones before it, newest first: a
			// failure at index 2 undoes 1 and then 0.
			while (--i >= 0)
				platform_device_unregister(devs[i]);
			break;
		}
	}
	return ret;
}

int __platform_driver_register(struct platform_driver *drv, struct module *owner)
{
	drv->driver.owner = owner;
	drv->driver.bus = &platform_bus_type;
	return driver_register(&drv->driver);
}

void platform_driver_unregister(struct platform_driver *drv)
{
	driver_unregister(&drv->driver);
}

void platform_unregister_drivers(struct platform_driver *const *drivers, unsigned int count)
{
	// Runs from the last driver to the first, the reverse of registration; a count of 0 does
	// nothing.
	while (count--) {
		pr_debug("unregistering platform driver %ps\n", drivers[count]);
		platform_driver_unregister(drivers[count]);
	}
}

int __platform_register_drivers(struct platform_driver *const *drivers, unsigned int count,
				struct module *owner)
{
	for (unsigned int i = 0; i < count; i++) {
		int err;

		pr_debug("registering platform driver %ps\n", drivers[i]);
		err = __platform_driver_register(drivers[i], owner);
		if (err < 0) {
			pr_err("failed to register platform driver %ps: %d\n", drivers[i], err);
			// i is the number of drivers already registered, so the failed one is left out.
			platform_unregister_drivers(drivers, i);
			return err;
		}
	}
	return 0;
}

static int platform_driver_bound(struct device *dev, void *data)
{
	// A non-zero result ends the bus walk, so finding one bound device is enough.
	return dev->driver == data;
}

// Registers a driver that may bind only to devices present now, and fails with -ENODEV if none
// did. Because the real probe is never called after this returns, it can live in memory that is
// discarded after start-up.
int __platform_driver_probe(struct platform_driver *drv, int (*probe)(struct platform_device *),
			    struct module *module)
{
	int ret;

	if (drv->driver.probe_type == PROBE_PREFER_ASYNCHRONOUS) {
		pr_err("%s: drivers registered with %s can not be probed asynchronously\n",
		       drv->driver.name, __func__);
		return -EINVAL;
	}

	// The bound-device check below is meaningful only if probing has finished when registration
	// returns, hence synchronous probing. Deferral is ruled out because a retry would come after
	// probe has been swapped, and the bind attributes are suppressed because a manual rebind could
	// not succeed either.
	drv->driver.probe_type = PROBE_FORCE_SYNCHRONOUS;
	drv->prevent_deferred_probe = true;
	drv->driver.suppress_bind_attrs = true;
	drv->probe = probe;
	ret = __platform_driver_register(drv, module);
	if (ret)
		return ret;

	/* Devices registered from now on can never bind to this driver. */
	drv->probe = platform_probe_fail;

	if (!bus_for_each_dev(&platform_bus_type, nullptr, &drv->driver, platform_driver_bound)) {
		platform_driver_unregister(drv);
		return -ENODEV;
	}
	return 0;
}

// Creates one device together with its one-shot driver. The device is added first, since the
// driver's probe looks only at devices already on the bus. Errors come back as ERR_PTR values,
// never as null.
struct platform_device *__platform_create_bundle(struct platform_driver *driver,
						 int (*probe)(struct platform_device *),
						 struct resource *res, unsigned int n_res,
						 const void *data, size_t size,
						 struct module *module)
{
	struct platform_device *pdev;
	int error;

	// Using the driver's own name is what lets the two match by name.
	pdev = platform_device_alloc(driver->driver.name, PLATFORM_DEVID_NONE);
	if (!pdev)
		return (struct platform_device *)ERR_PTR(-ENOMEM);

	error = platform_device_add_resources(pdev, res, n_res);
	if (error)
		goto err_put;
	error = platform_device_add_data(pdev, data, size);
	if (error)
		goto err_put;
	error = platform_device_add(pdev);
	if (error)
		goto err_put;
	error = __platform_driver_probe(driver, probe, module);
	if (error)
		goto err_del;
	return pdev;

// Only a device that was added needs deleting; earlier failures enter at the next label and just
// drop the reference.
err_del:
	platform_device_del(pdev);
err_put:
	platform_device_put(pdev);
	return (struct platform_device *)ERR_PTR(error);
}

static const struct platform_device_id *platform_match_id(const struct platform_device_id *id,
							  struct platform_device *pdev)
{
	// The table ends at an entry with an empty name, so it must have one. The matching entry is
	// remembered in the device, where probe can read which variant it got.
	for (; id->name[0]; id++) {
		if (!strcmp(pdev->name, id->name)) {
			pdev->id_entry = id;
			return id;
		}
	}
	return nullptr;
}

// Decides in strict order: override, id table, then plain name. An override is final in both
// directions: device "foo" overridden to "bar" matches driver "bar" and no longer matches "foo".
static int platform_match(struct device *dev, const struct device_driver *drv)
{
	struct platform_device *pdev = to_platform_device(dev);
	struct platform_driver *pdrv = to_platform_driver(drv);

	{
		Guard<spinlock_t> guard(&dev->driver_override.lock);

		if (dev->driver_override.name)
			return !strcmp(dev->driver_override.name, drv->name);
	}

	/* An id table is the whole answer: no fall-back to the plain name. */
	if (pdrv->id_table)
		return platform_match_id(pdrv->id_table, pdev) != nullptr;

	return !strcmp(pdev->name, drv->name);
}

// Adapts the match to the callback type of bus_find_device, so searching by driver follows exactly
// the rules of binding.
static int platform_match_wrapper(struct device *dev, const void *drv)
{
	return platform_match(dev, (const struct device_driver *)drv);
}

struct device *platform_find_device_by_driver(struct device *start,
					      const struct device_driver *drv)
{
	return bus_find_device(&platform_bus_type, start, drv, platform_match_wrapper);
}

static int platform_uevent(const struct device *dev, struct kobj_uevent_env *env)
{
	const struct platform_device *pdev = to_platform_device(dev);

	return add_uevent_var(env, "MODALIAS=%s%s", PLATFORM_MODULE_PREFIX, pdev->name);
}

static int platform_probe(struct device *dev)
{
	struct platform_driver *drv = to_platform_driver(dev->driver);
	struct platform_device *pdev = to_platform_device(dev);
	int ret = 0;

	// Turns away devices that meet a one-shot driver after its registration.
	if (drv->probe == platform_probe_fail)
		return -ENXIO;

	// A driver without a probe callback still binds, with result 0.
	if (drv->probe)
		ret = drv->probe(pdev);

	// One-shot drivers cannot be retried, so a deferral becomes a final -ENXIO and the warning
	// tells why the device stays unbound.
	if (drv->prevent_deferred_probe && ret == -EPROBE_DEFER) {
		dev_warn(dev, "probe deferral not supported\n");
		ret = -ENXIO;
	}
	return ret;
}

static void platform_remove(struct device *dev)
{
	struct platform_driver *drv = to_platform_driver(dev->driver);

	if (drv->remove)
		drv->remove(to_platform_device(dev));
}

static void platform_shutdown(struct device *dev)
{
	struct platform_driver *drv;

	// Shutdown can reach devices that have no driver, and to_platform_driver must not be applied
	// to a null pointer.
	if (!dev->driver)
		return;
	drv = to_platform_driver(dev->driver);
	if (drv->shutdown)
		drv->shutdown(to_platform_device(dev));
}

static int platform_dma_configure(struct device *dev)
{
	return 0;
}

static void platform_dma_cleanup(struct device *dev) {}

static ssize_t modalias_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	// For a device named "foo" this reads "platform:foo".
	return sysfs_emit(buf, "platform:%s\n", to_platform_device(dev)->name);
}
static DEVICE_ATTR_RO(modalias);

static ssize_t numa_node_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", dev_to_node(dev));
}
static DEVICE_ATTR_RO(numa_node);

static umode_t platform_dev_attrs_visible(struct kobject *kobj, struct attribute *a, int n)
{
	struct device *dev = container_of(kobj, struct device, kobj);

	// A node of -1 means the device belongs to no NUMA node, and a mode of 0 keeps the file from
	// being created.
	if (a == &dev_attr_numa_node.attr && dev_to_node(dev) == -1)
		return 0;
	return a->mode;
}

static struct attribute *platform_dev_attrs[] = {
	&dev_attr_modalias.attr,
	&dev_attr_numa_node.attr,
	nullptr,
};

static const struct attribute_group platform_dev_group = {
	.is_visible = platform_dev_attrs_visible,
	.attrs = platform_dev_attrs,
};

static const struct attribute_group *platform_dev_groups[] = {
	&platform_dev_group,
	nullptr,
};

// The callbacks the driver core uses for each device on this bus: match selects a driver, probe
// and remove wrap the driver's own functions, and the attribute groups appear on every device
// here.
const struct bus_type platform_bus_type = {
	.name = "platform",
	.dev_groups = platform_dev_groups,
	.match = platform_match,
	.uevent = platform_uevent,
	.probe = platform_probe,
	.remove = platform_remove,
	.shutdown = platform_shutdown,
	.dma_configure = platform_dma_configure,
	.dma_cleanup = platform_dma_cleanup,
	.driver_override = true,
};

// The root device is registered before the bus and taken down again if the bus fails, so either
// both exist afterwards or neither does.
int __init platform_bus_init(void)
{
	int error;

	error = device_register(&platform_bus);
	if (error) {
		put_device(&platform_bus);
		return error;
	}
	error = bus_register(&platform_bus_type);
	if (error)
		device_unregister(&platform_bus);
	return error;
}

} // extern "C"
