/* The serial base bus, "serial-base": one controller device per (hardware
 * device, controller number) and one port device per registered port
 * below it, named D:C and D:C.P. The names are stable, so console options
 * can name a port by them.
 *
 * Devices are created and removed by the serial core under its
 * port_mutex. The port devices would carry runtime power management; this
 * system has no runtime power-management core, so they are always
 * active and only `tx_enabled` is kept. */
#include <korvu/console.h>
#include <korvu/dev_printk.h>
#include <korvu/device/bus.h>
#include <korvu/errno.h>
#include <korvu/fwnode.h>
#include <korvu/init.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#include "serial_base.h"

// Registers the bus with its two built-in drivers, then builds, names and tears down the
// controller and port devices that the serial core asks for. Creation runs from allocation through
// a shared initialiser to device_add(); from that initialiser on, a failure is undone by
// put_device(), whose release function frees the memory. The flag below is raised at the end of
// serial_base_init(), and earlier requests fail with -EPROBE_DEFER.
bool serial_base_initialized;

static const struct device_type serial_ctrl_type = {
	.name = "ctrl",
};

static const struct device_type serial_port_type = {
	.name = "port",
};

// The type pointer separates the two kinds of device, and the first four characters of the
// driver's name have to equal the type's name. A port device therefore binds to "port" and not to
// "ctrl".
static int serial_base_match(struct device *dev, const struct device_driver *drv)
{
	if (dev->type == &serial_ctrl_type && !strncmp(serial_ctrl_type.name, drv->name, 4))
		return 1;
	if (dev->type == &serial_port_type && !strncmp(serial_port_type.name, drv->name, 4))
		return 1;
	return 0;
}

static const struct bus_type serial_base_bus_type = {
	.name = "serial-base",
	.match = serial_base_match,
};

int serial_base_driver_register(struct device_driver *driver)
{
	driver->bus = &serial_base_bus_type;
	return driver_register(driver);
}

void serial_base_driver_unregister(struct device_driver *driver) { driver_unregister(driver); }

// Initialises the embedded device before anything can fail, so after an error the caller can drop
// it with put_device() and have the release function run. Without a hardware device, controller 0
// and port 1 give the names "serial:0" and "serial:0.1".
static int serial_base_device_init(struct uart_port *port, struct device *dev, struct device *parent_dev,
				   const struct device_type *type, void (*release)(struct device *dev),
				   unsigned int ctrl_id, unsigned int port_id)
{
	/* A port of a driver without a hardware device still gets a name. */
	const char *parent_name = port->dev ? dev_name(port->dev) : "serial";

	device_initialize(dev);
	dev->of_node_reused = true;
	dev->type = type;
	dev->parent = parent_dev;
	dev->bus = &serial_base_bus_type;
	dev->release = release;
	// The firmware node is shared with the parent. The reference taken here is the one the release
	// functions give back.
	if (parent_dev)
		device_set_node(dev, fwnode_handle_get(dev_fwnode(parent_dev)));

	if (!serial_base_initialized) {
		dev_dbg(port->dev, "uart_add_one_port() called before arch_initcall()?\n");
		return -EPROBE_DEFER;
	}

	if (type == &serial_ctrl_type)
		return dev_set_name(dev, "%s:%d", parent_name, ctrl_id);
	if (type == &serial_port_type)
		return dev_set_name(dev, "%s:%d.%d", parent_name, ctrl_id, port_id);
	return -EINVAL;
}

static void serial_base_ctrl_release(struct device *dev)
{
	struct serial_ctrl_device *ctrl_dev = container_of(dev, struct serial_ctrl_device, dev);

	fwnode_handle_put(dev_fwnode(dev));
	kfree(ctrl_dev);
}

// The memory goes when the last reference does, which may be later than this call. Null is
// accepted, so serial_core_register_port() can call this on its error path even when it created no
// controller.
void serial_base_ctrl_device_remove(struct serial_ctrl_device *ctrl_dev)
{
	if (!ctrl_dev)
		return;
	device_del(&ctrl_dev->dev);
	put_device(&ctrl_dev->dev);
}

struct serial_ctrl_device *serial_base_ctrl_add(struct uart_port *port, struct device *parent)
{
	struct serial_ctrl_device *ctrl_dev;
	int err;

	ctrl_dev = (struct serial_ctrl_device *)kzalloc(sizeof(*ctrl_dev), GFP_KERNEL);
	if (!ctrl_dev)
		return (struct serial_ctrl_device *)ERR_PTR(-ENOMEM);
	ida_init(&ctrl_dev->port_ida);

	err = serial_base_device_init(port, &ctrl_dev->dev, parent, &serial_ctrl_type, serial_base_ctrl_release,
				      port->ctrl_id, 0);
	if (err)
		goto err_put_device;
	err = device_add(&ctrl_dev->dev);
	if (err)
		goto err_put_device;
	return ctrl_dev;

// Once device_initialize() has run, the device is reference counted, so it goes through
// put_device() and its release function instead of a direct kfree().
err_put_device:
	put_device(&ctrl_dev->dev);
	return (struct serial_ctrl_device *)ERR_PTR(err);
}

static void serial_base_port_release(struct device *dev)
{
	struct serial_port_device *port_dev = container_of(dev, struct serial_port_device, dev);

	fwnode_handle_put(dev_fwnode(dev));
	kfree(port_dev);
}

