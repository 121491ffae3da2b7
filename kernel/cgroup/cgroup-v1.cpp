// Version-1 hierarchies: the "cgroup" file system, whose mounts attach to
// or create a hierarchy with its own exclusive set of controllers and an
// optional name, the version-1 core files, release notification and
// /proc/cgroups.
#include <korvu/capability.h>
#include <korvu/cgroup.h>
#include <korvu/cred.h>
#include <korvu/ctype.h>
#include <korvu/dcache.h>
#include <korvu/delay.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_parser.h>
#include <korvu/fs_super.h>
#include <korvu/init.h>
#include <korvu/kstrtox.h>
#include <korvu/nsproxy.h>
#include <korvu/sched/signal.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/string_helpers.h>
#include <korvu/taskstats.h>
#include <korvu/umh.h>
#include <korvu/user_namespace.h>
#include <trace/events/cgroup.h>
#include <uapi/korvu/taskstats.h>

#include "cgroup-internal.h"

extern "C" {
// Carries a version-1 mount from option text to superblock, serves the hierarchy's core files and
// runs its release program. Options are gathered one at a time in a cgroup_fs_context; only at
// mount or remount are they checked as a set, under cgroup_mutex. A mount then reuses a matching
// root or sets up a new one, and builds the superblock after the mutex is dropped. Writes that
// change a root or move tasks first lock the live cgroup through its kernfs node. An emptied
// cgroup queues work that starts the program named in its root, and the boot parameter at the end
// narrows what mounts may ask for.
u16 cgroup_no_v1_mask;
}
// Set by the "named" token of cgroup_no_v1=; the name= mount option then fails with -ENOENT.
static bool cgroup_no_v1_named;
// Keeps a path from being printed or copied while it is half rewritten. One lock serves all roots.
static DEFINE_SPINLOCK(release_agent_path_lock);

/* One ",name" or ",name=value" of the mount text, the value escaped. */
static void cgroup1_show_option(struct seq_file *m, const char *name, const char *value)
{
	seq_putc(m, ',');
	seq_puts(m, name);
	if (value) {
		seq_putc(m, '=');
		// Commas, blanks and backslashes become octal escapes so that a value cannot be read as a
		// further option: "a,b" is shown as "a\054b".
		seq_escape_mem(m, value, strlen(value), ESCAPE_OCTAL, ", \t\n\\");
	}
}

/* A controller with only unified-hierarchy files has no version-1 face. */
static bool cgroup1_subsys_absent(struct cgroup_subsys *ss) { return ss->dfl_cftypes && !ss->legacy_cftypes; }

extern "C" bool cgroup1_ssid_disabled(int ssid) { return cgroup_no_v1_mask & (1 << ssid); }

/* --- Files --- */

static u64 cgroup_read_notify_on_release(struct cgroup_subsys_state *css, struct cftype *cft)
{
	return test_bit(CGRP_NOTIFY_ON_RELEASE, &css->cgroup->flags);
}

static int cgroup_write_notify_on_release(struct cgroup_subsys_state *css, struct cftype *cft, u64 val)
{
	// Any nonzero value counts as on. The bit operations are atomic, so a concurrent change to
	// another flag in the same word is not lost.
	if (val)
		set_bit(CGRP_NOTIFY_ON_RELEASE, &css->cgroup->flags);
	else
		clear_bit(CGRP_NOTIFY_ON_RELEASE, &css->cgroup->flags);
	return 0;
}

static u64 cgroup_clone_children_read(struct cgroup_subsys_state *css, struct cftype *cft)
{
	return test_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgroup->flags);
}

static int cgroup_clone_children_write(struct cgroup_subsys_state *css, struct cftype *cft, u64 val)
{
	// This only records the flag on the cgroup; mount option text reports the one on the root
	// cgroup.
	if (val)
		set_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgroup->flags);
	else
		clear_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgroup->flags);
	return 0;
}

static int cgroup_release_agent_show(struct seq_file *seq, void *v)
{
	struct cgroup *cgrp = seq_css(seq)->cgroup;

	spin_lock(&release_agent_path_lock);
	seq_puts(seq, cgrp->root->release_agent_path);
	spin_unlock(&release_agent_path_lock);
	seq_putc(seq, '\n');
	return 0;
}

