/* Until raw sockets' error path: ICMP errors are not copied to raw
 * sockets; the transports' own handlers still see them. */
#include <korvu/compiler.h>
#include <korvu/raw.h>

extern "C" __weak void raw_icmp_error(struct sk_buff *skb, int protocol, u32 info)
{
	(void)skb;
	(void)protocol;
	(void)info;
}
