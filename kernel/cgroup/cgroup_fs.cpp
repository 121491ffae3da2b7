// The cgroup file systems: interface-file tables on kernfs, hierarchy
// roots and the "cgroup2" mount, creating and removing cgroups with the
// staged take-down of their csses, controller enablement with the
// domain/threaded rules, and the core files of every cgroup.
#include <korvu/bpf-cgroup.h>
#include <korvu/cgroup.h>
#include <korvu/cpu.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_parser.h>
#include <korvu/fs_super.h>
#include <korvu/jiffies.h>
#include <korvu/kstrtox.h>
#include <korvu/nsproxy.h>
#include <korvu/percpu.h>
#include <korvu/psi.h>
#include <korvu/rcu_sync.h>
#include <korvu/sched/signal.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/string_helpers.h>
#include <korvu/user_namespace.h>
#include <trace/events/cgroup.h>

#include "cgroup-internal.h"

#define CGROUP2_SUPER_MAGIC 0x63677270
#define CGROUP_SUPER_MAGIC 0x27e0eb
#define CGROUP_FILE_NOTIFY_MIN_INTV 3 /* jiffies between delivered notifications */

extern "C" {

// Bit 0 turns off per-cgroup pressure accounting files; cgroup_psi_enabled tests it.
u16 cgroup_feature_disable_mask;
bool have_favordynmods;
bool cgroup_debug;
// The take-down of a css passes through these queues in order: css_killed_ref_fn queues the
// offlining, css_release the release, and css_release_work_fn the freeing after an RCU grace
// period.
struct workqueue_struct *cgroup_offline_wq, *cgroup_release_wq, *cgroup_free_wq;

} // extern "C"

static DEFINE_IDR(cgroup_hierarchy_idr);
static DEFINE_SPINLOCK(cgroup_idr_lock);
// Guards the kn pointer and notified_at of a cgroup_file, so that a notifier cannot use a node
// that cgroup_rm_file is taking away.
static DEFINE_SPINLOCK(cgroup_file_kn_lock);
// Shared by cgroups and controller csses and raised under cgroup_mutex. Siblings are appended in
// this order, which css_next_child needs to resume after a released position.
static u64 css_serial_nr_next = 1;
static int cgroup_show_options(struct seq_file *seq, struct kernfs_root *kf_root);
static int cgroup_show_path(struct seq_file *sf, struct kernfs_node *kf_node, struct kernfs_root *kf_root);

static struct kernfs_syscall_ops cgroup_kf_syscall_ops = {
	.show_options = cgroup_show_options,
	.mkdir = cgroup_mkdir,
	.rmdir = cgroup_rmdir,
	.rename = nullptr,
	.show_path = cgroup_show_path,
};

/* --- Ids --- */

extern "C" {

// idr_preload may sleep and stocks memory for the allocation. Under the spinlock direct reclaim is
// masked out, because sleeping is not allowed there. Returns the new id or a negative errno.
int cgroup_idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp_mask)
{
	int ret;

	idr_preload(gfp_mask);
	spin_lock_bh(&cgroup_idr_lock);
	ret = idr_alloc(idr, ptr, start, end, gfp_mask & ~__GFP_DIRECT_RECLAIM);
	spin_unlock_bh(&cgroup_idr_lock);
	idr_preload_end();
	return ret;
}

void cgroup_idr_replace(struct idr *idr, void *ptr, int id)
{
	spin_lock_bh(&cgroup_idr_lock);
	idr_replace(idr, ptr, id);
	spin_unlock_bh(&cgroup_idr_lock);
}

void cgroup_idr_remove(struct idr *idr, int id)
{
	spin_lock_bh(&cgroup_idr_lock);
	idr_remove(idr, id);
	spin_unlock_bh(&cgroup_idr_lock);
}

/* --- Interface-file framework --- */

struct cgroup *cgroup_of(struct kernfs_open_file *of)
{
	// Interface files lie directly in their cgroup's directory, and the directory's priv is the
	// cgroup.
	return (struct cgroup *)of->kn->parent->priv;
}

struct cgroup_subsys_state *of_css(struct kernfs_open_file *of)
{
	struct cgroup *cgrp = cgroup_of(of);
	struct cftype *cft = (struct cftype *)of->kn->priv;

	/* The file exists only while its css does, so the pointer is safe
	 * under the open file's active reference. */
	if (cft->ss)
		return rcu_dereference_raw(cgrp->subsys[cft->ss->id]);
	return &cgrp->self;
}

} // extern "C"

static struct cftype *of_cft(struct kernfs_open_file *of) { return (struct cftype *)of->kn->priv; }

static int cgroup_file_open(struct kernfs_open_file *of)
{
	struct cftype *cft = of_cft(of);
	struct cgroup_file_ctx *ctx;
	int ret;

	ctx = (struct cgroup_file_ctx *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	// The opener's namespace is kept for the life of the open file. The delegation check in
	// cgroup_file_write therefore goes by who opened the file, even if another process later
	// writes through the descriptor.
	ctx->ns = current->nsproxy->cgroup_ns;
	get_cgroup_ns(ctx->ns);
	of->priv = ctx;
	if (!cft->open)
		return 0;
	ret = cft->open(of);
	if (ret) {
		put_cgroup_ns(ctx->ns);
		kfree(ctx);
	}
	return ret;
}

static void cgroup_file_release(struct kernfs_open_file *of)
{
	struct cftype *cft = of_cft(of);
	struct cgroup_file_ctx *ctx = (struct cgroup_file_ctx *)of->priv;

	// The type's own hook runs while ctx still exists, because it may use it, as
	// cgroup_pressure_release does for its trigger.
	if (cft->release)
		cft->release(of);
	put_cgroup_ns(ctx->ns);
	kfree(ctx);
}

static ssize_t cgroup_file_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct cgroup_file_ctx *ctx = (struct cgroup_file_ctx *)of->priv;
	struct cgroup *cgrp = cgroup_of(of);
	struct cftype *cft = of_cft(of);
	struct cgroup_subsys_state *css;
	int ret;

	if (!nbytes)
		return 0;
	/* A namespace's root is the boundary of what was delegated into it. */
	if ((cgrp->root->flags & CGRP_ROOT_NS_DELEGATE) && !(cft->flags & CFTYPE_NS_DELEGATABLE) &&
	    ctx->ns != &init_cgroup_ns && ctx->ns->root_cset->dfl_cgrp == cgrp)
		return -EPERM;
	// A write hook gets the raw text and returns its own byte count. The typed hooks below get a
	// parsed number, in base 0 so that 0x10 reads as 16, and return 0 or an errno; success is then
	// reported as the full nbytes.
	if (cft->write)
		return cft->write(of, buf, nbytes, off);

	// The css outlives the RCU section because this open file is in active use: kill_css removes
	// the files before it kills the reference, and that removal waits for active users.
	rcu_read_lock();
	css = cft->ss ? css_of(cgrp, cft->ss->id) : &cgrp->self;
	rcu_read_unlock();
	if (cft->write_u64) {
		unsigned long long v;

		ret = kstrtoull(buf, 0, &v);
		if (!ret)
			ret = cft->write_u64(css, cft, v);
	} else if (cft->write_s64) {
		long long v;

		ret = kstrtoll(buf, 0, &v);
		if (!ret)
			ret = cft->write_s64(css, cft, v);
	} else {
		ret = -EINVAL;
	}
	return ret ?: (ssize_t)nbytes;
}

static unsigned int cgroup_file_poll(struct kernfs_open_file *of, struct poll_table_struct *pt)
{
	struct cftype *cft = of_cft(of);

	if (cft->poll)
		return cft->poll(of, pt);
	return kernfs_generic_poll(of, pt);
}

static void *cgroup_seqfile_start(struct seq_file *seq, loff_t *ppos)
{
	return of_cft((struct kernfs_open_file *)seq->private_)->seq_start(seq, ppos);
}

static void *cgroup_seqfile_next(struct seq_file *seq, void *v, loff_t *ppos)
{
	return of_cft((struct kernfs_open_file *)seq->private_)->seq_next(seq, v, ppos);
}

static void cgroup_seqfile_stop(struct seq_file *seq, void *v)
{
	struct cftype *cft = of_cft((struct kernfs_open_file *)seq->private_);

	if (cft->seq_stop)
		cft->seq_stop(seq, v);
}

static int cgroup_seqfile_show(struct seq_file *m, void *arg)
{
	struct cftype *cft = of_cft((struct kernfs_open_file *)m->private_);
	struct cgroup_subsys_state *css = seq_css(m);

	// A seq_show hook wins over the typed readers. With no reader of any kind the read fails with
	// EINVAL.
	if (cft->seq_show)
		return cft->seq_show(m, arg);
	if (cft->read_u64)
		seq_printf(m, "%llu\n", (unsigned long long)cft->read_u64(css, cft));
	else if (cft->read_s64)
		seq_printf(m, "%lld\n", (long long)cft->read_s64(css, cft));
	else
		return -EINVAL;
	return 0;
}

// For files without seq_start, whose output comes from a single seq_show call; cgroup_init_cftypes
// picks the table. atomic_write_len makes a write arrive whole, and kernfs refuses a longer one
// instead of splitting it.
static struct kernfs_ops cgroup_kf_single_ops = {
	.open = cgroup_file_open,
	.release = cgroup_file_release,
	.seq_show = cgroup_seqfile_show,
	.atomic_write_len = PAGE_SIZE,
	.write = cgroup_file_write,
	.poll = cgroup_file_poll,
};

static struct kernfs_ops cgroup_kf_ops = {
	.open = cgroup_file_open,
	.release = cgroup_file_release,
	.seq_show = cgroup_seqfile_show,
	.seq_start = cgroup_seqfile_start,
	.seq_next = cgroup_seqfile_next,
	.seq_stop = cgroup_seqfile_stop,
	.atomic_write_len = PAGE_SIZE,
	.write = cgroup_file_write,
	.poll = cgroup_file_poll,
};

extern "C" {

// buf must hold CGROUP_FILE_NAME_MAX bytes. A controller named memory with a file named max gives
// memory.max, while core files have no controller and keep their name unchanged. Adding and
// removing both build the name here, so the two agree.
const char *cgroup_file_name(struct cgroup *cgrp, const struct cftype *cft, char *buf)
{
	struct cgroup_subsys *ss = cft->ss;

	if (cft->ss && !(cft->flags & CFTYPE_NO_PREFIX) && !(cgrp->root->flags & CGRP_ROOT_NOPREFIX)) {
		const char *dbg = (cft->flags & CFTYPE_DEBUG) ? ".__DEBUG__." : "";

		snprintf(buf, CGROUP_FILE_NAME_MAX, "%s%s.%s", dbg,
			 cgroup_on_dfl(cgrp) ? ss->name : ss->legacy_name, cft->name);
	} else {
		strscpy(buf, cft->name, CGROUP_FILE_NAME_MAX);
	}
	return buf;
}

// If the last notification went out at jiffy 100, one at 101 just arms the timer for 103, and more
// in that window add nothing. The timer calls back into this function, which delivers one
// notification for the whole burst once the window has passed.
void cgroup_file_notify(struct cgroup_file *cfile)
{
	unsigned long flags;

	spin_lock_irqsave(&cgroup_file_kn_lock, flags);
	if (cfile->kn) {
		unsigned long last = cfile->notified_at;
		unsigned long next = last + CGROUP_FILE_NOTIFY_MIN_INTV;

		/* Bursts are delivered once at once and once after the window. */
		if (time_in_range(jiffies, last, next)) {
			timer_reduce(&cfile->notify_timer, next);
		} else {
			kernfs_notify(cfile->kn);
			cfile->notified_at = jiffies;
		}
	}
	spin_unlock_irqrestore(&cgroup_file_kn_lock, flags);
}

} // extern "C"

static void cgroup_file_notify_timer(struct timer_list *timer)
{
	cgroup_file_notify(container_of(timer, struct cgroup_file, notify_timer));
}

extern "C" {

void cgroup_file_show(struct cgroup_file *cfile, bool show)
{
	struct kernfs_node *kn;

	// The spinlock is held just long enough to pin the node, since kernfs_show may sleep. The
	// reference keeps the node valid if the file is removed meanwhile.
	spin_lock_irq(&cgroup_file_kn_lock);
	kn = cfile->kn;
	kernfs_get(kn);
	spin_unlock_irq(&cgroup_file_kn_lock);
	if (kn)
		kernfs_show(kn, show);
	kernfs_put(kn);
}

} // extern "C"

