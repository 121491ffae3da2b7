// Terminal modes: applying a new mode to the driver and the line
// discipline, the mode ioctls, the user forms of the mode record, and the
// output-queue, flush and throttling services drivers and disciplines
// share.
//
// termios_rwsem orders every reader and writer of termios and
// termios_locked; tty_set_termios holds it for writing across the
// driver's and the discipline's set_termios, which therefore must not take
// it. A mode change that drains or flushes first also holds the writer
// lock, so that no write slips in between the drain and the change.
#include <korvu/capability.h>
#include <korvu/errno.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <korvu/termios.h>
#include <korvu/tty.h>
#include <korvu/tty_ldisc.h>
#include <korvu/uaccess.h>
#include <korvu/wait.h>

namespace {

/* Options of set_termios. */
constexpr int TERMIOS_FLUSH = 1; /* discard input first */
constexpr int TERMIOS_WAIT = 2;  /* let output drain first */
constexpr int TERMIOS_TERMIO = 4; /* the argument is a struct termio */
constexpr int TERMIOS_OLD = 8;   /* the argument is a struct termios */

bool is_pty_master(const struct tty_struct *tty)
{
	return tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER;
}

/* Bits, line and characters pinned by the lock mask keep their old
 * values; the speeds are not pinned. */
void unset_locked_termios(struct tty_struct *tty, const struct ktermios *old)
{
	struct ktermios *termios = &tty->termios;
	const struct ktermios *locked = &tty->termios_locked;
	auto keep = [](tcflag_t now, tcflag_t was, tcflag_t mask) { return (now & ~mask) | (was & mask); };

	termios->c_iflag = keep(termios->c_iflag, old->c_iflag, locked->c_iflag);
	termios->c_oflag = keep(termios->c_oflag, old->c_oflag, locked->c_oflag);
	termios->c_cflag = keep(termios->c_cflag, old->c_cflag, locked->c_cflag);
	termios->c_lflag = keep(termios->c_lflag, old->c_lflag, locked->c_lflag);
	if (locked->c_line)
		termios->c_line = old->c_line;
	for (int i = 0; i < NCCS; i++)
		if (locked->c_cc[i])
			termios->c_cc[i] = old->c_cc[i];
}

void copy_termios(struct tty_struct *tty, struct ktermios *kterm)
{
	down_read(&tty->termios_rwsem);
	*kterm = tty->termios;
	up_read(&tty->termios_rwsem);
}

void copy_termios_locked(struct tty_struct *tty, struct ktermios *kterm)
{
	down_read(&tty->termios_rwsem);
	*kterm = tty->termios_locked;
	up_read(&tty->termios_rwsem);
}

int set_termios(struct tty_struct *tty, void __user *arg, int opt)
{
	struct ktermios tmp_termios;
	int retval = tty_check_change(tty);

	if (retval)
		return retval;

	copy_termios(tty, &tmp_termios);
	if (opt & TERMIOS_TERMIO) {
		if (user_termio_to_kernel_termios(&tmp_termios, (const struct termio __user *)arg))
			return -EFAULT;
	} else if (opt & TERMIOS_OLD) {
		if (user_termios_to_kernel_termios_1(&tmp_termios, (const struct termios __user *)arg))
			return -EFAULT;
	} else {
		if (user_termios_to_kernel_termios(&tmp_termios, (const struct termios2 __user *)arg))
			return -EFAULT;
	}

	/* Both speeds are always valid numbers, whatever form came in. */
	tmp_termios.c_ispeed = tty_termios_input_baud_rate(&tmp_termios);
	tmp_termios.c_ospeed = tty_termios_baud_rate(&tmp_termios);

	if (!(opt & (TERMIOS_FLUSH | TERMIOS_WAIT))) {
		tty_set_termios(tty, &tmp_termios);
		return 0;
	}

	for (;;) {
		retval = wait_event_interruptible(tty->write_wait, !tty_chars_in_buffer(tty));
		if (retval < 0)
			return retval;
		if (tty_write_lock(tty, false) < 0)
			continue; /* interrupted: the wait returns the restart */
		if (!tty_chars_in_buffer(tty))
			break;
		tty_write_unlock(tty);
	}

	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	if (ld) {
		if ((opt & TERMIOS_FLUSH) && ld->ops->flush_buffer)
			ld->ops->flush_buffer(tty);
		tty_ldisc_deref(ld);
	}
	if ((opt & TERMIOS_WAIT) && tty->ops->wait_until_sent) {
		tty->ops->wait_until_sent(tty, 0);
		if (signal_pending(current)) {
			tty_write_unlock(tty);
			return -ERESTARTSYS;
		}
	}

	tty_set_termios(tty, &tmp_termios);
	tty_write_unlock(tty);
	return 0;
}

int get_termio(struct tty_struct *tty, struct termio __user *termio)
{
	struct ktermios kterm;

	copy_termios(tty, &kterm);
	return kernel_termios_to_user_termio(termio, &kterm) ? -EFAULT : 0;
}

/* CLOCAL through the driver, past the lock mask; -EINVAL if the driver
 * would not take it. */
int tty_change_softcar(struct tty_struct *tty, bool enable)
{
	const tcflag_t bit = enable ? CLOCAL : 0;
	struct ktermios old;
	int ret = 0;

	down_write(&tty->termios_rwsem);
	old = tty->termios;
	tty->termios.c_cflag = (tty->termios.c_cflag & ~CLOCAL) | bit;
	if (tty->ops->set_termios)
		tty->ops->set_termios(tty, &old);
	if ((tty->termios.c_cflag & CLOCAL) != bit)
		ret = -EINVAL;
	up_write(&tty->termios_rwsem);
	return ret;
}

/* A line discipline throttles or unthrottles the sender after announcing
 * its intent in flow_change; false if another path changed the flow
 * state meanwhile, and the caller re-checks. */
bool tty_set_throttled(struct tty_struct *tty, bool throttle)
{
	Guard<struct mutex> guard(&tty->throttle_mutex);

	if (test_bit(TTYF_THROTTLED, &tty->flags) == throttle)
		return true;
	if (tty->flow_change != (throttle ? TTY_THROTTLE_SAFE : TTY_UNTHROTTLE_SAFE))
		return false;
	if (throttle) {
		set_bit(TTYF_THROTTLED, &tty->flags);
		if (tty->ops->throttle)
			tty->ops->throttle(tty);
	} else {
		clear_bit(TTYF_THROTTLED, &tty->flags);
		if (tty->ops->unthrottle)
			tty->ops->unthrottle(tty);
	}
	return true;
}

/* Caller holds a discipline reference, or the terminal has none. */
int __tty_perform_flush(struct tty_struct *tty, unsigned long arg)
{
	struct tty_ldisc *ld = tty->ldisc;

	switch (arg) {
	case TCIFLUSH:
	case TCIOFLUSH:
		if (ld && ld->ops->flush_buffer) {
			ld->ops->flush_buffer(tty);
			tty_unthrottle(tty);
		}
		if (arg == TCIFLUSH)
			break;
		tty_driver_flush_buffer(tty);
		break;
	case TCOFLUSH:
		tty_driver_flush_buffer(tty);
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

} // namespace

extern "C" {

unsigned int tty_chars_in_buffer(struct tty_struct *tty)
{
	if (tty->ops->chars_in_buffer)
		return tty->ops->chars_in_buffer(tty);
	return 0;
}

unsigned int tty_write_room(struct tty_struct *tty)
{
	if (tty->ops->write_room)
		return tty->ops->write_room(tty);
	return 2048;
}

void tty_driver_flush_buffer(struct tty_struct *tty)
{
	if (tty->ops->flush_buffer)
		tty->ops->flush_buffer(tty);
}

void tty_unthrottle(struct tty_struct *tty)
{
	down_write(&tty->termios_rwsem);
	if (test_and_clear_bit(TTYF_THROTTLED, &tty->flags) && tty->ops->unthrottle)
		tty->ops->unthrottle(tty);
	tty->flow_change = TTY_FLOW_NO_CHANGE;
	up_write(&tty->termios_rwsem);
}

bool tty_throttle_safe(struct tty_struct *tty) { return tty_set_throttled(tty, true); }

bool tty_unthrottle_safe(struct tty_struct *tty) { return tty_set_throttled(tty, false); }

/* A timeout of 0 waits without limit. */
void tty_wait_until_sent(struct tty_struct *tty, long timeout)
{
	if (!timeout)
		timeout = MAX_SCHEDULE_TIMEOUT;

	timeout = wait_event_interruptible_timeout(tty->write_wait, !tty_chars_in_buffer(tty), timeout);
	if (timeout <= 0)
		return;

	if (timeout == MAX_SCHEDULE_TIMEOUT)
		timeout = 0;
	if (tty->ops->wait_until_sent)
		tty->ops->wait_until_sent(tty, (int)timeout);
}

void tty_encode_baud_rate(struct tty_struct *tty, speed_t ibaud, speed_t obaud)
{
	tty_termios_encode_baud_rate(&tty->termios, ibaud, obaud);
}

/* The driver adjusts the new mode to what it can do; without set_termios
 * only HUPCL, CREAD and CLOCAL change in the control word. */
int tty_set_termios(struct tty_struct *tty, struct ktermios *new_termios)
{
	/* A master's mode is its slave's business. */
	WARN_ON(is_pty_master(tty));

	down_write(&tty->termios_rwsem);
	struct ktermios old_termios = tty->termios;
	tty->termios = *new_termios;
	unset_locked_termios(tty, &old_termios);
	/* Only drivers set the extra frame bit. */
	tty->termios.c_cflag = (tty->termios.c_cflag & ~ADDRB) | (old_termios.c_cflag & ADDRB);

	if (tty->ops->set_termios)
		tty->ops->set_termios(tty, &old_termios);
	else
		tty_termios_copy_hw(&tty->termios, &old_termios);

	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	if (ld) {
		if (ld->ops->set_termios)
			ld->ops->set_termios(tty, &old_termios);
		tty_ldisc_deref(ld);
	}
	up_write(&tty->termios_rwsem);
	return 0;
}

int tty_mode_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	struct tty_struct *real_tty = is_pty_master(tty) ? tty->link : tty;
	void __user *p = (void __user *)arg;
	struct ktermios kterm;

	switch (cmd) {
	case TCGETS:
		copy_termios(real_tty, &kterm);
		return kernel_termios_to_user_termios_1((struct termios __user *)p, &kterm) ? -EFAULT : 0;
	case TCGETS2:
		copy_termios(real_tty, &kterm);
		return kernel_termios_to_user_termios((struct termios2 __user *)p, &kterm) ? -EFAULT : 0;
	case TCSETSF:
		return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_OLD);
	case TCSETSW:
		return set_termios(real_tty, p, TERMIOS_WAIT | TERMIOS_OLD);
	case TCSETS:
		return set_termios(real_tty, p, TERMIOS_OLD);
	case TCSETSF2:
		return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT);
	case TCSETSW2:
		return set_termios(real_tty, p, TERMIOS_WAIT);
	case TCSETS2:
		return set_termios(real_tty, p, 0);
	case TCGETA:
		return get_termio(real_tty, (struct termio __user *)p);
	case TCSETAF:
		return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_TERMIO);
	case TCSETAW:
		return set_termios(real_tty, p, TERMIOS_WAIT | TERMIOS_TERMIO);
	case TCSETA:
		return set_termios(real_tty, p, TERMIOS_TERMIO);
	case TIOCGLCKTRMIOS:
		copy_termios_locked(real_tty, &kterm);
		return kernel_termios_to_user_termios_1((struct termios __user *)p, &kterm) ? -EFAULT : 0;
	case TIOCSLCKTRMIOS:
		if (!capable(CAP_CHECKPOINT_RESTORE) && !capable(CAP_SYS_ADMIN))
			return -EPERM;
		copy_termios_locked(real_tty, &kterm);
		if (user_termios_to_kernel_termios_1(&kterm, (const struct termios __user *)p))
			return -EFAULT;
		down_write(&real_tty->termios_rwsem);
		real_tty->termios_locked = kterm;
		up_write(&real_tty->termios_rwsem);
		return 0;
	case TCGETX:
	case TCSETX:
	case TCSETXW:
	case TCSETXF:
		return -ENOTTY;
	case TIOCGSOFTCAR:
		copy_termios(real_tty, &kterm);
		return put_user((kterm.c_cflag & CLOCAL) ? 1 : 0, (int __user *)p) ? -EFAULT : 0;
	case TIOCSSOFTCAR: {
		int enable;
		if (get_user(enable, (int __user *)p))
			return -EFAULT;
		return tty_change_softcar(real_tty, enable != 0);
	}
	default:
		return -ENOIOCTLCMD;
	}
}

