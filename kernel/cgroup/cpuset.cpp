// Cpusets: the processors and memory nodes a cgroup's tasks may use, the
// partitions that own processors exclusively, and the propagation of
// every change to the subtree, the tasks and the scheduler domains.
//
// cpuset_mutex serialises every change of any cpuset; callback_lock
// (interrupts off, innermost) guards the stores into live records against
// readers that do not hold the mutex. Order: hot-plug read lock, then
// cpuset_mutex, then the scheduler's domain mutex, callback_lock last.
#include <korvu/cpu.h>
#include <korvu/cpuhplock.h>
#include <korvu/cpuset.h>
#include <korvu/capability.h>
#include <korvu/mempolicy.h>
#include <korvu/migrate.h>
#include <korvu/mm.h>
#include <korvu/sched/isolation.h>
#include <korvu/sched/mm.h>
#include <korvu/sched/topology.h>
#include <korvu/slab.h>
#include <korvu/workqueue.h>

#include "cgroup-internal.h"
#include "cpuset-internal.h"

extern "C" {

// The root of the hierarchy is itself a valid partition root, so its direct children can form
// local partitions. Its masks start null and must be allocated before the code below reads them. A
// relax_domain_level of -1 asks for nothing, since generate_sched_domains picks up larger values
// alone.
struct cpuset top_cpuset = {
	.css = {},
	.flags = (1 << CS_ONLINE) | (1 << CS_CPU_EXCLUSIVE) | (1 << CS_MEM_EXCLUSIVE) | (1 << CS_SCHED_LOAD_BALANCE),
	.cpus_allowed = nullptr,
	.mems_allowed = {},
	.effective_cpus = nullptr,
	.effective_mems = {},
	.effective_xcpus = nullptr,
	.exclusive_cpus = nullptr,
	.old_mems_allowed = {},
	.attach_in_progress = 0,
	.relax_domain_level = -1,
	.nr_subparts = 0,
	.partition_root_state = PRS_ROOT,
	.nr_deadline_tasks = ATOMIC_INIT(0),
	.nr_migrate_dl_tasks = 0,
	.sum_migrate_dl_bw = 0,
	.prs_err = PERR_NONE,
	.partition_file = {},
	.remote_sibling = LIST_HEAD_INIT(top_cpuset.remote_sibling),
	.node = {},
};

DEFINE_MUTEX(cpuset_mutex);
DEFINE_SPINLOCK(callback_lock);
// Processors taken out of top_cpuset by its direct child partitions and by remote partitions below
// it. A partition nested inside another adds nothing here, because partition_xcpus_add touches
// this mask only when the parent is top_cpuset.
cpumask_var_t subpartitions_cpus;
// Processors held by isolated partitions, maintained by partition_xcpus_newstate and passed on to
// keep unbound workqueues off them.
cpumask_var_t isolated_cpus;
// A request for a rebuild, not the rebuild itself: helpers set it as they go, so one operation
// with several changes can end in a single call of rebuild_sched_domains_locked, which clears it.
bool force_sd_rebuild;
// Bounds the candidate array in generate_sched_domains; a count that is too low would leave
// partitions uncollected there.
int nr_cpusets_online;

} // extern "C"

// Remote partitions, linked through remote_sibling. Being linked is what makes a cpuset remote for
// is_remote_partition, so removal must reinitialise the entry.
static LIST_HEAD(remote_children);

/* --- The record and its trial copies --- */

static int alloc_cpumasks(struct cpuset *cs)
{
	// Each label below frees what the earlier steps obtained, so the caller gets either all four
	// masks or -ENOMEM with nothing left to release.
	if (!zalloc_cpumask_var(&cs->cpus_allowed, GFP_KERNEL))
		goto free_none;
	if (!zalloc_cpumask_var(&cs->effective_cpus, GFP_KERNEL))
		goto free_one;
	if (!zalloc_cpumask_var(&cs->effective_xcpus, GFP_KERNEL))
		goto free_two;
	if (!zalloc_cpumask_var(&cs->exclusive_cpus, GFP_KERNEL))
		goto free_three;
	return 0;
free_three:
	free_cpumask_var(cs->effective_xcpus);
free_two:
	free_cpumask_var(cs->effective_cpus);
free_one:
	free_cpumask_var(cs->cpus_allowed);
free_none:
	return -ENOMEM;
}

extern "C" {

// Scratch masks are obtained once and passed down the whole propagation, which avoids allocating
// in the middle of a half-applied change. After a failure the caller must not call free_tmpmasks,
// as the masks are already released.
int alloc_tmpmasks(struct tmpmasks *tmp)
{
	if (!zalloc_cpumask_var(&tmp->new_cpus, GFP_KERNEL))
		return -ENOMEM;
	if (!zalloc_cpumask_var(&tmp->addmask, GFP_KERNEL))
		goto free_one;
	if (!zalloc_cpumask_var(&tmp->delmask, GFP_KERNEL))
		goto free_two;
	return 0;
free_two:
	free_cpumask_var(tmp->addmask);
free_one:
	free_cpumask_var(tmp->new_cpus);
	return -ENOMEM;
}

void free_tmpmasks(struct tmpmasks *tmp)
{
	if (!tmp)
		return;
	free_cpumask_var(tmp->new_cpus);
	free_cpumask_var(tmp->addmask);
	free_cpumask_var(tmp->delmask);
}

// A trial carries a proposed change through validate_change while the live record stays untouched.
// The copied remote_sibling still points into the original's list, so is_remote_partition must not
// be asked about a trial.
struct cpuset *alloc_trial_cpuset(struct cpuset *cs)
{
	struct cpuset *trial = (struct cpuset *)kmemdup(cs, sizeof(*cs), GFP_KERNEL);

	if (!trial)
		return nullptr;
	// Until this call replaces them, the duplicate's mask pointers are those of the live record.
	// That is why the failure path frees the struct alone: free_cpuset could release masks that cs
	// still uses.
	if (alloc_cpumasks(trial)) {
		kfree(trial);
		return nullptr;
	}
	cpumask_copy(trial->cpus_allowed, cs->cpus_allowed);
	cpumask_copy(trial->effective_cpus, cs->effective_cpus);
	cpumask_copy(trial->effective_xcpus, cs->effective_xcpus);
	cpumask_copy(trial->exclusive_cpus, cs->exclusive_cpus);
	return trial;
}

// Serves trial copies too, since they own their masks. It does not unlink remote_sibling, so a
// live remote partition has to be disabled before its record is freed.
void free_cpuset(struct cpuset *cs)
{
	free_cpumask_var(cs->cpus_allowed);
	free_cpumask_var(cs->effective_cpus);
	free_cpumask_var(cs->effective_xcpus);
	free_cpumask_var(cs->exclusive_cpus);
	kfree(cs);
}

void cpuset_lock(void) { mutex_lock(&cpuset_mutex); }
void cpuset_unlock(void) { mutex_unlock(&cpuset_mutex); }
void cpuset_callback_lock_irq(void) { spin_lock_irq(&callback_lock); }
void cpuset_callback_unlock_irq(void) { spin_unlock_irq(&callback_lock); }

} // extern "C"

/* The requested exclusive processors: cpus.exclusive, else cpus. */
static struct cpumask *user_xcpus(struct cpuset *cs)
{
	return cpumask_empty(cs->exclusive_cpus) ? cs->cpus_allowed : cs->exclusive_cpus;
}

