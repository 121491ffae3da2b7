// Keeping the processors' TSCs in step.
//
// The TSC serves as one clock for the whole machine only if every
// processor's counter agrees. Processors with TSC_ADJUST (an offset the
// processor adds to its counter) have it recorded when they start; within
// a package every processor is forced to the first one's value, and later
// changes by firmware are undone, on idle, after resume and from a timer
// that visits each processor in turn every ten minutes. A starting
// processor whose package has nobody online yet measures its counter
// against an online processor: both read the TSC in turn under one lock,
// and a reading lower than the other side's previous one is a warp. A
// one-way warp is corrected through TSC_ADJUST where the processor has it;
// anything else turns the TSC clock off.
//
// Data: each processor's tsc_adjust record is written by that processor
// (at start, and when it defends or corrects its register) and read by its
// package siblings when they start; processor start-up runs one at a time,
// so the warp-test globals hold a single test. Within a test the two sides
// meet only through start_count and stop_count and the sync lock.
#include "tsc_sync.h"

#include <arch/cpufeature.h>
#include <arch/msr-index.h>
#include <arch/msr.h>
#include <arch/processor.h>
#include <arch/smp.h>
#include <arch/spinlock_types.h>
#include <arch/tsc.h>
#include <korvu/atomic.h>
#include <korvu/cpumask.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/nmi.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/smp.h>
#include <korvu/spinlock.h>
#include <korvu/timer.h>
#include <korvu/workqueue.h>

extern "C" {

struct tsc_adjust {
	s64 bootval;		/* TSC_ADJUST as this processor found it */
	s64 adjusted;		/* what it must hold from now on */
	unsigned long nextcheck; /* jiffies of the next verification */
	bool warned;
};

static DEFINE_PER_CPU(struct tsc_adjust, tsc_adjust);
static struct timer_list tsc_sync_check_timer;

/* Packages may reset their TSCs on their own: a non-zero TSC_ADJUST on the
 * boot processor is then legitimate. */
bool tsc_async_resets;

} // extern "C"

/* Ten minutes between visits of the periodic check. */
#define SYNC_CHECK_INTERVAL (HZ * 600)

/* None until the topology is set up (host programs never set it up). */
const struct cpumask *tsc_package_mask(unsigned int cpu) { return per_cpu(cpu_core_map, cpu); }

extern "C" {

void mark_tsc_async_resets(char *reason)
{
	if (tsc_async_resets)
		return;
	tsc_async_resets = true;
	pr_info("tsc: Marking TSC async resets true due to %s\n", reason);
}

bool tsc_verify_tsc_adjust(bool resume)
{
	struct tsc_adjust *adj = this_cpu_ptr(&tsc_adjust);
	s64 curval;

	if (!boot_cpu_has(X86_FEATURE_TSC_ADJUST))
		return false;
	/* Nothing left to defend once the TSC clock is off. */
	if (check_tsc_unstable())
		return false;
	if (!resume && time_before(jiffies, adj->nextcheck))
		return false;
	adj->nextcheck = jiffies + HZ;

	rdmsrl(MSR_IA32_TSC_ADJUST, curval);
	if (adj->adjusted == curval)
		return false;
	wrmsrl(MSR_IA32_TSC_ADJUST, adj->adjusted);
	if (!adj->warned || resume) {
		pr_warn("[Firmware Bug]: TSC ADJUST differs: CPU%u %lld --> %lld. Restoring\n",
			smp_processor_id(), (long long)adj->adjusted, (long long)curval);
		adj->warned = true;
	}
	return true;
}

} // extern "C"

/* Runs where it fires, then moves to the next online processor, so that
 * each one's register is checked in turn. */
static void tsc_sync_check_timer_fn(struct timer_list *unused)
{
	unsigned int next_cpu;

	tsc_verify_tsc_adjust(false);

	next_cpu = cpumask_next(raw_smp_processor_id(), cpu_online_mask);
	if (next_cpu >= nr_cpu_ids)
		next_cpu = cpumask_first(cpu_online_mask);
	tsc_sync_check_timer.expires += SYNC_CHECK_INTERVAL;
	add_timer_on(&tsc_sync_check_timer, (int)next_cpu);
}

