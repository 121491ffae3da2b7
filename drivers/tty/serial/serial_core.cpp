/* The serial core: registration of UART drivers and ports, and the
 * terminal operations of every serial line.
 *
 * Data model: a uart_driver owns `nr` uart_state records, one per line, and
 * one tty_driver. A line is empty, attached (uart_port linked, refcount >= 1)
 * or being removed (UARTF_DEAD, waiting for refcount 0).
 *
 * Locking, outermost first:
 *   port_mutex        - registration and removal of all ports, and the
 *                       serial base bus devices created for them;
 *   line mutex        - state->port.mutex: the line's uart_port, pm_state,
 *                       configuration, open/close against removal;
 *   port lock         - uport->lock, interrupts off: mctrl, status,
 *                       hw_stopped, x_char, icount, cons, the transmit
 *                       queue and the driver's hardware operations.
 * Short operations that may run in atomic context hold a reference
 * (refcount) instead of the line mutex; removal waits for them. */
#include <korvu/capability.h>
#include <korvu/console.h>
#include <korvu/dev_printk.h>
#include <korvu/device.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/interrupt.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/serial_core.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/termios.h>
#include <korvu/timer.h>
#include <korvu/tty_driver.h>
#include <korvu/tty_flip.h>
#include <korvu/tty_ldisc.h>
#include <arch/special_insns.h>

#include "serial_base.h"

// Connects the terminal layer to UART drivers. Registering a driver allocates its lines and its
// terminal driver; adding a port then creates its bus devices, links it to a line, configures it
// and publishes the terminal device. Opening a line powers it up, allocates the transmit queue and
// starts the hardware; writes fill that queue under the port lock and call the driver's
// start_tx(). Hangup, close and removal undo this, and removal waits until the references held by
// short operations are gone.
static DEFINE_MUTEX(port_mutex);

static void uart_change_pm(struct uart_state *state, enum uart_pm_state pm_state);
static void uart_port_shutdown(struct tty_port *port);

/* ---- the port lock ---- */

/* A non-blocking console prints without the port lock, so whoever takes
 * the lock must also own the console's hardware. */
static bool uart_needs_nbcon(struct uart_port *up)
{
	// The extra ownership is needed only for a console that is on the console list, carries
	// CON_NBCON and has an atomic write. For other ports the spinlock alone is enough.
	struct console *con = up->cons;

	return uart_console(up) && (console_srcu_read_flags(con) & CON_NBCON) && con->write_atomic &&
	       !hlist_unhashed(&con->node);
}

// Called with the spinlock already held. It spins until the printing context gives the console up,
// so that wait adds to the time the port lock is held.
static void uart_nbcon_acquire(struct uart_port *up)
{
	if (!uart_needs_nbcon(up))
		return;
	while (!nbcon_device_try_acquire(up->cons))
		cpu_relax();
}

static void uart_nbcon_release(struct uart_port *up)
{
	if (uart_needs_nbcon(up))
		nbcon_device_release(up->cons);
}

// The spinlock is taken first and the console second, and unlocking goes the other way round. The
// variants below keep this order and differ only in how they treat interrupts.
void uart_port_lock(struct uart_port *up)
{
	spin_lock(&up->lock);
	uart_nbcon_acquire(up);
}

void uart_port_unlock(struct uart_port *up)
{
	uart_nbcon_release(up);
	spin_unlock(&up->lock);
}

void uart_port_lock_irq(struct uart_port *up)
{
	spin_lock_irq(&up->lock);
	uart_nbcon_acquire(up);
}

void uart_port_unlock_irq(struct uart_port *up)
{
	uart_nbcon_release(up);
	spin_unlock_irq(&up->lock);
}

unsigned long uart_port_lock_irqsave(struct uart_port *up)
{
	unsigned long flags;

	spin_lock_irqsave(&up->lock, flags);
	uart_nbcon_acquire(up);
	return flags;
}

void uart_port_unlock_irqrestore(struct uart_port *up, unsigned long flags)
{
	uart_nbcon_release(up);
	spin_unlock_irqrestore(&up->lock, flags);
}

/* ---- references ---- */

/* The attached port with a reference, or null when none is attached. */
static struct uart_port *uart_port_ref(struct uart_state *state)
{
	// The count is raised only from a non-zero value. A failed exchange reloads old, so if the
	// count drops to 0 in the meantime the loop ends with null, and a line whose removal has
	// finished waiting cannot gain a new user.
	int old = atomic_read(&state->refcount);

	do {
		if (!old)
			return nullptr;
	} while (!atomic_try_cmpxchg(&state->refcount, &old, old + 1));
	// The port stays linked until the matching uart_port_deref(), because
	// serial_core_remove_one_port() waits for a count of 0 before it clears this pointer.
	return READ_ONCE(state->uart_port);
}

static void uart_port_deref(struct uart_port *uport)
{
	// The attached line holds one reference of its own, which serial_core_remove_one_port() drops.
	// The count therefore gets to 0 here only once a removal is under way, and its waiter is
	// woken.
	if (atomic_sub_return(1, &uport->state->refcount) == 0)
		wake_up_all(&uport->state->remove_wait);
}

/* A reference to the attached port, if any, for one scope. */
class UartRef {
public:
	explicit UartRef(struct uart_state *state) : port_(uart_port_ref(state)) {}
	~UartRef()
	{
		if (port_)
			uart_port_deref(port_);
	}
	// A copy would drop the same reference a second time in its destructor, so copying is ruled
	// out.
	UartRef(const UartRef &) = delete;
	UartRef &operator=(const UartRef &) = delete;
	struct uart_port *port() const { return port_; }

private:
	struct uart_port *port_;
};

/* Reference and lock: the guard of the short operations. The lock goes
 * before the reference. */
class UartRefLock {
public:
	// When no port is attached, the second argument is false and nothing is locked. Code in the
	// scope therefore has to test port() before it uses the port or relies on the lock.
	explicit UartRefLock(struct uart_state *state) : ref_(state), lock_(ref_.port(), ref_.port() != nullptr) {}
	struct uart_port *port() const { return ref_.port(); }

private:
	// The order of these two members matters. Members are built in the order of declaration and
	// destroyed in reverse, so ref_ is ready when lock_ asks it for the port, and the lock is
	// released while the reference still holds the port in place.
	UartRef ref_;
	Guard<struct uart_port, IrqSave> lock_;
};

/* Caller holds the line mutex. */
static struct uart_port *uart_port_check(struct uart_state *state)
{
	return state->uart_port;
}

static bool uart_console_registered(struct uart_port *port)
{
	bool ret = false;

	if (!uart_console(port))
		return false;
	console_list_lock();
	ret = !hlist_unhashed(&port->cons->node);
	console_list_unlock();
	return ret;
}

/* The same test where the console-list lock cannot be taken. */
static bool uart_console_registered_locked(struct uart_port *port)
{
	return uart_console(port) && !hlist_unhashed(&port->cons->node);
}

/* ---- transmission ---- */

bool uart_tx_stopped(struct uart_port *port)
{
	// Transmission can be held back by the terminal's own flow control or by a dropped CTS line.
	// Before a port is linked to a line there is no tty to ask, and hw_stopped alone decides.
	struct tty_struct *tty = port->state ? port->state->port.tty : nullptr;

	return (tty && READ_ONCE(tty->flow.stopped)) || port->hw_stopped;
}

/* Port lock held. Runtime power management of the ports is not offered,
 * so a port's base-bus device is always active and the hardware can be
 * started at once. */
static void __uart_start(struct uart_state *state)
{
	struct uart_port *port = state->uart_port;

	// UARTF_DEAD marks a port that is still being set up or is being removed, and its transmitter
	// must not be started. A stopped port is skipped too, and is started again by whatever ends
	// the stop.
	if (!port || (port->flags & UARTF_DEAD) || uart_tx_stopped(port))
		return;
	port->ops->start_tx(port);
}

static void uart_start(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port = uart_port_ref(state);
	unsigned long flags;

	if (!port) {
		/* Nothing is attached: __uart_start finds no port and stops. */
		return;
	}
	flags = uart_port_lock_irqsave(port);
	__uart_start(state);
	uart_port_unlock_irqrestore(port, flags);
	uart_port_deref(port);
}

// Bits in set are applied after those in clear, so a bit given in both ends up on. The driver is
// called only if the value changed: raising RTS twice reaches the hardware once. With RS-485
// enabled the new value is remembered in mctrl, but the hardware is left alone.
static void uart_update_mctrl(struct uart_port *port, unsigned int set, unsigned int clear)
{
	unsigned long flags = uart_port_lock_irqsave(port);
	unsigned int old = port->mctrl;

	port->mctrl = (old & ~clear) | set;
	if (old != port->mctrl && !(port->rs485.flags & RS485F_ENABLED))
		port->ops->set_mctrl(port, port->mctrl);
	uart_port_unlock_irqrestore(port, flags);
}

#define uart_set_mctrl(port, set) uart_update_mctrl(port, set, 0)
#define uart_clear_mctrl(port, clear) uart_update_mctrl(port, 0, clear)

