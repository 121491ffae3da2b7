// Wait queues.
//
// Every list change happens under the queue's lock with interrupts saved
// and disabled, so wake-ups may come from interrupt context. A sleeper
// queues its entry and then publishes its state with a full barrier; a
// waker changes the condition first and then walks the queue, so either the
// waker sees the entry or the sleeper sees the condition.
#include <korvu/errno.h>
#include <korvu/kthread.h>
#include <korvu/wait.h>

extern "C" {

// Lets tasks sleep until a condition holds and wakes them through the function stored in each
// queued entry. A sleeper initialises its entry, then loops: a prepare call queues it and sets the
// task state, the caller tests its condition and schedules, and finish_wait ends the wait. The
// wake-up calls all lead into __wake_up_common, which offers the event to one entry after another
// until its quota of exclusive waiters is spent. Users of wait_woken instead stay queued between
// sleeps and rely on WQ_FLAG_WOKEN to remember a wake-up that came while they were running.
void __init_waitqueue_head(struct wait_queue_head *wq_head, const char *name, void *key)
{
	if (key)
		__raw_spin_lock_init(&wq_head->lock.rlock, name, (struct lock_class_key *)key);
	else
		spin_lock_init(&wq_head->lock);
	INIT_LIST_HEAD(&wq_head->head);
}

// Must run in the task that will sleep, since current is recorded as the one to wake. The
// self-linked list node means "not queued", which the prepare functions and finish_wait test for.
void init_wait_entry(struct wait_queue_entry *wq_entry, int flags)
{
	wq_entry->flags = flags;
	wq_entry->private_ = current;
	wq_entry->func = autoremove_wake_function;
	INIT_LIST_HEAD(&wq_entry->entry);
}

void add_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	unsigned long flags;

	// The entry must not be queued yet, so no walker can see its flags change outside the lock.
	wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&wq_head->lock, flags);
	__add_wait_queue(wq_head, wq_entry);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

void add_wait_queue_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	unsigned long flags;

	wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&wq_head->lock, flags);
	__add_wait_queue_entry_tail(wq_head, wq_entry);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

