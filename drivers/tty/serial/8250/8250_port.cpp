// The 8250/16550 engine: port types and register accessors, servicing an
// interrupt (receive, transmit, modem status), the transmit and receive
// controls of the serial core, start-up, shutdown and line settings.
//
// Every register access goes through the port's serial_in/serial_out hooks;
// the engine only touches hardware directly for the four-port board's
// interrupt-control port. The shadows ier, lcr, mcr and acr and the saved
// LSR/MSR bits are changed under the port lock while the port is in use, so
// that the interrupt path and the polled console see consistent values.
#include "8250.h"

#include <korvu/delay.h>
#include <korvu/errno.h>
#include <korvu/interrupt.h>
#include <korvu/io.h>
#include <korvu/ioport.h>
#include <korvu/jiffies.h>
#include <korvu/nmi.h>
#include <korvu/printk.h>
#include <korvu/dev_printk.h>
#include <korvu/ratelimit.h>
#include <korvu/termios.h>
#include <korvu/tty.h>
#include <korvu/tty_flip.h>
#include <korvu/wait.h>

// Runs a UART from start-up to shutdown for the serial core, which enters through the
// serial8250_pops table at the end. Several entries call the port's own hook when it is set and
// the matching serial8250_do_ function otherwise. Start-up must come first: it picks the
// accessors, tests the UART for quirks and requests the interrupt, but leaves the working IER
// value in the shadow. The next line-settings change writes IER, divisor, LCR and FCR, and data
// then flows. The interrupt handler moves received bytes to the flip buffer and queued bytes to
// the transmitter, while the start and stop calls switch the transmit interrupt.
#define F(x) UCAP_##x
/* Indexed by port type; rows left empty have no name, no FIFO and no
 * capabilities. */
constinit const struct serial8250_config uart_config[PORT_8250_MAX + 1] = {
	/* 0 */ {"unknown", 1, 1, 0, {}, 0},
	/* 1 */ {"8250", 1, 1, 0, {}, 0},
	/* 2 */ {"16450", 1, 1, 0, {}, 0},
	/* 3 */ {"16550", 1, 1, 0, {}, 0},
	/* 4 */ {"16550A", 16, 16, 0x81, {1, 4, 8, 14}, F(FIFO)},
	/* 5 */ {"Cirrus", 1, 1, 0, {}, 0},
	/* 6 */ {"ST16650", 1, 1, 0, {}, F(FIFO) | F(EFR) | F(SLEEP)},
	/* 7 */ {"ST16650V2", 32, 16, 0x41, {8, 16, 24, 28}, F(FIFO) | F(EFR) | F(SLEEP)},
	/* 8 */ {"TI16750", 64, 64, 0xA1, {1, 16, 32, 56}, F(FIFO) | F(SLEEP) | F(AUTO_FLOW)},
	/* 9 */ {"Startech", 1, 1, 0, {}, 0},
	/* 10 */ {"16C950/954", 128, 128, 0x41, {16, 32, 112, 120}, F(FIFO) | F(SLEEP)},
	/* 11 */ {"ST16654", 64, 32, 0x61, {8, 16, 56, 60}, F(FIFO) | F(EFR) | F(SLEEP)},
	/* 12 */ {"XR16850", 128, 128, 0x81, {}, F(FIFO) | F(EFR) | F(SLEEP)},
	/* 13 */ {"RSA", 2048, 2048, 0xC1, {}, F(FIFO)},
	/* 14 */ {"NS16550A", 16, 16, 0x81, {}, F(FIFO) | F(NATSEMI_BANKS)},
	/* 15 */ {"XScale", 32, 32, 0x81, {}, F(FIFO) | F(UNIT_ENABLE) | F(RX_TIMEOUT_IRQ)},
	{}, /* 16 */
	/* 17 */ {"OCTEON", 64, 64, 0x81, {}, F(FIFO)},
	{}, /* 18 */
	/* 19 */ {"U6_16550A", 64, 64, 0x81, {}, F(FIFO) | F(AUTO_FLOW)},
	/* 20 */ {"Tegra", 32, 8, 0x51, {1, 4, 8, 14}, F(FIFO) | F(RX_TIMEOUT_IRQ)},
	/* 21 */ {"XR17D15X", 64, 64, 0x81, {}, F(FIFO) | F(EFR) | F(SLEEP) | F(AUTO_FLOW)},
	/* 22 */ {"LPC3220", 64, 32, 0x09, {}, F(FIFO)},
	/* 23 */ {"CIR port", 0, 0, 0, {}, 0},
	/* 24 */ {"XR17V35X", 256, 256, 0xF1, {}, F(FIFO) | F(EFR) | F(SLEEP) | F(AUTO_FLOW)},
	/* 25 */ {"TruManage", 1, 1024, 0, {}, F(TX_WAIT_EMPTY)},
	/* 26 */ {"Altera 16550 FIFO32", 32, 32, 0x81, {1, 8, 16, 30}, F(FIFO) | F(AUTO_FLOW)},
	/* 27 */ {"Altera 16550 FIFO64", 64, 64, 0x81, {1, 16, 32, 62}, F(FIFO) | F(AUTO_FLOW)},
	/* 28 */ {"Altera 16550 FIFO128", 128, 128, 0x81, {1, 32, 64, 126}, F(FIFO) | F(AUTO_FLOW)},
	/* 29 */ {"Palmchip BK-3103", 16, 16, 0x81, {1, 4, 8, 14}, F(FIFO)},
	/* 30 */ {"16550A_FSL64", 64, 63, 0xA1, {}, F(FIFO) | F(NO_TEMT_IRQ)},
	{}, /* 31 */
	{}, /* 32 */
	{}, /* 33 */
	{}, /* 34 */
	{}, /* 35 */
	{}, /* 36 */
	{}, /* 37 */
	{}, /* 38 */
	{}, /* 39 */
	/* 40 */ {"Nuvoton 16550", 16, 16, 0x87, {1, 4, 8, 14}, F(FIFO)},
	{}, /* 41 */
	/* 42 */ {"ASPEED VUART", 16, 16, 0x01, {1, 4, 8, 14}, F(FIFO)},
	{}, /* 43 */
	{}, /* 44 */
	{}, /* 45 */
	{}, /* 46 */
	{}, /* 47 */
	{}, /* 48 */
	{}, /* 49 */
	{}, /* 50 */
	{}, /* 51 */
	{}, /* 52 */
	{}, /* 53 */
	{}, /* 54 */
	{}, /* 55 */
	{}, /* 56 */
	{}, /* 57 */
	{}, /* 58 */
	{}, /* 59 */
	{}, /* 60 */
	{}, /* 61 */
	{}, /* 62 */
	{}, /* 63 */
	{}, /* 64 */
	{}, /* 65 */
	{}, /* 66 */
	{}, /* 67 */
	{}, /* 68 */
	{}, /* 69 */
	{}, /* 70 */
	{}, /* 71 */
	{}, /* 72 */
	{}, /* 73 */
	{}, /* 74 */
	{}, /* 75 */
	/* 76 */ {"Broadcom BCM7271 UART", 32, 32, 0x41, {1, 8, 16, 30}, F(FIFO) | F(AUTO_FLOW)},
	{}, /* 77 */
	{}, /* 78 */
	{}, /* 79 */
	{}, /* 80 */
	{}, /* 81 */
	{}, /* 82 */
	{}, /* 83 */
	{}, /* 84 */
	{}, /* 85 */
	{}, /* 86 */
	{}, /* 87 */
	{}, /* 88 */
	{}, /* 89 */
	{}, /* 90 */
	{}, /* 91 */
	{}, /* 92 */
	{}, /* 93 */
	{}, /* 94 */
	/* 95 */ {"TI DA8xx/66AK2x", 16, 16, 0x89, {1, 4, 8, 14}, F(FIFO) | F(AUTO_FLOW)},
	{}, /* 96 */
	{}, /* 97 */
	{}, /* 98 */
	{}, /* 99 */
	/* 100 */ {"MCHP16550A", 256, 256, 0x41, {2, 66, 130, 194}, F(FIFO)},
	{}, /* 101 */
	{}, /* 102 */
	{}, /* 103 */
	{}, /* 104 */
	{}, /* 105 */
	{}, /* 106 */
	{}, /* 107 */
	{}, /* 108 */
	{}, /* 109 */
	{}, /* 110 */
	{}, /* 111 */
	{}, /* 112 */
	{}, /* 113 */
	{}, /* 114 */
	{}, /* 115 */
	{}, /* 116 */
	/* 117 */ {"MediaTek BTIF", 16, 16, 0x07, {}, F(FIFO)},
	{}, /* 118 */
	{}, /* 119 */
	{}, /* 120 */
	/* 121 */ {"Sunix", 128, 128, 0x81, {1, 32, 64, 112}, F(FIFO) | F(SLEEP)},
};
#undef F

