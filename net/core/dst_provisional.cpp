/* Until destination caches: no route entries exist, so no buffer or
 * socket ever holds one and releasing none is all there is to do. */
#include <korvu/bug.h>
#include <korvu/dst.h>

extern "C" {

const struct dst_metrics dst_default_metrics = {};

void dst_release(struct dst_entry *dst) { WARN_ON_ONCE(dst); }
bool dst_hold_safe(struct dst_entry *dst) { return false; }
struct dst_entry *dst_clone(struct dst_entry *dst) { return dst; }
u32 dst_metric_raw(const struct dst_entry *dst, int metric) { return 0; }
bool dst_xfrm_offload_ok(struct dst_entry *dst) { return true; }

} // extern "C"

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
