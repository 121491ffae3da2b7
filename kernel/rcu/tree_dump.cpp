// Read-only dumps of tree RCU's state for operators and torture tests:
// the grace-period thread and the nodes and CPUs that still want grace
// periods, the callback-offloading threads, the forward-progress report,
// the verdict on a failed priority boost and the blocked readers of a
// node.
//
// The dumps read shared state without locks, and the values they print
// may be mutually inconsistent; only the boost verdict takes each leaf's
// lock, to read its masks together. Every line is an info message whose
// text begins "rcu: ".
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/moduleparam.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/swait.h>
#include <korvu/sysrq.h>
#include <korvu/timer.h>

#include "rcu.h"
#include "tree.h"

#undef MODULE_PARAM_PREFIX
// The prefix makes the parameter below read as rcutree.sysrq_rcu. It is set after the includes
// because moduleparam.h brings its own default.
#define MODULE_PARAM_PREFIX "rcutree."

/* Blocked readers listed by dump_blkd_tasks at most, from the grace-period
 * thread. */
#define RCU_DUMP_BLKD_NCHECK 10

extern "C" {
/* Register SysRq key 'y' for the state dump at start-up. */
bool sysrq_rcu;
}
// Mode 0444 lets user space read the value but not change it, so the choice is made at boot and
// read once by rcu_sysrq_init.
module_param(sysrq_rcu, bool, 0444);

// The position of each string is the state value that selects it, so a new state needs its name at
// the matching index.
static const char *const gp_state_names[] = {
	"RCU_GP_IDLE",	 "RCU_GP_WAIT_GPS", "RCU_GP_DONE_GPS", "RCU_GP_ONOFF", "RCU_GP_INIT",
	"RCU_GP_WAIT_FQS", "RCU_GP_DOING_FQS", "RCU_GP_CLEANUP", "RCU_GP_CLEANED",
};

const char *gp_state_getname(short gs)
{
	if (gs < 0 || gs >= (short)ARRAY_SIZE(gp_state_names))
		return "???";
	return gp_state_names[gs];
}

/* a is before b, with the counters' wrap-around. */
static bool before(unsigned long a, unsigned long b) { return ULONG_CMP_LT(a, b); }

// The low bits of gp_seq hold the phase, and any nonzero phase counts as a running grace period.
static bool gp_in_progress(void) { return rcu_seq_state(rcu_seq_current(&rcu_state.gp_seq)); }

// Callers also pass pointers, masks and lengths, which convert to bool: anything nonzero or
// non-NULL selects the first letter.
static char flag(bool on, char yes, char no) { return on ? yes : no; }

/* A thread's state letter, or '.' without a thread. */
static char thread_state(struct task_struct *t) { return t ? task_state_to_char(t) : '.'; }

static int thread_cpu(struct task_struct *t) { return t ? (int)task_cpu(t) : -1; }

/* "!" for a thread that should be running: runnable but on no CPU. */
static const char *thread_mark(struct task_struct *t)
{
	// A __state of 0 means runnable. Both fields are read without a lock, so a thread just being
	// switched in may briefly earn the mark.
	return t && !READ_ONCE(t->__state) && !READ_ONCE(t->on_cpu) ? "!" : "";
}

// Prints the grace-period side of an offload group, so it is called for the group's leader only.
// In the flags a capital means set or held. The two places in brackets show waiters on the leaf
// node's two grace-period wait queues.
static void show_rcu_nocb_gp_state(struct rcu_data *rdp)
{
	struct rcu_node *rnp = rdp->mynode;
	struct task_struct *t = READ_ONCE(rdp->nocb_gp_kthread);

	pr_info("rcu: nocb GP %d %c%c%c%c%c %c[%c%c] %c%c:%ld rnp %d:%d %lu %c CPU %d%s\n", rdp->cpu,
		flag(t, 'K', 'k'), flag(raw_spin_is_locked(&rdp->nocb_gp_lock), 'L', 'l'),
		flag(READ_ONCE(rdp->nocb_defer_wakeup), 'D', 'd'), flag(timer_pending(&rdp->nocb_timer), 'T', 't'),
		flag(READ_ONCE(rdp->nocb_gp_sleep), 'S', 's'), flag(swait_active(&rdp->nocb_gp_wq), 'W', '.'),
		flag(swait_active(&rnp->nocb_gp_wq[0]), 'W', '.'), flag(swait_active(&rnp->nocb_gp_wq[1]), 'W', '.'),
		flag(READ_ONCE(rdp->nocb_gp_bypass), 'B', '.'), flag(READ_ONCE(rdp->nocb_gp_gp), 'G', '.'),
		(long)READ_ONCE(rdp->nocb_gp_seq), rnp->grplo, rnp->grphi, READ_ONCE(rdp->nocb_gp_loops),
		thread_state(t), thread_cpu(t), thread_mark(t));
}

