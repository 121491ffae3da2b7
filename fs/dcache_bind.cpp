/* Giving a dentry its place and meaning: binding to inodes, hashing,
 * roots and disconnected aliases, splicing a lookup's result (a directory
 * inode keeps at most one dentry), moving and exchanging on rename, and
 * parallel lookup, which lets many tasks look names up in one directory
 * at once while each name is looked up by one task only.
 *
 * Parallel lookup: a new dentry enters the small in-lookup hash with
 * D_PAR_LOOKUP set; other seekers of the same name sleep on the queue of
 * the task looking it up (d_wait). The directory's i_dir_seq is odd while
 * a name is being added to it by a task ending such a lookup, so that a
 * searcher that missed in the main hash and then in the in-lookup hash
 * (checked again under the bucket lock) cannot miss both.
 *
 * Locking: an inode's i_lock before a dentry's d_lock; the in-lookup
 * bucket lock inside d_lock; moves hold rename_lock for writing, then the
 * two parents (ancestor first, else the target's parent first), then the
 * dentry, then the target. */
#include <korvu/bug.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/ratelimit.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/wait.h>
#include <korvu/wait_bit.h>

#include "dcache_internal.h"
#include "inode_internal.h"

template <typename T> static inline void swap(T &a, T &b)
{
	T t = a;
	a = b;
	b = t;
}

#define IN_LOOKUP_SHIFT 10
static struct hlist_bl_head in_lookup_hashtable[1 << IN_LOOKUP_SHIFT];

/* Notification mask bits: events on children, and the events worth it. */
static constexpr u32 event_on_child = 0x8000000;
static constexpr u32 child_events = 0x7103f;

void d_in_lookup_init(void)
{
	for (auto &b : in_lookup_hashtable)
		INIT_HLIST_BL_HEAD(&b);
}

static inline struct hlist_bl_head *in_lookup_hash(const struct dentry *parent, unsigned int hash)
{
	u32 val = hash + (u32)((unsigned long)parent / 64);
	return in_lookup_hashtable + ((val * 0x61C88647u) >> (32 - IN_LOOKUP_SHIFT));
}

/* D_PARENT_WATCHED follows the parent directory's notification mask. */
static void d_update_parent_watched(struct dentry *dentry)
{
	struct inode *dir = dentry->d_parent->d_inode;
	u32 mask = dir ? READ_ONCE(dir->i_fsnotify_mask) : 0;

	if ((mask & event_on_child) && (mask & child_events))
		dentry->d_flags |= D_PARENT_WATCHED;
	else
		dentry->d_flags &= ~D_PARENT_WATCHED;
}

static inline void __d_set_inode_and_type(struct dentry *dentry, struct inode *inode, unsigned int type_flags)
{
	dentry->d_inode = inode;
	unsigned int flags = READ_ONCE(dentry->d_flags);
	flags &= ~(D_ENTRY_TYPE | D_NEED_AUTOMOUNT);
	flags |= type_flags;
	WRITE_ONCE(dentry->d_flags, flags);
}

/* ---- binding ---- */

void __d_instantiate(struct dentry *dentry, struct inode *inode)
{
	unsigned int add_flags = d_flags_for_inode(inode);

	inode_set_dir_lock_class(inode);

	WARN_ON(d_in_lookup(dentry));
	spin_lock(&dentry->d_lock);
	/* A negative entry on the LRU stops counting as one. */
	if ((dentry->d_flags & (D_LRU_LIST | D_SHRINK_LIST)) == D_LRU_LIST)
		dentry_count_negative(-1);
	hlist_add_head(&dentry->d_u.d_alias, &inode->i_dentry);
	raw_write_seqcount_begin(&dentry->d_seq);
	__d_set_inode_and_type(dentry, inode, add_flags);
	raw_write_seqcount_end(&dentry->d_seq);
	d_update_parent_watched(dentry);
	spin_unlock(&dentry->d_lock);
}

void d_instantiate(struct dentry *entry, struct inode *inode)
{
	BUG_ON(!hlist_unhashed(&entry->d_u.d_alias));
	if (inode) {
		security_d_instantiate(entry, inode);
		spin_lock(&inode->i_lock);
		__d_instantiate(entry, inode);
		spin_unlock(&inode->i_lock);
	}
}

