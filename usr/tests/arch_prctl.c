/* arch_prctl: the GS base a program sets survives switches to a task that
 * uses segment selectors, bad bases and codes are refused, and a tracer
 * reads the base a TLS or LDT selector denotes; the 32-bit entries of the
 * descriptor calls and of arch_prctl work. Shadow stacks: this
 * processor has none, so mapping or enabling one is refused while the
 * feature bits can still be read, locked and, by a tracer, unlocked; exec
 * drops the locks. */
#define _GNU_SOURCE
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/syscall.h>

#include <uapi/korvu/ldt.h>
#include <uapi/korvu/ptrace.h>

#include "utest.h"

#define SET_GS 0x1001
#define GET_FS 0x1003
#define GET_GS 0x1004
#define SHSTK_ENABLE 0x5001
#define SHSTK_DISABLE 0x5002
#define SHSTK_LOCK 0x5003
#define SHSTK_UNLOCK 0x5004
#define SHSTK_STATUS 0x5005

static long aprctl(int code, unsigned long arg) { return syscall(SYS_arch_prctl, code, arg); }

static long trace(long req, pid_t pid, unsigned long addr, unsigned long data)
{
	return syscall(SYS_ptrace, req, pid, addr, data);
}

static void stop_child(pid_t pid)
{
	int status;

	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFSTOPPED(status));
}

static void end_child(pid_t pid)
{
	int status;

	CHECK_EQ(trace(PTRACE_CONT, pid, 0, 0), 0);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	if (!WIFEXITED(status) || WEXITSTATUS(status))
		fprintf(stderr, "child status %#x\n", status), utest_failures++;
}

static void bad_requests(void)
{
	static const struct {
		int code;
		unsigned long arg;
		int err;
	} cases[] = {
		{SET_GS, 0x7ffffffff000UL, EPERM},
		{SET_GS, ~0UL, EPERM},
		{GET_FS, 8, EFAULT},
		{GET_GS, 8, EFAULT},
		{0x2001, 0, EINVAL}, /* no x32 image */
		{0x4242, 0, EINVAL},
	};

	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
		CHECK_ERR(aprctl(cases[i].code, cases[i].arg), cases[i].err);
}

static uint64_t gs_target = 0x5a5a1234abcd9876ULL;

static uint64_t read_gs0(void)
{
	uint64_t v;

	asm volatile("movq %%gs:0, %0" : "=r"(v));
	return v;
}

/* The last user address is allowed; the base is kept across switches to
 * a task on the same processor that has a TLS selector in GS. */
static void gs_base_survives(void)
{
	unsigned long got = 0;
	int ping[2], pong[2];
	char c = 0;
	cpu_set_t one;

	CHECK_EQ(aprctl(SET_GS, 0x7fffffffefffUL), 0);
	CHECK_EQ(aprctl(GET_GS, (unsigned long)&got), 0);
	CHECK_EQ(got, 0x7fffffffefffUL);

	CPU_ZERO(&one);
	CPU_SET(0, &one);
	CHECK_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
	CHECK_EQ(pipe(ping), 0);
	CHECK_EQ(pipe(pong), 0);
	CHECK_EQ(aprctl(SET_GS, (unsigned long)&gs_target), 0);
	pid_t pid = fork();

	if (pid == 0) {
		struct user_desc d = {0};

		d.entry_number = -1;
		d.base_addr = 0x1000;
		d.limit = 0xfffff;
		d.seg_32bit = 1;
		d.limit_in_pages = 1;
		if (syscall(SYS_set_thread_area, &d))
			_exit(100);
		unsigned short sel = (unsigned short)(d.entry_number * 8 + 3);

		asm volatile("movw %w0, %%gs" : : "r"(sel));
		for (int i = 0; i < 10; i++)
			if (read(ping[0], &c, 1) != 1 || write(pong[1], &c, 1) != 1)
				_exit(101);
		_exit(0);
	}
	/* A child that fails early ends the exchange instead of hanging it. */
	close(ping[0]);
	close(pong[1]);
	int bad = 0;

	for (int i = 0; i < 10; i++) {
		CHECK_EQ(write(ping[1], &c, 1), 1);
		CHECK_EQ(read(pong[0], &c, 1), 1);
		got = 0;
		aprctl(GET_GS, (unsigned long)&got);
		bad += got != (unsigned long)&gs_target || read_gs0() != gs_target;
	}
	CHECK_EQ(bad, 0);
	int status;

	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(aprctl(SET_GS, 0), 0);
	close(ping[1]), close(pong[0]);
}

