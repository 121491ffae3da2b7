/* Wait queues: a list of waiters, each with a wake function, under a
 * spinlock. Sleepers queue an entry, set their state and schedule; wakers
 * walk the queue and call each entry's function.
 *
 * Queue order: priority entries in arrival order, then ordinary entries
 * newest first, then exclusive entries oldest first. */
#pragma once

#include <korvu/kernel.h>
#include <korvu/list.h>
#include <korvu/sched.h>
#include <korvu/spinlock.h>

/* Puts tasks to sleep until a condition holds and gives wakers the calls that end such sleeps. A
   wait macro tests its condition first; if that fails, it builds an entry on its own stack and
   loops: queue the entry, set the task state, test again, sleep. A waker changes the condition
   first and then calls a wake_up form, which picks the task states, the number of exclusive
   waiters and the key to pass on. Both sides meet in the queue's list, guarded by its lock.
   Conditions are expanded more than once and run repeatedly, so they must bear re-evaluation. */
struct wait_queue_entry;
typedef struct wait_queue_entry wait_queue_entry_t;
/* The key comes from the waker: nullptr from the plain wake_up forms, an integer cast to a pointer
   from the poll forms. A function that handles both must allow for nullptr and must not
   dereference the key as memory. */
typedef int (*wait_queue_func_t)(struct wait_queue_entry *wq_entry, unsigned mode, int flags, void *key);

/* The flags are separate bits, so they can be combined in one entry. The priority bit decides
   where __add_wait_queue inserts later entries, so it must be set before the entry is queued and
   stay unchanged while it is there. */
#define WQ_FLAG_EXCLUSIVE 0x01
#define WQ_FLAG_WOKEN 0x02
#define WQ_FLAG_PRIORITY 0x10

/* An entry is often a local variable of the sleeping function, linked into a list that other CPUs
   walk. It must therefore be off the queue before that function returns. */
struct wait_queue_entry {
	unsigned int flags;
	/* The task to wake for entries made by init_waitqueue_entry or the DEFINE_WAIT forms; nullptr
	   for entries made by init_waitqueue_func_entry, whose function must not expect a task here. */
	void *private_;
	wait_queue_func_t func;
	/* Points to itself while off the queue if it was set up with INIT_LIST_HEAD or LIST_HEAD_INIT,
	   so list_empty on it tells whether the entry is queued. */
	struct list_head entry;
};

struct wait_queue_head {
	spinlock_t lock;
	struct list_head head;
};
typedef struct wait_queue_head wait_queue_head_t;

/* An empty list head points to itself, so name must be the very variable being initialised.
   Copying an initialised head elsewhere would leave the copy's list pointing at the old one. */
#define __WAIT_QUEUE_HEAD_INITIALIZER(name) { .lock = __SPIN_LOCK_UNLOCKED(name.lock), .head = LIST_HEAD_INIT(name.head) }
#define DECLARE_WAIT_QUEUE_HEAD(name) struct wait_queue_head name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

extern "C" {
int default_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int flags, void *key);
int autoremove_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int sync, void *key);
int woken_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int sync, void *key);

void __init_waitqueue_head(struct wait_queue_head *wq_head, const char *name, void *key);
void init_wait_entry(struct wait_queue_entry *wq_entry, int flags);
void add_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void add_wait_queue_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void add_wait_queue_priority(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void remove_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);

void prepare_to_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state);
bool prepare_to_wait_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state);
/* The result is non-zero when a signal should end the wait. The loop in ___wait_event_on looks at
   it after testing the condition, so a condition that has come true wins over a signal that
   arrives at the same time. */
long prepare_to_wait_event(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state);
void finish_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
int do_wait_intr(wait_queue_head_t *wq, wait_queue_entry_t *wait);
int do_wait_intr_irq(wait_queue_head_t *wq, wait_queue_entry_t *wait);
long wait_woken(struct wait_queue_entry *wq_entry, unsigned mode, long timeout);

int __wake_up_common(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, int wake_flags,
		     void *key);
