/* PAGEMAP_SCAN on /proc/self/pagemap: runs of present, absent, zero-page
 * and shared-memory (file) pages of a mapping of known shape, the masks
 * (all-of, any-of, inverted, returned), resuming at walk_end when the
 * output array or the page budget runs out, the argument checks, write
 * tracking with a userfaultfd's asynchronous protection, and soft-dirty
 * tracking through clear_refs. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uapi/korvu/pagemap.h>
#include <uapi/korvu/userfaultfd.h>

#include "utest.h"

#define PG 4096UL
#define NPAGES 16

static int pagemap;
static char *base;

static uint64_t page(unsigned int i) { return (uint64_t)(uintptr_t)base + i * PG; }

static long scan(struct pm_scan_arg *arg, uint64_t start, uint64_t end, struct page_region *vec, uint64_t vec_len)
{
	arg->size = sizeof(*arg);
	arg->start = start;
	arg->end = end;
	arg->vec = (uint64_t)(uintptr_t)vec;
	arg->vec_len = vec_len;
	return ioctl(pagemap, PAGEMAP_SCAN, arg);
}

struct run {
	unsigned int first, last; /* page indices, last exclusive */
	uint64_t categories;
};

/* Whether the records are exactly these runs of pages of base. */
static int same_runs(const struct page_region *vec, long n, const struct run *want, long n_want, int line)
{
	int ok = n == n_want;

	for (long i = 0; ok && i < n; i++)
		ok = vec[i].start == page(want[i].first) && vec[i].end == page(want[i].last) &&
		     vec[i].categories == want[i].categories;
	if (!ok) {
		fprintf(stderr, "pagemap_scan.c:%d: %ld records, wanted %ld:\n", line, n, n_want);
		for (long i = 0; i < n; i++)
			fprintf(stderr, "  [%ld, %ld) 0x%llx\n", (long)((vec[i].start - page(0)) / PG),
				(long)((vec[i].end - page(0)) / PG), (unsigned long long)vec[i].categories);
	}
	return ok;
}
#define CHECK_RUNS(vec, n, ...)                                                                   \
	do {                                                                                      \
		static const struct run _w[] = {__VA_ARGS__};                                     \
		if (!same_runs(vec, n, _w, (long)(sizeof(_w) / sizeof(_w[0])), __LINE__))         \
			utest_failures++;                                                         \
	} while (0)

static void masks(void)
{
	struct page_region vec[16];
	struct pm_scan_arg arg = {0};
	long n;

	/* Written: 0-2, 5, 8; read (the zero page): 10; the rest untouched. */
	arg.category_mask = PAGE_IS_PRESENT;
	arg.return_mask = PAGE_IS_PRESENT | PAGE_IS_PFNZERO | PAGE_IS_FILE | PAGE_IS_SWAPPED;
	n = scan(&arg, page(0), page(NPAGES), vec, 16);
	CHECK_RUNS(vec, n, {0, 3, PAGE_IS_PRESENT}, {5, 6, PAGE_IS_PRESENT}, {8, 9, PAGE_IS_PRESENT},
		   {10, 11, PAGE_IS_PRESENT | PAGE_IS_PFNZERO});
	CHECK_EQ(arg.walk_end, page(NPAGES));

	/* Inverted: the absent pages, holes with and without page tables. */
	memset(&arg, 0, sizeof(arg));
	arg.category_inverted = PAGE_IS_PRESENT;
	arg.category_mask = PAGE_IS_PRESENT;
	arg.return_mask = PAGE_IS_PRESENT;
	n = scan(&arg, page(0), page(NPAGES), vec, 16);
	CHECK_RUNS(vec, n, {3, 5, 0}, {6, 8, 0}, {9, 10, 0}, {11, 16, 0});

	/* Any of zero page or swapped: the one read page. */
	memset(&arg, 0, sizeof(arg));
	arg.category_anyof_mask = PAGE_IS_PFNZERO | PAGE_IS_SWAPPED;
	arg.return_mask = PAGE_IS_PFNZERO;
	n = scan(&arg, page(0), page(NPAGES), vec, 16);
	CHECK_RUNS(vec, n, {10, 11, PAGE_IS_PFNZERO});

	/* No mask: every page of the area in one run per category; a new
	 * area is soft-dirty as a whole. */
	memset(&arg, 0, sizeof(arg));
	arg.return_mask = PAGE_IS_SOFT_DIRTY;
	n = scan(&arg, page(0), page(NPAGES), vec, 16);
	CHECK_RUNS(vec, n, {0, 16, PAGE_IS_SOFT_DIRTY});

	/* A sub-range, its end rounded up to a page. */
	memset(&arg, 0, sizeof(arg));
	arg.category_mask = PAGE_IS_PRESENT;
	arg.return_mask = PAGE_IS_PRESENT;
	n = scan(&arg, page(1), page(5) + 1, vec, 16);
	CHECK_RUNS(vec, n, {1, 3, PAGE_IS_PRESENT}, {5, 6, PAGE_IS_PRESENT});
	CHECK_EQ(arg.walk_end, page(6));

	/* Without an output array nothing is recorded; the walk completes. */
	memset(&arg, 0, sizeof(arg));
	arg.category_mask = PAGE_IS_PRESENT;
	CHECK_EQ(scan(&arg, page(0), page(NPAGES), NULL, 0), 0);
	CHECK_EQ(arg.walk_end, page(NPAGES));
}

