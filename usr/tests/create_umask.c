/* Every call that creates a file gives it the requested mode less the
 * caller's umask, on tmpfs, devtmpfs and ramfs alike (tmpfs takes that
 * duty over from the path walk, as file systems with ACLs do). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <uapi/korvu/openat2.h>

#include "utest.h"

#ifndef SYS_openat2
#define SYS_openat2 437
#endif

/* The values index call_names, and main walks them from OPEN to TMPFILE, so both lists must keep
   the same order and TMPFILE must stay last. */
enum { OPEN, CREAT, OPENAT, OPENAT2, MKDIR, MKDIRAT, MKNOD_FIFO, MKNOD_REG, TMPFILE };
static const char *const call_names[] = {"open",	 "creat",	  "openat",	    "openat2", "mkdir",
					 "mkdirat", "mknod(fifo)", "mknod(regular)", "O_TMPFILE"};

/* Creates name in dir with mode by the given call; returns the mode the
 * new file got, or -1. */
static int create(int call, const char *dir, int dirfd, const char *name, mode_t mode)
{
	char path[256];
	struct stat st;
	int fd = -1, ret;

	snprintf(path, sizeof(path), "%s/%s", dir, name);
	switch (call) {
	case OPEN:
		/* O_EXCL makes a leftover file an error; without it the open would succeed and report the
		   old file's mode. */
		fd = open(path, O_CREAT | O_EXCL | O_WRONLY, mode);
		break;
	case CREAT:
		fd = creat(path, mode);
		break;
	case OPENAT:
		fd = openat(dirfd, name, O_CREAT | O_EXCL | O_RDWR, mode);
		break;
	case OPENAT2: {
		struct open_how how = {O_CREAT | O_EXCL | O_RDWR, mode, 0};

		fd = (int)syscall(SYS_openat2, dirfd, name, &how, sizeof(how));
		break;
	}
	case MKDIR:
		ret = mkdir(path, mode);
		goto by_name;
	case MKDIRAT:
		ret = mkdirat(dirfd, name, mode);
		goto by_name;
	case MKNOD_FIFO:
		ret = mknod(path, S_IFIFO | mode, 0);
		goto by_name;
	case MKNOD_REG:
		ret = mknodat(dirfd, name, S_IFREG | mode, 0);
		goto by_name;
	case TMPFILE:
		/* The unnamed file is made in the directory itself, so name goes unused and only the
		   descriptor can reach it. */
		fd = openat(dirfd, ".", O_TMPFILE | O_RDWR, mode);
		break;
	}
	if (fd < 0)
		return -1;
	/* fstat needs no permission on the file, so a mode of 0 can still be read back. */
	ret = fstat(fd, &st);
	close(fd);
	return ret ? -1 : (int)(st.st_mode & 07777);
/* These calls return no descriptor, so the mode is looked up by path; 07777 strips the file type,
   turning 040755 into 0755. */
by_name:
	if (ret || stat(path, &st))
		return -1;
	return (int)(st.st_mode & 07777);
}

int main(void)
{
	static const struct {
		const char *type, *dir;
	} fs[] = {
		{"tmpfs", "/mnt_umask_tmpfs"},
		{"devtmpfs", "/mnt_umask_devtmpfs"},
		{"ramfs", "/mnt_umask_ramfs"},
	};
	static const mode_t umasks[] = {022, 077, 0, 0777};
	static const mode_t modes[] = {0666, 0777, 0640, 0751};

	for (unsigned f = 0; f < sizeof(fs) / sizeof(fs[0]); f++) {
		int dirfd;

		CHECK(mkdir(fs[f].dir, 0755) == 0 || errno == EEXIST);
		if (mount(fs[f].type, fs[f].dir, fs[f].type, 0, NULL)) {
			fprintf(stderr, "mount %s: errno %d\n", fs[f].type, errno);
			/* Going on without the mount would test whatever file system lies beneath the
			   directory. */
			utest_failures++;
			continue;
		}
		dirfd = open(fs[f].dir, O_RDONLY | O_DIRECTORY);
		CHECK(dirfd >= 0);
		for (int call = OPEN; call <= TMPFILE; call++) {
			for (unsigned u = 0; u < sizeof(umasks) / sizeof(umasks[0]); u++) {
				for (unsigned m = 0; m < sizeof(modes) / sizeof(modes[0]); m++) {
					char name[64];
					/* For example, 0666 under 022 gives 0644, 0751 under 077 gives 0700, and umask
					   0777 leaves 0. */
					int got, want = modes[m] & ~umasks[u];

					/* Files stay in place during the loops, so each combination needs its own
					   name. */
					snprintf(name, sizeof(name), "f%d-%u-%u", call, u, m);
					umask(umasks[u]);
					got = create(call, fs[f].dir, dirfd, name, modes[m]);
					/* Restored at once, so that the next mount point is not created under a test
					   umask such as 0777. */
					umask(022);
					if (got < 0 && call == TMPFILE && errno == EOPNOTSUPP && strcmp(fs[f].type, "ramfs") == 0)
						continue; /* ramfs has no unnamed files */
					/* A failed call gives -1, which never equals want, so it is reported here too. */
					if (got != want) {
						fprintf(stderr, "%s: %s mode %04o under umask %03o gave %04o (errno %d), want %04o\n",
							fs[f].type, call_names[call], modes[m], umasks[u], got, errno, want);
						utest_failures++;
					}
				}
			}
		}
		close(dirfd);
		CHECK_EQ(umount2(fs[f].dir, MNT_DETACH), 0);
	}
	return utest_result();
}