void d_instantiate_new(struct dentry *entry, struct inode *inode)
{
	BUG_ON(!hlist_unhashed(&entry->d_u.d_alias));
	BUG_ON(!inode);
	security_d_instantiate(entry, inode);
	spin_lock(&inode->i_lock);
	__d_instantiate(entry, inode);
	WARN_ON(!(inode->i_state & I_NEW));
	inode->i_state &= ~(I_NEW | I_CREATING);
	/* The waiters test i_state after waking: order the change first. */
	smp_mb();
	wake_up_var(&inode->i_state);
	spin_unlock(&inode->i_lock);
}

struct dentry *d_make_root(struct inode *root_inode)
{
	struct dentry *res = nullptr;

	if (root_inode) {
		res = d_alloc_anon(root_inode->i_sb);
		if (res)
			d_instantiate(res, root_inode);
		else
			iput(root_inode);
	}
	return res;
}

/* ---- the directory-addition sequence ---- */

static unsigned int start_dir_add(struct inode *dir)
{
	preempt_disable();
	for (;;) {
		unsigned int n = READ_ONCE(dir->i_dir_seq);
		if (!(n & 1) && __atomic_compare_exchange_n(&dir->i_dir_seq, &n, n + 1, false, __ATOMIC_ACQUIRE,
							    __ATOMIC_RELAXED))
			return n;
		__builtin_ia32_pause();
	}
}

static void end_dir_add(struct inode *dir, unsigned int n, struct wait_queue_head *d_wait)
{
	__atomic_store_n(&dir->i_dir_seq, n + 2, __ATOMIC_RELEASE);
	preempt_enable();
	wake_up_all(d_wait);
}

/* Ends the in-lookup state; caller holds d_lock. Returns the queue of the
 * waiters, for the caller to wake. */
struct wait_queue_head *__d_lookup_unhash(struct dentry *dentry)
{
	struct hlist_bl_head *b = in_lookup_hash(dentry->d_parent, dentry->d_name.hash);

	hlist_bl_lock(b);
	dentry->d_flags &= ~D_PAR_LOOKUP;
	__hlist_bl_del(&dentry->d_u.d_in_lookup_hash);
	struct wait_queue_head *d_wait = dentry->d_wait;
	dentry->d_wait = nullptr;
	hlist_bl_unlock(b);
	INIT_HLIST_NODE(&dentry->d_u.d_alias);
	INIT_LIST_HEAD(&dentry->d_lru);
	return d_wait;
}

void __d_lookup_unhash_wake(struct dentry *dentry)
{
	spin_lock(&dentry->d_lock);
	wake_up_all(__d_lookup_unhash(dentry));
	spin_unlock(&dentry->d_lock);
}

/* ---- adding ---- */

/* Caller holds inode->i_lock when inode is not NULL; both locks are
 * dropped on return. */
static void __d_add(struct dentry *dentry, struct inode *inode)
{
	struct wait_queue_head *d_wait = nullptr;
	struct inode *dir = nullptr;
	unsigned int n = 0;

	spin_lock(&dentry->d_lock);
	if (unlikely(d_in_lookup(dentry))) {
		dir = dentry->d_parent->d_inode;
		n = start_dir_add(dir);
		d_wait = __d_lookup_unhash(dentry);
	}
	if (inode) {
		unsigned int add_flags = d_flags_for_inode(inode);

		inode_set_dir_lock_class(inode);
		hlist_add_head(&dentry->d_u.d_alias, &inode->i_dentry);
		raw_write_seqcount_begin(&dentry->d_seq);
		__d_set_inode_and_type(dentry, inode, add_flags);
		raw_write_seqcount_end(&dentry->d_seq);
		d_update_parent_watched(dentry);
	}
	__d_rehash(dentry);
	if (dir)
		end_dir_add(dir, n, d_wait);
	spin_unlock(&dentry->d_lock);
	if (inode)
		spin_unlock(&inode->i_lock);
}

void d_add(struct dentry *entry, struct inode *inode)
{
	if (inode) {
		security_d_instantiate(entry, inode);
		spin_lock(&inode->i_lock);
	}
	__d_add(entry, inode);
}

