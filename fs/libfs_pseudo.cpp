// Pseudo file systems, pinned internal mounts and tree removal.
//
// Pseudo file systems hold inodes for kernel objects (pipes, sockets,
// anonymous inodes) and are never mounted from user space; small control
// trees are filled from a static table of files. An internal mount shared
// by several users is pinned through a use count: the first user mounts
// it, the last one's release drops it. pin_fs_lock guards every pinned
// mount pointer and its count; the mount itself is made outside the lock.
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/stat.h>
#include <korvu/string.h>

static DEFINE_SPINLOCK(pin_fs_lock);

static inline bool simple_positive(const struct dentry *d) { return d_really_is_positive(d) && !d_unhashed(d); }

/* Anonymous inodes are never written back: dirtying a folio only says so. */
static bool anon_dirty_folio(struct address_space *mapping, struct folio *folio) { return false; }

static const struct address_space_operations anon_aops = {
	.dirty_folio = anon_dirty_folio,
};

extern "C" {

int simple_fill_super(struct super_block *sb, unsigned long magic, const struct tree_descr *files)
{
	struct inode *inode;
	struct dentry *dentry;

	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = magic;
	sb->s_op = &simple_super_operations;
	sb->s_time_gran = 1;

	inode = new_inode(sb);
	if (!inode)
		return -ENOMEM;
	/* The root is inode 1: table entries start at 2. */
	inode->i_ino = 1;
	inode->i_mode = S_IFDIR | 0755;
	simple_inode_init_ts(inode);
	inode->i_op = &simple_dir_inode_operations;
	inode->i_fop = &simple_dir_operations;
	set_nlink(inode, 2);
	sb->s_root = d_make_root(inode);
	if (!sb->s_root)
		return -ENOMEM;

	/* What is built stays on failure: the superblock's teardown frees it. */
	for (int i = 0; !files->name || files->name[0]; i++, files++) {
		if (!files->name)
			continue;
		if (i == 1)
			printk(KERN_WARNING "%s: %s passed in a files arraywith an index of 1!\n", sb->s_type->name,
			       "simple_fill_super");
		dentry = d_alloc_name(sb->s_root, files->name);
		if (!dentry)
			return -ENOMEM;
		inode = new_inode(sb);
		if (!inode) {
			dput(dentry);
			return -ENOMEM;
		}
		inode->i_mode = S_IFREG | files->mode;
		simple_inode_init_ts(inode);
		inode->i_fop = files->ops;
		inode->i_ino = i;
		d_add(dentry, inode);
	}
	return 0;
}

void pseudo_fs_free(struct fs_context *fc) { kfree(fc->fs_private); }

int pseudo_fs_fill_super(struct super_block *s, struct fs_context *fc)
{
	struct pseudo_fs_context *ctx = (struct pseudo_fs_context *)fc->fs_private;
	struct inode *root;

	s->s_maxbytes = LLONG_MAX;
	s->s_blocksize = PAGE_SIZE;
	s->s_blocksize_bits = PAGE_SHIFT;
	s->s_magic = ctx->magic;
	s->s_op = ctx->ops ? ctx->ops : &simple_super_operations;
	s->s_xattr = ctx->xattr;
	s->s_time_gran = 1;
	root = new_inode(s);
	if (!root)
		return -ENOMEM;
	/* Owner read and write only, no search: nobody walks through it. */
	root->i_ino = 1;
	root->i_mode = S_IFDIR | S_IRUSR | S_IWUSR;
	simple_inode_init_ts(root);
	s->s_root = d_make_root(root);
	if (!s->s_root)
		return -ENOMEM;
	s->s_d_op = ctx->dops;
	return 0;
}

int pseudo_fs_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, pseudo_fs_fill_super); }

static const struct fs_context_operations pseudo_fs_context_ops = {
	.free = pseudo_fs_free,
	.get_tree = pseudo_fs_get_tree,
};

struct pseudo_fs_context *init_pseudo(struct fs_context *fc, unsigned long magic)
{
	struct pseudo_fs_context *ctx = (struct pseudo_fs_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);

	if (ctx) {
		ctx->magic = magic;
		fc->fs_private = ctx;
		fc->ops = &pseudo_fs_context_ops;
		fc->sb_flags |= SB_NOUSER;
		fc->global = true;
	}
	return ctx;
}

