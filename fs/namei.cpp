// The path walk: from a name to a (mount, dentry) pair, one component at a
// time.
//
// A walk first runs in RCU mode: it takes no reference and no lock, and
// proves what it read with sequence counts (each dentry's d_seq, the
// mount_lock and rename_lock sequences sampled at the start, the task's
// fs_struct sequence for its root and working directory). When it has to
// sleep (a cache miss, a revalidation, an automount, a symlink body that
// needs the dentry) it converts in place to reference mode by taking
// references that the sampled counts still vouch for; when a count moved
// or a reference cannot be taken, it gives up with -ECHILD and the whole
// walk is run again in reference mode. A third run with LOOKUP_REVAL
// follows a stale handle.
//
// A walk never goes back to RCU mode. In reference mode it holds a
// reference on the position, on every stacked symlink and, with
// ND_ROOT_GRABBED, on the root; terminate_walk drops exactly those, also
// after a failed conversion, which leaves behind only what it could take.
//
// Nested walks of one task (a symlink body that itself runs a walk, a
// magic link) chain through nameidata->saved; current->nameidata is the
// innermost and shares its symlink count with the ones outside.
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/fs_struct.h>
#include <korvu/mm.h>
#include <korvu/mount.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "mount.h"
#include "namei_internal.h"


/* The walk's component scan: whole 8-byte words, with the terminator found
 * by the has-zero-byte test on the word and on the word XOR "////////". */
namespace {

constexpr u64 ONE_BYTES = 0x0101010101010101ULL;
constexpr u64 HIGH_BITS = 0x8080808080808080ULL;
constexpr u64 SLASH_BYTES = 0x2F2F2F2F2F2F2F2FULL;

constexpr u64 has_zero(u64 w) { return (w - ONE_BYTES) & ~w & HIGH_BITS; }

#if defined(__SANITIZE_ADDRESS__)
constexpr bool may_overread = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool may_overread = false;
#else
constexpr bool may_overread = true;
#endif
#else
constexpr bool may_overread = true;
#endif

/* A little-endian word of the string at p. A word that stays inside the
 * page of its first byte is loaded whole (that page is mapped, so nothing
 * can fault); one that crosses is assembled up to the NUL, the missing
 * bytes zero. */
inline u64 load_word(const char *p)
{
	if (may_overread && ((unsigned long)p & (PAGE_SIZE - 1)) <= PAGE_SIZE - sizeof(u64)) {
		u64 w;
		__builtin_memcpy(&w, p, sizeof(w));
		return w;
	}
	u64 w = 0;
	for (unsigned int i = 0; i < sizeof(u64); i++) {
		unsigned char c = (unsigned char)p[i];
		w |= (u64)c << (8 * i);
		if (!c)
			break;
	}
	return w;
}

} // namespace

u64 hash_name(const void *salt, const char *name)
{
	u32 len = 0;

	for (;;) {
		u64 a = load_word(name + len);
		/* The lowest flagged byte is the terminator; flags above it may
		 * be false positives and do not matter. */
		u64 stop = has_zero(a) | has_zero(a ^ SLASH_BYTES);

		if (stop) {
			len += (u32)__builtin_ctzll(stop) >> 3;
			break;
		}
		len += sizeof(u64);
	}
	return hashlen_create(full_name_hash(salt, name, len), len);
}

/* Walk records and the symlink stack */

void set_nameidata(struct nameidata *p, int dfd, struct filename *name, const struct path *root)
{
	struct nameidata *old = current->nameidata;

	p->stack = p->internal;
	p->depth = 0;
	p->dfd = dfd;
	p->name = name;
	p->path.mnt = nullptr;
	p->path.dentry = nullptr;
	p->total_link_count = old ? old->total_link_count : 0;
	p->saved = old;
	current->nameidata = p;
	p->state = 0;
	if (root) {
		p->state = ND_ROOT_PRESET;
		p->root = *root;
	}
}

void restore_nameidata(void)
{
	struct nameidata *now = current->nameidata, *old = now->saved;

	current->nameidata = old;
	if (old)
		old->total_link_count = now->total_link_count;
	if (now->stack != now->internal)
		kfree(now->stack);
}

static bool nd_alloc_stack(struct nameidata *nd)
{
	struct saved *p = (struct saved *)kmalloc_array(
		MAXSYMLINKS, sizeof(struct saved), (nd->flags & LOOKUP_RCU) ? GFP_ATOMIC : GFP_KERNEL);

	if (unlikely(!p))
		return false;
	memcpy(p, nd->internal, sizeof(nd->internal));
	nd->stack = p;
	return true;
}

extern "C" {

void path_get(const struct path *path)
{
	mntget(path->mnt);
	dget(path->dentry);
}

void path_put(const struct path *path)
{
	dput(path->dentry);
	mntput(path->mnt);
}

} // extern "C"

static inline void nd_clear_path(struct path *path)
{
	path->mnt = nullptr;
	path->dentry = nullptr;
}

static void drop_links(struct nameidata *nd)
{
	for (int i = (int)nd->depth; i--;) {
		struct saved *last = nd->stack + i;

		do_delayed_call(&last->done);
		clear_delayed_call(&last->done);
	}
}

static void leave_rcu(struct nameidata *nd)
{
	nd->flags &= ~LOOKUP_RCU;
	nd->seq = nd->next_seq = 0;
	rcu_read_unlock();
}

void terminate_walk(struct nameidata *nd)
{
	drop_links(nd);
	if (!(nd->flags & LOOKUP_RCU)) {
		path_put(&nd->path);
		for (unsigned int i = 0; i < nd->depth; i++)
			path_put(&nd->stack[i].link);
		if (nd->state & ND_ROOT_GRABBED) {
			path_put(&nd->root);
			nd->state &= ~ND_ROOT_GRABBED;
		}
	} else {
		leave_rcu(nd);
	}
	nd->depth = 0;
	nd_clear_path(&nd->path);
}

