/* Terminal ports: the persistent state of one terminal line of a driver.
 * A port outlives each open tty_struct, owns the line's flip buffers and
 * optional transmit page, counts opens, and runs the common open, carrier
 * wait, close, drain and hang-up steps for its driver. */
#pragma once

#include <korvu/bitops.h>
#include <korvu/kfifo.h>
#include <korvu/kref.h>
#include <korvu/mutex.h>
#include <korvu/spinlock.h>
#include <korvu/tty_buffer.h>
#include <korvu/types.h>
#include <korvu/wait.h>

struct attribute_group;
struct device;
struct file;
struct tty_driver;
struct tty_port;
struct tty_struct;

/* The driver's hardware steps; every slot may be empty. */
struct tty_port_operations {
	bool (*carrier_raised)(struct tty_port *port);
	void (*dtr_rts)(struct tty_port *port, bool active);
	void (*shutdown)(struct tty_port *port);
	int (*activate)(struct tty_port *port, struct tty_struct *tty);
	void (*destruct)(struct tty_port *port);
};

/* Who receives the port's input: the terminal's line discipline by
 * default, or a serial-device-bus client. */
struct tty_port_client_operations {
	size_t (*receive_buf)(struct tty_port *port, const u8 *chars, const u8 *flags, size_t count);
	void (*lookahead_buf)(struct tty_port *port, const u8 *chars, const u8 *flags, size_t count);
	void (*write_wakeup)(struct tty_port *port);
};

struct tty_port {
	struct tty_bufhead buf;   /* flip buffers */
	struct tty_struct *tty;   /* bound terminal, a reference held; under lock */
	struct tty_struct *itty;  /* terminal of the receive path, not counted */
	const struct tty_port_operations *ops;
	const struct tty_port_client_operations *client_ops;
	spinlock_t lock;          /* protects tty, count, blocked_open */
	int blocked_open;         /* openers waiting in tty_port_block_til_ready */
	int count;                /* open count */
	wait_queue_head_t open_wait;      /* openers waiting for carrier or a close */
	wait_queue_head_t delta_msr_wait; /* waiters for modem-status changes */
	unsigned long flags;      /* user-visible port flags (ASYNC_*) */
	unsigned long iflags;     /* TTY_PORT_* internal state bits */
	unsigned char console : 1; /* a system console: shutdown leaves the hardware alone */
	struct mutex mutex;       /* serialises activate and shutdown */
	struct mutex buf_mutex;   /* protects xmit_buf and xmit_fifo */
	u8 *xmit_buf;             /* one zeroed page of transmit data, or null */
	struct kfifo xmit_fifo;   /* 4096-byte FIFO over xmit_buf */
	unsigned int close_delay; /* jiffies before waking openers after a close */
	unsigned int closing_wait; /* longest drain on close, jiffies */
	int drain_delay;          /* extra wait after draining, scaled by speed */
	struct kref kref;
	void *client_data;        /* owner data of a serial-device-bus client */
};

/* Bits of `flags`: a hang-up while an opener blocks gives it -EAGAIN
 * instead of a restart. */
#define ASYNCB_HUP_NOTIFY 0
#define ASYNC_HUP_NOTIFY (1UL << ASYNCB_HUP_NOTIFY)

/* Bits of `iflags`. */
#define TTY_PORT_INITIALIZED 0 /* hardware activated */
#define TTY_PORT_SUSPENDED 1   /* suspended by system sleep */
#define TTY_PORT_ACTIVE 2      /* a user has it open */
#define TTY_PORT_KOPENED 5     /* held by an in-kernel opener */

/* `closing_wait` value that means: do not wait for output on close. */
#define ASYNC_CLOSING_WAIT_NONE 65535

static inline bool tty_port_iflag(const struct tty_port *port, int bit) { return test_bit(bit, &port->iflags); }
static inline void tty_port_set_iflag(struct tty_port *port, int bit, bool val)
{
	if (val)
		set_bit(bit, &port->iflags);
	else
		clear_bit(bit, &port->iflags);
}

