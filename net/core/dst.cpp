/* Destination entries: the routing decision a packet carries. The families
 * embed a dst_entry at the start of their route records and allocate it
 * through their dst_ops; this file owns the common part: counting with
 * deferred freeing, shared metrics with copy-on-write, and the switch to
 * the blackhole device when the output device goes away. */
#include <korvu/bug.h>
#include <korvu/dst.h>
#include <korvu/dst_metadata.h>
#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/lwtunnel.h>
#include <korvu/netdevice.h>
#include <korvu/rcupdate.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>

/* The family's counter is summed only now and then: the threshold test
 * reads its approximate value. */
static constexpr s32 dst_entries_batch = 32;

extern "C" {

/* All metrics 0; the array is read-only and never freed. */
const struct dst_metrics dst_default_metrics = {
	.metrics = {},
	.refcnt = REFCOUNT_INIT(1),
};

// Consumes the packet and reports success, so a caller sees a drop as a normal send. Both discard
// handlers end here.
int dst_discard_out(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	(void)net;
	(void)sk;
	kfree_skb(skb);
	return 0;
}

int dst_discard(struct sk_buff *skb) { return dst_discard_out(nullptr, skb->sk, skb); }

// Sets the common fields one by one, because dst_alloc and metadata_dst_alloc pass memory that was
// not zeroed. The caller gets the first reference.
void dst_init(struct dst_entry *dst, struct dst_ops *ops, struct net_device *dev, int initial_obsolete,
	      unsigned short flags)
{
	dst->dev = dev;
	if (dev)
		dev_hold(dev);
	dst->ops = ops;
	// The shared default array is marked read-only, so a metric can be written only after a copy
	// has been made.
	dst_init_metrics(dst, dst_default_metrics.metrics, true);
	dst->expires = 0UL;
	dst->xfrm = nullptr;
	// Until the family installs its own handlers, a packet that reaches the entry is dropped
	// rather than sent through an unset pointer.
	dst->input = dst_discard;
	dst->output = dst_discard_out;
	dst->error = 0;
	dst->obsolete = (short)initial_obsolete;
	dst->header_len = 0;
	dst->trailer_len = 0;
	dst->tclassid = 0;
	dst->lwtstate = nullptr;
	rcuref_init(&dst->__rcuref, 1);
	INIT_LIST_HEAD(&dst->rt_uncached);
	dst->rt_uncached_list = nullptr;
	dst->__use = 0;
	dst->lastuse = jiffies;
	dst->flags = flags;
	if (!(flags & DST_NOCOUNT))
		percpu_counter_add_batch(&ops->pcpuc_entries, 1, dst_entries_batch);
}

void *dst_alloc(struct dst_ops *ops, struct net_device *dev, int initial_obsolete, unsigned short flags)
{
	// Collection runs before the allocation and its outcome is not checked: a family above its
	// threshold still gets an entry. Uncounted entries never trigger it.
	if (ops->gc && !(flags & DST_NOCOUNT) &&
	    percpu_counter_read_positive(&ops->pcpuc_entries) > (s64)ops->gc_thresh)
		ops->gc(ops);

	auto *dst = (struct dst_entry *)kmem_cache_alloc(ops->kmem_cachep, GFP_ATOMIC);
	if (!dst)
		return nullptr;
	dst_init(dst, ops, dev, initial_obsolete, flags);
	return dst;
}

// For callers that know the entry is still referenced; a failed get only warns.
void dst_hold(struct dst_entry *dst) { WARN_ON(!rcuref_get(&dst->__rcuref)); }

// For lookups that may race with the last release: false means the count has already died and the
// entry must not be used.
bool dst_hold_safe(struct dst_entry *dst) { return rcuref_get(&dst->__rcuref); }

struct dst_entry *dst_clone(struct dst_entry *dst)
{
	if (dst)
		dst_hold(dst);
	return dst;
}

struct dst_entry *dst_clone_noref_check(struct dst_entry *dst) { return dst_clone(dst); }

// Metric numbers start at 1 and the array at 0, so metric 1 reads slot 0; passing 0 would read
// before the array.
u32 dst_metric_raw(const struct dst_entry *dst, int metric) { return dst_metrics_ptr(dst)[metric - 1]; }

} // extern "C"

