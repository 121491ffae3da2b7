// /dev/rtcN: one opener at a time; read and poll deliver the event word,
// ioctl requests go through the core operations, which validate and lock.
#include <korvu/capability.h>
#include <korvu/cdev.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/fs.h>
#include <korvu/kernel.h>
#include <korvu/poll.h>
#include <korvu/printk.h>
#include <korvu/rtc.h>
#include <korvu/sched/signal.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/poll.h>

// Gives user space a character device for each clock that gets a number. Open claims the clock
// through RTC_FLAG_BUSY and clears irq_data, the event word that the core fills under irq_lock;
// read takes the word and clears it, while poll only looks at it. An ioctl starts with ops_lock
// held and has to drop it before calling a core operation that takes it again. Release stops the
// repeating events before it gives up the claim.
#define RTC_DEV_MAX 16

static dev_t rtc_devt;

static int rtc_dev_open(struct inode *inode, struct file *file)
{
	struct rtc_device *rtc = container_of(inode->i_cdev, struct rtc_device, char_dev);

	// Tests and claims in one atomic step; rtc_dev_release clears the bit. A second opener gets
	// -EBUSY and leaves the event word alone.
	if (test_and_set_bit_lock(RTC_FLAG_BUSY, &rtc->flags))
		return -EBUSY;
	file->private_data = rtc;
	spin_lock_irq(&rtc->irq_lock);
	// Events from before this open are not delivered to the new reader.
	rtc->irq_data = 0;
	spin_unlock_irq(&rtc->irq_lock);
	return 0;
}

static ssize_t rtc_dev_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct rtc_device *rtc = (struct rtc_device *)file->private_data;
	DECLARE_WAITQUEUE(wait, current);
	unsigned long data;
	ssize_t ret;

	// On a 64-bit build a count of 4 passes, and so does 8 or more; 0 to 3 and 5 to 7 get -EINVAL.
	// A larger count still receives a single long.
	if (count != sizeof(unsigned int) && count < sizeof(unsigned long))
		return -EINVAL;

	add_wait_queue(&rtc->irq_queue, &wait);
	do {
		// The state is set before the word is looked at. An event that comes between the check and
		// schedule() then makes the task runnable again, so its wakeup is not lost.
		__set_current_state(TASK_INTERRUPTIBLE);
		spin_lock_irq(&rtc->irq_lock);
		// Taken and cleared under one hold of irq_lock, or an event added in between would be
		// wiped out.
		data = rtc->irq_data;
		rtc->irq_data = 0;
		spin_unlock_irq(&rtc->irq_lock);
		if (data) {
			ret = 0;
			break;
		}
		if (file->f_flags & O_NONBLOCK) {
			ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		schedule();
	} while (1);
	set_current_state(TASK_RUNNING);
	remove_wait_queue(&rtc->irq_queue, &wait);

	if (ret == 0) {
		if (count == sizeof(unsigned int)) {
			unsigned int word = (unsigned int)data;

			ret = copy_to_user(buf, &word, sizeof(word)) ? -EFAULT : (ssize_t)sizeof(word);
		} else {
			ret = copy_to_user(buf, &data, sizeof(data)) ? -EFAULT : (ssize_t)sizeof(data);
		}
	}
	return ret;
}

static unsigned int rtc_dev_poll(struct file *file, poll_table *wait)
{
	struct rtc_device *rtc = (struct rtc_device *)file->private_data;
	unsigned long data;

	poll_wait(file, &rtc->irq_queue, wait);
	data = READ_ONCE(rtc->irq_data);
	return data ? (POLLIN | POLLRDNORM) : 0;
}

/* An alarm time of day within the next 24 hours. */
static int rtc_dev_alm_set(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	struct rtc_time tm;
	time64_t now, then;
	int err;

	// Only the time is stored: with enabled at 0 rtc_set_alarm does not arm the timer, and
	// RTC_AIE_ON does that later.
	alarm->enabled = 0;
	alarm->pending = 0;
	alarm->time.tm_wday = -1;
	alarm->time.tm_yday = -1;
	alarm->time.tm_isdst = -1;

	err = rtc_read_time(rtc, &tm);
	if (err < 0)
		return err;
	now = rtc_tm_to_time64(&tm);
	alarm->time.tm_mday = tm.tm_mday;
	alarm->time.tm_mon = tm.tm_mon;
	alarm->time.tm_year = tm.tm_year;
	err = rtc_valid_tm(&alarm->time);
	if (err < 0)
		return err;
	then = rtc_tm_to_time64(&alarm->time);
	// With the clock at 22:00, an alarm for 06:00 already lies behind and gets tomorrow's date,
	// while 23:00 stays today. The day is added to the seconds and not to tm_mday, so that the
	// ends of months and years carry over.
	if (then < now) {
		rtc_time64_to_tm(now + 24 * 60 * 60, &tm);
		alarm->time.tm_mday = tm.tm_mday;
		alarm->time.tm_mon = tm.tm_mon;
		alarm->time.tm_year = tm.tm_year;
	}
	return rtc_set_alarm(rtc, alarm);
}

