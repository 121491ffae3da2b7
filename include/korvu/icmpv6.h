/* ICMPv6 errors other code sends about a packet. */
#pragma once

#include <korvu/types.h>

struct sk_buff;

#define ICMPV6_DEST_UNREACH 1
#define ICMPV6_PKT_TOOBIG 2
#define ICMPV6_TIME_EXCEED 3
#define ICMPV6_PARAMPROB 4

#define ICMPV6_NOROUTE 0
#define ICMPV6_ADM_PROHIBITED 1
#define ICMPV6_NOT_NEIGHBOUR 2
#define ICMPV6_ADDR_UNREACH 3
#define ICMPV6_PORT_UNREACH 4

extern "C" {
/* The packet stays the caller's. */
void icmpv6_send(struct sk_buff *skb, u8 type, u8 code, __u32 info);
void icmpv6_param_prob(struct sk_buff *skb, u8 code, int pos);
}
