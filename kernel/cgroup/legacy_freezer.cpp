// The version-1 freezer controller: freezes and thaws the tasks of a
// subtree through the system's task freezer. The state flows down level
// by level; FROZEN is computed when the state file is read. freezer_mutex
// serialises every state change with the attach and fork hooks.
#include <korvu/cgroup.h>
#include <korvu/cpuhplock.h>
#include <korvu/freezer.h>
#include <korvu/mutex.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "cgroup-internal.h"

// Keeps a set of state bits per cgroup and turns writes to the state file into freeze or thaw
// requests for the tasks below. A write walks the subtree from the top, so each child takes its
// inherited bit from a parent already updated. A read walks it from the bottom, so a parent is
// judged after its children. The attach and fork hooks bring arriving tasks into line with their
// cgroup. A shared count of freezing cgroups drives freezer_active, so each move into or out of
// freezing must be counted exactly once.
enum freezer_state_flags {
	CGROUP_FREEZER_ONLINE = (1 << 0),
	CGROUP_FREEZING_SELF = (1 << 1),
	CGROUP_FREEZING_PARENT = (1 << 2),
	CGROUP_FROZEN = (1 << 3),
	CGROUP_FREEZING = CGROUP_FREEZING_SELF | CGROUP_FREEZING_PARENT,
};

struct freezer {
	struct cgroup_subsys_state css;
	unsigned int state;
};

static DEFINE_MUTEX(freezer_mutex);
/* Cgroups freezing now; the task freezer's checks run while any is. */
static int freezer_cgroups_freezing;

// Null passes through, so parent_freezer() gives null at the top of the hierarchy, which ends the
// upward walk in freezer_attach().
static struct freezer *css_freezer(struct cgroup_subsys_state *css)
{
	return css ? container_of(css, struct freezer, css) : nullptr;
}

static struct freezer *task_freezer(struct task_struct *task) { return css_freezer(task_css(task, freezer_cgrp_id)); }

static struct freezer *parent_freezer(struct freezer *freezer) { return css_freezer(freezer->css.parent); }

static void freezer_active_inc(void)
{
	if (freezer_cgroups_freezing++ == 0)
		WRITE_ONCE(freezer_active, true);
}

// When the last cgroup stops freezing, the flag falls back to whether a system-wide freeze is
// under way, which still needs the checks.
static void freezer_active_dec(void)
{
	if (--freezer_cgroups_freezing == 0)
		WRITE_ONCE(freezer_active, pm_freezing || pm_nosig_freezing);
}

extern "C" bool cgroup_freezing(struct task_struct *task)
{
	bool ret;

	rcu_read_lock();
	ret = task_freezer(task)->state & CGROUP_FREEZING;
	rcu_read_unlock();
	return ret;
}

// A frozen cgroup keeps its freezing bits, so FROZEN must be tested first: state 11 (1+2+8) reads
// FROZEN, 3 reads FREEZING and 1 reads THAWED.
static const char *freezer_state_strs(unsigned int state)
{
	if (state & CGROUP_FROZEN)
		return "FROZEN";
	if (state & CGROUP_FREEZING)
		return "FREEZING";
	return "THAWED";
}

static struct cgroup_subsys_state *freezer_css_alloc(struct cgroup_subsys_state *parent_css)
{
	// Zeroed state lacks the online bit, so freezer_apply_state() skips the cgroup until
	// freezer_css_online() has run.
	struct freezer *freezer = (struct freezer *)kzalloc(sizeof(*freezer), GFP_KERNEL);

	if (!freezer)
		return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
	return &freezer->css;
}

static int freezer_css_online(struct cgroup_subsys_state *css)
{
	struct freezer *freezer = css_freezer(css);
	struct freezer *parent = parent_freezer(freezer);

	cpus_read_lock();
	mutex_lock(&freezer_mutex);
	freezer->state |= CGROUP_FREEZER_ONLINE;
	/* An empty child of a freezing parent is frozen at once. */
	if (parent && (parent->state & CGROUP_FREEZING)) {
		freezer->state |= CGROUP_FREEZING_PARENT | CGROUP_FROZEN;
		freezer_active_inc();
	}
	mutex_unlock(&freezer_mutex);
	cpus_read_unlock();
	return 0;
}

