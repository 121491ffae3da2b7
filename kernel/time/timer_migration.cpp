// The timer migration hierarchy: idle CPUs hand the first expiry of their
// global timer base to the tree of groups, and one active CPU per group
// (the migrator) expires the global timers of its idle siblings.
//
// Data model and locking (see <korvu/tmigr.h> for the records):
// - Every CPU is a leaf of a level-0 group; groups have at most eight
//   children; the lower levels hold CPUs of one node only. The tree grows
//   upwards, one new top at a time, and groups are never freed once
//   connected.
// - A group's migr_state word (active children, migrator, sequence) changes
//   only by compare-and-exchange, so activation needs no lock and races
//   safely with deactivation.
// - A group's lock guards its event queue and next_expiry; a walk holds at
//   most a child's and its parent's lock, child first. A CPU's tmigr_cpu
//   lock comes before any group lock; the timer base locks before that.
// - next_expiry, wakeup and the events' ignore flags are read without
//   locks by quick checks; a stale value costs one needless or one missed
//   early check, which the next tick corrects.
#include <korvu/bitops.h>
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/tick.h>
#include <korvu/timer.h>
#include <korvu/tmigr.h>
#include <trace/events/timer_migration.h>

#include "timer_internal.h"
#include "timer_migration.h"

extern "C" {

DEFINE_PER_CPU(struct tmigr_cpu, tmigr_cpu);

struct list_head *tmigr_level_list;
unsigned int tmigr_hierarchy_levels;
unsigned int tmigr_crossnode_level;

} // extern "C"

namespace {

constexpr u64 TMIGR_NEVER = (u64)KTIME_MAX;

/* Serialises every change of the tree's shape. */
DEFINE_MUTEX(tmigr_mutex);

using UpFn = bool (*)(struct tmigr_group *group, struct tmigr_group *child, struct tmigr_walk *data);

inline union tmigr_state tmigr_read_state(const struct tmigr_group *group)
{
	union tmigr_state s;

	s.state = (u32)atomic_read(&group->migr_state);
	return s;
}

inline bool tmigr_try_update_state(struct tmigr_group *group, union tmigr_state *cur, union tmigr_state next)
{
	int old = (int)cur->state;
	bool ok = atomic_try_cmpxchg(&group->migr_state, &old, (int)next.state);

	cur->state = (u32)old;
	return ok;
}

inline bool tmigr_is_not_available(const struct tmigr_cpu *tmc) { return !(tmc->tmgroup && tmc->online); }

inline u64 tmigr_event_expires(const struct tmigr_event *evt) { return (u64)evt->nextevt.expires; }

/* Whether the child of childmask may act for the group: it is the
 * migrator, or there is none. */
bool tmigr_check_migrator(const struct tmigr_group *group, u8 childmask)
{
	union tmigr_state s = tmigr_read_state(group);

	return s.migrator == childmask || s.migrator == MIGRATOR_NONE;
}

/* At most one child of the group is active. */
bool tmigr_check_lonely(const struct tmigr_group *group)
{
	return hweight8(tmigr_read_state(group).active) <= 1;
}

bool tmigr_check_migrator_and_lonely(const struct tmigr_group *group, u8 childmask)
{
	union tmigr_state s = tmigr_read_state(group);

	if (s.migrator != childmask && s.migrator != MIGRATOR_NONE)
		return false;
	return hweight8(s.active) <= 1;
}

/* Walks from the CPU's group upwards until the step says done. */
void __walk_groups(UpFn up, struct tmigr_walk *data, struct tmigr_cpu *tmc)
{
	struct tmigr_group *child = nullptr, *group = tmc->tmgroup;

	do {
		WARN_ON_ONCE(group->level >= tmigr_hierarchy_levels);
		if (up(group, child, data))
			break;
		child = group;
		/* Pairs with the release store of a new parent: its fields are
		 * initialised before it is seen. */
		group = smp_load_acquire(&group->parent);
		data->childmask = child->groupmask;
		WARN_ON_ONCE(!data->childmask);
	} while (group);
}

void walk_groups(UpFn up, struct tmigr_walk *data, struct tmigr_cpu *tmc)
{
	lockdep_assert_held(&tmc->lock);
	data->childmask = tmc->groupmask;
	__walk_groups(up, data, tmc);
}

/* The group's first event that is not ignored, dropping ignored ones from
 * the head of the queue; refreshes next_expiry. Group lock held. */
struct tmigr_event *tmigr_next_groupevt(struct tmigr_group *group)
{
	struct timerqueue_node *node;

