// The PC's MC146818-compatible CMOS clock as an RTC class device.
//
// One clock exists; it binds to the platform device "rtc_cmos" (there is
// no PNP layer to offer it). Every register access is under rtc_lock with
// interrupts off; the class's ops_lock serialises the operations among
// themselves. The interrupt handler only reads the status and hands the
// event to the class, whose work item runs the timers.
//
// When the HPET runs in legacy-replacement mode its channel 1 owns the
// clock's line; the HPET's emulation then makes up the clock's interrupts
// and calls cmos_interrupt with the status it made up.
#include <korvu/acpi.h>
#include <korvu/acpi/interpreter.h>
#include <korvu/bcd.h>
#include <korvu/errno.h>
#include <korvu/hpet.h>
#include <korvu/init.h>
#include <korvu/interrupt.h>
#include <korvu/ioport.h>
#include <korvu/kernel.h>
#include <korvu/mc146818rtc.h>
#include <korvu/platform_device.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/rtc.h>
#include <korvu/seq_file.h>
#include <korvu/string.h>

// Connects the CMOS clock to the RTC class. cmos_do_probe claims the ports, fills the one static
// cmos_rtc, silences the chip, hooks the interrupt and only then registers cmos_rtc_ops. Time
// calls go straight to the mc146818 functions, while alarm calls pack their arguments into a
// parameter struct for a callback that mc146818_avoid_UIP runs between clock updates. An alarm is
// range-checked and turned into BCD before that callback writes it. Interrupt enables are changed
// in register B and in the HPET's mask together, and events reach rtc_update_irq from
// cmos_interrupt or from cmos_checkintr.
#define RTC_IRQMASK (RTC_PIE | RTC_AIE | RTC_UIE)

// day_alrm, mon_alrm and century hold CMOS register numbers, not values, and 0 means the clock has
// no such register. An irq of 0 or below means the clock runs without alarms. A non-null dev marks
// the structure as taken.
struct cmos_rtc {
	struct rtc_device *rtc;
	struct device *dev;
	int irq;
	struct resource *iomem;
	time64_t alarm_expires;
	void (*wake_on)(struct device *);
	void (*wake_off)(struct device *);
	u8 enabled_wake;
	u8 suspend_ctrl;
	u8 day_alrm;
	u8 mon_alrm;
	u8 century;
	struct rtc_wkalrm saved_wkalrm;
};

// The operations reach this instance through the device's driver data, cmos_interrupt and the
// shutdown path by name; both see the same state.
static struct cmos_rtc cmos_rtc;

static bool is_valid_irq(int n) { return n > 0; }

/* Alarms through the ACPI event are never chosen here (no fixed RTC
 * event handling), so the HPET's emulation serves whenever the HPET owns
 * the line. */
static bool use_hpet_alarm(void) { return is_hpet_enabled(); }

// The limit state is static, so it is shared by all callers: at most 10 messages in 5 seconds,
// however often a stuck clock is polled.
static void cmos_read_failed(struct device *dev)
{
	static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);

	if (__ratelimit(&rs))
		dev_err(dev, "unable to read current time\n");
}

// The timeout of 1000 allows 10,000 attempts, about one second when each finds an update in
// progress. On failure t has been zeroed by mc146818_get_time, so the return value must be checked
// before t is used.
static int cmos_read_time(struct device *dev, struct rtc_time *t)
{
	int ret = mc146818_get_time(t, 1000);

	if (ret < 0)
		cmos_read_failed(dev);
	return ret;
}

static int cmos_set_time(struct device *dev, struct rtc_time *t) { return mc146818_set_time(t); }

struct cmos_read_alarm_param {
	struct cmos_rtc *cmos;
	struct rtc_time *time;
	unsigned char rtc_control;
};