static int __init start_sync_check_timer(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC_ADJUST) || tsc_clocksource_reliable)
		return 0;
	timer_setup(&tsc_sync_check_timer, tsc_sync_check_timer_fn, 0);
	tsc_sync_check_timer.expires = jiffies + SYNC_CHECK_INTERVAL;
	add_timer(&tsc_sync_check_timer);
	return 0;
}
late_initcall(start_sync_check_timer);

/* The first processor of a package sets the package's value. The boot
 * processor's must be 0 unless packages reset on their own: firmware that
 * left it elsewhere would put the TSC off against every later package. */
static void tsc_sanitize_first_cpu(struct tsc_adjust *cur, s64 bootval, unsigned int cpu, bool bootcpu)
{
	if (bootcpu && bootval != 0) {
		if (likely(!tsc_async_resets)) {
			pr_warn("[Firmware Bug]: TSC ADJUST: CPU%u: %lld force to 0\n", cpu, (long long)bootval);
			wrmsrl(MSR_IA32_TSC_ADJUST, 0);
			bootval = 0;
		} else {
			pr_info("TSC ADJUST: CPU%u: %lld NOT forced to 0\n", cpu, (long long)bootval);
		}
	}
	cur->adjusted = bootval;
}

extern "C" bool tsc_store_and_check_tsc_adjust(bool bootcpu)
{
	struct tsc_adjust *cur = this_cpu_ptr(&tsc_adjust);
	unsigned int cpu = smp_processor_id(), refcpu = nr_cpu_ids, c;
	const struct cpumask *mask;
	struct tsc_adjust *ref;
	s64 bootval;

	if (!boot_cpu_has(X86_FEATURE_TSC_ADJUST))
		return false;

	rdmsrl(MSR_IA32_TSC_ADJUST, bootval);
	cur->bootval = bootval;
	cur->adjusted = bootval;
	cur->nextcheck = jiffies + HZ;
	cur->warned = false;

	mask = tsc_package_mask(cpu);
	if (mask) {
		for_each_cpu(c, mask) {
			if (c != cpu) {
				refcpu = c;
				break;
			}
		}
	}
	if (refcpu >= nr_cpu_ids) {
		tsc_sanitize_first_cpu(cur, bootval, cpu, bootcpu);
		return false;
	}

	/* A sibling is up: its counter and this one are the same once the
	 * offsets agree, so no measurement is needed. */
	ref = per_cpu_ptr(&tsc_adjust, refcpu);
	if (bootval != ref->bootval)
		printk_once(KERN_WARNING "[Firmware Bug]: TSC ADJUST differs within socket(s), fixing all errors\n");
	if (bootval != ref->adjusted) {
		cur->adjusted = ref->adjusted;
		wrmsrl(MSR_IA32_TSC_ADJUST, ref->adjusted);
	}
	return true;
}

/* ---- the warp test ---- */

static atomic_t start_count;
static atomic_t stop_count;
static atomic_t test_runs;
/* Orders every reading of both sides. */
static arch_spinlock_t sync_lock = __ARCH_SPIN_LOCK_UNLOCKED;
static struct tsc_warp_state warp;
static call_single_data_t tsc_sync_csd;

/* Marking unstable unregisters clock sources, which may sleep: the online
 * side runs in an interrupt, so it leaves that to a work item. */
static void tsc_sync_mark_tsc_unstable(struct work_struct *work)
{
	mark_tsc_unstable((char *)"check_tsc_sync_source failed");
}
static DECLARE_WORK(tsc_sync_work, tsc_sync_mark_tsc_unstable);

/* Milliseconds to measure: longer for the first processor of a package,
 * whose counter nothing else vouches for. */
static unsigned int loop_timeout(unsigned int cpu)
{
	const struct cpumask *mask = tsc_package_mask(cpu);

	return mask && cpumask_weight(mask) > 1 ? 2 : 20;
}