/* Leaving RCU mode */

/* Takes the references of a path read in RCU mode, if the counts sampled
 * then still hold. What could be taken is kept (the rest cleared), so the
 * caller's terminate_walk releases exactly that. */
static bool __legitimize_path(struct path *path, unsigned int seq, unsigned int mseq)
{
	int res = __legitimize_mnt(path->mnt, mseq);

	if (unlikely(res)) {
		if (res > 0)
			path->mnt = nullptr;
		path->dentry = nullptr;
		return false;
	}
	if (unlikely(!lockref_get_not_dead(&path->dentry->d_lockref))) {
		path->dentry = nullptr;
		return false;
	}
	return !read_seqcount_retry(&path->dentry->d_seq, seq);
}

static bool legitimize_path(struct nameidata *nd, struct path *path, unsigned int seq)
{
	return __legitimize_path(path, seq, nd->m_seq);
}

static bool legitimize_links(struct nameidata *nd)
{
	if (unlikely(nd->flags & LOOKUP_CACHED)) {
		drop_links(nd);
		nd->depth = 0;
		return false;
	}
	for (unsigned int i = 0; i < nd->depth; i++) {
		struct saved *last = nd->stack + i;

		if (unlikely(!legitimize_path(nd, &last->link, last->seq))) {
			drop_links(nd);
			nd->depth = i + 1;
			return false;
		}
	}
	return true;
}

static bool legitimize_root(struct nameidata *nd)
{
	if (!nd->root.mnt || (nd->state & ND_ROOT_PRESET))
		return true;
	nd->state |= ND_ROOT_GRABBED;
	return legitimize_path(nd, &nd->root, nd->root_seq);
}

/* Converts the walk to reference mode. False means the walk is out of RCU
 * mode but could not keep its position; the caller returns -ECHILD. */
bool try_to_unlazy(struct nameidata *nd)
{
	struct dentry *parent = nd->path.dentry;

	BUG_ON(!(nd->flags & LOOKUP_RCU));

	if (unlikely(!legitimize_links(nd)))
		goto out1;
	if (unlikely(!legitimize_path(nd, &nd->path, nd->seq)))
		goto out;
	if (unlikely(!legitimize_root(nd)))
		goto out;
	leave_rcu(nd);
	BUG_ON(nd->inode != parent->d_inode);
	return true;

out1:
	nd_clear_path(&nd->path);
out:
	leave_rcu(nd);
	return false;
}

/* As try_to_unlazy, keeping the child the walk is stepping into as well;
 * its count against next_seq vouches for the parent too. */
static bool try_to_unlazy_next(struct nameidata *nd, struct dentry *dentry)
{
	int res;

	BUG_ON(!(nd->flags & LOOKUP_RCU));

	if (unlikely(!legitimize_links(nd)))
		goto out2;
	res = __legitimize_mnt(nd->path.mnt, nd->m_seq);
	if (unlikely(res)) {
		if (res > 0)
			goto out2;
		goto out1;
	}
	if (unlikely(!lockref_get_not_dead(&nd->path.dentry->d_lockref)))
		goto out1;
	if (unlikely(!lockref_get_not_dead(&dentry->d_lockref)))
		goto out;
	if (read_seqcount_retry(&dentry->d_seq, nd->next_seq))
		goto out_dput;
	if (unlikely(!legitimize_root(nd)))
		goto out_dput;
	leave_rcu(nd);
	return true;

out2:
	nd->path.mnt = nullptr;
out1:
	nd->path.dentry = nullptr;
out:
	leave_rcu(nd);
	return false;
out_dput:
	leave_rcu(nd);
	dput(dentry);
	return false;
}

/* Ends a successful walk in reference mode, with the checks a scoped walk
 * and a jump ask for. */
int complete_walk(struct nameidata *nd)
{
	struct dentry *dentry = nd->path.dentry;
	int status;

	if (nd->flags & LOOKUP_RCU) {
		/* The root is not needed any more: do not take it. */
		if (!(nd->state & ND_ROOT_PRESET) && !(nd->flags & LOOKUP_IS_SCOPED))
			nd->root.mnt = nullptr;
		nd->flags &= ~LOOKUP_CACHED;
		if (!try_to_unlazy(nd))
			return -ECHILD;
	}

	if (unlikely(nd->flags & LOOKUP_IS_SCOPED)) {
		/* A rename or mount may have moved the result out of the root
		 * since the walk passed through it. */
		if (!path_is_under(&nd->path, &nd->root))
			return -EXDEV;
	}

	if (likely(!(nd->state & ND_JUMPED)))
		return 0;
	if (likely(!(dentry->d_flags & DCACHE_OP_WEAK_REVALIDATE)))
		return 0;

	status = dentry->d_op->d_weak_revalidate(dentry, nd->flags);
	if (status > 0)
		return 0;
	if (!status)
		status = -ESTALE;
	return status;
}

/* Roots and jumps */

static int set_root(struct nameidata *nd)
{
	struct fs_struct *fs = current->fs;

	/* A scoped walk set its root at the start and must never reach here. */
	if (WARN_ON(nd->flags & LOOKUP_IS_SCOPED))
		return -ENOTRECOVERABLE;

	if (nd->flags & LOOKUP_RCU) {
		unsigned int seq;

		do {
			seq = read_seqcount_begin(&fs->seq);
			nd->root = fs->root;
			nd->root_seq = read_seqcount_begin(&nd->root.dentry->d_seq);
		} while (read_seqcount_retry(&fs->seq, seq));
	} else {
		spin_lock(&fs->lock);
		nd->root = fs->root;
		path_get(&nd->root);
		spin_unlock(&fs->lock);
		nd->state |= ND_ROOT_GRABBED;
	}
	return 0;
}

