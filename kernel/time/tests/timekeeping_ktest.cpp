// In-kernel tests of time keeping on the machine's own clock source: reads
// never go back, also across updates, and real time runs with raw time
// while NTP leaves the clock alone.
#include <korvu/clocksource.h>
#include <korvu/device.h>
#include <korvu/kernfs.h>
#include <korvu/ktest.h>
#include <korvu/string.h>
#include <korvu/timekeeping.h>

/* Reads the clocks until 50 ms have passed, bringing the timekeeper
 * forward now and then as the tick would. */
KTEST(timekeeping, reads_never_go_back_and_follow_the_counter)
{
	const ktime_t span = 50 * NSEC_PER_MSEC;
	struct system_time_snapshot s0, s1;
	ktime_t k0, last, now = 0;
	unsigned long i;
	u64 fast;

	if (!timekeeping_valid_for_hres())
		KTEST_SKIP(t, "the clock source only moves with the tick");

	ktime_get_snapshot(&s0);
	k0 = last = ktime_get();
	for (i = 0; i < 10000000UL; i++) {
		now = ktime_get();
		KTEST_ASSERT(t, now >= last);
		last = now;
		if (i % 256 == 0)
			update_wall_time();
		if (now - k0 >= span)
			break;
	}
	KTEST_ASSERT(t, now - k0 >= span);

	/* One counter reading gives both times, so only the steering can
	 * part them: without an NTP correction, by a few nanoseconds. */
	ktime_get_snapshot(&s1);
	s64 real = s1.real - s0.real, raw = s1.raw - s0.raw;
	KTEST_EXPECT(t, real - raw < 1000 && raw - real < 1000);

	/* The NMI-safe copy agrees with the precise read. */
	k0 = ktime_get();
	fast = ktime_get_mono_fast_ns();
	KTEST_EXPECT(t, (ktime_t)fast >= k0 && (ktime_t)fast <= ktime_get());
}

/* The clock sources' sysfs device is clocksource0 of the system bus
 * "clocksource", with its three files. */
KTEST(timekeeping, clocksource_sysfs_device_has_its_files)
{
	struct kernfs_node *dir = device_clocksource.kobj.sd;

	KTEST_ASSERT(t, dir != nullptr);
	KTEST_EXPECT_STREQ(t, dev_name(&device_clocksource), "clocksource0");
	static const char *const files[] = {"current_clocksource", "available_clocksource", "unbind_clocksource"};

	for (const char *file : files) {
		struct kernfs_node *kn = kernfs_find_and_get(dir, file);

		KTEST_EXPECT(t, kn != nullptr);
		if (kn)
			kernfs_put(kn);
	}
}
