// The ISA bus. A driver says how many devices it may serve; the bus
// creates them under "isa" with the driver as their platform data, so each
// can only ever match the driver that made it, and the driver's match
// decides which of them are really there.
#include <korvu/device.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/isa.h>
#include <korvu/slab.h>

// Ties each ISA device to the one driver that asked for it. isa_register_driver registers the
// driver first and then its devices, each carrying a pointer to that driver in platform_data. The
// bus match compares this pointer, and probe, remove and shutdown follow it back to the driver's
// own callbacks. The devices hang from isa_driver->devices, newest first, and
// isa_unregister_driver takes them down before the driver itself.
struct isa_dev {
	struct device dev;
	struct device *next; /* the driver's next device */
	unsigned int id;
};

#define to_isa_dev(x) container_of((x), struct isa_dev, dev)

extern "C" {

struct device isa_bus = {
	.init_name = "isa",
};

// Null once the match has rejected the device, in which case the bus callbacks do nothing.
static struct isa_driver *isa_dev_driver(struct device *dev)
{
	struct device_driver *drv = (struct device_driver *)dev->platform_data;

	return drv ? to_isa_driver(drv) : nullptr;
}

static int isa_bus_match(struct device *dev, const struct device_driver *driver)
{
	struct isa_driver *isa_driver;

	if (dev->platform_data != driver)
		return 0;
	isa_driver = to_isa_driver(const_cast<struct device_driver *>(driver));
	// A driver without a match callback accepts every id.
	if (!isa_driver->match || isa_driver->match(dev, to_isa_dev(dev)->id))
		return 1;

	/* Rejected: nothing may match the device any more. */
	dev->platform_data = nullptr;
	return 0;
}

static int isa_bus_probe(struct device *dev)
{
	struct isa_driver *isa_driver = isa_dev_driver(dev);

	if (isa_driver && isa_driver->probe)
		return isa_driver->probe(dev, to_isa_dev(dev)->id);
	return 0;
}

static void isa_bus_remove(struct device *dev)
{
	struct isa_driver *isa_driver = isa_dev_driver(dev);

	if (isa_driver && isa_driver->remove)
		isa_driver->remove(dev, to_isa_dev(dev)->id);
}

static void isa_bus_shutdown(struct device *dev)
{
	struct isa_driver *isa_driver = isa_dev_driver(dev);

	if (isa_driver && isa_driver->shutdown)
		isa_driver->shutdown(dev, to_isa_dev(dev)->id);
}

const struct bus_type isa_bus_type = {
	.name = "isa",
	.match = isa_bus_match,
	.probe = isa_bus_probe,
	.remove = isa_bus_remove,
	.shutdown = isa_bus_shutdown,
};

// Runs when the last reference goes, so a device once registered is never freed directly.
static void isa_dev_release(struct device *dev)
{
	kfree(to_isa_dev(dev));
}

static void isa_unregister_devices(struct isa_driver *isa_driver)
{
	struct device *dev = isa_driver->devices;

	while (dev) {
		// Read before unregistering, which may free the device.
		struct device *next = to_isa_dev(dev)->next;

		device_unregister(dev);
		dev = next;
	}
	isa_driver->devices = nullptr;
}

void isa_unregister_driver(struct isa_driver *isa_driver)
{
	isa_unregister_devices(isa_driver);
	driver_unregister(&isa_driver->driver);
}

int isa_register_driver(struct isa_driver *isa_driver, unsigned int ndev)
{
	int error;

	isa_driver->driver.bus = &isa_bus_type;
	isa_driver->devices = nullptr;

	error = driver_register(&isa_driver->driver);
	if (error)
		return error;

	for (unsigned int id = 0; id < ndev; id++) {
		struct isa_dev *isa_dev;

		isa_dev = (struct isa_dev *)kzalloc(sizeof(*isa_dev), GFP_KERNEL);
		if (!isa_dev) {
			error = -ENOMEM;
			break;
		}
		isa_dev->dev.parent = &isa_bus;
		isa_dev->dev.bus = &isa_bus_type;
		isa_dev->dev.platform_data = &isa_driver->driver;
		isa_dev->dev.release = isa_dev_release;
		isa_dev->id = id;
		/* ISA DMA reaches the first 16 MiB only. */
		isa_dev->dev.coherent_dma_mask = 0xffffff;
		isa_dev->dev.dma_mask = &isa_dev->dev.coherent_dma_mask;

		// A driver "foo" with ndev 2 gets foo.0 and foo.1.
		error = dev_set_name(&isa_dev->dev, "%s.%u", isa_driver->driver.name, id);
		if (error) {
			// The device is not initialised yet, so plain kfree is right here; after
			// device_register, even a failed one, put_device must do it.
			kfree(isa_dev);
			break;
		}
		error = device_register(&isa_dev->dev);
		if (error) {
			put_device(&isa_dev->dev);
			break;
		}
		isa_dev->next = isa_driver->devices;
		isa_driver->devices = &isa_dev->dev;
	}

	if (!error && !ndev)
		error = -ENODEV;
	// Also takes down the devices made before a failure; the one that failed was never linked.
	if (error)
		isa_unregister_driver(isa_driver);
	return error;
}

static int __init isa_bus_init(void)
{
	int error;

	error = bus_register(&isa_bus_type);
	if (!error) {
		// Parent of all ISA devices, so it must exist before a driver registers any.
		error = device_register(&isa_bus);
		if (error)
			bus_unregister(&isa_bus_type);
	}
	return error;
}
postcore_initcall(isa_bus_init);

} // extern "C"
