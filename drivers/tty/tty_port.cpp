// Terminal ports: the persistent state of a line, and the common open,
// carrier wait, close, drain and hang-up steps drivers build on.
//
// Locking: `lock` (interrupts off) guards `tty`, `count` and
// `blocked_open`; `mutex` orders activate against shutdown; `buf_mutex`
// guards the transmit page. tty_port_block_til_ready is entered with the
// tty lock held and drops it only while it sleeps.
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs_file.h>
#include <korvu/gfp.h>
#include <korvu/jiffies.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/serdev.h>
#include <korvu/slab.h>
#include <korvu/termios.h>
#include <korvu/timer.h>
#include <korvu/tty.h>
#include <korvu/tty_flip.h>
#include <korvu/tty_ldisc.h>
#include <korvu/tty_port.h>
#include <uapi/korvu/fcntl.h>

namespace {

constexpr unsigned int XMIT_FIFO_SIZE = 4096;

bool tty_clocal(const struct tty_struct *tty) { return tty->termios.c_cflag & CLOCAL; }
bool tty_baud_code(const struct tty_struct *tty) { return tty->termios.c_cflag & CBAUD; }

/* The last close or a hang-up: the hardware goes quiet (a modem hangs up
 * with HUPCL), except on a console. */
void tty_port_shutdown(struct tty_port *port, struct tty_struct *tty)
{
	Guard<struct mutex> guard(&port->mutex);

	if (port->console)
		return;
	if (tty_port_initialized(port)) {
		tty_port_set_initialized(port, false);
		if (tty && (tty->termios.c_cflag & HUPCL))
			tty_port_lower_dtr_rts(port);
		if (port->ops && port->ops->shutdown)
			port->ops->shutdown(port);
	}
}

/* Extra wait after the output drained, for the characters still in the
 * hardware: about drain_delay characters' time, at least a tenth of a
 * second, two seconds at slow speeds. */
void tty_port_drain_delay(struct tty_port *port, struct tty_struct *tty)
{
	const unsigned int bps = tty_termios_baud_rate(&tty->termios);
	long timeout;

	if (bps > 1200) {
		timeout = (unsigned int)(HZ * 10 * (unsigned int)port->drain_delay) / bps;
		timeout = max_t(long, timeout, HZ / 10);
	} else {
		timeout = 2 * HZ;
	}
	schedule_timeout_interruptible(timeout);
}

void tty_port_destructor(struct kref *kref)
{
	struct tty_port *port = container_of(kref, struct tty_port, kref);

	/* A terminal still uses the port's receive path. */
	if (WARN_ON(port->itty))
		return;
	tty_port_free_xmit_buf(port);
	tty_port_destroy(port);
	if (port->ops && port->ops->destruct)
		port->ops->destruct(port);
	else
		kfree(port);
}

} // namespace

