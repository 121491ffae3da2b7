// The 8250/16550 UART engine: the port record the engine and its front ends
// share, the board description of platform ports, and the engine's exported
// operations.
#pragma once

#include <korvu/serial_core.h>
#include <korvu/timer.h>
#include <korvu/list.h>
#include <korvu/workqueue.h>
#include <korvu/hrtimer.h>

// Ties an 8250-style UART to the serial core by embedding a uart_port in a larger record and
// exporting the operations that work on it. The core calls in with a plain uart_port, and
// up_to_u8250p recovers the surrounding record with its register copies, capability and bug bits,
// and DMA and RS-485 state. Boards describe ports in plat_serial8250_port rows; front ends pass a
// uart_8250_port to registration, and later calls name the port by line number. The do_ functions,
// set_divisor's excepted, share the signatures of uart_port hooks, so a front end's hook can wrap
// the stock behaviour.
struct uart_8250_port;

/* Interrupt and timer hooks of a port (the array ports use the core's). */
struct uart_8250_ops {
	// The one hook of the three that can report failure; release_irq and setup_timer return
	// nothing.
	int (*setup_irq)(struct uart_8250_port *);
	void (*release_irq)(struct uart_8250_port *);
	void (*setup_timer)(struct uart_8250_port *);
};

// Channels and configurations are held as void pointers and raw bytes, so users of this header
// need no DMA engine types.
struct uart_8250_dma {
	int (*tx_dma)(struct uart_8250_port *p);
	int (*rx_dma)(struct uart_8250_port *p);
	void (*prepare_tx_dma)(struct uart_8250_port *p);
	void (*prepare_rx_dma)(struct uart_8250_port *p);
	bool (*fn)(void *chan, void *param);
	void *rx_param;
	void *tx_param;
	// Raw storage: a configuration record placed here must fit in 64 bytes. With 8-byte pointers,
	// the seven before it put rxconf at offset 56 and txconf at 120, both 8-byte aligned; a small
	// field inserted above would break that.
	u8 rxconf[64];
	u8 txconf[64];
	void *rxchan;
	void *txchan;
	phys_addr_t rx_dma_addr;
	phys_addr_t tx_dma_addr;
	u64 rx_addr;
	u64 tx_addr;
	int rx_cookie;
	int tx_cookie;
	void *rx_buf;
	size_t rx_size;
	size_t tx_size;
	unsigned char tx_running;
	unsigned char tx_err;
	unsigned char rx_running;
};

struct uart_8250_em485 {
	struct hrtimer start_tx_timer;
	struct hrtimer stop_tx_timer;
	// A pointer to a timer, not a copy, so the record must stay at one address while this is set.
	struct hrtimer *active_timer;
	// The port holds this record by pointer, so container_of from a timer reaches only this
	// record; the back pointer leads on to the port.
	struct uart_8250_port *port;
	unsigned int tx_stopped : 1;
};

struct uart_8250_port {
	struct uart_port port;
	struct timer_list timer;
	struct list_head list;
	// UCAP_ bits. They need the 32-bit width: UCAP_NO_TEMT_IRQ is BIT(18), 0x40000, which a u16
	// like bugs would drop.
	u32 capabilities;
	u16 bugs;
	unsigned int tx_loadsz;
	unsigned char acr;
	// The chip's FIFO control register is write-only, since reads at its address return the
	// interrupt identification, so this copy is the way to know what was last set.
	unsigned char fcr;
	unsigned char ier;
	unsigned char lcr;
	unsigned char mcr;
	unsigned char cur_iotype;
	unsigned int rpm_tx_active;
	unsigned char canary;
	unsigned char probe;
	void *gpios;
	// Reading the line status register clears its overrun, parity, framing and break bits. Code
	// that polls it for another reason must keep those bits here, or the receive path never sees
	// the errors.
	u16 lsr_saved_flags;
	u16 lsr_save_mask;
	// The same precaution for the modem status register, whose change bits are cleared by a read.
	unsigned char msr_saved_flags;
	struct uart_8250_dma *dma;
	const struct uart_8250_ops *ops;
	u32 (*dl_read)(struct uart_8250_port *up);
	void (*dl_write)(struct uart_8250_port *up, u32 value);
	struct uart_8250_em485 *em485;
	void (*rs485_start_tx)(struct uart_8250_port *);
	void (*rs485_stop_tx)(struct uart_8250_port *);
	// Embedded in the port, so it must be cancelled before the port's memory goes away.
	struct delayed_work overrun_backoff;
	// In milliseconds, whereas delayed work is queued in jiffies, so convert before use.
	u32 overrun_backoff_time_ms;
};

// Subtracts the offset of the port member, with no check. The argument must be the port inside a
// uart_8250_port; the bare uart_port in an earlycon_device, for example, would give a pointer to
// unrelated memory.
static inline struct uart_8250_port *up_to_u8250p(struct uart_port *up)
{
	return container_of(up, struct uart_8250_port, port);
}

