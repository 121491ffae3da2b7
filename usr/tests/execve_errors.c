/* execve refuses what it cannot run with the right error, and the
 * argument-size limits hold at their exact edges. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utest.h"

static char *const no_env[] = {NULL};

static void write_file(const char *path, const char *text, mode_t mode)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);

	CHECK(fd >= 0);
	CHECK_EQ(write(fd, text, strlen(text)), (long)strlen(text));
	CHECK_EQ(close(fd), 0);
	CHECK_EQ(chmod(path, mode), 0);
}

/* Copies from to to, executable, with byte offset set to value. */
static int copy_with_byte(const char *from, const char *to, int offset, unsigned char value)
{
	static char buf[1 << 16];
	int in = open(from, O_RDONLY), out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0755);
	ssize_t n;
	long at = 0;

	if (in < 0 || out < 0)
		return -1;
	while ((n = read(in, buf, sizeof(buf))) > 0) {
		if (offset >= at && offset < at + n)
			buf[offset - at] = (char)value;
		if (write(out, buf, (size_t)n) != n)
			return -1;
		at += n;
	}
	close(in);
	close(out);
	return n < 0 ? -1 : 0;
}

/* Runs /bin/true with argv in a child; its wait status, or -1. */
static int run_true(char *const argv[])
{
	pid_t pid = fork();
	int status;

	if (pid == 0) {
		execve("/bin/true", argv, no_env);
		_exit(100 + errno);
	}
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return -1;
	return status;
}

int main(void)
{
	char *argv[] = {"prog", NULL};

	CHECK_ERR(execve("/no/such/program", argv, no_env), ENOENT);
	CHECK_ERR(execve("/bin/no-such-program", argv, no_env), ENOENT);
	CHECK_ERR(execve("", argv, no_env), ENOENT);

	/* A directory, and a regular file without execute permission. */
	CHECK_ERR(execve("/tmp", argv, no_env), EACCES);
	write_file("/tmp/noexec", "#!/bin/sh\nexit 0\n", 0644);
	CHECK_ERR(execve("/tmp/noexec", argv, no_env), EACCES);

	/* Executable files of no known format: printable text, and binary
	 * bytes that look like no header. */
	write_file("/tmp/text", "not a program\n", 0755);
	CHECK_ERR(execve("/tmp/text", argv, no_env), ENOEXEC);
	write_file("/tmp/binary", "\x01\x02\x03\x04\x05\x06\x07\x08", 0755);
	CHECK_ERR(execve("/tmp/binary", argv, no_env), ENOEXEC);
	/* An ELF magic with a foreign machine. */
	write_file("/tmp/elf32", "\x7f" "ELF\x01\x01\x01", 0755);
	CHECK_ERR(execve("/tmp/elf32", argv, no_env), ENOEXEC);
	/* A real program whose identification bytes say 32-bit or
	 * big-endian: refused, though the rest of it would run. */
	static const struct {
		int offset;
		unsigned char value;
		int err;
	} ident[] = {{4, 2, 0}, {4, 1, ENOEXEC}, {4, 0, ENOEXEC}, {5, 2, ENOEXEC}, {5, 0, ENOEXEC}};
	for (unsigned i = 0; i < sizeof(ident) / sizeof(ident[0]); i++) {
		char *run[] = {"true", NULL};
		int st;

		CHECK_EQ(copy_with_byte("/bin/busybox", "/tmp/ident", ident[i].offset, ident[i].value), 0);
		pid_t pid = fork();
		if (pid == 0) {
			execve("/tmp/ident", run, no_env);
			_exit(100 + errno);
		}
		CHECK_EQ(waitpid(pid, &st, 0), pid);
		if (!WIFEXITED(st) || WEXITSTATUS(st) != (ident[i].err ? 100 + ident[i].err : 0)) {
			fprintf(stderr, "identification byte %d = %d: status %#x\n", ident[i].offset, ident[i].value, st);
			utest_failures++;
		}
	}
	unlink("/tmp/ident");
	/* A script whose interpreter does not exist. */
	write_file("/tmp/badscript", "#!/no/such/interpreter\n", 0755);
	CHECK_ERR(execve("/tmp/badscript", argv, no_env), ENOENT);

	/* One string may be 32 pages long with its NUL, not a byte more. */
	char *big = malloc(131073);
	CHECK(big != NULL);
	memset(big, 'x', 131072);
	big[131072] = '\0';
	char *too_long[] = {"true", big, NULL};
	CHECK_ERR(execve("/bin/true", too_long, no_env), E2BIG);
	big[131071] = '\0';
	char *longest[] = {"true", big, NULL};
	int status = run_true(longest);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* The whole list beyond a quarter of the 8 MiB stack limit. */
	static char *many[40];
	many[0] = "true";
	for (int i = 1; i < 39; i++)
		many[i] = big;
	many[39] = NULL;
	CHECK_ERR(execve("/bin/true", many, no_env), E2BIG);

	/* A bad pointer in argv. */
	char *volatile unmapped = (char *)16;
	char *bad[] = {"true", unmapped, NULL};
	CHECK_ERR(execve("/bin/true", bad, no_env), EFAULT);
	CHECK_ERR(execve(unmapped, argv, no_env), EFAULT);

	/* Nothing above replaced this program. */
	free(big);
	return utest_result();
}
