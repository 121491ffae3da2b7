// "isolcpus=" and "nohz_full=": which kinds of housekeeping each option
// restricts, to which CPUs, and when an option is rejected. The settings
// last for the life of the system, so every case runs in a child process
// of its own on eight simulated CPUs.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include <host/log_capture.h>
#include <korvu/cpumask.h>
#include <korvu/sched/isolation.h>
#include <korvu/smp.h>

#include "cpu_list_text.h"

namespace {

constexpr unsigned int kCpus = 8;

struct Option {
	const char *name; /* "isolcpus" or "nohz_full" */
	const char *arg;
	int accepted;
};

struct Case {
	const char *what;
	Option options[2];
	unsigned int nr_options;
	/* Per kind after housekeeping_init: the housekeeping CPUs as a list,
	 * or "" for a kind that is not restricted. */
	const char *masks[HK_TYPE_MAX];
	const char *log; /* a message that must be printed, or null */
};

std::string cpulist(const struct cpumask *m) { return cpu_list_text(m, kCpus); }

/* What the case did, in one comparable line. */
std::string run_case(const Case &c, LogCapture &log)
{
	std::string out;

	nr_cpu_ids = kCpus;
	for (unsigned int cpu = 0; cpu < kCpus; cpu++) {
		set_cpu_possible(cpu, true);
		set_cpu_present(cpu, true);
	}
	for (unsigned int i = 0; i < c.nr_options; i++) {
		char buf[64];
		int ret;

		snprintf(buf, sizeof(buf), "%s", c.options[i].arg);
		if (!strcmp(c.options[i].name, "isolcpus"))
			ret = housekeeping_isolcpus_setup(buf);
		else
			ret = housekeeping_nohz_full_setup(buf);
		out += "accepted=" + std::to_string(ret) + " ";
	}
	housekeeping_init();
	for (int t = 0; t < HK_TYPE_MAX; t++) {
		enum hk_type type = (enum hk_type)t;

		out += std::to_string(t) + ":";
		if (housekeeping_enabled(type))
			out += cpulist(housekeeping_cpumask(type));
		else if (!cpumask_equal(housekeeping_cpumask(type), cpu_possible_mask))
			out += "unrestricted-but-narrowed";
		out += " ";
	}
	if (c.log && log.text().find(c.log) == std::string::npos)
		out += "missing message: " + std::string(c.log);
	return out;
}

std::string expected(const Case &c)
{
	std::string out;

	for (unsigned int i = 0; i < c.nr_options; i++)
		out += "accepted=" + std::to_string(c.options[i].accepted) + " ";
	for (int t = 0; t < HK_TYPE_MAX; t++)
		out += std::to_string(t) + ":" + c.masks[t] + " ";
	return out;
}

void child(const Case &c)
{
	LogCapture log;
	std::string got = run_case(c, log), want = expected(c);

	if (got != want) {
		fprintf(stderr, "got:  %s\nwant: %s\n", got.c_str(), want.c_str());
		_exit(1);
	}
	_exit(0);
}

/* Kinds: timer, RCU, misc, sched, tick, domain, wq, managed irq, kthread. */
const Case cases[] = {
	{ "no option restricts nothing", {}, 0, { "", "", "", "", "", "", "", "", "" }, nullptr },
	{ "isolcpus list alone restricts domains",
	  { { "isolcpus", "2-3", 1 } },
	  1,
	  { "", "", "", "", "", "0-1,4-7", "", "", "" },
	  nullptr },
	{ "isolcpus flags select tick and domain",
	  { { "isolcpus", "nohz,domain,2-3", 1 } },
	  1,
	  { "", "", "", "", "0-1,4-7", "0-1,4-7", "", "", "" },
	  nullptr },
	{ "managed_irq flag",
	  { { "isolcpus", "managed_irq,5", 1 } },
	  1,
	  { "", "", "", "", "", "", "", "0-4,6-7", "" },
	  nullptr },
	{ "unknown flag of letters is skipped",
	  { { "isolcpus", "foo,2-3", 1 } },
	  1,
	  { "", "", "", "", "", "0-1,4-7", "", "", "" },
	  "isolcpus: Skipped unknown flag foo" },
	{ "flag with a digit rejects the option",
	  { { "isolcpus", "f00,2-3", 0 } },
	  1,
	  { "", "", "", "", "", "", "", "", "" },
	  "isolcpus: Invalid flag f00" },
	{ "nohz_full restricts its six kinds",
	  { { "nohz_full", "1-3", 1 } },
	  1,
	  { "0,4-7", "0,4-7", "0,4-7", "", "0,4-7", "", "0,4-7", "", "0,4-7" },
	  nullptr },
	{ "bad list is rejected",
	  { { "nohz_full", "1-x", 0 } },
	  1,
	  { "", "", "", "", "", "", "", "", "" },
	  "Housekeeping: nohz_full= or isolcpus= incorrect CPU range" },
	{ "second option with another tick mask is rejected",
	  { { "nohz_full", "1-3", 1 }, { "isolcpus", "nohz,2-3", 0 } },
	  2,
	  { "0,4-7", "0,4-7", "0,4-7", "", "0,4-7", "", "0,4-7", "", "0,4-7" },
	  "Housekeeping: nohz_full= must match isolcpus=" },
	{ "second option with the same tick mask adds nothing",
	  { { "nohz_full", "1-3", 1 }, { "isolcpus", "nohz,1-3", 1 } },
	  2,
	  { "0,4-7", "0,4-7", "0,4-7", "", "0,4-7", "", "0,4-7", "", "0,4-7" },
	  nullptr },
	{ "second option adds the domain kind with the same mask",
	  { { "nohz_full", "1-3", 1 }, { "isolcpus", "nohz,domain,1-3", 1 } },
	  2,
	  { "0,4-7", "0,4-7", "0,4-7", "", "0,4-7", "0,4-7", "0,4-7", "", "0,4-7" },
	  nullptr },
	{ "isolating every CPU keeps the boot CPU",
	  { { "isolcpus", "0-7", 1 } },
	  1,
	  { "", "", "", "", "", "0", "", "", "" },
	  "Housekeeping: must include one present CPU, using boot CPU:0" },
};

TEST(HousekeepingOptions, Table)
{
	GTEST_FLAG_SET(death_test_style, "fast");
	for (const Case &c : cases)
		EXPECT_EXIT(child(c), ::testing::ExitedWithCode(0), "") << c.what;
}

/* The queries of a restricted kind against an unrestricted one. */
TEST(HousekeepingOptions, Queries)
{
	auto body = [] {
		char arg[] = "2-3";

		nr_cpu_ids = kCpus;
		for (unsigned int cpu = 0; cpu < kCpus; cpu++) {
			set_cpu_possible(cpu, true);
			set_cpu_present(cpu, true);
		}
		if (housekeeping_isolcpus_setup(arg) != 1)
			_exit(2);
		/* Before housekeeping_init the switch is off: all CPUs. */
		if (!housekeeping_test_cpu(2, HK_TYPE_DOMAIN))
			_exit(3);
		housekeeping_init();
		if (housekeeping_test_cpu(2, HK_TYPE_DOMAIN) || !housekeeping_test_cpu(1, HK_TYPE_DOMAIN))
			_exit(4);
		if (!housekeeping_test_cpu(2, HK_TYPE_TIMER))
			_exit(5);
		/* Without NUMA levels: the first online housekeeping CPU. */
		set_cpu_online(0, false);
		set_cpu_online(2, true);
		set_cpu_online(5, true);
		if (housekeeping_any_cpu(HK_TYPE_DOMAIN) != 5)
			_exit(6);
		_exit(0);
	};
	EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

} // namespace
