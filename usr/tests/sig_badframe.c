/* rt_sigreturn reads the frame a handler left: changes a handler makes to
 * it take effect, and a frame that cannot be read or restored ends in
 * SIGSEGV. With no stack left to run a handler on, that kills the process
 * even where the program handles SIGSEGV. */
#define _GNU_SOURCE
#include <stdint.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>

#include "sigtest.h"
#include "utest.h"

/* rt_sigreturn with the stack pointer at sp, from no handler at all. */
static void sigreturn_at(uintptr_t sp)
{
	__asm__ volatile("mov %0, %%rsp\n\tsyscall" : : "r"(sp), "a"((long)SYS_rt_sigreturn) : "memory");
	__builtin_unreachable();
}

static void sp_unmapped(void) { sigreturn_at(0x1000); }
static void sp_kernel(void) { sigreturn_at(0xffffffff81000000UL); }
static void sp_noncanonical(void) { sigreturn_at(0x8000000000000000UL); }

/* A handler that spoils one field of its own frame. */
static void (*spoil)(ucontext_t *);
static void spoiling_handler(int sig, siginfo_t *si, void *uc)
{
	(void)sig;
	(void)si;
	spoil(uc);
}
static void spoil_fpstate_unmapped(ucontext_t *uc) { uc->uc_mcontext.fpregs = (fpregset_t)0x10; }
static void spoil_fpstate_kernel(ucontext_t *uc) { uc->uc_mcontext.fpregs = (fpregset_t)0xffffffff81000000UL; }
/* An area that runs off the end of the mapping. */
static char *last_page;
static void spoil_fpstate_cut(ucontext_t *uc) { uc->uc_mcontext.fpregs = (fpregset_t)(last_page + 4096 - 256); }
static void spoil_ip_noncanonical(ucontext_t *uc) { uc->uc_mcontext.gregs[REG_RIP] = 0x8000000000000000L; }
/* A byte of the XSAVE header that must be 0; only frames saved with
 * XSAVE have one. Such a frame carries a marker in the software bytes of
 * the legacy area and a second one right after the XSAVE image. */
#define XSTATE_MAGIC1 0x46505853U
#define XSTATE_MAGIC2 0x46505845U
#define SKIPPED 42
static void spoil_xsave_header(ucontext_t *uc)
{
	uint8_t *area = (uint8_t *)uc->uc_mcontext.fpregs;
	uint32_t xstate_size = *(uint32_t *)(area + 464 + 16);

	if (*(uint32_t *)(area + 464) != XSTATE_MAGIC1 || xstate_size > 65536 ||
	    *(uint32_t *)(area + xstate_size) != XSTATE_MAGIC2)
		_exit(SKIPPED);
	area[512 + 16] = 1;
}
/* The selectors share one word: CS in bits 0-15, SS in bits 48-63. */
static void spoil_cs(ucontext_t *uc) { uc->uc_mcontext.gregs[REG_CSGSFS] &= ~0xffffL; }
static void spoil_ss(ucontext_t *uc) { uc->uc_mcontext.gregs[REG_CSGSFS] &= ~(0xffffL << 48); }

static void run_spoiled(void)
{
	set_action(SIGUSR1, spoiling_handler, 0);
	raise(SIGUSR1);
}
#define SPOILED(fn)                                                                                   \
	static void with_##fn(void)                                                                   \
	{                                                                                             \
		spoil = fn;                                                                           \
		run_spoiled();                                                                        \
	}
SPOILED(spoil_fpstate_unmapped)
SPOILED(spoil_fpstate_kernel)
SPOILED(spoil_fpstate_cut)
SPOILED(spoil_ip_noncanonical)
SPOILED(spoil_xsave_header)
SPOILED(spoil_cs)
SPOILED(spoil_ss)

static void on_segv(int sig) { (void)sig; _exit(100); }

/* Runs body in a child; returns its wait status. */
static int in_child(void (*body)(void), int handle_segv)
{
	pid_t pid = fork();

	if (pid == 0) {
		if (handle_segv)
			set_disposition(SIGSEGV, on_segv);
		body();
		_exit(0);
	}
	return reap(pid);
}

/* The handler's changes to the saved mask and registers are applied. */
static volatile long marker;
static void change_frame(int sig, siginfo_t *si, void *uc)
{
	ucontext_t *u = uc;
	(void)sig;
	(void)si;
	sigaddset(&u->uc_sigmask, SIGUSR2);
	u->uc_mcontext.gregs[REG_RBX] = 0x1234abcd;
}

int main(void)
{
	static const struct {
		const char *name;
		void (*body)(void);
		int stack_bad; /* a SIGSEGV handler cannot run either */
	} cases[] = {
		{"unmapped stack", sp_unmapped, 1},
		{"kernel stack", sp_kernel, 1},
		{"non-canonical stack", sp_noncanonical, 1},
		{"unmapped FPU area", with_spoil_fpstate_unmapped, 0},
		{"kernel FPU area", with_spoil_fpstate_kernel, 0},
		{"FPU area cut short", with_spoil_fpstate_cut, 0},
		{"non-canonical ip", with_spoil_ip_noncanonical, 0},
		{"reserved XSAVE header bytes", with_spoil_xsave_header, 0},
		{"null code segment", with_spoil_cs, 0},
		{"null stack segment", with_spoil_ss, 0},
	};

	last_page = mmap(NULL, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(last_page != MAP_FAILED);
	CHECK_EQ(munmap(last_page + 4096, 4096), 0);

	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		for (int handle = 0; handle < 2; handle++) {
			int status = in_child(cases[i].body, handle);
			if (WIFEXITED(status) && WEXITSTATUS(status) == SKIPPED) {
				printf("%s: not saved with XSAVE here\n", cases[i].name);
				continue;
			}
			int killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
			int handled = WIFEXITED(status) && WEXITSTATUS(status) == 100;
			if (handle && !cases[i].stack_bad ? !handled : !killed) {
				fprintf(stderr, "%s%s: status %#x\n", cases[i].name, handle ? " (handled)" : "",
					status);
				CHECK(0);
			}
		}
	}

	CHECK_EQ(set_action(SIGUSR1, change_frame, 0), 0);
	long rbx = 0;
	__asm__ volatile("xor %%ebx, %%ebx\n\tsyscall"
			 : "=b"(rbx)
			 : "a"((long)SYS_kill), "D"((long)getpid()), "S"((long)SIGUSR1)
			 : "rcx", "r11", "memory");
	marker = rbx;
	CHECK_EQ(marker, 0x1234abcd);
	sigset_t cur;
	CHECK_EQ(sigprocmask(SIG_BLOCK, NULL, &cur), 0);
	CHECK(sigismember(&cur, SIGUSR2));
	return utest_result();
}
