/* Until the IPv4 error queue: a local send error is not queued for the
 * socket to read back; the sender still gets the error from its call. */
#include <korvu/ip.h>

extern "C" void ip_local_error(struct sock *sk, int err, __be32 daddr, __be16 dport, u32 info)
{
	(void)sk;
	(void)err;
	(void)daddr;
	(void)dport;
	(void)info;
}
