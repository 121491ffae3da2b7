/* Source-address selection: the default rules of RFC 6724 as a
 * tournament over the candidates. The best so far and the candidate under
 * test each keep the rules already evaluated for them, so each rule runs
 * at most once per address, and a candidate drops out at the first rule
 * it loses. Beyond the RFC: optimistic addresses rank last, ORCHID
 * addresses prefer ORCHID destinations, some destinations keep to the
 * outgoing device, and layer-3 master domains bound the candidates.
 *
 * Everything runs under RCU: address lists, device records and labels
 * are read without locks. */
#include <korvu/addrconf.h>
#include <korvu/bitops.h>
#include <korvu/errno.h>
#include <korvu/ipv6.h>
#include <korvu/l3mdev.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/rculist.h>
#include <korvu/string.h>
#include <uapi/korvu/if_addr.h>

namespace {

/* The scope a source of this type has; -1 for the unspecified address. */
int addr_src_scope(int type) { return type == IPV6_ADDR_ANY ? -1 : (type >> 16); }

/* Addresses that are always preferred, whatever their flags. */
bool saddr_preferred(int type) { return type & (IPV6_ADDR_MAPPED | IPV6_ADDR_COMPATv4 | IPV6_ADDR_LOOPBACK); }

/* ORCHID addresses: 2001:10::/28. */
bool addr_orchid(const struct in6_addr *a)
{
	return a->s6_addr[0] == 0x20 && a->s6_addr[1] == 0x01 && a->s6_addr[2] == 0x00 &&
	       (a->s6_addr[3] & 0xf0) == 0x10;
}

/* Whether optimistic addresses of idev may be used as sources. */
bool use_optimistic_addr(struct net *net, const struct inet6_dev *idev)
{
	if (!idev)
		return false;
	const struct ipv6_devconf *all = net->ipv6.devconf_all;
	if (!(all && READ_ONCE(all->optimistic_dad)) && !READ_ONCE(idev->cnf.optimistic_dad))
		return false;
	if (!(all && READ_ONCE(all->use_optimistic)) && !READ_ONCE(idev->cnf.use_optimistic))
		return false;
	return true;
}

} // namespace

