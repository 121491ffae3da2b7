/* A tracer may set its stopped child's data selectors to anything with
 * privilege level 3, among them selectors past the descriptor table or
 * naming an empty local-table slot: loading one on the way back to the
 * child loads the null selector instead, and the machine goes on. Through
 * PTRACE_SETREGS, PTRACE_POKEUSER and PTRACE_SETREGSET, as an
 * unprivileged user (the program drops to 65534 when started as root). A
 * bad code selector ends the child with SIGSEGV; selectors of another
 * privilege level are refused with EIO. A debug address register refuses
 * an address in kernel space, so that a later DR7 write that fails can
 * always put the previous state back. */
#define _GNU_SOURCE
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uapi/korvu/elfcore.h>
#include <uapi/korvu/ptrace.h>

#include "utest.h"

static long xptrace(long req, pid_t pid, unsigned long addr, unsigned long data)
{
	return syscall(SYS_ptrace, req, pid, addr, data);
}

/* After the tracer's changes the child reads its four data selectors and
 * leaves with their OR as its status, touching nothing of the C library
 * (its FS base may be gone). */
static void tracee(void)
{
	unsigned int ds, es, fs, gs;

	long pid, ret;

	if (xptrace(PTRACE_TRACEME, 0, 0, 0))
		_exit(120);
	/* The stop by raw calls: the C library's raise checks its stack
	 * guard through FS on the way out. */
	__asm__ volatile("syscall" : "=a"(pid) : "a"((long)SYS_getpid) : "rcx", "r11", "memory");
	__asm__ volatile("syscall" : "=a"(ret) : "a"((long)SYS_kill), "D"(pid), "S"((long)SIGSTOP) : "rcx", "r11", "memory");
	(void)ret;
	__asm__ volatile("mov %%ds, %0" : "=r"(ds));
	__asm__ volatile("mov %%es, %0" : "=r"(es));
	__asm__ volatile("mov %%fs, %0" : "=r"(fs));
	__asm__ volatile("mov %%gs, %0" : "=r"(gs));
	__asm__ volatile("syscall" : : "a"(SYS_exit), "D"((ds | es | fs | gs) & 0xff) : "rcx", "r11", "memory");
	for (;;)
		;
}

enum how { SETREGS, POKEUSER, SETREGSET };

/* Sets one selector of a stopped child; the call's result. */
static long set_selector(pid_t pid, enum how how, size_t offset, unsigned long value)
{
	struct user_regs_struct regs;
	struct iovec iov = {&regs, sizeof(regs)};

	switch (how) {
	case POKEUSER:
		return xptrace(PTRACE_POKEUSR, pid, offset, value);
	case SETREGSET:
		if (xptrace(PTRACE_GETREGSET, pid, NT_PRSTATUS, (unsigned long)&iov))
			return -2;
		*(unsigned long *)((char *)&regs + offset) = value;
		return xptrace(PTRACE_SETREGSET, pid, NT_PRSTATUS, (unsigned long)&iov);
	default:
		if (xptrace(PTRACE_GETREGS, pid, 0, (unsigned long)&regs))
			return -2;
		*(unsigned long *)((char *)&regs + offset) = value;
		return xptrace(PTRACE_SETREGS, pid, 0, (unsigned long)&regs);
	}
}

#define DR(n) (USER_AREA_DEBUGREG + 8 * (n))

/* Each address, then DR7 writes: enabling slot 0 as a one-byte write
 * watch works for a user address and fails without harm otherwise, and
 * clearing DR7 always works. */
