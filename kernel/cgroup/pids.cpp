// The process-number controller: every task counts once in its cgroup and
// in each ancestor below the root, and a fork that would take any level
// past its limit fails with -EAGAIN. Moves are never refused. All counters
// are atomic and taken without locks.
#include <korvu/atomic.h>
#include <korvu/cgroup.h>
#include <korvu/fs.h>
#include <korvu/kstrtox.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "cgroup-internal.h"

// Both charging and uncharging walk from a task's own cgroup up the parent links, changing one
// atomic counter per level. The fork hook charges under a limit check and undoes its own work on
// refusal; the cancel and release hooks give a charged unit back. Migration charges the target and
// uncharges the source without looking at limits, so a count may stand above its limit, after
// which only forks are held back. Refused forks feed the event counters, and the control files
// read or set the same per-cgroup state.
#define PIDS_MAX (PID_MAX_LIMIT + 1ULL)
#define PIDS_MAX_STR "max"

enum pidcg_event {
	PIDCG_MAX,
	PIDCG_FORKFAIL,
	NR_PIDCG_EVENTS,
};

struct pids_cgroup {
	struct cgroup_subsys_state css;
	// Covers this cgroup and its descendants, and includes forks that are charged but not yet
	// finished.
	atomic64_t counter;
	atomic64_t limit;
	// Highest count recorded by a charge; uncharging never lowers it.
	s64 watermark;
	struct cgroup_file events_file;
	struct cgroup_file events_local_file;
	// Hierarchical: a refusal raises PIDCG_MAX in the cgroup whose limit was hit and in its
	// ancestors below the root.
	atomic64_t events[NR_PIDCG_EVENTS];
	atomic64_t events_local[NR_PIDCG_EVENTS];
};

static struct pids_cgroup *css_pids(struct cgroup_subsys_state *css)
{
	return container_of(css, struct pids_cgroup, css);
}

// Null marks the root. The charging loops test this and stop before the root, so the root's
// counter is never touched.
static struct pids_cgroup *parent_pids(struct pids_cgroup *pids)
{
	return pids->css.parent ? css_pids(pids->css.parent) : nullptr;
}

static struct cgroup_subsys_state *pids_css_alloc(struct cgroup_subsys_state *parent)
{
	struct pids_cgroup *pids = (struct pids_cgroup *)kzalloc(sizeof(*pids), GFP_KERNEL);

	if (!pids)
		return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
	// kzalloc leaves the limit at 0, which would refuse every fork, so a new cgroup has to be
	// opened up explicitly.
	atomic64_set(&pids->limit, PIDS_MAX);
	return &pids->css;
}

static void pids_css_free(struct cgroup_subsys_state *css) { kfree(css_pids(css)); }

static void pids_update_watermark(struct pids_cgroup *p, s64 nr_pids)
{
	/* Plain loads and stores: a racing update may be missed. */
	if (nr_pids > READ_ONCE(p->watermark))
		WRITE_ONCE(p->watermark, nr_pids);
}

static void pids_cancel(struct pids_cgroup *pids, int num)
{
	// A negative result means that an uncharge had no matching charge.
	WARN_ON_ONCE(atomic64_add_return(-num, &pids->counter) < 0);
}

static void pids_uncharge(struct pids_cgroup *pids, int num)
{
	for (struct pids_cgroup *p = pids; parent_pids(p); p = parent_pids(p))
		pids_cancel(p, num);
}

static void pids_charge(struct pids_cgroup *pids, int num)
{
	for (struct pids_cgroup *p = pids; parent_pids(p); p = parent_pids(p)) {
		s64 new_cnt = atomic64_add_return(num, &p->counter);

		pids_update_watermark(p, new_cnt);
	}
}

/* Charges num up the tree; on failure returns the level over its limit
 * with nothing left charged. */
static int pids_try_charge(struct pids_cgroup *pids, int num, struct pids_cgroup **fail)
{
	struct pids_cgroup *p, *q;

	for (p = pids; parent_pids(p); p = parent_pids(p)) {
		// Adding before comparing keeps two racing forks from both passing on the same old count.
		// With limit 5 and count 4, one sees 5 and passes, the other sees 6 and is refused.
		s64 new_cnt = atomic64_add_return(num, &p->counter);
		s64 limit = atomic64_read(&p->limit);

		if (new_cnt > limit) {
			*fail = p;
			goto revert;
		}
		pids_update_watermark(p, new_cnt);
	}
	return 0;

revert:
	// The refusing level p was charged too, so the loop gives back the levels below it and the
	// call after the loop gives back p. With B at 3 of 5 under A at 10 of 10, a fork raises B to 4
	// and A to 11, then restores 3 and 10.
	for (q = pids; q != p; q = parent_pids(q))
		pids_cancel(q, num);
	pids_cancel(p, num);
	return -EAGAIN;
}

