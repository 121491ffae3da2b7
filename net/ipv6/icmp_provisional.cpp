/* Until ICMPv6: no error leaves the host; each one is only counted, by
 * type and code, and the last one's pointer or MTU is kept, so that
 * tests see what would have been sent. */
#include <korvu/addrconf.h>
#include <korvu/atomic.h>
#include <korvu/icmpv6.h>
#include <korvu/ipv6.h>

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


/* Until the per-device statistics files: a device has none to add or
 * take away. */
int snmp6_register_dev(struct inet6_dev *) { return 0; }
int snmp6_unregister_dev(struct inet6_dev *) { return 0; }

} // extern "C"
