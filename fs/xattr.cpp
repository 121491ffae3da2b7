/* Extended attributes: the name spaces and their permission rules, the
 * dispatch of a name to the handler its file system registered, the
 * system calls, and the in-memory store that memory-only file systems keep
 * per inode.
 *
 * The store keeps each inode's attributes in a red-black tree under a
 * reader-writer lock, ordered so that an in-order walk visits names in
 * descending byte order. Set and remove run under the inode lock; get and
 * list take only the store's lock. The two ACL names never reach a
 * handler: the ACL layer keeps those lists. */
#include <korvu/capability.h>
#include <korvu/dcache.h>
#include <korvu/file.h>
#include <korvu/filelock.h>
#include <korvu/fs.h>
#include <korvu/fsnotify.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/path.h>
#include <korvu/posix_acl.h>
#include <korvu/security.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/fcntl.h>

#include "call_args.h"
#include <korvu/compiler.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>
#include <korvu/xattr.h>

/* The charge of one attribute: a fixed header, the name and the value. */
static constexpr size_t simple_xattr_header = 40;

// The operands are swapped: the stored name is compared with the key, so the result is negative
// when the key is the greater one. With "user.b" stored and "user.c" as key, the result is below
// zero and a walk goes left. Lookup and insertion must both use this sign, or names would be filed
// where a search does not look.
static int simple_xattr_cmp(const char *key, const struct rb_node *node)
{
	const struct simple_xattr *xattr = rb_entry(node, struct simple_xattr, rb_node);

	return strcmp(xattr->name, key);
}

