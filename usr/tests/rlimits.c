/* Resource limits are enforced: the open-files limit bounds every call
 * that makes a descriptor, the address-space and data limits bound new
 * mappings and the heap, and the stack limit bounds the stack's growth.
 * Each limit is tried in a child of its own. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include "utest.h"

static void set_limit(int resource, rlim_t soft)
{
	struct rlimit r;

	CHECK_EQ(getrlimit(resource, &r), 0);
	r.rlim_cur = soft;
	CHECK_EQ(setrlimit(resource, &r), 0);
}

static int nofile(void)
{
	int fds[2], opened = 0, fd;

	for (fd = 3; fd < 64; fd++)
		close(fd);
	set_limit(RLIMIT_NOFILE, 10);
	/* 0, 1 and 2 are open: seven more fit below the limit. */
	for (int i = 0; i < 20; i++) {
		fd = open("/", O_RDONLY);
		if (fd < 0) {
			CHECK_EQ(errno, EMFILE);
			break;
		}
		CHECK(fd < 10);
		opened++;
	}
	CHECK_EQ(opened, 7);
	CHECK_ERR(open("/", O_RDONLY), EMFILE);
	CHECK_ERR(dup(0), EMFILE);
	CHECK_ERR(fcntl(0, F_DUPFD, 0), EMFILE);
	CHECK_ERR(fcntl(0, F_DUPFD, 10), EINVAL);
	CHECK_ERR(dup2(0, 10), EBADF);
	CHECK_ERR(dup2(0, 100), EBADF);
	/* One free slot is not enough for a pipe. */
	CHECK_EQ(close(9), 0);
	CHECK_ERR(pipe(fds), EMFILE);
	CHECK_EQ(dup2(0, 9), 9);
	/* Raising the soft limit makes room again. */
	set_limit(RLIMIT_NOFILE, 12);
	CHECK_EQ(pipe(fds), 0);
	CHECK_ERR(open("/", O_RDONLY), EMFILE);
	return utest_result();
}

static int address_space(void)
{
	size_t mib = 1 << 20;
	void *p;

	set_limit(RLIMIT_AS, 256 * mib);
	p = mmap(NULL, 512 * mib, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p == MAP_FAILED && errno == ENOMEM);
	p = mmap(NULL, 16 * mib, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED);
	return utest_result();
}

static int data(void)
{
	size_t mib = 1 << 20;
	long brk0 = syscall(SYS_brk, 0);
	void *p;

	set_limit(RLIMIT_DATA, 32 * mib);
	/* The heap cannot pass the limit: brk leaves the break. (The C
	 * library's sbrk takes no increments, so brk is called directly.) */
	CHECK_EQ(syscall(SYS_brk, brk0 + 64 * mib), brk0);
	CHECK_EQ(syscall(SYS_brk, brk0 + mib), brk0 + mib);
	/* Private writable mappings are data; read-only ones are not. */
	p = mmap(NULL, 64 * mib, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p == MAP_FAILED && errno == ENOMEM);
	p = mmap(NULL, 64 * mib, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED);
	return utest_result();
}

/* Each level keeps a page of stack in use until the one below returns. */
static int recurse(int depth)
{
	volatile char frame[4096];

	frame[0] = (char)depth;
	frame[4095] = (char)(depth ? recurse(depth - 1) : 0);
	return frame[0] + frame[4095];
}

static int stack(void)
{
	/* 4 MiB of frames under a 1 MiB limit: the growth is refused and the
	 * access kills the child with SIGSEGV. */
	set_limit(RLIMIT_STACK, 1 << 20);
	return recurse(1024) ? 100 : 101;
}

int main(int argc, char **argv)
{
	static const struct {
		const char *name;
		int (*fn)(void);
		int signal; /* the signal that must end the child, or 0 */
	} cases[] = {
		{"nofile", nofile, 0},
		{"as", address_space, 0},
		{"data", data, 0},
		{"stack", stack, SIGSEGV},
	};

	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		if (argc > 1) {
			if (!strcmp(argv[1], cases[i].name))
				return cases[i].fn();
			continue;
		}
		int status = utest_run_self(argv[0], cases[i].name);
		int ok = cases[i].signal ? WIFSIGNALED(status) && WTERMSIG(status) == cases[i].signal
					 : WIFEXITED(status) && WEXITSTATUS(status) == 0;

		if (!ok) {
			fprintf(stderr, "rlimits: %s ended with status %#x\n", cases[i].name, status);
			utest_failures++;
		}
	}
	return utest_result();
}
