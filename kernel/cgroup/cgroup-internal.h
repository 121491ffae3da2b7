/* What the files of the cgroup core share among themselves. */
#pragma once

#include <korvu/cgroup.h>
#include <korvu/fs_context.h>
#include <korvu/kernfs.h>
#include <korvu/mutex.h>
#include <korvu/rculist.h>
#include <korvu/spinlock.h>

// Binds the files of the cgroup core together through iteration macros, the link and mount-context
// records, and declarations with C linkage. Controller sets travel as masks in which bit ssid
// stands for cgroup_subsys[ssid], so a mask and the walks below speak of the same index. The walks
// over live cgroups assert cgroup_mutex and skip dead entries for their callers. A mount fills a
// cgroup_fs_context, which the root setup functions then consume. In for_each_subsys the "|| true"
// keeps a null table slot from ending the walk early.
#define for_each_subsys(ss, ssid) \
	for ((ssid) = 0; (ssid) < CGROUP_SUBSYS_COUNT && (((ss) = cgroup_subsys[(ssid)]) || true); (ssid)++)

// The mask is evaluated once into __ss_mask, so a body that changes the original does not alter
// the walk. A mask of 0x5 visits ssid 0 and 2. The body is plain code inside the for loop, so
// break and continue act on that loop.
#define do_each_subsys_mask(ss, ssid, ss_mask)                                  \
	do {                                                                    \
		unsigned long __ss_mask = (ss_mask);                            \
		for ((ssid) = 0; (ssid) < CGROUP_SUBSYS_COUNT; (ssid)++) {      \
			if (!(__ss_mask & (1UL << (ssid))))                     \
				continue;                                       \
			(ss) = cgroup_subsys[ssid];                             \
			{
// Closes the three braces that do_each_subsys_mask opens, so the two have to be used as a pair.
#define while_each_subsys_mask() \
			}        \
		}                \
	} while (false)

// The caller's statement becomes the else branch, which is how dead children are skipped. Because
// the macro's if already has its else, an else written after the loop cannot bind to it by
// mistake. The lock assertion sits in the condition, so an empty list does not check it. The walk
// reads the next link from child, so the body must not unlink it.
#define cgroup_for_each_live_child(child, cgrp)                                                   \
	list_for_each_entry((child), &(cgrp)->self.children, self.sibling)                        \
		if (({ lockdep_assert_held(&cgroup_mutex); cgroup_is_dead(child); }))             \
			;                                                                         \
		else

// Parents come before their descendants. dsct is assigned inside the condition, ahead of the dead
// test, so the body can rely on it. A dead cgroup loses its turn, but the walk still goes on.
#define cgroup_for_each_live_descendant_pre(dsct, d_css, cgrp)                                    \
	css_for_each_descendant_pre((d_css), &(cgrp)->self)                                       \
		if (({ lockdep_assert_held(&cgroup_mutex); (dsct) = (d_css)->cgroup; cgroup_is_dead(dsct); })) \
			;                                                                         \
		else

// Descendants come before their parents, for work that must be finished below before it is done
// above.
#define cgroup_for_each_live_descendant_post(dsct, d_css, cgrp)                                   \
	css_for_each_descendant_post((d_css), &(cgrp)->self)                                      \
		if (({ lockdep_assert_held(&cgroup_mutex); (dsct) = (d_css)->cgroup; cgroup_is_dead(dsct); })) \
			;                                                                         \
		else

// The list also holds cgrp_dfl_root, which a version-1 caller has to pass over itself. Walk it
// under the RCU read lock or with cgroup_mutex held, as cgroup1_root_to_use does.
#define for_each_root(root) list_for_each_entry_rcu((root), &cgroup_roots, root_list)

/* A link between one css_set and one cgroup of one hierarchy. */
struct cgrp_cset_link {
	struct cgroup *cgrp;
	struct css_set *cset;
	// Two list heads let one link sit on two lists at once, so the many-to-many relation can be
	// followed from either end.
	struct list_head cset_link;
	struct list_head cgrp_link;
};