static inline bool tty_port_initialized(const struct tty_port *port) { return tty_port_iflag(port, TTY_PORT_INITIALIZED); }
static inline void tty_port_set_initialized(struct tty_port *port, bool val) { tty_port_set_iflag(port, TTY_PORT_INITIALIZED, val); }
static inline bool tty_port_suspended(const struct tty_port *port) { return tty_port_iflag(port, TTY_PORT_SUSPENDED); }
static inline void tty_port_set_suspended(struct tty_port *port, bool val) { tty_port_set_iflag(port, TTY_PORT_SUSPENDED, val); }
static inline bool tty_port_active(const struct tty_port *port) { return tty_port_iflag(port, TTY_PORT_ACTIVE); }
static inline void tty_port_set_active(struct tty_port *port, bool val) { tty_port_set_iflag(port, TTY_PORT_ACTIVE, val); }
static inline bool tty_port_kopened(const struct tty_port *port) { return tty_port_iflag(port, TTY_PORT_KOPENED); }
static inline void tty_port_set_kopened(struct tty_port *port, bool val) { tty_port_set_iflag(port, TTY_PORT_KOPENED, val); }

extern "C" {
extern const struct tty_port_client_operations tty_port_default_client_ops;

void tty_port_init(struct tty_port *port);
void tty_port_link_device(struct tty_port *port, struct tty_driver *driver, unsigned int index);
struct device *tty_port_register_device(struct tty_port *port, struct tty_driver *driver, unsigned int index,
					struct device *device);
struct device *tty_port_register_device_attr(struct tty_port *port, struct tty_driver *driver, unsigned int index,
					     struct device *device, void *drvdata,
					     const struct attribute_group **attr_grp);
struct device *tty_port_register_device_serdev(struct tty_port *port, struct tty_driver *driver,
					       unsigned int index, struct device *host, struct device *parent);
struct device *tty_port_register_device_attr_serdev(struct tty_port *port, struct tty_driver *driver,
						    unsigned int index, struct device *host,
						    struct device *parent, void *drvdata,
						    const struct attribute_group **attr_grp);
void tty_port_unregister_device(struct tty_port *port, struct tty_driver *driver, unsigned int index);
int tty_port_install(struct tty_port *port, struct tty_driver *driver, struct tty_struct *tty);
int tty_port_alloc_xmit_buf(struct tty_port *port);
void tty_port_free_xmit_buf(struct tty_port *port);
void tty_port_destroy(struct tty_port *port);
void tty_port_put(struct tty_port *port);

struct tty_struct *tty_port_tty_get(struct tty_port *port);
void tty_port_tty_set(struct tty_port *port, struct tty_struct *tty);
void tty_port_tty_wakeup(struct tty_port *port);
void __tty_port_tty_hangup(struct tty_port *port, bool check_clocal, bool async);

bool tty_port_carrier_raised(struct tty_port *port);
void tty_port_raise_dtr_rts(struct tty_port *port);
void tty_port_lower_dtr_rts(struct tty_port *port);

int tty_port_open(struct tty_port *port, struct tty_struct *tty, struct file *filp);
int tty_port_block_til_ready(struct tty_port *port, struct tty_struct *tty, struct file *filp);
int tty_port_close_start(struct tty_port *port, struct tty_struct *tty, struct file *filp);
void tty_port_close_end(struct tty_port *port, struct tty_struct *tty);
void tty_port_close(struct tty_port *port, struct tty_struct *tty, struct file *filp);
void tty_port_hangup(struct tty_port *port);

size_t tty_port_default_receive_buf(struct tty_port *port, const u8 *chars, const u8 *flags, size_t count);
void tty_port_default_lookahead_buf(struct tty_port *port, const u8 *chars, const u8 *flags, size_t count);
void tty_port_default_wakeup(struct tty_port *port);
}

/* Hang up the bound terminal synchronously, whatever its CLOCAL. */
static inline void tty_port_tty_vhangup(struct tty_port *port) { __tty_port_tty_hangup(port, false, false); }
