/* The lowest mapping address: /proc/sys/vm/mmap_min_addr sets the bound
 * below which a mapping needs CAP_SYS_RAWIO, while the address the kernel
 * picks itself never goes below the built-in floor of 65536. */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>

#include "utest.h"

#define KNOB "/proc/sys/vm/mmap_min_addr"

static long knob(void)
{
	char buf[32];

	if (utest_read_file(KNOB, buf, sizeof(buf)) <= 0)
		return -1;
	return strtol(buf, NULL, 10);
}

/* 0 or the errno of a fixed one-page mapping at addr. */
static int map_fixed(unsigned long addr)
{
	void *p = mmap((void *)addr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);

	if (p == MAP_FAILED)
		return errno;
	CHECK_EQ((uintptr_t)p, addr);
	munmap(p, 4096);
	return 0;
}

/* What map_fixed(addr) gives in a child without any capability. */
static int map_fixed_unprivileged(unsigned long addr)
{
	int status;
	pid_t pid = fork();

	if (pid == 0) {
		if (setresuid(1000, 1000, 1000))
			_exit(100);
		_exit(map_fixed(addr));
	}
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

/* The kernel's own choice for a hint of 4096 without MAP_FIXED. */
static unsigned long hinted(void)
{
	void *p = mmap((void *)4096, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

	CHECK(p != MAP_FAILED);
	munmap(p, 4096);
	return (unsigned long)p;
}

int main(void)
{
	utest_need_proc();
	CHECK_EQ(knob(), 65536);
	CHECK_EQ(map_fixed_unprivileged(4096), EPERM);
	CHECK_EQ(map_fixed(4096), 0);
	CHECK(hinted() >= 65536);

	/* Lower than the floor: the check follows, the kernel's choices not. */
	CHECK_EQ(utest_write_file(KNOB, "4096"), 0);
	CHECK_EQ(knob(), 4096);
	CHECK_EQ(map_fixed_unprivileged(4096), 0);
	CHECK_EQ(map_fixed_unprivileged(0), EPERM);
	CHECK(hinted() >= 65536);

	CHECK_EQ(utest_write_file(KNOB, "131072"), 0);
	CHECK_EQ(knob(), 131072);
	CHECK_EQ(map_fixed_unprivileged(98304), EPERM);
	CHECK_EQ(map_fixed(98304), 0);
	CHECK(hinted() >= 131072);

	/* Without CAP_SYS_RAWIO a write changes nothing, even through a file
	 * opened while the writer had it. */
	int status;
	pid_t pid = fork();
	if (pid == 0) {
		int fd = open(KNOB, O_WRONLY);
		if (fd < 0 || setresuid(1000, 1000, 1000))
			_exit(100);
		_exit(write(fd, "0", 1) < 0 && errno == EPERM ? 0 : 1);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(knob(), 131072);

	CHECK_EQ(utest_write_file(KNOB, "65536"), 0);
	CHECK_EQ(knob(), 65536);
	printf("mmap_min_addr: %d failures\n", utest_failures);
	return utest_result();
}
