// Tasks in control groups: iterating a css's tasks, moving tasks between
// cgroups (collect sources, prepare destinations, execute under the
// controllers' veto), the fork, exit and release hooks, "cgroup.kill",
// the lookups by descriptor, id and path, and the per-process "cgroup"
// file of /proc.
#include <korvu/cgroup.h>
#include <korvu/cpu.h>
#include <korvu/cred.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/kstrtox.h>
#include <korvu/namei.h>
#include <korvu/nsproxy.h>
#include <korvu/pid.h>
#include <korvu/pid_namespace.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <trace/events/cgroup.h>

#include "cgroup-internal.h"

// Tracks which cgroups a task is in through css_sets, the shared objects that tasks point at. A
// migration is a fixed sequence over one cgroup_mgctx: cgroup_migrate_add_src collects source
// sets, cgroup_migrate_prepare_dst finds their targets, cgroup_migrate moves the tasks and
// cgroup_migrate_finish drops the references, also after an error. css_set_lock guards the task
// lists, cgroup_mutex serializes migrations, and cgroup_threadgroup_rwsem holds off forks while a
// thread group moves. Iterators can drop css_set_lock between steps because they pin their set and
// are pushed on when their next task leaves it.
#define PF_NO_SETAFFINITY_FLAG 0x04000000

extern "C" {

/* --- Task counts --- */

int __cgroup_task_count(const struct cgroup *cgrp)
{
	struct cgrp_cset_link *link;
	int count = 0;

	lockdep_assert_held(&css_set_lock);
	// Tasks are counted per set and a cgroup can be linked to several sets, so sets of 3 and 5
	// tasks give 8.
	list_for_each_entry(link, &cgrp->cset_links, cset_link)
		count += link->cset->nr_tasks;
	return count;
}

int cgroup_task_count(const struct cgroup *cgrp)
{
	int count;

	spin_lock_irq(&css_set_lock);
	count = __cgroup_task_count(cgrp);
	spin_unlock_irq(&css_set_lock);
	return count;
}

} // extern "C"

/* --- Task iteration --- */

static struct css_set *css_task_iter_next_css_set(struct css_task_iter *it)
{
	struct list_head *l;
	struct cgrp_cset_link *link;
	struct css_set *cset;

	lockdep_assert_held(&css_set_lock);

	// In a threaded walk, the sets on the current domain set's threaded_csets come before the next
	// set of the outer list.
	if (it->tcset_pos) {
		l = it->tcset_pos->next;
		if (l != it->tcset_head) {
			it->tcset_pos = l;
			return container_of(l, struct css_set, threaded_csets_node);
		}
		it->tcset_pos = nullptr;
	}

	l = it->cset_pos->next;
	if (l == it->cset_head) {
		it->cset_pos = nullptr;
		return nullptr;
	}
	if (it->ss) {
		cset = css_set_of_e_cset_node(l, it->ss->id);
	} else {
		link = list_entry(l, struct cgrp_cset_link, cset_link);
		cset = link->cset;
	}
	it->cset_pos = l;

	// The domain set itself is returned first; both threaded positions start at its list head, so
	// the next call begins with the first threaded set. The reference keeps that head valid while
	// css_set_lock is dropped, and the previous domain set is put only now that its list is
	// finished.
	if (it->flags & CSS_TASK_ITER_THREADED) {
		if (it->cur_dcset)
			put_css_set_locked(it->cur_dcset);
		it->cur_dcset = cset;
		css_set_get(cset);
		it->tcset_head = &cset->threaded_csets;
		it->tcset_pos = &cset->threaded_csets;
	}
	return cset;
}

// Moves to the next set with a task on one of its three lists, or clears task_pos when none is
// left. The order tasks, mg_tasks, dying_tasks must match the order in which css_task_iter_advance
// crosses the lists, or tasks would be missed.
static void css_task_iter_advance_css_set(struct css_task_iter *it)
{
	struct css_set *cset;

	lockdep_assert_held(&css_set_lock);
	while ((cset = css_task_iter_next_css_set(it))) {
		if (!list_empty(&cset->tasks)) {
			it->cur_tasks_head = &cset->tasks;
			break;
		} else if (!list_empty(&cset->mg_tasks)) {
			it->cur_tasks_head = &cset->mg_tasks;
			break;
		} else if (!list_empty(&cset->dying_tasks)) {
			it->cur_tasks_head = &cset->dying_tasks;
			break;
		}
	}
	if (!cset) {
		it->task_pos = nullptr;
		return;
	}
	it->task_pos = it->cur_tasks_head->next;

	/* The pinned set stays on the cgroup's lists, so the positions stay
	 * valid while the lock is dropped between steps. */
	if (it->cur_cset) {
		list_del(&it->iters_node);
		put_css_set_locked(it->cur_cset);
	}
	css_set_get(cset);
	it->cur_cset = cset;
	list_add(&it->iters_node, &cset->task_iters);
}

// Steps task_pos to the next task that passes the filters in flags. A null task_pos means a walk
// not yet begun or one that has ended; at the end cset_pos is null too, so this must not be called
// again, which css_task_iter_next ensures by testing task_pos.
static void css_task_iter_advance(struct css_task_iter *it)
{
	struct task_struct *task;

	lockdep_assert_held(&css_set_lock);
repeat:
	if (it->task_pos) {
		// A skip has already put task_pos on the following entry, so only the flag is cleared;
		// stepping again would lose that task.
		if (it->flags & CSS_TASK_ITER_SKIPPED)
			it->flags &= ~CSS_TASK_ITER_SKIPPED;
		else
			it->task_pos = it->task_pos->next;

		// These are three separate tests because an empty list's next is its own head: with
		// mg_tasks and dying_tasks empty, one pass falls through all three and goes on to the next
		// set.
		if (it->task_pos == &it->cur_cset->tasks) {
			it->cur_tasks_head = &it->cur_cset->mg_tasks;
			it->task_pos = it->cur_tasks_head->next;
		}
		if (it->task_pos == &it->cur_cset->mg_tasks) {
			it->cur_tasks_head = &it->cur_cset->dying_tasks;
			it->task_pos = it->cur_tasks_head->next;
		}
		if (it->task_pos == &it->cur_cset->dying_tasks)
			css_task_iter_advance_css_set(it);
	} else {
		css_task_iter_advance_css_set(it);
	}

	if (!it->task_pos)
		return;

	task = list_entry(it->task_pos, struct task_struct, cg_list);
	if (it->flags & CSS_TASK_ITER_PROCS) {
		if (!thread_group_leader(task))
			goto repeat;
		/* A dead leader stands for its process while threads live. */
		if (it->cur_tasks_head == &it->cur_cset->dying_tasks && !atomic_read(&task->signal->live))
			goto repeat;
	} else {
		if (it->cur_tasks_head == &it->cur_cset->dying_tasks)
			goto repeat;
	}
}

