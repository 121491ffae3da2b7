/* The inode cache.
 *
 * Data model: every in-memory inode of every mounted file system is on its
 * super block's s_inodes list; those with a key are hashed in one global
 * table by (super block, key); unused clean ones wait on the super block's
 * s_inode_lru for memory pressure. An inode created through the cache is
 * hashed with I_NEW until its file system has filled it in; finders sleep
 * until unlock_new_inode (or discard_new_inode) wakes them. Eviction marks
 * it I_FREEING, after which it can no longer be found or referenced.
 *
 * Locking: inode_hash_lock serialises every change of any bucket and the
 * locked lookups; buckets are also walked under RCU alone, which is why
 * inodes are freed after a grace period and why a found inode must be
 * checked for I_FREEING under its i_lock. Order: inode_hash_lock or
 * s_inode_list_lock, then i_lock, then the LRU list lock (so the LRU
 * walker only try-locks i_lock). i_count reaches zero only with i_lock
 * held, so a finder holding i_lock never sees a count that dropped to zero
 * without its release having started. */
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fsnotify.h>
#include <korvu/pipe_fs_i.h>
#include <korvu/kstrtox.h>
#include <korvu/init.h>
#include <korvu/kstrtox.h>
#include <korvu/large_hash.h>
#include <korvu/list_lru.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/shrinker.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>
#include <korvu/vmstat.h>
#include <korvu/wait_bit.h>

#include "inode_internal.h"

// Bucket array indexed by hash(). inode_init_early fills it in together with the shift and mask,
// and the lookups do not test it for null, so none may run before that call.
struct hlist_head *inode_hashtable;
unsigned int i_hash_shift;
unsigned int i_hash_mask;
DEFINE_SPINLOCK(inode_hash_lock);
// Bucket count asked for on the command line; 0 leaves the choice to the table allocator.
unsigned long ihash_entries;
struct kmem_cache *inode_cachep;

// Changed per CPU without a shared lock. An inode made on one CPU and freed on another leaves +1
// in the first slot and -1 in the second, so only the sum over all CPUs has a meaning.
static DEFINE_PER_CPU(long, nr_inodes);
static DEFINE_PER_CPU(long, nr_unused);
static DEFINE_PER_CPU(unsigned int, last_ino);
static atomic_t shared_last_ino;

static struct inodes_stat_t inodes_stat;

const struct inode_operations empty_iops = {};
const struct address_space_operations empty_aops = {};

// Open method of a fresh inode: until other file operations are installed, opening it fails with
// -ENXIO.
int no_open(struct inode *inode, struct file *file) { return -ENXIO; }

static const struct file_operations no_open_fops = {.open = no_open};

/* Whether the cache holds this inode for the LRU walker: no pages, or a
 * lone shadow entry at the head. */
static bool mapping_shrinkable(struct address_space *mapping)
{
	void *head = READ_ONCE(mapping->i_pages.xa_head);
	if (!head)
		return true;
	return xa_is_value(head);
}

// list_lru_del_obj reports whether the inode really was on the list, so nr_unused drops once per
// actual removal even if the caller's own test was out of date.
static void inode_lru_list_del(struct inode *inode)
{
	if (list_lru_del_obj(&inode->i_sb->s_inode_lru, &inode->i_lru))
		this_cpu_dec(nr_unused);
}

/* ---- counters ---- */

static long sum_percpu(long *(*slot)(int cpu))
{
	long sum = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu) sum += *slot(cpu);
	return sum;
}

static long *nr_inodes_slot(int cpu) { return &per_cpu(nr_inodes, cpu); }
static long *nr_unused_slot(int cpu) { return &per_cpu(nr_unused, cpu); }

long get_nr_inodes(void)
{
	// The slots are read one after another while other CPUs change them, so the total can be
	// briefly negative; it is then reported as 0.
	long sum = sum_percpu(nr_inodes_slot);
	return sum < 0 ? 0 : sum;
}

static long get_nr_inodes_unused(void)
{
	long sum = sum_percpu(nr_unused_slot);
	return sum < 0 ? 0 : sum;
}

// An estimate: every inode not counted as unused is taken for dirty, including clean ones in use.
// 100 inodes with 30 unused give 70. The two sums are taken at different moments, hence the clamp.
long get_nr_dirty_inodes(void)
{
	long nr_dirty = get_nr_inodes() - get_nr_inodes_unused();
	return nr_dirty > 0 ? nr_dirty : 0;
}

const struct inodes_stat_t *inodes_state_snapshot(void)
{
	inodes_stat.nr_inodes = get_nr_inodes();
	inodes_stat.nr_unused = get_nr_inodes_unused();
	return &inodes_stat;
}

/* ---- allocation and freeing ---- */

void address_space_init_once(struct address_space *mapping)
{
	memset(mapping, 0, sizeof(*mapping));
	xa_init_flags(&mapping->i_pages, XA_FLAGS_LOCK_IRQ | XA_FLAGS_ACCOUNT);
	init_rwsem(&mapping->i_mmap_rwsem);
	INIT_LIST_HEAD(&mapping->i_private_list);
	spin_lock_init(&mapping->i_private_lock);
	mapping->i_mmap = RB_ROOT_CACHED;
}

// Sets up what must stay valid while an object sits free in the slab cache. inode_init_always_gfp
// does not reset these list heads or the page-cache locks, so an inode has to be freed with its
// lists empty and its locks released.
void inode_init_once(struct inode *inode)
{
	memset(inode, 0, sizeof(*inode));
	INIT_HLIST_NODE(&inode->i_hash);
	INIT_LIST_HEAD(&inode->i_devices);
	INIT_LIST_HEAD(&inode->i_io_list);
	INIT_LIST_HEAD(&inode->i_wb_list);
	INIT_LIST_HEAD(&inode->i_lru);
	INIT_LIST_HEAD(&inode->i_sb_list);
	address_space_init_once(&inode->i_data);
}

/* The type whose lock classes sb's inodes take; super blocks made by
 * hand (tests) may have none. */
static struct file_system_type *inode_lock_keys(struct super_block *sb)
{
	// Static because lockdep needs keys whose address lasts; all super blocks without a type share
	// it.
	static struct file_system_type no_type;

	return sb->s_type ? sb->s_type : &no_type;
}

void inode_set_dir_lock_class(struct inode *inode)
{
	// Directory locks nest differently from file locks, so they get a class of their own. The type
	// is unknown when inode_init_always_gfp runs, so this has to wait until i_mode is set, and
	// must come before others can take i_rwsem.
	if (S_ISDIR(inode->i_mode))
		lockdep_init_map(&inode->i_rwsem, "&type->i_mutex_dir_key",
				 &inode_lock_keys(inode->i_sb)->i_mutex_dir_key);
}

static void init_once(void *foo) { inode_init_once((struct inode *)foo); }

