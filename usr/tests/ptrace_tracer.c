/* A small tracer of our own: it follows a child through exec and system
 * call stops and reads its registers and call information, plants an int3
 * breakpoint with PTRACE_POKEDATA, watches a variable with a hardware
 * watchpoint, reads a vector register through PTRACE_GETREGSET, and is
 * refused (EPERM) as a non-root tracer of a root process. Needs root. */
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

/* Waits for the child's next stop; the stop signal and event, or -1. */
static int wait_stop(pid_t pid, int *event)
{
	int status;

	if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
		return -1;
	if (event)
		*event = status >> 16;
	return WSTOPSIG(status);
}

/* The PEEK requests store the word at data; the call returns 0. */
static long peek(long req, pid_t pid, unsigned long addr, long *word)
{
	*word = -1;
	return xptrace(req, pid, addr, (unsigned long)word);
}

static int get_regs(pid_t pid, struct user_regs_struct *regs)
{
	return (int)xptrace(PTRACE_GETREGS, pid, 0, (unsigned long)regs);
}

/* The child's end: traced, stopped once so the tracer can set it up. */
static void become_tracee(void)
{
	if (xptrace(PTRACE_TRACEME, 0, 0, 0))
		_exit(120);
	raise(SIGSTOP);
}

static void finish_child(pid_t pid, int want_exit)
{
	int status;

	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), want_exit);
}

/* Through exec, then system-call entry and exit of getppid. */
static void test_exec_and_syscall_stops(const char *self)
{
	struct user_regs_struct regs;
	struct ptrace_syscall_info info;
	int event, sig, seen_entry = 0, seen_exit = 0;
	pid_t pid = fork();

	if (pid == 0) {
		become_tracee();
		execl(self, self, "getppid", (char *)NULL);
		_exit(121);
	}
	CHECK_EQ(wait_stop(pid, NULL), SIGSTOP);
	CHECK_EQ(xptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC), 0);
	CHECK_EQ(xptrace(PTRACE_CONT, pid, 0, 0), 0);
	sig = wait_stop(pid, &event);
	CHECK_EQ(sig, SIGTRAP);
	CHECK_EQ(event, PTRACE_EVENT_EXEC);
	unsigned long msg = 0;
	CHECK_EQ(xptrace(PTRACE_GETEVENTMSG, pid, 0, (unsigned long)&msg), 0);
	CHECK_EQ(msg, pid);

	/* Step from call to call until getppid has been seen both ways. */
	for (int i = 0; i < 400 && !seen_exit; i++) {
		if (xptrace(PTRACE_SYSCALL, pid, 0, 0))
			break;
		sig = wait_stop(pid, NULL);
		if (sig != (SIGTRAP | 0x80))
			break;
		if (get_regs(pid, &regs))
			break;
		memset(&info, 0, sizeof(info));
		long n = xptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof(info), (unsigned long)&info);
		CHECK(n > 0);
		CHECK_EQ(info.arch, 0xC000003E);
		CHECK_EQ(info.instruction_pointer, regs.ip);
		CHECK_EQ(info.stack_pointer, regs.sp);
		if (info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_getppid) {
			CHECK_EQ(regs.orig_ax, SYS_getppid);
			/* The entry code preloads the result with -ENOSYS. */
			CHECK_EQ((long)regs.ax, -ENOSYS);
			seen_entry = 1;
		} else if (seen_entry && info.op == PTRACE_SYSCALL_INFO_EXIT) {
			CHECK_EQ(info.exit.rval, getpid());
			CHECK_EQ(info.exit.is_error, 0);
			CHECK_EQ(regs.ax, getpid());
			seen_exit = 1;
		}
	}
	CHECK(seen_entry);
	CHECK(seen_exit);
	CHECK_EQ(xptrace(PTRACE_DETACH, pid, 0, 0), 0);
	finish_child(pid, 0);
}

static volatile int watched;

__attribute__((noinline)) static int breakpoint_target(int x)
{
	__asm__ volatile("" ::: "memory");
	return x + 1;
}

/* An int3 written over a function's first byte traps with RIP one past it;
 * putting the byte back and RIP at the function lets the child go on. */
