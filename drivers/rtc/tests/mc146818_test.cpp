// Host tests of the CMOS clock access: a register file behind ports 0x70
// and 0x71 that can hold its update-in-progress bit or tick over between
// reads, and the wall-clock hooks on top of it.
#include <host/log_capture.h>
#include <host/platform.h>

#include <arch/processor.h>
#include <arch/x86_init.h>
#include <korvu/acpi/interpreter.h>
#include <korvu/errno.h>
#include <korvu/mc146818rtc.h>
#include <korvu/rtc.h>
#include <korvu/string.h>
#include <korvu/time64.h>

namespace mc146818_test {

constexpr u8 CENTURY = 0x32;

struct Cmos : host_port_handler {
	u8 regs[128] = {};
	u8 index = 0;
	/* Register A reads with UIP set this many more times (-1: forever). */
	long uip_reads = 0;
	/* Seconds reads before the clock ticks over once (-1: never). */
	long tick_after = -1;
	unsigned reg_a_reads = 0;
	/* Writes in order: (register, value). */
	std::vector<std::pair<u8, u8>> writes;
	/* Register B as it was when each time register was written. */
	std::vector<u8> control_at_write;

	u32 in(u16 port, int size) override
	{
		EXPECT_EQ(port, 0x71);
		if (index == RTC_FREQ_SELECT) {
			reg_a_reads++;
			if (uip_reads) {
				if (uip_reads > 0)
					uip_reads--;
				return regs[index] | RTC_UIP;
			}
		}
		if (index == RTC_SECONDS && tick_after >= 0 && tick_after-- == 0)
			regs[RTC_SECONDS]++;
		return regs[index];
	}
	void out(u16 port, u32 value, int size) override
	{
		if (port == 0x70) {
			index = (u8)value;
			return;
		}
		EXPECT_EQ(port, 0x71);
		writes.push_back({index, (u8)value});
		if (index <= RTC_YEAR || index == CENTURY)
			control_at_write.push_back(regs[RTC_CONTROL]);
		regs[index] = (u8)value;
	}
	void set_time(u8 sec, u8 min, u8 hour, u8 mday, u8 mon, u8 year)
	{
		regs[RTC_SECONDS] = sec;
		regs[RTC_MINUTES] = min;
		regs[RTC_HOURS] = hour;
		regs[RTC_DAY_OF_MONTH] = mday;
		regs[RTC_MONTH] = mon;
		regs[RTC_YEAR] = year;
	}
};

/* The CMOS on the ports, a FADT century register or none, a vendor. */
struct CmosFixture : ::testing::Test {
	Cmos cmos;
	acpi_table_fadt saved_fadt;
	u8 saved_vendor;

	void SetUp() override
	{
		saved_fadt = acpi_gbl_FADT;
		saved_vendor = boot_cpu_data.x86_vendor;
		use_century(false);
		boot_cpu_data.x86_vendor = X86_VENDOR_INTEL;
		cmos.regs[RTC_FREQ_SELECT] = 0x26;
		cmos.regs[RTC_CONTROL] = RTC_24H;
		host_set_port_handler(&cmos);
	}
	void TearDown() override
	{
		host_set_port_handler(nullptr);
		acpi_gbl_FADT = saved_fadt;
		boot_cpu_data.x86_vendor = saved_vendor;
	}
	void use_century(bool on)
	{
		acpi_gbl_FADT.header.revision = on ? 3 : 2;
		acpi_gbl_FADT.century = CENTURY;
	}
};

} // namespace mc146818_test

using namespace mc146818_test;

TEST_F(CmosFixture, GetTimeDecodesBcdAndTheCentury)
{
	struct Case {
		bool century_reg;
		u8 century, year;
		int want_year;
	};
	const Case cases[] = {
		{false, 0, 0x05, 2005}, {false, 0, 0x75, 1975}, {false, 0, 0x69, 2069}, {false, 0, 0x70, 1970},
		{true, 0x20, 0x05, 2005}, {true, 0x20, 0x75, 2075}, {true, 0x19, 0x99, 1999}, {true, 0x21, 0x00, 2100},
	};

	for (const Case &c : cases) {
		rtc_time tm = {};

		use_century(c.century_reg);
		cmos.regs[CENTURY] = c.century;
		cmos.set_time(0x59, 0x38, 0x23, 0x31, 0x12, c.year);
		ASSERT_EQ(mc146818_get_time(&tm, 1000), 0);
		EXPECT_EQ(tm.tm_year + 1900, c.want_year) << (int)c.century << " " << (int)c.year;
		EXPECT_EQ(tm.tm_mon, 11);
		EXPECT_EQ(tm.tm_mday, 31);
		EXPECT_EQ(tm.tm_hour, 23);
		EXPECT_EQ(tm.tm_min, 38);
		EXPECT_EQ(tm.tm_sec, 59);
	}
}

TEST_F(CmosFixture, GetTimeWaitsOutTheUpdateCycle)
{
	rtc_time tm = {};

	/* UIP for a while, then an update lands between two seconds reads:
	 * the value read is the one after the update. */
	cmos.set_time(0x10, 0, 0, 1, 1, 0x24);
	cmos.uip_reads = 25;
	cmos.tick_after = 26;
	ASSERT_EQ(mc146818_get_time(&tm, 1000), 0);
	EXPECT_EQ(tm.tm_sec, 11);
	EXPECT_GE(cmos.reg_a_reads, 26u);
}