static void cgroup_rm_file(struct cgroup *cgrp, const struct cftype *cft)
{
	char name[CGROUP_FILE_NAME_MAX];

	lockdep_assert_held(&cgroup_mutex);
	if (cft->file_offset) {
		struct cgroup_subsys_state *css = cft->ss ? css_of(cgrp, cft->ss->id) : &cgrp->self;
		// file_offset is added to the css. The core tables give offsets within struct cgroup, and
		// here they are added to self, so self has to stay the first member of struct cgroup.
		struct cgroup_file *cfile = (struct cgroup_file *)((char *)css + cft->file_offset);

		spin_lock_irq(&cgroup_file_kn_lock);
		// Cleared before the timer is stopped. A notifier that comes later sees null and cannot
		// arm the timer again, which makes timer_delete_sync final.
		cfile->kn = nullptr;
		spin_unlock_irq(&cgroup_file_kn_lock);
		timer_delete_sync(&cfile->notify_timer);
	}
	kernfs_remove_by_name(cgrp->kn, cgroup_file_name(cgrp, cft, name));
}

static int cgroup_add_file(struct cgroup_subsys_state *css, struct cgroup *cgrp, struct cftype *cft)
{
	char name[CGROUP_FILE_NAME_MAX];
	struct kernfs_node *kn;
	umode_t mode = 0;

	// The mode follows from the hooks present: a reader gives 0444 and a writer adds 0200, so a
	// file with both gets 0644. CFTYPE_WORLD_WRITABLE widens the write part to 0222.
	if (cft->read_u64 || cft->read_s64 || cft->seq_show)
		mode |= 0444;
	if (cft->write_u64 || cft->write_s64 || cft->write)
		mode |= (cft->flags & CFTYPE_WORLD_WRITABLE) ? 0222 : 0200;
	kn = __kernfs_create_file(cgrp->kn, cgroup_file_name(cgrp, cft, name), mode, current_fsuid(), current_fsgid(),
				  0, cft->kf_ops, cft, nullptr, nullptr);
	if (IS_ERR(kn))
		return PTR_ERR(kn);
	if (cft->file_offset) {
		struct cgroup_file *cfile = (struct cgroup_file *)((char *)css + cft->file_offset);

		// The timer is set up before kn is published, because a notifier may arm it as soon as it
		// sees the node.
		timer_setup(&cfile->notify_timer, cgroup_file_notify_timer, 0);
		spin_lock_irq(&cgroup_file_kn_lock);
		cfile->kn = kn;
		spin_unlock_irq(&cgroup_file_kn_lock);
	}
	return 0;
}

// If adding fails, the loop starts over in removal mode and stops at the failing entry. When the
// third file fails, the first two are removed again, and ret keeps the error through the second
// pass.
static int cgroup_addrm_files(struct cgroup_subsys_state *css, struct cgroup *cgrp, struct cftype cfts[], bool is_add)
{
	struct cftype *cft, *cft_end = nullptr;
	int ret = 0;

	lockdep_assert_held(&cgroup_mutex);
restart:
	for (cft = cfts; cft != cft_end && cft->name[0] != '\0'; cft++) {
		if ((cft->flags & __CFTYPE_ONLY_ON_DFL) && !cgroup_on_dfl(cgrp))
			continue;
		if ((cft->flags & __CFTYPE_NOT_ON_DFL) && cgroup_on_dfl(cgrp))
			continue;
		if ((cft->flags & CFTYPE_NOT_ON_ROOT) && !cgroup_parent(cgrp))
			continue;
		if ((cft->flags & CFTYPE_ONLY_ON_ROOT) && cgroup_parent(cgrp))
			continue;
		if ((cft->flags & CFTYPE_DEBUG) && !cgroup_debug)
			continue;
		if (is_add) {
			ret = cgroup_add_file(css, cgrp, cft);
			if (ret) {
				pr_warn("cgroup: %s: failed to add %s, err=%d\n", "cgroup_addrm_files", cft->name, ret);
				cft_end = cft;
				is_add = false;
				goto restart;
			}
		} else {
			cgroup_rm_file(cgrp, cft);
		}
	}
	return ret;
}

static int cgroup_apply_cftypes(struct cftype *cfts, bool is_add)
{
	struct cgroup_subsys *ss = cfts[0].ss;
	struct cgroup *root = &ss->root->cgrp;
	struct cgroup_subsys_state *css;
	int ret = 0;

	lockdep_assert_held(&cgroup_mutex);
	// Csses without CSS_VISIBLE have no files yet and are skipped. The caller has already put the
	// table on ss->cfts, so css_populate_dir will create these files if the css becomes visible
	// later.
	css_for_each_descendant_pre(css, css_of(root, ss->id)) {
		struct cgroup *cgrp = css->cgroup;

		if (!(css->flags & CSS_VISIBLE))
			continue;
		ret = cgroup_addrm_files(css, cgrp, cfts, is_add);
		if (ret)
			break;
	}
	// New nodes stay hidden until activated, so a failed addition can be taken back before users
	// see part of it.
	if (is_add && !ret)
		kernfs_activate(root->kn);
	return ret;
}

static void cgroup_exit_cftypes(struct cftype *cfts)
{
	for (struct cftype *cft = cfts; cft->name[0] != '\0'; cft++) {
		// An entry has its own kf_ops copy just when it sets a write limit other than PAGE_SIZE.
		// The other entries point at the shared static tables, which must not be freed.
		if (cft->max_write_len && cft->max_write_len != PAGE_SIZE)
			kfree(cft->kf_ops);
		cft->kf_ops = nullptr;
		cft->ss = nullptr;
		cft->flags &= ~(__CFTYPE_ONLY_ON_DFL | __CFTYPE_NOT_ON_DFL | __CFTYPE_ADDED);
	}
}

extern "C" {

int cgroup_init_cftypes(struct cgroup_subsys *ss, struct cftype *cfts)
{
	int ret = 0;

	for (struct cftype *cft = cfts; cft->name[0] != '\0'; cft++) {
		struct kernfs_ops *kf_ops;

		WARN_ON(cft->ss || cft->kf_ops);
		if (cft->flags & __CFTYPE_ADDED) {
			ret = -EBUSY;
			break;
		}
		kf_ops = cft->seq_start ? &cgroup_kf_ops : &cgroup_kf_single_ops;
		if (cft->max_write_len && cft->max_write_len != PAGE_SIZE) {
			// The write limit is part of the operations table, so an entry with a limit of its own
			// needs a private copy; changing the shared one would alter it for other files too.
			kf_ops = (struct kernfs_ops *)kmemdup(kf_ops, sizeof(*kf_ops), GFP_KERNEL);
			if (!kf_ops) {
				ret = -ENOMEM;
				break;
			}
			kf_ops->atomic_write_len = cft->max_write_len;
		}
		cft->kf_ops = kf_ops;
		cft->ss = ss;
		cft->flags |= __CFTYPE_ADDED;
	}
	if (ret)
		cgroup_exit_cftypes(cfts);
	return ret;
}

static int cgroup_rm_cftypes_locked(struct cftype *cfts)
{
	lockdep_assert_held(&cgroup_mutex);
	list_del(&cfts->node);
	// The files have to be gone before cgroup_exit_cftypes frees the operation tables they work
	// through.
	cgroup_apply_cftypes(cfts, false);
	cgroup_exit_cftypes(cfts);
	return 0;
}

int cgroup_rm_cftypes(struct cftype *cfts)
{
	if (!cfts || cfts[0].name[0] == '\0')
		return 0;
	if (!(cfts[0].flags & __CFTYPE_ADDED))
		return -ENOENT;
	mutex_lock(&cgroup_mutex);
	cgroup_rm_cftypes_locked(cfts);
	mutex_unlock(&cgroup_mutex);
	return 0;
}

// For a disabled controller this succeeds without adding anything. The first entry's node links
// the table itself into ss->cfts, so the table must stay in memory while it is registered.
int cgroup_add_cftypes(struct cgroup_subsys *ss, struct cftype *cfts)
{
	int ret;

	if (!cgroup_ssid_enabled(ss->id))
		return 0;
	if (!cfts || cfts[0].name[0] == '\0')
		return 0;
	ret = cgroup_init_cftypes(ss, cfts);
	if (ret)
		return ret;
	mutex_lock(&cgroup_mutex);
	list_add_tail(&cfts->node, &ss->cfts);
	ret = cgroup_apply_cftypes(cfts, true);
	if (ret)
		cgroup_rm_cftypes_locked(cfts);
	mutex_unlock(&cgroup_mutex);
	return ret;
}

// The mark makes cgroup_addrm_files skip these entries on version-1 hierarchies, so a controller
// can register different tables for the two kinds of hierarchy.
int cgroup_add_dfl_cftypes(struct cgroup_subsys *ss, struct cftype *cfts)
{
	for (struct cftype *cft = cfts; cft && cft->name[0] != '\0'; cft++)
		cft->flags |= __CFTYPE_ONLY_ON_DFL;
	return cgroup_add_cftypes(ss, cfts);
}

int cgroup_add_legacy_cftypes(struct cgroup_subsys *ss, struct cftype *cfts)
{
	for (struct cftype *cft = cfts; cft && cft->name[0] != '\0'; cft++)
		cft->flags |= __CFTYPE_NOT_ON_DFL;
	return cgroup_add_cftypes(ss, cfts);
}

bool cgroup_psi_enabled(void)
{
	if (static_branch_likely(&psi_disabled))
		return false;
	return !(cgroup_feature_disable_mask & 1);
}

// Does nothing for a css that already has its files. A null ss marks the cgroup's own css, which
// gets the core tables; a controller's css gets the tables on ss->cfts. On failure the files made
// by this call are removed and CSS_VISIBLE stays clear, so it can be tried again.
int css_populate_dir(struct cgroup_subsys_state *css)
{
	struct cgroup *cgrp = css->cgroup;
	struct cftype *cfts, *failed_cfts;
	int ret;

	if (css->flags & CSS_VISIBLE)
		return 0;
	if (!css->ss) {
		if (cgroup_on_dfl(cgrp)) {
			ret = cgroup_addrm_files(&cgrp->self, cgrp, cgroup_base_files, true);
			if (ret < 0)
				return ret;
			if (cgroup_psi_enabled()) {
				ret = cgroup_addrm_files(&cgrp->self, cgrp, cgroup_psi_files, true);
				if (ret < 0) {
					cgroup_addrm_files(&cgrp->self, cgrp, cgroup_base_files, false);
					return ret;
				}
			}
		} else {
			ret = cgroup_addrm_files(css, cgrp, cgroup1_base_files, true);
			if (ret < 0)
				return ret;
		}
	} else {
		list_for_each_entry(cfts, &css->ss->cfts, node) {
			ret = cgroup_addrm_files(css, cgrp, cfts, true);
			if (ret < 0) {
				failed_cfts = cfts;
				goto err;
			}
		}
	}
	css->flags |= CSS_VISIBLE;
	return 0;
err:
	list_for_each_entry(cfts, &css->ss->cfts, node) {
		if (cfts == failed_cfts)
			break;
		cgroup_addrm_files(css, cgrp, cfts, false);
	}
	return ret;
}

void css_clear_dir(struct cgroup_subsys_state *css)
{
	struct cgroup *cgrp = css->cgroup;
	struct cftype *cfts;

	if (!(css->flags & CSS_VISIBLE))
		return;
	css->flags &= ~CSS_VISIBLE;
	if (!css->ss) {
		if (cgroup_on_dfl(cgrp)) {
			cgroup_addrm_files(css, cgrp, cgroup_base_files, false);
			if (cgroup_psi_enabled())
				cgroup_addrm_files(css, cgrp, cgroup_psi_files, false);
		} else {
			cgroup_addrm_files(css, cgrp, cgroup1_base_files, false);
		}
	} else {
		list_for_each_entry(cfts, &css->ss->cfts, node)
			cgroup_addrm_files(css, cgrp, cfts, false);
	}
}

// kn is the cgroup's directory or a file in it. The cgroup is pinned first, because once active
// protection is broken the node no longer holds it in place. On success the caller must finish
// with cgroup_kn_unlock on the same node; on null there is nothing to undo.
struct cgroup *cgroup_kn_lock_live(struct kernfs_node *kn, bool drain_offline)
{
	struct cgroup *cgrp;

	if (kernfs_type(kn) == KERNFS_DIR)
		cgrp = (struct cgroup *)kn->priv;
	else
		cgrp = (struct cgroup *)kn->parent->priv;
	if (!cgroup_tryget(cgrp))
		return nullptr;
	/* Removal of the node must not wait for a caller sleeping on the
	 * mutex, which is taken outside active references. */
	kernfs_break_active_protection(kn);
	if (drain_offline)
		cgroup_lock_and_drain_offline(cgrp);
	else
		mutex_lock(&cgroup_mutex);
	// The cgroup may have been removed while this caller waited for the mutex, so life is tested
	// after taking it and holds until the mutex is dropped.
	if (!cgroup_is_dead(cgrp))
		return cgrp;
	cgroup_kn_unlock(kn);
	return nullptr;
}

void cgroup_kn_unlock(struct kernfs_node *kn)
{
	struct cgroup *cgrp;

	if (kernfs_type(kn) == KERNFS_DIR)
		cgrp = (struct cgroup *)kn->priv;
	else
		cgrp = (struct cgroup *)kn->parent->priv;
	mutex_unlock(&cgroup_mutex);
	kernfs_unbreak_active_protection(kn);
	// The put comes last because it may drop the final reference.
	cgroup_put(cgrp);
}

/* --- Controller enablement --- */

void cgroup_print_ss_mask(struct seq_file *seq, u16 ss_mask)
{
	struct cgroup_subsys *ss;
	bool printed = false;
	int ssid;

	do_each_subsys_mask(ss, ssid, ss_mask) {
		if (printed)
			seq_putc(seq, ' ');
		seq_puts(seq, ss->name);
		printed = true;
	} while_each_subsys_mask();
	// An empty mask prints nothing at all, not even the newline.
	if (printed)
		seq_putc(seq, '\n');
}

} // extern "C"

