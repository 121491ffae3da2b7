/* Direct port access from user mode: ioperm grants chosen ports and iopl 3
 * all of them; a port not granted faults with SIGSEGV. The grant is the
 * task's own: fork shares it until one side changes it, exec keeps it,
 * and turning the last port off leaves no map at all (the tracer's view
 * of the map reports none). Two tasks with different grants alternating
 * on one processor each keep exactly their own ports. Granting needs raw
 * I/O; letting go does not. The ports probed are read without effect:
 * the serial line's scratch register 0x3FF, the diagnostic port 0x80,
 * and 0xFFFF, which nothing decodes. */
#define _GNU_SOURCE
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/uio.h>

#include <uapi/korvu/elfcore.h>
#include <uapi/korvu/ptrace.h>

#include "utest.h"

static long ioperm_call(unsigned long from, unsigned long num, long on)
{
	return syscall(SYS_ioperm, from, num, on);
}

static long iopl_call(long level) { return syscall(SYS_iopl, level); }

static sigjmp_buf probe_jmp;

static void on_segv(int sig) { siglongjmp(probe_jmp, 1); }

/* 1 when an IN from the port completes, 0 when it faults. */
static int can_read(unsigned short port)
{
	volatile unsigned char v;

	if (sigsetjmp(probe_jmp, 1))
		return 0;
	asm volatile("inb %w1, %0" : "=a"(v) : "Nd"(port));
	(void)v;
	return 1;
}

/* 1 when CLI and STI run (as no-ops under the emulated level 3), 0 when
 * they fault. */
static int can_cli(void)
{
	if (sigsetjmp(probe_jmp, 1))
		return 0;
	asm volatile("cli\n\tsti" ::: "memory");
	return 1;
}

/* The probes of one state: each port and whether it must be readable. */
struct probe {
	unsigned short port;
	int readable;
};

static void expect_ports(const char *what, const struct probe *p, int n)
{
	for (int i = 0; i < n; i++)
		if (can_read(p[i].port) != p[i].readable)
			fprintf(stderr, "%s: port %#x %s\n", what, p[i].port, p[i].readable ? "faults" : "is readable"),
				utest_failures++;
}

#define EXPECT_PORTS(what, ...)                                                                   \
	do {                                                                                      \
		const struct probe _p[] = {__VA_ARGS__};                                          \
		expect_ports(what, _p, sizeof(_p) / sizeof(_p[0]));                               \
	} while (0)

/* Runs fn in a child and expects it to exit 0 (its failures are its
 * exit status). */
static void in_child(const char *what, int (*fn)(void))
{
	int status;
	pid_t pid = fork();

	if (pid == 0) {
		utest_failures = 0;
		exit(fn());
	}
	CHECK(pid > 0);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	if (!WIFEXITED(status) || WEXITSTATUS(status))
		fprintf(stderr, "%s: child status %#x\n", what, status), utest_failures++;
}

static void bad_ranges(void)
{
	static const struct {
		unsigned long from, num;
	} cases[] = {
		{0xffff, 2}, {0x10000, 1}, {0, 0x10001}, {0x3f8, 0}, {~0UL, 2}, {~0UL - 1, 4},
	};

	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		CHECK_ERR(ioperm_call(cases[i].from, cases[i].num, 1), EINVAL);
		CHECK_ERR(ioperm_call(cases[i].from, cases[i].num, 0), EINVAL);
	}
	CHECK_ERR(iopl_call(4), EINVAL);
	CHECK_ERR(iopl_call(-1), EINVAL);
}

static long int80(long nr, long a, long b, long c)
{
	long ret;

	asm volatile("int $0x80" : "=a"(ret) : "0"(nr), "b"(a), "c"(b), "d"(c) : "memory");
	return ret;
}

/* The 32-bit entries (ioperm 101, iopl 110) do the same. */
static void entries_32(void)
{
	CHECK_EQ(int80(101, 0xffff, 2, 1), -EINVAL);
	CHECK_EQ(int80(110, 4, 0, 0), -EINVAL);
	CHECK_EQ(int80(101, 0x3f8, 8, 1), 0);
	EXPECT_PORTS("32-bit grant", {0x3ff, 1}, {0x80, 0});
	CHECK_EQ(int80(101, 0x3f8, 8, 0), 0);
	CHECK_EQ(int80(110, 3, 0, 0), 0);
	EXPECT_PORTS("32-bit level 3", {0x80, 1});
	CHECK_EQ(int80(110, 0, 0, 0), 0);
	EXPECT_PORTS("32-bit level 0", {0x80, 0}, {0x3ff, 0});
}

