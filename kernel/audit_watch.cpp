// Watch rules: a rule on one file named by path, matching the calls that
// collected a name of the file's inode.
//
// The path is resolved when the rule is added; from then on the
// directory's file-notification events keep the watch on whatever inode
// carries the name: a create or a rename onto the name gives the rule a
// new inode, a delete or a rename away takes it, and the directory's own
// removal removes the rules. One mark of the watch group per watched
// directory (the parent) holds the directory's watches; each watch holds
// the rules on its path.
//
// audit_filter_mutex protects watches, the parents' lists and the rule
// lists; the rule lists themselves are read under RCU.
#include <korvu/audit.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_super.h>
#include <korvu/fsnotify.h>
#include <korvu/fsnotify_backend.h>
#include <korvu/init.h>
#include <korvu/namei.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/refcount.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "audit_internal.h"

struct audit_watch {
	refcount_t count;
	dev_t dev;	   /* all ones while no file has the name */
	char *path;	   /* the rule's path, owned */
	u64 ino;	   /* all ones while no file has the name */
	struct audit_parent *parent;
	struct list_head wlist; /* in the parent's watches */
	struct list_head rules; /* the rules on this watch, by rlist */
};

struct audit_parent {
	struct list_head watches;
	struct fsnotify_mark mark;
};

static struct fsnotify_group *audit_watch_group;

/* Create, delete and rename of names in the directory, and the
 * directory's own end. */
#define AUDIT_FS_WATCH                                                                                  \
	(FSN_MOVED_FROM | FSN_MOVED_TO | FSN_CREATE | FSN_DELETE | FSN_DELETE_SELF | FSN_MOVE_SELF |      \
	 FSN_UNMOUNT)

#define AUDIT_DEV_UNSET ((dev_t)-1)

static void audit_get_parent(struct audit_parent *parent)
{
	if (likely(parent))
		fsnotify_get_mark(&parent->mark);
}

static void audit_put_parent(struct audit_parent *parent)
{
	if (likely(parent))
		fsnotify_put_mark(&parent->mark);
}

/* The parent of a directory inode, referenced, or NULL. */
static struct audit_parent *audit_find_parent(struct inode *inode)
{
	struct fsnotify_mark *entry = fsnotify_find_mark(inode, FSNOTIFY_OBJ_TYPE_INODE, audit_watch_group);

	return entry ? container_of(entry, struct audit_parent, mark) : nullptr;
}

extern "C" void audit_get_watch(struct audit_watch *watch) { refcount_inc(&watch->count); }

extern "C" void audit_put_watch(struct audit_watch *watch)
{
	if (refcount_dec_and_test(&watch->count)) {
		WARN_ON(watch->parent);
		WARN_ON(!list_empty(&watch->rules));
		kfree(watch->path);
		kfree(watch);
	}
}

static void audit_remove_watch(struct audit_watch *watch)
{
	list_del(&watch->wlist);
	audit_put_parent(watch->parent);
	watch->parent = nullptr;
	audit_put_watch(watch); /* the parent list's reference */
}

extern "C" char *audit_watch_path(struct audit_watch *watch) { return watch->path; }

extern "C" int audit_watch_compare(struct audit_watch *watch, u64 ino, dev_t dev)
{
	return watch && watch->ino != AUDIT_INO_UNSET && watch->ino == ino && watch->dev == dev;
}

static struct audit_watch *audit_init_watch(char *path)
{
	auto *watch = static_cast<struct audit_watch *>(kzalloc(sizeof(struct audit_watch), GFP_KERNEL));

	if (unlikely(!watch))
		return static_cast<struct audit_watch *>(ERR_PTR(-ENOMEM));
	INIT_LIST_HEAD(&watch->rules);
	refcount_set(&watch->count, 1);
	watch->path = path;
	watch->dev = AUDIT_DEV_UNSET;
	watch->ino = AUDIT_INO_UNSET;
	return watch;
}

extern "C" int audit_to_watch(struct audit_krule *krule, char *path, int len, u32 op)
{
	if (!audit_watch_group)
		return -EOPNOTSUPP;
	if (path[0] != '/' || path[len - 1] == '/' ||
	    (krule->listnr != AUDIT_FILTER_EXIT && krule->listnr != AUDIT_FILTER_URING_EXIT) ||
	    op != Audit_equal || krule->inode_f || krule->watch || krule->tree)
		return -EINVAL;
	struct audit_watch *watch = audit_init_watch(path);
	if (IS_ERR(watch))
		return (int)PTR_ERR(watch);
	krule->watch = watch;
	return 0;
}

/* A copy of a watch for its parent with a new inode. */
static struct audit_watch *audit_dupe_watch(struct audit_watch *old)
{
	char *path = kstrdup(old->path, GFP_KERNEL);

