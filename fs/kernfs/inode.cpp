/* Inodes of kernfs nodes and the attributes that outlive them.
 *
 * Inodes are made on lookup and dropped with their last reference; the
 * node's kernfs_iattrs record (owner, times, extended attributes) is what
 * persists, so a change made through one inode is seen by every later
 * inode of the node, in every superblock. Inodes are refreshed from the
 * node on every permission check and stat. */
#include <korvu/bug.h>
#include <korvu/dcache.h>
#include <korvu/fs.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/mutex.h>
#include <korvu/namei.h>
#include <korvu/pagemap.h>
#include <korvu/slab.h>
#include <korvu/stat.h>
#include <korvu/string.h>
#include <korvu/timekeeping.h>
#include <korvu/xattr.h>

#include "kernfs-internal.h"

/* Guards setting and reading a node's iattr pointer, so two first uses
 * allocate one record. */
static DEFINE_MUTEX(iattr_mutex);

// Looks up the node's record and, if alloc is set, creates a missing one. The test and the store
// share one hold of iattr_mutex, so a second caller finds the first one's record. Null means "no
// record yet" when alloc is false and "out of memory" when it is true.
static struct kernfs_iattrs *__kernfs_iattrs(struct kernfs_node *kn, bool alloc)
{
	Guard<struct mutex> guard(&iattr_mutex);

	if (kn->iattr || !alloc)
		return kn->iattr;

	struct kernfs_iattrs *attrs = (struct kernfs_iattrs *)kmem_cache_zalloc(kernfs_iattrs_cache, GFP_KERNEL);
	if (!attrs)
		return nullptr;
	// A fresh record belongs to root and carries the moment of its allocation in all three times;
	// refreshes copy these into the node's inodes from then on.
	attrs->ia_uid = GLOBAL_ROOT_UID;
	attrs->ia_gid = GLOBAL_ROOT_GID;
	ktime_get_real_ts64(&attrs->ia_atime);
	attrs->ia_mtime = attrs->ia_atime;
	attrs->ia_ctime = attrs->ia_atime;
	simple_xattrs_init(&attrs->xattrs);
	atomic_set(&attrs->nr_user_xattrs, 0);
	atomic_set(&attrs->user_xattr_size, 0);
	kn->iattr = attrs;
	return attrs;
}

static struct kernfs_iattrs *kernfs_iattrs(struct kernfs_node *kn)
{
	return __kernfs_iattrs(kn, true);
}

// For readers that must not create a record; null means the node has none.
struct kernfs_iattrs *kernfs_iattrs_noalloc(struct kernfs_node *kn)
{
	return __kernfs_iattrs(kn, false);
}

void kernfs_free_iattrs(struct kernfs_iattrs *attrs)
{
	simple_xattrs_free(&attrs->xattrs, nullptr);
	kmem_cache_free(kernfs_iattrs_cache, attrs);
}

// Takes no lock itself: both callers hold kernfs_iattr_rwsem for writing. Only fields flagged in
// ia_valid change; the mode goes to the node, everything else to its record.
int __kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr)
{
	// Fetched before any field is written, even for a pure mode change, so -ENOMEM leaves the node
	// untouched.
	struct kernfs_iattrs *attrs = kernfs_iattrs(kn);
	if (!attrs)
		return -ENOMEM;

	unsigned int ia_valid = iattr->ia_valid;
	if (ia_valid & ATTR_UID)
		attrs->ia_uid = iattr->ia_uid;
	if (ia_valid & ATTR_GID)
		attrs->ia_gid = iattr->ia_gid;
	if (ia_valid & ATTR_ATIME)
		attrs->ia_atime = iattr->ia_atime;
	if (ia_valid & ATTR_MTIME)
		attrs->ia_mtime = iattr->ia_mtime;
	if (ia_valid & ATTR_CTIME)
		attrs->ia_ctime = iattr->ia_ctime;
	if (ia_valid & ATTR_MODE)
		kn->mode = iattr->ia_mode;
	return 0;
}

// Changes the node only. Inodes that already exist pick the change up at their next
// kernfs_refresh_inode, from a permission check or a stat.
int kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr)
{
	struct kernfs_root *root = kernfs_root_of(kn);
	down_write(&root->kernfs_iattr_rwsem);
	int ret = __kernfs_setattr(kn, iattr);
	up_write(&root->kernfs_iattr_rwsem);
	return ret;
}

