// Host tests of the TSC: the cycles-to-nanoseconds scale and its error,
// the scheduler clock before and after the TSC takes over, and frequency
// determination from CPUID, from MSRs and against a simulated PIT and PM
// timer whose clocks follow the simulated TSC.
#include <host/log_capture.h>
#include <host/platform.h>

#include <arch/acpi.h>
#include <arch/cpufeature.h>
#include <arch/msr-index.h>
#include <arch/msr.h>
#include <arch/processor.h>
#include <arch/tsc.h>
#include <arch/x86_init.h>
#include <korvu/jiffies.h>
#include <korvu/sched/clock.h>
#include <korvu/string.h>

namespace tsc_test {

/* A machine whose clocks all follow the simulated TSC: every port access
 * takes 1,000 cycles (one TSC read), and the PIT and the PM timer count at
 * their rates in the time the TSC has measured. */
struct Machine : host_port_handler {
	double khz = 2000000;	 /* the TSC's true rate */
	double pit_hz = 1193182; /* the PIT's input, to skew it */
	bool pit_stuck = false;
	bool pm_present = true;
	/* Windows whose start the processor pauses through (it is not run
	 * for pause_cycles right after the count starts). */
	int paused_starts = 0;
	u64 pause_cycles = 0;
	u16 pm_port = 0x608;

	u8 port61 = 0;
	u32 latch = 0;
	int latch_bytes = 0;
	bool armed = false;
	bool read_low = true;
	u64 pit_start = 0;

	double secs(u64 cycles) const { return (double)cycles / (khz * 1000.0); }
	u64 pit_ticks(u64 now) const { return (u64)(secs(now - pit_start) * pit_hz); }

	u32 in(u16 port, int size) override
	{
		u64 now = host_rdtsc();

		if (port == 0x61) {
			u8 v = port61 & 0x0f;
			if (armed && !pit_stuck && pit_ticks(now) >= latch)
				v |= 0x20;
			return v;
		}
		if (port == 0x42) {
			u64 ticks = pit_stuck ? 0 : pit_ticks(now);
			u16 count = (u16)(latch - std::min<u64>(ticks, latch));
			u8 b = read_low ? (u8)count : (u8)(count >> 8);
			read_low = !read_low;
			return b;
		}
		if (port == pm_port && pm_present)
			return (u32)(u64)(secs(now) * 3579545.0) & 0xffffff;
		return 0xffffffff;
	}
	void out(u16 port, u32 v, int size) override
	{
		u64 now = host_rdtsc();

		if (port == 0x61)
			port61 = (u8)v;
		if (port == 0x43) {
			latch = 0;
			latch_bytes = 0;
			armed = false;
			read_low = true;
		}
		if (port == 0x42 && latch_bytes < 2) {
			latch |= (v & 0xff) << (8 * latch_bytes);
			if (++latch_bytes == 2) {
				armed = true;
				pit_start = now;
				if (paused_starts > 0) {
					paused_starts--;
					host_tsc_set(now + pause_cycles);
				}
			}
		}
	}
};

/* The processor identity, the forced features and the frequencies are
 * restored after each case. */
struct TscFixture : ::testing::Test {
	cpuinfo_x86 saved_cpu;
	u32 saved_set[NCAPWORDS], saved_cleared[NCAPWORDS];
	u32 saved_pm;
	Machine machine;

	void SetUp() override
	{
		saved_cpu = boot_cpu_data;
		memcpy(saved_set, cpu_caps_set, sizeof(saved_set));
		memcpy(saved_cleared, cpu_caps_cleared, sizeof(saved_cleared));
		saved_pm = pmtmr_ioport;
		tsc_khz = cpu_khz = 0;
		host_cpuid_clear();
		host_msr_clear();
		host_tsc_set(1ULL << 40);
		pmtmr_ioport = machine.pm_port;
		host_set_port_handler(&machine);
	}
	void TearDown() override
	{
		host_set_port_handler(nullptr);
		boot_cpu_data = saved_cpu;
		memcpy(cpu_caps_set, saved_set, sizeof(saved_set));
		memcpy(cpu_caps_cleared, saved_cleared, sizeof(saved_cleared));
		pmtmr_ioport = saved_pm;
		host_cpuid_clear();
		host_msr_clear();
		tsc_khz = cpu_khz = 0;
	}
	static void be(u8 vendor, u8 family, u8 model, int cpuid_level)
	{
		boot_cpu_data.x86_vendor = vendor;
		boot_cpu_data.x86 = family;
		boot_cpu_data.x86_model = model;
		boot_cpu_data.cpuid_level = cpuid_level;
		clear_cpu_cap(&boot_cpu_data, X86_FEATURE_TSC_KNOWN_FREQ);
		clear_cpu_cap(&boot_cpu_data, X86_FEATURE_TSC_RELIABLE);
		clear_cpu_cap(&boot_cpu_data, X86_FEATURE_HYPERVISOR);
	}
};

bool near(double got, double want, double ppm) { return std::abs(got - want) <= want * ppm / 1e6; }

} // namespace tsc_test