extern "C" {

// Positions the walk on its first task without taking a reference on that task; css_task_iter_next
// does so. The struct is zeroed, so an earlier walk must be closed with css_task_iter_end first,
// or its references are lost.
void css_task_iter_start(struct cgroup_subsys_state *css, unsigned int flags, struct css_task_iter *it)
{
	unsigned long irqflags;

	memset(it, 0, sizeof(*it));
	spin_lock_irqsave(&css_set_lock, irqflags);
	it->ss = css->ss;
	it->flags = flags;
	if (css->ss)
		it->cset_pos = &css->cgroup->e_csets[css->ss->id];
	else
		it->cset_pos = &css->cgroup->cset_links;
	it->cset_head = it->cset_pos;
	css_task_iter_advance(it);
	spin_unlock_irqrestore(&css_set_lock, irqflags);
}

// Returns the next task, or null at the end, with a reference that lasts until the following call
// or css_task_iter_end. The position moves on before the return, so the task handed out may leave
// its set without disturbing the walk.
struct task_struct *css_task_iter_next(struct css_task_iter *it)
{
	unsigned long irqflags;

	if (it->cur_task) {
		put_task_struct(it->cur_task);
		it->cur_task = nullptr;
	}
	spin_lock_irqsave(&css_set_lock, irqflags);
	// A skip may have left task_pos on an entry the filters have not seen, such as a non-leader in
	// a process walk, so one advance call checks it first.
	if (it->flags & CSS_TASK_ITER_SKIPPED)
		css_task_iter_advance(it);
	if (it->task_pos) {
		it->cur_task = list_entry(it->task_pos, struct task_struct, cg_list);
		get_task_struct(it->cur_task);
		css_task_iter_advance(it);
	}
	spin_unlock_irqrestore(&css_set_lock, irqflags);
	return it->cur_task;
}

void css_task_iter_end(struct css_task_iter *it)
{
	unsigned long irqflags;

	if (it->cur_cset) {
		spin_lock_irqsave(&css_set_lock, irqflags);
		list_del(&it->iters_node);
		put_css_set_locked(it->cur_cset);
		spin_unlock_irqrestore(&css_set_lock, irqflags);
	}
	if (it->cur_dcset)
		css_set_put(it->cur_dcset);
	if (it->cur_task)
		put_task_struct(it->cur_task);
}

/* --- Reading "cgroup.procs" and "cgroup.threads" --- */

void cgroup_procs_release(struct kernfs_open_file *of)
{
	struct cgroup_file_ctx *ctx = (struct cgroup_file_ctx *)of->priv;

	if (ctx->procs.started)
		css_task_iter_end(&ctx->procs.iter);
}

void *cgroup_procs_next(struct seq_file *s, void *v, loff_t *pos)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)s->private_;
	struct cgroup_file_ctx *ctx = (struct cgroup_file_ctx *)of->priv;

	if (pos)
		(*pos)++;
	return css_task_iter_next(&ctx->procs.iter);
}

static void *__cgroup_procs_start(struct seq_file *s, loff_t *pos, unsigned int iter_flags)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)s->private_;
	struct cgroup *cgrp = cgroup_of(of);
	struct cgroup_file_ctx *ctx = (struct cgroup_file_ctx *)of->priv;
	struct css_task_iter *it = &ctx->procs.iter;

	// The first read opens the iterator, a return to offset 0 closes it and starts over, and a
	// later read resumes with the task the iterator still holds.
	if (!ctx->procs.started) {
		if (WARN_ON_ONCE((*pos)))
			return ERR_PTR(-EINVAL);
		css_task_iter_start(&cgrp->self, iter_flags, it);
		ctx->procs.started = true;
	} else if (!(*pos)) {
		css_task_iter_end(it);
		css_task_iter_start(&cgrp->self, iter_flags, it);
	} else {
		return it->cur_task;
	}
	return cgroup_procs_next(s, nullptr, nullptr);
}

void *cgroup_procs_start(struct seq_file *s, loff_t *pos)
{
	struct cgroup *cgrp = cgroup_of((struct kernfs_open_file *)s->private_);

	/* The processes of a threaded subtree belong to its domain. */
	if (cgroup_is_threaded(cgrp))
		return ERR_PTR(-EOPNOTSUPP);
	return __cgroup_procs_start(s, pos, CSS_TASK_ITER_PROCS | CSS_TASK_ITER_THREADED);
}

void *cgroup_threads_start(struct seq_file *s, loff_t *pos) { return __cgroup_procs_start(s, pos, 0); }

int cgroup_procs_show(struct seq_file *s, void *v)
{
	seq_printf(s, "%d\n", task_pid_vnr((struct task_struct *)v));
	return 0;
}

/* --- Migration --- */

int cgroup_migrate_vet_dst(struct cgroup *dst_cgrp)
{
	if (!cgroup_on_dfl(dst_cgrp))
		return 0;
	if (!cgroup_is_valid_domain(dst_cgrp->dom_cgrp))
		return -EOPNOTSUPP;
	// The order matters: mixable and threaded cgroups and possible thread roots are accepted
	// before subtree_control is looked at, which leaves -EBUSY for plain domains that hand
	// controllers to their children.
	if (cgroup_is_mixable(dst_cgrp) || cgroup_is_threaded(dst_cgrp))
		return 0;
	/* A cgroup that may still become a thread root may take tasks. */
	if (cgroup_can_be_thread_root(dst_cgrp))
		return 0;
	/* No task competes with children for domain resources. */
	if (dst_cgrp->subtree_control)
		return -EBUSY;
	return 0;
}

// Marks a set as a source and takes a reference, which cgroup_migrate_finish drops, or
// cgroup_migrate_prepare_dst if the set is already in place. Threads of a group often share a set,
// so one that is already on a preload list is skipped instead of being referenced twice.
void cgroup_migrate_add_src(struct css_set *src_cset, struct cgroup *dst_cgrp, struct cgroup_mgctx *mgctx)
{
	struct cgroup *src_cgrp;

	lockdep_assert_held(&cgroup_mutex);
	lockdep_assert_held(&css_set_lock);
	if (src_cset->dead)
		return;
	if (!list_empty(&src_cset->mg_src_preload_node))
		return;
	src_cgrp = css_set_cgroup_in_root(src_cset, dst_cgrp->root);
	WARN_ON(src_cset->mg_src_cgrp);
	WARN_ON(src_cset->mg_dst_cgrp);
	WARN_ON(!list_empty(&src_cset->mg_tasks));
	WARN_ON(!list_empty(&src_cset->mg_node));
	src_cset->mg_src_cgrp = src_cgrp;
	src_cset->mg_dst_cgrp = dst_cgrp;
	css_set_get(src_cset);
	list_add_tail(&src_cset->mg_src_preload_node, &mgctx->preloaded_src_csets);
}