// Resets a new or recycled object to a fresh inode with one reference and one link. On -ENOMEM
// nothing has been counted, so the caller must free the memory without going through
// __destroy_inode.
int inode_init_always_gfp(struct super_block *sb, struct inode *inode, gfp_t gfp)
{
	struct address_space *const mapping = &inode->i_data;

	inode->i_sb = sb;
	inode->i_blkbits = sb->s_blocksize_bits;
	inode->i_flags = 0;
	inode->i_state = 0;
	atomic64_set(&inode->i_sequence, 0);
	atomic_set(&inode->i_count, 1);
	inode->i_op = &empty_iops;
	inode->i_fop = &no_open_fops;
	inode->i_ino = 0;
	inode->i_nlink = 1;
	inode->i_opflags = 0;
	if (sb->s_xattr)
		inode->i_opflags |= IOP_XATTR;
	// Until the file system fills in the real owner, the inode belongs to user and group 0 of the
	// super block's user namespace.
	inode->i_uid = make_kuid(sb->s_user_ns, 0);
	inode->i_gid = make_kgid(sb->s_user_ns, 0);
	atomic_set(&inode->i_writecount, 0);
	inode->i_size = 0;
	inode->i_write_hint = 0;
	inode->i_blocks = 0;
	inode->i_bytes = 0;
	inode->i_generation = 0;
	inode->i_pipe = nullptr;
	inode->i_rdev = 0;
	inode->dirtied_when = 0;
	inode->i_wb_frn_winner = 0;
	inode->i_wb_frn_avg_time = 0;
	inode->i_wb_frn_history = 0;

	struct file_system_type *type = inode_lock_keys(sb);

	__raw_spin_lock_init(&inode->i_lock.rlock, "&type->i_lock_key", &type->i_lock_key);
	__init_rwsem(&inode->i_rwsem, "&type->i_mutex_key", &type->i_mutex_key);
	atomic_set(&inode->i_dio_count, 0);

	mapping->a_ops = &empty_aops;
	mapping->host = inode;
	mapping->flags = 0;
	mapping->wb_err = 0;
	atomic_set(&mapping->i_mmap_writable, 0);
	mapping->gfp_mask = GFP_HIGHUSER_MOVABLE;
	mapping->i_private_data = nullptr;
	mapping->writeback_index = 0;
	__init_rwsem(&mapping->invalidate_lock, "&type->invalidate_lock_key", &type->invalidate_lock_key);
	if (sb->s_iflags & SB_I_STABLE_WRITES)
		mapping->flags |= 1UL << AS_STABLE_WRITES;
	inode->i_private = nullptr;
	inode->i_mapping = mapping;
	INIT_HLIST_HEAD(&inode->i_dentry);
	// Means "not looked up yet", which differs from null, meaning "known to have no ACL".
	inode->i_acl = inode->i_default_acl = ACL_NOT_CACHED;
	inode->i_fsnotify_mask = 0;
	inode->i_fsnotify_marks = nullptr;
	inode->i_flctx = nullptr;

	// The one step that can fail comes before the counter, so an inode refused here never enters
	// nr_inodes.
	if (unlikely(security_inode_alloc(inode, gfp)))
		return -ENOMEM;

	this_cpu_inc(nr_inodes);
	return 0;
}

// Frees the memory, as an RCU callback from destroy_inode or by a direct call from alloc_inode. It
// uses the free_inode pointer saved in the inode, because the super block may be gone when the
// grace period ends.
static void i_callback(struct rcu_head *head)
{
	struct inode *inode = container_of(head, struct inode, i_rcu);
	if (inode->free_inode)
		inode->free_inode(inode);
	else
		free_inode_nonrcu(inode);
}

void free_inode_nonrcu(struct inode *inode) { kmem_cache_free(inode_cachep, inode); }

struct inode *alloc_inode(struct super_block *sb)
{
	const struct super_operations *ops = sb->s_op;
	struct inode *inode;

	if (ops->alloc_inode)
		inode = ops->alloc_inode(sb);
	else
		inode = (struct inode *)kmem_cache_alloc_lru(inode_cachep, &sb->s_inode_lru, GFP_KERNEL);

	if (!inode)
		return nullptr;

	// No grace period is needed here: the inode was never hashed, so no RCU walker can be standing
	// on it. A file system with destroy_inode but no free_inode is left to free the memory itself.
	if (unlikely(inode_init_always_gfp(sb, inode, GFP_NOFS))) {
		if (ops->destroy_inode) {
			ops->destroy_inode(inode);
			if (!ops->free_inode)
				return nullptr;
		}
		inode->free_inode = ops->free_inode;
		i_callback(&inode->i_rcu);
		return nullptr;
	}
	return inode;
}

// Releases what hangs off the inode but not its memory. An inode with no links was counted in
// s_remove_count by drop_nlink or clear_nlink, and that count is given back here.
void __destroy_inode(struct inode *inode)
{
	inode_detach_wb(inode);
	fsnotify_inode_delete(inode);
	security_inode_free(inode);
	locks_free_lock_context(inode);
	if (!inode->i_nlink) {
		WARN_ON(atomic_long_read(&inode->i_sb->s_remove_count) == 0);
		atomic_long_dec(&inode->i_sb->s_remove_count);
	}
	// The field can hold a marker instead of a pointer; only a real ACL has a reference to
	// release.
	if (inode->i_acl && !is_uncached_acl(inode->i_acl))
		posix_acl_release(inode->i_acl);
	if (inode->i_default_acl && !is_uncached_acl(inode->i_default_acl))
		posix_acl_release(inode->i_default_acl);
	this_cpu_dec(nr_inodes);
}

void destroy_inode(struct inode *inode)
{
	const struct super_operations *ops = inode->i_sb->s_op;

	BUG_ON(!list_empty(&inode->i_lru));
	__destroy_inode(inode);
	// With both callbacks, destroy_inode runs now and free_inode after the grace period. With
	// destroy_inode alone, the file system takes care of the memory. With neither, the inode
	// returns to inode_cachep after the grace period.
	if (ops->destroy_inode) {
		ops->destroy_inode(inode);
		if (!ops->free_inode)
			return;
	}
	inode->free_inode = ops->free_inode;
	call_rcu(&inode->i_rcu, i_callback);
}

/* ---- link counts ---- */

void drop_nlink(struct inode *inode)
{
	// Reaching 0 raises s_remove_count until __destroy_inode lowers it, so a file unlinked while
	// open stays counted as a pending removal until its last reference goes. A count already at 0
	// is left alone, as it would wrap.
	WARN_ON(inode->i_nlink == 0);
	if (inode->i_nlink == 0)
		return;
	inode->i_nlink--;
	if (!inode->i_nlink)
		atomic_long_inc(&inode->i_sb->s_remove_count);
}

void clear_nlink(struct inode *inode)
{
	// The pending removal is counted once whether there was 1 link or 5, and a second call changes
	// nothing.
	if (inode->i_nlink) {
		inode->i_nlink = 0;
		atomic_long_inc(&inode->i_sb->s_remove_count);
	}
}

/* ---- the super block's list ---- */