using namespace tsc_test;

/* Each case runs in its own process (test discovery), so the scheduler
 * clock starts on the tick here. */
TEST_F(TscFixture, SchedClockRunsOnTheTickUntilTheTscIsKnown)
{
	u64 saved = jiffies_64;

	jiffies_64 = (u64)(unsigned int)(-300 * HZ);
	EXPECT_EQ(sched_clock(), 0u);
	jiffies_64 += 3;
	EXPECT_EQ(sched_clock(), 12000000u);

	/* An Intel processor that states 2.112 GHz through leaves 0x15 and
	 * 0x16. */
	be(X86_VENDOR_INTEL, 6, 0x55, 0x16);
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_TSC);
	host_cpuid_set(0x15, 0, 2, 176, 24000000, 0);
	host_cpuid_set(0x16, 0, 2112, 0, 0, 0);
	LogCapture log;
	tsc_early_init();
	EXPECT_EQ(tsc_khz, 2112000u);
	EXPECT_NE(log.text().find("tsc: Detected 2112.000 MHz processor"), std::string::npos) << log.text();

	/* Now the TSC: 1,000 cycles per simulated read, monotonic. */
	host_tsc_set(5000000000ULL);
	u64 a = sched_clock();
	u64 b = sched_clock();
	EXPECT_GT(b, a);
	EXPECT_TRUE(near((double)(b - a), 1000 / 2.112, 2000)) << b - a;
	jiffies_64 = saved;
}

TEST_F(TscFixture, ScaleErrorStaysWithinBounds)
{
	const unsigned long khzs[] = {1000, 32768, 999999, 1000000, 1000001, 1800000, 2893301, 3999999, 5200000, 10000000};
	const u64 cycles[] = {1, 999, 1ULL << 20, 1ULL << 32, 3600ULL * 1000 * 10000000, 1ULL << 60};

	for (unsigned long khz : khzs) {
		__set_cyc2ns_scale(khz, 0, 0);
		struct cyc2ns_data d;
		cyc2ns_read_begin(&d);
		cyc2ns_read_end();
		EXPECT_LE(d.cyc2ns_shift, 31u) << khz;

		u64 base = native_sched_clock_from_tsc(0);
		for (u64 c : cycles) {
			if (c / khz > (1ULL << 40))
				continue; /* beyond the 64-bit nanosecond range */
			unsigned __int128 exact = (unsigned __int128)c * 1000000 / khz;
			u64 got = native_sched_clock_from_tsc(c) - base;
			u64 err = got > exact ? got - (u64)exact : (u64)exact - got;
			/* Rounding of the multiplier (at least 2^30) plus one. */
			EXPECT_LE(err, (u64)(exact >> 29) + 2) << khz << " kHz, " << c << " cycles";
		}
	}
}

TEST_F(TscFixture, ScaleWithShift32StoresShift31AndHalfTheMultiplier)
{
	struct cyc2ns_data d;

	/* 2 GHz: 0.5 ns per cycle is 2^31 / 2^32 at shift 32. */
	__set_cyc2ns_scale(2000000, 0, 0);
	__cyc2ns_read(&d);
	EXPECT_EQ(d.cyc2ns_shift, 31u);
	EXPECT_EQ(d.cyc2ns_mul, 1u << 30);
}

TEST_F(TscFixture, ScaleChangeKeepsTheClockContinuous)
{
	const u64 t0 = 123456789012ULL;

	__set_cyc2ns_scale(2500000, 0, 0);
	u64 before = native_sched_clock_from_tsc(t0);
	__set_cyc2ns_scale(2512345, 0, t0);
	u64 after = native_sched_clock_from_tsc(t0);
	EXPECT_LE(after > before ? after - before : before - after, 1u);
	/* And from there on at the new rate. */
	u64 later = native_sched_clock_from_tsc(t0 + 2512345000ULL);
	EXPECT_TRUE(near((double)(later - after), 1e9, 1)) << later - after;
}

