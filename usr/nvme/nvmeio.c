/* nvmeio write DEV SEED COUNT MAXLEN [BLOCK]: writes COUNT pieces of a
 * pattern made from SEED at pseudo-random offsets and lengths of DEV,
 * syncs, reads the whole device back and checks every byte written (the
 * last writer of a byte wins). With BLOCK (the device's logical block
 * size) about half the pieces go through a second descriptor opened with
 * O_DIRECT, their offsets and lengths rounded to BLOCK and their buffers
 * placed a pseudo-random number of blocks into a page; the device is then
 * read back both through the page cache and directly. The host replays
 * the same sequence on the disk image after the guest stopped
 * (drivers/nvme/tests/nvme_image_check.py), so both must stay in step.
 * Prints "nvmeio: DEV ok N bytes" or "nvmeio: FAIL ...". */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static uint64_t state;

static uint64_t next(void)
{
	state ^= state << 13;
	state ^= state >> 7;
	state ^= state << 17;
	return state;
}

static uint8_t pattern(uint64_t seed, uint64_t i, uint64_t pos)
{
	return (uint8_t)((pos * 131 + i * 7 + seed) ^ (pos >> 9));
}

/* Reads the whole device through fd and compares what was written. */
static int check(int fd, const char *how, off_t size, const uint8_t *model, const uint8_t *written, uint8_t *back,
		 uint64_t *checked)
{
	*checked = 0;
	for (off_t pos = 0; pos < size; pos += 1 << 20) {
		size_t want = size - pos < (1 << 20) ? size - pos : (1 << 20);
		ssize_t n = pread(fd, back, want, pos);
		if (n != (ssize_t)want) {
			printf("nvmeio: FAIL %s pread at %lld: %zd %s\n", how, (long long)pos, n,
			       n < 0 ? strerror(errno) : "");
			return 1;
		}
		for (size_t k = 0; k < want; k++) {
			if (!written[pos + k])
				continue;
			++*checked;
			if (back[k] != model[pos + k]) {
				printf("nvmeio: FAIL %s byte %lld: 0x%02x, want 0x%02x\n", how, (long long)(pos + k),
				       back[k], model[pos + k]);
				return 1;
			}
		}
	}
	return 0;
}

int main(int argc, char **argv)
{
	if (argc < 6 || strcmp(argv[1], "write")) {
		fprintf(stderr, "usage: nvmeio write DEV SEED COUNT MAXLEN [BLOCK]\n");
		return 2;
	}
	const char *path = argv[2];
	uint64_t seed = strtoull(argv[3], 0, 0);
	unsigned long count = strtoul(argv[4], 0, 0);
	uint64_t maxlen = strtoull(argv[5], 0, 0);
	uint64_t block = argc > 6 ? strtoull(argv[6], 0, 0) : 0;
	if (block && (block < 512 || block > 4096 || (block & (block - 1)) || maxlen % block)) {
		fprintf(stderr, "nvmeio: BLOCK must be a power of two from 512 to 4096 dividing MAXLEN\n");
		return 2;
	}
	int fd = open(path, O_RDWR);
	int dfd = block ? open(path, O_RDWR | O_DIRECT) : -1;
	if (fd < 0 || (block && dfd < 0)) {
		printf("nvmeio: FAIL open %s: %s\n", path, strerror(errno));
		return 1;
	}
	off_t size = lseek(fd, 0, SEEK_END);
	if (size <= 0 || (uint64_t)size <= maxlen || (block && size % block)) {
		printf("nvmeio: FAIL %s size %lld\n", path, (long long)size);
		return 1;
	}
	uint8_t *model = calloc(1, size), *written = calloc(1, size);
	uint8_t *buf, *back;
	if (!model || !written || posix_memalign((void **)&buf, 4096, maxlen + 4096) ||
	    posix_memalign((void **)&back, 4096, 1 << 20)) {
		printf("nvmeio: FAIL out of memory\n");
		return 1;
	}
	state = seed | 1;
	unsigned long direct_pieces = 0;
	for (unsigned long i = 0; i < count; i++) {
		uint64_t off = next() % ((uint64_t)size - maxlen);
		uint64_t len = 1 + next() % maxlen;
		int direct = block && (next() & 1);
		uint8_t *p = buf;
		if (direct) {
			off &= ~(block - 1);
			len = (len + block - 1) & ~(block - 1);
			/* Not always on a page: the first data pointer then
			 * starts inside one. */
			p += (next() % (4096 / block)) * block;
			direct_pieces++;
		}
		for (uint64_t k = 0; k < len; k++) {
			p[k] = pattern(seed, i, off + k);
			model[off + k] = p[k];
			written[off + k] = 1;
		}
		ssize_t n = pwrite(direct ? dfd : fd, p, len, off);
		if (n != (ssize_t)len) {
			printf("nvmeio: FAIL %s pwrite %llu at %llu: %zd %s\n", direct ? "direct" : "buffered",
			       (unsigned long long)len, (unsigned long long)off, n, n < 0 ? strerror(errno) : "");
			return 1;
		}
	}
	if (fsync(fd) || (block && fsync(dfd))) {
		printf("nvmeio: FAIL fsync: %s\n", strerror(errno));
		return 1;
	}
	uint64_t checked = 0;
	if (check(fd, "buffered", size, model, written, back, &checked))
		return 1;
	if (block && check(dfd, "direct", size, model, written, back, &checked))
		return 1;
	if (close(fd) || (block && close(dfd))) {
		printf("nvmeio: FAIL close: %s\n", strerror(errno));
		return 1;
	}
	printf("nvmeio: %s ok %llu bytes, %lu of %lu pieces direct\n", path, (unsigned long long)checked,
	       direct_pieces, count);
	return 0;
}
