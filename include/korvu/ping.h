/* ICMP echo sockets: what ICMP hands them. */
#pragma once

#include <korvu/skbuff.h>
#include <korvu/types.h>

extern "C" {
/* An echo reply (data behind its ICMP header): 0 when a socket took a
 * copy, else the reason to drop it; the packet stays the caller's. */
enum skb_drop_reason ping_rcv(struct sk_buff *skb);
/* An error about an echo request this host sent; data is at the
 * embedded IP header, offset bytes before its ICMP header. */
void ping_err(struct sk_buff *skb, int offset, u32 info);
}
