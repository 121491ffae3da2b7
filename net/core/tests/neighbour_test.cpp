// Neighbour entries on a fake clock: a table of a made-up family whose
// solicitations, error reports and sends are recorded, a device without
// header operations, and jiffies moved by hand with each due state timer
// run as its expiry would run it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <korvu/dst.h>
#include <korvu/jiffies.h>
#include <korvu/neighbour.h>
#include <korvu/net_namespace.h>
#include <korvu/percpu.h>
#include <korvu/proc_fs.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/socket.h>
#include <korvu/timer.h>
#include <trace/events/skb.h>

namespace neighbour_test {

namespace {

struct Record {
	int solicits = 0;
	std::vector<struct sk_buff *> reported;	  // error_report, in order
	std::vector<struct sk_buff *> sent;	  // output, in order
	std::vector<struct sk_buff *> sent_fast; // connected_output, in order
	std::vector<struct neighbour *> sent_fast_via; // and the entry it went through
	std::vector<int> drops;
} rec;

void solicit(struct neighbour *, struct sk_buff *) { rec.solicits++; }
void error_report(struct neighbour *, struct sk_buff *skb)
{
	rec.reported.push_back(skb);
	kfree_skb(skb);
}
int slow_output(struct neighbour *n, struct sk_buff *skb)
{
	if (neigh_event_send(n, skb))
		return 0;
	rec.sent.push_back(skb);
	kfree_skb(skb);
	return 0;
}
int fast_output(struct neighbour *n, struct sk_buff *skb)
{
	rec.sent_fast.push_back(skb);
	rec.sent_fast_via.push_back(n);
	kfree_skb(skb);
	return 0;
}
const struct neigh_ops test_ops = {
	.family = AF_INET,
	.solicit = solicit,
	.error_report = error_report,
	.output = slow_output,
	.connected_output = fast_output,
};

u32 test_hash(const void *pkey, const struct net_device *, u32 *rnd)
{
	u32 k;
	memcpy(&k, pkey, 4);
	return k * rnd[0];
}
bool test_key_eq(const struct neighbour *n, const void *pkey) { return !memcmp(n->primary_key, pkey, 4); }
struct neigh_parms *dev_set; // the device set the family picks, if any
int test_constructor(struct neighbour *n)
{
	if (dev_set && n->dev == dev_set->dev) {
		neigh_parms_put(n->parms);
		refcount_inc(&dev_set->refcnt);
		n->parms = dev_set;
	}
	n->ops = &test_ops;
	n->output = test_ops.output;
	return 0;
}

void record_drop(void *, struct sk_buff *, void *, enum skb_drop_reason reason, struct sock *)
{
	rec.drops.push_back(reason);
}

/* A route that names its own neighbour for every packet, as a route
 * through a gateway names the gateway's entry. */
struct neighbour *route_neigh;
int route_lookups;
struct neighbour *route_neigh_lookup(const struct dst_entry *, struct sk_buff *, const void *)
{
	route_lookups++;
	if (route_neigh)
		neigh_hold(route_neigh);
	return route_neigh;
}
struct dst_ops route_ops = {
	.family = AF_INET,
	.neigh_lookup = route_neigh_lookup,
};

constexpr u8 MAC_A[6] = {2, 0, 0, 0, 0, 0xa};
constexpr u8 MAC_B[6] = {2, 0, 0, 0, 0, 0xb};

} // namespace

class NeighTest : public ::testing::Test {
protected:
	struct neigh_table tbl {};
	struct net_device *dev = nullptr;
	struct net_device *lo = nullptr;

	static struct net_device *fake_dev(unsigned int flags)
	{
		auto *d = static_cast<struct net_device *>(kzalloc(sizeof(struct net_device), GFP_KERNEL));
		d->pcpu_refcnt = alloc_percpu(int);
		d->addr_len = 6;
		d->flags = flags;
		d->nd_net = &init_net;
		return d;
	}
	static int dev_refs(struct net_device *d)
	{
		int sum = 0;
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			sum += *per_cpu_ptr(d->pcpu_refcnt, cpu);
		return sum;
	}

	void SetUp() override
	{
		static bool timers;
		if (!timers) {
			jiffies_64 = 100000;
			skb_init();
			init_timers();
			// The tables' statistics files go in the initial namespace's
			// /proc/net/stat.
			proc_root_init();
			init_net.proc_net_stat = proc_mkdir("stat", nullptr);
			timers = true;
		}
		rec = Record{};
		tbl.family = AF_INET;
		tbl.key_len = 4;
		tbl.hash = test_hash;
		tbl.key_eq = test_key_eq;
		tbl.constructor = test_constructor;
		tbl.id = "test_cache";
		tbl.gc_thresh1 = 128;
		tbl.gc_thresh2 = 512;
		tbl.gc_thresh3 = 1024;
		int *d = tbl.parms.data;
		d[NEIGH_VAR_MCAST_PROBES] = 3;
		d[NEIGH_VAR_UCAST_PROBES] = 3;
		d[NEIGH_VAR_APP_PROBES] = 0;
		d[NEIGH_VAR_MCAST_REPROBES] = 0;
		d[NEIGH_VAR_RETRANS_TIME] = HZ;
		d[NEIGH_VAR_BASE_REACHABLE_TIME] = 30 * HZ;
		d[NEIGH_VAR_DELAY_PROBE_TIME] = 5 * HZ;
		d[NEIGH_VAR_GC_STALETIME] = 60 * HZ;
		d[NEIGH_VAR_QUEUE_LEN_BYTES] = 2500;
		neigh_table_init(NEIGH_ARP_TABLE, &tbl);
		dev = fake_dev(0);
		lo = fake_dev(IFF_LOOPBACK);
		tracepoint_probe_register(&__tracepoint_kfree_skb, (void *)record_drop, nullptr);
	}
	void TearDown() override
	{
		tracepoint_probe_unregister(&__tracepoint_kfree_skb, (void *)record_drop, nullptr);
		neigh_table_clear(NEIGH_ARP_TABLE, &tbl);
		rcu_barrier();
		EXPECT_EQ(dev_refs(dev), 0);
		EXPECT_EQ(dev_refs(lo), 0);
		for (auto *d : {dev, lo}) {
			free_percpu(d->pcpu_refcnt);
			kfree(d);
		}
	}

