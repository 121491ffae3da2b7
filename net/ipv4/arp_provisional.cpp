/* Until ARP input processing: received ARP packets are dropped (the
 * devices IPv4 runs on so far, loopback and layer-3 netkit pairs, do not
 * use ARP), and a request queued for a proxy answer is discarded. */
#include <korvu/arp.h>

extern "C" {

int arp_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev)
{
	(void)dev;
	(void)pt;
	(void)orig_dev;
	kfree_skb(skb);
	return 0;
}

void parp_redo(struct sk_buff *skb) { kfree_skb(skb); }

} // extern "C"
