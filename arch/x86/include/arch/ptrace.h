/* The register frame saved at every kernel entry. */
#pragma once

#include <korvu/types.h>

struct pt_regs {
	unsigned long r15;
	unsigned long r14;
	unsigned long r13;
	unsigned long r12;
	unsigned long bp;
	unsigned long bx;
	unsigned long r11;
	unsigned long r10;
	unsigned long r9;
	unsigned long r8;
	unsigned long ax;
	unsigned long cx;
	unsigned long dx;
	unsigned long si;
	unsigned long di;
	/* The system-call number, or the exception's error code. */
	unsigned long orig_ax;
	/* The hardware frame. */
	unsigned long ip;
	unsigned long cs;
	unsigned long flags;
	unsigned long sp;
	unsigned long ss;
};
static_assert(sizeof(struct pt_regs) == 21 * 8);
static_assert(offsetof(struct pt_regs, orig_ax) == 120);

static inline bool user_mode(const struct pt_regs *regs) { return regs->cs & 3; }
static inline unsigned long instruction_pointer(const struct pt_regs *regs) { return regs->ip; }
static inline unsigned long kernel_stack_pointer(const struct pt_regs *regs) { return regs->sp; }

extern "C" {
/* The pt_regs slot of a register in the processor's encoding (0 AX ... 15 R15). */
unsigned long *pt_regs_nr(struct pt_regs *regs, int nr);
void user_single_step_report(struct pt_regs *regs);
}

/* The instruction pointer a profile sample records. */
extern "C" {
unsigned long profile_pc(struct pt_regs *regs);
}
