// The static tree of /proc: entries created by kernel code, their names,
// inode numbers and sorted children, creation and removal, and the lookup,
// listing and attribute operations of entry directories.
//
// Locking: proc_subdir_lock (reader-writer spinlock) guards every subdir
// tree, every parent link and the nlink of entry directories. Path walks,
// lookups and listings read under it; registration and removal write.
// Nothing sleeps under it: allocation, the inode-number allocator and the
// rundown wait all run outside. An entry found under the lock is pinned
// with a reference before the lock is dropped.
#include <korvu/bug.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/idr.h>
#include <korvu/namei.h>
#include <korvu/printk.h>
#include <korvu/rbtree.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/stat.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>

#include "internal.h"

#define PROC_DYNAMIC_FIRST 0xF0000000U

static DEFINE_IDA(proc_inum_ida);
static struct kmem_cache *proc_dir_entry_cache;

extern "C" {

DEFINE_RWLOCK(proc_subdir_lock);

struct proc_dir_entry proc_root = {
	.in_use = ATOMIC_INIT(0),
	.refcnt = REFCOUNT_INIT(1),
	.pde_openers = LIST_HEAD_INIT(proc_root.pde_openers),
	.pde_unload_lock = __SPIN_LOCK_UNLOCKED(proc_root.pde_unload_lock),
	.proc_iops = &proc_root_inode_operations,
	.proc_dir_ops = &proc_root_operations,
	.low_ino = 1,
	.nlink = 2,
	.parent = &proc_root,
	.subdir = RB_ROOT,
	.name = const_cast<char *>("/proc"),
	.mode = S_IFDIR | 0555,
	.namelen = 5,
};

int proc_alloc_inum(unsigned int *inum)
{
	int i = ida_alloc_max(&proc_inum_ida, UINT_MAX - PROC_DYNAMIC_FIRST, GFP_KERNEL);

	if (i < 0)
		return i;
	*inum = PROC_DYNAMIC_FIRST + (unsigned int)i;
	return 0;
}

void proc_free_inum(unsigned int inum) { ida_free(&proc_inum_ida, inum - PROC_DYNAMIC_FIRST); }

int proc_match(const char *name, struct proc_dir_entry *de, unsigned int len)
{
	if (len < de->namelen)
		return -1;
	if (len > de->namelen)
		return 1;
	return memcmp(name, de->name, len);
}

} // extern "C"

static struct proc_dir_entry *pde_subdir_first(struct proc_dir_entry *dir)
{
	return rb_entry_safe(rb_first(&dir->subdir), struct proc_dir_entry, subdir_node);
}

static struct proc_dir_entry *pde_subdir_next(struct proc_dir_entry *dir)
{
	return rb_entry_safe(rb_next(&dir->subdir_node), struct proc_dir_entry, subdir_node);
}

/* Caller holds proc_subdir_lock. */
static struct proc_dir_entry *pde_subdir_find(struct proc_dir_entry *dir, const char *name, unsigned int len)
{
	struct rb_node *node = dir->subdir.rb_node;

	while (node) {
		struct proc_dir_entry *de = rb_entry(node, struct proc_dir_entry, subdir_node);
		int result = proc_match(name, de, len);

		if (result < 0)
			node = node->rb_left;
		else if (result > 0)
			node = node->rb_right;
		else
			return de;
	}
	return nullptr;
}

/* Caller holds proc_subdir_lock for writing. */
static bool pde_subdir_insert(struct proc_dir_entry *dir, struct proc_dir_entry *de)
{
	struct rb_node **link = &dir->subdir.rb_node, *parent = nullptr;

	while (*link) {
		struct proc_dir_entry *cur = rb_entry(*link, struct proc_dir_entry, subdir_node);
		int result = proc_match(de->name, cur, de->namelen);

		parent = *link;
		if (result < 0)
			link = &(*link)->rb_left;
		else if (result > 0)
			link = &(*link)->rb_right;
		else
			return false;
	}
	rb_link_node(&de->subdir_node, parent, link);
	rb_insert_color(&de->subdir_node, &dir->subdir);
	return true;
}

