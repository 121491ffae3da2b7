/* Open files of kernfs attribute nodes.
 *
 * Every owner callback runs under the open file's mutex with an active
 * reference on the node, so removal waits for running callbacks. Removal
 * then drains the open files that still matter to the owner: it zaps
 * their mappings and calls release() for them, after which the owner may
 * free its data; the files stay open, and every later operation on them
 * fails with -ENODEV.
 *
 * The node's open record (kernfs_open_node) lists its open files; it and
 * the calling of release() are guarded by one of 1024 shared mutexes
 * chosen by the node's address, taken without the open file's mutex and
 * without an active reference so that draining cannot deadlock with a
 * callback. */
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/dcache.h>
#include <korvu/fsnotify.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/poll.h>
#include <korvu/printk.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/uio.h>
#include <korvu/workqueue.h>

#include "kernfs-internal.h"

struct kernfs_global_locks *kernfs_locks;

/* Poll masks: readable and writable always; error and priority after a
 * change the reader has not seen, or once the node is gone. */
static constexpr unsigned int KERNFS_DEFAULT_POLLMASK = 0x145;
static constexpr unsigned int KERNFS_POLL_CHANGED = 0x14f;

static constexpr size_t KERNFS_IO_MAX = PAGE_SIZE;

void kernfs_lock_init(void)
{
	kernfs_locks = (struct kernfs_global_locks *)kmalloc(sizeof(*kernfs_locks), GFP_KERNEL);
	if (WARN_ON(!kernfs_locks))
		return;
	for (auto &m : kernfs_locks->open_file_mutex)
		mutex_init(&m);
}

static struct mutex *kernfs_open_file_mutex_ptr(struct kernfs_node *kn)
{
	unsigned int idx = (unsigned int)(((u64)(uintptr_t)kn * 0x61C8864680B583EBULL) >> (64 - NR_KERNFS_LOCK_BITS));
	return &kernfs_locks->open_file_mutex[idx];
}


static struct kernfs_open_file *kernfs_of(struct file *file)
{
	return (struct kernfs_open_file *)((struct seq_file *)file->private_data)->private_;
}

static const struct kernfs_ops *kernfs_ops_of(struct kernfs_node *kn)
{
	return kn->attr.ops;
}

/* The open record, read under the node's open-file mutex. */
static struct kernfs_open_node *kernfs_deref_open_node_locked(struct kernfs_node *kn)
{
	return rcu_dereference_protected(kn->attr.open, true);
}

/* Takes the callback lock and an active reference; NULL-safe pair below. */
static bool kernfs_of_enter(struct kernfs_open_file *of)
{
	mutex_lock(&of->mutex);
	if (of->released || !kernfs_get_active(of->kn)) {
		mutex_unlock(&of->mutex);
		return false;
	}
	return true;
}

static void kernfs_of_leave(struct kernfs_open_file *of)
{
	kernfs_put_active(of->kn);
	mutex_unlock(&of->mutex);
}

/* Sequential text files. */

static void *kernfs_seq_start(struct seq_file *sf, loff_t *ppos)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;

	mutex_lock(&of->mutex);
	if (of->released || !kernfs_get_active(of->kn))
		return ERR_PTR(-ENODEV);

	const struct kernfs_ops *ops = kernfs_ops_of(of->kn);
	if (ops->seq_start) {
		void *next = ops->seq_start(sf, ppos);
		/* kernfs_seq_stop cannot tell this value from a failed
		 * active reference and skips the owner's stop for it. */
		if (next == ERR_PTR(-ENODEV)) {
			if (ops->seq_stop)
				ops->seq_stop(sf, next);
			kernfs_put_active(of->kn);
		}
		return next;
	}
	/* One record: the whole file is produced by one show. */
	return *ppos ? nullptr : SEQ_START_TOKEN;
}

static void *kernfs_seq_next(struct seq_file *sf, void *v, loff_t *ppos)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;
	const struct kernfs_ops *ops = kernfs_ops_of(of->kn);

	if (ops->seq_next) {
		void *next = ops->seq_next(sf, v, ppos);
		if (next == ERR_PTR(-ENODEV)) {
			if (ops->seq_stop)
				ops->seq_stop(sf, next);
			kernfs_put_active(of->kn);
		}
		return next;
	}
	++*ppos;
	return nullptr;
}

