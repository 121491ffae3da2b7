// Pseudo-terminals: pairs of linked terminals, a master held by a program
// such as a terminal emulator and a slave that behaves like an ordinary
// terminal. Bytes written on one side are received through the other
// side's port, where its line discipline processes them.
//
// A pair is created by opening /dev/ptmx: the index comes from the devpts
// instance beside the multiplexer node, the master's driver_data is that
// instance, and the slave's driver_data is its numbered node there. The
// slave starts locked (TTYF_PTY_LOCK on the master) until its owner
// unlocks it. The pair's creation holds one count of each side, so the
// slave's last file leaves its count at 1 and only the master's final
// release tears the pair down.
//
// devpts_mutex serialises index allocation, node creation and removal and
// the slave lookup. Packet status (the slave's ctrl.pktstatus) changes
// under the slave's ctrl.lock with interrupts off; the master's reader
// takes it under the same lock.
#include <korvu/cdev.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/device.h>
#include <korvu/device/class.h>
#include <korvu/devpts_fs.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/init.h>
#include <korvu/kdev_t.h>
#include <korvu/module.h>
#include <korvu/mount.h>
#include <korvu/mutex.h>
#include <korvu/panic.h>
#include <korvu/path.h>
#include <korvu/pid.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/signal.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/tty.h>
#include <korvu/tty_flip.h>
#include <korvu/tty_port.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/ioctls.h>

#define NR_UNIX98_PTY_MAX (1 << 20)
#define UNIX98_PTY_MASTER_MAJOR 128
#define PTY_BUFFER_LIMIT 8192

/* Settings bits the pair looks at. */
#define PTY_IXON 0x400
#define PTY_CSIZE 0x30
#define PTY_CS8 0x30
#define PTY_CREAD 0x80
#define PTY_PARENB 0x100
#define PTY_EXTPROC 0x10000
#define PTY_VSTART 8
#define PTY_VSTOP 9
#define PTY_START_CHAR 0x11
#define PTY_STOP_CHAR 0x13

static struct tty_driver *ptm_driver;
static struct tty_driver *pts_driver;
static DEFINE_MUTEX(devpts_mutex);

static struct file_operations ptmx_fops;
static struct cdev ptmx_cdev;

static bool pty_is_master(const struct tty_struct *tty) { return tty->driver->subtype == PTY_TYPE_MASTER; }

static void pty_close(struct tty_struct *tty, struct file *filp)
{
	if (pty_is_master(tty)) {
		/* A master has exactly one file. */
		WARN_ON(tty->count > 1);
	} else {
		if (tty_io_error(tty))
			return;
		if (tty->count > 2)
			return;
	}
	set_bit(TTYF_IO_ERROR, &tty->flags);
	wake_up_interruptible(&tty->read_wait);
	wake_up_interruptible(&tty->write_wait);
	{
		Guard<spinlock_t, IrqSave> guard(&tty->ctrl.lock);
		tty->ctrl.packet = false;
	}
	if (!tty->link)
		return;
	set_bit(TTYF_OTHER_CLOSED, &tty->link->flags);
	wake_up_interruptible(&tty->link->read_wait);
	wake_up_interruptible(&tty->link->write_wait);
	if (pty_is_master(tty)) {
		set_bit(TTYF_OTHER_CLOSED, &tty->flags);
		if (tty->driver == ptm_driver) {
			mutex_lock(&devpts_mutex);
			if (tty->link->driver_data)
				devpts_pty_kill((struct dentry *)tty->link->driver_data);
			mutex_unlock(&devpts_mutex);
		}
		tty_vhangup(tty->link);
	}
}

/* The line discipline asks again once it has room; the peer's writers
 * can go on meanwhile. */
static void pty_unthrottle(struct tty_struct *tty)
{
	tty_wakeup(tty->link);
	set_bit(TTYF_THROTTLED, &tty->flags);
}

static ssize_t pty_write(struct tty_struct *tty, const u8 *buf, size_t c)
{
	struct tty_struct *to = tty->link;

	if (tty->flow.stopped || !c)
		return 0;
	return tty_insert_flip_string_and_push_buffer(to->port, buf, c);
}

static unsigned int pty_write_room(struct tty_struct *tty)
{
	if (tty->flow.stopped)
		return 0;
	return tty_buffer_space_avail(tty->link->port);
}

