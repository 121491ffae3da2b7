/* Folio locks and the bits tasks sleep on.
 *
 * Sleepers of every folio share 256 hashed wait queues. A sleeper puts a
 * wait_page_queue on its stack and queues it under the queue lock after
 * setting PG_waiters; a waker walks the queue with a key (folio, bit) and
 * skips foreign entries. Waiter and waker agree only through the entry's
 * flags: the waker writes them under the queue lock with release
 * ordering, the waiter reads them with acquire ordering and decides its
 * result only after it took its entry off the queue.
 *
 * An exclusive waiter (a locker) that had to queue too often asks for a
 * hand-off: the waker then takes the lock in its name, so a lock that a
 * running task keeps re-taking cannot starve it.
 *
 * The queue locks are taken with interrupts off: I/O completion unlocks
 * folios and ends write-back from interrupt context. */
#include <korvu/bug.h>
#include <korvu/mmap_lock.h>
#include <korvu/pagemap.h>
#include <korvu/sched.h>
#include <korvu/swapops.h>

#include "filemap_internal.h"

extern "C" {

/* How many times an exclusive waiter queues on equal terms before it asks
 * for a hand-off. */
int sysctl_page_lock_unfairness = 5;

} // extern "C"

namespace {

constexpr unsigned int PAGE_WAIT_TABLE_BITS = 8;
constexpr unsigned int PAGE_WAIT_TABLE_SIZE = 1U << PAGE_WAIT_TABLE_BITS;

wait_queue_head_t folio_wait_table[PAGE_WAIT_TABLE_SIZE];

/* Flips bits of the lowest flag byte (PG_locked, PG_uptodate, PG_waiters)
 * in one atomic operation with release ordering; returns the old byte. */
inline unsigned char folio_xor_flags_low_byte(struct folio *folio, unsigned char mask)
{
	static_assert(PG_locked < 8 && PG_uptodate < 8 && PG_waiters < 8);
	return __atomic_fetch_xor((unsigned char *)&folio->flags, mask, __ATOMIC_RELEASE);
}

} // namespace

wait_queue_head_t *folio_waitqueue(struct folio *folio)
{
	return &folio_wait_table[((unsigned long)folio * 0x61C8864680B583EBUL) >> (64 - PAGE_WAIT_TABLE_BITS)];
}

void folio_wait_table_init(void)
{
	for (auto &wq : folio_wait_table)
		init_waitqueue_head(&wq);
}

extern "C" {

int wake_page_function(wait_queue_entry_t *wait, unsigned mode, int sync, void *arg)
{
	auto *key = static_cast<struct wait_page_key *>(arg);
	struct wait_page_queue *wait_page = container_of(wait, struct wait_page_queue, wait);
	unsigned int flags = wait->flags;

	if (wait_page->folio != key->folio)
		return 0;
	key->page_match = 1;
	if (wait_page->bit_nr != key->bit_nr)
		return 0;

	if (flags & WAITQ_EXCLUSIVE) {
		/* Someone took the bit again: no waiter behind this one can
		 * have it. */
		if (test_bit(key->bit_nr, &key->folio->flags))
			return -1;
		if (flags & WAITQ_HANDOFF) {
			if (test_and_set_bit(key->bit_nr, &key->folio->flags))
				return -1;
			flags |= WAITQ_DONE;
		}
	}

	smp_store_release(&wait->flags, flags | WAITQ_WOKEN);
	wake_up_state((struct task_struct *)wait->private_, mode);
	/* Last touch: the entry lives on the sleeper's stack. */
	list_del_init_careful(&wait->entry);

	return (flags & WAITQ_EXCLUSIVE) != 0;
}

} // extern "C"

void folio_wake_bit(struct folio *folio, int bit_nr)
{
	wait_queue_head_t *q = folio_waitqueue(folio);
	struct wait_page_key key = {.folio = folio, .bit_nr = bit_nr, .page_match = 0};
	unsigned long flags;

	spin_lock_irqsave(&q->lock, flags);
	__wake_up_locked_key(q, TASK_NORMAL, &key);
	/* A stale PG_waiters costs one more pass; a missing one loses a
	 * wake-up, so clear it only when nobody of this folio can be left. */
	if (!waitqueue_active(q) || !key.page_match)
		folio_clear_waiters(folio);
	spin_unlock_irqrestore(&q->lock, flags);
}

/* Queues the entry unless the bit can be had (exclusive) or is clear
 * (shared) already; then the entry is marked woken and done instead.
 * Caller holds the queue lock. */
