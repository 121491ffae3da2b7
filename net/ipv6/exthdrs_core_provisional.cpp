/* Until IPv6 extension header walking: no option is ever found in a
 * hop-by-hop or destination-options header, so a Home Address option
 * keeps no header in the unfragmentable part. */
#include <korvu/ipv6.h>

extern "C" {

int ipv6_find_tlv(const struct sk_buff *, int, int) { return -1; }

} // extern "C"