static void freezer_css_offline(struct cgroup_subsys_state *css)
{
	struct freezer *freezer = css_freezer(css);

	cpus_read_lock();
	mutex_lock(&freezer_mutex);
	// Gives back the count this cgroup held. Clearing the state then drops the online bit, so it
	// no longer keeps its parent from becoming FROZEN.
	if (freezer->state & CGROUP_FREEZING)
		freezer_active_dec();
	freezer->state = 0;
	mutex_unlock(&freezer_mutex);
	cpus_read_unlock();
}

static void freezer_css_free(struct cgroup_subsys_state *css) { kfree(css_freezer(css)); }

static void freezer_attach(struct cgroup_taskset *tset)
{
	struct task_struct *task;
	struct cgroup_subsys_state *new_css;

	mutex_lock(&freezer_mutex);
	// Each task follows its new cgroup: one that arrives where nothing is freezing is thawed, even
	// if it was frozen where it came from.
	cgroup_taskset_for_each(task, new_css, tset) {
		struct freezer *freezer = css_freezer(new_css);

		if (!(freezer->state & CGROUP_FREEZING)) {
			__thaw_task(task);
		} else {
			/* A newcomer makes its cgroup and frozen ancestors freeze
			 * again until the next read. */
			while (freezer && (freezer->state & CGROUP_FROZEN)) {
				freezer->state &= ~CGROUP_FROZEN;
				freezer = parent_freezer(freezer);
			}
			freeze_task(task);
		}
	}
	mutex_unlock(&freezer_mutex);
}

static void freezer_fork(struct task_struct *task)
{
	struct freezer *freezer;

	if (task_css_is_root(task, freezer_cgrp_id))
		return;
	// The mutex may sleep, so it is taken before the RCU read section. Holding it keeps the state
	// from changing between the test and the freeze request.
	mutex_lock(&freezer_mutex);
	rcu_read_lock();
	freezer = task_freezer(task);
	if (freezer->state & CGROUP_FREEZING)
		freeze_task(task);
	rcu_read_unlock();
	mutex_unlock(&freezer_mutex);
}

// Sets FROZEN once all online children have it and no own task is still on its way to freezing. It
// relies on the children being up to date, hence the bottom-up walk in freezer_read(). An empty
// cgroup with no online children passes at once.
static void update_if_frozen(struct cgroup_subsys_state *css)
{
	struct freezer *freezer = css_freezer(css);
	struct cgroup_subsys_state *pos;
	struct css_task_iter it;
	struct task_struct *task;

	lockdep_assert_held(&freezer_mutex);
	if (!(freezer->state & CGROUP_FREEZING) || (freezer->state & CGROUP_FROZEN))
		return;
	rcu_read_lock();
	css_for_each_child(pos, css) {
		struct freezer *child = css_freezer(pos);

		if ((child->state & CGROUP_FREEZER_ONLINE) && !(child->state & CGROUP_FROZEN)) {
			rcu_read_unlock();
			return;
		}
	}
	rcu_read_unlock();

	css_task_iter_start(css, 0, &it);
	while ((task = css_task_iter_next(&it))) {
		// One task that was asked to freeze but has not yet stopped is enough to leave the cgroup
		// at FREEZING.
		if (freezing(task) && !frozen(task))
			goto out_iter_end;
	}
	freezer->state |= CGROUP_FROZEN;
out_iter_end:
	css_task_iter_end(&it);
}

static int freezer_read(struct seq_file *m, void *v)
{
	struct cgroup_subsys_state *css = seq_css(m), *pos;

	mutex_lock(&freezer_mutex);
	rcu_read_lock();
	css_for_each_descendant_post(pos, css) {
		// The reference keeps pos valid while the RCU read lock is dropped, so the walk can go on
		// from it.
		if (!css_tryget_online(pos))
			continue;
		rcu_read_unlock();
		update_if_frozen(pos);
		rcu_read_lock();
		css_put(pos);
	}
	rcu_read_unlock();
	mutex_unlock(&freezer_mutex);
	seq_puts(m, freezer_state_strs(css_freezer(css)->state));
	seq_putc(m, '\n');
	return 0;
}

// Only asks the cgroup's own tasks to freeze and does not wait; update_if_frozen() later finds out
// whether they did.
static void freeze_cgroup(struct freezer *freezer)
{
	struct css_task_iter it;
	struct task_struct *task;

	css_task_iter_start(&freezer->css, 0, &it);
	while ((task = css_task_iter_next(&it)))
		freeze_task(task);
	css_task_iter_end(&it);
}

