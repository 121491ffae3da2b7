/* Until IPv6 start-up: routing is started at boot by itself, after each
 * namespace gets its IPv6 counters; the stub table and the rest of IPv6
 * stay as they are. */
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/ip6_fib.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/net_namespace.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/snmp.h>

namespace {

int ipv6_mib_net_init(struct net *net)
{
	net->mib.ipv6_statistics = alloc_percpu(struct ipstats_mib);
	return net->mib.ipv6_statistics ? 0 : -ENOMEM;
}

void ipv6_mib_net_exit(struct net *net)
{
	free_percpu(net->mib.ipv6_statistics);
}

struct pernet_operations ipv6_mib_net_ops = {
	.init = ipv6_mib_net_init,
	.exit = ipv6_mib_net_exit,
};

int inet6_init(void)
{
	int err = register_pernet_subsys(&ipv6_mib_net_ops);
	if (err)
		return err;
	err = ip6_route_init();
	if (err) {
		pr_err("IPv6: routing not set up: %d\n", err);
		goto out_mib;
	}
	if (ipv6_packet_init())
		pr_err("IPv6: receive path not set up\n");
	return 0;
out_mib:
	unregister_pernet_subsys(&ipv6_mib_net_ops);
	return err;
}

} // namespace

fs_initcall(inet6_init);
