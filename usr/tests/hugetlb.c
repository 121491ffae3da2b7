/* Huge pages from a program: the pool sized through /proc/sys/vm and
 * sysfs (globally and for node 0), anonymous MAP_HUGETLB mappings faulted one huge page at a time
 * and kept across fork, a hugetlbfs file shared by two processes, huge-page
 * shared memory, PMD tables shared between mappings of one file, the
 * /proc/meminfo counts at each step, ENOMEM at mmap (not SIGBUS at
 * fault) when the pool cannot back a mapping, the switch that reduces
 * the record map of pool pages, and a userfaultfd manager serving huge
 * pages: missing, write-protect and minor faults answered by copy,
 * unprotect and continue, and poison kept across fork; the seals of a
 * huge-page memfd. */
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <uapi/korvu/userfaultfd.h>

#include "utest.h"

#define HPAGE (2UL << 20)
#define POOL 10

static const char *sysfs_nr = "/sys/kernel/mm/hugepages/hugepages-2048kB/nr_hugepages";
#define NODE0 "/sys/devices/system/node/node0/hugepages/hugepages-2048kB/"

/* A "Name: value" line of /proc/meminfo; -1 when missing. */
static long meminfo(const char *name)
{
	static char buf[8192];
	size_t len = strlen(name);

	if (utest_read_file("/proc/meminfo", buf, sizeof(buf)) <= 0)
		return -1;
	for (char *line = buf; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : NULL)
		if (!strncmp(line, name, len) && line[len] == ':')
			return strtol(line + len + 1, NULL, 10);
	return -1;
}

static long read_number(const char *path)
{
	char buf[64];

	if (utest_read_file(path, buf, sizeof(buf)) <= 0)
		return -1;
	return strtol(buf, NULL, 10);
}

static long minor_faults(void)
{
	struct rusage ru;

	getrusage(RUSAGE_SELF, &ru);
	return ru.ru_minflt;
}

static void pool_size(void)
{
	/* Pool pages are no memory to commit: the limit drops by their
	 * share (to a page of rounding). */
	long limit = meminfo("CommitLimit"), ratio = read_number("/proc/sys/vm/overcommit_ratio");

	CHECK_EQ(utest_write_file("/proc/sys/vm/nr_hugepages", "10\n"), 0);
	long drop = limit - meminfo("CommitLimit"), want = POOL * 2048 * ratio / 100;
	if (drop < want - 4 || drop > want + 4)
		fprintf(stderr, "CommitLimit fell by %ld kB, wanted %ld\n", drop, want), utest_failures++;
	CHECK_EQ(read_number("/proc/sys/vm/nr_hugepages"), POOL);
	CHECK_EQ(read_number(sysfs_nr), POOL);
	CHECK_EQ(meminfo("HugePages_Total"), POOL);
	CHECK_EQ(meminfo("HugePages_Free"), POOL);
	CHECK_EQ(meminfo("HugePages_Rsvd"), 0);
	CHECK_EQ(meminfo("HugePages_Surp"), 0);
	CHECK_EQ(meminfo("Hugepagesize"), 2048);
	/* All sizes count, 1 GiB pages of the boot pool included. */
	long giga = read_number("/sys/kernel/mm/hugepages/hugepages-1048576kB/nr_hugepages");
	CHECK_EQ(meminfo("Hugetlb"), POOL * 2048 + (giga > 0 ? giga : 0) * 1048576);
	/* sysfs resizes the same pool. */
	CHECK_EQ(utest_write_file(sysfs_nr, "9"), 0);
	CHECK_EQ(meminfo("HugePages_Total"), 9);
	CHECK_EQ(utest_write_file(sysfs_nr, "10"), 0);
	CHECK_EQ(read_number("/sys/kernel/mm/hugepages/hugepages-2048kB/free_hugepages"), POOL);

	/* Node 0 holds the whole pool here; its directory counts and
	 * resizes that node's part only, with three files. */
	CHECK_EQ(read_number(NODE0 "nr_hugepages"), POOL);
	CHECK_EQ(read_number(NODE0 "free_hugepages"), POOL);
	CHECK_EQ(read_number(NODE0 "surplus_hugepages"), 0);
	CHECK_EQ(utest_write_file(NODE0 "nr_hugepages", "12"), 0);
	CHECK_EQ(read_number(sysfs_nr), POOL + 2);
	CHECK_EQ(meminfo("HugePages_Free"), POOL + 2);
	CHECK_EQ(read_number(NODE0 "free_hugepages"), POOL + 2);
	CHECK_EQ(utest_write_file(NODE0 "nr_hugepages", "10"), 0);
	CHECK_EQ(meminfo("HugePages_Total"), POOL);
	CHECK_ERR(access(NODE0 "nr_overcommit_hugepages", F_OK), ENOENT);
	CHECK_ERR(access(NODE0 "resv_hugepages", F_OK), ENOENT);
	CHECK(utest_write_file(NODE0 "nr_hugepages", "ten") != 0);
	CHECK_EQ(read_number(NODE0 "nr_hugepages"), POOL);
}

