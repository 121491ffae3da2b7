/* Until output fragmentation: a packet larger than the path MTU cannot
 * be cut into fragments, so it is counted as a failed fragmentation and
 * dropped. */
#include <korvu/errno.h>
#include <korvu/ip.h>
#include <korvu/net_namespace.h>

extern "C" int ip_fragment(struct net *net, struct sock *sk, struct sk_buff *skb, unsigned int mtu,
			   int (*output)(struct net *, struct sock *, struct sk_buff *))
{
	(void)sk;
	(void)mtu;
	(void)output;
	IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
	kfree_skb(skb);
	return -EMSGSIZE;
}
