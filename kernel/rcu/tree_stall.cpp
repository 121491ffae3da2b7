// Stall warnings of normal grace periods.
//
// Every grace period gets a deadline when it starts; every tick checks it
// without locks, and the first tick that finds it passed claims it with
// one compare-and-exchange, prints one report naming the holdouts (CPUs
// still in qsmask, readers still blocking from a leaf) and pushes the
// deadline further, so that a stall that lasts is reported again. The CPU
// that holds the grace period up reports itself; the others give it two
// jiffies to do so first.
//
// Reports take the leaf locks one at a time; stacks of holdout CPUs are
// dumped under the leaf lock inside a deferred-printing section.
#include <korvu/ftrace.h>
#include <korvu/kvm_para.h>
#include <korvu/bug.h>
#include <korvu/context_tracking.h>
#include <korvu/cpumask.h>
#include <korvu/hardirq.h>
#include <korvu/interrupt.h>
#include <korvu/irq_work.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/kernel_stat.h>
#include <arch/hardirq.h>
#include <korvu/nmi.h>
#include <korvu/percpu.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/smp.h>

#include "../printk/internal.h"
#include "tree.h"

/* The grace-period thread counts as starving after this long without
 * activity: two seconds. */
#define RCU_KTHREAD_STARVATION_JIFFIES (2 * HZ)
/* A grace period younger than this is never said to be maybe stalled. */
#define RCU_STALL_MIGHT_MIN (2 * HZ)
/* At most this many blocked readers of a leaf are listed. */
#define RCU_STALL_MAX_TASKS 8

static bool rcu_gp_in_progress(void) { return rcu_seq_state(rcu_seq_current(&rcu_state.gp_seq)); }

/* The deadline after a report: three time-outs and a little more. */
static unsigned long rcu_stall_rearm_time(void) { return jiffies + 3 * rcu_jiffies_till_stall_check() + 3; }

extern "C" {

void record_gp_stall_check_time(void)
{
	unsigned long j = jiffies;
	unsigned long j1;

	WRITE_ONCE(rcu_state.gp_start, j);
	j1 = rcu_jiffies_till_stall_check();
	smp_mb(); /* the start is seen before the new deadline */
	WRITE_ONCE(rcu_state.nr_fqs_jiffies_stall, 0);
	WRITE_ONCE(rcu_state.jiffies_stall, j + j1);
	rcu_state.jiffies_resched = j + j1 / 2;
	rcu_state.n_force_qs_gpstart = READ_ONCE(rcu_state.n_force_qs);
}

/* The host had stopped this guest: time jumped, not the grace period.
 * The next three forced scans re-arm the deadline from fresh jiffies. */
void rcu_cpu_stall_reset(void)
{
	WRITE_ONCE(rcu_state.nr_fqs_jiffies_stall, 3);
	WRITE_ONCE(rcu_state.jiffies_stall, ULONG_MAX);
}

bool rcu_gp_might_be_stalled(void)
{
	unsigned long d = rcu_jiffies_till_stall_check() / 8;
	unsigned long j = jiffies;

	if (d < RCU_STALL_MIGHT_MIN)
		d = RCU_STALL_MIGHT_MIN;
	if (!rcu_gp_in_progress())
		return false;
	smp_mb(); /* the in-progress check comes before the start's read */
	return !time_before(j, READ_ONCE(rcu_state.gp_start) + d);
}

/* The evidence that the CPU still takes interrupts: its IRQ work ran. */
void rcu_iw_handler(struct irq_work *iwp)
{
	struct rcu_data *rdp = container_of(iwp, struct rcu_data, rcu_iw);
	struct rcu_node *rnp = rdp->mynode;

	raw_spin_lock_rcu_node(rnp);
	if (!WARN_ON_ONCE(!rdp->rcu_iw_pending)) {
		rdp->rcu_iw_gp_seq = rnp->gp_seq;
		rdp->rcu_iw_pending = false;
	}
	raw_spin_unlock_rcu_node(rnp);
}

} // extern "C"