	unsigned long stat(unsigned long neigh_statistics::*field)
	{
		unsigned long sum = 0;
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			sum += per_cpu_ptr(tbl.stats, cpu)->*field;
		return sum;
	}

	struct neighbour *entry(u32 key, struct net_device *d = nullptr)
	{
		struct neighbour *n = neigh_create(&tbl, &key, d ? d : dev);
		EXPECT_FALSE(IS_ERR(n));
		return n;
	}

	static struct sk_buff *packet(unsigned int truesize = 1000)
	{
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		skb->truesize = truesize;
		return skb;
	}

	// Runs the entry's timer if it is due, as its expiry would.
	static bool fire_due(struct neighbour *n)
	{
		if (!timer_pending(&n->timer) || time_before(jiffies, n->timer.expires))
			return false;
		EXPECT_EQ(timer_delete(&n->timer), 1);
		neigh_timer_handler(&n->timer);
		return true;
	}
	// Moves the clock to now + delta, running every expiry on the way.
	static void advance(struct neighbour *n, unsigned long delta)
	{
		unsigned long target = jiffies + delta;
		while (timer_pending(&n->timer) && time_before_eq(n->timer.expires, target)) {
			jiffies_64 = n->timer.expires;
			fire_due(n);
		}
		jiffies_64 = target;
	}
	// Runs a table work as its queue would: the host queue runs it at once
	// and leaves its own re-queueing for the next call.
	static void run_work(struct delayed_work *dw)
	{
		EXPECT_TRUE(queue_delayed_work(system_power_efficient_wq, dw, 0));
	}
	static void settle(struct neighbour *n)
	{
		if (timer_pending(&n->timer) && timer_delete(&n->timer))
			neigh_release(n);
	}
};

// The first packet solicits at once, then once per retransmission time
// until the multicast budget is spent; the next expiry fails the entry and
// hands every queued packet to the error report in arrival order.
TEST_F(NeighTest, ResolutionSolicitsThenFailsReportingQueuedPackets)
{
	struct neighbour *n = entry(1);
	struct sk_buff *p1 = packet(), *p2 = packet();

	EXPECT_EQ(n->output(n, p1), 0);
	EXPECT_EQ(n->nud_state, NUD_INCOMPLETE);
	EXPECT_EQ(rec.solicits, 1);
	EXPECT_EQ(n->timer.expires, jiffies + HZ);
	EXPECT_EQ(n->output(n, p2), 0);
	EXPECT_EQ(rec.solicits, 1);

	for (int i = 2; i <= 3; i++) {
		advance(n, HZ);
		EXPECT_EQ(rec.solicits, i);
		EXPECT_EQ(n->nud_state, NUD_INCOMPLETE);
	}
	advance(n, HZ);
	EXPECT_EQ(n->nud_state, NUD_FAILED);
	EXPECT_EQ(rec.solicits, 3);
	EXPECT_FALSE(timer_pending(&n->timer));
	EXPECT_EQ(rec.reported, (std::vector<struct sk_buff *>{p1, p2}));
	EXPECT_EQ(n->arp_queue_len_bytes, 0u);
	EXPECT_EQ(stat(&neigh_statistics::res_failed), 1u);
	// Only the entry's and the test's references remain: the timer let go.
	EXPECT_EQ(refcount_read(&n->refcnt), 2u);
	neigh_release(n);
}

// Without immediate permission the first solicitation waits one tick.
TEST_F(NeighTest, DeferredFirstSolicitation)
{
	struct neighbour *n = entry(1);

	EXPECT_EQ(__neigh_event_send(n, packet(), false), 1);
	EXPECT_EQ(rec.solicits, 0);
	EXPECT_EQ(n->timer.expires, jiffies + 1);
	advance(n, 1);
	EXPECT_EQ(rec.solicits, 1);
	settle(n);
	neigh_release(n);
}

TEST_F(NeighTest, NoSolicitationAllowedFailsAtOnce)
{
	tbl.parms.data[NEIGH_VAR_MCAST_PROBES] = 0;
	tbl.parms.data[NEIGH_VAR_APP_PROBES] = 0;
	struct neighbour *n = entry(1);

	EXPECT_EQ(__neigh_event_send(n, packet(), true), 1);
	EXPECT_EQ(n->nud_state, NUD_FAILED);
	EXPECT_EQ(rec.solicits, 0);
	EXPECT_EQ(rec.drops, (std::vector<int>{SKB_DROP_REASON_NEIGH_FAILED}));
	neigh_release(n);
}

// The queue is bounded in truesize bytes: the oldest make room, and a
// packet larger than the bound still waits alone.
TEST_F(NeighTest, WaitingQueueKeepsTheNewestWithinItsBytes)
{
	struct neighbour *n = entry(1);
	struct sk_buff *p[3] = {packet(), packet(), packet()};

	for (auto *skb : p)
		EXPECT_EQ(__neigh_event_send(n, skb, true), 1);
	EXPECT_EQ(skb_queue_len(&n->arp_queue), 2u);
	EXPECT_EQ(skb_peek(&n->arp_queue), p[1]);
	EXPECT_EQ(n->arp_queue_len_bytes, 2000u);
	EXPECT_EQ(stat(&neigh_statistics::unres_discards), 1u);
	EXPECT_EQ(rec.drops, (std::vector<int>{SKB_DROP_REASON_NEIGH_QUEUEFULL}));

	struct sk_buff *big = packet(4000);
	EXPECT_EQ(__neigh_event_send(n, big, true), 1);
	EXPECT_EQ(skb_queue_len(&n->arp_queue), 1u);
	EXPECT_EQ(skb_peek(&n->arp_queue), big);
	EXPECT_EQ(stat(&neigh_statistics::unres_discards), 3u);
	settle(n);
	neigh_release(n);
}

// Each automatic transition of a resolved entry, from its state timer.
TEST_F(NeighTest, TimerTransitionsOfResolvedEntries)
{
	struct Case {
		const char *name;
		long confirmed_ago; // before the expiry
		long used_ago;
		u8 from;
		u8 to;
		int solicits;
	};
	const unsigned long reach = 30 * HZ;
	const Case cases[] = {
		{"reachable, recently confirmed", 0, 100 * HZ, NUD_REACHABLE, NUD_REACHABLE, 0},
		{"reachable, stale confirmation, recent use", (long)reach + HZ, HZ, NUD_REACHABLE, NUD_DELAY, 0},
		{"reachable, stale confirmation, idle", (long)reach + HZ, 10 * HZ, NUD_REACHABLE, NUD_STALE, 0},
		{"delay, confirmed meanwhile", HZ, 0, NUD_DELAY, NUD_REACHABLE, 0},
		{"delay, no confirmation", 10 * HZ, 0, NUD_DELAY, NUD_PROBE, 1},
	};
	u32 key = 10;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		struct neighbour *n = entry(key++);
		rec = Record{};
		ASSERT_EQ(neigh_update(n, MAC_A, c.from, NEIGH_UPDATE_F_ADMIN, 0), 0);
		n->parms->reachable_time = reach;
		settle(n);
		unsigned long now = jiffies;
		n->confirmed = now - c.confirmed_ago;
		n->used = now - c.used_ago;
		mod_timer(&n->timer, now);
		neigh_hold(n);
		ASSERT_TRUE(fire_due(n));
		EXPECT_EQ(n->nud_state, c.to);
		EXPECT_EQ(rec.solicits, c.solicits);
		EXPECT_EQ(n->output, (c.to & NUD_CONNECTED) ? fast_output : slow_output);
		EXPECT_EQ(timer_pending(&n->timer), !!(c.to & NUD_IN_TIMER));
		if (timer_pending(&n->timer)) {
			EXPECT_TRUE(time_after_eq(n->timer.expires, jiffies + 2));
		}
		settle(n);
		neigh_release(n);
	}
}

