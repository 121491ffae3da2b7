// The 8250 core: the 32 port records behind "ttyS", registration of ports
// front ends describe, ports sharing one interrupt line, and the polling and
// backup timers.
//
// serial_mutex serialises registration and unregistration, including the
// calls into the serial core. hash_mutex guards the interrupt buckets; each
// irq_info's spin lock guards its ring of ports. Lock order: hash_mutex,
// then a chain lock; link and unlink never hold a port lock while they take
// a chain lock, while the handler takes each member's port lock inside it.
#include "8250.h"

#include <korvu/errno.h>
#include <korvu/interrupt.h>
#include <korvu/jiffies.h>
#include <korvu/moduleparam.h>
#include <korvu/mutex.h>
#include <korvu/platform_device.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/tty_port.h>

#undef MODULE_PARAM_PREFIX
// Keeps one fixed record per ttyS line and moves ports in and out of those records. A registration
// picks a record by hardware address or by free slot, copies the caller's template over it and
// hands it to the serial core. Opening a port then goes through univ8250_driver_ops: a port with
// an interrupt joins the ring of its irq_info, whose handler polls every member, and a port
// without one is driven by its timer. Records are never freed; unregistering either turns one back
// into a placeholder or leaves it without a device.
#define MODULE_PARAM_PREFIX "8250."

// Number of records in use, not a fixed limit: it grows when a registration finds no free record,
// up to UART_NR. Zero turns the driver off, since the init paths return -ENODEV.
unsigned int nr_uarts = 4;
unsigned int share_irqs = SERIAL8250_SHARE_IRQS_DEFAULT;
unsigned int skip_txen_test;
module_param(nr_uarts, uint, 0644);
module_param(share_irqs, uint, 0644);
module_param(skip_txen_test, uint, 0644);

struct uart_8250_port serial8250_ports[UART_NR];
struct uart_ops univ8250_port_ops;
// The operations serial8250_init_port gave the first record set up. serial8250_isa_init_ports
// copies them into univ8250_port_ops, the table the records point to.
const struct uart_ops *univ8250_port_base_ops;

static DEFINE_MUTEX(serial_mutex);

// Minor numbers start at 64 and follow the line, so ttyS0 is 4:64 and ttyS3 is 4:67.
struct uart_driver serial8250_reg = {
	.owner = nullptr,
	.driver_name = "serial",
	.dev_name = "ttyS",
	.major = 4,
	.minor = 64,
	.nr = UART_NR,
	.cons = &univ8250_console,
};

/* ---- Interrupt chains ---- */

namespace {
/* This file's own: the x86 interrupt-routing table has a record of the
 * same name. */
struct irq_info {
	// Links the record into its irq_lists bucket. One irq_info exists per interrupt number in use;
	// it is created for the first port on the line and freed with the last.
	struct hlist_node node;
	int irq;
	spinlock_t lock; /* protects the ring and head */
	// Points at the list node inside one of the member ports, as the ring has no separate head
	// node. list_empty(head) therefore means exactly one member, not none; none is a null head.
	struct list_head *head;
};
} // namespace

// Used as the number of buckets, not as a bit count. Interrupts 4 and 36 both land in bucket 4, so
// a lookup must still compare the number.
#define IRQ_HASH_BITS 32
static struct hlist_head irq_lists[IRQ_HASH_BITS];
static DEFINE_MUTEX(hash_mutex); /* protects irq_lists */

static irqreturn_t serial8250_interrupt(int irq, void *dev_id)
{
	struct irq_info *i = (struct irq_info *)dev_id;
	// end marks the first port found idle since a port last had work, and the walk stops on coming
	// back to it, so it ends only after a full idle lap. With ports A, B, C and work only on B: A
	// sets end, B clears it, C sets it again, then A and B are idle and the next port is C, which
	// ends the loop. Another port may raise work while one is served, and an edge-triggered line
	// would not signal it again.
	struct list_head *l, *end = nullptr;
	int pass_counter = 0, handled = 0;

	pr_debug("%s(%d): start\n", __func__, irq);
	spin_lock(&i->lock);
	l = i->head;
	do {
		struct uart_8250_port *up = list_entry(l, struct uart_8250_port, list);
		struct uart_port *port = &up->port;

		if (port->handle_irq(port)) {
			handled = 1;
			end = nullptr;
		} else if (end == nullptr) {
			end = l;
		}
		l = l->next;
		/* Bound the time spent here when a port keeps reporting work. */
		if (l == i->head && pass_counter++ > 512)
			break;
	} while (l != end);
	spin_unlock(&i->lock);
	pr_debug("%s(%d): end\n", __func__, irq);
	return handled ? IRQ_HANDLED : IRQ_NONE;
}

