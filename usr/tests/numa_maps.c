/* Memory policies in text: /proc/self/numa_maps shows each area's policy,
 * its name and where its resident pages are; tmpfs takes a policy for its
 * files with "mpol=" and shows it in the mount table; the NUMA balancing
 * switch is kernel.numa_balancing, and an unknown "numa_balancing=" boot
 * value is reported and leaves start-up's own choice. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utest.h"

#define PAGE 4096UL
#define NR_MBIND 237
#define NR_GET_MEMPOLICY 239
#define MPOL_BIND 2
#define MPOL_INTERLEAVE 3
#define MPOL_F_STATIC (1 << 15)
#define GET_MEMS_ALLOWED 4
#define MNT "/numa_maps_tmp"

static char text[1 << 16];

/* The whole of a small file, as a string; empty when unreadable. */
static const char *read_file(const char *path)
{
	int fd = open(path, O_RDONLY);
	size_t len = 0;
	ssize_t n;

	text[0] = 0;
	if (fd < 0)
		return text;
	while (len < sizeof(text) - 1 && (n = read(fd, text + len, sizeof(text) - 1 - len)) > 0)
		len += (size_t)n;
	text[len] = 0;
	close(fd);
	return text;
}

/* The numa_maps line of the area at addr, without its newline. */
static const char *area_line(const void *addr, char *line, size_t size)
{
	char start[32];
	const char *p;

	snprintf(start, sizeof(start), "%08lx ", (unsigned long)addr);
	line[0] = 0;
	for (p = read_file("/proc/self/numa_maps"); *p;) {
		const char *end = strchr(p, '\n');
		size_t len = end ? (size_t)(end - p) : strlen(p);

		if (!strncmp(p, start, strlen(start))) {
			snprintf(line, size, "%.*s", (int)len, p);
			break;
		}
		p += len + (end ? 1 : 0);
	}
	return line;
}

/* The lowest node with memory and how many have memory. */
static int memory_nodes(int *first)
{
	unsigned long mask = 0;

	if (syscall(NR_GET_MEMPOLICY, NULL, &mask, 64, NULL, GET_MEMS_ALLOWED) || !mask)
		return 0;
	*first = __builtin_ctzl(mask);
	return __builtin_popcountl(mask);
}

/* The " N<node>=<pages>" field of a line, 0 when absent. */
static long node_pages(const char *line, int node)
{
	char key[16];
	const char *p;

	snprintf(key, sizeof(key), " N%d=", node);
	p = strstr(line, key);
	return p ? strtol(p + strlen(key), NULL, 10) : 0;
}

static long all_node_pages(const char *line)
{
	long sum = 0;

	for (int node = 0; node < 64; node++)
		sum += node_pages(line, node);
	return sum;
}

