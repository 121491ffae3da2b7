/* Advisory file locks: POSIX byte-range locks (owned by a process's file
 * table, or by one open file for OFD locks) and whole-file flock locks.
 *
 * Each inode that ever needed a lock has one file_lock_context with three
 * lists (flock, POSIX, leases) under its flc_lock. Within flc_posix the
 * locks of one owner lie together, ordered by start, never overlapping,
 * and two of one type never touch (they are merged). Every applied record
 * also sits on the per-CPU file_lock_list of the CPU that applied it, for
 * /proc/locks.
 *
 * A request that must wait is queued on the lock that blocks it (or, deeper,
 * on a queued request that blocks it): the blocker/waiter links and
 * blocked_hash (waiting POSIX requests by owner, for deadlock detection)
 * change only under blocked_lock_lock.
 *
 * Lock order: file_rwsem (read) > flc_lock > blocked_lock_lock > a
 * file_lock_list lock. Records are freed only after all of them are
 * dropped. */
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/fdtable.h>
#include <korvu/file.h>
#include <korvu/filelock.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/guard.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/mount.h>
#include <korvu/notifier.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/poll.h>
#include <korvu/sched/signal.h>
#include <korvu/security.h>
#include <korvu/signal.h>
#include <korvu/sysctl.h>
#include <korvu/kdev_t.h>
#include <korvu/percpu-defs.h>
#include <korvu/percpu-rwsem.h>
#include <korvu/pid.h>
#include <korvu/pid_namespace.h>
#include <korvu/printk.h>
#include <korvu/proc_fs.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <trace/events/filelock.h>
#include <uapi/korvu/fs.h>

#include "call_args.h"

namespace {

// One CPU's share of the applied records. The spinlock covers this list alone, so CPUs that apply
// locks at the same time seldom meet on it. A record stays on the list of the CPU that inserted
// it, whichever CPU takes it off later.
struct file_lock_list_struct {
	spinlock_t lock;
	struct hlist_head hlist;
};

DEFINE_PER_CPU(struct file_lock_list_struct, file_lock_list);
// Held for reading wherever locks or leases are applied, changed or removed, so those paths run
// side by side. locks_start takes it for writing, which holds them all off while /proc/locks walks
// the per-CPU lists without taking their spinlocks.
struct percpu_rw_semaphore file_rwsem;

/* Every blocker/waiter link and blocked_hash. */
DEFINE_SPINLOCK(blocked_lock_lock);

constexpr int BLOCKED_HASH_BITS = 7;
// A record enters this table only while it waits on a POSIX lock that is not an OFD lock. It is
// linked through flc_link, the node an applied record uses for file_lock_list, so a record can be
// on one of the two at most.
struct hlist_head blocked_hash[1 << BLOCKED_HASH_BITS];

/* Owners compared before the deadlock search gives up. */
constexpr int MAX_DEADLK_ITERATIONS = 10;

struct kmem_cache *flctx_cache;
struct kmem_cache *filelock_cache;
struct kmem_cache *filelease_cache;

// The shift keeps the top BLOCKED_HASH_BITS bits of the product: 64 - 7 = 57, which leaves an
// index from 0 to 127, exactly the size of blocked_hash. Different owners can share a bucket, so a
// lookup must still compare the owner.
unsigned int blocked_hash_key(fl_owner_t owner)
{
	return (unsigned int)(((unsigned long)owner * 0x61c8864680b583ebUL) >> (64 - BLOCKED_HASH_BITS));
}

// Steps from the embedded core to the record around it. This is pointer arithmetic and checks
// nothing: the result may be read as a file_lock only when the flags say POSIX or flock, and
// lease_of is the counterpart for leases.
struct file_lock *lock_of(struct file_lock_core *flc) { return container_of(flc, struct file_lock, c); }

bool lock_is_unlock(const struct file_lock *fl) { return fl->c.flc_type == F_UNLCK; }

// Both ends are inclusive. 0..9 and 10..19 do not overlap, since 9 >= 10 fails, while 0..10 and
// 10..19 share byte 10.
bool locks_overlap(const struct file_lock *a, const struct file_lock *b)
{
	return a->fl_end >= b->fl_start && b->fl_end >= a->fl_start;
}

// Compares types only, so two read locks pass and any pair with a write lock conflicts. Owner,
// file and range are for the callers to rule out first.
bool locks_conflict(const struct file_lock_core *a, const struct file_lock_core *b)
{
	return a->flc_type == F_WRLCK || b->flc_type == F_WRLCK;
}

void locks_get_lock_context_init(struct file_lock_context *ctx)
{
	spin_lock_init(&ctx->flc_lock);
	INIT_LIST_HEAD(&ctx->flc_flock);
	INIT_LIST_HEAD(&ctx->flc_posix);
	INIT_LIST_HEAD(&ctx->flc_lease);
}

// A zero-filled list head is not an empty list, so even a zeroed record needs this before its
// first use. The list_empty and hlist_unhashed tests elsewhere depend on it to tell a record that
// is not queued.
void locks_init_lock_heads(struct file_lock_core *flc)
{
	INIT_HLIST_NODE(&flc->flc_link);
	INIT_LIST_HEAD(&flc->flc_list);
	INIT_LIST_HEAD(&flc->flc_blocked_requests);
	INIT_LIST_HEAD(&flc->flc_blocked_member);
	init_waitqueue_head(&flc->flc_wait);
}

void locks_delete_global_blocked(struct file_lock_core *waiter) { hlist_del_init(&waiter->flc_link); }

// The unlinking leaves the nodes empty instead of dangling, so calling this for a record that is
// not queued does no harm. An empty flc_blocked_member is also what sleepers wait for. flc_blocker
// is left set: the callers clear it last. Caller holds blocked_lock_lock.
void __locks_delete_block(struct file_lock_core *waiter)
{
	locks_delete_global_blocked(waiter);
	list_del_init(&waiter->flc_blocked_member);
}

void dump_list(const char *name, struct list_head *list)
{
	struct file_lock_core *flc;

	list_for_each_entry(flc, list, flc_list)
		pr_warn("%s: fl_owner=%p fl_flags=0x%x fl_type=0x%x fl_pid=%u\n", name, flc->flc_owner,
			flc->flc_flags, flc->flc_type, flc->flc_pid);
}

} // namespace