// Adds dependencies until nothing changes. If A is asked for, A depends on B and B on C, the first
// pass adds B, the second adds C and the third confirms the result. Masking with this_ss_mask
// drops whatever the level itself does not have.
static u16 cgroup_calc_subtree_ss_mask(u16 subtree_control, u16 this_ss_mask)
{
	u16 cur_ss_mask = subtree_control;
	struct cgroup_subsys *ss;
	int ssid;

	lockdep_assert_held(&cgroup_mutex);
	cur_ss_mask |= cgrp_dfl_implicit_ss_mask;
	while (true) {
		u16 new_ss_mask = cur_ss_mask;

		do_each_subsys_mask(ss, ssid, cur_ss_mask) {
			new_ss_mask |= ss->depends_on;
		} while_each_subsys_mask();
		new_ss_mask &= this_ss_mask;
		if (new_ss_mask == cur_ss_mask)
			break;
		cur_ss_mask = new_ss_mask;
	}
	return cur_ss_mask;
}

// A controller the parent offers is visible. One present merely because another depends on it
// stays hidden, while an implicit controller shows on the unified hierarchy although no
// subtree_control names it.
static bool css_visible(struct cgroup_subsys_state *css)
{
	struct cgroup_subsys *ss = css->ss;
	struct cgroup *cgrp = css->cgroup;

	if (cgroup_control(cgrp) & (1 << ss->id))
		return true;
	if (!(cgroup_ss_mask(cgrp) & (1 << ss->id)))
		return false;
	return cgroup_on_dfl(cgrp) && ss->implicit_on_dfl;
}

static struct cgroup_subsys_state *css_create(struct cgroup *cgrp, struct cgroup_subsys *ss);

extern "C" {

// Returns with cgroup_mutex held. A dying css keeps its slot until offline_css clears it, so the
// controller could not be enabled again before then. The mutex is dropped while sleeping and the
// tree may change, so the walk starts again from the top.
void cgroup_lock_and_drain_offline(struct cgroup *cgrp)
{
	struct cgroup *dsct;
	struct cgroup_subsys_state *d_css;
	struct cgroup_subsys *ss;
	int ssid;

restart:
	mutex_lock(&cgroup_mutex);
	cgroup_for_each_live_descendant_post(dsct, d_css, cgrp) {
		for_each_subsys(ss, ssid) {
			struct cgroup_subsys_state *css = css_of(dsct, ssid);
			DEFINE_WAIT(wait);

			if (!css || !percpu_ref_is_dying(&css->refcnt))
				continue;
			cgroup_get_live(dsct);
			// Queued on the wait list before the mutex is released. offline_css wakes the waiters
			// while holding that mutex, so the wake-up cannot slip through in between.
			prepare_to_wait(&dsct->offline_waitq, &wait, TASK_UNINTERRUPTIBLE);
			mutex_unlock(&cgroup_mutex);
			schedule();
			finish_wait(&dsct->offline_waitq, &wait);
			cgroup_put(dsct);
			goto restart;
		}
	}
}

// Must run before subtree_control or dom_cgrp is touched. There is one set of saved values per
// cgroup, so a second save overwrites the first.
void cgroup_save_control(struct cgroup *cgrp)
{
	struct cgroup *dsct;
	struct cgroup_subsys_state *d_css;

	cgroup_for_each_live_descendant_pre(dsct, d_css, cgrp) {
		dsct->old_subtree_control = dsct->subtree_control;
		dsct->old_subtree_ss_mask = dsct->subtree_ss_mask;
		dsct->old_dom_cgrp = dsct->dom_cgrp;
	}
}

// Works from the top down because the masks of a cgroup derive from those of its parent, which
// must be up to date by then. A controller withdrawn at one level disappears from the levels below
// in the same pass.
void cgroup_propagate_control(struct cgroup *cgrp)
{
	struct cgroup *dsct;
	struct cgroup_subsys_state *d_css;

	cgroup_for_each_live_descendant_pre(dsct, d_css, cgrp) {
		dsct->subtree_control &= cgroup_control(dsct);
		dsct->subtree_ss_mask = cgroup_calc_subtree_ss_mask(dsct->subtree_control, cgroup_ss_mask(dsct));
	}
}

void cgroup_restore_control(struct cgroup *cgrp)
{
	struct cgroup *dsct;
	struct cgroup_subsys_state *d_css;

	cgroup_for_each_live_descendant_post(dsct, d_css, cgrp) {
		dsct->subtree_control = dsct->old_subtree_control;
		dsct->subtree_ss_mask = dsct->old_subtree_ss_mask;
		dsct->dom_cgrp = dsct->old_dom_cgrp;
	}
}

// Goes from parent to child, since css_create needs the parent's css to exist. After an error the
// csses already made are left in place, and the caller cleans up through cgroup_finalize_control
// or by destroying the cgroup.
int cgroup_apply_control_enable(struct cgroup *cgrp)
{
	struct cgroup *dsct;
	struct cgroup_subsys_state *d_css;
	struct cgroup_subsys *ss;
	int ssid, ret;

	cgroup_for_each_live_descendant_pre(dsct, d_css, cgrp) {
		for_each_subsys(ss, ssid) {
			struct cgroup_subsys_state *css = css_of(dsct, ssid);

			if (!(cgroup_ss_mask(dsct) & (1 << ss->id)))
				continue;
			if (!css) {
				css = css_create(dsct, ss);
				if (IS_ERR(css))
					return PTR_ERR(css);
			}
			WARN_ON_ONCE(percpu_ref_is_dying(&css->refcnt));
			if (css_visible(css)) {
				ret = css_populate_dir(css);
				if (ret)
					return ret;
			}
		}
	}
	return 0;
}

void cgroup_apply_control_disable(struct cgroup *cgrp)
{
	struct cgroup *dsct;
	struct cgroup_subsys_state *d_css;
	struct cgroup_subsys *ss;
	int ssid;

	cgroup_for_each_live_descendant_post(dsct, d_css, cgrp) {
		for_each_subsys(ss, ssid) {
			struct cgroup_subsys_state *css = css_of(dsct, ssid);

			if (!css)
				continue;
			WARN_ON_ONCE(percpu_ref_is_dying(&css->refcnt));
			// A css outside the mask is killed. One that is kept but no longer visible loses its
			// files and is reset. Root csses have no parent and are not killed here;
			// rebind_subsystems moves them between hierarchies.
			if (css->parent && !(cgroup_ss_mask(dsct) & (1 << ss->id))) {
				kill_css(css);
			} else if (!css_visible(css)) {
				css_clear_dir(css);
				if (ss->css_reset)
					ss->css_reset(css);
			}
		}
	}
}

// The tasks stay in their cgroups, but their css_sets still name the old effective csses.
// Migrating them looks up sets by the new masks and moves the tasks over. cgroup_mutex keeps the
// tree still meanwhile.
int cgroup_update_dfl_csses(struct cgroup *cgrp)
{
	struct cgroup_mgctx mgctx = CGROUP_MGCTX_INIT(mgctx);
	struct cgroup_subsys_state *d_css;
	struct cgroup *dsct;
	struct css_set *src_cset;
	bool has_tasks;
	int ret;

	lockdep_assert_held(&cgroup_mutex);
	spin_lock_irq(&css_set_lock);
	cgroup_for_each_live_descendant_pre(dsct, d_css, cgrp) {
		struct cgrp_cset_link *link;

		/* The cgroup's own csses do not depend on its subtree_control. */
		if (dsct == cgrp)
			continue;
		list_for_each_entry(link, &dsct->cset_links, cset_link)
			cgroup_migrate_add_src(link->cset, dsct, &mgctx);
	}
	spin_unlock_irq(&css_set_lock);

	// Worked out once and kept, because the unlock must be given the same answer as the lock, and
	// cgroup_migrate_finish runs in between.
	has_tasks = !list_empty(&mgctx.preloaded_src_csets);
	cgroup_attach_lock(has_tasks);
	ret = cgroup_migrate_prepare_dst(&mgctx);
	if (ret)
		goto out_finish;
	spin_lock_irq(&css_set_lock);
	list_for_each_entry(src_cset, &mgctx.preloaded_src_csets, mg_src_preload_node) {
		struct task_struct *task, *ntask;

		list_for_each_entry_safe(task, ntask, &src_cset->tasks, cg_list)
			cgroup_migrate_add_task(task, &mgctx);
	}
	spin_unlock_irq(&css_set_lock);
	ret = cgroup_migrate_execute(&mgctx);
out_finish:
	cgroup_migrate_finish(&mgctx);
	cgroup_attach_unlock(has_tasks);
	return ret;
}

// Masks first, then the missing csses, then the tasks move onto them. Csses no longer wanted are
// left alone, since tasks may use them until the move is over. cgroup_finalize_control must
// follow, whatever the result.
int cgroup_apply_control(struct cgroup *cgrp)
{
	int ret;

	cgroup_propagate_control(cgrp);
	ret = cgroup_apply_control_enable(cgrp);
	if (ret)
		return ret;
	return cgroup_update_dfl_csses(cgrp);
}

// On failure the saved masks come back, so the disable pass kills the csses made for the attempt;
// on success it kills those just switched off. A non-zero ret therefore needs an earlier
// cgroup_save_control.
void cgroup_finalize_control(struct cgroup *cgrp, int ret)
{
	if (ret) {
		cgroup_restore_control(cgrp);
		cgroup_propagate_control(cgrp);
	}
	cgroup_apply_control_disable(cgrp);
}

} // extern "C"

static int cgroup_controllers_show(struct seq_file *seq, void *v)
{
	cgroup_print_ss_mask(seq, cgroup_control(seq_css(seq)->cgroup));
	return 0;
}

static int cgroup_subtree_control_show(struct seq_file *seq, void *v)
{
	cgroup_print_ss_mask(seq, seq_css(seq)->cgroup->subtree_control);
	return 0;
}

static int cgroup_vet_subtree_control_enable(struct cgroup *cgrp, u16 enable)
{
	u16 domain_enable = enable & ~cgrp_dfl_threaded_ss_mask;

	if (!enable)
		return 0;
	if (!cgroup_is_valid_domain(cgrp->dom_cgrp))
		return -EOPNOTSUPP;
	// The hierarchy's root may have tasks and enabled controllers side by side, so the remaining
	// tests do not concern it.
	if (cgroup_is_mixable(cgrp))
		return 0;
	// Domain controllers are refused in a threaded cgroup and at a thread root. Threaded
	// controllers alone are accepted even with tasks present, if the cgroup is threaded or can
	// become a thread root. What is left must have no tasks of its own.
	if (domain_enable) {
		if (cgroup_is_thread_root(cgrp) || cgroup_is_threaded(cgrp))
			return -EOPNOTSUPP;
	} else {
		if (cgroup_can_be_thread_root(cgrp) || cgroup_is_threaded(cgrp))
			return 0;
	}
	/* Tasks of its own would compete with the children. */
	if (cgroup_is_populated(cgrp) && cgrp->nr_populated_csets)
		return -EBUSY;
	return 0;
}

