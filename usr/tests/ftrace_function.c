/* Function tracing through the tracing file system: the call sites are
 * listed, set_ftrace_filter chooses vfs_read, and the "function" tracer
 * then records each read of a file by a process named "cat" with its pid
 * and name; enabled_functions shows the one site in use, and the nop
 * tracer puts it back. Patterns that match nothing are refused.
 *
 * The commands of set_ftrace_filter (traceon, traceoff, stacktrace, dump,
 * cpudump, snapshot, mod) act at functions only this test calls:
 * do_sysinfo (sysinfo) and do_sys_times (times). */
#define _GNU_SOURCE
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/klog.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/times.h>

#include "utest.h"

#define T "/sys/kernel/tracing"

static char buf[1 << 20];

static long read_file(const char *path)
{
	int fd = open(path, O_RDONLY | O_NONBLOCK);
	if (fd < 0)
		return -1;
	long n = 0;
	for (;;) {
		long r = read(fd, buf + n, sizeof(buf) - 1 - n);
		if (r <= 0)
			break;
		n += r;
	}
	close(fd);
	buf[n] = 0;
	return n;
}

/* Whether a file too large for buf holds the text: read in pieces, each
 * keeping the end of the one before. */
static int file_has(const char *path, const char *needle)
{
	size_t keep = strlen(needle) - 1, have = 0;
	int fd = open(path, O_RDONLY), found = 0;
	if (fd < 0)
		return 0;
	for (;;) {
		long r = read(fd, buf + have, sizeof(buf) - 1 - have);
		if (r <= 0)
			break;
		have += (size_t)r;
		buf[have] = 0;
		if (strstr(buf, needle)) {
			found = 1;
			break;
		}
		if (have > keep) {
			memmove(buf, buf + have - keep, keep);
			have = keep;
		}
	}
	close(fd);
	return found;
}

/* Writes text, opening with extra flags; 0 or the errno of the write. */
static int write_flags(const char *path, const char *text, int flags)
{
	int fd = open(path, O_WRONLY | flags);
	if (fd < 0)
		return errno;
	int err = 0;
	if (write(fd, text, strlen(text)) < 0)
		err = errno;
	if (close(fd) && !err)
		err = errno;
	return err;
}

static int count_lines(const char *needle)
{
	int n = 0;
	for (const char *p = buf; (p = strstr(p, needle)); p += strlen(needle))
		n++;
	return n;
}

