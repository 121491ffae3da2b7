// Context tracking: each CPU's record of whether RCU watches it and, on
// CPUs that track user mode, which context it runs in.
//
// Only the owning CPU writes its record, with interrupts disabled; other
// CPUs only read the state word. Every change of the state word is a fully
// ordered add-and-return, so what a CPU did before going quiescent is
// visible to a CPU that later sees the counter move, and the other way
// round. nesting and nmi_nesting are written with single stores so that an
// NMI arriving in between sees consistent values.
//
// Until context-tracking reports to RCU, CPU-time accounting and tracing:
// the RCU side this code reports to (deferred preemptible-RCU quiescent
// states, the tasks-RCU idle-CPU field, the tick check on interrupt
// entry), the user-time accounting of user transitions and the
// user_enter/user_exit trace events are not here. The counter and nesting rules they
// rely on are kept here in full.
#include <korvu/context_tracking.h>
#include <korvu/bug.h>
#include <korvu/irqflags.h>
#include <korvu/list.h>
#include <korvu/preempt.h>
#include <korvu/sched.h>

extern "C" {

DEFINE_PER_CPU(struct context_tracking, context_tracking) = {
	.active = false,
	.recursion = 0,
	.state = ATOMIC_INIT(CT_RCU_WATCHING),
	.nesting = 1,
	.nmi_nesting = CT_NESTING_IRQ_NONIDLE,
};

DEFINE_STATIC_KEY_FALSE(context_tracking_key);

} // extern "C"

static inline struct context_tracking *this_ct(void) { return this_cpu_ptr(&context_tracking); }

/* The fully ordered change of the state word. */
static __always_inline int ct_state_add(int offset) { return atomic_add_return(offset, &this_ct()->state); }

/* Leaves the kernel for a quiescent context (idle, user, guest) with the
 * given offset: the watching step plus or minus the context value.
 * Interrupts disabled. */
static void ct_kernel_exit(bool user, int offset)
{
	struct context_tracking *ct = this_ct();

	WARN_ON_ONCE(READ_ONCE(ct->nmi_nesting) != CT_NESTING_IRQ_NONIDLE);
	WRITE_ONCE(ct->nmi_nesting, 0);
	if (READ_ONCE(ct->nesting) != 1) {
		/* An outer section still needs RCU. */
		WRITE_ONCE(ct->nesting, ct->nesting - 1);
		return;
	}
	WRITE_ONCE(ct->nesting, 0);
	ct_state_add(offset);
}

/* Comes back to the kernel from a quiescent context. Interrupts disabled. */
static void ct_kernel_enter(bool user, int offset)
{
	struct context_tracking *ct = this_ct();

	if (READ_ONCE(ct->nesting)) {
		WRITE_ONCE(ct->nesting, ct->nesting + 1);
		return;
	}
	ct_state_add(offset);
	WRITE_ONCE(ct->nesting, 1);
	WARN_ON_ONCE(READ_ONCE(ct->nmi_nesting));
	WRITE_ONCE(ct->nmi_nesting, CT_NESTING_IRQ_NONIDLE);
}

/* The user-tracking code must not run inside itself (a fault taken while
 * it runs, for one). */
static bool ct_recursion_enter(void)
{
	struct context_tracking *ct = this_ct();
	int recursion = ++ct->recursion;

	if (recursion == 1)
		return true;
	WARN_ONCE(recursion < 1, "Invalid context tracking recursion value %d\n", recursion);
	ct->recursion--;
	return false;
}

static void ct_recursion_exit(void) { this_ct()->recursion--; }

