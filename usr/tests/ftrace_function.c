/* Function tracing through the tracing file system: the call sites are
 * listed, set_ftrace_filter chooses vfs_read, and the "function" tracer
 * then records each read of a file by a process named "cat" with its pid
 * and name; enabled_functions shows the one site in use, and the nop
 * tracer puts it back. Patterns that match nothing are refused. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>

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
	if (own_tracefs)
		CHECK_EQ(umount(T), 0);
	if (own_sysfs)
		CHECK_EQ(umount("/sys"), 0);
	return utest_result();
}
