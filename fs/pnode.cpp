// Mount propagation: peer groups, slaves, and the repetition of mounts and
// unmounts on every receiver.
//
// A peer group is a ring through mnt_share whose members carry the same
// nonzero mnt_group_id and MNT_SHARED. A slave points at one member of its
// master group through mnt_master and sits on that member's
// mnt_slave_list; the members of one slave group stand consecutively on
// their master's list, which next_group relies on to visit each group
// once. Mounts that are new (in no namespace, or in an anonymous one) are
// skipped and their slaves are not visited.
//
// Everything here runs with namespace_sem held for writing; link changes
// also hold mount_lock.
#include <korvu/dcache.h>
#include <korvu/fs.h>
#include <korvu/path.h>

#include "mount.h"

static inline bool in_group(const struct mount *m, const struct mount *origin)
{
	return m == origin || peers(m, origin);
}

static inline bool has_slaves(struct mount *m)
{
	return !IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list);
}

static inline bool is_last_slave(struct mount *m)
{
	return m->mnt_slave.next == &m->mnt_master->mnt_slave_list;
}

/* Makes mnt a slave of its peer group (or keeps its master); a mount
 * with neither peers nor master frees its slaves instead. */
static void do_make_slave(struct mount *mnt)
{
	struct mount *master, *slave_mnt;

	if (list_empty(&mnt->mnt_share)) {
		if (IS_MNT_SHARED(mnt)) {
			mnt_release_group_id(mnt);
			mnt->mnt.mnt_flags &= ~MNT_SHARED;
		}
		master = mnt->mnt_master;
		if (!master) {
			while (!list_empty(&mnt->mnt_slave_list)) {
				slave_mnt = first_slave(mnt);
				list_del_init(&slave_mnt->mnt_slave);
				slave_mnt->mnt_master = nullptr;
			}
			return;
		}
	} else {
		struct mount *m;

		/* Prefer a peer that shows the same subtree. */
		master = next_peer(mnt);
		for (m = master; m != mnt; m = next_peer(m)) {
			if (m->mnt.mnt_root == mnt->mnt.mnt_root) {
				master = m;
				break;
			}
		}
		list_del_init(&mnt->mnt_share);
		mnt->mnt_group_id = 0;
		mnt->mnt.mnt_flags &= ~MNT_SHARED;
	}
	list_for_each_entry(slave_mnt, &mnt->mnt_slave_list, mnt_slave)
		slave_mnt->mnt_master = master;
	list_move(&mnt->mnt_slave, &master->mnt_slave_list);
	list_splice(&mnt->mnt_slave_list, master->mnt_slave_list.prev);
	INIT_LIST_HEAD(&mnt->mnt_slave_list);
	mnt->mnt_master = master;
}

/* The next group head below origin's group, each slave group once. */
static struct mount *next_group(struct mount *m, struct mount *origin)
{
	for (;;) {
		for (;;) {
			struct mount *next;

			if (has_slaves(m))
				return first_slave(m);
			next = next_peer(m);
			if (in_group(m, origin)) {
				if (next == origin)
					return nullptr;
			} else if (m->mnt_slave.next != &next->mnt_slave) {
				break;
			}
			m = next;
		}
		/* m is the last peer of its group. */
		for (;;) {
			struct mount *master = m->mnt_master;

			if (!is_last_slave(m))
				return next_slave(m);
			m = next_peer(master);
			if (in_group(master, origin))
				break;
			if (master->mnt_slave.next == &m->mnt_slave)
				break;
			m = master;
		}
		if (m == origin)
			return nullptr;
	}
}

/* Working state of one propagate_mnt call. */
struct propagation_ctx {
	struct mount *last_dest;
	struct mount *first_source;
	struct mount *last_source;
	struct mount *dest_master;
	struct mountpoint *mp;
	struct hlist_head *list;
};

static int propagate_one(struct propagation_ctx *ctx, struct mount *m)
{
	struct mount *child;
	int type;

	if (IS_MNT_NEW(m))
		return 0;
	/* The mountpoint is outside what m shows. */
	if (!is_subdir(ctx->mp->m_dentry, m->mnt.mnt_root))
		return 0;
	if (peers(m, ctx->last_dest)) {
		type = CL_MAKE_SHARED;
	} else {
		struct mount *n, *p;
		bool done;

		/* Find the copy m's group receives from: the one made for the
		 * nearest group above m that already has a copy. */
		for (n = m;; n = p) {
			p = n->mnt_master;
			if (p == ctx->dest_master || IS_MNT_MARKED(p))
				break;
		}
		do {
			struct mount *parent = ctx->last_source->mnt_parent;

			if (peers(ctx->last_source, ctx->first_source))
				break;
			done = parent->mnt_master == p;
			if (done && peers(n, parent))
				break;
			ctx->last_source = ctx->last_source->mnt_master;
		} while (!done);

		type = CL_SLAVE;
		if (IS_MNT_SHARED(m))
			type |= CL_MAKE_SHARED;
	}

	child = copy_tree(ctx->last_source, ctx->last_source->mnt.mnt_root, type);
	if (IS_ERR(child))
		return PTR_ERR(child);
	read_seqlock_excl(&mount_lock);
	mnt_set_mountpoint(m, ctx->mp, child);
	if (m->mnt_master != ctx->dest_master)
		SET_MNT_MARK(m->mnt_master);
	read_sequnlock_excl(&mount_lock);
	ctx->last_dest = m;
	ctx->last_source = child;
	hlist_add_head(&child->mnt_hash, ctx->list);
	return count_mounts(m->mnt_ns, child);
}