/* One row of the port-type table. */
struct serial8250_config {
	const char *name;
	unsigned short fifo_size;
	unsigned short tx_loadsz;
	unsigned char fcr;
	unsigned char rxtrig_bytes[4];
	unsigned int flags;
};

/* Ports a board describes; an array ends with a row whose flags are 0. */
struct plat_serial8250_port {
	unsigned long iobase;
	void __iomem *membase;
	resource_size_t mapbase;
	resource_size_t mapsize;
	unsigned int uartclk;
	unsigned int irq;
	unsigned long irqflags;
	void *private_data;
	unsigned char regshift;
	unsigned char iotype;
	unsigned char hub6;
	unsigned char has_sysrq;
	unsigned int type;
	// Doubles as the end marker, so a real row needs at least one bit set; one left at 0 hides
	// itself and the rows after it.
	u64 flags;
	u16 bugs;
	unsigned int (*serial_in)(struct uart_port *, int);
	void (*serial_out)(struct uart_port *, int, int);
	u32 (*dl_read)(struct uart_8250_port *up);
	void (*dl_write)(struct uart_8250_port *up, u32 value);
	void (*set_termios)(struct uart_port *, struct ktermios *new_termios,
			    const struct ktermios *old);
	void (*set_ldisc)(struct uart_port *, struct ktermios *);
	unsigned int (*get_mctrl)(struct uart_port *);
	int (*handle_irq)(struct uart_port *);
	void (*pm)(struct uart_port *, unsigned int state, unsigned old);
	void (*handle_break)(struct uart_port *);
};

/* Capability bits. */
#define UCAP_NATSEMI_BANKS BIT(3)
#define UCAP_FIFO BIT(8)
#define UCAP_EFR BIT(9)
#define UCAP_SLEEP BIT(10)
#define UCAP_AUTO_FLOW BIT(11)
#define UCAP_UNIT_ENABLE BIT(12)
#define UCAP_RX_TIMEOUT_IRQ BIT(13)
#define UCAP_TX_WAIT_EMPTY BIT(14)
#define UCAP_RUNTIME_PM BIT(15)
#define UCAP_THRE_NOT_FULL BIT(17)
#define UCAP_NO_TEMT_IRQ BIT(18)

/* Bug bits. */
#define UBUG_DIVISOR_LOW_ZERO BIT(0)
#define UBUG_TXEN BIT(1)
#define UBUG_NO_MSR BIT(2)
#define UBUG_THRE BIT(3)
#define UBUG_TX_RACE BIT(5)

/* Port types the engine knows by number. */
#define PORT_CIRRUS 5
#define PORT_16650 6
#define PORT_16650V2 7
#define PORT_16750 8
#define PORT_STARTECH 9
#define PORT_16C950 10
#define PORT_16654 11
#define PORT_16850 12
#define PORT_NS16550A 14
#define PORT_XSCALE 15
#define PORT_TEGRA 20
#define PORT_8250_CIR 23
#define PORT_ALTR_16550_F32 26
#define PORT_ALTR_16550_F128 28
#define PORT_16550A_FSL64 30
#define PORT_U6_16550A 19
#define PORT_DA830 95
// The highest table index, not a chip type. A new type number above 121 needs this raised, as it
// sizes uart_config.
#define PORT_8250_MAX 121