/* A child named "cat" reads a file n times; its pid. */
static pid_t cat_reads(int n)
{
	pid_t pid = fork();
	if (pid == 0) {
		char c[64];
		prctl(PR_SET_NAME, "cat", 0, 0, 0);
		for (int i = 0; i < n; i++) {
			int fd = open("/proc/version", O_RDONLY);
			if (fd < 0 || read(fd, c, sizeof(c)) <= 0)
				_exit(1);
			close(fd);
		}
		_exit(0);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	return pid;
}

static void test_listings(void)
{
	CHECK(read_file(T "/available_filter_functions") > 0);
	CHECK(strstr(buf, "\nvfs_read\n") != NULL);
	CHECK(count_lines("\n") > 1000);
	/* Emptied by truncation: every function. */
	CHECK_EQ(write_flags(T "/set_ftrace_filter", "", O_TRUNC), 0);
	CHECK(read_file(T "/set_ftrace_filter") > 0);
	CHECK(strcmp(buf, "#### all functions enabled ####\n") == 0);
	CHECK(read_file(T "/set_ftrace_notrace") > 0);
	CHECK(strcmp(buf, "#### no functions disabled ####\n") == 0);
	CHECK_EQ(read_file(T "/enabled_functions"), 0);
}

static void test_filter_errors(void)
{
	CHECK_EQ(write_flags(T "/set_ftrace_filter", "no_such_function_anywhere\n", O_TRUNC), EINVAL);
	CHECK_EQ(write_flags(T "/set_ftrace_filter", "vfs_read:nosuch\n", O_TRUNC), EINVAL);
	CHECK_EQ(write_flags(T "/set_ftrace_filter", "0\n", O_TRUNC), EINVAL);
	/* A glob adds vfs_read and its neighbours; the same glob with "!" takes
	 * them all away again. */
	CHECK_EQ(write_flags(T "/set_ftrace_filter", "vfs_rea*", O_TRUNC), 0);
	CHECK(read_file(T "/set_ftrace_filter") > 0);
	CHECK(strstr(buf, "vfs_read\n") != NULL);
	CHECK_EQ(write_flags(T "/set_ftrace_filter", "!vfs_rea*", 0), 0);
	CHECK(read_file(T "/set_ftrace_filter") > 0);
	CHECK(strcmp(buf, "#### all functions enabled ####\n") == 0);
}

static void test_function_tracer(void)
{
	char want[64];

	CHECK_EQ(write_flags(T "/set_ftrace_filter", "vfs_read", O_TRUNC), 0);
	CHECK(read_file(T "/set_ftrace_filter") > 0);
	CHECK(strcmp(buf, "vfs_read\n") == 0);
	CHECK_EQ(write_flags(T "/current_tracer", "function", 0), 0);
	CHECK(read_file(T "/enabled_functions") > 0);
	CHECK(strncmp(buf, "vfs_read (1)", 12) == 0);
	CHECK_EQ(count_lines("\n"), 1);
	/* The one client's own trampoline serves the site, and is listed. */
	CHECK(strstr(buf, "\ttramp: ") != NULL);
	CHECK(file_has("/proc/kallsyms", " t ftrace_trampoline\t[__builtin__ftrace]\n"));

	CHECK_EQ(write_flags(T "/trace", "", O_TRUNC), 0);
	pid_t pid = cat_reads(3);
	CHECK_EQ(write_flags(T "/tracing_on", "0", 0), 0);
	CHECK(read_file(T "/trace") > 0);
	CHECK(strstr(buf, "# tracer: function\n") == buf);
	snprintf(want, sizeof(want), "cat-%d ", pid);
	CHECK_EQ(count_lines(want), 3);
	CHECK(count_lines(": vfs_read <-") >= 3);
	CHECK_EQ(count_lines(": vfs_write <-"), 0);
	if (count_lines(want) != 3)
		fprintf(stderr, "ftrace_function: trace:\n%s", buf);
	CHECK_EQ(write_flags(T "/tracing_on", "1", 0), 0);

	CHECK_EQ(write_flags(T "/current_tracer", "nop", 0), 0);
	CHECK_EQ(read_file(T "/enabled_functions"), 0);
	CHECK_EQ(write_flags(T "/set_ftrace_filter", "", O_TRUNC), 0);
}

static int tracing_on_now(const char *dir)
{
	char path[128];
	snprintf(path, sizeof(path), "%s/tracing_on", dir);
	CHECK(read_file(path) > 0);
	return buf[0] == '1';
}

static void call_sysinfo(int n)
{
	struct sysinfo si;
	for (int i = 0; i < n; i++)
		CHECK_EQ(sysinfo(&si), 0);
}

static void call_times(void)
{
	struct tms t;
	CHECK(times(&t) != (clock_t)-1);
}

static void expect_filter(const char *want)
{
	CHECK(read_file(T "/set_ftrace_filter") >= 0);
	if (strcmp(buf, want))
		fprintf(stderr, "ftrace_function: set_ftrace_filter is\n%s-- want\n%s--\n", buf, want);
	CHECK(strcmp(buf, want) == 0);
}

#define ALL "#### all functions enabled ####\n"

/* A counted traceoff uses its count only when it changes the state; the
 * uncounted and counted forms are separate probes, removed by their own
 * form with "!". */
static void test_traceoff_count(void)
{
	CHECK_EQ(write_flags(T "/set_ftrace_filter", "", O_TRUNC), 0);
	CHECK_EQ(write_flags(T "/set_ftrace_filter", "do_sys_times:traceoff:2", 0), 0);
	expect_filter(ALL "do_sys_times:traceoff:count=2\n");

	CHECK_EQ(write_flags(T "/tracing_on", "0", 0), 0);
	call_times();
	expect_filter(ALL "do_sys_times:traceoff:count=2\n");
	for (int left = 1; left >= 0; left--) {
		char want[128];
		CHECK_EQ(write_flags(T "/tracing_on", "1", 0), 0);
		call_times();
		CHECK(!tracing_on_now(T));
		snprintf(want, sizeof(want), ALL "do_sys_times:traceoff:count=%d\n", left);
		expect_filter(want);
	}
	CHECK_EQ(write_flags(T "/tracing_on", "1", 0), 0);
	call_times();
	CHECK(tracing_on_now(T));

	CHECK_EQ(write_flags(T "/set_ftrace_filter", "!do_sys_times:traceoff\n", 0), ENODEV);
	CHECK_EQ(write_flags(T "/set_ftrace_filter", "!do_sys_times:traceoff:0", 0), 0);
	expect_filter(ALL);
}

static void test_traceon_and_errors(void)
{
	CHECK_EQ(write_flags(T "/set_ftrace_filter", "do_sysinfo:traceon", 0), 0);
	expect_filter(ALL "do_sysinfo:traceon:unlimited\n");
	CHECK_EQ(write_flags(T "/tracing_on", "0", 0), 0);
	call_sysinfo(1);
	CHECK(tracing_on_now(T));
	CHECK_EQ(write_flags(T "/set_ftrace_filter", "!do_sysinfo:traceon", 0), 0);
	expect_filter(ALL);
	CHECK_EQ(write_flags(T "/set_ftrace_filter", "!do_sysinfo:traceon\n", 0), ENODEV);
	CHECK_EQ(write_flags(T "/tracing_on", "0", 0), 0);
	call_sysinfo(1);
	CHECK(!tracing_on_now(T));
	CHECK_EQ(write_flags(T "/tracing_on", "1", 0), 0);

	static const struct {
		const char *file, *text;
		int err;
	} bad[] = {
		{"set_ftrace_notrace", "do_sysinfo:traceon\n", EINVAL},
		{"set_ftrace_filter", "no_such_function_anywhere:traceon\n", EINVAL},
		{"set_ftrace_filter", "do_sysinfo:traceoff:many\n", EINVAL},
		{"set_ftrace_filter", "do_sysinfo:nosuch:1\n", EINVAL},
		{"set_ftrace_filter", "!foo:mod:absentmod\n", EINVAL},
	};
	for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		char path[128];
		snprintf(path, sizeof(path), T "/%s", bad[i].file);
		int err = write_flags(path, bad[i].text, 0);
		if (err != bad[i].err)
			fprintf(stderr, "ftrace_function: %s into %s: %d\n", bad[i].text, bad[i].file, err);
		CHECK_EQ(err, bad[i].err);
	}
	expect_filter(ALL);
}

