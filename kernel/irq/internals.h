/* What the files of the interrupt core share and nobody else calls: the
 * core's internal state bits, the accessors of a line's settings, the line
 * state operations (callers hold the descriptor lock) and the steps one
 * file takes on behalf of another. */
#pragma once

#include <korvu/interrupt.h>
#include <korvu/irqdesc.h>
#include <korvu/irqdomain.h>
#include <korvu/ratelimit.h>
#include <korvu/smp.h>

/* The core's internal state word of a descriptor. */
#define istate core_internal_state__do_not_mess_with_it

enum {
	IRQS_AUTODETECT = 0x00000001,
	IRQS_SPURIOUS_DISABLED = 0x00000002,
	IRQS_POLL_INPROGRESS = 0x00000008,
	IRQS_ONESHOT = 0x00000020,
	IRQS_REPLAY = 0x00000040,
	IRQS_WAITING = 0x00000080,
	IRQS_PENDING = 0x00000200,
	IRQS_SUSPENDED = 0x00000800,
	IRQS_TIMINGS = 0x00001000,
	IRQS_NMI = 0x00002000,
	IRQS_SYSFS = 0x00004000,
};

/* The settings word: the public IRQ_* values, trigger type in bits 0-3. */
enum {
	_IRQ_DEFAULT_INIT_FLAGS = 0,
	_IRQ_PER_CPU = IRQ_PER_CPU,
	_IRQ_LEVEL = IRQ_LEVEL,
	_IRQ_NOPROBE = IRQ_NOPROBE,
	_IRQ_NOREQUEST = IRQ_NOREQUEST,
	_IRQ_NOTHREAD = IRQ_NOTHREAD,
	_IRQ_NOAUTOEN = IRQ_NOAUTOEN,
	_IRQ_MOVE_PCNTXT = IRQ_MOVE_PCNTXT,
	_IRQ_NO_BALANCING = IRQ_NO_BALANCING,
	_IRQ_NESTED_THREAD = IRQ_NESTED_THREAD,
	_IRQ_PER_CPU_DEVID = IRQ_PER_CPU_DEVID,
	_IRQ_IS_POLLED = IRQ_IS_POLLED,
	_IRQ_DISABLE_UNLAZY = IRQ_DISABLE_UNLAZY,
	_IRQ_HIDDEN = IRQ_HIDDEN,
	_IRQ_NO_DEBUG = IRQ_NO_DEBUG,
	/* The bits the settings accessors may change. */
	_IRQF_MODIFY_MASK = 0x1fff0f,
};

static_assert((_IRQF_MODIFY_MASK & _IRQ_NO_DEBUG) == 0);

static inline void irq_settings_clr_and_set(struct irq_desc *desc, u32 clr, u32 set)
{
	desc->status_use_accessors &= ~(clr & _IRQF_MODIFY_MASK);
	desc->status_use_accessors |= (set & _IRQF_MODIFY_MASK);
}

static inline bool irq_settings_has(struct irq_desc *desc, u32 bit) { return desc->status_use_accessors & bit; }
static inline bool irq_settings_is_per_cpu_devid(struct irq_desc *desc)
{
	return irq_settings_has(desc, _IRQ_PER_CPU_DEVID);
}
static inline bool irq_settings_is_per_cpu(struct irq_desc *desc) { return irq_settings_has(desc, _IRQ_PER_CPU); }
static inline bool irq_settings_is_level(struct irq_desc *desc) { return irq_settings_has(desc, _IRQ_LEVEL); }
static inline bool irq_settings_is_nested_thread(struct irq_desc *desc)
{
	return irq_settings_has(desc, _IRQ_NESTED_THREAD);
}
static inline bool irq_settings_no_debug(struct irq_desc *desc) { return irq_settings_has(desc, _IRQ_NO_DEBUG); }
static inline bool irq_settings_disable_unlazy(struct irq_desc *desc)
{
	return irq_settings_has(desc, _IRQ_DISABLE_UNLAZY);
}
static inline u32 irq_settings_get_trigger_mask(struct irq_desc *desc)
{
	return desc->status_use_accessors & IRQ_TYPE_SENSE_MASK;
}
static inline void irq_settings_set_trigger_mask(struct irq_desc *desc, u32 mask)
{
	desc->status_use_accessors &= ~IRQ_TYPE_SENSE_MASK;
	desc->status_use_accessors |= mask & IRQ_TYPE_SENSE_MASK;
}
static inline void irq_settings_set(struct irq_desc *desc, u32 bits) { desc->status_use_accessors |= bits; }
static inline void irq_settings_clr(struct irq_desc *desc, u32 bits) { desc->status_use_accessors &= ~bits; }