extern "C" {

// Steps back from a suffix to the whole name by pointer arithmetic, so name must still point into
// the string that xattr_resolve_name advanced; a copied suffix would give a pointer outside its
// buffer. For "user.foo" and the prefix "user.", a pointer to "foo" moves back 5 bytes.
const char *xattr_full_name(const struct xattr_handler *handler, const char *name)
{
	return name - strlen(xattr_prefix(handler));
}

// Appends one name with its terminating NUL and moves both cursors of the caller. With 10 bytes
// left, "user.a" takes 7 and leaves 3; a second name of that length then gets -ERANGE and nothing
// is written. With a null buffer nothing is copied and remaining_size simply runs below zero,
// which lets callers compute the total length as the size minus what remains.
int xattr_list_one(char **buffer, ssize_t *remaining_size, const char *name)
{
	size_t len = strlen(name) + 1;

	if (*buffer) {
		if (*remaining_size < (ssize_t)len)
			return -ERANGE;
		memcpy(*buffer, name, len);
		*buffer += len;
	}
	*remaining_size -= (ssize_t)len;
	return 0;
}

void simple_xattrs_init(struct simple_xattrs *xattrs)
{
	xattrs->rb_root = RB_ROOT;
	rwlock_init(&xattrs->lock);
}

// The terminating NUL is not charged: "user.a" with a 4-byte value costs 40 + 6 + 4 = 50.
// simple_xattrs_free sums the same figure, so a caller that charges by this function can give back
// exactly what it took.
size_t simple_xattr_space(const char *name, size_t size)
{
	return simple_xattr_header + strlen(name) + size;
}

// Allocates header and value as one block and copies the value in. The name is left null for the
// caller to fill in before the entry goes into a tree, because the comparison reads it.
struct simple_xattr *simple_xattr_alloc(const void *value, size_t size)
{
	size_t len = sizeof(struct simple_xattr) + size;
	struct simple_xattr *new_xattr;

	// Catches wrap-around of the addition: a size of SIZE_MAX makes len one less than the header,
	// and the allocation would be far too small for the copy below.
	if (len < sizeof(*new_xattr))
		return nullptr;
	new_xattr = (struct simple_xattr *)kvmalloc(len, GFP_KERNEL_ACCOUNT);
	if (!new_xattr)
		return nullptr;
	// A null name lets simple_xattr_free take an entry whose name was never allocated, as
	// simple_xattr_set does when kstrdup fails.
	new_xattr->name = nullptr;
	new_xattr->size = size;
	if (size)
		memcpy(new_xattr->value, value, size);
	return new_xattr;
}

// Accepts null. The entry must already be out of its tree, since nothing here unlinks it. The name
// and the entry are separate allocations, and the entry needs kvfree because kvmalloc may have
// served it from vmalloc space.
void simple_xattr_free(struct simple_xattr *xattr)
{
	if (xattr)
		kfree(xattr->name);
	kvfree(xattr);
}

/* Left holds greater names, so walking first to next descends. */
static struct rb_node **simple_xattr_find(struct simple_xattrs *xattrs, const char *name,
					  struct rb_node **parentp)
{
	// Tracks the address of the child pointer rather than the node, so the result serves both
	// uses: on a match it points to the link holding the node, on a miss to the empty link where a
	// new node belongs. The caller must hold the store's lock for as long as it uses the result.
	struct rb_node **link = &xattrs->rb_root.rb_node;
	struct rb_node *parent = nullptr;

	while (*link) {
		int c = simple_xattr_cmp(name, *link);

		if (c == 0)
			break;
		// Updated only when the walk goes down a level, so on a miss it is the node that owns the
		// empty link, as rb_link_node requires. In an empty tree it stays null.
		parent = *link;
		link = c < 0 ? &(*link)->rb_left : &(*link)->rb_right;
	}
	if (parentp)
		*parentp = parent;
	return link;
}

// Returns the value's length, -ENODATA for an unknown name, or -ERANGE when the buffer is too
// small. A null buffer asks for the length alone, whatever size says.
int simple_xattr_get(struct simple_xattrs *xattrs, const char *name, void *buffer, size_t size)
{
	struct rb_node **link;
	int ret = -ENODATA;

	// The lock covers the copy as well as the lookup. Replacing or removing an entry needs the
	// write lock, so an entry found here stays linked, and its value readable, until the unlock.
	read_lock(&xattrs->lock);
	link = simple_xattr_find(xattrs, name, nullptr);
	if (*link) {
		struct simple_xattr *xattr = rb_entry(*link, struct simple_xattr, rb_node);

		ret = (int)xattr->size;
		if (buffer) {
			if (size < xattr->size)
				ret = -ERANGE;
			else
				memcpy(buffer, xattr->value, xattr->size);
		}
	}
	read_unlock(&xattrs->lock);
	return ret;
}

// Creates, replaces or, with a null value, removes an attribute. The displaced entry is returned
// unlinked and then belongs to the caller, who can uncharge and free it; null means nothing was
// displaced. Failures come back as ERR_PTR, so test with IS_ERR before freeing. Removing a missing
// name without XATTR_REPLACE is no error and returns null.
struct simple_xattr *simple_xattr_set(struct simple_xattrs *xattrs, const char *name, const void *value,
					     size_t size, int flags)
{
	struct simple_xattr *old_xattr = nullptr, *new_xattr = nullptr;
	struct rb_node **link, *parent;
	int err = 0;

	// The entry is built completely before the lock is taken, because these allocations may sleep
	// and the rwlock must not be held across a sleep.
	if (value) {
		new_xattr = simple_xattr_alloc(value, size);
		if (!new_xattr)
			return (struct simple_xattr *)ERR_PTR(-ENOMEM);
		new_xattr->name = kstrdup(name, GFP_KERNEL_ACCOUNT);
		if (!new_xattr->name) {
			simple_xattr_free(new_xattr);
			return (struct simple_xattr *)ERR_PTR(-ENOMEM);
		}
	}

	write_lock(&xattrs->lock);
	link = simple_xattr_find(xattrs, name, &parent);
	if (*link) {
		old_xattr = rb_entry(*link, struct simple_xattr, rb_node);
		// With both flags set, neither case can succeed: an existing name ends here with -EEXIST
		// and a missing one in the next branch with -ENODATA.
		if (flags & XATTR_CREATE)
			err = -EEXIST;
		else if (new_xattr)
			rb_replace_node(&old_xattr->rb_node, &new_xattr->rb_node, &xattrs->rb_root);
		else
			rb_erase(&old_xattr->rb_node, &xattrs->rb_root);
	} else if (flags & XATTR_REPLACE) {
		err = -ENODATA;
	} else if (new_xattr) {
		rb_link_node(&new_xattr->rb_node, parent, link);
		rb_insert_color(&new_xattr->rb_node, &xattrs->rb_root);
	}
	write_unlock(&xattrs->lock);

	// On -EEXIST old_xattr is still linked in the tree, so it must not be handed to the caller;
	// only the unused new entry is freed. For a removal that entry is null, which
	// simple_xattr_free accepts.
	if (err) {
		simple_xattr_free(new_xattr);
		return (struct simple_xattr *)ERR_PTR(err);
	}
	return old_xattr;
}

// Links a ready-made entry, whose name must be set, and hands it over to the store. There is no
// check for duplicates: an equal name goes to the right as a second node instead of replacing the
// first, so the caller has to supply distinct names.
void simple_xattr_add(struct simple_xattrs *xattrs, struct simple_xattr *new_xattr)
{
	struct rb_node **link, *parent = nullptr;

	write_lock(&xattrs->lock);
	link = &xattrs->rb_root.rb_node;
	while (*link) {
		parent = *link;
		link = simple_xattr_cmp(new_xattr->name, *link) < 0 ? &(*link)->rb_left : &(*link)->rb_right;
	}
	rb_link_node(&new_xattr->rb_node, parent, link);
	rb_insert_color(&new_xattr->rb_node, &xattrs->rb_root);
	write_unlock(&xattrs->lock);
}

// Writes the names as consecutive NUL-terminated strings and returns their total length. With a
// null buffer and size 0, the names "user.a" and "user.bc" take the remaining count to -15, and 0
// - (-15) returns 15, the size to allocate.
ssize_t simple_xattr_list(struct inode *inode, struct simple_xattrs *xattrs, char *buffer, size_t size)
{
	// Asked once, before the lock. A missing capability only hides names here and is no refused
	// operation, hence the variant that leaves no audit record.
	bool trusted = ns_capable_noaudit(&init_user_ns, CAP_SYS_ADMIN);
	ssize_t remaining_size = (ssize_t)size;
	struct rb_node *rbp;
	int err = 0;

	// The ACL names go in first through the same two cursors, so the store's names follow them and
	// the returned length covers both.
	err = posix_acl_listxattr(inode, &buffer, &remaining_size);
	if (err)
		return err;
	read_lock(&xattrs->lock);
	for (rbp = rb_first(&xattrs->rb_root); rbp; rbp = rb_next(rbp)) {
		struct simple_xattr *xattr = rb_entry(rbp, struct simple_xattr, rb_node);

		if (!trusted && !strncmp(xattr->name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN))
			continue;
		err = xattr_list_one(&buffer, &remaining_size, xattr->name);
		if (err)
			break;
	}
	read_unlock(&xattrs->lock);
	return err ? err : (ssize_t)size - remaining_size;
}

// Empties the store and optionally reports the space it was charged. No lock is taken, so the
// caller must make sure that nobody else can still reach the store.
void simple_xattrs_free(struct simple_xattrs *xattrs, size_t *freed_space)
{
	struct rb_node *rbp;

	if (freed_space)
		*freed_space = 0;
	rbp = rb_first(&xattrs->rb_root);
	while (rbp) {
		struct simple_xattr *xattr = rb_entry(rbp, struct simple_xattr, rb_node);
		// The successor must be read before the erase and the free, because afterwards the current
		// node no longer leads anywhere.
		struct rb_node *next = rb_next(rbp);

		rb_erase(&xattr->rb_node, &xattrs->rb_root);
		if (freed_space)
			*freed_space += simple_xattr_space(xattr->name, xattr->size);
		simple_xattr_free(xattr);
		rbp = next;
	}
}


/* Handler resolution: the first handler whose prefix (or full name) leads
 * the name wins; the name is advanced to the suffix. */
const struct xattr_handler *xattr_resolve_name(struct inode *inode, const char **name)
{
	const struct xattr_handler *const *handlers = inode->i_sb->s_xattr;
	const struct xattr_handler *handler;

	// A bad inode reports an I/O error; an inode that merely lacks attribute support reports that
	// instead.
	if (!(inode->i_opflags & IOP_XATTR)) {
		if (unlikely(is_bad_inode(inode)))
			return (const struct xattr_handler *)ERR_PTR(-EIO);
		return (const struct xattr_handler *)ERR_PTR(-EOPNOTSUPP);
	}
	if (!handlers)
		return (const struct xattr_handler *)ERR_PTR(-EOPNOTSUPP);
	for (; (handler = *handlers); handlers++) {
		const char *prefix = xattr_prefix(handler);
		size_t len = strlen(prefix);

		if (strncmp(*name, prefix, len))
			continue;
		// A handler without a prefix stands for one full name, so any text after it means a
		// different attribute and the search goes on.
		if (!handler->prefix && (*name)[len])
			continue;
		// A bare prefix such as "user." names no attribute. It fails at once instead of trying
		// later handlers. Otherwise "user.foo" leaves here as "foo".
		if (handler->prefix && !(*name)[len])
			return (const struct xattr_handler *)ERR_PTR(-EINVAL);
		*name += len;
		return handler;
	}
	return (const struct xattr_handler *)ERR_PTR(-EOPNOTSUPP);
}

// Returns 0 when some registered handler covers the "user." name space, otherwise a negative
// error. It looks at the handler table alone and checks no permissions.
int xattr_supports_user_prefix(struct inode *inode)
{
	const struct xattr_handler *const *handlers = inode->i_sb->s_xattr;
	const struct xattr_handler *handler;

	if (!(inode->i_opflags & IOP_XATTR))
		return unlikely(is_bad_inode(inode)) ? -EIO : -EOPNOTSUPP;
	for (; handlers && (handler = *handlers); handlers++)
		if (!strncmp(xattr_prefix(handler), XATTR_USER_PREFIX, XATTR_USER_PREFIX_LEN))
			return 0;
	return -EOPNOTSUPP;
}

// Beyond immutable and append-only inodes, this refuses those whose owner or group has no valid
// mapping through the mount.
int may_write_xattr(struct mnt_idmap *idmap, struct inode *inode)
{
	if (IS_IMMUTABLE(inode) || IS_APPEND(inode))
		return -EPERM;
	if (!vfsuid_valid(i_uid_into_vfsuid(idmap, inode)) || !vfsgid_valid(i_gid_into_vfsgid(idmap, inode)))
		return -EPERM;
	return 0;
}

// Rules run from general to specific. The write check applies to every name; after it "security."
// and "system." names pass without an inode permission check, "trusted." names depend on
// CAP_SYS_ADMIN alone, and "user." names as well as unknown ones end in inode_permission.
int xattr_permission(struct mnt_idmap *idmap, struct inode *inode, const char *name, int mask)
{
	if ((mask & MAY_WRITE) && may_write_xattr(idmap, inode))
		return -EPERM;
	if (!strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN) ||
	    !strncmp(name, XATTR_SYSTEM_PREFIX, XATTR_SYSTEM_PREFIX_LEN))
		return 0;
	if (!strncmp(name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN)) {
		// A reader without the capability is told that the attribute does not exist, in line with
		// simple_xattr_list hiding the name; a writer gets a plain refusal.
		if (!capable(CAP_SYS_ADMIN))
			return (mask & MAY_WRITE) ? -EPERM : -ENODATA;
		return 0;
	}
	if (!strncmp(name, XATTR_USER_PREFIX, XATTR_USER_PREFIX_LEN)) {
		// "user." attributes exist only on regular files and directories. On a symlink or device a
		// read finds nothing and a write is refused.
		if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode))
			return (mask & MAY_WRITE) ? -EPERM : -ENODATA;
		// In a sticky directory, typically writable by everyone, write permission is not enough:
		// only the owner or a suitably capable task may change "user." attributes.
		if (S_ISDIR(inode->i_mode) && (inode->i_mode & S_ISVTX) && (mask & MAY_WRITE) &&
		    !inode_owner_or_capable(idmap, inode))
			return -EPERM;
	}
	return inode_permission(idmap, inode, mask);
}

