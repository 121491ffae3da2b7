/* Until IPv6 datagram sockets: a send's local error and path-MTU notice
 * are not queued on the socket's error queue; the failing call's return
 * value is all the sender learns. */
#include <korvu/errno.h>
#include <korvu/ipv6.h>
#include <korvu/jump_label.h>

extern "C" {

void ipv6_local_error(struct sock *, int, struct flowi6 *, u32) {}

void ipv6_local_rxpmtu(struct sock *, struct flowi6 *, u32) {}

/* Until IPv6 datagram connect, the error queue and flow labels: raw and
 * ping sockets cannot connect, hear of no errors, show no /proc lines
 * and hold no labels. */
int ip6_datagram_connect_v6_only(struct sock *, struct sockaddr *, int) { return -EOPNOTSUPP; }

void ipv6_icmp_error(struct sock *, struct sk_buff *, int, __be16, u32, u8 *) {}

int ipv6_recv_error(struct sock *, struct msghdr *, int, int *) { return -EAGAIN; }

int ipv6_recv_rxpmtu(struct sock *, struct msghdr *, int, int *) { return -EAGAIN; }

void __ip6_dgram_sock_seq_show(struct seq_file *, struct sock *, __u16, __u16, int, int) {}

DEFINE_STATIC_KEY_FALSE(ipv6_flowlabel_exclusive);

struct ip6_flowlabel *__fl6_sock_lookup(struct sock *, __be32) { return nullptr; }

struct ipv6_txoptions *fl6_merge_options(struct ipv6_txoptions *, struct ip6_flowlabel *, struct ipv6_txoptions *fopt)
{
	return fopt;
}

} // extern "C"
