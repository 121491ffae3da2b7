/* The membarrier call: the query lists every command, expedited barriers
 * need their registration (and work after it, also with a second thread of
 * the memory running), the global ones work unregistered and registered,
 * bad commands and flags are refused, and a new program starts with no
 * registration. */
#define _GNU_SOURCE
#include <sched.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uapi/korvu/membarrier.h>

#include "utest.h"

static long membarrier(int cmd, unsigned int flags, int cpu_id)
{
	return syscall(SYS_membarrier, cmd, flags, cpu_id);
}

static int after_exec(void)
{
	CHECK_EQ(membarrier(MEMBARRIER_CMD_GET_REGISTRATIONS, 0, 0), 0);
	CHECK_ERR(membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0), EPERM);
	return utest_result();
}

static volatile int spin_stop;
static volatile int spinning;

/* A second thread of the memory, kept running while barriers go out. */
static int spinner(void *arg)
{
	(void)arg;
	spinning = 1;
	while (!spin_stop)
		;
	return 0;
}

int main(int argc, char **argv)
{
	if (argc > 1)
		return after_exec();

	CHECK_EQ(membarrier(MEMBARRIER_CMD_QUERY, 0, 0), 0x3ff);
	CHECK_ERR(membarrier(MEMBARRIER_CMD_QUERY, 1, 0), EINVAL);
	CHECK_ERR(membarrier(3, 0, 0), EINVAL);
	CHECK_ERR(membarrier(1 << 10, 0, 0), EINVAL);
	CHECK_ERR(membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED_RSEQ, 2, 0), EINVAL);

	/* Not registered yet. */
	CHECK_ERR(membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0), EPERM);
	CHECK_ERR(membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE, 0, 0), EPERM);
	CHECK_ERR(membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED_RSEQ, 0, 0), EPERM);
	CHECK_EQ(membarrier(MEMBARRIER_CMD_GET_REGISTRATIONS, 0, 0), 0);
	CHECK_EQ(membarrier(MEMBARRIER_CMD_GLOBAL, 0, 0), 0);
	CHECK_EQ(membarrier(MEMBARRIER_CMD_GLOBAL_EXPEDITED, 0, 0), 0);

	CHECK_EQ(membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0), 0);
	CHECK_EQ(membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0), 0);
	CHECK_EQ(membarrier(MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED, 0, 0), 0);
	CHECK_EQ(membarrier(MEMBARRIER_CMD_GLOBAL_EXPEDITED, 0, 0), 0);
	CHECK_EQ(membarrier(MEMBARRIER_CMD_GET_REGISTRATIONS, 0, 0),
		 MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED | MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED);

	/* With a second thread of the memory running, the barriers interrupt
	 * its CPU. Registering now synchronises every CPU running it. */
	static char stack[64 * 1024];
	pid_t tid = clone(spinner, stack + sizeof(stack), CLONE_VM | SIGCHLD, NULL);
	CHECK(tid > 0);
	while (tid > 0 && !spinning)
		sched_yield();
	CHECK_EQ(membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0), 0);
	CHECK_EQ(membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE, 0, 0), 0);
	CHECK_EQ(membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE, 0, 0), 0);
	CHECK_EQ(membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_RSEQ, 0, 0), 0);
	CHECK_EQ(membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED_RSEQ, 0, 0), 0);
	CHECK_EQ(membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED_RSEQ, MEMBARRIER_CMD_FLAG_CPU, 0), 0);
	/* A CPU that does not exist needs nothing. */
	CHECK_EQ(membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED_RSEQ, MEMBARRIER_CMD_FLAG_CPU, 100000), 0);
	CHECK_EQ(membarrier(MEMBARRIER_CMD_GLOBAL_EXPEDITED, 0, 0), 0);
	CHECK_EQ(membarrier(MEMBARRIER_CMD_GLOBAL, 0, 0), 0);
	CHECK_EQ(membarrier(MEMBARRIER_CMD_GET_REGISTRATIONS, 0, 0), 4 + 16 + 64 + 256);
	spin_stop = 1;
	int status;
	if (tid > 0)
		CHECK_EQ(waitpid(tid, &status, 0), tid);

	/* Exec forgets the registrations. */
	status = utest_run_self(argv[0], "after-exec");
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	return utest_result();
}
