/* The io controller through the cgroup2 file system on the NVMe disk:
 * io.stat of a group counts exactly the bytes and I/Os of a known set of
 * direct reads and writes made by its task, its parent's line includes
 * them, a sibling that did nothing has no line for the disk, and the
 * root's line is the disk's own counters. The writes put back what was
 * read, so the disk's contents stay as they were. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include "utest.h"

#define R "/sys/fs/cgroup"
/* The runner's /dev holds fixed nodes: the disk's comes from a devtmpfs
 * of the test's own. */
#define DEVDIR "/tmp/blkcg.dev"
#define DISK DEVDIR "/nvme0n1"
#define BLOCK 4096

static int disk = -1;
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
	return utest_result();
}
