/* The metrics of a route request, checked and made into the counted block
 * the route and every cache entry made from it share. */
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fib_metrics.h>
#include <korvu/netlink.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/tcp.h>

// Copies a request's metric attributes into an array of u32 values and wraps it in a counted
// dst_metrics. A request without metrics gets the shared default block, which ip_fib_metrics_put
// knows by its address and neither counts nor frees. Otherwise the caller owns the first
// reference, and failures come back as ERR_PTR values, not null.
static int ip_metrics_convert(struct nlattr *fc_mx, int fc_mx_len, u32 *metrics, struct netlink_ext_ack *extack)
{
	bool ecn_ca = false;
	struct nlattr *nla;
	int remaining;

	nla_for_each_attr(nla, fc_mx, fc_mx_len, remaining) {
		int type = nla_type(nla);
		u32 val;

		if (!type)
			continue;
		if (type > RTAX_MAX) {
			NL_SET_ERR_MSG(extack, "Invalid metric type");
			return -EINVAL;
		}
		if (type == RTAX_CC_ALGO) {
			char tmp[TCP_CA_NAME_MAX];

			nla_strscpy(tmp, nla, sizeof(tmp));
			val = tcp_ca_get_key_by_name(tmp, &ecn_ca);
			if (val == TCP_CA_UNSPEC) {
				NL_SET_ERR_MSG(extack, "Unknown tcp congestion algorithm");
				return -EINVAL;
			}
		} else {
			if (nla_len(nla) != sizeof(u32)) {
				NL_SET_ERR_MSG_ATTR(extack, nla, "Invalid attribute in metrics");
				return -EINVAL;
			}
			val = nla_get_u32(nla);
		}
		// Values that are too large are lowered to the limit here and below, not refused: a hop
		// limit of 300 becomes 255.
		if (type == RTAX_ADVMSS && val > IP_MAX_ADVMSS)
			val = IP_MAX_ADVMSS;
		if (type == RTAX_MTU && val > FIB_METRIC_MAX_MTU)
			val = FIB_METRIC_MAX_MTU;
		if (type == RTAX_HOPLIMIT && val > 255)
			val = 255;
		if (type == RTAX_FEATURES && (val & ~RTAX_FEATURE_MASK)) {
			NL_SET_ERR_MSG(extack, "Unknown flag set in feature mask in metrics attribute");
			return -EINVAL;
		}
		// Types start at 1 and were bounded above, so the index stays inside the array; a repeated
		// type overwrites the earlier value.
		metrics[type - 1] = val;
	}
	// Done after the loop so that an RTAX_FEATURES attribute following the algorithm's name cannot
	// overwrite the bit.
	if (ecn_ca)
		metrics[RTAX_FEATURES - 1] |= DST_FEATURE_ECN_CA;
	return 0;
}

extern "C" struct dst_metrics *ip_fib_metrics_init(struct nlattr *fc_mx, int fc_mx_len,
						    struct netlink_ext_ack *extack)
{
	if (!fc_mx)
		return (struct dst_metrics *)&dst_default_metrics;

	auto *fib_metrics = (struct dst_metrics *)kzalloc(sizeof(struct dst_metrics), GFP_KERNEL);
	if (!fib_metrics)
		return (struct dst_metrics *)ERR_PTR(-ENOMEM);

	int err = ip_metrics_convert(fc_mx, fc_mx_len, fib_metrics->metrics, extack);
	if (err) {
		kfree(fib_metrics);
		return (struct dst_metrics *)ERR_PTR(err);
	}
	refcount_set(&fib_metrics->refcnt, 1);
	return fib_metrics;
}

void ip_fib_metrics_put(struct dst_metrics *fib_metrics)
{
	if (fib_metrics != &dst_default_metrics && refcount_dec_and_test(&fib_metrics->refcnt))
		kfree(fib_metrics);
}
