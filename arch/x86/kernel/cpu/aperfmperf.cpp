// Frequency invariance from the APERF and MPERF counters.
//
// APERF counts at the clock the processor actually runs at, MPERF at its
// fixed reference clock. Each tick turns the two increments since the
// previous tick into the processor's frequency scale, 0 to 1024, where
// 1024 is the ratio that counts as full speed (the turbo ratio over the
// base ratio unless turbo is off). Intel parts give that ratio through
// their model registers at boot; other vendors get it from the
// collaborative-performance code. The same increments estimate each
// processor's current frequency for /proc/cpuinfo.
//
// cpu_samples is written only by its own processor, in the tick with
// interrupts off; other processors read it under its sequence count.
#include <arch/cpufeature.h>
#include <arch/msr.h>
#include <arch/processor.h>
#include <arch/topology.h>
#include <arch/tsc.h>
#include <korvu/cpuhplock.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/jump_label.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/seqlock.h>
#include <korvu/syscore_ops.h>
#include <korvu/workqueue.h>

extern "C" {

/* The scheduler's capacity unit: 1024 is full speed. */
#define SCHED_CAPACITY_SHIFT 10
#define SCHED_CAPACITY_SCALE (1UL << SCHED_CAPACITY_SHIFT)

struct aperfmperf {
	seqcount_t seq;
	unsigned long last_update;
	u64 acnt;
	u64 mcnt;
	u64 aperf;
	u64 mperf;
};

static DEFINE_PER_CPU(struct aperfmperf, cpu_samples);

DEFINE_PER_CPU(unsigned long, arch_freq_scale) = SCHED_CAPACITY_SCALE;
u64 arch_turbo_freq_ratio = SCHED_CAPACITY_SCALE;
u64 arch_max_freq_ratio = SCHED_CAPACITY_SCALE;
DEFINE_STATIC_KEY_FALSE(arch_scale_freq_key);
DEFINE_STATIC_KEY_FALSE(arch_hybrid_cap_scale_key);

struct arch_hybrid_cpu_scale {
	unsigned long capacity;
	unsigned long freq_ratio;
};

/* Allocated once, when the P-state driver enables hybrid scaling. */
static struct arch_hybrid_cpu_scale __percpu *arch_cpu_scale;

/* An idle or tickless processor's last sample is stale after this long. */
#define MAX_SAMPLE_AGE 5UL

void init_counter_refs(void)
{
	u64 aperf, mperf;

	rdmsrl(MSR_IA32_APERF, aperf);
	rdmsrl(MSR_IA32_MPERF, mperf);
	this_cpu_write(cpu_samples.aperf, aperf);
	this_cpu_write(cpu_samples.mperf, mperf);
}

void ap_init_aperfmperf(void)
{
	if (cpu_feature_enabled(X86_FEATURE_APERFMPERF))
		init_counter_refs();
}

static void init_counter_refs_resume(void) { init_counter_refs(); }

static struct syscore_ops freq_invariance_syscore_ops = {.resume = init_counter_refs_resume};

void arch_set_max_freq_ratio(bool turbo_disabled)
{
	arch_max_freq_ratio = turbo_disabled ? SCHED_CAPACITY_SCALE : arch_turbo_freq_ratio;
}

/* Caller holds the CPU hot-plug read lock. */
void freq_invariance_enable(void)
{
	if (static_branch_unlikely(&arch_scale_freq_key)) {
		WARN_ON_ONCE(1);
		return;
	}
	static_branch_enable_cpuslocked(&arch_scale_freq_key);
	register_syscore_ops(&freq_invariance_syscore_ops);
	pr_info("Estimated ratio of average max frequency by base frequency (times 1024): %llu\n",
		(unsigned long long)arch_max_freq_ratio);
}

void freq_invariance_set_perf_ratio(u64 ratio, bool turbo_disabled)
{
	arch_turbo_freq_ratio = ratio;
	arch_set_max_freq_ratio(turbo_disabled);
	freq_invariance_enable();
}

#define INTEL_APERF(model) \
	X86_MATCH_VFM_STEPS_FEATURE(VFM_MAKE(X86_VENDOR_INTEL, 6, model), X86_STEPPING_ANY, X86_FEATURE_APERFMPERF, 0)

static const struct x86_cpu_id has_glm_turbo_ratio_limits[] = {
	INTEL_APERF(0x5c), INTEL_APERF(0x5f), INTEL_APERF(0x7a), {}};
static const struct x86_cpu_id has_knl_turbo_ratio_limits[] = {INTEL_APERF(0x57), INTEL_APERF(0x85), {}};
static const struct x86_cpu_id has_skx_turbo_ratio_limits[] = {INTEL_APERF(0x55), {}};

static bool read_ratio_msr(unsigned int msr, u64 *v)
{
	*v = 0;
	return rdmsrl_safe(msr, v) == 0;
}

/* Byte k of a ratio register: PLATFORM_INFO holds the maximum
 * non-turbo ratio in byte 1; TURBO_RATIO_LIMIT holds a turbo ratio per
 * byte (on Xeon Phi, the base turbo ratio in byte 1). */
static u64 ratio_byte(u64 value, int k) { return (value >> (8 * k)) & 0xff; }

static bool atom_set_max_freq_ratio(u64 *base, u64 *turbo)
{
	u64 ratios, turbos;

	if (!read_ratio_msr(MSR_ATOM_CORE_RATIOS, &ratios) || !read_ratio_msr(MSR_ATOM_CORE_TURBO_RATIOS, &turbos))
		return false;
	*base = (ratios >> 16) & 0x3f;
	*turbo = turbos & 0x3f;
	return true;
}

/* Xeon Phi: a base turbo ratio and 3-bit deltas for growing core counts;
 * the ratio after the first non-zero delta is the one that counts. */
static bool knl_set_max_freq_ratio(u64 *base, u64 *turbo)
{
	u64 info, limits, ratio;
	int found = 0;

	if (!read_ratio_msr(MSR_PLATFORM_INFO, &info) || !read_ratio_msr(MSR_TURBO_RATIO_LIMIT, &limits))
		return false;
	*base = ratio_byte(info, 1);
	ratio = ratio_byte(limits, 1);
	for (int i = 21; i < 64; i += 8) {
		u64 delta = (limits >> i) & 0x7;

		if (delta) {
			ratio -= delta;
			found++;
		}
		if (found == 1 && i + 8 < 64) {
			*turbo = ratio;
			return true;
		}
	}
	return true;
}

/* Ratio bytes with core-count bytes: the first group of at least size
 * cores gives the turbo ratio. */
static bool skx_set_max_freq_ratio(u64 *base, u64 *turbo, int size)
{
	u64 info, ratios, counts;

	if (!read_ratio_msr(MSR_PLATFORM_INFO, &info) || !read_ratio_msr(MSR_TURBO_RATIO_LIMIT, &ratios) ||
	    !read_ratio_msr(MSR_TURBO_RATIO_LIMIT1, &counts))
		return false;
	*base = ratio_byte(info, 1);
	for (int k = 0; k < 8; k++) {
		if (ratio_byte(counts, k) >= (u64)size) {
			*turbo = ratio_byte(ratios, k);
			return true;
		}
	}
	return false;
}

static bool core_set_max_freq_ratio(u64 *base, u64 *turbo)
{
	u64 info, limits;

	if (!read_ratio_msr(MSR_PLATFORM_INFO, &info) || !read_ratio_msr(MSR_TURBO_RATIO_LIMIT, &limits))
		return false;
	*base = ratio_byte(info, 1);
	/* The four-core turbo ratio, or the one-core one on smaller parts. */
	*turbo = ratio_byte(limits, 3);
	if (!*turbo)
		*turbo = ratio_byte(limits, 0);
	return true;
}

static bool intel_set_max_freq_ratio(void)
{
	u64 base = 0, turbo = 0, misc_en, ratio;

	if (atom_set_max_freq_ratio(&base, &turbo))
		goto out;
	if (x86_match_cpu(has_glm_turbo_ratio_limits) && skx_set_max_freq_ratio(&base, &turbo, 1))
		goto out;
	if (x86_match_cpu(has_knl_turbo_ratio_limits) && knl_set_max_freq_ratio(&base, &turbo))
		goto out;
	if (x86_match_cpu(has_skx_turbo_ratio_limits) && skx_set_max_freq_ratio(&base, &turbo, 4))
		goto out;
	if (core_set_max_freq_ratio(&base, &turbo))
		goto out;
	return false;

out:
	if (!base || !turbo) {
		pr_debug("Couldn't determine cpu base or turbo frequency, necessary for scale-invariant accounting.\n");
		return false;
	}
	ratio = (turbo << SCHED_CAPACITY_SHIFT) / (u32)base;
	if (!ratio) {
		pr_debug("Non-zero turbo and base frequencies led to a 0 ratio.\n");
		return false;
	}
	arch_turbo_freq_ratio = ratio;
	arch_set_max_freq_ratio(rdmsrl_safe(MSR_IA32_MISC_ENABLE, &misc_en) == 0 &&
				(misc_en & MSR_IA32_MISC_ENABLE_TURBO_DISABLE));
	return true;
}

int __init bp_init_aperfmperf(void)
{
	if (!cpu_feature_enabled(X86_FEATURE_APERFMPERF))
		return 0;
	init_counter_refs();
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL)
		return 0;
	if (intel_set_max_freq_ratio()) {
		cpus_read_lock();
		freq_invariance_enable();
		cpus_read_unlock();
	}
	return 0;
}
early_initcall(bp_init_aperfmperf);

