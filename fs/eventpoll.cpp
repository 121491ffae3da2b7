// epoll: instances, their items, event delivery and interest control.
//
// An instance (eventpoll) is an open file holding a tree of items, one
// per watched (file, descriptor) pair. Adding an item polls the file once
// with a table whose queueing function hooks an eppoll_entry on every
// wait queue the file names; from then on the file's wake-ups call
// ep_poll_callback, which puts the item on the ready list. Waiting and
// delivery look at the ready list only.
//
// Locks, outermost first: epnested_mutex (full loop and path checks),
// instance mtx (nested by depth when instances watch instances), a
// watched file's f_lock (its list of items, f_ep), instance lock (the
// ready and overflow lists, taken with interrupts off: callbacks run in
// any context, with the watched queue's lock held).
//
// Delivery detaches the ready list into a private transfer list (a
// "scan"); callbacks arriving meanwhile chain items on the overflow list,
// and the end of the scan merges both back. The sequence counter lets
// ep_events_available run without the lock and never answer "nothing"
// while a scan moves items.
//
// Lifetimes: an instance holds one reference for its file and one per
// item, so an item being torn down by its watched file's release can
// outlive the instance's file. Items and instances are freed after an RCU
// grace period: the upward walks and path checks read them under RCU.
#include <korvu/anon_inodes.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/eventpoll.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/hrtimer.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/mutex.h>
#include <korvu/percpu.h>
#include <korvu/pm_wakeup.h>
#include <korvu/poll.h>
#include <korvu/rbtree.h>
#include <korvu/rculist.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/user.h>
#include <korvu/seq_file.h>
#include <korvu/seqlock.h>
#include <korvu/signal.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/syscalls.h>
#include <korvu/sysctl.h>
#include <korvu/time.h>
#include <korvu/timekeeping.h>
#include <korvu/uaccess.h>
#include <korvu/wait.h>

#include "eventpoll_checks.h"

using epoll_checks::EP_MAX_NESTS;

/* Bits of an item's events that are requests, never reported. */
constexpr u32 EP_PRIVATE_BITS = EPOLLWAKEUP | EPOLLONESHOT | EPOLLET | EPOLLEXCLUSIVE;
constexpr u32 EPOLLINOUT_BITS = POLLIN | POLLOUT;
constexpr u32 EPOLLEXCLUSIVE_OK_BITS = EPOLLINOUT_BITS | POLLERR | POLLHUP | EPOLLWAKEUP | EPOLLET | EPOLLEXCLUSIVE;
static_assert(EPOLLEXCLUSIVE_OK_BITS == 0xB000001D);
/* A wake-up from the submission rings, passed on to the instance's own
 * pollers. */
constexpr u32 EPOLL_URING_WAKE = 0x08000000;
/* The largest count whose records fit in INT_MAX bytes. */
constexpr int EP_MAX_EVENTS = INT_MAX / (int)sizeof(struct epoll_event);
static_assert(EP_MAX_EVENTS == 178956970 && sizeof(struct epoll_event) == 12);
/* Below this, a socket's receive-queue number is no queue. */
constexpr unsigned int MIN_NAPI_ID = 8192;

/* No scan running (ovflist), not chained (an item's next), not listed
 * for the path check (the list's end). */
#define EP_UNACTIVE_PTR ((void *)-1L)

struct epoll_filefd {
	struct file *file; /* not referenced: the file's release removes the item */
	int fd;
};

/* One wait queue an item is hooked on. */
struct eppoll_entry {
	struct eppoll_entry *next;
	struct epitem *base;
	wait_queue_entry_t wait;
	/* Cleared, with release ordering, by a queue announcing its end. */
	wait_queue_head_t *whead;
};

struct epitem {
	union {
		struct rb_node rbn; /* in the instance's tree */
		struct rcu_head rcu; /* once freed */
	};
	struct list_head rdllink; /* self-linked: on no list */
	struct epitem *next;	  /* overflow chain; EP_UNACTIVE_PTR when off it */
	struct epoll_filefd ffd;
	bool dying; /* the watched file is being released */
	struct eppoll_entry *pwqlist;
	struct eventpoll *ep;
	struct hlist_node fllink; /* on the watched file's f_ep list */
	struct wakeup_source *ws; /* RCU: read by the callback */
	struct epoll_event event;
};

struct eventpoll {
	struct mutex mtx;
	wait_queue_head_t wq;	     /* epoll_wait callers, all exclusive */
	wait_queue_head_t poll_wait; /* pollers of the instance's own file */
	struct list_head rdllist;
	spinlock_t lock; /* rdllist, ovflist; interrupts off */
	seqcount_t seq;	 /* odd while a scan starts or ends */
	struct rb_root_cached rbr;
	struct epitem *ovflist;
	struct wakeup_source *ws;
	struct user_struct *user;
	struct file *file;
	u64 gen;
	struct hlist_head refs; /* items of instances that watch this one */
	u8 loop_check_depth;
	refcount_t refcount;
	struct rcu_head rcu;
	unsigned int napi_id;
	u32 busy_poll_usecs;
	u16 busy_poll_budget;
	bool prefer_busy_poll;
};

/* The head of a non-instance file's item list; f_ep points at epitems. */
struct epitems_head {
	struct hlist_head epitems;
	struct epitems_head *next; /* on tfile_check_list; NULL when not */
	struct file *file;	   /* referenced while listed */
};

/* The queueing table of an insertion; epi turns NULL once a wait entry
 * could not be allocated. */
struct ep_pqueue {
	poll_table pt;
	struct epitem *epi;
};

static struct kmem_cache *epi_cache;
static struct kmem_cache *pwq_cache;
static struct kmem_cache *ephead_cache;

extern "C" {
long max_user_watches;
}

/* Serialises insertions that need the full loop and path checks; guards
 * loop_check_gen, inserting_into and tfile_check_list. */
static DEFINE_MUTEX(epnested_mutex);
static u64 loop_check_gen;
static struct eventpoll *inserting_into;
static struct epitems_head *tfile_check_list = (struct epitems_head *)EP_UNACTIVE_PTR;

static const struct file_operations eventpoll_fops = {
	.llseek = noop_llseek,
	.poll = ep_eventpoll_poll,
	.unlocked_ioctl = ep_eventpoll_ioctl,
	.compat_ioctl = ep_eventpoll_ioctl,
	.release = ep_eventpoll_release,
	.show_fdinfo = ep_show_fdinfo,
};

static inline bool is_file_epoll(const struct file *f) { return f->f_op == &eventpoll_fops; }

