/* Self-restriction with landlock_create_ruleset, landlock_add_rule and
 * landlock_restrict_self: the argument checks, then sandboxes, each in a
 * child of its own: files (reading /usr and writing /tmp only, across fork
 * and exec, never widened), links and renames, truncation and device
 * commands by the rights held at open, mounts, TCP ports, signal and
 * abstract-socket scopes, the signals files send to their owners,
 * tracing, and the sixteen-layer limit. The sandboxes run as root so that
 * only the restriction refuses. */
#define _GNU_SOURCE
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <uapi/korvu/landlock.h>

#include "loopback.h"
#include "utest.h"

#define DIR_BASE "/tmp/landlock"
#define FILE_RIGHTS                                                                                         \
	(LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |         \
	 LANDLOCK_ACCESS_FS_TRUNCATE | LANDLOCK_ACCESS_FS_IOCTL_DEV)
#define ALL_FS ((1ULL << 16) - 1)
#define READ_ONLY (LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_EXECUTE)

static long create_ruleset_raw(const void *attr, size_t size, unsigned flags)
{
	return syscall(SYS_landlock_create_ruleset, attr, size, flags);
}

static int create_ruleset(unsigned long long fs, unsigned long long net, unsigned long long scoped)
{
	struct landlock_ruleset_attr attr = {.handled_access_fs = fs, .handled_access_net = net, .scoped = scoped};

	return (int)create_ruleset_raw(&attr, sizeof(attr), 0);
}

static long add_rule_raw(int ruleset, int type, const void *attr, unsigned flags)
{
	return syscall(SYS_landlock_add_rule, ruleset, type, attr, flags);
}

/* 0 or the errno of adding a rule on path (opened path-only). */
static int add_path(int ruleset, const char *path, unsigned long long access)
{
	struct landlock_path_beneath_attr pb = {.allowed_access = access, .parent_fd = open(path, O_PATH | O_CLOEXEC)};

	if (pb.parent_fd < 0)
		return -1;
	int err = add_rule_raw(ruleset, LANDLOCK_RULE_PATH_BENEATH, &pb, 0) ? errno : 0;
	close(pb.parent_fd);
	return err;
}

static int add_port(int ruleset, unsigned long long port, unsigned long long access)
{
	struct landlock_net_port_attr np = {.allowed_access = access, .port = port};

	return add_rule_raw(ruleset, LANDLOCK_RULE_NET_PORT, &np, 0) ? errno : 0;
}

static long restrict_raw(int ruleset, unsigned flags) { return syscall(SYS_landlock_restrict_self, ruleset, flags); }

/* Stacks the ruleset onto this thread and closes it; 0 or the errno. */
static int restrict_self(int ruleset)
{
	prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
	int err = restrict_raw(ruleset, 0) ? errno : 0;
	close(ruleset);
	return err;
}

/* Runs fn in a child; its failures count here. */
static void in_child(const char *what, void (*fn)(void))
{
	int status;
	pid_t pid = fork();

	if (pid == 0) {
		utest_failures = 0;
		fn();
		_exit(utest_result());
	}
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status)) {
		fprintf(stderr, "landlock: %s: child status %#x\n", what, status);
		utest_failures++;
	}
}

/* 0 when open worked, else its errno. */
static int try_open(const char *path, int flags)
{
	int fd = open(path, flags | O_CLOEXEC, 0644);

	if (fd < 0)
		return errno;
	close(fd);
	return 0;
}

static void write_file(const char *path)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, "x", 1), 1);
	close(fd);
}

