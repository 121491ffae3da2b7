// Hierarchical statistics. Hot paths count per CPU and mark the cgroup on
// that CPU's updated tree; a flush walks only the marked cgroups, children
// before parents, and folds the per-CPU deltas into hierarchical totals.
// The base statistics (CPU time of a cgroup's tasks) use the same path.
//
// cgroup_rstat_lock (interrupts off) serialises flushes and guards every
// total and last_* figure; each CPU's raw cgroup_rstat_cpu_lock guards
// that CPU's updated_children/updated_next links. Global before per-CPU.
#include <korvu/cgroup.h>
#include <korvu/kernel_stat.h>
#include <korvu/percpu.h>
#include <korvu/sched/cputime.h>
#include <korvu/seq_file.h>
#include <trace/events/cgroup.h>

#include "cgroup-internal.h"

// Accounting adds to per-CPU figures and links the cgroup, with its unmarked ancestors, into that
// CPU's tree. A flush goes through the CPUs in turn, detaches the marked part of the given subtree
// as a list, and runs the base statistics, the tracing hook and the subsystem callbacks on each
// entry. Readers that need steady totals use the hold and release pair, which keeps the global
// lock while they read. The per-CPU locks must be set up at boot, and a cgroup's records by
// cgroup_rstat_init, before anything is counted.
static DEFINE_SPINLOCK(cgroup_rstat_lock);
static DEFINE_PER_CPU(raw_spinlock_t, cgroup_rstat_cpu_lock);

static struct cgroup_rstat_cpu *cgroup_rstat_cpu(struct cgroup *cgrp, int cpu)
{
	return per_cpu_ptr(cgrp->rstat_cpu, cpu);
}

static unsigned long rstat_cpu_lock(struct cgroup *cgrp, int cpu, bool fast_path)
{
	raw_spinlock_t *cpu_lock = per_cpu_ptr(&cgroup_rstat_cpu_lock, cpu);
	unsigned long flags;
	bool contended;

	local_irq_save(flags);
	// Trying first lets contention be traced before the wait begins. Interrupts are back on for
	// that trace, and the blocking lock call saves flags anew.
	contended = !raw_spin_trylock(cpu_lock);
	if (contended) {
		local_irq_restore(flags);
		if (fast_path)
			trace_cgroup_rstat_cpu_lock_contended_fastpath(cgrp, cpu, contended);
		else
			trace_cgroup_rstat_cpu_lock_contended(cgrp, cpu, contended);
		raw_spin_lock_irqsave(cpu_lock, flags);
	}
	if (fast_path)
		trace_cgroup_rstat_cpu_locked_fastpath(cgrp, cpu, contended);
	else
		trace_cgroup_rstat_cpu_locked(cgrp, cpu, contended);
	return flags;
}

static void rstat_cpu_unlock(struct cgroup *cgrp, int cpu, unsigned long flags, bool fast_path)
{
	if (fast_path)
		trace_cgroup_rstat_cpu_unlock_fastpath(cgrp, cpu, false);
	else
		trace_cgroup_rstat_cpu_unlock(cgrp, cpu, false);
	raw_spin_unlock_irqrestore(per_cpu_ptr(&cgroup_rstat_cpu_lock, cpu), flags);
}

extern "C" {

void cgroup_rstat_updated(struct cgroup *cgrp, int cpu)
{
	unsigned long flags;

	/* A racy test: the flush copes with a missed or repeated mark. */
	if (READ_ONCE(cgroup_rstat_cpu(cgrp, cpu)->updated_next))
		return;
	flags = rstat_cpu_lock(cgrp, cpu, true);
	// Links cgroups upwards until one is already marked. A marked cgroup has all its ancestors
	// marked, so the walk can stop there.
	while (true) {
		struct cgroup_rstat_cpu *rstatc = cgroup_rstat_cpu(cgrp, cpu);
		struct cgroup *parent = cgroup_parent(cgrp);
		struct cgroup_rstat_cpu *prstatc;

		if (rstatc->updated_next)
			break;
		if (!parent) {
			// The root has no siblings to link to; pointing at itself only makes updated_next
			// non-null, which is the mark.
			rstatc->updated_next = cgrp;
			break;
		}
		prstatc = cgroup_rstat_cpu(parent, cpu);
		// updated_children points at the cgroup itself when empty, so the first child links back
		// to its parent and ends the chain. Marking B and then C under A gives C, B, A.
		rstatc->updated_next = prstatc->updated_children;
		prstatc->updated_children = cgrp;
		cgrp = parent;
	}
	// cgrp may be an ancestor by now, but only the trace sees it; the lock is chosen by cpu.
	rstat_cpu_unlock(cgrp, cpu, flags, true);
}

} // extern "C"

