// Memory pressure levels of memory groups: reclaim reports what it scanned
// and reclaimed in each group, and every window of 512 scanned pages gives
// a level (low, medium, critical) from the share it failed to reclaim.
// A group whose own reclaim struggles is put under socket pressure for a
// second; reclaim of a subtree signals the eventfd listeners of the group
// and its ancestors from a work item.
//
// Locking: sr_lock guards the four counts, fed by reclaim on any CPU;
// events_lock (a mutex) guards the listener list and is taken only from
// the work item and from registration, both in process context.
#include <korvu/eventfd.h>
#include <korvu/jiffies.h>
#include <korvu/memcontrol.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/workqueue.h>

#include "memcontrol-internal.h"

enum vmpressure_levels {
	VMPRESSURE_LOW = 0,
	VMPRESSURE_MEDIUM,
	VMPRESSURE_CRITICAL,
	VMPRESSURE_NUM_LEVELS,
};

enum vmpressure_modes {
	VMPRESSURE_NO_PASSTHROUGH = 0,
	VMPRESSURE_HIERARCHY,
	VMPRESSURE_LOCAL,
	VMPRESSURE_NUM_MODES,
};

struct vmpressure_event {
	struct eventfd_ctx *efd;
	enum vmpressure_levels level;
	enum vmpressure_modes mode;
	struct list_head node;
};

static const char *const vmpressure_str_levels[] = {"low", "medium", "critical"};
static const char *const vmpressure_str_modes[] = {"default", "hierarchy", "local"};

/* 32 x 16 pages: short enough to follow reclaim, long enough to smooth it. */
static const unsigned long vmpressure_win = 512;
static const unsigned int vmpressure_level_med = 60;
static const unsigned int vmpressure_level_critical = 95;
/* Scanning at this priority or below means reclaim is nearly out of pages. */
static const int vmpressure_level_critical_prio = 3;
/* How long a struggling group keeps its sockets under pressure. */
static const unsigned long vmpressure_socket_hold = HZ;