// Exclusive but not placed at the tail: the entry is offered events ahead of the tail waiters, and
// if its function reports success it uses up a quota of one, so the walk stops there.
void add_wait_queue_priority(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	unsigned long flags;

	wq_entry->flags |= WQ_FLAG_EXCLUSIVE | WQ_FLAG_PRIORITY;
	spin_lock_irqsave(&wq_head->lock, flags);
	__add_wait_queue(wq_head, wq_entry);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

void remove_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	unsigned long flags;

	spin_lock_irqsave(&wq_head->lock, flags);
	__remove_wait_queue(wq_head, wq_entry);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

/* The one walker. The successor and the flags are read before the call:
 * the function may unlink its entry, and the entry may vanish once its
 * task runs. */
int __wake_up_common(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, int wake_flags,
		     void *key)
{
	lockdep_assert_held(&wq_head->lock);
	for (struct list_head *pos = wq_head->head.next, *n; pos != &wq_head->head; pos = n) {
		struct wait_queue_entry *curr = list_entry(pos, struct wait_queue_entry, entry);
		unsigned flags = curr->flags;
		int ret;

		n = pos->next;
		ret = curr->func(curr, mode, wake_flags, key);

		if (ret < 0)
			break;
		// Only exclusive entries that report a wake-up are charged. With a quota of 1 the first
		// one brings it to 0 and stops the walk; a quota of 0 goes to -1, -2 and so on, so the
		// whole queue is walked.
		if (ret && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
			break;
	}
	return nr_exclusive;
}

// The lock stays held across the callbacks, so a wake function must not take this queue's lock
// itself.
static int __wake_up_common_lock(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive,
				 int wake_flags, void *key)
{
	unsigned long flags;
	int remaining;

	spin_lock_irqsave(&wq_head->lock, flags);
	remaining = __wake_up_common(wq_head, mode, nr_exclusive, wake_flags, key);
	spin_unlock_irqrestore(&wq_head->lock, flags);
	// Number of exclusive wake-ups: a quota of 3 with 1 left gives 2, and a wake-all that went
	// from 0 to -2 also gives 2. Shared waiters are not counted.
	return nr_exclusive - remaining;
}

int __wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key)
{
	return __wake_up_common_lock(wq_head, mode, nr_exclusive, 0, key);
}

void __wake_up_on_current_cpu(struct wait_queue_head *wq_head, unsigned int mode, void *key)
{
	__wake_up_common_lock(wq_head, mode, 1, WF_CURRENT_CPU, key);
}

// For callers that already hold the queue lock; the walker asserts this, and taking the lock again
// here would deadlock.
void __wake_up_locked(struct wait_queue_head *wq_head, unsigned int mode, int nr)
{
	__wake_up_common(wq_head, mode, nr, 0, nullptr);
}

void __wake_up_locked_key(struct wait_queue_head *wq_head, unsigned int mode, void *key)
{
	__wake_up_common(wq_head, mode, 1, 0, key);
}

void __wake_up_locked_sync_key(struct wait_queue_head *wq_head, unsigned int mode, void *key)
{
	__wake_up_common(wq_head, mode, 1, WF_SYNC, key);
}

void __wake_up_sync_key(struct wait_queue_head *wq_head, unsigned int mode, void *key)
{
	if (unlikely(!wq_head))
		return;
	__wake_up_common_lock(wq_head, mode, 1, WF_SYNC, key);
}

void __wake_up_sync(struct wait_queue_head *wq_head, unsigned int mode) { __wake_up_sync_key(wq_head, mode, nullptr); }

#define EPOLLHUP 0x00000010
#define POLLFREE 0x00004000

void __wake_up_pollfree(struct wait_queue_head *wq_head)
{
	// The quota of 0 reaches exclusive waiters too. The key is the bit mask 0x4010 itself stored
	// in a pointer, not an address to follow.
	__wake_up(wq_head, TASK_NORMAL, 0, (void *)(unsigned long)(EPOLLHUP | POLLFREE));
	// Every entry is expected to have unlinked itself from its wake function by now.
	WARN_ON_ONCE(waitqueue_active(wq_head));
}

void prepare_to_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state)
{
	unsigned long flags;

	wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&wq_head->lock, flags);
	// Called again on each pass of the wait loop. An auto-removed entry is queued anew, while one
	// still linked is left alone, since adding it twice would corrupt the list.
	if (list_empty(&wq_entry->entry))
		__add_wait_queue(wq_head, wq_entry);
	// A wake-up that lands between here and the caller's schedule makes the task runnable again,
	// so the sleep is not entered for good.
	set_current_state(state);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

bool prepare_to_wait_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state)
{
	unsigned long flags;
	bool was_empty = false;

	wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&wq_head->lock, flags);
	if (list_empty(&wq_entry->entry)) {
		// Sampled under the lock before adding, so true means this call queued the first waiter. A
		// repeat call with the entry still queued returns false.
		was_empty = list_empty(&wq_head->head);
		__add_wait_queue_entry_tail(wq_head, wq_entry);
	}
	set_current_state(state);
	spin_unlock_irqrestore(&wq_head->lock, flags);
	return was_empty;
}

long prepare_to_wait_event(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state)
{
	unsigned long flags;
	long ret = 0;

	spin_lock_irqsave(&wq_head->lock, flags);
	if (signal_pending_state(state, current)) {
		// A departing task must not stay queued, or it could absorb an exclusive wake-up meant for
		// another waiter. If a waker has already unlinked the entry, deleting the self-linked node
		// changes nothing.
		list_del_init(&wq_entry->entry);
		ret = -ERESTARTSYS;
	} else {
		if (list_empty(&wq_entry->entry)) {
			// The flag chosen at initialisation decides the position; unlike the two functions
			// above, this one never alters it.
			if (wq_entry->flags & WQ_FLAG_EXCLUSIVE)
				__add_wait_queue_entry_tail(wq_head, wq_entry);
			else
				__add_wait_queue(wq_head, wq_entry);
		}
		set_current_state(state);
	}
	spin_unlock_irqrestore(&wq_head->lock, flags);
	return ret;
}

