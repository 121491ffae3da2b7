// MMU notifiers: secondary MMUs (IOMMUs, devices, hypervisors) that mirror
// an address space hear of every change of its entries.
//
// Each address space gets one mmu_notifier_subscriptions record at its
// first registration; it lives until the mm_struct is freed. Whole-space
// subscribers sit on a list that callers walk inside an SRCU read section;
// range subscribers sit in an interval tree guarded by a sequence count:
// invalidate_seq is odd while an invalidation that overlaps the tree runs,
// and inserts and removes asked for meanwhile wait on deferred_list until
// the last overlapping invalidation ends, so that callbacks can run without
// the lock and the tree stays put under them.
//
// Locks: subscriptions->lock (a spinlock, never held across a callback, an
// allocation or a sleep) guards the sequence, the count of running
// invalidations, the tree, the deferred list and list changes. Registration
// runs under mmap_lock held for writing plus mm_take_all_locks.
#include <korvu/bug.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/mmu_notifier.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/srcu.h>
#include <korvu/wait.h>

#include "vma.h"

// Delivers invalidation, aging and teardown events of an address space to its subscribers. A start
// event visits the range tree first and then the list, and its end event closes both in the same
// order. A refusal from the tree stops the start before the list hears of it. Registration creates
// the per-space record and publishes it, and the event paths then read it through the mm. This one
// SRCU domain covers the list walks of every address space, so a synchronize_srcu here also waits
// for walkers of unrelated ones.
DEFINE_STATIC_SRCU(srcu);

struct mmu_notifier_subscriptions {
	struct hlist_head list;
	// Set by the first registration without a subscriber and not cleared again, so address spaces
	// with only list subscribers skip the tree's lock and counting.
	bool has_itree;
	spinlock_t lock;
	// Starts at 2 and moves to 3 when an overlapping invalidation begins and to 4 when the last
	// running one ends. Being odd while invalidating, it is never 0 then, which
	// mmu_interval_notifier_remove relies on.
	unsigned long invalidate_seq;
	// Counts every running invalidation once has_itree is set, also those that overlap no
	// notifier, because a notifier inserted meanwhile may fall inside one of them.
	unsigned long active_invalidate_ranges;
	struct rb_root_cached itree;
	struct wait_queue_head wq;
	// Holds both kinds of pending change. An item whose tree node is empty waits to be inserted,
	// one whose node is linked waits to be removed.
	struct hlist_head deferred_list;
};

/* Left in an address space whose record is gone. */
#define MMU_NOTIFIER_POISON ((struct mmu_notifier_subscriptions *)0xdead000000000bbbUL)

static bool mn_itree_is_invalidating(struct mmu_notifier_subscriptions *subscriptions)
{
	lockdep_assert_held(&subscriptions->lock);
	return subscriptions->invalidate_seq & 1;
}

/* The first notifier overlapping the range, with the tree marked
 * invalidating when there is one. */
static struct mmu_interval_notifier *mn_itree_inv_start_range(struct mmu_notifier_subscriptions *subscriptions,
							       const struct mmu_notifier_range *range,
							       unsigned long *seq)
{
	struct interval_tree_node *node;
	struct mmu_interval_notifier *res = nullptr;

	spin_lock(&subscriptions->lock);
	subscriptions->active_invalidate_ranges++;
	// The tree stores closed intervals while the range excludes its end, hence the minus one:
	// 0x1000 to 0x3000 is looked up as 0x1000 to 0x2fff.
	node = interval_tree_iter_first(&subscriptions->itree, range->start, range->end - 1);
	if (node) {
		// Setting the bit instead of adding one keeps the value for overlapping invalidations: the
		// first turns 2 into 3, a second running beside it leaves 3.
		subscriptions->invalidate_seq |= 1;
		res = container_of(node, struct mmu_interval_notifier, interval_tree);
	}
	*seq = subscriptions->invalidate_seq;
	spin_unlock(&subscriptions->lock);
	return res;
}