static void test_int3_breakpoint(void)
{
	unsigned long addr = (unsigned long)breakpoint_target;
	struct user_regs_struct regs;
	pid_t pid = fork();

	if (pid == 0) {
		become_tracee();
		_exit(breakpoint_target(41) == 42 ? 0 : 1);
	}
	CHECK_EQ(wait_stop(pid, NULL), SIGSTOP);
	long word, now;
	CHECK_EQ(peek(PTRACE_PEEKDATA, pid, addr, &word), 0);
	CHECK_EQ(word, *(long *)addr);
	CHECK_EQ(xptrace(PTRACE_POKEDATA, pid, addr, (word & ~0xffL) | 0xcc), 0);
	CHECK_EQ(peek(PTRACE_PEEKDATA, pid, addr, &now), 0);
	CHECK_EQ(now & 0xff, 0xcc);
	/* The tracer's own copy is untouched. */
	CHECK_EQ(*(long *)addr, word);
	CHECK_EQ(xptrace(PTRACE_CONT, pid, 0, 0), 0);
	CHECK_EQ(wait_stop(pid, NULL), SIGTRAP);
	CHECK_EQ(get_regs(pid, &regs), 0);
	CHECK_EQ(regs.ip, addr + 1);
	CHECK_EQ(xptrace(PTRACE_POKEDATA, pid, addr, word), 0);
	regs.ip = addr;
	CHECK_EQ(xptrace(PTRACE_SETREGS, pid, 0, (unsigned long)&regs), 0);
	CHECK_EQ(xptrace(PTRACE_CONT, pid, 0, 0), 0);
	finish_child(pid, 0);
}

/* A write watchpoint of four bytes on a variable fires after the write,
 * with its bit set in DR6. */
static void test_hw_watchpoint(void)
{
	unsigned long addr = (unsigned long)&watched;
	/* Enable 0 locally, break on data writes, length 4. */
	unsigned long dr7 = 1UL | (1UL << 16) | (3UL << 18);
	pid_t pid = fork();

	if (pid == 0) {
		become_tracee();
		watched = 5;
		_exit(watched == 5 ? 0 : 1);
	}
	CHECK_EQ(wait_stop(pid, NULL), SIGSTOP);
	CHECK_EQ(xptrace(PTRACE_POKEUSR, pid, offsetof_user_debugreg(0), addr), 0);
	CHECK_EQ(xptrace(PTRACE_POKEUSR, pid, offsetof_user_debugreg(7), dr7), 0);
	long dr0;
	CHECK_EQ(peek(PTRACE_PEEKUSR, pid, offsetof_user_debugreg(0), &dr0), 0);
	CHECK_EQ(dr0, addr);
	/* A misaligned address for the length is refused. */
	CHECK_EQ(xptrace(PTRACE_POKEUSR, pid, offsetof_user_debugreg(1), addr + 1), 0);
	CHECK_ERR(xptrace(PTRACE_POKEUSR, pid, offsetof_user_debugreg(7), dr7 | 4 | (1UL << 20) | (3UL << 22)),
		  EINVAL);
	CHECK_EQ(xptrace(PTRACE_POKEUSR, pid, offsetof_user_debugreg(7), dr7), 0);
	CHECK_EQ(xptrace(PTRACE_CONT, pid, 0, 0), 0);
	CHECK_EQ(wait_stop(pid, NULL), SIGTRAP);
	long dr6, value;
	CHECK_EQ(peek(PTRACE_PEEKUSR, pid, offsetof_user_debugreg(6), &dr6), 0);
	CHECK(dr6 & 1);
	CHECK_EQ(peek(PTRACE_PEEKDATA, pid, addr, &value), 0);
	CHECK_EQ((int)value, 5);
	CHECK_EQ(xptrace(PTRACE_POKEUSR, pid, offsetof_user_debugreg(7), 0), 0);
	CHECK_EQ(xptrace(PTRACE_CONT, pid, 0, 0), 0);
	finish_child(pid, 0);
}

/* Whether the kernel runs with XSAVE on (CPUID 1, ECX bit 27). */
static int has_xsave(void)
{
	unsigned int a = 1, b, c = 0, d;

	__asm__ volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
	return (c >> 27) & 1;
}

/* The extended state shows xmm1 as the child set it, and the general
 * registers of NT_PRSTATUS agree with PTRACE_GETREGS. */
