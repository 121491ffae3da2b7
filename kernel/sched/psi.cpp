/* Pressure-stall information: the scheduler reports every task state
 * change here, the memory code brackets its stalls, and each CPU keeps, per
 * group, how many tasks wait on I/O, stall on memory or are runnable. The
 * time the resulting states last is folded, weighted by each CPU's busy
 * time, into totals and 10 s, 60 s and 300 s averages that /proc/pressure
 * and the control groups' pressure files print, and that triggers watch
 * for poll. */
#include <korvu/capability.h>
#include <korvu/export.h>
#include <korvu/cgroup.h>
#include <korvu/init.h>
#include <korvu/jump_label.h>
#include <korvu/kstrtox.h>
#include <korvu/kthread.h>
#include <korvu/poll.h>
#include <korvu/proc_fs.h>
#include <korvu/psi.h>
#include <korvu/rcupdate.h>
#include <korvu/sched/clock.h>
#include <korvu/seq_file.h>
#include <korvu/seqlock.h>
#include <korvu/slab.h>
#include <korvu/uaccess.h>
#include <korvu/workqueue.h>

#include "../cgroup/cgroup-internal.h"
#include "psi.h"
#include "sched.h"

extern "C" {

// Boot-time choice, parsed from "psi=" before psi_init() runs. psi_init() turns it into the static
// keys below, which the hot paths test instead of this variable.
bool psi_enable = true;
DEFINE_STATIC_KEY_FALSE(psi_disabled);
static DEFINE_STATIC_KEY_TRUE(psi_cgroups_enabled);
u64 psi_period;
static int psi_bug;
// One sequence count per CPU serves every group, so a single write section can cover a task change
// in all ancestors at once and a reader of any group retries if it overlapped.
static DEFINE_PER_CPU(seqcount_t, psi_seq);
static DEFINE_PER_CPU(struct psi_group_cpu, system_group_pcpu);
struct psi_group psi_system = {
	.pcpu = &system_group_pcpu,
};

static void psi_avgs_work(struct work_struct *work);
static void poll_timer_fn(struct timer_list *t);
static void psi_schedule_rtpoll_work(struct psi_group *group, unsigned long delay, bool force);
static void update_triggers(struct psi_group *group, u64 now, enum psi_aggregators aggregator);

// A __setup handler returns 1 for an option it has handled, hence the comparison with 0; text that
// kstrtobool() rejects returns 0.
static int __init setup_psi(char *str) { return kstrtobool(str, &psi_enable) == 0; }
__setup("psi=", setup_psi);

// Expects zeroed memory with pcpu set by the caller, and leaves parent alone. psi_period must
// already be set, as the first averaging deadline is built from it. A next poll update of
// ULLONG_MAX means that none is due, and U32_MAX is a minimum that the first real trigger period
// is meant to replace.
static void group_init(struct psi_group *group)
{
	group->enabled = true;
	group->avg_last_update = sched_clock();
	group->avg_next_update = group->avg_last_update + psi_period;
	mutex_init(&group->avgs_lock);
	INIT_LIST_HEAD(&group->avg_triggers);
	memset(group->avg_nr_triggers, 0, sizeof(group->avg_nr_triggers));
	INIT_DELAYED_WORK(&group->avgs_work, psi_avgs_work);
	atomic_set(&group->rtpoll_scheduled, 0);
	mutex_init(&group->rtpoll_trigger_lock);
	INIT_LIST_HEAD(&group->rtpoll_triggers);
	group->rtpoll_min_period = U32_MAX;
	group->rtpoll_next_update = ULLONG_MAX;
	init_waitqueue_head(&group->rtpoll_wait);
	timer_setup(&group->rtpoll_timer, poll_timer_fn, 0);
	rcu_assign_pointer(group->rtpoll_task, nullptr);
}

// Being disabled overrides the control-group setting: both keys are switched and psi_system stays
// without group_init(), so every path that would use its locks or lists has to test psi_disabled
// first.
void __init psi_init(void)
{
	if (!psi_enable) {
		static_branch_enable(&psi_disabled);
		static_branch_disable(&psi_cgroups_enabled);
		return;
	}
	if (!cgroup_psi_enabled())
		static_branch_disable(&psi_cgroups_enabled);
	psi_period = (u64)jiffies_to_usecs(PSI_FREQ) * NSEC_PER_USEC;
	group_init(&psi_system);
}

/* --- Accounting --- */

static void psi_flags_change(struct task_struct *task, int clear, int set)
{
	// Bits to set must be clear now and bits to clear must all be set. With flags 5, clear 4 and
	// set 2 the test passes and the flags become 3; with flags 1 and clear 4 it reports. psi_bug
	// limits this to one report, shared with the underflow report below, and the change is applied
	// either way.
	if (((task->psi_flags & set) || (task->psi_flags & clear) != (unsigned int)clear) && !psi_bug) {
		pr_err("psi: inconsistent task state! task=%d:%s cpu=%d psi_flags=%x clear=%x set=%x\n", task->pid,
		       task->comm, task_cpu(task), task->psi_flags, clear, set);
		psi_bug = 1;
	}
	task->psi_flags &= ~clear;
	task->psi_flags |= set;
}

// Applies one change to one group on one CPU. Callers hold that CPU's psi_seq write section, so
// collect_percpu_times() cannot accept a half-made update. The clear and set masks may both be 0,
// which psi_cgroup_restart() uses to re-evaluate the state without moving a task.
static void psi_group_change(struct psi_group *group, unsigned int cpu, unsigned int clear, unsigned int set, u64 now,
			     bool wake_clock)
{
	struct psi_group_cpu *groupc = per_cpu_ptr(group->pcpu, cpu);
	bool curr_memstall = cpu_curr(cpu)->in_memstall;
	u32 state_mask;

	state_mask = psi_groupc_change(groupc, group->enabled, clear, set, now, curr_memstall, [&](int t) {
		if (psi_bug)
			return;
		pr_err("psi: task underflow! cpu=%d t=%d tasks=[%u %u %u %u] clear=%x set=%x\n", cpu, t,
		       groupc->tasks[0], groupc->tasks[1], groupc->tasks[2], groupc->tasks[3], clear, set);
		psi_bug = 1;
	});
	// A disabled group has still passed its change to psi_groupc_change() above, but it must start
	// neither the poll monitor nor the averaging work.
	if (!group->enabled)
		return;
	if (state_mask & group->rtpoll_states)
		psi_schedule_rtpoll_work(group, 1, false);
	// Restarts averaging that stopped for lack of activity. The pending test keeps the frequent
	// case, where the work is already queued, down to a cheap check.
	if (wake_clock && !delayed_work_pending(&group->avgs_work))
		schedule_delayed_work(&group->avgs_work, PSI_FREQ);
}

static struct psi_group *cgroup_psi(struct cgroup *cgrp)
{
	// The root control group has no parent and is represented by psi_system, so the system-wide
	// group ends every walk along the parent pointers.
	return cgroup_parent(cgrp) ? cgrp->psi : &psi_system;
}

static struct psi_group *task_psi_group(struct task_struct *task)
{
	if (static_branch_likely(&psi_cgroups_enabled))
		return cgroup_psi(task_dfl_cgroup(task));
	return &psi_system;
}

void psi_task_change(struct task_struct *task, int clear, int set)
{
	unsigned int cpu = task_cpu(task);
	struct psi_group *group;
	u64 now;

	// The idle tasks have pid 0 and count in no group.
	if (!task->pid)
		return;
	psi_flags_change(task, clear, set);
	write_seqcount_begin(per_cpu_ptr(&psi_seq, cpu));
	now = sched_clock_cpu(cpu);
	for (group = task_psi_group(task); group; group = group->parent)
		psi_group_change(group, cpu, clear, set, now, true);
	write_seqcount_end(per_cpu_ptr(&psi_seq, cpu));
}

// Moves the on-CPU state from prev to next, touching as few shared ancestors as possible. Take
// next in a/b and prev in a/c: next's walk changes b and stops at a, which still counts prev as
// running; prev's walk changes c and stops there too. next must go first, because once prev is
// cleared the common ancestor could no longer be recognised.
void psi_task_switch(struct task_struct *prev, struct task_struct *next, bool sleep)
{
	struct psi_group *group, *common = nullptr;
	unsigned int cpu = task_cpu(prev);
	bool clock_read = false;
	u64 now_ns = 0;
	/* One clock read, and none for a switch that changes no group (two
	 * tasks of one group trading the CPU). */
	auto now = [&]() {
		if (!clock_read) {
			now_ns = sched_clock_cpu(cpu);
			clock_read = true;
		}
		return now_ns;
	};

	write_seqcount_begin(per_cpu_ptr(&psi_seq, cpu));
	if (next->pid) {
		psi_flags_change(next, 0, TSK_ONCPU);
		/* Above the first group already running a task here, the
		 * on-CPU state does not change. */
		for (group = task_psi_group(next); group; group = group->parent) {
			if (per_cpu_ptr(group->pcpu, cpu)->state_mask & PSI_ONCPU) {
				common = group;
				break;
			}
			psi_group_change(group, cpu, 0, TSK_ONCPU, now(), true);
		}
	}
	if (prev->pid) {
		// For a sleeping prev the dequeue is folded into this one change, so that its groups are
		// walked once and not once for the dequeue and again for the switch.
		unsigned int clear = TSK_ONCPU, set = 0;
		bool wake_clock = true;

		if (sleep) {
			clear |= TSK_RUNNING;
			if (prev->in_memstall)
				clear |= TSK_MEMSTALL_RUNNING;
			if (prev->in_iowait)
				set |= TSK_IOWAIT;
			/* The averaging work going to sleep must not re-arm itself. */
			if ((prev->flags & PF_WQ_WORKER) && wq_worker_last_func(prev) == psi_avgs_work)
				wake_clock = false;
		}
		psi_flags_change(prev, (int)clear, (int)set);
		for (group = task_psi_group(prev); group && group != common; group = group->parent)
			psi_group_change(group, cpu, clear, set, now(), wake_clock);
		// Both flag words are already updated here. If prev was merely preempted by a task with
		// the same other states, the common ancestors see no difference and are skipped. If prev
		// slept, it lost TSK_RUNNING, so the walk goes on from the common group, without the
		// on-CPU bit that next took over.
		if ((prev->psi_flags ^ next->psi_flags) & ~TSK_ONCPU) {
			clear &= ~TSK_ONCPU;
			for (; group; group = group->parent)
				psi_group_change(group, cpu, clear, set, now(), wake_clock);
		}
	}
	write_seqcount_end(per_cpu_ptr(&psi_seq, cpu));
}

/* in_memstall is read by the CPU's group changes: it changes under the
 * run-queue lock, with the task's states. */
static void psi_memstall_change(bool stalled)
{
	unsigned long irqflags;
	struct rq_flags rf;
	struct rq *rq;

	// Interrupts go off before this_rq(), so the task cannot migrate between finding the run queue
	// and locking it.
	local_irq_save(irqflags);
	rq = this_rq();
	rq_lock(rq, &rf);
	// Set before psi_task_change(), since psi_group_change() reads in_memstall of the CPU's
	// current task, which is this one.
	current->in_memstall = stalled;
	if (stalled)
		psi_task_change(current, 0, TSK_MEMSTALL | TSK_MEMSTALL_RUNNING);
	else
		psi_task_change(current, TSK_MEMSTALL | TSK_MEMSTALL_RUNNING, 0);
	rq_unlock(rq, &rf);
	local_irq_restore(irqflags);
}

/* A nested stall (*flags set) leaves the outer one to account. */
void psi_memstall_enter(unsigned long *flags)
{
	if (static_branch_likely(&psi_disabled))
		return;
	*flags = current->in_memstall;
	if (!*flags)
		psi_memstall_change(true);
}
EXPORT_SYMBOL_GPL(psi_memstall_enter);

void psi_memstall_leave(unsigned long *flags)
{
	// The order of the tests matters: when pressure tracking is disabled, psi_memstall_enter()
	// returns without writing *flags, so it must not be read here.
	if (static_branch_likely(&psi_disabled) || *flags)
		return;
	psi_memstall_change(false);
}
EXPORT_SYMBOL_GPL(psi_memstall_leave);

/* --- Aggregation and averages --- */

static void collect_percpu_times(struct psi_group *group, enum psi_aggregators aggregator, u32 *pchanged_states)
{
	struct psi_fold fold = {};
	u32 changed_states = 0;
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct psi_group_cpu *groupc = per_cpu_ptr(group->pcpu, cpu);
		seqcount_t *seq = per_cpu_ptr(&psi_seq, cpu);
		struct psi_cpu_snapshot snap;
		unsigned int tasks[NR_PSI_TASK_COUNTS];
		u32 delta[NR_PSI_STATES];
		unsigned int start;

		// Clock, times, mask and start must belong together, because the state still running is
		// extended from state_start to now. A writer in between makes the loop copy all of them
		// again.
		do {
			start = read_seqcount_begin(seq);
			snap.now = sched_clock_cpu(cpu);
			memcpy(snap.times, groupc->times, sizeof(snap.times));
			snap.state_mask = groupc->state_mask;
			snap.state_start = groupc->state_start;
			if (cpu == (unsigned int)smp_processor_id())
				memcpy(tasks, groupc->tasks, sizeof(tasks));
		} while (read_seqcount_retry(seq, start));

		changed_states |= psi_snapshot_deltas(groupc->times_prev[aggregator], &snap, delta);
		if (pchanged_states && aggregator == PSI_AVGS) {
			/* The work itself runs here: it only counts others. */
			if (cpu == (unsigned int)smp_processor_id()) {
				// The averaging worker is itself one running task on this CPU, so a sum of 1 means
				// nothing else is active and gives no reason to go on; 2 or more does.
				if (tasks[NR_RUNNING] + tasks[NR_IOWAIT] + tasks[NR_MEMSTALL] > 1)
					changed_states |= PSI_STATE_RESCHEDULE;
			} else if (delta[PSI_NONIDLE]) {
				changed_states |= PSI_STATE_RESCHEDULE;
			}
		}
		psi_fold_cpu(&fold, delta);
	}
	psi_fold_into(&fold, group->total[aggregator]);
	if (pchanged_states)
		*pchanged_states = changed_states;
}