static inline bool ep_is_linked(const struct epitem *epi) { return !list_empty(&epi->rdllink); }

static inline struct eppoll_entry *ep_pwq_from_wait(wait_queue_entry_t *p)
{
	return container_of(p, struct eppoll_entry, wait);
}

static inline struct epitem *ep_item_from_wait(wait_queue_entry_t *p) { return ep_pwq_from_wait(p)->base; }

/* A reference to the watched file unless it is already being released. */
static struct file *epi_fget(const struct epitem *epi)
{
	struct file *file = epi->ffd.file;

	if (!atomic_long_inc_not_zero(&file->f_count))
		return nullptr;
	return file;
}

static inline bool list_nonempty_careful(const struct list_head *head)
{
	return READ_ONCE(head->next) != head || READ_ONCE(head->prev) != head;
}

/* Lock-free: whether delivery may find something. */
static bool ep_events_available(struct eventpoll *ep)
{
	unsigned int seq = read_seqcount_begin(&ep->seq);

	if (list_nonempty_careful(&ep->rdllist) || READ_ONCE(ep->ovflist) != EP_UNACTIVE_PTR)
		return true;
	return read_seqcount_retry(&ep->seq, seq);
}

/* Until NAPI receive queues: no device polls its receive queue, so every
 * watched socket's sk_napi_id is 0, no queue is ever remembered (napi_id
 * stays 0) and there is none to busy-poll. */
static inline void ep_set_busy_poll_napi_id(struct epitem *epi) {}

static inline bool ep_busy_loop(struct eventpoll *ep)
{
	if (READ_ONCE(ep->napi_id) < MIN_NAPI_ID)
		return false;
	WRITE_ONCE(ep->napi_id, 0);
	return false;
}

/* ---- wake-up sources ---- */

static inline struct wakeup_source *ep_wakeup_source(struct epitem *epi) { return READ_ONCE(epi->ws); }

static inline bool ep_has_wakeup_source(struct epitem *epi) { return READ_ONCE(epi->ws) != nullptr; }

/* Caller holds the instance lock. */
static inline void ep_pm_stay_awake(struct epitem *epi) { __pm_stay_awake(ep_wakeup_source(epi)); }

static inline void ep_pm_stay_awake_rcu(struct epitem *epi)
{
	rcu_read_lock();
	struct wakeup_source *ws = rcu_dereference(epi->ws);
	if (ws)
		__pm_stay_awake(ws);
	rcu_read_unlock();
}

/* ---- scans ---- */

static void ep_start_scan(struct eventpoll *ep, struct list_head *txlist)
{
	spin_lock_irq(&ep->lock);
	write_seqcount_begin(&ep->seq);
	list_splice_init(&ep->rdllist, txlist);
	WRITE_ONCE(ep->ovflist, nullptr);
	write_seqcount_end(&ep->seq);
	spin_unlock_irq(&ep->lock);
}

static void ep_done_scan(struct eventpoll *ep, struct list_head *txlist)
{
	struct epitem *epi, *nepi;

	spin_lock_irq(&ep->lock);
	/* Newest first at the front each: the chain ends up in arrival
	 * order. Items still on the transfer list stay there. */
	for (nepi = READ_ONCE(ep->ovflist); (epi = nepi) != nullptr;
	     nepi = epi->next, epi->next = (struct epitem *)EP_UNACTIVE_PTR) {
		if (!ep_is_linked(epi)) {
			list_add(&epi->rdllink, &ep->rdllist);
			ep_pm_stay_awake(epi);
		}
	}
	write_seqcount_begin(&ep->seq);
	WRITE_ONCE(ep->ovflist, (struct epitem *)EP_UNACTIVE_PTR);
	list_splice(txlist, &ep->rdllist);
	write_seqcount_end(&ep->seq);
	__pm_relax(ep->ws);
	if (!list_empty(&ep->rdllist) && waitqueue_active(&ep->wq))
		wake_up(&ep->wq);
	spin_unlock_irq(&ep->lock);
}

/* How deep this processor is in a chain of instances waking the
 * instances that watch them: the wake of one instance's pollers runs the
 * callback of the instance above it, which wakes its own pollers with the
 * first queue's lock still held. The loop and depth checks keep such
 * chains short and acyclic, so each level's queue lock is its own
 * subclass of the one class all poll_wait queues share. */
static DEFINE_PER_CPU(unsigned int, ep_wake_depth);

/* Wakes the instance's own pollers, after the instance lock is dropped. */
static void ep_poll_safewake(struct eventpoll *ep, u32 pollflags)
{
	unsigned long flags;
	unsigned int depth;

	local_irq_save(flags);
	depth = __this_cpu_read(ep_wake_depth);
	spin_lock_nested(&ep->poll_wait.lock, depth);
	__this_cpu_write(ep_wake_depth, depth + 1);
	wake_up_locked_poll(&ep->poll_wait, POLLIN | pollflags);
	__this_cpu_write(ep_wake_depth, depth);
	spin_unlock(&ep->poll_wait.lock);
	local_irq_restore(flags);
}

/* ---- references ---- */

static void ep_get(struct eventpoll *ep) { refcount_inc(&ep->refcount); }

static void ep_free(struct eventpoll *ep)
{
	free_uid(ep->user);
	wakeup_source_unregister(ep->ws);
	kfree_rcu(ep, rcu);
}

/* Drops one reference; true when it was the last. */
static bool ep_refcount_dec_and_test(struct eventpoll *ep)
{
	if (!refcount_dec_and_test(&ep->refcount))
		return false;
	WARN_ON_ONCE(!RB_EMPTY_ROOT(&ep->rbr.rb_root));
	return true;
}

static void epi_rcu_free(struct rcu_head *head)
{
	struct epitem *epi = container_of(head, struct epitem, rcu);

	kmem_cache_free(epi_cache, epi);
}

static void free_ephead(struct epitems_head *head)
{
	if (head)
		kmem_cache_free(ephead_cache, head);
}

/* ---- unhooking and removal ---- */

static void ep_remove_wait_queue(struct eppoll_entry *pwq)
{
	wait_queue_head_t *whead;

	rcu_read_lock();
	/* A queue announcing its end clears whead and frees itself only
	 * after a grace period. */
	whead = __atomic_load_n(&pwq->whead, __ATOMIC_ACQUIRE);
	if (whead)
		remove_wait_queue(whead, &pwq->wait);
	rcu_read_unlock();
}

static void ep_unregister_pollwait(struct epitem *epi)
{
	struct eppoll_entry **p = &epi->pwqlist;
	struct eppoll_entry *pwq;

	while ((pwq = *p) != nullptr) {
		*p = pwq->next;
		ep_remove_wait_queue(pwq);
		kmem_cache_free(pwq_cache, pwq);
	}
}

