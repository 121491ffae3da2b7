/* Transparent huge pages from a program: the control files and their
 * refusals, a 64 MiB aligned anonymous region faulted in 2 MiB steps
 * with "always" and in 4 KiB steps with "never", after MADV_NOHUGEPAGE
 * or under PR_SET_THP_DISABLE, the contents kept across fork
 * (copy-on-write of a huge entry) and a partial munmap, and small pages
 * collapsed by MADV_COLLAPSE and by khugepaged with its scan period
 * shortened, in anonymous memory and in a tmpfs file, each collapse
 * reported by its trace events; tmpfs's global and per-size huge
 * policy files; a range registered for missing-page
 * events is not collapsed while it has holes. Above 512 MiB of memory "always" is the boot default;
 * below, everything starts off and the test switches it on. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <uapi/korvu/userfaultfd.h>

#include "trace_instance.h"
#include "utest.h"

#define HPAGE (2UL << 20)
#define REGION (64UL << 20)
#define THP "/sys/kernel/mm/transparent_hugepage/"

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif

static long field_of(const char *buf, const char *name)
{
	size_t len = strlen(name);

	for (const char *line = buf; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : NULL)
		if (!strncmp(line, name, len) && line[len] == ':')
			return strtol(line + len + 1, NULL, 10);
	return -1;
}

static long meminfo(const char *name)
{
	static char buf[8192];

	if (utest_read_file("/proc/meminfo", buf, sizeof(buf)) <= 0)
		return -1;
	return field_of(buf, name);
}

/* A field of the smaps block that starts at addr, in kB. */
static long smaps_field(void *addr, const char *name)
{
	static char buf[1 << 18];
	char head[32];
	char *block, *field;

	if (utest_read_file("/proc/self/smaps", buf, sizeof(buf)) <= 0)
		return -1;
	snprintf(head, sizeof(head), "%lx-", (unsigned long)addr);
	for (block = buf; block; block = strstr(block, "\n") ? strstr(block, "\n") + 1 : NULL)
		if (!strncmp(block, head, strlen(head)))
			break;
	if (!block)
		return -1;
	field = strstr(block, name);
	return field ? field_of(field, name) : -1;
}

/* "AnonHugePages" of the smaps block that starts at addr, in kB. */
static long smaps_thp(void *addr) { return smaps_field(addr, "AnonHugePages"); }

/* A counter of /proc/vmstat; -1 when missing. */
static long vmstat(const char *name)
{
	static char buf[16384];
	size_t len = strlen(name);

	if (utest_read_file("/proc/vmstat", buf, sizeof(buf)) <= 0)
		return -1;
	for (char *line = buf; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : NULL)
		if (!strncmp(line, name, len) && line[len] == ' ')
			return strtol(line + len + 1, NULL, 10);
	return -1;
}

static long minor_faults(void)
{
	struct rusage ru;

	getrusage(RUSAGE_SELF, &ru);
	return ru.ru_minflt;
}

static long read_number(const char *path)
{
	char buf[64];

	if (utest_read_file(path, buf, sizeof(buf)) <= 0)
		return -1;
	return strtol(buf, NULL, 10);
}

static int file_is(const char *path, const char *text)
{
	char buf[256];

	return utest_read_file(path, buf, sizeof(buf)) > 0 && !strcmp(buf, text);
}

