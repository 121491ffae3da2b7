// The time-stamp counter as clock source and scheduler clock.
//
// The TSC is read with one instruction and, on current processors, runs at
// a constant rate, so it is the preferred clock source and the base of
// sched_clock. Start-up learns its frequency early (from the processor, or
// by a quick timing against the PIT) so that the scheduler clock runs from
// the TSC almost from the start; the late start calibrates it if that
// failed and registers "tsc-early"; one second after boot the refinement
// measures it against the HPET or the ACPI PM timer over that whole second
// and registers "tsc", which the registry then prefers once its watchdog
// agrees.
//
// Data: each processor has a cyc2ns record, two copies of its scale
// behind a latch sequence. The owning processor writes it (or, at start-up
// and after the refinement, one processor writes all of them); readers
// never block and never see a half-written copy. tsc_khz, cpu_khz and
// tsc_unstable are plain words written at start-up, by the refinement, or
// once when the TSC is found unstable.
//
// Until frequency scaling: no cpufreq notifier. The vDSO clock-mode
// record is not kept here.
#define pr_fmt(fmt) "tsc: " fmt

#include <arch/apic.h>
#include <arch/cpu.h>
#include <arch/cpufeature.h>
#include <arch/cpuid.h>
#include <arch/msr.h>
#include <arch/paravirt.h>
#include <arch/processor.h>
#include <arch/topology.h>
#include <arch/tsc.h>
#include <arch/x86_init.h>
#include "tsc_sync.h"
#include <korvu/barrier.h>
#include <korvu/bug.h>
#include <korvu/clocksource.h>
#include <korvu/cpumask.h>
#include <korvu/delay.h>
#include <korvu/init.h>
#include <korvu/irqflags.h>
#include <korvu/jiffies.h>
#include <korvu/jump_label.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/percpu.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/sched/clock.h>
#include <korvu/smp.h>
#include <korvu/string.h>
#include <korvu/time64.h>
#include <korvu/workqueue.h>
#include <korvu/acpi_pmtmr.h>
#include <korvu/hpet.h>
#include <arch/acpi.h>
#include <arch/i8259.h>
#include <arch/io.h>

#include <korvu/err.h>
#include <korvu/sched.h>

#define INITIAL_JIFFIES_VALUE ((u64)(unsigned int)(-300 * HZ))
#define TICK_NSEC_VALUE (1000000000ULL / HZ)

