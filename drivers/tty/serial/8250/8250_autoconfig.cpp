// Finding out which member of the 8250 family answers at a port's address,
// which interrupt it raises, claiming its register window, and the receive
// trigger level offered as "rx_trig_bytes".
//
// The type probe runs entirely under the port lock with interrupts off: it
// switches LCR into hidden register sets, and nobody else may see the UART
// in those states.
#include "8250.h"

#include <korvu/delay.h>
#include <korvu/errno.h>
#include <korvu/device.h>
#include <korvu/interrupt.h>
#include <korvu/irqdesc.h>
#include <korvu/io.h>
#include <korvu/ioport.h>
#include <korvu/irq.h>
#include <korvu/kstrtox.h>
#include <korvu/printk.h>
#include <korvu/dev_printk.h>
#include <korvu/sprintf.h>
#include <korvu/sysfs.h>
#include <korvu/tty.h>

/* ---- The register window ---- */

static unsigned int serial8250_port_size(struct uart_8250_port *pt)
{
	// An explicit mapsize wins. Otherwise the window is eight registers spread by regshift, so a
	// regshift of 2 gives 8 << 2 = 32 bytes. Request and release both take their size from here,
	// so neither field may change while the window is claimed.
	if (pt->port.mapsize)
		return pt->port.mapsize;
	return 8 << pt->port.regshift;
}

static bool iotype_is_mem(unsigned char iotype)
{
	return iotype >= 2 && iotype <= 7;
}

static int serial8250_request_std_resource(struct uart_8250_port *up)
{
	unsigned int size = serial8250_port_size(up);
	struct uart_port *port = &up->port;

	// Order matters here: the physical range is claimed before it is mapped, so a busy range is
	// refused without creating a mapping.
	if (iotype_is_mem(port->iotype)) {
		if (!port->mapbase)
			return -EINVAL;
		if (!request_mem_region(port->mapbase, size, "serial"))
			return -EBUSY;
		// Without this flag, membase is left exactly as the port's owner set it, and the release
		// path leaves it alone too.
		if (port->flags & UARTF_IOREMAP_BIT) {
			port->membase = (unsigned char *)ioremap(port->mapbase, size);
			if (!port->membase) {
				// The claim is undone here because the caller treats a negative return as holding
				// nothing and will not release it.
				release_mem_region(port->mapbase, size);
				return -ENOMEM;
			}
		}
		return 0;
	}
	if (port->iotype == UARTIO_PORT || port->iotype == UARTIO_HUB6) {
		if (!request_region(port->iobase, size, "serial"))
			return -EBUSY;
	}
	// An iotype that is neither memory nor port I/O claims nothing and still succeeds. The release
	// function skips the same types.
	return 0;
}

static void serial8250_release_std_resource(struct uart_8250_port *up)
{
	unsigned int size = serial8250_port_size(up);
	struct uart_port *port = &up->port;

	if (iotype_is_mem(port->iotype)) {
		// The request refuses a zero mapbase, so there is no claim or mapping to undo in that
		// case.
		if (!port->mapbase)
			return;
		if (port->flags & UARTF_IOREMAP_BIT) {
			// Unmap first, while the range is still reserved. Clearing membase keeps a stale
			// pointer from passing for a usable address in autoconfig().
			iounmap(port->membase);
			port->membase = nullptr;
		}
		release_mem_region(port->mapbase, size);
	} else if (port->iotype == UARTIO_PORT || port->iotype == UARTIO_HUB6) {
		release_region(port->iobase, size);
	}
}

int serial8250_request_port(struct uart_port *port)
{
	return serial8250_request_std_resource(up_to_u8250p(port));
}

void serial8250_release_port(struct uart_port *port)
{
	serial8250_release_std_resource(up_to_u8250p(port));
}

/* ---- Probing helpers ---- */

