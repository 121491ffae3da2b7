// The terminal-core services the line discipline calls, for host tests:
// the core itself runs only in the image, so the discipline is tested
// against these, which keep the core's rules that matter to it (flow stop
// and start, driver room and output, throttling) and record the calls
// the tests look at. Nothing here is linked into the image.
#include <korvu/errno.h>
#include <korvu/termios.h>
#include <korvu/tty.h>
#include <korvu/tty_flip.h>
#include <korvu/tty_ldisc.h>
#include <korvu/tty_port.h>

#include "n_tty_host_core.h"

struct host_core_calls host_core_calls;

extern "C" {

int tty_put_char(struct tty_struct *tty, u8 c)
{
	if (tty->ops->put_char)
		return tty->ops->put_char(tty, c);
	return tty->ops->write(tty, &c, 1);
}

unsigned int tty_write_room(struct tty_struct *tty)
{
	return tty->ops->write_room ? tty->ops->write_room(tty) : 2048;
}

unsigned int tty_chars_in_buffer(struct tty_struct *tty)
{
	return tty->ops->chars_in_buffer ? tty->ops->chars_in_buffer(tty) : 0;
}

void stop_tty(struct tty_struct *tty)
{
	if (tty->flow.stopped)
		return;
	tty->flow.stopped = true;
	if (tty->ops->stop)
		tty->ops->stop(tty);
}

void start_tty(struct tty_struct *tty)
{
	if (!tty->flow.stopped || tty->flow.tco_stopped)
		return;
	tty->flow.stopped = false;
	if (tty->ops->start)
		tty->ops->start(tty);
}

void tty_driver_flush_buffer(struct tty_struct *tty)
{
	host_core_calls.driver_flushes++;
}

bool tty_throttle_safe(struct tty_struct *tty)
{
	if (tty->flow_change != TTY_THROTTLE_SAFE)
		return false;
	set_bit(TTYF_THROTTLED, &tty->flags);
	return true;
}

bool tty_unthrottle_safe(struct tty_struct *tty)
{
	if (!test_bit(TTYF_THROTTLED, &tty->flags))
		return true;
	if (tty->flow_change != TTY_UNTHROTTLE_SAFE)
		return false;
	clear_bit(TTYF_THROTTLED, &tty->flags);
	return true;
}

void tty_unthrottle(struct tty_struct *tty)
{
	clear_bit(TTYF_THROTTLED, &tty->flags);
}

int __tty_check_change(struct tty_struct *tty, int sig)
{
	return 0;
}

int tty_check_change(struct tty_struct *tty)
{
	return 0;
}

bool tty_hung_up_p(struct file *filp)
{
	return false;
}

void tty_wakeup(struct tty_struct *tty) {}

ssize_t redirected_tty_write(struct kiocb *iocb, struct iov_iter *from)
{
	return -EIO;
}

int n_tty_ioctl_helper(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	return -ENOTTY;
}

bool tty_buffer_restart_work(struct tty_port *port)
{
	host_core_calls.worker_restarts++;
	return true;
}

void tty_buffer_flush_work(struct tty_port *port) {}

int tty_register_ldisc(struct tty_ldisc_ops *new_ldisc)
{
	return 0;
}

} /* extern "C" */
