// The read-only counters under "fs" and the mount limit: what a read
// through each handler shows and what a write of the limit accepts.
#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/kstrtox.h>
#include <korvu/ktest.h>
#include <korvu/mnt_namespace.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>

#include "dcache_fixture.h"

// Reads table through its handler and parses up to max numbers; the count found.
static int read_longs(const struct ctl_table *table, long *out, int max)
{
	char buf[256];
	size_t len = sizeof(buf) - 1;
	loff_t pos = 0;
	int n = 0;

	if (table->proc_handler(table, 0, buf, &len, &pos))
		return -1;
	buf[len] = '\0';
	for (char *p = buf; *p && n < max;) {
		while (*p == ' ' || *p == '\t' || *p == '\n')
			p++;
		if (!*p)
			break;
		char *end = p;
		while (*end && *end != ' ' && *end != '\t' && *end != '\n')
			end++;
		char saved = *end;
		*end = '\0';
		if (kstrtol(p, 10, &out[n++]))
			return -1;
		*end = saved;
		p = end;
	}
	return n;
}

KTEST(fs_sysctl, dentry_state_shows_six_counts_with_the_age_limit)
{
	struct dcache_fixture::test_sb *ts = dcache_fixture::test_sb_create();
	KTEST_ASSERT(t, ts);
	long v[8];

	// A dentry that exists must be counted by the refreshed sums.
	struct dentry *d = dcache_fixture::test_child(ts->root, "counted", nullptr);
	KTEST_ASSERT(t, d);
	KTEST_ASSERT_EQ(t, read_longs(&fs_dcache_sysctls[0], v, 8), 6);
	KTEST_EXPECT(t, v[0] >= 2);
	KTEST_EXPECT(t, v[1] >= 0);
	KTEST_EXPECT_EQ(t, v[2], 45l);
	KTEST_EXPECT(t, v[4] >= 0);
	KTEST_EXPECT_EQ(t, v[5], 0l);
	dput(d);
	dcache_fixture::test_sb_destroy(ts);
}

KTEST(fs_sysctl, inode_nr_is_the_head_of_inode_state)
{
	long nr[4], state[8];

	KTEST_ASSERT_EQ(t, read_longs(&inodes_sysctls[0], nr, 4), 2);
	KTEST_ASSERT_EQ(t, read_longs(&inodes_sysctls[1], state, 8), 7);
	KTEST_EXPECT(t, nr[0] > 0);
	KTEST_EXPECT(t, nr[1] <= nr[0]);
	KTEST_EXPECT_EQ(t, state[0], nr[0]);
	for (int i = 2; i < 7; i++)
		KTEST_EXPECT_EQ(t, state[i], 0l);
}

KTEST(fs_sysctl, mount_max_refuses_zero_and_keeps_its_value)
{
	const struct ctl_table *table = &fs_namespace_sysctls[0];
	unsigned int saved = sysctl_mount_max;
	const struct {
		const char *text;
		int ret;
		unsigned int value;
	} cases[] = {
		{"0", -EINVAL, saved},
		{"-3", -EINVAL, saved},
		{"7", 0, 7},
		{"1", 0, 1},
	};

	KTEST_EXPECT_EQ(t, saved, 100000u);
	for (const auto &c : cases) {
		char buf[16];
		size_t len = strlen(c.text);
		loff_t pos = 0;

		memcpy(buf, c.text, len + 1);
		KTEST_EXPECT_EQ(t, table->proc_handler(table, 1, buf, &len, &pos), c.ret);
		KTEST_EXPECT_EQ(t, sysctl_mount_max, c.value);
	}
	sysctl_mount_max = saved;
}