	lockdep_assert_held(&group->lock);
	WRITE_ONCE(group->next_expiry, TMIGR_NEVER);
	while ((node = timerqueue_getnext(&group->events))) {
		struct tmigr_event *evt = container_of(node, struct tmigr_event, nextevt);

		if (!READ_ONCE(evt->ignore)) {
			WRITE_ONCE(group->next_expiry, tmigr_event_expires(evt));
			return evt;
		}
		if (!timerqueue_del(&group->events, node))
			break;
	}
	return nullptr;
}

/* Dequeues and returns the first event if it is due at now. */
struct tmigr_event *tmigr_next_expired_groupevt(struct tmigr_group *group, u64 now)
{
	struct tmigr_event *evt = tmigr_next_groupevt(group);

	if (!evt || now < tmigr_event_expires(evt))
		return nullptr;
	timerqueue_del(&group->events, &evt->nextevt);
	tmigr_next_groupevt(group);
	return evt;
}

u64 tmigr_next_groupevt_expires(struct tmigr_group *group)
{
	struct tmigr_event *evt = tmigr_next_groupevt(group);

	return evt ? tmigr_event_expires(evt) : TMIGR_NEVER;
}

bool tmigr_active_up(struct tmigr_group *group, struct tmigr_group *child, struct tmigr_walk *data)
{
	union tmigr_state curstate, newstate;
	u8 childmask = data->childmask;
	bool walk_done;

	curstate = tmigr_read_state(group);
	do {
		newstate = curstate;
		walk_done = true;
		/* An inactive group becomes active in its parent too. */
		if (newstate.migrator == MIGRATOR_NONE) {
			newstate.migrator = childmask;
			walk_done = false;
		}
		newstate.active |= childmask;
		newstate.seq++;
	} while (!tmigr_try_update_state(group, &curstate, newstate));

	trace_tmigr_group_set_cpu_active(group, newstate.state, childmask);
	/* An active group handles its own events. Unlocked: a late reader at
	 * worst expires one event remotely. */
	WRITE_ONCE(group->groupevt.ignore, true);
	return walk_done;
}

void __tmigr_cpu_activate(struct tmigr_cpu *tmc)
{
	struct tmigr_walk data = {};

	trace_tmigr_cpu_active(tmc);
	tmc->cpuevt.ignore = true;
	WRITE_ONCE(tmc->wakeup, TMIGR_NEVER);
	walk_groups(&tmigr_active_up, &data, tmc);
}

/* Requeues the child's (or the starting CPU's) event in the group. Returns
 * whether the walk is done. */
bool tmigr_update_events(struct tmigr_group *group, struct tmigr_group *child, struct tmigr_walk *data)
{
	struct tmigr_event *evt, *first_childevt;
	union tmigr_state childstate, groupstate;
	bool remote = data->remote;
	bool walk_done = false;
	bool ignore;
	u64 nextexp;

	if (child) {
		raw_spin_lock(&child->lock);
		raw_spin_lock_nested(&group->lock, SINGLE_DEPTH_NESTING);
		childstate = tmigr_read_state(child);
		groupstate = tmigr_read_state(group);
		/* An active child handles its events itself. */
		if (childstate.active) {
			walk_done = true;
			goto unlock;
		}
		first_childevt = tmigr_next_groupevt(child);
		nextexp = child->next_expiry;
		evt = &child->groupevt;
		ignore = nextexp == TMIGR_NEVER;
		WRITE_ONCE(evt->ignore, ignore);
	} else {
		nextexp = data->nextexp;
		first_childevt = evt = data->evt;
		ignore = evt->ignore;
		/* A still queued ignored event is dropped by the next reader of
		 * the queue; nothing to carry upwards. */
		if (ignore && !remote && group->parent)
			return true;
		raw_spin_lock(&group->lock);
		childstate.state = 0;
		groupstate = tmigr_read_state(group);
	}

	if (timerqueue_node_queued(&evt->nextevt)) {
		if (tmigr_event_expires(evt) == nextexp && !ignore) {
			/* Same time, but maybe another CPU stands behind it. */
			evt->cpu = first_childevt->cpu;
			goto check_toplvl;
		}
		if (!timerqueue_del(&group->events, &evt->nextevt))
			WRITE_ONCE(group->next_expiry, TMIGR_NEVER);
	}

	if (ignore) {
		/* After a remote expiry, events queued in inactive groups must
		 * keep travelling upwards. */
		if (!remote || groupstate.active)
			walk_done = true;
	} else {
		evt->nextevt.expires = (ktime_t)nextexp;
		evt->cpu = first_childevt->cpu;
		if (timerqueue_add(&group->events, &evt->nextevt))
			WRITE_ONCE(group->next_expiry, nextexp);
	}

check_toplvl:
	if (!group->parent && groupstate.migrator == MIGRATOR_NONE) {
		walk_done = true;
		/* The whole machine is idle: the last CPU takes the first
		 * event as its wake-up. A remote update leaves that to the
		 * handler. */
		if (!remote) {
			data->firstexp = tmigr_next_groupevt_expires(group);
			trace_tmigr_update_events(child, group, childstate.state, groupstate.state, nextexp);
		}
		goto unlock;
	}
	trace_tmigr_update_events(child, group, childstate.state, groupstate.state, nextexp);

unlock:
	raw_spin_unlock(&group->lock);
	if (child)
		raw_spin_unlock(&child->lock);
	return walk_done;
}

bool tmigr_new_timer_up(struct tmigr_group *group, struct tmigr_group *child, struct tmigr_walk *data)
{
	return tmigr_update_events(group, child, data);
}

bool tmigr_inactive_up(struct tmigr_group *group, struct tmigr_group *child, struct tmigr_walk *data)
{
	union tmigr_state curstate, newstate, childstate;
	u8 childmask = data->childmask;
	bool walk_done;

	/* The decision depends on the child's state: read the group's with
	 * acquire ordering, and again after a full barrier when the exchange
	 * fails. */
	curstate.state = (u32)atomic_read_acquire(&group->migr_state);
	for (;;) {
		if (child)
			childstate = tmigr_read_state(child);
		newstate = curstate;
		walk_done = true;

		if (!child || !childstate.active) {
			newstate.active &= (u8)~childmask;
			if (newstate.migrator == childmask) {
				if (newstate.active) {
					newstate.migrator = (u8)(1U << __builtin_ctz(newstate.active));
				} else {
					newstate.migrator = MIGRATOR_NONE;
					walk_done = false;
				}
			}
		}
		newstate.seq++;
		WARN_ON_ONCE(newstate.migrator != MIGRATOR_NONE && !newstate.active);
		if (tmigr_try_update_state(group, &curstate, newstate))
			break;
		smp_mb();
	}

	trace_tmigr_group_set_cpu_inactive(group, newstate.state, childmask);
	data->remote = false;
	tmigr_update_events(group, child, data);
	return walk_done;
}

u64 __tmigr_cpu_deactivate(struct tmigr_cpu *tmc, u64 nextexp)
{
	struct tmigr_walk data = {};

	data.nextexp = nextexp;
	data.firstexp = TMIGR_NEVER;
	data.evt = &tmc->cpuevt;
	walk_groups(&tmigr_inactive_up, &data, tmc);
	return data.firstexp;
}

bool tmigr_requires_handle_remote_up(struct tmigr_group *group, struct tmigr_group *child,
				     struct tmigr_walk *data)
{
	/* Another child expires this group's events. */
	if (!tmigr_check_migrator(group, data->childmask))
		return true;
	if (data->now >= READ_ONCE(group->next_expiry)) {
		data->check = true;
		return true;
	}
	return false;
}

/* Expires the global timers of an idle CPU whose event came due, and
 * requeues its next one. */
void tmigr_handle_remote_cpu(unsigned int cpu, u64 now, unsigned long jif)
{
	struct tmigr_cpu *tmc = per_cpu_ptr(&tmigr_cpu, cpu);
	struct timer_events tevt;
	struct tmigr_walk data = {};

	raw_spin_lock_irq(&tmc->lock);
	/* Offline, handled by someone else, back from idle, or its event
	 * moved later meanwhile. */
	if (!tmc->online || tmc->remote || tmc->cpuevt.ignore || now < tmigr_event_expires(&tmc->cpuevt)) {
		raw_spin_unlock_irq(&tmc->lock);
		return;
	}
	trace_tmigr_handle_remote_cpu(tmc);
	tmc->remote = true;
	WRITE_ONCE(tmc->wakeup, TMIGR_NEVER);
	/* Unlocked while its timers run, so that it may leave idle. */
	raw_spin_unlock_irq(&tmc->lock);

	timer_expire_remote(cpu);

	local_irq_disable();
	timer_lock_remote_bases(cpu);
	raw_spin_lock(&tmc->lock);
	if (!tmc->online || !tmc->idle) {
		timer_unlock_remote_bases(cpu);
		goto unlock;
	}
	fetch_next_timer_interrupt_remote(jif, now, &tevt, cpu);
	timer_unlock_remote_bases(cpu);

	/* Walk even without a new global timer: events queued in inactive
	 * groups must keep travelling upwards. */
	data.nextexp = tevt.global;
	data.firstexp = TMIGR_NEVER;
	data.evt = &tmc->cpuevt;
	data.remote = true;
	walk_groups(&tmigr_new_timer_up, &data, tmc);
unlock:
	tmc->remote = false;
	raw_spin_unlock_irq(&tmc->lock);
}

bool tmigr_handle_remote_up(struct tmigr_group *group, struct tmigr_group *child, struct tmigr_walk *data)
{
	u8 childmask = data->childmask;

	trace_tmigr_handle_remote(group);
	for (;;) {
		struct tmigr_event *evt;

		if (!tmigr_check_migrator(group, childmask))
			return true;
		raw_spin_lock_irq(&group->lock);
		evt = tmigr_next_expired_groupevt(group, data->now);
		if (!evt)
			break;
		unsigned int remote_cpu = evt->cpu;

		raw_spin_unlock_irq(&group->lock);
		tmigr_handle_remote_cpu(remote_cpu, data->now, data->basej);
	}
	data->firstexp = group->next_expiry;
	raw_spin_unlock_irq(&group->lock);
	return false;
}

/* --- Building the tree --- */

/* Bits needed to count n - 1: 0 for n <= 1. */
constexpr unsigned int tmigr_order(unsigned int n) { return n <= 1 ? 0 : 32 - __builtin_clz(n - 1); }

void tmigr_init_group(struct tmigr_group *group, unsigned int lvl, int node)
{
	union tmigr_state s;

	raw_spin_lock_init(&group->lock);
	group->level = lvl;
	group->numa_node = lvl < tmigr_crossnode_level ? node : NUMA_NO_NODE;
	group->num_children = 0;
	s.state = 0;
	s.migrator = MIGRATOR_NONE;
	atomic_set(&group->migr_state, (int)s.state);
	/* A new top: bit 0 is its own in the parent that will come, and at
	 * levels above 0 bit 0 is kept for the old top, its first child. */
	if (list_empty(&tmigr_level_list[lvl])) {
		group->groupmask = 1;
		if (lvl > 0)
			group->num_children = 1;
	}
	timerqueue_init_head(&group->events);
	timerqueue_init(&group->groupevt.nextevt);
	group->groupevt.nextevt.expires = KTIME_MAX;
	group->groupevt.ignore = true;
	WRITE_ONCE(group->next_expiry, TMIGR_NEVER);
}

struct tmigr_group *tmigr_get_group(unsigned int cpu, int node, unsigned int lvl, bool *created)
{
	struct tmigr_group *tmp, *group;

