/* Until IPv6 datagram sockets: a send's local error and path-MTU notice
 * are not queued on the socket's error queue; the failing call's return
 * value is all the sender learns. */
#include <korvu/errno.h>
#include <korvu/ipv6.h>
#include <korvu/jump_label.h>

extern "C" {

void ipv6_local_error(struct sock *, int, struct flowi6 *, u32) {}

void ipv6_local_rxpmtu(struct sock *, struct flowi6 *, u32) {}

/* Until the error queue: an ICMPv6 error is reported through sk_err only. */
void ipv6_icmp_error(struct sock *, struct sk_buff *, int, __be16, u32, u8 *) {}


/* Until flow labels: no label is leased, so none is held or merged. */
DEFINE_STATIC_KEY_FALSE(ipv6_flowlabel_exclusive);
struct ip6_flowlabel *__fl6_sock_lookup(struct sock *, __be32) { return nullptr; }
struct ipv6_txoptions *fl6_merge_options(struct ipv6_txoptions *, struct ip6_flowlabel *, struct ipv6_txoptions *fopt)
{
	return fopt;
}

/* Until the error queue: nothing is ever queued to read. */
int ipv6_recv_error(struct sock *, struct msghdr *, int, int *) { return -EAGAIN; }
int ipv6_recv_rxpmtu(struct sock *, struct msghdr *, int, int *) { return -EAGAIN; }

/* Until datagram connect: a datagram socket cannot be connected. */
int ip6_datagram_connect(struct sock *, struct sockaddr *, int) { return -EOPNOTSUPP; }
void ip6_datagram_release_cb(struct sock *) {}

/* Until /proc socket lines: the files list their header alone. */
void __ip6_dgram_sock_seq_show(struct seq_file *, struct sock *, __u16, __u16, int, int) {}

} // extern "C"
