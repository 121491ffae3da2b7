// Cross-CPU function calls: any CPU asks one, some or all CPUs to run a
// function in interrupt context, waiting for it or not.
//
// Data model. Each CPU has a receiving queue, call_single_queue: a
// lock-free list that any CPU pushes on and only its owner empties, always
// taking the whole list. It carries three kinds of record that start with
// the same __call_single_node and are told apart by the node's type bits:
// call records (waiting SYNC or fire-and-forget ASYNC), IRQ work and the
// scheduler's remote wake-ups. An interrupt is sent only when a push finds
// the queue empty: a non-empty queue already has one on its way.
//
// Records. A waiting single call uses a record on the sender's stack; a
// non-waiting one this CPU's csd_data; a call to many CPUs the per-target
// records of this CPU's cfd_data. A record belongs to the sender while
// CSD_FLAG_LOCK is set; the receiver hands it back with a store-release of
// the whole flags word, and a sender reusing it waits with acquire loads.
//
// Senders keep pre-emption off from filling the record to the end of any
// wait, so they neither migrate nor see their own CPU unplugged; a CPU
// going down flushes its queue from stop-machine before it leaves.
#include <arch/hypervisor.h>
#include <korvu/bug.h>
#include <korvu/cpu.h>
#include <korvu/cpuhotplug.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/hardirq.h>
#include <korvu/init.h>
#include <korvu/interrupt.h>
#include <korvu/irq_work.h>
#include <korvu/irqflags.h>
#include <korvu/kstrtox.h>
#include <korvu/nodemask.h>
#include <korvu/panic.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/smpboot.h>
#include <korvu/threads.h>
#include <korvu/topology.h>
#include <korvu/workqueue.h>
#include <trace/events/csd.h>
#include <trace/events/ipi.h>

DEFINE_TRACE(csd_queue_cpu, TP_PROTO(unsigned int cpu, void *callsite, void *func, void *csd),
		       TP_ARGS(cpu, callsite, func, csd))
DEFINE_TRACE(csd_function_entry, TP_PROTO(void *func, void *csd), TP_ARGS(func, csd))
DEFINE_TRACE(csd_function_exit, TP_PROTO(void *func, void *csd), TP_ARGS(func, csd))
DEFINE_TRACE(ipi_send_cpu, TP_PROTO(unsigned int cpu, void *callsite, void *callback),
		       TP_ARGS(cpu, callsite, callback))

/* The sender's scratch for calls to many CPUs. */
struct call_function_data {
	call_single_data_t __percpu *csd; /* one record per possible target */
	cpumask_var_t cpumask;		  /* the CPUs of this request */
	cpumask_var_t cpumask_ipi;	  /* those whose queue was empty */
};

static DEFINE_PER_CPU_ALIGNED(struct call_function_data, cfd_data);
static DEFINE_PER_CPU_ALIGNED(struct llist_head, call_single_queue);
static DEFINE_PER_CPU_ALIGNED(call_single_data_t, csd_data);

extern "C" {

unsigned int nr_cpu_ids = NR_CPUS;
unsigned int setup_max_cpus = NR_CPUS;

}

static unsigned int csd_type(const struct __call_single_node *node) { return node->u_flags & CSD_FLAG_TYPE_MASK; }

static call_single_data_t *csd_of(struct llist_node *n)
{
	return container_of(n, call_single_data_t, node.llist);
}

static void csd_lock_wait(call_single_data_t *csd)
{
	while (__atomic_load_n(&csd->node.u_flags, __ATOMIC_ACQUIRE) & CSD_FLAG_LOCK)
		cpu_relax();
}

static void csd_lock(call_single_data_t *csd)
{
	csd_lock_wait(csd);
	csd->node.u_flags |= CSD_FLAG_LOCK;
	/* The flag is set before the record's other fields change. */
	smp_wmb();
}

static void csd_unlock(call_single_data_t *csd)
{
	WARN_ON(!(csd->node.u_flags & CSD_FLAG_LOCK));
	/* Type and lock bit go together: the record is free for reuse. */
	smp_store_release(&csd->node.u_flags, 0u);
}