static void anonymous_areas(int first)
{
	char line[512], want[128];
	unsigned long mask = 1UL << first;
	char *p = mmap(NULL, 8 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

	CHECK(p != MAP_FAILED);
	if (p == MAP_FAILED)
		return;
	/* Nothing resident: the address and the policy alone. */
	snprintf(want, sizeof(want), "%08lx default", (unsigned long)p);
	CHECK(!strcmp(area_line(p, line, sizeof(line)), want));

	memset(p, 1, 4 * PAGE);
	area_line(p, line, sizeof(line));
	CHECK(strstr(line, " default anon=4 dirty=4 ") != NULL);
	CHECK(strstr(line, " kernelpagesize_kB=4") != NULL);
	CHECK(strstr(line, "mapped=") == NULL);
	/* Pages come from the node of the processor that touched them. */
	CHECK_EQ(all_node_pages(line), 4);

	/* Shared with a child after fork, each page is mapped twice. */
	{
		int go[2], pid;

		CHECK_EQ(pipe(go), 0);
		pid = fork();
		if (pid == 0) {
			char c;

			close(go[1]);
			_exit(read(go[0], &c, 1) < 0);
		}
		close(go[0]);
		area_line(p, line, sizeof(line));
		CHECK(strstr(line, " mapmax=2 ") != NULL);
		close(go[1]);
		CHECK(pid > 0 && waitpid(pid, NULL, 0) == pid);
	}

	/* A region's own policy, and its flags, split the area. */
	CHECK_EQ(syscall(NR_MBIND, p + 4 * PAGE, 2 * PAGE, MPOL_BIND, &mask, 64, 0), 0);
	CHECK_EQ(syscall(NR_MBIND, p + 6 * PAGE, 2 * PAGE, MPOL_INTERLEAVE | MPOL_F_STATIC, &mask, 64, 0), 0);
	snprintf(want, sizeof(want), "%08lx bind:%d", (unsigned long)(p + 4 * PAGE), first);
	CHECK(!strcmp(area_line(p + 4 * PAGE, line, sizeof(line)), want));
	snprintf(want, sizeof(want), "%08lx interleave=static:%d", (unsigned long)(p + 6 * PAGE), first);
	CHECK(!strcmp(area_line(p + 6 * PAGE, line, sizeof(line)), want));
	munmap(p, 8 * PAGE);

	/* The stack is named. */
	CHECK(strstr(read_file("/proc/self/numa_maps"), " stack") != NULL);
}

/* The mount table's tmpfs line for MNT. */
static const char *mount_line(char *line, size_t size)
{
	const char *p = strstr(read_file("/proc/mounts"), " " MNT " tmpfs ");
	const char *end = p ? strchr(p, '\n') : NULL;

	snprintf(line, size, "%.*s", p ? (int)(end ? end - p : (long)strlen(p)) : 0, p ? p : "");
	return line;
}

static void tmpfs_policy(int first, int nodes)
{
	char opts[64], line[512], want[64];
	int node = nodes >= 2 ? first + 1 : first;
	int fd;
	char *p;

	mkdir(MNT, 0755);
	CHECK_ERR(mount("tmpfs", MNT, "tmpfs", 0, "mpol=bogus"), EINVAL);
	CHECK_ERR(mount("tmpfs", MNT, "tmpfs", 0, "mpol=prefer:0,1"), EINVAL);
	CHECK_ERR(mount("tmpfs", MNT, "tmpfs", 0, "mpol=bind:1000"), EINVAL);

	/* The default shows nothing. */
	CHECK_EQ(mount("tmpfs", MNT, "tmpfs", 0, "mpol=default"), 0);
	CHECK(strstr(mount_line(line, sizeof(line)), "mpol") == NULL);
	CHECK_EQ(umount(MNT), 0);

	snprintf(opts, sizeof(opts), "mpol=bind=static:%d", node);
	if (mount("tmpfs", MNT, "tmpfs", 0, opts)) {
		CHECK(!"mount with a bind policy");
		return;
	}
	snprintf(want, sizeof(want), ",mpol=bind=static:%d", node);
	CHECK(strstr(mount_line(line, sizeof(line)), want) != NULL);

	/* The file's pages come from the mount's node, and its mapping shows
	 * the file's policy and a name with its space escaped. */
	fd = open(MNT "/a b", O_RDWR | O_CREAT, 0600);
	CHECK(fd >= 0);
	CHECK_EQ(ftruncate(fd, 3 * PAGE), 0);
	p = mmap(NULL, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(p != MAP_FAILED);
	if (p != MAP_FAILED) {
		memset(p, 2, 3 * PAGE);
		area_line(p, line, sizeof(line));
		snprintf(want, sizeof(want), " bind=static:%d file=" MNT "/a\\040b dirty=3 ", node);
		CHECK(strstr(line, want) != NULL);
		CHECK(strstr(line, "anon=") == NULL);
		CHECK_EQ(node_pages(line, node), 3);
		munmap(p, 3 * PAGE);
	}
	close(fd);
	CHECK_EQ(umount(MNT), 0);

	/* Interleaving over every node with memory when none is named. */
	CHECK_EQ(mount("tmpfs", MNT, "tmpfs", 0, "mpol=interleave"), 0);
	if (nodes == 1)
		snprintf(want, sizeof(want), ",mpol=interleave:%d", first);
	else
		snprintf(want, sizeof(want), ",mpol=interleave:%d-%d", first, first + nodes - 1);
	CHECK(strstr(mount_line(line, sizeof(line)), want) != NULL);
	CHECK_EQ(umount(MNT), 0);
	rmdir(MNT);
}

static int write_fd(int fd, const char *value)
{
	return write(fd, value, strlen(value)) < 0 ? errno : 0;
}

static int write_setting(const char *value)
{
	return utest_write_file("/proc/sys/kernel/numa_balancing", value);
}

static void balancing_switch(int nodes)
{
	char saved[16];
	int pid, status;

	snprintf(saved, sizeof(saved), "%s", read_file("/proc/sys/kernel/numa_balancing"));
	/* On by start-up's choice with several nodes, else off. */
	CHECK(!strcmp(saved, nodes > 1 ? "1\n" : "0\n"));

	CHECK_EQ(write_setting("3"), 0);
	CHECK(!strcmp(read_file("/proc/sys/kernel/numa_balancing"), "3\n"));
	CHECK_EQ(write_setting("4"), 0);
	CHECK(!strcmp(read_file("/proc/sys/kernel/numa_balancing"), "4\n"));
	CHECK_EQ(write_setting("5"), EINVAL);
	CHECK_EQ(write_setting("-1"), EINVAL);
	CHECK(!strcmp(read_file("/proc/sys/kernel/numa_balancing"), "4\n"));

	/* Only the administrator switches it, even through a file opened
	 * by one. */
	pid = fork();
	if (pid == 0) {
		int fd = open("/proc/sys/kernel/numa_balancing", O_WRONLY);

		if (fd < 0 || setuid(65534))
			_exit(2);
		_exit(write_fd(fd, "0") == EPERM ? 0 : 1);
	}
	CHECK(pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(!strcmp(read_file("/proc/sys/kernel/numa_balancing"), "4\n"));
	CHECK_EQ(write_setting(saved), 0);
}

/* Booted with "numa_balancing=foo": a warning, and start-up decides. */
static void boot_parameter(int nodes)
{
	static char log[1 << 18];
	int n;

	if (!strstr(read_file("/proc/cmdline"), "numa_balancing=foo"))
		return;
	n = klogctl(3, log, sizeof(log) - 1);
	CHECK(n > 0);
	if (n <= 0)
		return;
	log[n] = 0;
	CHECK(strstr(log, "mempolicy: Unable to parse numa_balancing=\n") != NULL);
	if (nodes > 1)
		CHECK(strstr(log, "mempolicy: Enabling automatic NUMA balancing. Configure with numa_balancing= or "
				  "the kernel.numa_balancing sysctl\n") != NULL);
}

int main(void)
{
	int first = 0, nodes;

	utest_need_proc();
	nodes = memory_nodes(&first);
	CHECK(nodes >= 1);
	anonymous_areas(first);
	tmpfs_policy(first, nodes);
	balancing_switch(nodes);
	boot_parameter(nodes);
	return utest_result();
}
