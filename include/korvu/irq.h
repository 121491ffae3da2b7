/* Interrupt lines as the controller drivers see them: the per-level line
 * record (irq_data), the data shared by all levels of one line, the chip
 * operations table, the line's state bits, the setters that bind a chip and
 * a flow handler to a line, the flow handlers, the parent delegates of
 * hierarchical chips and the vector matrix allocator.
 *
 * A line is one interrupt number with a descriptor (<korvu/irqdesc.h>).
 * Each interrupt-controller level the line passes through has its own
 * irq_data; the descriptor embeds the outermost one and parent_data leads
 * towards the root controller. */
#pragma once

#include <korvu/bits.h>
#include <korvu/bitops.h>
#include <korvu/cpumask.h>
#include <korvu/types.h>

#include <arch/irq_vectors.h>

struct irq_desc;
struct irq_domain;
struct irq_chip;
struct msi_desc;
struct msi_msg;
struct module;
struct seq_file;

/* Trigger types: bits 0-3 of a line's settings and state words. */
enum {
	IRQ_TYPE_NONE = 0x00000000,
	IRQ_TYPE_EDGE_RISING = 0x00000001,
	IRQ_TYPE_EDGE_FALLING = 0x00000002,
	IRQ_TYPE_EDGE_BOTH = (IRQ_TYPE_EDGE_FALLING | IRQ_TYPE_EDGE_RISING),
	IRQ_TYPE_LEVEL_HIGH = 0x00000004,
	IRQ_TYPE_LEVEL_LOW = 0x00000008,
	IRQ_TYPE_LEVEL_MASK = (IRQ_TYPE_LEVEL_LOW | IRQ_TYPE_LEVEL_HIGH),
	IRQ_TYPE_SENSE_MASK = 0x0000000f,
	IRQ_TYPE_DEFAULT = IRQ_TYPE_SENSE_MASK,
	/* Only passed to a chip's irq_set_type while probing. */
	IRQ_TYPE_PROBE = 0x00000010,
};

/* A line's settings, as drivers pass them to irq_modify_status. */
enum {
	IRQ_LEVEL = (1 << 8),
	IRQ_PER_CPU = (1 << 9),
	IRQ_NOPROBE = (1 << 10),
	IRQ_NOREQUEST = (1 << 11),
	IRQ_NOAUTOEN = (1 << 12),
	IRQ_NO_BALANCING = (1 << 13),
	IRQ_MOVE_PCNTXT = (1 << 14),
	IRQ_NESTED_THREAD = (1 << 15),
	IRQ_NOTHREAD = (1 << 16),
	IRQ_PER_CPU_DEVID = (1 << 17),
	IRQ_IS_POLLED = (1 << 18),
	IRQ_DISABLE_UNLAZY = (1 << 19),
	IRQ_HIDDEN = (1 << 20),
	IRQ_NO_DEBUG = (1 << 21),
};

/* Results of a chip's irq_set_affinity and irq_set_type. */
enum {
	IRQ_SET_MASK_OK = 0,	    /* the core copies the mask */
	IRQ_SET_MASK_OK_NOCOPY = 1, /* the chip updated the masks itself */
	IRQ_SET_MASK_OK_DONE = 2,   /* as OK, nothing further to involve */
};

/* The per-line state word (state_use_accessors of irq_common_data). */
enum {
	IRQD_TRIGGER_MASK = 0xf,
	IRQD_SETAFFINITY_PENDING = BIT(8),
	IRQD_ACTIVATED = BIT(9),
	IRQD_NO_BALANCING = BIT(10),
	IRQD_PER_CPU = BIT(11),
	IRQD_AFFINITY_SET = BIT(12),
	IRQD_LEVEL = BIT(13),
	IRQD_WAKEUP_STATE = BIT(14),
	IRQD_MOVE_PCNTXT = BIT(15),
	IRQD_IRQ_DISABLED = BIT(16),
	IRQD_IRQ_MASKED = BIT(17),
	IRQD_IRQ_INPROGRESS = BIT(18),
	IRQD_WAKEUP_ARMED = BIT(19),
	IRQD_FORWARDED_TO_VCPU = BIT(20),
	IRQD_AFFINITY_MANAGED = BIT(21),
	IRQD_IRQ_STARTED = BIT(22),
	IRQD_MANAGED_SHUTDOWN = BIT(23),
	IRQD_SINGLE_TARGET = BIT(24),
	IRQD_DEFAULT_TRIGGER_SET = BIT(25),
	IRQD_CAN_RESERVE = BIT(26),
	IRQD_HANDLE_ENFORCE_IRQCTX = BIT(27),
	IRQD_AFFINITY_ON_ACTIVATE = BIT(28),
	IRQD_IRQ_ENABLED_ON_SUSPEND = BIT(29),
	IRQD_RESEND_WHEN_IN_PROGRESS = BIT(30),
};