void inode_sb_list_add(struct inode *inode)
{
	spin_lock(&inode->i_sb->s_inode_list_lock);
	list_add(&inode->i_sb_list, &inode->i_sb->s_inodes);
	spin_unlock(&inode->i_sb->s_inode_list_lock);
}

static inline void inode_sb_list_del(struct inode *inode)
{
	// An inode from new_inode_pseudo may never have been listed, and then the lock is not needed.
	// list_del_init keeps this test valid after removal.
	if (!list_empty(&inode->i_sb_list)) {
		spin_lock(&inode->i_sb->s_inode_list_lock);
		list_del_init(&inode->i_sb_list);
		spin_unlock(&inode->i_sb->s_inode_list_lock);
	}
}

/* ---- hashing ---- */

static unsigned long hash(struct super_block *sb, unsigned long hashval)
{
	// The super block's address is mixed in so that equal numbers on different file systems spread
	// over the table. The mask bounds the index: with i_hash_mask 1023 it lies between 0 and 1023.
	// Lookup and insertion must pass the same hashval, or the inode will not be found.
	constexpr unsigned long golden_ratio = 0x61C8864680B583EBul;
	unsigned long tmp;

	tmp = (hashval * (unsigned long)sb) ^ (golden_ratio + hashval) / 64;
	tmp = tmp ^ ((tmp ^ golden_ratio) >> i_hash_shift);
	return tmp & i_hash_mask;
}

void __insert_inode_hash(struct inode *inode, unsigned long hashval)
{
	struct hlist_head *b = inode_hashtable + hash(inode->i_sb, hashval);

	// Both locks are held for the change, so a task holding either one can rely on the inode
	// staying hashed or unhashed.
	spin_lock(&inode_hash_lock);
	spin_lock(&inode->i_lock);
	hlist_add_head_rcu(&inode->i_hash, b);
	spin_unlock(&inode->i_lock);
	spin_unlock(&inode_hash_lock);
}

void __remove_inode_hash(struct inode *inode)
{
	spin_lock(&inode_hash_lock);
	spin_lock(&inode->i_lock);
	/* Keeps the forward pointer: an RCU walker standing here goes on. */
	hlist_del_init_rcu(&inode->i_hash);
	spin_unlock(&inode->i_lock);
	spin_unlock(&inode_hash_lock);
}

/* ---- waiting on state bits ---- */

struct wait_queue_head *inode_bit_waitqueue(struct wait_bit_queue_entry *wqe, struct inode *inode, u32 bit)
{
	// A byte address inside i_state, chosen by bit number, serves only as a key, which keeps
	// waiters for different bits apart. The queue head belongs to a shared table and not to the
	// inode, so it stays usable after the inode is freed.
	void *bit_address = (char *)&inode->i_state + bit;
	init_wait_var_entry(wqe, bit_address, 0);
	return __var_waitqueue(bit_address);
}

static void inode_wake_bit(struct inode *inode, u32 bit)
{
	/* Pairs with the sleeper testing i_state after queueing. */
	smp_mb();
	wake_up_var((char *)&inode->i_state + bit);
}

/* Called with i_lock held, inside RCU, and with inode_hash_lock held when
 * is_inode_hash_locked, on an inode being freed. Sleeps until eviction
 * has unhashed it; drops and retakes everything around the sleep. The
 * caller repeats its lookup. */
void __wait_on_freeing_inode(struct inode *inode, bool is_inode_hash_locked)
{
	struct wait_bit_queue_entry wqe;
	struct wait_queue_head *wq_head;

	/* Eviction is already past waking its waiters: nothing to wait for. */
	if (unlikely(inode_unhashed(inode))) {
		// Unhashing needs inode_hash_lock, so a caller that holds it and found the inode in a
		// bucket cannot see it unhashed.
		WARN_ON(is_inode_hash_locked);
		spin_unlock(&inode->i_lock);
		return;
	}

	// Queued while i_lock is still held. evict unhashes first and then wakes under i_lock, so its
	// wake cannot slip in between the test above and the sleep.
	wq_head = inode_bit_waitqueue(&wqe, inode, __I_NEW);
	prepare_to_wait_event(wq_head, &wqe.wq_entry, TASK_UNINTERRUPTIBLE);
	spin_unlock(&inode->i_lock);
	rcu_read_unlock();
	if (is_inode_hash_locked)
		spin_unlock(&inode_hash_lock);
	// Neither a lock nor RCU protects the inode during the sleep, and it may be freed. From here
	// on only the queue head and the entry on the stack are used.
	schedule();
	finish_wait(wq_head, &wqe.wq_entry);
	if (is_inode_hash_locked)
		spin_lock(&inode_hash_lock);
	rcu_read_lock();
}

/* Sleeps while the inode is I_NEW. */
static void wait_on_new_inode(struct inode *inode)
{
	struct wait_bit_queue_entry wqe;
	struct wait_queue_head *wq_head = inode_bit_waitqueue(&wqe, inode, __I_NEW);

	for (;;) {
		// Queueing comes before the test, so a wake between the two makes schedule return instead
		// of being lost. The loop is needed because the wait table is shared and a wake may be
		// meant for others. The caller's reference keeps the inode alive meanwhile.
		prepare_to_wait_event(wq_head, &wqe.wq_entry, TASK_UNINTERRUPTIBLE);
		if (!(READ_ONCE(inode->i_state) & I_NEW))
			break;
		schedule();
	}
	finish_wait(wq_head, &wqe.wq_entry);
}

/* ---- finding ---- */

static constexpr int creating_marker = -ESTALE;

/* Walks a bucket under RCU for an inode of sb that match accepts. A
 * match being freed is waited for and the walk starts over; one being
 * created gives -ESTALE (creating_marker); otherwise it is returned
 * referenced. */
template <typename Match>
static struct inode *find_in_bucket(struct super_block *sb, struct hlist_head *head, Match match,
				    bool is_inode_hash_locked)
{
	struct inode *inode = nullptr;

	rcu_read_lock();
repeat:
	hlist_for_each_entry_rcu(inode, head, i_hash)
	{
		// match runs without i_lock and can therefore see an inode whose eviction has begun; the
		// state is judged only after the lock is taken.
		if (inode->i_sb != sb || !match(inode))
			continue;
		spin_lock(&inode->i_lock);
		if (inode->i_state & (I_FREEING | I_WILL_FREE)) {
			__wait_on_freeing_inode(inode, is_inode_hash_locked);
			// The walk cannot go on from this inode, which may be freed by now.
			goto repeat;
		}
		if (unlikely(inode->i_state & I_CREATING)) {
			spin_unlock(&inode->i_lock);
			rcu_read_unlock();
			return (struct inode *)ERR_PTR(creating_marker);
		}
		// With i_lock held and no freeing bit set, a count of 0 may be raised: this is how an
		// unused inode comes back into use. It may stay on the LRU; the walker takes it off when
		// it sees the count.
		atomic_inc(&inode->i_count);
		spin_unlock(&inode->i_lock);
		rcu_read_unlock();
		return inode;
	}
	rcu_read_unlock();
	return nullptr;
}