// Lists from the handler table alone. Only handlers with a full name can be listed, since a prefix
// does not tell which attributes exist; a list callback may still hide its name for this dentry.
ssize_t generic_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size)
{
	const struct xattr_handler *const *handlers = dentry->d_sb->s_xattr;
	const struct xattr_handler *handler;
	ssize_t remaining_size = (ssize_t)buffer_size;
	int err = 0;

	for (; handlers && (handler = *handlers); handlers++) {
		if (!handler->name || (handler->list && !handler->list(dentry)))
			continue;
		err = xattr_list_one(&buffer, &remaining_size, handler->name);
		if (err)
			return err;
	}
	return (ssize_t)buffer_size - remaining_size;
}

static bool is_posix_acl_xattr(const char *name)
{
	return !strcmp(name, XATTR_NAME_POSIX_ACL_ACCESS) || !strcmp(name, XATTR_NAME_POSIX_ACL_DEFAULT);
}

// Dispatches without any permission check, security hook or notification; those belong to the
// callers. Only the local name pointer is advanced to the suffix, so the caller's string stays
// whole.
int __vfs_setxattr(struct mnt_idmap *idmap, struct dentry *dentry, struct inode *inode, const char *name,
		   const void *value, size_t size, int flags)
{
	const struct xattr_handler *handler;

	if (is_posix_acl_xattr(name))
		return -EOPNOTSUPP;
	handler = xattr_resolve_name(inode, &name);
	if (IS_ERR(handler))
		return (int)PTR_ERR(handler);
	if (!handler->set)
		return -EOPNOTSUPP;
	if (size == 0)
		value = ""; /* an empty value, not a removal */
	return handler->set(handler, idmap, dentry, inode, name, value, size, flags);
}