extern "C" {

unsigned int cpu_khz;
unsigned int tsc_khz;
unsigned int tsc_early_khz;
int tsc_clocksource_reliable;
unsigned long lpj_fine;

static int tsc_unstable;
static int tsc_force_recalibrate;
static int tsc_as_watchdog;
static int no_tsc_watchdog;
static u64 cyc2ns_suspend;
static struct clocksource_base art_base_clk = {.id = CSID_X86_ART};
static bool have_art;

/* Set once the TSC drives the scheduler clock. */
static DEFINE_STATIC_KEY_FALSE(__use_tsc);

static DEFINE_PER_CPU_ALIGNED(struct cyc2ns, cyc2ns);

/* ---- the per-processor scale ---- */

void __cyc2ns_read(struct cyc2ns_data *data)
{
	struct cyc2ns *c = this_cpu_ptr(&cyc2ns);
	u32 seq;

	do {
		seq = __atomic_load_n(&c->seq, __ATOMIC_ACQUIRE);
		*data = c->data[seq & 1];
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
	} while (unlikely(seq != __atomic_load_n(&c->seq, __ATOMIC_RELAXED)));
}

void cyc2ns_read_begin(struct cyc2ns_data *data)
{
	preempt_disable_notrace();
	__cyc2ns_read(data);
}

void cyc2ns_read_end(void) { preempt_enable_notrace(); }

/* Reads the scale in place rather than copying it out: the scheduler
 * clock takes this on every switch. A rescale between the two reads of seq
 * (rare) means the copy used may have changed: take the other. */
static __always_inline u64 cycles_2_ns(u64 cyc)
{
	struct cyc2ns *c = this_cpu_ptr(&cyc2ns);
	const struct cyc2ns_data *d;
	u64 ns;
	u32 seq;

	do {
		seq = __atomic_load_n(&c->seq, __ATOMIC_ACQUIRE);
		d = &c->data[seq & 1];
		ns = d->cyc2ns_offset + mul_u64_u32_shr(cyc, d->cyc2ns_mul, d->cyc2ns_shift);
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
	} while (unlikely(seq != __atomic_load_n(&c->seq, __ATOMIC_RELAXED)));
	return ns;
}

static void cyc2ns_write(struct cyc2ns *c, const struct cyc2ns_data *data)
{
	/* Readers follow the low bit of seq: bump it, write the copy they no
	 * longer use, bump it again, write the other. */
	__atomic_add_fetch(&c->seq, 1, __ATOMIC_RELAXED);
	smp_wmb();
	c->data[0] = *data;
	smp_wmb();
	__atomic_add_fetch(&c->seq, 1, __ATOMIC_RELAXED);
	smp_wmb();
	c->data[1] = *data;
}

static void cyc2ns_init_cpu(int cpu)
{
	struct cyc2ns *c = per_cpu_ptr(&cyc2ns, cpu);

	memset(c, 0, sizeof(*c));
}

void __set_cyc2ns_scale(unsigned long khz, int cpu, u64 tsc_now)
{
	struct cyc2ns *c = per_cpu_ptr(&cyc2ns, cpu);
	struct cyc2ns_data data;
	u64 ns_now;

	if (!khz)
		return;
	ns_now = cycles_2_ns(tsc_now);

	/* No range limit: sched_clock is a 64-bit product at 128 bits. */
	clocks_calc_mult_shift(&data.cyc2ns_mul, &data.cyc2ns_shift, (u32)khz, NSEC_PER_MSEC, 0);
	/* Shift 32 would make the upper half of the product the result, which
	 * the fast path does not special-case. */
	if (data.cyc2ns_shift == 32) {
		data.cyc2ns_shift = 31;
		data.cyc2ns_mul >>= 1;
	}
	/* Continuous at tsc_now: the new scale starts where the old one is. */
	data.cyc2ns_offset = ns_now - mul_u64_u32_shr(tsc_now, data.cyc2ns_mul, data.cyc2ns_shift);
	cyc2ns_write(c, &data);
}

static void set_cyc2ns_scale(unsigned long khz, int cpu, u64 tsc_now)
{
	unsigned long flags;

	if (!khz)
		return;
	local_irq_save(flags);
	sched_clock_idle_sleep_event();
	__set_cyc2ns_scale(khz, cpu, tsc_now);
	sched_clock_idle_wakeup_event();
	local_irq_restore(flags);
}

/* ---- the scheduler clock ---- */

static __always_inline u64 __native_sched_clock(void)
{
	if (static_branch_likely(&__use_tsc))
		return cycles_2_ns(rdtsc());
	/* Without a calibrated TSC the tick is all there is. */
	return (get_jiffies_64() - INITIAL_JIFFIES_VALUE) * TICK_NSEC_VALUE;
}

u64 native_sched_clock(void) { return __native_sched_clock(); }

u64 native_sched_clock_from_tsc(u64 tsc) { return cycles_2_ns(tsc); }

/* The native clock inline, without the indirect call. */
u64 sched_clock_noinstr(void)
{
	if (likely(static_call_query(pv_sched_clock) == (void *)native_sched_clock))
		return __native_sched_clock();
	return static_call(pv_sched_clock)();
}

u64 sched_clock(void)
{
	u64 now;

	preempt_disable_notrace();
	now = sched_clock_noinstr();
	preempt_enable_notrace();
	return now;
}

bool using_native_sched_clock(void) { return static_call_query(pv_sched_clock) == (void *)native_sched_clock; }

/* ---- the clock sources ---- */

static u64 read_tsc(struct clocksource *cs) { return rdtsc_ordered(); }

static int tsc_cs_enable(struct clocksource *cs) { return 0; }

/* Firmware may have rewritten TSC_ADJUST while the machine slept. */
static void tsc_resume(struct clocksource *cs) { tsc_verify_tsc_adjust(true); }

static bool tsc_note_unstable(const char *reason);

/* The registry marks the clock source itself. */
static void tsc_cs_mark_unstable(struct clocksource *cs) { tsc_note_unstable("clocksource watchdog"); }

static void tsc_cs_tick_stable(struct clocksource *cs)
{
	if (tsc_unstable)
		return;
	if (using_native_sched_clock())
		sched_clock_tick_stable();
}

/* Reads ahead of the ordered read are harmless here: a stale value is a
 * value from a moment earlier, and the watchdog allows for that. */
static struct clocksource clocksource_tsc_early = {
	.read = read_tsc,
	.mask = CLOCKSOURCE_MASK(64),
	.uncertainty_margin = 32 * NSEC_PER_MSEC,
	.name = "tsc-early",
	.rating = 299,
	.id = CSID_X86_TSC_EARLY,
	.vdso_clock_mode = VDSO_CLOCKMODE_TSC,
	.flags = CLKSRC_CONTINUOUS | CLKSRC_MUST_VERIFY,
	.enable = tsc_cs_enable,
	.resume = tsc_resume,
	.mark_unstable = tsc_cs_mark_unstable,
	.tick_stable = tsc_cs_tick_stable,
};

static struct clocksource clocksource_tsc = {
	.read = read_tsc,
	.mask = CLOCKSOURCE_MASK(64),
	.name = "tsc",
	.rating = 300,
	.id = CSID_X86_TSC,
	.vdso_clock_mode = VDSO_CLOCKMODE_TSC,
	.flags = CLKSRC_CONTINUOUS | CLKSRC_MUST_VERIFY | CLKSRC_VALID_FOR_HRES | CLKSRC_VERIFY_PERCPU,
	.enable = tsc_cs_enable,
	.resume = tsc_resume,
	.mark_unstable = tsc_cs_mark_unstable,
	.tick_stable = tsc_cs_tick_stable,
};

/* ---- stability ---- */

int check_tsc_unstable(void) { return tsc_unstable; }

void recalibrate_cpu_khz(void) {}

/* Once only: false when the TSC was already unstable. */
static bool tsc_note_unstable(const char *reason)
{
	if (tsc_unstable)
		return false;
	tsc_unstable = 1;
	if (using_native_sched_clock())
		clear_sched_clock_stable();
	pr_info("Marking TSC unstable due to %s\n", reason);
	return true;
}

void mark_tsc_unstable(char *reason)
{
	if (!tsc_note_unstable(reason))
		return;
	clocksource_mark_unstable(&clocksource_tsc_early);
	clocksource_mark_unstable(&clocksource_tsc);
}

int unsynchronized_tsc(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC) || tsc_unstable)
		return 1;
	if (apic_is_clustered_box())
		return 1;
	if (boot_cpu_has(X86_FEATURE_CONSTANT_TSC))
		return 0;
	if (tsc_clocksource_reliable)
		return 0;
	/* Other vendors' TSCs drift apart across packages. */
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL && topology_max_packages() > 1)
		return 1;
	return 0;
}