/* Pushes the chain of children at head (ending at parent) and all their
 * updated descendants onto the flush list, deepest level first. */
static struct cgroup *cgroup_rstat_push_children(struct cgroup *head, struct cgroup *child, int cpu)
{
	struct cgroup *cnext = child;
	struct cgroup *ghead = nullptr;
	struct cgroup *parent, *grandchild;
	struct cgroup_rstat_cpu *crstatc;

	child->rstat_flush_next = nullptr;
next_level:
	// rstat_flush_next serves both the chains still waiting and the finished list, so cnext must
	// be read before the push overwrites it.
	while (cnext) {
		child = cnext;
		cnext = child->rstat_flush_next;
		parent = cgroup_parent(child);
		while (child != parent) {
			// Pushing at the front puts deeper levels ahead. For R with children A and B, and A1
			// under A, the list may end up as A1, B, A, R.
			child->rstat_flush_next = head;
			head = child;
			crstatc = cgroup_rstat_cpu(child, cpu);
			grandchild = crstatc->updated_children;
			if (grandchild != child) {
				// Resets the child list to its empty form and queues the detached chain for the
				// next level.
				crstatc->updated_children = child;
				grandchild->rstat_flush_next = ghead;
				ghead = grandchild;
			}
			// The link must be read before it is cleared; clearing it unmarks the cgroup, so the
			// next update links it again.
			child = crstatc->updated_next;
			crstatc->updated_next = nullptr;
		}
	}
	if (ghead) {
		cnext = ghead;
		ghead = nullptr;
		goto next_level;
	}
	return head;
}

static struct cgroup *cgroup_rstat_updated_list(struct cgroup *root, int cpu)
{
	struct cgroup_rstat_cpu *rstatc = cgroup_rstat_cpu(root, cpu);
	struct cgroup *head = nullptr, *parent, *child;
	unsigned long flags;

	flags = rstat_cpu_lock(root, cpu, false);
	// An unmarked root has no marked descendants on this CPU either, so the caller gets an empty
	// list.
	if (!rstatc->updated_next)
		goto unlock_ret;
	parent = cgroup_parent(root);
	if (parent) {
		struct cgroup_rstat_cpu *prstatc = cgroup_rstat_cpu(parent, cpu);
		struct cgroup **nextp = &prstatc->updated_children;

		// The sibling chain is singly linked, so root is searched from its head. nextp addresses
		// the link itself, which makes removal the same at the head and further along.
		while (*nextp != root) {
			struct cgroup_rstat_cpu *nrstatc = cgroup_rstat_cpu(*nextp, cpu);

			if (WARN_ON_ONCE(*nextp == parent))
				break;
			nextp = &nrstatc->updated_next;
		}
		*nextp = rstatc->updated_next;
	}
	rstatc->updated_next = nullptr;
	head = root;
	root->rstat_flush_next = nullptr;
	child = rstatc->updated_children;
	rstatc->updated_children = root;
	if (child != root)
		head = cgroup_rstat_push_children(head, child, cpu);
unlock_ret:
	rstat_cpu_unlock(root, cpu, flags, false);
	return head;
}

static void cgroup_base_stat_add(struct cgroup_base_stat *dst, struct cgroup_base_stat *src)
{
	dst->cputime.utime += src->cputime.utime;
	dst->cputime.stime += src->cputime.stime;
	dst->cputime.sum_exec_runtime += src->cputime.sum_exec_runtime;
	dst->ntime += src->ntime;
}

static void cgroup_base_stat_sub(struct cgroup_base_stat *dst, struct cgroup_base_stat *src)
{
	dst->cputime.utime -= src->cputime.utime;
	dst->cputime.stime -= src->cputime.stime;
	dst->cputime.sum_exec_runtime -= src->cputime.sum_exec_runtime;
	dst->ntime -= src->ntime;
}

