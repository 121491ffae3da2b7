// Cpusets as users and tasks meet them: the interface files, the
// controller callbacks for attach, fork and the css lifecycle, processor
// and memory hot-plug, start-up, and the queries of allocators, the
// scheduler and /proc.
#include <korvu/capability.h>
#include <korvu/cpu.h>
#include <korvu/cpuhplock.h>
#include <korvu/cpuset.h>
#include <korvu/fs.h>
#include <korvu/memory.h>
#include <korvu/mempolicy.h>
#include <korvu/migrate.h>
#include <korvu/mm.h>
#include <korvu/init.h>
#include <korvu/notifier.h>
#include <korvu/oom.h>
#include <korvu/nsproxy.h>
#include <korvu/sched/task.h>
#include <korvu/sched/isolation.h>
#include <korvu/sched/signal.h>
#include <korvu/security.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/wait.h>
#include <korvu/workqueue.h>

#include "cgroup-internal.h"
#include "cpuset-internal.h"

// Turns writes to the cpuset files, task moves, forks and hot-plug events into new processor and
// node sets for cpusets and their tasks. A write fills a trial cpuset, is checked there, and
// reaches the real one under callback_lock before the change goes on to descendants and tasks.
// Attach and fork run in two steps: a check that raises attach_in_progress, then a commit or
// cancel that lowers it, and hot-plug waits for that count to reach zero. Locks nest as
// cpus_read_lock, cpuset_mutex, callback_lock; the mask queries near the end get by with
// callback_lock or RCU.
enum cpuset_filetype_t {
	FILE_MEMORY_MIGRATE,
	FILE_CPULIST,
	FILE_MEMLIST,
	FILE_EFFECTIVE_CPULIST,
	FILE_EFFECTIVE_MEMLIST,
	FILE_SUBPARTS_CPULIST,
	FILE_EXCLUSIVE_CPULIST,
	FILE_EFFECTIVE_XCPULIST,
	FILE_ISOLATED_CPULIST,
	FILE_PARTITION_ROOT = 13,
};

// Indexed by prs_err, so the order of the strings has to follow the PERR_ values. Slot 0 is null,
// which makes sched_partition_show print the invalid state without a reason.
static const char *const perr_strings[] = {
	nullptr,
	"Invalid cpu list in cpuset.cpus.exclusive",
	"Parent is an invalid partition root",
	"Parent is not a partition root",
	"Cpu list in cpuset.cpus not exclusive",
	"Parent unable to distribute cpu downstream",
	"No cpu available due to hotplug",
	"cpuset.cpus and cpuset.cpus.exclusive are empty",
	"partition config conflicts with housekeeping setup",
	"Enable partition not permitted",
	"Have remote partition underneath",
};

static struct workqueue_struct *cpuset_migrate_mm_wq;
static DECLARE_WAIT_QUEUE_HEAD(cpuset_attach_wq);
// Set by cpuset_can_attach and read by cpuset_attach, which compares the destination with it and
// takes the old nodes from it.
static struct cpuset *cpuset_attach_old_cs;
// Scratch mask of cpuset_attach_task, shared by attach and fork; cpuset_mutex keeps two users
// apart.
static cpumask_var_t cpus_attach;
// Has to be filled before cpuset_attach_task is called, since that rebinds each task's memory
// policy to it.
static nodemask_t cpuset_attach_nodemask_to;

// Lowers the count that a successful cpuset_can_attach or cpuset_can_fork raised. The wake-up
// comes with the last pending attach, because cpuset_hotplug_update_tasks sleeps until the count
// is zero.
static void dec_attach_in_progress_locked(struct cpuset *cs)
{
	lockdep_assert_held(&cpuset_mutex);
	cs->attach_in_progress--;
	if (!cs->attach_in_progress)
		wake_up(&cpuset_attach_wq);
}

static void dec_attach_in_progress(struct cpuset *cs)
{
	mutex_lock(&cpuset_mutex);
	dec_attach_in_progress_locked(cs);
	mutex_unlock(&cpuset_mutex);
}

/* --- Interface files --- */

static int update_cpumask(struct cpuset *cs, struct cpuset *trialcs, const char *buf)
{
	// Handles a write to "cpus". Parsing and checks touch only trialcs, so an early error leaves
	// the masks of cs as they were. A list that breaks a partition rule does not have to fail the
	// write: the partition is marked invalid with a reason in prs_err, and the new list is still
	// stored.
	int retval;
	struct tmpmasks tmp;
	struct cpuset *parent = parent_cs(cs);
	bool invalidate = false;
	bool force = false;
	int old_prs = cs->partition_root_state;

	if (cs == &top_cpuset)
		return -EACCES;
	if (!*buf) {
		cpumask_clear(trialcs->cpus_allowed);
		// With an explicit exclusive list, effective_xcpus derives from that list and not from
		// cpus_allowed, so it survives the clearing.
		if (cpumask_empty(trialcs->exclusive_cpus))
			cpumask_clear(trialcs->effective_xcpus);
	} else {
		retval = cpulist_parse(buf, trialcs->cpus_allowed);
		if (retval < 0)
			return retval;
		// The bound is the root's cpus_allowed, not the parent's. A list may therefore name
		// processors the parent does not have at present.
		if (!cpumask_subset(trialcs->cpus_allowed, top_cpuset.cpus_allowed))
			return -EINVAL;
		trialcs->partition_root_state = PRS_MEMBER;
		if (!cpumask_empty(trialcs->exclusive_cpus) || is_partition_valid(cs))
			compute_effective_exclusive_cpumask(trialcs, nullptr, cs);
	}
	if (cpumask_equal(cs->cpus_allowed, trialcs->cpus_allowed))
		return 0;
	if (alloc_tmpmasks(&tmp))
		return -ENOMEM;

	// Zero is a plain member, which has no partition to lose. For the others the first matching
	// test decides the reason shown to the user: no exclusive processors, then a housekeeping
	// conflict, then tasks left without a processor.
	if (old_prs) {
		if (is_partition_valid(cs) && cpumask_empty(trialcs->effective_xcpus)) {
			invalidate = true;
			cs->prs_err = PERR_INVCPUS;
		} else if (prstate_housekeeping_conflict(old_prs, trialcs->effective_xcpus)) {
			invalidate = true;
			cs->prs_err = PERR_HKEEPING;
		} else if (tasks_nocpu_error(parent, cs, trialcs->effective_xcpus)) {
			invalidate = true;
			cs->prs_err = PERR_NOCPUS;
		}
	}
	// Has to be computed before the copy under callback_lock below; after it the two masks are
	// equal and the change could no longer be seen.
	force = !cpumask_equal(cs->effective_xcpus, trialcs->effective_xcpus);

	retval = validate_change(cs, trialcs);
	// On the default hierarchy -EINVAL is turned into success at the price of invalid partitions;
	// other errors still end the write.
	if ((retval == -EINVAL) && cgroup_subsys_on_dfl_key[cpuset_cgrp_id]) {
		struct cgroup_subsys_state *css;
		struct cpuset *cp;

		/* A sibling conflict invalidates the partitions it touches. */
		invalidate = true;
		rcu_read_lock();
		cpuset_for_each_child(cp, css, parent) {
			struct cpumask *xcpus = cpumask_empty(trialcs->exclusive_cpus) ? trialcs->cpus_allowed
										 : trialcs->exclusive_cpus;

			// Example: cs is given 2-5 while a sibling partition holds 4-7. They share 4-5, so the
			// sibling is invalidated and the write goes on. The walk does not leave out cs, so a
			// valid cs can lose its own partition here as well.
			if (is_partition_valid(cp) && cpumask_intersects(xcpus, cp->effective_xcpus)) {
				rcu_read_unlock();
				update_parent_effective_cpumask(cp, partcmd_invalidate, nullptr, &tmp);
				rcu_read_lock();
			}
		}
		rcu_read_unlock();
		retval = 0;
	}
	if (retval < 0)
		goto out_free;

	// A valid partition is updated or invalidated here. One that is already invalid is tried again
	// when the new list raised no error, so a better list can bring it back to life.
	if (is_partition_valid(cs) || (is_partition_invalid(cs) && !invalidate)) {
		struct cpumask *xcpus = trialcs->effective_xcpus;

		// An invalid partition may have no effective exclusive processors left; the plain list is
		// then what it asks the parent for.
		if (cpumask_empty(xcpus) && is_partition_invalid(cs))
			xcpus = trialcs->cpus_allowed;
		if (is_remote_partition(cs))
			remote_cpus_update(cs, nullptr, xcpus, &tmp);
		else if (invalidate)
			update_parent_effective_cpumask(cs, partcmd_invalidate, nullptr, &tmp);
		else
			update_parent_effective_cpumask(cs, partcmd_update, xcpus, &tmp);
	}

	// Both masks change in one callback_lock section because readers such as
	// cpuset_common_seq_show hold that lock and not cpuset_mutex.
	spin_lock_irq(&callback_lock);
	cpumask_copy(cs->cpus_allowed, trialcs->cpus_allowed);
	cpumask_copy(cs->effective_xcpus, trialcs->effective_xcpus);
	// A state above zero before and no valid partition now means that this write cost cs its
	// partition.
	if ((old_prs > 0) && !is_partition_valid(cs))
		reset_partition_data(cs);
	spin_unlock_irq(&callback_lock);

	// Runs after the new masks are in place and outside the spinlock, then carries the result down
	// the tree.
	update_cpumasks_hier(cs, &tmp, force);
	if (cs->partition_root_state)
		update_partition_sd_lb(cs, old_prs);
out_free:
	free_tmpmasks(&tmp);
	return retval;
}