static void tsc_disable_clocksource_watchdog(void)
{
	clocksource_tsc_early.flags &= ~CLKSRC_MUST_VERIFY;
	clocksource_tsc.flags &= ~CLKSRC_MUST_VERIFY;
}

bool tsc_clocksource_watchdog_disabled(void)
{
	return !(clocksource_tsc.flags & CLKSRC_MUST_VERIFY) && tsc_as_watchdog && !no_tsc_watchdog;
}

/* Registers "tsc" at the frequency now known and retires "tsc-early". */
static void tsc_register_final(void)
{
	if (have_art)
		clocksource_tsc.base = &art_base_clk;
	clocksource_register_khz(&clocksource_tsc, tsc_khz);
}

/* ---- delay-loop calibration of other processors ---- */

/* With a constant-rate TSC the delay loop runs at the same speed on every
 * processor: a stable TSC lets everyone take the boot processor's value,
 * and even an unstable one is shared within a package. */
unsigned long calibrate_delay_is_known(void)
{
	int cpu = smp_processor_id();
	const struct cpumask *mask;
	unsigned int sibling;

	if (!cpu_has(&per_cpu(cpu_info, cpu), X86_FEATURE_CONSTANT_TSC))
		return 0;
	if (!tsc_unstable)
		return per_cpu(cpu_info, 0).loops_per_jiffy;

	mask = tsc_package_mask((unsigned int)cpu);
	if (!mask)
		return 0;
	for_each_cpu(sibling, mask) {
		if (sibling != (unsigned int)cpu && cpu_online(sibling))
			return per_cpu(cpu_info, sibling).loops_per_jiffy;
	}
	return 0;
}

/* ---- frequency determination ---- */

#define PIT_TICK_RATE 1193182UL
/* The full calibration's PIT windows: 10 ms, and 50 ms when an SMI-prone
 * machine keeps spoiling the short one. */
#define CAL_MS 10
#define CAL_LATCH (PIT_TICK_RATE / (1000 / CAL_MS))
#define CAL_PIT_LOOPS 1000
#define CAL2_MS 50
#define CAL2_LATCH (PIT_TICK_RATE / (1000 / CAL2_MS))
#define CAL2_PIT_LOOPS 5000
/* A PIT whose output never rises must not hold start-up forever: after
 * this many reads per required read the window counts as spoilt. */
#define CAL_PIT_GIVE_UP 1000
#define MAX_QUICK_PIT_MS 50
#define MAX_QUICK_PIT_ITERATIONS (MAX_QUICK_PIT_MS * PIT_TICK_RATE / 1000 / 256)
#define MAX_RETRIES 5
#define TSC_DEFAULT_THRESHOLD 0x20000
#define ACPI_PM_OVRRUN (1ULL << 24)

static inline u64 khz_diff(u64 a, u64 b) { return a > b ? a - b : b - a; }

static inline bool has_legacy_pic(void) { return nr_legacy_irqs() != 0; }

/* TSC, reference, TSC: a reading counts only when nothing (an SMI, an
 * NMI, a virtual machine exit) stretched it. 2^64 - 1 when every try was
 * disturbed. */