/* Each place that dumps the trace buffer does so once per boot. */
static void rcu_ftrace_dump_once(int *dumped)
{
	if (READ_ONCE(*dumped) || xchg(dumped, 1))
		return;
	tracing_off();
	(void)cmpxchg(&rcu_cpu_stall_suppress, 0, 3);
	ftrace_dump(DUMP_ALL);
	(void)cmpxchg(&rcu_cpu_stall_suppress, 3, 0);
}

/* With rcu_kick_kthreads, a stalled grace period's thread is woken at most
 * once a second, in case it missed a wake-up. */
static void rcu_stall_kick_kthreads(void)
{
	static int kick_dumped;
	unsigned long j;

	if (!READ_ONCE(rcu_kick_kthreads))
		return;
	j = READ_ONCE(rcu_state.jiffies_kick_kthreads);
	if (time_after(jiffies, j) && rcu_state.gp_kthread &&
	    (rcu_gp_in_progress() || READ_ONCE(rcu_state.gp_flags))) {
		WARN_ONCE(1, "Kicking %s grace-period kthread\n", rcu_state.name);
		rcu_ftrace_dump_once(&kick_dumped);
		wake_up_process(rcu_state.gp_kthread);
		WRITE_ONCE(rcu_state.jiffies_kick_kthreads, j + HZ);
	}
}

/* The current tasks of the holdout CPUs. */
static void rcu_dump_cpu_stacks(void)
{
	int cpu;
	unsigned long flags;
	struct rcu_node *rnp;

	rcu_for_each_leaf_node(rnp) {
		__printk_deferred_enter();
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		for_each_leaf_node_possible_cpu(rnp, cpu) {
			if (!(READ_ONCE(rnp->qsmask) & leaf_node_cpu_bit(rnp, cpu)))
				continue;
			if (!cpu_online(cpu))
				pr_err("rcu: Offline CPU %d blocking current GP.\n", cpu);
			else
				dump_cpu_task(cpu);
		}
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		__printk_deferred_exit();
	}
}

static unsigned int rcu_softirqs_cpu(int cpu)
{
	unsigned int sum = 0;

	for (unsigned int i = 0; i < NR_SOFTIRQS; i++)
		sum += kstat_softirqs_cpu(i, cpu);
	return sum;
}

static u64 rcu_hardirqs_cpu(int cpu) { return kstat_cpu(cpu).irqs_sum + arch_irq_stat_cpu(cpu); }

void rcu_stall_snapshot_cpu(struct rcu_data *rdp)
{
	struct rcu_snap_record *rsrp = &rdp->snap_record;
	struct kernel_cpustat *kcsp = &per_cpu(kernel_cpustat, rdp->cpu);

	rsrp->cputime_irq = kcpustat_field(kcsp, CPUTIME_IRQ, rdp->cpu);
	rsrp->cputime_softirq = kcpustat_field(kcsp, CPUTIME_SOFTIRQ, rdp->cpu);
	rsrp->cputime_system = kcpustat_field(kcsp, CPUTIME_SYSTEM, rdp->cpu);
	rsrp->nr_hardirqs = rcu_hardirqs_cpu(rdp->cpu);
	rsrp->nr_softirqs = rcu_softirqs_cpu(rdp->cpu);
	rsrp->nr_csw = nr_context_switches_cpu(rdp->cpu);
	rsrp->jiffies = jiffies;
	rsrp->gp_seq = rdp->gp_seq;
}

