// Starting the 8250 driver: the PC's four legacy ports, the "serial8250"
// platform device that owns every port no other front end claims, and the
// "serial8250" platform driver for ports boards describe.
#include "8250.h"

#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/interrupt.h>
#include <korvu/platform_device.h>
#include <korvu/printk.h>
#include <korvu/dev_printk.h>

// Brings the driver up in a fixed order: legacy port records, the serial core driver, PnP ports,
// the legacy platform device that takes the lines left over, and last the platform driver. Ports
// described by platform data are copied one by one into a template and registered with the 8250
// core, which picks their line. Removal, suspend and resume find a device's ports by comparing the
// device pointer in each record. The legacy setup may be reached from the console, from early
// setup or from driver init, and runs just once.
struct old_serial_port {
	unsigned int uart;
	unsigned int baud_base;
	unsigned int port;
	unsigned int irq;
	u64 flags;
	unsigned char io_type;
	unsigned char *iomem_base;
	unsigned short iomem_reg_shift;
};

#define STD_COM_FLAGS (UARTF_BOOT_AUTOCONF | UARTF_SKIP_TEST)

// The first and third ports share interrupt 4, the second and fourth interrupt 3, so using both of
// a pair at once depends on share_irqs.
static const struct old_serial_port old_serial_port[] = {
	{0, 115200, 0x3F8, 4, STD_COM_FLAGS, 0, nullptr, 0},
	{0, 115200, 0x2F8, 3, STD_COM_FLAGS, 0, nullptr, 0},
	{0, 115200, 0x3E8, 4, STD_COM_FLAGS, 0, nullptr, 0},
	/* COM4 often collides with video hardware: keep the loop-back test. */
	{0, 115200, 0x2E8, 3, UARTF_BOOT_AUTOCONF, 0, nullptr, 0},
};

// Also tells serial8250_unregister_port whether to put a placeholder back on the line.
struct platform_device *serial8250_isa_devs;
// Optional hook that adjusts a port. To reach the legacy ports it must be set before
// serial8250_isa_init_ports first runs; later it is called only for newly registered ports.
void (*serial8250_isa_config)(int port, struct uart_port *up, u32 *capabilities);

void serial8250_set_isa_configurator(void (*v)(int port, struct uart_port *up, u32 *capabilities))
{
	serial8250_isa_config = v;
}

void serial8250_isa_init_ports(void)
{
	static bool first = true;
	unsigned int i;

	// A second run would reset records that may already be registered or serving the console.
	if (!first)
		return;
	first = false;

	if (nr_uarts > UART_NR)
		nr_uarts = UART_NR;
	for (i = 0; i < nr_uarts; i++)
		serial8250_setup_port(i);

	// Needs at least one record set up, because that sets the base pointer; callers therefore
	// refuse nr_uarts of 0 first. The records already point at univ8250_port_ops and see the copy.
	univ8250_port_ops = *univ8250_port_base_ops;

	for (i = 0; i < ARRAY_SIZE(old_serial_port) && i < nr_uarts; i++) {
		struct uart_port *port = &serial8250_ports[i].port;
		const struct old_serial_port *old = &old_serial_port[i];

		port->iobase = old->port;
		/* Interrupt 2 is the cascade; its devices appear on 9. */
		port->irq = old->irq == 2 ? 9 : old->irq;
		port->irqflags = share_irqs ? IRQ_REQ_SHARED : 0;
		// The UART divides its clock by 16, so 115200 gives 1843200 Hz.
		port->uartclk = old->baud_base * 16;
		port->flags = old->flags;
		port->hub6 = 0;
		port->membase = old->iomem_base;
		port->iotype = old->io_type;
		port->regshift = old->iomem_reg_shift;
		if (serial8250_isa_config)
			serial8250_isa_config(i, port, &serial8250_ports[i].capabilities);
	}
}

/* ---- The platform driver ---- */

