/* Host tests of time keeping: counters the test moves by hand, and the end
 * of start-up after which the registry chooses among them. */
#pragma once

#include <korvu/clocksource.h>
#include <korvu/timekeeping.h>

namespace fake_clock {

struct FakeClock {
	struct clocksource cs;
	u64 now;
};
static_assert(offsetof(FakeClock, cs) == 0);

inline u64 fake_read(struct clocksource *cs) { return reinterpret_cast<FakeClock *>(cs)->now; }

inline void init_fake(FakeClock *f, const char *name, int rating, u64 mask, unsigned long flags)
{
	*f = FakeClock{};
	f->cs.read = fake_read;
	f->cs.name = name;
	f->cs.rating = rating;
	f->cs.mask = mask;
	f->cs.flags = flags;
}

/* Start-up as the boot path runs it: the timekeeper on the jiffies source,
 * then the registry free to choose. Once per test program. */
inline void finish_booting()
{
	static bool done;

	if (!done) {
		done = true;
		timekeeping_init();
		clocksource_done_booting();
	}
}

} // namespace fake_clock
