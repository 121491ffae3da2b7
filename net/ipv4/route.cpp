/* IPv4 route cache entries and the output route lookup.
 *
 * Entries are never looked up by key. Every lookup asks the FIB; the
 * result names a next hop, whose cache slots (one input entry, one output
 * entry per CPU) or whose exception for the destination hold an entry to
 * reuse while it is valid. Valid means obsolete is DST_OBSOLETE_FORCE_CHK
 * and rt_genid is still the namespace's: rt_cache_flush invalidates a
 * whole namespace by bumping that counter.
 *
 * Locking: lookups run under RCU and take no lock; a slot entry is used
 * only when its reference could be raised from non-zero. Slots change by
 * compare-and-exchange, and the loser drops its own entry. Exceptions
 * (create, update, bind, delete, MTU change) serialise on fnhe_lock with
 * bottom halves off. Each CPU's uncached list has its own lock, also with
 * bottom halves off.
 */
#include <korvu/route.h>

#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/icmp.h>
#include <korvu/igmp.h>
#include <korvu/in.h>
#include <korvu/inetdevice.h>
#include <korvu/inetpeer.h>
#include <korvu/ip.h>
#include <korvu/ip_fib.h>
#include <korvu/jiffies.h>
#include <korvu/l3mdev.h>
#include <korvu/printk.h>
#include <korvu/rtnetlink.h>
#include <korvu/lwtunnel.h>
#include <korvu/mroute.h>
#include <korvu/percpu.h>
#include <korvu/random.h>
#include <korvu/siphash.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/xfrm.h>

DEFINE_PER_CPU(struct rt_cache_stat, rt_cache_stat);

static DEFINE_PER_CPU(struct uncached_list, rt_uncached_list);

/* Guards every exception of every next hop. */
static DEFINE_SPINLOCK(fnhe_lock);

