/* kernfs symbolic links: a node that names another node of the same
 * hierarchy, read back as a relative path ("../../class/net/lo"), so that
 * the link stays right wherever the hierarchy is mounted. */
#include <korvu/delayed_call.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "kernfs-internal.h"

struct kernfs_node *kernfs_create_link(struct kernfs_node *parent, const char *name, struct kernfs_node *target)
{
	kuid_t uid = GLOBAL_ROOT_UID;
	kgid_t gid = GLOBAL_ROOT_GID;

	if (target->iattr) {
		uid = target->iattr->ia_uid;
		gid = target->iattr->ia_gid;
	}

	struct kernfs_node *kn = kernfs_new_node(parent, name, S_IFLNK | 0777, uid, gid, KERNFS_LINK);
	if (!kn)
		return (struct kernfs_node *)ERR_PTR(-ENOMEM);

	if (kernfs_ns_enabled(parent))
		kn->ns = target->ns;
	kn->symlink.target_kn = target;
	kernfs_get(target); /* held by the link, put when it is freed */

	int error = kernfs_add_one(kn);
	if (!error)
		return kn;
	kernfs_put(kn);
	return (struct kernfs_node *)ERR_PTR(error);
}

/* Whether base is target or one of its ancestors. */
static bool kernfs_is_ancestor(const struct kernfs_node *base, const struct kernfs_node *target)
{
	for (const struct kernfs_node *kn = target; kn; kn = kn->parent)
		if (kn == base)
			return true;
	return false;
}

/* Writes the relative path from directory parent to target into the
 * PATH_MAX-byte buffer path. Caller holds kernfs_rwsem for reading. */
static int kernfs_get_target_path(struct kernfs_node *parent, struct kernfs_node *target, char *path)
{
	struct kernfs_node *base = parent;
	char *s = path;

	/* Climb from the link's directory to the first common ancestor. */
	while (base->parent) {
		if (kernfs_is_ancestor(base, target->parent))
			break;
		if ((s - path) + 3 >= PATH_MAX)
			return -ENAMETOOLONG;
		memcpy(s, "../", 3);
		s += 3;
		base = base->parent;
	}

	/* The target's path below that ancestor, built from the end. */
	size_t len = 0;
	for (struct kernfs_node *kn = target; kn->parent && kn != base; kn = kn->parent)
		len += strlen(kn->name) + 1;
	if (len < 2)
		return -EINVAL;
	len--;
	if ((size_t)(s - path) + len >= PATH_MAX)
		return -ENAMETOOLONG;

	char *end = s + len;
	*end = '\0';
	for (struct kernfs_node *kn = target; kn->parent && kn != base; kn = kn->parent) {
		size_t slen = strlen(kn->name);
		end -= slen;
		memcpy(end, kn->name, slen);
		if (end > s)
			*--end = '/';
	}
	return 0;
}

const char *kernfs_iop_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	if (!dentry)
		return (const char *)ERR_PTR(-ECHILD);

	char *body = (char *)kzalloc(PATH_MAX, GFP_KERNEL);
	if (!body)
		return (const char *)ERR_PTR(-ENOMEM);

	struct kernfs_node *kn = kernfs_dentry_node(dentry);
	struct kernfs_node *parent = kn->parent;
	struct kernfs_node *target = kn->symlink.target_kn;
	struct kernfs_root *root = kernfs_root_of(parent);

	down_read(&root->kernfs_rwsem);
	int error = kernfs_get_target_path(parent, target, body);
	up_read(&root->kernfs_rwsem);

	if (error < 0) {
		kfree(body);
		return (const char *)ERR_PTR(error);
	}
	set_delayed_call(done, kfree_link, body);
	return body;
}

const struct inode_operations kernfs_symlink_iops = {
	.get_link = kernfs_iop_get_link,
	.permission = kernfs_iop_permission,
	.setattr = kernfs_iop_setattr,
	.getattr = kernfs_iop_getattr,
	.listxattr = kernfs_iop_listxattr,
};
