/* Control groups, as the rest of the system asks of them. */
#pragma once

#include <korvu/cgroup-defs.h>
#include <korvu/err.h>
#include <korvu/ns_common.h>
#include <korvu/rculist.h>
#include <korvu/sched.h>

// Declares the control-group interface for the rest of the system and defines the small helpers
// that need no call into the core. A task leads to its css_set, and from there to one css per
// controller or to its unified-hierarchy cgroup; the task_css, task_cgroup and CPU-time helpers
// all follow that path. The css_set pointer is read under RCU or one of the locks named at
// task_css_set, so results of these lookups are borrowed rather than owned. Walk macros turn the
// next-style functions into loops, and namespace references are counted inline, with the last put
// freeing the namespace.
struct dentry;
struct kernel_clone_args;
struct nsset;
struct pid;
struct pid_namespace;
struct seq_file;
struct task_struct;
struct user_namespace;
struct ucounts;
struct sock_cgroup_data;

/* A task's view of the hierarchies: the css_set whose cgroups are the
 * roots of the paths it reads. */
struct cgroup_namespace {
	// Its count field holds the references that get_cgroup_ns and put_cgroup_ns move; the
	// namespace is freed when it reaches zero.
	struct ns_common ns;
	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	struct css_set *root_cset;
};

#define CGROUP_MAX_LIMIT 2147483647

extern "C" {

extern struct cgroup_namespace init_cgroup_ns;
extern struct css_set init_css_set;
extern struct cgroup_root cgrp_dfl_root;
extern const struct proc_ns_operations cgroupns_operations;
extern struct cgroup_subsys *cgroup_subsys[CGROUP_SUBSYS_COUNT];
extern const char *const cgroup_subsys_name[CGROUP_SUBSYS_COUNT];

/* Boot */
void enable_debug_cgroup(void);
int cgroup_init_early(void);
int cgroup_init(void);

/* The "cgroup" file of a process: one line per hierarchy it belongs to. */
int proc_cgroup_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *tsk);
int proc_cgroupstats_show(struct seq_file *m, void *v);

/* The fork, exit and release hooks of the process core. */
void cgroup_fork(struct task_struct *child);
// The only one of the three hooks taking kargs that returns a status. The cancel and post hooks
// receive the same kargs, so what is set up here can be carried to them.
int cgroup_can_fork(struct task_struct *child, struct kernel_clone_args *kargs);
void cgroup_cancel_fork(struct task_struct *child, struct kernel_clone_args *kargs);
void cgroup_post_fork(struct task_struct *child, struct kernel_clone_args *kargs);
void cgroup_exit(struct task_struct *tsk);
void cgroup_release(struct task_struct *tsk);
void cgroup_free(struct task_struct *tsk);

/* References */
bool cgroup_ssid_enabled(int ssid);
void css_get(struct cgroup_subsys_state *css);
void css_get_many(struct cgroup_subsys_state *css, unsigned int n);
// Can fail, unlike css_get, so the css may be used only when this returns true.
bool css_tryget(struct cgroup_subsys_state *css);
bool css_tryget_online(struct cgroup_subsys_state *css);
void css_put(struct cgroup_subsys_state *css);
void css_put_many(struct cgroup_subsys_state *css, unsigned int n);
void cgroup_get(struct cgroup *cgrp);
bool cgroup_tryget(struct cgroup *cgrp);
void cgroup_put(struct cgroup *cgrp);
void cgroup_get_live(struct cgroup *cgrp);
void css_set_get(struct css_set *cset);
void css_set_put(struct css_set *cset);

/* Walks */
struct cgroup_subsys_state *css_next_child(struct cgroup_subsys_state *pos, struct cgroup_subsys_state *parent);
struct cgroup_subsys_state *css_next_descendant_pre(struct cgroup_subsys_state *pos,
						    struct cgroup_subsys_state *root);
