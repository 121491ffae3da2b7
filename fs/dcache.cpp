/* The dentry cache.
 *
 * Data model: one dentry per name looked up recently, positive, negative
 * or anonymous. Hashed dentries sit in dentry_hashtable by the 32-bit name
 * hash (anonymous roots on their super block's s_roots); children hang on
 * their parent's d_children; a dentry with no users stays cached on its
 * super block's LRU (s_dentry_lru) until memory pressure or an unmount
 * takes it. The count and d_lock share one word (lockref), so references
 * change without the lock unless the count would reach zero.
 *
 * Locking: rename_lock (write) outermost; then an inode's i_lock; then a
 * parent's d_lock before a child's; hash-bucket bit locks and s_roots'
 * lock innermost. d_lock protects a dentry's flags, name, inode binding,
 * children, LRU membership and count. Lookups under RCU take nothing and
 * validate with d_seq, which every writer bumps around a change a reader
 * could have matched (unhashing adds 2).
 *
 * Freeing waits for an RCU grace period, so lock-free readers never touch
 * freed memory; pseudo dentries that were never visible (D_NORCU) skip
 * it. A dentry on a private shrink list (D_SHRINK_LIST) belongs to that
 * list's owner, who frees it even if someone else killed it. */
#include <korvu/buffer_head.h>
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fsnotify.h>
#include <korvu/init.h>
#include <korvu/kstrtox.h>
#include <korvu/large_hash.h>
#include <korvu/list_lru.h>
#include <korvu/mount.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/shrinker.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>

#include "dcache_internal.h"
#include "inode_internal.h"
#include "mount.h"

DEFINE_SEQLOCK(rename_lock);

const struct qstr slash_name = QSTR_INIT("/", 1);

struct kmem_cache *dentry_cache;

/* Read-only after start-up. */
static struct hlist_bl_head *dentry_hashtable;
static unsigned int d_hash_shift;

static DEFINE_PER_CPU(long, nr_dentry);
static DEFINE_PER_CPU(long, nr_dentry_unused);
static DEFINE_PER_CPU(long, nr_dentry_negative);

static struct dentry_stat_t dentry_stat = {.age_limit = 45};

struct hlist_bl_head *d_hash(unsigned int hash) { return dentry_hashtable + (hash >> d_hash_shift); }

void dentry_count_negative(long delta) { this_cpu_add(nr_dentry_negative, delta); }

/* ---- names ---- */

static inline struct external_name *external_name(const struct dentry *dentry)
{
	return container_of(dentry->d_name.name, struct external_name, name[0]);
}

bool dname_external(const struct dentry *dentry) { return dentry->d_name.name != dentry->d_iname; }

struct external_name *dentry_external_name(const struct dentry *dentry) { return external_name(dentry); }

static void __free_external_name(struct rcu_head *head)
{
	kfree(container_of(head, struct external_name, u.head));
}

/* After a grace period: RCU readers may still be comparing against it. */
void free_external_name(struct external_name *name) { call_rcu(&name->u.head, __free_external_name); }

/* Compares a dentry's name with tcount wanted bytes, a word at a time.
 * Only whole words of both names are loaded, and the tail byte by byte:
 * an external name is allocated to its exact length. */
static inline int dentry_string_cmp(const unsigned char *cs, const unsigned char *ct, unsigned int tcount)
{
	while (tcount >= sizeof(unsigned long)) {
		unsigned long a, b;
		__builtin_memcpy(&a, cs, sizeof(a));
		__builtin_memcpy(&b, ct, sizeof(b));
		if (a != b)
			return 1;
		cs += sizeof(unsigned long);
		ct += sizeof(unsigned long);
		tcount -= sizeof(unsigned long);
	}
	while (tcount--) {
		if (*cs++ != *ct++)
			return 1;
	}
	return 0;
}

/* The candidate's name pointer is read once: a rename may swap it, but
 * the bytes it points at stay valid until a grace period has passed. */
static inline int dentry_cmp(const struct dentry *dentry, const unsigned char *ct, unsigned int tcount)
{
	const unsigned char *cs = __atomic_load_n(&dentry->d_name.name, __ATOMIC_ACQUIRE);
	return dentry_string_cmp(cs, ct, tcount);
}

bool d_same_name(const struct dentry *dentry, const struct dentry *parent, const struct qstr *name)
{
	if (likely(!(parent->d_flags & D_OP_COMPARE))) {
		if (dentry->d_name.len != name->len)
			return false;
		return dentry_cmp(dentry, name->name, name->len) == 0;
	}
	return parent->d_op->d_compare(dentry, dentry->d_name.len, (const char *)dentry->d_name.name, name) == 0;
}

/* ---- freeing ---- */

static void __d_free(struct rcu_head *head)
{
	struct dentry *dentry = container_of(head, struct dentry, d_u.d_rcu);
	kmem_cache_free(dentry_cache, dentry);
}

static void __d_free_external(struct rcu_head *head)
{
	struct dentry *dentry = container_of(head, struct dentry, d_u.d_rcu);
	kfree(external_name(dentry));
	kmem_cache_free(dentry_cache, dentry);
}