// Must run after cgroup_migrate_prepare_dst even when that failed halfway. The mg_ pointers are
// cleared because the next migration warns about stale ones, and cgroup_migrate_add_task takes a
// non-null mg_src_cgrp as the mark of a source set.
void cgroup_migrate_finish(struct cgroup_mgctx *mgctx)
{
	struct css_set *cset, *tmp_cset;

	lockdep_assert_held(&cgroup_mutex);
	spin_lock_irq(&css_set_lock);
	list_for_each_entry_safe(cset, tmp_cset, &mgctx->preloaded_src_csets, mg_src_preload_node) {
		cset->mg_src_cgrp = nullptr;
		cset->mg_dst_cgrp = nullptr;
		cset->mg_dst_cset = nullptr;
		list_del_init(&cset->mg_src_preload_node);
		put_css_set_locked(cset);
	}
	list_for_each_entry_safe(cset, tmp_cset, &mgctx->preloaded_dst_csets, mg_dst_preload_node) {
		cset->mg_src_cgrp = nullptr;
		cset->mg_dst_cgrp = nullptr;
		cset->mg_dst_cset = nullptr;
		list_del_init(&cset->mg_dst_preload_node);
		put_css_set_locked(cset);
	}
	spin_unlock_irq(&css_set_lock);
}

// Looks up a destination set for each source and gathers in ss_mask the controllers whose css
// changes, so only those are consulted about the move. On -ENOMEM the destinations found so far
// stay listed for cgroup_migrate_finish to release.
int cgroup_migrate_prepare_dst(struct cgroup_mgctx *mgctx)
{
	struct css_set *src_cset, *tmp_cset;

	lockdep_assert_held(&cgroup_mutex);
	list_for_each_entry_safe(src_cset, tmp_cset, &mgctx->preloaded_src_csets, mg_src_preload_node) {
		struct css_set *dst_cset;
		struct cgroup_subsys *ss;
		int ssid;

		dst_cset = find_css_set(src_cset, src_cset->mg_dst_cgrp);
		if (!dst_cset)
			return -ENOMEM;
		WARN_ON_ONCE(src_cset->mg_dst_cset || dst_cset->mg_dst_cset);

		/* Tasks already where they belong are dropped before any task
		 * is touched. */
		if (src_cset == dst_cset) {
			// With mg_src_cgrp null, cgroup_migrate_add_task leaves these tasks alone. Two puts
			// follow: one for the reference from cgroup_migrate_add_src, one for the reference
			// from find_css_set.
			src_cset->mg_src_cgrp = nullptr;
			src_cset->mg_dst_cgrp = nullptr;
			list_del_init(&src_cset->mg_src_preload_node);
			css_set_put(src_cset);
			css_set_put(dst_cset);
			continue;
		}
		src_cset->mg_dst_cset = dst_cset;
		// The list keeps one reference per destination; when two sources lead to the same set, the
		// second lookup's reference is dropped.
		if (list_empty(&dst_cset->mg_dst_preload_node))
			list_add_tail(&dst_cset->mg_dst_preload_node, &mgctx->preloaded_dst_csets);
		else
			css_set_put(dst_cset);
		// If the csses at ids 1 and 4 differ, ss_mask gains 2 + 16 = 18.
		for_each_subsys(ss, ssid)
			if (src_cset->subsys[ssid] != dst_cset->subsys[ssid])
				mgctx->ss_mask |= 1 << ssid;
	}
	return 0;
}

// Moves the task to its set's mg_tasks and puts the source and destination sets on the taskset
// lists that the controllers walk. Exiting tasks stay behind, as do tasks whose set is not marked
// as a source.
void cgroup_migrate_add_task(struct task_struct *task, struct cgroup_mgctx *mgctx)
{
	struct css_set *cset;

	lockdep_assert_held(&css_set_lock);
	if (task->flags & PF_EXITING)
		return;
	WARN_ON_ONCE(list_empty(&task->cg_list));
	cset = task_css_set(task);
	if (!cset->mg_src_cgrp)
		return;
	mgctx->tset.nr_tasks++;
	// Iterators about to return this task must be pushed past it while its link still leads to the
	// old neighbour.
	css_set_skip_task_iters(cset, task);
	list_move_tail(&task->cg_list, &cset->mg_tasks);
	if (list_empty(&cset->mg_node))
		list_add_tail(&cset->mg_node, &mgctx->tset.src_csets);
	if (list_empty(&cset->mg_dst_cset->mg_node))
		list_add_tail(&cset->mg_dst_cset->mg_node, &mgctx->tset.dst_csets);
}

// Continues from the cur_cset and cur_task stored by the previous call, where a null cur_task
// means the start of a set, and returns null after the last set. The css handed back is the one
// for tset->ssid, so that must be set before a controller is called.
struct task_struct *cgroup_taskset_next(struct cgroup_taskset *tset, struct cgroup_subsys_state **dst_cssp)
{
	struct css_set *cset = tset->cur_cset;
	struct task_struct *task = tset->cur_task;

	while (&cset->mg_node != tset->csets) {
		/* Nodes are compared before they are taken for tasks: the list
		 * head is none. */
		struct list_head *node = task ? task->cg_list.next : cset->mg_tasks.next;

		if (node != &cset->mg_tasks) {
			task = list_entry(node, struct task_struct, cg_list);
			tset->cur_cset = cset;
			tset->cur_task = task;
			/* Before the commit the walk is over sources. */
			if (cset->mg_dst_cset)
				*dst_cssp = cset->mg_dst_cset->subsys[tset->ssid];
			else
				*dst_cssp = cset->subsys[tset->ssid];
			return task;
		}
		if (cset->mg_node.next == tset->csets)
			break;
		cset = list_next_entry(cset, mg_node);
		task = nullptr;
	}
	return nullptr;
}

struct task_struct *cgroup_taskset_first(struct cgroup_taskset *tset, struct cgroup_subsys_state **dst_cssp)
{
	if (list_empty(tset->csets))
		return nullptr;
	tset->cur_cset = list_first_entry(tset->csets, struct css_set, mg_node);
	tset->cur_task = nullptr;
	return cgroup_taskset_next(tset, dst_cssp);
}

