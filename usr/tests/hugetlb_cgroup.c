/* The hugetlb controller from a program: the per-size files of a group,
 * limits rounded to whole huge pages, a fault past the group's limit
 * failing with SIGBUS and counted in "events", a reservation past
 * "rsvd.max" failing at mmap, the usage of a removed group moving to its
 * parent, and the version-1 files of a "cgroup" mount. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "utest.h"

#define R "/sys/fs/cgroup"
#define V1 "/hugetlb-v1"
#define HPAGE (2UL << 20)

static int wfile(const char *path, const char *text)
{
	int err = utest_write_file(path, text);

	errno = err;
	return err ? -1 : 0;
}

static long long rnum(const char *path)
{
	char buf[64];

	if (utest_read_file(path, buf, sizeof(buf)) <= 0)
		return -1;
	return atoll(buf);
}

/* The count after "max " in an events file. */
static long long events_max(const char *path)
{
	char buf[64];

	if (utest_read_file(path, buf, sizeof(buf)) <= 0 || strncmp(buf, "max ", 4))
		return -1;
	return atoll(buf + 4);
}

static int rstr_is(const char *path, const char *want)
{
	char buf[128];

	return utest_read_file(path, buf, sizeof(buf)) > 0 && !strcmp(buf, want);
}

static void test_files_and_limits(void)
{
	static const char *const names[] = {"max", "rsvd.max", "current", "rsvd.current",
					    "events", "events.local", "numa_stat"};
	char path[128];
	int giga = access("/sys/kernel/mm/hugepages/hugepages-1048576kB", F_OK) == 0;

	for (unsigned int i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
		snprintf(path, sizeof(path), R "/h/hugetlb.2MB.%s", names[i]);
		CHECK_EQ(access(path, F_OK), 0);
		snprintf(path, sizeof(path), R "/h/hugetlb.1GB.%s", names[i]);
		CHECK_EQ(access(path, F_OK) == 0, giga);
		snprintf(path, sizeof(path), R "/hugetlb.2MB.%s", names[i]);
		CHECK(access(path, F_OK) != 0);
	}
	CHECK(rstr_is(R "/h/hugetlb.2MB.max", "max\n"));
	CHECK_EQ(wfile(R "/h/hugetlb.2MB.max", "3M"), 0);
	CHECK_EQ(rnum(R "/h/hugetlb.2MB.max"), 2097152);
	CHECK_EQ(wfile(R "/h/hugetlb.2MB.max", " max\n"), 0);
	CHECK(rstr_is(R "/h/hugetlb.2MB.max", "max\n"));
	CHECK_ERR(wfile(R "/h/hugetlb.2MB.max", "lots"), EINVAL);
	CHECK(rstr_is(R "/h/hugetlb.2MB.rsvd.max", "max\n"));
	CHECK(rstr_is(R "/h/hugetlb.2MB.events", "max 0\n"));
}

/* A child that moves itself into group, then runs fn; its exit status or
 * 128 + the signal that ended it. */
