/* What drivers attach to interrupt lines: handlers and their results, the
 * action record and its request flags, requesting and releasing lines,
 * line-level enable and disable, the affinity descriptions of multi-queue
 * devices, and soft interrupts. */
#pragma once

struct seq_file;

#include <korvu/atomic.h>
#include <korvu/barrier.h>
#include <korvu/bitops.h>
#include <korvu/bottom_half.h>
#include <korvu/cpumask.h>
#include <korvu/hardirq.h>
#include <korvu/irq.h>
#include <korvu/jump_label.h>
#include <korvu/kref.h>
#include <korvu/percpu.h>
#include <korvu/types.h>
#include <korvu/workqueue.h>

struct device;
struct irq_desc;
struct irq_domain;
struct irq_domain_info;
struct module;
struct task_struct;
struct proc_dir_entry;

/* A handler's answer. Results of several handlers of a shared line are
 * ORed, so 3 (handled, and run the handler's thread) is a valid
 * combination. */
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

/* Requesting and releasing lines. Each returns 0 or a negative error
 * unless said otherwise; dev_id is the cookie that identifies the action
 * at release and is required on shared lines. These may sleep. */
int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long irqflags,
			 const char *devname, void *dev_id);
/* IRQC_IS_HARDIRQ, IRQC_IS_NESTED or a negative error. */
int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
			    void *dev_id);
/* The name given at request (the caller may free it), or NULL. */
const void *free_irq(unsigned int irq, void *dev_id);
int can_request_irq(unsigned int irq, unsigned long irqflags);

/* Per-CPU-devid lines: one action whose cookie is a per-CPU variable;
 * each CPU enables and disables the line for itself (pre-emption off). */
int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *devname,
			 void __percpu *percpu_dev_id);
int setup_percpu_irq(unsigned int irq, struct irqaction *act);
void remove_percpu_irq(unsigned int irq, struct irqaction *act);
void free_percpu_irq(unsigned int irq, void __percpu *percpu_dev_id);
void enable_percpu_irq(unsigned int irq, unsigned int type);
void disable_percpu_irq(unsigned int irq);
bool irq_percpu_is_enabled(unsigned int irq);

/* Lines delivered as NMIs: never shared, never threaded. */
int request_nmi(unsigned int irq, irq_handler_t handler, unsigned long irqflags, const char *name, void *dev_id);
const void *free_nmi(unsigned int irq, void *dev_id);
void enable_nmi(unsigned int irq);
void disable_nmi_nosync(unsigned int irq);
int request_percpu_nmi(unsigned int irq, irq_handler_t handler, const char *name, void __percpu *dev_id);
int prepare_percpu_nmi(unsigned int irq);
void teardown_percpu_nmi(unsigned int irq);
void enable_percpu_nmi(unsigned int irq, unsigned int type);
void disable_percpu_nmi(unsigned int irq);
void free_percpu_nmi(unsigned int irq, void __percpu *percpu_dev_id);

/* A driver's callback for affinity changes of a line. The notification
 * runs from a work item with a reference held; release runs when the last
 * reference goes. */
struct irq_affinity_notify {
	unsigned int irq;
	struct kref kref;
	struct work_struct work;
	void (*notify)(struct irq_affinity_notify *notify, const struct cpumask *mask);
	void (*release)(struct kref *ref);
};

/* Line-level disable and enable, counted: the line runs again when every
 * disable has been matched. disable_irq and synchronize_irq wait for
 * running handlers and may sleep; the others may be called from interrupt
 * context. */
void disable_irq_nosync(unsigned int irq);
void disable_irq(unsigned int irq);
bool disable_hardirq(unsigned int irq);
void enable_irq(unsigned int irq);
bool synchronize_hardirq(unsigned int irq);
void synchronize_irq(unsigned int irq);

int irq_set_irq_wake(unsigned int irq, unsigned int on);
int irq_get_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool *state);
int irq_set_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool val);
int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info);
int irq_can_set_affinity(unsigned int irq);
int irq_set_affinity(unsigned int irq, const struct cpumask *cpumask);
/* The same, but user space may change it: not a managed line. */
bool irq_can_set_affinity_usr(unsigned int irq);
/* The mask goes to the chip unfiltered (for a CPU not yet online). */
int irq_force_affinity(unsigned int irq, const struct cpumask *cpumask);
/* Stores m as the line's hint and, with setaffinity, applies it. */
int __irq_apply_affinity_hint(unsigned int irq, const struct cpumask *m, bool setaffinity);
/* Registers (NULL: removes) the callback told of each affinity change of
 * the line. May sleep. */
