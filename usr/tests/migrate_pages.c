/* Moving pages between memory nodes: move_pages reports where each page
 * is (or why it cannot say), refuses bad flags and nodes, and leaves a page
 * already on the asked node alone; on a machine of two or more nodes it
 * moves a written page to another node, and migrate_pages brings every
 * page of the process back, with the bytes unchanged. mbind sets a range's
 * policy, refuses bad arguments and holes, reports pages off the policy's
 * nodes with MPOL_MF_STRICT, and with MPOL_MF_MOVE moves them: onto the
 * bound node, spread over the interleaved ones, and a page shared with a
 * child only with MPOL_MF_MOVE_ALL. On shared memory the policy belongs
 * to the file's pages, whichever mapping touches them. The weights of
 * weighted interleaving are set through sysfs. A task in a cpuset of one
 * node takes its pages there, even on another node's processor, and may
 * name no other node to its policy or to move_pages. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utest.h"

#define PAGE 4096UL
#define NR_MIGRATE_PAGES 256
#define NR_MOVE_PAGES 279
#define NR_MBIND 237
#define NR_GET_MEMPOLICY 239
#define NR_SET_MEMPOLICY 238
#define NR_MEMFD_CREATE 319
#define STRICT 1
#define MOVE 2 /* pages this process alone maps */
#define MOVE_ALL 4
#define MPOL_DEFAULT 0
#define MPOL_BIND 2
#define MPOL_INTERLEAVE 3
#define MPOL_WEIGHTED_INTERLEAVE 6
#define GET_ADDR 2
#define GET_MEMS_ALLOWED 4
#define CG "/sys/fs/cgroup"

static long move_pages(int pid, unsigned long n, void **pages, const int *nodes, int *status, int flags)
{
	return syscall(NR_MOVE_PAGES, pid, n, pages, nodes, status, flags);
}

static long migrate_pages(int pid, unsigned long maxnode, const unsigned long *from, const unsigned long *to)
{
	return syscall(NR_MIGRATE_PAGES, pid, maxnode, from, to);
}

static long mbind(void *addr, unsigned long len, int mode, const unsigned long *mask, unsigned long maxnode,
		  unsigned int flags)
{
	return syscall(NR_MBIND, addr, len, mode, mask, maxnode, flags);
}

static long get_mempolicy(int *mode, unsigned long *mask, unsigned long maxnode, void *addr, unsigned long flags)
{
	return syscall(NR_GET_MEMPOLICY, mode, mask, maxnode, addr, flags);
}

/* The nodes this process may use, which are the nodes with memory. */
static int nodes_with_memory(void)
{
	unsigned long mask = 0;

	if (get_mempolicy(NULL, &mask, 64, NULL, GET_MEMS_ALLOWED))
		return 0;
	return __builtin_popcountl(mask);
}

/* The node of each of n pages from p, in status. */
static void where(char *p, unsigned long n, int *status)
{
	void *pages[16];

	for (unsigned long i = 0; i < n; i++)
		pages[i] = p + i * PAGE;
	CHECK_EQ(move_pages(0, n, pages, NULL, status, 0), 0);
}

