/* IPv6 multicast group memberships of devices and sockets.
 *
 * Each device's IPv6 record keeps one ifmcaddr6 per group something on
 * the host joined there (mc_list, newest first, RCU-published); each
 * socket keeps one ipv6_mc_socklist per membership (newest first). A
 * socket membership is one listener of the device group; the device
 * merges the listeners' source filters (mcast_filter.cpp) and MLD tells
 * the link (mld.cpp, mld_send.cpp).
 *
 * Locking: the routing-netlink lock serialises joins and leaves; the
 * device's mc_lock guards its lists and every group record; receive-side
 * readers walk under RCU and records are freed after a grace period. */
#include "mcast_internal.h"

#include <korvu/errno.h>
#include <korvu/inet_sock.h>
#include <korvu/ip6_route.h>
#include <korvu/jiffies.h>
#include <korvu/ndisc.h>
#include <korvu/rtnetlink.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/string.h>

namespace {

constexpr struct in6_addr ALL_NODES = {{{0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
constexpr struct in6_addr ALL_ROUTERS = {{{0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};

struct net_device *route_dev(struct net *net, const struct in6_addr *addr)
{
	struct rt6_info *rt = rt6_lookup(net, addr, nullptr, 0, nullptr, 0);
	if (!rt)
		return nullptr;
	struct net_device *dev = rt->dst.dev;
	dst_release(&rt->dst);
	return dev;
}

/* The device of a request: by index, or by the route to the group. */
struct net_device *request_dev(struct net *net, const struct in6_addr *addr, int ifindex)
{
	return ifindex ? __dev_get_by_index(net, ifindex) : route_dev(net, addr);
}

void mca_free_rcu(struct rcu_head *h)
{
	kfree(container_of(h, struct ifmcaddr6, rcu));
}

void mc_hold(struct ifmcaddr6 *mc) { refcount_inc(&mc->mca_refcnt); }

/* The link-layer address of a group, or false when the device type has none. */
bool link_addr(struct ifmcaddr6 *mc, char buf[MAX_ADDR_LEN])
{
	return ndisc_mc_map(&mc->mca_addr, buf, mc->idev->dev, 0) == 0;
}

/* What a socket's leave does once the membership is off its list. */
void drop_membership(struct sock *sk, struct ipv6_mc_socklist *mc_lst)
{
	struct net *net = sock_net(sk);
	struct net_device *dev = __dev_get_by_index(net, mc_lst->ifindex);
	if (dev) {
		struct inet6_dev *idev = __in6_dev_get(dev);
		(void)ip6_mc_leave_src(sk, mc_lst, idev);
		if (idev)
			(void)__ipv6_dev_mc_dec(idev, &mc_lst->addr);
	} else {
		(void)ip6_mc_leave_src(sk, mc_lst, nullptr);
	}
	atomic_sub((int)sizeof(*mc_lst), &sk->sk_omem_alloc);
	kfree_rcu(mc_lst, rcu);
}

/* Reset of the querier state, at creation and at every up. */
void mc_reset(struct inet6_dev *idev)
{
	idev->mc_qrv = (u8)mld::sysctl_qrv(dev_net(idev->dev));
	idev->mc_qi = 125 * HZ;
	idev->mc_qri = 10 * HZ;
	idev->mc_v1_seen = 0;
	idev->mc_maxdelay = mld::unsolicited_report_interval(idev);
}

void purge_queue(struct sk_buff_head *q, spinlock_t *lock)
{
	spin_lock_bh(lock);
	struct sk_buff *skb;
	while ((skb = __skb_dequeue(q)) != nullptr)
		kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
	spin_unlock_bh(lock);
}

} // namespace

extern "C" {

void ma_put(struct ifmcaddr6 *mc)
{
	if (refcount_dec_and_test(&mc->mca_refcnt)) {
		in6_dev_put(mc->idev);
		call_rcu(&mc->rcu, mca_free_rcu);
	}
}

void igmp6_group_added(struct ifmcaddr6 *mc)
{
	struct net_device *dev = mc->idev->dev;
	char buf[MAX_ADDR_LEN];

	if (mld::below_link_scope(&mc->mca_addr))
		return;
	if (!(mc->mca_flags & MCAF_LOADED)) {
		mc->mca_flags |= MCAF_LOADED;
		if (link_addr(mc, buf))
			(void)dev_mc_add(dev, (const unsigned char *)buf);
	}
	if (!(dev->flags & IFF_UP) || (mc->mca_flags & MCAF_NOREPORT))
		return;
	if (mld_in_v1_mode(mc->idev)) {
		igmp6_join_group(mc);
		return;
	}
	// A new INCLUDE group owes no filter-mode change: its first
	// allowed sources say it all.
	if (mc->mca_sfmode == MCAST_EXCLUDE)
		mc->mca_crcount = mc->idev->mc_qrv;
	mld::mld_ifc_event(mc->idev);
}

void igmp6_group_dropped(struct ifmcaddr6 *mc)
{
	struct net_device *dev = mc->idev->dev;
	char buf[MAX_ADDR_LEN];

	if (mld::below_link_scope(&mc->mca_addr))
		return;
	if (mc->mca_flags & MCAF_LOADED) {
		mc->mca_flags &= ~MCAF_LOADED;
		if (link_addr(mc, buf))
			(void)dev_mc_del(dev, (const unsigned char *)buf);
	}
	if (mc->mca_flags & MCAF_NOREPORT)
		return;
	if (!mc->idev->dead)
		mld::igmp6_leave_group(mc);
	mld::mld_stop_timer(mc);
}

int __ipv6_dev_mc_inc(struct net_device *dev, const struct in6_addr *addr, unsigned int mode)
{
	ASSERT_RTNL();
	struct inet6_dev *idev = in6_dev_get(dev);
	if (!idev)
		return -EINVAL;
	mutex_lock(&idev->mc_lock);
	if (idev->dead) {
		mutex_unlock(&idev->mc_lock);
		in6_dev_put(idev);
		return -ENODEV;
	}
	struct ifmcaddr6 *mc;
	for_each_mc_mclock(idev, mc) {
		if (ipv6_addr_equal(&mc->mca_addr, addr)) {
			mc->mca_users++;
			(void)ip6_mc_add_src(idev, &mc->mca_addr, (int)mode, 0, nullptr, 0);
			mutex_unlock(&idev->mc_lock);
			in6_dev_put(idev);
			return 0;
		}
	}
	mc = (struct ifmcaddr6 *)kzalloc(sizeof(*mc), GFP_KERNEL);
	if (!mc) {
		mutex_unlock(&idev->mc_lock);
		in6_dev_put(idev);
		return -ENOMEM;
	}
	INIT_DELAYED_WORK(&mc->mca_work, mld::mld_mca_work);
	mc->mca_addr = *addr;
	mc->idev = idev; // keeps the reference taken above
	mc->mca_users = 1;
	mc->mca_cstamp = mc->mca_tstamp = jiffies;
	refcount_set(&mc->mca_refcnt, 1);
	mc->mca_sfmode = mode;
	mc->mca_sfcount[mode] = 1;
	if (ipv6_addr_equal(addr, &ALL_NODES) || mld::below_link_scope(addr))
		mc->mca_flags |= MCAF_NOREPORT;

	mc->next = idev->mc_list;
	rcu_assign_pointer(idev->mc_list, mc);
	mc_hold(mc);
	mld::mld_del_delrec(idev, mc);
	igmp6_group_added(mc);
	mutex_unlock(&idev->mc_lock);
	ma_put(mc);
	return 0;
}

int ipv6_dev_mc_inc(struct net_device *dev, const struct in6_addr *addr)
{
	return __ipv6_dev_mc_inc(dev, addr, MCAST_EXCLUDE);
}

int __ipv6_dev_mc_dec(struct inet6_dev *idev, const struct in6_addr *addr)
{
	ASSERT_RTNL();
	mutex_lock(&idev->mc_lock);
	struct ifmcaddr6 __rcu **map = &idev->mc_list;
	struct ifmcaddr6 *ma;
	for (; (ma = mc_dereference(*map, idev)) != nullptr; map = &ma->next) {
		if (!ipv6_addr_equal(&ma->mca_addr, addr))
			continue;
		if (--ma->mca_users) {
			mutex_unlock(&idev->mc_lock);
			return 0;
		}
		*map = ma->next;
		igmp6_group_dropped(ma);
		mld::ip6_mc_clear_src(ma);
		mutex_unlock(&idev->mc_lock);
		ma_put(ma);
		return 0;
	}
	mutex_unlock(&idev->mc_lock);
	return -ENOENT;
}

int ipv6_dev_mc_dec(struct net_device *dev, const struct in6_addr *addr)
{
	ASSERT_RTNL();
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (!idev)
		return -ENODEV;
	return __ipv6_dev_mc_dec(idev, addr);
}

int __ipv6_sock_mc_join(struct sock *sk, int ifindex, const struct in6_addr *addr, unsigned int mode)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);

	ASSERT_RTNL();
	if (!ipv6_addr_is_multicast(addr))
		return -EINVAL;
	for (struct ipv6_mc_socklist *m = rtnl_dereference(np->ipv6_mc_list); m; m = rtnl_dereference(m->next))
		if ((ifindex == 0 || m->ifindex == ifindex) && ipv6_addr_equal(&m->addr, addr))
			return -EADDRINUSE;

	auto *mc_lst = (struct ipv6_mc_socklist *)sock_kmalloc(sk, sizeof(struct ipv6_mc_socklist), GFP_KERNEL);
	if (!mc_lst)
		return -ENOMEM;
	mc_lst->next = nullptr;
	mc_lst->addr = *addr;
	struct net_device *dev = request_dev(net, addr, ifindex);
	if (!dev) {
		sock_kfree_s(sk, mc_lst, sizeof(*mc_lst));
		return -ENODEV;
	}
	mc_lst->ifindex = dev->ifindex;
	mc_lst->sfmode = mode;
	RCU_INIT_POINTER(mc_lst->sflist, nullptr);
	int err = __ipv6_dev_mc_inc(dev, addr, mode);
	if (err) {
		sock_kfree_s(sk, mc_lst, sizeof(*mc_lst));
		return err;
	}
	mc_lst->next = np->ipv6_mc_list;
	rcu_assign_pointer(np->ipv6_mc_list, mc_lst);
	return 0;
}

int ipv6_sock_mc_join(struct sock *sk, int ifindex, const struct in6_addr *addr)
{
	return __ipv6_sock_mc_join(sk, ifindex, addr, MCAST_EXCLUDE);
}

int ipv6_sock_mc_join_ssm(struct sock *sk, int ifindex, const struct in6_addr *addr, unsigned int mode)
{
	return __ipv6_sock_mc_join(sk, ifindex, addr, mode);
}

int ipv6_sock_mc_drop(struct sock *sk, int ifindex, const struct in6_addr *addr)
{
	struct ipv6_pinfo *np = inet6_sk(sk);

	ASSERT_RTNL();
	if (!ipv6_addr_is_multicast(addr))
		return -EINVAL;
	struct ipv6_mc_socklist __rcu **lnk = &np->ipv6_mc_list;
	struct ipv6_mc_socklist *mc_lst;
	for (; (mc_lst = rtnl_dereference(*lnk)) != nullptr; lnk = &mc_lst->next) {
		if ((ifindex == 0 || mc_lst->ifindex == ifindex) && ipv6_addr_equal(&mc_lst->addr, addr)) {
			*lnk = mc_lst->next;
			drop_membership(sk, mc_lst);
			return 0;
		}
	}
	return -EADDRNOTAVAIL;
}

void __ipv6_sock_mc_close(struct sock *sk)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct ipv6_mc_socklist *mc_lst;

	ASSERT_RTNL();
	while ((mc_lst = rtnl_dereference(np->ipv6_mc_list)) != nullptr) {
		RCU_INIT_POINTER(np->ipv6_mc_list, rtnl_dereference(mc_lst->next));
		drop_membership(sk, mc_lst);
	}
}

void ipv6_sock_mc_close(struct sock *sk)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	if (!rcu_access_pointer(np->ipv6_mc_list))
		return;
	rtnl_lock();
	lock_sock(sk);
	__ipv6_sock_mc_close(sk);
	release_sock(sk);
	rtnl_unlock();
}

bool inet6_mc_check(const struct sock *sk, const struct in6_addr *mc_addr, const struct in6_addr *src_addr)
{
	const struct ipv6_pinfo *np = inet6_sk(sk);
	bool rv = true;

	rcu_read_lock();
	struct ipv6_mc_socklist *mc;
	for (mc = rcu_dereference(np->ipv6_mc_list); mc; mc = rcu_dereference(mc->next))
		if (ipv6_addr_equal(&mc->addr, mc_addr))
			break;
	if (!mc) {
		rcu_read_unlock();
		return inet_test_bit(INET_FLAGS_MC6_ALL, sk);
	}
	struct ip6_sf_socklist *psl = rcu_dereference(mc->sflist);
	if (!psl) {
		rv = mc->sfmode == MCAST_EXCLUDE;
	} else {
		bool found = false;
		for (unsigned int i = 0; i < psl->sl_count; i++)
			if (ipv6_addr_equal(&psl->sl_addr[i], src_addr)) {
				found = true;
				break;
			}
		if (mc->sfmode == MCAST_INCLUDE)
			rv = found;
		else if (mc->sfmode == MCAST_EXCLUDE)
			rv = !found;
	}
	rcu_read_unlock();
	return rv;
}

bool ipv6_chk_mcast_addr(struct net_device *dev, const struct in6_addr *group, const struct in6_addr *src_addr)
{
	bool rv = false;

	rcu_read_lock();
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (idev) {
		struct ifmcaddr6 *mc;
		for_each_mc_rcu(idev, mc)
			if (ipv6_addr_equal(&mc->mca_addr, group))
				break;
		if (mc) {
			if (!src_addr || ipv6_addr_any(src_addr)) {
				rv = true;
			} else {
				struct ip6_sf_list *psf;
				for (psf = rcu_dereference(mc->mca_sources); psf; psf = rcu_dereference(psf->sf_next))
					if (ipv6_addr_equal(&psf->sf_addr, src_addr))
						break;
				if (psf)
					rv = psf->sf_count[MCAST_INCLUDE] ||
					     psf->sf_count[MCAST_EXCLUDE] != mc->mca_sfcount[MCAST_EXCLUDE];
				else
					rv = mc->mca_sfcount[MCAST_EXCLUDE] != 0;
			}
		}
	}
	rcu_read_unlock();
	return rv;
}

struct inet6_dev *ip6_mc_find_dev_rtnl(struct net *net, const struct in6_addr *group, int ifindex)
{
	struct net_device *dev = request_dev(net, group, ifindex);
	if (!dev)
		return nullptr;
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (!idev || idev->dead)
		return nullptr;
	return idev;
}

void ipv6_mc_init_dev(struct inet6_dev *idev)
{
	idev->mc_gq_running = 0;
	INIT_DELAYED_WORK(&idev->mc_gq_work, mld::mld_gq_work);
	RCU_INIT_POINTER(idev->mc_tomb, nullptr);
	idev->mc_ifc_count = 0;
	INIT_DELAYED_WORK(&idev->mc_ifc_work, mld::mld_ifc_work);
	INIT_DELAYED_WORK(&idev->mc_dad_work, mld::mld_dad_work);
	INIT_DELAYED_WORK(&idev->mc_query_work, mld::mld_query_work);
	INIT_DELAYED_WORK(&idev->mc_report_work, mld::mld_report_work);
	skb_queue_head_init(&idev->mc_query_queue);
	skb_queue_head_init(&idev->mc_report_queue);
	spin_lock_init(&idev->mc_query_lock);
	spin_lock_init(&idev->mc_report_lock);
	mutex_init(&idev->mc_lock);
	mc_reset(idev);
}

void ipv6_mc_up(struct inet6_dev *idev)
{
	mc_reset(idev);
	mutex_lock(&idev->mc_lock);
	struct ifmcaddr6 *i;
	for_each_mc_mclock(idev, i) {
		mld::mld_del_delrec(idev, i);
		igmp6_group_added(i);
	}
	mutex_unlock(&idev->mc_lock);
}

void ipv6_mc_remap(struct inet6_dev *idev) { ipv6_mc_up(idev); }

void ipv6_mc_unmap(struct inet6_dev *idev)
{
	mutex_lock(&idev->mc_lock);
	struct ifmcaddr6 *i;
	for_each_mc_mclock(idev, i)
		igmp6_group_dropped(i);
	mutex_unlock(&idev->mc_lock);
}

void ipv6_mc_down(struct inet6_dev *idev)
{
	ipv6_mc_unmap(idev);

	spin_lock_bh(&idev->mc_query_lock);
	if (cancel_delayed_work(&idev->mc_query_work))
		in6_dev_put(idev);
	spin_unlock_bh(&idev->mc_query_lock);
	if (cancel_delayed_work_sync(&idev->mc_report_work))
		in6_dev_put(idev);

	mutex_lock(&idev->mc_lock);
	idev->mc_ifc_count = 0;
	mld::mld_cancel_work(idev, &idev->mc_ifc_work);
	idev->mc_gq_running = 0;
	mld::mld_cancel_work(idev, &idev->mc_gq_work);
	mutex_unlock(&idev->mc_lock);
	mld::mld_cancel_work(idev, &idev->mc_dad_work);
}

void ipv6_mc_destroy_dev(struct inet6_dev *idev)
{
	ipv6_mc_down(idev);
	mutex_lock(&idev->mc_lock);
	mld::mld_clear_delrec(idev);
	mutex_unlock(&idev->mc_lock);
	purge_queue(&idev->mc_query_queue, &idev->mc_query_lock);
	purge_queue(&idev->mc_report_queue, &idev->mc_report_lock);

	(void)__ipv6_dev_mc_dec(idev, &ALL_NODES);
	if (idev->cnf.forwarding)
		(void)__ipv6_dev_mc_dec(idev, &ALL_ROUTERS);

	mutex_lock(&idev->mc_lock);
	struct ifmcaddr6 *i;
	while ((i = mc_dereference(idev->mc_list, idev)) != nullptr) {
		rcu_assign_pointer(idev->mc_list, mc_dereference(i->next, idev));
		mld::ip6_mc_clear_src(i);
		ma_put(i);
	}
	mutex_unlock(&idev->mc_lock);
}

} // extern "C"
