// Terminals: their records' lifetime, open and release, and the file
// read, write and poll paths.
//
// A terminal (tty_struct) is created by the first open of a line and
// installed in its driver's ttys table under tty_mutex; later opens reuse
// it and bump count under the tty lock. Each open file carries a
// tty_file_private, listed on tty_files under files_lock. The final close
// unbinds the terminal and drops the creation reference; the record is
// freed from the system work queue once the last reference is gone, so
// tty_kref_put is safe where sleeping is not.
//
// Readers hold only a line-discipline reference; writers also hold
// atomic_write_lock for the whole write.

#include <korvu/capability.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/file.h>
#include <korvu/device.h>
#include <korvu/fs.h>
#include <korvu/kdev_t.h>
#include <korvu/module.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/termios.h>
#include <korvu/timekeeping.h>
#include <korvu/tty.h>
#include <korvu/tty_flip.h>
#include <korvu/tty_port.h>
#include <korvu/uio.h>
#include <uapi/korvu/ioctls.h>

#include "tty_internal.h"

/* Poll mask of a terminal without a discipline, and of a hung-up file. */
static constexpr __poll_t TTY_POLL_ALL = POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM | POLLWRNORM;
// The six bits add up as 0x1 + 0x4 + 0x8 + 0x10 + 0x40 + 0x100 = 0x15d; the build stops if one of
// them changes.
static_assert(TTY_POLL_ALL == 0x15d);

// Five seconds in ticks. tty_init_dev_pinned and tty_reopen fail the open if the discipline lock
// does not come in that time.
static constexpr long TTY_LDISC_LOCK_TIMEOUT = 5 * HZ;

// Nonzero means there is no terminal and the caller must back out. inode has to be valid even
// then, because its device number goes into the message.
int tty_paranoia_check(struct tty_struct *tty, struct inode *inode, const char *routine)
{
	if (!tty) {
		pr_warn("(%d:%d): %s: NULL tty\n", MAJOR(inode->i_rdev), MINOR(inode->i_rdev), routine);
		return 1;
	}
	return 0;
}

/* The tty lock. Holding it implies holding a reference. */

void tty_lock(struct tty_struct *tty)
{
	// Taken before sleeping on the mutex, so the record outlives the wait. The caller needs
	// something that keeps the terminal alive up to this point.
	tty_kref_get(tty);
	mutex_lock(&tty->legacy_mutex);
}

int tty_lock_interruptible(struct tty_struct *tty)
{
	int ret;

	tty_kref_get(tty);
	ret = mutex_lock_interruptible(&tty->legacy_mutex);
	// A failed wait leaves neither lock nor reference behind, so the caller must not call
	// tty_unlock.
	if (ret)
		tty_kref_put(tty);
	return ret;
}

void tty_unlock(struct tty_struct *tty)
{
	// The mutex lies inside the record, so it is released before a put that may be the last.
	mutex_unlock(&tty->legacy_mutex);
	tty_kref_put(tty);
}

void tty_lock_slave(struct tty_struct *tty)
{
	if (tty && tty != tty->link)
		tty_lock(tty);
}

void tty_unlock_slave(struct tty_struct *tty)
{
	// Must decide as tty_lock_slave did, so link may not change between the two calls.
	if (tty && tty != tty->link)
		tty_unlock(tty);
}

/* A pseudo-terminal's slave is locked with its master held (the master's
 * close hangs the slave up, and a release locks the pair master first),
 * never the other way round: in the test builds the slave's lock is a
 * class of its own, so that the checker sees the fixed order of the pair.
 * The shipped image keeps no classes, and this does nothing there. */
void tty_set_lock_subclass(struct tty_struct *tty)
{
	static struct lock_class_key slave_key;

	lockdep_init_map(&tty->legacy_mutex, "&tty->legacy_mutex/slave", &slave_key);
}

/* Per-file records. */

int tty_alloc_file(struct file *file)
{
	// Not zeroed: tty and file are unset until tty_add_file. Before that the record goes back
	// through tty_free_file, since tty_del_file reads priv->tty and unlinks the entry.
	struct tty_file_private *priv = (struct tty_file_private *)kmalloc(sizeof(*priv), GFP_KERNEL);

	if (!priv)
		return -ENOMEM;
	file->private_data = priv;
	return 0;
}

void tty_add_file(struct tty_struct *tty, struct file *file)
{
	struct tty_file_private *priv = (struct tty_file_private *)file->private_data;

	// Both fields are filled before the entry joins the list, because tty_update_time follows
	// priv->file as soon as it can see the entry.
	priv->tty = tty;
	priv->file = file;
	spin_lock(&tty->files_lock);
	list_add(&priv->list, &tty->tty_files);
	spin_unlock(&tty->files_lock);
}

void tty_free_file(struct file *file)
{
	kfree(file->private_data);
	// tty_release tests private_data, so a null here makes it return early instead of following a
	// freed record.
	file->private_data = nullptr;
}

static void tty_del_file(struct file *file)
{
	struct tty_file_private *priv = (struct tty_file_private *)file->private_data;
	struct tty_struct *tty = priv->tty;

	spin_lock(&tty->files_lock);
	list_del(&priv->list);
	spin_unlock(&tty->files_lock);
	tty_free_file(file);
}

// Compares count with what should make it up: listed files, one for a slave whose master is open,
// and one for a kernel open. A slave opened by two files under an open master should have count 3.
// A mismatch is logged, not corrected; both callers in tty_open and tty_release hold the tty lock.
void check_tty_count(struct tty_struct *tty, const char *routine)
{
	struct list_head *p;
	int count = 0, kopen_count = 0;

	spin_lock(&tty->files_lock);
	list_for_each(p, &tty->tty_files)
		count++;
	spin_unlock(&tty->files_lock);
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_SLAVE && tty->link &&
	    tty->link->count)
		count++;
	if (tty->port && tty_port_kopened(tty->port))
		kopen_count++;
	if (tty->count != count + kopen_count)
		pr_warn("%s %s: %s: tty->count(%d) != (#fd's(%d) + #kopen's(%d))\n", tty_driver_name(tty),
			tty_name(tty), routine, tty->count, count, kopen_count);
}