/* Flush and flow-control requests for line disciplines, then the mode
 * requests. Caller holds a discipline reference. */
int n_tty_ioctl_helper(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	int retval;

	switch (cmd) {
	case TCXONC:
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		switch (arg) {
		case TCOOFF: {
			Guard<spinlock_t, IrqSave> guard(&tty->flow.lock);
			if (!tty->flow.tco_stopped) {
				tty->flow.tco_stopped = true;
				__stop_tty(tty);
			}
			break;
		}
		case TCOON: {
			Guard<spinlock_t, IrqSave> guard(&tty->flow.lock);
			if (tty->flow.tco_stopped) {
				tty->flow.tco_stopped = false;
				__start_tty(tty);
			}
			break;
		}
		case TCIOFF:
			if (tty->termios.c_cc[VSTOP])
				retval = tty_send_xchar(tty, tty->termios.c_cc[VSTOP]);
			break;
		case TCION:
			if (tty->termios.c_cc[VSTART])
				retval = tty_send_xchar(tty, tty->termios.c_cc[VSTART]);
			break;
		default:
			return -EINVAL;
		}
		return retval;
	case TCFLSH:
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		return __tty_perform_flush(tty, arg);
	default:
		return tty_mode_ioctl(tty, cmd, arg);
	}
}

