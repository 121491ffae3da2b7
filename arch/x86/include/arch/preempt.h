/* The per-CPU pre-emption count: one 32-bit word per CPU in pcpu_hot, laid
 * out as <arch/preempt_bits.h> says. The host build has its own
 * (arch/host). */
#pragma once

#include <arch/current.h>
#include <arch/preempt_bits.h>
#include <korvu/compiler.h>

static __always_inline int preempt_count(void)
{
	return this_cpu_read(pcpu_hot.preempt_count) & ~PREEMPT_NEED_RESCHED;
}

/* Keeps the need-resched bit, sets the nesting part. */
static __always_inline void preempt_count_set(int pc)
{
	int old = this_cpu_read(pcpu_hot.preempt_count);

	this_cpu_write(pcpu_hot.preempt_count, (old & PREEMPT_NEED_RESCHED) | (pc & ~PREEMPT_NEED_RESCHED));
}

static __always_inline void __preempt_count_add(int val)
{
	asm volatile("addl %1, %%gs:%0" : "+m"(pcpu_hot.preempt_count) : "ri"(val) : "cc");
}

static __always_inline void __preempt_count_sub(int val)
{
	asm volatile("subl %1, %%gs:%0" : "+m"(pcpu_hot.preempt_count) : "ri"(val) : "cc");
}

/* One decrement that tells whether the count (need-resched bit included)
 * reached zero: pre-emption enabled and a reschedule due. */
static __always_inline bool __preempt_count_dec_and_test(void)
{
	bool zero;

	asm volatile("decl %%gs:%0" : "+m"(pcpu_hot.preempt_count), "=@cce"(zero) : : "memory");
	return zero;
}

/* The count is exactly the given nesting and a reschedule is pending. */
static __always_inline bool should_resched(int preempt_offset)
{
	return this_cpu_read(pcpu_hot.preempt_count) == preempt_offset;
}

static __always_inline void set_preempt_need_resched(void)
{
	asm volatile("andl %1, %%gs:%0" : "+m"(pcpu_hot.preempt_count) : "ri"(~PREEMPT_NEED_RESCHED) : "cc");
}

static __always_inline void clear_preempt_need_resched(void)
{
	asm volatile("orl %1, %%gs:%0" : "+m"(pcpu_hot.preempt_count) : "ri"(PREEMPT_NEED_RESCHED) : "cc");
}

static __always_inline bool test_preempt_need_resched(void)
{
	return !(this_cpu_read(pcpu_hot.preempt_count) & PREEMPT_NEED_RESCHED);
}

#define init_task_preempt_count(p) do { } while (0)
#define init_idle_preempt_count(p, cpu) (per_cpu(pcpu_hot, (cpu)).preempt_count = PREEMPT_DISABLED)
