/* The records of control groups: cgroups, controller states (csses), the
 * css_sets tasks point at, their links, hierarchy roots and the controller
 * descriptor. Shared by the cgroup core, its controllers and the
 * subsystems that keep per-group state. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/bpf-cgroup-defs.h>
#include <korvu/idr.h>
#include <korvu/kernfs.h>
#include <korvu/list.h>
#include <korvu/percpu-refcount.h>
#include <korvu/percpu-rwsem.h>
#include <korvu/rcupdate.h>
#include <korvu/sched/cputime.h>
#include <korvu/refcount.h>
#include <korvu/timer.h>
#include <korvu/types.h>
#include <korvu/wait.h>
#include <korvu/workqueue.h>

struct bpf_local_storage;
struct cgroup;
struct psi_group;
struct cgroup_root;
struct cgroup_subsys;
struct cgroup_taskset;
struct css_set;
struct kernfs_open_file;
struct seq_file;
struct task_struct;
struct poll_table_struct;
struct cgroup_namespace;

/* Controller ids, in the order of the controller table. */
enum cgroup_subsys_id {
	cpuset_cgrp_id,
	cpu_cgrp_id,
	cpuacct_cgrp_id,
	io_cgrp_id,
	memory_cgrp_id,
	devices_cgrp_id,
	freezer_cgrp_id,
	net_cls_cgrp_id,
	perf_event_cgrp_id,
	net_prio_cgrp_id,
	hugetlb_cgrp_id,
	pids_cgrp_id,
	rdma_cgrp_id,
	misc_cgrp_id,
	CGROUP_SUBSYS_COUNT,
};

/* css flags */
enum {
	CSS_NO_REF = (1 << 0),
	CSS_ONLINE = (1 << 1),
	CSS_RELEASED = (1 << 2),
	CSS_VISIBLE = (1 << 3),
	CSS_DYING = (1 << 4),
};

/* cgroup flags (bit numbers) */
enum {
	CGRP_NOTIFY_ON_RELEASE = 0,
	CGRP_CPUSET_CLONE_CHILDREN = 1,
	CGRP_FREEZE = 2,
	CGRP_FROZEN = 3,
};

/* cgroup_root flags */
enum {
	CGRP_ROOT_NOPREFIX = (1 << 1),
	CGRP_ROOT_XATTR = (1 << 2),
	CGRP_ROOT_NS_DELEGATE = (1 << 3),
	CGRP_ROOT_FAVOR_DYNMODS = (1 << 4),
	CGRP_ROOT_CPUSET_V2_MODE = (1 << 16),
	CGRP_ROOT_MEMORY_LOCAL_EVENTS = (1 << 17),
	CGRP_ROOT_MEMORY_RECURSIVE_PROT = (1 << 18),
	CGRP_ROOT_MEMORY_HUGETLB_ACCOUNTING = (1 << 19),
	CGRP_ROOT_PIDS_LOCAL_EVENTS = (1 << 20),
};

/* cftype flags */
enum {
	CFTYPE_ONLY_ON_ROOT = (1 << 0),
	CFTYPE_NOT_ON_ROOT = (1 << 1),
	CFTYPE_NS_DELEGATABLE = (1 << 2),
	CFTYPE_NO_PREFIX = (1 << 3),
	CFTYPE_WORLD_WRITABLE = (1 << 4),
	CFTYPE_DEBUG = (1 << 5),
	/* internal */
	__CFTYPE_ONLY_ON_DFL = (1 << 16),
	__CFTYPE_NOT_ON_DFL = (1 << 17),
	__CFTYPE_ADDED = (1 << 18),
};

#define MAX_CFTYPE_NAME 64
#define MAX_CGROUP_TYPE_NAMELEN 32
#define MAX_CGROUP_ROOT_NAMELEN 64

/* A file that can be notified or hidden: its node, the time of the last
 * notification and the timer of a delayed one. */
struct cgroup_file {
	struct kernfs_node *kn;
	unsigned long notified_at;
	struct timer_list notify_timer;
};

/* One controller's state in one cgroup (the cgroup's own is its self). */
struct cgroup_subsys_state {
	struct cgroup *cgroup;
	struct cgroup_subsys *ss;
	struct percpu_ref refcnt;
	struct list_head sibling;
	struct list_head children;
	struct list_head rstat_css_node;
	int id;
	unsigned int flags;
	u64 serial_nr;
	atomic_t online_cnt;
	struct work_struct destroy_work;
	struct rcu_work destroy_rwork;
	struct cgroup_subsys_state *parent;
	int nr_descendants;
};

/* A set of csses shared by the tasks with the same cgroup in every
 * hierarchy. */