struct inode *alloc_anon_inode(struct super_block *s)
{
	struct inode *inode = new_inode_pseudo(s);

	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	inode->i_ino = get_next_ino();
	inode->i_mapping->a_ops = &anon_aops;
	/* Dirty from the start, so that dirtying it never queues it for
	 * write-back. */
	inode->i_state = I_DIRTY;
	inode->i_mode = S_IRUSR | S_IWUSR;
	inode->i_uid = current_fsuid();
	inode->i_gid = current_fsgid();
	inode->i_flags |= S_PRIVATE;
	simple_inode_init_ts(inode);
	return inode;
}

int simple_pin_fs(struct file_system_type *type, struct vfsmount **mount, int *count)
{
	struct vfsmount *mnt = nullptr;

	spin_lock(&pin_fs_lock);
	if (unlikely(!*mount)) {
		spin_unlock(&pin_fs_lock);
		mnt = vfs_kern_mount(type, SB_KERNMOUNT, type->name, nullptr);
		if (IS_ERR(mnt))
			return PTR_ERR(mnt);
		spin_lock(&pin_fs_lock);
		/* Another first user may have won meanwhile: use its mount. */
		if (!*mount)
			*mount = mnt;
	}
	mntget(*mount);
	++*count;
	spin_unlock(&pin_fs_lock);
	/* The loser's mount goes away; the winner keeps one reference for
	 * the pin. */
	if (mnt)
		mntput(mnt);
	return 0;
}

void simple_release_fs(struct vfsmount **mount, int *count)
{
	struct vfsmount *mnt;

	spin_lock(&pin_fs_lock);
	mnt = *mount;
	if (!--*count)
		*mount = nullptr;
	spin_unlock(&pin_fs_lock);
	mntput(mnt);
}

struct dentry *simple_pinned_create(struct file_system_type *type, struct vfsmount **mount, int *count,
				    const char *name, umode_t mode, struct dentry *parent, void *data,
				    const struct file_operations *fops, const struct inode_operations *iops,
				    char *link_text)
{
	struct dentry *dentry;
	struct inode *dir, *inode;
	int error;

	if (!(mode & S_IFMT))
		mode = (mode & 07777) | S_IFREG;
	error = simple_pin_fs(type, mount, count);
	if (error)
		return (struct dentry *)ERR_PTR(error);
	if (!parent)
		parent = (*mount)->mnt_root;

	dir = d_inode(parent);
	inode_lock(dir);
	dentry = lookup_one_len(name, parent, (int)strlen(name));
	if (IS_ERR(dentry))
		goto out;
	if (d_really_is_positive(dentry)) {
		error = -EEXIST;
		goto out1;
	}
	inode = new_inode(dir->i_sb);
	if (!inode) {
		error = -ENOMEM;
		goto out1;
	}
	inode->i_ino = get_next_ino();
	inode->i_mode = mode;
	simple_inode_init_ts(inode);
	inode->i_private = data;
	if (S_ISDIR(mode)) {
		inode->i_op = iops ? iops : &simple_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		inc_nlink(inode);
		inc_nlink(dir);
	} else if (S_ISLNK(mode)) {
		inode->i_op = iops ? iops : &simple_symlink_inode_operations;
		inode->i_link = link_text;
	} else {
		inode->i_fop = fops;
	}
	d_instantiate(dentry, inode);
	inode_unlock(dir);
	return dentry;

out1:
	dput(dentry);
	dentry = (struct dentry *)ERR_PTR(error);
out:
	inode_unlock(dir);
	simple_release_fs(mount, count);
	return dentry;
}

void simple_pinned_remove(struct vfsmount **mount, int *count, struct dentry *dentry)
{
	if (IS_ERR_OR_NULL(dentry))
		return;
	struct inode *dir = d_inode(dentry->d_parent);
	inode_lock(dir);
	if (d_really_is_positive(dentry) && !d_unhashed(dentry)) {
		/* The entry's reference goes with the removal; the name goes
		 * with it, so no later lookup finds the dead inode. */
		dget(dentry);
		if (d_is_dir(dentry))
			simple_rmdir(dir, dentry);
		else
			simple_unlink(dir, dentry);
		d_delete(dentry);
		dput(dentry);
	}
	inode_unlock(dir);
	simple_release_fs(mount, count);
}

} // extern "C"