// Entered with ops_lock held, and returns with it released on every path. RTC_PARAM_CORRECTION
// drops it early because rtc_read_offset and rtc_set_offset take it themselves.
static long rtc_dev_param(struct rtc_device *rtc, unsigned int cmd, void __user *uarg)
{
	struct rtc_param param;
	long err;

	if (copy_from_user(&param, uarg, sizeof(param))) {
		mutex_unlock(&rtc->ops_lock);
		return -EFAULT;
	}
	if (cmd == RTC_PARAM_SET) {
		switch (param.param) {
		case RTC_PARAM_FEATURES:
			// The feature bits can be read but not set.
			err = -EINVAL;
			break;
		case RTC_PARAM_CORRECTION:
			mutex_unlock(&rtc->ops_lock);
			if (param.index)
				return -EINVAL;
			return rtc_set_offset(rtc, (long)param.svalue);
		default:
			err = rtc->ops->param_set ? rtc->ops->param_set(rtc->dev.parent, &param) : -EINVAL;
		}
		mutex_unlock(&rtc->ops_lock);
		return err;
	}

	switch (param.param) {
	case RTC_PARAM_FEATURES:
		err = param.index ? -EINVAL : 0;
		if (!err)
			param.uvalue = rtc->features[0];
		break;
	case RTC_PARAM_CORRECTION: {
		long offset;

		mutex_unlock(&rtc->ops_lock);
		if (param.index)
			return -EINVAL;
		err = rtc_read_offset(rtc, &offset);
		// Taken again so that the common exit below can release it.
		mutex_lock(&rtc->ops_lock);
		if (!err)
			param.svalue = offset;
		break;
	}
	default:
		err = rtc->ops->param_get ? rtc->ops->param_get(rtc->dev.parent, &param) : -EINVAL;
	}
	if (!err && copy_to_user(uarg, &param, sizeof(param)))
		err = -EFAULT;
	mutex_unlock(&rtc->ops_lock);
	return err;
}

static long rtc_dev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct rtc_device *rtc = (struct rtc_device *)file->private_data;
	const struct rtc_class_ops *ops = rtc->ops;
	void __user *uarg = (void __user *)arg;
	struct rtc_wkalrm alarm;
	struct rtc_time tm;
	long err;

	err = mutex_lock_interruptible(&rtc->ops_lock);
	if (err)
		return err;

	/* Permission checks come before anything else. */
	switch (cmd) {
	case RTC_EPOCH_SET:
	case RTC_SET_TIME:
	case RTC_PARAM_SET:
		if (!capable(CAP_SYS_TIME))
			err = -EACCES;
		break;
	case RTC_IRQP_SET:
		// With the default limit of 64, a rate of 64 passes and 65 needs the capability.
		if (arg > (unsigned long)rtc->max_user_freq && !capable(CAP_SYS_RESOURCE))
			err = -EACCES;
		break;
	case RTC_PIE_ON:
		// Checked again at the start, since a caller with the capability may have left irq_freq
		// above the limit.
		if (rtc->irq_freq > rtc->max_user_freq && !capable(CAP_SYS_RESOURCE))
			err = -EACCES;
		break;
	}
	if (err)
		goto done;
	if (!ops) {
		err = -ENODEV;
		goto done;
	}

	/* The requests whose core operation takes ops_lock itself. */
	switch (cmd) {
	case RTC_ALM_READ:
		mutex_unlock(&rtc->ops_lock);
		err = rtc_read_alarm(rtc, &alarm);
		if (err < 0)
			return err;
		return copy_to_user(uarg, &alarm.time, sizeof(tm)) ? -EFAULT : 0;
	case RTC_ALM_SET:
		mutex_unlock(&rtc->ops_lock);
		if (copy_from_user(&alarm.time, uarg, sizeof(tm)))
			return -EFAULT;
		return rtc_dev_alm_set(rtc, &alarm);
	case RTC_RD_TIME:
		mutex_unlock(&rtc->ops_lock);
		err = rtc_read_time(rtc, &tm);
		if (err < 0)
			return err;
		return copy_to_user(uarg, &tm, sizeof(tm)) ? -EFAULT : 0;
	case RTC_SET_TIME:
		mutex_unlock(&rtc->ops_lock);
		if (copy_from_user(&tm, uarg, sizeof(tm)))
			return -EFAULT;
		return rtc_set_time(rtc, &tm);
	case RTC_PIE_ON:
		// rtc_irq_set_state and rtc_irq_set_freq do not take ops_lock, so the periodic requests
		// keep it and leave through done.
		err = rtc_irq_set_state(rtc, 1);
		break;
	case RTC_PIE_OFF:
		err = rtc_irq_set_state(rtc, 0);
		break;
	case RTC_AIE_ON:
		mutex_unlock(&rtc->ops_lock);
		return rtc_alarm_irq_enable(rtc, 1);
	case RTC_AIE_OFF:
		mutex_unlock(&rtc->ops_lock);
		return rtc_alarm_irq_enable(rtc, 0);
	case RTC_UIE_ON:
		mutex_unlock(&rtc->ops_lock);
		return rtc_update_irq_enable(rtc, 1);
	case RTC_UIE_OFF:
		mutex_unlock(&rtc->ops_lock);
		return rtc_update_irq_enable(rtc, 0);
	case RTC_IRQP_SET:
		// Clamped so that a huge arg can't turn into a small or negative int in the cast; the
		// range check in rtc_irq_set_freq then sees it as too large.
		err = rtc_irq_set_freq(rtc, (int)min_t(unsigned long, arg, INT_MAX));
		break;
	case RTC_IRQP_READ:
		err = put_user((unsigned long)rtc->irq_freq, (unsigned long __user *)uarg);
		break;
	case RTC_WKALM_SET:
		mutex_unlock(&rtc->ops_lock);
		if (copy_from_user(&alarm, uarg, sizeof(alarm)))
			return -EFAULT;
		return rtc_set_alarm(rtc, &alarm);
	case RTC_WKALM_RD:
		mutex_unlock(&rtc->ops_lock);
		err = rtc_read_alarm(rtc, &alarm);
		if (err < 0)
			return err;
		return copy_to_user(uarg, &alarm, sizeof(alarm)) ? -EFAULT : 0;
	case RTC_PARAM_GET:
	case RTC_PARAM_SET:
		return rtc_dev_param(rtc, cmd, uarg);
	default:
		/* No driver here has requests of its own. */
		err = -ENOTTY;
		// The driver's handler runs with ops_lock held. -ENOIOCTLCMD is a kernel-internal code, so
		// user space gets -ENOTTY in its place.
		if (ops->ioctl) {
			err = ops->ioctl(rtc->dev.parent, cmd, arg);
			if (err == -ENOIOCTLCMD)
				err = -ENOTTY;
		}
		break;
	}