void dentry_free(struct dentry *dentry)
{
	WARN_ON(!hlist_unhashed(&dentry->d_u.d_alias));
	if (unlikely(dname_external(dentry))) {
		struct external_name *p = external_name(dentry);
		if (likely(atomic_dec_and_test(&p->u.count))) {
			call_rcu(&dentry->d_u.d_rcu, __d_free_external);
			return;
		}
	}
	if (dentry->d_flags & D_NORCU)
		__d_free(&dentry->d_u.d_rcu);
	else
		call_rcu(&dentry->d_u.d_rcu, __d_free);
}

/* ---- allocation ---- */

struct dentry *__d_alloc(struct super_block *sb, const struct qstr *name)
{
	struct dentry *dentry = (struct dentry *)kmem_cache_alloc_lru(dentry_cache, &sb->s_dentry_lru, GFP_KERNEL);
	if (!dentry)
		return nullptr;

	/* A reader racing with a rename may see this byte before the NUL of a
	 * shorter name is written; it must still find a terminator. */
	dentry->d_iname[DNAME_INLINE_LEN - 1] = 0;
	unsigned char *dname;
	if (unlikely(!name)) {
		name = &slash_name;
		dname = dentry->d_iname;
	} else if (name->len > DNAME_INLINE_LEN - 1) {
		size_t size = offsetof(struct external_name, name[1]);
		auto *p = (struct external_name *)kmalloc(size + name->len, GFP_KERNEL_ACCOUNT | __GFP_RECLAIMABLE);
		if (!p) {
			kmem_cache_free(dentry_cache, dentry);
			return nullptr;
		}
		atomic_set(&p->u.count, 1);
		dname = p->name;
	} else {
		dname = dentry->d_iname;
	}

	dentry->d_name.hash_len = name->hash_len;
	memcpy(dname, name->name, name->len);
	dname[name->len] = 0;
	/* Publish the pointer only once the bytes are in place. */
	__atomic_store_n(&dentry->d_name.name, dname, __ATOMIC_RELEASE);

	spin_lock_init(&dentry->d_lock);
	dentry->d_lockref.count = 1;
	dentry->d_flags = 0;
	seqcount_init(&dentry->d_seq);
	dentry->d_inode = nullptr;
	dentry->d_parent = dentry;
	dentry->d_sb = sb;
	dentry->d_op = nullptr;
	dentry->d_fsdata = nullptr;
	dentry->d_time = 0;
	INIT_HLIST_BL_NODE(&dentry->d_hash);
	INIT_LIST_HEAD(&dentry->d_lru);
	INIT_HLIST_HEAD(&dentry->d_children);
	INIT_HLIST_NODE(&dentry->d_u.d_alias);
	INIT_HLIST_NODE(&dentry->d_sib);
	d_set_d_op(dentry, dentry->d_sb->s_d_op);

	if (dentry->d_op && dentry->d_op->d_init) {
		if (dentry->d_op->d_init(dentry)) {
			if (dname_external(dentry))
				kfree(external_name(dentry));
			kmem_cache_free(dentry_cache, dentry);
			return nullptr;
		}
	}

	this_cpu_inc(nr_dentry);
	return dentry;
}

struct dentry *d_alloc(struct dentry *parent, const struct qstr *name)
{
	struct dentry *dentry = __d_alloc(parent->d_sb, name);
	if (!dentry)
		return nullptr;
	spin_lock(&parent->d_lock);
	dget_dlock(parent);
	dentry->d_parent = parent;
	hlist_add_head(&dentry->d_sib, &parent->d_children);
	spin_unlock(&parent->d_lock);
	return dentry;
}

struct dentry *d_alloc_anon(struct super_block *sb) { return __d_alloc(sb, nullptr); }

struct dentry *d_alloc_cursor(struct dentry *parent)
{
	struct dentry *dentry = d_alloc_anon(parent->d_sb);
	if (dentry) {
		dentry->d_flags |= D_CURSOR;
		dentry->d_parent = dget(parent);
	}
	return dentry;
}

static const struct dentry_operations anon_ops = {.d_dname = simple_dname};

struct dentry *d_alloc_pseudo(struct super_block *sb, const struct qstr *name)
{
	struct dentry *dentry = __d_alloc(sb, name);
	if (likely(dentry)) {
		dentry->d_flags |= D_NORCU;
		if (!sb->s_d_op)
			d_set_d_op(dentry, &anon_ops);
	}
	return dentry;
}

struct dentry *d_alloc_name(struct dentry *parent, const char *name)
{
	struct qstr q;
	q.name = (const unsigned char *)name;
	q.hash_len = hashlen_string(parent, name);
	return d_alloc(parent, &q);
}

void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op)
{
	constexpr unsigned int op_bits = D_OP_HASH | D_OP_COMPARE | D_OP_REVALIDATE | D_OP_WEAK_REVALIDATE |
					 D_OP_DELETE | D_OP_REAL;
	WARN_ON_ONCE(dentry->d_op);
	WARN_ON_ONCE(dentry->d_flags & op_bits);
	dentry->d_op = op;
	if (!op)
		return;
	if (op->d_hash)
		dentry->d_flags |= D_OP_HASH;
	if (op->d_compare)
		dentry->d_flags |= D_OP_COMPARE;
	if (op->d_revalidate)
		dentry->d_flags |= D_OP_REVALIDATE;
	if (op->d_weak_revalidate)
		dentry->d_flags |= D_OP_WEAK_REVALIDATE;
	if (op->d_delete)
		dentry->d_flags |= D_OP_DELETE;
	if (op->d_prune)
		dentry->d_flags |= D_OP_PRUNE;
	if (op->d_real)
		dentry->d_flags |= D_OP_REAL;
}