static ssize_t cgroup_subtree_control_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	u16 enable = 0, disable = 0;
	struct cgroup *cgrp, *child;
	struct cgroup_subsys *ss;
	char *tok;
	int ssid, ret;

	buf = strim(buf);
	// The last mention of a controller wins, so +memory followed by -memory leaves it in disable
	// alone. The whole line is parsed before anything is locked or changed, and one bad word
	// rejects all of it.
	while ((tok = strsep(&buf, " "))) {
		if (tok[0] == '\0')
			continue;
		do_each_subsys_mask(ss, ssid, ~cgrp_dfl_inhibit_ss_mask) {
			if (!cgroup_ssid_enabled(ssid) || strcmp(tok + 1, ss->name))
				continue;
			if (*tok == '+') {
				enable |= 1 << ssid;
				disable &= ~(1 << ssid);
			} else if (*tok == '-') {
				disable |= 1 << ssid;
				enable &= ~(1 << ssid);
			} else {
				return -EINVAL;
			}
			break;
		} while_each_subsys_mask();
		// The loop ran to its end without the break, so no enabled controller has that name.
		if (ssid == CGROUP_SUBSYS_COUNT)
			return -EINVAL;
	}

	// Waits until dying csses below are offline, so a controller that was just switched off can be
	// switched on again.
	cgrp = cgroup_kn_lock_live(of->kn, true);
	if (!cgrp)
		return -ENODEV;

	for_each_subsys(ss, ssid) {
		if (enable & (1 << ssid)) {
			// Asking for the present state is no error: the bit is dropped, and if nothing remains
			// the write succeeds without touching the tree.
			if (cgrp->subtree_control & (1 << ssid)) {
				enable &= ~(1 << ssid);
				continue;
			}
			if (!(cgroup_control(cgrp) & (1 << ssid))) {
				ret = -ENOENT;
				goto out_unlock;
			}
		} else if (disable & (1 << ssid)) {
			if (!(cgrp->subtree_control & (1 << ssid))) {
				disable &= ~(1 << ssid);
				continue;
			}
			// A child that still hands the controller to its own children blocks the change; the
			// controller has to be disabled from the bottom up.
			cgroup_for_each_live_child(child, cgrp) {
				if (child->subtree_control & (1 << ssid)) {
					ret = -EBUSY;
					goto out_unlock;
				}
			}
		}
	}
	if (!enable && !disable) {
		ret = 0;
		goto out_unlock;
	}
	ret = cgroup_vet_subtree_control_enable(cgrp, enable);
	if (ret)
		goto out_unlock;

	cgroup_save_control(cgrp);
	cgrp->subtree_control |= enable;
	cgrp->subtree_control &= ~disable;
	// Both calls run even after a failure, because the second one also rolls back.
	ret = cgroup_apply_control(cgrp);
	cgroup_finalize_control(cgrp, ret);
	if (ret)
		goto out_unlock;
	// Files for the children were created hidden and appear now that the change has succeeded.
	kernfs_activate(cgrp->kn);
out_unlock:
	cgroup_kn_unlock(of->kn);
	return ret ?: (ssize_t)nbytes;
}

static int cgroup_type_show(struct seq_file *seq, void *v)
{
	struct cgroup *cgrp = seq_css(seq)->cgroup;

	// A threaded cgroup would also fail the valid-domain test, so it has to be recognised first.
	if (cgroup_is_threaded(cgrp))
		seq_puts(seq, "threaded\n");
	else if (!cgroup_is_valid_domain(cgrp))
		seq_puts(seq, "domain invalid\n");
	else if (cgroup_is_thread_root(cgrp))
		seq_puts(seq, "domain threaded\n");
	else
		seq_puts(seq, "domain\n");
	return 0;
}

static int cgroup_enable_threaded(struct cgroup *cgrp)
{
	struct cgroup *parent = cgroup_parent(cgrp);
	struct cgroup *dom_cgrp = parent->dom_cgrp;
	struct cgroup *dsct;
	struct cgroup_subsys_state *d_css;
	int ret;

	lockdep_assert_held(&cgroup_mutex);
	if (cgroup_is_threaded(cgrp))
		return 0;
	// A cgroup with tasks in its subtree, or one that hands out domain controllers, cannot be
	// switched. It has to be converted while empty.
	if (cgroup_is_populated(cgrp) || (cgrp->subtree_control & ~cgrp_dfl_threaded_ss_mask))
		return -EOPNOTSUPP;
	if (!cgroup_is_valid_domain(dom_cgrp) || !cgroup_can_be_thread_root(dom_cgrp))
		return -EOPNOTSUPP;

	cgroup_save_control(cgrp);
	// Threaded descendants had this cgroup's domain as theirs and follow it to the new one.
	// Descendants that are domains keep their own dom_cgrp and show as invalid from then on.
	cgroup_for_each_live_descendant_pre(dsct, d_css, cgrp)
		if (dsct == cgrp || cgroup_is_threaded(dsct))
			dsct->dom_cgrp = dom_cgrp;
	ret = cgroup_apply_control(cgrp);
	if (!ret)
		parent->nr_threaded_children++;
	cgroup_finalize_control(cgrp, ret);
	return ret;
}

static ssize_t cgroup_type_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct cgroup *cgrp;
	int ret;

	// This is the one word accepted, so a cgroup cannot be turned back into a domain through this
	// file.
	if (strcmp(strim(buf), "threaded"))
		return -EINVAL;
	cgrp = cgroup_kn_lock_live(of->kn, true);
	if (!cgrp)
		return -ENOENT;
	ret = cgroup_enable_threaded(cgrp);
	cgroup_kn_unlock(of->kn);
	return ret ?: (ssize_t)nbytes;
}

/* --- Core files --- */

static int cgroup_events_show(struct seq_file *seq, void *v)
{
	struct cgroup *cgrp = seq_css(seq)->cgroup;

	seq_printf(seq, "populated %d\n", cgroup_is_populated(cgrp) ? 1 : 0);
	seq_printf(seq, "frozen %d\n", test_bit(CGRP_FROZEN, &cgrp->flags) ? 1 : 0);
	return 0;
}

static int cgroup_show_limit(struct seq_file *seq, int v)
{
	if (v == CGROUP_MAX_LIMIT)
		seq_puts(seq, "max\n");
	else
		seq_printf(seq, "%d\n", v);
	return 0;
}

static int cgroup_max_descendants_show(struct seq_file *seq, void *v)
{
	return cgroup_show_limit(seq, READ_ONCE(seq_css(seq)->cgroup->max_descendants));
}

static int cgroup_max_depth_show(struct seq_file *seq, void *v)
{
	return cgroup_show_limit(seq, READ_ONCE(seq_css(seq)->cgroup->max_depth));
}

// The text max stands for CGROUP_MAX_LIMIT, which cgroup_show_limit prints as max again. A limit
// below the present count is accepted: existing cgroups stay, and cgroup_check_hierarchy_limits
// refuses new ones.
static ssize_t cgroup_limit_write(struct kernfs_open_file *of, char *buf, size_t nbytes, bool depth)
{
	struct cgroup *cgrp;
	int val, ret;

	buf = strim(buf);
	if (!strcmp(buf, "max")) {
		val = CGROUP_MAX_LIMIT;
	} else {
		ret = kstrtoint(buf, 0, &val);
		if (ret)
			return ret;
		if (val < 0)
			return -ERANGE;
	}
	cgrp = cgroup_kn_lock_live(of->kn, false);
	if (!cgrp)
		return -ENOENT;
	if (depth)
		cgrp->max_depth = val;
	else
		cgrp->max_descendants = val;
	cgroup_kn_unlock(of->kn);
	return (ssize_t)nbytes;
}

static ssize_t cgroup_max_descendants_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	return cgroup_limit_write(of, buf, nbytes, false);
}

static ssize_t cgroup_max_depth_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	return cgroup_limit_write(of, buf, nbytes, true);
}

static int cgroup_stat_show(struct seq_file *seq, void *v)
{
	struct cgroup *cgroup = seq_css(seq)->cgroup;
	int dying_cnt[CGROUP_SUBSYS_COUNT];
	struct cgroup_subsys *ss;
	int ssid;

	rcu_read_lock();
	seq_printf(seq, "nr_descendants %d\n", cgroup->nr_descendants);
	for_each_subsys(ss, ssid) {
		struct cgroup_subsys_state *css;

		if ((cgrp_dfl_inhibit_ss_mask & (1 << ssid)) || ss->root != &cgrp_dfl_root)
			continue;
		css = css_of(cgroup, ssid);
		dying_cnt[ssid] = cgroup->nr_dying_subsys[ssid];
		// nr_descendants leaves out the css itself, hence the one added: a css with three below it
		// prints 4, and a cgroup without a css for the controller prints 0.
		seq_printf(seq, "nr_subsys_%s %d\n", ss->name, css ? css->nr_descendants + 1 : 0);
	}
	seq_printf(seq, "nr_dying_descendants %d\n", cgroup->nr_dying_descendants);
	for_each_subsys(ss, ssid) {
		if ((cgrp_dfl_inhibit_ss_mask & (1 << ssid)) || ss->root != &cgrp_dfl_root)
			continue;
		seq_printf(seq, "nr_dying_subsys_%s %d\n", ss->name, dying_cnt[ssid]);
	}
	rcu_read_unlock();
	return 0;
}

static int cgroup_freeze_show(struct seq_file *seq, void *v)
{
	seq_printf(seq, "%d\n", seq_css(seq)->cgroup->freezer.freeze ? 1 : 0);
	return 0;
}

static ssize_t cgroup_freeze_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct cgroup *cgrp;
	int freeze, ret;

	ret = kstrtoint(strim(buf), 0, &freeze);
	if (ret)
		return ret;
	if (freeze < 0 || freeze > 1)
		return -ERANGE;
	cgrp = cgroup_kn_lock_live(of->kn, false);
	if (!cgrp)
		return -ENOENT;
	cgroup_freeze(cgrp, freeze);
	cgroup_kn_unlock(of->kn);
	return (ssize_t)nbytes;
}

static int cgroup_extra_stat_show(struct seq_file *seq, int ssid, bool local)
{
	struct cgroup *cgrp = seq_css(seq)->cgroup;
	struct cgroup_subsys *ss = cgroup_subsys[ssid];
	struct cgroup_subsys_state *css;
	int ret;

	if (!(local ? ss->css_local_stat_show : ss->css_extra_stat_show))
		return 0;
	// The reference keeps the css through the callback. If the controller has no callback or no
	// live css here, nothing is printed and the read still succeeds, so cpu.stat shows its base
	// figures regardless.
	css = cgroup_tryget_css(cgrp, ss);
	if (!css)
		return 0;
	ret = local ? ss->css_local_stat_show(seq, css) : ss->css_extra_stat_show(seq, css);
	css_put(css);
	return ret;
}

static int cpu_stat_show(struct seq_file *seq, void *v)
{
	cgroup_base_stat_cputime_show(seq);
	return cgroup_extra_stat_show(seq, cpu_cgrp_id, false);
}

static int cpu_local_stat_show(struct seq_file *seq, void *v) { return cgroup_extra_stat_show(seq, cpu_cgrp_id, true); }

