/* The serial core: UART drivers describe themselves with a uart_driver and
 * each port with a uart_port plus its uart_ops; the core turns them into one
 * terminal driver with one line (uart_state) per port, puts every port on
 * the serial base bus, and offers console and early-console helpers. */
#pragma once

#include <korvu/console.h>
#include <korvu/mutex.h>
#include <korvu/spinlock.h>
#include <korvu/tty.h>
#include <korvu/tty_port.h>
#include <korvu/types.h>
#include <korvu/wait.h>
#include <uapi/korvu/serial.h>

struct attribute_group;
struct device;
struct ktermios;
struct module;
struct serial_port_device;
struct gpio_desc;
struct uart_port;

/* Port (chip) types the core itself names; the driver families own the rest. */
#define PORT_UNKNOWN 0
#define PORT_8250 1
#define PORT_16450 2
#define PORT_16550 3
#define PORT_16550A 4

/* Register access kinds (`iotype`). */
#define UARTIO_PORT 0
#define UARTIO_HUB6 1
#define UARTIO_MEM 2
#define UARTIO_MEM32 3
#define UARTIO_MEM32BE 6
#define UARTIO_MEM16 7
#define UARTIO_UNKNOWN 0xFF

/* Port flags (`flags`) the core uses; the other bits belong to the families. */
#define UARTF_SPD_HI 0x10ULL
#define UARTF_SPD_VHI 0x20ULL
#define UARTF_SPD_CUST 0x30ULL
#define UARTF_SKIP_TEST 0x40ULL
#define UARTF_AUTO_IRQ 0x80ULL
#define UARTF_SPD_SHI 0x1000ULL
#define UARTF_SPD_WARP 0x1010ULL
#define UARTF_SPD_MASK 0x1030ULL
#define UARTF_USR_MASK 0x3030ULL
#define UARTF_CHANGE_MASK 0x17FFFULL
#define UARTF_MAGIC_MULTIPLIER 0x10000ULL
#define UARTF_SOFT_FLOW 0x400000ULL
#define UARTF_SHARE_IRQ 0x1000000ULL
#define UARTF_FIXED_TYPE 0x8000000ULL
#define UARTF_BOOT_AUTOCONF 0x10000000ULL
#define UARTF_FIXED_PORT 0x20000000ULL
#define UARTF_DEAD 0x40000000ULL

/* Dynamic status bits (`status`), changed under the port lock. */
#define UARTST_CTS_ENABLE (1U << 0)
#define UARTST_DCD_ENABLE (1U << 1)
#define UARTST_AUTORTS (1U << 2)
#define UARTST_AUTOCTS (1U << 3)
#define UARTST_AUTOXOFF (1U << 4)
#define UARTST_SYNC_FIFO (1U << 5)

/* config_port flags. */
#define UART_CONFIG_TYPE (1 << 0)
#define UART_CONFIG_IRQ (1 << 1)

/* Characters the transmit-empty interrupt wants before waking writers. */
#define WAKEUP_CHARS 256

enum uart_pm_state {
	UART_PM_STATE_ON = 0,
	UART_PM_STATE_OFF = 3,
	UART_PM_STATE_UNDEFINED = 4,
};

struct uart_icount {
	u32 cts;
	u32 dsr;
	u32 rng;
	u32 dcd;
	u32 rx;
	u32 tx;
	u32 frame;
	u32 overrun;
	u32 parity;
	u32 brk;
	u32 buf_overrun;
};

struct uart_ops {
	unsigned int (*tx_empty)(struct uart_port *port);
	void (*set_mctrl)(struct uart_port *port, unsigned int mctrl);
	unsigned int (*get_mctrl)(struct uart_port *port);
	void (*stop_tx)(struct uart_port *port);
	void (*start_tx)(struct uart_port *port);
	void (*throttle)(struct uart_port *port);
	void (*unthrottle)(struct uart_port *port);
	void (*send_xchar)(struct uart_port *port, char ch);
	void (*stop_rx)(struct uart_port *port);
	void (*start_rx)(struct uart_port *port);
	void (*enable_ms)(struct uart_port *port);
	void (*break_ctl)(struct uart_port *port, int ctl);
	int (*startup)(struct uart_port *port);
	void (*shutdown)(struct uart_port *port);
	void (*flush_buffer)(struct uart_port *port);
	void (*set_termios)(struct uart_port *port, struct ktermios *termios, const struct ktermios *old);
	void (*set_ldisc)(struct uart_port *port, struct ktermios *termios);
	void (*pm)(struct uart_port *port, unsigned int state, unsigned int oldstate);
	const char *(*type)(struct uart_port *port);
	void (*release_port)(struct uart_port *port);
	int (*request_port)(struct uart_port *port);
	void (*config_port)(struct uart_port *port, int flags);
	int (*verify_port)(struct uart_port *port, struct serial_struct *ser);
	int (*ioctl)(struct uart_port *port, unsigned int cmd, unsigned long arg);
};

