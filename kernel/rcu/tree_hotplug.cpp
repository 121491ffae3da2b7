// CPU hot-plug of tree RCU.
//
// A CPU takes part in a grace period only from the first one initialised
// after it could run readers, and stops only after it reported for the
// grace periods that waited for it. Online and offline changes go into the
// leaf's qsmaskinitnext at once (online ones also into expmaskinitnext,
// which only grows); grace-period initialisation copies them into
// qsmaskinit under ofl_lock, so a grace period either includes a CPU and
// gets its report, or excludes it. A dead CPU's callbacks move to the CPU
// that runs the teardown.
//
// Lock order: ofl_lock, then barrier_lock, then the leaf lock (starting);
// ofl_lock, then the leaf lock (dead report); barrier_lock, then the
// surviving CPU's offload lock, then its leaf lock (migration).
#include <korvu/bug.h>
#include <korvu/context_tracking.h>
#include <korvu/cpumask.h>
#include <korvu/irq_work.h>
#include <korvu/kernel.h>
#include <korvu/kthread.h>
#include <korvu/mutex.h>
#include <korvu/notifier.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/rcutree.h>
#include <korvu/sched.h>
#include <korvu/sched/isolation.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/tick.h>
#include <korvu/suspend.h>

#include "tree.h"

extern "C" {

int rcutree_prepare_cpu(unsigned int cpu)
{
	unsigned long flags;
	struct context_tracking *ct = per_cpu_ptr(&context_tracking, cpu);
	struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
	struct rcu_node *rnp = rcu_get_root();

	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	rdp->qlen_last_fqs_check = 0;
	rdp->n_force_qs_snap = READ_ONCE(rcu_state.n_force_qs);
	rdp->blimit = blimit;
	ct->nesting = 1;
	raw_spin_unlock_rcu_node(rnp); /* interrupts stay off */

	/* A list that survived an earlier life (early-boot callbacks) stays. */
	if (!rcu_segcblist_is_enabled(&rdp->cblist))
		rcu_segcblist_init(&rdp->cblist);

	rnp = rdp->mynode;
	raw_spin_lock_rcu_node(rnp);
	rdp->gp_seq = rnp->gp_seq;
	rdp->gp_seq_needed = rnp->gp_seq;
	rdp->cpu_no_qs.b.norm = true;
	rdp->core_needs_qs = false;
	rdp->rcu_iw_pending = false;
	rdp->rcu_iw = IRQ_WORK_INIT_HARD(rcu_iw_handler);
	rdp->rcu_iw_gp_seq = rdp->gp_seq - 1;
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);

	rdp->defer_qs_iw = IRQ_WORK_INIT_HARD(rcu_preempt_deferred_qs_handler);
	if (READ_ONCE(rcu_scheduler_fully_active)) {
		mutex_lock(&rnp->kthread_mutex);
		rcu_spawn_exp_par_gp_kworker(rnp);
		mutex_unlock(&rnp->kthread_mutex);
	}
	rcu_spawn_cpu_nocb_kthread((int)cpu);
	WRITE_ONCE(rcu_state.n_online_cpus, rcu_state.n_online_cpus + 1);
	return 0;
}

void rcutree_report_cpu_starting(unsigned int cpu)
{
	unsigned long mask;
	struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
	struct rcu_node *rnp = rdp->mynode;
	struct context_tracking *ct = per_cpu_ptr(&context_tracking, cpu);
	unsigned long flags;

	if (rdp->cpu_started)
		return;
	rdp->cpu_started = true;

	mask = rdp->grpmask;
	local_irq_save(flags);
	arch_spin_lock(&rcu_state.ofl_lock);
	if (!(atomic_read(&ct->state) & CT_RCU_WATCHING))
		atomic_add(CT_RCU_WATCHING, &ct->state);
	/* A concurrent rcu_barrier sees this CPU either offline (and
	 * entrains for it) or online (and calls it), never in between. */
	raw_spin_lock(&rcu_state.barrier_lock);
	raw_spin_lock_rcu_node(rnp);
	WRITE_ONCE(rnp->qsmaskinitnext, rnp->qsmaskinitnext | mask);
	raw_spin_unlock(&rcu_state.barrier_lock);
	if (!(rnp->expmaskinitnext & mask)) {
		rnp->expmaskinitnext |= mask;
		smp_store_release(&rcu_state.ncpus, rcu_state.ncpus + 1);
	}
	rcu_watching_check_overflow(rdp);
	rdp->rcu_onl_gp_seq = READ_ONCE(rcu_state.gp_seq);
	rdp->rcu_onl_gp_state = READ_ONCE(rcu_state.gp_state);
	if (WARN_ON_ONCE(rnp->qsmask & mask)) {
		rcu_disable_urgency_upon_qs(rdp);
		rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, 0);
	} else {
		raw_spin_unlock_rcu_node(rnp);
	}
	arch_spin_unlock(&rcu_state.ofl_lock);
	local_irq_restore(flags);
	smp_store_release(&rdp->beenonline, true);
	smp_mb(); /* the CPU's readers follow the set-up */
}

