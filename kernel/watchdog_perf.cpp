// The hard-lockup detector's hardware side: a per-CPU counter of CPU
// cycles that raises an NMI every watchdog_thresh seconds of cycles, the
// rate filter in front of the hard check, and the probe that decides
// whether the detector can exist at all.
//
// Until performance events: no counter can be created. The probe looks
// for an architectural performance-monitoring unit (CPUID leaf 0xA: a
// version and at least one general counter); without one, or with one
// but no counter driver to program it (the case today), creating the
// counter fails and the hard detector stays off for good, as on a
// machine without the unit. The rate filter and the hard check are
// complete and run from watchdog_overflow_callback once a counter drives
// it.
#define pr_fmt(fmt) "NMI watchdog: " fmt

#include <korvu/atomic.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kstrtox.h>
#include <korvu/nmi.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/smp.h>
#include <korvu/string.h>
#include <korvu/timekeeping.h>
#include <arch/apic.h>
#include <arch/cpufeature.h>
#include <arch/cpuid.h>

#include "watchdog_perf.h"

/* What the counter counts: CPU cycles, or a raw event from the boot
 * option; sample_period is set at each creation. */
struct watchdog_counter_attr wd_hw_attr = {WD_PERF_TYPE_HARDWARE, WD_PERF_COUNT_HW_CPU_CYCLES, 0};
struct watchdog_counter_attr fallback_wd_hw_attr = {WD_PERF_TYPE_HARDWARE, WD_PERF_COUNT_HW_CPU_CYCLES, 0};

namespace {

/* NMIs closer together than this come from a counter that runs fast. */
ktime_t watchdog_hrtimer_sample_threshold;
atomic_t watchdog_cpus = ATOMIC_INIT(0);

DEFINE_PER_CPU(bool, watchdog_ev);
DEFINE_PER_CPU(ktime_t, last_timestamp);
DEFINE_PER_CPU(unsigned int, nmi_rearmed);

/* An architectural unit reports a version and general counters. */
bool arch_pmu_present(void)
{
	unsigned int eax, ebx, ecx, edx;

	if (boot_cpu_data.cpuid_level < 0xa)
		return false;
	cpuid(0xa, &eax, &ebx, &ecx, &edx);
	return (eax & 0xff) && ((eax >> 8) & 0xff);
}

/* Creating a counter on this CPU; there is no counter driver, so an
 * existing unit still cannot be programmed. */
int create_counter(const struct watchdog_counter_attr *attr)
{
	if (!arch_pmu_present())
		return -ENOENT;
	return -EOPNOTSUPP;
}

/* Must run in a thread bound to the CPU. */
int hardlockup_detector_event_create(void)
{
	unsigned int cpu = raw_smp_processor_id();
	int err;

	wd_hw_attr.sample_period = hw_nmi_get_sample_period(watchdog_thresh);
	err = create_counter(&wd_hw_attr);
	if (err) {
		fallback_wd_hw_attr.sample_period = wd_hw_attr.sample_period;
		err = create_counter(&fallback_wd_hw_attr);
	}
	if (err) {
		pr_debug("Perf event create on CPU %u failed with %d\n", cpu, err);
		return err;
	}
	this_cpu_write(watchdog_ev, true);
	return 0;
}

} // namespace

extern "C" {

bool arch_perf_nmi_is_available(void) { return true; }

void watchdog_update_hrtimer_threshold(u64 period)
{
	watchdog_hrtimer_sample_threshold = (ktime_t)(period * 2);
}

bool watchdog_check_timestamp(void)
{
	ktime_t delta, now = (ktime_t)ktime_get_mono_fast_ns();

	delta = now - __this_cpu_read(last_timestamp);
	if (delta < watchdog_hrtimer_sample_threshold) {
		/* A run of early NMIs still checks on the tenth. */
		unsigned int rearmed = __this_cpu_read(nmi_rearmed) + 1;

		__this_cpu_write(nmi_rearmed, rearmed);
		if (rearmed < 10)
			return false;
	}
	__this_cpu_write(nmi_rearmed, 0);
	__this_cpu_write(last_timestamp, now);
	return true;
}

void watchdog_overflow_callback(struct pt_regs *regs)
{
	if (!watchdog_check_timestamp())
		return;
	watchdog_hardlockup_check((unsigned int)smp_processor_id(), regs);
}

void watchdog_hardlockup_enable(unsigned int cpu)
{
	WARN_ON_ONCE(cpu != (unsigned int)smp_processor_id());

	if (hardlockup_detector_event_create())
		return;
	if (!atomic_fetch_add(1, &watchdog_cpus))
		pr_info("Enabled. Permanently consumes one hw-PMU counter.\n");
	__this_cpu_write(nmi_rearmed, 0);
	__this_cpu_write(last_timestamp, (ktime_t)ktime_get_mono_fast_ns());
}

void watchdog_hardlockup_disable(unsigned int cpu)
{
	WARN_ON_ONCE(cpu != (unsigned int)smp_processor_id());

	if (!__this_cpu_read(watchdog_ev))
		return;
	__this_cpu_write(watchdog_ev, false);
	atomic_dec(&watchdog_cpus);
}

/* Hooks around reconfiguration; nothing to do for this counter. */
void watchdog_hardlockup_start(void) {}
void watchdog_hardlockup_stop(void) {}

/* The counters of every online CPU are driven by the hardware; with no
 * counter programmed there is nothing to stop or restart. CPU hot-plug
 * lock held. */
void hardlockup_detector_perf_stop(void) {}
void hardlockup_detector_perf_restart(void) {}

int __init watchdog_hardlockup_probe(void)
{
	int ret;

	if (!arch_perf_nmi_is_available())
		return -ENODEV;
	ret = hardlockup_detector_event_create();
	if (ret) {
		pr_info("Perf NMI watchdog permanently disabled\n");
		return ret;
	}
	/* The probe counter is released again; each CPU makes its own. */
	this_cpu_write(watchdog_ev, false);
	return 0;
}

void __init hardlockup_config_perf_event(const char *str)
{
	char buf[24];
	unsigned long long config;
	const char *comma = strchr(str, ',');
	size_t len = comma ? (size_t)(comma - str) : strlen(str);

	if (len >= sizeof(buf))
		return;
	memcpy(buf, str, len);
	buf[len] = '\0';
	if (kstrtoull(buf, 16, &config))
		return;
	wd_hw_attr.type = WD_PERF_TYPE_RAW;
	wd_hw_attr.config = config;
}

} // extern "C"
