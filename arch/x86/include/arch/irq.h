/* x86 interrupt dispatch: the per-CPU vector table, the per-CPU interrupt
 * stacks and the entry points of the interrupt code. */
#pragma once

#include <arch/irq_vectors.h>
#include <korvu/percpu.h>
#include <korvu/types.h>

struct irq_desc;
struct pt_regs;

#define IRQ_STACK_SIZE (16 * 1024)

/* Each CPU's interrupt stack, mapped with a guard page below it. */
struct irq_stack {
	char stack[IRQ_STACK_SIZE];
};

/* Per CPU: the descriptor that owns each vector, or one of the sentinels.
 * The two error-pointer sentinels lie in the error range, so one test for
 * "NULL or error value" separates live entries from all three. */
typedef struct irq_desc *vector_irq_t[NR_VECTORS];
#define VECTOR_UNUSED nullptr
#define VECTOR_SHUTDOWN ((struct irq_desc *)-1L)     /* released, may still be in flight */
#define VECTOR_RETRIGGERED ((struct irq_desc *)-2L) /* re-raised elsewhere */

extern "C" {
DECLARE_PER_CPU(vector_irq_t, vector_irq);

/* The vector allocator's lock: entries of vector_irq change under it. */
void lock_vector_lock(void);
void unlock_vector_lock(void);

/* Maps cpu's interrupt stack; 0 or -ENOMEM. Idempotent. */
int irq_init_percpu_irqstack(unsigned int cpu);
/* On a CPU going offline, after it left the online mask, interrupts off:
 * moves its lines away and empties its vector table. */
void fixup_irqs(void);

/* The C entry of every device vector: the stub pushed the vector in the
 * error-code slot. */
void common_interrupt(struct pt_regs *regs, unsigned long error_code);
void __common_interrupt(struct pt_regs *regs, u32 vector);
void spurious_interrupt(struct pt_regs *regs, unsigned long error_code);

/* Where the per-vector stubs begin: 16 bytes apart, in vector order. */
extern const char irq_entries_start[];
extern const char spurious_entries_start[];

/* The saved registers of the interrupt this CPU is handling. */
DECLARE_PER_CPU(struct pt_regs *, __irq_regs);

/* The platform-IPI hook. Until Hyper-V guests: nothing sets it. */
extern void (*x86_platform_ipi_callback)(void);
void kvm_set_posted_intr_wakeup_handler(void (*handler)(void));
}

static inline struct pt_regs *get_irq_regs(void) { return this_cpu_read(__irq_regs); }

/* Makes regs the current interrupt's registers; returns the previous ones
 * for the caller to restore. */
static inline struct pt_regs *set_irq_regs(struct pt_regs *new_regs)
{
	struct pt_regs *old_regs = this_cpu_read(__irq_regs);

	this_cpu_write(__irq_regs, new_regs);
	return old_regs;
}

/* Allocates a processor's interrupt stack before it first runs. */
extern "C" {
int irq_init_percpu_irqstack(unsigned int cpu);
}
