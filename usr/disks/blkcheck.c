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
#include <sys/syscall.h>
#include <unistd.h>

#include <uapi/korvu/blkdev.h>
#include <uapi/korvu/falloc.h>

/* Puts a block device through its ioctls, fallocate, and reads and writes around its end, and
   compares the results, error numbers included, with fixed expectations. main opens the whole disk
   once and lends that descriptor to the helpers, which carry on after a failed check and add to
   the shared failures counter that decides the last line and the exit status. Order matters: the
   table is reread and edited before main opens PART, because a reread must fail with EBUSY while a
   partition is open. Data at 3 MiB and at the end of the disk is overwritten. */
#define CHECK_PROG "blkcheck"
#include "check.h"

/* An ioctl that must fail with err. */
static void expect_errno(int fd, unsigned long cmd, void *arg, int err, const char *what)
{
	/* Cleared first, so that a number left by an earlier call cannot pass for the one wanted. */
	errno = 0;
	int ret = ioctl(fd, cmd, arg);
	CHECK(ret == -1 && errno == err, "%s: ret %d errno %d, want %d", what, ret, errno, err);
}

static int all_zero(const char *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (p[i])
			return 0;
	return 1;
}

/* Enters the kernel by system call number; syscall() turns an error into -1 with errno set, so
   callers test it like any library call. */
static long do_fallocate(int fd, int mode, off_t start, off_t len)
{
	return syscall(SYS_fallocate, fd, mode, start, len);
}

/* Zeroing ranges: the command and fallocate leave zeros behind; ranges
 * off the logical block and modes the disk cannot honour are refused. */
static void zeroing(int fd, unsigned long long sectors, int lbs)
{
	static char buf[8192];
	const off_t at = 3 << 20, end = (off_t)(sectors * 512);
	/* A nonzero pattern goes down first; without it, a disk that already held zeros would pass
	   even if the command did nothing. */
	memset(buf, 0x3c, sizeof(buf));
	CHECK(pwrite(fd, buf, sizeof(buf), at) == sizeof(buf), "fill");
	/* The range is a start and a length, both in bytes. */
	uint64_t r[2] = {(uint64_t)at, sizeof(buf)};
	CHECK(ioctl(fd, BLKCMD_ZERO_OUT, r) == 0, "zero out: %s", strerror(errno));
	CHECK(pread(fd, buf, sizeof(buf), at) == sizeof(buf) && all_zero(buf, sizeof(buf)), "zeros read back");
	/* Only the start is off: 3 MiB + 512 is no multiple of 4096, though the length is. A disk with
	   4096-byte blocks must refuse it, one with 512-byte blocks must accept it. */
	r[0] = at + 512;
	r[1] = 4096;
	errno = 0;
	int ret = ioctl(fd, BLKCMD_ZERO_OUT, r);
	if (lbs > 512)
		CHECK(ret == -1 && errno == EINVAL, "zero out off the block: %d errno %d", ret, errno);
	else
		CHECK(ret == 0, "zero out at 512: %s", strerror(errno));

	/* The read above left buf full of zeros, so the pattern has to be set again before the next
	   fill. */
	memset(buf, 0x3c, sizeof(buf));
	CHECK(pwrite(fd, buf, 4096, end - 4096) == 4096, "fill the end");
	/* Half of the 8192 bytes lie past the end. With KEEP_SIZE the call must succeed and zero the
	   4096 bytes that exist; the same range without the flag must give EINVAL below. */
	CHECK(do_fallocate(fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, end - 4096, 8192) == 0,
	      "zero range past the end: %s", strerror(errno));
	CHECK(pread(fd, buf, 4096, end - 4096) == 4096 && all_zero(buf, 4096), "zeros up to the end");
	errno = 0;
	CHECK(do_fallocate(fd, FALLOC_FL_ZERO_RANGE, end - 4096, 8192) == -1 && errno == EINVAL,
	      "zero range past the end without keep-size: errno %d", errno);
	errno = 0;
	CHECK(do_fallocate(fd, FALLOC_FL_PUNCH_HOLE, 0, 4096) == -1 && errno == EOPNOTSUPP,
	      "punch hole alone: errno %d", errno);
	errno = 0;
	CHECK(do_fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096) == -1 && errno == EOPNOTSUPP,
	      "punch hole without write zeroes: errno %d", errno);
}

/* Wraps one table operation in the two nested structures the ioctl takes, start and length in
   bytes. Returns 0 or the error number itself, so that a caller can compare a refusal in one
   expression. */
static int blkpg(int fd, int op, long long start, long long length, int pno)
{
	struct blkpg_partition p;
	memset(&p, 0, sizeof(p));
	p.start = start;
	p.length = length;
	p.pno = pno;
	struct blkpg_ioctl_arg a = {.op = op, .flags = 0, .datalen = sizeof(p), .data = &p};
	return ioctl(fd, BLKCMD_PARTITION, &a) ? errno : 0;
}

