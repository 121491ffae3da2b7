/* Directory notification: fcntl(F_NOTIFY) asks for a signal when entries
 * of a directory are accessed, changed, created, removed, renamed or get
 * new attributes. One in-kernel group serves every request; each watched
 * directory has one mark of it, holding the requests made through each
 * (descriptor table, open file) pair.
 *
 * The group lock serialises setting and removing requests; the mark lock
 * guards a mark's request list and is taken by delivery too, which sends
 * the signals under it. */
#include <korvu/bug.h>
#include <korvu/dnotify.h>
#include <korvu/err.h>
#include <korvu/fcntl.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fsnotify_backend.h>
#include <korvu/init.h>
#include <korvu/panic.h>
#include <korvu/poll.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/slab.h>
#include <korvu/sysctl.h>
#include <uapi/korvu/fcntl.h>

namespace {

struct dnotify_struct {
	struct dnotify_struct *dn_next;
	u32 dn_mask;
	int dn_fd;
	struct file *dn_filp;
	struct files_struct *dn_owner;
};

struct dnotify_mark {
	struct fsnotify_mark fsn_mark;
	struct dnotify_struct *dn;
};

struct kmem_cache *dnotify_struct_cache;
struct kmem_cache *dnotify_mark_cache;
struct fsnotify_group *dnotify_group;

int dir_notify_enable = 1;

struct ctl_table dnotify_sysctls[] = {
	{
		.procname = "dir-notify-enable",
		.data = &dir_notify_enable,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
};

/* The mark's mask: its requests', without the multishot flag. Caller
 * holds the mark lock. Says whether it changed. */
bool dnotify_recalc_inode_mask(struct fsnotify_mark *fsn_mark)
{
	auto *dn_mark = container_of(fsn_mark, struct dnotify_mark, fsn_mark);
	u32 new_mask = 0;

	for (struct dnotify_struct *dn = dn_mark->dn; dn; dn = dn->dn_next)
		new_mask |= dn->dn_mask & ~FSN_DN_MULTISHOT;
	if (fsn_mark->mask == new_mask)
		return false;
	fsn_mark->mask = new_mask;
	return true;
}

u32 convert_arg(unsigned int arg)
{
	u32 new_mask = FSN_EVENT_ON_CHILD;

	if (arg & DN_MULTISHOT)
		new_mask |= FSN_DN_MULTISHOT;
	if (arg & DN_DELETE)
		new_mask |= FSN_DELETE | FSN_MOVED_FROM;
	if (arg & DN_MODIFY)
		new_mask |= FSN_MODIFY;
	if (arg & DN_ACCESS)
		new_mask |= FSN_ACCESS;
	if (arg & DN_ATTRIB)
		new_mask |= FSN_ATTRIB;
	if (arg & DN_RENAME)
		new_mask |= FSN_RENAME;
	if (arg & DN_CREATE)
		new_mask |= FSN_CREATE | FSN_MOVED_TO;
	return new_mask;
}

/* Adds the request to the mark, or its bits to the same owner's request
 * on the same file. Caller holds the mark lock. Returns whether new_dn
 * was used. */
bool attach_dn(struct dnotify_struct *new_dn, struct dnotify_mark *dn_mark, struct files_struct *id, int fd,
	       struct file *filp, u32 mask)
{
	for (struct dnotify_struct *odn = dn_mark->dn; odn; odn = odn->dn_next) {
		if (odn->dn_owner == id && odn->dn_filp == filp) {
			odn->dn_fd = fd;
			odn->dn_mask |= mask;
			return false;
		}
	}
	new_dn->dn_mask = mask;
	new_dn->dn_fd = fd;
	new_dn->dn_filp = filp;
	new_dn->dn_owner = id;
	new_dn->dn_next = dn_mark->dn;
	dn_mark->dn = new_dn;
	return true;
}

int dnotify_handle_event(struct fsnotify_mark *inode_mark, u32 mask, struct inode *inode, struct inode *dir,
			 const struct qstr *name, u32 cookie)
{
	auto *dn_mark = container_of(inode_mark, struct dnotify_mark, fsn_mark);
	struct dnotify_struct **prev;

	/* Only what happens in the directory, or to it. */
	if (!dir && !(mask & FSN_ISDIR))
		return 0;
	mask &= ~FSN_EVENT_ON_CHILD;

	spin_lock(&inode_mark->lock);
	prev = &dn_mark->dn;
	while (struct dnotify_struct *dn = *prev) {
		if (!(dn->dn_mask & mask)) {
			prev = &dn->dn_next;
			continue;
		}
		struct fown_struct *fown = READ_ONCE(dn->dn_filp->f_owner);
		if (fown)
			send_sigio(fown, dn->dn_fd, POLL_MSG);
		if (dn->dn_mask & FSN_DN_MULTISHOT) {
			prev = &dn->dn_next;
		} else {
			*prev = dn->dn_next;
			kmem_cache_free(dnotify_struct_cache, dn);
			dnotify_recalc_inode_mask(inode_mark);
		}
	}
	spin_unlock(&inode_mark->lock);
	return 0;
}

void dnotify_free_mark(struct fsnotify_mark *fsn_mark)
{
	auto *dn_mark = container_of(fsn_mark, struct dnotify_mark, fsn_mark);

	BUG_ON(dn_mark->dn);
	kmem_cache_free(dnotify_mark_cache, dn_mark);
}

const struct fsnotify_ops dnotify_fsnotify_ops = {
	.handle_event = nullptr,
	.handle_inode_event = dnotify_handle_event,
	.free_group_priv = nullptr,
	.freeing_mark = nullptr,
	.free_event = nullptr,
	.free_mark = dnotify_free_mark,
};

} // namespace

extern "C" {

void dnotify_flush(struct file *filp, struct files_struct *id)
{
	struct inode *inode = file_inode(filp);
	bool free = false;

	if (!S_ISDIR(inode->i_mode) || !dnotify_group)
		return;
	struct fsnotify_mark *fsn_mark = fsnotify_find_mark(inode, FSNOTIFY_OBJ_TYPE_INODE, dnotify_group);
	if (!fsn_mark)
		return;
	auto *dn_mark = container_of(fsn_mark, struct dnotify_mark, fsn_mark);

	fsnotify_group_lock(dnotify_group);
	spin_lock(&fsn_mark->lock);
	for (struct dnotify_struct **prev = &dn_mark->dn, *dn; (dn = *prev); prev = &dn->dn_next) {
		if (dn->dn_owner == id && dn->dn_filp == filp) {
			*prev = dn->dn_next;
			kmem_cache_free(dnotify_struct_cache, dn);
			if (dnotify_recalc_inode_mask(fsn_mark)) {
				spin_unlock(&fsn_mark->lock);
				fsnotify_recalc_mask(fsn_mark->connector);
				spin_lock(&fsn_mark->lock);
			}
			break;
		}
	}
	/* The last request takes the mark with it. */
	free = !dn_mark->dn;
	spin_unlock(&fsn_mark->lock);
	if (free)
		fsnotify_detach_mark(fsn_mark);
	fsnotify_group_unlock(dnotify_group);
	if (free)
		fsnotify_free_mark(fsn_mark);
	fsnotify_put_mark(fsn_mark);
}

int fcntl_dirnotify(int fd, struct file *filp, unsigned int arg)
{
	struct dnotify_mark *new_dn_mark, *dn_mark;
	struct fsnotify_mark *new_fsn_mark = nullptr, *fsn_mark;
	struct files_struct *id = current->files;
	struct dnotify_struct *dn;
	struct inode *inode = file_inode(filp);
	bool destroy = false, changed = false;
	struct file *f;
	u32 mask;
	int error;

	if (!dir_notify_enable || !dnotify_group)
		return -EINVAL;
	/* Nothing but multishot: the request on this file ends. */
	if ((arg & ~DN_MULTISHOT) == 0) {
		dnotify_flush(filp, id);
		return 0;
	}
	if (!S_ISDIR(inode->i_mode))
		return -ENOTDIR;
	mask = convert_arg(arg);

	dn = (struct dnotify_struct *)kmem_cache_alloc(dnotify_struct_cache, GFP_KERNEL);
	if (!dn)
		return -ENOMEM;
	error = file_f_owner_allocate(filp);
	if (error)
		goto out_free;
	new_dn_mark = (struct dnotify_mark *)kmem_cache_alloc(dnotify_mark_cache, GFP_KERNEL);
	if (!new_dn_mark) {
		error = -ENOMEM;
		goto out_free;
	}
	new_fsn_mark = &new_dn_mark->fsn_mark;
	fsnotify_init_mark(new_fsn_mark, dnotify_group);
	new_fsn_mark->mask = mask;
	new_dn_mark->dn = nullptr;

	fsnotify_group_lock(dnotify_group);
	fsn_mark = fsnotify_find_mark(inode, FSNOTIFY_OBJ_TYPE_INODE, dnotify_group);
	if (!fsn_mark) {
		error = fsnotify_add_mark_locked(new_fsn_mark, inode, FSNOTIFY_OBJ_TYPE_INODE, 0);
		if (error) {
			fsnotify_group_unlock(dnotify_group);
			goto out_free;
		}
		/* The new mark is in use: the reference held is now the one a
		 * lookup would have given. */
		fsn_mark = new_fsn_mark;
		new_fsn_mark = nullptr;
	}
	dn_mark = container_of(fsn_mark, struct dnotify_mark, fsn_mark);

	/* A close meanwhile ran dnotify_flush before the request existed:
	 * leave nothing behind. The group lock keeps a later close's flush
	 * waiting until the request is in place. */
	rcu_read_lock();
	f = lookup_fdget_rcu((unsigned int)fd);
	rcu_read_unlock();
	if (f)
		fput(f);
	spin_lock(&fsn_mark->lock);
	if (f != filp) {
		error = 0;
		destroy = !dn_mark->dn;
	} else {
		/* An owner the program chose stays. */
		__f_setown(filp, task_tgid(current), PIDTYPE_TGID, 0);
		if (attach_dn(dn, dn_mark, id, fd, filp, mask))
			dn = nullptr;
		error = 0;
		changed = dnotify_recalc_inode_mask(fsn_mark);
	}
	spin_unlock(&fsn_mark->lock);
	if (changed)
		fsnotify_recalc_mask(fsn_mark->connector);
	if (destroy)
		fsnotify_detach_mark(fsn_mark);
	fsnotify_group_unlock(dnotify_group);
	if (destroy)
		fsnotify_free_mark(fsn_mark);
	fsnotify_put_mark(fsn_mark);
out_free:
	if (new_fsn_mark)
		fsnotify_put_mark(new_fsn_mark);
	if (dn)
		kmem_cache_free(dnotify_struct_cache, dn);
	return error;
}

} // extern "C"

static int __init dnotify_init(void)
{
	dnotify_struct_cache = KMEM_CACHE(dnotify_struct, SLAB_PANIC | SLAB_ACCOUNT);
	dnotify_mark_cache = KMEM_CACHE(dnotify_mark, SLAB_PANIC | SLAB_ACCOUNT);
	dnotify_group = fsnotify_alloc_group(&dnotify_fsnotify_ops, 0);
	if (IS_ERR(dnotify_group))
		panic("unable to allocate fsnotify group for dnotify\n");
	register_sysctl_init("fs", dnotify_sysctls);
	return 0;
}
device_initcall(dnotify_init);