extern "C" {

// Parses a decimal into a fixed-point number with dec_shift digits. With dec_shift 2, 12.3 becomes
// 1200 + 30 = 1230. For 12.345 the fraction has three digits, div is 10, (345 + 5) / 10 is 35, and
// the result is 1235.
int cgroup_parse_float(const char *input, unsigned int dec_shift, s64 *v)
{
	long long whole, frac = 0;
	int fstart = 0, fend = 0, flen;

	if (sscanf(input, "%lld.%n%lld%n", &whole, &fstart, &frac, &fend) < 1)
		return -EINVAL;
	if (frac < 0)
		return -EINVAL;
	// The length comes from the positions stored by %n and not from the value, so leading zeros
	// count. This tells 1.05, with fraction 5 and length 2, from 1.5 with length 1.
	flen = fend > fstart ? fend - fstart : 0;
	/* Digits beyond the shift round to the nearest, halves up. */
	if ((unsigned int)flen < dec_shift) {
		for (unsigned int i = flen; i < dec_shift; i++)
			frac *= 10;
	} else {
		long long div = 1;

		for (unsigned int i = dec_shift; i < (unsigned int)flen; i++)
			div *= 10;
		frac = (frac + div / 2) / div;
	}
	for (unsigned int i = 0; i < dec_shift; i++)
		whole *= 10;
	*v = whole + frac;
	return 0;
}

// The empty last entry ends the loops, which stop at an empty name. Entries with a file_offset own
// a cgroup_file through which cgroup_file_notify can signal them; cgroup.kill has no reader and so
// becomes write-only.
struct cftype cgroup_base_files[] = {
	{
		.name = "cgroup.type",
		.flags = CFTYPE_NOT_ON_ROOT,
		.seq_show = cgroup_type_show,
		.write = cgroup_type_write,
	},
	{
		.name = "cgroup.procs",
		.flags = CFTYPE_NS_DELEGATABLE,
		.file_offset = offsetof(struct cgroup, procs_file),
		.release = cgroup_procs_release,
		.seq_show = cgroup_procs_show,
		.seq_start = cgroup_procs_start,
		.seq_next = cgroup_procs_next,
		.write = cgroup_procs_write,
	},
	{
		.name = "cgroup.threads",
		.flags = CFTYPE_NS_DELEGATABLE,
		.release = cgroup_procs_release,
		.seq_show = cgroup_procs_show,
		.seq_start = cgroup_threads_start,
		.seq_next = cgroup_procs_next,
		.write = cgroup_threads_write,
	},
	{
		.name = "cgroup.controllers",
		.seq_show = cgroup_controllers_show,
	},
	{
		.name = "cgroup.subtree_control",
		.flags = CFTYPE_NS_DELEGATABLE,
		.seq_show = cgroup_subtree_control_show,
		.write = cgroup_subtree_control_write,
	},
	{
		.name = "cgroup.events",
		.flags = CFTYPE_NOT_ON_ROOT,
		.file_offset = offsetof(struct cgroup, events_file),
		.seq_show = cgroup_events_show,
	},
	{
		.name = "cgroup.max.descendants",
		.seq_show = cgroup_max_descendants_show,
		.write = cgroup_max_descendants_write,
	},
	{
		.name = "cgroup.max.depth",
		.seq_show = cgroup_max_depth_show,
		.write = cgroup_max_depth_write,
	},
	{
		.name = "cgroup.stat",
		.seq_show = cgroup_stat_show,
	},
	{
		.name = "cgroup.freeze",
		.flags = CFTYPE_NOT_ON_ROOT,
		.seq_show = cgroup_freeze_show,
		.write = cgroup_freeze_write,
	},
	{
		.name = "cgroup.kill",
		.flags = CFTYPE_NOT_ON_ROOT,
		.write = cgroup_kill_write,
	},
	{
		.name = "cpu.stat",
		.seq_show = cpu_stat_show,
	},
	{
		.name = "cpu.stat.local",
		.seq_show = cpu_local_stat_show,
	},
	{},
};

/* --- Pressure files --- */

static struct psi_group *cgroup_pressure_group(struct cgroup *cgrp)
{
	// Id 1 is the root cgroup, as cgroup_setup_root checks with a warning. Its pressure is that of
	// the whole system.
	return cgroup_id(cgrp) == 1 ? &psi_system : cgrp->psi;
}

static int cgroup_io_pressure_show(struct seq_file *seq, void *v)
{
	return psi_show(seq, cgroup_pressure_group(seq_css(seq)->cgroup), PSI_IO);
}

static int cgroup_memory_pressure_show(struct seq_file *seq, void *v)
{
	return psi_show(seq, cgroup_pressure_group(seq_css(seq)->cgroup), PSI_MEM);
}

static int cgroup_cpu_pressure_show(struct seq_file *seq, void *v)
{
	return psi_show(seq, cgroup_pressure_group(seq_css(seq)->cgroup), PSI_CPU);
}

static ssize_t pressure_write(struct kernfs_open_file *of, char *buf, size_t nbytes, enum psi_res res)
{
	struct cgroup_file_ctx *ctx = (struct cgroup_file_ctx *)of->priv;
	struct psi_trigger *new_trigger;
	struct cgroup *cgrp;

	cgrp = cgroup_kn_lock_live(of->kn, false);
	if (!cgrp)
		return -ENODEV;
	/* Creating a trigger may sleep: not under cgroup_mutex. */
	cgroup_get(cgrp);
	// This drops the reference taken by cgroup_kn_lock_live, and the one taken just above keeps
	// the cgroup and its pressure group alive for the rest of the function.
	cgroup_kn_unlock(of->kn);
	// One trigger per open file, because ctx has room for one and the release hook destroys that
	// one. A second trigger needs a second open.
	if (ctx->psi.trigger) {
		cgroup_put(cgrp);
		return -EBUSY;
	}
	new_trigger = psi_trigger_create(cgroup_pressure_group(cgrp), buf, res, of->file, of);
	if (IS_ERR(new_trigger)) {
		cgroup_put(cgrp);
		return PTR_ERR(new_trigger);
	}
	// The release store makes the finished trigger visible before the pointer, since poll reads
	// the pointer without taking cgroup_mutex.
	smp_store_release(&ctx->psi.trigger, new_trigger);
	cgroup_put(cgrp);
	return (ssize_t)nbytes;
}

static ssize_t cgroup_io_pressure_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	return pressure_write(of, buf, nbytes, PSI_IO);
}

static ssize_t cgroup_memory_pressure_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	return pressure_write(of, buf, nbytes, PSI_MEM);
}

static ssize_t cgroup_cpu_pressure_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	return pressure_write(of, buf, nbytes, PSI_CPU);
}

static unsigned int cgroup_pressure_poll(struct kernfs_open_file *of, struct poll_table_struct *pt)
{
	struct cgroup_file_ctx *ctx = (struct cgroup_file_ctx *)of->priv;

	return psi_trigger_poll(&ctx->psi.trigger, of->file, pt);
}

static void cgroup_pressure_release(struct kernfs_open_file *of)
{
	struct cgroup_file_ctx *ctx = (struct cgroup_file_ctx *)of->priv;

	psi_trigger_destroy((struct psi_trigger *)ctx->psi.trigger);
}

static int cgroup_pressure_show(struct seq_file *seq, void *v)
{
	seq_printf(seq, "%d\n", cgroup_pressure_group(seq_css(seq)->cgroup)->enabled);
	return 0;
}

static ssize_t cgroup_pressure_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct psi_group *psi;
	struct cgroup *cgrp;
	int enable, ret;

	ret = kstrtoint(strim(buf), 0, &enable);
	if (ret)
		return ret;
	if (enable < 0 || enable > 1)
		return -ERANGE;
	cgrp = cgroup_kn_lock_live(of->kn, false);
	if (!cgrp)
		return -ENOENT;
	psi = cgroup_pressure_group(cgrp);
	// Writing the current value changes nothing, so accounting is not restarted needlessly.
	// Otherwise the three resource files are shown or hidden to match, while cgroup.pressure
	// itself stays, so accounting can be switched on again.
	if (psi->enabled != (bool)enable) {
		for (int i = 0; i < NR_PSI_RESOURCES; i++)
			cgroup_file_show(&cgrp->psi_files[i], enable);
		psi->enabled = enable;
		if (enable)
			psi_cgroup_restart(psi);
	}
	cgroup_kn_unlock(of->kn);
	return (ssize_t)nbytes;
}

struct cftype cgroup_psi_files[] = {
	{
		.name = "io.pressure",
		.file_offset = offsetof(struct cgroup, psi_files[PSI_IO]),
		.release = cgroup_pressure_release,
		.seq_show = cgroup_io_pressure_show,
		.write = cgroup_io_pressure_write,
		.poll = cgroup_pressure_poll,
	},
	{
		.name = "memory.pressure",
		.file_offset = offsetof(struct cgroup, psi_files[PSI_MEM]),
		.release = cgroup_pressure_release,
		.seq_show = cgroup_memory_pressure_show,
		.write = cgroup_memory_pressure_write,
		.poll = cgroup_pressure_poll,
	},
	{
		.name = "cpu.pressure",
		.file_offset = offsetof(struct cgroup, psi_files[PSI_CPU]),
		.release = cgroup_pressure_release,
		.seq_show = cgroup_cpu_pressure_show,
		.write = cgroup_cpu_pressure_write,
		.poll = cgroup_pressure_poll,
	},
	{
		.name = "cgroup.pressure",
		.seq_show = cgroup_pressure_show,
		.write = cgroup_pressure_write,
	},
	{},
};

/* --- The css lifecycle --- */

void init_cgroup_housekeeping(struct cgroup *cgrp)
{
	// Expects zeroed memory. self keeps a null ss, which is how the populate, clear and release
	// functions tell a cgroup's own css from a controller's. dom_cgrp points at the cgroup itself,
	// making it a domain until cgroup_enable_threaded changes that.
	struct cgroup_subsys *ss;
	int ssid;

	INIT_LIST_HEAD(&cgrp->self.sibling);
	INIT_LIST_HEAD(&cgrp->self.children);
	INIT_LIST_HEAD(&cgrp->cset_links);
	INIT_LIST_HEAD(&cgrp->pidlists);
	mutex_init(&cgrp->pidlist_mutex);
	cgrp->self.cgroup = cgrp;
	cgrp->self.flags |= CSS_ONLINE;
	cgrp->dom_cgrp = cgrp;
	cgrp->max_descendants = CGROUP_MAX_LIMIT;
	cgrp->max_depth = CGROUP_MAX_LIMIT;
	INIT_LIST_HEAD(&cgrp->rstat_css_list);
	raw_spin_lock_init(&cgrp->prev_cputime.lock);
	for_each_subsys(ss, ssid)
		INIT_LIST_HEAD(&cgrp->e_csets[ssid]);
	init_waitqueue_head(&cgrp->offline_waitq);
	INIT_WORK(&cgrp->release_agent_work, cgroup1_release_agent);
}

} // extern "C"

static void css_free_rwork_fn(struct work_struct *work)
{
	struct cgroup_subsys_state *css =
		container_of(to_rcu_work(work), struct cgroup_subsys_state, destroy_rwork);
	struct cgroup_subsys *ss = css->ss;
	struct cgroup *cgrp = css->cgroup;

	percpu_ref_exit(&css->refcnt);
	if (ss) {
		struct cgroup_subsys_state *parent = css->parent;
		// Copied beforehand, like the parent pointer, because css_free may release the memory that
		// holds them.
		int id = css->id;

		ss->css_free(css);
		cgroup_idr_remove(&ss->css_idr, id);
		// These puts return what init_and_link_css took. Dropping the parent's reference last
		// means a parent css cannot be freed before its children.
		cgroup_put(cgrp);
		if (parent)
			css_put(parent);
	} else {
		atomic_dec(&cgrp->root->nr_cgrps);
		bpf_cgrp_storage_free(cgrp);
		cgroup1_pidlist_destroy_all(cgrp);
		cancel_work_sync(&cgrp->release_agent_work);
		if (cgroup_parent(cgrp)) {
			// Returns the reference cgroup_create took on the parent. It has to come before the
			// kfree, as the parent is found through cgrp.
			cgroup_put(cgroup_parent(cgrp));
			psi_cgroup_free(cgrp);
			cgroup_rstat_exit(cgrp);
			kernfs_put(cgrp->kn);
			kfree(cgrp);
		} else {
			cgroup_free_root(cgrp->root);
		}
	}
}

