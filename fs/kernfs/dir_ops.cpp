/* The VFS face of kernfs directories: lookup, dentry revalidation,
 * reading in hash order, and mkdir/rmdir/rename forwarded to the owner.
 *
 * Inactive nodes are invisible: lookup neither finds them nor leaves a
 * negative dentry behind, and a positive dentry stays valid only while
 * its node is active and still where the dentry says. A negative dentry
 * carries its directory's revision and goes stale when a child comes or
 * goes. Directory positions are name hashes, so a reader resumes in
 * O(log n) and sees a stable order while entries come and go. */
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/namei.h>
#include <korvu/string.h>

#include "kernfs-internal.h"

struct kernfs_node *kernfs_node_from_dentry(struct dentry *dentry)
{
	if (dentry->d_sb->s_op == &kernfs_sops && !d_really_is_negative(dentry))
		return kernfs_dentry_node(dentry);
	return nullptr;
}

static unsigned long kernfs_dir_rev(const struct kernfs_node *kn)
{
	return kn->dir.rev;
}

static void kernfs_set_rev(struct kernfs_node *parent, struct dentry *dentry)
{
	dentry->d_time = kernfs_dir_rev(parent);
}

/* The namespace tag a directory of this superblock shows. */
static const void *kernfs_dir_ns(struct kernfs_node *parent, struct super_block *sb)
{
	return kernfs_ns_enabled(parent) ? kernfs_info(sb)->ns : nullptr;
}

static struct dentry *kernfs_iop_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	struct kernfs_node *parent = (struct kernfs_node *)dir->i_private;
	struct kernfs_root *root = kernfs_root_of(parent);
	struct inode *inode = nullptr;

	down_read(&root->kernfs_rwsem);
	const void *ns = kernfs_dir_ns(parent, dir->i_sb);
	struct kernfs_node *kn = kernfs_find_ns(parent, (const char *)dentry->d_name.name, ns);
	if (kn) {
		/* Not visible yet (or any more): no dentry, not even a
		 * negative one that would outlive activation. */
		if (!kernfs_active(kn)) {
			up_read(&root->kernfs_rwsem);
			return nullptr;
		}
		inode = kernfs_get_inode(dir->i_sb, kn);
		if (!inode)
			inode = (struct inode *)ERR_PTR(-ENOMEM);
	}
	if (!IS_ERR(inode))
		kernfs_set_rev(parent, dentry);
	up_read(&root->kernfs_rwsem);

	return d_splice_alias(inode, dentry);
}

int kernfs_dop_revalidate(struct dentry *dentry, unsigned int flags)
{
	if (flags & LOOKUP_RCU)
		return -ECHILD;

	if (d_really_is_negative(dentry)) {
		struct dentry *d_parent = dentry->d_parent;
		if (d_really_is_negative(d_parent))
			return 0;
		struct kernfs_node *parent = kernfs_dentry_node(d_parent);
		struct kernfs_root *root = kernfs_root_of(parent);
		down_read(&root->kernfs_rwsem);
		bool stale = dentry->d_time != kernfs_dir_rev(parent);
		up_read(&root->kernfs_rwsem);
		return stale ? 0 : 1;
	}

	struct kernfs_node *kn = kernfs_dentry_node(dentry);
	struct kernfs_root *root = kernfs_root_of(kn);
	int valid = 0;

	down_read(&root->kernfs_rwsem);
	if (!kernfs_active(kn))
		goto out;
	/* Moved or renamed since this dentry was made. */
	if (kernfs_dentry_node(dentry->d_parent) != kn->parent)
		goto out;
	if (strcmp((const char *)dentry->d_name.name, kn->name) != 0)
		goto out;
	if (kn->parent && kernfs_ns_enabled(kn->parent) && kernfs_info(dentry->d_sb)->ns != kn->ns)
		goto out;
	valid = 1;
out:
	up_read(&root->kernfs_rwsem);
	return valid;
}

const struct dentry_operations kernfs_dops = {
	.d_revalidate = kernfs_dop_revalidate,
};

static int kernfs_iop_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode)
{
	struct kernfs_node *parent = (struct kernfs_node *)dir->i_private;
	struct kernfs_syscall_ops *scops = kernfs_root_of(parent)->syscall_ops;

	if (!scops || !scops->mkdir)
		return -EPERM;
	if (!kernfs_get_active(parent))
		return -ENODEV;
	int ret = scops->mkdir(parent, (const char *)dentry->d_name.name, mode);
	kernfs_put_active(parent);
	return ret;
}

static int kernfs_iop_rmdir(struct inode *dir, struct dentry *dentry)
{
	struct kernfs_node *kn = kernfs_dentry_node(dentry);
	struct kernfs_syscall_ops *scops = kernfs_root_of(kn)->syscall_ops;

	if (!scops || !scops->rmdir)
		return -EPERM;
	if (!kernfs_get_active(kn))
		return -ENODEV;
	int ret = scops->rmdir(kn);
	kernfs_put_active(kn);
	return ret;
}