/* Unlinks the item from its file's list; caller holds ep->mtx. */
static void ep_unlink_from_file(struct epitem *epi, struct file *file)
{
	struct epitems_head *to_free = nullptr;
	struct hlist_head *head;

	spin_lock(&file->f_lock);
	head = file->f_ep;
	if (head->first == &epi->fllink && !epi->fllink.next) {
		file->f_ep = nullptr;
		if (!is_file_epoll(file)) {
			struct epitems_head *v = container_of(head, struct epitems_head, epitems);
			/* A listed head is freed when it is unlisted. */
			if (!v->next)
				to_free = v;
		}
	}
	hlist_del_rcu(&epi->fllink);
	spin_unlock(&file->f_lock);
	free_ephead(to_free);
}

/* Takes the item out of the instance and frees it; caller holds ep->mtx.
 * The item's reference on the instance is left to the caller. */
static void ep_unlink_from_instance(struct eventpoll *ep, struct epitem *epi)
{
	rb_erase_cached(&epi->rbn, &ep->rbr);
	spin_lock_irq(&ep->lock);
	if (ep_is_linked(epi))
		list_del_init(&epi->rdllink);
	spin_unlock_irq(&ep->lock);
	wakeup_source_unregister(ep_wakeup_source(epi));
	/* Upward walks and path checks may still be looking at it. */
	call_rcu(&epi->rcu, epi_rcu_free);
	atomic_long_dec(&ep->user->epoll_watches);
}

extern "C" void ep_remove(struct eventpoll *ep, struct epitem *epi)
{
	struct file *file;

	lockdep_assert_held(&ep->mtx);
	ep_unregister_pollwait(epi);
	/* The file's release got there first and finishes the removal. */
	if (epi->dying)
		return;
	file = epi_fget(epi);
	if (!file)
		return;
	ep_unlink_from_file(epi, file);
	ep_unlink_from_instance(ep, epi);
	/* The instance's file holds another reference. */
	WARN_ON_ONCE(ep_refcount_dec_and_test(ep));
	fput(file);
}

/* ---- polling an item ---- */

static __poll_t __ep_eventpoll_poll(struct file *file, poll_table *wait, int depth);

extern "C" unsigned int ep_item_poll(const struct epitem *epi, poll_table *pt, int depth)
{
	struct file *file = epi_fget(epi);
	__poll_t res;

	if (!file)
		return 0;
	pt->_key = epi->event.events;
	if (!is_file_epoll(file))
		res = vfs_poll(file, pt);
	else
		res = __ep_eventpoll_poll(file, pt, depth);
	fput(file);
	return res & epi->event.events;
}

static __poll_t __ep_eventpoll_poll(struct file *file, poll_table *wait, int depth)
{
	struct eventpoll *ep = (struct eventpoll *)file->private_data;
	LIST_HEAD(txlist);
	struct epitem *epi, *tmp;
	poll_table pt;
	__poll_t res = 0;

	init_poll_funcptr(&pt, nullptr);
	poll_wait(file, &ep->poll_wait, wait);
	/* Pairs with the callback's test of poll_wait: either it sees this
	 * poller queued or this poller sees what it queued. */
	smp_mb();

	mutex_lock_nested(&ep->mtx, depth);
	ep_start_scan(ep, &txlist);
	list_for_each_entry_safe(epi, tmp, &txlist, rdllink) {
		if (ep_item_poll(epi, &pt, depth + 1)) {
			res = POLLIN | POLLRDNORM;
			break;
		}
		/* Queued by a callback but not ready for what was asked. */
		__pm_relax(ep_wakeup_source(epi));
		list_del_init(&epi->rdllink);
	}
	ep_done_scan(ep, &txlist);
	mutex_unlock(&ep->mtx);
	return res;
}

extern "C" unsigned int ep_eventpoll_poll(struct file *file, poll_table *wait)
{
	return __ep_eventpoll_poll(file, wait, 0);
}

/* ---- the wake-up callback ---- */

/* Caller holds ep->lock; true when the item was newly chained. */
static bool chain_epi(struct eventpoll *ep, struct epitem *epi)
{
	if (epi->next != EP_UNACTIVE_PTR)
		return false;
	epi->next = ep->ovflist;
	ep->ovflist = epi;
	return true;
}

extern "C" int ep_poll_callback(wait_queue_entry_t *wait, unsigned mode, int sync, void *key)
{
	struct epitem *epi = ep_item_from_wait(wait);
	struct eventpoll *ep = epi->ep;
	__poll_t pollflags = key_to_poll(key);
	unsigned long flags;
	int ewake = 0;
	bool pwake = false;

	spin_lock_irqsave(&ep->lock, flags);
	ep_set_busy_poll_napi_id(epi);

	/* A disabled one-shot item, or a change it did not ask about. */
	if (!(epi->event.events & ~EP_PRIVATE_BITS))
		goto out_unlock;
	if (pollflags && !(pollflags & epi->event.events))
		goto out_unlock;

	if (READ_ONCE(ep->ovflist) != EP_UNACTIVE_PTR) {
		if (chain_epi(ep, epi))
			ep_pm_stay_awake_rcu(epi);
	} else if (!ep_is_linked(epi)) {
		list_add_tail(&epi->rdllink, &ep->rdllist);
		ep_pm_stay_awake_rcu(epi);
	}

	if (waitqueue_active(&ep->wq)) {
		/* An exclusive item consumes the waker's exclusive wake-up
		 * only when it wants what changed. */
		if ((epi->event.events & EPOLLEXCLUSIVE) && !(pollflags & POLLFREE)) {
			switch (pollflags & EPOLLINOUT_BITS) {
			case POLLIN:
				if (epi->event.events & POLLIN)
					ewake = 1;
				break;
			case POLLOUT:
				if (epi->event.events & POLLOUT)
					ewake = 1;
				break;
			case 0:
				ewake = 1;
				break;
			}
		}
		if (sync & WF_SYNC)
			__wake_up_sync(&ep->wq, TASK_NORMAL);
		else
			wake_up(&ep->wq);
	}
	if (waitqueue_active(&ep->poll_wait))
		pwake = true;

out_unlock:
	spin_unlock_irqrestore(&ep->lock, flags);
	if (pwake)
		ep_poll_safewake(ep, pollflags & EPOLL_URING_WAKE);
	if (!(epi->event.events & EPOLLEXCLUSIVE))
		ewake = 1;
	if (pollflags & POLLFREE) {
		/* The queue is going: unhook now, and tell later removal to
		 * leave it alone. */
		list_del_init(&wait->entry);
		__atomic_store_n(&ep_pwq_from_wait(wait)->whead, (wait_queue_head_t *)nullptr, __ATOMIC_RELEASE);
	}
	return ewake;
}

