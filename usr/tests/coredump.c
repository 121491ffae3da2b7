/* Core dumps: a two-threaded process crashing with RLIMIT_CORE unlimited
 * leaves an ELF core file named by kernel.core_pattern, whose notes (a
 * status per thread, process information, signal, auxiliary vector,
 * mapped files, floating-point registers) and memory this program reads
 * back and checks; with RLIMIT_CORE 0, or not dumpable, there is none;
 * a name of ".." is made harmless; a "|" pattern pipes the core to a
 * helper program (this one again). Needs root and /proc. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uapi/korvu/auxvec.h>
#include <uapi/korvu/elf.h>
#include <uapi/korvu/elfcore.h>

#include "utest.h"

#define prctl(...) syscall(SYS_prctl, __VA_ARGS__)
#define PR_SET_NAME_ 15
#define PR_SET_DUMPABLE_ 4

static char marker[64] = "core-marker: the dumped data segment";
static char pattern_saved[256];
/* Through a volatile pointer, so the compiler cannot see the fault. */
static volatile int *volatile bad_address = (volatile int *)8;

static int write_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY | O_TRUNC);
	ssize_t n;

	if (fd < 0)
		return -1;
	n = write(fd, text, strlen(text));
	close(fd);
	return n == (ssize_t)strlen(text) ? 0 : -1;
}

static void *idle_thread(void *arg)
{
	for (;;)
		pause();
	return arg;
}

enum crash { CRASH_TWO_THREADS, CRASH_NO_LIMIT, CRASH_NOT_DUMPABLE, CRASH_DOTDOT };

/* Crashes in a child as asked; returns the child's pid and wait status. */
static pid_t crash_child(enum crash how, int *status)
{
	pid_t pid = fork();

	if (pid == 0) {
		struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
		pthread_t t;

		if (how == CRASH_NO_LIMIT)
			rl.rlim_cur = 0;
		setrlimit(RLIMIT_CORE, &rl);
		if (how == CRASH_NOT_DUMPABLE)
			prctl(PR_SET_DUMPABLE_, 0, 0, 0, 0);
		if (how == CRASH_DOTDOT)
			prctl(PR_SET_NAME_, (unsigned long)"..", 0, 0, 0);
		if (how == CRASH_TWO_THREADS && pthread_create(&t, NULL, idle_thread, NULL))
			_exit(100);
		marker[0] = 'C';
		*bad_address = 1;
		_exit(101);
	}
	waitpid(pid, status, 0);
	return pid;
}

static ssize_t read_all(const char *path, char **out)
{
	struct stat st;
	int fd = open(path, O_RDONLY);
	ssize_t n = -1;

	*out = NULL;
	if (fd < 0)
		return -1;
	if (fstat(fd, &st) == 0 && (*out = malloc((size_t)st.st_size + 1)) != NULL)
		n = pread(fd, *out, (size_t)st.st_size, 0);
	close(fd);
	return n;
}