	*created = false;
	list_for_each_entry(tmp, &tmigr_level_list[lvl], list) {
		if (lvl < tmigr_crossnode_level && tmp->numa_node != node)
			continue;
		if (tmp->num_children >= TMIGR_CHILDREN_PER_GROUP)
			continue;
		return tmp;
	}

	group = static_cast<struct tmigr_group *>(kzalloc_node(sizeof(*group), GFP_KERNEL, node));
	if (!group)
		return static_cast<struct tmigr_group *>(ERR_PTR(-ENOMEM));
	tmigr_init_group(group, lvl, node);
	list_add(&group->list, &tmigr_level_list[lvl]);
	*created = true;
	trace_tmigr_group_set(group);
	return group;
}

void tmigr_connect_child_parent(struct tmigr_group *child, struct tmigr_group *parent, bool activate)
{
	struct tmigr_walk data = {};

	raw_spin_lock_irq(&child->lock);
	raw_spin_lock_nested(&parent->lock, SINGLE_DEPTH_NESTING);
	if (activate) {
		/* The old top under a new top: bit 0 was reserved for it. */
		WARN_ON_ONCE(child->groupmask != 1 || parent->num_children != 2);
	} else {
		child->groupmask = (u8)(1U << parent->num_children++);
	}
	/* Walkers see a fully initialised parent. */
	smp_store_release(&child->parent, parent);
	raw_spin_unlock(&parent->lock);
	raw_spin_unlock_irq(&child->lock);
	trace_tmigr_connect_child_parent(child);

	if (!activate)
		return;
	/* The working CPU is active up to the old top, so only a new top can
	 * lack a migrator here. */
	data.childmask = child->groupmask;
	WARN_ON(!tmigr_active_up(parent, child, &data) && parent->parent);
}

int tmigr_setup_groups(unsigned int cpu, int node)
{
	unsigned int levels = tmigr_hierarchy_levels;
	struct tmigr_group *group = nullptr, *child;
	struct tmigr_group **stack;
	bool *created;
	unsigned int i = 0, top = 0;
	int err = 0;

	stack = static_cast<struct tmigr_group **>(kcalloc(levels, sizeof(*stack) + sizeof(bool), GFP_KERNEL));
	if (!stack)
		return -ENOMEM;
	created = reinterpret_cast<bool *>(stack + levels);

	do {
		group = tmigr_get_group(cpu, node, i, &created[i]);
		if (IS_ERR(group)) {
			err = (int)PTR_ERR(group);
			break;
		}
		top = i;
		stack[i++] = group;
		/* Stop where the chain exists, at the highest level, or at a
		 * single group that is the top: few CPUs use fewer levels. */
		if (group->parent || i == levels ||
		    (list_empty(&tmigr_level_list[i]) && list_is_singular(&tmigr_level_list[i - 1])))
			break;
	} while (i < levels);

	if (!err)
		WARN_ON_ONCE(!group->parent && !list_is_singular(&tmigr_level_list[top]));

	while (i > 0) {
		group = stack[--i];
		if (err) {
			/* Nobody saw the groups this call made. */
			if (created[i]) {
				list_del(&group->list);
				kfree(group);
			}
			continue;
		}
		WARN_ON_ONCE(i != group->level);

		if (i == 0) {
			struct tmigr_cpu *tmc = per_cpu_ptr(&tmigr_cpu, cpu);

			raw_spin_lock_irq(&group->lock);
			tmc->tmgroup = group;
			tmc->groupmask = (u8)(1U << group->num_children++);
			raw_spin_unlock_irq(&group->lock);
			trace_tmigr_connect_cpu_parent(tmc);
			continue;
		}

		child = stack[i - 1];
		tmigr_connect_child_parent(child, group, false);

		/* A top just made above the old one: the old top joins it as
		 * child 0, active, since the working CPU below it is. */
		if (i == top && group->num_children == 2 && list_is_singular(&tmigr_level_list[i])) {
			struct tmigr_group *old;

			WARN_ON_ONCE(cpu == (unsigned int)smp_processor_id());
			list_for_each_entry(old, &tmigr_level_list[i - 1], list) {
				if (old->parent)
					continue;
				tmigr_connect_child_parent(old, group, true);
			}
		}
	}

	kfree(stack);
	return err;
}

} // namespace

