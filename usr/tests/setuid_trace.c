/* A set-user-ID program against its unprivileged caller: once it runs,
 * a tracer of the caller's own user is refused (EPERM) with every attach
 * request; a tracer that made it its child before the exec keeps it, but
 * the exec then grants no new identity, nor does it to a caller with
 * no_new_privs set. fs.suid_dumpable decides what
 * the program is: 0 not dumpable (no core), 1 dumpable (a core), 2 a core
 * only where the pattern is an absolute path, owned by root. Needs root
 * (it makes the set-user-ID copy of itself in /tmp). */
#define _GNU_SOURCE
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uapi/korvu/ptrace.h>

#include "utest.h"

#define COPY "/tmp/setuid_trace_copy"
#define PR_GET_DUMPABLE_ 3

static volatile int *volatile bad_address = (volatile int *)8;

static long xptrace(long req, pid_t pid, unsigned long addr, unsigned long data)
{
	return syscall(SYS_ptrace, req, pid, addr, data);
}

/* The copy's parts, run with the caller's real user 1000 and the owner's
 * effective user 2000. */
static int as_target(const char *what)
{
	if (!strcmp(what, "wait")) {
		char c = (char)('0' + syscall(SYS_prctl, PR_GET_DUMPABLE_, 0, 0, 0));

		if (write(1, &c, 1) != 1)
			return 1;
		pause();
		return 0;
	}
	if (!strcmp(what, "euid"))
		return geteuid() == 1000 && getuid() == 1000 ? 0 : 10 + (geteuid() == 2000);
	if (!strcmp(what, "crash")) {
		struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};

		setrlimit(RLIMIT_CORE, &unlimited);
		*bad_address = 1;
	}
	return 2;
}

static void become_caller(void)
{
	if (setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000))
		_exit(100);
}

static int write_setting(const char *path, const char *value) { return utest_write_file(path, value); }

/* Started by user 1000: refused by a tracer of that user, with every way
 * of attaching; the program's dumpable state is fs.suid_dumpable's 0. */
static void check_refused(void)
{
	int out[2], status;

	CHECK_EQ(pipe(out), 0);
	pid_t target = fork();
	if (target == 0) {
		become_caller();
		dup2(out[1], 1);
		execl(COPY, COPY, "wait", (char *)NULL);
		_exit(101);
	}
	close(out[1]);
	char dumpable = 0;
	CHECK_EQ(read(out[0], &dumpable, 1), 1);
	CHECK_EQ(dumpable, '0');
	pid_t tracer = fork();
	if (tracer == 0) {
		become_caller();
		/* The tracer itself is dumpable: only the target refuses. */
		syscall(SYS_prctl, 4 /* PR_SET_DUMPABLE */, 1, 0, 0, 0);
		errno = 0;
		if (xptrace(PTRACE_ATTACH, target, 0, 0) != -1 || errno != EPERM)
			_exit(1);
		if (xptrace(PTRACE_SEIZE, target, 0, 0) != -1 || errno != EPERM)
			_exit(2);
		char path[64];
		snprintf(path, sizeof(path), "/proc/%d/mem", target);
		if (open(path, O_RDONLY) != -1 || errno != EACCES)
			_exit(3);
		_exit(0);
	}
	CHECK_EQ(waitpid(tracer, &status, 0), tracer);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
	kill(target, SIGKILL);
	waitpid(target, &status, 0);
	close(out[0]);
}

/* Traced across the exec by a tracer of user 1000: the program runs, but
 * as its caller. */