static ssize_t cgroup_release_agent_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct cgroup *cgrp;

	/* Only the initial namespaces' administrator names the program. */
	if (of->file->f_cred->user_ns != &init_user_ns || !capable(CAP_SYS_ADMIN))
		return -EPERM;
	// Locks the cgroup behind the open file. Null means it is already gone, and then no unlock is
	// due.
	cgrp = cgroup_kn_lock_live(of->kn, false);
	if (!cgrp)
		return -ENODEV;
	spin_lock(&release_agent_path_lock);
	// strim drops the newline that echo adds. Writing a bare newline therefore stores an empty
	// path, which turns the release program off for the hierarchy.
	strscpy(cgrp->root->release_agent_path, strim(buf), sizeof(cgrp->root->release_agent_path));
	spin_unlock(&release_agent_path_lock);
	cgroup_kn_unlock(of->kn);
	// The full length is reported although blanks were trimmed, so the writer does not send the
	// rest again.
	return (ssize_t)nbytes;
}

static int cgroup_sane_behavior_show(struct seq_file *seq, void *v)
{
	seq_puts(seq, "0\n");
	return 0;
}

// Common body of the two pid files: threadgroup is true for cgroup.procs, which moves a whole
// process, and false for tasks, which moves one thread.
static ssize_t cgroup1_procs_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off, bool threadgroup)
{
	struct cgroup *cgrp;
	struct task_struct *task;
	const struct cred *cred, *tcred;
	bool locked;
	ssize_t ret;

	cgrp = cgroup_kn_lock_live(of->kn, false);
	if (!cgrp)
		return -ENODEV;
	task = cgroup_procs_write_start(buf, threadgroup, &locked);
	ret = PTR_ERR_OR_ZERO(task);
	// The start call failed, so there is no task to finish and only the node lock is undone.
	if (ret)
		goto out_unlock;
	/* The opener must be root or own the task by its user ids. */
	cred = of->file->f_cred;
	// The reference keeps the task's credentials in place while they are compared. The other side
	// is f_cred, fixed at open time, so handing the descriptor to another process does not change
	// whose rights count.
	tcred = get_task_cred(task);
	if (!uid_eq(cred->euid, GLOBAL_ROOT_UID) && !uid_eq(cred->euid, tcred->uid) &&
	    !uid_eq(cred->euid, tcred->suid))
		ret = -EACCES;
	put_cred(tcred);
	// A refused writer skips the move but still passes through the finish call, because the start
	// call succeeded.
	if (!ret)
		ret = cgroup_attach_task(cgrp, task, threadgroup);
	cgroup_procs_write_finish(task, locked);
out_unlock:
	cgroup_kn_unlock(of->kn);
	return ret ?: (ssize_t)nbytes;
}

static ssize_t cgroup1_procs_write_pg(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	return cgroup1_procs_write(of, buf, nbytes, off, true);
}

static ssize_t cgroup1_tasks_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	return cgroup1_procs_write(of, buf, nbytes, off, false);
}

/* The lists are read straight from the iterator, in iteration order. */
static void *cgroup1_procs_start(struct seq_file *s, loff_t *pos)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)s->private_;
	struct cgroup_file_ctx *ctx = (struct cgroup_file_ctx *)of->priv;
	struct cftype *cft = (struct cftype *)of->kn->priv;
	struct css_task_iter *it = &ctx->procs.iter;

	// seq_file calls start again for each further read. The iterator has kept its place, so the
	// walk goes on from the task it last stopped at.
	if (ctx->procs.started && *pos)
		return it->cur_task;
	// Position 0 with a started iterator means a rewind. The old walk must be ended before the
	// same iterator is started again.
	if (ctx->procs.started)
		css_task_iter_end(it);
	// private_ is 1 for cgroup.procs, which lists processes, and 0 for tasks, which lists every
	// thread.
	css_task_iter_start(&cgroup_of(of)->self, cft->private_ ? CSS_TASK_ITER_PROCS : 0, it);
	ctx->procs.started = true;
	return cgroup_procs_next(s, nullptr, nullptr);
}