namespace {

constexpr u8 kProtoIgmp = 2;
constexpr u64 kGoldenRatio64 = 0x61C8864680B583EBull;

/* Links metrics from a FIB info: counted unless it is the shared block. */
void ip_dst_init_metrics(struct dst_entry *dst, struct dst_metrics *fib_metrics)
{
	dst_init_metrics(dst, fib_metrics->metrics, true);
	if (fib_metrics != &dst_default_metrics) {
		dst->_metrics |= DST_METRICS_REFCOUNTED;
		refcount_inc(&fib_metrics->refcnt);
	}
}

/* Gives a tunnel state the chance to divert the entry's handlers. */
void lwtunnel_set_redirect(struct dst_entry *dst)
{
	struct lwtunnel_state *lws = dst->lwtstate;

	if (!lws)
		return;
	if (lws->flags & LWTUNNEL_STATE_OUTPUT_REDIRECT) {
		lws->orig_output = dst->output;
		dst->output = lwtunnel_output;
	}
	if (lws->flags & LWTUNNEL_STATE_INPUT_REDIRECT) {
		lws->orig_input = dst->input;
		dst->input = lwtunnel_input;
	}
}

/* Drops the entry in a slot; caller holds fnhe_lock. */
void rt_fibinfo_free(struct rtable __rcu **rtp)
{
	struct rtable *rt = rcu_dereference_protected(*rtp, 1);

	if (!rt)
		return;
	rcu_assign_pointer(*rtp, nullptr);
	dst_dev_put(&rt->dst);
	dst_release(&rt->dst);
}

/* Unlinks an exception so that nothing binds it again. Caller holds
 * fnhe_lock. */
void fnhe_flush_routes(struct fib_nh_exception *fnhe)
{
	rt_fibinfo_free(&fnhe->fnhe_rth_input);
	rt_fibinfo_free(&fnhe->fnhe_rth_output);
}

void fnhe_free_rcu(struct rcu_head *head) { kfree(container_of(head, struct fib_nh_exception, rcu)); }

/* Removes fnhe from its bucket; caller holds fnhe_lock. */
void fnhe_remove(struct fnhe_hash_bucket *bucket, struct fib_nh_exception *fnhe)
{
	struct fib_nh_exception __rcu **fnhe_p = &bucket->chain;
	struct fib_nh_exception *f;

	while ((f = rcu_dereference_protected(*fnhe_p, lockdep_is_held(&fnhe_lock)))) {
		if (f == fnhe) {
			rcu_assign_pointer(*fnhe_p, rcu_dereference_protected(fnhe->fnhe_next, 1));
			fnhe->fnhe_daddr = 0;
			fnhe_flush_routes(fnhe);
			call_rcu(&fnhe->rcu, fnhe_free_rcu);
			return;
		}
		fnhe_p = &f->fnhe_next;
	}
}

/* Evicts the least recently stamped exception of an over-long chain.
 * Caller holds fnhe_lock. */
void fnhe_oldest_remove(struct fnhe_hash_bucket *bucket)
{
	struct fib_nh_exception *oldest = nullptr;

	for (struct fib_nh_exception *f = rcu_dereference_protected(bucket->chain, 1); f;
	     f = rcu_dereference_protected(f->fnhe_next, 1))
		if (!oldest || time_before(f->fnhe_stamp, oldest->fnhe_stamp))
			oldest = f;
	if (oldest)
		fnhe_remove(bucket, oldest);
}

/* Copies what an exception learned into an entry. */
void fill_route_from_fnhe(struct rtable *rt, struct fib_nh_exception *fnhe)
{
	rt->rt_pmtu = fnhe->fnhe_pmtu;
	rt->rt_mtu_locked = fnhe->fnhe_mtu_locked;
	rt->dst.expires = fnhe->fnhe_expires;
	if (fnhe->fnhe_gw) {
		rt->rt_flags |= RTCF_REDIRECTED;
		rt->rt_uses_gateway = 1;
		rt->rt_gw_family = AF_INET;
		rt->rt_gw4 = fnhe->fnhe_gw;
	}
}

/* Binds an entry to the exception it was built for; true when the entry
 * was stored in the exception's slot. */
bool rt_bind_exception(struct rtable *rt, struct fib_nh_exception *fnhe, __be32 daddr, const bool do_cache)
{
	bool ret = false;
	Guard<spinlock_t, Bh> g(&fnhe_lock);

	if (daddr != fnhe->fnhe_daddr)
		return false;
	struct net *net = dev_net(rt->dst.dev);
	int genid = fnhe_genid(net);
	struct rtable __rcu **porig = rt_is_input_route(rt) ? &fnhe->fnhe_rth_input : &fnhe->fnhe_rth_output;
	struct rtable *orig = rcu_dereference_protected(*porig, 1);

	if (fnhe->fnhe_genid != genid) {
		fnhe->fnhe_genid = genid;
		fnhe->fnhe_gw = 0;
		fnhe->fnhe_pmtu = 0;
		fnhe->fnhe_expires = 0;
		fnhe->fnhe_mtu_locked = false;
		fnhe_flush_routes(fnhe);
		orig = nullptr;
	}
	fill_route_from_fnhe(rt, fnhe);
	if (!rt->rt_gw4) {
		rt->rt_gw4 = daddr;
		rt->rt_gw_family = AF_INET;
	}
	if (do_cache) {
		dst_hold(&rt->dst);
		rcu_assign_pointer(*porig, rt);
		if (orig) {
			dst_dev_put(&orig->dst);
			dst_release(&orig->dst);
		}
		ret = true;
	}
	fnhe->fnhe_stamp = jiffies;
	return ret;
}

void set_class_tag(struct rtable *rt, u32 tag)
{
	if (!(rt->dst.tclassid & 0xFFFF))
		rt->dst.tclassid |= tag & 0xFFFF;
	if (!(rt->dst.tclassid & 0xFFFF0000))
		rt->dst.tclassid |= tag & 0xFFFF0000;
}

/* Marks every cached entry of a next hop stale, so that the next use
 * looks the route up again and meets a new exception. */
void fnhe_flush_nhc_cache(struct fib_nh_common *nhc)
{
	struct rtable *rt = rcu_dereference_protected(nhc->nhc_rth_input, 1);
	if (rt)
		rt->dst.obsolete = DST_OBSOLETE_KILL;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		rt = rcu_dereference_protected(*per_cpu_ptr(nhc->nhc_pcpu_rth_output, cpu), 1);
		if (rt)
			rt->dst.obsolete = DST_OBSOLETE_KILL;
	}
}

struct net_device *local_route_device(struct net *net, struct net_device *nh_dev)
{
	if (!nh_dev)
		return net->loopback_dev;
	if (netif_is_l3_master(nh_dev))
		return nh_dev;
	if (netif_is_l3_slave(nh_dev)) {
		struct net_device *master = netdev_master_upper_dev_get_rcu(nh_dev);
		if (master)
			return master;
	}
	return net->loopback_dev;
}

/* Makes, or takes from a cache slot, the output entry for a decided
 * route. */
struct rtable *mkroute_output(const struct fib_result *res, const struct flowi4 *fl4, int orig_oif,
			      struct net_device *dev_out, unsigned int flags)
{
	struct fib_info *fi = res->fi;
	struct fib_nh_exception *fnhe = nullptr;
	struct in_device *in_dev = __in_dev_get_rcu(dev_out);
	u16 type = res->type;
	struct rtable *rth;
	bool do_cache = true;