static void kernfs_seq_stop(struct seq_file *sf, void *v)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;

	if (v != ERR_PTR(-ENODEV)) {
		const struct kernfs_ops *ops = kernfs_ops_of(of->kn);
		if (ops->seq_stop)
			ops->seq_stop(sf, v);
		kernfs_put_active(of->kn);
	}
	mutex_unlock(&of->mutex);
}

static int kernfs_seq_show(struct seq_file *sf, void *v)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;
	struct kernfs_open_node *on = rcu_dereference_raw(of->kn->attr.open);

	if (on)
		of->event = atomic_read(&on->event);
	return kernfs_ops_of(of->kn)->seq_show(sf, v);
}

static const struct seq_operations kernfs_seq_ops = {
	.start = kernfs_seq_start,
	.stop = kernfs_seq_stop,
	.next = kernfs_seq_next,
	.show = kernfs_seq_show,
};

/* The current event count of a node with open files; 0 without. */
static int kernfs_node_event(struct kernfs_node *kn)
{
	rcu_read_lock();
	struct kernfs_open_node *on = rcu_dereference(kn->attr.open);
	int event = on ? atomic_read(&on->event) : 0;
	rcu_read_unlock();
	return event;
}

/* The buffer of one read or write: the file's preallocated one, held
 * under its mutex, or a fresh one of size bytes. */
static char *kernfs_io_buf_get(struct kernfs_open_file *of, size_t size)
{
	if (of->prealloc_buf) {
		mutex_lock(&of->prealloc_mutex);
		return of->prealloc_buf;
	}
	return (char *)kmalloc(size, GFP_KERNEL);
}

static void kernfs_io_buf_put(struct kernfs_open_file *of, char *buf)
{
	if (buf == of->prealloc_buf)
		mutex_unlock(&of->prealloc_mutex);
	else
		kfree(buf);
}

/* A plain read: one call of the owner's read() of at most a page. */
static ssize_t kernfs_file_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	struct kernfs_open_file *of = kernfs_of(iocb->ki_filp);
	ssize_t len = (ssize_t)min_t(size_t, iov_iter_count(iter), KERNFS_IO_MAX);
	char *buf;

	buf = kernfs_io_buf_get(of, len);
	if (!buf)
		return -ENOMEM;

	if (!kernfs_of_enter(of)) {
		len = -ENODEV;
		goto out_free;
	}
	of->event = kernfs_node_event(of->kn);
	{
		const struct kernfs_ops *ops = kernfs_ops_of(of->kn);
		len = ops->read ? ops->read(of, buf, len, iocb->ki_pos) : -EINVAL;
	}
	kernfs_of_leave(of);

	if (len < 0)
		goto out_free;
	if (copy_to_iter(buf, len, iter) != (size_t)len) {
		len = -EFAULT;
		goto out_free;
	}
	iocb->ki_pos += len;

out_free:
	kernfs_io_buf_put(of, buf);
	return len;
}

static ssize_t kernfs_fop_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	if (kernfs_of(iocb->ki_filp)->kn->flags & KERNFS_HAS_SEQ_SHOW)
		return seq_read_iter(iocb, iter);
	return kernfs_file_read_iter(iocb, iter);
}

static ssize_t kernfs_fop_write_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	struct kernfs_open_file *of = kernfs_of(iocb->ki_filp);
	ssize_t len = (ssize_t)iov_iter_count(iter);
	char *buf;

	if (of->atomic_write_len) {
		if ((size_t)len > of->atomic_write_len)
			return -E2BIG;
	} else {
		len = (ssize_t)min_t(size_t, (size_t)len, KERNFS_IO_MAX);
	}

	buf = kernfs_io_buf_get(of, len + 1);
	if (!buf)
		return -ENOMEM;

	if (copy_from_iter(buf, len, iter) != (size_t)len) {
		len = -EFAULT;
		goto out_free;
	}
	/* Callbacks may parse the buffer as a string. */
	buf[len] = '\0';

	if (!kernfs_of_enter(of)) {
		len = -ENODEV;
		goto out_free;
	}
	{
		const struct kernfs_ops *ops = kernfs_ops_of(of->kn);
		len = ops->write ? ops->write(of, buf, len, iocb->ki_pos) : -EINVAL;
	}
	kernfs_of_leave(of);

	if (len > 0)
		iocb->ki_pos += len;