/* Data every level of one line shares. */
struct irq_common_data {
	unsigned int state_use_accessors;
	unsigned int node;
	void *handler_data;
	struct msi_desc *msi_desc;
	cpumask_var_t affinity;		  /* the requested affinity */
	cpumask_var_t effective_affinity; /* the CPUs the hardware targets */
};

/* One controller level's view of a line. */
struct irq_data {
	u32 mask; /* a register bit the chip driver may precompute */
	unsigned int irq;
	unsigned long hwirq; /* the line's number within its domain */
	struct irq_common_data *common;
	struct irq_chip *chip;
	struct irq_domain *domain;
	struct irq_data *parent_data; /* towards the root; NULL at the root */
	void *chip_data;
};

/* Which internal state of a line irq_get/set_irqchip_state address. */
enum irqchip_irq_state {
	IRQCHIP_STATE_PENDING,
	IRQCHIP_STATE_ACTIVE,
	IRQCHIP_STATE_MASKED,
	IRQCHIP_STATE_LINE_LEVEL,
};

/* The driver of one controller kind; any operation may be NULL unless the
 * flow handler chosen for the line needs it (irq_ack for edge, irq_eoi for
 * fasteoi). */
struct irq_chip {
	const char *name;
	unsigned int (*irq_startup)(struct irq_data *data);
	void (*irq_shutdown)(struct irq_data *data);
	void (*irq_enable)(struct irq_data *data);
	void (*irq_disable)(struct irq_data *data);
	void (*irq_ack)(struct irq_data *data);
	void (*irq_mask)(struct irq_data *data);
	void (*irq_mask_ack)(struct irq_data *data);
	void (*irq_unmask)(struct irq_data *data);
	void (*irq_eoi)(struct irq_data *data);
	int (*irq_set_affinity)(struct irq_data *data, const struct cpumask *dest, bool force);
	int (*irq_retrigger)(struct irq_data *data);
	int (*irq_set_type)(struct irq_data *data, unsigned int flow_type);
	int (*irq_set_wake)(struct irq_data *data, unsigned int on);
	void (*irq_bus_lock)(struct irq_data *data);
	void (*irq_bus_sync_unlock)(struct irq_data *data);
	void (*irq_suspend)(struct irq_data *data);
	void (*irq_resume)(struct irq_data *data);
	void (*irq_pm_shutdown)(struct irq_data *data);
	void (*irq_calc_mask)(struct irq_data *data);
	void (*irq_print_chip)(struct irq_data *data, struct seq_file *p);
	int (*irq_request_resources)(struct irq_data *data);
	void (*irq_release_resources)(struct irq_data *data);
	void (*irq_compose_msi_msg)(struct irq_data *data, struct msi_msg *msg);
	void (*irq_write_msi_msg)(struct irq_data *data, struct msi_msg *msg);
	int (*irq_get_irqchip_state)(struct irq_data *data, enum irqchip_irq_state which, bool *state);
	int (*irq_set_irqchip_state)(struct irq_data *data, enum irqchip_irq_state which, bool state);
	int (*irq_set_vcpu_affinity)(struct irq_data *data, void *vcpu_info);
	void (*ipi_send_single)(struct irq_data *data, unsigned int cpu);
	void (*ipi_send_mask)(struct irq_data *data, const struct cpumask *dest);
	int (*irq_nmi_setup)(struct irq_data *data);
	void (*irq_nmi_teardown)(struct irq_data *data);
	unsigned long flags;
};