/* ---- moving ---- */

static void copy_name(struct dentry *dentry, struct dentry *target)
{
	struct external_name *old_name = nullptr;

	if (unlikely(dname_external(dentry)))
		old_name = dentry_external_name(dentry);
	if (unlikely(dname_external(target))) {
		atomic_inc(&dentry_external_name(target)->u.count);
		dentry->d_name = target->d_name;
	} else {
		memcpy(dentry->d_iname, target->d_name.name, target->d_name.len + 1);
		dentry->d_name.name = dentry->d_iname;
		dentry->d_name.hash_len = target->d_name.hash_len;
	}
	if (old_name && likely(atomic_dec_and_test(&old_name->u.count)))
		free_external_name(old_name);
}

static void swap_names(struct dentry *dentry, struct dentry *target)
{
	if (unlikely(dname_external(target))) {
		if (unlikely(dname_external(dentry))) {
			swap(target->d_name.name, dentry->d_name.name);
		} else {
			/* dentry's inline name moves into target's array. */
			memcpy(target->d_iname, dentry->d_name.name, dentry->d_name.len + 1);
			dentry->d_name.name = target->d_name.name;
			target->d_name.name = target->d_iname;
		}
	} else {
		if (unlikely(dname_external(dentry))) {
			memcpy(dentry->d_iname, target->d_name.name, target->d_name.len + 1);
			target->d_name.name = dentry->d_name.name;
			dentry->d_name.name = dentry->d_iname;
		} else {
			/* Both inline: swap the whole arrays, so that a racing
			 * reader of either always finds a terminator. */
			unsigned char tmp[DNAME_INLINE_LEN];
			memcpy(tmp, dentry->d_iname, DNAME_INLINE_LEN);
			memcpy(dentry->d_iname, target->d_iname, DNAME_INLINE_LEN);
			memcpy(target->d_iname, tmp, DNAME_INLINE_LEN);
		}
	}
	swap(dentry->d_name.hash_len, target->d_name.hash_len);
}

/* The parents of a move, locked: the ancestor first when one contains
 * the other, else the target's parent first; one lock when they are the
 * same directory. */
static void d_move_lock_parents(struct dentry *dentry, struct dentry *target)
{
	struct dentry *old_parent = dentry->d_parent;
	struct dentry *below = d_ancestor(old_parent, target);

	if (IS_ROOT(dentry)) {
		BUG_ON(below);
		spin_lock(&target->d_parent->d_lock);
	} else if (!below) {
		spin_lock(&target->d_parent->d_lock);
		spin_lock_nested(&old_parent->d_lock, 1);
	} else {
		BUG_ON(below == dentry);
		spin_lock(&old_parent->d_lock);
		if (below != target)
			spin_lock_nested(&target->d_parent->d_lock, 1);
	}
}

/* Caller holds the dentry's and its new parent's d_lock, inside a d_seq
 * write section: it joins the head of the parent's children, hashed. */
static void d_move_link(struct dentry *dentry)
{
	if (!hlist_unhashed(&dentry->d_sib))
		__hlist_del(&dentry->d_sib);
	hlist_add_head(&dentry->d_sib, &dentry->d_parent->d_children);
	__d_rehash(dentry);
	d_update_parent_watched(dentry);
}

/* dentry takes target's place (and with exchange target takes dentry's).
 * Caller holds rename_lock for writing. */