static int update_exclusive_cpumask(struct cpuset *cs, struct cpuset *trialcs, const char *buf)
{
	// Handles a write to "cpus.exclusive". In contrast to update_cpumask, an error from
	// validate_change always refuses the write here, and a nonzero result from computing the
	// exclusive mask does so too. Nothing in cs has been changed up to the point where the
	// temporary masks are allocated.
	int retval;
	struct tmpmasks tmp;
	struct cpuset *parent = parent_cs(cs);
	bool invalidate = false;
	bool force = false;
	int old_prs = cs->partition_root_state;

	if (!*buf) {
		cpumask_clear(trialcs->exclusive_cpus);
		cpumask_clear(trialcs->effective_xcpus);
	} else {
		retval = cpulist_parse(buf, trialcs->exclusive_cpus);
		if (retval < 0)
			return retval;
	}
	if (cpumask_equal(cs->exclusive_cpus, trialcs->exclusive_cpus))
		return 0;
	if (*buf) {
		trialcs->partition_root_state = PRS_MEMBER;
		/* Processors the parent cannot grant are dropped silently. */
		if (compute_effective_exclusive_cpumask(trialcs, nullptr, cs))
			return -EINVAL;
	}
	force = !cpumask_equal(cs->effective_xcpus, trialcs->effective_xcpus);
	retval = validate_change(cs, trialcs);
	if (retval)
		return retval;
	if (alloc_tmpmasks(&tmp))
		return -ENOMEM;

	// The reason is stored first, then the partition is changed by the path of its kind: remote
	// partitions have their own functions, while local ones settle their processors with the
	// parent.
	if (old_prs) {
		if (cpumask_empty(trialcs->effective_xcpus)) {
			invalidate = true;
			cs->prs_err = PERR_INVCPUS;
		} else if (prstate_housekeeping_conflict(old_prs, trialcs->effective_xcpus)) {
			invalidate = true;
			cs->prs_err = PERR_HKEEPING;
		} else if (tasks_nocpu_error(parent, cs, trialcs->effective_xcpus)) {
			invalidate = true;
			cs->prs_err = PERR_NOCPUS;
		}
		if (is_remote_partition(cs)) {
			if (invalidate)
				remote_partition_disable(cs, &tmp);
			else
				remote_cpus_update(cs, trialcs->exclusive_cpus, trialcs->effective_xcpus, &tmp);
		} else if (invalidate) {
			update_parent_effective_cpumask(cs, partcmd_invalidate, nullptr, &tmp);
		} else {
			update_parent_effective_cpumask(cs, partcmd_update, trialcs->effective_xcpus, &tmp);
		}
	}
	spin_lock_irq(&callback_lock);
	cpumask_copy(cs->exclusive_cpus, trialcs->exclusive_cpus);
	cpumask_copy(cs->effective_xcpus, trialcs->effective_xcpus);
	if ((old_prs > 0) && !is_partition_valid(cs))
		reset_partition_data(cs);
	spin_unlock_irq(&callback_lock);

	// cpus_allowed is not touched by this write, so a cpuset that is no valid partition and whose
	// effective exclusive mask stayed the same has nothing to pass on.
	if (is_partition_valid(cs) || force)
		update_cpumasks_hier(cs, &tmp, force);
	if (cs->partition_root_state)
		update_partition_sd_lb(cs, old_prs);
	free_tmpmasks(&tmp);
	return 0;
}

// Recomputes effective_mems for cs and everything below it. Parents come first, since each child
// is derived from its parent's fresh value. new_mems is scratch space and is overwritten at each
// step.
static void update_nodemasks_hier(struct cpuset *cs, nodemask_t *new_mems)
{
	struct cpuset *cp;
	struct cgroup_subsys_state *pos_css;

	rcu_read_lock();
	cpuset_for_each_descendant_pre(cp, pos_css, cs) {
		struct cpuset *parent = parent_cs(cp);

		// Example: own nodes 0-1 under a parent with 1-3 give node 1. Own node 0 under the same
		// parent gives nothing, so the cpuset takes over 1-3; effective_mems thus stays non-empty
		// as long as the parent's is.
		nodes_and(*new_mems, cp->mems_allowed, parent->effective_mems);
		if (nodes_empty(*new_mems))
			*new_mems = parent->effective_mems;
		if (bitmap_equal(new_mems->bits, cp->effective_mems.bits, MAX_NUMNODES)) {
			// An unchanged cpuset changes nothing for its descendants, so the walk jumps to the
			// last of them and goes on behind the subtree.
			pos_css = css_rightmost_descendant(pos_css);
			continue;
		}
		// The reference keeps cp in existence while the RCU read section is left for the task
		// update; the walk needs it to find the next cpuset. A cpuset going offline is passed
		// over.
		if (!css_tryget_online(&cp->css))
			continue;
		rcu_read_unlock();
		spin_lock_irq(&callback_lock);
		cp->effective_mems = *new_mems;
		spin_unlock_irq(&callback_lock);
		cpuset_update_tasks_nodemask(cp);
		rcu_read_lock();
		css_put(&cp->css);
	}
	rcu_read_unlock();
}