/* The private data of a mount context of either cgroup file system. */
struct cgroup_fs_context {
	// fs_private of the fs_context points at this member, not at the start of the struct;
	// cgroup_fc2context converts back.
	struct kernfs_fs_context kfc;
	// For version 1 this stays unset until cgroup1_root_to_use finds a matching root or allocates
	// one.
	struct cgroup_root *root;
	// The context owns a reference, dropped when it is freed. The namespace's user_ns decides who
	// may mount.
	struct cgroup_namespace *ns;
	unsigned int flags;
	bool cpuset_clone_children;
	// Asks for a hierarchy without controllers; version 1 then insists on a name.
	bool none;
	// Set by the "all" option, and also when a version-1 mount gives no controller, no name and no
	// "none".
	bool all_ss;
	u16 subsys_mask;
	// This string and release_agent are taken over from the mount parameters and freed with the
	// context. Null means the option was not given.
	char *name;
	char *release_agent;
};

static inline struct cgroup_fs_context *cgroup_fc2context(struct fs_context *fc)
{
	struct kernfs_fs_context *kfc = (struct kernfs_fs_context *)fc->fs_private;

	// container_of subtracts the member's offset, so kfc need not be the first member.
	return container_of(kfc, struct cgroup_fs_context, kfc);
}

/* The css_set whose e_cset_node entry of index ssid is node. */
static inline struct css_set *css_set_of_e_cset_node(struct list_head *node, int ssid)
{
	// node - ssid steps back to element 0 of the array, and the offset of the array then leads to
	// the css_set. For ssid 2 that is two list_heads back, then the offset. A wrong ssid yields a
	// wrong pointer with no check.
	return (struct css_set *)((char *)(node - ssid) - offsetof(struct css_set, e_cset_node));
}

static inline struct cgroup_subsys_state *css_of(struct cgroup *cgrp, int ssid)
{
	// The raw form does no lockdep check, so the caller itself must keep the css in place, through
	// cgroup_mutex or an RCU read section.
	return rcu_dereference_raw(cgrp->subsys[ssid]);
}

#define CSS_SET_TABLE_SIZE 128
#define CGROUP_FILE_NAME_MAX (MAX_CGROUP_TYPE_NAMELEN + MAX_CFTYPE_NAME + 2)

