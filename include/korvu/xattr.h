/* Extended attributes: the handlers a file system registers per name
 * space, and the in-memory store that memory-only file systems keep
 * their attributes in. */
#pragma once

#include <korvu/rbtree.h>
#include <korvu/rwlock.h>
#include <korvu/types.h>

struct dentry;
struct inode;
struct mnt_idmap;

#define XATTR_CREATE 0x1  /* fail if the name exists */
#define XATTR_REPLACE 0x2 /* fail unless the name exists */

#define XATTR_SECURITY_PREFIX "security."
#define XATTR_SECURITY_PREFIX_LEN (sizeof(XATTR_SECURITY_PREFIX) - 1)
#define XATTR_SYSTEM_PREFIX "system."
#define XATTR_SYSTEM_PREFIX_LEN (sizeof(XATTR_SYSTEM_PREFIX) - 1)
#define XATTR_TRUSTED_PREFIX "trusted."
#define XATTR_TRUSTED_PREFIX_LEN (sizeof(XATTR_TRUSTED_PREFIX) - 1)
#define XATTR_USER_PREFIX "user."
#define XATTR_USER_PREFIX_LEN (sizeof(XATTR_USER_PREFIX) - 1)

#define XATTR_NAME_MAX 255
#define XATTR_SIZE_MAX 65536
#define XATTR_LIST_MAX 65536

struct xattr_handler {
	const char *name;   /* one full name served exactly, or NULL */
	const char *prefix; /* a name space served, or NULL */
	int flags;
	bool (*list)(struct dentry *dentry);
	int (*get)(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode,
		   const char *name, void *buffer, size_t size);
	int (*set)(const struct xattr_handler *handler, struct mnt_idmap *idmap, struct dentry *dentry,
		   struct inode *inode, const char *name, const void *buffer, size_t size, int flags);
};

/* One name/value pair handed to a file system by the security modules'
 * inode set-up; arrays end with a NULL name. */
struct xattr {
	const char *name;
	void *value;
	size_t value_len;
};

struct simple_xattrs {
	struct rb_root rb_root;
	rwlock_t lock;
};

struct simple_xattr {
	struct rb_node rb_node;
	char *name;
	size_t size;
	char value[];
};

extern "C" {
const char *xattr_full_name(const struct xattr_handler *handler, const char *name);
int xattr_list_one(char **buffer, ssize_t *remaining_size, const char *name);

void simple_xattrs_init(struct simple_xattrs *xattrs);
struct simple_xattr *simple_xattr_alloc(const void *value, size_t size);
void simple_xattr_free(struct simple_xattr *xattr);
size_t simple_xattr_space(const char *name, size_t size);
int simple_xattr_get(struct simple_xattrs *xattrs, const char *name, void *buffer, size_t size);
struct simple_xattr *simple_xattr_set(struct simple_xattrs *xattrs, const char *name, const void *value,
				      size_t size, int flags);
void simple_xattr_add(struct simple_xattrs *xattrs, struct simple_xattr *new_xattr);
ssize_t simple_xattr_list(struct inode *inode, struct simple_xattrs *xattrs, char *buffer, size_t size);
void simple_xattrs_free(struct simple_xattrs *xattrs, size_t *freed_space);
}

static inline const char *xattr_prefix(const struct xattr_handler *handler)
{
	return handler->prefix ? handler->prefix : handler->name;
}
