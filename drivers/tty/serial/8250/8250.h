// Private to the 8250 engine: the register map, the accessors every register
// access goes through, and what the engine's files share.
#pragma once

#include <korvu/serial_8250.h>
#include <arch/io.h>

/* Register offsets before shifting. */
enum : int {
	UART_RX = 0,  /* read */
	UART_TX = 0,  /* write */
	UART_DLL = 0, /* with DLAB */
	UART_TRG = 0, /* XR16850, LCR 0xBF */
	UART_IER = 1,
	UART_DLM = 1,  /* with DLAB */
	UART_FCTR = 1, /* XR16850, LCR 0xBF */
	UART_IIR = 2,  /* read */
	UART_FCR = 2,  /* write */
	UART_EFR = 2,  /* LCR 0xBF */
	UART_NS_EXCR1 = 2, /* bank 2 */
	UART_LCR = 3,
	UART_MCR = 4,
	UART_NS_EXCR2 = 4, /* bank 2 */
	UART_LSR = 5,
	UART_ICR = 5, /* 16C950 indexed data */
	UART_MSR = 6,
	UART_SCR = 7,
	UART_XR_EFR = 9,
	UART_DA830_PWREMU_MGMT = 0x0c,
	UART_ALTR_AFR = 0x40,
	UART_ALTR_TX_LOW = 0x41,
};

enum : unsigned {
	UART_IER_RDI = 0x01,
	UART_IER_THRI = 0x02,
	UART_IER_RLSI = 0x04,
	UART_IER_MSI = 0x08,
	UART_IER_ALL = 0x0f,
	UART_IER_RTOIE = 0x10,
	UART_IER_SLEEP = 0x10,
	UART_IER_UUE = 0x40,

	UART_IIR_NO_INT = 0x01,
	UART_IIR_ID = 0x0e,
	UART_IIR_THRI = 0x02,
	UART_IIR_RDI = 0x04,
	UART_IIR_RLSI = 0x06,
	UART_IIR_RX_TIMEOUT = 0x0c,
	UART_IIR_FIFO_MASK = 0xc0,
	UART_IIR_64BYTE_FIFO = 0x20,

	UART_FCR_ENABLE_FIFO = 0x01,
	UART_FCR_CLEAR_RCVR = 0x02,
	UART_FCR_CLEAR_XMIT = 0x04,
	UART_FCR7_64BYTE = 0x20,
	UART_FCR_TRIGGER_MASK = 0xc0,

	UART_LCR_WLEN8 = 0x03,
	UART_LCR_STOP = 0x04,
	UART_LCR_PARITY = 0x08,
	UART_LCR_EPAR = 0x10,
	UART_LCR_SPAR = 0x20,
	UART_LCR_SBC = 0x40,
	UART_LCR_DLAB = 0x80,
	UART_LCR_CONF_MODE_A = 0x80,
	UART_LCR_CONF_MODE_B = 0xbf,
	UART_LCR_NS_BANK2 = 0xe0,

	UART_MCR_DTR = 0x01,
	UART_MCR_RTS = 0x02,
	UART_MCR_OUT1 = 0x04,
	UART_MCR_OUT2 = 0x08,
	UART_MCR_LOOP = 0x10,
	UART_MCR_AFE = 0x20,

	UART_LSR_DR = 0x01,
	UART_LSR_OE = 0x02,
	UART_LSR_PE = 0x04,
	UART_LSR_FE = 0x08,
	UART_LSR_BI = 0x10,
	UART_LSR_THRE = 0x20,
	UART_LSR_TEMT = 0x40,
	UART_LSR_FIFOE = 0x80,
	UART_LSR_BRK_ERROR_BITS = 0x1e,
	UART_LSR_BOTH_EMPTY = 0x60,

	UART_MSR_DCTS = 0x01,
	UART_MSR_DDSR = 0x02,
	UART_MSR_TERI = 0x04,
	UART_MSR_DDCD = 0x08,
	UART_MSR_ANY_DELTA = 0x0f,
	UART_MSR_CTS = 0x10,
	UART_MSR_DSR = 0x20,
	UART_MSR_RI = 0x40,
	UART_MSR_DCD = 0x80,

	UART_EFR_ECB = 0x10,
	UART_EFR_CTS = 0x80,

	UART_ACR = 0x00,
	UART_ACR_TXDIS = 0x02,
	UART_ACR_ICRRD = 0x40,
	UART_ID1 = 0x08,
	UART_ID2 = 0x09,
	UART_ID3 = 0x0a,
	UART_REV = 0x0b,
	UART_CSR = 0x0c,
};

