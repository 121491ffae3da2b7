// Terminal control: the ioctl dispatcher, window size, breaks, console
// redirection, output stop and start, the hang-up and the secure
// attention key.
//
// The dispatcher answers the core's own commands, then offers the rest to
// job control, the driver and the line discipline in that order; each
// command takes only the lock it needs. A hang-up detaches every open
// file of a terminal (except /dev/console files) by swapping their
// operations for hung_up_tty_fops, signals the session and resets the
// discipline; it runs under the tty lock, synchronously or from
// hangup_work.

#include <korvu/capability.h>
#include <korvu/compat.h>
#include <korvu/delay.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/fdtable.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/kdev_t.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/signal.h>
#include <korvu/string.h>
#include <korvu/termios.h>
#include <korvu/tty.h>
#include <korvu/tty_flip.h>
#include <korvu/tty_port.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/ioctls.h>

#include "tty_internal.h"

/* Output flow. */

void __stop_tty(struct tty_struct *tty)
{
	if (tty->flow.stopped)
		return;
	tty->flow.stopped = true;
	if (tty->ops->stop)
		tty->ops->stop(tty);
}

void stop_tty(struct tty_struct *tty)
{
	unsigned long flags;

	spin_lock_irqsave(&tty->flow.lock, flags);
	__stop_tty(tty);
	spin_unlock_irqrestore(&tty->flow.lock, flags);
}

void __start_tty(struct tty_struct *tty)
{
	if (!tty->flow.stopped || tty->flow.tco_stopped)
		return;
	tty->flow.stopped = false;
	if (tty->ops->start)
		tty->ops->start(tty);
	tty_wakeup(tty);
}

void start_tty(struct tty_struct *tty)
{
	unsigned long flags;

	spin_lock_irqsave(&tty->flow.lock, flags);
	__start_tty(tty);
	spin_unlock_irqrestore(&tty->flow.lock, flags);
}

/* Hang-up. */

/* Takes the console redirection away from this terminal's files. */
static struct file *tty_release_redirect(struct tty_struct *tty)
{
	struct file *f = nullptr;

	spin_lock(&redirect_lock);
	if (redirect && file_tty(redirect) == tty) {
		f = redirect;
		redirect = nullptr;
	}
	spin_unlock(&redirect_lock);
	return f;
}

static void __tty_hangup(struct tty_struct *tty, int exit_session)
{
	struct file *cons_filp = nullptr;
	struct file *f;
	struct tty_file_private *priv;
	int closecount = 0, n;
	int refs;

	if (!tty)
		return;

	f = tty_release_redirect(tty);

	tty_lock(tty);
	if (test_bit(TTYF_HUNG_UP, &tty->flags)) {
		tty_unlock(tty);
		if (f)
			fput(f);
		return;
	}

	set_bit(TTYF_HANGING_UP, &tty->flags);
	check_tty_count(tty, "tty_hangup");

	spin_lock(&tty->files_lock);
	list_for_each_entry(priv, &tty->tty_files, list) {
		struct file *filp = priv->file;

		if (filp->f_op->write_iter == redirected_tty_write)
			cons_filp = filp;
		if (filp->f_op->write_iter != tty_write)
			continue;
		closecount++;
		__tty_fasync(-1, filp, 0);
		filp->f_op = &hung_up_tty_fops;
	}
	spin_unlock(&tty->files_lock);

	refs = tty_signal_session_leader(tty, exit_session);
	while (refs--)
		tty_kref_put(tty);

	tty_ldisc_hangup(tty, cons_filp != nullptr);

	spin_lock_irq(&tty->ctrl.lock);
	clear_bit(TTYF_THROTTLED, &tty->flags);
	clear_bit(TTYF_DO_WRITE_WAKEUP, &tty->flags);
	put_pid(tty->ctrl.session);
	put_pid(tty->ctrl.pgrp);
	tty->ctrl.session = nullptr;
	tty->ctrl.pgrp = nullptr;
	tty->ctrl.pktstatus = 0;
	spin_unlock_irq(&tty->ctrl.lock);

	/* A console file keeps the terminal open: close the hung-up files
	 * on the driver instead of hanging the line up. */
	if (cons_filp) {
		if (tty->ops->close)
			for (n = 0; n < closecount; n++)
				tty->ops->close(tty, cons_filp);
	} else if (tty->ops->hangup) {
		tty->ops->hangup(tty);
	}

	set_bit(TTYF_HUNG_UP, &tty->flags);
	clear_bit(TTYF_HANGING_UP, &tty->flags);
	tty_unlock(tty);
	if (f)
		fput(f);
}

