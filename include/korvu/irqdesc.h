/* Interrupt descriptors: one record per interrupt number, whatever
 * controller delivers it, with the number store, allocation and freeing of
 * number ranges, the locked lookup of the configuration calls, per-CPU
 * statistics and the entry points that hand an interrupt to its flow
 * handler. */
#pragma once

#include <korvu/irq.h>
#include <korvu/kobject.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/numa.h>
#include <korvu/percpu.h>
#include <korvu/rcupdate.h>
#include <korvu/spinlock.h>
#include <korvu/wait.h>

struct irqaction;
struct irq_affinity_desc;
struct irq_affinity_notify;
struct proc_dir_entry;

/* Per-CPU delivery counter of a line. */
struct irqstat {
	unsigned int cnt;
};

/*
 * The descriptor. Its lock protects every field a flow handler reads or
 * writes (the state words, depth, the action list, the counters other than
 * the per-CPU ones); request_mutex serialises installing and removing
 * actions and is taken before the lock.
 *
 * kobj is the line's /sys/kernel/irq/<n> directory; its release frees the
 * descriptor. dir is its /proc/irq/<n> directory, made when the line gets
 * its first handler (NULL before /proc/irq exists).
 */
struct irq_desc {
	struct irq_common_data irq_common_data;
	struct irq_data irq_data;
	struct irqstat __percpu *kstat_irqs;
	irq_flow_handler_t handle_irq; /* handle_bad_irq until one is set */
	struct irqaction *action;      /* singly linked, in request order */
	unsigned int status_use_accessors;		    /* the settings */
	unsigned int core_internal_state__do_not_mess_with_it; /* IRQS_* */
	unsigned int depth; /* nested disables; 0 is enabled */
	unsigned int wake_depth;
	unsigned int tot_count; /* deliveries of an ordinary line */
	unsigned int irq_count;
	unsigned long last_unhandled;
	unsigned int irqs_unhandled;
	atomic_t threads_handled;
	int threads_handled_last;
	raw_spinlock_t lock;
	struct cpumask *percpu_enabled;
	const struct cpumask *percpu_affinity;
	const struct cpumask *affinity_hint;
	struct irq_affinity_notify *affinity_notify;
	cpumask_var_t pending_mask;
	unsigned long threads_oneshot;
	atomic_t threads_active;
	wait_queue_head_t wait_for_threads; /* synchronize_irq and thread start */
	unsigned int nr_actions;
	unsigned int no_suspend_depth;
	unsigned int cond_suspend_depth;
	unsigned int force_resume_depth;
	struct proc_dir_entry *dir;
	struct rcu_head rcu;
	struct mutex request_mutex;
	int parent_irq;
	struct module *owner;
	const char *name;
	struct hlist_node resend_node;
	struct kobject kobj;
} __aligned(64);

/* The highest interrupt number that may ever be allocated. */
#define IRQ_NUMBER_LIMIT 2147483647

/* Checks of __irq_get_desc_lock. */
#define IRQ_LOOKUP_CHECK 0x1  /* check the line's kind */
#define IRQ_LOOKUP_PERCPU 0x2 /* with the check: must be per-CPU-devid */

extern "C" {

/* One more than the highest number that may be in use; only grows. */
extern int nr_irqs;
/* The CPUs of lines allocated without an affinity of their own. */
extern cpumask_var_t irq_default_affinity;

/* Callers hold the RCU read lock, the sparse lock, or know the number is
 * live. */
struct irq_desc *irq_to_desc(unsigned int irq);
unsigned int irq_get_next_irq(unsigned int offset);
void irq_lock_sparse(void);
void irq_unlock_sparse(void);

int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, struct module *owner,
		      const struct irq_affinity_desc *affinity);
void irq_free_descs(unsigned int from, unsigned int cnt);

/* The descriptor with its lock held and interrupts saved in *flags, or
 * NULL; bus also takes the chip's slow-bus lock first. */
struct irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus, unsigned int check);
void __irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags, bool bus);

int irq_set_percpu_devid_partition(unsigned int irq, const struct cpumask *affinity);
int irq_set_percpu_devid(unsigned int irq);
int irq_get_percpu_devid_partition(unsigned int irq, struct cpumask *affinity);

