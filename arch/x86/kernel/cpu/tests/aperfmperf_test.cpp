// Frequency invariance: the turbo ratio each Intel method finds in the
// model registers, the scale each tick computes from the counters, the
// estimate for /proc/cpuinfo, and the hybrid capacities.
#include "bugs_host.h"

#include <string>
#include <vector>

#include <arch/msr-index.h>
#include <arch/topology.h>
#include <arch/tsc.h>
#include <korvu/cpuhplock.h>
#include <korvu/jiffies.h>
#include <korvu/jump_label.h>
#include <korvu/percpu.h>
#include <korvu/workqueue.h>

extern "C" {
DECLARE_PER_CPU(unsigned long, arch_freq_scale);
}

namespace aperfmperf_test {
namespace {

struct RatioCase {
	const char *name;
	FakeCpu cpu;
	std::vector<std::pair<unsigned int, u64>> msrs; /* the rest fault */
	u64 turbo, max; /* 0: invariance stays off */
};

FakeCpu intel_model(unsigned int model)
{
	FakeCpu c = intel_9e();
	c.model = model;
	return c;
}

const RatioCase ratio_cases[] = {
	/* Core: four-core turbo 0x20 over base 0x10. */
	{"core_four_core_turbo", intel_9e(), {{MSR_PLATFORM_INFO, 0x1000}, {MSR_TURBO_RATIO_LIMIT, 0x20000018}}, 2048, 2048},
	{"core_one_core_turbo", intel_9e(), {{MSR_PLATFORM_INFO, 0x1000}, {MSR_TURBO_RATIO_LIMIT, 0x18}}, 1536, 1536},
	/* Turbo off: full speed is the base ratio, the turbo ratio is kept. */
	{"turbo_disabled", intel_9e(),
	 {{MSR_PLATFORM_INFO, 0x1000}, {MSR_TURBO_RATIO_LIMIT, 0x20000018}, {MSR_IA32_MISC_ENABLE, 1ULL << 38}}, 2048, 1024},
	/* A hypervisor that answers 0: no invariance. */
	{"zero_ratios", intel_9e(), {{MSR_PLATFORM_INFO, 0}, {MSR_TURBO_RATIO_LIMIT, 0}}, 0, 0},
	{"core_registers_fault", intel_9e(), {}, 0, 0},
	/* A turbo far below base rounds to 0. */
	{"zero_ratio", intel_9e(), {{MSR_PLATFORM_INFO, 0xff00}, {MSR_TURBO_RATIO_LIMIT, 0}}, 0, 0},
	{"atom", intel_9e(), {{MSR_ATOM_CORE_RATIOS, 0x100000}, {MSR_ATOM_CORE_TURBO_RATIOS, 0x14}}, 1280, 1280},
	/* Skylake server: the first group of at least four cores. */
	{"skx_groups_of_four", intel_model(0x55),
	 {{MSR_PLATFORM_INFO, 0x1400}, {MSR_TURBO_RATIO_LIMIT, 0x2830}, {MSR_TURBO_RATIO_LIMIT1, 0x0402}}, 2048, 2048},
	/* No group large enough: the core method reads byte 3 instead. */
	{"skx_no_group_falls_to_core", intel_model(0x55),
	 {{MSR_PLATFORM_INFO, 0x1400}, {MSR_TURBO_RATIO_LIMIT, 0x14002830}, {MSR_TURBO_RATIO_LIMIT1, 0x0302}}, 1024, 1024},
	{"goldmont_group_of_one", intel_model(0x5c),
	 {{MSR_PLATFORM_INFO, 0x1000}, {MSR_TURBO_RATIO_LIMIT, 0x1820}, {MSR_TURBO_RATIO_LIMIT1, 0x0201}}, 2048, 2048},
	/* Xeon Phi: base turbo 0x20, the first delta (2, at bit 29) counts. */
	{"knl_first_delta", intel_model(0x57), {{MSR_PLATFORM_INFO, 0x1000}, {MSR_TURBO_RATIO_LIMIT, (2ULL << 29) | 0x2000}},
	 1920, 1920},
	/* Only the last field has a delta: no turbo ratio. */
	{"knl_last_delta_only", intel_model(0x57), {{MSR_PLATFORM_INFO, 0x1000}, {MSR_TURBO_RATIO_LIMIT, (1ULL << 61) | 0x2000}},
	 0, 0},
	/* Other vendors wait for the collaborative-performance ratio. */
	{"amd_waits", amd_zen2(), {{MSR_PLATFORM_INFO, 0x1000}, {MSR_TURBO_RATIO_LIMIT, 0x20}}, 0, 0},
};

class FreqRatio : public testing::TestWithParam<RatioCase> {};

TEST_P(FreqRatio, FromModelRegisters)
{
	const RatioCase &c = GetParam();
	BootResult r = boot_select(c.cpu, "", [&c] {
		for (unsigned int m : {MSR_PLATFORM_INFO, MSR_TURBO_RATIO_LIMIT, MSR_TURBO_RATIO_LIMIT1,
				       MSR_ATOM_CORE_RATIOS, MSR_ATOM_CORE_TURBO_RATIOS, MSR_IA32_MISC_ENABLE})
			host_msr_remove(m);
		for (const auto &m : c.msrs)
			host_msr_set(m.first, m.second);
		host_msr_set(MSR_IA32_APERF, 5);
		host_msr_set(MSR_IA32_MPERF, 7);
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_APERFMPERF);
		LogCapture log;
		bp_init_aperfmperf();
		return std::to_string(static_key_enabled(&arch_scale_freq_key)) + " " +
		       std::to_string(arch_turbo_freq_ratio) + " " + std::to_string(arch_max_freq_ratio) + "|" +
		       log.text();
	});
	bool on = c.turbo != 0;
	std::string want = std::to_string(on) + " " + std::to_string(on ? c.turbo : 1024) + " " +
			   std::to_string(on ? c.max : 1024) + "|";
	ASSERT_EQ(r.probe.substr(0, want.size()), want);
	std::string line = "Estimated ratio of average max frequency by base frequency (times 1024): " +
			   std::to_string(c.max) + "\n";
	EXPECT_EQ(r.probe.find(line) != std::string::npos, on) << r.probe;
}

INSTANTIATE_TEST_SUITE_P(Cases, FreqRatio, testing::ValuesIn(ratio_cases),
			 [](const testing::TestParamInfo<RatioCase> &i) { return std::string(i.param.name); });

/* Advances the counters by da and dm and runs one tick. */
void tick(u64 da, u64 dm)
{
	u64 a = 0, m = 0;

	host_msr_get(MSR_IA32_APERF, &a);
	host_msr_get(MSR_IA32_MPERF, &m);
	host_msr_set(MSR_IA32_APERF, a + da);
	host_msr_set(MSR_IA32_MPERF, m + dm);
	arch_scale_freq_tick();
}

/* The collaborative-performance code's call, under the hot-plug lock the
 * enabling expects. */
void set_perf_ratio(u64 ratio)
{
	cpus_read_lock();
	freq_invariance_set_perf_ratio(ratio, false);
	cpus_read_unlock();
}

void start_counters()
{
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_APERFMPERF);
	/* Near the top, so that the first increments wrap around. */
	host_msr_set(MSR_IA32_APERF, ~0ULL - 100);
	host_msr_set(MSR_IA32_MPERF, ~0ULL - 200);
	init_counter_refs();
}