static bool xcpus_empty(struct cpuset *cs)
{
	// With both masks empty user_xcpus yields nothing, and callers answer a partition request with
	// PERR_CPUSEMPTY.
	return cpumask_empty(cs->cpus_allowed) && cpumask_empty(cs->exclusive_cpus);
}

static bool cpusets_are_exclusive(struct cpuset *cs1, struct cpuset *cs2)
{
	// Compares what was requested, not what was granted, so two cpusets conflict even where their
	// parent allows them neither processor.
	return !cpumask_intersects(user_xcpus(cs1), user_xcpus(cs2));
}

extern "C" {

// Tells whether tasks depend on the processors cs keeps for itself. Tasks inside a valid child
// partition do not count, because they run on that partition's own processors; excluded_child lets
// a caller ask about a parent while leaving out the cpuset being changed.
bool partition_is_populated(struct cpuset *cs, struct cpuset *excluded_child)
{
	struct cgroup_subsys_state *css;
	struct cpuset *child;

	if (cs->css.cgroup->nr_populated_csets || cs->attach_in_progress)
		return true;
	// Without child partitions or an exclusion every task below cs counts, so the cgroup's own
	// answer for the subtree is enough and the walk is saved.
	if (!excluded_child && !cs->nr_subparts)
		return cgroup_is_populated(cs->css.cgroup);

	rcu_read_lock();
	cpuset_for_each_descendant_pre(child, css, cs) {
		if (child == cs || child == excluded_child)
			continue;
		if (is_partition_valid(child)) {
			// Moving the cursor to the last descendant makes the next step of the pre-order walk
			// leave this subtree.
			css = css_rightmost_descendant(css);
			continue;
		}
		if (cgroup_is_populated(child->css.cgroup) || child->attach_in_progress) {
			rcu_read_unlock();
			return true;
		}
	}
	rcu_read_unlock();
	return false;
}

// Climbs until a cpuset has a node with memory, so the result is never empty. Nothing stops the
// climb at the root, so top_cpuset must hold at least one such node.
void guarantee_online_mems(struct cpuset *cs, nodemask_t *pmask)
{
	while (!nodes_intersects(cs->effective_mems, node_states[N_MEMORY]))
		cs = parent_cs(cs);
	nodes_and(*pmask, cs->effective_mems, node_states[N_MEMORY]);
}

// Checks a trial against the live record and its siblings without changing either. ret is set to
// the error of the next group of checks before they run, so each jump to out returns the right
// code: -ENOSPC, -EBUSY or -EINVAL.
int validate_change(struct cpuset *cur, struct cpuset *trial)
{
	struct cgroup_subsys_state *css;
	struct cpuset *c, *par;
	int ret = 0;

	rcu_read_lock();
	if (cur == &top_cpuset)
		goto out;
	/* A cpuset with tasks may not be left without processors or nodes. */
	ret = -ENOSPC;
	if (cgroup_is_populated(cur->css.cgroup) || cur->attach_in_progress) {
		if (!cpumask_empty(cur->cpus_allowed) && cpumask_empty(trial->cpus_allowed))
			goto out;
		if (!nodes_empty(cur->mems_allowed) && nodes_empty(trial->mems_allowed))
			goto out;
	}
	ret = -EBUSY;
	if (is_cpu_exclusive(cur) && !cpuset_cpumask_can_shrink(cur->cpus_allowed, trial->cpus_allowed))
		goto out;

	ret = -EINVAL;
	par = parent_cs(cur);
	cpuset_for_each_child(c, css, par) {
		bool txset, cxset;

		if (c == cur)
			continue;
		txset = !cpumask_empty(trial->exclusive_cpus);
		cxset = !cpumask_empty(c->exclusive_cpus);
		// If either side is flagged exclusive, or both name exclusive processors, the requested
		// sets may not overlap at all. When one side alone names them, overlap is tolerated up to
		// the limit checked below.
		if (is_cpu_exclusive(trial) || is_cpu_exclusive(c) || (txset && cxset)) {
			if (!cpusets_are_exclusive(trial, c))
				goto out;
		} else if (txset || cxset) {
			struct cpumask *xcpus, *acpus;

			/* Taking these exclusive processors would leave the
			 * other cpuset none of its own. */
			if (txset) {
				xcpus = trial->exclusive_cpus;
				acpus = c->cpus_allowed;
			} else {
				xcpus = c->exclusive_cpus;
				acpus = trial->cpus_allowed;
			}
			// With exclusive processors 2-3 on one side, a sibling allowed 2-5 passes because 4-5
			// remain, while a sibling allowed 2-3 is refused. An empty cpus_allowed has no
			// processors of its own to lose and passes.
			if (!cpumask_empty(acpus) && cpumask_subset(acpus, xcpus))
				goto out;
		}
		if ((is_mem_exclusive(trial) || is_mem_exclusive(c)) &&
		    nodes_intersects(trial->mems_allowed, c->mems_allowed))
			goto out;
	}
	ret = 0;
out:
	rcu_read_unlock();
	return ret;
}

// The flag is changed on a trial first, so a refused change leaves cs as it was. The function
// allocates and takes callback_lock itself, so it must be called without that lock.
int cpuset_update_flag(cpuset_flagbits_t bit, struct cpuset *cs, int turning_on)
{
	struct cpuset *trialcs;
	bool balance_flag_changed;
	int err;

	trialcs = alloc_trial_cpuset(cs);
	if (!trialcs)
		return -ENOMEM;
	if (turning_on)
		set_bit(bit, &trialcs->flags);
	else
		clear_bit(bit, &trialcs->flags);
	err = validate_change(cs, trialcs);
	if (err < 0)
		goto out;
	balance_flag_changed = (is_sched_load_balance(cs) != is_sched_load_balance(trialcs));
	spin_lock_irq(&callback_lock);
	cs->flags = trialcs->flags;
	spin_unlock_irq(&callback_lock);
	// A cpuset with no processors of its own does not shape a domain, so its balance flag alone
	// asks for no rebuild.
	if (!cpumask_empty(trialcs->cpus_allowed) && balance_flag_changed)
		force_sd_rebuild = true;
out:
	free_cpuset(trialcs);
	return err;
}

/* --- Partitions --- */

bool is_remote_partition(struct cpuset *cs) { return !list_empty(&cs->remote_sibling); }

} // extern "C"

static void notify_partition_change(struct cpuset *cs, int old_prs)
{
	// Callers pass the state from before their change, so watchers of the file are woken for real
	// transitions alone.
	if (old_prs == cs->partition_root_state)
		return;
	cgroup_file_notify(&cs->partition_file);
	if (is_partition_valid(cs))
		WRITE_ONCE(cs->prs_err, PERR_NONE);
}

static void update_unbound_workqueue_cpumask(bool isolcpus_updated)
{
	lockdep_assert_cpus_held();
	if (!isolcpus_updated)
		return;
	// isolated_cpus must already be up to date here, and callback_lock released; the flag from the
	// add and del helpers spares the call when the mask did not change.
	WARN_ON_ONCE(workqueue_unbound_exclude_cpumask(isolated_cpus) < 0);
}

