/* IPv6 routing start-up and each namespace's routing state: its copy of
 * the route-cache operations, the entries answered when no route serves
 * (unreachable, prohibited, blackhole) and the FIB's own null entry, the
 * tunables under net/ipv6/route, the peer store, /proc/net/ipv6_route
 * and /proc/net/rt6_stats.
 * The routing layer is never unloaded; teardown only undoes a failed
 * start. */
#include <korvu/ip6_route.h>

#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/inetpeer.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/percpu_counter.h>
#include <korvu/proc_fs.h>
#include <korvu/rcupdate.h>
#include <korvu/rtnetlink.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/route.h>

#include "route_internal.h"

namespace {

/* The metrics of the special entries: all zero, never written. */
const u32 ip6_template_metrics[RTAX_MAX] = {};

struct kmem_cache *ip6_dst_cache;

/* The special entries as every namespace copies them. */
struct rt6_info special_template(int (*input)(struct sk_buff *),
				 int (*output)(struct net *, struct sock *, struct sk_buff *), short error)
{
	struct rt6_info rt = {};

	rt.dst.input = input;
	rt.dst.output = output;
	rt.dst.obsolete = DST_OBSOLETE_FORCE_CHK;
	rt.dst.__use = 1;
	rt.dst.error = error;
	rt.rt6i_flags = RTF_REJECT | RTF_NONEXTHOP;
	return rt;
}

struct rt6_info *special_entry(struct net *net, const struct rt6_info &tmpl)
{
	auto *rt = (struct rt6_info *)kmemdup(&tmpl, sizeof(tmpl), GFP_KERNEL);
	if (!rt)
		return nullptr;
	rt->dst.ops = net->ipv6.ip6_dst_ops;
	dst_init_metrics(&rt->dst, ip6_template_metrics, true);
	rcuref_init(&rt->dst.__rcuref, 1);
	INIT_LIST_HEAD(&rt->dst.rt_uncached);
	return rt;
}

int ip6_route_net_init(struct net *net)
{
	int err = -ENOMEM;

	auto *ops = (struct ip6_net_dst_ops *)kzalloc(sizeof(struct ip6_net_dst_ops), GFP_KERNEL);
	if (!ops)
		return -ENOMEM;
	ops->ops = ip6_dst_ops_template;
	ops->net = net;
	if (percpu_counter_init(&ops->ops.pcpuc_entries, 0, GFP_KERNEL))
		goto out_ops;
	net->ipv6.ip6_dst_ops = &ops->ops;

	net->ipv6.fib6_null_entry = fib6_info_alloc(GFP_KERNEL, true);
	if (!net->ipv6.fib6_null_entry)
		goto out_counter;
	net->ipv6.fib6_null_entry->fib6_flags = RTF_REJECT | RTF_NONEXTHOP;
	net->ipv6.fib6_null_entry->fib6_protocol = RTPROT_KERNEL;
	net->ipv6.fib6_null_entry->fib6_metric = ~0U;
	net->ipv6.fib6_null_entry->fib6_type = RTN_UNREACHABLE;

	net->ipv6.ip6_null_entry = special_entry(net, special_template(ip6_pkt_discard, ip6_pkt_discard_out,
								      -ENETUNREACH));
	if (!net->ipv6.ip6_null_entry)
		goto out_fib6_null;
	net->ipv6.fib6_has_custom_rules = false;
	net->ipv6.ip6_prohibit_entry =
		special_entry(net, special_template(ip6_pkt_prohibit, ip6_pkt_prohibit_out, -EACCES));
	if (!net->ipv6.ip6_prohibit_entry)
		goto out_null;
	net->ipv6.ip6_blk_hole_entry = special_entry(net, special_template(dst_discard, dst_discard_out, -EINVAL));
	if (!net->ipv6.ip6_blk_hole_entry)
		goto out_prohibit;

	net->ipv6.fib6_routes_require_src = 0;
	net->ipv6.sysctl.flush_delay = 0;
	net->ipv6.sysctl.ip6_rt_max_size = INT_MAX;
	net->ipv6.sysctl.ip6_rt_gc_min_interval = HZ / 2;
	net->ipv6.sysctl.ip6_rt_gc_timeout = 60 * HZ;
	net->ipv6.sysctl.ip6_rt_gc_interval = 30 * HZ;
	net->ipv6.sysctl.ip6_rt_gc_elasticity = 9;
	net->ipv6.sysctl.ip6_rt_mtu_expires = 10 * 60 * HZ;
	net->ipv6.sysctl.ip6_rt_min_advmss = IPV6_MIN_MTU - 20 - 40;
	net->ipv6.sysctl.skip_notify_on_dev_down = 0;
	net->ipv6.ip6_rt_gc_expire = 30 * HZ;
	return 0;

out_prohibit:
	kfree(net->ipv6.ip6_prohibit_entry);
out_null:
	kfree(net->ipv6.ip6_null_entry);
out_fib6_null:
	kfree(net->ipv6.fib6_null_entry);
out_counter:
	percpu_counter_destroy(&ops->ops.pcpuc_entries);
out_ops:
	kfree(ops);
	net->ipv6.ip6_dst_ops = nullptr;
	return err;
}

void ip6_route_net_exit(struct net *net)
{
	kfree(net->ipv6.fib6_null_entry);
	kfree(net->ipv6.ip6_null_entry);
	kfree(net->ipv6.ip6_prohibit_entry);
	kfree(net->ipv6.ip6_blk_hole_entry);
	net->ipv6.fib6_null_entry = nullptr;
	net->ipv6.ip6_null_entry = net->ipv6.ip6_prohibit_entry = net->ipv6.ip6_blk_hole_entry = nullptr;
	percpu_counter_destroy(&net->ipv6.ip6_dst_ops->pcpuc_entries);
	kfree(container_of(net->ipv6.ip6_dst_ops, struct ip6_net_dst_ops, ops));
	net->ipv6.ip6_dst_ops = nullptr;
}

/* Routes released before this step are still being destroyed from RCU
 * callbacks that read their namespace's operations. A route record's free
 * releases its per-processor copies (uncounted) from one callback and
 * their destruction runs in the next, and one destruction can release
 * another counted route: wait for two rounds, then until no namespace of
 * the batch has one left. The wait is the batch's, not each namespace's:
 * a round costs a grace period or more on a busy machine, and namespaces
 * dropped faster than one teardown a round would pile up. */
void ip6_route_net_exit_batch(struct list_head *net_exit_list)
{
	struct net *net;

	for (int i = 0; i < 8; i++) {
		bool left = false;

		rcu_barrier();
		if (i < 1)
			continue;
		list_for_each_entry(net, net_exit_list, exit_list)
			left |= percpu_counter_sum(&net->ipv6.ip6_dst_ops->pcpuc_entries) > 0;
		if (!left)
			break;
	}
	list_for_each_entry(net, net_exit_list, exit_list)
		ip6_route_net_exit(net);
}

void ip6_route_net_exit_late(struct net *net)
{
	remove_proc_entry("ipv6_route", net->proc_net);
	remove_proc_entry("rt6_stats", net->proc_net);
}

void ipv6_inetpeer_exit(struct net *net)
{
	struct inet_peer_base *bp = net->ipv6.peers;

	net->ipv6.peers = nullptr;
	inetpeer_invalidate_tree(bp);
	kfree(bp);
}

struct pernet_operations ipv6_inetpeer_ops = {
	.init = ipv6_inetpeer_init,
	.exit = ipv6_inetpeer_exit,
};

struct pernet_operations ip6_route_net_late_ops = {
	.init = ip6_route_net_init_late,
	.exit = ip6_route_net_exit_late,
};

struct notifier_block ip6_route_dev_notifier = {
	.notifier_call = ip6_route_dev_notify,
	.next = nullptr,
	.priority = -10,
};

/* Offsets of the tunables' fields in a namespace, in table order. */
const struct ctl_table ipv6_route_table_template[] = {
	{.procname = "max_size", .data = &init_net.ipv6.sysctl.ip6_rt_max_size, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec},
	{.procname = "gc_thresh", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{.procname = "flush", .data = &init_net.ipv6.sysctl.flush_delay, .maxlen = sizeof(int), .mode = 0200,
	 .proc_handler = ipv6_sysctl_rtcache_flush},
	{.procname = "gc_min_interval", .data = &init_net.ipv6.sysctl.ip6_rt_gc_min_interval,
	 .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_jiffies},
	{.procname = "gc_timeout", .data = &init_net.ipv6.sysctl.ip6_rt_gc_timeout, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec_jiffies},
	{.procname = "gc_interval", .data = &init_net.ipv6.sysctl.ip6_rt_gc_interval, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec_jiffies},
	{.procname = "gc_elasticity", .data = &init_net.ipv6.sysctl.ip6_rt_gc_elasticity, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec},
	{.procname = "mtu_expires", .data = &init_net.ipv6.sysctl.ip6_rt_mtu_expires, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec_jiffies},
	{.procname = "min_adv_mss", .data = &init_net.ipv6.sysctl.ip6_rt_min_advmss, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec},
	{.procname = "gc_min_interval_ms", .data = &init_net.ipv6.sysctl.ip6_rt_gc_min_interval,
	 .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_ms_jiffies},
	{.procname = "skip_notify_on_dev_down", .data = &init_net.ipv6.sysctl.skip_notify_on_dev_down,
	 .maxlen = sizeof(u8), .mode = 0644, .proc_handler = proc_dou8vec_minmax, .extra1 = SYSCTL_ZERO,
	 .extra2 = SYSCTL_ONE},
};

constexpr size_t kRouteTableRows = sizeof(ipv6_route_table_template) / sizeof(ipv6_route_table_template[0]);

} // namespace

extern "C" {

struct pernet_operations ip6_route_net_ops = {
	.init = ip6_route_net_init,
	.exit_batch = ip6_route_net_exit_batch,
};

int ipv6_inetpeer_init(struct net *net)
{
	struct inet_peer_base *bp = (struct inet_peer_base *)kmalloc(sizeof(struct inet_peer_base), GFP_KERNEL);
	if (!bp)
		return -ENOMEM;
	inet_peer_base_init(bp);
	net->ipv6.peers = bp;
	return 0;
}

int rt6_stats_seq_show(struct seq_file *seq, void *)
{
	struct net *net = (struct net *)seq->private_;
	const struct rt6_statistics *s = net->ipv6.rt6_stats;

	seq_printf(seq, "%04x %04x %04x %04x %04x %04x %04x\n", s->fib_nodes, s->fib_route_nodes,
		   atomic_read(&s->fib_rt_alloc), s->fib_rt_entries, s->fib_rt_cache,
		   (int)percpu_counter_sum_positive(&net->ipv6.ip6_dst_ops->pcpuc_entries), s->fib_discarded_routes);
	return 0;
}

int ip6_route_net_init_late(struct net *net)
{
	/* The route listing walks the FIB with a walker kept per open. */
	if (!proc_create_net("ipv6_route", 0, net->proc_net, &ipv6_route_seq_ops, ipv6_route_iter_size))
		return -ENOMEM;
	if (!proc_create_net_single("rt6_stats", 0444, net->proc_net, rt6_stats_seq_show, nullptr)) {
		remove_proc_entry("ipv6_route", net->proc_net);
		return -ENOMEM;
	}
	return 0;
}

int ipv6_sysctl_rtcache_flush(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	if (!write)
		return -EINVAL;
	const int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
	if (ret)
		return ret;
	struct net *net = (struct net *)ctl->extra1;
	const int delay = net->ipv6.sysctl.flush_delay;
	fib6_run_gc(delay <= 0 ? 0 : (unsigned long)delay, net, delay > 0);
	return 0;
}

struct ctl_table *ipv6_route_sysctl_init(struct net *net)
{
	auto *table = (struct ctl_table *)kmemdup(ipv6_route_table_template, sizeof(ipv6_route_table_template),
						  GFP_KERNEL);
	if (!table)
		return nullptr;
	const ptrdiff_t shift = (char *)net - (char *)&init_net;
	for (size_t i = 0; i < kRouteTableRows; i++) {
		if (table[i].data)
			table[i].data = (char *)table[i].data + shift;
	}
	table[1].data = &net->ipv6.ip6_dst_ops->gc_thresh;
	table[2].extra1 = net;
	return table;
}

size_t ipv6_route_sysctl_table_size(struct net *net)
{
	/* Namespaces of other user namespaces see only "max_size". */
	return net->user_ns != &init_user_ns ? 1 : kRouteTableRows;
}

void ip6_route_init_special_entries(void)
{
	struct net_device *lo = init_net.loopback_dev;

	init_net.ipv6.fib6_null_entry->fib6_nh->nh_common.nhc_dev = lo;
	struct rt6_info *const entries[] = {init_net.ipv6.ip6_null_entry, init_net.ipv6.ip6_prohibit_entry,
					    init_net.ipv6.ip6_blk_hole_entry};
	for (struct rt6_info *rt : entries) {
		rt->dst.dev = lo;
		rt->rt6i_idev = in6_dev_get(lo);
	}
}

int ip6_route_init(void)
{
	int ret = -ENOMEM;

	rt6_uncached_list_init();
	ip6_dst_cache = kmem_cache_create("ip6_dst_cache", sizeof(struct rt6_info), 0, SLAB_HWCACHE_ALIGN, nullptr);
	if (!ip6_dst_cache)
		return -ENOMEM;
	ip6_dst_ops_template.kmem_cachep = ip6_dst_cache;
	ret = percpu_counter_init(&ip6_dst_blackhole_ops.pcpuc_entries, 0, GFP_KERNEL);
	if (ret)
		goto out_kmem_cache;
	ret = register_pernet_subsys(&ipv6_inetpeer_ops);
	if (ret)
		goto out_dst_entries;
	ret = register_pernet_subsys(&ip6_route_net_ops);
	if (ret)
		goto out_register_inetpeer;
	ip6_dst_blackhole_ops.kmem_cachep = ip6_dst_cache;

	ret = fib6_init();
	if (ret)
		goto out_register_subsys;
	ret = fib6_rules_init();
	if (ret)
		goto fib6_rules_init;
	ret = register_pernet_subsys(&ip6_route_net_late_ops);
	if (ret)
		goto fib6_rules_init;

	ret = rtnl_register_module(nullptr, PF_INET6, RTM_NEWROUTE, inet6_rtm_newroute, nullptr, 0);
	if (!ret)
		ret = rtnl_register_module(nullptr, PF_INET6, RTM_DELROUTE, inet6_rtm_delroute, nullptr, 0);
	if (!ret)
		ret = rtnl_register_module(nullptr, PF_INET6, RTM_GETROUTE, inet6_rtm_getroute, nullptr,
					   RTNL_FLAG_DOIT_UNLOCKED);
	if (ret)
		goto out_register_late_subsys;
	ret = register_netdevice_notifier(&ip6_route_dev_notifier);
	if (ret)
		goto out_register_late_subsys;
	return 0;

out_register_late_subsys:
	rtnl_unregister_all(PF_INET6);
	unregister_pernet_subsys(&ip6_route_net_late_ops);
fib6_rules_init:
	fib6_rules_cleanup();
	fib6_gc_cleanup();
out_register_subsys:
	unregister_pernet_subsys(&ip6_route_net_ops);
out_register_inetpeer:
	unregister_pernet_subsys(&ipv6_inetpeer_ops);
out_dst_entries:
	percpu_counter_destroy(&ip6_dst_blackhole_ops.pcpuc_entries);
out_kmem_cache:
	kmem_cache_destroy(ip6_dst_cache);
	return ret;
}

void ip6_route_cleanup(void)
{
	unregister_netdevice_notifier(&ip6_route_dev_notifier);
	unregister_pernet_subsys(&ip6_route_net_late_ops);
	fib6_rules_cleanup();
	fib6_gc_cleanup();
	unregister_pernet_subsys(&ipv6_inetpeer_ops);
	unregister_pernet_subsys(&ip6_route_net_ops);
	percpu_counter_destroy(&ip6_dst_blackhole_ops.pcpuc_entries);
	kmem_cache_destroy(ip6_dst_cache);
}

} // extern "C"
