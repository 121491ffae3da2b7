/* The generic layer between the entry stubs and the rest of the kernel:
 * system-call entry work, the work done on every return to user mode, and
 * the bookkeeping around exception and interrupt handlers. */
#pragma once

#include <korvu/types.h>

struct pt_regs;
struct kvm_vcpu;

/* Bits of thread_info::syscall_work, each set by the feature that wants
 * to see the task's system calls. */
enum syscall_work_bit {
	SYSCALL_WORK_BIT_SECCOMP = 0,
	SYSCALL_WORK_BIT_SYSCALL_TRACEPOINT = 1,
	SYSCALL_WORK_BIT_SYSCALL_TRACE = 2,
	SYSCALL_WORK_BIT_SYSCALL_EMU = 3,
	SYSCALL_WORK_BIT_SYSCALL_AUDIT = 4,
	SYSCALL_WORK_BIT_SYSCALL_USER_DISPATCH = 5,
	SYSCALL_WORK_BIT_SYSCALL_EXIT_TRAP = 6,
};

#define SYSCALL_WORK_SECCOMP (1UL << SYSCALL_WORK_BIT_SECCOMP)
#define SYSCALL_WORK_SYSCALL_TRACEPOINT (1UL << SYSCALL_WORK_BIT_SYSCALL_TRACEPOINT)
#define SYSCALL_WORK_SYSCALL_TRACE (1UL << SYSCALL_WORK_BIT_SYSCALL_TRACE)
#define SYSCALL_WORK_SYSCALL_EMU (1UL << SYSCALL_WORK_BIT_SYSCALL_EMU)
#define SYSCALL_WORK_SYSCALL_AUDIT (1UL << SYSCALL_WORK_BIT_SYSCALL_AUDIT)
#define SYSCALL_WORK_SYSCALL_USER_DISPATCH (1UL << SYSCALL_WORK_BIT_SYSCALL_USER_DISPATCH)
#define SYSCALL_WORK_SYSCALL_EXIT_TRAP (1UL << SYSCALL_WORK_BIT_SYSCALL_EXIT_TRAP)

/* Work on the way in, and the one-time work on the way out of a call:
 * seccomp and emulation alone need nothing after the call. */
#define SYSCALL_WORK_ENTER                                                                               \
	(SYSCALL_WORK_SECCOMP | SYSCALL_WORK_SYSCALL_TRACEPOINT | SYSCALL_WORK_SYSCALL_TRACE |           \
	 SYSCALL_WORK_SYSCALL_EMU | SYSCALL_WORK_SYSCALL_AUDIT | SYSCALL_WORK_SYSCALL_USER_DISPATCH)
#define SYSCALL_WORK_EXIT                                                                                \
	(SYSCALL_WORK_SYSCALL_TRACEPOINT | SYSCALL_WORK_SYSCALL_TRACE | SYSCALL_WORK_SYSCALL_AUDIT |      \
	 SYSCALL_WORK_SYSCALL_USER_DISPATCH | SYSCALL_WORK_SYSCALL_EXIT_TRAP)
static_assert(SYSCALL_WORK_ENTER == 0x3f);
static_assert(SYSCALL_WORK_EXIT == 0x76);

/* The exit reason a virtual CPU reports when a signal interrupted it. */
#define KVM_EXIT_INTR 10

typedef struct irqentry_state {
	union {
		bool exit_rcu;
		bool lockdep;
	};
} irqentry_state_t;

extern "C" {
irqentry_state_t irqentry_enter(struct pt_regs *regs);
void irqentry_exit(struct pt_regs *regs, irqentry_state_t state);
irqentry_state_t irqentry_nmi_enter(struct pt_regs *regs);
void irqentry_nmi_exit(struct pt_regs *regs, irqentry_state_t irq_state);
void irqentry_enter_from_user_mode(struct pt_regs *regs);
void irqentry_exit_to_user_mode(struct pt_regs *regs);
void raw_irqentry_exit_cond_resched(void);

long syscall_trace_enter(struct pt_regs *regs, long syscall, unsigned long work);
void syscall_enter_from_user_mode_prepare(struct pt_regs *regs);
void syscall_exit_to_user_mode_prepare(struct pt_regs *regs);
void syscall_exit_to_user_mode_work(struct pt_regs *regs);
void syscall_exit_to_user_mode(struct pt_regs *regs);
unsigned long exit_to_user_mode_loop(struct pt_regs *regs, unsigned long ti_work);
void arch_exit_to_user_mode_prepare(struct pt_regs *regs, unsigned long ti_work);
int xfer_to_guest_mode_handle_work(struct kvm_vcpu *vcpu);

/* Signal delivery on the way to user mode; the architecture's signal
 * code provides it. */
void arch_do_signal_or_restart(struct pt_regs *regs);
}

/* Set by "randomize_kstack_offset=": each system call shifts its stack by a
 * random offset. */
extern "C" {
extern bool randomize_kstack_offset;
}
