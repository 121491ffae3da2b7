/* Mounting kernfs hierarchies: one superblock per (root, namespace tag),
 * registered on the root so that change notification reaches every mount;
 * the statfs and mount-table text of a mount; file handles by node id. */
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/exportfs.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_super.h>
#include <korvu/namei.h>
#include <korvu/printk.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/stat.h>
#include <korvu/uuid.h>

#include "kernfs-internal.h"

// Turns a mount request into a superblock and back. kernfs_get_tree builds an info record holding
// root and namespace tag, lets sget_fc find or create the superblock, and has kernfs_fill_super
// complete a new one; kernfs_kill_sb undoes this. The other functions reach the root through that
// record with kernfs_info(). The root's supers list changes under kernfs_supers_rwsem, while
// kernfs_rwsem covers making the root inode. File handles carry the 64-bit node id as two 32-bit
// words, and decoding goes from id to node, to inode, to dentry.
static constexpr int KERNFS_FH_WORDS = 2;

int kernfs_sop_show_options(struct seq_file *sf, struct dentry *dentry)
{
	struct kernfs_root *root = kernfs_root_of(kernfs_dentry_node(dentry));
	struct kernfs_syscall_ops *scops = root->syscall_ops;

	if (scops && scops->show_options)
		return scops->show_options(sf, root);
	return 0;
}

int kernfs_sop_show_path(struct seq_file *sf, struct dentry *dentry)
{
	struct kernfs_node *node = kernfs_dentry_node(dentry);
	struct kernfs_root *root = kernfs_root_of(node);
	struct kernfs_syscall_ops *scops = root->syscall_ops;

	if (scops && scops->show_path)
		return scops->show_path(sf, node, root);
	// Blanks, tabs, newlines and backslashes in names are escaped, because they would otherwise
	// break up the fields of a mount-table line.
	seq_dentry(sf, dentry, " \t\n\\");
	return 0;
}

int kernfs_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	simple_statfs(dentry, buf);
	/* The random UUID of the superblock tells mounts apart. */
	const u8 *uuid = dentry->d_sb->s_uuid;
	u32 w[4];
	// The 16 UUID bytes are folded into the 8 of f_fsid by XOR: words 1, 2, 4, 8 give 1^4 = 5 and
	// 2^8 = 10.
	memcpy(w, uuid, sizeof(w));
	buf->f_fsid.val[0] = (int)(w[0] ^ w[2]);
	buf->f_fsid.val[1] = (int)(w[1] ^ w[3]);
	return 0;
}

const struct super_operations kernfs_sops = {
	.drop_inode = generic_delete_inode,
	.evict_inode = kernfs_evict_inode,
	.statfs = kernfs_statfs,
	.show_options = kernfs_sop_show_options,
	.show_path = kernfs_sop_show_path,
};

// max_len counts 32-bit words: room on entry, words needed on return. With room for 1 it becomes 2
// and fh is left untouched. The parent argument is ignored, since decoding finds the parent
// through the node.
int kernfs_encode_fh(struct inode *inode, u32 *fh, int *max_len, struct inode *parent)
{
	if (*max_len < KERNFS_FH_WORDS) {
		*max_len = KERNFS_FH_WORDS;
		return FILEID_INVALID;
	}
	*max_len = KERNFS_FH_WORDS;
	u64 id = ((struct kernfs_node *)inode->i_private)->id;
	memcpy(fh, &id, sizeof(id));
	return FILEID_KERNFS;
}

// A malformed handle (too short or of another type) gives NULL; a well-formed one whose node,
// parent or inode can't be had gives -ESTALE.
static struct dentry *__kernfs_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
					    bool get_parent)
{
	struct kernfs_super_info *info = kernfs_info(sb);
	u64 id;

	if (fh_len < KERNFS_FH_WORDS)
		return nullptr;

	switch (fh_type) {
	case FILEID_KERNFS:
		memcpy(&id, fid->raw, sizeof(id));
		break;
	case FILEID_INO32_GEN:
	case FILEID_INO32_GEN_PARENT:
		/* Old handles carry the two halves of the id as number and
		 * generation. */
		id = ((u64)fid->i32.gen << 32) | fid->i32.ino;
		break;
	default:
		return nullptr;
	}

	struct kernfs_node *kn = kernfs_find_and_get_node_by_id(info->root, id);
	if (!kn)
		return (struct dentry *)ERR_PTR(-ESTALE);

	if (get_parent) {
		// The parent is obtained while kn is still referenced; putting kn first could free the
		// node being read.
		struct kernfs_node *parent = kernfs_get_parent(kn);
		kernfs_put(kn);
		kn = parent;
		if (!kn)
			return (struct dentry *)ERR_PTR(-ESTALE);
	}

	struct inode *inode = kernfs_get_inode(sb, kn);
	// The node reference was needed just for the inode call and is dropped whether or not that
	// succeeded. d_obtain_alias takes over the inode reference and passes an error pointer
	// through.
	kernfs_put(kn);
	return d_obtain_alias(inode ? inode : (struct inode *)ERR_PTR(-ESTALE));
}

