/* Until ICMPv6: no error leaves the host; each one is only counted, by
 * type and code, and the last one's pointer or MTU is kept, so that
 * tests see what would have been sent. */
#include <korvu/atomic.h>
#include <korvu/icmpv6.h>
#include <korvu/flow.h>
#include <korvu/ipv6.h>
#include <korvu/string.h>

extern "C" {

struct icmpv6_unsent icmpv6_unsent;

void icmpv6_send(struct sk_buff *skb, u8 type, u8 code, __u32 info)
{
	(void)skb;
	if (type < ARRAY_SIZE(icmpv6_unsent.count) && code < ARRAY_SIZE(icmpv6_unsent.count[0]))
		atomic_inc(&icmpv6_unsent.count[type][code]);
	WRITE_ONCE(icmpv6_unsent.last_info, info);
}

void icmpv6_param_prob(struct sk_buff *skb, u8 code, int pos)
{
	icmpv6_send(skb, ICMPV6_PARAMPROB, code, (__u32)pos);
	kfree_skb(skb);
}

/* Until ICMPv6: the flow without its type or security classification. */
void icmpv6_flow_init(const struct sock *, struct flowi6 *fl6, u8, const struct in6_addr *saddr,
		      const struct in6_addr *daddr, int oif)
{
	memset(fl6, 0, sizeof(*fl6));
	memcpy(fl6->saddr, saddr, sizeof(fl6->saddr));
	memcpy(fl6->daddr, daddr, sizeof(fl6->daddr));
	fl6->flowi6_proto = NEXTHDR_ICMP;
	fl6->flowi6_oif = oif;
}

/* Until ICMPv6 receive: no transport hears of errors. */
enum skb_drop_reason icmpv6_notify(struct sk_buff *, u8, u8, __be32) { return SKB_DROP_REASON_NOT_SPECIFIED; }

} // extern "C"
