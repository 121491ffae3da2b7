/* What IPv6 gives a connection transport: routing a request or the
 * socket, sending a segment, a smaller path MTU, the peer's address and
 * the cached input route. */
#ifndef KORVU_INET6_CONNECTION_SOCK_H
#define KORVU_INET6_CONNECTION_SOCK_H

#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/sock.h>
#include <korvu/types.h>

struct dst_entry;
struct flowi;
struct flowi6;
struct request_sock;
struct sk_buff;
struct sock;
struct sockaddr;

extern "C" {
/* A route for the request's reply, or NULL. */
struct dst_entry *inet6_csk_route_req(const struct sock *sk, struct flowi6 *fl6, const struct request_sock *req,
				      u8 proto);
/* The socket's route (the cached one while valid), or an error pointer. */
struct dst_entry *inet6_csk_route_socket(struct sock *sk, struct flowi6 *fl6);
int inet6_csk_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl);
/* The route after telling it the new MTU, or NULL. */
struct dst_entry *inet6_csk_update_pmtu(struct sock *sk, u32 mtu);
void inet6_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr);
void inet6_sk_rx_dst_set(struct sock *sk, const struct sk_buff *skb);
}

/* Caches a route on a connected socket (taking over its reference) with
 * the cookie that tells when the tree under it changed. */
static inline void inet6_sk_dst_store(struct sock *sk, struct dst_entry *dst)
{
	struct ipv6_pinfo *np = inet6_sk(sk);

	np->dst_cookie = rt6_get_cookie((struct rt6_info *)dst);
	np->daddr_cache = nullptr;
	np->saddr_cache = nullptr;
	sk_setup_caps(sk, dst);
}

#endif