static void partition_xcpus_newstate(int old_prs, int new_prs, struct cpumask *xcpus)
{
	WARN_ON_ONCE(old_prs == new_prs);
	// Whatever the old state was, entering isolation adds the processors and any other new state
	// removes them, so old_prs serves the sanity check alone.
	if (new_prs == PRS_ISOLATED)
		cpumask_or(isolated_cpus, isolated_cpus, xcpus);
	else
		cpumask_andnot(isolated_cpus, isolated_cpus, xcpus);
}

/* Caller holds callback_lock. */
static bool partition_xcpus_add(int new_prs, struct cpuset *parent, struct cpumask *xcpus)
{
	bool isolcpus_updated;

	WARN_ON_ONCE(new_prs < 0);
	if (!parent)
		parent = &top_cpuset;
	// A null parent means a remote partition, whose processors come straight from top_cpuset
	// however deep the cpuset sits.
	if (parent == &top_cpuset)
		cpumask_or(subpartitions_cpus, subpartitions_cpus, xcpus);
	// The processors change state only if the partition differs from its parent. Taking 2-3 from a
	// root parent for an isolated child adds 2-3 to isolated_cpus; taking them from an isolated
	// parent leaves that mask alone, as they are in it already.
	isolcpus_updated = (new_prs != parent->partition_root_state);
	if (isolcpus_updated)
		partition_xcpus_newstate(parent->partition_root_state, new_prs, xcpus);
	cpumask_andnot(parent->effective_cpus, parent->effective_cpus, xcpus);
	return isolcpus_updated;
}

/* Caller holds callback_lock. */
static bool partition_xcpus_del(int old_prs, struct cpuset *parent, struct cpumask *xcpus)
{
	bool isolcpus_updated;

	WARN_ON_ONCE(old_prs < 0);
	if (!parent)
		parent = &top_cpuset;
	if (parent == &top_cpuset)
		cpumask_andnot(subpartitions_cpus, subpartitions_cpus, xcpus);
	// The reverse of partition_xcpus_add: the processors go from the partition's state back to the
	// parent's, so old_prs must be the state under which they were held.
	isolcpus_updated = (old_prs != parent->partition_root_state);
	if (isolcpus_updated)
		partition_xcpus_newstate(old_prs, parent->partition_root_state, xcpus);
	// Inactive processors must not enter the parent's effective mask. This trims the caller's mask
	// in place, so it must be a scratch copy or be recomputed afterwards.
	cpumask_and(xcpus, xcpus, cpu_active_mask);
	cpumask_or(parent->effective_cpus, parent->effective_cpus, xcpus);
	return isolcpus_updated;
}

extern "C" {

// Returns cs to the effective masks of a non-partition. The parent's effective_cpus must already
// include the processors given back, since the result is derived from it.
void reset_partition_data(struct cpuset *cs)
{
	struct cpuset *parent = parent_cs(cs);

	lockdep_assert_held(&callback_lock);
	cs->nr_subparts = 0;
	// An explicit exclusive_cpus request outlives the partition, so effective_xcpus and the
	// exclusive flag are dropped only when there is none.
	if (cpumask_empty(cs->exclusive_cpus)) {
		cpumask_clear(cs->effective_xcpus);
		if (is_cpu_exclusive(cs))
			clear_bit(CS_CPU_EXCLUSIVE, &cs->flags);
	}
	// No overlap with the parent means inheriting its whole mask: cpus 6-7 under a parent now
	// holding 0-3 gives 0-3, so tasks still have somewhere to run.
	if (!cpumask_and(cs->effective_cpus, parent->effective_cpus, cs->cpus_allowed))
		cpumask_copy(cs->effective_cpus, parent->effective_cpus);
}

bool prstate_housekeeping_conflict(int prstate, struct cpumask *new_cpus)
{
	/* Boot-time isolation restricts which processors may balance. */
	if (prstate == PRS_ISOLATED || !housekeeping_enabled(HK_TYPE_DOMAIN))
		return false;
	// With balancing limited to 0-3 at boot, a balancing partition asking for 2-5 conflicts
	// because of 4-5.
	return !cpumask_subset(new_cpus, housekeeping_cpumask(HK_TYPE_DOMAIN));
}

// True when moving xcpus into cs would strand tasks on either side: the parent would lose its last
// effective processor while tasks outside cs need it, or cs has tasks and xcpus holds no active
// processor.
bool tasks_nocpu_error(struct cpuset *parent, struct cpuset *cs, struct cpumask *xcpus)
{
	return (cpumask_subset(parent->effective_cpus, xcpus) && partition_is_populated(parent, cs)) ||
	       (!cpumask_intersects(xcpus, cpu_active_mask) && partition_is_populated(cs, nullptr));
}

// Works out which exclusive processors cs may hold and returns how many siblings took some away. A
// null xcpus writes straight into cs->effective_xcpus. A caller passing a trial as cs must give
// the live record as real_cs, or the walk would treat that record as a sibling.
int compute_effective_exclusive_cpumask(struct cpuset *cs, struct cpumask *xcpus, struct cpuset *real_cs)
{
	struct cgroup_subsys_state *css;
	struct cpuset *parent = parent_cs(cs);
	struct cpuset *sibling;
	int retval = 0;

	if (!xcpus)
		xcpus = cs->effective_xcpus;
	// The parent's effective_xcpus is the ceiling: a request for 2-5 under a parent holding 0-4
	// starts as 2-4. If a sibling holds 4, the loop below leaves 2-3 and returns 1.
	cpumask_and(xcpus, user_xcpus(cs), parent->effective_xcpus);
	if (!real_cs) {
		// Explicit exclusive sets of siblings are already kept apart by validate_change, so the
		// sibling walk is skipped for a live record that has one.
		if (!cpumask_empty(cs->exclusive_cpus))
			return 0;
		real_cs = cs;
	}
	/* A sibling's exclusive processors stay the sibling's. */
	rcu_read_lock();
	cpuset_for_each_child(sibling, css, parent) {
		if (sibling == real_cs)
			continue;
		if (!cpumask_empty(sibling->exclusive_cpus) && cpumask_intersects(xcpus, sibling->exclusive_cpus)) {
			cpumask_andnot(xcpus, xcpus, sibling->exclusive_cpus);
			retval++;
			continue;
		}
		if (!cpumask_empty(sibling->effective_xcpus) && cpumask_intersects(xcpus, sibling->effective_xcpus)) {
			cpumask_andnot(xcpus, xcpus, sibling->effective_xcpus);
			retval++;
		}
	}
	rcu_read_unlock();
	return retval;
}

// Sets the balance flag to match the state already stored in cs: on for a root partition, off for
// an isolated one, the parent's setting for the rest. Call it after partition_root_state is final.
void update_partition_sd_lb(struct cpuset *cs, int old_prs)
{
	int new_prs = cs->partition_root_state;
	// A rebuild is needed when a valid partition existed before or exists now, even if the balance
	// flag stays the same, because the processors in the domains may have moved.
	bool rebuild_domains = (new_prs > 0) || (old_prs > 0);
	bool new_lb;

	if (new_prs > 0)
		new_lb = (new_prs != PRS_ISOLATED);
	else
		new_lb = is_sched_load_balance(parent_cs(cs));
	if (new_lb != !!is_sched_load_balance(cs)) {
		rebuild_domains = true;
		if (new_lb)
			set_bit(CS_SCHED_LOAD_BALANCE, &cs->flags);
		else
			clear_bit(CS_SCHED_LOAD_BALANCE, &cs->flags);
	}
	if (rebuild_domains)
		force_sd_rebuild = true;
}

} // extern "C"

