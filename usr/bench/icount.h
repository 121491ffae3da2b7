/* What the guest benchmarks read under "-icount shift=0", where the
 * time-stamp counter counts executed instructions: the counter, small
 * files of /proc and /sys, and the time the processors spent idle. */
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

static inline uint64_t rdtsc(void)
{
	uint32_t lo, hi;
	__asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return ((uint64_t)hi << 32) | lo;
}

/* The start of a small file, NUL-terminated; false when unreadable. */
static inline int read_file(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	ssize_t n = fd < 0 ? -1 : read(fd, buf, size - 1);
	if (fd >= 0)
		close(fd);
	if (n <= 0)
		return 0;
	buf[n] = 0;
	return 1;
}

/* The time all processors spent idle or waiting for I/O with nothing to
 * run, in nanoseconds (10 ms steps), from the "cpu" line of /proc/stat. */
static inline uint64_t idle_ns(void)
{
	char buf[512];
	if (!read_file("/proc/stat", buf, sizeof(buf)))
		return 0;
	unsigned long long user, nice, sys, idle = 0, iowait = 0;
	if (sscanf(buf, "cpu %llu %llu %llu %llu %llu", &user, &nice, &sys, &idle, &iowait) != 5)
		return 0;
	return (idle + iowait) * 10000000ull;
}
