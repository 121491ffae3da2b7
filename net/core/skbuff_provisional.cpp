/* Until zero-copy transmission: no send path attaches user pages or a
 * completion record to a buffer, so skb_zcopy() never finds one; these
 * are the zero-copy steps of the buffer operations, which then have
 * nothing to do. */
#include <korvu/bug.h>
#include <korvu/errqueue.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>

extern "C" {

int skb_copy_ubufs(struct sk_buff *skb, gfp_t gfp_mask)
{
	WARN_ON_ONCE(skb_zcopy(skb));
	return 0;
}

void skb_zcopy_clear(struct sk_buff *skb, bool zerocopy_success)
{
	if (skb_zcopy(skb))
		skb_shinfo(skb)->flags &= ~SKBFL_ALL_ZEROCOPY;
}

void __skb_zcopy_downgrade_managed(struct sk_buff *skb)
{
	skb_shinfo(skb)->flags &= ~SKBFL_MANAGED_FRAG_REFS;
}

int skb_zerocopy_clone(struct sk_buff *nskb, struct sk_buff *orig, gfp_t gfp_mask) { return 0; }

void net_zcopy_get(struct ubuf_info *uarg) {}

/* Until the error queue: nothing queues there yet, but its destructor is
 * the mark that receive paths test. */
void sock_rmem_free(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;

	atomic_sub(skb->truesize, &sk->sk_rmem_alloc);
}

static bool is_icmp_err_skb(const struct sk_buff *skb)
{
	return skb && (SKB_EXT_ERR(skb)->ee.ee_origin == SO_EE_ORIGIN_ICMP ||
		       SKB_EXT_ERR(skb)->ee.ee_origin == SO_EE_ORIGIN_ICMP6);
}

/* The reader's side of the error queue; a following ICMP report becomes
 * the socket's pending error. */
struct sk_buff *sock_dequeue_err_skb(struct sock *sk)
{
	struct sk_buff_head *q = &sk->sk_error_queue;
	struct sk_buff *skb, *skb_next = nullptr;
	bool icmp_next = false;
	unsigned long flags;

	if (skb_queue_empty_lockless(q))
		return nullptr;

	spin_lock_irqsave(&q->lock, flags);
	skb = __skb_dequeue(q);
	if (skb && (skb_next = skb_peek(q))) {
		icmp_next = is_icmp_err_skb(skb_next);
		if (icmp_next)
			sk->sk_err = SKB_EXT_ERR(skb_next)->ee.ee_errno;
	}
	spin_unlock_irqrestore(&q->lock, flags);

	if (is_icmp_err_skb(skb) && !icmp_next)
		sk->sk_err = 0;
	if (skb_next)
		sk_error_report(sk);
	return skb;
}

} // extern "C"
