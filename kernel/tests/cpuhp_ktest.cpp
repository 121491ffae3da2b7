// In-kernel tests of the hot-plug states on the boot processor: it stands
// at CPUHP_ONLINE from start-up, so a state registered now runs its
// start-up for it at once, on it, and its removal the tear-down.
#include <korvu/cpu.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/ktest.h>
#include <korvu/smp.h>
#include <korvu/suspend.h>

namespace cpuhp_ktest {

/* What the callbacks saw. */
struct Seen {
	int ups, downs;
	unsigned int cpu;
	int ran_on;
	struct hlist_node *node;
};

static Seen seen;

static void note(unsigned int cpu, struct hlist_node *node)
{
	seen.cpu = cpu;
	seen.ran_on = smp_processor_id();
	seen.node = node;
}

static int up(unsigned int cpu)
{
	note(cpu, nullptr);
	seen.ups++;
	return 0;
}

static int down(unsigned int cpu)
{
	note(cpu, nullptr);
	seen.downs++;
	return 0;
}

static int up_fails(unsigned int cpu)
{
	up(cpu);
	return -EIO;
}

static int up_multi(unsigned int cpu, struct hlist_node *node)
{
	note(cpu, node);
	seen.ups++;
	return 0;
}

static int down_multi(unsigned int cpu, struct hlist_node *node)
{
	note(cpu, node);
	seen.downs++;
	return 0;
}

/* Takes the hot-plug lock again inside the registration that holds it. */
static int up_nested_reader(unsigned int cpu)
{
	cpus_read_lock();
	seen.ups++;
	cpus_read_unlock();
	return 0;
}

} // namespace cpuhp_ktest

using namespace cpuhp_ktest;

KTEST(cpuhp, boot_processor_stands_online)
{
	struct cpuhp_cpu_state *st = cpuhp_get_cpu_state(__boot_cpu_id);

	KTEST_EXPECT_EQ(t, st->state, CPUHP_ONLINE);
	KTEST_EXPECT_EQ(t, st->target, CPUHP_ONLINE);
	KTEST_EXPECT_EQ(t, st->fail, CPUHP_INVALID);
	KTEST_EXPECT(t, cpumask_test_cpu(__boot_cpu_id, &cpus_booted_once_mask));
	KTEST_EXPECT(t, cpu_online(__boot_cpu_id));
	KTEST_EXPECT_STREQ(t, cpuhp_get_state_name(CPUHP_ONLINE), "online");
	KTEST_EXPECT_STREQ(t, cpuhp_get_state_name(CPUHP_AP_SCHED_STARTING), "sched:starting");
}

/* A prepare state (run by a controlling processor) and a state the
 * processor runs itself: both run once for every online processor, the
 * first on the registering processor, the second on the processor
 * concerned; the last call is for the last online processor. */
KTEST(cpuhp, registration_runs_startup_for_the_boot_processor)
{
	enum cpuhp_state ranges[] = {CPUHP_BP_PREPARE_DYN, CPUHP_AP_ONLINE_DYN};
	int online = (int)num_online_cpus();
	unsigned int last = cpumask_last(cpu_online_mask);

	for (enum cpuhp_state range : ranges) {
		int here = raw_smp_processor_id();
		int expect_on = range == CPUHP_AP_ONLINE_DYN ? (int)last : here;

		seen = {};
		int state = cpuhp_setup_state(range, "ktest:boot", up, down);

		KTEST_ASSERT_GE(t, state, (int)range);
		KTEST_EXPECT_EQ(t, seen.ups, online);
		KTEST_EXPECT_EQ(t, seen.downs, 0);
		KTEST_EXPECT_EQ(t, seen.cpu, last);
		KTEST_EXPECT_EQ(t, seen.ran_on, expect_on);
		KTEST_EXPECT_STREQ(t, cpuhp_get_state_name((enum cpuhp_state)state), "ktest:boot");

		cpuhp_remove_state((enum cpuhp_state)state);
		KTEST_EXPECT_EQ(t, seen.ups, online);
		KTEST_EXPECT_EQ(t, seen.downs, online);
		KTEST_EXPECT_EQ(t, seen.ran_on, expect_on);
		KTEST_EXPECT(t, !cpuhp_get_state_name((enum cpuhp_state)state));
	}
}

KTEST(cpuhp, failed_startup_leaves_nothing_registered)
{
	seen = {};
	KTEST_EXPECT_EQ(t, cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "ktest:fails", up_fails, down), -EIO);
	KTEST_EXPECT_EQ(t, seen.ups, 1);
	/* The only processor was the one that failed: nothing to undo. */
	KTEST_EXPECT_EQ(t, seen.downs, 0);

	int state = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "ktest:again", up, down);

	KTEST_ASSERT_GT(t, state, 0);
	KTEST_EXPECT_EQ(t, seen.ups, 1);
	cpuhp_remove_state_nocalls((enum cpuhp_state)state);
	KTEST_EXPECT_EQ(t, seen.downs, 0);
}