/* ---- Register accessors ---- */

static unsigned int hub6_serial_in(struct uart_port *p, int offset)
{
	// The register index goes to the base port and the data moves through the next one. With hub6
	// = 1, regshift = 0 and offset 5, the index written is 1 - 1 + 5 = 5. Another access between
	// the two steps would redirect the read.
	offset = offset << p->regshift;
	outb(p->hub6 - 1 + offset, p->iobase);
	return inb(p->iobase + 1);
}

static void hub6_serial_out(struct uart_port *p, int offset, int value)
{
	offset = offset << p->regshift;
	// Select first, then write the data; outb takes the value before the port number.
	outb(p->hub6 - 1 + offset, p->iobase);
	outb(value, p->iobase + 1);
}

static unsigned int mem_serial_in(struct uart_port *p, int offset)
{
	// regshift spaces the byte registers out in memory: offset 5 with regshift 2 lies at membase +
	// 20.
	return ioread8(p->membase + (offset << p->regshift));
}

static void mem_serial_out(struct uart_port *p, int offset, int value)
{
	iowrite8(value, p->membase + (offset << p->regshift));
}

static unsigned int mem16_serial_in(struct uart_port *p, int offset)
{
	// The result is not cut to a byte; callers that want eight bits store it in an unsigned char.
	return ioread16(p->membase + (offset << p->regshift));
}

static void mem16_serial_out(struct uart_port *p, int offset, int value)
{
	iowrite16(value, p->membase + (offset << p->regshift));
}

static unsigned int mem32_serial_in(struct uart_port *p, int offset)
{
	return ioread32(p->membase + (offset << p->regshift));
}

static void mem32_serial_out(struct uart_port *p, int offset, int value)
{
	iowrite32(value, p->membase + (offset << p->regshift));
}

static unsigned int mem32be_serial_in(struct uart_port *p, int offset)
{
	// The big-endian accessor swaps as needed, so callers see register bits in the same places as
	// with the other memory types.
	return ioread32be(p->membase + (offset << p->regshift));
}

static void mem32be_serial_out(struct uart_port *p, int offset, int value)
{
	iowrite32be(value, p->membase + (offset << p->regshift));
}

static unsigned int io_serial_in(struct uart_port *p, int offset)
{
	return inb((u16)(p->iobase + (offset << p->regshift)));
}

static void io_serial_out(struct uart_port *p, int offset, int value)
{
	outb(value, (u16)(p->iobase + (offset << p->regshift)));
}

// Joins the two latch halves: 0x80 and 0x01 give 0x0180, which is 384. The divisor latch must
// already be selected through LCR, because the same offsets otherwise reach the data register and
// IER.
u32 default_serial_dl_read(struct uart_8250_port *up)
{
	/* Read each byte once: some UARTs latch on access. */
	unsigned char dll = serial_in(up, UART_DLL);
	unsigned char dlm = serial_in(up, UART_DLM);

	return dll | (u32)dlm << 8;
}

// Splits the divisor, so 384 goes out as 0x80 and 0x01. Bits above the sixteenth are dropped, and
// the latch must be selected as for reading.
void default_serial_dl_write(struct uart_8250_port *up, u32 value)
{
	serial_out(up, UART_DLL, value & 0xff);
	serial_out(up, UART_DLM, (value >> 8) & 0xff);
}

// Installs the accessors for the port's iotype. It also puts the divisor and interrupt hooks back
// to their defaults, so a port that needs its own must set them after this call.
void set_io_from_upio(struct uart_port *p)
{
	struct uart_8250_port *up = up_to_u8250p(p);

	up->dl_read = default_serial_dl_read;
	up->dl_write = default_serial_dl_write;

	switch (p->iotype) {
	case UARTIO_HUB6:
		p->serial_in = hub6_serial_in;
		p->serial_out = hub6_serial_out;
		break;
	case UARTIO_MEM:
		p->serial_in = mem_serial_in;
		p->serial_out = mem_serial_out;
		break;
	case UARTIO_MEM32:
		p->serial_in = mem32_serial_in;
		p->serial_out = mem32_serial_out;
		break;
	case UARTIO_MEM32BE:
		p->serial_in = mem32be_serial_in;
		p->serial_out = mem32be_serial_out;
		break;
	case UARTIO_MEM16:
		p->serial_in = mem16_serial_in;
		p->serial_out = mem16_serial_out;
		break;
	default:
		p->serial_in = io_serial_in;
		p->serial_out = io_serial_out;
		break;
	}
	// Start-up compares this with iotype and runs the function again only when they differ.
	up->cur_iotype = p->iotype;
	p->handle_irq = serial8250_default_handle_irq;
}

// Used where a delay must count from the moment the UART has seen the write, as in the THRE test
// of start-up. LCR serves for the read-back because reading it clears no status, unlike LSR, IIR
// or the receive register.
void serial_port_out_sync(struct uart_port *p, int offset, int value)
{
	switch (p->iotype) {
	case UARTIO_MEM:
	case UARTIO_MEM32:
	case UARTIO_MEM32BE:
	case UARTIO_MEM16:
	case 4: /* the AU type: memory mapped too */
		p->serial_out(p, offset, value);
		p->serial_in(p, UART_LCR); /* a posted write has reached the UART */
		break;
	default:
		p->serial_out(p, offset, value);
	}
}

// Indirect access: the scratch register holds the index and ICR carries the data. The two writes
// belong together, and whatever the scratch register held is lost.
void serial_icr_write(struct uart_8250_port *up, int offset, int value)
{
	serial_out(up, UART_SCR, offset);
	serial_out(up, UART_ICR, value);
}

unsigned int serial_icr_read(struct uart_8250_port *up, int offset)
{
	unsigned int value;

	// ICR returns data only while ACR has its read bit set. The bit is added to the written value
	// but not to the shadow, so writing the shadow afterwards turns read mode off again.
	serial_icr_write(up, UART_ACR, up->acr | UART_ACR_ICRRD);
	serial_out(up, UART_SCR, offset);
	value = serial_in(up, UART_ICR);
	serial_icr_write(up, UART_ACR, up->acr);
	return value;
}

const char *serial8250_type(struct uart_port *port)
{
	unsigned int type = port->type;

	// A type beyond the table falls back to row 0, "unknown". A type inside the table with an
	// empty row passes this test and gets that row's missing name.
	if (type >= ARRAY_SIZE(uart_config))
		type = 0;
	return uart_config[type].name;
}