static int nd_jump_root(struct nameidata *nd)
{
	if (unlikely(nd->flags & LOOKUP_BENEATH))
		return -EXDEV;
	if (unlikely(nd->flags & LOOKUP_NO_XDEV)) {
		/* An absolute name at the start has no mount yet to leave. */
		if (nd->path.mnt != nullptr && nd->path.mnt != nd->root.mnt)
			return -EXDEV;
	}
	if (!nd->root.mnt) {
		int error = set_root(nd);
		if (error)
			return error;
	}
	if (nd->flags & LOOKUP_RCU) {
		struct dentry *d;

		nd->path = nd->root;
		d = nd->path.dentry;
		nd->inode = d->d_inode;
		nd->seq = nd->root_seq;
		if (read_seqcount_retry(&d->d_seq, nd->seq))
			return -ECHILD;
	} else {
		path_put(&nd->path);
		nd->path = nd->root;
		path_get(&nd->path);
		nd->inode = nd->path.dentry->d_inode;
	}
	nd->state |= ND_JUMPED;
	return 0;
}

extern "C" int nd_jump_link(const struct path *path)
{
	int error = -ELOOP;
	struct nameidata *nd = current->nameidata;

	if (unlikely(nd->flags & LOOKUP_NO_MAGICLINKS))
		goto err;

	error = -EXDEV;
	if (unlikely(nd->flags & LOOKUP_NO_XDEV)) {
		if (nd->path.mnt != path->mnt)
			goto err;
	}
	/* A magic link can point anywhere: no scoped walk may use one. */
	if (unlikely(nd->flags & LOOKUP_IS_SCOPED))
		goto err;

	path_put(&nd->path);
	nd->path = *path;
	nd->inode = nd->path.dentry->d_inode;
	nd->state |= ND_JUMPED;
	return 0;

err:
	path_put(path);
	return error;
}

void put_link(struct nameidata *nd)
{
	struct saved *last = nd->stack + --nd->depth;

	do_delayed_call(&last->done);
	if (!(nd->flags & LOOKUP_RCU))
		path_put(&last->link);
}

/* Symlinks in sticky world-writable directories are followed only when
 * they belong to the follower or to the directory's owner. */
static int may_follow_link(struct nameidata *nd, const struct inode *inode)
{
	if (!sysctl_protected_symlinks)
		return 0;

	struct mnt_idmap *idmap = mnt_idmap(nd->path.mnt);
	vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, inode);

	if (vfsuid_eq_kuid(vfsuid, current_fsuid()))
		return 0;
	if ((nd->dir_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH))
		return 0;
	if (vfsuid_valid(nd->dir_vfsuid) && vfsuid_eq(nd->dir_vfsuid, vfsuid))
		return 0;

	if (nd->flags & LOOKUP_RCU)
		return -ECHILD;
	return -EACCES;
}

/* Makes room for one more symlink level; 0 or the error to fail with. */
static int reserve_stack(struct nameidata *nd, struct path *link)
{
	if (unlikely(nd->total_link_count++ >= MAXSYMLINKS))
		return -ELOOP;
	if (likely(nd->depth != EMBEDDED_LEVELS) || likely(nd->stack != nd->internal))
		return 0;
	if (likely(nd_alloc_stack(nd)))
		return 0;

	if (nd->flags & LOOKUP_RCU) {
		/* The atomic allocation failed: keep the link, leave RCU mode and
		 * try once more with a sleeping one. */
		bool grabbed_link = legitimize_path(nd, link, nd->next_seq);

		if (!try_to_unlazy(nd) || !grabbed_link)
			return -ECHILD;
		if (nd_alloc_stack(nd))
			return 0;
	}
	return -ENOMEM;
}

static const char *pick_link(struct nameidata *nd, struct path *link, struct inode *inode, int flags)
{
	struct saved *last;
	const char *res;
	int error = reserve_stack(nd, link);

	if (unlikely(error)) {
		/* Out of RCU mode the link is the walk's own, whole or in part
		 * (a failed conversion keeps what it could take). */
		if (!(nd->flags & LOOKUP_RCU))
			path_put(link);
		return (const char *)ERR_PTR(error);
	}
	last = nd->stack + nd->depth++;
	last->link = *link;
	clear_delayed_call(&last->done);
	last->seq = nd->next_seq;

	if (flags & WALK_TRAILING) {
		error = may_follow_link(nd, inode);
		if (unlikely(error))
			return (const char *)ERR_PTR(error);
	}

	if (unlikely(nd->flags & LOOKUP_NO_SYMLINKS) || unlikely(link->mnt->mnt_flags & MNT_NOSYMFOLLOW))
		return (const char *)ERR_PTR(-ELOOP);

	if (!(nd->flags & LOOKUP_RCU)) {
		touch_atime(&last->link);
		cond_resched();
	} else if (atime_needs_update(&last->link, inode)) {
		if (!try_to_unlazy(nd))
			return (const char *)ERR_PTR(-ECHILD);
		touch_atime(&last->link);
	}

	error = security_inode_follow_link(link->dentry, inode, nd->flags & LOOKUP_RCU);
	if (unlikely(error))
		return (const char *)ERR_PTR(error);

	res = READ_ONCE(inode->i_link);
	if (!res) {
		const char *(*get)(struct dentry *, struct inode *, struct delayed_call *);

		get = inode->i_op->get_link;
		if (nd->flags & LOOKUP_RCU) {
			res = get(nullptr, inode, &last->done);
			if (res == ERR_PTR(-ECHILD) && try_to_unlazy(nd))
				res = get(link->dentry, inode, &last->done);
		} else {
			res = get(link->dentry, inode, &last->done);
		}
		if (!res)
			goto all_done;
		if (IS_ERR(res))
			return res;
	}
	if (*res == '/') {
		error = nd_jump_root(nd);
		if (unlikely(error))
			return (const char *)ERR_PTR(error);
		while (unlikely(*++res == '/'))
			;
	}
	if (*res)
		return res;
all_done:
	/* A magic link moved the walk itself, or the body was "/". */
	put_link(nd);
	return nullptr;
}

