/* Extended attributes on tmpfs: set, get, list and remove by path, by
 * link and by descriptor; the answers for an absent name, a short buffer,
 * the create and replace flags and the name and value limits; "trusted."
 * names hidden from and refused to a caller without CAP_SYS_ADMIN; "user."
 * names only on regular files and directories; access lists that grant a
 * named user what the mode bits do not, default lists inherited by new
 * files and directories, and chmod rewriting the list's mask. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "utest.h"

static const char *dir = "/tmp/xattr";
static const char *file = "/tmp/xattr/f";
static const char *link_path = "/tmp/xattr/l";

/* Whether the NUL-separated list holds name. */
static int listed(const char *list, ssize_t len, const char *name)
{
	for (ssize_t i = 0; i < len; i += (ssize_t)strlen(list + i) + 1)
		if (!strcmp(list + i, name))
			return 1;
	return 0;
}

static void check_basic(void)
{
	char buf[64];
	char list[256];
	ssize_t len;

	CHECK_EQ(setxattr(file, "user.a", "one", 3, 0), 0);
	CHECK_EQ(getxattr(file, "user.a", NULL, 0), 3); /* size 0 asks for the length */
	memset(buf, 0, sizeof(buf));
	CHECK_EQ(getxattr(file, "user.a", buf, sizeof(buf)), 3);
	CHECK(!memcmp(buf, "one", 3));
	CHECK_ERR(getxattr(file, "user.a", buf, 2), ERANGE);
	CHECK_ERR(getxattr(file, "user.none", buf, sizeof(buf)), ENODATA);

	/* An empty value is stored, not a removal. */
	CHECK_EQ(setxattr(file, "user.empty", "", 0, 0), 0);
	CHECK_EQ(getxattr(file, "user.empty", buf, sizeof(buf)), 0);

	CHECK_ERR(setxattr(file, "user.a", "two", 3, XATTR_CREATE), EEXIST);
	CHECK_ERR(setxattr(file, "user.b", "two", 3, XATTR_REPLACE), ENODATA);
	CHECK_EQ(setxattr(file, "user.a", "three", 5, XATTR_REPLACE), 0);
	CHECK_EQ(getxattr(file, "user.a", buf, sizeof(buf)), 5);
	CHECK(!memcmp(buf, "three", 5));
	CHECK_ERR(setxattr(file, "user.a", "x", 1, 4), EINVAL);

	len = listxattr(file, NULL, 0);
	CHECK_EQ(listxattr(file, list, sizeof(list)), len);
	CHECK(listed(list, len, "user.a"));
	CHECK(listed(list, len, "user.empty"));
	CHECK_ERR(listxattr(file, list, 3), ERANGE);

	CHECK_EQ(removexattr(file, "user.empty"), 0);
	CHECK_ERR(removexattr(file, "user.empty"), ENODATA);
	CHECK_ERR(getxattr(file, "user.empty", buf, sizeof(buf)), ENODATA);
	len = listxattr(file, list, sizeof(list));
	CHECK(!listed(list, len, "user.empty"));
}

static void check_fd_and_link(void)
{
	char buf[16];
	int fd = open(file, O_RDWR);

	CHECK(fd >= 0);
	CHECK_EQ(fsetxattr(fd, "user.fd", "v", 1, 0), 0);
	CHECK_EQ(fgetxattr(fd, "user.fd", buf, sizeof(buf)), 1);
	CHECK(flistxattr(fd, NULL, 0) > 0);
	CHECK_EQ(fremovexattr(fd, "user.fd"), 0);
	CHECK_ERR(fgetxattr(fd, "user.fd", buf, sizeof(buf)), ENODATA);
	close(fd);
	CHECK_ERR(fgetxattr(9999, "user.fd", buf, sizeof(buf)), EBADF);

	/* The l-forms act on the link itself, where "user." names do not exist;
	 * the others follow it to the file. */
	CHECK_EQ(symlink(file, link_path), 0);
	CHECK_ERR(lsetxattr(link_path, "user.l", "v", 1, 0), EPERM);
	CHECK_ERR(lgetxattr(link_path, "user.a", buf, sizeof(buf)), ENODATA);
	CHECK_EQ(getxattr(link_path, "user.a", buf, sizeof(buf)), 5);
	CHECK_EQ(llistxattr(link_path, NULL, 0), 0);
}