extern "C" {

// Returns the inode's context and creates it on first use. An unlock creates none, since without a
// context there is nothing to unlock. A null result therefore means "no locks" for F_UNLCK and a
// failed allocation for the other types.
struct file_lock_context *locks_get_lock_context(struct inode *inode, int type)
{
	// The acquire pairs with the release half of the exchange below: whoever sees the pointer also
	// sees the initialised spinlock and list heads.
	struct file_lock_context *ctx = smp_load_acquire(&inode->i_flctx), *expected = nullptr;

	if (ctx || type == F_UNLCK)
		goto out;
	ctx = (struct file_lock_context *)kmem_cache_alloc(flctx_cache, GFP_KERNEL);
	if (!ctx)
		goto out;
	locks_get_lock_context_init(ctx);
	/* Two first lockers of one inode end up sharing the first context. */
	if (!__atomic_compare_exchange_n(&inode->i_flctx, &expected, ctx, false, __ATOMIC_ACQ_REL,
					 __ATOMIC_ACQUIRE)) {
		// The failed exchange has stored the winner's context in expected. This one was never
		// visible to anybody else, so it can be freed at once.
		kmem_cache_free(flctx_cache, ctx);
		ctx = expected;
	}
out:
	trace_locks_get_lock_context(inode, type, ctx);
	return ctx;
}

// Takes no lock, so the caller must be the last user of the inode's locks. Records still listed at
// this point are reported before the context goes.
void locks_free_lock_context(struct inode *inode)
{
	struct file_lock_context *ctx = inode->i_flctx;

	if (!ctx)
		return;
	if (!list_empty(&ctx->flc_flock) || !list_empty(&ctx->flc_posix) || !list_empty(&ctx->flc_lease)) {
		pr_warn("Leaked locks on dev=0x%x:0x%x ino=0x%lx:\n", MAJOR(inode->i_sb->s_dev),
			MINOR(inode->i_sb->s_dev), inode->i_ino);
		dump_list("FLOCK", &ctx->flc_flock);
		dump_list("POSIX", &ctx->flc_posix);
		dump_list("LEASE", &ctx->flc_lease);
	}
	inode->i_flctx = nullptr;
	kmem_cache_free(flctx_cache, ctx);
}

void locks_init_lock(struct file_lock *fl)
{
	memset(fl, 0, sizeof(*fl));
	locks_init_lock_heads(&fl->c);
}

// The zeroed ops pointers let a record that was never filled in go straight to locks_free_lock,
// which posix_lock_inode and __flock_lock_inode do with spares they did not need. Returns null
// when memory is short.
struct file_lock *locks_alloc_lock(void)
{
	struct file_lock *fl = (struct file_lock *)kmem_cache_zalloc(filelock_cache, GFP_KERNEL);

	if (fl)
		locks_init_lock_heads(&fl->c);
	return fl;
}

// Lets go of what the record refers to but not of the record itself, so do_flock can use it for
// one on its stack. The BUG_ONs insist that the record is off every list and has no sleepers,
// because a link into freed memory would corrupt the lists of others.
void locks_release_private(struct file_lock *fl)
{
	struct file_lock_core *flc = &fl->c;

	BUG_ON(waitqueue_active(&flc->flc_wait));
	BUG_ON(!list_empty(&flc->flc_list));
	BUG_ON(!list_empty(&flc->flc_blocked_requests));
	BUG_ON(!list_empty(&flc->flc_blocked_member));
	BUG_ON(!hlist_unhashed(&flc->flc_link));
	if (fl->fl_ops) {
		if (fl->fl_ops->fl_release_private)
			fl->fl_ops->fl_release_private(fl);
		// With both ops pointers cleared, a second call finds nothing left to release.
		fl->fl_ops = nullptr;
	}
	if (fl->fl_lmops) {
		if (fl->fl_lmops->lm_put_owner) {
			// Gives back the owner reference that locks_copy_conflock took through lm_get_owner.
			fl->fl_lmops->lm_put_owner(flc->flc_owner);
			flc->flc_owner = nullptr;
		}
		fl->fl_lmops = nullptr;
	}
}

void locks_free_lock(struct file_lock *fl)
{
	locks_release_private(fl);
	kmem_cache_free(filelock_cache, fl);
}

void locks_dispose_list(struct list_head *dispose)
{
	while (!list_empty(dispose)) {
		struct file_lock_core *flc = list_first_entry(dispose, struct file_lock_core, flc_list);

		// Unlinking comes first because locks_release_private stops on a record whose flc_list is
		// still in use.
		list_del_init(&flc->flc_list);
		if (flc->flc_flags & (FL_LEASE | FL_DELEG | FL_LAYOUT))
			kmem_cache_free(filelease_cache, flc);
		else
			locks_free_lock(lock_of(flc));
	}
}

// Fills in a description of a lock for somebody who asks about it. The copy carries neither the
// file nor fl_ops, so releasing it runs no file system hook. It does hold its own owner reference
// where lm_get_owner exists, so it must go through locks_release_private in the end.
void locks_copy_conflock(struct file_lock *new_fl, struct file_lock *fl)
{
	new_fl->c.flc_owner = fl->c.flc_owner;
	new_fl->c.flc_pid = fl->c.flc_pid;
	new_fl->c.flc_file = nullptr;
	new_fl->c.flc_flags = fl->c.flc_flags;
	new_fl->c.flc_type = fl->c.flc_type;
	new_fl->fl_start = fl->fl_start;
	new_fl->fl_end = fl->fl_end;
	new_fl->fl_lmops = fl->fl_lmops;
	new_fl->fl_ops = nullptr;
	if (fl->fl_lmops && fl->fl_lmops->lm_get_owner)
		fl->fl_lmops->lm_get_owner(fl->c.flc_owner);
}

// Makes a copy fit to be applied: the description from locks_copy_conflock plus the file and
// fl_ops. The target must not have fl_ops yet, as overwriting them would lose its own release
// hook.
void locks_copy_lock(struct file_lock *new_fl, struct file_lock *fl)
{
	WARN_ON_ONCE(new_fl->fl_ops);
	locks_copy_conflock(new_fl, fl);
	new_fl->c.flc_file = fl->c.flc_file;
	new_fl->fl_ops = fl->fl_ops;
	if (fl->fl_ops && fl->fl_ops->fl_copy_lock)
		fl->fl_ops->fl_copy_lock(new_fl, fl);
}

void locks_move_blocks(struct file_lock *new_fl, struct file_lock *fl)
{
	struct file_lock_core *f;

	/* Unlocked peek: only the caller queues requests on its own record. */
	if (list_empty(&fl->c.flc_blocked_requests))
		return;
	Guard<spinlock_t> guard(&blocked_lock_lock);
	// Requests queued on the caller's record must follow the lock to the copy that gets applied.
	// The splice moves the queue in one step, but each waiter also names its blocker. All of them
	// are redirected under the same hold of the lock, or the deadlock search could climb into the
	// old record.
	list_splice_init(&fl->c.flc_blocked_requests, &new_fl->c.flc_blocked_requests);
	list_for_each_entry(f, &new_fl->c.flc_blocked_requests, flc_blocked_member)
		f->flc_blocker = &new_fl->c;
}

/* Caller holds blocked_lock_lock. */
void __locks_wake_up_blocks(struct file_lock_core *blocker)
{
	// Wakes only the requests directly on this blocker. What is queued on one of those stays there
	// until that request is granted, given up or queued again. The loop takes the first entry
	// afresh each time, since every round unlinks one.
	while (!list_empty(&blocker->flc_blocked_requests)) {
		struct file_lock_core *waiter =
			list_first_entry(&blocker->flc_blocked_requests, struct file_lock_core, flc_blocked_member);
		struct file_lock *fl = lock_of(waiter);

		// Unlink before waking: the sleeper tests for an empty flc_blocked_member, and if it ran
		// while still linked it would go back to sleep with no further wake-up to come.
		__locks_delete_block(waiter);
		if ((waiter->flc_flags & (FL_POSIX | FL_FLOCK)) && fl->fl_lmops && fl->fl_lmops->lm_notify)
			fl->fl_lmops->lm_notify(fl);
		else
			wake_up(&waiter->flc_wait);
		/* The waiter may free the record once it sees this. */
		smp_store_release(&waiter->flc_blocker, nullptr);
	}
}

/* Un-queues a request, waking first every request queued on it: those go
 * back to their own tests, so that nothing stays queued on a record its
 * owner is about to free. 0 when it was still queued, else -ENOENT. */
static int locks_delete_block_core(struct file_lock_core *waiter)
{
	// The waker clears flc_blocker as its last touch of the record, so reading null here with
	// acquire shows that it has finished. An empty flc_blocked_member alone would not, since the
	// waker may still be inside wake_up. While flc_blocker is set, taking blocked_lock_lock waits
	// the waker out.
	if (!smp_load_acquire(&waiter->flc_blocker) && list_empty(&waiter->flc_blocked_requests))
		return -ENOENT;
	Guard<spinlock_t> guard(&blocked_lock_lock);
	int status = waiter->flc_blocker ? 0 : -ENOENT;
	__locks_wake_up_blocks(waiter);
	__locks_delete_block(waiter);
	smp_store_release(&waiter->flc_blocker, nullptr);
	return status;
}

int locks_delete_block(struct file_lock *fl) { return locks_delete_block_core(&fl->c); }

/* Caller holds blocked_lock_lock. */
void __locks_insert_block(struct file_lock_core *blocker, struct file_lock_core *waiter,
			  bool (*conflict)(struct file_lock_core *, struct file_lock_core *))
{
	struct file_lock_core *flc;

	// A request waits in one queue at a time, so a retry must have been un-queued before it gets
	// here.
	BUG_ON(!list_empty(&waiter->flc_blocked_member));
new_blocker:
	list_for_each_entry(flc, &blocker->flc_blocked_requests, flc_blocked_member)
		if (conflict(flc, waiter)) {
			// Go down a level and scan that queue instead. Say a write lock covers 0..99, one
			// writer waits for 0..9 and another comes for 5..7. The second conflicts with the
			// first and is queued on it, not on the lock, so a release wakes one of them instead
			// of both.
			blocker = flc;
			goto new_blocker;
		}
	waiter->flc_blocker = blocker;
	// The tail keeps waiters in order of arrival, and the front is woken first.
	list_add_tail(&waiter->flc_blocked_member, &blocker->flc_blocked_requests);
	// Only waits on process-owned POSIX locks are hashed, as the deadlock search follows owners.
	// The blocker tested here is the one found by the descent, which may itself be a queued
	// request.
	if ((blocker->flc_flags & (FL_POSIX | FL_OFDLCK)) == FL_POSIX)
		hlist_add_head(&waiter->flc_link, &blocked_hash[blocked_hash_key(waiter->flc_owner)]);
	/* What waited on the waiter may not conflict with its new blocker. */
	__locks_wake_up_blocks(waiter);
}

// The record goes in front of the node given, so passing the list head appends it at the end.
// Caller holds flc_lock; the position keeps flc_posix grouped by owner and ordered by start.
void locks_insert_lock_ctx(struct file_lock_core *fl, struct list_head *before)
{
	struct file_lock_list_struct *fll;

	list_add_tail(&fl->flc_list, before);
	// With preemption off, the CPU noted in flc_link_cpu and the list picked by this_cpu_ptr are
	// the same. A later unlink may run on another CPU and finds the right list only through that
	// number.
	preempt_disable();
	fl->flc_link_cpu = smp_processor_id();
	fll = this_cpu_ptr(&file_lock_list);
	spin_lock(&fll->lock);
	hlist_add_head(&fl->flc_link, &fll->hlist);
	spin_unlock(&fll->lock);
	preempt_enable();
}

// Caller holds flc_lock. New requests are queued on an applied lock with flc_lock held as well, so
// the peek at flc_blocked_requests before taking blocked_lock_lock cannot miss one. All waiters
// are sent back to test again, because what blocked them is gone.
void locks_unlink_lock_ctx(struct file_lock_core *fl)
{
	if (!hlist_unhashed(&fl->flc_link)) {
		struct file_lock_list_struct *fll = per_cpu_ptr(&file_lock_list, fl->flc_link_cpu);

		spin_lock(&fll->lock);
		hlist_del_init(&fl->flc_link);
		spin_unlock(&fll->lock);
	}
	list_del_init(&fl->flc_list);
	if (!list_empty(&fl->flc_blocked_requests)) {
		Guard<spinlock_t> guard(&blocked_lock_lock);
		__locks_wake_up_blocks(fl);
	}
}

// Once off the inode's list, flc_list is free to link the record into dispose. The freeing waits
// until the spinlocks are dropped, since it may call hooks such as fl_release_private and
// lm_put_owner.
void locks_delete_lock_ctx(struct file_lock_core *fl, struct list_head *dispose)
{
	locks_unlink_lock_ctx(fl);
	list_add(&fl->flc_list, dispose);
}

// An owner never conflicts with itself: asking again for a range it holds converts or merges the
// lock. The owner test also keeps a process from waiting for itself.
bool posix_locks_conflict(struct file_lock_core *caller, struct file_lock_core *sys)
{
	if (caller->flc_owner == sys->flc_owner)
		return false;
	if (!locks_overlap(lock_of(caller), lock_of(sys)))
		return false;
	return locks_conflict(caller, sys);
}

// A flock lock belongs to the open file. Descriptors that share one open file share the lock,
// while two separate opens of the same inode conflict even within one process.
bool flock_locks_conflict(struct file_lock_core *caller, struct file_lock_core *sys)
{
	if (caller->flc_file == sys->flc_file)
		return false;
	return locks_conflict(caller, sys);
}

} // extern "C"

namespace {

/* The first request the owner of block_fl has queued: what it waits for. */
struct file_lock_core *what_owner_is_waiting_for(struct file_lock_core *block_fl)
{
	struct file_lock_core *flc;

	hlist_for_each_entry(flc, &blocked_hash[blocked_hash_key(block_fl->flc_owner)], flc_link)
		if (flc->flc_owner == block_fl->flc_owner) {
			// The request may hang below other queued requests. The climb ends at the record with
			// no blocker, the applied lock at the root, and its owner is the next one the search
			// has to look at.
			while (flc->flc_blocker)
				flc = flc->flc_blocker;
			return flc;
		}
	return nullptr;
}

} // namespace