struct dentry *kernfs_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type)
{
	return __kernfs_fh_to_dentry(sb, fid, fh_len, fh_type, false);
}

struct dentry *kernfs_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type)
{
	return __kernfs_fh_to_dentry(sb, fid, fh_len, fh_type, true);
}

struct dentry *kernfs_get_parent_dentry(struct dentry *child)
{
	struct kernfs_node *kn = kernfs_dentry_node(child);
	struct inode *inode = kernfs_get_inode(child->d_sb, kn->parent);
	return d_obtain_alias(inode ? inode : (struct inode *)ERR_PTR(-ENOMEM));
}

const struct export_operations kernfs_export_ops = {
	.encode_fh = kernfs_encode_fh,
	.fh_to_dentry = kernfs_fh_to_dentry,
	.fh_to_parent = kernfs_fh_to_parent,
	.get_parent = kernfs_get_parent_dentry,
};

struct kernfs_root *kernfs_root_from_sb(struct super_block *sb)
{
	// s_fs_info has the kernfs layout just for superblocks with these operations, so the check
	// must come before kernfs_info().
	if (sb->s_op == &kernfs_sops)
		return kernfs_info(sb)->root;
	return nullptr;
}

const void *kernfs_super_ns(struct super_block *sb)
{
	return kernfs_info(sb)->ns;
}

/* The ancestor of child whose parent is parent; NULL when child is not
 * below parent any more. */
static struct kernfs_node *find_next_ancestor(struct kernfs_node *child, struct kernfs_node *parent)
{
	if (child == parent) {
		printk_once(KERN_CRIT "BUG in find_next_ancestor: called with parent == child");
		return nullptr;
	}
	// For a node a/b/c and parent a this stops at b, whose parent is a. Reaching the root node
	// without a match means child lies elsewhere.
	while (child->parent != parent) {
		if (!child->parent)
			return nullptr;
		child = child->parent;
	}
	return child;
}

// Walks down from the superblock's root one name at a time: for a/b the first round looks up a,
// the second b, and then knparent equals kn. The caller owns the returned dentry reference.
struct dentry *kernfs_node_dentry(struct kernfs_node *kn, struct super_block *sb)
{
	BUG_ON(sb->s_op != &kernfs_sops);

	struct dentry *dentry = dget(sb->s_root);
	/* A root node is the superblock's root. */
	if (!kn->parent)
		return dentry;

	struct kernfs_node *knparent = kernfs_info(sb)->root->kn;
	for (;;) {
		struct kernfs_node *kntmp = find_next_ancestor(kn, knparent);
		if (WARN_ON(!kntmp)) {
			dput(dentry);
			return (struct dentry *)ERR_PTR(-EINVAL);
		}
		struct dentry *dtmp = lookup_positive_unlocked(kntmp->name, dentry, (int)strlen(kntmp->name));
		// dtmp has its own reference, so the directory's can go here, on failure too.
		dput(dentry);
		if (IS_ERR(dtmp))
			return dtmp;
		knparent = kntmp;
		dentry = dtmp;
		if (knparent == kn)
			return dentry;
	}
}