/* --- Inner forms, on a given CPU's record --- */

int tmigr_size_hierarchy(unsigned int ncpus, unsigned int nnodes)
{
	unsigned int cpus_per_node = DIV_ROUND_UP(ncpus, nnodes);
	unsigned int cpulvl = DIV_ROUND_UP(tmigr_order(cpus_per_node), TMIGR_CHILDREN_SHIFT);
	unsigned int nodelvl = DIV_ROUND_UP(tmigr_order(nnodes), TMIGR_CHILDREN_SHIFT);

	tmigr_hierarchy_levels = cpulvl + nodelvl;
	tmigr_crossnode_level = cpulvl;
	tmigr_level_list = static_cast<struct list_head *>(
		kcalloc(tmigr_hierarchy_levels, sizeof(struct list_head), GFP_KERNEL));
	if (!tmigr_level_list)
		return -ENOMEM;
	for (unsigned int i = 0; i < tmigr_hierarchy_levels; i++)
		INIT_LIST_HEAD(&tmigr_level_list[i]);
	return 0;
}

int tmigr_prepare_on_node(unsigned int cpu, int node)
{
	struct tmigr_cpu *tmc = per_cpu_ptr(&tmigr_cpu, cpu);
	int ret;

	/* A CPU keeps its place in the tree across offline periods. */
	if (tmc->tmgroup)
		return 0;

	raw_spin_lock_init(&tmc->lock);
	timerqueue_init(&tmc->cpuevt.nextevt);
	tmc->cpuevt.nextevt.expires = KTIME_MAX;
	tmc->cpuevt.ignore = true;
	tmc->cpuevt.cpu = cpu;
	tmc->remote = false;
	WRITE_ONCE(tmc->wakeup, TMIGR_NEVER);

	mutex_lock(&tmigr_mutex);
	ret = tmigr_setup_groups(cpu, node);
	mutex_unlock(&tmigr_mutex);
	if (ret < 0)
		return ret;
	return tmc->groupmask ? 0 : -EINVAL;
}

