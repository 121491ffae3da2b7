/* The io controller through the cgroup2 file system on the NVMe disk:
 * io.stat of a group counts exactly the bytes and I/Os of a known set of
 * direct reads and writes made by its task, its parent's line includes
 * them, a sibling that did nothing has no line for the disk, and the
 * root's line is the disk's own counters. io.max: "rbps=10485760" holds
 * a group's sequential direct reads to 10 MiB/s within 10 % over 5 s
 * while an unlimited group reads faster, "wiops=50" holds direct writes
 * to 50 a second, and a group removed while its bios wait in the
 * throttler still gets them done. The writes put back what was read, so
 * the disk's contents stay as they were. Rates are figures of a guest on
 * a shared host: the margins are the limit's 10 % and the unlimited
 * group's 1.5 times the limit. io.weight: groups of weight 100 and 300
 * reading a disk the cost model saturates split it about 1:3, and 100 and
 * 400 about 1:4. The disk's
 * integrity directory shows it has no profile. The controller node takes
 * self-encrypting-drive requests, which a controller without security
 * send and receive does not support. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>

#include <uapi/korvu/sed-opal.h>

#include "utest.h"

#define R "/sys/fs/cgroup"
/* The runner's /dev holds fixed nodes: the disk's comes from a devtmpfs
 * of the test's own. */
#define DEVDIR "/tmp/blkcg.dev"
#define DISK DEVDIR "/nvme0n1"
#define BLOCK 4096

#define CTRL DEVDIR "/nvme0"

static int disk = -1, ctrl = -1;
static off_t disk_size;
static char devname[32];

static int open_disk(void)
{
	struct timespec d = {0, 100 * 1000 * 1000};
	struct stat st;

	if (mkdir(DEVDIR, 0700) || mount("devtmpfs", DEVDIR, "devtmpfs", 0, NULL))
		return -1;
	/* The namespace may still be on its way. */
	for (int n = 0; n < 100 && access(DISK, F_OK); n++)
		nanosleep(&d, NULL);
	disk = open(DISK, O_RDWR | O_DIRECT);
	ctrl = open(CTRL, O_RDWR);
	umount2(DEVDIR, MNT_DETACH);
	rmdir(DEVDIR);
	if (disk < 0 || fstat(disk, &st) || !S_ISBLK(st.st_mode))
		return -1;
	snprintf(devname, sizeof(devname), "%u:%u", major(st.st_rdev), minor(st.st_rdev));
	disk_size = lseek(disk, 0, SEEK_END);
	return disk_size >= 64 * BLOCK ? 0 : -1;
}

static int wfile(const char *path, const char *text) { return utest_write_file(path, text); }

static int group_write(const char *group, const char *file, const char *text)
{
	char path[256];

	snprintf(path, sizeof(path), R "/%s/%s", group, file);
	return wfile(path, text);
}

/* The line of group's io.stat that starts with this disk's number, without
 * its newline, or "" when there is none. */
static void stat_line(const char *group, char *out, int size)
{
	char path[256], text[4096];
	char *line;

	out[0] = 0;
	snprintf(path, sizeof(path), group[0] ? R "/%s/io.stat" : R "/io.stat", group);
	if (utest_read_file(path, text, sizeof(text)) < 0)
		return;
	for (line = strtok(text, "\n"); line; line = strtok(NULL, "\n")) {
		size_t n = strlen(devname);

		if (!strncmp(line, devname, n) && line[n] == ' ') {
			snprintf(out, size, "%s", line);
			return;
		}
	}
}

/* Joins group, then reads 8 blocks one by one and rewrites two 8 KiB
 * stretches with what they held: 10 reads of 49152 bytes, 2 writes of
 * 16384. */
static int known_workload(const char *group)
{
	char pid[16];
	char *buf;

	snprintf(pid, sizeof(pid), "%d", getpid());
	if (group_write(group, "cgroup.procs", pid) || posix_memalign((void **)&buf, BLOCK, 2 * BLOCK))
		return 1;
	for (int i = 0; i < 8; i++)
		if (pread(disk, buf, BLOCK, (off_t)(16 + i * 3) * BLOCK) != BLOCK)
			return 2;
	for (int i = 0; i < 2; i++) {
		off_t at = disk_size - (off_t)(4 + 2 * i) * BLOCK;

		if (pread(disk, buf, 2 * BLOCK, at) != 2 * BLOCK || pwrite(disk, buf, 2 * BLOCK, at) != 2 * BLOCK)
			return 3;
	}
	return 0;
}