// Stores raw register values; cmos_read_alarm decodes them after the window closes. A failed
// window runs this again, which is harmless because each field is read afresh. Without a day or
// month register, tm_mday or tm_mon keeps what the caller put there.
static void cmos_read_alarm_callback(unsigned char seconds, void *param_in)
{
	struct cmos_read_alarm_param *p = (struct cmos_read_alarm_param *)param_in;
	struct rtc_time *time = p->time;

	time->tm_sec = CMOS_READ(RTC_SECONDS_ALARM);
	time->tm_min = CMOS_READ(RTC_MINUTES_ALARM);
	time->tm_hour = CMOS_READ(RTC_HOURS_ALARM);
	if (p->cmos->day_alrm) {
		/* Some chips keep other bits in the day register. */
		time->tm_mday = CMOS_READ(p->cmos->day_alrm) & 0x3f;
		// A day of 0 is no date, so it is reported as -1, the mark for a field that is not set.
		if (!time->tm_mday)
			time->tm_mday = -1;
		if (p->cmos->mon_alrm) {
			time->tm_mon = CMOS_READ(p->cmos->mon_alrm);
			if (!time->tm_mon)
				time->tm_mon = -1;
		}
	}
	p->rtc_control = CMOS_READ(RTC_CONTROL);
}

/* A BCD field, or -1 where it holds a "match any" value. */
static int cmos_bcd_field(int v, int limit)
{
	// The limit is itself BCD, so raw values compare directly: with limit 0x59, 0x45 gives 45,
	// while 0xff is above the limit and gives -1.
	return ((unsigned int)v <= (unsigned int)limit && v >= 0) ? (int)bcd2bin((unsigned char)v) : -1;
}

// Reads the raw alarm in one update-free window of up to 100 attempts, then decodes it. Fields the
// hardware does not match on come back as -1, so the result may be an incomplete date.
static int cmos_read_alarm(struct device *dev, struct rtc_wkalrm *t)
{
	struct cmos_rtc *cmos = (struct cmos_rtc *)dev_get_drvdata(dev);
	struct cmos_read_alarm_param p = {.cmos = cmos, .time = &t->time, .rtc_control = 0};
	bool ok;

	if (!is_valid_irq(cmos->irq))
		return -ETIMEDOUT;
	/* The callback runs under rtc_lock. */
	ok = mc146818_avoid_UIP(cmos_read_alarm_callback, 10, &p);
	if (!ok)
		return -EIO;

	t->time.tm_sec = cmos_bcd_field(t->time.tm_sec, 0x59);
	t->time.tm_min = cmos_bcd_field(t->time.tm_min, 0x59);
	t->time.tm_hour = cmos_bcd_field(t->time.tm_hour, 0x23);
	// A "match any" day of 0xff was cut to 0x3f by the callback's mask; that is still above 0x31
	// and so still becomes -1.
	if (cmos->day_alrm) {
		if (t->time.tm_mday != -1)
			t->time.tm_mday = cmos_bcd_field(t->time.tm_mday, 0x31);
		if (cmos->mon_alrm && t->time.tm_mon != -1) {
			int mon = cmos_bcd_field(t->time.tm_mon, 0x12);

			// The register counts months from 1 and tm_mon from 0: 0x12 decodes to 12 and is
			// stored as 11.
			t->time.tm_mon = mon > 0 ? mon - 1 : -1;
		}
	}
	t->enabled = !!(p.rtc_control & RTC_AIE);
	t->pending = 0;
	return 0;
}

/* Hands a pending event of the enabled kinds to the class. Caller holds
 * rtc_lock. */
static void cmos_checkintr(struct cmos_rtc *cmos, unsigned char rtc_control)
{
	// Reading this register also clears its flags, so an event seen here must be handed on now or
	// it is lost.
	unsigned char rtc_intr = CMOS_READ(RTC_INTR_FLAGS);

	// Enable bits in register B and flags in this register share bit positions, so one mask picks
	// the enabled kinds. Flags 0xb0 (IRQF, alarm, update) with only the alarm enabled give 0xa0,
	// and the update event is dropped.
	rtc_intr &= (rtc_control & RTC_IRQMASK) | RTC_IRQF;
	if ((rtc_intr & RTC_IRQF) && (rtc_intr & (RTC_PF | RTC_AF | RTC_UF)))
		rtc_update_irq(cmos->rtc, 1, rtc_intr);
}

