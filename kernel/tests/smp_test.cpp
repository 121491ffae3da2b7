// The boot parameters that bound the number of processors.
#include <gtest/gtest.h>

#include <cstring>

#include <korvu/init.h>
#include <korvu/smp.h>
#include <korvu/threads.h>

// Feeds one boot option at a time to the early option parser and checks the two processor limits
// it may change. Each case sets both globals to known values first and puts the saved ones back
// afterwards, so no case sees another's result.
extern "C" unsigned int nr_cpu_ids;

namespace smp_test {

namespace {

TEST(SmpParams, BoundTheProcessors)
{
	struct {
		const char *option;
		unsigned int ids_before;
		unsigned int ids_after;
		unsigned int max_after;
	} cases[] = {
		{"nr_cpus=2", 8, 2, NR_CPUS},
		{"nr_cpus=7", 8, 7, NR_CPUS},
		// Only a smaller, non-zero count takes.
		{"nr_cpus=0", 8, 8, NR_CPUS},
		{"nr_cpus=8", 8, 8, NR_CPUS},
		{"nr_cpus=64", 8, 8, NR_CPUS},
		{"nr_cpus=-1", 8, 8, NR_CPUS},
		{"nr_cpus=many", 8, 8, NR_CPUS},
		{"maxcpus=3", 8, 8, 3},
		{"maxcpus=0", 8, 8, 0},
		{"maxcpus=-2", 8, 8, NR_CPUS},
		{"nosmp", 8, 8, 0},
	};

	for (const auto &c : cases) {
		unsigned int saved_ids = nr_cpu_ids, saved_max = setup_max_cpus;
		char cmdline[32];

		nr_cpu_ids = c.ids_before;
		setup_max_cpus = NR_CPUS;
		// The options are string literals, so the parser gets a writable copy.
		strcpy(cmdline, c.option);
		parse_early_options(cmdline);
		EXPECT_EQ(nr_cpu_ids, c.ids_after) << c.option;
		EXPECT_EQ(setup_max_cpus, c.max_after) << c.option;
		nr_cpu_ids = saved_ids;
		setup_max_cpus = saved_max;
	}
}

} // namespace

} // namespace smp_test