/* Every byte of page i of a pattern region holds (char)(i * 7 + seed). */
static int pattern_holds(const char *p, unsigned long len, int seed)
{
	for (unsigned long off = 0; off < len; off += 4096)
		if (p[off] != (char)((off >> 12) * 7 + seed) || p[off + 4095] != (char)((off >> 12) * 7 + seed))
			return 0;
	return 1;
}

static void fill_pattern(char *p, unsigned long len, int seed)
{
	for (unsigned long off = 0; off < len; off += 4096) {
		p[off] = (char)((off >> 12) * 7 + seed);
		p[off + 4095] = (char)((off >> 12) * 7 + seed);
	}
}

static void anonymous_mapping(void)
{
	unsigned long len = 16UL << 20;
	long before;
	char *p = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
	int status;
	pid_t pid;

	CHECK(p != MAP_FAILED);
	if (p == MAP_FAILED)
		return;
	CHECK_EQ((unsigned long)p % HPAGE, 0);
	/* Reserved at mmap, taken at fault. */
	CHECK_EQ(meminfo("HugePages_Rsvd"), 8);
	CHECK_EQ(meminfo("HugePages_Free"), POOL);
	before = minor_faults();
	fill_pattern(p, len, 1);
	/* One fault per huge page, not one per 4 KiB page. */
	CHECK(minor_faults() - before >= 8);
	CHECK(minor_faults() - before <= 12);
	CHECK_EQ(meminfo("HugePages_Rsvd"), 0);
	CHECK_EQ(meminfo("HugePages_Free"), POOL - 8);
	/* mincore walks the huge entries: every 4 KiB page of a faulted huge
	 * page is resident, also from inside one and across a boundary. */
	{
		static unsigned char vec[2 * HPAGE / 4096];
		unsigned long n = sizeof(vec), ones = 0;

		memset(vec, 0xAA, n);
		CHECK_EQ(mincore(p + HPAGE + 3 * 4096, n * 4096, vec), 0);
		for (unsigned long i = 0; i < n; i++)
			ones += vec[i] == 1;
		CHECK_EQ(ones, n);
	}
	/* Another address space's view goes through the page lookup of
	 * get_user_pages, which follows the huge entries. */
	int mem = open("/proc/self/mem", O_RDONLY);
	char view[2];
	CHECK(mem >= 0);
	CHECK_EQ(pread(mem, view, 2, (off_t)(unsigned long)(p + 3 * HPAGE + 4095)), 2);
	CHECK(view[0] == (char)((3 * HPAGE + 4095) / 4096 * 7 + 1));
	close(mem);

	pid = fork();
	if (pid == 0) {
		int bad = !pattern_holds(p, len, 1);

		/* The child's write copies one page; the parent keeps its own. */
		p[5] = 'c';
		bad |= p[5] != 'c';
		_exit(bad);
	}
	CHECK(pid > 0);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(pattern_holds(p, len, 1));
	/* The parent writes again: the last mapper keeps its page. */
	p[HPAGE + 9] = 'p';
	CHECK_EQ(p[HPAGE + 9], 'p');
	CHECK_EQ(meminfo("HugePages_Free"), POOL - 8);

	/* A split at a 4 KiB boundary inside a huge page is refused. */
	CHECK_ERR(munmap(p + 4096, 4096), EINVAL);
	CHECK_EQ(mprotect(p, HPAGE, PROT_READ), 0);
	CHECK(pattern_holds(p, HPAGE, 1));
	CHECK_EQ(munmap(p, len), 0);
	CHECK_EQ(meminfo("HugePages_Free"), POOL);
	CHECK_EQ(meminfo("HugePages_Rsvd"), 0);

	/* More than the pool holds fails at mmap. */
	errno = 0;
	p = mmap(NULL, (POOL + 1) * HPAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
	CHECK(p == MAP_FAILED && errno == ENOMEM);
	CHECK_EQ(meminfo("HugePages_Rsvd"), 0);
	/* A size without a pool is refused. */
	CHECK_ERR((long)mmap(NULL, HPAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB | (22 << MAP_HUGE_SHIFT),
			     -1, 0),
		  EINVAL);
}

/* A private mapping moves whole with its reservations; a part of it
 * cannot move. */
static void moving(void)
{
	char *area = mmap(NULL, 8 * HPAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	char *target = (char *)(((unsigned long)area + 4 * HPAGE) & ~(HPAGE - 1));
	char *p = mmap(NULL, 2 * HPAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
	char *q;

	CHECK(area != MAP_FAILED && p != MAP_FAILED);
	if (area == MAP_FAILED || p == MAP_FAILED)
		return;
	p[10] = 'm';
	CHECK_EQ(meminfo("HugePages_Rsvd"), 1);
	CHECK_ERR((long)mremap(p + HPAGE, HPAGE, HPAGE, MREMAP_MAYMOVE | MREMAP_FIXED, target), EINVAL);
	q = mremap(p, 2 * HPAGE, 2 * HPAGE, MREMAP_MAYMOVE | MREMAP_FIXED, target);
	CHECK(q == target);
	if (q != target)
		return;
	CHECK_EQ(q[10], 'm');
	CHECK_EQ(meminfo("HugePages_Rsvd"), 1);
	q[HPAGE] = 'n';
	CHECK_EQ(meminfo("HugePages_Rsvd"), 0);
	CHECK_EQ(meminfo("HugePages_Free"), POOL - 2);
	CHECK_EQ(munmap(q, 2 * HPAGE), 0);
	CHECK_EQ(meminfo("HugePages_Free"), POOL);
	CHECK_EQ(meminfo("HugePages_Rsvd"), 0);
	munmap(area, 8 * HPAGE);
}

static void hugetlbfs_file(void)
{
	const char *dir = "/tmp/hugetlbfs";
	unsigned long len = 2 * HPAGE;
	struct statfs sfs;
	char path[64];
	int fd, status;
	char *p;
	pid_t pid;

	mkdir(dir, 0755);
	CHECK_EQ(mount("none", dir, "hugetlbfs", 0, "size=8M"), 0);
	CHECK_EQ(statfs(dir, &sfs), 0);
	CHECK_EQ(sfs.f_type, 0x958458f6);
	CHECK_EQ(sfs.f_bsize, HPAGE);
	CHECK_EQ(sfs.f_blocks, 4);
	snprintf(path, sizeof(path), "%s/shared", dir);
	fd = open(path, O_CREAT | O_RDWR, 0600);
	CHECK(fd >= 0);
	p = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(p != MAP_FAILED);
	if (p == MAP_FAILED)
		goto out;
	/* A writable shared mapping sets the size. */
	struct stat st;
	CHECK_EQ(fstat(fd, &st), 0);
	CHECK_EQ(st.st_size, len);
	CHECK_EQ(meminfo("HugePages_Rsvd"), 2);
	fill_pattern(p, len, 3);

	pid = fork();
	if (pid == 0) {
		int cfd = open(path, O_RDWR);
		char *q = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, cfd, 0);

		if (q == MAP_FAILED || !pattern_holds(q, len, 3))
			_exit(1);
		q[HPAGE + 100] = 'k';
		_exit(0);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	/* Both processes used the same two pages. */
	CHECK_EQ(p[HPAGE + 100], 'k');
	CHECK_EQ(meminfo("HugePages_Free"), POOL - 2);
	CHECK_EQ(meminfo("HugePages_Rsvd"), 0);

	char buf[16];
	CHECK_EQ(pread(fd, buf, 1, HPAGE + 100), 1);
	CHECK_EQ(buf[0], 'k');
	CHECK_ERR(write(fd, "x", 1), EINVAL);
	CHECK_ERR(ftruncate(fd, 4096), EINVAL);
	CHECK_EQ(munmap(p, len), 0);
	/* The file keeps its pages until truncated. */
	CHECK_EQ(meminfo("HugePages_Free"), POOL - 2);
	CHECK_EQ(ftruncate(fd, 0), 0);
	CHECK_EQ(meminfo("HugePages_Free"), POOL);
	/* The mount's size limit refuses a bigger mapping. */
	errno = 0;
	p = mmap(NULL, 5 * HPAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(p == MAP_FAILED && errno == ENOMEM);
out:
	close(fd);
	CHECK_EQ(unlink(path), 0);
	CHECK_EQ(umount(dir), 0);
	CHECK_EQ(meminfo("HugePages_Rsvd"), 0);
}

static void memfd_pages(void)
{
	int fd = memfd_create("huge", 4 /* MFD_HUGETLB */);
	char *p;

	CHECK(fd >= 0);
	if (fd < 0)
		return;
	CHECK_EQ(ftruncate(fd, HPAGE), 0);
	p = mmap(NULL, HPAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(p != MAP_FAILED);
	if (p != MAP_FAILED) {
		p[77] = 'm';
		CHECK_EQ(meminfo("HugePages_Free"), POOL - 1);
		CHECK_EQ(munmap(p, HPAGE), 0);
	}
	close(fd);
	CHECK_EQ(meminfo("HugePages_Free"), POOL);
}

/* A huge-page memfd keeps seals as a tmpfs one does: none can be added
 * unless sealing was allowed; the size seals refuse truncation either way
 * and growth by fallocate, the write seal a hole punch. */
static void memfd_seals(void)
{
	struct stat st;
	int fd = memfd_create("unsealable", 4 /* MFD_HUGETLB */);

	CHECK(fd >= 0);
	CHECK_EQ(fcntl(fd, F_GET_SEALS), F_SEAL_SEAL);
	CHECK_ERR(fcntl(fd, F_ADD_SEALS, F_SEAL_GROW), EPERM);
	close(fd);

	fd = memfd_create("sealed", 4 /* MFD_HUGETLB */ | 2 /* MFD_ALLOW_SEALING */);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	CHECK_EQ(ftruncate(fd, 2 * HPAGE), 0);
	CHECK_EQ(fcntl(fd, F_GET_SEALS), 0);
	CHECK_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
	CHECK_EQ(fcntl(fd, F_GET_SEALS), F_SEAL_SHRINK | F_SEAL_GROW);
	CHECK_ERR(ftruncate(fd, HPAGE), EPERM);
	CHECK_ERR(ftruncate(fd, 4 * HPAGE), EPERM);
	CHECK_ERR(fallocate(fd, 0, HPAGE, 2 * HPAGE), EPERM);
	/* Inside the size, preallocation is no growth. */
	CHECK_EQ(fallocate(fd, 0, 0, HPAGE), 0);
	CHECK_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), 0);
	CHECK_ERR(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, HPAGE), EPERM);
	CHECK_EQ(fstat(fd, &st), 0);
	CHECK_EQ(st.st_size, 2 * HPAGE);
	close(fd);
	CHECK_EQ(meminfo("HugePages_Free"), POOL);
}

/* Mappings of the same gigabyte of a huge-page file share one PMD table
 * when they sit at the same place within an aligned gigabyte, with the
 * same flags, covering all of it: a page one of them faults in is then
 * mapped in the other with no fault of its own. */
#define GIB (1UL << 30)

struct share_case {
	const char *what;
	unsigned long shift; /* of the second mapping past an aligned gigabyte */
	unsigned long len, off;
	int prot;
	long faults; /* of the second mapping's read of the first's new page */
};

static char *gib_window(void)
{
	char *w = mmap(NULL, 7 * GIB, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);

	CHECK(w != MAP_FAILED);
	if (w == MAP_FAILED)
		return NULL;
	return (char *)(((unsigned long)w + GIB - 1) & ~(GIB - 1));
}

static char *map_file(char *at, unsigned long len, int prot, int fd, unsigned long off)
{
	char *p = mmap(at, len, prot, MAP_SHARED | MAP_FIXED | MAP_NORESERVE, fd, (off_t)off);

	CHECK(p == at);
	return p == at ? p : NULL;
}

static void pmd_sharing(void)
{
	static const struct share_case cases[] = {
		{"same place in a gigabyte", 0, 2 * GIB, 0, PROT_READ | PROT_WRITE, 0},
		{"2 MiB further in", 2UL << 20, 2 * GIB, 0, PROT_READ | PROT_WRITE, 1},
		{"read-only", 0, 2 * GIB, 0, PROT_READ, 1},
		{"less than a gigabyte", GIB, GIB - HPAGE, GIB, PROT_READ | PROT_WRITE, 1},
	};
	char *w = gib_window();
	long before;

	if (!w)
		return;
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const struct share_case *c = &cases[i];
		int fd = memfd_create("share", 4 /* MFD_HUGETLB */);
		char *a, *b, *b512;

		CHECK(fd >= 0);
		if (fd < 0)
			return;
		CHECK_EQ(ftruncate(fd, 2 * GIB), 0);
		a = map_file(w, 2 * GIB, PROT_READ | PROT_WRITE, fd, 0);
		b = map_file(w + 3 * GIB + c->shift, c->len, c->prot, fd, c->off);
		if (!a || !b) {
			close(fd);
			return;
		}
		/* The file's page at 1 GiB, then the second one's first look
		 * at it (where its table is attached, when it may be). */
		a[GIB] = 'a';
		b512 = b + (GIB - c->off);
		CHECK_EQ(b512[0], 'a');
		a[GIB + HPAGE] = 'b';
		before = minor_faults();
		CHECK_EQ(b512[HPAGE], 'b');
		if (minor_faults() - before != c->faults) {
			fprintf(stderr, "pmd sharing, %s: check failed: %ld faults, want %ld\n", c->what,
				minor_faults() - before, c->faults);
			utest_failures++;
		}

		if (i == 0) {
			/* A split inside the gigabyte unshares it for that
			 * mapping: its next look at a new page faults. */
			CHECK_EQ(madvise(b512 + 4 * HPAGE, HPAGE, MADV_DONTFORK), 0);
			a[GIB + 8 * HPAGE] = 'c';
			before = minor_faults();
			CHECK_EQ(b512[8 * HPAGE], 'c');
			CHECK_EQ(minor_faults() - before, 1);
			CHECK_EQ(b512[0], 'a');
			CHECK_EQ(b512[HPAGE], 'b');
		}
		CHECK_EQ(munmap(b, c->len), 0);
		CHECK_EQ(a[GIB], 'a');
		CHECK_EQ(munmap(a, 2 * GIB), 0);
		close(fd);
		CHECK_EQ(meminfo("HugePages_Free"), POOL);
	}

	/* A child inherits the parent's table itself: its page shows in the
	 * parent with no fault, and stays after the child is gone. */
	{
		int fd = memfd_create("share", 4 /* MFD_HUGETLB */);
		char *a;
		int status;
		pid_t pid;

		CHECK(fd >= 0);
		if (fd < 0)
			return;
		CHECK_EQ(ftruncate(fd, 2 * GIB), 0);
		a = map_file(w, 2 * GIB, PROT_READ | PROT_WRITE, fd, 0);
		if (!a) {
			close(fd);
			return;
		}
		a[GIB] = 'a';
		pid = fork();
		if (pid == 0) {
			a[GIB + 4 * HPAGE] = 'k';
			_exit(a[GIB] == 'a' ? 0 : 1);
		}
		CHECK(pid > 0);
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
		before = minor_faults();
		CHECK_EQ(a[GIB + 4 * HPAGE], 'k');
		CHECK_EQ(minor_faults() - before, 0);
		CHECK_EQ(munmap(a, 2 * GIB), 0);
		close(fd);
		CHECK_EQ(meminfo("HugePages_Free"), POOL);
	}
	munmap(w, 6 * GIB);
}

static void shared_memory(void)
{
	int id = shmget(IPC_PRIVATE, 3 * HPAGE, SHM_HUGETLB | IPC_CREAT | 0600);
	char *p;

	CHECK(id >= 0);
	if (id < 0)
		return;
	/* Reserved when the segment is made. */
	CHECK_EQ(meminfo("HugePages_Rsvd"), 3);
	p = shmat(id, NULL, 0);
	CHECK(p != (void *)-1);
	if (p != (void *)-1) {
		fill_pattern(p, 3 * HPAGE, 5);
		CHECK(pattern_holds(p, 3 * HPAGE, 5));
		CHECK_EQ(meminfo("HugePages_Free"), POOL - 3);
		CHECK_EQ(shmdt(p), 0);
	}
	CHECK_EQ(shmctl(id, IPC_RMID, NULL), 0);
	CHECK_EQ(meminfo("HugePages_Free"), POOL);
	CHECK_EQ(meminfo("HugePages_Rsvd"), 0);
	/* More than the pool holds. */
	CHECK_ERR(shmget(IPC_PRIVATE, (POOL + 1) * HPAGE, SHM_HUGETLB | IPC_CREAT | 0600), ENOMEM);
}

/* 1 GiB pages, where the boot gave the pool some (hugepagesz=1G
 * hugepages=N on a processor with 1 GiB pages). */
static void gigantic_pages(void)
{
	const char *free_path = "/sys/kernel/mm/hugepages/hugepages-1048576kB/free_hugepages";
	unsigned long len = 1UL << 30;
	long avail = read_number(free_path);
	char *p;

	if (avail < 1)
		return;
	p = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB | (30 << MAP_HUGE_SHIFT),
		 -1, 0);
	CHECK(p != MAP_FAILED);
	if (p == MAP_FAILED)
		return;
	CHECK_EQ((unsigned long)p % len, 0);
	fill_pattern(p, len, 9);
	CHECK(pattern_holds(p, len, 9));
	CHECK_EQ(read_number(free_path), avail - 1);
	CHECK_EQ(munmap(p, len), 0);
	CHECK_EQ(read_number(free_path), avail);
	printf("hugetlb: 1 GiB page mapped and read back\n");

	/* A free 1 GiB page splits into 512 pages of 2 MiB. */
	const char *dir = "/sys/kernel/mm/hugepages/hugepages-1048576kB/";
	char path[128], buf[32];
	long small = meminfo("HugePages_Total"), big = read_number("/sys/kernel/mm/hugepages/hugepages-1048576kB/nr_hugepages");

	snprintf(path, sizeof(path), "%sdemote_size", dir);
	CHECK(utest_read_file(path, buf, sizeof(buf)) > 0 && !strcmp(buf, "2048kB\n"));
	CHECK_EQ(utest_write_file(path, "1G"), EINVAL);
	CHECK_EQ(utest_write_file(path, "4K"), EINVAL);
	CHECK_EQ(utest_write_file(path, "3M"), EINVAL);
	CHECK_EQ(utest_write_file(path, "2M"), 0);
	snprintf(path, sizeof(path), "%sdemote", dir);
	CHECK_EQ(utest_write_file(path, "1"), 0);
	CHECK_EQ(read_number("/sys/kernel/mm/hugepages/hugepages-1048576kB/nr_hugepages"), big - 1);
	CHECK_EQ(meminfo("HugePages_Total"), small + 512);
	CHECK_EQ(meminfo("HugePages_Free"), small + 512);
	p = mmap(NULL, 4 * HPAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
	CHECK(p != MAP_FAILED);
	if (p != MAP_FAILED) {
		fill_pattern(p, 4 * HPAGE, 2);
		CHECK(pattern_holds(p, 4 * HPAGE, 2));
		munmap(p, 4 * HPAGE);
	}
	printf("hugetlb: 1 GiB page demoted\n");
}

/* A "name value" line of /proc/vmstat; -1 when missing. */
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

static long memmap_pages(void) { return vmstat("nr_memmap_pages") + vmstat("nr_memmap_boot_pages"); }

/* vm.hugetlb_optimize_vmemmap: off by default; on, each 2 MiB page that
 * joins the pool gives 7 pages of its records back; turned off again, the
 * pages already reduced stay so until they leave the pool, when the
 * records come back. */
static void record_map_reduction(void)
{
	const char *sysctl = "/proc/sys/vm/hugetlb_optimize_vmemmap";
	long before;

	CHECK_EQ(read_number(sysctl), 0);
	CHECK_EQ(utest_write_file("/proc/sys/vm/nr_hugepages", "0\n"), 0);
	before = memmap_pages();
	CHECK(before > 0);
	CHECK_EQ(utest_write_file(sysctl, "1\n"), 0);
	CHECK_EQ(read_number(sysctl), 1);
	CHECK_EQ(utest_write_file("/proc/sys/vm/nr_hugepages", "2\n"), 0);
	CHECK_EQ(meminfo("HugePages_Total"), 2);
	CHECK_EQ(memmap_pages(), before - 2 * 7);
	CHECK_EQ(utest_write_file(sysctl, "0\n"), 0);
	CHECK_EQ(utest_write_file("/proc/sys/vm/nr_hugepages", "0\n"), 0);
	CHECK_EQ(memmap_pages(), before);
}

/* A thread that reads or writes one byte, for a fault the manager answers. */
struct toucher {
	pthread_t t;
	volatile char *p;
	int write;
	char seen;
};

static void *touch(void *arg)
{
	struct toucher *k = arg;

	if (k->write)
		*k->p = 0x5a;
	k->seen = *k->p;
	return NULL;
}

static void start_touch(struct toucher *k, char *p, int write)
{
	k->p = p;
	k->write = write;
	pthread_create(&k->t, NULL, touch, k);
}

/* The next fault message: its address and flags, or -1 as the address. */
static unsigned long next_fault(int fd, unsigned long long *flags)
{
	struct uffd_msg msg;

	if (read(fd, &msg, sizeof(msg)) != (ssize_t)sizeof(msg) || msg.event != UFFD_EVENT_PAGEFAULT)
		return (unsigned long)-1;
	*flags = msg.arg.pagefault.flags;
	return (unsigned long)msg.arg.pagefault.address;
}

static int uffd_register(int fd, void *p, unsigned long len, unsigned long long mode, unsigned long long *ioctls)
{
	struct uffdio_register reg = {.range = {(unsigned long)p, len}, .mode = mode};
	int r = ioctl(fd, UFFDIO_REGISTER, &reg);

	*ioctls = reg.ioctls;
	return r;
}

/* A userfaultfd manager of huge pages. Ranges register in whole huge
 * pages, without the zero-page fill. A missing fault anywhere in a huge
 * page reports its start and is answered by a copy of the whole page
 * (a copy of less, or a zero-page fill, is refused; a second copy finds
 * the page); a write to a protected page waits until the protection is
 * lifted; poison stays poison in a forked child; a page the file caches
 * is mapped by continue after a minor fault; a protected page not yet
 * there is protected once made. */
static void userfaultfd_pages(void)
{
	const unsigned long long basic = (1ULL << _UFFDIO_WAKE) | (1ULL << _UFFDIO_COPY) |
					 (1ULL << _UFFDIO_WRITEPROTECT) | (1ULL << _UFFDIO_POISON);
	struct uffdio_api api = {.api = UFFD_API, .features = UFFD_FEATURE_MISSING_HUGETLBFS | UFFD_FEATURE_MINOR_HUGETLBFS};
	unsigned long long ioctls = 0, flags = 0;
	struct toucher k;
	int fd = (int)syscall(SYS_userfaultfd, O_CLOEXEC), status;
	char *p, *src, *a, *b;
	pid_t pid;

	CHECK(fd >= 0);
	if (fd < 0)
		return;
	CHECK_EQ(ioctl(fd, UFFDIO_API, &api), 0);
	CHECK((api.features & UFFD_FEATURE_MISSING_HUGETLBFS) && (api.features & UFFD_FEATURE_MINOR_HUGETLBFS));
	p = mmap(NULL, 2 * HPAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
	src = mmap(NULL, HPAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED && src != MAP_FAILED);
	if (p == MAP_FAILED || src == MAP_FAILED)
		return;
	fill_pattern(src, HPAGE, 5);

	CHECK_ERR(uffd_register(fd, p + 4096, 2 * HPAGE - 4096, UFFDIO_REGISTER_MODE_MISSING, &ioctls), EINVAL);
	CHECK_ERR(uffd_register(fd, p, HPAGE + 4096, UFFDIO_REGISTER_MODE_MISSING, &ioctls), EINVAL);
	if (uffd_register(fd, p, 2 * HPAGE, UFFDIO_REGISTER_MODE_MISSING | UFFDIO_REGISTER_MODE_WP, &ioctls)) {
		/* Nobody would answer the faults below. */
		CHECK(!"huge pages registered");
		close(fd);
		return;
	}
	CHECK_EQ(ioctls, basic);

	start_touch(&k, p + 4096, 0);
	CHECK_EQ(next_fault(fd, &flags), (unsigned long)p);
	CHECK_EQ(flags, 0);
	struct uffdio_zeropage zero = {.range = {(unsigned long)p, HPAGE}};
	CHECK_ERR(ioctl(fd, UFFDIO_ZEROPAGE, &zero), EINVAL);
	struct uffdio_copy copy = {.dst = (unsigned long)p, .src = (unsigned long)src, .len = 4096};
	CHECK_ERR(ioctl(fd, UFFDIO_COPY, &copy), EINVAL);
	copy.len = HPAGE;
	CHECK_EQ(ioctl(fd, UFFDIO_COPY, &copy), 0);
	CHECK_EQ(copy.copy, (long long)HPAGE);
	pthread_join(k.t, NULL);
	CHECK_EQ(k.seen, src[4096]);
	CHECK(pattern_holds(p, HPAGE, 5));
	CHECK_ERR(ioctl(fd, UFFDIO_COPY, &copy), EEXIST);

	struct uffdio_writeprotect wp = {.range = {(unsigned long)p, HPAGE}, .mode = UFFDIO_WRITEPROTECT_MODE_WP};
	CHECK_EQ(ioctl(fd, UFFDIO_WRITEPROTECT, &wp), 0);
	start_touch(&k, p + 10, 1);
	CHECK_EQ(next_fault(fd, &flags), (unsigned long)p);
	CHECK_EQ(flags, UFFD_PAGEFAULT_FLAG_WP | UFFD_PAGEFAULT_FLAG_WRITE);
	CHECK(p[10] != 0x5a);
	wp.mode = 0;
	CHECK_EQ(ioctl(fd, UFFDIO_WRITEPROTECT, &wp), 0);
	pthread_join(k.t, NULL);
	CHECK_EQ(p[10], 0x5a);

	struct uffdio_poison poison = {.range = {(unsigned long)(p + HPAGE), HPAGE}};
	CHECK_EQ(ioctl(fd, UFFDIO_POISON, &poison), 0);
	CHECK_EQ(poison.updated, (long long)HPAGE);
	pid = fork();
	if (pid == 0) {
		*(volatile char *)(p + HPAGE + 1);
		_exit(0);
	}
	CHECK(pid > 0);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS);
	CHECK_EQ(munmap(p, 2 * HPAGE), 0);

	/* Protection of a page not yet there is kept in its empty entry:
	 * the first write makes the page and then waits for the manager. */
	p = mmap(NULL, HPAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
	CHECK(p != MAP_FAILED);
	if (p != MAP_FAILED && uffd_register(fd, p, HPAGE, UFFDIO_REGISTER_MODE_WP, &ioctls) == 0) {
		struct uffdio_writeprotect hole = {.range = {(unsigned long)p, HPAGE}, .mode = UFFDIO_WRITEPROTECT_MODE_WP};

		CHECK_EQ(ioctl(fd, UFFDIO_WRITEPROTECT, &hole), 0);
		start_touch(&k, p + 20, 1);
		CHECK_EQ(next_fault(fd, &flags), (unsigned long)p);
		CHECK_EQ(flags, UFFD_PAGEFAULT_FLAG_WP | UFFD_PAGEFAULT_FLAG_WRITE);
		hole.mode = 0;
		CHECK_EQ(ioctl(fd, UFFDIO_WRITEPROTECT, &hole), 0);
		pthread_join(k.t, NULL);
		CHECK_EQ(p[20], 0x5a);
	} else {
		CHECK(!"an unpopulated huge page registered for write protection");
	}
	if (p != MAP_FAILED)
		CHECK_EQ(munmap(p, HPAGE), 0);

	int mfd = memfd_create("minor", 4 /* MFD_HUGETLB */);
	CHECK(mfd >= 0 && ftruncate(mfd, (off_t)HPAGE) == 0);
	a = mmap(NULL, HPAGE, PROT_READ | PROT_WRITE, MAP_SHARED, mfd, 0);
	b = mmap(NULL, HPAGE, PROT_READ | PROT_WRITE, MAP_SHARED, mfd, 0);
	CHECK(a != MAP_FAILED && b != MAP_FAILED);
	if (mfd >= 0 && a != MAP_FAILED && b != MAP_FAILED) {
		fill_pattern(a, HPAGE, 6);
		CHECK_EQ(uffd_register(fd, b, HPAGE, UFFDIO_REGISTER_MODE_MINOR, &ioctls), 0);
		CHECK_EQ(ioctls, (basic & ~(1ULL << _UFFDIO_WRITEPROTECT)) | (1ULL << _UFFDIO_CONTINUE));
	}
	if (mfd >= 0 && a != MAP_FAILED && b != MAP_FAILED && ioctls & (1ULL << _UFFDIO_CONTINUE)) {
		start_touch(&k, b + 7, 0);
		CHECK_EQ(next_fault(fd, &flags), (unsigned long)b);
		CHECK_EQ(flags, UFFD_PAGEFAULT_FLAG_MINOR);
		struct uffdio_continue cont = {.range = {(unsigned long)b, HPAGE}};
		CHECK_EQ(ioctl(fd, UFFDIO_CONTINUE, &cont), 0);
		CHECK_EQ(cont.mapped, (long long)HPAGE);
		pthread_join(k.t, NULL);
		CHECK_EQ(k.seen, a[7]);
		CHECK(pattern_holds(b, HPAGE, 6));
		munmap(a, HPAGE);
		munmap(b, HPAGE);
	}
	if (mfd >= 0)
		close(mfd);
	munmap(src, HPAGE);
	close(fd);
	CHECK_EQ(meminfo("HugePages_Free"), POOL);
}

int main(void)
{
	utest_need_proc();
	if (access("/sys/kernel", F_OK)) {
		mkdir("/sys", 0755);
		mount("sysfs", "/sys", "sysfs", 0, NULL);
	}
	pool_size();
	anonymous_mapping();
	moving();
	hugetlbfs_file();
	shared_memory();
	memfd_pages();
	memfd_seals();
	pmd_sharing();
	userfaultfd_pages();
	gigantic_pages();
	record_map_reduction();
	CHECK_EQ(utest_write_file("/proc/sys/vm/nr_hugepages", "0"), 0);
	CHECK_EQ(meminfo("HugePages_Total"), 0);
	return utest_result();
}
