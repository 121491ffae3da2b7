/* Until IPv4 forwarding: a packet whose route forwards it is dropped. */
#include <korvu/ip.h>

extern "C" int ip_forward(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}