static int kernfs_fill_super(struct super_block *sb, struct kernfs_fs_context *kfc)
{
	struct kernfs_super_info *info = kernfs_info(sb);
	struct kernfs_root *kf_root = kfc->root;

	info->sb = sb;
	/* Programs and device nodes are never run or opened from here. */
	sb->s_iflags |= SB_I_NOEXEC | SB_I_NODEV;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = kfc->magic;
	sb->s_op = &kernfs_sops;
	sb->s_xattr = kernfs_xattr_handlers;
	if (kf_root->flags & KERNFS_ROOT_SUPPORT_EXPORTOP)
		sb->s_export_op = &kernfs_export_ops;
	sb->s_time_gran = 1;

	struct kernfs_root *root = kf_root;
	down_read(&root->kernfs_rwsem);
	struct inode *inode = kernfs_get_inode(sb, info->root->kn);
	up_read(&root->kernfs_rwsem);
	if (!inode) {
		pr_debug("kernfs: could not get root inode\n");
		return -ENOMEM;
	}

	// d_make_root consumes the inode reference even when it fails, so no iput is needed on that
	// path.
	struct dentry *root_dentry = d_make_root(inode);
	if (!root_dentry) {
		pr_debug("%s: could not get root dentry!\n", "kernfs_fill_super");
		return -ENOMEM;
	}
	// A set s_root is what kernfs_get_tree takes as the sign of a filled superblock.
	sb->s_root = root_dentry;
	sb->s_d_op = &kernfs_dops;
	return 0;
}

// Tags are compared as pointers; two mounts share a superblock when both root and tag are
// identical.
static int kernfs_test_super(struct super_block *sb, struct fs_context *fc)
{
	struct kernfs_super_info *sb_info = kernfs_info(sb);
	struct kernfs_super_info *info = (struct kernfs_super_info *)fc->s_fs_info;
	return sb_info->root == info->root && sb_info->ns == info->ns;
}

static int kernfs_set_super(struct super_block *sb, struct fs_context *fc)
{
	struct kernfs_fs_context *kfc = (struct kernfs_fs_context *)fc->fs_private;
	/* The superblock owns the namespace reference from now on. */
	kfc->ns_tag = nullptr;
	return set_anon_super_fc(sb, fc);
}

int kernfs_get_tree(struct fs_context *fc)
{
	struct kernfs_fs_context *kfc = (struct kernfs_fs_context *)fc->fs_private;

	struct kernfs_super_info *info = (struct kernfs_super_info *)kzalloc(sizeof(*info), GFP_KERNEL);
	if (!info)
		return -ENOMEM;
	info->root = kfc->root;
	info->ns = kfc->ns_tag;
	// Makes the list_del in kernfs_kill_sb valid even if filling fails before the record joins the
	// root's list.
	INIT_LIST_HEAD(&info->node);

	// From here the record belongs to the context, and passes to the superblock if a new one is
	// made. That is why the error returns below don't free it.
	fc->s_fs_info = info;
	struct super_block *sb = sget_fc(fc, kernfs_test_super, kernfs_set_super);
	if (IS_ERR(sb))
		return (int)PTR_ERR(sb);

	if (!sb->s_root) {
		struct kernfs_super_info *new_info = kernfs_info(sb);
		kfc->new_sb_created = true;

		int error = kernfs_fill_super(sb, kfc);
		if (error) {
			// Drops the last reference and the lock sget_fc returned with; this leads to
			// kernfs_kill_sb, which frees the record.
			deactivate_locked_super(sb);
			return error;
		}
		sb->s_flags |= SB_ACTIVE;

		uuid_t uuid;
		uuid_gen(&uuid);
		memcpy(sb->s_uuid, uuid.b, sizeof(sb->s_uuid));

		// Joins the list after filling, so whoever walks it finds info->sb set and a root dentry
		// in place.
		down_write(&new_info->root->kernfs_supers_rwsem);
		list_add(&new_info->node, &new_info->root->supers);
		up_write(&new_info->root->kernfs_supers_rwsem);
	}

	fc->root = dget(sb->s_root);
	return 0;
}

void kernfs_free_fs_context(struct fs_context *fc)
{
	/* Still the context's when no new superblock took it. */
	kfree(fc->s_fs_info);
	fc->s_fs_info = nullptr;
}

void kernfs_kill_sb(struct super_block *sb)
{
	struct kernfs_super_info *info = kernfs_info(sb);
	struct kernfs_root *root = info->root;

	// Off the list first, so that list walkers can't reach a superblock being torn down. The
	// record is freed last because kill_anon_super still evicts inodes of a superblock that points
	// to it.
	down_write(&root->kernfs_supers_rwsem);
	list_del(&info->node);
	up_write(&root->kernfs_supers_rwsem);

	kill_anon_super(sb);
	kfree(info);
}