/* Caller holds rtc_lock. */
static void cmos_irq_enable(struct cmos_rtc *cmos, unsigned char mask)
{
	unsigned char rtc_control = CMOS_READ(RTC_CONTROL);

	// Checked against the old enables first: a stale flag of the kind about to be enabled is
	// cleared and dropped instead of firing at once. The second check, with the new enables,
	// catches an event that arrives during the change.
	cmos_checkintr(cmos, rtc_control);
	rtc_control |= mask;
	CMOS_WRITE(rtc_control, RTC_CONTROL);
	if (use_hpet_alarm())
		hpet_set_rtc_irq_bit(mask);
	cmos_checkintr(cmos, rtc_control);
}

/* Caller holds rtc_lock. */
static void cmos_irq_disable(struct cmos_rtc *cmos, unsigned char mask)
{
	unsigned char rtc_control = CMOS_READ(RTC_CONTROL);

	rtc_control &= (unsigned char)~mask;
	CMOS_WRITE(rtc_control, RTC_CONTROL);
	if (use_hpet_alarm())
		hpet_mask_rtc_irq_bit(mask);
	// Uses the reduced enables, so a pending event of the kind just disabled is discarded while
	// the others still reach the class.
	cmos_checkintr(cmos, rtc_control);
}

// Refuses alarms further ahead than the registers can tell apart, since the hardware would fire at
// the first match, too early. Only this upper bound is checked; an alarm in the past passes.
static int cmos_validate_alarm(struct device *dev, struct rtc_wkalrm *t)
{
	struct cmos_rtc *cmos = (struct cmos_rtc *)dev_get_drvdata(dev);
	struct rtc_time now = {};
	time64_t t_max_date, t_alrm;

	if (cmos_read_time(dev, &now))
		memset(&now, 0, sizeof(now));
	t_alrm = rtc_tm_to_time64(&t->time);

	if (!cmos->day_alrm) {
		// With only a time of day to match, the reach is 86,399 seconds. At 10:00:00 the latest
		// alarm is 09:59:59 tomorrow, because 10:00:00 tomorrow looks the same as now.
		t_max_date = rtc_tm_to_time64(&now) + 24 * 60 * 60 - 1;
		if (t_alrm > t_max_date) {
			dev_err(dev, "Alarms can be up to one day in the future\n");
			return -EINVAL;
		}
	} else if (!cmos->mon_alrm) {
		struct rtc_time max_date = now;

		// December rolls over into January of the next year.
		if (max_date.tm_mon == 11) {
			max_date.tm_mon = 0;
			max_date.tm_year += 1;
		} else {
			max_date.tm_mon += 1;
		}
		// Clamps the day to the target month: from 31 January in a common year the limit becomes
		// 28 February, less one second.
		max_date.tm_mday = min(max_date.tm_mday,
				       rtc_month_days((unsigned int)max_date.tm_mon, (unsigned int)max_date.tm_year + 1900));
		t_max_date = rtc_tm_to_time64(&max_date) - 1;
		if (t_alrm > t_max_date) {
			dev_err(dev, "Alarms can be up to one month in the future\n");
			return -EINVAL;
		}
	} else {
		struct rtc_time max_date = now;

		max_date.tm_year += 1;
		// Matters on a leap day: from 29 February 2024 the limit is 28 February 2025, less one
		// second.
		max_date.tm_mday = min(max_date.tm_mday,
				       rtc_month_days((unsigned int)max_date.tm_mon, (unsigned int)max_date.tm_year + 1900));
		t_max_date = rtc_tm_to_time64(&max_date) - 1;
		if (t_alrm > t_max_date) {
			dev_err(dev, "Alarms can be up to one year in the future\n");
			return -EINVAL;
		}
	}
	return 0;
}

// The char fields hold register-ready BCD or 0xff. t is kept beside them because the HPET takes
// the plain binary time, and for the enabled flag.
struct cmos_set_alarm_param {
	struct cmos_rtc *cmos;
	unsigned char mon, mday, hrs, min, sec;
	struct rtc_wkalrm *t;
};