/* The type bits of a dentry bound to inode. The presence of lookup and
 * the absence of get_link are cached in i_opflags, so the operations
 * table is read once per inode; binders call this with i_lock held. */
unsigned int d_flags_for_inode(struct inode *inode)
{
	unsigned int add_flags = D_REGULAR_TYPE;

	if (!inode)
		return D_MISS_TYPE;

	if (S_ISDIR(inode->i_mode)) {
		add_flags = D_DIRECTORY_TYPE;
		if (unlikely(!(inode->i_opflags & IOP_LOOKUP))) {
			if (unlikely(!inode->i_op->lookup))
				add_flags = D_AUTODIR_TYPE;
			else
				inode->i_opflags |= IOP_LOOKUP;
		}
		goto type_determined;
	}

	if (unlikely(!(inode->i_opflags & IOP_NOFOLLOW))) {
		if (unlikely(inode->i_op->get_link)) {
			add_flags = D_SYMLINK_TYPE;
			goto type_determined;
		}
		inode->i_opflags |= IOP_NOFOLLOW;
	}

	if (unlikely(!S_ISREG(inode->i_mode)))
		add_flags = D_SPECIAL_TYPE;

type_determined:
	if (unlikely(IS_AUTOMOUNT(inode)))
		add_flags |= D_NEED_AUTOMOUNT;
	return add_flags;
}

/* ---- lookup ---- */

static struct dentry *__d_lookup_rcu_op_compare(const struct dentry *parent, const struct qstr *name,
						 unsigned int *seqp)
{
	u64 hashlen = name->hash_len;
	struct hlist_bl_head *b = d_hash(hashlen_hash(hashlen));
	struct hlist_bl_node *node;
	struct dentry *dentry;

	hlist_bl_for_each_entry_rcu(dentry, node, b, d_hash)
	{
		if (dentry->d_parent != parent)
			continue;

		unsigned int seq;
		for (;;) {
			seq = raw_seqcount_begin(&dentry->d_seq) & ~1u;
			if (d_unhashed(dentry))
				goto next;
			if (dentry->d_name.hash != hashlen_hash(hashlen))
				goto next;
			unsigned int tlen = READ_ONCE(dentry->d_name.len);
			const char *tname = (const char *)READ_ONCE(dentry->d_name.name);
			/* A consistent (len, name) pair, or none. */
			if (read_seqcount_retry(&dentry->d_seq, seq)) {
				__builtin_ia32_pause();
				continue;
			}
			if (parent->d_op->d_compare(dentry, tlen, tname, name) != 0)
				goto next;
			*seqp = seq;
			return dentry;
		}
	next:;
	}
	return nullptr;
}

struct dentry *__d_lookup_rcu(const struct dentry *parent, const struct qstr *name, unsigned int *seqp)
{
	u64 hashlen = name->hash_len;
	const unsigned char *str = name->name;
	struct hlist_bl_head *b = d_hash(hashlen_hash(hashlen));
	struct hlist_bl_node *node;
	struct dentry *dentry;

	if (unlikely(parent->d_flags & D_OP_COMPARE))
		return __d_lookup_rcu_op_compare(parent, name, seqp);

	hlist_bl_for_each_entry_rcu(dentry, node, b, d_hash)
	{
		/* An odd sample (writer active) never validates later. */
		unsigned int seq = raw_seqcount_begin(&dentry->d_seq) & ~1u;
		if (dentry->d_parent != parent)
			continue;
		if (d_unhashed(dentry))
			continue;
		if (dentry->d_name.hash_len != hashlen)
			continue;
		if (dentry_cmp(dentry, str, hashlen_len(hashlen)) != 0)
			continue;
		*seqp = seq;
		return dentry;
	}
	return nullptr;
}

struct dentry *__d_lookup(const struct dentry *parent, const struct qstr *name)
{
	unsigned int hash = name->hash;
	struct hlist_bl_head *b = d_hash(hash);
	struct hlist_bl_node *node;
	struct dentry *found = nullptr;
	struct dentry *dentry;

	rcu_read_lock();
	hlist_bl_for_each_entry_rcu(dentry, node, b, d_hash)
	{
		if (dentry->d_name.hash != hash)
			continue;
		spin_lock(&dentry->d_lock);
		if (dentry->d_parent != parent || d_unhashed(dentry) || !d_same_name(dentry, parent, name)) {
			spin_unlock(&dentry->d_lock);
			continue;
		}
		dentry->d_lockref.count++;
		found = dentry;
		spin_unlock(&dentry->d_lock);
		break;
	}
	rcu_read_unlock();
	return found;
}

struct dentry *d_lookup(const struct dentry *parent, const struct qstr *name)
{
	struct dentry *dentry;
	unsigned int seq;

