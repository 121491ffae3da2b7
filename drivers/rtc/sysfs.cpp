// The sysfs attributes of every rtcN class device and /proc/driver/rtc of
// rtc0; both only call the locked core operations.
#include <korvu/capability.h>
#include <korvu/device.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/proc_fs.h>
#include <korvu/rtc.h>
#include <korvu/seq_file.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

// Turns clock state into text and back. Each show callback formats values into the buffer it is
// given or returns the core's error, and the store callbacks parse a number, check it, then save
// it or hand it to the core. The DEVICE_ATTR macros wrap the callbacks as dev_attr_ objects, which
// rtc_attrs collects and rtc_attr_is_visible filters per device. The proc half prints a summary
// through seq_file; its add and delete functions apply the same test, so an entry is removed just
// for the device that created it.
static ssize_t name_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%s %s\n", dev_driver_string(dev->parent), dev_name(dev->parent));
}
static DEVICE_ATTR_RO(name);

static ssize_t date_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct rtc_time tm;
	int err = rtc_read_time(to_rtc_device(dev), &tm);

	// A nonzero result is passed on as it is, so tm is formatted just when the read filled it in.
	return err ? err : sprintf(buf, "%ptRd\n", &tm);
}
static DEVICE_ATTR_RO(date);

static ssize_t time_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct rtc_time tm;
	int err = rtc_read_time(to_rtc_device(dev), &tm);

	return err ? err : sprintf(buf, "%ptRt\n", &tm);
}
static DEVICE_ATTR_RO(time);

static ssize_t since_epoch_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct rtc_time tm;
	int err = rtc_read_time(to_rtc_device(dev), &tm);

	return err ? err : sprintf(buf, "%lld\n", (long long)rtc_tm_to_time64(&tm));
}
static DEVICE_ATTR_RO(since_epoch);

static ssize_t max_user_freq_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%d\n", to_rtc_device(dev)->max_user_freq);
}

static ssize_t max_user_freq_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t n)
{
	unsigned int val;
	// Base 0 lets the prefix choose: "64" and "0x40" both give 64.
	int err = kstrtouint(buf, 0, &val);

	if (err)
		return err;
	// Accepts 1 to 4095, which also makes the cast to int below lossless.
	if (val >= 4096 || val == 0)
		return -EINVAL;
	to_rtc_device(dev)->max_user_freq = (int)val;
	// Returning n reports the whole input as consumed; a smaller count would make the writer send
	// the rest again.
	return (ssize_t)n;
}
static DEVICE_ATTR_RW(max_user_freq);

static ssize_t hctosys_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	// rtc_hctosys_ret is one value for the whole system, so the name check keeps other clocks from
	// reading 1.
	if (rtc_hctosys_ret == 0 && !strcmp(dev_name(dev), "rtc0"))
		return sprintf(buf, "1\n");
	return sprintf(buf, "0\n");
}
static DEVICE_ATTR_RO(hctosys);

static ssize_t wakealarm_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct rtc_wkalrm alm;
	int err = rtc_read_alarm(to_rtc_device(dev), &alm);

	if (err)
		return err;
	/* Disabled: nothing, so that a script can tell. */
	if (!alm.enabled)
		return 0;
	// Same unit as since_epoch, so subtracting that file's value gives the seconds left.
	return sprintf(buf, "%lld\n", (long long)rtc_tm_to_time64(&alm.time));
}

// Takes three forms. With now at 1000, "1060" and "+60" both arm the alarm for 1060, and "+=30"
// then moves it to 1090. A time that is not after now, such as "0", disarms.
static ssize_t wakealarm_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t n)
{
	struct rtc_device *rtc = to_rtc_device(dev);
	struct rtc_wkalrm alm;
	time64_t now, alarm;
	long long push_or_value;
	bool adjust = false;
	const char *p = buf;
	int err;

	// Needed for absolute values too, since they are compared with now; alm.time is just scratch
	// space here.
	err = rtc_read_time(rtc, &alm.time);
	if (err < 0)
		return err;
	now = rtc_tm_to_time64(&alm.time);

	if (*p == '+') {
		p++;
		if (*p == '=') {
			p++;
			adjust = true;
		} else {
			/* Relative to now. */
			err = kstrtoll(p, 0, &push_or_value);
			if (err)
				return err;
			// "+0" or "+-5" gives a time not after now and so ends in the disarm branch.
			alarm = now + push_or_value;
			goto parsed;
		}
	}
	err = kstrtoll(p, 0, &push_or_value);
	if (err)
		return err;
	// For "+=" this is still the bare increment; adjust forces the branch below, which replaces it
	// with the armed time plus the increment.
	alarm = push_or_value;

parsed:
	if (adjust || alarm > now) {
		/* An armed alarm is extended, never overwritten. */
		err = rtc_read_alarm(rtc, &alm);
		if (err < 0)
			return err;
		// To replace an armed alarm with a plain value, disarm it first; otherwise the write gets
		// -EBUSY.
		if (alm.enabled) {
			if (!adjust)
				return -EBUSY;
			alarm = rtc_tm_to_time64(&alm.time) + push_or_value;
		} else if (adjust) {
			// "+=" has no armed time to add to.
			return -EINVAL;
		}
		// Must follow rtc_read_alarm, which has just filled alm with the old state.
		alm.enabled = 1;
	} else {
		/* Disarm, leaving a valid future time behind. */
		alm.enabled = 0;
		alarm = now + 300;
	}
	rtc_time64_to_tm(alarm, &alm.time);
	err = rtc_set_alarm(rtc, &alm);
	return err < 0 ? err : (ssize_t)n;
}
static DEVICE_ATTR_RW(wakealarm);

