/* The device controller of the version-1 hierarchy: devices.allow,
 * devices.deny and devices.list, the rules' syntax, a child never holding
 * more than its parent, restrictions pushed down to children, and what a
 * task of a group may open and create. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "utest.h"

#define ROOT "/tmp/devcg"
#define A ROOT "/a"
#define B A "/b"

/* 0 or the errno of writing text to the group's file. */
static int put(const char *group, const char *file, const char *text)
{
	char path[128];

	snprintf(path, sizeof(path), "%s/devices.%s", group, file);
	return utest_write_file(path, text);
}

static void expect_list(const char *group, const char *want)
{
	char path[128], buf[512];

	snprintf(path, sizeof(path), "%s/devices.list", group);
	CHECK(utest_read_file(path, buf, sizeof(buf)) >= 0);
	if (strcmp(buf, want)) {
		fprintf(stderr, "device_cgroup: %s lists \"%s\", wanted \"%s\"\n", group, buf, want);
		utest_failures++;
	}
}

static int try_open(const char *path, int flags)
{
	int fd = open(path, flags);

	if (fd < 0)
		return errno;
	close(fd);
	return 0;
}

static int try_mknod(const char *path, mode_t mode, dev_t dev)
{
	if (mknod(path, mode, dev))
		return errno;
	unlink(path);
	return 0;
}

static int join(const char *group)
{
	char path[128], pid[16];

	snprintf(path, sizeof(path), "%s/cgroup.procs", group);
	snprintf(pid, sizeof(pid), "%d", getpid());
	return utest_write_file(path, pid);
}

