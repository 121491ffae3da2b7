// Busy-wait delays: a calibrated instruction loop until a trustworthy
// time-stamp counter is known, then a counter poll, or a timed wait
// (MWAITX or TPAUSE) that lets the processor idle lightly.
#include <arch/cpu.h>
#include <arch/cpufeature.h>
#include <arch/msr.h>
#include <arch/processor.h>
#include <korvu/delay.h>
#include <korvu/kernel.h>
#include <korvu/percpu.h>
#include <korvu/preempt.h>
#include <korvu/smp.h>

static void delay_loop(u64 __loops);
static void delay_tsc(u64 cycles);
static void delay_halt(u64 __cycles);

/* The loop-count delay in use, and the timed-wait primitive behind
 * delay_halt. */
static void (*delay_fn)(u64) = delay_loop;
static void (*delay_halt_fn)(u64 start, u64 cycles);

/* Decrements to zero in a 16-byte aligned loop, then once more. */
static void delay_loop(u64 __loops)
{
	unsigned long loops = (unsigned long)__loops;

	asm volatile("	test %0,%0\n"
		     "	jz 3f\n"
		     "	jmp 1f\n"
		     ".align 16\n"
		     "1:	jmp 2f\n"
		     ".align 16\n"
		     "2:	dec %0\n"
		     "	jnz 2b\n"
		     "3:	dec %0\n"
		     : "+a"(loops)
		     :);
}

/* Polls the counter; a move to another processor keeps the time already
 * spent and starts afresh on the new counter. */
static void delay_tsc(u64 cycles)
{
	u64 bclock, now;
	int cpu;

	preempt_disable();
	cpu = smp_processor_id();
	bclock = rdtsc_ordered();
	for (;;) {
		now = rdtsc_ordered();
		if ((now - bclock) >= cycles)
			break;

		preempt_enable();
		cpu_relax();
		preempt_disable();

		if (cpu != smp_processor_id()) {
			if ((now - bclock) >= cycles)
				break;
			cycles -= (now - bclock);
			cpu = smp_processor_id();
			bclock = rdtsc_ordered();
		}
	}
	preempt_enable();
}

/* TPAUSE until the counter reaches start + cycles, allowing C0.2. */
static void delay_halt_tpause(u64 start, u64 cycles)
{
	u64 until = start + cycles;
	u32 eax = lower_32_bits(until), edx = upper_32_bits(until);

	/* tpause %ecx with ECX = 0 */
	asm volatile(".byte 0x66, 0x0f, 0xae, 0xf1" : : "c"(0), "d"(edx), "a"(eax));
}

/* MWAITX with its timer: stays in C0 for at most the given cycles or until
 * this processor's TSS, which nothing writes, is written. */
static void delay_halt_mwaitx(u64 unused, u64 cycles)
{
	u64 delay = min_t(u64, cycles, 0xffffffffULL);

	/* monitorx: RAX address, ECX extensions, EDX hints */
	asm volatile(".byte 0x0f, 0x01, 0xfa"
		     : : "a"(this_cpu_ptr(&cpu_tss_rw)), "c"(0), "d"(0));
	/* mwaitx: EAX hint 0xf0 (C0), ECX 2 (timer enabled), EBX timeout */
	asm volatile(".byte 0x0f, 0x01, 0xfb" : : "a"(0xf0), "b"((u32)delay), "c"(2));
}

static void delay_halt(u64 __cycles)
{
	u64 start, end, cycles = __cycles;

	if (!cycles)
		return;
	start = rdtsc_ordered();
	for (;;) {
		delay_halt_fn(start, cycles);
		end = rdtsc_ordered();
		if (cycles <= end - start)
			break;
		/* An early wake-up waits again for the rest. */
		cycles -= end - start;
		start = end;
	}
}

extern "C" {

void use_tsc_delay(void)
{
	if (delay_fn == delay_loop)
		delay_fn = delay_tsc;
}

void use_tpause_delay(void)
{
	delay_halt_fn = delay_halt_tpause;
	delay_fn = delay_halt;
}

void use_mwaitx_delay(void)
{
	delay_halt_fn = delay_halt_mwaitx;
	delay_fn = delay_halt;
}

int read_current_timer(unsigned long *timer_val)
{
	if (delay_fn == delay_tsc) {
		*timer_val = rdtsc();
		return 0;
	}
	return -1;
}

void __delay(unsigned long loops) { delay_fn(loops); }

/*
 * xloops is a fraction of a second scaled by 2^32; loops per second are
 * lpj * HZ. The scale is kept exact (HZ / 4 is 62.5 at 250 Hz): rounding it
 * down to 62 would make every delay 0.8% shorter than asked.
 */
void __const_udelay(unsigned long xloops)
{
	unsigned long lpj = this_cpu_read(cpu_info.loops_per_jiffy);
	u32 scaled;

	if (!lpj)
		lpj = loops_per_jiffy;
	scaled = (u32)(xloops * 4);
	__delay((unsigned long)(((unsigned __int128)scaled * (u32)lpj * HZ / 4) >> 32) + 1);
}

/* 2^32 / 10^6 and 2^32 / 10^9, rounded up. */
void __udelay(unsigned long usecs) { __const_udelay(usecs * 0x000010c7); }

void __ndelay(unsigned long nsecs) { __const_udelay(nsecs * 0x00005); }

} // extern "C"
