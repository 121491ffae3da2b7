/* Address spaces on a CPU: creation and destruction of the x86 context,
 * switching and lazy use by kernel threads. */
#pragma once

#include <arch/desc.h>
#include <arch/tlbflush.h>
#include <korvu/mm_types.h>

/* An address space's local descriptor table; never changed once
 * installed. slot is the alias slot it is mapped at, -1 when none. */
struct ldt_struct {
	struct desc_struct *entries;
	unsigned int nr_entries;
	int slot;
};

extern "C" {
/* Identity counter of address spaces: init_mm has 1, never reused. */
extern atomic64_t last_mm_ctx_id;
int init_new_context(struct task_struct *tsk, struct mm_struct *mm);
void destroy_context(struct mm_struct *mm);

int ldt_dup_context(struct mm_struct *old_mm, struct mm_struct *mm);
void destroy_context_ldt(struct mm_struct *mm);
void ldt_arch_exit_mmap(struct mm_struct *mm);
void load_mm_ldt(struct mm_struct *mm);
void switch_ldt(struct mm_struct *prev, struct mm_struct *next);
}

static inline void activate_mm(struct mm_struct *prev, struct mm_struct *next) { switch_mm(prev, next, nullptr); }
/* The hooks run at tear-down: the para-virtual one and the LDT release. */
static inline void arch_exit_mmap(struct mm_struct *mm) { ldt_arch_exit_mmap(mm); }