extern "C" void ep_ptable_queue_proc(struct file *file, wait_queue_head_t *whead, poll_table *pt)
{
	struct ep_pqueue *epq = container_of(pt, struct ep_pqueue, pt);
	struct epitem *epi = epq->epi;
	struct eppoll_entry *pwq;

	/* An earlier entry could not be had: the insertion fails. */
	if (unlikely(!epi))
		return;
	pwq = (struct eppoll_entry *)kmem_cache_alloc(pwq_cache, GFP_KERNEL);
	if (unlikely(!pwq)) {
		epq->epi = nullptr;
		return;
	}
	init_waitqueue_func_entry(&pwq->wait, ep_poll_callback);
	pwq->whead = whead;
	pwq->base = epi;
	if (epi->event.events & EPOLLEXCLUSIVE)
		add_wait_queue_exclusive(whead, &pwq->wait);
	else
		add_wait_queue(whead, &pwq->wait);
	pwq->next = epi->pwqlist;
	epi->pwqlist = pwq;
}

/* ---- delivery ---- */

static int ep_send_events(struct eventpoll *ep, struct epoll_event __user *events, int maxevents)
{
	struct epitem *epi, *tmp;
	LIST_HEAD(txlist);
	poll_table pt;
	int res = 0;

	if (fatal_signal_pending(current))
		return -EINTR;

	init_poll_funcptr(&pt, nullptr);
	mutex_lock(&ep->mtx);
	ep_start_scan(ep, &txlist);

	list_for_each_entry_safe(epi, tmp, &txlist, rdllink) {
		struct wakeup_source *ws;
		__poll_t revents;

		if (res >= maxevents)
			break;
		ws = ep_wakeup_source(epi);
		if (ws) {
			if (ws->active)
				__pm_stay_awake(ep->ws);
			__pm_relax(ws);
		}
		list_del_init(&epi->rdllink);

		/* Readiness may have gone since the callback. */
		revents = ep_item_poll(epi, &pt, 1);
		if (!revents)
			continue;

		struct epoll_event ev = {.events = revents, .data = epi->event.data};
		if (copy_to_user(events, &ev, sizeof(ev))) {
			list_add(&epi->rdllink, &txlist);
			ep_pm_stay_awake(epi);
			if (!res)
				res = -EFAULT;
			break;
		}
		events++;
		res++;
		if (epi->event.events & EPOLLONESHOT) {
			epi->event.events &= EP_PRIVATE_BITS;
		} else if (!(epi->event.events & EPOLLET)) {
			/* Level-triggered: ready until a re-poll says not.
			 * Callbacks leave rdllist alone during the scan. */
			list_add_tail(&epi->rdllink, &ep->rdllist);
			ep_pm_stay_awake(epi);
		}
	}
	ep_done_scan(ep, &txlist);
	mutex_unlock(&ep->mtx);
	return res;
}

static int ep_autoremove_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int sync, void *key)
{
	int ret = default_wake_function(wq_entry, mode, sync, key);

	/* Unlinked on every wake-up, so the next change wakes the next
	 * waiter. */
	list_del_init(&wq_entry->entry);
	return ret;
}

static int ep_poll(struct eventpoll *ep, struct epoll_event __user *events, int maxevents,
		   struct timespec64 *timeout)
{
	bool timed_out = false, eavail;
	ktime_t expires, *to = nullptr;
	u64 slack = 0;

	if (timeout && (timeout->tv_sec | timeout->tv_nsec)) {
		slack = select_estimate_accuracy(timeout);
		to = &expires;
		*to = timespec64_to_ktime(*timeout);
	} else if (timeout) {
		/* A zero time-out never sleeps. */
		timed_out = true;
	}

	eavail = ep_events_available(ep);
	for (;;) {
		struct wait_queue_entry wait;

		if (eavail) {
			int res = ep_send_events(ep, events, maxevents);
			if (res)
				return res;
		}
		if (timed_out)
			return 0;
		eavail = ep_busy_loop(ep);
		if (eavail)
			continue;
		if (signal_pending(current))
			return -EINTR;

		init_wait(&wait);
		wait.func = ep_autoremove_wake_function;
		spin_lock_irq(&ep->lock);
		/* Set before the last test: a callback after it wakes the
		 * waiter. */
		__set_current_state(TASK_INTERRUPTIBLE);
		eavail = ep_events_available(ep);
		if (!eavail) {
			/* Newest waiter first, and only one per change. */
			wait.flags |= WQ_FLAG_EXCLUSIVE;
			__add_wait_queue(&ep->wq, &wait);
		}
		spin_unlock_irq(&ep->lock);

		if (!eavail)
			timed_out = !schedule_hrtimeout_range(to, slack, HRTIMER_MODE_ABS);
		__set_current_state(TASK_RUNNING);

		/* Woken or timed out: look again, in any case. */
		eavail = true;
		if (list_nonempty_careful(&wait.entry)) {
			spin_lock_irq(&ep->lock);
			/* A wake-up that came after the time-out unlinked the
			 * waiter: there are events to take. */
			if (timed_out)
				eavail = list_empty(&wait.entry);
			__remove_wait_queue(&ep->wq, &wait);
			spin_unlock_irq(&ep->lock);
		}
	}
}

/* ---- the instance file ---- */

static void ep_clear_and_put(struct eventpoll *ep)
{
	struct rb_node *rbp, *next;
	bool dispose;

	if (waitqueue_active(&ep->poll_wait))
		ep_poll_safewake(ep, 0);

	mutex_lock(&ep->mtx);
	/* Unhook everything first, so that no callback queues an item
	 * that is about to go. */
	for (rbp = rb_first_cached(&ep->rbr); rbp; rbp = rb_next(rbp)) {
		ep_unregister_pollwait(rb_entry(rbp, struct epitem, rbn));
		cond_resched();
	}
	next = rb_first_cached(&ep->rbr);
	while (next) {
		struct epitem *epi = rb_entry(next, struct epitem, rbn);

		next = rb_next(next);
		ep_remove(ep, epi);
		cond_resched();
	}
	dispose = ep_refcount_dec_and_test(ep);
	mutex_unlock(&ep->mtx);
	if (dispose)
		ep_free(ep);
}

