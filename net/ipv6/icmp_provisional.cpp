/* Until ICMPv6: no error message goes out; the calls only return (the
 * packet stays the caller's, as a sent error leaves it, except that a
 * parameter problem consumes it). */
#include <korvu/icmpv6.h>

extern "C" {

void icmpv6_send(struct sk_buff *, u8, u8, __u32) {}

void icmpv6_param_prob(struct sk_buff *skb, u8, int) { kfree_skb(skb); }

} // extern "C"
