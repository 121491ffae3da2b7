/* Receive offload for software devices without a polling context: one
 * context per processor ("cell"), fed by the device and polled like a
 * driver's.
 *
 * A cell's queue is touched only on its own processor, by the device's
 * receive step (bottom halves off) and by the cell's poll (soft interrupt
 * on the same processor), so it needs no lock. The array of cells is read
 * under RCU: others may walk the device's polling contexts, so it is freed
 * only after a grace period. */
#include <korvu/bug.h>
#include <korvu/gro.h>
#include <korvu/gro_cells.h>
#include <korvu/netdevice.h>
#include <korvu/percpu.h>
#include <korvu/rcupdate.h>
#include <korvu/rcutree.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>

namespace {

constexpr int GRO_CELL_WEIGHT = 64;

/* The array outlives its cells by one grace period. */
struct percpu_free_defer {
	struct rcu_head rcu;
	void __percpu *ptr;
};

void percpu_free_defer_callback(struct rcu_head *head)
{
	struct percpu_free_defer *defer = container_of(head, struct percpu_free_defer, rcu);

	free_percpu(defer->ptr);
	kfree(defer);
}

int gro_cells_drop(struct net_device *dev, struct sk_buff *skb)
{
	dev_core_stats_rx_dropped_inc(dev);
	kfree_skb(skb);
	return NET_RX_DROP;
}

} // namespace

extern "C" {

int gro_cells_init(struct gro_cells *gcells, struct net_device *dev)
{
	unsigned int i;

	gcells->cells = alloc_percpu(struct gro_cell);
	if (!gcells->cells)
		return -ENOMEM;

	for_each_possible_cpu(i) {
		struct gro_cell *cell = per_cpu_ptr(gcells->cells, i);

		__skb_queue_head_init(&cell->napi_skbs);
		set_bit(NAPI_STATE_NO_BUSY_POLL, &cell->napi.state);
		netif_napi_add_weight(dev, &cell->napi, gro_cell_poll, GRO_CELL_WEIGHT);
		napi_enable(&cell->napi);
	}
	return 0;
}

int gro_cells_receive(struct gro_cells *gcells, struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	struct gro_cell __percpu *cells;
	struct gro_cell *cell;
	int res;

	rcu_read_lock();
	if (unlikely(!(dev->flags & IFF_UP))) {
		res = gro_cells_drop(dev, skb);
		goto unlock;
	}

	/* Whatever set the transport header last, it says nothing about this
	 * packet now. */
	skb->transport_header = SKB_HDR_UNSET;

	cells = READ_ONCE(gcells->cells);
	if (!cells || skb_cloned(skb) || netif_elide_gro(dev)) {
		res = netif_rx(skb);
		goto unlock;
	}

	cell = this_cpu_ptr(cells);
	if (skb_queue_len(&cell->napi_skbs) > (u32)READ_ONCE(net_hotdata.max_backlog)) {
		res = gro_cells_drop(dev, skb);
		goto unlock;
	}

	__skb_queue_tail(&cell->napi_skbs, skb);
	/* Only the first packet of an idle cell schedules its poll. */
	if (skb_queue_len(&cell->napi_skbs) == 1)
		napi_schedule(&cell->napi);
	res = NET_RX_SUCCESS;

unlock:
	rcu_read_unlock();
	return res;
}

int gro_cell_poll(struct napi_struct *napi, int budget)
{
	struct gro_cell *cell = container_of(napi, struct gro_cell, napi);
	struct sk_buff *skb;
	int work_done = 0;

	if (budget <= 0)
		return 0;
	while (work_done < budget) {
		skb = __skb_dequeue(&cell->napi_skbs);
		if (!skb)
			break;
		napi_gro_receive(napi, skb);
		work_done++;
	}
	if (work_done < budget)
		napi_complete_done(napi, work_done);
	return work_done;
}

void gro_cells_destroy(struct gro_cells *gcells)
{
	struct percpu_free_defer *defer;
	struct sk_buff *skb;
	unsigned int i;

	if (!gcells->cells)
		return;
	for_each_possible_cpu(i) {
		struct gro_cell *cell = per_cpu_ptr(gcells->cells, i);

		napi_disable(&cell->napi);
		__netif_napi_del(&cell->napi);
		while ((skb = __skb_dequeue(&cell->napi_skbs)))
			kfree_skb_reason(skb, SKB_DROP_REASON_QUEUE_PURGE);
	}

	defer = (struct percpu_free_defer *)kmalloc(sizeof(*defer), GFP_KERNEL | __GFP_NOWARN);
	if (likely(defer)) {
		defer->ptr = gcells->cells;
		call_rcu(&defer->rcu, percpu_free_defer_callback);
	} else {
		/* No record to defer with: wait the grace period out here. */
		synchronize_rcu_expedited();
		free_percpu(gcells->cells);
	}
	gcells->cells = nullptr;
}

} // extern "C"