int __wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key);
void __wake_up_on_current_cpu(struct wait_queue_head *wq_head, unsigned int mode, void *key);
void __wake_up_locked_key(struct wait_queue_head *wq_head, unsigned int mode, void *key);
void __wake_up_locked_sync_key(struct wait_queue_head *wq_head, unsigned int mode, void *key);
void __wake_up_locked(struct wait_queue_head *wq_head, unsigned int mode, int nr);
void __wake_up_sync_key(struct wait_queue_head *wq_head, unsigned int mode, void *key);
void __wake_up_sync(struct wait_queue_head *wq_head, unsigned int mode);
void __wake_up_pollfree(struct wait_queue_head *wq_head);
}

/* Each initialisation site is a lock class of its own, so that a wake-up
 * that runs into another queue's wake-up (epoll's callback waking its own
 * waiters) is not taken for recursion. */
#define init_waitqueue_head(wq_head)                                          \
	do {                                                                  \
		static struct lock_class_key __key;                           \
		__init_waitqueue_head((wq_head), #wq_head, &__key);           \
	} while (0)

/* Makes an ordinary entry, neither exclusive nor priority, that wakes p. The entry is not queued
   yet; add_wait_queue or one of its variants does that. */
static inline void init_waitqueue_entry(struct wait_queue_entry *wq_entry, struct task_struct *p)
{
	wq_entry->flags = 0;
	wq_entry->private_ = p;
	wq_entry->func = default_wake_function;
	INIT_LIST_HEAD(&wq_entry->entry);
}

/* Makes an entry that runs a callback instead of waking a task. The callback runs in the waker's
   context, under the queue's lock when called from a queue walk, so it must not sleep. */
static inline void init_waitqueue_func_entry(struct wait_queue_entry *wq_entry, wait_queue_func_t func)
{
	wq_entry->flags = 0;
	wq_entry->private_ = nullptr;
	wq_entry->func = func;
	INIT_LIST_HEAD(&wq_entry->entry);
}

/* Binds the entry to the task that executes the declaration, so the same task must do the
   sleeping. The list node starts out pointing to itself, so the entry may be tested with
   list_empty before it is first queued. */
#define DEFINE_WAIT_FUNC(name, function)                  \
	struct wait_queue_entry name = {                  \
		.flags = 0,                               \
		.private_ = current,                      \
		.func = function,                         \
		.entry = LIST_HEAD_INIT((name).entry),    \
	}
#define DEFINE_WAIT(name) DEFINE_WAIT_FUNC(name, autoremove_wake_function)
/* Unlike DEFINE_WAIT, this leaves the list node null, so list_empty on it is false even before it
   is queued. Add the entry to a queue before anything tests or unlinks it. */
#define DECLARE_WAITQUEUE(name, tsk)                      \
	struct wait_queue_entry name = {                  \
		.flags = 0,                               \
		.private_ = tsk,                          \
		.func = default_wake_function,            \
		.entry = { nullptr, nullptr },            \
	}
#define init_wait(wait) init_wait_entry((wait), 0)

/* Tested without the lock: a waker that changed the condition before must
 * issue a full barrier before this test (wq_has_sleeper does). */
static inline int waitqueue_active(struct wait_queue_head *wq_head) { return !list_empty(&wq_head->head); }

/* For wakers that have just changed the condition and want to skip the wake-up when nobody waits.
   Without the barrier the list could be read before the new condition is visible: the waker sees
   an empty queue, the sleeper queues itself, still sees the old condition and sleeps with no
   wake-up to come. */
static inline bool wq_has_sleeper(struct wait_queue_head *wq_head)
{
	smp_mb();
	return waitqueue_active(wq_head);
}

/* True for exactly one entry, false for an empty queue as well as for two or more. It takes no
   lock and has no barrier, so the answer may be stale by the time it is used. */
static inline bool wq_has_single_sleeper(struct wait_queue_head *wq_head)
{
	return list_is_singular(&wq_head->head);
}

/* The caller holds the queue's lock. The walk leaves head at the last of the leading priority
   entries, or at the queue head if there are none, and the new entry goes right after it. With P1,
   P2, A queued, adding B gives P1, P2, B, A; adding a priority entry P3 gives P1, P2, P3, A. */
static inline void __add_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	struct list_head *head = &wq_head->head;
	struct wait_queue_entry *wq;

	list_for_each_entry(wq, &wq_head->head, entry) {
		/* Stopping at the first entry without the flag is enough because priority entries are kept
		   together at the front. One queued behind an ordinary entry would not be seen here. */
		if (!(wq->flags & WQ_FLAG_PRIORITY))
			break;
		head = &wq->entry;
	}
	list_add(&wq_entry->entry, head);
}