// Periodic averaging for one group. Triggers are checked before the averages are advanced, and
// both happen only once the period is over, so an early run just collects times. The extra jiffy
// in the re-arming delay makes up for rounding down, which could otherwise wake the work before
// its deadline.
static void psi_avgs_work(struct work_struct *work)
{
	struct delayed_work *dwork = to_delayed_work(work);
	struct psi_group *group = container_of(dwork, struct psi_group, avgs_work);
	u32 changed_states;
	u64 now;

	mutex_lock(&group->avgs_lock);
	now = sched_clock();
	collect_percpu_times(group, PSI_AVGS, &changed_states);
	if (now >= group->avg_next_update) {
		update_triggers(group, now, PSI_AVGS);
		group->avg_next_update = psi_update_averages(group, now, psi_period);
	}
	/* Without activity the work stops; the next change restarts it. */
	if (changed_states & PSI_STATE_RESCHEDULE)
		schedule_delayed_work(dwork, nsecs_to_jiffies(group->avg_next_update - now) + 1);
	mutex_unlock(&group->avgs_lock);
}

// Reading collects fresh times first, so the output is current even if the averaging work has
// stopped. It passes no place for changed states and so never re-arms the work. Totals are printed
// in microseconds: 1234567 ns shows as 1234.
int psi_show(struct seq_file *m, struct psi_group *group, enum psi_res res)
{
	u64 now;

	if (static_branch_likely(&psi_disabled))
		return -EOPNOTSUPP;
	mutex_lock(&group->avgs_lock);
	now = sched_clock();
	collect_percpu_times(group, PSI_AVGS, nullptr);
	if (now >= group->avg_next_update)
		group->avg_next_update = psi_update_averages(group, now, psi_period);
	mutex_unlock(&group->avgs_lock);

	for (int full = 0; full < 2; full++) {
		unsigned long avg[3] = { 0, 0, 0 };
		u64 total = 0;

		/* CPU "full" has no meaning for the whole system. */
		if (!(group == &psi_system && res == PSI_CPU && full)) {
			for (int w = 0; w < 3; w++)
				avg[w] = group->avg[res * 2 + full][w];
			total = group->total[PSI_AVGS][res * 2 + full] / NSEC_PER_USEC;
		}
		seq_printf(m, "%s avg10=%lu.%02lu avg60=%lu.%02lu avg300=%lu.%02lu total=%llu\n",
			   full ? "full" : "some", LOAD_INT(avg[0]), LOAD_FRAC(avg[0]), LOAD_INT(avg[1]),
			   LOAD_FRAC(avg[1]), LOAD_INT(avg[2]), LOAD_FRAC(avg[2]), (unsigned long long)total);
	}
	return 0;
}