/* Where the CPU's time went since the snapshot of this grace period. */
static void print_cpu_stat_info(int cpu)
{
	struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
	struct rcu_snap_record *rsrp = &rdp->snap_record;
	struct kernel_cpustat *kcsp = &per_cpu(kernel_cpustat, cpu);

	if (!READ_ONCE(rcu_cpu_stall_cputime) || rsrp->gp_seq != rdp->gp_seq)
		return;
	pr_err("rcu: \t         hardirqs   softirqs   csw/system\n");
	pr_err("rcu: \t number: %8lld %10d %12lld\n", (long long)(rcu_hardirqs_cpu(cpu) - rsrp->nr_hardirqs),
	       (int)(rcu_softirqs_cpu(cpu) - rsrp->nr_softirqs),
	       (long long)(nr_context_switches_cpu(cpu) - rsrp->nr_csw));
	pr_err("rcu: \tcputime: %8lld %10lld %12lld   ==> %d(ms)\n",
	       (long long)((kcpustat_field(kcsp, CPUTIME_IRQ, cpu) - rsrp->cputime_irq) / NSEC_PER_MSEC),
	       (long long)((kcpustat_field(kcsp, CPUTIME_SOFTIRQ, cpu) - rsrp->cputime_softirq) / NSEC_PER_MSEC),
	       (long long)((kcpustat_field(kcsp, CPUTIME_SYSTEM, cpu) - rsrp->cputime_system) / NSEC_PER_MSEC),
	       (int)jiffies_to_msecs(jiffies - rsrp->jiffies));
}

/* The one line that says where a CPU stands. */
static void print_cpu_stall_info(int cpu)
{
	unsigned long delta;
	bool falsepositive;
	struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
	struct context_tracking *ct = per_cpu_ptr(&context_tracking, cpu);
	char *ticks_title;
	unsigned long ticks_value;
	char buf[32] = "";
	struct task_struct *rcuc;

	touch_nmi_watchdog();
	ticks_value = rcu_seq_ctr(rcu_state.gp_seq - rdp->gp_seq);
	if (ticks_value) {
		ticks_title = (char *)"GPs behind";
	} else {
		ticks_title = (char *)"ticks this GP";
		ticks_value = rdp->ticks_this_gp;
	}
	delta = rcu_seq_ctr(rdp->mynode->gp_seq - rdp->rcu_iw_gp_seq);
	falsepositive = (long)(jiffies - READ_ONCE(rcu_state.gp_activity)) > RCU_KTHREAD_STARVATION_JIFFIES &&
			rcu_watching_snap_in_eqs(ct_rcu_watching_cpu_acquire(cpu));
	rcuc = READ_ONCE(rdp->rcu_cpu_kthread_task);
	if (rcuc && cpu_online(task_cpu(rcuc)) && !idle_cpu(task_cpu(rcuc))) {
		long d = (long)(jiffies - READ_ONCE(rdp->rcuc_activity));

		if (d > RCU_KTHREAD_STARVATION_JIFFIES)
			snprintf(buf, sizeof(buf), " rcuc=%ld jiffies(starved)", d);
	}
	pr_err("rcu: \t%d-%c%c%c%c: (%lu %s) idle=%04x/%ld/%#lx softirq=%u/%u fqs=%ld%s%s\n", cpu,
	       "O."[!!cpu_online(cpu)], "o."[!!(rdp->grpmask & rdp->mynode->qsmaskinit)],
	       "N."[!!(rdp->grpmask & rdp->mynode->qsmaskinitnext)],
	       !READ_ONCE(rdp->rcu_iw_pending) ? (delta ? '!' : '.') : (char)('0' + min(delta, 9UL)), ticks_value,
	       ticks_title, (unsigned int)(ct_rcu_watching_cpu_acquire(cpu) & ~RCU_SEQ_STATE_MASK) & 0xffff,
	       ct->nesting, ct->nmi_nesting, rdp->softirq_snap, kstat_softirqs_cpu(RCU_SOFTIRQ, cpu),
	       (long)(READ_ONCE(rcu_state.n_force_qs) - rcu_state.n_force_qs_gpstart), buf,
	       falsepositive ? " (false positive?)" : "");
	print_cpu_stat_info(cpu);
}

/* What a blocked reader was doing, read while it cannot run. */
struct rcu_stall_chk_rdr {
	int nesting;
	union rcu_special rs;
	bool on_blkd_list;
};