/* Caller holds hash_mutex. */
static void serial_do_unlink(struct irq_info *i, struct uart_8250_port *up)
{
	spin_lock_irq(&i->lock);
	// Not empty means other ports remain, so the head must move off this port's node before the
	// node is deleted. With a single member there is nothing to relink and the null head marks the
	// record for freeing.
	if (!list_empty(i->head)) {
		if (i->head == &up->list)
			i->head = i->head->next;
		list_del(&up->list);
	} else {
		i->head = nullptr;
	}
	spin_unlock_irq(&i->lock);
	// The record is freed outside its own lock. hash_mutex keeps a new port from finding it
	// meanwhile, and the interrupt must already be released or never granted, because the handler
	// uses the record as its cookie.
	if (!i->head) {
		hlist_del(&i->node);
		kfree(i);
	}
}

// Caller holds hash_mutex, also for as long as it uses the result, since an unlink may free the
// record.
static struct irq_info *serial_find_irq_info(int irq)
{
	struct hlist_head *h = &irq_lists[irq % IRQ_HASH_BITS];
	struct irq_info *i;

	hlist_for_each_entry(i, h, node) {
		if (i->irq == irq)
			return i;
	}
	return nullptr;
}

static int serial_link_irq_chain(struct uart_8250_port *up)
{
	struct irq_info *i;
	int ret;

	mutex_lock(&hash_mutex);
	i = serial_find_irq_info(up->port.irq);
	if (!i) {
		// Allocated before the chain lock is taken, because GFP_KERNEL may sleep. The zeroed head
		// tells the code below that this is the first port.
		i = (struct irq_info *)kzalloc(sizeof(*i), GFP_KERNEL);
		if (!i) {
			mutex_unlock(&hash_mutex);
			return -ENOMEM;
		}
		spin_lock_init(&i->lock);
		i->irq = up->port.irq;
		hlist_add_head(&i->node, &irq_lists[up->port.irq % IRQ_HASH_BITS]);
	}

	spin_lock_irq(&i->lock);
	// Later ports just join the ring. The line was requested with the first port's irqflags and
	// name, and theirs are not looked at.
	if (i->head) {
		list_add(&up->list, i->head);
		spin_unlock_irq(&i->lock);
		ret = 0;
	} else {
		// The ring must be complete before request_irq, as the handler may run at once and follows
		// head without a null check. The spin lock is dropped first because request_irq may sleep;
		// hash_mutex still keeps other ports from joining until the result is known.
		INIT_LIST_HEAD(&up->list);
		i->head = &up->list;
		spin_unlock_irq(&i->lock);
		ret = request_irq(up->port.irq, serial8250_interrupt, up->port.irqflags,
				  up->port.name ? up->port.name : "serial", i);
		// This port is still the only member, so the unlink also frees the record and a later
		// attempt starts afresh.
		if (ret < 0)
			serial_do_unlink(i, up);
	}
	mutex_unlock(&hash_mutex);
	return ret;
}

static void serial_unlink_irq_chain(struct uart_8250_port *up)
{
	struct irq_info *i;

	mutex_lock(&hash_mutex);
	i = serial_find_irq_info(up->port.irq);
	if (WARN_ON(!i || !i->head)) {
		mutex_unlock(&hash_mutex);
		return;
	}
	// The last member gives the interrupt back before it is unlinked. free_irq waits for a running
	// handler, so none can see the null head or the freed record.
	if (list_empty(i->head))
		free_irq(up->port.irq, i);
	serial_do_unlink(i, up);
	mutex_unlock(&hash_mutex);
}

/* ---- Timers ---- */