/* A short array or page budget stops the scan where the next run starts;
 * scanning on from walk_end finds the rest. */
static void resume(void)
{
	struct page_region vec[16];
	struct pm_scan_arg arg = {0};
	long n;

	arg.category_mask = PAGE_IS_PRESENT;
	arg.return_mask = PAGE_IS_PRESENT;
	n = scan(&arg, page(0), page(NPAGES), vec, 2);
	CHECK_RUNS(vec, n, {0, 3, PAGE_IS_PRESENT}, {5, 6, PAGE_IS_PRESENT});
	CHECK_EQ(arg.walk_end, page(8));
	n = scan(&arg, arg.walk_end, page(NPAGES), vec, 16);
	CHECK_RUNS(vec, n, {8, 9, PAGE_IS_PRESENT}, {10, 11, PAGE_IS_PRESENT});

	/* Four pages at most: the first run whole, then one page. */
	memset(&arg, 0, sizeof(arg));
	arg.category_mask = PAGE_IS_PRESENT;
	arg.return_mask = PAGE_IS_PRESENT;
	arg.max_pages = 4;
	n = scan(&arg, page(0), page(NPAGES), vec, 16);
	CHECK_RUNS(vec, n, {0, 3, PAGE_IS_PRESENT}, {5, 6, PAGE_IS_PRESENT});
	CHECK_EQ(arg.walk_end, page(8));
	/* A budget that ends inside a run cuts it. */
	arg.max_pages = 2;
	n = scan(&arg, page(0), page(NPAGES), vec, 16);
	CHECK_RUNS(vec, n, {0, 2, PAGE_IS_PRESENT});
	CHECK_EQ(arg.walk_end, page(2));

	/* Room for one record: the scan stops where the second run starts. */
	struct page_region one[1];
	memset(&arg, 0, sizeof(arg));
	arg.category_inverted = PAGE_IS_PRESENT;
	arg.category_mask = PAGE_IS_PRESENT;
	n = scan(&arg, page(0), page(NPAGES), one, 1);
	CHECK_RUNS(one, n, {3, 5, 0});
	CHECK_EQ(arg.walk_end, page(6));
}

/* More runs than one walk's buffer holds (512 records): the scan walks
 * again from where the buffer filled until the caller's array is full. */