static void csd_do_func(smp_call_func_t func, void *info, call_single_data_t *csd)
{
	trace_csd_function_entry((void *)func, csd);
	func(info);
	trace_csd_function_exit((void *)func, csd);
}

/* The interrupt that tells cpu its queue has work, unless cpu polls for
 * wake-ups in its idle loop and will look by itself. */
static void send_call_function_single_ipi(int cpu, void *callsite, void *func)
{
	if (!call_function_single_prep_ipi(cpu))
		return;
	trace_ipi_send_cpu((unsigned int)cpu, callsite, func);
	arch_send_call_function_single_ipi(cpu);
}

static void *csd_node_func(struct llist_node *node)
{
	call_single_data_t *csd = csd_of(node);

	/* A wake-up has no function of its own; the scheduler's drain runs it. */
	return csd_type(&csd->node) == CSD_TYPE_TTWU ? (void *)sched_ttwu_pending : (void *)csd->func;
}

extern "C" {

void __smp_call_single_queue(int cpu, struct llist_node *node)
{
	void *callsite = __builtin_return_address(0);
	void *func = csd_node_func(node);

	/* Traced before the push: the target may consume the record at once. */
	trace_csd_queue_cpu((unsigned int)cpu, callsite, func, csd_of(node));
	if (llist_add(node, &per_cpu(call_single_queue, cpu)))
		send_call_function_single_ipi(cpu, callsite, func);
}

} // extern "C"

/* Runs csd on cpu: here at once, or through cpu's queue. */
static int generic_exec_single(int cpu, call_single_data_t *csd)
{
	if (cpu == smp_processor_id()) {
		smp_call_func_t func = csd->func;
		void *info = csd->info;
		unsigned long flags;

		/* Unlocked first: the function may reuse the record. */
		csd_unlock(csd);
		local_irq_save(flags);
		csd_do_func(func, info, nullptr);
		local_irq_restore(flags);
		return 0;
	}
	if ((unsigned int)cpu >= nr_cpu_ids || !cpu_online(cpu)) {
		csd_unlock(csd);
		return -ENXIO;
	}
	__smp_call_single_queue(cpu, &csd->node.llist);
	return 0;
}

/* Takes out of *list, keeping the order, every record that take accepts,
 * and hands each to run as it goes. */
template <typename Take, typename Run>
static void csd_take_each(struct llist_node **list, Take take, Run run)
{
	struct llist_node *prev = nullptr;

	for (struct llist_node *n = *list, *next; n; n = next) {
		call_single_data_t *csd = csd_of(n);

		next = n->next;
		if (!take(csd)) {
			prev = n;
			continue;
		}
		if (prev)
			prev->next = next;
		else
			*list = next;
		run(csd);
	}
}

/* Runs what this CPU's queue holds. Interrupts are off. */
static void __flush_smp_call_function_queue(bool warn_cpu_offline)
{
	static bool warned;
	struct llist_node *entry;
	struct llist_head *head = this_cpu_ptr(&call_single_queue);

	entry = llist_reverse_order(llist_del_all(head));

	if (unlikely(warn_cpu_offline && !cpu_online(smp_processor_id()) && entry && !warned)) {
		warned = true;
		WARN(1, "IPI on offline CPU %d\n", smp_processor_id());
		for (struct llist_node *n = entry; n; n = n->next) {
			call_single_data_t *csd = csd_of(n);

			switch (csd_type(&csd->node)) {
			case CSD_TYPE_ASYNC:
			case CSD_TYPE_SYNC:
			case CSD_TYPE_IRQ_WORK:
				pr_warn("smp: IPI callback %pS sent to offline CPU\n", (void *)csd->func);
				break;
			case CSD_TYPE_TTWU:
				pr_warn("smp: IPI task-wakeup sent to offline CPU\n");
				break;
			default:
				pr_warn("smp: IPI callback, unknown type %d, sent to offline CPU\n",
					csd_type(&csd->node));
				break;
			}
		}
	}

	/* Waiting senders first: they spin until their record comes back. */
	csd_take_each(&entry, [](call_single_data_t *csd) { return csd_type(&csd->node) == CSD_TYPE_SYNC; },
		      [](call_single_data_t *csd) {
			      csd_do_func(csd->func, csd->info, csd);
			      csd_unlock(csd);
		      });

	/* Then everything but the wake-ups, in arrival order. */
	csd_take_each(&entry, [](call_single_data_t *csd) { return csd_type(&csd->node) != CSD_TYPE_TTWU; },
		      [](call_single_data_t *csd) {
			      if (csd_type(&csd->node) == CSD_TYPE_ASYNC) {
				      smp_call_func_t func = csd->func;
				      void *info = csd->info;

				      /* Handed back before the call: the sender may
				       * reuse it. */
				      csd_unlock(csd);
				      csd_do_func(func, info, csd);
			      } else {
				      irq_work_single(csd);
			      }
		      });

	/* What is left are wake-ups; the scheduler takes them as one list. */
	if (entry) {
		trace_csd_function_entry((void *)sched_ttwu_pending, entry);
		sched_ttwu_pending(entry);
		trace_csd_function_exit((void *)sched_ttwu_pending, entry);
	}
}

