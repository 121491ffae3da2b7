// Inodes of /proc and the guarded file operations of its entries.
//
// An entry's owner (often a module) may remove it while files are open and
// while other threads run its operations. Every operation of a regular
// entry file goes through a wrapper that holds a use count (in_use) on the
// entry for the length of the owner's call. Removal adds a bias that makes
// in_use negative for ever, so no new call starts, waits for the calls in
// flight, and then releases every still-open file on the owner's behalf.
// After remove_proc_entry returns, the owner's code and data are never
// touched again. Permanent entries never go away and skip the guard.
//
// Locks: pde_unload_lock (per entry, spinlock) guards pde_openers and the
// closing handshake of each opener; owner callbacks never run under it.
#include <korvu/bug.h>
#include <korvu/completion.h>
#include <korvu/dcache.h>
#include <korvu/delayed_call.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/mm.h>
#include <korvu/pagemap.h>
#include <korvu/pid.h>
#include <korvu/rculist.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/splice.h>

#include "internal.h"

/* The bias removal adds to in_use. */
static constexpr int PDE_UNLOAD_BIAS = (int)0x80000000U;
/* Readable and writable, normal data: the answer when nobody can say more. */
static constexpr unsigned int PROC_DEFAULT_POLLMASK = 0x145;

static struct kmem_cache *proc_inode_cachep;
static struct kmem_cache *pde_opener_cache;

/* Fails once removal has started. */
static bool use_pde(struct proc_dir_entry *pde)
{
	int v = atomic_read(&pde->in_use);

	do {
		if (unlikely(v < 0))
			return false;
	} while (!atomic_try_cmpxchg(&pde->in_use, &v, v + 1));
	return true;
}

static void unuse_pde(struct proc_dir_entry *pde)
{
	if (unlikely(atomic_dec_return(&pde->in_use) == PDE_UNLOAD_BIAS))
		complete(pde->pde_unload_completion);
}

/* Releases one opener on behalf of whoever gets there first: the final
 * close or removal. Called with pde_unload_lock held; returns with it
 * released. */
static void close_pde(struct proc_dir_entry *pde, struct pde_opener *pdeo)
{
	if (pdeo->closing) {
		/* The other side is in the release callback: wait for it. */
		DECLARE_COMPLETION_ONSTACK(c);

		pdeo->c = &c;
		spin_unlock(&pde->pde_unload_lock);
		wait_for_completion(&c);
	} else {
		struct file *file;
		struct completion *c;

		pdeo->closing = true;
		spin_unlock(&pde->pde_unload_lock);
		file = pdeo->file;
		pde->proc_ops->proc_release(file_inode(file), file);
		spin_lock(&pde->pde_unload_lock);
		list_del(&pdeo->lh);
		c = pdeo->c;
		spin_unlock(&pde->pde_unload_lock);
		if (unlikely(c))
			complete(c);
		kmem_cache_free(pde_opener_cache, pdeo);
	}
}

extern "C" {

void proc_entry_rundown(struct proc_dir_entry *de)
{
	DECLARE_COMPLETION_ONSTACK(c);

	de->pde_unload_completion = &c;
	if (atomic_fetch_add(PDE_UNLOAD_BIAS, &de->in_use) != 0)
		wait_for_completion(&c);

	/* No operation runs and none can start: release what is still open. */
	spin_lock(&de->pde_unload_lock);
	while (!list_empty(&de->pde_openers)) {
		struct pde_opener *p = list_first_entry(&de->pde_openers, struct pde_opener, lh);

		close_pde(de, p);
		spin_lock(&de->pde_unload_lock);
	}
	spin_unlock(&de->pde_unload_lock);
}

} // extern "C"

/*
 * The wrappers. Each calls the owner's operation under a use of the entry,
 * or directly for a permanent entry, and answers with its default when the
 * operation is absent or the entry is gone.
 */
template <typename T, typename Call>
static T pde_call(struct proc_dir_entry *pde, T dflt, Call call)
{
	T rv;

	if (pde_is_permanent(pde))
		return call(dflt);
	if (!use_pde(pde))
		return dflt;
	rv = call(dflt);
	unuse_pde(pde);
	return rv;
}

