/* Until TCP's retransmission queue: an acknowledged head is trimmed off
 * a buffer in the smallest form that keeps the accounting right. */
#include <korvu/errno.h>
#include <korvu/net_namespace.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/tcp.h>

extern "C" {

/* Trims acknowledged bytes off a buffer's head, linear part first, then
 * its page fragments; the memory they held leaves the socket's queue. */
int tcp_trim_head(struct sock *sk, struct sk_buff *skb, u32 len)
{
	struct tcp_skb_cb *cb = TCP_SKB_CB(skb);

	if (len > skb->len)
		return -ENOMEM;
	if (skb_unclone_keeptruesize(skb, GFP_ATOMIC))
		return -ENOMEM;
	const u32 head = min(len, skb_headlen(skb));
	if (head)
		__skb_pull(skb, head);
	if (len > head)
		__pskb_trim_head(skb, (int)(len - head));
	cb->seq += len;
	skb->truesize -= len;
	sk_wmem_queued_add(sk, -(int)len);
	if (!skb_zcopy_pure(skb))
		sk_mem_uncharge(sk, (int)len);
	if (tcp_skb_pcount(skb) > 1)
		tcp_set_skb_tso_segs(skb, (unsigned int)tcp_skb_mss(skb));
	return 0;
}

} // extern "C"