static void mbind_one_node(void)
{
	char *p = mmap(NULL, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	unsigned long node0 = 1, got = 0;
	int mode = -1;

	CHECK(p != MAP_FAILED);
	memset(p, 7, 4 * PAGE);
	CHECK_EQ(mbind(p, 4 * PAGE, MPOL_BIND, &node0, 64, STRICT | MOVE), 0);
	CHECK_EQ(get_mempolicy(&mode, &got, 64, p + PAGE, GET_ADDR), 0);
	CHECK_EQ(mode, MPOL_BIND);
	CHECK_EQ(got, 1);

	CHECK_ERR(mbind(p, PAGE, MPOL_BIND, &node0, 64, 8), EINVAL);
	CHECK_ERR(mbind(p + 1, PAGE, MPOL_BIND, &node0, 64, 0), EINVAL);
	CHECK_ERR(mbind(p, PAGE, 99, &node0, 64, 0), EINVAL);
	/* A hole in the range: refused, except for the default policy. */
	CHECK_EQ(munmap(p + 2 * PAGE, PAGE), 0);
	CHECK_ERR(mbind(p, 4 * PAGE, MPOL_BIND, &node0, 64, 0), EFAULT);
	CHECK_EQ(mbind(p, 4 * PAGE, MPOL_DEFAULT, NULL, 0, 0), 0);
	CHECK_EQ(get_mempolicy(&mode, NULL, 0, p, GET_ADDR), 0);
	CHECK_EQ(mode, MPOL_DEFAULT);
	for (int i = 0; i < 4; i++)
		if (i != 2)
			CHECK_EQ(p[i * PAGE + 100], 7);
	munmap(p, 4 * PAGE);
}

static void mbind_between_nodes(void)
{
	const unsigned long n = 8;
	char *p = mmap(NULL, n * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	unsigned long node0 = 1, node1 = 2, both = 3, got = 0;
	int status[16], mode = -1, on[2] = {0, 0};

	CHECK(p != MAP_FAILED);
	CHECK_EQ(mbind(p, n * PAGE, MPOL_BIND, &node0, 64, 0), 0);
	for (unsigned long i = 0; i < n; i++)
		memset(p + i * PAGE, (int)(0x40 + i), PAGE);
	where(p, n, status);
	for (unsigned long i = 0; i < n; i++)
		CHECK_EQ(status[i], 0);

	/* Strict alone: the pages off node 1 make it fail, and the policy
	 * stays as it was. */
	CHECK_ERR(mbind(p, n * PAGE, MPOL_BIND, &node1, 64, STRICT), EIO);
	CHECK_EQ(get_mempolicy(&mode, &got, 64, p, GET_ADDR), 0);
	CHECK_EQ(mode, MPOL_BIND);
	CHECK_EQ(got, 1);

	CHECK_EQ(mbind(p, n * PAGE, MPOL_BIND, &node1, 64, MOVE | STRICT), 0);
	where(p, n, status);
	for (unsigned long i = 0; i < n; i++) {
		CHECK_EQ(status[i], 1);
		CHECK_EQ(p[i * PAGE], (char)(0x40 + i));
		CHECK_EQ(p[i * PAGE + PAGE - 1], (char)(0x40 + i));
	}

	/* Interleaving moves the pages that are off its nodes to alternate
	 * ones: from a third node onto nodes 0 and 1. */
	if (nodes_with_memory() >= 3) {
		unsigned long node2 = 4;

		CHECK_EQ(mbind(p, n * PAGE, MPOL_BIND, &node2, 64, MOVE), 0);
		CHECK_EQ(mbind(p, n * PAGE, MPOL_INTERLEAVE, &both, 64, MOVE | STRICT), 0);
		where(p, n, status);
		for (unsigned long i = 0; i < n; i++) {
			CHECK(status[i] == 0 || status[i] == 1);
			if (status[i] == 0 || status[i] == 1)
				on[status[i]]++;
			if (i)
				CHECK(status[i] != status[i - 1]);
			CHECK_EQ(p[i * PAGE + 17], (char)(0x40 + i));
		}
		CHECK_EQ(on[0], n / 2);
		CHECK_EQ(on[1], n / 2);
	}

	/* A page a child maps too moves only when all pages are asked for. */
	CHECK_EQ(mbind(p, n * PAGE, MPOL_BIND, &node0, 64, MOVE), 0);
	pid_t child = fork();
	if (child == 0) {
		pause();
		_exit(0);
	}
	CHECK(child > 0);
	CHECK_EQ(mbind(p, PAGE, MPOL_BIND, &node1, 64, MOVE), 0);
	where(p, 1, status);
	CHECK_EQ(status[0], 0);
	CHECK_EQ(mbind(p, PAGE, MPOL_BIND, &node1, 64, MOVE_ALL), 0);
	where(p, 1, status);
	CHECK_EQ(status[0], 1);
	CHECK_EQ(p[5], 0x40);
	kill(child, SIGKILL);
	waitpid(child, NULL, 0);

	/* New pages of a bound range come from its node. */
	char *q = mmap(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(q != MAP_FAILED);
	CHECK_EQ(mbind(q, 2 * PAGE, MPOL_BIND, &node1, 64, 0), 0);
	q[0] = q[PAGE] = 1;
	where(q, 2, status);
	CHECK_EQ(status[0], 1);
	CHECK_EQ(status[1], 1);
	munmap(q, 2 * PAGE);
	munmap(p, n * PAGE);
}

static void queries_and_errors(void)
{
	char *p = mmap(NULL, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	volatile char sink;
	void *pages[4];
	int status[4] = {99, 99, 99, 99}, nodes[4] = {0, 0, 0, 0}, here;

	CHECK(p != MAP_FAILED);
	CHECK_EQ(munmap(p + 3 * PAGE, PAGE), 0);
	p[0] = 1;	     /* written: on a node */
	sink = p[2 * PAGE]; /* read only: the zero page */
	(void)sink;
	for (int i = 0; i < 4; i++)
		pages[i] = p + i * PAGE;
	CHECK_EQ(move_pages(0, 4, pages, NULL, status, 0), 0);
	CHECK(status[0] >= 0 && status[0] < nodes_with_memory());
	here = status[0];
	CHECK_EQ(status[1], -ENOENT); /* never touched */
	CHECK_EQ(status[2], -EFAULT); /* the zero page */
	CHECK_EQ(status[3], -EFAULT); /* unmapped */

	CHECK_ERR(move_pages(0, 1, pages, nodes, status, 1), EINVAL);
	nodes[0] = 1024;
	CHECK_ERR(move_pages(0, 1, pages, nodes, status, MOVE), ENODEV);
	/* Already there: its node is reported and nothing moves. */
	nodes[0] = here;
	status[0] = 99;
	CHECK_EQ(move_pages(0, 1, pages, nodes, status, MOVE), 0);
	CHECK_EQ(status[0], here);
	CHECK_ERR(move_pages(999999, 1, pages, NULL, status, 0), ESRCH);

	unsigned long zero = 1, none = 0;
	CHECK_ERR(migrate_pages(999999, 64, &zero, &zero), ESRCH);
	CHECK_ERR(migrate_pages(0, 64, &zero, &none), EINVAL);
	CHECK_EQ(migrate_pages(0, 64, &zero, &zero), 0);
	munmap(p, 3 * PAGE);
}

static void between_nodes(void)
{
	const unsigned long n = 16;
	char *p = mmap(NULL, n * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	void *pages[16];
	int status[16], nodes[16];
	unsigned long node0 = 1, node1 = 2;

	CHECK(p != MAP_FAILED);
	for (unsigned long i = 0; i < n; i++) {
		memset(p + i * PAGE, (int)(i + 1), PAGE);
		pages[i] = p + i * PAGE;
		nodes[i] = 1;
	}
	CHECK_EQ(move_pages(0, n, pages, nodes, status, MOVE), 0);
	for (unsigned long i = 0; i < n; i++)
		CHECK_EQ(status[i], 1);
	CHECK_EQ(move_pages(0, n, pages, NULL, status, 0), 0);
	for (unsigned long i = 0; i < n; i++)
		CHECK_EQ(status[i], 1);

	/* Everything of this process on node 1 goes to node 0. A file page
	 * the program maps twice (its last text page is its first data page)
	 * is isolated at the first mapping and counts as left behind at the
	 * second, so a few pages may be reported. */
	long left = migrate_pages(0, 64, &node1, &node0);
	CHECK(left >= 0 && left <= 4);
	CHECK_EQ(move_pages(0, n, pages, NULL, status, 0), 0);
	for (unsigned long i = 0; i < n; i++) {
		CHECK_EQ(status[i], 0);
		CHECK_EQ(p[i * PAGE], (char)(i + 1));
		CHECK_EQ(p[i * PAGE + PAGE - 1], (char)(i + 1));
	}
	munmap(p, n * PAGE);
}

/* A policy set on a shared-memory mapping belongs to the file's pages:
 * pages first touched through another mapping of the same file come from
 * the nodes of the range's policy, and a policy over part of a range
 * splits it. */
static void mbind_shared_memory(void)
{
	const unsigned long n = 8;
	int fd = (int)syscall(NR_MEMFD_CREATE, "mbind", 0);
	unsigned long node0 = 1, node1 = 2, got = 0;
	int status[16], mode = -1;

	CHECK(fd >= 0);
	CHECK_EQ(ftruncate(fd, (off_t)(n * PAGE)), 0);
	char *a = mmap(NULL, n * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	char *b = mmap(NULL, n * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(a != MAP_FAILED && b != MAP_FAILED);
	CHECK_EQ(mbind(a, n * PAGE, MPOL_BIND, &node0, 64, 0), 0);
	CHECK_EQ(mbind(a + 2 * PAGE, 4 * PAGE, MPOL_BIND, &node1, 64, 0), 0);
	CHECK_EQ(get_mempolicy(&mode, &got, 64, b + 3 * PAGE, GET_ADDR), 0);
	CHECK_EQ(mode, MPOL_BIND);
	CHECK_EQ(got, node1);
	for (unsigned long i = 0; i < n; i++)
		b[i * PAGE] = (char)i;
	where(b, n, status);
	for (unsigned long i = 0; i < n; i++)
		CHECK_EQ(status[i], i >= 2 && i < 6 ? 1 : 0);
	/* Back to the default for the middle: the rest keeps node 0. */
	CHECK_EQ(mbind(a + 2 * PAGE, 4 * PAGE, MPOL_DEFAULT, NULL, 0, 0), 0);
	CHECK_EQ(get_mempolicy(&mode, NULL, 0, b + 3 * PAGE, GET_ADDR), 0);
	CHECK_EQ(mode, MPOL_DEFAULT);
	CHECK_EQ(get_mempolicy(&mode, &got, 64, b + 7 * PAGE, GET_ADDR), 0);
	CHECK_EQ(mode, MPOL_BIND);
	CHECK_EQ(got, node0);
	munmap(a, n * PAGE);
	munmap(b, n * PAGE);
	close(fd);
}

#define WI_DIR "/sys/kernel/mm/mempolicy/weighted_interleave/"

/* Writes text to a node's weight file: 0 or the error. */
static int write_weight(int node, const char *text)
{
	char path[96];

	snprintf(path, sizeof(path), WI_DIR "node%d", node);
	return utest_write_file(path, text);
}

static int read_weight(int node)
{
	char path[96], buf[16] = "";
	int fd;

	snprintf(path, sizeof(path), WI_DIR "node%d", node);
	fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	if (read(fd, buf, sizeof(buf) - 1) < 0)
		buf[0] = 0;
	close(fd);
	return atoi(buf);
}

/* The weight files read back what was written, 0 and an empty line mean
 * the default weight of 1, and weighted interleaving places pages by the
 * weights: with 3 for node 0 and 1 for node 1, six of eight on node 0. */
static void interleave_weights(void)
{
	const struct {
		const char *text;
		int err, weight;
	} cases[] = {
		{"5", 0, 5}, {"0", 0, 1}, {"0x7\n", 0, 7}, {"\n", 0, 1}, {"256", EINVAL, 1}, {"x", EINVAL, 1},
	};
	const unsigned long n = 8;
	unsigned long both = 3;
	int status[16], on[2] = {0, 0};

	if (access("/sys/kernel", F_OK)) {
		mkdir("/sys", 0755);
		CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, NULL), 0);
	}
	CHECK_EQ(access(WI_DIR "node0", F_OK), 0);
	for (unsigned long i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		CHECK_EQ(write_weight(1, cases[i].text), cases[i].err);
		CHECK_EQ(read_weight(1), cases[i].weight);
	}

	CHECK_EQ(write_weight(0, "3"), 0);
	CHECK_EQ(write_weight(1, "1"), 0);
	char *p = mmap(NULL, n * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED);
	CHECK_EQ(mbind(p, n * PAGE, MPOL_WEIGHTED_INTERLEAVE, &both, 64, 0), 0);
	for (unsigned long i = 0; i < n; i++)
		p[i * PAGE] = 1;
	where(p, n, status);
	for (unsigned long i = 0; i < n; i++)
		if (status[i] == 0 || status[i] == 1)
			on[status[i]]++;
	CHECK_EQ(on[0], 6);
	CHECK_EQ(on[1], 2);
	munmap(p, n * PAGE);
	CHECK_EQ(write_weight(0, "0"), 0);
	CHECK_EQ(write_weight(1, "0"), 0);
}

static long set_mempolicy(int mode, const unsigned long *mask, unsigned long maxnode)
{
	return syscall(NR_SET_MEMPOLICY, mode, mask, maxnode);
}

/* A task in a cpuset whose memory is node 0 alone: it may use node 0 only,
 * by its policy, by get_mempolicy's answer and by move_pages. */
static int cpuset_child(int ready)
{
	unsigned long mask = 0, node1 = 2;
	char c, *p;
	void *pages[1];
	int nodes[1] = {1}, status[1];

	if (read(ready, &c, 1) != 1)
		return 1;
	CHECK_EQ(get_mempolicy(NULL, &mask, 64, NULL, GET_MEMS_ALLOWED), 0);
	CHECK_EQ(mask, 1);
	CHECK_ERR(set_mempolicy(MPOL_BIND, &node1, 64), EINVAL);
	/* Pages faulted in on node 1's processor still come from node 0. */
	cpu_set_t cpu1;
	CPU_ZERO(&cpu1);
	CPU_SET(1, &cpu1);
	CHECK_EQ(sched_setaffinity(0, sizeof(cpu1), &cpu1), 0);
	p = mmap(NULL, 16 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED);
	if (p == MAP_FAILED)
		return utest_failures;
	memset(p, 1, 16 * PAGE);
	int where16[16];
	where(p, 16, where16);
	for (int i = 0; i < 16; i++)
		CHECK_EQ(where16[i], 0);
	pages[0] = p;
	CHECK_ERR(move_pages(0, 1, pages, nodes, status, MOVE), EACCES);
	CHECK_EQ(move_pages(0, 1, pages, NULL, status, 0), 0);
	CHECK_EQ(status[0], 0);
	return utest_failures;
}

static void cpuset_nodes(void)
{
	int ready[2], status;
	pid_t child;
	char text[32];

	mkdir("/sys/fs/cgroup", 0755);
	if (access(CG "/cgroup.procs", F_OK))
		CHECK_EQ(mount("none", CG, "cgroup2", 0, NULL), 0);
	CHECK_EQ(utest_write_file(CG "/cgroup.subtree_control", "+cpuset"), 0);
	CHECK_EQ(mkdir(CG "/mem0", 0755), 0);
	CHECK_EQ(utest_write_file(CG "/mem0/cpuset.mems", "0"), 0);
	CHECK_EQ(pipe(ready), 0);
	child = fork();
	if (child == 0) {
		close(ready[1]);
		_exit(cpuset_child(ready[0]));
	}
	close(ready[0]);
	snprintf(text, sizeof(text), "%d", child);
	CHECK_EQ(utest_write_file(CG "/mem0/cgroup.procs", text), 0);
	CHECK_EQ(write(ready[1], "", 1), 1);
	close(ready[1]);
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK_EQ(status, 0);
	CHECK_EQ(rmdir(CG "/mem0"), 0);
	CHECK_EQ(utest_write_file(CG "/cgroup.subtree_control", "-cpuset"), 0);
}

int main(void)
{
	utest_need_proc();
	queries_and_errors();
	mbind_one_node();
	if (nodes_with_memory() >= 2) {
		between_nodes();
		mbind_between_nodes();
		mbind_shared_memory();
		interleave_weights();
		cpuset_nodes();
	} else
		printf("migrate_pages: one node, moves between nodes not tried\n");
	return utest_result();
}
