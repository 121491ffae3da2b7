// The "ttyS" console: polled output on any 8250 port, usable from any
// context, including while an oops is printed and while the port is open as
// a terminal. The UART's interrupts are masked for the duration of a write
// and restored afterwards; received data waits in the UART for the
// interrupt path.
#include "8250.h"

#include <korvu/delay.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/nmi.h>
#include <korvu/panic.h>
#include <korvu/string.h>
#include <korvu/termios.h>
#include <korvu/tty.h>

void serial8250_console_putchar(struct uart_port *port, unsigned char ch)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	wait_for_xmitr(up, UART_LSR_THRE);
	serial_out(up, UART_TX, ch);
}

/* The UART lost its settings during system sleep: program them again from
 * the console's (or the terminal's) line settings. */
void serial8250_console_restore(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	struct ktermios termios = {};
	unsigned int baud, quot, frac = 0;

	termios.c_cflag = port->cons->cflag;
	termios.c_ispeed = port->cons->ispeed;
	termios.c_ospeed = port->cons->ospeed;
	if (port->cons->cflag == 0 && port->state && port->state->port.tty) {
		termios.c_cflag = port->state->port.tty->termios.c_cflag;
		termios.c_ispeed = port->state->port.tty->termios.c_ispeed;
		termios.c_ospeed = port->state->port.tty->termios.c_ospeed;
	}
	baud = serial8250_get_baud_rate(port, &termios, nullptr);
	quot = serial8250_get_divisor(port, baud, &frac);

	if (port->set_divisor)
		port->set_divisor(port, baud, quot, frac);
	else
		serial8250_do_set_divisor(port, baud, quot);
	serial_out(up, UART_LCR, up->lcr);
	serial_out(up, UART_MCR, up->mcr | UART_MCR_DTR | UART_MCR_RTS);
}

/* Fills the transmit FIFO tx_loadsz bytes per THRE wait. A "\n" takes two
 * entries, "\r" first, possibly split across two bursts. */
static void serial8250_console_fifo_write(struct uart_8250_port *up, const char *s, unsigned int count)
{
	const char *end = s + count;
	unsigned int fifosize = up->tx_loadsz;
	bool cr_sent = false;
	unsigned int i = 0;

	while (s != end) {
		for (i = 0; i < fifosize; i++)
			if (wait_for_lsr(up, UART_LSR_THRE))
				break;
		for (i = 0; i < fifosize && s != end; i++) {
			if (*s == '\n' && !cr_sent) {
				serial_out(up, UART_TX, '\r');
				cr_sent = true;
			} else {
				serial_out(up, UART_TX, *s++);
				cr_sent = false;
			}
		}
	}
	/* Let the last burst leave before the caller checks TEMT. */
	while (i--) {
		if (wait_for_lsr(up, UART_LSR_THRE))
			break;
	}
}

void serial8250_console_write(struct uart_8250_port *up, const char *s, unsigned int count)
{
	struct uart_port *port = &up->port;
	unsigned long flags = 0;
	unsigned int ier;
	bool locked = true;
	bool use_fifo;

	touch_nmi_watchdog();
	touch_softlockup_watchdog();

	if (oops_in_progress) {
		/* Never wait for the lock while an oops prints: whoever holds it
		 * may be the one that crashed. */
		local_irq_save(flags);
		locked = spin_trylock(&port->lock);
		if (locked && port->cons && (port->cons->flags & CON_NBCON) && port->cons->write_atomic &&
		    uart_console(port) && !nbcon_device_try_acquire(port->cons)) {
			spin_unlock(&port->lock);
			locked = false;
		}
		if (!locked)
			local_irq_restore(flags);
	} else {
		flags = uart_port_lock_irqsave(port);
	}

	ier = serial_in(up, UART_IER);
	serial8250_clear_IER(up);

	if (up->canary && up->canary != serial_in(up, UART_SCR)) {
		serial8250_console_restore(up);
		up->canary = 0;
	}

	use_fifo = (up->capabilities & UCAP_FIFO) && !(up->capabilities & UCAP_THRE_NOT_FULL) &&
		   up->tx_loadsz > 1 && (up->fcr & UART_FCR_ENABLE_FIFO) && port->state &&
		   tty_port_initialized(&port->state->port) && !(port->flags & UARTF_CONS_FLOW_BIT);
	if (use_fifo)
		serial8250_console_fifo_write(up, s, count);
	else
		uart_console_write(port, s, count, serial8250_console_putchar);

	wait_for_xmitr(up, UART_LSR_BOTH_EMPTY);
	serial_out(up, UART_IER, ier);

	/* Line changes seen while polling reach the modem-status path. */
	if (up->msr_saved_flags)
		serial8250_modem_status(up);

	if (locked) {
		if (oops_in_progress) {
			if (port->cons && (port->cons->flags & CON_NBCON) && port->cons->write_atomic &&
			    uart_console(port))
				nbcon_device_release(port->cons);
			spin_unlock(&port->lock);
			local_irq_restore(flags);
		} else {
			uart_port_unlock_irqrestore(port, flags);
		}
	}
}