int tty_perform_flush(struct tty_struct *tty, unsigned long arg)
{
	int retval = tty_check_change(tty);

	if (retval)
		return retval;

	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	retval = __tty_perform_flush(tty, arg);
	if (ld)
		tty_ldisc_deref(ld);
	return retval;
}

int user_termios_to_kernel_termios(struct ktermios *k, const struct termios2 __user *u)
{
	return copy_from_user(k, u, sizeof(struct termios2));
}

int kernel_termios_to_user_termios(struct termios2 __user *u, const struct ktermios *k)
{
	return copy_to_user(u, k, sizeof(struct termios2));
}

int user_termios_to_kernel_termios_1(struct ktermios *k, const struct termios __user *u)
{
	return copy_from_user(k, u, sizeof(struct termios));
}

int kernel_termios_to_user_termios_1(struct termios __user *u, const struct ktermios *k)
{
	return copy_to_user(u, k, sizeof(struct termios));
}

/* The short form carries the low halves of the flag words: the high
 * halves keep their values. */
int user_termio_to_kernel_termios(struct ktermios *k, const struct termio __user *u)
{
	struct termio v;

	if (copy_from_user(&v, u, sizeof(struct termio)))
		return -EFAULT;

	k->c_iflag = (k->c_iflag & 0xffff0000) | v.c_iflag;
	k->c_oflag = (k->c_oflag & 0xffff0000) | v.c_oflag;
	k->c_cflag = (k->c_cflag & 0xffff0000) | v.c_cflag;
	k->c_lflag = (k->c_lflag & 0xffff0000) | v.c_lflag;
	k->c_line = v.c_line;
	memcpy(k->c_cc, v.c_cc, NCC);
	return 0;
}

int kernel_termios_to_user_termio(struct termio __user *u, const struct ktermios *k)
{
	struct termio v;

	memset(&v, 0, sizeof(v));
	v.c_iflag = (unsigned short)k->c_iflag;
	v.c_oflag = (unsigned short)k->c_oflag;
	v.c_cflag = (unsigned short)k->c_cflag;
	v.c_lflag = (unsigned short)k->c_lflag;
	v.c_line = k->c_line;
	memcpy(v.c_cc, k->c_cc, NCC);
	return copy_to_user(u, &v, sizeof(struct termio));
}

} // extern "C"
