/* A new program's stack: argc, argv, envp and the auxiliary vector in
 * place, AT_PHDR at the program's own header table and AT_RANDOM at 16
 * fresh bytes. */
#define _GNU_SOURCE
#include <elf.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/auxv.h>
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

int main(int argc, char **argv)
{
	if (argc == 2 && strcmp(argv[1], "random") == 0)
		return child_random();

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
	return utest_result();
}