	if (!in_dev)
		return (struct rtable *)ERR_PTR(-EINVAL);
	if (!IN_DEV_ORCONF(in_dev, ROUTE_LOCALNET) && ipv4_is_loopback(fl4->saddr) &&
	    !(dev_out->flags & IFF_LOOPBACK) && !netif_is_l3_master(dev_out))
		return (struct rtable *)ERR_PTR(-EINVAL);

	if (ipv4_is_lbcast(fl4->daddr)) {
		type = RTN_BROADCAST;
		fi = nullptr;
	} else if (ipv4_is_multicast(fl4->daddr)) {
		type = RTN_MULTICAST;
	} else if (!fl4->daddr) {
		return (struct rtable *)ERR_PTR(-EINVAL);
	}

	if (dev_out->flags & IFF_LOOPBACK)
		flags |= RTCF_LOCAL;

	if (type == RTN_BROADCAST) {
		flags |= RTCF_BROADCAST | RTCF_LOCAL;
	} else if (type == RTN_MULTICAST) {
		flags |= RTCF_MULTICAST | RTCF_LOCAL;
		if (!ip_check_mc_rcu(in_dev, fl4->daddr, fl4->saddr, fl4->flowi4_proto))
			flags &= ~RTCF_LOCAL;
		else
			do_cache = false;
		/* A default route would send every group to its gateway. */
		if (fi && res->prefixlen < 4)
			fi = nullptr;
	} else if (type == RTN_LOCAL && orig_oif && orig_oif != dev_out->ifindex) {
		/* An entry through loopback for another device's address
		 * must not be handed to flows that asked for loopback. */
		do_cache = false;
	}

	do_cache &= fi != nullptr;
	if (fi) {
		struct fib_nh_common *nhc = res->nhc;
		struct rtable __rcu **prth;

		fnhe = find_exception(nhc, fl4->daddr);
		if (!do_cache)
			goto add;
		if (fnhe) {
			prth = &fnhe->fnhe_rth_output;
		} else {
			if ((fl4->flowi4_flags & FLOWI_FLAG_KNOWN_NH) &&
			    !(nhc->nhc_gw_family && nhc->nhc_scope == RT_SCOPE_LINK)) {
				do_cache = false;
				goto add;
			}
			prth = this_cpu_ptr(nhc->nhc_pcpu_rth_output);
		}
		rth = rcu_dereference(*prth);
		if (rt_cache_valid(rth) && dst_hold_safe(&rth->dst))
			return rth;
	}

add:
	rth = rt_dst_alloc(dev_out, flags, type, IN_DEV_ORCONF(in_dev, NOXFRM));
	if (!rth)
		return (struct rtable *)ERR_PTR(-ENOBUFS);
	rth->rt_iif = orig_oif;
	RT_CACHE_STAT_INC(out_slow_tot);

	if (flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
		if ((flags & RTCF_LOCAL) && !(dev_out->flags & IFF_LOOPBACK)) {
			rth->dst.output = ip_mc_output;
			RT_CACHE_STAT_INC(out_slow_mc);
		}
		if (type == RTN_MULTICAST && IPV4_DEVCONF_ALL(dev_net(dev_out), MC_FORWARDING) &&
		    IN_DEV_CONF_GET(in_dev, MC_FORWARDING) && !ipv4_is_local_multicast(fl4->daddr)) {
			rth->dst.input = ip_mr_input;
			rth->dst.output = ip_mc_output;
		}
	}

	rt_set_nexthop(rth, fl4->daddr, res, fnhe, fi, type, 0, do_cache);
	lwtunnel_set_redirect(&rth->dst);
	return rth;
}

siphash_key_t fnhe_hash_key;
bool fnhe_hash_key_ready;

} // namespace

u32 fnhe_hashfun(__be32 daddr)
{
	/* The key is drawn on first use, when the random generator is up. */
	if (!READ_ONCE(fnhe_hash_key_ready)) {
		Guard<spinlock_t, Bh> g(&fnhe_lock);
		if (!fnhe_hash_key_ready) {
			get_random_bytes(&fnhe_hash_key, sizeof(fnhe_hash_key));
			smp_store_release(&fnhe_hash_key_ready, true);
		}
	}
	u64 hval = siphash_1u32((u32)daddr, &fnhe_hash_key);
	return (u32)((hval * kGoldenRatio64) >> (64 - FNHE_HASH_SHIFT));
}

