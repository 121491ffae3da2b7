/* IPv4 policy rules: which tables a lookup consults, and in what order. */
#include <korvu/errno.h>
#include <korvu/ip_fib.h>

extern "C" {

int __fib_lookup(struct net *net, struct flowi4 *flp, struct fib_result *res, unsigned int flags)
{
	/* Until the IPv4 rules: no namespace has rules of its own, so this
	 * is never reached with custom rules; keep to main and default. */
	return fib_lookup_main_default(net, flp, res, flags);
}

int fib4_rules_init(struct net *net) { return 0; }
void fib4_rules_exit(struct net *net) {}

} // extern "C"