extern "C" {

/* Caller holds blocked_lock_lock. */
bool posix_locks_deadlock(struct file_lock *caller_fl, struct file_lock *block_fl)
{
	struct file_lock_core *caller = &caller_fl->c, *blocker = &block_fl->c;
	int i = 0;

	/* OFD locks belong to no process: a cycle of them is not tracked. */
	if (caller->flc_flags & FL_OFDLCK)
		return false;
	// Each round goes from an owner to the lock that owner waits for. Say A holds X and asks for
	// Y, while B holds Y and waits for X. The search starts at B's lock on Y, finds B's request,
	// climbs to A's lock on X, meets the caller's owner and reports a deadlock.
	while ((blocker = what_owner_is_waiting_for(blocker))) {
		// Without a limit the search would go round forever in a cycle that does not contain the
		// caller. Giving up counts as no deadlock, so the request is then queued.
		if (i++ > MAX_DEADLK_ITERATIONS)
			return false;
		if (blocker->flc_owner == caller->flc_owner)
			return true;
	}
	return false;
}

// Tests, applies or queues one byte-range request. 0 means done, 1 means queued: the caller must
// wait and call again. A conflict gives -EAGAIN without FL_SLEEP and -EDEADLK where waiting would
// close a cycle; -ENOMEM and -ENOLCK mean a context or record was missing. The request's own range
// may grow when it merges with a held lock. conflock, if given, gets a copy of the first
// conflicting lock.
int posix_lock_inode(struct inode *inode, struct file_lock *request, struct file_lock *conflock)
{
	struct file_lock *fl, *tmp;
	struct file_lock *new_fl = nullptr, *new_fl2 = nullptr;
	struct file_lock *left = nullptr, *right = nullptr;
	struct file_lock_context *ctx;
	struct list_head *pos;
	int error;
	struct file_lock *placed = nullptr; /* the applied record that carries the request */
	bool added = false;
	LIST_HEAD(dispose);

	ctx = locks_get_lock_context(inode, request->c.flc_type);
	if (!ctx)
		return lock_is_unlock(request) ? 0 : -ENOMEM;

	/* A split needs two new records; allocating them here keeps the
	 * allocator out of the locked section. */
	if (!(request->c.flc_flags & FL_ACCESS) &&
	    (request->c.flc_type != F_UNLCK || request->fl_start != 0 || request->fl_end != OFFSET_MAX)) {
		// A failed allocation is not an error yet. Merging or trimming may need neither record, so
		// each is tested only at the point where it is used, and leftovers are freed at the end.
		new_fl = locks_alloc_lock();
		new_fl2 = locks_alloc_lock();
	}

	percpu_down_read(&file_rwsem);
	spin_lock(&ctx->flc_lock);
	if (request->c.flc_type != F_UNLCK) {
		// Every lock is tested before the owner's own are touched, so a refused or queued request
		// leaves what the owner already holds unchanged.
		list_for_each_entry(fl, &ctx->flc_posix, c.flc_list) {
			if (!posix_locks_conflict(&request->c, &fl->c))
				continue;
			if (conflock)
				locks_copy_conflock(conflock, fl);
			error = -EAGAIN;
			if (!(request->c.flc_flags & FL_SLEEP))
				goto out;
			error = -EDEADLK;
			// The search and the queueing share one hold of this lock. Otherwise two requests
			// could each find no cycle and then both be queued, closing one.
			spin_lock(&blocked_lock_lock);
			/* Whatever waited on this request retries against the new
			 * state first. */
			__locks_wake_up_blocks(&request->c);
			if (likely(!posix_locks_deadlock(request, fl))) {
				error = 1;
				__locks_insert_block(&fl->c, &request->c, posix_locks_conflict);
			}
			spin_unlock(&blocked_lock_lock);
			goto out;
		}
	}

	error = 0;
	if (request->c.flc_flags & FL_ACCESS)
		goto out;

	/* The owner's first lock. */
	pos = &ctx->flc_posix;
	list_for_each_entry(fl, &ctx->flc_posix, c.flc_list) {
		if (request->c.flc_owner == fl->c.flc_owner) {
			pos = &fl->c.flc_list;
			break;
		}
	}

	/* Walk the owner's locks; start - 1 instead of end + 1 keeps OFFSET_MAX
	 * from overflowing. */
	fl = list_entry(pos, struct file_lock, c.flc_list);
	// When the owner has no locks, fl is made from the list head and is no real record. The walk
	// then ends at once without reading it as a lock, and pos below becomes the list head again.
	list_for_each_entry_safe_from(fl, tmp, &ctx->flc_posix, c.flc_list) {
		if (request->c.flc_owner != fl->c.flc_owner)
			break;
		if (request->c.flc_type == fl->c.flc_type) {
			// Locks of one type merge even when they only touch. With 0..9 held and 10..19
			// requested, 9 < 10 - 1 is false, so the lock is not skipped and the two become 0..19.
			// A held 0..8 leaves a gap at byte 9 and is skipped, as 8 < 9.
			if (fl->fl_end < request->fl_start - 1)
				continue;
			if (fl->fl_start - 1 > request->fl_end)
				break;
			// Both records are widened to the union of the two ranges, so whichever goes on as the
			// request has the right range to compare with the locks that follow.
			if (fl->fl_start > request->fl_start)
				fl->fl_start = request->fl_start;
			else
				request->fl_start = fl->fl_start;
			if (fl->fl_end < request->fl_end)
				fl->fl_end = request->fl_end;
			else
				request->fl_end = fl->fl_end;
			// The request already lives in an earlier record of this list, which the widening
			// above has just stretched over this one.
			if (added) {
				locks_delete_lock_ctx(&fl->c, &dispose);
				continue;
			}
			// From here on request is the applied record itself, so any further widening changes
			// the list directly. No new record is needed.
			request = fl;
			placed = fl;
			added = true;
		} else {
			// For a different type the new range wins and the held lock loses the shared part.
			// Touching neighbours are no overlap and stay as they are.
			if (fl->fl_end < request->fl_start)
				continue;
			if (fl->fl_start > request->fl_end)
				break;
			// An unlock puts no record in the list. Here the flag says that it met something to
			// unlock, which avoids the -ENOENT below.
			if (request->c.flc_type == F_UNLCK)
				added = true;
			// left sticks out below the request and right above it; one lock can be both. They are
			// only noted here and are trimmed after the last check for a missing record, so a
			// failure there does not leave them cut.
			if (fl->fl_start < request->fl_start)
				left = fl;
			if (fl->fl_end > request->fl_end) {
				right = fl;
				// The owner's locks are ordered and do not overlap, so nothing after a lock that
				// ends beyond the request can touch it.
				break;
			}
			if (fl->fl_start >= request->fl_start) {
				if (added) {
					locks_delete_lock_ctx(&fl->c, &dispose);
					continue;
				}
				error = -ENOLCK;
				if (!new_fl)
					goto out;
				locks_copy_lock(new_fl, request);
				locks_move_blocks(new_fl, request);
				request = new_fl;
				placed = new_fl;
				new_fl = nullptr;
				// fl still marks the right place in the list, so its replacement goes in front of
				// it before fl is taken out. Further locks that the request covers are then just
				// deleted.
				locks_insert_lock_ctx(&request->c, &fl->c.flc_list);
				locks_delete_lock_ctx(&fl->c, &dispose);
				added = true;
			}
		}
	}
	/* Where the walk stopped: a lock of its own, another owner's, or the end. */
	pos = &fl->c.flc_list;

	error = -ENOLCK;
	// A split is the one case that needs the second spare record, and it has to be refused before
	// any held lock is trimmed.
	if (right && left == right && !new_fl2)
		goto out;

	error = 0;
	if (!added) {
		if (request->c.flc_type == F_UNLCK) {
			if (request->c.flc_flags & FL_EXISTS)
				error = -ENOENT;
			goto out;
		}
		if (!new_fl) {
			error = -ENOLCK;
			goto out;
		}
		locks_copy_lock(new_fl, request);
		locks_move_blocks(new_fl, request);
		// pos is the first record beyond the request, or the right-hand piece itself, so inserting
		// in front of it keeps the order by start.
		locks_insert_lock_ctx(&new_fl->c, pos);
		placed = new_fl;
		new_fl = nullptr;
	}
	if (right) {
		// Example: a write lock on 0..99 is held and the same owner asks to read 10..19. The new
		// record already stands before the old one, and the spare becomes a copy of 0..99 in front
		// of both. Trimming then starts the old one at 19 + 1 and ends the copy at 10 - 1, giving
		// 0..9, 10..19 and 20..99.
		if (left == right) {
			/* The request falls inside one lock: it splits in two. */
			left = new_fl2;
			new_fl2 = nullptr;
			locks_copy_lock(left, right);
			locks_insert_lock_ctx(&left->c, placed ? &placed->c.flc_list : pos);
		}
		// right ends above the request, so adding one to the request's end cannot overflow. In the
		// same way left starts below it, so its new end is not negative.
		right->fl_start = request->fl_end + 1;
		// The trimmed lock may no longer cover the bytes its waiters want. It stays in the list,
		// so no later removal would tell them in time; they are woken here to test again.
		spin_lock(&blocked_lock_lock);
		__locks_wake_up_blocks(&right->c);
		spin_unlock(&blocked_lock_lock);
	}
	if (left) {
		left->fl_end = request->fl_start - 1;
		spin_lock(&blocked_lock_lock);
		__locks_wake_up_blocks(&left->c);
		spin_unlock(&blocked_lock_lock);
	}
out:
	spin_unlock(&ctx->flc_lock);
	percpu_up_read(&file_rwsem);
	if (new_fl)
		locks_free_lock(new_fl);
	if (new_fl2)
		locks_free_lock(new_fl2);
	locks_dispose_list(&dispose);
	trace_posix_lock_inode(inode, request, error);
	return error;
}

int posix_lock_file(struct file *filp, struct file_lock *fl, struct file_lock *conflock)
{
	return posix_lock_inode(file_inode(filp), fl, conflock);
}

// Answers in the record it was given: fl becomes a description of the first lock found, or only
// its type changes, to F_UNLCK, when there is none. Nothing is reserved, so the answer may be out
// of date as soon as flc_lock is dropped.
void posix_test_lock(struct file *filp, struct file_lock *fl)
{
	struct file_lock *cfl;
	struct file_lock_context *ctx = smp_load_acquire(&file_inode(filp)->i_flctx);
	unsigned char type = fl->c.flc_type;

	if (!ctx || list_empty_careful(&ctx->flc_posix)) {
		fl->c.flc_type = F_UNLCK;
		return;
	}
	Guard<spinlock_t> guard(&ctx->flc_lock);
	list_for_each_entry(cfl, &ctx->flc_posix, c.flc_list) {
		/* An unlock test asks for the caller's own lock on the range. */
		bool hit = type == F_UNLCK ? (cfl->c.flc_owner == fl->c.flc_owner && locks_overlap(cfl, fl))
					   : posix_locks_conflict(&fl->c, &cfl->c);

		if (hit) {
			locks_copy_conflock(fl, cfl);
			return;
		}
	}
	fl->c.flc_type = F_UNLCK;
}

// The whole-file counterpart of posix_lock_inode, with the same meaning of 0, 1 and -EAGAIN. The
// loops compare files, not ranges, and asking again for the type already held succeeds without
// changing anything.
static int __flock_lock_inode(struct inode *inode, struct file_lock *request)
{
	struct file_lock *new_fl = nullptr;
	struct file_lock *fl;
	struct file_lock_context *ctx;
	int error = 0;
	bool found = false;
	LIST_HEAD(dispose);

	ctx = locks_get_lock_context(inode, request->c.flc_type);
	if (!ctx) {
		if (request->c.flc_type != F_UNLCK)
			return -ENOMEM;
		return (request->c.flc_flags & FL_EXISTS) ? -ENOENT : 0;
	}
	if (!(request->c.flc_flags & FL_ACCESS) && request->c.flc_type != F_UNLCK) {
		// Allocated before the old lock is dropped, so running out of memory leaves the file with
		// the lock it had.
		new_fl = locks_alloc_lock();
		if (!new_fl)
			return -ENOMEM;
	}

	percpu_down_read(&file_rwsem);
	spin_lock(&ctx->flc_lock);
	if (request->c.flc_flags & FL_ACCESS)
		goto find_conflict;
	list_for_each_entry(fl, &ctx->flc_flock, c.flc_list) {
		if (request->c.flc_file != fl->c.flc_file)
			continue;
		if (request->c.flc_type == fl->c.flc_type)
			goto out;
		/* A conversion drops the old lock before testing the new one. */
		found = true;
		// This conversion is not atomic. If the new type then conflicts, the file holds no lock
		// while it waits or after -EAGAIN, and another file may get in first.
		locks_delete_lock_ctx(&fl->c, &dispose);
		break;
	}
	if (request->c.flc_type == F_UNLCK) {
		if ((request->c.flc_flags & FL_EXISTS) && !found)
			error = -ENOENT;
		goto out;
	}
find_conflict:
	list_for_each_entry(fl, &ctx->flc_flock, c.flc_list) {
		if (!flock_locks_conflict(&request->c, &fl->c))
			continue;
		error = -EAGAIN;
		if (!(request->c.flc_flags & FL_SLEEP))
			goto out;
		error = 1;
		spin_lock(&blocked_lock_lock);
		__locks_insert_block(&fl->c, &request->c, flock_locks_conflict);
		spin_unlock(&blocked_lock_lock);
		goto out;
	}
	if (request->c.flc_flags & FL_ACCESS)
		goto out;
	locks_copy_lock(new_fl, request);
	locks_move_blocks(new_fl, request);
	locks_insert_lock_ctx(&new_fl->c, &ctx->flc_flock);
	new_fl = nullptr;
	error = 0;
out:
	spin_unlock(&ctx->flc_lock);
	percpu_up_read(&file_rwsem);
	if (new_fl)
		locks_free_lock(new_fl);
	locks_dispose_list(&dispose);
	return error;
}

int flock_lock_inode(struct inode *inode, struct file_lock *request)
{
	int error = __flock_lock_inode(inode, request);

	trace_flock_lock_inode(inode, request, error);
	return error;
}

// Applies a POSIX or flock request and sleeps as long as it is blocked. Being woken is no grant,
// only a reason to try again, and another request may have taken the lock in the meantime. The
// record must carry exactly one of the two flags.
int locks_lock_inode_wait(struct inode *inode, struct file_lock *fl)
{
	int res;

	for (;;) {
		switch (fl->c.flc_flags & (FL_POSIX | FL_FLOCK)) {
		case FL_POSIX:
			res = posix_lock_inode(inode, fl, nullptr);
			break;
		case FL_FLOCK:
			res = flock_lock_inode(inode, fl);
			break;
		default:
			BUG();
		}
		if (res != 1)
			break;
		res = wait_event_interruptible(fl->c.flc_wait, list_empty(&fl->c.flc_blocked_member));
		if (res)
			break;
	}
	// Needed on every way out. After a signal the request is still queued; after a wake-up the
	// waker may still be touching the record, and this call waits for it to finish. The caller may
	// free the record only afterwards.
	locks_delete_block(fl);
	return res;
}

/* No file system here keeps locks of its own (a network file system's
 * lock operation would be called from these three). */
int vfs_lock_file(struct file *filp, unsigned int cmd, struct file_lock *fl, struct file_lock *conf)
{
	return posix_lock_file(filp, fl, conf);
}

int vfs_test_lock(struct file *filp, struct file_lock *fl)
{
	posix_test_lock(filp, fl);
	return 0;
}

int vfs_cancel_lock(struct file *filp, struct file_lock *fl)
{
	WARN_ON_ONCE(filp != fl->c.flc_file);
	return 0;
}

// Leases do not count here, only POSIX and flock locks.
bool vfs_inode_has_locks(struct inode *inode)
{
	struct file_lock_context *ctx = smp_load_acquire(&inode->i_flctx);

	if (!ctx)
		return false;
	Guard<spinlock_t> guard(&ctx->flc_lock);
	return !list_empty(&ctx->flc_posix) || !list_empty(&ctx->flc_flock);
}

// Looks only for requests queued directly on a lock of this owner. That is enough, since a deeper
// request hangs below one of those.
bool locks_owner_has_blockers(struct file_lock_context *flctx, fl_owner_t owner)
{
	struct file_lock_core *flc;

	Guard<spinlock_t> guard(&flctx->flc_lock);
	list_for_each_entry(flc, &flctx->flc_posix, flc_list) {
		if (flc->flc_owner != owner)
			continue;
		if (!list_empty(&flc->flc_blocked_requests))
			return true;
	}
	return false;
}

} // extern "C"