static u64 tsc_read_refs(u64 *p, int hpet)
{
	u64 thresh = tsc_khz ? tsc_khz >> 5 : TSC_DEFAULT_THRESHOLD;

	for (int i = 0; i < MAX_RETRIES; i++) {
		u64 t1 = rdtsc_ordered();

		if (hpet)
			*p = hpet_readl(HPET_COUNTER) & 0xffffffff;
		else
			*p = pmtmr_ioport ? (acpi_pm_read_verified() & ACPI_PM_MASK) : 0;
		u64 t2 = rdtsc_ordered();
		if (t2 - t1 < thresh)
			return t2;
	}
	return ULLONG_MAX;
}

/* kHz from TSC cycles times 10^6 over an HPET interval. */
static unsigned long calc_hpet_ref(u64 deltatsc, u64 hpet1, u64 hpet2)
{
	u64 ns;

	if (hpet2 < hpet1)
		hpet2 += 0x100000000ULL;
	ns = (hpet2 - hpet1) * hpet_readl(HPET_PERIOD) / 1000000;
	if (!ns)
		return ULONG_MAX;
	return (unsigned long)(deltatsc / ns);
}

/* kHz from TSC cycles times 10^6 over a PM timer interval. */
static unsigned long calc_pmtimer_ref(u64 deltatsc, u64 pm1, u64 pm2)
{
	u64 ns;

	if (!pm1 && !pm2)
		return ULONG_MAX;
	if (pm2 < pm1)
		pm2 += ACPI_PM_OVRRUN;
	ns = (pm2 - pm1) * 1000000000ULL / PMTMR_TICKS_PER_SEC;
	if (!ns)
		return ULONG_MAX;
	return (unsigned long)(deltatsc / ns);
}

/* Gate on, speaker off; channel 2 in mode 0, loaded with latch's low byte:
 * it counts down from latch once its high byte is written. */
static void pit_channel2_load(unsigned int latch)
{
	outb((inb(0x61) & ~0x02) | 0x01, 0x61);
	outb(0xb0, 0x43);
	outb(latch & 0xff, 0x42);
}

/* TSC kHz over one PIT window, or ULONG_MAX when the window was disturbed
 * (too few reads, one step ten times the shortest) or never ended. */
static unsigned long pit_calibrate_tsc(unsigned int latch, unsigned long ms, int loopmin)
{
	u64 tsc, t1, t2, delta;
	unsigned long tscmin = ULONG_MAX, tscmax = 0;
	long pitcnt = 0, give_up = (long)loopmin * CAL_PIT_GIVE_UP;

	if (!has_legacy_pic()) {
		/* Take as long as a PIT window would have. */
		for (int i = 0; i < 5; i++)
			udelay(10 * USEC_PER_MSEC);
		return ULONG_MAX;
	}
	/* The write that starts the count is timed as one more step: a
	 * processor paused between it and the first reading (a virtual one the
	 * host does not run) would otherwise see only the end of the window
	 * and find the TSC that much slower. */
	pit_channel2_load(latch);
	tsc = rdtsc_ordered();
	outb((latch >> 8) & 0xff, 0x42);
	t1 = t2 = rdtsc_ordered();
	delta = t1 - tsc;
	tsc = t1;
	tscmin = tscmax = (u32)delta;
	while (!(inb(0x61) & 0x20)) {
		t2 = rdtsc_ordered();
		delta = t2 - tsc;
		tsc = t2;
		if ((unsigned long)(u32)delta < tscmin)
			tscmin = (u32)delta;
		if ((unsigned long)(u32)delta > tscmax)
			tscmax = (u32)delta;
		if (++pitcnt > give_up)
			return ULONG_MAX;
	}
	if (pitcnt < loopmin || tscmax > 10 * tscmin)
		return ULONG_MAX;
	return (unsigned long)((t2 - t1) / ms);
}

/* Whether the counter's high byte reads val (the low byte is dropped). */
static inline bool pit_verify_msb(unsigned char val)
{
	inb(0x42);
	return inb(0x42) == val;
}

/* Reads while the high byte stays val: the TSC at the last matching read
 * and how uncertain it is. */
static inline bool pit_expect_msb(unsigned char val, u64 *tscp, unsigned long *deltap)
{
	u64 tsc = 0, prev_tsc = 0;
	int count;

	for (count = 0; count < 50000; count++) {
		if (!pit_verify_msb(val))
			break;
		prev_tsc = tsc;
		tsc = rdtsc_ordered();
	}
	*deltap = (unsigned long)(rdtsc_ordered() - prev_tsc);
	*tscp = tsc;
	return count > 5;
}

/* Times the TSC against the PIT's high byte, stopping as soon as the two
 * ends are known to better than 500 ppm. Interrupts are off. */
