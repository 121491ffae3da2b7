// Executable marks: a rule on the program a task runs, named by path.
//
// Each executable rule keeps one mark on the program's directory, in a
// group that allows several marks on one directory; the directory's
// events keep the mark on the inode the name leads to, and the
// directory's own end deletes the rule.
#include <korvu/audit.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fs_super.h>
#include <korvu/fsnotify.h>
#include <korvu/fsnotify_backend.h>
#include <korvu/init.h>
#include <korvu/mm.h>
#include <korvu/namei.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "audit_internal.h"

// Decides whether the current task runs a given program by comparing device and inode numbers
// cached in a mark, so matching needs no path lookup. audit_alloc_mark fills the numbers from a
// lookup or from the inodes of a directory event, audit_mark_handle_event refreshes them as the
// name changes, and audit_exe_compare reads them. audit_dupe_exe gives a copied rule its own mark
// and path. Removal detaches a mark, and its last reference frees it together with the path.
struct audit_fsnotify_mark {
	dev_t dev; /* all ones when no file has the name */
	u64 ino;   /* all ones likewise */
	char *path;
	struct fsnotify_mark mark;
	struct audit_krule *rule;
};

static struct fsnotify_group *audit_fsnotify_group;

/* Create, delete and rename of names in the directory, and its end. */
#define AUDIT_FS_EVENTS                                                                                 \
	(FSN_MOVED_FROM | FSN_MOVED_TO | FSN_CREATE | FSN_DELETE | FSN_DELETE_SELF | FSN_MOVE_SELF)

static void audit_update_mark(struct audit_fsnotify_mark *m, const struct inode *inode)
{
	m->dev = inode ? inode->i_sb->s_dev : (dev_t)-1;
	m->ino = inode ? inode->i_ino : AUDIT_INO_UNSET;
}

extern "C" char *audit_mark_path(struct audit_fsnotify_mark *mark) { return mark->path; }

extern "C" int audit_mark_compare(struct audit_fsnotify_mark *mark, u64 ino, dev_t dev)
{
	// Inode numbers repeat across filesystems, so the device must match too. An unset mark matches
	// nothing, not even a file whose number is all ones.
	return mark->ino != AUDIT_INO_UNSET && mark->ino == ino && mark->dev == dev;
}

extern "C" int audit_exe_compare(struct task_struct *tsk, struct audit_fsnotify_mark *mark)
{
	// Only the running task can match; a task without an mm, such as a kernel thread, has no
	// program file.
	if (!mark || tsk != current || !tsk->mm)
		return 0;
	struct file *exe_file = get_mm_exe_file(tsk->mm);
	if (!exe_file)
		return 0;
	struct inode *inode = file_inode(exe_file);
	int r = audit_mark_compare(mark, inode->i_ino, inode->i_sb->s_dev);
	// The reference on the file keeps its inode alive, so it is dropped only after the comparison.
	fput(exe_file);
	return r;
}

// Returns a mark or an error pointer, not NULL. On success the mark owns pathname and frees it at
// its end; on error the caller still has to free it. len must be at least 1.
extern "C" struct audit_fsnotify_mark *audit_alloc_mark(struct audit_krule *krule, char *pathname, int len,
							 struct audit_watch_ctx *wctx)
{
	struct audit_fsnotify_mark *m;
	struct path path = {};
	struct dentry *dentry = nullptr;
	struct inode *dir, *file;
	int ret;

	if (!audit_fsnotify_group)
		return static_cast<struct audit_fsnotify_mark *>(ERR_PTR(-EOPNOTSUPP));
	// The path must be absolute and end in a name: "/usr/bin/" with len 9 has a slash at index 8
	// and gives -EINVAL, as does "/" alone.
	if (pathname[0] != '/' || pathname[len - 1] == '/')
		return static_cast<struct audit_fsnotify_mark *>(ERR_PTR(-EINVAL));
	if (wctx) {
		dir = wctx->dir;
		file = wctx->child;
	} else {
		dentry = kern_path_parent(pathname, &path);
		if (IS_ERR(dentry))
			return static_cast<struct audit_fsnotify_mark *>(ERR_CAST(dentry));
		dir = d_backing_inode(path.dentry);
		// NULL when nothing has the name yet; the mark then starts unset and waits for a create or
		// a move into place.
		file = d_backing_inode(dentry);
	}