// Handles a write to "mems". An empty text clears the cpuset's own nodes, after which
// update_nodemasks_hier lets it inherit those of its parent.
static int update_nodemask(struct cpuset *cs, struct cpuset *trialcs, const char *buf)
{
	int retval;

	if (cs == &top_cpuset)
		return -EACCES;
	if (!*buf) {
		nodes_clear(trialcs->mems_allowed);
	} else {
		retval = bitmap_parselist(buf, trialcs->mems_allowed.bits, MAX_NUMNODES);
		if (retval < 0)
			return retval;
		if (!nodes_subset(trialcs->mems_allowed, top_cpuset.mems_allowed))
			return -EINVAL;
	}
	if (bitmap_equal(cs->mems_allowed.bits, trialcs->mems_allowed.bits, MAX_NUMNODES))
		return 0;
	retval = validate_change(cs, trialcs);
	if (retval < 0)
		return retval;
	spin_lock_irq(&callback_lock);
	cs->mems_allowed = trialcs->mems_allowed;
	spin_unlock_irq(&callback_lock);
	// The trial's node set has already been copied into cs, so it can serve as the scratch set of
	// the walk.
	update_nodemasks_hier(cs, &trialcs->mems_allowed);
	return 0;
}

// Common write handler of the list files; the file's private_ value picks the update function.
// Returns nbytes on success, or the negative error.
static ssize_t cpuset_write_resmask(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct cpuset *cs = css_cs(of_css(of));
	struct cftype *cft = (struct cftype *)of->kn->priv;
	struct cpuset *trialcs;
	int retval = -ENODEV;

	// Strips the newline too, so writing just "\n" arrives as the empty text that the update
	// functions take as "clear the list".
	buf = strim(buf);
	cpus_read_lock();
	mutex_lock(&cpuset_mutex);
	// Tested under cpuset_mutex, which cpuset_css_offline also takes, so the cpuset cannot go
	// offline halfway through the update.
	if (!is_cpuset_online(cs))
		goto out_unlock;
	trialcs = alloc_trial_cpuset(cs);
	if (!trialcs) {
		retval = -ENOMEM;
		goto out_unlock;
	}
	switch (cft->private_) {
	case FILE_CPULIST:
		retval = update_cpumask(cs, trialcs, buf);
		break;
	case FILE_EXCLUSIVE_CPULIST:
		retval = update_exclusive_cpumask(cs, trialcs, buf);
		break;
	case FILE_MEMLIST:
		retval = update_nodemask(cs, trialcs, buf);
		break;
	default:
		retval = -EINVAL;
		break;
	}
	free_cpuset(trialcs);
	// The update functions may only have set the flag; the scheduling domains are rebuilt once
	// here, with both locks still held.
	if (force_sd_rebuild)
		rebuild_sched_domains_locked();
out_unlock:
	mutex_unlock(&cpuset_mutex);
	cpus_read_unlock();
	// Waits for queued page migrations after both locks are released, so a slow migration does not
	// hold up other cpuset work.
	flush_workqueue(cpuset_migrate_mm_wq);
	return retval ?: (ssize_t)nbytes;
}

// Common reader of the list files. callback_lock alone keeps a mask from changing while it is
// printed, so readers need not wait for a long update under cpuset_mutex.
static int cpuset_common_seq_show(struct seq_file *sf, void *v)
{
	struct cpuset *cs = css_cs(seq_css(sf));
	struct cftype *cft = (struct cftype *)((struct kernfs_open_file *)sf->private_)->kn->priv;
	int ret = 0;

	spin_lock_irq(&callback_lock);
	switch (cft->private_) {
	case FILE_CPULIST:
		seq_printf(sf, "%*pbl\n", cpumask_pr_args(cs->cpus_allowed));
		break;
	case FILE_MEMLIST:
		seq_printf(sf, "%*pbl\n", MAX_NUMNODES, cs->mems_allowed.bits);
		break;
	case FILE_EFFECTIVE_CPULIST:
		seq_printf(sf, "%*pbl\n", cpumask_pr_args(cs->effective_cpus));
		break;
	case FILE_EFFECTIVE_MEMLIST:
		seq_printf(sf, "%*pbl\n", MAX_NUMNODES, cs->effective_mems.bits);
		break;
	case FILE_EXCLUSIVE_CPULIST:
		seq_printf(sf, "%*pbl\n", cpumask_pr_args(cs->exclusive_cpus));
		break;
	case FILE_EFFECTIVE_XCPULIST:
		seq_printf(sf, "%*pbl\n", cpumask_pr_args(cs->effective_xcpus));
		break;
	case FILE_SUBPARTS_CPULIST:
		seq_printf(sf, "%*pbl\n", cpumask_pr_args(subpartitions_cpus));
		break;
	case FILE_ISOLATED_CPULIST:
		seq_printf(sf, "%*pbl\n", cpumask_pr_args(isolated_cpus));
		break;
	default:
		ret = -EINVAL;
	}
	spin_unlock_irq(&callback_lock);
	return ret;
}

// An invalid partition shows its kind and reason, for example "root invalid (Parent is not a
// partition root)" when prs_err is 3.
static int sched_partition_show(struct seq_file *seq, void *v)
{
	struct cpuset *cs = css_cs(seq_css(seq));
	const char *err, *type = nullptr;

	switch (cs->partition_root_state) {
	case PRS_ROOT:
		seq_puts(seq, "root\n");
		break;
	case PRS_ISOLATED:
		seq_puts(seq, "isolated\n");
		break;
	case PRS_MEMBER:
		seq_puts(seq, "member\n");
		break;
	case PRS_INVALID_ROOT:
		type = "root";
		// type is already "root" here, and the test below leaves it so; only a direct entry into
		// the next case finds it null and sets "isolated".
		[[fallthrough]];
	case PRS_INVALID_ISOLATED:
		if (!type)
			type = "isolated";
		err = perr_strings[READ_ONCE(cs->prs_err)];
		if (err)
			seq_printf(seq, "%s invalid (%s)\n", type, err);
		else
			seq_printf(seq, "%s invalid\n", type);
		break;
	}
	return 0;
}

// Accepts exactly "root", "member" or "isolated" after trimming. The word is checked before any
// lock is taken, and update_prstate does the actual change of state.
static ssize_t sched_partition_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct cpuset *cs = css_cs(of_css(of));
	int val, retval = -ENODEV;

	buf = strim(buf);
	if (!strcmp(buf, "root"))
		val = PRS_ROOT;
	else if (!strcmp(buf, "member"))
		val = PRS_MEMBER;
	else if (!strcmp(buf, "isolated"))
		val = PRS_ISOLATED;
	else
		return -EINVAL;

	// Holds cs until after both locks are released.
	css_get(&cs->css);
	cpus_read_lock();
	mutex_lock(&cpuset_mutex);
	if (is_cpuset_online(cs))
		retval = update_prstate(cs, val);
	mutex_unlock(&cpuset_mutex);
	cpus_read_unlock();
	css_put(&cs->css);
	return retval ?: (ssize_t)nbytes;
}

// Grows with the number of processors: NR_CPUS of 64 allows 100 + 6 * 64 = 484 bytes.
#define CPULIST_WRITE_MAX (100 + 6 * NR_CPUS)
#define NODELIST_WRITE_MAX (100 + 6 * MAX_NUMNODES)