int size_fifo(struct uart_8250_port *up)
{
	unsigned char old_fcr, old_mcr, old_lcr;
	u32 old_dl;
	int count;

	// The caller may arrive with a hidden register set selected; broken_efr() is called under LCR
	// 0xBF. LCR is therefore saved and set to 0 before the ordinary registers are read, and put
	// back last so the caller's selection survives.
	old_lcr = serial_in(up, UART_LCR);
	serial_out(up, UART_LCR, 0);
	old_fcr = serial_in(up, UART_FCR);
	old_mcr = serial_in(up, UART_MCR);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
	// In loop-back the transmitter feeds the receiver inside the chip, so the test pattern stays
	// off the line and comes back to be counted.
	serial_out(up, UART_MCR, UART_MCR_LOOP);
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
	old_dl = serial_dl_read(up);
	// Divisor 1 is the fastest setting, which keeps the busy wait below short. The divisor latch
	// is reachable only with DLAB set, hence the LCR writes on either side.
	serial_dl_write(up, 0x0001);
	serial_out(up, UART_LCR, UART_LCR_WLEN8);
	for (count = 0; count < 256; count++)
		serial_out(up, UART_TX, count);
	mdelay(20); /* 256 bytes at 115200 baud in loop-back */
	// Bytes beyond the receive FIFO's depth are lost, so the number still readable is its size: a
	// 16-byte FIFO gives 16. The limit of 256 ends the loop even if the data-ready bit stays set.
	for (count = 0; (serial_in(up, UART_LSR) & UART_LSR_DR) && (count < 256); count++)
		serial_in(up, UART_RX);
	serial_out(up, UART_FCR, old_fcr);
	serial_out(up, UART_MCR, old_mcr);
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
	serial_dl_write(up, old_dl);
	serial_out(up, UART_LCR, old_lcr);
	return count;
}

unsigned int autoconfig_read_divisor_id(struct uart_8250_port *p)
{
	unsigned char old_lcr;
	unsigned int id, old_dl;

	old_lcr = serial_in(p, UART_LCR);
	serial_out(p, UART_LCR, UART_LCR_CONF_MODE_A);
	old_dl = serial_dl_read(p);
	// Some chips answer a zero divisor with an identification instead of zero. The real divisor is
	// written back before DLAB is dropped, so the line speed is unchanged afterwards.
	serial_dl_write(p, 0);
	id = serial_dl_read(p);
	serial_dl_write(p, old_dl);
	serial_out(p, UART_LCR, old_lcr);
	return id & 0xffff;
}

/* Chips with a 16C950-style EFR. Caller holds the port lock. */
static void autoconfig_has_efr(struct uart_8250_port *up)
{
	unsigned int id1, id2, id3, rev;

	up->capabilities |= UCAP_EFR | UCAP_SLEEP;

	/* The identification registers are only reachable in enhanced mode. */
	up->acr = 0;
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
	serial_out(up, UART_EFR, UART_EFR_ECB);
	serial_out(up, UART_LCR, 0);
	id1 = serial_icr_read(up, UART_ID1);
	id2 = serial_icr_read(up, UART_ID2);
	id3 = serial_icr_read(up, UART_ID3);
	rev = serial_icr_read(up, UART_REV);

	if (id1 == 0x16 && id2 == 0xC9 && (id3 == 0x50 || id3 == 0x52 || id3 == 0x54)) {
		up->port.type = PORT_16C950;
		/* Revision B loses a divisor whose low byte is zero. */
		if (id3 == 0x52 && rev == 0x01)
			up->bugs |= UBUG_DIVISOR_LOW_ZERO;
		return;
	}

	// Not a 16C950, so try the divisor identification. Its high byte names the chip: an id of
	// 0x1004 gives 0x10 and selects PORT_16850.
	id1 = autoconfig_read_divisor_id(up);
	id2 = id1 >> 8;
	if (id2 == 0x10 || id2 == 0x12 || id2 == 0x14) {
		up->port.type = PORT_16850;
		return;
	}

	// What remains is told apart by FIFO depth alone. This costs a 20 ms busy wait under the port
	// lock, so it comes after the cheaper register checks.
	if (size_fifo(up) == 64)
		up->port.type = PORT_16654;
	else
		up->port.type = PORT_16650V2;
}

