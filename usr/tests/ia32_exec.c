/* 32-bit programs started by exec: a static i386 program (built in the
 * tree, usr/tests/ia32/) is run with chosen arguments and environment
 * and prints what it found on its first stack; it checks its own entry
 * state (registers, selectors, alignment, the auxiliary vector's values)
 * and exits with its failure count. This program compares the rest:
 * argv and envp as given, the auxiliary vector's types in their order
 * (the vDSO's two entries first when it is mapped, none when
 * "abi.vsyscall32" is 0), AT_EXECFN, read-implies-exec only for a
 * program without a stack header, and a stack below 3 GiB under
 * ADDR_LIMIT_3GB. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdlib.h>
#include <sys/personality.h>

#include "utest.h"

/* What the program prints for the four arguments below. */
#define ARGV_OUT "argc=4\nargv=first\nargv=\nargv=with space\nargv=last\n"
#define AUXV_TAIL "51,16,6,17,3,4,5,7,8,9,11,12,13,14,23,25,26,31,15,27,28,0"

/* Runs path with argv and envp under personality pers (or none with -1)
 * and returns its output; *status gets its wait status. */
static char *run32(const char *path, char *const argv[], char *const envp[], int pers, int *status)
{
	static char out[4096];
	int fds[2];
	ssize_t n, len = 0;
	pid_t pid;

	memset(out, 0, sizeof(out));
	if (pipe(fds))
		return out;
	pid = fork();
	if (pid == 0) {
		dup2(fds[1], 1);
		close(fds[0]);
		if (pers != -1)
			personality((unsigned long)pers);
		execve(path, argv, envp);
		_exit(127);
	}
	close(fds[1]);
	while ((n = read(fds[0], out + len, sizeof(out) - 1 - len)) > 0)
		len += n;
	close(fds[0]);
	CHECK(pid > 0 && waitpid(pid, status, 0) == pid);
	return out;
}

static void expect_run(const char *what, const char *got, int status, const char *want)
{
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || strcmp(got, want) != 0) {
		fprintf(stderr, "ia32_exec: %s: status %#x, output:\n%s-- wanted:\n%s", what, status, got, want);
		utest_failures++;
	}
}

int main(void)
{
	char *const argv[] = {"first", "", "with space", "last", NULL};
	char *const envp[] = {"K1=v1", "EMPTY=", "PATH=/bin", NULL};
	char *const none[] = {NULL};
	int status;
	const char *out;

	utest_need_proc();

	out = run32("/bin/ia32_start", argv, envp, -1, &status);
	expect_run("argv and envp", out, status,
		   ARGV_OUT
		   "envp=K1=v1\nenvp=EMPTY=\nenvp=PATH=/bin\n"
		   "auxv=32,33," AUXV_TAIL "\nexecfn=/bin/ia32_start\nvdso=1\nread_implies_exec=0\n");

	/* No arguments at all: exec adds an empty argv[0]. */
	out = run32("/bin/ia32_start", none, none, -1, &status);
	expect_run("empty argv", out, status,
		   "argc=1\nargv=\nauxv=32,33," AUXV_TAIL "\nexecfn=/bin/ia32_start\nvdso=1\nread_implies_exec=0\n");

	/* Without a stack header every readable page becomes executable. */
	out = run32("/bin/ia32_start_nostack", argv, none, -1, &status);
	expect_run("no stack header", out, status,
		   ARGV_OUT
		   "auxv=32,33," AUXV_TAIL "\nexecfn=/bin/ia32_start_nostack\nvdso=1\nread_implies_exec=1\n");

	/* The 3-GiB limit keeps the stack and the vDSO below 0xc0000000 (the
	 * program checks). */
	out = run32("/bin/ia32_start", argv, none, ADDR_LIMIT_3GB, &status);
	expect_run("ADDR_LIMIT_3GB", out, status,
		   ARGV_OUT "auxv=32,33," AUXV_TAIL "\nexecfn=/bin/ia32_start\nvdso=1\nread_implies_exec=0\n");

	/* With the 32-bit vDSO off the vector has neither of its entries. */
	CHECK_EQ(utest_write_file("/proc/sys/abi/vsyscall32", "0\n"), 0);
	out = run32("/bin/ia32_start", argv, none, -1, &status);
	expect_run("vsyscall32 0", out, status,
		   ARGV_OUT "auxv=" AUXV_TAIL "\nexecfn=/bin/ia32_start\nvdso=0\nread_implies_exec=0\n");
	CHECK_EQ(utest_write_file("/proc/sys/abi/vsyscall32", "1\n"), 0);

	/* The 32-bit execve: arrays of 32-bit pointers, to a 32-bit program
	 * and to a 64-bit one (busybox), which starts with the 64-bit
	 * layout however it was called. */
	char *const again[] = {"ia32_start", "--exec", "/bin/ia32_start", "again", "a", NULL};
	out = run32("/bin/ia32_start", again, none, -1, &status);
	expect_run("32-bit execve of a 32-bit program", out, status,
		   "argc=2\nargv=again\nargv=a\nenvp=E=1\nauxv=32,33," AUXV_TAIL
		   "\nexecfn=/bin/ia32_start\nvdso=1\nread_implies_exec=0\n");
	char *const to64[] = {"ia32_start", "--exec", "/bin/busybox", "sh", "-c", "echo $E from 64-bit", NULL};
	out = run32("/bin/ia32_start", to64, none, -1, &status);
	expect_run("32-bit execve of a 64-bit program", out, status, "1 from 64-bit\n");

	/* Signal frames of a 32-bit program (it checks them itself): with
	 * the vDSO's return stubs, and without a vDSO through the frames' own
	 * code, which needs the executable stack of a program without a
	 * stack header. */
	out = run32("/bin/ia32_signals", none, none, -1, &status);
	expect_run("signals", out, status, "ia32_signals: done (vdso 1)\n");
	CHECK_EQ(utest_write_file("/proc/sys/abi/vsyscall32", "0\n"), 0);
	out = run32("/bin/ia32_signals_nostack", none, none, -1, &status);
	expect_run("signals without a vDSO", out, status, "ia32_signals: done (vdso 0)\n");
	CHECK_EQ(utest_write_file("/proc/sys/abi/vsyscall32", "1\n"), 0);

	/* Debian's i386 busybox-static: a real 32-bit program with its C
	 * library's start-up (thread pointer, IRELATIVE resolvers) runs a
	 * shell that forks, pipes, waits and execs itself for its applets. */
	char *const bb[] = {"busybox32", "sh", "-c",
			    "echo $((6 * 7)); uname -s; printf '%s\\n' b c a | sort | head -n 1; "
			    "seq 5 | wc -l; stat -c %F /bin; busybox32 test -d /proc && echo dir; "
			    "echo x > /tmp/ia32bb; cat /tmp/ia32bb; rm /tmp/ia32bb; date +%Y | wc -c; "
			    "sleep 0.01; busybox32 true; echo $?",
			    NULL};
	char *const bbenv[] = {"PATH=/bin", NULL};
	out = run32("/bin/busybox32", bb, bbenv, -1, &status);
	expect_run("i386 busybox sh -c", out, status, "42\nKorvu\na\n5\ndirectory\ndir\nx\n5\n0\n");

	printf("ia32_exec: %d failures\n", utest_failures);
	return utest_result();
}