static unsigned long quick_pit_calibrate(void)
{
	u64 tsc, delta = 0;
	unsigned long d1, d2;
	unsigned int i;

	if (!has_legacy_pic())
		return 0;
	outb((inb(0x61) & ~0x02) | 0x01, 0x61);
	outb(0xb0, 0x43);
	outb(0xff, 0x42);
	outb(0xff, 0x42);
	/* Let the counter start. */
	pit_verify_msb(0);

	if (pit_expect_msb(0xff, &tsc, &d1)) {
		for (i = 1; i <= MAX_QUICK_PIT_ITERATIONS; i++) {
			if (!pit_expect_msb((unsigned char)(0xff - i), &delta, &d2))
				break;
			delta -= tsc;
			/* Even the whole window could not reach the precision. */
			if (i == 1 && d1 + d2 >= (delta * MAX_QUICK_PIT_ITERATIONS) >> 11)
				return 0;
			if (d1 + d2 >= delta >> 11)
				continue;
			/* The counter must not have jumped past the next step. */
			if (!pit_verify_msb((unsigned char)(0xfe - i)))
				break;
			pr_info("Fast TSC calibration using PIT\n");
			return (unsigned long)(delta * PIT_TICK_RATE / (i * 256 * 1000));
		}
	}
	pr_info("Fast TSC calibration failed\n");
	return 0;
}

unsigned long pit_hpet_ptimer_calibrate_cpu(void)
{
	u64 tsc1, tsc2, delta, ref1 = 0, ref2 = 0;
	unsigned long tsc_pit_min = ULONG_MAX, tsc_ref_min = ULONG_MAX;
	unsigned long flags, ms = CAL_MS;
	unsigned int latch = CAL_LATCH;
	int hpet = is_hpet_enabled(), loopmin = CAL_PIT_LOOPS;
	const char *ref = hpet ? "HPET" : "PMTIMER";

	for (int i = 0; i < 3; i++) {
		unsigned long tsc_pit_khz;

		local_irq_save(flags);
		tsc1 = tsc_read_refs(&ref1, hpet);
		tsc_pit_khz = pit_calibrate_tsc(latch, ms, loopmin);
		tsc2 = tsc_read_refs(&ref2, hpet);
		local_irq_restore(flags);

		tsc_pit_min = min(tsc_pit_min, tsc_pit_khz);

		/* No reference, or a disturbed reading of it. */
		if (ref1 == ref2 || tsc1 == ULLONG_MAX || tsc2 == ULLONG_MAX)
			continue;
		tsc2 = (tsc2 - tsc1) * 1000000ULL;
		tsc2 = hpet ? calc_hpet_ref(tsc2, ref1, ref2) : calc_pmtimer_ref(tsc2, ref1, ref2);
		tsc_ref_min = min(tsc_ref_min, (unsigned long)tsc2);
		if (!tsc_ref_min)
			continue;

		delta = (u64)tsc_pit_min * 100 / tsc_ref_min;
		if (delta >= 90 && delta <= 110) {
			pr_info("PIT calibration matches %s. %d loops\n", ref, i + 1);
			return tsc_ref_min;
		}
		/* The reference works and the PIT never gave a value: an SMI
		 * may keep hitting the short window. */
		if (i == 1 && tsc_pit_min == ULONG_MAX) {
			latch = CAL2_LATCH;
			ms = CAL2_MS;
			loopmin = CAL2_PIT_LOOPS;
		}
	}

	if (tsc_pit_min == ULONG_MAX) {
		pr_warn("Unable to calibrate against PIT\n");
		if (!hpet && !ref1 && !ref2) {
			pr_notice("No reference (HPET/PMTIMER) available\n");
			return 0;
		}
		if (tsc_ref_min == ULONG_MAX) {
			pr_warn("HPET/PMTIMER calibration failed\n");
			return 0;
		}
		pr_info("using %s reference calibration\n", ref);
		return tsc_ref_min;
	}
	if (!hpet && !ref1 && !ref2) {
		pr_info("Using PIT calibration value\n");
		return tsc_pit_min;
	}
	if (tsc_ref_min == ULONG_MAX) {
		pr_warn("HPET/PMTIMER calibration failed. Using PIT calibration.\n");
		return tsc_pit_min;
	}
	pr_warn("PIT calibration deviates from %s: %lu %lu\n", ref, tsc_pit_min, tsc_ref_min);
	/* The PIT wins a doubt on hardware, whose PM timers can run at
	 * twice their rate. A hypervisor's PIT is the doubtful one: on a
	 * loaded host its window can end after a fraction of its length
	 * with every step of the loop short, so no check above sees it, and
	 * the smallest value is then the one kept; the reference readings
	 * around it stay true to the TSC. */
	if (boot_cpu_has(X86_FEATURE_HYPERVISOR)) {
		pr_info("using %s reference calibration\n", ref);
		return tsc_ref_min;
	}
	pr_info("Using PIT calibration value\n");
	return tsc_pit_min;
}