	if (unlikely(!path))
		return static_cast<struct audit_watch *>(ERR_PTR(-ENOMEM));
	struct audit_watch *watch = audit_init_watch(path);
	if (IS_ERR(watch)) {
		kfree(path);
		return watch;
	}
	watch->dev = old->dev;
	watch->ino = old->ino;
	audit_get_parent(old->parent);
	watch->parent = old->parent;
	return watch;
}

static void audit_watch_log_rule_change(struct audit_krule *r, struct audit_watch *w, const char *op)
{
	if (!audit_enabled)
		return;
	struct audit_buffer *ab = audit_log_start(current->audit_context, GFP_NOFS, AUDIT_CONFIG_CHANGE);
	if (!ab)
		return;
	audit_log_session_info(ab);
	audit_log_format(ab, "op=%s path=", op);
	audit_log_untrustedstring(ab, w->path);
	audit_log_key(ab, r->filterkey);
	audit_log_format(ab, " list=%d res=1", r->listnr);
	audit_log_end(ab);
}

/* The file named by a watch of parent came, went or was replaced: its
 * rules move to a new watch on the new inode. */
static void audit_update_watch(struct audit_parent *parent, const struct qstr *dname, dev_t dev, u64 ino,
			       bool invalidating, struct audit_watch_ctx *wctx)
{
	struct audit_watch *owatch, *nwatch, *nextw;
	struct audit_krule *r, *nextr;

	mutex_lock(&audit_filter_mutex);
	list_for_each_entry_safe(owatch, nextw, &parent->watches, wlist) {
		if (audit_compare_dname_path(dname, owatch->path, AUDIT_NAME_FULL))
			continue;
		/* The call that removed the file is still matched by the
		 * rules on the old inode. */
		if (invalidating && audit_context_active())
			audit_filter_inodes(current, current->audit_context);

		nwatch = audit_dupe_watch(owatch);
		if (IS_ERR(nwatch)) {
			mutex_unlock(&audit_filter_mutex);
			audit_panic("error updating watch, skipping");
			return;
		}
		nwatch->dev = dev;
		nwatch->ino = ino;

		list_for_each_entry_safe(r, nextr, &owatch->rules, rlist) {
			list_del(&r->rlist);
			struct audit_entry *oentry = container_of(r, struct audit_entry, rule);
			list_del_rcu(&oentry->list);

			struct audit_entry *nentry = audit_dupe_rule(r, wctx);
			if (IS_ERR(nentry)) {
				list_del(&oentry->rule.list);
				audit_rule_unlinked(r);
				audit_panic("error updating watch, removing");
			} else {
				int h = audit_hash_ino((u32)ino);

				audit_put_watch(nentry->rule.watch);
				audit_get_watch(nwatch);
				nentry->rule.watch = nwatch;
				list_add(&nentry->rule.rlist, &nwatch->rules);
				list_add_rcu(&nentry->list, &audit_inode_hash[h]);
				list_replace(&oentry->rule.list, &nentry->rule.list);
			}
			if (oentry->rule.exe) {
				audit_remove_mark(oentry->rule.exe);
				oentry->rule.exe = nullptr;
			}
			call_rcu(&oentry->rcu, audit_free_rule_rcu);
		}
		audit_remove_watch(owatch);
		list_add(&nwatch->wlist, &parent->watches);
		/* One watch a name. */
		break;
	}
	mutex_unlock(&audit_filter_mutex);
}

/* The directory went: every rule on its watches goes with it. */
static void audit_remove_parent_watches(struct audit_parent *parent)
{
	struct audit_watch *w, *nextw;
	struct audit_krule *r, *nextr;

	mutex_lock(&audit_filter_mutex);
	list_for_each_entry_safe(w, nextw, &parent->watches, wlist) {
		list_for_each_entry_safe(r, nextr, &w->rules, rlist) {
			struct audit_entry *e = container_of(r, struct audit_entry, rule);

			audit_watch_log_rule_change(r, w, "remove_rule");
			if (e->rule.exe) {
				audit_remove_mark(e->rule.exe);
				e->rule.exe = nullptr;
			}
			list_del(&r->rlist);
			list_del(&r->list);
			list_del_rcu(&e->list);
			audit_rule_unlinked(r);
			call_rcu(&e->rcu, audit_free_rule_rcu);
		}
		audit_remove_watch(w);
	}
	mutex_unlock(&audit_filter_mutex);
	fsnotify_destroy_mark(&parent->mark, audit_watch_group);
}