// A nonzero result means that no DMA transfer was started, so __start_tx goes on to enable the
// transmit interrupt.
int serial8250_tx_dma(struct uart_8250_port *)
{
	return -1;
}

// Nonzero here makes serial8250_handle_irq read the data by programmed I/O.
int serial8250_rx_dma(struct uart_8250_port *)
{
	return -1;
}

void serial8250_init_port(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;

	spin_lock_init(&port->lock);
	port->ctrl_id = 0;
	port->pm = nullptr;
	port->ops = &serial8250_pops;
	port->has_sysrq = 1;
	// Stands for no accessors chosen yet, so the first start-up finds a mismatch with iotype and
	// installs them.
	up->cur_iotype = 0xFF;
}

void serial8250_set_defaults(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;

	// Applies to ports whose type is fixed in advance. Zero counts as unset, so sizes and
	// capabilities that were filled in earlier win over the table; start-up does the same for the
	// remaining types.
	if (port->flags & UARTF_FIXED_TYPE && port->type < ARRAY_SIZE(uart_config)) {
		const struct serial8250_config *conf = &uart_config[port->type];

		if (!port->fifosize)
			port->fifosize = conf->fifo_size;
		if (!up->tx_loadsz)
			up->tx_loadsz = conf->tx_loadsz;
		if (!up->capabilities)
			up->capabilities = conf->flags;
	}
	set_io_from_upio(port);

	// Missing DMA hooks get the refusing versions, so callers can call them without testing for
	// null.
	if (up->dma) {
		if (!up->dma->tx_dma)
			up->dma->tx_dma = serial8250_tx_dma;
		if (!up->dma->rx_dma)
			up->dma->rx_dma = serial8250_rx_dma;
	}
}

/* ---- FIFOs and interrupt enables ---- */

void serial8250_clear_fifos(struct uart_8250_port *p)
{
	// The FIFOs are enabled, reset while enabled, and then switched off. A caller that wants to
	// keep running must write the FCR shadow back, as serial8250_clear_and_reinit_fifos does;
	// start-up leaves that to the line settings.
	if (p->capabilities & UCAP_FIFO) {
		serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO);
		serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
		serial_out(p, UART_FCR, 0);
	}
}

void serial8250_clear_and_reinit_fifos(struct uart_8250_port *p)
{
	serial8250_clear_fifos(p);
	serial_out(p, UART_FCR, p->fcr);
}

// Masks the interrupts without touching the ier shadow, so the old setting can be restored from
// it. On ports with a unit enable bit in IER that bit stays set, since writing 0 would switch the
// UART itself off.
void serial8250_clear_IER(struct uart_8250_port *up)
{
	if (up->capabilities & UCAP_UNIT_ENABLE)
		serial_out(up, UART_IER, UART_IER_UUE);
	else
		serial_out(up, UART_IER, 0);
}

/* ---- SysRq and break steps of the receive path ---- */

/* Caller holds the port lock. Returns true when the break opened a SysRq
 * window on the console port and must not reach the terminal. */
static bool uart_handle_break(struct uart_port *port)
{
	if (port->has_sysrq && uart_console(port)) {
		if (!port->sysrq) {
			// The first break on the console opens a five-second window and is swallowed. A second
			// break while the window is still recorded closes it and goes on as an ordinary break.
			port->sysrq = jiffies + 5 * HZ;
			return true;
		}
		port->sysrq = 0;
	}
	if (port->flags & UARTF_SAK_BIT && port->state && port->state->port.tty)
		do_SAK(port->state->port.tty);
	return false;
}

/* A character inside the window after a console break belongs to SysRq.
 * No SysRq handler exists in this system, so only the serial core's toggle
 * sequence can claim it. */
static bool uart_prepare_sysrq_char(struct uart_port *port, u8 ch)
{
	if (!port->sysrq)
		return false;
	// A NUL or a late character closes the window and is delivered normally. So does a character
	// in time that the toggle sequence does not claim; a claimed one leaves the window as it is
	// here.
	if (ch && time_before(jiffies, port->sysrq)) {
		if (uart_try_toggle_sysrq(port, ch))
			return true;
	}
	port->sysrq = 0;
	return false;
}

static void uart_unlock_and_check_sysrq_irqrestore(struct uart_port *port, unsigned long flags)
{
	/* sysrq_ch is only set while a SysRq handler exists; drop it unused. */
	if (port->has_sysrq)
		port->sysrq_ch = 0;
	uart_port_unlock_irqrestore(port, flags);
}

/* ---- Receive ---- */

void serial8250_read_char(struct uart_8250_port *up, u16 lsr)
{
	struct uart_port *port = &up->port;
	u8 ch = 0, flag = TTY_NORMAL;

	// A break can be reported without data ready. Then nothing is read and the character stays 0,
	// but it is still counted and passed on.
	if (lsr & UART_LSR_DR)
		ch = serial_in(up, UART_RX);

	port->icount.rx++;
	// Reading LSR clears its error bits, so those kept from an earlier read are merged here.
	// Zeroing them at once charges them to a single character.
	lsr |= up->lsr_saved_flags;
	up->lsr_saved_flags = 0;

	if (lsr & UART_LSR_BRK_ERROR_BITS) {
		if (lsr & UART_LSR_BI) {
			// A break also looks like a framing or parity error, because the line stays low
			// through the stop bit. Dropping those bits counts it once, as a break.
			lsr &= ~(UART_LSR_FE | UART_LSR_PE);
			port->icount.brk++;
			if (port->handle_break)
				port->handle_break(port);
			if (uart_handle_break(port))
				return;
		} else if (lsr & UART_LSR_PE) {
			port->icount.parity++;
		} else if (lsr & UART_LSR_FE) {
			port->icount.frame++;
		}
		if (lsr & UART_LSR_OE)
			port->icount.overrun++;

		// The counters above see every error, but only those the line settings ask for become a
		// flag. Without INPCK a parity error raises icount.parity and the byte still goes up as
		// TTY_NORMAL.
		lsr &= port->read_status_mask;
		if (lsr & UART_LSR_BI) {
			if (port->dev)
				dev_dbg(port->dev, "handling break\n");
			flag = TTY_BREAK;
		} else if (lsr & UART_LSR_PE) {
			flag = TTY_PARITY;
		} else if (lsr & UART_LSR_FE) {
			flag = TTY_FRAME;
		}
	}
	if (uart_prepare_sysrq_char(port, ch))
		return;

	uart_insert_char(port, lsr, UART_LSR_OE, ch, flag);
}

u16 serial8250_rx_chars(struct uart_8250_port *up, u16 lsr)
{
	struct uart_port *port = &up->port;
	// Limits how long one call can hold the port lock under a steady stream; bytes left over wait
	// for a later call.
	int max_count = 256;

	do {
		serial8250_read_char(up, lsr);
		if (--max_count == 0)
			break;
		// The status describes the byte now at the head of the FIFO, so it must be read before
		// that byte. When the limit ends the loop, the returned value is the one that went with
		// the last byte.
		lsr = serial_in(up, UART_LSR);
	} while (lsr & (UART_LSR_DR | UART_LSR_BI));

	tty_flip_buffer_push(&port->state->port);
	return lsr;
}