struct cgroup_subsys_state *css_rightmost_descendant(struct cgroup_subsys_state *pos);
struct cgroup_subsys_state *css_next_descendant_post(struct cgroup_subsys_state *pos,
						     struct cgroup_subsys_state *root);
bool css_has_online_children(struct cgroup_subsys_state *css);

/* Effective csses and lookups */
struct cgroup_subsys_state *cgroup_e_css(struct cgroup *cgrp, struct cgroup_subsys *ss);
struct cgroup_subsys_state *cgroup_get_e_css(struct cgroup *cgrp, struct cgroup_subsys *ss);
struct cgroup_subsys_state *cgroup_tryget_css(struct cgroup *cgrp, struct cgroup_subsys *ss);
struct cgroup_subsys_state *css_from_id(int id, struct cgroup_subsys *ss);
struct cgroup_subsys_state *css_tryget_online_from_dir(struct dentry *dentry, struct cgroup_subsys *ss);
struct cgroup *cgroup_get_from_fd(int fd);
struct cgroup *cgroup_v1v2_get_from_fd(int fd);
struct cgroup *__cgroup_get_from_id(u64 id);
struct cgroup *cgroup_get_from_id(u64 id);
struct cgroup *cgroup_get_from_path(const char *path);
void cgroup_path_from_kernfs_id(u64 id, char *buf, size_t buflen);
int cgroup_path_ns(struct cgroup *cgrp, char *buf, size_t buflen, struct cgroup_namespace *ns);
struct cgroup *task_cgroup_from_root(struct task_struct *task, struct cgroup_root *root);
bool cgroup_is_descendant(struct cgroup *cgrp, struct cgroup *ancestor);

/* Task iteration */
void css_task_iter_start(struct cgroup_subsys_state *css, unsigned int flags, struct css_task_iter *it);
struct task_struct *css_task_iter_next(struct css_task_iter *it);
void css_task_iter_end(struct css_task_iter *it);
int cgroup_task_count(const struct cgroup *cgrp);

/* Migration as controllers see it */
struct task_struct *cgroup_taskset_first(struct cgroup_taskset *tset, struct cgroup_subsys_state **dst_cssp);
struct task_struct *cgroup_taskset_next(struct cgroup_taskset *tset, struct cgroup_subsys_state **dst_cssp);
int cgroup_attach_task_all(struct task_struct *from, struct task_struct *tsk);

/* Interface files */
int cgroup_add_dfl_cftypes(struct cgroup_subsys *ss, struct cftype *cfts);
int cgroup_add_legacy_cftypes(struct cgroup_subsys *ss, struct cftype *cfts);
int cgroup_add_cftypes(struct cgroup_subsys *ss, struct cftype *cfts);
int cgroup_rm_cftypes(struct cftype *cfts);
void cgroup_file_notify(struct cgroup_file *cfile);
void cgroup_file_show(struct cgroup_file *cfile, bool show);
int cgroup_parse_float(const char *input, unsigned int dec_shift, s64 *v);
struct cgroup_subsys_state *of_css(struct kernfs_open_file *of);

/* Statistics */
void cgroup_rstat_updated(struct cgroup *cgrp, int cpu);
void cgroup_rstat_flush(struct cgroup *cgrp);
void cgroup_rstat_flush_hold(struct cgroup *cgrp);
void cgroup_rstat_flush_release(struct cgroup *cgrp);
void __cgroup_account_cputime(struct cgroup *cgrp, u64 delta_exec);
void __cgroup_account_cputime_field(struct cgroup *cgrp, int index, u64 delta_exec);
void bpf_rstat_flush(struct cgroup *cgrp, struct cgroup *parent, int cpu);

/* The unified-hierarchy freezer, as the signal code parks tasks */
void cgroup_enter_frozen(void);
void cgroup_leave_frozen(bool always_leave);
void cgroup_freeze(struct cgroup *cgrp, bool freeze);

