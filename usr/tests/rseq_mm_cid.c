/* The concurrency ID and CPU number the restartable-sequence area shows: a
 * lone thread has ID 0 wherever it runs and its area follows it from CPU
 * to CPU; two threads of one memory held on two CPUs show IDs 0 and 1, one
 * each (on one CPU they take turns, and both show 0). */
#define _GNU_SOURCE
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "rseq_area.h"
#include "utest.h"

static int pin(unsigned int cpu)
{
	uint64_t mask[16] = {0};

	mask[cpu / 64] = 1ULL << (cpu % 64);
	return (int)syscall(SYS_sched_setaffinity, 0, sizeof(mask), mask);
}

static int getcpu_now(void)
{
	unsigned int cpu = ~0U;

	syscall(SYS_getcpu, &cpu, NULL, NULL);
	return (int)cpu;
}

static struct rseq_area main_area, peer_area;
static volatile int peer_cpu = -1, peer_ready, peer_stop;
static volatile uint32_t peer_cid = ~0U, peer_seen_cpu = ~0U;

static int peer(void *arg)
{
	(void)arg;
	if (do_rseq(&peer_area, 0) != 0 || pin((unsigned int)peer_cpu) != 0)
		return 1;
	while (!peer_stop) {
		peer_cid = peer_area.mm_cid;
		peer_seen_cpu = peer_area.cpu_id;
		peer_ready = 1;
	}
	return 0;
}

int main(void)
{
	uint64_t all[16] = {0};
	int cpus[2], n = 0;
	long size = syscall(SYS_sched_getaffinity, 0, sizeof(all), all);

	CHECK(size >= 8);
	for (unsigned int cpu = 0; cpu < 64 && n < 2; cpu++)
		if (all[0] >> cpu & 1)
			cpus[n++] = (int)cpu;
	CHECK(n >= 1);

	CHECK_EQ(do_rseq(&main_area, 0), 0);
	CHECK_EQ(main_area.mm_cid, 0);
	/* Alone in its memory: ID 0 on every CPU, and the area shows each. */
	for (unsigned int cpu = 0; cpu < 64; cpu++) {
		if (!(all[0] >> cpu & 1))
			continue;
		CHECK_EQ(pin(cpu), 0);
		CHECK_EQ(getcpu_now(), cpu);
		CHECK_EQ(main_area.cpu_id, cpu);
		CHECK_EQ(main_area.cpu_id_start, cpu);
		CHECK_EQ(main_area.mm_cid, 0);
	}

	/* A second thread of the memory on the other CPU (or the same one). */
	peer_cpu = cpus[n - 1];
	CHECK_EQ(pin((unsigned int)cpus[0]), 0);
	static char stack[64 * 1024];
	pid_t tid = clone(peer, stack + sizeof(stack), CLONE_VM | SIGCHLD, NULL);
	CHECK(tid > 0);
	while (tid > 0 && !peer_ready)
		sched_yield();
	/* Both have settled where they are held; let them run a little. */
	for (int i = 0; i < 1000; i++)
		sched_yield();
	uint32_t mine = main_area.mm_cid, theirs = peer_cid;
	CHECK_EQ(main_area.cpu_id, cpus[0]);
	CHECK_EQ(peer_seen_cpu, peer_cpu);
	if (n == 2) {
		CHECK(mine < 2 && theirs < 2);
		CHECK(mine != theirs);
	} else {
		CHECK_EQ(mine, 0);
		CHECK_EQ(theirs, 0);
	}
	peer_stop = 1;
	int status;
	if (tid > 0) {
		CHECK_EQ(waitpid(tid, &status, 0), tid);
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
	CHECK_EQ(do_rseq(&main_area, 1), 0);
	if (utest_failures)
		fprintf(stderr, "rseq_mm_cid: cpus %d/%d, ids %u/%u\n", cpus[0], peer_cpu, mine, theirs);
	return utest_result();
}