// Reads the modem lines and accounts for their changes. Reading MSR clears its delta bits, so the
// ones wait_for_xmitr met while polling are added back here and then forgotten.
unsigned int serial8250_modem_status(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	unsigned int status = serial_in(up, UART_MSR);

	status |= up->msr_saved_flags;
	up->msr_saved_flags = 0;
	// Changes count only while modem interrupts are enabled in the shadow; otherwise the deltas
	// are discarded and just the returned status remains.
	if (status & UART_MSR_ANY_DELTA && up->ier & UART_IER_MSI && port->state) {
		if (status & UART_MSR_TERI)
			port->icount.rng++;
		if (status & UART_MSR_DDSR)
			port->icount.dsr++;
		if (status & UART_MSR_DDCD)
			uart_handle_dcd_change(port, status & UART_MSR_DCD);
		if (status & UART_MSR_DCTS)
			uart_handle_cts_change(port, status & UART_MSR_CTS);
		// Waiters are woken after the counters have changed, so they find the new values when they
		// compare.
		wake_up_interruptible(&port->state->port.delta_msr_wait);
	}
	return status;
}

/* ---- Transmit ---- */

/* Takes one byte of the line's transmit queue. Caller holds the port lock. */
static bool uart_fifo_get(struct kfifo *fifo, u8 *ch)
{
	struct __kfifo *f = &fifo->kfifo;

	// Both indexes run freely and are masked only on access, so equal means empty. In a 4096-byte
	// queue the mask is 4095, and out = 4097 selects slot 1.
	if (f->in == f->out)
		return false;
	*ch = ((u8 *)f->data)[f->out & f->mask];
	f->out++;
	return true;
}

void __stop_tx(struct uart_8250_port *p)
{
	// The test makes repeated calls harmless: the runtime reference is dropped only when the
	// transmit interrupt was really on.
	if (p->ier & UART_IER_THRI) {
		p->ier &= ~UART_IER_THRI;
		serial_out(p, UART_IER, p->ier);
		serial8250_rpm_put_tx(p);
	}
}

void serial8250_tx_chars(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	struct kfifo *xmit = uart_xmit_fifo(port);
	int count;

	// A flow control character goes ahead of the queue, even when transmission is stopped. The
	// transmit interrupt stays enabled, so the queue continues at the next one.
	if (port->x_char) {
		uart_xchar_out(port, UART_TX);
		return;
	}
	if (uart_tx_stopped(port)) {
		// The full stop is used instead of __stop_tx so that a 16C950 also holds back bytes
		// already in its FIFO.
		serial8250_stop_tx(port);
		return;
	}
	if (!xmit || !kfifo_len(xmit)) {
		__stop_tx(up);
		return;
	}

	// An empty transmitter takes this many bytes without a check between them. With a load size of
	// 16 and 20 bytes queued, this call sends 16 and a later one the remaining 4.
	count = up->tx_loadsz;
	do {
		u8 c;

		if (!uart_fifo_get(xmit, &c))
			break;
		port->icount.tx++;
		serial_out(up, UART_TX, c);
		if (up->bugs & UBUG_TX_RACE)
			serial_in(up, UART_SCR);
		// On ports with one of these two capabilities the load size alone does not decide. LSR is
		// read after each byte, and the loop ends as soon as the UART cannot take the next.
		if ((up->capabilities & UCAP_TX_WAIT_EMPTY) &&
		    (serial_in(up, UART_LSR) & UART_LSR_BOTH_EMPTY) != UART_LSR_BOTH_EMPTY)
			break;
		if ((up->capabilities & UCAP_THRE_NOT_FULL) && !(serial_in(up, UART_LSR) & UART_LSR_THRE))
			break;
	} while (--count > 0);

	// Writers are woken before the queue runs dry, so that they can refill it while the FIFO is
	// still sending.
	if (kfifo_len(xmit) < WAKEUP_CHARS)
		uart_write_wakeup(port);

	/* With runtime PM the next THRE interrupt stops transmission, once
	 * the last byte has left the FIFO. */
	if (!kfifo_len(xmit) && !(up->capabilities & UCAP_RUNTIME_PM))
		__stop_tx(up);
}

// Services one interrupt. Returning 0 says that this port had nothing pending, which matters on a
// shared line. Apart from that and the DMA choice, the work is picked from LSR and MSR, so one
// call can receive, note modem changes and transmit.
int serial8250_handle_irq(struct uart_port *port, unsigned int iir)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	bool skip_rx = false;
	unsigned long flags;
	u16 lsr;

	if (iir & UART_IIR_NO_INT)
		return 0;

	flags = uart_port_lock_irqsave(port);
	lsr = serial_lsr_in(up);

	/* With automatic flow control and reception stopped, error-free data
	 * stays in the FIFO so that RTS holds the sender off. */
	if (lsr & UART_LSR_DR) {
		if (!(lsr & (UART_LSR_FIFOE | UART_LSR_BRK_ERROR_BITS)) &&
		    port->status & (UARTST_AUTORTS | UARTST_AUTOCTS) && !(port->read_status_mask & UART_LSR_DR))
			skip_rx = true;
	} else if (lsr & UART_LSR_FIFOE) {
		// An error is flagged but there is no byte whose reading would clear it, so the FIFOs are
		// emptied and set up again.
		serial8250_clear_and_reinit_fifos(up);
	}

	if (lsr & (UART_LSR_DR | UART_LSR_BI) && !skip_rx) {
		bool pio = true;

		// The interrupt cause decides who takes the data. A transmit interrupt leaves it to DMA,
		// while a line error or a receive timeout is read by hand. Otherwise DMA is tried first
		// and a nonzero result falls back to programmed I/O; a receive interrupt during a running
		// transfer does so directly.
		if (up->dma) {
			unsigned int id = iir & 0x3f;

			if (id == UART_IIR_THRI)
				pio = false;
			else if (id == UART_IIR_RDI)
				pio = up->dma->rx_running || up->dma->rx_dma(up) != 0;
			else if (id != UART_IIR_RLSI && id != UART_IIR_RX_TIMEOUT)
				pio = up->dma->rx_dma(up) != 0;
		}
		if (pio)
			lsr = serial8250_rx_chars(up, lsr);
	}
	// Comes before transmission so that a CTS change is already known when serial8250_tx_chars
	// asks whether the line is stopped.
	serial8250_modem_status(up);
	// The holding register is also empty on an idle port, so the shadow must show that
	// transmission was requested.
	if (lsr & UART_LSR_THRE && up->ier & UART_IER_THRI) {
		if (!up->dma || up->dma->tx_err)
			serial8250_tx_chars(up);
		else if (!up->dma->tx_running)
			__stop_tx(up);
	}

	uart_unlock_and_check_sysrq_irqrestore(port, flags);
	return 1;
}

int serial8250_default_handle_irq(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned int iir;
	int ret;

	serial8250_rpm_get(up);
	// Reading IIR acknowledges a pending transmit interrupt, so it is read once here and the value
	// is passed on.
	iir = serial_in(up, UART_IIR);
	ret = serial8250_handle_irq(port, iir);
	serial8250_rpm_put(up);
	return ret;
}

// For UARTs that interrupt while bytes remain in the transmit FIFO. LSR need not show THRE then,
// so the FIFO is refilled here on the strength of IIR alone. IIR is read again afterwards to hand
// any remaining cause to the normal handler.
int serial8250_tx_threshold_handle_irq(struct uart_port *port)
{
	unsigned int iir = port->serial_in(port, UART_IIR);

	if ((iir & UART_IIR_ID) == UART_IIR_THRI) {
		unsigned long flags = uart_port_lock_irqsave(port);

		serial8250_tx_chars(up_to_u8250p(port));
		uart_port_unlock_irqrestore(port, flags);
	}
	iir = port->serial_in(port, UART_IIR);
	return serial8250_handle_irq(port, iir);
}

void serial8250_stop_tx(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	serial8250_rpm_get(up);
	__stop_tx(up);
	// Turning off the interrupt only stops refilling; on this type the transmitter itself is
	// disabled too. __start_tx clears the same bit again.
	if (port->type == PORT_16C950) {
		up->acr |= UART_ACR_TXDIS;
		serial_icr_write(up, UART_ACR, up->acr);
	}
	serial8250_rpm_put(up);
}