// Runs with rtc_lock already held by the window code, so it must not take the lock itself. It may
// run several times for one request, and therefore only reads p and rewrites the same values.
static void cmos_set_alarm_callback(unsigned char seconds, void *param_in)
{
	struct cmos_set_alarm_param *p = (struct cmos_set_alarm_param *)param_in;

	/* The alarm changes only while it is off. */
	cmos_irq_disable(p->cmos, RTC_AIE);
	CMOS_WRITE(p->hrs, RTC_HOURS_ALARM);
	CMOS_WRITE(p->min, RTC_MINUTES_ALARM);
	CMOS_WRITE(p->sec, RTC_SECONDS_ALARM);
	if (p->cmos->day_alrm) {
		CMOS_WRITE(p->mday, p->cmos->day_alrm);
		if (p->cmos->mon_alrm)
			CMOS_WRITE(p->mon, p->cmos->mon_alrm);
	}
	/* The emulation matches the time of day only. */
	if (use_hpet_alarm())
		hpet_set_alarm_time((unsigned char)p->t->time.tm_hour, (unsigned char)p->t->time.tm_min,
				    (unsigned char)p->t->time.tm_sec);
	if (p->t->enabled)
		cmos_irq_enable(p->cmos, RTC_AIE);
}

static int cmos_set_alarm(struct device *dev, struct rtc_wkalrm *t)
{
	struct cmos_rtc *cmos = (struct cmos_rtc *)dev_get_drvdata(dev);
	struct cmos_set_alarm_param p = {};
	bool ok;

	if (!is_valid_irq(cmos->irq))
		return -EIO;
	if (cmos_validate_alarm(dev, t) < 0)
		return -EINVAL;

	/* 0xff matches any value. */
	p.cmos = cmos;
	p.t = t;
	// The unsigned comparison also sends -1 to 0xff. Month 11 becomes 12 and is written as 0x12.
	p.mon = (unsigned int)t->time.tm_mon < 12 ? bin2bcd((unsigned int)t->time.tm_mon + 1) : 0xff;
	p.mday = t->time.tm_mday >= 1 && t->time.tm_mday <= 31 ? bin2bcd((unsigned int)t->time.tm_mday) : 0xff;
	p.hrs = (unsigned int)t->time.tm_hour < 24 ? bin2bcd((unsigned int)t->time.tm_hour) : 0xff;
	p.min = (unsigned int)t->time.tm_min < 60 ? bin2bcd((unsigned int)t->time.tm_min) : 0xff;
	p.sec = (unsigned int)t->time.tm_sec < 60 ? bin2bcd((unsigned int)t->time.tm_sec) : 0xff;

	ok = mc146818_avoid_UIP(cmos_set_alarm_callback, 10, &p);
	if (!ok)
		return -ETIMEDOUT;
	// Recorded only after the window succeeded, so a timeout leaves the previous expiry in place.
	cmos->alarm_expires = rtc_tm_to_time64(&t->time);
	return 0;
}

// Called outside any update window, so it takes rtc_lock itself before using the enable and
// disable helpers.
static int cmos_alarm_irq_enable(struct device *dev, unsigned int enabled)
{
	struct cmos_rtc *cmos = (struct cmos_rtc *)dev_get_drvdata(dev);
	unsigned long flags;

	spin_lock_irqsave(&rtc_lock, flags);
	if (enabled)
		cmos_irq_enable(cmos, RTC_AIE);
	else
		cmos_irq_disable(cmos, RTC_AIE);
	spin_unlock_irqrestore(&rtc_lock, flags);
	return 0;
}

static int cmos_procfs(struct device *dev, struct seq_file *seq)
{
	struct cmos_rtc *cmos = (struct cmos_rtc *)dev_get_drvdata(dev);
	unsigned char rtc_control, valid;

	// Both registers are sampled under the lock, and the formatting happens after it is released.
	spin_lock_irq(&rtc_lock);
	rtc_control = CMOS_READ(RTC_CONTROL);
	valid = CMOS_READ(RTC_VALID);
	spin_unlock_irq(&rtc_lock);

	seq_printf(seq,
		   "periodic_IRQ\t: %s\nupdate_IRQ\t: %s\nHPET_emulated\t: %s\nBCD\t\t: %s\nDST_enable\t: %s\n"
		   "periodic_freq\t: %d\nbatt_status\t: %s\n",
		   (rtc_control & RTC_PIE) ? "yes" : "no", (rtc_control & RTC_UIE) ? "yes" : "no", use_hpet_alarm() ? "yes" : "no",
		   (rtc_control & RTC_DM_BINARY) ? "no" : "yes", (rtc_control & RTC_DST_EN) ? "yes" : "no",
		   cmos->rtc->irq_freq, (valid & RTC_VRT) ? "okay" : "dead");
	return 0;
}