static inline bool irq_is_nmi(struct irq_desc *desc) { return desc->istate & IRQS_NMI; }

/* The masked, disabled and started bits of the outermost level. */
static inline void irq_state_set_disabled(struct irq_desc *desc) { irqd_set(&desc->irq_data, IRQD_IRQ_DISABLED); }
static inline void irq_state_clr_disabled(struct irq_desc *desc) { irqd_clear(&desc->irq_data, IRQD_IRQ_DISABLED); }
static inline void irq_state_set_masked(struct irq_desc *desc) { irqd_set(&desc->irq_data, IRQD_IRQ_MASKED); }
static inline void irq_state_clr_masked(struct irq_desc *desc) { irqd_clear(&desc->irq_data, IRQD_IRQ_MASKED); }

#define for_each_action_of_desc(desc, act) for ((act) = (desc)->action; (act); (act) = (act)->next)

/* Lookups of the configuration calls. */
#define IRQ_GET_DESC_CHECK_GLOBAL IRQ_LOOKUP_CHECK
#define IRQ_GET_DESC_CHECK_PERCPU (IRQ_LOOKUP_CHECK | IRQ_LOOKUP_PERCPU)

static inline struct irq_desc *irq_get_desc_lock(unsigned int irq, unsigned long *flags, unsigned int check)
{
	return __irq_get_desc_lock(irq, flags, false, check);
}
static inline void irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags)
{
	__irq_put_desc_unlock(desc, flags, false);
}
static inline struct irq_desc *irq_get_desc_buslock(unsigned int irq, unsigned long *flags, unsigned int check)
{
	return __irq_get_desc_lock(irq, flags, true, check);
}
static inline void irq_put_desc_busunlock(struct irq_desc *desc, unsigned long flags)
{
	__irq_put_desc_unlock(desc, flags, true);
}

/* Runs fn(desc) on the line's descriptor with its lock held (and with bus,
 * the chip's slow-bus lock around it); fn's result, or -EINVAL when the
 * number has no descriptor of the kind check asks for. */
template <typename Fn> static inline int with_desc_locked(unsigned int irq, bool bus, unsigned int check, Fn fn)
{
	unsigned long flags;
	struct irq_desc *desc = __irq_get_desc_lock(irq, &flags, bus, check);
	int ret;

	if (!desc)
		return -EINVAL;
	ret = fn(desc);
	__irq_put_desc_unlock(desc, flags, bus);
	return ret;
}

static inline void chip_bus_lock(struct irq_desc *desc)
{
	if (desc->irq_data.chip->irq_bus_lock)
		desc->irq_data.chip->irq_bus_lock(&desc->irq_data);
}

static inline void chip_bus_sync_unlock(struct irq_desc *desc)
{
	if (desc->irq_data.chip->irq_bus_sync_unlock)
		desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
}

/* Counts a delivery on this CPU: the line's counter and the CPU's total;
 * the locked flow handlers add tot_count. */
void __kstat_incr_irqs_this_cpu(struct irq_desc *desc);
static inline void kstat_incr_irqs_this_cpu(struct irq_desc *desc)
{
	__kstat_incr_irqs_this_cpu(desc);
	desc->tot_count++;
}

#define IRQ_RESEND true
#define IRQ_NORESEND false
#define IRQ_START_FORCE true
#define IRQ_START_COND false

/* The only action of a chained line (chip.cpp). */
extern struct irqaction chained_action;

