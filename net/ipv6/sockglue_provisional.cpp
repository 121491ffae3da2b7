/* Until IPv6 control messages: sends take nothing from theirs, and error-queue readers get no packet information. */
#include <korvu/ipv6.h>

extern "C" {

int ip6_datagram_send_ctl(struct net *, struct sock *, struct msghdr *, struct flowi6 *, struct ipcm6_cookie *)
{
	return 0;
}

void ip6_datagram_recv_common_ctl(struct sock *, struct msghdr *, struct sk_buff *) {}

void ip6_datagram_recv_specific_ctl(struct sock *, struct msghdr *, struct sk_buff *) {}

} // extern "C"