/* Creation and freeing. */

static void free_tty_struct(struct tty_struct *tty)
{
	// Leaves the driver reference and the module pin alone. release_one_tty drops those itself,
	// while a failed install, which goes straight here, has only the pin to give back.
	tty_ldisc_deinit(tty);
	put_device(tty->dev);
	kvfree(tty->write_buf);
	kfree(tty);
}

struct tty_struct *alloc_tty_struct(struct tty_driver *driver, int idx)
{
	// Zeroed memory matters: count, link, port and write_cnt are not set below. A write_cnt of 0
	// is what makes the first non-empty write allocate its buffer.
	struct tty_struct *tty = (struct tty_struct *)kzalloc(sizeof(*tty), GFP_KERNEL_ACCOUNT);

	if (!tty)
		return nullptr;

	kref_init(&tty->kref);
	init_ldsem(&tty->ldisc_sem);
	// Plain kfree is enough here, as there is no discipline or device to give back yet.
	if (tty_ldisc_init(tty)) {
		kfree(tty);
		return nullptr;
	}
	tty->ctrl.session = nullptr;
	tty->ctrl.pgrp = nullptr;
	mutex_init(&tty->legacy_mutex);
	mutex_init(&tty->throttle_mutex);
	init_rwsem(&tty->termios_rwsem);
	mutex_init(&tty->winsize_mutex);
	init_waitqueue_head(&tty->write_wait);
	init_waitqueue_head(&tty->read_wait);
	// This work item has two lives: hang-ups while the terminal exists, then the freeing, when
	// queue_release_one_tty points it at release_one_tty.
	INIT_WORK(&tty->hangup_work, do_tty_hangup);
	mutex_init(&tty->atomic_write_lock);
	spin_lock_init(&tty->ctrl.lock);
	spin_lock_init(&tty->flow.lock);
	spin_lock_init(&tty->files_lock);
	INIT_LIST_HEAD(&tty->tty_files);
	INIT_WORK(&tty->SAK_work, do_SAK_work);

	tty->driver = driver;
	tty->ops = driver->ops;
	tty->index = idx;
	tty_line_name(driver, idx, tty->name);
	tty->dev = tty_get_device(tty);
	return tty;
}

static void release_one_tty(struct work_struct *work)
{
	struct tty_struct *tty = container_of(work, struct tty_struct, hangup_work);
	struct tty_driver *driver = tty->driver;
	// Read now because the driver record may go with the put below. The module stays pinned until
	// cleanup, which is driver code, has run.
	struct module *owner = driver->owner;

	if (tty->ops->cleanup)
		tty->ops->cleanup(tty);

	tty_driver_kref_put(driver);
	module_put(owner);

	spin_lock(&tty->files_lock);
	list_del_init(&tty->tty_files);
	spin_unlock(&tty->files_lock);

	put_pid(tty->ctrl.pgrp);
	put_pid(tty->ctrl.session);
	free_tty_struct(tty);
}

// Reuses hangup_work, so an earlier hang-up must have finished; tty_release_struct and tty_kclose
// see to that through tty_flush_works before they drop the creation reference.
static void queue_release_one_tty(struct kref *kref)
{
	struct tty_struct *tty = container_of(kref, struct tty_struct, kref);

	/* The freeing may sleep; callers may not. */
	INIT_WORK(&tty->hangup_work, release_one_tty);
	schedule_work(&tty->hangup_work);
}

struct tty_struct *tty_kref_get(struct tty_struct *tty)
{
	if (tty)
		kref_get(&tty->kref);
	return tty;
}

// Null is ignored, which lets release_tty put tty->link whether or not there is a peer.
void tty_kref_put(struct tty_struct *tty)
{
	if (tty)
		kref_put(&tty->kref, queue_release_one_tty);
}

void tty_init_termios(struct tty_struct *tty)
{
	unsigned int idx = (unsigned int)tty->index;

	// Takes up the mode that tty_save_termios kept from the line's last use, unless the driver
	// asks for a reset or nothing was kept. The discipline number still returns to the driver's
	// default, so a changed discipline does not survive the last close.
	if (!(tty->driver->flags & TTYDRV_RESET_TERMIOS) && tty->driver->termios && tty->driver->termios[idx]) {
		tty->termios = *tty->driver->termios[idx];
		tty->termios.c_line = tty->driver->init_termios.c_line;
	} else {
		tty->termios = tty->driver->init_termios;
	}
	tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
	tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
}

void tty_save_termios(struct tty_struct *tty)
{
	unsigned int idx = (unsigned int)tty->index;
	struct ktermios *tp;

	if (tty->driver->flags & TTYDRV_RESET_TERMIOS || !tty->driver->termios)
		return;
	tp = tty->driver->termios[idx];
	// The slot is allocated at the line's first release and reused afterwards. If memory runs out
	// the mode is just not kept, and the next open starts from init_termios.
	if (!tp) {
		tp = (struct ktermios *)kmalloc(sizeof(*tp), GFP_KERNEL);
		if (!tp)
			return;
		tty->driver->termios[idx] = tp;
	}
	*tp = tty->termios;
}

int tty_standard_install(struct tty_driver *driver, struct tty_struct *tty)
{
	// The creating open is counted here, so tty_open adds nothing after tty_init_dev, whereas
	// tty_reopen counts its own. The driver reference is given back in release_one_tty.
	tty_init_termios(tty);
	tty_driver_kref_get(driver);
	tty->count++;
	driver->ttys[tty->index] = tty;
	return 0;
}