// Re-probing a known address sends unicast probes only, then fails.
TEST_F(NeighTest, ProbeFailsAfterTheUnicastBudget)
{
	struct neighbour *n = entry(1);

	ASSERT_EQ(neigh_update(n, MAC_A, NUD_PROBE, NEIGH_UPDATE_F_ADMIN, 0), 0);
	// The update arms the timer for now; every expiry solicits.
	for (int i = 1; i <= 3; i++) {
		advance(n, i == 1 ? 0 : HZ);
		EXPECT_EQ(rec.solicits, i);
		EXPECT_EQ(n->nud_state, NUD_PROBE);
	}
	advance(n, HZ);
	EXPECT_EQ(n->nud_state, NUD_FAILED);
	EXPECT_EQ(rec.solicits, 3);
	neigh_release(n);
}

// A stale entry sends with its old address and waits in DELAY.
TEST_F(NeighTest, StaleEntrySendsAndDelays)
{
	struct neighbour *n = entry(1);

	ASSERT_EQ(neigh_update(n, MAC_A, NUD_STALE, NEIGH_UPDATE_F_ADMIN, 0), 0);
	struct sk_buff *p = packet();
	EXPECT_EQ(n->output(n, p), 0);
	EXPECT_EQ(rec.sent, (std::vector<struct sk_buff *>{p}));
	EXPECT_EQ(n->nud_state, NUD_DELAY);
	EXPECT_EQ(n->timer.expires, jiffies + 5 * HZ);
	settle(n);
	neigh_release(n);
}