out_free:
	kernfs_io_buf_put(of, buf);
	return len;
}

static loff_t kernfs_fop_llseek(struct file *file, loff_t offset, int whence)
{
	struct kernfs_open_file *of = kernfs_of(file);

	if (!kernfs_of_enter(of))
		return -ENODEV;
	const struct kernfs_ops *ops = kernfs_ops_of(of->kn);
	loff_t ret = ops->llseek ? ops->llseek(of, offset, whence) : generic_file_llseek(file, offset, whence);
	kernfs_of_leave(of);
	return ret;
}

/* Mappings: the owner's vm operations, each call under an active
 * reference so that a mapping outliving the node faults with SIGBUS. */

static struct kernfs_open_file *kernfs_vma_of(struct vm_area_struct *vma)
{
	return kernfs_of(vma->vm_file);
}

static void kernfs_vma_open(struct vm_area_struct *vma)
{
	struct kernfs_open_file *of = kernfs_vma_of(vma);

	if (!of->vm_ops || of->released || !kernfs_get_active(of->kn))
		return;
	if (of->vm_ops->open)
		of->vm_ops->open(vma);
	kernfs_put_active(of->kn);
}

static unsigned int kernfs_vma_fault(struct vm_fault *vmf)
{
	struct kernfs_open_file *of = kernfs_vma_of(vmf->vma);

	if (!of->vm_ops || of->released || !kernfs_get_active(of->kn))
		return VM_FAULT_SIGBUS;
	unsigned int ret = VM_FAULT_SIGBUS;
	if (of->vm_ops->fault)
		ret = of->vm_ops->fault(vmf);
	kernfs_put_active(of->kn);
	return ret;
}

static unsigned int kernfs_vma_page_mkwrite(struct vm_fault *vmf)
{
	struct file *file = vmf->vma->vm_file;
	struct kernfs_open_file *of = kernfs_of(file);

	if (!of->vm_ops || of->released || !kernfs_get_active(of->kn))
		return VM_FAULT_SIGBUS;
	unsigned int ret = 0;
	if (of->vm_ops->page_mkwrite)
		ret = of->vm_ops->page_mkwrite(vmf);
	else
		file_update_time(file);
	kernfs_put_active(of->kn);
	return ret;
}

static int kernfs_vma_access(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write)
{
	struct kernfs_open_file *of = kernfs_vma_of(vma);

	if (!of->vm_ops || of->released || !kernfs_get_active(of->kn))
		return -EINVAL;
	int ret = -EINVAL;
	if (of->vm_ops->access)
		ret = of->vm_ops->access(vma, addr, buf, len, write);
	kernfs_put_active(of->kn);
	return ret;
}

static const struct vm_operations_struct kernfs_vm_ops = {
	.open = kernfs_vma_open,
	.fault = kernfs_vma_fault,
	.page_mkwrite = kernfs_vma_page_mkwrite,
	.access = kernfs_vma_access,
};

static int kernfs_fop_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct kernfs_open_file *of = kernfs_of(file);

	/* The flag is fixed at creation, so no lock is needed to test it. */
	if (!(of->kn->flags & KERNFS_HAS_MMAP))
		return -ENODEV;
	if (!kernfs_of_enter(of))
		return -ENODEV;

	int rc = kernfs_ops_of(of->kn)->mmap(of, vma);
	if (rc)
		goto out_leave;

	/* The owner substituted another file: its mapping is not kernfs's. */
	if (vma->vm_file != file)
		goto out_leave;

	rc = -EINVAL;
	if (of->mmapped && of->vm_ops != vma->vm_ops)
		goto out_leave;
	/* A close callback could not be forwarded safely after removal. */
	if (vma->vm_ops && vma->vm_ops->close)
		goto out_leave;

	rc = 0;
	if (!of->mmapped) {
		of->mmapped = true;
		{
			Guard<struct mutex> guard(kernfs_open_file_mutex_ptr(of->kn));
			kernfs_deref_open_node_locked(of->kn)->nr_mmapped++;
		}
		of->vm_ops = vma->vm_ops;
	}
	vma->vm_ops = &kernfs_vm_ops;
