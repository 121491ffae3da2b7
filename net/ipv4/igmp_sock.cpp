/* Multicast memberships of sockets. Each INET socket keeps its own list
 * (inet->mc_list, newest first, RCU-published); every membership is one
 * user of the device's group record and adds its filter to the group's
 * merged filter. Changes run under the routing-netlink lock; the delivery
 * filter reads under RCU. Memberships and source lists are replaced, not
 * changed in place, except the source array, which is shifted and counted
 * under the lock. */
#include "igmp_internal.h"

#include <korvu/errno.h>
#include <korvu/inet_sock.h>
#include <korvu/route.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/string.h>

namespace {

/* The device of a request: by index, by local address, else by the route
 * to the group; the index found is written back. */
struct in_device *ip_mc_find_dev(struct net *net, struct ip_mreqn *imr)
{
	struct net_device *dev = nullptr;

	// An explicit index wins over the address and the route, and imr is left as it is. A null
	// result means the index has no IPv4 device.
	if (imr->imr_ifindex)
		return inetdev_by_index(net, imr->imr_ifindex);
	if (imr->imr_address.s_addr) {
		dev = __ip_dev_find(net, imr->imr_address.s_addr, false);
		// An address that was given but is not local fails here and does not fall back to the
		// route.
		if (!dev)
			return nullptr;
	}
	if (!dev) {
		struct flowi4 fl4;
		memset(&fl4, 0, sizeof(fl4));
		fl4.daddr = imr->imr_multiaddr.s_addr;
		struct rtable *rt = ip_route_output_key(net, &fl4);
		if (!IS_ERR(rt)) {
			dev = rt->dst.dev;
			ip_rt_put(rt);
		}
	}
	if (!dev)
		return nullptr;
	// Callers compare and store this index after the call, so a join by address and a later leave
	// by index meet on the same membership.
	imr->imr_ifindex = dev->ifindex;
	return __in_dev_get_rtnl(dev);
}

/* Takes a membership's filter out of the device group. */
int ip_mc_leave_src(struct sock *sk, struct ip_mc_socklist *iml, struct in_device *in_dev)
{
	struct ip_sf_socklist *psf = rtnl_dereference(iml->sflist);

	// A membership without a source list still counts as one user of its mode in the group's
	// filter, so the mode is taken out even with no sources.
	if (!psf)
		return ip_mc_del_src(in_dev, &iml->multi.imr_multiaddr.s_addr, (int)iml->sfmode, 0, nullptr, 0);
	int err = ip_mc_del_src(in_dev, &iml->multi.imr_multiaddr.s_addr, (int)iml->sfmode, (int)psf->sl_count,
				psf->sl_addr, 0);
	// The list is unpublished before it is handed to kfree_rcu, so a reader in ip_mc_sf_allow sees
	// either null or a list that lives until its grace period ends. The socket's memory charge is
	// returned at once, not with the delayed free.
	RCU_INIT_POINTER(iml->sflist, nullptr);
	atomic_sub((int)IP_SFLSIZE(psf->sl_max), &sk->sk_omem_alloc);
	kfree_rcu(psf, rcu);
	return err;
}

/* Unlinks and frees one membership, leaving its device group. */
void ip_mc_drop_membership(struct sock *sk, struct ip_mc_socklist __rcu **link, struct ip_mc_socklist *iml,
			   struct in_device *in_dev)
{
	(void)ip_mc_leave_src(sk, iml, in_dev);
	*link = iml->next_rcu;
	// The device may be gone by now, as when ip_mc_drop_socket finds nothing at the index. The
	// membership is then still unlinked and freed, but there is no group to leave.
	if (in_dev)
		ip_mc_dec_group(in_dev, iml->multi.imr_multiaddr.s_addr);
	atomic_sub((int)sizeof(*iml), &sk->sk_omem_alloc);
	kfree_rcu(iml, rcu);
}

int __ip_mc_join_group(struct sock *sk, struct ip_mreqn *imr, unsigned int mode)
{
	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	__be32 addr = imr->imr_multiaddr.s_addr;

	ASSERT_RTNL();
	if (!ipv4_is_multicast(addr))
		return -EINVAL;
	struct in_device *in_dev = ip_mc_find_dev(net, imr);
	if (!in_dev)
		return -ENODEV;
	int ifindex = imr->imr_ifindex, count = 0;
	struct ip_mc_socklist *i;
	for (i = rtnl_dereference(inet->mc_list); i; i = rtnl_dereference(i->next_rcu)) {
		// One socket can join a group once on each device; the same pair again is refused, while
		// another device makes a separate membership. The same walk counts memberships for the
		// limit below.
		if (i->multi.imr_multiaddr.s_addr == addr && i->multi.imr_ifindex == ifindex)
			return -EADDRINUSE;
		count++;
	}
	// The count excludes the new entry, so a limit of 20 allows the twentieth membership (count
	// 19) and refuses the twenty-first.
	if (count >= READ_ONCE(net->ipv4.sysctl_igmp_max_memberships))
		return -ENOBUFS;
	// The allocation is charged to the socket; ip_mc_drop_membership takes the same size off
	// again.
	auto *iml = (struct ip_mc_socklist *)sock_kmalloc(sk, sizeof(struct ip_mc_socklist), GFP_KERNEL);
	if (!iml)
		return -ENOBUFS;
	memcpy(&iml->multi, imr, sizeof(*imr));
	// The entry is filled in completely before rcu_assign_pointer makes it the head, since readers
	// may follow it from that moment.
	iml->next_rcu = inet->mc_list;
	iml->sflist = nullptr;
	iml->sfmode = mode;
	rcu_assign_pointer(inet->mc_list, iml);
	____ip_mc_inc_group(in_dev, addr, mode, GFP_KERNEL);
	return 0;
}

struct ip_mc_socklist *find_membership(struct inet_sock *inet, __be32 group, int ifindex)
{
	// Both group and resolved index must match, so callers run ip_mc_find_dev first. The caller
	// must hold the netlink lock, which also keeps the result valid.
	for (struct ip_mc_socklist *pmc = rtnl_dereference(inet->mc_list); pmc; pmc = rtnl_dereference(pmc->next_rcu))
		if (pmc->multi.imr_multiaddr.s_addr == group && pmc->multi.imr_ifindex == ifindex)
			return pmc;
	return nullptr;
}

/* Moves an empty filter of a membership to mode. */
void switch_empty_mode(struct in_device *in_dev, struct ip_mc_socklist *pmc, int mode)
{
	// The new mode is added before the old one is removed, so the group's merged filter is never
	// without this socket's share in between.
	__be32 *group = &pmc->multi.imr_multiaddr.s_addr;
	(void)ip_mc_add_src(in_dev, group, mode, 0, nullptr, 0);
	(void)ip_mc_del_src(in_dev, group, (int)pmc->sfmode, 0, nullptr, 0);
	pmc->sfmode = (unsigned int)mode;
}

/* The device of a request on group through interface address ifaddr or
 * index ifindex; imr is filled and its resolved index written back. */
struct in_device *find_request_dev(struct sock *sk, struct ip_mreqn *imr, __be32 group, __be32 ifaddr, int ifindex)
{
	imr->imr_multiaddr.s_addr = group;
	imr->imr_address.s_addr = ifaddr;
	imr->imr_ifindex = ifindex;
	return ip_mc_find_dev(sock_net(sk), imr);
}

} // namespace