int rcutree_online_cpu(unsigned int cpu)
{
	unsigned long flags;
	struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
	struct rcu_node *rnp = rdp->mynode;

	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	rnp->ffmask |= rdp->grpmask;
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE)
		return 0; /* early boot: no threads to bind before the scheduler runs */
	rcutree_affinity_setting(cpu, -1);
	tick_nohz_dep_clear(TICK_DEP_BIT_RCU);
	return 0;
}

/* Leaving the leaf: the CPU's threads must not be placed there. */
int rcutree_offline_cpu(unsigned int cpu)
{
	unsigned long flags;
	struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
	struct rcu_node *rnp = rdp->mynode;

	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	rnp->ffmask &= ~rdp->grpmask;
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	rcutree_affinity_setting(cpu, (int)cpu);
	/* Tick-less CPUs keep ticking while the stop-machine step runs. */
	tick_nohz_dep_set(TICK_DEP_BIT_RCU);
	return 0;
}

int rcutree_dying_cpu(unsigned int cpu) { return 0; }

/* The outgoing CPU's last act, interrupts off: it reports what the current
 * grace period waits for from it, then leaves the online mask. */
void rcutree_report_cpu_dead(void)
{
	unsigned long flags;
	unsigned long mask;
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	struct rcu_node *rnp = rdp->mynode;

	do_nocb_deferred_wakeup(rdp);
	rcu_preempt_deferred_qs(current);

	mask = rdp->grpmask;
	arch_spin_lock(&rcu_state.ofl_lock);
	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	rdp->rcu_ofl_gp_seq = READ_ONCE(rcu_state.gp_seq);
	rdp->rcu_ofl_gp_state = READ_ONCE(rcu_state.gp_state);
	if (rnp->qsmask & mask) {
		/* The report must come before the CPU leaves the mask. */
		rcu_disable_urgency_upon_qs(rdp);
		rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
	}
	WRITE_ONCE(rnp->qsmaskinitnext, rnp->qsmaskinitnext & ~mask);
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	arch_spin_unlock(&rcu_state.ofl_lock);
	rdp->cpu_started = false;
}

int rcutree_dead_cpu(unsigned int cpu)
{
	WRITE_ONCE(rcu_state.n_online_cpus, rcu_state.n_online_cpus - 1);
	tick_nohz_dep_clear(TICK_DEP_BIT_RCU);
	return 0;
}

/* Moves a dead CPU's callbacks to this CPU: ready ones stay ready, pending
 * ones get a grace period here. Hot-plug lock held. */
void rcutree_migrate_callbacks(int cpu)
{
	unsigned long flags;
	struct rcu_data *my_rdp;
	struct rcu_node *my_rnp;
	struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
	bool needwake;

	if (rcu_rdp_is_offloaded(rdp))
		return; /* its offload threads carry on with it */

	raw_spin_lock_irqsave(&rcu_state.barrier_lock, flags);
	if (rcu_segcblist_empty(&rdp->cblist)) {
		raw_spin_unlock_irqrestore(&rcu_state.barrier_lock, flags);
		return;
	}
	WARN_ON_ONCE(rcu_rdp_cpu_online(rdp));
	rcu_barrier_entrain(rdp);
	my_rdp = this_cpu_ptr(&rcu_data);
	my_rnp = my_rdp->mynode;
	rcu_nocb_lock(my_rdp);
	WARN_ON_ONCE(!rcu_nocb_flush_bypass(my_rdp, NULL, jiffies, false));
	raw_spin_lock_rcu_node(my_rnp);
	needwake = rcu_advance_cbs(my_rnp, rdp) || rcu_advance_cbs(my_rnp, my_rdp);
	rcu_segcblist_merge(&my_rdp->cblist, &rdp->cblist);
	raw_spin_unlock(&rcu_state.barrier_lock); /* the leaf lock stays */
	/* The merged pending callbacks lost their numbers: give them one. */
	needwake = needwake || rcu_advance_cbs(my_rnp, my_rdp);
	rcu_segcblist_disable(&rdp->cblist);
	WARN_ON_ONCE(rcu_segcblist_empty(&my_rdp->cblist) != !rcu_segcblist_n_cbs(&my_rdp->cblist));
	if (qovld_calc > 0 && rcu_segcblist_n_cbs(&my_rdp->cblist) >= qovld_calc)
		WRITE_ONCE(my_rnp->cbovldmask, my_rnp->cbovldmask | my_rdp->grpmask);
	else
		WRITE_ONCE(my_rnp->cbovldmask, my_rnp->cbovldmask & ~my_rdp->grpmask);
	if (rcu_rdp_is_offloaded(my_rdp)) {
		raw_spin_unlock_rcu_node(my_rnp);
		rcu_nocb_unlock_irqrestore(my_rdp, flags);
		rcu_nocb_wake_gp(my_rdp);
	} else {
		rcu_nocb_unlock(my_rdp);
		raw_spin_unlock_irqrestore_rcu_node(my_rnp, flags);
	}
	if (needwake)
		rcu_gp_kthread_wake();
	WARN_ONCE(rcu_segcblist_n_cbs(&rdp->cblist) != 0 || !rcu_segcblist_empty(&rdp->cblist),
		  "rcu_cleanup_dead_cpu: Callbacks on offline CPU %d: qlen=%lu, 1stCB=%p\n", cpu,
		  rcu_segcblist_n_cbs(&rdp->cblist), rcu_segcblist_first_cb(&rdp->cblist));
}

