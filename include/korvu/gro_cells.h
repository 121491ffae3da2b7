/* Per-processor receive-offload contexts for software devices that have
 * no polling context of their own (tunnel and transform devices). */
#pragma once

#include <korvu/netdevice.h>
#include <korvu/skbuff.h>

struct gro_cell {
	/* Packets waiting for this processor's poll; only this processor
	 * touches the queue, so its lock is not taken. */
	struct sk_buff_head napi_skbs;
	struct napi_struct napi;
};

struct gro_cells {
	struct gro_cell __percpu *cells;
};

extern "C" {
int gro_cells_init(struct gro_cells *gcells, struct net_device *dev);
/* Bottom halves off; 0 (NET_RX_SUCCESS) or 1 (NET_RX_DROP). */
int gro_cells_receive(struct gro_cells *gcells, struct sk_buff *skb);
void gro_cells_destroy(struct gro_cells *gcells);
int gro_cell_poll(struct napi_struct *napi, int budget);
}