/* Mount crossing */

extern "C" int follow_up(struct path *path)
{
	struct mount *mnt = real_mount(path->mnt);
	struct mount *parent;
	struct dentry *mountpoint;

	/* Readers that exclude writers but not each other would do; the
	 * lock itself is what this tree has. */
	spin_lock(&mount_lock.lock);
	parent = mnt->mnt_parent;
	if (parent == mnt) {
		spin_unlock(&mount_lock.lock);
		return 0;
	}
	mntget(&parent->mnt);
	mountpoint = dget(mnt->mnt_mountpoint);
	spin_unlock(&mount_lock.lock);
	dput(path->dentry);
	path->dentry = mountpoint;
	mntput(path->mnt);
	path->mnt = &parent->mnt;
	return 1;
}

/* The mount point to climb to from the root of m: the first that is not
 * itself the root of its parent mount, stopping at the walk's root. Under
 * RCU; the caller validates against mount_lock. */
static bool choose_mountpoint_rcu(struct mount *m, const struct path *root, struct path *path,
				  unsigned int *seqp)
{
	while (mnt_has_parent(m)) {
		struct dentry *mountpoint = m->mnt_mountpoint;

		m = m->mnt_parent;
		if (unlikely(root->dentry == mountpoint && root->mnt == &m->mnt))
			break;
		if (mountpoint != m->mnt.mnt_root) {
			path->mnt = &m->mnt;
			path->dentry = mountpoint;
			*seqp = read_seqcount_begin(&mountpoint->d_seq);
			return true;
		}
	}
	return false;
}

static bool choose_mountpoint(struct mount *m, const struct path *root, struct path *path)
{
	bool found;

	rcu_read_lock();
	for (;;) {
		unsigned int seq, mseq = read_seqbegin(&mount_lock);

		found = choose_mountpoint_rcu(m, root, path, &seq);
		if (unlikely(!found)) {
			if (!read_seqretry(&mount_lock, mseq))
				break;
		} else {
			if (likely(__legitimize_path(path, seq, mseq)))
				break;
			rcu_read_unlock();
			path_put(path);
			rcu_read_lock();
		}
	}
	rcu_read_unlock();
	return found;
}

/* Triggers an automount on path; the trigger counts as a symlink. */
static int follow_automount(struct path *path, int *count, unsigned int lookup_flags)
{
	struct dentry *dentry = path->dentry;

	/* A stat-like lookup of the trigger itself leaves it alone, so that
	 * listing an automount directory does not mount everything in it. */
	if (!(lookup_flags &
	      (LOOKUP_PARENT | LOOKUP_DIRECTORY | LOOKUP_OPEN | LOOKUP_CREATE | LOOKUP_AUTOMOUNT)) &&
	    dentry->d_inode)
		return -EISDIR;

	if (count && (*count)++ >= MAXSYMLINKS)
		return -ELOOP;

	return finish_automount(dentry->d_op->d_automount(path), path);
}

int __traverse_mounts(struct path *path, unsigned int flags, bool *jumped, int *count,
		      unsigned int lookup_flags)
{
	struct vfsmount *mnt = path->mnt;
	bool need_mntput = false;
	int ret = 0;

	while (flags & DCACHE_MANAGED_DENTRY) {
		if (flags & DCACHE_MANAGE_TRANSIT) {
			if (lookup_flags & LOOKUP_NO_XDEV) {
				ret = -EXDEV;
				break;
			}
			ret = path->dentry->d_op->d_manage(path, false);
			flags = smp_load_acquire(&path->dentry->d_flags);
			if (ret < 0)
				break;
		}

		if (flags & DCACHE_MOUNTED) {
			struct vfsmount *mounted = lookup_mnt(path);

			if (mounted) {
				dput(path->dentry);
				if (need_mntput)
					mntput(path->mnt);
				path->mnt = mounted;
				path->dentry = dget(mounted->mnt_root);
				flags = path->dentry->d_flags;
				need_mntput = true;
				continue;
			}
		}

		if (!(flags & DCACHE_NEED_AUTOMOUNT))
			break;

		ret = follow_automount(path, count, lookup_flags);
		flags = smp_load_acquire(&path->dentry->d_flags);
		if (ret < 0)
			break;
	}

	if (ret == -EISDIR)
		ret = 0;
	if (need_mntput && path->mnt == mnt)
		mntput(path->mnt);
	if (!ret && unlikely(d_flags_negative(flags)))
		ret = -ENOENT;
	*jumped = need_mntput;
	return ret;
}

static inline int traverse_mounts(struct path *path, bool *jumped, int *count, unsigned int lookup_flags)
{
	unsigned int flags = smp_load_acquire(&path->dentry->d_flags);

	if (likely(!(flags & DCACHE_MANAGED_DENTRY))) {
		*jumped = false;
		if (unlikely(d_flags_negative(flags)))
			return -ENOENT;
		return 0;
	}
	return __traverse_mounts(path, flags, jumped, count, lookup_flags);
}