void __start_tx(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	// Zero from the hook means that DMA has taken the data and no transmit interrupt is needed.
	if (up->dma && !up->dma->tx_dma(up))
		return;

	// If the interrupt is already on, transmission is running and will reach the new data.
	// Otherwise enabling it makes an empty UART interrupt, and the handler sends the first bytes.
	if (!(up->ier & UART_IER_THRI)) {
		up->ier |= UART_IER_THRI;
		serial_out(up, UART_IER, up->ier);
		/* No interrupt comes for a transmitter already empty. */
		if (up->bugs & UBUG_TXEN) {
			u16 lsr = serial_lsr_in(up);

			if (lsr & UART_LSR_THRE)
				serial8250_tx_chars(up);
		}
	}
	if (port->type == PORT_16C950 && up->acr & UART_ACR_TXDIS) {
		up->acr &= ~UART_ACR_TXDIS;
		serial_icr_write(up, UART_ACR, up->acr);
	}
}

void serial8250_start_tx(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	struct kfifo *xmit = uart_xmit_fifo(port);

	// With nothing to send, neither the interrupt nor the runtime reference is taken. The
	// reference from the next line is given back in __stop_tx.
	if (!port->x_char && (!xmit || !kfifo_len(xmit)))
		return;
	serial8250_rpm_get_tx(up);
	/* Until RS-485 emulation: em485 stays empty. */
	__start_tx(port);
}

void serial8250_stop_rx(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	serial8250_rpm_get(up);
	// Marks reception as stopped for the skip test in serial8250_handle_irq. The next
	// line-settings change sets the bit again.
	port->read_status_mask &= ~UART_LSR_DR;
	up->ier &= ~(UART_IER_RLSI | UART_IER_RDI);
	serial_out(up, UART_IER, up->ier);
	serial8250_rpm_put(up);
}

void serial8250_disable_ms(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	if (up->bugs & UBUG_NO_MSR)
		return;
	up->ier &= ~UART_IER_MSI;
	serial_out(up, UART_IER, up->ier);
}

void serial8250_enable_ms(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	// Where MSR cannot be used the interrupt stays off, and serial8250_modem_status then ignores
	// changes.
	if (up->bugs & UBUG_NO_MSR)
		return;
	up->ier |= UART_IER_MSI;
	serial8250_rpm_get(up);
	serial_out(up, UART_IER, up->ier);
	serial8250_rpm_put(up);
}

void serial8250_throttle(struct uart_port *port)
{
	// There is no default behaviour behind this hook or the one for unthrottle, so a port that can
	// be throttled must set both.
	port->throttle(port);
}

void serial8250_unthrottle(struct uart_port *port)
{
	port->unthrottle(port);
}

void serial8250_break_ctl(struct uart_port *port, int break_state)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;

	serial8250_rpm_get(up);
	flags = uart_port_lock_irqsave(port);
	// -1 starts a break and any other value ends it. New line settings replace the whole shadow,
	// so they end a break as well.
	if (break_state == -1)
		up->lcr |= UART_LCR_SBC;
	else
		up->lcr &= ~UART_LCR_SBC;
	serial_out(up, UART_LCR, up->lcr);
	uart_port_unlock_irqrestore(port, flags);
	serial8250_rpm_put(up);
}

unsigned int serial8250_tx_empty(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;
	u16 lsr;

	serial8250_rpm_get(up);
	flags = uart_port_lock_irqsave(port);
	lsr = serial_lsr_in(up);
	uart_port_unlock_irqrestore(port, flags);
	serial8250_rpm_put(up);
	// Both bits are needed: THRE alone says that the FIFO has drained, while the last byte may
	// still be in the shift register.
	return (lsr & UART_LSR_BOTH_EMPTY) == UART_LSR_BOTH_EMPTY ? 1 : 0;
}

void serial8250_flush_buffer(struct uart_port *) {}

/* ---- Modem control ---- */

static unsigned char serial8250_TIOCM_to_MCR(unsigned int tiocm)
{
	// Only output lines have a place in MCR; input bits such as CTS are ignored.
	unsigned char mcr = 0;

	if (tiocm & TIOCM_RTS_BIT)
		mcr |= UART_MCR_RTS;
	if (tiocm & TIOCM_DTR_BIT)
		mcr |= UART_MCR_DTR;
	if (tiocm & TIOCM_OUT1_BIT)
		mcr |= UART_MCR_OUT1;
	if (tiocm & TIOCM_OUT2_BIT)
		mcr |= UART_MCR_OUT2;
	if (tiocm & TIOCM_LOOP_BIT)
		mcr |= UART_MCR_LOOP;
	return mcr;
}

static unsigned int serial8250_MSR_to_TIOCM(unsigned int msr)
{
	// Translates the current line levels; the delta bits have no counterpart and are dropped.
	unsigned int tiocm = 0;

	if (msr & UART_MSR_DCD)
		tiocm |= TIOCM_CAR_BIT;
	if (msr & UART_MSR_RI)
		tiocm |= TIOCM_RNG_BIT;
	if (msr & UART_MSR_DSR)
		tiocm |= TIOCM_DSR_BIT;
	if (msr & UART_MSR_CTS)
		tiocm |= TIOCM_CTS_BIT;
	return tiocm;
}

void serial8250_do_set_mctrl(struct uart_port *port, unsigned int mctrl)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	// The shadow adds bits that do not come from the modem lines, such as automatic flow control
	// set by the line settings. Writing mctrl alone would switch that off.
	serial_out(up, UART_MCR, serial8250_TIOCM_to_MCR(mctrl) | up->mcr);
}

void serial8250_set_mctrl(struct uart_port *port, unsigned int mctrl)
{
	if (port->rs485.flags & RS485F_ENABLED)
		return;
	if (port->set_mctrl)
		port->set_mctrl(port, mctrl);
	else
		serial8250_do_set_mctrl(port, mctrl);
}

unsigned int serial8250_do_get_mctrl(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned int msr;

	serial8250_rpm_get(up);
	// Goes through the common routine because reading MSR clears the deltas; a plain read would
	// lose changes that nobody had counted.
	msr = serial8250_modem_status(up);
	serial8250_rpm_put(up);
	return serial8250_MSR_to_TIOCM(msr);
}

unsigned int serial8250_get_mctrl(struct uart_port *port)
{
	if (port->get_mctrl)
		return port->get_mctrl(port);
	return serial8250_do_get_mctrl(port);
}

/* ---- Polled waits for the transmitter ---- */

bool wait_for_lsr(struct uart_8250_port *up, int bits)
{
	// Gives up after about 10 ms. At 115200 baud a ten-bit character takes about 87 microseconds,
	// so a full 16-byte FIFO needs about 1.4 ms.
	unsigned int tmout = 10000;

	for (;;) {
		u16 status = serial_lsr_in(up);

		if ((status & bits) == bits)
			return true;
		if (--tmout == 0)
			return false;
		udelay(1);
		// The polled console may spin here with interrupts off, so the watchdogs are told that the
		// CPU is still alive.
		touch_nmi_watchdog();
		touch_softlockup_watchdog();
	}
}

