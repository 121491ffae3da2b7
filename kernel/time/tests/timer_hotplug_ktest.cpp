// In-kernel test of timers across a processor's offline period: the
// high-resolution timers, wheel timers and delayed work pending on a
// processor that goes offline all still run (elsewhere), none early, and
// the processor runs its own again once it is back.
#include <korvu/cpu.h>
#include <korvu/cpumask.h>
#include <korvu/delay.h>
#include <korvu/hrtimer.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/smp.h>
#include <korvu/timekeeping.h>
#include <korvu/timer.h>
#include <korvu/workqueue.h>

namespace timer_hotplug_ktest {

/* Far enough ahead that the processor is gone before any is due, also
 * when the host keeps the guest's processors waiting while one of them is
 * taken down. */
constexpr s64 delay_ns = 2000 * 1000 * 1000LL;
constexpr unsigned long delay_jiffies = HZ * 2;

struct HrProbe {
	struct hrtimer timer;
	ktime_t armed_for;
	ktime_t fired_at;
	int ran_on;
	bool fired;
};

struct WheelProbe {
	struct timer_list timer;
	unsigned long armed_for;
	unsigned long fired_at;
	int ran_on;
	bool fired;
};

struct WorkProbe {
	struct delayed_work work;
	unsigned long armed_for;
	unsigned long fired_at;
	int ran_on;
	bool fired;
};

static enum hrtimer_restart hr_fn(struct hrtimer *t)
{
	HrProbe *p = container_of(t, HrProbe, timer);

	p->fired_at = t->base->get_time();
	p->ran_on = (int)smp_processor_id();
	WRITE_ONCE(p->fired, true);
	return HRTIMER_NORESTART;
}

static void wheel_fn(struct timer_list *t)
{
	WheelProbe *p = from_timer(p, t, timer);

	p->fired_at = jiffies;
	p->ran_on = (int)smp_processor_id();
	WRITE_ONCE(p->fired, true);
}

static void work_fn(struct work_struct *w)
{
	WorkProbe *p = container_of(to_delayed_work(w), WorkProbe, work);

	p->fired_at = jiffies;
	p->ran_on = (int)raw_smp_processor_id();
	WRITE_ONCE(p->fired, true);
}

/* One of each kind of high-resolution timer: hard and soft, monotonic and
 * real-time bases. */
struct HrSet {
	HrProbe probe[3];
	static constexpr struct {
		clockid_t clock;
		enum hrtimer_mode mode;
	} kinds[3] = {
		{CLOCK_MONOTONIC, HRTIMER_MODE_ABS_PINNED_HARD},
		{CLOCK_MONOTONIC, HRTIMER_MODE_ABS_PINNED_SOFT},
		{CLOCK_REALTIME, HRTIMER_MODE_ABS_PINNED_SOFT},
	};
};

struct Probes {
	HrSet hr;
	WheelProbe wheel;
	WorkProbe work;
};

/* Runs on the target processor: pinned timers land in its own bases. */
static void arm_here(void *arg)
{
	Probes *p = static_cast<Probes *>(arg);

	for (int i = 0; i < 3; i++) {
		HrProbe *h = &p->hr.probe[i];

		h->armed_for = ktime_add_ns(h->timer.base->get_time(), delay_ns);
		hrtimer_start(&h->timer, h->armed_for, HrSet::kinds[i].mode);
	}
}

/* Whatever did not fire must not outlive a round: a timer still queued
 * when its probe is set up again would corrupt its base's queue. */
static void cancel_all(Probes *p)
{
	for (HrProbe &h : p->hr.probe)
		hrtimer_cancel(&h.timer);
	timer_delete_sync(&p->wheel.timer);
	cancel_delayed_work_sync(&p->work.work);
}

static void arm_on(Probes *p, int cpu)
{
	for (int i = 0; i < 3; i++) {
		p->hr.probe[i] = {};
		hrtimer_init(&p->hr.probe[i].timer, HrSet::kinds[i].clock, HrSet::kinds[i].mode);
		p->hr.probe[i].timer.function = hr_fn;
	}
	smp_call_function_single(cpu, arm_here, p, 1);

	p->wheel.fired = false;
	timer_setup(&p->wheel.timer, wheel_fn, 0);
	p->wheel.armed_for = jiffies + delay_jiffies;
	p->wheel.timer.expires = p->wheel.armed_for;
	add_timer_on(&p->wheel.timer, cpu);

	p->work.fired = false;
	INIT_DELAYED_WORK(&p->work.work, work_fn);
	p->work.armed_for = jiffies + delay_jiffies;
	queue_delayed_work_on(cpu, system_wq, &p->work.work, delay_jiffies);
}

static bool all_fired(const Probes *p)
{
	for (const HrProbe &h : p->hr.probe)
		if (!READ_ONCE(h.fired))
			return false;
	return READ_ONCE(p->wheel.fired) && READ_ONCE(p->work.fired);
}

/* Waits up to two seconds beyond the delay. */
static bool wait_all(const Probes *p)
{
	const unsigned long until = jiffies + delay_jiffies + 2 * HZ;

	while (!all_fired(p) && time_before(jiffies, until))
		msleep(10);
	return all_fired(p);
}

static void check_ran(struct ktest *t, const Probes *p, int cpu, bool on_it)
{
	for (const HrProbe &h : p->hr.probe) {
		KTEST_EXPECT(t, h.fired_at >= h.armed_for);
		KTEST_EXPECT_EQ(t, h.ran_on == cpu, on_it);
	}
	KTEST_EXPECT(t, time_after_eq(p->wheel.fired_at, p->wheel.armed_for));
	KTEST_EXPECT_EQ(t, p->wheel.ran_on == cpu, on_it);
	KTEST_EXPECT(t, time_after_eq(p->work.fired_at, p->work.armed_for));
	KTEST_EXPECT_EQ(t, p->work.ran_on == cpu, on_it);
}

KTEST(timer_hotplug, pending_timers_survive_an_offline_cycle)
{
	static Probes p;
	int cpu;

	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs a second processor online");
	cpu = (int)cpumask_last(cpu_online_mask);

	arm_on(&p, cpu);
	for (const HrProbe &h : p.hr.probe)
		KTEST_EXPECT_EQ(t, h.timer.base->cpu_base->cpu, (unsigned int)cpu);
	KTEST_ASSERT_EQ(t, remove_cpu((unsigned int)cpu), 0);

	/* Everything moved off the dead processor. */
	for (const HrProbe &h : p.hr.probe)
		KTEST_EXPECT_NE(t, READ_ONCE(h.timer.base)->cpu_base->cpu, (unsigned int)cpu);
	KTEST_EXPECT_NE(t, (int)(READ_ONCE(p.wheel.timer.flags) & TIMER_CPUMASK), cpu);

	bool fired = wait_all(&p);
	KTEST_EXPECT(t, fired);
	if (fired)
		check_ran(t, &p, cpu, false);

	cancel_all(&p);

	KTEST_ASSERT_EQ(t, add_cpu((unsigned int)cpu), 0);
	arm_on(&p, cpu);
	fired = wait_all(&p);
	KTEST_EXPECT(t, fired);
	if (fired)
		check_ran(t, &p, cpu, true);
	cancel_all(&p);
}

} // namespace timer_hotplug_ktest