extern "C" {

// A plain join starts in exclude mode with no sources, which accepts every sender.
int ip_mc_join_group(struct sock *sk, struct ip_mreqn *imr) { return __ip_mc_join_group(sk, imr, MCAST_EXCLUDE); }

int ip_mc_join_group_ssm(struct sock *sk, struct ip_mreqn *imr, unsigned int mode)
{
	return __ip_mc_join_group(sk, imr, mode);
}

int ip_mc_leave_group(struct sock *sk, struct ip_mreqn *imr)
{
	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	__be32 group = imr->imr_multiaddr.s_addr;

	ASSERT_RTNL();
	struct in_device *in_dev = ip_mc_find_dev(net, imr);
	// Failure to find a device ends the call only when the request named neither index nor
	// address. Otherwise the search goes on, so that a membership can be left after its device has
	// gone.
	if (!imr->imr_ifindex && !imr->imr_address.s_addr && !in_dev)
		return -ENODEV;
	// Read after ip_mc_find_dev, which may have filled in the index from the address or the route.
	u32 ifindex = (u32)imr->imr_ifindex;
	struct ip_mc_socklist *iml;
	struct ip_mc_socklist __rcu **imlp;
	// The walk keeps the address of the link rather than the previous entry, so the head and a
	// middle entry are unlinked in the same way.
	for (imlp = &inet->mc_list; (iml = rtnl_dereference(*imlp)) != nullptr; imlp = &iml->next_rcu) {
		if (iml->multi.imr_multiaddr.s_addr != group)
			continue;
		// With an index known, it alone decides. Without one, an address given in the request must
		// equal the one the membership was joined with.
		if (ifindex) {
			if ((u32)iml->multi.imr_ifindex != ifindex)
				continue;
		} else if (imr->imr_address.s_addr && imr->imr_address.s_addr != iml->multi.imr_address.s_addr) {
			continue;
		}
		ip_mc_drop_membership(sk, imlp, iml, in_dev);
		return 0;
	}
	return -EADDRNOTAVAIL;
}

int ip_mc_source(int add, int omode, struct sock *sk, struct ip_mreq_source *mreqs, int ifindex)
{
	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	__be32 addr = mreqs->imr_multiaddr;

	ASSERT_RTNL();
	if (!ipv4_is_multicast(addr))
		return -EINVAL;
	struct ip_mreqn imr;
	struct in_device *in_dev = find_request_dev(sk, &imr, addr, mreqs->imr_interface, ifindex);
	if (!in_dev)
		return -ENODEV;
	struct ip_mc_socklist *pmc = find_membership(inet, addr, imr.imr_ifindex);
	if (!pmc)
		return -EINVAL;
	struct ip_sf_socklist *psl = rtnl_dereference(pmc->sflist);
	// The mode may only change while there are no sources: a list built for include would mean the
	// opposite under exclude. An empty membership is simply moved to the requested mode.
	if (psl) {
		if (pmc->sfmode != (unsigned int)omode)
			return -EINVAL;
	} else if (pmc->sfmode != (unsigned int)omode) {
		switch_empty_mode(in_dev, pmc, omode);
	}

	unsigned int i;
	if (!add) {
		if (!psl)
			return -EADDRNOTAVAIL;
		// The order of sources does not matter to the search, which compares each entry in turn.
		for (i = 0; i < psl->sl_count; i++)
			if (psl->sl_addr[i] == mreqs->imr_sourceaddr)
				break;
		if (i == psl->sl_count)
			return -EADDRNOTAVAIL;
		// The last source of a source-specific membership is the
		// membership itself.
		if (psl->sl_count == 1 && omode == MCAST_INCLUDE)
			return ip_mc_leave_group(sk, &imr);
		(void)ip_mc_del_src(in_dev, &mreqs->imr_multiaddr, omode, 1, &mreqs->imr_sourceaddr, 1);
		// The later entries move down one slot to close the gap. Removing the second of A, B, C, D
		// copies C and D down, giving A, C, D once the count drops to 3.
		for (unsigned int j = i + 1; j < psl->sl_count; j++)
			psl->sl_addr[j - 1] = psl->sl_addr[j];
		psl->sl_count--;
		return 0;
	}

	// The limit is checked against the sources already held, so a full list refuses any addition,
	// a duplicate included.
	if (psl && psl->sl_count >= (unsigned int)READ_ONCE(net->ipv4.sysctl_igmp_max_msf))
		return -ENOBUFS;
	if (!psl || psl->sl_count == psl->sl_max) {
		// The array grows by IP_SFBLOCK slots whenever it is full, or starts with that many. The
		// old one is copied and not resized, because readers may still be walking it.
		unsigned int count = IP_SFBLOCK + (psl ? psl->sl_max : 0);
		auto *newpsl = (struct ip_sf_socklist *)sock_kmalloc(sk, (int)IP_SFLSIZE(count), GFP_KERNEL);
		if (!newpsl)
			return -ENOBUFS;
		newpsl->sl_max = count;
		newpsl->sl_count = psl ? psl->sl_count : 0;
		if (psl) {
			memcpy(newpsl->sl_addr, psl->sl_addr, psl->sl_count * sizeof(__be32));
			// sock_kmalloc has charged the new array, so the old array's charge is returned here,
			// while its memory waits for the grace period after the new pointer is published.
			atomic_sub((int)IP_SFLSIZE(psl->sl_max), &sk->sk_omem_alloc);
		}
		rcu_assign_pointer(pmc->sflist, newpsl);
		if (psl)
			kfree_rcu(psl, rcu);
		psl = newpsl;
	}
	for (i = 0; i < psl->sl_count; i++)
		if (psl->sl_addr[i] == mreqs->imr_sourceaddr)
			return -EADDRNOTAVAIL;
	// The duplicate test above must pass first: a source listed twice would be counted twice in
	// the group's filter and survive one removal.
	psl->sl_addr[psl->sl_count] = mreqs->imr_sourceaddr;
	psl->sl_count++;
	(void)ip_mc_add_src(in_dev, &mreqs->imr_multiaddr, omode, 1, &mreqs->imr_sourceaddr, 1);
	return 0;
}

int ip_mc_msfilter(struct sock *sk, struct ip_msfilter *msf, int ifindex)
{
	struct inet_sock *inet = inet_sk(sk);
	__be32 addr = msf->imsf_multiaddr;

	ASSERT_RTNL();
	if (!ipv4_is_multicast(addr))
		return -EINVAL;
	if (msf->imsf_fmode != MCAST_INCLUDE && msf->imsf_fmode != MCAST_EXCLUDE)
		return -EINVAL;
	struct ip_mreqn imr;
	struct in_device *in_dev = find_request_dev(sk, &imr, addr, msf->imsf_interface, ifindex);
	if (!in_dev)
		return -ENODEV;
	// Including nobody is the same as not being a member, so this request leaves the group.
	if (msf->imsf_fmode == MCAST_INCLUDE && msf->imsf_numsrc == 0)
		return ip_mc_leave_group(sk, &imr);
	struct ip_mc_socklist *pmc = find_membership(inet, addr, imr.imr_ifindex);
	if (!pmc)
		return -EINVAL;

	struct ip_sf_socklist *newpsl = nullptr;
	if (msf->imsf_numsrc) {
		// The new list is built and entered in the group's filter before the old one is touched.
		// If the allocation or ip_mc_add_src fails, the membership keeps its old filter.
		// imsf_slist_flex must hold imsf_numsrc addresses.
		newpsl = (struct ip_sf_socklist *)sock_kmalloc(sk, (int)IP_SFLSIZE(msf->imsf_numsrc), GFP_KERNEL);
		if (!newpsl)
			return -ENOBUFS;
		newpsl->sl_max = newpsl->sl_count = msf->imsf_numsrc;
		memcpy(newpsl->sl_addr, msf->imsf_slist_flex, msf->imsf_numsrc * sizeof(__be32));
		int err = ip_mc_add_src(in_dev, &msf->imsf_multiaddr, (int)msf->imsf_fmode, (int)newpsl->sl_count,
					newpsl->sl_addr, 0);
		if (err) {
			// The list was never published, so no reader can hold it and it is freed at once, with
			// its charge.
			sock_kfree_s(sk, newpsl, (int)IP_SFLSIZE(newpsl->sl_max));
			return err;
		}
	} else {
		(void)ip_mc_add_src(in_dev, &msf->imsf_multiaddr, (int)msf->imsf_fmode, 0, nullptr, 0);
	}
	struct ip_sf_socklist *psl = rtnl_dereference(pmc->sflist);
	// The old filter goes out under the old sfmode, which is why the mode is stored only at the
	// end.
	if (psl) {
		(void)ip_mc_del_src(in_dev, &msf->imsf_multiaddr, (int)pmc->sfmode, (int)psl->sl_count, psl->sl_addr,
				    0);
		atomic_sub((int)IP_SFLSIZE(psl->sl_max), &sk->sk_omem_alloc);
	} else {
		(void)ip_mc_del_src(in_dev, &msf->imsf_multiaddr, (int)pmc->sfmode, 0, nullptr, 0);
	}
	// A null newpsl is published too: it is the exclude filter without sources, which accepts all.
	rcu_assign_pointer(pmc->sflist, newpsl);
	if (psl)
		kfree_rcu(psl, rcu);
	pmc->sfmode = msf->imsf_fmode;
	return 0;
}

int ip_mc_msfget(struct sock *sk, struct ip_msfilter *msf, sockptr_t optval, sockptr_t optlen)
{
	struct inet_sock *inet = inet_sk(sk);
	__be32 addr = msf->imsf_multiaddr;

	ASSERT_RTNL();
	if (!ipv4_is_multicast(addr))
		return -EINVAL;
	struct ip_mreqn imr;
	// The index of the request is not looked at here.
	struct in_device *in_dev = find_request_dev(sk, &imr, addr, msf->imsf_interface, 0);
	if (!in_dev)
		return -ENODEV;
	struct ip_mc_socklist *pmc = find_membership(inet, addr, imr.imr_ifindex);
	if (!pmc)
		return -EADDRNOTAVAIL;
	msf->imsf_fmode = pmc->sfmode;
	struct ip_sf_socklist *psl = rtnl_dereference(pmc->sflist);
	unsigned int count = psl ? psl->sl_count : 0;
	// The caller gets as many sources as its buffer was said to hold, but the count reported is
	// the full one. With 5 sources and room for 3, three are copied and imsf_numsrc says 5, so the
	// caller can retry with more room.
	unsigned int copycount = min(count, msf->imsf_numsrc);
	int len = (int)IP_MSFILTER_SIZE(copycount);
	msf->imsf_numsrc = count;
	if (copy_to_sockptr(optlen, &len, sizeof(int)) || copy_to_sockptr(optval, msf, sizeof(*msf)))
		return -EFAULT;
	// A nonzero copycount implies that psl is not null, since count is 0 without a list.
	if (copycount && copy_to_sockptr_offset(optval, offsetof(struct ip_msfilter, imsf_slist_flex), psl->sl_addr,
						copycount * sizeof(__be32)))
		return -EFAULT;
	return 0;
}

int ip_mc_gsfget(struct sock *sk, struct group_filter *gsf, sockptr_t optval, size_t ss_offset)
{
	struct inet_sock *inet = inet_sk(sk);
	auto *psin = (struct sockaddr_in *)&gsf->gf_group;

	ASSERT_RTNL();
	if (psin->sin_family != AF_INET)
		return -EINVAL;
	__be32 addr = psin->sin_addr.s_addr;
	if (!ipv4_is_multicast(addr))
		return -EINVAL;
	// The index is used as given, with no lookup by address or route, so index 0 does not stand
	// for a default device here.
	struct ip_mc_socklist *pmc = find_membership(inet, addr, (int)gsf->gf_interface);
	if (!pmc)
		return -EADDRNOTAVAIL;
	gsf->gf_fmode = pmc->sfmode;
	struct ip_sf_socklist *psl = rtnl_dereference(pmc->sflist);
	unsigned int count = psl ? psl->sl_count : 0;
	unsigned int copycount = min(count, gsf->gf_numsrc);
	// gsf is updated in memory only; this function writes out the sources and leaves copying the
	// header to its caller.
	gsf->gf_numsrc = count;
	for (unsigned int i = 0; i < copycount; i++, ss_offset += sizeof(struct __kernel_sockaddr_storage)) {
		struct __kernel_sockaddr_storage ss;
		// The address fills only a small part of the storage, and the whole of it is copied out,
		// so the rest is zeroed to keep stack contents from leaving the kernel.
		memset(&ss, 0, sizeof(ss));
		auto *sin = (struct sockaddr_in *)&ss;
		sin->sin_family = AF_INET;
		sin->sin_addr.s_addr = psl->sl_addr[i];
		if (copy_to_sockptr_offset(optval, ss_offset, &ss, sizeof(ss)))
			return -EFAULT;
	}
	return 0;
}

int ip_mc_sf_allow(const struct sock *sk, __be32 loc_addr, __be32 rmt_addr, int dif, int sdif)
{
	const struct inet_sock *inet = inet_sk(sk);

	// The filter concerns multicast only; anything else is let through with 1.
	if (!ipv4_is_multicast(loc_addr))
		return 1;
	rcu_read_lock();
	struct ip_mc_socklist *pmc;
	for (pmc = rcu_dereference(inet->mc_list); pmc; pmc = rcu_dereference(pmc->next_rcu)) {
		// A packet may match by either interface index. sdif counts only when nonzero, so that an
		// unset one matches nothing.
		if (pmc->multi.imr_multiaddr.s_addr == loc_addr &&
		    (pmc->multi.imr_ifindex == dif || (sdif && pmc->multi.imr_ifindex == sdif)))
			break;
	}
	int ret;
	if (!pmc) {
		// With no membership for the group on this interface, the socket's MC_ALL flag decides
		// whether it still hears groups joined by others.
		ret = inet_test_bit(INET_FLAGS_MC_ALL, sk);
	} else {
		struct ip_sf_socklist *psl = rcu_dereference(pmc->sflist);
		if (!psl) {
			// Without a list, exclude blocks no one and include admits no one.
			ret = pmc->sfmode == MCAST_EXCLUDE;
		} else {
			unsigned int i;
			for (i = 0; i < psl->sl_count; i++)
				if (psl->sl_addr[i] == rmt_addr)
					break;
			bool listed = i < psl->sl_count;
			// With sources A and B listed, include delivers only A and B, and exclude delivers
			// everyone but those two.
			ret = pmc->sfmode == MCAST_INCLUDE ? listed : !listed;
		}
	}
	rcu_read_unlock();
	return ret;
}

void ip_mc_drop_socket(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);

	// A socket that never joined a group skips the netlink lock altogether.
	if (!rcu_access_pointer(inet->mc_list))
		return;
	struct net *net = sock_net(sk);
	rtnl_lock();
	struct ip_mc_socklist *iml;
	// The head is dropped until the list is empty; each round unlinks the entry it handles, so the
	// loop ends. The device is looked up anew for each one and may be null.
	while ((iml = rtnl_dereference(inet->mc_list)) != nullptr) {
		struct in_device *in_dev = inetdev_by_index(net, iml->multi.imr_ifindex);
		ip_mc_drop_membership(sk, &inet->mc_list, iml, in_dev);
	}
	rtnl_unlock();
}

} // extern "C"
