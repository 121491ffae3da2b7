/* The serial base bus, private to the serial core. */
#pragma once

#include <korvu/device.h>
#include <korvu/device/driver.h>
#include <korvu/idr.h>
#include <korvu/serial_core.h>

/* Describes the controller and port devices that the serial core stacks as parent and child, and
   declares the calls that create, name and remove them. A controller hands out port numbers from
   its own pool, so it has to outlive the ports below it. */
struct serial_ctrl_device {
	struct device dev;
	struct ida port_ida; /* port numbers under this controller */
};

struct serial_port_device {
	struct device dev;
	struct uart_port *port;
	unsigned int tx_enabled : 1; /* the line is open; under the port lock */
};

extern "C" {
extern bool serial_base_initialized;
int serial_base_init(void);
void serial_base_exit(void);

int serial_base_driver_register(struct device_driver *driver);
void serial_base_driver_unregister(struct device_driver *driver);
struct serial_ctrl_device *serial_base_ctrl_add(struct uart_port *port, struct device *parent);
struct serial_port_device *serial_base_port_add(struct uart_port *port, struct serial_ctrl_device *parent);
void serial_base_ctrl_device_remove(struct serial_ctrl_device *ctrl_dev);
void serial_base_port_device_remove(struct serial_port_device *port_dev);
int serial_base_match_and_update_preferred_console(struct uart_driver *drv, struct uart_port *port);
void serial_base_port_startup(struct uart_port *port);
void serial_base_port_shutdown(struct uart_port *port);
}

/* Steps from a port device to its controller through dev.parent, so it holds only for a port
   device created below a controller. */
static inline struct serial_ctrl_device *serial_base_ctrl_of(struct serial_port_device *port_dev)
{
	return container_of(port_dev->dev.parent, struct serial_ctrl_device, dev);
}