static ssize_t offset_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	long offset;
	int err = rtc_read_offset(to_rtc_device(dev), &offset);

	return err ? err : sprintf(buf, "%ld\n", offset);
}

static ssize_t offset_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t n)
{
	long offset;
	// Base 10 is fixed, so "0x10" is refused here although max_user_freq takes it; negative values
	// parse.
	int err = kstrtol(buf, 10, &offset);

	if (!err)
		err = rtc_set_offset(to_rtc_device(dev), offset);
	return err < 0 ? err : (ssize_t)n;
}
static DEVICE_ATTR_RW(offset);

static ssize_t range_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct rtc_device *rtc = to_rtc_device(dev);

	return sprintf(buf, "[%lld,%llu]\n", (long long)rtc->range_min, (unsigned long long)rtc->range_max);
}
static DEVICE_ATTR_RO(range);

// A new attribute needs an entry before the closing null, and a branch in rtc_attr_is_visible if
// it depends on the device.
static struct attribute *rtc_attrs[] = {
	&dev_attr_name.attr,	      &dev_attr_date.attr,	&dev_attr_time.attr,
	&dev_attr_since_epoch.attr,   &dev_attr_max_user_freq.attr, &dev_attr_hctosys.attr,
	&dev_attr_wakealarm.attr,     &dev_attr_offset.attr,	&dev_attr_range.attr,
	nullptr,
};

/* Nothing here models a device's wake-up capability (the system does not
 * suspend), so wakealarm shows wherever the clock has an alarm. */
static umode_t rtc_attr_is_visible(struct kobject *kobj, struct attribute *attr, int n)
{
	struct rtc_device *rtc = to_rtc_device(kobj_to_dev(kobj));

	// Comparing addresses works because rtc_attrs holds these same pointers.
	if (attr == &dev_attr_wakealarm.attr) {
		if (!test_bit(RTC_FEAT_ALARM, rtc->features))
			return 0;
	} else if (attr == &dev_attr_offset.attr) {
		// Without set_offset the whole file is hidden, reading included.
		if (!rtc->ops || !rtc->ops->set_offset)
			return 0;
	} else if (attr == &dev_attr_range.attr) {
		// Equal bounds, as when both are 0, leave no span to report.
		if (rtc->range_min == (time64_t)rtc->range_max)
			return 0;
	}
	return attr->mode;
}

// With a null name the files sit directly in the device's directory, not in a subdirectory.
static const struct attribute_group rtc_attr_group = {
	.name = nullptr,
	.is_visible = rtc_attr_is_visible,
	.is_bin_visible = nullptr,
	.attrs = rtc_attrs,
	.bin_attrs = nullptr,
};

static const char *yes_no(bool v) { return v ? "yes" : "no"; }

static int rtc_proc_show(struct seq_file *seq, void *offset)
{
	struct rtc_device *rtc = (struct rtc_device *)seq->private_;
	const struct rtc_class_ops *ops = rtc->ops;
	struct rtc_wkalrm alrm;
	struct rtc_time tm;

	// A failed read just drops its own lines; the summary still succeeds.
	if (rtc_read_time(rtc, &tm) == 0)
		seq_printf(seq, "rtc_time\t: %ptRt\nrtc_date\t: %ptRd\n", &tm, &tm);
	// The interrupt lines sit inside this block too, so they vanish when the alarm cannot be read.
	if (rtc_read_alarm(rtc, &alrm) == 0) {
		seq_printf(seq, "alrm_time\t: %ptRt\n", &alrm.time);
		seq_printf(seq, "alrm_date\t: %ptRd\n", &alrm.time);
		seq_printf(seq, "alarm_IRQ\t: %s\n", yes_no(alrm.enabled));
		seq_printf(seq, "alrm_pending\t: %s\n", yes_no(alrm.pending));
		seq_printf(seq, "update IRQ enabled\t: %s\n", yes_no(rtc->uie_rtctimer.enabled));
		seq_printf(seq, "periodic IRQ enabled\t: %s\n", yes_no(rtc->pie_enabled));
		seq_printf(seq, "periodic IRQ frequency\t: %d\n", rtc->irq_freq);
		seq_printf(seq, "max user IRQ frequency\t: %d\n", rtc->max_user_freq);
	}
	seq_printf(seq, "24hr\t\t: yes\n");
	// The driver's lines come last, and its callback gets the parent device, not the class device.
	if (ops && ops->proc)
		ops->proc(rtc->dev.parent, seq);
	return 0;
}

static bool is_rtc_hctosys(struct rtc_device *rtc)
{
	char name[RTC_DEVICE_NAME_SIZE];

	snprintf(name, sizeof(name), "rtc%d", rtc->id);
	return !strcmp(name, "rtc0");
}

extern "C" {

const struct attribute_group *rtc_attr_groups[] = {&rtc_attr_group, nullptr};

// The entry keeps rtc as private data, which rtc_proc_show reads back, so rtc_proc_del_device must
// run before rtc is freed.
void rtc_proc_add_device(struct rtc_device *rtc)
{
	if (is_rtc_hctosys(rtc))
		proc_create_single_data("driver/rtc", 0, nullptr, rtc_proc_show, rtc);
}

void rtc_proc_del_device(struct rtc_device *rtc)
{
	if (is_rtc_hctosys(rtc))
		remove_proc_entry("driver/rtc", nullptr);
}

} // extern "C"