static void argument_checks(void)
{
	struct landlock_ruleset_attr attr = {.handled_access_fs = LANDLOCK_ACCESS_FS_READ_FILE};
	unsigned char big[40] = {0};

	CHECK_EQ(create_ruleset_raw(NULL, 0, LANDLOCK_CREATE_RULESET_VERSION), 6);
	CHECK_EQ(create_ruleset_raw(NULL, 0, LANDLOCK_CREATE_RULESET_ERRATA), 15);
	CHECK_ERR(create_ruleset_raw(NULL, 0, 3), EINVAL);
	CHECK_ERR(create_ruleset_raw(&attr, 0, LANDLOCK_CREATE_RULESET_VERSION), EINVAL);
	CHECK_ERR(create_ruleset_raw(NULL, sizeof(attr), 0), EFAULT);
	CHECK_ERR(create_ruleset_raw(&attr, 4, 0), EINVAL);
	CHECK_ERR(create_ruleset_raw(big, 4097, 0), E2BIG);
	CHECK_ERR(create_ruleset(0, 0, 0), ENOMSG);
	CHECK_ERR(create_ruleset(1ULL << 16, 0, 0), EINVAL);
	CHECK_ERR(create_ruleset(0, 4, 0), EINVAL);
	CHECK_ERR(create_ruleset(0, 0, 4), EINVAL);

	/* A 16-byte record lacks the scopes; a longer one needs a zero tail. */
	memcpy(big, &attr, sizeof(attr));
	int fd = (int)create_ruleset_raw(big, 16, 0);
	CHECK(fd >= 0);
	close(fd);
	fd = (int)create_ruleset_raw(big, 32, 0);
	CHECK(fd >= 0);
	close(fd);
	big[30] = 1;
	CHECK_ERR(create_ruleset_raw(big, 32, 0), E2BIG);

	int ruleset = create_ruleset(LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR,
				     LANDLOCK_ACCESS_NET_BIND_TCP, 0);
	CHECK(ruleset >= 0);
	CHECK(fcntl(ruleset, F_GETFD) & FD_CLOEXEC);
	char link[64] = "", proc[64];
	snprintf(proc, sizeof(proc), "/proc/self/fd/%d", ruleset);
	CHECK(readlink(proc, link, sizeof(link) - 1) > 0);
	CHECK(strstr(link, "[landlock-ruleset]") != NULL);
	CHECK_ERR(read(ruleset, link, 1), EINVAL);

	/* Rules on files and directories. */
	CHECK_EQ(add_path(ruleset, DIR_BASE "/ro/file", LANDLOCK_ACCESS_FS_READ_FILE), 0);
	CHECK_EQ(add_path(ruleset, DIR_BASE "/ro/file", LANDLOCK_ACCESS_FS_READ_DIR), EINVAL);
	CHECK_EQ(add_path(ruleset, DIR_BASE "/ro", LANDLOCK_ACCESS_FS_READ_DIR), 0);
	CHECK_EQ(add_path(ruleset, DIR_BASE "/ro", 0), ENOMSG);
	CHECK_EQ(add_path(ruleset, DIR_BASE "/ro", LANDLOCK_ACCESS_FS_WRITE_FILE), EINVAL);
	CHECK_EQ(add_path(ruleset, DIR_BASE "/ro", LANDLOCK_ACCESS_FS_REFER), EINVAL);
	struct landlock_path_beneath_attr pb = {.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE, .parent_fd = ruleset};
	CHECK_ERR(add_rule_raw(ruleset, LANDLOCK_RULE_PATH_BENEATH, &pb, 0), EBADFD);
	pb.parent_fd = 999;
	CHECK_ERR(add_rule_raw(ruleset, LANDLOCK_RULE_PATH_BENEATH, &pb, 0), EBADF);
	CHECK_ERR(add_rule_raw(ruleset, LANDLOCK_RULE_PATH_BENEATH, (void *)8, 0), EFAULT);
	CHECK_ERR(add_rule_raw(ruleset, 3, &pb, 0), EINVAL);
	CHECK_ERR(add_rule_raw(ruleset, LANDLOCK_RULE_PATH_BENEATH, &pb, 1), EINVAL);
	int not_ruleset = open("/proc/self/status", O_RDONLY);
	CHECK_ERR(add_rule_raw(not_ruleset, LANDLOCK_RULE_PATH_BENEATH, &pb, 0), EBADFD);
	CHECK_ERR(restrict_raw(not_ruleset, 0), EBADFD);
	close(not_ruleset);
	CHECK_ERR(restrict_raw(999, 0), EBADF);

	/* Ports: the whole range, 0 included, and nothing beyond. */
	CHECK_EQ(add_port(ruleset, 0, LANDLOCK_ACCESS_NET_BIND_TCP), 0);
	CHECK_EQ(add_port(ruleset, 65535, LANDLOCK_ACCESS_NET_BIND_TCP), 0);
	CHECK_EQ(add_port(ruleset, 65536, LANDLOCK_ACCESS_NET_BIND_TCP), EINVAL);
	CHECK_EQ(add_port(ruleset, 80, LANDLOCK_ACCESS_NET_CONNECT_TCP), EINVAL);
	CHECK_EQ(add_port(ruleset, 80, 0), ENOMSG);
	close(ruleset);
}