extern "C" {

void generic_smp_call_function_single_interrupt(void) { __flush_smp_call_function_queue(true); }

void flush_smp_call_function_queue(void)
{
	unsigned int was_pending;
	unsigned long flags;

	if (llist_empty(this_cpu_ptr(&call_single_queue)))
		return;
	local_irq_save(flags);
	was_pending = local_softirq_pending();
	__flush_smp_call_function_queue(true);
	/* Work queued from the callbacks runs before the CPU goes back to
	 * idling. */
	if (local_softirq_pending() && !was_pending)
		do_softirq();
	local_irq_restore(flags);
}

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait)
{
	call_single_data_t csd_stack = {.node = {.llist = {}, .u_flags = CSD_FLAG_LOCK | CSD_TYPE_SYNC, .src = 0, .dst = 0},
					.func = nullptr,
					.info = nullptr};
	call_single_data_t *csd;
	int this_cpu, err;

	this_cpu = get_cpu();
	/* Waiting with interrupts off deadlocks against a CPU that waits
	 * for this one the same way. */
	WARN_ON_ONCE(cpu_online(this_cpu) && irqs_disabled() && !oops_in_progress);
	WARN_ON_ONCE(!in_task());

	csd = &csd_stack;
	if (!wait) {
		csd = this_cpu_ptr(&csd_data);
		csd_lock(csd);
	}
	csd->func = func;
	csd->info = info;
	csd->node.src = (u16)this_cpu;
	csd->node.dst = (u16)cpu;

	err = generic_exec_single(cpu, csd);
	if (wait)
		csd_lock_wait(csd);
	put_cpu();
	return err;
}

int smp_call_function_single_async(int cpu, call_single_data_t *csd)
{
	int err;

	preempt_disable();
	if (csd->node.u_flags & CSD_FLAG_LOCK) {
		err = -EBUSY;
		goto out;
	}
	csd->node.u_flags = CSD_FLAG_LOCK;
	smp_wmb();
	err = generic_exec_single(cpu, csd);
out:
	preempt_enable();
	return err;
}

int smp_call_function_any(const struct cpumask *mask, smp_call_func_t func, void *info, int wait)
{
	unsigned int cpu;
	int ret;

	/* Here if this CPU is in the mask, else a CPU of its memory node,
	 * else any. */
	cpu = get_cpu();
	if (!cpumask_test_cpu(cpu, mask)) {
		const struct cpumask *nodemask = cpumask_of_node(cpu_to_node((int)cpu));

		for (cpu = cpumask_first_and(nodemask, mask); cpu < nr_cpu_ids; cpu = cpumask_next_and(cpu, nodemask, mask))
			if (cpu_online(cpu))
				break;
		if (cpu >= nr_cpu_ids)
			cpu = cpumask_any_and(mask, cpu_online_mask);
	}
	ret = smp_call_function_single((int)cpu, func, info, wait);
	put_cpu();
	return ret;
}

