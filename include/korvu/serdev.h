/* The serial device bus, as terminal ports see it: a port is offered to
 * the bus before it becomes a terminal device. */
#pragma once

struct device;
struct tty_driver;
struct tty_port;

extern "C" {
/* A controller device, ERR_PTR(-ENODEV) when the host describes no serial
 * devices, or another error. */
struct device *serdev_tty_port_register(struct tty_port *port, struct device *host, struct device *parent,
					struct tty_driver *drv, int idx);
/* 0 if a controller was removed, non-zero if there was none. */
int serdev_tty_port_unregister(struct tty_port *port);
}