/* The 32-bit entry: the same numbers and bodies, arguments from the low
 * halves of the registers (the record sits in the low 4 GiB with the
 * program's data). */
static long int80(long nr, long a, long b, long c)
{
	long ret;

	__asm__ volatile("int $0x80" : "=a"(ret) : "a"(nr), "b"(a), "c"(b), "d"(c) : "memory");
	return ret;
}

static struct landlock_ruleset_attr attr32 = {.handled_access_fs = LANDLOCK_ACCESS_FS_READ_FILE};

static void entry_32bit(void)
{
	CHECK_EQ(int80(444, 0, 0, LANDLOCK_CREATE_RULESET_VERSION), 6);
	CHECK_EQ(int80(444, 0, 0, LANDLOCK_CREATE_RULESET_ERRATA), 15);
	CHECK_EQ(int80(444, 0, 0, 3), -EINVAL);
	CHECK((uintptr_t)&attr32 < (1ULL << 32));
	long fd = int80(444, (long)(uintptr_t)&attr32, sizeof(attr32), 0);
	CHECK(fd >= 0);
	CHECK_EQ(int80(446, fd, 1, 0), -EINVAL);
	close((int)fd);
}

/* Without no_new_privs or CAP_SYS_ADMIN, restricting is refused, before
 * the flags are looked at. */
static void unprivileged_restrict(void)
{
	int ruleset = create_ruleset(LANDLOCK_ACCESS_FS_READ_FILE, 0, 0);

	CHECK(ruleset >= 0);
	CHECK_EQ(setresgid(1000, 1000, 1000), 0);
	CHECK_EQ(setresuid(1000, 1000, 1000), 0);
	CHECK_ERR(restrict_raw(ruleset, 1), EPERM);
	CHECK_ERR(restrict_raw(ruleset, 0), EPERM);
	CHECK_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
	CHECK_ERR(restrict_raw(ruleset, 1), EINVAL);
	CHECK_EQ(restrict_raw(ruleset, 0), 0);
	CHECK_EQ(try_open(DIR_BASE "/ro/file", O_RDONLY), EACCES);
}

static const char *self_exe;