/* Half the time the FIFO takes to fill, so that polling never loses data. */
static unsigned long uart_poll_interval(struct uart_port *port)
{
	// frame_time is in nanoseconds and the cast makes the product 64 bits wide. The 20 ms is slack
	// on top of the FIFO time.
	u64 ns = (u64)port->frame_time * port->fifosize + 20 * NSEC_PER_MSEC;
	unsigned long fifo_timeout = nsecs_to_jiffies(ns);

	if (fifo_timeout < 1)
		fifo_timeout = 1;
	// At 1000 jiffies a second, a 16-byte FIFO with frames of 86805 ns gives 21 jiffies, so the
	// port is polled every 21 / 2 - 2 = 8. Values up to 6 would leave 1 or less and use the
	// minimum of 1.
	return fifo_timeout > 6 ? fifo_timeout / 2 - 2 : 1;
}

static void serial8250_timeout(struct timer_list *t)
{
	struct uart_8250_port *up = container_of(t, struct uart_8250_port, timer);

	up->port.handle_irq(&up->port);
	// The timer re-arms itself for as long as the port is open; univ8250_release_irq stops it.
	mod_timer(&up->timer, jiffies + uart_poll_interval(&up->port));
}

static void serial8250_backup_timeout(struct timer_list *t)
{
	struct uart_8250_port *up = container_of(t, struct uart_8250_port, timer);
	unsigned int iir, ier = 0;
	unsigned long flags;
	u16 lsr;

	flags = uart_port_lock_irqsave(&up->port);
	/* With interrupts on, the UART must not raise one during the check. */
	if (up->port.irq) {
		// The enable bits are kept aside and written back below. A port with interrupt 0 skips
		// both steps, so its ier of 0 never reaches the UART.
		ier = serial_in(up, UART_IER);
		serial_out(up, UART_IER, 0);
	}
	iir = serial_in(up, UART_IIR);

	/* The UART may not re-assert THRE: look for an empty transmitter
	 * while there is something to send. */
	lsr = serial_lsr_in(up);
	// UART_IIR_NO_INT is set when nothing is pending, so a clear bit means the UART does report a
	// cause.
	if (!(iir & UART_IIR_NO_INT)) {
		serial8250_tx_chars(up);
	} else {
		struct kfifo *xmit = uart_xmit_fifo(&up->port);

		if ((up->ier & UART_IER_THRI || (xmit && kfifo_len(xmit)) || up->port.x_char) &&
		    lsr & UART_LSR_THRE)
			serial8250_tx_chars(up);
	}
	if (up->port.irq)
		serial_out(up, UART_IER, ier);
	uart_port_unlock_irqrestore(&up->port, flags);

	// The extra fifth of a second keeps this a slow safety net beside the real interrupt.
	mod_timer(&up->timer, jiffies + uart_poll_interval(&up->port) + HZ / 5);
}

static int univ8250_setup_irq(struct uart_8250_port *up)
{
	// Interrupt 0 means the port has none. That counts as success, and univ8250_setup_timer starts
	// polling instead.
	if (!up->port.irq)
		return 0;
	return serial_link_irq_chain(up);
}

static void univ8250_release_irq(struct uart_8250_port *up)
{
	// Waits for a running callback, so the caller must not hold the port lock, which the backup
	// callback takes. Only then can the function go back to plain polling, ready for the next
	// open, and the port leave its chain.
	timer_delete_sync(&up->timer);
	up->timer.function = serial8250_timeout;
	if (up->port.irq)
		serial_unlink_irq_chain(up);
}

static void univ8250_setup_timer(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;

	// A port with this bug and an interrupt runs the backup timer beside it. Without an interrupt
	// the mod_timer below replaces the expiry set here, so the first run comes sooner.
	if (up->bugs & UBUG_THRE) {
		pr_debug("%s - using backup timer\n", port->name ? port->name : "ttyS");
		up->timer.function = serial8250_backup_timeout;
		mod_timer(&up->timer, jiffies + uart_poll_interval(port) + HZ / 5);
	}
	/* Without an interrupt the port is polled. */
	if (!port->irq)
		mod_timer(&up->timer, jiffies + uart_poll_interval(port));
}

static const struct uart_8250_ops univ8250_driver_ops = {
	.setup_irq = univ8250_setup_irq,
	.release_irq = univ8250_release_irq,
	.setup_timer = univ8250_setup_timer,
};

/* ---- The port array ---- */

struct uart_8250_port *serial8250_get_port(int line)
{
	return &serial8250_ports[line];
}

struct uart_8250_port *serial8250_setup_port(int index)
{
	struct uart_8250_port *up;