static bool is_intel_model(unsigned int model)
{
	return boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && boot_cpu_data.x86 == 6 &&
	       boot_cpu_data.x86_model == model;
}

unsigned long native_calibrate_tsc(void)
{
	unsigned int denominator, numerator, crystal_hz, unused;
	u64 crystal_khz;

	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL || boot_cpu_data.cpuid_level < 0x15)
		return 0;
	cpuid(0x15, &denominator, &numerator, &crystal_hz, &unused);
	if (!numerator || !denominator)
		return 0;

	crystal_khz = crystal_hz / 1000;
	/* Denverton states no crystal but runs a 25 MHz one. */
	if (!crystal_khz && is_intel_model(0x5f))
		crystal_khz = 25000;
	if (crystal_khz)
		setup_force_cpu_cap(X86_FEATURE_TSC_KNOWN_FREQ);
	if (!crystal_khz && boot_cpu_data.cpuid_level >= 0x16) {
		unsigned int base_mhz = cpuid_eax(0x16);

		crystal_khz = (u64)base_mhz * 1000 * denominator / numerator;
	}
	if (!crystal_khz)
		return 0;
	/* Apollo Lake's TSC keeps running in every sleep state. */
	if (is_intel_model(0x5c))
		setup_force_cpu_cap(X86_FEATURE_TSC_RELIABLE);
	lapic_timer_period = (unsigned int)(crystal_khz * 1000 / HZ);
	return (unsigned long)(crystal_khz * numerator / denominator);
}

static unsigned long cpu_khz_from_cpuid(void)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL || boot_cpu_data.cpuid_level < 0x16)
		return 0;
	return (unsigned long)cpuid_eax(0x16) * 1000;
}

unsigned long native_calibrate_cpu_early(void)
{
	unsigned long flags, khz = cpu_khz_from_cpuid();

	if (!khz)
		khz = cpu_khz_from_msr();
	/* Not a hypervisor's PIT: on a loaded host its counter can fall
	 * behind the TSC between two reads that look undisturbed (one boot
	 * in sixty found 65 GHz for 2.4), and nothing here checks it; the
	 * full calibration, with its reference, follows. */
	if (!khz && !boot_cpu_has(X86_FEATURE_HYPERVISOR)) {
		local_irq_save(flags);
		khz = quick_pit_calibrate();
		local_irq_restore(flags);
	}
	return khz;
}

unsigned long native_calibrate_cpu(void)
{
	unsigned long khz = native_calibrate_cpu_early();

	if (!khz)
		khz = pit_hpet_ptimer_calibrate_cpu();
	return khz;
}

bool determine_cpu_tsc_frequencies(bool early)
{
	WARN_ON(cpu_khz || tsc_khz);

	if (early) {
		cpu_khz = (unsigned int)x86_platform.calibrate_cpu();
		if (tsc_early_khz) {
			tsc_khz = tsc_early_khz;
		} else {
			tsc_khz = (unsigned int)x86_platform.calibrate_tsc();
			clocksource_tsc.freq_khz = tsc_khz;
		}
	} else {
		WARN_ON(x86_platform.calibrate_cpu != native_calibrate_cpu);
		cpu_khz = (unsigned int)pit_hpet_ptimer_calibrate_cpu();
	}

	/* Without a TSC value the processor's serves; a processor value more
	 * than 10 % off a stated TSC value is the less trustworthy one. */
	if (!tsc_khz)
		tsc_khz = cpu_khz;
	else if (khz_diff(cpu_khz, tsc_khz) * 10 > tsc_khz)
		cpu_khz = tsc_khz;
	if (!tsc_khz)
		return false;

	pr_info("Detected %lu.%03lu MHz processor\n", (unsigned long)cpu_khz / 1000, (unsigned long)cpu_khz % 1000);
	if (cpu_khz != tsc_khz)
		pr_info("Detected %lu.%03lu MHz TSC", (unsigned long)tsc_khz / 1000, (unsigned long)tsc_khz % 1000);
	return true;
}

/* ---- the frequency refinement ---- */

/* Busy-wait loops per tick: the delay loop counts TSC cycles. */
static unsigned long tsc_lpj(void) { return (unsigned long)tsc_khz * (1000 / HZ); }

static DECLARE_DELAYED_WORK(tsc_irqwork, tsc_refine_calibration_work);

static u64 tsc_start = ULLONG_MAX, ref_start;
static int refine_hpet;

/* One second after boot, measure the TSC against the HPET or PM timer
 * over the whole second; a value within 1 % of the start-up one replaces
 * it, and "tsc" replaces "tsc-early". */