static int in_group(const char *group, int (*fn)(void))
{
	char path[128];
	int status;
	pid_t pid = fork();

	if (pid == 0) {
		snprintf(path, sizeof(path), R "/%s/cgroup.procs", group);
		if (wfile(path, "0"))
			_exit(100);
		_exit(fn());
	}
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return -1;
	return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

static int two_faults(void)
{
	char *p = mmap(NULL, 2 * HPAGE, PROT_READ | PROT_WRITE,
		       MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB | MAP_NORESERVE, -1, 0);

	if (p == MAP_FAILED)
		return 1;
	p[0] = 1;
	if (rnum(R "/h/c/hugetlb.2MB.current") != (long long)HPAGE)
		return 2;
	p[HPAGE] = 1; /* past the limit: SIGBUS */
	return 3;
}

static int reserve_two(void)
{
	char *p = mmap(NULL, 2 * HPAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);

	if (p != MAP_FAILED)
		return 1;
	if (errno != ENOMEM)
		return 2;
	/* One page fits. */
	p = mmap(NULL, HPAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
	if (p == MAP_FAILED)
		return 3;
	if (rnum(R "/h/c/hugetlb.2MB.rsvd.current") != (long long)HPAGE)
		return 4;
	return 0;
}

static void test_fault_and_reservation_limits(void)
{
	CHECK_EQ(mkdir(R "/h/c", 0755), 0);
	CHECK_EQ(wfile(R "/h/c/hugetlb.2MB.max", "2M"), 0);
	CHECK_EQ(in_group("h/c", two_faults), 128 + SIGBUS);
	CHECK_EQ(rnum(R "/h/c/hugetlb.2MB.current"), 0);
	CHECK_EQ(rnum(R "/h/c/hugetlb.2MB.rsvd.current"), 0);
	CHECK_EQ(events_max(R "/h/c/hugetlb.2MB.events"), 1);
	CHECK_EQ(events_max(R "/h/c/hugetlb.2MB.events.local"), 1);
	CHECK_EQ(events_max(R "/h/hugetlb.2MB.events"), 1);
	CHECK_EQ(events_max(R "/h/hugetlb.2MB.events.local"), 0);

	CHECK_EQ(wfile(R "/h/c/hugetlb.2MB.max", "max"), 0);
	CHECK_EQ(wfile(R "/h/c/hugetlb.2MB.rsvd.max", "2M"), 0);
	CHECK_EQ(in_group("h/c", reserve_two), 0);
	CHECK_EQ(rnum(R "/h/c/hugetlb.2MB.rsvd.current"), 0);
	CHECK_EQ(events_max(R "/h/c/hugetlb.2MB.events"), 2);
	CHECK_EQ(wfile(R "/h/c/hugetlb.2MB.rsvd.max", "max"), 0);
}

/* A page of a file faulted in by a group outlives the group: its charge
 * moves to the parent, whose usage (already counting it) stays. */
static void test_removed_group_hands_usage_to_parent(void)
{
	int fd = memfd_create("cg", 4 /* MFD_HUGETLB */);
	char *p;

	CHECK(fd >= 0);
	if (fd < 0)
		return;
	CHECK_EQ(ftruncate(fd, HPAGE), 0);
	CHECK_EQ(wfile(R "/h/c/cgroup.procs", "0"), 0);
	p = mmap(NULL, HPAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(p != MAP_FAILED);
	if (p == MAP_FAILED)
		return;
	p[5] = 'x';
	CHECK_EQ(rnum(R "/h/c/hugetlb.2MB.current"), HPAGE);
	CHECK_EQ(rnum(R "/h/c/hugetlb.2MB.rsvd.current"), HPAGE);
	CHECK_EQ(rnum(R "/h/hugetlb.2MB.current"), HPAGE);
	CHECK(rstr_is(R "/h/hugetlb.2MB.numa_stat", "total=2097152 N0=2097152\n"));
	/* Usage below the new limit is refused and leaves it. */
	CHECK_ERR(wfile(R "/h/c/hugetlb.2MB.max", "0"), EBUSY);
	CHECK(rstr_is(R "/h/c/hugetlb.2MB.max", "max\n"));
	CHECK_EQ(munmap(p, HPAGE), 0);
	CHECK_EQ(wfile(R "/cgroup.procs", "0"), 0);
	CHECK_EQ(rmdir(R "/h/c"), 0);
	CHECK_EQ(rnum(R "/h/hugetlb.2MB.current"), HPAGE);
	close(fd);
	CHECK_EQ(rnum(R "/h/hugetlb.2MB.current"), 0);
	CHECK_EQ(rnum(R "/h/hugetlb.2MB.rsvd.current"), 0);
}

static void test_version1_files(void)
{
	CHECK(mkdir(V1, 0755) == 0 || errno == EEXIST);
	/* The groups just removed go in the background: until then the
	 * controller is still in use on the unified hierarchy. */
	for (int i = 0; i < 200 && mount("none", V1, "cgroup", 0, "hugetlb") && errno == EBUSY; i++)
		usleep(50000);
	if (access(V1 "/hugetlb.2MB.usage_in_bytes", F_OK)) {
		fprintf(stderr, "hugetlb_cgroup: check failed: version-1 mount (errno %d)\n", errno);
		utest_failures++;
		return;
	}
	CHECK_EQ(mkdir(V1 "/g", 0755), 0);
	CHECK_EQ(rnum(V1 "/g/hugetlb.2MB.limit_in_bytes"), 9223372036852678656LL);
	CHECK_EQ(wfile(V1 "/g/hugetlb.2MB.limit_in_bytes", "3M"), 0);
	CHECK_EQ(rnum(V1 "/g/hugetlb.2MB.limit_in_bytes"), 2097152);
	CHECK_EQ(wfile(V1 "/g/hugetlb.2MB.limit_in_bytes", "-1"), 0);
	CHECK_EQ(rnum(V1 "/g/hugetlb.2MB.limit_in_bytes"), 9223372036852678656LL);
	CHECK_EQ(rnum(V1 "/hugetlb.2MB.usage_in_bytes"), 0);
	CHECK_EQ(wfile(V1 "/g/hugetlb.2MB.failcnt", "7"), 0);
	CHECK_EQ(rnum(V1 "/g/hugetlb.2MB.failcnt"), 0);
	CHECK(rstr_is(V1 "/g/hugetlb.2MB.numa_stat", "total=0 N0=0\nhierarchical_total=0 N0=0\n"));
	CHECK_EQ(rmdir(V1 "/g"), 0);
	CHECK_EQ(umount(V1), 0);
}

int main(void)
{
	utest_need_proc();
	if (access("/sys/fs", F_OK)) {
		mkdir("/sys", 0755);
		CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, NULL), 0);
	}
	CHECK_EQ(utest_write_file("/proc/sys/vm/nr_hugepages", "4"), 0);
	if (access(R "/cgroup.procs", F_OK))
		CHECK_EQ(mount("none", R, "cgroup2", 0, NULL), 0);
	CHECK_EQ(wfile(R "/cgroup.subtree_control", "+hugetlb"), 0);
	CHECK_EQ(mkdir(R "/h", 0755), 0);
	CHECK_EQ(wfile(R "/h/cgroup.subtree_control", "+hugetlb"), 0);
	test_files_and_limits();
	test_fault_and_reservation_limits();
	test_removed_group_hands_usage_to_parent();
	CHECK_EQ(rmdir(R "/h"), 0);
	CHECK_EQ(wfile(R "/cgroup.subtree_control", "-hugetlb"), 0);
	/* Unused on the unified hierarchy now: a version-1 mount may take
	 * the controller. */
	test_version1_files();
	CHECK_EQ(utest_write_file("/proc/sys/vm/nr_hugepages", "0"), 0);
	printf("hugetlb_cgroup: %d failures\n", utest_failures);
	return utest_result();
}