/* Caller holds proc_subdir_lock for writing. */
static void pde_unlink(struct proc_dir_entry *dir, struct proc_dir_entry *de)
{
	rb_erase(&de->subdir_node, &dir->subdir);
	RB_CLEAR_NODE(&de->subdir_node);
	if (S_ISDIR(de->mode))
		dir->nlink--;
}

/* Walks the directories named before the last '/'. Caller holds
 * proc_subdir_lock. */
static int __xlate_proc_name(const char *name, struct proc_dir_entry **ret, const char **residual)
{
	const char *cp = name, *next;
	struct proc_dir_entry *de = *ret ? *ret : &proc_root;

	while ((next = strchr(cp, '/')) != nullptr) {
		de = pde_subdir_find(de, cp, (unsigned int)(next - cp));
		if (!de) {
			WARN(1, "name '%s'\n", name);
			return -ENOENT;
		}
		cp = next + 1;
	}
	*residual = cp;
	*ret = de;
	return 0;
}

static int xlate_proc_name(const char *name, struct proc_dir_entry **ret, const char **residual)
{
	int rv;

	read_lock(&proc_subdir_lock);
	rv = __xlate_proc_name(name, ret, residual);
	read_unlock(&proc_subdir_lock);
	return rv;
}

static void pde_free_name(struct proc_dir_entry *pde)
{
	if (pde->name != pde->inline_name)
		kfree(pde->name);
}