static const struct rtc_class_ops cmos_rtc_ops = {
	.ioctl = nullptr,
	.read_time = cmos_read_time,
	.set_time = cmos_set_time,
	.read_alarm = cmos_read_alarm,
	.set_alarm = cmos_set_alarm,
	.proc = cmos_procfs,
	.alarm_irq_enable = cmos_alarm_irq_enable,
	.read_offset = nullptr,
	.set_offset = nullptr,
	.param_get = nullptr,
	.param_set = nullptr,
};

static irqreturn_t cmos_interrupt(int irq, void *p)
{
	unsigned char irqstat, rtc_control;
	unsigned long flags;

	spin_lock_irqsave(&rtc_lock, flags);
	// This read acknowledges the interrupt: it clears the flags and lets the chip raise its line
	// again.
	irqstat = CMOS_READ(RTC_INTR_FLAGS);
	rtc_control = CMOS_READ(RTC_CONTROL);
	/* The emulation passes the status it made up as the line number. */
	if (use_hpet_alarm())
		irqstat = (unsigned char)(irq & 0xf0);
	if (cmos_rtc.suspend_ctrl)
		irqstat &= (cmos_rtc.suspend_ctrl & RTC_IRQMASK) | RTC_IRQF;
	else
		irqstat &= (rtc_control & RTC_IRQMASK) | RTC_IRQF;

	/* Alarms are one-shot. */
	if (irqstat & RTC_AF) {
		// The enable goes in register B, in the saved suspend mask and in the HPET's mask; one
		// left set would let the same time of day fire again. The extra read of the flags then
		// clears an alarm latched in the meantime.
		cmos_rtc.suspend_ctrl &= (unsigned char)~RTC_AIE;
		rtc_control &= (unsigned char)~RTC_AIE;
		CMOS_WRITE(rtc_control, RTC_CONTROL);
		if (use_hpet_alarm())
			hpet_mask_rtc_irq_bit(RTC_AIE);
		CMOS_READ(RTC_INTR_FLAGS);
	}
	spin_unlock_irqrestore(&rtc_lock, flags);

	if ((irqstat & RTC_IRQF) && (irqstat & (RTC_PF | RTC_AF | RTC_UF))) {
		rtc_update_irq((struct rtc_device *)p, 1, irqstat);
		return IRQ_HANDLED;
	}
	// No enabled event was pending, so the interrupt is not claimed.
	return IRQ_NONE;
}

