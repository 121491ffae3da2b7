/* IPv6 route entries and their next hops: allocation, the final free,
 * per-entry metrics, the hardware state drivers report, and the per-CPU
 * route copies hung off each next hop.
 *
 * An entry starts with one reference (its creator's); the tree holds one
 * while it is linked, and every cached copy holds one through its from
 * pointer. The last release frees it after a grace period. Readers reach
 * entries and next hops under RCU; the per-CPU slots change by atomic
 * exchange only. */
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/fib_metrics.h>
#include <korvu/ip6_fib.h>
#include <korvu/net_namespace.h>
#include <korvu/netlink.h>
#include <korvu/nexthop.h>
#include <korvu/rtnetlink.h>
#include <korvu/slab.h>

extern "C" {

struct fib6_info *fib6_info_alloc(gfp_t gfp_flags, bool with_fib6_nh)
{
	size_t sz = sizeof(struct fib6_info);
	if (with_fib6_nh)
		sz += sizeof(struct fib6_nh);

	auto *f6i = (struct fib6_info *)kzalloc(sz, gfp_flags);
	if (!f6i)
		return nullptr;
	/* fib6_siblings and nh_list share storage. */
	INIT_LIST_HEAD(&f6i->fib6_siblings);
	INIT_HLIST_NODE(&f6i->gc_link);
	f6i->fib6_metrics = (struct dst_metrics *)&dst_default_metrics;
	refcount_set(&f6i->fib6_ref, 1);
	return f6i;
}

void fib6_info_destroy_rcu(struct rcu_head *head)
{
	struct fib6_info *f6i = container_of(head, struct fib6_info, rcu);

	WARN_ON(rcu_access_pointer(f6i->fib6_node));
	if (f6i->nh)
		nexthop_put(f6i->nh);
	else
		fib6_nh_release(f6i->fib6_nh);
	ip_fib_metrics_put(f6i->fib6_metrics);
	kfree(f6i);
}

void fib6_nh_release_dsts(struct fib6_nh *fib6_nh)
{
	if (!fib6_nh->rt6i_pcpu)
		return;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct rt6_info **ppcpu_rt = (struct rt6_info **)per_cpu_ptr(fib6_nh->rt6i_pcpu, cpu);
		struct rt6_info *pcpu_rt = xchg(ppcpu_rt, nullptr);
		if (pcpu_rt) {
			dst_dev_put(&pcpu_rt->dst);
			dst_release(&pcpu_rt->dst);
		}
	}
}

void fib6_nh_release(struct fib6_nh *fib6_nh)
{
	rcu_read_lock();
	rt6_flush_exceptions_nh(fib6_nh, nullptr);
	/* Bit 0 only marks the buckets flushed. */
	kfree((void *)((unsigned long)rcu_dereference(fib6_nh->rt6i_exception_bucket) & ~1UL));
	RCU_INIT_POINTER(fib6_nh->rt6i_exception_bucket, nullptr);
	rcu_read_unlock();

	fib6_nh_release_dsts(fib6_nh);
	free_percpu(fib6_nh->rt6i_pcpu);
	fib6_nh->rt6i_pcpu = nullptr;
	fib_nh_common_release(&fib6_nh->nh_common);
}

void fib6_metric_set(struct fib6_info *f6i, int metric, u32 val)
{
	if (!f6i)
		return;
	if (f6i->fib6_metrics == &dst_default_metrics) {
		auto *p = (struct dst_metrics *)kzalloc(sizeof(struct dst_metrics), GFP_ATOMIC);
		/* Without memory the value is lost, not the entry. */
		if (!p)
			return;
		refcount_set(&p->refcnt, 1);
		f6i->fib6_metrics = p;
	}
	f6i->fib6_metrics->metrics[metric - 1] = val;
}

void fib6_info_hw_flags_set(struct net *net, struct fib6_info *f6i, bool offload, bool trap, bool offload_failed)
{
	if (f6i->offload == offload && f6i->trap == trap && f6i->offload_failed == offload_failed)
		return;

	f6i->offload = offload;
	f6i->trap = trap;

	const u8 mode = READ_ONCE(net->ipv6.sysctl.fib_notify_on_flag_change);
	/* Mode 2 reports changes of the failure flag only. */
	if (mode == 2 && f6i->offload_failed == offload_failed)
		return;
	f6i->offload_failed = offload_failed;
	if (!rcu_access_pointer(f6i->fib6_node) || !mode)
		return;

	int err = -ENOBUFS;
	struct sk_buff *skb = nlmsg_new(rt6_nlmsg_size(f6i), GFP_KERNEL);
	if (!skb)
		goto errout;
	err = rt6_fill_node(net, skb, f6i, nullptr, nullptr, nullptr, 0, RTM_NEWROUTE, 0, 0, 0);
	if (err < 0) {
		/* The size estimate was wrong. */
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNLGRP_IPV6_ROUTE, nullptr, GFP_KERNEL);
	return;

errout:
	rtnl_set_sk_err(net, RTNLGRP_IPV6_ROUTE, err);
}

int fib6_info_nh_uses_dev(struct fib6_nh *nh, void *arg)
{
	return nh->nh_common.nhc_dev == (const struct net_device *)arg;
}

int fib6_nh_drop_pcpu_from(struct fib6_nh *nh, void *arg)
{
	auto *match = (struct fib6_info *)arg;

	/* Only a dying entry's copies let go of it: a live one may still
	 * attach new copies. */
	if (!match->fib6_destroying || !nh->rt6i_pcpu)
		return 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct rt6_info **ppcpu_rt = (struct rt6_info **)per_cpu_ptr(nh->rt6i_pcpu, cpu);
		struct rt6_info *pcpu_rt = READ_ONCE(*ppcpu_rt);
		if (pcpu_rt && rcu_access_pointer(pcpu_rt->from) == match) {
			struct fib6_info *from = xchg((struct fib6_info **)&pcpu_rt->from, nullptr);
			fib6_info_release(from);
		}
	}
	return 0;
}

} // extern "C"