static int tty_driver_install_tty(struct tty_driver *driver, struct tty_struct *tty)
{
	// A driver's own install has to take a driver reference and count the open too, because the
	// release path undoes both whichever way was used.
	return driver->ops->install ? driver->ops->install(driver, tty) : tty_standard_install(driver, tty);
}

static void tty_driver_remove_tty(struct tty_driver *driver, struct tty_struct *tty)
{
	if (driver->ops->remove)
		driver->ops->remove(driver, tty);
	else
		driver->ttys[tty->index] = nullptr;
}

/* Caller holds tty_mutex. */
static void release_tty(struct tty_struct *tty, int idx)
{
	WARN_ON(tty->index != idx);
	WARN_ON(!mutex_is_locked(&tty_mutex));
	// The mode is saved after shutdown and before the slot empties. With tty_mutex held
	// throughout, a new open cannot look the line up halfway.
	if (tty->ops->shutdown)
		tty->ops->shutdown(tty);
	tty_save_termios(tty);
	tty_driver_remove_tty(tty->driver, tty);
	// Both ports lose their terminal before their buffer work is cancelled, so work that reads
	// itty in between gets null rather than a dying record.
	if (tty->port)
		tty->port->itty = nullptr;
	if (tty->link && tty->link->port)
		tty->link->port->itty = nullptr;
	if (tty->port)
		tty_buffer_cancel_work(tty->port);
	if (tty->link && tty->link->port)
		tty_buffer_cancel_work(tty->link->port);

	// Drops the creation references of the peer and of the terminal. Other holders keep the
	// records alive until their own puts.
	tty_kref_put(tty->link);
	tty_kref_put(tty);
}

// Shared by both messages of tty_init_dev_pinned: together at most 10 in 5 seconds.
static DEFINE_RATELIMIT_STATE(tty_init_dev_rs, 5 * HZ, 10);

/* Creation of a line's terminal: returns it locked, discipline set up.
 * Caller holds tty_mutex and a pin on the driver's module. */
static struct tty_struct *tty_init_dev_pinned(struct tty_driver *driver, int idx)
{
	struct tty_struct *tty;
	int retval;

	tty = alloc_tty_struct(driver, idx);
	if (!tty) {
		// The module pin becomes this function's to drop on failure: directly while nothing is
		// installed, afterwards by way of release_tty and release_one_tty.
		module_put(driver->owner);
		return (struct tty_struct *)ERR_PTR(-ENOMEM);
	}

	tty_lock(tty);
	retval = tty_driver_install_tty(driver, tty);
	if (retval < 0) {
		tty_unlock(tty);
		// Nothing was installed, so there is no table slot to clear and the record is freed
		// directly. The unlock comes first because it touches the record.
		free_tty_struct(tty);
		module_put(driver->owner);
		return (struct tty_struct *)ERR_PTR(retval);
	}

	// install may have chosen a port already; otherwise the driver's table supplies one by index.
	// Having none fails the open here, since the steps below dereference tty->port.
	if (!tty->port)
		tty->port = driver->ports ? driver->ports[idx] : nullptr;
	if (!tty->port) {
		if (__ratelimit(&tty_init_dev_rs))
			pr_warn("%s: %s driver does not set tty->port. This would crash the kernel. Fix the driver!\n",
				"tty_init_dev", driver->name);
		retval = -EINVAL;
		goto err_release_lock;
	}

	// itty is published and the discipline opened under the discipline lock, so nobody gets a
	// reference to a discipline that is half set up.
	retval = tty_ldisc_lock(tty, TTY_LDISC_LOCK_TIMEOUT);
	if (retval)
		goto err_release_lock;
	tty->port->itty = tty;

	retval = tty_ldisc_setup(tty, tty->link);
	if (retval)
		goto err_release_tty;
	tty_ldisc_unlock(tty);
	return tty;

err_release_tty:
	tty_ldisc_unlock(tty);
	if (__ratelimit(&tty_init_dev_rs))
		pr_info("%s %s: ldisc open failed (%d), clearing slot %d\n", driver->name, tty->name, retval, idx);
// After a successful install, undoing means release_tty, which empties the slot. The caller's
// tty_mutex is still held, as it requires.
err_release_lock:
	tty_unlock(tty);
	release_tty(tty, idx);
	return (struct tty_struct *)ERR_PTR(retval);
}

struct tty_struct *tty_init_dev(struct tty_driver *driver, int idx)
{
	// Keeps the driver's code loaded for the terminal's whole life; a module on its way out gives
	// -ENODEV.
	if (!try_module_get(driver->owner))
		return (struct tty_struct *)ERR_PTR(-ENODEV);
	return tty_init_dev_pinned(driver, idx);
}

/* Caller holds the tty lock. */
static int tty_reopen(struct tty_struct *tty)
{
	struct tty_driver *driver = tty->driver;
	struct tty_ldisc *ld;
	int retval = 0;

	// A pseudo-terminal master has a single open; a second one is refused.
	if (driver->type == TTY_DRIVER_TYPE_PTY && driver->subtype == PTY_TYPE_MASTER)
		return -EIO;
	// Count 0 with the terminal still in the table means its last close is under way. -EAGAIN
	// makes tty_open yield and try again until the slot is empty.
	if (!tty->count)
		return -EAGAIN;
	if (test_bit(TTYF_EXCLUSIVE, &tty->flags) && !capable(CAP_SYS_ADMIN))
		return -EBUSY;

	ld = tty_ldisc_ref_wait(tty);
	if (ld) {
		tty_ldisc_deref(ld);
	} else {
		/* Halted by a hang-up: bring a discipline back. */
		retval = tty_ldisc_lock(tty, TTY_LDISC_LOCK_TIMEOUT);
		if (retval)
			return retval;
		// Looked at again under the lock: a discipline that is present after all is kept, not
		// replaced.
		if (!tty->ldisc)
			retval = tty_ldisc_reinit(tty, tty->termios.c_line);
		tty_ldisc_unlock(tty);
	}
	// Counted last, so a failed reopen has no count to take back.
	if (retval == 0)
		tty->count++;
	return retval;
}