namespace {

/* A user record as a lock request of the calling process over filp. */
int flock64_to_posix_lock(struct file *filp, struct file_lock *fl, const struct flock *l)
{
	loff_t start;

	switch (l->l_whence) {
	case SEEK_SET:
		start = 0;
		break;
	case SEEK_CUR:
		start = filp->f_pos;
		break;
	case SEEK_END:
		start = i_size_read(file_inode(filp));
		break;
	default:
		return -EINVAL;
	}
	// Written as a subtraction so that the test does not itself overflow, as adding the two
	// offsets could.
	if (l->l_start > OFFSET_MAX - start)
		return -EOVERFLOW;
	start += l->l_start;
	if (start < 0)
		return -EINVAL;
	// The record stores an inclusive end. From offset 100, a length of 50 gives 100..149, a length
	// of -50 gives the 50 bytes before it, 50..99, and a length of 0 runs from 100 to OFFSET_MAX,
	// however far the file grows.
	if (l->l_len > 0) {
		if (l->l_len - 1 > OFFSET_MAX - start)
			return -EOVERFLOW;
		fl->fl_start = start;
		fl->fl_end = start + l->l_len - 1;
	} else if (l->l_len < 0) {
		if (start + l->l_len < 0)
			return -EINVAL;
		fl->fl_end = start - 1;
		fl->fl_start = start + l->l_len;
	} else {
		fl->fl_start = start;
		fl->fl_end = OFFSET_MAX;
	}
	// The file table is the owner, so threads that share it share their locks. The OFD commands
	// replace it with the open file afterwards.
	fl->c.flc_owner = current->files;
	fl->c.flc_pid = current->tgid;
	fl->c.flc_file = filp;
	fl->c.flc_flags = FL_POSIX;
	fl->fl_ops = nullptr;
	fl->fl_lmops = nullptr;
	// This range test depends on the three lock types being consecutive, with F_RDLCK the lowest
	// and F_UNLCK the highest.
	if (l->l_type < F_RDLCK || l->l_type > F_UNLCK)
		return -EINVAL;
	fl->c.flc_type = (unsigned char)l->l_type;
	return 0;
}

// Turns the recorded process id, which is in terms of the initial namespace, into the one seen
// from ns. OFD locks give -1, as no process owns them, and ids of zero or below pass unchanged.
// locks_show takes a result of 0 as "not visible from here".
pid_t locks_translate_pid(struct file_lock_core *flc, struct pid_namespace *ns)
{
	pid_t vnr;
	struct pid *pid;

	if (flc->flc_flags & FL_OFDLCK)
		return -1;
	if (flc->flc_pid <= 0 || ns == &init_pid_ns)
		return flc->flc_pid;
	// The RCU section keeps the pid found by the lookup from being freed before its number is
	// read.
	rcu_read_lock();
	pid = find_pid_ns(flc->flc_pid, &init_pid_ns);
	vnr = pid_nr_ns(pid, ns);
	rcu_read_unlock();
	return vnr;
}

void posix_lock_to_flock(struct flock *flock, struct file_lock *fl)
{
	flock->l_pid = locks_translate_pid(&fl->c, task_active_pid_ns(current));
	flock->l_start = fl->fl_start;
	// The inverse of the conversion in flock64_to_posix_lock: 100..149 becomes length 50, and an
	// end of OFFSET_MAX becomes 0, meaning up to the end of the file.
	flock->l_len = fl->fl_end == OFFSET_MAX ? 0 : fl->fl_end - fl->fl_start + 1;
	flock->l_whence = 0;
	flock->l_type = fl->c.flc_type;
}

/* A setter of cmd waits until it is no longer queued, and asks again. */
int do_lock_file_wait(struct file *filp, unsigned int cmd, struct file_lock *fl)
{
	int error;

	// Only a request with FL_SLEEP can get 1 back, so a plain F_SETLK goes round once. For the
	// others the waiting follows locks_lock_inode_wait.
	for (;;) {
		error = vfs_lock_file(filp, cmd, fl, nullptr);
		if (error != 1)
			break;
		error = wait_event_interruptible(fl->c.flc_wait, list_empty(&fl->c.flc_blocked_member));
		if (error)
			break;
	}
	locks_delete_block(fl);
	return error;
}

/* The unlock of everything owner holds through filp, as a close asks it. */
void locks_unlock_all(struct file *filp, fl_owner_t owner, unsigned int flags)
{
	struct file_lock lock;

	locks_init_lock(&lock);
	lock.c.flc_type = F_UNLCK;
	lock.c.flc_flags = flags | FL_CLOSE;
	// An unlock of exactly 0..OFFSET_MAX can split nothing, so posix_lock_inode allocates no
	// records for it and a close cannot fail for lack of memory.
	lock.fl_start = 0;
	lock.fl_end = OFFSET_MAX;
	lock.c.flc_owner = owner;
	lock.c.flc_pid = current->tgid;
	lock.c.flc_file = filp;
	if (flags & FL_POSIX)
		trace_locks_remove_posix(file_inode(filp), &lock, vfs_lock_file(filp, F_SETLK, &lock, nullptr));
	else
		flock_lock_inode(file_inode(filp), &lock);
	if (lock.fl_ops && lock.fl_ops->fl_release_private)
		lock.fl_ops->fl_release_private(&lock);
}

void leaked_locks(struct file *filp, const char *name, struct list_head *list)
{
	struct inode *inode = file_inode(filp);
	struct file_lock_core *flc;

	list_for_each_entry(flc, list, flc_list)
		if (flc->flc_file == filp)
			pr_warn("Leaked %s lock on dev=0x%x:0x%x ino=0x%lx  fl_owner=%p fl_flags=0x%x fl_type=0x%x "
				"fl_pid=%u\n",
				name, MAJOR(inode->i_sb->s_dev), MINOR(inode->i_sb->s_dev), inode->i_ino,
				flc->flc_owner, flc->flc_flags, flc->flc_type, flc->flc_pid);
}

} // namespace

