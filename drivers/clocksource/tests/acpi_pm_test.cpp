// Host tests of the ACPI PM timer: the start-up check against counters
// that stick, wrap or run backwards, and the read that tolerates a timer
// caught mid-carry.
#include <host/log_capture.h>
#include <host/platform.h>

#include <arch/acpi.h>
#include <arch/page.h>
#include <korvu/acpi_pmtmr.h>
#include <korvu/clocksource.h>
#include <korvu/errno.h>
#include <korvu/jiffies.h>

namespace acpi_pm_test {

constexpr u16 PORT = 0x608;

/* The timer's port: each read returns the next value of a script, or
 * counts on by step from the last one once the script is used up. */
struct PmTimer : host_port_handler {
	std::vector<u32> script;
	size_t pos = 0;
	u32 value = 0;
	u32 step = 1;
	unsigned reads = 0;

	u32 in(u16 port, int size) override
	{
		EXPECT_EQ(port, PORT);
		EXPECT_EQ(size, 4);
		reads++;
		if (pos < script.size())
			value = script[pos++];
		else
			value = (value + step) & 0xffffff;
		/* The upper byte is not part of the counter. */
		return value | 0xab000000;
	}
	void out(u16, u32, int) override {}
};

struct PortGuard {
	explicit PortGuard(PmTimer *t) { host_set_port_handler(t); }
	~PortGuard() { host_set_port_handler(nullptr); }
};

static bool registered()
{
	char buf[PAGE_SIZE];
	ssize_t n = available_clocksource_show(nullptr, nullptr, buf);

	return std::string(buf, (size_t)n).find("acpi_pm ") != std::string::npos;
}

} // namespace acpi_pm_test

using namespace acpi_pm_test;

TEST(AcpiPm, CheckRefusesBrokenTimersAndClearsThePort)
{
	struct Case {
		const char *what;
		std::vector<u32> script;
		u32 step;
		int want;
		const char *message;
	};
	const Case cases[] = {
		{"stuck", {0x1234}, 0, -ENODEV, "PM-Timer failed consistency check  (0x1234) - aborting."},
		{"backwards", {0x5000, 0x5000, 0x4000}, 1, -EINVAL,
		 "PM-Timer had inconsistent results: 0x5000, 0x4000 - aborting."},
	};

	for (const Case &c : cases) {
		PmTimer t;
		PortGuard g(&t);
		LogCapture log;

		t.script = c.script;
		t.step = c.step;
		pmtmr_ioport = PORT;
		EXPECT_EQ(init_acpi_pm_clocksource(), c.want) << c.what;
		EXPECT_EQ(pmtmr_ioport, 0u) << c.what;
		EXPECT_NE(log.text().find(c.message), std::string::npos) << c.what << ": " << log.text();
		EXPECT_FALSE(registered());
	}

	pmtmr_ioport = 0;
	EXPECT_EQ(init_acpi_pm_clocksource(), -ENODEV);
}

TEST(AcpiPm, CountingTimerThatWrapsRegisters)
{
	PmTimer t;
	PortGuard g(&t);

	/* Near the top of the 24-bit range: the check sees it wrap. */
	t.value = 0xfffff0;
	t.step = 3;
	pmtmr_ioport = PORT;
	ASSERT_EQ(init_acpi_pm_clocksource(), 0);
	EXPECT_EQ(pmtmr_ioport, PORT);
	EXPECT_TRUE(registered());
	/* As the only trusted source it is the watchdog and cannot go; once
	 * the jiffies source exists it can. */
	EXPECT_EQ(unbind_clocksource_store(nullptr, nullptr, "acpi_pm", 7), -EBUSY);
	EXPECT_TRUE(registered());
	clocksource_default_clock();
	EXPECT_EQ(unbind_clocksource_store(nullptr, nullptr, "acpi_pm", 7), 7);
	EXPECT_FALSE(registered());
	pmtmr_ioport = 0;
}

TEST(AcpiPm, VerifiedReadWaitsForThreeValuesInOrder)
{
	PmTimer t;
	PortGuard g(&t);

	pmtmr_ioport = PORT;
	/* A middle value caught mid-carry (high), then a good triple. */
	t.script = {100, 0x80000, 102, 103, 104, 105};
	EXPECT_EQ(acpi_pm_read_verified(), 104u);
	EXPECT_EQ(t.reads, 6u);
	/* Equal neighbours are in order too. */
	t.script = {7, 7, 8};
	t.pos = 0;
	EXPECT_EQ(acpi_pm_read_verified(), 7u);
	pmtmr_ioport = 0;
}