// private_ ties each file to a case in the shared handlers. A new list file needs its case in
// cpuset_common_seq_show, and in cpuset_write_resmask if it can be written, or it gets -EINVAL.
// The empty entry ends the table.
static struct cftype dfl_files[] = {
	{
		.name = "cpus",
		.private_ = FILE_CPULIST,
		.max_write_len = CPULIST_WRITE_MAX,
		.flags = CFTYPE_NOT_ON_ROOT,
		.seq_show = cpuset_common_seq_show,
		.write = cpuset_write_resmask,
	},
	{
		.name = "mems",
		.private_ = FILE_MEMLIST,
		.max_write_len = NODELIST_WRITE_MAX,
		.flags = CFTYPE_NOT_ON_ROOT,
		.seq_show = cpuset_common_seq_show,
		.write = cpuset_write_resmask,
	},
	{
		.name = "cpus.effective",
		.private_ = FILE_EFFECTIVE_CPULIST,
		.seq_show = cpuset_common_seq_show,
	},
	{
		.name = "mems.effective",
		.private_ = FILE_EFFECTIVE_MEMLIST,
		.seq_show = cpuset_common_seq_show,
	},
	{
		.name = "cpus.partition",
		.private_ = FILE_PARTITION_ROOT,
		.flags = CFTYPE_NOT_ON_ROOT,
		.file_offset = offsetof(struct cpuset, partition_file),
		.seq_show = sched_partition_show,
		.write = sched_partition_write,
	},
	{
		.name = "cpus.exclusive",
		.private_ = FILE_EXCLUSIVE_CPULIST,
		.max_write_len = CPULIST_WRITE_MAX,
		.flags = CFTYPE_NOT_ON_ROOT,
		.seq_show = cpuset_common_seq_show,
		.write = cpuset_write_resmask,
	},
	{
		.name = "cpus.exclusive.effective",
		.private_ = FILE_EFFECTIVE_XCPULIST,
		.flags = CFTYPE_NOT_ON_ROOT,
		.seq_show = cpuset_common_seq_show,
	},
	{
		.name = "cpus.subpartitions",
		.private_ = FILE_SUBPARTS_CPULIST,
		.flags = CFTYPE_ONLY_ON_ROOT | CFTYPE_DEBUG,
		.seq_show = cpuset_common_seq_show,
	},
	{
		.name = "cpus.isolated",
		.private_ = FILE_ISOLATED_CPULIST,
		.flags = CFTYPE_ONLY_ON_ROOT,
		.seq_show = cpuset_common_seq_show,
	},
	{},
};

/* --- Attach and fork --- */

static void cpuset_change_task_nodemask(struct task_struct *tsk, nodemask_t *newmems)
{
	/* Tasks keep no node set of their own here: their memory policy is
	 * what the new nodes rebind. */
	task_lock(tsk);
	mpol_rebind_task(tsk, newmems);
	task_unlock(tsk);
}

// Applies the cpuset's processors and nodes to one task. The root has no list of its own to
// honour: its tasks get every possible processor outside the partitions, for example 0-3,6-7 when
// 0-7 are possible and 4-5 are partitioned.
static void cpuset_attach_task(struct cpuset *cs, struct task_struct *task)
{
	lockdep_assert_held(&cpuset_mutex);
	if (cs != &top_cpuset)
		guarantee_online_cpus(task, cpus_attach);
	else
		cpumask_andnot(cpus_attach, cpu_possible_mask, subpartitions_cpus);
	WARN_ON_ONCE(set_cpus_allowed_ptr(task, cpus_attach));
	cpuset_change_task_nodemask(task, &cpuset_attach_nodemask_to);
}

// First step of a move: checks every task before anything changes, so the set moves as a whole or
// not at all. Success leaves attach_in_progress raised, and cpuset_attach or cpuset_cancel_attach
// has to lower it.
static int cpuset_can_attach(struct cgroup_taskset *tset)
{
	struct cgroup_subsys_state *css;
	struct cpuset *cs, *oldcs;
	struct task_struct *task;
	bool cpus_updated, mems_updated;
	int ret;

	cpuset_attach_old_cs = task_cs(cgroup_taskset_first(tset, &css));
	oldcs = cpuset_attach_old_cs;
	cs = css_cs(css);

	mutex_lock(&cpuset_mutex);
	ret = -ENOSPC;
	// Tasks must not enter a cpuset without processors, as they would have nowhere to run.
	if (cpumask_empty(cs->effective_cpus))
		goto out_unlock;
	cpus_updated = !cpumask_equal(cs->effective_cpus, oldcs->effective_cpus);
	mems_updated = !bitmap_equal(cs->effective_mems.bits, oldcs->effective_mems.bits, MAX_NUMNODES);

	cgroup_taskset_for_each(task, css, tset) {
		ret = task_can_attach(task);
		if (ret)
			goto out_unlock;
		/* Without a change of sets the hierarchy's own rights decide. */
		if (cpus_updated || mems_updated) {
			ret = security_task_setscheduler(task);
			if (ret)
				goto out_unlock;
		}
	}
	// From here until the commit or cancel, hot-plug does not touch the sets of cs, so the check
	// made above still holds when the tasks arrive.
	cs->attach_in_progress++;
	ret = 0;
out_unlock:
	if (ret) {
		cs->nr_migrate_dl_tasks = 0;
		cs->sum_migrate_dl_bw = 0;
	}
	mutex_unlock(&cpuset_mutex);
	return ret;
}

// Counterpart of a successful cpuset_can_attach when the move is called off; lowering the count
// also lets a waiting hot-plug update go on.
static void cpuset_cancel_attach(struct cgroup_taskset *tset)
{
	struct cgroup_subsys_state *css;
	struct cpuset *cs;

	cgroup_taskset_first(tset, &css);
	cs = css_cs(css);
	mutex_lock(&cpuset_mutex);
	dec_attach_in_progress_locked(cs);
	cs->nr_migrate_dl_tasks = 0;
	cs->sum_migrate_dl_bw = 0;
	mutex_unlock(&cpuset_mutex);
}

static void cpuset_migrate_mm(struct mm_struct *mm, nodemask_t *from, nodemask_t *to);

