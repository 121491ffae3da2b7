/* The pre-emption count of the host build, which has no scheduler: each
 * host thread is a processor with a plain counter of its own
 * (arch/host/sleep_host.cpp), and bit 31 is never used there. */
#pragma once

#include <arch/preempt_bits.h>
#include <korvu/compiler.h>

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

#define init_task_preempt_count(p) do { } while (0)
#define init_idle_preempt_count(p, cpu) (per_cpu(pcpu_hot, (cpu)).preempt_count = PREEMPT_DISABLED)