/* Both sides run this at once; returns the largest warp this side saw. */
static u64 check_tsc_warp(unsigned int timeout)
{
	struct tsc_warp_side side = {};
	u64 start, end, now = 0;

	start = rdtsc_ordered();
	end = start + (u64)tsc_khz * timeout;

	for (unsigned long i = 0;; i++) {
		arch_spin_lock(&sync_lock);
		now = rdtsc_ordered();
		tsc_warp_observe(&warp, &side, now);
		arch_spin_unlock(&sync_lock);

		/* The loop must end even when the TSC stands still. */
		if (i % 8 == 0) {
			if (now > end || i > 10000000)
				break;
			cpu_relax();
			touch_nmi_watchdog();
			touch_softlockup_watchdog();
		}
	}
	WARN(!(now - start), "Warning: zero tsc calibration delta: %lld [max: %lld]\n", 0LL,
	     (long long)(end - start));
	return side.max_warp;
}

/* The online side, in a cross-call the starting processor sends. */
static void check_tsc_sync_source(void *info)
{
	unsigned int cpu = (unsigned int)(unsigned long)info;

	atomic_set(&test_runs, boot_cpu_has(X86_FEATURE_TSC_ADJUST) ? 3 : 1);
	do {
		while (atomic_read(&start_count) != 1)
			cpu_relax();
		atomic_inc(&start_count);

		check_tsc_warp(loop_timeout(cpu));

		while (atomic_read(&stop_count) != 1)
			cpu_relax();

		switch (tsc_sync_verdict(&warp, atomic_read(&test_runs))) {
		case tsc_sync_result::passed:
			atomic_set(&test_runs, 0);
			pr_debug("TSC synchronization [CPU#%d -> CPU#%u]: passed\n", smp_processor_id(), cpu);
			break;
		case tsc_sync_result::failed:
			atomic_set(&test_runs, 0);
			pr_warn("TSC synchronization [CPU#%d -> CPU#%u]:\n", smp_processor_id(), cpu);
			pr_warn("Measured %lld cycles TSC warp between CPUs, turning off TSC clock.\n",
				(long long)warp.max_warp);
			if (warp.random_warps)
				pr_warn("TSC warped randomly between CPUs\n");
			schedule_work(&tsc_sync_work);
			break;
		case tsc_sync_result::retry:
			atomic_dec(&test_runs);
			break;
		}

		atomic_set(&start_count, 0);
		warp = {};
		/* Release the starting side only once the globals are clean. */
		atomic_inc(&stop_count);
	} while (atomic_read(&test_runs) > 0);
}

extern "C" void check_tsc_sync_target(void)
{
	struct tsc_adjust *cur = this_cpu_ptr(&tsc_adjust);
	unsigned int cpu = smp_processor_id();
	u64 own_max_warp, global_max_warp;

	if (unsynchronized_tsc())
		return;
	/* A sibling's offsets were taken over, or the TSC needs no proof. */
	if (tsc_store_and_check_tsc_adjust(false) || tsc_clocksource_reliable)
		return;

	/* Start-up runs one processor at a time: the call is never still
	 * queued from the previous one. */
	INIT_CSD(&tsc_sync_csd, check_tsc_sync_source, (void *)(unsigned long)cpu);
	if (WARN_ON_ONCE(smp_call_function_single_async((int)cpumask_first(cpu_online_mask), &tsc_sync_csd)))
		return;

	for (;;) {
		atomic_inc(&start_count);
		while (atomic_read(&start_count) != 2)
			cpu_relax();

		own_max_warp = check_tsc_warp(loop_timeout(cpu));
		global_max_warp = warp.max_warp;

		atomic_inc(&stop_count);
		while (atomic_read(&stop_count) != 2)
			cpu_relax();
		atomic_set(&stop_count, 0);

		if (!atomic_read(&test_runs))
			return;

		/* Warps in one direction: move this counter onto the other's
		 * and measure again. */
		cur->adjusted += tsc_warp_correction(own_max_warp, global_max_warp);
		pr_warn("TSC ADJUST compensate: CPU%u observed %lld warp. Adjust: %lld\n", cpu,
			(long long)tsc_warp_correction(own_max_warp, global_max_warp), (long long)cur->adjusted);
		wrmsrl(MSR_IA32_TSC_ADJUST, cur->adjusted);
	}
}
