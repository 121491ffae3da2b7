/* Stateless autoconfiguration: the Prefix Information of a Router
 * Advertisement keeps its on-link route, forms or refreshes an address
 * from the prefix and an interface identifier, keeps the temporary
 * addresses derived from it in step, and is reported to user space. */
#include <korvu/addrconf.h>
#include <korvu/errno.h>
#include <korvu/ip6_fib.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/ndisc.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netlink.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/rtnetlink.h>
#include <korvu/workqueue.h>
#include <uapi/korvu/if_addr.h>
#include <uapi/korvu/if_link.h>
#include <uapi/korvu/ipv6_route.h>
#include <uapi/korvu/rtnetlink.h>

#include "addrconf_auto_internal.h"

namespace {

/* An advertisement cannot cut a remaining valid lifetime below this. */
constexpr u32 MIN_VALID_LFT = 2 * 60 * 60;
constexpr u8 PROTO_RA = 2;
constexpr int PREFIX_MSG_SIZE = 60;

void send_prefix_notify(struct inet6_dev *idev, const struct prefix_info *pinfo)
{
	struct net *net = dev_net(idev->dev);
	struct sk_buff *skb = nlmsg_new(PREFIX_MSG_SIZE, GFP_ATOMIC);
	if (!skb) {
		rtnl_set_sk_err(net, RTNLGRP_IPV6_PREFIX, -ENOBUFS);
		return;
	}
	struct nlmsghdr *nlh = nlmsg_put(skb, 0, 0, RTM_NEWPREFIX, sizeof(struct prefixmsg), 0);
	if (!nlh)
		goto fail;
	{
		struct prefixmsg *pmsg = (struct prefixmsg *)nlmsg_data(nlh);
		pmsg->prefix_family = AF_INET6;
		pmsg->prefix_pad1 = 0;
		pmsg->prefix_pad2 = 0;
		pmsg->prefix_ifindex = idev->dev->ifindex;
		pmsg->prefix_len = pinfo->prefix_len;
		pmsg->prefix_type = pinfo->type;
		pmsg->prefix_pad3 = 0;
		pmsg->prefix_flags = pinfo->flags;

		struct prefix_cacheinfo ci;
		ci.preferred_time = ntohl(pinfo->prefered);
		ci.valid_time = ntohl(pinfo->valid);
		if (nla_put(skb, PREFIX_ADDRESS, sizeof(pinfo->prefix), &pinfo->prefix) ||
		    nla_put(skb, PREFIX_CACHEINFO, sizeof(ci), &ci))
			goto fail_msg;
		nlmsg_end(skb, nlh);
		rtnl_notify(skb, net, 0, RTNLGRP_IPV6_PREFIX, nullptr, GFP_ATOMIC);
		return;
	}
fail_msg:
	nlmsg_cancel(skb, nlh);
fail:
	kfree_skb(skb);
	rtnl_set_sk_err(net, RTNLGRP_IPV6_PREFIX, -EMSGSIZE);
}

/* The on-link route of the prefix follows the advertised lifetime. */
void update_prefix_route(struct net_device *dev, const struct prefix_info *pinfo, u32 valid_lft)
{
	struct net *net = dev_net(dev);
	unsigned long rt_expires = 0;
	if (valid_lft != INFINITY_LIFE_TIME)
		rt_expires = (unsigned long)valid_lft * HZ;

	struct fib6_info *rt = addrconf_get_prefix_route(&pinfo->prefix, pinfo->prefix_len, dev,
							 RTF_ADDRCONF | RTF_PREFIX_RT, RTF_DEFAULT, true);
	if (rt) {
		if (valid_lft == 0) {
			ip6_del_rt(net, rt, false);
			rt = nullptr;
		} else {
			struct fib6_table *table = rt->fib6_table;
			spin_lock_bh(&table->tb6_lock);
			if (valid_lft != INFINITY_LIFE_TIME) {
				fib6_set_expires(rt, jiffies + rt_expires);
				fib6_add_gc_list(rt);
			} else {
				fib6_clean_expires(rt);
				/* Its cached exceptions may still need the collector. */
				if (!hlist_unhashed(&rt->gc_link)) {
					struct fib6_gc_args gc_args = {net->ipv6.sysctl.ip6_rt_gc_interval, 0};
					fib6_age_exceptions(rt, &gc_args, jiffies);
				}
			}
			spin_unlock_bh(&table->tb6_lock);
		}
	} else if (valid_lft) {
		u32 flags = RTF_ADDRCONF | RTF_PREFIX_RT;
		unsigned long expires = 0;
		if (valid_lft != INFINITY_LIFE_TIME) {
			flags |= RTF_EXPIRES;
			expires = jiffies_to_clock_t(rt_expires);
		}
		addrconf_prefix_route(&pinfo->prefix, pinfo->prefix_len, 0, dev, expires, flags, GFP_ATOMIC);
	}
	if (rt)
		fib6_info_release(rt);
}

/* The identifier of the newest usable link-local address. */
bool linklocal_ifid(u8 *eui, struct inet6_dev *idev)
{
	bool found = false;
	read_lock_bh(&idev->lock);
	struct inet6_ifaddr *ifp;
	list_for_each_entry_reverse(ifp, &idev->addr_list, if_list)
	{
		if (ifp->scope > IPV6_ADDR_LINKLOCAL)
			break;
		if (ifp->scope == IPV6_ADDR_LINKLOCAL && !(ifp->flags & IFA_F_TENTATIVE)) {
			memcpy(eui, ifp->addr.s6_addr + 8, 8);
			found = true;
			break;
		}
	}
	read_unlock_bh(&idev->lock);
	return found;
}

void draw_temp_iid(struct in6_addr *addr)
{
	do
		get_random_bytes(addr->s6_addr + 8, 8);
	while (ipv6_iid_reserved(addr));
}

} // namespace