/* Checks the notes and the memory of a core of pid, crashed by SIGSEGV. */
static void check_core(const char *core, ssize_t size, pid_t pid, const char *self)
{
	const Elf64_Ehdr *eh = (const Elf64_Ehdr *)core;
	int prstatus = 0, prpsinfo = 0, siginfo = 0, auxv = 0, files = 0, fpregs = 0, first = 1;

	CHECK(size > (ssize_t)sizeof(*eh));
	if (size <= (ssize_t)sizeof(*eh))
		return;
	CHECK(!memcmp(eh->e_ident, ELFMAG, SELFMAG));
	CHECK_EQ(eh->e_ident[EI_CLASS], ELFCLASS64);
	CHECK_EQ(eh->e_type, ET_CORE);
	CHECK_EQ(eh->e_machine, EM_X86_64);
	CHECK_EQ(eh->e_phoff, 64);
	CHECK_EQ(eh->e_phentsize, 56);
	CHECK(eh->e_phnum >= 3);
	const Elf64_Phdr *ph = (const Elf64_Phdr *)(core + eh->e_phoff);
	CHECK_EQ(ph[0].p_type, PT_NOTE);
	CHECK_EQ(ph[0].p_offset, 64 + 56 * (uint64_t)eh->e_phnum);

	/* The notes, in the order the writer promises. */
	const char *p = core + ph[0].p_offset, *end = p + ph[0].p_filesz;
	while (p + 12 <= end) {
		const uint32_t *nh = (const uint32_t *)p;
		const char *name = p + 12;
		const char *desc = name + ((nh[0] + 3) & ~3u);

		switch (nh[2]) {
		case NT_PRSTATUS: {
			const struct elf_prstatus *st = (const struct elf_prstatus *)desc;

			CHECK_EQ(nh[1], 336);
			CHECK(!strcmp(name, "CORE"));
			CHECK_EQ(st->pr_cursig, SIGSEGV);
			CHECK_EQ(st->pr_info.si_signo, SIGSEGV);
			CHECK_EQ(st->pr_ppid, getpid());
			/* The crashing thread comes first. */
			if (first)
				CHECK_EQ(st->pr_pid, pid);
			CHECK_EQ(st->pr_fpvalid, 1);
			prstatus++;
			break;
		}
		case NT_PRPSINFO: {
			const struct elf_prpsinfo *ps = (const struct elf_prpsinfo *)desc;

			CHECK_EQ(nh[1], 136);
			CHECK_EQ(ps->pr_pid, pid);
			CHECK(!strncmp(ps->pr_fname, "coredump", 16));
			CHECK(!strncmp(ps->pr_psargs, self, strlen(self)));
			CHECK(prstatus == 1);
			prpsinfo++;
			break;
		}
		case NT_SIGINFO:
			CHECK_EQ(nh[1], 128);
			CHECK_EQ(((const siginfo_t *)desc)->si_signo, SIGSEGV);
			CHECK_EQ((uintptr_t)((const siginfo_t *)desc)->si_addr, 8);
			siginfo++;
			break;
		case NT_AUXV: {
			const uint64_t *a = (const uint64_t *)desc;
			int pagesz = 0;

			for (unsigned int i = 0; i + 1 < nh[1] / 8; i += 2)
				if (a[i] == AT_PAGESZ && a[i + 1] == 4096)
					pagesz = 1;
			CHECK(pagesz);
			CHECK_EQ(a[nh[1] / 8 - 2], AT_NULL);
			auxv++;
			break;
		}
		case NT_FILE: {
			const uint64_t *w = (const uint64_t *)desc;
			const char *names = (const char *)(w + 2 + 3 * w[0]);
			int found = 0;

			CHECK(w[0] >= 1);
			CHECK_EQ(w[1], 4096);
			for (uint64_t i = 0; i < w[0] && names < desc + nh[1]; i++) {
				if (!strcmp(names, self))
					found = 1;
				names += strlen(names) + 1;
			}
			CHECK(found);
			files++;
			break;
		}
		case NT_PRFPREG:
			CHECK_EQ(nh[1], 512);
			CHECK(!strcmp(name, "CORE"));
			fpregs++;
			break;
		}
		first = 0;
		p = desc + ((nh[1] + 3) & ~3u);
	}
	CHECK_EQ(prstatus, 2);
	CHECK_EQ(prpsinfo, 1);
	CHECK_EQ(siginfo, 1);
	CHECK_EQ(auxv, 1);
	CHECK_EQ(files, 1);
	CHECK_EQ(fpregs, 2);

	/* The data segment holds what the child wrote before it crashed. */
	int found = 0;
	for (int i = 1; i < eh->e_phnum; i++) {
		uintptr_t a = (uintptr_t)marker;

		CHECK_EQ(ph[i].p_type, PT_LOAD);
		CHECK_EQ(ph[i].p_offset % 4096, 0);
		if (ph[i].p_vaddr <= a && a + sizeof(marker) <= ph[i].p_vaddr + ph[i].p_filesz) {
			const char *m = core + ph[i].p_offset + (a - ph[i].p_vaddr);

			CHECK(ph[i].p_offset + ph[i].p_filesz <= (uint64_t)size);
			CHECK_EQ(m[0], 'C');
			CHECK(!strcmp(m + 1, marker + 1));
			CHECK(ph[i].p_flags & PF_W);
			found = 1;
		}
	}
	CHECK(found);
}

/* The pipe helper's part: the core arrives on standard input; what it
 * saw goes to /tmp/piped.PID for the test to check. */