// The number is reserved before the device is initialised because it becomes part of the name. A
// port_id of 0 counts as not chosen and takes the lowest free number; a port_id of 3 searches the
// range 3 to 3 and fails if 3 is taken.
struct serial_port_device *serial_base_port_add(struct uart_port *port, struct serial_ctrl_device *ctrl_dev)
{
	struct serial_port_device *port_dev;
	int min = 0, max = -1;
	int err;

	port_dev = (struct serial_port_device *)kzalloc(sizeof(*port_dev), GFP_KERNEL);
	if (!port_dev)
		return (struct serial_port_device *)ERR_PTR(-ENOMEM);

	/* A driver-chosen number is taken exactly, or not at all. */
	if (port->port_id) {
		min = (int)port->port_id;
		max = (int)port->port_id;
	}
	err = ida_alloc_range(&ctrl_dev->port_ida, (unsigned int)min, (unsigned int)max, GFP_KERNEL);
	if (err < 0) {
		// The device is not initialised yet, so there is no reference to drop and the record is
		// freed directly.
		kfree(port_dev);
		return (struct serial_port_device *)ERR_PTR(err);
	}
	// Written back so that the name, the console match and the later ida_free() all use the number
	// actually given.
	port->port_id = (unsigned int)err;

	err = serial_base_device_init(port, &port_dev->dev, &ctrl_dev->dev, &serial_port_type,
				      serial_base_port_release, port->ctrl_id, port->port_id);
	if (err)
		goto err_put_device;
	port_dev->port = port;
	err = device_add(&port_dev->dev);
	if (err)
		goto err_put_device;
	return port_dev;

err_put_device:
	put_device(&port_dev->dev);
	ida_free(&ctrl_dev->port_ida, port->port_id);
	return (struct serial_port_device *)ERR_PTR(err);
}

// The controller and the number are read first, because put_device() may free the port device. The
// controller and the uart_port must both still exist when this is called.
void serial_base_port_device_remove(struct serial_port_device *port_dev)
{
	if (!port_dev)
		return;
	struct serial_ctrl_device *ctrl_dev = serial_base_ctrl_of(port_dev);
	unsigned int port_id = port_dev->port->port_id;

	device_del(&port_dev->dev);
	ida_free(&ctrl_dev->port_ida, port_id);
	put_device(&port_dev->dev);
}

// Builds the same text as the port device's name, so serial_base_port_add() must have settled
// port_id before this runs.
int serial_base_match_and_update_preferred_console(struct uart_driver *drv, struct uart_port *port)
{
	const char *parent_name = port->dev ? dev_name(port->dev) : "serial";
	char *port_match;
	int ret;

	port_match = kasprintf(GFP_KERNEL, "%s:%d.%d", parent_name, port->ctrl_id, port->port_id);
	if (!port_match)
		return -ENOMEM;
	ret = match_devname_and_update_preferred_console(port_match, drv->dev_name, (short)port->line);
	kfree(port_match);
	/* No console option names this port. */
	if (ret == -ENOENT)
		return 0;
	return ret;
}

// Takes the port lock itself, so the caller must not hold it. A port without a base-bus device is
// left alone.
static void serial_base_set_tx_enabled(struct uart_port *port, bool enabled)
{
	struct serial_port_device *port_dev = port->port_dev;
	unsigned long flags;

	if (!port_dev)
		return;
	flags = uart_port_lock_irqsave(port);
	port_dev->tx_enabled = enabled;
	uart_port_unlock_irqrestore(port, flags);
}

void serial_base_port_startup(struct uart_port *port) { serial_base_set_tx_enabled(port, true); }
void serial_base_port_shutdown(struct uart_port *port) { serial_base_set_tx_enabled(port, false); }

/* Without a runtime power-management core there is nothing to enable. */
static int serial_ctrl_probe(struct device *dev) { return 0; }
static int serial_ctrl_remove(struct device *dev) { return 0; }
static int serial_port_probe(struct device *dev) { return 0; }
static int serial_port_remove(struct device *dev) { return 0; }

static struct device_driver serial_ctrl_driver = {
	.name = "ctrl",
	.suppress_bind_attrs = true,
	.probe = serial_ctrl_probe,
	.remove = serial_ctrl_remove,
};

static struct device_driver serial_port_driver = {
	.name = "port",
	.suppress_bind_attrs = true,
	.probe = serial_port_probe,
	.remove = serial_port_remove,
};

int serial_base_init(void)
{
	int ret;

	ret = bus_register(&serial_base_bus_type);
	if (ret)
		return ret;
	ret = serial_base_driver_register(&serial_ctrl_driver);
	if (ret)
		goto err_bus_unregister;
	ret = serial_base_driver_register(&serial_port_driver);
	if (ret)
		goto err_ctrl_unregister;
	serial_base_initialized = true;
	return 0;

// The labels undo the steps in reverse order, so a failed start leaves neither a driver nor the
// bus registered.
err_ctrl_unregister:
	serial_base_driver_unregister(&serial_ctrl_driver);
err_bus_unregister:
	bus_unregister(&serial_base_bus_type);
	return ret;
}
arch_initcall(serial_base_init);

/* Built in, the bus is never torn down; the undo exists for a modular
 * build and for tests. */
void serial_base_exit(void)
{
	// The drivers go first, since they are registered on the bus that is removed last.
	serial_base_driver_unregister(&serial_port_driver);
	serial_base_driver_unregister(&serial_ctrl_driver);
	bus_unregister(&serial_base_bus_type);
}