extern "C" {

int ipv6_get_saddr_eval(struct net *net, struct ipv6_saddr_score *score, struct ipv6_saddr_dst *dst, int i)
{
	int ret;

	if (i <= score->rule) {
		switch (i) {
		case IPV6_SADDR_RULE_SCOPE:
			return score->scopedist;
		case IPV6_SADDR_RULE_PREFIX:
			return score->matchlen;
		default:
			return test_bit(i, score->scorebits) ? 1 : 0;
		}
	}

	struct inet6_ifaddr *ifa = score->ifa;
	switch (i) {
	case IPV6_SADDR_RULE_INIT:
		/* An empty record always loses. */
		ret = !!ifa;
		break;
	case IPV6_SADDR_RULE_LOCAL:
		ret = ipv6_addr_equal(&ifa->addr, dst->addr);
		break;
	case IPV6_SADDR_RULE_SCOPE:
		/* The smallest scope that still reaches the destination; below
		 * it, the largest. */
		ret = addr_src_scope(score->addr_type);
		if (ret >= dst->scope)
			ret = -ret;
		else
			ret -= 128;
		score->scopedist = ret;
		break;
	case IPV6_SADDR_RULE_PREFERRED: {
		u32 avoid = IFA_F_DEPRECATED;
		if (!use_optimistic_addr(net, ifa->idev))
			avoid |= IFA_F_OPTIMISTIC;
		ret = saddr_preferred(score->addr_type) || !(READ_ONCE(ifa->flags) & avoid);
		break;
	}
	case IPV6_SADDR_RULE_HOA: {
		const bool home = READ_ONCE(ifa->flags) & IFA_F_HOMEADDRESS;
		const bool coa = dst->prefs & IPV6_PREFER_SRC_COA;
		ret = home != coa;
		break;
	}
	case IPV6_SADDR_RULE_OIF:
		ret = !dst->ifindex || dst->ifindex == ifa->idev->dev->ifindex;
		break;
	case IPV6_SADDR_RULE_LABEL:
		ret = ipv6_addr_label(net, &ifa->addr, score->addr_type, ifa->idev->dev->ifindex) == (u32)dst->label;
		break;
	case IPV6_SADDR_RULE_PRIVACY: {
		/* The caller's preference, else the device's setting. */
		const bool preftmp = (dst->prefs & (IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_TMP))
					     ? !!(dst->prefs & IPV6_PREFER_SRC_TMP)
					     : READ_ONCE(ifa->idev->cnf.use_tempaddr) >= 2;
		ret = !(READ_ONCE(ifa->flags) & IFA_F_TEMPORARY) != preftmp;
		break;
	}
	case IPV6_SADDR_RULE_ORCHID:
		ret = addr_orchid(&ifa->addr) == addr_orchid(dst->addr);
		break;
	case IPV6_SADDR_RULE_PREFIX:
		ret = ipv6_addr_diff(&ifa->addr, dst->addr);
		if (ret > (int)ifa->prefix_len)
			ret = (int)ifa->prefix_len;
		score->matchlen = ret;
		break;
	case IPV6_SADDR_RULE_NOT_OPTIMISTIC:
		ret = !(READ_ONCE(ifa->flags) & IFA_F_OPTIMISTIC);
		break;
	default:
		ret = 0;
	}

	if (ret)
		__set_bit(i, score->scorebits);
	score->rule = i;
	return ret;
}

int __ipv6_dev_get_saddr(struct net *net, struct ipv6_saddr_dst *dst, struct inet6_dev *idev,
			 struct ipv6_saddr_score *scores, int hiscore_idx)
{
	struct ipv6_saddr_score *hiscore = &scores[hiscore_idx];
	struct ipv6_saddr_score *score = &scores[1 - hiscore_idx];
	struct inet6_ifaddr *ifa;

	list_for_each_entry_rcu(ifa, &idev->addr_list, if_list) {
		const u32 flags = READ_ONCE(ifa->flags);

		if ((flags & IFA_F_TENTATIVE) && !(flags & IFA_F_OPTIMISTIC))
			continue;
		const int type = __ipv6_addr_type(&ifa->addr);
		if (unlikely(type == IPV6_ADDR_ANY || (type & IPV6_ADDR_MULTICAST)))
			continue;

		score->ifa = ifa;
		score->addr_type = type;
		score->rule = -1;
		memset(score->scorebits, 0, sizeof(score->scorebits));

		for (int i = 0; i < IPV6_SADDR_RULE_MAX; i++) {
			const int minihiscore = ipv6_get_saddr_eval(net, hiscore, dst, i);
			const int miniscore = ipv6_get_saddr_eval(net, score, dst, i);

			if (minihiscore > miniscore)
				break;
			if (minihiscore < miniscore) {
				struct ipv6_saddr_score *tmp = hiscore;
				hiscore = score;
				score = tmp;
				hiscore_idx = 1 - hiscore_idx;
				break;
			}
		}
	}
	return hiscore_idx;
}

int ipv6_dev_get_saddr(struct net *net, const struct net_device *dst_dev, const struct in6_addr *daddr,
		       unsigned int prefs, struct in6_addr *saddr)
{
	struct ipv6_saddr_score scores[2];
	struct ipv6_saddr_dst dst;
	struct inet6_dev *idev = nullptr;
	int hiscore_idx = 0;
	bool use_oif_addrs = false;
	int ret = 0;

	const int dst_type = __ipv6_addr_type(daddr);
	dst.addr = daddr;
	dst.ifindex = dst_dev ? dst_dev->ifindex : 0;
	dst.scope = addr_src_scope(dst_type);
	dst.label = (int)ipv6_addr_label(net, daddr, dst_type, dst.ifindex);
	dst.prefs = prefs;

	scores[hiscore_idx].rule = -1;
	scores[hiscore_idx].ifa = nullptr;
	memset(scores[hiscore_idx].scorebits, 0, sizeof(scores[hiscore_idx].scorebits));

	rcu_read_lock();

	/* Multicast and link-local destinations, and devices that ask for
	 * it, take their source from the outgoing device alone. */
	if (dst_dev) {
		idev = __in6_dev_get(dst_dev);
		if ((dst_type & IPV6_ADDR_MULTICAST) || dst.scope <= IPV6_ADDR_SCOPE_LINKLOCAL ||
		    (idev && READ_ONCE(idev->cnf.use_oif_addrs_only)))
			use_oif_addrs = true;
	}

	if (use_oif_addrs) {
		if (idev)
			hiscore_idx = __ipv6_dev_get_saddr(net, &dst, idev, scores, hiscore_idx);
	} else {
		struct net_device *master = nullptr;
		int master_idx = 0;

		if (dst_dev) {
			if (netif_is_l3_master(dst_dev))
				master = (struct net_device *)dst_dev;
			else if (netif_is_l3_slave(dst_dev))
				master = netdev_master_upper_dev_get_rcu((struct net_device *)dst_dev);
		}
		/* The outgoing device and its master first: on a full tie,
		 * their addresses win over the rest of the domain's. */
		if (master) {
			master_idx = master->ifindex;
			if (idev)
				hiscore_idx = __ipv6_dev_get_saddr(net, &dst, idev, scores, hiscore_idx);
			struct inet6_dev *midev = master != dst_dev ? __in6_dev_get(master) : nullptr;
			if (midev)
				hiscore_idx = __ipv6_dev_get_saddr(net, &dst, midev, scores, hiscore_idx);
		}

		struct net_device *dev;
		for_each_netdev_rcu(net, dev) {
			if (l3mdev_master_ifindex_rcu(dev) != master_idx)
				continue;
			struct inet6_dev *didev = __in6_dev_get(dev);
			if (!didev)
				continue;
			hiscore_idx = __ipv6_dev_get_saddr(net, &dst, didev, scores, hiscore_idx);
		}
	}

	const struct ipv6_saddr_score *hiscore = &scores[hiscore_idx];
	if (!hiscore->ifa)
		ret = -EADDRNOTAVAIL;
	else
		*saddr = hiscore->ifa->addr;
	rcu_read_unlock();
	return ret;
}

} // extern "C"
