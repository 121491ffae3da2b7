/* nvmebench DEV: the NVMe baseline, meant for one processor under
 * "-icount shift=0", where the time-stamp counter counts executed
 * instructions and a virtual nanosecond is one instruction. Cases:
 * 1 MiB sequential reads through the page cache (from a cold cache),
 * then 4 KiB O_DIRECT reads and writes at random block offsets, one at a
 * time and 32 in flight (legacy asynchronous I/O). For each it prints
 * "nvmebench: NAME: N ops (R disk requests), X MB/s, Y busy instructions
 * per I/O (+-E), P% idle", busy
 * being the counter's advance less the processor's idle and I/O-wait time
 * (from /proc/stat: completion timing varies, the work done does not).
 *
 * nvmebench -c CASE NAME PATH DISK runs one case on PATH, a device or a
 * file, counting the requests of DISK (its /sys/block name) and printing
 * the case's line under NAME: "rand_read_4k", 10,000 O_DIRECT 4 KiB reads
 * at random block offsets of PATH (the same offsets in every run), or
 * "seq_write_256m_fsync", 256 MiB written in 1 MiB pieces from its start
 * (a file is created or emptied first), then fsync, or
 * "overwrite_4k_fsync", its third 4 KiB block overwritten and fsynced
 * (after a first such write that may allocate). The writing cases print
 * "nvmebench: NAME: W write requests of K KiB average, T KiB written, F
 * flushes"; the overwrite prints that line only. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <uapi/korvu/aio_abi.h>

#include "../bench/icount.h"

enum { BLOCK = 4096, DEPTH = 32 };

static uint64_t rng = 88172645463325252ull;

static uint64_t next(void)
{
	rng ^= rng << 13;
	rng ^= rng >> 7;
	rng ^= rng << 17;
	return rng;
}

static uint64_t now_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static const char *stat_path;

/* The disk's stat file: v[0] reads, v[4] writes, v[6] sectors written,
 * v[15] flushes completed (0 where a field is missing). */
static void disk_stat(unsigned long long v[17])
{
	char buf[512];
	for (int i = 0; i < 17; i++)
		v[i] = 0;
	if (!read_file(stat_path, buf, sizeof(buf)))
		return;
	sscanf(buf, "%llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0],
	       &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12], &v[13], &v[14],
	       &v[15], &v[16]);
}

/* Reads and writes the disk completed. */
static uint64_t disk_ios(void)
{
	unsigned long long v[17];
	disk_stat(v);
	return v[0] + v[4];
}

struct mark {
	uint64_t tsc, ns, idle, ios;
};

static struct mark mark(void)
{
	struct mark m = {rdtsc(), now_ns(), idle_ns(), disk_ios()};
	return m;
}

static void report(const char *name, struct mark a, unsigned long ops, uint64_t bytes)
{
	struct mark b = mark();
	if (b.idle < a.idle) {
		printf("nvmebench: %s: FAIL idle time went back\n", name);
		exit(1);
	}
	uint64_t ns = b.ns - a.ns, tsc = b.tsc - a.tsc, idle = b.idle - a.idle;
	uint64_t busy = tsc > idle ? tsc - idle : 0;
	/* Two readings of 10 ms steps: the busy count is known to within
	 * 20 ms of instructions over the whole case. */
	printf("nvmebench: %s: %lu ops (%llu disk requests), %llu.%02llu MB/s, %llu busy instructions per I/O "
	       "(+-%llu), %llu%% idle\n",
	       name, ops, (unsigned long long)(b.ios - a.ios), (unsigned long long)(bytes * 1000 / (ns ? ns : 1)),
	       (unsigned long long)(bytes * 100000 / (ns ? ns : 1) % 100), (unsigned long long)(busy / ops),
	       (unsigned long long)(20000000ull / ops), (unsigned long long)(idle * 100 / (tsc ? tsc : 1)));
}

static long io_setup(unsigned int nr, aio_context_t *ctx) { return syscall(SYS_io_setup, nr, ctx); }
static long io_submit(aio_context_t ctx, long nr, struct iocb **iocbs) { return syscall(SYS_io_submit, ctx, nr, iocbs); }
static long io_getevents(aio_context_t ctx, long min, long max, struct io_event *ev)
{
	return syscall(SYS_io_getevents, ctx, min, max, ev, NULL);
}

