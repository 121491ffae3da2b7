// In-kernel tests of destination entries: the family's counter moves only
// for counted entries; the last release frees after a grace period (or at
// once), running the family's destroy exactly once and returning the
// device reference; a released entry cannot be taken again; an entry whose
// device goes becomes a dead blackhole that drops what is sent; copy-on-
// write of metrics gives every writer of one old value the same private
// array; the blackhole MTU prefers the route's metric; a tunnel metadata
// destination starts zeroed with its options and empties its route cache
// at its last release, before the grace period.
#include <korvu/atomic.h>
#include <korvu/bottom_half.h>
#include <korvu/dst.h>
#include <korvu/dst_metadata.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/rcupdate.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>

namespace dst_ktest {

namespace {

atomic_t destroyed;
atomic_t ifdowns;

void kt_destroy(struct dst_entry *dst) { atomic_inc(&destroyed); }
void kt_ifdown(struct dst_entry *dst, struct net_device *dev) { atomic_inc(&ifdowns); }

struct dst_ops kt_ops = {
	.family = 99,
	.cow_metrics = dst_cow_metrics_generic,
	.destroy = kt_destroy,
	.ifdown = kt_ifdown,
};

bool kt_ops_ready(struct ktest *t)
{
	if (!kt_ops.kmem_cachep) {
		kt_ops.kmem_cachep = kmem_cache_create("kt_dst", sizeof(struct dst_entry), 0, 0, nullptr);
		if (!kt_ops.kmem_cachep || percpu_counter_init(&kt_ops.pcpuc_entries, 0, GFP_KERNEL))
			return false;
	}
	return true;
}

s64 entries(void) { return percpu_counter_sum(&kt_ops.pcpuc_entries); }

struct net_device *lo(void) { return init_net.loopback_dev; }

} // namespace

KTEST(dst, release_null_does_nothing)
{
	dst_release(nullptr);
	dst_release_immediate(nullptr);
	KTEST_EXPECT(t, true);
}

/* Counted and uncounted entries, each freed both ways. */
KTEST(dst, counts_and_frees)
{
	static const struct {
		unsigned short flags;
		bool immediate;
		s64 counted;
	} cases[] = {
		{0, false, 1},
		{0, true, 1},
		{DST_NOCOUNT, false, 0},
		{DST_NOCOUNT, true, 0},
	};

	KTEST_ASSERT(t, kt_ops_ready(t));
	for (const auto &c : cases) {
		s64 before = entries();
		int dev_refs = netdev_refcnt_read(lo());
		int destroys = atomic_read(&destroyed);
		auto *dst = (struct dst_entry *)dst_alloc(&kt_ops, lo(), DST_OBSOLETE_FORCE_CHK, c.flags);

		KTEST_ASSERT(t, dst);
		KTEST_EXPECT_EQ(t, entries() - before, c.counted);
		KTEST_EXPECT_EQ(t, netdev_refcnt_read(lo()) - dev_refs, 1);
		KTEST_EXPECT_EQ(t, dst->obsolete, DST_OBSOLETE_FORCE_CHK);
		KTEST_EXPECT_EQ(t, dst_metric_raw(dst, RTAX_MTU), 0u);
		KTEST_EXPECT(t, dst_metrics_read_only(dst));

		/* A second holder keeps it alive through one release. */
		KTEST_EXPECT(t, dst_hold_safe(dst));
		dst_release(dst);
		KTEST_EXPECT_EQ(t, atomic_read(&destroyed), destroys);

		if (c.immediate) {
			dst_release_immediate(dst);
			KTEST_EXPECT_EQ(t, atomic_read(&destroyed), destroys + 1);
		} else {
			rcu_read_lock();
			dst_release(dst);
			/* Readers that found it may still read it. */
			KTEST_EXPECT_EQ(t, atomic_read(&destroyed), destroys);
			rcu_read_unlock();
			rcu_barrier();
			KTEST_EXPECT_EQ(t, atomic_read(&destroyed), destroys + 1);
		}
		KTEST_EXPECT_EQ(t, entries(), before);
		KTEST_EXPECT_EQ(t, netdev_refcnt_read(lo()), dev_refs);
	}
}

/* The last reference gone, the entry cannot be taken again. */
KTEST(dst, released_entry_cannot_be_held)
{
	KTEST_ASSERT(t, kt_ops_ready(t));
	auto *dst = (struct dst_entry *)dst_alloc(&kt_ops, nullptr, 0, 0);
	KTEST_ASSERT(t, dst);
	rcu_read_lock();
	dst_release(dst);
	KTEST_EXPECT(t, !dst_hold_safe(dst));
	rcu_read_unlock();
	rcu_barrier();
}

KTEST(dst, dev_put_makes_a_dead_blackhole)
{
	KTEST_ASSERT(t, kt_ops_ready(t));
	int lo_refs = netdev_refcnt_read(lo());
	int bh_refs = netdev_refcnt_read(blackhole_netdev);
	int downs = atomic_read(&ifdowns);
	auto *dst = (struct dst_entry *)dst_alloc(&kt_ops, lo(), DST_OBSOLETE_NONE, 0);

	KTEST_ASSERT(t, dst);
	dst_dev_put(dst);
	KTEST_EXPECT_EQ(t, dst->obsolete, DST_OBSOLETE_DEAD);
	KTEST_EXPECT(t, dst->dev == blackhole_netdev);
	KTEST_EXPECT_EQ(t, atomic_read(&ifdowns), downs + 1);
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(lo()), lo_refs);
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(blackhole_netdev), bh_refs + 1);

	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, dst->output(&init_net, nullptr, skb), 0);
	skb = alloc_skb(64, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, dst->input(skb), 0);

	dst_release_immediate(dst);
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(blackhole_netdev), bh_refs);
}

