// In-kernel tests of per-processor receive cells: what a cell takes, what
// goes to the backlog instead and what is dropped; the cell's queue limit;
// a poll that runs out of budget stays scheduled; packets reach the
// receive core from the soft interrupt; destruction is idempotent.
#include <korvu/bottom_half.h>
#include <korvu/gro_cells.h>
#include <korvu/ktest.h>
#include <korvu/netdevice.h>
#include <korvu/numa.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/skbuff.h>
#include <korvu/string.h>
#include <uapi/korvu/if_ether.h>

namespace gro_cells_ktest {

namespace {

/* A local experimental Ethernet type no offload knows. */
constexpr u16 CELL_TYPE = 0x88b8;

int delivered;

int count_one(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig)
{
	delivered++;
	consume_skb(skb);
	return 0;
}

struct packet_type handler;

struct fixture {
	struct net_device *dev;
	struct gro_cells cells;

	bool init(bool with_cells = true)
	{
		handler = {};
		handler.type = htons(CELL_TYPE);
		handler.func = count_one;
		dev_add_pack(&handler);
		delivered = 0;
		cells.cells = nullptr;
		dev = alloc_netdev_dummy(0);
		if (!dev)
			return false;
		dev->features |= NETIF_F_GRO;
		dev->flags |= IFF_UP;
		return !with_cells || gro_cells_init(&cells, dev) == 0;
	}

	void fini()
	{
		gro_cells_destroy(&cells);
		free_netdev(dev);
		dev_remove_pack(&handler);
	}