/* --- Control groups --- */

int psi_cgroup_alloc(struct cgroup *cgrp)
{
	// Success without an allocation leaves cgrp->psi unset; this is harmless to psi_cgroup_free(),
	// which tests the same key.
	if (!static_branch_likely(&psi_cgroups_enabled))
		return 0;
	cgrp->psi = (struct psi_group *)kzalloc(sizeof(*cgrp->psi), GFP_KERNEL);
	if (!cgrp->psi)
		return -ENOMEM;
	cgrp->psi->pcpu = alloc_percpu(struct psi_group_cpu);
	if (!cgrp->psi->pcpu) {
		kfree(cgrp->psi);
		cgrp->psi = nullptr;
		return -ENOMEM;
	}
	group_init(cgrp->psi);
	// For a child of the root, cgroup_psi() yields psi_system, so the chain of parents is complete
	// without special handling.
	cgrp->psi->parent = cgroup_psi(cgroup_parent(cgrp));
	return 0;
}

void psi_cgroup_free(struct cgroup *cgrp)
{
	if (!static_branch_likely(&psi_cgroups_enabled) || !cgrp->psi)
		return;
	// Both the work and the timer refer to the group, so they are stopped and waited for before
	// its memory goes. Shutting the timer down also prevents it from being armed again.
	cancel_delayed_work_sync(&cgrp->psi->avgs_work);
	timer_shutdown_sync(&cgrp->psi->rtpoll_timer);
	free_percpu(cgrp->psi->pcpu);
	WARN_ONCE(cgrp->psi->rtpoll_states, "psi: trigger leak\n");
	kfree(cgrp->psi);
	cgrp->psi = nullptr;
}