extern "C" {

extern struct mutex cgroup_mutex;
extern spinlock_t css_set_lock;
extern struct list_head cgroup_roots;
extern int cgroup_root_count;
extern int css_set_count;
extern bool cgrp_dfl_visible;
extern u16 cgrp_dfl_inhibit_ss_mask;
extern u16 cgrp_dfl_implicit_ss_mask;
extern u16 cgrp_dfl_threaded_ss_mask;
extern u16 have_fork_callback, have_exit_callback, have_release_callback, have_canfork_callback;
extern u16 cgroup_feature_disable_mask;
extern bool cgroup_subsys_enabled_key[CGROUP_SUBSYS_COUNT];
extern bool cgroup_subsys_on_dfl_key[CGROUP_SUBSYS_COUNT];
struct hlist_head *css_set_bucket(int i);
// A set bit ssid bars that controller from version-1 mounts; the cgroup_no_v1= boot parameter
// fills it.
extern u16 cgroup_no_v1_mask;
extern bool have_favordynmods;
extern bool cgroup_debug;
extern struct workqueue_struct *cgroup_offline_wq, *cgroup_release_wq, *cgroup_free_wq;
extern struct file_system_type cgroup_fs_type, cgroup2_fs_type;
extern struct kernfs_syscall_ops cgroup1_kf_syscall_ops;
extern struct cftype cgroup_base_files[], cgroup_psi_files[], cgroup1_base_files[];
extern const struct fs_context_operations cgroup1_fs_context_ops;

/* The core objects (cgroup.cpp) */
struct cgroup_subsys_state *cgroup_e_css_by_mask(struct cgroup *cgrp, struct cgroup_subsys *ss);
struct css_set *find_css_set(struct css_set *old_cset, struct cgroup *cgrp);
int allocate_cgrp_cset_links(int count, struct list_head *tmp_links);
void free_cgrp_cset_links(struct list_head *links_to_free);
void link_css_set(struct list_head *tmp_links, struct css_set *cset, struct cgroup *cgrp);
void put_css_set_locked(struct css_set *cset);
void css_set_move_task(struct task_struct *task, struct css_set *from_cset, struct css_set *to_cset,
		       bool use_mg_tasks);
void cgroup_update_populated(struct cgroup *cgrp, bool populated);
struct cgroup *css_set_cgroup_in_root(struct css_set *cset, struct cgroup_root *root);
void css_set_hash_add(struct css_set *cset);
void css_set_hash_del(struct css_set *cset);
void css_set_skip_task_iters(struct css_set *cset, struct task_struct *task);
u16 cgroup_control(struct cgroup *cgrp);
u16 cgroup_ss_mask(struct cgroup *cgrp);
bool cgroup_is_mixable(struct cgroup *cgrp);
bool cgroup_can_be_thread_root(struct cgroup *cgrp);
bool cgroup_is_thread_root(struct cgroup *cgrp);
bool cgroup_is_valid_domain(struct cgroup *cgrp);
struct cgroup_root *cgroup_root_from_kf(struct kernfs_root *kf_root);

/* Task iteration, migration, fork and exit (cgroup_tasks.cpp) */
int __cgroup_task_count(const struct cgroup *cgrp);
int cgroup_migrate_vet_dst(struct cgroup *dst_cgrp);
void cgroup_migrate_add_src(struct css_set *src_cset, struct cgroup *dst_cgrp, struct cgroup_mgctx *mgctx);
int cgroup_migrate_prepare_dst(struct cgroup_mgctx *mgctx);
int cgroup_migrate(struct task_struct *leader, bool threadgroup, struct cgroup_mgctx *mgctx);
void cgroup_migrate_finish(struct cgroup_mgctx *mgctx);
void cgroup_migrate_add_task(struct task_struct *task, struct cgroup_mgctx *mgctx);
int cgroup_migrate_execute(struct cgroup_mgctx *mgctx);
int cgroup_attach_task(struct cgroup *dst_cgrp, struct task_struct *leader, bool threadgroup);
void cgroup_attach_lock(bool lock_threadgroup);
void cgroup_attach_unlock(bool lock_threadgroup);
// Returns the task or an error pointer. After success the caller must pass the task and locked to
// cgroup_procs_write_finish; after an error it must not.
struct task_struct *cgroup_procs_write_start(char *buf, bool threadgroup, bool *locked);
void cgroup_procs_write_finish(struct task_struct *task, bool locked);
int cgroup_attach_permissions(struct cgroup *src_cgrp, struct cgroup *dst_cgrp, struct super_block *sb,
			      bool threadgroup, struct cgroup_namespace *ns);
ssize_t cgroup_procs_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off);
ssize_t cgroup_threads_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off);
void *cgroup_procs_start(struct seq_file *s, loff_t *pos);
void *cgroup_threads_start(struct seq_file *s, loff_t *pos);
void *cgroup_procs_next(struct seq_file *s, void *v, loff_t *pos);
int cgroup_procs_show(struct seq_file *s, void *v);
void cgroup_procs_release(struct kernfs_open_file *of);
ssize_t cgroup_kill_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off);
void cgroup_css_set_put_fork(struct kernel_clone_args *kargs);
int cgroup_path_ns_locked(struct cgroup *cgrp, char *buf, size_t buflen, struct cgroup_namespace *ns);
int cgroup_transfer_tasks(struct cgroup *to, struct cgroup *from);