/* No FIFO: an 8250, or a 16450 if the scratch register holds a value. */
static void autoconfig_8250(struct uart_8250_port *up)
{
	unsigned char scratch, status1, status2;

	up->port.type = PORT_8250;
	scratch = serial_in(up, UART_SCR);
	// Two complementary patterns are used, so that a bus which returns one fixed value cannot
	// match both. The scratch register's old content is restored afterwards.
	serial_out(up, UART_SCR, 0xa5);
	status1 = serial_in(up, UART_SCR);
	serial_out(up, UART_SCR, 0x5a);
	status2 = serial_in(up, UART_SCR);
	serial_out(up, UART_SCR, scratch);

	if (status1 == 0xa5 && status2 == 0x5a)
		up->port.type = PORT_16450;
}

/* A chip that shows EFR without having one: divisor identification 0x0201
 * and a 16-byte FIFO. */
static bool broken_efr(struct uart_8250_port *up)
{
	// The cheap identification is compared first; the slow FIFO measurement runs only when it
	// matches.
	return autoconfig_read_divisor_id(up) == 0x0201 && size_fifo(up) == 16;
}

/* Returns true when the UART was switched to high speed just now. */
static bool ns16550a_goto_highspeed(struct uart_8250_port *up)
{
	unsigned char status = serial_in(up, UART_NS_EXCR2);

	// Already at high speed: returning false tells the caller that the divisor fits the faster
	// clock and must not be scaled again.
	if ((status & 0x30) == 0x10)
		return false;
	// The mask 0x4f clears bits 7, 5 and 4 and keeps the rest, then bit 4 selects high speed. Bank
	// 2 must be selected by the caller, since offset 4 is MCR otherwise.
	serial_out(up, UART_NS_EXCR2, (status & 0x4f) | 0x10);
	return true;
}

/* A FIFO that works: tell the 16550A's descendants apart. Caller holds the
 * port lock. */
