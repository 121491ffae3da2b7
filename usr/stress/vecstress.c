/* Vector registers that must survive everything the kernel does between
 * two instructions: system calls, preemption, signal delivery and return
 * (with a handler that fills every register with its own values), and a
 * fork in the middle of the work.
 *
 *   vecstress ITERATIONS SEED
 *
 * Each iteration loads all sixteen SSE registers and a rounding mode,
 * yields and spins in one block of code that no compiler can touch, and
 * checks that each register still holds what it was given. A 1 ms timer
 * interrupts it all the while. Prints "vecstress: N iterations ok" and
 * exits 0, or names the first difference and exits 2.
 */
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

typedef uint8_t regs_t[16][16];

static volatile sig_atomic_t handler_failures, handler_runs;

static void fill(regs_t r, uint32_t seed)
{
	for (int i = 0; i < 16; i++)
		for (int j = 0; j < 16; j++) {
			seed = seed * 1103515245u + 12345u;
			r[i][j] = (uint8_t)(seed >> 16);
		}
}

/* Loads every register and the rounding mode from in, makes spins system
 * calls with busy work between them, and stores the registers and the
 * control word to out. */
static void hold(const regs_t in, regs_t out, uint32_t mxcsr_in, uint32_t *mxcsr_out, long spins)
{
	__asm__ volatile("ldmxcsr %[mi]\n\t"
			 "movdqu 0(%[in]), %%xmm0\n\t"
			 "movdqu 16(%[in]), %%xmm1\n\t"
			 "movdqu 32(%[in]), %%xmm2\n\t"
			 "movdqu 48(%[in]), %%xmm3\n\t"
			 "movdqu 64(%[in]), %%xmm4\n\t"
			 "movdqu 80(%[in]), %%xmm5\n\t"
			 "movdqu 96(%[in]), %%xmm6\n\t"
			 "movdqu 112(%[in]), %%xmm7\n\t"
			 "movdqu 128(%[in]), %%xmm8\n\t"
			 "movdqu 144(%[in]), %%xmm9\n\t"
			 "movdqu 160(%[in]), %%xmm10\n\t"
			 "movdqu 176(%[in]), %%xmm11\n\t"
			 "movdqu 192(%[in]), %%xmm12\n\t"
			 "movdqu 208(%[in]), %%xmm13\n\t"
			 "movdqu 224(%[in]), %%xmm14\n\t"
			 "movdqu 240(%[in]), %%xmm15\n\t"
			 "1:\n\t"
			 "mov $24, %%eax\n\t" /* sched_yield */
			 "syscall\n\t"
			 "mov $3000, %%ecx\n\t"
			 "2: dec %%ecx\n\t"
			 "jnz 2b\n\t"
			 "dec %[spins]\n\t"
			 "jnz 1b\n\t"
			 "movdqu %%xmm0, 0(%[out])\n\t"
			 "movdqu %%xmm1, 16(%[out])\n\t"
			 "movdqu %%xmm2, 32(%[out])\n\t"
			 "movdqu %%xmm3, 48(%[out])\n\t"
			 "movdqu %%xmm4, 64(%[out])\n\t"
			 "movdqu %%xmm5, 80(%[out])\n\t"
			 "movdqu %%xmm6, 96(%[out])\n\t"
			 "movdqu %%xmm7, 112(%[out])\n\t"
			 "movdqu %%xmm8, 128(%[out])\n\t"
			 "movdqu %%xmm9, 144(%[out])\n\t"
			 "movdqu %%xmm10, 160(%[out])\n\t"
			 "movdqu %%xmm11, 176(%[out])\n\t"
			 "movdqu %%xmm12, 192(%[out])\n\t"
			 "movdqu %%xmm13, 208(%[out])\n\t"
			 "movdqu %%xmm14, 224(%[out])\n\t"
			 "movdqu %%xmm15, 240(%[out])\n\t"
			 "stmxcsr %[mo]"
			 : [spins] "+r"(spins), [mo] "=m"(*mxcsr_out)
			 : [in] "r"(in), [out] "r"(out), [mi] "m"(mxcsr_in)
			 : "rax", "rcx", "r11", "memory", "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6",
			   "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

/* Round toward zero, all exceptions masked: not the default. */
#define MXCSR_MAIN 0x7f80u
#define MXCSR_HANDLER 0x1f80u

static int check(const char *who, long iter, const regs_t want, const regs_t got, uint32_t mxcsr_want,
		 uint32_t mxcsr_got)
{
	for (int i = 0; i < 16; i++)
		if (memcmp(want[i], got[i], 16)) {
			fprintf(stderr, "vecstress: %s: xmm%d differs after iteration %ld\n", who, i, iter);
			return 1;
		}
	/* The exception flags may be set by the work; the controls may not change. */
	if ((mxcsr_got & ~0x3fu) != mxcsr_want) {
		fprintf(stderr, "vecstress: %s: mxcsr %#x, want %#x, after iteration %ld\n", who, mxcsr_got, mxcsr_want,
			iter);
		return 1;
	}
	return 0;
}

/* The handler fills every register with values of its own and checks
 * that they held while it ran; its return must bring the others back. */
static void on_timer(int sig)
{
	regs_t in, out;
	uint32_t mx;

	fill(in, 0xabcd0000u + (uint32_t)handler_runs);
	hold(in, out, MXCSR_HANDLER, &mx, 1);
	if (check("handler", handler_runs, in, out, MXCSR_HANDLER, mx))
		handler_failures++;
	handler_runs++;
}

static int work(const char *who, long iterations, uint32_t seed, long spins)
{
	for (long i = 0; i < iterations; i++) {
		regs_t in, out;
		uint32_t mx;

		fill(in, seed + (uint32_t)i);
		hold(in, out, MXCSR_MAIN, &mx, spins);
		if (check(who, i, in, out, MXCSR_MAIN, mx))
			return 1;
	}
	return 0;
}

int main(int argc, char **argv)
{
	long iterations = argc > 1 ? atol(argv[1]) : 100;
	uint32_t seed = argc > 2 ? (uint32_t)strtoul(argv[2], NULL, 0) : 1;
	struct itimerval every_ms = {{0, 1000}, {0, 1000}};
	struct sigaction sa;
	int failed = 0;

	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_timer;
	sa.sa_flags = SA_RESTART;
	sigaction(SIGALRM, &sa, NULL);
	setitimer(ITIMER_REAL, &every_ms, NULL);

	for (long done = 0; done < iterations && !failed; done += 16) {
		pid_t pid;
		int status;

		failed |= work("main", 16, seed + (uint32_t)done, 8);
		/* A child made in the middle checks its own copy of the state. */
		pid = fork();
		if (pid == 0)
			_exit(work("child", 4, seed ^ 0x5a5a5a5au, 4) || handler_failures ? 2 : 0);
		if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status)) {
			fprintf(stderr, "vecstress: child %d ended with status %#x\n", pid, status);
			failed = 1;
		}
	}
	setitimer(ITIMER_REAL, &(struct itimerval){{0, 0}, {0, 0}}, NULL);
	if (failed || handler_failures)
		return 2;
	printf("vecstress: %ld iterations ok\n", iterations);
	return 0;
}