/* A PMD-aligned anonymous region of len. */
static char *map_aligned(unsigned long len)
{
	char *p = mmap(NULL, len + HPAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	char *start;

	if (p == MAP_FAILED)
		return NULL;
	start = (char *)(((unsigned long)p + HPAGE - 1) & ~(HPAGE - 1));
	if (start > p)
		munmap(p, start - p);
	munmap(start + len, p + HPAGE - start);
	return start;
}

static void touch(char *p, unsigned long len, int seed)
{
	for (unsigned long off = 0; off < len; off += 4096)
		p[off] = (char)(seed + off / 4096);
}

static int holds(const char *p, unsigned long len, int seed)
{
	for (unsigned long off = 0; off < len; off += 4096)
		if (p[off] != (char)(seed + off / 4096))
			return 0;
	return 1;
}

static int small_machine;

static struct utest_trace trace;

static void control_files(void)
{
	static const struct {
		const char *file, *write;
		int err;
	} refusals[] = {
		{"enabled", "Always", EINVAL},
		{"enabled", "sometimes", EINVAL},
		{"defrag", "maybe", EINVAL},
		{"use_zero_page", "2", EINVAL},
		{"use_zero_page", "yes", EINVAL},
		{"shrink_underused", "perhaps", EINVAL},
		{"hugepages-2048kB/enabled", "Never", EINVAL},
		{"hpage_pmd_size", "4096", EACCES},
		{"shmem_enabled", "sometimes", EINVAL},
		{"hugepages-64kB/shmem_enabled", "Always", EINVAL},
	};
	char path[128];

	if (small_machine) {
		CHECK(file_is(THP "enabled", "always madvise [never]\n"));
		CHECK(file_is(THP "defrag", "always defer defer+madvise madvise [never]\n"));
		CHECK(file_is(THP "use_zero_page", "0\n"));
		CHECK_EQ(utest_write_file(THP "use_zero_page", "1"), 0);
		CHECK_EQ(utest_write_file(THP "khugepaged/defrag", "1"), 0);
	} else {
		CHECK(file_is(THP "enabled", "[always] madvise never\n"));
		CHECK(file_is(THP "defrag", "always defer defer+madvise [madvise] never\n"));
		CHECK(file_is(THP "use_zero_page", "1\n"));
	}
	CHECK(file_is(THP "hpage_pmd_size", "2097152\n"));
	CHECK(file_is(THP "hugepages-2048kB/enabled", "always [inherit] madvise never\n"));
	CHECK(file_is(THP "hugepages-16kB/enabled", "always inherit madvise [never]\n"));
	CHECK(access(THP "hugepages-8kB/enabled", F_OK) != 0);
	CHECK(access(THP "hugepages-8kB/stats/split", F_OK) == 0);
	/* tmpfs's policies: the global one and one per size, each file
	 * setting its own size only. */
	CHECK(file_is(THP "shmem_enabled", "always within_size advise [never] deny force\n"));
	CHECK(file_is(THP "hugepages-2048kB/shmem_enabled", "always [inherit] within_size advise never\n"));
	CHECK(file_is(THP "hugepages-8kB/shmem_enabled", "always inherit within_size advise [never]\n"));
	CHECK_EQ(utest_write_file(THP "hugepages-64kB/shmem_enabled", "within_size\n"), 0);
	CHECK(file_is(THP "hugepages-64kB/shmem_enabled", "always inherit [within_size] advise never\n"));
	CHECK(file_is(THP "hugepages-2048kB/shmem_enabled", "always [inherit] within_size advise never\n"));
	CHECK(file_is(THP "hugepages-32kB/shmem_enabled", "always inherit within_size advise [never]\n"));
	CHECK_EQ(utest_write_file(THP "hugepages-64kB/shmem_enabled", "never"), 0);
	CHECK(file_is(THP "hugepages-64kB/shmem_enabled", "always inherit within_size advise [never]\n"));
	CHECK(file_is(THP "khugepaged/max_ptes_none", "511\n"));
	CHECK(file_is(THP "khugepaged/pages_to_scan", "4096\n"));
	for (unsigned i = 0; i < sizeof(refusals) / sizeof(refusals[0]); i++) {
		snprintf(path, sizeof(path), THP "%s", refusals[i].file);
		CHECK_EQ(utest_write_file(path, refusals[i].write), refusals[i].err);
	}
	CHECK_EQ(utest_write_file(THP "defrag", "defer+madvise\n"), 0);
	CHECK(file_is(THP "defrag", "always defer [defer+madvise] madvise never\n"));
	CHECK_EQ(utest_write_file(THP "defrag", "madvise"), 0);
	CHECK_EQ(utest_write_file(THP "enabled", "madvise\n"), 0);
	CHECK(file_is(THP "enabled", "always [madvise] never\n"));
	CHECK_EQ(utest_write_file(THP "enabled", "always\n"), 0);
	CHECK(file_is(THP "enabled", "[always] madvise never\n"));
}

/* With "always" 64 MiB faults 32 times; with "never", or after
 * MADV_NOHUGEPAGE, once per 4 KiB page. */
static void faults(void)
{
	long before_meminfo = meminfo("AnonHugePages"), before, allocs = vmstat("thp_fault_alloc");
	char *p = map_aligned(REGION);

	CHECK(p != NULL);
	if (!p)
		return;
	CHECK_EQ(smaps_field(p, "THPeligible"), 1);
	before = minor_faults();
	touch(p, REGION, 1);
	long n = minor_faults() - before;
	printf("thp: 64 MiB with always: %ld faults\n", n);
	CHECK(n >= 32 && n <= 40);
	CHECK(smaps_thp(p) >= 60 * 1024);
	CHECK(meminfo("AnonHugePages") - before_meminfo >= 60 * 1024);
	CHECK(vmstat("thp_fault_alloc") - allocs >= 32);
	CHECK(holds(p, REGION, 1));
	munmap(p, REGION);

	/* The process-wide switch: no huge pages while it is set. */
	CHECK_EQ(prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0), 0);
	CHECK_EQ(prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0), 0);
	CHECK_EQ(prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0), 1);
	p = map_aligned(REGION / 8);
	if (p) {
		before = minor_faults();
		touch(p, REGION / 8, 7);
		CHECK(minor_faults() - before >= 2048);
		CHECK_EQ(smaps_thp(p), 0);
		CHECK_EQ(smaps_field(p, "THPeligible"), 0);
		munmap(p, REGION / 8);
	}
	CHECK_EQ(prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0), 0);

	p = map_aligned(REGION / 8);
	CHECK(p && madvise(p, REGION / 8, MADV_NOHUGEPAGE) == 0);
	if (p) {
		before = minor_faults();
		touch(p, REGION / 8, 2);
		CHECK(minor_faults() - before >= 2048);
		CHECK_EQ(smaps_thp(p), 0);
		CHECK_EQ(smaps_field(p, "THPeligible"), 0);
		munmap(p, REGION / 8);
	}

	CHECK_EQ(utest_write_file(THP "enabled", "never"), 0);
	p = map_aligned(REGION / 8);
	if (p) {
		before = minor_faults();
		touch(p, REGION / 8, 3);
		CHECK(minor_faults() - before >= 2048);
		CHECK_EQ(smaps_thp(p), 0);
		CHECK_EQ(smaps_field(p, "THPeligible"), 0);
		munmap(p, REGION / 8);
	}
	CHECK_EQ(utest_write_file(THP "enabled", "always"), 0);
	printf("thp: faults ok\n");
}