/* Reads /usr and the tests, writes beneath the test directory: nothing else. */
static void file_sandbox(void)
{
	int before = open(DIR_BASE "/rw/old", O_RDWR | O_CREAT, 0644);
	CHECK(before >= 0);
	CHECK(mknod(DIR_BASE "/rw/null_before", S_IFCHR | 0600, makedev(1, 3)) == 0 || errno == EEXIST);
	int dev_before = open(DIR_BASE "/rw/null_before", O_RDWR);
	CHECK(dev_before >= 0);
	CHECK_EQ(mount("tmpfs", DIR_BASE "/mnt", "tmpfs", 0, NULL), 0);
	int ruleset = create_ruleset(ALL_FS, LANDLOCK_ACCESS_NET_BIND_TCP, 0);
	CHECK(ruleset >= 0);
	CHECK_EQ(add_path(ruleset, "/usr", READ_ONLY), 0);
	CHECK_EQ(add_path(ruleset, "/utests", READ_ONLY), 0);
	CHECK_EQ(add_path(ruleset, "/proc", READ_ONLY), 0);
	CHECK_EQ(add_path(ruleset, DIR_BASE "/ro", READ_ONLY), 0);
	CHECK_EQ(add_path(ruleset, DIR_BASE "/rw", ALL_FS & ~(LANDLOCK_ACCESS_FS_TRUNCATE | LANDLOCK_ACCESS_FS_IOCTL_DEV)), 0);
	CHECK_EQ(add_port(ruleset, 5001, LANDLOCK_ACCESS_NET_BIND_TCP), 0);
	CHECK_EQ(restrict_self(ruleset), 0);

	CHECK_EQ(try_open("/etc/passwd", O_WRONLY), EACCES);
	CHECK_EQ(try_open("/etc/passwd", O_RDONLY), EACCES);
	CHECK_EQ(try_open("/usr", O_RDONLY | O_DIRECTORY), 0);
	CHECK_EQ(try_open(DIR_BASE "/ro/file", O_RDONLY), 0);
	CHECK_EQ(try_open(DIR_BASE "/ro/file", O_RDWR), EACCES);
	CHECK_EQ(try_open(DIR_BASE "/ro/new", O_WRONLY | O_CREAT), EACCES);
	CHECK_EQ(try_open(DIR_BASE "/rw/new", O_WRONLY | O_CREAT), 0);
	CHECK_EQ(mkdir(DIR_BASE "/rw/sub", 0755), 0);
	CHECK_ERR(mkdir(DIR_BASE "/ro/sub", 0755), EACCES);
	CHECK_ERR(unlink(DIR_BASE "/ro/file"), EACCES);
	CHECK_ERR(symlink("x", DIR_BASE "/ro/link"), EACCES);
	CHECK_EQ(symlink("x", DIR_BASE "/rw/link"), 0);
	/* A whiteout (character device 0) is made like a regular file. */
	CHECK_ERR(mknod(DIR_BASE "/ro/wh", S_IFCHR | 0600, 0), EACCES);
	CHECK_EQ(mknod(DIR_BASE "/rw/wh", S_IFCHR | 0600, 0), 0);
	CHECK_EQ(mknod(DIR_BASE "/rw/null", S_IFCHR | 0600, makedev(1, 3)), 0);

	/* Truncation follows the rights held at open, whatever came after. */
	CHECK_ERR(truncate(DIR_BASE "/rw/new", 0), EACCES);
	CHECK_ERR(open(DIR_BASE "/rw/new", O_WRONLY | O_TRUNC), EACCES);
	int fd = open(DIR_BASE "/rw/new", O_WRONLY);
	CHECK(fd >= 0);
	CHECK_ERR(ftruncate(fd, 0), EACCES);
	close(fd);
	CHECK_EQ(ftruncate(before, 0), 0);
	close(before);

	/* Device commands: a listed one passes, an unlisted one is refused;
	 * on a regular file neither is refused by the sandbox. */
	fd = open(DIR_BASE "/rw/null", O_RDWR);
	CHECK(fd >= 0);
	int on = 1;
	struct termios t;
	CHECK_EQ(ioctl(fd, FIONBIO, &on), 0);
	CHECK_ERR(ioctl(fd, TCGETS, &t), EACCES);
	close(fd);
	fd = open(DIR_BASE "/rw/new", O_RDONLY);
	CHECK_ERR(ioctl(fd, TCGETS, &t), ENOTTY);
	close(fd);
	/* A device opened before the restriction keeps every command. */
	CHECK_ERR(ioctl(dev_before, TCGETS, &t), ENOTTY);
	close(dev_before);

	/* The restrictions stay in children and across exec. */
	pid_t pid = fork();
	if (pid == 0)
		_exit(try_open("/etc/passwd", O_RDONLY) == EACCES ? 0 : 1);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	pid = fork();
	if (pid == 0) {
		execl(self_exe, self_exe, "probe", (char *)NULL);
		_exit(2);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* A new layer granting everything widens nothing. */
	ruleset = create_ruleset(ALL_FS, 0, 0);
	CHECK_EQ(add_path(ruleset, "/", ALL_FS), 0);
	CHECK_EQ(restrict_self(ruleset), 0);
	CHECK_EQ(try_open("/etc/passwd", O_RDONLY), EACCES);
	CHECK_EQ(try_open(DIR_BASE "/rw/new", O_RDONLY), 0);

	/* Ports: only the granted one binds. */
	struct sockaddr_in sin = {.sin_family = AF_INET, .sin_port = htons(5002)};
	int s = socket(AF_INET, SOCK_STREAM, 0);
	CHECK_ERR(bind(s, (struct sockaddr *)&sin, sizeof(sin)), EACCES);
	sin.sin_port = htons(5001);
	CHECK_EQ(bind(s, (struct sockaddr *)&sin, sizeof(sin)), 0);
	close(s);
	/* The unspecified family with 0.0.0.0 binds as IPv4 does. */
	s = socket(AF_INET, SOCK_STREAM, 0);
	sin.sin_family = AF_UNSPEC;
	sin.sin_port = htons(5002);
	CHECK_ERR(bind(s, (struct sockaddr *)&sin, sizeof(sin)), EACCES);
	close(s);

	/* No mount changes. */
	CHECK_ERR(mount("tmpfs", DIR_BASE "/rw/sub", "tmpfs", 0, NULL), EPERM);
	CHECK_ERR(umount(DIR_BASE "/mnt"), EPERM);
	CHECK_ERR(mount(NULL, DIR_BASE "/mnt", NULL, MS_REMOUNT, NULL), EPERM);
}

/* Links and renames: never a gain of rights by moving. */
static void refer_sandbox(void)
{
	const unsigned long long move = LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_REMOVE_FILE |
					LANDLOCK_ACCESS_FS_READ_FILE;
	int ruleset = create_ruleset(move | LANDLOCK_ACCESS_FS_REFER | LANDLOCK_ACCESS_FS_WRITE_FILE, 0, 0);

	CHECK(ruleset >= 0);
	CHECK_EQ(add_path(ruleset, DIR_BASE "/a", move), 0);
	CHECK_EQ(add_path(ruleset, DIR_BASE "/b", move | LANDLOCK_ACCESS_FS_REFER), 0);
	CHECK_EQ(add_path(ruleset, DIR_BASE "/c", move | LANDLOCK_ACCESS_FS_REFER | LANDLOCK_ACCESS_FS_WRITE_FILE), 0);
	CHECK_EQ(add_path(ruleset, DIR_BASE "/d", LANDLOCK_ACCESS_FS_REFER | LANDLOCK_ACCESS_FS_REMOVE_FILE), 0);
	CHECK_EQ(restrict_self(ruleset), 0);

	/* Within one directory, no reparenting right is needed. */
	CHECK_EQ(rename(DIR_BASE "/a/f", DIR_BASE "/a/g"), 0);
	/* Without it, moving to another directory is refused. */
	CHECK_ERR(rename(DIR_BASE "/a/g", DIR_BASE "/b/g"), EXDEV);
	CHECK_ERR(link(DIR_BASE "/a/g", DIR_BASE "/b/g"), EXDEV);
	/* b does not grant writing, c does: c to b loses it, b to c gains it. */
	CHECK_EQ(rename(DIR_BASE "/c/f", DIR_BASE "/b/f"), 0);
	CHECK_ERR(rename(DIR_BASE "/b/f", DIR_BASE "/c/f"), EXDEV);
	CHECK_ERR(link(DIR_BASE "/b/f", DIR_BASE "/c/f"), EXDEV);
	/* d lacks the right to create regular files. */
	CHECK_ERR(rename(DIR_BASE "/b/f", DIR_BASE "/d/f"), EACCES);
}

static int listen_abstract(const char *name, int type)
{
	struct sockaddr_un sun = {.sun_family = AF_UNIX};
	int s = socket(AF_UNIX, type, 0);

	memcpy(sun.sun_path + 1, name, strlen(name));
	if (bind(s, (struct sockaddr *)&sun, offsetof(struct sockaddr_un, sun_path) + 1 + strlen(name)))
		return -1;
	if (type == SOCK_STREAM && listen(s, 4))
		return -1;
	return s;
}

static int connect_abstract(int s, const char *name)
{
	struct sockaddr_un sun = {.sun_family = AF_UNIX};

	memcpy(sun.sun_path + 1, name, strlen(name));
	return connect(s, (struct sockaddr *)&sun, offsetof(struct sockaddr_un, sun_path) + 1 + strlen(name)) ? errno
													       : 0;
}

/* Scopes: signals and abstract sockets stay inside the domain. */
static void scoped_checks(pid_t outside, int connected)
{
	int ruleset = create_ruleset(0, 0, LANDLOCK_SCOPE_SIGNAL | LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET);
	CHECK(ruleset >= 0);
	CHECK_EQ(restrict_self(ruleset), 0);

	CHECK_ERR(kill(outside, 0), EPERM);
	CHECK_ERR(kill(getppid(), 0), EPERM);
	CHECK_EQ(kill(getpid(), 0), 0);
	pid_t inside = fork();
	if (inside == 0) {
		for (;;)
			pause();
	}
	CHECK_EQ(kill(inside, 0), 0);
	kill(inside, SIGKILL);
	waitpid(inside, NULL, 0);

	int s = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK_EQ(connect_abstract(s, "ll-out"), EPERM);
	close(s);
	int own = listen_abstract("ll-in", SOCK_STREAM);
	s = socket(AF_UNIX, SOCK_STREAM, 0);
	CHECK_EQ(connect_abstract(s, "ll-in"), 0);
	close(s);
	close(own);
	/* A datagram on the socket connected before passes; a new one does not. */
	CHECK_EQ(send(connected, "x", 1, 0), 1);
	s = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK_EQ(connect_abstract(s, "ll-dgram"), EPERM);
	close(s);
}

static void scope_sandbox(void)
{
	pid_t outside = fork();
	if (outside == 0) {
		for (;;)
			pause();
	}
	int listener = listen_abstract("ll-out", SOCK_STREAM);
	int dgram_out = listen_abstract("ll-dgram", SOCK_DGRAM);
	int connected = socket(AF_UNIX, SOCK_DGRAM, 0);
	CHECK(listener >= 0 && dgram_out >= 0);
	CHECK_EQ(connect_abstract(connected, "ll-dgram"), 0);

	int status;
	pid_t sandboxed = fork();
	if (sandboxed == 0) {
		utest_failures = 0;
		scoped_checks(outside, connected);
		_exit(utest_result());
	}
	/* Outside the domain, signals reach into it. */
	CHECK_EQ(kill(sandboxed, 0), 0);
	CHECK_EQ(waitpid(sandboxed, &status, 0), sandboxed);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	kill(outside, SIGKILL);
	waitpid(outside, NULL, 0);
}

/* Whether a SIGIO is pending here; takes it. */
static int take_sigio(void)
{
	sigset_t set;
	struct timespec zero = {0, 0};

	sigemptyset(&set);
	sigaddset(&set, SIGIO);
	return sigtimedwait(&set, NULL, &zero) == SIGIO;
}

/* When a signal-scoped sandbox restricts itself, relative to making a
 * pipe and to naming the pipe's owner. */
enum { SIGIO_UNRESTRICTED, SIGIO_BEFORE_PIPE, SIGIO_BEFORE_OWNER, SIGIO_AFTER_OWNER };

struct sigio_case {
	const char *what;
	int restrict_at;
	int owner_self; /* the sandbox itself owns the pipe, else its parent */
	int delivered;
};

static void restrict_signals(void)
{
	int ruleset = create_ruleset(0, 0, LANDLOCK_SCOPE_SIGNAL);
	CHECK(ruleset >= 0);
	CHECK_EQ(restrict_self(ruleset), 0);
}

/* The child's half: a pipe whose reader is owned, set to signal, then
 * written to. */
static void sigio_child(const struct sigio_case *c)
{
	int p[2];

	if (c->restrict_at == SIGIO_BEFORE_PIPE)
		restrict_signals();
	CHECK_EQ(pipe(p), 0);
	if (c->restrict_at == SIGIO_BEFORE_OWNER)
		restrict_signals();
	CHECK_EQ(fcntl(p[0], F_SETOWN, c->owner_self ? getpid() : getppid()), 0);
	CHECK_EQ(fcntl(p[0], F_SETFL, fcntl(p[0], F_GETFL) | O_ASYNC), 0);
	if (c->restrict_at == SIGIO_AFTER_OWNER)
		restrict_signals();
	CHECK_EQ(write(p[1], "x", 1), 1);
	if (c->owner_self)
		CHECK_EQ(take_sigio(), c->delivered);
}

/* Signals a file sends to its owner obey the scope of whoever named the
 * owner, when they named it: a sandbox cannot reach outside through a
 * pipe it made before or after restricting itself, but still reaches
 * itself, and an owner named before the restriction keeps its signals. */
static void sigio_sandbox(void)
{
	static const struct sigio_case cases[] = {
		{"unrestricted", SIGIO_UNRESTRICTED, 0, 1},
		{"pipe made before, owner named after", SIGIO_BEFORE_OWNER, 0, 0},
		{"pipe and owner after", SIGIO_BEFORE_PIPE, 0, 0},
		{"owner named before", SIGIO_AFTER_OWNER, 0, 1},
		{"itself, pipe after", SIGIO_BEFORE_PIPE, 1, 1},
		{"itself, pipe before", SIGIO_BEFORE_OWNER, 1, 1},
	};
	sigset_t set;

	/* Pending signals are read with sigtimedwait, here and in the
	 * children. */
	sigemptyset(&set);
	sigaddset(&set, SIGIO);
	sigprocmask(SIG_BLOCK, &set, NULL);
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const struct sigio_case *c = &cases[i];
		int status;
		pid_t pid = fork();

		if (pid == 0) {
			utest_failures = 0;
			sigio_child(c);
			_exit(utest_result());
		}
		CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
		/* The write queued any signal before the child exited. */
		int got = take_sigio();
		if (got != (c->delivered && !c->owner_self)) {
			fprintf(stderr, "landlock: sigio %s: parent got %d\n", c->what, got);
			utest_failures++;
		}
	}
}