// Asks the affected controllers, moves the tasks, then informs the controllers through attach.
// After a veto no task has changed its set, and the controllers asked earlier get cancel_attach.
// Both outcomes share the exit path, which returns the tasks to the normal lists and leaves the
// taskset empty and pointing at src_csets.
int cgroup_migrate_execute(struct cgroup_mgctx *mgctx)
{
	struct cgroup_taskset *tset = &mgctx->tset;
	struct cgroup_subsys *ss;
	struct task_struct *task, *tmp_task;
	struct css_set *cset, *tmp_cset;
	int ssid, failed_ssid = 0, ret = 0;

	if (tset->nr_tasks) {
		do_each_subsys_mask(ss, ssid, mgctx->ss_mask) {
			if (ss->can_attach) {
				tset->ssid = ssid;
				ret = ss->can_attach(tset);
				if (ret) {
					failed_ssid = ssid;
					goto out_cancel_attach;
				}
			}
		} while_each_subsys_mask();
	}

	/* Nothing fails past the veto. */
	spin_lock_irq(&css_set_lock);
	list_for_each_entry(cset, &tset->src_csets, mg_node) {
		list_for_each_entry_safe(task, tmp_task, &cset->mg_tasks, cg_list) {
			struct css_set *from_cset = task_css_set(task);
			struct css_set *to_cset = cset->mg_dst_cset;

			// The task's pointer carries one reference on its set. The new set is therefore pinned
			// before the move, and the old one is put last, after its final use here.
			css_set_get(to_cset);
			to_cset->nr_tasks++;
			css_set_move_task(task, from_cset, to_cset, true);
			from_cset->nr_tasks--;
			cgroup_freezer_migrate_task(task, from_cset->dfl_cgrp, to_cset->dfl_cgrp);
			put_css_set_locked(from_cset);
		}
	}
	spin_unlock_irq(&css_set_lock);

	// From here the taskset walk covers the destinations; their mg_dst_cset is null, so
	// cgroup_taskset_next reports their own csses.
	tset->csets = &tset->dst_csets;
	if (tset->nr_tasks) {
		do_each_subsys_mask(ss, ssid, mgctx->ss_mask) {
			if (ss->attach) {
				tset->ssid = ssid;
				ss->attach(tset);
			}
		} while_each_subsys_mask();
	}
	ret = 0;
	goto out_release_tset;

out_cancel_attach:
	if (tset->nr_tasks) {
		do_each_subsys_mask(ss, ssid, mgctx->ss_mask) {
			// With controllers 1, 3 and 4 in the mask and 3 refusing, only 1 is cancelled: 3
			// reported the failure itself and 4 was never asked.
			if (ssid == failed_ssid)
				break;
			if (ss->cancel_attach) {
				tset->ssid = ssid;
				ss->cancel_attach(tset);
			}
		} while_each_subsys_mask();
	}
out_release_tset:
	spin_lock_irq(&css_set_lock);
	// After a commit the tasks sit on the destination sets, after a veto still on the sources;
	// joining the lists lets one loop handle both.
	list_splice_init(&tset->dst_csets, &tset->src_csets);
	list_for_each_entry_safe(cset, tmp_cset, &tset->src_csets, mg_node) {
		list_splice_tail_init(&cset->mg_tasks, &cset->tasks);
		list_del_init(&cset->mg_node);
	}
	spin_unlock_irq(&css_set_lock);
	tset->nr_tasks = 0;
	tset->csets = &tset->src_csets;
	return ret;
}

int cgroup_migrate(struct task_struct *leader, bool threadgroup, struct cgroup_mgctx *mgctx)
{
	struct task_struct *task;

	spin_lock_irq(&css_set_lock);
	if (threadgroup) {
		for_each_thread(leader, task)
			cgroup_migrate_add_task(task, mgctx);
	} else {
		cgroup_migrate_add_task(leader, mgctx);
	}
	spin_unlock_irq(&css_set_lock);
	return cgroup_migrate_execute(mgctx);
}

// Runs the whole migration sequence for one task or one thread group. The caller holds
// cgroup_mutex and, for a thread group, cgroup_threadgroup_rwsem for writing, so that no new
// thread can appear between the pass that collects sets and the pass that collects tasks.
int cgroup_attach_task(struct cgroup *dst_cgrp, struct task_struct *leader, bool threadgroup)
{
	struct cgroup_mgctx mgctx = CGROUP_MGCTX_INIT(mgctx);
	struct task_struct *task;
	int ret;

	spin_lock_irq(&css_set_lock);
	rcu_read_lock();
	if (threadgroup) {
		for_each_thread(leader, task)
			cgroup_migrate_add_src(task_css_set(task), dst_cgrp, &mgctx);
	} else {
		cgroup_migrate_add_src(task_css_set(leader), dst_cgrp, &mgctx);
	}
	rcu_read_unlock();
	spin_unlock_irq(&css_set_lock);

	ret = cgroup_migrate_prepare_dst(&mgctx);
	if (!ret)
		ret = cgroup_migrate(leader, threadgroup, &mgctx);
	cgroup_migrate_finish(&mgctx);
	if (!ret)
		trace_cgroup_attach_task(dst_cgrp, nullptr, leader, threadgroup);
	return ret;
}

// The CPU hotplug lock comes first and is taken even when lock_threadgroup is false;
// cgroup_attach_unlock releases in reverse order.
void cgroup_attach_lock(bool lock_threadgroup)
{
	cpus_read_lock();
	if (lock_threadgroup)
		percpu_down_write(&cgroup_threadgroup_rwsem);
}

void cgroup_attach_unlock(bool lock_threadgroup)
{
	if (lock_threadgroup)
		percpu_up_write(&cgroup_threadgroup_rwsem);
	cpus_read_unlock();
}

// Parses the pid and returns the task with a reference and the attach locks held, both to be given
// up by cgroup_procs_write_finish. When an error pointer is returned no attach lock is held, so
// the finish call must be skipped. Pid 0 means the caller, and a thread-group write naming a plain
// thread is redirected to its leader.
struct task_struct *cgroup_procs_write_start(char *buf, bool threadgroup, bool *locked)
{
	struct task_struct *tsk;
	int pid;

	if (kstrtoint(strim(buf), 0, &pid) || pid < 0)
		return (struct task_struct *)ERR_PTR(-EINVAL);

	/* Only a thread moving itself skips the thread-group lock. */
	*locked = pid || threadgroup;
	cgroup_attach_lock(*locked);