/* A stopped child with GS loaded from a TLS slot, then from an LDT entry:
 * the tracer's GET_GS names each descriptor's base. */
static void traced_selector_bases(void)
{
	pid_t pid = fork();

	if (pid == 0) {
		struct user_desc d = {0};

		trace(PTRACE_TRACEME, 0, 0, 0);
		d.entry_number = -1;
		d.base_addr = 0x12345000;
		d.limit = 0xfffff;
		d.seg_32bit = 1;
		d.limit_in_pages = 1;
		if (syscall(SYS_set_thread_area, &d))
			_exit(100);
		unsigned short sel = (unsigned short)(d.entry_number * 8 + 3);

		asm volatile("movw %w0, %%gs" : : "r"(sel));
		raise(SIGSTOP);
		d.entry_number = 0;
		d.base_addr = 0x6789a000;
		if (syscall(SYS_modify_ldt, 1, &d, sizeof(d)))
			_exit(101);
		asm volatile("movw %w0, %%gs" : : "r"((unsigned short)7));
		raise(SIGSTOP);
		asm volatile("movw %w0, %%gs" : : "r"((unsigned short)0));
		_exit(0);
	}
	unsigned long got = 0;

	stop_child(pid);
	CHECK_EQ(trace(PTRACE_ARCH_PRCTL, pid, (unsigned long)&got, GET_GS), 0);
	CHECK_EQ(got, 0x12345000);
	CHECK_EQ(trace(PTRACE_CONT, pid, 0, 0), 0);
	stop_child(pid);
	got = 0;
	CHECK_EQ(trace(PTRACE_ARCH_PRCTL, pid, (unsigned long)&got, GET_GS), 0);
	CHECK_EQ(got, 0x6789a000);
	end_child(pid);
}

static int has_cpu_flag(const char *flag)
{
	static char buf[16384];
	char word[40];

	if (utest_read_file("/proc/cpuinfo", buf, sizeof(buf)) <= 0)
		return 0;
	snprintf(word, sizeof(word), " %s", flag);
	for (char *p = strstr(buf, word); p; p = strstr(p + 1, word))
		if (p[strlen(word)] == ' ' || p[strlen(word)] == '\n')
			return 1;
	return 0;
}


static long int80(long nr, long a, long b, long c)
{
	long ret;

	asm volatile("int $0x80" : "=a"(ret) : "0"(nr), "b"(a), "c"(b), "d"(c) : "memory");
	return ret;
}

/* The 32-bit entries of the descriptor calls and of arch_prctl, reached
 * by INT 0x80 with the buffers below 4 GiB (the program is not
 * position-independent). */
static struct user_desc desc32;
static uint64_t ldt32[8];

static void entries_32(void)
{
	memset(&desc32, 0, sizeof(desc32));
	desc32.entry_number = -1;
	desc32.base_addr = 0x2000;
	desc32.limit = 0xfffff;
	desc32.seg_32bit = 1;
	desc32.limit_in_pages = 1;
	CHECK_EQ(int80(243, (long)&desc32, 0, 0), 0);
	CHECK(desc32.entry_number >= 12 && desc32.entry_number <= 14);
	unsigned int entry = desc32.entry_number;

	memset(&desc32, 0, sizeof(desc32));
	desc32.entry_number = entry;
	CHECK_EQ(int80(244, (long)&desc32, 0, 0), 0);
	CHECK_EQ(desc32.base_addr, 0x2000);
	CHECK_EQ(desc32.limit, 0xfffff);

	desc32.entry_number = 3;
	desc32.base_addr = 0x12abc000;
	CHECK_EQ(int80(123, 1, (long)&desc32, sizeof(desc32)), 0);
	/* The read fills the buffer, with zeros past the table's end. */
	memset(ldt32, 0xff, sizeof(ldt32));
	CHECK_EQ(int80(123, 0, (long)ldt32, sizeof(ldt32)), sizeof(ldt32));
	CHECK_EQ(ldt32[4] | ldt32[7], 0);
	uint64_t d = ldt32[3];

	CHECK_EQ(((d >> 16) & 0xffffff) | ((d >> 32) & 0xff000000), 0x12abc000);

	/* Only the codes both widths share: no base setting. */
	CHECK_EQ(int80(384, 0x1011, 0, 0), 1);
	CHECK_EQ(int80(384, SET_GS, 0x1000, 0), -EINVAL);
}