extern "C" int ep_eventpoll_release(struct inode *inode, struct file *file)
{
	struct eventpoll *ep = (struct eventpoll *)file->private_data;

	if (ep)
		ep_clear_and_put(ep);
	return 0;
}

extern "C" void ep_show_fdinfo(struct seq_file *m, struct file *f)
{
	struct eventpoll *ep = (struct eventpoll *)f->private_data;

	mutex_lock(&ep->mtx);
	for (struct rb_node *rbp = rb_first_cached(&ep->rbr); rbp; rbp = rb_next(rbp)) {
		struct epitem *epi = rb_entry(rbp, struct epitem, rbn);
		struct inode *inode = file_inode(epi->ffd.file);

		seq_printf(m, "tfd: %8d events: %8x data: %16llx  pos:%lli ino:%lx sdev:%x\n", epi->ffd.fd,
			   epi->event.events, (unsigned long long)epi->event.data, (long long)epi->ffd.file->f_pos,
			   inode->i_ino, (unsigned int)inode->i_sb->s_dev);
		if (m->count == m->size)
			break;
	}
	mutex_unlock(&ep->mtx);
}

extern "C" long ep_eventpoll_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	void __user *uarg = (void __user *)arg;
	struct eventpoll *ep;
	struct epoll_params epoll_params;

	if (!is_file_epoll(file))
		return -EINVAL;
	ep = (struct eventpoll *)file->private_data;
	switch (cmd) {
	case EPIOCSPARAMS:
		if (copy_from_user(&epoll_params, uarg, sizeof(epoll_params)))
			return -EFAULT;
		if (epoll_params.__pad)
			return -EINVAL;
		if (epoll_params.busy_poll_usecs > S32_MAX)
			return -EINVAL;
		if (epoll_params.prefer_busy_poll > 1)
			return -EINVAL;
		if (epoll_params.busy_poll_budget > 64 && !capable(CAP_NET_ADMIN))
			return -EPERM;
		WRITE_ONCE(ep->busy_poll_usecs, epoll_params.busy_poll_usecs);
		WRITE_ONCE(ep->busy_poll_budget, epoll_params.busy_poll_budget);
		WRITE_ONCE(ep->prefer_busy_poll, epoll_params.prefer_busy_poll);
		return 0;
	case EPIOCGPARAMS:
		memset(&epoll_params, 0, sizeof(epoll_params));
		epoll_params.busy_poll_usecs = READ_ONCE(ep->busy_poll_usecs);
		epoll_params.busy_poll_budget = READ_ONCE(ep->busy_poll_budget);
		epoll_params.prefer_busy_poll = READ_ONCE(ep->prefer_busy_poll);
		if (copy_to_user(uarg, &epoll_params, sizeof(epoll_params)))
			return -EFAULT;
		return 0;
	default:
		return -EINVAL;
	}
}


/* ---- the item tree ---- */

static inline int ep_cmp_ffd(struct file *f1, int fd1, struct file *f2, int fd2)
{
	return (f1 > f2 ? 1 : (f1 < f2 ? -1 : fd1 - fd2));
}

static struct epitem *ep_find(struct eventpoll *ep, struct file *file, int fd)
{
	for (struct rb_node *rbp = ep->rbr.rb_root.rb_node; rbp;) {
		struct epitem *epi = rb_entry(rbp, struct epitem, rbn);
		int kcmp = ep_cmp_ffd(file, fd, epi->ffd.file, epi->ffd.fd);

		if (kcmp > 0)
			rbp = rbp->rb_right;
		else if (kcmp < 0)
			rbp = rbp->rb_left;
		else
			return epi;
	}
	return nullptr;
}

static void ep_rbtree_insert(struct eventpoll *ep, struct epitem *epi)
{
	struct rb_node **p = &ep->rbr.rb_root.rb_node, *parent = nullptr;
	bool leftmost = true;

	while (*p) {
		struct epitem *epic = rb_entry(*p, struct epitem, rbn);

		parent = *p;
		if (ep_cmp_ffd(epi->ffd.file, epi->ffd.fd, epic->ffd.file, epic->ffd.fd) > 0) {
			p = &parent->rb_right;
			leftmost = false;
		} else {
			p = &parent->rb_left;
		}
	}
	rb_link_node(&epi->rbn, parent, p);
	rb_insert_color_cached(&epi->rbn, &ep->rbr, leftmost);
}

extern "C" struct file *get_epoll_tfile_raw_ptr(struct file *file, int tfd, unsigned long toff)
{
	struct file *file_raw = nullptr;
	struct eventpoll *ep;

	if (!is_file_epoll(file))
		return (struct file *)ERR_PTR(-EINVAL);
	ep = (struct eventpoll *)file->private_data;
	mutex_lock(&ep->mtx);
	for (struct rb_node *rbp = rb_first_cached(&ep->rbr); rbp; rbp = rb_next(rbp)) {
		struct epitem *epi = rb_entry(rbp, struct epitem, rbn);

		if (epi->ffd.fd == tfd) {
			if (toff == 0) {
				file_raw = epi->ffd.file;
				break;
			}
			toff--;
		}
		cond_resched();
	}
	mutex_unlock(&ep->mtx);
	return file_raw ? file_raw : (struct file *)ERR_PTR(-ENOENT);
}

/* ---- loop and path checks ---- */

/* Queues a non-instance file for the path check; caller holds
 * epnested_mutex. */
static void list_file(struct file *file)
{
	struct epitems_head *head = container_of(file->f_ep, struct epitems_head, epitems);

	if (head->next)
		return;
	if (!atomic_long_inc_not_zero(&file->f_count))
		return;
	head->file = file;
	head->next = tfile_check_list;
	tfile_check_list = head;
}

static void unlist_file(struct epitems_head *head)
{
	struct file *file = head->file;
	struct epitems_head *to_free = nullptr;

	spin_lock(&file->f_lock);
	head->next = nullptr;
	head->file = nullptr;
	/* The last item went while the head was listed. */
	if (hlist_empty(&head->epitems) && file->f_ep != &head->epitems)
		to_free = head;
	spin_unlock(&file->f_lock);
	free_ephead(to_free);
	fput(file);
}

static void clear_tfile_check_list(void)
{
	rcu_read_lock();
	while (tfile_check_list != EP_UNACTIVE_PTR) {
		struct epitems_head *head = tfile_check_list;

		tfile_check_list = head->next;
		unlist_file(head);
	}
	rcu_read_unlock();
}

/* The checks' view of the real instances. */
struct KernelGraph {
	using ep_t = struct eventpoll *;
	using head_t = struct hlist_head *;
	using file_t = struct file *;