static int update_partition_exclusive(struct cpuset *cs, int new_prs)
{
	bool exclusive = (new_prs > PRS_MEMBER);

	if (exclusive && !is_cpu_exclusive(cs)) {
		// Any failure, lack of memory included, is reported as PERR_NOTEXCL. Clearing the flag
		// below is done without checking the result.
		if (cpuset_update_flag(CS_CPU_EXCLUSIVE, cs, 1))
			return PERR_NOTEXCL;
	} else if (!exclusive && is_cpu_exclusive(cs)) {
		cpuset_update_flag(CS_CPU_EXCLUSIVE, cs, 0);
	}
	return 0;
}

// Computes what a partition keeps for its own tasks: its active exclusive processors minus those
// of its valid children. With 0-7 active and children holding 2-3 and 6, it keeps 0-1, 4-5 and 7.
// Children that no longer fit are invalidated on the way, so this is not a pure computation.
extern "C" void compute_partition_effective_cpumask(struct cpuset *cs, struct cpumask *new_ecpus)
{
	struct cgroup_subsys_state *css;
	struct cpuset *child;
	bool populated = partition_is_populated(cs, nullptr);

	compute_effective_exclusive_cpumask(cs, new_ecpus, nullptr);
	cpumask_and(new_ecpus, new_ecpus, cpu_active_mask);

	rcu_read_lock();
	cpuset_for_each_child(child, css, cs) {
		if (!is_partition_valid(child))
			continue;
		/* Child partitions that no longer fit become invalid. */
		WARN_ON_ONCE(is_remote_partition(child));
		child->prs_err = PERR_NONE;
		if (!cpumask_subset(child->effective_xcpus, cs->effective_xcpus))
			child->prs_err = PERR_INVCPUS;
		else if (populated && cpumask_subset(new_ecpus, child->effective_xcpus))
			child->prs_err = PERR_NOCPUS;
		if (child->prs_err) {
			int old_prs = child->partition_root_state;

			// The lock is taken per child and released before the notification, so readers see the
			// child's state and the parent's count change together.
			spin_lock_irq(&callback_lock);
			make_partition_invalid(child);
			cs->nr_subparts--;
			child->nr_subparts = 0;
			spin_unlock_irq(&callback_lock);
			notify_partition_change(child, old_prs);
			continue;
		}
		cpumask_andnot(new_ecpus, new_ecpus, child->effective_xcpus);
	}
	rcu_read_unlock();
}

/* --- Remote partitions --- */

static int remote_partition_enable(struct cpuset *cs, int new_prs, struct tmpmasks *tmp)
{
	bool isolcpus_updated;

	/* Processors taken past a non-partition parent need privilege. */
	if (!capable(CAP_SYS_ADMIN))
		return PERR_ACCESS;
	// The set must be non-empty, not already given to another partition, and must leave top_cpuset
	// at least one effective processor.
	compute_effective_exclusive_cpumask(cs, tmp->new_cpus, nullptr);
	if (cpumask_empty(tmp->new_cpus) || cpumask_intersects(tmp->new_cpus, subpartitions_cpus) ||
	    cpumask_subset(top_cpuset.effective_cpus, tmp->new_cpus))
		return PERR_INVCPUS;

	// List entry, masks and effective_xcpus change under one lock hold, so readers do not see a
	// remote partition without its processors. The partition state itself is stored later by
	// update_prstate.
	spin_lock_irq(&callback_lock);
	isolcpus_updated = partition_xcpus_add(new_prs, nullptr, tmp->new_cpus);
	list_add(&cs->remote_sibling, &remote_children);
	cpumask_copy(cs->effective_xcpus, tmp->new_cpus);
	spin_unlock_irq(&callback_lock);
	update_unbound_workqueue_cpumask(isolcpus_updated);
	cs->prs_err = PERR_NONE;
	force_sd_rebuild = true;
	// Tasks of top_cpuset leave the processors first, then its children are recomputed from the
	// reduced mask. new_cpus can be reused as scratch because it was copied to effective_xcpus
	// above.
	cpuset_update_tasks_cpumask(&top_cpuset, tmp->new_cpus);
	update_sibling_cpumasks(&top_cpuset, nullptr, tmp);
	return 0;
}