static void cgroup_base_stat_flush(struct cgroup *cgrp, int cpu)
{
	struct cgroup_rstat_cpu *rstatc = cgroup_rstat_cpu(cgrp, cpu);
	struct cgroup *parent = cgroup_parent(cgrp);
	struct cgroup_rstat_cpu *prstatc;
	struct cgroup_base_stat delta;

	if (!parent)
		return;
	// Only growth since the last flush is folded in. With bstat at 500 and last_bstat at 300, 200
	// is added and last_bstat becomes 500, so an immediate second flush adds 0.
	delta = rstatc->bstat;
	cgroup_base_stat_sub(&delta, &rstatc->last_bstat);
	cgroup_base_stat_add(&cgrp->bstat, &delta);
	cgroup_base_stat_add(&rstatc->last_bstat, &delta);
	cgroup_base_stat_add(&rstatc->subtree_bstat, &delta);

	/* The root keeps no totals of its own. */
	if (cgroup_parent(parent)) {
		// Children come first in the list, so cgrp->bstat already holds their share. If the flush
		// started at cgrp, the parent stays marked and passes this growth on when it is flushed
		// itself.
		delta = cgrp->bstat;
		cgroup_base_stat_sub(&delta, &cgrp->last_bstat);
		cgroup_base_stat_add(&parent->bstat, &delta);
		cgroup_base_stat_add(&cgrp->last_bstat, &delta);

		// The same step for this CPU alone, so that subtree_bstat keeps a per-CPU figure for the
		// whole subtree.
		delta = rstatc->subtree_bstat;
		prstatc = cgroup_rstat_cpu(parent, cpu);
		cgroup_base_stat_sub(&delta, &rstatc->last_subtree_bstat);
		cgroup_base_stat_add(&prstatc->subtree_bstat, &delta);
		cgroup_base_stat_add(&rstatc->last_subtree_bstat, &delta);
	}
}

static void __cgroup_rstat_lock(struct cgroup *cgrp, int cpu_in_loop)
{
	bool contended;

	local_irq_disable();
	contended = !spin_trylock(&cgroup_rstat_lock);
	if (contended) {
		local_irq_enable();
		trace_cgroup_rstat_lock_contended(cgrp, cpu_in_loop, contended);
		spin_lock_irq(&cgroup_rstat_lock);
	}
	trace_cgroup_rstat_locked(cgrp, cpu_in_loop, contended);
}

static void __cgroup_rstat_unlock(struct cgroup *cgrp, int cpu_in_loop)
{
	trace_cgroup_rstat_unlock(cgrp, cpu_in_loop, false);
	spin_unlock_irq(&cgroup_rstat_lock);
}

static void cgroup_rstat_flush_locked(struct cgroup *cgrp)
{
	unsigned int cpu;

	lockdep_assert_held(&cgroup_rstat_lock);
	// Covers possible rather than online CPUs, because a CPU that went offline may still hold
	// unflushed figures.
	for_each_possible_cpu(cpu) {
		// The list runs through one field per cgroup, shared by all CPUs, so it must be walked to
		// its end before the global lock is dropped.
		struct cgroup *pos = cgroup_rstat_updated_list(cgrp, cpu);

		for (; pos; pos = pos->rstat_flush_next) {
			struct cgroup_subsys_state *css;

			cgroup_base_stat_flush(pos, cpu);
			bpf_rstat_flush(pos, cgroup_parent(pos), cpu);
			rcu_read_lock();
			list_for_each_entry_rcu(css, &pos->rstat_css_list, rstat_css_node)
				css->ss->css_rstat_flush(css, cpu);
			rcu_read_unlock();
		}
		/* The lock is dropped once per CPU to bound the time spent
		 * with interrupts off. */
		__cgroup_rstat_unlock(cgrp, cpu);
		if (!cond_resched())
			cpu_relax();
		__cgroup_rstat_lock(cgrp, cpu);
	}
}