// Brings the clock up in an order the unwinding labels mirror: each failure jumps to the label
// that undoes only what has been done so far. The class device is managed by dev and so is not
// freed here.
static int cmos_do_probe(struct device *dev, struct resource *ports, int rtc_irq)
{
	unsigned char rtc_control;
	int retval, address_space;

	// A second device is turned away while the first holds the structure.
	if (cmos_rtc.dev)
		return -EBUSY;
	if (!ports)
		return -ENODEV;
	// From here ports is the claimed region, not the caller's resource; the cleanup path and
	// cmos_do_remove release this one.
	ports = request_region(ports->start, resource_size(ports), "rtc_cmos");
	if (!ports) {
		dev_dbg(dev, "i/o registers already in use\n");
		return -EBUSY;
	}
	cmos_rtc.irq = rtc_irq;
	cmos_rtc.iomem = ports;
	address_space = resource_size(ports) > 2 ? 256 : 128;

	/* The extra alarm and century registers, as the firmware names them;
	 * nothing here has a wake-up path to arm. */
	if (!acpi_disabled) {
		// A month register is of use only along with a day register, so a lone one is dropped.
		if (acpi_gbl_FADT.month_alarm && !acpi_gbl_FADT.day_alarm) {
			dev_info(dev, "bogus FADT month_alarm (%d)\n", acpi_gbl_FADT.month_alarm);
			acpi_gbl_FADT.month_alarm = 0;
		}
		cmos_rtc.day_alrm = acpi_gbl_FADT.day_alarm;
		cmos_rtc.mon_alrm = acpi_gbl_FADT.month_alarm;
		cmos_rtc.century = acpi_gbl_FADT.century;
		/* Flag bit 7: the clock can wake the machine from S4. */
		if (acpi_gbl_FADT.flags & (1u << 7))
			dev_info(dev, "RTC can wake from S4\n");
	}
	// Register numbers from 128 up are outside the range used here and become 0, "not present",
	// which falls back to a shorter alarm range.
	cmos_rtc.day_alrm = cmos_rtc.day_alrm >= 128 ? 0 : cmos_rtc.day_alrm;
	cmos_rtc.mon_alrm = cmos_rtc.mon_alrm >= 128 ? 0 : cmos_rtc.mon_alrm;
	cmos_rtc.century = cmos_rtc.century >= 128 ? 0 : cmos_rtc.century;

	cmos_rtc.dev = dev;
	dev_set_drvdata(dev, &cmos_rtc);

	cmos_rtc.rtc = devm_rtc_allocate_device(dev);
	if (IS_ERR(cmos_rtc.rtc)) {
		retval = (int)PTR_ERR(cmos_rtc.rtc);
		goto cleanup0;
	}
	// The class is given the shortest span that holds from any starting date: 365 days for a year
	// and 28 days for a month, each less one second.
	if (cmos_rtc.mon_alrm)
		cmos_rtc.rtc->alarm_offset_max = 365 * 24 * 60 * 60 - 1;
	else if (cmos_rtc.day_alrm)
		cmos_rtc.rtc->alarm_offset_max = 28 * 24 * 60 * 60 - 1;
	else
		cmos_rtc.rtc->alarm_offset_max = 24 * 60 * 60 - 1;
	ports->name = dev_name(&cmos_rtc.rtc->dev);

	// Tested before the first register write, so a clock that never shows a stable second is left
	// untouched.
	if (!mc146818_does_rtc_work()) {
		dev_warn(dev, "broken or not accessible\n");
		retval = -ENXIO;
		goto cleanup0;
	}

	spin_lock_irq(&rtc_lock);
	cmos_rtc.rtc->irq_freq = 1024;
	if (use_hpet_alarm())
		hpet_set_periodic_freq(1024);
	/* 32.768 kHz time base, 1,024 Hz rate. */
	CMOS_WRITE(0x26, RTC_FREQ_SELECT);
	// Turns off interrupts left enabled from before, while no handler is installed. With every
	// kind masked, cmos_checkintr clears old flags and delivers nothing.
	if (is_valid_irq(rtc_irq))
		cmos_irq_disable(&cmos_rtc, RTC_IRQMASK);
	rtc_control = CMOS_READ(RTC_CONTROL);
	spin_unlock_irq(&rtc_lock);

	// The alarm code reads and writes hours as 0x00 to 0x23 and has no handling for a PM bit.
	if (is_valid_irq(rtc_irq) && !(rtc_control & RTC_24H)) {
		dev_warn(dev, "only 24-hr supported\n");
		retval = -ENXIO;
		goto cleanup0;
	}

	if (use_hpet_alarm())
		hpet_rtc_timer_init();

	if (is_valid_irq(rtc_irq)) {
		irq_handler_t rtc_cmos_int_handler = cmos_interrupt;

		// The HPET's handler takes the line and calls back into cmos_interrupt, so the callback is
		// registered before request_irq can let an interrupt in.
		if (use_hpet_alarm()) {
			rtc_cmos_int_handler = hpet_rtc_interrupt;
			retval = hpet_register_irq_handler(cmos_interrupt);
			if (retval) {
				hpet_mask_rtc_irq_bit(RTC_IRQMASK);
				dev_warn(dev, "hpet_register_irq_handler  failed in rtc_init().");
				goto cleanup0;
			}
		}
		retval = request_irq((unsigned int)rtc_irq, rtc_cmos_int_handler, 0, dev_name(&cmos_rtc.rtc->dev),
				     cmos_rtc.rtc);
		if (retval < 0) {
			dev_dbg(dev, "IRQ %d is already in use\n", rtc_irq);
			goto cleanup1;
		}
	} else {
		// Without a line the clock still keeps time; clearing the feature tells the class not to
		// offer alarms.
		clear_bit(RTC_FEAT_ALARM, cmos_rtc.rtc->features);
	}

	// Set before registration, since the class may call the operations as soon as the device is
	// registered.
	cmos_rtc.rtc->ops = &cmos_rtc_ops;
	retval = devm_rtc_register_device(cmos_rtc.rtc);
	if (retval)
		goto cleanup2;
	/* The clock's next second starts half a second after a write. */
	cmos_rtc.rtc->set_offset_nsec = NSEC_PER_SEC / 2;

	// The size shown excludes 14 bytes: a 128-byte space is reported as 114.
	dev_info(dev, "%s%s, %d bytes nvram%s\n",
		 !is_valid_irq(rtc_irq) ? "no alarms"
		 : cmos_rtc.mon_alrm   ? "alarms up to one year"
		 : cmos_rtc.day_alrm   ? "alarms up to one month"
				       : "alarms up to one day",
		 cmos_rtc.century ? ", y3k" : "", address_space - 14, use_hpet_alarm() ? ", hpet irqs" : "");
	return 0;

cleanup2:
	if (is_valid_irq(rtc_irq))
		free_irq((unsigned int)rtc_irq, cmos_rtc.rtc);
cleanup1:
	if (use_hpet_alarm()) {
		hpet_mask_rtc_irq_bit(RTC_IRQMASK);
		hpet_unregister_irq_handler(cmos_interrupt);
	}
cleanup0:
	// Frees the structure for a later probe, which would otherwise get -EBUSY.
	cmos_rtc.dev = nullptr;
	release_region(ports->start, resource_size(ports));
	return retval;
}