/* Tracing: a restricted tracer cannot attach outside its domain, while an
 * unrestricted one traces it. */
static void ptrace_sandbox(void)
{
	int status, ready[2];
	char verdict = 0;
	pid_t outside = fork();

	if (outside == 0) {
		for (;;)
			pause();
	}
	CHECK_EQ(pipe(ready), 0);
	pid_t restricted = fork();
	if (restricted == 0) {
		int ruleset = create_ruleset(0, LANDLOCK_ACCESS_NET_BIND_TCP, 0);
		char v = 'r';
		if (!restrict_self(ruleset))
			v = ptrace(PTRACE_ATTACH, outside, 0, 0) == 0 ? 'a' : errno == EPERM ? 'y' : 'e';
		if (write(ready[1], &v, 1) != 1)
			_exit(1);
		for (;;)
			pause();
	}
	CHECK_EQ(read(ready[0], &verdict, 1), 1);
	CHECK_EQ(verdict, 'y');
	CHECK_EQ(ptrace(PTRACE_ATTACH, restricted, 0, 0), 0);
	CHECK_EQ(waitpid(restricted, &status, __WALL), restricted);
	ptrace(PTRACE_DETACH, restricted, 0, 0);
	kill(restricted, SIGKILL);
	waitpid(restricted, NULL, 0);
	kill(outside, SIGKILL);
	waitpid(outside, NULL, 0);
}