void do_tty_hangup(struct work_struct *work)
{
	struct tty_struct *tty = container_of(work, struct tty_struct, hangup_work);

	__tty_hangup(tty, 0);
}

void tty_hangup(struct tty_struct *tty) { schedule_work(&tty->hangup_work); }

void tty_vhangup(struct tty_struct *tty) { __tty_hangup(tty, 0); }

void tty_vhangup_session(struct tty_struct *tty) { __tty_hangup(tty, 1); }

void tty_vhangup_self(void)
{
	struct tty_struct *tty = get_current_tty();

	if (tty) {
		tty_vhangup(tty);
		tty_kref_put(tty);
	}
}

/* The secure attention key. */

unsigned int this_tty(const void *t, struct file *file, unsigned int fd)
{
	if (likely(file->f_op->read_iter != tty_read))
		return 0;
	return file_tty(file) != t ? 0 : fd + 1;
}

static int this_tty_fd(const void *t, struct file *file, unsigned int fd) { return (int)this_tty(t, file, fd); }

void __do_SAK(struct tty_struct *tty)
{
	struct task_struct *g, *p;
	struct pid *session;
	unsigned long flags;
	int i;

	spin_lock_irqsave(&tty->ctrl.lock, flags);
	session = get_pid(tty->ctrl.session);
	spin_unlock_irqrestore(&tty->ctrl.lock, flags);

	tty_ldisc_flush(tty);
	tty_driver_flush_buffer(tty);

	read_lock(&tasklist_lock);
	if (session) {
		hlist_for_each_entry(p, &session->tasks[PIDTYPE_SID], pid_links[PIDTYPE_SID]) {
			pr_notice("%s %s: SAK: killed process %d (%s): by session\n", tty_driver_name(tty),
				  tty_name(tty), task_pid_nr(p), p->comm);
			group_send_sig_info(SIGKILL, SINFO_PRIV, p, PIDTYPE_SID);
		}
	}
	for_each_process(g) {
		for_each_thread(g, p) {
			if (p->signal->tty == tty) {
				pr_notice("%s %s: SAK: killed process %d (%s): by controlling tty\n",
					  tty_driver_name(tty), tty_name(tty), task_pid_nr(p), p->comm);
				group_send_sig_info(SIGKILL, SINFO_PRIV, p, PIDTYPE_SID);
				continue;
			}
			task_lock(p);
			i = p->files ? iterate_fd(p->files, 0, this_tty_fd, tty) : 0;
			if (i != 0) {
				pr_notice("%s %s: SAK: killed process %d (%s): by fd#%d\n", tty_driver_name(tty),
					  tty_name(tty), task_pid_nr(p), p->comm, i - 1);
				group_send_sig_info(SIGKILL, SINFO_PRIV, p, PIDTYPE_SID);
			}
			task_unlock(p);
		}
	}
	read_unlock(&tasklist_lock);
	put_pid(session);
}

void do_SAK_work(struct work_struct *work)
{
	struct tty_struct *tty = container_of(work, struct tty_struct, SAK_work);

	__do_SAK(tty);
}

void do_SAK(struct tty_struct *tty)
{
	if (tty)
		schedule_work(&tty->SAK_work);
}

/* Commands. */