/* Editing the table: overlaps, moved starts and open partitions are
 * refused; what is added can be opened and is gone when deleted. */
static void edit_table(int fd, const char *disk, int lbs)
{
	const long long mib = 1 << 20;
	/* The request covers 1.5 to 2.5 MiB, so the check relies on partition 1 reaching into that
	   range. */
	CHECK(blkpg(fd, PARTOP_ADD, mib + mib / 2, mib, 3) == EBUSY, "add over p1");
	CHECK(blkpg(fd, PARTOP_ADD, 3 * mib, mib / 2, 0) == EINVAL, "add number 0");
	CHECK(blkpg(fd, PARTOP_ADD, 3 * mib + 100, mib / 2, 3) == EINVAL, "add off the block");
	/* This would run from 3 to 5 MiB, so the disk must be smaller than 5 MiB, while the next add
	   needs it to reach at least 3.5 MiB. */
	CHECK(blkpg(fd, PARTOP_ADD, 3 * mib, 2 * mib, 3) == EINVAL, "add past the end");
	CHECK(blkpg(fd, PARTOP_ADD, 3 * mib, mib / 2, 3) == 0, "add p3: %s", strerror(errno));
	/* The start moves by one whole logical block, so alignment cannot be the reason for the
	   refusal. */
	CHECK(blkpg(fd, PARTOP_RESIZE, 3 * mib + lbs, mib / 4, 3) == EINVAL, "resize moving the start");
	CHECK(blkpg(fd, PARTOP_RESIZE, 3 * mib, mib / 4, 3) == 0, "resize p3");
	char name[64];
	snprintf(name, sizeof(name), "%sp3", disk);
	int p3 = open(name, O_RDONLY);
	CHECK(p3 >= 0, "open %s: %s", name, strerror(errno));
	unsigned long nr = 0;
	if (p3 >= 0) {
		/* The size must be the resized one: 256 KiB / 512 = 512 sectors, not the 1024 of the first
		   add. */
		CHECK(ioctl(p3, BLKCMD_GET_SIZE, &nr) == 0 && nr == (mib / 4) / 512, "p3 size %lu", nr);
		CHECK(blkpg(fd, PARTOP_DELETE, 0, 0, 3) == EBUSY, "delete an open partition");
		/* Has to come before the next delete, which succeeds only once nobody holds the partition. */
		close(p3);
	}
	CHECK(blkpg(fd, PARTOP_DELETE, 0, 0, 3) == 0, "delete p3");
	CHECK(blkpg(fd, PARTOP_DELETE, 0, 0, 3) == ENXIO, "delete p3 again");
	CHECK(blkpg(fd, 9, 3 * mib, mib / 2, 3) == EINVAL, "unknown operation");
}