// The length and -ERANGE conventions are those of the handler. Like __vfs_setxattr, this makes no
// permission check.
int __vfs_getxattr(struct dentry *dentry, struct inode *inode, const char *name, void *value, size_t size)
{
	const struct xattr_handler *handler;

	if (is_posix_acl_xattr(name))
		return -EOPNOTSUPP;
	handler = xattr_resolve_name(inode, &name);
	if (IS_ERR(handler))
		return (int)PTR_ERR(handler);
	if (!handler->get)
		return -EOPNOTSUPP;
	return handler->get(handler, dentry, inode, name, value, size);
}

int __vfs_removexattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name)
{
	struct inode *inode = dentry->d_inode;
	const struct xattr_handler *handler;

	if (is_posix_acl_xattr(name))
		return -EOPNOTSUPP;
	handler = xattr_resolve_name(inode, &name);
	if (IS_ERR(handler))
		return (int)PTR_ERR(handler);
	if (!handler->set)
		return -EOPNOTSUPP;
	// Removal is a set with a null value, which is why __vfs_setxattr replaces the value pointer
	// when the size is 0. XATTR_REPLACE asks for an error if the attribute is missing;
	// simple_xattr_set answers -ENODATA.
	return handler->set(handler, idmap, dentry, inode, name, nullptr, 0, XATTR_REPLACE);
}

/* Until security modules store labels themselves, a "security." name that
 * no handler takes has nowhere to go. */
int __vfs_setxattr_noperm(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, const void *value,
			  size_t size, int flags)
{
	struct inode *inode = dentry->d_inode;

	// Tested ahead of the ACL name check in __vfs_setxattr, so a bad inode without attribute
	// support yields -EIO even for an ACL name.
	if (!(inode->i_opflags & IOP_XATTR))
		return unlikely(is_bad_inode(inode)) ? -EIO : -EOPNOTSUPP;
	return __vfs_setxattr(idmap, dentry, inode, name, value, size, flags);
}