extern "C" {

extern const struct uart_ops serial8250_pops;
// PORT_8250_MAX + 1 gives 122 rows, so type numbers 0 to 121 are valid indexes.
extern const struct serial8250_config uart_config[PORT_8250_MAX + 1];

void serial8250_init_port(struct uart_8250_port *up);
void serial8250_set_defaults(struct uart_8250_port *up);
void set_io_from_upio(struct uart_port *p);
const char *serial8250_type(struct uart_port *port);
void serial_port_out_sync(struct uart_port *p, int offset, int value);
unsigned int serial_icr_read(struct uart_8250_port *up, int offset);
void serial_icr_write(struct uart_8250_port *up, int offset, int value);
u32 default_serial_dl_read(struct uart_8250_port *up);
void default_serial_dl_write(struct uart_8250_port *up, u32 value);

int serial8250_tx_dma(struct uart_8250_port *p);
int serial8250_rx_dma(struct uart_8250_port *p);

/* Autoconfiguration and the register window. */
void serial8250_config_port(struct uart_port *port, int flags);
int serial8250_request_port(struct uart_port *port);
void serial8250_release_port(struct uart_port *port);
int serial8250_verify_port(struct uart_port *port, struct serial_struct *ser);
int size_fifo(struct uart_8250_port *up);
unsigned int autoconfig_read_divisor_id(struct uart_8250_port *p);

/* Interrupt, receive and transmit. */
int serial8250_handle_irq(struct uart_port *port, unsigned int iir);
int serial8250_default_handle_irq(struct uart_port *port);
int serial8250_tx_threshold_handle_irq(struct uart_port *port);
// Takes and returns a line status, so the caller can carry on with the result instead of its older
// value.
u16 serial8250_rx_chars(struct uart_8250_port *up, u16 lsr);
void serial8250_read_char(struct uart_8250_port *up, u16 lsr);
unsigned int serial8250_modem_status(struct uart_8250_port *up);
void serial8250_tx_chars(struct uart_8250_port *up);
void serial8250_start_tx(struct uart_port *port);
void serial8250_stop_tx(struct uart_port *port);
void serial8250_stop_rx(struct uart_port *port);
void serial8250_enable_ms(struct uart_port *port);
void serial8250_throttle(struct uart_port *port);
void serial8250_unthrottle(struct uart_port *port);
void serial8250_break_ctl(struct uart_port *port, int break_state);
unsigned int serial8250_tx_empty(struct uart_port *port);
void serial8250_clear_IER(struct uart_8250_port *up);
void serial8250_flush_buffer(struct uart_port *port);

/* Start-up, shutdown, line settings and modem control. */
int serial8250_startup(struct uart_port *port);
void serial8250_shutdown(struct uart_port *port);
void serial8250_set_termios(struct uart_port *port, struct ktermios *termios,
			    const struct ktermios *old);
void serial8250_set_ldisc(struct uart_port *port, struct ktermios *termios);
unsigned int serial8250_get_mctrl(struct uart_port *port);
void serial8250_set_mctrl(struct uart_port *port, unsigned int mctrl);
int serial8250_do_startup(struct uart_port *port);
void serial8250_do_shutdown(struct uart_port *port);
void serial8250_do_set_termios(struct uart_port *port, struct ktermios *termios,
			       const struct ktermios *old);
void serial8250_do_set_ldisc(struct uart_port *port, struct ktermios *termios);
unsigned int serial8250_do_get_mctrl(struct uart_port *port);
void serial8250_do_set_mctrl(struct uart_port *port, unsigned int mctrl);
// Lacks the quot_frac argument of uart_port's set_divisor hook, so it cannot be assigned there
// directly, and a fraction from serial8250_get_divisor has no way in.
void serial8250_do_set_divisor(struct uart_port *port, unsigned int baud, unsigned int quot);
void serial8250_clear_fifos(struct uart_8250_port *p);
void serial8250_clear_and_reinit_fifos(struct uart_8250_port *p);
void serial8250_update_uartclk(struct uart_port *port, unsigned int uartclk);
// Builds the line control byte from the termios flags; 8 data bits, no parity and one stop bit is
// 0x03.
unsigned char serial8250_compute_lcr(struct uart_8250_port *up, tcflag_t c_cflag);
unsigned int serial8250_get_baud_rate(struct uart_port *port, struct ktermios *termios,
				      const struct ktermios *old);
// At the usual 16 clocks per bit, a 1843200 Hz clock and 9600 baud give 1843200 / (16 * 9600) =
// 12. Any fractional part goes out through frac.
unsigned int serial8250_get_divisor(struct uart_port *port, unsigned int baud,
				    unsigned int *frac);

/* Power and RS-485 hooks the engine calls. */
void serial8250_rpm_get(struct uart_8250_port *p);
void serial8250_rpm_put(struct uart_8250_port *p);
void serial8250_rpm_get_tx(struct uart_8250_port *p);
void serial8250_rpm_put_tx(struct uart_8250_port *p);
void serial8250_pm(struct uart_port *port, unsigned int state, unsigned int oldstate);
void serial8250_do_pm(struct uart_port *port, unsigned int state, unsigned int oldstate);

/* The core: port array, registration and the console. */
int serial8250_register_8250_port(const struct uart_8250_port *up);
void serial8250_unregister_port(int line);
struct uart_8250_port *serial8250_get_port(int line);
void serial8250_suspend_port(int line);
void serial8250_resume_port(int line);
int early_serial_setup(struct uart_port *port);
void serial8250_set_isa_configurator(void (*v)(int port, struct uart_port *up, u32 *capabilities));

int serial8250_console_setup(struct uart_port *port, char *options, bool probe);
void serial8250_console_write(struct uart_8250_port *up, const char *s, unsigned int count);
void serial8250_console_putchar(struct uart_port *port, unsigned char ch);
int serial8250_console_exit(struct uart_port *port);
// Returns a bool where wait_for_xmitr returns nothing, so use this one when the caller must know
// how the wait ended.
bool wait_for_lsr(struct uart_8250_port *up, int bits);
void wait_for_xmitr(struct uart_8250_port *up, int bits);

} // extern "C"