extern "C" int follow_down_one(struct path *path)
{
	struct vfsmount *mounted = lookup_mnt(path);

	if (mounted) {
		dput(path->dentry);
		mntput(path->mnt);
		path->mnt = mounted;
		path->dentry = dget(mounted->mnt_root);
		return 1;
	}
	return 0;
}

extern "C" int follow_down(struct path *path, unsigned int flags)
{
	struct vfsmount *mnt = path->mnt;
	bool jumped;
	int ret = traverse_mounts(path, &jumped, nullptr, flags);

	if (path->mnt != mnt)
		mntput(mnt);
	return ret;
}

/* Crosses mounts in RCU mode; false when it needs reference mode. */
static bool __follow_mount_rcu(struct nameidata *nd, struct path *path)
{
	struct dentry *dentry = path->dentry;
	unsigned int flags = dentry->d_flags;

	if (likely(!(flags & DCACHE_MANAGED_DENTRY)))
		return true;
	if (unlikely(nd->flags & LOOKUP_NO_XDEV))
		return false;

	for (;;) {
		/* The file system may hold transit back, even on a dentry
		 * nothing is mounted on. */
		if (unlikely(flags & DCACHE_MANAGE_TRANSIT)) {
			int res = dentry->d_op->d_manage(path, true);

			if (res)
				return res == -EISDIR;
			flags = dentry->d_flags;
		}

		if (flags & DCACHE_MOUNTED) {
			struct mount *mounted = __lookup_mnt(path->mnt, dentry);

			if (mounted) {
				path->mnt = &mounted->mnt;
				dentry = path->dentry = mounted->mnt.mnt_root;
				nd->state |= ND_JUMPED;
				nd->next_seq = read_seqcount_begin(&dentry->d_seq);
				flags = dentry->d_flags;
				/* The mount found must be the one at the sampled
				 * state of the tree. */
				if (read_seqretry(&mount_lock, nd->m_seq))
					return false;
				continue;
			}
			if (read_seqretry(&mount_lock, nd->m_seq))
				return false;
		}
		return !(flags & DCACHE_NEED_AUTOMOUNT);
	}
}

static int handle_mounts(struct nameidata *nd, struct dentry *dentry, struct path *path)
{
	bool jumped;
	int ret;

	path->mnt = nd->path.mnt;
	path->dentry = dentry;
	if (nd->flags & LOOKUP_RCU) {
		unsigned int seq = nd->next_seq;

		if (likely(__follow_mount_rcu(nd, path)))
			return 0;
		/* Back to the path before the crossing, and on in reference
		 * mode. */
		path->mnt = nd->path.mnt;
		path->dentry = dentry;
		nd->next_seq = seq;
		if (!try_to_unlazy_next(nd, dentry))
			return -ECHILD;
	}
	ret = traverse_mounts(path, &jumped, &nd->total_link_count, nd->flags);
	if (jumped) {
		if (unlikely(nd->flags & LOOKUP_NO_XDEV))
			ret = -EXDEV;
		else
			nd->state |= ND_JUMPED;
	}
	if (unlikely(ret)) {
		dput(path->dentry);
		if (path->mnt != nd->path.mnt)
			mntput(path->mnt);
	}
	return ret;
}

/* Moves the walk onto dentry (consuming its reference in reference mode),
 * crossing mounts; a symlink to follow comes back as its body. */
const char *step_into(struct nameidata *nd, int flags, struct dentry *dentry)
{
	struct path path;
	struct inode *inode;
	int err = handle_mounts(nd, dentry, &path);

	if (err < 0)
		return (const char *)ERR_PTR(err);
	inode = path.dentry->d_inode;
	if (likely(!d_is_symlink(path.dentry)) || ((flags & WALK_TRAILING) && !(nd->flags & LOOKUP_FOLLOW)) ||
	    (flags & WALK_NOFOLLOW)) {
		/* Not a symlink, or not one to follow. */
		if (nd->flags & LOOKUP_RCU) {
			if (read_seqcount_retry(&path.dentry->d_seq, nd->next_seq))
				return (const char *)ERR_PTR(-ECHILD);
			if (unlikely(!inode))
				return (const char *)ERR_PTR(-ENOENT);
		} else {
			dput(nd->path.dentry);
			if (nd->path.mnt != path.mnt)
				mntput(nd->path.mnt);
		}
		nd->path = path;
		nd->inode = inode;
		nd->seq = nd->next_seq;
		return nullptr;
	}
	if (nd->flags & LOOKUP_RCU) {
		/* The link's dentry must still name the inode the walk saw. */
		if (read_seqcount_retry(&path.dentry->d_seq, nd->next_seq))
			return (const char *)ERR_PTR(-ECHILD);
	} else {
		if (path.mnt == nd->path.mnt)
			mntget(path.mnt);
	}
	return pick_link(nd, &path, inode, flags);
}

/* Dot-dot */

/* Whether dentry still lies under the root of a mount that shows only part
 * of its file system (a bind mount): a rename may have moved it out. */
static bool path_connected(struct vfsmount *mnt, struct dentry *dentry)
{
	struct super_block *sb = mnt->mnt_sb;

	if (mnt->mnt_root == sb->s_root)
		return true;
	return is_subdir(dentry, mnt->mnt_root);
}

static struct dentry *follow_dotdot_rcu(struct nameidata *nd)
{
	struct dentry *parent, *old;

