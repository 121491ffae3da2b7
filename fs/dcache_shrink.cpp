/* Trimming the dentry cache: under memory pressure per super block,
 * wholesale when a super block is shrunk or unmounted, and below a
 * directory that goes away; with the tree tests and name snapshots that
 * other code needs.
 *
 * Unused dentries are first collected onto a private dispose list
 * (D_SHRINK_LIST), then killed outside every walk, since killing may
 * sleep. A dentry on a dispose list belongs to that list's owner: it frees
 * it even when someone else re-referenced or killed it meanwhile. */
#include <korvu/bug.h>
#include <korvu/dcache.h>
#include <korvu/fs.h>
#include <korvu/list_lru.h>
#include <korvu/mount.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/shrinker.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "dcache_internal.h"
#include "mount.h"

/* Kills a dentry and then each ancestor whose count dropped to zero.
 * Called with d_lock held and lock_for_kill satisfied, inside RCU. */
static void shrink_kill(struct dentry *victim)
{
	do {
		rcu_read_unlock();
		victim = __dentry_kill(victim);
		rcu_read_lock();
	} while (victim && lock_for_kill(victim));
	rcu_read_unlock();
	if (victim)
		spin_unlock(&victim->d_lock);
}

void shrink_dentry_list(struct list_head *list)
{
	while (!list_empty(list)) {
		struct dentry *dentry = list_entry(list->prev, struct dentry, d_lru);

		spin_lock(&dentry->d_lock);
		rcu_read_lock();
		if (!lock_for_kill(dentry)) {
			bool can_free;
			rcu_read_unlock();
			d_shrink_del(dentry);
			can_free = dentry->d_flags & D_KILLED;
			spin_unlock(&dentry->d_lock);
			if (can_free)
				dentry_free(dentry);
			continue;
		}
		d_shrink_del(dentry);
		shrink_kill(dentry);
	}
}

struct select_data {
	struct dentry *start;
	union {
		long found;
		struct dentry *victim;
	};
	struct list_head dispose;
};

static enum d_walk_ret select_collect(void *_data, struct dentry *dentry)
{
	auto *data = (struct select_data *)_data;
	enum d_walk_ret ret = D_WALK_CONTINUE;

	if (data->start == dentry)
		goto out;

	if (dentry->d_flags & D_SHRINK_LIST) {
		data->found++;
	} else if (!dentry->d_lockref.count) {
		to_shrink_list(dentry, &data->dispose);
		data->found++;
	} else if (dentry->d_lockref.count < 0) {
		data->found++;
	}
	/* Kill what was collected before going deeper: killing may sleep. */
	if (!list_empty(&data->dispose))
		ret = need_resched() ? D_WALK_QUIT : D_WALK_NORETRY;
out:
	return ret;
}

static enum d_walk_ret select_collect2(void *_data, struct dentry *dentry)
{
	auto *data = (struct select_data *)_data;
	enum d_walk_ret ret = D_WALK_CONTINUE;

	if (data->start == dentry)
		goto out;

	if (!dentry->d_lockref.count) {
		if (dentry->d_flags & D_SHRINK_LIST) {
			/* Someone else's dispose list: kill it here rather than
			 * wait for its owner. */
			rcu_read_lock();
			data->victim = dentry;
			return D_WALK_QUIT;
		}
		to_shrink_list(dentry, &data->dispose);
	}
	if (!list_empty(&data->dispose))
		ret = need_resched() ? D_WALK_QUIT : D_WALK_NORETRY;
out:
	return ret;
}

void shrink_dcache_parent(struct dentry *parent)
{
	for (;;) {
		struct select_data data = {.start = parent, .found = 0};
		INIT_LIST_HEAD(&data.dispose);

		d_walk(parent, &data, select_collect);

		if (!list_empty(&data.dispose)) {
			shrink_dentry_list(&data.dispose);
			continue;
		}

		cond_resched();
		if (!data.found)
			break;
		data.victim = nullptr;
		d_walk(parent, &data, select_collect2);
		if (data.victim) {
			spin_lock(&data.victim->d_lock);
			if (!lock_for_kill(data.victim)) {
				spin_unlock(&data.victim->d_lock);
				rcu_read_unlock();
			} else {
				shrink_kill(data.victim);
			}
		}
		if (!list_empty(&data.dispose))
			shrink_dentry_list(&data.dispose);
	}
}

