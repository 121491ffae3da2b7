/* ICMPv6 errors as the packet path sends them. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/skbuff.h>
#include <korvu/types.h>

#define ICMPV6_DEST_UNREACH 1
#define ICMPV6_PKT_TOOBIG 2
#define ICMPV6_TIME_EXCEED 3
#define ICMPV6_PARAMPROB 4

#define ICMPV6_MGM_QUERY 130
#define ICMPV6_MGM_REPORT 131
#define ICMPV6_MGM_REDUCTION 132
#define ICMPV6_MLD2_REPORT 143

#define ICMPV6_NOROUTE 0
#define ICMPV6_ADM_PROHIBITED 1
#define ICMPV6_NOT_NEIGHBOUR 2
#define ICMPV6_ADDR_UNREACH 3
#define ICMPV6_PORT_UNREACH 4

#define ICMPV6_EXC_HOPLIMIT 0
#define ICMPV6_EXC_FRAGTIME 1

#define ICMPV6_HDR_FIELD 0
#define ICMPV6_UNK_NEXTHDR 1
#define ICMPV6_UNK_OPTION 2
#define ICMPV6_HDR_INCOMP 3

/* Until ICMPv6: the errors that were not sent, by type and code, and
 * the pointer or MTU of the last one. */
struct icmpv6_unsent {
	atomic_t count[5][4];
	__u32 last_info;
};

extern "C" {
extern struct icmpv6_unsent icmpv6_unsent;
/* An error about skb (left to the caller) to its source. */
void icmpv6_send(struct sk_buff *skb, u8 type, u8 code, __u32 info);
/* A parameter problem pointing at pos; frees skb. */
void icmpv6_param_prob(struct sk_buff *skb, u8 code, int pos);
}
