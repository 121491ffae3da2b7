/* Local-port rules shared by the INET transports: the ephemeral range a
 * socket chooses from and when two bound addresses overlap. */
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_sock.h>
#include <korvu/net_namespace.h>
#include <korvu/seqlock.h>

extern "C" {

bool inet_sk_get_local_port_range(const struct sock *sk, int *low, int *high)
{
	const struct net *net = sock_net(sk);
	unsigned int seq;
	int lo, hi;

	do {
		seq = read_seqbegin(&net->ipv4.ip_local_ports.lock);
		lo = net->ipv4.ip_local_ports.range[0];
		hi = net->ipv4.ip_local_ports.range[1];
	} while (read_seqretry(&net->ipv4.ip_local_ports.lock, seq));

	u32 sk_range = READ_ONCE(inet_sk(sk)->local_port_range);
	if (sk_range) {
		int sk_lo = sk_range & 0xffff;
		int sk_hi = sk_range >> 16;
		/* Each bound is taken only if it narrows the namespace range. */
		if (lo <= sk_lo && sk_lo <= hi)
			lo = sk_lo;
		if (lo <= sk_hi && sk_hi <= hi)
			hi = sk_hi;
	}
	*low = lo;
	*high = hi;
	return sk_range != 0;
}

bool inet_rcv_saddr_equal(const struct sock *sk, const struct sock *sk2, bool match_wildcard)
{
	/* Until IPv6: every bound socket is IPv4, so the IPv6 forms of the
	 * comparison have nothing to compare. */
	if (sk2->sk_family == AF_INET6 && sk2->sk_ipv6only)
		return false;
	if (sk->sk_rcv_saddr == sk2->sk_rcv_saddr)
		return true;
	return match_wildcard && (!sk->sk_rcv_saddr || !sk2->sk_rcv_saddr);
}

} // extern "C"
