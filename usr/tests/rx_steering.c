/* Receive steering files of a receive queue, in a fresh network
 * namespace's loopback device: rps_cpus takes and shows a processor mask
 * (an empty one removes the map, a bad one is refused), rps_flow_cnt
 * rounds a flow count up to a power of two and refuses a table too large
 * to describe. The namespace's "rps_default_mask" reads empty until
 * written and is installed on the queues of devices made after it. The
 * namespace dies with a map and a table installed, which its queue's
 * release must free. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nltest.h"
#include "utest.h"

#define RX0 "/tmp/rxs-sys/class/net/lo/queues/rx-0/"

static const char *read_path(const char *path)
{
	static char out[64];
	int fd = open(path, O_RDONLY);
	int n = fd < 0 ? -1 : (int)read(fd, out, sizeof(out) - 1);
	out[n > 0 ? n : 0] = 0;
	if (fd >= 0)
		close(fd);
	return out;
}

static int write_path(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	int n = write(fd, text, strlen(text));
	int err = n < 0 ? -errno : n;
	close(fd);
	return err;
}

static int file_write(const char *file, const char *text)
{
	char path[128];
	snprintf(path, sizeof(path), RX0 "%s", file);
	return write_path(path, text);
}

static const char *file_read(const char *file)
{
	char path[128];
	snprintf(path, sizeof(path), RX0 "%s", file);
	return read_path(path);
}

static void expect_read(const char *file, const char *want)
{
	const char *got = file_read(file);
	CHECK(strcmp(got, want) == 0);
	if (strcmp(got, want) != 0)
		fprintf(stderr, "%s reads \"%s\", not \"%s\"\n", file, got, want);
}

static void test_rps_cpus(void)
{
	struct stat st;

	CHECK_EQ(stat(RX0 "rps_cpus", &st), 0);
	CHECK_EQ(st.st_mode & 0777, 0644);
	expect_read("rps_cpus", "0\n");
	CHECK_EQ(file_write("rps_cpus", "1"), 1);
	expect_read("rps_cpus", "1\n");
	CHECK_EQ(file_write("rps_cpus", "0\n"), 2);
	expect_read("rps_cpus", "0\n");
	CHECK_EQ(file_write("rps_cpus", "zz"), -EINVAL);
	expect_read("rps_cpus", "0\n");
}

static void test_rps_flow_cnt(void)
{
	static const struct {
		const char *write;
		int ret;
		const char *reads;
	} cases[] = {
		{"100", 3, "128\n"},
		{"0x10", 4, "16\n"},
		{"1", 1, "1\n"},
		{"4294967297", -EINVAL, "1\n"}, /* 2^33 entries: no 32-bit mask */
		{"-1", -EINVAL, "1\n"},
		{"0", 1, "0\n"},
	};

	expect_read("rps_flow_cnt", "0\n");
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		CHECK_EQ(file_write("rps_flow_cnt", cases[i].write), cases[i].ret);
		expect_read("rps_flow_cnt", cases[i].reads);
	}
}

#define DEFAULT_MASK "/proc/sys/net/core/rps_default_mask"

/* A device made after the namespace's default mask is set starts with it;
 * one made before keeps its own. */
static void test_default_mask(void)
{
	CHECK(strcmp(read_path(DEFAULT_MASK), "0\n") == 0);
	CHECK_EQ(write_path(DEFAULT_MASK, "zz"), -EINVAL);
	CHECK_EQ(write_path(DEFAULT_MASK, "1"), 1);
	CHECK(strcmp(read_path(DEFAULT_MASK), "1\n") == 0);
	expect_read("rps_cpus", "0\n");

	pid_t pid = fork();
	if (pid == 0) {
		int null = open("/dev/null", O_WRONLY);
		dup2(null, 1);
		execl("/bin/busybox", "ip", "link", "add", "name", "rxs0", "type", "netkit", (char *)NULL);
		_exit(127);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	const char *got = read_path("/tmp/rxs-sys/class/net/rxs0/queues/rx-0/rps_cpus");
	CHECK(strcmp(got, "1\n") == 0);
	if (strcmp(got, "1\n") != 0)
		fprintf(stderr, "new device's rps_cpus reads \"%s\"\n", got);
	CHECK_EQ(write_path(DEFAULT_MASK, "0"), 1);
	CHECK(strcmp(read_path(DEFAULT_MASK), "0\n") == 0);
}

static void run_tests(void)
{
	mkdir("/tmp/rxs-sys", 0755);
	CHECK_EQ(mount("sysfs", "/tmp/rxs-sys", "sysfs", 0, NULL), 0);
	test_rps_cpus();
	test_rps_flow_cnt();
	test_default_mask();
	CHECK_EQ(file_write("rps_cpus", "1"), 1);
	CHECK_EQ(file_write("rps_flow_cnt", "64"), 2);
	umount("/tmp/rxs-sys");
}

int main(void)
{
	return utest_in_new_netns(run_tests);
}
