/* A 64-bit program keeps the personality it was started with: after
 * personality(PER_LINUX32) and an exec, uname names the 32-bit machine
 * and the personality reads back unchanged, as setarch linux32 needs;
 * only read-implies-exec is dropped by the exec. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <sys/personality.h>
#include <sys/utsname.h>

#include "utest.h"

static int after_exec(void)
{
	struct utsname u;

	CHECK_EQ(uname(&u), 0);
	CHECK(!strcmp(u.machine, "i686"));
	CHECK_EQ(personality(0xffffffff), PER_LINUX32 | ADDR_NO_RANDOMIZE);
	/* Back to the native personality: the real machine again. */
	CHECK_EQ(personality(PER_LINUX), PER_LINUX32 | ADDR_NO_RANDOMIZE);
	CHECK_EQ(uname(&u), 0);
	CHECK(!strcmp(u.machine, "x86_64"));
	return utest_result();
}

int main(int argc, char **argv)
{
	if (argc > 1 && !strcmp(argv[1], "after"))
		return after_exec();

	pid_t pid = fork();
	if (pid == 0) {
		personality(PER_LINUX32 | ADDR_NO_RANDOMIZE | READ_IMPLIES_EXEC);
		execl(argv[0], argv[0], "after", (char *)NULL);
		_exit(126);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	return utest_result();
}
