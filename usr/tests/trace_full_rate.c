/* Function tracing of every function on every processor, at full rate,
 * loses no event silently: with a small buffer and a busy process on each
 * processor, "trace_pipe" of an instance is read for the length of the
 * run, then recording stops and the rest is drained. Every event read is
 * one line, every loss one "CPU:N [LOST M EVENTS]" line with its count;
 * summed over the processors, the lines read must equal the events the
 * buffers say were read, and the losses reported the events they say were
 * overwritten, with none dropped and none left. Writes refused because
 * the writer came round to a page still being committed (an interrupt's
 * writer nested in another's, with so small a buffer) never enter the
 * buffer and are counted apart, as "commit overrun": printed, not
 * required to be 0. The length: trace_full_rate_seconds=N in the environment (from the
 * kernel command line when run as init), else 60. */
#define _GNU_SOURCE
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "utest.h"

#define T "/sys/kernel/tracing"
#define I T "/instances/fullrate"

static int write_file(const char *path, const char *text)
{
	return utest_write_file(path, text);
}

/* Keeps calling into the kernel on one processor until killed. */
static pid_t spin_on(int cpu)
{
	pid_t pid = fork();
	if (pid)
		return pid;
	cpu_set_t one;
	CPU_ZERO(&one);
	CPU_SET(cpu, &one);
	sched_setaffinity(0, sizeof(one), &one);
	int fd = open("/dev/null", O_WRONLY);
	for (;;) {
		getppid();
		(void)!write(fd, "x", 1);
	}
}

struct counts {
	unsigned long long lines, lost, unknown_lost, partial;
	char line[512];
	int len;
};

/* Counts whole lines; a loss line adds its count. */
static void take(struct counts *c, const char *data, long n)
{
	for (long i = 0; i < n; i++) {
		char ch = data[i];
		if (ch != '\n') {
			if (c->len < (int)sizeof(c->line) - 1)
				c->line[c->len++] = ch;
			continue;
		}
		c->line[c->len] = 0;
		int cpu;
		unsigned long long lost;
		if (sscanf(c->line, "CPU:%d [LOST %llu EVENTS]", &cpu, &lost) == 2)
			c->lost += lost;
		else if (strstr(c->line, "[LOST EVENTS]"))
			c->unknown_lost++;
		else
			c->lines++;
		c->len = 0;
	}
}

/* The sum over the processors of one counter of "per_cpu/cpuN/stats". */
static unsigned long long stat_sum(int cpus, const char *name)
{
	unsigned long long sum = 0;
	for (int cpu = 0; cpu < cpus; cpu++) {
		char path[128], text[1024], *p;
		snprintf(path, sizeof(path), I "/per_cpu/cpu%d/stats", cpu);
		int fd = open(path, O_RDONLY);
		long n = fd < 0 ? -1 : read(fd, text, sizeof(text) - 1);
		if (fd >= 0)
			close(fd);
		CHECK(n > 0);
		if (n <= 0)
			continue;
		text[n] = 0;
		size_t len = strlen(name);
		for (p = text; p && *p; p = strchr(p, '\n') ? strchr(p, '\n') + 1 : NULL)
			if (!strncmp(p, name, len) && p[len] == ':') {
				sum += strtoull(p + len + 1, NULL, 10);
				break;
			}
	}
	return sum;
}

static double now(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(void)
{
	struct stat st;
	const char *env = getenv("trace_full_rate_seconds");
	long seconds = env ? atol(env) : 60;
	int cpus = (int)sysconf(_SC_NPROCESSORS_ONLN);
	static char data[1 << 16];
	struct counts c = {0};

	CHECK(seconds > 0);
	if (cpus > 4)
		cpus = 4;
	if (stat("/sys/kernel", &st)) {
		mkdir("/sys", 0755);
		CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, NULL), 0);
	}
	if (stat(T "/trace", &st))
		CHECK_EQ(mount("nodev", T, "tracefs", 0, NULL), 0);
	CHECK_EQ(mkdir(I, 0755), 0);
	/* Small enough that the writers overrun the reader. */
	CHECK_EQ(write_file(I "/buffer_size_kb", "64"), 0);
	/* The tracer is chosen before its reader opens the pipe. */
	CHECK_EQ(write_file(I "/current_tracer", "function"), 0);
	int fd = open(I "/trace_pipe", O_RDONLY | O_NONBLOCK);
	CHECK(fd >= 0);
	pid_t spinners[4];
	for (int cpu = 0; cpu < cpus; cpu++)
		spinners[cpu] = spin_on(cpu);
	double end = now() + seconds;
	while (fd >= 0 && now() < end) {
		long n = read(fd, data, sizeof(data));
		if (n > 0)
			take(&c, data, n);
		else
			usleep(1000);
	}
	CHECK_EQ(write_file(I "/tracing_on", "0"), 0);
	for (int cpu = 0; cpu < cpus; cpu++) {
		kill(spinners[cpu], SIGKILL);
		waitpid(spinners[cpu], NULL, 0);
	}
	/* What is left, until the buffers are empty. */
	for (long n; fd >= 0 && (n = read(fd, data, sizeof(data))) > 0;)
		take(&c, data, n);
	CHECK_EQ(c.len, 0);
	unsigned long long read_events = stat_sum(cpus, "read events");
	unsigned long long overrun = stat_sum(cpus, "overrun");
	unsigned long long commit_overrun = stat_sum(cpus, "commit overrun");
	printf("trace_full_rate: %ld s on %d processors: %llu events read, %llu reported lost, %llu refused by "
	       "commit overruns\n",
	       seconds, cpus, c.lines, c.lost, commit_overrun);
	CHECK(c.lines > 0);
	CHECK_EQ(c.unknown_lost, 0);
	CHECK_EQ(c.lines, read_events);
	CHECK_EQ(c.lost, overrun);
	CHECK_EQ(stat_sum(cpus, "entries"), 0);
	CHECK_EQ(stat_sum(cpus, "dropped events"), 0);
	if (fd >= 0)
		close(fd);
	CHECK_EQ(write_file(I "/current_tracer", "nop"), 0);
	CHECK_EQ(rmdir(I), 0);
	return utest_result();
}