/* A segment's mark and, when it holds callbacks, its grace period. */
static void seg_text(char *buf, size_t size, struct rcu_segcblist *rsclp, int seg, char mark)
{
	// An empty segment prints only ".", because its gp_seq belongs to no callback. With callbacks,
	// mark 'W' and number 1234 give "W1234".
	if (rcu_segcblist_segempty(rsclp, seg))
		snprintf(buf, size, ".");
	else
		snprintf(buf, size, "%c%ld", mark, (long)rsclp->gp_seq[seg]);
}

static void show_rcu_nocb_state(struct rcu_data *rdp)
{
	struct rcu_data *leader = rdp->nocb_gp_rdp;
	struct rcu_segcblist *rsclp = &rdp->cblist;
	struct task_struct *t = READ_ONCE(rdp->nocb_cb_kthread);
	// The longest text is the mark, 20 characters for the most negative 64-bit long and the final
	// NUL: 22 bytes, which fits.
	char wait[24], ready[24];
	int next_cpu = -1;

	// The group's line comes first, so the callback lines of its CPUs read as its children.
	if (rdp == leader)
		show_rcu_nocb_gp_state(rdp);

	// The entry after the last one is the list head inside the leader, not a CPU's record, so the
	// last CPU keeps -1. An entry linked to nothing but itself keeps -1 as well.
	if (leader && !list_is_last(&rdp->nocb_entry_rdp, &leader->nocb_head_rdp) &&
	    !list_empty(&rdp->nocb_entry_rdp))
		next_cpu = list_next_entry(rdp, nocb_entry_rdp)->cpu;

	seg_text(wait, sizeof(wait), rsclp, SEG_WAIT, 'W');
	seg_text(ready, sizeof(ready), rsclp, SEG_NEXT_READY, 'R');
	// CPU 3, led by CPU 0 and followed by CPU 4, starts with "3^0->4". F and L are ages in
	// jiffies, and the unsigned subtraction keeps them right when jiffies wraps.
	pr_info("rcu:    CB %d^%d->%d %c%c%c%c%c F%ld L%ld C%d %c%s%s%c%c q%ld %c CPU %d%s\n", rdp->cpu,
		leader ? leader->cpu : -1, next_cpu, flag(t, 'K', 'k'),
		flag(raw_spin_is_locked(&rdp->nocb_bypass_lock), 'B', 'b'), flag(raw_spin_is_locked(&rdp->nocb_lock), 'L', 'l'),
		flag(READ_ONCE(rdp->nocb_cb_sleep), 'S', 's'), flag(swait_active(&rdp->nocb_cb_wq), 'W', '.'),
		(long)(jiffies - READ_ONCE(rdp->nocb_bypass_first)), (long)(jiffies - READ_ONCE(rdp->nocb_nobypass_last)),
		READ_ONCE(rdp->nocb_nobypass_count), flag(rcu_segcblist_ready_cbs(rsclp), 'D', '.'), wait, ready,
		flag(!rcu_segcblist_segempty(rsclp, SEG_NEXT), 'N', '.'), flag(READ_ONCE(rdp->nocb_bypass.len), 'B', '.'),
		rcu_segcblist_n_cbs(rsclp), thread_state(t), thread_cpu(t), thread_mark(t));

	// Only a leader should show grace-period activity. A deferred wakeup is printed here but does
	// not cause the line by itself.
	if (rdp != leader &&
	    (READ_ONCE(rdp->nocb_gp_sleep) || raw_spin_is_locked(&rdp->nocb_gp_lock) || swait_active(&rdp->nocb_gp_wq)))
		pr_info("rcu:    nocb GP activity on CB-only CPU!!! %c%c%c %c\n",
			flag(raw_spin_is_locked(&rdp->nocb_gp_lock), 'L', 'l'),
			flag(READ_ONCE(rdp->nocb_defer_wakeup), 'D', 'd'), flag(READ_ONCE(rdp->nocb_gp_sleep), 'S', 's'),
			flag(swait_active(&rdp->nocb_gp_wq), 'W', '.'));
}