extern "C" {

// Gives a remote partition's processors back to top_cpuset. prs_err decides the outcome: with an
// error set the state is negated and stays as an invalid partition, without one cs becomes a
// member. Callers that invalidate must set prs_err first.
void remote_partition_disable(struct cpuset *cs, struct tmpmasks *tmp)
{
	bool isolcpus_updated;

	WARN_ON_ONCE(!is_remote_partition(cs));
	WARN_ON_ONCE(!cpumask_empty(subpartitions_cpus) && !cpumask_subset(cs->effective_xcpus, subpartitions_cpus));

	spin_lock_irq(&callback_lock);
	list_del_init(&cs->remote_sibling);
	// Must run before the state changes below, because the old state tells whether the processors
	// leave isolated_cpus.
	isolcpus_updated = partition_xcpus_del(cs->partition_root_state, nullptr, cs->effective_xcpus);
	if (cs->prs_err)
		cs->partition_root_state = -cs->partition_root_state;
	else
		cs->partition_root_state = PRS_MEMBER;
	// partition_xcpus_del trimmed effective_xcpus to active processors in place, so it is
	// recomputed before the reset decides whether to clear it.
	compute_effective_exclusive_cpumask(cs, nullptr, nullptr);
	reset_partition_data(cs);
	spin_unlock_irq(&callback_lock);
	update_unbound_workqueue_cpumask(isolcpus_updated);
	force_sd_rebuild = true;
	cpuset_update_tasks_cpumask(&top_cpuset, tmp->new_cpus);
	update_sibling_cpumasks(&top_cpuset, nullptr, tmp);
}

// Changes the processors of an existing remote partition, or disables it if the new set is not
// allowed. xcpus, when given, also replaces the stored exclusive_cpus request.
void remote_cpus_update(struct cpuset *cs, struct cpumask *xcpus, struct cpumask *excpus, struct tmpmasks *tmp)
{
	bool adding, deleting, isolcpus_updated = false;
	int prs = cs->partition_root_state;

	if (WARN_ON_ONCE(!is_remote_partition(cs)))
		return;
	if (cpumask_empty(excpus)) {
		cs->prs_err = PERR_CPUSEMPTY;
		goto invalidate;
	}
	// Here the masks are seen from the partition: addmask joins it and delmask leaves it. Going
	// from 2-3 to 3-4 gives addmask 4 and delmask 2. update_parent_effective_cpumask uses the same
	// two fields the other way round.
	adding = cpumask_andnot(tmp->addmask, excpus, cs->effective_xcpus);
	deleting = cpumask_andnot(tmp->delmask, cs->effective_xcpus, excpus);
	if (adding) {
		if (!capable(CAP_SYS_ADMIN))
			cs->prs_err = PERR_ACCESS;
		else if (cpumask_intersects(tmp->addmask, subpartitions_cpus) ||
			 cpumask_subset(top_cpuset.effective_cpus, tmp->addmask))
			cs->prs_err = PERR_NOCPUS;
		if (cs->prs_err)
			goto invalidate;
	}

	spin_lock_irq(&callback_lock);
	if (adding)
		isolcpus_updated |= partition_xcpus_add(prs, nullptr, tmp->addmask);
	if (deleting)
		isolcpus_updated |= partition_xcpus_del(prs, nullptr, tmp->delmask);
	// The copy has to come before the task update below: update_cpumasks_hier passes tmp->new_cpus
	// as excpus, and that update overwrites it.
	cpumask_copy(cs->effective_xcpus, excpus);
	if (xcpus)
		cpumask_copy(cs->exclusive_cpus, xcpus);
	spin_unlock_irq(&callback_lock);
	update_unbound_workqueue_cpumask(isolcpus_updated);
	if (adding || deleting)
		force_sd_rebuild = true;
	cpuset_update_tasks_cpumask(&top_cpuset, tmp->new_cpus);
	update_sibling_cpumasks(&top_cpuset, nullptr, tmp);
	return;

invalidate:
	remote_partition_disable(cs, tmp);
}

/* --- Local partitions: the parent side --- */

int update_parent_effective_cpumask(struct cpuset *cs, int cmd, struct cpumask *newmask, struct tmpmasks *tmp)
{
	// Moves processors between a local partition and its parent. addmask is added to the parent's
	// effective_cpus and delmask is taken from it. Refusals of an enable come back as a PERR code
	// with nothing changed; errors found during an update are stored in prs_err, the state is made
	// invalid and 0 is returned.
	struct cpuset *parent = parent_cs(cs);
	int adding = false, deleting = false;
	int old_prs, new_prs;
	int part_error = PERR_NONE;
	struct cpumask *xcpus;
	bool nocpu, isolcpus_updated = false;
	int subparts_delta = 0;

	lockdep_assert_held(&cpuset_mutex);
	WARN_ON_ONCE(is_remote_partition(cs));

	xcpus = user_xcpus(cs);
	old_prs = new_prs = cs->partition_root_state;

	if (cmd == partcmd_invalidate) {
		if (is_partition_invalid(cs))
			return 0;
		/* Give back what the partition held. */
		if (is_partition_valid(parent))
			adding = cpumask_and(tmp->addmask, xcpus, parent->effective_xcpus);
		// States are signed: positive is valid, zero is a member, and the negative of a valid
		// state is its invalid form, so negating remembers which kind was asked for.
		if (old_prs > 0) {
			new_prs = -old_prs;
			subparts_delta--;
		}
		goto write_error;
	}

	if (!is_partition_valid(parent))
		return is_partition_invalid(parent) ? PERR_INVPARENT : PERR_NOTPART;
	if (!newmask && xcpus_empty(cs))
		return PERR_CPUSEMPTY;

	nocpu = tasks_nocpu_error(parent, cs, xcpus);

	if (cmd == partcmd_enable || cmd == partcmd_enablei) {
		// From here on xcpus is what can really be granted, not what was requested, so the checks
		// for stranded tasks are repeated on it.
		compute_effective_exclusive_cpumask(cs, tmp->new_cpus, nullptr);
		xcpus = tmp->new_cpus;
		if (cpumask_empty(xcpus))
			return PERR_INVCPUS;
		if (prstate_housekeeping_conflict(old_prs, xcpus))
			return PERR_HKEEPING;
		if (tasks_nocpu_error(parent, cs, xcpus))
			return PERR_NOCPUS;
		deleting = cpumask_and(tmp->delmask, xcpus, parent->effective_xcpus);
		if (deleting)
			subparts_delta++;
		new_prs = (cmd == partcmd_enable) ? PRS_ROOT : PRS_ISOLATED;
	} else if (cmd == partcmd_disable) {
		if (old_prs > 0) {
			// A copy is used because partition_xcpus_del trims the mask it is given to active
			// processors.
			cpumask_copy(tmp->addmask, cs->effective_xcpus);
			adding = true;
			subparts_delta--;
		}
		new_prs = PRS_MEMBER;
	} else if (newmask) {
		if (cpumask_empty(newmask)) {
			part_error = PERR_CPUSEMPTY;
			goto write_error;
		}
		nocpu |= tasks_nocpu_error(parent, cs, newmask);
		if (old_prs < 0) {
			adding = false;
			deleting = cpumask_and(tmp->delmask, newmask, parent->effective_xcpus);
		} else {
			// For a valid partition only the difference moves. Going from 2-5 to 4-7 under a
			// parent owning 0-7, addmask returns 2-3 and delmask takes 6-7, while 4-5 stay put.
			cpumask_andnot(tmp->addmask, xcpus, newmask);
			adding = cpumask_and(tmp->addmask, tmp->addmask, parent->effective_xcpus);
			cpumask_andnot(tmp->delmask, newmask, xcpus);
			deleting = cpumask_and(tmp->delmask, tmp->delmask, parent->effective_xcpus);
		}
		// A shortage is forgiven if the parent gets an active processor back in the same step.
		// Otherwise nothing more is taken, and a valid partition returns all it held as it turns
		// invalid.
		if (nocpu && (!adding || !cpumask_intersects(tmp->addmask, cpu_active_mask))) {
			part_error = PERR_NOCPUS;
			deleting = false;
			adding = cpumask_and(tmp->addmask, xcpus, parent->effective_xcpus);
		}
	} else {
		/* A re-check of validity after a change elsewhere. */
		WARN_ON_ONCE(!is_partition_valid(parent));
		if (nocpu) {
			part_error = PERR_NOCPUS;
			if (is_partition_valid(cs))
				adding = cpumask_and(tmp->addmask, xcpus, parent->effective_xcpus);
		} else if (is_partition_invalid(cs) && !cpumask_empty(xcpus) &&
			   cpumask_subset(xcpus, parent->effective_xcpus)) {
			struct cgroup_subsys_state *css;
			struct cpuset *child;
			bool exclusive = true;

			rcu_read_lock();
			cpuset_for_each_child(child, css, parent) {
				if (child == cs)
					continue;
				// While cs was invalid a sibling may have claimed some of the same processors, so
				// exclusivity is checked again before cs can become valid.
				if (!cpusets_are_exclusive(cs, child)) {
					exclusive = false;
					break;
				}
			}
			rcu_read_unlock();
			if (exclusive)
				deleting = cpumask_and(tmp->delmask, xcpus, parent->effective_cpus);
			else
				part_error = PERR_NOTEXCL;
		}
	}

write_error:
	if (part_error)
		WRITE_ONCE(cs->prs_err, (enum prs_errcode)part_error);
	// An update can flip a partition either way: an error turns a valid one invalid, and its
	// absence turns an invalid one valid again, with the parent's count following.
	if (cmd == partcmd_update) {
		if (part_error && old_prs > 0) {
			new_prs = -old_prs;
			subparts_delta--;
		} else if (!part_error && old_prs < 0) {
			new_prs = -old_prs;
			subparts_delta++;
		}
	}
	if (!adding && !deleting && (new_prs == old_prs))
		return 0;
	// Enabling needs the exclusive flag first, because a sibling conflict can refuse it and
	// nothing has been changed yet. An update sets the flag after the state is stored, further
	// below.
	if ((old_prs != new_prs) && (cmd != partcmd_update)) {
		int err = update_partition_exclusive(cs, new_prs);

		if (err)
			return err;
	}

	spin_lock_irq(&callback_lock);
	if (old_prs != new_prs) {
		cs->partition_root_state = new_prs;
		if (new_prs <= 0)
			cs->nr_subparts = 0;
	}
	// Returned processors leave under the old state and taken ones arrive under the new state,
	// which keeps isolated_cpus right when the state flips in the same step.
	if (adding)
		isolcpus_updated |= partition_xcpus_del(old_prs, parent, tmp->addmask);
	if (deleting)
		isolcpus_updated |= partition_xcpus_add(new_prs, parent, tmp->delmask);
	if (is_partition_valid(parent)) {
		parent->nr_subparts += subparts_delta;
		WARN_ON_ONCE(parent->nr_subparts < 0);
	}
	spin_unlock_irq(&callback_lock);
	update_unbound_workqueue_cpumask(isolcpus_updated);

	if ((old_prs != new_prs) && (cmd == partcmd_update))
		update_partition_exclusive(cs, new_prs);
	if (adding || deleting) {
		// The parent's effective mask is final now, so its tasks move first and the siblings of cs
		// follow. addmask serves as scratch space from here on.
		cpuset_update_tasks_cpumask(parent, tmp->addmask);
		update_sibling_cpumasks(parent, cs, tmp);
	}
	// With a newmask the balance flag is left alone here; this branch covers re-checks from
	// update_cpumasks_hier.
	if ((cmd == partcmd_update) && !newmask)
		update_partition_sd_lb(cs, old_prs);
	notify_partition_change(cs, old_prs);
	return 0;
}

// Switches cs between member, root and isolated. A refused request still returns 0: the reason
// goes to prs_err and the state becomes the negative of the requested one. Only a failed
// allocation of the scratch masks returns an error. The caller must hold the hot-plug read lock
// and cpuset_mutex, which the rebuild asserts.
int update_prstate(struct cpuset *cs, int new_prs)
{
	int err = PERR_NONE, old_prs = cs->partition_root_state;
	struct cpuset *parent = parent_cs(cs);
	struct tmpmasks tmpmask;
	bool isolcpus_updated = false;
	bool force = false;

	if (old_prs == new_prs)
		return 0;
	/* An invalid partition is enabled again like a member. */
	if (new_prs && is_partition_invalid(cs))
		old_prs = PRS_MEMBER;
	if (alloc_tmpmasks(&tmpmask))
		return -ENOMEM;

	err = update_partition_exclusive(cs, new_prs);
	if (err)
		goto out;

	if (!old_prs) {
		if (xcpus_empty(cs)) {
			err = PERR_CPUSEMPTY;
			goto out;
		}
		// An overlap with processors already handed out from top_cpuset means a remote partition
		// may sit below cs, and a local partition cannot be formed over it.
		if (parent == &top_cpuset && cpumask_intersects(cs->exclusive_cpus, subpartitions_cpus)) {
			err = PERR_REMOTE;
			goto out;
		}
		// Under a valid partition the processors come from the parent; elsewhere they come from
		// top_cpuset as a remote partition, which needs privilege.
		if (is_partition_valid(parent)) {
			enum partition_cmd cmd = (new_prs == PRS_ROOT) ? partcmd_enable : partcmd_enablei;

			err = update_parent_effective_cpumask(cs, cmd, nullptr, &tmpmask);
		} else {
			err = remote_partition_enable(cs, new_prs, &tmpmask);
		}
	} else if (old_prs && new_prs) {
		/* Root and isolated swap without moving processors. */
		spin_lock_irq(&callback_lock);
		cs->partition_root_state = new_prs;
		cs->prs_err = PERR_NONE;
		// effective_xcpus stays as it is, so changing isolated_cpus is the whole move; workqueues
		// are told once the lock is released.
		partition_xcpus_newstate(old_prs, new_prs, cs->effective_xcpus);
		spin_unlock_irq(&callback_lock);
		update_unbound_workqueue_cpumask(true);
		goto out_done;
	} else {
		if (is_remote_partition(cs))
			remote_partition_disable(cs, &tmpmask);
		else
			update_parent_effective_cpumask(cs, partcmd_disable, nullptr, &tmpmask);
		/* Child partitions are made invalid by the propagation. */
		force = true;
		// An invalid partition becoming a member may have been turned away early by the call
		// above, so state, error and masks are settled here for every case.
		spin_lock_irq(&callback_lock);
		cs->partition_root_state = PRS_MEMBER;
		cs->prs_err = PERR_NONE;
		reset_partition_data(cs);
		spin_unlock_irq(&callback_lock);
		goto out_done;
	}
out:
	if (err) {
		// A failed request for an isolated partition is stored as -PRS_ISOLATED, and the exclusive
		// flag set at the start is withdrawn.
		new_prs = -new_prs;
		update_partition_exclusive(cs, new_prs);
	}
	spin_lock_irq(&callback_lock);
	if (err) {
		cs->prs_err = (enum prs_errcode)err;
		reset_partition_data(cs);
	} else {
		cs->prs_err = PERR_NONE;
	}
	cs->partition_root_state = new_prs;
	spin_unlock_irq(&callback_lock);
out_done:
	(void)isolcpus_updated;
	// The new state must be stored by now, since the walk reads it to recompute cs and its
	// descendants. The balance flag and the notification come next, and one rebuild at the end
	// covers all that asked for it.
	update_cpumasks_hier(cs, &tmpmask, force);
	update_partition_sd_lb(cs, old_prs);
	notify_partition_change(cs, old_prs);
	if (force_sd_rebuild)
		rebuild_sched_domains_locked();
	free_tmpmasks(&tmpmask);
	return 0;
}

/* --- Propagation --- */

void guarantee_online_cpus(struct task_struct *tsk, struct cpumask *pmask)
{
	const struct cpumask *possible_mask = cpu_possible_mask;
	struct cpuset *cs;

	if (WARN_ON(!cpumask_and(pmask, possible_mask, cpu_online_mask)))
		cpumask_copy(pmask, cpu_online_mask);
	rcu_read_lock();
	cs = task_cs(tsk);
	// Climbs to the nearest ancestor sharing a processor with pmask. The loop has no stop at the
	// root, so it relies on top_cpuset having one.
	while (!cpumask_intersects(cs->effective_cpus, pmask))
		cs = parent_cs(cs);
	cpumask_and(pmask, pmask, cs->effective_cpus);
	rcu_read_unlock();
}

// Applies the current effective mask to the tasks of cs itself, not of its descendants. new_cpus
// is scratch: its contents on entry are ignored and it is overwritten.
void cpuset_update_tasks_cpumask(struct cpuset *cs, struct cpumask *new_cpus)
{
	struct css_task_iter it;
	struct task_struct *task;
	bool top_cs = cs == &top_cpuset;

	css_task_iter_start(&cs->css, 0, &it);
	while ((task = css_task_iter_next(&it))) {
		const struct cpumask *possible_mask = cpu_possible_mask;

		if (top_cs) {
			/* Per-processor kernel threads keep their processor. */
			if (task->flags & PF_NO_SETAFFINITY)
				continue;
			// Tasks of top_cpuset get all possible processors outside partitions rather than the
			// effective mask, so inactive ones remain in their affinity.
			cpumask_andnot(new_cpus, possible_mask, subpartitions_cpus);
		} else {
			cpumask_and(new_cpus, possible_mask, cs->effective_cpus);
		}
		set_cpus_allowed_ptr(task, new_cpus);
	}
	css_task_iter_end(&it);
}

// Rebinds the memory policies of the tasks' address spaces and, if migration is on, moves their
// pages from the old nodes to the new. old_mems_allowed is updated after the loop because each
// migration needs the previous set as its source.
void cpuset_update_tasks_nodemask(struct cpuset *cs)
{
	static nodemask_t newmems; /* cpuset_mutex */
	struct css_task_iter it;
	struct task_struct *task;

	guarantee_online_mems(cs, &newmems);
	css_task_iter_start(&cs->css, 0, &it);
	while ((task = css_task_iter_next(&it))) {
		struct mm_struct *mm = get_task_mm(task);

		// Tasks without an address space, such as kernel threads, have no policies to rebind or
		// pages to move.
		if (!mm)
			continue;
		mpol_rebind_mm(mm, &cs->effective_mems);
		if (is_memory_migrate(cs) && !bitmap_equal(cs->old_mems_allowed.bits, newmems.bits, MAX_NUMNODES))
			do_migrate_pages(mm, &cs->old_mems_allowed, &newmems, CPUSET_MIGRATE_ALL);
		mmput(mm);
	}
	css_task_iter_end(&it);
	cs->old_mems_allowed = newmems;
}

// Recomputes effective processors for cs and everything below it, parents before children, since
// each result depends on the parent's. The caller has already settled cs against its own parent,
// so several steps apply to descendants alone. force makes the walk go on through members whose
// mask looks unchanged.
void update_cpumasks_hier(struct cpuset *cs, struct tmpmasks *tmp, bool force)
{
	struct cpuset *cp;
	struct cgroup_subsys_state *pos_css;
	bool need_rebuild_sched_domains = false;
	int old_prs, new_prs;

	rcu_read_lock();
	cpuset_for_each_descendant_pre(cp, pos_css, cs) {
		struct cpuset *parent = parent_cs(cp);
		bool remote = is_remote_partition(cp);
		bool update_parent = false;

		old_prs = new_prs = cp->partition_root_state;
		if (remote && (cp != cs)) {
			compute_effective_exclusive_cpumask(cp, tmp->new_cpus, nullptr);
			// An unchanged remote partition shields its whole subtree from changes above it.
			if (cpumask_equal(cp->effective_xcpus, tmp->new_cpus)) {
				pos_css = css_rightmost_descendant(pos_css);
				continue;
			}
			rcu_read_unlock();
			remote_cpus_update(cp, nullptr, tmp->new_cpus, tmp);
			rcu_read_lock();
			new_prs = cp->partition_root_state;
			// If the update invalidated the partition, the state has changed sign and the cpuset
			// is handled as an ordinary one below.
			remote = (new_prs == old_prs);
		}
		if (remote || (is_partition_valid(parent) && is_partition_valid(cp)))
			compute_partition_effective_cpumask(cp, tmp->new_cpus);
		else
			cpumask_and(tmp->new_cpus, cp->cpus_allowed, parent->effective_cpus);
		if (remote)
			goto get_css;

		// A valid partition may have no effective processors if it has no tasks. The re-check
		// through the parent decides whether it stays valid, so it must not inherit the parent's
		// mask here.
		if (is_partition_valid(cp) && cpumask_empty(tmp->new_cpus)) {
			update_parent = true;
			goto update_parent_check;
		}
		if (cpumask_empty(tmp->new_cpus))
			cpumask_copy(tmp->new_cpus, parent->effective_cpus);
		/* Nothing changes below an unchanged member. */
		if (!cp->partition_root_state && !force && cpumask_equal(tmp->new_cpus, cp->effective_cpus) &&
		    (is_sched_load_balance(parent) == is_sched_load_balance(cp))) {
			pos_css = css_rightmost_descendant(pos_css);
			continue;
		}
update_parent_check:
		// Descendant partitions depend on their parent: under a valid one their claim is checked
		// again, under any other they turn invalid, with an error telling a broken parent from one
		// that is no partition.
		if ((cp != cs) && old_prs) {
			switch (parent->partition_root_state) {
			case PRS_ROOT:
			case PRS_ISOLATED:
				update_parent = true;
				break;
			default:
				if (is_partition_valid(cp))
					new_prs = -cp->partition_root_state;
				WRITE_ONCE(cp->prs_err, is_partition_invalid(parent) ? PERR_INVPARENT : PERR_NOTPART);
				break;
			}
		}
get_css:
		// The reference keeps cp alive while the RCU lock is dropped for the work below. A cpuset
		// going offline is passed over with the lock still held, as the loop expects.
		if (!css_tryget_online(&cp->css))
			continue;
		rcu_read_unlock();

		if (update_parent) {
			update_parent_effective_cpumask(cp, partcmd_update, nullptr, tmp);
			// The re-check can flip the state either way, so the value read earlier must not be
			// written back.
			new_prs = cp->partition_root_state;
		}

		spin_lock_irq(&callback_lock);
		cpumask_copy(cp->effective_cpus, tmp->new_cpus);
		cp->partition_root_state = new_prs;
		if ((cp != cs) && !cpumask_empty(cp->exclusive_cpus))
			compute_effective_exclusive_cpumask(cp, nullptr, nullptr);
		// A partition without an explicit exclusive request owns what it shares between
		// cpus_allowed and its parent's exclusive set; an invalid one loses its partition data.
		if ((new_prs > 0) && cpumask_empty(cp->exclusive_cpus))
			cpumask_and(cp->effective_xcpus, cp->cpus_allowed, parent->effective_xcpus);
		else if (new_prs < 0)
			reset_partition_data(cp);
		spin_unlock_irq(&callback_lock);

		notify_partition_change(cp, old_prs);
		cpuset_update_tasks_cpumask(cp, tmp->new_cpus);

		// A cpuset that is not a valid partition follows its parent's balance setting. Since
		// parents are visited first, the setting travels down in one pass.
		if (!is_partition_valid(cp) && (is_sched_load_balance(parent) != is_sched_load_balance(cp))) {
			if (is_sched_load_balance(parent))
				set_bit(CS_SCHED_LOAD_BALANCE, &cp->flags);
			else
				clear_bit(CS_SCHED_LOAD_BALANCE, &cp->flags);
		}
		if (!cpumask_empty(cp->cpus_allowed) && is_sched_load_balance(cp) && is_partition_valid(cp))
			need_rebuild_sched_domains = true;

		rcu_read_lock();
		css_put(&cp->css);
	}
	rcu_read_unlock();
	if (need_rebuild_sched_domains)
		force_sd_rebuild = true;
}

// After a partition gave or took processors, recomputes the other children of parent. cs is left
// out because its caller is already handling it; a null cs leaves out none.
void update_sibling_cpumasks(struct cpuset *parent, struct cpuset *cs, struct tmpmasks *tmp)
{
	struct cpuset *sibling;
	struct cgroup_subsys_state *pos_css;

	lockdep_assert_held(&cpuset_mutex);
	rcu_read_lock();
	cpuset_for_each_child(sibling, pos_css, parent) {
		if (sibling == cs)
			continue;
		if (!is_partition_valid(sibling)) {
			// For a non-partition sibling a cheap comparison avoids walking its subtree when the
			// parent's change does not reach it.
			cpumask_and(tmp->new_cpus, sibling->cpus_allowed, parent->effective_cpus);
			if (cpumask_equal(tmp->new_cpus, sibling->effective_cpus))
				continue;
		} else if (is_remote_partition(sibling)) {
			continue;
		}
		if (!css_tryget_online(&sibling->css))
			continue;
		rcu_read_unlock();
		update_cpumasks_hier(sibling, tmp, false);
		rcu_read_lock();
		css_put(&sibling->css);
	}
	rcu_read_unlock();
}

/* --- Scheduler domains --- */

} // extern "C"