static void many_runs(void)
{
	enum { RUNS = 1100 };
	static struct page_region vec[RUNS + 1];
	struct pm_scan_arg arg = {0};
	char *area = mmap(NULL, 2 * RUNS * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

	CHECK(area != MAP_FAILED);
	for (unsigned int i = 0; i < RUNS; i++)
		area[2 * i * PG] = 1;
	arg.category_mask = PAGE_IS_PRESENT;
	arg.return_mask = PAGE_IS_PRESENT;
	long n = scan(&arg, (uintptr_t)area, (uintptr_t)area + 2 * RUNS * PG, vec, RUNS + 1);
	CHECK_EQ(n, RUNS);
	int bad = 0;
	for (long i = 0; i < n && i < RUNS; i++)
		bad += vec[i].start != (uintptr_t)area + 2 * i * PG || vec[i].end != vec[i].start + PG;
	CHECK_EQ(bad, 0);
	CHECK_EQ(arg.walk_end, (uintptr_t)area + 2 * RUNS * PG);

	/* An array of 600: full after two walks, walk_end at run 601. */
	n = scan(&arg, (uintptr_t)area, (uintptr_t)area + 2 * RUNS * PG, vec, 600);
	CHECK_EQ(n, 600);
	CHECK_EQ(arg.walk_end, (uintptr_t)area + 2 * 600 * PG);
	munmap(area, 2 * RUNS * PG);
}

/* Shared memory is not anonymous: its pages are "file" pages; and the
 * hole left by an unmapped page belongs to no area, so it is never
 * reported. */
static void areas(void)
{
	struct page_region vec[8];
	struct pm_scan_arg arg = {0};
	char *shm = mmap(NULL, 4 * PG, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	long n;

	CHECK(shm != MAP_FAILED);
	shm[0] = 1;
	shm[2 * PG] = 1;
	arg.category_mask = PAGE_IS_FILE;
	arg.return_mask = PAGE_IS_FILE | PAGE_IS_PRESENT;
	n = scan(&arg, (uintptr_t)shm, (uintptr_t)shm + 4 * PG, vec, 8);
	CHECK_EQ(n, 2);
	CHECK(vec[0].start == (uintptr_t)shm && vec[0].end == (uintptr_t)shm + PG &&
	      vec[0].categories == (PAGE_IS_FILE | PAGE_IS_PRESENT));
	CHECK(vec[1].start == (uintptr_t)shm + 2 * PG && vec[1].end == (uintptr_t)shm + 3 * PG);
	/* The private mapping has none. */
	CHECK_EQ(scan(&arg, page(0), page(NPAGES), vec, 8), 0);
	munmap(shm, 4 * PG);

	char *gap = mmap(NULL, 3 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(gap != MAP_FAILED);
	CHECK_EQ(munmap(gap + PG, PG), 0);
	memset(&arg, 0, sizeof(arg));
	arg.category_inverted = PAGE_IS_PRESENT;
	arg.category_mask = PAGE_IS_PRESENT;
	n = scan(&arg, (uintptr_t)gap, (uintptr_t)gap + 3 * PG, vec, 8);
	CHECK_EQ(n, 2);
	CHECK(vec[0].start == (uintptr_t)gap && vec[0].end == (uintptr_t)gap + PG);
	CHECK(vec[1].start == (uintptr_t)gap + 2 * PG && vec[1].end == (uintptr_t)gap + 3 * PG);
	munmap(gap, 3 * PG);
}

static void refusals(void)
{
	struct page_region vec[4];
	struct pm_scan_arg arg = {0};

	static const struct {
		uint64_t size, flags, start_off, mask, vec_len;
		int null_vec, err;
	} cases[] = {
		{sizeof(arg) - 8, 0, 0, 0, 4, 0, EINVAL},	   /* size */
		{sizeof(arg) + 8, 0, 0, 0, 4, 0, EINVAL},
		{sizeof(arg), 0x4, 0, 0, 4, 0, EINVAL},	   /* unknown flag */
		{sizeof(arg), 0, 0, 0x100, 4, 0, EINVAL},	   /* unknown category */
		{sizeof(arg), 0, 8, 0, 4, 0, EINVAL},	   /* start not aligned */
		{sizeof(arg), 0, 0, 0, 4, 1, EINVAL},	   /* no array, a length */
		{sizeof(arg), PM_SCAN_CHECK_WPASYNC, 0, 0, 4, 0, EPERM}, /* not protectable */
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		memset(&arg, 0, sizeof(arg));
		arg.size = cases[i].size;
		arg.flags = cases[i].flags;
		arg.start = page(0) + cases[i].start_off;
		arg.end = page(NPAGES);
		arg.category_mask = cases[i].mask;
		arg.vec = cases[i].null_vec ? 0 : (uint64_t)(uintptr_t)vec;
		arg.vec_len = cases[i].vec_len;
		errno = 0;
		if (ioctl(pagemap, PAGEMAP_SCAN, &arg) != -1 || errno != cases[i].err) {
			fprintf(stderr, "pagemap_scan: case %u: errno %d, wanted %d\n", i, errno, cases[i].err);
			utest_failures++;
		}
	}

	/* Ranges and arrays outside user space. */
	memset(&arg, 0, sizeof(arg));
	CHECK_ERR(scan(&arg, page(4), page(2), vec, 4), EFAULT);
	CHECK_ERR(scan(&arg, page(0), 0xffff900000000000ULL, vec, 4), EFAULT);
	CHECK_ERR(scan(&arg, page(0), page(1), (struct page_region *)0xffff900000000000ULL, 4), EFAULT);
	CHECK_ERR(scan(&arg, page(0), page(1), vec, 1ULL << 62), EFAULT);
	CHECK_ERR(ioctl(pagemap, PAGEMAP_SCAN, (void *)8), EFAULT);
	CHECK_ERR(ioctl(pagemap, PAGEMAP_SCAN + 1, &arg), EINVAL);

	/* Write protection asked where none is possible: every area is
	 * passed over. */
	memset(&arg, 0, sizeof(arg));
	arg.flags = PM_SCAN_WP_MATCHING;
	arg.category_mask = PAGE_IS_WRITTEN;
	arg.return_mask = PAGE_IS_WRITTEN;
	CHECK_EQ(scan(&arg, page(0), page(NPAGES), vec, 4), 0);
	CHECK_EQ(arg.walk_end, page(NPAGES));
}

/* Write tracking: an area registered with a userfaultfd for asynchronous
 * write protection may be protected by the scan itself; a scan that
 * protects what it reports as written then reports exactly the pages
 * written since the last one, present before or not. */
static void write_tracking(void)
{
	char *saved = base, *t = mmap(NULL, 8 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	struct uffdio_api api = {.api = UFFD_API, .features = UFFD_FEATURE_WP_ASYNC};
	struct uffdio_register reg = {.mode = UFFDIO_REGISTER_MODE_WP};
	int fd = (int)syscall(323, O_NONBLOCK);
	struct page_region vec[4];
	struct pm_scan_arg arg = {0};

	CHECK(t != MAP_FAILED && fd >= 0);
	CHECK_EQ(ioctl(fd, UFFDIO_API, &api), 0);
	t[0] = 1;
	t[2 * PG] = 1;
	reg.range.start = (uintptr_t)t;
	reg.range.len = 8 * PG;
	CHECK_EQ(ioctl(fd, UFFDIO_REGISTER, &reg), 0);
	base = t;

	/* The area allows it, and says so. */
	arg.flags = PM_SCAN_CHECK_WPASYNC;
	arg.category_mask = PAGE_IS_WPALLOWED;
	arg.return_mask = PAGE_IS_WPALLOWED;
	long n = scan(&arg, page(0), page(8), vec, 4);
	CHECK_RUNS(vec, n, {0, 8, PAGE_IS_WPALLOWED});

	/* Protect everything, reporting nothing. */
	memset(&arg, 0, sizeof(arg));
	arg.flags = PM_SCAN_WP_MATCHING | PM_SCAN_CHECK_WPASYNC;
	CHECK_EQ(scan(&arg, page(0), page(8), NULL, 0), 0);
	CHECK_EQ(arg.walk_end, page(8));

	const struct {
		unsigned int pages[2];
	} rounds[] = {{{2, 5}}, {{0, 7}}, {{5, 5}}};
	for (unsigned int r = 0; r < sizeof(rounds) / sizeof(rounds[0]); r++) {
		for (int i = 0; i < 2; i++)
			t[rounds[r].pages[i] * PG + 1] = (char)r;
		memset(&arg, 0, sizeof(arg));
		arg.flags = PM_SCAN_WP_MATCHING | PM_SCAN_CHECK_WPASYNC;
		arg.category_mask = PAGE_IS_WRITTEN;
		arg.return_mask = PAGE_IS_WRITTEN;
		n = scan(&arg, page(0), page(8), vec, 4);
		const unsigned int a = rounds[r].pages[0], b = rounds[r].pages[1];
		const struct run want[2] = {{a, a + 1, PAGE_IS_WRITTEN}, {b, b + 1, PAGE_IS_WRITTEN}};
		if (!same_runs(vec, n, want, a == b ? 1 : 2, __LINE__))
			utest_failures++;
		/* Nothing written since. */
		CHECK_EQ(scan(&arg, page(0), page(8), vec, 4), 0);
	}
	CHECK(t[0] == 1 && t[1] == 1 && t[2 * PG] == 1 && t[2 * PG + 1] == 0 && t[5 * PG + 1] == 2);

	base = saved;
	close(fd);
	munmap(t, 8 * PG);
}

/* Soft-dirty tracking: writing 4 to clear_refs makes every page and area
 * clean (and write-protects the pages, keeping their data); a write marks
 * its page again, in the page map (bit 55) and for the scan. */
#define PM_SOFT_DIRTY_BIT (1ULL << 55)

static uint64_t entry_of(const char *addr)
{
	uint64_t e = 0;

	CHECK_EQ(pread(pagemap, &e, 8, (off_t)((uintptr_t)addr / PG * 8)), 8);
	return e;
}

static void clear_soft_dirty(void)
{
	int fd = open("/proc/self/clear_refs", O_WRONLY);

	CHECK(fd >= 0);
	CHECK_EQ(write(fd, "4\n", 2), 2);
	close(fd);
}

static void soft_dirty(void)
{
	char *priv = mmap(NULL, 4 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	char *shared = mmap(NULL, 3 * PG, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	struct page_region vec[4];
	struct pm_scan_arg arg = {0};

	CHECK(priv != MAP_FAILED && shared != MAP_FAILED);
	for (int i = 0; i < 3; i++)
		priv[i * PG] = (char)(10 + i);
	shared[0] = 1;
	shared[PG] = 2;
	/* New: dirty, written or not. */
	CHECK(entry_of(priv) & PM_SOFT_DIRTY_BIT);
	CHECK_EQ(entry_of(priv + 3 * PG), PM_SOFT_DIRTY_BIT);

	clear_soft_dirty();
	for (int i = 0; i < 4; i++)
		CHECK_EQ(entry_of(priv + i * PG) & PM_SOFT_DIRTY_BIT, 0);
	CHECK_EQ(entry_of(priv + 3 * PG), 0);
	CHECK_EQ(entry_of(shared) & PM_SOFT_DIRTY_BIT, 0);
	CHECK_EQ(entry_of(priv) >> 63, 1);
	CHECK(priv[0] == 10 && priv[PG] == 11 && priv[2 * PG] == 12);

	/* One write, one dirty page. */
	priv[2 * PG] = 42;
	CHECK(entry_of(priv + 2 * PG) & PM_SOFT_DIRTY_BIT);
	CHECK_EQ(entry_of(priv + PG) & PM_SOFT_DIRTY_BIT, 0);
	arg.category_mask = PAGE_IS_SOFT_DIRTY;
	arg.return_mask = PAGE_IS_SOFT_DIRTY;
	long n = scan(&arg, (uintptr_t)priv, (uintptr_t)priv + 4 * PG, vec, 4);
	CHECK_EQ(n, 1);
	CHECK(vec[0].start == (uintptr_t)priv + 2 * PG && vec[0].end == (uintptr_t)priv + 3 * PG);

	/* Shared memory: a page written after the clear, and one first read
	 * after it and then written, are both marked. */
	shared[PG] = 3;
	CHECK_EQ(*(volatile char *)(shared + 2 * PG), 0);
	CHECK_EQ(entry_of(shared + 2 * PG) & PM_SOFT_DIRTY_BIT, 0);
	shared[2 * PG] = 4;
	CHECK(entry_of(shared + PG) & PM_SOFT_DIRTY_BIT);
	CHECK(entry_of(shared + 2 * PG) & PM_SOFT_DIRTY_BIT);
	CHECK_EQ(entry_of(shared) & PM_SOFT_DIRTY_BIT, 0);
	CHECK(shared[0] == 1 && shared[PG] == 3 && shared[2 * PG] == 4);

	/* A mapping made after the clear is dirty as a whole. */
	char *later = mmap(NULL, PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(later != MAP_FAILED);
	CHECK_EQ(entry_of(later), PM_SOFT_DIRTY_BIT);
	munmap(later, PG);
	munmap(priv, 4 * PG);
	munmap(shared, 3 * PG);
}

/* The pagemap of a process that is gone has nothing left to scan. */
static void exited(void)
{
	char path[64];
	struct page_region vec[4];
	struct pm_scan_arg arg = {0};
	pid_t pid = fork();

	if (pid == 0) {
		pause();
		_exit(0);
	}
	snprintf(path, sizeof(path), "/proc/%d/pagemap", pid);
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	kill(pid, SIGKILL);
	waitpid(pid, NULL, 0);
	arg.size = sizeof(arg);
	arg.start = page(0);
	arg.end = page(1);
	arg.vec = (uint64_t)(uintptr_t)vec;
	arg.vec_len = 4;
	CHECK_ERR(ioctl(fd, PAGEMAP_SCAN, &arg), ESRCH);
	close(fd);
}

int main(void)
{
	mkdir("/proc", 0555);
	utest_need_proc();
	pagemap = open("/proc/self/pagemap", O_RDONLY);
	CHECK(pagemap >= 0);
	base = mmap(NULL, NPAGES * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(base != MAP_FAILED);
	static const unsigned int written[] = {0, 1, 2, 5, 8};
	for (unsigned int i = 0; i < sizeof(written) / sizeof(written[0]); i++)
		base[written[i] * PG] = 1;
	CHECK_EQ(*(volatile char *)(base + 10 * PG), 0);

	masks();
	resume();
	many_runs();
	areas();
	refusals();
	exited();
	write_tracking();
	/* Last: it cleans every area of this process. */
	soft_dirty();
	return utest_result();
}