u64 tmigr_deactivate_cpu(struct tmigr_cpu *tmc, u64 nextexp)
{
	u64 ret;

	if (tmigr_is_not_available(tmc))
		return nextexp;

	raw_spin_lock(&tmc->lock);
	if (nextexp != TMIGR_NEVER)
		WRITE_ONCE(tmc->cpuevt.ignore, false);
	ret = __tmigr_cpu_deactivate(tmc, nextexp);
	tmc->idle = true;
	WRITE_ONCE(tmc->wakeup, ret);
	trace_tmigr_cpu_idle(tmc, nextexp);
	raw_spin_unlock(&tmc->lock);
	return ret;
}

void tmigr_activate_cpu(struct tmigr_cpu *tmc)
{
	if (tmigr_is_not_available(tmc))
		return;
	if (WARN_ON_ONCE(!tmc->idle))
		return;

	raw_spin_lock(&tmc->lock);
	tmc->idle = false;
	__tmigr_cpu_activate(tmc);
	raw_spin_unlock(&tmc->lock);
}

u64 tmigr_new_timer_cpu(struct tmigr_cpu *tmc, u64 nextexp)
{
	u64 ret;

	if (tmigr_is_not_available(tmc))
		return nextexp;

	raw_spin_lock(&tmc->lock);
	ret = READ_ONCE(tmc->wakeup);
	if (nextexp != TMIGR_NEVER && (nextexp != tmigr_event_expires(&tmc->cpuevt) || tmc->cpuevt.ignore)) {
		if (tmc->remote) {
			/* The remote handler requeues the event when done. */
			ret = TMIGR_NEVER;
		} else {
			struct tmigr_walk data = {};

			trace_tmigr_cpu_new_timer(tmc);
			WRITE_ONCE(tmc->cpuevt.ignore, false);
			data.nextexp = nextexp;
			data.firstexp = TMIGR_NEVER;
			data.evt = &tmc->cpuevt;
			walk_groups(&tmigr_new_timer_up, &data, tmc);
			ret = data.firstexp;
		}
		WRITE_ONCE(tmc->wakeup, ret);
	}
	trace_tmigr_cpu_new_timer_idle(tmc, nextexp);
	raw_spin_unlock(&tmc->lock);
	return ret;
}

