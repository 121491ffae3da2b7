/* Helpers shared by the event-file test programs: waiting until another
 * process sleeps, reading a descriptor's fdinfo and a link's target. */
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "sigtest.h"

/* The state letter of a stat file of /proc, or 0. */
static inline char stat_state(const char *path)
{
	char buf[512];
	int fd, n;

	fd = open(path, O_RDONLY);
	if (fd < 0)
		return 0;
	n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return 0;
	buf[n] = 0;
	char *p = strrchr(buf, ')');
	return p && p[1] == ' ' ? p[2] : 0;
}

/* The state of process pid, or of thread tid of this process. */
static inline char proc_state(pid_t pid)
{
	char path[64];

	snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
	return stat_state(path);
}

static inline char thread_state(pid_t tid)
{
	char path[64];

	snprintf(path, sizeof(path), "/proc/self/task/%d/stat", (int)tid);
	return stat_state(path);
}

/* Waits until pid (or thread tid of this process) sleeps interruptibly;
 * 0 when it did within 20 s. A task that says it is about to block in a
 * call is in that call once it sleeps. */
static inline int wait_sleeping_in(pid_t pid, char (*state)(pid_t))
{
	for (int i = 0; i < 20000; i++) {
		if (state(pid) == 'S')
			return 0;
		msleep(1);
	}
	return -1;
}

static inline int wait_sleeping(pid_t pid) { return wait_sleeping_in(pid, proc_state); }
static inline int wait_thread_sleeping(pid_t tid) { return wait_sleeping_in(tid, thread_state); }

/* Reads /proc/self/fdinfo/FD into buf; the length or -1. */
static inline int read_fdinfo(int fd, char *buf, size_t size)
{
	char path[64];
	int f, n, total = 0;

	snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
	f = open(path, O_RDONLY);
	if (f < 0)
		return -1;
	while (total < (int)size - 1 && (n = read(f, buf + total, size - 1 - total)) > 0)
		total += n;
	close(f);
	buf[total] = 0;
	return total;
}

/* The target of /proc/self/fd/FD, or "" on failure. */
static inline const char *fd_link(int fd, char *buf, size_t size)
{
	char path[64];
	ssize_t n;

	snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
	n = readlink(path, buf, size - 1);
	buf[n > 0 ? n : 0] = 0;
	return buf;
}

/* How often needle occurs in hay. */
static inline int count_str(const char *hay, const char *needle)
{
	int n = 0;

	for (const char *p = hay; (p = strstr(p, needle)) != NULL; p += strlen(needle))
		n++;
	return n;
}
