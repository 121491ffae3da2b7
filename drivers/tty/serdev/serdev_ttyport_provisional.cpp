// Stand-in for the serial device bus's terminal-port controller, which is
// not built yet: no host describes serial devices, so every port is
// declined and becomes an ordinary terminal device. Replaced by the
// controller code when the serial device bus is built.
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