static void check_traced_exec(void)
{
	int status;
	pid_t tracer = fork();

	if (tracer == 0) {
		become_caller();
		pid_t child = fork();
		if (child == 0) {
			if (xptrace(PTRACE_TRACEME, 0, 0, 0))
				_exit(102);
			execl(COPY, COPY, "euid", (char *)NULL);
			_exit(103);
		}
		int st;
		/* The exec's stop, then the end. */
		if (waitpid(child, &st, 0) != child || !WIFSTOPPED(st))
			_exit(1);
		xptrace(PTRACE_CONT, child, 0, 0);
		if (waitpid(child, &st, 0) != child || !WIFEXITED(st))
			_exit(2);
		_exit(WEXITSTATUS(st));
	}
	CHECK_EQ(waitpid(tracer, &status, 0), tracer);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
}

/* The core of a crash of the program started by user 1000, under each
 * value of fs.suid_dumpable: its owner, or -1 without one. */
static long core_owner(const char *setting, const char *pattern)
{
	int status;
	struct stat st;
	char path[64];

	CHECK_EQ(write_setting("/proc/sys/kernel/core_pattern", pattern), 0);
	CHECK_EQ(write_setting("/proc/sys/fs/suid_dumpable", setting), 0);
	pid_t pid = fork();
	if (pid == 0) {
		become_caller();
		if (chdir("/tmp"))
			_exit(104);
		execl(COPY, COPY, "crash", (char *)NULL);
		_exit(105);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
	snprintf(path, sizeof(path), pattern[0] == '/' ? "/tmp/suidcore.%d" : "/tmp/core", pid);
	long owner = stat(path, &st) == 0 ? (long)st.st_uid : -1;
	unlink(path);
	CHECK_EQ(owner >= 0, !!WCOREDUMP(status));
	return owner;
}

/* With no_new_privs the set-user-ID bit gives nothing either. */
static void check_no_new_privs(void)
{
	int status;
	pid_t child = fork();

	if (child == 0) {
		become_caller();
		if (syscall(SYS_prctl, 38 /* PR_SET_NO_NEW_PRIVS */, 1, 0, 0, 0))
			_exit(106);
		execl(COPY, COPY, "euid", (char *)NULL);
		_exit(107);
	}
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
}

int main(int argc, char **argv)
{
	static char buf[1 << 16];
	char saved_pattern[256] = "core", saved_dumpable[8] = "0";

	if (argc > 1)
		return as_target(argv[1]);
	utest_need_proc();
	int in = open(argv[0], O_RDONLY), out = open(COPY, O_WRONLY | O_CREAT | O_TRUNC, 0755);
	ssize_t n;
	CHECK(in >= 0 && out >= 0);
	while ((n = read(in, buf, sizeof(buf))) > 0)
		CHECK_EQ(write(out, buf, (size_t)n), n);
	close(in);
	close(out);
	CHECK_EQ(chown(COPY, 2000, 2000), 0);
	CHECK_EQ(chmod(COPY, 04755), 0);
	if (utest_read_file("/proc/sys/kernel/core_pattern", saved_pattern, sizeof(saved_pattern)) > 0)
		saved_pattern[strcspn(saved_pattern, "\n")] = 0;
	if (utest_read_file("/proc/sys/fs/suid_dumpable", saved_dumpable, sizeof(saved_dumpable)) > 0)
		saved_dumpable[strcspn(saved_dumpable, "\n")] = 0;

	CHECK_EQ(write_setting("/proc/sys/fs/suid_dumpable", "0"), 0);
	check_refused();
	check_traced_exec();
	check_no_new_privs();

	/* 0: no core; 1: a core; 2: a core owned by root, and none at all
	 * where the pattern is a relative name. */
	CHECK_EQ(core_owner("0", "/tmp/suidcore.%p"), -1);
	CHECK(core_owner("1", "/tmp/suidcore.%p") >= 0);
	CHECK_EQ(core_owner("2", "/tmp/suidcore.%p"), 0);
	CHECK_EQ(core_owner("2", "core"), -1);

	CHECK_EQ(write_setting("/proc/sys/fs/suid_dumpable", saved_dumpable), 0);
	CHECK_EQ(write_setting("/proc/sys/kernel/core_pattern", saved_pattern), 0);
	unlink(COPY);
	return utest_result();
}