// Packets that waited go out in arrival order once the address is known,
// through the fast method of the now connected entry.
TEST_F(NeighTest, ResolvedEntrySendsWhatWaited)
{
	struct neighbour *n = entry(1);
	struct sk_buff *p1 = packet(), *p2 = packet();

	n->output(n, p1);
	n->output(n, p2);
	ASSERT_EQ(neigh_update(n, MAC_A, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0), 0);
	EXPECT_EQ(rec.sent_fast, (std::vector<struct sk_buff *>{p1, p2}));
	EXPECT_EQ(skb_queue_len(&n->arp_queue), 0u);
	EXPECT_EQ(n->arp_queue_len_bytes, 0u);
	EXPECT_EQ(0, memcmp(n->ha, MAC_A, 6));
	EXPECT_EQ(n->confirmed, jiffies);
	EXPECT_EQ(n->timer.expires, jiffies + n->parms->reachable_time);
	settle(n);
	neigh_release(n);
}

// A waiting packet whose route is alive leaves through the entry that route
// names, its reference given back; a dead route's packet and one without a
// route leave through the resolved entry itself.
TEST_F(NeighTest, ResolvedEntrySendsThroughEachPacketsRoute)
{
	if (!route_ops.kmem_cachep) {
		route_ops.kmem_cachep = kmem_cache_create("neigh_test_dst", sizeof(struct dst_entry), 0, 0, nullptr);
		ASSERT_NE(route_ops.kmem_cachep, nullptr);
	}
	struct neighbour *n = entry(1), *gw = entry(2);
	ASSERT_EQ(neigh_update(gw, MAC_B, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0), 0);
	auto *live = (struct dst_entry *)dst_alloc(&route_ops, nullptr, DST_OBSOLETE_NONE, DST_NOCOUNT);
	auto *dead = (struct dst_entry *)dst_alloc(&route_ops, nullptr, DST_OBSOLETE_DEAD, DST_NOCOUNT);
	ASSERT_TRUE(live && dead);
	route_neigh = gw;
	route_lookups = 0;
	unsigned int gw_refs = refcount_read(&gw->refcnt);

	struct sk_buff *p1 = packet(500), *p2 = packet(500), *p3 = packet(500);
	skb_dst_set(p1, live);
	skb_dst_set(p2, dead);
	for (auto *skb : {p1, p2, p3})
		n->output(n, skb);
	ASSERT_EQ(neigh_update(n, MAC_A, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0), 0);
	EXPECT_EQ(rec.sent_fast, (std::vector<struct sk_buff *>{p1, p2, p3}));
	EXPECT_EQ(rec.sent_fast_via, (std::vector<struct neighbour *>{gw, n, n}));
	EXPECT_EQ(route_lookups, 1);
	EXPECT_EQ(refcount_read(&gw->refcnt), gw_refs);
	route_neigh = nullptr;
	settle(n);
	settle(gw);
	neigh_release(n);
	neigh_release(gw);
}

// How updates change a resolved entry.
TEST_F(NeighTest, UpdateRules)
{
	struct Case {
		const char *name;
		u8 from;
		u32 from_flags;
		const u8 *lladdr;
		u8 to;
		u32 flags;
		int err;
		u8 state;
		const u8 *ha;
	};
	const u32 ADMIN = NEIGH_UPDATE_F_ADMIN, OVR = NEIGH_UPDATE_F_OVERRIDE;
	const Case cases[] = {
		{"unsolicited stale, same address", NUD_REACHABLE, 0, MAC_A, NUD_STALE, OVR, 0, NUD_REACHABLE, MAC_A},
		{"administrative stale, same address", NUD_REACHABLE, 0, MAC_A, NUD_STALE, ADMIN | OVR, 0, NUD_STALE,
		 MAC_A},
		{"new address without override", NUD_REACHABLE, 0, MAC_B, NUD_REACHABLE, 0, 0, NUD_REACHABLE, MAC_A},
		{"new address, weak override, connected", NUD_REACHABLE, 0, MAC_B, NUD_REACHABLE,
		 NEIGH_UPDATE_F_WEAK_OVERRIDE, 0, NUD_STALE, MAC_A},
		{"new address with override", NUD_STALE, 0, MAC_B, NUD_REACHABLE, OVR, 0, NUD_REACHABLE, MAC_B},
		{"permanent, not administrative", NUD_PERMANENT, 0, MAC_B, NUD_REACHABLE, OVR, -EPERM, NUD_PERMANENT,
		 MAC_A},
		{"noarp, not administrative", NUD_NOARP, 0, MAC_B, NUD_REACHABLE, OVR, -EPERM, NUD_NOARP, MAC_A},
		{"use clears permanent", NUD_PERMANENT, 0, nullptr, NUD_PERMANENT, ADMIN | NEIGH_UPDATE_F_USE, 0,
		 NUD_NONE, MAC_A},
	};
	u32 key = 100;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		struct neighbour *n = entry(key++);
		ASSERT_EQ(neigh_update(n, MAC_A, c.from, ADMIN | OVR, 0), 0);
		int gc_before = atomic_read(&tbl.gc_entries);
		EXPECT_EQ(neigh_update(n, c.lladdr, c.to, c.flags, 0), c.err);
		EXPECT_EQ(n->nud_state, c.state);
		EXPECT_EQ(0, memcmp(n->ha, c.ha, 6));
		// Permanence decides membership of the collectable list.
		EXPECT_EQ(list_empty(&n->gc_list), !!(n->nud_state & NUD_PERMANENT));
		if ((c.from ^ c.state) & NUD_PERMANENT) {
			EXPECT_EQ(atomic_read(&tbl.gc_entries), gc_before + 1);
		}
		settle(n);
		neigh_release(n);
	}
}