static int tiocsti(struct tty_struct *tty, u8 __user *p)
{
	struct tty_ldisc *ld;
	u8 ch;

	if (!tty_legacy_tiocsti && !capable(CAP_SYS_ADMIN))
		return -EIO;
	if ((current->signal->tty != tty) && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (get_user(ch, p))
		return -EFAULT;
	tty_audit_tiocsti(tty, ch);
	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	tty_buffer_lock_exclusive(tty->port);
	if (ld->ops->receive_buf)
		ld->ops->receive_buf(tty, &ch, nullptr, 1);
	tty_buffer_unlock_exclusive(tty->port);
	tty_ldisc_deref(ld);
	return 0;
}

static int tiocgwinsz(struct tty_struct *tty, struct winsize __user *arg)
{
	int err;

	mutex_lock(&tty->winsize_mutex);
	err = copy_to_user(arg, &tty->winsize, sizeof(*arg)) ? -EFAULT : 0;
	mutex_unlock(&tty->winsize_mutex);
	return err;
}

int tty_do_resize(struct tty_struct *tty, struct winsize *ws)
{
	struct pid *pgrp;

	mutex_lock(&tty->winsize_mutex);
	if (!memcmp(ws, &tty->winsize, sizeof(*ws)))
		goto done;

	pgrp = tty_get_pgrp(tty);
	if (pgrp)
		kill_pgrp(pgrp, SIGWINCH, 1);
	put_pid(pgrp);
	tty->winsize = *ws;
done:
	mutex_unlock(&tty->winsize_mutex);
	return 0;
}

static int tiocswinsz(struct tty_struct *tty, struct winsize __user *arg)
{
	struct winsize tmp_ws;

	if (copy_from_user(&tmp_ws, arg, sizeof(*arg)))
		return -EFAULT;
	if (tty->ops->resize)
		return tty->ops->resize(tty, &tmp_ws);
	return tty_do_resize(tty, &tmp_ws);
}

static int tioccons(struct file *file)
{
	struct tty_struct *tty = file_tty(file);

	if (tty != tty_pair_get_tty(tty))
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (file->f_op->write_iter == redirected_tty_write) {
		struct file *f;

		spin_lock(&redirect_lock);
		f = redirect;
		redirect = nullptr;
		spin_unlock(&redirect_lock);
		if (f)
			fput(f);
		return 0;
	}
	if (file->f_op->write_iter != tty_write)
		return -ENOTTY;
	if (!(file->f_mode & FM_WRITE))
		return -EBADF;
	if (!(file->f_mode & FM_CAN_WRITE))
		return -EINVAL;
	spin_lock(&redirect_lock);
	if (redirect) {
		spin_unlock(&redirect_lock);
		return -EBUSY;
	}
	redirect = get_file(file);
	spin_unlock(&redirect_lock);
	return 0;
}

static int tiocsetd(struct tty_struct *tty, int __user *p)
{
	int disc;

	if (get_user(disc, p))
		return -EFAULT;
	return tty_set_ldisc(tty, disc);
}

static int tiocgetd(struct tty_struct *tty, int __user *p)
{
	struct tty_ldisc *ld;
	int ret;

	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	ret = put_user(ld->ops->num, p);
	tty_ldisc_deref(ld);
	return ret;
}

static int send_break(struct tty_struct *tty, unsigned int duration)
{
	int retval;

	if (tty->ops->break_ctl == nullptr)
		return 0;
	if (tty->driver->flags & TTYDRV_HARDWARE_BREAK)
		return tty->ops->break_ctl(tty, (int)duration);

	if (tty_write_lock(tty, false) < 0)
		return -EINTR;
	retval = tty->ops->break_ctl(tty, -1);
	if (!retval) {
		msleep_interruptible(duration);
		retval = tty->ops->break_ctl(tty, 0);
	} else if (retval == -EOPNOTSUPP) {
		retval = 0;
	}
	tty_write_unlock(tty);
	if (signal_pending(current))
		retval = -EINTR;
	return retval;
}

int tty_get_tiocm(struct tty_struct *tty)
{
	if (!tty->ops->tiocmget)
		return -ENOTTY;
	return tty->ops->tiocmget(tty);
}

static int tty_tiocmget(struct tty_struct *tty, int __user *p)
{
	int retval = tty_get_tiocm(tty);

	if (retval >= 0)
		retval = put_user(retval, p);
	return retval;
}

/* Modem lines a program may change: RTS, DTR, OUT1, OUT2 and LOOP. */
static constexpr unsigned int TIOCM_CHANGEABLE = 0xe006;

static int tty_tiocmset(struct tty_struct *tty, unsigned int cmd, unsigned int __user *p)
{
	unsigned int set, clear, val;

	if (tty->ops->tiocmset == nullptr)
		return -ENOTTY;
	if (get_user(val, p))
		return -EFAULT;

	set = clear = 0;
	switch (cmd) {
	case TIOCMBIS:
		set = val;
		break;
	case TIOCMBIC:
		clear = val;
		break;
	case TIOCMSET:
		set = val;
		clear = ~val;
		break;
	}
	return tty->ops->tiocmset(tty, set & TIOCM_CHANGEABLE, clear & TIOCM_CHANGEABLE);
}

int tty_get_icount(struct tty_struct *tty, struct serial_icounter_struct *icount)
{
	memset(icount, 0, sizeof(*icount));
	if (!tty->ops->get_icount)
		return -ENOTTY;
	return tty->ops->get_icount(tty, icount);
}

static int tty_tiocgicount(struct tty_struct *tty, void __user *arg)
{
	struct serial_icounter_struct icount;
	int retval = tty_get_icount(tty, &icount);

	if (retval != 0)
		return retval;
	if (copy_to_user(arg, &icount, sizeof(icount)))
		return -EFAULT;
	return 0;
}

static DEFINE_RATELIMIT_STATE(tty_set_serial_rs, 5 * HZ, 10);

/* Serial flags that once meant something and no longer do. */
static constexpr int ASYNC_DEPRECATED = 0x8708;

int tty_set_serial(struct tty_struct *tty, struct serial_struct *ss)
{
	char comm[TASK_COMM_LEN];
	int flags = ss->flags & ASYNC_DEPRECATED;

	if (flags && __ratelimit(&tty_set_serial_rs))
		pr_warn("%s: '%s' is using deprecated serial flags (with no effect): %.8x\n", "tty_set_serial",
			get_task_comm(comm, current), flags);
	if (!tty->ops->set_serial)
		return -ENOTTY;
	return tty->ops->set_serial(tty, ss);
}

static int tty_tiocsserial(struct tty_struct *tty, struct serial_struct __user *ss)
{
	struct serial_struct v;

	if (copy_from_user(&v, ss, sizeof(*ss)))
		return -EFAULT;
	return tty_set_serial(tty, &v);
}

static int tty_tiocgserial(struct tty_struct *tty, struct serial_struct __user *ss)
{
	struct serial_struct v;
	int err;

	memset(&v, 0, sizeof(v));
	if (!tty->ops->get_serial)
		return -ENOTTY;
	err = tty->ops->get_serial(tty, &v);
	if (!err && copy_to_user(ss, &v, sizeof(v)))
		err = -EFAULT;
	return err;
}

long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct tty_struct *tty = file_tty(file);
	struct tty_struct *real_tty;
	void __user *p = (void __user *)arg;
	int retval;
	struct tty_ldisc *ld;

	if (tty_paranoia_check(tty, file_inode(file), "tty_ioctl"))
		return -EINVAL;

	real_tty = tty_pair_get_tty(tty);

	/* Breaks and discipline changes wait for the output to drain. */
	switch (cmd) {
	case TIOCSETD:
	case TIOCSBRK:
	case TIOCCBRK:
	case TCSBRK:
	case TCSBRKP:
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		if (cmd != TIOCCBRK) {
			tty_wait_until_sent(tty, 0);
			if (signal_pending(current))
				return -EINTR;
		}
		break;
	}

	switch (cmd) {
	case TIOCSTI:
		return tiocsti(tty, (u8 __user *)p);
	case TIOCGWINSZ:
		return tiocgwinsz(real_tty, (struct winsize __user *)p);
	case TIOCSWINSZ:
		return tiocswinsz(real_tty, (struct winsize __user *)p);
	case TIOCCONS:
		return real_tty != tty ? -EINVAL : tioccons(file);
	case TIOCEXCL:
		set_bit(TTYF_EXCLUSIVE, &tty->flags);
		return 0;
	case TIOCNXCL:
		clear_bit(TTYF_EXCLUSIVE, &tty->flags);
		return 0;
	case TIOCGEXCL: {
		int excl = test_bit(TTYF_EXCLUSIVE, &tty->flags);

		return put_user(excl, (int __user *)p);
	}
	case TIOCGETD:
		return tiocgetd(tty, (int __user *)p);
	case TIOCSETD:
		return tiocsetd(tty, (int __user *)p);
	case TIOCVHANGUP:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		tty_vhangup(tty);
		return 0;
	case TIOCGDEV: {
		unsigned int ret = new_encode_dev(tty_devnum(real_tty));

		return put_user(ret, (unsigned int __user *)p);
	}
	case TIOCSBRK:
		return tty->ops->break_ctl ? tty->ops->break_ctl(tty, -1) : 0;
	case TIOCCBRK:
		return tty->ops->break_ctl ? tty->ops->break_ctl(tty, 0) : 0;
	case TCSBRK:
		/* A nonzero argument only drains, as POSIX tcdrain() wants. */
		if (!arg)
			return send_break(tty, 250);
		return 0;
	case TCSBRKP:
		return send_break(tty, arg ? (unsigned int)arg * 100 : 250);
	case TIOCMGET:
		return tty_tiocmget(tty, (int __user *)p);
	case TIOCMSET:
	case TIOCMBIC:
	case TIOCMBIS:
		return tty_tiocmset(tty, cmd, (unsigned int __user *)p);
	case TIOCGICOUNT:
		return tty_tiocgicount(tty, p);
	case TCFLSH:
		switch (arg) {
		case TCIFLUSH:
		case TCIOFLUSH:
			/* Pending input goes now; the rest continues below. */
			tty_ldisc_flush(tty);
			break;
		}
		break;
	case TIOCSSERIAL:
		return tty_tiocsserial(tty, (struct serial_struct __user *)p);
	case TIOCGSERIAL:
		return tty_tiocgserial(tty, (struct serial_struct __user *)p);
	case TIOCGPTPEER:
		return ptm_open_peer(file, tty, (int)arg);
	default:
		retval = (int)tty_jobctrl_ioctl(tty, real_tty, file, cmd, arg);
		if (retval != -ENOIOCTLCMD)
			return retval;
	}

	if (tty->ops->ioctl) {
		retval = tty->ops->ioctl(tty, cmd, arg);
		if (retval != -ENOIOCTLCMD)
			return retval;
	}

	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
	retval = -EINVAL;
	if (ld->ops->ioctl) {
		retval = ld->ops->ioctl(tty, cmd, arg);
		if (retval == -ENOIOCTLCMD)
			retval = -ENOTTY;
	}
	tty_ldisc_deref(ld);
	return retval;
}

