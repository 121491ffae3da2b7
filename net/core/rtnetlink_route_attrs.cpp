/* Two attribute writers of route messages: a route entry's cache
 * information and a route's metrics.
 */
#include <korvu/dst.h>
#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/netlink.h>
#include <korvu/rtnetlink.h>
#include <korvu/tcp.h>
#include <uapi/korvu/rtnetlink.h>

extern "C" {

// Both writers append to a message under construction and report a full buffer as an error. Cache
// information goes out as one fixed structure, zeroed first so that a null dst leaves its fields
// 0; metrics go into a nest that is taken back if it stays empty.
int rtnl_put_cacheinfo(struct sk_buff *skb, struct dst_entry *dst, u32 id, long expires, u32 error)
{
	struct rta_cacheinfo ci = {};

	ci.rta_error = error;
	ci.rta_id = id;
	if (dst) {
		int refs = (int)rcuref_read(&dst->__rcuref);
		long idle = (long)(jiffies - READ_ONCE(dst->lastuse));

		ci.rta_clntref = refs > 0 ? (u32)refs : 0;
		/* A use stamped after this read counts as no time at all. */
		ci.rta_lastuse = (u32)jiffies_to_clock_t(idle > 0 ? (unsigned long)idle : 0);
		ci.rta_used = (u32)dst->__use;
	}
	if (expires) {
		// The magnitude is converted and capped unsigned, then the sign is restored: at 1000
		// jiffies and 100 clock ticks a second, -2500 becomes -250.
		unsigned long clock = jiffies_to_clock_t(expires < 0 ? -(unsigned long)expires : (unsigned long)expires);

		if (clock > INT_MAX)
			clock = INT_MAX;
		ci.rta_expires = expires < 0 ? -(int)clock : (int)clock;
	}
	return nla_put(skb, RTA_CACHEINFO, sizeof(ci), &ci);
}

int rtnetlink_put_metrics(struct sk_buff *skb, u32 *metrics)
{
	struct nlattr *mx;
	int valid = 0;

	// The shared default table means no metric was set, so nothing is written.
	if (metrics == dst_default_metrics.metrics)
		return 0;
	mx = nla_nest_start_noflag(skb, RTA_METRICS);
	if (!mx)
		return -ENOBUFS;

	// Slot i holds attribute i + 1, as attribute 0 is unused.
	for (int i = 0; i < RTAX_MAX; i++) {
		if (!metrics[i])
			continue;
		if (i == RTAX_CC_ALGO - 1) {
			char tmp[16], *name = (char *)tcp_ca_get_name_by_key(metrics[i], tmp);

			if (!name)
				continue;
			if (nla_put_string(skb, i + 1, name))
				goto nla_put_failure;
		} else if (i == RTAX_FEATURES - 1) {
			// Bits outside the mask are internal and stay out of the message.
			u32 user_features = metrics[i] & RTAX_FEATURE_MASK;

			if (!user_features)
				continue;
			if (nla_put_u32(skb, i + 1, user_features))
				goto nla_put_failure;
		} else {
			if (nla_put_u32(skb, i + 1, metrics[i]))
				goto nla_put_failure;
		}
		valid++;
	}
	if (!valid) {
		nla_nest_cancel(skb, mx);
		return 0;
	}
	return nla_nest_end(skb, mx);

nla_put_failure:
	nla_nest_cancel(skb, mx);
	return -EMSGSIZE;
}

} // extern "C"