/* Statistics. */
void kstat_incr_irq_this_cpu(unsigned int irq);
unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);
unsigned int kstat_irqs_desc(struct irq_desc *desc, const struct cpumask *cpumask);
unsigned int kstat_irqs_usr(unsigned int irq);

/* Hand-off to the flow handler, from interrupt entry and demultiplexers. */
int handle_irq_desc(struct irq_desc *desc);
int generic_handle_irq(unsigned int irq);
int generic_handle_irq_safe(unsigned int irq);
int generic_handle_domain_irq(struct irq_domain *domain, unsigned long hwirq);
int generic_handle_domain_irq_safe(struct irq_domain *domain, unsigned long hwirq);
int generic_handle_domain_nmi(struct irq_domain *domain, unsigned long hwirq);

/* Start-up: once, before interrupts are enabled. */
int early_irq_init(void);
/* The "irqaffinity=" parameter. */
int irq_affinity_setup(char *str);

} // extern "C"

#define irq_alloc_descs(irq, from, cnt, node) __irq_alloc_descs(irq, from, cnt, node, nullptr, nullptr)
#define irq_alloc_desc(node) irq_alloc_descs(-1, 1, 1, node)
#define irq_alloc_desc_at(at, node) irq_alloc_descs(at, at, 1, node)
#define irq_alloc_desc_from(from, node) irq_alloc_descs(-1, from, 1, node)
static inline void irq_free_desc(unsigned int irq) { irq_free_descs(irq, 1); }

static inline struct irq_desc *irq_data_to_desc(struct irq_data *data)
{
	return container_of(data->common, struct irq_desc, irq_common_data);
}

static inline unsigned int irq_desc_get_irq(struct irq_desc *desc) { return desc->irq_data.irq; }
static inline struct irq_data *irq_desc_get_irq_data(struct irq_desc *desc) { return &desc->irq_data; }
static inline struct irq_chip *irq_desc_get_chip(struct irq_desc *desc) { return desc->irq_data.chip; }
static inline void *irq_desc_get_chip_data(struct irq_desc *desc) { return desc->irq_data.chip_data; }
static inline void *irq_desc_get_handler_data(struct irq_desc *desc) { return desc->irq_common_data.handler_data; }

/* Calls the line's flow handler; interrupt entry's fast path. */
static inline void generic_handle_irq_desc(struct irq_desc *desc) { desc->handle_irq(desc); }

static inline bool irq_desc_has_action(struct irq_desc *desc) { return desc && desc->action; }

static inline void irq_set_handler_locked(struct irq_data *data, irq_flow_handler_t handler)
{
	irq_data_to_desc(data)->handle_irq = handler;
}

static inline void irq_set_chip_handler_name_locked(struct irq_data *data, const struct irq_chip *chip,
						    irq_flow_handler_t handler, const char *name)
{
	struct irq_desc *desc = irq_data_to_desc(data);

	desc->handle_irq = handler;
	desc->name = name;
	data->chip = (struct irq_chip *)chip;
}

static inline bool irq_is_percpu(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);

	return desc && (desc->status_use_accessors & IRQ_PER_CPU);
}

static inline bool irq_is_percpu_devid(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);

	return desc && (desc->status_use_accessors & IRQ_PER_CPU_DEVID);
}

static inline struct irq_chip *irq_get_chip(unsigned int irq)
{
	struct irq_data *d = irq_get_irq_data(irq);

	return d ? d->chip : nullptr;
}

static inline void *irq_get_chip_data(unsigned int irq)
{
	struct irq_data *d = irq_get_irq_data(irq);

	return d ? d->chip_data : nullptr;
}

static inline void *irq_get_handler_data(unsigned int irq)
{
	struct irq_data *d = irq_get_irq_data(irq);

	return d ? d->common->handler_data : nullptr;
}

static inline u32 irq_get_trigger_type(unsigned int irq)
{
	struct irq_data *d = irq_get_irq_data(irq);

	return d ? irqd_get_trigger_type(d) : 0;
}