static void check_limits(void)
{
	char name[300];
	static char big[65537];

	CHECK_ERR(setxattr(file, "user.", "v", 1, 0), EINVAL);
	CHECK_ERR(setxattr(file, "", "v", 1, 0), ERANGE);
	CHECK_ERR(setxattr(file, "nospace.x", "v", 1, 0), EOPNOTSUPP);
	memset(name, 'n', sizeof(name));
	memcpy(name, "user.", 5);
	name[255] = 0;
	CHECK_EQ(setxattr(file, name, "v", 1, 0), 0);
	name[255] = 'n';
	name[256] = 0;
	CHECK_ERR(setxattr(file, name, "v", 1, 0), ERANGE);
	CHECK_ERR(setxattr(file, "user.big", big, sizeof(big), 0), E2BIG);
	CHECK_EQ(setxattr(file, "user.big", big, 65536, 0), 0);
	CHECK_EQ(getxattr(file, "user.big", NULL, 0), 65536);
	CHECK_EQ(removexattr(file, "user.big"), 0);
}

static void check_none_answers(void)
{
	char buf[64];

	/* What ls and its libraries ask of every file: nothing is there. */
	CHECK_ERR(getxattr(file, "security.selinux", buf, sizeof(buf)), ENODATA);
	CHECK_ERR(getxattr(file, "system.posix_acl_access", buf, sizeof(buf)), ENODATA);
	CHECK_ERR(lgetxattr("/proc/self/status", "security.selinux", buf, sizeof(buf)), EOPNOTSUPP);
}

/* ACL attribute values: a version word, then (tag, perm, id) entries. */
struct acl_entry {
	unsigned short tag, perm;
	unsigned int id;
};

enum { USER_OBJ = 1, USER = 2, GROUP_OBJ = 4, GROUP = 8, MASK = 0x10, OTHER = 0x20 };

static size_t acl_value(char *buf, const struct acl_entry *e, int n)
{
	unsigned int version = 2;

	memcpy(buf, &version, 4);
	for (int i = 0; i < n; i++) {
		struct acl_entry x = e[i];

		if (x.tag != USER && x.tag != GROUP)
			x.id = 0xffffffff;
		memcpy(buf + 4 + 8 * i, &x, 8);
	}
	return 4 + 8 * (size_t)n;
}

static const char *acl_file = "/tmp/xattr/acl";
static const char *acl_dir = "/tmp/xattr/inherit";

static mode_t mode_of(const char *p)
{
	struct stat st;

	return stat(p, &st) ? (mode_t)-1 : st.st_mode & 07777;
}