static loff_t proc_reg_llseek(struct file *file, loff_t offset, int whence)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));

	return pde_call<loff_t>(pde, -EINVAL, [&](loff_t d) {
		return pde->proc_ops->proc_lseek ? pde->proc_ops->proc_lseek(file, offset, whence) : d;
	});
}

static ssize_t proc_reg_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	struct proc_dir_entry *pde = PDE(file_inode(iocb->ki_filp));

	return pde_call<ssize_t>(pde, -EIO, [&](ssize_t) { return pde->proc_ops->proc_read_iter(iocb, iter); });
}

static ssize_t proc_reg_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));

	return pde_call<ssize_t>(pde, -EIO, [&](ssize_t d) {
		return pde->proc_ops->proc_read ? pde->proc_ops->proc_read(file, buf, count, ppos) : d;
	});
}

static ssize_t proc_reg_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));

	return pde_call<ssize_t>(pde, -EIO, [&](ssize_t d) {
		return pde->proc_ops->proc_write ? pde->proc_ops->proc_write(file, buf, count, ppos) : d;
	});
}

static unsigned int proc_reg_poll(struct file *file, struct poll_table_struct *pts)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));

	return pde_call<unsigned int>(pde, PROC_DEFAULT_POLLMASK, [&](unsigned int d) {
		return pde->proc_ops->proc_poll ? pde->proc_ops->proc_poll(file, pts) : d;
	});
}

static long proc_reg_unlocked_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));

	return pde_call<long>(pde, -ENOTTY, [&](long d) {
		return pde->proc_ops->proc_ioctl ? pde->proc_ops->proc_ioctl(file, cmd, arg) : d;
	});
}

static long proc_reg_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));

	return pde_call<long>(pde, -ENOTTY, [&](long d) {
		return pde->proc_ops->proc_compat_ioctl ? pde->proc_ops->proc_compat_ioctl(file, cmd, arg) : d;
	});
}

static int proc_reg_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));

	return pde_call<int>(pde, -EIO, [&](int d) {
		return pde->proc_ops->proc_mmap ? pde->proc_ops->proc_mmap(file, vma) : d;
	});
}

extern "C" unsigned long pde_get_unmapped_area(struct proc_dir_entry *pde, struct file *file,
					       unsigned long orig_addr, unsigned long len, unsigned long pgoff,
					       unsigned long flags)
{
	if (pde->proc_ops->proc_get_unmapped_area)
		return pde->proc_ops->proc_get_unmapped_area(file, orig_addr, len, pgoff, flags);
	return mm_get_unmapped_area(current->mm, file, orig_addr, len, pgoff, flags);
}

static unsigned long proc_reg_get_unmapped_area(struct file *file, unsigned long orig_addr, unsigned long len,
						unsigned long pgoff, unsigned long flags)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));

	return pde_call<unsigned long>(pde, (unsigned long)-EIO, [&](unsigned long) {
		return pde_get_unmapped_area(pde, file, orig_addr, len, pgoff, flags);
	});
}

static int proc_reg_open(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *pde = PDE(inode);
	int (*open)(struct inode *, struct file *);
	struct pde_opener *pdeo = nullptr;
	int rv;

	if (!(pde->flags & PROC_ENTRY_proc_lseek))
		file->f_mode &= ~FM_LSEEK;

	if (pde_is_permanent(pde)) {
		open = pde->proc_ops->proc_open;
		return open ? open(inode, file) : 0;
	}

	if (!use_pde(pde))
		return -ENOENT;

	/* Removal must be able to release this file for its owner. */
	if (pde->proc_ops->proc_release) {
		pdeo = (struct pde_opener *)kmem_cache_alloc(pde_opener_cache, GFP_KERNEL);
		if (!pdeo) {
			rv = -ENOMEM;
			goto out_unuse;
		}
	}

	open = pde->proc_ops->proc_open;
	rv = open ? open(inode, file) : 0;

	if (pdeo) {
		if (rv == 0) {
			pdeo->file = file;
			pdeo->closing = false;
			pdeo->c = nullptr;
			spin_lock(&pde->pde_unload_lock);
			list_add(&pdeo->lh, &pde->pde_openers);
			spin_unlock(&pde->pde_unload_lock);
		} else {
			kmem_cache_free(pde_opener_cache, pdeo);
		}
	}

out_unuse:
	unuse_pde(pde);
	return rv;
}