/* ---- leases ----
 *
 * A lease tells its holder, by a signal, that another task is about to
 * open the file in a conflicting way, and gives the holder
 * lease-break-time seconds to flush and give it up (a read lease is
 * broken by a writer, a write lease by any opener). The breaker queues a
 * record on the lease and sleeps until the lease is gone, downgraded or
 * timed out. Changes happen under file_rwsem (read) and flc_lock. */

namespace {

// Zero refuses new leases with -EINVAL. Leases already in place can still be changed, broken and
// removed.
int leases_enable = 1;
// In seconds. Zero or less gives a break no deadline, so the holder is not forced out by time.
int lease_break_time = 45;

struct ctl_table locks_sysctls[] = {
	{
		.procname = "leases-enable",
		.data = &leases_enable,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "lease-break-time",
		.data = &lease_break_time,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
};

struct srcu_notifier_head lease_notifier_chain;

struct file_lease *lease_of(struct file_lock_core *flc) { return container_of(flc, struct file_lease, c); }

struct file_lease *locks_alloc_lease(void)
{
	auto *fl = (struct file_lease *)kmem_cache_zalloc(filelease_cache, GFP_KERNEL);

	if (fl)
		locks_init_lock_heads(&fl->c);
	return fl;
}

void locks_free_lease(struct file_lease *fl) { kmem_cache_free(filelease_cache, fl); }

/* The type a lease will have once its pending break is through. */
int target_leasetype(struct file_lease *fl)
{
	if (fl->c.flc_flags & FL_UNLOCK_PENDING)
		return F_UNLCK;
	if (fl->c.flc_flags & FL_DOWNGRADE_PENDING)
		return F_RDLCK;
	return fl->c.flc_type;
}

bool lease_breaking(struct file_lease *fl) { return fl->c.flc_flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING); }

// Zero stands for "no deadline". time_after compares by difference, so the result holds when
// jiffies wraps around.
bool past_time(unsigned long then) { return then && time_after(jiffies, then); }

// Sends the signal and returns false, which keeps the lease in place until its holder reacts or
// the time runs out. A true result would make __break_lease delete it on the spot.
bool lease_break_callback(struct file_lease *fl)
{
	kill_fasync(&fl->fl_fasync, SIGIO, POLL_MSG);
	return false;
}

/* Registers the holder's signal: its fasync entry (consumed when the file
 * had none on this lease) and its process as the file's owner. */
void lease_setup(struct file_lease *fl, void **priv)
{
	struct file *filp = fl->c.flc_file;
	auto *fa = (struct fasync_struct *)*priv;

	if (!fasync_insert_entry(fa->fa_fd, filp, &fl->fl_fasync, fa))
		*priv = nullptr;
	__f_setown(filp, task_tgid(current), PIDTYPE_TGID, 0);
}

const struct lease_manager_operations lease_manager_ops = {
	.lm_break = lease_break_callback,
	.lm_change = lease_modify,
	.lm_setup = lease_setup,
	.lm_breaker_owns_lease = nullptr,
};

struct file_lease *lease_alloc(struct file *filp, unsigned int flags, int type)
{
	if (type != F_RDLCK && type != F_WRLCK && type != F_UNLCK)
		return (struct file_lease *)ERR_PTR(-EINVAL);
	struct file_lease *fl = locks_alloc_lease();
	if (!fl)
		return (struct file_lease *)ERR_PTR(-ENOMEM);
	fl->c.flc_file = filp;
	// The open file is the owner. A second request through the same file is thereby recognised as
	// a change of its lease, and fcntl_setlease names the same owner to remove it.
	fl->c.flc_owner = filp;
	fl->c.flc_pid = current->tgid;
	fl->c.flc_flags = flags;
	fl->c.flc_type = (unsigned char)type;
	fl->fl_lmops = &lease_manager_ops;
	return fl;
}

/* Caller holds flc_lock. */
bool any_leases_conflict(struct file_lock_context *ctx, struct file_lease *breaker)
{
	struct file_lock_core *flc;

	list_for_each_entry(flc, &ctx->flc_lease, flc_list)
		if (leases_conflict(flc, &breaker->c))
			return true;
	return false;
}

/* Whether the file is open elsewhere in a way the lease would conflict
 * with: for a read lease any writer, for a write lease any opener but
 * this file. Caller holds flc_lock. */
int check_conflicting_open(struct file *filp, int arg, unsigned int flags)
{
	struct inode *inode = file_inode(filp);
	int self_wcount = 0, self_rcount = 0;

	if (flags & (FL_LAYOUT | FL_DELEG))
		return 0;
	if (arg == F_RDLCK)
		return atomic_read(&inode->i_writecount) > 0 ? -EAGAIN : 0;
	if (arg != F_WRLCK)
		return 0;
	// The file asking is itself in the counts, once: as a writer if it can write, else as a
	// reader. For a read-write file the counts must be 1 writer and 0 readers; one more reader
	// elsewhere makes i_readcount 1, and the lease is refused.
	if (filp->f_mode & FM_WRITE)
		self_wcount = 1;
	else if (filp->f_mode & FM_READ)
		self_rcount = 1;
	if (atomic_read(&inode->i_writecount) != self_wcount || atomic_read(&inode->i_readcount) != self_rcount)
		return -EAGAIN;
	return 0;
}

// Adds a lease, or changes the type of the one this file and owner already have. When a new record
// goes into the list, *flp is set to null to show that it is no longer the caller's. In the other
// cases the caller still has to free it.
int generic_add_lease(struct file *filp, int arg, struct file_lease **flp, void **priv)
{
	struct file_lease *fl, *my_fl = nullptr, *lease = *flp;
	struct inode *inode = file_inode(filp);
	bool is_deleg = lease->c.flc_flags & FL_DELEG;
	LIST_HEAD(dispose);
	int error;

	// Done before the spinlock is taken, because lease_setup sets the file's owner while flc_lock
	// is held and that is no place to allocate.
	error = file_f_owner_allocate(filp);
	if (error)
		return error;
	struct file_lock_context *ctx = locks_get_lock_context(inode, arg);
	if (!ctx)
		return -ENOMEM;
	trace_generic_add_lease(inode, lease);
	/* A delegation is an optimisation: not worth waiting for. */
	if (is_deleg && !inode_trylock(inode))
		return -EAGAIN;

	percpu_down_read(&file_rwsem);
	spin_lock(&ctx->flc_lock);
	// Leases past their deadline are dealt with first, so that an overdue one does not stand in
	// the way of the request.
	time_out_leases(inode, &dispose);
	error = check_conflicting_open(filp, arg, lease->c.flc_flags);
	if (error)
		goto out;

	error = -EAGAIN;
	list_for_each_entry(fl, &ctx->flc_lease, c.flc_list) {
		if (fl->c.flc_file == filp && fl->c.flc_owner == lease->c.flc_owner) {
			my_fl = fl;
			continue;
		}
		/* Somebody else's lease: no write lease beside it, and
		 * nothing new while it is being taken away. */
		if (arg == F_WRLCK || (fl->c.flc_flags & FL_UNLOCK_PENDING))
			goto out;
	}
	if (my_fl) {
		lease = my_fl;
		error = lease->fl_lmops->lm_change(lease, arg, &dispose);
		if (error)
			goto out;
	} else {
		error = -EINVAL;
		if (!leases_enable)
			goto out;
		locks_insert_lock_ctx(&lease->c, &ctx->flc_lease);
		/* An opener tests for leases without a lock: it may have
		 * slipped in before the lease was visible. */
		smp_mb();
		error = check_conflicting_open(filp, arg, lease->c.flc_flags);
		if (error) {
			// Only unlinked, not put on dispose: *flp still points to the record and the caller
			// frees it.
			locks_unlink_lock_ctx(&lease->c);
			goto out;
		}
	}
	if (lease->fl_lmops->lm_setup)
		lease->fl_lmops->lm_setup(lease, priv);
out:
	spin_unlock(&ctx->flc_lock);
	percpu_up_read(&file_rwsem);
	locks_dispose_list(&dispose);
	if (is_deleg)
		inode_unlock(inode);
	if (!error && !my_fl)
		*flp = nullptr;
	return error;
}

// Removes the lease that matches both file and owner. Without one, or without any context on the
// inode, the answer is -EAGAIN.
int generic_delete_lease(struct file *filp, void *owner)
{
	struct inode *inode = file_inode(filp);
	struct file_lock_context *ctx = smp_load_acquire(&inode->i_flctx);
	struct file_lease *fl, *victim = nullptr;
	LIST_HEAD(dispose);
	int error = -EAGAIN;

	if (!ctx)
		return error;
	percpu_down_read(&file_rwsem);
	spin_lock(&ctx->flc_lock);
	list_for_each_entry(fl, &ctx->flc_lease, c.flc_list) {
		if (fl->c.flc_file == filp && fl->c.flc_owner == owner) {
			victim = fl;
			break;
		}
	}
	if (victim)
		error = victim->fl_lmops->lm_change(victim, F_UNLCK, &dispose);
	spin_unlock(&ctx->flc_lock);
	trace_generic_delete_lease(inode, victim);
	percpu_up_read(&file_rwsem);
	locks_dispose_list(&dispose);
	return error;
}

/* A file's final release gives up its leases. */
void locks_remove_lease(struct file *filp, struct file_lock_context *ctx)
{
	struct file_lease *fl, *tmp;
	LIST_HEAD(dispose);

	if (list_empty(&ctx->flc_lease))
		return;
	percpu_down_read(&file_rwsem);
	spin_lock(&ctx->flc_lock);
	// lease_modify moves the record to dispose, so the walk must have fetched the next entry
	// beforehand.
	list_for_each_entry_safe(fl, tmp, &ctx->flc_lease, c.flc_list)
		if (fl->c.flc_file == filp)
			lease_modify(fl, F_UNLCK, &dispose);
	spin_unlock(&ctx->flc_lock);
	percpu_up_read(&file_rwsem);
	locks_dispose_list(&dispose);
}

int do_fcntl_add_lease(unsigned int fd, struct file *filp, int arg)
{
	struct file_lease *fl = lease_alloc(filp, FL_LEASE, arg);

	if (IS_ERR(fl))
		return (int)PTR_ERR(fl);
	struct fasync_struct *fa = fasync_alloc();
	if (!fa) {
		locks_free_lease(fl);
		return -ENOMEM;
	}
	fa->fa_fd = (int)fd;
	int error = vfs_setlease(filp, arg, &fl, (void **)&fa);
	// What was taken over is null by now: generic_add_lease clears fl for a record it has put in
	// the list, and lease_setup clears fa when it has used the entry. Whatever is left, after an
	// error or when an existing lease was changed, is freed here.
	if (fl)
		locks_free_lease(fl);
	if (fa)
		fasync_free(fa);
	return error;
}

} // namespace

