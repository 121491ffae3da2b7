/* ICMPv6 as the rest of IPv6 calls it: error messages about a packet. */
#pragma once

#include <korvu/skbuff.h>
#include <korvu/types.h>

#define ICMPV6_DEST_UNREACH 1
#define ICMPV6_PKT_TOOBIG 2
#define ICMPV6_TIME_EXCEED 3
#define ICMPV6_PARAMPROB 4

extern "C" {
/* An error about skb to its sender; info is the type's 32-bit field. */
void icmpv6_send(struct sk_buff *skb, u8 type, u8 code, __u32 info);
void icmpv6_param_prob(struct sk_buff *skb, u8 code, int pos);
}