/* The terminal of a line, or null. Caller holds tty_mutex. */
static struct tty_struct *tty_driver_lookup_tty(struct tty_driver *driver, struct file *file, int idx)
{
	if (driver->ops->lookup) {
		// Kernel opens pass no file and so cannot reach lines whose driver does its own lookup.
		if (!file)
			return (struct tty_struct *)ERR_PTR(-EIO);
		return driver->ops->lookup(driver, file, idx);
	}
	// The cast makes one test cover both ends: an index of -1 becomes 4294967295 and fails too.
	if ((unsigned int)idx >= driver->num)
		return (struct tty_struct *)ERR_PTR(-EINVAL);
	return driver->ttys[idx];
}

/* /dev/tty: the caller's controlling terminal, reopened and locked. */
static struct tty_struct *tty_open_current_tty(dev_t device, struct file *filp)
{
	struct tty_struct *tty;
	int retval;

	tty = get_current_tty();
	if (!tty)
		return (struct tty_struct *)ERR_PTR(-ENXIO);

	// Keeps the reopening from blocking; tty_open puts the file's own flags back after the
	// driver's open.
	filp->f_flags |= O_NONBLOCK;
	tty_lock(tty);
	// tty_lock holds a reference of its own, so the one from get_current_tty can go.
	tty_kref_put(tty);

	retval = tty_reopen(tty);
	if (retval < 0) {
		tty_unlock(tty);
		tty = (struct tty_struct *)ERR_PTR(retval);
	}
	return tty;
}

static struct tty_struct *tty_open_by_driver(dev_t device, struct file *filp)
{
	struct tty_struct *tty;
	struct tty_driver *driver;
	int index = -1;
	int retval;

	mutex_lock(&tty_mutex);
	driver = tty_lookup_driver(device, filp, &index);
	if (IS_ERR(driver)) {
		mutex_unlock(&tty_mutex);
		return (struct tty_struct *)driver;
	}

	tty = tty_driver_lookup_tty(driver, filp, index);
	if (IS_ERR(tty)) {
		mutex_unlock(&tty_mutex);
		goto out;
	}

	if (tty) {
		// A line held by tty_kopen_exclusive is closed to files until tty_kclose.
		if (tty_port_kopened(tty->port)) {
			mutex_unlock(&tty_mutex);
			tty = (struct tty_struct *)ERR_PTR(-EBUSY);
			goto out;
		}
		// The table pointer is good only under tty_mutex, so a reference is taken before letting
		// go. Waiting for the tty lock with tty_mutex held would stall opens of unrelated lines.
		tty_kref_get(tty);
		mutex_unlock(&tty_mutex);
		retval = tty_lock_interruptible(tty);
		tty_kref_put(tty);
		if (retval) {
			// Turned into the code that lets the system call restart after the signal.
			if (retval == -EINTR)
				retval = -ERESTARTSYS;
			tty = (struct tty_struct *)ERR_PTR(retval);
			goto out;
		}
		retval = tty_reopen(tty);
		if (retval < 0) {
			tty_unlock(tty);
			tty = (struct tty_struct *)ERR_PTR(retval);
		}
	} else {
		// Made with tty_mutex still held, so two first opens of a line cannot both install a
		// terminal. It comes back locked, as after a successful tty_reopen.
		tty = tty_init_dev(driver, index);
		mutex_unlock(&tty_mutex);
	}
out:
	tty_driver_kref_put(driver);
	return tty;
}

int tty_open(struct inode *inode, struct file *filp)
{
	struct tty_struct *tty;
	int noctty, retval;
	dev_t device = inode->i_rdev;
	unsigned int saved_flags = filp->f_flags;

	nonseekable_open(inode, filp);

retry_open:
	retval = tty_alloc_file(filp);
	if (retval)
		return -ENOMEM;

	if (device == MKDEV(TTYAUX_MAJOR, 0))
		tty = tty_open_current_tty(device, filp);
	else
		tty = tty_open_by_driver(device, filp);

	if (IS_ERR(tty)) {
		tty_free_file(filp);
		retval = (int)PTR_ERR(tty);
		// Just -EAGAIN, from a terminal that is closing, leads to another try, and a pending
		// signal ends even that. The file record was freed above and is allocated anew.
		if (retval != -EAGAIN || signal_pending(current))
			return retval;
		schedule();
		goto retry_open;
	}

	tty_add_file(tty, filp);
	check_tty_count(tty, "tty_open");

	if (tty->ops->open)
		retval = tty->ops->open(tty, filp);
	else
		retval = -ENODEV;
	filp->f_flags = saved_flags;

	if (retval) {
		// tty_release takes the tty lock itself. It undoes the count and the list entry, so a
		// failed open runs the close path, the driver's close included.
		tty_unlock(tty);
		tty_release(inode, filp);
		if (retval != -ERESTARTSYS)
			return retval;
		if (signal_pending(current))
			return retval;
		schedule();
		/* A hang-up during the open swapped the operations. */
		if (tty_hung_up_p(filp))
			filp->f_op = &tty_fops;
		goto retry_open;
	}
	clear_bit(TTYF_HUNG_UP, &tty->flags);

	// These opens never make the terminal the caller's controlling one: by request, through the
	// two device numbers tested here, or on a pseudo-terminal master.
	noctty = (filp->f_flags & O_NOCTTY) || device == MKDEV(TTY_MAJOR, 0) ||
		 device == MKDEV(TTYAUX_MAJOR, 1) ||
		 (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER);
	if (!noctty)
		tty_open_proc_set_tty(filp, tty);
	tty_unlock(tty);
	return 0;
}

