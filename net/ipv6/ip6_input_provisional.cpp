/* Until the IPv6 receive path: a packet routed for local delivery, for a
 * multicast group or for forwarding is dropped. */
#include <korvu/ipv6.h>

extern "C" {

int ip6_input(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

int ip6_mc_input(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

int ip6_forward(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

} // extern "C"