int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify);
int irq_update_affinity_desc(unsigned int irq, struct irq_affinity_desc *affinity);
/* CPU hot-plug: move every line off the dying CPU (on it, interrupts
 * off) and restart the managed lines of a CPU that came back. */
void irq_migrate_all_off_this_cpu(void);
int irq_affinity_online_cpu(unsigned int cpu);
/* Ends and masks every line before a kexec jump. */
void machine_kexec_mask_interrupts(void);
bool irq_has_action(unsigned int irq);
bool irq_check_status_bit(unsigned int irq, unsigned int bitmask);
int irq_set_parent(int irq, int parent_irq);

/* Wakes the thread of the action with this cookie, as if its hard handler
 * had asked for it. */
void irq_wake_thread(unsigned int irq, void *dev_id);

/* Makes a line fire as if its device had raised it; 0 or -EINVAL. */
int irq_inject_interrupt(unsigned int irq);

/* Finding the legacy line a device raises: probe_irq_on starts every
 * unclaimed probe-able line and returns the candidates below 32; the
 * caller makes its device interrupt, then probe_irq_off returns the one
 * line that fired (0 for none, minus the first when several did), or
 * probe_irq_mask the fired lines below 16 within val. Probing is
 * serialised from probe_irq_on to the closing call; both may sleep. */
unsigned long probe_irq_on(void);
int probe_irq_off(unsigned long val);
unsigned int probe_irq_mask(unsigned long val);

/* Device interrupts across system sleep: all lines but those that must
 * stay on are disabled, wake-up lines armed; resume undoes it. */
void suspend_device_irqs(void);
void resume_device_irqs(void);
void rearm_wake_irq(unsigned int irq);

/* Device-lifetime forms: released when the device goes away. */
int devm_request_threaded_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
			      irq_handler_t thread_fn, unsigned long irqflags, const char *devname, void *dev_id);
int devm_request_any_context_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
				 unsigned long irqflags, const char *devname, void *dev_id);
void devm_free_irq(struct device *dev, unsigned int irq, void *dev_id);
int __devm_irq_alloc_descs(struct device *dev, int irq, unsigned int from, unsigned int cnt, int node,
			   struct module *owner, const struct irq_affinity_desc *affinity);
struct irq_domain *devm_irq_domain_instantiate(struct device *dev, const struct irq_domain_info *info);

/* On with "threadirqs": ordinary hard handlers run in threads. */
extern struct static_key_false force_irqthreads_key;

struct irq_affinity_desc *irq_create_affinity_masks(unsigned int nvecs, struct irq_affinity *affd);
unsigned int irq_calc_affinity_vectors(unsigned int minvec, unsigned int maxvec, const struct irq_affinity *affd);
void default_calc_sets(struct irq_affinity *affd, unsigned int affvecs);

} // extern "C"

#define force_irqthreads() static_branch_unlikely(&force_irqthreads_key)

/* A hard handler alone; the line may become oneshot if it already is. */
static inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
			      void *dev)
{
	return request_threaded_irq(irq, handler, nullptr, flags | IRQ_REQ_COND_ONESHOT, name, dev);
}

static inline int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char *devname,
				     void __percpu *percpu_dev_id)
{
	return __request_percpu_irq(irq, handler, 0, devname, percpu_dev_id);
}

static inline int devm_request_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
				   unsigned long irqflags, const char *devname, void *dev_id)
{
	return devm_request_threaded_irq(dev, irq, handler, nullptr, irqflags | IRQ_REQ_COND_ONESHOT, devname,
					 dev_id);
}

/*
 * Soft interrupts: ten kinds of deferred work that run with interrupts
 * enabled but in interrupt context, in number order, when a hard interrupt
 * returns, when a task re-enables bottom halves, or in the CPU's
 * "ksoftirqd/%u" thread when they keep coming back.
 */
enum {
	HI_SOFTIRQ = 0,
	TIMER_SOFTIRQ,
	NET_TX_SOFTIRQ,
	NET_RX_SOFTIRQ,
	BLOCK_SOFTIRQ,
	IRQ_POLL_SOFTIRQ,
	TASKLET_SOFTIRQ,
	SCHED_SOFTIRQ,
	HRTIMER_SOFTIRQ,
	RCU_SOFTIRQ,
	NR_SOFTIRQS
};

struct softirq_action {
	void (*action)(void);
};