static void tty_flush_works(struct tty_struct *tty)
{
	// Waits for work items embedded in this record and its peer, which must not be running when
	// the references are dropped.
	flush_work(&tty->SAK_work);
	flush_work(&tty->hangup_work);
	if (tty->link) {
		flush_work(&tty->link->SAK_work);
		flush_work(&tty->link->hangup_work);
	}
}

void tty_release_struct(struct tty_struct *tty, int idx)
{
	// tty_mutex is taken late, so this waiting does not hold up other lines. Meanwhile the
	// terminal is still in the table with count 0, and tty_reopen answers -EAGAIN.
	tty_ldisc_release(tty);
	tty_flush_works(tty);
	mutex_lock(&tty_mutex);
	release_tty(tty, idx);
	mutex_unlock(&tty_mutex);
}

/* The driver tables still point at this terminal. */
static int tty_release_checks(struct tty_struct *tty, int idx)
{
	/* Such drivers keep no tables of their own to check. */
	if (tty->driver->flags & TTYDRV_DEVPTS_MEM)
		return 0;
	if (idx < 0 || (unsigned int)idx >= tty->driver->num) {
		pr_debug("%s %s: bad idx %d\n", tty_driver_name(tty), tty_name(tty), idx);
		return -1;
	}
	if (tty != tty->driver->ttys[idx]) {
		pr_debug("%s %s: bad driver table[%d] = %p\n", tty_driver_name(tty), tty_name(tty), idx,
			 tty->driver->ttys[idx]);
		return -1;
	}
	// For paired drivers the peer must sit at the same index in the other table and point back
	// here.
	if (tty->driver->other) {
		struct tty_struct *o_tty = tty->link;

		if (o_tty != tty->driver->other->ttys[idx]) {
			pr_debug("%s %s: bad other table[%d] = %p\n", tty_driver_name(tty), tty_name(tty), idx,
				 tty->driver->other->ttys[idx]);
			return -1;
		}
		if (o_tty->link != tty) {
			pr_debug("%s %s: bad link = %p\n", tty_driver_name(tty), tty_name(tty), o_tty->link);
			return -1;
		}
	}
	return 0;
}

/* Wakes the sleepers of a terminal that is about to lose its last open;
 * true if anybody was there. */
static bool tty_wake_last_sleepers(struct tty_struct *tty)
{
	bool woken = false;

	// With more than one open left, sleepers may belong to the others and are left alone. True
	// means a queue was occupied, not that it has emptied, so tty_release calls again until it is
	// false.
	if (tty->count > 1)
		return false;
	if (waitqueue_active(&tty->read_wait)) {
		wake_up_poll(&tty->read_wait, POLLIN);
		woken = true;
	}
	if (waitqueue_active(&tty->write_wait)) {
		wake_up_poll(&tty->write_wait, POLLOUT);
		woken = true;
	}
	return woken;
}

int tty_release(struct inode *inode, struct file *filp)
{
	struct tty_file_private *priv = (struct tty_file_private *)filp->private_data;
	struct tty_struct *tty = priv ? priv->tty : nullptr;
	struct tty_struct *o_tty = nullptr;
	bool do_sleep, final;
	bool warned = false;
	long timeout = 0;
	int idx;

	if (tty_paranoia_check(tty, inode, "tty_release"))
		return 0;

	tty_lock(tty);
	check_tty_count(tty, "tty_release");
	// The inner form is used because the tty lock is already held, and because tty_fasync would
	// refuse a hung-up file and leave it on the signal list.
	__tty_fasync(-1, filp, 0);

	idx = tty->index;
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
		o_tty = tty->link;

	if (tty_release_checks(tty, idx)) {
		tty_unlock(tty);
		return 0;
	}

	// Runs at each close that passes the checks and before count drops, so the driver still sees
	// this open counted.
	if (tty->ops->close)
		tty->ops->close(tty, filp);

	tty_lock_slave(o_tty);

	/* Whoever still sleeps in the discipline must leave before the last
	 * close can tear it down. */
	for (;;) {
		do_sleep = tty_wake_last_sleepers(tty);
		if (o_tty)
			do_sleep |= tty_wake_last_sleepers(o_tty);
		if (!do_sleep)
			break;
		if (!warned) {
			pr_warn("%s %s: read/write wait queue active!\n", tty_driver_name(tty), tty_name(tty));
			warned = true;
		}
		// The pauses grow as 0, 1, 3, 7 and so on to 16383 and 32767 ticks; from then on the sleep
		// has no time limit. The first one merely yields.
		schedule_timeout_killable(timeout);
		if (timeout < 30000)
			timeout = 2 * timeout + 1;
		else
			timeout = MAX_SCHEDULE_TIMEOUT;
	}

	// An open master counts once on its slave, and this takes that share away. A slave with one
	// file goes from 2 to 1 and lives on.
	if (o_tty) {
		if (--o_tty->count < 0) {
			pr_warn("%s %s: bad slave count (%d)\n", tty_driver_name(tty), tty_name(tty), o_tty->count);
			o_tty->count = 0;
		}
	}
	if (--tty->count < 0) {
		pr_warn("%s %s: bad tty->count (%d)\n", tty_driver_name(tty), tty_name(tty), tty->count);
		tty->count = 0;
	}

	tty_del_file(filp);

	// The session forgets the terminal while the locks are held, so /dev/tty no longer leads its
	// processes here.
	if (!tty->count) {
		read_lock(&tasklist_lock);
		session_clear_tty(tty->ctrl.session);
		if (o_tty)
			session_clear_tty(o_tty->ctrl.session);
		read_unlock(&tasklist_lock);
	}

	// Decided while the locks keep the counts still. A master closing before its slave is not
	// final; the slave's own last close then releases the pair. The release itself runs unlocked,
	// on the creation references.
	final = !tty->count && !(o_tty && o_tty->count);

	tty_unlock_slave(o_tty);
	tty_unlock(tty);

	if (final)
		tty_release_struct(tty, idx);
	return 0;
}