/* A domain handling only connections lets binds through and checks only
 * TCP; mounts stay allowed. */
static void net_sandbox(void)
{
	int ruleset = create_ruleset(0, LANDLOCK_ACCESS_NET_CONNECT_TCP, 0);

	CHECK(ruleset >= 0);
	CHECK_EQ(add_port(ruleset, 5003, LANDLOCK_ACCESS_NET_CONNECT_TCP), 0);
	CHECK_EQ(restrict_self(ruleset), 0);

	struct sockaddr_in sin = {.sin_family = AF_INET, .sin_port = htons(5004)};
	int s = socket(AF_INET, SOCK_STREAM, 0);
	CHECK_EQ(bind(s, (struct sockaddr *)&sin, sizeof(sin)), 0);
	close(s);
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	s = socket(AF_INET, SOCK_STREAM, 0);
	CHECK_ERR(connect(s, (struct sockaddr *)&sin, sizeof(sin)), EACCES);
	/* Granted: refused only by the absent listener (or route). */
	sin.sin_port = htons(5003);
	errno = 0;
	CHECK(connect(s, (struct sockaddr *)&sin, sizeof(sin)) < 0 && errno != EACCES);
	close(s);
	/* Dissolving with the unspecified family is never checked. */
	s = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr unspec = {.sa_family = AF_UNSPEC};
	errno = 0;
	connect(s, &unspec, sizeof(unspec));
	CHECK(errno != EACCES);
	close(s);
	s = socket(AF_INET, SOCK_DGRAM, 0);
	sin.sin_port = htons(5004);
	errno = 0;
	connect(s, (struct sockaddr *)&sin, sizeof(sin));
	CHECK(errno != EACCES);
	close(s);

	CHECK_EQ(mount("tmpfs", DIR_BASE "/mnt", "tmpfs", 0, NULL), 0);
	CHECK_EQ(umount(DIR_BASE "/mnt"), 0);
}