static struct mount *find_topper(struct mount *mnt)
{
	struct mount *child;

	if (!list_is_singular(&mnt->mnt_mounts))
		return nullptr;
	child = list_first_entry(&mnt->mnt_mounts, struct mount, mnt_child);
	if (child->mnt_mountpoint != mnt->mnt.mnt_root)
		return nullptr;
	return child;
}

static inline bool do_refcount_check(struct mount *mnt, int count)
{
	return mnt_get_count(mnt) > count;
}

/* ---- propagated unmounts ---- */

static void umount_one(struct mount *mnt, struct list_head *to_umount)
{
	CLEAR_MNT_MARK(mnt);
	mnt->mnt.mnt_flags |= MNT_UMOUNT;
	list_del_init(&mnt->mnt_child);
	list_del_init(&mnt->mnt_umounting);
	move_from_ns(mnt, to_umount);
}

/* Unmounts mnt unless it must stay to keep something covered; true if a
 * mark was made (the parent may now be free to go). */
static bool __propagate_umount(struct mount *mnt, struct list_head *to_umount,
			       struct list_head *to_restore)
{
	struct mount *child;

	if (mnt->mnt.mnt_flags & (MNT_UMOUNT | MNT_MARKED))
		return false;

	list_for_each_entry(child, &mnt->mnt_mounts, mnt_child) {
		if (child->mnt_mountpoint == mnt->mnt.mnt_root)
			continue;
		if (!list_empty(&child->mnt_umounting) && IS_MNT_MARKED(child))
			continue;
		/* A child of its own: it stays. */
		list_move_tail(&mnt->mnt_umounting, to_restore);
		return false;
	}

	SET_MNT_MARK(mnt);
	if (IS_MNT_LOCKED(mnt))
		list_move_tail(&mnt->mnt_umounting, to_restore);
	else
		umount_one(mnt, to_umount);
	return true;
}

static void umount_list(struct list_head *to_umount, struct list_head *to_restore)
{
	struct mount *mnt, *child, *tmp;

	list_for_each_entry(mnt, to_umount, mnt_list) {
		list_for_each_entry_safe(child, tmp, &mnt->mnt_mounts, mnt_child) {
			/* A topper survives; it moves down later. */
			if (child->mnt_mountpoint == mnt->mnt.mnt_root)
				list_move_tail(&child->mnt_umounting, to_restore);
			else
				umount_one(child, to_umount);
		}
	}
}

static void restore_mounts(struct list_head *to_restore)
{
	while (!list_empty(to_restore)) {
		struct mount *mnt, *parent;
		struct mountpoint *mp;

		mnt = list_first_entry(to_restore, struct mount, mnt_umounting);
		CLEAR_MNT_MARK(mnt);
		list_del_init(&mnt->mnt_umounting);

		mp = mnt->mnt_mp;
		parent = mnt->mnt_parent;
		while (parent->mnt.mnt_flags & MNT_UMOUNT) {
			mp = parent->mnt_mp;
			parent = parent->mnt_parent;
		}
		if (parent != mnt->mnt_parent)
			mnt_change_mountpoint(parent, mp, mnt);
	}
}

static void cleanup_umount_visitations(struct list_head *visited)
{
	while (!list_empty(visited)) {
		struct mount *mnt = list_first_entry(visited, struct mount, mnt_umounting);

		list_del_init(&mnt->mnt_umounting);
	}
}

static struct mount *get_peer_under_root(struct mount *mnt, struct mnt_namespace *ns,
					 const struct path *root)
{
	struct mount *m = mnt;

	do {
		if (m->mnt_ns == ns && is_path_reachable(m, m->mnt.mnt_root, root))
			return m;
		m = next_peer(m);
	} while (m != mnt);
	return nullptr;
}