// Commit step of a move. Tasks get their processors and memory policy first, then each address
// space is rebound and, if the cpuset asks for it, its pages are queued for migration.
static void cpuset_attach(struct cgroup_taskset *tset)
{
	struct task_struct *task, *leader;
	struct cgroup_subsys_state *css;
	struct cpuset *cs, *oldcs = cpuset_attach_old_cs;
	bool cpus_updated, mems_updated;

	cgroup_taskset_first(tset, &css);
	cs = css_cs(css);
	lockdep_assert_cpus_held();
	mutex_lock(&cpuset_mutex);
	cpus_updated = !cpumask_equal(cs->effective_cpus, oldcs->effective_cpus);
	mems_updated = !bitmap_equal(cs->effective_mems.bits, oldcs->effective_mems.bits, MAX_NUMNODES);

	/* Moves between cpusets with the same sets need no per-task work. */
	if (!cpus_updated && !mems_updated) {
		// Still needed without per-task work, because the code at out stores this value as
		// old_mems_allowed.
		cpuset_attach_nodemask_to = cs->effective_mems;
		goto out;
	}
	guarantee_online_mems(cs, &cpuset_attach_nodemask_to);
	cgroup_taskset_for_each(task, css, tset)
		cpuset_attach_task(cs, task);

	// The tasks above were bound to nodes known to be online; the address spaces and
	// old_mems_allowed use the full effective set.
	cpuset_attach_nodemask_to = cs->effective_mems;
	// With memory migration on, the address spaces are visited even if only the processors differ;
	// cpuset_migrate_mm then drops out when the old and new nodes are equal.
	if (!is_memory_migrate(cs) && !mems_updated)
		goto out;
	cgroup_taskset_for_each(leader, css, tset) {
		struct mm_struct *mm;

		// Threads of a process share one address space, so handling the leader alone avoids doing
		// the same work for each thread.
		if (!thread_group_leader(leader))
			continue;
		// Null for a task without an address space, such as a kernel thread. Otherwise this takes
		// a reference, which cpuset_migrate_mm or the mmput below gives back.
		mm = get_task_mm(leader);
		if (!mm)
			continue;
		mpol_rebind_mm(mm, &cpuset_attach_nodemask_to);
		if (is_memory_migrate(cs))
			cpuset_migrate_mm(mm, &oldcs->old_mems_allowed, &cpuset_attach_nodemask_to);
		else
			mmput(mm);
	}
out:
	// Remembered as the source nodes for the next migration out of this cpuset.
	cs->old_mems_allowed = cpuset_attach_nodemask_to;
	if (cs->nr_migrate_dl_tasks) {
		atomic_add(cs->nr_migrate_dl_tasks, &cs->nr_deadline_tasks);
		atomic_sub(cs->nr_migrate_dl_tasks, &oldcs->nr_deadline_tasks);
		cs->nr_migrate_dl_tasks = 0;
		cs->sum_migrate_dl_bw = 0;
	}
	// Comes last, so that hot-plug sees the tasks only when they are fully moved.
	dec_attach_in_progress_locked(cs);
	mutex_unlock(&cpuset_mutex);
}

// Waits for the migrations queued by cpuset_attach, after that has released cpuset_mutex.
static void cpuset_post_attach(void) { flush_workqueue(cpuset_migrate_mm_wq); }

// One queued page migration. It owns a reference to mm and its own copies of both node sets.
struct cpuset_migrate_mm_work {
	struct work_struct work;
	struct mm_struct *mm;
	nodemask_t from;
	nodemask_t to;
};

static void cpuset_migrate_mm_workfn(struct work_struct *work)
{
	struct cpuset_migrate_mm_work *mwork = container_of(work, struct cpuset_migrate_mm_work, work);

	do_migrate_pages(mwork->mm, &mwork->from, &mwork->to, CPUSET_MIGRATE_ALL);
	mmput(mwork->mm);
	kfree(mwork);
}

// Takes over the caller's reference to mm on every path: it is dropped at once if there is nothing
// to move or no memory for the work item, and otherwise by the worker. Without a work item the
// pages stay where they are.
static void cpuset_migrate_mm(struct mm_struct *mm, nodemask_t *from, nodemask_t *to)
{
	struct cpuset_migrate_mm_work *mwork;

	if (bitmap_equal(from->bits, to->bits, MAX_NUMNODES)) {
		mmput(mm);
		return;
	}
	mwork = (struct cpuset_migrate_mm_work *)kzalloc(sizeof(*mwork), GFP_KERNEL);
	if (mwork) {
		mwork->mm = mm;
		mwork->from = *from;
		// Copied by value, as the caller passes the shared cpuset_attach_nodemask_to, which the
		// next attach may overwrite before the worker runs.
		mwork->to = *to;
		INIT_WORK(&mwork->work, cpuset_migrate_mm_workfn);
		queue_work(cpuset_migrate_mm_wq, &mwork->work);
	} else {
		mmput(mm);
	}
}

// Fork counterpart of cpuset_can_attach. A child that stays in its parent's cpuset needs no check
// and raises no count, so cpuset_cancel_fork and cpuset_fork have to make the same comparison
// before they lower it.
static int cpuset_can_fork(struct task_struct *task, struct css_set *cset)
{
	struct cpuset *cs = css_cs(cset->subsys[cpuset_cgrp_id]);
	bool same_cs;
	int ret;

	rcu_read_lock();
	same_cs = (cs == task_cs(current));
	rcu_read_unlock();
	if (same_cs)
		return 0;
	/* A child created straight into another cpuset. */
	mutex_lock(&cpuset_mutex);
	ret = -ENOSPC;
	if (cpumask_empty(cs->effective_cpus))
		goto out_unlock;
	ret = task_can_attach(task);
	if (ret)
		goto out_unlock;
	ret = security_task_setscheduler(task);
	if (ret)
		goto out_unlock;
	cs->attach_in_progress++;
out_unlock:
	mutex_unlock(&cpuset_mutex);
	return ret;
}

static void cpuset_cancel_fork(struct task_struct *task, struct css_set *cset)
{
	struct cpuset *cs = css_cs(cset->subsys[cpuset_cgrp_id]);
	bool same_cs;

	rcu_read_lock();
	same_cs = (cs == task_cs(current));
	rcu_read_unlock();
	if (same_cs)
		return;
	dec_attach_in_progress(cs);
}

// Final step of a fork. Only a child in a different cpuset had attach_in_progress raised for it,
// so only that path lowers it.
static void cpuset_fork(struct task_struct *task)
{
	struct cpuset *cs;
	bool same_cs;

	rcu_read_lock();
	cs = task_cs(task);
	same_cs = (cs == task_cs(current));
	rcu_read_unlock();
	if (same_cs) {
		if (cs == &top_cpuset)
			return;
		// Applies the parent's present mask again, in case it changed after the child took its
		// copy.
		set_cpus_allowed_ptr(task, current->cpus_ptr);
		return;
	}
	mutex_lock(&cpuset_mutex);
	guarantee_online_mems(cs, &cpuset_attach_nodemask_to);
	cpuset_attach_task(cs, task);
	dec_attach_in_progress_locked(cs);
	mutex_unlock(&cpuset_mutex);
}

/* --- The css lifecycle --- */

static struct cgroup_subsys_state *cpuset_css_alloc(struct cgroup_subsys_state *parent_css)
{
	struct cpuset *cs;

	// No parent means the root, whose cpuset already exists and is not allocated here.
	if (!parent_css)
		return &top_cpuset.css;
	cs = (struct cpuset *)kzalloc(sizeof(*cs), GFP_KERNEL);
	if (!cs)
		return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
	if (!zalloc_cpumask_var(&cs->cpus_allowed, GFP_KERNEL) ||
	    !zalloc_cpumask_var(&cs->effective_cpus, GFP_KERNEL) ||
	    !zalloc_cpumask_var(&cs->effective_xcpus, GFP_KERNEL) ||
	    !zalloc_cpumask_var(&cs->exclusive_cpus, GFP_KERNEL)) {
		// The || chain stops at the first failure. exclusive_cpus comes last, so on this path it
		// has never been allocated and needs no release.
		free_cpumask_var(cs->cpus_allowed);
		free_cpumask_var(cs->effective_cpus);
		free_cpumask_var(cs->effective_xcpus);
		kfree(cs);
		return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
	}
	set_bit(CS_SCHED_LOAD_BALANCE, &cs->flags);
	set_bit(CS_MEMORY_MIGRATE, &cs->flags);
	cs->relax_domain_level = -1;
	INIT_LIST_HEAD(&cs->remote_sibling);
	return &cs->css;
}