extern "C" {

// The two pid files share their read callbacks and differ in private_, which the start callback
// reads, and in the write handler. The empty last entry ends the table.
struct cftype cgroup1_base_files[] = {
	{
		.name = "cgroup.procs",
		.private_ = 1,
		.release = cgroup_procs_release,
		.seq_show = cgroup_procs_show,
		.seq_start = cgroup1_procs_start,
		.seq_next = cgroup_procs_next,
		.write = cgroup1_procs_write_pg,
	},
	{
		.name = "cgroup.clone_children",
		.read_u64 = cgroup_clone_children_read,
		.write_u64 = cgroup_clone_children_write,
	},
	{
		.name = "cgroup.sane_behavior",
		.flags = CFTYPE_ONLY_ON_ROOT,
		.seq_show = cgroup_sane_behavior_show,
	},
	{
		.name = "tasks",
		.private_ = 0,
		.release = cgroup_procs_release,
		.seq_show = cgroup_procs_show,
		.seq_start = cgroup1_procs_start,
		.seq_next = cgroup_procs_next,
		.write = cgroup1_tasks_write,
	},
	{
		.name = "notify_on_release",
		.read_u64 = cgroup_read_notify_on_release,
		.write_u64 = cgroup_write_notify_on_release,
	},
	{
		.name = "release_agent",
		.max_write_len = PATH_MAX - 1,
		.flags = CFTYPE_ONLY_ON_ROOT,
		.seq_show = cgroup_release_agent_show,
		.write = cgroup_release_agent_write,
	},
	{},
};

int proc_cgroupstats_show(struct seq_file *m, void *v)
{
	struct cgroup_subsys *ss;
	int i;

	seq_puts(m, "#subsys_name\thierarchy\tnum_cgroups\tenabled\n");
	for_each_subsys(ss, i) {
		if (cgroup1_subsys_absent(ss))
			continue;
		// The numbers come from the root the controller is bound to now, so controllers mounted
		// together show the same hierarchy and cgroup count.
		seq_printf(m, "%s\t%d\t%d\t%d\n", ss->legacy_name, ss->root->hierarchy_id,
			   atomic_read(&ss->root->nr_cgrps), cgroup_ssid_enabled(i));
	}
	return 0;
}

// Adds to the counters in stats without clearing them, so the caller has to pass them in zeroed.
int cgroupstats_build(struct cgroupstats *stats, struct dentry *dentry)
{
	struct kernfs_node *kn = kernfs_node_from_dentry(dentry);
	struct css_task_iter it;
	struct task_struct *tsk;
	struct cgroup *cgrp;

	/* Version-1 directories only: the unified hierarchy has no such
	 * counts. */
	if (dentry->d_sb->s_type != &cgroup_fs_type || !kn || kernfs_type(kn) != KERNFS_DIR)
		return -EINVAL;
	rcu_read_lock();
	// RCU keeps the cgroup's memory readable until the tryget. The reference then holds it after
	// the read section ends; if none can be had, the cgroup is going away and the answer is
	// -ENOENT.
	cgrp = (struct cgroup *)rcu_dereference_raw(kn->priv);
	if (!cgrp || !cgroup_tryget(cgrp)) {
		rcu_read_unlock();
		return -ENOENT;
	}
	rcu_read_unlock();

	// Without flags the iterator returns threads, so a process with three threads counts three
	// times.
	css_task_iter_start(&cgrp->self, 0, &it);
	while ((tsk = css_task_iter_next(&it))) {
		switch (task_state(tsk)) {
		case TASK_RUNNING:
			stats->nr_running++;
			break;
		case TASK_INTERRUPTIBLE:
			stats->nr_sleeping++;
			break;
		case TASK_UNINTERRUPTIBLE:
			stats->nr_uninterruptible++;
			break;
		case TASK_STOPPED:
			stats->nr_stopped++;
			break;
		// I/O wait is looked at only for states not named above; an uninterruptible task in I/O
		// wait is counted under nr_uninterruptible.
		default:
			if (tsk->in_iowait)
				stats->nr_io_wait++;
			break;
		}
	}
	// The iterator still refers to the cgroup, so it is ended before the reference is dropped.
	css_task_iter_end(&it);
	cgroup_put(cgrp);
	return 0;
}

/* --- Release notification --- */

void cgroup1_check_for_release(struct cgroup *cgrp)
{
	// The root has no parent and so never qualifies. The rest must hold together: version 1, flag
	// set, no tasks, no online children, not yet dead. Work that is still queued is not queued
	// twice, so repeated calls are harmless.
	if (cgroup_parent(cgrp) && !cgroup_on_dfl(cgrp) && test_bit(CGRP_NOTIFY_ON_RELEASE, &cgrp->flags) &&
	    !cgroup_is_populated(cgrp) && !css_has_online_children(&cgrp->self) && !cgroup_is_dead(cgrp))
		schedule_work(&cgrp->release_agent_work);
}

void cgroup1_release_agent(struct work_struct *work)
{
	struct cgroup *cgrp = container_of(work, struct cgroup, release_agent_work);
	char *pathbuf, *agentbuf;
	char *argv[3], *envp[3];
	int ret;

	// An early way out that saves two allocations when no program is set. The copy is tested again
	// below, since the path can be cleared in between.
	if (!cgrp->root->release_agent_path[0])
		return;
	pathbuf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
	agentbuf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
	// kfree accepts null, so one exit serves whichever allocation failed.
	if (!pathbuf || !agentbuf)
		goto out_free;
	spin_lock(&release_agent_path_lock);
	// Works on a private copy because starting a program can sleep, which is not allowed under a
	// spinlock.
	strscpy(agentbuf, cgrp->root->release_agent_path, PATH_MAX);
	spin_unlock(&release_agent_path_lock);
	if (!agentbuf[0])
		goto out_free;
	// The path is taken relative to the initial cgroup namespace. If it cannot be produced in
	// full, no program is started.
	ret = cgroup_path_ns(cgrp, pathbuf, PATH_MAX, &init_cgroup_ns);
	if (ret < 0)
		goto out_free;
	argv[0] = agentbuf;
	argv[1] = pathbuf;
	argv[2] = nullptr;
	envp[0] = (char *)"HOME=/";
	envp[1] = (char *)"PATH=/sbin:/bin:/usr/sbin:/usr/bin";
	envp[2] = nullptr;
	// UMH_WAIT_EXEC waits until the program has been executed, not until it exits. By then the
	// argument strings have been copied, so the buffers can be freed.
	call_usermodehelper(argv[0], argv, envp, UMH_WAIT_EXEC);
out_free:
	kfree(agentbuf);
	kfree(pathbuf);
}

/* Version-1 pid lists are read straight from the iterator: nothing to
 * destroy. */
void cgroup1_pidlist_destroy_all(struct cgroup *cgrp) {}

} // extern "C"