/* Whether task's version-1 freezer cgroup freezes. */
bool cgroup_freezing(struct task_struct *task);

/* Cgroup namespaces */
struct cgroup_namespace *copy_cgroup_ns(u64 flags, struct user_namespace *user_ns, struct cgroup_namespace *old_ns);
void free_cgroup_ns(struct cgroup_namespace *ns);

/* The state of a controller that keeps none of its own. */
struct cgroup_subsys_state *cgroup_plain_css_alloc(struct cgroup_subsys_state *parent);
void cgroup_plain_css_free(struct cgroup_subsys_state *css);

/* Sockets */
void cgroup_sk_alloc(struct sock_cgroup_data *skcd);
void cgroup_sk_clone(struct sock_cgroup_data *skcd);
void cgroup_sk_free(struct sock_cgroup_data *skcd);

} // extern "C"

/* Forks, execs and thread exits hold off migrations while they change a
 * thread group. */
static inline void cgroup_threadgroup_change_begin(struct task_struct *tsk)
{
	// Takes the shared side, so several tasks can change their thread groups at once; only a
	// writer is held off. The call may sleep, so it can't be made in atomic context.
	percpu_down_read(&cgroup_threadgroup_rwsem);
}

static inline void cgroup_threadgroup_change_end(struct task_struct *tsk)
{
	// Pairs with the begin call; a missed release would block writers for good.
	percpu_up_read(&cgroup_threadgroup_rwsem);
}

// The caller must already hold a reference, because a plain increment can't revive a namespace
// whose count has reached zero.
static inline void get_cgroup_ns(struct cgroup_namespace *ns) { refcount_inc(&ns->ns.count); }

static inline void put_cgroup_ns(struct cgroup_namespace *ns)
{
	// True only for the caller that drops the last reference, so the free runs once. After a put,
	// the caller must not touch ns unless it holds another reference.
	if (refcount_dec_and_test(&ns->ns.count))
		free_cgroup_ns(ns);
}

static inline struct cgroup *cgroup_parent(struct cgroup *cgrp)
{
	// The parent link joins csses, not cgroups, so the step up goes through the embedded self css
	// and back to its cgroup. A root has no parent css and yields null, which ends upward walks.
	struct cgroup_subsys_state *parent_css = cgrp->self.parent;

	return parent_css ? parent_css->cgroup : nullptr;
}

static inline bool cgroup_on_dfl(const struct cgroup *cgrp) { return cgrp->root == &cgrp_dfl_root; }
// Tests for the absence of CSS_ONLINE, so a cgroup not yet marked online also reads as dead.
static inline bool cgroup_is_dead(const struct cgroup *cgrp) { return !(cgrp->self.flags & CSS_ONLINE); }
// A cgroup that is its own domain points dom_cgrp at itself; any other target makes it threaded.
static inline bool cgroup_is_threaded(struct cgroup *cgrp) { return cgrp->dom_cgrp != cgrp; }
static inline bool cgroup_is_populated(struct cgroup *cgrp)
{
	// The sum becomes a bool: counts of 0, 0 and 1 give true, so tasks below a cgroup populate it
	// even when it has none of its own.
	return cgrp->nr_populated_csets + cgrp->nr_populated_domain_children + cgrp->nr_populated_threaded_children;
}
static inline u64 cgroup_id(const struct cgroup *cgrp) { return cgrp->kn->id; }

/* The task's css_set; the caller holds RCU, css_set_lock or cgroup_mutex. */
static inline struct css_set *task_css_set(struct task_struct *task) { return rcu_dereference_raw(task->cgroups); }

static inline struct cgroup_subsys_state *task_css(struct task_struct *task, int subsys_id)
{
	// The index is not checked: subsys_id must be a valid slot below CGROUP_SUBSYS_COUNT. No
	// reference is taken, so the css must not outlive the caller's protection without one.
	return task_css_set(task)->subsys[subsys_id];
}