// Needs no lock: the caller's own invalidation keeps the sequence odd, so inserts and removes are
// deferred and the tree cannot change between two steps.
static struct mmu_interval_notifier *mn_itree_inv_next(struct mmu_interval_notifier *interval_sub,
							const struct mmu_notifier_range *range)
{
	struct interval_tree_node *node =
		interval_tree_iter_next(&interval_sub->interval_tree, range->start, range->end - 1);

	return node ? container_of(node, struct mmu_interval_notifier, interval_tree) : nullptr;
}

/* Ends one invalidation; the last of an invalidating period applies the
 * deferred inserts and removes and wakes the readers. */
static void mn_itree_inv_end(struct mmu_notifier_subscriptions *subscriptions)
{
	struct mmu_interval_notifier *interval_sub;
	struct hlist_node *next;

	spin_lock(&subscriptions->lock);
	// With two invalidations running at sequence 3, the first to end only lowers the count to 1,
	// and the second reaches 0 and goes on. If nothing overlapped, the sequence is still even and
	// there is nothing deferred to apply.
	if (--subscriptions->active_invalidate_ranges || !mn_itree_is_invalidating(subscriptions)) {
		spin_unlock(&subscriptions->lock);
		return;
	}
	// Odd becomes even, 3 to 4, under the same lock hold that applies the deferred changes, so a
	// waiter that sees the new value also finds the tree updated.
	subscriptions->invalidate_seq++;
	hlist_for_each_entry_safe(interval_sub, next, &subscriptions->deferred_list, deferred_item) {
		if (RB_EMPTY_NODE(&interval_sub->interval_tree.rb))
			interval_tree_insert(&interval_sub->interval_tree, &subscriptions->itree);
		else
			interval_tree_remove(&interval_sub->interval_tree, &subscriptions->itree);
		hlist_del(&interval_sub->deferred_item);
	}
	spin_unlock(&subscriptions->lock);
	wake_up_all(&subscriptions->wq);
}

// Calls each overlapping notifier with the sequence of this period. On success the running count
// stays raised until mn_itree_inv_end is called for the same range. On -EAGAIN it has already been
// lowered.
static int mn_itree_invalidate(struct mmu_notifier_subscriptions *subscriptions,
			       const struct mmu_notifier_range *range)
{
	struct mmu_interval_notifier *interval_sub;
	unsigned long cur_seq;

	for (interval_sub = mn_itree_inv_start_range(subscriptions, range, &cur_seq); interval_sub;
	     interval_sub = mn_itree_inv_next(interval_sub, range)) {
		if (interval_sub->ops->invalidate(interval_sub, range, cur_seq))
			continue;
		// A blockable caller cannot be refused, so the refusal is reported and the walk goes on to
		// the remaining notifiers.
		if (mmu_notifier_range_blockable(range)) {
			WARN_ON(1);
			continue;
		}
		// A failed start is not followed by an end, so the count raised by
		// mn_itree_inv_start_range is given back here.
		mn_itree_inv_end(subscriptions);
		return -EAGAIN;
	}
	return 0;
}

// Calls every subscriber even after one has failed, and returns the last error seen. Running them
// all lets the unwinding below call each end callback without recording who succeeded.
static int mn_hlist_invalidate_range_start(struct mmu_notifier_subscriptions *subscriptions,
					   struct mmu_notifier_range *range)
{
	struct mmu_notifier *subscription;
	int ret = 0;
	int id = srcu_read_lock(&srcu);