static void shadow_stack_refused(void)
{
	uint64_t features = ~0ULL;

	CHECK_ERR(syscall(453 /* map_shadow_stack */, 0, 4096, 1), EOPNOTSUPP);
	CHECK_ERR(syscall(453 /* map_shadow_stack */, 0x10000, 4096, 2), EOPNOTSUPP);
	CHECK_EQ(int80(453, 0, 4096, 1), -EOPNOTSUPP);
	CHECK_EQ(aprctl(SHSTK_STATUS, (unsigned long)&features), 0);
	CHECK_EQ(features, 0);
	CHECK_ERR(aprctl(SHSTK_STATUS, 8), EFAULT);

	static const struct {
		int code;
		unsigned long features;
		int err;
	} cases[] = {
		{SHSTK_ENABLE, 1, EOPNOTSUPP}, {SHSTK_ENABLE, 2, EOPNOTSUPP}, {SHSTK_ENABLE, 3, EINVAL},
		{SHSTK_ENABLE, 0, EINVAL},     {SHSTK_DISABLE, 1, EOPNOTSUPP}, {SHSTK_DISABLE, 2, EOPNOTSUPP},
		{SHSTK_DISABLE, 0, EINVAL},    {SHSTK_UNLOCK, 1, EINVAL},
	};

	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
		CHECK_ERR(aprctl(cases[i].code, cases[i].features), cases[i].err);
}

/* Locks hold against the task itself, go at exec, and a tracer lifts
 * them from a stopped tracee. */
static int locked_child(void)
{
	CHECK_EQ(aprctl(SHSTK_LOCK, 1), 0);
	CHECK_ERR(aprctl(SHSTK_ENABLE, 1), EPERM);
	CHECK_ERR(aprctl(SHSTK_UNLOCK, 1), EPERM);
	CHECK_ERR(aprctl(SHSTK_DISABLE, 1), EPERM);
	CHECK_ERR(aprctl(SHSTK_ENABLE, 2), EOPNOTSUPP);
	return utest_result();
}

static void shadow_stack_locks(void)
{
	int status;
	pid_t pid = fork();

	if (pid == 0) {
		utest_failures = 0;
		if (locked_child())
			_exit(1);
		execl("/proc/self/exe", "arch_prctl", "after-exec", (char *)NULL);
		_exit(99);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	pid = fork();
	if (pid == 0) {
		trace(PTRACE_TRACEME, 0, 0, 0);
		if (aprctl(SHSTK_LOCK, 1))
			_exit(100);
		raise(SIGSTOP);
		_exit(aprctl(SHSTK_ENABLE, 1) == -1 && errno == EOPNOTSUPP ? 0 : 101);
	}
	stop_child(pid);
	/* Another task may only lock, unlock and read. */
	CHECK_ERR(trace(PTRACE_ARCH_PRCTL, pid, 1, SHSTK_ENABLE), EINVAL);
	CHECK_EQ(trace(PTRACE_ARCH_PRCTL, pid, 1, SHSTK_UNLOCK), 0);
	end_child(pid);
}

int main(int argc, char **argv)
{
	/* Run again by exec with the shadow-stack lock set before. */
	if (argc > 1)
		return aprctl(SHSTK_ENABLE, 1) == -1 && errno == EOPNOTSUPP ? 0 : 1;

	utest_need_proc();
	bad_requests();
	gs_base_survives();
	traced_selector_bases();
	entries_32();
	if (has_cpu_flag("user_shstk")) {
		printf("arch_prctl: the processor has shadow stacks; their refusals not checked\n");
	} else {
		shadow_stack_refused();
		shadow_stack_locks();
	}
	return utest_result();
}
