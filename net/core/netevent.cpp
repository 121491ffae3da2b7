/* The network event chain: drivers that mirror forwarding state hear of
 * neighbour changes, redirects and multipath settings through it. It is
 * called from timers and softirqs, so it is an atomic chain. */
#include <korvu/neighbour.h>

#include <korvu/rcupdate.h>

static ATOMIC_NOTIFIER_HEAD(netevent_notif_chain);

extern "C" {

int register_netevent_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&netevent_notif_chain, nb);
}

int unregister_netevent_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&netevent_notif_chain, nb);
}

int call_netevent_notifiers(unsigned long val, void *v)
{
	return atomic_notifier_call_chain(&netevent_notif_chain, val, v);
}

} // extern "C"
