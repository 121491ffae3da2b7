/* What the guest benchmarks read under "-icount shift=0", where the
 * time-stamp counter counts executed instructions: the counter, small
 * files of /proc and /sys, and the time the processors spent idle. */
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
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
 * run, in nanoseconds (10 ms steps), from the "cpu" line of /proc/stat;
 * a benchmark that cannot read it stops. */
static inline uint64_t idle_ns(void)
{
	char buf[512];
	unsigned long long user, nice, sys, idle = 0, iowait = 0;
	if (!read_file("/proc/stat", buf, sizeof(buf)) ||
	    sscanf(buf, "cpu %llu %llu %llu %llu %llu", &user, &nice, &sys, &idle, &iowait) != 5) {
		fprintf(stderr, "bench: no idle time in /proc/stat\n");
		_exit(1);
	}
	return (idle + iowait) * 10000000ull;
}

/* /proc/stat's idle time comes from the per-tick counters until the
 * dynamic tick starts (with high-resolution timers, once the boot has
 * left its early clock source), then from the tick-less accounting,
 * which starts from nothing: a case measured across the change sees idle
 * time go back. Waits up to 10 s for that clock source to go, then a few
 * ticks for the switch. */
static inline void idle_accounting_settle(void)
{
	static const char cs[] = "/sys/devices/system/clocksource/clocksource0/current_clocksource";
	const struct timespec step = {0, 10000000}, ticks = {0, 50000000};
	char buf[64];
	for (int i = 0; i < 1000; i++) {
		if (!read_file(cs, buf, sizeof(buf)) || strncmp(buf, "tsc-early", 9) != 0)
			break;
		nanosleep(&step, NULL);
	}
	nanosleep(&ticks, NULL);
}
