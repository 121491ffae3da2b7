/* What ICMPv6 sending and receiving share among themselves. */
#pragma once

#include <korvu/types.h>

struct dst_entry;
struct flowi6;
struct in6_addr;
struct ipcm6_cookie;
struct net;
struct net_device;
struct sk_buff;
struct sock;

/* This CPU's control socket lent to net, or none when a send on this
 * CPU holds it; bottom halves are off. */
struct sock *icmpv6_xmit_lock(struct net *net);
void icmpv6_xmit_unlock(struct sock *sk);
/* Creates every CPU's control socket. */
int icmpv6_sk_init(void);
/* The device a received packet counts and is answered on: the route's
 * when it came up from loopback or a layer-3 master. */
struct net_device *icmp6_dev(const struct sk_buff *skb);
/* Whether the route says daddr is an anycast destination. */
bool icmpv6_anycast_destination(const struct dst_entry *dst, const struct in6_addr *daddr);
/* The control socket's output interface for a flow without one, and its
 * send settings. */
void icmpv6_set_oif_and_hlimit(struct sock *sk, struct flowi6 *fl6, struct ipcm6_cookie *ipc6);
/* The hop limit of a message on dst. */
int icmpv6_hop_limit(struct sock *sk, const struct flowi6 *fl6, struct dst_entry *dst);
