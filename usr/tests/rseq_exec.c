/* A restartable-sequence registration belongs to one thread and one
 * program: a thread sharing the memory starts without one, a forked child
 * keeps it, and exec drops it (the area went away with the old memory), so
 * that the new program's signals and its own registration work. */
#define _GNU_SOURCE
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "rseq_area.h"
#include "utest.h"

/* Far from anything a new program maps. */
#define AREA_PAGE ((void *)0x5a5a000000UL)

static volatile sig_atomic_t handled;

static void on_usr1(int sig)
{
	(void)sig;
	handled = 1;
}

/* The program after exec: no registration is left over. */
static int after_exec(void)
{
	static struct rseq_area own;
	struct sigaction sa = {.sa_handler = on_usr1};

	/* A signal is delivered (with a stale registration the kernel's
	 * update of the old area failed and killed the program). */
	CHECK_EQ(sigaction(SIGUSR1, &sa, NULL), 0);
	CHECK_EQ(raise(SIGUSR1), 0);
	CHECK(handled);
	/* Its own registration is the first one. */
	own.cpu_id = (uint32_t)-1;
	CHECK_EQ(do_rseq(&own, 0), 0);
	CHECK(own.cpu_id != (uint32_t)-1);
	return utest_result();
}

static struct rseq_area thread_area;
static volatile long thread_result = 1;

static int thread_fn(void *arg)
{
	(void)arg;
	thread_result = do_rseq(&thread_area, 0);
	return 0;
}

int main(int argc, char **argv)
{
	if (argc > 1)
		return after_exec();

	struct rseq_area *area = mmap(AREA_PAGE, 4096, PROT_READ | PROT_WRITE,
				      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
	CHECK(area == AREA_PAGE);
	area->cpu_id = (uint32_t)-1;
	CHECK_EQ(do_rseq(area, 0), 0);
	CHECK(area->cpu_id != (uint32_t)-1);
	/* Registered once per thread. */
	CHECK_ERR(do_rseq(area, 0), EBUSY);

	/* A thread on the same memory registers its own area. */
	static char stack[64 * 1024];
	pid_t tid = clone(thread_fn, stack + sizeof(stack), CLONE_VM | SIGCHLD, NULL);
	CHECK(tid > 0);
	int status;
	CHECK_EQ(waitpid(tid, &status, 0), tid);
	CHECK_EQ(thread_result, 0);

	/* A forked child keeps the registration: the same one is busy. */
	pid_t pid = fork();
	if (pid == 0)
		_exit(do_rseq(area, 0) == -1 && errno == EBUSY ? 0 : 1);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* Exec from the child, whose copy of the area is gone after it. */
	status = utest_run_self(argv[0], "after-exec");
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	if (!WIFEXITED(status))
		fprintf(stderr, "the program after exec died of signal %d\n", WTERMSIG(status));

	CHECK_EQ(do_rseq(area, RSEQ_FLAG_UNREGISTER), 0);
	return utest_result();
}