/* One stack trace in all; a hit while tracing is off uses none. */
static void test_stacktrace_count(void)
{
	CHECK_EQ(write_flags(T "/set_ftrace_filter", "do_sysinfo:stacktrace:1", 0), 0);
	CHECK_EQ(write_flags(T "/trace", "", O_TRUNC), 0);
	CHECK_EQ(write_flags(T "/tracing_on", "0", 0), 0);
	call_sysinfo(1);
	expect_filter(ALL "do_sysinfo:stacktrace:count=1\n");
	CHECK_EQ(write_flags(T "/tracing_on", "1", 0), 0);
	call_sysinfo(3);
	expect_filter(ALL "do_sysinfo:stacktrace:count=0\n");
	CHECK(read_file(T "/trace") > 0);
	CHECK_EQ(count_lines("<stack trace>"), 1);
	CHECK_EQ(write_flags(T "/set_ftrace_filter", "!do_sysinfo:stacktrace:", 0), 0);
	expect_filter(ALL);
}

static int kernel_log_count(const char *needle)
{
	static char log[1 << 20];
	int n = klogctl(3, log, sizeof(log) - 1);
	CHECK(n >= 0);
	log[n < 0 ? 0 : n] = 0;
	int c = 0;
	for (const char *p = log; (p = strstr(p, needle)); p += strlen(needle))
		c++;
	return c;
}