static void css_release_work_fn(struct work_struct *work)
{
	struct cgroup_subsys_state *css = container_of(work, struct cgroup_subsys_state, destroy_work);
	struct cgroup_subsys *ss = css->ss;
	struct cgroup *cgrp = css->cgroup;

	mutex_lock(&cgroup_mutex);
	// Set before the css leaves the sibling list. A walker that finds the flag clear may follow
	// the sibling pointer, and one that finds it set resumes by serial number.
	css->flags |= CSS_RELEASED;
	list_del_rcu(&css->sibling);
	if (ss) {
		struct cgroup *parent_cgrp;

		if (!list_empty(&css->rstat_css_node)) {
			// Flushed while the css is still on the list; once it is off, a flush would no longer
			// reach its pending counts.
			cgroup_rstat_flush(cgrp);
			list_del_rcu(&css->rstat_css_node);
		}
		// From here a lookup by id gives null, but the number stays taken until css_free_rwork_fn,
		// so no new css can get it while this one still exists.
		cgroup_idr_replace(&ss->css_idr, nullptr, css->id);
		if (ss->css_released)
			ss->css_released(css);
		cgrp->nr_dying_subsys[ss->id]--;
		WARN_ON_ONCE(css->nr_descendants);
		parent_cgrp = cgroup_parent(cgrp);
		while (parent_cgrp) {
			parent_cgrp->nr_dying_subsys[ss->id]--;
			parent_cgrp = cgroup_parent(parent_cgrp);
		}
	} else {
		struct cgroup *tcgrp;

		trace_cgroup_release(cgrp, nullptr);
		cgroup_rstat_flush(cgrp);
		spin_lock_irq(&css_set_lock);
		for (tcgrp = cgroup_parent(cgrp); tcgrp; tcgrp = cgroup_parent(tcgrp))
			tcgrp->nr_dying_descendants--;
		spin_unlock_irq(&css_set_lock);
		// The directory node can outlive the cgroup, so its back pointer is cleared for RCU
		// readers before the cgroup is freed.
		if (cgrp->kn)
			RCU_INIT_POINTER(*(void __rcu **)&cgrp->kn->priv, nullptr);
	}
	mutex_unlock(&cgroup_mutex);
	INIT_RCU_WORK(&css->destroy_rwork, css_free_rwork_fn);
	queue_rcu_work(cgroup_free_wq, &css->destroy_rwork);
}

extern "C" {

// The last reference may be dropped where sleeping is not allowed, and the release needs
// cgroup_mutex, so the work goes to a queue.
void css_release(struct percpu_ref *ref)
{
	struct cgroup_subsys_state *css = container_of(ref, struct cgroup_subsys_state, refcnt);

	INIT_WORK(&css->destroy_work, css_release_work_fn);
	queue_work(cgroup_release_wq, &css->destroy_work);
}

// Takes a reference on the cgroup and, below the root, on the parent's css; css_free_rwork_fn
// returns both. The memset clears the css itself, so anything css_alloc stored in it is lost.
void init_and_link_css(struct cgroup_subsys_state *css, struct cgroup_subsys *ss, struct cgroup *cgrp)
{
	lockdep_assert_held(&cgroup_mutex);
	cgroup_get_live(cgrp);
	memset(css, 0, sizeof(*css));
	css->cgroup = cgrp;
	css->ss = ss;
	css->id = -1;
	INIT_LIST_HEAD(&css->sibling);
	INIT_LIST_HEAD(&css->children);
	INIT_LIST_HEAD(&css->rstat_css_node);
	css->serial_nr = css_serial_nr_next++;
	atomic_set(&css->online_cnt, 0);
	if (cgroup_parent(cgrp)) {
		css->parent = css_of(cgroup_parent(cgrp), ss->id);
		css_get(css->parent);
	}
	if (ss->css_rstat_flush)
		list_add_rcu(&css->rstat_css_node, &cgrp->rstat_css_list);
	BUG_ON(css_of(cgrp, ss->id));
}

int online_css(struct cgroup_subsys_state *css)
{
	struct cgroup_subsys *ss = css->ss;
	int ret = 0;

	lockdep_assert_held(&cgroup_mutex);
	if (ss->css_online)
		ret = ss->css_online(css);
	if (!ret) {
		// Published after css_online has succeeded, so a lookup never finds a css whose controller
		// has not set it up. online_cnt gets one for the css itself and one more for each child
		// that comes online.
		css->flags |= CSS_ONLINE;
		rcu_assign_pointer(css->cgroup->subsys[ss->id], css);
		atomic_inc(&css->online_cnt);
		if (css->parent) {
			atomic_inc(&css->parent->online_cnt);
			for (struct cgroup_subsys_state *p = css->parent; p; p = p->parent)
				p->nr_descendants++;
		}
	}
	return ret;
}

} // extern "C"

static void offline_css(struct cgroup_subsys_state *css)
{
	struct cgroup_subsys *ss = css->ss;

	lockdep_assert_held(&cgroup_mutex);
	if (!(css->flags & CSS_ONLINE))
		return;
	if (ss->css_offline)
		ss->css_offline(css);
	css->flags &= ~CSS_ONLINE;
	// The slot is emptied before the waiters are woken, because cgroup_lock_and_drain_offline
	// looks through the slots again.
	RCU_INIT_POINTER(css->cgroup->subsys[ss->id], nullptr);
	wake_up_all(&css->cgroup->offline_waitq);
}

static struct cgroup_subsys_state *css_create(struct cgroup *cgrp, struct cgroup_subsys *ss)
{
	struct cgroup *parent = cgroup_parent(cgrp);
	// The parent must already have its css, since its children list is used below. This is why
	// controllers are enabled from the top down.
	struct cgroup_subsys_state *parent_css = css_of(parent, ss->id);
	struct cgroup_subsys_state *css;
	int err;

	lockdep_assert_held(&cgroup_mutex);
	css = ss->css_alloc(parent_css);
	if (!css)
		css = (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
	if (IS_ERR(css))
		return css;
	init_and_link_css(css, ss, cgrp);
	err = percpu_ref_init(&css->refcnt, css_release, 0, GFP_KERNEL);
	if (err)
		goto err_free_css;
	// The id is reserved with a null pointer and filled in after the css is linked, so a lookup by
	// id does not find an unfinished one.
	err = cgroup_idr_alloc(&ss->css_idr, nullptr, 2, 0, GFP_KERNEL);
	if (err < 0)
		goto err_free_css;
	css->id = err;
	list_add_tail_rcu(&css->sibling, &parent_css->children);
	cgroup_idr_replace(&ss->css_idr, css, css->id);
	err = online_css(css);
	if (err)
		goto err_list_del;
	return css;

err_list_del:
	list_del_rcu(&css->sibling);
err_free_css:
	// By now the css holds references on its cgroup and parent, and RCU readers may have seen it.
	// It therefore goes through css_free_rwork_fn after a grace period instead of being freed on
	// the spot.
	list_del_rcu(&css->rstat_css_node);
	INIT_RCU_WORK(&css->destroy_rwork, css_free_rwork_fn);
	queue_rcu_work(cgroup_free_wq, &css->destroy_rwork);
	return (struct cgroup_subsys_state *)ERR_PTR(err);
}

static void css_killed_work_fn(struct work_struct *work)
{
	struct cgroup_subsys_state *css = container_of(work, struct cgroup_subsys_state, destroy_work);

	mutex_lock(&cgroup_mutex);
	/* Children go offline before their parents. */
	do {
		offline_css(css);
		// This may be the last reference, yet reading the parent afterwards still works: the
		// release stage needs cgroup_mutex, held here, before it can hand the css on to be freed.
		css_put(css);
		css = css->parent;
	} while (css && atomic_dec_and_test(&css->online_cnt));
	mutex_unlock(&cgroup_mutex);
}

static void css_killed_ref_fn(struct percpu_ref *ref)
{
	struct cgroup_subsys_state *css = container_of(ref, struct cgroup_subsys_state, refcnt);

	// Offlining waits until the css is killed and its children are offline. A parent with one
	// child has a count of 2: its own kill brings it to 1, the child's offlining brings it to 0,
	// and css_killed_work_fn then goes on to the parent.
	if (atomic_dec_and_test(&css->online_cnt)) {
		INIT_WORK(&css->destroy_work, css_killed_work_fn);
		queue_work(cgroup_offline_wq, &css->destroy_work);
	}
}

extern "C" {

void kill_css(struct cgroup_subsys_state *css)
{
	lockdep_assert_held(&cgroup_mutex);
	if (css->flags & CSS_DYING)
		return;
	if (css->ss->css_killed)
		css->ss->css_killed(css);
	css->flags |= CSS_DYING;
	css_clear_dir(css);
	// Held for the offline stage and dropped in css_killed_work_fn. Without it the css could be
	// released before css_offline has run.
	css_get(css);
	// The callback comes once the kill is seen on all CPUs, from when css_tryget_online fails for
	// certain, so css_offline runs with no new users arriving.
	percpu_ref_kill_and_confirm(&css->refcnt, css_killed_ref_fn);

	// Moves the css from the live to the dying counts at its own level and above;
	// css_release_work_fn takes it out of the dying counts again.
	css->cgroup->nr_dying_subsys[css->ss->id]++;
	for (struct cgroup_subsys_state *p = css->parent; p; p = p->parent) {
		p->nr_descendants--;
		p->cgroup->nr_dying_subsys[css->ss->id]++;
	}
}

} // extern "C"

/* --- Creating and removing cgroups --- */

static struct cgroup *cgroup_create(struct cgroup *parent, const char *name, umode_t mode)
{
	struct cgroup_root *root = parent->root;
	struct cgroup *cgrp, *tcgrp;
	struct kernfs_node *kn;
	int level = parent->level + 1;
	int ret;

	// ancestors needs one slot for each level including the root: a cgroup at level 2 gets three,
	// for levels 0, 1 and 2.
	cgrp = (struct cgroup *)kzalloc(sizeof(*cgrp) + (level + 1) * sizeof(cgrp->ancestors[0]), GFP_KERNEL);
	if (!cgrp)
		return (struct cgroup *)ERR_PTR(-ENOMEM);
	ret = percpu_ref_init(&cgrp->self.refcnt, css_release, 0, GFP_KERNEL);
	if (ret)
		goto out_free_cgrp;
	ret = cgroup_rstat_init(cgrp);
	if (ret)
		goto out_cancel_ref;
	kn = kernfs_create_dir_ns(parent->kn, name, mode, current_fsuid(), current_fsgid(), cgrp, nullptr);
	if (IS_ERR(kn)) {
		ret = PTR_ERR(kn);
		goto out_stat_exit;
	}
	cgrp->kn = kn;
	init_cgroup_housekeeping(cgrp);
	// Must come before the ancestors loop and cgroup_on_dfl below, which work from the parent and
	// root of the new cgroup.
	cgrp->self.parent = &parent->self;
	cgrp->root = root;
	cgrp->level = level;
	for (tcgrp = cgrp; tcgrp; tcgrp = cgroup_parent(tcgrp))
		cgrp->ancestors[tcgrp->level] = tcgrp;
	ret = psi_cgroup_alloc(cgrp);
	if (ret)
		goto out_kernfs_remove;
	/* BPF programs attach to groups of the unified hierarchy alone. */
	if (cgroup_on_dfl(cgrp)) {
		ret = cgroup_bpf_inherit(cgrp);
		if (ret) {
			psi_cgroup_free(cgrp);
			goto out_kernfs_remove;
		}
	}

	/* A child of a frozen cgroup is empty, so frozen at once. */
	cgrp->freezer.e_freeze = parent->freezer.e_freeze;
	if (cgrp->freezer.e_freeze) {
		set_bit(CGRP_FREEZE, &cgrp->flags);
		set_bit(CGRP_FROZEN, &cgrp->flags);
	}

	// Nothing after this point can fail, so the counts of the ancestors need no rollback.
	spin_lock_irq(&css_set_lock);
	for (tcgrp = cgrp; tcgrp; tcgrp = cgroup_parent(tcgrp)) {
		if (tcgrp != cgrp) {
			tcgrp->nr_descendants++;
			if (cgrp->freezer.e_freeze)
				tcgrp->freezer.nr_frozen_descendants++;
		}
	}
	spin_unlock_irq(&css_set_lock);

	if (test_bit(CGRP_NOTIFY_ON_RELEASE, &parent->flags))
		set_bit(CGRP_NOTIFY_ON_RELEASE, &cgrp->flags);
	if (test_bit(CGRP_CPUSET_CLONE_CHILDREN, &parent->flags))
		set_bit(CGRP_CPUSET_CLONE_CHILDREN, &cgrp->flags);

	cgrp->self.serial_nr = css_serial_nr_next++;
	// From here tree walks can find the cgroup. Its serial number is already set, as
	// css_next_child may compare it.
	list_add_tail_rcu(&cgrp->self.sibling, &cgroup_parent(cgrp)->self.children);
	atomic_inc(&root->nr_cgrps);
	cgroup_get_live(parent);