static void folio_trylock_or_queue(wait_queue_head_t *q, struct wait_page_queue *wait, struct folio *folio,
				   int bit_nr)
{
	folio_set_waiters(folio);
	bool got;
	if (wait->wait.flags & WAITQ_EXCLUSIVE)
		got = !test_and_set_bit(bit_nr, &folio->flags);
	else
		got = !test_bit(bit_nr, &folio->flags);
	if (got)
		wait->wait.flags |= WAITQ_WOKEN | WAITQ_DONE;
	else
		__add_wait_queue_entry_tail(q, &wait->wait);
}

namespace {

/* Memory-stall accounting of a thrashing lock wait: a locker of a folio
 * that was in the working set and is being read again. */
class ThrashingWait {
public:
	ThrashingWait(struct folio *folio, int bit_nr)
	{
		if (bit_nr == PG_locked && !folio_test_uptodate(folio) && folio_test_workingset(folio)) {
			delayacct_thrashing_start(&in_thrashing_);
			psi_memstall_enter(&pflags_);
			active_ = true;
		}
	}
	~ThrashingWait()
	{
		if (active_) {
			delayacct_thrashing_end(&in_thrashing_);
			psi_memstall_leave(&pflags_);
		}
	}
	ThrashingWait(const ThrashingWait &) = delete;
	ThrashingWait &operator=(const ThrashingWait &) = delete;

private:
	bool active_ = false;
	bool in_thrashing_ = false;
	unsigned long pflags_ = 0;
};

} // namespace

int folio_wait_bit_common(struct folio *folio, int bit_nr, unsigned int state, enum behavior behavior)
{
	wait_queue_head_t *q = folio_waitqueue(folio);
	int unfairness = sysctl_page_lock_unfairness;
	struct wait_page_queue wait_page;
	wait_queue_entry_t *wait = &wait_page.wait;
	ThrashingWait thrashing(folio, bit_nr);

	init_wait(wait);
	wait->func = wake_page_function;
	wait_page.folio = folio;
	wait_page.bit_nr = bit_nr;

repeat:
	wait->flags = 0;
	if (behavior == EXCLUSIVE) {
		wait->flags = WAITQ_EXCLUSIVE;
		if (--unfairness < 0)
			wait->flags |= WAITQ_HANDOFF;
	}

	spin_lock_irq(&q->lock);
	folio_trylock_or_queue(q, &wait_page, folio, bit_nr);
	spin_unlock_irq(&q->lock);

	/* The folio may be freed from here on: only wait_page.folio's
	 * address is used again, as a key. */
	if (behavior == DROP)
		folio_put(folio);

	for (;;) {
		unsigned int flags;

		set_current_state(state);
		flags = smp_load_acquire(&wait->flags);
		if (!(flags & WAITQ_WOKEN)) {
			if (signal_pending_state(state, current))
				break;
			io_schedule();
			continue;
		}
		if (behavior != EXCLUSIVE)
			break;
		if (flags & WAITQ_DONE)
			break;
		/* Woken without a hand-off: compete for the bit like anyone. */
		if (test_and_set_bit(bit_nr, &folio->flags))
			goto repeat;
		wait->flags |= WAITQ_DONE;
		break;
	}

	/* A signal may leave PG_waiters set with nobody queued; the next
	 * wake-up pass clears it. */
	finish_wait(q, wait);

	if (behavior == EXCLUSIVE)
		return (wait->flags & WAITQ_DONE) ? 0 : -EINTR;
	return (wait->flags & WAITQ_WOKEN) ? 0 : -EINTR;
}

