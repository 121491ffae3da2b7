/* Control groups on the host: css_sets found and linked for many tasks
 * over two hierarchies against a model of each task's cgroups, and the
 * enablement rules of the unified hierarchy (no internal processes,
 * threaded subtrees) as a table of writes with their exact results. */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <korvu/cgroup.h>
#include <korvu/kernfs.h>
#include <korvu/kobject.h>
#include <korvu/sysfs.h>
#include <korvu/radix-tree.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "../cgroup-internal.h"
#include "cgroup_harness.h"

namespace cgroup_test {

/* A task that exists only to be linked: what fork gives the hooks. */
struct task_struct *fake_task()
{
	struct task_struct *t = (struct task_struct *)calloc(1, sizeof(struct task_struct));

	INIT_LIST_HEAD(&t->cg_list);
	RCU_INIT_POINTER(t->cgroups, &init_css_set);
	css_set_get(&init_css_set);
	spin_lock_irq(&css_set_lock);
	init_css_set.nr_tasks++;
	css_set_move_task(t, nullptr, &init_css_set, false);
	spin_unlock_irq(&css_set_lock);
	return t;
}

/* Moves one task as a migration commits it. */
void move_task(struct task_struct *t, struct cgroup *dst)
{
	mutex_lock(&cgroup_mutex);
	struct css_set *from = task_css_set(t);
	struct css_set *to = find_css_set(from, dst);

	ASSERT_NE(to, nullptr);
	/* A task already there does not move, as a migration drops it. */
	if (to == from) {
		css_set_put(to);
		mutex_unlock(&cgroup_mutex);
		return;
	}
	spin_lock_irq(&css_set_lock);
	to->nr_tasks++;
	css_set_move_task(t, from, to, false);
	from->nr_tasks--;
	put_css_set_locked(from);
	spin_unlock_irq(&css_set_lock);
	mutex_unlock(&cgroup_mutex);
}

void exit_task(struct task_struct *t)
{
	struct css_set *cset = task_css_set(t);

	spin_lock_irq(&css_set_lock);
	css_set_move_task(t, cset, nullptr, false);
	cset->nr_tasks--;
	spin_unlock_irq(&css_set_lock);
	css_set_put(cset);
	free(t);
}

TEST(CgroupSets, LinkingMatchesAModelOfEveryTask)
{
	boot_cgroups();
	/* A second hierarchy without controllers, as a named version-1
	 * mount makes one. */
	struct cgroup_fs_context ctx = {};
	struct cgroup_root *v1 = (struct cgroup_root *)kzalloc(sizeof(*v1), GFP_KERNEL);

	ctx.root = v1;
	ctx.name = (char *)"model";
	init_cgroup_root(&ctx);
	mutex_lock(&cgroup_mutex);
	ASSERT_EQ(cgroup_setup_root(v1, 0), 0);
	mutex_unlock(&cgroup_mutex);

	std::vector<struct cgroup *> dfl = {&cgrp_dfl_root.cgrp}, leg = {&v1->cgrp};
	dfl.push_back(mkcg(dfl[0], "a"));
	dfl.push_back(mkcg(dfl[1], "b"));
	dfl.push_back(mkcg(dfl[0], "c"));
	leg.push_back(mkcg(leg[0], "x"));
	leg.push_back(mkcg(leg[1], "y"));
	for (auto *c : dfl)
		ASSERT_NE(c, nullptr);
	for (auto *c : leg)
		ASSERT_NE(c, nullptr);

	struct Model {
		int dfl = 0, leg = 0;
	};
	std::map<struct task_struct *, Model> tasks;
	std::mt19937 rng(93);

	/* The first difference from the model, looked for under the set
	 * lock; empty when there is none. */
	auto check = [&]() -> std::string {
		std::map<std::pair<int, int>, struct css_set *> sets;
		std::string err;

		spin_lock_irq(&css_set_lock);
		for (auto &[t, m] : tasks) {
			struct css_set *cset = task_css_set(t);

			if (css_set_cgroup_in_root(cset, &cgrp_dfl_root) != dfl[m.dfl] ||
			    css_set_cgroup_in_root(cset, v1) != leg[m.leg]) {
				err = "a task's set links the wrong cgroup";
				break;
			}
			/* Tasks with the same cgroups share one set. */
			auto key = std::make_pair(m.dfl, m.leg);
			auto it = sets.find(key);
			if (it == sets.end())
				sets[key] = cset;
			else if (it->second != cset)
				err = "two sets for the same cgroups";
		}
		/* Each cgroup counts exactly the tasks the model puts there and
		 * is populated when it or a descendant holds one. */
		for (size_t i = 0; err.empty() && i < dfl.size(); i++) {
			int own = 0, below = 0;

			for (auto &[t, m] : tasks) {
				own += m.dfl == (int)i;
				below += cgroup_is_descendant(dfl[m.dfl], dfl[i]);
			}
			if (__cgroup_task_count(dfl[i]) != own)
				err = "unified cgroup " + std::to_string(i) + " counts " +
				      std::to_string(__cgroup_task_count(dfl[i])) + ", not " + std::to_string(own);
			else if (cgroup_is_populated(dfl[i]) != (below > 0))
				err = "unified cgroup " + std::to_string(i) + " populated wrongly";
		}
		for (size_t i = 0; err.empty() && i < leg.size(); i++) {
			int own = 0;

			for (auto &[t, m] : tasks)
				own += m.leg == (int)i;
			if (__cgroup_task_count(leg[i]) != own)
				err = "named cgroup " + std::to_string(i) + " counts wrongly";
		}
		spin_unlock_irq(&css_set_lock);
		return err;
	};

	for (int step = 0; step < 3000; step++) {
		int op = (int)(rng() % 10);

		if (op < 2 || tasks.size() < 3) {
			tasks[fake_task()] = Model{};
		} else if (op < 3) {
			auto it = std::next(tasks.begin(), (long)(rng() % tasks.size()));
			exit_task(it->first);
			tasks.erase(it);
		} else {
			auto it = std::next(tasks.begin(), (long)(rng() % tasks.size()));
			if (rng() & 1) {
				int d = (int)(rng() % dfl.size());
				move_task(it->first, dfl[d]);
				it->second.dfl = d;
			} else {
				int l = (int)(rng() % leg.size());
				move_task(it->first, leg[l]);
				it->second.leg = l;
			}
		}
		std::string err = check();
		ASSERT_TRUE(err.empty()) << "step " << step << ": " << err;
	}
	/* Moving a task to where it is finds its own set. */
	struct task_struct *t = tasks.begin()->first;
	struct css_set *before = task_css_set(t);
	mutex_lock(&cgroup_mutex);
	struct css_set *same = find_css_set(before, css_set_cgroup_in_root(before, &cgrp_dfl_root));
	mutex_unlock(&cgroup_mutex);
	EXPECT_EQ(same, before);
	css_set_put(same);
	for (auto &[task, m] : tasks)
		exit_task(task);
}

TEST(CgroupEnable, WritesAllowedAndRefused)
{
	boot_cgroups();
	struct cgroup *root = &cgrp_dfl_root.cgrp;
	struct cgroup *d = mkcg(root, "d"), *dd = mkcg(d, "dd"), *t = mkcg(d, "t");

	ASSERT_TRUE(d && dd && t);
	struct task_struct *task = fake_task();

	struct Case {
		const char *what;
		struct cgroup *cgrp;
		const char *file, *text;
		long want;
	};
	/* In order: each write builds on the state the ones before left. */
	const Case cases[] = {
		{"bad token", root, "cgroup.subtree_control", "pids", -EINVAL},
		{"unknown controller", root, "cgroup.subtree_control", "+nope", -EINVAL},
		{"inhibited on the unified hierarchy", root, "cgroup.subtree_control", "+freezer", -EINVAL},
		{"implicit, never offered", root, "cgroup.subtree_control", "+perf_event", -ENOENT},
		{"not offered by the parent", d, "cgroup.subtree_control", "+pids", -ENOENT},
		{"the root mixes tasks and children", root, "cgroup.subtree_control", "+pids +rdma", 0},
		{"both again changes nothing", root, "cgroup.subtree_control", "+pids +pids", 0},
		{"a parent with no tasks hands on", d, "cgroup.subtree_control", "+rdma", 0},
		{"a child still hands rdma on", root, "cgroup.subtree_control", "-rdma", -EBUSY},
		{"only threaded controllers go threaded", t, "cgroup.type", "threaded", -EOPNOTSUPP},
		{"give rdma back", d, "cgroup.subtree_control", "-rdma", 0},
		{"anything but threaded", t, "cgroup.type", "domain", -EINVAL},
		{"a threaded child of a plain domain", t, "cgroup.type", "threaded", 0},
		{"twice is no change", t, "cgroup.type", "threaded", 0},
		{"a domain controller in a thread root", d, "cgroup.subtree_control", "+rdma", -EOPNOTSUPP},
		{"a threaded controller in a thread root", d, "cgroup.subtree_control", "+pids", 0},
		{"threaded cgroups refuse domain controllers", t, "cgroup.subtree_control", "+rdma", -ENOENT},
	};
	for (const Case &c : cases)
		EXPECT_EQ(write_file(c.cgrp, c.file, c.text), c.want) << c.what;

	/* No internal processes: a populated domain may not give domain
	 * controllers to its children. */
	struct cgroup *p = mkcg(root, "p");

	ASSERT_NE(p, nullptr);
	move_task(task, p);
	EXPECT_EQ(write_file(p, "cgroup.subtree_control", "+rdma"), -EBUSY);
	/* ...and a cgroup that distributes one takes no tasks. */
	move_task(task, root);
	EXPECT_EQ(write_file(p, "cgroup.subtree_control", "+rdma"), 0);
	mutex_lock(&cgroup_mutex);
	EXPECT_EQ(cgroup_migrate_vet_dst(p), -EBUSY);
	EXPECT_EQ(cgroup_migrate_vet_dst(root), 0);
	EXPECT_EQ(cgroup_migrate_vet_dst(t), 0);
	mutex_unlock(&cgroup_mutex);
	exit_task(task);
}

} // namespace cgroup_test