static void check_debug_registers(int kmsg)
{
	static const struct {
		unsigned long addr;
		int ok;
	} cases[] = {
		{0x1000, 1},
		{0x7fffffffefff, 1},
		{0x7ffffffff000, 0},
		{0xffff800000000000UL, 0},
		{~0UL, 0},
	};

	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int status;
		pid_t pid = fork();

		if (pid == 0)
			tracee();
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		errno = 0;
		long r = xptrace(PTRACE_POKEUSR, pid, DR(0), cases[i].addr);
		if (cases[i].ok) {
			CHECK_EQ(r, 0);
			/* Slot 0 enabled (global), one-byte write watch. */
			CHECK_EQ(xptrace(PTRACE_POKEUSR, pid, DR(7), 0x10002), 0);
		} else {
			CHECK_EQ(r, -1);
			CHECK_EQ(errno, EINVAL);
		}
		/* An eight-byte watch on an odd address fails and leaves the
		 * previous state; clearing works. */
		CHECK_EQ(xptrace(PTRACE_POKEUSR, pid, DR(1), 0x1001), 0);
		CHECK_ERR(xptrace(PTRACE_POKEUSR, pid, DR(7), 0x900008), EINVAL);
		CHECK_EQ(xptrace(PTRACE_POKEUSR, pid, DR(7), 0), 0);
		kill(pid, SIGKILL);
		waitpid(pid, &status, 0);
	}
	/* No warning about a state that could not be put back. */
	static char rec[16384];
	ssize_t got;
	while ((got = read(kmsg, rec, sizeof(rec) - 1)) > 0 || (got < 0 && errno == EPIPE)) {
		if (got <= 0)
			continue;
		rec[got] = 0;
		if (strstr(rec, "arch/x86/kernel/ptrace.cpp")) {
			fprintf(stderr, "kernel warned: %s", rec);
			utest_failures++;
		}
	}
}

int main(void)
{
	static const struct {
		const char *reg;
		size_t offset;
	} regs[] = {
		{"ds", offsetof(struct user_regs_struct, ds)},
		{"es", offsetof(struct user_regs_struct, es)},
		{"fs", offsetof(struct user_regs_struct, fs)},
		{"gs", offsetof(struct user_regs_struct, gs)},
	};
	/* Past the end of the descriptor table; an empty local-table slot;
	 * the last local-table slot. */
	static const unsigned long bad[] = {0x28e3, 0x7, 0xffff};
	static const char *const hows[] = {"SETREGS", "POKEUSER", "SETREGSET"};

	/* The kernel's log from here on, opened while still privileged. */
	int kmsg = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
	CHECK(kmsg >= 0);
	lseek(kmsg, 0, SEEK_END);
	if (getuid() == 0 && (setgid(65534) || setuid(65534))) {
		fprintf(stderr, "cannot drop privilege\n");
		return 1;
	}
	for (int how = SETREGS; how <= SETREGSET; how++) {
		for (unsigned int r = 0; r < sizeof(regs) / sizeof(regs[0]); r++) {
			for (unsigned int b = 0; b < sizeof(bad) / sizeof(bad[0]); b++) {
				int status;
				pid_t pid = fork();

				if (pid == 0)
					tracee();
				CHECK_EQ(waitpid(pid, &status, 0), pid);
				CHECK(WIFSTOPPED(status) && WSTOPSIG(status) == SIGSTOP);
				/* Privilege level 0 is refused; level 3 taken. */
				errno = 0;
				CHECK_EQ(set_selector(pid, (enum how)how, regs[r].offset, bad[b] & ~3UL), -1);
				CHECK_EQ(errno, EIO);
				CHECK_EQ(set_selector(pid, (enum how)how, regs[r].offset, bad[b]), 0);
				CHECK_EQ(xptrace(PTRACE_CONT, pid, 0, 0), 0);
				CHECK_EQ(waitpid(pid, &status, 0), pid);
				if (!WIFEXITED(status) || WEXITSTATUS(status)) {
					fprintf(stderr, "%s %s=%#lx: child status %#x\n", hows[how], regs[r].reg, bad[b], status);
					utest_failures++;
				}
			}
		}
	}

	/* A code selector past the table passes the privilege check; the
	 * return to the child faults and the child gets SIGSEGV. */
	for (int how = SETREGS; how <= SETREGSET; how++) {
		int status;
		pid_t pid = fork();

		if (pid == 0)
			tracee();
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		CHECK_EQ(set_selector(pid, (enum how)how, offsetof(struct user_regs_struct, cs), 0x28e3), 0);
		CHECK_EQ(xptrace(PTRACE_CONT, pid, 0, 0), 0);
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		if (WIFSTOPPED(status)) {
			CHECK_EQ(WSTOPSIG(status), SIGSEGV);
			CHECK_EQ(xptrace(PTRACE_CONT, pid, 0, SIGSEGV), 0);
			CHECK_EQ(waitpid(pid, &status, 0), pid);
		}
		if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGSEGV) {
			fprintf(stderr, "%s cs=0x28e3: child status %#x\n", hows[how], status);
			utest_failures++;
		}
	}
	check_debug_registers(kmsg);
	return utest_result();
}
