// Lists with reference-counted nodes.
//
// Every link change and dead mark happens under the list's k_lock. A node
// leaves the list when its last reference goes (klist_release, run with
// k_lock held); the list's put callback then runs without the lock.
// Removers that must know the node is gone wait on a global list of
// waiters, protected by klist_remove_lock, which nests inside k_lock.
#include <arch/processor.h>
#include <korvu/bug.h>
#include <korvu/klist.h>
#include <korvu/sched.h>

namespace {

/* A remover waiting for its node to be released. The waiter lives on the
 * remover's stack. */
struct klist_waiter {
	struct list_head list;
	struct klist_node *node;
	/* The waiting task, woken on release. */
	struct task_struct *process;
	int woken;
};

LIST_HEAD(klist_remove_waiters);
DEFINE_SPINLOCK(klist_remove_lock);

constexpr unsigned long KNODE_DEAD = 1UL;
constexpr unsigned long KNODE_KLIST_MASK = ~KNODE_DEAD;

struct klist *knode_klist(struct klist_node *knode)
{
	return (struct klist *)((unsigned long)knode->n_klist & KNODE_KLIST_MASK);
}

bool knode_dead(struct klist_node *knode) { return (unsigned long)knode->n_klist & KNODE_DEAD; }

void knode_set_klist(struct klist_node *knode, struct klist *klist)
{
	/* Single stores: klist_node_attached reads the owner without the lock. */
	WRITE_ONCE(knode->n_klist, klist);
	/* No knode deserves to start its life dead. */
	WARN_ON(knode_dead(knode));
}

void knode_kill(struct klist_node *knode)
{
	/* And no knode deserves to die twice. */
	WARN_ON(knode_dead(knode));
	WRITE_ONCE(knode->n_klist, (void *)((unsigned long)knode->n_klist | KNODE_DEAD));
}

void klist_node_init(struct klist *k, struct klist_node *n)
{
	knode_set_klist(n, k);
	INIT_LIST_HEAD(&n->n_node);
	kref_init(&n->n_ref);
	if (k->get)
		k->get(n);
}

void add_head(struct klist *k, struct klist_node *n)
{
	Guard<spinlock_t> guard(&k->k_lock);
	list_add(&n->n_node, &k->k_list);
}

void add_tail(struct klist *k, struct klist_node *n)
{
	Guard<spinlock_t> guard(&k->k_lock);
	list_add_tail(&n->n_node, &k->k_list);
}

/* The last reference went; the owning list's k_lock is held. */
void klist_release(struct kref *kref)
{
	struct klist_waiter *waiter, *tmp;
	struct klist_node *n = container_of(kref, struct klist_node, n_ref);

	WARN_ON(!knode_dead(n));
	list_del(&n->n_node);
	/* Detach before waking removers: a woken remover owns the node again
	 * (it may add it anew or free it), so nothing below may touch it. */
	knode_set_klist(n, nullptr);

	spin_lock(&klist_remove_lock);
	list_for_each_entry_safe(waiter, tmp, &klist_remove_waiters, list) {
		if (waiter->node != n)
			continue;

		struct task_struct *process = waiter->process;

		list_del(&waiter->list);
		/* The waiter may return (and its stack frame vanish) as soon
		 * as it sees this; it cannot run before the wake-up below while
		 * this processor holds the lock. */
		__atomic_store_n(&waiter->woken, 1, __ATOMIC_SEQ_CST);
		wake_up_process(process);
	}
	spin_unlock(&klist_remove_lock);
}

/* Drops one reference; true when that released the node. */
int klist_dec_and_del(struct klist_node *n) { return kref_put(&n->n_ref, klist_release); }

void klist_put(struct klist_node *n, bool kill)
{
	struct klist *k = knode_klist(n);
	void (*put)(struct klist_node *) = k->put;

	spin_lock(&k->k_lock);
	if (kill)
		knode_kill(n);
	if (!klist_dec_and_del(n))
		put = nullptr;
	spin_unlock(&k->k_lock);
	if (put)
		put(n);
}

struct klist_node *to_klist_node(struct list_head *n) { return container_of(n, struct klist_node, n_node); }

/* Moves the iterator to the next live node in either direction, dropping
 * its reference on the node it leaves and taking one on the node it finds. */
struct klist_node *klist_step(struct klist_iter *i, bool forward)
{
	void (*put)(struct klist_node *) = i->i_klist->put;
	struct klist_node *last = i->i_cur;
	struct list_head *head = &i->i_klist->k_list;
	struct klist_node *n;
	unsigned long flags;