static void test_io_stat_counts_a_known_workload(void)
{
	char line[512], want[512];
	int st = 0;

	CHECK_EQ(mkdir(R "/blkcg-p", 0755), 0);
	CHECK_EQ(wfile(R "/blkcg-p/cgroup.subtree_control", "+io"), 0);
	CHECK_EQ(mkdir(R "/blkcg-p/a", 0755), 0);
	CHECK_EQ(mkdir(R "/blkcg-p/idle", 0755), 0);

	pid_t kid = fork();
	if (kid == 0)
		_exit(known_workload("blkcg-p/a"));
	CHECK_EQ(waitpid(kid, &st, 0), kid);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);

	snprintf(want, sizeof(want), "%s rbytes=49152 wbytes=16384 rios=10 wios=2 dbytes=0 dios=0", devname);
	stat_line("blkcg-p/a", line, sizeof(line));
	CHECK_EQ(strcmp(line, want), 0);
	if (strcmp(line, want))
		fprintf(stderr, "a: \"%s\", want \"%s\"\n", line, want);
	else
		printf("blkcg: the group's io.stat: %s\n", line);
	stat_line("blkcg-p", line, sizeof(line));
	CHECK_EQ(strcmp(line, want), 0);
	if (strcmp(line, want))
		fprintf(stderr, "parent: \"%s\", want \"%s\"\n", line, want);
	/* No I/O, no group on the disk, no line. */
	stat_line("blkcg-p/idle", line, sizeof(line));
	CHECK_EQ(strcmp(line, ""), 0);

	/* The root's line is the disk's own: sectors times 512. */
	unsigned long long rios, rsect, wios, wsect, skip;
	char path[128], text[512], root[512];

	snprintf(path, sizeof(path), "/sys/block/nvme0n1/stat");
	CHECK(utest_read_file(path, text, sizeof(text)) > 0);
	CHECK_EQ(sscanf(text, "%llu %llu %llu %llu %llu %llu %llu", &rios, &skip, &rsect, &skip, &wios, &skip, &wsect), 7);
	stat_line("", root, sizeof(root));
	snprintf(want, sizeof(want), "%s rbytes=%llu wbytes=%llu rios=%llu wios=%llu ", devname, rsect * 512, wsect * 512,
		 rios, wios);
	CHECK_EQ(strncmp(root, want, strlen(want)), 0);
	if (strncmp(root, want, strlen(want)))
		fprintf(stderr, "root: \"%s\", want \"%s...\"\n", root, want);
	else
		printf("blkcg: the root's io.stat: %s\n", root);

	CHECK_EQ(rmdir(R "/blkcg-p/a"), 0);
	CHECK_EQ(rmdir(R "/blkcg-p/idle"), 0);
	CHECK_EQ(rmdir(R "/blkcg-p"), 0);
}

static double now_s(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

static void join(const char *group)
{
	char pid[16];

	snprintf(pid, sizeof(pid), "%d", getpid());
	if (group_write(group, "cgroup.procs", pid))
		_exit(90);
}

/* Reads (or rewrites) the disk front to back in chunks of size for secs
 * seconds: the bytes done, or -1, and in *took the seconds from the first
 * transfer's start to the last one's end. */
static long long stream(int write_back, size_t size, double secs, double *took)
{
	char *buf;
	long long done = 0;
	off_t at = 0;
	double start = now_s(), end = start + secs;

	if (posix_memalign((void **)&buf, BLOCK, size))
		return -1;
	while (now_s() < end) {
		if (at + (off_t)size > disk_size)
			at = 0;
		if (pread(disk, buf, size, at) != (ssize_t)size)
			return -1;
		if (write_back && pwrite(disk, buf, size, at) != (ssize_t)size)
			return -1;
		done += size;
		at += size;
	}
	*took = now_s() - start;
	free(buf);
	return done;
}

/* The rate at which a child in group streamed, in bytes a second, timed
 * by the child over its own transfers (-1 on failure): the time to fork
 * and join the group, which a loaded host stretches, is not the
 * throttle's. */
static double child_stream(const char *group, int write_back, size_t size, double secs)
{
	struct {
		long long done;
		double took;
	} r = {-1, 0};
	int fds[2];
	int st = 0;

	if (pipe(fds))
		return -1;
	pid_t kid = fork();
	if (kid == 0) {
		join(group);
		r.done = stream(write_back, size, secs, &r.took);
		_exit(write(fds[1], &r, sizeof(r)) == sizeof(r) ? 0 : 91);
	}
	close(fds[1]);
	if (read(fds[0], &r, sizeof(r)) != sizeof(r))
		r.done = -1;
	close(fds[0]);
	waitpid(kid, &st, 0);
	if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 || r.done <= 0 || r.took <= 0)
		return -1;
	return r.done / r.took;
}