extern "C" {

void ct_idle_enter(void) { ct_kernel_exit(false, CT_RCU_WATCHING + CT_STATE_IDLE); }

void ct_idle_exit(void)
{
	unsigned long flags;

	local_irq_save(flags);
	ct_kernel_enter(false, CT_RCU_WATCHING - CT_STATE_IDLE);
	local_irq_restore(flags);
}

/* An interrupt or NMI arrives: a quiescent CPU becomes watched and marks
 * the outermost level with 1; any other level adds 2. */
void ct_nmi_enter(void)
{
	struct context_tracking *ct = this_ct();
	long incby = 2;

	WARN_ON_ONCE(READ_ONCE(ct->nmi_nesting) < 0);
	if (!(atomic_read(&ct->state) & CT_RCU_WATCHING)) {
		ct_state_add(CT_RCU_WATCHING);
		incby = 1;
	}
	WRITE_ONCE(ct->nmi_nesting, ct->nmi_nesting + incby);
}

void ct_nmi_exit(void)
{
	struct context_tracking *ct = this_ct();

	WARN_ON_ONCE(READ_ONCE(ct->nmi_nesting) <= 0);
	WARN_ON_ONCE(!(atomic_read(&ct->state) & CT_RCU_WATCHING));
	if (READ_ONCE(ct->nmi_nesting) != 1) {
		WRITE_ONCE(ct->nmi_nesting, ct->nmi_nesting - 2);
		return;
	}
	/* The outermost interrupt of a quiescent CPU leaves. */
	WRITE_ONCE(ct->nmi_nesting, 0);
	ct_state_add(CT_RCU_WATCHING);
}

void ct_irq_enter(void) { ct_nmi_enter(); }
void ct_irq_exit(void) { ct_nmi_exit(); }

void ct_irq_enter_irqson(void)
{
	unsigned long flags;

	local_irq_save(flags);
	ct_irq_enter();
	local_irq_restore(flags);
}

void ct_irq_exit_irqson(void)
{
	unsigned long flags;

	local_irq_save(flags);
	ct_irq_exit();
	local_irq_restore(flags);
}

void __ct_user_enter(enum ctx_state state)
{
	struct context_tracking *ct = this_ct();

	/* Kernel threads never go to user mode. */
	WARN_ON_ONCE(!current->mm);
	if (!ct_recursion_enter())
		return;
	if ((atomic_read(&ct->state) & CT_STATE_MASK) != state) {
		if (ct->active)
			ct_kernel_exit(true, CT_RCU_WATCHING + state);
		else
			/* Without quiescent states the context still shows, for
			 * a task that sleeps in an exception and migrates. */
			atomic_add(state, &ct->state);
	}
	ct_recursion_exit();
}

void __ct_user_exit(enum ctx_state state)
{
	struct context_tracking *ct = this_ct();

	if (!ct_recursion_enter())
		return;
	if ((atomic_read(&ct->state) & CT_STATE_MASK) == state) {
		if (ct->active)
			ct_kernel_enter(true, CT_RCU_WATCHING - state);
		else
			atomic_sub(state, &ct->state);
	}
	ct_recursion_exit();
}

void ct_user_enter(enum ctx_state state)
{
	unsigned long flags;

	/* Interrupts return to whatever they interrupted, never to user
	 * mode on their own. */
	if (in_interrupt())
		return;
	local_irq_save(flags);
	__ct_user_enter(state);
	local_irq_restore(flags);
}

void ct_user_exit(enum ctx_state state)
{
	unsigned long flags;

	if (in_interrupt())
		return;
	local_irq_save(flags);
	__ct_user_exit(state);
	local_irq_restore(flags);
}

void user_enter_callable(void)
{
	if (context_tracking_enabled())
		ct_user_enter(CT_STATE_USER);
}

void user_exit_callable(void)
{
	if (context_tracking_enabled())
		ct_user_exit(CT_STATE_USER);
}

void ct_cpu_track_user(int cpu)
{
	static bool initialized;

	if (!per_cpu(context_tracking, cpu).active) {
		per_cpu(context_tracking, cpu).active = true;
		static_branch_enable(&context_tracking_key);
	}
	if (initialized)
		return;
	/* Tasks that already run missed the switch; only boot may make it. */
	WARN_ON_ONCE(!list_empty(&init_task.tasks));
	initialized = true;
}

} // extern "C"