bool rt_cache_valid(const struct rtable *rt)
{
	return rt && rt->dst.obsolete == DST_OBSOLETE_FORCE_CHK && rt->rt_genid == rt_genid_ipv4(dev_net(rt->dst.dev));
}

bool rt_cache_route(struct fib_nh_common *nhc, struct rtable *rt)
{
	struct rtable __rcu **p = rt_is_input_route(rt) ? &nhc->nhc_rth_input : this_cpu_ptr(nhc->nhc_pcpu_rth_output);
	struct rtable *orig = rcu_dereference(*p);

	dst_hold(&rt->dst);
	struct rtable *prev = cmpxchg((struct rtable **)p, orig, rt);
	if (prev == orig) {
		if (orig) {
			rt_add_uncached_list(orig);
			dst_release(&orig->dst);
		}
		return true;
	}
	dst_release(&rt->dst);
	return false;
}

void rt_set_nexthop(struct rtable *rt, __be32 daddr, const struct fib_result *res, struct fib_nh_exception *fnhe,
		    struct fib_info *fi, u16 type, u32 itag, const bool do_cache)
{
	bool cached = false;

	if (fi) {
		struct fib_nh_common *nhc = res->nhc;

		if (nhc->nhc_gw_family && nhc->nhc_scope == RT_SCOPE_LINK) {
			rt->rt_uses_gateway = 1;
			rt->rt_gw_family = nhc->nhc_gw_family;
			if (nhc->nhc_gw_family == AF_INET)
				rt->rt_gw4 = nhc->nhc_gw.ipv4;
			else
				rt->rt_gw6 = nhc->nhc_gw.ipv6;
		}
		ip_dst_init_metrics(&rt->dst, fi->fib_metrics);
		if (nhc->nhc_family == AF_INET)
			rt->dst.tclassid = container_of(nhc, struct fib_nh, nh_common)->nh_tclassid;
		rt->dst.lwtstate = lwtstate_get(nhc->nhc_lwtstate);
		if (fnhe)
			cached = rt_bind_exception(rt, fnhe, daddr, do_cache);
		else if (do_cache)
			cached = rt_cache_route(nhc, rt);
		if (!cached) {
			/* Neighbour lookups on an entry nobody will find
			 * again key on the destination itself. */
			if (!rt->rt_gw4) {
				rt->rt_gw_family = AF_INET;
				rt->rt_gw4 = daddr;
			}
			rt_add_uncached_list(rt);
		}
	} else {
		rt_add_uncached_list(rt);
	}
	set_class_tag(rt, res->tclassid);
	set_class_tag(rt, itag);
	(void)type;
}