	if (path_equal(&nd->path, &nd->root))
		goto in_root;
	if (unlikely(nd->path.dentry == nd->path.mnt->mnt_root)) {
		struct path path;
		unsigned int seq;

		if (!choose_mountpoint_rcu(real_mount(nd->path.mnt), &nd->root, &path, &seq))
			goto in_root;
		if (unlikely(nd->flags & LOOKUP_NO_XDEV))
			return (struct dentry *)ERR_PTR(-ECHILD);
		nd->path = path;
		nd->inode = path.dentry->d_inode;
		nd->seq = seq;
		/* The mount point chosen must be the one at the sampled state
		 * of the tree. */
		if (read_seqretry(&mount_lock, nd->m_seq))
			return (struct dentry *)ERR_PTR(-ECHILD);
	}
	old = nd->path.dentry;
	parent = old->d_parent;
	nd->next_seq = read_seqcount_begin(&parent->d_seq);
	/* The parent must be read while the child still had it. */
	if (read_seqcount_retry(&old->d_seq, nd->seq))
		return (struct dentry *)ERR_PTR(-ECHILD);
	if (unlikely(!path_connected(nd->path.mnt, parent)))
		return (struct dentry *)ERR_PTR(-ECHILD);
	return parent;
in_root:
	if (read_seqretry(&mount_lock, nd->m_seq))
		return (struct dentry *)ERR_PTR(-ECHILD);
	if (unlikely(nd->flags & LOOKUP_BENEATH))
		return (struct dentry *)ERR_PTR(-ECHILD);
	nd->next_seq = nd->seq;
	return nd->path.dentry;
}

static struct dentry *follow_dotdot(struct nameidata *nd)
{
	struct dentry *parent;

	if (path_equal(&nd->path, &nd->root))
		goto in_root;
	if (unlikely(nd->path.dentry == nd->path.mnt->mnt_root)) {
		struct path path;

		if (!choose_mountpoint(real_mount(nd->path.mnt), &nd->root, &path))
			goto in_root;
		path_put(&nd->path);
		nd->path = path;
		nd->inode = path.dentry->d_inode;
		if (unlikely(nd->flags & LOOKUP_NO_XDEV))
			return (struct dentry *)ERR_PTR(-EXDEV);
	}
	parent = dget_parent(nd->path.dentry);
	if (unlikely(!path_connected(nd->path.mnt, parent))) {
		dput(parent);
		return (struct dentry *)ERR_PTR(-ENOENT);
	}
	return parent;

in_root:
	if (unlikely(nd->flags & LOOKUP_BENEATH))
		return (struct dentry *)ERR_PTR(-EXDEV);
	return dget(nd->path.dentry);
}

const char *handle_dots(struct nameidata *nd, int type)
{
	if (type == LAST_DOTDOT) {
		const char *error = nullptr;
		struct dentry *parent;

		if (!nd->root.mnt) {
			error = (const char *)ERR_PTR(set_root(nd));
			if (error)
				return error;
		}
		if (nd->flags & LOOKUP_RCU)
			parent = follow_dotdot_rcu(nd);
		else
			parent = follow_dotdot(nd);
		if (IS_ERR(parent))
			return (const char *)ERR_CAST(parent);
		error = step_into(nd, WALK_NOFOLLOW, parent);
		if (unlikely(error))
			return error;

		if (unlikely(nd->flags & LOOKUP_IS_SCOPED)) {
			/* A rename or mount racing with ".." could have moved the
			 * walk above its root: it cannot be told, so fail. */
			if (read_seqretry(&mount_lock, nd->m_seq) || read_seqretry(&rename_lock, nd->r_seq))
				return (const char *)ERR_PTR(-EAGAIN);
		}
	}
	return nullptr;
}

/* Looking a component up */

struct dentry *lookup_fast(struct nameidata *nd)
{
	struct dentry *dentry, *parent = nd->path.dentry;
	int status = 1;

	if (nd->flags & LOOKUP_RCU) {
		dentry = __d_lookup_rcu(parent, &nd->last, &nd->next_seq);
		if (unlikely(!dentry)) {
			if (!try_to_unlazy(nd))
				return (struct dentry *)ERR_PTR(-ECHILD);
			return nullptr;
		}

		/* The child was found while the parent still was what the walk
		 * saw; otherwise the name may not be the one looked for. */
		if (read_seqcount_retry(&parent->d_seq, nd->seq))
			return (struct dentry *)ERR_PTR(-ECHILD);

		status = d_revalidate(dentry, nd->flags);
		if (likely(status > 0))
			return dentry;
		if (!try_to_unlazy_next(nd, dentry))
			return (struct dentry *)ERR_PTR(-ECHILD);
		if (status == -ECHILD)
			status = d_revalidate(dentry, nd->flags);
	} else {
		dentry = __d_lookup(parent, &nd->last);
		if (unlikely(!dentry))
			return nullptr;
		status = d_revalidate(dentry, nd->flags);
	}
	return revalidated(dentry, status);
}

struct dentry *revalidated(struct dentry *dentry, int status)
{
	if (unlikely(status <= 0)) {
		if (!status)
			d_invalidate(dentry);
		dput(dentry);
		return (struct dentry *)ERR_PTR(status);
	}
	return dentry;
}

/* Looks name up under dir through the file system; the caller holds dir's
 * i_rwsem at least shared. */
struct dentry *__lookup_slow(const struct qstr *name, struct dentry *dir, unsigned int flags)
{
	struct dentry *dentry, *old;
	struct inode *inode = dir->d_inode;
	struct wait_queue_head wq;

	init_waitqueue_head(&wq);