/* Caller holds the inode's i_rwsem for writing. No delegations are handed
 * out, so the delegated-inode slot is never filled. */
int __vfs_setxattr_locked(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, const void *value,
			  size_t size, int flags, struct inode **delegated_inode)
{
	// Permission comes first, then the security module's veto, then the change. Holding the inode
	// lock across all of them keeps other attribute changes from slipping in between check and
	// store.
	int error = xattr_permission(idmap, dentry->d_inode, name, MAY_WRITE);

	if (error)
		return error;
	error = security_inode_setxattr(idmap, dentry, name, value, size, flags);
	if (error)
		return error;
	error = __vfs_setxattr_noperm(idmap, dentry, name, value, size, flags);
	// Watchers and the security module hear only of changes that really took place.
	if (!error) {
		fsnotify_xattr(dentry);
		security_inode_post_setxattr(dentry, name, value, size, flags);
	}
	return error;
}

/* Caller holds the inode's i_rwsem for writing. */
int __vfs_removexattr_locked(struct mnt_idmap *idmap, struct dentry *dentry, const char *name,
			     struct inode **delegated_inode)
{
	int error = xattr_permission(idmap, dentry->d_inode, name, MAY_WRITE);

	if (error)
		return error;
	error = security_inode_removexattr(idmap, dentry, name);
	if (error)
		return error;
	error = __vfs_removexattr(idmap, dentry, name);
	if (!error) {
		fsnotify_xattr(dentry);
		security_inode_post_removexattr(dentry, name);
	}
	return error;
}

} // extern "C"

/* Runs op under the inode lock; a delegation it had to break is waited for
 * with the lock dropped, and op runs again. */
template <typename Op>
static int locked_retrying_delegation(struct inode *inode, Op op)
{
	struct inode *delegated_inode = nullptr;
	int error;

	for (;;) {
		inode_lock(inode);
		error = op(&delegated_inode);
		inode_unlock(inode);
		// An empty slot means op was not stopped by a delegation, so its result is final. The wait
		// comes after the unlock because giving up the delegation may itself need the inode.
		if (!delegated_inode)
			return error;
		error = break_deleg_wait(&delegated_inode);
		if (error)
			return error;
	}
}

extern "C" {

// Full set operation for callers that do not hold the inode lock; this function takes it itself.
// ACL names fail further down with -EOPNOTSUPP, so do_setxattr routes them elsewhere beforehand.
int vfs_setxattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, const void *value, size_t size,
		 int flags)
{
	const void *orig_value = value;

	/* A file's capabilities are stored in the form its file system's
	 * namespace can read. */
	if (size && !strcmp(name, XATTR_NAME_CAPS)) {
		// On success the return value is the length of the converted data, and value may now point
		// to a new buffer. This happens once, outside the lock, so a repeated attempt uses the
		// same converted data.
		int error = cap_convert_nscap(idmap, dentry, &value, size);
		if (error < 0)
			return error;
		size = (size_t)error;
	}
	int error = locked_retrying_delegation(dentry->d_inode, [&](struct inode **delegated) {
		return __vfs_setxattr_locked(idmap, dentry, name, value, size, flags, delegated);
	});
	// Only a buffer made by the conversion is freed; the caller's own remains the caller's.
	if (value != orig_value)
		kfree(value);
	return error;
}

int vfs_removexattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name)
{
	return locked_retrying_delegation(dentry->d_inode, [&](struct inode **delegated) {
		return __vfs_removexattr_locked(idmap, dentry, name, delegated);
	});
}

// Returns the value's length or a negative error; size 0 asks for the length only. Permission and
// the security hook are settled before any source of the value is consulted.
ssize_t vfs_getxattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, void *value, size_t size)
{
	struct inode *inode = dentry->d_inode;
	int error = xattr_permission(idmap, inode, name, MAY_READ);

	if (error)
		return error;
	error = security_inode_getxattr(dentry, name);
	if (error)
		return error;
	if (!strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN)) {
		/* A module that keeps the attribute answers in the reader's form. */
		void *buffer = nullptr;
		// The last argument asks for the data itself only when the caller has room for it;
		// otherwise the length is enough.
		int ret = security_inode_getsecurity(idmap, inode, name + XATTR_SECURITY_PREFIX_LEN, &buffer, size != 0);
		// Only -EOPNOTSUPP falls through to the handlers. Any other result, errors included, is
		// the final answer.
		if (ret != -EOPNOTSUPP) {
			if (ret > 0 && size) {
				if ((size_t)ret > size)
					ret = -ERANGE;
				else
					memcpy(value, buffer, (size_t)ret);
			}
			kfree(buffer);
			return ret;
		}
	}
	return __vfs_getxattr(dentry, inode, name, value, size);
}

