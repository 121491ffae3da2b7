// The class of real-time clocks: allocation and registration of a clock,
// its range expansion, and setting the system clock from rtc0.
//
// A clock's structure lives as long as its class device: unregistering
// (when the driver detaches) only clears ops, so that open files and
// rtc_class_open users see -ENODEV; the last reference drains the queue
// and frees the id.
#include <korvu/device/devres.h>
#include <korvu/errno.h>
#include <korvu/idr.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/property.h>
#include <korvu/rtc.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/time.h>
#include <korvu/timekeeping.h>

// Carries a clock from allocation to removal, with both ends tied to its parent device through
// devres. Allocation sets up the locks, the timer queue and the timers and queues the final put;
// the driver then fills in ops and perhaps a range. Registration works out the range offset, takes
// over an alarm and makes the device visible. devres runs its actions in reverse order, so
// unregistering comes before that put, and the memory stays until other holders have dropped their
// references too.
static DEFINE_IDA(rtc_ida);

extern "C" {

// Stays -ENODEV until a clock registers as rtc0, and then holds 0 or the error from reading that
// clock or setting the time.
int rtc_hctosys_ret = -ENODEV;

/* Sleep is not measured here: nothing suspends the system. */
const struct class_ rtc_class = {
	.name = "rtc",
};

static void rtc_device_release(struct device *dev)
{
	struct rtc_device *rtc = to_rtc_device(dev);
	struct timerqueue_node *node;

	mutex_lock(&rtc->ops_lock);
	while ((node = timerqueue_getnext(&rtc->timerqueue))) {
		timerqueue_del(&rtc->timerqueue, node);
		container_of(node, struct rtc_timer, node)->enabled = 0;
	}
	mutex_unlock(&rtc->ops_lock);
	// Waits for the work item only after ops_lock is dropped: rtc_timer_do_work takes that lock
	// itself, so waiting under it would deadlock. The memory must not go before the work has
	// ended.
	cancel_work_sync(&rtc->irqwork);
	ida_free(&rtc_ida, rtc->id);
	kfree(rtc);
}

/* Sets the system clock from the clock named rtc0, half a second into
 * its second (the clock's value is the second that began). */
static void rtc_hctosys(struct rtc_device *rtc)
{
	struct timespec64 tv64 = {.tv_sec = 0, .tv_nsec = NSEC_PER_SEC >> 1};
	struct rtc_time tm;
	int err;

	err = rtc_read_time(rtc, &tm);
	if (err) {
		dev_err(rtc->dev.parent, "hctosys: unable to read the hardware clock\n");
		goto out;
	}
	tv64.tv_sec = rtc_tm_to_time64(&tm);
	err = do_settimeofday64(&tv64);
	dev_info(rtc->dev.parent, "setting system clock to %ptR UTC (%lld)\n", &tm, (long long)tv64.tv_sec);
out:
	rtc_hctosys_ret = err;
}

static void rtc_device_get_offset(struct rtc_device *rtc)
{
	time64_t range_secs;
	u32 start_year;
	int ret;

	// Equal limits, as the zeroed allocation leaves them, mean that the driver gave no range, so
	// there is nothing to shift.
	if (rtc->range_min == (time64_t)rtc->range_max)
		return;
	// A start-year property replaces a start the driver set; without it the driver's own
	// start_secs and set_start_time stand.
	ret = device_property_read_u32_array(rtc->dev.parent, "start-year", &start_year, 1);
	if (!ret) {
		rtc->start_secs = mktime64(start_year, 1, 1, 0, 0, 0);
		rtc->set_start_time = true;
	}
	if (!rtc->set_start_time)
		return;

	// With a hardware range of 0 to 99, range_secs is 100. A start of 40 overlaps it and gives
	// offset 100: raw 40 to 99 stay as read and raw 0 to 39 become 100 to 139. A start of 1000
	// lies beyond it and gives offset 1000, so raw 5 reads as 1005.
	range_secs = (time64_t)(rtc->range_max - rtc->range_min + 1);
	/* The new span does not overlap the hardware's: map it whole. */
	if ((rtc->start_secs >= 0 && rtc->start_secs > (time64_t)rtc->range_max) ||
	    rtc->start_secs + range_secs - 1 < rtc->range_min)
		rtc->offset_secs = rtc->start_secs - rtc->range_min;
	else if (rtc->start_secs > rtc->range_min)
		rtc->offset_secs = range_secs;
	else if (rtc->start_secs < rtc->range_min)
		rtc->offset_secs = -range_secs;
	else
		rtc->offset_secs = 0;
}

static void devm_rtc_release_device(void *res) { put_device(&((struct rtc_device *)res)->dev); }

struct rtc_device *devm_rtc_allocate_device(struct device *dev)
{
	struct rtc_device *rtc;
	int id, err;

	id = ida_alloc(&rtc_ida, GFP_KERNEL);
	if (id < 0)
		return (struct rtc_device *)ERR_PTR(id);
	rtc = (struct rtc_device *)kzalloc(sizeof(*rtc), GFP_KERNEL);
	if (!rtc) {
		ida_free(&rtc_ida, id);
		return (struct rtc_device *)ERR_PTR(-ENOMEM);
	}

	device_initialize(&rtc->dev);
	rtc->set_offset_nsec = NSEC_PER_SEC + 5 * NSEC_PER_MSEC;
	// Must not be zero, since the periodic timer's period is NSEC_PER_SEC divided by it.
	rtc->irq_freq = 1;
	rtc->max_user_freq = 64;
	rtc->dev.class_ = &rtc_class;
	rtc->dev.groups = rtc_attr_groups;
	rtc->dev.release = rtc_device_release;
	mutex_init(&rtc->ops_lock);
	spin_lock_init(&rtc->irq_lock);
	init_waitqueue_head(&rtc->irq_queue);
	timerqueue_init_head(&rtc->timerqueue);
	INIT_WORK(&rtc->irqwork, rtc_timer_do_work);
	rtc_timer_init(&rtc->aie_timer, rtc_aie_update_irq, rtc);
	rtc_timer_init(&rtc->uie_rtctimer, rtc_uie_update_irq, rtc);
	hrtimer_init(&rtc->pie_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	rtc->pie_timer.function = rtc_pie_update_irq;
	rtc->pie_enabled = 0;
	set_bit(RTC_FEAT_ALARM, rtc->features);
	set_bit(RTC_FEAT_UPDATE_IRQ, rtc->features);

	rtc->id = id;
	rtc->dev.parent = dev;
	// If the action can't be added it runs at once, and rtc_device_release then uses the lock, the
	// queue and the work item, so these are set up before this line. From here on the put frees
	// the id and the memory, and the error paths below must not.
	err = devm_add_action_or_reset(dev, devm_rtc_release_device, rtc);
	if (err)
		return (struct rtc_device *)ERR_PTR(err);
	err = dev_set_name(&rtc->dev, "rtc%d", id);
	if (err)
		return (struct rtc_device *)ERR_PTR(err);
	return rtc;
}

static void devm_rtc_unregister_device(void *data)
{
	struct rtc_device *rtc = (struct rtc_device *)data;

	mutex_lock(&rtc->ops_lock);
	rtc_proc_del_device(rtc);
	if (!test_bit(RTC_FLAG_NO_CDEV, &rtc->flags))
		cdev_device_del(&rtc->char_dev, &rtc->dev);
	else
		device_del(&rtc->dev);
	// Cleared under ops_lock, so a driver call made under that lock has ended, and operations that
	// take it later find no ops.
	rtc->ops = nullptr;
	mutex_unlock(&rtc->ops_lock);
}

int __devm_rtc_register_device(struct module *owner, struct rtc_device *rtc)
{
	struct rtc_wkalrm alrm;
	int err;

	if (!rtc->ops) {
		dev_dbg(&rtc->dev, "no ops set\n");
		return -EINVAL;
	}
	if (!rtc->ops->set_alarm)
		clear_bit(RTC_FEAT_ALARM, rtc->features);
	if (rtc->ops->set_offset)
		set_bit(RTC_FEAT_OFFSET, rtc->features);
	rtc->owner = owner;
	// Comes before the alarm is read, because reading the time and the alarm already applies
	// offset_secs.
	rtc_device_get_offset(rtc);

	/* Adopt an alarm the hardware already holds. */
	err = __rtc_read_alarm(rtc, &alrm);
	// An error from reading the alarm only skips this step; a clock without an alarm still
	// registers.
	if (!err && !rtc_valid_tm(&alrm.time))
		rtc_initialize_alarm(rtc, &alrm);

	// Sets the device number and the cdev that cdev_device_add works with, so it has to run first.
	rtc_dev_prepare(rtc);
	err = cdev_device_add(&rtc->char_dev, &rtc->dev);
	if (err) {
		// Tells devm_rtc_unregister_device to undo a plain device_add.
		set_bit(RTC_FLAG_NO_CDEV, &rtc->flags);
		dev_warn(rtc->dev.parent, "failed to add char device %d:%d\n", MAJOR(rtc->dev.devt), rtc->id);
		/* The class device still appears without its node. */
		err = device_add(&rtc->dev);
		if (err)
			return err;
	}
	rtc_proc_add_device(rtc);
	dev_info(rtc->dev.parent, "registered as %s\n", dev_name(&rtc->dev));

	if (!strcmp(dev_name(&rtc->dev), "rtc0"))
		rtc_hctosys(rtc);

	return devm_add_action_or_reset(rtc->dev.parent, devm_rtc_unregister_device, rtc);
}

struct rtc_device *devm_rtc_device_register(struct device *dev, const char *name, const struct rtc_class_ops *ops,
					    struct module *owner)
{
	struct rtc_device *rtc;
	int err;

	rtc = devm_rtc_allocate_device(dev);
	if (IS_ERR(rtc))
		return rtc;
	rtc->ops = ops;
	err = __devm_rtc_register_device(owner, rtc);
	if (err)
		return (struct rtc_device *)ERR_PTR(err);
	return rtc;
}

static int rtc_name_match(struct device *dev, const void *name) { return !strcmp(dev_name(dev), (const char *)name); }

// Returns null, not an error pointer, when no clock has the name. The reference that
// class_find_device takes passes to the caller, who gives it back with rtc_class_close. It keeps
// the structure alive but not the driver, so ops may become null meanwhile.
struct rtc_device *rtc_class_open(const char *name)
{
	struct device *dev = class_find_device(&rtc_class, nullptr, name, rtc_name_match);

	return dev ? to_rtc_device(dev) : nullptr;
}

void rtc_class_close(struct rtc_device *rtc) { put_device(&rtc->dev); }

static int __init rtc_init(void)
{
	int err = class_register(&rtc_class);

	if (err)
		return err;
	rtc_dev_init();
	return 0;
}
subsys_initcall(rtc_init);

} // extern "C"
