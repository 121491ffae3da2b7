/* Context tracking: one word per CPU that tells RCU whether the CPU is in
 * an extended quiescent state (idle, user or guest mode, where it holds no
 * read-side references) and, on CPUs that track user mode, which context it
 * is in; and the nesting counts that make interrupts and NMIs arriving in
 * any of these states come out right.
 *
 * The word's low two bits are the context; the bits above count
 * transitions into and out of quiescent states in steps of CT_RCU_WATCHING,
 * so the CT_RCU_WATCHING bit is set exactly while RCU watches the CPU. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/jump_label.h>
#include <korvu/percpu.h>
#include <korvu/types.h>

enum ctx_state {
	CT_STATE_DISABLED = -1, /* reported while tracking is off */
	CT_STATE_KERNEL = 0,
	CT_STATE_IDLE = 1,
	CT_STATE_USER = 2,
	CT_STATE_GUEST = 3,
	CT_STATE_MAX = 4,
};

/* The counter step of the state word; the bit it sets means "watching". */
#define CT_RCU_WATCHING CT_STATE_MAX
#define CT_STATE_MASK (CT_STATE_MAX - 1)
/* nmi_nesting while the CPU runs normally: far above any real nesting. */
#define CT_NESTING_IRQ_NONIDLE (1L << 62)

struct context_tracking {
	bool active;   /* this CPU tracks user-mode transitions */
	int recursion; /* guards the user-tracking code against re-entry */
	atomic_t state;
	long nesting;	  /* process-level nesting; 0 while quiescent */
	long nmi_nesting; /* interrupt and NMI nesting; see CT_NESTING_IRQ_NONIDLE */
};

extern "C" {
DECLARE_PER_CPU(struct context_tracking, context_tracking);
/* On while at least one CPU tracks user mode. */
extern struct static_key_false context_tracking_key;

/* Idle entry and exit (interrupts disabled for entry). */
void ct_idle_enter(void);
void ct_idle_exit(void);
/* Interrupts: the caller has interrupts disabled, or the _irqson forms
 * disable them around the call. */
void ct_irq_enter(void);
void ct_irq_exit(void);
void ct_irq_enter_irqson(void);
void ct_irq_exit_irqson(void);
void ct_nmi_enter(void);
void ct_nmi_exit(void);
/* User or guest entry and exit; the __ forms with interrupts disabled. */
void __ct_user_enter(enum ctx_state state);
void __ct_user_exit(enum ctx_state state);
void ct_user_enter(enum ctx_state state);
void ct_user_exit(enum ctx_state state);
void user_enter_callable(void);
void user_exit_callable(void);
/* Boot: makes cpu track user mode. */
void ct_cpu_track_user(int cpu);
}

static inline bool context_tracking_enabled(void) { return static_branch_unlikely(&context_tracking_key); }

static inline bool context_tracking_enabled_this_cpu(void)
{
	return context_tracking_enabled() && this_cpu_ptr(&context_tracking)->active;
}

/* The state word of this CPU: context in the low bits, the counter above. */
static inline int ct_state_word(void) { return atomic_read(&this_cpu_ptr(&context_tracking)->state); }

/* Whether RCU watches this CPU. */
static inline bool ct_rcu_watching(void) { return ct_state_word() & CT_RCU_WATCHING; }

/* This CPU's context, or CT_STATE_DISABLED when it tracks no user mode. */
static inline int ct_state(void)
{
	if (!context_tracking_enabled())
		return CT_STATE_DISABLED;
	return ct_state_word() & CT_STATE_MASK;
}
