/* Forcing data out from a program: fsync, fdatasync, syncfs and
 * sync_file_range on a tmpfs file succeed, bad descriptors, flags and
 * ranges are refused, files without a page cache give ESPIPE, and sync
 * always returns. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "utest.h"

/* The raw call: the C library may check arguments itself. */
static long sfr(int fd, int64_t offset, int64_t nbytes, unsigned int flags)
{
	return syscall(SYS_sync_file_range, fd, offset, nbytes, flags);
}

int main(void)
{
	static const char data[] = "some data for the page cache\n";
	int fd = open("/tmp/sync_calls", O_RDWR | O_CREAT | O_TRUNC, 0644);
	int p[2];

	CHECK(fd >= 0);
	CHECK_EQ(write(fd, data, sizeof(data)), sizeof(data));
	CHECK_EQ(fsync(fd), 0);
	CHECK_EQ(fdatasync(fd), 0);
	CHECK_EQ(syncfs(fd), 0);
	CHECK_EQ(sfr(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER), 0);
	CHECK_EQ(sfr(fd, 4096, 0, SYNC_FILE_RANGE_WRITE), 0);
	CHECK_EQ(sfr(fd, 0, 100, 0), 0);

	static const struct {
		int64_t offset, nbytes;
		unsigned int flags;
	} refused[] = {
		{0, 0, 8},
		{-1, 0, SYNC_FILE_RANGE_WRITE},
		{INT64_MAX, 1, SYNC_FILE_RANGE_WRITE},
		{4096, -1, SYNC_FILE_RANGE_WRITE},
	};
	for (unsigned int i = 0; i < sizeof(refused) / sizeof(refused[0]); i++)
		CHECK_ERR(sfr(fd, refused[i].offset, refused[i].nbytes, refused[i].flags), EINVAL);

	/* A directory has a mapping; a pipe has none and no fsync. */
	int dir = open("/tmp", O_RDONLY | O_DIRECTORY);
	CHECK(dir >= 0);
	CHECK_EQ(sfr(dir, 0, 0, SYNC_FILE_RANGE_WRITE), 0);
	close(dir);
	CHECK_EQ(pipe(p), 0);
	CHECK_ERR(sfr(p[0], 0, 0, SYNC_FILE_RANGE_WRITE), ESPIPE);
	CHECK_ERR(fsync(p[1]), EINVAL);
	close(p[0]);
	close(p[1]);

	close(fd);
	CHECK_ERR(fsync(fd), EBADF);
	CHECK_ERR(fdatasync(fd), EBADF);
	CHECK_ERR(syncfs(fd), EBADF);
	CHECK_ERR(sfr(fd, 0, 0, SYNC_FILE_RANGE_WRITE), EBADF);
	CHECK_ERR(fsync(-1), EBADF);

	sync();
	CHECK_EQ(syscall(SYS_sync), 0);
	unlink("/tmp/sync_calls");
	return utest_result();
}
