/*
 * zid4's POSIX access-control lists: an inode's access list and a
 * directory's default list are stored as attributes with an empty name
 * in indexes 2 and 3, in a compact form of their own (a version word,
 * then 4-byte entries for the owner, owning group, mask and other, and
 * 8-byte entries carrying the id of a named user or group). Lists are
 * set through the VFS, inherited by new inodes, and new inodes get their
 * initial security labels here too.
 */
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/posix_acl.h>
#include <korvu/quota.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>

#include "mballoc.h"
#include "xattr.h"

/* The stored size of a list of count entries: four short ones at most. */
static size_t zid4_acl_size(int count)
{
	// A named entry requires a mask, so a valid list longer than four holds exactly four short
	// entries and the rest are named. Five entries take 4 + 16 + 8 = 28 bytes.
	if (count <= 4)
		return sizeof(struct zid4_acl_header) + (size_t)count * sizeof(struct zid4_acl_entry_short);
	return sizeof(struct zid4_acl_header) + 4 * sizeof(struct zid4_acl_entry_short) +
	       (size_t)(count - 4) * sizeof(struct zid4_acl_entry);
}

/* The entry count of a stored size, or -1 for a size no list has. */
static int zid4_acl_count(size_t size)
{
	// The caller must have checked that size covers the header, or this unsigned subtraction
	// wraps.
	size -= sizeof(struct zid4_acl_header);
	size_t s = size - 4 * sizeof(struct zid4_acl_entry_short);
	// A negative s means fewer than four short entries' worth of bytes, so every entry must be
	// short: 12 bytes give s = -4 and a count of 3. A remainder means a torn entry.
	if ((ssize_t)s < 0) {
		if (size % sizeof(struct zid4_acl_entry_short))
			return -1;
		return (int)(size / sizeof(struct zid4_acl_entry_short));
	}
	if (s % sizeof(struct zid4_acl_entry))
		return -1;
	// With 24 bytes after the header, s is 8, which makes one named entry on top of the four short
	// ones, so 5.
	return (int)(s / sizeof(struct zid4_acl_entry) + 4);
}

// Parses a stored list into a newly allocated one that the caller must release. A null value or a
// list with no entries gives nullptr; a malformed one gives -EINVAL.
static struct posix_acl *zid4_acl_from_disk(const void *value, size_t size)
{
	const char *end = (const char *)value + size;
	if (!value)
		return nullptr;
	if (size < sizeof(struct zid4_acl_header))
		return (struct posix_acl *)ERR_PTR(-EINVAL);
	if (((const struct zid4_acl_header *)value)->a_version != cpu_to_le32(ZID4_ACL_VERSION))
		return (struct posix_acl *)ERR_PTR(-EINVAL);
	value = (const char *)value + sizeof(struct zid4_acl_header);
	// The count is only inferred from the size, so the loop below still has to check each entry
	// against end as the tags reveal the real lengths.
	int count = zid4_acl_count(size);
	if (count < 0)
		return (struct posix_acl *)ERR_PTR(-EINVAL);
	if (count == 0)
		return nullptr;
	struct posix_acl *acl = posix_acl_alloc((unsigned int)count, GFP_NOFS);
	if (!acl)
		return (struct posix_acl *)ERR_PTR(-ENOMEM);
	for (int n = 0; n < count; n++) {
		const struct zid4_acl_entry *entry = (const struct zid4_acl_entry *)value;
		// Tag and permissions lie in the short form's bytes, so these must be present before the
		// tag can be read, even though the pointer has the longer type.
		if ((const char *)value + sizeof(struct zid4_acl_entry_short) > end)
			goto fail;
		acl->a_entries[n].e_tag = (short)le16_to_cpu(entry->e_tag);
		acl->a_entries[n].e_perm = le16_to_cpu(entry->e_perm);
		switch (acl->a_entries[n].e_tag) {
		case ACL_USER_OBJ:
		case ACL_GROUP_OBJ:
		case ACL_MASK:
		case ACL_OTHER:
			value = (const char *)value + sizeof(struct zid4_acl_entry_short);
			break;
		case ACL_USER:
			value = (const char *)value + sizeof(struct zid4_acl_entry);
			// The id lies beyond the short form, so the full entry is checked against end before
			// e_id is read.
			if ((const char *)value > end)
				goto fail;
			acl->a_entries[n].e_uid = make_kuid(&init_user_ns, le32_to_cpu(entry->e_id));
			break;
		case ACL_GROUP:
			value = (const char *)value + sizeof(struct zid4_acl_entry);
			if ((const char *)value > end)
				goto fail;
			acl->a_entries[n].e_gid = make_kgid(&init_user_ns, le32_to_cpu(entry->e_id));
			break;
		default:
			goto fail;
		}
	}
	// The entries must use up the value exactly. A 24-byte body is counted as 5 entries, but five
	// short ones would end at byte 20 and are rejected here.
	if ((const char *)value != end)
		goto fail;
	return acl;
fail:
	posix_acl_release(acl);
	return (struct posix_acl *)ERR_PTR(-EINVAL);
}