static void uart_port_dtr_rts(struct uart_port *uport, bool active)
{
	if (active)
		uart_set_mctrl(uport, TIOCM_DTR | TIOCM_RTS);
	else
		uart_clear_mctrl(uport, TIOCM_DTR | TIOCM_RTS);
}

/* Applies the terminal's settings to the hardware and the software flow
 * control state. Caller holds the line mutex. */
static void uart_change_line_settings(struct tty_struct *tty, struct uart_state *state,
				      const struct ktermios *old_termios)
{
	struct uart_port *uport = uart_port_check(state);
	struct ktermios *termios;
	bool old_hw_stopped;
	unsigned long flags;

	if (!tty || uport->type == PORT_UNKNOWN)
		return;

	// The driver sees the new settings before the status bits are worked out, because it may
	// adjust termios. Reading c_cflag earlier could enable flow control that the driver has just
	// refused.
	termios = &tty->termios;
	uport->ops->set_termios(uport, termios, old_termios);

	flags = uart_port_lock_irqsave(uport);
	if (termios->c_cflag & CRTSCTS)
		uport->status |= UARTST_CTS_ENABLE;
	else
		uport->status &= ~UARTST_CTS_ENABLE;
	if (termios->c_cflag & CLOCAL)
		uport->status &= ~UARTST_DCD_ENABLE;
	else
		uport->status |= UARTST_DCD_ENABLE;

	// Compares the stop state before and after the change, so the transmitter is touched only on a
	// transition. Turning on CRTSCTS while CTS is low goes from false to true and stops it;
	// turning CRTSCTS off again goes from true to false and restarts it.
	old_hw_stopped = uport->hw_stopped;
	uport->hw_stopped = uart_softcts_mode(uport) && !(uport->ops->get_mctrl(uport) & TIOCM_CTS);
	if (uport->hw_stopped != old_hw_stopped) {
		if (!old_hw_stopped)
			uport->ops->stop_tx(uport);
		else
			__uart_start(state);
	}
	uart_port_unlock_irqrestore(uport, flags);
}

static int uart_alloc_xmit_buf(struct tty_port *port)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	// The page is allocated before the port lock is taken, because GFP_KERNEL may sleep.
	unsigned long page = get_zeroed_page(GFP_KERNEL);

	if (!page)
		return -ENOMEM;
	{
		UartRefLock guard(state);

		// A buffer can already be here when an earlier start-up failed after the allocation, since
		// uart_port_startup() does not free it. The old buffer is kept, and the new page is handed
		// back below.
		if (!state->port.xmit_buf) {
			state->port.xmit_buf = (u8 *)page;
			kfifo_init(&state->port.xmit_fifo, state->port.xmit_buf, PAGE_SIZE);
			page = 0;
		}
	}
	/* Pages are never freed under the port lock. */
	if (page)
		free_page(page);
	return 0;
}

static void uart_free_xmit_buf(struct tty_port *port)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	u8 *xmit_buf;

	{
		UartRefLock guard(state);

		// The pointer is detached under the port lock, so uart_write() and the other queue users
		// either finish before this or find xmit_buf null. They test xmit_buf and not the fifo to
		// learn that the queue is gone.
		xmit_buf = port->xmit_buf;
		port->xmit_buf = nullptr;
		port->xmit_fifo = {};
		port->xmit_fifo.kfifo.esize = 1;
	}
	if (xmit_buf)
		free_page((unsigned long)xmit_buf);
}

/* Hardware start-up of a line; 1 means "open, but the port is not
 * usable". Caller holds the line mutex. */
static int uart_port_startup(struct tty_struct *tty, struct uart_state *state, bool init_hw)
{
	struct uart_port *uport = uart_port_check(state);
	int retval;

	// With no hardware type there is nothing to start. The 1 travels up through uart_startup() and
	// uart_port_activate() to uart_open(), which turns it into success.
	if (uport->type == PORT_UNKNOWN)
		return 1;

	// Power comes first, then the queue, then the driver's startup(), so that the hardware is
	// awake and the queue exists by the time the port can interrupt.
	uart_change_pm(state, UART_PM_STATE_ON);

	retval = uart_alloc_xmit_buf(&state->port);
	if (retval)
		return retval;

	retval = uport->ops->startup(uport);
	if (retval == 0) {
		// Takes over the settings saved by uart_set_options() or uart_shutdown(), so opening the
		// terminal does not change the speed of a running console. The saved values are then
		// zeroed; a cflag of 0 means nothing is saved, and they are used once.
		if (uart_console(uport) && uport->cons->cflag) {
			tty->termios.c_cflag = uport->cons->cflag;
			tty->termios.c_ispeed = uport->cons->ispeed;
			tty->termios.c_ospeed = uport->cons->ospeed;
			uport->cons->cflag = 0;
			uport->cons->ispeed = 0;
			uport->cons->ospeed = 0;
		}
		uart_change_line_settings(tty, state, nullptr);
		// uart_port_activate() passes false for init_hw, so on that path DTR and RTS are left to
		// the dtr_rts operation in uart_port_ops. A speed of B0 asks for the lines to stay down
		// and is skipped here as well.
		if (init_hw && (tty->termios.c_cflag & CBAUD))
			uart_port_dtr_rts(uport, true);
	}

	/* An administrator may still reach a failed port through the
	 * settings ioctl. */
	if (retval && capable(CAP_SYS_ADMIN))
		return 1;
	return retval;
}

// Returns 0 for a working line, 1 for one that is open without usable hardware, and a negative
// error otherwise. The hardware start is skipped if the line is already initialised. On any
// non-zero start-up result TTYF_IO_ERROR is set, which makes the modem-line and ioctl operations
// refuse the terminal.
static int uart_startup(struct tty_struct *tty, struct uart_state *state, bool init_hw)
{
	struct tty_port *port = &state->port;
	struct uart_port *uport;
	int retval;

	if (!tty_port_initialized(port)) {
		retval = uart_port_startup(tty, state, init_hw);
		if (retval) {
			set_bit(TTYF_IO_ERROR, &tty->flags);
			return retval;
		}
	}

	uport = uart_port_check(state);
	if (!uport)
		return -EIO;
	serial_base_port_startup(uport);
	return 0;
}

/* Takes a line down: the hardware, the transmit queue, the console's
 * saved speed. Caller holds the line mutex. */
static void uart_shutdown(struct tty_struct *tty, struct uart_state *state)
{
	struct uart_port *uport = uart_port_check(state);
	struct tty_port *port = &state->port;

	if (tty)
		set_bit(TTYF_IO_ERROR, &tty->flags);
	// This takes the port lock itself, so it is called before and outside any locked section.
	if (uport)
		serial_base_port_shutdown(uport);

	if (tty_port_initialized(port)) {
		// Cleared before the teardown, so a repeated call skips the hardware part and does not
		// shut the driver down twice.
		tty_port_set_initialized(port, false);
		if (uport) {
			// Keeps the console's speed across the closed period; uart_port_startup() reads it
			// back at the next open. Without a tty there are no settings to save.
			if (uart_console(uport) && tty) {
				uport->cons->cflag = (int)tty->termios.c_cflag;
				uport->cons->ispeed = tty->termios.c_ispeed;
				uport->cons->ospeed = tty->termios.c_ospeed;
			}
			// DTR and RTS are dropped if the terminal asked for that with HUPCL, or if there is no
			// terminal left to ask.
			if (!tty || (tty->termios.c_cflag & HUPCL))
				uart_port_dtr_rts(uport, false);
		}
		uart_port_shutdown(port);
	}

	tty_port_set_suspended(port, false);
	// The queue is freed only after uart_port_shutdown() has stopped the driver and waited for its
	// interrupt handler, which could otherwise still be reading from it.
	uart_free_xmit_buf(port);
}

/* ---- terminal operations ---- */

static int uart_install(struct tty_driver *driver, struct tty_struct *tty)
{
	// Finds the line by the terminal's index and stores it in driver_data, where the other
	// terminal operations pick it up. uart_register_driver() put the uart_driver into
	// driver_state.
	struct uart_driver *drv = (struct uart_driver *)driver->driver_state;
	struct uart_state *state = drv->state + tty->index;

	tty->driver_data = state;
	return tty_standard_install(driver, tty);
}

static int uart_open(struct tty_struct *tty, struct file *filp)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	int retval = tty_port_open(&state->port, tty, filp);

	// A positive result means the line is open without usable hardware. The open itself succeeds,
	// so that the port can still be configured.
	return retval > 0 ? 0 : retval;
}

// Refuses a line with no port, or with one marked UARTF_DEAD, with -ENXIO. After a result of 1 the
// line is marked active here, although its hardware did not start, because uart_hangup() cleans up
// only active lines.
static int uart_port_activate(struct tty_port *port, struct tty_struct *tty)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	struct uart_port *uport = uart_port_check(state);
	int ret;

	if (!uport || (uport->flags & UARTF_DEAD))
		return -ENXIO;
	ret = uart_startup(tty, state, false);
	if (ret > 0)
		tty_port_set_active(port, true);
	return ret;
}