/* The 32-bit form of the serial settings: 60 bytes, a 32-bit address. */
struct serial_struct32 {
	int type;
	int line;
	unsigned int port;
	int irq;
	int flags;
	int xmit_fifo_size;
	int custom_divisor;
	int baud_base;
	unsigned short close_delay;
	char io_type;
	char reserved_char;
	int hub6;
	unsigned short closing_wait;
	unsigned short closing_wait2;
	u32 iomem_base;
	unsigned short iomem_reg_shift;
	unsigned int port_high;
	s32 reserved;
};
static_assert(sizeof(struct serial_struct32) == 60);

static int compat_tty_tiocsserial(struct tty_struct *tty, struct serial_struct32 __user *ss)
{
	struct serial_struct32 v32;
	struct serial_struct v;

	if (copy_from_user(&v32, ss, sizeof(*ss)))
		return -EFAULT;

	memcpy(&v, &v32, offsetof(struct serial_struct32, iomem_base));
	v.iomem_base = (unsigned char *)(unsigned long)v32.iomem_base;
	v.iomem_reg_shift = v32.iomem_reg_shift;
	v.port_high = v32.port_high;
	v.iomap_base = 0;
	return tty_set_serial(tty, &v);
}

static int compat_tty_tiocgserial(struct tty_struct *tty, struct serial_struct32 __user *ss)
{
	struct serial_struct32 v32;
	struct serial_struct v;
	int err;

	memset(&v, 0, sizeof(v));
	memset(&v32, 0, sizeof(v32));
	if (!tty->ops->get_serial)
		return -ENOTTY;
	err = tty->ops->get_serial(tty, &v);
	if (!err) {
		memcpy(&v32, &v, offsetof(struct serial_struct32, iomem_base));
		v32.iomem_base = (unsigned long)v.iomem_base >> 32 ? 0xfffffff : (u32)(unsigned long)v.iomem_base;
		v32.iomem_reg_shift = v.iomem_reg_shift;
		v32.port_high = v.port_high;
		if (copy_to_user(ss, &v32, sizeof(v32)))
			err = -EFAULT;
	}
	return err;
}