int kernfs_iop_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *iattr)
{
	struct inode *inode = d_inode(dentry);
	struct kernfs_node *kn = (struct kernfs_node *)inode->i_private;
	if (!kn)
		return -EINVAL;

	struct kernfs_root *root = kernfs_root_of(kn);
	down_write(&root->kernfs_iattr_rwsem);
	// Comes first because it can refuse the change and can also adjust iattr, such as dropping the
	// setgid bit from the mode; node and inode must both get the adjusted values. The write lock
	// spans check and update, so no other setter comes between them.
	int error = setattr_prepare(&nop_mnt_idmap, dentry, iattr);
	if (!error)
		error = __kernfs_setattr(kn, iattr);
	/* The node changed: bring the inode along. Sizes mean nothing here. */
	if (!error) {
		// The flag is cleared in a copy, so the caller's iattr keeps its ATTR_SIZE.
		struct iattr copy = *iattr;
		copy.ia_valid &= ~ATTR_SIZE;
		setattr_copy(&nop_mnt_idmap, inode, &copy);
	}
	up_write(&root->kernfs_iattr_rwsem);
	return error;
}

/* Caller holds kernfs_iattr_rwsem. */
static void kernfs_refresh_inode(struct kernfs_node *kn, struct inode *inode)
{
	struct kernfs_iattrs *attrs = kn->iattr;

	inode->i_mode = kn->mode;
	// Without a record the inode keeps the owner and times it already has; only the mode comes
	// from the node in every case.
	if (attrs) {
		inode->i_uid = attrs->ia_uid;
		inode->i_gid = attrs->ia_gid;
		inode_set_atime_to_ts(inode, attrs->ia_atime);
		inode_set_mtime_to_ts(inode, attrs->ia_mtime);
		inode_set_ctime_to_ts(inode, attrs->ia_ctime);
	}
	// A directory is linked from its parent, from its own "." and from the ".." of each
	// subdirectory: 3 subdirectories give 5 links.
	if (kernfs_type(kn) == KERNFS_DIR)
		set_nlink(inode, (unsigned int)kn->dir.subdirs + 2);
}

int kernfs_iop_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
		       unsigned int query_flags)
{
	struct inode *inode = d_inode(path->dentry);
	struct kernfs_node *kn = (struct kernfs_node *)inode->i_private;
	struct kernfs_root *root = kernfs_root_of(kn);

	// generic_fillattr reads the inode, so the refresh must precede it. One read hold covers both,
	// which keeps a setattr from landing halfway through the stat.
	down_read(&root->kernfs_iattr_rwsem);
	kernfs_refresh_inode(kn, inode);
	generic_fillattr(&nop_mnt_idmap, request_mask, inode, stat);
	up_read(&root->kernfs_iattr_rwsem);
	return 0;
}

int kernfs_iop_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	// Taking the semaphore may sleep, which an RCU path walk forbids; -ECHILD makes the walk retry
	// in blocking mode.
	if (mask & MAY_NOT_BLOCK)
		return -ECHILD;

	struct kernfs_node *kn = (struct kernfs_node *)inode->i_private;
	struct kernfs_root *root = kernfs_root_of(kn);

	down_read(&root->kernfs_iattr_rwsem);
	kernfs_refresh_inode(kn, inode);
	int ret = generic_permission(&nop_mnt_idmap, inode, mask);
	up_read(&root->kernfs_iattr_rwsem);
	return ret;
}

ssize_t kernfs_iop_listxattr(struct dentry *dentry, char *buf, size_t size)
{
	struct kernfs_node *kn = kernfs_dentry_node(dentry);
	// Listing creates the record if needed, so a node without attributes has an empty list to walk
	// and -ENOMEM is possible here.
	struct kernfs_iattrs *attrs = kernfs_iattrs(kn);
	if (!attrs)
		return -ENOMEM;
	return simple_xattr_list(d_inode(dentry), &attrs->xattrs, buf, size);
}

