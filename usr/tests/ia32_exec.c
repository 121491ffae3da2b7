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
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <uapi/korvu/auxvec.h>
#include <uapi/korvu/elf.h>
#include <uapi/korvu/elfcore.h>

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

/* The core file of a 32-bit program that faulted at address 8: of the
 * 32-bit class with 32-bit headers, status and process records of the
 * 32-bit layouts, the 32-bit signal record, vector and file note of
 * 4-byte words, the FSAVE area, and the marker it wrote in its data. */
static void check_core32(const char *core, ssize_t size, pid_t pid)
{
	const Elf32_Ehdr *eh = (const Elf32_Ehdr *)core;
	int prstatus = 0, prpsinfo = 0, siginfo = 0, auxv = 0, files = 0, fpregs = 0, found = 0;

	CHECK(size > (ssize_t)sizeof(*eh));
	if (size <= (ssize_t)sizeof(*eh))
		return;
	CHECK(!memcmp(eh->e_ident, ELFMAG, SELFMAG));
	CHECK_EQ(eh->e_ident[EI_CLASS], ELFCLASS32);
	CHECK_EQ(eh->e_type, ET_CORE);
	CHECK_EQ(eh->e_machine, EM_386);
	CHECK_EQ(eh->e_phoff, 52);
	CHECK_EQ(eh->e_ehsize, 52);
	CHECK_EQ(eh->e_phentsize, 32);
	const Elf32_Phdr *ph = (const Elf32_Phdr *)(core + eh->e_phoff);
	CHECK_EQ(ph[0].p_type, PT_NOTE);
	CHECK_EQ(ph[0].p_offset, 52 + 32 * (uint32_t)eh->e_phnum);

	const char *p = core + ph[0].p_offset, *end = p + ph[0].p_filesz;
	while (p + 12 <= end) {
		const uint32_t *nh = (const uint32_t *)p;
		const char *name = p + 12;
		const char *desc = name + ((nh[0] + 3) & ~3u);

		switch (nh[2]) {
		case NT_PRSTATUS: {
			const struct compat_elf_prstatus *st = (const struct compat_elf_prstatus *)desc;

			CHECK_EQ(nh[1], 144);
			CHECK_EQ(st->pr_cursig, SIGSEGV);
			CHECK_EQ(st->pr_pid, pid);
			CHECK_EQ(st->pr_ppid, getpid());
			CHECK_EQ(st->pr_fpvalid, 1);
			/* The 32-bit user code selector in the register record. */
			CHECK_EQ(st->pr_reg[13], 0x23);
			prstatus++;
			break;
		}
		case NT_PRPSINFO: {
			const struct compat_elf_prpsinfo *ps = (const struct compat_elf_prpsinfo *)desc;

			CHECK_EQ(nh[1], 124);
			CHECK_EQ(ps->pr_pid, pid);
			CHECK(!strncmp(ps->pr_fname, "ia32_start", 16));
			/* argv joined by spaces (the last NUL becomes one too). */
			CHECK(!strncmp(ps->pr_psargs, "ia32_start --crash", 18));
			prpsinfo++;
			break;
		}
		case NT_SIGINFO:
			CHECK_EQ(nh[1], 128);
			CHECK_EQ(((const int32_t *)desc)[0], SIGSEGV);
			CHECK_EQ(((const uint32_t *)desc)[3], 8); /* si_addr at 12 */
			siginfo++;
			break;
		case NT_AUXV: {
			const uint32_t *a = (const uint32_t *)desc;
			int pagesz = 0;

			for (unsigned int i = 0; i + 1 < nh[1] / 4; i += 2)
				if (a[i] == AT_PAGESZ && a[i + 1] == 4096)
					pagesz = 1;
			CHECK(pagesz);
			CHECK_EQ(a[nh[1] / 4 - 2], AT_NULL);
			auxv++;
			break;
		}
		case NT_FILE: {
			const uint32_t *w = (const uint32_t *)desc;
			const char *names = (const char *)(w + 2 + 3 * w[0]);
			int self = 0;

			CHECK(w[0] >= 1);
			CHECK_EQ(w[1], 4096);
			for (uint32_t i = 0; i < w[0] && names < desc + nh[1]; i++) {
				if (!strcmp(names, "/bin/ia32_start"))
					self = 1;
				names += strlen(names) + 1;
			}
			CHECK(self);
			files++;
			break;
		}
		case NT_PRFPREG:
			CHECK_EQ(nh[1], 108);
			fpregs++;
			break;
		}
		p = desc + ((nh[1] + 3) & ~3u);
	}
	CHECK_EQ(prstatus, 1);
	CHECK_EQ(prpsinfo, 1);
	CHECK_EQ(siginfo, 1);
	CHECK_EQ(auxv, 1);
	CHECK_EQ(files, 1);
	CHECK_EQ(fpregs, 1);
	for (int i = 1; i < eh->e_phnum; i++) {
		CHECK_EQ(ph[i].p_type, PT_LOAD);
		if (ph[i].p_filesz && ph[i].p_offset + ph[i].p_filesz <= (uint32_t)size &&
		    memmem(core + ph[i].p_offset, ph[i].p_filesz, "Ia32-core-marker", 17))
			found = 1;
	}
	CHECK(found);
}

static void crash32(void)
{
	char *const argv[] = {"ia32_start", "--crash", NULL};
	char *const none[] = {NULL};
	struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY}, saved;
	char pattern[256] = {0}, path[64];
	int status = 0, fd;
	pid_t pid;

	fd = open("/proc/sys/kernel/core_pattern", O_RDONLY);
	if (fd >= 0) {
		ssize_t n = read(fd, pattern, sizeof(pattern) - 1);

		pattern[n > 0 ? n : 0] = 0;
		close(fd);
	}
	CHECK_EQ(utest_write_file("/proc/sys/kernel/core_pattern", "/tmp/core32.%p\n"), 0);
	getrlimit(RLIMIT_CORE, &saved);
	setrlimit(RLIMIT_CORE, &unlimited);
	pid = fork();
	if (pid == 0) {
		execve("/bin/ia32_start", argv, none);
		_exit(127);
	}
	CHECK(pid > 0 && waitpid(pid, &status, 0) == pid);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV && WCOREDUMP(status));
	setrlimit(RLIMIT_CORE, &saved);
	utest_write_file("/proc/sys/kernel/core_pattern", pattern);

	snprintf(path, sizeof(path), "/tmp/core32.%d", pid);
	fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	static char core[4 << 20];
	ssize_t n, size = 0;
	while ((n = read(fd, core + size, sizeof(core) - size)) > 0)
		size += n;
	close(fd);
	unlink(path);
	check_core32(core, size, pid);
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

	crash32();

	printf("ia32_exec: %d failures\n", utest_failures);
	return utest_result();
}
