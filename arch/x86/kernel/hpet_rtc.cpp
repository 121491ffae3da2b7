// The HPET's emulation of the CMOS clock's interrupt.
//
// In legacy-replacement mode the HPET's channel 1 owns the clock's line,
// so the clock's own periodic, alarm and update interrupts never arrive.
// Channel 1 then fires one-shot at 64 Hz (or at the periodic rate when
// that is higher); its handler reads the clock when it must and hands the
// CMOS driver the status bits register C would have shown. The driver
// changes the enabled bits under rtc_lock; the comparator arithmetic runs
// with interrupts off. Only channel 1 is touched.
#include <korvu/errno.h>
#include <korvu/hpet.h>
#include <korvu/irqflags.h>
#include <korvu/jiffies.h>
#include <korvu/string.h>
#include <korvu/kernel.h>
#include <korvu/mc146818rtc.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/rtc.h>

#define DEFAULT_RTC_INT_FREQ 64
#define DEFAULT_RTC_SHIFT 6
#define RTC_NUM_INTS 1

static unsigned long hpet_rtc_flags;
static int hpet_prev_update_sec;
static struct rtc_time hpet_alarm_time;
static unsigned long hpet_pie_count;
static u32 hpet_t1_cmp;
static u32 hpet_default_delta;
static u32 hpet_pie_delta;
static unsigned long hpet_pie_limit;
static rtc_irq_handler irq_handler;

/* Messages from the interrupt at most ten times in five seconds. */
static bool hpet_rtc_ratelimit(void)
{
	static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);

	return __ratelimit(&rs);
}

/* The step of channel 1: one periodic period above 64 Hz, else 1/64 s. */
static u32 hpet_rtc_delta(void)
{
	return (hpet_rtc_flags & RTC_PIE) && !hpet_pie_limit ? hpet_pie_delta : hpet_default_delta;
}

extern "C" {

int hpet_register_irq_handler(rtc_irq_handler handler)
{
	if (!is_hpet_enabled())
		return -ENODEV;
	if (irq_handler)
		return -EBUSY;
	irq_handler = handler;
	return 0;
}

void hpet_unregister_irq_handler(rtc_irq_handler handler)
{
	if (!is_hpet_enabled())
		return;
	irq_handler = nullptr;
	hpet_rtc_flags = 0;
}

int hpet_rtc_timer_init(void)
{
	unsigned int cfg, cnt;
	unsigned long flags;

	if (!is_hpet_enabled())
		return 0;
	/* The counter's ticks per 1/64 s. */
	if (!hpet_default_delta)
		hpet_default_delta = (u32)(hpet_freq >> DEFAULT_RTC_SHIFT);

	local_irq_save(flags);
	cnt = hpet_readl(HPET_COUNTER);
	hpet_t1_cmp = cnt + hpet_rtc_delta();
	hpet_writel(hpet_t1_cmp, HPET_T1_CMP);
	cfg = hpet_readl(HPET_T1_CFG);
	cfg &= ~HPET_TN_PERIODIC;
	cfg |= HPET_TN_ENABLE | HPET_TN_32BIT;
	hpet_writel(cfg, HPET_T1_CFG);
	local_irq_restore(flags);
	return 1;
}

static void hpet_disable_rtc_channel(void)
{
	u32 cfg = hpet_readl(HPET_T1_CFG);

	cfg &= ~HPET_TN_ENABLE;
	hpet_writel(cfg, HPET_T1_CFG);
}

int hpet_mask_rtc_irq_bit(unsigned long bit_mask)
{
	if (!is_hpet_enabled())
		return 0;
	hpet_rtc_flags &= ~bit_mask;
	if (unlikely(!hpet_rtc_flags))
		hpet_disable_rtc_channel();
	return 1;
}

int hpet_set_rtc_irq_bit(unsigned long bit_mask)
{
	unsigned long oldbits = hpet_rtc_flags;

	if (!is_hpet_enabled())
		return 0;
	hpet_rtc_flags |= bit_mask;
	if ((bit_mask & RTC_UIE) && !(oldbits & RTC_UIE))
		hpet_prev_update_sec = -1;
	if (!oldbits)
		hpet_rtc_timer_init();
	return 1;
}

int hpet_set_alarm_time(unsigned char hrs, unsigned char min, unsigned char sec)
{
	if (!is_hpet_enabled())
		return 0;
	/* Day and month are not emulated. */
	hpet_alarm_time.tm_hour = hrs;
	hpet_alarm_time.tm_min = min;
	hpet_alarm_time.tm_sec = sec;
	return 1;
}

int hpet_set_periodic_freq(unsigned long freq)
{
	if (!is_hpet_enabled())
		return 0;
	if (freq <= DEFAULT_RTC_INT_FREQ) {
		hpet_pie_limit = DEFAULT_RTC_INT_FREQ / freq;
	} else {
		hpet_pie_delta = (u32)(hpet_freq / freq);
		hpet_pie_limit = 0;
	}
	return 1;
}

int hpet_rtc_dropped_irq(void) { return is_hpet_enabled(); }

} // extern "C"

/* Steps the comparator past the counter; returns the steps missed. */
static int hpet_rtc_timer_reinit(void)
{
	unsigned int delta;
	int lost_ints = -1;

	if (unlikely(!hpet_rtc_flags))
		hpet_disable_rtc_channel();
	delta = hpet_rtc_delta();
	do {
		hpet_t1_cmp += delta;
		hpet_writel(hpet_t1_cmp, HPET_T1_CMP);
		lost_ints++;
	} while (!hpet_cnt_ahead(hpet_t1_cmp, hpet_readl(HPET_COUNTER)));

	if (lost_ints) {
		if (hpet_rtc_flags & RTC_PIE)
			hpet_pie_count += (unsigned long)lost_ints;
		if (hpet_rtc_ratelimit())
			pr_warn("hpet: Lost %d RTC interrupts\n", lost_ints);
	}
	return lost_ints;
}

extern "C" irqreturn_t hpet_rtc_interrupt(int irq, void *dev_id)
{
	struct rtc_time curr_time;
	unsigned long rtc_int_flag = 0;

	hpet_rtc_timer_reinit();
	memset(&curr_time, 0, sizeof(struct rtc_time));

	if (hpet_rtc_flags & (RTC_UIE | RTC_AIE)) {
		if (unlikely(mc146818_get_time(&curr_time, 10) < 0)) {
			if (hpet_rtc_ratelimit())
				pr_err("hpet: unable to read current time from RTC\n");
			return IRQ_HANDLED;
		}
	}

	if (hpet_rtc_flags & RTC_UIE && curr_time.tm_sec != hpet_prev_update_sec) {
		/* The first second seen only starts the tracking. */
		if (hpet_prev_update_sec >= 0)
			rtc_int_flag = RTC_UF;
		hpet_prev_update_sec = curr_time.tm_sec;
	}

	if (hpet_rtc_flags & RTC_PIE && ++hpet_pie_count >= hpet_pie_limit) {
		rtc_int_flag |= RTC_PF;
		hpet_pie_count = 0;
	}

	if (hpet_rtc_flags & RTC_AIE && curr_time.tm_sec == hpet_alarm_time.tm_sec &&
	    curr_time.tm_min == hpet_alarm_time.tm_min && curr_time.tm_hour == hpet_alarm_time.tm_hour)
		rtc_int_flag |= RTC_AF;

	if (rtc_int_flag) {
		rtc_int_flag |= (RTC_IRQF | (RTC_NUM_INTS << 8));
		if (irq_handler)
			irq_handler((int)rtc_int_flag, dev_id);
	}
	return IRQ_HANDLED;
}
