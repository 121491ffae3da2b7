/* In-kernel test helpers over memory control groups: a group made and
 * removed through the directory operations users reach with mkdir and
 * rmdir, with the memory controller enabled above it, and a wait for the
 * processors' charge stocks to give its charges back. */
#pragma once

#include <korvu/cgroup.h>
#include <korvu/timer.h>
#include <korvu/kernfs.h>
#include <korvu/memcontrol.h>
#include <korvu/page_counter.h>

#include "../../kernel/cgroup/cgroup-internal.h"
#include "../memcontrol-internal.h"

namespace memcg_fixture {

/* The memory controller enabled below a group, as writing "+memory" to
 * its cgroup.subtree_control does. */
static inline int enable_memory_below(struct cgroup *root)
{
	int ret = 0;

	mutex_lock(&cgroup_mutex);
	if (!(root->subtree_control & (1U << memory_cgrp_id))) {
		cgroup_save_control(root);
		root->subtree_control |= (u16)(1U << memory_cgrp_id);
		ret = cgroup_apply_control(root);
		cgroup_finalize_control(root, ret);
		if (!ret)
			kernfs_activate(root->kn);
	}
	mutex_unlock(&cgroup_mutex);
	return ret;
}

static inline int enable_memory_below_root(void) { return enable_memory_below(&cgrp_dfl_root.cgrp); }

/* A group made through the directory operation users reach with mkdir. */
struct Group {
	struct cgroup *cgrp = nullptr;
	struct mem_cgroup *memcg = nullptr;

	/* Below the root, or below parent (whose children get the controller). */
	bool make(const char *name, Group *parent = nullptr)
	{
		struct cgroup *root = parent ? parent->cgrp : &cgrp_dfl_root.cgrp;
		struct kernfs_node *kn;
		int ret;

		if (enable_memory_below_root() || (parent && enable_memory_below(parent->cgrp)))
			return false;
		if (!kernfs_get_active(root->kn))
			return false;
		ret = cgroup_mkdir(root->kn, name, 0755);
		kernfs_put_active(root->kn);
		if (ret)
			return false;
		kn = kernfs_find_and_get(root->kn, name);
		if (!kn)
			return false;
		cgrp = (struct cgroup *)kn->priv;
		kernfs_put(kn);
		memcg = mem_cgroup_from_css(cgroup_e_css(cgrp, &memory_cgrp_subsys));
		return memcg && !mem_cgroup_is_root(memcg);
	}

	unsigned long usage() const { return page_counter_read(&memcg->memory); }
	long events(enum memcg_memory_event e) const { return atomic_long_read(&memcg->memory_events[e]); }

	/* Removes the group; with a folio still charged to it the record
	 * stays, offline. True once its id is released. */
	bool remove()
	{
		if (cgrp && kernfs_get_active(cgrp->kn)) {
			cgroup_rmdir(cgrp->kn);
			kernfs_put_active(cgrp->kn);
		}
		cgrp = nullptr;
		for (int i = 0; i < 500 && READ_ONCE(memcg->id.id); i++)
			msleep(10);
		return !READ_ONCE(memcg->id.id);
	}

	~Group()
	{
		if (cgrp && kernfs_get_active(cgrp->kn)) {
			cgroup_rmdir(cgrp->kn);
			kernfs_put_active(cgrp->kn);
		}
	}
};

/* Waits up to ms milliseconds for the processors' charge stocks to give
 * back what they hold of the group (and for frees still under way to
 * uncharge); true once its usage lies in [lo, hi]. */
static inline bool drained_within(Group &g, unsigned long lo, unsigned long hi, unsigned int ms = 2000)
{
	for (unsigned int waited = 0;; waited += 10) {
		drain_all_stock(g.memcg);
		const unsigned long usage = g.usage();

		if (usage >= lo && usage <= hi)
			return true;
		if (waited >= ms)
			return false;
		msleep(10);
	}
}

/* The same, for a usage of exactly want. */
static inline bool drained_to(Group &g, unsigned long want) { return drained_within(g, want, want); }

} // namespace memcg_fixture