/* Each tick scales by APERF/MPERF over the maximum ratio, clamped at 1024;
 * a sample that cannot be scaled switches invariance off for every
 * processor. */
TEST(FreqInvarianceTick, ScaleClampAndDisable)
{
	start_counters();
	/* Before invariance is on, only the samples are kept. */
	tick(1000, 1000);
	EXPECT_EQ(this_cpu_read(arch_freq_scale), 1024UL);
	set_perf_ratio(2048);
	EXPECT_TRUE(static_key_enabled(&arch_scale_freq_key));
	tick(1000, 1000);
	EXPECT_EQ(this_cpu_read(arch_freq_scale), 512UL);
	tick(1500, 1000);
	EXPECT_EQ(this_cpu_read(arch_freq_scale), 768UL);
	/* Above the maximum ratio. */
	tick(5000, 1000);
	EXPECT_EQ(this_cpu_read(arch_freq_scale), 1024UL);
	tick(100, 1000);
	EXPECT_EQ(this_cpu_read(arch_freq_scale), 51UL);

	std::string printed;
	{
		LogCapture log;
		tick(1ULL << 44, 1000);
		printed = log.text();
	}
	EXPECT_NE(printed.find("Scheduler frequency invariance went wobbly, disabling!\n"), std::string::npos);
	flush_work(&disable_freq_invariance_work);
	EXPECT_FALSE(static_key_enabled(&arch_scale_freq_key));
	EXPECT_EQ(this_cpu_read(arch_freq_scale), 1024UL);
	/* Off for good: ticks keep sampling and scale nothing. */
	tick(100, 1000);
	EXPECT_EQ(this_cpu_read(arch_freq_scale), 1024UL);
}