static void autoconfig_16550a(struct uart_8250_port *up)
{
	unsigned char status1, status2;
	unsigned int iersave;

	up->port.type = PORT_16550A;
	up->capabilities |= UCAP_FIFO;

	if (!(up->port.flags & UARTF_FULL_PROBE_BIT))
		return;

	/* An EFR under LCR 0x80 is the ST16C650V1's. */
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
	// An ordinary 16550A still shows IIR at this offset, and its FIFO bits make the value
	// non-zero, so it moves on to the later tests. Zero means something else answers here, and
	// writing 0xA8 shows whether it is a register that holds data.
	if (serial_in(up, UART_EFR) == 0) {
		serial_out(up, UART_EFR, 0xA8);
		if (serial_in(up, UART_EFR) != 0) {
			up->port.type = PORT_16650;
			up->capabilities |= UCAP_EFR | UCAP_SLEEP;
		} else {
			serial_out(up, UART_LCR, 0);
			serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
			status1 = serial_in(up, UART_IIR) & 0xe0;
			serial_out(up, UART_FCR, 0);
			serial_out(up, UART_LCR, 0);
			if (status1 == 0xe0)
				up->port.type = PORT_16550A_FSL64;
		}
		// What this write reaches depends on the branch taken: with LCR still 0x80 it clears the
		// 0xA8 test value, and with LCR 0 it lands in FCR and leaves the FIFO off.
		serial_out(up, UART_EFR, 0);
		return;
	}

	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
	if (serial_in(up, UART_EFR) == 0 && !broken_efr(up)) {
		autoconfig_has_efr(up);
		return;
	}

	/* NatSemi: EXCR1 in bank 2 follows the MCR loop-back bit. */
	serial_out(up, UART_LCR, 0);
	status1 = serial_in(up, UART_MCR);
	serial_out(up, UART_LCR, UART_LCR_NS_BANK2);
	status2 = serial_in(up, UART_NS_EXCR1);
	// If the two bits already differ, the register is not mirroring MCR. If they agree it may be
	// chance, so loop-back is flipped and the comparison repeated.
	if (!((status2 ^ status1) & UART_MCR_LOOP)) {
		serial_out(up, UART_LCR, 0);
		serial_out(up, UART_MCR, status1 ^ UART_MCR_LOOP);
		serial_out(up, UART_LCR, UART_LCR_NS_BANK2);
		status2 = serial_in(up, UART_NS_EXCR1);
		// Return to the normal bank before restoring MCR, because offset 4 is EXCR2 while bank 2
		// is selected.
		serial_out(up, UART_LCR, 0);
		serial_out(up, UART_MCR, status1);

		// status1 still holds MCR from before the flip, so a difference now means EXCR1 followed
		// it. With loop-back off at first, the bit went from 0 to 1.
		if ((status2 ^ status1) & UART_MCR_LOOP) {
			unsigned int quot;

			serial_out(up, UART_LCR, UART_LCR_NS_BANK2);
			// The clock becomes eight times faster, so the divisor grows eightfold to keep the
			// current baud rate: divisor 1 at 1.8432 MHz becomes 8 at 14.7456 MHz, both 115200
			// baud. It is written only if the speed was switched just now.
			quot = (serial_dl_read(up) << 3) & 0xffff;
			if (ns16550a_goto_highspeed(up))
				serial_dl_write(up, quot);
			serial_out(up, UART_LCR, 0);

			up->port.uartclk = 921600 * 16;
			up->port.type = PORT_NS16550A;
			up->capabilities |= UCAP_NATSEMI_BANKS;
			return;
		}
	}

	/* The TI16750 shows its 64-byte FIFO only with DLAB set. */
	serial_out(up, UART_LCR, 0);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
	status1 = serial_in(up, UART_IIR) & 0xe0;
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
	status2 = serial_in(up, UART_IIR) & 0xe0;
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	serial_out(up, UART_LCR, 0);
	// The same FCR request is made with DLAB clear and then set. Only the pair 0xc0 then 0xe0
	// matches; a chip that reports 64 bytes both times is not taken for a TI16750.
	if (status1 == 0xc0 && status2 == 0xe0) {
		up->port.type = PORT_16750;
		up->capabilities |= UCAP_AUTO_FLOW | UCAP_SLEEP;
		return;
	}

	/* XScale: IER bit 6 (unit enable) reads back. */
	iersave = serial_in(up, UART_IER);
	// Clearing the bit must read back as 0 and setting it as 1, so neither a stuck bit nor an
	// absent one passes. On a match IER keeps the unit enabled; otherwise the saved value is
	// restored below.
	serial_out(up, UART_IER, iersave & ~UART_IER_UUE);
	if (!(serial_in(up, UART_IER) & UART_IER_UUE)) {
		serial_out(up, UART_IER, iersave | UART_IER_UUE);
		if (serial_in(up, UART_IER) & UART_IER_UUE) {
			up->port.type = PORT_XSCALE;
			up->capabilities |= UCAP_UNIT_ENABLE | UCAP_RX_TIMEOUT_IRQ;
			return;
		}
	}
	serial_out(up, UART_IER, iersave);

	// Comes last because it is slow and tells little: the 64-byte chips recognised above have
	// already returned.
	if (up->port.type == PORT_16550A && size_fifo(up) == 64) {
		up->port.type = PORT_U6_16550A;
		up->capabilities |= UCAP_AUTO_FLOW;
	}
}