static int serial8250_probe_platform(struct platform_device *dev, struct plat_serial8250_port *p)
{
	struct uart_8250_port uart = {};
	unsigned long irqflag = share_irqs ? IRQ_REQ_SHARED : 0;
	int ret, i;

	// The array ends at the first entry whose flags are 0, so a real port must have at least one
	// flag set.
	for (i = 0; p && p->flags != 0; p++, i++) {
		uart.port.iobase = p->iobase;
		uart.port.membase = (unsigned char *)p->membase;
		uart.port.irq = p->irq;
		uart.port.irqflags = p->irqflags;
		uart.port.uartclk = p->uartclk;
		uart.port.regshift = p->regshift;
		uart.port.iotype = p->iotype;
		uart.port.flags = p->flags;
		uart.port.mapbase = p->mapbase;
		uart.port.mapsize = p->mapsize;
		uart.port.hub6 = p->hub6;
		uart.port.has_sysrq = p->has_sysrq;
		uart.port.private_data = p->private_data;
		uart.port.type = p->type;
		uart.bugs = p->bugs;
		uart.port.serial_in = p->serial_in;
		uart.port.serial_out = p->serial_out;
		uart.dl_read = p->dl_read;
		uart.dl_write = p->dl_write;
		uart.port.handle_irq = p->handle_irq;
		uart.port.handle_break = p->handle_break;
		uart.port.set_termios = p->set_termios;
		uart.port.set_ldisc = p->set_ldisc;
		uart.port.get_mctrl = p->get_mctrl;
		uart.port.pm = p->pm;
		uart.port.dev = &dev->dev;
		uart.port.irqflags |= irqflag;
		ret = serial8250_register_8250_port(&uart);
		// A failed entry is logged and the rest are still tried; the probe succeeds either way.
		if (ret < 0) {
			dev_err(&dev->dev, "unable to register port at index %d (IO%lx MEM%llx IRQ%d): %d\n", i,
				p->iobase, (unsigned long long)p->mapbase, p->irq, ret);
		}
	}
	return 0;
}

static int serial8250_probe(struct platform_device *dev)
{
	struct plat_serial8250_port *p = (struct plat_serial8250_port *)dev_get_platdata(&dev->dev);

	if (p)
		return serial8250_probe_platform(dev, p);
	/* Until the ACPI device layer: no port is described by ACPI. */
	return 0;
}

static void serial8250_remove(struct platform_device *dev)
{
	for (unsigned int i = 0; i < nr_uarts; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];

		// Ports of other devices, including PnP ones, are left to their own front ends.
		if (up->port.dev == &dev->dev)
			serial8250_unregister_port(i);
	}
}

static int serial8250_suspend(struct platform_device *dev, pm_message_t)
{
	for (unsigned int i = 0; i < UART_NR; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];

		// Placeholders of unknown type have no UART to suspend.
		if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev)
			uart_suspend_port(&serial8250_reg, &up->port);
	}
	return 0;
}

static int serial8250_resume(struct platform_device *dev)
{
	for (unsigned int i = 0; i < UART_NR; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];

		if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev)
			serial8250_resume_port(i);
	}
	return 0;
}

static struct platform_driver serial8250_isa_driver = {
	.probe = serial8250_probe,
	.remove = serial8250_remove,
	.suspend = serial8250_suspend,
	.resume = serial8250_resume,
	.driver = {
		.name = "serial8250",
	},
};

static int __init serial8250_init(void)
{
	int ret;

	if (nr_uarts == 0)
		return -ENODEV;

	serial8250_isa_init_ports();

	pr_info("Serial: 8250/16550 driver, %d ports, IRQ sharing %s\n", nr_uarts,
		share_irqs ? "enabled" : "disabled");

	serial8250_reg.nr = UART_NR;
	ret = uart_register_driver(&serial8250_reg);
	if (ret)
		goto out;

	// PnP ports come before the legacy device, so that serial8250_register_ports finds their
	// records owned and skips them.
	ret = serial8250_pnp_init();
	if (ret)
		goto unreg_uart_drv;

	serial8250_isa_devs = platform_device_alloc("serial8250", PLAT8250_DEV_LEGACY);
	if (!serial8250_isa_devs) {
		ret = -ENOMEM;
		goto unreg_pnp;
	}
	ret = platform_device_add(serial8250_isa_devs);
	if (ret)
		goto put_dev;

	serial8250_register_ports(&serial8250_reg, &serial8250_isa_devs->dev);

	ret = platform_driver_register(&serial8250_isa_driver);
	// Success leaves here. The labels below undo the steps in reverse, each failure entering at
	// the last step that worked.
	if (ret == 0)
		goto out;

	platform_device_del(serial8250_isa_devs);
put_dev:
	// After a failed add only the reference is dropped; platform_device_del is for a device that
	// was added.
	platform_device_put(serial8250_isa_devs);
unreg_pnp:
	serial8250_pnp_exit();
unreg_uart_drv:
	uart_unregister_driver(&serial8250_reg);
out:
	return ret;
}
device_initcall(serial8250_init);

void serial8250_exit(void)
{
	// Kept locally because the global is cleared before the device itself is unregistered.
	struct platform_device *isa_dev = serial8250_isa_devs;

	/* Unregistering ports must not add placeholders back. */
	serial8250_isa_devs = nullptr;
	platform_driver_unregister(&serial8250_isa_driver);
	platform_device_unregister(isa_dev);
	serial8250_pnp_exit();
	uart_unregister_driver(&serial8250_reg);
}
