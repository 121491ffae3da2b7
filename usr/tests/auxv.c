/* A new program's stack: argc, argv, envp and the auxiliary vector in
 * place, AT_PHDR at the program's own header table and AT_RANDOM at 16
 * fresh bytes; a megabyte of arguments and environment arrives intact,
 * and the stack moved down to its final place whole, leaving nothing
 * behind where it was built. */
#define _GNU_SOURCE
#include <elf.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uapi/korvu/auxvec.h>

#include "utest.h"

extern char **environ;
extern const Elf64_Ehdr __ehdr_start;
void _start(void);

/* Prints the AT_RANDOM bytes of a fresh image, for the parent to compare. */
static int child_random(void)
{
	const unsigned char *r = (const unsigned char *)getauxval(AT_RANDOM);

	if (!r)
		return 1;
	return write(1, r, 16) == 16 ? 0 : 1;
}

static int read_random_of_child(const char *self, unsigned char out[16])
{
	int fds[2];
	int status;

	if (pipe(fds))
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		char *argv[] = {(char *)self, "random", NULL};
		dup2(fds[1], 1);
		execve(self, argv, environ);
		_exit(127);
	}
	close(fds[1]);
	ssize_t n = read(fds[0], out, 16);
	close(fds[0]);
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		return -1;
	return n == 16 ? 0 : -1;
}

/* Where the new stack is built before it moves: the top of user space. */
#define BUILD_STACK_END 0x7ffffffff000UL

enum { BIG_ARGS = 5000, BIG_ENVS = 400, ARG_LEN = 200, LONG_ARG = 100000 };

/* The text of argument or variable i: its number, then a pattern that
 * depends on it, len bytes in all. */
static void big_text(char *buf, int i, int len, char tag)
{
	int n = snprintf(buf, len, "%c%d:", tag, i);

	for (int k = n; k < len - 1; k++)
		buf[k] = (char)('a' + (i + k) % 26);
	buf[len - 1] = 0;
}

