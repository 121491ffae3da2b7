// In-kernel test of the hung-task detector: with a one-second time-out, a
// thread held in an uninterruptible sleep is reported with the exact
// message lines, and so is a killable sleeper (the test image counts
// those too: one that waits that long waits for a lock left held), while
// an idle-type sleeper is not. The records are read back from the log.
#include <korvu/completion.h>
#include <korvu/err.h>
#include <korvu/jiffies.h>
#include <korvu/kstrtox.h>
#include <korvu/ktest.h>
#include <korvu/kthread.h>
#include <korvu/sched.h>
#include <korvu/sched/sysctl.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>
#include <korvu/timer.h>
#include <korvu/utsname.h>

#include "../printk/internal.h"

namespace hung_task_ktest {

struct Sleeper {
	const char *name;
	unsigned int state;
	struct completion go;
	struct task_struct *task;
};

static int sleeper_fn(void *arg)
{
	Sleeper *s = (Sleeper *)arg;

	wait_for_completion_state(&s->go, s->state);
	return 0;
}

/* Writes a time-out through its handler, as a write of the sysctl file
 * does, which also wakes the detector. */
static int write_timeout(unsigned long secs)
{
	static const unsigned long max = LONG_MAX / HZ;
	struct ctl_table entry = {.procname = "hung_task_timeout_secs", .data = &sysctl_hung_task_timeout_secs,
				  .maxlen = sizeof(unsigned long), .mode = 0644,
				  .proc_handler = proc_dohung_task_timeout_secs, .poll = nullptr, .extra1 = nullptr,
				  .extra2 = (void *)&max};
	char buf[32];
	size_t len = (size_t)snprintf(buf, sizeof(buf), "%lu\n", secs);
	loff_t pos = 0;

	return proc_dohung_task_timeout_secs(&entry, 1, buf, &len, &pos);
}

/* The first record from *seq on whose text starts with prefix, copied to
 * out; *seq moves past it. */
static bool find_record(u64 *seq, const char *prefix, char *out, size_t size)
{
	struct printk_info info;
	struct printk_record r;

	prb_rec_init_rd(&r, &info, out, (unsigned int)size - 1);
	for (; prb_read_valid(prb, *seq, &r); *seq = info.seq + 1) {
		out[min_t(unsigned int, info.text_len, size - 1)] = '\0';
		if (!strncmp(out, prefix, strlen(prefix))) {
			*seq = info.seq + 1;
			return true;
		}
	}
	return false;
}

static int count_records(u64 seq, const char *prefix)
{
	char buf[160];
	int n = 0;

	while (find_record(&seq, prefix, buf, sizeof(buf)))
		n++;
	return n;
}

/* Waits up to 20 s for the report of s; true with its line in out. */
static bool wait_report(u64 *seq, const Sleeper &s, char *prefix, size_t psize, char *out, size_t size)
{
	snprintf(prefix, psize, "INFO: task %s:%d blocked for more than ", s.name, s.task->pid);
	for (int i = 0; i < 400; i++) {
		u64 from = *seq;

		if (find_record(&from, prefix, out, size)) {
			*seq = from;
			return true;
		}
		msleep(50);
	}
	return false;
}

KTEST(hung_task, uninterruptible_and_killable_sleepers_reported_idle_not)
{
	const unsigned long saved_timeout = sysctl_hung_task_timeout_secs;
	const int saved_warnings = sysctl_hung_task_warnings;
	Sleeper sleepers[] = {
		{"hung_d", TASK_UNINTERRUPTIBLE, {}, nullptr},
		{"hung_killable", TASK_KILLABLE, {}, nullptr},
		{"hung_idle", TASK_IDLE, {}, nullptr},
	};
	u64 seq = prb_next_seq(prb);
	char prefix[96], line[160];

	/* Reports of other blocked tasks must not use up the case's. */
	sysctl_hung_task_warnings = -1;
	for (Sleeper &s : sleepers) {
		init_completion(&s.go);
		s.task = kthread_run(sleeper_fn, &s, "%s", s.name);
		KTEST_ASSERT(t, !IS_ERR(s.task));
		get_task_struct(s.task);
	}
	for (Sleeper &s : sleepers) {
		for (int i = 0; i < 200 && task_state(s.task) != s.state; i++)
			msleep(10);
		KTEST_EXPECT_EQ(t, task_state(s.task), s.state);
	}

	KTEST_EXPECT_EQ(t, write_timeout(1), 0);
	KTEST_EXPECT_EQ(t, sysctl_hung_task_timeout_secs, 1ul);

	bool reported = wait_report(&seq, sleepers[0], prefix, sizeof(prefix), line, sizeof(line));
	KTEST_EXPECT(t, reported);
	if (reported) {
		/* "... blocked for more than N seconds.", N at least the
		 * time-out. */
		char *end;
		long secs = (long)simple_strtoul(line + strlen(prefix), &end, 10);
		KTEST_EXPECT_GE(t, secs, 1);
		KTEST_EXPECT_STREQ(t, end, " seconds.");

		const struct new_utsname *uts = &init_uts_ns.name;
		char want[160];
		snprintf(want, sizeof(want), "      %s %s %.*s", print_tainted(), uts->release,
			 (int)strcspn(uts->version, " "), uts->version);
		KTEST_EXPECT(t, find_record(&seq, want, line, sizeof(line)));
		KTEST_EXPECT(t, find_record(&seq, "\"echo 0 > /proc/sys/kernel/hung_task_timeout_secs\" disables this message.",
					    line, sizeof(line)));
		/* Reported again by the next scan; by then the other two
		 * would have been reported as well. */
		KTEST_EXPECT(t, wait_report(&seq, sleepers[0], prefix, sizeof(prefix), line, sizeof(line)));
	}
	snprintf(prefix, sizeof(prefix), "INFO: task %s:%d blocked for more than ", sleepers[1].name,
		 sleepers[1].task->pid);
	KTEST_EXPECT_GE(t, count_records(0, prefix), 1);
	snprintf(prefix, sizeof(prefix), "INFO: task %s:%d ", sleepers[2].name, sleepers[2].task->pid);
	KTEST_EXPECT_EQ(t, count_records(0, prefix), 0);

	KTEST_EXPECT_EQ(t, write_timeout(saved_timeout), 0);
	sysctl_hung_task_warnings = saved_warnings;
	/* The sleepers use their records until they are gone. */
	for (Sleeper &s : sleepers) {
		complete(&s.go);
		kthread_stop_put(s.task);
	}
}

/* With no threads to check nothing is reported; with one report left the
 * last is followed by the notice that reports stop, and none follow. */
KTEST(hung_task, check_count_and_warnings_limit_the_reports)
{
	const unsigned long saved_timeout = sysctl_hung_task_timeout_secs;
	const int saved_warnings = sysctl_hung_task_warnings;
	const int saved_count = sysctl_hung_task_check_count;
	Sleeper s = {"hung_limit", TASK_UNINTERRUPTIBLE, {}, nullptr};
	u64 seq = prb_next_seq(prb);
	char prefix[96], line[160];

	init_completion(&s.go);
	s.task = kthread_run(sleeper_fn, &s, "%s", s.name);
	KTEST_ASSERT(t, !IS_ERR(s.task));
	get_task_struct(s.task);
	for (int i = 0; i < 200 && task_state(s.task) != s.state; i++)
		msleep(10);

	sysctl_hung_task_warnings = -1;
	sysctl_hung_task_check_count = 0;
	KTEST_EXPECT_EQ(t, write_timeout(1), 0);
	msleep(2500);
	KTEST_EXPECT_EQ(t, count_records(seq, "INFO: task "), 0);

	sysctl_hung_task_warnings = 1;
	sysctl_hung_task_check_count = saved_count;
	KTEST_EXPECT(t, wait_report(&seq, s, prefix, sizeof(prefix), line, sizeof(line)));
	/* Two more scans' worth of time. */
	msleep(2500);
	KTEST_EXPECT_EQ(t, sysctl_hung_task_warnings, 0);
	KTEST_EXPECT_EQ(t, count_records(seq, "Future hung task reports are suppressed, see sysctl kernel.hung_task_warnings"),
			1);
	KTEST_EXPECT_EQ(t, count_records(seq, "INFO: task "), 0);

	KTEST_EXPECT_EQ(t, write_timeout(saved_timeout), 0);
	sysctl_hung_task_warnings = saved_warnings;
	complete(&s.go);
	kthread_stop_put(s.task);
}

} // namespace hung_task_ktest
