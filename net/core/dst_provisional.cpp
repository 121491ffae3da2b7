/* Until IPsec: no entry is an IPsec bundle, so nothing stands in the way
 * of offloading. */
#include <korvu/dst.h>

extern "C" bool dst_xfrm_offload_ok(struct dst_entry *dst)
{
	(void)dst;
	return true;
}

/* Until tunnel metadata: no packet carries a metadata destination. */
#include <korvu/dst_metadata.h>

extern "C" struct ip_tunnel_info *skb_tunnel_info_unclone(struct sk_buff *skb)
{
	(void)skb;
	return nullptr;
}

extern "C" const struct ip_tunnel_info *skb_tunnel_info(const struct sk_buff *skb)
{
	(void)skb;
	return nullptr;
}
