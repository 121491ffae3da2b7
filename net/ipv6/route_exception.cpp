/* Exceptions: what the network taught about one destination (a smaller
 * path MTU, a better first hop) kept as a cached /128 route hung off the
 * next hop it refines, in a table of 1024 buckets made on first use.
 *
 * One lock guards every change of every table; lookups walk chains under
 * RCU. Buckets are chosen by a keyed hash and chains are cut at a random
 * depth of 5 to 9, oldest first, so floods of reports stay cheap and
 * placement is not predictable from outside. Bit 0 of a next hop's table
 * pointer marks it flushed: a next hop going away takes no new entries.
 * Where a table lock is also needed it is taken first, never while this
 * lock is held. */
#include <korvu/ip6_route.h>

#include <korvu/bottom_half.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/jiffies.h>
#include <korvu/l3mdev.h>
#include <korvu/ndisc.h>
#include <korvu/neighbour.h>
#include <korvu/nexthop.h>
#include <korvu/printk.h>
#include <korvu/random.h>
#include <korvu/siphash.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <uapi/korvu/route.h>

#include "route_internal.h"

namespace {

// Also covers the chains' depth counts and the fib_rt_cache statistic, which are plain integers
// changed without atomics.
DEFINE_SPINLOCK(rt6_exception_lock);

constexpr u64 kGoldenRatio64 = 0x61C8864680B583EBull;
// A cached clone that leaves through a gateway. Both bits must be set before
// rt6_exceptions_clean_tohost_nh compares the address.
constexpr u32 RTF_CACHE_GATEWAY = RTF_GATEWAY | RTF_CACHE;

siphash_key_t rt6_exception_key;
bool rt6_exception_key_ready;

/* The table pointer without its flushed mark. */
struct rt6_exception_bucket *bucket_ptr(struct rt6_exception_bucket *b)
{
	// The table comes from kcalloc and is aligned, so bit 0 of its real address is zero and free
	// to carry the mark.
	return (struct rt6_exception_bucket *)((unsigned long)b & ~1UL);
}

bool bucket_flushed(struct rt6_exception_bucket *b) { return (unsigned long)b & 1UL; }

struct rt6_exception_bucket *fib6_nh_get_excptn_bucket(const struct fib6_nh *nh)
{
	// The constant 1 switches the lockdep check off, so it is up to the caller to be under RCU or
	// to hold the lock.
	return bucket_ptr(rcu_dereference_check(nh->rt6i_exception_bucket, 1));
}

// Needs the lock. The table stays reachable, so readers already walking it are not disturbed;
// insertion is what tests the mark.
void fib6_nh_excptn_bucket_set_flushed(struct fib6_nh *nh)
{
	struct rt6_exception_bucket *b = rcu_dereference_protected(nh->rt6i_exception_bucket, 1);
	rcu_assign_pointer(nh->rt6i_exception_bucket, (struct rt6_exception_bucket *)((unsigned long)b | 1UL));
}

// A null saddr matches any source. Callers pass null when the route has no source prefix, and must
// do so for hashing and matching alike, or they would search the wrong chain.
bool rt6_ex_matches(const struct rt6_exception *ex, const struct in6_addr *daddr, const struct in6_addr *saddr)
{
	return ipv6_addr_equal(daddr, &ex->rt6i->rt6i_dst.addr) &&
	       (!saddr || ipv6_addr_equal(saddr, &ex->rt6i->rt6i_src.addr));
}

// Frees the chain link alone; the route it pointed to has a reference count of its own.
void rt6_ex_free_rcu(struct rcu_head *head) { kfree(container_of(head, struct rt6_exception, rcu)); }

/* The oldest entry of a chain: the first one no other is older than. */
void rt6_exception_remove_oldest(struct rt6_exception_bucket *bucket)
{
	struct rt6_exception *oldest = nullptr, *ex;

	hlist_for_each_entry(ex, &bucket->chain, hlist) {
		// time_before keeps the order right when jiffies wraps, which a plain comparison would
		// not.
		if (!oldest || time_before(ex->stamp, oldest->stamp))
			oldest = ex;
	}
	if (oldest)
		rt6_remove_exception(bucket, oldest);
}

/* 5 + a random 0..4, from one random byte scaled by five. */
int rt6_exception_max_depth(void)
{
	unsigned int r;

	// A byte b gives 5 * b, whose high byte is 0 to 4. Rejecting a zero low byte discards b = 0
	// alone and leaves 255 values, 51 for each result: b = 1 to 51 gives 5 to 255, hence 0, and b
	// = 52 to 102 gives 260 to 510, hence 1.
	do {
		r = 5U * get_random_u8();
	} while (!(r & 0xff));
	return FIB6_MAX_DEPTH + (int)(r >> 8);
}

/* What the route's next hop allows before any exception. */
u32 fib6_mtu(const struct fib6_result *res) { return fib6_route_mtu(res); }

struct fib6_nh_match_arg {
	const struct net_device *dev;
	const struct in6_addr *gw;
	struct fib6_nh *match;
};

// Matches on device and gateway, where the gateway must be absent on both sides or equal on both.
// Returning 1 ends the walk, so the first match stands.
int fib6_nh_find_match(struct fib6_nh *nh, void *_arg)
{
	auto *arg = (struct fib6_nh_match_arg *)_arg;

	if (arg->dev != nh->nh_common.nhc_dev || (arg->gw && !nh->nh_common.nhc_gw_family) ||
	    (!arg->gw && nh->nh_common.nhc_gw_family) ||
	    (arg->gw && !ipv6_addr_equal(arg->gw, &nh->nh_common.nhc_gw.ipv6)))
		return 0;
	arg->match = nh;
	return 1;
}

/* The next hop of from that a cached route leaves by. */
struct fib6_nh *rt6_nh_of(struct fib6_info *from, const struct rt6_info *rt)
{
	// A route with its own next hop needs no search. With a next-hop object the hop is found by
	// device and gateway, and the result is null when none fits, which callers must check.
	if (!from->nh)
		return from->fib6_nh;
	struct fib6_nh_match_arg arg = {rt->dst.dev, (rt->rt6i_flags & RTF_GATEWAY) ? &rt->rt6i_gateway : nullptr,
					nullptr};
	nexthop_for_each_fib6_nh(from->nh, fib6_nh_find_match, &arg);
	return arg.match;
}

// Renews the age of rt's exception so that rt6_exception_remove_oldest takes another one first.
// The exception is searched for by address, since the clone may have left the table while a holder
// still uses it.
void rt6_update_exception_stamp_rt(struct rt6_info *rt)
{
	rcu_read_lock();
	struct fib6_info *from = rcu_dereference(rt->from);
	struct fib6_nh *nh = (from && (rt->rt6i_flags & RTF_CACHE)) ? rt6_nh_of(from, rt) : nullptr;
	if (nh) {
		struct rt6_exception_bucket *bucket = fib6_nh_get_excptn_bucket(nh);
		const struct in6_addr *src = from->fib6_src.plen ? &rt->rt6i_src.addr : nullptr;
		struct rt6_exception *ex = __rt6_find_exception_rcu(&bucket, &rt->rt6i_dst.addr, src);
		if (ex)
			WRITE_ONCE(ex->stamp, jiffies);
	}
	rcu_read_unlock();
}

// True when a report needs a new clone. Per-cpu entries and those made from a route can serve many
// destinations, and changing them in place would impose one destination's MTU on the rest. A
// cached clone already stands for one destination and is updated directly.
bool rt6_cache_allowed_for_pmtu(const struct rt6_info *rt)
{
	return !(rt->rt6i_flags & RTF_CACHE) && (rt->rt6i_flags & RTF_PCPU || rcu_access_pointer(rt->from));
}

void rt6_exceptions_clean_tohost_nh(struct fib6_nh *nh, const struct in6_addr *gateway)
{
	Guard<spinlock_t, Bh> g(&rt6_exception_lock);
	struct rt6_exception_bucket *bucket = bucket_ptr(rcu_dereference_protected(nh->rt6i_exception_bucket, 1));
	if (!bucket)
		return;
	for (int i = 0; i < FIB6_EXCEPTION_BUCKET_SIZE; i++, bucket++) {
		struct rt6_exception *ex;
		struct hlist_node *tmp;
		// The _safe walk saves the next link beforehand, because rt6_remove_exception unlinks the
		// current entry.
		hlist_for_each_entry_safe(ex, tmp, &bucket->chain, hlist) {
			struct rt6_info *entry = ex->rt6i;
			if ((entry->rt6i_flags & RTF_CACHE_GATEWAY) == RTF_CACHE_GATEWAY &&
			    ipv6_addr_equal(gateway, &entry->rt6i_gateway))
				rt6_remove_exception(bucket, ex);
		}
	}
}

} // namespace