	spin_lock_irqsave(&i->i_klist->k_lock, flags);

	if (last) {
		/* Read the link before dropping the reference that keeps it. */
		n = to_klist_node(forward ? last->n_node.next : last->n_node.prev);
		if (!klist_dec_and_del(last))
			put = nullptr;
	} else {
		n = to_klist_node(forward ? head->next : head->prev);
	}

	i->i_cur = nullptr;
	while (n != to_klist_node(head)) {
		if (likely(!knode_dead(n))) {
			kref_get(&n->n_ref);
			i->i_cur = n;
			break;
		}
		n = to_klist_node(forward ? n->n_node.next : n->n_node.prev);
	}

	spin_unlock_irqrestore(&i->i_klist->k_lock, flags);

	if (put && last)
		put(last);
	return i->i_cur;
}

} // namespace

extern "C" {

void klist_init(struct klist *k, void (*get)(struct klist_node *),
		void (*put)(struct klist_node *))
{
	INIT_LIST_HEAD(&k->k_list);
	spin_lock_init(&k->k_lock);
	k->get = get;
	k->put = put;
}

void klist_add_head(struct klist_node *n, struct klist *k)
{
	klist_node_init(k, n);
	add_head(k, n);
}

void klist_add_tail(struct klist_node *n, struct klist *k)
{
	klist_node_init(k, n);
	add_tail(k, n);
}

void klist_add_behind(struct klist_node *n, struct klist_node *pos)
{
	struct klist *k = knode_klist(pos);

	klist_node_init(k, n);
	Guard<spinlock_t> guard(&k->k_lock);
	list_add(&n->n_node, &pos->n_node);
}

void klist_add_before(struct klist_node *n, struct klist_node *pos)
{
	struct klist *k = knode_klist(pos);

	klist_node_init(k, n);
	Guard<spinlock_t> guard(&k->k_lock);
	list_add_tail(&n->n_node, &pos->n_node);
}

void klist_del(struct klist_node *n) { klist_put(n, true); }

void klist_remove(struct klist_node *n)
{
	struct klist_waiter waiter;

	waiter.node = n;
	waiter.process = current;
	waiter.woken = 0;

	spin_lock(&klist_remove_lock);
	list_add(&waiter.list, &klist_remove_waiters);
	spin_unlock(&klist_remove_lock);

	klist_del(n);

	/* Iterators standing on the node hold it until they move on. */
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (__atomic_load_n(&waiter.woken, __ATOMIC_ACQUIRE))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

bool klist_node_attached(struct klist_node *n) { return READ_ONCE(n->n_klist) != nullptr; }

/* Starts on n if it is still referenced, else before the first node. */
void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n)
{
	i->i_klist = k;
	i->i_cur = nullptr;
	if (n && kref_get_unless_zero(&n->n_ref))
		i->i_cur = n;
}

void klist_iter_init(struct klist *k, struct klist_iter *i) { klist_iter_init_node(k, i, nullptr); }

void klist_iter_exit(struct klist_iter *i)
{
	if (i->i_cur) {
		klist_put(i->i_cur, false);
		i->i_cur = nullptr;
	}
}

struct klist_node *klist_prev(struct klist_iter *i) { return klist_step(i, false); }

struct klist_node *klist_next(struct klist_iter *i) { return klist_step(i, true); }

} // extern "C"