static int proc_reg_release(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *pde = PDE(inode);
	struct pde_opener *pdeo;

	if (pde_is_permanent(pde)) {
		int (*release)(struct inode *, struct file *) = pde->proc_ops->proc_release;

		if (release)
			release(inode, file);
		return 0;
	}

	spin_lock(&pde->pde_unload_lock);
	list_for_each_entry(pdeo, &pde->pde_openers, lh) {
		if (pdeo->file == file) {
			close_pde(pde, pdeo);
			return 0;
		}
	}
	spin_unlock(&pde->pde_unload_lock);
	return 0;
}

extern "C" {

const struct file_operations proc_reg_file_ops = {
	.llseek = proc_reg_llseek,
	.read = proc_reg_read,
	.write = proc_reg_write,
	.poll = proc_reg_poll,
	.unlocked_ioctl = proc_reg_unlocked_ioctl,
	.mmap = proc_reg_mmap,
	.open = proc_reg_open,
	.release = proc_reg_release,
	.get_unmapped_area = proc_reg_get_unmapped_area,
};

const struct file_operations proc_reg_file_ops_compat = {
	.llseek = proc_reg_llseek,
	.read = proc_reg_read,
	.write = proc_reg_write,
	.poll = proc_reg_poll,
	.unlocked_ioctl = proc_reg_unlocked_ioctl,
	.compat_ioctl = proc_reg_compat_ioctl,
	.mmap = proc_reg_mmap,
	.open = proc_reg_open,
	.release = proc_reg_release,
	.get_unmapped_area = proc_reg_get_unmapped_area,
};

const struct file_operations proc_iter_file_ops = {
	.llseek = proc_reg_llseek,
	.write = proc_reg_write,
	.read_iter = proc_reg_read_iter,
	.poll = proc_reg_poll,
	.unlocked_ioctl = proc_reg_unlocked_ioctl,
	.mmap = proc_reg_mmap,
	.open = proc_reg_open,
	.release = proc_reg_release,
	.get_unmapped_area = proc_reg_get_unmapped_area,
	.splice_read = copy_splice_read,
};

const struct file_operations proc_iter_file_ops_compat = {
	.llseek = proc_reg_llseek,
	.write = proc_reg_write,
	.read_iter = proc_reg_read_iter,
	.poll = proc_reg_poll,
	.unlocked_ioctl = proc_reg_unlocked_ioctl,
	.compat_ioctl = proc_reg_compat_ioctl,
	.mmap = proc_reg_mmap,
	.open = proc_reg_open,
	.release = proc_reg_release,
	.get_unmapped_area = proc_reg_get_unmapped_area,
	.splice_read = copy_splice_read,
};

} // extern "C"

static void proc_put_link(void *p) { unuse_pde((struct proc_dir_entry *)p); }

extern "C" {

const char *proc_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	struct proc_dir_entry *pde = PDE(inode);

	if (!use_pde(pde))
		return (const char *)ERR_PTR(-EINVAL);
	/* The use lasts until the walk is done with the target. */
	set_delayed_call(done, proc_put_link, pde);
	return (const char *)pde->data;
}

const struct inode_operations proc_link_inode_operations = {
	.get_link = proc_get_link,
};

struct inode *proc_get_inode(struct super_block *sb, struct proc_dir_entry *de)
{
	struct inode *inode = new_inode(sb);

	if (!inode) {
		pde_put(de);
		return nullptr;
	}

	inode->i_private = de->data;
	inode->i_ino = de->low_ino;
	simple_inode_init_ts(inode);
	PROC_I(inode)->pde = de;
	if (S_ISDIR(de->mode) && !de->proc_iops) {
		make_empty_dir_inode(inode);
		return inode;
	}

	if (de->mode) {
		inode->i_mode = de->mode;
		inode->i_uid = de->uid;
		inode->i_gid = de->gid;
	}
	if (de->size)
		inode->i_size = de->size;
	if (de->nlink)
		set_nlink(inode, de->nlink);