/* One per line, allocated zeroed by uart_register_driver. */
struct uart_state {
	struct tty_port port;        /* its mutex is the line mutex */
	enum uart_pm_state pm_state; /* last power state given to the driver */
	atomic_t refcount;           /* 1 while attached, raised by short users */
	wait_queue_head_t remove_wait; /* woken when refcount reaches 0 */
	struct uart_port *uart_port; /* the attached port, under the line mutex */
};

struct uart_driver {
	struct module *owner;
	const char *driver_name;
	const char *dev_name;
	int major;
	int minor;
	int nr;
	struct console *cons;
	struct uart_state *state;      /* nr lines, from uart_register_driver */
	struct tty_driver *tty_driver; /* from uart_register_driver */
};

struct uart_port {
	spinlock_t lock; /* the port lock: always with interrupts off */
	unsigned long iobase;
	unsigned char *membase;
	unsigned int (*serial_in)(struct uart_port *port, int offset);
	void (*serial_out)(struct uart_port *port, int offset, int value);
	void (*set_termios)(struct uart_port *port, struct ktermios *termios, const struct ktermios *old);
	void (*set_ldisc)(struct uart_port *port, struct ktermios *termios);
	unsigned int (*get_mctrl)(struct uart_port *port);
	void (*set_mctrl)(struct uart_port *port, unsigned int mctrl);
	unsigned int (*get_divisor)(struct uart_port *port, unsigned int baud, unsigned int *frac);
	void (*set_divisor)(struct uart_port *port, unsigned int baud, unsigned int quot, unsigned int quot_frac);
	int (*startup)(struct uart_port *port);
	void (*shutdown)(struct uart_port *port);
	void (*throttle)(struct uart_port *port);
	void (*unthrottle)(struct uart_port *port);
	int (*handle_irq)(struct uart_port *port);
	void (*pm)(struct uart_port *port, unsigned int state, unsigned int old);
	void (*handle_break)(struct uart_port *port);
	int (*rs485_config)(struct uart_port *port, struct ktermios *termios, struct serial_rs485 *rs485);
	int (*iso7816_config)(struct uart_port *port, struct serial_iso7816 *iso7816);
	unsigned int ctrl_id;
	unsigned int port_id;
	unsigned int irq;
	unsigned long irqflags;
	unsigned int uartclk;
	unsigned int fifosize;
	unsigned char x_char;
	unsigned char regshift;
	unsigned char iotype;
	unsigned char quirks;
	unsigned int read_status_mask;
	unsigned int ignore_status_mask;
	struct uart_state *state;
	struct uart_icount icount;
	struct console *cons;
	u64 flags;
	u32 status;
	bool hw_stopped;
	unsigned int mctrl;
	unsigned int frame_time; /* nanoseconds per character frame */
	unsigned int type;
	const struct uart_ops *ops;
	unsigned int custom_divisor;
	unsigned int line;
	unsigned int minor;
	phys_addr_t mapbase;
	resource_size_t mapsize;
	struct device *dev;
	struct serial_port_device *port_dev;
	unsigned long sysrq;
	u8 sysrq_ch;
	unsigned char has_sysrq;
	unsigned char sysrq_seq;
	unsigned char hub6;
	unsigned char suspended : 1;
	unsigned char console_reinit : 1;
	const char *name;
	struct attribute_group *attr_group;
	const struct attribute_group **tty_groups;
	struct serial_rs485 rs485;
	struct serial_rs485 rs485_supported;
	struct gpio_desc *rs485_term_gpio;
	struct gpio_desc *rs485_rx_during_tx_gpio;
	struct serial_iso7816 iso7816;
	void *private_data;
};

/* The early console device filled from the "earlycon" option. */
struct earlycon_device {
	struct console *con;
	struct uart_port port;
	char options[32];
	unsigned int baud;
};

struct earlycon_id {
	char name[15];
	char name_term;
	char compatible[128];
	int (*setup)(struct earlycon_device *, const char *options);
};

