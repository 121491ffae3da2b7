/* openat2 copies its open_how from user memory by the rules of an
 * extensible record: sizes below the first version are refused, a larger
 * record only with a zero tail, and a record the caller cannot read (or
 * one in kernel memory) gives EFAULT instead of being read in place. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <uapi/korvu/openat2.h>

#include "utest.h"

#ifndef SYS_openat2
#define SYS_openat2 437
#endif

static long openat2(const char *path, const void *how, size_t size)
{
	return syscall(SYS_openat2, AT_FDCWD, path, how, size);
}

static void check_open(const char *what, long fd, int err, long want_err)
{
	if (want_err) {
		if (fd != -1 || err != want_err) {
			fprintf(stderr, "%s: gave %ld errno %d, wanted errno %ld\n", what, fd, err, want_err);
			utest_failures++;
		}
		return;
	}
	if (fd < 0) {
		fprintf(stderr, "%s: failed with errno %d\n", what, err);
		utest_failures++;
		return;
	}
	close((int)fd);
}

int main(void)
{
	long page = sysconf(_SC_PAGESIZE);
	char *area = mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	char *gone = mmap(NULL, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

	CHECK(area != MAP_FAILED && gone != MAP_FAILED);
	CHECK_EQ(munmap(area + page, page), 0);
	CHECK_EQ(munmap(gone, page), 0);

	/* Records placed in memory: one in the middle of the first page, one
	 * whose first version ends just where the mapped page ends. */
	struct open_how *mid = (struct open_how *)(area + 64);
	struct open_how *at_end = (struct open_how *)(area + page - sizeof(struct open_how));
	memset(area, 0, page);
	mid->flags = O_RDONLY;
	at_end->flags = O_RDONLY;

	static const struct {
		const char *what;
		int where;	/* 0: mid, 1: at_end, 2: unmapped, 3-5: kernel, non-canonical, NULL */
		size_t size;
		unsigned char tail;	/* byte written at offset 24 of mid (0: none) */
		long err;
	} cases[] = {
		{"size 24", 0, 24, 0, 0},
		{"size 32, zero tail", 0, 32, 0, 0},
		{"size 32, non-zero tail", 0, 32, 1, E2BIG},
		{"size 4096", 0, 4096 - 64, 0, 0},
		{"size 4097", 0, 4097, 0, E2BIG},
		{"size 16", 0, 16, 0, EINVAL},
		{"size 0", 0, 0, 0, EINVAL},
		{"at the end of a page", 1, 24, 0, 0},
		{"tail in an unmapped page", 1, 32, 0, EFAULT},
		{"unmapped record", 2, 24, 0, EFAULT},
		{"kernel address", 3, 24, 0, EFAULT},
		{"non-canonical address", 4, 24, 0, EFAULT},
		{"null record", 5, 24, 0, EFAULT},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const void *where[] = {mid, at_end, gone, (void *)0xffffffff81000000UL,
				       (void *)0x8000000000000000UL, NULL};

		((unsigned char *)mid)[24] = cases[i].tail;
		errno = 0;
		long fd = openat2("/", where[cases[i].where], cases[i].size);
		check_open(cases[i].what, fd, errno, cases[i].err);
	}
	((unsigned char *)mid)[24] = 0;

	/* Flags and mode are checked strictly, unlike open's. */
	static const struct {
		const char *what;
		unsigned long long flags, mode;
		long err;
	} strict[] = {
		{"bit 2", O_RDONLY | 4, 0, EINVAL},
		{"mode without O_CREAT", O_RDONLY, 0644, EINVAL},
		{"O_PATH with write access", O_PATH | O_WRONLY, 0, EINVAL},
		{"flag above bit 31", O_RDONLY | (1ULL << 40), 0, EINVAL},
	};
	for (unsigned i = 0; i < sizeof(strict) / sizeof(strict[0]); i++) {
		struct open_how how = {strict[i].flags, strict[i].mode, 0};

		errno = 0;
		long fd = openat2("/", &how, sizeof(how));
		check_open(strict[i].what, fd, errno, strict[i].err);
	}

	/* A 64-bit openat2 opens for large files, unless the file is a path only. */
	struct open_how rd = {O_RDONLY, 0, 0}, path = {O_PATH, 0, 0};
	long fd = openat2("/", &rd, sizeof(rd));
	CHECK(fd >= 0);
	CHECK_EQ(fcntl((int)fd, F_GETFL) & O_LARGEFILE, O_LARGEFILE);
	close((int)fd);
	fd = openat2("/", &path, sizeof(path));
	CHECK(fd >= 0);
	CHECK_EQ(fcntl((int)fd, F_GETFL) & O_LARGEFILE, 0);
	close((int)fd);
	return utest_result();
}
