// Stashed dentries: one dentry per kernel object (a namespace, a process
// identifier) on an internal pseudo file system, found again through a
// pointer the object keeps, without keeping the dentry alive.
//
// The stash is read under RCU and changed only by compare-and-exchange.
// A dentry whose count is dead is never handed out, so a final release
// racing with a new open either shares the old dentry or installs a new
// one. Such dentries die on their last reference (always_delete_dentry),
// and their d_prune clears the stash.
#include <korvu/atomic.h>
#include <korvu/bug.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/lockref.h>
#include <korvu/mount.h>
#include <korvu/rcupdate.h>
#include <korvu/stat.h>

/* The stashed dentry with a new reference, or NULL when there is none or
 * it is dying. */
static struct dentry *stashed_dentry_get(struct dentry **stashed)
{
	struct dentry *dentry;

	rcu_read_lock();
	dentry = READ_ONCE(*stashed);
	if (dentry && !lockref_get_not_dead(&dentry->d_lockref))
		dentry = nullptr;
	rcu_read_unlock();
	return dentry;
}

static struct dentry *prepare_anon_dentry(struct dentry **stashed, struct super_block *sb, void *data)
{
	const struct stashed_operations *sops = (const struct stashed_operations *)sb->s_fs_info;
	struct dentry *dentry;
	struct inode *inode;
	int ret;

	inode = new_inode_pseudo(sb);
	if (!inode) {
		sops->put_data(data);
		return (struct dentry *)ERR_PTR(-ENOMEM);
	}
	inode->i_flags |= S_IMMUTABLE;
	inode->i_mode = S_IFREG;
	simple_inode_init_ts(inode);

	ret = sops->init_inode(inode, data);
	if (ret < 0) {
		/* Eviction releases the object the inode now holds. */
		iput(inode);
		return (struct dentry *)ERR_PTR(ret);
	}
	/* The file system may add bits, never take the type or the flag. */
	WARN_ON_ONCE(!S_ISREG(inode->i_mode));
	WARN_ON_ONCE(!IS_IMMUTABLE(inode));

	dentry = d_alloc_anon(sb);
	if (!dentry) {
		iput(inode);
		return (struct dentry *)ERR_PTR(-ENOMEM);
	}
	dentry->d_fsdata = stashed;
	d_instantiate(dentry, inode);
	return dentry;
}

/* Publishes dentry in the stash, or returns the live dentry another
 * opener published first (and drops the one given). */
static struct dentry *stash_dentry(struct dentry **stashed, struct dentry *dentry)
{
	for (;;) {
		struct dentry *old;

		rcu_read_lock();
		old = cmpxchg(stashed, (struct dentry *)nullptr, dentry);
		if (likely(!old)) {
			rcu_read_unlock();
			return dentry;
		}
		if (lockref_get_not_dead(&old->d_lockref)) {
			rcu_read_unlock();
			dput(dentry);
			return old;
		}
		/* The old one is dying: replace it unless the stash moved. */
		if (cmpxchg(stashed, old, dentry) == old) {
			rcu_read_unlock();
			return dentry;
		}
		rcu_read_unlock();
	}
}

extern "C" {

int path_from_stashed(struct dentry **stashed, struct vfsmount *mnt, void *data, struct path *path)
{
	const struct stashed_operations *sops = (const struct stashed_operations *)mnt->mnt_sb->s_fs_info;
	struct dentry *dentry;

	dentry = stashed_dentry_get(stashed);
	if (dentry) {
		sops->put_data(data);
	} else {
		dentry = prepare_anon_dentry(stashed, mnt->mnt_sb, data);
		if (IS_ERR(dentry))
			return (int)PTR_ERR(dentry);
		dentry = stash_dentry(stashed, dentry);
	}
	WARN_ON_ONCE(dentry->d_fsdata != stashed);
	WARN_ON_ONCE(d_inode(dentry)->i_private != data);
	path->dentry = dentry;
	path->mnt = mntget(mnt);
	return 0;
}

void stashed_dentry_prune(struct dentry *dentry)
{
	struct dentry **stashed = (struct dentry **)dentry->d_fsdata;

	if (WARN_ON_ONCE(!stashed))
		return;
	if (!dentry->d_inode)
		return;
	/* A stash that already points elsewhere is left alone. */
	cmpxchg(stashed, dentry, (struct dentry *)nullptr);
}

} // extern "C"
