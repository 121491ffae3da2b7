// The PC's CMOS clock as the persistent clock, and the CMOS ports.
//
// Index port 0x70 selects a CMOS register and data port 0x71 reads or
// writes it. The pair is shared by everything that uses CMOS memory, so
// every index-then-data sequence runs under rtc_lock with interrupts off:
// anyone writing the index in between would redirect the data access.
//
// With no PNP layer, the clock is offered to its driver as the platform
// device "rtc_cmos" (ports 0x70-0x71, interrupt 8); the timekeeper reaches
// it through the wall-clock hooks as well.
#include <arch/io.h>
#include <arch/x86_init.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/ioport.h>
#include <korvu/platform_device.h>
#include <korvu/mc146818rtc.h>
#include <korvu/printk.h>
#include <korvu/rtc.h>
#include <korvu/time64.h>
#include <korvu/timekeeping.h>

extern "C" {

DEFINE_SPINLOCK(rtc_lock);

unsigned char rtc_cmos_read(unsigned char addr)
{
	outb(addr, RTC_PORT(0));
	return inb(RTC_PORT(1));
}

void rtc_cmos_write(unsigned char val, unsigned char addr)
{
	outb(addr, RTC_PORT(0));
	outb(val, RTC_PORT(1));
}

int mach_set_cmos_time(const struct timespec64 *now)
{
	struct rtc_time tm;
	int retval;

	rtc_time64_to_tm(now->tv_sec, &tm);
	if (rtc_valid_tm(&tm) != 0) {
		pr_err("%s: Invalid RTC value: write of %llx to RTC failed\n", __func__,
		       (unsigned long long)now->tv_sec);
		return -EINVAL;
	}
	retval = mc146818_set_time(&tm);
	if (retval)
		pr_err("%s: RTC write failed with error %d\n", __func__, retval);
	return retval;
}

void mach_get_cmos_time(struct timespec64 *now)
{
	struct rtc_time tm = {};

	if (mc146818_get_time(&tm, 1000)) {
		pr_err("Unable to read current time from RTC\n");
		now->tv_sec = now->tv_nsec = 0;
		return;
	}
	now->tv_sec = rtc_tm_to_time64(&tm);
	now->tv_nsec = 0;
}

int update_persistent_clock64(struct timespec64 now) { return x86_platform.set_wallclock(&now); }

void read_persistent_clock64(struct timespec64 *ts) { x86_platform.get_wallclock(ts); }

} // extern "C"

static struct resource rtc_resources[] = {
	{.start = RTC_PORT(0), .end = RTC_PORT(1), .name = nullptr, .flags = IORES_F_IO},
	{.start = 8, .end = 8, .name = nullptr, .flags = IORES_F_IRQ},
};

static int __init add_rtc_cmos(void)
{
	struct platform_device *pdev =
		platform_device_register_simple("rtc_cmos", -1, rtc_resources, ARRAY_SIZE(rtc_resources));

	return PTR_ERR_OR_ZERO(pdev);
}
/* Before the drivers look for their devices. */
arch_initcall(add_rtc_cmos);
