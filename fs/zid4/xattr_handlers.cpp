/*
 * zid4's extended-attribute name spaces as the VFS reaches them: one
 * handler per prefix, storing through the attribute code under the
 * name-space's index, and the map from stored index to the handler that
 * names the entry in a listing.
 */
#include <korvu/capability.h>
#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/posix_acl.h>

#include "xattr.h"

extern "C" {

// Without the user-attribute mount option these names are left out of listings, in step with the
// refusal in get and set.
bool zid4_xattr_user_list(struct dentry *dentry) { return test_opt(dentry->d_sb, XATTR_USER); }

// The handler's flags field carries the name-space index, so the attribute code looks up an index
// plus a name whose prefix the VFS has already stripped.
int zid4_xattr_user_get(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode,
			const char *name, void *buffer, size_t size)
{
	// The option is tested on each call, so stored user attributes stay on disk but out of reach
	// while it is off.
	if (!test_opt(inode->i_sb, XATTR_USER))
		return -EOPNOTSUPP;
	return zid4_xattr_get(inode, handler->flags, name, buffer, size);
}

// A null value passes through unchanged as the VFS's request to remove the name; flags carries the
// create-only or replace-only condition on to zid4_xattr_set.
int zid4_xattr_user_set(const struct xattr_handler *handler, struct mnt_idmap *idmap, struct dentry *dentry,
			struct inode *inode, const char *name, const void *value, size_t size, int flags)
{
	if (!test_opt(inode->i_sb, XATTR_USER))
		return -EOPNOTSUPP;
	return zid4_xattr_set(inode, handler->flags, name, value, size, flags);
}

// Listing needs its own test: a caller without the capability simply does not see these names, and
// the listing itself does not fail.
bool zid4_xattr_trusted_list(struct dentry *dentry) { return capable(CAP_SYS_ADMIN); }

/* Access to trusted and security names is checked by the VFS. */
static int xattr_plain_get(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode,
			   const char *name, void *buffer, size_t size)
{
	return zid4_xattr_get(inode, handler->flags, name, buffer, size);
}

// Shared by the trusted and security setters; only handler->flags tells the two name spaces apart,
// so each must be called with its own handler. idmap and dentry are not used here.
static int xattr_plain_set(const struct xattr_handler *handler, struct mnt_idmap *idmap, struct dentry *dentry,
			   struct inode *inode, const char *name, const void *value, size_t size, int flags)
{
	return zid4_xattr_set(inode, handler->flags, name, value, size, flags);
}

int zid4_xattr_trusted_get(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode,
			   const char *name, void *buffer, size_t size)
{
	return xattr_plain_get(handler, dentry, inode, name, buffer, size);
}

int zid4_xattr_trusted_set(const struct xattr_handler *handler, struct mnt_idmap *idmap, struct dentry *dentry,
			   struct inode *inode, const char *name, const void *value, size_t size, int flags)
{
	return xattr_plain_set(handler, idmap, dentry, inode, name, value, size, flags);
}

int zid4_xattr_security_get(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode,
			    const char *name, void *buffer, size_t size)
{
	return xattr_plain_get(handler, dentry, inode, name, buffer, size);
}

int zid4_xattr_security_set(const struct xattr_handler *handler, struct mnt_idmap *idmap, struct dentry *dentry,
			    struct inode *inode, const char *name, const void *value, size_t size, int flags)
{
	return xattr_plain_set(handler, idmap, dentry, inode, name, value, size, flags);
}

// These names follow the user-attribute mount option in listing, reading and writing alike.
bool zid4_xattr_hurd_list(struct dentry *dentry) { return test_opt(dentry->d_sb, XATTR_USER); }

// Delegating is enough because the user getter takes the index from the handler passed in, not
// from a constant; the entry is therefore looked up under this handler's index.
int zid4_xattr_hurd_get(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode,
			const char *name, void *buffer, size_t size)
{
	return zid4_xattr_user_get(handler, dentry, inode, name, buffer, size);
}

int zid4_xattr_hurd_set(const struct xattr_handler *handler, struct mnt_idmap *idmap, struct dentry *dentry,
			struct inode *inode, const char *name, const void *value, size_t size, int flags)
{
	return zid4_xattr_user_set(handler, idmap, dentry, inode, name, value, size, flags);
}

// The index in flags is what gets stored with an entry, and zid4_xattr_handler_map must hold this
// handler at the same position, or a listing would print the wrong prefix.
const struct xattr_handler zid4_xattr_user_handler = {
	.prefix = XATTR_USER_PREFIX,
	.flags = ZID4_XATTR_INDEX_USER,
	.list = zid4_xattr_user_list,
	.get = zid4_xattr_user_get,
	.set = zid4_xattr_user_set,
};

const struct xattr_handler zid4_xattr_trusted_handler = {
	.prefix = XATTR_TRUSTED_PREFIX,
	.flags = ZID4_XATTR_INDEX_TRUSTED,
	.list = zid4_xattr_trusted_list,
	.get = zid4_xattr_trusted_get,
	.set = zid4_xattr_trusted_set,
};

// No list callback is set; the VFS convention is that such names are listed for everyone.
const struct xattr_handler zid4_xattr_security_handler = {
	.prefix = XATTR_SECURITY_PREFIX,
	.flags = ZID4_XATTR_INDEX_SECURITY,
	.get = zid4_xattr_security_get,
	.set = zid4_xattr_security_set,
};

const struct xattr_handler zid4_xattr_hurd_handler = {
	.prefix = "gnu.",
	.flags = ZID4_XATTR_INDEX_HURD,
	.list = zid4_xattr_hurd_list,
	.get = zid4_xattr_hurd_get,
	.set = zid4_xattr_hurd_set,
};

// The VFS walks this array by prefix until the null pointer, so a new handler has to go in before
// it. Listing goes by stored index instead, so a new name space needs a place in the map below as
// well.
const struct xattr_handler *const zid4_xattr_handlers[] = {
	&zid4_xattr_user_handler,
	&zid4_xattr_trusted_handler,
	&zid4_xattr_security_handler,
	&zid4_xattr_hurd_handler,
	nullptr,
};

/* The two access-control-list names are only listed here; reading and
 * writing them goes through the inode operations. */
const struct xattr_handler *const zid4_xattr_handler_map[11] = {
	nullptr,
	&zid4_xattr_user_handler,
	&nop_posix_acl_access,
	&nop_posix_acl_default,
	&zid4_xattr_trusted_handler,
	nullptr,
	&zid4_xattr_security_handler,
	nullptr,
	nullptr,
	nullptr,
	&zid4_xattr_hurd_handler,
};
}