/* --- Mounting --- */

enum cgroup1_param {
	Opt_all,
	Opt_clone_children,
	Opt_cpuset_v2_mode,
	Opt_name,
	Opt_none,
	Opt_noprefix,
	Opt_release_agent,
	Opt_xattr,
	Opt_favordynmods,
	Opt_nofavordynmods,
};

// Controller names are not listed here. They come back from fs_parse as -ENOPARAM and are looked
// up by cgroup1_parse_param.
static const struct fs_parameter_spec cgroup1_fs_parameters[] = {
	fsparam_flag("all", Opt_all),
	fsparam_flag("clone_children", Opt_clone_children),
	fsparam_flag("cpuset_v2_mode", Opt_cpuset_v2_mode),
	fsparam_string("name", Opt_name),
	fsparam_flag("none", Opt_none),
	fsparam_flag("noprefix", Opt_noprefix),
	fsparam_string("release_agent", Opt_release_agent),
	fsparam_flag("xattr", Opt_xattr),
	fsparam_flag("favordynmods", Opt_favordynmods),
	fsparam_flag("nofavordynmods", Opt_nofavordynmods),
	{},
};

static int cgroup1_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	struct cgroup_fs_context *ctx = cgroup_fc2context(fc);
	struct cgroup_subsys *ss;
	struct fs_parse_result result;
	int opt, i;

	opt = fs_parse(fc, cgroup1_fs_parameters, param, &result);
	if (opt == -ENOPARAM) {
		int ret = vfs_parse_fs_param_source(fc, param);

		// Any other result means the parameter was the mount source, either stored or refused.
		// Only an unclaimed key is tried as a controller name.
		if (ret != -ENOPARAM)
			return ret;
		for_each_subsys(ss, i) {
			if (strcmp(param->key, ss->legacy_name) || cgroup1_subsys_absent(ss))
				continue;
			// Asking for a disabled controller by name is an error, whereas "all" just leaves it
			// out.
			if (!cgroup_ssid_enabled(i) || cgroup1_ssid_disabled(i))
				return invalfc(fc, "Disabled controller '%s'", param->key);
			// For ssid 3 this sets 0x8. Naming a controller twice has no further effect.
			ctx->subsys_mask |= 1 << i;
			return 0;
		}
		return invalfc(fc, "Unknown subsys name '%s'", param->key);
	}
	if (opt < 0)
		return opt;

	switch (opt) {
	case Opt_none:
		ctx->none = true;
		break;
	case Opt_all:
		ctx->all_ss = true;
		break;
	case Opt_noprefix:
		ctx->flags |= CGRP_ROOT_NOPREFIX;
		break;
	case Opt_clone_children:
		ctx->cpuset_clone_children = true;
		break;
	case Opt_cpuset_v2_mode:
		ctx->flags |= CGRP_ROOT_CPUSET_V2_MODE;
		break;
	case Opt_xattr:
		ctx->flags |= CGRP_ROOT_XATTR;
		break;
	case Opt_favordynmods:
		ctx->flags |= CGRP_ROOT_FAVOR_DYNMODS;
		break;
	case Opt_nofavordynmods:
		// Undoes an earlier favordynmods, so the later of the two options wins.
		ctx->flags &= ~CGRP_ROOT_FAVOR_DYNMODS;
		break;
	case Opt_release_agent:
		if (ctx->release_agent)
			return invalfc(fc, "release_agent respecified");
		if (fc->user_ns != &init_user_ns || !capable(CAP_SYS_ADMIN))
			return invalfc(fc, "Setting release_agent not allowed");
		// The context takes the string over. Clearing param->string keeps the parameter's owner
		// from freeing it as well.
		ctx->release_agent = param->string;
		param->string = nullptr;
		break;
	case Opt_name: {
		if (cgroup_no_v1_named)
			return -ENOENT;
		size_t len = strlen(param->string);

		if (!len)
			return invalfc(fc, "Empty name");
		// Leaves one byte for the terminating null.
		if (len > MAX_CGROUP_ROOT_NAMELEN - 1)
			return invalfc(fc, "Name too long");
		for (size_t n = 0; n < len; n++) {
			char c = param->string[n];

			if (!isalnum(c) && c != '.' && c != '-' && c != '_')
				return invalfc(fc, "Invalid name");
		}
		if (ctx->name)
			return invalfc(fc, "name respecified");
		ctx->name = param->string;
		param->string = nullptr;
		break;
	}
	}
	return 0;
}

