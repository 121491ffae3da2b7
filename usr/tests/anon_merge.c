/* A written page that comes to share a region with neighbours never
 * written, moved in beside them by mremap or given their protection back
 * by mprotect, stays a page of the merged region: a fork's child reads what
 * the parent wrote, and the parent, alone again, takes the page back for
 * writing, which needs the region's record of its anonymous pages. */
#define _GNU_SOURCE
#include <stdio.h>
#include <sys/mman.h>

#include "utest.h"

enum how { MOVED, PROTECTED };

static long page;

static int map_at(char *addr, long len)
{
	return mmap(addr, (size_t)len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == addr;
}

/* The page at base + page is written, then joins never-written
 * neighbours at base (before) and base + 2 pages (after). */
static void check_case(enum how how, int before, int after)
{
	const int rw = PROT_READ | PROT_WRITE;
	char *reserve = mmap(NULL, (size_t)(16 * page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	char *base = reserve, *moved = reserve + 8 * page, *p = base + page;
	char *span = before ? base : p, *q = moved + (p - span);
	size_t span_len = (size_t)((1 + before + after) * page);
	int status;
	pid_t pid;

	CHECK(reserve != MAP_FAILED);
	if (reserve == MAP_FAILED)
		return;
	CHECK(map_at(p, page));
	memset(p, 0x5a, (size_t)page);
	/* The page steps aside while its never-written neighbours are mapped,
	 * which would otherwise join its region at once, and comes back. */
	if (how == MOVED)
		CHECK(mremap(p, (size_t)page, (size_t)page, MREMAP_MAYMOVE | MREMAP_FIXED, moved) == moved);
	else
		CHECK_EQ(mprotect(p, (size_t)page, PROT_READ), 0);
	if (before)
		CHECK(map_at(base, page));
	if (after)
		CHECK(map_at(base + 2 * page, page));
	if (how == MOVED)
		CHECK(mremap(moved, (size_t)page, (size_t)page, MREMAP_MAYMOVE | MREMAP_FIXED, p) == p);
	else
		CHECK_EQ(mprotect(p, (size_t)page, rw), 0);
	CHECK_EQ(p[0], 0x5a);

	pid = fork();
	if (pid == 0) {
		int bad = 0;

		for (long i = 0; i < page; i++)
			bad += p[i] != 0x5a;
		_exit(bad ? 1 : 0);
	}
	CHECK(pid > 0);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	/* The page joined its neighbours' region: one call moves the whole
	 * span, which it refuses across two regions. */
	if (mremap(span, span_len, span_len, MREMAP_MAYMOVE | MREMAP_FIXED, moved) != moved) {
		CHECK(!"the span is one region");
		munmap(reserve, (size_t)(16 * page));
		return;
	}
	/* The child is gone: the parent writes its page in place. */
	q[1] = 2;
	CHECK_EQ(q[0], 0x5a);
	CHECK_EQ(q[1], 2);
	CHECK_EQ(munmap(reserve, (size_t)(16 * page)), 0);
}

int main(void)
{
	static const struct {
		enum how how;
		int before, after;
	} cases[] = {
		{MOVED, 1, 0}, {MOVED, 0, 1}, {MOVED, 1, 1}, {PROTECTED, 1, 0}, {PROTECTED, 0, 1}, {PROTECTED, 1, 1},
	};

	page = sysconf(_SC_PAGESIZE);
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int failures = utest_failures;

		check_case(cases[i].how, cases[i].before, cases[i].after);
		if (utest_failures != failures)
			fprintf(stderr, "anon_merge: case %s before=%d after=%d failed\n",
				cases[i].how == MOVED ? "moved" : "protected", cases[i].before, cases[i].after);
	}
	return utest_result();
}
