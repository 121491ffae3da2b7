/* Until source validation: a reply to a packet this host was addressed
 * by comes from that destination; a reply to any other comes from the
 * receiving device's address for the sender (no route is consulted for
 * a preferred source). The FIB's own definition takes the place of this. */
#include <korvu/compiler.h>
#include <korvu/inetdevice.h>
#include <korvu/ip.h>
#include <korvu/ip_fib.h>
#include <korvu/route.h>

extern "C" __weak __be32 fib_compute_spec_dst(struct sk_buff *skb)
{
	const struct rtable *rt = skb_rtable(skb);
	const struct iphdr *iph = ip_hdr(skb);

	if (rt && (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST | RTCF_LOCAL)) == RTCF_LOCAL)
		return iph->daddr;
	return inet_select_addr(skb->dev, iph->saddr, iph->saddr ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK);
}