	do {
		seq = read_seqbegin(&rename_lock);
		dentry = __d_lookup(parent, name);
		if (dentry)
			break;
	} while (read_seqretry(&rename_lock, seq));
	return dentry;
}

struct dentry *d_hash_and_lookup(struct dentry *dir, struct qstr *name)
{
	name->hash = full_name_hash(dir, (const char *)name->name, name->len);
	if (dir->d_flags & D_OP_HASH) {
		int err = dir->d_op->d_hash(dir, name);
		if (unlikely(err < 0))
			return (struct dentry *)ERR_PTR(err);
	}
	return d_lookup(dir, name);
}

/* ---- hashing ---- */

void ___d_drop(struct dentry *dentry)
{
	struct hlist_bl_head *b;
	/* Anonymous roots live on s_roots, everything else in the table. */
	if (unlikely(IS_ROOT(dentry)))
		b = &dentry->d_sb->s_roots;
	else
		b = d_hash(dentry->d_name.hash);

	hlist_bl_lock(b);
	__hlist_bl_del(&dentry->d_hash);
	hlist_bl_unlock(b);
}

void __d_drop(struct dentry *dentry)
{
	if (!d_unhashed(dentry)) {
		___d_drop(dentry);
		dentry->d_hash.pprev = nullptr;
		/* Every reader holding an older sample now fails its check. */
		write_seqcount_invalidate(&dentry->d_seq);
	}
}

void d_drop(struct dentry *dentry)
{
	spin_lock(&dentry->d_lock);
	__d_drop(dentry);
	spin_unlock(&dentry->d_lock);
}

void __d_rehash(struct dentry *entry)
{
	struct hlist_bl_head *b = d_hash(entry->d_name.hash);

	hlist_bl_lock(b);
	hlist_bl_add_head_rcu(&entry->d_hash, b);
	hlist_bl_unlock(b);
}

void d_rehash(struct dentry *entry)
{
	spin_lock(&entry->d_lock);
	__d_rehash(entry);
	spin_unlock(&entry->d_lock);
}

/* ---- LRU ---- */

void d_lru_add(struct dentry *dentry)
{
	D_FLAG_VERIFY(dentry, 0);
	dentry->d_flags |= D_LRU_LIST;
	this_cpu_inc(nr_dentry_unused);
	if (d_is_negative(dentry))
		this_cpu_inc(nr_dentry_negative);
	WARN_ON_ONCE(!list_lru_add_obj(&dentry->d_sb->s_dentry_lru, &dentry->d_lru));
}

void d_lru_del(struct dentry *dentry)
{
	D_FLAG_VERIFY(dentry, D_LRU_LIST);
	dentry->d_flags &= ~D_LRU_LIST;
	this_cpu_dec(nr_dentry_unused);
	if (d_is_negative(dentry))
		this_cpu_dec(nr_dentry_negative);
	WARN_ON_ONCE(!list_lru_del_obj(&dentry->d_sb->s_dentry_lru, &dentry->d_lru));
}

void d_shrink_del(struct dentry *dentry)
{
	D_FLAG_VERIFY(dentry, D_SHRINK_LIST | D_LRU_LIST);
	list_del_init(&dentry->d_lru);
	dentry->d_flags &= ~(D_SHRINK_LIST | D_LRU_LIST);
	this_cpu_dec(nr_dentry_unused);
}

void d_shrink_add(struct dentry *dentry, struct list_head *list)
{
	D_FLAG_VERIFY(dentry, 0);
	list_add(&dentry->d_lru, list);
	dentry->d_flags |= D_SHRINK_LIST | D_LRU_LIST;
	this_cpu_inc(nr_dentry_unused);
}

/* Moves a dentry from the LRU to a dispose list: it stays counted as
 * unused until d_shrink_del. Caller holds the LRU node lock. */
static void d_lru_shrink_move(struct list_lru_one *lru, struct dentry *dentry, struct list_head *list)
{
	D_FLAG_VERIFY(dentry, D_LRU_LIST);
	dentry->d_flags |= D_SHRINK_LIST;
	if (d_is_negative(dentry))
		this_cpu_dec(nr_dentry_negative);
	list_lru_isolate_move(lru, &dentry->d_lru, list);
}

static void d_lru_isolate(struct list_lru_one *lru, struct dentry *dentry)
{
	D_FLAG_VERIFY(dentry, D_LRU_LIST);
	dentry->d_flags &= ~D_LRU_LIST;
	this_cpu_dec(nr_dentry_unused);
	if (d_is_negative(dentry))
		this_cpu_dec(nr_dentry_negative);
	list_lru_isolate(lru, &dentry->d_lru);
}