// Carries the task's states from its old groups to its new ones. task_psi_group() finds the groups
// through task->cgroups, so the states must be cleared before the pointer changes and set after
// it. The run-queue lock keeps the scheduler from changing the states in between.
void cgroup_move_task(struct task_struct *task, struct css_set *to)
{
	unsigned int task_flags;
	struct rq_flags rf;
	struct rq *rq;

	if (!static_branch_likely(&psi_cgroups_enabled)) {
		rcu_assign_pointer(task->cgroups, to);
		return;
	}
	rq = task_rq_lock(task, &rf);
	task_flags = task->psi_flags;
	if (task_flags)
		psi_task_change(task, (int)task_flags, 0);
	rcu_assign_pointer(task->cgroups, to);
	if (task_flags)
		psi_task_change(task, 0, (int)task_flags);
	task_rq_unlock(rq, task, &rf);
}

// Brings a re-enabled group up to date. No task changes state, so both masks are 0; the call makes
// each CPU's state be worked out again as of now. The run-queue lock comes first, then the
// sequence count, as in psi_memstall_change().
void psi_cgroup_restart(struct psi_group *group)
{
	unsigned int cpu;

	if (!static_branch_likely(&psi_cgroups_enabled) || !group->enabled)
		return;
	for_each_possible_cpu(cpu) {
		struct rq *rq = cpu_rq(cpu);
		struct rq_flags rf;

		rq_lock_irqsave(rq, &rf);
		write_seqcount_begin(per_cpu_ptr(&psi_seq, cpu));
		psi_group_change(group, cpu, 0, 0, sched_clock_cpu(cpu), true);
		write_seqcount_end(per_cpu_ptr(&psi_seq, cpu));
		rq_unlock_irqrestore(rq, &rf);
	}
}

