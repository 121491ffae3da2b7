#pragma once
/* IPv6's layer of segmentation and receive merging: the packet-level
 * callbacks for 0x86DD, the extension-header rows that both may skip,
 * and the tunnel rows for IPv6 in IPv6, IPv4 in IPv6 and IPv6 in IPv4.
 * The transports are found in inet6_offloads by next header. */
#include <korvu/gro.h>
#include <korvu/netdevice.h>
#include <korvu/skbuff.h>

/* An offload row that only describes an extension header: walked over,
 * never called. */
#define INET6_PROTO_GSO_EXTHDR 0x1

extern "C" {

struct sk_buff *ipv6_gso_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff *ipv6_gro_receive(struct list_head *head, struct sk_buff *skb);
int ipv6_gro_complete(struct sk_buff *skb, int nhoff);

struct sk_buff *ip6ip6_gso_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff *sit_gso_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff *ip4ip6_gso_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff *sit_ip6ip6_gro_receive(struct list_head *head, struct sk_buff *skb);
struct sk_buff *ip4ip6_gro_receive(struct list_head *head, struct sk_buff *skb);
int ip6ip6_gro_complete(struct sk_buff *skb, int nhoff);
int ip4ip6_gro_complete(struct sk_buff *skb, int nhoff);
int sit_gro_complete(struct sk_buff *skb, int nhoff);

int ipv6_offload_init(void);
int ipv6_exthdrs_offload_init(void);

} // extern "C"