static void disable_freq_invariance_workfn(struct work_struct *work)
{
	unsigned int cpu;

	(void)work;
	static_branch_disable(&arch_scale_freq_key);
	for_each_possible_cpu(cpu)
		per_cpu(arch_freq_scale, cpu) = SCHED_CAPACITY_SCALE;
}

DECLARE_WORK(disable_freq_invariance_work, disable_freq_invariance_workfn);

static u64 this_freq_ratio(void)
{
	if (static_branch_unlikely(&arch_hybrid_cap_scale_key))
		return READ_ONCE(this_cpu_ptr(arch_cpu_scale)->freq_ratio);
	return READ_ONCE(arch_max_freq_ratio);
}

static void scale_freq_tick(u64 acnt, u64 mcnt)
{
	u64 freq_scale, freq_ratio;

	if (!static_branch_unlikely(&arch_scale_freq_key))
		return;
	if (acnt >= (1ULL << (64 - 2 * SCHED_CAPACITY_SHIFT)))
		goto error;
	acnt <<= 2 * SCHED_CAPACITY_SHIFT;
	freq_ratio = this_freq_ratio();
	if (__builtin_mul_overflow(mcnt, freq_ratio, &mcnt) || !mcnt)
		goto error;
	freq_scale = acnt / mcnt;
	if (!freq_scale)
		goto error;
	if (freq_scale > SCHED_CAPACITY_SCALE)
		freq_scale = SCHED_CAPACITY_SCALE;
	this_cpu_write(arch_freq_scale, (unsigned long)freq_scale);
	return;

error:
	pr_warn("Scheduler frequency invariance went wobbly, disabling!\n");
	schedule_work(&disable_freq_invariance_work);
}