extern "C" {

void show_rcu_gp_kthreads(void)
{
	struct task_struct *t = READ_ONCE(rcu_state.gp_kthread);
	unsigned long j = jiffies;
	unsigned long cbs = 0;
	struct rcu_node *rnp;
	unsigned int cpu;
	int lcpu;

	// All ages are taken from the single jiffies sample j, so they can be compared with each
	// other. Without a thread the state prints as 0x1ffff and the priority as 255.
	pr_info("rcu: %s: wait state: %s(%d) ->state: %#x ->rt_priority %u delta ->gp_start %lu ->gp_activity %lu "
		"->gp_req_activity %lu ->gp_wake_time %lu ->gp_wake_seq %ld ->gp_seq %ld ->gp_seq_needed %ld "
		"->gp_max %lu ->gp_flags %#x\n",
		rcu_state.name, gp_state_getname(READ_ONCE(rcu_state.gp_state)), READ_ONCE(rcu_state.gp_state),
		t ? READ_ONCE(t->__state) : 0x1ffffu, t ? t->rt_priority : 0xffu, j - READ_ONCE(rcu_state.gp_start),
		j - READ_ONCE(rcu_state.gp_activity), j - READ_ONCE(rcu_state.gp_req_activity),
		j - READ_ONCE(rcu_state.gp_wake_time), (long)READ_ONCE(rcu_state.gp_wake_seq),
		(long)READ_ONCE(rcu_state.gp_seq), (long)READ_ONCE(rcu_get_root()->gp_seq_needed),
		READ_ONCE(rcu_state.gp_max), (unsigned int)READ_ONCE(rcu_state.gp_flags));

	rcu_for_each_node_breadth_first(rnp) {
		// A node is skipped only if it wants no later grace period, waits for no CPU and has no
		// blocked readers marked. With gp_seq 8 and gp_seq_needed 12 it is printed even when all
		// else is clear. Skipping a leaf also skips its CPUs.
		if (!before(READ_ONCE(rnp->gp_seq), READ_ONCE(rnp->gp_seq_needed)) && !READ_ONCE(rnp->qsmask) &&
		    !READ_ONCE(rnp->boost_tasks) && !READ_ONCE(rnp->exp_tasks) && !READ_ONCE(rnp->gp_tasks))
			continue;
		pr_info("rcu: \trcu_node %d:%d ->gp_seq %ld ->gp_seq_needed %ld ->qsmask %#lx %c%c%c%c ->n_boosts %ld\n",
			rnp->grplo, rnp->grphi, (long)READ_ONCE(rnp->gp_seq), (long)READ_ONCE(rnp->gp_seq_needed),
			READ_ONCE(rnp->qsmask), flag(READ_ONCE(rnp->boost_kthread_task), 'b', '.'),
			flag(READ_ONCE(rnp->boost_tasks), 'B', '.'), flag(READ_ONCE(rnp->exp_tasks), 'E', '.'),
			flag(READ_ONCE(rnp->gp_tasks), 'G', '.'), (long)READ_ONCE(rnp->n_boosts));
		if (!rcu_is_leaf_node(rnp))
			continue;
		for_each_leaf_node_possible_cpu(rnp, lcpu) {
			struct rcu_data *rdp = per_cpu_ptr(&rcu_data, lcpu);

			// A CPU with gpwrap set is left out, since its saved sequence number cannot be
			// compared meaningfully with the global one.
			if (READ_ONCE(rdp->gpwrap) || !before(READ_ONCE(rcu_state.gp_seq), READ_ONCE(rdp->gp_seq_needed)))
				continue;
			pr_info("rcu: \tcpu %d ->gp_seq_needed %ld\n", lcpu, (long)READ_ONCE(rdp->gp_seq_needed));
		}
	}
	// Going over possible rather than online CPUs keeps the callbacks invoked by CPUs that have
	// since gone offline in the total.
	for_each_possible_cpu(cpu) {
		struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);

		cbs += READ_ONCE(rdp->n_cbs_invoked);
		if (rcu_segcblist_is_offloaded(&rdp->cblist))
			show_rcu_nocb_state(rdp);
	}
	pr_info("rcu: RCU callbacks invoked since boot: %lu\n", cbs);
	show_rcu_tasks_gp_kthreads();
}

void rcu_fwd_progress_check(unsigned long j)
{
	bool printed = false;
	unsigned int cpu;

	// The full state dump is made only while a grace period runs; otherwise the time since the
	// last one ended is enough.
	if (gp_in_progress()) {
		pr_info("rcu: %s: GP age %lu jiffies\n", __func__, jiffies - READ_ONCE(rcu_state.gp_start));
		show_rcu_gp_kthreads();
	} else {
		pr_info("rcu: %s: Last GP end %lu jiffies ago\n", __func__, jiffies - READ_ONCE(rcu_state.gp_end));
	}
	for_each_possible_cpu(cpu) {
		struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);
		long n = rcu_segcblist_n_cbs(&rdp->cblist);

		if (!rcu_segcblist_is_enabled(&rdp->cblist) || !n)
			continue;
		// The heading waits for the first CPU with callbacks, and later CPUs continue the same
		// line. With no callbacks queued anywhere, nothing is printed.
		if (!printed)
			pr_info("rcu: %s: callbacks", __func__);
		printed = true;
		pr_cont(" %d: %lu", cpu, (unsigned long)n);
	}
	if (printed)
		pr_cont("\n");
}