extern "C" {

/* Line state, descriptor lock held. */
int irq_startup(struct irq_desc *desc, bool resend, bool force);
int irq_activate(struct irq_desc *desc);
int irq_activate_and_startup(struct irq_desc *desc, bool resend);
void irq_shutdown(struct irq_desc *desc);
void irq_shutdown_and_deactivate(struct irq_desc *desc);
void irq_enable(struct irq_desc *desc);
void irq_disable(struct irq_desc *desc);
void irq_percpu_enable(struct irq_desc *desc, unsigned int cpu);
void irq_percpu_disable(struct irq_desc *desc, unsigned int cpu);
void mask_irq(struct irq_desc *desc);
void unmask_irq(struct irq_desc *desc);
void unmask_threaded_irq(struct irq_desc *desc);
void __irq_disable(struct irq_desc *desc, bool mask);
void mask_ack_irq(struct irq_desc *desc);
void __irq_do_set_handler(struct irq_desc *desc, irq_flow_handler_t handle, int is_chained, const char *name);

/* Running the actions (handle.cpp). */
irqreturn_t handle_irq_event(struct irq_desc *desc);
irqreturn_t handle_irq_event_percpu(struct irq_desc *desc);
irqreturn_t __handle_irq_event_percpu(struct irq_desc *desc);
void __irq_wake_thread(struct irq_desc *desc, struct irqaction *action);

/* The descriptor report of ack_bad and handle_bad_irq; each caller keeps
 * its own rate limit. */
void print_irq_desc(unsigned int irq, struct irq_desc *desc, struct ratelimit_state *rs);

/* Line management (manage.cpp). */
int __setup_irq(unsigned int irq, struct irq_desc *desc, struct irqaction *new_action);
int __irq_set_trigger(struct irq_desc *desc, unsigned long flags);
int __irq_get_irqchip_state(struct irq_data *data, enum irqchip_irq_state which, bool *state);
/* Counted disable and enable; descriptor lock held. */
void __disable_irq(struct irq_desc *desc);
void __enable_irq(struct irq_desc *desc);
int __disable_irq_nosync(unsigned int irq);
int irq_setup_affinity(struct irq_desc *desc);
int irq_do_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force);
/* A CPU goes down: sorts out a pending change; true when it is usable
 * (and, with force_clear, taken). Descriptor lock held. */
bool irq_fixup_move_pending(struct irq_desc *desc, bool force_clear);

/* Handler threads (thread.cpp). */
irqreturn_t irq_default_primary_handler(int irq, void *dev_id);
int irq_setup_forced_threading(struct irqaction *new_action);
int setup_irq_thread(struct irqaction *new_action, unsigned int irq, bool secondary);
void wake_up_and_wait_for_irq_thread_ready(struct irq_desc *desc, struct irqaction *action);
void wake_threads_waitq(struct irq_desc *desc);
void irq_set_thread_affinity(struct irq_desc *desc);

/* The stuck-line detector (spurious.cpp). */
extern bool noirqdebug;
extern int irqfixup;
void note_interrupt(struct irq_desc *desc, irqreturn_t action_ret);
bool irq_wait_for_poll(struct irq_desc *desc);

/* Replaying lost edges (resend.cpp). */
int check_irq_resend(struct irq_desc *desc, bool inject);
void clear_irq_resend(struct irq_desc *desc);
void irq_resend_init(struct irq_desc *desc);

/* Suspend accounting (pm.cpp); descriptor lock held. */
void irq_pm_install_action(struct irq_desc *desc, struct irqaction *action);
void irq_pm_remove_action(struct irq_desc *desc, struct irqaction *action);
bool irq_pm_check_wakeup(struct irq_desc *desc);

/* The /proc/irq directories (proc.cpp): a line's when it gets its first
 * handler, one per handler name, removed with the action and the line. */
void register_irq_proc(unsigned int irq, struct irq_desc *desc);
void unregister_irq_proc(unsigned int irq, struct irq_desc *desc);
void register_handler_proc(unsigned int irq, struct irqaction *action);
void unregister_handler_proc(unsigned int irq, struct irqaction *action);

} // extern "C"
