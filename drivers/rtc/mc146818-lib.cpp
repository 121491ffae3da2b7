// Time access to an MC146818-compatible CMOS clock.
//
// Once a second the clock updates its time registers, and for up to about
// 2 ms around that (while register A's UIP bit is set, and across its
// edge) a read may mix old and new fields. Every access therefore runs in
// a window that is checked on both sides: no update in progress and the
// seconds unchanged before, and the same again after. The clock is taken
// to hold BCD on this platform, whatever register B's DM bit says.
#include <arch/processor.h>
#include <korvu/acpi/interpreter.h>
#include <korvu/bcd.h>
#include <korvu/delay.h>
#include <korvu/errno.h>
#include <korvu/mc146818rtc.h>
#include <korvu/printk.h>
#include <korvu/rtc.h>
#include <korvu/string.h>

/* The FADT names a century register from revision 3 on. */
static unsigned char fadt_century_register(void)
{
	if (acpi_gbl_FADT.header.revision >= 3)
		return acpi_gbl_FADT.century;
	return 0;
}

/* One attempt of the window; the callback runs under rtc_lock. */
enum class uip_attempt { done, busy, moved };

static uip_attempt avoid_uip_once(void (*callback)(unsigned char seconds, void *param), void *param)
{
	Guard<spinlock_t, IrqSave> guard(&rtc_lock);
	unsigned char seconds = CMOS_READ(RTC_SECONDS);

	if (CMOS_READ(RTC_FREQ_SELECT) & RTC_UIP)
		return uip_attempt::busy;
	if (seconds != CMOS_READ(RTC_SECONDS))
		return uip_attempt::moved;
	if (callback)
		callback(seconds, param);
	/* An update that began meanwhile may have fed the callback garbage. */
	if (CMOS_READ(RTC_FREQ_SELECT) & RTC_UIP)
		return uip_attempt::busy;
	/* Something (an NMI, a long stall) spanned a whole update. */
	if (seconds != CMOS_READ(RTC_SECONDS))
		return uip_attempt::moved;
	return uip_attempt::done;
}

extern "C" {

/* Each attempt stands for about 0.1 ms: waits are 100 us. */
bool mc146818_avoid_UIP(void (*callback)(unsigned char seconds, void *param), int timeout, void *param)
{
	for (long i = 0; i / 10 < timeout; i++) {
		switch (avoid_uip_once(callback, param)) {
		case uip_attempt::busy:
			udelay(100);
			continue;
		case uip_attempt::moved:
			continue;
		case uip_attempt::done:
			if (i / 10 >= 100)
				pr_warn("Reading current time from RTC took around %li ms\n", i / 10);
			return true;
		}
	}
	return false;
}

bool mc146818_does_rtc_work(void) { return mc146818_avoid_UIP(nullptr, 1000, nullptr); }

struct mc146818_get_time_callback_param {
	struct rtc_time *time;
	unsigned char ctrl;
	unsigned char century;
};

static void mc146818_get_time_callback(unsigned char seconds, void *param_in)
{
	struct mc146818_get_time_callback_param *p = (struct mc146818_get_time_callback_param *)param_in;
	unsigned char century_reg = fadt_century_register();

	p->time->tm_sec = seconds;
	p->time->tm_min = CMOS_READ(RTC_MINUTES);
	p->time->tm_hour = CMOS_READ(RTC_HOURS);
	p->time->tm_mday = CMOS_READ(RTC_DAY_OF_MONTH);
	p->time->tm_mon = CMOS_READ(RTC_MONTH);
	p->time->tm_year = CMOS_READ(RTC_YEAR);
	p->century = century_reg ? CMOS_READ(century_reg) : 0;
	p->ctrl = CMOS_READ(RTC_CONTROL);
}

int mc146818_get_time(struct rtc_time *time, int timeout)
{
	struct mc146818_get_time_callback_param p = {.time = time, .ctrl = 0, .century = 0};

	if (!mc146818_avoid_UIP(mc146818_get_time_callback, timeout, &p)) {
		memset(time, 0, sizeof(*time));
		return -ETIMEDOUT;
	}

	time->tm_sec = (int)bcd2bin((unsigned char)time->tm_sec);
	time->tm_min = (int)bcd2bin((unsigned char)time->tm_min);
	time->tm_hour = (int)bcd2bin((unsigned char)time->tm_hour);
	time->tm_mday = (int)bcd2bin((unsigned char)time->tm_mday);
	time->tm_mon = (int)bcd2bin((unsigned char)time->tm_mon);
	time->tm_year = (int)bcd2bin((unsigned char)time->tm_year);
	p.century = (unsigned char)bcd2bin(p.century);

	if (p.century > 19)
		time->tm_year += (p.century - 19) * 100;
	/* Two-digit years 00-69 are 2000-2069. */
	if (time->tm_year <= 69)
		time->tm_year += 100;
	time->tm_mon--;
	return 0;
}

int mc146818_set_time(struct rtc_time *time)
{
	unsigned char mon, day, hrs, min, sec, save_control, save_freq_select;
	unsigned int yrs = (unsigned int)time->tm_year;
	unsigned char century = 0;
	unsigned char century_reg = fadt_century_register();
	bool amd_bank = boot_cpu_data.x86_vendor == X86_VENDOR_AMD || boot_cpu_data.x86_vendor == X86_VENDOR_HYGON;

	if (yrs > 255)
		return -EINVAL;
	if (century_reg) {
		century = (unsigned char)((yrs + 1900) / 100);
		yrs %= 100;
	} else {
		/* Two digits only reach 2069. */
		if (yrs > 169)
			return -EINVAL;
		if (yrs >= 100)
			yrs -= 100;
	}

	sec = bin2bcd((unsigned int)time->tm_sec);
	min = bin2bcd((unsigned int)time->tm_min);
	hrs = bin2bcd((unsigned int)time->tm_hour);
	day = bin2bcd((unsigned int)time->tm_mday);
	mon = bin2bcd((unsigned int)time->tm_mon + 1);
	yrs = bin2bcd(yrs);
	century = bin2bcd(century);

	Guard<spinlock_t, IrqSave> guard(&rtc_lock);
	/* SET halts updates; the divider in reset keeps the second from
	 * starting before every field is written. */
	save_control = CMOS_READ(RTC_CONTROL);
	CMOS_WRITE(save_control | RTC_SET, RTC_CONTROL);
	save_freq_select = CMOS_READ(RTC_FREQ_SELECT);
	if (amd_bank)
		CMOS_WRITE(save_freq_select & ~RTC_AMD_BANK_SELECT, RTC_FREQ_SELECT);
	else
		CMOS_WRITE(save_freq_select | RTC_DIV_RESET2, RTC_FREQ_SELECT);

	CMOS_WRITE((unsigned char)yrs, RTC_YEAR);
	CMOS_WRITE(mon, RTC_MONTH);
	CMOS_WRITE(day, RTC_DAY_OF_MONTH);
	CMOS_WRITE(hrs, RTC_HOURS);
	CMOS_WRITE(min, RTC_MINUTES);
	CMOS_WRITE(sec, RTC_SECONDS);
	if (century_reg)
		CMOS_WRITE(century, century_reg);

	CMOS_WRITE(save_control, RTC_CONTROL);
	CMOS_WRITE(save_freq_select, RTC_FREQ_SELECT);
	return 0;
}

} // extern "C"