	/* A removed directory gets no new children. */
	if (unlikely(IS_DEADDIR(inode)))
		return (struct dentry *)ERR_PTR(-ENOENT);
again:
	dentry = d_alloc_parallel(dir, name, &wq);
	if (IS_ERR(dentry))
		return dentry;
	if (unlikely(!d_in_lookup(dentry))) {
		int error = d_revalidate(dentry, flags);

		if (unlikely(error <= 0)) {
			if (!error) {
				d_invalidate(dentry);
				dput(dentry);
				goto again;
			}
			dput(dentry);
			dentry = (struct dentry *)ERR_PTR(error);
		}
	} else {
		old = inode->i_op->lookup(inode, dentry, flags);
		if (d_in_lookup(dentry))
			__d_lookup_unhash_wake(dentry);
		if (unlikely(old)) {
			dput(dentry);
			dentry = old;
		}
	}
	return dentry;
}

static struct dentry *lookup_slow(const struct qstr *name, struct dentry *dir, unsigned int flags)
{
	struct inode *inode = dir->d_inode;
	struct dentry *res;

	inode_lock_shared(inode);
	res = __lookup_slow(name, dir, flags);
	inode_unlock_shared(inode);
	return res;
}

static const char *walk_component(struct nameidata *nd, int flags)
{
	struct dentry *dentry;

	if (unlikely(nd->last_type != LAST_NORM)) {
		if (!(flags & WALK_MORE) && nd->depth)
			put_link(nd);
		return handle_dots(nd, nd->last_type);
	}
	dentry = lookup_fast(nd);
	if (IS_ERR(dentry))
		return (const char *)ERR_CAST(dentry);
	if (unlikely(!dentry)) {
		dentry = lookup_slow(&nd->last, nd->path.dentry, nd->flags);
		if (IS_ERR(dentry))
			return (const char *)ERR_CAST(dentry);
	}
	if (!(flags & WALK_MORE) && nd->depth)
		put_link(nd);
	return step_into(nd, flags, dentry);
}

static inline int may_lookup(struct mnt_idmap *idmap, struct nameidata *nd)
{
	int err, mask;

	mask = nd->flags & LOOKUP_RCU ? MAY_NOT_BLOCK : 0;
	err = inode_permission(idmap, nd->inode, mask | MAY_EXEC);
	if (likely(!err))
		return 0;

	if (!(nd->flags & LOOKUP_RCU))
		return err;

	/* A refusal in RCU mode may only mean the check needs to sleep: ask
	 * again in reference mode. */
	if (!try_to_unlazy(nd))
		return -ECHILD;
	if (err != -ECHILD)
		return err;

	return inode_permission(idmap, nd->inode, MAY_EXEC);
}

/* Walks every component but the last; the caller handles that one. */
int link_path_walk(const char *name, struct nameidata *nd)
{
	/* Levels of the symlink stack this call has pushed. */
	int depth = 0;
	int err;

	nd->last_type = LAST_ROOT;
	nd->flags |= LOOKUP_PARENT;
	if (IS_ERR(name))
		return PTR_ERR(name);
	while (*name == '/')
		name++;
	if (!*name) {
		nd->dir_mode = 0;
		return 0;
	}

	for (;;) {
		struct mnt_idmap *idmap;
		const char *link;
		u64 hash_len;
		int type;

		idmap = mnt_idmap(nd->path.mnt);
		err = may_lookup(idmap, nd);
		if (err)
			return err;

		hash_len = hash_name(nd->path.dentry, name);

		type = LAST_NORM;
		if (name[0] == '.')
			switch (hashlen_len(hash_len)) {
			case 2:
				if (name[1] == '.') {
					type = LAST_DOTDOT;
					nd->state |= ND_JUMPED;
				}
				break;
			case 1:
				type = LAST_DOT;
			}
		if (likely(type == LAST_NORM)) {
			struct dentry *parent = nd->path.dentry;

			nd->state &= ~ND_JUMPED;
			if (unlikely(parent->d_flags & DCACHE_OP_HASH)) {
				struct qstr this_name = {{{.hash = 0, .len = hashlen_len(hash_len)}},
							 (const unsigned char *)name};

				this_name.hash_len = hash_len;
				err = parent->d_op->d_hash(parent, &this_name);
				if (err < 0)
					return err;
				/* The file system's own hash; the name text and its
				 * length in the path stay as they were. */
				hash_len = hashlen_create(this_name.hash, hashlen_len(hash_len));
			}
		}

		nd->last.hash_len = hash_len;
		nd->last.name = (const unsigned char *)name;
		nd->last_type = type;

		name += hashlen_len(hash_len);
		while (*name == '/')
			name++;
		if (!*name) {
			/* The last component of the name: the caller's. */
			if (!depth) {
				nd->dir_vfsuid = i_uid_into_vfsuid(idmap, nd->inode);
				nd->dir_mode = nd->inode->i_mode;
				nd->flags &= ~LOOKUP_PARENT;
				return 0;
			}
			/* The last component of a symlink body: walk it and
			 * resume the name the link interrupted. */
			name = nd->stack[--depth].name;
			link = walk_component(nd, 0);
		} else {
			link = walk_component(nd, WALK_MORE);
		}
		if (unlikely(link)) {
			if (IS_ERR(link))
				return PTR_ERR(link);
			nd->stack[depth++].name = name;
			name = link;
			continue;
		}
		if (unlikely(!d_can_lookup(nd->path.dentry))) {
			if (nd->flags & LOOKUP_RCU) {
				if (!try_to_unlazy(nd))
					return -ECHILD;
			}
			return -ENOTDIR;
		}
	}
}

/* Whole-name walks */

