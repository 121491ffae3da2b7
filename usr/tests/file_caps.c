/* File capabilities: a program given "security.capability" with
 * cap_net_raw (revision 2 or 3 form) opens a raw socket for a user
 * without privilege; no-new-privileges holds the gain back, and an exec
 * after it of a program without the record loses it; a record whose root
 * is a namespace's root applies inside that namespace only. The record
 * reads back in the reader's form, and malformed records are refused. */
#define _GNU_SOURCE
#include <grp.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/xattr.h>

#include "utest.h"

#define CAPS_NAME "security.capability"
#define NET_RAW 13
#define REV1 0x01000000u
#define REV2 0x02000000u
#define REV3 0x03000000u
#define EFFECTIVE 1u

/* The record as it is stored: little-endian words. */
struct caps_record {
	uint32_t magic_etc;
	uint32_t perm_lo, inh_lo, perm_hi, inh_hi;
	uint32_t rootid;
};

/* Helper modes, run through the copies under test. */
static int probe_raw(void)
{
	int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	if (fd >= 0) {
		close(fd);
		return 0;
	}
	return errno == EPERM ? 1 : 2;
}

/* Empties every capability set of the caller. */
static int drop_caps(void)
{
	struct { uint32_t version; int pid; } hdr = {0x20080522, 0};
	struct { uint32_t effective, permitted, inheritable; } data[2];

	memset(data, 0, sizeof(data));
	return (int)syscall(SYS_capset, &hdr, data);
}

static int net_raw_effective(void)
{
	struct { uint32_t version; int pid; } hdr = {0x20080522, 0};
	struct { uint32_t effective, permitted, inheritable; } data[2];

	if (syscall(SYS_capget, &hdr, data))
		return 2;
	return (data[0].effective >> NET_RAW) & 1 ? 0 : 1;
}

/* Makes a copy of this program at path, with the record rec of size
 * bytes (none when size is 0). */
static void make_copy(const char *path, const struct caps_record *rec, size_t size)
{
	char buf[65536];
	int in = open("/proc/self/exe", O_RDONLY), out = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0755);
	ssize_t n;

	CHECK(in >= 0 && out >= 0);
	while ((n = read(in, buf, sizeof(buf))) > 0)
		CHECK_EQ(write(out, buf, (size_t)n), n);
	close(in);
	close(out);
	if (size)
		CHECK_EQ(setxattr(path, CAPS_NAME, rec, size, 0), 0);
}

/* Runs path with mode as uid 1000 (no_new_privs first if asked); the
 * helper's exit status. */
static int run_as_user(const char *path, const char *mode, const char *arg, int nnp)
{
	int status;
	pid_t pid = fork();

	if (pid == 0) {
		if (setgroups(0, NULL) || setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000))
			_exit(100);
		if (nnp && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0))
			_exit(101);
		execl(path, path, mode, arg, (char *)NULL);
		_exit(102);
	}
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

static const struct caps_record raw_v2 = {REV2 | EFFECTIVE, 1u << NET_RAW, 0, 0, 0, 0};
static const struct caps_record raw_v3 = {REV3 | EFFECTIVE, 1u << NET_RAW, 0, 0, 0, 0};

static void test_raw_socket_forms(void)
{
	make_copy("/tmp/fcaps_plain", NULL, 0);
	make_copy("/tmp/fcaps_v2", &raw_v2, 20);
	make_copy("/tmp/fcaps_v3", &raw_v3, 24);

	CHECK_EQ(run_as_user("/tmp/fcaps_plain", "probe", NULL, 0), 1);
	CHECK_EQ(run_as_user("/tmp/fcaps_v2", "probe", NULL, 0), 0);
	CHECK_EQ(run_as_user("/tmp/fcaps_v3", "probe", NULL, 0), 0);
	/* No new privileges: the record grants nothing. */
	CHECK_EQ(run_as_user("/tmp/fcaps_v2", "probe", NULL, 1), 1);
	/* Gained, then no_new_privs and an exec of a program without it. */
	CHECK_EQ(run_as_user("/tmp/fcaps_v2", "chain", "/tmp/fcaps_plain", 0), 1);

	/* A revision-3 record with root 0 reads back in the plain form. */
	struct caps_record got;
	memset(&got, 0, sizeof(got));
	CHECK_EQ(getxattr("/tmp/fcaps_v3", CAPS_NAME, &got, sizeof(got)), 20);
	CHECK_EQ(got.magic_etc, REV2 | EFFECTIVE);
	CHECK_EQ(got.perm_lo, 1u << NET_RAW);
	CHECK_EQ(getxattr("/tmp/fcaps_v3", CAPS_NAME, NULL, 0), 20);
}