static void uart_close(struct tty_struct *tty, struct file *filp)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;

	// Without driver_data the line is looked up by index, and only its open count is taken back,
	// under the tty_port's own spinlock. No hardware is touched.
	if (!state) {
		struct uart_driver *drv = (struct uart_driver *)tty->driver->driver_state;
		struct tty_port *port = &drv->state[tty->index].port;
		unsigned long flags;

		spin_lock_irqsave(&port->lock, flags);
		--port->count;
		spin_unlock_irqrestore(&port->lock, flags);
		return;
	}
	pr_debug("uart_close(%d) called\n", tty->index);
	tty_port_close(&state->port, tty, filp);
}

// Shuts the line down when the tty_port layer asks for it. Reception is stopped under the port
// lock first, then the driver is shut down, then the queue is freed, and power goes last because
// the earlier steps still need the hardware.
static void uart_tty_port_shutdown(struct tty_port *port)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	struct uart_port *uport = uart_port_check(state);
	unsigned long flags;

	if (!uport) {
		WARN(1, "detached port still initialized!\n");
		return;
	}

	flags = uart_port_lock_irqsave(uport);
	uport->ops->stop_rx(uport);
	uart_port_unlock_irqrestore(uport, flags);

	serial_base_port_shutdown(uport);
	uart_port_shutdown(port);

	tty_port_set_suspended(port, false);
	uart_free_xmit_buf(port);
	uart_change_pm(state, UART_PM_STATE_OFF);
}

/* The driver's shutdown, with modem-status waiters sent away first and
 * the interrupt handler finished afterwards. */
static void uart_port_shutdown(struct tty_port *port)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	struct uart_port *uport = uart_port_check(state);

	// Sleepers waiting for a modem-status change are woken first, since no further change will be
	// reported once the driver is down.
	wake_up_interruptible(&port->delta_msr_wait);
	if (uport) {
		uport->ops->shutdown(uport);
		// Waits for a handler that is still running on another processor. After this the callers
		// can free the transmit buffer without an interrupt reading it.
		synchronize_irq(uport->irq);
	}
}

static ssize_t uart_write(struct tty_struct *tty, const u8 *buf, size_t count)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	size_t done = 0;

	if (!state) {
		WARN(1, "uart_write: no line state\n");
		return -EL3HLT;
	}

	// The whole copy and the start of transmission run under one hold of the port lock, so an
	// interrupt sees the queue either before or after the write.
	UartRefLock guard(state);
	struct uart_port *port = guard.port();

	// A detached port or a line that has been shut down accepts nothing. The caller sees a write
	// of 0 bytes and not an error.
	if (!port || !state->port.xmit_buf)
		return 0;

	struct kfifo *fifo = &state->port.xmit_fifo;
	unsigned int size = kfifo_size(fifo);
	u8 *data = (u8 *)fifo->kfifo.data;

	// The in counter runs freely and is masked only to pick a slot: with a 4096-byte queue and a
	// mask of 4095, an in of 4097 selects slot 1. When the queue fills up the loop ends early, and
	// the shorter count tells the caller how much was taken.
	while (done < count && kfifo_len(fifo) < size) {
		data[fifo->kfifo.in & fifo->kfifo.mask] = buf[done++];
		fifo->kfifo.in++;
	}
	__uart_start(state);
	return (ssize_t)done;
}

// Queues one character without starting the transmitter, and returns 0 if it did not fit. The
// caller follows a run of characters with uart_flush_chars(), which starts transmission.
static int uart_put_char(struct tty_struct *tty, u8 ch)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	UartRefLock guard(state);
	struct kfifo *fifo = &state->port.xmit_fifo;

	if (!guard.port() || !state->port.xmit_buf || kfifo_len(fifo) >= kfifo_size(fifo))
		return 0;
	((u8 *)fifo->kfifo.data)[fifo->kfifo.in & fifo->kfifo.mask] = ch;
	fifo->kfifo.in++;
	return 1;
}

static void uart_flush_chars(struct tty_struct *tty) { uart_start(tty); }

static unsigned int uart_write_room(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	UartRefLock guard(state);
	struct kfifo *fifo = &state->port.xmit_fifo;

	// Without a buffer the fifo's size and length say nothing useful, so the room is reported as
	// 0.
	if (!state->port.xmit_buf)
		return 0;
	return kfifo_size(fifo) - kfifo_len(fifo);
}

static unsigned int uart_chars_in_buffer(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	UartRefLock guard(state);

	if (!state->port.xmit_buf)
		return 0;
	return kfifo_len(&state->port.xmit_fifo);
}

static void uart_flush_buffer(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;

	if (!state) {
		WARN(1, "uart_flush_buffer: no line state\n");
		return;
	}
	pr_debug("uart_flush_buffer(%d) called\n", tty->index);
	{
		// This scope ends before the wake-up below, so writers are woken after the port lock and
		// the reference are released.
		UartRefLock guard(state);
		struct uart_port *port = guard.port();

		if (!port)
			return;
		// Empties the queue first and then lets the driver drop what it has already taken from it,
		// both under one hold of the lock, so no queued byte can slip out in between.
		kfifo_reset(&state->port.xmit_fifo);
		if (port->ops->flush_buffer)
			port->ops->flush_buffer(port);
	}
	tty_port_tty_wakeup(&state->port);
}

static void uart_stop(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	UartRefLock guard(state);

	if (guard.port())
		guard.port()->ops->stop_tx(guard.port());
}

// A driver with its own send_xchar() is called without the port lock. Otherwise the character is
// left in x_char for the driver's transmit path, which sends it ahead of the queue by way of
// uart_xchar_out(). A ch of 0 only cancels a pending character and starts nothing.
static void uart_send_xchar(struct tty_struct *tty, u8 ch)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port = uart_port_ref(state);

	if (!port)
		return;
	if (port->ops->send_xchar) {
		port->ops->send_xchar(port, (char)ch);
	} else {
		unsigned long flags = uart_port_lock_irqsave(port);

		port->x_char = ch;
		if (ch)
			port->ops->start_tx(port);
		uart_port_unlock_irqrestore(port, flags);
	}
	uart_port_deref(port);
}

static void uart_throttle_common(struct tty_struct *tty, bool throttle)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port = uart_port_ref(state);
	// mask collects the kinds of flow control that matter for this terminal. What the port does in
	// hardware, according to its status, is handed to the driver and removed from mask; what
	// remains is done in software below.
	u32 mask = UARTST_SYNC_FIFO;

	if (!port)
		return;
	if (tty->termios.c_iflag & IXOFF)
		mask |= UARTST_AUTOXOFF;
	if (tty->termios.c_cflag & CRTSCTS)
		mask |= UARTST_AUTORTS;

	// With CRTSCTS on and UARTST_AUTORTS in status, the driver's throttle() is called and the RTS
	// step below is skipped. With no matching bit in status, the driver is not called and RTS is
	// lowered in software.
	if (port->status & mask) {
		if (throttle)
			port->ops->throttle(port);
		else
			port->ops->unthrottle(port);
		mask &= ~port->status;
	}
	if (mask & UARTST_AUTORTS) {
		if (throttle)
			uart_clear_mctrl(port, TIOCM_RTS);
		else
			uart_set_mctrl(port, TIOCM_RTS);
	}
	// uart_send_xchar() takes a second reference for itself. That is harmless, because the
	// reference held here already keeps the count above 0.
	if (mask & UARTST_AUTOXOFF)
		uart_send_xchar(tty, throttle ? tty->termios.c_cc[VSTOP] : tty->termios.c_cc[VSTART]);
	uart_port_deref(port);
}

static void uart_throttle(struct tty_struct *tty) { uart_throttle_common(tty, true); }
static void uart_unthrottle(struct tty_struct *tty) { uart_throttle_common(tty, false); }

static void uart_set_termios(struct tty_struct *tty, const struct ktermios *old_termios)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *uport;
	unsigned int cflag = tty->termios.c_cflag;
	// Only these input flags concern the hardware. A change in other c_iflag bits, such as
	// character mapping, is left to the line discipline and does not reconfigure the port.
	unsigned int iflag_mask = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK;
	bool sw_changed = false;

	mutex_lock(&state->port.mutex);
	uport = uart_port_check(state);
	if (!uport)
		goto out;

	// A port that handles XON and XOFF itself also has to hear about changes to those flags and to
	// the two characters, so both are added to the comparison.
	if (uport->flags & UARTF_SOFT_FLOW) {
		iflag_mask |= IXANY | IXON | IXOFF;
		sw_changed = tty->termios.c_cc[VSTART] != old_termios->c_cc[VSTART] ||
			     tty->termios.c_cc[VSTOP] != old_termios->c_cc[VSTOP];
	}

	// Leaves the hardware alone if nothing it depends on has changed, which avoids disturbing a
	// transfer for a purely software setting.
	if ((cflag ^ old_termios->c_cflag) == 0 && tty->termios.c_ospeed == old_termios->c_ospeed &&
	    tty->termios.c_ispeed == old_termios->c_ispeed &&
	    ((tty->termios.c_iflag ^ old_termios->c_iflag) & iflag_mask) == 0 && !sw_changed)
		goto out;

	uart_change_line_settings(tty, state, old_termios);
	/* The driver may have changed the control word. */
	cflag = tty->termios.c_cflag;

	// Changing the speed to B0 is the terminal's way to hang up, so DTR and RTS go down. Changing
	// from B0 to a real speed raises them again; a change between two real speeds leaves both
	// lines as they are.
	if ((old_termios->c_cflag & CBAUD) && !(cflag & CBAUD)) {
		uart_clear_mctrl(uport, TIOCM_RTS | TIOCM_DTR);
	} else if (!(old_termios->c_cflag & CBAUD) && (cflag & CBAUD)) {
		unsigned int mask = TIOCM_DTR;

		// RTS stays low if hardware flow control is on and the terminal is throttled, since
		// raising it would invite data that cannot be taken yet. In that case the mask holds DTR
		// only, and unthrottling raises RTS later.
		if (!(cflag & CRTSCTS) || !test_bit(TTYF_THROTTLED, &tty->flags))
			mask |= TIOCM_RTS;
		uart_set_mctrl(uport, mask);
	}
