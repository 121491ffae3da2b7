/* The function-graph tracer and the function pid filters through the
 * tracing file system: with set_graph_function "vfs_read", each read by
 * a process shows as a vfs_read block with the calls nested inside it
 * and their durations; max_graph_depth and set_graph_notrace cut the
 * graph; set_ftrace_pid limits function tracing to one task, and with
 * "function-fork" on, that task's children follow; the function tracer's
 * options add a stack to each call or fold repeated calls. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include "utest.h"

#define T "/sys/kernel/tracing"

static char buf[1 << 21];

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

static int count(const char *needle)
{
	int n = 0;
	for (const char *p = buf; (p = strstr(p, needle)); p += strlen(needle))
		n++;
	return n;
}

static void reads(int n)
{
	char c[64];
	for (int i = 0; i < n; i++) {
		int fd = open("/proc/version", O_RDONLY);
		if (fd < 0 || read(fd, c, sizeof(c)) <= 0)
			_exit(1);
		close(fd);
	}
}

/* A child with the given name that reads a file n times; its pid. */
static pid_t named_reads(const char *name, int n)
{
	pid_t pid = fork();
	if (pid == 0) {
		prctl(PR_SET_NAME, name, 0, 0, 0);
		reads(n);
		_exit(0);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	return pid;
}

static void start_trace(void)
{
	CHECK_EQ(write_flags(T "/trace", "", O_TRUNC), 0);
	CHECK_EQ(write_flags(T "/tracing_on", "1", 0), 0);
}

static void stop_trace(void)
{
	CHECK_EQ(write_flags(T "/tracing_on", "0", 0), 0);
	CHECK(read_file(T "/trace") >= 0);
}

/* The name of the first leaf call inside a vfs_read block. */
static int first_leaf_inside(char *name, size_t size)
{
	const char *p = strstr(buf, "vfs_read() {\n");
	if (!p)
		return -1;
	const char *leaf = strstr(p, "();\n");
	if (!leaf)
		return -1;
	const char *start = leaf;
	while (start > p && start[-1] != ' ')
		start--;
	size_t len = (size_t)(leaf - start);
	if (!len || len >= size)
		return -1;
	memcpy(name, start, len);
	name[len] = 0;
	return 0;
}

static void test_graph(void)
{
	char want[160], leaf[128];

	CHECK_EQ(write_flags(T "/set_graph_function", "no_such_function_anywhere\n", O_TRUNC), EINVAL);
	CHECK_EQ(write_flags(T "/set_graph_function", "3\n", O_TRUNC), EINVAL);
	CHECK(read_file(T "/set_graph_function") > 0);
	CHECK(strcmp(buf, "#### all functions enabled ####\n") == 0);
	CHECK(read_file(T "/set_graph_notrace") > 0);
	CHECK(strcmp(buf, "#### no functions disabled ####\n") == 0);
	CHECK_EQ(write_flags(T "/set_graph_function", "vfs_read", O_TRUNC), 0);
	CHECK(read_file(T "/set_graph_function") > 0);
	CHECK(strcmp(buf, "vfs_read\n") == 0);
	CHECK(read_file(T "/available_tracers") > 0);
	CHECK(strstr(buf, "function_graph") != NULL);

	CHECK_EQ(write_flags(T "/options/funcgraph-proc", "1", 0), 0);
	CHECK_EQ(write_flags(T "/current_tracer", "function_graph", 0), 0);
	/* Six reads for three blocks: the section a graph function opens is
	 * known by the low two bits of its depth, so an interrupt taken as a
	 * read begins, whose calls return four levels deeper, closes it
	 * early, and that read then shows as one leaf line. */
	start_trace();
	pid_t pid = named_reads("grapher", 6);
	stop_trace();
	CHECK(strstr(buf, "# tracer: function_graph\n") == buf);
	CHECK(strstr(buf, "DURATION") != NULL && strstr(buf, "FUNCTION CALLS") != NULL);
	snprintf(want, sizeof(want), "grapher-%d", pid);
	/* Each read is a block with calls nested inside and a duration on its
	 * closing line. */
	CHECK(count("vfs_read() {\n") >= 3);
	CHECK(count(want) > 3);
	CHECK(count(" us ") > 3);
	CHECK(count("  }\n") >= 3);
	CHECK_EQ(first_leaf_inside(leaf, sizeof(leaf)), 0);
	if (count("vfs_read() {\n") < 3)
		fprintf(stderr, "ftrace_graph: trace:\n%.4000s", buf);

	/* Depth 1: only the chosen function, each call one leaf line. */
	CHECK_EQ(write_flags(T "/max_graph_depth", "1", 0), 0);
	CHECK(read_file(T "/max_graph_depth") > 0);
	CHECK(strcmp(buf, "1\n") == 0);
	start_trace();
	named_reads("grapher", 3);
	stop_trace();
	CHECK(count("vfs_read();\n") >= 3);
	CHECK_EQ(count("vfs_read() {\n"), 0);
	CHECK_EQ(write_flags(T "/max_graph_depth", "0", 0), 0);

	/* A function left out goes with all it calls; the rest stays. */
	snprintf(want, sizeof(want), " %s();\n", leaf);
	CHECK_EQ(write_flags(T "/set_graph_notrace", leaf, O_TRUNC), 0);
	start_trace();
	named_reads("grapher", 3);
	stop_trace();
	CHECK(count("vfs_read() {\n") + count("vfs_read();\n") >= 3);
	CHECK_EQ(count(want), 0);
	CHECK_EQ(write_flags(T "/set_graph_notrace", "", O_TRUNC), 0);

	CHECK_EQ(write_flags(T "/current_tracer", "nop", 0), 0);
	CHECK_EQ(write_flags(T "/options/funcgraph-proc", "0", 0), 0);
	CHECK_EQ(write_flags(T "/set_graph_function", "", O_TRUNC), 0);
	CHECK_EQ(read_file(T "/enabled_functions"), 0);
}

/* A child that waits for SIGUSR1 (no read of its own before), then
 * reads; with kid, it then forks a child named "kid" that reads too. */
static pid_t waiting_reader(const char *name, int kid)
{
	sigset_t usr1, old;
	sigemptyset(&usr1);
	sigaddset(&usr1, SIGUSR1);
	sigprocmask(SIG_BLOCK, &usr1, &old);
	pid_t pid = fork();
	if (pid == 0) {
		int sig;
		prctl(PR_SET_NAME, name, 0, 0, 0);
		if (sigwait(&usr1, &sig))
			_exit(1);
		reads(2);
		if (kid) {
			pid_t k = fork();
			if (k == 0) {
				prctl(PR_SET_NAME, "kid", 0, 0, 0);
				reads(2);
				_exit(0);
			}
			int status;
			if (waitpid(k, &status, 0) != k)
				_exit(1);
		}
		_exit(0);
	}
	sigprocmask(SIG_SETMASK, &old, NULL);
	return pid;
}

static void release_and_wait(pid_t pid)
{
	int status;
	CHECK_EQ(kill(pid, SIGUSR1), 0);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static void test_pid_filter(int follow)
{
	char want[64], pidtext[32];

	CHECK_EQ(write_flags(T "/options/function-fork", follow ? "1" : "0", 0), 0);
	pid_t a = waiting_reader("traced", 1);
	pid_t b = waiting_reader("other", 0);
	snprintf(pidtext, sizeof(pidtext), "%d\n", a);
	CHECK_EQ(write_flags(T "/set_ftrace_pid", pidtext, O_TRUNC), 0);
	CHECK(read_file(T "/set_ftrace_pid") > 0);
	CHECK(strcmp(buf, pidtext) == 0);
	start_trace();
	release_and_wait(a);
	release_and_wait(b);
	stop_trace();
	snprintf(want, sizeof(want), "traced-%d ", a);
	CHECK_EQ(count(want), 2);
	snprintf(want, sizeof(want), "other-%d ", b);
	CHECK_EQ(count(want), 0);
	CHECK_EQ(count(" kid-"), follow ? 2 : 0);
	if (count(" kid-") != (follow ? 2 : 0))
		fprintf(stderr, "ftrace_graph: pid trace:\n%.4000s", buf);
	/* Truncation removes the restriction. */
	CHECK_EQ(write_flags(T "/set_ftrace_pid", "", O_TRUNC), 0);
	CHECK(read_file(T "/set_ftrace_pid") > 0);
	CHECK(strcmp(buf, "no pid\n") == 0);
	CHECK_EQ(write_flags(T "/options/function-fork", "0", 0), 0);
}

static void test_pid_files(void)
{
	char want[64], pidtext[32];

	CHECK_EQ(write_flags(T "/set_ftrace_pid", "abc\n", O_TRUNC), EINVAL);
	CHECK(read_file(T "/set_ftrace_pid") > 0);
	CHECK(strcmp(buf, "no pid\n") == 0);
	CHECK(read_file(T "/set_ftrace_notrace_pid") > 0);
	CHECK(strcmp(buf, "no pid\n") == 0);

	CHECK_EQ(write_flags(T "/set_ftrace_filter", "vfs_read", O_TRUNC), 0);
	CHECK_EQ(write_flags(T "/current_tracer", "function", 0), 0);
	test_pid_filter(0);
	test_pid_filter(1);

	/* The other list: every task but the one named. */
	pid_t b = waiting_reader("other", 0);
	snprintf(pidtext, sizeof(pidtext), "%d\n", b);
	CHECK_EQ(write_flags(T "/set_ftrace_notrace_pid", pidtext, O_TRUNC), 0);
	start_trace();
	named_reads("free", 2);
	release_and_wait(b);
	stop_trace();
	CHECK(count(" free-") >= 2);
	snprintf(want, sizeof(want), "other-%d ", b);
	CHECK_EQ(count(want), 0);
	CHECK_EQ(write_flags(T "/set_ftrace_notrace_pid", "", O_TRUNC), 0);

	CHECK_EQ(write_flags(T "/current_tracer", "nop", 0), 0);
	CHECK_EQ(write_flags(T "/set_ftrace_filter", "", O_TRUNC), 0);
	CHECK_EQ(write_flags(T "/tracing_on", "1", 0), 0);
}

/* A child that reads n times, then once through pread (another caller
 * of vfs_read); its pid. */
static pid_t reads_then_pread(const char *name, int n)
{
	pid_t pid = fork();
	if (pid == 0) {
		char c[64];
		prctl(PR_SET_NAME, name, 0, 0, 0);
		int fd = open("/proc/version", O_RDONLY);
		if (fd < 0)
			_exit(1);
		for (int i = 0; i < n; i++) {
			if (read(fd, c, sizeof(c)) < 0)
				_exit(1);
		}
		if (pread(fd, c, sizeof(c), 0) <= 0)
			_exit(1);
		close(fd);
		_exit(0);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	return pid;
}

/* The function tracer's options: a stack with each call, and runs of
 * identical calls folded into a count. */
static void test_function_options(void)
{
	char want[64];

	CHECK_EQ(write_flags(T "/set_ftrace_filter", "vfs_read", O_TRUNC), 0);
	/* Chosen before the tracer: taken up when it starts. */
	CHECK_EQ(write_flags(T "/options/func_stack_trace", "1", 0), 0);
	CHECK_EQ(write_flags(T "/current_tracer", "function", 0), 0);
	start_trace();
	named_reads("stacker", 2);
	stop_trace();
	CHECK(count("<stack trace>") >= 2);
	CHECK(count(": vfs_read <-") >= 2);

	/* Switched while the tracer runs. */
	CHECK_EQ(write_flags(T "/options/func_stack_trace", "0", 0), 0);
	CHECK_EQ(write_flags(T "/options/func-no-repeats", "1", 0), 0);
	start_trace();
	pid_t pid = reads_then_pread("repeater", 8);
	stop_trace();
	CHECK_EQ(count("<stack trace>"), 0);
	snprintf(want, sizeof(want), "repeater-%d ", pid);
	CHECK(count(" (repeats: ") >= 1);
	/* Eight reads from one caller, then another caller: the first read,
	 * a repeat record for the other seven, and the pread. */
	CHECK(count(want) >= 3 && count(want) < 9);
	if (!count(" (repeats: "))
		fprintf(stderr, "ftrace_graph: repeats trace:\n%.4000s", buf);
	CHECK_EQ(write_flags(T "/options/func-no-repeats", "0", 0), 0);
	CHECK_EQ(write_flags(T "/current_tracer", "nop", 0), 0);
	CHECK_EQ(write_flags(T "/set_ftrace_filter", "", O_TRUNC), 0);
	CHECK_EQ(write_flags(T "/tracing_on", "1", 0), 0);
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
	test_graph();
	test_pid_files();
	test_function_options();
	CHECK_EQ(write_flags(T "/tracing_on", "1", 0), 0);
	if (own_tracefs)
		CHECK_EQ(umount(T), 0);
	if (own_sysfs)
		CHECK_EQ(umount("/sys"), 0);
	return utest_result();
}