/* Adding before the list head means adding at the end, so entries queued this way are reached in
   arrival order and after those already there. The caller holds the lock, and sets
   WQ_FLAG_EXCLUSIVE itself if it wants it. */
static inline void __add_wait_queue_entry_tail(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	list_add_tail(&wq_entry->entry, &wq_head->head);
}

/* The caller holds the lock and the entry must be queued. list_del does not make the entry point
   to itself again, so initialise it before testing it with list_empty. */
static inline void __remove_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	list_del(&wq_entry->entry);
}

/* The count limits exclusive waiters; ordinary ones ahead of them are all called. With ordinary A
   and B followed by exclusive X1 and X2, wake_up reaches A, B and X1, and leaves X2 for a later
   call. */
#define wake_up(x) __wake_up(x, TASK_NORMAL, 1, nullptr)
#define wake_up_nr(x, nr) __wake_up(x, TASK_NORMAL, nr, nullptr)
/* A count of 0 means no limit on exclusive waiters. wake_up_nr(x, 0) makes the same call, so a
   computed count that may reach 0 needs a check first. */
#define wake_up_all(x) __wake_up(x, TASK_NORMAL, 0, nullptr)
/* For callers that already hold the queue's lock; the unlocked forms would try to take it again
   and deadlock. */
#define wake_up_locked(x) __wake_up_locked((x), TASK_NORMAL, 1)
#define wake_up_all_locked(x) __wake_up_locked((x), TASK_NORMAL, 0)
/* The mode selects sleepers by task state, so these forms leave a task in wait_event asleep, since
   it waits in TASK_UNINTERRUPTIBLE. Use wake_up when a queue may hold both kinds. */
#define wake_up_interruptible(x) __wake_up(x, TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_nr(x, nr) __wake_up(x, TASK_INTERRUPTIBLE, nr, nullptr)
#define wake_up_interruptible_all(x) __wake_up(x, TASK_INTERRUPTIBLE, 0, nullptr)
#define wake_up_interruptible_sync(x) __wake_up_sync((x), TASK_INTERRUPTIBLE)
/* The value m travels inside the key pointer itself, going through unsigned long to match the
   pointer's width. An m of 0 becomes a null key, which a wake function cannot tell from a plain
   wake_up. */
#define wake_up_poll(x, m) __wake_up(x, TASK_NORMAL, 1, (void *)(unsigned long)(m))
#define wake_up_interruptible_poll(x, m) __wake_up(x, TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)(m))
#define wake_up_interruptible_sync_poll(x, m) __wake_up_sync_key((x), TASK_INTERRUPTIBLE, (void *)(unsigned long)(m))
#define wake_up_locked_poll(x, m) __wake_up_locked_key((x), TASK_NORMAL, (void *)(unsigned long)(m))
/* For a queue whose memory is about to go away while pollers may still be on it. x is expanded
   twice, so it must have no side effects. */
#define wake_up_pollfree(x)                          \
	do {                                         \
		if (waitqueue_active(x))             \
			__wake_up_pollfree(x);       \
	} while (0)

/* --- Conditional sleeps --- */

/* The common loop: queue, test, sleep; a pending signal the state allows
 * ends the wait with -ERESTARTSYS. ret carries the time-out for the timed
 * forms. */
#define ___wait_is_interruptible(state) \
	(__builtin_constant_p(state) ? (state) == TASK_INTERRUPTIBLE || (state) == TASK_KILLABLE : 1)

/* The loop on a prepared entry, shared with the variable waits of
 * wait_bit.h; cmd may use __ret (the timed forms keep the time left in it). */
#define ___wait_event_on(head, entry, condition, state, ret, cmd)                    \
	({                                                                             \
		long __ret = ret;                                                      \
		for (;;) {                                                             \
			long __int = prepare_to_wait_event(head, entry, state);        \
			if (condition)                                                 \
				break;                                                 \
			if (___wait_is_interruptible(state) && __int) {                \
				__ret = __int;                                         \
				break;                                                 \
			}                                                              \
			cmd;                                                           \
		}                                                                      \
		finish_wait(head, entry);                                              \
		__ret;                                                                 \
	})