// Runs once the last reference is gone. The family's destroy hook goes first, while the device and
// tunnel state are still held.
static void dst_destroy(struct dst_entry *dst)
{
	/* Until IPsec: no bundle sets xfrm, so there is no child route to
	 * release after the entry. */
	WARN_ON_ONCE(dst->xfrm);
	if (dst->ops->destroy)
		dst->ops->destroy(dst);
	if (dst->dev)
		dev_put(dst->dev);
	lwtstate_put(dst->lwtstate);
	// A metadata entry is embedded in a larger kmalloc block and its ops have no slab cache, so
	// the flag picks the matching free.
	if (dst->flags & DST_METADATA)
		metadata_dst_free(container_of(dst, struct metadata_dst, dst));
	else
		kmem_cache_free(dst->ops->kmem_cachep, dst);
}

static void dst_destroy_rcu(struct rcu_head *head) { dst_destroy(container_of(head, struct dst_entry, rcu_head)); }

// Mirrors the increment in dst_init, so DST_NOCOUNT must not change during an entry's life or the
// family's counter drifts.
static void dst_count_dec(struct dst_entry *dst)
{
	if (!(dst->flags & DST_NOCOUNT))
		percpu_counter_add_batch(&dst->ops->pcpuc_entries, -1, dst_entries_batch);
}

extern "C" {

// Accepts null. Only the put that drops the last reference goes on; the memory stays until a grace
// period ends, since RCU readers may still be looking at the entry.
void dst_release(struct dst_entry *dst)
{
	if (!dst || !rcuref_put(&dst->__rcuref))
		return;
	/* The tunnel's cached routes and their devices go now, not after
	 * the grace period. */
	if (dst->flags & DST_METADATA) {
		auto *md_dst = container_of(dst, struct metadata_dst, dst);
		if (md_dst->type == METADATA_IP_TUNNEL)
			dst_cache_reset_now(&md_dst->u.tun_info.dst_cache);
	}
	dst_count_dec(dst);
	call_rcu_hurry(&dst->rcu_head, dst_destroy_rcu);
}

// Like dst_release but frees at once, so the caller must know that no RCU reader can still reach
// the entry.
void dst_release_immediate(struct dst_entry *dst)
{
	if (!dst || !rcuref_put(&dst->__rcuref))
		return;
	dst_count_dec(dst);
	dst_destroy(dst);
}

// Detaches the entry from its device while others may still hold the entry. The ifdown hook runs
// first, with the old device still referenced.
void dst_dev_put(struct dst_entry *dst)
{
	struct net_device *dev = dst->dev;

	dst->obsolete = DST_OBSOLETE_DEAD;
	if (dst->ops->ifdown)
		dst->ops->ifdown(dst, dev);
	WRITE_ONCE(dst->input, dst_discard);
	WRITE_ONCE(dst->output, dst_discard_out);
	// The reference is taken before the pointer is published, and the old device is put last.
	dev_hold(blackhole_netdev);
	rcu_assign_pointer(dst->dev_rcu, blackhole_netdev);
	if (dev)
		dev_put(dev);
}

// Replaces the metrics block seen as old with a private writable copy. Returns the array to write
// to, or null when memory is short or the block now installed is read-only.
u32 *dst_cow_metrics_generic(struct dst_entry *dst, unsigned long old)
{
	auto *p = (struct dst_metrics *)kmalloc(sizeof(struct dst_metrics), GFP_ATOMIC);
	if (!p)
		return nullptr;

	u32 *old_p = (u32 *)(old & ~DST_METRICS_FLAGS);
	refcount_set(&p->refcnt, 1);
	memcpy(p->metrics, old_p, sizeof(p->metrics));

	unsigned long newval = (unsigned long)p;
	// If two writers both start from the default block, the first installs its copy A; the second
	// gets A back as prev, frees its own and returns A.
	unsigned long prev = cmpxchg(&dst->_metrics, old, newval);
	if (prev != old) {
		/* Another writer installed its copy first: use that one. */
		kfree(p);
		p = (struct dst_metrics *)(prev & ~DST_METRICS_FLAGS);
		if (prev & DST_METRICS_READ_ONLY)
			p = nullptr;
	} else if (prev & DST_METRICS_REFCOUNTED) {
		// The entry's share of the old block ends here; the block is freed only if no other holder
		// remains.
		auto *old_block = (struct dst_metrics *)old_p;
		if (refcount_dec_and_test(&old_block->refcnt))
			kfree(old_block);
	}
	static_assert(offsetof(struct dst_metrics, metrics) == 0);
	return (u32 *)p;
}

// Puts the read-only default back in place of old. Only the caller whose exchange succeeds frees
// the block, so it cannot be freed twice.
void __dst_destroy_metrics_generic(struct dst_entry *dst, unsigned long old)
{
	unsigned long newval = (unsigned long)dst_default_metrics.metrics | DST_METRICS_READ_ONLY;
	unsigned long prev = cmpxchg(&dst->_metrics, old, newval);

	if (prev == old)
		kfree((void *)(old & ~DST_METRICS_FLAGS));
}

// Null tells the caller that the route is no longer valid; dst_cache then drops its slot and
// reports a miss.
struct dst_entry *dst_blackhole_check(struct dst_entry *dst, u32 cookie) { return nullptr; }

// Null refuses the copy, so these entries' metrics cannot be made writable.
u32 *dst_blackhole_cow_metrics(struct dst_entry *dst, unsigned long old) { return nullptr; }

struct neighbour *dst_blackhole_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr)
{
	return nullptr;
}