static int cpuset_css_online(struct cgroup_subsys_state *css)
{
	// Makes a new cpuset usable: it takes the spread flags from its parent and starts with the
	// parent's effective sets. Its own lists stay empty unless the clone flag is set.
	struct cpuset *cs = css_cs(css);
	struct cpuset *parent = parent_cs(cs);
	struct cpuset *tmp_cs;
	struct cgroup_subsys_state *pos_css;

	if (!parent)
		return 0;
	cpus_read_lock();
	mutex_lock(&cpuset_mutex);
	set_bit(CS_ONLINE, &cs->flags);
	if (test_bit(CS_SPREAD_PAGE, &parent->flags))
		set_bit(CS_SPREAD_PAGE, &cs->flags);
	if (test_bit(CS_SPREAD_SLAB, &parent->flags))
		set_bit(CS_SPREAD_SLAB, &cs->flags);
	/* Children of an isolated partition are not balanced. */
	if (!is_sched_load_balance(parent))
		clear_bit(CS_SCHED_LOAD_BALANCE, &cs->flags);
	nr_cpusets_online++;

	spin_lock_irq(&callback_lock);
	// Without this the new cpuset would have no effective processors, and cpuset_can_attach would
	// refuse every task with -ENOSPC.
	cpumask_copy(cs->effective_cpus, parent->effective_cpus);
	cs->effective_mems = parent->effective_mems;
	spin_unlock_irq(&callback_lock);

	// Copying the parent's own lists happens only on request, and not if any child of the parent
	// is exclusive, since the copy would overlap with that child's share.
	if (!test_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgroup->flags))
		goto out_unlock;
	rcu_read_lock();
	cpuset_for_each_child(tmp_cs, pos_css, parent) {
		if (is_mem_exclusive(tmp_cs) || is_cpu_exclusive(tmp_cs)) {
			rcu_read_unlock();
			goto out_unlock;
		}
	}
	rcu_read_unlock();
	spin_lock_irq(&callback_lock);
	cs->mems_allowed = parent->mems_allowed;
	cs->effective_mems = parent->mems_allowed;
	cpumask_copy(cs->cpus_allowed, parent->cpus_allowed);
	cpumask_copy(cs->effective_cpus, parent->cpus_allowed);
	spin_unlock_irq(&callback_lock);
out_unlock:
	mutex_unlock(&cpuset_mutex);
	cpus_read_unlock();
	return 0;
}

static void cpuset_css_killed(struct cgroup_subsys_state *css)
{
	struct cpuset *cs = css_cs(css);

	cpus_read_lock();
	mutex_lock(&cpuset_mutex);
	/* A partition gives its processors back before it goes. */
	if (is_partition_valid(cs))
		update_prstate(cs, PRS_MEMBER);
	mutex_unlock(&cpuset_mutex);
	cpus_read_unlock();
}

static void cpuset_css_offline(struct cgroup_subsys_state *css)
{
	struct cpuset *cs = css_cs(css);

	cpus_read_lock();
	mutex_lock(&cpuset_mutex);
	// Undoes the count and flag of cpuset_css_online. Once the flag is cleared under cpuset_mutex,
	// later writes to the cpuset's files end in -ENODEV.
	nr_cpusets_online--;
	clear_bit(CS_ONLINE, &cs->flags);
	mutex_unlock(&cpuset_mutex);
	cpus_read_unlock();
}

// The kfree fits only cpusets made by cpuset_css_alloc; top_cpuset did not come from kzalloc.
static void cpuset_css_free(struct cgroup_subsys_state *css)
{
	struct cpuset *cs = css_cs(css);

	free_cpumask_var(cs->cpus_allowed);
	free_cpumask_var(cs->effective_cpus);
	free_cpumask_var(cs->effective_xcpus);
	free_cpumask_var(cs->exclusive_cpus);
	kfree(cs);
}

// Narrows the root from the all-ones masks of cpuset_init to what can exist on this machine.
// update_cpumask and update_nodemask measure user lists against these values.
static void cpuset_bind(struct cgroup_subsys_state *root_css)
{
	mutex_lock(&cpuset_mutex);
	spin_lock_irq(&callback_lock);
	cpumask_copy(top_cpuset.cpus_allowed, cpu_possible_mask);
	cpumask_copy(top_cpuset.effective_xcpus, cpu_possible_mask);
	top_cpuset.mems_allowed = node_states[N_POSSIBLE];
	spin_unlock_irq(&callback_lock);
	mutex_unlock(&cpuset_mutex);
}

extern "C" {

struct cgroup_subsys cpuset_cgrp_subsys = {
	.css_alloc = cpuset_css_alloc,
	.css_online = cpuset_css_online,
	.css_offline = cpuset_css_offline,
	.css_free = cpuset_css_free,
	.css_killed = cpuset_css_killed,
	.can_attach = cpuset_can_attach,
	.cancel_attach = cpuset_cancel_attach,
	.attach = cpuset_attach,
	.post_attach = cpuset_post_attach,
	.can_fork = cpuset_can_fork,
	.cancel_fork = cpuset_cancel_fork,
	.fork = cpuset_fork,
	.bind = cpuset_bind,
	.early_init = true,
	.threaded = true,
	.dfl_cftypes = dfl_files,
};

} // extern "C"

/* --- Hot-plug --- */

static void cpuset_hotplug_update_tasks(struct cpuset *cs, struct tmpmasks *tmp)
{
	// Recomputes one cpuset after a hot-plug change. Plain members follow the parent's effective
	// sets; partitions are checked first and may be invalidated or revived. A null tmp, left by a
	// failed allocation, skips the partition part.
	static cpumask_t new_cpus; /* cpuset_mutex */
	static nodemask_t new_mems;
	bool cpus_updated, mems_updated;
	bool remote;
	int partcmd = -1;
	struct cpuset *parent;

retry:
	// The wait happens without cpuset_mutex, because the pending attach needs that mutex to
	// finish. A new attach may start before the mutex is taken, hence the second test and the
	// retry.
	wait_event(cpuset_attach_wq, cs->attach_in_progress == 0);
	mutex_lock(&cpuset_mutex);
	if (cs->attach_in_progress) {
		mutex_unlock(&cpuset_mutex);
		goto retry;
	}
	parent = parent_cs(cs);
	// Example: own processors 2-3 under a parent reduced to 0-2 leave processor 2.
	cpumask_and(&new_cpus, cs->cpus_allowed, parent->effective_cpus);
	nodes_and(new_mems, cs->mems_allowed, parent->effective_mems);
	if (!tmp || !cs->partition_root_state)
		goto update_tasks;

	remote = is_remote_partition(cs);
	// A valid partition's processors are not taken from the parent's effective set, so the plain
	// intersection above would not give its real share.
	if (remote || (is_partition_valid(cs) && is_partition_valid(parent)))
		compute_partition_effective_cpumask(cs, &new_cpus);
	// A remote partition ends if the root has taken back all partitioned processors, or if it has
	// tasks but no processor left. It is then recomputed like a member.
	if (remote && (cpumask_empty(subpartitions_cpus) ||
		       (cpumask_empty(&new_cpus) && partition_is_populated(cs, nullptr)))) {
		cs->prs_err = PERR_HOTPLUG;
		remote_partition_disable(cs, tmp);
		cpumask_and(&new_cpus, cs->cpus_allowed, parent->effective_cpus);
		remote = false;
	}
	// partcmd stays -1 if nothing has to change. A local partition is invalidated if its parent is
	// no longer valid, its tasks would have no processor, or subpartitions_cpus was cleared by
	// cpuset_handle_hotplug. In the other direction, an invalid one with exclusive processors gets
	// another try under a valid parent.
	if (!remote && is_partition_valid(cs) &&
	    (!is_partition_valid(parent) || tasks_nocpu_error(parent, cs, &new_cpus) ||
	     cpumask_empty(subpartitions_cpus)))
		partcmd = partcmd_invalidate;
	else if (is_partition_valid(parent) && is_partition_invalid(cs) && !cpumask_empty(cs->effective_xcpus))
		partcmd = partcmd_update;
	if (partcmd >= 0) {
		update_parent_effective_cpumask(cs, partcmd, nullptr, tmp);
		if ((partcmd == partcmd_invalidate) || is_partition_valid(cs)) {
			// The command may have changed the state of cs and its share, so the mask computed
			// earlier no longer applies.
			compute_partition_effective_cpumask(cs, &new_cpus);
			force_sd_rebuild = true;
		}
	}
update_tasks:
	// Compared before the fallback to the parent below. A cpuset that lives on its parent's
	// processors therefore has an empty mask here and counts as changed, which lets a change in
	// the parent reach it.
	cpus_updated = !cpumask_equal(&new_cpus, cs->effective_cpus);
	mems_updated = !bitmap_equal(new_mems.bits, cs->effective_mems.bits, MAX_NUMNODES);
	if (!cpus_updated && !mems_updated)
		goto unlock;
	/* A cpuset left without processors runs on its parent's. */
	if (cpumask_empty(&new_cpus) && !is_partition_valid(cs))
		cpumask_copy(&new_cpus, parent->effective_cpus);
	if (nodes_empty(new_mems))
		new_mems = parent->effective_mems;
	spin_lock_irq(&callback_lock);
	cpumask_copy(cs->effective_cpus, &new_cpus);
	cs->effective_mems = new_mems;
	spin_unlock_irq(&callback_lock);
	// Tasks are moved after the new sets are stored, and outside callback_lock.
	if (cpus_updated)
		cpuset_update_tasks_cpumask(cs, &new_cpus);
	if (mems_updated)
		cpuset_update_tasks_nodemask(cs);
unlock:
	mutex_unlock(&cpuset_mutex);
}