KTEST(cpuhp, instances_run_on_the_boot_processor)
{
	struct hlist_node a = {}, b = {};
	int online = (int)num_online_cpus();
	int state = cpuhp_setup_state_multi(CPUHP_AP_ONLINE_DYN, "ktest:multi", up_multi, down_multi);

	KTEST_ASSERT_GT(t, state, 0);
	seen = {};
	KTEST_EXPECT_EQ(t, cpuhp_state_add_instance((enum cpuhp_state)state, &a), 0);
	KTEST_EXPECT_EQ(t, seen.ups, online);
	KTEST_EXPECT_EQ(t, seen.node, &a);
	KTEST_EXPECT_EQ(t, cpuhp_state_add_instance_nocalls((enum cpuhp_state)state, &b), 0);
	KTEST_EXPECT_EQ(t, seen.ups, online);

	KTEST_EXPECT_EQ(t, cpuhp_state_remove_instance((enum cpuhp_state)state, &b), 0);
	KTEST_EXPECT_EQ(t, seen.downs, online);
	KTEST_EXPECT_EQ(t, seen.node, &b);
	KTEST_EXPECT_EQ(t, cpuhp_state_remove_instance((enum cpuhp_state)state, &a), 0);
	KTEST_EXPECT_EQ(t, seen.downs, 2 * online);
	KTEST_EXPECT_EQ(t, seen.node, &a);
	cpuhp_remove_multi_state((enum cpuhp_state)state);
}

/* The locks in their order: a registration under a held read lock, a
 * callback reading again inside it, then the walks' order (maps lock,
 * write lock) shutting readers out. */
KTEST(cpuhp, hotplug_lock_nests)
{
	seen = {};
	cpus_read_lock();
	int state = cpuhp_setup_state_cpuslocked(CPUHP_AP_ONLINE_DYN, "ktest:nested", up_nested_reader, nullptr);
	KTEST_EXPECT_GT(t, state, 0);
	KTEST_EXPECT_EQ(t, seen.ups, (int)num_online_cpus());
	if (state > 0)
		cpuhp_remove_state_nocalls_cpuslocked((enum cpuhp_state)state);
	cpus_read_unlock();

	cpu_maps_update_begin();
	cpus_write_lock();
	KTEST_EXPECT(t, !cpus_read_trylock());
	cpus_write_unlock();
	KTEST_EXPECT(t, cpus_read_trylock());
	cpus_read_unlock();
	cpu_maps_update_done();
}

/* The boot processor is the last one online: it is never taken down. */
KTEST(cpuhp, boot_processor_stays)
{
	cpu_maps_update_begin();
	/* Already there: nothing to do. */
	KTEST_EXPECT_EQ(t, _cpu_up(__boot_cpu_id, 0, CPUHP_ONLINE), 0);
	if (num_online_cpus() == 1)
		KTEST_EXPECT_EQ(t, cpu_down_maps_locked(__boot_cpu_id, CPUHP_OFFLINE), -EBUSY);
	cpu_maps_update_done();
	KTEST_EXPECT_EQ(t, cpuhp_get_cpu_state(__boot_cpu_id)->state, CPUHP_ONLINE);
	if (num_online_cpus() > 1)
		KTEST_SKIP(t, "other processors are online: the boot processor is not the last");
}

/* The hot-plug block answers the four sleep events it acts on, each
 * prepare paired with its post event so the disable count ends where it
 * was, and passes on the others. It is on the power-management chain from
 * start-up, before the hung-task detector's block, which answers OK to
 * every event and so gives the chain's answer. */
KTEST(cpuhp, hotplug_block_is_on_the_sleep_chain)
{
	static const struct {
		unsigned long event;
		int ret;
	} events[] = {
		{PM_NOTIFY_SUSPEND_PREPARE, NOTIFY_OK},     {PM_NOTIFY_POST_SUSPEND, NOTIFY_OK},
		{PM_NOTIFY_HIBERNATION_PREPARE, NOTIFY_OK}, {PM_NOTIFY_POST_HIBERNATION, NOTIFY_OK},
		{PM_NOTIFY_RESTORE_PREPARE, NOTIFY_DONE},   {PM_NOTIFY_POST_RESTORE, NOTIFY_DONE},
	};

	for (const auto &e : events)
		KTEST_EXPECT_EQ(t, cpu_hotplug_pm_callback(nullptr, e.event, nullptr), e.ret);
	for (const auto &e : events)
		KTEST_EXPECT_EQ(t, pm_notifier_call_chain(e.event), NOTIFY_OK);
}
