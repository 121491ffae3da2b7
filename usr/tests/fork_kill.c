/* A process killed while it forks: a child with a few hundred mappings
 * forks in a loop and its parent kills it a few milliseconds later, when
 * it is most likely inside fork's copy of its address space. Each round
 * the kill must be reported by wait, and the system must go on. */
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>

#include "utest.h"

enum { ROUNDS = 40, MAPPINGS = 400 };

static void fork_forever(void)
{
	long page = sysconf(_SC_PAGESIZE);

	for (int i = 0; i < MAPPINGS; i++) {
		/* Alternate protections keep the mappings apart; each gets a page. */
		char *p = mmap(NULL, 2 * page, i & 1 ? PROT_READ : PROT_READ | PROT_WRITE,
			       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

		if (p == MAP_FAILED)
			_exit(2);
		if (!(i & 1))
			p[0] = (char)i;
	}
	for (;;) {
		pid_t pid = fork();

		if (pid == 0)
			_exit(0);
		if (pid > 0)
			waitpid(pid, NULL, 0);
	}
}

int main(void)
{
	srand((unsigned)time(NULL));
	for (int round = 0; round < ROUNDS; round++) {
		struct timespec delay = {0, (2 + rand() % 21) * 1000000L};
		int status = 0;
		pid_t pid = fork();

		if (pid == 0)
			fork_forever();
		CHECK(pid > 0);
		if (pid < 0)
			break;
		nanosleep(&delay, NULL);
		CHECK_EQ(kill(pid, SIGKILL), 0);
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
			fprintf(stderr, "round %d: child ended with status %#x\n", round, status);
			utest_failures++;
		}
	}
	return utest_result();
}
