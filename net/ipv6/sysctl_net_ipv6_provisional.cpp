/* Until the IPv6 settings tree: each namespace gets net/ipv6/route alone,
 * registered once IPv6 routing has started. */
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/ip6_route.h>
#include <korvu/net_namespace.h>
#include <korvu/slab.h>
#include <korvu/sysctl.h>

namespace {

// Registers a route table for each namespace and finds it again through the header at exit to free
// it; a namespace without ip6_dst_ops is skipped successfully, and its null route_hdr tells exit
// there is nothing to undo.
int ipv6_sysctl_net_init(struct net *net)
{
	if (!net->ipv6.ip6_dst_ops)
		return 0;
	struct ctl_table *table = ipv6_route_sysctl_init(net);
	if (!table)
		return -ENOMEM;
	net->ipv6.route_hdr =
		register_net_sysctl_sz(net, "net/ipv6/route", table, ipv6_route_sysctl_table_size(net));
	if (!net->ipv6.route_hdr) {
		// Without a header nothing else refers to the table, so it is freed here.
		kfree(table);
		return -ENOMEM;
	}
	return 0;
}

void ipv6_sysctl_net_exit(struct net *net)
{
	if (!net->ipv6.route_hdr)
		return;
	// Must be read before unregistering, which gives up the header.
	const struct ctl_table *table = net->ipv6.route_hdr->ctl_table_arg;
	unregister_net_sysctl_table(net->ipv6.route_hdr);
	net->ipv6.route_hdr = nullptr;
	kfree(table);
}

struct pernet_operations ipv6_sysctl_net_ops = {
	.init = ipv6_sysctl_net_init,
	.exit = ipv6_sysctl_net_exit,
};

int __init ipv6_sysctl_register(void) { return register_pernet_subsys(&ipv6_sysctl_net_ops); }

} // namespace

device_initcall(ipv6_sysctl_register);
