/* Until ICMP: errors are not sent; the packet they are about stays with
 * the caller, which frees it as it would after a real send. */
#include <korvu/icmp.h>

extern "C" void __icmp_send(struct sk_buff *skb, int type, int code, __be32 info, const struct ip_options *opt)
{
	(void)skb;
	(void)type;
	(void)code;
	(void)info;
	(void)opt;
}