static int check_slow_task(struct task_struct *t, void *arg)
{
	struct rcu_stall_chk_rdr *rscrp = (struct rcu_stall_chk_rdr *)arg;

	if (task_curr(t))
		return -EBUSY;
	rscrp->nesting = t->rcu_read_lock_nesting;
	rscrp->rs = t->rcu_read_unlock_special;
	rscrp->on_blkd_list = !list_empty(&t->rcu_node_entry);
	return 0;
}

/* Lists up to eight readers blocking the grace period on a leaf. Leaf lock
 * held; releases it. Returns how many were listed. */
static int rcu_print_task_stall(struct rcu_node *rnp, unsigned long flags)
{
	int i = 0;
	int ndetected = 0;
	struct rcu_stall_chk_rdr rscr;
	struct task_struct *t;
	struct task_struct *ts[RCU_STALL_MAX_TASKS];

	if (!rnp->gp_tasks) {
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
		return 0;
	}
	pr_err("rcu: \tTasks blocked on level-%d rcu_node (CPUs %d-%d):", rnp->level, rnp->grplo, rnp->grphi);
	for (struct list_head *lh = rnp->gp_tasks; lh != &rnp->blkd_tasks && i < RCU_STALL_MAX_TASKS; lh = lh->next) {
		t = list_entry(lh, struct task_struct, rcu_node_entry);
		get_task_struct(t);
		ts[i++] = t;
	}
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	while (i) {
		t = ts[--i];
		if (task_call_func(t, check_slow_task, &rscr))
			pr_cont(" P%d", t->pid);
		else
			pr_cont(" P%d/%d:%c%c%c%c", t->pid, rscr.nesting, ".b"[!!rscr.rs.b.blocked],
				".q"[!!rscr.rs.b.need_qs], ".e"[!!rscr.rs.b.exp_hint], ".l"[rscr.on_blkd_list]);
		put_task_struct(t);
		ndetected++;
	}
	pr_cont("\n");
	return ndetected;
}

static void rcu_print_detail_task_stall_rnp(struct rcu_node *rnp)
{
	unsigned long flags;

	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	if (rnp->gp_tasks) {
		for (struct list_head *lh = rnp->gp_tasks; lh != &rnp->blkd_tasks; lh = lh->next) {
			touch_nmi_watchdog();
			touch_softlockup_watchdog();
			sched_show_task(list_entry(lh, struct task_struct, rcu_node_entry));
		}
	}
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
}

/* The thread waits for its forced-scan timer, which should have fired. */
static void rcu_check_gp_kthread_expired_fqs_timer(void)
{
	struct task_struct *gpk = rcu_state.gp_kthread;
	short gp_state;
	unsigned long jiffies_fqs;
	int cpu;

	gp_state = smp_load_acquire(&rcu_state.gp_state);
	jiffies_fqs = READ_ONCE(rcu_state.jiffies_force_qs);
	if (gp_state == RCU_GP_WAIT_FQS && time_after(jiffies, jiffies_fqs + RCU_KTHREAD_STARVATION_JIFFIES) &&
	    gpk && !READ_ONCE(gpk->on_rq)) {
		cpu = task_cpu(gpk);
		pr_err("rcu: %s kthread timer wakeup didn't happen for %ld jiffies! g%ld f%#x %s(%d) ->state=%#x\n",
		       rcu_state.name, (long)(jiffies - jiffies_fqs), (long)rcu_state.gp_seq,
		       (unsigned int)rcu_state.gp_flags, gp_state_getname(RCU_GP_WAIT_FQS), RCU_GP_WAIT_FQS,
		       (unsigned int)READ_ONCE(gpk->__state));
		pr_err("rcu: \tPossible timer handling issue on cpu=%d timer-softirq=%u\n", cpu,
		       kstat_softirqs_cpu(TIMER_SOFTIRQ, cpu));
	}
}