/* "dump" dumps once whatever its parameter; "cpudump" at every hit. */
static void test_dumps(void)
{
	static const struct {
		const char *cmd, *listed;
		int dumps;
	} cases[] = {
		{"do_sysinfo:dump:7", "do_sysinfo:dump:count=0\n", 1},
		{"do_sysinfo:cpudump:7", "do_sysinfo:cpudump:unlimited\n", 3},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		char want[128], undo[64];
		CHECK_EQ(write_flags(T "/trace", "", O_TRUNC), 0);
		int before = kernel_log_count("Dumping ftrace buffer:");
		CHECK_EQ(write_flags(T "/set_ftrace_filter", cases[i].cmd, 0), 0);
		call_sysinfo(3);
		snprintf(want, sizeof(want), ALL "%s", cases[i].listed);
		expect_filter(want);
		CHECK_EQ(kernel_log_count("Dumping ftrace buffer:") - before, cases[i].dumps);
		snprintf(undo, sizeof(undo), "!%s", cases[i].cmd);
		CHECK_EQ(write_flags(T "/set_ftrace_filter", undo, 0), 0);
		expect_filter(ALL);
		/* A dump ends the top-level trace. */
		CHECK_EQ(write_flags(T "/tracing_on", "1", 0), 0);
	}
}

static void test_snapshot(void)
{
	CHECK_EQ(write_flags(T "/trace", "", O_TRUNC), 0);
	CHECK_EQ(write_flags(T "/set_ftrace_filter", "do_sysinfo:snapshot:1", 0), 0);
	CHECK_EQ(write_flags(T "/trace_marker", "before the snapshot", 0), 0);
	call_sysinfo(2);
	CHECK_EQ(write_flags(T "/trace_marker", "after the snapshot", 0), 0);
	expect_filter(ALL "do_sysinfo:snapshot:count=0\n");
	CHECK(read_file(T "/snapshot") > 0);
	CHECK(strstr(buf, "before the snapshot") != NULL);
	CHECK(strstr(buf, "after the snapshot") == NULL);
	CHECK(read_file(T "/trace") > 0);
	CHECK(strstr(buf, "after the snapshot") != NULL);
	CHECK_EQ(write_flags(T "/set_ftrace_filter", "!do_sysinfo:snapshot:", 0), 0);
	expect_filter(ALL);
	CHECK_EQ(write_flags(T "/snapshot", "0", 0), 0);
}

/* A command in an instance's filter file acts on that instance; removing
 * the instance removes its probes. */
static void test_instance_command(void)
{
	const char *inst = T "/instances/cmdinst";
	CHECK_EQ(mkdir(inst, 0755), 0);
	CHECK_EQ(write_flags(T "/instances/cmdinst/set_ftrace_filter", "do_sysinfo:traceoff", 0), 0);
	CHECK(read_file(T "/instances/cmdinst/set_ftrace_filter") > 0);
	CHECK(strcmp(buf, ALL "do_sysinfo:traceoff:unlimited\n") == 0);
	expect_filter(ALL);
	CHECK(tracing_on_now(inst));
	call_sysinfo(1);
	CHECK(!tracing_on_now(inst));
	CHECK(tracing_on_now(T));
	CHECK_EQ(rmdir(inst), 0);
}

/* 'pattern:mod:name' for a module that is not loaded is kept and listed;
 * a filter of only such commands traces nothing until the module comes. */
static void test_mod_cache(void)
{
	CHECK_EQ(write_flags(T "/set_ftrace_filter", "foo:mod:absentmod", O_TRUNC), 0);
	expect_filter("foo:mod:absentmod\n");
	CHECK_EQ(write_flags(T "/set_ftrace_filter", "!foo:mod:absentmod", 0), 0);
	expect_filter(ALL);
	CHECK_EQ(write_flags(T "/set_ftrace_notrace", "*:mod:absentmod", 0), 0);
	CHECK(read_file(T "/set_ftrace_notrace") > 0);
	CHECK(strcmp(buf, "#### no functions disabled ####\n*:mod:absentmod\n") == 0);
	CHECK_EQ(write_flags(T "/set_ftrace_notrace", "", O_TRUNC), 0);

	CHECK_EQ(write_flags(T "/set_ftrace_filter", "*:mod:absentmod", O_TRUNC), 0);
	expect_filter("*:mod:absentmod\n");
	CHECK_EQ(write_flags(T "/current_tracer", "function", 0), 0);
	CHECK_EQ(read_file(T "/enabled_functions"), 0);
	CHECK_EQ(write_flags(T "/current_tracer", "nop", 0), 0);
	CHECK_EQ(write_flags(T "/set_ftrace_filter", "", O_TRUNC), 0);
	expect_filter(ALL);
}