	m = static_cast<struct audit_fsnotify_mark *>(kzalloc(sizeof(struct audit_fsnotify_mark), GFP_KERNEL));
	if (unlikely(!m)) {
		m = static_cast<struct audit_fsnotify_mark *>(ERR_PTR(-ENOMEM));
		goto out;
	}
	fsnotify_init_mark(&m->mark, audit_fsnotify_group);
	m->mark.mask = AUDIT_FS_EVENTS;
	m->path = pathname;
	// The numbers and the rule are set before the mark is attached, since events can arrive from
	// then on.
	audit_update_mark(m, file);
	m->rule = krule;
	ret = fsnotify_add_mark(&m->mark, dir, FSNOTIFY_OBJ_TYPE_INODE, wctx ? 1 : 0);
	if (ret < 0) {
		/* The caller still owns the path. */
		m->path = nullptr;
		// Drops the reference from fsnotify_init_mark, which leads to audit_fsnotify_free_mark;
		// its kfree ignores the path cleared above.
		fsnotify_put_mark(&m->mark);
		m = static_cast<struct audit_fsnotify_mark *>(ERR_PTR(ret));
	}
out:
	// Only the lookup branch took these references; a wctx's inodes belong to the caller.
	if (!wctx) {
		dput(dentry);
		path_put(&path);
	}
	return m;
}

extern "C" void audit_remove_mark(struct audit_fsnotify_mark *mark)
{
	// Detaching comes first, while the creation reference still holds the mark; the put then gives
	// that reference up.
	fsnotify_destroy_mark(&mark->mark, audit_fsnotify_group);
	fsnotify_put_mark(&mark->mark);
}

extern "C" void audit_remove_mark_rule(struct audit_krule *krule) { audit_remove_mark(krule->exe); }

extern "C" int audit_dupe_exe(struct audit_krule *n, struct audit_krule *old, struct audit_watch_ctx *wctx)
{
	// Each mark frees its own path, so the two rules cannot share one string.
	char *pathname = kstrdup(audit_mark_path(old->exe), GFP_KERNEL);

	if (!pathname)
		return -ENOMEM;
	struct audit_fsnotify_mark *m = audit_alloc_mark(n, pathname, (int)strlen(pathname), wctx);
	if (IS_ERR(m)) {
		kfree(pathname);
		return (int)PTR_ERR(m);
	}
	n->exe = m;
	return 0;
}

static void audit_mark_log_rule_change(struct audit_fsnotify_mark *m, const char *op)
{
	if (!audit_enabled)
		return;
	struct audit_buffer *ab = audit_log_start(current->audit_context, GFP_NOFS, AUDIT_CONFIG_CHANGE);
	if (unlikely(!ab))
		return;
	audit_log_session_info(ab);
	audit_log_format(ab, " op=%s path=", op);
	audit_log_untrustedstring(ab, audit_mark_path(m));
	audit_log_key(ab, m->rule->filterkey);
	audit_log_format(ab, " list=%d res=1", m->rule->listnr);
	audit_log_end(ab);
}

static int audit_mark_handle_event(struct fsnotify_mark *inode_mark, u32 mask, struct inode *inode,
				   struct inode *dir, const struct qstr *dname, u32 cookie)
{
	struct audit_fsnotify_mark *m = container_of(inode_mark, struct audit_fsnotify_mark, mark);

	if (WARN_ON_ONCE(inode_mark->group != audit_fsnotify_group))
		return 0;
	if (mask & (FSN_CREATE | FSN_MOVED_TO | FSN_DELETE | FSN_MOVED_FROM)) {
		// The comparison gives 0 on a match. For "/usr/bin/foo", moving a new file onto foo stores
		// that file's numbers, while deleting foo or moving it away unsets them; events for other
		// names change nothing.
		if (dname && !audit_compare_dname_path(dname, m->path, AUDIT_NAME_FULL))
			audit_update_mark(m, (mask & (FSN_CREATE | FSN_MOVED_TO)) ? inode : nullptr);
	} else if (mask & (FSN_DELETE_SELF | FSN_UNMOUNT | FSN_MOVE_SELF)) {
		// The record reads the mark's path and the rule's key and list, so it is written before
		// the rule is deleted.
		audit_mark_log_rule_change(m, "autoremove_rule");
		audit_del_rule(container_of(m->rule, struct audit_entry, rule));
	}
	return 0;
}

static void audit_fsnotify_free_mark(struct fsnotify_mark *mark)
{
	struct audit_fsnotify_mark *m = container_of(mark, struct audit_fsnotify_mark, mark);

	kfree(m->path);
	kfree(m);
}

static const struct fsnotify_ops audit_mark_fsnotify_ops = {
	.handle_inode_event = audit_mark_handle_event,
	.free_mark = audit_fsnotify_free_mark,
};

static int __init audit_fsnotify_init(void)
{
	audit_fsnotify_group = fsnotify_alloc_group(&audit_mark_fsnotify_ops, FSNOTIFY_GROUP_DUPS);
	if (IS_ERR(audit_fsnotify_group)) {
		// A NULL group makes audit_alloc_mark answer -EOPNOTSUPP instead of using an error
		// pointer.
		audit_fsnotify_group = nullptr;
		audit_panic("cannot create audit fsnotify group");
	}
	return 0;
}
device_initcall(audit_fsnotify_init);
