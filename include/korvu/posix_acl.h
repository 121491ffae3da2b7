/* POSIX access-control lists of inodes: the in-memory form, its extended-
 * attribute form, the permission walk, inheritance at create and the
 * per-inode cache. */
#pragma once

#include <korvu/byteorder.h>
#include <korvu/gfp_types.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/types.h>
#include <korvu/uidgid.h>

struct dentry;
struct xattr_handler;
struct inode;
struct mnt_idmap;
struct user_namespace;

/* The access list governs use of the inode itself; a default list sits on a directory and is what
   new entries in it inherit. */
#define ACL_TYPE_ACCESS 0x8000
#define ACL_TYPE_DEFAULT 0x4000

/* Each tag is a single bit, so a set of tags fits one integer. Only ACL_USER and ACL_GROUP entries
   name an id. ACL_MASK caps what ACL_USER, ACL_GROUP_OBJ and ACL_GROUP entries grant, never the
   owner or ACL_OTHER. */
#define ACL_USER_OBJ 0x01
#define ACL_USER 0x02
#define ACL_GROUP_OBJ 0x04
#define ACL_GROUP 0x08
#define ACL_MASK 0x10
#define ACL_OTHER 0x20

/* Same values as one rwx digit of a file mode, so mode 0640 corresponds to owner 6, group 4, other
   0 without translation. */
#define ACL_READ 0x04
#define ACL_WRITE 0x02
#define ACL_EXECUTE 0x01

/* A marker, not an address: compare a pointer with it before dereferencing or releasing. As -3 it
   also lies in the range that error pointers use. */
#define ACL_DONT_CACHE ((struct posix_acl *)(-3UL))

/* The attribute form: a version word, then 8-byte entries. */
#define POSIX_ACL_XATTR_VERSION 0x0002
#define ACL_UNDEFINED_ID ((u32)-1)

/* With this 4-byte header a list of n entries takes 4 + 8 * n bytes: three entries make 28. */
struct posix_acl_xattr_header {
	__le32 a_version;
};

/* Fields are little-endian on every machine and need converting before use. e_id is a plain number
   that means something only within a user namespace, hence the user_ns argument of both
   conversions. */
struct posix_acl_xattr_entry {
	__le16 e_tag;
	__le16 e_perm;
	__le32 e_id;
};
/* Padding would change the stored layout and break deriving the entry count from the attribute's
   size. */
static_assert(sizeof(struct posix_acl_xattr_entry) == 8);

/* The tag selects the union member: e_uid for ACL_USER, e_gid for ACL_GROUP. For other tags
   neither holds a meaningful id. */
struct posix_acl_entry {
	short e_tag;
	unsigned short e_perm;
	union {
		kuid_t e_uid;
		kgid_t e_gid;
	};
};

/* Header and entries share one allocation, sized for a_count entries; indexing at or past a_count
   leaves it. */
struct posix_acl {
	refcount_t a_refcount;
	struct rcu_head a_rcu;
	unsigned int a_count;
	struct posix_acl_entry a_entries[];
};

extern "C" {
struct posix_acl *posix_acl_alloc(unsigned int count, gfp_t flags);
void posix_acl_init(struct posix_acl *acl, unsigned int count);
struct posix_acl *posix_acl_clone(const struct posix_acl *acl, gfp_t flags);
struct posix_acl *posix_acl_from_mode(umode_t mode, gfp_t flags);
struct posix_acl *posix_acl_from_xattr(struct user_namespace *user_ns, const void *value, size_t size);
int posix_acl_to_xattr(struct user_namespace *user_ns, const struct posix_acl *acl, void *buffer, size_t size);
int posix_acl_valid(struct user_namespace *user_ns, const struct posix_acl *acl);
int posix_acl_permission(struct mnt_idmap *idmap, struct inode *inode, const struct posix_acl *acl, int want);
int posix_acl_equiv_mode(const struct posix_acl *acl, umode_t *mode_p);
int posix_acl_update_mode(struct mnt_idmap *idmap, struct inode *inode, umode_t *mode_p, struct posix_acl **acl);
int posix_acl_create_masq(struct posix_acl *acl, umode_t *mode_p);
int posix_acl_create(struct inode *dir, umode_t *mode, struct posix_acl **default_acl, struct posix_acl **acl);
int posix_acl_chmod(struct mnt_idmap *idmap, struct dentry *dentry, umode_t mode);
int __posix_acl_chmod(struct posix_acl **acl, gfp_t gfp, umode_t mode);
int __posix_acl_create(struct posix_acl **acl, gfp_t gfp, umode_t *mode_p);
int simple_acl_create(struct inode *dir, struct inode *inode);
int simple_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, struct posix_acl *acl, int type);
struct posix_acl *get_cached_acl(struct inode *inode, int type);
/* For walkers inside an RCU read section, the reason a list carries a_rcu beside its count. */
struct posix_acl *get_cached_acl_rcu(struct inode *inode, int type);
void set_cached_acl(struct inode *inode, int type, struct posix_acl *acl);
void forget_cached_acl(struct inode *inode, int type);
void forget_all_cached_acls(struct inode *inode);
struct posix_acl *get_inode_acl(struct inode *inode, int type);
int set_posix_acl(struct mnt_idmap *idmap, struct dentry *dentry, int type, struct posix_acl *acl);
int vfs_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name, struct posix_acl *kacl);
struct posix_acl *vfs_get_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name);
int vfs_remove_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name);
int posix_acl_listxattr(struct inode *inode, char **buffer, ssize_t *remaining_size);
/* Whether a file system with these handlers lists the two ACL names: when
 * it has access-control lists at all. */
bool posix_acl_xattr_list(struct dentry *dentry);
extern const struct xattr_handler nop_posix_acl_access;
extern const struct xattr_handler nop_posix_acl_default;
void posix_acl_release(struct posix_acl *acl);
/* The access-control-list step of the mode check: 0, -EACCES, -ECHILD,
 * or -EAGAIN when the inode has no list. */
int check_acl(struct mnt_idmap *idmap, struct inode *inode, int mask);
/* The two access-control-list attribute names, routed here by the
 * extended-attribute calls. */
int do_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name, const void *kvalue,
	       size_t size);
ssize_t do_get_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name, void *kvalue, size_t size);
}
