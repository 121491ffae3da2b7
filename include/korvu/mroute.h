/* IPv4 multicast routing, as the rest of the stack meets it. */
#pragma once

#include <korvu/sockptr.h>

struct sk_buff;
struct sock;

extern "C" {
int ip_mr_init(void);
/* The input handler of multicast routes that may be forwarded. */
int ip_mr_input(struct sk_buff *skb);
/* Options 200 to 212 of level IPPROTO_IP. */
int ip_mroute_setsockopt(struct sock *sk, int optname, sockptr_t optval, unsigned int optlen);
int ip_mroute_getsockopt(struct sock *sk, int optname, sockptr_t optval, sockptr_t optlen);
/* The multicast-routing commands of raw sockets. */
int ipmr_ioctl(struct sock *sk, int cmd, void *arg);
int ipmr_compat_ioctl(struct sock *sk, unsigned int cmd, void __user *arg);
}