/* Fork shares the huge entries write-protected; each side's writes stay
 * its own. A partial munmap keeps the rest. */
static void fork_and_split(void)
{
	char *p = map_aligned(4 * HPAGE);
	int status;
	pid_t pid;

	CHECK(p != NULL);
	if (!p)
		return;
	touch(p, 4 * HPAGE, 4);
	CHECK(smaps_thp(p) == 4 * 2048);
	pid = fork();
	if (pid == 0) {
		int ok = holds(p, 4 * HPAGE, 4);

		p[HPAGE + 4096] = 'c';
		ok = ok && p[HPAGE + 4096] == 'c' && holds(p, HPAGE, 4);
		_exit(ok ? 0 : 1);
	}
	CHECK(pid > 0);
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(holds(p, 4 * HPAGE, 4));
	/* The child is gone: the first write reuses the huge page. */
	p[7] = 'p';
	CHECK(smaps_thp(p) == 4 * 2048);
	p[7] = (char)4;
	CHECK_EQ(munmap(p + HPAGE / 2, HPAGE / 4), 0);
	CHECK(holds(p, HPAGE / 2, 4));
	CHECK(holds(p + HPAGE / 4 * 3, HPAGE / 4 + 3 * HPAGE, 4 + 384));
	CHECK_EQ(mprotect(p + 2 * HPAGE + 4096, 4096, PROT_READ), 0);
	CHECK(holds(p + 2 * HPAGE, 2 * HPAGE, 4 + 1024));
	munmap(p, 4 * HPAGE);
	printf("thp: fork and split ok\n");
}