// Builds disjoint processor sets for the scheduler, one per balancing partition. With 0-3 left in
// top_cpuset, a root partition on 4-5 and an isolated one on 6-7, the result is 0-3 and 4-5, and
// 6-7 belong to no domain. The arrays are handed to the caller.
static int generate_sched_domains(cpumask_var_t **domains, struct sched_domain_attr **attributes)
{
	struct cpuset *cp;
	struct cpuset **csa = nullptr;
	int csn, i, j, ndoms = 0, nslot;
	cpumask_var_t *doms = nullptr;
	struct sched_domain_attr *dattr = nullptr;
	struct cgroup_subsys_state *pos_css;
	bool root_load_balance = is_sched_load_balance(&top_cpuset);
	int nslot_update;

	if (root_load_balance && cpumask_empty(subpartitions_cpus)) {
single_root_domain:
		ndoms = 1;
		doms = alloc_sched_domains(ndoms);
		if (!doms)
			goto done;
		dattr = (struct sched_domain_attr *)kmalloc(sizeof(struct sched_domain_attr), GFP_KERNEL);
		if (dattr) {
			dattr->relax_domain_level = -1;
			rcu_read_lock();
			cpuset_for_each_descendant_pre(cp, pos_css, &top_cpuset) {
				if (cpumask_empty(cp->cpus_allowed)) {
					pos_css = css_rightmost_descendant(pos_css);
					continue;
				}
				// The single domain takes the highest level requested by any balancing cpuset the
				// walk reaches.
				if (is_sched_load_balance(cp) && cp->relax_domain_level > dattr->relax_domain_level)
					dattr->relax_domain_level = cp->relax_domain_level;
			}
			rcu_read_unlock();
		}
		// Processors isolated at boot stay out of the root's domain even though they are effective
		// in top_cpuset.
		cpumask_and(doms[0], top_cpuset.effective_cpus, housekeeping_cpumask(HK_TYPE_DOMAIN));
		goto done;
	}

	csa = (struct cpuset **)kmalloc_array(READ_ONCE(nr_cpusets_online) + 1, sizeof(cp), GFP_KERNEL);
	if (!csa)
		goto done;
	csn = 0;
	rcu_read_lock();
	if (root_load_balance)
		csa[csn++] = &top_cpuset;
	cpuset_for_each_descendant_pre(cp, pos_css, &top_cpuset) {
		if (cp == &top_cpuset)
			continue;
		/* Isolated partitions are never collected, their subtrees are. */
		if (!is_partition_valid(cp) && cpumask_empty(cp->exclusive_cpus)) {
			pos_css = css_rightmost_descendant(pos_css);
			continue;
		}
		if (cp->partition_root_state == PRS_ROOT && !cpumask_empty(cp->effective_cpus) &&
		    csn < READ_ONCE(nr_cpusets_online) + 1)
			csa[csn++] = cp;
	}
	rcu_read_unlock();

	// Only top_cpuset was collected, for instance when the other partitions are all isolated, so
	// the simple case applies. csa is cleared because the jump passes through the kfree at the end
	// again.
	if (root_load_balance && (csn == 1)) {
		kfree(csa);
		csa = nullptr;
		goto single_root_domain;
	}

	for (i = 0; i < csn; i++)
		uf_node_init(&csa[i]->node);
	for (i = 0; i < csn; i++) {
		for (j = i + 1; j < csn; j++) {
			// Partitions own their processors exclusively, so an overlap is unexpected; it is
			// reported and the two are joined rather than handed on as separate overlapping
			// domains.
			if (cpumask_intersects(csa[i]->effective_cpus, csa[j]->effective_cpus)) {
				WARN_ON_ONCE(1);
				uf_union(&csa[i]->node, &csa[j]->node);
			}
		}
	}
	for (i = 0; i < csn; i++)
		if (uf_find(&csa[i]->node) == &csa[i]->node)
			ndoms++;

	doms = alloc_sched_domains(ndoms);
	if (!doms)
		goto done;
	dattr = (struct sched_domain_attr *)kmalloc_array(ndoms, sizeof(struct sched_domain_attr), GFP_KERNEL);
	nslot = 0;
	for (i = 0; i < csn; i++) {
		if (uf_find(&csa[i]->node) != &csa[i]->node)
			continue;
		nslot_update = nslot++;
		if (csa[i] == &top_cpuset)
			cpumask_and(doms[nslot_update], csa[i]->effective_cpus, housekeeping_cpumask(HK_TYPE_DOMAIN));
		else
			cpumask_copy(doms[nslot_update], csa[i]->effective_cpus);
		/* Merged candidates contribute their processors too. */
		for (j = i + 1; j < csn; j++)
			if (uf_find(&csa[j]->node) == &csa[i]->node)
				cpumask_or(doms[nslot_update], doms[nslot_update], csa[j]->effective_cpus);
		// Failing to allocate attributes does not abandon the domains; the caller then receives
		// null attributes.
		if (dattr)
			dattr[nslot_update].relax_domain_level = -1;
	}
done:
	kfree(csa);
	/* Without memory the scheduler's default domain stands. */
	if (!doms)
		ndoms = 1;
	*domains = doms;
	*attributes = dattr;
	return ndoms;
}

