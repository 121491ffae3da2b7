/* Moving pages between memory nodes: move_pages reports where each page
 * is (or why it cannot say), refuses bad flags and nodes, and leaves a page
 * already on the asked node alone; on a machine of two or more nodes it
 * moves a written page to another node, and migrate_pages brings every
 * page of the process back, with the bytes unchanged. */
#define _GNU_SOURCE
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "utest.h"

#define PAGE 4096UL
#define NR_MIGRATE_PAGES 256
#define NR_MOVE_PAGES 279
#define MOVE 2 /* pages this process alone maps */

static long move_pages(int pid, unsigned long n, void **pages, const int *nodes, int *status, int flags)
{
	return syscall(NR_MOVE_PAGES, pid, n, pages, nodes, status, flags);
}

static long migrate_pages(int pid, unsigned long maxnode, const unsigned long *from, const unsigned long *to)
{
	return syscall(NR_MIGRATE_PAGES, pid, maxnode, from, to);
}

static int nodes_with_memory(void)
{
	int n = 0;

	for (int i = 0; i < 8; i++) {
		char path[64];

		snprintf(path, sizeof(path), "/sys/devices/system/node/node%d", i);
		if (!access(path, F_OK))
			n++;
	}
	return n;
}

static void queries_and_errors(void)
{
	char *p = mmap(NULL, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	volatile char sink;
	void *pages[4];
	int status[4] = {99, 99, 99, 99}, nodes[4] = {0, 0, 0, 0};

	CHECK(p != MAP_FAILED);
	CHECK_EQ(munmap(p + 3 * PAGE, PAGE), 0);
	p[0] = 1;	     /* written: on a node */
	sink = p[2 * PAGE]; /* read only: the zero page */
	(void)sink;
	for (int i = 0; i < 4; i++)
		pages[i] = p + i * PAGE;
	CHECK_EQ(move_pages(0, 4, pages, NULL, status, 0), 0);
	CHECK_EQ(status[0], 0);
	CHECK_EQ(status[1], -ENOENT); /* never touched */
	CHECK_EQ(status[2], -EFAULT); /* the zero page */
	CHECK_EQ(status[3], -EFAULT); /* unmapped */

	CHECK_ERR(move_pages(0, 1, pages, nodes, status, 1), EINVAL);
	nodes[0] = 1024;
	CHECK_ERR(move_pages(0, 1, pages, nodes, status, MOVE), ENODEV);
	/* Already there: its node is reported and nothing moves. */
	nodes[0] = 0;
	status[0] = 99;
	CHECK_EQ(move_pages(0, 1, pages, nodes, status, MOVE), 0);
	CHECK_EQ(status[0], 0);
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

	/* Everything of this process on node 1 goes to node 0. */
	CHECK_EQ(migrate_pages(0, 64, &node1, &node0), 0);
	CHECK_EQ(move_pages(0, n, pages, NULL, status, 0), 0);
	for (unsigned long i = 0; i < n; i++) {
		CHECK_EQ(status[i], 0);
		CHECK_EQ(p[i * PAGE], (char)(i + 1));
		CHECK_EQ(p[i * PAGE + PAGE - 1], (char)(i + 1));
	}
	munmap(p, n * PAGE);
}

int main(void)
{
	utest_need_proc();
	queries_and_errors();
	if (nodes_with_memory() >= 2)
		between_nodes();
	else
		printf("migrate_pages: one node, moves between nodes not tried\n");
	return utest_result();
}