	if (index < 0 || index >= UART_NR)
		return nullptr;
	up = &serial8250_ports[index];
	up->port.line = index;
	up->port.port_id = index;
	serial8250_init_port(up);
	// Must be read after serial8250_init_port and before the next line puts the shared table in
	// its place. Only the first record set up supplies it.
	if (!univ8250_port_base_ops)
		univ8250_port_base_ops = up->port.ops;
	up->port.ops = &univ8250_port_ops;
	timer_setup(&up->timer, serial8250_timeout, 0);
	up->ops = &univ8250_driver_ops;
	serial8250_set_defaults(up);
	return up;
}

static void serial8250_apply_quirks(struct uart_8250_port *up)
{
	// Only ever adds the quirk; clearing the parameter later does not remove it from a record that
	// has it.
	up->port.quirks |= skip_txen_test ? UART_QUIRK_SKIP_TXEN : 0;
}

/* The console's port stays powered while the console uses it. */
static bool uart_console_registered(struct uart_port *port)
{
	bool registered;

	// A port can have a console attached that is not registered yet, so membership of the console
	// list is checked too, under the list's lock.
	if (!uart_console(port))
		return false;
	console_list_lock();
	registered = !hlist_unhashed(&port->cons->node);
	console_list_unlock();
	return registered;
}

void serial8250_register_ports(struct uart_driver *drv, struct device *dev)
{
	for (unsigned int i = 0; i < nr_uarts; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];

		// A record that has a device was already claimed by another front end and keeps that
		// owner.
		if (up->port.type == PORT_8250_CIR || up->port.dev)
			continue;
		up->port.dev = dev;
		if (uart_console_registered(&up->port))
			serial8250_rpm_get(up);
		serial8250_apply_quirks(up);
		uart_add_one_port(drv, &up->port);
	}
}

void serial8250_suspend_port(int line)
{
	struct uart_8250_port *up = &serial8250_ports[line];
	struct uart_port *port = &up->port;

	/* A console kept on across sleep arms the canary to notice power
	 * loss; the 8250 has no scratch register to hold it. */
	if (!console_suspend_enabled && uart_console(port) && port->type != PORT_8250) {
		serial_out(up, UART_SCR, 0xa5);
		// The canary is armed only if the register really holds the value. Console writes compare
		// it and program the line settings again on a mismatch.
		if (serial_in(up, UART_SCR) == 0xa5)
			up->canary = 0xa5;
	}
	uart_suspend_port(&serial8250_reg, port);
}

void serial8250_resume_port(int line)
{
	struct uart_8250_port *up = &serial8250_ports[line];
	struct uart_port *port = &up->port;

	// Disarmed first, as uart_resume_port takes over bringing the port back.
	up->canary = 0;
	if (up->capabilities & UCAP_NATSEMI_BANKS) {
		unsigned char tmp;

		serial_out(up, UART_LCR, UART_LCR_NS_BANK2);
		tmp = serial_in(up, UART_NS_EXCR2);
		// Bits 4 and 5 must read 01. A value of 0x20, for example, becomes (0x20 & 0x4f) | 0x10 =
		// 0x10. The uartclk below, 14745600, belongs to this setting.
		if ((tmp & 0x30) != 0x10)
			serial_out(up, UART_NS_EXCR2, (tmp & 0x4f) | 0x10);
		serial_out(up, UART_LCR, 0);
		port->uartclk = 921600 * 16;
	}
	uart_resume_port(&serial8250_reg, port);
}

int early_serial_setup(struct uart_port *port)
{
	struct uart_port *p;

	if (port->line >= UART_NR || nr_uarts == 0)
		return -ENODEV;

	// Runs first so that the legacy table cannot overwrite the values stored below; it does its
	// work only once.
	serial8250_isa_init_ports();
	p = &serial8250_ports[port->line].port;
	p->iobase = port->iobase;
	p->membase = port->membase;
	p->irq = port->irq;
	p->irqflags = port->irqflags;
	p->uartclk = port->uartclk;
	p->fifosize = port->fifosize;
	p->regshift = port->regshift;
	p->iotype = port->iotype;
	p->flags = port->flags;
	p->mapbase = port->mapbase;
	p->mapsize = port->mapsize;
	p->private_data = port->private_data;
	p->type = port->type;
	p->line = port->line;

	// Defaults come before the caller's accessors and handler, so that those win.
	serial8250_set_defaults(up_to_u8250p(p));
	if (port->serial_in)
		p->serial_in = port->serial_in;
	if (port->serial_out)
		p->serial_out = port->serial_out;
	if (port->handle_irq)
		p->handle_irq = port->handle_irq;
	return 0;
}

