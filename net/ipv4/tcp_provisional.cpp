/* Until TCP: no TCP socket exists, so nothing reaches these; TCP's
 * connection socket holds the real sequence numbers. */
#include <korvu/dst.h>
#include <korvu/init.h>
#include <korvu/slab.h>
#include <korvu/request_sock.h>
#include <korvu/tcp.h>

extern "C" {

u32 tcp_tskey_start(const struct sock *sk, bool next_seq)
{
	(void)sk;
	(void)next_seq;
	return 0;
}

} // extern "C"

/* Until MD5 and AO signature keys: no key is ever configured, so every
 * segment passes the signature checks. */
extern "C" enum skb_drop_reason tcp_inbound_hash(struct sock *sk, const struct request_sock *req,
						 const struct sk_buff *skb)
{
	(void)sk;
	(void)req;
	(void)skb;
	return (enum skb_drop_reason)0;
}
