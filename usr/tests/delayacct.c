/* Delay accounting as /proc shows it: with kernel.task_delayacct 1 a
 * process forked afterwards that waits on direct reads of the NVMe disk
 * gets a non-zero block-I/O delay (field 42 of its stat line), read by
 * itself and by its parent; switched back to 0 the figure stays as it was
 * and grows no more, a process forked then gets 0 for the same reads, and
 * so does one that existed before the switch. Only a caller with
 * CAP_SYS_ADMIN may switch, and only to 0 or 1. Run as init with
 * "delayacct" on the command line, the switch starts at 1 and init itself
 * (forked from the first task, which then has a record) is charged. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <sys/stat.h>

#include "utest.h"

#define SWITCH "/proc/sys/kernel/task_delayacct"
/* The runner's /dev holds fixed nodes: the disk's comes from a devtmpfs
 * of the test's own. */
#define DEVDIR "/tmp/delayacct.dev"
#define DISK DEVDIR "/nvme0n1"
#define BLOCK 4096
/* A read waits some tens of microseconds at least: this many make well
 * over the one tick of 10 ms the field counts in. */
#define MAX_READS 20000

static int disk = -1;
static off_t disk_size;
static off_t next_offset;
static char *buf;

/* Field 42 of PID's stat line (0: the caller), or -1. */
static long long blkio_ticks(pid_t pid)
{
	char path[64], line[1024];
	char *p;

	if (pid)
		snprintf(path, sizeof(path), "/proc/%d/stat", pid);
	else
		snprintf(path, sizeof(path), "/proc/self/stat");
	if (utest_read_file(path, line, sizeof(line)) <= 0 || !(p = strrchr(line, ')')))
		return -1;
	/* Field 3 (the state) follows the name. */
	for (int field = 2; field < 42; field++) {
		p = strchr(p + 1, ' ');
		if (!p)
			return -1;
	}
	return strtoll(p + 1, NULL, 10);
}

static int read_blocks(int n)
{
	for (int i = 0; i < n; i++) {
		if (pread(disk, buf, BLOCK, next_offset) != BLOCK) {
			fprintf(stderr, "direct read at %lld: errno %d\n", (long long)next_offset, errno);
			return -1;
		}
		next_offset = (next_offset + BLOCK) % disk_size;
	}
	return 0;
}

/* Reads until the caller's own field is non-zero: the reads it took, or
 * -1 when MAX_READS never got there. */
static int read_until_charged(void)
{
	for (int done = 0; done < MAX_READS; done += 64) {
		if (blkio_ticks(0) > 0)
			return done;
		if (read_blocks(64))
			return -1;
	}
	return -1;
}

static int open_disk(void)
{
	struct timespec d = {0, 100 * 1000 * 1000};
	struct stat st;

	if (mkdir(DEVDIR, 0700) || mount("devtmpfs", DEVDIR, "devtmpfs", 0, NULL))
		return -1;
	/* The namespace may still be on its way. */
	for (int n = 0; n < 100 && access(DISK, F_OK); n++)
		nanosleep(&d, NULL);
	disk = open(DISK, O_RDONLY | O_DIRECT);
	umount2(DEVDIR, MNT_DETACH);
	rmdir(DEVDIR);
	if (disk < 0 || fstat(disk, &st) || !S_ISBLK(st.st_mode))
		return -1;
	disk_size = lseek(disk, 0, SEEK_END);
	if (disk_size < BLOCK)
		return -1;
	disk_size -= disk_size % BLOCK;
	return posix_memalign((void **)&buf, BLOCK, BLOCK) ? -1 : 0;
}

static void check_switch_reads(const char *want)
{
	char text[16];

	CHECK(utest_read_file(SWITCH, text, sizeof(text)) > 0);
	CHECK_EQ(strcmp(text, want), 0);
}

/* Root, the file's owner, without CAP_SYS_ADMIN (21), is refused by the
 * handler itself; another user cannot open the file for writing. */
