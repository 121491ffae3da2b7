#pragma once
/* Local ports of connection and datagram sockets: the ephemeral range a
 * socket may choose from and when two bound addresses collide. */
#include <korvu/sock.h>

extern "C" {

/* The allowed range of automatically chosen local ports: the namespace's,
 * narrowed by the socket's own bounds that lie inside it; true when the
 * socket has a range of its own. */
bool inet_sk_get_local_port_range(const struct sock *sk, int *low, int *high);
/* Whether two sockets' bound receive addresses are the same binding; with
 * match_wildcard an unbound (any) address matches every address. */
bool inet_rcv_saddr_equal(const struct sock *sk, const struct sock *sk2, bool match_wildcard);

} // extern "C"