/* Caller holds serial_mutex. */
static struct uart_8250_port *serial8250_find_match_or_unused(const struct uart_port *port)
{
	unsigned int i;

	// Hardware that is already known keeps its line, for instance when a front end describes one
	// of the legacy ports again.
	for (i = 0; i < nr_uarts; i++)
		if (uart_match_port(&serial8250_ports[i].port, port))
			return &serial8250_ports[i];

	/* The line the front end asked for, if it is free. */
	i = port->line;
	if (i < nr_uarts && serial8250_ports[i].port.type == PORT_UNKNOWN && serial8250_ports[i].port.iobase == 0)
		return &serial8250_ports[i];

	// Records with no I/O base go first. The second loop also takes those that still carry an
	// address but where no UART was found.
	for (i = 0; i < nr_uarts; i++)
		if (serial8250_ports[i].port.type == PORT_UNKNOWN && serial8250_ports[i].port.iobase == 0)
			return &serial8250_ports[i];
	for (i = 0; i < nr_uarts; i++)
		if (serial8250_ports[i].port.type == PORT_UNKNOWN)
			return &serial8250_ports[i];

	if (nr_uarts >= UART_NR)
		return nullptr;
	// Every record in use is taken, so the array grows by one; the new line number is the old
	// nr_uarts.
	struct uart_8250_port *up = serial8250_setup_port(nr_uarts);
	if (up)
		nr_uarts++;
	return up;
}

static void serial_8250_overrun_backoff_work(struct work_struct *work)
{
	struct uart_8250_port *up = container_of(to_delayed_work(work), struct uart_8250_port, overrun_backoff);
	struct uart_port *port = &up->port;
	unsigned long flags = uart_port_lock_irqsave(port);

	// Turns reception back on after the back-off. The stored ier and the register change together
	// under the port lock, so that later writes of up->ier keep the bits.
	up->ier |= UART_IER_RLSI | UART_IER_RDI;
	port->read_status_mask |= UART_LSR_DR;
	serial_out(up, UART_IER, up->ier);
	uart_port_unlock_irqrestore(port, flags);
}