/* --- Triggers --- */

static void psi_trigger_notify(struct psi_trigger *t)
{
	if (t->of)
		kernfs_notify(t->of->kn);
	else
		wake_up_interruptible(&t->event_wait);
}

// Raises events for the triggers whose stall time grew by at least the threshold within their
// window. With a 150 ms threshold, a 1 s window and the last event at 10.0 s, a breach at 10.4 s
// is kept as pending and raised by the first pass from 11.0 s on, even if the stall has ended by
// then.
static void update_triggers(struct psi_group *group, u64 now, enum psi_aggregators aggregator)
{
	struct list_head *triggers = aggregator == PSI_AVGS ? &group->avg_triggers : &group->rtpoll_triggers;
	u64 *aggregator_total = aggregator == PSI_AVGS ? group->avg_total : group->rtpoll_total;
	u64 *total = group->total[aggregator];
	struct psi_trigger *t;

	list_for_each_entry(t, triggers, node) {
		bool new_stall = aggregator_total[t->state] != total[t->state];

		if (!new_stall && !t->pending_event)
			continue;
		if (new_stall) {
			u64 growth = psi_window_update(&t->win, now, total[t->state]);

			if (!t->pending_event) {
				if (growth < t->threshold)
					continue;
				t->pending_event = true;
			}
		}
		/* At most one event per window; the breach waits for the next. */
		if (now < t->last_event_time + t->win.size)
			continue;
		// An event that no poller has consumed yet stays at 1, and its waiters are not woken a
		// second time.
		if (cmpxchg(&t->event, 0, 1) == 0)
			psi_trigger_notify(t);
		t->last_event_time = now;
		t->pending_event = false;
	}
}

// Arms the monitor's timer unless it is already scheduled; force re-arms it regardless, for the
// monitor itself while its flag is still 1. Without a thread the flag goes back to 0, or no later
// change could start the monitor. The RCU section lets psi_trigger_destroy() wait for callers that
// still saw the thread.
static void psi_schedule_rtpoll_work(struct psi_group *group, unsigned long delay, bool force)
{
	struct task_struct *task;

	if (atomic_xchg(&group->rtpoll_scheduled, 1) && !force)
		return;
	rcu_read_lock();
	task = rcu_dereference(group->rtpoll_task);
	if (likely(task))
		mod_timer(&group->rtpoll_timer, jiffies + delay);
	else
		atomic_set(&group->rtpoll_scheduled, 0);
	rcu_read_unlock();
}

static void window_reset(struct psi_window *win, u64 now, u64 value)
{
	win->start_time = now;
	win->start_value = value;
	win->prev_growth = 0;
}