extern "C" {
/* The /proc/interrupts record at position *(loff_t *)v: the header with
 * line 0, one line per active interrupt, and the architecture's summary
 * at nr_irqs. */
int show_interrupts(struct seq_file *p, void *v);
/* Makes /proc/irq; once, late in start-up. */
void init_irq_proc(void);
/* Set by a platform quirk: no affinity can be written through /proc. */
extern int no_irq_affinity;
/* Switches the checks for stuck interrupt lines off ("noirqdebug"). */
int noirqdebug_setup(char *str);

extern const char *const softirq_to_name[NR_SOFTIRQS];
DECLARE_PER_CPU(struct task_struct *, ksoftirqd);

/* Installs the handler of kind nr; start-up only. */
void open_softirq(int nr, void (*action)(void));
/* Marks kind nr pending on this CPU; interrupts disabled. The _irqoff form
 * also wakes ksoftirqd when the CPU is not in interrupt context. */
void __raise_softirq_irqoff(unsigned int nr);
void raise_softirq_irqoff(unsigned int nr);
void raise_softirq(unsigned int nr);
/* Runs the pending kinds now unless in interrupt context. */
void do_softirq(void);
void __do_softirq(void);
/* The processing loop; ksirqd only from ksoftirqd. Interrupts disabled on
 * entry and on return. */
void handle_softirqs(bool ksirqd);
/* Runs __do_softirq on this CPU's interrupt stack (architecture). */
void do_softirq_own_stack(void);
int ksoftirqd_should_run(unsigned int cpu);
void run_ksoftirqd(unsigned int cpu);
void softirq_init(void);
int spawn_ksoftirqd(void);
}

static inline struct task_struct *this_cpu_ksoftirqd(void) { return this_cpu_read(ksoftirqd); }

/*
 * Tasklets: one-shot callbacks run from the HI or TASKLET soft interrupt on
 * the CPU that scheduled them. However often a tasklet is scheduled before
 * it runs, it runs once; it never runs on two CPUs at once; and scheduling
 * it from its own callback makes it run once more afterwards.
 */
struct tasklet_struct {
	struct tasklet_struct *next; /* in one CPU's list, NULL when last */
	unsigned long state;	     /* TASKLET_STATE_* bits, atomic */
	atomic_t count;		     /* disable depth; runs only at 0 */
	bool use_callback;
	union {
		void (*func)(unsigned long data);
		void (*callback)(struct tasklet_struct *t);
	};
	unsigned long data;
};

enum {
	TASKLET_STATE_SCHED, /* on a list, not yet started */
	TASKLET_STATE_RUN,   /* its callback runs: the tasklet's lock */
};

/* A tasklet that is ready to schedule from the start. */
#define DECLARE_TASKLET(name, _callback) \
	struct tasklet_struct name = {nullptr, 0, ATOMIC_INIT(0), true, {.callback = _callback}, 0}

/* A per-CPU list; tail is the last next field, or &head when empty. */
struct tasklet_head {
	struct tasklet_struct *head;
	struct tasklet_struct **tail;
};

extern "C" {
DECLARE_PER_CPU(struct tasklet_head, tasklet_vec);
DECLARE_PER_CPU(struct tasklet_head, tasklet_hi_vec);

void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data);
void tasklet_setup(struct tasklet_struct *t, void (*callback)(struct tasklet_struct *));
void __tasklet_schedule(struct tasklet_struct *t);
void __tasklet_hi_schedule(struct tasklet_struct *t);
/* Clears SCHED and wakes waiters; false (with a warning) if it was clear. */
bool tasklet_clear_sched(struct tasklet_struct *t);
void tasklet_unlock(struct tasklet_struct *t);
/* Waits, sleeping, until no callback of t runs. */
void tasklet_unlock_wait(struct tasklet_struct *t);
/* The same by spinning, for atomic context. */
void tasklet_unlock_spin_wait(struct tasklet_struct *t);
/* On return t is neither queued nor running; may sleep. */
void tasklet_kill(struct tasklet_struct *t);
void tasklet_action(void);
void tasklet_hi_action(void);
int takeover_tasklets(unsigned int cpu);
}

static inline void tasklet_schedule(struct tasklet_struct *t)
{
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_schedule(t);
}

static inline void tasklet_hi_schedule(struct tasklet_struct *t)
{
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_hi_schedule(t);
}

/* A disabled tasklet may still be scheduled; it runs once enabled. */
static inline void tasklet_disable_nosync(struct tasklet_struct *t)
{
	atomic_inc(&t->count);
	smp_mb();
}

/* Disables and waits for a running callback by spinning. */
static inline void tasklet_disable_in_atomic(struct tasklet_struct *t)
{
	tasklet_disable_nosync(t);
	tasklet_unlock_spin_wait(t);
	smp_mb();
}

static inline void tasklet_disable(struct tasklet_struct *t)
{
	tasklet_disable_nosync(t);
	tasklet_unlock_wait(t);
	smp_mb();
}

static inline void tasklet_enable(struct tasklet_struct *t)
{
	smp_mb();
	atomic_dec(&t->count);
}