static int pty_set_lock(struct tty_struct *tty, int __user *arg)
{
	int val;

	if (get_user(val, arg))
		return -EFAULT;
	if (val)
		set_bit(TTYF_PTY_LOCK, &tty->flags);
	else
		clear_bit(TTYF_PTY_LOCK, &tty->flags);
	return 0;
}

static int pty_get_lock(struct tty_struct *tty, int __user *arg)
{
	int locked = test_bit(TTYF_PTY_LOCK, &tty->flags);

	return put_user(locked, arg);
}

static int pty_set_pktmode(struct tty_struct *tty, int __user *arg)
{
	int pktmode;

	if (get_user(pktmode, arg))
		return -EFAULT;

	Guard<spinlock_t, IrqSave> guard(&tty->ctrl.lock);
	if (pktmode) {
		if (!tty->ctrl.packet) {
			/* Old status must not leak into the first packet. */
			tty->link->ctrl.pktstatus = 0;
			smp_mb();
			tty->ctrl.packet = true;
		}
	} else {
		tty->ctrl.packet = false;
	}
	return 0;
}

static int pty_get_pktmode(struct tty_struct *tty, int __user *arg)
{
	int pktmode = tty->ctrl.packet;

	return put_user(pktmode, arg);
}

static int pty_signal(struct tty_struct *tty, int sig)
{
	struct pid *pgrp;

	if (sig != SIGINT && sig != SIGQUIT && sig != SIGTSTP)
		return -EINVAL;
	if (tty->link) {
		pgrp = tty_get_pgrp(tty->link);
		if (pgrp)
			kill_pgrp(pgrp, sig, 1);
		put_pid(pgrp);
	}
	return 0;
}

static void pty_flush_buffer(struct tty_struct *tty)
{
	struct tty_struct *to = tty->link;

	if (!to)
		return;
	/* Called with this side's buffer lock held when a signal character
	 * reaches this side's discipline. The peer never flushes back from
	 * its own flush work (a master's discipline sees no signal
	 * characters: its settings belong to the slave). */
	tty_buffer_flush_nested(to, nullptr, SINGLE_DEPTH_NESTING);
	if (to->ctrl.packet) {
		{
			Guard<spinlock_t, IrqSave> guard(&tty->ctrl.lock);
			tty->ctrl.pktstatus |= TIOCPKT_FLUSHWRITE;
		}
		wake_up_interruptible(&to->read_wait);
	}
}

static int pty_open(struct tty_struct *tty, struct file *filp)
{
	if (!tty || !tty->link)
		return -ENODEV;

	if (test_bit(TTYF_OTHER_CLOSED, &tty->flags))
		goto out;
	if (test_bit(TTYF_PTY_LOCK, &tty->link->flags))
		goto out;
	if (tty->driver->subtype == PTY_TYPE_SLAVE && tty->link->count != 1)
		goto out;

	clear_bit(TTYF_IO_ERROR, &tty->flags);
	clear_bit(TTYF_OTHER_CLOSED, &tty->link->flags);
	set_bit(TTYF_THROTTLED, &tty->flags);
	return 0;

out:
	set_bit(TTYF_IO_ERROR, &tty->flags);
	return -EIO;
}

/* Standard START/STOP flow control with the usual characters. */
static bool pty_std_flow(const struct ktermios *t)
{
	return (t->c_iflag & PTY_IXON) && t->c_cc[PTY_VSTART] == PTY_START_CHAR &&
	       t->c_cc[PTY_VSTOP] == PTY_STOP_CHAR;
}

static void pty_set_termios(struct tty_struct *tty, const struct ktermios *old_termios)
{
	if (tty->link->ctrl.packet) {
		bool extproc = (old_termios->c_lflag & PTY_EXTPROC) || (tty->termios.c_lflag & PTY_EXTPROC);
		bool old_flow = pty_std_flow(old_termios);
		bool new_flow = pty_std_flow(&tty->termios);

		if (old_flow != new_flow || extproc) {
			{
				Guard<spinlock_t, IrqSave> guard(&tty->ctrl.lock);
				if (old_flow != new_flow) {
					tty->ctrl.pktstatus &= ~(TIOCPKT_DOSTOP | TIOCPKT_NOSTOP);
					tty->ctrl.pktstatus |= new_flow ? TIOCPKT_DOSTOP : TIOCPKT_NOSTOP;
				}
				if (extproc)
					tty->ctrl.pktstatus |= TIOCPKT_IOCTL;
			}
			wake_up_interruptible(&tty->link->read_wait);
		}
	}

	tty->termios.c_cflag &= ~(PTY_CSIZE | PTY_PARENB);
	tty->termios.c_cflag |= PTY_CS8 | PTY_CREAD;
}