out_leave:
	kernfs_of_leave(of);
	return rc;
}

/* Adds an open file to the node's list, creating the record on first use. */
static int kernfs_get_open_node(struct kernfs_node *kn, struct kernfs_open_file *of)
{
	Guard<struct mutex> guard(kernfs_open_file_mutex_ptr(kn));
	struct kernfs_open_node *on = kernfs_deref_open_node_locked(kn);

	if (!on) {
		on = (struct kernfs_open_node *)kzalloc(sizeof(*on), GFP_KERNEL);
		if (!on)
			return -ENOMEM;
		atomic_set(&on->event, 1);
		init_waitqueue_head(&on->poll);
		INIT_LIST_HEAD(&on->files);
		rcu_assign_pointer(kn->attr.open, on);
	}
	list_add_tail(&of->list, &on->files);
	if (kn->flags & KERNFS_HAS_RELEASE)
		on->nr_to_release++;
	return 0;
}

static void kernfs_free_open_node_rcu(struct rcu_head *rcu)
{
	kfree(container_of(rcu, struct kernfs_open_node, rcu_head));
}

/* Removes an open file from the node's list; frees the record with the
 * last one. open_failed: the owner's open() refused the file, so release()
 * was never due. */
static void kernfs_unlink_open_file(struct kernfs_node *kn, struct kernfs_open_file *of, bool open_failed)
{
	Guard<struct mutex> guard(kernfs_open_file_mutex_ptr(kn));
	struct kernfs_open_node *on = kernfs_deref_open_node_locked(kn);
	if (!on)
		return;

	if (kn->flags & KERNFS_HAS_RELEASE) {
		WARN_ON_ONCE(of->released == open_failed);
		if (open_failed)
			on->nr_to_release--;
	}
	if (of->mmapped)
		on->nr_mmapped--;

	list_del(&of->list);
	if (list_empty(&on->files)) {
		rcu_assign_pointer(kn->attr.open, (struct kernfs_open_node *)nullptr);
		call_rcu(&on->rcu_head, kernfs_free_open_node_rcu);
	}
}

static int kernfs_fop_open(struct inode *inode, struct file *file)
{
	struct kernfs_node *kn = (struct kernfs_node *)inode->i_private;
	struct kernfs_root *root = kernfs_root_of(kn);
	struct kernfs_open_file *of;
	int error;

	if (!kernfs_get_active(kn))
		return -ENODEV;

	const struct kernfs_ops *ops = kernfs_ops_of(kn);
	bool has_read = ops->seq_show || ops->read || ops->mmap;
	bool has_write = ops->write || ops->mmap;

	if (root->flags & KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK) {
		/* The mode decides even for a privileged opener. */
		error = -EACCES;
		if ((file->f_mode & FM_WRITE) && (!(inode->i_mode & 0222) || !has_write))
			goto err_out;
		if ((file->f_mode & FM_READ) && (!(inode->i_mode & 0444) || !has_read))
			goto err_out;
	}

	error = -ENOMEM;
	of = (struct kernfs_open_file *)kzalloc(sizeof(*of), GFP_KERNEL);
	if (!of)
		goto err_out;
	mutex_init(&of->mutex);
	of->kn = kn;
	of->file = file;
	/* Writes use it without an active reference. */
	of->atomic_write_len = ops->atomic_write_len;

	error = -EINVAL;
	if (ops->prealloc && ops->seq_show)
		goto err_free;
	if (ops->prealloc) {
		size_t len = of->atomic_write_len ? of->atomic_write_len : KERNFS_IO_MAX;
		error = -ENOMEM;
		of->prealloc_buf = (char *)kmalloc(len + 1, GFP_KERNEL);
		if (!of->prealloc_buf)
			goto err_free;
		mutex_init(&of->prealloc_mutex);
	}

	error = seq_open(file, ops->seq_show ? &kernfs_seq_ops : nullptr);
	if (error)
		goto err_free;
	of->seq_file = (struct seq_file *)file->private_data;
	of->seq_file->private_ = of;
	/* seq_open turned positional writes off. */
	if (file->f_mode & FM_WRITE)
		file->f_mode |= FM_PWRITE;

	error = kernfs_get_open_node(kn, of);
	if (error)
		goto err_seq_release;

	if (ops->open) {
		/* Nobody else can reach the open file yet: no mutex needed. */
		error = ops->open(of);
		if (error)
			goto err_put_node;
	}

	kernfs_put_active(kn);
	return 0;

err_put_node:
	kernfs_unlink_open_file(kn, of, true);
err_seq_release:
	seq_release(inode, file);
err_free:
	kfree(of->prealloc_buf);
	kfree(of);
err_out:
	kernfs_put_active(kn);
	return error;
}