out:
	mutex_unlock(&state->port.mutex);
}

static void uart_set_ldisc(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *uport;
	struct tty_port *port = &state->port;

	if (!tty_port_initialized(port))
		return;
	mutex_lock(&state->port.mutex);
	uport = uart_port_check(state);
	if (uport && uport->ops->set_ldisc)
		uport->ops->set_ldisc(uport, &tty->termios);
	mutex_unlock(&state->port.mutex);
}

// Holds a reference for the whole wait, not the line mutex, so a removal of the port waits until
// this returns. An unknown type or a fifosize of 0 gives no basis for a time limit and returns at
// once.
static void uart_wait_until_sent(struct tty_struct *tty, int timeout)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port = uart_port_ref(state);
	unsigned long char_time, expire, fifo_timeout;

	if (!port)
		return;
	if (port->type == PORT_UNKNOWN || port->fifosize == 0) {
		uart_port_deref(port);
		return;
	}

	// Polls at a fifth of a character time, but at least one jiffy apart. At 9600 baud with ten
	// bits per character, frame_time is about 1,041,667 ns and a fifth is about 208 microseconds,
	// which rounds down to 0 jiffies and is raised to 1.
	char_time = max(nsecs_to_jiffies64(port->frame_time / 5), (u64)1);
	if (timeout && (unsigned long)timeout < char_time)
		char_time = timeout;

	// Without CTS control the FIFO drains in a predictable time. Sixteen characters of 1,041,667
	// ns plus 20 ms of slack make about 36.7 ms, and twice that, about 73 ms, caps the wait. With
	// CTS control the other side may hold the line for any length of time, so the caller's timeout
	// stands, and 0 means no limit.
	if (!(port->status & UARTST_CTS_ENABLE)) {
		fifo_timeout = max(nsecs_to_jiffies64((u64)port->frame_time * port->fifosize + 20 * NSEC_PER_MSEC),
				   (u64)1);
		if (timeout == 0 || (unsigned long)timeout > 2 * fifo_timeout)
			timeout = (int)(2 * fifo_timeout);
	}

	expire = jiffies + timeout;
	pr_debug("uart_wait_until_sent(%u), jiffies=%lu, expire=%lu...\n", port->line, jiffies, expire);

	while (!port->ops->tx_empty(port)) {
		msleep_interruptible(jiffies_to_msecs(char_time));
		// A signal ends the wait early without an error; the operation returns nothing, so callers
		// have to check for pending signals themselves.
		if (signal_pending(current))
			break;
		if (timeout && time_after(jiffies, expire))
			break;
	}
	uart_port_deref(port);
}

static int uart_break_ctl(struct tty_struct *tty, int break_state)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *uport;
	int ret = -EIO;

	mutex_lock(&state->port.mutex);
	uport = uart_port_check(state);
	if (uport) {
		if (uport->type != PORT_UNKNOWN && uport->ops->break_ctl)
			uport->ops->break_ctl(uport, break_state);
		ret = 0;
	}
	mutex_unlock(&state->port.mutex);
	return ret;
}

static int uart_tiocmget(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *uport;
	int result = -EIO;

	mutex_lock(&state->port.mutex);
	uport = uart_port_check(state);
	if (uport && !tty_io_error(tty)) {
		unsigned long flags = uart_port_lock_irqsave(uport);

		// The outputs DTR and RTS come from the remembered mctrl, and the driver adds the input
		// lines read from the hardware. Both are read under one hold of the lock so that they
		// belong together.
		result = (int)(uport->mctrl | uport->ops->get_mctrl(uport));
		uart_port_unlock_irqrestore(uport, flags);
	}
	mutex_unlock(&state->port.mutex);
	return result;
}

static int uart_tiocmset(struct tty_struct *tty, unsigned int set, unsigned int clear)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *uport;
	int ret = -EIO;

	mutex_lock(&state->port.mutex);
	uport = uart_port_check(state);
	if (uport && !tty_io_error(tty)) {
		uart_update_mctrl(uport, set, clear);
		ret = 0;
	}
	mutex_unlock(&state->port.mutex);
	return ret;
}

static int uart_get_icount(struct tty_struct *tty, struct serial_icounter_struct *icount)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_icount cnow;
	UartRefLock guard(state);

	if (!guard.port())
		return -EIO;
	// Copied in one go under the port lock, so the counters belong to the same moment even while
	// interrupts keep counting.
	memcpy(&cnow, &guard.port()->icount, sizeof(cnow));
	icount->cts = (int)cnow.cts;
	icount->dsr = (int)cnow.dsr;
	icount->rng = (int)cnow.rng;
	icount->dcd = (int)cnow.dcd;
	icount->rx = (int)cnow.rx;
	icount->tx = (int)cnow.tx;
	icount->frame = (int)cnow.frame;
	icount->overrun = (int)cnow.overrun;
	icount->parity = (int)cnow.parity;
	icount->brk = (int)cnow.brk;
	icount->buf_overrun = (int)cnow.buf_overrun;
	return 0;
}

/* Fills a settings record from the port. Caller holds the line mutex. */
static int uart_get_info(struct tty_port *port, struct serial_struct *retinfo)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	struct uart_port *uport = uart_port_check(state);

	// Cleared before the port is checked, so after -ENODEV the record holds zeros.
	// uart_attr_show() depends on this, as it prints the record without looking at the result.
	memset(retinfo, 0, sizeof(*retinfo));
	if (!uport)
		return -ENODEV;
	retinfo->type = (int)uport->type;
	retinfo->line = (int)uport->line;
	// The I/O address is split into two halves of 32 bits, which uart_attr_show() joins again. An
	// iobase of 0x3f8 gives port 0x3f8 and port_high 0.
	retinfo->port = (unsigned int)uport->iobase;
	retinfo->port_high = (unsigned int)((u64)uport->iobase >> 32);
	retinfo->irq = (int)uport->irq;
	retinfo->flags = (int)(u32)uport->flags;
	retinfo->xmit_fifo_size = (int)uport->fifosize;
	// A clock of 1843200 gives a base rate of 115200. The division drops any remainder, so the
	// uartclk attribute, computed back from this value, can come out up to 15 below the real
	// clock.
	retinfo->baud_base = (int)(uport->uartclk / 16);
	// Both delays are reported in hundredths of a second: 500 ms becomes 50. The special value for
	// "do not wait" is passed through unchanged, because converting it would turn it into an
	// ordinary delay.
	retinfo->close_delay = (unsigned short)(jiffies_to_msecs(port->close_delay) / 10);
	retinfo->closing_wait = port->closing_wait == ASYNC_CLOSING_WAIT_NONE
					? ASYNC_CLOSING_WAIT_NONE
					: (unsigned short)(jiffies_to_msecs(port->closing_wait) / 10);
	retinfo->custom_divisor = (int)uport->custom_divisor;
	retinfo->hub6 = uport->hub6;
	retinfo->io_type = (char)uport->iotype;
	retinfo->iomem_reg_shift = uport->regshift;
	retinfo->iomem_base = (unsigned char *)(uintptr_t)uport->mapbase;
	return 0;
}

static int uart_get_info_user(struct tty_struct *tty, struct serial_struct *ss)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct tty_port *port = &state->port;
	int ret;

	mutex_lock(&port->mutex);
	ret = uart_get_info(port, ss) < 0 ? -EIO : 0;
	mutex_unlock(&port->mutex);
	return ret;
}

/* Until the serial ioctls: the settings cannot be changed. */
static int uart_set_info_user(struct tty_struct *tty, struct serial_struct *ss) { return -ENOTTY; }

/* Until the serial ioctls: only a driver's own ioctl is offered. */
static int uart_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *uport;
	// This result stands if the line is empty, the terminal has its error flag set, or the driver
	// offers no ioctl.
	int ret = -ENOIOCTLCMD;

	mutex_lock(&state->port.mutex);
	uport = uart_port_check(state);
	if (uport && !tty_io_error(tty) && uport->ops->ioctl)
		ret = uport->ops->ioctl(uport, cmd, arg);
	mutex_unlock(&state->port.mutex);
	return ret;
}

