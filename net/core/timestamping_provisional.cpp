/* The packet paths' hand-off to a PHY's time stamper. */
#include <korvu/netdevice.h>
#include <korvu/skbuff.h>

extern "C" {

/* Until the PHY library: no device has a PHY with a time stamper, so
 * nothing is stamped there and every packet goes on. */
void skb_clone_tx_timestamp(struct sk_buff *skb) { (void)skb; }

bool skb_defer_rx_timestamp(struct sk_buff *skb)
{
	(void)skb;
	return false;
}

} // extern "C"
