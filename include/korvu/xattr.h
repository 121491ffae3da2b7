/* Extended attributes: the handlers a file system registers per name
 * space, and the in-memory store that memory-only file systems keep
 * their attributes in. */
#pragma once

#include <korvu/rbtree.h>
#include <korvu/rwlock.h>
#include <korvu/gfp_types.h>
#include <korvu/types.h>

struct dentry;
struct inode;
struct mnt_idmap;

#define XATTR_CREATE 0x1  /* fail if the name exists */
#define XATTR_REPLACE 0x2 /* fail unless the name exists */

#define XATTR_SECURITY_PREFIX "security."
#define XATTR_SECURITY_PREFIX_LEN (sizeof(XATTR_SECURITY_PREFIX) - 1)
#define XATTR_NAME_CAPS XATTR_SECURITY_PREFIX "capability"
#define XATTR_SYSTEM_PREFIX "system."
#define XATTR_SYSTEM_PREFIX_LEN (sizeof(XATTR_SYSTEM_PREFIX) - 1)
#define XATTR_TRUSTED_PREFIX "trusted."
#define XATTR_TRUSTED_PREFIX_LEN (sizeof(XATTR_TRUSTED_PREFIX) - 1)
#define XATTR_USER_PREFIX "user."
#define XATTR_USER_PREFIX_LEN (sizeof(XATTR_USER_PREFIX) - 1)

#define XATTR_NAME_POSIX_ACL_ACCESS "system.posix_acl_access"
#define XATTR_NAME_POSIX_ACL_DEFAULT "system.posix_acl_default"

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

/* The kernel copy of a name a caller passed. */
struct xattr_name {
	char name[XATTR_NAME_MAX + 1];
};

/* One set or get request as the system-call layer copied it. */
struct xattr_ctx {
	union {
		const void __user *cvalue;
		void __user *value;
	};
	void *kvalue; /* owned by the request's creator */
	size_t size;
	struct xattr_name *kname;
	unsigned int flags;
};

extern "C" {
const struct xattr_handler *xattr_resolve_name(struct inode *inode, const char **name);
int xattr_supports_user_prefix(struct inode *inode);
int xattr_permission(struct mnt_idmap *idmap, struct inode *inode, const char *name, int mask);
int may_write_xattr(struct mnt_idmap *idmap, struct inode *inode);
ssize_t generic_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size);

int __vfs_setxattr(struct mnt_idmap *idmap, struct dentry *dentry, struct inode *inode, const char *name,
		   const void *value, size_t size, int flags);
int __vfs_getxattr(struct dentry *dentry, struct inode *inode, const char *name, void *value, size_t size);
int __vfs_removexattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name);
int __vfs_setxattr_noperm(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, const void *value,
			  size_t size, int flags);
int __vfs_setxattr_locked(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, const void *value,
			  size_t size, int flags, struct inode **delegated_inode);
int __vfs_removexattr_locked(struct mnt_idmap *idmap, struct dentry *dentry, const char *name,
			     struct inode **delegated_inode);
int vfs_setxattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, const void *value, size_t size,
		 int flags);
ssize_t vfs_getxattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, void *value, size_t size);
ssize_t vfs_getxattr_alloc(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, char **xattr_value,
			   size_t xattr_size, gfp_t flags);
ssize_t vfs_listxattr(struct dentry *dentry, char *list, size_t size);
int vfs_removexattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name);

int do_setxattr(struct mnt_idmap *idmap, struct dentry *dentry, struct xattr_ctx *ctx);
ssize_t do_getxattr(struct mnt_idmap *idmap, struct dentry *dentry, struct xattr_ctx *ctx);
int setxattr_copy(const char __user *name, struct xattr_ctx *ctx);
int path_setxattr(const char __user *pathname, const char __user *name, const void __user *value, size_t size,
		  int flags, unsigned int lookup_flags);
ssize_t getxattr(struct mnt_idmap *idmap, struct dentry *d, const char __user *name, void __user *value,
		 size_t size);
ssize_t path_getxattr(const char __user *pathname, const char __user *name, void __user *value, size_t size,
		      unsigned int lookup_flags);
ssize_t listxattr(struct dentry *d, char __user *list, size_t size);
ssize_t path_listxattr(const char __user *pathname, char __user *list, size_t size, unsigned int lookup_flags);
int path_removexattr(const char __user *pathname, const char __user *name, unsigned int lookup_flags);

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

struct pt_regs;
/* The twelve attribute calls, 64-bit and 32-bit entries. */
extern "C" {
long __x64_sys_setxattr(const struct pt_regs *regs);
long __ia32_sys_setxattr(const struct pt_regs *regs);
long __x64_sys_lsetxattr(const struct pt_regs *regs);
long __ia32_sys_lsetxattr(const struct pt_regs *regs);
long __x64_sys_fsetxattr(const struct pt_regs *regs);
long __ia32_sys_fsetxattr(const struct pt_regs *regs);
long __x64_sys_getxattr(const struct pt_regs *regs);
long __ia32_sys_getxattr(const struct pt_regs *regs);
long __x64_sys_lgetxattr(const struct pt_regs *regs);
long __ia32_sys_lgetxattr(const struct pt_regs *regs);
long __x64_sys_fgetxattr(const struct pt_regs *regs);
long __ia32_sys_fgetxattr(const struct pt_regs *regs);
long __x64_sys_listxattr(const struct pt_regs *regs);
long __ia32_sys_listxattr(const struct pt_regs *regs);
long __x64_sys_llistxattr(const struct pt_regs *regs);
long __ia32_sys_llistxattr(const struct pt_regs *regs);
long __x64_sys_flistxattr(const struct pt_regs *regs);
long __ia32_sys_flistxattr(const struct pt_regs *regs);
long __x64_sys_removexattr(const struct pt_regs *regs);
long __ia32_sys_removexattr(const struct pt_regs *regs);
long __x64_sys_lremovexattr(const struct pt_regs *regs);
long __ia32_sys_lremovexattr(const struct pt_regs *regs);
long __x64_sys_fremovexattr(const struct pt_regs *regs);
long __ia32_sys_fremovexattr(const struct pt_regs *regs);
}

static inline const char *xattr_prefix(const struct xattr_handler *handler)
{
	return handler->prefix ? handler->prefix : handler->name;
}
