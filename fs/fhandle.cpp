// Which dentries a decoded file handle may yield to a caller that is not
// globally privileged.
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/exportfs.h>
#include <korvu/fs.h>
#include <korvu/mount.h>

extern "C" int vfs_dentry_acceptable(void *context, struct dentry *dentry)
{
	auto *ctx = (struct handle_to_path_ctx *)context;
	struct user_namespace *user_ns = current_user_ns();
	struct dentry *root = ctx->root.dentry;
	struct mnt_idmap *idmap;
	struct dentry *d;
	int retval = 0;

	if (!root || !ctx->flags)
		return 1;

	idmap = mnt_idmap(ctx->root.mnt);
	if (!privileged_wrt_inode_uidgid(user_ns, idmap, dentry->d_inode))
		return 0;

	/* Every directory on the way up must be one the caller could have
	 * passed. No rename lock: the answer only approximates whether the
	 * caller could have reached the file. */
	d = dget(dentry);
	while (d != root && !IS_ROOT(d)) {
		struct dentry *parent = dget_parent(d);

		if (!privileged_wrt_inode_uidgid(user_ns, idmap, parent->d_inode)) {
			dput(parent);
			goto out;
		}
		dput(d);
		d = parent;
	}

	if (!(ctx->flags & HANDLE_CHECK_SUBTREE) || d == root)
		retval = 1;
	WARN_ON_ONCE(d != root && d != root->d_sb->s_root);
out:
	dput(d);
	return retval;
}