static void autoconfig(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	unsigned char save_lcr, save_mcr;
	unsigned int old_capabilities;
	unsigned long flags;

	// With no address of any kind there is nothing to probe, and the type stays as it was.
	if (!port->iobase && !port->mapbase && !port->membase)
		return;

	flags = uart_port_lock_irqsave(port);
	up->capabilities = 0;
	up->bugs = 0;

	if (!(port->flags & UARTF_BUGGY_UART_BIT)) {
		unsigned char scratch, scratch2, scratch3;

		/* IER must hold what is written to its low nibble. */
		scratch = serial_in(up, UART_IER);
		serial_out(up, UART_IER, 0);
		scratch2 = serial_in(up, UART_IER) & 0x0f;
		serial_out(up, UART_IER, 0x0f);
		scratch3 = serial_in(up, UART_IER) & 0x0f;
		serial_out(up, UART_IER, scratch);
		// An empty bus that reads 0xff fails here: the first masked value is 0x0f instead of 0.
		// Leaving early keeps port->type at its value on entry, while capabilities and bugs are
		// already cleared.
		if (scratch2 != 0 || scratch3 != 0x0f) {
			uart_port_unlock_irqrestore(port, flags);
			return;
		}
	}

	save_mcr = serial_in(up, UART_MCR);
	save_lcr = serial_in(up, UART_LCR);

	/* In loop-back, OUT2 and RTS come back as DCD and CTS. */
	if (!(port->flags & UARTF_SKIP_TEST)) {
		unsigned char status1;

		serial_out(up, UART_MCR, UART_MCR_LOOP | UART_MCR_OUT2 | UART_MCR_RTS);
		status1 = serial_in(up, UART_MSR) & 0xf0;
		serial_out(up, UART_MCR, save_mcr);
		// 0x90 is DCD (0x80) plus CTS (0x10), the two outputs raised above. MCR is restored before
		// the test, so both outcomes leave loop-back off.
		if (status1 != 0x90) {
			uart_port_unlock_irqrestore(port, flags);
			return;
		}
	}

	/* Any enhanced-feature register starts cleared. */
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
	serial_out(up, UART_EFR, 0);
	serial_out(up, UART_LCR, 0);

	// Ask for the FIFO and see what the top two bits of IIR admit to: 0xc0 >> 6 is 3, a working
	// FIFO, while 0x80 >> 6 is 2, the plain 16550.
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	switch (serial_in(up, UART_IIR) >> 6) {
	case 0:
		autoconfig_8250(up);
		break;
	case 1:
		port->type = PORT_UNKNOWN;
		break;
	case 2:
		port->type = PORT_16550;
		break;
	case 3:
		autoconfig_16550a(up);
		break;
	}

	// The helpers may return with a hidden register set still selected, so LCR goes back first;
	// the MCR, FIFO and IER accesses below need the normal bank.
	serial_out(up, UART_LCR, save_lcr);

	// The uart_config entry replaces the capabilities gathered by the probe. The probed set is
	// kept just for the comparison below, which reports where the two disagree.
	old_capabilities = up->capabilities;
	if (port->type < ARRAY_SIZE(uart_config)) {
		port->fifosize = uart_config[port->type].fifo_size;
		up->capabilities = uart_config[port->type].flags;
		up->tx_loadsz = uart_config[port->type].tx_loadsz;
	}

	if (port->type != PORT_UNKNOWN) {
		// Leave a recognised chip quiet: its modem lines as found, FIFOs emptied, a leftover
		// received byte discarded and interrupts off.
		serial_out(up, UART_MCR, save_mcr);
		serial8250_clear_fifos(up);
		serial_in(up, UART_RX);
		serial8250_clear_IER(up);
	}
	uart_port_unlock_irqrestore(port, flags);

	if (up->capabilities != old_capabilities)
		pr_warn("%s: detected caps %08x should be %08x\n", port->name ? port->name : "ttyS",
			old_capabilities, up->capabilities);
}

