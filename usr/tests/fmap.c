/* File mappings from a program: a tmpfs file mapped shared (stores reach
 * the file and a forked child's stores reach the parent), mapped private
 * (stores stay in the process), refused a writable shared mapping when
 * opened read-only, and a load past the end of the file after ftruncate
 * killing with SIGBUS. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utest.h"

#define PG 4096L

static const char path[] = "/tmp/fmap-file";

/* The signal that ends a child loading from p; 0 when it exits. */
static int load_ends_with(volatile const char *p)
{
	int status;
	pid_t pid = fork();

	if (pid == 0) {
		(void)*p;
		_exit(0);
	}
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return -1;
	return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

static char file_byte(int fd, off_t pos)
{
	char c = 0;

	return pread(fd, &c, 1, pos) == 1 ? c : -1;
}

static void shared(int fd)
{
	char *p = mmap(NULL, 4 * PG, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	int status;
	pid_t pid;

	CHECK(p != MAP_FAILED);
	if (p == MAP_FAILED)
		return;
	CHECK_EQ(p[PG + 1], 'b');
	p[2 * PG + 3] = 'S';
	CHECK_EQ(file_byte(fd, 2 * PG + 3), 'S');
	CHECK_EQ(pwrite(fd, "W", 1, 3 * PG), 1);
	CHECK_EQ(p[3 * PG], 'W');
	/* A child shares the pages: its store is the parent's. */
	pid = fork();
	if (pid == 0) {
		p[5] = 'C';
		_exit(p[PG + 1] == 'b' ? 0 : 1);
	}
	CHECK(pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(p[5], 'C');
	CHECK_EQ(file_byte(fd, 5), 'C');
	CHECK_EQ(munmap(p, 4 * PG), 0);
}

static void private(int fd)
{
	char *p = mmap(NULL, 2 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, PG);

	CHECK(p != MAP_FAILED);
	if (p == MAP_FAILED)
		return;
	/* The offset counts: the mapping starts at the file's second page. */
	CHECK_EQ(p[1], 'b');
	p[1] = 'P';
	CHECK_EQ(p[1], 'P');
	CHECK_EQ(file_byte(fd, PG + 1), 'b');
	CHECK_EQ(munmap(p, 2 * PG), 0);
}

static void read_only(void)
{
	int fd = openat(AT_FDCWD, path, O_RDONLY);
	char *p;

	CHECK(fd >= 0);
	CHECK(mmap(NULL, PG, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED);
	CHECK_EQ(errno, EACCES);
	p = mmap(NULL, PG, PROT_READ, MAP_SHARED, fd, 0);
	CHECK(p != MAP_FAILED);
	/* It may never become writable. */
	CHECK_ERR(mprotect(p, PG, PROT_READ | PROT_WRITE), EACCES);
	CHECK_EQ(munmap(p, PG), 0);
	CHECK_EQ(close(fd), 0);
}

static void past_end(int fd)
{
	char *p = mmap(NULL, 4 * PG, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);

	CHECK(p != MAP_FAILED);
	if (p == MAP_FAILED)
		return;
	CHECK_EQ(p[3 * PG], 'W');
	CHECK_EQ(ftruncate(fd, PG + 10), 0);
	/* The last page of the file maps, zeroed past the end... */
	CHECK_EQ(load_ends_with(p + PG + 100), 0);
	CHECK_EQ(p[PG + 100], 0);
	/* ...the pages after it are gone, even the one mapped before. */
	CHECK_EQ(load_ends_with(p + 2 * PG), SIGBUS);
	CHECK_EQ(load_ends_with(p + 3 * PG), SIGBUS);
	CHECK_EQ(munmap(p, 4 * PG), 0);
}

int main(void)
{
	int fd = openat(AT_FDCWD, path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	char page[PG];

	CHECK(fd >= 0);
	if (fd < 0)
		return utest_result();
	for (int i = 0; i < 4; i++) {
		memset(page, 'a' + i, sizeof(page));
		CHECK_EQ(write(fd, page, sizeof(page)), PG);
	}
	shared(fd);
	private(fd);
	read_only();
	past_end(fd);
	CHECK_EQ(close(fd), 0);
	CHECK_EQ(unlinkat(AT_FDCWD, path, 0), 0);
	return utest_result();
}
