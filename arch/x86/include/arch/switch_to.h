/* The register and stack switch between two tasks. */
#pragma once

struct task_struct;

extern "C" {
/* Saves prev's callee-saved registers and stack, resumes next; returns the
 * task that ran before on next's stack. */
struct task_struct *__switch_to_asm(struct task_struct *prev, struct task_struct *next);
struct task_struct *__switch_to(struct task_struct *prev, struct task_struct *next);
void ret_from_fork_asm(void);
}

#define switch_to(prev, next, last) ((last) = __switch_to_asm((prev), (next)))

/* The switch's rare work: I/O bitmaps, debug registers, speculation
 * controls that differ between the two tasks. */
extern "C" {
void __switch_to_xtra(struct task_struct *prev, struct task_struct *next);
}
