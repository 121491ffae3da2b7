/* Forking and reaping many children gives every page back: free memory,
 * the slab, page-table, kernel-stack and anonymous-page counts all come
 * back to where they were, within a bound for what the allocators keep
 * cached. Each child lives until its parent has written pages they share,
 * so that the parent takes copies and the originals are the child's alone
 * when it ends. The rounds: "fork_reap N", or fork_reap_rounds=N in the
 * environment (from the kernel command line when run as init), else 2,000.
 */
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>

#include "utest.h"

static const char *const counters[] = {"MemFree", "Slab", "PageTables", "KernelStack", "AnonPages"};
enum { NR_COUNTERS = sizeof(counters) / sizeof(counters[0]), SHARED_PAGES = 16 };

static void read_counters(long kb[NR_COUNTERS])
{
	char line[128], name[64];
	long value;
	FILE *f = fopen("/proc/meminfo", "r");

	for (int i = 0; i < NR_COUNTERS; i++)
		kb[i] = -1;
	if (!f)
		return;
	while (fgets(line, sizeof(line), f)) {
		if (sscanf(line, "%63[^:]: %ld", name, &value) != 2)
			continue;
		for (int i = 0; i < NR_COUNTERS; i++)
			if (!strcmp(name, counters[i]))
				kb[i] = value;
	}
	fclose(f);
}

static void rounds(long n, char *shared, long page)
{
	for (long i = 0; i < n; i++) {
		int go[2], status;
		pid_t pid;
		char c;

		if (pipe(go)) {
			utest_failures++;
			return;
		}
		pid = fork();
		if (pid == 0) {
			close(go[1]);
			(void)!read(go[0], &c, 1);
			_exit(shared[0] == 1 ? 0 : 1);
		}
		close(go[0]);
		/* Written while the child still maps the page. */
		for (long off = 0; off < SHARED_PAGES * page; off += page)
			shared[off] = (char)(i | 2);
		close(go[1]);
		if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status)) {
			fprintf(stderr, "round %ld: child %d ended with status %#x\n", i, pid, status);
			utest_failures++;
			return;
		}
		shared[0] = 1;
	}
}

int main(int argc, char **argv)
{
	/* What the page and slab caches and the per-processor counter
	 * deltas of a few processors may hold: the free-page caches alone
	 * move by some 12 MB on four processors, where one page lost in
	 * every other round of 2,000 would be 4 MB more. */
	static const long bound_kb[NR_COUNTERS] = {16384, 1024, 1024, 1024, 1024};
	const char *env = getenv("fork_reap_rounds");
	long n = argc > 1 ? atol(argv[1]) : env ? atol(env) : 2000, page = sysconf(_SC_PAGESIZE);
	long before[NR_COUNTERS], after[NR_COUNTERS];
	char *shared = mmap(NULL, SHARED_PAGES * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

	/* Run as init, nothing is mounted yet. */
	if (access("/proc/meminfo", R_OK)) {
		mkdir("/proc", 0555);
		CHECK_EQ(mount("proc", "/proc", "proc", 0, NULL), 0);
	}
	CHECK(shared != MAP_FAILED);
	if (shared == MAP_FAILED)
		return utest_result();
	shared[0] = 1;
	/* First rounds fill the caches that the measured ones reuse, on
	 * every processor the children run on. */
	rounds(n / 5 > 2000 ? 2000 : n / 5, shared, page);
	read_counters(before);
	rounds(n, shared, page);
	read_counters(after);
	for (int i = 0; i < NR_COUNTERS; i++) {
		/* MemFree falls when memory is lost; the others rise. */
		long lost = i == 0 ? before[i] - after[i] : after[i] - before[i];

		if (before[i] < 0 || after[i] < 0 || lost > bound_kb[i]) {
			fprintf(stderr, "%s: %ld kB before %ld forks, %ld kB after\n", counters[i], before[i], n, after[i]);
			utest_failures++;
		}
	}
	printf("fork_reap: %ld forks, MemFree %+ld kB\n", n, after[0] - before[0]);
	utest_drain_output();
	return utest_result();
}