void smp_call_function_many_cond(const struct cpumask *mask, smp_call_func_t func, void *info,
				 unsigned int scf_flags, smp_cond_func_t cond_func)
{
	unsigned int cpu, this_cpu = smp_processor_id();
	bool wait = scf_flags & SCF_WAIT;
	bool run_remote = false, run_local = false;
	int nr_cpus = 0, last_cpu = -1;
	struct call_function_data *cfd;

	WARN_ON_ONCE(!in_task());

	if ((scf_flags & SCF_RUN_LOCAL) && cpumask_test_cpu(this_cpu, mask))
		run_local = true;

	for_each_cpu(cpu, mask) {
		if (cpu != this_cpu && cpu_online(cpu)) {
			run_remote = true;
			break;
		}
	}

	cfd = this_cpu_ptr(&cfd_data);
	if (run_remote) {
		cpumask_and(cfd->cpumask, mask, cpu_online_mask);
		__cpumask_clear_cpu(this_cpu, cfd->cpumask);
		cpumask_clear(cfd->cpumask_ipi);

		for_each_cpu(cpu, cfd->cpumask) {
			call_single_data_t *csd = per_cpu_ptr(cfd->csd, cpu);

			if (cond_func && !cond_func((int)cpu, info)) {
				__cpumask_clear_cpu(cpu, cfd->cpumask);
				continue;
			}
			csd_lock(csd);
			if (wait)
				csd->node.u_flags |= CSD_TYPE_SYNC;
			csd->func = func;
			csd->info = info;
			csd->node.src = (u16)this_cpu;
			csd->node.dst = (u16)cpu;
			trace_csd_queue_cpu((unsigned int)cpu, __builtin_return_address(0), (void *)func, csd);
			if (llist_add(&csd->node.llist, &per_cpu(call_single_queue, cpu))) {
				__cpumask_set_cpu(cpu, cfd->cpumask_ipi);
				nr_cpus++;
				last_cpu = (int)cpu;
			}
		}

		/* One target: the single-CPU interrupt, which also respects a
		 * CPU that polls; more: one interrupt for the whole mask. */
		if (nr_cpus == 1)
			send_call_function_single_ipi(last_cpu, __builtin_return_address(0), (void *)func);
		else if (nr_cpus > 1)
			arch_send_call_function_ipi_mask(cfd->cpumask_ipi);
	}

	if (run_local && (!cond_func || cond_func((int)this_cpu, info))) {
		unsigned long flags;

		local_irq_save(flags);
		csd_do_func(func, info, nullptr);
		local_irq_restore(flags);
	}

	if (run_remote && wait) {
		for_each_cpu(cpu, cfd->cpumask)
			csd_lock_wait(per_cpu_ptr(cfd->csd, cpu));
	}
}

void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
	smp_call_function_many_cond(mask, func, info, wait ? SCF_WAIT : 0, nullptr);
}

void smp_call_function(smp_call_func_t func, void *info, int wait)
{
	preempt_disable();
	smp_call_function_many(cpu_online_mask, func, info, wait);
	preempt_enable();
}

void on_each_cpu_cond_mask(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait,
			   const struct cpumask *mask)
{
	unsigned int scf_flags = SCF_RUN_LOCAL;

	if (wait)
		scf_flags |= SCF_WAIT;
	preempt_disable();
	smp_call_function_many_cond(mask, func, info, scf_flags, cond_func);
	preempt_enable();
}

void on_each_cpu(smp_call_func_t func, void *info, int wait)
{
	on_each_cpu_cond_mask(nullptr, func, info, wait, cpu_online_mask);
}

void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
	on_each_cpu_cond_mask(nullptr, func, info, wait, mask);
}

} // extern "C"

static void do_nothing(void *unused) {}

extern "C" {

void kick_all_cpus_sync(void)
{
	/* What the caller wrote is visible before any CPU takes the
	 * interrupt. */
	smp_mb();
	smp_call_function(do_nothing, nullptr, 1);
}

void wake_up_all_idle_cpus(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		preempt_disable();
		if ((int)cpu != smp_processor_id() && cpu_online(cpu))
			wake_up_if_idle((int)cpu);
		preempt_enable();
	}
}

} // extern "C"