TEST_F(TscFixture, FrequencyFromCpuid)
{
	struct Case {
		const char *what;
		u8 vendor, model;
		int level;
		unsigned den, num, crystal_hz, base_mhz;
		unsigned long want;
		bool known;
	};
	const Case cases[] = {
		{"crystal stated", X86_VENDOR_INTEL, 0x55, 0x16, 2, 176, 24000000, 0, 2112000, true},
		{"Denverton without crystal", X86_VENDOR_INTEL, 0x5f, 0x15, 1, 88, 0, 0, 2200000, true},
		{"crystal from the base frequency", X86_VENDOR_INTEL, 0x55, 0x16, 2, 176, 0, 2100, 2099944, false},
		{"no crystal and no leaf 0x16", X86_VENDOR_INTEL, 0x55, 0x15, 2, 176, 0, 0, 0, false},
		{"zero numerator", X86_VENDOR_INTEL, 0x55, 0x16, 2, 0, 24000000, 0, 0, false},
		{"leaf 0x15 beyond the maximum", X86_VENDOR_INTEL, 0x55, 0x14, 2, 176, 24000000, 0, 0, false},
		{"not Intel", X86_VENDOR_AMD, 0x55, 0x16, 2, 176, 24000000, 0, 0, false},
	};

	for (const Case &c : cases) {
		be(c.vendor, 6, c.model, c.level);
		host_cpuid_clear();
		host_cpuid_set(0x15, 0, c.den, c.num, c.crystal_hz, 0);
		host_cpuid_set(0x16, 0, c.base_mhz, 0, 0, 0);
		EXPECT_EQ(native_calibrate_tsc(), c.want) << c.what;
		EXPECT_EQ(boot_cpu_has(X86_FEATURE_TSC_KNOWN_FREQ), c.known) << c.what;
	}
}

TEST_F(TscFixture, FrequencyFromAtomMsrs)
{
	struct Case {
		u8 model;
		u64 platform_info, perf_status, fsb;
		unsigned long want;
	};
	const Case cases[] = {
		/* Bay Trail: 5/6 of 100 MHz, ratio 16, both rounded. */
		{0x37, 16 << 8, 0, 0, 1333333},
		{0x37, 16 << 8, 0, 1, 1600000},
		{0x4c, 20 << 8, 0, 8, 1750000},
		/* Penwell: the ratio from the performance status. */
		{0x27, 0, 12ULL << 40, 5, 1198080},
		{0x75, 19 << 8, 0, 9, 1482000},
		/* Not in the table. */
		{0x55, 16 << 8, 0, 1, 0},
	};

	for (const Case &c : cases) {
		be(X86_VENDOR_INTEL, 6, c.model, 0x0b);
		host_msr_set(MSR_PLATFORM_INFO, c.platform_info);
		host_msr_set(MSR_IA32_PERF_STATUS, c.perf_status);
		host_msr_set(MSR_FSB_FREQ, c.fsb);
		EXPECT_EQ(cpu_khz_from_msr(), c.want) << std::hex << (int)c.model;
		EXPECT_EQ(boot_cpu_has(X86_FEATURE_TSC_RELIABLE), c.want != 0);
	}

	/* An index the model does not define. */
	LogCapture log;
	be(X86_VENDOR_INTEL, 6, 0x27, 0x0b);
	host_msr_set(MSR_FSB_FREQ, 2);
	EXPECT_EQ(cpu_khz_from_msr(), 0u);
	EXPECT_NE(log.text().find("Error MSR_FSB_FREQ index 2 is unknown"), std::string::npos);
}

TEST_F(TscFixture, FullCalibrationAgainstThePitAndThePmTimer)
{
	struct Case {
		const char *what;
		bool pit_stuck;
		double pit_skew;
		bool pm;
		bool hypervisor;
		double want_khz; /* 0: no value */
		std::vector<const char *> messages;
	};
	const Case cases[] = {
		{"both agree", false, 1.0, true, false, 2000000, {"tsc: PIT calibration matches PMTIMER. 1 loops"}},
		{"PIT never ends", true, 1.0, true, false, 2000000,
		 {"tsc: Unable to calibrate against PIT", "tsc: using PMTIMER reference calibration"}},
		{"PIT 12 % fast", false, 1.12, true, false, 2000000 / 1.12,
		 {"tsc: PIT calibration deviates from PMTIMER: ", "tsc: Using PIT calibration value"}},
		/* An emulated PIT whose windows end after a quarter of their
		 * length (a loaded host's ended after a fifteenth or less): the
		 * reference is kept. */
		{"emulated PIT 4 times fast", false, 4.0, true, true, 2000000,
		 {"tsc: PIT calibration deviates from PMTIMER: ", "tsc: using PMTIMER reference calibration"}},
		{"no PM timer", false, 1.0, false, false, 2000000, {"tsc: Using PIT calibration value"}},
		{"no PM timer, emulated PIT", false, 1.0, false, true, 2000000, {"tsc: Using PIT calibration value"}},
		{"nothing", true, 1.0, false, false, 0,
		 {"tsc: Unable to calibrate against PIT", "tsc: No reference (HPET/PMTIMER) available"}},
	};

	for (const Case &c : cases) {
		LogCapture log;

		if (c.hypervisor)
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_HYPERVISOR);
		else
			clear_cpu_cap(&boot_cpu_data, X86_FEATURE_HYPERVISOR);
		machine.pit_stuck = c.pit_stuck;
		machine.pit_hz = 1193182 * c.pit_skew;
		pmtmr_ioport = c.pm ? machine.pm_port : 0;
		unsigned long khz = pit_hpet_ptimer_calibrate_cpu();
		if (c.want_khz)
			EXPECT_TRUE(near((double)khz, c.want_khz, 500)) << c.what << ": " << khz;
		else
			EXPECT_EQ(khz, 0u) << c.what;
		for (const char *m : c.messages)
			EXPECT_NE(log.text().find(m), std::string::npos) << c.what << "\n" << log.text();
		if (c.hypervisor && c.pm) {
			EXPECT_EQ(log.text().find("Using PIT calibration value"), std::string::npos) << c.what;
		}
	}
}