extern "C" {

/* An attachment point for tracing programs that fold their own data. */
noinline void bpf_rstat_flush(struct cgroup *cgrp, struct cgroup *parent, int cpu) {}

void cgroup_rstat_flush(struct cgroup *cgrp)
{
	might_sleep();
	__cgroup_rstat_lock(cgrp, -1);
	cgroup_rstat_flush_locked(cgrp);
	__cgroup_rstat_unlock(cgrp, -1);
}

// Returns with the global lock held and interrupts off. The caller must not sleep and must end
// with cgroup_rstat_flush_release.
void cgroup_rstat_flush_hold(struct cgroup *cgrp)
{
	might_sleep();
	__cgroup_rstat_lock(cgrp, -1);
	cgroup_rstat_flush_locked(cgrp);
}

void cgroup_rstat_flush_release(struct cgroup *cgrp) { __cgroup_rstat_unlock(cgrp, -1); }

int cgroup_rstat_init(struct cgroup *cgrp)
{
	unsigned int cpu;

	if (!cgrp->rstat_cpu) {
		cgrp->rstat_cpu = alloc_percpu(struct cgroup_rstat_cpu);
		if (!cgrp->rstat_cpu)
			return -ENOMEM;
	}
	// Pointing at itself is the empty child list that the tree code tests for; the null left by
	// alloc_percpu would not end a chain.
	for_each_possible_cpu(cpu)
		cgroup_rstat_cpu(cgrp, cpu)->updated_children = cgrp;
	return 0;
}

void cgroup_rstat_exit(struct cgroup *cgrp)
{
	unsigned int cpu;

	// This flush also unlinks cgrp from its parent's per-CPU chains, which would otherwise lead to
	// freed records.
	cgroup_rstat_flush(cgrp);
	for_each_possible_cpu(cpu) {
		struct cgroup_rstat_cpu *rstatc = cgroup_rstat_cpu(cgrp, cpu);

		/* Inconsistent links leak the records rather than free them. */
		if (WARN_ON_ONCE(rstatc->updated_children != cgrp) || WARN_ON_ONCE(rstatc->updated_next))
			return;
	}
	free_percpu(cgrp->rstat_cpu);
	cgrp->rstat_cpu = nullptr;
}

void cgroup_rstat_boot(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		raw_spin_lock_init(per_cpu_ptr(&cgroup_rstat_cpu_lock, cpu));
}

void __cgroup_account_cputime(struct cgroup *cgrp, u64 delta_exec)
{
	struct cgroup_rstat_cpu *rstatc;

	// With preemption off, the figure and the mark land on the same CPU.
	preempt_disable();
	rstatc = this_cpu_ptr(cgrp->rstat_cpu);
	rstatc->bstat.cputime.sum_exec_runtime += delta_exec;
	cgroup_rstat_updated(cgrp, smp_processor_id());
	preempt_enable();
}

void __cgroup_account_cputime_field(struct cgroup *cgrp, int index, u64 delta_exec)
{
	struct cgroup_rstat_cpu *rstatc;

	preempt_disable();
	rstatc = this_cpu_ptr(cgrp->rstat_cpu);
	switch (index) {
	case CPUTIME_NICE:
		// Nice time is user time as well, so 300 counted here raises both ntime and utime by 300.
		rstatc->bstat.ntime += delta_exec;
		[[fallthrough]];
	case CPUTIME_USER:
		rstatc->bstat.cputime.utime += delta_exec;
		break;
	case CPUTIME_SYSTEM:
	case CPUTIME_IRQ:
	case CPUTIME_SOFTIRQ:
		rstatc->bstat.cputime.stime += delta_exec;
		break;
	// Other kinds add nothing here, though the cgroup is still marked below.
	default:
		break;
	}
	cgroup_rstat_updated(cgrp, smp_processor_id());
	preempt_enable();
}

} // extern "C"

static void root_cgroup_cputime(struct cgroup_base_stat *bstat)
{
	struct task_cputime *cputime = &bstat->cputime;
	unsigned int i;

	memset(bstat, 0, sizeof(*bstat));
	for_each_possible_cpu(i) {
		struct kernel_cpustat kcpustat;
		u64 *cpustat = kcpustat.cpustat;
		u64 user = 0, sys = 0;

		kcpustat_cpu_fetch(&kcpustat, i);
		// Nice time is included in user time, as in __cgroup_account_cputime_field, so the root
		// reports by the same rule as other cgroups.
		user += cpustat[CPUTIME_USER];
		user += cpustat[CPUTIME_NICE];
		cputime->utime += user;
		sys += cpustat[CPUTIME_SYSTEM];
		sys += cpustat[CPUTIME_IRQ];
		sys += cpustat[CPUTIME_SOFTIRQ];
		cputime->stime += sys;
		cputime->sum_exec_runtime += user + sys;
		bstat->ntime += cpustat[CPUTIME_NICE];
	}
}

extern "C" void cgroup_base_stat_cputime_show(struct seq_file *seq)
{
	struct cgroup *cgrp = seq_css(seq)->cgroup;
	u64 usage, utime, stime, ntime;

	if (cgroup_parent(cgrp)) {
		// Holding the lock keeps another flush from changing the totals between the reads below,
		// so all the figures belong together.
		cgroup_rstat_flush_hold(cgrp);
		usage = cgrp->bstat.cputime.sum_exec_runtime;
		cputime_adjust(&cgrp->bstat.cputime, &cgrp->prev_cputime, &utime, &stime);
		ntime = cgrp->bstat.ntime;
		cgroup_rstat_flush_release(cgrp);
	} else {
		struct cgroup_base_stat bstat;

		root_cgroup_cputime(&bstat);
		usage = bstat.cputime.sum_exec_runtime;
		utime = bstat.cputime.utime;
		stime = bstat.cputime.stime;
		ntime = bstat.ntime;
	}
	// The figures are in nanoseconds, and the division drops the remainder: 2999 prints as 2.
	seq_printf(seq, "usage_usec %llu\nuser_usec %llu\nsystem_usec %llu\nnice_usec %llu\n",
		   (unsigned long long)(usage / 1000), (unsigned long long)(utime / 1000),
		   (unsigned long long)(stime / 1000), (unsigned long long)(ntime / 1000));
}
