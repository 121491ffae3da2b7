// In-kernel test of the panic path's busy wait: it takes at least the
// time asked for (what a loaded host adds can only lengthen it), so that
// "panic=N" waits N seconds before the restart.
#include <korvu/ktest.h>
#include <korvu/panic.h>
#include <korvu/timekeeping.h>

KTEST(panic_delay, waits_at_least_as_long_as_asked)
{
	static const unsigned int ms[] = {1, 20, 200};

	for (unsigned int want : ms) {
		u64 start = ktime_get_ns();

		panic_delay_ms(want);
		KTEST_EXPECT_GE(t, (ktime_get_ns() - start) / 1000000, (u64)want);
	}
}