/* Takes the queue head itself, not a pointer, and applies & here: a sleeper writes wait_event(q,
   done) where the waker writes wake_up(&q). The entry lives in this block, which is left only
   after finish_wait has run. The value is that of the loop: ret, or what cmd or a signal made of
   it. */
#define ___wait_event(wq_head, condition, state, exclusive, ret, cmd)                  \
	({                                                                             \
		struct wait_queue_entry __wq_entry;                                    \
		init_wait_entry(&__wq_entry, exclusive ? WQ_FLAG_EXCLUSIVE : 0);       \
		___wait_event_on(&wq_head, &__wq_entry, condition, state, ret, cmd);   \
	})

/* TASK_UNINTERRUPTIBLE is a constant that fails ___wait_is_interruptible, so the signal branch is
   never taken and the loop ends on the condition alone. The result stays 0 and is dropped. */
#define __wait_event(wq_head, condition) \
	(void)___wait_event(wq_head, condition, TASK_UNINTERRUPTIBLE, 0, 0, schedule())

/* The first test saves queueing when the condition already holds. might_sleep comes before it so
   that a call from a context that may not sleep is caught even when no sleep turns out to be
   needed. */
#define wait_event(wq_head, condition)                   \
	do {                                             \
		might_sleep();                           \
		if (condition)                           \
			break;                           \
		__wait_event(wq_head, condition);        \
	} while (0)

#define __wait_event_interruptible(wq_head, condition) \
	___wait_event(wq_head, condition, TASK_INTERRUPTIBLE, 0, 0, schedule())

/* Returns 0 once the condition holds, or -ERESTARTSYS if a signal came first. On an error the
   condition was false when last tested, so the caller must not go on as if it were true. */
#define wait_event_interruptible(wq_head, condition)                         \
	({                                                                   \
		int __ret = 0;                                               \
		might_sleep();                                               \
		if (!(condition))                                            \
			__ret = __wait_event_interruptible(wq_head, condition); \
		__ret;                                                       \
	})

/* Like the interruptible form, but in TASK_KILLABLE, where only a fatal signal ends the wait
   early. */
#define __wait_event_killable(wq_head, condition) \
	___wait_event(wq_head, condition, TASK_KILLABLE, 0, 0, schedule())

#define wait_event_killable(wq_head, condition)                         \
	({                                                              \
		int __ret = 0;                                          \
		might_sleep();                                          \
		if (!(condition))                                       \
			__ret = __wait_event_killable(wq_head, condition); \
		__ret;                                                  \
	})

/* Passing 1 for exclusive marks the entry, so one wake_up lets through one such waiter instead of
   the whole crowd. If the condition still holds after that waiter has taken its share, another
   wake-up is needed for the next. */
#define __wait_event_interruptible_exclusive(wq_head, condition) \
	___wait_event(wq_head, condition, TASK_INTERRUPTIBLE, 1, 0, schedule())

#define wait_event_interruptible_exclusive(wq_head, condition)                         \
	({                                                                             \
		int __ret = 0;                                                         \
		might_sleep();                                                         \
		if (!(condition))                                                      \
			__ret = __wait_event_interruptible_exclusive(wq_head, condition); \
		__ret;                                                                 \
	})

#define __wait_event_exclusive(wq_head, condition) \
	(void)___wait_event(wq_head, condition, TASK_UNINTERRUPTIBLE, 1, 0, schedule())

#define wait_event_exclusive(wq_head, condition)           \
	do {                                               \
		might_sleep();                             \
		if (condition)                             \
			break;                             \
		__wait_event_exclusive(wq_head, condition); \
	} while (0)

/* Works on the __ret of the block it is expanded in and is true when the wait should end.
   Condition true with 0 left sets __ret to 1, so success never looks like a time-out; condition
   false with 0 left ends the wait with 0; condition false with 5 left gives false and the wait
   goes on. */
#define ___wait_cond_timeout(condition)                  \
	({                                               \
		bool __cond = (condition);               \
		if (__cond && !__ret)                    \
			__ret = 1;                       \
		__cond || !__ret;                        \
	})

