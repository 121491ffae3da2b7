/* Until multicast listener discovery and anycast: queries and reports are
 * dropped unread, and no address is an anycast source. */
#include <korvu/addrconf.h>
#include <korvu/skbuff.h>

extern "C" {

void igmp6_event_query(struct sk_buff *skb) { kfree_skb(skb); }

void igmp6_event_report(struct sk_buff *skb) { kfree_skb(skb); }

bool ipv6_chk_acast_addr_src(struct net *, struct net_device *, const struct in6_addr *) { return false; }

} // extern "C"
