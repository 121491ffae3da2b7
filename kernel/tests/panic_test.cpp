/*
 * Checks taint flags, warnings, panics, BUG and back-trace requests through the log text they
 * leave and the globals they change. Cases that survive run in the test process, so they put the
 * shared state back by hand or through the Taints fixture. Cases that end in a panic or BUG run
 * inside EXPECT_DEATH, whose child process takes its changed globals with it, and are judged by a
 * pattern over what the child printed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <host/log_capture.h>
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/nmi.h>
#include <korvu/notifier.h>
#include <korvu/panic.h>
#include <korvu/printk.h>

namespace panic_test {

namespace {

// Each case leaves the taints as it found them.
class Taints : public ::testing::Test {
protected:
	void SetUp() override { saved = tainted_mask; }
	void TearDown() override
	{
		tainted_mask = saved;
		// These two go to their off values, not to saved ones; a mask left behind would turn a
		// later case's warning into a panic.
		panic_on_taint = 0;
		panic_on_taint_nousertaint = false;
	}
	unsigned long saved;
};

TEST_F(Taints, EveryFlagShowsOneCharacter)
{
	tainted_mask = 0;
	EXPECT_STREQ(print_tainted(), "Not tainted");
	EXPECT_STREQ(print_tainted_verbose(), "Not tainted");

	tainted_mask = (1UL << TAINT_PROPRIETARY_MODULE) | (1UL << TAINT_WARN);
	// Each flag has a fixed column and a clear flag leaves a blank, so eight blanks separate P
	// from W and the trailing blanks belong to the expected text.
	EXPECT_STREQ(print_tainted(), "Tainted: P        W         ");
	EXPECT_STREQ(print_tainted_verbose(), "Tainted: [P]=PROPRIETARY_MODULE, [W]=WARN");

	// With the proprietary flag clear, the first column shows G instead of a blank.
	tainted_mask = 1UL << TAINT_TEST;
	EXPECT_STREQ(print_tainted(), "Tainted: G                 N");
}

TEST_F(Taints, PanicOnTaintOption)
{
	LogCapture log;
	// The mask is read as hexadecimal with or without 0x, so "200" gives 0x200.
	struct {
		const char *value;
		int ret;
		unsigned long mask;
		bool nousertaint;
	} cases[] = {
		{"200", 0, 0x200, false},
		{"0x1,nousertaint", 0, 0x1, true},
		{"80000", -EINVAL, 0, false}, // no defined flag left
		{"zz", -EINVAL, 0, false},
	};
	for (const auto &c : cases) {
		char buf[32];

		// Start each row from the off values, so that the previous row's mask and nousertaint
		// cannot pass for this row's result.
		panic_on_taint = 0;
		panic_on_taint_nousertaint = false;
		strcpy(buf, c.value);
		EXPECT_EQ(panic_on_taint_setup(buf), c.ret) << c.value;
		EXPECT_EQ(panic_on_taint, c.mask) << c.value;
		EXPECT_EQ(panic_on_taint_nousertaint, c.nousertaint) << c.value;
	}
	EXPECT_EQ(panic_on_taint_setup(nullptr), -EINVAL);
	EXPECT_NE(log.text().find("panic_on_taint: bitmask=0x200 nousertaint_mode=disabled\n"), std::string::npos);
	EXPECT_NE(log.text().find("panic_on_taint: bitmask=0x1 nousertaint_mode=enabled\n"), std::string::npos);
}

TEST_F(Taints, WarningReportsAndTaints)
{
	LogCapture log;

	tainted_mask = 0;
	WARN(1, "bad value %d\n", 42);
	const std::string &t = log.text();
	size_t cut = t.find("------------[ cut here ]------------\n");
	size_t msg = t.find("bad value 42\n");
	size_t line = t.find("WARNING: CPU: 0 PID: 0 at kernel/tests/panic_test.cpp:");
	size_t end = t.find("---[ end trace 0000000000000000 ]---\n");
	ASSERT_NE(cut, std::string::npos);
	EXPECT_LT(cut, msg);
	EXPECT_LT(msg, line);
	EXPECT_LT(line, end);
	// npos is the largest size_t, so the comparisons above fail if an earlier piece is missing; a
	// missing end marker would pass them and needs this check.
	EXPECT_NE(end, std::string::npos);
	// WARN brings its own cut line: only one.
	EXPECT_EQ(t.find("cut here", msg), std::string::npos);
	EXPECT_TRUE(test_taint(TAINT_WARN));
}

TEST_F(Taints, OneTimeWarningReportsOnce)
{
	LogCapture log;
	int reports = 0;

	// One call site runs three times: the condition's value comes back each time, but only the
	// first pass reports.
	for (int i = 0; i < 3; i++)
		EXPECT_TRUE(WARN_ON_ONCE(i >= 0));
	for (size_t p = 0; (p = log.text().find("WARNING:", p)) != std::string::npos; p++)
		reports++;
	EXPECT_EQ(reports, 1);
	EXPECT_FALSE(WARN_ON_ONCE(false));
}

int panic_notified(struct notifier_block *, unsigned long, void *msg)
{
	printk(KERN_EMERG "notified: %s\n", (const char *)msg);
	return NOTIFY_DONE;
}

struct notifier_block panic_nb = {.notifier_call = panic_notified};

TEST(PanicDeath, MessageEndMarkerAndNotifiers)
{
	// The pattern also fixes the order: headline, notifiers with the formatted message, end
	// marker.
	EXPECT_DEATH(
		{
			atomic_notifier_chain_register(&panic_notifier_list, &panic_nb);
			panic("boom %d\n", 7);
		},
		"Kernel panic - not syncing: boom 7\n.*notified: boom 7\n.*---\\[ end Kernel panic - not syncing: boom 7 \\]---");
}

TEST(PanicDeath, TaintInPanicOnTaintPanics)
{
	EXPECT_DEATH(
		{
			panic_on_taint = 1UL << TAINT_WARN;
			WARN_ON(1);
		},
		"Kernel panic - not syncing: panic_on_taint set \\.\\.\\.");
}

TEST(PanicDeath, WarningsBecomeFatalOnRequest)
{
	EXPECT_DEATH(
		{
			panic_on_warn = 1;
			WARN_ON(1);
		},
		"WARNING: CPU: 0.*Kernel panic - not syncing: kernel: panic_on_warn set \\.\\.\\.");
	// With the limit at 2, the first warning brings the count to 1 and returns; the second reaches
	// 2 and panics.
	EXPECT_DEATH(
		{
			atomic_set(&warn_count, 0);
			warn_limit = 2;
			WARN_ON(1);
			printk(KERN_EMERG "survived the first\n");
			WARN_ON(1);
		},
		"survived the first.*Kernel panic - not syncing: kernel: system warned too often \\(kernel\\.warn_limit is 2\\)");
}

TEST(PanicDeath, BugNamesItsSite)
{
	EXPECT_DEATH(BUG(), "kernel BUG at kernel/tests/panic_test.cpp:[0-9]+!");
	EXPECT_DEATH(BUG_ON(1 + 1 == 2), "kernel BUG at kernel/tests/panic_test.cpp");
}

TEST(Panic, StateQueriesAndOopsOption)
{
	char value[] = "panic";

	EXPECT_FALSE(panic_in_progress());
	EXPECT_TRUE(panic_try_start());
	EXPECT_TRUE(panic_in_progress());
	EXPECT_TRUE(panic_on_this_cpu());
	EXPECT_FALSE(panic_on_other_cpu());
	// A second start is refused even on the CPU that already holds the panic, until panic_reset().
	EXPECT_FALSE(panic_try_start());
	panic_reset();
	EXPECT_FALSE(panic_in_progress());

	EXPECT_EQ(oops_setup(nullptr), -EINVAL);
	EXPECT_EQ(oops_setup(value), 0);
	EXPECT_EQ(panic_on_oops, 1);
	panic_on_oops = 0;
}

} // namespace

// A back-trace request for the asking processor alone prints its stack
// directly and sends no NMI; others get the NMI and are waited for.
TEST(NmiBacktrace, OwnProcessorPrintsDirectlyOthersAreAsked)
{
	static std::vector<std::vector<int>> raised;
	// Plays the NMI sender. The CPU list is copied before CPU 1's bit is cleared, because clearing
	// changes the mask being read.
	auto raise = [](struct cpumask *mask) {
		std::vector<int> cpus;
		for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
			if (cpumask_test_cpu(cpu, mask))
				cpus.push_back(cpu);
		raised.push_back(cpus);
		// The other processor answers from its NMI handler.
		cpumask_clear_cpu(1, mask);
	};
	struct cpumask mask = {};
	unsigned int saved_ids = nr_cpu_ids;
	LogCapture log;

	// CPUs 1 and 2 must lie below nr_cpu_ids to be considered; the old value is put back at the
	// end.
	nr_cpu_ids = 4;
	cpumask_set_cpu(0, &mask);
	nmi_trigger_cpumask_backtrace(&mask, -1, raise);
	EXPECT_TRUE(raised.empty());
	EXPECT_NE(log.text().find("NMI backtrace for cpu 0\n"), std::string::npos);
	EXPECT_NE(log.text().find("CPU: 0 UID: 0 PID: 0 Comm: swapper/0"), std::string::npos);

	log.clear();
	cpumask_set_cpu(1, &mask);
	cpumask_set_cpu(2, &mask);
	// CPU 2 is in the mask but excluded by the second argument, so only CPU 1 gets the NMI.
	nmi_trigger_cpumask_backtrace(&mask, 2, raise);
	ASSERT_EQ(raised.size(), 1u);
	EXPECT_EQ(raised[0], std::vector<int>{1});
	EXPECT_NE(log.text().find("Sending NMI from CPU 0 to CPUs 1:\n"), std::string::npos);
	// Asked nothing: answers nothing.
	EXPECT_FALSE(nmi_cpu_backtrace(nullptr));
	nr_cpu_ids = saved_ids;
}

} // namespace panic_test