/* Calls release() once per open file. Caller holds the node's open-file
 * mutex. */
static void kernfs_release_file(struct kernfs_node *kn, struct kernfs_open_file *of)
{
	if (!of->released) {
		/* The flag is fixed at creation and the ops outlive the node's
		 * drain, so no active reference is needed. */
		kernfs_ops_of(kn)->release(of);
		of->released = true;
		kernfs_deref_open_node_locked(kn)->nr_to_release--;
	}
}

static int kernfs_fop_release(struct inode *inode, struct file *filp)
{
	struct kernfs_node *kn = (struct kernfs_node *)inode->i_private;
	struct kernfs_open_file *of = kernfs_of(filp);

	if (kn->flags & KERNFS_HAS_RELEASE) {
		Guard<struct mutex> guard(kernfs_open_file_mutex_ptr(kn));
		kernfs_release_file(kn, of);
	}
	kernfs_unlink_open_file(kn, of, false);
	seq_release(inode, filp);
	kfree(of->prealloc_buf);
	kfree(of);
	return 0;
}

bool kernfs_should_drain_open_files(struct kernfs_node *kn)
{
	if (kernfs_type(kn) != KERNFS_FILE)
		return false;
	rcu_read_lock();
	struct kernfs_open_node *on = rcu_dereference(kn->attr.open);
	bool ret = on && (on->nr_mmapped || on->nr_to_release);
	rcu_read_unlock();
	return ret;
}

void kernfs_drain_open_files(struct kernfs_node *kn)
{
	Guard<struct mutex> guard(kernfs_open_file_mutex_ptr(kn));
	struct kernfs_open_node *on = kernfs_deref_open_node_locked(kn);
	if (!on)
		return;

	struct kernfs_open_file *of;
	list_for_each_entry(of, &on->files, list) {
		struct inode *inode = file_inode(of->file);
		if (of->mmapped) {
			unmap_mapping_range(inode->i_mapping, 0, 0, 1);
			of->mmapped = false;
			on->nr_mmapped--;
		}
		if (kn->flags & KERNFS_HAS_RELEASE)
			kernfs_release_file(kn, of);
	}
	WARN_ON_ONCE(on->nr_mmapped || on->nr_to_release);
}

unsigned int kernfs_generic_poll(struct kernfs_open_file *of, struct poll_table_struct *wait)
{
	struct kernfs_open_node *on = rcu_dereference_raw(of->kn->attr.open);

	poll_wait(of->file, &on->poll, wait);
	if (of->event != atomic_read(&on->event))
		return KERNFS_POLL_CHANGED;
	return KERNFS_DEFAULT_POLLMASK;
}

static unsigned int kernfs_fop_poll(struct file *filp, struct poll_table_struct *wait)
{
	struct kernfs_open_file *of = kernfs_of(filp);
	struct kernfs_node *kn = of->kn;

	if (of->released || !kernfs_get_active(kn))
		return KERNFS_POLL_CHANGED;
	const struct kernfs_ops *ops = kernfs_ops_of(kn);
	unsigned int ret = ops->poll ? ops->poll(of, wait) : kernfs_generic_poll(of, wait);
	kernfs_put_active(kn);
	return ret;
}

/* Change notification: nodes queue here (a node at most once) and a work
 * item reports them to the file-change watchers of every superblock. The
 * list ends in a sentinel, so a queued last node has a non-NULL link. */
static DEFINE_SPINLOCK(kernfs_notify_lock);
static struct kernfs_node kernfs_notify_sentinel_node;
#define KERNFS_NOTIFY_EOL (&kernfs_notify_sentinel_node)
static struct kernfs_node *kernfs_notify_list = KERNFS_NOTIFY_EOL;