static void kernfs_init_inode(struct kernfs_node *kn, struct inode *inode)
{
	// The inode's reference on its node, held for as long as i_private points there;
	// kernfs_evict_inode drops it.
	kernfs_get(kn);
	inode->i_private = kn;
	inode->i_mapping->a_ops = &ram_aops;
	inode->i_op = &kernfs_iops;
	inode->i_generation = kernfs_id_gen(kn->id);

	// Default times go in before the refresh, which replaces them if the node has a record. In the
	// reverse order the stored times would be lost.
	simple_inode_init_ts(inode);
	struct kernfs_root *root = kernfs_root_of(kn);
	down_read(&root->kernfs_iattr_rwsem);
	kernfs_refresh_inode(kn, inode);
	up_read(&root->kernfs_iattr_rwsem);

	switch (kernfs_type(kn)) {
	case KERNFS_DIR:
		inode->i_op = &kernfs_dir_iops;
		inode->i_fop = &kernfs_dir_fops;
		// Runs after the directory tables are set, since it installs operations of its own over
		// them.
		if (kn->flags & KERNFS_EMPTY_DIR)
			make_empty_dir_inode(inode);
		break;
	case KERNFS_FILE:
		inode->i_size = kn->attr.size;
		inode->i_fop = &kernfs_file_fops;
		break;
	case KERNFS_LINK:
		inode->i_op = &kernfs_symlink_iops;
		break;
	default:
		BUG();
	}
	// Lookups of the same inode wait in iget_locked until this call, so it must stay last, when
	// every field is filled.
	unlock_new_inode(inode);
}

// iget_locked returns either a cached inode, passed on as it is, or a new locked one marked I_NEW,
// which is initialised once here. Null on failure goes to the caller.
struct inode *kernfs_get_inode(struct super_block *sb, struct kernfs_node *kn)
{
	struct inode *inode = iget_locked(sb, kernfs_ino(kn));
	if (inode && (inode->i_state & I_NEW))
		kernfs_init_inode(kn, inode);
	return inode;
}

// The node reference goes last, as the put may free the node.
void kernfs_evict_inode(struct inode *inode)
{
	struct kernfs_node *kn = (struct kernfs_node *)inode->i_private;

	truncate_inode_pages_final(&inode->i_data);
	clear_inode(inode);
	kernfs_put(kn);
}

int kernfs_xattr_get(struct kernfs_node *kn, const char *name, void *value, size_t size)
{
	struct kernfs_iattrs *attrs = kernfs_iattrs_noalloc(kn);
	// No record means no attributes, so the answer is that for a missing name.
	if (!attrs)
		return -ENODATA;
	return simple_xattr_get(&attrs->xattrs, name, value, size);
}

int kernfs_xattr_set(struct kernfs_node *kn, const char *name, const void *value, size_t size, int flags)
{
	struct kernfs_iattrs *attrs = kernfs_iattrs(kn);
	if (!attrs)
		return -ENOMEM;

	// Hands back the attribute it displaced, now owned by this function, or an error pointer.
	struct simple_xattr *old = simple_xattr_set(&attrs->xattrs, name, value, size, flags);
	if (IS_ERR(old))
		return (int)PTR_ERR(old);
	simple_xattr_free(old);
	return 0;
}

static int kernfs_vfs_xattr_get(const struct xattr_handler *handler, struct dentry *unused, struct inode *inode,
				const char *suffix, void *value, size_t size)
{
	// The list is keyed by full names, so suffix "foo" under the trusted and security prefixes
	// gives two separate entries.
	const char *name = xattr_full_name(handler, suffix);
	struct kernfs_node *kn = (struct kernfs_node *)inode->i_private;
	return kernfs_xattr_get(kn, name, value, size);
}

static int kernfs_vfs_xattr_set(const struct xattr_handler *handler, struct mnt_idmap *idmap,
				struct dentry *unused, struct inode *inode, const char *suffix, const void *value,
				size_t size, int flags)
{
	const char *name = xattr_full_name(handler, suffix);
	struct kernfs_node *kn = (struct kernfs_node *)inode->i_private;
	return kernfs_xattr_set(kn, name, value, size, flags);
}

/* Sets a "user." attribute within the per-node limits. The counters are
 * raised before the set and tested at once, so racing setters may each
 * fail near a limit but never pass it together. */