extern "C" {

struct mount *propagation_next(struct mount *m, struct mount *origin)
{
	if (has_slaves(m))
		return first_slave(m);
	for (;;) {
		struct mount *master = m->mnt_master;

		if (master == origin->mnt_master) {
			struct mount *next = next_peer(m);

			return next == origin ? nullptr : next;
		}
		if (!is_last_slave(m))
			return next_slave(m);
		m = master;
	}
}

int invent_group_ids(struct mount *mnt, bool recurse)
{
	struct mount *p;

	for (p = mnt; p; p = recurse ? next_mnt(p, mnt) : nullptr) {
		if (!p->mnt_group_id && !IS_MNT_SHARED(p)) {
			int err = mnt_alloc_group_id(p);

			if (err) {
				cleanup_group_ids(mnt, p);
				return err;
			}
		}
	}
	return 0;
}

void cleanup_group_ids(struct mount *mnt, struct mount *end)
{
	struct mount *p;

	for (p = mnt; p != end; p = next_mnt(p, mnt)) {
		if (p->mnt_group_id && !IS_MNT_SHARED(p))
			mnt_release_group_id(p);
	}
}

void change_mnt_propagation(struct mount *mnt, int type)
{
	if (type == MS_SHARED) {
		set_mnt_shared(mnt);
		return;
	}
	do_make_slave(mnt);
	if (type != MS_SLAVE) {
		list_del_init(&mnt->mnt_slave);
		mnt->mnt_master = nullptr;
		if (type == MS_UNBINDABLE)
			mnt->mnt.mnt_flags |= MNT_UNBINDABLE;
		else
			mnt->mnt.mnt_flags &= ~MNT_UNBINDABLE;
	}
}

int propagate_mnt(struct mount *dest_mnt, struct mountpoint *dest_mp, struct mount *source_mnt,
		  struct hlist_head *tree_list)
{
	struct propagation_ctx ctx = {
		.last_dest = dest_mnt,
		.first_source = source_mnt,
		.last_source = source_mnt,
		.dest_master = dest_mnt->mnt_master,
		.mp = dest_mp,
		.list = tree_list,
	};
	struct mount *m, *n;
	int ret = 0;

	for (n = next_peer(dest_mnt); n != dest_mnt; n = next_peer(n)) {
		ret = propagate_one(&ctx, n);
		if (ret)
			goto out;
	}

	for (m = next_group(dest_mnt, dest_mnt); m; m = next_group(m, dest_mnt)) {
		n = m;
		do {
			ret = propagate_one(&ctx, n);
			if (ret)
				goto out;
			n = next_peer(n);
		} while (n != m);
	}
out:
	read_seqlock_excl(&mount_lock);
	hlist_for_each_entry(n, tree_list, mnt_hash) {
		m = n->mnt_parent;
		if (m->mnt_master != dest_mnt->mnt_master)
			CLEAR_MNT_MARK(m->mnt_master);
	}
	read_sequnlock_excl(&mount_lock);
	return ret;
}

bool propagation_would_overmount(const struct mount *from, const struct mount *to,
				 const struct mountpoint *mp)
{
	if (!IS_MNT_SHARED(from))
		return false;
	if (IS_MNT_NEW(to))
		return false;
	if (to->mnt.mnt_root != mp->m_dentry)
		return false;
	for (const struct mount *m = to; m; m = m->mnt_master) {
		if (peers(from, m))
			return true;
	}
	return false;
}

int propagate_mount_busy(struct mount *mnt, int refcnt)
{
	struct mount *parent = mnt->mnt_parent;
	struct mount *m, *child, *topper;

	if (mnt == parent)
		return do_refcount_check(mnt, refcnt);

	if (!list_empty(&mnt->mnt_mounts) || do_refcount_check(mnt, refcnt))
		return 1;

	for (m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
		int count = 1;

		child = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint);
		if (!child)
			continue;
		/* A copy may be covered by one mount that goes with it. */
		topper = find_topper(child);
		if (topper)
			count += 1;
		else if (!list_empty(&child->mnt_mounts))
			continue;
		if (do_refcount_check(child, count))
			return 1;
	}
	return 0;
}

void propagate_mount_unlock(struct mount *mnt)
{
	struct mount *parent = mnt->mnt_parent;
	struct mount *m, *child;

	BUG_ON(parent == mnt);
	for (m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
		child = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint);
		if (child)
			child->mnt.mnt_flags &= ~MNT_LOCKED;
	}
}

int propagate_umount(struct list_head *list)
{
	LIST_HEAD(to_restore);
	LIST_HEAD(to_umount);
	LIST_HEAD(visited);
	struct mount *mnt;

	list_for_each_entry_reverse(mnt, list, mnt_list) {
		struct mount *parent = mnt->mnt_parent;
		struct mount *m;

		if (!list_empty(&mnt->mnt_umounting))
			continue;
		list_add_tail(&mnt->mnt_umounting, &visited);

		for (m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
			struct mount *child = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint);

			if (!child)
				continue;
			if (!list_empty(&child->mnt_umounting)) {
				/* Seen already, and so were its receivers. */
				if (has_slaves(m))
					m = last_slave(m);
				continue;
			}
			if (child->mnt.mnt_flags & MNT_UMOUNT) {
				list_add_tail(&child->mnt_umounting, &visited);
				continue;
			}
			while (__propagate_umount(child, &to_umount, &to_restore)) {
				child = child->mnt_parent;
				if (list_empty(&child->mnt_umounting))
					break;
			}
		}
	}

	umount_list(&to_umount, &to_restore);
	restore_mounts(&to_restore);
	cleanup_umount_visitations(&visited);
	list_splice_tail(&to_umount, list);
	return 0;
}

int get_dominating_id(struct mount *mnt, const struct path *root)
{
	struct mount *m;

	for (m = mnt->mnt_master; m; m = m->mnt_master) {
		struct mount *d = get_peer_under_root(m, mnt->mnt_ns, root);

		if (d)
			return d->mnt_group_id;
	}
	return 0;
}

} // extern "C"