static int pids_can_attach(struct cgroup_taskset *tset)
{
	struct cgroup_subsys_state *dst_css;
	struct task_struct *task;

	cgroup_taskset_for_each(task, dst_css, tset) {
		struct pids_cgroup *pids = css_pids(dst_css);
		struct pids_cgroup *old_pids = css_pids(task_css(task, pids_cgrp_id));

		// Ancestors shared by both cgroups gain one and lose one, so their count ends unchanged.
		pids_charge(pids, 1);
		pids_uncharge(old_pids, 1);
	}
	return 0;
}

static void pids_cancel_attach(struct cgroup_taskset *tset)
{
	struct cgroup_subsys_state *dst_css;
	struct task_struct *task;

	cgroup_taskset_for_each(task, dst_css, tset) {
		struct pids_cgroup *pids = css_pids(dst_css);
		// The task has not been switched over, so task_css still names the source, just as it did
		// in pids_can_attach.
		struct pids_cgroup *old_pids = css_pids(task_css(task, pids_cgrp_id));

		pids_charge(old_pids, 1);
		pids_uncharge(pids, 1);
	}
}

static bool pids_local_events(void)
{
	return !cgroup_subsys_on_dfl_key[pids_cgrp_id] || (cgrp_dfl_root.flags & CGRP_ROOT_PIDS_LOCAL_EVENTS);
}

static void pids_event(struct pids_cgroup *pids_forking, struct pids_cgroup *pids_over_limit)
{
	struct pids_cgroup *p = pids_forking;

	// Only the first refused fork in each cgroup is logged, which keeps a fork storm from flooding
	// the log. If the buffer cannot be allocated, only the message is lost.
	if (atomic64_inc_return(&p->events_local[PIDCG_FORKFAIL]) == 1) {
		char *buf = (char *)kmalloc(PATH_MAX, GFP_ATOMIC);

		if (buf && cgroup_path_ns(p->css.cgroup, buf, PATH_MAX, &init_cgroup_ns) >= 0)
			pr_info("cgroup: fork rejected by pids controller in %s\n", buf);
		kfree(buf);
	}
	if (pids_local_events()) {
		cgroup_file_notify(&p->events_local_file);
		return;
	}
	// The limit that was hit may belong to an ancestor, so this count goes to that level, while
	// PIDCG_FORKFAIL went to the forking cgroup.
	atomic64_inc(&pids_over_limit->events_local[PIDCG_MAX]);
	cgroup_file_notify(&pids_over_limit->events_local_file);
	for (p = pids_over_limit; parent_pids(p); p = parent_pids(p)) {
		atomic64_inc(&p->events[PIDCG_MAX]);
		cgroup_file_notify(&p->events_file);
	}
}

static int pids_can_fork(struct task_struct *task, struct css_set *cset)
{
	struct pids_cgroup *pids, *pids_over_limit = nullptr;
	int err;

	// The cgroup comes from cset, and pids_cancel_fork uses cset too, so a cancelled fork gives
	// back exactly the levels charged here.
	pids = css_pids(cset->subsys[pids_cgrp_id]);
	err = pids_try_charge(pids, 1, &pids_over_limit);
	if (err)
		pids_event(pids, pids_over_limit);
	return err;
}

static void pids_cancel_fork(struct task_struct *task, struct css_set *cset)
{
	pids_uncharge(css_pids(cset->subsys[pids_cgrp_id]), 1);
}

static void pids_release(struct task_struct *task)
{
	pids_uncharge(css_pids(task_css(task, pids_cgrp_id)), 1);
}

