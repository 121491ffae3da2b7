/* The access monitor through /sys/kernel/mm/vazad: the tree's counts,
 * words and their errors; refused starts (no context, misordered
 * regions, a bad address filter, an unknown memory group); a running
 * thread that refuses a second start and the removal of its directory;
 * a counting scheme over a busy child whose statistics and tried regions
 * are copied back on request; a thread that ends by itself when its
 * process exits; the built-in reclaim and LRU-sorting modules through
 * their parameters; a memory-group filter on physical memory keeping or
 * dropping the pages of its group. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "utest.h"

#define K "/sys/kernel/mm/vazad/admin/kdamonds"
#define C K "/0/contexts/0"
#define S C "/schemes/0"

static int wr(const char *path, const char *text)
{
	int err = utest_write_file(path, text);

	errno = err;
	return err ? -1 : 0;
}

static int wrf(const char *path, const char *fmt, long v)
{
	char buf[64];

	snprintf(buf, sizeof(buf), fmt, v);
	return wr(path, buf);
}

/* Reads the file whole: its length, or -1 with errno. A running
 * monitor's state and pid refuse a read with EBUSY while its thread holds
 * the interface's lock, a moment in each of its passes, so such a read is
 * made again, for up to 20 s; any other failure is the answer. */
static int rd_text(const char *path, char *buf, int size)
{
	for (int i = 0; i < 200; i++) {
		int len = utest_read_file(path, buf, size);

		if (len >= 0 || errno != EBUSY)
			return len;
		usleep(100 * 1000);
	}
	errno = EBUSY;
	return -1;
}

static long rd(const char *path)
{
	char buf[64];

	if (rd_text(path, buf, sizeof(buf)) < 0)
		return -99999;
	return strtol(buf, NULL, 0);
}

static int reads(const char *path, const char *want)
{
	char buf[256];

	return rd_text(path, buf, sizeof(buf)) >= 0 && !strcmp(buf, want);
}

static int rd_is(const char *path, const char *want)
{
	char buf[256];

	if (rd_text(path, buf, sizeof(buf)) < 0)
		return 0;
	if (strcmp(buf, want))
		fprintf(stderr, "%s: '%s', wanted '%s'\n", path, buf, want);
	return !strcmp(buf, want);
}

