// Notifier chains and the die chain.
//
// Provisional: the chains are walked under a spinlock rather than RCU, which
// is enough while callbacks are registered at start-up; the locking and
// work-queue subsystem replaces this file with its full set of chain kinds.
#include <arch/traps.h>
#include <korvu/kdebug.h>
#include <korvu/notifier.h>

static int notifier_chain_register(struct notifier_block **nl, struct notifier_block *n)
{
	while (*nl) {
		if (*nl == n)
			return -EEXIST;
		if (n->priority > (*nl)->priority)
			break;
		nl = &(*nl)->next;
	}
	n->next = *nl;
	*nl = n;
	return 0;
}

static int notifier_chain_unregister(struct notifier_block **nl, struct notifier_block *n)
{
	for (; *nl; nl = &(*nl)->next) {
		if (*nl == n) {
			*nl = n->next;
			return 0;
		}
	}
	return -ENOENT;
}

extern "C" {

int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *nb)
{
	SpinLockIrqSave guard(&nh->lock);
	return notifier_chain_register(&nh->head, nb);
}

int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *nb)
{
	SpinLockIrqSave guard(&nh->lock);
	return notifier_chain_unregister(&nh->head, nb);
}

/* Runs the callbacks in priority order until one answers with the stop
 * bit; returns the last answer. The list is not locked while walking, so a
 * callback may run from any context, an exception handler included. */
int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v)
{
	int ret = NOTIFY_DONE;

	for (struct notifier_block *nb = READ_ONCE(nh->head); nb; nb = READ_ONCE(nb->next)) {
		ret = nb->notifier_call(nb, val, v);
		if (ret & NOTIFY_STOP_MASK)
			break;
	}
	return ret;
}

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
