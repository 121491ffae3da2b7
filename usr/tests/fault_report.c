/* The kernel's report of a user fault nobody handles: the segfault line
 * names the mapping that holds the instruction ("in NAME[offset,start+size]")
 * and is followed by the instruction's bytes, the faulting byte marked,
 * as they lie in the program; a general protection fault and an invalid
 * opcode give the exception-trace line with the same mapping; a fault the
 * program handles is not reported. Needs /dev/kmsg. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utest.h"

enum fault { SEGV, GPF, UD, HANDLED };

static void handled(int sig)
{
	(void)sig;
	_exit(0);
}

/* The address of the instruction that faults in each kind. */
extern const char fault_segv_ip[], fault_gp_ip[], fault_ud_ip[];

static void make_fault(enum fault kind)
{
	switch (kind) {
	case HANDLED:
		signal(SIGSEGV, handled);
		/* fall through */
	case SEGV:
		__asm__ volatile(".globl fault_segv_ip\nfault_segv_ip: movl $1, 8" ::: "memory");
		break;
	case GPF:
		__asm__ volatile(".globl fault_gp_ip\nfault_gp_ip: hlt");
		break;
	case UD:
		__asm__ volatile(".globl fault_ud_ip\nfault_ud_ip: ud2");
		break;
	}
	_exit(99);
}

/* The text of the first kernel record from pid that holds what, and of
 * the record after it; 0 when there is none. */
static int find_record(pid_t pid, const char *what, char *rec, char *next, size_t size)
{
	/* A read with less room than the next record fails: room for the
	 * longest record there can be. */
	static char buf[16384];
	char tag[64];
	int fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK), found = 0;

	snprintf(tag, sizeof(tag), "[%d]", pid);
	for (;;) {
		ssize_t got = read(fd, buf, sizeof(buf) - 1);

		if (got < 0 && errno == EPIPE)
			continue;
		if (got <= 0)
			break;
		buf[got] = 0;
		char *text = strchr(buf, ';');
		text = text ? text + 1 : buf;
		text[strcspn(text, "\n")] = 0;
		if (found) {
			snprintf(next, size, "%.*s", (int)size - 1, text);
			break;
		}
		if (strstr(text, tag) && strstr(text, what)) {
			snprintf(rec, size, "%.*s", (int)size - 1, text);
			next[0] = 0;
			found = 1;
		}
	}
	close(fd);
	return found;
}

/* Checks " in fault_report[offset,start+size]" against ip. */
static void check_mapping(const char *rec, uintptr_t ip)
{
	unsigned long off, start, size;
	const char *m = strstr(rec, " in fault_report[");

	if (!m || sscanf(m, " in fault_report[%lx,%lx+%lx]", &off, &start, &size) != 3) {
		fprintf(stderr, "no mapping named in \"%s\"\n", rec);
		utest_failures++;
		return;
	}
	CHECK(start <= ip && ip < start + size);
	CHECK_EQ(off & 0xfff, ip & 0xfff);
}

static pid_t run(enum fault kind, int *status)
{
	pid_t pid = fork();

	if (pid == 0)
		make_fault(kind);
	waitpid(pid, status, 0);
	return pid;
}

int main(void)
{
	char rec[512], next[512];
	int status;

	/* A write to address 8: its line, then the code around it. */
	pid_t pid = run(SEGV, &status);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
	if (find_record(pid, "segfault at 8 ip ", rec, next, sizeof(rec))) {
		unsigned long ip = 0;
		const char *p = strstr(rec, " ip ");
		CHECK(p && sscanf(p, " ip %lx", &ip) == 1);
		CHECK_EQ(ip, (uintptr_t)fault_segv_ip);
		check_mapping(rec, ip);
		CHECK(strstr(rec, " likely on CPU ") != NULL);
		/* "Code: " then 42 bytes, the faulting one in brackets, 21 more. */
		unsigned int b[64], marked;
		const char *c = next;
		int n = 0, ok = !strncmp(c, "Code: ", 6);
		for (c += 6; ok && n < 42; n++, c += 3)
			ok = sscanf(c, "%2x", &b[n]) == 1;
		ok = ok && sscanf(c, "<%2x>", &marked) == 1;
		if (!ok) {
			fprintf(stderr, "no code bytes after the segfault line: \"%s\"\n", next);
			utest_failures++;
		} else {
			/* The program's own copy of the bytes before the
			 * instruction and of its first. */
			const volatile unsigned char *text = (const unsigned char *)((uintptr_t)fault_segv_ip - 42);
			for (int i = 0; i < 42; i++)
				CHECK_EQ(b[i], text[i]);
			CHECK_EQ(marked, text[42]);
		}
	} else {
		fprintf(stderr, "no segfault line for %d\n", pid);
		utest_failures++;
	}

	/* A privileged instruction and an invalid one. */
	static const struct {
		enum fault kind;
		const char *line;
		const char *ip;
		int sig;
	} traps[] = {
		{GPF, "] general protection fault ip:", fault_gp_ip, SIGSEGV},
		{UD, "] trap invalid opcode ip:", fault_ud_ip, SIGILL},
	};
	for (unsigned int i = 0; i < sizeof(traps) / sizeof(traps[0]); i++) {
		pid = run(traps[i].kind, &status);
		CHECK(WIFSIGNALED(status) && WTERMSIG(status) == traps[i].sig);
		if (!find_record(pid, traps[i].line, rec, next, sizeof(rec))) {
			fprintf(stderr, "no \"%s\" line for %d\n", traps[i].line, pid);
			utest_failures++;
			continue;
		}
		unsigned long ip = 0;
		const char *p = strstr(rec, " ip:");
		CHECK(!strncmp(rec, "traps: fault_report[", 20));
		CHECK(p && sscanf(p, " ip:%lx", &ip) == 1);
		CHECK_EQ(ip, (uintptr_t)traps[i].ip);
		check_mapping(rec, ip);
	}

	/* A fault with a handler is the program's business. */
	pid = run(HANDLED, &status);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(!find_record(pid, "segfault", rec, next, sizeof(rec)));
	return utest_result();
}