	bool visited(ep_t ep) const { return ep->gen == loop_check_gen; }
	int cached_depth(ep_t ep) const { return ep->loop_check_depth; }
	void stamp(ep_t ep) { ep->gen = loop_check_gen; }
	void set_depth(ep_t ep, int depth) { ep->loop_check_depth = (u8)depth; }
	void lock(ep_t ep, int depth) { mutex_lock_nested(&ep->mtx, depth + 1); }
	void unlock(ep_t ep) { mutex_unlock(&ep->mtx); }
	ep_t inserting_into() const { return ::inserting_into; }
	template <typename F> void for_each_watched(ep_t ep, F fn)
	{
		for (struct rb_node *rbp = rb_first_cached(&ep->rbr); rbp; rbp = rb_next(rbp)) {
			struct file *file = rb_entry(rbp, struct epitem, rbn)->ffd.file;
			ep_t sub = is_file_epoll(file) ? (ep_t)file->private_data : nullptr;
			if (!fn(sub, file))
				break;
		}
	}
	void list_file(file_t file) { ::list_file(file); }
	void up_begin() { rcu_read_lock(); }
	void up_end() { rcu_read_unlock(); }
	head_t refs(ep_t ep) { return &ep->refs; }
	bool empty(head_t head) const { return hlist_empty(head); }
	template <typename F> void for_each_watcher(head_t head, F fn)
	{
		struct epitem *epi;

		hlist_for_each_entry_rcu(epi, head, fllink) {
			if (!fn(epi->ep))
				break;
		}
	}
};

static bool ep_loop_check(struct eventpoll *ep, struct eventpoll *to)
{
	KernelGraph g;
	bool ok;

	inserting_into = ep;
	ok = epoll_checks::loop_check(g, ep, to);
	return ok;
}

static int reverse_path_check(void)
{
	KernelGraph g;

	for (struct epitems_head *p = tfile_check_list; p != EP_UNACTIVE_PTR; p = p->next) {
		bool ok;

		rcu_read_lock();
		ok = epoll_checks::reverse_path_check_one(g, &p->epitems);
		rcu_read_unlock();
		if (!ok)
			return -1;
	}
	return 0;
}

/* ---- interest control ---- */

extern "C" int ep_create_wakeup_source(struct epitem *epi)
{
	struct name_snapshot n;
	struct wakeup_source *ws;

	if (!epi->ep->ws) {
		epi->ep->ws = wakeup_source_register(nullptr, "eventpoll");
		if (!epi->ep->ws)
			return -ENOMEM;
	}
	take_dentry_name_snapshot(&n, epi->ffd.file->f_path.dentry);
	ws = wakeup_source_register(nullptr, (const char *)n.name.name);
	release_dentry_name_snapshot(&n);
	if (!ws)
		return -ENOMEM;
	rcu_assign_pointer(epi->ws, ws);
	return 0;
}

extern "C" void ep_destroy_wakeup_source(struct epitem *epi)
{
	struct wakeup_source *ws = ep_wakeup_source(epi);

	WRITE_ONCE(epi->ws, nullptr);
	/* The callback reads the pointer under RCU. */
	synchronize_rcu();
	wakeup_source_unregister(ws);
}

/* Links the item into its file's list, allocating the list head on the
 * first item of a non-instance file. */
static int attach_epitem(struct file *file, struct epitem *epi)
{
	struct epitems_head *to_free = nullptr;
	struct hlist_head *head = nullptr;

	if (is_file_epoll(file)) {
		head = &((struct eventpoll *)file->private_data)->refs;
	} else if (!READ_ONCE(file->f_ep)) {
	allocate:
		to_free = (struct epitems_head *)kmem_cache_zalloc(ephead_cache, GFP_KERNEL);
		if (!to_free)
			return -ENOMEM;
		head = &to_free->epitems;
	}
	spin_lock(&file->f_lock);
	if (!file->f_ep) {
		if (unlikely(!head)) {
			spin_unlock(&file->f_lock);
			goto allocate;
		}
		file->f_ep = head;
		to_free = nullptr;
	}
	hlist_add_head_rcu(&epi->fllink, file->f_ep);
	spin_unlock(&file->f_lock);
	free_ephead(to_free);
	return 0;
}

/* After an insertion or change: an item found ready goes on the ready
 * list, and whoever waits for the instance hears of it. */
static void ep_queue_ready(struct eventpoll *ep, struct epitem *epi, bool ready)
{
	bool pwake = false;

	spin_lock_irq(&ep->lock);
	ep_set_busy_poll_napi_id(epi);
	if (ready && !ep_is_linked(epi)) {
		list_add_tail(&epi->rdllink, &ep->rdllist);
		ep_pm_stay_awake(epi);
		if (waitqueue_active(&ep->wq))
			wake_up(&ep->wq);
		if (waitqueue_active(&ep->poll_wait))
			pwake = true;
	}
	spin_unlock_irq(&ep->lock);
	if (pwake)
		ep_poll_safewake(ep, 0);
}

static int ep_insert(struct eventpoll *ep, const struct epoll_event *event, struct file *tfile, int fd,
		     bool full_check)
{
	struct eventpoll *tep = is_file_epoll(tfile) ? (struct eventpoll *)tfile->private_data : nullptr;
	struct ep_pqueue epq;
	struct epitem *epi;
	__poll_t revents;
	int error;

	if (atomic_long_read(&ep->user->epoll_watches) >= max_user_watches)
		return -ENOSPC;
	atomic_long_inc(&ep->user->epoll_watches);

	epi = (struct epitem *)kmem_cache_zalloc(epi_cache, GFP_KERNEL);
	if (!epi) {
		atomic_long_dec(&ep->user->epoll_watches);
		return -ENOMEM;
	}
	INIT_LIST_HEAD(&epi->rdllink);
	epi->ep = ep;
	epi->ffd.file = tfile;
	epi->ffd.fd = fd;
	epi->event = *event;
	epi->next = (struct epitem *)EP_UNACTIVE_PTR;

	if (tep)
		mutex_lock_nested(&tep->mtx, 1);
	if (unlikely(attach_epitem(tfile, epi) < 0)) {
		if (tep)
			mutex_unlock(&tep->mtx);
		kmem_cache_free(epi_cache, epi);
		atomic_long_dec(&ep->user->epoll_watches);
		return -ENOMEM;
	}
	if (full_check && !tep)
		list_file(tfile);
	ep_rbtree_insert(ep, epi);
	if (tep)
		mutex_unlock(&tep->mtx);

	ep_get(ep);

	if (unlikely(full_check && reverse_path_check())) {
		ep_remove(ep, epi);
		return -EINVAL;
	}
	if (epi->event.events & EPOLLWAKEUP) {
		error = ep_create_wakeup_source(epi);
		if (error) {
			ep_remove(ep, epi);
			return error;
		}
	}

	epq.epi = epi;
	init_poll_funcptr(&epq.pt, ep_ptable_queue_proc);
	revents = ep_item_poll(epi, &epq.pt, 1);
	if (unlikely(!epq.epi)) {
		ep_remove(ep, epi);
		return -ENOMEM;
	}

	ep_queue_ready(ep, epi, revents != 0);
	return 0;
}

