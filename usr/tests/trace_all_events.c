/* Every trace event enabled at once in an instance, under load on every
 * processor (system calls, file writes, forks and exits), keeps the
 * system up: the records are read as text through "trace_pipe" for the
 * length of the run, then the events are switched off and the instance
 * removed. The length: trace_all_events_seconds=N in the environment
 * (from the kernel command line when run as init), else 10. */
#define _GNU_SOURCE
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "utest.h"

#define T "/sys/kernel/tracing"
#define I T "/instances/allevents"

/* Keeps one processor busy with calls, file writes and short-lived
 * children until killed. */
static pid_t load_on(int cpu)
{
	pid_t pid = fork();
	if (pid)
		return pid;
	cpu_set_t one;
	CPU_ZERO(&one);
	CPU_SET(cpu, &one);
	sched_setaffinity(0, sizeof(one), &one);
	char path[64];
	snprintf(path, sizeof(path), "/tmp/allevents.%d", cpu);
	for (;;) {
		int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
		if (fd >= 0) {
			(void)!write(fd, path, sizeof(path));
			close(fd);
		}
		pid_t child = fork();
		if (child == 0)
			_exit(0);
		if (child > 0)
			waitpid(child, NULL, 0);
		getppid();
	}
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
	const char *env = getenv("trace_all_events_seconds");
	long seconds = env ? atol(env) : 10;
	int cpus = (int)sysconf(_SC_NPROCESSORS_ONLN);
	static char data[1 << 16];
	unsigned long long bytes = 0, lines = 0;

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
	CHECK_EQ(utest_write_file(I "/events/enable", "1"), 0);
	int fd = open(I "/trace_pipe", O_RDONLY | O_NONBLOCK);
	CHECK(fd >= 0);
	pid_t loaders[4];
	for (int cpu = 0; cpu < cpus; cpu++)
		loaders[cpu] = load_on(cpu);
	double end = now() + seconds;
	while (fd >= 0 && now() < end) {
		long n = read(fd, data, sizeof(data));
		if (n <= 0) {
			usleep(1000);
			continue;
		}
		bytes += (unsigned long long)n;
		for (long i = 0; i < n; i++)
			lines += data[i] == '\n';
	}
	for (int cpu = 0; cpu < cpus; cpu++) {
		kill(loaders[cpu], SIGKILL);
		waitpid(loaders[cpu], NULL, 0);
	}
	CHECK_EQ(utest_write_file(I "/events/enable", "0"), 0);
	if (fd >= 0)
		close(fd);
	printf("trace_all_events: %ld s on %d processors: %llu lines read (%llu bytes)\n", seconds, cpus, lines, bytes);
	CHECK(lines > 0);
	CHECK_EQ(rmdir(I), 0);
	return utest_result();
}