// Reads a value into a buffer it grows as needed. On entry *xattr_value is null or a
// krealloc-compatible buffer of xattr_size bytes; afterwards the caller still owns and frees
// whatever it points to, on errors too.
ssize_t vfs_getxattr_alloc(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, char **xattr_value,
			   size_t xattr_size, gfp_t flags)
{
	struct inode *inode = dentry->d_inode;
	const struct xattr_handler *handler;
	char *value = *xattr_value;
	int error = xattr_permission(idmap, inode, name, MAY_READ);

	if (error)
		return error;
	handler = xattr_resolve_name(inode, &name);
	if (IS_ERR(handler))
		return PTR_ERR(handler);
	if (!handler->get)
		return -EOPNOTSUPP;
	// First pass with a null buffer, to learn the length.
	error = handler->get(handler, dentry, inode, name, nullptr, 0);
	if (error < 0)
		return error;
	// A 20-byte value does not fit a 16-byte buffer, so 21 bytes are allocated and zeroed; the
	// extra byte leaves a NUL after the value. A buffer that is already large enough is reused
	// without clearing.
	if (!value || (size_t)error > xattr_size) {
		value = (char *)krealloc(*xattr_value, (size_t)error + 1, flags);
		if (!value)
			return -ENOMEM;
		memset(value, 0, (size_t)error + 1);
	}
	// The value may have changed since the first pass, so the length returned is the one from this
	// call. The buffer is stored for the caller even if this read fails, because krealloc may have
	// released the old one.
	error = handler->get(handler, dentry, inode, name, value, (size_t)error);
	*xattr_value = value;
	return error;
}

ssize_t vfs_listxattr(struct dentry *dentry, char *list, size_t size)
{
	struct inode *inode = dentry->d_inode;
	int error = security_inode_listxattr(dentry);

	if (error)
		return error;
	// A file system with its own listing answers alone, and the security modules' names are then
	// not added here.
	if (inode->i_op->listxattr)
		return inode->i_op->listxattr(dentry, list, size);
	/* The modules' own names, for a file system that keeps none. */
	error = security_inode_listsecurity(inode, list, size);
	// The hook returns the length it needs, which may exceed the buffer, so the comparison is made
	// here.
	if (error > 0 && size && (size_t)error > size)
		return -ERANGE;
	return error;
}

// ACL names must branch off here, because __vfs_setxattr rejects them.
int do_setxattr(struct mnt_idmap *idmap, struct dentry *dentry, struct xattr_ctx *ctx)
{
	if (is_posix_acl_xattr(ctx->kname->name))
		return do_set_acl(idmap, dentry, ctx->kname->name, ctx->kvalue, ctx->size);
	return vfs_setxattr(idmap, dentry, ctx->kname->name, ctx->kvalue, ctx->size, (int)ctx->flags);
}

// Leaves ctx->kvalue allocated on success and on failure alike; the caller frees it. The kernel
// buffer is capped at XATTR_SIZE_MAX however much the user offers, and zeroed on allocation.
ssize_t do_getxattr(struct mnt_idmap *idmap, struct dentry *dentry, struct xattr_ctx *ctx)
{
	ssize_t error;
	const char *kname = ctx->kname->name;

	if (ctx->size) {
		if (ctx->size > XATTR_SIZE_MAX)
			ctx->size = XATTR_SIZE_MAX;
		ctx->kvalue = kvzalloc(ctx->size, GFP_KERNEL);
		if (!ctx->kvalue)
			return -ENOMEM;
	}
	if (is_posix_acl_xattr(kname))
		error = do_get_acl(idmap, dentry, kname, ctx->kvalue, ctx->size);
	else
		error = vfs_getxattr(idmap, dentry, kname, ctx->kvalue, ctx->size);
	if (error > 0) {
		// With size 0 the caller wanted the length only and no buffer exists, so nothing is
		// copied.
		if (ctx->size && copy_to_user(ctx->value, ctx->kvalue, (size_t)error))
			error = -EFAULT;
	} else if (error == -ERANGE && ctx->size >= XATTR_SIZE_MAX) {
		/* No buffer could hold it. */
		error = -E2BIG;
	}
	return error;
}

static int import_xattr_name(struct xattr_name *kname, const char __user *name)
{
	long error = strncpy_from_user(kname->name, name, sizeof(kname->name));

	// strncpy_from_user returns the length without the NUL, so 0 is an empty name, and the full
	// array size means no NUL was found within it. Both are -ERANGE; a faulting address keeps its
	// own error.
	if (error == 0 || error == (long)sizeof(kname->name))
		return -ERANGE;
	return error < 0 ? (int)error : 0;
}

// Brings flags, name and value of a set call into the kernel. After success the caller owns
// ctx->kvalue. For size 0 that pointer stays as it was, null in the callers here, and the set
// stores an empty value.
int setxattr_copy(const char __user *name, struct xattr_ctx *ctx)
{
	int error;

	if (ctx->flags & ~(XATTR_CREATE | XATTR_REPLACE))
		return -EINVAL;
	error = import_xattr_name(ctx->kname, name);
	if (error)
		return error;
	if (ctx->size) {
		void *v;

		if (ctx->size > XATTR_SIZE_MAX)
			return -E2BIG;
		v = kvmalloc(ctx->size, GFP_KERNEL);
		if (!v)
			return -ENOMEM;
		if (copy_from_user(v, ctx->cvalue, ctx->size)) {
			kvfree(v);
			return -EFAULT;
		}
		// Assigned only after the copy succeeded, so a failure leaves nothing for the caller to
		// free.
		ctx->kvalue = v;
	}
	return 0;
}

} // extern "C"