/* Both uses of __ret here mean the variable inside ___wait_event_on. Each sleep stores the time
   left back into it, so early wake-ups do not lengthen the wait: of 100 ticks, a wake-up after 40
   with the condition still false leaves 60 for the next sleep. */
#define __wait_event_timeout(wq_head, condition, timeout)                                     \
	___wait_event(wq_head, ___wait_cond_timeout(condition), TASK_UNINTERRUPTIBLE, 0, timeout, \
		      __ret = schedule_timeout(__ret))

/* Returns 0 if time ran out with the condition false, otherwise at least 1. A timeout of 0 tests
   the condition once and returns 1 or 0 without sleeping. The timeout expression is expanded
   twice, so it must have no side effects. */
#define wait_event_timeout(wq_head, condition, timeout)                          \
	({                                                                       \
		long __ret = timeout;                                            \
		might_sleep();                                                   \
		if (!___wait_cond_timeout(condition))                            \
			__ret = __wait_event_timeout(wq_head, condition, timeout); \
		__ret;                                                           \
	})

#define __wait_event_interruptible_timeout(wq_head, condition, timeout)                     \
	___wait_event(wq_head, ___wait_cond_timeout(condition), TASK_INTERRUPTIBLE, 0, timeout, \
		      __ret = schedule_timeout(__ret))

/* Has three outcomes: positive when the condition held, 0 on time-out and -ERESTARTSYS on a
   signal, so testing for non-zero alone mistakes a signal for success. Expiry counts as part of
   the condition and is tested before the signal, so 0 wins if both happen. */
#define wait_event_interruptible_timeout(wq_head, condition, timeout)                          \
	({                                                                                     \
		long __ret = timeout;                                                          \
		might_sleep();                                                                 \
		if (!___wait_cond_timeout(condition))                                          \
			__ret = __wait_event_interruptible_timeout(wq_head, condition, timeout); \
		__ret;                                                                         \
	})

/* TASK_IDLE ignores signals like TASK_UNINTERRUPTIBLE but keeps the sleeper out of the load
   average, which suits threads that wait long for work. */
#define __wait_event_idle(wq_head, condition) \
	(void)___wait_event(wq_head, condition, TASK_IDLE, 0, 0, schedule())

#define wait_event_idle(wq_head, condition)            \
	do {                                           \
		might_sleep();                         \
		if (!(condition))                      \
			__wait_event_idle(wq_head, condition); \
	} while (0)

#define __wait_event_freezable(wq_head, condition) \
	___wait_event(wq_head, condition, (TASK_INTERRUPTIBLE | TASK_FREEZABLE), 0, 0, schedule())

#define wait_event_freezable(wq_head, condition)                         \
	({                                                               \
		int __ret = 0;                                           \
		might_sleep();                                           \
		if (!(condition))                                        \
			__ret = __wait_event_freezable(wq_head, condition); \
		__ret;                                                   \
	})

/* Waits with the queue's own lock held and interrupts off, as the code
 * whose state that lock guards does: the lock is released only across
 * each sleep, and the entry goes at the tail, so waiters are woken in
 * arrival order. -ERESTARTSYS on a signal, else 0. */
#define wait_event_interruptible_locked_irq(wq, condition)                                   \
	({                                                                                   \
		int __ret = 0;                                                               \
		struct wait_queue_entry __wait;                                              \
		init_wait_entry(&__wait, 0);                                                 \
		while (!(condition)) {                                                       \
			if (signal_pending(current)) {                                       \
				__ret = -ERESTARTSYS;                                        \
				break;                                                       \
			}                                                                    \
			if (list_empty(&__wait.entry))                                       \
				__add_wait_queue_entry_tail(&(wq), &__wait);                 \
			set_current_state(TASK_INTERRUPTIBLE);                               \
			spin_unlock_irq(&(wq).lock);                                         \
			schedule();                                                          \
			spin_lock_irq(&(wq).lock);                                           \
		}                                                                            \
		if (!list_empty(&__wait.entry))                                              \
			list_del_init(&__wait.entry);                                        \
		__set_current_state(TASK_RUNNING);                                           \
		__ret;                                                                       \
	})