static void cpuset_handle_hotplug(void)
{
	// Brings the root in line with the active processors and nodes with memory, then updates every
	// other online cpuset, parents before children, and finally rebuilds the scheduling domains if
	// needed.
	static cpumask_t new_cpus;
	static nodemask_t new_mems;
	bool cpus_updated, mems_updated;
	struct tmpmasks tmp, *ptmp = nullptr;

	// A failed allocation is tolerated: ptmp stays null and the plain effective sets are still
	// updated.
	if (!alloc_tmpmasks(&tmp))
		ptmp = &tmp;
	lockdep_assert_cpus_held();
	mutex_lock(&cpuset_mutex);
	cpumask_copy(&new_cpus, cpu_active_mask);
	new_mems = node_states[N_MEMORY];
	// With partitions present, the root's effective mask lacks their processors and comparing it
	// proves little, so the processors then count as changed.
	cpus_updated = !cpumask_equal(top_cpuset.effective_cpus, &new_cpus) || !cpumask_empty(subpartitions_cpus);
	mems_updated = !bitmap_equal(top_cpuset.effective_mems.bits, new_mems.bits, MAX_NUMNODES);

	if (cpus_updated) {
		force_sd_rebuild = true;
		spin_lock_irq(&callback_lock);
		if (!cpumask_empty(subpartitions_cpus)) {
			/* Partitions below the root compete for what is left. */
			if (cpumask_subset(&new_cpus, subpartitions_cpus)) {
				// Example: partitions hold 4-7 and only 4-5 are still active. Subtracting would
				// leave the root nothing, so it takes 4-5 back and clears the partitioned set,
				// which makes cpuset_hotplug_update_tasks end the partitions. With 0-6 active the
				// other branch leaves the root 0-3.
				top_cpuset.nr_subparts = 0;
				cpumask_clear(subpartitions_cpus);
			} else {
				cpumask_andnot(&new_cpus, &new_cpus, subpartitions_cpus);
			}
		}
		cpumask_copy(top_cpuset.effective_cpus, &new_cpus);
		spin_unlock_irq(&callback_lock);
	}
	if (mems_updated) {
		spin_lock_irq(&callback_lock);
		top_cpuset.effective_mems = new_mems;
		spin_unlock_irq(&callback_lock);
		cpuset_update_tasks_nodemask(&top_cpuset);
	}
	mutex_unlock(&cpuset_mutex);

	// cpuset_mutex has been released by now, as cpuset_hotplug_update_tasks waits for pending
	// attaches and takes the mutex itself for each cpuset.
	if (cpus_updated || mems_updated) {
		struct cpuset *cs;
		struct cgroup_subsys_state *pos_css;

		rcu_read_lock();
		cpuset_for_each_descendant_pre(cs, pos_css, &top_cpuset) {
			// The root was handled above. The reference taken here keeps the cpuset in existence
			// while the RCU read section is left for the update.
			if (cs == &top_cpuset || !css_tryget_online(&cs->css))
				continue;
			rcu_read_unlock();
			cpuset_hotplug_update_tasks(cs, ptmp);
			rcu_read_lock();
			css_put(&cs->css);
		}
		rcu_read_unlock();
	}
	// The flag is also set by cpuset_force_rebuild, so a rebuild can be due even if no set
	// changed.
	if (force_sd_rebuild) {
		mutex_lock(&cpuset_mutex);
		rebuild_sched_domains_locked();
		mutex_unlock(&cpuset_mutex);
	}
	free_tmpmasks(ptmp);
}

static int cpuset_track_online_nodes(struct notifier_block *self, unsigned long action, void *arg)
{
	// The action is not looked at, because the handler compares the present node set with the
	// stored one itself.
	cpuset_handle_hotplug();
	return NOTIFY_OK;
}

static struct notifier_block cpuset_track_online_nodes_nb = {
	.notifier_call = cpuset_track_online_nodes,
	.next = nullptr,
	.priority = 10,
};