static int limit(const char *group, const char *body)
{
	char line[128];

	snprintf(line, sizeof(line), "%s %s", devname, body);
	return group_write(group, "io.max", line);
}

static void test_io_max_holds_rates(void)
{
	const double mib = 1024 * 1024;

	CHECK_EQ(mkdir(R "/blkcg-lim", 0755), 0);
	CHECK_EQ(mkdir(R "/blkcg-free", 0755), 0);
	CHECK_EQ(limit("blkcg-lim", "rbps=10485760"), 0);
	char text[256], want[256];
	snprintf(want, sizeof(want), "%s rbps=10485760 wbps=max riops=max wiops=max\n", devname);
	CHECK(utest_read_file(R "/blkcg-lim/io.max", text, sizeof(text)) > 0);
	CHECK_EQ(strcmp(text, want), 0);

	/* Sequential 1 MiB direct reads, as dd with iflag=direct makes them. */
	double lim_rate = child_stream("blkcg-lim", 0, 1 << 20, 5.0) / mib;
	double free_rate = child_stream("blkcg-free", 0, 1 << 20, 2.0) / mib;
	printf("blkcg: rbps=10485760 read %.2f MiB/s over 5 s, unlimited %.2f MiB/s\n", lim_rate, free_rate);
	CHECK(lim_rate >= 9.0 && lim_rate <= 11.0);
	CHECK(free_rate >= 15.0);

	/* 4 KiB direct writes at 50 a second. */
	CHECK_EQ(limit("blkcg-lim", "rbps=max wiops=50"), 0);
	double iops = child_stream("blkcg-lim", 1, BLOCK, 3.0) / BLOCK;
	printf("blkcg: wiops=50 wrote %.1f a second over 3 s\n", iops);
	CHECK(iops >= 45.0 && iops <= 55.0);

	CHECK_EQ(rmdir(R "/blkcg-lim"), 0);
	CHECK_EQ(rmdir(R "/blkcg-free"), 0);
}

/* A 4 MiB direct read at 1 MiB/s waits in the throttler; its task leaves
 * the group and the group is removed meanwhile: the read still ends,
 * whole. */
static void test_removed_group_completes_its_bios(void)
{
	int fds[2];
	char c = 0;
	int st = 0;

	CHECK_EQ(mkdir(R "/blkcg-gone", 0755), 0);
	CHECK_EQ(limit("blkcg-gone", "rbps=1048576"), 0);
	CHECK_EQ(pipe(fds), 0);
	double t0 = now_s();
	pid_t kid = fork();
	if (kid == 0) {
		char *buf;

		join("blkcg-gone");
		if (write(fds[1], &c, 1) != 1 || posix_memalign((void **)&buf, BLOCK, 4 << 20))
			_exit(92);
		_exit(pread(disk, buf, 4 << 20, 0) == 4 << 20 ? 0 : 93);
	}
	CHECK_EQ(read(fds[0], &c, 1), 1);
	struct timespec d = {0, 500 * 1000 * 1000};
	nanosleep(&d, NULL);
	char pid[16];
	snprintf(pid, sizeof(pid), "%d", kid);
	CHECK_EQ(wfile(R "/cgroup.procs", pid), 0);
	CHECK_EQ(rmdir(R "/blkcg-gone"), 0);
	CHECK_EQ(waitpid(kid, &st, 0), kid);
	double took = now_s() - t0;
	printf("blkcg: a removed group's 4 MiB read at 1 MiB/s ended after %.1f s\n", took);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	/* It was held back: a whole slice's budget is 104857 bytes. */
	CHECK(took >= 2.0);
	close(fds[0]);
	close(fds[1]);
}

/* The root's line of a cost file for this disk, without its newline. */
static void cost_line(const char *file, char *out, int size)
{
	char path[128], text[1024];
	size_t n = strlen(devname);

	out[0] = 0;
	snprintf(path, sizeof(path), R "/%s", file);
	if (utest_read_file(path, text, sizeof(text)) < 0)
		return;
	for (char *line = strtok(text, "\n"); line; line = strtok(NULL, "\n"))
		if (!strncmp(line, devname, n) && line[n] == ' ')
			snprintf(out, size, "%s", line);
}

static unsigned long long rbytes_of(const char *group)
{
	char line[512];
	const char *at;

	stat_line(group, line, sizeof(line));
	at = strstr(line, "rbytes=");
	return at ? strtoull(at + 7, NULL, 10) : 0;
}

