// In-kernel test of debug messages in a file without DEBUG: they are not
// compiled in, so nothing reaches the log, and their arguments are not
// evaluated.
#include <korvu/kernel.h>
#include <korvu/ktest.h>

#include "../internal.h"
#include "pr_debug_ktest.h"

static int evaluated;

static int counted(void) { return ++evaluated; }

KTEST(pr_debug, a_file_without_debug_logs_none)
{
	u64 seq = prb_next_seq(prb);
	int level = -1;

	pr_debug("pr_debug ktest: without DEBUG, call %d\n", counted());
	KTEST_EXPECT_EQ(t, pr_debug_ktest_count(seq, "pr_debug ktest: without DEBUG", &level), 0);
	KTEST_EXPECT_EQ(t, evaluated, 0);
}