/* Two writers that saw the same read-only array end up sharing one
 * private copy holding the old values; the copy is then writable in
 * place, and freeing it reverts to the shared defaults. */
KTEST(dst, cow_metrics_agree_on_one_copy)
{
	KTEST_ASSERT(t, kt_ops_ready(t));
	auto *dst = (struct dst_entry *)dst_alloc(&kt_ops, nullptr, 0, DST_NOCOUNT);
	KTEST_ASSERT(t, dst);
	static u32 table[RTAX_MAX];
	table[RTAX_MTU - 1] = 1400;
	table[RTAX_ADVMSS - 1] = 1360;
	dst_init_metrics(dst, table, true);

	unsigned long old = dst->_metrics;
	u32 *first = dst_cow_metrics_generic(dst, old);
	u32 *second = dst_cow_metrics_generic(dst, old);
	KTEST_ASSERT(t, first);
	KTEST_EXPECT(t, first == second);
	KTEST_EXPECT(t, first != table);
	KTEST_EXPECT(t, !dst_metrics_read_only(dst));
	KTEST_EXPECT_EQ(t, dst_metric_raw(dst, RTAX_MTU), 1400u);
	KTEST_EXPECT_EQ(t, dst_metric_raw(dst, RTAX_ADVMSS), 1360u);
	KTEST_EXPECT(t, dst_metrics_write_ptr(dst) == first);
	first[RTAX_MTU - 1] = 1280;
	KTEST_EXPECT_EQ(t, dst_metric_raw(dst, RTAX_MTU), 1280u);
	KTEST_EXPECT_EQ(t, table[RTAX_MTU - 1], 1400u);

	/* A writer that lost to a read-only replacement gets nothing. */
	unsigned long priv = dst->_metrics;
	dst_init_metrics(dst, table, true);
	KTEST_EXPECT(t, dst_cow_metrics_generic(dst, priv) == nullptr);
	dst->_metrics = priv;

	__dst_destroy_metrics_generic(dst, priv);
	KTEST_EXPECT(t, dst_metrics_ptr(dst) == dst_default_metrics.metrics);
	KTEST_EXPECT(t, dst_metrics_read_only(dst));
	dst_release_immediate(dst);
}

/* A refcounted block that is replaced loses the entry's reference. */
KTEST(dst, cow_drops_the_shared_block)
{
	KTEST_ASSERT(t, kt_ops_ready(t));
	auto *dst = (struct dst_entry *)dst_alloc(&kt_ops, nullptr, 0, DST_NOCOUNT);
	auto *shared = (struct dst_metrics *)kzalloc(sizeof(struct dst_metrics), GFP_KERNEL);
	KTEST_ASSERT(t, dst && shared);
	refcount_set(&shared->refcnt, 2);
	shared->metrics[RTAX_HOPLIMIT - 1] = 7;
	dst->_metrics = (unsigned long)shared | DST_METRICS_READ_ONLY | DST_METRICS_REFCOUNTED;

	u32 *mine = dst_metrics_write_ptr(dst);
	KTEST_ASSERT(t, mine);
	KTEST_EXPECT_EQ(t, mine[RTAX_HOPLIMIT - 1], 7u);
	KTEST_EXPECT_EQ(t, refcount_read(&shared->refcnt), 1u);
	__dst_destroy_metrics_generic(dst, dst->_metrics);
	kfree(shared);
	dst_release_immediate(dst);
}