static struct inode *find_inode(struct super_block *sb, struct hlist_head *head,
				int (*test)(struct inode *, void *), void *data, bool is_inode_hash_locked)
{
	return find_in_bucket(sb, head, [&](struct inode *inode) { return test(inode, data) != 0; },
			      is_inode_hash_locked);
}

static struct inode *find_inode_fast(struct super_block *sb, struct hlist_head *head, unsigned long ino,
				     bool is_inode_hash_locked)
{
	return find_in_bucket(sb, head, [&](struct inode *inode) { return inode->i_ino == ino; },
			      is_inode_hash_locked);
}

/* After waiting for I_NEW: false when the creator gave the inode up (it
 * is then unhashed and released here) and the lookup must start over. */
static bool settled_and_hashed(struct inode *inode)
{
	wait_on_new_inode(inode);
	if (unlikely(inode_unhashed(inode))) {
		iput(inode);
		return false;
	}
	return true;
}

/* ---- creating ---- */

void unlock_new_inode(struct inode *inode)
{
	// Done while I_NEW still holds finders back; once woken, they may take i_rwsem.
	inode_set_dir_lock_class(inode);
	spin_lock(&inode->i_lock);
	WARN_ON(!(inode->i_state & I_NEW));
	inode->i_state &= ~(I_NEW | I_CREATING);
	inode_wake_bit(inode, __I_NEW);
	spin_unlock(&inode->i_lock);
}

// For a creator whose set-up failed after insertion; it uses up the creator's reference.
// I_CREATING, if set, stays, so a lookup that meets the inode before eviction starts gets -ESTALE
// and not a half-made inode.
void discard_new_inode(struct inode *inode)
{
	spin_lock(&inode->i_lock);
	WARN_ON(!(inode->i_state & I_NEW));
	inode->i_state &= ~I_NEW;
	inode_wake_bit(inode, __I_NEW);
	spin_unlock(&inode->i_lock);
	iput(inode);
}

// Returns inode itself, hashed and I_NEW, if it went in; a finished inode with a reference if the
// key was taken; or null if the key's holder is marked I_CREATING or set refused. Unless its own
// inode comes back, the caller still has to dispose of it.
struct inode *inode_insert5(struct inode *inode, unsigned long hashval, int (*test)(struct inode *, void *),
			    int (*set)(struct inode *, void *), void *data)
{
	struct hlist_head *head = inode_hashtable + hash(inode->i_sb, hashval);
	struct inode *old;

again:
	spin_lock(&inode_hash_lock);
	old = find_inode(inode->i_sb, head, test, data, true);
	if (unlikely(old)) {
		spin_unlock(&inode_hash_lock);
		if (IS_ERR(old))
			return nullptr;
		if (!settled_and_hashed(old))
			goto again;
		return old;
	}

	// set runs under a spinlock and must not sleep. It has to store the key that test looks for,
	// since the inode becomes visible in the bucket right after.
	if (set && unlikely(set(inode, data))) {
		spin_unlock(&inode_hash_lock);
		return nullptr;
	}

	/* I_CREATING, if the caller set it, stays: finders must fail. */
	spin_lock(&inode->i_lock);
	inode->i_state |= I_NEW;
	hlist_add_head_rcu(&inode->i_hash, head);
	spin_unlock(&inode->i_lock);

	// An inode from alloc_inode is not on the super block's list yet, while one from new_inode is;
	// adding it twice would corrupt the list.
	if (list_empty(&inode->i_sb_list))
		inode_sb_list_add(inode);
	spin_unlock(&inode_hash_lock);
	return inode;
}

// The result may still be I_NEW, and waiting for that is up to the caller, as in ilookup5. An
// inode being freed is still waited for, so this can sleep. One marked I_CREATING reads as absent.
struct inode *ilookup5_nowait(struct super_block *sb, unsigned long hashval,
			      int (*test)(struct inode *, void *), void *data)
{
	struct hlist_head *head = inode_hashtable + hash(sb, hashval);

	spin_lock(&inode_hash_lock);
	struct inode *inode = find_inode(sb, head, test, data, true);
	spin_unlock(&inode_hash_lock);
	return IS_ERR(inode) ? nullptr : inode;
}

struct inode *ilookup5(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
		       void *data)
{
	struct inode *inode;
again:
	inode = ilookup5_nowait(sb, hashval, test, data);
	if (inode && !settled_and_hashed(inode))
		goto again;
	return inode;
}

struct inode *ilookup(struct super_block *sb, unsigned long ino)
{
	struct hlist_head *head = inode_hashtable + hash(sb, ino);
	struct inode *inode;
again:
	inode = find_inode_fast(sb, head, ino, false);
	if (IS_ERR(inode))
		return nullptr;
	if (inode && !settled_and_hashed(inode))
		goto again;
	return inode;
}

// Searches first, so a hit costs no allocation. Allocation may sleep and happens outside the hash
// lock, which is why inode_insert5 searches again: of two tasks that both missed, one inserts, and
// the other gets that inode and destroys its own. A result with I_NEW set must be filled in and
// passed to unlock_new_inode.
struct inode *iget5_locked(struct super_block *sb, unsigned long hashval,
			   int (*test)(struct inode *, void *), int (*set)(struct inode *, void *), void *data)
{
	struct inode *inode = ilookup5(sb, hashval, test, data);

	if (!inode) {
		struct inode *new_inode = alloc_inode(sb);
		if (new_inode) {
			inode = inode_insert5(new_inode, hashval, test, set, data);
			if (unlikely(inode != new_inode))
				destroy_inode(new_inode);
		}
	}
	return inode;
}

struct inode *iget5_locked_rcu(struct super_block *sb, unsigned long hashval,
			       int (*test)(struct inode *, void *), int (*set)(struct inode *, void *),
			       void *data)
{
	struct hlist_head *head = inode_hashtable + hash(sb, hashval);
	struct inode *inode, *new_inode;

	/* The first search takes no lock: test must cope with an inode being
	 * torn down. */
	for (;;) {
		inode = find_inode(sb, head, test, data, false);
		if (!inode)
			break;
		if (IS_ERR(inode))
			return nullptr;
		if (settled_and_hashed(inode))
			return inode;
	}

	new_inode = alloc_inode(sb);
	if (!new_inode)
		return nullptr;
	inode = inode_insert5(new_inode, hashval, test, set, data);
	if (unlikely(inode != new_inode))
		destroy_inode(new_inode);
	return inode;
}

/* Caller holds inode_hash_lock: the new inode joins the bucket I_NEW. */
static void iget_hash_new(struct inode *inode, struct hlist_head *head, unsigned long ino)
{
	// Written before the inode joins the bucket, because RCU walkers compare the number without a
	// lock.
	inode->i_ino = ino;
	spin_lock(&inode->i_lock);
	inode->i_state = I_NEW;
	hlist_add_head_rcu(&inode->i_hash, head);
	spin_unlock(&inode->i_lock);
	inode_sb_list_add(inode);
}

