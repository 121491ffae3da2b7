/* Per-message IPv4 metadata: the control messages a sender passes in, the
 * ones a receiver asked for with its options, and the packet information
 * a queued packet keeps for them. */
#include <korvu/errno.h>
#include <korvu/inet_sock.h>
#include <korvu/ip.h>
#include <korvu/ip_fib.h>
#include <korvu/ipv6.h>
#include <korvu/route.h>
#include <korvu/security.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <korvu/string.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/in6.h>

namespace {

// Converts between control messages and per-packet state in both directions. On transmit,
// ip_cmsg_send walks the sender's messages and stores what they ask for in the caller's
// ipcm_cookie. On receive, ipv4_pktinfo_prepare rewrites the packet's cb area while its route is
// still attached, and ip_cmsg_recv_offset later turns cb, the IP header and the checksum into
// messages, one step per option bit set on the socket. Preparation has to come first, since
// put_pktinfo copies cb as it finds it.
constexpr int SOL_IP_LEVEL = 0;
/* The control-message flags: bits 0 to 8 of the flag word. */
constexpr unsigned long CMSG_FLAGS_MASK = (1ul << (INET_FLAGS_RECVFRAGSIZE + 1)) - 1;

/* Socket priority by TOS bits 1 to 4. */
constexpr u8 tos_priority[16] = {0, 0, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4};

/* The data bytes of cmsg as a 32-bit integer when it holds exactly one. */
bool cmsg_int(const struct cmsghdr *cmsg, int *val)
{
	if (cmsg->cmsg_len != CMSG_LEN(sizeof(int)))
		return false;
	memcpy(val, CMSG_DATA(cmsg), sizeof(int));
	return true;
}

// The interface index and ipi_spec_dst come from cb; the destination address is filled in from the
// IP header on a local copy, so cb stays unchanged.
void put_pktinfo(struct msghdr *msg, struct sk_buff *skb)
{
	struct in_pktinfo info = *(struct in_pktinfo *)skb->cb;

	info.ipi_addr.s_addr = ip_hdr(skb)->daddr;
	put_cmsg(msg, SOL_IP_LEVEL, IP_PKTINFO, sizeof(info), &info);
}

/* The namespace is the socket's: by the time a datagram is read its
 * device field has been reused by the transport. */
void put_retopts(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
	// The 40 spare bytes hold the longest option area an IPv4 header allows (60 - 20). If the echo
	// can't be built, the reader sees MSG_CTRUNC instead of a message.
	unsigned char optbuf[sizeof(struct ip_options) + 40];
	struct ip_options *opt = (struct ip_options *)optbuf;

	if (IPCB(skb)->opt.optlen == 0)
		return;
	if (__ip_options_echo(sock_net(sk), opt, skb, &IPCB(skb)->opt)) {
		msg->msg_flags |= MSG_CTRUNC;
		return;
	}
	ip_options_undo(opt);
	put_cmsg(msg, SOL_IP_LEVEL, IP_RETOPTS, opt->optlen, opt->__data);
}

void put_security(struct msghdr *msg, struct sk_buff *skb)
{
	char *secdata;
	u32 seclen, secid;

	// If either lookup fails, the reader just gets no message. The context string is released only
	// after put_cmsg has used it.
	if (security_socket_getpeersec_dgram(nullptr, skb, &secid))
		return;
	if (security_secid_to_secctx(secid, &secdata, &seclen))
		return;
	put_cmsg(msg, SOL_IP_LEVEL, SCM_SECURITY, seclen, secdata);
	security_release_secctx(secdata, seclen);
}

void put_origdst(struct msghdr *msg, struct sk_buff *skb)
{
	__be16 ports[2], *p;
	struct sockaddr_in sin = {};

	/* Read, never pulled: a raw socket's copy of the packet is shared
	 * with its other readers. */
	p = (__be16 *)skb_header_pointer(skb, skb_transport_offset(skb), sizeof(ports), ports);
	if (!p)
		return;
	if (p != ports)
		memcpy(ports, p, sizeof(ports));
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = ip_hdr(skb)->daddr;
	sin.sin_port = ports[1];
	put_cmsg(msg, SOL_IP_LEVEL, IP_RECVORIGDSTADDR, sizeof(sin), &sin);
}

// Only CHECKSUM_COMPLETE means skb->csum holds a sum over the packet data. A nonzero offset takes
// that many bytes after the first tlen transport bytes out of it: with the transport header at 0,
// tlen 8 and offset 100, bytes 8 to 107 are subtracted.
void put_checksum(struct msghdr *msg, struct sk_buff *skb, int tlen, int offset)
{
	__wsum csum = skb->csum;

	if (skb->ip_summed != CHECKSUM_COMPLETE)
		return;
	if (offset != 0) {
		int tend_off = skb_transport_offset(skb) + tlen;

		csum = csum_sub(csum, skb_checksum(skb, tend_off, offset, 0));
	}
	put_cmsg(msg, SOL_IP_LEVEL, IP_CHECKSUM, sizeof(__wsum), &csum);
}

} // namespace

