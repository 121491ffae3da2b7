// Notifier chains, and the die chain told of oopses, traps and NMIs.
//
// One insertion, one removal and one walk serve every kind of head; the
// kinds differ only in the locking around them (see <korvu/notifier.h>).
// Writers publish each link with release order and walkers read each link
// once, so a walker racing a change sees either the old or the new list;
// a removed block keeps its own next pointer, so a walker standing on it can
// still go on.
#include <arch/traps.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kdebug.h>
#include <korvu/kernel.h>
#include <korvu/notifier.h>
#include <korvu/rcupdate.h>
#include <trace/events/notifier.h>

DEFINE_TRACE(notifier_register, TP_PROTO(void *cb), TP_ARGS(cb))
DEFINE_TRACE(notifier_unregister, TP_PROTO(void *cb), TP_ARGS(cb))
DEFINE_TRACE(notifier_run, TP_PROTO(void *cb), TP_ARGS(cb))

/* Links a block in before the first block of lower priority, so equal
 * priorities run in registration order. The caller serialises changes. */
static int notifier_chain_register(struct notifier_block **nl, struct notifier_block *n, bool unique_priority)
{
	/* A block linked twice would close a loop: look along the whole chain,
	 * not only up to where the block would go. */
	for (struct notifier_block *p = *nl; p; p = p->next)
		if (WARN(p == n, "notifier callback %ps already registered", n->notifier_call))
			return -EEXIST;

	while (*nl) {
		if (n->priority > (*nl)->priority)
			break;
		if (unique_priority && n->priority == (*nl)->priority)
			return -EBUSY;
		nl = &(*nl)->next;
	}
	n->next = *nl;
	smp_store_release(nl, n);
	trace_notifier_register((void *)n->notifier_call);
	return 0;
}

static int notifier_chain_unregister(struct notifier_block **nl, struct notifier_block *n)
{
	for (; *nl; nl = &(*nl)->next) {
		if (*nl == n) {
			smp_store_release(nl, n->next);
			trace_notifier_unregister((void *)n->notifier_call);
			return 0;
		}
	}
	return -ENOENT;
}

/* Calls at most nr_to_call blocks (-1: all) until one sets the stop bit;
 * counts the calls made in *nr_calls when asked. Returns the last result. */
static int notifier_call_chain(struct notifier_block **nl, unsigned long val, void *v, int nr_to_call,
			       int *nr_calls)
{
	int ret = NOTIFY_DONE;
	struct notifier_block *nb = smp_load_acquire(nl);

	while (nb && nr_to_call) {
		/* Read first: the callback may unregister its own block. */
		struct notifier_block *next_nb = smp_load_acquire(&nb->next);

		trace_notifier_run((void *)nb->notifier_call);
		ret = nb->notifier_call(nb, val, v);
		if (nr_calls)
			(*nr_calls)++;
		if (ret & NOTIFY_STOP_MASK)
			break;
		nb = next_nb;
		nr_to_call--;
	}
	return ret;
}

/* Calls every block with val_up; if one stops the walk, tells the blocks
 * before it, which had accepted val_up, val_down (their results ignored). */
static int notifier_call_chain_robust(struct notifier_block **nl, unsigned long val_up, unsigned long val_down,
				      void *v)
{
	int nr = 0;
	int ret = notifier_call_chain(nl, val_up, v, -1, &nr);

	if (ret & NOTIFY_STOP_MASK)
		notifier_call_chain(nl, val_down, v, nr - 1, nullptr);
	return ret;
}

/* Before the scheduler runs, only one task exists: the blocking and SRCU
 * chains change their lists without their locks then. */
static bool notifier_booting(void) { return system_state == SYSTEM_BOOTING; }

extern "C" {

/* Atomic chains. */

static int atomic_register(struct atomic_notifier_head *nh, struct notifier_block *n, bool unique_priority)
{
	Guard<spinlock_t, IrqSave> guard(&nh->lock);

	return notifier_chain_register(&nh->head, n, unique_priority);
}

int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	return atomic_register(nh, n, false);
}

int atomic_notifier_chain_register_unique_prio(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	return atomic_register(nh, n, true);
}

int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	int ret;

	{
		Guard<spinlock_t, IrqSave> guard(&nh->lock);

		ret = notifier_chain_unregister(&nh->head, n);
	}
	/* Walkers inside an RCU section may still hold the block. */
	synchronize_rcu();
	return ret;
}

