/* Strings at the very top of user memory, where a new program's stack
 * may be put: names and exec arguments read from the highest pages work,
 * and a string that runs off the end of user memory is a fault. A name
 * or argument there must not be refused just because the largest string
 * allowed would not fit below the end. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "utest.h"

#define USER_END 0x7ffffffff000UL /* the first address past user memory */

/* A page within the highest 128 KiB that nothing uses yet, or NULL. */
static char *top_page(long page)
{
	for (uintptr_t at = USER_END - page; at >= USER_END - 32 * (uintptr_t)page; at -= page) {
		char *p = mmap((void *)at, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
			       -1, 0);

		if (p == (char *)at)
			return p;
		if (p != MAP_FAILED)
			munmap(p, page);
	}
	return NULL;
}

int main(void)
{
	long page = sysconf(_SC_PAGESIZE);
	char *p = top_page(page), *end;
	struct stat st;
	int status;
	pid_t pid;

	CHECK(p != NULL);
	if (!p)
		return utest_result();
	end = p + page;

	/* A name whose NUL is the page's last byte; a name at its start. */
	strcpy(end - 5, "/tmp");
	CHECK_EQ(stat(end - 5, &st), 0);
	CHECK(S_ISDIR(st.st_mode));
	strcpy(p, "/tmp/user_strings_top");
	int fd = open(p, O_CREAT | O_WRONLY, 0600);
	CHECK(fd >= 0);
	if (fd >= 0)
		close(fd);
	CHECK_EQ(unlink(p), 0);

	/* Arguments and environment taken from there by execve. */
	strcpy(end - 6, "hello");
	strcpy(p, "A=B");
	pid = fork();
	if (pid == 0) {
		char *argv[] = {"true", end - 6, NULL}, *envp[] = {p, NULL};

		execve("/bin/true", argv, envp);
		_exit(100 + errno);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		fprintf(stderr, "execve with arguments at the top: status %#x\n", status);
		utest_failures++;
	}

	/* No NUL before the end of user memory: a fault. */
	memset(end - 8, 'x', 8);
	CHECK_ERR(stat(end - 8, &st), EFAULT);
	pid = fork();
	if (pid == 0) {
		char *argv[] = {"true", end - 8, NULL};

		execve("/bin/true", argv, NULL);
		_exit(100 + errno);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 100 + EFAULT);
	return utest_result();
}
