/* Memory files: creation flags and names, each seal and what it refuses
 * (writes and shared writable mappings, growing, shrinking, the execute
 * bits), the write seal's wait for writable mappings to go, sealing
 * through a read-only descriptor, and the vm.memfd_noexec policy with
 * its inheritance by child PID namespaces. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <uapi/korvu/memfd.h>

#include "evtest.h"
#include "utest.h"

static int mfd(const char *name, unsigned int flags) { return syscall(SYS_memfd_create, name, flags); }

static mode_t mode_of(int fd)
{
	struct stat st;

	return fstat(fd, &st) == 0 ? st.st_mode & 07777 : (mode_t)-1;
}

static int seals(int fd) { return fcntl(fd, F_GET_SEALS); }

static int add_seals(int fd, int s) { return fcntl(fd, F_ADD_SEALS, s); }

static const char *policy = "/proc/sys/vm/memfd_noexec";

static int set_policy(const char *v)
{
	int fd = open(policy, O_WRONLY);
	int ok = fd >= 0 && write(fd, v, strlen(v)) == (ssize_t)strlen(v);

	if (fd >= 0)
		close(fd);
	return ok ? 0 : -1;
}

static int get_policy(void)
{
	char buf[16] = "";
	int fd = open(policy, O_RDONLY);

	if (fd < 0 || read(fd, buf, sizeof(buf) - 1) <= 0)
		return -1;
	close(fd);
	return atoi(buf);
}

static void check_create(void)
{
	char name[300];

	CHECK_ERR(mfd("x", 0x18), EINVAL); /* exec and no-exec together */
	CHECK_ERR(mfd("x", 0x20), EINVAL);
	CHECK_ERR(mfd("x", MFD_HUGETLB | 0x40), EINVAL);
	CHECK_ERR(mfd("x", 1U << 26), EINVAL); /* a size without huge pages */
	CHECK_ERR(mfd((const char *)8, 0), EFAULT);

	/* 249 characters is the longest name. */
	memset(name, 'n', 249);
	name[249] = 0;
	int fd = mfd(name, MFD_CLOEXEC);
	CHECK(fd >= 0);
	CHECK_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
	char link[400], want[400];
	snprintf(want, sizeof(want), "/memfd:%s (deleted)", name);
	CHECK_EQ(strcmp(fd_link(fd, link, sizeof(link)), want), 0);
	close(fd);
	name[249] = 'n';
	name[250] = 0;
	CHECK_ERR(mfd(name, 0), EINVAL);

	/* A file that may be read, written, sized, sought and mapped. */
	fd = mfd("plain", 0);
	CHECK_EQ(mode_of(fd), 0777);
	CHECK_EQ(ftruncate(fd, 10000), 0);
	CHECK_EQ(pwrite(fd, "abc", 3, 9000), 3);
	char buf[4];
	CHECK_EQ(pread(fd, buf, 3, 9000), 3);
	CHECK(memcmp(buf, "abc", 3) == 0);
	CHECK_EQ(lseek(fd, 0, SEEK_END), 10000);
	/* Without allow-sealing the file is sealed against sealing. */
	CHECK_EQ(seals(fd), F_SEAL_SEAL);
	CHECK_ERR(add_seals(fd, F_SEAL_WRITE), EPERM);
	close(fd);
}

static void check_write_seal(void)
{
	int fd = mfd("w", MFD_ALLOW_SEALING);
	char c = 'x';

	CHECK_EQ(seals(fd), 0);
	CHECK_EQ(ftruncate(fd, 8192), 0);
	CHECK_ERR(add_seals(fd, 0x40), EINVAL);

	/* Not while a writable shared mapping exists. */
	char *w = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(w != MAP_FAILED);
	CHECK_ERR(add_seals(fd, F_SEAL_WRITE), EBUSY);
	CHECK_EQ(munmap(w, 8192), 0);
	CHECK_EQ(add_seals(fd, F_SEAL_WRITE), 0);
	CHECK_EQ(seals(fd), F_SEAL_WRITE);

	/* Writes, writable shared mappings and hole punches are refused;
	 * reading, read-only and private mappings are not, and a read-only
	 * shared mapping cannot be made writable. */
	CHECK_ERR(pwrite(fd, &c, 1, 0), EPERM);
	CHECK(mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED && errno == EPERM);
	CHECK_ERR(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096), EPERM);
	char *r = mmap(NULL, 8192, PROT_READ, MAP_SHARED, fd, 0);
	CHECK(r != MAP_FAILED);
	CHECK_ERR(mprotect(r, 8192, PROT_READ | PROT_WRITE), EACCES);
	munmap(r, 8192);
	char *p = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	CHECK(p != MAP_FAILED);
	p[0] = 1;
	munmap(p, 8192);
	CHECK_EQ(pread(fd, &c, 1, 0), 1);
	CHECK_EQ(c, 0);
	close(fd);

	/* Future-write: a mapping writable before stays so; new writers and
	 * writable shared mappings are refused. */
	fd = mfd("fw", MFD_ALLOW_SEALING);
	CHECK_EQ(ftruncate(fd, 4096), 0);
	w = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK_EQ(add_seals(fd, F_SEAL_FUTURE_WRITE), 0);
	w[0] = 'q';
	CHECK_EQ(pread(fd, &c, 1, 0), 1);
	CHECK_EQ(c, 'q');
	CHECK_ERR(pwrite(fd, &c, 1, 0), EPERM);
	CHECK(mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED && errno == EPERM);
	munmap(w, 4096);
	close(fd);
}

