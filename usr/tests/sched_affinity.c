/* The affinity calls: the mask reported lists exactly the CPUs a thread
 * can be moved to (each one listed is reached, as getcpu shows, and none
 * beyond it is accepted), with the buffer-size rules of the query; a
 * refused change leaves the mask as it was, and another process's mask can
 * be set and read. */
#define _GNU_SOURCE
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utest.h"

/* Room for 1024 CPUs: far more than any test machine has. */
#define WORDS 16

static long getaff(pid_t pid, unsigned int len, uint64_t *mask)
{
	return syscall(SYS_sched_getaffinity, pid, len, mask);
}

static long setaff(pid_t pid, unsigned int len, const uint64_t *mask)
{
	return syscall(SYS_sched_setaffinity, pid, len, mask);
}

static int bit(const uint64_t *mask, unsigned int cpu) { return (mask[cpu / 64] >> (cpu % 64)) & 1; }

static int current_cpu(void)
{
	unsigned int cpu = ~0U, node = ~0U;

	if (syscall(SYS_getcpu, &cpu, &node, NULL) != 0)
		return -1;
	return (int)cpu;
}

int main(void)
{
	uint64_t all[WORDS] = {0}, mask[WORDS], one[WORDS];
	long size;
	int ncpus = 0;

	/* The kernel's mask is whole 64-bit words; a larger buffer gets that
	 * many bytes back, the rest left alone. */
	memset(all, 0xa5, sizeof(all));
	size = getaff(0, sizeof(all), all);
	CHECK(size >= 8 && size % 8 == 0 && size <= (long)sizeof(all));
	if (size < 8 || size > (long)sizeof(all))
		return utest_result();
	for (unsigned int i = (unsigned int)size / 8; i < WORDS; i++)
		CHECK(all[i] == 0xa5a5a5a5a5a5a5a5ULL);
	for (unsigned int i = (unsigned int)size / 8; i < WORDS; i++)
		all[i] = 0;
	/* Too small, or not whole words. */
	CHECK_ERR(getaff(0, 4, mask), EINVAL);
	CHECK_ERR(getaff(0, 0, mask), EINVAL);
	CHECK_ERR(getaff(0, (unsigned int)size + 4, mask), EINVAL);
	CHECK_EQ(getaff(0, (unsigned int)size, mask), size);
	CHECK_ERR(getaff(0, (unsigned int)size, (uint64_t *)8), EFAULT);
	CHECK_ERR(getaff(-1, (unsigned int)size, mask), ESRCH);

	/* Each CPU listed is one the thread can run on, and getcpu agrees. */
	for (unsigned int cpu = 0; cpu < (unsigned int)size * 8; cpu++) {
		memset(one, 0, sizeof(one));
		one[cpu / 64] = 1ULL << (cpu % 64);
		if (bit(all, cpu)) {
			ncpus++;
			CHECK_EQ(setaff(0, (unsigned int)size, one), 0);
			CHECK_EQ(current_cpu(), cpu);
			CHECK_EQ(getaff(0, (unsigned int)size, mask), size);
			CHECK(memcmp(mask, one, (size_t)size) == 0);
		} else if (cpu < 64) {
			/* Not online: refused, and the mask stays. */
			CHECK_ERR(setaff(0, (unsigned int)size, one), EINVAL);
		}
	}
	CHECK(ncpus >= 1);
	CHECK(bit(all, 0));

	/* Back to all of them, with a buffer shorter than the kernel's mask
	 * (the rest counts as clear) when one byte holds them all. */
	CHECK_EQ(setaff(0, (unsigned int)size, all), 0);
	CHECK_EQ(getaff(0, (unsigned int)size, mask), size);
	CHECK(memcmp(mask, all, (size_t)size) == 0);
	memset(one, 0, sizeof(one));
	one[0] = 1;
	CHECK_EQ(setaff(0, 1, one), 0);
	CHECK_EQ(current_cpu(), 0);
	/* An empty mask is refused and changes nothing. */
	memset(one, 0, sizeof(one));
	CHECK_ERR(setaff(0, (unsigned int)size, one), EINVAL);
	CHECK_EQ(getaff(0, (unsigned int)size, mask), size);
	CHECK_EQ(mask[0], 1);
	CHECK_ERR(setaff(0, (unsigned int)size, (const uint64_t *)8), EFAULT);
	CHECK_ERR(setaff(-1, (unsigned int)size, all), ESRCH);
	CHECK_EQ(setaff(0, (unsigned int)size, all), 0);

	/* Another process: set its mask to the last CPU and read it back; it
	 * runs there. */
	int fds[2];
	CHECK_EQ(pipe(fds), 0);
	pid_t pid = fork();
	if (pid == 0) {
		char c;

		close(fds[1]);
		if (read(fds[0], &c, 1) != 1)
			_exit(2);
		_exit(current_cpu() < 0 ? 3 : current_cpu());
	}
	CHECK(pid > 0);
	close(fds[0]);
	unsigned int last = 0;
	for (unsigned int cpu = 0; cpu < (unsigned int)size * 8; cpu++)
		if (bit(all, cpu))
			last = cpu;
	memset(one, 0, sizeof(one));
	one[last / 64] = 1ULL << (last % 64);
	CHECK_EQ(setaff(pid, (unsigned int)size, one), 0);
	CHECK_EQ(getaff(pid, (unsigned int)size, mask), size);
	CHECK(memcmp(mask, one, (size_t)size) == 0);
	CHECK_EQ(write(fds[1], "x", 1), 1);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), last);
	close(fds[1]);

	if (utest_failures)
		fprintf(stderr, "sched_affinity: %d CPUs, mask %#llx, size %ld\n", ncpus, (unsigned long long)all[0],
			size);
	return utest_result();
}