extern "C" {

bool leases_conflict(struct file_lock_core *lc, struct file_lock_core *bc)
{
	struct file_lease *lease = lease_of(lc);
	bool rc;

	if (lease->fl_lmops && lease->fl_lmops->lm_breaker_owns_lease && lease->fl_lmops->lm_breaker_owns_lease(lease))
		return false;
	// Layouts meet only layouts. A break for delegations passes over ordinary leases, but an
	// ordinary break does reach delegations. Beyond that the usual rule holds: a write on either
	// side conflicts.
	if ((bc->flc_flags & FL_LAYOUT) != (lc->flc_flags & FL_LAYOUT))
		rc = false;
	else if ((bc->flc_flags & FL_DELEG) && (lc->flc_flags & FL_LEASE))
		rc = false;
	else
		rc = locks_conflict(bc, lc);
	trace_leases_conflict(rc, lease, lease_of(bc));
	return rc;
}

// Changes the type of a lease, or removes it with F_UNLCK by moving it to dispose. Caller holds
// flc_lock and frees dispose later. An unlock settles both kinds of pending break, a read type
// only a downgrade, so a lease that is due to go stays marked. Breakers are woken in each case to
// test again.
int lease_modify(struct file_lease *fl, int arg, struct list_head *dispose)
{
	if (arg != F_RDLCK && arg != F_WRLCK && arg != F_UNLCK)
		return -EINVAL;
	fl->c.flc_type = (unsigned char)arg;
	if (arg == F_UNLCK)
		fl->c.flc_flags &= ~FL_UNLOCK_PENDING;
	if (arg == F_UNLCK || arg == F_RDLCK)
		fl->c.flc_flags &= ~FL_DOWNGRADE_PENDING;
	if (!list_empty(&fl->c.flc_blocked_requests)) {
		Guard<spinlock_t> guard(&blocked_lock_lock);
		__locks_wake_up_blocks(&fl->c);
	}
	if (arg == F_UNLCK) {
		struct file *filp = fl->c.flc_file;

		// The holder must get no more signals for a lease it has lost, so the file's owner, signal
		// number and fasync entry are cleared before the record leaves the list.
		f_delown(filp);
		if (filp->f_owner)
			filp->f_owner->signum = 0;
		fasync_helper(0, filp, 0, &fl->fl_fasync);
		if (fl->fl_fasync) {
			pr_err("locks_delete_lock: fasync == %p\n", fl->fl_fasync);
			fl->fl_fasync = nullptr;
		}
		locks_delete_lock_ctx(&fl->c, dispose);
	}
	return 0;
}

void time_out_leases(struct inode *inode, struct list_head *dispose)
{
	struct file_lock_context *ctx = inode->i_flctx;
	struct file_lease *fl, *tmp;

	lockdep_assert_held(&ctx->flc_lock);
	list_for_each_entry_safe(fl, tmp, &ctx->flc_lease, c.flc_list) {
		trace_time_out_leases(inode, fl);
		// A lease can have both deadlines. The downgrade is applied first and leaves the record in
		// the list, so the second test may still remove it.
		if (past_time(fl->fl_downgrade_time))
			lease_modify(fl, F_RDLCK, dispose);
		if (past_time(fl->fl_break_time))
			lease_modify(fl, F_UNLCK, dispose);
	}
}

// Makes the holders give way to an open in the given mode. Returns 0 once no conflicting lease is
// left, -EWOULDBLOCK for O_NONBLOCK, in which case the holders have been told all the same, or the
// error of an interrupted wait. It may sleep for the whole break time.
int __break_lease(struct inode *inode, unsigned int mode, unsigned int type)
{
	bool want_write = (mode & O_ACCMODE) != O_RDONLY;
	struct file_lease *fl, *tmp;
	LIST_HEAD(dispose);
	int error = 0;

	struct file_lease *new_fl = lease_alloc(nullptr, type, want_write ? F_WRLCK : F_RDLCK);
	if (IS_ERR(new_fl))
		return (int)PTR_ERR(new_fl);
	new_fl->c.flc_owner = nullptr;

	struct file_lock_context *ctx = smp_load_acquire(&inode->i_flctx);
	if (!ctx) {
		WARN_ON_ONCE(1);
		locks_free_lease(new_fl);
		return 0;
	}

	percpu_down_read(&file_rwsem);
	spin_lock(&ctx->flc_lock);
	time_out_leases(inode, &dispose);
	if (!any_leases_conflict(ctx, new_fl))
		goto out;

	{
		unsigned long break_time = 0;
		int seconds = READ_ONCE(lease_break_time);

		if (seconds > 0) {
			break_time = jiffies + (unsigned long)seconds * HZ;
			// The sum may wrap to exactly zero, which would read as "no deadline"; one tick later
			// avoids that.
			if (break_time == 0)
				break_time++;
		}
		list_for_each_entry_safe(fl, tmp, &ctx->flc_lease, c.flc_list) {
			if (!leases_conflict(&fl->c, &new_fl->c))
				continue;
			/* A second breaker does not restart the holder's
			 * time. */
			if (want_write) {
				// A writer needs the lease gone, so it goes on even when only a downgrade is
				// pending. An opener for reading, below, is content with either kind of break
				// already under way.
				if (fl->c.flc_flags & FL_UNLOCK_PENDING)
					continue;
				fl->c.flc_flags |= FL_UNLOCK_PENDING;
				fl->fl_break_time = break_time;
			} else {
				if (lease_breaking(fl))
					continue;
				fl->c.flc_flags |= FL_DOWNGRADE_PENDING;
				fl->fl_downgrade_time = break_time;
			}
			if (fl->fl_lmops->lm_break(fl))
				locks_delete_lock_ctx(&fl->c, &dispose);
		}
	}
	if (list_empty(&ctx->flc_lease))
		goto out;
	if (mode & O_NONBLOCK) {
		trace_break_lease_noblock(inode, new_fl);
		error = -EWOULDBLOCK;
		goto out;
	}

	for (;;) {
		// Chosen anew in each round, since the lease waited on before may be gone. The list cannot
		// be empty here: that was tested above, and later rounds come only after finding a
		// conflict.
		fl = list_first_entry(&ctx->flc_lease, struct file_lease, c.flc_list);
		unsigned long timeout = 1;
		// The time left until the deadline: a lease due 300 ticks from now gives 300. With no
		// deadline, or one already reached, the wait is a single tick.
		if (fl->fl_break_time && time_after(fl->fl_break_time, jiffies))
			timeout = fl->fl_break_time - jiffies;
		{
			Guard<spinlock_t> guard(&blocked_lock_lock);
			__locks_insert_block(&fl->c, &new_fl->c, leases_conflict);
		}
		// The breaker was queued before flc_lock is dropped. lease_modify runs under that lock and
		// wakes the queue, so a holder that gives up from here on cannot be missed.
		spin_unlock(&ctx->flc_lock);
		percpu_up_read(&file_rwsem);
		locks_dispose_list(&dispose);
		trace_break_lease_block(inode, new_fl);
		long ret = wait_event_interruptible_timeout(new_fl->c.flc_wait,
							     list_empty(&new_fl->c.flc_blocked_member), (long)timeout);
		trace_break_lease_unblock(inode, new_fl);
		percpu_down_read(&file_rwsem);
		spin_lock(&ctx->flc_lock);
		/* Breakers queued behind this one retry on their own: this record
		 * is freed once the call ends. */
		locks_delete_block_core(&new_fl->c);
		if (ret < 0) {
			error = (int)ret;
			break;
		}
		// Zero means the full time passed without a wake-up. The overdue change is now made on the
		// holder's behalf.
		if (ret == 0)
			time_out_leases(inode, &dispose);
		if (!any_leases_conflict(ctx, new_fl))
			break;
	}
out:
	spin_unlock(&ctx->flc_lock);
	percpu_up_read(&file_rwsem);
	locks_dispose_list(&dispose);
	locks_free_lease(new_fl);
	return error;
}

// Uses up the inode reference that the caller handed over, and clears the pointer so that it is
// not dropped twice.
int break_deleg_wait(struct inode **delegated_inode)
{
	struct inode *inode = *delegated_inode;
	int ret = 0;

	if (inode->i_flctx && !list_empty_careful(&inode->i_flctx->flc_lease))
		ret = __break_lease(inode, O_WRONLY, FL_DELEG);
	iput(inode);
	*delegated_inode = nullptr;
	return ret;
}

int generic_setlease(struct file *filp, int arg, struct file_lease **flp, void **priv)
{
	switch (arg) {
	// For an unlock, flp is not looked at and may be null; priv then points to the owner to match.
	case F_UNLCK:
		return generic_delete_lease(filp, *priv);
	case F_RDLCK:
	case F_WRLCK:
		if (!(*flp)->fl_lmops->lm_break) {
			WARN_ON_ONCE(1);
			return -ENOLCK;
		}
		return generic_add_lease(filp, arg, flp, priv);
	default:
		return -EINVAL;
	}
}

// The notifier chain hears of a lease before it is set, and so also of requests that are then
// refused. Unlocks are not announced.
int kernel_setlease(struct file *filp, int arg, struct file_lease **lease, void **priv)
{
	if (lease && arg != F_UNLCK)
		srcu_notifier_call_chain(&lease_notifier_chain, (unsigned long)arg, *lease);
	return generic_setlease(filp, arg, lease, priv);
}

int vfs_setlease(struct file *filp, int arg, struct file_lease **lease, void **priv)
{
	struct inode *inode = file_inode(filp);
	vfsuid_t vfsuid = i_uid_into_vfsuid(mnt_idmap(filp->f_path.mnt), inode);

	// Only the user who owns the file, as seen through the mount's id mapping, or a task with
	// CAP_LEASE may take or drop a lease.
	if (!vfsuid_eq_kuid(vfsuid, current_fsuid()) && !capable(CAP_LEASE))
		return -EACCES;
	if (!S_ISREG(inode->i_mode))
		return -EINVAL;
	int error = security_file_lock(filp, arg);
	if (error)
		return error;
	return kernel_setlease(filp, arg, lease, priv);
}

int fcntl_setlease(unsigned int fd, struct file *filp, int arg)
{
	if (arg == F_UNLCK)
		return vfs_setlease(filp, F_UNLCK, nullptr, (void **)&filp);
	return do_fcntl_add_lease(fd, filp, arg);
}

int fcntl_getlease(struct file *filp)
{
	struct inode *inode = file_inode(filp);
	struct file_lock_context *ctx = smp_load_acquire(&inode->i_flctx);
	struct file_lease *fl;
	int type = F_UNLCK;
	LIST_HEAD(dispose);

	if (!ctx || list_empty_careful(&ctx->flc_lease))
		return type;
	percpu_down_read(&file_rwsem);
	spin_lock(&ctx->flc_lock);
	time_out_leases(inode, &dispose);
	list_for_each_entry(fl, &ctx->flc_lease, c.flc_list) {
		if (fl->c.flc_file != filp)
			continue;
		// Reports what the holder is asked to come down to. A write lease being broken for a
		// reader shows as F_RDLCK, so the holder can tell how far it must give way.
		type = target_leasetype(fl);
		break;
	}
	spin_unlock(&ctx->flc_lock);
	percpu_up_read(&file_rwsem);
	locks_dispose_list(&dispose);
	return type;
}

// The holder of a write lease may have changes not yet written back, so the file is reported as
// modified now. In other cases *time is left as the caller set it.
void lease_get_mtime(struct inode *inode, struct timespec64 *time)
{
	struct file_lock_context *ctx = smp_load_acquire(&inode->i_flctx);
	bool has_lease = false;

	if (ctx && !list_empty_careful(&ctx->flc_lease)) {
		Guard<spinlock_t> guard(&ctx->flc_lock);
		struct file_lease *fl = list_first_entry_or_null(&ctx->flc_lease, struct file_lease, c.flc_list);
		has_lease = fl && fl->c.flc_type == F_WRLCK;
	}
	if (has_lease)
		*time = current_time(inode);
}

int lease_register_notifier(struct notifier_block *nb)
{
	return srcu_notifier_chain_register(&lease_notifier_chain, nb);
}

void lease_unregister_notifier(struct notifier_block *nb) { srcu_notifier_chain_unregister(&lease_notifier_chain, nb); }

} // extern "C"