	struct gro_cell *here() { return this_cpu_ptr(cells.cells); }
};

struct sk_buff *packet(struct net_device *dev)
{
	struct sk_buff *skb = __alloc_skb(128, GFP_ATOMIC, 0, NUMA_NO_NODE);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	memset(skb_put(skb, 40), 0x5a, 40);
	skb_reset_network_header(skb);
	skb->transport_header = 20; /* stale, from an outer header */
	skb->protocol = htons(CELL_TYPE);
	skb->dev = dev;
	return skb;
}

unsigned long rx_dropped(struct net_device *dev)
{
	unsigned long sum = 0;
	unsigned int cpu;

	if (!dev->core_stats)
		return 0;
	for_each_possible_cpu(cpu)
		sum += READ_ONCE(per_cpu_ptr(dev->core_stats, cpu)->rx_dropped);
	return sum;
}

unsigned int backlog_len(void) { return skb_queue_len(&this_cpu_ptr(&softnet_data)->input_pkt_queue); }

} // namespace

/* Where one packet goes: into this processor's cell, to the backlog when
 * the cells cannot serve it (none, shared data, no offload wanted), or
 * nowhere when the device is down, whether or not there are cells. */
KTEST(gro, cells_route_each_packet)
{
	struct case_t {
		const char *what;
		bool cells, up, shared, gro;
		int want;
		unsigned int to_cell, to_backlog, dropped;
	} cases[] = {
		{"plain", true, true, false, true, NET_RX_SUCCESS, 1, 0, 0},
		{"down", true, false, false, true, NET_RX_DROP, 0, 0, 1},
		{"down without cells", false, false, false, true, NET_RX_DROP, 0, 0, 1},
		{"without cells", false, true, false, true, NET_RX_SUCCESS, 0, 1, 0},
		{"shared data", true, true, true, true, NET_RX_SUCCESS, 0, 1, 0},
		{"offload off", true, true, false, false, NET_RX_SUCCESS, 0, 1, 0},
	};

	for (const auto &c : cases) {
		static struct fixture f;
		KTEST_ASSERT(t, f.init(c.cells));
		if (!c.up)
			f.dev->flags &= ~IFF_UP;
		if (!c.gro)
			f.dev->features &= ~NETIF_F_GRO;
		struct sk_buff *skb = packet(f.dev);
		KTEST_ASSERT(t, skb != nullptr);
		struct sk_buff *clone = c.shared ? skb_clone(skb, GFP_KERNEL) : nullptr;
		KTEST_ASSERT(t, !c.shared || clone);

		local_bh_disable();
		unsigned int backlog0 = backlog_len();
		int ret = gro_cells_receive(&f.cells, skb);
		unsigned int to_backlog = backlog_len() - backlog0;
		unsigned int to_cell = c.cells ? skb_queue_len(&f.here()->napi_skbs) : 0;
		if (to_cell)
			KTEST_EXPECT_EQ(t, skb->transport_header, (u16)SKB_HDR_UNSET);
		local_bh_enable();

		int failures0 = t->failures;
		KTEST_EXPECT_EQ(t, ret, c.want);
		KTEST_EXPECT_EQ(t, to_cell, c.to_cell);
		KTEST_EXPECT_EQ(t, to_backlog, c.to_backlog);
		KTEST_EXPECT_EQ(t, rx_dropped(f.dev), (unsigned long)c.dropped);
		/* The soft interrupt has run: what was accepted arrived. */
		KTEST_EXPECT_EQ(t, delivered, (int)(c.to_cell + c.to_backlog));
		if (t->failures != failures0)
			pr_err("gro cells case: %s\n", c.what);
		if (clone)
			kfree_skb(clone);
		f.fini();
	}
}

/* With the poll held off, a cell takes packets while it holds no more
 * than max_backlog: the 1,001st is taken, the 1,002nd dropped. A poll
 * that uses its whole budget stays scheduled; the one that empties the
 * queue completes. */
KTEST(gro, cells_limit_and_budget)
{
	static struct fixture f;
	KTEST_ASSERT(t, f.init());
	KTEST_ASSERT_EQ(t, READ_ONCE(net_hotdata.max_backlog), 1000);

	local_bh_disable();
	struct gro_cell *cell = f.here();
	int accepted = 0, dropped = 0;
	for (int i = 0; i < 1002; i++) {
		struct sk_buff *skb = packet(f.dev);
		if (!skb)
			break;
		if (gro_cells_receive(&f.cells, skb) == NET_RX_SUCCESS)
			accepted++;
		else
			dropped++;
	}
	KTEST_EXPECT_EQ(t, accepted, 1001);
	KTEST_EXPECT_EQ(t, dropped, 1);
	KTEST_EXPECT_EQ(t, rx_dropped(f.dev), 1ul);
	KTEST_EXPECT_EQ(t, skb_queue_len(&cell->napi_skbs), 1001u);
	/* The first packet scheduled the poll. */
	KTEST_EXPECT(t, test_bit(NAPI_STATE_SCHED, &cell->napi.state));

	KTEST_EXPECT_EQ(t, gro_cell_poll(&cell->napi, 0), 0);
	KTEST_EXPECT_EQ(t, gro_cell_poll(&cell->napi, 64), 64);
	KTEST_EXPECT(t, test_bit(NAPI_STATE_SCHED, &cell->napi.state));
	KTEST_EXPECT_EQ(t, skb_queue_len(&cell->napi_skbs), 1001u - 64);
	KTEST_EXPECT_EQ(t, gro_cell_poll(&cell->napi, 1000), 1001 - 64);
	KTEST_EXPECT(t, !test_bit(NAPI_STATE_SCHED, &cell->napi.state));
	/* Completing hands on what the offload held back. */
	KTEST_EXPECT_EQ(t, delivered, 1001);
	local_bh_enable();

	f.fini();
}

/* Packets queued with bottom halves off are delivered by the cell's poll
 * when they come back on; after destruction (twice: harmless) the device
 * falls back to the backlog, and packets still queued are freed. */
KTEST(gro, cells_poll_from_softirq_and_destroy)
{
	static struct fixture f;
	KTEST_ASSERT(t, f.init());

	local_bh_disable();
	for (int i = 0; i < 3; i++) {
		struct sk_buff *skb = packet(f.dev);
		KTEST_ASSERT(t, skb != nullptr);
		KTEST_EXPECT_EQ(t, gro_cells_receive(&f.cells, skb), NET_RX_SUCCESS);
	}
	KTEST_EXPECT_EQ(t, delivered, 0);
	local_bh_enable();
	KTEST_EXPECT_EQ(t, delivered, 3);

	/* Destruction with packets waiting: disable the poll first. */
	local_bh_disable();
	struct gro_cell *cell = f.here();
	struct sk_buff *skb = packet(f.dev);
	KTEST_ASSERT(t, skb != nullptr);
	__skb_queue_tail(&cell->napi_skbs, skb);
	local_bh_enable();
	gro_cells_destroy(&f.cells);
	KTEST_EXPECT(t, f.cells.cells == nullptr);
	gro_cells_destroy(&f.cells);

	local_bh_disable();
	skb = packet(f.dev);
	KTEST_ASSERT(t, skb != nullptr);
	unsigned int backlog0 = backlog_len();
	KTEST_EXPECT_EQ(t, gro_cells_receive(&f.cells, skb), NET_RX_SUCCESS);
	KTEST_EXPECT_EQ(t, backlog_len() - backlog0, 1u);
	local_bh_enable();
	KTEST_EXPECT_EQ(t, delivered, 4);

	f.fini();
}

} // namespace gro_cells_ktest
