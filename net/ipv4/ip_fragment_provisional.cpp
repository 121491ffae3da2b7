/* Until reassembly: fragments cannot be joined into their datagram, so
 * each one is counted as a failed reassembly and dropped. */
#include <korvu/ip.h>
#include <korvu/net_namespace.h>

extern "C" int ip_defrag(struct net *net, struct sk_buff *skb, u32 user)
{
	(void)user;
	__IP_INC_STATS(net, IPSTATS_MIB_REASMFAILS);
	kfree_skb(skb);
	return -ENOMSG;
}
