/* Until IPv6 start-up: the routing tables are set up at boot by
 * themselves, each namespace's null entry first; the stub table and the
 * rest of IPv6 stay as they are. */
#include <korvu/init.h>
#include <korvu/ip6_fib.h>
#include <korvu/ip6_route.h>
#include <korvu/net_namespace.h>
#include <korvu/printk.h>

namespace {

int inet6_init(void)
{
	int err = register_pernet_subsys(&ip6_route_net_ops);
	if (err)
		return err;
	err = fib6_init();
	if (err) {
		pr_err("IPv6: routing tables not set up: %d\n", err);
		unregister_pernet_subsys(&ip6_route_net_ops);
	}
	return err;
}

} // namespace

fs_initcall(inet6_init);