u64 tmigr_quick_check_cpu(struct tmigr_cpu *tmc, u64 nextevt)
{
	struct tmigr_group *group = tmc->tmgroup;

	if (tmigr_is_not_available(tmc))
		return nextevt;
	if (WARN_ON_ONCE(tmc->idle))
		return nextevt;
	if (!tmigr_check_migrator_and_lonely(group, tmc->groupmask))
		return TMIGR_NEVER;

	/* The only active CPU on its path to the top must wake up for the
	 * first event of every group on it. */
	do {
		if (!tmigr_check_lonely(group))
			return TMIGR_NEVER;
		nextevt = min_t(u64, nextevt, READ_ONCE(group->next_expiry));
		group = smp_load_acquire(&group->parent);
	} while (group);
	return nextevt;
}

bool tmigr_remote_due(struct tmigr_cpu *tmc, u64 now)
{
	struct tmigr_walk data = {};

	if (tmigr_is_not_available(tmc))
		return false;
	if (tmc->idle)
		return now >= READ_ONCE(tmc->wakeup);

	data.now = now;
	data.childmask = tmc->groupmask;
	__walk_groups(&tmigr_requires_handle_remote_up, &data, tmc);
	return data.check;
}

void tmigr_handle_remote_at(struct tmigr_cpu *tmc, u64 now, unsigned long basej)
{
	struct tmigr_walk data = {};

	if (tmigr_is_not_available(tmc))
		return;
	/* Neither this group's migrator nor due for the tree. */
	if (!tmigr_check_migrator(tmc->tmgroup, tmc->groupmask) && READ_ONCE(tmc->wakeup) == TMIGR_NEVER)
		return;

	data.now = now;
	data.basej = basej;
	data.firstexp = TMIGR_NEVER;
	data.childmask = tmc->groupmask;
	__walk_groups(&tmigr_handle_remote_up, &data, tmc);

	raw_spin_lock_irq(&tmc->lock);
	WRITE_ONCE(tmc->wakeup, data.firstexp);
	raw_spin_unlock_irq(&tmc->lock);
}