TEST_F(NeighTest, UpdateErrors)
{
	struct neighbour *n = entry(1);
	EXPECT_EQ(neigh_update(n, nullptr, NUD_REACHABLE, NEIGH_UPDATE_F_ADMIN, 0), -EINVAL);
	EXPECT_EQ(n->nud_state, NUD_NONE);

	write_lock_bh(&tbl.lock);
	EXPECT_TRUE(neigh_remove_one(n, &tbl) == false); // the test still holds it
	write_unlock_bh(&tbl.lock);
	EXPECT_FALSE(n->dead);

	// Once unlinked, updates are refused and sends drop.
	n->dead = 1; // as a flush leaves an entry its holder still has
	EXPECT_EQ(neigh_update(n, MAC_A, NUD_REACHABLE, NEIGH_UPDATE_F_ADMIN, 0), -EPERM);
	EXPECT_EQ(__neigh_event_send(n, packet(), true), 1);
	EXPECT_EQ(rec.drops, (std::vector<int>{SKB_DROP_REASON_NEIGH_DEAD}));
	n->dead = 0;
	neigh_release(n);
}

// Entries: one per (key, device), the hash table grows past its buckets,
// loopback entries are never collectable.
TEST_F(NeighTest, CreationLookupAndGrowth)
{
	struct neighbour *a = entry(1);
	int before = atomic_read(&tbl.entries);
	struct neighbour *again = entry(1);
	EXPECT_EQ(again, a);
	EXPECT_EQ(atomic_read(&tbl.entries), before);
	EXPECT_EQ(stat(&neigh_statistics::destroys), 1u);
	neigh_release(again);

	struct neighbour *other_dev = entry(1, lo);
	EXPECT_NE(other_dev, a);
	EXPECT_TRUE(list_empty(&other_dev->gc_list));
	EXPECT_EQ(atomic_read(&tbl.gc_entries), 1);

	std::vector<struct neighbour *> held{a, other_dev};
	EXPECT_EQ(rcu_dereference_raw(tbl.nht)->hash_shift, 3u);
	for (u32 k = 2; k <= 7; k++)
		held.push_back(entry(k));
	EXPECT_EQ(atomic_read(&tbl.entries), 8);
	EXPECT_EQ(rcu_dereference_raw(tbl.nht)->hash_shift, 3u);
	// The ninth entry outgrows the eight buckets.
	held.push_back(entry(8));
	EXPECT_EQ(rcu_dereference_raw(tbl.nht)->hash_shift, 4u);
	held.push_back(entry(9));
	for (u32 k = 1; k <= 9; k++) {
		u32 key = k;
		struct neighbour *n = neigh_lookup(&tbl, &key, dev);
		ASSERT_NE(n, nullptr);
		EXPECT_EQ(0, memcmp(n->primary_key, &key, 4));
		neigh_release(n);
	}
	u32 missing = 77;
	EXPECT_EQ(neigh_lookup(&tbl, &missing, dev), nullptr);

	// A found entry whose count already reached zero is a hit, not a result.
	unsigned long hits = stat(&neigh_statistics::hits);
	refcount_set(&a->refcnt, 0);
	u32 one = 1;
	EXPECT_EQ(neigh_lookup(&tbl, &one, dev), nullptr);
	refcount_set(&a->refcnt, 2);
	EXPECT_EQ(stat(&neigh_statistics::hits), hits + 1);

	for (auto *n : held)
		neigh_release(n);
}

// The forced collector between and at the thresholds.
TEST_F(NeighTest, ForcedCollection)
{
	tbl.gc_thresh2 = 4;
	tbl.gc_thresh3 = 6;
	tbl.last_flush = jiffies - 6 * HZ;
	std::vector<struct neighbour *> held;
	for (u32 k = 1; k <= 6; k++)
		held.push_back(entry(k));
	// The fifth ran it (nothing to free, creation goes on); the sixth came
	// within 5 s of that pass.
	EXPECT_EQ(stat(&neigh_statistics::forced_gc_runs), 1u);
	EXPECT_EQ(atomic_read(&tbl.gc_entries), 6);

	// At the top threshold with every entry held elsewhere: refused.
	u32 k7 = 7;
	struct neighbour *n = neigh_create(&tbl, &k7, dev);
	EXPECT_EQ(PTR_ERR(n), -ENOBUFS);
	EXPECT_EQ(stat(&neigh_statistics::table_fulls), 1u);
	EXPECT_EQ(atomic_read(&tbl.gc_entries), 6);

	// Failed entries that only the table holds are collected, at most
	// down to the middle threshold.
	for (auto *e : held) {
		ASSERT_EQ(neigh_update(e, nullptr, NUD_FAILED, NEIGH_UPDATE_F_ADMIN, 0), 0);
		neigh_release(e);
	}
	n = neigh_create(&tbl, &k7, dev);
	ASSERT_FALSE(IS_ERR(n));
	EXPECT_EQ(atomic_read(&tbl.gc_entries), 4);
	EXPECT_EQ(atomic_read(&tbl.entries), 4);
	neigh_release(n);

	// Loopback entries neither count nor trigger.
	unsigned long runs = stat(&neigh_statistics::forced_gc_runs);
	struct neighbour *l = entry(50, lo);
	EXPECT_EQ(stat(&neigh_statistics::forced_gc_runs), runs);
	neigh_release(l);
}