static int fail(const char *what)
{
	printf("nvmebench: FAIL %s: %s\n", what, strerror(errno));
	return 1;
}

static int random_qd1(int fd, const char *name, int write, unsigned long ops, uint64_t blocks, uint8_t *buf)
{
	struct mark a = mark();
	for (unsigned long i = 0; i < ops; i++) {
		off_t off = (off_t)(next() % blocks) * BLOCK;
		ssize_t n = write ? pwrite(fd, buf, BLOCK, off) : pread(fd, buf, BLOCK, off);
		if (n != BLOCK)
			return fail(name);
	}
	report(name, a, ops, (uint64_t)ops * BLOCK);
	return 0;
}

static int random_qd32(int fd, const char *name, int write, unsigned long ops, uint64_t blocks, uint8_t *bufs)
{
	aio_context_t ctx = 0;
	struct iocb cbs[DEPTH], *ptrs[DEPTH];
	struct io_event ev[DEPTH];
	if (io_setup(DEPTH, &ctx))
		return fail("io_setup");
	struct mark a = mark();
	unsigned long sent = 0, done = 0;
	for (int k = 0; k < DEPTH && sent < ops; k++, sent++) {
		memset(&cbs[k], 0, sizeof(cbs[k]));
		cbs[k].aio_fildes = (uint32_t)fd;
		cbs[k].aio_lio_opcode = write ? IOCB_CMD_PWRITE : IOCB_CMD_PREAD;
		cbs[k].aio_buf = (uint64_t)(uintptr_t)(bufs + (size_t)k * BLOCK);
		cbs[k].aio_nbytes = BLOCK;
		cbs[k].aio_offset = (int64_t)(next() % blocks) * BLOCK;
		cbs[k].aio_data = (uint64_t)k;
		ptrs[k] = &cbs[k];
	}
	if (io_submit(ctx, (long)sent, ptrs) != (long)sent)
		return fail("io_submit");
	while (done < ops) {
		long got = io_getevents(ctx, 1, DEPTH, ev);
		if (got <= 0)
			return fail("io_getevents");
		long again = 0;
		for (long e = 0; e < got; e++) {
			if (ev[e].res != BLOCK) {
				errno = ev[e].res < 0 ? (int)-ev[e].res : EIO;
				return fail(name);
			}
			done++;
			if (sent < ops) {
				struct iocb *cb = &cbs[ev[e].data];
				cb->aio_offset = (int64_t)(next() % blocks) * BLOCK;
				ptrs[again++] = cb;
				sent++;
			}
		}
		if (again && io_submit(ctx, again, ptrs) != again)
			return fail("io_submit");
	}
	report(name, a, ops, (uint64_t)ops * BLOCK);
	syscall(SYS_io_destroy, ctx);
	return 0;
}

static void print_writes(const char *name, const unsigned long long v0[17], const unsigned long long v1[17])
{
	unsigned long long writes = v1[4] - v0[4], kib = (v1[6] - v0[6]) / 2;
	printf("nvmebench: %s: %llu write requests of %llu KiB average, %llu KiB written, %llu flushes\n", name,
	       writes, writes ? kib / writes : 0, kib, v1[15] - v0[15]);
}

static int seq_write_fsync(const char *file, const char *name, uint8_t *big)
{
	int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return fail(name);
	unsigned long long v0[17], v1[17];
	disk_stat(v0);
	struct mark a = mark();
	unsigned long chunks = 256;
	for (unsigned long i = 0; i < chunks; i++)
		if (write(fd, big, 1 << 20) != 1 << 20)
			return fail(name);
	if (fsync(fd))
		return fail(name);
	report(name, a, chunks, (uint64_t)chunks << 20);
	disk_stat(v1);
	print_writes(name, v0, v1);
	close(fd);
	return 0;
}

/* What a 4 KiB overwrite and its fsync cost the disk, the block being
 * allocated and written once before. */