static void autoconfig_irq(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	unsigned char save_mcr, save_ier;
	unsigned char save_ICP = 0;
	unsigned int ICP = 0;
	unsigned long irqs, flags;
	int irq;

	if (port->flags & UARTF_FOURPORT_BIT) {
		// The board's control port sits at the top of its 32-byte block: an iobase of 0x2a8 gives
		// 0x2a0 | 0x1f = 0x2bf.
		ICP = (port->iobase & 0xfe0) | 0x1f;
		save_ICP = serial8250_inb_p(ICP);
		serial8250_outb_p(0x80, ICP);
		serial8250_inb_p(ICP);
	}

	/* Forget interrupts raised before the probe. */
	probe_irq_off(probe_irq_on());
	save_mcr = serial_in(up, UART_MCR);
	// IER is touched under the port lock here and below, so these accesses cannot interleave with
	// other users of the lock. The lock is not held across the delays or the interrupt probe.
	flags = uart_port_lock_irqsave(port);
	save_ier = serial_in(up, UART_IER);
	uart_port_unlock_irqrestore(port, flags);
	serial_out(up, UART_MCR, UART_MCR_OUT1 | UART_MCR_OUT2);

	// Start watching for interrupts before the UART is allowed to raise one.
	irqs = probe_irq_on();
	serial_out(up, UART_MCR, 0);
	udelay(10);
	// OUT2 commonly gates the UART's interrupt onto the bus. Four-port boards were enabled through
	// their control port above, so it is left off for them.
	if (port->flags & UARTF_FOURPORT_BIT)
		serial_out(up, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
	else
		serial_out(up, UART_MCR, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);

	flags = uart_port_lock_irqsave(port);
	serial_out(up, UART_IER, UART_IER_ALL);
	uart_port_unlock_irqrestore(port, flags);
	// These reads clear conditions already pending, so that the byte sent next can cause a fresh
	// interrupt. The wait gives it time to arrive.
	serial_in(up, UART_LSR);
	serial_in(up, UART_RX);
	serial_in(up, UART_IIR);
	serial_in(up, UART_MSR);
	serial_out(up, UART_TX, 0xFF);
	udelay(20);
	irq = probe_irq_off(irqs);

	serial_out(up, UART_MCR, save_mcr);
	flags = uart_port_lock_irqsave(port);
	serial_out(up, UART_IER, save_ier);
	uart_port_unlock_irqrestore(port, flags);

	if (port->flags & UARTF_FOURPORT_BIT)
		serial8250_outb_p(save_ICP, ICP);

	// The probe returns zero when no interrupt was seen and a negative number when several were;
	// both are stored as 0, meaning none found.
	port->irq = irq > 0 ? irq : 0;
}

/* ---- "rx_trig_bytes" ---- */

static int fcr_get_rxtrig_bytes(struct uart_8250_port *up)
{
	const struct serial8250_config *conf = &uart_config[up->port.type];

	// The trigger level is held in the top two FCR bits, which index the type's four-entry table:
	// 0x80 selects entry 2. The value comes from the saved up->fcr, as FCR is write-only.
	return conf->rxtrig_bytes[(up->fcr & UART_FCR_TRIGGER_MASK) >> 6];
}

static int bytes_to_fcr_rxtrig(struct uart_8250_port *up, unsigned char bytes)
{
	const struct serial8250_config *conf = &uart_config[up->port.type];
	int i;

	// A zero first entry marks a type without selectable levels.
	if (!conf->rxtrig_bytes[0])
		return -EOPNOTSUPP;
	// Rounds down to the nearest level the chip offers. With levels of 1, 4, 8 and 14, a request
	// for 10 stops at i = 3 and yields 2 << 6 = 0x80, the 8-byte level. A request below the lowest
	// level still gets the lowest.
	for (i = 1; i < 4; i++) {
		if (bytes < conf->rxtrig_bytes[i])
			return (i - 1) << 6;
	}
	return 3 << 6;
}

static bool rxtrig_usable(struct uart_8250_port *up)
{
	// The type check guards the table lookups that follow in both the show and store paths.
	return (up->capabilities & UCAP_FIFO) && up->port.fifosize > 1 && up->port.type < ARRAY_SIZE(uart_config);
}

static struct uart_port *rxtrig_port(struct device *dev)
{
	struct tty_port *tport = (struct tty_port *)dev_get_drvdata(dev);

	// The device's driver data is the tty_port embedded in a uart_state, so container_of steps
	// back to that state to find the UART port.
	return container_of(tport, struct uart_state, port)->uart_port;
}

static int do_get_rxtrig(struct tty_port *tport, struct uart_port *uport)
{
	struct uart_8250_port *up = up_to_u8250p(uport);
	int rxtrig;

	mutex_lock(&tport->mutex);
	if (!rxtrig_usable(up))
		rxtrig = -EINVAL;
	else
		rxtrig = fcr_get_rxtrig_bytes(up);
	mutex_unlock(&tport->mutex);
	// Zero comes from an empty table entry, not from a failure, and is turned into an error so
	// that the reader does not see a level of 0.
	if (rxtrig == 0)
		return -EOPNOTSUPP;
	return rxtrig;
}

static ssize_t rx_trig_bytes_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct uart_port *uport = rxtrig_port(dev);
	int rxtrig = do_get_rxtrig(&uport->state->port, uport);

	if (rxtrig < 0)
		return rxtrig;
	return sprintf(buf, "%d\n", rxtrig);
}

