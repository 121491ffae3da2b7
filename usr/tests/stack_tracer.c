/* The stack tracer: never switched on, "stack_trace" shows the empty
 * table and says how to switch it on; switched on by its sysctl, it
 * keeps the deepest stack seen, each entry's depth decreasing outwards
 * and each size the difference to the next; a reset maximum is found
 * again; "stack_trace_filter" limits it to the functions named; switched
 * off, it records nothing more. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/times.h>

#include "utest.h"

#define T "/sys/kernel/tracing"
#define ENABLED "/proc/sys/kernel/stack_tracer_enabled"

static char buf[1 << 16];

static long read_file(const char *path)
{
	int fd = open(path, O_RDONLY);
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

static long max_size(void)
{
	CHECK(read_file(T "/stack_max_size") > 0);
	return strtol(buf, NULL, 10);
}

/* Some work that runs kernel code: file reads and times(). */
static void work(void)
{
	struct tms t;
	for (int i = 0; i < 20; i++) {
		times(&t);
		read_file("/proc/self/status");
	}
}

struct entry {
	long index, depth, size;
	char location[128];
};

/* The table of "stack_trace" in buf: its entry count from the header,
 * and the entries, or -1 when the text does not parse. */
static int parse_table(struct entry *e, int max, int *header_count)
{
	const char *p = buf;
	if (sscanf(p, "        Depth    Size   Location    (%d entries)\n", header_count) != 1)
		return -1;
	p = strstr(p, "        -----    ----   --------\n");
	if (!p)
		return -1;
	p += strlen("        -----    ----   --------\n");
	int n = 0;
	while (*p && *p != '#' && n < max) {
		if (sscanf(p, "%ld) %ld %ld %127s", &e[n].index, &e[n].depth, &e[n].size, e[n].location) != 4)
			return -1;
		n++;
		p = strchr(p, '\n');
		if (!p)
			return -1;
		p++;
	}
	return n;
}

static const char disabled_note[] = "#\n#  Stack tracer disabled\n#\n";

static void test_never_enabled(void)
{
	CHECK(read_file(ENABLED) > 0);
	CHECK_EQ(strcmp(buf, "0\n"), 0);
	CHECK_EQ(max_size(), 0);
	CHECK(read_file(T "/stack_trace") > 0);
	CHECK(strncmp(buf, "        Depth    Size   Location    (0 entries)\n        -----    ----   --------\n", 81) ==
	      0);
	CHECK(strstr(buf, disabled_note) != NULL);
	CHECK(strstr(buf, "'echo 1 > /proc/sys/kernel/stack_tracer_enabled'\n") != NULL);
}

/* The table agrees with itself: indexes count up from 0, depths shrink
 * outwards, each size is the depth less the next one's, the last size
 * its own depth. Reading the files runs traced code too, so a deeper
 * stack may be recorded between reading the maximum and the table: the
 * two are not compared. */
static void check_table(void)
{
	static struct entry e[500];
	int count = -1;
	CHECK(read_file(T "/stack_trace") > 0);
	int n = parse_table(e, 500, &count);
	CHECK(n > 0);
	CHECK_EQ(n, count);
	for (int i = 0; i < n; i++) {
		CHECK_EQ(e[i].index, i);
		long next = i + 1 < n ? e[i + 1].depth : 0;
		CHECK(e[i].depth > next);
		CHECK_EQ(e[i].size, e[i].depth - next);
	}
	if (n > 0)
		CHECK(e[0].depth < 16384);
	CHECK(strstr(buf, disabled_note) == NULL);
}

static void test_enabled(void)
{
	CHECK_EQ(write_flags(ENABLED, "1\n", 0), 0);
	work();
	long max = max_size();
	CHECK(max > 0 && max < 16384);
	check_table();

	/* Reset: the next traced entry is a new maximum. */
	CHECK_EQ(write_flags(T "/stack_max_size", "0\n", 0), 0);
	work();
	max = max_size();
	CHECK(max > 0);
	check_table();
	/* A value that does not parse is refused. */
	CHECK_EQ(write_flags(T "/stack_max_size", "deep\n", 0), EINVAL);
	/* Switching on twice keeps one registration: switching off stops it. */
	CHECK_EQ(write_flags(ENABLED, "1\n", 0), 0);
}

/* Only times() reaches do_sys_times: with the filter naming it, the
 * deepest stack starts there. */
static void test_filter(void)
{
	CHECK_EQ(write_flags(T "/stack_trace_filter", "do_sys_times\n", O_TRUNC), 0);
	CHECK(read_file(T "/stack_trace_filter") > 0);
	CHECK_EQ(strcmp(buf, "do_sys_times\n"), 0);
	CHECK_EQ(write_flags(T "/stack_max_size", "0\n", 0), 0);
	work();
	long max = max_size();
	CHECK(max > 0);
	check_table();
	static struct entry e[500];
	int count;
	CHECK(read_file(T "/stack_trace") > 0);
	CHECK(parse_table(e, 500, &count) > 0);
	CHECK(strncmp(e[0].location, "do_sys_times+", 13) == 0);
	if (strncmp(e[0].location, "do_sys_times+", 13))
		fprintf(stderr, "deepest entry: %s\n", e[0].location);
	CHECK_EQ(write_flags(T "/stack_trace_filter", "", O_TRUNC), 0);
}

static void test_disabled(void)
{
	CHECK_EQ(write_flags(ENABLED, "0\n", 0), 0);
	CHECK(read_file(ENABLED) > 0);
	CHECK_EQ(strcmp(buf, "0\n"), 0);
	CHECK_EQ(write_flags(T "/stack_max_size", "0\n", 0), 0);
	work();
	CHECK_EQ(max_size(), 0);
	CHECK(read_file(T "/stack_trace") > 0);
	CHECK(strstr(buf, disabled_note) != NULL);
	/* Switching off again changes nothing. */
	CHECK_EQ(write_flags(ENABLED, "0\n", 0), 0);
	work();
	CHECK_EQ(max_size(), 0);
}

int main(void)
{
	struct stat st;
	int own_sysfs = 0, own_tracefs = 0;
	utest_need_proc();
	if (stat("/sys/kernel", &st)) {
		mkdir("/sys", 0755);
		CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, NULL), 0);
		own_sysfs = 1;
	}
	if (stat(T "/trace", &st)) {
		CHECK_EQ(mount("nodev", T, "tracefs", 0, NULL), 0);
		own_tracefs = 1;
	}
	test_never_enabled();
	test_enabled();
	test_filter();
	test_disabled();
	if (own_tracefs)
		CHECK_EQ(umount(T), 0);
	if (own_sysfs)
		CHECK_EQ(umount("/sys"), 0);
	return utest_result();
}