static void test_malformed_records(void)
{
	struct caps_record rec = raw_v2;

	make_copy("/tmp/fcaps_bad", NULL, 0);
	/* Revision 1 is not written any more; sizes must match revisions. */
	rec.magic_etc = REV1 | EFFECTIVE;
	CHECK_ERR(setxattr("/tmp/fcaps_bad", CAPS_NAME, &rec, 12, 0), EINVAL);
	rec.magic_etc = REV3;
	CHECK_ERR(setxattr("/tmp/fcaps_bad", CAPS_NAME, &rec, 20, 0), EINVAL);
	rec.magic_etc = REV2;
	CHECK_ERR(setxattr("/tmp/fcaps_bad", CAPS_NAME, &rec, 13, 0), EINVAL);
	/* The record may not be set without the right to. */
	pid_t pid = fork();
	if (pid == 0) {
		if (setresuid(1000, 1000, 1000))
			_exit(100);
		_exit(setxattr("/tmp/fcaps_bad", CAPS_NAME, &raw_v2, 20, 0) == -1 && errno == EPERM ? 0 : 1);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	/* Root removes it again. */
	CHECK_EQ(setxattr("/tmp/fcaps_bad", CAPS_NAME, &raw_v2, 20, 0), 0);
	CHECK_EQ(removexattr("/tmp/fcaps_bad", CAPS_NAME), 0);
	CHECK_ERR(getxattr("/tmp/fcaps_bad", CAPS_NAME, NULL, 0), ENODATA);
}

/* A record owned by the root of a namespace whose ids are 100000 and up
 * grants its capabilities inside it, not outside. */
static void test_namespaced_record(void)
{
	struct caps_record rec = raw_v3;
	int ready[2], go[2], status;
	char path[64], c = 0;

	rec.rootid = 100000;
	make_copy("/tmp/fcaps_ns", &rec, 24);
	/* Outside the namespace the record is not this caller's. */
	CHECK_EQ(run_as_user("/tmp/fcaps_ns", "capeff", NULL, 0), 1);
	/* Root of the initial namespace reads it with its root id. */
	memset(&rec, 0, sizeof(rec));
	CHECK_EQ(getxattr("/tmp/fcaps_ns", CAPS_NAME, &rec, sizeof(rec)), 24);
	CHECK_EQ(rec.rootid, 100000);

	CHECK_EQ(pipe(ready), 0);
	CHECK_EQ(pipe(go), 0);
	pid_t pid = fork();
	if (pid == 0) {
		if (unshare(CLONE_NEWUSER))
			_exit(103);
		if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1)
			_exit(104);
		/* Namespace user 1, without capabilities of its own. */
		if (setresuid(1, 1, 1) || drop_caps())
			_exit(105);
		if (net_raw_effective() != 1)
			_exit(106);
		execl("/tmp/fcaps_ns", "/tmp/fcaps_ns", "capeff", (char *)NULL);
		_exit(102);
	}
	CHECK_EQ(read(ready[0], &c, 1), 1);
	snprintf(path, sizeof(path), "/proc/%d/uid_map", pid);
	int fd = open(path, O_WRONLY);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, "0 100000 2", 10), 10);
	close(fd);
	CHECK_EQ(write(go[1], &c, 1), 1);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
	close(ready[0]);
	close(ready[1]);
	close(go[0]);
	close(go[1]);
}

int main(int argc, char **argv)
{
	if (argc > 1 && !strcmp(argv[1], "probe"))
		return probe_raw();
	if (argc > 1 && !strcmp(argv[1], "capeff"))
		return net_raw_effective();
	if (argc > 2 && !strcmp(argv[1], "chain")) {
		if (probe_raw() != 0)
			return 3;
		if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0))
			return 4;
		execl(argv[2], argv[2], "probe", (char *)NULL);
		return 5;
	}
	utest_need_proc();
	test_raw_socket_forms();
	test_malformed_records();
	test_namespaced_record();
	unlink("/tmp/fcaps_plain");
	unlink("/tmp/fcaps_v2");
	unlink("/tmp/fcaps_v3");
	unlink("/tmp/fcaps_bad");
	unlink("/tmp/fcaps_ns");
	return utest_result();
}