TEST_F(CmosFixture, ClockThatNeverLeavesTheUpdateTimesOut)
{
	rtc_time tm;

	memset(&tm, 0x5a, sizeof(tm));
	cmos.uip_reads = -1;
	EXPECT_EQ(mc146818_get_time(&tm, 1000), -ETIMEDOUT);
	/* One attempt per 0.1 ms of the time-out. */
	EXPECT_EQ(cmos.reg_a_reads, 10000u);
	rtc_time zero = {};
	EXPECT_EQ(memcmp(&tm, &zero, sizeof(tm)), 0);

	cmos.reg_a_reads = 0;
	EXPECT_FALSE(mc146818_avoid_UIP(nullptr, 0, nullptr));
	EXPECT_EQ(cmos.reg_a_reads, 0u);
}

TEST_F(CmosFixture, SetTimeWritesBcdUnderSetWithTheDividerInReset)
{
	rtc_time tm = {7, 6, 5, 4, 2, 2069 - 1900, 0, 0, 0};

	ASSERT_EQ(mc146818_set_time(&tm), 0);
	std::vector<std::pair<u8, u8>> want = {
		{RTC_CONTROL, RTC_24H | RTC_SET}, {RTC_FREQ_SELECT, 0x26 | RTC_DIV_RESET2},
		{RTC_YEAR, 0x69}, {RTC_MONTH, 0x03}, {RTC_DAY_OF_MONTH, 0x04}, {RTC_HOURS, 0x05},
		{RTC_MINUTES, 0x06}, {RTC_SECONDS, 0x07},
		{RTC_CONTROL, RTC_24H}, {RTC_FREQ_SELECT, 0x26},
	};
	EXPECT_EQ(cmos.writes, want);
	for (u8 b : cmos.control_at_write)
		EXPECT_TRUE(b & RTC_SET);

	/* AMD keeps the divider running and leaves the extended bank. */
	cmos.writes.clear();
	cmos.regs[RTC_FREQ_SELECT] = 0x26 | RTC_AMD_BANK_SELECT;
	boot_cpu_data.x86_vendor = X86_VENDOR_AMD;
	ASSERT_EQ(mc146818_set_time(&tm), 0);
	EXPECT_EQ(cmos.writes[1], std::make_pair((u8)RTC_FREQ_SELECT, (u8)0x26));
	EXPECT_EQ(cmos.writes.back(), std::make_pair((u8)RTC_FREQ_SELECT, (u8)(0x26 | RTC_AMD_BANK_SELECT)));
}

TEST_F(CmosFixture, SetTimeYearRange)
{
	struct Case {
		bool century_reg;
		int year;
		int ret;
		u8 year_reg, century;
	};
	const Case cases[] = {
		{false, 2069, 0, 0x69, 0}, {false, 2070, -EINVAL, 0, 0}, {false, 1999, 0, 0x99, 0},
		{false, 2000, 0, 0x00, 0}, {true, 2070, 0, 0x70, 0x20},	{true, 2155, 0, 0x55, 0x21},
		{true, 2156, -EINVAL, 0, 0},
	};

	for (const Case &c : cases) {
		rtc_time tm = {0, 0, 0, 1, 0, c.year - 1900, 0, 0, 0};

		use_century(c.century_reg);
		cmos.writes.clear();
		cmos.regs[RTC_YEAR] = cmos.regs[CENTURY] = 0xee;
		EXPECT_EQ(mc146818_set_time(&tm), c.ret) << c.year;
		if (c.ret) {
			EXPECT_TRUE(cmos.writes.empty()) << c.year;
			continue;
		}
		EXPECT_EQ(cmos.regs[RTC_YEAR], c.year_reg) << c.year;
		EXPECT_EQ(cmos.regs[CENTURY], c.century_reg ? c.century : 0xee) << c.year;
	}
}

TEST_F(CmosFixture, WallClockHooksRoundTrip)
{
	timespec64 ts = {.tv_sec = 1767225599, .tv_nsec = 123}; /* 2025-12-31 23:59:59 */
	timespec64 back = {};

	use_century(true);
	ASSERT_EQ(x86_platform.set_wallclock(&ts), 0);
	x86_platform.get_wallclock(&back);
	EXPECT_EQ(back.tv_sec, ts.tv_sec);
	EXPECT_EQ(back.tv_nsec, 0);
}

TEST_F(CmosFixture, WallClockFailuresAreReported)
{
	struct Case {
		time64_t secs;
		int ret;
		const char *message;
	};
	const Case cases[] = {
		/* 2100-01-01: two digits cannot hold it without a century register. */
		{4102444800LL, -EINVAL, "mach_set_cmos_time: RTC write failed with error -22"},
		{-1, -EINVAL, "mach_set_cmos_time: Invalid RTC value: write of ffffffffffffffff to RTC failed"},
	};

	for (const Case &c : cases) {
		LogCapture log;
		timespec64 ts = {.tv_sec = c.secs, .tv_nsec = 0};

		cmos.writes.clear();
		EXPECT_EQ(mach_set_cmos_time(&ts), c.ret);
		EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
		EXPECT_TRUE(cmos.writes.empty());
	}

	LogCapture log;
	timespec64 ts = {.tv_sec = 99, .tv_nsec = 99};
	cmos.uip_reads = -1;
	mach_get_cmos_time(&ts);
	EXPECT_EQ(ts.tv_sec, 0);
	EXPECT_EQ(ts.tv_nsec, 0);
	EXPECT_NE(log.text().find("Unable to read current time from RTC"), std::string::npos);
}