/* Files, mounting, creation and enablement (cgroup_fs.cpp) */
struct cgroup *cgroup_kn_lock_live(struct kernfs_node *kn, bool drain_offline);
// Pairs with a cgroup_kn_lock_live that returned a cgroup. After a null return there is nothing to
// unlock.
void cgroup_kn_unlock(struct kernfs_node *kn);
// Returns with cgroup_mutex held; the caller releases it with mutex_unlock.
void cgroup_lock_and_drain_offline(struct cgroup *cgrp);
int cgroup_init_cftypes(struct cgroup_subsys *ss, struct cftype *cfts);
int css_populate_dir(struct cgroup_subsys_state *css);
void css_clear_dir(struct cgroup_subsys_state *css);
// Takes the context and not the root, so ctx->root must be set before the call.
void init_cgroup_root(struct cgroup_fs_context *ctx);
int cgroup_setup_root(struct cgroup_root *root, u16 ss_mask);
// Moves the controllers in ss_mask to dst_root. Giving controllers back means calling it with
// cgrp_dfl_root as the destination.
int rebind_subsystems(struct cgroup_root *dst_root, u16 ss_mask);
int cgroup_do_get_tree(struct fs_context *fc);
int cgroup_init_fs_context(struct fs_context *fc);
void cgroup_kill_sb(struct super_block *sb);
void cgroup_free_root(struct cgroup_root *root);
void cgroup_favor_dynmods(struct cgroup_root *root, bool favor);
int cgroup_mkdir(struct kernfs_node *parent_kn, const char *name, umode_t mode);
int cgroup_rmdir(struct kernfs_node *kn);
int cgroup_destroy_locked(struct cgroup *cgrp);
void init_cgroup_housekeeping(struct cgroup *cgrp);
void init_and_link_css(struct cgroup_subsys_state *css, struct cgroup_subsys *ss, struct cgroup *cgrp);
int online_css(struct cgroup_subsys_state *css);
void kill_css(struct cgroup_subsys_state *css);
void css_release(struct percpu_ref *ref);
int cgroup_idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp_mask);
void cgroup_idr_replace(struct idr *idr, void *ptr, int id);
void cgroup_idr_remove(struct idr *idr, int id);
void cgroup_save_control(struct cgroup *cgrp);
void cgroup_restore_control(struct cgroup *cgrp);
void cgroup_propagate_control(struct cgroup *cgrp);
int cgroup_apply_control(struct cgroup *cgrp);
void cgroup_finalize_control(struct cgroup *cgrp, int ret);
int cgroup_apply_control_enable(struct cgroup *cgrp);
void cgroup_apply_control_disable(struct cgroup *cgrp);
int cgroup_update_dfl_csses(struct cgroup *cgrp);
void cgroup_print_ss_mask(struct seq_file *seq, u16 ss_mask);
// buf comes without a length, so the caller must provide room for the longest name.
const char *cgroup_file_name(struct cgroup *cgrp, const struct cftype *cft, char *buf);
bool cgroup_psi_enabled(void);
struct cgroup *cgroup_of(struct kernfs_open_file *of);
void cgroup_init_subsys(struct cgroup_subsys *ss, bool early);
int __cgroup_procs_write(struct kernfs_open_file *of, char *buf, bool threadgroup);

/* Statistics (rstat.cpp) */
int cgroup_rstat_init(struct cgroup *cgrp);
void cgroup_rstat_exit(struct cgroup *cgrp);
void cgroup_rstat_boot(void);
void cgroup_base_stat_cputime_show(struct seq_file *seq);

/* Freezer (freezer.cpp) */
void cgroup_update_frozen(struct cgroup *cgrp);
void cgroup_freezer_migrate_task(struct task_struct *task, struct cgroup *src, struct cgroup *dst);

/* Version-1 hierarchies (cgroup-v1.cpp) */
void cgroup1_check_for_release(struct cgroup *cgrp);
void cgroup1_release_agent(struct work_struct *work);
void cgroup1_pidlist_destroy_all(struct cgroup *cgrp);
int cgroup1_get_tree(struct fs_context *fc);
bool cgroup1_ssid_disabled(int ssid);
int cgroup1_reconfigure(struct fs_context *ctx);

} // extern "C"