static int kernfs_iop_rename(struct mnt_idmap *idmap, struct inode *old_dir, struct dentry *old_dentry,
			     struct inode *new_dir, struct dentry *new_dentry, unsigned int flags)
{
	struct kernfs_node *kn = kernfs_dentry_node(old_dentry);
	struct kernfs_node *new_parent = (struct kernfs_node *)new_dir->i_private;
	struct kernfs_syscall_ops *scops = kernfs_root_of(kn)->syscall_ops;

	if (flags)
		return -EINVAL;
	if (!scops || !scops->rename)
		return -EPERM;
	if (!kernfs_get_active(kn))
		return -ENODEV;
	if (!kernfs_get_active(new_parent)) {
		kernfs_put_active(kn);
		return -ENODEV;
	}
	int ret = scops->rename(kn, new_parent, (const char *)new_dentry->d_name.name);
	kernfs_put_active(new_parent);
	kernfs_put_active(kn);
	return ret;
}

const struct inode_operations kernfs_dir_iops = {
	.lookup = kernfs_iop_lookup,
	.permission = kernfs_iop_permission,
	.mkdir = kernfs_iop_mkdir,
	.rmdir = kernfs_iop_rmdir,
	.rename = kernfs_iop_rename,
	.setattr = kernfs_iop_setattr,
	.getattr = kernfs_iop_getattr,
	.listxattr = kernfs_iop_listxattr,
};

static int kernfs_dir_fop_release(struct inode *inode, struct file *filp)
{
	kernfs_put((struct kernfs_node *)filp->private_data);
	return 0;
}

/* The entry to resume at: the node remembered from the last call if it
 * is still here, else the first node at or after the hash position.
 * Consumes the reference on pos. Caller holds kernfs_rwsem. */
static struct kernfs_node *kernfs_dir_pos(const void *ns, struct kernfs_node *parent, loff_t hash,
					  struct kernfs_node *pos)
{
	if (pos) {
		bool valid = kernfs_active(pos) && pos->parent == parent && hash == pos->hash;
		kernfs_put(pos);
		if (!valid)
			pos = nullptr;
	}
	if (!pos && hash > 1 && hash < KERNFS_DIR_POS_END) {
		struct rb_node *node = parent->dir.children.rb_node;
		while (node) {
			pos = rb_entry(node, struct kernfs_node, rb);
			if (hash < pos->hash)
				node = node->rb_left;
			else if (hash > pos->hash)
				node = node->rb_right;
			else
				break;
		}
	}
	/* Skip what this reader must not see. */
	while (pos && (!kernfs_active(pos) || pos->ns != ns)) {
		struct rb_node *node = rb_next(&pos->rb);
		pos = node ? rb_entry(node, struct kernfs_node, rb) : nullptr;
	}
	return pos;
}

static struct kernfs_node *kernfs_dir_next_pos(const void *ns, struct kernfs_node *parent, loff_t hash,
					       struct kernfs_node *pos)
{
	pos = kernfs_dir_pos(ns, parent, hash, pos);
	if (pos) {
		do {
			struct rb_node *node = rb_next(&pos->rb);
			pos = node ? rb_entry(node, struct kernfs_node, rb) : nullptr;
		} while (pos && (!kernfs_active(pos) || pos->ns != ns));
	}
	return pos;
}

static int kernfs_fop_readdir(struct file *file, struct dir_context *ctx)
{
	struct dentry *dentry = file->f_path.dentry;
	struct kernfs_node *parent = kernfs_dentry_node(dentry);
	struct kernfs_node *pos = (struct kernfs_node *)file->private_data;
	struct kernfs_root *root = kernfs_root_of(parent);

	if (!dir_emit_dots(file, ctx))
		return 0;

	down_read(&root->kernfs_rwsem);
	const void *ns = kernfs_dir_ns(parent, dentry->d_sb);

	for (pos = kernfs_dir_pos(ns, parent, ctx->pos, pos); pos;
	     pos = kernfs_dir_next_pos(ns, parent, ctx->pos, pos)) {
		const char *name = pos->name;
		unsigned int type = fs_umode_to_dtype(pos->mode);
		int len = (int)strlen(name);
		ino_t ino = kernfs_ino(pos);

		ctx->pos = pos->hash;
		file->private_data = pos;
		kernfs_get(pos);

		/* The reader may fault on its buffer: not under the semaphore. */
		up_read(&root->kernfs_rwsem);
		if (!dir_emit(ctx, name, len, ino, type))
			return 0;
		down_read(&root->kernfs_rwsem);
	}
	up_read(&root->kernfs_rwsem);
	file->private_data = nullptr;
	ctx->pos = KERNFS_DIR_POS_END;
	return 0;
}

const struct file_operations kernfs_dir_fops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = kernfs_fop_readdir,
	.release = kernfs_dir_fop_release,
};