static void rcu_check_gp_kthread_starvation(void)
{
	int cpu;
	struct task_struct *gpk = rcu_state.gp_kthread;
	unsigned long j = jiffies - READ_ONCE(rcu_state.gp_activity);

	if ((long)j <= RCU_KTHREAD_STARVATION_JIFFIES)
		return;
	cpu = gpk ? (int)task_cpu(gpk) : -1;
	pr_err("rcu: %s kthread starved for %ld jiffies! g%ld f%#x %s(%d) ->state=%#x ->cpu=%d\n", rcu_state.name,
	       (long)j, (long)rcu_state.gp_seq, (unsigned int)rcu_state.gp_flags,
	       gp_state_getname(rcu_state.gp_state), rcu_state.gp_state,
	       gpk ? (unsigned int)READ_ONCE(gpk->__state) : ~0U, cpu);
	if (!gpk)
		return;
	pr_err("rcu: \tUnless %s kthread gets sufficient CPU time, OOM is now expected behavior.\n", rcu_state.name);
	pr_err("rcu: RCU grace-period kthread stack dump:\n");
	sched_show_task(gpk);
	if (!cpu_online(cpu)) {
		pr_err("rcu: RCU GP kthread last ran on offline CPU %d.\n", cpu);
	} else if (!(READ_ONCE(per_cpu_ptr(&rcu_data, cpu)->mynode->qsmask) &
		     per_cpu_ptr(&rcu_data, cpu)->grpmask)) {
		pr_err("rcu: Stack dump where RCU GP kthread last ran:\n");
		dump_cpu_task(cpu);
	}
	wake_up_process(gpk);
}

/* Callbacks queued on all CPUs. */
static unsigned long rcu_get_n_cbs_cpus(void)
{
	unsigned long ret = 0;
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);

		if (rcu_segcblist_is_enabled(&rdp->cblist))
			ret += rcu_segcblist_n_cbs(&rdp->cblist);
	}
	return ret;
}

static void print_other_cpu_stall(unsigned long gp_seq, unsigned long gps)
{
	int cpu;
	unsigned long flags;
	unsigned long gpa;
	unsigned long j;
	int ndetected = 0;
	struct rcu_node *rnp;

	rcu_stall_kick_kthreads();
	if (rcu_stall_is_suppressed())
		return;

	nbcon_cpu_emergency_enter();
	pr_err("rcu: INFO: %s detected stalls on CPUs/tasks:\n", rcu_state.name);
	rcu_for_each_leaf_node(rnp) {
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		if (rnp->qsmask != 0) {
			for_each_leaf_node_possible_cpu(rnp, cpu)
				if (rnp->qsmask & leaf_node_cpu_bit(rnp, cpu)) {
					print_cpu_stall_info(cpu);
					ndetected++;
				}
		}
		ndetected += rcu_print_task_stall(rnp, flags);
	}

	pr_err("rcu: \t(detected by %d, t=%ld jiffies, g=%ld, q=%lu ncpus=%d)\n", smp_processor_id(),
	       (long)(jiffies - gps), (long)rcu_seq_current(&rcu_state.gp_seq), rcu_get_n_cbs_cpus(),
	       rcu_state.n_online_cpus);
	if (ndetected) {
		rcu_dump_cpu_stacks();
		rcu_for_each_leaf_node(rnp)
			rcu_print_detail_task_stall_rnp(rnp);
	} else {
		if (rcu_seq_current(&rcu_state.gp_seq) != gp_seq) {
			pr_err("rcu: INFO: Stall ended before state dump start\n");
		} else {
			j = jiffies;
			gpa = READ_ONCE(rcu_state.gp_activity);
			pr_err("rcu: All QSes seen, last %s kthread activity %ld (%ld-%ld), jiffies_till_next_fqs=%ld, root ->qsmask %#lx\n",
			       rcu_state.name, (long)(j - gpa), (long)j, (long)gpa,
			       (long)READ_ONCE(jiffies_till_next_fqs), rcu_get_root()->qsmask);
		}
	}
	if (ULONG_CMP_GE(jiffies, READ_ONCE(rcu_state.jiffies_stall)))
		WRITE_ONCE(rcu_state.jiffies_stall, rcu_stall_rearm_time());

	rcu_check_gp_kthread_expired_fqs_timer();
	rcu_check_gp_kthread_starvation();
	nbcon_cpu_emergency_exit();
	panic_on_rcu_stall();
	rcu_force_quiescent_state();
}