	hlist_for_each_entry_rcu(subscription, &subscriptions->list, hlist) {
		const struct mmu_notifier_ops *ops = subscription->ops;
		int err;

		if (!ops->invalidate_range_start)
			continue;
		err = ops->invalidate_range_start(subscription, range);
		if (!err)
			continue;
		pr_info("%pS callback failed with %d in %sblockable context.\n", (void *)ops->invalidate_range_start,
			err, mmu_notifier_range_blockable(range) ? "" : "non-");
		WARN_ON(mmu_notifier_range_blockable(range) || err != -EAGAIN);
		/* A failed start gets no end, so it must not need one. */
		WARN_ON(ops->invalidate_range_end);
		ret = err;
	}
	if (ret) {
		/* The ones that succeeded expect their end. */
		hlist_for_each_entry_rcu(subscription, &subscriptions->list, hlist)
			if (subscription->ops->invalidate_range_end)
				subscription->ops->invalidate_range_end(subscription, range);
	}
	srcu_read_unlock(&srcu, id);
	return ret;
}

static void mn_hlist_invalidate_end(struct mmu_notifier_subscriptions *subscriptions,
				    struct mmu_notifier_range *range)
{
	struct mmu_notifier *subscription;
	int id = srcu_read_lock(&srcu);

	hlist_for_each_entry_rcu(subscription, &subscriptions->list, hlist)
		if (subscription->ops->invalidate_range_end)
			subscription->ops->invalidate_range_end(subscription, range);
	srcu_read_unlock(&srcu, id);
}

/* The SRCU domain here never has a reader that outlives an RCU grace
 * period (see srcu.h), so an RCU callback frees late enough. */
static void mmu_notifier_free_rcu(struct rcu_head *rcu)
{
	struct mmu_notifier *subscription = container_of(rcu, struct mmu_notifier, rcu);
	// Read before free_notifier, which may free the structure holding it. The reference dropped
	// below is the one taken at registration.
	struct mm_struct *mm = subscription->mm;

	subscription->ops->free_notifier(subscription);
	mmdrop(mm);
}

static int __mmu_interval_notifier_insert(struct mmu_interval_notifier *interval_sub, struct mm_struct *mm,
					  struct mmu_notifier_subscriptions *subscriptions, unsigned long start,
					  unsigned long length, const struct mmu_interval_notifier_ops *ops)
{
	interval_sub->mm = mm;
	interval_sub->ops = ops;
	// An empty node marks the notifier as not in the tree. mn_itree_inv_end and
	// mmu_interval_notifier_remove both use this to tell a pending insert from a linked notifier.
	RB_CLEAR_NODE(&interval_sub->interval_tree.rb);
	interval_sub->interval_tree.start = start;
	// The stored last address is inclusive: start 0x1000 with length 0x2000 gives 0x2fff. Length 0
	// is refused because it would put the last address before the start.
	if (length == 0 || __builtin_add_overflow(start, length - 1, &interval_sub->interval_tree.last))
		return -EOVERFLOW;
	if (WARN_ON(atomic_read(&mm->mm_users) <= 0))
		return -EINVAL;
	// Taken only after the checks that can fail, so the error returns have nothing to drop.
	// mmu_interval_notifier_remove gives it back.
	mmgrab(mm);

	spin_lock(&subscriptions->lock);
	if (subscriptions->active_invalidate_ranges) {
		if (mn_itree_is_invalidating(subscriptions))
			hlist_add_head(&interval_sub->deferred_item, &subscriptions->deferred_list);
		else {
			/* The running invalidations cover the newcomer too. */
			subscriptions->invalidate_seq |= 1;
			interval_tree_insert(&interval_sub->interval_tree, &subscriptions->itree);
		}
		// Equal to the tree's odd sequence, so mmu_interval_read_begin waits for the running
		// invalidations even though this notifier was not called for them.
		interval_sub->invalidate_seq = subscriptions->invalidate_seq;
	} else {
		WARN_ON(mn_itree_is_invalidating(subscriptions));
		/* Differs from the tree's value until the sequence wraps. */
		interval_sub->invalidate_seq = subscriptions->invalidate_seq - 1;
		interval_tree_insert(&interval_sub->interval_tree, &subscriptions->itree);
	}
	spin_unlock(&subscriptions->lock);
	return 0;
}

