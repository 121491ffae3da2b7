/* A written page moved by mremap beside a region never written, so that
 * the two merge, stays a page of the merged region: a fork's child reads
 * what the parent wrote, and the parent, alone again, takes the page back
 * for writing, which needs the region's record of its anonymous pages. */
#define _GNU_SOURCE
#include <stdio.h>
#include <sys/mman.h>

#include "utest.h"

static long page;

static void *map_at(char *addr, long len)
{
	return mmap(addr, (size_t)len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
}

/* The page at base + page is written, moved away and moved back between
 * never-written neighbours at base (before) and base + 2 pages (after). */
static void check_case(int before, int after)
{
	char *reserve = mmap(NULL, (size_t)(16 * page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	char *base = reserve, *moved = reserve + 8 * page, *p = base + page;
	int status;
	pid_t pid;

	CHECK(reserve != MAP_FAILED);
	if (reserve == MAP_FAILED)
		return;
	CHECK(map_at(p, page) == p);
	memset(p, 0x5a, (size_t)page);
	CHECK(mremap(p, (size_t)page, (size_t)page, MREMAP_MAYMOVE | MREMAP_FIXED, moved) == moved);
	if (before)
		CHECK(map_at(base, page) == base);
	if (after)
		CHECK(map_at(base + 2 * page, page) == base + 2 * page);
	CHECK(mremap(moved, (size_t)page, (size_t)page, MREMAP_MAYMOVE | MREMAP_FIXED, p) == p);
	CHECK_EQ(p[0], 0x5a);

	pid = fork();
	if (pid == 0) {
		int bad = 0;

		for (long i = 0; i < page; i++)
			bad += p[i] != 0x5a;
		p[0] = 1;
		_exit(bad ? 1 : 0);
	}
	CHECK(pid > 0);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	/* The child is gone: the parent writes its page in place. */
	p[1] = 2;
	CHECK_EQ(p[0], 0x5a);
	CHECK_EQ(p[1], 2);
	/* The moved page joined its neighbours' region: one call moves the
	 * whole span, which it refuses across two regions. */
	char *span = before ? base : p;
	size_t span_len = (size_t)((1 + before + after) * page);
	CHECK(mremap(span, span_len, span_len, MREMAP_MAYMOVE | MREMAP_FIXED, moved) == moved);
	CHECK_EQ(moved[p - span], 0x5a);
	CHECK_EQ(moved[p - span + 1], 2);
	CHECK_EQ(munmap(reserve, (size_t)(16 * page)), 0);
}

int main(void)
{
	static const struct {
		int before, after;
	} cases[] = {{1, 0}, {0, 1}, {1, 1}};

	page = sysconf(_SC_PAGESIZE);
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int failures = utest_failures;

		check_case(cases[i].before, cases[i].after);
		if (utest_failures != failures)
			fprintf(stderr, "mremap_merge: case before=%d after=%d failed\n", cases[i].before,
				cases[i].after);
	}
	return utest_result();
}