// One pass of the monitor. Activity in a watched state extends polling by ten minimum periods: at
// 100 ms each, it goes on until 1 s after the last change seen, then parks until a group change
// schedules it again. All passes use the single clock value read at the start.
static void psi_rtpoll_work(struct psi_group *group)
{
	bool force_reschedule = false;
	u32 changed_states;
	u64 now;

	mutex_lock(&group->rtpoll_trigger_lock);
	now = sched_clock();
	if (now > group->rtpoll_until) {
		/* Pairs with the exchange of a group change: a change this
		 * pass misses schedules the monitor again. */
		atomic_set(&group->rtpoll_scheduled, 0);
		smp_mb();
	} else {
		force_reschedule = true;
	}
	collect_percpu_times(group, PSI_POLL, &changed_states);
	if (changed_states & group->rtpoll_states) {
		if (now > group->rtpoll_until) {
			struct psi_trigger *t;

			// Polling resumes after a pause. The windows and rtpoll_total start from the present
			// totals, so that stall time gathered while the monitor was parked does not count as
			// growth.
			list_for_each_entry(t, &group->rtpoll_triggers, node)
				window_reset(&t->win, now, group->total[PSI_POLL][t->state]);
			memcpy(group->rtpoll_total, group->total[PSI_POLL], sizeof(group->rtpoll_total));
			group->rtpoll_next_update = now + group->rtpoll_min_period;
		}
		group->rtpoll_until = now + group->rtpoll_min_period * 10;
	}
	if (now > group->rtpoll_until) {
		group->rtpoll_next_update = ULLONG_MAX;
		goto out;
	}
	if (now >= group->rtpoll_next_update) {
		if (changed_states & group->rtpoll_states) {
			update_triggers(group, now, PSI_POLL);
			memcpy(group->rtpoll_total, group->total[PSI_POLL], sizeof(group->rtpoll_total));
		}
		group->rtpoll_next_update = now + group->rtpoll_min_period;
	}
	psi_schedule_rtpoll_work(group, nsecs_to_jiffies(group->rtpoll_next_update - now) + 1, force_reschedule);
out:
	mutex_unlock(&group->rtpoll_trigger_lock);
}

// The exchange from 1 to 0 consumes a wake-up, so timer expiries that come before the thread runs
// merge into one pass. The stop request is part of the wait condition, or kthread_stop() would
// wait for a thread that sleeps on.
static int psi_rtpoll_worker(void *data)
{
	struct psi_group *group = (struct psi_group *)data;

	sched_set_fifo_low(current);
	while (true) {
		wait_event_interruptible(group->rtpoll_wait, atomic_cmpxchg(&group->rtpoll_wakeup, 1, 0) ||
								     kthread_should_stop());
		if (kthread_should_stop())
			break;
		psi_rtpoll_work(group);
	}
	return 0;
}

// Timer context cannot sleep, and a pass takes a mutex, so the work is handed to the thread. The
// flag is set before the wake-up, so the woken thread finds its condition true.
static void poll_timer_fn(struct timer_list *t)
{
	struct psi_group *group = container_of(t, struct psi_group, rtpoll_timer);

	atomic_set(&group->rtpoll_wakeup, 1);
	wake_up_interruptible(&group->rtpoll_wait);
}

// Parses "some" or "full" with a threshold and a window in microseconds: "some 150000 1000000"
// asks for 150 ms of stall within 1 s. Returns the trigger, which the caller must hand to
// psi_trigger_destroy(), or an ERR_PTR, never null. Privileged triggers get the group's polling
// thread; the others go on the averaging list.
struct psi_trigger *psi_trigger_create(struct psi_group *group, char *buf, enum psi_res res, struct file *file,
				       struct kernfs_open_file *of)
{
	unsigned int threshold_us, window_us;
	struct psi_trigger *t;
	int state;
	bool privileged;

	if (static_branch_likely(&psi_disabled))
		return (struct psi_trigger *)ERR_PTR(-EOPNOTSUPP);
	/* The opener's right decides, not the writer's. */
	privileged = file_ns_capable(file, &init_user_ns, CAP_SYS_RESOURCE);
	if (sscanf(buf, "some %u %u", &threshold_us, &window_us) == 2)
		state = res * 2;
	else if (sscanf(buf, "full %u %u", &threshold_us, &window_us) == 2)
		state = res * 2 + 1;
	else
		return (struct psi_trigger *)ERR_PTR(-EINVAL);
	// Each resource has two states, "some" at res * 2 and "full" right after it; PSI_NONIDLE
	// follows the states that may be watched.
	if (state >= PSI_NONIDLE)
		return (struct psi_trigger *)ERR_PTR(-EINVAL);
	if (window_us == 0 || window_us > WINDOW_MAX_US)
		return (struct psi_trigger *)ERR_PTR(-EINVAL);
	/* Unprivileged triggers ride on the 2-second averaging work. */
	if (!privileged && window_us % 2000000)
		return (struct psi_trigger *)ERR_PTR(-EINVAL);
	if (threshold_us == 0 || threshold_us > window_us)
		return (struct psi_trigger *)ERR_PTR(-EINVAL);

