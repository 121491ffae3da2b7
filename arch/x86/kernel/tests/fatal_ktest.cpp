// Kernel faults that nothing repairs. Each case ends the run with an oops
// report and a panic; boot tests select one at a time and check the report.
#include <arch/processor.h>
#include <korvu/ktest.h>

KTEST_DESTRUCTIVE(fatal, page_fault)
{
	/* The hole between the vmalloc area and the page-record map is never
	 * mapped. */
	(void)*(volatile unsigned long *)0xffffe90000000000UL;
}

KTEST_DESTRUCTIVE(fatal, null_pointer)
{
	unsigned long val, addr = 8;

	asm volatile("movq (%1), %0" : "=r"(val) : "r"(addr) : "memory");
}

KTEST_DESTRUCTIVE(fatal, invalid_opcode)
{
	asm volatile("ud2");
}

KTEST_DESTRUCTIVE(fatal, general_protection)
{
	unsigned long val, bad = 0xdead000000000000UL;

	asm volatile("movq (%1), %0" : "=r"(val) : "r"(bad) : "memory");
}

KTEST_DESTRUCTIVE(fatal, divide_error)
{
	unsigned long ax = 1, dx = 0, zero = 0;

	asm volatile("divq %2" : "+a"(ax), "+d"(dx) : "r"(zero));
}

KTEST_DESTRUCTIVE(fatal, double_fault)
{
	/* A push on an unmapped stack faults, and so does delivering that
	 * fault on the same stack: a double fault, taken on its own stack. */
	asm volatile("movq $0xffffe90000100000, %%rsp\n"
		     "pushq $0" ::: "memory");
}
