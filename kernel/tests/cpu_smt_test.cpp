// SMT control, its boot parameters, "mitigations=", and the count that
// disables processor hot-plug.
#include <gtest/gtest.h>

#include <string>

#include <host/log_capture.h>
#include <arch/topology.h>
#include <korvu/cpu.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/notifier.h>

extern "C" void numa_set_node(int cpu, int node);

namespace cpu_smt_test {

namespace {

// The SMT settings as the program started, back after every case.
class Smt : public ::testing::Test {
protected:
	void SetUp() override
	{
		control = cpu_smt_control;
		max = cpu_smt_max_threads;
		num = cpu_smt_num_threads;
	}
	void TearDown() override
	{
		cpu_smt_control = control;
		cpu_smt_max_threads = max;
		cpu_smt_num_threads = num;
	}
	enum cpuhp_smt_control control;
	unsigned int max, num;
};

TEST_F(Smt, ArchitectureThreadCount)
{
	struct {
		enum cpuhp_smt_control control;
		unsigned int num_before, num, max;
		enum cpuhp_smt_control control_after;
		unsigned int num_after;
		bool warns;
	} cases[] = {
		{CPU_SMT_ENABLED, UINT_MAX, 2, 2, CPU_SMT_ENABLED, 2, false},
		{CPU_SMT_ENABLED, UINT_MAX, 1, 1, CPU_SMT_NOT_SUPPORTED, 1, false},
		// Switched off on the command line before the count was known.
		{CPU_SMT_DISABLED, 1, 2, 2, CPU_SMT_DISABLED, 1, false},
		{CPU_SMT_FORCE_DISABLED, 1, 4, 4, CPU_SMT_FORCE_DISABLED, 1, false},
		{CPU_SMT_DISABLED, 1, 1, 1, CPU_SMT_NOT_SUPPORTED, 1, false},
		// Only ever lowered.
		{CPU_SMT_ENABLED, 2, 4, 4, CPU_SMT_ENABLED, 2, false},
		{CPU_SMT_ENABLED, UINT_MAX, 0, 2, CPU_SMT_ENABLED, 0, true},
		{CPU_SMT_ENABLED, UINT_MAX, 4, 2, CPU_SMT_ENABLED, 4, true},
	};

	for (const auto &c : cases) {
		LogCapture log;

		cpu_smt_control = c.control;
		cpu_smt_num_threads = c.num_before;
		cpu_smt_set_num_threads(c.num, c.max);
		EXPECT_EQ(cpu_smt_control, c.control_after) << c.num << "/" << c.max;
		EXPECT_EQ(cpu_smt_num_threads, c.num_after) << c.num << "/" << c.max;
		EXPECT_EQ(cpu_smt_max_threads, c.max);
		EXPECT_EQ(log.text().find("WARNING") != std::string::npos, c.warns) << log.text();
	}
}

TEST_F(Smt, NosmtParameter)
{
	struct {
		enum cpuhp_smt_control before;
		const char *option;
		enum cpuhp_smt_control after;
		const char *message;
		bool possible_after;
	} cases[] = {
		{CPU_SMT_ENABLED, "nosmt", CPU_SMT_DISABLED, "SMT: disabled\n", true},
		{CPU_SMT_ENABLED, "nosmt=force", CPU_SMT_FORCE_DISABLED, "SMT: Force disabled\n", false},
		{CPU_SMT_ENABLED, "nosmt=other", CPU_SMT_DISABLED, "SMT: disabled\n", true},
		{CPU_SMT_DISABLED, "nosmt=force", CPU_SMT_FORCE_DISABLED, "SMT: Force disabled\n", false},
		// Nothing to switch off.
		{CPU_SMT_FORCE_DISABLED, "nosmt", CPU_SMT_FORCE_DISABLED, "", false},
		{CPU_SMT_NOT_SUPPORTED, "nosmt=force", CPU_SMT_NOT_SUPPORTED, "", false},
	};

	for (const auto &c : cases) {
		char cmdline[32];
		LogCapture log;

		cpu_smt_control = c.before;
		cpu_smt_num_threads = 2;
		strcpy(cmdline, c.option);
		parse_early_options(cmdline);
		EXPECT_EQ(cpu_smt_control, c.after) << c.option;
		EXPECT_EQ(cpu_smt_num_threads, *c.message ? 1u : 2u) << c.option;
		EXPECT_NE(log.text().find(c.message), std::string::npos) << c.option << ": " << log.text();
		if (!*c.message) {
			EXPECT_EQ(log.text().find("SMT:"), std::string::npos) << log.text();
		}
		EXPECT_EQ(cpu_smt_possible(), c.possible_after) << c.option;
	}
}

TEST(Mitigations, Parameter)
{
	struct {
		const char *option;
		bool off, auto_nosmt;
		bool complains;
	} cases[] = {
		{"mitigations=off", true, false, false},
		{"mitigations=auto,nosmt", false, true, false},
		{"mitigations=auto", false, false, false},
		{"mitigations=nosmt", false, false, true}, // the setting stays
		{"mitigations=off", true, false, false},
		{"mitigations=Off", true, false, true},
		{"mitigations=auto", false, false, false},
	};

	for (const auto &c : cases) {
		char cmdline[48];
		LogCapture log;

		strcpy(cmdline, c.option);
		parse_early_options(cmdline);
		EXPECT_EQ(cpu_mitigations_off(), c.off) << c.option;
		EXPECT_EQ(cpu_mitigations_auto_nosmt(), c.auto_nosmt) << c.option;
		EXPECT_EQ(log.text().find("Unsupported mitigations=") != std::string::npos, c.complains)
			<< c.option << ": " << log.text();
		if (c.complains) {
			EXPECT_NE(log.text().find("system may still be vulnerable\n"), std::string::npos);
		}
	}
}

// Four processors: 0 and 2 first threads of their cores, 1 and 3 their
// siblings.
class SmtSwitch : public Smt {
protected:
	void SetUp() override
	{
		Smt::SetUp();
		primary = __cpu_primary_thread_mask;
		cpumask_clear(&__cpu_primary_thread_mask);
		for (unsigned int cpu = 0; cpu < 4; cpu++) {
			set_cpu_possible(cpu, true);
			set_cpu_present(cpu, true);
			set_cpu_online(cpu, true);
			numa_set_node(cpu, 0);
			if (!(cpu & 1))
				cpumask_set_cpu(cpu, &__cpu_primary_thread_mask);
		}
		cpu_smt_control = CPU_SMT_ENABLED;
	}
	void TearDown() override
	{
		for (unsigned int cpu = 1; cpu < 4; cpu++) {
			set_cpu_online(cpu, false);
			set_cpu_present(cpu, false);
			set_cpu_possible(cpu, false);
		}
		__cpu_primary_thread_mask = primary;
		Smt::TearDown();
	}
	struct cpumask primary;
};

// Until the other processors can be taken down, a sibling that is online
// stops the switch and the control keeps its value.
TEST_F(SmtSwitch, DisableNeedsTheSiblingsDown)
{
	EXPECT_EQ(cpuhp_smt_disable(CPU_SMT_DISABLED), -EBUSY);
	EXPECT_EQ(cpu_smt_control, CPU_SMT_ENABLED);

	// "on" takes nothing down.
	EXPECT_EQ(cpuhp_smt_disable(CPU_SMT_ENABLED), 0);

	set_cpu_online(1, false);
	set_cpu_online(3, false);
	EXPECT_EQ(cpuhp_smt_disable(CPU_SMT_FORCE_DISABLED), 0);
	EXPECT_EQ(cpu_smt_control, CPU_SMT_FORCE_DISABLED);
	EXPECT_FALSE(cpu_smt_possible());
}

TEST_F(SmtSwitch, EnableBringsUpOfflineProcessors)
{
	cpu_smt_control = CPU_SMT_DISABLED;
	EXPECT_EQ(cpuhp_smt_enable(), 0);
	EXPECT_EQ(cpu_smt_control, CPU_SMT_ENABLED);

	// A present processor that is not online cannot be started yet; the
	// control is already on.
	cpu_smt_control = CPU_SMT_DISABLED;
	set_cpu_online(3, false);
	EXPECT_EQ(cpuhp_smt_enable(), -ENODEV);
	EXPECT_EQ(cpu_smt_control, CPU_SMT_ENABLED);
}

// Each disable needs its enable; one enable too many warns (once) and
// changes nothing. The power-management events pair up the same way.
TEST(HotplugDisable, CountedAndBalanced)
{
	LogCapture log;

	cpu_hotplug_disable();
	cpu_hotplug_disable();
	cpu_hotplug_enable();
	cpu_hotplug_enable();
	EXPECT_EQ(log.text().find("Unbalanced cpu hotplug enable"), std::string::npos);
	cpu_hotplug_enable();
	EXPECT_NE(log.text().find("Unbalanced cpu hotplug enable"), std::string::npos) << log.text();

	// Still at zero: one disable and one enable balance.
	log.clear();
	cpu_hotplug_disable();
	cpu_maps_update_begin();
	__cpu_hotplug_enable();
	cpu_maps_update_done();
	EXPECT_EQ(log.text(), "");

	struct {
		unsigned long action;
		int ret;
	} events[] = {{1, NOTIFY_OK}, {2, NOTIFY_OK}, {3, NOTIFY_OK}, {4, NOTIFY_OK}, {5, NOTIFY_DONE}, {6, NOTIFY_DONE}};
	for (const auto &e : events)
		EXPECT_EQ(cpu_hotplug_pm_callback(nullptr, e.action, nullptr), e.ret) << e.action;
	// Prepare and post left the count where it was.
	cpu_hotplug_disable();
	cpu_hotplug_enable();
	EXPECT_EQ(log.text(), "");
}

} // namespace

} // namespace cpu_smt_test