/* Whether the tree's sequence moved on from seq. */
static bool mn_itree_seq_moved(struct mmu_notifier_subscriptions *subscriptions, unsigned long seq)
{
	// Any difference counts, not just an even value. A waiter for 3 that wakes late and finds 5, a
	// newer invalidation, is still released.
	bool moved;

	spin_lock(&subscriptions->lock);
	moved = subscriptions->invalidate_seq != seq;
	spin_unlock(&subscriptions->lock);
	return moved;
}

/* Asks every whole-space subscriber with the slot to clear the accessed
 * state of the range: whether any saw it accessed. */
static int mn_clear_young(struct mm_struct *mm, unsigned long start, unsigned long end,
			  int (*mmu_notifier_ops::*slot)(struct mmu_notifier *, struct mm_struct *, unsigned long,
							 unsigned long))
{
	struct mmu_notifier *subscription;
	int young = 0, id = srcu_read_lock(&srcu);

	// Results are combined without stopping at the first hit, since every subscriber has to clear
	// its own accessed state.
	hlist_for_each_entry_rcu(subscription, &mm->notifier_subscriptions->list, hlist)
		if (subscription->ops->*slot)
			young |= (subscription->ops->*slot)(subscription, mm, start, end);
	srcu_read_unlock(&srcu, id);
	return young;
}