static int pty_resize(struct tty_struct *tty, struct winsize *ws)
{
	struct pid *pgrp, *rpgrp;
	struct tty_struct *pty = tty->link;

	mutex_lock(&tty->winsize_mutex);
	if (!memcmp(ws, &tty->winsize, sizeof(*ws)))
		goto done;

	pgrp = tty_get_pgrp(tty);
	rpgrp = tty_get_pgrp(pty);
	if (pgrp)
		kill_pgrp(pgrp, SIGWINCH, 1);
	if (rpgrp != pgrp && rpgrp)
		kill_pgrp(rpgrp, SIGWINCH, 1);
	put_pid(pgrp);
	put_pid(rpgrp);

	tty->winsize = *ws;
	pty->winsize = *ws;
done:
	mutex_unlock(&tty->winsize_mutex);
	return 0;
}

/* Stop and start tell a packet-mode master what became of the slave's
 * output. */
static void pty_report_flow(struct tty_struct *tty, u8 clear, u8 set)
{
	if (!tty->link->ctrl.packet)
		return;
	{
		Guard<spinlock_t, IrqSave> guard(&tty->ctrl.lock);
		tty->ctrl.pktstatus &= ~clear;
		tty->ctrl.pktstatus |= set;
	}
	wake_up_interruptible_poll(&tty->link->read_wait, POLLIN);
}

static void pty_stop(struct tty_struct *tty) { pty_report_flow(tty, TIOCPKT_START, TIOCPKT_STOP); }

static void pty_start(struct tty_struct *tty) { pty_report_flow(tty, TIOCPKT_STOP, TIOCPKT_START); }

static void pty_cleanup(struct tty_struct *tty) { tty_port_put(tty->port); }

static int pty_unix98_install(struct tty_driver *driver, struct tty_struct *tty)
{
	struct tty_struct *o_tty;
	struct tty_port *ports[2];
	int idx = tty->index;
	int retval = -ENOMEM;

	/* A slave is only ever created with its master. */
	if (driver->subtype != PTY_TYPE_MASTER)
		return -EIO;

	ports[0] = (struct tty_port *)kmalloc(sizeof(**ports), GFP_KERNEL);
	ports[1] = (struct tty_port *)kmalloc(sizeof(**ports), GFP_KERNEL);
	if (!ports[0] || !ports[1])
		goto err;
	if (!try_module_get(driver->other->owner))
		goto err;
	o_tty = alloc_tty_struct(driver->other, idx);
	if (!o_tty)
		goto err_put_module;

	tty_set_lock_subclass(o_tty);

	memset(&tty->termios_locked, 0, sizeof(tty->termios_locked));
	memset(&o_tty->termios_locked, 0, sizeof(o_tty->termios_locked));
	tty->termios = driver->init_termios;
	o_tty->termios = driver->other->init_termios;

	tty_driver_kref_get(driver->other);
	tty->link = o_tty;
	o_tty->link = tty;
	tty_port_init(ports[0]);
	tty_port_init(ports[1]);
	tty_buffer_set_limit(ports[0], PTY_BUFFER_LIMIT);
	tty_buffer_set_limit(ports[1], PTY_BUFFER_LIMIT);
	o_tty->port = ports[0];
	tty->port = ports[1];
	o_tty->port->itty = o_tty;
	tty_buffer_set_lock_subclass(o_tty->port);

	tty_driver_kref_get(driver);
	tty->count++;
	o_tty->count++;
	return 0;

err_put_module:
	module_put(driver->other->owner);
err:
	kfree(ports[0]);
	kfree(ports[1]);
	return retval;
}

static struct tty_struct *ptm_unix98_lookup(struct tty_driver *driver, struct file *file, int idx)
{
	/* A master is reached only through the multiplexer. */
	return (struct tty_struct *)ERR_PTR(-EIO);
}

static struct tty_struct *pts_unix98_lookup(struct tty_driver *driver, struct file *file, int idx)
{
	struct tty_struct *tty;

	mutex_lock(&devpts_mutex);
	tty = (struct tty_struct *)devpts_get_priv(file->f_path.dentry);
	mutex_unlock(&devpts_mutex);
	/* The master must exist before its slave can be opened. */
	if (!tty)
		return (struct tty_struct *)ERR_PTR(-EIO);
	return tty;
}