/* Kernel opens, without a file. */

static struct tty_struct *tty_kopen(dev_t device, bool shared)
{
	struct tty_struct *tty;
	struct tty_driver *driver;
	int index = -1;

	mutex_lock(&tty_mutex);
	driver = tty_lookup_driver(device, nullptr, &index);
	if (IS_ERR(driver)) {
		mutex_unlock(&tty_mutex);
		return (struct tty_struct *)driver;
	}

	tty = tty_driver_lookup_tty(driver, nullptr, index);
	// The shared form never creates: it returns the existing terminal with a reference but
	// unlocked, or null. The exclusive form returns a new terminal, locked.
	if (IS_ERR(tty) || shared)
		goto out;

	if (tty) {
		tty = (struct tty_struct *)ERR_PTR(-EBUSY);
	} else {
		tty = tty_init_dev(driver, index);
		if (IS_ERR(tty))
			goto out;
		// Set under tty_mutex, so tty_open_by_driver cannot meet the new terminal without the
		// mark.
		tty_port_set_kopened(tty->port, true);
	}
out:
	if (shared && tty && !IS_ERR(tty))
		tty_kref_get(tty);
	mutex_unlock(&tty_mutex);
	tty_driver_kref_put(driver);
	return tty;
}

struct tty_struct *tty_kopen_exclusive(dev_t device) { return tty_kopen(device, false); }

struct tty_struct *tty_kopen_shared(dev_t device) { return tty_kopen(device, true); }

void tty_kclose(struct tty_struct *tty)
{
	tty_ldisc_release(tty);
	tty_flush_works(tty);
	mutex_lock(&tty_mutex);
	// Cleared in the same hold of tty_mutex that empties the slot. Any earlier, a file open could
	// join a terminal that is being torn down, since its count is still 1.
	tty_port_set_kopened(tty->port, false);
	release_tty(tty, tty->index);
	mutex_unlock(&tty_mutex);
}

/* Reading and writing. */

static constexpr size_t TTY_READ_CHUNK = 64;

// Stamps the node of each file open on the terminal. With 1000 stored, second 1007 differs by 7
// under exclusive or and changes nothing; 1008 gives 24 and is stored.
static void tty_update_time(struct tty_struct *tty, bool mtime)
{
	time64_t sec = ktime_get_real_seconds();
	struct tty_file_private *priv;

	spin_lock(&tty->files_lock);
	list_for_each_entry(priv, &tty->tty_files, list) {
		struct inode *inode = file_inode(priv->file);
		time64_t *stored = mtime ? &inode->i_mtime_sec : &inode->i_atime_sec;
		u32 *nsec = mtime ? &inode->i_mtime_nsec : &inode->i_atime_nsec;

		/* Terminal times move in 8-second steps: a write per keystroke
		 * would otherwise dirty the node each time. */
		if ((*stored ^ sec) > 7) {
			*stored = sec;
			*nsec = 0;
		}
	}
	spin_unlock(&tty->files_lock);
}

static ssize_t iterate_tty_read(struct tty_ldisc *ld, struct tty_struct *tty, struct file *file,
				struct iov_iter *to)
{
	u8 kernel_buf[TTY_READ_CHUNK];
	void *cookie = nullptr;
	unsigned long offset = 0;
	ssize_t retval = 0;
	bool overflow = false;
	size_t count = iov_iter_count(to);

	do {
		ssize_t size = (ssize_t)min(count, sizeof(kernel_buf));
		size_t copied;

		// A read of 100 bytes asks for 64, then 36. The discipline keeps its place in cookie and
		// asks for another round by leaving it set.
		size = ld->ops->read(tty, file, kernel_buf, (size_t)size, &cookie, offset);
		if (!size)
			break;

		if (size < 0) {
			/* A packet that did not fit wins over what came before. */
			if (size == -EOVERFLOW && !retval)
				overflow = true;
			if (!retval)
				retval = size;
			break;
		}

		if ((size_t)size > sizeof(kernel_buf)) {
			WARN_ONCE(1, "tty read of %zd bytes overflows a %zu-byte buffer\n", size,
				  sizeof(kernel_buf));
			retval = -EFAULT;
			count = 0;
			break;
		}

		copied = copy_to_iter(kernel_buf, (size_t)size, to);
		offset += copied;
		count -= copied;
		if ((ssize_t)copied != size) {
			// The loop still goes on while cookie is set, now with size 0, so the discipline can
			// finish what it began.
			retval = -EFAULT;
			count = 0;
		}
	} while (cookie);

	memset(kernel_buf, 0, sizeof(kernel_buf));
	if (overflow)
		return -EOVERFLOW;
	// Bytes already delivered win over a later error: 64 copied and then -EAGAIN returns 64.
	return offset ? (ssize_t)offset : retval;
}

ssize_t tty_read(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file_inode(file);
	struct tty_struct *tty = file_tty(file);
	struct tty_ldisc *ld;
	ssize_t ret;

	if (tty_paranoia_check(tty, inode, "tty_read"))
		return -EIO;
	if (tty_io_error(tty))
		return -EIO;

	ld = tty_ldisc_ref_wait(tty);
	// A hung-up terminal reads as end of file, as in hung_up_tty_read.
	if (!ld)
		return 0;
	ret = -EIO;
	if (ld->ops->read)
		ret = iterate_tty_read(ld, tty, file, to);
	tty_ldisc_deref(ld);

	if (ret > 0)
		tty_update_time(tty, false);
	return ret;
}