/* Chip flags. */
enum {
	IRQCHIP_SET_TYPE_MASKED = (1 << 0),
	IRQCHIP_EOI_IF_HANDLED = (1 << 1),
	IRQCHIP_MASK_ON_SUSPEND = (1 << 2),
	IRQCHIP_ONOFFLINE_ENABLED = (1 << 3),
	IRQCHIP_SKIP_SET_WAKE = (1 << 4),
	IRQCHIP_ONESHOT_SAFE = (1 << 5),
	IRQCHIP_EOI_THREADED = (1 << 6),
	IRQCHIP_SUPPORTS_LEVEL_MSI = (1 << 7),
	IRQCHIP_SUPPORTS_NMI = (1 << 8),
	IRQCHIP_ENABLE_WAKEUP_ON_SUSPEND = (1 << 9),
	IRQCHIP_AFFINITY_PRE_STARTUP = (1 << 10),
	IRQCHIP_IMMUTABLE = (1 << 11),
};

typedef void (*irq_flow_handler_t)(struct irq_desc *desc);

/* The matrix of per-CPU vectors (kernel/irq/matrix.cpp). */
struct irq_matrix;

extern "C" {

/* The placeholder chips: no_irq_chip is every new line's chip. */
extern const struct irq_chip no_irq_chip;
extern const struct irq_chip dummy_irq_chip;

/* Setters: each looks the line up and locks its descriptor; -EINVAL (or
 * nothing) when the number has no descriptor. */
int irq_set_chip(unsigned int irq, const struct irq_chip *chip);
int irq_set_irq_type(unsigned int irq, unsigned int type);
int irq_set_handler_data(unsigned int irq, void *data);
int irq_set_chip_data(unsigned int irq, void *data);
int irq_set_msi_desc_off(unsigned int irq_base, unsigned int irq_offset, struct msi_desc *entry);
int irq_set_msi_desc(unsigned int irq, struct msi_desc *entry);
struct irq_data *irq_get_irq_data(unsigned int irq);
void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name);
void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data);
void irq_set_chip_and_handler_name(unsigned int irq, const struct irq_chip *chip, irq_flow_handler_t handle,
				   const char *name);
void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set);

/* Flow handlers. */
void handle_simple_irq(struct irq_desc *desc);
void handle_untracked_irq(struct irq_desc *desc);
void handle_level_irq(struct irq_desc *desc);
void handle_fasteoi_irq(struct irq_desc *desc);
void handle_fasteoi_nmi(struct irq_desc *desc);
void handle_edge_irq(struct irq_desc *desc);
void handle_percpu_irq(struct irq_desc *desc);
void handle_percpu_devid_irq(struct irq_desc *desc);
void handle_percpu_devid_fasteoi_nmi(struct irq_desc *desc);
void handle_bad_irq(struct irq_desc *desc);
/* For lines behind a slow bus, from the parent line's thread; may sleep. */
void handle_nested_irq(unsigned int irq);

/* Parent delegates, for the tables of hierarchical chips. */
void irq_chip_enable_parent(struct irq_data *data);
void irq_chip_disable_parent(struct irq_data *data);
void irq_chip_ack_parent(struct irq_data *data);
void irq_chip_mask_parent(struct irq_data *data);
void irq_chip_mask_ack_parent(struct irq_data *data);
void irq_chip_unmask_parent(struct irq_data *data);
void irq_chip_eoi_parent(struct irq_data *data);
int irq_chip_set_affinity_parent(struct irq_data *data, const struct cpumask *dest, bool force);

/* Affinity changes: with the descriptor lock held, applied now when the
 * line may move in process context, else left pending for the line's next
 * interrupt, whose chip acknowledgement applies it (irq_move_irq). */
int irq_set_affinity_locked(struct irq_data *data, const struct cpumask *mask, bool force);
/* Descriptor lock held, line masked. */
void irq_move_masked_irq(struct irq_data *data);
void __irq_move_irq(struct irq_data *data);
int irq_chip_set_type_parent(struct irq_data *data, unsigned int type);
int irq_chip_set_vcpu_affinity_parent(struct irq_data *data, void *vcpu_info);
int irq_chip_set_wake_parent(struct irq_data *data, unsigned int on);
int irq_chip_request_resources_parent(struct irq_data *data);
void irq_chip_release_resources_parent(struct irq_data *data);
int irq_chip_set_parent_state(struct irq_data *data, enum irqchip_irq_state which, bool val);
int irq_chip_get_parent_state(struct irq_data *data, enum irqchip_irq_state which, bool *state);
int irq_chip_retrigger_hierarchy(struct irq_data *data);
int irq_chip_compose_msi_msg(struct irq_data *data, struct msi_msg *msg);