// Carrier loss spares permanent entries, going down does not; an entry a
// route still holds stays allocated but harmless.
TEST_F(NeighTest, DeviceFlushes)
{
	struct neighbour *perm = entry(1), *held = entry(2), *other = entry(3, lo);
	u32 k4 = 4;
	struct neighbour *idle = entry(4);
	ASSERT_EQ(neigh_update(perm, MAC_A, NUD_PERMANENT, NEIGH_UPDATE_F_ADMIN, 0), 0);
	ASSERT_EQ(neigh_update(held, MAC_A, NUD_REACHABLE, NEIGH_UPDATE_F_ADMIN, 0), 0);
	neigh_release(perm);
	neigh_release(idle);

	neigh_carrier_down(&tbl, dev);
	u32 k1 = 1;
	struct neighbour *n = neigh_lookup(&tbl, &k1, dev);
	EXPECT_EQ(n, perm);
	neigh_release(n);
	EXPECT_EQ(neigh_lookup(&tbl, &k4, dev), nullptr);
	EXPECT_TRUE(held->dead);
	EXPECT_EQ(held->nud_state, NUD_NOARP);
	EXPECT_FALSE(timer_pending(&held->timer));
	EXPECT_EQ(refcount_read(&held->refcnt), 1u);
	EXPECT_EQ(held->output(held, packet()), -ENETDOWN);
	EXPECT_FALSE(other->dead);

	neigh_ifdown(&tbl, dev);
	EXPECT_EQ(neigh_lookup(&tbl, &k1, dev), nullptr);
	EXPECT_EQ(atomic_read(&tbl.entries), 2); // held and other
	neigh_release(held);
	EXPECT_EQ(atomic_read(&tbl.entries), 1);
	neigh_release(other);
}

// A device's own set governs its entries and outlives its release while
// an entry holds it; creation with a released set is refused.
TEST_F(NeighTest, DeviceParameterSet)
{
	dev_set = neigh_parms_alloc(dev, &tbl);
	ASSERT_NE(dev_set, nullptr);
	EXPECT_EQ(dev_set->dev, dev);
	EXPECT_EQ(dev_set->list.prev, &tbl.parms.list);
	EXPECT_GE(dev_set->reachable_time, 15 * HZ);
	EXPECT_LT(dev_set->reachable_time, 45 * HZ);
	dev_set->data[NEIGH_VAR_MCAST_PROBES] = 1;

	struct neighbour *n = entry(1);
	EXPECT_EQ(n->parms, dev_set);
	struct neighbour *l = entry(1, lo);
	EXPECT_EQ(l->parms, &tbl.parms);
	n->output(n, packet());
	advance(n, HZ);
	EXPECT_EQ(n->nud_state, NUD_FAILED);
	EXPECT_EQ(rec.solicits, 1);

	neigh_parms_release(&tbl, dev_set);
	rcu_barrier();
	EXPECT_EQ(refcount_read(&dev_set->refcnt), 1u);
	u32 k2 = 2;
	EXPECT_EQ(PTR_ERR(neigh_create(&tbl, &k2, dev)), -EINVAL);
	dev_set = nullptr;
	neigh_release(n);
	neigh_release(l);
	neigh_parms_release(&tbl, &tbl.parms); // the default set stays
	EXPECT_FALSE(tbl.parms.dead);
}

struct Events {
	int calls = 0;
	struct notifier_block nb {};
};
Events events;
int count_event(struct notifier_block *, unsigned long val, void *)
{
	if (val == NETEVENT_NEIGH_UPDATE)
		events.calls++;
	return NOTIFY_DONE;
}

// Changes reach the network event chain; the same block twice is refused.
TEST_F(NeighTest, EventChainHearsChanges)
{
	events = Events{};
	events.nb.notifier_call = count_event;
	ASSERT_EQ(register_netevent_notifier(&events.nb), 0);
	struct neighbour *n = entry(1);
	EXPECT_EQ(neigh_update(n, MAC_A, NUD_REACHABLE, NEIGH_UPDATE_F_ADMIN, 0), 0);
	EXPECT_EQ(events.calls, 1);
	// A repeat that changes nothing says nothing.
	EXPECT_EQ(neigh_update(n, MAC_A, NUD_REACHABLE, NEIGH_UPDATE_F_ADMIN, 0), 0);
	EXPECT_EQ(events.calls, 1);
	settle(n);
	neigh_release(n);
	EXPECT_EQ(unregister_netevent_notifier(&events.nb), 0);
	EXPECT_EQ(unregister_netevent_notifier(&events.nb), -ENOENT);
}