static void layer_limit(void)
{
	for (int i = 0; i < 16; i++)
		CHECK_EQ(restrict_self(create_ruleset(LANDLOCK_ACCESS_FS_MAKE_DIR, 0, 0)), 0);
	int ruleset = create_ruleset(LANDLOCK_ACCESS_FS_MAKE_DIR, 0, 0);
	CHECK_ERR(restrict_raw(ruleset, 0), E2BIG);
	close(ruleset);
	/* The sixteen layers are still there. */
	CHECK_ERR(mkdir(DIR_BASE "/rw/limit", 0755), EACCES);
}

int main(int argc, char **argv)
{
	self_exe = argv[0];
	if (argc > 1)
		return try_open("/etc/passwd", O_RDONLY) == EACCES ? 0 : 1;

	utest_need_proc();
	int made_etc = access("/etc", F_OK) != 0;
	if (made_etc)
		mkdir("/etc", 0755);
	int made_usr = access("/usr", F_OK) != 0;
	if (made_usr)
		mkdir("/usr", 0755);
	int made_passwd = access("/etc/passwd", F_OK) != 0;
	if (made_passwd)
		write_file("/etc/passwd");
	const char *dirs[] = {DIR_BASE, DIR_BASE "/ro", DIR_BASE "/rw", DIR_BASE "/a", DIR_BASE "/b",
			      DIR_BASE "/c", DIR_BASE "/d", DIR_BASE "/mnt"};
	for (unsigned i = 0; i < sizeof(dirs) / sizeof(dirs[0]); i++)
		CHECK(mkdir(dirs[i], 0755) == 0 || errno == EEXIST);
	write_file(DIR_BASE "/ro/file");
	write_file(DIR_BASE "/a/f");
	write_file(DIR_BASE "/c/f");
	chmod(DIR_BASE "/ro/file", 0644);

	argument_checks();
	entry_32bit();
	in_child("unprivileged", unprivileged_restrict);
	in_child("files", file_sandbox);
	/* The sandbox could not undo its own mount. */
	CHECK_EQ(umount(DIR_BASE "/mnt"), 0);
	in_child("refer", refer_sandbox);
	in_child("scopes", scope_sandbox);
	in_child("sigio", sigio_sandbox);
	in_child("ptrace", ptrace_sandbox);
	/* Connects to the loopback address must be refused at once, not
	 * wait out a SYN's retries on a device that is down. */
	int lo_was_up = utest_loopback_set(1);
	in_child("net", net_sandbox);
	utest_loopback_set(lo_was_up);
	in_child("layers", layer_limit);

	if (made_passwd)
		unlink("/etc/passwd");
	if (made_etc)
		rmdir("/etc");
	if (made_usr)
		rmdir("/usr");
	printf("landlock: %d failures\n", utest_failures);
	return utest_result();
}
