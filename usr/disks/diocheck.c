/* Direct I/O on a disk: diocheck DISK LBS checks that misaligned
 * positions, lengths, buffers and vector segments are refused with
 * EINVAL and change nothing, and that direct and buffered access to the
 * same blocks see each other's writes. Prints "diocheck: DISK ok" or one
 * "diocheck: FAIL ..." line per fault. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#define CHECK_PROG "diocheck"
#include "check.h"

enum { AREA = 2 * 1024 * 1024, SPAN = 64 * 1024 };

static void fill(unsigned char *p, size_t n, unsigned seed)
{
	for (size_t i = 0; i < n; i++)
		p[i] = (unsigned char)(i * 13 + seed + (i >> 9));
}

static void misaligned(int dfd, int bfd, int lbs, unsigned char *buf)
{
	static unsigned char before[SPAN], after[SPAN];
	const struct {
		long long pos;
		size_t off, len;
		const char *what;
	} cases[] = {
		{lbs / 2, 0, (size_t)lbs, "position inside a block"},
		{AREA, 0, (size_t)lbs / 2, "length inside a block"},
		{AREA, 0, (size_t)lbs + 256, "length past a block"},
		{AREA, 256, (size_t)lbs, "buffer not aligned"},
		{AREA, 1, (size_t)lbs, "buffer at an odd address"},
	};
	CHECK(pread(bfd, before, SPAN, AREA) == SPAN, "buffered read: %s", strerror(errno));
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		errno = 0;
		ssize_t r = pread(dfd, buf + cases[i].off, cases[i].len, cases[i].pos);
		CHECK(r == -1 && errno == EINVAL, "read, %s: %zd errno %d", cases[i].what, r, errno);
		errno = 0;
		r = pwrite(dfd, buf + cases[i].off, cases[i].len, cases[i].pos);
		CHECK(r == -1 && errno == EINVAL, "write, %s: %zd errno %d", cases[i].what, r, errno);
	}
	/* Two half-block segments make a whole block, but each must be whole. */
	struct iovec iov[2] = {{buf, (size_t)lbs / 2}, {buf + 4096, (size_t)lbs / 2}};
	errno = 0;
	ssize_t r = preadv(dfd, iov, 2, AREA);
	CHECK(r == -1 && errno == EINVAL, "readv of half blocks: %zd errno %d", r, errno);
	errno = 0;
	r = pwritev(dfd, iov, 2, AREA);
	CHECK(r == -1 && errno == EINVAL, "writev of half blocks: %zd errno %d", r, errno);
	CHECK(pread(bfd, after, SPAN, AREA) == SPAN && !memcmp(before, after, SPAN), "a refused write changed the disk");
}

static void coherent(int dfd, int bfd, int lbs, unsigned char *buf)
{
	static unsigned char check[SPAN];
	/* Cache the area, then write it directly: buffered reads see the new data. */
	CHECK(pread(bfd, check, SPAN, AREA) == SPAN, "buffered read");
	fill(buf, SPAN, 1);
	CHECK(pwrite(dfd, buf, SPAN, AREA) == SPAN, "direct write: %s", strerror(errno));
	CHECK(pread(bfd, check, SPAN, AREA) == SPAN && !memcmp(buf, check, SPAN), "buffered read after a direct write");
	/* A buffered write not yet written back: a direct read sees it. */
	fill(check, SPAN, 2);
	CHECK(pwrite(bfd, check + lbs, (size_t)lbs, AREA + lbs) == lbs, "buffered write");
	memset(buf, 0, SPAN);
	CHECK(pread(dfd, buf, SPAN, AREA) == SPAN, "direct read: %s", strerror(errno));
	{
		static unsigned char want[SPAN];
		fill(want, SPAN, 1);
		memcpy(want + lbs, check + lbs, (size_t)lbs);
		CHECK(!memcmp(buf, want, SPAN), "direct read after a buffered write");
	}
	/* Vectors of whole blocks from two places, at the end of the disk. */
	off_t end = lseek(bfd, 0, SEEK_END);
	fill(buf, 2 * (size_t)lbs, 3);
	struct iovec iov[2] = {{buf + lbs, (size_t)lbs}, {buf, (size_t)lbs}};
	CHECK(pwritev(dfd, iov, 2, end - 2 * lbs) == 2 * lbs, "direct writev: %s", strerror(errno));
	CHECK(pread(bfd, check, 2 * (size_t)lbs, end - 2 * lbs) == 2 * lbs && !memcmp(check, buf + lbs, (size_t)lbs) &&
		      !memcmp(check + lbs, buf, (size_t)lbs),
	      "buffered read of a direct writev");
	/* Reads at and past the end. */
	CHECK(pread(dfd, buf, 4 * (size_t)lbs, end - lbs) == lbs, "direct read over the end");
	CHECK(pread(dfd, buf, (size_t)lbs, end) == 0, "direct read at the end");
	errno = 0;
	CHECK(pwrite(dfd, buf, (size_t)lbs, end) == -1 && errno == ENOSPC, "direct write at the end: errno %d", errno);
}

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: diocheck DISK LBS\n");
		return 2;
	}
	int lbs = atoi(argv[2]);
	int dfd = open(argv[1], O_RDWR | O_DIRECT);
	int bfd = open(argv[1], O_RDWR);
	unsigned char *buf = NULL;
	if (dfd < 0 || bfd < 0 || posix_memalign((void **)&buf, 4096, SPAN + 4096)) {
		printf("diocheck: FAIL cannot open %s: %s\n", argv[1], strerror(errno));
		return 1;
	}
	misaligned(dfd, bfd, lbs, buf);
	coherent(dfd, bfd, lbs, buf);
	if (!failures)
		printf("diocheck: %s ok\n", argv[1]);
	return failures ? 1 : 0;
}