static void check_acls(const char *self)
{
	static const struct acl_entry access[] = {
		{USER_OBJ, 6, 0}, {USER, 6, 1000}, {GROUP_OBJ, 4, 0}, {MASK, 6, 0}, {OTHER, 0, 0}};
	static const struct acl_entry inherit[] = {
		{USER_OBJ, 7, 0}, {USER, 7, 1000}, {GROUP_OBJ, 5, 0}, {MASK, 7, 0}, {OTHER, 0, 0}};
	static const struct acl_entry no_other[] = {{USER_OBJ, 6, 0}, {GROUP_OBJ, 4, 0}};
	static const struct acl_entry bad_order[] = {{GROUP_OBJ, 4, 0}, {USER_OBJ, 6, 0}, {OTHER, 0, 0}};
	char v[128], back[128];
	char list[512];
	size_t n = acl_value(v, access, 5);
	ssize_t len;
	int status;

	close(open(acl_file, O_CREAT | O_WRONLY, 0600));
	CHECK_EQ(setxattr(acl_file, "system.posix_acl_access", v, n, 0), 0);
	CHECK_EQ(getxattr(acl_file, "system.posix_acl_access", back, sizeof(back)), n);
	CHECK(!memcmp(v, back, n));
	CHECK_ERR(getxattr(acl_file, "system.posix_acl_access", back, 8), ERANGE);
	/* The mode's group bits show the mask. */
	CHECK_EQ(mode_of(acl_file), 0660);
	len = listxattr(acl_file, list, sizeof(list));
	CHECK(listed(list, len, "system.posix_acl_access"));

	CHECK_ERR(setxattr(acl_file, "system.posix_acl_access", v, acl_value(v, no_other, 2), 0), EINVAL);
	CHECK_ERR(setxattr(acl_file, "system.posix_acl_access", v, acl_value(v, bad_order, 3), 0), EINVAL);
	CHECK_ERR(setxattr(acl_file, "system.posix_acl_access", v, 6, 0), EINVAL);
	CHECK_ERR(setxattr(acl_file, "system.posix_acl_default", v, acl_value(v, access, 5), 0), EACCES);

	status = utest_run_self(self, "acl_user");
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	status = utest_run_self(self, "acl_other");
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* chmod rewrites the mask: the named user keeps only read. */
	CHECK_EQ(chmod(acl_file, 0640), 0);
	CHECK_EQ(getxattr(acl_file, "system.posix_acl_access", back, sizeof(back)), 44);
	CHECK_EQ(((struct acl_entry *)(back + 4))[3].tag, MASK);
	CHECK_EQ(((struct acl_entry *)(back + 4))[3].perm, 4);
	status = utest_run_self(self, "acl_user_ro");
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	CHECK_EQ(removexattr(acl_file, "system.posix_acl_access"), 0);
	CHECK_ERR(getxattr(acl_file, "system.posix_acl_access", back, sizeof(back)), ENODATA);

	/* A default list is inherited: new files get an access list from it,
	 * new directories both; the umask plays no part. */
	CHECK_EQ(mkdir(acl_dir, 0755), 0);
	n = acl_value(v, inherit, 5);
	CHECK_EQ(setxattr(acl_dir, "system.posix_acl_default", v, n, 0), 0);
	umask(077);
	close(open("/tmp/xattr/inherit/f", O_CREAT | O_WRONLY, 0666));
	CHECK_EQ(mkdir("/tmp/xattr/inherit/d", 0777), 0);
	umask(022);
	CHECK_EQ(mode_of("/tmp/xattr/inherit/f"), 0660);
	CHECK_EQ(getxattr("/tmp/xattr/inherit/f", "system.posix_acl_access", back, sizeof(back)), n);
	CHECK_ERR(getxattr("/tmp/xattr/inherit/f", "system.posix_acl_default", back, sizeof(back)), ENODATA);
	CHECK_EQ(mode_of("/tmp/xattr/inherit/d"), 0770);
	CHECK_EQ(getxattr("/tmp/xattr/inherit/d", "system.posix_acl_default", back, sizeof(back)), n);
	CHECK(!memcmp(back, v, n));
	status = utest_run_self(self, "acl_inherit");
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* Uid 1000, named in the lists; uid 1001, only "other". */
static int acl_role(const char *role)
{
	int as_named = strcmp(role, "acl_other") != 0;

	if (setgid(1000) || setuid(as_named ? 1000 : 1001))
		return 120;
	if (!strcmp(role, "acl_user")) {
		int fd = open(acl_file, O_RDWR);

		CHECK(fd >= 0);
		close(fd);
		return utest_result();
	}
	if (!strcmp(role, "acl_other")) {
		CHECK_ERR(open(acl_file, O_RDONLY), EACCES);
		return utest_result();
	}
	if (!strcmp(role, "acl_user_ro")) {
		int fd = open(acl_file, O_RDONLY);

		CHECK(fd >= 0);
		close(fd);
		CHECK_ERR(open(acl_file, O_WRONLY), EACCES);
		return utest_result();
	}
	/* acl_inherit */
	{
		int fd = open("/tmp/xattr/inherit/f", O_RDWR);

		CHECK(fd >= 0);
		close(fd);
		CHECK_EQ(mkdir("/tmp/xattr/inherit/d/mine", 0700), 0);
	}
	return utest_result();
}

/* The part played without privileges: exit status is the failure count. */
static int unprivileged(void)
{
	char buf[64];
	char list[512];
	ssize_t len;

	CHECK_ERR(getxattr(file, "trusted.t", buf, sizeof(buf)), ENODATA);
	CHECK_ERR(setxattr(file, "trusted.u", "v", 1, 0), EPERM);
	len = listxattr(file, list, sizeof(list));
	CHECK(len > 0);
	CHECK(!listed(list, len, "trusted.t"));
	CHECK(listed(list, len, "user.a"));
	/* The file is 0644 root's: reading its "user." names is allowed,
	 * writing them is not. */
	CHECK_EQ(getxattr(file, "user.a", buf, sizeof(buf)), 5);
	CHECK_ERR(setxattr(file, "user.c", "v", 1, 0), EACCES);
	return utest_result();
}

static void check_trusted(const char *self)
{
	char buf[16];
	char list[512];
	ssize_t len;
	int status;

	CHECK_EQ(setxattr(file, "trusted.t", "s", 1, 0), 0);
	CHECK_EQ(getxattr(file, "trusted.t", buf, sizeof(buf)), 1);
	len = listxattr(file, list, sizeof(list));
	CHECK(listed(list, len, "trusted.t"));
	status = utest_run_self(self, "unprivileged");
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
}

int main(int argc, char **argv)
{
	if (argc > 1 && !strncmp(argv[1], "acl_", 4))
		return acl_role(argv[1]);
	if (argc > 1 && !strcmp(argv[1], "unprivileged")) {
		if (setgid(1000) || setuid(1000))
			return 120;
		return unprivileged();
	}
	utest_need_proc();
	mkdir(dir, 0755);
	CHECK_EQ(mount("tmpfs", dir, "tmpfs", 0, NULL), 0);
	close(open(file, O_CREAT | O_WRONLY, 0644));
	check_basic();
	check_fd_and_link();
	check_limits();
	check_none_answers();
	check_trusted(argv[0]);
	check_acls(argv[0]);
	umount(dir);
	return utest_result();
}
