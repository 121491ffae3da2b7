/* The vsyscall page at 0xffffffffff600000 in each boot mode, given by
 * "vsyscall_expect=" beside "vsyscall=": with "none" (the default) every
 * call and read there ends in SIGSEGV; with "xonly" calls are emulated
 * and reads fault; with "emulate" the page also reads as its code.
 * Emulated calls return to their caller with the result in RAX; a bad
 * pointer argument, a misaligned entry and a bad stack end in SIGSEGV. */
#define _GNU_SOURCE
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/time.h>

#include "utest.h"

#define VSYSCALL_ADDR 0xffffffffff600000UL

static sigjmp_buf jump;
static volatile int got_sig, got_code;
static volatile uintptr_t got_addr;

static void on_segv(int sig, siginfo_t *si, void *ctx)
{
	got_sig = sig;
	got_code = si->si_code;
	got_addr = (uintptr_t)si->si_addr;
	siglongjmp(jump, 1);
}

/* A call of the entry at off with two arguments; RDX goes in and its value
 * after the call comes back in *dx. */
static long vcall(unsigned long off, unsigned long a, unsigned long b, unsigned long *dx)
{
	unsigned long rdx = 0x1234567890abcdefUL;
	long ret;

	/* The call's return address must not land in this function's red
	 * zone. */
	__asm__ volatile("sub $128, %%rsp\n\tcall *%[fn]\n\tadd $128, %%rsp"
			 : "=a"(ret), "+d"(rdx), "+D"(a), "+S"(b)
			 : [fn] "r"(VSYSCALL_ADDR + off)
			 : "rcx", "r8", "r9", "r10", "r11", "memory");
	if (dx)
		*dx = rdx;
	return ret;
}

/* Runs a call or a read of the page; 0 when it completed, else the
 * signal it raised. */
static int attempt(unsigned long off, int read, unsigned long a, unsigned long b, long *ret)
{
	got_sig = 0;
	if (sigsetjmp(jump, 1))
		return got_sig;
	if (read)
		*ret = *(volatile unsigned char *)(VSYSCALL_ADDR + off);
	else
		*ret = vcall(off, a, b, NULL);
	return 0;
}

int main(void)
{
	const char *mode = getenv("vsyscall_expect");
	struct sigaction sa = {0};
	struct timeval tv;
	unsigned int cpu = 99;
	unsigned long dx = 0;
	long ret = 0;
	int emulate, xonly;

	if (!mode)
		mode = "none";
	emulate = !strcmp(mode, "emulate");
	xonly = !strcmp(mode, "xonly");

	sa.sa_sigaction = on_segv;
	sa.sa_flags = SA_SIGINFO | SA_NODEFER;
	sigaction(SIGSEGV, &sa, NULL);

	if (!emulate && !xonly) {
		CHECK_EQ(attempt(0x400, 0, 0, 0, &ret), SIGSEGV);
		CHECK_EQ(attempt(0, 1, 0, 0, &ret), SIGSEGV);
		printf("vsyscall: mode %s: %d failures\n", mode, utest_failures);
		utest_drain_output();
		return utest_result();
	}

	/* Reads: the page's code in emulate mode, a fault in xonly mode. */
	if (emulate) {
		static const unsigned char entry1[] = {0x48, 0xc7, 0xc0, 0xc9, 0, 0, 0, 0x0f, 0x05, 0xc3};

		CHECK(memcmp((const void *)(VSYSCALL_ADDR + 0x400), entry1, sizeof(entry1)) == 0);
		CHECK_EQ(*(volatile unsigned char *)(VSYSCALL_ADDR + 0x10), 0xcc);
	} else {
		CHECK_EQ(attempt(0x400, 1, 0, 0, &ret), SIGSEGV);
	}

	/* time: the result comes back, and is stored through the pointer. */
	static time_t t;
	long now = syscall(SYS_time, NULL);
	CHECK_EQ(attempt(0x400, 0, (unsigned long)&t, 0, &ret), 0);
	CHECK(ret >= now && ret - now < 100 && t == ret);

	/* gettimeofday, then the same with a time zone pointer above the user
	 * limit: SIGSEGV with that address. */
	CHECK_EQ(attempt(0, 0, (unsigned long)&tv, 0, &ret), 0);
	CHECK_EQ(ret, 0);
	CHECK(tv.tv_sec >= now && tv.tv_usec < 1000000);
	CHECK_EQ(attempt(0, 0, (unsigned long)&tv, 0xffff900000000000UL, &ret), SIGSEGV);
	CHECK_EQ(got_code, SEGV_MAPERR);
	CHECK_EQ(got_addr, 0xffff900000000000UL);

	/* getcpu: the processor number, and RDX as it was. */
	CHECK_EQ(vcall(0x800, (unsigned long)&cpu, 0, &dx), 0);
	CHECK(cpu < 64);
	CHECK_EQ(dx, 0x1234567890abcdefUL);

	/* Entry points 3 and one four bytes into entry 0 do not exist. */
	CHECK_EQ(attempt(0xc00, 0, 0, 0, &ret), SIGSEGV);
	CHECK_EQ(attempt(0x004, 0, 0, 0, &ret), SIGSEGV);

	printf("vsyscall: mode %s: %d failures\n", mode, utest_failures);
	utest_drain_output();
	return utest_result();
}