void __d_move(struct dentry *dentry, struct dentry *target, bool exchange)
{
	struct dentry *old_parent = dentry->d_parent, *new_parent = target->d_parent;
	struct wait_queue_head *lookup_waiters = nullptr;
	bool was_root = IS_ROOT(dentry);
	struct inode *dir = nullptr;
	unsigned int dir_seq = 0;

	WARN_ON(!dentry->d_inode);
	if (WARN_ON(dentry == target))
		return;
	BUG_ON(d_ancestor(target, dentry));

	d_move_lock_parents(dentry, target);
	spin_lock_nested(&dentry->d_lock, 2);
	spin_lock_nested(&target->d_lock, 3);

	/* A move onto a name in parallel lookup ends that lookup. */
	if (unlikely(d_in_lookup(target))) {
		dir = new_parent->d_inode;
		dir_seq = start_dir_add(dir);
		lookup_waiters = __d_lookup_unhash(target);
	}

	write_seqcount_begin(&dentry->d_seq);
	write_seqcount_begin(&target->d_seq);
	if (!d_unhashed(dentry))
		___d_drop(dentry);
	if (!d_unhashed(target))
		___d_drop(target);

	dentry->d_parent = new_parent;
	if (exchange) {
		target->d_parent = old_parent;
		swap_names(dentry, target);
		d_move_link(target);
	} else {
		copy_name(dentry, target);
		/* The target's name now belongs to dentry: it stays unhashed. */
		target->d_hash.pprev = nullptr;
		new_parent->d_lockref.count++;
		if (!was_root)
			WARN_ON(!--old_parent->d_lockref.count);
	}
	d_move_link(dentry);

	/* A moved name is no longer shown without its key. */
	if (dentry->d_flags & D_NOKEY_NAME)
		dentry->d_flags &= ~D_NOKEY_NAME;

	write_seqcount_end(&target->d_seq);
	write_seqcount_end(&dentry->d_seq);
	if (dir)
		end_dir_add(dir, dir_seq, lookup_waiters);

	if (new_parent != old_parent)
		spin_unlock(&new_parent->d_lock);
	if (!was_root)
		spin_unlock(&old_parent->d_lock);
	spin_unlock(&target->d_lock);
	spin_unlock(&dentry->d_lock);
}

void d_move(struct dentry *dentry, struct dentry *target)
{
	write_seqlock(&rename_lock);
	__d_move(dentry, target, false);
	write_sequnlock(&rename_lock);
}

void d_exchange(struct dentry *dentry1, struct dentry *dentry2)
{
	write_seqlock(&rename_lock);

	WARN_ON(!dentry1->d_inode);
	WARN_ON(!dentry2->d_inode);
	WARN_ON(IS_ROOT(dentry1));
	WARN_ON(IS_ROOT(dentry2));

	__d_move(dentry1, dentry2, true);

	write_sequnlock(&rename_lock);
}

/* ---- aliases ---- */

static struct dentry *__d_find_any_alias(struct inode *inode)
{
	if (hlist_empty(&inode->i_dentry))
		return nullptr;
	struct dentry *alias = hlist_entry(inode->i_dentry.first, struct dentry, d_u.d_alias);
	lockref_get(&alias->d_lockref);
	return alias;
}

struct dentry *d_find_any_alias(struct inode *inode)
{
	spin_lock(&inode->i_lock);
	struct dentry *de = __d_find_any_alias(inode);
	spin_unlock(&inode->i_lock);
	return de;
}

static struct dentry *__d_find_alias(struct inode *inode)
{
	struct dentry *alias;

	if (S_ISDIR(inode->i_mode))
		return __d_find_any_alias(inode);

	hlist_for_each_entry(alias, &inode->i_dentry, d_u.d_alias)
	{
		spin_lock(&alias->d_lock);
		if (!d_unhashed(alias)) {
			dget_dlock(alias);
			spin_unlock(&alias->d_lock);
			return alias;
		}
		spin_unlock(&alias->d_lock);
	}
	return nullptr;
}

struct dentry *d_find_alias(struct inode *inode)
{
	struct dentry *de = nullptr;

	if (!hlist_empty(&inode->i_dentry)) {
		spin_lock(&inode->i_lock);
		de = __d_find_alias(inode);
		spin_unlock(&inode->i_lock);
	}
	return de;
}

struct dentry *d_find_alias_rcu(struct inode *inode)
{
	struct hlist_head *l = &inode->i_dentry;
	struct dentry *de = nullptr;

	spin_lock(&inode->i_lock);
	/* The alias list shares its memory with i_rcu: once I_FREEING is set
	 * the list may already be gone. */
	if (likely(!(inode->i_state & I_FREEING) && !hlist_empty(l))) {
		if (S_ISDIR(inode->i_mode)) {
			de = hlist_entry(l->first, struct dentry, d_u.d_alias);
		} else {
			hlist_for_each_entry(de, l, d_u.d_alias)
			{
				if (!d_unhashed(de))
					break;
			}
		}
	}
	spin_unlock(&inode->i_lock);
	return de;
}

