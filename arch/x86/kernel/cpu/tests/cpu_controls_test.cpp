// The per-processor controls switched on at identification: the TSX policy
// from the capabilities and the "tsx" option, the RDRAND sanity check, the
// UMWAIT limits and the energy-performance bias, each against the
// simulated processor's registers.
#include "bugs_host.h"

#include <string>
#include <vector>

#include <arch/archrandom.h>
#include <arch/cpufeature.h>
#include <arch/intel_epb.h>
#include <arch/tsx.h>
#include <arch/umwait.h>
#include <korvu/cpu.h>
#include <korvu/device.h>
#include <korvu/device/bus.h>
#include <korvu/errno.h>

/* The CPU subsystem lives in the image only: here it has no devices, so
 * the knobs are reached through their functions. */
extern "C" {
const struct bus_type cpu_subsys = {.name = "cpu"};
struct device *get_cpu_device(unsigned int cpu) { return nullptr; }
}

namespace cpu_controls_test {

namespace {

constexpr u64 TSX_BITS = TSX_CTRL_RTM_DISABLE | TSX_CTRL_CPUID_CLEAR;
constexpr u32 L7B_HLE = 1u << 4;
constexpr u32 L7D_SRBDS_CTRL = 1u << 9, L7D_RTM_ALWAYS_ABORT = 1u << 11, L7D_TSX_FORCE_ABORT = 1u << 13;

struct TsxCase {
	const char *name;
	u64 arch_cap;
	u32 leaf7_edx;
	u64 mcu_opt_ctrl;
	const char *cmdline;
	enum tsx_ctrl_states state;
	bool rtm; /* rtm and hle after the choice */
	u64 tsx_ctrl, force_abort, mcu_after; /* mcu_after: once a secondary started */
	const char *log; /* a line the choice prints, or "" */
	u64 ap_ctrl; /* a secondary's TSX_CTRL after it started at AP_START */
};

/* A secondary's TSX_CTRL as firmware left it: RTM disabled, CPUID kept. */
constexpr u64 AP_START = TSX_CTRL_RTM_DISABLE;

/* A Cascade Lake-like part with RTM and HLE; TSX_CTRL starts at 0. */
FakeCpu tsx_cpu(const TsxCase &c)
{
	FakeCpu cpu = intel_9e();
	cpu.model = 0x55;
	cpu.stepping = 7;
	cpu.leaf7_ebx = L7B_RTM | L7B_HLE;
	cpu.leaf7_edx |= c.leaf7_edx;
	cpu.arch_cap = (long long)c.arch_cap;
	cpu.mcu_opt_ctrl = c.mcu_opt_ctrl;
	return cpu;
}

constexpr u64 CTRL = ARCH_CAP_TSX_CTRL_MSR, CTRL_TAA_NO = ARCH_CAP_TSX_CTRL_MSR | ARCH_CAP_TAA_NO;

const TsxCase tsx_cases[] = {
	{"no_option_disables", CTRL, 0, 0, "", TSX_CTRL_DISABLE, false, TSX_BITS, 0, 0, "", TSX_BITS},
	{"off", CTRL, 0, 0, "tsx=off", TSX_CTRL_DISABLE, false, TSX_BITS, 0, 0, "", TSX_BITS},
	{"on", CTRL, 0, 0, "tsx=on", TSX_CTRL_ENABLE, true, 0, 0, 0, "", 0},
	{"auto_with_taa_disables", CTRL, 0, 0, "tsx=auto", TSX_CTRL_DISABLE, false, TSX_BITS, 0, 0, "", TSX_BITS},
	{"auto_without_taa_enables", CTRL_TAA_NO, 0, 0, "tsx=auto", TSX_CTRL_ENABLE, true, 0, 0, 0, "", 0},
	{"bad_value_disables", CTRL, 0, 0, "tsx=maybe", TSX_CTRL_DISABLE, false, TSX_BITS, 0, 0,
	 "tsx: invalid option, defaulting to off\n", TSX_BITS},
	/* Without the register the firmware's setting stands. */
	{"no_tsx_ctrl", 0, 0, 0, "tsx=off", TSX_CTRL_NOT_SUPPORTED, true, 0, 0, 0, "", AP_START},
	/* Always aborting: only the CPUID bits go, through the force-abort
	 * register when it exists. */
	{"always_abort_force_abort", 0, L7D_RTM_ALWAYS_ABORT | L7D_TSX_FORCE_ABORT, 0, "tsx=on",
	 TSX_CTRL_RTM_ALWAYS_ABORT, false, 0, MSR_TFA_TSX_CPUID_CLEAR, 0, "", AP_START},
	/* Developer-mode firmware: RTM allowed on a TAA part with SRBDS
	 * control. The boot processor has not yet marked TSX_CTRL present
	 * when it checks, so its choice stands; a secondary, checking after,
	 * takes the permission back. */
	{"developer_mode", CTRL, L7D_SRBDS_CTRL, RTM_ALLOW | RNGDS_MITG_DIS, "tsx=on", TSX_CTRL_ENABLE, true, 0, 0,
	 RNGDS_MITG_DIS, "", 0},
};

class Tsx : public testing::TestWithParam<TsxCase> {};

TEST_P(Tsx, StateBitsAndRegisters)
{
	const TsxCase &c = GetParam();
	BootResult r = boot_select(tsx_cpu(c), c.cmdline, [] {
		u64 ctrl = 0, tfa = 0, mcu = 0, ap = 0;
		std::string printed;
		char line[256];

		host_msr_set(MSR_IA32_TSX_CTRL, 0);
		host_msr_set(MSR_TSX_FORCE_ABORT, 0);
		{
			LogCapture log;
			tsx_init();
			printed = log.untimed();
		}
		host_msr_get(MSR_IA32_TSX_CTRL, &ctrl);
		host_msr_get(MSR_TSX_FORCE_ABORT, &tfa);
		/* A secondary follows the boot processor's choice. */
		host_msr_set(MSR_IA32_TSX_CTRL, AP_START);
		tsx_ap_init();
		host_msr_get(MSR_IA32_TSX_CTRL, &ap);
		host_msr_get(MSR_IA32_MCU_OPT_CTRL, &mcu);
		snprintf(line, sizeof(line), "%d %d %d %llx %llx %llx %llx|", tsx_ctrl_state,
			 boot_cpu_has(X86_FEATURE_RTM), boot_cpu_has(X86_FEATURE_HLE), (unsigned long long)ctrl,
			 (unsigned long long)tfa, (unsigned long long)mcu, (unsigned long long)ap);
		return std::string(line) + printed;
	});
	char want[256];

	snprintf(want, sizeof(want), "%d %d %d %llx %llx %llx %llx|", c.state, c.rtm, c.rtm,
		 (unsigned long long)c.tsx_ctrl, (unsigned long long)c.force_abort, (unsigned long long)c.mcu_after,
		 (unsigned long long)c.ap_ctrl);
	EXPECT_EQ(r.probe, std::string(want) + c.log);
}

INSTANTIATE_TEST_SUITE_P(Cases, Tsx, testing::ValuesIn(tsx_cases),
			 [](const testing::TestParamInfo<TsxCase> &i) { return std::string(i.param.name); });

} // namespace
} // namespace cpu_controls_test