/* A processor paused just after the PIT starts sees only the end of its
 * window: that window gives no value, the next one does. */
TEST_F(TscFixture, FullCalibrationDropsAWindowPausedAtItsStart)
{
	const struct {
		int paused;
		const char *message;
	} cases[] = {
		{1, "tsc: PIT calibration matches PMTIMER. 2 loops"},
		{3, "tsc: using PMTIMER reference calibration"},
	};
	for (const auto &c : cases) {
		LogCapture log;
		machine.paused_starts = c.paused;
		/* Half the first window: enough reads remain after it. */
		machine.pause_cycles = (u64)(machine.khz * 5);
		unsigned long khz = pit_hpet_ptimer_calibrate_cpu();
		EXPECT_TRUE(near((double)khz, machine.khz, 500)) << c.paused << ": " << khz;
		EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
		EXPECT_EQ(log.text().find("Using PIT calibration value"), std::string::npos) << log.text();
	}
}

TEST_F(TscFixture, QuickPitCalibrationAtStartUp)
{
	LogCapture log;

	/* No frequency from the processor: the early path times the PIT. */
	be(X86_VENDOR_AMD, 0x17, 1, 0x10);
	machine.khz = 3000000;
	unsigned long khz = native_calibrate_cpu_early();
	EXPECT_TRUE(near((double)khz, 3000000, 500)) << khz;
	EXPECT_NE(log.text().find("tsc: Fast TSC calibration using PIT"), std::string::npos) << log.text();

	/* A PIT that does not count gives nothing, and says so. */
	log.clear();
	machine.pit_stuck = true;
	EXPECT_EQ(native_calibrate_cpu_early(), 0u);
	EXPECT_NE(log.text().find("tsc: Fast TSC calibration failed"), std::string::npos) << log.text();

	/* A hypervisor's PIT is not timed early: the full calibration
	 * checks it against the PM timer. */
	log.clear();
	machine.pit_stuck = false;
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_HYPERVISOR);
	EXPECT_EQ(native_calibrate_cpu_early(), 0u);
	EXPECT_EQ(log.text().find("Fast TSC calibration"), std::string::npos) << log.text();
	khz = native_calibrate_cpu();
	EXPECT_TRUE(near((double)khz, 3000000, 500)) << khz;
	EXPECT_NE(log.text().find("tsc: PIT calibration matches PMTIMER"), std::string::npos) << log.text();
}

TEST_F(TscFixture, DetectedFrequenciesAgreeWithinTenPercent)
{
	struct Case {
		unsigned long cpu, tsc;
		unsigned int want_cpu, want_tsc;
		bool ok;
	};
	const Case cases[] = {
		{2000000, 2100000, 2000000, 2100000, true},
		{1800000, 2100000, 2100000, 2100000, true}, /* 14 % off: the TSC's value wins */
		{2000000, 0, 2000000, 2000000, true},
		{0, 0, 0, 0, false},
	};
	auto saved_cpu_hook = x86_platform.calibrate_cpu;
	auto saved_tsc_hook = x86_platform.calibrate_tsc;
	static unsigned long cpu_value, tsc_value;

	x86_platform.calibrate_cpu = [] { return cpu_value; };
	x86_platform.calibrate_tsc = [] { return tsc_value; };
	for (const Case &c : cases) {
		cpu_value = c.cpu;
		tsc_value = c.tsc;
		tsc_khz = cpu_khz = 0;
		EXPECT_EQ(determine_cpu_tsc_frequencies(true), c.ok) << c.cpu << " " << c.tsc;
		EXPECT_EQ(cpu_khz, c.want_cpu);
		EXPECT_EQ(tsc_khz, c.want_tsc);
	}
	x86_platform.calibrate_cpu = saved_cpu_hook;
	x86_platform.calibrate_tsc = saved_tsc_hook;
}
