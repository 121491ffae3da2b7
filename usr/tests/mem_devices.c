/* /dev/null swallows writes and reads as empty, /dev/zero reads as zeros
 * across page boundaries and swallows writes, /dev/full reads as zeros and
 * refuses every write with ENOSPC. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "utest.h"

/* Bytes of buf other than zero. */
static size_t nonzero(const unsigned char *buf, size_t len)
{
	size_t n = 0;

	for (size_t i = 0; i < len; i++)
		n += buf[i] != 0;
	return n;
}

int main(void)
{
	const size_t big = 3 * 4096 + 123; /* spans several of the device's chunks */
	unsigned char *buf = malloc(big);
	int fd;

	CHECK(buf != NULL);
	if (!buf)
		return utest_result();

	fd = open("/dev/null", O_RDWR);
	CHECK(fd >= 0);
	memset(buf, 0xaa, big);
	CHECK_EQ(read(fd, buf, big), 0);
	CHECK_EQ(buf[0], 0xaa);
	CHECK_EQ(write(fd, buf, big), big);
	CHECK_EQ(lseek(fd, 12345, SEEK_SET), 0);
	close(fd);

	struct {
		const char *path;
		int write_errno; /* 0: the write is swallowed whole */
	} zeros[] = {{"/dev/zero", 0}, {"/dev/full", ENOSPC}};
	for (unsigned i = 0; i < sizeof(zeros) / sizeof(zeros[0]); i++) {
		fd = open(zeros[i].path, O_RDWR);
		CHECK(fd >= 0);
		memset(buf, 0xaa, big);
		CHECK_EQ(read(fd, buf + 1, big - 2), big - 2);
		CHECK_EQ(nonzero(buf + 1, big - 2), 0);
		/* Only the asked-for bytes are touched. */
		CHECK_EQ(buf[0], 0xaa);
		CHECK_EQ(buf[big - 1], 0xaa);
		if (zeros[i].write_errno)
			CHECK_ERR(write(fd, buf, 1), zeros[i].write_errno);
		else
			CHECK_EQ(write(fd, buf, big), big);
		close(fd);
	}

	/* A private mapping of /dev/zero is zeroed anonymous memory. */
	fd = open("/dev/zero", O_RDWR);
	unsigned char *map = mmap(NULL, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	CHECK(map != MAP_FAILED);
	if (map != MAP_FAILED) {
		CHECK_EQ(nonzero(map, 2 * 4096), 0);
		map[4096] = 1;
		CHECK_EQ(map[4096], 1);
		munmap(map, 2 * 4096);
	}
	close(fd);

	free(buf);
	return utest_result();
}