// The periodic collector's verdicts, one entry per case, with the table at
// its first threshold so the walk runs. "Held" entries carry one more
// reference than the table's.
TEST_F(NeighTest, PeriodicCollectorVerdicts)
{
	const unsigned long stale = NEIGH_VAR(&tbl.parms, GC_STALETIME);
	struct Case {
		const char *what;
		u8 state;
		u32 flags;
		long idle; // jiffies since last use
		bool held;
		bool collected;
	} cases[] = {
		{"stale, idle past the stale time", NUD_STALE, 0, (long)stale + 1, false, true},
		{"stale, used within the stale time", NUD_STALE, 0, (long)stale - 1, false, false},
		{"stale, used in the future", NUD_STALE, 0, -10, false, true},
		{"failed, just used", NUD_FAILED, 0, 0, false, true},
		{"failed but held elsewhere", NUD_FAILED, 0, (long)stale + 1, true, false},
		{"permanent, idle", NUD_PERMANENT, 0, (long)stale + 1, false, false},
		{"reachable (timer armed), idle", NUD_REACHABLE, 0, (long)stale + 1, false, false},
		{"externally learned, idle", NUD_STALE, NTF_EXT_LEARNED, (long)stale + 1, false, false},
	};
	tbl.gc_thresh1 = 1;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		u32 key = 7;
		struct neighbour *n = entry(key);
		ASSERT_EQ(neigh_update(n, MAC_A, c.state, NEIGH_UPDATE_F_ADMIN, 0), 0);
		n->flags |= c.flags;
		n->used = jiffies - c.idle;
		n->confirmed = n->used - 1;
		if (!c.held)
			neigh_release(n);
		unsigned long runs = stat(&neigh_statistics::periodic_gc_runs);
		run_work(&tbl.gc_work);
		EXPECT_EQ(stat(&neigh_statistics::periodic_gc_runs), runs + 1);
		struct neighbour *found = neigh_lookup(&tbl, &key, dev);
		EXPECT_EQ(found == nullptr, c.collected);
		if (found) {
			settle(found);
			neigh_release(found);
		}
		if (c.held) {
			settle(n);
			neigh_release(n);
		}
		neigh_ifdown(&tbl, dev);
	}
}

// Below the first threshold nothing is collected, not even a failed entry,
// but every set's reachable time is drawn again once 300 s have passed.
TEST_F(NeighTest, PeriodicCollectorBelowThresholdOnlyRerandomises)
{
	u32 key = 3;
	struct neighbour *n = entry(key);
	ASSERT_EQ(neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_ADMIN, 0), 0);
	neigh_release(n);

	tbl.parms.reachable_time = 1;
	tbl.last_rand = jiffies;
	jiffies_64 += 300 * HZ;
	run_work(&tbl.gc_work);
	EXPECT_EQ(tbl.parms.reachable_time, 1) << "re-drawn before 300 s had passed";

	jiffies_64 += 1;
	run_work(&tbl.gc_work);
	EXPECT_GE(tbl.parms.reachable_time, 15 * HZ);
	EXPECT_LT(tbl.parms.reachable_time, 45 * HZ);
	EXPECT_EQ(tbl.last_rand, jiffies);
	n = neigh_lookup(&tbl, &key, dev);
	EXPECT_NE(n, nullptr) << "collected below the first threshold";
	if (n)
		neigh_release(n);
}

// The managed prober restarts resolution of a failed managed entry and
// moves a stale one to the delay state; other entries are left alone.
TEST_F(NeighTest, ManagedProberRetriesFailedEntries)
{
	u32 k1 = 1, k2 = 2, k3 = 3;
	struct neighbour *failed = ___neigh_create(&tbl, &k1, dev, NTF_MANAGED, false, true);
	struct neighbour *stale = ___neigh_create(&tbl, &k2, dev, NTF_MANAGED, false, true);
	struct neighbour *plain = entry(k3);
	ASSERT_FALSE(IS_ERR(failed));
	ASSERT_FALSE(IS_ERR(stale));
	// A state set by administration drops the managed flag; an update
	// that names it puts it back and leaves the state.
	const u32 managed = NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_MANAGED;
	ASSERT_EQ(neigh_update(failed, nullptr, NUD_FAILED, NEIGH_UPDATE_F_ADMIN, 0), 0);
	ASSERT_EQ(neigh_update(stale, MAC_A, NUD_STALE, NEIGH_UPDATE_F_ADMIN, 0), 0);
	for (struct neighbour *n : {failed, stale})
		ASSERT_EQ(neigh_update(n, nullptr, n->nud_state, managed, 0), 0);
	ASSERT_EQ(failed->nud_state, NUD_FAILED);
	ASSERT_EQ(stale->nud_state, NUD_STALE);
	ASSERT_EQ(neigh_update(plain, nullptr, NUD_FAILED, NEIGH_UPDATE_F_ADMIN, 0), 0);

	jiffies_64 += 10;
	run_work(&tbl.managed_work);
	EXPECT_EQ(failed->nud_state, NUD_INCOMPLETE);
	// Without a packet the first solicitation waits one tick.
	EXPECT_EQ(rec.solicits, 0);
	EXPECT_EQ(failed->timer.expires, jiffies + 1);
	EXPECT_EQ(failed->used, jiffies);
	EXPECT_EQ(stale->nud_state, NUD_DELAY);
	EXPECT_EQ(plain->nud_state, NUD_FAILED);
	for (struct neighbour *n : {failed, stale, plain}) {
		settle(n);
		neigh_release(n);
	}
}