extern "C" {

struct dst_ops ipv4_dst_ops = {
	.family = AF_INET,
	.gc_thresh = ~0U,
	.check = ipv4_dst_check,
	.default_advmss = ipv4_default_advmss,
	.mtu = ipv4_mtu,
	.cow_metrics = ipv4_cow_metrics,
	.destroy = ipv4_dst_destroy,
	.negative_advice = ipv4_negative_advice,
	.link_failure = ipv4_link_failure,
	.update_pmtu = ip_rt_update_pmtu,
	.redirect = ip_do_redirect,
	.local_out = __ip_local_out,
	.neigh_lookup = ipv4_neigh_lookup,
	.confirm_neigh = ipv4_confirm_neigh,
};

struct dst_ops ipv4_dst_blackhole_ops = {
	.family = AF_INET,
	.check = dst_blackhole_check,
	.default_advmss = ipv4_default_advmss,
	.mtu = dst_blackhole_mtu,
	.cow_metrics = dst_blackhole_cow_metrics,
	.update_pmtu = dst_blackhole_update_pmtu,
	.redirect = dst_blackhole_redirect,
	.neigh_lookup = ipv4_neigh_lookup,
};

struct rtable *rt_dst_alloc(struct net_device *dev, u32 flags, u16 type, bool noxfrm)
{
	auto *rt = (struct rtable *)dst_alloc(&ipv4_dst_ops, dev, DST_OBSOLETE_FORCE_CHK, noxfrm ? DST_NOXFRM : 0);
	if (!rt)
		return nullptr;
	rt->rt_genid = rt_genid_ipv4(dev_net(dev));
	rt->rt_flags = flags;
	rt->rt_type = type;
	rt->rt_is_input = 0;
	rt->rt_iif = 0;
	rt->rt_pmtu = 0;
	rt->rt_mtu_locked = 0;
	rt->rt_uses_gateway = 0;
	rt->rt_gw_family = 0;
	memset(&rt->rt_gw6, 0, sizeof(rt->rt_gw6));
	INIT_LIST_HEAD(&rt->dst.rt_uncached);
	rt->dst.rt_uncached_list = nullptr;
	rt->dst.output = ip_output;
	if (flags & RTCF_LOCAL)
		rt->dst.input = ip_local_deliver;
	return rt;
}

struct rtable *rt_dst_clone(struct net_device *dev, struct rtable *rt)
{
	auto *new_rt = (struct rtable *)dst_alloc(&ipv4_dst_ops, dev, DST_OBSOLETE_FORCE_CHK, rt->dst.flags);
	if (!new_rt)
		return nullptr;
	new_rt->rt_genid = rt_genid_ipv4(dev_net(dev));
	new_rt->rt_flags = rt->rt_flags;
	new_rt->rt_type = rt->rt_type;
	new_rt->rt_is_input = rt->rt_is_input;
	new_rt->rt_iif = rt->rt_iif;
	new_rt->rt_pmtu = rt->rt_pmtu;
	new_rt->rt_mtu_locked = rt->rt_mtu_locked;
	new_rt->rt_gw_family = rt->rt_gw_family;
	memset(&new_rt->rt_gw6, 0, sizeof(new_rt->rt_gw6));
	if (rt->rt_gw_family == AF_INET)
		new_rt->rt_gw4 = rt->rt_gw4;
	else if (rt->rt_gw_family == AF_INET6)
		new_rt->rt_gw6 = rt->rt_gw6;
	new_rt->rt_uses_gateway = rt->rt_uses_gateway;
	INIT_LIST_HEAD(&new_rt->dst.rt_uncached);
	new_rt->dst.rt_uncached_list = nullptr;
	new_rt->dst.input = rt->dst.input;
	new_rt->dst.output = rt->dst.output;
	new_rt->dst.error = rt->dst.error;
	new_rt->dst.lastuse = jiffies;
	new_rt->dst.lwtstate = lwtstate_get(rt->dst.lwtstate);
	return new_rt;
}

struct dst_entry *ipv4_dst_check(struct dst_entry *dst, u32 cookie)
{
	(void)cookie;
	return rt_cache_valid(dst_rtable(dst)) ? dst : nullptr;
}

void ipv4_dst_destroy(struct dst_entry *dst)
{
	if (dst->_metrics & DST_METRICS_REFCOUNTED) {
		auto *p = (struct dst_metrics *)dst_metrics_ptr(dst);
		if (refcount_dec_and_test(&p->refcnt))
			kfree(p);
	}
	rt_del_uncached_list(dst_rtable(dst));
}

void rt_add_uncached_list(struct rtable *rt)
{
	struct uncached_list *ul = raw_cpu_ptr(&rt_uncached_list);

	rt->dst.rt_uncached_list = ul;
	Guard<spinlock_t, Bh> g(&ul->lock);
	list_add_tail(&rt->dst.rt_uncached, &ul->head);
}

void rt_del_uncached_list(struct rtable *rt)
{
	struct uncached_list *ul = rt->dst.rt_uncached_list;

	if (ul) {
		Guard<spinlock_t, Bh> g(&ul->lock);
		list_del_init(&rt->dst.rt_uncached);
	}
}

void rt_flush_dev(struct net_device *dev)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct uncached_list *ul = per_cpu_ptr(&rt_uncached_list, cpu);
		struct rtable *rt, *safe;
		Guard<spinlock_t, Bh> g(&ul->lock);

		list_for_each_entry_safe(rt, safe, &ul->head, dst.rt_uncached) {
			if (rt->dst.dev != dev)
				continue;
			rt->dst.dev = blackhole_netdev;
			dev_hold(blackhole_netdev);
			dev_put(dev);
			list_del_init(&rt->dst.rt_uncached);
		}
	}
}

void rt_cache_flush(struct net *net) { rt_genid_bump_ipv4(net); }

void free_nh_exceptions(struct fib_nh_common *nhc)
{
	struct fnhe_hash_bucket *hash = rcu_dereference_protected(nhc->nhc_exceptions, 1);

	if (!hash)
		return;
	for (int i = 0; i < FNHE_HASH_SIZE; i++) {
		struct fib_nh_exception *fnhe = rcu_dereference_protected(hash[i].chain, 1);
		while (fnhe) {
			struct fib_nh_exception *next = rcu_dereference_protected(fnhe->fnhe_next, 1);
			rt_fibinfo_free(&fnhe->fnhe_rth_input);
			rt_fibinfo_free(&fnhe->fnhe_rth_output);
			kfree(fnhe);
			fnhe = next;
		}
	}
	kfree(hash);
	RCU_INIT_POINTER(nhc->nhc_exceptions, nullptr);
}