static void grant_and_drop(void)
{
	EXPECT_PORTS("no grant", {0x3ff, 0}, {0x80, 0}, {0xffff, 0});
	/* Turning off without a map is nothing to do. */
	CHECK_EQ(ioperm_call(0x80, 1, 0), 0);
	CHECK_EQ(ioperm_call(0x3f8, 8, 1), 0);
	EXPECT_PORTS("0x3f8..0x3ff", {0x3f8 + 7, 1}, {0x3f7, 0}, {0x400, 0}, {0x80, 0});
	CHECK_EQ(ioperm_call(0x3f8, 8, 0), 0);
	EXPECT_PORTS("all off again", {0x3ff, 0});

	/* The last port: the processor's read past it finds the map's end. */
	CHECK_EQ(ioperm_call(0xffff, 1, 1), 0);
	EXPECT_PORTS("0xffff", {0xffff, 1}, {0xfffe, 0}, {0x3ff, 0});
	CHECK_EQ(ioperm_call(0xffff, 1, 0), 0);
	EXPECT_PORTS("0xffff off", {0xffff, 0});
}

/* The tracer's view of a stopped child's map: the bytes read, or -errno. */
static long traced_map(pid_t pid, unsigned char *map, size_t size)
{
	struct iovec iov = {map, size};

	if (syscall(SYS_ptrace, PTRACE_GETREGSET, pid, NT_386_IOPERM, &iov))
		return -errno;
	return (long)iov.iov_len;
}

/* Child: grant, stop, turn off, stop; the parent reads the map at each
 * stop. */
static void map_leaves_with_last_port(void)
{
	static unsigned char map[8192];
	int status;
	pid_t pid = fork();

	if (pid == 0) {
		syscall(SYS_ptrace, PTRACE_TRACEME, 0, 0, 0);
		if (ioperm_call(0x3f8, 8, 1))
			_exit(2);
		raise(SIGSTOP);
		if (ioperm_call(0x3f8, 8, 0))
			_exit(3);
		raise(SIGSTOP);
		_exit(0);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFSTOPPED(status));
	memset(map, 0, sizeof(map));
	CHECK_EQ(traced_map(pid, map, sizeof(map)), sizeof(map));
	/* A clear bit allows the port. */
	CHECK_EQ(map[0x3f8 / 8], 0);
	CHECK_EQ(map[0x3f0 / 8], 0xff);
	CHECK_EQ(map[0x400 / 8], 0xff);
	CHECK_EQ(syscall(SYS_ptrace, PTRACE_CONT, pid, 0, 0), 0);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFSTOPPED(status));
	CHECK_EQ(traced_map(pid, map, sizeof(map)), -ENXIO);
	CHECK_EQ(syscall(SYS_ptrace, PTRACE_CONT, pid, 0, 0), 0);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* After fork the child holds the parent's ports; its changes stay its own. */
static int fork_child_changes(void)
{
	EXPECT_PORTS("child as forked", {0x3ff, 1}, {0x80, 0});
	CHECK_EQ(ioperm_call(0x3f8, 8, 0), 0);
	CHECK_EQ(ioperm_call(0x80, 1, 1), 0);
	EXPECT_PORTS("child changed", {0x3ff, 0}, {0x80, 1});
	return utest_result();
}

