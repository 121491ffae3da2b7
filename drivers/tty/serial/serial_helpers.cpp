/* The serial core's arithmetic and text helpers: speeds, divisors and
 * frame times for drivers, console text and option parsing. None of them
 * takes a lock or touches hardware other than through the callback given,
 * so the host tests run them as they are. */
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/serial_core.h>
#include <korvu/string.h>
#include <korvu/termios.h>

/* What a requested 38400 really means, from the port's speed field. */
static unsigned int uart_alt_speed(const struct uart_port *port)
{
	// UARTF_SPD_CUST has no case of its own and falls to 38400, the one speed for which
	// uart_get_divisor() applies the custom divisor.
	switch (port->flags & UARTF_SPD_MASK) {
	case UARTF_SPD_HI:
		return 57600;
	case UARTF_SPD_VHI:
		return 115200;
	case UARTF_SPD_SHI:
		return 230400;
	case UARTF_SPD_WARP:
		return 460800;
	default:
		return 38400;
	}
}

// Returns a speed within min..max, or 0 once two tries have failed. The first try takes the speed
// in termios, the second takes the fallback encoded there: old's speed if old is given, otherwise
// one next to the nearer limit. A refused request therefore changes termios too.
unsigned int uart_get_baud_rate(struct uart_port *port, struct ktermios *termios, const struct ktermios *old,
				unsigned int min, unsigned int max)
{
	unsigned int altbaud = uart_alt_speed(port);
	bool hung_up = false;

	for (int tries = 0; tries < 2; tries++) {
		unsigned int baud = tty_termios_baud_rate(termios);

		// A fallback that comes out as 38400 is meant literally, so only the first try
		// substitutes. The substitute is not written back: with UARTF_SPD_HI the result is 57600
		// while termios still says 38400.
		if (tries == 0 && baud == 38400)
			baud = altbaud;
		/* B0 is a hang-up; the hardware still needs some speed. */
		if (baud == 0) {
			hung_up = true;
			baud = 9600;
		}
		if (baud >= min && baud <= max)
			return baud;

		// Clearing the speed bits leaves B0, which a hang-up must keep; hung_up blocks both
		// encodings below.
		termios->c_cflag &= ~CBAUD;
		if (old) {
			baud = tty_termios_baud_rate(old);
			if (!hung_up)
				tty_termios_encode_baud_rate(termios, baud, baud);
			old = nullptr;
			continue;
		}
		if (!hung_up) {
			// One step inside the limit can settle on a standard speed when encoded: a max of
			// 57600 gives 57599, stored as 57600.
			unsigned int fit = baud <= min ? min + 1 : max - 1;

			tty_termios_encode_baud_rate(termios, fit, fit);
		}
	}
	return 0;
}

unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud)
{
	if (baud == 38400 && (port->flags & UARTF_SPD_MASK) == UARTF_SPD_CUST)
		return port->custom_divisor;
	// Adding half of 16 * baud rounds to the nearest divisor. baud must not be 0.
	return (port->uartclk + 8 * baud) / (16 * baud);
}

void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud)
{
	// Ten bits times a billion overflows 32 bits, hence the u64. The division rounds up, so the
	// stored time is never shorter than the frame.
	u64 bits = tty_get_frame_size(cflag);

	if (!baud)
		return;
	port->frame_time = (unsigned int)DIV_ROUND_UP(bits * 1000000000ULL, (u64)baud);
}

void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
			void (*putchar)(struct uart_port *, unsigned char))
{
	for (unsigned int i = 0; i < count; i++, s++) {
		if (*s == '\n')
			putchar(port, '\r');
		putchar(port, *s);
	}
}

void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow)
{
	const char *s = options;

	*baud = (int)simple_strtoul(s, nullptr, 10);
	// The number was parsed without an end pointer, so its digits are skipped here. The fields
	// after it go by position, and the first one missing leaves the rest as the caller preset
	// them.
	while (*s >= '0' && *s <= '9')
		s++;
	if (*s)
		*parity = *s++;
	if (*s)
		*bits = *s++ - '0';
	if (*s)
		*flow = *s;
}

int uart_parse_earlycon(char *p, unsigned char *iotype, resource_size_t *addr, char **options)
{
	// The comma belongs to the prefix, so "mmio," cannot match "mmio16,..." and the order of
	// entries does not matter.
	static const struct {
		const char *prefix;
		unsigned char iotype;
	} kinds[] = {
		{"mmio,", UARTIO_MEM},       {"mmio16,", UARTIO_MEM16},     {"mmio32,", UARTIO_MEM32},
		{"mmio32be,", UARTIO_MEM32BE}, {"mmio32native,", UARTIO_MEM32}, {"io,", UARTIO_PORT},
	};
	bool found = false;

	for (const auto &k : kinds) {
		size_t len = strlen(k.prefix);

		if (!strncmp(p, k.prefix, len)) {
			*iotype = k.iotype;
			p += len;
			found = true;
			break;
		}
	}
	// A bare address must start with 0x, and p stays on it because the base-0 parse below needs
	// that prefix.
	if (!found) {
		if (strncmp(p, "0x", 2))
			return -EINVAL;
		*iotype = UARTIO_MEM;
	}

	*addr = simple_strtoull(p, nullptr, 0);
	// options points into the caller's string, behind the first comma after the address; later
	// commas stay in it.
	p = strchr(p, ',');
	*options = p ? p + 1 : nullptr;
	return 0;
}

bool uart_match_port(const struct uart_port *port1, const struct uart_port *port2)
{
	if (port1->iotype != port2->iotype)
		return false;
	switch (port1->iotype) {
	case UARTIO_PORT:
		return port1->iobase == port2->iobase;
	case UARTIO_HUB6:
		return port1->iobase == port2->iobase && port1->hub6 == port2->hub6;
	case UARTIO_MEM:
	case UARTIO_MEM32:
	case 4:
	case 5:
	case UARTIO_MEM32BE:
	case UARTIO_MEM16:
		return port1->mapbase == port2->mapbase;
	// An unlisted type never matches, not even a port against itself.
	default:
		return false;
	}
}

struct uart_port *uart_get_console(struct uart_port *ports, int nr, struct console *co)
{
	int idx = co->index;

	// The range tests come first so that a bad index never reaches ports[].
	if (idx < 0 || idx >= nr || (!ports[idx].iobase && !ports[idx].membase)) {
		for (idx = 0; idx < nr; idx++)
			if (ports[idx].iobase || ports[idx].membase)
				break;
	}
	co->index = (short)idx;
	return ports + idx;
}

/* Enabling SysRq by a character sequence on the line is not offered. */
bool uart_try_toggle_sysrq(struct uart_port *port, u8 ch)
{
	return false;
}