static inline struct cgroup *task_dfl_cgroup(struct task_struct *task) { return task_css_set(task)->dfl_cgrp; }

static inline bool task_css_is_root(struct task_struct *task, int subsys_id)
{
	// Compares addresses with the initial css_set's entry for the same controller, so the css
	// itself is not dereferenced.
	return task_css(task, subsys_id) == init_css_set.subsys[subsys_id];
}

static inline struct cgroup *task_cgroup(struct task_struct *task, int subsys_id)
{
	// Follows the css without a null check, so the controller must have one in this task's
	// css_set.
	return task_css(task, subsys_id)->cgroup;
}

/* The scheduler charges run time to the task's unified-hierarchy cgroup;
 * the root's figures come from the system-wide counters. */
static inline void cgroup_account_cputime(struct task_struct *task, u64 delta_exec)
{
	struct css_set *cset;

	// The read section covers both the load and the charge; ending it sooner would let the css_set
	// go away while its cgroup is still in use.
	rcu_read_lock();
	cset = task_css_set(task);
	// A task without a css_set is skipped, and so is one in the root, for which cgroup_parent
	// returns null.
	if (likely(cset) && cgroup_parent(cset->dfl_cgrp))
		__cgroup_account_cputime(cset->dfl_cgrp, delta_exec);
	rcu_read_unlock();
}

static inline void cgroup_account_cputime_field(struct task_struct *task, int index, u64 delta_exec)
{
	struct css_set *cset;

	// Same protection as in cgroup_account_cputime: the css_set must stay valid until the charge
	// is done.
	rcu_read_lock();
	cset = task_css_set(task);
	if (likely(cset) && cgroup_parent(cset->dfl_cgrp))
		__cgroup_account_cputime_field(cset->dfl_cgrp, index, delta_exec);
	rcu_read_unlock();
}

static inline struct cgroup *cgroup_ancestor(struct cgroup *cgrp, int ancestor_level)
{
	// For a cgroup at level 3, levels 0 to 3 pass, while -1 and 4 return null instead of indexing
	// outside its ancestors. The result carries no reference.
	if (ancestor_level < 0 || ancestor_level > cgrp->level)
		return nullptr;
	return cgrp->ancestors[ancestor_level];
}

static inline struct cgroup_subsys_state *seq_css(struct seq_file *seq);

// Null starts the walk and a null result ends it. The current pos is the input for the next step,
// so it must still be valid when the body finishes.
#define css_for_each_child(pos, parent) \
	for ((pos) = css_next_child(nullptr, (parent)); (pos); (pos) = css_next_child((pos), (parent)))
// Pre-order: a css is visited before its descendants, which suits passing state downward.
#define css_for_each_descendant_pre(pos, css) \
	for ((pos) = css_next_descendant_pre(nullptr, (css)); (pos); (pos) = css_next_descendant_pre((pos), (css)))
// Post-order: descendants come before their ancestor, which suits teardown or summing upward.
#define css_for_each_descendant_post(pos, css) \
	for ((pos) = css_next_descendant_post(nullptr, (css)); (pos); (pos) = css_next_descendant_post((pos), (css)))
// Pass dst_css as a plain variable, since the macro takes its address and each step may rewrite
// it. The next call gets no current task, so the position is not in the loop variable; don't nest
// two walks of one tset.
#define cgroup_taskset_for_each(task, dst_css, tset)                                             \
	for ((task) = cgroup_taskset_first((tset), &(dst_css)); (task);                             \
	     (task) = cgroup_taskset_next((tset), &(dst_css)))

#include <korvu/seq_file.h>

/* The css of the open cgroup file behind a seq_file. */
static inline struct cgroup_subsys_state *seq_css(struct seq_file *seq)
{
	// The cast holds only for a seq_file whose private_ points to a kernfs_open_file; any other
	// would be misread.
	return of_css((struct kernfs_open_file *)seq->private_);
}