static int ep_modify(struct eventpoll *ep, struct epitem *epi, const struct epoll_event *event)
{
	poll_table pt;

	init_poll_funcptr(&pt, nullptr);
	epi->event.events = event->events;
	epi->event.data = event->data;
	if (epi->event.events & EPOLLWAKEUP) {
		if (!ep_has_wakeup_source(epi))
			ep_create_wakeup_source(epi);
	} else if (ep_has_wakeup_source(epi)) {
		ep_destroy_wakeup_source(epi);
	}
	/* Pairs with the callback's reading of the events: either it sees
	 * the new ones or the poll below sees its change. */
	smp_mb();

	if (ep_item_poll(epi, &pt, 1))
		ep_queue_ready(ep, epi, true);
	return 0;
}

static inline bool ep_op_has_event(int op) { return op != EPOLL_CTL_DEL; }

static int epoll_mutex_lock(struct mutex *mutex, bool nonblock)
{
	if (!nonblock) {
		mutex_lock(mutex);
		return 0;
	}
	return mutex_trylock(mutex) ? 0 : -EAGAIN;
}

extern "C" int do_epoll_ctl(int epfd, int op, int fd, struct epoll_event *epds, bool nonblock)
{
	struct eventpoll *ep, *tep = nullptr;
	bool full_check = false;
	struct epitem *epi;
	struct file *file, *tfile;
	struct fd f, tf;
	int error;

	f = fdget((unsigned int)epfd);
	if (fd_empty(f))
		return -EBADF;
	tf = fdget((unsigned int)fd);
	error = -EBADF;
	if (fd_empty(tf))
		goto out_fput;
	file = fd_file(f);
	tfile = fd_file(tf);

	error = -EPERM;
	if (!tfile->f_op->poll)
		goto out_tfput;

	/* Without the capability the flag is dropped, not refused. */
	if (ep_op_has_event(op) && (epds->events & EPOLLWAKEUP) && !capable(CAP_BLOCK_SUSPEND))
		epds->events &= ~EPOLLWAKEUP;

	error = -EINVAL;
	if (file == tfile || !is_file_epoll(file))
		goto out_tfput;
	if (ep_op_has_event(op) && (epds->events & EPOLLEXCLUSIVE)) {
		if (op == EPOLL_CTL_MOD)
			goto out_tfput;
		if (op == EPOLL_CTL_ADD && (is_file_epoll(tfile) || (epds->events & ~EPOLLEXCLUSIVE_OK_BITS)))
			goto out_tfput;
	}

	ep = (struct eventpoll *)file->private_data;
	error = epoll_mutex_lock(&ep->mtx, nonblock);
	if (error)
		goto out_tfput;
	if (op == EPOLL_CTL_ADD) {
		if (READ_ONCE(file->f_ep) || ep->gen == loop_check_gen || is_file_epoll(tfile)) {
			mutex_unlock(&ep->mtx);
			error = epoll_mutex_lock(&epnested_mutex, nonblock);
			if (error)
				goto out_tfput;
			loop_check_gen++;
			full_check = true;
			if (is_file_epoll(tfile)) {
				tep = (struct eventpoll *)tfile->private_data;
				error = -ELOOP;
				if (!ep_loop_check(ep, tep))
					goto out_checks;
			}
			error = epoll_mutex_lock(&ep->mtx, nonblock);
			if (error)
				goto out_checks;
		}
	}

	epi = ep_find(ep, tfile, fd);
	error = -EINVAL;
	switch (op) {
	case EPOLL_CTL_ADD:
		if (!epi) {
			epds->events |= POLLERR | POLLHUP;
			error = ep_insert(ep, epds, tfile, fd, full_check);
		} else {
			error = -EEXIST;
		}
		break;
	case EPOLL_CTL_DEL:
		if (epi) {
			ep_remove(ep, epi);
			error = 0;
		} else {
			error = -ENOENT;
		}
		break;
	case EPOLL_CTL_MOD:
		if (epi) {
			if (!(epi->event.events & EPOLLEXCLUSIVE)) {
				epds->events |= POLLERR | POLLHUP;
				error = ep_modify(ep, epi, epds);
			}
		} else {
			error = -ENOENT;
		}
		break;
	}
	mutex_unlock(&ep->mtx);

out_checks:
	if (full_check) {
		clear_tfile_check_list();
		loop_check_gen++;
		mutex_unlock(&epnested_mutex);
	}
out_tfput:
	fdput(tf);
out_fput:
	fdput(f);
	return error;
}

extern "C" void eventpoll_release_file(struct file *file)
{
	spin_lock(&file->f_lock);
	while (file->f_ep && file->f_ep->first) {
		struct epitem *epi = hlist_entry(file->f_ep->first, struct epitem, fllink);
		struct eventpoll *ep = epi->ep;
		bool dispose;

		/* A concurrent ep_remove now leaves the rest to this release. */
		epi->dying = true;
		spin_unlock(&file->f_lock);

		mutex_lock(&ep->mtx);
		ep_unregister_pollwait(epi);
		ep_unlink_from_file(epi, file);
		ep_unlink_from_instance(ep, epi);
		dispose = ep_refcount_dec_and_test(ep);
		mutex_unlock(&ep->mtx);
		if (dispose)
			ep_free(ep);
		spin_lock(&file->f_lock);
	}
	spin_unlock(&file->f_lock);
}

/* ---- creation and the system calls ---- */

static int ep_alloc(struct eventpoll **pep)
{
	struct eventpoll *ep = (struct eventpoll *)kzalloc(sizeof(*ep), GFP_KERNEL);

	if (unlikely(!ep))
		return -ENOMEM;
	mutex_init(&ep->mtx);
	spin_lock_init(&ep->lock);
	seqcount_init(&ep->seq);
	init_waitqueue_head(&ep->wq);
	init_waitqueue_head(&ep->poll_wait);
	INIT_LIST_HEAD(&ep->rdllist);
	ep->rbr = RB_ROOT_CACHED;
	ep->ovflist = (struct epitem *)EP_UNACTIVE_PTR;
	ep->user = get_uid(current_user());
	refcount_set(&ep->refcount, 1);
	*pep = ep;
	return 0;
}