static unsigned int probe_baud(struct uart_port *port)
{
	unsigned char lcr, dll, dlm;
	unsigned int quot;

	lcr = port->serial_in(port, UART_LCR);
	port->serial_out(port, UART_LCR, lcr | UART_LCR_DLAB);
	dll = port->serial_in(port, UART_DLL);
	dlm = port->serial_in(port, UART_DLM);
	port->serial_out(port, UART_LCR, lcr);

	quot = (dlm << 8) | dll;
	/* A divisor latch reading 0 gives no rate; keep the default. */
	if (!quot)
		return 0;
	return (port->uartclk / 16) / quot;
}

int serial8250_console_setup(struct uart_port *port, char *options, bool probe)
{
	int baud = 9600, bits = 8, parity = 'n', flow = 'n';
	int ret;

	if (!port->iobase && !port->membase)
		return -ENODEV;

	if (options) {
		uart_parse_options(options, &baud, &parity, &bits, &flow);
	} else if (probe) {
		unsigned int probed = probe_baud(port);

		if (probed)
			baud = probed;
	}
	ret = uart_set_options(port, port->cons, baud, parity, bits, flow);
	if (ret)
		return ret;
	/* No runtime power management exists: the port stays powered. */
	return 0;
}

int serial8250_console_exit(struct uart_port *)
{
	return 0;
}

/* ---- The console record ---- */

static void univ8250_console_write(struct console *co, const char *s, unsigned int count)
{
	serial8250_console_write(&serial8250_ports[co->index], s, count);
}

static void uart_port_set_cons(struct uart_port *port, struct console *co)
{
	unsigned long flags = uart_port_lock_irqsave(port);

	port->cons = co;
	uart_port_unlock_irqrestore(port, flags);
}

static int univ8250_console_setup(struct console *co, char *options)
{
	struct uart_8250_port *up;
	struct uart_port *port;
	int retval, i;

	if (co->index < 0 || co->index >= UART_NR)
		co->index = 0;

	for (i = nr_uarts; i <= co->index; i++) {
		if (!serial8250_setup_port(i))
			return -ENODEV;
		nr_uarts++;
	}

	up = &serial8250_ports[co->index];
	port = &up->port;
	uart_port_set_cons(port, co);
	retval = serial8250_console_setup(port, options, false);
	if (retval != 0)
		uart_port_set_cons(port, nullptr);
	return retval;
}

static int univ8250_console_exit(struct console *co)
{
	return serial8250_console_exit(&serial8250_ports[co->index].port);
}

/* Takes over an early console started with the "uart" names: the port with
 * the same access kind and address becomes the console. */
static int univ8250_console_match(struct console *co, char *name, int idx, char *options)
{
	char match[] = "uart";
	unsigned char iotype;
	resource_size_t addr;
	unsigned int i;

	if (strncmp(name, match, 4) != 0)
		return -ENODEV;
	if (uart_parse_earlycon(options, &iotype, &addr, &options))
		return -ENODEV;

	for (i = 0; i < nr_uarts; i++) {
		struct uart_port *port = &serial8250_ports[i].port;

		if (port->iotype != iotype)
			continue;
		if ((iotype == UARTIO_MEM || iotype == UARTIO_MEM16 || iotype == UARTIO_MEM32 ||
		     iotype == UARTIO_MEM32BE) &&
		    (port->mapbase != addr))
			continue;
		if (iotype == UARTIO_PORT && port->iobase != addr)
			continue;

		co->index = i;
		uart_port_set_cons(port, co);
		return serial8250_console_setup(port, options, true);
	}
	return -ENODEV;
}

struct console univ8250_console = {
	.name = "ttyS",
	.write = univ8250_console_write,
	.device = uart_console_device,
	.setup = univ8250_console_setup,
	.exit = univ8250_console_exit,
	.match = univ8250_console_match,
	.flags = CON_PRINTBUFFER | CON_ANYTIME,
	.index = -1,
	.data = &serial8250_reg,
};

static int __init univ8250_console_init(void)
{
	if (nr_uarts == 0)
		return -ENODEV;
	serial8250_isa_init_ports();
	register_console(&univ8250_console);
	return 0;
}
console_initcall(univ8250_console_init);