static void kernfs_notify_workfn(struct work_struct *work)
{
	for (;;) {
		unsigned long flags;
		spin_lock_irqsave(&kernfs_notify_lock, flags);
		struct kernfs_node *kn = kernfs_notify_list;
		if (kn == KERNFS_NOTIFY_EOL) {
			spin_unlock_irqrestore(&kernfs_notify_lock, flags);
			return;
		}
		kernfs_notify_list = kn->attr.notify_next;
		kn->attr.notify_next = nullptr;
		spin_unlock_irqrestore(&kernfs_notify_lock, flags);

		struct kernfs_root *root = kernfs_root_of(kn);
		down_read(&root->kernfs_supers_rwsem);
		struct kernfs_super_info *info;
		list_for_each_entry(info, &root->supers, node) {
			struct inode *inode = ilookup(info->sb, kernfs_ino(kn));
			if (!inode)
				continue;

			struct kernfs_node *parent = kernfs_get_parent(kn);
			struct inode *p_inode = parent ? ilookup(info->sb, kernfs_ino(parent)) : nullptr;
			if (p_inode) {
				struct qstr name = QSTR_INIT(kn->name, (u32)strlen(kn->name));

				fsnotify(FSN_MODIFY | FSN_EVENT_ON_CHILD, inode, FSNOTIFY_EVENT_INODE, p_inode, &name,
					 inode, 0);
				iput(p_inode);
			}
			kernfs_put(parent);

			if (!p_inode) {
				u32 mask = FSN_MODIFY;
				if (S_ISDIR(inode->i_mode))
					mask |= FSN_ISDIR;
				fsnotify(mask, inode, FSNOTIFY_EVENT_INODE, nullptr, nullptr, inode, 0);
			}
			iput(inode);
		}
		up_read(&root->kernfs_supers_rwsem);
		kernfs_put(kn);
	}
}

static DECLARE_WORK(kernfs_notify_work, kernfs_notify_workfn);

void kernfs_notify(struct kernfs_node *kn)
{
	if (WARN_ON(kernfs_type(kn) != KERNFS_FILE))
		return;

	rcu_read_lock();
	struct kernfs_open_node *on = rcu_dereference(kn->attr.open);
	if (on) {
		atomic_inc(&on->event);
		wake_up_interruptible(&on->poll);
	}
	rcu_read_unlock();

	unsigned long flags;
	spin_lock_irqsave(&kernfs_notify_lock, flags);
	if (!kn->attr.notify_next) {
		kernfs_get(kn);
		kn->attr.notify_next = kernfs_notify_list;
		kernfs_notify_list = kn;
		queue_work(system_unbound_wq, &kernfs_notify_work);
	}
	spin_unlock_irqrestore(&kernfs_notify_lock, flags);
}

static int kernfs_fop_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	return 0;
}

const struct file_operations kernfs_file_fops = {
	.llseek = kernfs_fop_llseek,
	.read_iter = kernfs_fop_read_iter,
	.write_iter = kernfs_fop_write_iter,
	.poll = kernfs_fop_poll,
	.mmap = kernfs_fop_mmap,
	.open = kernfs_fop_open,
	.release = kernfs_fop_release,
	.fsync = kernfs_fop_fsync,
};

struct kernfs_node *__kernfs_create_file(struct kernfs_node *parent, const char *name, umode_t mode,
					 kuid_t uid, kgid_t gid, loff_t size, const struct kernfs_ops *ops,
					 void *priv, const void *ns, struct lock_class_key *key)
{
	unsigned int flags = KERNFS_FILE;
	struct kernfs_node *kn = kernfs_new_node(parent, name, (mode & 07777) | S_IFREG, uid, gid, flags);
	if (!kn)
		return (struct kernfs_node *)ERR_PTR(-ENOMEM);

	kn->attr.ops = ops;
	kn->attr.size = size;
	kn->ns = ns;
	kn->priv = priv;

	/* Read without an active reference later, so fixed here. */
	if (ops->seq_show)
		kn->flags |= KERNFS_HAS_SEQ_SHOW;
	if (ops->mmap)
		kn->flags |= KERNFS_HAS_MMAP;
	if (ops->release)
		kn->flags |= KERNFS_HAS_RELEASE;

	int rc = kernfs_add_one(kn);
	if (rc) {
		kernfs_put(kn);
		return (struct kernfs_node *)ERR_PTR(rc);
	}
	return kn;
}