/* The first positive child of parent after prev (from the head without
 * prev), referenced; prev's reference is dropped. */
static struct dentry *find_next_child(struct dentry *parent, struct dentry *prev)
{
	struct dentry *child = nullptr;
	struct hlist_node *p;

	spin_lock(&parent->d_lock);
	p = prev ? prev->d_sib.next : parent->d_children.first;
	for (; p; p = p->next) {
		struct dentry *d = hlist_entry(p, struct dentry, d_sib);

		if (d->d_flags & D_CURSOR)
			continue;
		spin_lock_nested(&d->d_lock, 1);
		if (simple_positive(d))
			child = dget_dlock(d);
		spin_unlock(&d->d_lock);
		if (child)
			break;
	}
	spin_unlock(&parent->d_lock);
	dput(prev);
	return child;
}

extern "C" void simple_recursive_removal(struct dentry *dentry, void (*callback)(struct dentry *))
{
	struct dentry *self = dget(dentry);

	/* Depth first without recursion: at most one directory and its
	 * parent are locked, the child always unlocked first. */
	for (;;) {
		struct dentry *victim = nullptr, *child;
		struct inode *inode = self->d_inode;

		inode_lock(inode);
		if (d_is_dir(self))
			inode->i_flags |= S_DEAD; /* nothing new appears below */
		while ((child = find_next_child(self, victim)) == nullptr) {
			/* self is empty: kill it and step up. */
			inode_set_ctime_current(inode);
			clear_nlink(inode);
			inode_unlock(inode);
			victim = self;
			self = self->d_parent;
			inode = self->d_inode;
			inode_lock(inode);
			if (simple_positive(victim)) {
				d_invalidate(victim); /* also detaches mounts on it */
				if (callback)
					callback(victim);
				dput(victim); /* the creation pin */
			}
			if (victim == dentry) {
				inode_set_mtime_to_ts(inode, inode_set_ctime_current(inode));
				if (d_is_dir(dentry))
					drop_nlink(inode);
				inode_unlock(inode);
				dput(dentry);
				return;
			}
		}
		inode_unlock(inode);
		self = child;
	}
}

extern "C" {

struct dentry *empty_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	return (struct dentry *)ERR_PTR(-ENOENT);
}

static int empty_dir_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr)
{
	return -EPERM;
}

static int empty_dir_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat,
			     u32 request_mask, unsigned int query_flags)
{
	generic_fillattr(&nop_mnt_idmap, request_mask, d_inode(path->dentry), stat);
	return 0;
}

static ssize_t empty_dir_listxattr(struct dentry *dentry, char *list, size_t size) { return -EOPNOTSUPP; }

/* Positions stop at 2: after "." and "..". */
static loff_t empty_dir_llseek(struct file *file, loff_t offset, int whence)
{
	return generic_file_llseek_size(file, offset, whence, 2, 2);
}

static int empty_dir_readdir(struct file *file, struct dir_context *ctx)
{
	dir_emit_dots(file, ctx);
	return 0;
}

const struct inode_operations empty_dir_inode_operations = {
	.lookup = empty_dir_lookup,
	.permission = generic_permission,
	.setattr = empty_dir_setattr,
	.getattr = empty_dir_getattr,
	.listxattr = empty_dir_listxattr,
};

const struct file_operations empty_dir_operations = {
	.llseek = empty_dir_llseek,
	.read = generic_read_dir,
	.iterate_shared = empty_dir_readdir,
	.fsync = noop_fsync,
};

void make_empty_dir_inode(struct inode *inode)
{
	set_nlink(inode, 2);
	inode->i_mode = S_IFDIR | 0555;
	inode->i_uid = GLOBAL_ROOT_UID;
	inode->i_gid = GLOBAL_ROOT_GID;
	inode->i_rdev = 0;
	inode->i_size = 0;
	inode->i_blkbits = PAGE_SHIFT;
	inode->i_blocks = 0;
	inode->i_op = &empty_dir_inode_operations;
	inode->i_opflags &= ~IOP_XATTR;
	inode->i_fop = &empty_dir_operations;
}

bool is_empty_dir_inode(struct inode *inode)
{
	return inode->i_fop == &empty_dir_operations && inode->i_op == &empty_dir_inode_operations;
}

} // extern "C"