void fnhe_update_nhc_pmtu(struct fib_nh_common *nhc, u32 mtu, u32 orig_mtu)
{
	rcu_read_lock();
	struct fnhe_hash_bucket *hash = rcu_dereference(nhc->nhc_exceptions);
	if (hash) {
		for (int i = 0; i < FNHE_HASH_SIZE; i++)
			for (struct fib_nh_exception *fnhe = rcu_dereference(hash[i].chain); fnhe;
			     fnhe = rcu_dereference(fnhe->fnhe_next))
				fnhe_update_pmtu(fnhe, mtu, orig_mtu);
	}
	rcu_read_unlock();
}

void ip_rt_multicast_event(struct in_device *in_dev) { rt_cache_flush(dev_net(in_dev->dev)); }

struct fib_nh_exception *find_exception(struct fib_nh_common *nhc, __be32 daddr)
{
	struct fnhe_hash_bucket *hash = rcu_dereference(nhc->nhc_exceptions);

	if (!hash)
		return nullptr;
	struct fnhe_hash_bucket *bucket = &hash[fnhe_hashfun(daddr)];
	for (struct fib_nh_exception *fnhe = rcu_dereference(bucket->chain); fnhe;
	     fnhe = rcu_dereference(fnhe->fnhe_next)) {
		if (fnhe->fnhe_daddr != daddr)
			continue;
		if (fnhe->fnhe_expires && time_after(jiffies, fnhe->fnhe_expires)) {
			Guard<spinlock_t, Bh> g(&fnhe_lock);
			/* Another CPU may have removed it meanwhile. */
			if (fnhe->fnhe_daddr == daddr)
				fnhe_remove(bucket, fnhe);
			return nullptr;
		}
		return fnhe;
	}
	return nullptr;
}

void update_or_create_fnhe(struct fib_nh_common *nhc, __be32 daddr, __be32 gw, u32 pmtu, bool lock,
			   unsigned long expires)
{
	struct net *net = dev_net(nhc->nhc_dev);
	int genid = fnhe_genid(net);
	u32 hval = fnhe_hashfun(daddr);
	int depth = 0;

	if (!expires)
		expires = 1;

	Guard<spinlock_t, Bh> g(&fnhe_lock);
	struct fnhe_hash_bucket *hash = rcu_dereference_protected(nhc->nhc_exceptions, 1);
	if (!hash) {
		hash = (struct fnhe_hash_bucket *)kcalloc(FNHE_HASH_SIZE, sizeof(*hash), GFP_ATOMIC);
		if (!hash)
			return;
		rcu_assign_pointer(nhc->nhc_exceptions, hash);
	}
	struct fnhe_hash_bucket *bucket = &hash[hval];
	struct fib_nh_exception *fnhe;

	for (fnhe = rcu_dereference_protected(bucket->chain, 1); fnhe;
	     fnhe = rcu_dereference_protected(fnhe->fnhe_next, 1)) {
		if (fnhe->fnhe_daddr == daddr)
			break;
		depth++;
	}

	if (fnhe) {
		if (fnhe->fnhe_genid != genid)
			fnhe->fnhe_genid = genid;
		if (gw)
			fnhe->fnhe_gw = gw;
		if (pmtu) {
			fnhe->fnhe_pmtu = pmtu;
			fnhe->fnhe_mtu_locked = lock;
		}
		fnhe->fnhe_expires = expires;
		struct rtable *rt = rcu_dereference_protected(fnhe->fnhe_rth_input, 1);
		if (rt)
			fill_route_from_fnhe(rt, fnhe);
		rt = rcu_dereference_protected(fnhe->fnhe_rth_output, 1);
		if (rt)
			fill_route_from_fnhe(rt, fnhe);
	} else {
		/* A random depth keeps an attacker from predicting which
		 * exception of a crowded bucket goes next. */
		int max_depth = FNHE_RECLAIM_DEPTH + (int)get_random_u32_below(FNHE_RECLAIM_DEPTH);

		while (depth > max_depth) {
			fnhe_oldest_remove(bucket);
			depth--;
		}
		fnhe = (struct fib_nh_exception *)kzalloc(sizeof(*fnhe), GFP_ATOMIC);
		if (!fnhe)
			return;
		fnhe->fnhe_next = bucket->chain;
		fnhe->fnhe_genid = genid;
		fnhe->fnhe_daddr = daddr;
		fnhe->fnhe_gw = gw;
		fnhe->fnhe_pmtu = pmtu;
		fnhe->fnhe_mtu_locked = lock;
		fnhe->fnhe_expires = expires;
		rcu_assign_pointer(bucket->chain, fnhe);
		fnhe_flush_nhc_cache(nhc);
	}
	fnhe->fnhe_stamp = jiffies;
}