extern "C" int audit_add_watch(struct audit_krule *krule, struct list_head **list)
{
	struct audit_watch *watch = krule->watch;
	struct audit_parent *parent;
	struct path parent_path;

	/* The watch may be replaced while the mutex is let go. */
	audit_get_watch(watch);
	mutex_unlock(&audit_filter_mutex);

	struct dentry *d = kern_path_parent(watch->path, &parent_path);
	if (IS_ERR(d)) {
		mutex_lock(&audit_filter_mutex);
		audit_put_watch(watch);
		return (int)PTR_ERR(d);
	}
	if (d_backing_inode(d)) {
		watch->dev = d->d_sb->s_dev;
		watch->ino = d_backing_inode(d)->i_ino;
	}
	dput(d);
	mutex_lock(&audit_filter_mutex);

	int ret = 0;
	parent = audit_find_parent(d_backing_inode(parent_path.dentry));
	if (!parent) {
		parent = static_cast<struct audit_parent *>(kzalloc(sizeof(struct audit_parent), GFP_KERNEL));
		if (unlikely(!parent)) {
			ret = -ENOMEM;
			goto out;
		}
		INIT_LIST_HEAD(&parent->watches);
		fsnotify_init_mark(&parent->mark, audit_watch_group);
		parent->mark.mask = AUDIT_FS_WATCH;
		ret = fsnotify_add_mark(&parent->mark, d_backing_inode(parent_path.dentry), FSNOTIFY_OBJ_TYPE_INODE, 0);
		if (ret < 0) {
			audit_put_parent(parent);
			goto out;
		}
	}

	{
		/* A second rule on the same path shares its watch. */
		struct audit_watch *w;
		bool shared = false;

		list_for_each_entry(w, &parent->watches, wlist) {
			if (strcmp(watch->path, w->path))
				continue;
			krule->watch = w;
			audit_put_watch(watch);
			audit_get_watch(w);
			watch = w;
			audit_put_parent(parent);
			shared = true;
			break;
		}
		if (!shared) {
			watch->parent = parent;
			audit_get_watch(watch);
			list_add(&watch->wlist, &parent->watches);
		}
		list_add(&krule->rlist, &watch->rules);
	}
	*list = &audit_inode_hash[audit_hash_ino((u32)watch->ino)];
out:
	path_put(&parent_path);
	audit_put_watch(watch);
	return ret;
}

extern "C" void audit_remove_watch_rule(struct audit_krule *krule)
{
	struct audit_watch *watch = krule->watch;
	struct audit_parent *parent = watch->parent;

	list_del(&krule->rlist);
	if (list_empty(&watch->rules)) {
		/* The parent outlives its list for the mark's removal. */
		audit_get_parent(parent);
		audit_remove_watch(watch);
		if (list_empty(&parent->watches))
			fsnotify_destroy_mark(&parent->mark, audit_watch_group);
		audit_put_parent(parent);
	}
}

static int audit_watch_handle_event(struct fsnotify_mark *inode_mark, u32 mask, struct inode *inode,
				    struct inode *dir, const struct qstr *dname, u32 cookie)
{
	struct audit_parent *parent = container_of(inode_mark, struct audit_parent, mark);

	if (WARN_ON_ONCE(inode_mark->group != audit_watch_group))
		return 0;
	if (mask & (FSN_CREATE | FSN_MOVED_TO) && inode) {
		struct audit_watch_ctx wctx = {dir, inode};
		audit_update_watch(parent, dname, inode->i_sb->s_dev, inode->i_ino, false, &wctx);
	} else if (mask & (FSN_DELETE | FSN_MOVED_FROM)) {
		struct audit_watch_ctx wctx = {dir, nullptr};
		audit_update_watch(parent, dname, AUDIT_DEV_UNSET, AUDIT_INO_UNSET, true, &wctx);
	} else if (mask & (FSN_DELETE_SELF | FSN_UNMOUNT | FSN_MOVE_SELF)) {
		audit_remove_parent_watches(parent);
	}
	return 0;
}

static void audit_watch_free_mark(struct fsnotify_mark *entry)
{
	struct audit_parent *parent = container_of(entry, struct audit_parent, mark);

	WARN_ON(!list_empty(&parent->watches));
	kfree(parent);
}

static const struct fsnotify_ops audit_watch_fsnotify_ops = {
	.handle_inode_event = audit_watch_handle_event,
	.free_mark = audit_watch_free_mark,
};

static int __init audit_watch_init(void)
{
	audit_watch_group = fsnotify_alloc_group(&audit_watch_fsnotify_ops, 0);
	if (IS_ERR(audit_watch_group)) {
		audit_watch_group = nullptr;
		audit_panic("cannot create audit fsnotify group");
	}
	return 0;
}
device_initcall(audit_watch_init);
