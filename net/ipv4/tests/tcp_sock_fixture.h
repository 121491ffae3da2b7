// A test transport that is TCP in all but its number: TCP's own close,
// disconnect and option calls over a row of the IPv4 family, with
// sockets in TCP's global tables, so that the close paths, the options,
// the connection information and /proc/net/tcp run on real sockets.
#pragma once
#include "inet_row_net.h"
#include <korvu/ktest.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>

namespace tcp_sock_fixture {

constexpr unsigned char PROTO = 246;
constexpr __be32 LOCAL = htonl(0x7f000001);
constexpr __be32 PEER = htonl(0x7f000002);

extern struct proto prot;
extern struct inet_protosw row;

// The orphans of the transport, summed over the processors.
int orphans();
// The transport's memory account and limits, for the memory test.
extern atomic_long_t memory_allocated;
extern long sysctl_mem[3];

unsigned long net_mib(struct net *net, int field);
unsigned long tcp_stat(struct net *net, int field);

// A socket of the transport in the namespace, bound to LOCAL:port.
struct socket *bound(struct ktest *t, struct net *net, u16 port);
// The same, made a connection to PEER:rport in state and put in the
// established hash.
struct socket *connected(struct ktest *t, struct net *net, u16 port, u16 rport, int state);

// Closes a connection without the orderly close: it goes from closed
// state straight to its destruction.
void release_closed(struct socket *sock);

// The row registered and a fresh namespace, for the life of a test.
struct fixture : inet_row_net {
	explicit fixture(struct ktest *t);
};

} // namespace tcp_sock_fixture