struct inode *iget_locked(struct super_block *sb, unsigned long ino)
{
	struct hlist_head *head = inode_hashtable + hash(sb, ino);
	struct inode *inode, *fresh;

	for (;;) {
		/* Under RCU alone; the lock is taken only to insert. */
		inode = find_inode_fast(sb, head, ino, false);
		if (!inode) {
			fresh = alloc_inode(sb);
			if (!fresh)
				return nullptr;
			/* Another task may have inserted the number while the
			 * lock was not held. */
			spin_lock(&inode_hash_lock);
			inode = find_inode_fast(sb, head, ino, true);
			if (!inode) {
				iget_hash_new(fresh, head, ino);
				spin_unlock(&inode_hash_lock);
				return fresh;
			}
			spin_unlock(&inode_hash_lock);
			// The race was lost: the spare goes, and the inode found under the lock, already
			// referenced, takes the same path as an ordinary hit.
			destroy_inode(fresh);
		}
		/* One being created through insert_inode_locked. */
		if (IS_ERR(inode))
			return nullptr;
		if (settled_and_hashed(inode))
			return inode;
	}
}

// Hashes the caller's inode under the i_ino it already has, with I_CREATING set so that lookups
// fail instead of waiting. Returns -EBUSY if a live inode holds the number. It does not add the
// inode to the super block's list, unlike inode_insert5.
int insert_inode_locked(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	unsigned long ino = inode->i_ino;
	struct hlist_head *head = inode_hashtable + hash(sb, ino);

	for (;;) {
		struct inode *old = nullptr;
		spin_lock(&inode_hash_lock);
		hlist_for_each_entry(old, head, i_hash)
		{
			if (old->i_ino != ino)
				continue;
			if (old->i_sb != sb)
				continue;
			spin_lock(&old->i_lock);
			// An inode on its way out does not block reuse of its number; it is passed over, not
			// waited for.
			if (old->i_state & (I_FREEING | I_WILL_FREE)) {
				spin_unlock(&old->i_lock);
				continue;
			}
			// Leaves the loop with old->i_lock held. Running off the end of the bucket leaves old
			// null and no i_lock held.
			break;
		}
		if (likely(!old)) {
			spin_lock(&inode->i_lock);
			inode->i_state |= I_NEW | I_CREATING;
			hlist_add_head_rcu(&inode->i_hash, head);
			spin_unlock(&inode->i_lock);
			spin_unlock(&inode_hash_lock);
			return 0;
		}
		if (unlikely(old->i_state & I_CREATING)) {
			spin_unlock(&old->i_lock);
			spin_unlock(&inode_hash_lock);
			return -EBUSY;
		}
		atomic_inc(&old->i_count);
		spin_unlock(&old->i_lock);
		spin_unlock(&inode_hash_lock);
		wait_on_new_inode(old);
		// Still hashed means the other inode was completed and owns the number. Unhashed means it
		// was given up, so the loop tries again.
		if (unlikely(!inode_unhashed(old))) {
			iput(old);
			return -EBUSY;
		}
		iput(old);
	}
}

int insert_inode_locked4(struct inode *inode, unsigned long hashval, int (*test)(struct inode *, void *),
			 void *data)
{
	struct inode *old;

	// Set before insertion: inode_insert5 keeps the bit, so the inode is never visible in the
	// bucket without it.
	spin_lock(&inode->i_lock);
	inode->i_state |= I_CREATING;
	spin_unlock(&inode->i_lock);
	old = inode_insert5(inode, hashval, test, nullptr, data);

	if (old != inode) {
		// old is null if the key belongs to an inode still being created; iput accepts that.
		iput(old);
		return -EBUSY;
	}
	return 0;
}

// match steers the walk: 0 goes on, 1 stops with this inode, any other value stops with null. It
// runs under inode_hash_lock, must not sleep and is also shown inodes being freed. No reference is
// taken here, so match must take one if the caller is to keep the inode.
struct inode *find_inode_nowait(struct super_block *sb, unsigned long hashval,
				int (*match)(struct inode *, unsigned long, void *), void *data)
{
	struct hlist_head *head = inode_hashtable + hash(sb, hashval);
	struct inode *inode, *ret_inode = nullptr;
	int mval;

	spin_lock(&inode_hash_lock);
	hlist_for_each_entry(inode, head, i_hash)
	{
		if (inode->i_sb != sb)
			continue;
		mval = match(inode, hashval, data);
		if (mval == 0)
			continue;
		if (mval == 1)
			ret_inode = inode;
		goto out;
	}
out:
	spin_unlock(&inode_hash_lock);
	return ret_inode;
}

// The caller must be inside rcu_read_lock and gets no reference. Eviction can begin right after
// the state test, so the result is good only within that read section unless igrab succeeds on it.
struct inode *find_inode_rcu(struct super_block *sb, unsigned long hashval,
			     int (*test)(struct inode *, void *), void *data)
{
	struct hlist_head *head = inode_hashtable + hash(sb, hashval);
	struct inode *inode;

	hlist_for_each_entry_rcu(inode, head, i_hash)
	{
		if (inode->i_sb == sb && !(READ_ONCE(inode->i_state) & (I_FREEING | I_WILL_FREE)) &&
		    test(inode, data))
			return inode;
	}
	return nullptr;
}

// Same terms as find_inode_rcu, with the inode number as the key.
struct inode *find_inode_by_ino_rcu(struct super_block *sb, unsigned long ino)
{
	struct hlist_head *head = inode_hashtable + hash(sb, ino);
	struct inode *inode;

	hlist_for_each_entry_rcu(inode, head, i_hash)
	{
		if (inode->i_ino == ino && inode->i_sb == sb &&
		    !(READ_ONCE(inode->i_state) & (I_FREEING | I_WILL_FREE)))
			return inode;
	}
	return nullptr;
}

// The inode is not put on s_inodes, so walks of that list, such as evict_unused, do not see it.
struct inode *new_inode_pseudo(struct super_block *sb) { return alloc_inode(sb); }

struct inode *new_inode(struct super_block *sb)
{
	struct inode *inode = alloc_inode(sb);
	if (inode)
		inode_sb_list_add(inode);
	return inode;
}

/* ---- references ---- */

struct inode *igrab(struct inode *inode)
{
	// For callers that can reach the inode but may hold no reference. iput_final sets the freeing
	// bits under this same lock, so either the count rises first or null tells the caller that
	// eviction has begun.
	spin_lock(&inode->i_lock);
	if (!(inode->i_state & (I_FREEING | I_WILL_FREE))) {
		atomic_inc(&inode->i_count);
		spin_unlock(&inode->i_lock);
		return inode;
	}
	spin_unlock(&inode->i_lock);
	return nullptr;
}

// The caller must already hold a reference, so the new count is at least 2. From a count of 0 the
// inode could be on its way out, which only igrab checks.
void ihold(struct inode *inode) { WARN_ON(atomic_inc_return(&inode->i_count) < 2); }