static ssize_t rx_trig_bytes_store(struct device *dev, struct device_attribute *, const char *buf,
				   size_t count)
{
	struct uart_port *uport = rxtrig_port(dev);
	struct tty_port *tport = &uport->state->port;
	struct uart_8250_port *up = up_to_u8250p(uport);
	unsigned char bytes;
	int ret, rxtrig;

	if (!count)
		return -EINVAL;
	// Input must be a decimal number from 0 to 255; 256 is refused here rather than wrapped.
	ret = kstrtou8(buf, 10, &bytes);
	if (ret < 0)
		return ret;

	mutex_lock(&tport->mutex);
	if (!rxtrig_usable(up)) {
		ret = -EINVAL;
	} else {
		rxtrig = bytes_to_fcr_rxtrig(up, bytes);
		if (rxtrig < 0) {
			ret = rxtrig;
		} else {
			// The FIFOs are cleared before the new level is written. Only the trigger bits of the
			// saved FCR change, so its other settings are written back with them.
			serial8250_clear_fifos(up);
			up->fcr &= ~UART_FCR_TRIGGER_MASK;
			up->fcr |= (unsigned char)rxtrig;
			serial_out(up, UART_FCR, up->fcr);
			ret = 0;
		}
	}
	mutex_unlock(&tport->mutex);
	return ret < 0 ? ret : (ssize_t)count;
}

static DEVICE_ATTR_RW(rx_trig_bytes);

static struct attribute *serial8250_dev_attrs[] = {
	&dev_attr_rx_trig_bytes.attr,
	nullptr,
};

static struct attribute_group serial8250_dev_attr_group = {
	.attrs = serial8250_dev_attrs,
};

/* ---- The serial core's configuration slots ---- */

void serial8250_config_port(struct uart_port *port, int flags)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	// Probing touches registers, so it waits until the window is claimed. If the claim fails, the
	// port is left as it was.
	if (serial8250_request_std_resource(up) < 0)
		return;

	// The accessors must match the port's access method before autoconfig() makes its first
	// register access.
	if (port->iotype != up->cur_iotype)
		set_io_from_upio(port);

	if (flags & UART_CONFIG_TYPE)
		autoconfig(up);

	// Set after autoconfig(), which clears the bugs field.
	if (port->type == PORT_TEGRA)
		up->bugs |= UBUG_NO_MSR;

	if (port->type != PORT_UNKNOWN && flags & UART_CONFIG_IRQ)
		autoconfig_irq(up);

	// An unrecognised port gives its window back, so another driver can claim the range.
	if (port->type == PORT_UNKNOWN)
		serial8250_release_std_resource(up);

	if (port->type < ARRAY_SIZE(uart_config)) {
		// The attribute is offered only for types with a non-zero first level, the same condition
		// bytes_to_fcr_rxtrig() tests before accepting a value.
		if (uart_config[port->type].rxtrig_bytes[0])
			port->attr_group = &serial8250_dev_attr_group;
		up->fcr = uart_config[port->type].fcr;
	}
}

int serial8250_verify_port(struct uart_port *, struct serial_struct *ser)
{
	// The cast turns a negative type into a very large number, so one comparison rejects both ends
	// of the range. The two named types lie within the range but are refused individually.
	if (ser->irq < 0 || ser->irq >= nr_irqs || ser->baud_base < 9600 ||
	    (unsigned int)ser->type > PORT_8250_MAX || ser->type == PORT_CIRRUS || ser->type == PORT_STARTECH)
		return -EINVAL;
	return 0;
}