void tmigr_online_cpu(struct tmigr_cpu *tmc, bool idle)
{
	raw_spin_lock_irq(&tmc->lock);
	trace_tmigr_cpu_online(tmc);
	tmc->idle = idle;
	if (!idle)
		__tmigr_cpu_activate(tmc);
	tmc->online = true;
	raw_spin_unlock_irq(&tmc->lock);
}

u64 tmigr_offline_cpu(struct tmigr_cpu *tmc)
{
	u64 firstexp;

	raw_spin_lock_irq(&tmc->lock);
	tmc->online = false;
	WRITE_ONCE(tmc->wakeup, TMIGR_NEVER);
	/* Not marked idle: its own timers move with the wheel's hot-plug
	 * code. */
	firstexp = __tmigr_cpu_deactivate(tmc, TMIGR_NEVER);
	trace_tmigr_cpu_offline(tmc);
	raw_spin_unlock_irq(&tmc->lock);
	return firstexp;
}

/* --- Entry points of the calling CPU --- */

extern "C" {

u64 tmigr_cpu_deactivate(u64 nextexp) { return tmigr_deactivate_cpu(this_cpu_ptr(&tmigr_cpu), nextexp); }

u64 tmigr_cpu_new_timer(u64 nextexp) { return tmigr_new_timer_cpu(this_cpu_ptr(&tmigr_cpu), nextexp); }

u64 tmigr_quick_check(u64 nextevt) { return tmigr_quick_check_cpu(this_cpu_ptr(&tmigr_cpu), nextevt); }

void tmigr_cpu_activate(void) { tmigr_activate_cpu(this_cpu_ptr(&tmigr_cpu)); }

bool tmigr_requires_handle_remote(void)
{
	struct tmigr_cpu *tmc = this_cpu_ptr(&tmigr_cpu);
	unsigned long basej;

	if (tmigr_is_not_available(tmc))
		return false;
	return tmigr_remote_due(tmc, get_jiffies_update(&basej));
}

void tmigr_handle_remote(void)
{
	struct tmigr_cpu *tmc = this_cpu_ptr(&tmigr_cpu);
	unsigned long basej;
	u64 now;

	if (tmigr_is_not_available(tmc))
		return;
	now = get_jiffies_update(&basej);
	tmigr_handle_remote_at(tmc, now, basej);
}

} // extern "C"
