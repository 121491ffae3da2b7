/* ICMP errors about UDP datagrams this host sent: the sending socket is
 * found from the quoted headers, the message becomes an error number, the
 * path MTU or route is updated where the message says so, and the error
 * is reported to the application or handed to the tunnel that owns the
 * flow. Runs in soft-interrupt context under RCU without the socket
 * lock. */
#include <korvu/errno.h>
#include <korvu/icmp.h>
#include <korvu/ip.h>
#include <korvu/net_namespace.h>
#include <korvu/route.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/udp.h>
#include <uapi/korvu/icmp.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/udp.h>

/* The tunnel socket the error belongs to, with the packet's headers
 * pointed at the quoted datagram meanwhile. sk is the socket the plain
 * lookup found, or null. */
static struct sock *__udp4_lib_err_encap(struct net *net, const struct iphdr *iph, struct udphdr *uh,
					 struct udp_table *udptable, struct sock *sk, struct sk_buff *skb)
{
	int (*lookup)(struct sock *sk, struct sk_buff *skb);
	int network_offset, transport_offset;
	struct udp_sock *up;

	network_offset = skb_network_offset(skb);
	transport_offset = skb_transport_offset(skb);

	skb_reset_network_header(skb);
	skb_set_transport_header(skb, iph->ihl << 2);

	if (sk) {
		up = udp_sk(sk);
		lookup = READ_ONCE(up->encap_err_lookup);
		if (lookup && lookup(sk, skb))
			sk = nullptr;
		goto out;
	}

	sk = __udp4_lib_lookup(net, iph->daddr, uh->source, iph->saddr, uh->dest, skb->dev->ifindex, 0, udptable,
			       nullptr);
	if (sk) {
		up = udp_sk(sk);
		lookup = READ_ONCE(up->encap_err_lookup);
		if (!lookup || lookup(sk, skb))
			sk = nullptr;
	}

	/* No IP tunnel encapsulation kind exists to offer the error to, so
	 * an unclaimed error stays unclaimed. */
	if (!sk)
		sk = (struct sock *)ERR_PTR(-ENOENT);

out:
	skb_set_transport_header(skb, transport_offset);
	skb_set_network_header(skb, network_offset);
	return sk;
}

extern "C" {

int __udp4_lib_err(struct sk_buff *skb, u32 info, struct udp_table *udptable)
{
	const struct iphdr *iph = (const struct iphdr *)skb->data;
	struct udphdr *uh = (struct udphdr *)(skb->data + (iph->ihl << 2));
	const struct icmphdr *icmph = (const struct icmphdr *)skb_transport_header(skb);
	const int type = icmph->type;
	const int code = icmph->code;
	struct net *net = dev_net(skb->dev);
	bool tunnel = false;
	bool harderr;
	struct sock *sk;
	int err;

	/* The quoted datagram went from this host (its source) to the peer. */
	sk = __udp4_lib_lookup(net, iph->daddr, uh->dest, iph->saddr, uh->source, skb->dev->ifindex, inet_sdif(skb),
			       udptable, nullptr);
	if (!sk || udp_sk(sk)->encap_type) {
		if (!static_branch_unlikely(&udp_encap_needed_key)) {
			__ICMP_INC_STATS(net, ICMP_MIB_INERRORS);
			return -ENOENT;
		}
		sk = __udp4_lib_err_encap(net, iph, uh, udptable, sk, skb);
		if (!sk)
			return 0;
		if (IS_ERR(sk)) {
			__ICMP_INC_STATS(net, ICMP_MIB_INERRORS);
			return PTR_ERR(sk);
		}
		tunnel = true;
	}

	err = 0;
	harderr = false;
	switch (type) {
	default:
	case ICMP_TIME_EXCEEDED:
		err = EHOSTUNREACH;
		break;
	case ICMP_SOURCE_QUENCH:
		goto out;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		harderr = true;
		break;
	case ICMP_DEST_UNREACH:
		if (code == ICMP_FRAG_NEEDED) {
			ipv4_sk_update_pmtu(skb, sk, info);
			if (READ_ONCE(inet_sk(sk)->pmtudisc) != IP_PMTUDISC_DONT) {
				err = EMSGSIZE;
				harderr = true;
				break;
			}
			goto out;
		}
		err = EHOSTUNREACH;
		if (code <= NR_ICMP_UNREACH) {
			harderr = icmp_err_convert[code].fatal;
			err = icmp_err_convert[code].errno;
		}
		break;
	case ICMP_REDIRECT:
		ipv4_sk_redirect(skb, sk);
		goto out;
	}

	if (tunnel) {
		/* The tunnel reports (or not) on its own terms. */
		if (udp_sk(sk)->encap_err_rcv)
			udp_sk(sk)->encap_err_rcv(sk, skb, err, uh->dest, info, (u8 *)(uh + 1));
		goto out;
	}

	if (!inet_test_bit(INET_FLAGS_RECVERR, sk)) {
		if (!harderr || sk->sk_state != TCP_ESTABLISHED)
			goto out;
	} else {
		ip_icmp_error(sk, skb, err, uh->dest, info, (u8 *)(uh + 1));
	}
	WRITE_ONCE(sk->sk_err, err);
	sk_error_report(sk);
out:
	return 0;
}

int udp_err(struct sk_buff *skb, u32 info) { return __udp4_lib_err(skb, info, dev_net(skb->dev)->ipv4.udp_table); }

} // extern "C"
