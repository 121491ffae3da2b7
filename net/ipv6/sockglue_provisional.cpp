/* Until IPv6 socket options and control messages: no option of level
 * IPPROTO_IPV6 is known, sends with control messages are refused,
 * receives carry none, and 32-bit raw-socket ioctls take the native path. */
#include <korvu/errno.h>
#include <korvu/ipv6.h>

extern "C" {

int ipv6_setsockopt(struct sock *, int, int, sockptr_t, unsigned int) { return -ENOPROTOOPT; }

int ipv6_getsockopt(struct sock *, int, int, char __user *, int __user *) { return -ENOPROTOOPT; }

int ip6_ra_control(struct sock *, int) { return -ENOPROTOOPT; }

int ip6_datagram_send_ctl(struct net *, struct sock *, struct msghdr *, struct flowi6 *, struct ipcm6_cookie *)
{
	return -EINVAL;
}

void ip6_datagram_recv_ctl(struct sock *, struct msghdr *, struct sk_buff *) {}

void ip6_datagram_recv_common_ctl(struct sock *, struct msghdr *, struct sk_buff *) {}

void ip6_datagram_recv_specific_ctl(struct sock *, struct msghdr *, struct sk_buff *) {}

int compat_rawv6_ioctl(struct sock *, unsigned int, unsigned long) { return -ENOIOCTLCMD; }

} // extern "C"