// Builds the stored form in a buffer the caller frees, and sets *size to the compact length, which
// can be less than what was allocated.
static void *zid4_acl_to_disk(const struct posix_acl *acl, size_t *size)
{
	*size = zid4_acl_size((int)acl->a_count);
	// Room is taken as if every entry were a long one, so writing through the long entry type
	// stays in bounds. Four short entries allocate 36 bytes but store 20.
	char *buf = (char *)kmalloc(sizeof(struct zid4_acl_header) + acl->a_count * sizeof(struct zid4_acl_entry),
				    GFP_NOFS);
	if (!buf)
		return ERR_PTR(-ENOMEM);
	((struct zid4_acl_header *)buf)->a_version = cpu_to_le32(ZID4_ACL_VERSION);
	char *e = buf + sizeof(struct zid4_acl_header);
	for (unsigned int n = 0; n < acl->a_count; n++) {
		const struct posix_acl_entry *acl_e = &acl->a_entries[n];
		struct zid4_acl_entry *entry = (struct zid4_acl_entry *)e;
		entry->e_tag = cpu_to_le16((u16)acl_e->e_tag);
		entry->e_perm = cpu_to_le16(acl_e->e_perm);
		switch (acl_e->e_tag) {
		case ACL_USER:
			entry->e_id = cpu_to_le32(from_kuid(&init_user_ns, acl_e->e_uid));
			e += sizeof(struct zid4_acl_entry);
			break;
		case ACL_GROUP:
			entry->e_id = cpu_to_le32(from_kgid(&init_user_ns, acl_e->e_gid));
			e += sizeof(struct zid4_acl_entry);
			break;
		case ACL_USER_OBJ:
		case ACL_GROUP_OBJ:
		case ACL_MASK:
		case ACL_OTHER:
			e += sizeof(struct zid4_acl_entry_short);
			break;
		// An unknown tag has no stored form, so the whole conversion fails and nothing partial
		// gets out.
		default:
			kfree(buf);
			return ERR_PTR(-EINVAL);
		}
	}
	return buf;
}

struct posix_acl *zid4_get_acl(struct inode *inode, int type, bool rcu)
{
	int name_index;
	// The lookup below allocates and may sleep, which an RCU path walk must not do; -ECHILD makes
	// the VFS try again outside RCU.
	if (rcu)
		return (struct posix_acl *)ERR_PTR(-ECHILD);
	switch (type) {
	case ACL_TYPE_ACCESS:
		name_index = ZID4_XATTR_INDEX_POSIX_ACL_ACCESS;
		break;
	case ACL_TYPE_DEFAULT:
		name_index = ZID4_XATTR_INDEX_POSIX_ACL_DEFAULT;
		break;
	default:
		BUG();
	}
	char *value = nullptr;
	// The first call, without a buffer, only asks for the length. If the second call fails, for
	// instance because the value changed in between, its error reaches the caller.
	int retval = zid4_xattr_get(inode, name_index, "", nullptr, 0);
	if (retval > 0) {
		value = (char *)kmalloc((size_t)retval, GFP_NOFS);
		if (!value)
			return (struct posix_acl *)ERR_PTR(-ENOMEM);
		retval = zid4_xattr_get(inode, name_index, "", value, (size_t)retval);
	}
	struct posix_acl *acl;
	// A missing attribute, or a filesystem without attribute support, counts as having no list
	// rather than as an error. A zero length also ends up as a null pointer, through ERR_PTR(0).
	if (retval > 0)
		acl = zid4_acl_from_disk(value, (size_t)retval);
	else if (retval == -ENODATA || retval == -ENOSYS)
		acl = nullptr;
	else
		acl = (struct posix_acl *)ERR_PTR(retval);
	kfree(value);
	return acl;
}