// Proxy entries: a wildcard answers for every device but is deleted only
// as a wildcard; keys sharing their last four bytes share a bucket; the
// device flush spares permanent entries on carrier loss only.
TEST_F(NeighTest, ProxyEntriesLookupDeleteAndFlush)
{
	u32 a = 0x0a000001, b = 0x0a000002;
	rtnl_lock();
	struct pneigh_entry *any = pneigh_lookup(&tbl, &init_net, &a, nullptr, 1);
	ASSERT_NE(any, nullptr);
	EXPECT_EQ(pneigh_lookup(&tbl, &init_net, &a, dev, 0), any);
	EXPECT_EQ(pneigh_lookup(&tbl, &init_net, &b, dev, 0), nullptr);
	EXPECT_EQ(pneigh_delete(&tbl, &init_net, &a, dev), -ENOENT);
	EXPECT_EQ(pneigh_delete(&tbl, &init_net, &a, nullptr), 0);
	EXPECT_EQ(pneigh_lookup(&tbl, &init_net, &a, dev, 0), nullptr);

	struct pneigh_entry *perm = pneigh_lookup(&tbl, &init_net, &a, dev, 1);
	struct pneigh_entry *temp = pneigh_lookup(&tbl, &init_net, &b, dev, 1);
	ASSERT_NE(perm, nullptr);
	ASSERT_NE(temp, nullptr);
	EXPECT_EQ(dev_refs(dev), 2);
	perm->permanent = true;
	neigh_carrier_down(&tbl, dev);
	EXPECT_EQ(pneigh_lookup(&tbl, &init_net, &a, dev, 0), perm);
	EXPECT_EQ(pneigh_lookup(&tbl, &init_net, &b, dev, 0), nullptr);
	neigh_ifdown(&tbl, dev);
	EXPECT_EQ(pneigh_lookup(&tbl, &init_net, &a, dev, 0), nullptr);
	EXPECT_EQ(dev_refs(dev), 0);
	rtnl_unlock();

	// Only the last four bytes of a key choose its bucket.
	tbl.key_len = 16;
	u8 k1[16] = {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9};
	u8 k2[16] = {5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9};
	rtnl_lock();
	struct pneigh_entry *e1 = pneigh_lookup(&tbl, &init_net, k1, nullptr, 1);
	struct pneigh_entry *e2 = pneigh_lookup(&tbl, &init_net, k2, nullptr, 1);
	rtnl_unlock();
	int bucket = -1;
	for (int h = 0; h <= PNEIGH_HASHMASK; h++)
		if (tbl.phash_buckets[h])
			bucket = bucket == -1 ? h : -2;
	EXPECT_GE(bucket, 0) << "the two keys landed in different buckets";
	EXPECT_EQ(tbl.phash_buckets[bucket > 0 ? bucket : 0], e2) << "newest first";
	EXPECT_EQ(e2->next, e1);
	neigh_ifdown(&tbl, nullptr);
	tbl.key_len = 4;
}

// The proxy queue: a set may hold one packet more than its limit; a packet
// due earlier brings the timer forward, a later one does not postpone it;
// a packet whose device is down when due is dropped, not re-processed.
TEST_F(NeighTest, ProxyQueueLimitOrderAndDeviceDown)
{
	static int redone;
	redone = 0;
	tbl.proxy_redo = [](struct sk_buff *skb) {
		redone++;
		kfree_skb(skb);
	};
	struct neigh_parms *p = &tbl.parms;
	p->data[NEIGH_VAR_PROXY_QLEN] = 2;
	p->data[NEIGH_VAR_PROXY_DELAY] = 0;
	for (int i = 0; i < 4; i++) {
		struct sk_buff *skb = packet();
		skb->dev = dev;
		pneigh_enqueue(&tbl, p, skb);
	}
	EXPECT_EQ(skb_queue_len(&tbl.proxy_queue), 3u);
	EXPECT_EQ(p->qlen, 3u);
	EXPECT_EQ(dev_refs(dev), 3);
	EXPECT_TRUE(timer_pending(&tbl.proxy_timer));
	EXPECT_EQ(tbl.proxy_timer.expires, jiffies);

	// Running now: the device is down, so every packet is dropped.
	ASSERT_EQ(timer_delete(&tbl.proxy_timer), 1);
	neigh_proxy_process(&tbl.proxy_timer);
	EXPECT_EQ(redone, 0);
	EXPECT_EQ(skb_queue_len(&tbl.proxy_queue), 0u);
	EXPECT_EQ(dev_refs(dev), 0);

	// Up now: a packet due in 100 ticks, then one due in 10 pulls the
	// timer forward; one due in 50 leaves it there.
	dev->state |= 1UL << __LINK_STATE_START;
	p->qlen = 0;
	for (unsigned long delay : {100UL, 10UL, 50UL}) {
		struct sk_buff *skb = packet();
		skb->dev = dev;
		p->data[NEIGH_VAR_PROXY_DELAY] = 1;
		unsigned long before = jiffies;
		// A delay of one tick draws in [0, 1): due exactly "now", so the
		// clock is moved to the wanted due time and back.
		jiffies_64 = before + delay;
		pneigh_enqueue(&tbl, p, skb);
		jiffies_64 = before;
	}
	EXPECT_EQ(tbl.proxy_timer.expires, jiffies + 10);
	jiffies_64 += 10;
	ASSERT_EQ(timer_delete(&tbl.proxy_timer), 1);
	neigh_proxy_process(&tbl.proxy_timer);
	EXPECT_EQ(redone, 1);
	EXPECT_EQ(skb_queue_len(&tbl.proxy_queue), 2u);
	EXPECT_EQ(tbl.proxy_timer.expires, jiffies + 40) << "re-armed for the nearest waiting packet";
	dev->state &= ~(1UL << __LINK_STATE_START);
	neigh_ifdown(&tbl, nullptr);
	EXPECT_EQ(skb_queue_len(&tbl.proxy_queue), 0u);
	EXPECT_FALSE(timer_pending(&tbl.proxy_timer));
	EXPECT_EQ(dev_refs(dev), 0);
	tbl.proxy_redo = nullptr;
}

} // namespace neighbour_test