// Returns true only if no leaf still waits for a CPU and at least one has readers blocking the
// grace period. On false, *cpup names the first CPU found holding it up, or is -1 if there is
// none.
bool rcu_check_boost_fail(unsigned long gp_state, int *cpup)
{
	bool atb = false;
	struct rcu_node *rnp;
	unsigned long flags;
	int cpu;

	rcu_for_each_leaf_node(rnp) {
		// A NULL cpup asks for the verdict alone, which this path gives without taking the leaf
		// locks.
		if (!cpup) {
			if (READ_ONCE(rnp->qsmask))
				return false;
			if (READ_ONCE(rnp->gp_tasks))
				atb = true;
			continue;
		}
		*cpup = -1;
		raw_spin_lock_irqsave_rcu_node(rnp, flags);
		// The finding is only remembered, because a later leaf may still wait for a CPU, and that
		// turns the verdict to false.
		if (rnp->gp_tasks)
			atb = true;
		if (!rnp->qsmask) {
			raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
			continue;
		}
		for_each_leaf_node_possible_cpu(rnp, cpu) {
			if (rnp->qsmask & leaf_node_cpu_bit(rnp, cpu)) {
				// The lock must be dropped on this early exit too, with the interrupt state
				// restored.
				raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
				*cpup = cpu;
				return false;
			}
		}
		raw_spin_unlock_irqrestore_rcu_node(rnp, flags);
	}
	/* Blocked readers, not CPUs, hold the grace period up. */
	return atb;
}

// Nothing here locks the node, so the caller must keep blkd_tasks from changing during the walk.
// ncheck bounds the list output.
void dump_blkd_tasks(struct rcu_node *rnp, int ncheck)
{
	struct list_head *lhp;
	struct rcu_node *rnp1;
	int i = 0;

	pr_info("rcu: %s: grp: %d-%d level: %d ->gp_seq %ld ->completedqs %ld\n", __func__, rnp->grplo, rnp->grphi,
		rnp->level, (long)rnp->gp_seq, (long)rnp->completedqs);
	// Climbs from the node to the root, whose parent is NULL, to show where the masks of
	// neighbouring levels disagree.
	for (rnp1 = rnp; rnp1; rnp1 = rnp1->parent)
		pr_info("rcu: %s: %d:%d ->qsmask %#lx ->qsmaskinit %#lx ->qsmaskinitnext %#lx\n", __func__, rnp1->grplo,
			rnp1->grphi, rnp1->qsmask, rnp1->qsmaskinit, rnp1->qsmaskinitnext);
	pr_info("rcu: %s: ->gp_tasks %p ->boost_tasks %p ->exp_tasks %p\n", __func__, READ_ONCE(rnp->gp_tasks),
		READ_ONCE(rnp->boost_tasks), READ_ONCE(rnp->exp_tasks));
	pr_info("rcu: %s: ->blkd_tasks", __func__);
	list_for_each(lhp, &rnp->blkd_tasks) {
		pr_cont(" %p", lhp);
		// The test follows the print, so a list that is not empty shows at least one entry even
		// for an ncheck of 0.
		if (++i >= ncheck)
			break;
	}
	pr_cont("\n");
	for (int cpu = rnp->grplo; cpu <= rnp->grphi; cpu++) {
		struct rcu_data *rdp = per_cpu_ptr(&rcu_data, cpu);

		// The 'o' comes from the CPU's own leaf rather than from rnp, because grpmask is the CPU's
		// bit in that leaf's masks. Each sequence number is followed by the grace-period state
		// recorded with it.
		pr_info("rcu: \t%d: %c online: %ld(%d) offline: %ld(%d)\n", cpu,
			flag(READ_ONCE(rdp->mynode->qsmaskinit) & rdp->grpmask, 'o', '.'), (long)rdp->rcu_onl_gp_seq,
			rdp->rcu_onl_gp_state, (long)rdp->rcu_ofl_gp_seq, rdp->rcu_ofl_gp_state);
	}
}

void sysrq_show_rcu(u8 key) { show_rcu_gp_kthreads(); }

} // extern "C"

static const struct sysrq_key_op sysrq_rcudump_op = {
	.handler = sysrq_show_rcu,
	.help_msg = "show-rcu(y)",
	.action_msg = "Show RCU tree",
	.enable_mask = SYSRQ_ENABLE_DUMP,
};

extern "C" int __init rcu_sysrq_init(void)
{
	// Without the boot parameter the key stays unregistered and 0 reports success; otherwise the
	// result of the registration is passed on.
	if (sysrq_rcu)
		return register_sysrq_key('y', &sysrq_rcudump_op);
	return 0;
}
early_initcall(rcu_sysrq_init);