void tty_write_unlock(struct tty_struct *tty)
{
	// Released before the wake-up, so that a woken sleeper can take the lock at once.
	mutex_unlock(&tty->atomic_write_lock);
	wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
}

int tty_write_lock(struct tty_struct *tty, bool ndelay)
{
	if (!mutex_trylock(&tty->atomic_write_lock)) {
		if (ndelay)
			return -EAGAIN;
		if (mutex_lock_interruptible(&tty->atomic_write_lock))
			return -ERESTARTSYS;
	}
	return 0;
}

static ssize_t iterate_tty_write(struct tty_ldisc *ld, struct tty_struct *tty, struct file *file,
				 struct iov_iter *from)
{
	size_t chunk, count = iov_iter_count(from);
	ssize_t ret, written = 0;

	ret = tty_write_lock(tty, file->f_flags & O_NDELAY);
	if (ret < 0)
		return ret;

	// A write of 5000 bytes goes down as 2048, 2048 and 904. Terminals flagged against splitting
	// get pieces of up to 65536.
	chunk = test_bit(TTYF_NO_WRITE_SPLIT, &tty->flags) ? 65536 : 2048;
	if (count < chunk)
		chunk = count;

	/* The bounce buffer only grows; it lives as long as the terminal. */
	if ((size_t)tty->write_cnt < chunk) {
		u8 *buf_chunk;

		// At least 1024, so a run of short writes does not reallocate each time. A first write of
		// 10 bytes allocates 1024 but still passes 10, as size is capped by count.
		if (chunk < 1024)
			chunk = 1024;
		buf_chunk = (u8 *)kvmalloc(chunk, GFP_KERNEL | __GFP_RETRY_MAYFAIL);
		if (!buf_chunk) {
			ret = -ENOMEM;
			goto out;
		}
		// The old buffer goes only once the new one exists, so after a failed allocation write_buf
		// and write_cnt still match.
		kvfree(tty->write_buf);
		tty->write_cnt = (int)chunk;
		tty->write_buf = buf_chunk;
	}

	for (;;) {
		size_t size = min(chunk, count);

		ret = -EFAULT;
		if (copy_from_iter(tty->write_buf, size, from) != size)
			break;

		ret = ld->ops->write(tty, file, tty->write_buf, size);
		if (ret <= 0)
			break;

		written += ret;
		// A discipline claiming more than it was given ends the loop here; otherwise count, being
		// unsigned, could wrap below zero.
		if ((size_t)ret > size)
			break;
		/* The discipline took less: give the rest back to the source. */
		if ((size_t)ret != size)
			iov_iter_revert(from, size - (size_t)ret);

		count -= (size_t)ret;
		if (!count)
			break;
		// Reported only if nothing was written; after partial progress the byte count replaces it
		// below.
		ret = -ERESTARTSYS;
		if (signal_pending(current))
			break;
		cond_resched();
	}
	if (written) {
		tty_update_time(tty, true);
		ret = written;
	}
out:
	tty_write_unlock(tty);
	return ret;
}

static ssize_t file_tty_write(struct file *file, struct kiocb *iocb, struct iov_iter *from)
{
	struct tty_struct *tty = file_tty(file);
	struct tty_ldisc *ld;
	ssize_t ret;

	if (tty_paranoia_check(tty, file_inode(file), "tty_write"))
		return -EIO;
	if (!tty || !tty->ops->write || tty_io_error(tty))
		return -EIO;
	// A missing write_room is logged, but the write goes ahead.
	if (tty->ops->write_room == nullptr)
		pr_err("%s %s: missing write_room method\n", tty_driver_name(tty), tty_name(tty));

	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	if (!ld->ops->write)
		ret = -EIO;
	else
		ret = iterate_tty_write(ld, tty, file, from);
	tty_ldisc_deref(ld);
	return ret;
}

ssize_t tty_write(struct kiocb *iocb, struct iov_iter *from) { return file_tty_write(iocb->ki_filp, iocb, from); }

/* Where writes to /dev/console go instead, holding a file reference. */
DEFINE_SPINLOCK(redirect_lock);
struct file *redirect;

ssize_t redirected_tty_write(struct kiocb *iocb, struct iov_iter *iter)
{
	struct file *p = nullptr;

	spin_lock(&redirect_lock);
	// The reference keeps the file open after the unlock, even if redirect is replaced during the
	// write.
	if (redirect)
		p = get_file(redirect);
	spin_unlock(&redirect_lock);

	if (p) {
		// Uses the terminal and flags of p, not those of the console file. Going past p's own
		// write method also means a redirect is never followed twice.
		ssize_t res = file_tty_write(p, iocb, iter);

		fput(p);
		return res;
	}
	return tty_write(iocb, iter);
}

__poll_t tty_poll(struct file *filp, struct poll_table_struct *wait)
{
	struct tty_struct *tty = file_tty(filp);
	struct tty_ldisc *ld;
	__poll_t ret = 0;

	if (tty_paranoia_check(tty, file_inode(filp), "tty_poll"))
		return 0;

	ld = tty_ldisc_ref_wait(tty);
	// Everything is reported ready, so a poller does not sleep on a dead terminal.
	if (!ld)
		return TTY_POLL_ALL;
	if (ld->ops->poll)
		ret = ld->ops->poll(tty, filp, wait);
	tty_ldisc_deref(ld);
	return ret;
}