/* Reads 64 KiB direct blocks from its own stretch of the disk after the
 * start byte comes: max bytes (0: until killed), then exits. */
static void weighted_reader(const char *group, int start_fd, off_t from, long long max)
{
	const size_t size = 64 << 10;
	char *buf, c;
	long long done = 0;
	off_t at = from;

	join(group);
	if (posix_memalign((void **)&buf, BLOCK, size) || read(start_fd, &c, 1) != 1)
		_exit(94);
	while (!max || done < max) {
		if (at + (off_t)size > disk_size)
			at = 0;
		if (pread(disk, buf, size, at) != (ssize_t)size)
			_exit(95);
		done += size;
		at += size;
	}
	_exit(0);
}

/* The light group's bytes over the heavy group's while both read all
 * they can, taken when the heavy one has read 6 MiB. */
static double weighted_split(void)
{
	int start[2], st = 0;

	CHECK_EQ(pipe(start), 0);
	pid_t light = fork();
	if (light == 0)
		weighted_reader("blkcg-w1", start[0], 0, 0);
	pid_t heavy = fork();
	if (heavy == 0)
		weighted_reader("blkcg-w3", start[0], disk_size / 2, 6 << 20);
	unsigned long long light0 = rbytes_of("blkcg-w1"), heavy0 = rbytes_of("blkcg-w3");
	CHECK_EQ(write(start[1], "gg", 2), 2);
	CHECK_EQ(waitpid(heavy, &st, 0), heavy);
	unsigned long long light1 = rbytes_of("blkcg-w1"), heavy1 = rbytes_of("blkcg-w3");
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	kill(light, SIGKILL);
	CHECK_EQ(waitpid(light, &st, 0), light);
	close(start[0]);
	close(start[1]);
	printf("blkcg: read %llu:%llu bytes\n", light1 - light0, heavy1 - heavy0);
	return heavy1 > heavy0 ? (double)(light1 - light0) / (double)(heavy1 - heavy0) : 0;
}

/* io.weight 100 against 300, then against 400, on a disk the cost model
 * takes for a 4 MiB/s one, with the vrate held at 100 %: both groups read
 * all they can, so the modelled disk is saturated and each gets its
 * weight's share. The split is measured in bytes when the heavier group
 * has read 6 MiB, not in time, so a slow host changes how long it takes,
 * not the split; the bounds are the ideal's 0.6 to 1.5 times. */
static void test_io_weight_splits_a_saturated_disk(void)
{
	char line[512], want[512], text[256];

	snprintf(line, sizeof(line),
		 "%s ctrl=user model=linear rbps=4194304 rseqiops=100000 rrandiops=100000 wbps=4194304 "
		 "wseqiops=100000 wrandiops=100000",
		 devname);
	CHECK_EQ(wfile(R "/io.cost.model", line), 0);
	cost_line("io.cost.model", text, sizeof(text));
	CHECK_EQ(strcmp(text, line), 0);
	if (strcmp(text, line))
		fprintf(stderr, "io.cost.model: \"%s\"\n", text);
	snprintf(line, sizeof(line), "%s enable=1 ctrl=user rlat=50000 wlat=50000 min=100 max=100", devname);
	CHECK_EQ(wfile(R "/io.cost.qos", line), 0);
	snprintf(want, sizeof(want),
		 "%s enable=1 ctrl=user rpct=0.00 rlat=50000 wpct=0.00 wlat=50000 min=100.00 max=100.00", devname);
	cost_line("io.cost.qos", text, sizeof(text));
	CHECK_EQ(strcmp(text, want), 0);
	if (strcmp(text, want))
		fprintf(stderr, "io.cost.qos: \"%s\"\n", text);
	/* A lower bound above the upper one changes nothing. */
	snprintf(line, sizeof(line), "%s min=200 max=150", devname);
	CHECK(wfile(R "/io.cost.qos", line) != 0);
	cost_line("io.cost.qos", text, sizeof(text));
	CHECK_EQ(strcmp(text, want), 0);

	CHECK_EQ(mkdir(R "/blkcg-w1", 0755), 0);
	CHECK_EQ(mkdir(R "/blkcg-w3", 0755), 0);
	CHECK(group_write("blkcg-w1", "io.weight", "0") != 0);
	CHECK(group_write("blkcg-w1", "io.weight", "10001") != 0);
	CHECK_EQ(group_write("blkcg-w1", "io.weight", "default 100"), 0);
	snprintf(line, sizeof(line), "%s 300", devname);
	CHECK_EQ(group_write("blkcg-w3", "io.weight", line), 0);
	snprintf(want, sizeof(want), "default 100\n%s 300\n", devname);
	CHECK(utest_read_file(R "/blkcg-w3/io.weight", text, sizeof(text)) > 0);
	CHECK_EQ(strcmp(text, want), 0);

	double ratio = weighted_split();
	printf("blkcg: io.weight 100:300 on a saturated disk: %.3f (1:3 is 0.333)\n", ratio);
	CHECK(ratio >= 0.2 && ratio <= 0.5);
	snprintf(line, sizeof(line), "%s 400", devname);
	CHECK_EQ(group_write("blkcg-w3", "io.weight", line), 0);
	ratio = weighted_split();
	printf("blkcg: io.weight 100:400 on a saturated disk: %.3f (1:4 is 0.250)\n", ratio);
	CHECK(ratio >= 0.15 && ratio <= 0.375);
	stat_line("", line, sizeof(line));
	CHECK(strstr(line, " cost.vrate=100.00 cost.usage=") != NULL);
	if (!strstr(line, " cost.vrate=100.00"))
		fprintf(stderr, "root: \"%s\"\n", line);

	snprintf(line, sizeof(line), "%s enable=0", devname);
	CHECK_EQ(wfile(R "/io.cost.qos", line), 0);
	CHECK_EQ(rmdir(R "/blkcg-w1"), 0);
	CHECK_EQ(rmdir(R "/blkcg-w3"), 0);
}

