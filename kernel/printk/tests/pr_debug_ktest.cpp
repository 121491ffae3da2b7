// In-kernel tests of debug messages: a file that defines DEBUG logs them
// at the debug level; the file below it, which does not, has none.
#define DEBUG
#include <korvu/kernel.h>
#include <korvu/ktest.h>
#include <korvu/string.h>

#include "../internal.h"
#include "pr_debug_ktest.h"

/* How many records from seq on contain text, and the level of the last. */
int pr_debug_ktest_count(u64 seq, const char *text, int *level)
{
	struct printk_info info;
	struct printk_record r;
	char buf[256];
	int n = 0;

	prb_rec_init_rd(&r, &info, buf, sizeof(buf) - 1);
	for (; prb_read_valid(prb, seq, &r); seq = info.seq + 1) {
		buf[min_t(unsigned int, info.text_len, sizeof(buf) - 1)] = '\0';
		if (strstr(buf, text)) {
			n++;
			*level = info.level;
		}
	}
	return n;
}

KTEST(pr_debug, a_file_that_defines_debug_logs_its_messages)
{
	u64 seq = prb_next_seq(prb);
	int level = -1, value = 7;

	pr_debug("pr_debug ktest: with DEBUG, value %d\n", value);
	KTEST_EXPECT_EQ(t, pr_debug_ktest_count(seq, "pr_debug ktest: with DEBUG, value 7", &level), 1);
	KTEST_EXPECT_EQ(t, level, 7);
}