// Judges the options as a set, since their order is free and no single one shows a conflict. It
// also completes subsys_mask in the context, so it must run before the mask is compared with a
// root's.
static int check_cgroupfs_options(struct fs_context *fc)
{
	struct cgroup_fs_context *ctx = cgroup_fc2context(fc);
	struct cgroup_subsys *ss;
	u16 enabled = 0;
	int i;

	for_each_subsys(ss, i)
		if (cgroup_ssid_enabled(i) && !cgroup1_ssid_disabled(i) && !cgroup1_subsys_absent(ss))
			enabled |= 1 << i;
	ctx->subsys_mask &= enabled;
	// A mount with no options at all means every enabled controller. With only name=x the mask
	// stays 0 and the name alone picks the hierarchy.
	if (!ctx->subsys_mask && !ctx->none && !ctx->name)
		ctx->all_ss = true;
	if (ctx->all_ss) {
		// "all" next to a controller name is refused. The default above cannot get here, as it
		// requires an empty mask.
		if (ctx->subsys_mask)
			return invalfc(fc, "subsys name conflicts with all");
		ctx->subsys_mask = enabled;
	}
	// Catches "none" without a name, and also "all" when no controller is enabled.
	if (!ctx->subsys_mask && !ctx->name)
		return invalfc(fc, "Need name or subsystem set");
	// noprefix passes with cpuset alone or with no controller; one other bit in the mask is enough
	// to fail.
	if ((ctx->flags & CGRP_ROOT_NOPREFIX) && (ctx->subsys_mask & ~(1 << cpuset_cgrp_id)))
		return invalfc(fc, "noprefix used incorrectly");
	if (ctx->subsys_mask && ctx->none)
		return invalfc(fc, "none used incorrectly");
	return 0;
}