void wait_for_xmitr(struct uart_8250_port *up, int bits)
{
	// The result is ignored: after a timeout the caller goes on rather than hanging on a stuck
	// transmitter.
	wait_for_lsr(up, bits);

	/* With console flow control wait up to a second for CTS. */
	if (up->port.flags & UARTF_CONS_FLOW_BIT) {
		for (unsigned int tmout = 1000000; tmout; tmout--) {
			unsigned int msr = serial_in(up, UART_MSR);

			// This read clears the delta bits, so they are kept for serial8250_modem_status.
			up->msr_saved_flags |= msr & UART_MSR_ANY_DELTA;
			if (msr & UART_MSR_CTS)
				break;
			udelay(1);
			touch_nmi_watchdog();
			touch_softlockup_watchdog();
		}
	}
}

/* ---- Start-up and shutdown ---- */

static DEFINE_RATELIMIT_STATE(serial8250_rs, 5 * HZ, 10);

// The order matters: accessors first, then resets and the presence check, then the interrupt, and
// only then the tests that raise one. An error leaves through the common exit, which drops the
// runtime reference.
int serial8250_do_startup(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;
	unsigned char iir;
	u16 lsr;
	int retval = 0;

	if (port->type < ARRAY_SIZE(uart_config)) {
		if (!port->fifosize)
			port->fifosize = uart_config[port->type].fifo_size;
		if (!up->tx_loadsz)
			up->tx_loadsz = uart_config[port->type].tx_loadsz;
		if (!up->capabilities)
			up->capabilities = uart_config[port->type].flags;
	}
	up->mcr = 0;

	if (port->iotype != up->cur_iotype)
		set_io_from_upio(port);

	serial8250_rpm_get(up);
	if (port->type == PORT_16C950) {
		/* Reset the UART through its CSR, with the enhanced mode on. */
		flags = uart_port_lock_irqsave(port);
		up->acr = 0;
		// This LCR value exposes EFR, whose enhanced bit must be on before the reset through the
		// indexed registers.
		serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
		serial_out(up, UART_EFR, UART_EFR_ECB);
		serial_out(up, UART_IER, 0);
		serial_out(up, UART_LCR, 0);
		serial_icr_write(up, UART_CSR, 0);
		// The reset also cleared EFR, so the enhanced mode has to be switched on a second time.
		serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
		serial_out(up, UART_EFR, UART_EFR_ECB);
		serial_out(up, UART_LCR, 0);
		uart_port_unlock_irqrestore(port, flags);
	}

	if (port->type == PORT_DA830) {
		flags = uart_port_lock_irqsave(port);
		serial_out(up, UART_IER, 0);
		serial_out(up, UART_DA830_PWREMU_MGMT, 0);
		uart_port_unlock_irqrestore(port, flags);
		// The wait is a busy loop, so it runs with the lock released and interrupts back on.
		mdelay(10);
		serial_out(up, UART_DA830_PWREMU_MGMT, 0x6001);
	}

	/* Empty the FIFOs and drop any stale interrupt condition. */
	serial8250_clear_fifos(up);
	// Each of these reads clears a different source: line errors, a waiting byte, the transmit
	// interrupt and the modem deltas.
	serial_in(up, UART_LSR);
	serial_in(up, UART_RX);
	serial_in(up, UART_IIR);
	serial_in(up, UART_MSR);

	/* Nothing answers at this address: a floating bus reads all ones. */
	if (!(port->flags & UARTF_BUGGY_UART_BIT) && serial_in(up, UART_LSR) == 0xff) {
		if (__ratelimit(&serial8250_rs))
			pr_info("%s: LSR safety check engaged!\n", port->name ? port->name : "ttyS");
		retval = -ENODEV;
		goto out;
	}

	if (port->type == PORT_16850) {
		unsigned char fctr;

		serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
		// TRG is written twice, once with bit 0x80 of FCTR clear and once with it set, so that
		// both trigger levels become 96.
		fctr = serial_in(up, UART_FCTR) & ~0x80;
		serial_out(up, UART_FCTR, fctr | 0x30);
		serial_out(up, UART_TRG, 96);
		serial_out(up, UART_FCTR, fctr | 0xb0);
		serial_out(up, UART_TRG, 96);
		serial_out(up, UART_LCR, 0);
	}

	if (port->type >= PORT_ALTR_16550_F32 && port->type <= PORT_ALTR_16550_F128 && port->fifosize > 1) {
		if (up->tx_loadsz < 2 || up->tx_loadsz > port->fifosize) {
			pr_err("%s: TX FIFO Threshold errors, skipping\n", port->name ? port->name : "ttyS");
		} else {
			serial_out(up, UART_ALTR_AFR, 1);
			// The interrupt should come when a full load fits again. With a 64-byte FIFO and a
			// load of 16, the mark is 48. The test above keeps this subtraction from going below
			// zero.
			serial_out(up, UART_ALTR_TX_LOW, port->fifosize - up->tx_loadsz);
			port->handle_irq = serial8250_tx_threshold_handle_irq;
		}
	}

	if (port->irq && (port->flags & UARTF_SHARE_IRQ))
		port->irqflags |= IRQ_REQ_SHARED;

	retval = up->ops->setup_irq(up);
	if (retval)
		goto out;

	if (port->irq && !(port->flags & UARTF_NO_THRE_TEST_BIT)) {
		unsigned char iir1;

		// The interrupt handler reads IIR before it takes the port lock. Another device's
		// interrupt on the shared line could therefore swallow the very condition being tested.
		if (port->irqflags & IRQ_REQ_SHARED)
			disable_irq_nosync(port->irq);

		/* Some UARTs raise THRE only once after it is enabled; they need
		 * the backup timer to keep transmitting. */
		flags = uart_port_lock_irqsave(port);
		// The test means something only with an empty transmitter; otherwise no interrupt would be
		// due.
		wait_for_xmitr(up, UART_LSR_THRE);
		serial_port_out_sync(port, UART_IER, UART_IER_THRI);
		udelay(1);
		iir1 = serial_in(up, UART_IIR);
		serial_out(up, UART_IER, 0);
		serial_port_out_sync(port, UART_IER, UART_IER_THRI);
		udelay(1);
		iir = serial_in(up, UART_IIR);
		serial_out(up, UART_IER, 0);
		uart_port_unlock_irqrestore(port, flags);

		if (port->irqflags & IRQ_REQ_SHARED)
			enable_irq(port->irq);

		// A sound UART interrupts both times. A first value of 0x02, transmit pending, followed by
		// 0x01, nothing pending, shows that the second enable was missed.
		if ((!(iir1 & UART_IIR_NO_INT) && (iir & UART_IIR_NO_INT)) || port->flags & UARTF_BUG_THRE_BIT)
			up->bugs |= UBUG_THRE;
	}

	// Follows the test, because UBUG_THRE has to be settled before the timer is set up.
	up->ops->setup_timer(up);

	flags = uart_port_lock_irqsave(port);
	// Also clears the divisor latch bit, so the IER writes below reach IER.
	serial_out(up, UART_LCR, UART_LCR_WLEN8);
	if (port->flags & UARTF_FOURPORT_BIT) {
		if (!port->irq)
			port->mctrl |= TIOCM_OUT1_BIT;
	} else if (port->irq) {
		// On PC-style boards OUT2 connects the UART to the interrupt line; without it no interrupt
		// arrives.
		port->mctrl |= TIOCM_OUT2_BIT;
	}
	serial8250_set_mctrl(port, port->mctrl);

	if (!(port->quirks & UART_QUIRK_SKIP_TXEN)) {
		/* Does enabling THRI with an empty transmitter raise it? */
		serial_out(up, UART_IER, UART_IER_THRI);
		lsr = serial_in(up, UART_LSR);
		iir = serial_in(up, UART_IIR);
		serial_out(up, UART_IER, 0);
		// An empty transmitter with nothing pending means that enabling the interrupt did not
		// raise it. __start_tx then sends the first bytes itself. A good result clears the mark
		// from an earlier start-up.
		if (lsr & UART_LSR_TEMT && iir & UART_IIR_NO_INT) {
			if (!(up->bugs & UBUG_TXEN)) {
				up->bugs |= UBUG_TXEN;
				if (port->dev)
					dev_dbg(port->dev, "enabling bad tx status workarounds\n");
			}
		} else {
			up->bugs &= ~UBUG_TXEN;
		}
	}
	uart_port_unlock_irqrestore(port, flags);

	serial_in(up, UART_LSR);
	serial_in(up, UART_RX);
	serial_in(up, UART_IIR);
	serial_in(up, UART_MSR);
	// The tests above may have collected status bits, which would otherwise be charged to the
	// first real character or modem change.
	up->lsr_saved_flags = 0;
	up->msr_saved_flags = 0;

	if (up->dma) {
		const char *msg = uart_console(port) ? "forbid DMA for kernel console" : "failed to request DMA";

		if (__ratelimit(&serial8250_rs))
			pr_warn("%s: %s\n", port->name ? port->name : "ttyS", msg);
		// From here on the DMA tests find null, and both directions use programmed I/O.
		up->dma = nullptr;
	}

	/* IER is written by the next line-settings change, once the FIFOs
	 * are on. */
	up->ier = UART_IER_RLSI | UART_IER_RDI;

	if (port->flags & UARTF_FOURPORT_BIT) {
		// The ports within one 32-byte block share the control port at its end: iobase 0x1a8 gives
		// 0x1a0 | 0x1f = 0x1bf.
		unsigned long icp = (port->iobase & 0xfe0) | 0x1f;

		serial8250_outb_p(0x80, icp);
		serial8250_inb_p(icp);
	}
out:
	serial8250_rpm_put(up);
	return retval;
}