extern "C" {

// Rebuilds the domains from the current partitions, with the hot-plug read lock and cpuset_mutex
// held. The request flag is cleared first, so the early returns below leave it cleared as well.
void rebuild_sched_domains_locked(void)
{
	struct cgroup_subsys_state *pos_css;
	struct sched_domain_attr *attr;
	cpumask_var_t *doms;
	struct cpuset *cs;
	int ndoms;

	lockdep_assert_cpus_held();
	lockdep_assert_held(&cpuset_mutex);
	force_sd_rebuild = false;

	/* A hot-plug in flight rebuilds afterwards. */
	if (cpumask_empty(subpartitions_cpus) && !cpumask_equal(top_cpuset.effective_cpus, cpu_active_mask))
		return;
	rcu_read_lock();
	cpuset_for_each_descendant_pre(cs, pos_css, &top_cpuset) {
		if (!is_partition_valid(cs)) {
			pos_css = css_rightmost_descendant(pos_css);
			continue;
		}
		// Once processors are in partitions, top_cpuset no longer equals the active mask, so each
		// valid partition reached is checked instead for processors that have gone inactive.
		if (!cpumask_subset(cs->effective_cpus, cpu_active_mask)) {
			rcu_read_unlock();
			return;
		}
	}
	rcu_read_unlock();

	ndoms = generate_sched_domains(&doms, &attr);
	// Domains are generated before this mutex is taken, in keeping with the lock order given at
	// the top.
	mutex_lock(&sched_domains_mutex);
	partition_sched_domains_locked(ndoms, doms, attr);
	mutex_unlock(&sched_domains_mutex);
}

// For callers holding neither lock; it takes both in the required order, hot-plug first. A caller
// already inside cpuset_mutex must use the locked variant or it would deadlock.
void rebuild_sched_domains(void)
{
	cpus_read_lock();
	mutex_lock(&cpuset_mutex);
	rebuild_sched_domains_locked();
	mutex_unlock(&cpuset_mutex);
	cpus_read_unlock();
}

} // extern "C"
