// The ACPI power-management timer as a clock source.
//
// A 24-bit counter at 3.579545 MHz behind an I/O port found in the FADT.
// Some chipsets do not latch it, so a read can catch it mid-carry; on
// those the read is repeated until three consecutive values are in order.
// Before registering, the counter is checked to count and to count
// forwards.
//
// Until the PM-timer chipset fixups: the checks that switch a known-bad
// timer to the verified read (at rating 120) are not here; "acpi_pm_good"
// is accepted for them.
#include <arch/acpi.h>
#include <arch/io.h>
#include <arch/tsc.h>
#include <korvu/acpi_pmtmr.h>
#include <korvu/clocksource.h>
#include <korvu/delay.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kstrtox.h>
#include <korvu/printk.h>

#include <korvu/vdso_datapage.h>

/* Passes of the start-up check, and reads per pass. */
#define PMTMR_CHECK_PASSES 10
#define PMTMR_CHECK_READS 10000

static void (*suspend_resume_callback)(void *data, bool suspend);
static void *suspend_resume_cb_data;
static int acpi_pm_good;

static inline u32 read_pmtmr(void) { return inl((u16)pmtmr_ioport) & ACPI_PM_MASK; }

extern "C" u32 acpi_pm_read_verified(void)
{
	u32 v1, v2, v3;

	/* Until the middle value lies between its neighbours. */
	do {
		v1 = read_pmtmr();
		v2 = read_pmtmr();
		v3 = read_pmtmr();
	} while (unlikely((v1 > v2 && v1 < v3) || (v2 > v3 && v2 < v1) || (v3 > v1 && v3 < v2)));
	return v2;
}

static u64 acpi_pm_read(struct clocksource *cs) { return (u64)read_pmtmr(); }

static void acpi_pm_suspend(struct clocksource *cs)
{
	if (suspend_resume_callback)
		suspend_resume_callback(suspend_resume_cb_data, true);
}

static void acpi_pm_resume(struct clocksource *cs)
{
	if (suspend_resume_callback)
		suspend_resume_callback(suspend_resume_cb_data, false);
}

static struct clocksource clocksource_acpi_pm = {
	.read = acpi_pm_read,
	.mask = (u64)ACPI_PM_MASK,
	.name = "acpi_pm",
	.rating = 200,
	.flags = CLKSRC_CONTINUOUS,
	.suspend = acpi_pm_suspend,
	.resume = acpi_pm_resume,
};

extern "C" void acpi_pmtmr_register_suspend_resume_callback(void (*cb)(void *data, bool suspend), void *data)
{
	suspend_resume_callback = cb;
	suspend_resume_cb_data = data;
}

extern "C" void acpi_pmtmr_unregister_suspend_resume_callback(void)
{
	suspend_resume_callback = nullptr;
	suspend_resume_cb_data = nullptr;
}

/* Whether the counter counts, and forwards; -ENODEV or -EINVAL (and no
 * port any more) when it does not. */
static int verify_pmtmr_rate(void)
{
	for (int j = 0; j < PMTMR_CHECK_PASSES; j++) {
		u64 value1, value2;
		int i;

		udelay(100 * j);
		value1 = clocksource_acpi_pm.read(&clocksource_acpi_pm);
		for (i = 0; i < PMTMR_CHECK_READS; i++) {
			value2 = clocksource_acpi_pm.read(&clocksource_acpi_pm);
			if (value2 == value1)
				continue;
			if (value2 > value1)
				break;
			/* Wrapped around. */
			if (value2 < value1 && value2 < 0xfff)
				break;
			pr_info("PM-Timer had inconsistent results: %#llx, %#llx - aborting.\n", value1, value2);
			pmtmr_ioport = 0;
			return -EINVAL;
		}
		if (i == PMTMR_CHECK_READS) {
			pr_info("PM-Timer failed consistency check  (%#llx) - aborting.\n", value1);
			pmtmr_ioport = 0;
			return -ENODEV;
		}
	}
	return 0;
}

extern "C" int __init init_acpi_pm_clocksource(void)
{
	int ret;

	if (!pmtmr_ioport)
		return -ENODEV;
	ret = verify_pmtmr_rate();
	if (ret)
		return ret;
	/* Without the TSC's own checks this source needs the watchdog. */
	if (tsc_clocksource_watchdog_disabled())
		clocksource_acpi_pm.flags |= CLKSRC_MUST_VERIFY;
	return clocksource_register_hz(&clocksource_acpi_pm, PMTMR_TICKS_PER_SEC);
}
/* After the ACPI tables are read and before the clock sources are
 * settled at the end of start-up. */
fs_initcall(init_acpi_pm_clocksource);

static int __init parse_pmtmr(char *arg)
{
	unsigned int base;
	int ret;

	ret = kstrtouint(arg, 16, &base);
	if (ret) {
		pr_warn("PMTMR: invalid 'pmtmr=' value: '%s'\n", arg);
		return 1;
	}
	pr_info("PMTMR IOPort override: 0x%04x -> 0x%04x\n", pmtmr_ioport, base);
	pmtmr_ioport = base;
	return 1;
}
__setup("pmtmr=", parse_pmtmr);

static int __init acpi_pm_good_setup(char *__str)
{
	acpi_pm_good = 1;
	return 1;
}
__setup("acpi_pm_good", acpi_pm_good_setup);