extern "C" {

void pde_free(struct proc_dir_entry *pde)
{
	if (S_ISLNK(pde->mode))
		kfree(pde->data);
	pde_free_name(pde);
	kmem_cache_free(proc_dir_entry_cache, pde);
}

void pde_put(struct proc_dir_entry *pde)
{
	if (refcount_dec_and_test(&pde->refcnt)) {
		proc_free_inum(pde->low_ino);
		pde_free(pde);
	}
}

unsigned int name_to_int(const struct qstr *qstr)
{
	const char *name = (const char *)qstr->name;
	int len = (int)qstr->len;
	unsigned int n = 0;

	if (len > 1 && *name == '0')
		return ~0U;
	while (len-- > 0) {
		unsigned int c = (unsigned char)*name++ - '0';

		if (c > 9)
			return ~0U;
		/* The next digit must not overflow 32 bits. */
		if (n >= (~0U - 9) / 10)
			return ~0U;
		n *= 10;
		n += c;
	}
	return n;
}

struct proc_dir_entry *__proc_create(struct proc_dir_entry **parent, const char *name, umode_t mode,
				     unsigned int nlink)
{
	struct proc_dir_entry *ent;
	const char *fn;
	struct qstr qstr;

	if (xlate_proc_name(name, parent, &fn) != 0)
		return nullptr;
	qstr.name = (const unsigned char *)fn;
	qstr.len = (u32)strlen(fn);
	if (qstr.len == 0 || qstr.len >= 256) {
		WARN(1, "name len %u\n", qstr.len);
		return nullptr;
	}
	if (qstr.len == 1 && fn[0] == '.') {
		WARN(1, "name '.'\n");
		return nullptr;
	}
	if (qstr.len == 2 && fn[0] == '.' && fn[1] == '.') {
		WARN(1, "name '..'\n");
		return nullptr;
	}
	if (*parent == &proc_root && name_to_int(&qstr) != ~0U) {
		WARN(1, "create '/proc/%s' by hand\n", qstr.name);
		return nullptr;
	}
	if (S_ISDIR((*parent)->mode) && !(*parent)->proc_iops) {
		WARN(1, "attempt to add to permanently empty directory");
		return nullptr;
	}

	ent = (struct proc_dir_entry *)kmem_cache_zalloc(proc_dir_entry_cache, GFP_KERNEL);
	if (!ent)
		return nullptr;
	if (qstr.len + 1 <= SIZEOF_PDE_INLINE_NAME) {
		ent->name = ent->inline_name;
	} else {
		ent->name = (char *)kmalloc(qstr.len + 1, GFP_KERNEL);
		if (!ent->name) {
			pde_free(ent);
			return nullptr;
		}
	}
	memcpy(ent->name, fn, qstr.len + 1);
	ent->namelen = (u8)qstr.len;
	ent->mode = mode;
	ent->nlink = nlink;
	ent->subdir = RB_ROOT;
	refcount_set(&ent->refcnt, 1);
	spin_lock_init(&ent->pde_unload_lock);
	INIT_LIST_HEAD(&ent->pde_openers);
	proc_set_user(ent, (*parent)->uid, (*parent)->gid);
	/* Entries below a look-up-afresh directory are looked up afresh too. */
	ent->proc_dops = (*parent)->proc_dops == &proc_net_dentry_ops ? &proc_net_dentry_ops : &proc_misc_dentry_ops;
	return ent;
}

struct proc_dir_entry *proc_register(struct proc_dir_entry *dir, struct proc_dir_entry *dp)
{
	if (proc_alloc_inum(&dp->low_ino) != 0) {
		pde_free(dp);
		return nullptr;
	}
	if (!S_ISDIR(dp->mode) && dp->proc_ops) {
		const struct proc_ops *ops = dp->proc_ops;

		if (ops->proc_flags & PROC_ENTRY_PERMANENT)
			dp->flags |= PROC_ENTRY_PERMANENT;
		if (ops->proc_read_iter)
			dp->flags |= PROC_ENTRY_proc_read_iter;
		if (ops->proc_compat_ioctl)
			dp->flags |= PROC_ENTRY_proc_compat_ioctl;
		if (ops->proc_lseek)
			dp->flags |= PROC_ENTRY_proc_lseek;
	}

	write_lock(&proc_subdir_lock);
	dp->parent = dir;
	if (!pde_subdir_insert(dir, dp)) {
		WARN(1, "proc_dir_entry '%s/%s' already registered\n", dir->name, dp->name);
		write_unlock(&proc_subdir_lock);
		proc_free_inum(dp->low_ino);
		pde_free(dp);
		return nullptr;
	}
	if (S_ISDIR(dp->mode))
		dir->nlink++;
	write_unlock(&proc_subdir_lock);
	return dp;
}

} // extern "C"

/* Mode defaults of regular files; NULL (with a warning) for other types. */
struct proc_dir_entry *proc_create_reg(const char *name, umode_t mode, struct proc_dir_entry **parent, void *data)
{
	struct proc_dir_entry *p;

	if ((mode & S_IFMT) == 0)
		mode |= S_IFREG;
	if ((mode & S_IALLUGO) == 0)
		mode |= S_IRUGO;
	if (WARN_ON_ONCE(!S_ISREG(mode)))
		return nullptr;
	p = __proc_create(parent, name, mode, 1);
	if (p) {
		p->proc_iops = &proc_file_inode_operations;
		p->data = data;
	}
	return p;
}

static int proc_seq_open(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *de = PDE(inode);

	if (de->state_size)
		return seq_open_private(file, de->seq_ops, (int)de->state_size);
	return seq_open(file, de->seq_ops);
}

static int proc_seq_release(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *de = PDE(inode);

	if (de->state_size)
		return seq_release_private(inode, file);
	return seq_release(inode, file);
}

static const struct proc_ops proc_seq_ops = {
	.proc_open = proc_seq_open,
	.proc_read_iter = seq_read_iter,
	.proc_lseek = seq_lseek,
	.proc_release = proc_seq_release,
};

static int proc_single_open(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *de = PDE(inode);

	return single_open(file, de->single_show, de->data);
}