static void pty_unix98_remove(struct tty_driver *driver, struct tty_struct *tty)
{
	struct pts_fs_info *fsi;

	if (tty->driver->subtype == PTY_TYPE_MASTER)
		fsi = (struct pts_fs_info *)tty->driver_data;
	else
		fsi = tty->link ? (struct pts_fs_info *)tty->link->driver_data : nullptr;

	if (fsi) {
		devpts_kill_index(fsi, tty->index);
		devpts_release(fsi);
	}
}

static int pty_unix98_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case TIOCSPTLCK:
		return pty_set_lock(tty, (int __user *)arg);
	case TIOCGPTLCK:
		return pty_get_lock(tty, (int __user *)arg);
	case TIOCPKT:
		return pty_set_pktmode(tty, (int __user *)arg);
	case TIOCGPKT:
		return pty_get_pktmode(tty, (int __user *)arg);
	case TIOCGPTN:
		return put_user((unsigned int)tty->index, (unsigned int __user *)arg);
	case TIOCSIG:
		return pty_signal(tty, (int)arg);
	}
	return -ENOIOCTLCMD;
}

static long pty_unix98_compat_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	/* The signal number is a value; everything else a 32-bit address. */
	return pty_unix98_ioctl(tty, cmd, cmd == TIOCSIG ? arg : (unsigned long)(u32)arg);
}

static void pty_show_fdinfo(struct tty_struct *tty, struct seq_file *m)
{
	seq_printf(m, "tty-index:\t%d\n", tty->index);
}

static const struct tty_operations ptm_unix98_ops = {
	.lookup = ptm_unix98_lookup,
	.install = pty_unix98_install,
	.remove = pty_unix98_remove,
	.open = pty_open,
	.close = pty_close,
	.cleanup = pty_cleanup,
	.write = pty_write,
	.write_room = pty_write_room,
	.ioctl = pty_unix98_ioctl,
	.compat_ioctl = pty_unix98_compat_ioctl,
	.unthrottle = pty_unthrottle,
	.flush_buffer = pty_flush_buffer,
	.resize = pty_resize,
	.show_fdinfo = pty_show_fdinfo,
};

static const struct tty_operations pty_unix98_ops = {
	.lookup = pts_unix98_lookup,
	.install = pty_unix98_install,
	.remove = pty_unix98_remove,
	.open = pty_open,
	.close = pty_close,
	.cleanup = pty_cleanup,
	.write = pty_write,
	.write_room = pty_write_room,
	.set_termios = pty_set_termios,
	.unthrottle = pty_unthrottle,
	.stop = pty_stop,
	.start = pty_start,
	.flush_buffer = pty_flush_buffer,
};