/* Called with interrupts off from the scheduler tick. */
void arch_scale_freq_tick(void)
{
	struct aperfmperf *s = this_cpu_ptr(&cpu_samples);
	u64 acnt, mcnt, aperf, mperf;

	if (!cpu_feature_enabled(X86_FEATURE_APERFMPERF))
		return;
	rdmsrl(MSR_IA32_APERF, aperf);
	rdmsrl(MSR_IA32_MPERF, mperf);
	acnt = aperf - s->aperf;
	mcnt = mperf - s->mperf;
	s->aperf = aperf;
	s->mperf = mperf;

	write_seqcount_begin(&s->seq);
	s->last_update = jiffies;
	s->acnt = acnt;
	s->mcnt = mcnt;
	write_seqcount_end(&s->seq);

	scale_freq_tick(acnt, mcnt);
}

unsigned int arch_freq_get_on_cpu(int cpu)
{
	struct aperfmperf *s = per_cpu_ptr(&cpu_samples, cpu);
	unsigned long last;
	unsigned int seq;
	u64 acnt, mcnt;

	if (!cpu_feature_enabled(X86_FEATURE_APERFMPERF))
		goto fallback;
	do {
		seq = read_seqcount_begin(&s->seq);
		last = s->last_update;
		acnt = s->acnt;
		mcnt = s->mcnt;
	} while (read_seqcount_retry(&s->seq, seq));
	if (!mcnt || jiffies - last > MAX_SAMPLE_AGE)
		goto fallback;
	return (unsigned int)(((u64)cpu_khz * acnt) / mcnt);

fallback:
	/* The cpufreq estimate comes first once a cpufreq driver exists;
	 * until then the calibrated clock is the answer. */
	return cpu_khz;
}

bool arch_enable_hybrid_capacity_scale(void)
{
	unsigned int cpu;

	if (static_branch_unlikely(&arch_hybrid_cap_scale_key)) {
		WARN_ONCE(1, "Hybrid CPU capacity scaling already enabled");
		return true;
	}
	arch_cpu_scale = alloc_percpu(struct arch_hybrid_cpu_scale);
	if (!arch_cpu_scale)
		return false;
	for_each_possible_cpu(cpu) {
		per_cpu_ptr(arch_cpu_scale, cpu)->capacity = SCHED_CAPACITY_SCALE;
		per_cpu_ptr(arch_cpu_scale, cpu)->freq_ratio = arch_max_freq_ratio;
	}
	static_branch_enable(&arch_hybrid_cap_scale_key);
	pr_info("Hybrid CPU capacity scaling enabled\n");
	return true;
}

/* Callers pass non-zero max_cap and base_freq. */
void arch_set_cpu_capacity(int cpu, unsigned long cap, unsigned long max_cap, unsigned long cap_freq,
			   unsigned long base_freq)
{
	if (static_branch_likely(&arch_hybrid_cap_scale_key)) {
		WRITE_ONCE(per_cpu_ptr(arch_cpu_scale, cpu)->capacity,
			   ((u64)cap << SCHED_CAPACITY_SHIFT) / (u32)max_cap);
		WRITE_ONCE(per_cpu_ptr(arch_cpu_scale, cpu)->freq_ratio,
			   ((u64)cap_freq << SCHED_CAPACITY_SHIFT) / (u32)base_freq);
	} else {
		WARN_ONCE(1, "Hybrid CPU capacity scaling not enabled");
	}
}

unsigned long arch_scale_cpu_capacity(int cpu)
{
	if (static_branch_unlikely(&arch_hybrid_cap_scale_key))
		return READ_ONCE(per_cpu_ptr(arch_cpu_scale, cpu)->capacity);
	return SCHED_CAPACITY_SCALE;
}

} // extern "C"