extern "C" {

u32 rt6_exception_hash(const struct in6_addr *dst, const struct in6_addr *src)
{
	// Both addresses are hashed as one block. It is zeroed first, so a null src gives the same
	// hash each time instead of one that depends on stack contents.
	struct {
		struct in6_addr dst;
		struct in6_addr src;
	} __aligned(SIPHASH_ALIGNMENT) combined = {};

	if (!READ_ONCE(rt6_exception_key_ready)) {
		/* Racing first users may each draw a key; every hash after
		 * the flag is set uses the last one written. */
		get_random_bytes(&rt6_exception_key, sizeof(rt6_exception_key));
		smp_store_release(&rt6_exception_key_ready, true);
	}
	combined.dst = *dst;
	if (src)
		combined.src = *src;
	const u64 val = __siphash_unaligned(&combined, sizeof(combined), &rt6_exception_key);
	// The multiplication carries the mixing into the high bits, so the index is taken from the
	// top: for 1024 buckets the shift is 64 - 10 = 54, which leaves 0 to 1023.
	return (u32)((val * kGoldenRatio64) >> (64 - FIB6_EXCEPTION_BUCKET_SIZE_SHIFT));
}

// Moves *bucket from the start of the table to the chain for this key, found or not, so that the
// caller can then insert or remove there. Pass a copy if the start is still needed. A null table
// or daddr returns null with *bucket unmoved. The caller holds the lock.
struct rt6_exception *__rt6_find_exception_spinlock(struct rt6_exception_bucket **bucket,
						    const struct in6_addr *daddr, const struct in6_addr *saddr)
{
	if (!*bucket || !daddr)
		return nullptr;
	*bucket += rt6_exception_hash(daddr, saddr);
	struct rt6_exception *ex;
	hlist_for_each_entry(ex, &(*bucket)->chain, hlist) {
		if (rt6_ex_matches(ex, daddr, saddr))
			return ex;
	}
	return nullptr;
}

// The same search for readers under RCU. The result carries no reference and must not be used
// after the read section ends.
struct rt6_exception *__rt6_find_exception_rcu(struct rt6_exception_bucket **bucket, const struct in6_addr *daddr,
					       const struct in6_addr *saddr)
{
	if (!*bucket || !daddr)
		return nullptr;
	*bucket += rt6_exception_hash(daddr, saddr);
	struct rt6_exception *ex;
	hlist_for_each_entry_rcu(ex, &(*bucket)->chain, hlist) {
		if (rt6_ex_matches(ex, daddr, saddr))
			return ex;
	}
	return nullptr;
}

// Needs the lock. bucket must be the chain that rt6_ex is on, not the start of the table, because
// its depth is counted down. A null argument makes the call a no-op.
void rt6_remove_exception(struct rt6_exception_bucket *bucket, struct rt6_exception *rt6_ex)
{
	if (!bucket || !rt6_ex)
		return;
	// The namespace is read first because dst_dev_put switches the entry to another device.
	struct net *net = dev_net(rt6_ex->rt6i->dst.dev);
	net->ipv6.rt6_stats->fib_rt_cache--;
	/* Holders learn of the removal at their next check. */
	dst_dev_put(&rt6_ex->rt6i->dst);
	// Readers may still be standing on this link, so it is unlinked with its forward pointer
	// intact and freed after a grace period.
	hlist_del_rcu(&rt6_ex->hlist);
	dst_release(&rt6_ex->rt6i->dst);
	call_rcu(&rt6_ex->rcu, rt6_ex_free_rcu);
	WARN_ON_ONCE(!bucket->depth);
	bucket->depth--;
}

// On 0 the table has taken over the caller's reference to nrt. On an error the reference stays
// with the caller, who must release it.
int rt6_insert_exception(struct rt6_info *nrt, const struct fib6_result *res)
{
	struct net *net = dev_net(nrt->dst.dev);
	struct fib6_info *f6i = res->f6i;
	struct fib6_nh *nh = res->nh;
	struct rt6_exception_bucket *bucket;

	{
		Guard<spinlock_t, Bh> g(&rt6_exception_lock);
		bucket = rcu_dereference_protected(nh->rt6i_exception_bucket, 1);
		if (!bucket) {
			bucket = (struct rt6_exception_bucket *)kcalloc(FIB6_EXCEPTION_BUCKET_SIZE, sizeof(*bucket),
									 GFP_ATOMIC);
			if (!bucket)
				return -ENOMEM;
			rcu_assign_pointer(nh->rt6i_exception_bucket, bucket);
		} else if (bucket_flushed(bucket)) {
			return -EINVAL;
		}

		const struct in6_addr *src_key = f6i->fib6_src.plen ? &nrt->rt6i_src.addr : nullptr;
		// The route's MTU may have dropped since the report was handled. With a route MTU of 1400,
		// a clone carrying 1400 is refused as it refines nothing, while 1280 is accepted.
		if (dst_metric_raw(&nrt->dst, RTAX_MTU) >= fib6_mtu(res))
			return -EINVAL;

		// The search moves b to the chain where the new entry goes; bucket keeps the start of the
		// table.
		struct rt6_exception_bucket *b = bucket;
		struct rt6_exception *ex = __rt6_find_exception_spinlock(&b, &nrt->rt6i_dst.addr, src_key);
		// The older exception for the same key makes way, so a key has one entry and a lookup
		// cannot hit a stale one.
		if (ex)
			rt6_remove_exception(b, ex);

		ex = (struct rt6_exception *)kzalloc(sizeof(*ex), GFP_ATOMIC);
		if (!ex)
			return -ENOMEM;
		ex->rt6i = nrt;
		ex->stamp = jiffies;
		hlist_add_head_rcu(&ex->hlist, &b->chain);
		b->depth++;
		net->ipv6.rt6_stats->fib_rt_cache++;

		const int max_depth = rt6_exception_max_depth();
		// The limit is drawn anew for each insertion, so one call may remove several: a chain that
		// has reached 10 and draws 5 loses five.
		while (b->depth > max_depth)
			rt6_exception_remove_oldest(b);
	}

	{
		// The exception lock was released with the block above, because the table lock may not be
		// taken under it. The new serial number makes holders of the route's entries look up again
		// and so find the exception.
		Guard<spinlock_t, Bh> g(&f6i->fib6_table->tb6_lock);
		fib6_update_sernum(net, f6i);
		// The route is queued for the collector, so that its exceptions get aged, if it is still
		// in the tree and not queued already.
		if (rcu_access_pointer(f6i->fib6_node) && hlist_unhashed(&f6i->gc_link))
			hlist_add_head(&f6i->gc_link, &f6i->fib6_table->tb6_gc_hlist);
	}
	fib6_force_start_gc(net);
	return 0;
}

// Returns the unexpired clone for this destination or null, without taking a reference, so the
// caller must be under RCU.
struct rt6_info *rt6_find_cached_rt(const struct fib6_result *res, const struct in6_addr *daddr,
				    const struct in6_addr *saddr)
{
	const struct in6_addr *src_key = res->f6i->fib6_src.plen ? saddr : nullptr;
	struct rt6_info *ret = nullptr;

	// Runs at most twice: first with the flow's source, then with the route's prefix address, at
	// which point the pointer comparison below ends the loop.
	for (;;) {
		struct rt6_exception_bucket *bucket = fib6_nh_get_excptn_bucket(res->nh);
		struct rt6_exception *ex = __rt6_find_exception_rcu(&bucket, daddr, src_key);
		if (ex && !rt6_check_expired(ex->rt6i))
			ret = ex->rt6i;
		/* Clones of a source-prefixed route may sit under the prefix
		 * address itself. */
		if (!ret && src_key && src_key != &res->f6i->fib6_src.addr) {
			src_key = &res->f6i->fib6_src.addr;
			continue;
		}
		return ret;
	}
}

int fib6_nh_remove_exception(const struct fib6_nh *nh, int plen, const struct rt6_info *rt)
{
	if (!rcu_access_pointer(nh->rt6i_exception_bucket))
		return -ENOENT;
	Guard<spinlock_t, Bh> g(&rt6_exception_lock);
	struct rt6_exception_bucket *bucket = bucket_ptr(rcu_dereference_protected(nh->rt6i_exception_bucket, 1));
	struct rt6_exception *ex =
		__rt6_find_exception_spinlock(&bucket, &rt->rt6i_dst.addr, plen ? &rt->rt6i_src.addr : nullptr);
	// The table may by now hold a newer clone for the same addresses. Comparing the pointers makes
	// sure that rt itself is removed and not its successor.
	if (ex && ex->rt6i == rt) {
		rt6_remove_exception(bucket, ex);
		return 0;
	}
	return -ENOENT;
}

// Needs an RCU read section for from. Returns -EINVAL if rt is not a cached clone or has lost its
// from, and -ENOENT if no table of that route holds it.
int rt6_remove_exception_rt(struct rt6_info *rt)
{
	if (!(rt->rt6i_flags & RTF_CACHE))
		return -EINVAL;
	struct fib6_info *from = rcu_dereference(rt->from);
	if (!from)
		return -EINVAL;
	if (from->nh) {
		struct nh_remove_arg {
			struct rt6_info *rt;
			int plen;
		} arg = {rt, from->fib6_src.plen};
		const int found = nexthop_for_each_fib6_nh(from->nh, [](struct fib6_nh *nh, void *a) {
			auto *ra = (struct nh_remove_arg *)a;
			// The result is turned round for the walk: a successful removal returns 1 and ends it,
			// a miss returns 0 and moves on to the next hop.
			return fib6_nh_remove_exception(nh, ra->plen, ra->rt) ? 0 : 1;
		}, &arg);
		return found ? 0 : -ENOENT;
	}
	return fib6_nh_remove_exception(from->fib6_nh, from->fib6_src.plen, rt);
}

// With a null from the next hop itself is going away and the whole table is emptied. Otherwise
// just the clones made from that route go, since a next-hop object may be shared by several
// routes. The table stays allocated either way.
void fib6_nh_flush_exceptions(struct fib6_nh *nh, struct fib6_info *from)
{
	Guard<spinlock_t, Bh> g(&rt6_exception_lock);
	struct rt6_exception_bucket *bucket = bucket_ptr(rcu_dereference_protected(nh->rt6i_exception_bucket, 1));
	if (!bucket)
		return;
	// The mark is set under the same lock that insertion takes, so a report waiting for the lock
	// finds it and cannot refill the emptied chains.
	if (!from)
		fib6_nh_excptn_bucket_set_flushed(nh);
	for (int i = 0; i < FIB6_EXCEPTION_BUCKET_SIZE; i++, bucket++) {
		struct rt6_exception *ex;
		struct hlist_node *tmp;
		hlist_for_each_entry_safe(ex, tmp, &bucket->chain, hlist) {
			if (!from || rcu_access_pointer(ex->rt6i->from) == from)
				rt6_remove_exception(bucket, ex);
		}
		// After a full flush each chain must be empty; a remaining depth means that count and
		// chain have drifted apart.
		WARN_ON_ONCE(!from && bucket->depth);
	}
}

void rt6_flush_exceptions_nh(struct fib6_nh *nh, struct fib6_info *from) { fib6_nh_flush_exceptions(nh, from); }

void rt6_flush_exceptions(struct fib6_info *f6i)
{
	if (f6i->nh)
		nexthop_for_each_fib6_nh(f6i->nh, [](struct fib6_nh *nh, void *arg) {
			fib6_nh_flush_exceptions(nh, (struct fib6_info *)arg);
			return 0;
		}, f6i);
	else
		fib6_nh_flush_exceptions(f6i->fib6_nh, f6i);
}

void fib6_nh_age_exceptions(const struct fib6_nh *nh, struct fib6_gc_args *gc_args, unsigned long now)
{
	if (!rcu_access_pointer(nh->rt6i_exception_bucket))
		return;
	local_bh_disable();
	// The RCU section is for the neighbour lookup below, which returns an entry without a
	// reference.
	rcu_read_lock();
	spin_lock(&rt6_exception_lock);
	struct rt6_exception_bucket *bucket = bucket_ptr(rcu_dereference_protected(nh->rt6i_exception_bucket, 1));
	for (int i = 0; bucket && i < FIB6_EXCEPTION_BUCKET_SIZE; i++, bucket++) {
		struct rt6_exception *ex;
		struct hlist_node *tmp;
		hlist_for_each_entry_safe(ex, tmp, &bucket->chain, hlist) {
			struct rt6_info *rt = ex->rt6i;
			// Clones without a timer go by idle time. Those with one, such as learnt path MTUs,
			// stay until it runs out, however idle they are.
			if (!(rt->rt6i_flags & RTF_EXPIRES)) {
				if (time_after_eq(now, READ_ONCE(rt->dst.lastuse) + (unsigned long)gc_args->timeout)) {
					pr_debug("IPv6: aging clone %p\n", rt);
					rt6_remove_exception(bucket, ex);
					continue;
				}
			} else if (time_after(now, rt->dst.expires)) {
				pr_debug("IPv6: purging expired route %p\n", rt);
				rt6_remove_exception(bucket, ex);
				continue;
			}
			if (rt->rt6i_flags & RTF_GATEWAY) {
				struct neighbour *neigh = __neigh_lookup_noref(&nd_tbl, &rt->rt6i_gateway, rt->dst.dev);
				// Even a young clone is dropped when its gateway has no neighbour entry or is no
				// longer marked as a router.
				if (!neigh || !(READ_ONCE(neigh->flags) & NTF_ROUTER)) {
					pr_debug("IPv6: purging route %p via non-router but gateway\n", rt);
					rt6_remove_exception(bucket, ex);
					continue;
				}
			}
			// Counts the survivors for the collector's caller; removed entries skip this through
			// continue.
			gc_args->more++;
		}
	}
	spin_unlock(&rt6_exception_lock);
	rcu_read_unlock();
	local_bh_enable();
}

void rt6_age_exceptions(struct fib6_info *f6i, struct fib6_gc_args *gc_args, unsigned long now)
{
	if (f6i->nh) {
		struct age_arg {
			struct fib6_gc_args *gc_args;
			unsigned long now;
		} arg = {gc_args, now};
		nexthop_for_each_fib6_nh(f6i->nh, [](struct fib6_nh *nh, void *a) {
			auto *aa = (struct age_arg *)a;
			fib6_nh_age_exceptions(nh, aa->gc_args, aa->now);
			return 0;
		}, &arg);
	} else {
		fib6_nh_age_exceptions(f6i->fib6_nh, gc_args, now);
	}
}

void rt6_exceptions_update_pmtu(struct inet6_dev *idev, struct fib6_nh *nh, int mtu)
{
	Guard<spinlock_t, Bh> g(&rt6_exception_lock);
	struct rt6_exception_bucket *bucket = bucket_ptr(rcu_dereference_protected(nh->rt6i_exception_bucket, 1));
	for (int i = 0; bucket && i < FIB6_EXCEPTION_BUCKET_SIZE; i++, bucket++) {
		struct rt6_exception *ex;
		hlist_for_each_entry(ex, &bucket->chain, hlist) {
			struct rt6_info *entry = ex->rt6i;
			// A zero metric means that the clone learnt no MTU of its own. If the device goes from
			// 1500 to 1400, a learnt 1450 becomes 1400 and 1300 stays. If it goes from 1500 to
			// 9000, a clone at 1500 was held down by the device and is raised, while 1300 stays.
			// This needs cnf.mtu6 to hold the old value still.
			if (dst_metric_raw(&entry->dst, RTAX_MTU) &&
			    (dst_mtu(&entry->dst) >= (u32)mtu || dst_mtu(&entry->dst) == (u32)idev->cnf.mtu6)) {
				u32 *m = dst_metrics_write_ptr(&entry->dst);
				if (m)
					m[RTAX_MTU - 1] = (u32)mtu;
			}
		}
	}
}

void rt6_exceptions_clean_tohost(struct fib6_nh *nh, const struct in6_addr *gateway)
{
	rt6_exceptions_clean_tohost_nh(nh, gateway);
}

int fib6_nh_del_cached_rt(struct fib6_nh *nh, void *_arg)
{
	auto *arg = (struct fib6_nh_del_cached_rt_arg *)_arg;
	struct fib6_config *cfg = arg->cfg;
	struct fib6_result res = {};
	res.f6i = arg->f6i;
	res.nh = nh;

	struct rt6_info *rt = rt6_find_cached_rt(&res, &cfg->fc_dst, &cfg->fc_src);
	// Returning 0 lets a walk over several next hops go on. -ESRCH means that a clone exists here
	// but leaves by another device or gateway than the one asked for.
	if (!rt)
		return 0;
	if ((cfg->fc_ifindex && rt->dst.dev->ifindex != cfg->fc_ifindex) ||
	    ((cfg->fc_flags & RTF_GATEWAY) && !ipv6_addr_equal(&cfg->fc_gateway, &rt->rt6i_gateway)))
		return -ESRCH;
	return rt6_remove_exception_rt(rt);
}

// Stores a learnt MTU and starts a timer on it, so that a larger one can be tried after a while.
// The caller has checked the value.
void rt6_do_update_pmtu(struct rt6_info *rt, u32 mtu)
{
	struct net *net = dev_net(rt->dst.dev);

	u32 *m = dst_metrics_write_ptr(&rt->dst);
	if (m)
		m[RTAX_MTU - 1] = mtu;
	rt->rt6i_flags |= RTF_MODIFIED;

	if (!(rt->rt6i_flags & RTF_EXPIRES)) {
		rcu_read_lock();
		struct fib6_info *from = rcu_dereference(rt->from);
		// Starting from the route's expiry keeps the new timer from outlasting the route.
		if (from)
			rt->dst.expires = from->expires;
		rcu_read_unlock();
	}
	unsigned long expires = jiffies + (unsigned long)READ_ONCE(net->ipv6.sysctl.ip6_rt_mtu_expires);
	// Zero in dst.expires stands for "no expiry", so a sum that wraps to exactly 0 is moved to 1.
	if (!expires)
		expires = 1;
	// The expiry is only ever brought forward. At tick 1000 with 5000 already set, a timeout of
	// 60000 changes nothing and one of 600 gives 1600.
	if (!rt->dst.expires || time_before(expires, rt->dst.expires))
		rt->dst.expires = expires;
	rt->rt6i_flags |= RTF_EXPIRES;
}

// Applies a path-MTU report to dst. A clone is changed in place; for an entry that may be shared,
// a clone for this destination is made and put into the next hop's table. The addresses come from
// the packet header if there is one, else from the socket.
void __ip6_rt_update_pmtu(struct dst_entry *dst, const struct sock *sk, const struct ipv6hdr *iph, u32 mtu,
			  bool confirm_neigh)
{
	auto *rt6 = (struct rt6_info *)dst;
	const struct in6_addr *daddr = nullptr, *saddr = nullptr;

	if (iph) {
		daddr = &iph->daddr;
		saddr = &iph->saddr;
	} else if (sk) {
		daddr = (const struct in6_addr *)&sk->sk_v6_daddr;
		saddr = &inet6_sk(sk)->saddr;
	}
	if (confirm_neigh)
		dst->ops->confirm_neigh(dst, daddr);
	// Reports below the IPv6 minimum, and those that would not lower the current MTU, change
	// nothing. The neighbour has been confirmed by then.
	if (mtu < IPV6_MIN_MTU || mtu >= dst_mtu(dst))
		return;

	if (!rt6_cache_allowed_for_pmtu(rt6)) {
		rt6_do_update_pmtu(rt6, mtu);
		if (rt6->rt6i_flags & RTF_CACHE)
			rt6_update_exception_stamp_rt(rt6);
		return;
	}
	if (!daddr)
		return;

	// The read section keeps from and its next hop alive until the clone has been inserted.
	rcu_read_lock();
	struct fib6_info *from = rcu_dereference(rt6->from);
	struct fib6_result res = {};
	if (from) {
		res.f6i = from;
		res.fib6_flags = from->fib6_flags;
		res.fib6_type = from->fib6_type;
		res.nh = rt6_nh_of(from, rt6);
	}
	if (res.nh) {
		struct rt6_info *nrt6 = ip6_rt_cache_alloc(&res, daddr, saddr);
		if (nrt6) {
			// The MTU has to be set before the insertion, which compares it with the route's. If
			// the clone is refused it is still ours and is released here.
			rt6_do_update_pmtu(nrt6, mtu);
			if (rt6_insert_exception(nrt6, &res))
				dst_release_immediate(&nrt6->dst);
		}
	}
	rcu_read_unlock();
}

void ip6_update_pmtu(struct sk_buff *skb, struct net *net, __be32 mtu, int oif, u32 mark, kuid_t uid)
{
	// skb->data is at the header of the packet quoted in the error, which is one we sent. Its
	// addresses are therefore in sending direction, and an output lookup finds the route it took.
	const struct ipv6hdr *iph = (const struct ipv6hdr *)skb->data;
	struct flowi6 fl6 = {};

	fl6.flowi6_oif = oif;
	fl6.flowi6_mark = mark ? mark : (READ_ONCE(net->ipv6.sysctl.fwmark_reflect) ? skb->mark : 0);
	memcpy(fl6.daddr, &iph->daddr, 16);
	memcpy(fl6.saddr, &iph->saddr, 16);
	fl6.flowlabel = ip6_flowinfo(iph);
	fl6.flowi6_uid = uid;

	struct dst_entry *dst = ip6_route_output(net, nullptr, &fl6);
	// A lookup that failed yields an entry with an error, which is not updated but still has to be
	// released.
	if (!dst->error)
		__ip6_rt_update_pmtu(dst, nullptr, iph, be32_to_cpu(mtu), true);
	dst_release(dst);
}

void ip6_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, __be32 mtu)
{
	int oif = sk->sk_bound_dev_if;

	// For an unbound socket the layer-3 master of the arrival device is used, so that the lookup
	// runs in that master's table.
	if (!oif && skb->dev) {
		rcu_read_lock();
		oif = l3mdev_master_ifindex_rcu(skb->dev);
		rcu_read_unlock();
	}
	ip6_update_pmtu(skb, sock_net(sk), mtu, oif, READ_ONCE(sk->sk_mark), sk->sk_uid);
	/* Re-routing a datagram socket's cached route is the datagram
	 * code's; a stale route is found again at the next send. */
}

