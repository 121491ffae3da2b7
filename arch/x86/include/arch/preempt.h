/* The per-CPU pre-emption count.
 *
 * One 32-bit word per CPU in pcpu_hot: the pre-emption, soft-interrupt,
 * hard-interrupt and NMI nesting counts below bit 31, and in bit 31 the
 * inverse of "a reschedule is pending" (set = nothing pending). The word is
 * therefore 0 exactly when pre-emption is enabled and a reschedule is due,
 * so preempt_enable() tests one decrement for zero.
 *
 * The host build has no scheduler: each host thread is a processor with a
 * plain counter of its own, and bit 31 is never used there. */
#pragma once

#include <korvu/compiler.h>

#define PREEMPT_NEED_RESCHED ((int)0x80000000)
#define PREEMPT_ENABLED (0 + PREEMPT_NEED_RESCHED)
/* A new task starts with two pre-emption disables: the caller of __schedule
 * and the run-queue lock, both released on its first run. */
#define INIT_PREEMPT_COUNT PREEMPT_ENABLED
#define FORK_PREEMPT_COUNT (2 + PREEMPT_ENABLED)

#ifdef __KORVU_HOST__
extern "C" thread_local int __preempt_count;

static __always_inline int preempt_count(void) { return __preempt_count & ~PREEMPT_NEED_RESCHED; }
static __always_inline void preempt_count_set(int pc) { __preempt_count = pc; }
static __always_inline void __preempt_count_add(int val) { __preempt_count += val; }
static __always_inline void __preempt_count_sub(int val) { __preempt_count -= val; }
static __always_inline bool __preempt_count_dec_and_test(void) { __preempt_count -= 1; return false; }
static __always_inline bool should_resched(int preempt_offset) { return false; }
static __always_inline void set_preempt_need_resched(void) {}
static __always_inline void clear_preempt_need_resched(void) {}
static __always_inline bool test_preempt_need_resched(void) { return false; }
#else
#include <arch/current.h>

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
#endif

#define init_task_preempt_count(p) do { } while (0)
#define init_idle_preempt_count(p, cpu) (per_cpu(pcpu_hot, (cpu)).preempt_count = PREEMPT_DISABLED)