/* Modem-control bits exchanged with the serial core. */
enum : unsigned {
	TIOCM_DTR_BIT = 0x002,
	TIOCM_RTS_BIT = 0x004,
	TIOCM_CTS_BIT = 0x020,
	TIOCM_CAR_BIT = 0x040,
	TIOCM_RNG_BIT = 0x080,
	TIOCM_DSR_BIT = 0x100,
	TIOCM_OUT1_BIT = 0x2000,
	TIOCM_OUT2_BIT = 0x4000,
	TIOCM_LOOP_BIT = 0x8000,
};

/* Port flags the engine reads. */
#define UARTF_FOURPORT_BIT (1ULL << 1)
#define UARTF_SAK_BIT (1ULL << 2)
#define UARTF_CD_EVENTS_BIT (1ULL << 11)
#define UARTF_BUGGY_UART_BIT (1ULL << 14)
#define UARTF_MAGIC_MULT_BIT (1ULL << 16)
#define UARTF_NO_THRE_TEST_BIT (1ULL << 19)
#define UARTF_CONS_FLOW_BIT (1ULL << 23)
#define UARTF_SHARE_IRQ_BIT (1ULL << 24)
#define UARTF_EXAR_EFR_BIT (1ULL << 25)
#define UARTF_BUG_THRE_BIT (1ULL << 26)
#define UARTF_FIXED_TYPE_BIT (1ULL << 27)
#define UARTF_BOOT_AUTOCONF_BIT (1ULL << 28)
#define UARTF_IOREMAP_BIT (1ULL << 31)
#define UARTF_FULL_PROBE_BIT (1ULL << 32)
#define UARTF_SKIP_TEST_BIT (1ULL << 6)

#define UART_QUIRK_SKIP_TXEN 0x01

/* The pulse-per-second line discipline wants carrier events. */
#define N_PPS_LDISC 18

/* Four-port boards want a pause after each access of their control port. */
static inline void serial8250_outb_p(u8 value, unsigned long port)
{
	outb(value, (u16)port);
	outb(0, 0x80);
}

static inline u8 serial8250_inb_p(unsigned long port)
{
	u8 value = inb((u16)port);

	outb(0, 0x80);
	return value;
}

#define SERIAL8250_SHARE_IRQS_DEFAULT 1
#define UART_NR 32
#define PLAT8250_DEV_LEGACY -1

static inline int serial_in(struct uart_8250_port *up, int offset)
{
	return up->port.serial_in(&up->port, offset);
}

static inline void serial_out(struct uart_8250_port *up, int offset, int value)
{
	up->port.serial_out(&up->port, offset, value);
}

/* Any reader of LSR keeps the error bits it saw for the receive path. */
static inline u16 serial_lsr_in(struct uart_8250_port *up)
{
	u16 lsr = up->lsr_saved_flags;

	lsr |= serial_in(up, UART_LSR);
	up->lsr_saved_flags = lsr & up->lsr_save_mask;
	return lsr;
}

static inline void serial_dl_write(struct uart_8250_port *up, u32 value)
{
	up->dl_write(up, value);
}

static inline u32 serial_dl_read(struct uart_8250_port *up)
{
	return up->dl_read(up);
}

static inline void serial8250_set_IER(struct uart_8250_port *up, unsigned char ier)
{
	serial_out(up, UART_IER, ier);
}

static inline int serial_index(struct uart_port *port)
{
	return port->minor - 64;
}

/* Shared between the engine's files. */
extern "C" {
extern unsigned int nr_uarts;
extern unsigned int share_irqs;
extern unsigned int skip_txen_test;
extern struct uart_driver serial8250_reg;
extern struct platform_device *serial8250_isa_devs;
extern void (*serial8250_isa_config)(int port, struct uart_port *up, u32 *capabilities);
extern struct uart_ops univ8250_port_ops;
extern const struct uart_ops *univ8250_port_base_ops;
extern struct uart_8250_port serial8250_ports[UART_NR];
extern struct console univ8250_console;

struct uart_8250_port *serial8250_setup_port(int index);
int serial8250_pnp_init(void);
void serial8250_pnp_exit(void);
void serial8250_exit(void);
void serial8250_register_ports(struct uart_driver *drv, struct device *dev);
void serial8250_isa_init_ports(void);
void serial8250_disable_ms(struct uart_port *port);
void serial8250_console_restore(struct uart_8250_port *up);
}

/* The engine's own steps, shared by its files. */
void __stop_tx(struct uart_8250_port *p);
void __start_tx(struct uart_port *port);