	if (S_ISREG(inode->i_mode)) {
		inode->i_op = de->proc_iops;
		if (de->flags & PROC_ENTRY_proc_read_iter)
			inode->i_fop = &proc_iter_file_ops;
		else
			inode->i_fop = &proc_reg_file_ops;
		if (de->flags & PROC_ENTRY_proc_compat_ioctl) {
			if (de->flags & PROC_ENTRY_proc_read_iter)
				inode->i_fop = &proc_iter_file_ops_compat;
			else
				inode->i_fop = &proc_reg_file_ops_compat;
		}
	} else if (S_ISDIR(inode->i_mode)) {
		inode->i_op = de->proc_iops;
		inode->i_fop = de->proc_dir_ops;
	} else if (S_ISLNK(inode->i_mode)) {
		inode->i_op = de->proc_iops;
		inode->i_fop = nullptr;
	} else {
		BUG();
	}
	return inode;
}

struct inode *proc_alloc_inode(struct super_block *sb)
{
	struct proc_inode *ei;

	ei = (struct proc_inode *)kmem_cache_alloc_lru(proc_inode_cachep, &sb->s_inode_lru, GFP_KERNEL);
	if (!ei)
		return nullptr;
	ei->pid = nullptr;
	ei->fd = 0;
	ei->op.proc_get_link = nullptr;
	ei->pde = nullptr;
	ei->sysctl = nullptr;
	ei->sysctl_entry = nullptr;
	INIT_HLIST_NODE(&ei->sibling_inodes);
	ei->ns_ops = nullptr;
	return &ei->vfs_inode;
}

void proc_free_inode(struct inode *inode)
{
	struct proc_inode *ei = PROC_I(inode);

	if (ei->pid)
		put_pid(ei->pid);
	/* A sysctl inode has no entry. */
	if (ei->pde)
		pde_put(ei->pde);
	kmem_cache_free(proc_inode_cachep, ei);
}

void proc_evict_inode(struct inode *inode)
{
	struct proc_inode *ei = PROC_I(inode);
	struct ctl_table_header *head;

	truncate_inode_pages_final(&inode->i_data);
	clear_inode(inode);

	if (ei->pid)
		proc_pid_evict_inode(ei);
	head = ei->sysctl;
	if (head) {
		WRITE_ONCE(ei->sysctl, nullptr);
		proc_sys_evict_inode(inode, head);
	}
}

const struct super_operations proc_sops = {
	.alloc_inode = proc_alloc_inode,
	.free_inode = proc_free_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = proc_evict_inode,
	.statfs = simple_statfs,
	.show_options = proc_show_options,
};

void proc_invalidate_siblings_dcache(struct hlist_head *inodes, spinlock_t *lock)
{
	struct hlist_node *node;
	struct super_block *old_sb = nullptr;

	rcu_read_lock();
	while ((node = READ_ONCE(inodes->first))) {
		struct proc_inode *ei = hlist_entry(node, struct proc_inode, sibling_inodes);
		struct super_block *sb;
		struct inode *inode;

		spin_lock(lock);
		hlist_del_init_rcu(&ei->sibling_inodes);
		spin_unlock(lock);

		inode = &ei->vfs_inode;
		sb = inode->i_sb;
		if (sb != old_sb && !atomic_inc_not_zero(&sb->s_active))
			continue; /* the superblock is shutting down */
		inode = igrab(inode);
		rcu_read_unlock();
		if (sb != old_sb) {
			if (old_sb)
				deactivate_super(old_sb);
			old_sb = sb;
		}
		if (unlikely(!inode)) {
			rcu_read_lock();
			continue;
		}

		if (S_ISDIR(inode->i_mode)) {
			struct dentry *dir = d_find_any_alias(inode);

			if (dir) {
				d_invalidate(dir);
				dput(dir);
			}
		} else {
			struct dentry *dentry;

			while ((dentry = d_find_alias(inode))) {
				d_invalidate(dentry);
				dput(dentry);
			}
		}
		iput(inode);

		rcu_read_lock();
	}
	rcu_read_unlock();
	if (old_sb)
		deactivate_super(old_sb);
}

} // extern "C"

static void init_once(void *foo)
{
	struct proc_inode *ei = (struct proc_inode *)foo;

	inode_init_once(&ei->vfs_inode);
}

extern "C" void proc_init_kmemcache(void)
{
	proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(struct proc_inode), 0,
					      SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT | SLAB_PANIC, init_once);
	pde_opener_cache = kmem_cache_create("pde_opener", sizeof(struct pde_opener), 0,
					     SLAB_ACCOUNT | SLAB_PANIC, nullptr);
	proc_init_entry_cache();
}
