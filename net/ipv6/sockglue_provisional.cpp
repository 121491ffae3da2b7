/* Until IPv6 control messages: a send's control messages set nothing and
 * a receive gets none of the IPv6 ones. */
#include <korvu/errno.h>
#include <korvu/ipv6.h>
#include <korvu/sockptr.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/in6.h>

extern "C" {

int ip6_datagram_send_ctl(struct net *, struct sock *, struct msghdr *, struct flowi6 *, struct ipcm6_cookie *)
{
	return 0;
}

void ip6_datagram_recv_common_ctl(struct sock *, struct msghdr *, struct sk_buff *) {}

void ip6_datagram_recv_specific_ctl(struct sock *, struct msghdr *, struct sk_buff *) {}

/* Until IPv6 socket options: only IPV6_V6ONLY is set, on an unbound
 * socket; nothing is read back. */
int ipv6_setsockopt(struct sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
	int val;

	if (level != IPPROTO_IPV6 || optname != IPV6_V6ONLY || optlen < sizeof(int) ||
	    copy_from_sockptr(&val, optval, sizeof(val)))
		return -ENOPROTOOPT;
	if (inet_sk(sk)->inet_num)
		return -EINVAL;
	sk->sk_ipv6only = val != 0;
	return 0;
}

int ipv6_getsockopt(struct sock *, int, int, char __user *, int __user *) { return -ENOPROTOOPT; }

} // extern "C"