/* Small pages made under "never" become one huge page. */
static void collapse(void)
{
	char *p;

	CHECK_EQ(utest_write_file(THP "enabled", "never"), 0);
	p = map_aligned(HPAGE);
	CHECK(p != NULL);
	if (!p)
		return;
	touch(p, HPAGE, 5);
	CHECK_EQ(smaps_thp(p), 0);
	utest_trace_clear(&trace);
	CHECK_EQ(madvise(p, HPAGE, MADV_COLLAPSE), 0);
	CHECK_EQ(smaps_thp(p), 2048);
	CHECK(holds(p, HPAGE, 5));
	/* The advice counts no references: the scan, the isolation and the
	 * collapse each report success. */
	CHECK(utest_trace_find(&trace, "mm_khugepaged_scan_pmd", ", writable=1, referenced=0, none_or_zero=0, status=succeeded, unmapped=0",
			 NULL));
	CHECK(utest_trace_find(&trace, "mm_collapse_huge_page_isolate", "none_or_zero=0, referenced=0, writable=1, status=succeeded",
			 NULL));
	CHECK(utest_trace_find(&trace, "mm_collapse_huge_page", "isolated=1, status=succeeded", NULL));
	/* Already huge: the scan stops at the PMD with no page and no counts. */
	utest_trace_clear(&trace);
	CHECK_EQ(madvise(p, HPAGE, MADV_COLLAPSE), 0);
	CHECK(utest_trace_find(&trace, "mm_khugepaged_scan_pmd",
			 "scan_pfn=0xffffffffffffffff, writable=0, referenced=0, none_or_zero=0, status=page_pmd_mapped, "
			 "unmapped=0",
			 NULL));
	munmap(p, HPAGE);

	/* khugepaged, woken every 100 ms, for a region that asked. */
	p = map_aligned(2 * HPAGE);
	CHECK(p != NULL);
	if (!p)
		return;
	touch(p, 2 * HPAGE, 6);
	CHECK_EQ(smaps_thp(p), 0);
	utest_trace_clear(&trace);
	long collapsed = read_number(THP "khugepaged/pages_collapsed");
	CHECK_EQ(utest_write_file(THP "khugepaged/scan_sleep_millisecs", "100"), 0);
	CHECK_EQ(utest_write_file(THP "enabled", "madvise"), 0);
	CHECK_EQ(madvise(p, 2 * HPAGE, MADV_HUGEPAGE), 0);
	for (int i = 0; i < 200 && smaps_thp(p) < 2 * 2048; i++)
		usleep(50000);
	CHECK_EQ(smaps_thp(p), 2 * 2048);
	CHECK(read_number(THP "khugepaged/pages_collapsed") >= collapsed + 2);
	CHECK(holds(p, 2 * HPAGE, 6));
	/* The thread counts the pages it found referenced, in the scan and
	 * again in the isolation. */
	const char *rec = utest_trace_find(&trace, "mm_khugepaged_scan_pmd", ", writable=1, ", "status=succeeded, unmapped=0", NULL);
	CHECK(utest_trace_field(rec, "referenced") > 0);
	rec = utest_trace_find(&trace, "mm_collapse_huge_page_isolate", "status=succeeded", NULL);
	CHECK(utest_trace_field(rec, "referenced") > 0);
	CHECK(utest_trace_find(&trace, "mm_collapse_huge_page", "isolated=1, status=succeeded", NULL));
	munmap(p, 2 * HPAGE);
	CHECK_EQ(utest_write_file(THP "khugepaged/scan_sleep_millisecs", "10000"), 0);
	CHECK_EQ(utest_write_file(THP "enabled", "always"), 0);
	printf("thp: collapse ok\n");
}

/* A range registered for missing-page events must keep its holes: the
 * owner of the events decides what fills them. Even the advice, which
 * otherwise ignores the empty-entry limit, refuses it; unregistered, the
 * same range collapses with its holes zero-filled. */
static void collapse_userfaultfd(void)
{
	struct uffdio_api api = {.api = UFFD_API};
	struct uffdio_register reg = {.mode = UFFDIO_REGISTER_MODE_MISSING};
	int fd = (int)syscall(323, O_NONBLOCK);
	char *p = map_aligned(HPAGE);

	CHECK(fd >= 0 && p != NULL);
	if (fd < 0 || !p)
		return;
	/* Small pages first, as a region faulted before the advice has. */
	CHECK_EQ(utest_write_file(THP "enabled", "never"), 0);
	CHECK_EQ(ioctl(fd, UFFDIO_API, &api), 0);
	touch(p, HPAGE / 2, 8);
	reg.range.start = (uintptr_t)p;
	reg.range.len = HPAGE;
	CHECK_EQ(ioctl(fd, UFFDIO_REGISTER, &reg), 0);
	utest_trace_clear(&trace);
	CHECK_ERR(madvise(p, HPAGE, MADV_COLLAPSE), EBUSY);
	CHECK_EQ(smaps_thp(p), 0);
	CHECK(utest_trace_find(&trace, "mm_khugepaged_scan_pmd", "none_or_zero=1, status=exceed_none_pte", NULL));
	struct uffdio_range range = {.start = (uintptr_t)p, .len = HPAGE};
	CHECK_EQ(ioctl(fd, UFFDIO_UNREGISTER, &range), 0);
	CHECK_EQ(madvise(p, HPAGE, MADV_COLLAPSE), 0);
	CHECK_EQ(smaps_thp(p), 2048);
	CHECK(holds(p, HPAGE / 2, 8));
	CHECK(p[HPAGE / 2] == 0 && p[HPAGE - 1] == 0);
	munmap(p, HPAGE);
	close(fd);
	CHECK_EQ(utest_write_file(THP "enabled", "always"), 0);
	printf("thp: userfaultfd collapse ok\n");
}

