/* The tick profiler as a program sees it: /proc/profile appears only once
 * profiling is switched on through /sys/kernel/profiling (once: a second
 * switch is refused), holds the bucket size and one counter per bucket of
 * text, counts time spent in the kernel, refuses a tick multiplier and
 * resets its counters on any other write. Run as init it mounts /proc and
 * sysfs. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "utest.h"

#define PROF "/proc/profile"
/* The header word and one word per bucket of the text, which lies within
 * a 16 MiB window. */
static off_t prof_size;

/* The sum of every counter, or -1 when the file cannot be read whole. */
static long long counter_sum(void)
{
	static uint32_t buf[65536];
	long long sum = 0;
	off_t off = 4;
	ssize_t n;
	int fd = open(PROF, O_RDONLY);

	if (fd < 0)
		return -1;
	while ((n = pread(fd, buf, sizeof(buf), off)) > 0) {
		for (ssize_t i = 0; i < n / 4; i++)
			sum += buf[i];
		off += n;
	}
	close(fd);
	return off == prof_size ? sum : -1;
}

/* Time in the kernel: copies from /dev/zero for about a second. */
static void kernel_work(void)
{
	static char buf[1 << 20];
	struct timespec start, now;
	int fd = open("/dev/zero", O_RDONLY);

	clock_gettime(CLOCK_MONOTONIC, &start);
	do {
		for (int i = 0; i < 16; i++)
			CHECK(read(fd, buf, sizeof(buf)) == (ssize_t)sizeof(buf));
		clock_gettime(CLOCK_MONOTONIC, &now);
	} while (now.tv_sec - start.tv_sec < 2);
	close(fd);
}

int main(void)
{
	char buf[64];
	struct stat st;
	uint32_t header = 0;
	uint32_t multiplier = 2;

	utest_need_proc();
	if (access("/sys/kernel", F_OK))
		mount("sysfs", "/sys", "sysfs", 0, NULL);

	/* Off at boot: no file, and the switch reads 0. */
	CHECK(utest_read_file("/sys/kernel/profiling", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "0\n"));
	CHECK_ERR(access(PROF, F_OK), ENOENT);

	/* Shift 2 through the switch, which turns on once only. */
	CHECK_EQ(utest_write_file("/sys/kernel/profiling", "2"), 0);
	CHECK(utest_read_file("/sys/kernel/profiling", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "1\n"));
	CHECK_EQ(utest_write_file("/sys/kernel/profiling", "2"), EEXIST);

	CHECK_EQ(stat(PROF, &st), 0);
	prof_size = st.st_size;
	CHECK(prof_size > 4 && prof_size <= (16 << 20) + 4 && prof_size % 4 == 0);
	CHECK_EQ(st.st_mode & 0777, 0644);
	int fd = open(PROF, O_RDWR);
	CHECK(fd >= 0);
	/* The header, the bucket size in bytes, read in two pieces. */
	CHECK_EQ(pread(fd, &header, 2, 0), 2);
	CHECK_EQ(pread(fd, (char *)&header + 2, 2, 2), 2);
	CHECK_EQ(header, 4);
	/* Reads stop at the end of the counters. */
	CHECK_EQ(pread(fd, buf, sizeof(buf), prof_size - 2), 2);
	CHECK_EQ(pread(fd, buf, sizeof(buf), prof_size), 0);

	kernel_work();
	long long before = counter_sum();
	CHECK(before > 0);

	/* Four bytes are a tick multiplier: refused, nothing reset. */
	CHECK_ERR(pwrite(fd, &multiplier, 4, 0), EINVAL);
	CHECK(counter_sum() >= before);
	/* Any other write resets: what counts again while the counters are
	 * read is far less than two seconds of copying. */
	CHECK_EQ(pwrite(fd, "x", 1, 0), 1);
	long long after = counter_sum();
	CHECK(after >= 0 && after < before);
	close(fd);

	printf("profile: %d failures (%lld hits, %lld after the reset)\n", utest_failures, before, after);
	utest_drain_output();
	return utest_result();
}
