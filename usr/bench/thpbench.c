/* Instructions to fault and touch 1 GiB of anonymous memory, run as /init
 * under "-icount shift=0", where the time-stamp counter counts guest
 * instructions: with transparent huge pages "never" (4 KiB faults), with
 * "always" (2 MiB faults) and through a MAP_HUGETLB mapping from a pool
 * of 2 MiB pages. One store per 4 KiB page; the region is PMD-aligned.
 * The hugetlb pool is filled before its figure is taken, so its page
 * allocation is not in it. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>

#include "icount.h"

#define GIB (1UL << 30)
#define HPAGE (2UL << 20)

static void fail(const char *what)
{
	printf("bench: %s failed (errno %d)\n", what, errno);
	fflush(stdout);
	tcdrain(STDOUT_FILENO);
	exit(1);
}

static void write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);

	if (fd < 0 || write(fd, text, strlen(text)) != (ssize_t)strlen(text))
		fail(path);
	close(fd);
}

/* What clearing 1 GiB costs by itself: every fault path clears its pages,
 * so the fault path proper is the figure less this. */
static uint64_t clear_cost;

/* Instructions from the mmap to the last store, the munmap not counted. */
static uint64_t fault_and_touch(int flags)
{
	uint64_t start = rdtsc(), end;
	char *p = mmap(NULL, GIB + HPAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
	char *q;

	if (p == MAP_FAILED)
		fail("mmap");
	q = (char *)(((unsigned long)p + HPAGE - 1) & ~(HPAGE - 1));
	for (unsigned long off = 0; off < GIB; off += 4096)
		q[off] = 1;
	end = rdtsc();
	if (!clear_cost) {
		uint64_t t = rdtsc();

		memset(q, 0, GIB);
		clear_cost = rdtsc() - t;
	}
	munmap(p, GIB + HPAGE);
	return end - start;
}

int main(void)
{
	uint64_t small, thp, hugetlb;

	mkdir("/proc", 0755);
	mkdir("/sys", 0755);
	if (mount("proc", "/proc", "proc", 0, NULL) || mount("sysfs", "/sys", "sysfs", 0, NULL))
		fail("mount");
	write_file("/sys/kernel/mm/transparent_hugepage/enabled", "never");
	small = fault_and_touch(0);
	write_file("/sys/kernel/mm/transparent_hugepage/enabled", "always");
	thp = fault_and_touch(0);
	write_file("/proc/sys/vm/nr_hugepages", "513");
	hugetlb = fault_and_touch(MAP_HUGETLB);
	write_file("/proc/sys/vm/nr_hugepages", "0");

	printf("bench: fault_touch_1g_thp_never: %llu instructions\n", (unsigned long long)small);
	printf("bench: fault_touch_1g_thp_always: %llu instructions\n", (unsigned long long)thp);
	printf("bench: fault_touch_1g_hugetlb: %llu instructions\n", (unsigned long long)hugetlb);
	printf("bench: clear_1g: %llu instructions\n", (unsigned long long)clear_cost);
	printf("bench: ratio_thp_never_to_always: %.1f\n", (double)small / (double)thp);
	printf("bench: ratio_fault_path_thp_never_to_always: %.1f (goal >= 20; the clearing of 1 GiB taken out)\n",
	       (double)(small - clear_cost) / (double)(thp > clear_cost ? thp - clear_cost : 1));
	printf("bench: summary: %d cases\n", 6);
	fflush(stdout);
	tcdrain(STDOUT_FILENO);
	return 0;
}
