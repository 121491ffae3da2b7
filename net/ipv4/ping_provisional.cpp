/* Until ping sockets: no socket waits for echo replies, so a reply is
 * dropped as unclaimed and errors about echo requests reach nobody. */
#include <korvu/compiler.h>
#include <korvu/ping.h>

extern "C" {

__weak enum skb_drop_reason ping_rcv(struct sk_buff *skb)
{
	(void)skb;
	return SKB_DROP_REASON_NO_SOCKET;
}

__weak void ping_err(struct sk_buff *skb, int offset, u32 info)
{
	(void)skb;
	(void)offset;
	(void)info;
}

} // extern "C"