int serial8250_startup(struct uart_port *port)
{
	if (port->startup)
		return port->startup(port);
	return serial8250_do_startup(port);
}

void serial8250_do_shutdown(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;

	serial8250_rpm_get(up);
	flags = uart_port_lock_irqsave(port);
	up->ier = 0;
	serial_out(up, UART_IER, 0);
	uart_port_unlock_irqrestore(port, flags);

	// Clearing IER does not stop a handler already running on another CPU, so wait for it before
	// the port is taken down. This must happen without the port lock, which that handler may need.
	synchronize_irq(port->irq);

	flags = uart_port_lock_irqsave(port);
	if (port->flags & UARTF_FOURPORT_BIT) {
		inb((port->iobase & 0xfe0) | 0x1f);
		port->mctrl |= TIOCM_OUT1_BIT;
	} else {
		port->mctrl &= ~TIOCM_OUT2_BIT;
	}
	serial8250_set_mctrl(port, port->mctrl);
	uart_port_unlock_irqrestore(port, flags);

	// Ends a break still in progress, which would otherwise hold the line low after the port is
	// closed.
	serial_out(up, UART_LCR, serial_in(up, UART_LCR) & ~UART_LCR_SBC);
	serial8250_clear_fifos(up);
	serial_in(up, UART_RX);
	synchronize_irq(port->irq);

	serial8250_rpm_put(up);
	up->ops->release_irq(up);
}

void serial8250_shutdown(struct uart_port *port)
{
	if (port->shutdown)
		port->shutdown(port);
	else
		serial8250_do_shutdown(port);
}

/* ---- Line settings ---- */

unsigned char serial8250_compute_lcr(struct uart_8250_port *, tcflag_t c_cflag)
{
	// Sizes 5 to 8 become 0 to 3. Eight bits without parity give 0x13: the even bit is set
	// whenever PARODD is absent and has no effect while parity is off. Seven bits with even parity
	// give 0x1A.
	unsigned char cval = tty_get_char_size(c_cflag) - 5;

	if (c_cflag & CSTOPB)
		cval |= UART_LCR_STOP;
	if (c_cflag & PARENB)
		cval |= UART_LCR_PARITY;
	if (!(c_cflag & PARODD))
		cval |= UART_LCR_EPAR;
	if (c_cflag & CMSPAR)
		cval |= UART_LCR_SPAR;
	return cval;
}

unsigned int serial8250_get_baud_rate(struct uart_port *port, struct ktermios *termios,
				      const struct ktermios *old)
{
	// One percent of slack keeps a slightly slow clock from losing its top rate. A 1843200 Hz
	// clock gives a maximum of (1843200 + 18432) / 16 = 116352, so 115200 fits comfortably. With
	// the magic multiplier the limit is four times as high.
	unsigned int tolerance = port->uartclk / 100;
	unsigned int min, max;

	if (port->flags & UARTF_MAGIC_MULTIPLIER) {
		min = port->uartclk / 16 / 0xffff / 2;
		max = (port->uartclk + tolerance) / 4;
	} else {
		min = port->uartclk / 16 / 0xffff;
		max = (port->uartclk + tolerance) / 16;
	}
	return uart_get_baud_rate(port, termios, old, min, max);
}

unsigned int serial8250_get_divisor(struct uart_port *port, unsigned int baud, unsigned int *frac)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned int quot;

	if (port->get_divisor)
		return port->get_divisor(port, baud, frac);

	// The higher rate must be tested first, since it passes the second test too. With a 1843200 Hz
	// clock the limits are 307200 and 153600, so 460800 selects 0x8001 and 230400 selects 0x8002.
	if ((port->flags & UARTF_MAGIC_MULTIPLIER) && baud >= port->uartclk / 6)
		return 0x8001;
	if ((port->flags & UARTF_MAGIC_MULTIPLIER) && baud >= port->uartclk / 12)
		return 0x8002;

	quot = uart_get_divisor(port, baud);
	// These UARTs mishandle a zero low byte, so 0x100 becomes 0x101 at the cost of a small rate
	// error.
	if (up->bugs & UBUG_DIVISOR_LOW_ZERO && (quot & 0xff) == 0)
		quot++;
	return quot;
}

// Leaves the divisor latch or bank selected. The caller must write the plain LCR value afterwards,
// or the data register and IER stay hidden.
void serial8250_do_set_divisor(struct uart_port *port, unsigned int, unsigned int quot)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	if (up->capabilities & UCAP_NATSEMI_BANKS)
		serial_out(up, UART_LCR, UART_LCR_NS_BANK2);
	else
		serial_out(up, UART_LCR, up->lcr | UART_LCR_DLAB);
	serial_dl_write(up, quot);
}

static void serial8250_set_divisor(struct uart_port *port, unsigned int baud, unsigned int quot,
				   unsigned int quot_frac)
{
	if (port->set_divisor)
		port->set_divisor(port, baud, quot, quot_frac);
	else
		serial8250_do_set_divisor(port, baud, quot);
}