static void check_size_seals(void)
{
	int fd = mfd("s", MFD_ALLOW_SEALING);
	char c = 'x';

	CHECK_EQ(ftruncate(fd, 8192), 0);
	CHECK_EQ(add_seals(fd, F_SEAL_GROW), 0);
	CHECK_ERR(ftruncate(fd, 8193), EPERM);
	CHECK_ERR(pwrite(fd, &c, 1, 8192), EPERM);
	CHECK_ERR(fallocate(fd, 0, 8000, 1000), EPERM);
	CHECK_EQ(pwrite(fd, &c, 1, 8191), 1);
	CHECK_EQ(ftruncate(fd, 4096), 0);

	CHECK_EQ(add_seals(fd, F_SEAL_SHRINK), 0);
	CHECK_ERR(ftruncate(fd, 4095), EPERM);
	CHECK_EQ(ftruncate(fd, 4096), 0);
	CHECK_EQ(seals(fd), F_SEAL_GROW | F_SEAL_SHRINK);

	/* The seal seal ends sealing. */
	CHECK_EQ(add_seals(fd, F_SEAL_SEAL), 0);
	CHECK_ERR(add_seals(fd, F_SEAL_WRITE), EPERM);

	/* A read-only descriptor cannot seal. */
	int fd2 = mfd("ro", MFD_ALLOW_SEALING);
	char path[64];
	snprintf(path, sizeof(path), "/proc/self/fd/%d", fd2);
	int ro = open(path, O_RDONLY);
	CHECK(ro >= 0);
	CHECK_ERR(add_seals(ro, F_SEAL_GROW), EPERM);
	CHECK_EQ(seals(ro), 0);
	close(ro);
	close(fd2);
	close(fd);

	/* Files that are not memory files have no seals. */
	int pipefd[2];
	CHECK_EQ(pipe(pipefd), 0);
	CHECK_ERR(seals(pipefd[0]), EINVAL);
	close(pipefd[0]);
	close(pipefd[1]);
}

static void check_exec_seals(void)
{
	/* The no-exec seal: no execute bits, sealed against getting them,
	 * still sealable otherwise. */
	int fd = mfd("nx", MFD_NOEXEC_SEAL);
	CHECK_EQ(mode_of(fd), 0666);
	CHECK_EQ(seals(fd), F_SEAL_EXEC);
	CHECK_ERR(fchmod(fd, 0777), EPERM);
	CHECK_EQ(add_seals(fd, F_SEAL_GROW), 0);
	close(fd);

	/* Sealing an executable file against exec makes it immutable. */
	fd = mfd("x", MFD_ALLOW_SEALING | MFD_EXEC);
	CHECK_EQ(mode_of(fd), 0777);
	CHECK_EQ(add_seals(fd, F_SEAL_EXEC), 0);
	CHECK_EQ(seals(fd), F_SEAL_EXEC | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_FUTURE_WRITE);
	CHECK_ERR(fchmod(fd, 0666), EPERM);
	close(fd);
}

static void check_policy(void)
{
	int fd;

	CHECK_EQ(get_policy(), 0);
	CHECK_EQ(set_policy("3"), -1);

	/* 1: sealed unless asked to be executable. */
	CHECK_EQ(set_policy("1"), 0);
	fd = mfd("p1", 0);
	CHECK_EQ(mode_of(fd), 0666);
	CHECK_EQ(seals(fd), F_SEAL_EXEC);
	close(fd);
	fd = mfd("p1x", MFD_EXEC);
	CHECK_EQ(mode_of(fd), 0777);
	close(fd);

	/* 2: always sealed; executable is refused. */
	CHECK_EQ(set_policy("2"), 0);
	CHECK_ERR(mfd("p2x", MFD_EXEC), EACCES);
	fd = mfd("p2", 0);
	CHECK(fd >= 0);
	CHECK_EQ(seals(fd), F_SEAL_EXEC);
	close(fd);

	/* A child PID namespace inherits it and cannot be less strict. */
	pid_t pid = fork();
	if (pid == 0) {
		if (unshare(CLONE_NEWPID) != 0)
			_exit(5);
		pid_t inner = fork();
		if (inner == 0) {
			if (get_policy() != 2)
				_exit(1);
			if (set_policy("0") == 0 || set_policy("1") == 0)
				_exit(2);
			if (set_policy("2") != 0)
				_exit(3);
			_exit(mfd("c", MFD_EXEC) == -1 && errno == EACCES ? 0 : 4);
		}
		int st = reap(inner);
		_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 6);
	}
	int status = reap(pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);

	/* An unprivileged user may not change it (the file's mode already
	 * keeps it out). */
	pid = fork();
	if (pid == 0) {
		if (setuid(65534) != 0)
			_exit(10);
		_exit(set_policy("1") == -1 && (errno == EACCES || errno == EPERM) ? 0 : 11);
	}
	status = reap(pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
	CHECK_EQ(set_policy("0"), 0);
	CHECK_EQ(get_policy(), 0);
}

int main(void)
{
	check_create();
	check_write_seal();
	check_size_seals();
	check_exec_seals();
	check_policy();
	return utest_result();
}
