/* What drivers attach to interrupt lines: handlers and their results, the
 * action record and its request flags, and the affinity descriptions of
 * multi-queue devices. */
#pragma once

#include <korvu/cpumask.h>
#include <korvu/irq.h>
#include <korvu/percpu.h>
#include <korvu/types.h>

struct task_struct;
struct proc_dir_entry;

/* A handler's answer. Results of several handlers of a shared line are
 * ORed, so 3 (handled, and run my thread) is a valid combination. */
enum irqreturn : unsigned int {
	IRQ_NONE = 0,
	IRQ_HANDLED = 1,
	IRQ_WAKE_THREAD = 2,
};
typedef enum irqreturn irqreturn_t;

static inline irqreturn_t irqreturn_or(irqreturn_t a, irqreturn_t b) { return (irqreturn_t)(a | b); }

typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);

/* One handler installed on a line. */
struct irqaction {
	irq_handler_t handler;
	void *dev_id; /* the driver's cookie; identifies the action */
	void __percpu *percpu_dev_id;
	struct irqaction *next;
	irq_handler_t thread_fn;
	struct task_struct *thread;
	struct irqaction *secondary;
	unsigned int irq;
	unsigned int flags; /* IRQ_REQ_* */
	unsigned long thread_flags;
	unsigned long thread_mask;
	const char *name;
	struct proc_dir_entry *dir;
};

/* Request flags of an action. */
#define IRQ_REQ_TRIGGER_MASK 0x0000000f
#define IRQ_REQ_SHARED 0x00000080
#define IRQ_REQ_PROBE_SHARED 0x00000100
#define IRQ_REQ_TIMER 0x00000200
#define IRQ_REQ_PERCPU 0x00000400
#define IRQ_REQ_NOBALANCING 0x00000800
#define IRQ_REQ_IRQPOLL 0x00001000
#define IRQ_REQ_ONESHOT 0x00002000
#define IRQ_REQ_NO_SUSPEND 0x00004000
#define IRQ_REQ_FORCE_RESUME 0x00008000
#define IRQ_REQ_NO_THREAD 0x00010000
#define IRQ_REQ_EARLY_RESUME 0x00020000
#define IRQ_REQ_COND_SUSPEND 0x00040000
#define IRQ_REQ_NO_AUTOEN 0x00080000
#define IRQ_REQ_NO_DEBUG 0x00100000
#define IRQ_REQ_COND_ONESHOT 0x00200000
#define IRQ_REQ_TIMER_SET (IRQ_REQ_TIMER | IRQ_REQ_NO_SUSPEND | IRQ_REQ_NO_THREAD)

/* Bit numbers of an action's thread_flags. */
enum {
	IRQTF_RUNTHREAD,
	IRQTF_WARNED,
	IRQTF_AFFINITY,
	IRQTF_FORCED_THREAD,
	IRQTF_READY,
};

/* The line number firmware uses for "not connected". */
#define IRQ_LINE_NOT_CONNECTED 0x80000000u

enum {
	IRQC_IS_HARDIRQ = 0,
	IRQC_IS_NESTED,
};

#define IRQ_AFFINITY_MAX_SETS 4

/* How a multi-queue device wants its vectors spread; filled by the driver. */
struct irq_affinity {
	unsigned int pre_vectors;  /* at the start, not spread */
	unsigned int post_vectors; /* at the end, not spread */
	unsigned int nr_sets;
	unsigned int set_size[IRQ_AFFINITY_MAX_SETS];
	void (*calc_sets)(struct irq_affinity *affd, unsigned int nvecs);
	void *priv;
};

/* The affinity of one vector. */
struct irq_affinity_desc {
	struct cpumask mask;
	unsigned int is_managed : 1;
};

extern "C" {

/* A handler for actions that only reserve a line. */
irqreturn_t no_action(int cpl, void *dev_id);

/* Requesting and releasing lines. dev_id identifies the action at release
 * and is required on shared lines. These may sleep. */
int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long irqflags,
			 const char *devname, void *dev_id);
/* The name given at request, or NULL. */
const void *free_irq(unsigned int irq, void *dev_id);

/* Line-level disable and enable, counted: the line runs again when every
 * disable has been matched. */
void disable_irq_nosync(unsigned int irq);
void enable_irq(unsigned int irq);

struct irq_affinity_desc *irq_create_affinity_masks(unsigned int nvecs, struct irq_affinity *affd);
unsigned int irq_calc_affinity_vectors(unsigned int minvec, unsigned int maxvec, const struct irq_affinity *affd);
void default_calc_sets(struct irq_affinity *affd, unsigned int affvecs);

} // extern "C"

/* A hard handler alone. */
static inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
			      void *dev)
{
	return request_threaded_irq(irq, handler, nullptr, flags | IRQ_REQ_COND_ONESHOT, name, dev);
}