extern "C" {

int fcntl_getlk(struct file *filp, unsigned int cmd, struct flock *flock)
{
	struct file_lock *fl = locks_alloc_lock();
	int error;

	if (!fl)
		return -ENOMEM;
	error = -EINVAL;
	if (cmd != F_OFD_GETLK && flock->l_type != F_RDLCK && flock->l_type != F_WRLCK)
		goto out;
	error = flock64_to_posix_lock(filp, fl, flock);
	if (error)
		goto out;
	if (cmd == F_OFD_GETLK) {
		error = -EINVAL;
		if (flock->l_pid != 0)
			goto out;
		// The question is now asked for the open file, so process-owned locks of the same process
		// can conflict with it.
		fl->c.flc_flags |= FL_OFDLCK;
		fl->c.flc_owner = filp;
	}
	error = vfs_test_lock(filp, fl);
	if (error)
		goto out;
	// When nothing is in the way, only the type changes and the rest of the user's record is left
	// alone.
	flock->l_type = fl->c.flc_type;
	if (fl->c.flc_type != F_UNLCK)
		posix_lock_to_flock(flock, fl);
out:
	locks_free_lock(fl);
	return error;
}

int fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, struct flock *flock)
{
	struct file_lock *fl = locks_alloc_lock();
	int error;

	if (!fl)
		return -ENOLCK;
	error = flock64_to_posix_lock(filp, fl, flock);
	if (error)
		goto out;
	error = -EBADF;
	// A read lock needs a file open for reading and a write lock one open for writing. Unlocks
	// pass in any mode.
	if ((fl->c.flc_type == F_RDLCK && !(filp->f_mode & FM_READ)) ||
	    (fl->c.flc_type == F_WRLCK && !(filp->f_mode & FM_WRITE)))
		goto out;
	switch (cmd) {
	case F_OFD_SETLK:
	case F_OFD_SETLKW:
		error = -EINVAL;
		if (flock->l_pid != 0)
			goto out;
		fl->c.flc_flags |= FL_OFDLCK;
		fl->c.flc_owner = filp;
		// From here on an OFD request differs from a plain one only in its owner and FL_OFDLCK.
		cmd = cmd == F_OFD_SETLK ? F_SETLK : F_SETLKW;
		break;
	}
	error = security_file_lock(filp, fl->c.flc_type);
	if (error)
		goto out;
	if (cmd == F_SETLKW)
		fl->c.flc_flags |= FL_SLEEP;
	error = do_lock_file_wait(filp, cmd, fl);

	/* A thread that closed fd while this lock was being set must not
	 * leave it behind on a file the process no longer has open. */
	if (!error && fl->c.flc_type != F_UNLCK && !(fl->c.flc_flags & FL_OFDLCK)) {
		// Look the descriptor up again. If it no longer leads to filp, the close may have removed
		// the process's locks before this one was applied, so the removal is repeated. OFD locks
		// are exempt, as they go with the open file.
		struct file *f = fget_raw(fd);

		if (f != filp) {
			locks_remove_posix(filp, current->files);
			error = -EBADF;
		}
		if (f)
			fput(f);
	}
out:
	trace_fcntl_setlk(file_inode(filp), fl, error);
	locks_free_lock(fl);
	return error;
}

// Matches on the owner alone, so closing one descriptor drops every POSIX lock of that process on
// the inode, including those set through another open of the same file.
void locks_remove_posix(struct file *filp, fl_owner_t owner)
{
	struct file_lock_context *ctx = smp_load_acquire(&file_inode(filp)->i_flctx);

	if (!ctx || list_empty(&ctx->flc_posix))
		return;
	locks_unlock_all(filp, owner, FL_POSIX);
}

void locks_remove_flock(struct file *filp, struct file_lock_context *ctx)
{
	if (list_empty(&ctx->flc_flock))
		return;
	locks_unlock_all(filp, filp, FL_FLOCK);
}

void locks_remove_file(struct file *filp)
{
	struct file_lock_context *ctx = smp_load_acquire(&file_inode(filp)->i_flctx);

	if (!ctx)
		return;
	// With the file itself as owner this removes OFD locks. Locks owned by a file table have that
	// table as owner and are not matched here.
	locks_remove_posix(filp, filp);
	locks_remove_flock(filp, ctx);
	locks_remove_lease(filp, ctx);
	Guard<spinlock_t> guard(&ctx->flc_lock);
	// After the three removals nothing should still name this file; whatever does is reported.
	leaked_locks(filp, "POSIX", &ctx->flc_posix);
	leaked_locks(filp, "FLOCK", &ctx->flc_flock);
	leaked_locks(filp, "LEASE", &ctx->flc_lease);
}

} // extern "C"

static long do_flock(unsigned int fd, unsigned int cmd)
{
	struct file_lock fl;
	unsigned char type;
	bool can_sleep = !(cmd & LOCK_NB);
	long error;

	if (cmd & LOCK_MAND) {
		pr_warn_once("%s(%d): Attempt to set a LOCK_MAND lock via flock(2). This support has been removed "
			     "and the request ignored.\n",
			     current->comm, current->pid);
		return 0;
	}
	switch (cmd & ~LOCK_NB) {
	case LOCK_SH:
		type = F_RDLCK;
		break;
	case LOCK_EX:
		type = F_WRLCK;
		break;
	case LOCK_UN:
		type = F_UNLCK;
		break;
	default:
		return -EINVAL;
	}
	struct fd f = fdget(fd);
	struct file *filp = fd_file(f);

	if (fd_empty(f))
		return -EBADF;
	error = -EBADF;
	// Any file open for reading or writing may take either type, unlike in fcntl_setlk, where the
	// type must fit the mode.
	if (type != F_UNLCK && !(filp->f_mode & (FM_READ | FM_WRITE)))
		goto out;
	error = security_file_lock(filp, type);
	if (error)
		goto out;
	// The record can live on the stack: an applied lock is a separate copy, and
	// locks_lock_inode_wait takes the request off every queue before it returns.
	locks_init_lock(&fl);
	fl.c.flc_owner = filp;
	fl.c.flc_file = filp;
	fl.c.flc_pid = current->tgid;
	fl.c.flc_flags = FL_FLOCK | (can_sleep ? FL_SLEEP : 0);
	fl.c.flc_type = type;
	fl.fl_start = 0;
	fl.fl_end = OFFSET_MAX;
	error = locks_lock_inode_wait(file_inode(filp), &fl);
	locks_release_private(&fl);
out:
	fdput(f);
	return error;
}