// Stores or, with a null acl, clears one list inside the caller's running transaction. The caller
// keeps its own reference to acl and must release it.
int __zid4_set_acl(handle_t *handle, struct inode *inode, int type, struct posix_acl *acl, int xattr_flags)
{
	int name_index;
	void *value = nullptr;
	size_t size = 0;

	switch (type) {
	case ACL_TYPE_ACCESS:
		name_index = ZID4_XATTR_INDEX_POSIX_ACL_ACCESS;
		break;
	case ACL_TYPE_DEFAULT:
		name_index = ZID4_XATTR_INDEX_POSIX_ACL_DEFAULT;
		// Only directories have a default list. Setting one elsewhere is refused, but clearing one
		// succeeds because there is nothing to remove.
		if (!S_ISDIR(inode->i_mode))
			return acl ? -EACCES : 0;
		break;
	default:
		return -EINVAL;
	}
	if (acl) {
		value = zid4_acl_to_disk(acl, &size);
		if (IS_ERR(value))
			return (int)PTR_ERR(value);
	}
	int error = zid4_xattr_set_handle(handle, inode, name_index, "", value, size, xattr_flags);
	kfree(value);
	// The cached list changes only after the store succeeded; otherwise permission checks would
	// use a list that was not saved.
	if (!error)
		set_cached_acl(inode, type, acl);
	return error;
}

int zid4_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, struct posix_acl *acl, int type)
{
	struct inode *inode = d_inode(dentry);
	struct super_block *sb = inode->i_sb;
	int error, retries = 0, credits;
	size_t acl_size = acl ? zid4_acl_size((int)acl->a_count) : 0;

	// Quota is set up before a transaction is opened, and once for all attempts.
	error = dquot_initialize(inode);
	if (error)
		return error;
retry:
	error = zid4_xattr_set_credits(inode, acl_size, false, &credits);
	if (error)
		return error;
	handle_t *handle = __zid4_journal_start_sb(inode, sb, __LINE__, ZID4_HT_XATTR, credits, 0,
						   8 << ZID4_SB(sb)->s_cluster_bits);
	if (IS_ERR(handle))
		return (int)PTR_ERR(handle);
	// The new mode is worked out in a local copy, so a failure to store the list leaves the
	// inode's mode as it was.
	umode_t mode = inode->i_mode;
	bool update_mode = false;
	if (type == ACL_TYPE_ACCESS && acl) {
		/* A list the mode bits express fully is not stored. */
		error = posix_acl_update_mode(idmap, inode, &mode, &acl);
		if (error)
			goto out_stop;
		if (mode != inode->i_mode)
			update_mode = true;
	}
	error = __zid4_set_acl(handle, inode, type, acl, 0);
	// Mode and list change under the same handle, so the journal commits them together.
	if (!error && update_mode) {
		inode->i_mode = mode;
		inode_set_ctime_current(inode);
		error = zid4_mark_inode_dirty(handle, inode);
	}
out_stop:
	__zid4_journal_stop(__func__, __LINE__, handle);
	// The handle is already stopped here, as each attempt opens its own with newly computed
	// credits.
	if (error == -ENOSPC && zid4_should_retry_alloc(sb, &retries))
		goto retry;
	return error;
}

// Gives a new inode the lists inherited from dir. posix_acl_create also adjusts i_mode in place;
// writing the inode out afterwards is left to the caller.
int zid4_init_acl(handle_t *handle, struct inode *inode, struct inode *dir)
{
	struct posix_acl *default_acl, *acl;
	int error = posix_acl_create(dir, &inode->i_mode, &default_acl, &acl);
	if (error)
		return error;
	if (default_acl) {
		// XATTR_CREATE fits because a new inode cannot have this attribute yet.
		error = __zid4_set_acl(handle, inode, ACL_TYPE_DEFAULT, default_acl, XATTR_CREATE);
		posix_acl_release(default_acl);
	} else {
		// A null cached pointer records that there is no list, so later lookups need not search
		// the attributes.
		inode->i_default_acl = nullptr;
	}
	if (acl) {
		// After an earlier error the access list is not stored, but its reference is still
		// dropped.
		if (!error)
			error = __zid4_set_acl(handle, inode, ACL_TYPE_ACCESS, acl, XATTR_CREATE);
		posix_acl_release(acl);
	} else {
		inode->i_acl = nullptr;
	}
	return error;
}

// Called back by security_inode_init_security with the labels to store; fs_info carries the
// journal handle. The array ends at an entry with a null name, and the first failure stops the
// loop.
int zid4_initxattrs(struct inode *inode, const struct xattr *xattr_array, void *fs_info)
{
	handle_t *handle = (handle_t *)fs_info;
	int err = 0;
	for (const struct xattr *xattr = xattr_array; xattr->name; xattr++) {
		err = zid4_xattr_set_handle(handle, inode, ZID4_XATTR_INDEX_SECURITY, xattr->name, xattr->value,
					    xattr->value_len, XATTR_CREATE);
		if (err < 0)
			break;
	}
	return err;
}

int zid4_init_security(handle_t *handle, struct inode *inode, struct inode *dir, const struct qstr *qstr)
{
	return security_inode_init_security(inode, dir, qstr, &zid4_initxattrs, handle);
}