static void unfreeze_cgroup(struct freezer *freezer)
{
	struct css_task_iter it;
	struct task_struct *task;

	css_task_iter_start(&freezer->css, 0, &it);
	while ((task = css_task_iter_next(&it)))
		__thaw_task(task);
	css_task_iter_end(&it);
}

// Sets or clears one cause of freezing, self or parent; tasks are thawed only when neither is
// left. With both causes and FROZEN set, state 15 loses the parent bit and becomes 11, so the
// tasks stay frozen.
static void freezer_apply_state(struct freezer *freezer, bool freeze, int state)
{
	lockdep_assert_held(&freezer_mutex);
	if (!(freezer->state & CGROUP_FREEZER_ONLINE))
		return;
	if (freeze) {
		// Tested before the bit is set, so a second cause or a repeated write is not counted
		// twice.
		if (!(freezer->state & CGROUP_FREEZING))
			freezer_active_inc();
		freezer->state |= state;
		freeze_cgroup(freezer);
	} else {
		// Read before the bits are cleared: thawing a cgroup that was not freezing must not lower
		// the count.
		bool was_freezing = freezer->state & CGROUP_FREEZING;

		freezer->state &= ~state;
		if (!(freezer->state & CGROUP_FREEZING)) {
			freezer->state &= ~CGROUP_FROZEN;
			if (was_freezing)
				freezer_active_dec();
			unfreeze_cgroup(freezer);
		}
	}
}

static void freezer_change_state(struct freezer *freezer, bool freeze)
{
	struct cgroup_subsys_state *pos;

	cpus_read_lock();
	mutex_lock(&freezer_mutex);
	rcu_read_lock();
	css_for_each_descendant_pre(pos, &freezer->css) {
		struct freezer *pos_f = css_freezer(pos);
		struct freezer *parent = parent_freezer(pos_f);

		if (!css_tryget_online(pos))
			continue;
		rcu_read_unlock();
		// Only the written cgroup changes its self bit; those below get the parent bit recomputed.
		// If A is thawed while its child B froze itself, B keeps its self bit, and B's children
		// therefore keep their parent bit.
		if (pos_f == freezer)
			freezer_apply_state(pos_f, freeze, CGROUP_FREEZING_SELF);
		else
			freezer_apply_state(pos_f, parent->state & CGROUP_FREEZING, CGROUP_FREEZING_PARENT);
		rcu_read_lock();
		css_put(pos);
	}
	rcu_read_unlock();
	mutex_unlock(&freezer_mutex);
	cpus_read_unlock();
}

static ssize_t freezer_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	bool freeze;

	// Trimming lets a value with a trailing newline match. FREEZING is a state that can be read
	// but not written.
	buf = strim(buf);
	if (!strcmp(buf, "THAWED"))
		freeze = false;
	else if (!strcmp(buf, "FROZEN"))
		freeze = true;
	else
		return -EINVAL;
	freezer_change_state(css_freezer(of_css(of)), freeze);
	return (ssize_t)nbytes;
}

static u64 freezer_self_freezing_read(struct cgroup_subsys_state *css, struct cftype *cft)
{
	// The cast turns the masked bit, 2 here, into 1.
	return (bool)(css_freezer(css)->state & CGROUP_FREEZING_SELF);
}

static u64 freezer_parent_freezing_read(struct cgroup_subsys_state *css, struct cftype *cft)
{
	return (bool)(css_freezer(css)->state & CGROUP_FREEZING_PARENT);
}

// None of these files exists on the root, so the root cannot be frozen through them. The empty
// entry ends the table.
static struct cftype files[] = {
	{
		.name = "state",
		.flags = CFTYPE_NOT_ON_ROOT,
		.seq_show = freezer_read,
		.write = freezer_write,
	},
	{
		.name = "self_freezing",
		.flags = CFTYPE_NOT_ON_ROOT,
		.read_u64 = freezer_self_freezing_read,
	},
	{
		.name = "parent_freezing",
		.flags = CFTYPE_NOT_ON_ROOT,
		.read_u64 = freezer_parent_freezing_read,
	},
	{},
};

extern "C" {

struct cgroup_subsys freezer_cgrp_subsys = {
	.css_alloc = freezer_css_alloc,
	.css_online = freezer_css_online,
	.css_offline = freezer_css_offline,
	.css_free = freezer_css_free,
	.attach = freezer_attach,
	.fork = freezer_fork,
	.legacy_cftypes = files,
};

} // extern "C"