void fnhe_update_pmtu(struct fib_nh_exception *fnhe, u32 mtu, u32 orig_mtu)
{
	Guard<spinlock_t, Bh> g(&fnhe_lock);

	if (fnhe->fnhe_mtu_locked) {
		if (mtu <= fnhe->fnhe_pmtu) {
			fnhe->fnhe_pmtu = mtu;
			fnhe->fnhe_mtu_locked = false;
		}
	} else if (mtu < fnhe->fnhe_pmtu || fnhe->fnhe_pmtu == orig_mtu) {
		fnhe->fnhe_pmtu = mtu;
	}
}

struct rtable *ip_route_output_key_hash_rcu(struct net *net, struct flowi4 *fl4, struct fib_result *res,
					    const struct sk_buff *skb)
{
	struct net_device *dev_out = nullptr;
	int orig_oif = fl4->flowi4_oif;
	unsigned int flags = 0;
	int err;

	if (fl4->saddr) {
		if (ipv4_is_multicast(fl4->saddr) || ipv4_is_lbcast(fl4->saddr))
			return (struct rtable *)ERR_PTR(-EINVAL);
		if (!fl4->flowi4_oif && (ipv4_is_multicast(fl4->daddr) || ipv4_is_lbcast(fl4->daddr))) {
			/* A multicast or broadcast sender names its device by
			 * the source it binds. */
			dev_out = __ip_dev_find(net, fl4->saddr, false);
			if (!dev_out)
				return (struct rtable *)ERR_PTR(-ENETUNREACH);
			fl4->flowi4_oif = dev_out->ifindex;
			goto make_route;
		}
		if (!(fl4->flowi4_flags & FLOWI_FLAG_ANYSRC) && !__ip_dev_find(net, fl4->saddr, false))
			return (struct rtable *)ERR_PTR(-ENETUNREACH);
	}

	if (fl4->flowi4_oif) {
		dev_out = dev_get_by_index_rcu(net, fl4->flowi4_oif);
		if (!dev_out)
			return (struct rtable *)ERR_PTR(-ENODEV);
		if (!(dev_out->flags & IFF_UP) || !__in_dev_get_rcu(dev_out))
			return (struct rtable *)ERR_PTR(-ENETUNREACH);
		if (ipv4_is_local_multicast(fl4->daddr) || ipv4_is_lbcast(fl4->daddr) ||
		    fl4->flowi4_proto == kProtoIgmp) {
			if (!fl4->saddr)
				fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
			goto make_route;
		}
		if (!fl4->saddr) {
			if (ipv4_is_multicast(fl4->daddr))
				fl4->saddr = inet_select_addr(dev_out, 0, fl4->flowi4_scope);
			else if (!fl4->daddr)
				fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_HOST);
		}
	}

	if (!fl4->daddr) {
		fl4->daddr = fl4->saddr;
		if (!fl4->daddr)
			fl4->daddr = fl4->saddr = htonl(0x7f000001);
		dev_out = net->loopback_dev;
		fl4->flowi4_oif = LOOPBACK_IFINDEX;
		res->type = RTN_LOCAL;
		flags |= RTCF_LOCAL;
		goto make_route;
	}

	err = fib_lookup(net, fl4, res, 0);
	if (err) {
		res->fi = nullptr;
		res->table = nullptr;
		if (fl4->flowi4_oif && (ipv4_is_multicast(fl4->daddr) || !fl4->flowi4_l3mdev)) {
			/* Nothing routes it, but the caller named the device:
			 * the destination is taken to be on its link. */
			if (!fl4->saddr)
				fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
			res->type = RTN_UNICAST;
			goto make_route;
		}
		return (struct rtable *)ERR_PTR(err);
	}

	if (res->type == RTN_LOCAL) {
		if (!fl4->saddr)
			fl4->saddr = res->fi->fib_prefsrc ? res->fi->fib_prefsrc : fl4->daddr;
		dev_out = local_route_device(net, res->nhc ? res->nhc->nhc_dev : nullptr);
		orig_oif = res->nhc ? res->nhc->nhc_oif : 0;
		fl4->flowi4_oif = dev_out->ifindex;
		flags |= RTCF_LOCAL;
		goto make_route;
	}

	fib_select_path(net, res, fl4, skb);
	dev_out = res->nhc->nhc_dev;