done:
	mutex_unlock(&rtc->ops_lock);
	return err;
}

static long rtc_dev_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct rtc_device *rtc = (struct rtc_device *)file->private_data;

	// These requests carry a 32-bit value where the native ones use an unsigned long, so the read
	// has to store a u32 or it would write past the caller's variable.
	switch (cmd) {
	case RTC_IRQP_READ32:
		return put_user((u32)rtc->irq_freq, (u32 __user *)arg);
	case RTC_IRQP_SET32:
		return rtc_dev_ioctl(file, RTC_IRQP_SET, arg);
	case RTC_EPOCH_SET32:
		return rtc_dev_ioctl(file, RTC_EPOCH_SET, arg);
	}
	return rtc_dev_ioctl(file, cmd, (unsigned long)(u32)arg);
}

static int rtc_dev_fasync(int fd, struct file *file, int on)
{
	struct rtc_device *rtc = (struct rtc_device *)file->private_data;

	return fasync_helper(fd, file, on, &rtc->async_queue);
}

static int rtc_dev_release(struct inode *inode, struct file *file)
{
	struct rtc_device *rtc = (struct rtc_device *)file->private_data;

	/* The alarm stays as it is. */
	rtc_update_irq_enable(rtc, 0);
	rtc_irq_set_state(rtc, 0);
	// Comes last, so that the next opener can't get in while this one's events are being stopped.
	clear_bit_unlock(RTC_FLAG_BUSY, &rtc->flags);
	return 0;
}

static const struct file_operations rtc_dev_fops = {
	.owner = nullptr,
	.llseek = noop_llseek,
	.read = rtc_dev_read,
	.poll = rtc_dev_poll,
	.unlocked_ioctl = rtc_dev_ioctl,
	.compat_ioctl = rtc_dev_compat_ioctl,
	.open = rtc_dev_open,
	.release = rtc_dev_release,
	.fasync = rtc_dev_fasync,
};

extern "C" {

// Clocks 0 to 15 get a minor equal to their id. With a higher id, or when no numbers were
// reserved, devt stays 0 and the cdev is not set up.
void rtc_dev_prepare(struct rtc_device *rtc)
{
	if (!rtc_devt)
		return;
	if (rtc->id >= RTC_DEV_MAX) {
		dev_dbg(&rtc->dev, "too many RTC devices\n");
		return;
	}
	rtc->dev.devt = MKDEV(MAJOR(rtc_devt), rtc->id);
	cdev_init(&rtc->char_dev, &rtc_dev_fops);
	rtc->char_dev.owner = rtc->owner;
}

void rtc_dev_init(void)
{
	// On failure rtc_devt stays 0, which is what rtc_dev_prepare tests for.
	if (alloc_chrdev_region(&rtc_devt, 0, RTC_DEV_MAX, "rtc") < 0)
		pr_err("rtc_core: failed to allocate char dev region\n");
}

} // extern "C"
