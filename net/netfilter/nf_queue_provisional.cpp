/* Until the packet-queue registry: no queue handler is registered, so a
 * queued packet continues when its verdict asks to bypass a missing
 * handler and is dropped otherwise, and no handler holds packets that a
 * hook going away would have to take back. */
#include <korvu/errno.h>
#include <korvu/netfilter.h>
#include <korvu/skbuff.h>

extern "C" {

int nf_queue(struct sk_buff *skb, struct nf_hook_state *state, unsigned int index, unsigned int verdict)
{
	(void)state;
	(void)index;
	if (verdict & NF_VERDICT_FLAG_QUEUE_BYPASS)
		return 1;
	kfree_skb_reason(skb, SKB_DROP_REASON_NETFILTER_DROP);
	return 0;
}

void nf_queue_nf_hook_drop(struct net *net) { (void)net; }

} // extern "C"