/* 32-bit callers: which commands carry a pointer (converted) and which an
 * integer (passed on as it is). */
static bool compat_cmd_takes_pointer(unsigned int cmd)
{
	switch (cmd) {
	case 0x5401 ... 0x5408:
	case 0x540f ... 0x541a:
	case 0x5423:
	case 0x5424:
	case 0x5429:
	case 0x542e:
	case 0x542f:
	case 0x5432 ... 0x5435:
	case 0x5456:
	case 0x5457:
	case 0x5459:
	case 0x545d:
	case 0x402c542b ... 0x402c542d:
	case 0x802c542a:
	case 0x80045432:
	case 0x80045440:
	case 0x80047437:
	case 0x80047456:
		return true;
	}
	return false;
}

static bool compat_cmd_takes_integer(unsigned int cmd)
{
	switch (cmd) {
	case 0x5409 ... 0x540e:
	case 0x541d:
	case 0x5422:
	case 0x5425:
	case 0x5427:
	case 0x5428:
	case 0x5437:
	case 0x5441:
	case 0x5453:
	case 0x545c:
		return true;
	}
	return false;
}

long tty_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct tty_struct *tty = file_tty(file);
	struct tty_ldisc *ld;
	int retval = -ENOIOCTLCMD;

	if (compat_cmd_takes_pointer(cmd))
		return tty_ioctl(file, cmd, (unsigned long)compat_ptr((compat_uptr_t)arg));
	if (compat_cmd_takes_integer(cmd))
		return tty_ioctl(file, cmd, arg);

	if (tty_paranoia_check(tty, file_inode(file), "tty_ioctl"))
		return -EINVAL;

	switch (cmd) {
	case TIOCSSERIAL:
		return compat_tty_tiocsserial(tty, (struct serial_struct32 __user *)compat_ptr((compat_uptr_t)arg));
	case TIOCGSERIAL:
		return compat_tty_tiocgserial(tty, (struct serial_struct32 __user *)compat_ptr((compat_uptr_t)arg));
	}
	if (tty->ops->compat_ioctl) {
		retval = (int)tty->ops->compat_ioctl(tty, cmd, arg);
		if (retval != -ENOIOCTLCMD)
			return retval;
	}

	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	if (ld->ops->compat_ioctl)
		retval = ld->ops->compat_ioctl(tty, cmd, arg);
	if (retval == -ENOIOCTLCMD && ld->ops->ioctl)
		retval = ld->ops->ioctl(tty, cmd, arg);
	tty_ldisc_deref(ld);
	return retval;
}
