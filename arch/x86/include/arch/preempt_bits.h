/* The layout of the pre-emption count word: the pre-emption,
 * soft-interrupt, hard-interrupt and NMI nesting counts below bit 31, and
 * in bit 31 the inverse of "a reschedule is pending" (set = nothing
 * pending). The word is therefore 0 exactly when pre-emption is enabled
 * and a reschedule is due, so preempt_enable() tests one decrement for
 * zero. */
#pragma once

#define PREEMPT_NEED_RESCHED ((int)0x80000000)
#define PREEMPT_ENABLED (0 + PREEMPT_NEED_RESCHED)
/* A new task starts with two pre-emption disables: the caller of __schedule
 * and the run-queue lock, both released on its first run. */
#define INIT_PREEMPT_COUNT PREEMPT_ENABLED
#define FORK_PREEMPT_COUNT (2 + PREEMPT_ENABLED)