/* One lookup of a path call, repeated once without trusting the caches when
 * the file system calls the result stale. */
template <typename Op>
static long with_user_path(const char __user *pathname, unsigned int lookup_flags, Op op)
{
	struct path path;
	long error;

	for (;;) {
		error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
		if (error)
			return error;
		error = op(&path);
		// The reference is dropped before a retry, since the next lookup fills the same path
		// again. A second -ESTALE is returned because LOOKUP_REVAL is set by then.
		path_put(&path);
		if (error != -ESTALE || (lookup_flags & LOOKUP_REVAL))
			return error;
		lookup_flags |= LOOKUP_REVAL;
	}
}

extern "C" {

int path_setxattr(const char __user *pathname, const char __user *name, const void __user *value, size_t size,
		  int flags, unsigned int lookup_flags)
{
	struct xattr_name kname;
	struct xattr_ctx ctx = {};
	long error;

	ctx.cvalue = value;
	ctx.size = size;
	ctx.kname = &kname;
	ctx.flags = (unsigned int)flags;
	// User memory is copied before the lookup, so a retry works on the same name and value, and no
	// mount write access is held while a page fault is served.
	error = setxattr_copy(name, &ctx);
	if (error)
		return (int)error;
	error = with_user_path(pathname, lookup_flags, [&](struct path *path) -> long {
		// Write access is taken per attempt because a repeated lookup may end on another mount; it
		// has to be dropped on the mount it was taken from.
		long err = mnt_want_write(path->mnt);

		if (err)
			return err;
		err = do_setxattr(mnt_idmap(path->mnt), path->dentry, &ctx);
		mnt_drop_write(path->mnt);
		return err;
	});
	kvfree(ctx.kvalue);
	return (int)error;
}

// Builds a fresh context on each call, so the size cap applied by do_getxattr does not carry over
// when with_user_path runs it again.
ssize_t getxattr(struct mnt_idmap *idmap, struct dentry *d, const char __user *name, void __user *value,
		 size_t size)
{
	struct xattr_name kname;
	struct xattr_ctx ctx = {};
	ssize_t error;

	ctx.value = value;
	ctx.size = size;
	ctx.kname = &kname;
	error = import_xattr_name(&kname, name);
	if (error)
		return error;
	error = do_getxattr(idmap, d, &ctx);
	kvfree(ctx.kvalue);
	return error;
}

ssize_t path_getxattr(const char __user *pathname, const char __user *name, void __user *value, size_t size,
		      unsigned int lookup_flags)
{
	return with_user_path(pathname, lookup_flags, [&](struct path *path) -> long {
		return getxattr(mnt_idmap(path->mnt), path->dentry, name, value, size);
	});
}

ssize_t listxattr(struct dentry *d, char __user *list, size_t size)
{
	ssize_t error;
	char *klist;

	if (!size)
		return vfs_listxattr(d, nullptr, 0);
	// The original size is kept because the cap below hides it. Only a caller that offered at
	// least XATTR_LIST_MAX is told -E2BIG, meaning no buffer would do; a smaller one gets -ERANGE
	// and can retry with more room.
	size_t asked = size;
	if (size > XATTR_LIST_MAX)
		size = XATTR_LIST_MAX;
	klist = (char *)kvmalloc(size, GFP_KERNEL);
	if (!klist)
		return -ENOMEM;
	error = vfs_listxattr(d, klist, size);
	if (error > 0) {
		if (copy_to_user(list, klist, (size_t)error))
			error = -EFAULT;
	} else if (error == -ERANGE && asked >= XATTR_LIST_MAX) {
		error = -E2BIG;
	}
	kvfree(klist);
	return error;
}

ssize_t path_listxattr(const char __user *pathname, char __user *list, size_t size, unsigned int lookup_flags)
{
	return with_user_path(pathname, lookup_flags,
			      [&](struct path *path) -> long { return listxattr(path->dentry, list, size); });
}

// The removal counterpart of do_setxattr's routing: ACL names go to the ACL layer, the rest to the
// handlers.
static int removexattr_routed(struct mnt_idmap *idmap, struct dentry *dentry, const char *name)
{
	if (is_posix_acl_xattr(name))
		return vfs_remove_acl(idmap, dentry, name);
	return vfs_removexattr(idmap, dentry, name);
}

int path_removexattr(const char __user *pathname, const char __user *name, unsigned int lookup_flags)
{
	struct xattr_name kname;
	int error = import_xattr_name(&kname, name);

	if (error)
		return error;
	return (int)with_user_path(pathname, lookup_flags, [&](struct path *path) -> long {
		long err = mnt_want_write(path->mnt);

		if (err)
			return err;
		err = removexattr_routed(mnt_idmap(path->mnt), path->dentry, kname.name);
		mnt_drop_write(path->mnt);
		return err;
	});
}

} // extern "C"

