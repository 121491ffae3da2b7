/* nvmeio write DEV SEED COUNT MAXLEN [direct]: writes COUNT pieces of a
 * pattern made from SEED at pseudo-random offsets and lengths of DEV,
 * syncs, reads the whole device back and checks every byte written (the
 * last writer of a byte wins). With "direct" the offsets and lengths are
 * multiples of 4096 and the file is opened with O_DIRECT. The host
 * replays the same sequence on the disk image after the guest stopped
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

int main(int argc, char **argv)
{
	if (argc < 6 || strcmp(argv[1], "write")) {
		fprintf(stderr, "usage: nvmeio write DEV SEED COUNT MAXLEN [direct]\n");
		return 2;
	}
	const char *path = argv[2];
	uint64_t seed = strtoull(argv[3], 0, 0);
	unsigned long count = strtoul(argv[4], 0, 0);
	uint64_t maxlen = strtoull(argv[5], 0, 0);
	int direct = argc > 6 && !strcmp(argv[6], "direct");
	int fd = open(path, O_RDWR | (direct ? O_DIRECT : 0));
	if (fd < 0) {
		printf("nvmeio: FAIL open %s: %s\n", path, strerror(errno));
		return 1;
	}
	off_t size = lseek(fd, 0, SEEK_END);
	if (size <= 0 || (uint64_t)size <= maxlen) {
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
	for (unsigned long i = 0; i < count; i++) {
		uint64_t off = next() % ((uint64_t)size - maxlen);
		uint64_t len = 1 + next() % maxlen;
		if (direct) {
			off &= ~4095ull;
			len = (len + 4095) & ~4095ull;
		}
		for (uint64_t k = 0; k < len; k++) {
			buf[k] = pattern(seed, i, off + k);
			model[off + k] = buf[k];
			written[off + k] = 1;
		}
		ssize_t n = pwrite(fd, buf, len, off);
		if (n != (ssize_t)len) {
			printf("nvmeio: FAIL pwrite %llu at %llu: %zd %s\n", (unsigned long long)len,
			       (unsigned long long)off, n, n < 0 ? strerror(errno) : "");
			return 1;
		}
	}
	if (fsync(fd)) {
		printf("nvmeio: FAIL fsync: %s\n", strerror(errno));
		return 1;
	}
	uint64_t checked = 0;
	for (off_t pos = 0; pos < size; pos += 1 << 20) {
		size_t want = size - pos < (1 << 20) ? size - pos : (1 << 20);
		if (pread(fd, back, want, pos) != (ssize_t)want) {
			printf("nvmeio: FAIL pread at %lld: %s\n", (long long)pos, strerror(errno));
			return 1;
		}
		for (size_t k = 0; k < want; k++) {
			if (!written[pos + k])
				continue;
			checked++;
			if (back[k] != model[pos + k]) {
				printf("nvmeio: FAIL byte %lld: 0x%02x, want 0x%02x\n", (long long)(pos + k), back[k],
				       model[pos + k]);
				return 1;
			}
		}
	}
	close(fd);
	printf("nvmeio: %s ok %llu bytes\n", path, (unsigned long long)checked);
	return 0;
}
