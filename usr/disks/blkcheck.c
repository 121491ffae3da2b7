/* The control commands of a disk and one of its partitions, and
 * exclusive opens: blkcheck DISK PART SECTORS LBS prints
 * "blkcheck: DISK ok" or one "blkcheck: FAIL ..." line per fault. */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <uapi/korvu/blkdev.h>

static int failures;

#define CHECK(cond, ...)                                      \
	do {                                                  \
		if (!(cond)) {                                \
			printf("blkcheck: FAIL %s:%d: ", __func__, __LINE__); \
			printf(__VA_ARGS__);                  \
			printf("\n");                         \
			failures++;                           \
		}                                             \
	} while (0)

/* An ioctl that must fail with err. */
static void expect_errno(int fd, unsigned long cmd, void *arg, int err, const char *what)
{
	errno = 0;
	int ret = ioctl(fd, cmd, arg);
	CHECK(ret == -1 && errno == err, "%s: ret %d errno %d, want %d", what, ret, errno, err);
}

static void sizes(const char *disk, int fd, unsigned long long sectors, int lbs)
{
	uint64_t bytes = 0;
	unsigned long nr = 0;
	int ss = 0, bsz = 0, pbs = 0, ro = -1;
	CHECK(ioctl(fd, BLKCMD_GET_SIZE64, &bytes) == 0 && bytes == sectors * 512, "%s size64 %llu", disk,
	      (unsigned long long)bytes);
	CHECK(ioctl(fd, BLKCMD_GET_SIZE, &nr) == 0 && nr == sectors, "%s size %lu", disk, nr);
	CHECK(ioctl(fd, BLKCMD_GET_LBS, &ss) == 0 && ss == lbs, "%s logical block %d", disk, ss);
	CHECK(ioctl(fd, BLKCMD_GET_PBS, &pbs) == 0 && pbs == lbs, "%s physical block %d", disk, pbs);
	/* The soft block size: the largest power of two up to a page that
	 * divides the size, at least the logical block. */
	CHECK(ioctl(fd, BLKCMD_GET_BSZ, &bsz) == 0 && bsz >= lbs && bsz <= 4096 && (bytes % bsz) == 0,
	      "%s block size %d", disk, bsz);
	CHECK(ioctl(fd, BLKCMD_GET_RO, &ro) == 0 && ro == 0, "%s ro %d", disk, ro);
}

int main(int argc, char **argv)
{
	if (argc != 5) {
		printf("blkcheck: FAIL usage: blkcheck DISK PART SECTORS LBS\n");
		return 1;
	}
	const char *disk = argv[1], *part = argv[2];
	unsigned long long sectors = strtoull(argv[3], NULL, 0);
	int lbs = atoi(argv[4]);

	int fd = open(disk, O_RDWR);
	CHECK(fd >= 0, "open %s: %s", disk, strerror(errno));
	if (fd < 0)
		return 1;
	sizes(disk, fd, sectors, lbs);
	CHECK(ioctl(fd, BLKCMD_FLUSH_BUF, 0) == 0, "flush %s: %s", disk, strerror(errno));
	CHECK(ioctl(fd, BLKCMD_REREAD_PART, 0) == 0, "reread %s: %s", disk, strerror(errno));
	expect_errno(fd, 0x12ff, NULL, ENOTTY, "unknown command");
	uint64_t r[2] = {512, 512};
	if (lbs > 512)
		expect_errno(fd, BLKCMD_DISCARD, r, EOPNOTSUPP, "discard without support");

	/* Writing and reading straddling the end of the disk. */
	char buf[1024];
	memset(buf, 0x77, sizeof(buf));
	off_t end = (off_t)(sectors * 512);
	CHECK(pwrite(fd, buf, sizeof(buf), end - 512) == 512, "write across the end");
	errno = 0;
	CHECK(pwrite(fd, buf, sizeof(buf), end) == -1 && errno == ENOSPC, "write at the end: errno %d", errno);
	CHECK(pread(fd, buf, sizeof(buf), end - 100) == 100, "read across the end");
	CHECK(pread(fd, buf, sizeof(buf), end) == 0, "read at the end");
	CHECK(lseek(fd, 0, SEEK_END) == end, "seek to the end");

	int pfd = open(part, O_RDONLY);
	CHECK(pfd >= 0, "open %s: %s", part, strerror(errno));
	/* A partition is not reread; its disk is not while it is open. */
	expect_errno(pfd, BLKCMD_REREAD_PART, NULL, EINVAL, "reread a partition");
	expect_errno(fd, BLKCMD_REREAD_PART, NULL, EBUSY, "reread with a partition open");

	/* O_EXCL: one exclusive opener per device; plain opens still work;
	 * the whole disk is shut out while a partition is held. */
	int x1 = open(part, O_RDWR | O_EXCL);
	CHECK(x1 >= 0, "exclusive open of %s: %s", part, strerror(errno));
	errno = 0;
	int x2 = open(part, O_RDWR | O_EXCL);
	CHECK(x2 == -1 && errno == EBUSY, "second exclusive open: %d errno %d", x2, errno);
	errno = 0;
	int x3 = open(disk, O_RDONLY | O_EXCL);
	CHECK(x3 == -1 && errno == EBUSY, "exclusive open of the held disk: %d errno %d", x3, errno);
	int plain = open(part, O_RDONLY);
	CHECK(plain >= 0, "plain open beside the holder: %s", strerror(errno));
	if (plain >= 0)
		close(plain);
	if (x1 >= 0)
		close(x1);
	x2 = open(part, O_RDWR | O_EXCL);
	CHECK(x2 >= 0, "exclusive open after the holder closed: %s", strerror(errno));
	if (x2 >= 0)
		close(x2);
	if (pfd >= 0)
		close(pfd);
	close(fd);
	if (!failures)
		printf("blkcheck: %s ok\n", disk);
	return failures ? 1 : 0;
}