	rcu_read_lock();
	if (pid) {
		tsk = find_task_by_vpid(pid);
		if (!tsk) {
			tsk = (struct task_struct *)ERR_PTR(-ESRCH);
			goto out_unlock_threadgroup;
		}
	} else {
		tsk = current;
	}
	if (threadgroup)
		tsk = tsk->group_leader;
	if ((tsk->flags & PF_NO_SETAFFINITY_FLAG) || tsk->no_cgroup_migration) {
		tsk = (struct task_struct *)ERR_PTR(-EINVAL);
		goto out_unlock_threadgroup;
	}
	get_task_struct(tsk);
	goto out_unlock_rcu;

out_unlock_threadgroup:
	cgroup_attach_unlock(*locked);
	*locked = false;
out_unlock_rcu:
	rcu_read_unlock();
	return tsk;
}

// The post_attach hooks run after the attach locks are released but with cgroup_mutex still held
// by __cgroup_procs_write, and also when the move was refused.
void cgroup_procs_write_finish(struct task_struct *task, bool locked)
{
	struct cgroup_subsys *ss;
	int ssid;

	put_task_struct(task);
	cgroup_attach_unlock(locked);
	for_each_subsys(ss, ssid)
		if (ss->post_attach)
			ss->post_attach();
}

// Checks write permission on the cgroup's procs file with the current credentials, which is why
// __cgroup_procs_write overrides them first.
static int cgroup_may_write(const struct cgroup *cgrp, struct super_block *sb)
{
	struct inode *inode;
	int ret;

	lockdep_assert_held(&cgroup_mutex);
	inode = kernfs_get_inode(sb, cgrp->procs_file.kn);
	if (!inode)
		return -ENOMEM;
	ret = inode_permission(&nop_mnt_idmap, inode, MAY_WRITE);
	iput(inode);
	return ret;
}

int cgroup_attach_permissions(struct cgroup *src_cgrp, struct cgroup *dst_cgrp, struct super_block *sb,
			      bool threadgroup, struct cgroup_namespace *ns)
{
	struct cgroup *com_cgrp = src_cgrp;
	int ret;

	lockdep_assert_held(&cgroup_mutex);
	// Climbs from the source until the destination lies below: for a move from /a/b to /a/c/d it
	// stops at /a.
	while (!cgroup_is_descendant(dst_cgrp, com_cgrp))
		com_cgrp = cgroup_parent(com_cgrp);
	/* Whoever may write the common ancestor's procs file may move the
	 * task between the two. */
	ret = cgroup_may_write(com_cgrp, sb);
	if (ret)
		return ret;
	// With namespace delegation both ends must lie under the namespace root; otherwise the cgroup
	// is reported as not existing.
	if (cgrp_dfl_root.flags & CGRP_ROOT_NS_DELEGATE) {
		struct cgroup *ns_root = ns->root_cset->dfl_cgrp;

		if (!cgroup_is_descendant(src_cgrp, ns_root) || !cgroup_is_descendant(dst_cgrp, ns_root))
			return -ENOENT;
	}
	ret = cgroup_migrate_vet_dst(dst_cgrp);
	if (ret)
		return ret;
	// A lone thread may move only between cgroups that share a domain, so that a process is not
	// split across two domains.
	if (!threadgroup && src_cgrp->dom_cgrp != dst_cgrp->dom_cgrp)
		return -EOPNOTSUPP;
	return 0;
}

int __cgroup_procs_write(struct kernfs_open_file *of, char *buf, bool threadgroup)
{
	struct cgroup_file_ctx *ctx = (struct cgroup_file_ctx *)of->priv;
	struct cgroup *src_cgrp, *dst_cgrp;
	struct task_struct *task;
	const struct cred *saved_cred;
	bool locked;
	int ret;

	dst_cgrp = cgroup_kn_lock_live(of->kn, false);
	if (!dst_cgrp)
		return -ENODEV;

	task = cgroup_procs_write_start(buf, threadgroup, &locked);
	ret = PTR_ERR_OR_ZERO(task);
	if (ret)
		goto out_unlock;

	spin_lock_irq(&css_set_lock);
	src_cgrp = task_cgroup_from_root(task, &cgrp_dfl_root);
	spin_unlock_irq(&css_set_lock);

	/* The opener's rights decide, so a descriptor passed on grants no
	 * more than its opener had. */
	saved_cred = override_creds(of->file->f_cred);
	ret = cgroup_attach_permissions(src_cgrp, dst_cgrp, of->file->f_path.dentry->d_sb, threadgroup, ctx->ns);
	revert_creds(saved_cred);
	if (ret)
		goto out_finish;

	ret = cgroup_attach_task(dst_cgrp, task, threadgroup);

out_finish:
	cgroup_procs_write_finish(task, locked);
out_unlock:
	cgroup_kn_unlock(of->kn);
	return ret;
}

ssize_t cgroup_procs_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	int ret = __cgroup_procs_write(of, buf, true);

	return ret ?: (ssize_t)nbytes;
}

ssize_t cgroup_threads_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	int ret = __cgroup_procs_write(of, buf, false);

	return ret ?: (ssize_t)nbytes;
}

int cgroup_attach_task_all(struct task_struct *from, struct task_struct *tsk)
{
	struct cgroup_root *root;
	int retval = 0;

	mutex_lock(&cgroup_mutex);
	cgroup_attach_lock(true);
	for_each_root(root) {
		struct cgroup *from_cgrp;

		spin_lock_irq(&css_set_lock);
		from_cgrp = task_cgroup_from_root(from, root);
		spin_unlock_irq(&css_set_lock);
		// The first error ends the loop; moves already made in earlier hierarchies stay in place.
		retval = cgroup_attach_task(from_cgrp, tsk, false);
		if (retval)
			break;
	}
	cgroup_attach_unlock(true);
	mutex_unlock(&cgroup_mutex);
	return retval;
}

/* --- Killing a subtree --- */

static void __cgroup_kill(struct cgroup *cgrp)
{
	struct css_task_iter it;
	struct task_struct *task;

	lockdep_assert_held(&cgroup_mutex);
	spin_lock_irq(&css_set_lock);
	// Raised before the walk: a fork that sampled the old number and links its child too late for
	// the walk sees the difference in cgroup_post_fork and kills the child there.
	cgrp->kill_seq++;
	spin_unlock_irq(&css_set_lock);

	css_task_iter_start(&cgrp->self, CSS_TASK_ITER_PROCS | CSS_TASK_ITER_THREADED, &it);
	while ((task = css_task_iter_next(&it))) {
		if (task->flags & PF_KTHREAD)
			continue;
		if (__fatal_signal_pending(task))
			continue;
		// One signal to the leader is enough, as SIGKILL ends the whole thread group.
		send_sig(SIGKILL, task, 0);
	}
	css_task_iter_end(&it);
}

