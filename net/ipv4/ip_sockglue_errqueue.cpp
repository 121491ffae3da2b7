/* The IPv4 error queue: ICMP errors and locally detected send errors kept
 * for sockets that asked for extended errors, and reading them back with
 * the reporting node's address. */
#include <korvu/errno.h>
#include <korvu/errqueue.h>
#include <korvu/icmp.h>
#include <korvu/inet_sock.h>
#include <korvu/ip.h>
#include <korvu/net.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <korvu/string.h>
#include <uapi/korvu/icmp.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/socket.h>

namespace {

constexpr int SOL_IP_LEVEL = 0;
constexpr unsigned long CMSG_FLAGS_MASK = (1ul << (INET_FLAGS_RECVFRAGSIZE + 1)) - 1;

/* Length of an ICMP header, and the destination field of the IP header
 * that follows it. */
constexpr int ICMP_HDR_LEN = 8;
constexpr int IPHDR_DADDR_OFFSET = 16;

/* The reader's control message: the record, then the reporting node. */
struct errhdr {
	struct sock_extended_err ee;
	struct sockaddr_in offender;
};
static_assert(sizeof(struct errhdr) == 32);

/* Whether a report of another origin carries packet information to give
 * the reader along with it. */
bool want_ts_info(struct sock *sk, struct sk_buff *skb)
{
	struct in_pktinfo *info = (struct in_pktinfo *)skb->cb;

	if (!(READ_ONCE(sk->sk_tsflags) & SOF_TIMESTAMPING_OPT_CMSG) || !info->ipi_ifindex)
		return false;
	info->ipi_spec_dst.s_addr = ip_hdr(skb)->saddr;
	return true;
}

} // namespace

extern "C" {

void sock_exterr_queue(struct sock *sk, struct sk_buff *skb, const struct sock_extended_err *ee,
		       unsigned int addr_offset, __be16 port, const u8 *payload, int rfc4884_len)
{
	struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);

	serr->ee = *ee;
	serr->addr_offset = addr_offset;
	serr->port = port;
	serr->opt_stats = 0;
	if (payload < skb->data || payload > skb_tail_pointer(skb)) {
		kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
		return;
	}
	__skb_pull(skb, payload - skb->data);
	if (rfc4884_len >= 0)
		ip_icmp_error_rfc4884(skb, &serr->ee.ee_rfc4884, ICMP_HDR_LEN, rfc4884_len);
	skb_reset_transport_header(skb);
	if (sock_queue_err_skb(sk, skb))
		kfree_skb(skb);
}

int sock_exterr_copy(struct sock *sk, struct sk_buff *skb, struct msghdr *msg, int len)
{
	int copied = skb->len;

	if (copied > len) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	const int err = skb_copy_datagram_msg(skb, 0, msg, copied);
	if (err) {
		kfree_skb(skb);
		return err;
	}
	sock_recv_timestamp(msg, sk, skb);
	return copied;
}

void ip_icmp_error(struct sock *sk, struct sk_buff *skb, int err, __be16 port, u32 info, u8 *payload)
{
	const u8 *icmp = skb_transport_header(skb);

	skb = skb_clone(skb, GFP_ATOMIC);
	if (!skb)
		return;

	struct sock_extended_err ee = {};
	ee.ee_errno = err;
	ee.ee_origin = SO_EE_ORIGIN_ICMP;
	ee.ee_type = icmp[0];
	ee.ee_code = icmp[1];
	ee.ee_info = info;
	/* The errors that may carry extensions behind the quoted datagram,
	 * whose length (in words) is the ICMP header's sixth byte. */
	const bool ext = inet_test_bit(INET_FLAGS_RECVERR_RFC4884, sk) &&
			 (icmp[0] == ICMP_DEST_UNREACH || icmp[0] == ICMP_TIME_EXCEEDED || icmp[0] == ICMP_PARAMETERPROB);
	sock_exterr_queue(sk, skb, &ee, icmp + ICMP_HDR_LEN + IPHDR_DADDR_OFFSET - skb_network_header(skb), port,
			  payload, ext ? icmp[5] * 4 : -1);
}

void ip_local_error(struct sock *sk, int err, __be32 daddr, __be16 port, u32 info)
{
	struct iphdr *iph;
	struct sk_buff *skb;

	if (!inet_test_bit(INET_FLAGS_RECVERR, sk))
		return;
	skb = alloc_skb(sizeof(struct iphdr), GFP_ATOMIC);
	if (!skb)
		return;

	skb_put(skb, sizeof(struct iphdr));
	skb_reset_network_header(skb);
	iph = ip_hdr(skb);
	iph->daddr = daddr;

	struct sock_extended_err ee = {};
	ee.ee_errno = err;
	ee.ee_origin = SO_EE_ORIGIN_LOCAL;
	ee.ee_info = info;
	sock_exterr_queue(sk, skb, &ee, (u8 *)&iph->daddr - skb_network_header(skb), port, skb_tail_pointer(skb), -1);
}

int ip_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len)
{
	struct sock_exterr_skb *serr;
	struct sk_buff *skb;
	struct errhdr errhdr;
	int copied;

	skb = sock_dequeue_err_skb(sk);
	if (!skb)
		return -EAGAIN;
	copied = sock_exterr_copy(sk, skb, msg, len);
	if (copied < 0)
		return copied;

	serr = SKB_EXT_ERR(skb);
	if (msg->msg_name && (serr->ee.ee_origin == SO_EE_ORIGIN_LOCAL || serr->ee.ee_origin == SO_EE_ORIGIN_ICMP ||
			      serr->port)) {
		struct sockaddr_in *sin = (struct sockaddr_in *)msg->msg_name;

		memset(sin, 0, sizeof(*sin));
		sin->sin_family = AF_INET;
		memcpy(&sin->sin_addr.s_addr, skb_network_header(skb) + serr->addr_offset, sizeof(__be32));
		sin->sin_port = serr->port;
		*addr_len = sizeof(*sin);
	}

	memcpy(&errhdr.ee, &serr->ee, sizeof(struct sock_extended_err));
	memset(&errhdr.offender, 0, sizeof(errhdr.offender));
	bool offender = serr->ee.ee_origin == SO_EE_ORIGIN_ICMP ||
			(serr->ee.ee_origin != SO_EE_ORIGIN_LOCAL && want_ts_info(sk, skb));
	if (offender) {
		errhdr.offender.sin_family = AF_INET;
		errhdr.offender.sin_addr.s_addr = ip_hdr(skb)->saddr;
		if (READ_ONCE(inet_sk(sk)->inet_flags) & CMSG_FLAGS_MASK)
			ip_cmsg_recv_offset(msg, sk, skb, 0, 0);
	}

	put_cmsg(msg, SOL_IP_LEVEL, IP_RECVERR, sizeof(errhdr), &errhdr);
	msg->msg_flags |= MSG_ERRQUEUE;
	consume_skb(skb);
	return copied;
}

} // extern "C"