extern "C" {

const struct tty_port_client_operations tty_port_default_client_ops = {
	.receive_buf = tty_port_default_receive_buf,
	.lookahead_buf = tty_port_default_lookahead_buf,
	.write_wakeup = tty_port_default_wakeup,
};

void tty_port_init(struct tty_port *port)
{
	memset(port, 0, sizeof(*port));
	tty_buffer_init(port);
	init_waitqueue_head(&port->open_wait);
	init_waitqueue_head(&port->delta_msr_wait);
	mutex_init(&port->mutex);
	mutex_init(&port->buf_mutex);
	spin_lock_init(&port->lock);
	port->close_delay = (50 * HZ) / 100;
	port->closing_wait = (3000 * HZ) / 100;
	port->client_ops = &tty_port_default_client_ops;
	kref_init(&port->kref);
}

void tty_port_link_device(struct tty_port *port, struct tty_driver *driver, unsigned int index)
{
	if (WARN_ON(index >= driver->num))
		return;
	driver->ports[index] = port;
}

struct device *tty_port_register_device_attr(struct tty_port *port, struct tty_driver *driver, unsigned int index,
					     struct device *device, void *drvdata,
					     const struct attribute_group **attr_grp)
{
	tty_port_link_device(port, driver, index);
	return tty_register_device_attr(driver, index, device, drvdata, attr_grp);
}

struct device *tty_port_register_device(struct tty_port *port, struct tty_driver *driver, unsigned int index,
					struct device *device)
{
	return tty_port_register_device_attr(port, driver, index, device, nullptr, nullptr);
}

/* The serial device bus gets the first look at the port; only a host
 * without serial devices makes it a terminal device. */
struct device *tty_port_register_device_attr_serdev(struct tty_port *port, struct tty_driver *driver,
						    unsigned int index, struct device *host,
						    struct device *parent, void *drvdata,
						    const struct attribute_group **attr_grp)
{
	tty_port_link_device(port, driver, index);

	struct device *dev = serdev_tty_port_register(port, host, parent, driver, index);
	if (PTR_ERR(dev) != -ENODEV)
		return dev;
	return tty_register_device_attr(driver, index, parent, drvdata, attr_grp);
}

struct device *tty_port_register_device_serdev(struct tty_port *port, struct tty_driver *driver,
					       unsigned int index, struct device *host, struct device *parent)
{
	return tty_port_register_device_attr_serdev(port, driver, index, host, parent, nullptr, nullptr);
}

void tty_port_unregister_device(struct tty_port *port, struct tty_driver *driver, unsigned int index)
{
	if (serdev_tty_port_unregister(port) == 0)
		return;
	tty_unregister_device(driver, index);
}

int tty_port_install(struct tty_port *port, struct tty_driver *driver, struct tty_struct *tty)
{
	tty->port = port;
	return tty_standard_install(driver, tty);
}

int tty_port_alloc_xmit_buf(struct tty_port *port)
{
	Guard<struct mutex> guard(&port->buf_mutex);

	if (!port->xmit_buf) {
		port->xmit_buf = (u8 *)get_zeroed_page(GFP_KERNEL);
		if (!port->xmit_buf)
			return -ENOMEM;
		kfifo_init(&port->xmit_fifo, port->xmit_buf, XMIT_FIFO_SIZE);
	}
	return 0;
}

void tty_port_free_xmit_buf(struct tty_port *port)
{
	Guard<struct mutex> guard(&port->buf_mutex);

	free_page((unsigned long)port->xmit_buf);
	port->xmit_buf = nullptr;
	port->xmit_fifo = {};
}

/* For ports that are not freed through tty_port_put. */
void tty_port_destroy(struct tty_port *port)
{
	tty_buffer_cancel_work(port);
	tty_buffer_free_all(port);
}

void tty_port_put(struct tty_port *port)
{
	if (port)
		kref_put(&port->kref, tty_port_destructor);
}

struct tty_struct *tty_port_tty_get(struct tty_port *port)
{
	Guard<spinlock_t, IrqSave> guard(&port->lock);
	return port->tty ? tty_kref_get(port->tty) : nullptr;
}

void tty_port_tty_set(struct tty_port *port, struct tty_struct *tty)
{
	Guard<spinlock_t, IrqSave> guard(&port->lock);

	if (port->tty)
		tty_kref_put(port->tty);
	port->tty = tty ? tty_kref_get(tty) : nullptr;
}

void tty_port_tty_wakeup(struct tty_port *port) { port->client_ops->write_wakeup(port); }

void __tty_port_tty_hangup(struct tty_port *port, bool check_clocal, bool async)
{
	struct tty_struct *tty = tty_port_tty_get(port);

	if (!tty)
		return;
	if (!check_clocal || !tty_clocal(tty)) {
		if (async)
			tty_hangup(tty);
		else
			tty_vhangup(tty);
	}
	tty_kref_put(tty);
}

bool tty_port_carrier_raised(struct tty_port *port)
{
	if (!port->ops || !port->ops->carrier_raised)
		return true;
	return port->ops->carrier_raised(port);
}

void tty_port_raise_dtr_rts(struct tty_port *port)
{
	if (port->ops && port->ops->dtr_rts)
		port->ops->dtr_rts(port, true);
}

void tty_port_lower_dtr_rts(struct tty_port *port)
{
	if (port->ops && port->ops->dtr_rts)
		port->ops->dtr_rts(port, false);
}

/* Caller holds the tty lock. While it waits the opener gives its count
 * back, so that a close in the meantime sees the true number of users. */
int tty_port_block_til_ready(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
	if (tty_io_error(tty)) {
		tty_port_set_active(port, true);
		return 0;
	}
	if (!filp || (filp->f_flags & O_NONBLOCK)) {
		if (tty_baud_code(tty))
			tty_port_raise_dtr_rts(port);
		tty_port_set_active(port, true);
		return 0;
	}

	/* CLOCAL as the opener found it holds for the whole wait. */
	const bool do_clocal = tty_clocal(tty);
	int retval = 0;
	DEFINE_WAIT(wait);

	{
		Guard<spinlock_t, IrqSave> guard(&port->lock);
		port->count--;
		port->blocked_open++;
	}

	for (;;) {
		if (tty_baud_code(tty) && tty_port_initialized(port))
			tty_port_raise_dtr_rts(port);
		prepare_to_wait(&port->open_wait, &wait, TASK_INTERRUPTIBLE);
		if (tty_hung_up_p(filp) || !tty_port_initialized(port)) {
			retval = (port->flags & ASYNC_HUP_NOTIFY) ? -EAGAIN : -ERESTARTSYS;
			break;
		}
		if (do_clocal || tty_port_carrier_raised(port))
			break;
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		tty_unlock(tty);
		schedule();
		tty_lock(tty);
	}
	finish_wait(&port->open_wait, &wait);

	{
		Guard<spinlock_t, IrqSave> guard(&port->lock);
		/* A hang-up meanwhile reset the count; it stays so. */
		if (!tty_hung_up_p(filp))
			port->count++;
		port->blocked_open--;
	}
	if (retval == 0)
		tty_port_set_active(port, true);
	return retval;
}

/* An activate error is returned with the count still taken: the caller's
 * close path gives it back. */
int tty_port_open(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
	{
		Guard<spinlock_t, IrqSave> guard(&port->lock);
		++port->count;
	}
	tty_port_tty_set(port, tty);

	{
		Guard<struct mutex> guard(&port->mutex);

		if (!tty_port_initialized(port)) {
			clear_bit(TTYF_IO_ERROR, &tty->flags);
			if (port->ops && port->ops->activate) {
				int retval = port->ops->activate(port, tty);
				if (retval)
					return retval;
			}
			tty_port_set_initialized(port, true);
		}
	}
	return tty_port_block_til_ready(port, tty, filp);
}

/* 1 when this was the last close of the port and the caller shuts it
 * down, with the output drained and the discipline's input discarded. */
int tty_port_close_start(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
	if (tty_hung_up_p(filp))
		return 0;

	{
		Guard<spinlock_t, IrqSave> guard(&port->lock);

		if (tty->count == 1 && port->count != 1) {
			pr_warn("%s %s: %s: tty->count = 1 port count = %d\n", tty_driver_name(tty), tty_name(tty),
				"tty_port_close_start", port->count);
			port->count = 1;
		}
		if (--port->count < 0) {
			pr_warn("%s %s: %s: bad port count (%d)\n", tty_driver_name(tty), tty_name(tty),
				"tty_port_close_start", port->count);
			port->count = 0;
		}
		if (port->count)
			return 0;
	}

	tty->closing = true;

	if (tty_port_initialized(port)) {
		/* Output the user stopped would never drain. */
		if (tty->flow.tco_stopped)
			tty_driver_flush_buffer(tty);
		if (port->closing_wait != ASYNC_CLOSING_WAIT_NONE)
			tty_wait_until_sent(tty, port->closing_wait);
		if (port->drain_delay)
			tty_port_drain_delay(port, tty);
	}
	tty_ldisc_flush(tty);
	return 1;
}

void tty_port_close_end(struct tty_port *port, struct tty_struct *tty)
{
	tty_ldisc_flush(tty);
	tty->closing = false;

	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	if (port->blocked_open) {
		spin_unlock_irqrestore(&port->lock, flags);
		if (port->close_delay)
			msleep_interruptible(jiffies_to_msecs(port->close_delay));
		spin_lock_irqsave(&port->lock, flags);
		wake_up_interruptible(&port->open_wait);
	}
	spin_unlock_irqrestore(&port->lock, flags);
	tty_port_set_active(port, false);
}

void tty_port_close(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
	if (tty_port_close_start(port, tty, filp) == 0)
		return;
	tty_port_shutdown(port, tty);
	if (!port->console)
		set_bit(TTYF_IO_ERROR, &tty->flags);
	tty_port_close_end(port, tty);
	tty_port_tty_set(port, nullptr);
}

void tty_port_hangup(struct tty_port *port)
{
	struct tty_struct *tty;

	{
		Guard<spinlock_t, IrqSave> guard(&port->lock);
		port->count = 0;
		tty = port->tty;
		if (tty)
			set_bit(TTYF_IO_ERROR, &tty->flags);
		/* The port's reference moves here and is dropped below. */
		port->tty = nullptr;
	}
	tty_port_set_active(port, false);
	tty_port_shutdown(port, tty);
	if (tty)
		tty_kref_put(tty);
	wake_up_interruptible(&port->open_wait);
	wake_up_interruptible(&port->delta_msr_wait);
}

/* The default client: the line discipline of the terminal on the receive
 * path, if it has one and no change is in progress. */
size_t tty_port_default_receive_buf(struct tty_port *port, const u8 *chars, const u8 *flags, size_t count)
{
	struct tty_struct *tty = READ_ONCE(port->itty);

	if (!tty)
		return 0;
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	if (!ld)
		return 0;
	size_t ret = tty_ldisc_receive_buf(ld, chars, flags, count);
	tty_ldisc_deref(ld);
	return ret;
}

void tty_port_default_lookahead_buf(struct tty_port *port, const u8 *chars, const u8 *flags, size_t count)
{
	struct tty_struct *tty = READ_ONCE(port->itty);

	if (!tty)
		return;
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	if (!ld)
		return;
	if (ld->ops->lookahead_buf)
		ld->ops->lookahead_buf(ld->tty, chars, flags, count);
	tty_ldisc_deref(ld);
}

void tty_port_default_wakeup(struct tty_port *port)
{
	struct tty_struct *tty = tty_port_tty_get(port);

	if (tty) {
		tty_wakeup(tty);
		tty_kref_put(tty);
	}
}

} // extern "C"