ssize_t cgroup_kill_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct cgroup_subsys_state *css;
	struct cgroup *cgrp, *dsct;
	int kill, ret;

	ret = kstrtoint(strim(buf), 0, &kill);
	if (ret)
		return ret;
	if (kill != 1)
		return -ERANGE;
	cgrp = cgroup_kn_lock_live(of->kn, false);
	if (!cgrp)
		return -ENOENT;
	/* Killing acts on whole processes, which live in the domain. */
	if (cgroup_is_threaded(cgrp)) {
		ret = -EOPNOTSUPP;
	} else {
		cgroup_for_each_live_descendant_pre(dsct, css, cgrp)
			__cgroup_kill(dsct);
	}
	cgroup_kn_unlock(of->kn);
	return ret ?: (ssize_t)nbytes;
}

/* --- Fork, exit and release --- */

void cgroup_fork(struct task_struct *child)
{
	// A placeholder taken without a reference; cgroup_post_fork links the child to its real set.
	RCU_INIT_POINTER(child->cgroups, &init_css_set);
	INIT_LIST_HEAD(&child->cg_list);
}

static struct cgroup *cgroup_v1v2_get_from_file(struct file *f)
{
	struct cgroup_subsys_state *css;

	css = css_tryget_online_from_dir(f->f_path.dentry, nullptr);
	if (IS_ERR(css))
		return (struct cgroup *)css;
	return css->cgroup;
}

// Picks the child's css_set and samples kill_seq for cgroup_post_fork. On success the thread-group
// lock stays held for reading, and with CL_INTO_CGROUP cgroup_mutex as well, until
// cgroup_css_set_put_fork; on failure both are released here. The error label is reached only with
// CL_INTO_CGROUP, so its mutex_unlock matches the lock taken at the top.
static int cgroup_css_set_fork(struct kernel_clone_args *kargs)
{
	struct cgroup *dst_cgrp = nullptr;
	struct css_set *cset;
	struct super_block *sb;
	struct file *f;
	int ret;

	// The mutex comes before the thread-group lock, as on the attach path; the reverse order could
	// deadlock against a migration.
	if (kargs->flags & CL_INTO_CGROUP)
		mutex_lock(&cgroup_mutex);
	percpu_down_read(&cgroup_threadgroup_rwsem);

	spin_lock_irq(&css_set_lock);
	cset = task_css_set(current);
	css_set_get(cset);
	if (!(kargs->flags & CL_INTO_CGROUP))
		kargs->kill_seq = cset->dfl_cgrp->kill_seq;
	spin_unlock_irq(&css_set_lock);

	if (!(kargs->flags & CL_INTO_CGROUP)) {
		kargs->cset = cset;
		return 0;
	}

	f = fget_raw(kargs->cgroup);
	if (!f) {
		ret = -EBADF;
		goto err;
	}
	sb = f->f_path.dentry->d_sb;
	dst_cgrp = cgroup_v1v2_get_from_file(f);
	if (IS_ERR(dst_cgrp)) {
		ret = PTR_ERR(dst_cgrp);
		dst_cgrp = nullptr;
		goto err;
	}
	if (!cgroup_on_dfl(dst_cgrp)) {
		ret = -EBADF;
		goto err;
	}
	if (cgroup_is_dead(dst_cgrp)) {
		ret = -ENODEV;
		goto err;
	}
	ret = cgroup_may_write(dst_cgrp, sb);
	if (ret)
		goto err;
	// Forking into a cgroup is vetted like a migration from the parent's cgroup. Without CL_THREAD
	// the child is a new process, so the same-domain rule for single threads does not apply.
	ret = cgroup_attach_permissions(cset->dfl_cgrp, dst_cgrp, sb, !(kargs->flags & CL_THREAD),
					current->nsproxy->cgroup_ns);
	if (ret)
		goto err;
	kargs->cset = find_css_set(cset, dst_cgrp);
	if (!kargs->cset) {
		ret = -ENOMEM;
		goto err;
	}
	css_set_put(cset);
	fput(f);
	kargs->cgrp = dst_cgrp;
	spin_lock_irq(&css_set_lock);
	kargs->kill_seq = dst_cgrp->kill_seq;
	spin_unlock_irq(&css_set_lock);
	return 0;

err:
	percpu_up_read(&cgroup_threadgroup_rwsem);
	mutex_unlock(&cgroup_mutex);
	if (f)
		fput(f);
	if (dst_cgrp)
		cgroup_put(dst_cgrp);
	css_set_put(cset);
	if (kargs->cset)
		css_set_put(kargs->cset);
	kargs->cset = nullptr;
	return ret;
}

// Ends what cgroup_css_set_fork began, after a failed fork as well as a completed one. In the
// completed case kargs->cset is already null, because cgroup_post_fork has passed that reference
// to the child.
void cgroup_css_set_put_fork(struct kernel_clone_args *kargs)
{
	percpu_up_read(&cgroup_threadgroup_rwsem);
	if (kargs->cset) {
		css_set_put(kargs->cset);
		kargs->cset = nullptr;
	}
	if (kargs->flags & CL_INTO_CGROUP) {
		mutex_unlock(&cgroup_mutex);
		if (kargs->cgrp) {
			cgroup_put(kargs->cgrp);
			kargs->cgrp = nullptr;
		}
	}
}

// When this returns 0, the locks stay held and the caller must go on to either cgroup_cancel_fork
// or cgroup_post_fork; after an error they are already released.
int cgroup_can_fork(struct task_struct *child, struct kernel_clone_args *kargs)
{
	struct cgroup_subsys *ss;
	int i, j, ret;

	ret = cgroup_css_set_fork(kargs);
	if (ret)
		return ret;
	do_each_subsys_mask(ss, i, have_canfork_callback) {
		ret = ss->can_fork(child, kargs->cset);
		if (ret)
			goto out_revert;
	} while_each_subsys_mask();
	return 0;

out_revert:
	for_each_subsys(ss, j) {
		// Stops at the controller that refused: with i at 4, cancel_fork runs for ids 0 to 3.
		if (j >= i)
			break;
		if (ss->cancel_fork)
			ss->cancel_fork(child, kargs->cset);
	}
	cgroup_css_set_put_fork(kargs);
	return ret;
}

void cgroup_cancel_fork(struct task_struct *child, struct kernel_clone_args *kargs)
{
	struct cgroup_subsys *ss;
	int i;

	for_each_subsys(ss, i)
		if (ss->cancel_fork)
			ss->cancel_fork(child, kargs->cset);
	cgroup_css_set_put_fork(kargs);
}