void tsc_refine_calibration_work(struct work_struct *work)
{
	u64 tsc_stop, ref_stop, delta;
	unsigned long freq;
	unsigned int cpu;

	if (tsc_unstable)
		goto unreg;

	if (tsc_start == ULLONG_MAX) {
restart:
		refine_hpet = is_hpet_enabled();
		tsc_start = tsc_read_refs(&ref_start, refine_hpet);
		schedule_delayed_work(&tsc_irqwork, HZ);
		return;
	}

	tsc_stop = tsc_read_refs(&ref_stop, refine_hpet);
	/* No reference clock: keep the start-up value. */
	if (ref_start == ref_stop)
		goto out;
	if (tsc_stop == ULLONG_MAX)
		goto restart;

	delta = (tsc_stop - tsc_start) * 1000000ULL;
	freq = refine_hpet ? calc_hpet_ref(delta, ref_start, ref_stop) : calc_pmtimer_ref(delta, ref_start, ref_stop);

	if (boot_cpu_has(X86_FEATURE_TSC_KNOWN_FREQ)) {
		if (khz_diff(tsc_khz, freq) > (tsc_khz >> 11)) {
			pr_warn("Warning: TSC freq calibrated by CPUID/MSR differs from what is calibrated by HW timer, please check with vendor!!\n");
			pr_info("Previous calibrated TSC freq:\t %lu.%03lu MHz\n", (unsigned long)tsc_khz / 1000,
				(unsigned long)tsc_khz % 1000);
		}
		pr_info("TSC freq recalibrated by [%s]:\t %lu.%03lu MHz\n", refine_hpet ? "HPET" : "PM_TIMER",
			freq / 1000, freq % 1000);
		return;
	}

	if (khz_diff(tsc_khz, freq) > tsc_khz / 100)
		goto out;

	tsc_khz = (unsigned int)freq;
	pr_info("Refined TSC clocksource calibration: %lu.%03lu MHz\n", (unsigned long)tsc_khz / 1000,
		(unsigned long)tsc_khz % 1000);
	lapic_update_tsc_freq();
	for_each_possible_cpu(cpu)
		set_cyc2ns_scale(tsc_khz, cpu, tsc_stop);
	/* Busy-waits count TSC cycles at the start-up rate; left there, a
	 * start-up rate below the refined one makes every delay shorter than
	 * asked by the clocks that now run at the refined rate. */
	if (!preset_lpj) {
		loops_per_jiffy = tsc_lpj();
		for_each_possible_cpu(cpu)
			WRITE_ONCE(per_cpu(cpu_info, cpu).loops_per_jiffy, loops_per_jiffy);
	}

out:
	if (tsc_unstable)
		goto unreg;
	tsc_register_final();
unreg:
	clocksource_unregister(&clocksource_tsc_early);
}

/* ---- start-up ---- */

static void tsc_enable_sched_clock(void)
{
	loops_per_jiffy = tsc_lpj();
	use_tsc_delay();
	tsc_store_and_check_tsc_adjust(true);
	cyc2ns_init_cpu(smp_processor_id());
	/* Go on from where the tick-based clock stands, so that time stamps
	 * taken before the switch never lie ahead of those taken after it. */
	this_cpu_ptr(&cyc2ns)->data[0].cyc2ns_offset = native_sched_clock();
	this_cpu_ptr(&cyc2ns)->data[1].cyc2ns_offset = native_sched_clock();
	__set_cyc2ns_scale(tsc_khz, smp_processor_id(), rdtsc());
	static_branch_enable(&__use_tsc);
}

void __init tsc_early_init(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC))
		return;
	if (!determine_cpu_tsc_frequencies(true))
		return;
	tsc_enable_sched_clock();
}

/* The ART runs in a fixed ratio to the TSC; devices time-stamp in it. */
static void __init detect_art(void)
{
	unsigned int unused;

	if (boot_cpu_data.cpuid_level < 0x15)
		return;
	if (boot_cpu_has(X86_FEATURE_HYPERVISOR) || !boot_cpu_has(X86_FEATURE_NONSTOP_TSC) ||
	    !boot_cpu_has(X86_FEATURE_TSC_ADJUST) || tsc_async_resets)
		return;
	cpuid(0x15, &art_base_clk.denominator, &art_base_clk.numerator, &art_base_clk.freq_khz, &unused);
	art_base_clk.freq_khz /= 1000;
	if (art_base_clk.denominator == 0)
		return;
	rdmsrl(MSR_IA32_TSC_ADJUST, art_base_clk.offset);
	setup_force_cpu_cap(X86_FEATURE_ART);
	have_art = true;
}