// Fits the drop_inode callback: the result 1 makes iput_final evict at the last release instead of
// caching the inode.
int generic_delete_inode(struct inode *inode) { return 1; }

/* Caller holds i_lock. */
static void __inode_add_lru(struct inode *inode, bool rotate)
{
	if (inode->i_state & (I_DIRTY_ALL | I_SYNC | I_FREEING | I_WILL_FREE))
		return;
	// An inode in use would be taken off again by the walker, so it is not added; the iput that
	// drops the last reference offers it again.
	if (atomic_read(&inode->i_count))
		return;
	if (!(inode->i_sb->s_flags & SB_ACTIVE))
		return;
	if (!mapping_shrinkable(&inode->i_data))
		return;

	// Failure to add means the inode was still listed from an earlier release. With rotate it is
	// then marked as used again, and the walker spares it once.
	if (list_lru_add_obj(&inode->i_sb->s_inode_lru, &inode->i_lru))
		this_cpu_inc(nr_unused);
	else if (rotate)
		inode->i_state |= I_REFERENCED;
}

void inode_add_lru(struct inode *inode) { __inode_add_lru(inode, false); }

// Entered with i_lock held and i_count at 0; each path releases the lock. An inode worth keeping
// stays cached while its super block is active. On an inactive one, or with I_DONTCACHE, it is
// written back and evicted. If drop is set, by default for an unlinked or unhashed inode, it is
// evicted without that write.
static void iput_final(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	const struct super_operations *op = inode->i_sb->s_op;
	int drop;

	WARN_ON(inode->i_state & I_NEW);

	if (op->drop_inode)
		drop = op->drop_inode(inode);
	else
		drop = !inode->i_nlink || inode_unhashed(inode);

	if (!drop && !(inode->i_state & I_DONTCACHE) && (sb->s_flags & SB_ACTIVE)) {
		__inode_add_lru(inode, true);
		spin_unlock(&inode->i_lock);
		return;
	}

	if (!drop) {
		// Keeps finders and igrab from reviving the inode while i_lock is released for the write.
		// A hashed inode stays hashed, so a lookup waits instead of reading an outdated copy from
		// disk.
		inode->i_state |= I_WILL_FREE;
		spin_unlock(&inode->i_lock);
		write_inode_now(inode, 1);
		spin_lock(&inode->i_lock);
		WARN_ON(inode->i_state & I_NEW);
		inode->i_state &= ~I_WILL_FREE;
	}

	inode->i_state |= I_FREEING;
	// Has to come off before the lock is released, as evict and destroy_inode insist on an empty
	// i_lru.
	if (!list_empty(&inode->i_lru))
		inode_lru_list_del(inode);
	spin_unlock(&inode->i_lock);

	evict(inode);
}

void iput(struct inode *inode)
{
	if (!inode)
		return;
	BUG_ON(inode->i_state & I_CLEAR);
retry:
	// Going from 3 to 2 returns false with no lock held. Going from 1 to 0 returns true with
	// i_lock held, and iput_final releases it.
	if (atomic_dec_and_lock(&inode->i_count, &inode->i_lock)) {
		if (inode->i_nlink && (inode->i_state & I_DIRTY_TIME)) {
			/* Lazy time stamps become a real metadata write before
			 * the inode may be dropped. */
			atomic_inc(&inode->i_count);
			spin_unlock(&inode->i_lock);
			mark_inode_dirty_sync(inode);
			goto retry;
		}
		iput_final(inode);
	}
}

/* ---- eviction ---- */

void clear_inode(struct inode *inode)
{
	/* Wait out anyone still inside the page-cache lock. */
	xa_lock_irq(&inode->i_data.i_pages);
	BUG_ON(inode->i_data.nrpages);
	xa_unlock_irq(&inode->i_data.i_pages);
	BUG_ON(!list_empty(&inode->i_data.i_private_list));
	BUG_ON(!(inode->i_state & I_FREEING));
	BUG_ON(inode->i_state & I_CLEAR);
	BUG_ON(!list_empty(&inode->i_wb_list));
	// The assignment also clears any leftover bits. evict insists on exactly this pair, so a file
	// system's evict_inode has to call clear_inode after emptying the mapping.
	inode->i_state = I_FREEING | I_CLEAR;
}

// Called and left with i_lock held; the lock is dropped around each sleep. inode_lru_isolate works
// on the mapping without a reference, so eviction has to wait here until it has finished.
static void wait_lru_isolating(struct inode *inode)
{
	struct wait_bit_queue_entry wqe;
	struct wait_queue_head *wq_head = inode_bit_waitqueue(&wqe, inode, __I_LRU_ISOLATING);

	for (;;) {
		prepare_to_wait_event(wq_head, &wqe.wq_entry, TASK_UNINTERRUPTIBLE);
		if (!(inode->i_state & I_LRU_ISOLATING))
			break;
		spin_unlock(&inode->i_lock);
		schedule();
		spin_lock(&inode->i_lock);
	}
	finish_wait(wq_head, &wqe.wq_entry);
	WARN_ON(inode->i_state & I_LRU_ISOLATING);
}

// Tears down an inode its caller has marked I_FREEING and taken off the LRU. The LRU walker and
// writeback are waited for before the pages are dropped. A hashed inode stays hashed until its
// data is gone, so a lookup of the same key sleeps instead of building a second inode over
// unfinished state.
void evict(struct inode *inode)
{
	const struct super_operations *op = inode->i_sb->s_op;

	BUG_ON(!(inode->i_state & I_FREEING));
	BUG_ON(!list_empty(&inode->i_lru));

	if (!list_empty(&inode->i_io_list))
		inode_io_list_del(inode);

	inode_sb_list_del(inode);

	spin_lock(&inode->i_lock);
	wait_lru_isolating(inode);
	inode_wait_for_writeback(inode);
	spin_unlock(&inode->i_lock);

	if (op->evict_inode) {
		op->evict_inode(inode);
	} else {
		truncate_inode_pages_final(&inode->i_data);
		clear_inode(inode);
	}
	if (S_ISCHR(inode->i_mode) && inode->i_cdev)
		cd_forget(inode);

	remove_inode_hash(inode);

	/* Finders that met the inode while it was hashed sleep on bit 0;
	 * from here on they find it unhashed and do not sleep. */
	spin_lock(&inode->i_lock);
	inode_wake_bit(inode, __I_NEW);
	BUG_ON(inode->i_state != (I_FREEING | I_CLEAR));
	spin_unlock(&inode->i_lock);

	destroy_inode(inode);
}

// The list is private to the caller and its inodes are already I_FREEING, so no lock is needed.
// Each is unlinked first because evict requires an empty i_lru.
static void dispose_list(struct list_head *head)
{
	while (!list_empty(head)) {
		struct inode *inode = list_first_entry(head, struct inode, i_lru);
		list_del_init(&inode->i_lru);
		evict(inode);
		cond_resched();
	}
}