/* A leaf left without CPUs leaves its ancestors' masks; it runs between
 * grace periods, from their initialisation. Leaf lock held. */
void rcu_cleanup_dead_rnp(struct rcu_node *rnp_leaf)
{
	long mask;
	struct rcu_node *rnp = rnp_leaf;

	if (WARN_ON_ONCE(rnp_leaf->qsmaskinit) || WARN_ON_ONCE(rcu_preempt_blocked_readers_cgp(rnp_leaf)))
		return;
	for (;;) {
		mask = rnp->grpmask;
		rnp = rnp->parent;
		if (!rnp)
			break;
		raw_spin_lock_rcu_node(rnp);
		rnp->qsmaskinit &= ~mask;
		WARN_ON_ONCE(rnp->qsmask);
		if (rnp->qsmaskinit) {
			raw_spin_unlock_rcu_node(rnp);
			return;
		}
		raw_spin_unlock_rcu_node(rnp);
	}
}

bool rcu_cpu_online(int cpu)
{
	struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);

	return rdp->mynode && rcu_rdp_cpu_online(rdp);
}

bool rcu_cpu_beenfullyonline(int cpu)
{
	struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);

	return smp_load_acquire(&rdp->beenonline);
}

/* Suspend and hibernation want grace periods fast and callbacks unlazy
 * until they are over. */
int rcu_pm_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
	switch (action) {
	case PM_NOTIFY_HIBERNATION_PREPARE:
	case PM_NOTIFY_SUSPEND_PREPARE:
		rcu_async_hurry();
		rcu_expedite_gp();
		break;
	case PM_NOTIFY_POST_HIBERNATION:
	case PM_NOTIFY_POST_SUSPEND:
		rcu_unexpedite_gp();
		rcu_async_relax();
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

} // extern "C"

/* Binds the leaf's expedited worker to the leaf's online CPUs other than
 * outgoingcpu, or to the RCU housekeeping CPUs if none is left. */
void rcutree_affinity_setting(unsigned int cpu, int outgoingcpu)
{
	cpumask_var_t cm;
	unsigned long mask;
	struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
	struct rcu_node *rnp = rdp->mynode;
	struct task_struct *task_exp;
	int c;

	task_exp = rnp->exp_kworker ? rnp->exp_kworker->task : NULL;
	if (!task_exp)
		return;
	if (!zalloc_cpumask_var(&cm, GFP_KERNEL))
		return;
	mutex_lock(&rnp->kthread_mutex);
	mask = rcu_rnp_online_cpus(rnp);
	for_each_leaf_node_possible_cpu(rnp, c)
		if ((mask & leaf_node_cpu_bit(rnp, c)) && c != outgoingcpu)
			cpumask_set_cpu(c, cm);
	cpumask_and(cm, cm, housekeeping_cpumask(HK_TYPE_RCU));
	if (cpumask_empty(cm)) {
		cpumask_copy(cm, housekeeping_cpumask(HK_TYPE_RCU));
		if (outgoingcpu >= 0)
			cpumask_clear_cpu(outgoingcpu, cm);
	}
	set_cpus_allowed_ptr(task_exp, cm);
	mutex_unlock(&rnp->kthread_mutex);
	free_cpumask_var(cm);
}