	// On version-1 hierarchies a cgroup passes on whatever it is offered. On the unified one
	// subtree_control starts empty, and controllers are enabled by writing to it.
	if (!cgroup_on_dfl(cgrp))
		cgrp->subtree_control = cgroup_control(cgrp);
	cgroup_propagate_control(cgrp);
	return cgrp;

out_kernfs_remove:
	kernfs_remove(cgrp->kn);
out_stat_exit:
	cgroup_rstat_exit(cgrp);
out_cancel_ref:
	percpu_ref_exit(&cgrp->self.refcnt);
out_free_cgrp:
	kfree(cgrp);
	return (struct cgroup *)ERR_PTR(ret);
}

// Tests the limits of the parent and of the levels above it. A max_depth of 0 forbids children;
// with 1, children are allowed, but creating a grandchild reaches that cgroup with dsct_depth 1
// and is refused. Likewise max_descendants 5 is full at five.
static bool cgroup_check_hierarchy_limits(struct cgroup *parent)
{
	struct cgroup *cgroup;
	int dsct_depth = 0;

	lockdep_assert_held(&cgroup_mutex);
	for (cgroup = parent; cgroup; cgroup = cgroup_parent(cgroup)) {
		if (cgroup->nr_descendants >= cgroup->max_descendants)
			return false;
		if (dsct_depth >= cgroup->max_depth)
			return false;
		dsct_depth++;
	}
	return true;
}

extern "C" {

int cgroup_mkdir(struct kernfs_node *parent_kn, const char *name, umode_t mode)
{
	struct cgroup *parent, *cgrp;
	int ret;

	/* A newline would make the per-process cgroup files unparsable. */
	if (strchr(name, '\n'))
		return -EINVAL;
	parent = cgroup_kn_lock_live(parent_kn, false);
	if (!parent)
		return -ENODEV;
	if (!cgroup_check_hierarchy_limits(parent)) {
		ret = -EAGAIN;
		goto out_unlock;
	}
	cgrp = cgroup_create(parent, name, mode);
	if (IS_ERR(cgrp)) {
		ret = PTR_ERR(cgrp);
		goto out_unlock;
	}
	// Keeps cgrp->kn usable after kernfs_remove has taken the directory away; css_free_rwork_fn
	// puts it.
	kernfs_get(cgrp->kn);
	ret = css_populate_dir(&cgrp->self);
	if (ret)
		goto out_destroy;
	ret = cgroup_apply_control_enable(cgrp);
	if (ret)
		goto out_destroy;
	trace_cgroup_mkdir(cgrp, nullptr);
	// The directory was created hidden and appears together with its files.
	kernfs_activate(cgrp->kn);
	ret = 0;
	goto out_unlock;

out_destroy:
	// A cgroup that has just been made has no tasks and no children, so the EBUSY tests do not
	// stop this removal.
	cgroup_destroy_locked(cgrp);
out_unlock:
	cgroup_kn_unlock(parent_kn);
	return ret;
}

// Refuses with EBUSY before anything has changed if there are tasks or live children. Both tests
// hold for the rest of the function thanks to cgroup_mutex, and after them removal cannot fail.
int cgroup_destroy_locked(struct cgroup *cgrp)
{
	struct cgroup *tcgrp, *parent = cgroup_parent(cgrp);
	struct cgroup_subsys_state *css;
	struct cgrp_cset_link *link;
	int ssid;

	lockdep_assert_held(&cgroup_mutex);
	if (cgroup_is_populated(cgrp))
		return -EBUSY;
	if (css_has_online_children(&cgrp->self))
		return -EBUSY;

	// The parent's css_has_online_children stops counting this cgroup now, though it stays on the
	// sibling list until its release.
	cgrp->self.flags &= ~CSS_ONLINE;
	if (cgroup_on_dfl(cgrp))
		cgroup_bpf_offline(cgrp);
	spin_lock_irq(&css_set_lock);
	list_for_each_entry(link, &cgrp->cset_links, cset_link)
		link->cset->dead = true;
	spin_unlock_irq(&css_set_lock);

	for (ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++) {
		css = css_of(cgrp, ssid);
		if (css)
			kill_css(css);
	}
	// The controllers' files went with kill_css above; this removes the core files and then the
	// directory itself.
	css_clear_dir(&cgrp->self);
	kernfs_remove(cgrp->kn);

	if (cgroup_is_threaded(cgrp))
		parent->nr_threaded_children--;

	spin_lock_irq(&css_set_lock);
	for (tcgrp = parent; tcgrp; tcgrp = cgroup_parent(tcgrp)) {
		tcgrp->nr_descendants--;
		tcgrp->nr_dying_descendants++;
		if (test_bit(CGRP_FROZEN, &cgrp->flags))
			tcgrp->freezer.nr_frozen_descendants--;
	}
	spin_unlock_irq(&css_set_lock);

	cgroup1_check_for_release(parent);
	// Gives up the initial reference. Csses, child cgroups and css_set links still hold theirs, so
	// css_release runs after the last of them is gone.
	percpu_ref_kill(&cgrp->self.refcnt);
	return 0;
}

int cgroup_rmdir(struct kernfs_node *kn)
{
	struct cgroup *cgrp;
	int ret;

	cgrp = cgroup_kn_lock_live(kn, false);
	// Null means the cgroup was removed by someone else in the meantime, which is reported as
	// success.
	if (!cgrp)
		return 0;
	ret = cgroup_destroy_locked(cgrp);
	if (!ret)
		trace_cgroup_rmdir(cgrp, nullptr);
	cgroup_kn_unlock(kn);
	return ret;
}

/* --- Roots --- */

void init_cgroup_root(struct cgroup_fs_context *ctx)
{
	struct cgroup_root *root = ctx->root;
	struct cgroup *cgrp = &root->cgrp;

	INIT_LIST_HEAD(&root->root_list);
	atomic_set(&root->nr_cgrps, 1);
	cgrp->root = root;
	init_cgroup_housekeeping(cgrp);
	// The favordynmods bit is left out on purpose: cgroup_favor_dynmods compares the bit with the
	// request, and a bit set here would make it skip the rcu_sync_enter that belongs with it.
	root->flags = ctx->flags & ~CGRP_ROOT_FAVOR_DYNMODS;
	if (ctx->release_agent)
		strscpy(root->release_agent_path, ctx->release_agent, PATH_MAX);
	if (ctx->name)
		strscpy(root->name, ctx->name, MAX_CGROUP_ROOT_NAMELEN);
	if (ctx->cpuset_clone_children)
		set_bit(CGRP_CPUSET_CLONE_CHILDREN, &root->cgrp.flags);
}

void cgroup_free_root(struct cgroup_root *root)
{
	if (root)
		kfree_rcu(root, rcu);
}

// The first pass just checks, so a refusal leaves the bindings as they were. The later passes move
// the controllers and do not turn back: errors there give warnings and the function still returns
// 0.
int rebind_subsystems(struct cgroup_root *dst_root, u16 ss_mask)
{
	struct cgroup *dcgrp = &dst_root->cgrp;
	struct cgroup_subsys *ss;
	int ssid, ret;
	u16 dfl_disable_ss_mask = 0;

	lockdep_assert_held(&cgroup_mutex);
	do_each_subsys_mask(ss, ssid, ss_mask) {
		/* A controller in use below its root, or one moving between
		 * two version-1 hierarchies, stays where it is. */
		if (css_next_child(nullptr, css_of(&ss->root->cgrp, ssid)) && !ss->implicit_on_dfl)
			return -EBUSY;
		if (ss->root != &cgrp_dfl_root && dst_root != &cgrp_dfl_root)
			return -EBUSY;
		if (ss->root == &cgrp_dfl_root)
			dfl_disable_ss_mask |= 1 << ssid;
	} while_each_subsys_mask();

	if (dfl_disable_ss_mask) {
		struct cgroup *scgrp = &cgrp_dfl_root.cgrp;

		// Controllers leaving the unified hierarchy are dropped from its mask together, so its
		// tasks are moved to new css_sets once and not once per controller.
		cgrp_dfl_root.subsys_mask &= ~dfl_disable_ss_mask;
		WARN_ON(cgroup_apply_control(scgrp));
		cgroup_finalize_control(scgrp, 0);
	}

	do_each_subsys_mask(ss, ssid, ss_mask) {
		struct cgroup_root *src_root = ss->root;
		struct cgroup *scgrp = &src_root->cgrp;
		struct cgroup_subsys_state *css = css_of(scgrp, ssid);
		struct css_set *cset;
		struct css_task_iter *it;

		WARN_ON(!css || css_of(dcgrp, ssid));
		if (src_root != &cgrp_dfl_root) {
			src_root->subsys_mask &= ~(1 << ssid);
			WARN_ON(cgroup_apply_control(scgrp));
			cgroup_finalize_control(scgrp, 0);
		}
		RCU_INIT_POINTER(scgrp->subsys[ssid], nullptr);
		// The root css itself changes hands and is not recreated, so the controller's root state
		// goes with it to the new hierarchy.
		rcu_assign_pointer(dcgrp->subsys[ssid], css);
		ss->root = dst_root;

		spin_lock_irq(&css_set_lock);
		css->cgroup = dcgrp;
		WARN_ON(!list_empty(&dcgrp->e_csets[ss->id]));
		struct list_head *node, *next_node;

		// Sets are listed at the cgroup that owns their css. That owner has just changed, so the
		// sets move in the same css_set_lock section.
		list_for_each_safe(node, next_node, &scgrp->e_csets[ss->id]) {
			cset = css_set_of_e_cset_node(node, ss->id);
			list_move_tail(&cset->e_cset_node[ss->id], &dcgrp->e_csets[ss->id]);
			/* Iterators walking the moved list follow it. */
			list_for_each_entry(it, &cset->task_iters, iters_node)
				if (it->cset_head == &scgrp->e_csets[ss->id])
					it->cset_head = &dcgrp->e_csets[ss->id];
		}
		spin_unlock_irq(&css_set_lock);

		if (ss->css_rstat_flush) {
			list_del_rcu(&css->rstat_css_node);
			// A reader still standing on this node would continue into the other cgroup's list if
			// the node were linked there at once, so readers are waited for first.
			synchronize_rcu();
			list_add_rcu(&css->rstat_css_node, &dcgrp->rstat_css_list);
		}
		dst_root->subsys_mask |= 1 << ssid;
		if (dst_root == &cgrp_dfl_root) {
			cgroup_subsys_on_dfl_key[ssid] = true;
		} else {
			// A version-1 root passes the controller to its children straight away; on the unified
			// hierarchy that waits for a write to cgroup.subtree_control.
			dcgrp->subtree_control |= 1 << ssid;
			cgroup_subsys_on_dfl_key[ssid] = false;
		}
		ret = cgroup_apply_control(dcgrp);
		if (ret)
			pr_warn("partial failure to rebind %s controller (err=%d)\n", ss->name, ret);
		if (ss->bind)
			ss->bind(css);
	} while_each_subsys_mask();

	kernfs_activate(dcgrp->kn);
	return 0;
}

int cgroup_setup_root(struct cgroup_root *root, u16 ss_mask)
{
	LIST_HEAD(tmp_links);
	struct cgroup *root_cgrp = &root->cgrp;
	struct kernfs_syscall_ops *kf_sops;
	struct css_set *cset;
	int i, ret;

	lockdep_assert_held(&cgroup_mutex);
	ret = percpu_ref_init(&root_cgrp->self.refcnt, css_release, 0, GFP_KERNEL);
	if (ret)
		goto out;
	// One link is needed per css_set. Rebinding below can create new sets, at most as many as
	// exist now, so twice the count suffices; the unused links are freed at the end. cgroup_mutex
	// keeps others from adding sets meanwhile.
	ret = allocate_cgrp_cset_links(2 * css_set_count, &tmp_links);
	if (ret)
		goto cancel_ref;
	ret = idr_alloc_cyclic(&cgroup_hierarchy_idr, root, 0, 0, GFP_KERNEL);
	if (ret < 0)
		goto free_links;
	root->hierarchy_id = ret;

	kf_sops = root == &cgrp_dfl_root ? &cgroup_kf_syscall_ops : &cgroup1_kf_syscall_ops;
	root->kf_root = kernfs_create_root(
		kf_sops, KERNFS_ROOT_CREATE_DEACTIVATED | KERNFS_ROOT_SUPPORT_EXPORTOP | KERNFS_ROOT_SUPPORT_USER_XATTR,
		root_cgrp);
	if (IS_ERR(root->kf_root)) {
		ret = PTR_ERR(root->kf_root);
		goto exit_root_id;
	}
	root_cgrp->kn = kernfs_root_to_node(root->kf_root);
	WARN_ON_ONCE(cgroup_id(root_cgrp) != 1);
	root_cgrp->ancestors[0] = root_cgrp;
	if (root == &cgrp_dfl_root) {
		ret = cgroup_bpf_inherit(root_cgrp);
		if (ret)
			goto destroy_root;
	}

	ret = css_populate_dir(&root_cgrp->self);
	if (ret)
		goto destroy_root;
	ret = cgroup_rstat_init(root_cgrp);
	if (ret)
		goto destroy_root;
	// The last step that can fail. The root goes on the list and into the count after it, so a
	// failed root is not seen there.
	ret = rebind_subsystems(root, ss_mask);
	if (ret)
		goto exit_stats;

	trace_cgroup_setup_root(root);
	list_add_rcu(&root->root_list, &cgroup_roots);
	cgroup_root_count++;

	spin_lock_irq(&css_set_lock);
	for (i = 0; i < CSS_SET_TABLE_SIZE; i++) {
		hlist_for_each_entry(cset, css_set_bucket(i), hlist) {
			// Tasks have a place in each hierarchy, so existing sets are linked to the new root
			// cgroup. Those with tasks also raise its populated count, which tasks moving later
			// will adjust.
			link_css_set(&tmp_links, cset, root_cgrp);
			if (!list_empty(&cset->tasks) || !list_empty(&cset->mg_tasks))
				cgroup_update_populated(root_cgrp, true);
		}
	}
	spin_unlock_irq(&css_set_lock);
	BUG_ON(!list_empty(&root_cgrp->self.children));
	BUG_ON(atomic_read(&root->nr_cgrps) != 1);
	ret = 0;
	goto out_links;

exit_stats:
	cgroup_rstat_exit(root_cgrp);
destroy_root:
	kernfs_destroy_root(root->kf_root);
	root->kf_root = nullptr;
exit_root_id:
	idr_remove(&cgroup_hierarchy_idr, root->hierarchy_id);
cancel_ref:
	percpu_ref_exit(&root_cgrp->self.refcnt);
out_links:
free_links:
	free_cgrp_cset_links(&tmp_links);
out:
	return ret;
}

// Entering the rcu_sync state keeps the rwsem's readers on the slow path, which spares migrations
// a grace period but makes forks and exits dearer. Enter and exit must pair up, so the flag
// records which state is in force.
void cgroup_favor_dynmods(struct cgroup_root *root, bool favor)
{
	bool favoring = root->flags & CGRP_ROOT_FAVOR_DYNMODS;

	if (favor && !favoring) {
		rcu_sync_enter(&cgroup_threadgroup_rwsem.rss);
		root->flags |= CGRP_ROOT_FAVOR_DYNMODS;
	} else if (!favor && favoring) {
		rcu_sync_exit(&cgroup_threadgroup_rwsem.rss);
		root->flags &= ~CGRP_ROOT_FAVOR_DYNMODS;
	}
}

} // extern "C"

/* --- Mounting the unified hierarchy --- */

enum cgroup2_param {
	Opt_nsdelegate,
	Opt_favordynmods,
	Opt_memory_localevents,
	Opt_memory_recursiveprot,
	Opt_memory_hugetlb_accounting,
	Opt_pids_localevents,
	nr__cgroup2_params
};

static const struct fs_parameter_spec cgroup2_fs_parameters[] = {
	fsparam_flag("nsdelegate", Opt_nsdelegate),
	fsparam_flag("favordynmods", Opt_favordynmods),
	fsparam_flag("memory_localevents", Opt_memory_localevents),
	fsparam_flag("memory_recursiveprot", Opt_memory_recursiveprot),
	fsparam_flag("memory_hugetlb_accounting", Opt_memory_hugetlb_accounting),
	fsparam_flag("pids_localevents", Opt_pids_localevents),
	{},
};

// Indexed by cgroup2_param, like the names in cgroup_show_options. A new option must take the same
// position in all three.
static const unsigned int cgroup2_param_flag[nr__cgroup2_params] = {
	CGRP_ROOT_NS_DELEGATE,		 CGRP_ROOT_FAVOR_DYNMODS,	      CGRP_ROOT_MEMORY_LOCAL_EVENTS,
	CGRP_ROOT_MEMORY_RECURSIVE_PROT, CGRP_ROOT_MEMORY_HUGETLB_ACCOUNTING, CGRP_ROOT_PIDS_LOCAL_EVENTS,
};

static int cgroup2_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	struct cgroup_fs_context *ctx = cgroup_fc2context(fc);
	struct fs_parse_result result;
	int opt;