/* Collects every unused inode of sb (skipping mask) and evicts them;
 * gives up the list lock whenever a reschedule is due. */
static void evict_unused(struct super_block *sb)
{
	LIST_HEAD(dispose);

again:
	spin_lock(&sb->s_inode_list_lock);
	struct inode *inode, *next;
	list_for_each_entry_safe(inode, next, &sb->s_inodes, i_sb_list)
	{
		// A cheap first look without i_lock; it is repeated under the lock, because a finder may
		// raise the count in between.
		if (atomic_read(&inode->i_count))
			continue;

		spin_lock(&inode->i_lock);
		if (atomic_read(&inode->i_count) || (inode->i_state & (I_NEW | I_FREEING | I_WILL_FREE))) {
			spin_unlock(&inode->i_lock);
			continue;
		}

		inode->i_state |= I_FREEING;
		if (!list_empty(&inode->i_lru))
			inode_lru_list_del(inode);
		spin_unlock(&inode->i_lock);
		// i_lru can be reused as the link here: the inode is off the LRU, and I_FREEING keeps
		// __inode_add_lru from putting it back.
		list_add(&inode->i_lru, &dispose);

		if (need_resched()) {
			spin_unlock(&sb->s_inode_list_lock);
			cond_resched();
			dispose_list(&dispose);
			// next may have been freed while the list lock was released, so the walk starts over.
			// The inodes gathered so far are already evicted, so the work done is not repeated.
			goto again;
		}
	}
	spin_unlock(&sb->s_inode_list_lock);
	dispose_list(&dispose);
}

void evict_inodes(struct super_block *sb) { evict_unused(sb); }

void invalidate_inodes(struct super_block *sb) { evict_unused(sb); }

/* ---- the LRU walker ---- */

static enum lru_status inode_lru_isolate(struct list_head *item, struct list_lru_one *lru, spinlock_t *lru_lock,
					 void *arg)
{
	// Called with the LRU lock held; the result tells the walk what to do next. Inodes ready to go
	// are only marked I_FREEING and moved to this list, since evict may sleep; prune_icache_sb
	// evicts them after the walk.
	auto *freeable = (struct list_head *)arg;
	struct inode *inode = container_of(item, struct inode, i_lru);

	/* The usual order is i_lock before the LRU lock: only try. */
	if (!spin_trylock(&inode->i_lock))
		return LRU_SKIP;

	/* In use, dirty or holding pages: off the LRU until released. */
	if (atomic_read(&inode->i_count) || (inode->i_state & ~I_REFERENCED) ||
	    !mapping_shrinkable(&inode->i_data)) {
		list_lru_isolate(lru, &inode->i_lru);
		spin_unlock(&inode->i_lock);
		this_cpu_dec(nr_unused);
		return LRU_REMOVED;
	}

	/* Recently referenced inodes get one more pass. */
	if (inode->i_state & I_REFERENCED) {
		inode->i_state &= ~I_REFERENCED;
		spin_unlock(&inode->i_lock);
		return LRU_ROTATE;
	}

	/* Only shadow entries (or buffers) are left: strip them outside the
	 * locks, then let the walk come back to this inode. */
	if (inode_has_buffers(inode) || !mapping_empty(&inode->i_data)) {
		WARN_ON(inode->i_state & (I_LRU_ISOLATING | I_FREEING | I_WILL_FREE));
		// Makes evict wait while both locks are released. A reference would protect the inode too,
		// but dropping it with iput could start an eviction from inside the walk.
		inode->i_state |= I_LRU_ISOLATING;
		spin_unlock(&inode->i_lock);
		spin_unlock(lru_lock);
		if (remove_inode_buffers(inode)) {
			unsigned long reap = invalidate_mapping_pages(&inode->i_data, 0, -1);
			count_vm_events(current_is_kswapd() ? KSWAPD_INODESTEAL : PGINODESTEAL, reap);
		}
		spin_lock(&inode->i_lock);
		WARN_ON(!(inode->i_state & I_LRU_ISOLATING));
		inode->i_state &= ~I_LRU_ISOLATING;
		inode_wake_bit(inode, __I_LRU_ISOLATING);
		spin_unlock(&inode->i_lock);
		// The walk expects its lock back, and LRU_RETRY tells it that the list may have changed
		// meanwhile.
		spin_lock(lru_lock);
		return LRU_RETRY;
	}

	WARN_ON(inode->i_state & I_NEW);
	inode->i_state |= I_FREEING;
	list_lru_isolate_move(lru, &inode->i_lru, freeable);
	spin_unlock(&inode->i_lock);

	this_cpu_dec(nr_unused);
	return LRU_REMOVED;
}

// The result counts all inodes the walk took off the LRU, including those removed because they
// were in use or dirty, so it can exceed the number evicted.
long prune_icache_sb(struct super_block *sb, struct shrink_control *sc)
{
	LIST_HEAD(freeable);
	long freed = (long)list_lru_walk_one(&sb->s_inode_lru, sc->nid, sc->memcg, inode_lru_isolate, &freeable,
					     &sc->nr_to_scan);
	dispose_list(&freeable);
	return freed;
}

/* ---- numbers ---- */

#define LAST_INO_BATCH 1024

// Takes numbers from a per-CPU batch, so the shared counter is touched about once in 1024 calls.
// The first CPU finds 0, moves shared_last_ino to 1024 and hands out 1 to 1024; a second CPU then
// gets 1025 to 2048. A last number divisible by 1024 means the batch is used up. Numbers repeat
// once the 32-bit space wraps.
unsigned int get_next_ino(void)
{
	// Otherwise another task could run on this CPU between the read and the store of last_ino, and
	// both would return the same number.
	preempt_disable();
	unsigned int *p = this_cpu_ptr(&last_ino);
	unsigned int res = *p;

	if (unlikely((res & (LAST_INO_BATCH - 1)) == 0)) {
		int next = atomic_add_return(LAST_INO_BATCH, &shared_last_ino);
		res = (unsigned int)next - LAST_INO_BATCH;
	}

	/* 0 is never an inode number, also after the 32-bit space wraps. */
	res++;
	if (unlikely(!res))
		res++;
	*p = res;
	preempt_enable();
	return res;
}

static bool test_inode_iunique(struct super_block *sb, unsigned long ino)
{
	struct hlist_head *b = inode_hashtable + hash(sb, ino);
	struct inode *inode;

	hlist_for_each_entry_rcu(inode, b, i_hash)
	{
		if (inode->i_ino == ino && inode->i_sb == sb)
			return false;
	}
	return true;
}