int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v)
{
	int ret;

	rcu_read_lock();
	ret = notifier_call_chain(&nh->head, val, v, -1, nullptr);
	rcu_read_unlock();
	return ret;
}

bool atomic_notifier_call_chain_is_empty(struct atomic_notifier_head *nh)
{
	return !rcu_access_pointer(nh->head);
}

/* Blocking chains. */

static int blocking_register(struct blocking_notifier_head *nh, struct notifier_block *n, bool unique_priority)
{
	int ret;

	if (unlikely(notifier_booting()))
		return notifier_chain_register(&nh->head, n, unique_priority);
	down_write(&nh->rwsem);
	ret = notifier_chain_register(&nh->head, n, unique_priority);
	up_write(&nh->rwsem);
	return ret;
}

int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *n)
{
	return blocking_register(nh, n, false);
}

int blocking_notifier_chain_register_unique_prio(struct blocking_notifier_head *nh, struct notifier_block *n)
{
	return blocking_register(nh, n, true);
}

int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *n)
{
	int ret;

	if (unlikely(notifier_booting()))
		return notifier_chain_unregister(&nh->head, n);
	down_write(&nh->rwsem);
	ret = notifier_chain_unregister(&nh->head, n);
	up_write(&nh->rwsem);
	return ret;
}

int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v)
{
	int ret;

	/* An empty chain costs no lock; a block registered meanwhile may be
	 * missed, as it would be a moment later. */
	if (!rcu_access_pointer(nh->head))
		return NOTIFY_DONE;
	down_read(&nh->rwsem);
	ret = notifier_call_chain(&nh->head, val, v, -1, nullptr);
	up_read(&nh->rwsem);
	return ret;
}

int blocking_notifier_call_chain_robust(struct blocking_notifier_head *nh, unsigned long val_up,
					unsigned long val_down, void *v)
{
	int ret;

	if (!rcu_access_pointer(nh->head))
		return NOTIFY_DONE;
	down_read(&nh->rwsem);
	ret = notifier_call_chain_robust(&nh->head, val_up, val_down, v);
	up_read(&nh->rwsem);
	return ret;
}

/* Raw chains: the caller does all the locking. */

int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *n)
{
	return notifier_chain_register(&nh->head, n, false);
}

int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *n)
{
	return notifier_chain_unregister(&nh->head, n);
}

int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v)
{
	return notifier_call_chain(&nh->head, val, v, -1, nullptr);
}

int raw_notifier_call_chain_robust(struct raw_notifier_head *nh, unsigned long val_up, unsigned long val_down,
				   void *v)
{
	return notifier_call_chain_robust(&nh->head, val_up, val_down, v);
}

/* SRCU chains. */

void srcu_init_notifier_head(struct srcu_notifier_head *nh)
{
	mutex_init(&nh->mutex);
	if (init_srcu_struct(&nh->srcu) < 0)
		BUG();
	nh->head = nullptr;
}

int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *n)
{
	int ret;

	if (unlikely(notifier_booting()))
		return notifier_chain_register(&nh->head, n, false);
	mutex_lock(&nh->mutex);
	ret = notifier_chain_register(&nh->head, n, false);
	mutex_unlock(&nh->mutex);
	return ret;
}

int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_block *n)
{
	int ret;

	/* Nobody can be inside the chain while booting: no wait either. */
	if (unlikely(notifier_booting()))
		return notifier_chain_unregister(&nh->head, n);
	mutex_lock(&nh->mutex);
	ret = notifier_chain_unregister(&nh->head, n);
	mutex_unlock(&nh->mutex);
	synchronize_srcu(&nh->srcu);
	return ret;
}

int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v)
{
	int ret;
	int idx = srcu_read_lock(&nh->srcu);

	ret = notifier_call_chain(&nh->head, val, v, -1, nullptr);
	srcu_read_unlock(&nh->srcu, idx);
	return ret;
}

/* The die chain. */

static ATOMIC_NOTIFIER_HEAD(die_chain);

int register_die_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&die_chain, nb);
}

int unregister_die_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&die_chain, nb);
}

/* Runs from NMIs and traps: a plain RCU walk, nothing that could sleep. */
int notify_die(enum die_val val, const char *str, struct pt_regs *regs, long err, int trap, int sig)
{
	struct die_args args = {
		.regs = regs,
		.str = str,
		.err = err,
		.trapnr = trap,
		.signr = sig,
	};

	return atomic_notifier_call_chain(&die_chain, val, &args);
}

} // extern "C"