// Copies the template into a record and returns its line or a negative error. The template itself
// is not kept, so the caller may reuse it for the next port.
int serial8250_register_8250_port(const struct uart_8250_port *up)
{
	struct uart_8250_port *uart;
	int ret;

	if (up->port.uartclk == 0)
		return -EINVAL;

	mutex_lock(&serial_mutex);
	uart = serial8250_find_match_or_unused(&up->port);
	if (!uart) {
		ret = -ENOSPC;
		goto unlock;
	}
	if (uart->port.type == PORT_8250_CIR) {
		ret = -ENOSPC;
		goto unlock;
	}
	// The old port leaves the serial core before its fields are overwritten.
	if (uart->port.dev)
		uart_remove_one_port(&serial8250_reg, &uart->port);

	uart->port.ctrl_id = up->port.ctrl_id;
	uart->port.port_id = up->port.port_id;
	uart->port.iobase = up->port.iobase;
	uart->port.membase = up->port.membase;
	uart->port.irq = up->port.irq;
	uart->port.irqflags = up->port.irqflags;
	uart->port.uartclk = up->port.uartclk;
	uart->port.fifosize = up->port.fifosize;
	uart->port.regshift = up->port.regshift;
	uart->port.iotype = up->port.iotype;
	uart->port.flags = up->port.flags | UARTF_BOOT_AUTOCONF;
	uart->bugs = up->bugs;
	uart->port.mapbase = up->port.mapbase;
	uart->port.mapsize = up->port.mapsize;
	uart->port.private_data = up->port.private_data;
	uart->tx_loadsz = up->tx_loadsz;
	uart->capabilities = up->capabilities;
	uart->port.throttle = up->port.throttle;
	uart->port.unthrottle = up->port.unthrottle;
	uart->port.rs485_config = up->port.rs485_config;
	uart->port.rs485_supported = up->port.rs485_supported;
	uart->port.rs485 = up->port.rs485;
	uart->rs485_start_tx = up->rs485_start_tx;
	uart->rs485_stop_tx = up->rs485_stop_tx;
	uart->lsr_save_mask = up->lsr_save_mask;
	uart->dma = up->dma;

	// A template with a 16-byte FIFO and no load size sends 16 bytes per burst.
	if (uart->port.fifosize && !up->tx_loadsz)
		uart->tx_loadsz = uart->port.fifosize;

	/* The device's RS-485 properties are read here once the serial core
	 * offers uart_get_rs485_mode; until then the template's settings
	 * stand. */
	uart->port.dev = up->port.dev;

	if (up->port.flags & UARTF_FIXED_TYPE)
		uart->port.type = up->port.type;

	/* No modem-control GPIOs exist in this system. */
	uart->gpios = nullptr;

	// Fills in defaults for the I/O type copied above; the template's own functions follow so that
	// they replace them.
	serial8250_set_defaults(uart);

	if (up->port.serial_in)
		uart->port.serial_in = up->port.serial_in;
	if (up->port.serial_out)
		uart->port.serial_out = up->port.serial_out;
	if (up->port.handle_irq)
		uart->port.handle_irq = up->port.handle_irq;
	if (up->port.set_termios)
		uart->port.set_termios = up->port.set_termios;
	if (up->port.set_ldisc)
		uart->port.set_ldisc = up->port.set_ldisc;
	if (up->port.get_mctrl)
		uart->port.get_mctrl = up->port.get_mctrl;
	if (up->port.set_mctrl)
		uart->port.set_mctrl = up->port.set_mctrl;
	if (up->port.get_divisor)
		uart->port.get_divisor = up->port.get_divisor;
	if (up->port.set_divisor)
		uart->port.set_divisor = up->port.set_divisor;
	if (up->port.startup)
		uart->port.startup = up->port.startup;
	if (up->port.shutdown)
		uart->port.shutdown = up->port.shutdown;
	if (up->port.pm)
		uart->port.pm = up->port.pm;
	if (up->port.handle_break)
		uart->port.handle_break = up->port.handle_break;
	if (up->dl_read)
		uart->dl_read = up->dl_read;
	if (up->dl_write)
		uart->dl_write = up->dl_write;

	// The record is filled in and stays reserved, but the port is not given to the serial core.
	if (uart->port.type == PORT_8250_CIR) {
		pr_info("skipping CIR port at 0x%lx / 0x%llx, IRQ %d\n", uart->port.iobase,
			(unsigned long long)uart->port.mapbase, uart->port.irq);
		ret = 0;
	} else {
		if (uart_console_registered(&uart->port))
			serial8250_rpm_get(uart);
		if (serial8250_isa_config)
			serial8250_isa_config(0, &uart->port, &uart->capabilities);
		serial8250_apply_quirks(uart);
		ret = uart_add_one_port(&serial8250_reg, &uart->port);
		if (ret)
			goto err;
		ret = uart->port.line;
	}

	if (!uart->lsr_save_mask)
		uart->lsr_save_mask = UART_LSR_BRK_ERROR_BITS;
	if (up->overrun_backoff_time_ms > 0) {
		uart->overrun_backoff_time_ms = up->overrun_backoff_time_ms;
		INIT_DELAYED_WORK(&uart->overrun_backoff, serial_8250_overrun_backoff_work);
	} else {
		uart->overrun_backoff_time_ms = 0;
	}
unlock:
	mutex_unlock(&serial_mutex);
	return ret;
err:
	// Drops the owner, or the next registration on this record would try to remove a port that was
	// never added.
	uart->port.dev = nullptr;
	mutex_unlock(&serial_mutex);
	return ret;
}

void serial8250_unregister_port(int line)
{
	struct uart_8250_port *uart = &serial8250_ports[line];

	mutex_lock(&serial_mutex);
	/* RS-485 emulation state is never created in this system. */
	uart_remove_one_port(&serial8250_reg, &uart->port);
	// While the legacy device exists, the line goes back to it as a placeholder of unknown type,
	// which a later registration can claim again.
	if (serial8250_isa_devs) {
		uart->port.flags &= ~UARTF_BOOT_AUTOCONF;
		uart->port.type = PORT_UNKNOWN;
		uart->port.dev = &serial8250_isa_devs->dev;
		uart->port.port_id = line;
		uart->capabilities = 0;
		serial8250_init_port(uart);
		serial8250_apply_quirks(uart);
		uart_add_one_port(&serial8250_reg, &uart->port);
	} else {
		uart->port.dev = nullptr;
	}
	mutex_unlock(&serial_mutex);
}