enum lru_status dentry_lru_isolate(struct list_head *item, struct list_lru_one *lru, spinlock_t *lru_lock,
				   void *arg)
{
	auto *freeable = (struct list_head *)arg;
	struct dentry *dentry = container_of(item, struct dentry, d_lru);

	/* The usual order is d_lock before the LRU lock: only try. */
	if (!spin_trylock(&dentry->d_lock))
		return LRU_SKIP;

	/* In use again: its last dput puts it back. */
	if (dentry->d_lockref.count) {
		d_lru_isolate(lru, dentry);
		spin_unlock(&dentry->d_lock);
		return LRU_REMOVED;
	}

	if (dentry->d_flags & D_REFERENCED) {
		dentry->d_flags &= ~D_REFERENCED;
		spin_unlock(&dentry->d_lock);
		return LRU_ROTATE;
	}

	d_lru_shrink_move(lru, dentry, freeable);
	spin_unlock(&dentry->d_lock);
	return LRU_REMOVED;
}

enum lru_status dentry_lru_isolate_shrink(struct list_head *item, struct list_lru_one *lru, spinlock_t *lru_lock,
					  void *arg)
{
	auto *freeable = (struct list_head *)arg;
	struct dentry *dentry = container_of(item, struct dentry, d_lru);

	if (!spin_trylock(&dentry->d_lock))
		return LRU_SKIP;
	d_lru_shrink_move(lru, dentry, freeable);
	spin_unlock(&dentry->d_lock);
	return LRU_REMOVED;
}

/* ---- references and killing ---- */

/* Whether a dentry whose count reached zero stays cached. Without d_lock
 * only the obvious answers are given; anything that needs a change says
 * "not retained" so that the caller takes the lock and asks again. */
static inline bool retain_dentry(struct dentry *dentry, bool locked)
{
	unsigned int d_flags;

	smp_rmb();
	d_flags = READ_ONCE(dentry->d_flags);

	if (unlikely(d_unhashed(dentry)))
		return false;
	if (unlikely(d_flags & D_DISCONNECTED))
		return false;
	if (unlikely(d_flags & D_OP_DELETE)) {
		if (!locked)
			return false;
		if (dentry->d_op->d_delete(dentry))
			return false;
	}
	if (unlikely(d_flags & D_DONTCACHE))
		return false;

	if (unlikely(!(d_flags & D_LRU_LIST))) {
		if (!locked)
			return false;
		d_lru_add(dentry);
	} else if (unlikely(!(d_flags & D_REFERENCED))) {
		if (!locked)
			return false;
		dentry->d_flags |= D_REFERENCED;
	}
	return true;
}

static void dentry_unlink_inode(struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;

	raw_write_seqcount_begin(&dentry->d_seq);
	__d_clear_type_and_inode(dentry);
	hlist_del_init(&dentry->d_u.d_alias);
	raw_write_seqcount_end(&dentry->d_seq);
	spin_unlock(&dentry->d_lock);
	spin_unlock(&inode->i_lock);
	if (!inode->i_nlink)
		fsnotify_inoderemove(inode);
	if (dentry->d_op && dentry->d_op->d_iput)
		dentry->d_op->d_iput(dentry, inode);
	else
		iput(inode);
}

void __d_clear_type_and_inode(struct dentry *dentry)
{
	unsigned int flags = READ_ONCE(dentry->d_flags);

	flags &= ~D_ENTRY_TYPE;
	WRITE_ONCE(dentry->d_flags, flags);
	dentry->d_inode = nullptr;
	/* A negative entry on the LRU is counted as such. */
	if ((flags & (D_LRU_LIST | D_SHRINK_LIST)) == D_LRU_LIST)
		this_cpu_inc(nr_dentry_negative);
}

/* Makes sure the dentry can be killed: count zero and, when positive, its
 * inode's i_lock held too. Called with d_lock held and in an RCU section,
 * which keeps the inode while d_lock is dropped to take i_lock first.
 * False with only d_lock held when it must not be killed. */
bool lock_for_kill(struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;

	if (unlikely(dentry->d_lockref.count))
		return false;

	if (!inode || likely(spin_trylock(&inode->i_lock)))
		return true;

	do {
		spin_unlock(&dentry->d_lock);
		spin_lock(&inode->i_lock);
		spin_lock(&dentry->d_lock);
		if (likely(inode == dentry->d_inode))
			break;
		spin_unlock(&inode->i_lock);
		inode = dentry->d_inode;
	} while (inode);
	if (likely(!dentry->d_lockref.count))
		return true;
	if (inode)
		spin_unlock(&inode->i_lock);
	return false;
}

/* Kills a dentry: caller holds d_lock (and i_lock if positive). Returns
 * the parent, locked, when its count dropped to zero; else NULL. */
struct dentry *__dentry_kill(struct dentry *dentry)
{
	struct dentry *parent = nullptr;
	bool can_free = true;

	lockref_mark_dead(&dentry->d_lockref);

	if (dentry->d_flags & D_OP_PRUNE)
		dentry->d_op->d_prune(dentry);

	if ((dentry->d_flags & (D_LRU_LIST | D_SHRINK_LIST)) == D_LRU_LIST)
		d_lru_del(dentry);
	__d_drop(dentry);
	if (dentry->d_inode)
		dentry_unlink_inode(dentry);
	else
		spin_unlock(&dentry->d_lock);
	this_cpu_dec(nr_dentry);
	if (dentry->d_op && dentry->d_op->d_release)
		dentry->d_op->d_release(dentry);