static int receive_core(const char *pid, const char *comm)
{
	char buf[4096], path[64], head[4] = {0};
	long total = 0;
	ssize_t n;

	while ((n = read(0, buf, sizeof(buf))) > 0) {
		if (total == 0 && n >= 4)
			memcpy(head, buf, 4);
		total += n;
	}
	snprintf(path, sizeof(path), "/tmp/piped.%s.tmp", pid);
	FILE *f = fopen(path, "w");
	if (!f)
		return 1;
	fprintf(f, "%s %ld %d %d\n", comm, total, !memcmp(head, ELFMAG, SELFMAG), fcntl(3, F_GETFD) >= 0);
	fclose(f);
	char final[64];
	snprintf(final, sizeof(final), "/tmp/piped.%s", pid);
	return rename(path, final) ? 1 : 0;
}

int main(int argc, char **argv)
{
	char path[128], self[256], *core;
	int status;
	ssize_t n;

	if (argc >= 4 && !strcmp(argv[1], "receive"))
		return receive_core(argv[2], argv[3]);

	utest_need_proc();
	CHECK(realpath(argv[0], self) != NULL);
	int fd = open("/proc/sys/kernel/core_pattern", O_RDONLY);
	CHECK(fd >= 0);
	n = read(fd, pattern_saved, sizeof(pattern_saved) - 1);
	close(fd);
	CHECK(n > 0);
	pattern_saved[n > 0 ? n : 0] = '\0';
	CHECK(!strcmp(pattern_saved, "core\n"));
	CHECK_EQ(write_text("/proc/sys/kernel/core_pattern", "/tmp/core.%p.%e"), 0);

	pid_t pid = crash_child(CRASH_TWO_THREADS, &status);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
	CHECK(WCOREDUMP(status));
	snprintf(path, sizeof(path), "/tmp/core.%d.coredump", pid);
	struct stat st;
	CHECK_EQ(stat(path, &st), 0);
	CHECK_EQ(st.st_mode & 07777, 0600);
	n = read_all(path, &core);
	CHECK(n > 0);
	if (n > 0)
		check_core(core, n, pid, self);
	free(core);
	unlink(path);

	/* No core without a limit, nor from a process that is not dumpable. */
	for (enum crash how = CRASH_NO_LIMIT; how <= CRASH_NOT_DUMPABLE; how++) {
		pid = crash_child(how, &status);
		CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
		CHECK(!WCOREDUMP(status));
		snprintf(path, sizeof(path), "/tmp/core.%d.coredump", pid);
		CHECK_ERR(access(path, F_OK), ENOENT);
	}

	/* A name that would climb out of the directory is defused. */
	CHECK_EQ(write_text("/proc/sys/kernel/core_pattern", "/tmp/%e"), 0);
	pid = crash_child(CRASH_DOTDOT, &status);
	CHECK(WCOREDUMP(status));
	CHECK_EQ(access("/tmp/!.", F_OK), 0);
	unlink("/tmp/!.");

	/* A pipe: the helper gets the core on its standard input, the
	 * pattern's words as arguments and the process's descriptor at 3. */
	char pattern[512];
	snprintf(pattern, sizeof(pattern), "|%s receive %%p %%e %%F", self);
	CHECK_EQ(write_text("/proc/sys/kernel/core_pattern", pattern), 0);
	pid = crash_child(CRASH_TWO_THREADS, &status);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
	CHECK(WCOREDUMP(status));
	snprintf(path, sizeof(path), "/tmp/piped.%d", pid);
	/* The helper runs on after the dump: give it time. */
	for (int i = 0; i < 6000 && access(path, F_OK); i++)
		usleep(10000);
	n = read_all(path, &core);
	CHECK(n > 0);
	if (n > 0) {
		char comm[32];
		long total = 0;
		int elf = 0, has_pidfd = 0;

		core[n] = '\0';
		CHECK_EQ(sscanf(core, "%31s %ld %d %d", comm, &total, &elf, &has_pidfd), 4);
		CHECK(!strcmp(comm, "coredump"));
		CHECK(total > 8192);
		CHECK_EQ(elf, 1);
		CHECK_EQ(has_pidfd, 1);
	}
	free(core);
	unlink(path);

	CHECK_EQ(write_text("/proc/sys/kernel/core_pattern", "core"), 0);
	return utest_result();
}