CALL_ENTRIES(flock, { return do_flock((unsigned int)arg(regs, 0), (unsigned int)arg(regs, 1)); })

/* /proc/locks: every applied lock, each followed by the tree of requests
 * waiting on it. */

struct locks_iterator {
	// The CPU whose list holds the current record; locks_next goes on from there when that list
	// ends.
	int li_cpu;
	// The number printed before a lock, one more than the position. All requests waiting on the
	// lock are shown with the same number.
	loff_t li_pos;
};

extern "C" void lock_get_status(struct seq_file *f, struct file_lock_core *flc, loff_t id, const char *pfx,
				int repeat)
{
	struct file_lock *fl = lock_of(flc);
	struct inode *inode = flc->flc_file ? file_inode(flc->flc_file) : nullptr;
	struct pid_namespace *proc_pidns = proc_sb_pid_ns(file_inode(f->file)->i_sb);
	pid_t pid = locks_translate_pid(flc, proc_pidns);
	unsigned char type = flc->flc_type;

	seq_printf(f, "%lld: ", (long long)id);
	// The width grows by one with each level and the prefix is right-aligned in it. With "-> ",
	// level 1 gives width 3 and no indent, level 2 gives width 4 and one space.
	if (repeat)
		seq_printf(f, "%*s", repeat - 1 + (int)strlen(pfx), pfx);
	if (flc->flc_flags & FL_POSIX) {
		if (flc->flc_flags & FL_ACCESS)
			seq_puts(f, "ACCESS");
		else if (flc->flc_flags & FL_OFDLCK)
			seq_puts(f, "OFDLCK");
		else
			seq_puts(f, "POSIX ");
		seq_printf(f, " %s ", inode ? "ADVISORY " : "*NOINODE*");
	} else if (flc->flc_flags & FL_FLOCK) {
		seq_puts(f, "FLOCK  ADVISORY  ");
	} else if (flc->flc_flags & (FL_LEASE | FL_DELEG | FL_LAYOUT)) {
		struct file_lease *lease = lease_of(flc);

		seq_puts(f, (flc->flc_flags & FL_DELEG) ? "DELEG  " : "LEASE  ");
		if (lease_breaking(lease))
			seq_puts(f, "BREAKING  ");
		else if (flc->flc_file)
			seq_puts(f, "ACTIVE    ");
		else
			seq_puts(f, "BREAKER   ");
		// The type shown for a lease is the one it will have after a pending break, not the one it
		// still has.
		type = (unsigned char)target_leasetype(lease);
	} else {
		seq_puts(f, "UNKNOWN UNKNOWN  ");
	}
	seq_printf(f, "%s ", type == F_WRLCK ? "WRITE" : type == F_RDLCK ? "READ" : "UNLCK");
	if (inode)
		seq_printf(f, "%d %02x:%02x:%lu ", pid, MAJOR(inode->i_sb->s_dev), MINOR(inode->i_sb->s_dev),
			   inode->i_ino);
	else
		seq_printf(f, "%d <none>:0 ", pid);
	if (flc->flc_flags & FL_POSIX) {
		if (fl->fl_end == OFFSET_MAX)
			seq_printf(f, "%lld EOF\n", (long long)fl->fl_start);
		else
			seq_printf(f, "%lld %lld\n", (long long)fl->fl_start, (long long)fl->fl_end);
	} else {
		seq_puts(f, "0 EOF\n");
	}
}

static struct file_lock_core *get_next_blocked_member(struct file_lock_core *node)
{
	struct file_lock_core *blocker = node->flc_blocker;

	if (!blocker || list_is_last(&node->flc_blocked_member, &blocker->flc_blocked_requests))
		return nullptr;
	return list_next_entry(node, flc_blocked_member);
}

static int locks_show(struct seq_file *f, void *v)
{
	struct locks_iterator *iter = (struct locks_iterator *)f->private_;
	struct file_lock_core *cur = hlist_entry((struct hlist_node *)v, struct file_lock_core, flc_link);
	struct file_lock_core *tmp;
	struct pid_namespace *proc_pidns = proc_sb_pid_ns(file_inode(f->file)->i_sb);
	int level = 0;

	// The holder has no process id in the reader's namespace, so the lock is left out together
	// with all that waits on it.
	if (locks_translate_pid(cur, proc_pidns) == 0)
		return 0;
	lock_get_status(f, cur, iter->li_pos, "", level);
	/* Depth first through the waiters, climbing back through blockers. */
	while (cur) {
		if (!list_empty(&cur->flc_blocked_requests)) {
			cur = list_first_entry(&cur->flc_blocked_requests, struct file_lock_core, flc_blocked_member);
			level++;
		} else {
			tmp = get_next_blocked_member(cur);
			// Climb until some ancestor has a next sibling, or level 0 shows that the tree is
			// finished. With A and B waiting on a lock and C on A, the order is lock, A, C; the
			// climb from C reaches A, goes on to B, and then ends at the lock.
			while (!tmp && cur->flc_blocker && level > 0) {
				cur = cur->flc_blocker;
				level--;
				tmp = get_next_blocked_member(cur);
			}
			if (level == 0)
				break;
			cur = tmp;
		}
		if (cur)
			lock_get_status(f, cur, iter->li_pos, "-> ", level);
	}
	return 0;
}

/* The record at position pos of all CPUs' lists in CPU order. */
static struct hlist_node *locks_seek(struct locks_iterator *iter, loff_t pos)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct hlist_node *node;

		// No per-CPU lock is needed: file_rwsem is held for writing, so no record can come or go.
		hlist_for_each(node, &per_cpu_ptr(&file_lock_list, cpu)->hlist) {
			if (pos-- == 0) {
				iter->li_cpu = (int)cpu;
				return node;
			}
		}
	}
	return nullptr;
}

static void *locks_start(struct seq_file *f, loff_t *pos)
{
	struct locks_iterator *iter = (struct locks_iterator *)f->private_;

	iter->li_pos = *pos + 1;
	// The semaphore freezes the lists of applied locks and the spinlock the trees of waiters. Both
	// stay held until locks_stop, so nothing in between may sleep.
	percpu_down_write(&file_rwsem);
	spin_lock(&blocked_lock_lock);
	return locks_seek(iter, *pos);
}

static void *locks_next(struct seq_file *f, void *v, loff_t *pos)
{
	struct locks_iterator *iter = (struct locks_iterator *)f->private_;
	struct hlist_node *node = ((struct hlist_node *)v)->next;

	++iter->li_pos;
	++*pos;
	if (node)
		return node;
	// Skips CPUs with an empty list. li_cpu changes only when a record is found, as the next call
	// starts from it.
	for (unsigned int cpu = cpumask_next(iter->li_cpu, cpu_possible_mask); cpu < nr_cpu_ids;
	     cpu = cpumask_next((int)cpu, cpu_possible_mask)) {
		node = per_cpu_ptr(&file_lock_list, cpu)->hlist.first;
		if (node) {
			iter->li_cpu = (int)cpu;
			return node;
		}
	}
	return nullptr;
}

static void locks_stop(struct seq_file *f, void *v)
{
	spin_unlock(&blocked_lock_lock);
	percpu_up_write(&file_rwsem);
}

static const struct seq_operations locks_seq_operations = {
	.start = locks_start,
	.stop = locks_stop,
	.next = locks_next,
	.show = locks_show,
};

static void show_fd_locks_list(struct seq_file *f, struct file *filp, struct list_head *head,
			       struct files_struct *files, int *id)
{
	struct file_lock_core *flc;

	list_for_each_entry(flc, head, flc_list) {
		if (filp != flc->flc_file)
			continue;
		// Process-owned locks belong to the file table, OFD and flock locks to the file. A lock
		// that another process set through a shared open file has a different table as owner and
		// is left out.
		if (flc->flc_owner != files && flc->flc_owner != filp)
			continue;
		(*id)++;
		seq_puts(f, "lock:\t");
		lock_get_status(f, flc, *id, "", 0);
	}
}

extern "C" void show_fd_locks(struct seq_file *f, struct file *filp, struct files_struct *files)
{
	struct file_lock_context *ctx = smp_load_acquire(&file_inode(filp)->i_flctx);
	int id = 0;

	if (!ctx)
		return;
	Guard<spinlock_t> guard(&ctx->flc_lock);
	show_fd_locks_list(f, filp, &ctx->flc_flock, files, &id);
	show_fd_locks_list(f, filp, &ctx->flc_posix, files, &id);
	show_fd_locks_list(f, filp, &ctx->flc_lease, files, &id);
}

static int __init proc_locks_init(void)
{
	proc_create_seq_private("locks", 0, nullptr, &locks_seq_operations, sizeof(struct locks_iterator), nullptr);
	return 0;
}
fs_initcall(proc_locks_init);

// Sets up the caches, per-CPU lists and file_rwsem that every path above uses without testing for
// them, so it has to run before the first lock request. With SLAB_PANIC a cache that cannot be
// created stops the boot, which is why no result is checked.
extern "C" int __init filelock_init(void)
{
	unsigned int cpu;

	flctx_cache = kmem_cache_create("file_lock_ctx", sizeof(struct file_lock_context), 0, SLAB_PANIC, nullptr);
	filelock_cache = kmem_cache_create("file_lock_cache", sizeof(struct file_lock), 0, SLAB_PANIC, nullptr);
	filelease_cache = kmem_cache_create("file_lease_cache", sizeof(struct file_lease), 0, SLAB_PANIC, nullptr);
	srcu_init_notifier_head(&lease_notifier_chain);
	percpu_init_rwsem(&file_rwsem);
	for_each_possible_cpu(cpu) {
		struct file_lock_list_struct *fll = per_cpu_ptr(&file_lock_list, cpu);

		spin_lock_init(&fll->lock);
		INIT_HLIST_HEAD(&fll->hlist);
	}
	return 0;
}
core_initcall(filelock_init);

static int __init init_fs_locks_sysctls(void)
{
	register_sysctl_init("fs", locks_sysctls);
	return 0;
}
fs_initcall(init_fs_locks_sysctls);

/* ---- trace events ---- */

FILELOCK_EVENTS(FILELOCK_TRACE_DEFINE)