// Tells whether gw is the first hop now in use for this flow, so that a redirect from any other
// router is ignored. ret is written only when a cached clone matched; the caller must set it
// beforehand.
bool ip6_redirect_nh_match(const struct fib6_result *res, struct flowi6 *fl6, const struct in6_addr *gw,
			   struct rt6_info **ret)
{
	const struct fib6_nh *nh = res->nh;

	if ((nh->nh_common.nhc_flags & RTNH_F_DEAD) || !nh->nh_common.nhc_gw_family ||
	    fl6->flowi6_oif != nh->nh_common.nhc_dev->ifindex)
		return false;
	// After an earlier redirect the clone's gateway differs from that of the next hop, so the
	// exception has to be asked before gw is turned down.
	if (!ipv6_addr_equal(gw, &nh->nh_common.nhc_gw.ipv6)) {
		struct rt6_info *rt_cache = rt6_find_cached_rt(res, fl6_daddr(fl6), fl6_saddr(fl6));
		if (rt_cache && ipv6_addr_equal(gw, &rt_cache->rt6i_gateway)) {
			*ret = rt_cache;
			return true;
		}
		return false;
	}
	return true;
}

void ip6_sk_dst_store_flow(struct sock *sk, struct dst_entry *dst, const struct flowi6 *fl6)
{
	struct ipv6_pinfo *np = inet6_sk(sk);

	// ip6_dst_check later compares this cookie with the route's current serial number; a stale one
	// would make the socket look up again.
	np->dst_cookie = rt6_get_cookie((struct rt6_info *)dst);
	sk_setup_caps(sk, dst);
	const auto *peer = (const struct in6_addr *)&sk->sk_v6_daddr;
	// The caches point at the socket's own fields and not into fl6, which need not outlive this
	// call. Null records that the flow went to or from another address than the socket's, so the
	// stored route does not vouch for it.
	np->daddr_cache = ipv6_addr_equal(fl6_daddr(fl6), peer) ? peer : nullptr;
	np->saddr_cache = ipv6_addr_equal(fl6_saddr(fl6), &np->saddr) ? &np->saddr : nullptr;
}

} // extern "C"