const char *path_init(struct nameidata *nd, unsigned int flags)
{
	int error;
	const char *s = nd->name->name;

	/* Only a lock-free walk can promise to stay in the cache. */
	if ((flags & (LOOKUP_RCU | LOOKUP_CACHED)) == LOOKUP_CACHED)
		return (const char *)ERR_PTR(-EAGAIN);

	if (!*s)
		flags &= ~LOOKUP_RCU;
	if (flags & LOOKUP_RCU)
		rcu_read_lock();
	else
		nd->seq = nd->next_seq = 0;

	nd->flags = flags;
	nd->state |= ND_JUMPED;

	nd->m_seq = read_seqbegin(&mount_lock);
	nd->r_seq = read_seqbegin(&rename_lock);

	if (nd->state & ND_ROOT_PRESET) {
		struct dentry *root = nd->root.dentry;
		struct inode *inode = root->d_inode;

		if (*s && unlikely(!d_can_lookup(root)))
			return (const char *)ERR_PTR(-ENOTDIR);
		nd->path = nd->root;
		nd->inode = inode;
		if (flags & LOOKUP_RCU) {
			nd->seq = read_seqcount_begin(&nd->path.dentry->d_seq);
			nd->root_seq = nd->seq;
		} else {
			path_get(&nd->path);
		}
		return s;
	}

	nd->root.mnt = nullptr;

	/* An absolute name starts at the root, except in a walk rooted at its
	 * starting directory. */
	if (*s == '/' && !(flags & LOOKUP_IN_ROOT)) {
		error = nd_jump_root(nd);
		if (unlikely(error))
			return (const char *)ERR_PTR(error);
		return s;
	}

	if (nd->dfd == AT_FDCWD) {
		if (flags & LOOKUP_RCU) {
			struct fs_struct *fs = current->fs;
			unsigned int seq;

			do {
				seq = read_seqcount_begin(&fs->seq);
				nd->path = fs->pwd;
				nd->inode = nd->path.dentry->d_inode;
				nd->seq = read_seqcount_begin(&nd->path.dentry->d_seq);
			} while (read_seqcount_retry(&fs->seq, seq));
		} else {
			struct fs_struct *fs = current->fs;

			spin_lock(&fs->lock);
			nd->path = fs->pwd;
			path_get(&nd->path);
			spin_unlock(&fs->lock);
			nd->inode = nd->path.dentry->d_inode;
		}
	} else {
		struct fd f = fdget_raw(nd->dfd);
		struct dentry *dentry;

		if (fd_empty(f))
			return (const char *)ERR_PTR(-EBADF);

		if (flags & LOOKUP_LINKAT_EMPTY) {
			const struct cred *fcred = fd_file(f)->f_cred;

			if (fcred != current_cred() && !ns_capable(fcred->user_ns, CAP_DAC_READ_SEARCH)) {
				fdput(f);
				return (const char *)ERR_PTR(-ENOENT);
			}
		}

		dentry = fd_file(f)->f_path.dentry;

		if (*s && unlikely(!d_can_lookup(dentry))) {
			fdput(f);
			return (const char *)ERR_PTR(-ENOTDIR);
		}

		nd->path = fd_file(f)->f_path;
		if (flags & LOOKUP_RCU) {
			nd->inode = nd->path.dentry->d_inode;
			nd->seq = read_seqcount_begin(&nd->path.dentry->d_seq);
		} else {
			path_get(&nd->path);
			nd->inode = nd->path.dentry->d_inode;
		}
		fdput(f);
	}

	/* A scoped walk is rooted where it starts. */
	if (flags & LOOKUP_IS_SCOPED) {
		nd->root = nd->path;
		if (flags & LOOKUP_RCU) {
			nd->root_seq = nd->seq;
		} else {
			path_get(&nd->root);
			nd->state |= ND_ROOT_GRABBED;
		}
	}
	return s;
}

static inline const char *lookup_last(struct nameidata *nd)
{
	if (nd->last_type == LAST_NORM && nd->last.name[nd->last.len])
		nd->flags |= LOOKUP_FOLLOW | LOOKUP_DIRECTORY;

	return walk_component(nd, WALK_TRAILING);
}

static int handle_lookup_down(struct nameidata *nd)
{
	if (!(nd->flags & LOOKUP_RCU))
		dget(nd->path.dentry);
	nd->next_seq = nd->seq;
	return PTR_ERR(step_into(nd, WALK_NOFOLLOW, nd->path.dentry));
}

int path_lookupat(struct nameidata *nd, unsigned int flags, struct path *path)
{
	const char *s = path_init(nd, flags);
	int err;

	if (unlikely(flags & LOOKUP_DOWN) && !IS_ERR(s)) {
		err = handle_lookup_down(nd);
		if (unlikely(err < 0))
			s = (const char *)ERR_PTR(err);
	}

	while (!(err = link_path_walk(s, nd)) && (s = lookup_last(nd)) != nullptr)
		;
	if (!err && unlikely(nd->flags & LOOKUP_MOUNTPOINT)) {
		err = handle_lookup_down(nd);
		/* Crossing onto the result is not a jump to revalidate. */
		nd->state &= ~ND_JUMPED;
	}
	if (!err)
		err = complete_walk(nd);

	if (!err && nd->flags & LOOKUP_DIRECTORY)
		if (!d_can_lookup(nd->path.dentry))
			err = -ENOTDIR;
	if (!err) {
		*path = nd->path;
		nd->path.mnt = nullptr;
		nd->path.dentry = nullptr;
	}
	terminate_walk(nd);
	return err;
}

int path_parentat(struct nameidata *nd, unsigned int flags, struct path *parent)
{
	const char *s = path_init(nd, flags);
	int err = link_path_walk(s, nd);

	if (!err)
		err = complete_walk(nd);
	if (!err) {
		*parent = nd->path;
		nd->path.mnt = nullptr;
		nd->path.dentry = nullptr;
	}
	terminate_walk(nd);
	return err;
}