/* A function run by a work item bound to one CPU. */
struct smp_call_on_cpu_struct {
	struct work_struct work;
	int (*func)(void *);
	void *data;
	int ret;
	int cpu;
};

static void smp_call_on_cpu_callback(struct work_struct *work)
{
	struct smp_call_on_cpu_struct *sscs = container_of(work, struct smp_call_on_cpu_struct, work);

	if (sscs->cpu >= 0)
		hypervisor_pin_vcpu(sscs->cpu);
	sscs->ret = sscs->func(sscs->data);
	if (sscs->cpu >= 0)
		hypervisor_pin_vcpu(-1);
}

extern "C" {

int smp_call_on_cpu(unsigned int cpu, int (*func)(void *), void *par, bool phys)
{
	struct smp_call_on_cpu_struct sscs = {};

	if (cpu >= nr_cpu_ids || !cpu_online(cpu))
		return -ENXIO;
	INIT_WORK(&sscs.work, smp_call_on_cpu_callback);
	sscs.func = func;
	sscs.data = par;
	sscs.cpu = phys ? (int)cpu : -1;
	queue_work_on((int)cpu, system_wq, &sscs.work);
	flush_work(&sscs.work);
	return sscs.ret;
}

/* Hot-plug: a CPU's sender scratch exists from its prepare state on. */
int smpcfd_prepare_cpu(unsigned int cpu)
{
	struct call_function_data *cfd = &per_cpu(cfd_data, cpu);
	int node = cpu_to_node((int)cpu);

	if (!zalloc_cpumask_var_node(&cfd->cpumask, GFP_KERNEL, node))
		return -ENOMEM;
	if (!zalloc_cpumask_var_node(&cfd->cpumask_ipi, GFP_KERNEL, node)) {
		free_cpumask_var(cfd->cpumask);
		return -ENOMEM;
	}
	cfd->csd = alloc_percpu(call_single_data_t);
	if (!cfd->csd) {
		free_cpumask_var(cfd->cpumask);
		free_cpumask_var(cfd->cpumask_ipi);
		return -ENOMEM;
	}
	return 0;
}

int smpcfd_dead_cpu(unsigned int cpu)
{
	struct call_function_data *cfd = &per_cpu(cfd_data, cpu);

	free_cpumask_var(cfd->cpumask);
	free_cpumask_var(cfd->cpumask_ipi);
	free_percpu(cfd->csd);
	return 0;
}

/* On the dying CPU, interrupts off, inside stop-machine: nothing queued
 * by the others may be lost. */
int smpcfd_dying_cpu(unsigned int cpu)
{
	__flush_smp_call_function_queue(false);
	irq_work_run();
	return 0;
}

void __init call_function_init(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		init_llist_head(&per_cpu(call_single_queue, cpu));
	smpcfd_prepare_cpu(smp_processor_id());
}

/* One above the highest possible processor. */
void setup_nr_cpu_ids(void)
{
	unsigned int last = 0;

	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpumask_test_cpu(cpu, cpu_possible_mask))
			last = cpu;
	nr_cpu_ids = last + 1;
}


} // extern "C"

static int __init nosmp(char *str)
{
	setup_max_cpus = 0;
	arch_disable_smp_support();
	return 0;
}
early_param("nosmp", nosmp);

static int __init maxcpus(char *str)
{
	int n;

	if (!str || !get_option(&str, &n) || n < 0)
		return 0;
	setup_max_cpus = (unsigned int)n;
	if (setup_max_cpus == 0)
		arch_disable_smp_support();
	return 0;
}
early_param("maxcpus", maxcpus);

static int __init nrcpus(char *str)
{
	int nr_cpus;

	if (str && get_option(&str, &nr_cpus) && nr_cpus > 0 && (unsigned int)nr_cpus < nr_cpu_ids)
		nr_cpu_ids = (unsigned int)nr_cpus;
	return 0;
}
early_param("nr_cpus", nrcpus);