static void uart_hangup(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct tty_port *port = &state->port;
	struct uart_port *uport;
	unsigned long flags;

	pr_debug("uart_hangup(%d)\n", tty->index);

	mutex_lock(&port->mutex);
	uport = uart_port_check(state);
	WARN(!uport, "hangup of detached port!\n");

	// An inactive line has nothing to take down. For an active one the order matters: the queue is
	// emptied and the hardware stopped while the tty is still linked, since uart_shutdown() reads
	// its settings.
	if (tty_port_active(port)) {
		uart_flush_buffer(tty);
		uart_shutdown(tty, state);
		spin_lock_irqsave(&port->lock, flags);
		// All openers lose the line at once, so the count is set to 0 and not merely lowered by
		// one.
		port->count = 0;
		spin_unlock_irqrestore(&port->lock, flags);
		tty_port_set_active(port, false);
		tty_port_tty_set(port, nullptr);
		// A console keeps its power, because kernel messages still have to come out after the
		// terminal is gone.
		if (uport && !uart_console(uport))
			uart_change_pm(state, UART_PM_STATE_OFF);
		// Sleeping openers and modem-status waiters are woken last, when they can see the final
		// state of the line.
		wake_up_interruptible(&port->open_wait);
		wake_up_interruptible(&port->delta_msr_wait);
	}
	mutex_unlock(&port->mutex);
}

static bool uart_carrier_raised(struct tty_port *port)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	struct uart_port *uport = uart_port_ref(state);
	unsigned int mctrl;
	unsigned long flags;

	/* The open sequence holds the line, so this cannot happen; never let
	 * an opener sleep on it. */
	if (WARN(!uport, "carrier of a detached port\n"))
		return true;
	// Modem-status interrupts are enabled before the line is read, under one hold of the lock. If
	// carrier is absent now, its later arrival is reported through uart_handle_dcd_change(), which
	// wakes the waiting opener; the other order could miss a change in between.
	flags = uart_port_lock_irqsave(uport);
	if (uport->ops->enable_ms)
		uport->ops->enable_ms(uport);
	mctrl = uport->ops->get_mctrl(uport);
	uart_port_unlock_irqrestore(uport, flags);
	uart_port_deref(uport);
	return mctrl & TIOCM_CAR;
}

static void uart_dtr_rts(struct tty_port *port, bool active)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	struct uart_port *uport = uart_port_ref(state);

	if (!uport)
		return;
	uart_port_dtr_rts(uport, active);
	uart_port_deref(uport);
}

static const char *uart_type(struct uart_port *port)
{
	const char *str = nullptr;

	if (port->ops->type)
		str = port->ops->type(port);
	return str ? str : "unknown";
}

static int uart_proc_show(struct seq_file *m, void *v);

static const struct tty_operations uart_ops = {
	.install = uart_install,
	.open = uart_open,
	.close = uart_close,
	.write = uart_write,
	.put_char = uart_put_char,
	.flush_chars = uart_flush_chars,
	.write_room = uart_write_room,
	.chars_in_buffer = uart_chars_in_buffer,
	.ioctl = uart_ioctl,
	.set_termios = uart_set_termios,
	.throttle = uart_throttle,
	.unthrottle = uart_unthrottle,
	.stop = uart_stop,
	.start = uart_start,
	.hangup = uart_hangup,
	.break_ctl = uart_break_ctl,
	.flush_buffer = uart_flush_buffer,
	.set_ldisc = uart_set_ldisc,
	.wait_until_sent = uart_wait_until_sent,
	.send_xchar = uart_send_xchar,
	.tiocmget = uart_tiocmget,
	.tiocmset = uart_tiocmset,
	.get_icount = uart_get_icount,
	.get_serial = uart_get_info_user,
	.set_serial = uart_set_info_user,
	.proc_show = uart_proc_show,
};

// What the tty_port layer calls during open and close: activate starts a line, shutdown stops it,
// and the other two serve the wait for carrier.
static const struct tty_port_operations uart_port_ops = {
	.carrier_raised = uart_carrier_raised,
	.dtr_rts = uart_dtr_rts,
	.shutdown = uart_tty_port_shutdown,
	.activate = uart_port_activate,
};

/* ---- services for drivers ---- */

void uart_write_wakeup(struct uart_port *port)
{
	struct uart_state *state = port->state;

	/* Only a port with a line can have writers to wake. */
	BUG_ON(!state);
	tty_port_tty_wakeup(&state->port);
}

// Sends the pending flow-control character and clears x_char to mark it as done. The caller holds
// the port lock, which protects both x_char and the counter.
void uart_xchar_out(struct uart_port *uport, int offset)
{
	uport->serial_out(uport, offset, uport->x_char);
	uport->icount.tx++;
	uport->x_char = 0;
}

// Reports a carrier change to the line discipline, counts it, and acts on it only if
// UARTST_DCD_ENABLE is set, that is, without CLOCAL. A rising carrier wakes openers, and a lost
// one hangs up the terminal. The caller holds the port lock, since status and icount are used
// without taking it.
void uart_handle_dcd_change(struct uart_port *uport, bool active)
{
	struct tty_port *port = &uport->state->port;
	struct tty_struct *tty = port->tty;

	if (tty) {
		struct tty_ldisc *ld = tty_ldisc_ref(tty);

		if (ld) {
			if (ld->ops->dcd_change)
				ld->ops->dcd_change(tty, active);
			tty_ldisc_deref(ld);
		}
	}
	uport->icount.dcd++;
	if (uport->status & UARTST_DCD_ENABLE) {
		if (active)
			wake_up_interruptible(&port->open_wait);
		else if (tty)
			tty_hangup(tty);
	}
}

// Acts only on a transition, with the port lock held by the caller. CTS falling while hw_stopped
// is false stops the transmitter; CTS rising while it is true restarts it and wakes writers. A
// repeated report of the same level changes nothing but the counter.
void uart_handle_cts_change(struct uart_port *uport, bool active)
{
	uport->icount.cts++;
	if (uart_softcts_mode(uport)) {
		if (uport->hw_stopped) {
			if (active) {
				uport->hw_stopped = false;
				uport->ops->start_tx(uport);
				uart_write_wakeup(uport);
			}
		} else if (!active) {
			uport->hw_stopped = true;
			uport->ops->stop_tx(uport);
		}
	}
}

void uart_insert_char(struct uart_port *port, unsigned int status, unsigned int overrun, u8 ch, u8 flag)
{
	struct tty_port *tport = &port->state->port;

	// The character is dropped only for a condition other than overrun that ignore_status_mask
	// selects. If status holds the overrun bit alone, the masked value is 0 and the character
	// still goes in. A result of 0 from tty_insert_flip_char() means the buffer was full, which is
	// counted as a lost character.
	if ((status & port->ignore_status_mask & ~overrun) == 0)
		if (tty_insert_flip_char(tport, ch, flag) == 0)
			++port->icount.buf_overrun;

	/* An overrun lost a character after this one: say so with a 0. */
	if (status & ~port->ignore_status_mask & overrun)
		if (tty_insert_flip_char(tport, 0, TTY_OVERRUN) == 0)
			++port->icount.buf_overrun;
}

/* ---- power ---- */

static void uart_change_pm(struct uart_state *state, enum uart_pm_state pm_state)
{
	// Calls the driver only when the state really changes and passes it the new and the old state.
	// The caller holds the line mutex, which protects pm_state. The state is recorded even without
	// a pm operation, so the comparison stays correct.
	struct uart_port *port = uart_port_check(state);

	if (state->pm_state != pm_state) {
		if (port && port->ops->pm)
			port->ops->pm(port, pm_state, state->pm_state);
		state->pm_state = pm_state;
	}
}

/* Until the serial ioctls: a port keeps its state across system sleep. */
int uart_suspend_port(struct uart_driver *drv, struct uart_port *uport) { return 0; }
int uart_resume_port(struct uart_driver *drv, struct uart_port *uport) { return 0; }

/* ---- console support ---- */

int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity, int bits, int flow)
{
	struct ktermios termios;
	// Static and therefore all zero: it stands in for the previous settings, which do not exist
	// yet at this stage.
	static struct ktermios dummy;

	/* A console port may be set up before its driver registers it; a
	 * registered console already prints under this lock. */
	if (!uart_console_registered_locked(port) && !port->console_reinit)
		spin_lock_init(&port->lock);

	memset(&termios, 0, sizeof(struct ktermios));
	termios.c_cflag |= CREAD | HUPCL | CLOCAL;
	tty_termios_encode_baud_rate(&termios, baud, baud);

	if (bits == 7)
		termios.c_cflag |= CS7;
	else
		termios.c_cflag |= CS8;

	// Odd parity needs both flags, so 'o' sets PARODD and falls through to PARENB, while 'e' sets
	// PARENB alone. Any other letter means no parity.
	switch (parity) {
	case 'o':
	case 'O':
		termios.c_cflag |= PARODD;
		[[fallthrough]];
	case 'e':
	case 'E':
		termios.c_cflag |= PARENB;
		break;
	}

	if (flow == 'r')
		termios.c_cflag |= CRTSCTS;

	/* DTR survives the port's configuration at registration. */
	port->mctrl |= TIOCM_DTR;

	port->ops->set_termios(port, &termios, &dummy);
	// The settings are kept in the console so that uart_port_startup() can give them to the first
	// terminal opened on this line.
	if (co) {
		co->cflag = (int)termios.c_cflag;
		co->ispeed = termios.c_ispeed;
		co->ospeed = termios.c_ospeed;
	}
	return 0;
}