struct css_set {
	struct cgroup_subsys_state *subsys[CGROUP_SUBSYS_COUNT];
	refcount_t refcount;
	struct css_set *dom_cset;
	struct cgroup *dfl_cgrp;
	int nr_tasks;
	struct list_head tasks;
	struct list_head mg_tasks;
	struct list_head dying_tasks;
	struct list_head task_iters;
	struct list_head e_cset_node[CGROUP_SUBSYS_COUNT];
	struct list_head threaded_csets;
	struct list_head threaded_csets_node;
	struct hlist_node hlist;
	struct list_head cgrp_links;
	struct list_head mg_src_preload_node;
	struct list_head mg_dst_preload_node;
	struct list_head mg_node;
	struct cgroup *mg_src_cgrp;
	struct cgroup *mg_dst_cgrp;
	struct css_set *mg_dst_cset;
	bool dead;
	struct rcu_head callback_head;
};

struct cgroup_base_stat {
	struct task_cputime cputime;
	u64 ntime;
};

/* Per-CPU statistics record of a cgroup; the updated tree links cgroups
 * with new per-CPU figures. */
struct cgroup_rstat_cpu {
	struct cgroup_base_stat bstat;
	struct cgroup_base_stat last_bstat;
	struct cgroup_base_stat subtree_bstat;
	struct cgroup_base_stat last_subtree_bstat;
	struct cgroup *updated_children;
	struct cgroup *updated_next;
};

struct cgroup_freezer_state {
	bool freeze;
	int e_freeze;
	int nr_frozen_descendants;
	int nr_frozen_tasks;
};

struct cgroup {
	struct cgroup_subsys_state self;
	unsigned long flags;
	int level;
	int max_depth;
	int nr_descendants;
	int nr_dying_descendants;
	int max_descendants;
	int nr_populated_csets;
	int nr_populated_domain_children;
	int nr_populated_threaded_children;
	int nr_threaded_children;
	unsigned int kill_seq;
	struct kernfs_node *kn;
	struct cgroup_file procs_file;
	struct cgroup_file events_file;
	struct cgroup_file psi_files[3];
	/* The pressure-stall group (the root uses the system group). */
	struct psi_group *psi;
	u16 subtree_control;
	u16 subtree_ss_mask;
	u16 old_subtree_control;
	u16 old_subtree_ss_mask;
	struct cgroup_subsys_state __rcu *subsys[CGROUP_SUBSYS_COUNT];
	int nr_dying_subsys[CGROUP_SUBSYS_COUNT];
	struct cgroup_root *root;
	struct list_head cset_links;
	struct list_head e_csets[CGROUP_SUBSYS_COUNT];
	struct cgroup *dom_cgrp;
	struct cgroup *old_dom_cgrp;
	struct cgroup_rstat_cpu __percpu *rstat_cpu;
	struct list_head rstat_css_list;
	struct cgroup *rstat_flush_next;
	struct cgroup_base_stat last_bstat;
	struct cgroup_base_stat bstat;
	struct prev_cputime prev_cputime;
	struct list_head pidlists;
	struct mutex pidlist_mutex;
	wait_queue_head_t offline_waitq;
	struct work_struct release_agent_work;
	struct cgroup_bpf bpf;
	/* The cgroup's BPF local storage, if any map gave it an element. */
	struct bpf_local_storage __rcu *bpf_cgrp_storage;
	struct cgroup_freezer_state freezer;
	/* ancestors[i] is the ancestor at level i, the last the cgroup itself */
	struct cgroup *ancestors[0];
};

struct cgroup_root {
	struct kernfs_root *kf_root;
	unsigned int subsys_mask;
	int hierarchy_id;
	struct list_head root_list;
	struct rcu_head rcu;
	struct cgroup cgrp;
	struct cgroup *cgrp_ancestor_storage;
	atomic_t nr_cgrps;
	unsigned int flags;
	char release_agent_path[4096];
	char name[MAX_CGROUP_ROOT_NAMELEN];
};

/* One interface file of a controller or of the core. */
struct cftype {
	char name[MAX_CFTYPE_NAME];
	unsigned long private_;
	size_t max_write_len;
	unsigned int flags;
	unsigned int file_offset;
	struct cgroup_subsys *ss;
	struct list_head node;
	struct kernfs_ops *kf_ops;
	int (*open)(struct kernfs_open_file *of);
	void (*release)(struct kernfs_open_file *of);
	u64 (*read_u64)(struct cgroup_subsys_state *css, struct cftype *cft);
	s64 (*read_s64)(struct cgroup_subsys_state *css, struct cftype *cft);
	int (*seq_show)(struct seq_file *sf, void *v);
	void *(*seq_start)(struct seq_file *sf, loff_t *ppos);
	void *(*seq_next)(struct seq_file *sf, void *v, loff_t *ppos);
	void (*seq_stop)(struct seq_file *sf, void *v);
	int (*write_u64)(struct cgroup_subsys_state *css, struct cftype *cft, u64 val);
	int (*write_s64)(struct cgroup_subsys_state *css, struct cftype *cft, s64 val);
	ssize_t (*write)(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off);
	unsigned int (*poll)(struct kernfs_open_file *of, struct poll_table_struct *pt);
};

/* The controller descriptor: operations in slot order, then flags and the
 * fields the core fills. */