void serial8250_do_set_termios(struct uart_port *port, struct ktermios *termios, const struct ktermios *old)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned char cval;
	unsigned long flags;
	unsigned int baud, quot, frac = 0;

	if (up->capabilities & UCAP_THRE_NOT_FULL) {
		// The settings are changed in the caller's termios, so that user space reads back what is
		// really in effect.
		termios->c_cflag &= ~(CSTOPB | PARENB | PARODD | CMSPAR);
		if ((termios->c_cflag & CSIZE) == CS5 || (termios->c_cflag & CSIZE) == CS6)
			termios->c_cflag = (termios->c_cflag & ~CSIZE) | CS7;
	}
	cval = serial8250_compute_lcr(up, termios->c_cflag);
	baud = serial8250_get_baud_rate(port, termios, old);
	quot = serial8250_get_divisor(port, baud, &frac);

	serial8250_rpm_get(up);
	flags = uart_port_lock_irqsave(port);

	up->lcr = cval;
	if (up->capabilities & UCAP_FIFO && port->fifosize > 1) {
		/* Slow lines deliver each byte at once. */
		if (baud < 2400 && !up->dma)
			up->fcr &= ~UART_FCR_TRIGGER_MASK;
	}
	if (up->capabilities & UCAP_AUTO_FLOW) {
		up->mcr &= ~UART_MCR_AFE;
		if (termios->c_cflag & CRTSCTS)
			up->mcr |= UART_MCR_AFE;
	}

	uart_update_timeout(port, termios->c_cflag, baud);

	// Sets DR again after a stopped reception. Parity, framing and break are flagged only when the
	// input flags ask for them.
	port->read_status_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR;
	if (termios->c_iflag & INPCK)
		port->read_status_mask |= UART_LSR_FE | UART_LSR_PE;
	if (termios->c_iflag & (IGNBRK | BRKINT | PARMRK))
		port->read_status_mask |= UART_LSR_BI;

	port->ignore_status_mask = 0;
	if (termios->c_iflag & IGNPAR)
		port->ignore_status_mask |= UART_LSR_PE | UART_LSR_FE;
	if (termios->c_iflag & IGNBRK) {
		port->ignore_status_mask |= UART_LSR_BI;
		/* Ignoring parity and break means overruns go too. */
		if (termios->c_iflag & IGNPAR)
			port->ignore_status_mask |= UART_LSR_OE;
	}
	// With the receiver off, bytes are still read from the UART but dropped, so the FIFO does not
	// fill up.
	if ((termios->c_cflag & CREAD) == 0)
		port->ignore_status_mask |= UART_LSR_DR;

	// Modem interrupts are needed for carrier events, for CTS flow control, or when the carrier is
	// watched because CLOCAL is off. Otherwise they stay disabled.
	up->ier &= ~UART_IER_MSI;
	if (!(up->bugs & UBUG_NO_MSR) &&
	    ((port->flags & UARTF_CD_EVENTS_BIT) || (termios->c_cflag & CRTSCTS) || !(termios->c_cflag & CLOCAL)))
		up->ier |= UART_IER_MSI;
	if (up->capabilities & UCAP_UNIT_ENABLE)
		up->ier |= UART_IER_UUE;
	if (up->capabilities & UCAP_RX_TIMEOUT_IRQ)
		up->ier |= UART_IER_RTOIE;
	serial_out(up, UART_IER, up->ier);

	if (up->capabilities & UCAP_EFR) {
		unsigned char efr = termios->c_cflag & CRTSCTS ? (unsigned char)UART_EFR_CTS : 0;

		// EFR is visible only in this mode. LCR is left there because setting the divisor writes
		// it next.
		serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
		serial_out(up, port->flags & UARTF_EXAR_EFR_BIT ? (int)UART_XR_EFR : (int)UART_EFR, efr);
	}

	serial8250_set_divisor(port, baud, quot, frac);

	/* The 16750's 64-byte mode is only writable with DLAB set. */
	if (port->type == PORT_16750)
		serial_out(up, UART_FCR, up->fcr);

	// Deselects the divisor latch and puts the new character format into effect.
	serial_out(up, UART_LCR, up->lcr);
	if (port->type != PORT_16750) {
		/* Enable the FIFOs before the other FCR bits take. */
		if (up->fcr & UART_FCR_ENABLE_FIFO)
			serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
		serial_out(up, UART_FCR, up->fcr);
	}
	// Writes MCR again because the automatic flow control bit in the shadow may have changed.
	serial8250_set_mctrl(port, port->mctrl);
	uart_port_unlock_irqrestore(port, flags);
	serial8250_rpm_put(up);

	// Reports the rate actually chosen. A rate of zero means hang up and is left as it is.
	if (tty_termios_baud_rate(termios))
		tty_termios_encode_baud_rate(termios, baud, baud);
}

void serial8250_set_termios(struct uart_port *port, struct ktermios *termios, const struct ktermios *old)
{
	if (port->set_termios)
		port->set_termios(port, termios, old);
	else
		serial8250_do_set_termios(port, termios, old);
}

void serial8250_do_set_ldisc(struct uart_port *port, struct ktermios *termios)
{
	unsigned long flags;

	if (termios->c_line == N_PPS_LDISC) {
		// PPS timing needs carrier changes even with CLOCAL set. The flag keeps later line
		// settings from turning modem interrupts off.
		port->flags |= UARTF_CD_EVENTS_BIT;
		flags = uart_port_lock_irqsave(port);
		serial8250_enable_ms(port);
		uart_port_unlock_irqrestore(port, flags);
	} else {
		port->flags &= ~UARTF_CD_EVENTS_BIT;
		// Turned off only if neither flow control nor carrier watching needs them, the same rule
		// as in the line settings.
		if (!(termios->c_cflag & CRTSCTS) && termios->c_cflag & CLOCAL) {
			flags = uart_port_lock_irqsave(port);
			serial8250_disable_ms(port);
			uart_port_unlock_irqrestore(port, flags);
		}
	}
}

void serial8250_set_ldisc(struct uart_port *port, struct ktermios *termios)
{
	if (port->set_ldisc)
		port->set_ldisc(port, termios);
	else
		serial8250_do_set_ldisc(port, termios);
}

void serial8250_update_uartclk(struct uart_port *port, unsigned int uartclk)
{
	struct tty_port *tport = &port->state->port;
	struct tty_struct *tty = tty_port_tty_get(tport);

	// With no terminal open there are no settings to apply, so storing the clock is enough; later
	// settings will use it.
	if (!tty) {
		mutex_lock(&tport->mutex);
		port->uartclk = uartclk;
		mutex_unlock(&tport->mutex);
		return;
	}
	// The settings lock is taken before the port mutex and released after it. Reversing the order
	// could deadlock with code that nests them this way.
	down_write(&tty->termios_rwsem);
	mutex_lock(&tport->mutex);
	if (port->uartclk != uartclk) {
		port->uartclk = uartclk;
		// The divisor depends on the clock and must be recomputed, but only on a port that has
		// been started.
		if (tty_port_initialized(tport))
			serial8250_do_set_termios(port, &tty->termios, nullptr);
	}
	mutex_unlock(&tport->mutex);
	up_write(&tty->termios_rwsem);
	// Gives back the reference taken when the terminal was looked up.
	tty_kref_put(tty);
}

// Without a send_xchar entry, the core stores the flow control character in x_char and starts
// transmission. That is why serial8250_start_tx accepts an empty queue when x_char is set.
constinit const struct uart_ops serial8250_pops = {
	.tx_empty = serial8250_tx_empty,
	.set_mctrl = serial8250_set_mctrl,
	.get_mctrl = serial8250_get_mctrl,
	.stop_tx = serial8250_stop_tx,
	.start_tx = serial8250_start_tx,
	.throttle = serial8250_throttle,
	.unthrottle = serial8250_unthrottle,
	.send_xchar = nullptr,
	.stop_rx = serial8250_stop_rx,
	.start_rx = nullptr,
	.enable_ms = serial8250_enable_ms,
	.break_ctl = serial8250_break_ctl,
	.startup = serial8250_startup,
	.shutdown = serial8250_shutdown,
	.flush_buffer = serial8250_flush_buffer,
	.set_termios = serial8250_set_termios,
	.set_ldisc = serial8250_set_ldisc,
	.pm = serial8250_pm,
	.type = serial8250_type,
	.release_port = serial8250_release_port,
	.request_port = serial8250_request_port,
	.config_port = serial8250_config_port,
	.verify_port = serial8250_verify_port,
	.ioctl = nullptr,
};
