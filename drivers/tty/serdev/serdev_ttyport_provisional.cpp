// Until the serial device bus: its terminal-port controller. No host
// describes serial devices, so every port is declined and becomes an
// ordinary terminal device.
#include <korvu/compiler.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/serdev.h>

extern "C" {

__weak struct device *serdev_tty_port_register(struct tty_port *port, struct device *host, struct device *parent,
					       struct tty_driver *drv, int idx)
{
	return (struct device *)ERR_PTR(-ENODEV);
}

__weak int serdev_tty_port_unregister(struct tty_port *port) { return -ENODEV; }

} // extern "C"