	t = (struct psi_trigger *)kzalloc(sizeof(*t), GFP_KERNEL);
	if (!t)
		return (struct psi_trigger *)ERR_PTR(-ENOMEM);
	t->group = group;
	t->state = (enum psi_states)state;
	t->threshold = (u64)threshold_us * NSEC_PER_USEC;
	t->win.size = (u64)window_us * NSEC_PER_USEC;
	t->aggregator = privileged ? PSI_POLL : PSI_AVGS;
	window_reset(&t->win, sched_clock(), group->total[t->aggregator][t->state]);
	t->of = of;
	if (!of)
		init_waitqueue_head(&t->event_wait);
	INIT_LIST_HEAD(&t->node);

	if (privileged) {
		mutex_lock(&group->rtpoll_trigger_lock);
		// The group's first privileged trigger starts the thread and later ones share it. The
		// trigger lock makes sure two creators cannot both start one.
		if (!rcu_access_pointer(group->rtpoll_task)) {
			struct task_struct *task = kthread_create(psi_rtpoll_worker, group, "psimon");

			if (IS_ERR(task)) {
				kfree(t);
				mutex_unlock(&group->rtpoll_trigger_lock);
				return (struct psi_trigger *)task;
			}
			atomic_set(&group->rtpoll_wakeup, 0);
			wake_up_process(task);
			rcu_assign_pointer(group->rtpoll_task, task);
		}
		list_add(&t->node, &group->rtpoll_triggers);
		group->rtpoll_min_period = min(group->rtpoll_min_period, t->win.size / UPDATES_PER_WINDOW);
		group->rtpoll_nr_triggers[t->state]++;
		group->rtpoll_states |= 1 << t->state;
		mutex_unlock(&group->rtpoll_trigger_lock);
	} else {
		mutex_lock(&group->avgs_lock);
		list_add(&t->node, &group->avg_triggers);
		group->avg_nr_triggers[t->state]++;
		mutex_unlock(&group->avgs_lock);
	}
	return t;
}

// Accepts null, which psi_fop_release() passes for a file that never had a trigger. The trigger is
// unlinked under its aggregator's lock, then a grace period passes, and only then are the thread
// stopped and the memory freed.
void psi_trigger_destroy(struct psi_trigger *t)
{
	struct task_struct *task_to_destroy = nullptr;
	struct psi_group *group;

	if (!t)
		return;
	group = t->group;
	/* Sleepers in poll must not wait on a trigger that goes. */
	if (t->of)
		kernfs_notify(t->of->kn);
	else
		wake_up_interruptible(&t->event_wait);

	if (t->aggregator == PSI_AVGS) {
		mutex_lock(&group->avgs_lock);
		if (!list_empty(&t->node)) {
			list_del(&t->node);
			group->avg_nr_triggers[t->state]--;
		}
		mutex_unlock(&group->avgs_lock);
	} else {
		mutex_lock(&group->rtpoll_trigger_lock);
		if (!list_empty(&t->node)) {
			struct psi_trigger *tmp;
			u64 period = ULLONG_MAX;

			list_del(&t->node);
			group->rtpoll_nr_triggers[t->state]--;
			if (!group->rtpoll_nr_triggers[t->state])
				group->rtpoll_states &= ~(1 << t->state);
			// The minimum can change only if this trigger had it. With the list now empty the
			// period becomes ULLONG_MAX, which any new trigger lowers.
			if (group->rtpoll_min_period == t->win.size / UPDATES_PER_WINDOW) {
				list_for_each_entry(tmp, &group->rtpoll_triggers, node)
					period = min(period, tmp->win.size / UPDATES_PER_WINDOW);
				group->rtpoll_min_period = period;
			}
			// The last polling trigger is gone. Clearing rtpoll_task under the lock keeps new
			// group changes from arming the timer and lets a later trigger create a new thread.
			if (group->rtpoll_states == 0) {
				group->rtpoll_until = 0;
				task_to_destroy = rcu_dereference_protected(group->rtpoll_task,
									    lockdep_is_held(&group->rtpoll_trigger_lock));
				rcu_assign_pointer(group->rtpoll_task, nullptr);
				timer_delete(&group->rtpoll_timer);
			}
		}
		mutex_unlock(&group->rtpoll_trigger_lock);
	}
	/* No scheduler path may still see the trigger or the thread. */
	synchronize_rcu();
	// The thread is stopped outside the trigger lock, because a pass takes that lock and
	// kthread_stop() waits for the thread to finish. The flag is then reset, as a deleted timer
	// may have left it at 1, which would block scheduling for a future thread.
	if (task_to_destroy) {
		kthread_stop(task_to_destroy);
		atomic_set(&group->rtpoll_scheduled, 0);
	}
	kfree(t);
}