extern "C" {

void cpuset_update_active_cpus(void) { cpuset_handle_hotplug(); }

// Only leaves a request; the rebuild follows at the end of the next list write or hot-plug update.
void cpuset_force_rebuild(void) { force_sd_rebuild = true; }

// Early set-up of the root cpuset. A failed allocation stops the boot, since nothing can run
// without these masks. All bits are set for now; cpuset_bind and cpuset_init_smp put in the real
// values later.
int __init cpuset_init(void)
{
	BUG_ON(!alloc_cpumask_var(&top_cpuset.cpus_allowed, GFP_KERNEL));
	BUG_ON(!alloc_cpumask_var(&top_cpuset.effective_cpus, GFP_KERNEL));
	BUG_ON(!alloc_cpumask_var(&top_cpuset.effective_xcpus, GFP_KERNEL));
	BUG_ON(!alloc_cpumask_var(&top_cpuset.exclusive_cpus, GFP_KERNEL));
	BUG_ON(!zalloc_cpumask_var(&subpartitions_cpus, GFP_KERNEL));
	BUG_ON(!zalloc_cpumask_var(&isolated_cpus, GFP_KERNEL));
	cpumask_setall(top_cpuset.cpus_allowed);
	cpumask_setall(top_cpuset.effective_cpus);
	cpumask_setall(top_cpuset.effective_xcpus);
	cpumask_setall(top_cpuset.exclusive_cpus);
	nodes_setall(top_cpuset.mems_allowed);
	nodes_setall(top_cpuset.effective_mems);
	// Example: with processors 0-7 possible and 0-5 kept for housekeeping, 6-7 start out as
	// isolated.
	if (housekeeping_enabled(HK_TYPE_DOMAIN))
		cpumask_andnot(isolated_cpus, cpu_possible_mask, housekeeping_cpumask(HK_TYPE_DOMAIN));
	BUG_ON(!alloc_cpumask_var(&cpus_attach, GFP_KERNEL));
	return 0;
}

void __init cpuset_init_smp(void)
{
	// Replaces the all-ones effective sets with the processors and nodes that are really there,
	// then starts listening for memory changes.
	top_cpuset.old_mems_allowed = top_cpuset.mems_allowed;
	cpumask_copy(top_cpuset.effective_cpus, cpu_active_mask);
	top_cpuset.effective_mems = node_states[N_MEMORY];
	register_memory_notifier(&cpuset_track_online_nodes_nb);
	// Ordered, so page migrations run one at a time in the order they were queued.
	cpuset_migrate_mm_wq = alloc_ordered_workqueue("cpuset_migrate_mm", 0);
	BUG_ON(!cpuset_migrate_mm_wq);
}

/* --- Queries --- */

void cpuset_cpus_allowed(struct task_struct *tsk, struct cpumask *pmask)
{
	// Writes to pmask the processors tsk may use. The fallback serves root tasks and those whose
	// cpuset yields none.
	unsigned long flags;
	struct cpuset *cs;

	spin_lock_irqsave(&callback_lock, flags);
	rcu_read_lock();
	cs = task_cs(tsk);
	if (cs != &top_cpuset)
		guarantee_online_cpus(tsk, pmask);
	/* Root tasks may use offline processors, never partitioned ones. */
	if ((cs == &top_cpuset) || cpumask_empty(pmask)) {
		cpumask_andnot(pmask, cpu_possible_mask, subpartitions_cpus);
		// Example: 0-7 possible and 4-7 partitioned give 0-3. If all of 0-3 are offline, the
		// result widens to 0-7, as a mask without any online processor would be of no use.
		if (!cpumask_intersects(pmask, cpu_online_mask))
			cpumask_copy(pmask, cpu_possible_mask);
	}
	rcu_read_unlock();
	spin_unlock_irqrestore(&callback_lock, flags);
}

bool cpuset_cpus_allowed_fallback(struct task_struct *tsk)
{
	const struct cpumask *cs_mask;
	bool changed = false;

	rcu_read_lock();
	cs_mask = task_cs(tsk)->cpus_allowed;
	if (cpumask_subset(cs_mask, cpu_possible_mask)) {
		do_set_cpus_allowed(tsk, cs_mask);
		changed = true;
	}
	rcu_read_unlock();
	return changed;
}

nodemask_t cpuset_mems_allowed(struct task_struct *tsk)
{
	// Filled in advance, so it is already the answer if the task has no cpuset state yet.
	nodemask_t mask = node_states[N_MEMORY];
	unsigned long flags;

	spin_lock_irqsave(&callback_lock, flags);
	rcu_read_lock();
	/* Before the controller starts (the first memory policies are set
	 * then), every node with memory. */
	if (task_css(tsk, cpuset_cgrp_id))
		guarantee_online_mems(task_cs(tsk), &mask);
	rcu_read_unlock();
	spin_unlock_irqrestore(&callback_lock, flags);
	return mask;
}

// Works on two copies taken one after the other, not on one common moment.
int cpuset_mems_allowed_intersects(struct task_struct *tsk1, struct task_struct *tsk2)
{
	nodemask_t mems1 = cpuset_mems_allowed(tsk1), mems2 = cpuset_mems_allowed(tsk2);

	return nodes_intersects(mems1, mems2);
}

/* The nearest cpuset up from cs (itself included) whose memory is
 * exclusive or hardwalled; the root stops the walk. */
static struct cpuset *nearest_hardwall_ancestor(struct cpuset *cs)
{
	while (!(is_mem_exclusive(cs) || is_mem_hardwall(cs)) && parent_cs(cs))
		cs = parent_cs(cs);
	return cs;
}

// Says whether the current task may allocate from node. The cheap tests come first; only a request
// that is not hardwalled, from a task that is not exiting, gets as far as callback_lock and the
// walk up the tree.
bool cpuset_node_allowed(int node, gfp_t gfp_mask)
{
	struct cpuset *cs;
	unsigned long flags;
	bool allowed;

	// In an interrupt, current is just the task that was interrupted, so its cpuset has no bearing
	// on the request.
	if (in_interrupt())
		return true;
	/* Tasks keep no node set of their own: their cpuset's nodes are
	 * theirs. A node bit is read whole, so RCU alone suffices here. */
	rcu_read_lock();
	// Null before the controller has started, when every node is allowed.
	cs = task_css(current, cpuset_cgrp_id) ? task_cs(current) : nullptr;
	allowed = !cs || node_isset(node, cs->effective_mems);
	rcu_read_unlock();
	if (allowed)
		return true;
	/* An OOM victim may take what it needs to exit. */
	if (tsk_is_oom_victim(current))
		return true;
	if (gfp_mask & __GFP_HARDWALL)
		return false;
	if (current->flags & PF_EXITING)
		return true;

	spin_lock_irqsave(&callback_lock, flags);
	rcu_read_lock();
	// Example: a task limited to node 0 below a hardwalled cpuset with nodes 0-1 may spill over to
	// node 1 here, but not to node 2.
	cs = nearest_hardwall_ancestor(task_cs(current));
	allowed = node_isset(node, cs->mems_allowed);
	rcu_read_unlock();
	spin_unlock_irqrestore(&callback_lock, flags);
	return allowed;
}

bool cpuset_cpu_is_isolated(int cpu) { return cpumask_test_cpu(cpu, isolated_cpus); }

bool current_cpuset_is_being_rebound(void) { return false; }

int proc_cpuset_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *tsk)
{
	char *buf;
	struct cgroup_subsys_state *css;
	int retval;

	// Prints the cgroup path of the task as seen from the reader's cgroup namespace. The path is
	// built in a buffer under the locks and printed after they are released.
	buf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	rcu_read_lock();
	spin_lock_irq(&css_set_lock);
	css = task_css(tsk, cpuset_cgrp_id);
	retval = cgroup_path_ns_locked(css->cgroup, buf, PATH_MAX, current->nsproxy->cgroup_ns);
	spin_unlock_irq(&css_set_lock);
	rcu_read_unlock();
	// The path helper's "too big" becomes the usual error for an overlong path name.
	if (retval == -E2BIG)
		retval = -ENAMETOOLONG;
	if (retval >= 0) {
		seq_puts(m, buf);
		seq_putc(m, '\n');
		retval = 0;
	}
	kfree(buf);
	return retval;
}

void cpuset_task_status_allowed(struct seq_file *m, struct task_struct *task)
{
	// One copy feeds both lines, so the mask and the list agree even if the cpuset changes in
	// between.
	nodemask_t mems = cpuset_mems_allowed(task);

	seq_printf(m, "Mems_allowed:\t%*pb\n", (int)nr_node_ids, mems.bits);
	seq_printf(m, "Mems_allowed_list:\t%*pbl\n", (int)nr_node_ids, mems.bits);
}

} // extern "C"