static const struct proc_ops proc_single_ops = {
	.proc_open = proc_single_open,
	.proc_read_iter = seq_read_iter,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

extern "C" {

struct proc_dir_entry *proc_create_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
					const struct proc_ops *proc_ops, void *data)
{
	struct proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);

	if (!p)
		return nullptr;
	p->proc_ops = proc_ops;
	return proc_register(parent, p);
}

struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
				   const struct proc_ops *proc_ops)
{
	return proc_create_data(name, mode, parent, proc_ops, nullptr);
}

struct proc_dir_entry *proc_create_seq_private(const char *name, umode_t mode, struct proc_dir_entry *parent,
					       const struct seq_operations *ops, unsigned int state_size,
					       void *data)
{
	struct proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);

	if (!p)
		return nullptr;
	p->proc_ops = &proc_seq_ops;
	p->seq_ops = ops;
	p->state_size = state_size;
	return proc_register(parent, p);
}

struct proc_dir_entry *proc_create_single_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
					       int (*show)(struct seq_file *, void *), void *data)
{
	struct proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);

	if (!p)
		return nullptr;
	p->proc_ops = &proc_single_ops;
	p->single_show = show;
	return proc_register(parent, p);
}

struct proc_dir_entry *_proc_mkdir(const char *name, umode_t mode, struct proc_dir_entry *parent, void *data,
				   bool force_lookup)
{
	struct proc_dir_entry *ent;

	if (mode == 0)
		mode = S_IRUGO | S_IXUGO;
	ent = __proc_create(&parent, name, S_IFDIR | mode, 2);
	if (!ent)
		return nullptr;
	ent->data = data;
	ent->proc_dir_ops = &proc_dir_operations;
	ent->proc_iops = &proc_dir_inode_operations;
	if (force_lookup)
		ent->proc_dops = &proc_net_dentry_ops;
	return proc_register(parent, ent);
}

struct proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, struct proc_dir_entry *parent, void *data)
{
	return _proc_mkdir(name, mode, parent, data, false);
}

struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, struct proc_dir_entry *parent)
{
	return _proc_mkdir(name, mode, parent, nullptr, false);
}

struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent)
{
	return _proc_mkdir(name, 0, parent, nullptr, false);
}

struct proc_dir_entry *proc_create_mount_point(const char *name)
{
	struct proc_dir_entry *ent, *parent = nullptr;

	ent = __proc_create(&parent, name, S_IFDIR | S_IRUGO | S_IXUGO, 2);
	if (!ent)
		return nullptr;
	/* No operations at all: an empty directory for ever. */
	ent->data = nullptr;
	ent->proc_dir_ops = nullptr;
	ent->proc_iops = nullptr;
	return proc_register(parent, ent);
}

struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent, const char *dest)
{
	struct proc_dir_entry *ent;

	ent = __proc_create(&parent, name, S_IFLNK | S_IRUGO | S_IWUGO | S_IXUGO, 1);
	if (!ent)
		return nullptr;
	ent->size = (loff_t)strlen(dest);
	ent->data = kmemdup(dest, (size_t)ent->size + 1, GFP_KERNEL);
	if (!ent->data) {
		pde_free(ent);
		return nullptr;
	}
	ent->proc_iops = &proc_link_inode_operations;
	return proc_register(parent, ent);
}

void proc_set_size(struct proc_dir_entry *de, loff_t size) { de->size = size; }

void *pde_data(const struct inode *inode) { return PDE(inode)->data; }

void proc_set_user(struct proc_dir_entry *de, kuid_t uid, kgid_t gid)
{
	de->uid = uid;
	de->gid = gid;
}

void *proc_get_parent_data(const struct inode *inode)
{
	struct proc_dir_entry *de = PDE(inode);

	return de->parent->data;
}

void remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
	struct proc_dir_entry *de = nullptr;
	const char *fn;

	write_lock(&proc_subdir_lock);
	if (__xlate_proc_name(name, &parent, &fn) != 0) {
		write_unlock(&proc_subdir_lock);
		return;
	}
	de = pde_subdir_find(parent, fn, (unsigned int)strlen(fn));
	if (de) {
		if (unlikely(pde_is_permanent(de))) {
			WARN(1, "removing permanent /proc entry '%s'", de->name);
			de = nullptr;
		} else {
			pde_unlink(parent, de);
		}
	}
	write_unlock(&proc_subdir_lock);
	if (!de) {
		WARN(1, "name '%s'\n", name);
		return;
	}

	proc_entry_rundown(de);

	WARN(pde_subdir_first(de), "%s: removing non-empty directory '%s/%s', leaking at least '%s'\n", __func__,
	     de->parent->name, de->name, pde_subdir_first(de)->name);
	pde_put(de);
}

int remove_proc_subtree(const char *name, struct proc_dir_entry *parent)
{
	struct proc_dir_entry *root = nullptr, *de, *next;
	const char *fn;

	write_lock(&proc_subdir_lock);
	if (__xlate_proc_name(name, &parent, &fn) != 0) {
		write_unlock(&proc_subdir_lock);
		return -ENOENT;
	}
	root = pde_subdir_find(parent, fn, (unsigned int)strlen(fn));
	if (!root) {
		write_unlock(&proc_subdir_lock);
		return -ENOENT;
	}
	if (unlikely(pde_is_permanent(root))) {
		write_unlock(&proc_subdir_lock);
		WARN(1, "removing permanent /proc entry '%s/%s'", root->parent->name, root->name);
		return -EINVAL;
	}
	pde_unlink(parent, root);

	/* Depth first: unlink down to a leaf, run it down, then climb. */
	de = root;
	while (1) {
		next = pde_subdir_first(de);
		if (next) {
			if (unlikely(pde_is_permanent(next))) {
				write_unlock(&proc_subdir_lock);
				WARN(1, "removing permanent /proc entry '%s/%s'", next->parent->name, next->name);
				return -EINVAL;
			}
			pde_unlink(de, next);
			de = next;
			continue;
		}
		next = de->parent;
		write_unlock(&proc_subdir_lock);
		proc_entry_rundown(de);
		if (de == root) {
			pde_put(de);
			break;
		}
		pde_put(de);
		write_lock(&proc_subdir_lock);
		de = next;
	}
	return 0;
}

void proc_remove(struct proc_dir_entry *de)
{
	if (de)
		remove_proc_subtree(de->name, de->parent);
}

/* Lookup, listing and attributes of entry directories. */

struct dentry *proc_lookup_de(struct inode *dir, struct dentry *dentry, struct proc_dir_entry *de)
{
	struct inode *inode;

	read_lock(&proc_subdir_lock);
	de = pde_subdir_find(de, (const char *)dentry->d_name.name, dentry->d_name.len);
	if (!de) {
		read_unlock(&proc_subdir_lock);
		return (struct dentry *)ERR_PTR(-ENOENT);
	}
	pde_get(de);
	read_unlock(&proc_subdir_lock);
	inode = proc_get_inode(dir->i_sb, de);
	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOMEM);
	d_set_d_op(dentry, de->proc_dops);
	return d_splice_alias(inode, dentry);
}

struct dentry *proc_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	if (proc_pid_only(dir->i_sb))
		return (struct dentry *)ERR_PTR(-ENOENT);
	return proc_lookup_de(dir, dentry, PDE(dir));
}