/* Runtime power of the device behind a line's chip. */
int irq_chip_pm_get(struct irq_data *data);
int irq_chip_pm_put(struct irq_data *data);

/* The vector matrix. Every call except irq_alloc_matrix is made with the
 * vector lock held and interrupts off; the ones that name no CPU act on
 * the calling CPU. */
struct irq_matrix *irq_alloc_matrix(unsigned int matrix_bits, unsigned int alloc_start, unsigned int alloc_end);
void irq_matrix_online(struct irq_matrix *m);
void irq_matrix_offline(struct irq_matrix *m);
void irq_matrix_assign_system(struct irq_matrix *m, unsigned int bit, bool replace);
int irq_matrix_reserve_managed(struct irq_matrix *m, const struct cpumask *msk);
void irq_matrix_remove_managed(struct irq_matrix *m, const struct cpumask *msk);
int irq_matrix_alloc_managed(struct irq_matrix *m, const struct cpumask *msk, unsigned int *mapped_cpu);
void irq_matrix_assign(struct irq_matrix *m, unsigned int bit);
void irq_matrix_reserve(struct irq_matrix *m);
void irq_matrix_remove_reserved(struct irq_matrix *m);
int irq_matrix_alloc(struct irq_matrix *m, const struct cpumask *msk, bool reserved, unsigned int *mapped_cpu);
void irq_matrix_free(struct irq_matrix *m, unsigned int cpu, unsigned int bit, bool managed);
unsigned int irq_matrix_available(struct irq_matrix *m, bool cpudown);
unsigned int irq_matrix_reserved(struct irq_matrix *m);
unsigned int irq_matrix_allocated(struct irq_matrix *m);

/* The architecture's side of the core. */
/* Acknowledges an interrupt that has no handler. */
void ack_bad_irq(unsigned int irq);
/* Sizes nr_irqs; the number of legacy interrupts to preallocate. */
int arch_probe_nr_irqs(void);
/* The architecture's early set-up once the legacy descriptors exist. */
int arch_early_irq_init(void);
/* The lowest number dynamic allocation may hand out at or above from. */
unsigned int arch_dynirq_lower_bound(unsigned int from);

} // extern "C"

/* Convenience forms of the setters. */
static inline void irq_set_chip_and_handler(unsigned int irq, const struct irq_chip *chip,
					    irq_flow_handler_t handle)
{
	irq_set_chip_and_handler_name(irq, chip, handle, nullptr);
}

static inline void irq_set_handler(unsigned int irq, irq_flow_handler_t handle)
{
	__irq_set_handler(irq, handle, 0, nullptr);
}

static inline void irq_set_chained_handler(unsigned int irq, irq_flow_handler_t handle)
{
	__irq_set_handler(irq, handle, 1, nullptr);
}

static inline void irq_set_status_flags(unsigned int irq, unsigned long set) { irq_modify_status(irq, 0, set); }
static inline void irq_clear_status_flags(unsigned int irq, unsigned long clr) { irq_modify_status(irq, clr, 0); }
static inline void irq_set_noprobe(unsigned int irq) { irq_modify_status(irq, 0, IRQ_NOPROBE); }
static inline void irq_set_probe(unsigned int irq) { irq_modify_status(irq, IRQ_NOPROBE, 0); }
static inline void irq_set_nested_thread(unsigned int irq, bool nest)
{
	if (nest)
		irq_set_status_flags(irq, IRQ_NESTED_THREAD);
	else
		irq_clear_status_flags(irq, IRQ_NESTED_THREAD);
}

/* The state word. */
static inline unsigned int irqd_get(struct irq_data *d) { return d->common->state_use_accessors; }
static inline void irqd_set(struct irq_data *d, unsigned int mask) { d->common->state_use_accessors |= mask; }
static inline void irqd_clear(struct irq_data *d, unsigned int mask) { d->common->state_use_accessors &= ~mask; }
static inline bool irqd_has_set(struct irq_data *d, unsigned int mask) { return irqd_get(d) & mask; }

static inline u32 irqd_get_trigger_type(struct irq_data *d) { return irqd_get(d) & IRQD_TRIGGER_MASK; }