extern "C" {

int ipv6_count_addresses(const struct inet6_dev *idev)
{
	int n = 0;
	const struct inet6_ifaddr *ifp;
	rcu_read_lock();
	list_for_each_entry_rcu(ifp, &idev->addr_list, if_list) n++;
	rcu_read_unlock();
	return n;
}

int ipv6_create_tempaddr(struct inet6_ifaddr *ifp, bool block)
{
	struct inet6_dev *idev = ifp->idev;
	unsigned long regen_advance, tmp_tstamp, age;
	u32 tmp_valid_lft, tmp_prefered_lft, max_desync_factor;
	struct in6_addr addr;
	struct ifa6_config cfg = {};
	int ret = 0;

	write_lock_bh(&idev->lock);
retry:
	in6_dev_hold(idev);
	if (idev->cnf.use_tempaddr <= 0) {
		write_unlock_bh(&idev->lock);
		pr_info("IPv6: %s: use_tempaddr is disabled\n", __func__);
		in6_dev_put(idev);
		return -1;
	}
	spin_lock_bh(&ifp->lock);
	if (ifp->regen_count++ >= idev->cnf.regen_max_retry) {
		idev->cnf.use_tempaddr = -1;
		spin_unlock_bh(&ifp->lock);
		write_unlock_bh(&idev->lock);
		pr_warn("IPv6: %s: regeneration time exceeded - disabled temporary address support\n", __func__);
		in6_dev_put(idev);
		return -1;
	}
	in6_ifa_hold(ifp);
	addr = ifp->addr;
	draw_temp_iid(&addr);

	regen_advance = addrconf_regen_advance(idev);

	/* The desync factor must leave room for the regeneration advance. */
	max_desync_factor = min_t(u32, idev->cnf.max_desync_factor, idev->cnf.temp_prefered_lft - regen_advance);
	if (idev->desync_factor > max_desync_factor) {
		if (max_desync_factor > 0) {
			get_random_bytes(&idev->desync_factor, sizeof(idev->desync_factor));
			idev->desync_factor %= max_desync_factor;
		} else {
			idev->desync_factor = 0;
		}
	}

	age = (jiffies - ifp->tstamp) / HZ;
	tmp_valid_lft = min_t(u32, ifp->valid_lft, idev->cnf.temp_valid_lft + age);
	tmp_prefered_lft = idev->cnf.temp_prefered_lft + age - idev->desync_factor;
	tmp_prefered_lft = min_t(u32, ifp->prefered_lft, tmp_prefered_lft);
	tmp_prefered_lft = min_t(u32, tmp_valid_lft, tmp_prefered_lft);
	cfg.plen = ifp->prefix_len;
	tmp_tstamp = ifp->tstamp;
	spin_unlock_bh(&ifp->lock);
	write_unlock_bh(&idev->lock);

	/* A temporary address whose preferred life would end before its
	 * successor could be made is not worth making. */
	age = (jiffies - tmp_tstamp + HZ / 50) / HZ;
	if (tmp_prefered_lft <= regen_advance + age) {
		tmp_prefered_lft = regen_advance + age + 1;
		if (tmp_prefered_lft > tmp_valid_lft || tmp_prefered_lft > ifp->prefered_lft) {
			in6_ifa_put(ifp);
			in6_dev_put(idev);
			return -1;
		}
	}

	cfg.ifa_flags = IFA_F_TEMPORARY;
	if (ifp->flags & IFA_F_OPTIMISTIC)
		cfg.ifa_flags |= IFA_F_OPTIMISTIC;
	cfg.pfx = &addr;
	cfg.scope = __ipv6_addr_type(cfg.pfx) & IPV6_ADDR_SCOPE_MASK;
	cfg.valid_lft = tmp_valid_lft;
	cfg.preferred_lft = tmp_prefered_lft;

	struct inet6_ifaddr *ift = ipv6_add_addr(idev, &cfg, block, nullptr);
	if (IS_ERR(ift)) {
		in6_ifa_put(ifp);
		in6_dev_put(idev);
		pr_info("IPv6: %s: retry temporary address regeneration\n", __func__);
		write_lock_bh(&idev->lock);
		goto retry;
	}

	spin_lock_bh(&ift->lock);
	ift->ifpub = ifp;
	ift->cstamp = jiffies;
	ift->tstamp = tmp_tstamp;
	spin_unlock_bh(&ift->lock);

	addrconf_dad_start(ift);
	in6_ifa_put(ift);
	in6_dev_put(idev);
	return ret;
}

void manage_tempaddrs(struct inet6_dev *idev, struct inet6_ifaddr *ifp, u32 valid_lft, u32 prefered_lft,
		      bool create, unsigned long now)
{
	struct inet6_ifaddr *ift;
	const bool still_preferred = prefered_lft;
	bool first = true;

	read_lock_bh(&idev->lock);
	list_for_each_entry(ift, &idev->tempaddr_list, tmp_list)
	{
		if (ifp != ift->ifpub)
			continue;

		long age = addrconf_age(now, ift->cstamp);
		long max_valid = (long)idev->cnf.temp_valid_lft - age;
		if (max_valid < 0)
			max_valid = 0;
		long max_prefered = (long)idev->cnf.temp_prefered_lft - (long)idev->desync_factor - age;
		if (max_prefered < 0)
			max_prefered = 0;
		if (valid_lft > (u32)max_valid)
			valid_lft = max_valid;
		if (prefered_lft > (u32)max_prefered)
			prefered_lft = max_prefered;

		spin_lock(&ift->lock);
		u32 flags = ift->flags;
		ift->valid_lft = valid_lft;
		ift->prefered_lft = prefered_lft;
		ift->tstamp = now;
		/* The newest one may be regenerated afresh while the prefix
		 * stays preferred. */
		if (first && still_preferred)
			ift->regen_count = 0;
		first = false;
		if (prefered_lft > 0)
			ift->flags &= ~IFA_F_DEPRECATED;
		spin_unlock(&ift->lock);
		if (!(flags & IFA_F_TENTATIVE))
			ipv6_ifa_notify(0, ift);
	}

	if (list_empty(&idev->tempaddr_list) && (valid_lft || prefered_lft))
		create = true;

	if (create && idev->cnf.use_tempaddr > 0) {
		read_unlock_bh(&idev->lock);
		ipv6_create_tempaddr(ifp, false);
	} else {
		read_unlock_bh(&idev->lock);
	}
}

void delete_tempaddrs(struct inet6_dev *idev, struct inet6_ifaddr *ifp)
{
	struct inet6_ifaddr *ift, *tmp;
	write_lock_bh(&idev->lock);
	list_for_each_entry_safe(ift, tmp, &idev->tempaddr_list, tmp_list)
	{
		if (ift->ifpub != ifp)
			continue;
		in6_ifa_hold(ift);
		write_unlock_bh(&idev->lock);
		ipv6_del_addr(ift);
		write_lock_bh(&idev->lock);
	}
	write_unlock_bh(&idev->lock);
}

int addrconf_prefix_rcv_add_addr(struct net *net, struct net_device *dev, const struct prefix_info *pinfo,
				 struct inet6_dev *in6_dev, const struct in6_addr *addr, int addr_type,
				 u32 addr_flags, bool sllao, bool tokenized, u32 valid_lft, u32 prefered_lft)
{
	struct inet6_ifaddr *ifp = ipv6_get_ifaddr(net, addr, dev, 1);
	bool create = false;

	if (!ifp && valid_lft) {
		const struct ipv6_devconf *all = addrconf_all_cnf(net);
		struct ifa6_config cfg = {};
		cfg.pfx = addr;
		cfg.plen = pinfo->prefix_len;
		cfg.ifa_flags = addr_flags;
		cfg.valid_lft = valid_lft;
		cfg.preferred_lft = prefered_lft;
		cfg.scope = addr_type & IPV6_ADDR_SCOPE_MASK;
		cfg.ifa_proto = PROTO_RA;
		if ((all->optimistic_dad || in6_dev->cnf.optimistic_dad) && !all->forwarding && sllao)
			cfg.ifa_flags |= IFA_F_OPTIMISTIC;

		if (in6_dev->cnf.max_addresses && ipv6_count_addresses(in6_dev) >= in6_dev->cnf.max_addresses)
			return -1;

		ifp = ipv6_add_addr(in6_dev, &cfg, false, nullptr);
		if (IS_ERR_OR_NULL(ifp))
			return -1;

		create = true;
		spin_lock_bh(&ifp->lock);
		ifp->flags |= IFA_F_MANAGETEMPADDR;
		ifp->cstamp = jiffies;
		ifp->tokenized = tokenized;
		spin_unlock_bh(&ifp->lock);
		addrconf_dad_start(ifp);
	}

	if (!ifp)
		return 0;

	unsigned long now = jiffies;
	if (!create) {
		spin_lock_bh(&ifp->lock);
		long stored = 0;
		if (ifp->valid_lft != INFINITY_LIFE_TIME) {
			stored = (long)ifp->valid_lft - addrconf_age(now, ifp->tstamp);
			if (stored < 0)
				stored = 0;
		} else {
			stored = INFINITY_LIFE_TIME;
		}
		if (stored > 0) {
			/* Only the router's own word may shorten a long remaining
			 * lifetime to less than two hours. */
			if (!in6_dev->cnf.ra_honor_pio_life && valid_lft < (u32)min_t(long, stored, MIN_VALID_LFT))
				valid_lft = min_t(long, stored, MIN_VALID_LFT);
			ifp->valid_lft = valid_lft;
			ifp->prefered_lft = prefered_lft;
			ifp->tstamp = now;
			u32 flags = ifp->flags;
			ifp->flags &= ~IFA_F_DEPRECATED;
			spin_unlock_bh(&ifp->lock);
			if (!(flags & IFA_F_TENTATIVE))
				ipv6_ifa_notify(0, ifp);
		} else {
			spin_unlock_bh(&ifp->lock);
		}
	}

	manage_tempaddrs(in6_dev, ifp, valid_lft, prefered_lft, create, now);
	in6_ifa_put(ifp);
	addrconf_verify(net);
	return 0;
}

void addrconf_prefix_rcv(struct net_device *dev, u8 *opt, int len, bool sllao)
{
	struct prefix_info *pinfo = (struct prefix_info *)opt;
	struct net *net = dev_net(dev);

	if (len < (int)sizeof(struct prefix_info)) {
		pr_debug("addrconf: prefix option too short\n");
		return;
	}

	int addr_type = ipv6_addr_type(&pinfo->prefix);
	if (addr_type & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL))
		return;

	u32 valid_lft = ntohl(pinfo->valid);
	u32 prefered_lft = ntohl(pinfo->prefered);
	if (prefered_lft > valid_lft) {
		pr_warn_ratelimited("IPv6: addrconf: prefix option has invalid lifetime\n");
		return;
	}

	struct inet6_dev *in6_dev = in6_dev_get(dev);
	if (!in6_dev) {
		pr_debug("IPv6: addrconf: device %s not configured\n", dev->name);
		return;
	}
	if (valid_lft != 0 && valid_lft < (u32)in6_dev->cnf.accept_ra_min_lft)
		goto put;

	if (pinfo->flags & PREFIX_INFO_ONLINK)
		update_prefix_route(dev, pinfo, valid_lft);

	if ((pinfo->flags & PREFIX_INFO_AUTOCONF) && in6_dev->cnf.autoconf &&
	    !(in6_dev->cnf.ra_honor_pio_pflag && (pinfo->flags & PREFIX_INFO_PREFERPD))) {
		struct in6_addr addr;
		bool tokenized = false, dev_addr_generated = false;
		u32 addr_flags = 0;

		if (pinfo->prefix_len != 64) {
			pr_debug("IPv6: IPv6 addrconf: prefix with wrong length %d\n", pinfo->prefix_len);
			goto put;
		}
		memcpy(&addr, &pinfo->prefix, 8);

		read_lock_bh(&in6_dev->lock);
		bool have_token = !ipv6_addr_any(&in6_dev->token);
		if (have_token) {
			memcpy(addr.s6_addr + 8, in6_dev->token.s6_addr + 8, 8);
			tokenized = true;
		}
		read_unlock_bh(&in6_dev->lock);

		if (have_token) {
		} else if ((in6_dev->cnf.addr_gen_mode == IN6_ADDR_GEN_MODE_STABLE_PRIVACY ||
			    in6_dev->cnf.addr_gen_mode == IN6_ADDR_GEN_MODE_RANDOM) &&
			   !ipv6_generate_stable_address(&addr, 0, in6_dev)) {
			addr_flags |= IFA_F_STABLE_PRIVACY;
		} else if (!ipv6_generate_eui64(addr.s6_addr + 8, dev)) {
			dev_addr_generated = true;
		} else if (!linklocal_ifid(addr.s6_addr + 8, in6_dev)) {
			goto put;
		}

		if (addrconf_prefix_rcv_add_addr(net, dev, pinfo, in6_dev, &addr, ipv6_addr_type(&addr), addr_flags,
						 sllao, tokenized, valid_lft, prefered_lft))
			goto put;

		const auto *ops = static_cast<const struct ndisc_ops *>(dev->ndisc_ops);
		if (ops && ops->prefix_rcv_add_addr)
			ops->prefix_rcv_add_addr(net, dev, pinfo, in6_dev, &addr, ipv6_addr_type(&addr),
						 addr_flags, sllao, tokenized, valid_lft, prefered_lft,
						 dev_addr_generated);
	}
	send_prefix_notify(in6_dev, pinfo);
put:
	in6_dev_put(in6_dev);
}

} // extern "C"