static void test_getregset_xstate(void)
{
	static const uint8_t pattern[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
					    0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
	static uint8_t xstate[8192] __attribute__((aligned(64)));
	struct user_regs_struct regs, regs2;
	struct iovec iov;
	pid_t pid = fork();

	if (pid == 0) {
		become_tracee();
		__asm__ volatile("movdqu %0, %%xmm1\n\t"
				 "mov %1, %%edi\n\t"
				 "mov %2, %%esi\n\t"
				 "mov %3, %%eax\n\t"
				 "syscall\n\t"
				 "pause" ::"m"(pattern),
				 "r"(getpid()), "r"(SIGSTOP), "i"(SYS_kill)
				 : "xmm1", "rdi", "rsi", "rax", "rcx", "r11", "memory");
		_exit(0);
	}
	CHECK_EQ(wait_stop(pid, NULL), SIGSTOP);
	CHECK_EQ(xptrace(PTRACE_CONT, pid, 0, 0), 0);
	CHECK_EQ(wait_stop(pid, NULL), SIGSTOP);

	iov.iov_base = xstate;
	iov.iov_len = sizeof(xstate);
	if (has_xsave()) {
		CHECK_EQ(xptrace(PTRACE_GETREGSET, pid, NT_X86_XSTATE, (unsigned long)&iov), 0);
		/* At least the legacy area and the header, cut to what exists. */
		CHECK(iov.iov_len >= 576 && iov.iov_len < sizeof(xstate));
		/* The legacy area holds xmm0 at 160, 16 bytes each. */
		CHECK(!memcmp(xstate + 160 + 16, pattern, 16));
	} else {
		CHECK_ERR(xptrace(PTRACE_GETREGSET, pid, NT_X86_XSTATE, (unsigned long)&iov), ENODEV);
	}

	iov.iov_base = xstate;
	iov.iov_len = sizeof(xstate);
	CHECK_EQ(xptrace(PTRACE_GETREGSET, pid, NT_PRFPREG, (unsigned long)&iov), 0);
	CHECK_EQ(iov.iov_len, 512);
	CHECK(!memcmp(xstate + 160 + 16, pattern, 16));

	iov.iov_base = &regs;
	iov.iov_len = sizeof(regs);
	CHECK_EQ(xptrace(PTRACE_GETREGSET, pid, NT_PRSTATUS, (unsigned long)&iov), 0);
	CHECK_EQ(iov.iov_len, sizeof(regs));
	CHECK_EQ(get_regs(pid, &regs2), 0);
	CHECK(!memcmp(&regs, &regs2, sizeof(regs)));
	CHECK_EQ(regs.orig_ax, SYS_kill);
	/* An unknown note type is refused. */
	CHECK_ERR(xptrace(PTRACE_GETREGSET, pid, 0x7777, (unsigned long)&iov), EINVAL);
	CHECK_EQ(xptrace(PTRACE_KILL, pid, 0, 0), 0);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

/* A tracer without privilege may not attach to a root process, nor
 * (PTRACE_SEIZE) to one of another user. */
static void test_unprivileged_refused(void)
{
	int status;
	pid_t victim = fork();

	if (victim == 0) {
		pause();
		_exit(0);
	}
	pid_t tracer = fork();
	if (tracer == 0) {
		/* Changing identity made the process non-dumpable; its own
		 * children are traceable again once it is dumpable. */
		if (setgid(1000) || setuid(1000) || syscall(SYS_prctl, 4 /* PR_SET_DUMPABLE */, 1, 0, 0, 0))
			_exit(100);
		errno = 0;
		if (xptrace(PTRACE_ATTACH, victim, 0, 0) != -1 || errno != EPERM)
			_exit(1);
		if (xptrace(PTRACE_SEIZE, victim, 0, 0) != -1 || errno != EPERM)
			_exit(2);
		/* Its own child is fine. */
		pid_t own = fork();
		if (own == 0) {
			pause();
			_exit(0);
		}
		if (xptrace(PTRACE_SEIZE, own, 0, 0))
			_exit(3);
		if (xptrace(PTRACE_INTERRUPT, own, 0, 0))
			_exit(4);
		int st;
		if (waitpid(own, &st, 0) != own || !WIFSTOPPED(st) || (st >> 16) != PTRACE_EVENT_STOP)
			_exit(5);
		kill(own, SIGKILL);
		waitpid(own, &st, 0);
		_exit(0);
	}
	CHECK_EQ(waitpid(tracer, &status, 0), tracer);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
	kill(victim, SIGKILL);
	waitpid(victim, &status, 0);
	/* A request on a task not traced by the caller. */
	long w;
	CHECK_ERR(peek(PTRACE_PEEKDATA, victim, 0, &w), ESRCH);
}

int main(int argc, char **argv)
{
	if (argc > 1 && !strcmp(argv[1], "getppid"))
		return syscall(SYS_getppid) > 0 ? 0 : 1;
	test_exec_and_syscall_stops(argv[0]);
	test_int3_breakpoint();
	test_hw_watchpoint();
	test_getregset_xstate();
	test_unprivileged_refused();
	return utest_result();
}
