/* An unprivileged user changing names in a directory it may not write:
 * every call fails the directory's permission check with EACCES, before
 * anything else is decided (a mount point's EBUSY included); a sticky
 * directory refuses other users' entries with EPERM. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "utest.h"

#define NOBODY 65534

int main(void)
{
	int status;
	pid_t pid;

	/* Root's directory, mode 0755, with an entry of each kind; and a
	 * sticky world-writable one with root's entries. */
	CHECK(mkdir("/tmp/dp", 0755) == 0 || errno == EEXIST);
	CHECK(mkdir("/tmp/dp/sub", 0755) == 0 || errno == EEXIST);
	CHECK(mkdir("/tmp/dp/empty", 0777) == 0 || errno == EEXIST);
	CHECK(close(open("/tmp/dp/file", O_CREAT | O_WRONLY, 0666)) == 0);
	/* Ours to link, as the hard-link protection wants. */
	CHECK_EQ(chmod("/tmp/dp/file", 0666), 0);
	CHECK(mkdir("/tmp/dp/sticky", 01777) == 0 || errno == EEXIST);
	CHECK_EQ(chmod("/tmp/dp/sticky", 01777), 0);
	CHECK(mkdir("/tmp/dp/sticky/rootdir", 0777) == 0 || errno == EEXIST);
	CHECK(close(open("/tmp/dp/sticky/rootfile", O_CREAT | O_WRONLY, 0666)) == 0);
	CHECK(mkdir("/tmp/dp/mnt", 0755) == 0 || errno == EEXIST);
	CHECK_EQ(mount("tmpfs", "/tmp/dp/mnt", "tmpfs", 0, NULL), 0);

	pid = fork();
	if (pid == 0) {
		if (setgid(NOBODY) || setuid(NOBODY))
			_exit(100);
		CHECK_ERR(rmdir("/tmp/dp/sub"), EACCES);
		CHECK_ERR(rmdir("/tmp/dp/empty"), EACCES);
		CHECK_ERR(unlink("/tmp/dp/file"), EACCES);
		CHECK_ERR(rename("/tmp/dp/file", "/tmp/dp/file2"), EACCES);
		CHECK_ERR(mkdir("/tmp/dp/new", 0755), EACCES);
		CHECK_ERR(open("/tmp/dp/new", O_CREAT | O_WRONLY, 0644), EACCES);
		CHECK_ERR(symlink("x", "/tmp/dp/link"), EACCES);
		CHECK_ERR(mknod("/tmp/dp/fifo", S_IFIFO | 0644, 0), EACCES);
		CHECK_ERR(link("/tmp/dp/file", "/tmp/dp/file3"), EACCES);
		/* A mount point: the permission check comes first. */
		CHECK_ERR(rmdir("/tmp/dp/mnt"), EACCES);
		/* The sticky bit: the directory is writable, the entries not ours. */
		CHECK_ERR(rmdir("/tmp/dp/sticky/rootdir"), EPERM);
		CHECK_ERR(unlink("/tmp/dp/sticky/rootfile"), EPERM);
		CHECK_EQ(mkdir("/tmp/dp/sticky/mine", 0755), 0);
		CHECK_EQ(rmdir("/tmp/dp/sticky/mine"), 0);
		_exit(utest_result());
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(umount2("/tmp/dp/mnt", MNT_DETACH), 0);
	return utest_result();
}