// Tells the console layer which terminal belongs to a console. It depends on co->data pointing to
// the uart_driver and on the console's index being the line number.
struct tty_driver *uart_console_device(struct console *co, int *index)
{
	struct uart_driver *p = (struct uart_driver *)co->data;

	*index = co->index;
	return p->tty_driver;
}

/* ---- driver registration ---- */

int uart_register_driver(struct uart_driver *drv)
{
	struct tty_driver *normal;
	int retval = -ENOMEM;

	// A driver must not be registered twice without being unregistered, as its lines would be
	// lost. Both the error path and uart_unregister_driver() reset state to null, so a later
	// attempt passes this test.
	BUG_ON(drv->state);

	drv->state = (struct uart_state *)kcalloc(drv->nr, sizeof(struct uart_state), GFP_KERNEL);
	if (!drv->state)
		goto out;

	normal = tty_alloc_driver(drv->nr, TTYDRV_REAL_RAW | TTYDRV_DYNAMIC_DEV);
	if (IS_ERR(normal)) {
		retval = (int)PTR_ERR(normal);
		goto out_kfree;
	}
	drv->tty_driver = normal;

	normal->driver_name = drv->driver_name;
	normal->name = drv->dev_name;
	normal->major = drv->major;
	normal->minor_start = drv->minor;
	normal->type = TTY_DRIVER_TYPE_SERIAL;
	normal->subtype = 1; /* a normal serial line */
	normal->init_termios = tty_std_termios;
	normal->init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
	normal->init_termios.c_ispeed = normal->init_termios.c_ospeed = 9600;
	// The link back to the uart_driver, which uart_install(), uart_close() and uart_proc_show()
	// follow.
	normal->driver_state = drv;
	tty_set_operations(normal, &uart_ops);

	// The lines are made ready before tty_register_driver() below, because terminals can reach
	// them once the driver is known.
	for (int i = 0; i < drv->nr; i++) {
		struct tty_port *port = &drv->state[i].port;

		tty_port_init(port);
		port->ops = &uart_port_ops;
	}

	retval = tty_register_driver(normal);
	if (retval >= 0)
		return retval;

	// Undoes the steps in reverse. The jumps from above enter further down and so skip whatever
	// had not been set up yet.
	for (int i = 0; i < drv->nr; i++)
		tty_port_destroy(&drv->state[i].port);
	tty_driver_kref_put(normal);
out_kfree:
	kfree(drv->state);
out:
	drv->state = nullptr;
	drv->tty_driver = nullptr;
	return retval;
}

// The ports have to be removed first: each attached port's state pointer leads into the array
// freed here.
void uart_unregister_driver(struct uart_driver *drv)
{
	struct tty_driver *p = drv->tty_driver;

	tty_unregister_driver(p);
	tty_driver_kref_put(p);
	for (int i = 0; i < drv->nr; i++)
		tty_port_destroy(&drv->state[i].port);
	kfree(drv->state);
	drv->state = nullptr;
	drv->tty_driver = nullptr;
}

/* ---- port registration ---- */

static void uart_report_port(struct uart_driver *drv, struct uart_port *port)
{
	char address[64];

	switch (port->iotype) {
	case UARTIO_PORT:
		snprintf(address, sizeof(address), "I/O 0x%lx", port->iobase);
		break;
	case UARTIO_HUB6:
		snprintf(address, sizeof(address), "I/O 0x%lx offset 0x%x", port->iobase, port->hub6);
		break;
	case UARTIO_MEM:
	case UARTIO_MEM16:
	case UARTIO_MEM32:
	case 4:
	case 5:
	case UARTIO_MEM32BE:
		snprintf(address, sizeof(address), "MMIO 0x%llx", (unsigned long long)port->mapbase);
		break;
	default:
		strscpy(address, "*unknown*", sizeof(address));
		break;
	}

	pr_info("%s%s%s at %s (irq = %u, base_baud = %u) is a %s\n", port->dev ? dev_name(port->dev) : "",
		port->dev ? ": " : "", port->name, address, port->irq, port->uartclk / 16, uart_type(port));

	// These ports can go beyond the base rate. With a clock of 1843200 the base is 115200, and the
	// two extra rates are 230400 and 460800.
	if (port->flags & UARTF_MAGIC_MULTIPLIER)
		pr_info("%s%s%s extra baud rates supported: %u, %u", port->dev ? dev_name(port->dev) : "",
			port->dev ? ": " : "", port->name, port->uartclk / 8, port->uartclk / 4);
}

/* Autoconfiguration and first power-up of a port with an address. */
static void uart_configure_port(struct uart_driver *drv, struct uart_state *state, struct uart_port *port)
{
	// Without any address there is no hardware to probe, and the port stays registered but
	// unconfigured.
	if (!port->iobase && !port->mapbase && !port->membase)
		return;

	if (port->flags & UARTF_BOOT_AUTOCONF) {
		int flags = 0;

		if (port->flags & UARTF_AUTO_IRQ)
			flags |= UART_CONFIG_IRQ;
		// The type is reset before probing, so a probe that finds nothing leaves PORT_UNKNOWN and
		// the power-up below is skipped. A port with a fixed type keeps it and is at most asked
		// for its interrupt.
		if (!(port->flags & UARTF_FIXED_TYPE)) {
			port->type = PORT_UNKNOWN;
			flags |= UART_CONFIG_TYPE;
		}
		/* The console may print while the port is probed. */
		if (uart_console(port))
			console_lock();
		port->ops->config_port(port, flags);
		if (uart_console(port))
			console_unlock();
	}

	if (port->type != PORT_UNKNOWN) {
		unsigned long flags;

		uart_report_port(drv, port);

		// The console lock is taken around the power and modem-line changes too, so that a console
		// does not print through a port in transition.
		if (uart_console(port))
			console_lock();
		uart_change_pm(state, UART_PM_STATE_ON);
		flags = uart_port_lock_irqsave(port);
		// Keeps DTR if uart_set_options() had raised it for a console, and lowers every other
		// output. Dropping DTR here could make the other end of a running console hang up.
		port->mctrl &= TIOCM_DTR;
		if (!(port->rs485.flags & RS485F_ENABLED))
			port->ops->set_mctrl(port, port->mctrl);
		uart_port_unlock_irqrestore(port, flags);
		if (uart_console(port))
			console_unlock();

		/* The console may have been refused earlier for lack of a port. */
		if (port->cons && hlist_unhashed(&port->cons->node))
			register_console(port->cons);

		// Ports that are not consoles are powered down again until somebody opens them;
		// uart_port_startup() turns them back on.
		if (!uart_console(port))
			uart_change_pm(state, UART_PM_STATE_OFF);
	}
}

static ssize_t uart_attr_show(struct device *dev, struct device_attribute *attr, char *buf);
static ssize_t console_show(struct device *dev, struct device_attribute *attr, char *buf);
static ssize_t console_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);

// All these read-only attributes share one show function, which tells them apart by the address of
// the attribute.
#define UART_ATTR(_name) struct device_attribute dev_attr_##_name = __ATTR(_name, 0444, uart_attr_show, nullptr)
static UART_ATTR(uartclk);
static UART_ATTR(type);
static UART_ATTR(line);
static UART_ATTR(port);
static UART_ATTR(irq);
static UART_ATTR(flags);
static UART_ATTR(xmit_fifo_size);
static UART_ATTR(close_delay);
static UART_ATTR(closing_wait);
static UART_ATTR(custom_divisor);
static UART_ATTR(io_type);
static UART_ATTR(iomem_base);
static UART_ATTR(iomem_reg_shift);
static DEVICE_ATTR_RW(console);

static struct attribute *tty_dev_attrs[] = {
	&dev_attr_uartclk.attr,	       &dev_attr_type.attr,	      &dev_attr_line.attr,
	&dev_attr_port.attr,	       &dev_attr_irq.attr,	      &dev_attr_flags.attr,
	&dev_attr_xmit_fifo_size.attr, &dev_attr_close_delay.attr,    &dev_attr_closing_wait.attr,
	&dev_attr_custom_divisor.attr, &dev_attr_io_type.attr,	      &dev_attr_iomem_base.attr,
	&dev_attr_iomem_reg_shift.attr, &dev_attr_console.attr,	      nullptr,
};

static const struct attribute_group tty_dev_attr_group = {
	.attrs = tty_dev_attrs,
};

