/* Until IPv4 multicast routing: no raw socket routes multicast, so every
 * command is left to the generic handling, and no multicast packet is
 * forwarded (a route that would forward one drops it). */
#include <korvu/errno.h>
#include <korvu/mroute.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>

extern "C" int ipmr_sk_ioctl(struct sock *sk, unsigned int cmd, void __user *arg)
{
	(void)sk;
	(void)cmd;
	(void)arg;
	return 1;
}

/* Until IPv4 multicast routing: there are no multicast routing tables to
 * set up. */
extern "C" int ip_mr_init(void) { return 0; }

extern "C" int ip_mr_input(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

/* Until IPv4 multicast routing: no socket can become the multicast-routing
 * control socket, so its options are unknown. */
extern "C" int ip_mroute_setsockopt(struct sock *sk, int optname, sockptr_t optval, unsigned int optlen)
{
	(void)sk;
	(void)optname;
	(void)optval;
	(void)optlen;
	return -ENOPROTOOPT;
}

extern "C" int ip_mroute_getsockopt(struct sock *sk, int optname, sockptr_t optval, sockptr_t optlen)
{
	(void)sk;
	(void)optname;
	(void)optval;
	(void)optlen;
	return -ENOPROTOOPT;
}

/* Until IPv4 multicast routing: no raw socket routes multicast, so none
 * of its commands exists. */
extern "C" int ipmr_ioctl(struct sock *sk, int cmd, void *arg)
{
	(void)sk;
	(void)cmd;
	(void)arg;
	return -ENOIOCTLCMD;
}

extern "C" int ipmr_compat_ioctl(struct sock *sk, unsigned int cmd, void __user *arg)
{
	(void)sk;
	(void)cmd;
	(void)arg;
	return -ENOIOCTLCMD;
}
