// Notifier chains.
#include <arch/traps.h>
#include <korvu/errno.h>
#include <korvu/kdebug.h>
#include <korvu/kernel.h>
#include <korvu/notifier.h>
#include <korvu/rcupdate.h>

extern "C" {

int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	SpinLockIrqSave guard(&nh->lock);
	struct notifier_block **nl = &nh->head;

	while (*nl) {
		if (WARN(*nl == n, "notifier callback %ps already registered", n->notifier_call))
			return -EEXIST;
		if (n->priority > (*nl)->priority)
			break;
		nl = &(*nl)->next;
	}
	n->next = *nl;
	__atomic_store_n(nl, n, __ATOMIC_RELEASE);
	return 0;
}

int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	{
		SpinLockIrqSave guard(&nh->lock);

		for (struct notifier_block **nl = &nh->head; *nl; nl = &(*nl)->next) {
			if (*nl == n) {
				WRITE_ONCE(*nl, n->next);
				goto found;
			}
		}
		return -ENOENT;
	}
found:
	synchronize_rcu();
	return 0;
}

int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v)
{
	int ret = NOTIFY_DONE;

	rcu_read_lock();
	for (struct notifier_block *nb = __atomic_load_n(&nh->head, __ATOMIC_ACQUIRE); nb;) {
		struct notifier_block *next = __atomic_load_n(&nb->next, __ATOMIC_ACQUIRE);

		ret = nb->notifier_call(nb, val, v);
		if (ret & NOTIFY_STOP_MASK)
			break;
		nb = next;
	}
	rcu_read_unlock();
	return ret;
}

/* The chain told of oopses, traps and other fatal events. */
static ATOMIC_NOTIFIER_HEAD(die_chain);

int register_die_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&die_chain, nb);
}

int unregister_die_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&die_chain, nb);
}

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