make_route:
	return mkroute_output(res, fl4, orig_oif, dev_out, flags);
}

struct rtable *ip_route_output_key_hash(struct net *net, struct flowi4 *fl4, const struct sk_buff *skb)
{
	struct fib_result res = {};

	fl4->flowi4_iif = LOOPBACK_IFINDEX;
	fl4->flowi4_tos &= ~3;
	rcu_read_lock();
	struct rtable *rth = ip_route_output_key_hash_rcu(net, fl4, &res, skb);
	rcu_read_unlock();
	return rth;
}

struct rtable *ip_route_output_flow(struct net *net, struct flowi4 *flp4, const struct sock *sk)
{
	struct rtable *rt = ip_route_output_key_hash(net, flp4, nullptr);

	if (IS_ERR(rt))
		return rt;
	if (flp4->flowi4_proto) {
		flp4->flowi4_oif = rt->dst.dev->ifindex;
		rt = (struct rtable *)xfrm_lookup_route(net, &rt->dst, flowi4_to_flowi(flp4), sk, 0);
	}
	return rt;
}

} // extern "C"

namespace {

/* The namespace's route settings start at their defaults. */
int netns_ip_rt_init(struct net *net)
{
	net->ipv4.ip_rt_min_pmtu = 512 + 20 + 20;
	net->ipv4.ip_rt_mtu_expires = 10 * 60 * HZ;
	net->ipv4.ip_rt_min_advmss = 256;
	return 0;
}

struct pernet_operations ip_rt_ops = {
	.init = netns_ip_rt_init,
};

int rt_genid_init(struct net *net)
{
	atomic_set(&net->ipv4.rt_genid, 0);
	atomic_set(&net->fnhe_genid, 0);
	atomic_set(&net->ipv4.dev_addr_genid, (int)get_random_u32());
	return 0;
}

struct pernet_operations rt_genid_ops = {
	.init = rt_genid_init,
};

/* Each namespace's IPv4 peer store. */
int ipv4_inetpeer_init(struct net *net)
{
	struct inet_peer_base *bp = static_cast<struct inet_peer_base *>(kmalloc(sizeof(*bp), GFP_KERNEL));

	if (!bp)
		return -ENOMEM;
	inet_peer_base_init(bp);
	net->ipv4.peers = bp;
	return 0;
}

void ipv4_inetpeer_exit(struct net *net)
{
	struct inet_peer_base *bp = net->ipv4.peers;

	net->ipv4.peers = nullptr;
	inetpeer_invalidate_tree(bp);
	kfree(bp);
}

struct pernet_operations ipv4_inetpeer_ops = {
	.init = ipv4_inetpeer_init,
	.exit = ipv4_inetpeer_exit,
};

} // namespace

void ip_rt_init(void)
{
	unsigned int cpu;

	ip_idents_init();
	for_each_possible_cpu(cpu) {
		struct uncached_list *ul = per_cpu_ptr(&rt_uncached_list, cpu);
		INIT_LIST_HEAD(&ul->head);
		spin_lock_init(&ul->lock);
	}
	ip_rt_acct_init();
	ipv4_dst_ops.kmem_cachep = kmem_cache_create("rtable", sizeof(struct rtable), 0,
						     SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	ipv4_dst_blackhole_ops.kmem_cachep = ipv4_dst_ops.kmem_cachep;
	if (percpu_counter_init(&ipv4_dst_ops.pcpuc_entries, 0, GFP_KERNEL))
		panic("IP: failed to allocate ipv4_dst_ops counter\n");
	if (percpu_counter_init(&ipv4_dst_blackhole_ops.pcpuc_entries, 0, GFP_KERNEL))
		panic("IP: failed to allocate ipv4_dst_blackhole_ops counter\n");
	if (ip_rt_sysctl_init())
		panic("IP: failed to register the route settings\n");
	if (register_pernet_subsys(&ip_rt_ops))
		panic("IP: failed to register the route defaults\n");
	if (register_pernet_subsys(&rt_genid_ops))
		panic("IP: failed to register the route generations\n");
	inet_initpeers();
	if (register_pernet_subsys(&ipv4_inetpeer_ops))
		panic("IP: failed to register the peer stores\n");
	devinet_init();
	ip_fib_init();
	if (ip_rt_proc_init())
		pr_err("IPv4: Unable to create route proc files\n");
	rtnl_register(PF_INET, RTM_GETROUTE, inet_rtm_getroute, nullptr, RTNL_FLAG_DOIT_UNLOCKED);
}