int proc_readdir_de(struct file *file, struct dir_context *ctx, struct proc_dir_entry *de)
{
	int i;

	if (!dir_emit_dots(file, ctx))
		return 0;

	i = (int)ctx->pos - 2;
	read_lock(&proc_subdir_lock);
	de = pde_subdir_first(de);
	for (;;) {
		if (!de) {
			read_unlock(&proc_subdir_lock);
			return 0;
		}
		if (!i)
			break;
		de = pde_subdir_next(de);
		i--;
	}

	do {
		struct proc_dir_entry *next;

		pde_get(de);
		read_unlock(&proc_subdir_lock);
		if (!dir_emit(ctx, de->name, de->namelen, de->low_ino, de->mode >> 12)) {
			pde_put(de);
			return 0;
		}
		ctx->pos++;
		read_lock(&proc_subdir_lock);
		next = pde_subdir_next(de);
		pde_put(de);
		de = next;
	} while (de);
	read_unlock(&proc_subdir_lock);
	return 1;
}

int proc_readdir(struct file *file, struct dir_context *ctx)
{
	struct inode *inode = file_inode(file);

	if (proc_pid_only(inode->i_sb))
		return 1;
	return proc_readdir_de(file, ctx, PDE(inode));
}

int proc_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
		 unsigned int query_flags)
{
	struct inode *inode = d_inode(path->dentry);
	struct proc_dir_entry *de = PDE(inode);

	if (de) {
		unsigned int nlink = READ_ONCE(de->nlink);

		if (nlink > 0)
			set_nlink(inode, nlink);
	}
	generic_fillattr(&nop_mnt_idmap, request_mask, inode, stat);
	return 0;
}

int proc_notify_change(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *iattr)
{
	struct inode *inode = d_inode(dentry);
	struct proc_dir_entry *de = PDE(inode);
	int error;

	error = setattr_prepare(&nop_mnt_idmap, dentry, iattr);
	if (error)
		return error;
	setattr_copy(&nop_mnt_idmap, inode, iattr);
	/* Later inodes of the entry show the change too. */
	proc_set_user(de, inode->i_uid, inode->i_gid);
	de->mode = inode->i_mode;
	return 0;
}

int proc_misc_d_revalidate(struct dentry *dentry, unsigned int flags)
{
	if (flags & LOOKUP_RCU)
		return -ECHILD;
	if (atomic_read(&PDE(d_inode(dentry))->in_use) < 0)
		return 0; /* removal has started */
	return 1;
}

int proc_misc_d_delete(const struct dentry *dentry)
{
	return atomic_read(&PDE(d_inode(dentry))->in_use) < 0;
}

int proc_net_d_revalidate(struct dentry *dentry, unsigned int flags) { return 0; }

const struct dentry_operations proc_misc_dentry_ops = {
	.d_revalidate = proc_misc_d_revalidate,
	.d_delete = proc_misc_d_delete,
};

const struct dentry_operations proc_net_dentry_ops = {
	.d_revalidate = proc_net_d_revalidate,
	.d_delete = always_delete_dentry,
};

const struct file_operations proc_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_readdir,
};

const struct inode_operations proc_dir_inode_operations = {
	.lookup = proc_lookup,
	.setattr = proc_notify_change,
	.getattr = proc_getattr,
};

const struct inode_operations proc_file_inode_operations = {
	.setattr = proc_notify_change,
};

ssize_t proc_simple_write(struct file *f, const char *ubuf, size_t size, loff_t *_pos)
{
	struct proc_dir_entry *pde = PDE(file_inode(f));
	char *buf;
	int ret;

	if (!pde->write)
		return -EACCES;
	if (size == 0 || size > PAGE_SIZE - 1)
		return -EINVAL;
	buf = (char *)memdup_user_nul(ubuf, size);
	if (IS_ERR(buf))
		return PTR_ERR(buf);
	ret = pde->write(f, buf, size);
	kfree(buf);
	return ret == 0 ? (ssize_t)size : ret;
}

} // extern "C"

/* The inline-name area is the only part of
 * an entry that may be copied to or from user space. */
void proc_init_entry_cache(void)
{
	proc_dir_entry_cache = kmem_cache_create_usercopy("proc_dir_entry", SIZEOF_PDE, 0, SLAB_PANIC,
							  offsetof(struct proc_dir_entry, inline_name),
							  SIZEOF_PDE_INLINE_NAME, nullptr);
}