	cond_resched();
	if (!IS_ROOT(dentry)) {
		parent = dentry->d_parent;
		spin_lock(&parent->d_lock);
	}
	spin_lock_nested(&dentry->d_lock, 1);
	dentry->d_flags |= D_KILLED;
	if (!hlist_unhashed(&dentry->d_sib)) {
		/* A walker resuming from this entry continues from its own
		 * forward pointer: move that past any cursors. */
		struct hlist_node *next = dentry->d_sib.next;
		__hlist_del(&dentry->d_sib);
		while (next && (hlist_entry(next, struct dentry, d_sib)->d_flags & D_CURSOR))
			next = next->next;
		dentry->d_sib.next = next;
		dentry->d_sib.pprev = nullptr;
	}
	if (dentry->d_flags & D_SHRINK_LIST)
		can_free = false;
	spin_unlock(&dentry->d_lock);
	if (likely(can_free))
		dentry_free(dentry);
	if (parent && --parent->d_lockref.count) {
		spin_unlock(&parent->d_lock);
		return nullptr;
	}
	return parent;
}

/* Drops the reference without the lock when the count stays positive or
 * the dentry is plainly retained. True when done; false with d_lock held
 * and the count zero, the dentry to be killed. */
static inline bool fast_dput(struct dentry *dentry)
{
	int left = lockref_put_return(&dentry->d_lockref);

	if (likely(left >= 0)) {
		if (left || retain_dentry(dentry, false))
			return true;
		spin_lock(&dentry->d_lock);
	} else {
		/* The lock was held: the count drops under it. */
		spin_lock(&dentry->d_lock);
		if (WARN_ON_ONCE(dentry->d_lockref.count <= 0)) {
			spin_unlock(&dentry->d_lock);
			return true;
		}
		dentry->d_lockref.count--;
	}
	if (dentry->d_lockref.count || retain_dentry(dentry, true)) {
		spin_unlock(&dentry->d_lock);
		return true;
	}
	return false;
}

void dput(struct dentry *dentry)
{
	if (!dentry)
		return;
	might_sleep();
	rcu_read_lock();
	if (likely(fast_dput(dentry))) {
		rcu_read_unlock();
		return;
	}
	while (lock_for_kill(dentry)) {
		rcu_read_unlock();
		dentry = __dentry_kill(dentry);
		if (!dentry)
			return;
		if (retain_dentry(dentry, true)) {
			spin_unlock(&dentry->d_lock);
			return;
		}
		rcu_read_lock();
	}
	rcu_read_unlock();
	spin_unlock(&dentry->d_lock);
}

/* Puts an unused dentry on a dispose list (caller holds d_lock). */
void to_shrink_list(struct dentry *dentry, struct list_head *list)
{
	if (!(dentry->d_flags & D_SHRINK_LIST)) {
		if (dentry->d_flags & D_LRU_LIST)
			d_lru_del(dentry);
		d_shrink_add(dentry, list);
	}
}

void dput_to_list(struct dentry *dentry, struct list_head *list)
{
	rcu_read_lock();
	if (likely(fast_dput(dentry))) {
		rcu_read_unlock();
		return;
	}
	rcu_read_unlock();
	to_shrink_list(dentry, list);
	spin_unlock(&dentry->d_lock);
}

struct dentry *dget_parent(struct dentry *dentry)
{
	struct dentry *parent;
	unsigned int seq;
	bool got;

	/* Lockless first: a reference on whatever d_parent names, kept if
	 * no rename moved the dentry meanwhile. */
	rcu_read_lock();
	seq = raw_seqcount_begin(&dentry->d_seq);
	parent = READ_ONCE(dentry->d_parent);
	got = lockref_get_not_zero(&parent->d_lockref);
	rcu_read_unlock();
	if (likely(got)) {
		if (!read_seqcount_retry(&dentry->d_seq, seq))
			return parent;
		dput(parent);
	}

	/* Under the parent's d_lock, which a move of the child takes too. */
	for (;;) {
		rcu_read_lock();
		parent = dentry->d_parent;
		spin_lock(&parent->d_lock);
		if (likely(parent == dentry->d_parent))
			break;
		spin_unlock(&parent->d_lock);
		rcu_read_unlock();
	}
	rcu_read_unlock();
	BUG_ON(!parent->d_lockref.count);
	parent->d_lockref.count++;
	spin_unlock(&parent->d_lock);
	return parent;
}

/* ---- deleting and invalidating ---- */

void d_delete(struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;

	spin_lock(&inode->i_lock);
	spin_lock(&dentry->d_lock);
	/* The only holder: turn it negative in place, still hashed. */
	if (dentry->d_lockref.count == 1) {
		dentry->d_flags &= ~D_CANT_MOUNT;
		dentry_unlink_inode(dentry);
	} else {
		__d_drop(dentry);
		spin_unlock(&dentry->d_lock);
		spin_unlock(&inode->i_lock);
	}
}

static enum d_walk_ret find_submount(void *_data, struct dentry *dentry)
{
	auto **victim = (struct dentry **)_data;
	if (d_mountpoint(dentry)) {
		*victim = dget_dlock(dentry);
		return D_WALK_QUIT;
	}
	return D_WALK_CONTINUE;
}

