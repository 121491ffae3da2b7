#pragma once
/* The socket operations IPv4 sockets share: the family-level checks between
 * the socket calls and a transport's proto record. */
#include <korvu/net.h>
#include <korvu/sock.h>

struct msghdr;
struct sockaddr;
struct socket;

/* Bind flags given to __inet_bind. */
#define BIND_FORCE_ADDRESS_NO_PORT (1 << 0)
#define BIND_WITH_LOCK (1 << 1)
#define BIND_FROM_BPF (1 << 2)
#define BIND_NO_CAP_NET_BIND_SERVICE (1 << 3)

extern "C" {

extern const struct proto_ops inet_dgram_ops;
extern const struct proto_ops inet_sockraw_ops;
extern const struct proto_ops inet_stream_ops;

int inet_release(struct socket *sock);
int inet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len);
int inet_bind_sk(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int __inet_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len, u32 flags);
int inet_autobind(struct sock *sk);
int inet_send_prepare(struct sock *sk);
int inet_dgram_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags);
int inet_shutdown(struct socket *sock, int how);
int inet_getname(struct socket *sock, struct sockaddr *uaddr, int peer);
int inet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);
int inet_compat_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);
int inet_sendmsg(struct socket *sock, struct msghdr *msg, size_t size);
int inet_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
void inet_splice_eof(struct socket *sock);
int inet_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len);
void inet_sk_set_state(struct sock *sk, int state);
void inet_sk_state_store(struct sock *sk, int newstate);

/* Stream sockets: connect (the core is called locked, also from a send),
 * listen (the core is called locked), accept and the graft of an accepted
 * sock onto its new socket. */
int inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags);
int __inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags, int is_sendmsg);
int inet_listen(struct socket *sock, int backlog);
int __inet_listen_sk(struct sock *sk, int backlog);
int inet_accept(struct socket *sock, struct socket *newsock, struct proto_accept_arg *arg);
void __inet_accept(struct socket *sock, struct socket *newsock, struct sock *newsk);
/* Re-routes a connected socket whose cached route went stale. */
int inet_sk_rebuild_header(struct sock *sk);

/* Datagram connect of UDP, raw and ping sockets: fixes the peer and caches
 * the route. The second is called with the socket locked. */
int ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int __ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
/* On socket lock release: replaces a cached route gone stale. */
void ip4_datagram_release_cb(struct sock *sk);

} // extern "C"

struct net;
/* Whether ifindex names a layer-3 master device of net: datagram sends
 * through one choose their device as if none were given. */
bool inet_dgram_is_l3_master(struct net *net, int ifindex);