/* The child of big_exec: every string is where and what it should be. */
static int child_big(int argc, char **argv)
{
	char want[LONG_ARG];
	int bad = 0, envs = 0;

	CHECK_EQ(argc, 3 + BIG_ARGS);
	for (int i = 0; i < BIG_ARGS && i + 3 < argc; i++) {
		big_text(want, i, ARG_LEN, 'A');
		bad += strcmp(argv[i + 3], want) != 0;
	}
	big_text(want, -1, LONG_ARG, 'L');
	CHECK(argc > 2 && strcmp(argv[2], want) == 0);
	for (char **e = environ; *e; e++) {
		if (strncmp(*e, "BIG", 3))
			continue;
		big_text(want, envs, ARG_LEN, 'E');
		bad += strcmp(*e + 4, want) != 0;
		envs++;
	}
	CHECK_EQ(bad, 0);
	CHECK_EQ(envs, BIG_ENVS);

	/* The file name string is the topmost thing on the stack: above its
	 * page nothing may be left of the stack as it was built. */
	const char *execfn = (const char *)getauxval(AT_EXECFN);
	CHECK(execfn != NULL);
	if (execfn) {
		unsigned long above = ((unsigned long)execfn + strlen(execfn) + 1 + 4095) & ~4095UL;

		if (above < BUILD_STACK_END) {
			void *p = mmap((void *)above, BUILD_STACK_END - above, PROT_NONE,
				       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
			CHECK(p == (void *)above);
			if (p != MAP_FAILED)
				munmap(p, BUILD_STACK_END - above);
		}
	}
	return utest_result();
}

/* Runs this program with a megabyte of arguments and variables. */
static int big_exec(const char *self)
{
	static char args[BIG_ARGS][ARG_LEN], envs[BIG_ENVS][ARG_LEN + 4], long_arg[LONG_ARG];
	static char *argv[BIG_ARGS + 4], *envp[BIG_ENVS + 2];
	int status;

	argv[0] = (char *)self;
	argv[1] = "big";
	big_text(long_arg, -1, LONG_ARG, 'L');
	argv[2] = long_arg;
	for (int i = 0; i < BIG_ARGS; i++) {
		big_text(args[i], i, ARG_LEN, 'A');
		argv[i + 3] = args[i];
	}
	for (int i = 0; i < BIG_ENVS; i++) {
		memcpy(envs[i], "BIG=", 4);
		big_text(envs[i] + 4, i, ARG_LEN, 'E');
		envp[i] = envs[i];
	}
	envp[BIG_ENVS] = "PATH=/bin";
	pid_t pid = fork();
	if (pid == 0) {
		execve(self, argv, envp);
		_exit(127);
	}
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return -1;
	return status;
}

int main(int argc, char **argv)
{
	if (argc == 2 && strcmp(argv[1], "random") == 0)
		return child_random();
	if (argc > 2 && strcmp(argv[1], "big") == 0)
		return child_big(argc, argv);

	/* The environment follows argv's NULL, the vector envp's NULL. */
	CHECK(argv[argc] == NULL);
	CHECK(environ == argv + argc + 1);
	char **e = environ;
	while (*e)
		e++;
	Elf64_auxv_t *auxv = (Elf64_auxv_t *)(e + 1);
	int n = 0;
	while (auxv[n].a_type != AT_NULL && n < AT_VECTOR_SIZE / 2)
		n++;
	CHECK(n > 10 && n < AT_VECTOR_SIZE / 2);
	/* Without a vDSO the vector starts with the signal-stack size. */
	CHECK(auxv[0].a_type == AT_MINSIGSTKSZ || auxv[0].a_type == AT_SYSINFO_EHDR);
	/* argc sits just below argv, 16-byte aligned. */
	CHECK_EQ(((uintptr_t)(argv - 1)) % 16, 0);
	CHECK_EQ(*(long *)(argv - 1), argc);

	const Elf64_Ehdr *eh = &__ehdr_start;
	CHECK_EQ(getauxval(AT_PHDR), (uintptr_t)eh + eh->e_phoff);
	CHECK_EQ(getauxval(AT_PHNUM), eh->e_phnum);
	CHECK_EQ(getauxval(AT_PHENT), sizeof(Elf64_Phdr));
	CHECK_EQ(getauxval(AT_PAGESZ), 4096);
	CHECK_EQ(getauxval(AT_CLKTCK), 100);
	CHECK_EQ(getauxval(AT_BASE), 0);
	CHECK_EQ(getauxval(AT_ENTRY), (uintptr_t)&_start);
	CHECK_EQ(getauxval(AT_UID), getuid());
	CHECK_EQ(getauxval(AT_EUID), geteuid());
	CHECK_EQ(getauxval(AT_SECURE), 0);
	const char *platform = (const char *)getauxval(AT_PLATFORM);
	CHECK(platform && strcmp(platform, "x86_64") == 0);
	const char *execfn = (const char *)getauxval(AT_EXECFN);
	CHECK(execfn && strcmp(execfn, argv[0]) == 0);

	/* The program headers really are there: one of them loads the
	 * header itself. */
	const Elf64_Phdr *ph = (const Elf64_Phdr *)getauxval(AT_PHDR);
	int loads = 0;
	for (int i = 0; ph && i < eh->e_phnum; i++)
		loads += ph[i].p_type == PT_LOAD;
	CHECK(loads >= 1);

	/* 16 random bytes on the stack, not all zero, different in the next
	 * image. */
	const unsigned char *r = (const unsigned char *)getauxval(AT_RANDOM);
	CHECK(r != NULL);
	if (r) {
		unsigned char any = 0, other[16];
		for (int i = 0; i < 16; i++)
			any |= r[i];
		CHECK(any != 0);
		CHECK((uintptr_t)r > (uintptr_t)auxv && (uintptr_t)r < (uintptr_t)auxv + 65536);
		CHECK_EQ(read_random_of_child(argv[0], other), 0);
		CHECK(memcmp(r, other, 16) != 0);
	}

	CHECK_EQ(big_exec(argv[0]), 0);
	return utest_result();
}