static struct dentry *__d_obtain_alias(struct inode *inode, bool disconnected)
{
	struct dentry *res;

	if (!inode)
		return (struct dentry *)ERR_PTR(-ESTALE);
	if (IS_ERR(inode))
		return (struct dentry *)ERR_CAST(inode);

	res = d_find_any_alias(inode);
	if (res)
		goto out;

	{
		struct dentry *new_dentry = d_alloc_anon(inode->i_sb);
		if (!new_dentry) {
			res = (struct dentry *)ERR_PTR(-ENOMEM);
			goto out;
		}

		security_d_instantiate(new_dentry, inode);
		spin_lock(&inode->i_lock);
		res = __d_find_any_alias(inode);
		if (unlikely(res)) {
			spin_unlock(&inode->i_lock);
			dput(new_dentry);
			goto out;
		}

		/* A disconnected alias waits unhashed to be spliced in; a root
		 * counts as hashed on s_roots. */
		unsigned int add_flags = d_flags_for_inode(inode);
		if (disconnected)
			add_flags |= D_DISCONNECTED;
		inode_set_dir_lock_class(inode);

		spin_lock(&new_dentry->d_lock);
		__d_set_inode_and_type(new_dentry, inode, add_flags);
		hlist_add_head(&new_dentry->d_u.d_alias, &inode->i_dentry);
		if (!disconnected) {
			hlist_bl_lock(&new_dentry->d_sb->s_roots);
			hlist_bl_add_head(&new_dentry->d_hash, &new_dentry->d_sb->s_roots);
			hlist_bl_unlock(&new_dentry->d_sb->s_roots);
		}
		spin_unlock(&new_dentry->d_lock);
		spin_unlock(&inode->i_lock);
		/* The caller's inode reference now belongs to the dentry. */
		return new_dentry;
	}

out:
	iput(inode);
	return res;
}

struct dentry *d_obtain_alias(struct inode *inode) { return __d_obtain_alias(inode, true); }

struct dentry *d_obtain_root(struct inode *inode) { return __d_obtain_alias(inode, false); }

/* ---- splicing ---- */

/* Moves a directory's alias from another place into that of dentry,
 * without sleeping for the locks a rename would hold: the rename mutex of
 * the super block and the alias's directory, each only tried. Caller holds
 * rename_lock for writing. */
static int __d_unalias(struct dentry *dentry, struct dentry *alias)
{
	struct rw_semaphore *dir_sem;
	struct mutex *rename_mutex;

	/* Within one directory no other lock is needed. */
	if (alias->d_parent == dentry->d_parent) {
		__d_move(alias, dentry, false);
		return 0;
	}

	rename_mutex = &dentry->d_sb->s_vfs_rename_mutex;
	if (!mutex_trylock(rename_mutex))
		return -ESTALE;
	dir_sem = &alias->d_parent->d_inode->i_rwsem;
	if (!down_read_trylock(dir_sem)) {
		mutex_unlock(rename_mutex);
		return -ESTALE;
	}
	__d_move(alias, dentry, false);
	up_read(dir_sem);
	mutex_unlock(rename_mutex);
	return 0;
}

/* A directory inode that already has an alias: the alias moves into
 * place, unless it lies above it. Consumes the alias reference on error. */
static struct dentry *d_splice_dir_alias(struct inode *inode, struct dentry *dentry, struct dentry *alias)
{
	static DEFINE_RATELIMIT_STATE(loop_rs, 5 * HZ, 10);

	write_seqlock(&rename_lock);
	if (unlikely(d_ancestor(alias, dentry))) {
		write_sequnlock(&rename_lock);
		dput(alias);
		if (__ratelimit(&loop_rs))
			pr_warn("VFS: Lookup of '%s' in %s %s would have caused loop\n", dentry->d_name.name,
				inode->i_sb->s_type->name, inode->i_sb->s_id);
		return (struct dentry *)ERR_PTR(-ELOOP);
	}
	if (IS_ROOT(alias)) {
		/* An anonymous alias, reached without a path. */
		__d_move(alias, dentry, false);
		write_sequnlock(&rename_lock);
		return alias;
	}

