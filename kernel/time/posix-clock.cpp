// Dynamic POSIX clocks: the character device of a driver's clock, and the
// clock ids made of its open descriptors.
//
// Every call forwarded to the driver holds the clock's rwsem for reading;
// unregistration takes it for writing once and marks the clock a zombie,
// so no driver call runs after posix_clock_unregister returns. Open files
// keep the driver's record alive through their reference on its device.
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/kernel.h>
#include <korvu/poll.h>
#include <korvu/posix-clock.h>
#include <korvu/posix-timers.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <uapi/korvu/poll.h>
#include <uapi/korvu/timex.h>

/* Holds the clock for a driver call; false once it is gone. */
static bool get_posix_clock(struct posix_clock *clk)
{
	// On success the read lock stays held, so each true return must be paired with one
	// put_posix_clock; a false return leaves nothing to release.
	down_read(&clk->rwsem);
	// Read under the lock: posix_clock_unregister sets the flag under the write lock, so a clock
	// found alive here stays alive until put_posix_clock.
	if (clk->zombie) {
		up_read(&clk->rwsem);
		return false;
	}
	return true;
}

static void put_posix_clock(struct posix_clock *clk) { up_read(&clk->rwsem); }

static struct posix_clock_context *context_of(struct file *fp)
{
	return (struct posix_clock_context *)fp->private_data;
}

// Gives -EINVAL when the driver has no read operation. The driver gets the file's flags but not
// ppos, so the file position plays no part.
static ssize_t posix_clock_read(struct file *fp, char __user *buf, size_t count, loff_t *ppos)
{
	struct posix_clock_context *pccontext = context_of(fp);
	struct posix_clock *clk = pccontext->clk;
	ssize_t err = -EINVAL;

	if (!get_posix_clock(clk))
		return -ENODEV;
	if (clk->ops.read)
		err = clk->ops.read(pccontext, fp->f_flags, buf, count);
	put_posix_clock(clk);
	return err;
}

// The result is an event mask, not an errno, so a clock that is gone shows as POLLERR instead of
// -ENODEV.
static unsigned int posix_clock_poll(struct file *fp, poll_table *wait)
{
	struct posix_clock_context *pccontext = context_of(fp);
	struct posix_clock *clk = pccontext->clk;
	unsigned int result = 0;

	if (!get_posix_clock(clk))
		return POLLERR;
	if (clk->ops.poll)
		result = clk->ops.poll(pccontext, fp, wait);
	put_posix_clock(clk);
	return result;
}

static long posix_clock_ioctl(struct file *fp, unsigned int cmd, unsigned long arg)
{
	struct posix_clock_context *pccontext = context_of(fp);
	struct posix_clock *clk = pccontext->clk;
	long err = -ENOTTY;

	if (!get_posix_clock(clk))
		return -ENODEV;
	if (clk->ops.ioctl)
		err = clk->ops.ioctl(pccontext, cmd, arg);
	put_posix_clock(clk);
	return err;
}

static int posix_clock_open(struct inode *inode, struct file *fp)
{
	// The cdev is embedded in the clock record, so the inode's cdev pointer leads back to the
	// clock without a lookup table.
	struct posix_clock *clk = container_of(inode->i_cdev, struct posix_clock, cdev);
	struct posix_clock_context *pccontext;
	int err;

	if (!get_posix_clock(clk))
		return -ENODEV;
	pccontext = (struct posix_clock_context *)kzalloc(sizeof(*pccontext), GFP_KERNEL);
	if (!pccontext) {
		err = -ENOMEM;
		goto out;
	}
	pccontext->clk = clk;
	pccontext->fp = fp;
	// The driver's open is optional. The context already holds clk and fp here, so the driver can
	// use both.
	if (clk->ops.open) {
		err = clk->ops.open(pccontext, fp->f_mode);
		if (err) {
			// Freeing the context is the whole undo: private_data and the device reference are
			// only set once the driver has accepted the open.
			kfree(pccontext);
			goto out;
		}
	}
	fp->private_data = pccontext;
	// Taken while the read lock still holds off unregistration, whose own put_device comes after
	// its write lock. posix_clock_release drops it.
	get_device(clk->dev);
	err = 0;
out:
	put_posix_clock(clk);
	return err;
}

/* Runs after unregistration as well: it needs no driver call but release. */
static int posix_clock_release(struct inode *inode, struct file *fp)
{
	struct posix_clock_context *pccontext = context_of(fp);
	struct posix_clock *clk;
	int err = 0;

	if (!pccontext)
		return -ENODEV;
	clk = pccontext->clk;
	// An error from the driver is passed on, but the cleanup below runs regardless.
	if (clk->ops.release)
		err = clk->ops.release(pccontext);
	// This may drop the last reference and free the driver's record with it, so clk must not be
	// used after this line.
	put_device(clk->dev);
	kfree(pccontext);
	fp->private_data = nullptr;
	return err;
}

static const struct file_operations posix_clock_file_operations = {
	.owner = nullptr,
	.read = posix_clock_read,
	.poll = posix_clock_poll,
	.unlocked_ioctl = posix_clock_ioctl,
	.compat_ioctl = posix_clock_ioctl,
	.open = posix_clock_open,
	.release = posix_clock_release,
};