// Silences the chip but keeps the handler and the ports, so it serves both machine shutdown and
// the first step of removal.
static void cmos_do_shutdown(int rtc_irq)
{
	spin_lock_irq(&rtc_lock);
	if (is_valid_irq(rtc_irq))
		cmos_irq_disable(&cmos_rtc, RTC_IRQMASK);
	spin_unlock_irq(&rtc_lock);
}

// Interrupts are masked in the chip before the handler goes away. The region pointer is saved
// first because iomem is cleared, and dev is cleared last because it is what keeps another probe
// out.
static void cmos_do_remove(struct device *dev)
{
	struct cmos_rtc *cmos = (struct cmos_rtc *)dev_get_drvdata(dev);
	struct resource *ports = cmos->iomem;

	cmos_do_shutdown(cmos->irq);
	if (is_valid_irq(cmos->irq)) {
		free_irq((unsigned int)cmos->irq, cmos->rtc);
		if (use_hpet_alarm())
			hpet_unregister_irq_handler(cmos_interrupt);
	}
	cmos->rtc = nullptr;
	release_region(ports->start, resource_size(ports));
	cmos->iomem = nullptr;
	cmos->dev = nullptr;
}

extern "C" {

int cmos_platform_probe(struct platform_device *pdev)
{
	struct resource *resource;
	int irq;

	resource = platform_get_resource(pdev, IORES_F_IO, 0);
	irq = platform_get_irq(pdev, 0);
	// A missing line is not an error: any failure code becomes -1, and the clock is set up without
	// alarms.
	if (irq < 0)
		irq = -1;
	return cmos_do_probe(&pdev->dev, resource, irq);
}

} // extern "C"

static void cmos_platform_remove(struct platform_device *pdev) { cmos_do_remove(&pdev->dev); }

static void cmos_platform_shutdown(struct platform_device *pdev) { cmos_do_shutdown(cmos_rtc.irq); }

// probe is null because cmos_init passes the probe function to platform_driver_probe instead.
static struct platform_driver cmos_platform_driver = {
	.probe = nullptr,
	.remove = cmos_platform_remove,
	.shutdown = cmos_platform_shutdown,
	.suspend = nullptr,
	.resume = nullptr,
	.driver = {.name = "rtc_cmos"},
	.id_table = nullptr,
	.prevent_deferred_probe = false,
	.driver_managed_dma = false,
};

extern "C" {

/* Until PNP device enumeration: the platform device is the only way to
 * the clock. */
int __init cmos_init(void)
{
	return platform_driver_probe(&cmos_platform_driver, cmos_platform_probe);
}

} // extern "C"
device_initcall(cmos_init);