static ssize_t pids_max_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct pids_cgroup *pids = css_pids(of_css(of));
	long long limit;
	int err;

	// Without trimming, the newline that echo appends would keep "max" from matching.
	buf = strim(buf);
	if (!strcmp(buf, PIDS_MAX_STR)) {
		limit = PIDS_MAX;
		goto set_limit;
	}
	err = kstrtoll(buf, 0, &limit);
	if (err)
		return err;
	// Numbers from 0 to PID_MAX_LIMIT are accepted; PIDS_MAX itself can only be set by writing
	// "max". A limit below the current count is valid and removes no task.
	if (limit < 0 || limit >= (long long)PIDS_MAX)
		return -EINVAL;
set_limit:
	/* Forks racing with the change may still see the old limit. */
	atomic64_set(&pids->limit, limit);
	return (ssize_t)nbytes;
}

static int pids_max_show(struct seq_file *sf, void *v)
{
	s64 limit = atomic64_read(&css_pids(seq_css(sf))->limit);

	if (limit >= (s64)PIDS_MAX)
		seq_printf(sf, "%s\n", PIDS_MAX_STR);
	else
		seq_printf(sf, "%lld\n", (long long)limit);
	return 0;
}

static s64 pids_current_read(struct cgroup_subsys_state *css, struct cftype *cft)
{
	return atomic64_read(&css_pids(css)->counter);
}

static s64 pids_peak_read(struct cgroup_subsys_state *css, struct cftype *cft)
{
	return READ_ONCE(css_pids(css)->watermark);
}

static int __pids_events_show(struct seq_file *sf, bool local)
{
	struct pids_cgroup *pids = css_pids(seq_css(sf));
	enum pidcg_event pe = PIDCG_MAX;
	atomic64_t *events;

	// In this mode the value shown is the number of forks refused to tasks of this very cgroup,
	// whatever local says.
	if (pids_local_events()) {
		events = pids->events_local;
		pe = PIDCG_FORKFAIL;
	} else {
		events = local ? pids->events_local : pids->events;
	}
	seq_printf(sf, "max %lld\n", (long long)atomic64_read(&events[pe]));
	return 0;
}

static int pids_events_show(struct seq_file *sf, void *v) { return __pids_events_show(sf, false); }
static int pids_events_local_show(struct seq_file *sf, void *v) { return __pids_events_show(sf, true); }

// file_offset tells the cgroup core where to keep the handle that cgroup_file_notify later uses to
// wake watchers of that file.
static struct cftype pids_files[] = {
	{
		.name = "max",
		.flags = CFTYPE_NOT_ON_ROOT,
		.seq_show = pids_max_show,
		.write = pids_max_write,
	},
	{
		.name = "current",
		.flags = CFTYPE_NOT_ON_ROOT,
		.read_s64 = pids_current_read,
	},
	{
		.name = "peak",
		.flags = CFTYPE_NOT_ON_ROOT,
		.read_s64 = pids_peak_read,
	},
	{
		.name = "events",
		.flags = CFTYPE_NOT_ON_ROOT,
		.file_offset = offsetof(struct pids_cgroup, events_file),
		.seq_show = pids_events_show,
	},
	{
		.name = "events.local",
		.flags = CFTYPE_NOT_ON_ROOT,
		.file_offset = offsetof(struct pids_cgroup, events_local_file),
		.seq_show = pids_events_local_show,
	},
	{},
};

static struct cftype pids_files_legacy[] = {
	{
		.name = "max",
		.flags = CFTYPE_NOT_ON_ROOT,
		.seq_show = pids_max_show,
		.write = pids_max_write,
	},
	{
		.name = "current",
		.flags = CFTYPE_NOT_ON_ROOT,
		.read_s64 = pids_current_read,
	},
	{
		.name = "peak",
		.flags = CFTYPE_NOT_ON_ROOT,
		.read_s64 = pids_peak_read,
	},
	{
		.name = "events",
		.flags = CFTYPE_NOT_ON_ROOT,
		.file_offset = offsetof(struct pids_cgroup, events_file),
		.seq_show = pids_events_show,
	},
	{},
};

extern "C" {
// With threaded set, threads of one process may sit in different cgroups; this works because each
// thread is a task charged on its own.
struct cgroup_subsys pids_cgrp_subsys = {
	.css_alloc = pids_css_alloc,
	.css_free = pids_css_free,
	.can_attach = pids_can_attach,
	.cancel_attach = pids_cancel_attach,
	.can_fork = pids_can_fork,
	.cancel_fork = pids_cancel_fork,
	.release = pids_release,
	.threaded = true,
	.dfl_cftypes = pids_files,
	.legacy_cftypes = pids_files_legacy,
};
}
