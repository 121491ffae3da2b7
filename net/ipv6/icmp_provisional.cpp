/* Until ICMPv6: errors are only counted, never sent; the packets they are
 * about stay with their callers, who drop them. */
#include <korvu/atomic.h>
#include <korvu/icmpv6.h>
#include <korvu/skbuff.h>

namespace {
atomic_t icmpv6_errors_unsent;
} // namespace

extern "C" {

void icmpv6_send(struct sk_buff *, u8, u8, __u32) { atomic_inc(&icmpv6_errors_unsent); }

void icmpv6_param_prob(struct sk_buff *skb, u8, int)
{
	atomic_inc(&icmpv6_errors_unsent);
	kfree_skb(skb);
}

} // extern "C"