static long fsetxattr_body(unsigned int fd, const char __user *name, const void __user *value, size_t size,
			   int flags)
{
	struct xattr_name kname;
	struct xattr_ctx ctx = {};
	struct fd f = fdget(fd);
	struct file *file = fd_file(f);
	long error;

	// An empty descriptor holds no reference, so this return needs no fdput. The paths after it
	// all reach the one at the end.
	if (fd_empty(f))
		return -EBADF;
	ctx.cvalue = value;
	ctx.size = size;
	ctx.kname = &kname;
	ctx.flags = (unsigned int)flags;
	error = setxattr_copy(name, &ctx);
	if (!error) {
		error = mnt_want_write_file(file);
		if (!error) {
			error = do_setxattr(mnt_idmap(file->f_path.mnt), file->f_path.dentry, &ctx);
			mnt_drop_write_file(file);
		}
	}
	// Still null if the copy failed or the value is empty, which kvfree accepts.
	kvfree(ctx.kvalue);
	fdput(f);
	return error;
}

static long fgetxattr_body(unsigned int fd, const char __user *name, void __user *value, size_t size)
{
	struct fd f = fdget(fd);
	long error;

	if (fd_empty(f))
		return -EBADF;
	// Reading takes no write access on the mount, unlike the set and remove calls.
	error = getxattr(mnt_idmap(fd_file(f)->f_path.mnt), fd_file(f)->f_path.dentry, name, value, size);
	fdput(f);
	return error;
}

static long flistxattr_body(unsigned int fd, char __user *list, size_t size)
{
	struct fd f = fdget(fd);
	long error;

	if (fd_empty(f))
		return -EBADF;
	error = listxattr(fd_file(f)->f_path.dentry, list, size);
	fdput(f);
	return error;
}

static long fremovexattr_body(unsigned int fd, const char __user *name)
{
	struct xattr_name kname;
	struct fd f = fdget(fd);
	struct file *file = fd_file(f);
	long error;

	if (fd_empty(f))
		return -EBADF;
	// The name is copied before write access is requested, so a bad name fails without touching
	// the mount.
	error = import_xattr_name(&kname, name);
	if (!error) {
		error = mnt_want_write_file(file);
		if (!error) {
			error = removexattr_routed(mnt_idmap(file->f_path.mnt), file->f_path.dentry, kname.name);
			mnt_drop_write_file(file);
		}
	}
	fdput(f);
	return error;
}

#define XA_STR(n) ((const char __user *)arg(regs, n))

// Each entry only unpacks its registers. The plain calls pass LOOKUP_FOLLOW; the "l" forms pass 0
// and so act on a final symlink itself, and the "f" forms start from a descriptor.
CALL_ENTRIES(setxattr, {
	return path_setxattr(XA_STR(0), XA_STR(1), (const void __user *)arg(regs, 2), arg(regs, 3),
			     (int)arg(regs, 4), LOOKUP_FOLLOW);
})
CALL_ENTRIES(lsetxattr, {
	return path_setxattr(XA_STR(0), XA_STR(1), (const void __user *)arg(regs, 2), arg(regs, 3),
			     (int)arg(regs, 4), 0);
})
CALL_ENTRIES(fsetxattr, {
	return fsetxattr_body((unsigned int)arg(regs, 0), XA_STR(1), (const void __user *)arg(regs, 2),
			      arg(regs, 3), (int)arg(regs, 4));
})
CALL_ENTRIES(getxattr, {
	return path_getxattr(XA_STR(0), XA_STR(1), (void __user *)arg(regs, 2), arg(regs, 3), LOOKUP_FOLLOW);
})
CALL_ENTRIES(lgetxattr,
	     { return path_getxattr(XA_STR(0), XA_STR(1), (void __user *)arg(regs, 2), arg(regs, 3), 0); })
CALL_ENTRIES(fgetxattr, {
	return fgetxattr_body((unsigned int)arg(regs, 0), XA_STR(1), (void __user *)arg(regs, 2), arg(regs, 3));
})
CALL_ENTRIES(listxattr,
	     { return path_listxattr(XA_STR(0), (char __user *)arg(regs, 1), arg(regs, 2), LOOKUP_FOLLOW); })
CALL_ENTRIES(llistxattr, { return path_listxattr(XA_STR(0), (char __user *)arg(regs, 1), arg(regs, 2), 0); })
CALL_ENTRIES(flistxattr,
	     { return flistxattr_body((unsigned int)arg(regs, 0), (char __user *)arg(regs, 1), arg(regs, 2)); })
CALL_ENTRIES(removexattr, { return path_removexattr(XA_STR(0), XA_STR(1), LOOKUP_FOLLOW); })
CALL_ENTRIES(lremovexattr, { return path_removexattr(XA_STR(0), XA_STR(1), 0); })
CALL_ENTRIES(fremovexattr, { return fremovexattr_body((unsigned int)arg(regs, 0), XA_STR(1)); })

