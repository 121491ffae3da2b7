/* Until the FIB's tables per namespace, path selection, multipath hash
 * and source validation: no namespace has routing tables, so every
 * lookup finds nothing; a result keeps the path the lookup chose, with
 * the route's preferred source; every flow hashes alike; and a source is
 * refused only when it is one of this host's own addresses and
 * accept_local is off. The FIB's own definitions take the place of
 * these. */
#include <korvu/compiler.h>
#include <korvu/errno.h>
#include <korvu/inetdevice.h>
#include <korvu/ip_fib.h>

extern "C" {

__weak void ip_fib_init(void) {}

__weak void fib_select_multipath(struct fib_result *res, int hash)
{
	(void)res;
	(void)hash;
}

__weak void fib_select_path(struct net *net, struct fib_result *res, struct flowi4 *fl4, const struct sk_buff *skb)
{
	(void)skb;
	if (!fl4->saddr && res->fi)
		fl4->saddr = fib_result_prefsrc(net, res);
}

__weak u32 fib_multipath_hash(const struct net *net, const struct flowi4 *fl4, const struct sk_buff *skb,
			      struct flow_keys *flkeys)
{
	(void)net;
	(void)fl4;
	(void)skb;
	(void)flkeys;
	return 0;
}

__weak int fib_validate_source(struct sk_buff *skb, __be32 src, __be32 dst, dscp_t dscp, int oif,
			       struct net_device *dev, struct in_device *idev, u32 *itag)
{
	(void)skb;
	(void)dst;
	(void)dscp;
	(void)oif;
	*itag = 0;
	if (!IN_DEV_ORCONF(idev, ACCEPT_LOCAL) && __ip_dev_find(dev_net(dev), src, false))
		return -EINVAL;
	return 0;
}

} // extern "C"