void dst_blackhole_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu,
			       bool confirm_neigh)
{
}

void dst_blackhole_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb) {}

// A nonzero MTU metric wins: 1400 gives 1400, while 0 falls back to the device's current MTU.
unsigned int dst_blackhole_mtu(const struct dst_entry *dst)
{
	unsigned int mtu = dst_metric_raw(dst, RTAX_MTU);

	return mtu ? mtu : READ_ONCE(dst->dev->mtu);
}

// Dst_destroy and dst_dev_put test the destroy and ifdown hooks before calling, so null is allowed
// there. With no slab cache, entries using this table cannot come from dst_alloc.
struct dst_ops dst_blackhole_ops = {
	.family = 0,
	.gc_thresh = 0,
	.gc = nullptr,
	.check = dst_blackhole_check,
	.default_advmss = nullptr,
	.mtu = dst_blackhole_mtu,
	.cow_metrics = dst_blackhole_cow_metrics,
	.destroy = nullptr,
	.ifdown = nullptr,
	.negative_advice = nullptr,
	.link_failure = nullptr,
	.update_pmtu = dst_blackhole_update_pmtu,
	.redirect = dst_blackhole_redirect,
	.local_out = nullptr,
	.neigh_lookup = dst_blackhole_neigh_lookup,
	.confirm_neigh = nullptr,
	.kmem_cachep = nullptr,
	.pcpuc_entries = {},
};

} // extern "C"

static void __metadata_dst_init(struct metadata_dst *md_dst, enum metadata_type type, u8 optslen)
{
	dst_init(&md_dst->dst, &dst_blackhole_ops, nullptr, DST_OBSOLETE_NONE, DST_METADATA | DST_NOCOUNT);
	// Clears everything after the common entry, options included. If the struct took 300 bytes,
	// the entry 200 and the options 8, 108 would be cleared. This relies on dst being the first
	// member.
	memset(&md_dst->dst + 1, 0, sizeof(*md_dst) + optslen - sizeof(md_dst->dst));
	// Must follow the memset, which would wipe it.
	md_dst->type = type;
}

// Drops what the payload holds, chosen by type. A tunnel cache that was never set up is still
// zeroed, and dst_cache_destroy returns early on it.
static void metadata_dst_release_info(struct metadata_dst *md_dst)
{
	if (md_dst->type == METADATA_IP_TUNNEL)
		dst_cache_destroy(&md_dst->u.tun_info.dst_cache);
	if (md_dst->type == METADATA_XFRM)
		dst_release(md_dst->u.xfrm_info.dst_orig);
}

extern "C" {

struct metadata_dst *metadata_dst_alloc(u8 optslen, enum metadata_type type, gfp_t flags)
{
	auto *md_dst = (struct metadata_dst *)kmalloc(sizeof(struct metadata_dst) + optslen, flags);
	if (!md_dst)
		return nullptr;
	__metadata_dst_init(md_dst, type, optslen);
	return md_dst;
}

void metadata_dst_free(struct metadata_dst *md_dst)
{
	metadata_dst_release_info(md_dst);
	kfree(md_dst);
}

// Each possible processor gets its own initialised copy, not just those online, so one brought up
// later finds its copy ready.
struct metadata_dst __percpu *metadata_dst_alloc_percpu(u8 optslen, enum metadata_type type, gfp_t flags)
{
	auto *md_dst = (struct metadata_dst __percpu *)__alloc_percpu_gfp(sizeof(struct metadata_dst) + optslen,
									   __alignof__(struct metadata_dst), flags);
	if (!md_dst)
		return nullptr;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		__metadata_dst_init(per_cpu_ptr(md_dst, cpu), type, optslen);
	return md_dst;
}

// Frees directly, without consulting the copies' reference counts, so the caller must ensure that
// none is still in use.
void metadata_dst_free_percpu(struct metadata_dst __percpu *md_dst)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		metadata_dst_release_info(per_cpu_ptr(md_dst, cpu));
	free_percpu(md_dst);
}

} // extern "C"
