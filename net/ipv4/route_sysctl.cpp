/* The route settings under net/ipv4/route: the global ones, most kept
 * only so that tools reading them find them, and the per-namespace ones
 * that tune learned path MTUs and let any write flush the namespace's
 * routes and exceptions. */
#include <korvu/errno.h>
#include <korvu/ip.h>
#include <korvu/net_namespace.h>
#include <korvu/printk.h>
#include <korvu/route.h>
#include <korvu/slab.h>
#include <korvu/sysctl.h>

namespace {

/* Kept for compatibility: nothing consults them. */
int ip_rt_max_size = 2147483647;
int ip_rt_gc_min_interval = HZ / 2;
int ip_rt_gc_interval = 60 * HZ;
int ip_rt_gc_elasticity = 8;
/* The smallest path MTU anyone may set as the floor. */
int ip_min_valid_pmtu = IPV4_MIN_MTU;

int ipv4_sysctl_rtcache_flush(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	(void)buffer;
	(void)lenp;
	(void)ppos;
	if (!write)
		return -EINVAL;
	struct net *net = (struct net *)table->extra1;
	rt_cache_flush(net);
	fnhe_genid_bump(net);
	return 0;
}

struct ctl_table ipv4_route_table[] = {
	{.procname = "gc_thresh", .data = &ipv4_dst_ops.gc_thresh, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "max_size", .data = &ip_rt_max_size, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "gc_min_interval", .data = &ip_rt_gc_min_interval, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_jiffies},
	{.procname = "gc_min_interval_ms", .data = &ip_rt_gc_min_interval, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_ms_jiffies},
	{.procname = "gc_timeout", .data = &ip_rt_gc_timeout, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_jiffies},
	{.procname = "gc_interval", .data = &ip_rt_gc_interval, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_jiffies},
	{.procname = "redirect_load", .data = &ip_rt_redirect_load, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "redirect_number", .data = &ip_rt_redirect_number, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "redirect_silence", .data = &ip_rt_redirect_silence, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "error_cost", .data = &ip_rt_error_cost, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "error_burst", .data = &ip_rt_error_burst, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "gc_elasticity", .data = &ip_rt_gc_elasticity, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
};

/* Entries after flush point into init_net; other namespaces get a copy
 * moved to their own record. */
const struct ctl_table ipv4_route_netns_table[] = {
	{.procname = "flush", .maxlen = sizeof(int), .mode = 0200, .proc_handler = ipv4_sysctl_rtcache_flush},
	{.procname = "min_pmtu", .data = &init_net.ipv4.ip_rt_min_pmtu, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = &ip_min_valid_pmtu},
	{.procname = "mtu_expires", .data = &init_net.ipv4.ip_rt_mtu_expires, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_jiffies},
	{.procname = "min_adv_mss", .data = &init_net.ipv4.ip_rt_min_advmss, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
};

int sysctl_route_net_init(struct net *net)
{
	constexpr size_t n = sizeof(ipv4_route_netns_table) / sizeof(ipv4_route_netns_table[0]);
	auto *tbl = (struct ctl_table *)kmemdup(ipv4_route_netns_table, sizeof(ipv4_route_netns_table), GFP_KERNEL);

	if (!tbl)
		return -ENOMEM;
	tbl[0].extra1 = net;
	for (size_t i = 1; i < n; i++)
		tbl[i].data = (char *)tbl[i].data + ((char *)net - (char *)&init_net);
	net->ipv4.route_hdr = register_net_sysctl_sz(net, "net/ipv4/route", tbl, n);
	if (!net->ipv4.route_hdr) {
		kfree(tbl);
		return -ENOMEM;
	}
	return 0;
}

void sysctl_route_net_exit(struct net *net)
{
	const struct ctl_table *tbl = net->ipv4.route_hdr->ctl_table_arg;

	unregister_net_sysctl_table(net->ipv4.route_hdr);
	kfree(tbl);
}

struct pernet_operations sysctl_route_ops = {
	.init = sysctl_route_net_init,
	.exit = sysctl_route_net_exit,
};

} // namespace

int ip_rt_sysctl_init(void) { return register_pernet_subsys(&sysctl_route_ops); }

extern "C" void ip_static_sysctl_init(void)
{
	/* Without the table only the global settings are missing; the
	 * family starts anyway. */
	if (!register_net_sysctl(&init_net, "net/ipv4/route", ipv4_route_table))
		pr_err("IPv4: Unable to register the route settings\n");
}
