/* Address spaces on a CPU: creation and destruction of the x86 context,
 * switching and lazy use by kernel threads. */
#pragma once

#include <arch/tlbflush.h>
#include <korvu/mm_types.h>

extern "C" {
/* Identity counter of address spaces: init_mm has 1, never reused. */
extern atomic64_t last_mm_ctx_id;
int init_new_context(struct task_struct *tsk, struct mm_struct *mm);
void destroy_context(struct mm_struct *mm);
}

static inline void activate_mm(struct mm_struct *prev, struct mm_struct *next) { switch_mm(prev, next, nullptr); }
/* The hooks run at tear-down: the para-virtual one and the LDT release. */
static inline void arch_exit_mmap(struct mm_struct *mm) {}