extern "C" {

struct vmpressure *memcg_to_vmpressure(struct mem_cgroup *memcg)
{
	if (!memcg)
		memcg = root_mem_cgroup;
	return memcg ? &memcg->vmpressure : nullptr;
}

struct mem_cgroup *vmpressure_to_memcg(struct vmpressure *vmpr)
{
	return container_of(vmpr, struct mem_cgroup, vmpressure);
}

static struct vmpressure *vmpressure_parent(struct vmpressure *vmpr)
{
	struct mem_cgroup *memcg = parent_memcg(vmpressure_to_memcg(vmpr));

	return memcg ? &memcg->vmpressure : nullptr;
}

int vmpressure_calc_level(unsigned long scanned, unsigned long reclaimed)
{
	unsigned long pressure = 0;

	/* Reclaim can free more than it scanned (whole large folios, pages
	 * freed meanwhile): that is no pressure at all. */
	if (reclaimed < scanned) {
		const unsigned long scale = scanned + reclaimed;

		pressure = (scale - (reclaimed * scale / scanned)) * 100 / scale;
	}
	if (pressure >= vmpressure_level_critical)
		return VMPRESSURE_CRITICAL;
	if (pressure >= vmpressure_level_med)
		return VMPRESSURE_MEDIUM;
	return VMPRESSURE_LOW;
}

/* Signals the listeners of one group; true if any was. Caller is the
 * work item. */
static bool vmpressure_event(struct vmpressure *vmpr, enum vmpressure_levels level, bool ancestor, bool signalled)
{
	struct vmpressure_event *ev;
	bool ret = false;

	Guard<struct mutex> g(&vmpr->events_lock);
	list_for_each_entry(ev, &vmpr->events, node) {
		if (ancestor && ev->mode == VMPRESSURE_LOCAL)
			continue;
		if (signalled && ev->mode == VMPRESSURE_NO_PASSTHROUGH)
			continue;
		if (level < ev->level)
			continue;
		eventfd_signal(ev->efd);
		ret = true;
	}
	return ret;
}

static void vmpressure_work_fn(struct work_struct *work)
{
	struct vmpressure *vmpr = container_of(work, struct vmpressure, work);
	unsigned long scanned, reclaimed;
	bool ancestor = false, signalled = false;

	{
		Guard<spinlock_t> g(&vmpr->sr_lock);
		scanned = vmpr->tree_scanned;
		if (!scanned)
			return;
		reclaimed = vmpr->tree_reclaimed;
		vmpr->tree_scanned = 0;
		vmpr->tree_reclaimed = 0;
	}
	const enum vmpressure_levels level = (enum vmpressure_levels)vmpressure_calc_level(scanned, reclaimed);

	do {
		if (vmpressure_event(vmpr, level, ancestor, signalled))
			signalled = true;
		ancestor = true;
	} while ((vmpr = vmpressure_parent(vmpr)));
}

void vmpressure(gfp_t gfp, struct mem_cgroup *memcg, bool tree, unsigned long scanned, unsigned long reclaimed)
{
	struct vmpressure *vmpr;

	if (mem_cgroup_disabled() || (!tree && !memcg_on_dfl()))
		return;
	/* Pressure in zones user space cannot relieve (atomic, zone-limited
	 * allocations) says nothing about its memory. */
	if (!(gfp & (__GFP_HIGHMEM | __GFP_MOVABLE | __GFP_IO | __GFP_FS)))
		return;
	if (!scanned)
		return;
	vmpr = memcg_to_vmpressure(memcg);
	if (!vmpr)
		return;
	if (tree) {
		bool full;
		{
			Guard<spinlock_t> g(&vmpr->sr_lock);
			vmpr->tree_scanned += scanned;
			vmpr->tree_reclaimed += reclaimed;
			full = vmpr->tree_scanned >= vmpressure_win;
		}
		if (full)
			schedule_work(&vmpr->work);
		return;
	}
	if (!memcg || memcg_is_root(memcg))
		return;
	{
		Guard<spinlock_t> g(&vmpr->sr_lock);
		scanned = vmpr->scanned += scanned;
		reclaimed = vmpr->reclaimed += reclaimed;
		if (scanned < vmpressure_win)
			return;
		vmpr->scanned = 0;
		vmpr->reclaimed = 0;
	}
	if (vmpressure_calc_level(scanned, reclaimed) > VMPRESSURE_LOW)
		WRITE_ONCE(memcg->socket_pressure, jiffies + vmpressure_socket_hold);
}

void vmpressure_prio(gfp_t gfp, struct mem_cgroup *memcg, int prio)
{
	if (prio > vmpressure_level_critical_prio)
		return;
	/* A full window with nothing reclaimed: critical. */
	vmpressure(gfp, memcg, true, vmpressure_win, 0);
}

int vmpressure_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args)
{
	struct vmpressure *vmpr = memcg_to_vmpressure(memcg);
	enum vmpressure_modes mode = VMPRESSURE_NO_PASSTHROUGH;
	char *spec, *spec_orig, *token;
	int level, ret;

	if (!vmpr)
		return -EINVAL;
	spec_orig = spec = kstrndup(args, 19, GFP_KERNEL);
	if (!spec)
		return -ENOMEM;
	token = strsep(&spec, ",");
	ret = match_string(vmpressure_str_levels, VMPRESSURE_NUM_LEVELS, token);
	if (ret < 0)
		goto out;
	level = ret;
	token = strsep(&spec, ",");
	if (token) {
		ret = match_string(vmpressure_str_modes, VMPRESSURE_NUM_MODES, token);
		if (ret < 0)
			goto out;
		mode = (enum vmpressure_modes)ret;
	}
	/* A third token names nothing. */
	if (spec) {
		ret = -EINVAL;
		goto out;
	}
	{
		struct vmpressure_event *ev = (struct vmpressure_event *)kzalloc(sizeof(*ev), GFP_KERNEL);

		if (!ev) {
			ret = -ENOMEM;
			goto out;
		}
		ev->efd = eventfd;
		ev->level = (enum vmpressure_levels)level;
		ev->mode = mode;
		Guard<struct mutex> g(&vmpr->events_lock);
		list_add_tail(&ev->node, &vmpr->events);
	}
	ret = 0;
out:
	kfree(spec_orig);
	return ret;
}

void vmpressure_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd)
{
	struct vmpressure *vmpr = memcg_to_vmpressure(memcg);
	struct vmpressure_event *ev;

	if (!vmpr)
		return;
	Guard<struct mutex> g(&vmpr->events_lock);
	list_for_each_entry(ev, &vmpr->events, node) {
		if (ev->efd != eventfd)
			continue;
		list_del(&ev->node);
		kfree(ev);
		break;
	}
}

void vmpressure_init(struct vmpressure *vmpr)
{
	spin_lock_init(&vmpr->sr_lock);
	mutex_init(&vmpr->events_lock);
	INIT_LIST_HEAD(&vmpr->events);
	INIT_WORK(&vmpr->work, vmpressure_work_fn);
}

void vmpressure_cleanup(struct vmpressure *vmpr)
{
	/* The work item may still be walking this group's listeners. */
	flush_work(&vmpr->work);
}

} // extern "C"
