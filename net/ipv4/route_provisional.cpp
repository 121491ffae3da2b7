/* Until the route set-up: identifications come from one counter per
 * namespace, not from counters hashed by destination under a boot-time
 * key. */
#include <korvu/ip.h>
#include <korvu/net_namespace.h>

extern "C" void __ip_select_ident(struct net *net, struct iphdr *iph, int segs)
{
	u32 id = (u32)atomic_add_return(segs, &net->ipv4.ip_id_count) - segs;

	iph->id = htons((u16)id);
}