void d_invalidate(struct dentry *dentry)
{
	bool had_submounts = false;

	spin_lock(&dentry->d_lock);
	if (d_unhashed(dentry)) {
		spin_unlock(&dentry->d_lock);
		return;
	}
	__d_drop(dentry);
	spin_unlock(&dentry->d_lock);

	if (!dentry->d_inode)
		return;

	shrink_dcache_parent(dentry);
	for (;;) {
		struct dentry *victim = nullptr;
		d_walk(dentry, &victim, find_submount);
		if (!victim) {
			if (had_submounts)
				shrink_dcache_parent(dentry);
			return;
		}
		had_submounts = true;
		__detach_mounts(victim);
		dput(victim);
	}
}

/* ---- tree walks ---- */

/* The next child to visit after child, skipping cursors; a killed child
 * left its forward pointer already past them. */
static struct dentry *__d_next_child(struct hlist_node *pos)
{
	while (pos) {
		struct dentry *d = hlist_entry(pos, struct dentry, d_sib);
		if (!(d->d_flags & D_CURSOR))
			return d;
		pos = pos->next;
	}
	return nullptr;
}

/* One pass of d_walk, inside the rename_lock section of seq: false when a
 * rename moved a directory the pass was climbing out of, and the walk must
 * start over. */
static bool d_walk_pass(struct dentry *parent, void *data, enum d_walk_ret (*enter)(void *, struct dentry *),
			unsigned int seq, bool *may_retry)
{
	struct dentry *dir = parent, *child;

	spin_lock(&dir->d_lock);
	switch (enter(data, dir)) {
	case D_WALK_CONTINUE:
		break;
	case D_WALK_QUIT:
	case D_WALK_SKIP:
		spin_unlock(&dir->d_lock);
		return true;
	case D_WALK_NORETRY:
		*may_retry = false;
		break;
	}
	child = __d_next_child(dir->d_children.first);

	for (;;) {
		/* dir is locked; its children are visited from child on. */
		while (child) {
			spin_lock_nested(&child->d_lock, 1);
			switch (enter(data, child)) {
			case D_WALK_CONTINUE:
				break;
			case D_WALK_QUIT:
				spin_unlock(&child->d_lock);
				spin_unlock(&dir->d_lock);
				return true;
			case D_WALK_NORETRY:
				*may_retry = false;
				break;
			case D_WALK_SKIP:
				spin_unlock(&child->d_lock);
				child = __d_next_child(child->d_sib.next);
				continue;
			}
			if (!hlist_empty(&child->d_children)) {
				/* Down: the child, still locked, becomes the directory,
				 * the outer of the next two locks. */
				spin_unlock(&dir->d_lock);
				dir = child;
				lock_set_subclass(&dir->d_lock, 0, 0);
				child = __d_next_child(dir->d_children.first);
				continue;
			}
			spin_unlock(&child->d_lock);
			child = __d_next_child(child->d_sib.next);
		}

		/* Up, to the next sibling of each finished directory. RCU keeps
		 * a sibling killed meanwhile readable: its forward pointer still
		 * leads on. */
		rcu_read_lock();
		while (dir != parent) {
			struct dentry *done = dir;

			dir = done->d_parent;
			spin_unlock(&done->d_lock);
			spin_lock(&dir->d_lock);
			/* A rename may have moved done under another parent. */
			if (need_seqretry(&rename_lock, seq))
				goto moved;
			child = __d_next_child(done->d_sib.next);
			while (child && unlikely(child->d_flags & D_KILLED))
				child = __d_next_child(child->d_sib.next);
			if (child)
				break;
		}
		if (child) {
			rcu_read_unlock();
			continue;
		}

		/* Back at parent with nothing left. */
		if (need_seqretry(&rename_lock, seq))
			goto moved;
		rcu_read_unlock();
		spin_unlock(&dir->d_lock);
		return true;
	}

moved:
	spin_unlock(&dir->d_lock);
	rcu_read_unlock();
	return false;
}

void d_walk(struct dentry *parent, void *data, enum d_walk_ret (*enter)(void *, struct dentry *))
{
	bool may_retry = true;
	unsigned int seq = 0;

	/* A lockless pass first; a retry holds rename_lock for writing. */
	for (;;) {
		read_seqbegin_or_lock(&rename_lock, &seq);
		if (d_walk_pass(parent, data, enter, seq, &may_retry))
			break;
		/* Only a lockless pass can meet a rename. */
		BUG_ON(seq & 1);
		if (!may_retry)
			return;
		seq = 1;
	}
	done_seqretry(&rename_lock, seq);
}

static enum d_walk_ret d_genocide_kill(void *data, struct dentry *dentry)
{
	auto *root = (struct dentry *)data;
	if (dentry != root) {
		if (d_unhashed(dentry) || !dentry->d_inode)
			return D_WALK_SKIP;

		if (!(dentry->d_flags & D_GENOCIDE)) {
			dentry->d_flags |= D_GENOCIDE;
			dentry->d_lockref.count--;
		}
	}
	return D_WALK_CONTINUE;
}

void d_genocide(struct dentry *parent) { d_walk(parent, parent, d_genocide_kill); }