static void check_refusals(void)
{
	static const char *const bad[] = {"2", "-1", "1000"};
	pid_t kid = fork();

	if (kid == 0) {
		if (utest_drop_cap(21))
			_exit(100);
		_exit(utest_write_file(SWITCH, "1") == EPERM ? 0 : 1);
	}
	int st = 0;
	CHECK_EQ(waitpid(kid, &st, 0), kid);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);

	kid = fork();
	if (kid == 0)
		_exit(setuid(1000) == 0 && utest_write_file(SWITCH, "1") == EACCES ? 0 : 1);
	CHECK_EQ(waitpid(kid, &st, 0), kid);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);

	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++)
		CHECK_EQ(utest_write_file(SWITCH, bad[i]), EINVAL);
	check_switch_reads("0\n");
}

/* Whether the command line holds the word "delayacct". */
static int booted_on(void)
{
	char line[4096];

	if (utest_read_file("/proc/cmdline", line, sizeof(line)) <= 0)
		return 0;
	for (char *w = strtok(line, " \n"); w; w = strtok(NULL, " \n"))
		if (!strcmp(w, "delayacct"))
			return 1;
	return 0;
}

int main(void)
{
	int to_parent[2], to_child[2];
	int reads = 0;
	long long seen;
	pid_t kid;
	int st = 0;

	utest_need_proc();
	if (open_disk()) {
		fprintf(stderr, "no disk for direct reads at " DISK ": errno %d\n", errno);
		return 1;
	}
	if (booted_on()) {
		int n = read_until_charged();

		check_switch_reads("1\n");
		CHECK(n >= 0);
		CHECK_EQ(utest_write_file(SWITCH, "0"), 0);
		printf("delayacct: on from boot, pid %d charged after %d direct reads\n", getpid(), n);
		utest_drain_output();
		return utest_result();
	}
	check_switch_reads("0\n");
	check_refusals();

	CHECK_EQ(utest_write_file(SWITCH, "1"), 0);
	check_switch_reads("1\n");
	CHECK(pipe(to_parent) == 0 && pipe(to_child) == 0);
	kid = fork();
	if (kid == 0) {
		char go;
		int n = read_until_charged();
		long long before = blkio_ticks(0);

		if (write(to_parent[1], &n, sizeof(n)) != sizeof(n) || read(to_child[0], &go, 1) != 1)
			_exit(100);
		/* Switched off by the parent: kept, and no longer measured. */
		if (n < 0 || read_blocks(n + 64))
			_exit(101);
		long long after = blkio_ticks(0);
		if (after != before) {
			fprintf(stderr, "charged %lld then %lld after switching off\n", before, after);
			_exit(102);
		}
		_exit(0);
	}
	CHECK_EQ(read(to_parent[0], &reads, sizeof(reads)), (long)sizeof(reads));
	CHECK(reads >= 0);
	seen = blkio_ticks(kid);
	CHECK(seen > 0);
	CHECK_EQ(utest_write_file(SWITCH, "0"), 0);
	CHECK_EQ(write(to_child[1], "g", 1), 1);
	CHECK_EQ(waitpid(kid, &st, 0), kid);
	CHECK(WIFEXITED(st));
	CHECK_EQ(WEXITSTATUS(st), 0);
	if (reads < 0)
		reads = MAX_READS;

	/* Twice the reads that charged the first child, and at least 1,024:
	 * nothing for a process forked with accounting off. */
	kid = fork();
	if (kid == 0)
		_exit(read_blocks(2 * reads + 1024) ? 100 : blkio_ticks(0) == 0 ? 0 : 1);
	CHECK_EQ(waitpid(kid, &st, 0), kid);
	CHECK(WIFEXITED(st));
	CHECK_EQ(WEXITSTATUS(st), 0);

	/* This process was made before accounting was first switched on. */
	CHECK_EQ(utest_write_file(SWITCH, "1"), 0);
	CHECK_EQ(read_blocks(2 * reads + 1024), 0);
	CHECK_EQ(blkio_ticks(0), 0);
	CHECK_EQ(utest_write_file(SWITCH, "0"), 0);
	check_switch_reads("0\n");

	printf("delayacct: charged after %d direct reads, %lld ticks seen from the parent\n", reads, seen);
	return utest_result();
}
