/* Until the IPv6 output path: a packet routed out is dropped, and the
 * local-out step answers as if a hook had taken it. */
#include <korvu/ipv6.h>

extern "C" {

int ip6_output(struct net *, struct sock *, struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

int __ip6_local_out(struct net *, struct sock *, struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

} // extern "C"