int __tty_fasync(int fd, struct file *filp, int on)
{
	struct tty_struct *tty = file_tty(filp);
	unsigned long flags;
	int retval;

	if (tty_paranoia_check(tty, file_inode(filp), "tty_fasync"))
		return 0;

	/* The owner record is made before the file joins the list, so that
	 * setting the owner below always has one to fill. */
	if (on) {
		retval = file_f_owner_allocate(filp);
		if (retval)
			return retval;
	}
	retval = fasync_helper(fd, filp, on, &tty->fasync);
	if (retval <= 0)
		return retval;

	if (on) {
		enum pid_type type;
		struct pid *pid;

		// The lock keeps pgrp from changing until a reference is taken; __f_setown then runs
		// without the lock. With no foreground group, the calling process gets the signals.
		spin_lock_irqsave(&tty->ctrl.lock, flags);
		if (tty->ctrl.pgrp) {
			pid = tty->ctrl.pgrp;
			type = PIDTYPE_PGID;
		} else {
			pid = task_pid(current);
			type = PIDTYPE_TGID;
		}
		get_pid(pid);
		spin_unlock_irqrestore(&tty->ctrl.lock, flags);
		__f_setown(filp, pid, type, 0);
		put_pid(pid);
	}
	return 0;
}

int tty_fasync(int fd, struct file *filp, int on)
{
	struct tty_struct *tty = file_tty(filp);
	int retval = -ENOTTY;

	tty_lock(tty);
	// Tested under the tty lock; a hung-up file gets -ENOTTY and is not put on the signal list.
	if (!tty_hung_up_p(filp))
		retval = __tty_fasync(fd, filp, on);
	tty_unlock(tty);
	return retval;
}

static void tty_show_fdinfo(struct seq_file *m, struct file *file)
{
	struct tty_struct *tty = file_tty(file);

	if (tty && tty->ops && tty->ops->show_fdinfo)
		tty->ops->show_fdinfo(tty, m);
}

int tty_put_char(struct tty_struct *tty, u8 ch)
{
	// Without put_char, the result is the number of bytes that write took, 0 or 1.
	if (tty->ops->put_char)
		return tty->ops->put_char(tty, ch);
	return (int)tty->ops->write(tty, &ch, 1);
}

int tty_send_xchar(struct tty_struct *tty, u8 ch)
{
	bool was_stopped = tty->flow.stopped;

	if (tty->ops->send_xchar) {
		down_read(&tty->termios_rwsem);
		tty->ops->send_xchar(tty, ch);
		up_read(&tty->termios_rwsem);
		return 0;
	}

	// Waits for a write in progress, so the character does not land in the middle of it.
	if (tty_write_lock(tty, false) < 0)
		return -ERESTARTSYS;

	down_read(&tty->termios_rwsem);
	// Output is started just long enough to hand over this one character, then stopped again as it
	// was found.
	if (was_stopped)
		start_tty(tty);
	tty->ops->write(tty, &ch, 1);
	if (was_stopped)
		stop_tty(tty);
	up_read(&tty->termios_rwsem);
	tty_write_unlock(tty);
	return 0;
}

void tty_wakeup(struct tty_struct *tty)
{
	struct tty_ldisc *ld;

	if (test_bit(TTYF_DO_WRITE_WAKEUP, &tty->flags)) {
		// Takes a reference without waiting; if none can be had, the discipline is skipped and the
		// sleepers on write_wait are still woken.
		ld = tty_ldisc_ref(tty);
		if (ld) {
			if (ld->ops->write_wakeup)
				ld->ops->write_wakeup(tty);
			tty_ldisc_deref(ld);
		}
	}
	wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
}

/* The files of a hung-up terminal. */

static ssize_t hung_up_tty_read(struct kiocb *iocb, struct iov_iter *to) { return 0; }

static ssize_t hung_up_tty_write(struct kiocb *iocb, struct iov_iter *from) { return -EIO; }

static __poll_t hung_up_tty_poll(struct file *filp, struct poll_table_struct *wait) { return TTY_POLL_ALL; }

static long hung_up_tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
}

static long hung_up_tty_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
}

static int hung_up_tty_fasync(int fd, struct file *file, int on) { return -ENOTTY; }

// The operations table itself is the mark of a hang-up. A null file counts as not hung up.
bool tty_hung_up_p(struct file *filp) { return filp && filp->f_op == &hung_up_tty_fops; }

const struct file_operations tty_fops = {
	.read_iter = tty_read,
	.write_iter = tty_write,
	.poll = tty_poll,
	.unlocked_ioctl = tty_ioctl,
	.compat_ioctl = tty_compat_ioctl,
	.open = tty_open,
	.release = tty_release,
	.fasync = tty_fasync,
	.show_fdinfo = tty_show_fdinfo,
};

// Differs from tty_fops in its write, which follows redirect, and in having no show_fdinfo.
const struct file_operations console_fops = {
	.read_iter = tty_read,
	.write_iter = redirected_tty_write,
	.poll = tty_poll,
	.unlocked_ioctl = tty_ioctl,
	.compat_ioctl = tty_compat_ioctl,
	.open = tty_open,
	.release = tty_release,
	.fasync = tty_fasync,
};

// Release stays tty_release, so closing a hung-up file still drops its count and list entry.
const struct file_operations hung_up_tty_fops = {
	.read_iter = hung_up_tty_read,
	.write_iter = hung_up_tty_write,
	.poll = hung_up_tty_poll,
	.unlocked_ioctl = hung_up_tty_ioctl,
	.compat_ioctl = hung_up_tty_compat_ioctl,
	.release = tty_release,
	.fasync = hung_up_tty_fasync,
};

// Hands out a copy, so a caller can replace entries without touching tty_fops.
void tty_default_fops(struct file_operations *fops) { *fops = tty_fops; }