static ssize_t uart_attr_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct tty_port *port = (struct tty_port *)dev_get_drvdata(dev);
	struct serial_struct tmp;

	mutex_lock(&port->mutex);
	// The result may be ignored: with no port attached the record is zeroed, and the attributes
	// read as 0.
	uart_get_info(port, &tmp);
	mutex_unlock(&port->mutex);

	if (attr == &dev_attr_uartclk)
		return sprintf(buf, "%d\n", tmp.baud_base * 16);
	if (attr == &dev_attr_type)
		return sprintf(buf, "%d\n", tmp.type);
	if (attr == &dev_attr_line)
		return sprintf(buf, "%d\n", tmp.line);
	if (attr == &dev_attr_port)
		return sprintf(buf, "0x%lX\n", (unsigned long)tmp.port | ((unsigned long)tmp.port_high << 32));
	if (attr == &dev_attr_irq)
		return sprintf(buf, "%d\n", tmp.irq);
	if (attr == &dev_attr_flags)
		return sprintf(buf, "0x%X\n", (unsigned int)tmp.flags);
	if (attr == &dev_attr_xmit_fifo_size)
		return sprintf(buf, "%d\n", tmp.xmit_fifo_size);
	if (attr == &dev_attr_close_delay)
		return sprintf(buf, "%u\n", tmp.close_delay);
	if (attr == &dev_attr_closing_wait)
		return sprintf(buf, "%u\n", tmp.closing_wait);
	if (attr == &dev_attr_custom_divisor)
		return sprintf(buf, "%d\n", tmp.custom_divisor);
	if (attr == &dev_attr_io_type)
		return sprintf(buf, "%u\n", (unsigned int)(unsigned char)tmp.io_type);
	if (attr == &dev_attr_iomem_base)
		return sprintf(buf, "0x%lX\n", (unsigned long)tmp.iomem_base);
	// iomem_reg_shift is the one attribute without a test of its own. A new attribute needs its
	// test above this line, or it would print the shift.
	return sprintf(buf, "%u\n", tmp.iomem_reg_shift);
}

static ssize_t console_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct tty_port *port = (struct tty_port *)dev_get_drvdata(dev);
	struct uart_state *state = container_of(port, struct uart_state, port);
	struct uart_port *uport;
	bool console = false;

	mutex_lock(&port->mutex);
	uport = uart_port_check(state);
	// Asks whether the console is registered at this moment, not merely whether the port could
	// serve as one. An empty line reads as N.
	if (uport)
		console = uart_console_registered(uport);
	mutex_unlock(&port->mutex);
	return sprintf(buf, "%c\n", console ? 'Y' : 'N');
}

// Registers or unregisters the port's console on request. Writing the state it already has
// succeeds and changes nothing. The result is -ENXIO for a line without a port and -ENOENT if the
// port has no console to turn on.
static ssize_t console_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	struct tty_port *port = (struct tty_port *)dev_get_drvdata(dev);
	struct uart_state *state = container_of(port, struct uart_state, port);
	struct uart_port *uport;
	bool oldconsole, newconsole;
	int ret;

	ret = kstrtobool(buf, &newconsole);
	if (ret)
		return ret;

	mutex_lock(&port->mutex);
	uport = uart_port_check(state);
	if (uport) {
		oldconsole = uart_console_registered(uport);
		if (oldconsole && !newconsole) {
			ret = unregister_console(uport->cons);
		} else if (!oldconsole && newconsole) {
			if (uart_console(uport)) {
				// Tells uart_set_options() not to initialise the port lock again when the
				// console's set-up runs. The lock has been in use since the port was added and may
				// be held by someone.
				uport->console_reinit = 1;
				register_console(uport->cons);
			} else {
				ret = -ENOENT;
			}
		}
	} else {
		ret = -ENXIO;
	}
	mutex_unlock(&port->mutex);
	return ret < 0 ? ret : (ssize_t)count;
}

/* Links a port to its line, configures it and creates its device.
 * Caller holds port_mutex. */
static int serial_core_add_one_port(struct uart_driver *drv, struct uart_port *uport)
{
	struct uart_state *state;
	struct tty_port *port;
	struct device *tty_dev;
	int num_groups;
	unsigned long flags;

	if (uport->line >= (unsigned int)drv->nr)
		return -EINVAL;

	state = drv->state + uport->line;
	port = &state->port;

	mutex_lock(&port->mutex);
	// A line carries one port at a time. A second port for an occupied line is turned away before
	// anything has been changed.
	if (state->uart_port) {
		mutex_unlock(&port->mutex);
		return -EINVAL;
	}

	// This first reference belongs to the attachment itself. It keeps the count above 0 until
	// serial_core_remove_one_port() drops it.
	atomic_set(&state->refcount, 1);
	init_waitqueue_head(&state->remove_wait);
	state->uart_port = uport;
	uport->state = state;

	/* A registered console already prints under this lock. */
	if (!uart_console_registered(uport))
		spin_lock_init(&uport->lock);

	// Differs from both ON and OFF, so the first uart_change_pm() reaches the driver whichever
	// state it asks for.
	state->pm_state = UART_PM_STATE_UNDEFINED;
	flags = uart_port_lock_irqsave(uport);
	uport->cons = drv->cons;
	uart_port_unlock_irqrestore(uport, flags);
	uport->minor = drv->tty_driver->minor_start + uport->line;
	uport->name = kasprintf(GFP_KERNEL, "%s%u", drv->dev_name, drv->tty_driver->name_base + uport->line);
	if (!uport->name)
		goto out_unlink;

	// The line is linked to the terminal driver before the port is configured, because configuring
	// may register a console on this very line.
	tty_port_link_device(port, drv->tty_driver, uport->line);
	uart_configure_port(drv, state, uport);

	port->console = uart_console(uport);

	// The list needs a null entry at its end, which kcalloc() supplies: one common group makes two
	// entries, and a driver's own group makes three.
	num_groups = uport->attr_group ? 3 : 2;
	uport->tty_groups = (const struct attribute_group **)kcalloc(num_groups, sizeof(*uport->tty_groups),
								     GFP_KERNEL);
	if (!uport->tty_groups) {
		kfree(uport->name);
		uport->name = nullptr;
		goto out_unlink;
	}
	uport->tty_groups[0] = &tty_dev_attr_group;
	if (uport->attr_group)
		uport->tty_groups[1] = uport->attr_group;

	/* Serial-device-bus clients may open the port from here on. */
	uport->flags &= ~UARTF_DEAD;

	/* A device even for an absent UART, so that it can be configured. */
	tty_dev = tty_port_register_device_attr_serdev(port, drv->tty_driver, uport->line, uport->dev,
						       &uport->port_dev->dev, port, uport->tty_groups);
	// The port stays attached and the function still returns 0, so the console keeps working.
	// UARTF_DEAD is set again, and uart_port_activate() then refuses to open the line.
	if (IS_ERR(tty_dev)) {
		uport->flags |= UARTF_DEAD;
		if (uport->dev)
			dev_err(uport->dev, "Cannot register tty device on line %u\n", uport->line);
		else
			pr_err("Cannot register tty device on line %u\n", uport->line);
	}
	mutex_unlock(&port->mutex);
	return 0;

// The line is made empty again, so that a later attempt does not find it occupied.
out_unlink:
	state->uart_port = nullptr;
	atomic_set(&state->refcount, 0);
	uport->state = nullptr;
	mutex_unlock(&port->mutex);
	return -ENOMEM;
}

/* Takes a port off its line: device, terminal, console, resources.
 * Caller holds port_mutex. */
static void serial_core_remove_one_port(struct uart_driver *drv, struct uart_port *uport)
{
	struct uart_state *state = drv->state + uport->line;
	struct tty_port *port = &state->port;
	struct uart_port *uart_port;
	struct tty_struct *tty;

	mutex_lock(&port->mutex);
	uart_port = uart_port_check(state);
	if (uart_port != uport)
		pr_alert("Removing wrong port: %p != %p\n", uart_port, uport);
	// An empty line has nothing to take apart, and dropping its reference would push the count
	// below 0.
	if (!uart_port) {
		mutex_unlock(&port->mutex);
		return;
	}
	// The line mutex is released here because the hangup below ends in uart_hangup(), which takes
	// it itself. port_mutex, held by the caller, keeps other registrations out meanwhile.
	mutex_unlock(&port->mutex);

	// The device goes first, so no new opener finds the line; those who have it open are then hung
	// up.
	tty_port_unregister_device(port, drv->tty_driver, uport->line);

	tty = tty_port_tty_get(port);
	if (tty) {
		tty_vhangup(tty);
		tty_kref_put(tty);
	}

	if (uart_console(uport))
		unregister_console(uport->cons);

	if (uport->type != PORT_UNKNOWN && uport->ops->release_port)
		uport->ops->release_port(uport);
	kfree(uport->tty_groups);
	uport->tty_groups = nullptr;
	kfree(uport->name);
	uport->name = nullptr;
	// With the type unknown and UARTF_DEAD set by the caller, an operation that still reaches the
	// port finds no usable hardware.
	uport->type = PORT_UNKNOWN;
	uport->port_dev = nullptr;

	mutex_lock(&port->mutex);
	// Drops the reference of the attachment and waits for the short operations to drop theirs. The
	// wait happens with the line mutex held, so code that holds a reference must never wait for
	// that mutex, or neither side would get any further.
	WARN_ON(atomic_sub_return(1, &state->refcount) < 0);
	wait_event(state->remove_wait, !atomic_read(&state->refcount));
	state->uart_port = nullptr;
	mutex_unlock(&port->mutex);
}

