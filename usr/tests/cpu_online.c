/* Processors taken offline and brought online through sysfs after boot,
 * when the start-up code and data are long gone: a processor left offline
 * at boot (maxcpus=) comes up, and the last one goes down and up again a
 * few times, running a pinned task each time it is up. Run as init it
 * mounts sysfs itself; with a single processor there is nothing to do. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "utest.h"

#define CPU_DIR "/sys/devices/system/cpu"

static int read_text(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	ssize_t n;

	if (fd < 0)
		return -1;
	n = read(fd, buf, size - 1);
	close(fd);
	if (n < 0)
		return -1;
	buf[n] = '\0';
	return 0;
}

static int write_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	ssize_t n;

	if (fd < 0)
		return -1;
	n = write(fd, text, strlen(text));
	close(fd);
	return n == (ssize_t)strlen(text) ? 0 : -1;
}

static int online(int cpu)
{
	char path[96], buf[16];

	snprintf(path, sizeof(path), CPU_DIR "/cpu%d/online", cpu);
	return read_text(path, buf, sizeof(buf)) ? -1 : atoi(buf);
}

static int set_online(int cpu, int on)
{
	char path[96];

	snprintf(path, sizeof(path), CPU_DIR "/cpu%d/online", cpu);
	return write_text(path, on ? "1\n" : "0\n");
}

/* A child pinned to cpu must run there: 0 when it did. */
static int runs_on(int cpu)
{
	int status;
	pid_t pid = fork();

	if (pid == 0) {
		cpu_set_t set;

		CPU_ZERO(&set);
		CPU_SET(cpu, &set);
		if (sched_setaffinity(0, sizeof(set), &set))
			_exit(2);
		for (int i = 0; i < 1000; i++)
			if (sched_getcpu() != cpu)
				_exit(3);
		_exit(0);
	}
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int main(void)
{
	char present[64];
	int last;

	if (access(CPU_DIR, F_OK)) {
		mkdir("/sys", 0755);
		CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, NULL), 0);
	}
	CHECK_EQ(read_text(CPU_DIR "/present", present, sizeof(present)), 0);
	/* "0" or "0-N": the last processor is N. */
	last = strchr(present, '-') ? atoi(strchr(present, '-') + 1) : 0;
	if (last == 0) {
		printf("cpu_online: one processor, nothing to take offline\n");
		utest_drain_output();
		return utest_result();
	}

	if (online(last) == 0) {
		/* Left offline at boot: it comes up now. */
		CHECK_EQ(set_online(last, 1), 0);
		CHECK_EQ(online(last), 1);
	}
	CHECK_EQ(online(last), 1);
	CHECK_EQ(runs_on(last), 0);
	for (int round = 0; round < 3; round++) {
		cpu_set_t set;

		CHECK_EQ(set_online(last, 0), 0);
		CHECK_EQ(online(last), 0);
		CPU_ZERO(&set);
		CPU_SET(last, &set);
		CHECK_ERR(sched_setaffinity(0, sizeof(set), &set), EINVAL);
		CHECK_EQ(set_online(last, 1), 0);
		CHECK_EQ(online(last), 1);
		CHECK_EQ(runs_on(last), 0);
	}
	printf("cpu_online: cpu%d offline and online 3 times: %d failures\n", last, utest_failures);
	utest_drain_output();
	return utest_result();
}