	struct dentry *old_parent = dget(alias->d_parent);
	int err = __d_unalias(dentry, alias);

	write_sequnlock(&rename_lock);
	dput(old_parent);
	if (err) {
		dput(alias);
		return (struct dentry *)ERR_PTR(err);
	}
	return alias;
}

struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry)
{
	if (IS_ERR(inode))
		return (struct dentry *)ERR_CAST(inode);
	BUG_ON(!d_unhashed(dentry));

	if (inode) {
		security_d_instantiate(dentry, inode);
		spin_lock(&inode->i_lock);
		if (S_ISDIR(inode->i_mode)) {
			struct dentry *alias = __d_find_any_alias(inode);

			if (unlikely(alias)) {
				spin_unlock(&inode->i_lock);
				alias = d_splice_dir_alias(inode, dentry, alias);
				/* The alias holds the inode already. */
				iput(inode);
				return alias;
			}
		}
	}
	__d_add(dentry, inode);
	return nullptr;
}

struct dentry *d_add_ci(struct dentry *dentry, struct inode *inode, struct qstr *name)
{
	struct dentry *found, *res;

	found = d_hash_and_lookup(dentry->d_parent, name);
	if (found) {
		iput(inode);
		return found;
	}
	if (d_in_lookup(dentry)) {
		found = d_alloc_parallel(dentry->d_parent, name, dentry->d_wait);
		if (IS_ERR(found) || !d_in_lookup(found)) {
			iput(inode);
			return found;
		}
	} else {
		found = d_alloc(dentry->d_parent, name);
		if (!found) {
			iput(inode);
			return (struct dentry *)ERR_PTR(-ENOMEM);
		}
	}
	res = d_splice_alias(inode, found);
	if (res) {
		d_lookup_done(found);
		dput(found);
		return res;
	}
	return found;
}

/* ---- temporary files ---- */

void d_mark_tmpfile(struct file *file, struct inode *inode)
{
	struct dentry *dentry = file->f_path.dentry;

	BUG_ON(dname_external(dentry) || !hlist_unhashed(&dentry->d_u.d_alias) || !d_unlinked(dentry));
	spin_lock(&dentry->d_parent->d_lock);
	spin_lock_nested(&dentry->d_lock, 1);
	dentry->d_name.len = (u32)snprintf((char *)dentry->d_iname, DNAME_INLINE_LEN, "#%llu",
					   (unsigned long long)inode->i_ino);
	spin_unlock(&dentry->d_lock);
	spin_unlock(&dentry->d_parent->d_lock);
}

void d_tmpfile(struct file *file, struct inode *inode)
{
	struct dentry *dentry = file->f_path.dentry;

	inode_dec_link_count(inode);
	d_mark_tmpfile(file, inode);
	d_instantiate(dentry, inode);
}

/* ---- parallel lookup ---- */

/* Sleeps until the entry's lookup ends; caller holds its d_lock, which is
 * dropped around each sleep. The wait entry stays on the looking-up
 * task's queue, which that task abandons once it has woken everybody. */
static void d_wait_lookup(struct dentry *dentry)
{
	if (!d_in_lookup(dentry))
		return;

	DECLARE_WAITQUEUE(wait, current);
	add_wait_queue(dentry->d_wait, &wait);
	do {
		set_current_state(TASK_UNINTERRUPTIBLE);
		spin_unlock(&dentry->d_lock);
		schedule();
		spin_lock(&dentry->d_lock);
	} while (d_in_lookup(dentry));
}

/* Whether the entry names what is sought: same hash, parent and name. */
static bool d_names(struct dentry *dentry, struct dentry *parent, const struct qstr *name)
{
	return dentry->d_name.hash == name->hash && dentry->d_parent == parent && d_same_name(dentry, parent, name);
}

/* A new child of parent marked as being looked up, all under the parent's
 * d_lock. */
static struct dentry *d_alloc_in_lookup(struct dentry *parent, const struct qstr *name)
{
	struct dentry *dentry = __d_alloc(parent->d_sb, name);

