/* Until MD5 and AO signature keys: no key is ever configured, so every
 * segment passes the signature checks. */
#include <korvu/request_sock.h>
#include <korvu/tcp.h>

extern "C" enum skb_drop_reason tcp_inbound_hash(struct sock *sk, const struct request_sock *req,
						 const struct sk_buff *skb)
{
	(void)sk;
	(void)req;
	(void)skb;
	return (enum skb_drop_reason)0;
}