/* Called with the queue lock held; it is dropped around the sleep, with
 * interrupts re-enabled if the caller had them disabled with it. */
static int __do_wait_intr(wait_queue_head_t *wq, wait_queue_entry_t *wait, bool irq)
{
	if (likely(list_empty(&wait->entry)))
		__add_wait_queue_entry_tail(wq, wait);
	set_current_state(TASK_INTERRUPTIBLE);
	// Returns with the lock still held, the entry queued and the state still interruptible; the
	// caller has to undo all three.
	if (signal_pending(current))
		return -ERESTARTSYS;
	if (irq)
		spin_unlock_irq(&wq->lock);
	else
		spin_unlock(&wq->lock);
	schedule();
	if (irq)
		spin_lock_irq(&wq->lock);
	else
		spin_lock(&wq->lock);
	return 0;
}

int do_wait_intr(wait_queue_head_t *wq, wait_queue_entry_t *wait) { return __do_wait_intr(wq, wait, false); }

int do_wait_intr_irq(wait_queue_head_t *wq, wait_queue_entry_t *wait) { return __do_wait_intr(wq, wait, true); }

/* The link is checked without the lock: only an auto-removing wake
 * function unlinks the entry concurrently, and it re-initialises the link
 * as its last step. */
void finish_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	unsigned long flags;

	__set_current_state(TASK_RUNNING);
	// The entry may live on the sleeper's stack, so it has to be off the list before this returns.
	if (!list_empty_careful(&wq_entry->entry)) {
		spin_lock_irqsave(&wq_head->lock, flags);
		list_del_init(&wq_entry->entry);
		spin_unlock_irqrestore(&wq_head->lock, flags);
	}
}

int default_wake_function(struct wait_queue_entry *curr, unsigned mode, int wake_flags, void *key)
{
	WARN_ON_ONCE(wake_flags & ~(WF_SYNC | WF_CURRENT_CPU));
	// Zero means the task was not woken, for instance because its state is not in mode; the walker
	// then does not charge its quota.
	return try_to_wake_up((struct task_struct *)curr->private_, mode, wake_flags);
}

int autoremove_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int sync, void *key)
{
	int ret = default_wake_function(wq_entry, mode, sync, key);

	// A task that was not woken stays queued for a later event. Once the entry is unlinked,
	// finish_wait can return without the lock and the entry may be gone, so nothing touches it
	// afterwards.
	if (ret)
		list_del_init_careful(&wq_entry->entry);
	return ret;
}

long wait_woken(struct wait_queue_entry *wq_entry, unsigned mode, long timeout)
{
	set_current_state(mode);
	// The state is stored with a full barrier before the flag is read, so a wake-up that came
	// earlier is noticed here and the sleep is skipped.
	if (!(wq_entry->flags & WQ_FLAG_WOKEN) && !kthread_should_stop_or_park())
		timeout = schedule_timeout(timeout);
	__set_current_state(TASK_RUNNING);
	// Consumes the wake-up. The full ordering makes the caller's next test of its condition see
	// what the waker wrote before setting the flag.
	__atomic_and_fetch(&wq_entry->flags, ~WQ_FLAG_WOKEN, __ATOMIC_SEQ_CST);
	return timeout;
}

int woken_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int sync, void *key)
{
	smp_mb();
	// Set before the wake attempt: if the task is still running, the attempt does nothing but the
	// flag stops its next wait_woken from sleeping.
	wq_entry->flags |= WQ_FLAG_WOKEN;
	return default_wake_function(wq_entry, mode, sync, key);
}

} // extern "C"