void d_mark_dontcache(struct inode *inode)
{
	struct dentry *de;

	spin_lock(&inode->i_lock);
	hlist_for_each_entry(de, &inode->i_dentry, d_u.d_alias)
	{
		spin_lock(&de->d_lock);
		de->d_flags |= D_DONTCACHE;
		spin_unlock(&de->d_lock);
	}
	inode->i_state |= I_DONTCACHE;
	spin_unlock(&inode->i_lock);
}

int d_set_mounted(struct dentry *dentry)
{
	int ret = -ENOENT;

	write_seqlock(&rename_lock);
	for (struct dentry *p = dentry->d_parent; !IS_ROOT(p); p = p->d_parent) {
		/* An ancestor d_invalidate is unhashing takes no mount: its
		 * d_lock orders the test against the unhash. */
		spin_lock(&p->d_lock);
		if (unlikely(d_unhashed(p))) {
			spin_unlock(&p->d_lock);
			goto out;
		}
		spin_unlock(&p->d_lock);
	}
	spin_lock(&dentry->d_lock);
	if (!d_unlinked(dentry)) {
		ret = -EBUSY;
		if (!d_mountpoint(dentry)) {
			dentry->d_flags |= D_MOUNTED;
			ret = 0;
		}
	}
	spin_unlock(&dentry->d_lock);
out:
	write_sequnlock(&rename_lock);
	return ret;
}

struct dentry *d_ancestor(struct dentry *p1, struct dentry *p2)
{
	for (struct dentry *p = p2; !IS_ROOT(p); p = p->d_parent) {
		if (p->d_parent == p1)
			return p;
	}
	return nullptr;
}

ino_t d_parent_ino(struct dentry *dentry)
{
	rcu_read_lock();
	unsigned int seq = raw_seqcount_begin(&dentry->d_seq);
	struct inode *iparent = d_inode_rcu(READ_ONCE(dentry->d_parent));
	ino_t ret = iparent ? iparent->i_ino : 0;
	if (!read_seqcount_retry(&dentry->d_seq, seq) && iparent) {
		rcu_read_unlock();
		return ret;
	}
	rcu_read_unlock();

	spin_lock(&dentry->d_lock);
	ret = dentry->d_parent->d_inode->i_ino;
	spin_unlock(&dentry->d_lock);
	return ret;
}

/* ---- counters and start-up ---- */

long get_nr_dentry(void)
{
	long sum = 0;
	unsigned int i;
	for_each_possible_cpu(i) sum += per_cpu(nr_dentry, i);
	return sum < 0 ? 0 : sum;
}

long get_nr_dentry_unused(void)
{
	long sum = 0;
	unsigned int i;
	for_each_possible_cpu(i) sum += per_cpu(nr_dentry_unused, i);
	return sum < 0 ? 0 : sum;
}

long get_nr_dentry_negative(void)
{
	long sum = 0;
	unsigned int i;
	for_each_possible_cpu(i) sum += per_cpu(nr_dentry_negative, i);
	return sum < 0 ? 0 : sum;
}

const struct dentry_stat_t *dentry_state_snapshot(void)
{
	dentry_stat.nr_dentry = get_nr_dentry();
	dentry_stat.nr_unused = get_nr_dentry_unused();
	dentry_stat.nr_negative = get_nr_dentry_negative();
	return &dentry_stat;
}

static unsigned long dhash_entries;

static int __init set_dhash_entries(char *str)
{
	if (!str)
		return 0;
	dhash_entries = simple_strtoul(str, &str, 0);
	return 1;
}
__setup("dhash_entries=", set_dhash_entries);

static void __init dcache_init_early(void)
{
	dentry_hashtable = (struct hlist_bl_head *)alloc_large_system_hash(
		"Dentry cache", sizeof(struct hlist_bl_head), dhash_entries, 13, HASH_EARLY | HASH_ZERO,
		&d_hash_shift, nullptr, 0, 0);
	d_hash_shift = 32 - d_hash_shift;
}

static void __init dcache_init(void)
{
	dentry_cache = kmem_cache_create_usercopy("dentry", sizeof(struct dentry), 8,
						  SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_ACCOUNT,
						  offsetof(struct dentry, d_iname), DNAME_INLINE_LEN, nullptr);
}

void __init vfs_caches_init_early(void)
{
	d_in_lookup_init();
	dcache_init_early();
	inode_init_early();
}

void __init vfs_caches_init(void)
{
	names_cache_init();
	dcache_init();
	inode_init();
	files_init();
	files_maxfiles_init();
	buffer_init();
	mnt_init();
	bdev_cache_init();
	chrdev_init();
}

/* "dentry-state": per-CPU sums refreshed on every read. */
int proc_nr_dentry(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	dentry_state_snapshot();
	return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

const struct ctl_table fs_dcache_sysctls[] = {
	{
		.procname = "dentry-state",
		.data = &dentry_stat,
		.maxlen = sizeof(dentry_stat),
		.mode = 0444,
		.proc_handler = proc_nr_dentry,
	},
};

static int __init init_fs_dcache_sysctls(void)
{
	register_sysctl_sz("fs", fs_dcache_sysctls, ARRAY_SIZE(fs_dcache_sysctls));
	return 0;
}
fs_initcall(init_fs_dcache_sysctls);
