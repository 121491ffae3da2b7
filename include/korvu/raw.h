/* Raw IPv4 sockets, as the receive path meets them. */
#pragma once

struct sk_buff;
struct sock;

extern "C" {
/* Gives each raw socket of protocol that matches the packet a copy;
 * whether any did. The packet stays the caller's. */
int raw_local_deliver(struct sk_buff *skb, int protocol);
/* Queues skb on the raw socket sk, which takes it over. */
int raw_rcv(struct sock *sk, struct sk_buff *skb);
}
