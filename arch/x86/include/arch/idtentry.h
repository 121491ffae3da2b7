/*
 * System-vector entries: the list of system vectors whose entry stubs the
 * entry code builds, and the C wrappers around their bodies.
 *
 * Every system vector NAME has three functions: sysvec_NAME, reached from
 * the IDT through the stub asm_sysvec_NAME; fred_sysvec_NAME, reached from
 * the flexible-return event dispatcher, which does the entry and exit work
 * itself; and __sysvec_NAME, the body, which acknowledges its interrupt at
 * the local APIC. Two wrapper shapes exist:
 *
 *   DEFINE_IDTENTRY_SYSVEC(name): the body runs inside irq_enter_rcu and
 *   irq_exit_rcu (so pending soft interrupts run on the way out), on this
 *   CPU's interrupt stack unless the interrupt came from user mode or is
 *   nested on that stack.
 *
 *   DEFINE_IDTENTRY_SYSVEC_SIMPLE(name): the body runs with one
 *   hard-interrupt level added directly, on the current stack.
 *
 * Adding a vector: a DECLARE_IDTENTRY_SYSVEC line below (which makes the
 * stub), and a DEFINE_IDTENTRY_SYSVEC or _SIMPLE with its body.
 */
#pragma once

#include <arch/irq_vectors.h>

#ifndef __ASSEMBLY__

#include <arch/hardirq.h>
#include <arch/irq.h>
#include <arch/ptrace.h>
#include <korvu/entry-common.h>
#include <korvu/hardirq.h>

extern "C" {
/* Runs fn(a, b, c) with the stack pointer at tos, the top slot of an
 * interrupt stack, where the current stack pointer is saved so that stack
 * walks cross back to the interrupted stack. */
void __call_on_irqstack(void (*fn)(void *, void *, unsigned long), void *a, void *b, unsigned long c,
			void *tos);
}

/* Runs fn(regs, vector) between irq_enter_rcu and irq_exit_rcu, on this
 * CPU's interrupt stack unless the interrupt came from user mode (the task
 * stack is then nearly empty) or nests on the interrupt stack already. */
void run_irq_on_irqstack_cond(void (*fn)(struct pt_regs *regs, u32 vector), struct pt_regs *regs, u32 vector);

#define DECLARE_IDTENTRY_SYSVEC(vector, func)             \
	extern "C" {                                      \
	void asm_##func(void);                            \
	void func(struct pt_regs *regs);                  \
	void fred_##func(struct pt_regs *regs);           \
	}

/* The bodies take regs only; the vector argument of the stack switch is
 * not theirs. */
#define __SYSVEC_ON_STACK(func) \
	[](struct pt_regs *regs, u32 vector) { func(regs); }

#define DEFINE_IDTENTRY_SYSVEC(func)                                      \
	static void __##func(struct pt_regs *regs);                       \
	extern "C" void func(struct pt_regs *regs)                        \
	{                                                                 \
		irqentry_state_t state = irqentry_enter(regs);            \
                                                                          \
		kvm_set_cpu_l1tf_flush_l1d();                             \
		run_irq_on_irqstack_cond(__SYSVEC_ON_STACK(__##func), regs, 0); \
		irqentry_exit(regs, state);                               \
	}                                                                 \
	extern "C" void fred_##func(struct pt_regs *regs)                 \
	{                                                                 \
		run_irq_on_irqstack_cond(__SYSVEC_ON_STACK(__##func), regs, 0); \
	}                                                                 \
	static void __##func(struct pt_regs *regs)

#define DEFINE_IDTENTRY_SYSVEC_SIMPLE(func)                    \
	static __always_inline void __##func(struct pt_regs *regs); \
	extern "C" void func(struct pt_regs *regs)             \
	{                                                      \
		irqentry_state_t state = irqentry_enter(regs); \
                                                               \
		kvm_set_cpu_l1tf_flush_l1d();                  \
		__irq_enter_raw();                             \
		__##func(regs);                                \
		__irq_exit_raw();                              \
		irqentry_exit(regs, state);                    \
	}                                                      \
	extern "C" void fred_##func(struct pt_regs *regs)      \
	{                                                      \
		__irq_enter_raw();                             \
		__##func(regs);                                \
		__irq_exit_raw();                              \
	}                                                      \
	static __always_inline void __##func(struct pt_regs *regs)

#else /* __ASSEMBLY__ */

#define DECLARE_IDTENTRY_SYSVEC(vector, func) idtentry_sysvec vector func

#endif /* __ASSEMBLY__ */

/* The system vectors with entry stubs. */
DECLARE_IDTENTRY_SYSVEC(ERROR_APIC_VECTOR, sysvec_error_interrupt);
DECLARE_IDTENTRY_SYSVEC(SPURIOUS_APIC_VECTOR, sysvec_spurious_apic_interrupt);
DECLARE_IDTENTRY_SYSVEC(LOCAL_TIMER_VECTOR, sysvec_apic_timer_interrupt);
DECLARE_IDTENTRY_SYSVEC(X86_PLATFORM_IPI_VECTOR, sysvec_x86_platform_ipi);
DECLARE_IDTENTRY_SYSVEC(POSTED_INTR_VECTOR, sysvec_kvm_posted_intr_ipi);
DECLARE_IDTENTRY_SYSVEC(POSTED_INTR_WAKEUP_VECTOR, sysvec_kvm_posted_intr_wakeup_ipi);
DECLARE_IDTENTRY_SYSVEC(POSTED_INTR_NESTED_VECTOR, sysvec_kvm_posted_intr_nested_ipi);
DECLARE_IDTENTRY_SYSVEC(THERMAL_APIC_VECTOR, sysvec_thermal);
DECLARE_IDTENTRY_SYSVEC(RESCHEDULE_VECTOR, sysvec_reschedule_ipi);
DECLARE_IDTENTRY_SYSVEC(CALL_FUNCTION_VECTOR, sysvec_call_function);
DECLARE_IDTENTRY_SYSVEC(CALL_FUNCTION_SINGLE_VECTOR, sysvec_call_function_single);
DECLARE_IDTENTRY_SYSVEC(REBOOT_VECTOR, sysvec_reboot);
DECLARE_IDTENTRY_SYSVEC(IRQ_WORK_VECTOR, sysvec_irq_work);