static int exec_self(const char *mode)
{
	int status;
	pid_t pid = fork();

	if (pid == 0) {
		execl("/proc/self/exe", "ioperm", mode, (char *)NULL);
		_exit(99);
	}
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

static void fork_and_exec(void)
{
	CHECK_EQ(ioperm_call(0x3f8, 8, 1), 0);
	in_child("fork", fork_child_changes);
	EXPECT_PORTS("parent after child's change", {0x3ff, 1}, {0x80, 0});
	/* A new program keeps the ports. */
	CHECK_EQ(exec_self("probe-3ff"), 0);
	CHECK_EQ(ioperm_call(0x3f8, 8, 0), 0);
	CHECK_EQ(exec_self("probe-3ff"), 1);
}

/* Two tasks on one processor, each with its own port, passing a byte to
 * and fro: each return to user mode after a switch must bring that
 * task's map back, and a switch to a task without one must take the
 * other's away. */
static void alternate(void)
{
	int ping[2], pong[2], status;
	char c = 0;
	cpu_set_t one;

	CPU_ZERO(&one);
	CPU_SET(0, &one);
	CHECK_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
	CHECK_EQ(pipe(ping), 0);
	CHECK_EQ(pipe(pong), 0);
	CHECK_EQ(ioperm_call(0x3f8, 8, 1), 0);
	pid_t pid = fork();

	if (pid == 0) {
		int bad = 0;

		if (ioperm_call(0x3f8, 8, 0) || ioperm_call(0x80, 1, 1))
			_exit(100);
		for (int i = 0; i < 20; i++) {
			if (read(ping[0], &c, 1) != 1)
				_exit(101);
			/* The second half without a map: the parent's must
			 * not be left behind in the TSS either. */
			if (i == 10 && ioperm_call(0x80, 1, 0))
				_exit(103);
			bad += can_read(0x3ff) != 0 || can_read(0x80) != (i < 10);
			if (write(pong[1], &c, 1) != 1)
				_exit(102);
		}
		_exit(bad);
	}
	/* A child that fails early ends the exchange instead of hanging it. */
	close(ping[0]);
	close(pong[1]);
	int bad = 0;

	for (int i = 0; i < 20; i++) {
		CHECK_EQ(write(ping[1], &c, 1), 1);
		CHECK_EQ(read(pong[0], &c, 1), 1);
		bad += can_read(0x3ff) != 1 || can_read(0x80) != 0;
	}
	CHECK_EQ(bad, 0);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(ioperm_call(0x3f8, 8, 0), 0);
	close(ping[1]), close(pong[0]);
}

/* Without raw I/O nothing can be granted, but everything let go. */
static int unprivileged(void)
{
	CHECK_EQ(ioperm_call(0x3f8, 8, 1), 0);
	CHECK_EQ(iopl_call(3), 0);
	CHECK_EQ(setuid(65534), 0);
	EXPECT_PORTS("level 3 kept", {0x80, 1}, {0x3ff, 1});
	CHECK_EQ(iopl_call(3), 0); /* the level it has */
	CHECK_EQ(iopl_call(0), 0);
	EXPECT_PORTS("level 0, ports kept", {0x80, 0}, {0x3ff, 1});
	CHECK_ERR(iopl_call(3), EPERM);
	CHECK_ERR(iopl_call(1), EPERM);
	CHECK_ERR(ioperm_call(0x80, 1, 1), EPERM);
	CHECK_EQ(ioperm_call(0x3f8, 8, 0), 0);
	EXPECT_PORTS("all let go", {0x3ff, 0});
	CHECK_ERR(ioperm_call(0x3f8, 8, 1), EPERM);
	return utest_result();
}

/* Level 3 allows every port without touching the map, and lets CLI and
 * STI pass as no-ops; 1 and 2 allow no more than 0. */
static int levels(void)
{
	CHECK_EQ(ioperm_call(0x3f8, 8, 1), 0);
	CHECK_EQ(iopl_call(3), 0);
	EXPECT_PORTS("level 3", {0x80, 1}, {0xffff, 1}, {0x3ff, 1});
	CHECK_EQ(can_cli(), 1);
	CHECK_EQ(can_cli(), 1);
	CHECK_EQ(exec_self("probe-80"), 0);
	CHECK_EQ(iopl_call(1), 0);
	EXPECT_PORTS("level 1", {0x80, 0}, {0x3ff, 1});
	CHECK_EQ(iopl_call(2), 0);
	EXPECT_PORTS("level 2", {0x80, 0});
	CHECK_EQ(iopl_call(0), 0);
	CHECK_EQ(ioperm_call(0x3f8, 8, 0), 0);
	CHECK_EQ(iopl_call(3), 0);
	EXPECT_PORTS("level 3 without a map", {0x80, 1});
	CHECK_EQ(iopl_call(0), 0);
	EXPECT_PORTS("level 0 without a map", {0x80, 0});
	CHECK_EQ(can_cli(), 0);
	return utest_result();
}

int main(int argc, char **argv)
{
	struct sigaction sa;

	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_segv;
	sigaction(SIGSEGV, &sa, NULL);
	/* Run again by exec: report whether the port is still readable. */
	if (argc > 1)
		return can_read(strcmp(argv[1], "probe-80") ? 0x3ff : 0x80) ? 0 : 1;

	utest_need_proc();
	bad_ranges();
	grant_and_drop();
	entries_32();
	map_leaves_with_last_port();
	fork_and_exec();
	alternate();
	in_child("levels", levels);
	in_child("unprivileged", unprivileged);
	return utest_result();
}
