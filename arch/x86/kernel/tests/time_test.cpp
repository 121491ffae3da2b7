// Host tests of the architecture's check of clock sources offered to user
// space: only a full 64-bit counter keeps its user-space clock mode.
#include <host/log_capture.h>

#include <korvu/clocksource.h>
#include <korvu/sprintf.h>

namespace x86_time_test {

TEST(ClocksourceArchInit, NarrowCountersLoseTheirUserSpaceMode)
{
	const struct {
		u64 mask;
		enum vdso_clock_mode mode, after;
		bool warns;
	} cases[] = {
		{CLOCKSOURCE_MASK(64), VDSO_CLOCKMODE_TSC, VDSO_CLOCKMODE_TSC, false},
		{CLOCKSOURCE_MASK(56), VDSO_CLOCKMODE_TSC, VDSO_CLOCKMODE_NONE, true},
		{CLOCKSOURCE_MASK(32), VDSO_CLOCKMODE_PVCLOCK, VDSO_CLOCKMODE_NONE, true},
		{CLOCKSOURCE_MASK(24), VDSO_CLOCKMODE_NONE, VDSO_CLOCKMODE_NONE, false}, // not checked
	};

	for (const auto &c : cases) {
		LogCapture log;
		struct clocksource cs = {};

		cs.name = "narrow";
		cs.mask = c.mask;
		cs.vdso_clock_mode = c.mode;
		clocksource_arch_init(&cs);
		EXPECT_EQ(cs.vdso_clock_mode, c.after) << c.mask;
		char want[128];
		snprintf(want, sizeof(want),
			 "clocksource narrow registered with invalid mask %016llx for VDSO. Disabling VDSO support.",
			 (unsigned long long)c.mask);
		EXPECT_EQ(log.text().find(want) != std::string::npos, c.warns)
			<< c.mask;
	}
}

} // namespace x86_time_test