extern "C" {

void __folio_lock(struct folio *folio)
{
	folio_wait_bit_common(folio, PG_locked, TASK_UNINTERRUPTIBLE, EXCLUSIVE);
}

int __folio_lock_killable(struct folio *folio)
{
	return folio_wait_bit_common(folio, PG_locked, TASK_KILLABLE, EXCLUSIVE);
}

void folio_wait_bit(struct folio *folio, int bit_nr)
{
	folio_wait_bit_common(folio, bit_nr, TASK_UNINTERRUPTIBLE, SHARED);
}

int folio_wait_bit_killable(struct folio *folio, int bit_nr)
{
	return folio_wait_bit_common(folio, bit_nr, TASK_KILLABLE, SHARED);
}

void folio_unlock(struct folio *folio)
{
	VM_BUG_ON_FOLIO(!folio_test_locked(folio), folio);
	if (folio_xor_flags_low_byte(folio, 1U << PG_locked) & (1U << PG_waiters))
		folio_wake_bit(folio, PG_locked);
}

void unlock_page(struct page *page) { folio_unlock(page_folio(page)); }

void folio_end_read(struct folio *folio, bool success)
{
	unsigned char mask = 1U << PG_locked;

	VM_BUG_ON_FOLIO(!folio_test_locked(folio), folio);
	VM_BUG_ON_FOLIO(success && folio_test_uptodate(folio), folio);
	/* Anyone who sees the lock free sees the up-to-date bit with it. */
	if (likely(success))
		mask |= 1U << PG_uptodate;
	if (folio_xor_flags_low_byte(folio, mask) & (1U << PG_waiters))
		folio_wake_bit(folio, PG_locked);
}

void folio_end_writeback(struct folio *folio)
{
	VM_BUG_ON_FOLIO(!folio_test_writeback(folio), folio);

	/* Reclaim wanted it freed once written: put it where it looks next. */
	if (folio_test_reclaim(folio)) {
		folio_clear_reclaim(folio);
		folio_rotate_reclaimable(folio);
	}

	/* Once write-back ends the folio may be freed, and its waiters are
	 * still to be woken: hold a reference. */
	folio_get(folio);
	if (__folio_end_writeback(folio))
		folio_wake_bit(folio, PG_writeback);
	acct_reclaim_writeback(folio);
	folio_put(folio);
}

void folio_end_private_2(struct folio *folio)
{
	VM_BUG_ON_FOLIO(!folio_test_private_2(folio), folio);
	clear_bit_unlock(PG_private_2, &folio->flags);
	folio_wake_bit(folio, PG_private_2);
	folio_put(folio);
}

void folio_wait_private_2(struct folio *folio)
{
	while (folio_test_private_2(folio))
		folio_wait_bit(folio, PG_private_2);
}

int folio_wait_private_2_killable(struct folio *folio)
{
	while (folio_test_private_2(folio)) {
		int ret = folio_wait_bit_killable(folio, PG_private_2);
		if (ret < 0)
			return ret;
	}
	return 0;
}

void folio_add_wait_queue(struct folio *folio, wait_queue_entry_t *waiter)
{
	wait_queue_head_t *q = folio_waitqueue(folio);
	unsigned long flags;

	spin_lock_irqsave(&q->lock, flags);
	__add_wait_queue_entry_tail(q, waiter);
	folio_set_waiters(folio);
	spin_unlock_irqrestore(&q->lock, flags);
}

vm_fault_t __folio_lock_or_retry(struct folio *folio, struct vm_fault *vmf)
{
	unsigned int flags = vmf->flags;

	if ((flags & FAULT_FLAG_ALLOW_RETRY) && !(flags & FAULT_FLAG_TRIED)) {
		/* A first try gives the fault lock up rather than sleep under
		 * it; the fault is retried once the folio is free. */
		if (flags & FAULT_FLAG_RETRY_NOWAIT)
			return VM_FAULT_RETRY;
		release_fault_lock(vmf);
		if (flags & FAULT_FLAG_KILLABLE)
			folio_wait_bit_killable(folio, PG_locked);
		else
			folio_wait_bit(folio, PG_locked);
		return VM_FAULT_RETRY;
	}
	if (flags & FAULT_FLAG_KILLABLE) {
		if (__folio_lock_killable(folio)) {
			release_fault_lock(vmf);
			return VM_FAULT_RETRY;
		}
		return 0;
	}
	__folio_lock(folio);
	return 0;
}

void migration_entry_wait_on_locked(swp_entry_t entry, spinlock_t *ptl)
{
	struct folio *folio = page_folio(pfn_to_page(swp_offset_pfn(entry)));
	wait_queue_head_t *q = folio_waitqueue(folio);
	struct wait_page_queue wait_page;
	wait_queue_entry_t *wait = &wait_page.wait;

	/* Migration holds the folio locked while its entries are out. */
	BUG_ON(!folio_test_locked(folio));
	ThrashingWait thrashing(folio, PG_locked);

	init_wait(wait);
	wait->func = wake_page_function;
	wait_page.folio = folio;
	wait_page.bit_nr = PG_locked;
	wait->flags = 0;

	spin_lock_irq(&q->lock);
	folio_trylock_or_queue(q, &wait_page, folio, PG_locked);
	spin_unlock_irq(&q->lock);

	/* The folio stays valid only while the page-table lock is held. */
	spin_unlock(ptl);

	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (smp_load_acquire(&wait->flags) & WAITQ_WOKEN)
			break;
		io_schedule();
	}
	finish_wait(q, wait);
}

} // extern "C"
