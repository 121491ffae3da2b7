/* Until raw sockets: no raw socket exists, so none takes a copy of a
 * received packet, and a packet handed to one is freed. */
#include <korvu/raw.h>
#include <korvu/skbuff.h>

extern "C" {

int raw_local_deliver(struct sk_buff *skb, int protocol)
{
	(void)skb;
	(void)protocol;
	return 0;
}

int raw_rcv(struct sock *sk, struct sk_buff *skb)
{
	(void)sk;
	kfree_skb(skb);
	return 0;
}

} // extern "C"