// Returns 0 with ctx->root set, a negative error, or 1 when a root is being destroyed and the
// mount must be tried again. Runs under cgroup_mutex.
static int cgroup1_root_to_use(struct fs_context *fc)
{
	struct cgroup_fs_context *ctx = cgroup_fc2context(fc);
	struct cgroup_root *root;
	struct cgroup_subsys *ss;
	int i, ret;

	ret = check_cgroupfs_options(fc);
	if (ret)
		return ret;
	for_each_subsys(ss, i) {
		// A controller on the default root is not in use by version 1 and can be taken.
		if (!(ctx->subsys_mask & (1 << i)) || ss->root == &cgrp_dfl_root)
			continue;
		// Only tests that the controller's present root is alive, so the reference is given back
		// at once. A dying root still holds the controller, hence the retry.
		if (!percpu_ref_tryget_live(&ss->root->cgrp.self.refcnt))
			return 1;
		cgroup_put(&ss->root->cgrp);
	}
	for_each_root(root) {
		bool name_match = false;

		if (root == &cgrp_dfl_root)
			continue;
		if (ctx->name) {
			if (strcmp(ctx->name, root->name))
				continue;
			name_match = true;
		}
		// An existing hierarchy keeps its controllers. If root "x" has mask 0x2, mounting name=x
		// with mask 0x4 gives -EBUSY, while name=x alone skips this test and reuses the root.
		// Without a name, a different mask just means looking further.
		if ((ctx->subsys_mask || ctx->none) && ctx->subsys_mask != root->subsys_mask) {
			if (!name_match)
				continue;
			return -EBUSY;
		}
		if (root->flags ^ ctx->flags)
			pr_warn("new mount options do not match the existing superblock, will be ignored\n");
		ctx->root = root;
		return 0;
	}

	// A name alone can only join an existing hierarchy. To create one, controllers or "none" must
	// be given.
	if (!ctx->subsys_mask && !ctx->none)
		return invalfc(fc, "No subsys list or none specified");
	// Other cgroup namespaces may mount hierarchies that exist, as the loop above has returned by
	// then, but cannot create new ones.
	if (ctx->ns != &init_cgroup_ns)
		return -EPERM;
	root = (struct cgroup_root *)kzalloc(sizeof(*root), GFP_KERNEL);
	if (!root)
		return -ENOMEM;
	// init_cgroup_root receives only the context, so the root must be in place first.
	ctx->root = root;
	init_cgroup_root(ctx);
	ret = cgroup_setup_root(root, ctx->subsys_mask);
	if (!ret)
		cgroup_favor_dynmods(root, ctx->flags & CGRP_ROOT_FAVOR_DYNMODS);
	else
		cgroup_free_root(root);
	return ret;
}