static int kernfs_vfs_user_xattr_add(struct kernfs_node *kn, const char *full_name, struct simple_xattrs *xattrs,
				     const void *value, size_t size, int flags)
{
	// Uses kn->iattr unchecked: kernfs_vfs_user_xattr_set has already created the record.
	atomic_t *sz = &kn->iattr->user_xattr_size;
	atomic_t *nr = &kn->iattr->nr_user_xattrs;

	// With 127 attributes present the next one raises the count to 128 and passes; another reaches
	// 129 and is undone.
	if (atomic_inc_return(nr) > KERNFS_MAX_USER_XATTRS) {
		atomic_dec(nr);
		return -ENOSPC;
	}
	if (atomic_add_return((int)size, sz) > KERNFS_USER_XATTR_SIZE_LIMIT) {
		atomic_sub((int)size, sz);
		atomic_dec(nr);
		return -ENOSPC;
	}

	struct simple_xattr *old = simple_xattr_set(xattrs, full_name, value, size, flags);
	if (IS_ERR(old)) {
		// Nothing was stored, for instance when XATTR_CREATE met an existing name, so both charges
		// are returned.
		atomic_sub((int)size, sz);
		atomic_dec(nr);
		return (int)PTR_ERR(old);
	}
	/* A replacement leaves the count as it was. */
	if (old) {
		// Only the size difference remains: replacing 100 bytes with 40 adds 40, then subtracts
		// 100.
		atomic_sub((int)old->size, sz);
		atomic_dec(nr);
		simple_xattr_free(old);
	}
	return 0;
}

static int kernfs_vfs_user_xattr_rm(struct kernfs_node *kn, const char *full_name, struct simple_xattrs *xattrs,
				    const void *value, size_t size, int flags)
{
	struct simple_xattr *old = simple_xattr_set(xattrs, full_name, value, size, flags);
	if (IS_ERR(old))
		return (int)PTR_ERR(old);
	// If nothing was removed, the counters stay as they are and the call still succeeds.
	if (old) {
		atomic_sub((int)old->size, &kn->iattr->user_xattr_size);
		atomic_dec(&kn->iattr->nr_user_xattrs);
		simple_xattr_free(old);
	}
	return 0;
}

static int kernfs_vfs_user_xattr_set(const struct xattr_handler *handler, struct mnt_idmap *idmap,
				     struct dentry *unused, struct inode *inode, const char *suffix,
				     const void *value, size_t size, int flags)
{
	const char *full_name = xattr_full_name(handler, suffix);
	struct kernfs_node *kn = (struct kernfs_node *)inode->i_private;

	// User attributes are enabled per hierarchy; testing this first means a refused call creates
	// no record.
	if (!(kernfs_root_of(kn)->flags & KERNFS_ROOT_SUPPORT_USER_XATTR))
		return -EOPNOTSUPP;

	struct kernfs_iattrs *attrs = kernfs_iattrs(kn);
	if (!attrs)
		return -ENOMEM;

	// A null value asks for removal. A non-null value of size 0 is an addition and counts as one
	// attribute.
	if (value)
		return kernfs_vfs_user_xattr_add(kn, full_name, &attrs->xattrs, value, size, flags);
	return kernfs_vfs_user_xattr_rm(kn, full_name, &attrs->xattrs, value, size, flags);
}

static const struct xattr_handler kernfs_trusted_xattr_handler = {
	.prefix = XATTR_TRUSTED_PREFIX,
	.get = kernfs_vfs_xattr_get,
	.set = kernfs_vfs_xattr_set,
};

static const struct xattr_handler kernfs_security_xattr_handler = {
	.prefix = XATTR_SECURITY_PREFIX,
	.get = kernfs_vfs_xattr_get,
	.set = kernfs_vfs_xattr_set,
};

// Reads go the common way; only the setter differs, to enforce the per-node limits.
static const struct xattr_handler kernfs_user_xattr_handler = {
	.prefix = XATTR_USER_PREFIX,
	.get = kernfs_vfs_xattr_get,
	.set = kernfs_vfs_user_xattr_set,
};

// Searched by prefix up to the terminating nullptr, which must stay last.
const struct xattr_handler *const kernfs_xattr_handlers[] = {
	&kernfs_trusted_xattr_handler,
	&kernfs_security_xattr_handler,
	&kernfs_user_xattr_handler,
	nullptr,
};

// Regular files keep this table; kernfs_init_inode swaps it for directories and symlinks.
const struct inode_operations kernfs_iops = {
	.permission = kernfs_iop_permission,
	.setattr = kernfs_iop_setattr,
	.getattr = kernfs_iop_getattr,
	.listxattr = kernfs_iop_listxattr,
};