void __init tsc_init(void)
{
	unsigned int cpu;

	if (!boot_cpu_has(X86_FEATURE_TSC)) {
		setup_clear_cpu_cap(X86_FEATURE_TSC_DEADLINE_TIMER);
		return;
	}

	x86_platform.calibrate_cpu = native_calibrate_cpu;

	if (!tsc_khz) {
		if (!determine_cpu_tsc_frequencies(false)) {
			mark_tsc_unstable((char *)"could not calculate TSC khz");
			setup_clear_cpu_cap(X86_FEATURE_TSC_DEADLINE_TIMER);
			return;
		}
		tsc_enable_sched_clock();
	}

	/* Every processor starts from the boot processor's scale. */
	for_each_possible_cpu(cpu) {
		if (cpu == (unsigned int)smp_processor_id())
			continue;
		*per_cpu_ptr(&cyc2ns, cpu) = *this_cpu_ptr(&cyc2ns);
		per_cpu_ptr(&cyc2ns, cpu)->seq = 0;
	}

	lpj_fine = tsc_lpj();

	if (boot_cpu_has(X86_FEATURE_TSC_RELIABLE))
		tsc_clocksource_reliable = 1;
	if (boot_cpu_has(X86_FEATURE_CONSTANT_TSC) && boot_cpu_has(X86_FEATURE_NONSTOP_TSC) &&
	    boot_cpu_has(X86_FEATURE_TSC_ADJUST) && topology_max_packages() <= 4)
		tsc_disable_clocksource_watchdog();

	if (unsynchronized_tsc()) {
		mark_tsc_unstable((char *)"TSCs unsynchronized");
		return;
	}
	if (tsc_clocksource_reliable || no_tsc_watchdog)
		tsc_disable_clocksource_watchdog();

	clocksource_register_khz(&clocksource_tsc_early, tsc_khz);
	detect_art();
}

int __init init_tsc_clocksource(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC) || !tsc_khz)
		return 0;
	if (tsc_unstable) {
		clocksource_unregister(&clocksource_tsc_early);
		return 0;
	}
	if (boot_cpu_has(X86_FEATURE_NONSTOP_TSC_S3))
		clocksource_tsc.flags |= CLKSRC_SUSPEND_NONSTOP;

	/* A frequency the processor states needs no refinement. */
	if (boot_cpu_has(X86_FEATURE_TSC_KNOWN_FREQ)) {
		tsc_register_final();
		clocksource_unregister(&clocksource_tsc_early);
		if (!tsc_force_recalibrate)
			return 0;
	}
	schedule_delayed_work(&tsc_irqwork, 0);
	return 0;
}
/* After the HPET and the PM timer, which the refinement measures against. */
device_initcall(init_tsc_clocksource);

/* ---- suspend and resume ---- */

void tsc_save_sched_clock_state(void)
{
	if (!sched_clock_stable())
		return;
	cyc2ns_suspend = sched_clock();
}

/* The TSC may restart from anything after a sleep: move every offset so
 * that the clock goes on from the value saved at suspend. */
void tsc_restore_sched_clock_state(void)
{
	unsigned long flags;
	u64 offset;
	unsigned int cpu;

	if (!sched_clock_stable())
		return;
	local_irq_save(flags);
	this_cpu_ptr(&cyc2ns)->data[0].cyc2ns_offset = 0;
	this_cpu_ptr(&cyc2ns)->data[1].cyc2ns_offset = 0;
	offset = cyc2ns_suspend - sched_clock();
	for_each_possible_cpu(cpu) {
		per_cpu_ptr(&cyc2ns, cpu)->data[0].cyc2ns_offset = offset;
		per_cpu_ptr(&cyc2ns, cpu)->data[1].cyc2ns_offset = offset;
	}
	local_irq_restore(flags);
}

/* ---- options ---- */

static int __init tsc_setup(char *str)
{
	if (!strcmp(str, "reliable"))
		tsc_clocksource_reliable = 1;
	if (!strcmp(str, "unstable"))
		mark_tsc_unstable((char *)"boot parameter");
	if (!strcmp(str, "nowatchdog")) {
		no_tsc_watchdog = 1;
		if (tsc_as_watchdog)
			pr_alert("%s: Overriding earlier tsc=watchdog with tsc=nowatchdog\n", __func__);
		tsc_as_watchdog = 0;
	}
	if (!strcmp(str, "recalibrate"))
		tsc_force_recalibrate = 1;
	if (!strcmp(str, "watchdog")) {
		if (no_tsc_watchdog)
			pr_alert("%s: tsc=watchdog overridden by earlier tsc=nowatchdog\n", __func__);
		else
			tsc_as_watchdog = 1;
	}
	return 1;
}
__setup("tsc=", tsc_setup);

static int __init notsc_setup(char *str)
{
	mark_tsc_unstable((char *)"boot parameter notsc");
	return 1;
}
__setup("notsc", notsc_setup);

static int __init tsc_early_khz_setup(char *buf)
{
	return kstrtouint(buf, 0, &tsc_early_khz);
}
early_param("tsc_early_khz", tsc_early_khz_setup);

} // extern "C"