struct cgroup_subsys {
	struct cgroup_subsys_state *(*css_alloc)(struct cgroup_subsys_state *parent_css);
	int (*css_online)(struct cgroup_subsys_state *css);
	void (*css_offline)(struct cgroup_subsys_state *css);
	void (*css_released)(struct cgroup_subsys_state *css);
	void (*css_free)(struct cgroup_subsys_state *css);
	void (*css_reset)(struct cgroup_subsys_state *css);
	void (*css_killed)(struct cgroup_subsys_state *css);
	void (*css_rstat_flush)(struct cgroup_subsys_state *css, int cpu);
	int (*css_extra_stat_show)(struct seq_file *seq, struct cgroup_subsys_state *css);
	int (*css_local_stat_show)(struct seq_file *seq, struct cgroup_subsys_state *css);
	int (*can_attach)(struct cgroup_taskset *tset);
	void (*cancel_attach)(struct cgroup_taskset *tset);
	void (*attach)(struct cgroup_taskset *tset);
	void (*post_attach)(void);
	int (*can_fork)(struct task_struct *task, struct css_set *cset);
	void (*cancel_fork)(struct task_struct *task, struct css_set *cset);
	void (*fork)(struct task_struct *task);
	void (*exit)(struct task_struct *task);
	void (*release)(struct task_struct *task);
	void (*bind)(struct cgroup_subsys_state *root_css);

	bool early_init : 1;
	bool implicit_on_dfl : 1;
	bool threaded : 1;

	int id;
	const char *name;
	const char *legacy_name;
	struct cgroup_root *root;
	struct idr css_idr;
	struct list_head cfts;
	struct cftype *dfl_cftypes;
	struct cftype *legacy_cftypes;
	unsigned int depends_on;
};

/* The set of tasks a migration moves, as controllers see it. */
struct cgroup_taskset {
	struct list_head src_csets;
	struct list_head dst_csets;
	int nr_tasks;
	int ssid;
	struct list_head *csets;
	struct css_set *cur_cset;
	struct task_struct *cur_task;
};

/* A migration in progress, on its caller's stack. */
struct cgroup_mgctx {
	struct list_head preloaded_src_csets;
	struct list_head preloaded_dst_csets;
	struct cgroup_taskset tset;
	u16 ss_mask;
};

#define CGROUP_TASKSET_INIT(tset)                                                     \
	{                                                                             \
		.src_csets = LIST_HEAD_INIT(tset.src_csets), .dst_csets = LIST_HEAD_INIT(tset.dst_csets), \
		.nr_tasks = 0, .ssid = 0, .csets = &tset.src_csets, .cur_cset = nullptr, .cur_task = nullptr, \
	}

#define CGROUP_MGCTX_INIT(name)                                                                  \
	{                                                                                        \
		LIST_HEAD_INIT(name.preloaded_src_csets), LIST_HEAD_INIT(name.preloaded_dst_csets), \
			CGROUP_TASKSET_INIT(name.tset), 0                                               \
	}

/* A walk over the tasks of a css. */
struct css_task_iter {
	struct cgroup_subsys *ss;
	unsigned int flags;
	struct list_head *cset_pos;
	struct list_head *cset_head;
	struct list_head *tcset_pos;
	struct list_head *tcset_head;
	struct list_head *task_pos;
	struct list_head *cur_tasks_head;
	struct css_set *cur_cset;
	struct css_set *cur_dcset;
	struct task_struct *cur_task;
	struct list_head iters_node;
};

#define CSS_TASK_ITER_PROCS (1U << 0)
#define CSS_TASK_ITER_THREADED (1U << 1)
#define CSS_TASK_ITER_SKIPPED (1U << 16)

/* A memory peak file's open state: the peak seen through this open file
 * (all ones until it is written), and its link on the group's list of
 * written peak files. */
struct cgroup_of_peak {
	unsigned long value;
	struct list_head list;
};

/* The open-file state of every cgroup file. */
struct cgroup_file_ctx {
	struct cgroup_namespace *ns;
	struct {
		void *trigger;
	} psi;
	struct {
		bool started;
		struct css_task_iter iter;
	} procs;
	struct {
		struct cgroup_pidlist *pidlist;
	} procs1;
	struct cgroup_of_peak peak;
};

extern "C" {
extern struct cgroup_subsys cpuset_cgrp_subsys;
extern struct cgroup_subsys cpu_cgrp_subsys;
extern struct cgroup_subsys cpuacct_cgrp_subsys;
extern struct cgroup_subsys io_cgrp_subsys;
extern struct cgroup_subsys memory_cgrp_subsys;
extern struct cgroup_subsys devices_cgrp_subsys;
extern struct cgroup_subsys freezer_cgrp_subsys;
extern struct cgroup_subsys net_cls_cgrp_subsys;
extern struct cgroup_subsys perf_event_cgrp_subsys;
extern struct cgroup_subsys net_prio_cgrp_subsys;
extern struct cgroup_subsys hugetlb_cgrp_subsys;
extern struct cgroup_subsys pids_cgrp_subsys;
extern struct cgroup_subsys rdma_cgrp_subsys;
extern struct cgroup_subsys misc_cgrp_subsys;

extern struct percpu_rw_semaphore cgroup_threadgroup_rwsem;
}
