/* An unnamed file (O_TMPFILE) can be given a name with linkat, once,
 * unless it was made with O_EXCL: then it can never be linked in. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include "utest.h"

static int link_fd(int fd, const char *name)
{
	return linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH);
}

static int link_proc(int fd, const char *name)
{
	char path[64];

	snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
	return linkat(AT_FDCWD, path, AT_FDCWD, name, AT_SYMLINK_FOLLOW);
}

int main(void)
{
	struct stat st;
	int fd;

	/* A plain unnamed file links in, and then it is an ordinary file. */
	fd = open("/tmp", O_TMPFILE | O_RDWR, 0600);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, "data", 4), 4);
	CHECK_EQ(fstat(fd, &st), 0);
	CHECK_EQ(st.st_nlink, 0);
	CHECK_EQ(link_fd(fd, "/tmp/tmpfile_linked"), 0);
	CHECK_EQ(stat("/tmp/tmpfile_linked", &st), 0);
	CHECK_EQ(st.st_nlink, 1);
	CHECK_EQ(st.st_size, 4);
	close(fd);
	CHECK_EQ(unlink("/tmp/tmpfile_linked"), 0);

	/* With O_EXCL it never gets a name, by either form of linkat. */
	fd = open("/tmp", O_TMPFILE | O_EXCL | O_RDWR, 0600);
	CHECK(fd >= 0);
	CHECK_ERR(link_fd(fd, "/tmp/tmpfile_excl"), ENOENT);
	CHECK_ERR(link_proc(fd, "/tmp/tmpfile_excl"), ENOENT);
	CHECK_ERR(stat("/tmp/tmpfile_excl", &st), ENOENT);
	close(fd);
	return utest_result();
}
