/* Until the IPv4 FIB notifier chain: no consumer can join the IPv4
 * chain, so none is told of a change and none refuses one. */
#include <korvu/ip_fib.h>

extern "C" {

int call_fib4_notifiers(struct net *net, enum fib_event_type event_type, struct fib_notifier_info *info)
{
	return 0;
}

int fib4_notifier_init(struct net *net) { return 0; }
void fib4_notifier_exit(struct net *net) {}

} // extern "C"
