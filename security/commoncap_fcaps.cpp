// File capabilities: the "security.capability" record of a program file,
// read at execution, converted when written and when read back, and the
// capability rule for writing and removing "security." attributes.
//
// A revision-3 record names the user that counts as root for its
// capabilities, so that a user namespace's root may own file capabilities
// valid only inside that namespace; readers see the record in the form
// their own namespace can express.
#include <korvu/byteorder.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_super.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>
#include <korvu/xattr.h>

// Reads, checks and translates the stored capability record. For execution, the reader turns it
// into CPU-order sets, or reports that it has none usable by the current namespace. On a write,
// conversion maps the record's root id from the writer's namespace through the mount's id map into
// the file system's namespace; reading back maps it the other way and picks the revision to
// return. The remaining functions settle who may set or remove the attribute, and drop it when
// asked.
static const char XATTR_CAPS_SUFFIX[] = "capability";

/* Whether root, a kernel id, is user 0 of the caller's namespace or of
 * one of its ancestors. */
static bool rootid_owns_currentns(vfsuid_t rootvuid)
{
	if (!vfsuid_valid(rootvuid))
		return false;
	kuid_t root = vfsuid_into_kuid(rootvuid);
	// The walk tests init_user_ns before giving up there, so it always ends. If the current
	// namespace maps 0 to kernel id 100000, root 100000 matches at the first step. An id a
	// namespace doesn't map gives (uid_t)-1, which never matches 0.
	for (struct user_namespace *ns = current_user_ns();; ns = ns->parent) {
		if (from_kuid(ns, root) == 0)
			return true;
		if (ns == &init_user_ns)
			return false;
	}
}

static bool validheader(size_t size, const struct vfs_cap_data *cap)
{
	u32 rev = le32_to_cpu(cap->magic_etc) & VFS_CAP_REVISION_MASK;

	// Revision 1 is refused here, so it can't be newly written, although get_vfs_caps_from_disk
	// still accepts it.
	return (size == XATTR_CAPS_SZ_2 && rev == VFS_CAP_REVISION_2) ||
	       (size == XATTR_CAPS_SZ_3 && rev == VFS_CAP_REVISION_3);
}

// Joins two 32-bit words: low 1 and high 2 give 0x200000001 before masking. Revision 1 has no high
// words, so wide is false and high is ignored. Bits outside CAP_VALID_MASK are dropped silently.
static kernel_cap_t caps_of(u32 low, u32 high, bool wide)
{
	u64 v = low;
	if (wide)
		v |= (u64)high << 32;
	return kernel_cap_t{v & CAP_VALID_MASK};
}

