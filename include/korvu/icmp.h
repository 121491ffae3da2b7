/* ICMP errors sent by the rest of the IPv4 stack. */
#pragma once

#include <korvu/byteorder.h>
#include <korvu/types.h>

struct sk_buff;
struct ip_options;

#define ICMP_DEST_UNREACH 3
#define ICMP_NET_UNREACH 0
#define ICMP_HOST_UNREACH 1
#define ICMP_PKT_FILTERED 13

extern "C" {
/* Sends an ICMP error of type and code about skb, with opt as the
 * received options to echo; skb stays the caller's. */
void __icmp_send(struct sk_buff *skb, int type, int code, __be32 info, const struct ip_options *opt);
}
