/* Until XDP: a receive queue's XDP information records its device and
 * queue; there is no memory model to register. */
#include <korvu/netdevice.h>
#include <korvu/string.h>

extern "C" {

int __xdp_rxq_info_reg(struct xdp_rxq_info *xdp_rxq, struct net_device *dev, u32 queue_index, unsigned int napi_id,
		       u32 frag_size)
{
	memset(xdp_rxq, 0, sizeof(*xdp_rxq));
	xdp_rxq->dev = dev;
	xdp_rxq->queue_index = queue_index;
	xdp_rxq->napi_id = napi_id;
	xdp_rxq->frag_size = frag_size;
	xdp_rxq->reg_state = 1;
	return 0;
}

void xdp_rxq_info_unreg(struct xdp_rxq_info *xdp_rxq) { xdp_rxq->reg_state = 2; }

} // extern "C"