/* A disk without metadata shows no profile in its integrity directory,
 * and its two switches read back what was written. */
static void test_integrity_files_of_a_plain_disk(void)
{
	const char *dir = "/sys/block/nvme0n1/integrity/";
	struct {
		const char *file, *want;
	} cases[] = {
		{"format", "none\n"},
		{"tag_size", "0\n"},
		{"protection_interval_bytes", "0\n"},
		{"device_is_integrity_capable", "0\n"},
		{"read_verify", "1\n"},
		{"write_generate", "1\n"},
	};
	char path[128], text[64];

	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		snprintf(path, sizeof(path), "%s%s", dir, cases[i].file);
		CHECK(utest_read_file(path, text, sizeof(text)) > 0);
		CHECK_EQ(strcmp(text, cases[i].want), 0);
		if (strcmp(text, cases[i].want))
			fprintf(stderr, "%s: \"%s\"\n", cases[i].file, text);
	}
	snprintf(path, sizeof(path), "%sread_verify", dir);
	CHECK_EQ(wfile(path, "0"), 0);
	CHECK(utest_read_file(path, text, sizeof(text)) > 0);
	CHECK_EQ(strcmp(text, "0\n"), 0);
	CHECK(wfile(path, "on") != 0);
	CHECK_EQ(wfile(path, "2"), 0);
	CHECK(utest_read_file(path, text, sizeof(text)) > 0);
	CHECK_EQ(strcmp(text, "1\n"), 0);
	/* Read-only ones refuse writes. */
	snprintf(path, sizeof(path), "%sformat", dir);
	CHECK(wfile(path, "nop") != 0);
}

/* QEMU's controller reports no security send and receive, so it has no
 * Opal context: its 'p' requests are unsupported, other codes unknown. */
static void test_opal_requests_on_the_controller(void)
{
	struct opal_status st = {0, 0};

	CHECK(ctrl >= 0);
	errno = 0;
	CHECK_EQ(ioctl(ctrl, OPAL_IOC_GET_STATUS, &st), -1);
	CHECK_EQ(errno, EOPNOTSUPP);
	errno = 0;
	CHECK_EQ(ioctl(ctrl, 0x80084e00u, &st), -1);
	CHECK_EQ(errno, ENOTTY);
	close(ctrl);
}

int main(void)
{
	utest_need_proc();
	if (access("/sys/fs", F_OK)) {
		mkdir("/sys", 0755);
		CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, NULL), 0);
	}
	if (access(R "/cgroup.procs", F_OK))
		CHECK_EQ(mount("none", R, "cgroup2", 0, NULL), 0);
	if (open_disk()) {
		fprintf(stderr, "no disk\n");
		return 1;
	}
	CHECK_EQ(wfile(R "/cgroup.subtree_control", "+io"), 0);
	test_io_stat_counts_a_known_workload();
	test_io_max_holds_rates();
	test_removed_group_completes_its_bios();
	test_io_weight_splits_a_saturated_disk();
	test_integrity_files_of_a_plain_disk();
	test_opal_requests_on_the_controller();
	return utest_result();
}