namespace {

struct posix_clock_desc {
	struct file *fp;
	struct posix_clock *clk;
};

} // namespace

// On success cd holds a file reference and the clock's read lock, both given back by
// put_clock_desc. On failure neither is held.
static int get_clock_desc(const clockid_t id, struct posix_clock_desc *cd)
{
	struct file *fp = fget(CLOCKID_TO_FD(id));

	if (!fp)
		return -EINVAL;
	// The open handler identifies the file as one of ours; only then may private_data be read as a
	// posix_clock_context.
	if (fp->f_op->open != posix_clock_open || !fp->private_data) {
		fput(fp);
		return -EINVAL;
	}
	cd->fp = fp;
	cd->clk = context_of(fp)->clk;
	if (!get_posix_clock(cd->clk)) {
		fput(fp);
		return -ENODEV;
	}
	return 0;
}

static void put_clock_desc(struct posix_clock_desc *cd)
{
	// Unlock before fput: the lock lives in the clock record, which the file reference may be the
	// last thing keeping alive.
	put_posix_clock(cd->clk);
	fput(cd->fp);
}

static int pc_clock_adjtime(clockid_t id, struct __kernel_timex *tx)
{
	struct posix_clock_desc cd;
	int err = get_clock_desc(id, &cd);

	if (err)
		return err;
	/* A query changes nothing and needs no write access. */
	if (tx->modes && !(cd.fp->f_mode & FM_WRITE))
		err = -EACCES;
	else if (cd.clk->ops.clock_adjtime)
		err = cd.clk->ops.clock_adjtime(cd.clk, tx);
	else
		err = -EOPNOTSUPP;
	put_clock_desc(&cd);
	return err;
}

static int pc_clock_gettime(clockid_t id, struct timespec64 *ts)
{
	struct posix_clock_desc cd;
	int err = get_clock_desc(id, &cd);

	if (err)
		return err;
	err = cd.clk->ops.clock_gettime ? cd.clk->ops.clock_gettime(cd.clk, ts) : -EOPNOTSUPP;
	put_clock_desc(&cd);
	return err;
}

static int pc_clock_getres(clockid_t id, struct timespec64 *ts)
{
	struct posix_clock_desc cd;
	int err = get_clock_desc(id, &cd);

	if (err)
		return err;
	err = cd.clk->ops.clock_getres ? cd.clk->ops.clock_getres(cd.clk, ts) : -EOPNOTSUPP;
	put_clock_desc(&cd);
	return err;
}

static int pc_clock_settime(clockid_t id, const struct timespec64 *ts)
{
	struct posix_clock_desc cd;
	int err;

	// Checked before the descriptor is looked up, so a malformed time gives -EINVAL with nothing
	// to release.
	if (!timespec64_valid_strict(ts))
		return -EINVAL;
	err = get_clock_desc(id, &cd);
	if (err)
		return err;
	// Setting needs write access every time, unlike pc_clock_adjtime, where a call with no modes
	// is a query.
	if (!(cd.fp->f_mode & FM_WRITE))
		err = -EACCES;
	else if (cd.clk->ops.clock_settime)
		err = cd.clk->ops.clock_settime(cd.clk, ts);
	else
		err = -EOPNOTSUPP;
	put_clock_desc(&cd);
	return err;
}

extern "C" {

// The caller must pass clk with ops filled in and zombie false, since neither is set here. After
// an error clk->dev is not set, so posix_clock_unregister must not be called.
int posix_clock_register(struct posix_clock *clk, struct device *dev)
{
	int err;

	init_rwsem(&clk->rwsem);
	cdev_init(&clk->cdev, &posix_clock_file_operations);
	err = cdev_device_add(&clk->cdev, dev);
	if (err) {
		pr_err("%s unable to add device %d:%d\n", dev_name(dev), MAJOR(dev->devt), MINOR(dev->devt));
		return err;
	}
	clk->cdev.owner = clk->ops.owner;
	clk->dev = dev;
	return 0;
}

void posix_clock_unregister(struct posix_clock *clk)
{
	// The device goes first, to stop new opens by path; the write lock then waits for driver calls
	// already running.
	cdev_device_del(&clk->cdev, clk->dev);
	down_write(&clk->rwsem);
	clk->zombie = true;
	up_write(&clk->rwsem);
	// posix_clock_register takes no reference of its own, so this gives up the caller's. Files
	// still open hold theirs until release.
	put_device(clk->dev);
}

/* No timers or sleeps on these clocks: those calls give -EOPNOTSUPP. */
const struct k_clock clock_posix_dynamic = {
	.clock_getres = pc_clock_getres,
	.clock_set = pc_clock_settime,
	.clock_get_timespec = pc_clock_gettime,
	.clock_get_ktime = nullptr,
	.clock_adj = pc_clock_adjtime,
	.timer_create = nullptr,
	.nsleep = nullptr,
	.timer_set = nullptr,
	.timer_del = nullptr,
	.timer_get = nullptr,
	.timer_rearm = nullptr,
	.timer_forward = nullptr,
	.timer_remaining = nullptr,
	.timer_try_to_cancel = nullptr,
	.timer_arm = nullptr,
	.timer_wait_running = nullptr,
};

} // extern "C"