void cgroup_post_fork(struct task_struct *child, struct kernel_clone_args *kargs)
{
	unsigned int cgrp_kill_seq = 0;
	unsigned long cgrp_flags = 0;
	bool kill = false;
	struct cgroup_subsys *ss;
	struct css_set *cset;
	int i;

	cset = kargs->cset;
	kargs->cset = nullptr;

	spin_lock_irq(&css_set_lock);
	/* The idle tasks are never linked. */
	if (likely(child->pid)) {
		if (kargs->cgrp) {
			cgrp_flags = kargs->cgrp->flags;
			cgrp_kill_seq = kargs->cgrp->kill_seq;
		} else {
			cgrp_flags = cset->dfl_cgrp->flags;
			cgrp_kill_seq = cset->dfl_cgrp->kill_seq;
		}
		WARN_ON_ONCE(!list_empty(&child->cg_list));
		cset->nr_tasks++;
		css_set_move_task(child, nullptr, cset, false);
	} else {
		put_css_set_locked(cset);
		cset = nullptr;
	}

	if (!(child->flags & PF_KTHREAD)) {
		// The freeze request may have gone out before this child was linked, so the child gets the
		// trap bit here.
		if (unlikely(test_bit(CGRP_FREEZE, &cgrp_flags))) {
			spin_lock(&child->sighand->siglock);
			WARN_ON_ONCE(child->frozen);
			child->jobctl |= JC_TRAP_FREEZE;
			spin_unlock(&child->sighand->siglock);
		}
		/* A kill that ran between the sample and the linking could not
		 * see the child. */
		kill = kargs->kill_seq != cgrp_kill_seq;
	}
	spin_unlock_irq(&css_set_lock);

	do_each_subsys_mask(ss, i, have_fork_callback) {
		ss->fork(child);
	} while_each_subsys_mask();

	if (kargs->flags & CL_NEW_CGROUP_NS) {
		// The namespace takes its own reference on the child's set and gives up the one on its
		// previous root set.
		struct css_set *rcset = child->nsproxy->cgroup_ns->root_cset;

		css_set_get(cset);
		child->nsproxy->cgroup_ns->root_cset = cset;
		css_set_put(rcset);
	}

	if (unlikely(kill))
		do_send_sig_info(SIGKILL, SINFO_NONE, child, PIDTYPE_TGID);

	cgroup_css_set_put_fork(kargs);
}

// The task leaves the live lists but keeps its set pointer and reference until cgroup_free, so
// cgroup_release can still find its set.
void cgroup_exit(struct task_struct *tsk)
{
	struct cgroup_subsys *ss;
	struct css_set *cset;
	int i;

	spin_lock_irq(&css_set_lock);
	WARN_ON_ONCE(list_empty(&tsk->cg_list));
	cset = task_css_set(tsk);
	css_set_move_task(tsk, cset, nullptr, false);
	cset->nr_tasks--;
	/* A leader stays listed for its process while its threads run. */
	if (thread_group_leader(tsk) && atomic_read(&tsk->signal->live))
		list_add_tail(&tsk->cg_list, &cset->dying_tasks);
	WARN_ON_ONCE(tsk->frozen);
	// The exiting task may be the last one that was not frozen, so the cgroup's state is worked
	// out again.
	if (!(tsk->flags & PF_KTHREAD) && test_bit(CGRP_FREEZE, &task_dfl_cgroup(tsk)->flags))
		cgroup_update_frozen(task_dfl_cgroup(tsk));
	spin_unlock_irq(&css_set_lock);

	do_each_subsys_mask(ss, i, have_exit_callback) {
		ss->exit(tsk);
	} while_each_subsys_mask();
}

void cgroup_release(struct task_struct *task)
{
	struct cgroup_subsys *ss;
	int ssid;

	do_each_subsys_mask(ss, ssid, have_release_callback) {
		ss->release(task);
	} while_each_subsys_mask();

	// A leader that cgroup_exit put on dying_tasks is still linked here; open iterators are pushed
	// past it before it is removed.
	if (!list_empty(&task->cg_list)) {
		spin_lock_irq(&css_set_lock);
		css_set_skip_task_iters(task_css_set(task), task);
		list_del_init(&task->cg_list);
		spin_unlock_irq(&css_set_lock);
	}
}

void cgroup_free(struct task_struct *task)
{
	css_set_put(task_css_set(task));
}

/* --- Lookups and paths --- */

struct cgroup_subsys_state *css_from_id(int id, struct cgroup_subsys *ss)
{
	// No reference is taken, so the result is valid only inside the caller's RCU read section.
	WARN_ON_ONCE(!rcu_read_lock_held());
	return (struct cgroup_subsys_state *)idr_find(&ss->css_idr, id);
}

// Turns a cgroup directory into a referenced css, of the given controller or, with a null ss, of
// the cgroup itself. -EBADF means the dentry is no cgroup directory, -ENOENT that there is no
// online css behind it.
struct cgroup_subsys_state *css_tryget_online_from_dir(struct dentry *dentry, struct cgroup_subsys *ss)
{
	struct kernfs_node *kn = kernfs_node_from_dentry(dentry);
	struct file_system_type *s_type = dentry->d_sb->s_type;
	struct cgroup_subsys_state *css = nullptr;
	struct cgroup *cgrp;

	if ((s_type != &cgroup_fs_type && s_type != &cgroup2_fs_type) || !kn || kernfs_type(kn) != KERNFS_DIR)
		return (struct cgroup_subsys_state *)ERR_PTR(-EBADF);
	rcu_read_lock();
	cgrp = (struct cgroup *)rcu_dereference_raw(kn->priv);
	if (cgrp)
		css = ss ? css_of(cgrp, ss->id) : &cgrp->self;
	if (!css || !css_tryget_online(css))
		css = (struct cgroup_subsys_state *)ERR_PTR(-ENOENT);
	rcu_read_unlock();
	return css;
}

// The reference on the cgroup stands by itself, so the file is released before the return; the
// caller must put the cgroup.
struct cgroup *cgroup_v1v2_get_from_fd(int fd)
{
	struct cgroup *cgrp;
	struct file *f = fget_raw(fd);

	if (!f)
		return (struct cgroup *)ERR_PTR(-EBADF);
	cgrp = cgroup_v1v2_get_from_file(f);
	fput(f);
	return cgrp;
}

struct cgroup *cgroup_get_from_fd(int fd)
{
	struct cgroup *cgrp = cgroup_v1v2_get_from_fd(fd);

	if (IS_ERR(cgrp))
		return cgrp;
	if (!cgroup_on_dfl(cgrp)) {
		cgroup_put(cgrp);
		return (struct cgroup *)ERR_PTR(-EBADF);
	}
	return cgrp;
}

