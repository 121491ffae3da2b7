/* Early consoles: "earlycon=NAME[,OPTIONS]" brings up a boot console on a
 * serial port (or another output) straight from an address on the command
 * line, long before any driver registers. The table names the console
 * types; each type provides only a set-up function that fills the
 * console's write. A type whose driver is not built in has no set-up and
 * never matches. */
#include <korvu/console.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kstrtox.h>
#include <korvu/printk.h>
#include <korvu/serial_core.h>
#include <korvu/string.h>
#include <arch/early_ioremap.h>
#include <arch/page_types.h>

#include "earlycon_internal.h"

struct console early_con = {
	.name = "uart",
	.flags = CON_PRINTBUFFER | CON_BOOT,
	.index = 0,
};

struct earlycon_device early_console_dev = {
	.con = &early_con,
};

bool earlycon_acpi_spcr_enable;

static_assert(sizeof(struct earlycon_id) == 152);

/* Entries with an empty compatible are meant for the command line and
 * are preferred. A type without a set-up function cannot start.
 * Until the 8250 early console, the Xen console and the EFI frame buffer:
 * their types have none. */
static const struct earlycon_id __earlycon_table[] = {
	{"xenboot", 0, "", nullptr},
	{"uart", 0, "mrvl,pxa-uart", nullptr},
	{"uart", 0, "mrvl,mmp-uart", nullptr},
	{"uart", 0, "intel,xscale-uart", nullptr},
	{"uart", 0, "snps,dw-apb-uart", nullptr},
	{"uart", 0, "nvidia,tegra20-uart", nullptr},
	{"ns16550a", 0, "ns16550a", nullptr},
	{"ns16550", 0, "ns16550", nullptr},
	{"uart", 0, "", nullptr},
	{"uart8250", 0, "", nullptr},
	{"efifb", 0, "", nullptr},
};

const struct earlycon_id *earlycon_table_begin(void) { return __earlycon_table; }
const struct earlycon_id *earlycon_table_end(void) { return __earlycon_table + ARRAY_SIZE(__earlycon_table); }

static bool earlycon_registered(void)
{
	bool ret;

	console_list_lock();
	ret = !hlist_unhashed(&early_con.node);
	console_list_unlock();
	return ret;
}

/* Parses "[kind,]address[,baud[,clock]]" into the device. */
static int parse_options(struct earlycon_device *device, char *options)
{
	struct uart_port *port = &device->port;
	resource_size_t addr;
	unsigned char iotype;
	int length;

	if (uart_parse_earlycon(options, &iotype, &addr, &options))
		return -EINVAL;

	switch (iotype) {
	case UARTIO_MEM:
		port->mapbase = addr;
		break;
	case UARTIO_MEM16:
		port->regshift = 1;
		port->mapbase = addr;
		break;
	case UARTIO_MEM32:
	case UARTIO_MEM32BE:
		port->regshift = 2;
		port->mapbase = addr;
		break;
	case UARTIO_PORT:
		port->iobase = (unsigned long)addr;
		break;
	default:
		return -EINVAL;
	}
	port->iotype = iotype;

	if (options) {
		char *uartclk;

		device->baud = (unsigned int)simple_strtoul(options, nullptr, 0);
		uartclk = strchr(options, ',');
		if (uartclk) {
			unsigned int clk;

			if (kstrtouint(uartclk + 1, 0, &clk) < 0)
				pr_warn("earlycon: [%s] unsupported earlycon uart clkrate option\n", options);
			else
				port->uartclk = clk;
		}
		length = (int)min(strcspn(options, " ") + 1, sizeof(device->options));
		strscpy(device->options, options, length);
	}
	return 0;
}

/* The console takes the entry's name; trailing digits become its index. */
static void earlycon_init_name(struct console *con, const char *name)
{
	size_t len = strnlen(name, 15);
	size_t digits = len;

	while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9')
		digits--;
	if (digits < len)
		con->index = (short)simple_strtoul(name + digits, nullptr, 10);
	memset(con->name, 0, sizeof(con->name));
	memcpy(con->name, name, digits);
}

static int register_earlycon(char *buf, const struct earlycon_id *match)
{
	int err;
	struct uart_port *port = &early_console_dev.port;

	/* Unparsable options go to the set-up function as they are. */
	if (buf && !parse_options(&early_console_dev, buf))
		buf = nullptr;

	spin_lock_init(&port->lock);
	if (!port->uartclk)
		port->uartclk = 1843200; /* a base rate of 115200 */
	if (port->mapbase) {
		u8 *page = (u8 *)early_ioremap(port->mapbase & PAGE_MASK, PAGE_SIZE);

		port->membase = page ? page + (port->mapbase & ~PAGE_MASK) : nullptr;
	}

	earlycon_init_name(early_console_dev.con, match->name);
	early_console_dev.con->data = &early_console_dev;
	err = match->setup(&early_console_dev, buf);

	switch (port->iotype) {
	case UARTIO_MEM:
	case UARTIO_MEM16:
	case UARTIO_MEM32:
	case UARTIO_MEM32BE: {
		const char *width = port->iotype == UARTIO_MEM16    ? "16"
				    : port->iotype == UARTIO_MEM32  ? "32"
				    : port->iotype == UARTIO_MEM32BE ? "32be"
								     : "";

		pr_info("earlycon: %s%d at MMIO%s %pa (options '%s')\n", early_con.name, early_con.index, width,
			&port->mapbase, early_console_dev.options);
		break;
	}
	default:
		pr_info("earlycon: %s%d at I/O port 0x%lx (options '%s')\n", early_con.name, early_con.index,
			port->iobase, early_console_dev.options);
		break;
	}

	if (err < 0)
		return err;
	if (!early_console_dev.con->write)
		return -ENODEV;
	register_console(early_console_dev.con);
	return 0;
}

/* The entry a text names: NAME followed by the end or a comma. */
const struct earlycon_id *earlycon_find(const char *buf, bool empty_compatible_only)
{
	for (const struct earlycon_id *match = earlycon_table_begin(); match < earlycon_table_end(); match++) {
		size_t len = strlen(match->name);

		if (empty_compatible_only && match->compatible[0])
			continue;
		if (strncmp(buf, match->name, len))
			continue;
		if (buf[len] && buf[len] != ',')
			continue;
		return match;
	}
	return nullptr;
}

int setup_earlycon(char *buf)
{
	if (!buf || !buf[0])
		return -EINVAL;
	if (earlycon_registered())
		return -EALREADY;

	for (int pass = 0; pass < 2; pass++) {
		const struct earlycon_id *match = earlycon_find(buf, pass == 0);

		if (!match)
			continue;
		/* A type whose driver is not built in cannot start. */
		if (!match->setup)
			return -ENOENT;
		char *options = buf + strlen(match->name);

		options = *options == ',' ? options + 1 : nullptr;
		return register_earlycon(options, match);
	}
	return -ENOENT;
}

int param_setup_earlycon(char *buf)
{
	int err;

	/* A bare "earlycon" asks for the firmware's serial console table. */
	if (!buf || !buf[0]) {
		earlycon_acpi_spcr_enable = true;
		return 0;
	}
	err = setup_earlycon(buf);
	if (err == -ENOENT || err == -EALREADY)
		return 0;
	return err;
}
early_param("earlycon", param_setup_earlycon);