	if (!dentry)
		return nullptr;
	spin_lock(&parent->d_lock);
	dentry->d_flags |= D_PAR_LOOKUP | (parent->d_flags & D_DISCONNECTED);
	dget_dlock(parent);
	dentry->d_parent = parent;
	hlist_add_head(&dentry->d_sib, &parent->d_children);
	spin_unlock(&parent->d_lock);
	return dentry;
}

/* The outcomes of one search for the name. */
enum class parallel_find { hashed, in_lookup, looking, again };

/* One search: in the main hash, then, under the in-lookup bucket lock, in
 * the in-lookup hash. hashed and in_lookup put a referenced entry in
 * *dentry; looking makes fresh the one entry being looked up. i_dir_seq, sampled before and
 * checked under the bucket lock, makes sure a name that moved from the one
 * hash to the other meanwhile is not missed in both. */
static enum parallel_find d_find_parallel(struct dentry *parent, const struct qstr *name, struct dentry *fresh,
					 struct wait_queue_head *wq, struct dentry **dentry)
{
	struct hlist_bl_head *b = in_lookup_hash(parent, name->hash);
	unsigned int dir_seq, rename_seq, d_seq;
	struct hlist_bl_node *node;
	struct dentry *found;

	rcu_read_lock();
	dir_seq = __atomic_load_n(&parent->d_inode->i_dir_seq, __ATOMIC_ACQUIRE);
	rename_seq = read_seqbegin(&rename_lock);

	found = __d_lookup_rcu(parent, name, &d_seq);
	if (unlikely(found)) {
		if (!lockref_get_not_dead(&found->d_lockref)) {
			rcu_read_unlock();
			return parallel_find::again;
		}
		rcu_read_unlock();
		if (read_seqcount_retry(&found->d_seq, d_seq)) {
			dput(found);
			return parallel_find::again;
		}
		*dentry = found;
		return parallel_find::hashed;
	}
	if (unlikely(read_seqretry(&rename_lock, rename_seq) || (dir_seq & 1))) {
		rcu_read_unlock();
		return parallel_find::again;
	}

	hlist_bl_lock(b);
	if (unlikely(READ_ONCE(parent->d_inode->i_dir_seq) != dir_seq)) {
		hlist_bl_unlock(b);
		rcu_read_unlock();
		return parallel_find::again;
	}
	hlist_bl_for_each_entry(found, node, b, d_u.d_in_lookup_hash)
	{
		if (!d_names(found, parent, name))
			continue;
		hlist_bl_unlock(b);
		if (!lockref_get_not_dead(&found->d_lockref)) {
			rcu_read_unlock();
			return parallel_find::again;
		}
		rcu_read_unlock();
		*dentry = found;
		return parallel_find::in_lookup;
	}
	rcu_read_unlock();

	/* Nobody else looks this name up: fresh is the one. */
	fresh->d_wait = wq;
	hlist_bl_add_head(&fresh->d_u.d_in_lookup_hash, b);
	hlist_bl_unlock(b);
	return parallel_find::looking;
}

struct dentry *d_alloc_parallel(struct dentry *parent, const struct qstr *name, struct wait_queue_head *wq)
{
	struct dentry *fresh = d_alloc_in_lookup(parent, name);

	if (unlikely(!fresh))
		return (struct dentry *)ERR_PTR(-ENOMEM);

	for (;;) {
		struct dentry *dentry;

		switch (d_find_parallel(parent, name, fresh, wq, &dentry)) {
		case parallel_find::looking:
			return fresh;
		case parallel_find::again:
			continue;
		case parallel_find::hashed:
			dput(fresh);
			return dentry;
		case parallel_find::in_lookup:
			break;
		}

		/* Another task is looking it up: its result counts only if the
		 * entry still names what is sought. */
		spin_lock(&dentry->d_lock);
		d_wait_lookup(dentry);
		if (likely(d_names(dentry, parent, name) && !d_unhashed(dentry))) {
			spin_unlock(&dentry->d_lock);
			dput(fresh);
			return dentry;
		}
		spin_unlock(&dentry->d_lock);
		dput(dentry);
	}
}