TEST(FreqInvarianceTick, ZeroMperfDisables)
{
	start_counters();
	set_perf_ratio(1024);
	tick(1000, 0);
	flush_work(&disable_freq_invariance_work);
	EXPECT_FALSE(static_key_enabled(&arch_scale_freq_key));
}

/* The estimate is cpu_khz times APERF/MPERF of the last tick; a stale or
 * missing sample, or no counters, gives cpu_khz. */
TEST(FreqInvarianceTick, FrequencyEstimate)
{
	unsigned int saved_khz = cpu_khz;

	cpu_khz = 2000000;
	clear_cpu_cap(&boot_cpu_data, X86_FEATURE_APERFMPERF);
	EXPECT_EQ(arch_freq_get_on_cpu(0), 2000000u);
	start_counters();
	EXPECT_EQ(arch_freq_get_on_cpu(0), 2000000u); /* no tick yet */
	tick(3000, 2000);
	EXPECT_EQ(arch_freq_get_on_cpu(0), 3000000u);
	jiffies += 5;
	EXPECT_EQ(arch_freq_get_on_cpu(0), 3000000u);
	jiffies += 1;
	EXPECT_EQ(arch_freq_get_on_cpu(0), 2000000u);
	cpu_khz = saved_khz;
}

/* Hybrid capacities: 1024 until set, then cap/max_cap and the
 * processor's own frequency ratio, which the tick then uses. */
TEST(FreqInvarianceTick, HybridCapacity)
{
	std::string printed;

	EXPECT_EQ(arch_scale_cpu_capacity(0), 1024UL);
	{
		LogCapture log;
		arch_set_cpu_capacity(0, 512, 1024, 1000, 1000);
		EXPECT_EQ(arch_scale_cpu_capacity(0), 1024UL);
		start_counters();
		set_perf_ratio(2048);
		EXPECT_TRUE(arch_enable_hybrid_capacity_scale());
		EXPECT_EQ(arch_scale_cpu_capacity(0), 1024UL);
		EXPECT_TRUE(arch_enable_hybrid_capacity_scale());
		printed = log.text();
	}
	EXPECT_NE(printed.find("Hybrid CPU capacity scaling not enabled"), std::string::npos);
	EXPECT_NE(printed.find("Hybrid CPU capacity scaling enabled\n"), std::string::npos);
	EXPECT_NE(printed.find("Hybrid CPU capacity scaling already enabled"), std::string::npos);
	/* Until set, the frequency ratio is the maximum ratio. */
	tick(1000, 1000);
	EXPECT_EQ(this_cpu_read(arch_freq_scale), 512UL);
	arch_set_cpu_capacity(0, 600, 1200, 3000, 2000);
	EXPECT_EQ(arch_scale_cpu_capacity(0), 512UL);
	/* Own ratio 1536: 1200/1000 of the reference clock is 819. */
	tick(1200, 1000);
	EXPECT_EQ(this_cpu_read(arch_freq_scale), 819UL);
}

} // namespace
} // namespace aperfmperf_test