extern "C" {
/* Registration and removal. */
int uart_register_driver(struct uart_driver *drv);
void uart_unregister_driver(struct uart_driver *drv);
int uart_add_one_port(struct uart_driver *drv, struct uart_port *port);
void uart_remove_one_port(struct uart_driver *drv, struct uart_port *port);
int serial_ctrl_register_port(struct uart_driver *drv, struct uart_port *port);
void serial_ctrl_unregister_port(struct uart_driver *drv, struct uart_port *port);
int serial_core_register_port(struct uart_driver *drv, struct uart_port *port);
void serial_core_unregister_port(struct uart_driver *drv, struct uart_port *port);
bool uart_match_port(const struct uart_port *port1, const struct uart_port *port2);
int uart_read_port_properties(struct uart_port *port);
int uart_read_and_validate_port_properties(struct uart_port *port);
int uart_get_rs485_mode(struct uart_port *port);
int uart_suspend_port(struct uart_driver *drv, struct uart_port *uport);
int uart_resume_port(struct uart_driver *drv, struct uart_port *uport);

/* Services for drivers' interrupt handlers (port lock held). */
void uart_handle_dcd_change(struct uart_port *uport, bool active);
void uart_handle_cts_change(struct uart_port *uport, bool active);
void uart_insert_char(struct uart_port *port, unsigned int status, unsigned int overrun, u8 ch, u8 flag);
void uart_write_wakeup(struct uart_port *port);
void uart_xchar_out(struct uart_port *uport, int offset);
unsigned int uart_get_baud_rate(struct uart_port *port, struct ktermios *termios, const struct ktermios *old,
				unsigned int min, unsigned int max);
unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud);
void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud);

/* Console helpers. */
void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
			void (*putchar)(struct uart_port *, unsigned char));
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow);
int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity, int bits, int flow);
int uart_parse_earlycon(char *p, unsigned char *iotype, resource_size_t *addr, char **options);
struct uart_port *uart_get_console(struct uart_port *ports, int nr, struct console *c);
struct tty_driver *uart_console_device(struct console *co, int *index);
bool uart_try_toggle_sysrq(struct uart_port *port, u8 ch);

/* Early consoles. */
extern struct earlycon_device early_console_dev;
extern struct console early_con;
extern bool earlycon_acpi_spcr_enable;
int setup_earlycon(char *buf);
int param_setup_earlycon(char *buf);
int early_serial8250_setup(struct earlycon_device *device, const char *options);
int early_serial8250_rs2_setup(struct earlycon_device *device, const char *options);
int xenboot_earlycon_setup(struct earlycon_device *device, const char *opt);
int efi_earlycon_setup(struct earlycon_device *device, const char *opt);

/* The port lock; also takes a non-blocking console's device ownership. */
void uart_port_lock(struct uart_port *up);
void uart_port_unlock(struct uart_port *up);
void uart_port_lock_irq(struct uart_port *up);
void uart_port_unlock_irq(struct uart_port *up);
unsigned long uart_port_lock_irqsave(struct uart_port *up);
void uart_port_unlock_irqrestore(struct uart_port *up, unsigned long flags);
}

#ifdef __cplusplus
/* Guard<struct uart_port, ...>: the port lock with the console ownership,
 * Plain, Irq or IrqSave. */
#define __uart_port_lock_irqsave(up, flags) ((flags) = uart_port_lock_irqsave(up))
DEFINE_LOCK_OPS(uart_port_lock, uart_port_unlock, struct uart_port, Plain);
DEFINE_LOCK_OPS(uart_port_lock_irq, uart_port_unlock_irq, struct uart_port, Irq);
DEFINE_LOCK_OPS_SAVED(__uart_port_lock_irqsave, uart_port_unlock_irqrestore, struct uart_port, IrqSave);
#undef __uart_port_lock_irqsave
#endif

/* The port is its driver's console line. */
static inline bool uart_console(const struct uart_port *port)
{
	return port->cons && port->cons->index == (short)port->line;
}

/* The transmit queue of a port's line, or null without a line. */
static inline struct kfifo *uart_xmit_fifo(struct uart_port *port)
{
	return port->state ? &port->state->port.xmit_fifo : nullptr;
}

extern "C" {
/* Transmission stopped by the terminal or by CTS flow control. */
bool uart_tx_stopped(struct uart_port *port);
}

static inline bool uart_softcts_mode(const struct uart_port *uport)
{
	return (uport->status & (UARTST_CTS_ENABLE | UARTST_AUTOCTS)) == UARTST_CTS_ENABLE;
}
