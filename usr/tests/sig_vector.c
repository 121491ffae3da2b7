/* Vector registers survive a handler that overwrites them: the xmm
 * registers, the upper halves of the ymm registers when the processor
 * has AVX, MXCSR and the x87 control word, both for a signal taken on the way back from a
 * system call and for one that arrives while the program computes. The
 * handler itself starts from a clean vector state. */
#define _GNU_SOURCE
#include <cpuid.h>
#include <stdint.h>
#include <sys/syscall.h>

#include "sigtest.h"
#include "utest.h"

#define NREGS 16

/* What the handler found on entry, kept for main to check after each run; volatile because the
   handler stores them behind the compiler's back. */
static volatile unsigned handler_mxcsr;
static volatile unsigned short handler_fcw;
static volatile uint64_t handler_xmm15[2];
static int have_avx;

/* Records the control words and xmm15 first, then overwrites them and the other vector registers,
   so the readings show the state the handler was started with and not its own damage. */
static void clobber(int sig, siginfo_t *si, void *uc)
{
	unsigned m;
	(void)sig;
	(void)si;
	(void)uc;
	unsigned short cw;
	__asm__ volatile("stmxcsr %0" : "=m"(m));
	handler_mxcsr = m;
	__asm__ volatile("fnstcw %0" : "=m"(cw));
	handler_fcw = cw;
	cw = 0x007f; /* single precision */
	__asm__ volatile("fldcw %0" : : "m"(cw));
	__asm__ volatile("movdqu %%xmm15, %0" : "=m"(*(uint64_t(*)[2])handler_xmm15));
	m = 0x1f80 | 0x2000; /* round down */
	__asm__ volatile("ldmxcsr %0" : : "m"(m));
	if (have_avx) {
		__asm__ volatile("vpcmpeqb %%ymm0, %%ymm0, %%ymm0\n\t"
#define FILL(n) "vmovdqa %%ymm0, %%ymm" #n "\n\t"
				 FILL(1) FILL(2) FILL(3) FILL(4) FILL(5) FILL(6) FILL(7) FILL(8) FILL(9) FILL(10)
					 FILL(11) FILL(12) FILL(13) FILL(14) FILL(15)
#undef FILL
				 ::
					 : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
					   "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
	} else {
		/* Comparing a register with itself sets every bit whatever it held, so all sixteen end up
		   as ones, unlike any row of the test pattern. */
		__asm__ volatile("pcmpeqb %%xmm0, %%xmm0\n\t"
#define FILL(n) "movdqa %%xmm0, %%xmm" #n "\n\t"
				 FILL(1) FILL(2) FILL(3) FILL(4) FILL(5) FILL(6) FILL(7) FILL(8) FILL(9) FILL(10)
					 FILL(11) FILL(12) FILL(13) FILL(14) FILL(15)
#undef FILL
				 ::
					 : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
					   "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
	}
	handled = 1;
}

static int detect_avx(void)
{
	unsigned a, b, c, d, lo, hi;

	if (!__get_cpuid(1, &a, &b, &c, &d))
		return 0;
	/* OSXSAVE must be checked before xgetbv, which is an invalid instruction without it. */
	if (!(c & bit_AVX) || !(c & bit_OSXSAVE))
		return 0;
	/* XCR0 bits 1 and 2 say that the kernel has enabled SSE and AVX state. Both are needed: 7 & 6
	   is 6 and passes, 3 & 6 is 2 and does not. */
	__asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
	return (lo & 6) == 6;
}

/* Register contents, 32 bytes each (the upper 16 only with AVX). */
static uint8_t in[NREGS][32] __attribute__((aligned(32)));
/* The 32-byte alignment is required by vmovdqa, which faults on a misaligned operand. */
static uint8_t out[NREGS][32] __attribute__((aligned(32)));

#define XMM_CLOBBERS                                                                                   \
	"xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", \
		"xmm12", "xmm13", "xmm14", "xmm15"

#define EACH(op) op(0) op(1) op(2) op(3) op(4) op(5) op(6) op(7) op(8) op(9) op(10) op(11) op(12) op(13) op(14) op(15)
/* Rows are 32 bytes apart even for xmm, so register 3 uses offset 96 in either width. */
#define LOAD_X(n) "movdqa " #n "*32(%[in]), %%xmm" #n "\n\t"
#define STORE_X(n) "movdqa %%xmm" #n ", " #n "*32(%[out])\n\t"
#define LOAD_Y(n) "vmovdqa " #n "*32(%[in]), %%ymm" #n "\n\t"
#define STORE_Y(n) "vmovdqa %%ymm" #n ", " #n "*32(%[out])\n\t"

/* The signal comes back with the kill call itself. */
static void via_syscall(void)
{
	/* Load, call and store share one asm statement so that no compiled code can touch the
	   registers in between. The syscall instruction itself overwrites rcx and r11. */
	if (have_avx)
		__asm__ volatile(EACH(LOAD_Y) "syscall\n\t" EACH(STORE_Y)
				 : "+a"((long){SYS_kill})
				 : [in] "r"(in), [out] "r"(out), "D"((long)getpid()), "S"((long)SIGUSR1)
				 : "rcx", "r11", "memory", XMM_CLOBBERS);
	else
		__asm__ volatile(EACH(LOAD_X) "syscall\n\t" EACH(STORE_X)
				 : "+a"((long){SYS_kill})
				 : [in] "r"(in), [out] "r"(out), "D"((long)getpid()), "S"((long)SIGUSR1)
				 : "rcx", "r11", "memory", XMM_CLOBBERS);
}

/* The signal arrives from another process while this one spins. */
static void via_interrupt(void)
{
	pid_t child = signal_parent_every(20, SIGUSR1);

	/* Forgets a signal that came before this point, so the loop waits for a later one. */
	handled = 0;

	/* The loop reads the flag straight from memory and uses no vector register, so only the
	   handler can disturb the loaded values. */
	if (have_avx)
		__asm__ volatile(EACH(LOAD_Y) "1: pause\n\tcmpl $0, %[flag]\n\tje 1b\n\t" EACH(STORE_Y)
				 :
				 : [in] "r"(in), [out] "r"(out), [flag] "m"(handled)
				 : "memory", "cc", XMM_CLOBBERS);
	else
		__asm__ volatile(EACH(LOAD_X) "1: pause\n\tcmpl $0, %[flag]\n\tje 1b\n\t" EACH(STORE_X)
				 :
				 : [in] "r"(in), [out] "r"(out), [flag] "m"(handled)
				 : "memory", "cc", XMM_CLOBBERS);
	stop_child(child);
}

int main(void)
{
	static const struct {
		const char *name;
		void (*run)(void);
	} paths[] = {{"system call", via_syscall}, {"interrupt", via_interrupt}};
	unsigned width;

	have_avx = detect_avx();
	width = have_avx ? 32 : 16;
	if (!have_avx)
		printf("sig_vector: no AVX, xmm registers only\n");
	CHECK_EQ(set_action(SIGUSR1, clobber, 0), 0);

	for (unsigned p = 0; p < sizeof(paths) / sizeof(paths[0]); p++) {
		/* The pattern differs by register, byte and path: register 1, byte 2 on the first path
		   holds 37 + 22 + 0 + 1 = 60, and 61 on the second. */
		for (unsigned r = 0; r < NREGS; r++)
			for (unsigned b = 0; b < 32; b++)
				in[r][b] = (uint8_t)(r * 37 + b * 11 + p + 1);
		memset(out, 0, sizeof(out));
		/* The rounding bits here, the handler's and the default all differ, so a wrong value shows
		   whether it was leaked or reset. */
		unsigned mx = 0x1f80 | 0x6000, mx_after; /* round toward zero */
		unsigned short cw = 0x0f7f, cw_after;   /* the same for x87 */
		__asm__ volatile("ldmxcsr %0" : : "m"(mx));
		__asm__ volatile("fldcw %0" : : "m"(cw));
		handled = 0;
		handler_mxcsr = 0;
		paths[p].run();
		__asm__ volatile("stmxcsr %0" : "=m"(mx_after));
		__asm__ volatile("fnstcw %0" : "=m"(cw_after));
		/* Back to the default modes before any library code runs. */
		mx = 0x1f80;
		cw = 0x037f;
		__asm__ volatile("ldmxcsr %0" : : "m"(mx));
		__asm__ volatile("fldcw %0" : : "m"(cw));

		if (!handled)
			fprintf(stderr, "%s: no handler ran\n", paths[p].name);
		CHECK(handled >= 1);
		for (unsigned r = 0; r < NREGS; r++) {
			if (memcmp(in[r], out[r], width)) {
				fprintf(stderr, "%s: register %u changed\n", paths[p].name, r);
				CHECK(0);
			}
		}
		CHECK_EQ(mx_after, 0x1f80 | 0x6000);
		CHECK_EQ(handler_mxcsr, 0x1f80);
		CHECK_EQ(cw_after, 0x0f7f);
		CHECK_EQ(handler_fcw, 0x037f);
		/* Row 15 starts with a nonzero byte (44 on the first path), so a register leaked into the
		   handler would show here. */
		CHECK_EQ(handler_xmm15[0] | handler_xmm15[1], 0);
	}
	return utest_result();
}