	opt = fs_parse(fc, cgroup2_fs_parameters, param, &result);
	if (opt < 0)
		return opt;
	if (opt >= nr__cgroup2_params)
		return -EINVAL;
	// Options are just collected here. They reach the shared root when the mount or remount goes
	// through.
	ctx->flags |= cgroup2_param_flag[opt];
	return 0;
}

static void apply_cgroup_root_flags(unsigned int root_flags)
{
	static const unsigned int plain =
		CGRP_ROOT_NS_DELEGATE | CGRP_ROOT_MEMORY_LOCAL_EVENTS | CGRP_ROOT_MEMORY_RECURSIVE_PROT |
		CGRP_ROOT_MEMORY_HUGETLB_ACCOUNTING | CGRP_ROOT_PIDS_LOCAL_EVENTS;

	// Options missing from a mount or remount are cleared, so leaving out nsdelegate turns it off.
	// favordynmods goes through its own function because it changes the lock's state along with
	// the bit.
	cgrp_dfl_root.flags = (cgrp_dfl_root.flags & ~plain) | (root_flags & plain);
	cgroup_favor_dynmods(&cgrp_dfl_root, root_flags & CGRP_ROOT_FAVOR_DYNMODS);
}

static int cgroup_show_options(struct seq_file *seq, struct kernfs_root *kf_root)
{
	static const char *const names[nr__cgroup2_params] = {
		"nsdelegate", "favordynmods", "memory_localevents", "memory_recursiveprot",
		"memory_hugetlb_accounting", "pids_localevents",
	};

	for (int i = 0; i < nr__cgroup2_params; i++)
		if (cgrp_dfl_root.flags & cgroup2_param_flag[i])
			seq_printf(seq, ",%s", names[i]);
	return 0;
}

static int cgroup_reconfigure(struct fs_context *fc)
{
	struct cgroup_fs_context *ctx = cgroup_fc2context(fc);

	// There is one unified root for the whole system, so options given from another cgroup
	// namespace are ignored without an error.
	if (current->nsproxy->cgroup_ns == &init_cgroup_ns)
		apply_cgroup_root_flags(ctx->flags);
	return 0;
}

static int cgroup_show_path(struct seq_file *sf, struct kernfs_node *kf_node, struct kernfs_root *kf_root)
{
	struct cgroup_root *kf_cgroot = cgroup_root_from_kf(kf_root);
	struct cgroup *ns_cgroup;
	char *buf;
	int len;

	buf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	spin_lock_irq(&css_set_lock);
	// The path is shown relative to the reader's own namespace root, so the same mount can read
	// differently in two namespaces.
	ns_cgroup = css_set_cgroup_in_root(current->nsproxy->cgroup_ns->root_cset, kf_cgroot);
	len = kernfs_path_from_node(kf_node, ns_cgroup->kn, buf, PATH_MAX);
	spin_unlock_irq(&css_set_lock);
	if (len == -E2BIG)
		len = -ERANGE;
	else if (len > 0) {
		// Blanks and newlines separate fields in the mount tables, so they are written in octal;
		// the backslash is escaped too, which keeps the result unambiguous.
		seq_escape_mem(sf, buf, strlen(buf), ESCAPE_OCTAL, " \t\n\\");
		len = 0;
	}
	kfree(buf);
	return len;
}

static void cgroup_fs_context_free(struct fs_context *fc)
{
	struct cgroup_fs_context *ctx = cgroup_fc2context(fc);

	kfree(ctx->name);
	kfree(ctx->release_agent);
	put_cgroup_ns(ctx->ns);
	kernfs_free_fs_context(fc);
	kfree(ctx);
}

extern "C" {

int cgroup_do_get_tree(struct fs_context *fc)
{
	struct cgroup_fs_context *ctx = cgroup_fc2context(fc);
	int ret;

	ctx->kfc.root = ctx->root->kf_root;
	ctx->kfc.magic = fc->fs_type == &cgroup2_fs_type ? CGROUP2_SUPER_MAGIC : CGROUP_SUPER_MAGIC;
	ret = kernfs_get_tree(fc);

	/* A mount from inside a namespace shows the subtree at its root. */
	if (!ret && ctx->ns != &init_cgroup_ns) {
		struct dentry *nsdentry;
		struct super_block *sb = fc->root->d_sb;
		struct cgroup *cgrp;

		mutex_lock(&cgroup_mutex);
		spin_lock_irq(&css_set_lock);
		cgrp = css_set_cgroup_in_root(ctx->ns->root_cset, ctx->root);
		spin_unlock_irq(&css_set_lock);
		mutex_unlock(&cgroup_mutex);

		nsdentry = kernfs_node_dentry(cgrp->kn, sb);
		// The first dentry is dropped whether or not the new one was found. On an error the
		// superblock is let go too, and root becomes null so that the caller holds no stale
		// pointer.
		dput(fc->root);
		if (IS_ERR(nsdentry)) {
			deactivate_locked_super(sb);
			ret = PTR_ERR(nsdentry);
			nsdentry = nullptr;
		}
		fc->root = nsdentry;
	}
	// The caller took a reference on the root cgroup for a new superblock, and cgroup_kill_sb
	// returns it. A reused superblock already has one, so the extra reference goes back here.
	if (!ctx->kfc.new_sb_created)
		cgroup_put(&ctx->root->cgrp);
	return ret;
}

} // extern "C"

static int cgroup_get_tree(struct fs_context *fc)
{
	struct cgroup_fs_context *ctx = cgroup_fc2context(fc);
	int ret;

	WRITE_ONCE(cgrp_dfl_visible, true);
	cgroup_get_live(&cgrp_dfl_root.cgrp);
	ctx->root = &cgrp_dfl_root;
	// The flags are applied after the mount has succeeded, so a failed attempt leaves the shared
	// root's options unchanged.
	ret = cgroup_do_get_tree(fc);
	if (!ret && current->nsproxy->cgroup_ns == &init_cgroup_ns)
		apply_cgroup_root_flags(ctx->flags);
	return ret;
}

static const struct fs_context_operations cgroup_fs_context_ops = {
	.free = cgroup_fs_context_free,
	.parse_param = cgroup2_parse_param,
	.get_tree = cgroup_get_tree,
	.reconfigure = cgroup_reconfigure,
};

extern "C" {

int cgroup_init_fs_context(struct fs_context *fc)
{
	struct cgroup_fs_context *ctx;

	ctx = (struct cgroup_fs_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	ctx->ns = current->nsproxy->cgroup_ns;
	get_cgroup_ns(ctx->ns);
	// Points at the embedded kernfs context, from which cgroup_fc2context gets back to ctx.
	fc->fs_private = &ctx->kfc;
	if (fc->fs_type == &cgroup2_fs_type)
		fc->ops = &cgroup_fs_context_ops;
	else
		fc->ops = &cgroup1_fs_context_ops;
	// The mount belongs to the user namespace that owns the cgroup namespace, which need not be
	// the mounter's own, so the reference is exchanged for one on that namespace.
	put_user_ns(fc->user_ns);
	fc->user_ns = get_user_ns(ctx->ns->user_ns);
	fc->global = true;
	if (have_favordynmods)
		ctx->flags |= CGRP_ROOT_FAVOR_DYNMODS;
	return 0;
}

void cgroup_kill_sb(struct super_block *sb)
{
	struct kernfs_root *kf_root = kernfs_root_from_sb(sb);
	struct cgroup_root *root = cgroup_root_from_kf(kf_root);

	/* A version-1 root with no cgroups below it goes with its last
	 * superblock. */
	if (list_empty(&root->cgrp.self.children) && root != &cgrp_dfl_root &&
	    !percpu_ref_is_dying(&root->cgrp.self.refcnt)) {
		cgroup_favor_dynmods(root, false);
		percpu_ref_kill(&root->cgrp.self.refcnt);
	}
	// Drops the superblock's own reference, separate from the initial one given up by the kill
	// above. The dying test there keeps that initial reference from being dropped twice.
	cgroup_put(&root->cgrp);
	kernfs_kill_sb(sb);
}

struct file_system_type cgroup2_fs_type = {
	.name = "cgroup2",
	.fs_flags = FS_USERNS_MOUNT,
	.init_fs_context = cgroup_init_fs_context,
	.parameters = cgroup2_fs_parameters,
	.kill_sb = cgroup_kill_sb,
};

} // extern "C"