KTEST(dst, blackhole_mtu_prefers_the_metric)
{
	static const struct {
		u32 metric;
		unsigned int want;
	} cases[] = {{0, 0}, {1280, 1280}, {9000, 9000}};

	KTEST_ASSERT(t, kt_ops_ready(t));
	for (const auto &c : cases) {
		auto *dst = (struct dst_entry *)dst_alloc(&kt_ops, lo(), 0, DST_NOCOUNT);
		KTEST_ASSERT(t, dst);
		static u32 table[RTAX_MAX];
		table[RTAX_MTU - 1] = c.metric;
		dst_init_metrics(dst, table, true);
		unsigned int want = c.want ? c.want : lo()->mtu;
		KTEST_EXPECT_EQ(t, dst_blackhole_mtu(dst), want);
		KTEST_EXPECT(t, dst_blackhole_check(dst, 0) == nullptr);
		KTEST_EXPECT(t, dst_blackhole_cow_metrics(dst, dst->_metrics) == nullptr);
		dst_release_immediate(dst);
	}
}

KTEST(dst, metadata_destinations)
{
	static const enum metadata_type types[] = {METADATA_IP_TUNNEL, METADATA_HW_PORT_MUX, METADATA_MACSEC,
						   METADATA_XFRM};

	for (auto type : types) {
		struct metadata_dst *md = metadata_dst_alloc(24, type, GFP_KERNEL);
		KTEST_ASSERT(t, md);
		KTEST_EXPECT_EQ(t, md->type, type);
		KTEST_EXPECT_EQ(t, md->dst.flags, DST_METADATA | DST_NOCOUNT);
		KTEST_EXPECT(t, md->dst.ops == &dst_blackhole_ops);
		KTEST_EXPECT(t, md->dst.dev == nullptr);
		const u8 *opts = (const u8 *)ip_tunnel_info_opts(&md->u.tun_info);
		bool zero = true;
		for (int i = 0; i < 24; i++)
			zero &= opts[i] == 0;
		KTEST_EXPECT(t, zero);
		KTEST_EXPECT(t, md->u.tun_info.dst_cache.cache == nullptr);
		dst_release(&md->dst);
	}
	rcu_barrier();

	struct metadata_dst __percpu *pmd = metadata_dst_alloc_percpu(8, METADATA_HW_PORT_MUX, GFP_KERNEL);
	KTEST_ASSERT(t, pmd);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		KTEST_EXPECT_EQ(t, per_cpu_ptr(pmd, cpu)->type, METADATA_HW_PORT_MUX);
	metadata_dst_free_percpu(pmd);
}

KTEST(dst, tunnel_metadata_release_empties_its_cache)
{
	KTEST_ASSERT(t, kt_ops_ready(t));
	auto *route = (struct dst_entry *)dst_alloc(&kt_ops, nullptr, DST_OBSOLETE_NONE, DST_NOCOUNT);
	struct metadata_dst *md = metadata_dst_alloc(0, METADATA_IP_TUNNEL, GFP_KERNEL);
	KTEST_ASSERT(t, route && md);
	KTEST_ASSERT_EQ(t, dst_cache_init(&md->u.tun_info.dst_cache, GFP_KERNEL), 0);

	/* Cache the route on this processor, as a tunnel's first packet does;
	 * a store made in the jiffy of the cache's reset would be stale, but
	 * the reference is what is checked here. */
	local_bh_disable();
	__be32 saddr;
	dst_cache_get_ip4(&md->u.tun_info.dst_cache, &saddr);
	dst_cache_set_ip4(&md->u.tun_info.dst_cache, route, 0x0100007f);
	local_bh_enable();
	KTEST_EXPECT_EQ(t, rcuref_read(&route->__rcuref), 2u);

	rcu_read_lock();
	dst_release(&md->dst);
	/* Still inside a reader, the cache has let go of the route. */
	KTEST_EXPECT_EQ(t, rcuref_read(&route->__rcuref), 1u);
	rcu_read_unlock();
	rcu_barrier();
	dst_release_immediate(route);
}

} // namespace dst_ktest