/* What a task of a group that may only read /dev/null meets. */
static void in_group_a(void)
{
	int status;
	pid_t pid = fork();

	if (pid == 0) {
		utest_failures = 0;
		CHECK_EQ(join(A), 0);
		CHECK_EQ(try_open("/dev/null", O_RDONLY), 0);
		CHECK_EQ(try_open("/dev/null", O_WRONLY), EPERM);
		CHECK_EQ(try_open("/dev/null", O_RDWR), EPERM);
		CHECK_EQ(try_open("/dev/zero", O_RDONLY), EPERM);
		CHECK_EQ(try_mknod("/tmp/devcg-null", S_IFCHR | 0666, makedev(1, 3)), EPERM);
		CHECK_EQ(try_mknod("/tmp/devcg-zero", S_IFCHR | 0666, makedev(1, 5)), EPERM);
		/* A whiteout is no device, and other files are not the
		 * controller's concern. */
		CHECK_EQ(try_mknod("/tmp/devcg-wh", S_IFCHR | 0600, makedev(0, 0)), 0);
		CHECK_EQ(try_mknod("/tmp/devcg-fifo", S_IFIFO | 0600, 0), 0);
		_exit(utest_result());
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* 0 or the errno of creating a block device node from a task of group. */
static int mknod_in(const char *group)
{
	int status;
	pid_t pid = fork();

	if (pid == 0)
		_exit(join(group) ? 100 : try_mknod("/tmp/devcg-blk", S_IFBLK | 0600, makedev(7, 0)));
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

static void syntax(void)
{
	/* Every refusal leaves the deny-behaviour group as it was. */
	static const struct {
		const char *rule;
		int err;
	} cases[] = {
		{"c 1:3", EINVAL},		 /* ends after the minor */
		{"c 1:3 rwx", EINVAL},		 /* unknown access letter */
		{"x 1:3 r", EINVAL},		 /* unknown type */
		{"c1:3 r", EINVAL},		 /* no space after the type */
		{"c 1-3 r", EINVAL},		 /* no colon */
		{"c 1:3r", EINVAL},		 /* no space before the access */
		{"c :3 r", EINVAL},		 /* no major */
		{"c 4294967296:3 r", EINVAL},	 /* above 32 bits */
		{"c 000000000001:3 r", EINVAL}, /* twelve digits */
		{"c 1:4294967296 r", EINVAL},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int err = put(A, "allow", cases[i].rule);
		if (err != cases[i].err) {
			fprintf(stderr, "device_cgroup: \"%s\" gave %d, wanted %d\n", cases[i].rule, err, cases[i].err);
			utest_failures++;
		}
	}
	expect_list(A, "c 1:3 r\n");
	/* Eleven digits that fit, the wildcard, and letters past the third
	 * not looked at. */
	CHECK_EQ(put(A, "allow", "b 00000000008:* m"), 0);
	CHECK_EQ(put(A, "allow", "c 4294967294:7 rwmx"), 0);
	CHECK_EQ(put(A, "allow", "c 5:1 "), EINVAL); /* stripped: ends after the minor */
	CHECK_EQ(put(A, "allow", "c 5:2 \n"), EINVAL);
	expect_list(A, "c 1:3 r\nb 8:* m\nc 4294967294:7 rwm\n");
	CHECK_EQ(put(A, "deny", "b 8:* m"), 0);
	CHECK_EQ(put(A, "deny", "c 4294967294:7 rwm"), 0);
	expect_list(A, "c 1:3 r\n");
}

/* A writer without CAP_SYS_ADMIN changes nothing, even through a file
 * opened while it had it. */
static void unprivileged_writer(void)
{
	int status;
	pid_t pid = fork();

	if (pid == 0) {
		utest_failures = 0;
		int fd = open(A "/devices.allow", O_WRONLY);
		CHECK(fd >= 0);
		CHECK_EQ(setresuid(1000, 1000, 1000), 0);
		errno = 0;
		CHECK(write(fd, "c 1:5 r", 7) < 0 && errno == EPERM);
		close(fd);
		_exit(utest_result());
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

int main(void)
{
	utest_need_proc();
	CHECK(mkdir(ROOT, 0755) == 0 || errno == EEXIST);
	if (mount("none", ROOT, "cgroup", 0, "devices")) {
		fprintf(stderr, "device_cgroup: mount: errno %d\n", errno);
		return 1;
	}

	/* The root allows everything; refusing 1:3 there still lists the
	 * one line, and /dev/null is refused until allowed again. */
	expect_list(ROOT, "a *:* rwm\n");
	CHECK_EQ(put(ROOT, "deny", "c 1:3 rwm"), 0);
	expect_list(ROOT, "a *:* rwm\n");
	CHECK_EQ(try_open("/dev/null", O_RDONLY), EPERM);
	CHECK_EQ(put(ROOT, "allow", "c 1:3 rwm"), 0);
	CHECK_EQ(try_open("/dev/null", O_RDONLY), 0);
	CHECK(put(ROOT, "list", "a") != 0); /* not writable */

	/* A child starts as its parent; switched to deny it holds only what
	 * it is then granted. */
	CHECK_EQ(mkdir(A, 0755), 0);
	expect_list(A, "a *:* rwm\n");
	CHECK_EQ(put(A, "deny", "a"), 0);
	expect_list(A, "");
	CHECK_EQ(put(A, "allow", "c 1:3 r"), 0);
	expect_list(A, "c 1:3 r\n");
	in_group_a();
	syntax();
	unprivileged_writer();

	/* A grandchild gets no more than its parent grants. */
	CHECK_EQ(mkdir(B, 0755), 0);
	expect_list(B, "c 1:3 r\n");
	CHECK_EQ(put(B, "allow", "c 1:3 rw"), EPERM);
	CHECK_EQ(put(B, "allow", "c 1:5 r"), EPERM);
	CHECK_EQ(put(B, "allow", "a"), EPERM); /* the parent denies by default */
	CHECK_EQ(put(A, "allow", "a"), EINVAL); /* an online child */
	CHECK_EQ(put(A, "deny", "a"), EINVAL);
	/* Taking read away from the parent takes it from the child too. */
	CHECK_EQ(put(A, "deny", "c 1:3 r"), 0);
	expect_list(A, "");
	expect_list(B, "");
	CHECK_EQ(rmdir(B), 0);

	/* A restriction of an allowing group reaches an allowing child as an
	 * exception of its own, while a denying child loses the bits. */
	CHECK_EQ(mkdir(ROOT "/p", 0755), 0);
	CHECK_EQ(mkdir(ROOT "/p/q", 0755), 0);
	CHECK_EQ(mkdir(ROOT "/c", 0755), 0);
	CHECK_EQ(put(ROOT "/c", "deny", "a"), 0);
	CHECK_EQ(put(ROOT "/c", "allow", "b *:* m"), 0);
	CHECK_EQ(put(ROOT "/c", "allow", "c 1:3 rw"), 0);
	expect_list(ROOT "/c", "b *:* m\nc 1:3 rw\n");
	CHECK_EQ(mknod_in(ROOT "/p/q"), 0);
	CHECK_EQ(put(ROOT "/p", "deny", "b *:* m"), 0);
	CHECK_EQ(mknod_in(ROOT "/p/q"), EPERM);
	CHECK_EQ(put(ROOT "/p/q", "allow", "b *:* m"), EPERM);
	CHECK_EQ(put(ROOT, "deny", "b *:* m"), 0);
	expect_list(ROOT "/c", "c 1:3 rw\n");
	CHECK_EQ(put(ROOT, "allow", "b *:* m"), 0);
	CHECK_EQ(try_mknod("/tmp/devcg-blk", S_IFBLK | 0600, makedev(7, 0)), 0);

	CHECK_EQ(rmdir(ROOT "/p/q"), 0);
	CHECK_EQ(rmdir(ROOT "/p"), 0);
	CHECK_EQ(rmdir(ROOT "/c"), 0);
	CHECK_EQ(rmdir(A), 0);
	CHECK_EQ(umount(ROOT), 0);
	rmdir(ROOT);
	printf("device_cgroup: %d failures\n", utest_failures);
	return utest_result();
}