static void sizes(const char *disk, int fd, unsigned long long sectors, int lbs)
{
	uint64_t bytes = 0;
	unsigned long nr = 0;
	/* Start values that no right answer leaves in place, so a call that returns 0 without storing
	   anything is caught. A bsz of 0 also fails the comparison with a positive lbs before the
	   remainder is taken, which avoids a division by zero. */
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

/* The read-ahead window in sectors, kept in whole pages; features this
 * disk lacks answer with their errors. */
static void readahead_and_absent_features(int fd)
{
	long orig = -1, ra = -1;
	CHECK(ioctl(fd, BLKCMD_GET_RA, &orig) == 0 && orig > 0, "read-ahead %ld: %s", orig, strerror(errno));
	/* Pairs of sectors set and sectors read back, rounded down to pages of 8 sectors: 256 is 32
	   whole pages, 7 is less than one and gives 0, 100 gives 12 * 8 = 96. */
	const struct {
		unsigned long set;
		long got;
	} ras[] = {{256, 256}, {7, 0}, {100, 96}};
	for (size_t i = 0; i < sizeof(ras) / sizeof(ras[0]); i++) {
		/* The new window is passed by value in the argument, while the commands that read it store
		   through a pointer. */
		CHECK(ioctl(fd, BLKCMD_SET_RA, ras[i].set) == 0, "set read-ahead %lu", ras[i].set);
		CHECK(ioctl(fd, BLKCMD_GET_FS_RA, &ra) == 0 && ra == ras[i].got, "read-ahead %lu reads %ld, want %ld",
		      ras[i].set, ra, ras[i].got);
	}
	CHECK(ioctl(fd, BLKCMD_SET_RA, (unsigned long)orig) == 0, "restore read-ahead");
	expect_errno(fd, BLKCMD_GET_RA, NULL, EINVAL, "read-ahead into nothing");
	/* Starts at 1, so that the 0 must come from the call; it is set again before the second query
	   for the same reason. */
	uint32_t v = 1;
	CHECK(ioctl(fd, BLKCMD_GET_ZONE_SIZE, &v) == 0 && v == 0, "zone size %u", v);
	v = 1;
	CHECK(ioctl(fd, BLKCMD_GET_NR_ZONES, &v) == 0 && v == 0, "zones %u", v);
	uint64_t range[2] = {0, 8};
	const unsigned long absent[] = {BLKCMD_REPORT_ZONES, BLKCMD_RESET_ZONE, BLKCMD_OPEN_ZONE, BLKCMD_CLOSE_ZONE,
					BLKCMD_FINISH_ZONE, BLKCMD_TRACE_START, BLKCMD_TRACE_STOP, BLKCMD_TRACE_TEARDOWN,
					BLKCMD_TRACE_SETUP};
	for (size_t i = 0; i < sizeof(absent) / sizeof(absent[0]); i++)
		expect_errno(fd, absent[i], range, ENOTTY, "zone or trace command");
	/* No driver keeps reservations. */
	uint64_t rec[3] = {0, 0, 0};
	/* These must fail with EOPNOTSUPP, not the ENOTTY of the commands above; on a partition main
	   expects EPERM for the same reserve command. */
	const unsigned long pr[] = {PRCMD_REGISTER, PRCMD_RESERVE, PRCMD_RELEASE, PRCMD_PREEMPT, PRCMD_PREEMPT_ABORT,
				    PRCMD_CLEAR};
	for (size_t i = 0; i < sizeof(pr) / sizeof(pr[0]); i++)
		expect_errno(fd, pr[i], rec, EOPNOTSUPP, "reservation command");
}

int main(int argc, char **argv)
{
	if (argc != 5) {
		printf("blkcheck: FAIL usage: blkcheck DISK PART SECTORS LBS\n");
		return 1;
	}
	const char *disk = argv[1], *part = argv[2];
	/* Base 0 lets SECTORS be given in hexadecimal with a 0x prefix; LBS is read as decimal. */
	unsigned long long sectors = strtoull(argv[3], NULL, 0);
	int lbs = atoi(argv[4]);

	int fd = open(disk, O_RDWR);
	CHECK(fd >= 0, "open %s: %s", disk, strerror(errno));
	if (fd < 0)
		return 1;
	sizes(disk, fd, sectors, lbs);
	CHECK(ioctl(fd, BLKCMD_FLUSH_BUF, 0) == 0, "flush %s: %s", disk, strerror(errno));
	/* Must succeed here, while no partition is open; the same command is expected to fail further
	   down once pfd exists. */
	CHECK(ioctl(fd, BLKCMD_REREAD_PART, 0) == 0, "reread %s: %s", disk, strerror(errno));
	expect_errno(fd, 0x12ff, NULL, ENOTTY, "unknown command");
	readahead_and_absent_features(fd);
	/* With blocks above 512 bytes this range is misaligned too, yet the missing support is what
	   must be reported. */
	uint64_t r[2] = {512, 512};
	if (lbs > 512)
		expect_errno(fd, BLKCMD_DISCARD, r, EOPNOTSUPP, "discard without support");

	zeroing(fd, sectors, lbs);
	edit_table(fd, disk, lbs);

	/* Writing and reading straddling the end of the disk. */
	char buf[1024];
	memset(buf, 0x77, sizeof(buf));
	off_t end = (off_t)(sectors * 512);
	/* Only 512 of the 1024 bytes fit, so a short count is right; starting exactly at the end,
	   nothing fits and the write must fail with ENOSPC, whereas a read there returns 0. */
	CHECK(pwrite(fd, buf, sizeof(buf), end - 512) == 512, "write across the end");
	errno = 0;
	CHECK(pwrite(fd, buf, sizeof(buf), end) == -1 && errno == ENOSPC, "write at the end: errno %d", errno);
	CHECK(pread(fd, buf, sizeof(buf), end - 100) == 100, "read across the end");
	CHECK(pread(fd, buf, sizeof(buf), end) == 0, "read at the end");
	CHECK(lseek(fd, 0, SEEK_END) == end, "seek to the end");

	/* Stays open until after the exclusive opens: it makes the disk's reread fail, and shows that
	   a plain opener does not keep an exclusive one out. */
	int pfd = open(part, O_RDONLY);
	CHECK(pfd >= 0, "open %s: %s", part, strerror(errno));
	/* A partition is not reread; its disk is not while it is open. */
	expect_errno(pfd, BLKCMD_REREAD_PART, NULL, EINVAL, "reread a partition");
	uint64_t rec[3] = {0, 0, 0};
	expect_errno(pfd, PRCMD_RESERVE, rec, EPERM, "reservation on a partition");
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
	/* Closing x1 must have given up the claim, so the open that failed with EBUSY before now has
	   to succeed. */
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