void shrink_dcache_sb(struct super_block *sb)
{
	do {
		LIST_HEAD(dispose);
		list_lru_walk(&sb->s_dentry_lru, dentry_lru_isolate_shrink, &dispose, 1024);
		shrink_dentry_list(&dispose);
	} while (list_lru_count(&sb->s_dentry_lru) > 0);
}

long prune_dcache_sb(struct super_block *sb, struct shrink_control *sc)
{
	LIST_HEAD(dispose);
	long freed = (long)list_lru_walk_one(&sb->s_dentry_lru, sc->nid, sc->memcg, dentry_lru_isolate, &dispose,
					     &sc->nr_to_scan);
	shrink_dentry_list(&dispose);
	return freed;
}

static enum d_walk_ret umount_check(void *_data, struct dentry *dentry)
{
	auto *root = (struct dentry *)_data;

	/* Only leaves matter: a busy directory is busy through a child. */
	if (!hlist_empty(&dentry->d_children))
		return D_WALK_CONTINUE;
	if (dentry == root && dentry->d_lockref.count == 1)
		return D_WALK_CONTINUE;
	if (dentry->d_lockref.count) {
		WARN(1, "BUG: Dentry %p{i=%lx,n=%pd}  still in use (%d) [unmount of %s %s]\n", dentry,
		     dentry->d_inode ? dentry->d_inode->i_ino : 0UL, dentry, dentry->d_lockref.count,
		     dentry->d_sb->s_type->name, dentry->d_sb->s_id);
	}
	return D_WALK_CONTINUE;
}

static void do_one_tree(struct dentry *dentry)
{
	shrink_dcache_parent(dentry);
	d_walk(dentry, dentry, umount_check);
	d_drop(dentry);
	dput(dentry);
}

void shrink_dcache_for_umount(struct super_block *sb)
{
	struct dentry *dentry = sb->s_root;

	sb->s_root = nullptr;
	if (dentry)
		do_one_tree(dentry);

	while (!hlist_bl_empty(&sb->s_roots)) {
		dentry = dget(hlist_bl_entry(hlist_bl_first(&sb->s_roots), struct dentry, d_hash));
		do_one_tree(dentry);
	}
}

bool is_subdir(struct dentry *new_dentry, struct dentry *old_dentry)
{
	bool subdir;
	unsigned int seq;

	if (new_dentry == old_dentry)
		return true;

	/* Lock-free first; a rename meanwhile repeats under the lock. */
	rcu_read_lock();
	seq = read_seqbegin(&rename_lock);
	subdir = d_ancestor(old_dentry, new_dentry) != nullptr;
	if (read_seqretry(&rename_lock, seq)) {
		spin_lock(&rename_lock.lock);
		subdir = d_ancestor(old_dentry, new_dentry) != nullptr;
		spin_unlock(&rename_lock.lock);
	}
	rcu_read_unlock();
	return subdir;
}

struct check_mount {
	struct vfsmount *mnt;
	unsigned int mounted;
};

static enum d_walk_ret path_check_mount(void *data, struct dentry *dentry)
{
	auto *info = (struct check_mount *)data;
	struct path path = {.mnt = info->mnt, .dentry = dentry};

	if (likely(!d_mountpoint(dentry)))
		return D_WALK_CONTINUE;
	struct mount *m = __lookup_mnt(path.mnt, path.dentry);
	if (m && !(m->mnt.mnt_flags & MNT_SYNC_UMOUNT)) {
		info->mounted = 1;
		return D_WALK_QUIT;
	}
	return D_WALK_CONTINUE;
}

int path_has_submounts(const struct path *parent)
{
	struct check_mount data = {.mnt = parent->mnt, .mounted = 0};

	read_seqlock_excl(&mount_lock);
	d_walk(parent->dentry, &data, path_check_mount);
	read_sequnlock_excl(&mount_lock);
	return data.mounted;
}

void take_dentry_name_snapshot(struct name_snapshot *name, struct dentry *dentry)
{
	spin_lock(&dentry->d_lock);
	name->name = dentry->d_name;
	if (unlikely(dname_external(dentry))) {
		atomic_inc(&dentry_external_name(dentry)->u.count);
	} else {
		memcpy(name->inline_name, dentry->d_iname, dentry->d_name.len + 1);
		name->name.name = name->inline_name;
	}
	spin_unlock(&dentry->d_lock);
}

void release_dentry_name_snapshot(struct name_snapshot *name)
{
	if (unlikely(name->name.name != name->inline_name)) {
		auto *p = container_of(name->name.name, struct external_name, name[0]);
		if (unlikely(atomic_dec_and_test(&p->u.count)))
			free_external_name(p);
	}
}