static int overwrite_fsync(const char *file, const char *name, uint8_t *big)
{
	int fd = open(file, O_WRONLY);
	if (fd < 0 || pwrite(fd, big, BLOCK, 2 * BLOCK) != BLOCK || fsync(fd))
		return fail(name);
	unsigned long long v0[17], v1[17];
	memset(big, 0x3c, BLOCK);
	disk_stat(v0);
	if (pwrite(fd, big, BLOCK, 2 * BLOCK) != BLOCK || fsync(fd))
		return fail(name);
	disk_stat(v1);
	print_writes(name, v0, v1);
	close(fd);
	return 0;
}

/* One case of the comparisons between a file system and its raw device. */
static int one_case(const char *which, const char *name, const char *file, uint8_t *big, uint8_t *bufs)
{
	if (!strcmp(which, "seq_write_256m_fsync"))
		return seq_write_fsync(file, name, big);
	if (!strcmp(which, "overwrite_4k_fsync"))
		return overwrite_fsync(file, name, big);
	if (strcmp(which, "rand_read_4k")) {
		fprintf(stderr, "nvmebench: no case %s\n", which);
		return 2;
	}
	int fd = open(file, O_RDONLY | O_DIRECT);
	if (fd < 0)
		return fail(name);
	off_t size = lseek(fd, 0, SEEK_END);
	if (size < BLOCK)
		return fail(name);
	int ret = random_qd1(fd, name, 0, 10000, (uint64_t)size / BLOCK, bufs);
	close(fd);
	return ret;
}

int main(int argc, char **argv)
{
	const int one = argc == 6 && !strcmp(argv[1], "-c");
	if (argc < 2 || (!one && argc != 2)) {
		fprintf(stderr, "usage: nvmebench DEV | nvmebench -c CASE NAME PATH DISK\n");
		return 2;
	}
	static char path[128];
	const char *disk = one ? argv[5] : argv[1];
	const char *base = strrchr(disk, '/');
	snprintf(path, sizeof(path), "/sys/block/%s/stat", base ? base + 1 : disk);
	stat_path = path;
	idle_accounting_settle();
	if (one) {
		uint8_t *big, *bufs;
		if (posix_memalign((void **)&big, 4096, 1 << 20) || posix_memalign((void **)&bufs, 4096, BLOCK))
			return fail("set-up");
		memset(big, 0xa5, 1 << 20);
		return one_case(argv[2], argv[3], argv[4], big, bufs);
	}
	int fd = open(argv[1], O_RDONLY);
	if (fd < 0)
		return fail("open");
	off_t size = lseek(fd, 0, SEEK_END);
	uint8_t *big, *bufs;
	if (size < (off_t)(8 << 20) || posix_memalign((void **)&big, 4096, 1 << 20) ||
	    posix_memalign((void **)&bufs, 4096, (size_t)DEPTH * BLOCK))
		return fail("set-up");
	memset(bufs, 0x5a, (size_t)DEPTH * BLOCK);

	/* Nothing of the device is cached yet but what the partition scan read. */
	struct mark a = mark();
	unsigned long chunks = 0;
	for (off_t pos = 0; pos + (1 << 20) <= size; pos += 1 << 20, chunks++)
		if (pread(fd, big, 1 << 20, pos) != 1 << 20)
			return fail("sequential read");
	report("seq_read_1m_buffered", a, chunks, (uint64_t)chunks << 20);
	close(fd);

	int dfd = open(argv[1], O_RDWR | O_DIRECT);
	if (dfd < 0)
		return fail("open O_DIRECT");
	uint64_t blocks = (uint64_t)size / BLOCK;
	if (random_qd1(dfd, "rand_read_4k_qd1", 0, 10000, blocks, bufs) ||
	    random_qd1(dfd, "rand_write_4k_qd1", 1, 10000, blocks, bufs) ||
	    random_qd32(dfd, "rand_read_4k_qd32", 0, 20000, blocks, bufs) ||
	    random_qd32(dfd, "rand_write_4k_qd32", 1, 20000, blocks, bufs))
		return 1;
	if (fsync(dfd))
		return fail("fsync");
	close(dfd);
	printf("nvmebench: summary: 5 cases\n");
	return 0;
}