/* A child that touches its first 64 KiB of 4 MiB over and over. */
static pid_t busy_child(void)
{
	pid_t pid = fork();

	if (pid == 0) {
		volatile char *p = mmap(NULL, 4 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

		for (long i = 0; i < (4 << 20); i += 4096)
			p[i] = 1;
		for (;;)
			for (int i = 0; i < 65536; i += 4096)
				p[i]++;
	}
	return pid;
}

static void scheme_stat_everything(void)
{
	CHECK_EQ(wr(C "/schemes/nr_schemes", "1"), 0);
	CHECK_EQ(wr(S "/action", "stat\n"), 0);
	CHECK_EQ(wr(S "/access_pattern/sz/max", "0xffffffffffffffff"), 0);
	CHECK_EQ(wr(S "/access_pattern/nr_accesses/max", "4294967295"), 0);
	CHECK_EQ(wr(S "/access_pattern/age/max", "4294967295"), 0);
}

static void test_tree(void)
{
	CHECK(rd_is("/sys/kernel/mm/vazad/admin/kdamonds/nr_kdamonds", "0\n"));
	CHECK_ERR(wr(K "/nr_kdamonds", "-1"), EINVAL);
	CHECK_ERR(wr(K "/nr_kdamonds", "x"), EINVAL);
	CHECK_EQ(wr(K "/nr_kdamonds", "0x1"), 0);
	CHECK(rd_is(K "/0/state", "off\n"));
	CHECK_EQ(rd(K "/0/pid"), -1);
	CHECK_ERR(wr(K "/0/state", "off"), EINVAL);   /* never started */
	CHECK_ERR(wr(K "/0/state", "on"), EINVAL);    /* no context */
	CHECK_ERR(wr(K "/0/state", "start"), EINVAL); /* no such command */
	CHECK_ERR(wr(K "/0/contexts/nr_contexts", "2"), EINVAL);
	CHECK_EQ(wr(K "/0/contexts/nr_contexts", "1"), 0);
	CHECK(rd_is(C "/avail_operations", "vaddr\nfvaddr\npaddr\n"));
	CHECK(rd_is(C "/operations", "vaddr\n"));
	CHECK_ERR(wr(C "/operations", "Vaddr"), EINVAL);
	CHECK_EQ(wr(C "/operations", "fvaddr\n"), 0);
	CHECK(rd_is(C "/operations", "fvaddr\n"));
	CHECK(rd_is(C "/monitoring_attrs/intervals/sample_us", "5000\n"));
	CHECK(rd_is(C "/monitoring_attrs/intervals/aggr_us", "100000\n"));
	CHECK(rd_is(C "/monitoring_attrs/intervals/update_us", "60000000\n"));
	CHECK(rd_is(C "/monitoring_attrs/nr_regions/min", "10\n"));
	CHECK(rd_is(C "/monitoring_attrs/nr_regions/max", "1000\n"));
	CHECK_EQ(wr(C "/monitoring_attrs/intervals/sample_us", "+2000"), 0);
	CHECK_EQ(rd(C "/monitoring_attrs/intervals/sample_us"), 2000);

	/* A new scheme's defaults and its words. */
	CHECK_EQ(wr(C "/schemes/nr_schemes", "1"), 0);
	CHECK(rd_is(S "/action", "stat\n"));
	CHECK(rd_is(S "/target_nid", "-1\n"));
	CHECK(rd_is(S "/watermarks/metric", "none\n"));
	CHECK(rd_is(S "/quotas/goals/nr_goals", "0\n"));
	CHECK_ERR(wr(S "/action", "Pageout"), EINVAL);
	CHECK_EQ(wr(S "/action", "pageout\n"), 0);
	CHECK(rd_is(S "/action", "pageout\n"));
	CHECK_ERR(wr(S "/watermarks/metric", "free"), EINVAL);
	CHECK_EQ(wr(S "/quotas/goals/nr_goals", "1"), 0);
	CHECK(rd_is(S "/quotas/goals/0/target_metric", "user_input\n"));
	CHECK_EQ(wr(S "/quotas/goals/0/target_metric", "some_mem_psi_us"), 0);
	CHECK_EQ(wr(S "/filters/nr_filters", "1"), 0);
	CHECK(rd_is(S "/filters/0/type", "anon\n"));
	CHECK(rd_is(S "/filters/0/matching", "N\n"));
	CHECK(rd_is(S "/filters/0/memcg_path", "\n"));
	CHECK_EQ(wr(S "/filters/0/matching", "Y"), 0);
	CHECK(rd_is(S "/filters/0/matching", "Y\n"));
	CHECK_EQ(wr(S "/filters/0/memcg_path", "/nowhere\n"), 0);
	CHECK(rd_is(S "/filters/0/memcg_path", "/nowhere\n\n"));
	CHECK_EQ(wr(C "/schemes/nr_schemes", "0"), 0);
	CHECK_ERR(access(S, F_OK), ENOENT);
}

/* Starts that must be refused: each leaves the thread off. */
static void test_refused_starts(pid_t child)
{
	CHECK_EQ(wr(C "/operations", "vaddr"), 0);
	CHECK_EQ(wr(C "/targets/nr_targets", "1"), 0);
	/* No such process. */
	CHECK_EQ(wr(C "/targets/0/pid_target", "999999"), 0);
	CHECK_ERR(wr(K "/0/state", "on"), EINVAL);
	CHECK_EQ(wrf(C "/targets/0/pid_target", "%ld", child), 0);

	/* Overlapping initial regions, then touching ones. */
	CHECK_EQ(wr(C "/targets/0/regions/nr_regions", "2"), 0);
	CHECK_EQ(wr(C "/targets/0/regions/0/end", "100"), 0);
	CHECK_EQ(wr(C "/targets/0/regions/1/start", "50"), 0);
	CHECK_EQ(wr(C "/targets/0/regions/1/end", "200"), 0);
	CHECK_ERR(wr(K "/0/state", "on"), EINVAL);
	CHECK(rd_is(K "/0/state", "off\n"));
	CHECK_EQ(wr(C "/targets/0/regions/1/start", "100"), 0);
	/* Two physical-memory targets. */
	CHECK_EQ(wr(C "/operations", "paddr"), 0);
	CHECK_EQ(wr(C "/targets/nr_targets", "2"), 0);
	CHECK_ERR(wr(K "/0/state", "on"), EINVAL);
	CHECK_EQ(wr(C "/targets/nr_targets", "1"), 0);
	CHECK_EQ(wr(C "/operations", "vaddr"), 0);
	CHECK_EQ(wrf(C "/targets/0/pid_target", "%ld", child), 0);

	/* Aggregation shorter than sampling. */
	CHECK_EQ(wr(C "/monitoring_attrs/intervals/aggr_us", "1000"), 0);
	CHECK_ERR(wr(K "/0/state", "on"), EINVAL);
	CHECK_EQ(wr(C "/monitoring_attrs/intervals/aggr_us", "100000"), 0);

	/* An address filter ending before it starts; a memory group that
	 * does not exist. */
	scheme_stat_everything();
	CHECK_EQ(wr(S "/filters/nr_filters", "1"), 0);
	CHECK_EQ(wr(S "/filters/0/type", "addr"), 0);
	CHECK_EQ(wr(S "/filters/0/addr_start", "4096"), 0);
	CHECK_EQ(wr(S "/filters/0/addr_end", "0"), 0);
	CHECK_ERR(wr(K "/0/state", "on"), ENOMEM);
	CHECK_EQ(wr(S "/filters/0/type", "memcg"), 0);
	CHECK_EQ(wr(S "/filters/0/memcg_path", "/no-such-group"), 0);
	CHECK_ERR(wr(K "/0/state", "on"), ENOMEM);
	CHECK_EQ(wr(S "/filters/nr_filters", "0"), 0);
	CHECK(rd_is(K "/0/state", "off\n"));
	CHECK_EQ(rd(K "/0/pid"), -1);
	CHECK_ERR(wr(K "/0/state", "update_schemes_stats"), EINVAL);
}

/* A command to a running monitor: the thread holds the interface's lock
 * for a moment in each of its passes, and a write that meets it is
 * refused with EBUSY, so it is written again, for up to 20 s. */
static int state(const char *cmd)
{
	int err = 0;

	for (int i = 0; i < 200; i++) {
		err = wr(K "/0/state", cmd);
		if (!err || errno != EBUSY)
			break;
		usleep(100 * 1000);
	}
	return err;
}

/* Waits up to 20 s for the file to read at least min. */
static long wait_at_least(const char *path, long min, const char *cmd)
{
	long v = 0;

	for (int i = 0; i < 200; i++) {
		if (cmd)
			CHECK_EQ(state(cmd), 0);
		v = rd(path);
		if (v >= min)
			break;
		usleep(100 * 1000);
	}
	return v;
}

static void test_running(pid_t child)
{
	/* The regions are the child's own layout: the fixed regions above
	 * give way to the three mapped areas. */
	CHECK_EQ(wr(C "/targets/0/regions/nr_regions", "0"), 0);
	CHECK_EQ(wr(K "/0/state", "on"), 0);
	CHECK(rd_is(K "/0/state", "on\n"));
	CHECK(rd(K "/0/pid") > 0);
	CHECK_ERR(wr(K "/0/state", "on"), EBUSY);
	CHECK_ERR(wr(K "/nr_kdamonds", "0"), EBUSY);
	CHECK_EQ(access(K "/0/state", F_OK), 0);

	char comm[64], path[64];

	snprintf(path, sizeof(path), "/proc/%ld/comm", rd(K "/0/pid"));
	CHECK(utest_read_file(path, comm, sizeof(comm)) > 0 && !strcmp(comm, "kdamond.0\n"));

	/* Statistics come back on request, once the thread copied them. */
	CHECK(wait_at_least(S "/stats/nr_tried", 1, "update_schemes_stats") >= 1);
	CHECK(rd(S "/stats/sz_tried") > 0);
	CHECK_EQ(rd(S "/stats/nr_applied"), 0); /* counting applies to nothing */

	/* Tried bytes: a total and no region directories. A scheme the
	 * thread does not reach within twice its apply interval (a guest
	 * processor the host holds back) ends its update empty, as the
	 * interface allows: ask again until the thread has reached it. */
	CHECK(wait_at_least(S "/tried_regions/total_bytes", 1, "update_schemes_tried_bytes") > 0);
	CHECK_ERR(access(S "/tried_regions/0", F_OK), ENOENT);
	/* Tried regions: directories that cover the total. */
	long total = 0, sum = 0;
	int n = 0;

	for (int tries = 0; tries < 200 && n < 3; tries++) {
		if (tries)
			usleep(100 * 1000);
		CHECK_EQ(state("update_schemes_tried_regions"), 0);
		total = rd(S "/tried_regions/total_bytes");
		sum = 0;
		for (n = 0;; n++) {
			char p[128];

			snprintf(p, sizeof(p), S "/tried_regions/%d/start", n);
			if (access(p, F_OK))
				break;
			long start = rd(p);

			snprintf(p, sizeof(p), S "/tried_regions/%d/end", n);
			sum += rd(p) - start;
		}
	}
	CHECK(n >= 3);
	CHECK_EQ(sum, total);
	CHECK_EQ(state("clear_schemes_tried_regions"), 0);
	CHECK_ERR(access(S "/tried_regions/0", F_OK), ENOENT);
	CHECK_EQ(rd(S "/tried_regions/total_bytes"), 0);

	/* A commit that changes the action while running. */
	CHECK_EQ(wr(S "/action", "cold"), 0);
	CHECK_EQ(state("commit"), 0);
	CHECK(rd_is(K "/0/state", "on\n"));
	CHECK_EQ(state("update_schemes_effective_quotas"), 0);
	CHECK_EQ(rd(S "/quotas/effective_bytes"), 0);

	CHECK_EQ(state("off"), 0);
	CHECK(rd_is(K "/0/state", "off\n"));
	CHECK_EQ(rd(K "/0/pid"), -1);
}

/* The thread ends by itself once every target's process is gone. */
static void test_ends_with_its_process(void)
{
	pid_t child = busy_child();

	CHECK_EQ(wrf(C "/targets/0/pid_target", "%ld", child), 0);
	CHECK_EQ(wr(K "/0/state", "on"), 0);
	kill(child, SIGKILL);
	waitpid(child, NULL, 0);
	int i;

	for (i = 0; i < 200 && !reads(K "/0/state", "off\n"); i++)
		usleep(100 * 1000);
	CHECK(i < 200);
	CHECK_EQ(rd(K "/0/pid"), -1);
}

#define RP "/sys/module/vazad_reclaim/parameters/"
#define LP "/sys/module/vazad_lru_sort/parameters/"

/* The built-in modules: defaults, refused parameters, exclusive starts,
 * the physical range written back, inputs committed while running. */
static void test_modules(void)
{
	CHECK(rd_is(RP "enabled", "N\n"));
	CHECK_EQ(rd(RP "kdamond_pid"), -1);
	CHECK_EQ(rd(RP "min_age"), 120000000);
	CHECK_EQ(rd(RP "quota_sz"), 134217728);
	CHECK_EQ(rd(RP "wmarks_high"), 500);
	CHECK_EQ(rd(LP "hot_thres_access_freq"), 500);
	CHECK_EQ(rd(LP "wmarks_high"), 200);
	CHECK(rd_is(LP "enabled", "N\n"));

	CHECK_EQ(wr(RP "aggr_interval", "0"), 0);
	CHECK_ERR(wr(RP "enabled", "Y"), EINVAL);
	CHECK(rd_is(RP "enabled", "N\n"));
	CHECK_EQ(wr(RP "aggr_interval", "100000"), 0);
	CHECK_EQ(wr(RP "monitor_region_start", "8192"), 0);
	CHECK_EQ(wr(RP "monitor_region_end", "4096"), 0);
	CHECK_ERR(wr(RP "enabled", "Y"), EINVAL);
	CHECK_EQ(wr(RP "monitor_region_start", "0"), 0);
	CHECK_EQ(wr(RP "monitor_region_end", "0"), 0);

	/* Both bounds 0: the biggest System RAM range, written back. */
	CHECK_EQ(wr(RP "wmarks_interval", "100000"), 0);
	CHECK_EQ(wr(RP "enabled", "Y"), 0);
	CHECK(rd_is(RP "enabled", "Y\n"));
	CHECK(rd(RP "kdamond_pid") > 0);
	CHECK(rd(RP "monitor_region_end") > rd(RP "monitor_region_start"));

	/* One module runs alone. */
	CHECK_ERR(wr(LP "enabled", "Y"), EBUSY);
	CHECK(rd_is(LP "enabled", "N\n"));
	pid_t child = busy_child();

	CHECK_EQ(wrf(C "/targets/0/pid_target", "%ld", child), 0);
	CHECK_ERR(wr(K "/0/state", "on"), EBUSY);
	kill(child, SIGKILL);
	waitpid(child, NULL, 0);

	/* Committed inputs are taken at the thread's next callback. */
	CHECK_EQ(wr(RP "min_age", "1000000"), 0);
	CHECK_EQ(wr(RP "commit_inputs", "Y"), 0);
	int i;

	for (i = 0; i < 100 && !reads(RP "commit_inputs", "N\n"); i++)
		usleep(50 * 1000);
	CHECK(i < 100);
	CHECK(rd_is(RP "enabled", "Y\n"));

	CHECK_EQ(wr(RP "enabled", "N"), 0);
	CHECK(rd_is(RP "enabled", "N\n"));
	CHECK_EQ(rd(RP "kdamond_pid"), -1);
	CHECK_EQ(wr(LP "enabled", "Y"), 0);
	CHECK(rd_is(LP "enabled", "Y\n"));
	CHECK_EQ(wr(LP "enabled", "N"), 0);
	CHECK(rd_is(LP "enabled", "N\n"));
}

/* Runs the physical-memory scheme until it has been tried 3 times and
 * gives the bytes it applied to. */
static long applied_bytes(void)
{
	CHECK_EQ(wr(K "/0/state", "on"), 0);
	CHECK(wait_at_least(S "/stats/nr_tried", 3, "update_schemes_stats") >= 3);
	long sz = rd(S "/stats/sz_applied");

	CHECK_EQ(state("off"), 0);
	return sz;
}

/* A memory-group filter on physical memory: a scheme that marks every page
 * accessed applies, with the filter dropping what lies outside a group,
 * to that group's pages alone (none for an empty group); dropping what
 * lies inside, to the rest of the machine. */
static void test_memcg_filter(void)
{
	long start = 0, end = 0;
	int fds[2];
	char c;

	if (access("/sys/fs/cgroup/cgroup.procs", F_OK))
		CHECK_EQ(mount("none", "/sys/fs/cgroup", "cgroup2", 0, NULL), 0);
	CHECK_EQ(wr("/sys/fs/cgroup/cgroup.subtree_control", "+memory"), 0);
	CHECK_EQ(mkdir("/sys/fs/cgroup/vg", 0755), 0);
	CHECK_EQ(mkdir("/sys/fs/cgroup/ve", 0755), 0);
	CHECK_EQ(pipe(fds), 0);
	pid_t holder = fork();
	if (holder == 0) {
		char pid[32];

		snprintf(pid, sizeof(pid), "%d", getpid());
		if (wr("/sys/fs/cgroup/vg/cgroup.procs", pid))
			_exit(2);
		char *p = mmap(NULL, 4 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		for (long i = 0; i < (4 << 20); i += 4096)
			p[i] = 1;
		if (write(fds[1], "x", 1) != 1)
			_exit(3);
		for (;;)
			pause();
	}
	CHECK_EQ(read(fds[0], &c, 1), 1);
	long group_bytes = rd("/sys/fs/cgroup/vg/memory.current");
	CHECK(group_bytes >= 4 << 20);

	/* The biggest range of System RAM, as the reclaim module wrote it
	 * back when it started. */
	start = rd(RP "monitor_region_start");
	end = rd(RP "monitor_region_end");
	CHECK(end > start);
	CHECK_EQ(wr(C "/operations", "paddr"), 0);
	CHECK_EQ(wr(C "/targets/nr_targets", "1"), 0);
	CHECK_EQ(wr(C "/targets/0/regions/nr_regions", "1"), 0);
	CHECK_EQ(wrf(C "/targets/0/regions/0/start", "%ld", start), 0);
	CHECK_EQ(wrf(C "/targets/0/regions/0/end", "%ld", end), 0);
	scheme_stat_everything();
	CHECK_EQ(wr(S "/action", "lru_prio"), 0);
	CHECK_EQ(wr(S "/filters/nr_filters", "1"), 0);
	CHECK_EQ(wr(S "/filters/0/type", "memcg"), 0);
	/* "matching" N drops the pages outside the group: only an empty
	 * group's, none; only the holder's group's, its pages and no more. */
	CHECK_EQ(wr(S "/filters/0/matching", "N"), 0);
	CHECK_EQ(wr(S "/filters/0/memcg_path", "/ve"), 0);
	CHECK_EQ(applied_bytes(), 0);
	CHECK_EQ(wr(S "/filters/0/memcg_path", "/vg"), 0);
	long in_group = applied_bytes();
	CHECK(in_group >= 4 << 20);
	CHECK(in_group <= rd(S "/stats/nr_tried") * group_bytes);
	/* "matching" Y drops the group's pages and keeps the rest. */
	CHECK_EQ(wr(S "/filters/0/matching", "Y"), 0);
	CHECK(applied_bytes() > 0);

	CHECK_EQ(wr(S "/filters/nr_filters", "0"), 0);
	kill(holder, SIGKILL);
	waitpid(holder, NULL, 0);
	close(fds[0]);
	close(fds[1]);
	CHECK_EQ(rmdir("/sys/fs/cgroup/vg"), 0);
	CHECK_EQ(rmdir("/sys/fs/cgroup/ve"), 0);
}

int main(void)
{
	utest_need_proc();
	if (access("/sys/kernel", F_OK)) {
		mkdir("/sys", 0755);
		CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, NULL), 0);
	}
	pid_t child = busy_child();

	test_tree();
	test_refused_starts(child);
	test_running(child);
	kill(child, SIGKILL);
	waitpid(child, NULL, 0);
	test_ends_with_its_process();
	test_modules();
	test_memcg_filter();
	CHECK_EQ(wr(K "/nr_kdamonds", "0"), 0);
	CHECK_ERR(access(K "/0", F_OK), ENOENT);
	printf("vazad: %d failures\n", utest_failures);
	return utest_result();
}