/* Records a trigger type the chip has programmed itself. */
static inline void irqd_set_trigger_type(struct irq_data *d, u32 type)
{
	irqd_clear(d, IRQD_TRIGGER_MASK);
	irqd_set(d, type & IRQD_TRIGGER_MASK);
	irqd_set(d, IRQD_DEFAULT_TRIGGER_SET);
}

static inline bool irqd_is_setaffinity_pending(struct irq_data *d) { return irqd_has_set(d, IRQD_SETAFFINITY_PENDING); }
static inline bool irqd_can_move_in_process_context(struct irq_data *d) { return irqd_has_set(d, IRQD_MOVE_PCNTXT); }
/* From a chip's acknowledgement: apply a pending affinity change. */
static inline void irq_move_irq(struct irq_data *d)
{
	if (unlikely(irqd_is_setaffinity_pending(d)))
		__irq_move_irq(d);
}
static inline bool irqd_is_activated(struct irq_data *d) { return irqd_has_set(d, IRQD_ACTIVATED); }
static inline bool irqd_is_per_cpu(struct irq_data *d) { return irqd_has_set(d, IRQD_PER_CPU); }
static inline bool irqd_is_level_type(struct irq_data *d) { return irqd_has_set(d, IRQD_LEVEL); }
static inline bool irqd_is_wakeup_set(struct irq_data *d) { return irqd_has_set(d, IRQD_WAKEUP_STATE); }
static inline bool irqd_irq_disabled(struct irq_data *d) { return irqd_has_set(d, IRQD_IRQ_DISABLED); }
static inline bool irqd_irq_masked(struct irq_data *d) { return irqd_has_set(d, IRQD_IRQ_MASKED); }
static inline bool irqd_irq_inprogress(struct irq_data *d) { return irqd_has_set(d, IRQD_IRQ_INPROGRESS); }
static inline bool irqd_affinity_is_managed(struct irq_data *d) { return irqd_has_set(d, IRQD_AFFINITY_MANAGED); }
static inline bool irqd_is_started(struct irq_data *d) { return irqd_has_set(d, IRQD_IRQ_STARTED); }
static inline bool irqd_is_managed_and_shutdown(struct irq_data *d)
{
	return irqd_has_set(d, IRQD_MANAGED_SHUTDOWN);
}
static inline bool irqd_can_reserve(struct irq_data *d) { return irqd_has_set(d, IRQD_CAN_RESERVE); }
static inline bool irqd_is_single_target(struct irq_data *d) { return irqd_has_set(d, IRQD_SINGLE_TARGET); }
static inline bool irqd_is_handle_enforce_irqctx(struct irq_data *d)
{
	return irqd_has_set(d, IRQD_HANDLE_ENFORCE_IRQCTX);
}
static inline bool irqd_affinity_on_activate(struct irq_data *d) { return irqd_has_set(d, IRQD_AFFINITY_ON_ACTIVATE); }
static inline bool irqd_needs_resend_when_in_progress(struct irq_data *d)
{
	return irqd_has_set(d, IRQD_RESEND_WHEN_IN_PROGRESS);
}

/* Accessors of the per-level and shared records. */
static inline unsigned int irqd_to_hwirq(struct irq_data *d) { return (unsigned int)d->hwirq; }
static inline struct irq_chip *irq_data_get_irq_chip(struct irq_data *d) { return d->chip; }
static inline void *irq_data_get_irq_chip_data(struct irq_data *d) { return d->chip_data; }
static inline void *irq_data_get_irq_handler_data(struct irq_data *d) { return d->common->handler_data; }
static inline struct msi_desc *irq_data_get_msi_desc(struct irq_data *d) { return d->common->msi_desc; }
static inline unsigned int irq_data_get_node(struct irq_data *d) { return d->common->node; }
static inline const struct cpumask *irq_data_get_affinity_mask(struct irq_data *d) { return d->common->affinity; }
static inline const struct cpumask *irq_data_get_effective_affinity_mask(struct irq_data *d)
{
	return d->common->effective_affinity;
}
static inline void irq_data_update_effective_affinity(struct irq_data *d, const struct cpumask *m)
{
	cpumask_copy(d->common->effective_affinity, m);
}
static inline void irq_data_update_affinity(struct irq_data *d, const struct cpumask *m)
{
	cpumask_copy(d->common->affinity, m);
}
