// In-kernel tests of control groups: every task stays on exactly one
// css_set, linked once in each hierarchy, while tasks fork, exit and are
// moved between cgroups on all processors at once; and statistics charged
// per processor are summed exactly up the tree by a flush.
#include <korvu/atomic.h>
#include <korvu/cgroup.h>
#include <korvu/completion.h>
#include <korvu/cpu.h>
#include <korvu/delay.h>
#include <korvu/kernel_stat.h>
#include <korvu/kernfs.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/smp.h>
#include <korvu/workqueue.h>

#include "../cgroup-internal.h"
#include "../../tests/task_ktest.h"

namespace cgroup_ktest {

/* A cgroup made below the unified root through the directory operation
 * users reach with mkdir. */
static struct cgroup *make_cgroup(struct cgroup *parent, const char *name)
{
	struct kernfs_node *kn;
	struct cgroup *cgrp = nullptr;
	int ret;

	/* Under an active reference on the directory, as the VFS calls. */
	if (!kernfs_get_active(parent->kn))
		return nullptr;
	ret = cgroup_mkdir(parent->kn, name, 0755);
	kernfs_put_active(parent->kn);
	if (ret)
		return nullptr;
	kn = kernfs_find_and_get(parent->kn, name);
	if (kn) {
		cgrp = (struct cgroup *)kn->priv;
		kernfs_put(kn);
	}
	return cgrp;
}

static int remove_cgroup(struct cgroup *cgrp)
{
	struct kernfs_node *kn = cgrp->kn;
	int ret;

	if (!kernfs_get_active(kn))
		return -ENODEV;
	ret = cgroup_rmdir(kn);
	kernfs_put_active(kn);
	return ret;
}

/* Checks, under css_set_lock, that the task is on the lists of the
 * css_set it points at, and that set links once to every hierarchy. */
static bool task_linked_once(struct task_struct *task)
{
	struct css_set *cset = task_css_set(task);
	struct cgrp_cset_link *link;
	struct task_struct *pos;
	int links = 0, found = 0;

	list_for_each_entry(link, &cset->cgrp_links, cgrp_link)
		links++;
	if (cset != &init_css_set && links != cgroup_root_count)
		return false;
	list_for_each_entry(pos, &cset->tasks, cg_list)
		found += pos == task;
	list_for_each_entry(pos, &cset->mg_tasks, cg_list)
		found += pos == task;
	list_for_each_entry(pos, &cset->dying_tasks, cg_list)
		found += pos == task;
	/* A task that has left its lists at exit is on none. */
	if (list_empty(&task->cg_list))
		return found == 0 && (task->flags & PF_EXITING);
	return found == 1;
}

struct churn {
	atomic_t stop;
	atomic_t forks;
};

static int short_life(void *arg) { return 0; }

/* Forks children that exit at once, until told to stop. */
static int forker(void *arg)
{
	struct churn *c = (struct churn *)arg;

	while (!atomic_read(&c->stop)) {
		pid_t pid = ktest_spawn(short_life, nullptr, SIGCHLD);

		if (pid > 0) {
			kernel_wait(pid, nullptr);
			atomic_inc(&c->forks);
		}
		cond_resched();
	}
	return 0;
}

KTEST(cgroup, one_css_set_per_task_under_forks_exits_and_moves)
{
	struct cgroup *a, *b;
	struct churn c = {};
	pid_t forkers[4];
	int nr = 0, moves = 0;

	a = make_cgroup(&cgrp_dfl_root.cgrp, "ktest_a");
	KTEST_ASSERT(t, a != nullptr);
	b = make_cgroup(&cgrp_dfl_root.cgrp, "ktest_b");
	KTEST_ASSERT(t, b != nullptr);

	for (int i = 0; i < 4 && i < (int)num_online_cpus(); i++) {
		forkers[nr] = ktest_spawn(forker, &c, SIGCHLD, CL_SHARE_FS | CL_SHARE_FILES);
		if (forkers[nr] > 0)
			nr++;
	}
	KTEST_ASSERT(t, nr > 0);

	/* Move the forkers back and forth while they fork. */
	for (int round = 0; round < 200; round++) {
		struct cgroup *dst = (round & 1) ? a : b;

		for (int i = 0; i < nr; i++) {
			struct task_struct *task;

			rcu_read_lock();
			task = find_task_by_vpid(forkers[i]);
			if (task)
				get_task_struct(task);
			rcu_read_unlock();
			if (!task)
				continue;
			mutex_lock(&cgroup_mutex);
			cgroup_attach_lock(true);
			if (!cgroup_attach_task(dst, task, true))
				moves++;
			cgroup_attach_unlock(true);
			mutex_unlock(&cgroup_mutex);
			put_task_struct(task);
		}
		/* Every task of the system, looked at under the set lock. */
		struct task_struct *g, *p;
		bool all_linked = true;

		rcu_read_lock();
		spin_lock_irq(&css_set_lock);
		for_each_process(g) {
			for_each_thread(g, p)
				all_linked &= task_linked_once(p);
		}
		spin_unlock_irq(&css_set_lock);
		rcu_read_unlock();
		KTEST_EXPECT(t, all_linked);
		if (!all_linked)
			break;
	}
	atomic_set(&c.stop, 1);
	for (int i = 0; i < nr; i++)
		KTEST_EXPECT_EQ(t, kernel_wait(forkers[i], nullptr), forkers[i]);
	KTEST_EXPECT(t, atomic_read(&c.forks) > 0);
	KTEST_EXPECT_EQ(t, moves, 200 * nr);

	/* With everything gone both cgroups are empty and count no task. */
	KTEST_EXPECT(t, WAIT_FOR(!cgroup_is_populated(a) && !cgroup_is_populated(b)));
	KTEST_EXPECT_EQ(t, cgroup_task_count(a), 0);
	KTEST_EXPECT_EQ(t, cgroup_task_count(b), 0);
	KTEST_EXPECT_EQ(t, remove_cgroup(a), 0);
	KTEST_EXPECT_EQ(t, remove_cgroup(b), 0);
}

KTEST(cgroup, populated_state_follows_the_deepest_task)
{
	struct cgroup *a, *b, *c;
	struct task_struct *task;
	pid_t pid;

	a = make_cgroup(&cgrp_dfl_root.cgrp, "ktest_p");
	KTEST_ASSERT(t, a != nullptr);
	b = make_cgroup(a, "b");
	KTEST_ASSERT(t, b != nullptr);
	c = make_cgroup(b, "c");
	KTEST_ASSERT(t, c != nullptr);
	KTEST_EXPECT(t, !cgroup_is_populated(a));

	struct completion go;

	init_completion(&go);
	pid = ktest_spawn(
		[](void *arg) -> int {
			wait_for_completion((struct completion *)arg);
			return 0;
		},
		&go, SIGCHLD, CL_SHARE_FS | CL_SHARE_FILES);
	KTEST_ASSERT(t, pid > 0);
	rcu_read_lock();
	task = find_task_by_vpid(pid);
	get_task_struct(task);
	rcu_read_unlock();
	mutex_lock(&cgroup_mutex);
	cgroup_attach_lock(true);
	KTEST_EXPECT_EQ(t, cgroup_attach_task(c, task, true), 0);
	cgroup_attach_unlock(true);
	mutex_unlock(&cgroup_mutex);
	/* Every empty ancestor became populated through its child. */
	KTEST_EXPECT(t, cgroup_is_populated(a) && cgroup_is_populated(b) && cgroup_is_populated(c));
	KTEST_EXPECT_EQ(t, c->nr_populated_csets, 1);
	KTEST_EXPECT_EQ(t, b->nr_populated_domain_children, 1);
	KTEST_EXPECT_EQ(t, a->nr_populated_csets, 0);
	KTEST_EXPECT_EQ(t, remove_cgroup(a), -EBUSY);
	complete(&go);
	KTEST_EXPECT_EQ(t, kernel_wait(pid, nullptr), pid);
	put_task_struct(task);
	KTEST_EXPECT(t, !cgroup_is_populated(a));
	KTEST_EXPECT_EQ(t, remove_cgroup(c), 0);
	KTEST_EXPECT_EQ(t, remove_cgroup(b), 0);
	KTEST_EXPECT_EQ(t, remove_cgroup(a), 0);
}

struct charge {
	struct cgroup *cgrp;
	u64 ns;
};

static void charge_here(void *arg)
{
	struct charge *ch = (struct charge *)arg;

	__cgroup_account_cputime(ch->cgrp, ch->ns);
	__cgroup_account_cputime_field(ch->cgrp, CPUTIME_USER, ch->ns / 2);
}

KTEST(cgroup, rstat_flush_sums_every_cpu_exactly)
{
	struct cgroup *a, *b;
	u64 want_a = 0, want_b = 0, want_user_b = 0;
	unsigned int cpu;

	a = make_cgroup(&cgrp_dfl_root.cgrp, "ktest_r");
	KTEST_ASSERT(t, a != nullptr);
	b = make_cgroup(a, "b");
	KTEST_ASSERT(t, b != nullptr);

	/* Distinct amounts on each processor, twice over, with a flush of
	 * the child alone in between. */
	for (int pass = 0; pass < 2; pass++) {
		for_each_online_cpu(cpu) {
			struct charge cb = {b, 1000003ULL * (cpu + 1) + pass};
			struct charge ca = {a, 7919ULL * (cpu + 2) + pass};

			smp_call_function_single(cpu, charge_here, &cb, 1);
			smp_call_function_single(cpu, charge_here, &ca, 1);
			want_b += cb.ns;
			want_user_b += cb.ns / 2;
			want_a += ca.ns;
		}
		if (!pass)
			cgroup_rstat_flush(b);
	}
	cgroup_rstat_flush(a);
	KTEST_EXPECT_EQ(t, b->bstat.cputime.sum_exec_runtime, want_b);
	KTEST_EXPECT_EQ(t, b->bstat.cputime.utime, want_user_b);
	/* The parent's totals hold its own tasks' and its child's. */
	KTEST_EXPECT_EQ(t, a->bstat.cputime.sum_exec_runtime, want_a + want_b);
	/* A second flush with nothing new changes nothing. */
	cgroup_rstat_flush(a);
	KTEST_EXPECT_EQ(t, a->bstat.cputime.sum_exec_runtime, want_a + want_b);
	/* Every processor's updated tree is empty again. */
	for_each_possible_cpu(cpu) {
		KTEST_EXPECT(t, per_cpu_ptr(a->rstat_cpu, cpu)->updated_next == nullptr);
		KTEST_EXPECT(t, per_cpu_ptr(b->rstat_cpu, cpu)->updated_next == nullptr);
	}
	KTEST_EXPECT_EQ(t, remove_cgroup(b), 0);
	KTEST_EXPECT_EQ(t, remove_cgroup(a), 0);
}

KTEST(cgroup, walks_visit_parents_and_children_in_order)
{
	struct cgroup *p, *c[3];
	struct cgroup_subsys_state *pos;
	static const char *const names[] = {"c0", "c1", "c2"};
	int i = 0;

	p = make_cgroup(&cgrp_dfl_root.cgrp, "ktest_w");
	KTEST_ASSERT(t, p != nullptr);
	for (int n = 0; n < 3; n++) {
		c[n] = make_cgroup(p, names[n]);
		KTEST_ASSERT(t, c[n] != nullptr);
	}
	/* Pre-order: the parent, then its children in creation order. */
	rcu_read_lock();
	css_for_each_descendant_pre(pos, &p->self) {
		KTEST_EXPECT(t, pos == (i ? &c[i - 1]->self : &p->self));
		i++;
	}
	/* Post-order: the children first, the parent last. */
	i = 0;
	css_for_each_descendant_post(pos, &p->self) {
		KTEST_EXPECT(t, pos == (i < 3 ? &c[i]->self : &p->self));
		i++;
	}
	/* A leaf walks to itself alone either way. */
	KTEST_EXPECT(t, css_next_descendant_pre(&c[0]->self, &c[0]->self) == nullptr);
	KTEST_EXPECT(t, css_next_descendant_post(nullptr, &c[0]->self) == &c[0]->self);
	KTEST_EXPECT(t, css_next_descendant_post(&c[0]->self, &c[0]->self) == nullptr);
	KTEST_EXPECT(t, css_rightmost_descendant(&p->self) == &c[2]->self);
	rcu_read_unlock();
	KTEST_EXPECT_EQ(t, i, 4);
	for (int n = 0; n < 3; n++)
		KTEST_EXPECT_EQ(t, remove_cgroup(c[n]), 0);
	KTEST_EXPECT_EQ(t, remove_cgroup(p), 0);
}

} // namespace cgroup_ktest