unsigned int psi_trigger_poll(void **trigger_ptr, struct file *file, struct poll_table_struct *wait)
{
	unsigned int ret = DEFAULT_POLLMASK;
	struct psi_trigger *t;

	if (static_branch_likely(&psi_disabled))
		return DEFAULT_POLLMASK | POLLERR | POLLPRI;
	// Pairs with the release store in psi_write(): a poller that sees the pointer also sees the
	// trigger fully set up.
	t = (struct psi_trigger *)smp_load_acquire(trigger_ptr);
	if (!t)
		return DEFAULT_POLLMASK | POLLERR | POLLPRI;
	if (t->of)
		kernfs_generic_poll(t->of, wait);
	else
		poll_wait(file, &t->event_wait, wait);
	// Taking the event resets it, so one raised event is reported to one poll call and
	// update_triggers() can notify again.
	if (cmpxchg(&t->event, 1, 0) == 1)
		ret |= POLLPRI;
	return ret;
}

/* --- /proc/pressure --- */

static int psi_io_show(struct seq_file *m, void *v) { return psi_show(m, &psi_system, PSI_IO); }
static int psi_memory_show(struct seq_file *m, void *v) { return psi_show(m, &psi_system, PSI_MEM); }
static int psi_cpu_show(struct seq_file *m, void *v) { return psi_show(m, &psi_system, PSI_CPU); }

static int psi_io_open(struct inode *inode, struct file *file) { return single_open(file, psi_io_show, nullptr); }
static int psi_memory_open(struct inode *inode, struct file *file)
{
	return single_open(file, psi_memory_show, nullptr);
}
static int psi_cpu_open(struct inode *inode, struct file *file) { return single_open(file, psi_cpu_show, nullptr); }

// Creates the one trigger an open file may have; a second write gets -EBUSY until the file is
// closed. seq->lock makes the test and the store one step for concurrent writers. At most 32 bytes
// are parsed, though success reports the full nbytes.
static ssize_t psi_write(struct file *file, const char __user *user_buf, size_t nbytes, enum psi_res res)
{
	struct seq_file *seq;
	struct psi_trigger *new_trigger;
	char buf[32] = {};
	size_t buf_size;

	if (static_branch_likely(&psi_disabled))
		return -EOPNOTSUPP;
	if (!nbytes)
		return -EINVAL;
	buf_size = min(nbytes, sizeof(buf));
	if (copy_from_user(buf, user_buf, buf_size))
		return -EFAULT;
	/* The last byte written is the text's end, whatever it was. */
	buf[buf_size - 1] = '\0';

	seq = (struct seq_file *)file->private_data;
	mutex_lock(&seq->lock);
	if (seq->private_) {
		mutex_unlock(&seq->lock);
		return -EBUSY;
	}
	new_trigger = psi_trigger_create(&psi_system, buf, res, file, nullptr);
	if (IS_ERR(new_trigger)) {
		mutex_unlock(&seq->lock);
		return PTR_ERR(new_trigger);
	}
	smp_store_release(&seq->private_, new_trigger);
	mutex_unlock(&seq->lock);
	return (ssize_t)nbytes;
}

static ssize_t psi_io_write(struct file *file, const char __user *buf, size_t n, loff_t *ppos)
{
	return psi_write(file, buf, n, PSI_IO);
}
static ssize_t psi_memory_write(struct file *file, const char __user *buf, size_t n, loff_t *ppos)
{
	return psi_write(file, buf, n, PSI_MEM);
}
static ssize_t psi_cpu_write(struct file *file, const char __user *buf, size_t n, loff_t *ppos)
{
	return psi_write(file, buf, n, PSI_CPU);
}

static unsigned int psi_fop_poll(struct file *file, struct poll_table_struct *wait)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;

	return psi_trigger_poll(&seq->private_, file, wait);
}

// The trigger goes before single_release(), which frees the seq_file that holds the pointer to it.
static int psi_fop_release(struct inode *inode, struct file *file)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;

	psi_trigger_destroy((struct psi_trigger *)seq->private_);
	return single_release(inode, file);
}

#define PSI_PROC_OPS(name)                                  \
	static const struct proc_ops psi_##name##_proc_ops = { \
		.proc_open = psi_##name##_open,                 \
		.proc_read = seq_read,                          \
		.proc_write = psi_##name##_write,               \
		.proc_lseek = seq_lseek,                        \
		.proc_release = psi_fop_release,                \
		.proc_poll = psi_fop_poll,                      \
	}
PSI_PROC_OPS(io);
PSI_PROC_OPS(memory);
PSI_PROC_OPS(cpu);

static int __init psi_proc_init(void)
{
	// With tracking switched off at boot the files are not created at all.
	if (!psi_enable)
		return 0;
	proc_mkdir("pressure", nullptr);
	proc_create("pressure/io", 0666, nullptr, &psi_io_proc_ops);
	proc_create("pressure/memory", 0666, nullptr, &psi_memory_proc_ops);
	proc_create("pressure/cpu", 0666, nullptr, &psi_cpu_proc_ops);
	return 0;
}
device_initcall(psi_proc_init);

} // extern "C"