/* A tmpfs file written 4 KiB at a time under huge=within_size holds
 * small folios (no write covers a whole 2 MiB block). MADV_COLLAPSE turns
 * its first 2 MiB into one huge folio mapped by one entry at once; after
 * a remount with huge=always, khugepaged turns the second into one too
 * within its scan period, and the next access maps it huge. */
static void file_collapse(void)
{
	const char *dir = "/tmp/thp-tmpfs", *path = "/tmp/thp-tmpfs/f";
	char page[4096];
	long shmem_huge;
	char *p;
	int fd;

	/* khugepaged stays away until its turn below. */
	CHECK_EQ(utest_write_file(THP "enabled", "never"), 0);
	mkdir("/tmp", 0755);
	mkdir(dir, 0755);
	CHECK_EQ(mount("tmpfs", dir, "tmpfs", 0, "huge=within_size"), 0);
	fd = open(path, O_RDWR | O_CREAT, 0600);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	for (unsigned long off = 0; off < 2 * HPAGE; off += 4096) {
		memset(page, (char)(7 + off / 4096), sizeof(page));
		CHECK_EQ(pwrite(fd, page, sizeof(page), (off_t)off), (ssize_t)sizeof(page));
	}
	shmem_huge = meminfo("ShmemHugePages");
	p = map_aligned(2 * HPAGE);
	CHECK(p != NULL);
	if (!p)
		return;
	CHECK(mmap(p, 2 * HPAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == p);
	CHECK(holds(p, 2 * HPAGE, 7));
	CHECK_EQ(smaps_field(p, "ShmemPmdMapped"), 0);

	utest_trace_clear(&trace);
	CHECK_EQ(madvise(p, HPAGE, MADV_COLLAPSE), 0);
	CHECK_EQ(meminfo("ShmemHugePages"), shmem_huge + 2048);
	CHECK_EQ(smaps_field(p, "ShmemPmdMapped"), 2048);
	CHECK(holds(p, 2 * HPAGE, 7));
	/* The advice's file collapse leaves the mapping to itself: both
	 * events report the range mapped huge, with the file's name. */
	CHECK(utest_trace_find(&trace, "mm_khugepaged_collapse_file", ", index=512, ",
			 ", is_shmem=1, filename=f, nr=512, result=pte_mapped_hugepage", NULL));
	CHECK(utest_trace_find(&trace, "mm_khugepaged_scan_file", ", filename=f, present=512, swap=0, result=pte_mapped_hugepage", NULL));
	CHECK(!utest_trace_has(&trace, "mm_khugepaged_collapse_file", "hpage_pfn=0xffffffffffffffff", NULL));
	/* Already huge: a second request has nothing to do. */
	CHECK_EQ(madvise(p, HPAGE, MADV_COLLAPSE), 0);

	CHECK_EQ(mount("tmpfs", dir, "tmpfs", MS_REMOUNT, "huge=always"), 0);
	CHECK_EQ(utest_write_file(THP "khugepaged/scan_sleep_millisecs", "100"), 0);
	CHECK_EQ(utest_write_file(THP "enabled", "madvise"), 0);
	CHECK_EQ(madvise(p, 2 * HPAGE, MADV_HUGEPAGE), 0);
	for (int i = 0; i < 200 && meminfo("ShmemHugePages") < shmem_huge + 2 * 2048; i++)
		usleep(50000);
	CHECK_EQ(meminfo("ShmemHugePages"), shmem_huge + 2 * 2048);
	CHECK(holds(p, 2 * HPAGE, 7));
	CHECK_EQ(smaps_field(p, "ShmemPmdMapped"), 2 * 2048);
	CHECK_EQ(utest_write_file(THP "khugepaged/scan_sleep_millisecs", "10000"), 0);
	CHECK_EQ(utest_write_file(THP "enabled", "always"), 0);

	munmap(p, 2 * HPAGE);
	close(fd);
	unlink(path);
	/* khugepaged may still hold the file from a scan under way; its
	 * huge folios go with that last reference. */
	for (int i = 0; i < 200 && meminfo("ShmemHugePages") != shmem_huge; i++)
		usleep(50000);
	CHECK_EQ(meminfo("ShmemHugePages"), shmem_huge);
	/* A range that is all holes has nothing to collapse; a private
	 * mapping that was written keeps its copy, so the range becomes one
	 * huge folio in the file but stays mapped by small entries there.
	 * With huge=never the writes make small folios; the advice collapses
	 * regardless. */
	CHECK_EQ(mount("tmpfs", dir, "tmpfs", MS_REMOUNT, "huge=never"), 0);
	fd = open(path, O_RDWR | O_CREAT, 0600);
	CHECK(fd >= 0 && ftruncate(fd, (off_t)(2 * HPAGE)) == 0);
	p = map_aligned(2 * HPAGE);
	CHECK(p != NULL);
	if (fd < 0 || !p)
		return;
	CHECK(mmap(p, 2 * HPAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, 0) == p);
	CHECK_ERR(madvise(p, HPAGE, MADV_COLLAPSE), EINVAL);
	CHECK_EQ(meminfo("ShmemHugePages"), shmem_huge);
	for (unsigned long off = 0; off < HPAGE; off += 4096) {
		memset(page, (char)(9 + off / 4096), sizeof(page));
		CHECK_EQ(pwrite(fd, page, sizeof(page), (off_t)off), (ssize_t)sizeof(page));
	}
	CHECK(holds(p, HPAGE, 9));
	p[4096] = 1;
	CHECK_ERR(madvise(p, HPAGE, MADV_COLLAPSE), EINVAL);
	CHECK_EQ(meminfo("ShmemHugePages"), shmem_huge + 2048);
	CHECK_EQ(smaps_field(p, "ShmemPmdMapped"), 0);
	CHECK(p[4096] == 1 && p[0] == 9 && p[8192] == 11);
	munmap(p, 2 * HPAGE);
	close(fd);
	unlink(path);
	CHECK_EQ(meminfo("ShmemHugePages"), shmem_huge);

	CHECK_EQ(umount(dir), 0);
	printf("thp: file collapse ok\n");
}

/* Mappings of whole 2 MiB pieces without a hint start on a 2 MiB
 * boundary, so every piece can be mapped huge; others are placed as
 * before. */
static void placement(void)
{
	static const struct {
		unsigned long len;
		int aligned;
	} cases[] = {{HPAGE, 1}, {3 * HPAGE, 1}, {REGION, 1}, {HPAGE + 4096, 0}};

	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		/* A small mapping first, so the free space below the last one
		 * starts off any 2 MiB boundary. */
		char *q = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		char *p = mmap(NULL, cases[i].len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

		CHECK(p != MAP_FAILED && q != MAP_FAILED);
		if (cases[i].aligned && ((unsigned long)p & (HPAGE - 1))) {
			fprintf(stderr, "thp: check failed: %lu bytes placed at %p\n", cases[i].len, (void *)p);
			utest_failures++;
		}
		munmap(p, cases[i].len);
		munmap(q, 4096);
	}
}

int main(void)
{
	utest_need_proc();
	if (access("/sys/kernel", F_OK)) {
		mkdir("/sys", 0755);
		mount("sysfs", "/sys", "sysfs", 0, NULL);
	}
	small_machine = meminfo("MemTotal") < 512 * 1024;
	control_files();
	placement();
	faults();
	fork_and_split();
	utest_trace_start(&trace, "thp", "huge_memory");
	collapse();
	collapse_userfaultfd();
	file_collapse();
	utest_trace_stop(&trace);
	if (small_machine) {
		CHECK_EQ(utest_write_file(THP "enabled", "never"), 0);
		CHECK_EQ(utest_write_file(THP "use_zero_page", "0"), 0);
		CHECK_EQ(utest_write_file(THP "khugepaged/defrag", "0"), 0);
	}
	return utest_result();
}