namespace cpu_controls_test {
namespace {

/* RDRAND answers from a script: a value, or -1 for "not ready". */
const long *rdrand_script;
size_t rdrand_left;

bool scripted_rdrand(unsigned long *v)
{
	if (!rdrand_left)
		return false;
	rdrand_left--;
	long x = *rdrand_script++;
	if (x < 0)
		return false;
	*v = (unsigned long)x;
	return true;
}

struct RdrandCase {
	const char *name;
	std::vector<long> script;
	bool kept;
};

std::vector<long> repeat(std::vector<long> head, long x, int n)
{
	head.insert(head.end(), n, x);
	return head;
}

const RdrandCase rdrand_cases[] = {
	{"all_differ", {1, 2, 3, 4, 5, 6, 7, 8}, true},
	{"stuck", repeat({}, 42, 8), false},
	/* Five of the seven neighbouring pairs differ: just enough. */
	{"five_changes", {1, 2, 3, 4, 5, 6, 6, 6}, true},
	{"four_changes", {1, 2, 3, 4, 5, 5, 5, 5}, false},
	/* Nine misses before a value are retried; ten lose the sample. */
	{"nine_misses_retried", repeat({1, 2}, -1, 9), true},
	{"ten_misses", repeat({1, 2}, -1, 10), false},
};

class Rdrand : public testing::TestWithParam<RdrandCase> {};

TEST_P(Rdrand, SanityCheck)
{
	RdrandCase c = GetParam();
	/* After the script, the generator keeps giving new values. */
	for (long x = 100; x < 120; x++)
		c.script.push_back(x);
	struct cpuinfo_x86 cpu {};
	host_rdrand_fn *saved = host_rdrand;

	set_cpu_cap(&cpu, X86_FEATURE_RDRAND);
	set_cpu_cap(&cpu, X86_FEATURE_RDSEED);
	rdrand_script = c.script.data();
	rdrand_left = c.script.size();
	host_rdrand = scripted_rdrand;
	std::string printed;
	{
		LogCapture log;
		x86_init_rdrand(&cpu);
		printed = log.untimed();
	}
	host_rdrand = saved;
	EXPECT_EQ(cpu_has(&cpu, X86_FEATURE_RDRAND), c.kept);
	EXPECT_EQ(cpu_has(&cpu, X86_FEATURE_RDSEED), c.kept);
	EXPECT_EQ(printed, c.kept ? "" : "RDRAND is not reliable on this platform; disabling.\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, Rdrand, testing::ValuesIn(rdrand_cases),
			 [](const testing::TestParamInfo<RdrandCase> &i) { return std::string(i.param.name); });

/* Without the feature nothing is sampled. */
TEST(Rdrand, NotSampledWithoutTheFeature)
{
	struct cpuinfo_x86 cpu {};
	host_rdrand_fn *saved = host_rdrand;

	host_rdrand = nullptr;
	x86_init_rdrand(&cpu);
	host_rdrand = saved;
	EXPECT_FALSE(cpu_has(&cpu, X86_FEATURE_RDRAND));
}

std::string show(ssize_t (*fn)(struct device *, struct device_attribute *, char *), struct device *dev = nullptr)
{
	alignas(4096) static char page[4096];
	memset(page, 0, sizeof(page));
	ssize_t n = fn(dev, nullptr, page);

	return n < 0 ? "error " + std::to_string(n) : std::string(page, (size_t)n);
}

u64 msr(unsigned int m)
{
	u64 v = ~0ULL;

	host_msr_get(m, &v);
	return v;
}

/* The knobs change the cached value and every online processor's
 * register; the two low bits are not part of a time. */
TEST(Umwait, KnobsKeepTheOtherSetting)
{
	static const struct {
		bool c02; /* enable_c02 (1) or max_time (0) */
		const char *text;
		ssize_t ret;
		u32 cached;
	} steps[] = {
		{false, "1000", 4, 1000},    /* C0.2 stays allowed */
		{false, "1002", -EINVAL, 1000},
		{true, "0", 1, 1001},        /* C0.2 off, time kept */
		{false, "0x800", 5, 0x801},  /* any base; C0.2 stays off */
		{true, "y", 1, 0x800},
		{true, "maybe", -EINVAL, 0x800},
		{false, "-4", -EINVAL, 0x800},
	};

	host_msr_set(MSR_IA32_UMWAIT_CONTROL, 0);
	umwait_control_cached = 100000;
	EXPECT_EQ(show(enable_c02_show), "1\n");
	EXPECT_EQ(show(max_time_show), "100000\n");
	for (const auto &s : steps) {
		ssize_t r = s.c02 ? enable_c02_store(nullptr, nullptr, s.text, strlen(s.text))
				  : max_time_store(nullptr, nullptr, s.text, strlen(s.text));
		EXPECT_EQ(r, s.ret) << s.text;
		EXPECT_EQ(umwait_control_cached, s.cached) << s.text;
		EXPECT_EQ(msr(MSR_IA32_UMWAIT_CONTROL), s.cached) << s.text;
	}
	EXPECT_EQ(show(enable_c02_show), "1\n");
	EXPECT_EQ(show(max_time_show), "2048\n");
	/* Writing the setting already there writes no register. */
	host_msr_set(MSR_IA32_UMWAIT_CONTROL, 7);
	EXPECT_EQ(max_time_store(nullptr, nullptr, "2048", 4), 4);
	EXPECT_EQ(msr(MSR_IA32_UMWAIT_CONTROL), 7u);
}

TEST(Umwait, AbsentWithoutWaitpkg)
{
	clear_cpu_cap(&boot_cpu_data, X86_FEATURE_WAITPKG);
	EXPECT_EQ(umwait_init(), -ENODEV);
}

/* The attribute takes a name or a number of at most 15 and replaces only
 * the bias bits; reading shows the whole register. */
TEST(EnergyPerfBias, AttributeNamesAndNumbers)
{
	static const struct {
		const char *text;
		ssize_t ret;
		u64 msr;
	} steps[] = {
		{"balance-power", 13, 0xa8}, {"performance\n", 12, 0xa0}, {"normal", 6, 0xa6},
		{"power", 5, 0xaf}, {"balance-performance", 19, 0xa4}, {"15", 2, 0xaf},
		{"0x3", 3, 0xa3}, {"16", -EINVAL, 0xa3}, {"fast", -EINVAL, 0xa3},
	};
	struct device dev {};

	dev.id = 0;
	host_msr_set(MSR_IA32_ENERGY_PERF_BIAS, 0xa5);
	EXPECT_EQ(show(energy_perf_bias_show, &dev), "165\n");
	for (const auto &s : steps) {
		EXPECT_EQ(energy_perf_bias_store(&dev, nullptr, s.text, strlen(s.text)), s.ret) << s.text;
		EXPECT_EQ(msr(MSR_IA32_ENERGY_PERF_BIAS), s.msr) << s.text;
	}
}

/* A processor found at 0 with nothing saved gets "normal", with one
 * warning for the whole system; a saved value comes back as it was. */
TEST(EnergyPerfBiasFresh, RestoreSetsNormalOnceAndSavedValuesReturn)
{
	std::string printed;

	host_msr_set(MSR_IA32_ENERGY_PERF_BIAS, 0x30);
	{
		LogCapture log;
		intel_epb_restore();
		EXPECT_EQ(msr(MSR_IA32_ENERGY_PERF_BIAS), 0x36u);
		host_msr_set(MSR_IA32_ENERGY_PERF_BIAS, 0);
		intel_epb_restore();
		EXPECT_EQ(msr(MSR_IA32_ENERGY_PERF_BIAS), 6u);
		printed = log.untimed();
	}
	EXPECT_EQ(printed, "ENERGY_PERF_BIAS: Set to 'normal', was 'performance'\n");
	/* A value that is not 0 is left alone. */
	host_msr_set(MSR_IA32_ENERGY_PERF_BIAS, 9);
	intel_epb_restore();
	EXPECT_EQ(msr(MSR_IA32_ENERGY_PERF_BIAS), 9u);
	/* Saved 0 is a real choice: it comes back as 0. */
	host_msr_set(MSR_IA32_ENERGY_PERF_BIAS, 0);
	EXPECT_EQ(intel_epb_save(), 0);
	host_msr_set(MSR_IA32_ENERGY_PERF_BIAS, 0x4b);
	intel_epb_restore();
	EXPECT_EQ(msr(MSR_IA32_ENERGY_PERF_BIAS), 0x40u);
}

TEST(EnergyPerfBias, AbsentWithoutTheFeature)
{
	clear_cpu_cap(&boot_cpu_data, X86_FEATURE_EPB);
	EXPECT_EQ(intel_epb_init(), -ENODEV);
}

} // namespace
} // namespace cpu_controls_test