extern "C" int cgroup1_get_tree(struct fs_context *fc)
{
	struct cgroup_fs_context *ctx = cgroup_fc2context(fc);
	int ret;

	if (!ns_capable(ctx->ns->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	cgroup_lock_and_drain_offline(&cgrp_dfl_root.cgrp);
	ret = cgroup1_root_to_use(fc);
	// Takes the reference while the mutex still holds off destruction, so the root lasts until the
	// superblock is set up.
	if (!ret && !percpu_ref_tryget_live(&ctx->root->cgrp.self.refcnt))
		ret = 1;
	mutex_unlock(&cgroup_mutex);
	if (!ret)
		ret = cgroup_do_get_tree(fc);
	// The root began to die after the mutex was dropped, so the new superblock is let go and the
	// mount is retried.
	if (!ret && percpu_ref_is_dying(&ctx->root->cgrp.self.refcnt)) {
		fc_drop_locked(fc);
		ret = 1;
	}
	/* A root still being destroyed: the mount call is repeated. */
	if (unlikely(ret > 0)) {
		msleep(10);
		// The restart code is acted on in signal handling on the way back to user space, so a
		// pending signal is faked to get there.
		set_thread_flag(TF_SIGPENDING);
		return -ERESTARTNOINTR;
	}
	return ret;
}

extern "C" int cgroup1_reconfigure(struct fs_context *fc)
{
	struct cgroup_fs_context *ctx = cgroup_fc2context(fc);
	struct kernfs_root *kf_root = kernfs_root_from_sb(fc->root->d_sb);
	struct cgroup_root *root = cgroup_root_from_kf(kf_root);
	u16 added_mask, removed_mask;
	int ret;

	cgroup_lock_and_drain_offline(&cgrp_dfl_root.cgrp);
	ret = check_cgroupfs_options(fc);
	if (ret)
		goto out_unlock;
	if (ctx->subsys_mask != root->subsys_mask || ctx->release_agent)
		pr_warn("option changes via remount are deprecated (pid=%d comm=%s)\n", task_tgid_nr(current),
			current->comm);
	// With 0x3 on the root and 0x6 requested, added_mask is 0x4 and removed_mask is 0x1.
	added_mask = ctx->subsys_mask & ~root->subsys_mask;
	removed_mask = root->subsys_mask & ~ctx->subsys_mask;
	// A remount may change controllers and the release program, but not flags or name. Leaving the
	// name out counts as unchanged.
	if ((ctx->flags ^ root->flags) || (ctx->name && strcmp(ctx->name, root->name))) {
		errorfc(fc, "option or name mismatch, new: 0x%x \"%s\", old: 0x%x \"%s\"", ctx->flags,
			ctx->name ?: "", root->flags, root->name);
		ret = -EINVAL;
		goto out_unlock;
	}
	// Controllers can be exchanged only while the root has no child cgroups.
	if (!list_empty(&root->cgrp.self.children)) {
		ret = -EBUSY;
		goto out_unlock;
	}
	// Adding can fail and so comes first, before anything has been taken away. Handing controllers
	// back to the default root is not expected to fail, hence the warning.
	ret = rebind_subsystems(root, added_mask);
	if (ret)
		goto out_unlock;
	WARN_ON(rebind_subsystems(&cgrp_dfl_root, removed_mask));
	if (ctx->release_agent) {
		spin_lock(&release_agent_path_lock);
		strscpy(root->release_agent_path, ctx->release_agent, sizeof(root->release_agent_path));
		spin_unlock(&release_agent_path_lock);
	}
	trace_cgroup_remount(root);
out_unlock:
	mutex_unlock(&cgroup_mutex);
	return ret;
}

static int cgroup1_show_options(struct seq_file *seq, struct kernfs_root *kf_root)
{
	struct cgroup_root *root = cgroup_root_from_kf(kf_root);
	struct cgroup_subsys *ss;
	int ssid;

	// Each option starts with its own comma, because the text is appended to options already
	// printed.
	for_each_subsys(ss, ssid)
		if (root->subsys_mask & (1 << ssid))
			cgroup1_show_option(seq, ss->legacy_name, nullptr);
	if (root->flags & CGRP_ROOT_NOPREFIX)
		seq_puts(seq, ",noprefix");
	if (root->flags & CGRP_ROOT_XATTR)
		seq_puts(seq, ",xattr");
	if (root->flags & CGRP_ROOT_CPUSET_V2_MODE)
		seq_puts(seq, ",cpuset_v2_mode");
	if (root->flags & CGRP_ROOT_FAVOR_DYNMODS)
		seq_puts(seq, ",favordynmods");
	spin_lock(&release_agent_path_lock);
	if (strlen(root->release_agent_path))
		cgroup1_show_option(seq, "release_agent", root->release_agent_path);
	spin_unlock(&release_agent_path_lock);
	if (test_bit(CGRP_CPUSET_CLONE_CHILDREN, &root->cgrp.flags))
		seq_puts(seq, ",clone_children");
	if (strlen(root->name))
		cgroup1_show_option(seq, "name", root->name);
	return 0;
}

static int cgroup1_rename(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name_str)
{
	int ret;

	// A newline in a name would break files that print one path per line.
	if (strchr(new_name_str, '\n'))
		return -EINVAL;
	if (kernfs_type(kn) != KERNFS_DIR)
		return -ENOTDIR;
	// A cgroup can be renamed within its directory but not moved to another parent.
	if (kn->parent != new_parent)
		return -EIO;
	// Active protection is given up before cgroup_mutex is taken. A removal that holds the mutex
	// waits for active references to drain, and would deadlock with a rename holding them. They
	// are restored in reverse order after the unlock.
	kernfs_break_active_protection(new_parent);
	kernfs_break_active_protection(kn);
	mutex_lock(&cgroup_mutex);
	ret = kernfs_rename(kn, new_parent, new_name_str);
	if (!ret)
		trace_cgroup_rename((struct cgroup *)kn->priv, nullptr);
	mutex_unlock(&cgroup_mutex);
	kernfs_unbreak_active_protection(kn);
	kernfs_unbreak_active_protection(new_parent);
	return ret;
}

static void cgroup1_fs_context_free(struct fs_context *fc)
{
	struct cgroup_fs_context *ctx = cgroup_fc2context(fc);

	kfree(ctx->name);
	kfree(ctx->release_agent);
	put_cgroup_ns(ctx->ns);
	// kfc is embedded in ctx, so the kernfs part is released before ctx itself is freed.
	kernfs_free_fs_context(fc);
	kfree(ctx);
}

extern "C" {

const struct fs_context_operations cgroup1_fs_context_ops = {
	.free = cgroup1_fs_context_free,
	.parse_param = cgroup1_parse_param,
	.get_tree = cgroup1_get_tree,
	.reconfigure = cgroup1_reconfigure,
};

// Creating and removing directories is shared with the core; renaming and the option text are
// version 1's own.
struct kernfs_syscall_ops cgroup1_kf_syscall_ops = {
	.show_options = cgroup1_show_options,
	.mkdir = cgroup_mkdir,
	.rmdir = cgroup_rmdir,
	.rename = cgroup1_rename,
	.show_path = nullptr,
};

// FS_USERNS_MOUNT lets user namespaces reach the mount code, where cgroup1_get_tree checks the
// capability and cgroup1_root_to_use limits who may create a hierarchy.
struct file_system_type cgroup_fs_type = {
	.name = "cgroup",
	.fs_flags = FS_USERNS_MOUNT,
	.init_fs_context = cgroup_init_fs_context,
	.parameters = cgroup1_fs_parameters,
	.kill_sb = cgroup_kill_sb,
};

} // extern "C"

static int __init cgroup_no_v1(char *str)
{
	struct cgroup_subsys *ss;
	char *token;
	int i;

	while ((token = strsep(&str, ",")) != nullptr) {
		// strsep returns an empty token for doubled or trailing commas.
		if (!*token)
			continue;
		if (!strcmp(token, "all")) {
			// Sets all 16 bits, including those no controller uses. Named hierarchies stay allowed
			// unless "named" is given too, as in "all,named".
			cgroup_no_v1_mask = (u16)~0U;
			continue;
		}
		if (!strcmp(token, "named")) {
			cgroup_no_v1_named = true;
			continue;
		}
		for_each_subsys(ss, i) {
			// Either name of the controller is accepted; a token that matches none is passed over
			// silently.
			if (strcmp(token, ss->name) && strcmp(token, ss->legacy_name))
				continue;
			cgroup_no_v1_mask |= 1 << i;
			break;
		}
	}
	// Tells the boot code that the parameter has been handled.
	return 1;
}
__setup("cgroup_no_v1=", cgroup_no_v1);