// Finds a number above max_reserved that no hashed inode of sb has. With counter at 0 and
// max_reserved 2 it tries 3 first, then 4 if 3 is taken. Inodes that are not hashed go unnoticed,
// and the number is not reserved; the counter, shared by all file systems, merely moves past it.
ino_t iunique(struct super_block *sb, ino_t max_reserved)
{
	static DEFINE_SPINLOCK(iunique_lock);
	static unsigned int counter;
	ino_t res;

	rcu_read_lock();
	spin_lock(&iunique_lock);
	do {
		// Also skips the reserved range again after the counter wraps to 0.
		if (counter <= max_reserved)
			counter = (unsigned int)max_reserved + 1;
		res = counter++;
	} while (!test_inode_iunique(sb, res));
	spin_unlock(&iunique_lock);
	rcu_read_unlock();
	return res;
}

/* ---- small operations ---- */

bool inode_dio_finished(const struct inode *inode) { return atomic_read(&inode->i_dio_count) == 0; }

// Waits for direct I/O already under way. The caller has to keep new requests out, or the count
// may rise again as soon as this returns.
void inode_dio_wait(struct inode *inode)
{
	wait_var_event(&inode->i_dio_count, inode_dio_finished(inode));
}

// Returns nothing, so a caller has to test inode_dio_finished to tell a completed wait from one
// cut short by a signal.
void inode_dio_wait_interruptible(struct inode *inode)
{
	struct wait_bit_queue_entry wqe;
	struct wait_queue_head *wq_head = __var_waitqueue(&inode->i_dio_count);

	init_wait_var_entry(&wqe, &inode->i_dio_count, 0);
	for (;;) {
		prepare_to_wait_event(wq_head, &wqe.wq_entry, TASK_INTERRUPTIBLE);
		if (inode_dio_finished(inode) || signal_pending(current))
			break;
		schedule();
	}
	finish_wait(wq_head, &wqe.wq_entry);
}

void lock_two_nondirectories(struct inode *inode1, struct inode *inode2)
{
	// Ordering by address makes two tasks that pass the same pair in opposite order lock in the
	// same sequence, so they cannot deadlock on each other. Null sorts lowest, so a lone inode
	// ends up as inode2, and the same inode passed twice is locked once.
	if (inode1 > inode2) {
		struct inode *t = inode1;
		inode1 = inode2;
		inode2 = t;
	}
	if (inode1) {
		WARN_ON_ONCE(S_ISDIR(inode1->i_mode));
		inode_lock(inode1);
	}
	if (inode2 && inode2 != inode1) {
		WARN_ON_ONCE(S_ISDIR(inode2->i_mode));
		inode_lock_nested(inode2, I_MUTEX_NONDIR2);
	}
}

// Unlocking order does not matter, so nothing is sorted; the null and equality tests mirror the
// locking side.
void unlock_two_nondirectories(struct inode *inode1, struct inode *inode2)
{
	if (inode1) {
		WARN_ON_ONCE(S_ISDIR(inode1->i_mode));
		inode_unlock(inode1);
	}
	if (inode2 && inode2 != inode1) {
		WARN_ON_ONCE(S_ISDIR(inode2->i_mode));
		inode_unlock(inode2);
	}
}

// Sockets keep the operations the inode already had, which on a fresh one means no_open_fops. An
// unknown type is only logged at debug level, and its mode stays stored.
void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev)
{
	inode->i_mode = mode;
	if (S_ISCHR(mode)) {
		inode->i_fop = &def_chr_fops;
		inode->i_rdev = rdev;
	} else if (S_ISBLK(mode)) {
		inode->i_fop = &def_blk_fops;
		inode->i_rdev = rdev;
	} else if (S_ISFIFO(mode)) {
		inode->i_fop = &pipefifo_fops;
	} else if (!S_ISSOCK(mode)) {
		pr_debug("init_special_inode: bogus i_mode (%o) for inode %s:%lu\n", mode, inode->i_sb->s_id,
			 inode->i_ino);
	}
}

// Affects pages allocated from now on: they come from memory the kernel can address without
// mapping them first.
void inode_nohighmem(struct inode *inode) { inode->i_mapping->gfp_mask = GFP_USER; }

void inode_set_flags(struct inode *inode, unsigned int flags, unsigned int mask)
{
	// Replaces the bits under mask and keeps the rest, without a lock. Old flags 1100, mask 0110
	// and flags 0010 (binary) give 1010. A failed exchange reloads old with the current value, so
	// the loop needs no body.
	WARN_ON_ONCE(flags & ~mask);
	unsigned int old = READ_ONCE(inode->i_flags);
	while (!__atomic_compare_exchange_n(&inode->i_flags, &old, (old & ~mask) | flags, false, __ATOMIC_SEQ_CST,
					    __ATOMIC_RELAXED)) {
	}
}

// *block goes in as a block number within the file and comes out as the one on the device; on
// -EINVAL it is unchanged.
int bmap(struct inode *inode, sector_t *block)
{
	if (!inode->i_mapping->a_ops->bmap)
		return -EINVAL;
	*block = inode->i_mapping->a_ops->bmap(inode->i_mapping, *block);
	return 0;
}

/* ---- start-up ---- */

static int __init set_ihash_entries(char *str)
{
	if (!str)
		return 0;
	// Base 0 accepts decimal, octal and 0x notation. The 1 returned below marks the option as
	// handled.
	ihash_entries = simple_strtoul(str, &str, 0);
	return 1;
}
__setup("ihash_entries=", set_ihash_entries);

// Runs after the command line is parsed, so that ihash_entries counts. HASH_ZERO makes all buckets
// start empty, and the allocator panics on failure, so the result is not tested.
void __init inode_init_early(void)
{
	inode_hashtable = (struct hlist_head *)alloc_large_system_hash(
		"Inode-cache", sizeof(struct hlist_head), ihash_entries, 14, HASH_EARLY | HASH_ZERO, &i_hash_shift,
		&i_hash_mask, 0, 0);
}

// SLAB_PANIC stops the boot on failure, so inode_cachep is not tested. init_once runs when slab
// memory is set up, not at each allocation, so freed inodes must go back in that constructed
// state.
void __init inode_init(void)
{
	inode_cachep = kmem_cache_create("inode_cache", sizeof(struct inode), 0,
					 SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_ACCOUNT, init_once);
}

/* "inode-nr" shows the first two numbers of the record, "inode-state" all seven. */
int proc_nr_inodes(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// Sums the per-CPU counters just before they are formatted, so no global total has to be kept
	// up to date.
	inodes_state_snapshot();
	return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

// Both entries point at the start of the same record and differ only in how many longs they show,
// so the order of its fields is part of what user space sees.
const struct ctl_table inodes_sysctls[] = {
	{
		.procname = "inode-nr",
		.data = &inodes_stat,
		.maxlen = 2 * sizeof(long),
		.mode = 0444,
		.proc_handler = proc_nr_inodes,
	},
	{
		.procname = "inode-state",
		.data = &inodes_stat,
		.maxlen = 7 * sizeof(long),
		.mode = 0444,
		.proc_handler = proc_nr_inodes,
	},
};

static int __init init_fs_inode_sysctls(void)
{
	register_sysctl_sz("fs", inodes_sysctls, ARRAY_SIZE(inodes_sysctls));
	return 0;
}
fs_initcall(init_fs_inode_sysctls);