struct cgroup *__cgroup_get_from_id(u64 id)
{
	struct kernfs_node *kn;
	struct cgroup *cgrp;

	kn = kernfs_find_and_get_node_by_id(cgrp_dfl_root.kf_root, id);
	if (!kn)
		return (struct cgroup *)ERR_PTR(-ENOENT);
	if (kernfs_type(kn) != KERNFS_DIR) {
		kernfs_put(kn);
		return (struct cgroup *)ERR_PTR(-ENOENT);
	}
	rcu_read_lock();
	cgrp = (struct cgroup *)rcu_dereference_raw(kn->priv);
	// RCU keeps the cgroup readable, but it may already be on its way out; cgroup_tryget decides
	// whether it can still be held.
	if (!cgrp || !cgroup_tryget(cgrp))
		cgrp = (struct cgroup *)ERR_PTR(-ENOENT);
	rcu_read_unlock();
	kernfs_put(kn);
	return cgrp;
}

static struct cgroup *current_cgns_cgroup_dfl(void)
{
	struct css_set *cset;

	/* An exiting task that released its namespaces sees everything. */
	if (current->nsproxy) {
		cset = current->nsproxy->cgroup_ns->root_cset;
		return cset->dfl_cgrp;
	}
	return &cgrp_dfl_root.cgrp;
}

// Confines the lookup to the caller's cgroup namespace: a cgroup outside its root looks the same
// as one that does not exist.
struct cgroup *cgroup_get_from_id(u64 id)
{
	struct cgroup *cgrp = __cgroup_get_from_id(id), *root_cgrp;

	if (IS_ERR(cgrp))
		return cgrp;
	spin_lock_irq(&css_set_lock);
	root_cgrp = current_cgns_cgroup_dfl();
	spin_unlock_irq(&css_set_lock);
	if (!cgroup_is_descendant(cgrp, root_cgrp)) {
		cgroup_put(cgrp);
		return (struct cgroup *)ERR_PTR(-ENOENT);
	}
	return cgrp;
}

struct cgroup *cgroup_get_from_path(const char *path)
{
	struct kernfs_node *kn;
	struct cgroup *cgrp = (struct cgroup *)ERR_PTR(-ENOENT);
	struct cgroup *root_cgrp;

	spin_lock_irq(&css_set_lock);
	root_cgrp = current_cgns_cgroup_dfl();
	// The path is resolved from the caller's namespace root, not from the root of the hierarchy.
	kn = kernfs_walk_and_get(root_cgrp->kn, path);
	spin_unlock_irq(&css_set_lock);
	if (!kn)
		return cgrp;
	if (kernfs_type(kn) != KERNFS_DIR) {
		cgrp = (struct cgroup *)ERR_PTR(-ENOTDIR);
	} else {
		rcu_read_lock();
		cgrp = (struct cgroup *)rcu_dereference_raw(kn->priv);
		if (!cgrp || !cgroup_tryget(cgrp))
			cgrp = (struct cgroup *)ERR_PTR(-ENOENT);
		rcu_read_unlock();
	}
	kernfs_put(kn);
	return cgrp;
}

// Leaves buf untouched when the id is not found.
void cgroup_path_from_kernfs_id(u64 id, char *buf, size_t buflen)
{
	struct kernfs_node *kn = kernfs_find_and_get_node_by_id(cgrp_dfl_root.kf_root, id);

	if (!kn)
		return;
	kernfs_path_from_node(kn, nullptr, buf, buflen);
	kernfs_put(kn);
}

// Gives the path as seen from the namespace, whose root cgroup is picked in the hierarchy that
// cgrp belongs to. Both callers hold css_set_lock for that lookup.
int cgroup_path_ns_locked(struct cgroup *cgrp, char *buf, size_t buflen, struct cgroup_namespace *ns)
{
	struct cgroup *root = css_set_cgroup_in_root(ns->root_cset, cgrp->root);

	return kernfs_path_from_node(cgrp->kn, root->kn, buf, buflen);
}

int cgroup_path_ns(struct cgroup *cgrp, char *buf, size_t buflen, struct cgroup_namespace *ns)
{
	int ret;

	mutex_lock(&cgroup_mutex);
	spin_lock_irq(&css_set_lock);
	ret = cgroup_path_ns_locked(cgrp, buf, buflen, ns);
	spin_unlock_irq(&css_set_lock);
	mutex_unlock(&cgroup_mutex);
	return ret;
}

// Writes one line per hierarchy with its id, controllers and path, such as "4:cpu,cpuacct:/a". The
// path buffer is allocated up front because the loop runs under a spinlock, where a GFP_KERNEL
// allocation must not sleep.
int proc_cgroup_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *tsk)
{
	struct cgroup_root *root;
	char *buf;
	int retval = 0;

	buf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;

	rcu_read_lock();
	spin_lock_irq(&css_set_lock);
	for_each_root(root) {
		struct cgroup_subsys *ss;
		struct cgroup *cgrp;
		int ssid, count = 0;

		if (root == &cgrp_dfl_root && !READ_ONCE(cgrp_dfl_visible))
			continue;
		cgrp = task_cgroup_from_root(tsk, root);
		if (!cgrp)
			continue;
		seq_printf(m, "%d:", root->hierarchy_id);
		if (root != &cgrp_dfl_root)
			for_each_subsys(ss, ssid)
				if (root->subsys_mask & (1 << ssid))
					seq_printf(m, "%s%s", count++ ? "," : "", ss->legacy_name);
		// The name follows the controllers, with a comma only if one was printed: "cpu,name=x" or
		// just "name=x".
		if (strlen(root->name))
			seq_printf(m, "%sname=%s", count ? "," : "", root->name);
		seq_putc(m, ':');

		/* Version-1 hierarchies show an exiting task at the root. */
		if (cgroup_on_dfl(cgrp) || !(tsk->flags & PF_EXITING)) {
			// Only a negative result is an error; a path that does not fit comes back as -E2BIG
			// and is reported as -ENAMETOOLONG.
			retval = cgroup_path_ns_locked(cgrp, buf, PATH_MAX, current->nsproxy->cgroup_ns);
			if (retval == -E2BIG)
				retval = -ENAMETOOLONG;
			if (retval < 0)
				goto out_unlock;
			seq_puts(m, buf);
		} else {
			seq_puts(m, "/");
		}
		if (cgroup_on_dfl(cgrp) && cgroup_is_dead(cgrp))
			seq_puts(m, " (deleted)\n");
		else
			seq_putc(m, '\n');
	}
	retval = 0;
out_unlock:
	spin_unlock_irq(&css_set_lock);
	rcu_read_unlock();
	kfree(buf);
	return retval;
}

} // extern "C"