static void test_address_listing(void)
{
	CHECK(read_file(T "/available_filter_functions_addrs") > 0);
	const char *p = strstr(buf, " do_sysinfo\n");
	CHECK(p != NULL);
	if (p) {
		const char *q = p;
		while (q > buf && q[-1] != '\n')
			q--;
		CHECK(p - q == 16);
		CHECK(strncmp(q, "ffffffff", 8) == 0);
	}
	/* Probed earlier, so its site has been in use. */
	CHECK(read_file(T "/touched_functions") > 0);
	CHECK(strstr(buf, "do_sysinfo (") != NULL);
}

/* The switch of jump-optimised kprobes: on after start-up, 0 and 1 taken,
 * anything else refused. */
static void test_kprobes_optimization(void)
{
	static const char path[] = "/proc/sys/debug/kprobes-optimization";
	CHECK_EQ(read_file(path), 2);
	CHECK(strcmp(buf, "1\n") == 0);
	CHECK_EQ(write_flags(path, "0", 0), 0);
	CHECK_EQ(read_file(path), 2);
	CHECK(strcmp(buf, "0\n") == 0);
	CHECK_EQ(write_flags(path, "2", 0), EINVAL);
	CHECK_EQ(read_file(path), 2);
	CHECK(strcmp(buf, "0\n") == 0);
	CHECK_EQ(write_flags(path, "1", 0), 0);
	CHECK_EQ(read_file(path), 2);
	CHECK(strcmp(buf, "1\n") == 0);
}

/* A remount with owner options gives every tracing file that owner;
 * without them nothing changes. */
static void test_remount_owner(void)
{
	struct stat st;
	CHECK_EQ(mount(NULL, T, NULL, MS_REMOUNT, "uid=1234,gid=4321"), 0);
	CHECK_EQ(stat(T "/trace", &st), 0);
	CHECK_EQ(st.st_uid, 1234);
	CHECK_EQ(st.st_gid, 4321);
	CHECK_EQ(stat(T "/instances", &st), 0);
	CHECK_EQ(st.st_uid, 1234);
	CHECK_EQ(mount(NULL, T, NULL, MS_REMOUNT, ""), 0);
	CHECK_EQ(stat(T "/trace", &st), 0);
	CHECK_EQ(st.st_uid, 1234);
	CHECK_EQ(mount(NULL, T, NULL, MS_REMOUNT, "uid=0,gid=0"), 0);
	CHECK_EQ(stat(T "/trace", &st), 0);
	CHECK_EQ(st.st_uid, 0);
	CHECK_EQ(st.st_gid, 0);
}

int main(void)
{
	struct stat st;
	int own_sysfs = 0, own_tracefs = 0;
	if (stat("/sys/kernel", &st)) {
		mkdir("/sys", 0755);
		CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, NULL), 0);
		own_sysfs = 1;
	}
	if (stat(T "/trace", &st)) {
		CHECK_EQ(mount("nodev", T, "tracefs", 0, NULL), 0);
		own_tracefs = 1;
	}
	test_listings();
	test_filter_errors();
	test_function_tracer();
	test_traceoff_count();
	test_traceon_and_errors();
	test_stacktrace_count();
	test_dumps();
	test_snapshot();
	test_instance_command();
	test_mod_cache();
	test_address_listing();
	test_kprobes_optimization();
	test_remount_owner();
	if (own_tracefs)
		CHECK_EQ(umount(T), 0);
	if (own_sysfs)
		CHECK_EQ(umount("/sys"), 0);
	return utest_result();
}