extern "C" {

// Stops at the first bad message with a negative error. Settings from earlier messages then stay
// in ipc, and nothing here frees ipc->opt, so releasing it is left to the caller even on failure.
int ip_cmsg_send(struct sock *sk, struct msghdr *msg, struct ipcm_cookie *ipc, bool allow_ipv6)
{
	struct net *net = sock_net(sk);
	struct cmsghdr *cmsg;
	int err, val;

	if (!msg->msg_control || msg->msg_controllen < sizeof(struct cmsghdr))
		return 0;
	for_each_cmsghdr(cmsg, msg) {
		if (!CMSG_OK(msg, cmsg))
			return -EINVAL;
		if (allow_ipv6 && cmsg->cmsg_level == IPPROTO_IPV6 && cmsg->cmsg_type == IPV6_PKTINFO) {
			struct in6_pktinfo info;

			if (cmsg->cmsg_len < CMSG_LEN(sizeof(info)))
				return -EINVAL;
			memcpy(&info, CMSG_DATA(cmsg), sizeof(info));
			if (!ipv6_addr_v4mapped(&info.ipi6_addr))
				return -EINVAL;
			// An index of 0 keeps the interface already in ipc, while the address is stored even
			// if it is zero. In a mapped address the IPv4 part is the last 32-bit word.
			if (info.ipi6_ifindex)
				ipc->oif = info.ipi6_ifindex;
			ipc->addr = info.ipi6_addr.s6_addr32[3];
			continue;
		}
		if (cmsg->cmsg_level == SOL_SOCKET) {
			err = __sock_cmsg_send(sk, cmsg, &ipc->sockc);
			if (err)
				return err;
			continue;
		}
		if (cmsg->cmsg_level != SOL_IP_LEVEL)
			continue;

		switch (cmsg->cmsg_type) {
		case IP_RETOPTS: {
			unsigned int len = cmsg->cmsg_len - sizeof(struct cmsghdr);

			err = ip_options_get(net, &ipc->opt, KERNEL_SOCKPTR(CMSG_DATA(cmsg)), len < 40 ? len : 40);
			if (err)
				return err;
			break;
		}
		case IP_PKTINFO: {
			struct in_pktinfo info;

			if (cmsg->cmsg_len != CMSG_LEN(sizeof(info)))
				return -EINVAL;
			memcpy(&info, CMSG_DATA(cmsg), sizeof(info));
			if (info.ipi_ifindex)
				ipc->oif = info.ipi_ifindex;
			ipc->addr = info.ipi_spec_dst.s_addr;
			break;
		}
		case IP_TTL:
			if (!cmsg_int(cmsg, &val) || val < 1 || val > 255)
				return -EINVAL;
			ipc->ttl = val;
			break;
		case IP_TOS:
			// TOS may come as a single byte or as an int. For 0x10 the table index is (16 >> 1) &
			// 15 = 8, which gives priority 6.
			if (cmsg->cmsg_len == CMSG_LEN(sizeof(u8)))
				val = *(u8 *)CMSG_DATA(cmsg);
			else if (!cmsg_int(cmsg, &val))
				return -EINVAL;
			if (val < 0 || val > 255)
				return -EINVAL;
			ipc->tos = val;
			ipc->priority = tos_priority[(val >> 1) & 0xf];
			break;
		case IP_PROTOCOL:
			if (!cmsg_int(cmsg, &val) || val < 1 || val > 255)
				return -EINVAL;
			ipc->protocol = val;
			break;
		default:
			return -EINVAL;
		}
	}
	return 0;
}

void ip_cmsg_recv_offset(struct msghdr *msg, struct sock *sk, struct sk_buff *skb, int tlen, int offset)
{
	// The option word is read once, so a concurrent change can't alter the set halfway through.
	// Each handled bit is cleared, which lets the function return as soon as none is left.
	unsigned long flags = READ_ONCE(inet_sk(sk)->inet_flags) & CMSG_FLAGS_MASK;

	if (!flags)
		return;
	if (flags & (1ul << INET_FLAGS_PKTINFO)) {
		put_pktinfo(msg, skb);
		flags &= ~(1ul << INET_FLAGS_PKTINFO);
		if (!flags)
			return;
	}
	if (flags & (1ul << INET_FLAGS_TTL)) {
		int ttl = ip_hdr(skb)->ttl;

		put_cmsg(msg, SOL_IP_LEVEL, IP_TTL, sizeof(int), &ttl);
		flags &= ~(1ul << INET_FLAGS_TTL);
		if (!flags)
			return;
	}
	if (flags & (1ul << INET_FLAGS_TOS)) {
		put_cmsg(msg, SOL_IP_LEVEL, IP_TOS, 1, &ip_hdr(skb)->tos);
		flags &= ~(1ul << INET_FLAGS_TOS);
		if (!flags)
			return;
	}
	if (flags & (1ul << INET_FLAGS_RECVOPTS)) {
		if (IPCB(skb)->opt.optlen)
			put_cmsg(msg, SOL_IP_LEVEL, IP_RECVOPTS, IPCB(skb)->opt.optlen, ip_hdr(skb) + 1);
		flags &= ~(1ul << INET_FLAGS_RECVOPTS);
		if (!flags)
			return;
	}
	if (flags & (1ul << INET_FLAGS_RETOPTS)) {
		put_retopts(msg, sk, skb);
		flags &= ~(1ul << INET_FLAGS_RETOPTS);
		if (!flags)
			return;
	}
	if (flags & (1ul << INET_FLAGS_PASSSEC)) {
		put_security(msg, skb);
		flags &= ~(1ul << INET_FLAGS_PASSSEC);
		if (!flags)
			return;
	}
	if (flags & (1ul << INET_FLAGS_ORIGDSTADDR)) {
		put_origdst(msg, skb);
		flags &= ~(1ul << INET_FLAGS_ORIGDSTADDR);
		if (!flags)
			return;
	}
	if (flags & (1ul << INET_FLAGS_CHECKSUM)) {
		put_checksum(msg, skb, tlen, offset);
		flags &= ~(1ul << INET_FLAGS_CHECKSUM);
		if (!flags)
			return;
	}
	if (flags & (1ul << INET_FLAGS_RECVFRAGSIZE)) {
		int frag = IPCB(skb)->frag_max_size;

		if (frag)
			put_cmsg(msg, SOL_IP_LEVEL, IP_RECVFRAGSIZE, sizeof(int), &frag);
	}
}

// Must run while the route is attached, because the addresses and indexes reported are worked out
// from it. Without a route, or when the socket did not ask, both fields are zeroed.
void ipv4_pktinfo_prepare(const struct sock *sk, struct sk_buff *skb, bool drop_dst)
{
	struct in_pktinfo *pktinfo = (struct in_pktinfo *)skb->cb;
	/* A dual-stack IPv6 socket asks through its own receive options. */
	bool prepare = inet_test_bit(INET_FLAGS_PKTINFO, sk) ||
		       (sk->sk_family == AF_INET6 && sk_fullsock(sk) && inet6_sk(sk)->rxopt.bits.rxinfo);

	if (prepare && skb_rtable(skb)) {
		struct rtable *rt = skb_rtable(skb);

		// For loopback the route's input interface is reported, or skb_iif if the route has none.
		// A packet flagged IPSKB_L3SLAVE takes the route's index too, but keeps its own if that is
		// 0.
		if (pktinfo->ipi_ifindex == LOOPBACK_IFINDEX)
			pktinfo->ipi_ifindex = rt->rt_iif ? rt->rt_iif : skb->skb_iif;
		else if ((IPCB(skb)->flags & IPSKB_L3SLAVE) && rt->rt_iif)
			pktinfo->ipi_ifindex = rt->rt_iif;
		pktinfo->ipi_spec_dst.s_addr = fib_compute_spec_dst(skb);
	} else {
		pktinfo->ipi_ifindex = 0;
		pktinfo->ipi_spec_dst.s_addr = 0;
	}
	if (drop_dst)
		skb_dst_drop(skb);
}

} // extern "C"