static void print_cpu_stall(unsigned long gps)
{
	unsigned long flags;
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	struct rcu_node *rnp = rcu_get_root();

	rcu_stall_kick_kthreads();
	if (rcu_stall_is_suppressed())
		return;

	nbcon_cpu_emergency_enter();
	pr_err("rcu: INFO: %s self-detected stall on CPU\n", rcu_state.name);
	raw_spin_lock_irqsave_rcu_node(rdp->mynode, flags);
	print_cpu_stall_info(smp_processor_id());
	raw_spin_unlock_irqrestore_rcu_node(rdp->mynode, flags);
	pr_err("rcu: \t(t=%lu jiffies g=%ld q=%lu ncpus=%d)\n", jiffies - gps,
	       (long)rcu_seq_current(&rcu_state.gp_seq), rcu_get_n_cbs_cpus(), rcu_state.n_online_cpus);

	rcu_check_gp_kthread_expired_fqs_timer();
	rcu_check_gp_kthread_starvation();
	rcu_dump_cpu_stacks();

	raw_spin_lock_irqsave_rcu_node(rnp, flags);
	if (ULONG_CMP_GE(jiffies, READ_ONCE(rcu_state.jiffies_stall)))
		WRITE_ONCE(rcu_state.jiffies_stall, rcu_stall_rearm_time());
	raw_spin_unlock_irqrestore_rcu_node(rnp, flags);

	nbcon_cpu_emergency_exit();
	panic_on_rcu_stall();

	/* Let the CPU reschedule at its next chance: that may end it. */
	set_tsk_need_resched(current);
	set_preempt_need_resched();
}

extern "C" {

void check_cpu_stall(struct rcu_data *rdp)
{
	static int stall_dumped;
	bool self_detected;
	unsigned long gs1, gs2, gps;
	unsigned long j, jn, js;
	struct rcu_node *rnp;

	lockdep_assert_irqs_disabled();
	if ((rcu_stall_is_suppressed() && !READ_ONCE(rcu_kick_kthreads)) || !rcu_gp_in_progress())
		return;
	rcu_stall_kick_kthreads();
	if (READ_ONCE(rcu_state.nr_fqs_jiffies_stall) > 0)
		return;

	/* The four reads reject a deadline that belongs to another grace
	 * period: the end of one and the start of the next may fall between
	 * them. */
	j = jiffies;
	gs1 = READ_ONCE(rcu_state.gp_seq);
	smp_rmb();
	js = READ_ONCE(rcu_state.jiffies_stall);
	smp_rmb();
	gps = READ_ONCE(rcu_state.gp_start);
	smp_rmb();
	gs2 = READ_ONCE(rcu_state.gp_seq);
	if (gs1 != gs2 || ULONG_CMP_LT(j, js) || ULONG_CMP_GE(gps, js) || !rcu_seq_state(gs2))
		return;

	rnp = rdp->mynode;
	jn = jiffies + ULONG_MAX / 2;
	self_detected = READ_ONCE(rnp->qsmask) & rdp->grpmask;
	/* The compare-and-exchange elects one reporter per deadline. */
	if (rcu_gp_in_progress() && (self_detected || ULONG_CMP_GE(j, js + 2)) &&
	    cmpxchg(&rcu_state.jiffies_stall, js, jn) == js) {
		/* A host pause moved time, not the grace period. */
		if (kvm_check_and_clear_guest_paused())
			return;
		if (self_detected)
			print_cpu_stall(gps);
		else
			print_other_cpu_stall(gs2, gps);
		if (READ_ONCE(rcu_cpu_stall_ftrace_dump))
			rcu_ftrace_dump_once(&stall_dumped);
		if (READ_ONCE(rcu_state.jiffies_stall) == jn)
			WRITE_ONCE(rcu_state.jiffies_stall, rcu_stall_rearm_time());
	}
}

} // extern "C"