extern "C" {

int get_vfs_caps_from_disk(struct mnt_idmap *idmap, const struct dentry *dentry, struct cpu_vfs_cap_data *cpu_caps)
{
	struct inode *inode = d_backing_inode(dentry);
	struct vfs_ns_cap_data data;
	bool wide;

	// Later failures can still leave magic_etc filled in, so callers must go by the return value
	// and not by the contents.
	memset(cpu_caps, 0, sizeof(*cpu_caps));
	if (!inode)
		return -ENODATA;
	struct user_namespace *fs_ns = inode->i_sb->s_user_ns;
	int size = __vfs_getxattr(const_cast<struct dentry *>(dentry), inode, XATTR_NAME_CAPS, &data, sizeof(data));
	// No attribute support counts as no attribute. get_file_caps lets the execution go on without
	// file capabilities for -ENODATA, while other errors refuse it.
	if (size == -ENODATA || size == -EOPNOTSUPP)
		return -ENODATA;
	if (size < 0)
		return size;
	if ((size_t)size < sizeof(data.magic_etc))
		return -EINVAL;

	u32 magic_etc = le32_to_cpu(data.magic_etc);
	cpu_caps->magic_etc = magic_etc;
	// Revisions 1 and 2 store no root id, so the root of the file system's namespace stands in;
	// only revision 3 replaces it.
	kuid_t rootkuid = make_kuid(fs_ns, 0);
	switch (magic_etc & VFS_CAP_REVISION_MASK) {
	case VFS_CAP_REVISION_1:
		if ((size_t)size != XATTR_CAPS_SZ_1)
			return -EINVAL;
		wide = false;
		break;
	case VFS_CAP_REVISION_2:
		if ((size_t)size != XATTR_CAPS_SZ_2)
			return -EINVAL;
		wide = true;
		break;
	case VFS_CAP_REVISION_3:
		if ((size_t)size != XATTR_CAPS_SZ_3)
			return -EINVAL;
		rootkuid = make_kuid(fs_ns, le32_to_cpu(data.rootid));
		wide = true;
		break;
	default:
		return -EINVAL;
	}

	vfsuid_t rootvfsuid = make_vfsuid(idmap, fs_ns, rootkuid);
	if (!vfsuid_valid(rootvfsuid))
		return -ENODATA;
	// A record meant for an unrelated namespace is treated as absent, so the program still runs,
	// only without these capabilities.
	if (!rootid_owns_currentns(rootvfsuid))
		return -ENODATA;

	cpu_caps->permitted = caps_of(le32_to_cpu(data.data[0].permitted), le32_to_cpu(data.data[1].permitted), wide);
	cpu_caps->inheritable =
		caps_of(le32_to_cpu(data.data[0].inheritable), le32_to_cpu(data.data[1].inheritable), wide);
	cpu_caps->rootid = vfsuid_into_kuid(rootvfsuid);
	return 0;
}

// Returns the size to store, or a negative error. On success *ivalue is either untouched or points
// to a newly allocated record that the caller must free; the original buffer is not freed here.
int cap_convert_nscap(struct mnt_idmap *idmap, struct dentry *dentry, const void **ivalue, size_t size)
{
	const struct vfs_ns_cap_data *nscap = static_cast<const struct vfs_ns_cap_data *>(*ivalue);
	struct inode *inode = d_backing_inode(dentry);
	struct user_namespace *task_ns = current_user_ns(), *fs_ns = inode->i_sb->s_user_ns;

	if (!*ivalue)
		return -EINVAL;
	if (!validheader(size, reinterpret_cast<const struct vfs_cap_data *>(nscap)))
		return -EINVAL;
	if (!capable_wrt_inode_uidgid(idmap, inode, CAP_SETFCAP))
		return -EPERM;
	// Only a writer with CAP_SETFCAP over the whole file system, on a mount without id mapping,
	// keeps the revision-2 form. Everything else is stored as revision 3, tied to a root id.
	if (size == XATTR_CAPS_SZ_2 && idmap == &nop_mnt_idmap && ns_capable(fs_ns, CAP_SETFCAP))
		return (int)size;

	uid_t nsrootid = size == XATTR_CAPS_SZ_3 ? le32_to_cpu(nscap->rootid) : 0;
	kuid_t rootid = make_kuid(task_ns, nsrootid);
	if (!uid_valid(rootid))
		return -EINVAL;
	// For example, a writer whose namespace maps 0 to 100000 passes root id 0. With no id mapping
	// and a file system owned by the initial namespace, 100000 is stored.
	rootid = from_vfsuid(idmap, fs_ns, VFSUIDT_INIT(rootid));
	if (!uid_valid(rootid))
		return -EINVAL;
	uid_t fs_rootid = from_kuid(fs_ns, rootid);
	if (fs_rootid == (uid_t)-1)
		return -EINVAL;

	struct vfs_ns_cap_data *out = static_cast<struct vfs_ns_cap_data *>(kmalloc(sizeof(*out), GFP_ATOMIC));
	if (!out)
		return -ENOMEM;
	out->rootid = cpu_to_le32(fs_rootid);
	u32 effective = le32_to_cpu(nscap->magic_etc) & VFS_CAP_FLAGS_EFFECTIVE;
	out->magic_etc = cpu_to_le32(VFS_CAP_REVISION_3 | effective);
	// Both revisions lay out the capability words alike, with the root id after them, so this copy
	// suits either input size.
	memcpy(&out->data, &nscap->data, sizeof(out->data));
	*ivalue = out;
	return (int)sizeof(*out);
}

int cap_inode_getsecurity(struct mnt_idmap *idmap, struct inode *inode, const char *name, void **buffer, bool alloc)
{
	if (strcmp(name, XATTR_CAPS_SUFFIX))
		return -EOPNOTSUPP;

	// The attribute read needs a dentry but only the inode is given, so any alias serves. Its
	// reference must be dropped on every path.
	struct dentry *dentry = d_find_any_alias(inode);
	if (!dentry)
		return -EINVAL;
	char *tmpbuf = static_cast<char *>(kmalloc(sizeof(struct vfs_ns_cap_data), GFP_NOFS));
	if (!tmpbuf) {
		dput(dentry);
		return -ENOMEM;
	}
	int size = __vfs_getxattr(dentry, inode, XATTR_NAME_CAPS, tmpbuf, sizeof(struct vfs_ns_cap_data));
	dput(dentry);
	if (size < 0) {
		kfree(tmpbuf);
		return size;
	}

	struct user_namespace *fs_ns = inode->i_sb->s_user_ns;
	struct vfs_ns_cap_data *nscap = reinterpret_cast<struct vfs_ns_cap_data *>(tmpbuf);
	struct vfs_cap_data *cap = reinterpret_cast<struct vfs_cap_data *>(tmpbuf);
	uid_t root;
	int ret;

	if ((size_t)size == XATTR_CAPS_SZ_2 && (le32_to_cpu(cap->magic_etc) & VFS_CAP_REVISION_MASK) == VFS_CAP_REVISION_2)
		root = 0;
	else if ((size_t)size == XATTR_CAPS_SZ_3 &&
		 (le32_to_cpu(nscap->magic_etc) & VFS_CAP_REVISION_MASK) == VFS_CAP_REVISION_3)
		root = le32_to_cpu(nscap->rootid);
	else {
		ret = -EINVAL;
		goto out_free;
	}

	{
		kuid_t kroot = make_kuid(fs_ns, root);
		vfsuid_t vfsroot = make_vfsuid(idmap, fs_ns, kroot);
		uid_t mappedroot = from_kuid(current_user_ns(), vfsuid_into_kuid(vfsroot));
		u32 effective = le32_to_cpu(cap->magic_etc) & VFS_CAP_FLAGS_EFFECTIVE;

		// With 100000 stored on an initial-namespace file system, an initial-namespace reader gets
		// 100000 and revision 3; a reader whose namespace maps 0 to 100000 gets 0 and falls
		// through to the plain form.
		if (mappedroot != (uid_t)-1 && mappedroot != 0) {
			/* A root of its own namespace: the reader sees whose. */
			ret = (int)sizeof(struct vfs_ns_cap_data);
			if (!alloc)
				goto out_free;
			if ((size_t)size == XATTR_CAPS_SZ_3) {
				nscap->rootid = cpu_to_le32(mappedroot);
				*buffer = tmpbuf;
				// Ownership has passed to the caller; clearing the pointer makes the kfree at the
				// shared exit do nothing.
				tmpbuf = nullptr;
				goto out_free;
			}
			struct vfs_ns_cap_data *n = static_cast<struct vfs_ns_cap_data *>(kzalloc(sizeof(*n), GFP_ATOMIC));
			if (!n) {
				ret = -ENOMEM;
				goto out_free;
			}
			n->magic_etc = cpu_to_le32(VFS_CAP_REVISION_3 | effective);
			memcpy(&n->data, &cap->data, sizeof(n->data));
			n->rootid = cpu_to_le32(mappedroot);
			*buffer = n;
			goto out_free;
		}

		// An unmapped root also arrives here. It passes if it is an ancestor's root; otherwise the
		// reader's namespace has no way to express it.
		if (!rootid_owns_currentns(vfsroot)) {
			ret = -EOVERFLOW;
			goto out_free;
		}
		/* Root of the reader's namespace or an ancestor's: the plain form. */
		ret = (int)sizeof(struct vfs_cap_data);
		if (!alloc)
			goto out_free;
		if ((size_t)size == XATTR_CAPS_SZ_2) {
			*buffer = tmpbuf;
			tmpbuf = nullptr;
			goto out_free;
		}
		struct vfs_cap_data *c = static_cast<struct vfs_cap_data *>(kmalloc(sizeof(*c), GFP_ATOMIC));
		if (!c) {
			ret = -ENOMEM;
			goto out_free;
		}
		c->magic_etc = cpu_to_le32(VFS_CAP_REVISION_2 | effective);
		memcpy(&c->data, &nscap->data, sizeof(c->data));
		*buffer = c;
	}
out_free:
	kfree(tmpbuf);
	return ret;
}

int cap_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
	if (strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN))
		return 0;
	/* The capability record's own rule is applied when it is converted. */
	if (!strcmp(name, XATTR_NAME_CAPS))
		return 0;
	return ns_capable(dentry->d_sb->s_user_ns, CAP_SYS_ADMIN) ? 0 : -EPERM;
}

int cap_inode_removexattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name)
{
	if (strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN))
		return 0;
	if (!strcmp(name, XATTR_NAME_CAPS)) {
		struct inode *inode = d_backing_inode(dentry);
		if (!inode)
			return -EINVAL;
		// Removal involves no conversion, so the CAP_SETFCAP check has to be made here.
		return capable_wrt_inode_uidgid(idmap, inode, CAP_SETFCAP) ? 0 : -EPERM;
	}
	return ns_capable(dentry->d_sb->s_user_ns, CAP_SYS_ADMIN) ? 0 : -EPERM;
}

int cap_inode_need_killpriv(struct dentry *dentry)
{
	struct inode *inode = d_backing_inode(dentry);

	// A null buffer of size 0 asks only for the length. Errors and an empty attribute both count
	// as nothing to remove.
	return __vfs_getxattr(dentry, inode, XATTR_NAME_CAPS, nullptr, 0) > 0;
}

int cap_inode_killpriv(struct mnt_idmap *idmap, struct dentry *dentry)
{
	int error = __vfs_removexattr(idmap, dentry, XATTR_NAME_CAPS);

	return error == -EOPNOTSUPP ? 0 : error;
}

} // extern "C"