extern "C" {

// Adds a list subscriber, or with a null subscription only makes sure that the record exists and
// its tree is enabled. The caller must hold mmap_lock for writing, which keeps two registrations
// from each creating a record.
int __mmu_notifier_register(struct mmu_notifier *subscription, struct mm_struct *mm)
{
	struct mmu_notifier_subscriptions *subscriptions = nullptr;
	int ret;

	mmap_assert_write_locked(mm);
	BUG_ON(atomic_read(&mm->mm_users) <= 0);

	if (subscription && subscription->ops->arch_invalidate_secondary_tlbs &&
	    (subscription->ops->invalidate_range_start || subscription->ops->invalidate_range_end)) {
		WARN_ON_ONCE(1);
		return -EINVAL;
	}

	if (!mm->notifier_subscriptions) {
		/* Allocated before any lock below, since it may sleep. */
		subscriptions = (struct mmu_notifier_subscriptions *)kzalloc(sizeof(*subscriptions), GFP_KERNEL);
		if (!subscriptions)
			return -ENOMEM;
		INIT_HLIST_HEAD(&subscriptions->list);
		spin_lock_init(&subscriptions->lock);
		subscriptions->invalidate_seq = 2;
		subscriptions->itree = RB_ROOT_CACHED;
		init_waitqueue_head(&subscriptions->wq);
		INIT_HLIST_HEAD(&subscriptions->deferred_list);
	}

	ret = mm_take_all_locks(mm);
	if (unlikely(ret)) {
		// Null when the record already existed, which kfree accepts. Nothing has been published
		// yet, so no other thread can hold the pointer.
		kfree(subscriptions);
		return ret;
	}

	if (subscriptions)
		smp_store_release(&mm->notifier_subscriptions, subscriptions);

	if (subscription) {
		// Keeps the mm_struct, and with it the record, until mmu_notifier_unregister or
		// mmu_notifier_free_rcu drops it.
		mmgrab(mm);
		subscription->mm = mm;
		subscription->users = 1;
		spin_lock(&mm->notifier_subscriptions->lock);
		hlist_add_head_rcu(&subscription->hlist, &mm->notifier_subscriptions->list);
		spin_unlock(&mm->notifier_subscriptions->lock);
	} else {
		mm->notifier_subscriptions->has_itree = true;
	}

	mm_drop_all_locks(mm);
	BUG_ON(atomic_read(&mm->mm_users) <= 0);
	return 0;
}

int mmu_notifier_register(struct mmu_notifier *subscription, struct mm_struct *mm)
{
	int ret;

	mmap_write_lock(mm);
	ret = __mmu_notifier_register(subscription, mm);
	mmap_write_unlock(mm);
	return ret;
}

// Returns the subscriber already registered with the same ops, with one more user, or allocates
// and registers a new one. The write lock held across both steps keeps two callers from each
// adding one. Failures come back as error pointers, and each success is paired with
// mmu_notifier_put.
struct mmu_notifier *mmu_notifier_get_locked(const struct mmu_notifier_ops *ops, struct mm_struct *mm)
{
	struct mmu_notifier *subscription;
	int ret;

	mmap_assert_write_locked(mm);

	if (mm->notifier_subscriptions) {
		spin_lock(&mm->notifier_subscriptions->lock);
		hlist_for_each_entry_rcu(subscription, &mm->notifier_subscriptions->list, hlist) {
			if (subscription->ops != ops)
				continue;
			if (subscription->users == UINT_MAX)
				subscription = (struct mmu_notifier *)ERR_PTR(-EOVERFLOW);
			else
				subscription->users++;
			spin_unlock(&mm->notifier_subscriptions->lock);
			return subscription;
		}
		spin_unlock(&mm->notifier_subscriptions->lock);
	}

	subscription = ops->alloc_notifier(mm);
	if (IS_ERR(subscription))
		return subscription;
	subscription->ops = ops;
	ret = __mmu_notifier_register(subscription, mm);
	if (ret) {
		// It never reached the list, so no walker can see it and it is freed without a grace
		// period.
		subscription->ops->free_notifier(subscription);
		return (struct mmu_notifier *)ERR_PTR(ret);
	}
	return subscription;
}

void mmu_notifier_put(struct mmu_notifier *subscription)
{
	struct mmu_notifier_subscriptions *subscriptions = subscription->mm->notifier_subscriptions;

	spin_lock(&subscriptions->lock);
	// The count changes under the lock that mmu_notifier_get_locked takes for its search, so a
	// subscriber that drops to 0 leaves the list before anyone can find it again.
	if (WARN_ON(!subscription->users) || --subscription->users) {
		spin_unlock(&subscriptions->lock);
		return;
	}
	hlist_del_init_rcu(&subscription->hlist);
	spin_unlock(&subscriptions->lock);
	call_rcu(&subscription->rcu, mmu_notifier_free_rcu);
}

// Removes the subscriber whatever its user count and sleeps until no list walk can still be using
// it, after which the caller may free it.
void mmu_notifier_unregister(struct mmu_notifier *subscription, struct mm_struct *mm)
{
	BUG_ON(atomic_read(&mm->mm_count) <= 0);

	// Already unhashed when __mmu_notifier_release took it off the list. The release callback is
	// then not called from here, but the wait below still covers one in progress.
	if (!hlist_unhashed(&subscription->hlist)) {
		int id = srcu_read_lock(&srcu);

		// Called while still on the list, so the subscriber keeps hearing of invalidations until
		// its release has run.
		if (subscription->ops->release)
			subscription->ops->release(subscription, mm);
		srcu_read_unlock(&srcu, id);

		spin_lock(&mm->notifier_subscriptions->lock);
		hlist_del_init_rcu(&subscription->hlist);
		spin_unlock(&mm->notifier_subscriptions->lock);
	}
	synchronize_srcu(&srcu);
	BUG_ON(atomic_read(&mm->mm_count) <= 0);
	mmdrop(mm);
}

void mmu_notifier_synchronize(void)
{
	/* Deferred frees are RCU callbacks (see mmu_notifier_free_rcu). */
	rcu_barrier();
}

int __mmu_notifier_invalidate_range_start(struct mmu_notifier_range *range)
{
	struct mmu_notifier_subscriptions *subscriptions = range->mm->notifier_subscriptions;
	int ret;

	if (subscriptions->has_itree) {
		ret = mn_itree_invalidate(subscriptions, range);
		if (ret)
			return ret;
	}
	if (!hlist_empty(&subscriptions->list))
		return mn_hlist_invalidate_range_start(subscriptions, range);
	return 0;
}

void __mmu_notifier_invalidate_range_end(struct mmu_notifier_range *range)
{
	struct mmu_notifier_subscriptions *subscriptions = range->mm->notifier_subscriptions;

	if (subscriptions->has_itree)
		mn_itree_inv_end(subscriptions);
	if (!hlist_empty(&subscriptions->list))
		mn_hlist_invalidate_end(subscriptions, range);
}

// Tears down the subscriptions of a dying address space: range notifiers get one invalidation over
// the whole space, then list subscribers get their release callback and are unlinked. Range
// notifiers stay in the tree until their owners remove them.
void __mmu_notifier_release(struct mm_struct *mm)
{
	struct mmu_notifier_subscriptions *subscriptions = mm->notifier_subscriptions;
	struct mmu_notifier *subscription;
	int id;

	if (subscriptions->has_itree) {
		struct mmu_notifier_range range = {mm, 0, ULONG_MAX, MMU_NOTIFIER_RANGE_BLOCKABLE,
						   MMU_NOTIFY_RELEASE, nullptr};

		/* Blockable: a refusing notifier is only warned about. */
		mn_itree_invalidate(subscriptions, &range);
		mn_itree_inv_end(subscriptions);
	}
	if (hlist_empty(&subscriptions->list))
		return;

	id = srcu_read_lock(&srcu);
	hlist_for_each_entry_rcu(subscription, &subscriptions->list, hlist)
		if (subscription->ops->release)
			subscription->ops->release(subscription, mm);

	spin_lock(&subscriptions->lock);
	while (!hlist_empty(&subscriptions->list)) {
		subscription = hlist_entry(subscriptions->list.first, struct mmu_notifier, hlist);
		// Reinitialising the node is what lets a later mmu_notifier_unregister see that this
		// subscriber is already off the list.
		hlist_del_init_rcu(&subscription->hlist);
	}
	spin_unlock(&subscriptions->lock);
	srcu_read_unlock(&srcu, id);
	synchronize_srcu(&srcu);
}

int __mmu_notifier_clear_flush_young(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	return mn_clear_young(mm, start, end, &mmu_notifier_ops::clear_flush_young);
}

int __mmu_notifier_clear_young(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	return mn_clear_young(mm, start, end, &mmu_notifier_ops::clear_young);
}

int __mmu_notifier_test_young(struct mm_struct *mm, unsigned long address)
{
	struct mmu_notifier *subscription;
	int young = 0, id = srcu_read_lock(&srcu);

	hlist_for_each_entry_rcu(subscription, &mm->notifier_subscriptions->list, hlist) {
		if (subscription->ops->test_young) {
			young = subscription->ops->test_young(subscription, mm, address);
			// One positive answer settles the question, and since nothing is cleared here the
			// remaining subscribers need not be asked.
			if (young)
				break;
		}
	}
	srcu_read_unlock(&srcu, id);
	return young;
}

void __mmu_notifier_arch_invalidate_secondary_tlbs(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	struct mmu_notifier *subscription;
	int id = srcu_read_lock(&srcu);

	hlist_for_each_entry_rcu(subscription, &mm->notifier_subscriptions->list, hlist)
		if (subscription->ops->arch_invalidate_secondary_tlbs)
			subscription->ops->arch_invalidate_secondary_tlbs(subscription, mm, start, end);
	srcu_read_unlock(&srcu, id);
}

void __mmu_notifier_subscriptions_destroy(struct mm_struct *mm)
{
	// The record may go only after every list subscriber has left, since their unlinking takes the
	// lock inside it.
	BUG_ON(!hlist_empty(&mm->notifier_subscriptions->list));
	kfree(mm->notifier_subscriptions);
	mm->notifier_subscriptions = MMU_NOTIFIER_POISON;
}

int mmu_interval_notifier_insert_locked(struct mmu_interval_notifier *interval_sub, struct mm_struct *mm,
					unsigned long start, unsigned long length,
					const struct mmu_interval_notifier_ops *ops)
{
	mmap_assert_write_locked(mm);
	if (!mm->notifier_subscriptions || !mm->notifier_subscriptions->has_itree) {
		int ret = __mmu_notifier_register(nullptr, mm);

		if (ret)
			return ret;
	}
	return __mmu_interval_notifier_insert(interval_sub, mm, mm->notifier_subscriptions, start, length, ops);
}

int mmu_interval_notifier_insert(struct mmu_interval_notifier *interval_sub, struct mm_struct *mm,
				 unsigned long start, unsigned long length, const struct mmu_interval_notifier_ops *ops)
{
	// Two callers may both get here. Registration takes mmap_lock for writing, so the second finds
	// the record in place and merely sets has_itree again.
	if (!mm->notifier_subscriptions || !mm->notifier_subscriptions->has_itree) {
		int ret = mmu_notifier_register(nullptr, mm);

		if (ret)
			return ret;
	}
	return __mmu_interval_notifier_insert(interval_sub, mm, mm->notifier_subscriptions, start, length, ops);
}

// On return no callback for this notifier is running or will start, so its owner may free it. It
// must not be called from an invalidate callback: it would wait for the very invalidation that is
// running it.
void mmu_interval_notifier_remove(struct mmu_interval_notifier *interval_sub)
{
	struct mm_struct *mm = interval_sub->mm;
	struct mmu_notifier_subscriptions *subscriptions = mm->notifier_subscriptions;
	unsigned long seq = 0;

	might_sleep();
	spin_lock(&subscriptions->lock);
	if (mn_itree_is_invalidating(subscriptions)) {
		if (RB_EMPTY_NODE(&interval_sub->interval_tree.rb)) {
			/* Its insert is still pending: cancel it. */
			hlist_del(&interval_sub->deferred_item);
		} else {
			// Left linked in the tree, since a walk may be standing on it. The last
			// mn_itree_inv_end takes it out, and the saved sequence makes this call wait for that.
			hlist_add_head(&interval_sub->deferred_item, &subscriptions->deferred_list);
			seq = subscriptions->invalidate_seq;
		}
	} else if (WARN_ON(RB_EMPTY_NODE(&interval_sub->interval_tree.rb))) {
		/* Removed twice: nothing left to take out. */
	} else {
		interval_tree_remove(&interval_sub->interval_tree, &subscriptions->itree);
	}
	spin_unlock(&subscriptions->lock);

	if (seq)
		wait_event(subscriptions->wq, mn_itree_seq_moved(subscriptions, seq));
	mmdrop(mm);
}

// Begins a read of the mirrored range and returns the sequence to check it against afterwards. An
// idle insert at tree sequence 2 stores 1, so the values differ and there is no wait. If the
// notifier holds 3 while the tree is at 3, an invalidation is running and the call sleeps until
// the tree moves to 4.
unsigned long mmu_interval_read_begin(struct mmu_interval_notifier *interval_sub)
{
	struct mmu_notifier_subscriptions *subscriptions = interval_sub->mm->notifier_subscriptions;
	unsigned long seq;
	bool is_invalidating;

	spin_lock(&subscriptions->lock);
	// Both values are compared under the lock, so the tree's sequence cannot move between the two
	// reads.
	seq = READ_ONCE(interval_sub->invalidate_seq);
	is_invalidating = seq == subscriptions->invalidate_seq;
	spin_unlock(&subscriptions->lock);

	if (is_invalidating)
		wait_event(subscriptions->wq, mn_itree_seq_moved(subscriptions, seq));
	return seq;
}

} // extern "C"