extern "C" int do_epoll_create(int flags)
{
	struct eventpoll *ep = nullptr;
	struct file *file;
	int error, fd;

	static_assert(EPOLL_CLOEXEC == O_CLOEXEC);
	if (flags & ~EPOLL_CLOEXEC)
		return -EINVAL;
	error = ep_alloc(&ep);
	if (error < 0)
		return error;
	fd = get_unused_fd_flags(O_RDWR | (flags & O_CLOEXEC));
	if (fd < 0) {
		error = fd;
		goto out_free_ep;
	}
	file = anon_inode_getfile("[eventpoll]", &eventpoll_fops, ep, O_RDWR | (flags & O_CLOEXEC));
	if (IS_ERR(file)) {
		error = (int)PTR_ERR(file);
		goto out_free_fd;
	}
	ep->file = file;
	fd_install((unsigned int)fd, file);
	return fd;

out_free_fd:
	put_unused_fd((unsigned int)fd);
out_free_ep:
	ep_clear_and_put(ep);
	return error;
}

extern "C" int do_epoll_wait(int epfd, struct epoll_event __user *events, int maxevents, struct timespec64 *to)
{
	struct fd f;
	int ret;

	if (maxevents <= 0 || maxevents > EP_MAX_EVENTS)
		return -EINVAL;
	if (!access_ok(events, (size_t)maxevents * sizeof(struct epoll_event)))
		return -EFAULT;
	f = fdget((unsigned int)epfd);
	if (fd_empty(f))
		return -EBADF;
	if (!is_file_epoll(fd_file(f)))
		ret = -EINVAL;
	else
		ret = ep_poll((struct eventpoll *)fd_file(f)->private_data, events, maxevents, to);
	fdput(f);
	return ret;
}

/* The absolute monotonic end of a time-out in milliseconds; NULL for none
 * (negative), {0, 0} for "do not wait". */
static struct timespec64 *ep_timeout_to_timespec(struct timespec64 *to, long ms)
{
	struct timespec64 now;

	if (ms < 0)
		return nullptr;
	if (!ms) {
		to->tv_sec = 0;
		to->tv_nsec = 0;
		return to;
	}
	to->tv_sec = ms / MSEC_PER_SEC;
	to->tv_nsec = NSEC_PER_MSEC * (ms % MSEC_PER_SEC);
	ktime_get_ts64(&now);
	*to = timespec64_add_safe(now, *to);
	return to;
}

static int do_epoll_pwait(int epfd, struct epoll_event __user *events, int maxevents, struct timespec64 *to,
			  const sigset_t __user *sigmask, size_t sigsetsize)
{
	int error = set_user_sigmask(sigmask, sigsetsize);

	if (error)
		return error;
	error = do_epoll_wait(epfd, events, maxevents, to);
	/* After -EINTR the handler runs on the temporary mask. */
	restore_saved_sigmask_unless(error == -EINTR);
	return error;
}

SYSCALL_DEFINE1(epoll_create1, int, flags) { return do_epoll_create(flags); }

SYSCALL_DEFINE1(epoll_create, int, size)
{
	if (size <= 0)
		return -EINVAL;
	return do_epoll_create(0);
}

SYSCALL_DEFINE4(epoll_ctl, int, epfd, int, op, int, fd, struct epoll_event __user *, event)
{
	struct epoll_event epds;

	if (ep_op_has_event(op) && copy_from_user(&epds, event, sizeof(epds)))
		return -EFAULT;
	return do_epoll_ctl(epfd, op, fd, &epds, false);
}

SYSCALL_DEFINE4(epoll_wait, int, epfd, struct epoll_event __user *, events, int, maxevents, int, timeout)
{
	struct timespec64 to;

	return do_epoll_wait(epfd, events, maxevents, ep_timeout_to_timespec(&to, timeout));
}

SYSCALL_DEFINE6(epoll_pwait, int, epfd, struct epoll_event __user *, events, int, maxevents, int, timeout,
		const sigset_t __user *, sigmask, size_t, sigsetsize)
{
	struct timespec64 to;

	return do_epoll_pwait(epfd, events, maxevents, ep_timeout_to_timespec(&to, timeout), sigmask, sigsetsize);
}

SYSCALL_DEFINE6(epoll_pwait2, int, epfd, struct epoll_event __user *, events, int, maxevents,
		const struct __kernel_timespec __user *, timeout, const sigset_t __user *, sigmask, size_t,
		sigsetsize)
{
	struct timespec64 ts, *to = nullptr;

	if (timeout) {
		if (get_timespec64(&ts, timeout))
			return -EFAULT;
		to = &ts;
		if (poll_select_set_timeout(to, ts.tv_sec, ts.tv_nsec))
			return -EINVAL;
	}
	return do_epoll_pwait(epfd, events, maxevents, to, sigmask, sigsetsize);
}

/* The event records (packed, 12 bytes), the 64-bit time-out and the
 * signal set have one layout in both modes. */
extern "C" long __ia32_compat_sys_epoll_pwait2(const struct pt_regs *regs) { return __ia32_sys_epoll_pwait2(regs); }

/* ---- start-up ---- */

static const struct ctl_table epoll_table[] = {
	{
		.procname = "max_user_watches",
		.data = &max_user_watches,
		.maxlen = sizeof(max_user_watches),
		.mode = 0644,
		.proc_handler = proc_doulongvec_minmax,
		.extra1 = SYSCTL_LONG_ZERO,
		.extra2 = SYSCTL_LONG_MAX,
	},
};

extern "C" int eventpoll_init(void)
{
	/* 4% of low memory, at 184 bytes per item with one wait entry. */
	max_user_watches = (long)((totalram_pages() / 25) << PAGE_SHIFT) / 184;

	epi_cache = kmem_cache_create("eventpoll_epi", sizeof(struct epitem), 0,
				      SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	pwq_cache = kmem_cache_create("eventpoll_pwq", sizeof(struct eppoll_entry), 0, SLAB_PANIC | SLAB_ACCOUNT,
				      nullptr);
	ephead_cache = kmem_cache_create("ep_head", sizeof(struct epitems_head), 0, SLAB_PANIC | SLAB_ACCOUNT,
					 nullptr);
	register_sysctl_init("fs/epoll", epoll_table);
	return 0;
}
fs_initcall(eventpoll_init);
