/* Until IPv4 multicast routing: no raw socket routes multicast, so every
 * command is left to the generic handling. */
#include <korvu/mroute.h>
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