extern "C" {

int ptmx_open(struct inode *inode, struct file *filp)
{
	struct pts_fs_info *fsi;
	struct tty_struct *tty;
	struct dentry *dentry;
	int retval;
	int index;

	nonseekable_open(inode, filp);
	filp->f_mode |= FM_NONOTIFY;

	retval = tty_alloc_file(filp);
	if (retval)
		return retval;

	fsi = devpts_acquire(filp);
	if (IS_ERR(fsi)) {
		retval = (int)PTR_ERR(fsi);
		goto out_free_file;
	}

	mutex_lock(&devpts_mutex);
	index = devpts_new_index(fsi);
	mutex_unlock(&devpts_mutex);

	retval = index;
	if (index < 0)
		goto out_put_fsi;

	mutex_lock(&tty_mutex);
	tty = tty_init_dev(ptm_driver, index);
	/* The pair exists now; its release gives the index back. */
	mutex_unlock(&tty_mutex);

	retval = (int)PTR_ERR(tty);
	if (IS_ERR(tty))
		goto out;

	set_bit(TTYF_PTY_LOCK, &tty->flags);
	tty->driver_data = fsi;

	tty_add_file(tty, filp);

	dentry = devpts_pty_new(fsi, index, tty->link);
	if (IS_ERR(dentry)) {
		retval = (int)PTR_ERR(dentry);
		goto err_release;
	}
	tty->link->driver_data = dentry;

	retval = ptm_driver->ops->open(tty, filp);
	if (retval)
		goto err_release;

	tty_unlock(tty);
	return 0;
err_release:
	tty_unlock(tty);
	/* This also frees the index and drops the instance. */
	tty_release(inode, filp);
	return retval;
out:
	devpts_kill_index(fsi, index);
out_put_fsi:
	devpts_release(fsi);
out_free_file:
	tty_free_file(filp);
	return retval;
}

int ptm_open_peer(struct file *master, struct tty_struct *tty, int flags)
{
	int fd;
	struct file *filp;
	int retval = -EINVAL;
	struct path path;

	if (tty->driver != ptm_driver)
		return -EIO;

	fd = get_unused_fd_flags((unsigned int)flags);
	if (fd < 0)
		return fd;

	path.mnt = devpts_mntget(master, (struct pts_fs_info *)tty->driver_data);
	if (IS_ERR(path.mnt)) {
		retval = (int)PTR_ERR(path.mnt);
		goto err_put;
	}
	path.dentry = (struct dentry *)tty->link->driver_data;

	filp = dentry_open(&path, flags, current_cred());
	mntput(path.mnt);
	if (IS_ERR(filp)) {
		retval = (int)PTR_ERR(filp);
		goto err_put;
	}

	fd_install((unsigned int)fd, filp);
	return fd;

err_put:
	put_unused_fd((unsigned int)fd);
	return retval;
}

int __init pty_init(void)
{
	ptm_driver = tty_alloc_driver(NR_UNIX98_PTY_MAX, TTYDRV_RESET_TERMIOS | TTYDRV_REAL_RAW | TTYDRV_DYNAMIC_DEV |
								 TTYDRV_DEVPTS_MEM | TTYDRV_DYNAMIC_ALLOC);
	if (IS_ERR(ptm_driver))
		panic("Couldn't allocate Unix98 ptm driver");
	pts_driver = tty_alloc_driver(NR_UNIX98_PTY_MAX, TTYDRV_RESET_TERMIOS | TTYDRV_REAL_RAW | TTYDRV_DYNAMIC_DEV |
								 TTYDRV_DEVPTS_MEM | TTYDRV_DYNAMIC_ALLOC);
	if (IS_ERR(pts_driver))
		panic("Couldn't allocate Unix98 pts driver");

	ptm_driver->driver_name = "pty_master";
	ptm_driver->name = "ptm";
	ptm_driver->major = UNIX98_PTY_MASTER_MAJOR;
	ptm_driver->minor_start = 0;
	ptm_driver->type = TTY_DRIVER_TYPE_PTY;
	ptm_driver->subtype = PTY_TYPE_MASTER;
	ptm_driver->init_termios = tty_std_termios;
	ptm_driver->init_termios.c_iflag = 0;
	ptm_driver->init_termios.c_oflag = 0;
	ptm_driver->init_termios.c_cflag = PTY_CS8 | PTY_CREAD | 0xF; /* 38400 baud */
	ptm_driver->init_termios.c_lflag = 0;
	ptm_driver->init_termios.c_ispeed = 38400;
	ptm_driver->init_termios.c_ospeed = 38400;
	ptm_driver->other = pts_driver;
	tty_set_operations(ptm_driver, &ptm_unix98_ops);

	pts_driver->driver_name = "pty_slave";
	pts_driver->name = "pts";
	pts_driver->major = UNIX98_PTY_SLAVE_MAJOR;
	pts_driver->minor_start = 0;
	pts_driver->type = TTY_DRIVER_TYPE_PTY;
	pts_driver->subtype = PTY_TYPE_SLAVE;
	pts_driver->init_termios = tty_std_termios;
	pts_driver->init_termios.c_cflag = PTY_CS8 | PTY_CREAD | 0xF;
	pts_driver->init_termios.c_ispeed = 38400;
	pts_driver->init_termios.c_ospeed = 38400;
	pts_driver->other = ptm_driver;
	tty_set_operations(pts_driver, &pty_unix98_ops);

	if (tty_register_driver(ptm_driver))
		panic("Couldn't register Unix98 ptm driver");
	if (tty_register_driver(pts_driver))
		panic("Couldn't register Unix98 pts driver");

	tty_default_fops(&ptmx_fops);
	ptmx_fops.open = ptmx_open;

	cdev_init(&ptmx_cdev, &ptmx_fops);
	if (cdev_add(&ptmx_cdev, MKDEV(TTYAUX_MAJOR, 2), 1) ||
	    register_chrdev_region(MKDEV(TTYAUX_MAJOR, 2), 1, "/dev/ptmx") < 0)
		panic("Couldn't register /dev/ptmx driver");
	device_create(&tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 2), nullptr, "ptmx");
	return 0;
}

} // extern "C"

device_initcall(pty_init);