/* The controller device of another registered port of the same hardware
 * device and controller number. Caller holds port_mutex. */
static struct serial_ctrl_device *serial_core_ctrl_find(struct uart_driver *drv, struct device *phys_dev,
							 unsigned int ctrl_id, struct uart_port *except)
{
	for (int i = 0; i < drv->nr; i++) {
		struct uart_port *port = drv->state[i].uart_port;

		// A port whose port_dev is null is still being registered or already being removed, and
		// cannot lead to a controller. except leaves out the port that its caller is taking away.
		if (!port || port == except || !port->port_dev || port->dev != phys_dev || port->ctrl_id != ctrl_id)
			continue;
		return serial_base_ctrl_of(port->port_dev);
	}
	return nullptr;
}

// Sets up a port from the outside in: controller, port device, console preference, line. Ports
// with the same hardware device and ctrl_id share a controller, so the second one finds the first
// one's and creates only a port device.
int serial_core_register_port(struct uart_driver *drv, struct uart_port *port)
{
	struct serial_ctrl_device *ctrl_dev, *new_ctrl_dev = nullptr;
	int ret;

	mutex_lock(&port_mutex);

	/* Runtime resume must not touch the port before it is set up. */
	port->flags |= UARTF_DEAD;

	ctrl_dev = serial_core_ctrl_find(drv, port->dev, port->ctrl_id, nullptr);
	if (!ctrl_dev) {
		new_ctrl_dev = serial_base_ctrl_add(port, port->dev);
		if (IS_ERR(new_ctrl_dev)) {
			ret = (int)PTR_ERR(new_ctrl_dev);
			goto err_unlock;
		}
		ctrl_dev = new_ctrl_dev;
	}

	port->port_dev = serial_base_port_add(port, ctrl_dev);
	if (IS_ERR(port->port_dev)) {
		ret = (int)PTR_ERR(port->port_dev);
		// Other code tests port_dev for null, so an error pointer must not stay in it.
		port->port_dev = nullptr;
		goto err_unregister_ctrl_dev;
	}

	// Comes after serial_base_port_add(), which settles the port number used in the name, and
	// before serial_core_add_one_port(), which may register the console and needs the preference
	// by then.
	ret = serial_base_match_and_update_preferred_console(drv, port);
	if (ret)
		goto err_unregister_port_dev;

	ret = serial_core_add_one_port(drv, port);
	if (ret)
		goto err_unregister_port_dev;

	mutex_unlock(&port_mutex);
	return 0;

// The steps are undone in reverse. new_ctrl_dev is set only if this call created the controller,
// so a controller shared with other ports survives a failure.
err_unregister_port_dev:
	serial_base_port_device_remove(port->port_dev);
	port->port_dev = nullptr;
err_unregister_ctrl_dev:
	serial_base_ctrl_device_remove(new_ctrl_dev);
err_unlock:
	mutex_unlock(&port_mutex);
	return ret;
}

void serial_core_unregister_port(struct uart_driver *drv, struct uart_port *port)
{
	struct device *phys_dev = port->dev;
	// Saved now because serial_core_remove_one_port() sets port->port_dev to null, while both
	// devices are still needed afterwards.
	struct serial_port_device *port_dev = port->port_dev;
	struct serial_ctrl_device *ctrl_dev = port_dev ? serial_base_ctrl_of(port_dev) : nullptr;
	unsigned int ctrl_id = port->ctrl_id;

	mutex_lock(&port_mutex);
	port->flags |= UARTF_DEAD;

	serial_core_remove_one_port(drv, port);

	// The port device goes before its controller, because it returns its number to the
	// controller's pool. The controller follows only if no other port of this driver still uses
	// it, so the last port takes it away.
	serial_base_port_device_remove(port_dev);
	if (ctrl_dev && !serial_core_ctrl_find(drv, phys_dev, ctrl_id, port))
		serial_base_ctrl_device_remove(ctrl_dev);
	mutex_unlock(&port_mutex);
}

// A plain pass-through: uart_add_one_port() reaches serial_core_register_port() by way of this
// call.
int serial_ctrl_register_port(struct uart_driver *drv, struct uart_port *port)
{
	return serial_core_register_port(drv, port);
}

void serial_ctrl_unregister_port(struct uart_driver *drv, struct uart_port *port)
{
	serial_core_unregister_port(drv, port);
}

int uart_add_one_port(struct uart_driver *drv, struct uart_port *uport)
{
	return serial_ctrl_register_port(drv, uport);
}

void uart_remove_one_port(struct uart_driver *drv, struct uart_port *uport)
{
	serial_ctrl_unregister_port(drv, uport);
}

/* ---- /proc/tty/driver ---- */

static void uart_line_info(struct seq_file *m, struct uart_driver *drv, int i)
{
	struct uart_state *state = drv->state + i;
	struct tty_port *port = &state->port;
	enum uart_pm_state pm_state;
	struct uart_port *uport;
	char stat_buf[32];
	unsigned int status;
	int mmio;

	mutex_lock(&port->mutex);
	uport = uart_port_check(state);
	if (!uport)
		goto out;

	// Relies on the I/O port types having lower numbers than UARTIO_MEM, so one comparison decides
	// which address to print.
	mmio = uport->iotype >= UARTIO_MEM;
	seq_printf(m, "%u: uart:%s %s%08llX irq:%u", uport->line, uart_type(uport), mmio ? "mmio:0x" : "port:",
		   mmio ? (unsigned long long)uport->mapbase : (unsigned long long)uport->iobase, uport->irq);

	if (uport->type == PORT_UNKNOWN) {
		seq_putc(m, '\n');
		goto out;
	}

	// Counters and modem lines are shown to administrators only; other readers get the type, the
	// address and the interrupt.
	if (capable(CAP_SYS_ADMIN)) {
		unsigned long flags;

		// The modem lines can be read only from a powered port. A sleeping port is switched on for
		// the reading and then put back into the state it had, all under the line mutex.
		pm_state = state->pm_state;
		if (pm_state != UART_PM_STATE_ON)
			uart_change_pm(state, UART_PM_STATE_ON);
		flags = uart_port_lock_irqsave(uport);
		status = uport->ops->get_mctrl(uport);
		uart_port_unlock_irqrestore(uport, flags);
		if (pm_state != UART_PM_STATE_ON)
			uart_change_pm(state, pm_state);

		seq_printf(m, " tx:%u rx:%u", uport->icount.tx, uport->icount.rx);
		if (uport->icount.frame)
			seq_printf(m, " fe:%u", uport->icount.frame);
		if (uport->icount.parity)
			seq_printf(m, " pe:%u", uport->icount.parity);
		if (uport->icount.brk)
			seq_printf(m, " brk:%u", uport->icount.brk);
		if (uport->icount.overrun)
			seq_printf(m, " oe:%u", uport->icount.overrun);
		if (uport->icount.buf_overrun)
			seq_printf(m, " bo:%u", uport->icount.buf_overrun);

		// DTR and RTS are outputs and are shown as last set in mctrl, while the other four are
		// inputs taken from the hardware reading above.
		static const struct {
			unsigned int bit;
			bool from_mctrl;
			const char *text;
		} lines[] = {
			{TIOCM_RTS, true, "|RTS"}, {TIOCM_CTS, false, "|CTS"}, {TIOCM_DTR, true, "|DTR"},
			{TIOCM_DSR, false, "|DSR"}, {TIOCM_CAR, false, "|CD"},	 {TIOCM_RNG, false, "|RI"},
		};
		stat_buf[0] = '\0';
		for (const auto &l : lines) {
			if ((l.from_mctrl ? uport->mctrl : status) & l.bit) {
				size_t used = strlen(stat_buf);

				// The limit leaves room for the terminating zero. All six texts together take 22
				// characters, so they fit into the 32 bytes.
				strncat(stat_buf, l.text, sizeof(stat_buf) - used - 2);
			}
		}
		// The first separator becomes the space after the counters: "|RTS|DTR" is printed as "
		// RTS|DTR". With no line raised the text stays empty.
		if (stat_buf[0])
			stat_buf[0] = ' ';
		seq_puts(m, stat_buf);
	}
	seq_putc(m, '\n');
out:
	mutex_unlock(&port->mutex);
}

// Prints a heading and then goes through all lines of the driver; lines without a port print
// nothing.
static int uart_proc_show(struct seq_file *m, void *v)
{
	struct tty_driver *ttydrv = (struct tty_driver *)m->private_;
	struct uart_driver *drv = (struct uart_driver *)ttydrv->driver_state;

	seq_printf(m, "serinfo:1.0 driver%s%s revision:%s\n", "", "", "");
	for (int i = 0; i < drv->nr; i++)
		uart_line_info(m, drv, i);
	return 0;
}
