/* IPv6 addresses through routing netlink and the address ioctls:
 * creating, changing, deleting and querying addresses, the messages that
 * describe unicast, multicast and anycast entries, their dumps, and what
 * follows an address's arrival or departure (notification, host and peer
 * routes, subnet-router anycast, solicited-node group). */
#include <korvu/addrconf.h>
#include <korvu/capability.h>
#include <korvu/errno.h>
#include <korvu/ip6_fib.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netlink.h>
#include <korvu/printk.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/user_namespace.h>
#include <korvu/xarray.h>
#include <uapi/korvu/if.h>
#include <uapi/korvu/if_addr.h>
#include <uapi/korvu/if_arp.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/in6.h>
#include <uapi/korvu/ip.h>
#include <uapi/korvu/route.h>
#include <uapi/korvu/rtnetlink.h>
#include <uapi/korvu/socket.h>
#include <uapi/korvu/sockios.h>

#include "addrconf_internal.h"

// The ioctls copy this struct straight from user memory, so its layout is part of the user
// interface: 16 bytes of address, 4 of prefix length and 4 of device index.
static_assert(sizeof(struct in6_ifreq) == 24);

namespace {

// The flags a request may set; the others are the kernel's to manage.
constexpr u32 IFA_REQUEST_FLAGS =
	IFA_F_NODAD | IFA_F_OPTIMISTIC | IFA_F_HOMEADDRESS | IFA_F_MANAGETEMPADDR | IFA_F_NOPREFIXROUTE | IFA_F_MCAUTOJOIN;

// Header, IFA_ADDRESS, IFA_LOCAL, IFA_CACHEINFO, IFA_FLAGS, IFA_PROTO and
// IFA_RT_PRIORITY: the largest unicast-address message.
constexpr size_t IFADDR_MSGSIZE = NLMSG_ALIGN(sizeof(struct ifaddrmsg)) + NLA_ALIGN(NLA_HDRLEN + 16) * 2 +
				  NLA_ALIGN(NLA_HDRLEN + sizeof(struct ifa_cacheinfo)) + NLA_ALIGN(NLA_HDRLEN + 4) * 2 +
				  NLA_ALIGN(NLA_HDRLEN + 1);
// The sum is 8 for the header, 20 for each of the two addresses, 20 for the cache info, 8 each for
// flags and priority, and 8 for the protocol byte with its padding. nlmsg_new adds the netlink
// header itself.
static_assert(IFADDR_MSGSIZE == 92);

// Where no type is given, .len is the least payload accepted. The code below relies on that when
// it reads addresses and cache info from nla_data without checking their length again.
const struct nla_policy ifa_ipv6_policy[IFA_MAX + 1] = {
	[IFA_UNSPEC] = {},
	[IFA_ADDRESS] = {.len = sizeof(struct in6_addr)},
	[IFA_LOCAL] = {.len = sizeof(struct in6_addr)},
	[IFA_LABEL] = {},
	[IFA_BROADCAST] = {},
	[IFA_ANYCAST] = {},
	[IFA_CACHEINFO] = {.len = sizeof(struct ifa_cacheinfo)},
	[IFA_MULTICAST] = {},
	[IFA_FLAGS] = {.len = sizeof(u32)},
	[IFA_RT_PRIORITY] = {.len = sizeof(u32)},
	[IFA_TARGET_NETNSID] = {.type = NLA_S32},
	[IFA_PROTO] = {.type = NLA_U8},
};

// The header and the attributes of a change request, parsed leniently.
int parse_request(const struct nlmsghdr *nlh, struct nlattr **tb, struct netlink_ext_ack *extack)
{
	// The callers read the ifaddrmsg as soon as this succeeds, so a message too short to hold one
	// has to be refused here.
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct ifaddrmsg))) {
		NL_SET_ERR_MSG(extack, "Invalid header length");
		return -EINVAL;
	}
	return nlmsg_parse_deprecated(nlh, sizeof(struct ifaddrmsg), tb, IFA_MAX, ifa_ipv6_policy, extack);
}

/* IFA_LOCAL, else IFA_ADDRESS; when both differ, IFA_ADDRESS is the far
 * end of a point-to-point link. NULL when neither came. */
const struct in6_addr *extract_addr(const struct nlattr *addr, const struct nlattr *local,
				    const struct in6_addr **peer_pfx)
{
	// With IFA_LOCAL A and IFA_ADDRESS B the result is A and *peer_pfx is B. With A in both, or A
	// in just one of them, the result is A and there is no peer. The pointers refer to the request
	// message and are valid only as long as it is.
	const struct in6_addr *pfx = nullptr;

	*peer_pfx = nullptr;
	if (addr)
		pfx = static_cast<const struct in6_addr *>(nla_data(addr));
	if (local) {
		if (pfx && nla_memcmp(local, pfx, sizeof(*pfx)))
			*peer_pfx = pfx;
		pfx = static_cast<const struct in6_addr *>(nla_data(local));
	}
	return pfx;
}

/* A valid lifetime's route expiry (clock ticks, 0: none) and route flags;
 * an infinite one makes the address permanent. */
void lifetime_route(u32 valid_lft, u32 *ifa_flags, unsigned long *expires, u32 *rt_flags)
{
	// A lifetime of 3600 seconds becomes 360000 ticks. The cast comes before the multiplication,
	// so that where long has 64 bits a large u32 is widened before it can wrap.
	if (valid_lft == INFINITY_LIFE_TIME) {
		*ifa_flags |= IFA_F_PERMANENT;
		*expires = 0;
		*rt_flags = 0;
	} else {
		*expires = (unsigned long)valid_lft * 100UL;
		*rt_flags = RTF_EXPIRES;
	}
}

// Either switch is enough, the one for the whole namespace or the device's own.
bool optimistic_dad_allowed(const struct net *net, const struct inet6_dev *idev)
{
	return READ_ONCE(net->ipv6.devconf_all->optimistic_dad) || READ_ONCE(idev->cnf.optimistic_dad);
}

/* Joins or leaves addr as a group on ifindex through the namespace's
 * auto-join socket. */
int mc_autojoin(struct net *net, bool join, const struct in6_addr *addr, int ifindex)
{
	return ipv6_mc_config(net->ipv6.mc_autojoin_sk, join, addr, ifindex);
}

// Applies a replace request to an existing address. The record is changed under its lock first;
// the announcement, the prefix routes and the temporary addresses then follow from the old and new
// state, and addrconf_verify_rtnl runs last, when the new lifetimes are in place.
int inet6_addr_modify(struct net *net, struct inet6_ifaddr *ifp, struct ifa6_config *cfg)
{
	ASSERT_RTNL();
	// A valid lifetime of 0 is refused and does not act as a deletion. This test and the next come
	// before the first change, so a refused request leaves the record as it was.
	if (!cfg->valid_lft || cfg->preferred_lft > cfg->valid_lft)
		return -EINVAL;
	// A temporary address cannot manage temporaries of its own, and a managing address must have a
	// 64-bit prefix, as inet6_addr_add also demands.
	if ((cfg->ifa_flags & IFA_F_MANAGETEMPADDR) &&
	    ((ifp->flags & IFA_F_TEMPORARY) || ifp->prefix_len != 64))
		return -EINVAL;
	// Optimistic use makes sense only while detection is running. Once the address has passed or
	// failed it, the flag is dropped here so that it is not merged into the record below.
	if (!(ifp->flags & IFA_F_TENTATIVE) || (ifp->flags & IFA_F_DADFAILED))
		cfg->ifa_flags &= ~IFA_F_OPTIMISTIC;

	unsigned long expires;
	u32 rt_flags;
	lifetime_route(cfg->valid_lft, &cfg->ifa_flags, &expires, &rt_flags);
	if (!cfg->preferred_lft)
		cfg->ifa_flags |= IFA_F_DEPRECATED;

	bool new_peer = false;
	// The old peer's route has to go while ifp->peer_addr still names it, because the field is
	// overwritten under the lock further down. An unspecified address there means no peer. A
	// request without a peer leaves the old one in place.
	if (cfg->peer_pfx && memcmp(&ifp->peer_addr, cfg->peer_pfx, sizeof(struct in6_addr))) {
		if (!ipv6_addr_any(&ifp->peer_addr))
			cleanup_prefix_route(ifp, expires, true, true);
		new_peer = true;
	}

	spin_lock_bh(&ifp->lock);
	// Both facts must be taken before the flags are replaced, since the route and
	// temporary-address steps below compare old with new. An address with a finite lifetime does
	// not count as having a prefix route, so its route goes through the add path.
	bool was_managetempaddr = ifp->flags & IFA_F_MANAGETEMPADDR;
	bool had_prefixroute = (ifp->flags & IFA_F_PERMANENT) && !(ifp->flags & IFA_F_NOPREFIXROUTE);
	// Clears the flags that a replace request may switch off, then merges in the new set. Flags
	// outside this mask, such as IFA_F_TENTATIVE and IFA_F_TEMPORARY, survive the change.
	ifp->flags &= ~(IFA_F_DEPRECATED | IFA_F_PERMANENT | IFA_F_NODAD | IFA_F_HOMEADDRESS | IFA_F_MANAGETEMPADDR |
			IFA_F_NOPREFIXROUTE);
	ifp->flags |= cfg->ifa_flags;
	// Both lifetimes count from tstamp, so it is renewed together with them. WRITE_ONCE is needed
	// because inet6_fill_ifaddr reads these fields without taking the lock.
	WRITE_ONCE(ifp->tstamp, jiffies);
	WRITE_ONCE(ifp->valid_lft, cfg->valid_lft);
	WRITE_ONCE(ifp->prefered_lft, cfg->preferred_lft);
	WRITE_ONCE(ifp->ifa_proto, cfg->ifa_proto);
	// A priority of 0 means that the request named none, and the old one stays.
	if (cfg->rt_priority && cfg->rt_priority != ifp->rt_priority)
		WRITE_ONCE(ifp->rt_priority, cfg->rt_priority);
	if (new_peer)
		ifp->peer_addr = *cfg->peer_pfx;
	spin_unlock_bh(&ifp->lock);

	// Event 0 goes out as RTM_NEWADDR but leaves routes and groups alone. An address still under
	// detection is not announced here.
	if (!(ifp->flags & IFA_F_TENTATIVE))
		ipv6_ifa_notify(0, ifp);

	if (!(cfg->ifa_flags & IFA_F_NOPREFIXROUTE)) {
		int rc = -ENOENT;
		if (had_prefixroute)
			rc = modify_prefix_route(net, ifp, expires, rt_flags, false);
		// No route yet, or it went away since: add it again.
		if (rc == -ENOENT)
			addrconf_prefix_route(&ifp->addr, ifp->prefix_len, ifp->rt_priority, ifp->idev->dev, expires,
					      rt_flags, GFP_KERNEL);
		// rc carries over from the step above: without an earlier prefix route it is still
		// -ENOENT, so the peer's route is added with no attempt to modify it.
		if (had_prefixroute && !ipv6_addr_any(&ifp->peer_addr))
			rc = modify_prefix_route(net, ifp, expires, rt_flags, true);
		if (rc == -ENOENT && !ipv6_addr_any(&ifp->peer_addr))
			addrconf_prefix_route(&ifp->peer_addr, ifp->prefix_len, ifp->rt_priority, ifp->idev->dev,
					      expires, rt_flags, GFP_KERNEL);
	} else if (had_prefixroute) {
		// The decision is made under the device's lock and carried out after its release. Of the
		// actions other than NOP, CLEANUP_PREFIX_RT_DEL passes true to have the route deleted;
		// otherwise rt_expires is handed over with false.
		unsigned long rt_expires;
		write_lock_bh(&ifp->idev->lock);
		enum cleanup_prefix_rt_t action = check_cleanup_prefix_route(ifp, &rt_expires);
		write_unlock_bh(&ifp->idev->lock);
		if (action != CLEANUP_PREFIX_RT_NOP)
			cleanup_prefix_route(ifp, rt_expires, action == CLEANUP_PREFIX_RT_DEL, false);
	}

	if (was_managetempaddr || (ifp->flags & IFA_F_MANAGETEMPADDR)) {
		// Turning the flag off deletes the temporaries. In the other cases they take over the new
		// lifetimes, and the argument before jiffies is true only if the flag has just been turned
		// on.
		if (was_managetempaddr && !(ifp->flags & IFA_F_MANAGETEMPADDR)) {
			delete_tempaddrs(ifp->idev, ifp);
		} else {
			manage_tempaddrs(ifp->idev, ifp, cfg->valid_lft, cfg->preferred_lft, !was_managetempaddr,
					 jiffies);
		}
	}
	addrconf_verify_rtnl(net);
	return 0;
}

} // namespace

// Creates an address under RTNL and hands it to duplicate address detection. cfg is modified on
// the way: the scope is filled in from the address, and the permanent and deprecated flags follow
// from the lifetimes.
extern "C" int inet6_addr_add(struct net *net, int ifindex, struct ifa6_config *cfg, struct netlink_ext_ack *extack)
{
	ASSERT_RTNL();
	if (cfg->plen > 128) {
		NL_SET_ERR_MSG(extack, "ipv6: Invalid prefix length");
		return -EINVAL;
	}
	if (!cfg->valid_lft || cfg->preferred_lft > cfg->valid_lft) {
		NL_SET_ERR_MSG(extack, "ipv6: address lifetime invalid");
		return -EINVAL;
	}
	if ((cfg->ifa_flags & IFA_F_MANAGETEMPADDR) && cfg->plen != 64) {
		NL_SET_ERR_MSG(extack, "ipv6: address with \"mngtmpaddr\" flag must have a prefix length of 64");
		return -EINVAL;
	}
	struct net_device *dev = __dev_get_by_index(net, ifindex);
	if (!dev)
		return -ENODEV;
	struct inet6_dev *idev = addrconf_add_dev(dev);
	if (IS_ERR(idev)) {
		NL_SET_ERR_MSG(extack, "ipv6: IPv6 is disabled on this device");
		return PTR_ERR(idev);
	}
	// The group is joined before the address exists, so a failed join has no address to remove. In
	// return, a failed ipv6_add_addr must leave the group again, as done below.
	if (cfg->ifa_flags & IFA_F_MCAUTOJOIN) {
		int ret = mc_autojoin(net, true, cfg->pfx, ifindex);
		if (ret < 0) {
			NL_SET_ERR_MSG(extack, "ipv6: Multicast auto join failed");
			return ret;
		}
	}
	cfg->scope = (u16)(ipv6_addr_type(cfg->pfx) & IPV6_ADDR_SCOPE_MASK);

	unsigned long expires;
	u32 rt_flags;
	lifetime_route(cfg->valid_lft, &cfg->ifa_flags, &expires, &rt_flags);
	// Valid 3600 with preferred 0 passes the checks above and gives an address that is deprecated
	// from the start.
	if (!cfg->preferred_lft)
		cfg->ifa_flags |= IFA_F_DEPRECATED;

	struct inet6_ifaddr *ifp = ipv6_add_addr(idev, cfg, true, extack);
	if (IS_ERR(ifp)) {
		if (cfg->ifa_flags & IFA_F_MCAUTOJOIN)
			mc_autojoin(net, false, cfg->pfx, ifindex);
		return PTR_ERR(ifp);
	}
	if (!(cfg->ifa_flags & IFA_F_NOPREFIXROUTE))
		addrconf_prefix_route(&ifp->addr, ifp->prefix_len, ifp->rt_priority, dev, expires, rt_flags,
				      GFP_KERNEL);
	// A tentative address is announced now and again once detection
	// ends; with detection skipped or optimistic, only then.
	if (!(ifp->flags & (IFA_F_OPTIMISTIC | IFA_F_NODAD)))
		ipv6_ifa_notify(0, ifp);
	addrconf_dad_start(ifp);
	if (cfg->ifa_flags & IFA_F_MANAGETEMPADDR)
		manage_tempaddrs(idev, ifp, cfg->valid_lft, cfg->preferred_lft, true, jiffies);
	// Drops the reference that came with the new record. ifp must not be used after this.
	in6_ifa_put(ifp);
	addrconf_verify_rtnl(net);
	return 0;
}

// Removes the address that matches both pfx and plen; the same address under another prefix length
// gives -EADDRNOTAVAIL. The unnamed flags argument is not read, as the record's own flags decide
// what happens to temporaries.
extern "C" int inet6_addr_del(struct net *net, int ifindex, u32, const struct in6_addr *pfx, unsigned int plen,
			      struct netlink_ext_ack *extack)
{
	ASSERT_RTNL();
	if (plen > 128) {
		NL_SET_ERR_MSG(extack, "ipv6: Invalid prefix length");
		return -EINVAL;
	}
	struct net_device *dev = __dev_get_by_index(net, ifindex);
	if (!dev) {
		NL_SET_ERR_MSG(extack, "ipv6: Unable to find the interface");
		return -ENODEV;
	}
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (!idev) {
		NL_SET_ERR_MSG(extack, "ipv6: IPv6 is disabled on this device");
		return -ENXIO;
	}

	struct inet6_ifaddr *ifp = nullptr, *it;
	read_lock_bh(&idev->lock);
	list_for_each_entry(it, &idev->addr_list, if_list) {
		if (it->prefix_len == plen && ipv6_addr_equal(pfx, &it->addr)) {
			// The hold is taken before the lock is released, so the record cannot be freed between
			// the search and its removal.
			in6_ifa_hold(it);
			ifp = it;
			break;
		}
	}
	read_unlock_bh(&idev->lock);
	if (!ifp) {
		NL_SET_ERR_MSG(extack, "ipv6: address not found");
		return -EADDRNOTAVAIL;
	}
	// The temporaries are looked up through their managing address, so they have to go before
	// ipv6_del_addr takes that address away.
	if ((ifp->flags & IFA_F_MANAGETEMPADDR) && !(ifp->flags & IFA_F_TEMPORARY))
		delete_tempaddrs(idev, ifp);
	ipv6_del_addr(ifp);
	addrconf_verify_rtnl(net);
	// A group address leaves its auto-join membership; that it had none
	// is no error.
	if (ipv6_addr_is_multicast(pfx))
		mc_autojoin(net, false, pfx, dev->ifindex);
	return 0;
}

// Turns the request into an ifa6_config, then adds a new address or, with NLM_F_REPLACE, changes
// the one the device already has. cfg.pfx and cfg.peer_pfx point into the message and are not
// copies.
extern "C" int inet6_rtm_newaddr(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[IFA_MAX + 1];

	ASSERT_RTNL();
	int err = parse_request(nlh, tb, extack);
	if (err < 0)
		return err;
	auto *ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));
	struct ifa6_config cfg = {};
	cfg.pfx = extract_addr(tb[IFA_ADDRESS], tb[IFA_LOCAL], &cfg.peer_pfx);
	if (!cfg.pfx)
		return -EINVAL;
	cfg.plen = ifm->ifa_prefixlen;
	if (tb[IFA_RT_PRIORITY])
		cfg.rt_priority = nla_get_u32(tb[IFA_RT_PRIORITY]);
	if (tb[IFA_PROTO])
		cfg.ifa_proto = nla_get_u8(tb[IFA_PROTO]);
	// Without IFA_CACHEINFO both lifetimes stay infinite, so a plain request makes a permanent
	// address.
	cfg.valid_lft = INFINITY_LIFE_TIME;
	cfg.preferred_lft = INFINITY_LIFE_TIME;
	if (tb[IFA_CACHEINFO]) {
		struct ifa_cacheinfo ci;
		memcpy(&ci, nla_data(tb[IFA_CACHEINFO]), sizeof(ci));
		cfg.valid_lft = ci.ifa_valid;
		cfg.preferred_lft = ci.ifa_prefered;
	}

	struct net_device *dev = __dev_get_by_index(net, ifm->ifa_index);
	if (!dev) {
		NL_SET_ERR_MSG(extack, "ipv6: Unable to find the interface");
		return -ENODEV;
	}
	// The header has room for just 8 flag bits, so IFA_FLAGS replaces that field when present and
	// is not combined with it. The mask then drops bits such as IFA_F_PERMANENT, which are derived
	// from the lifetimes.
	cfg.ifa_flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : ifm->ifa_flags;
	cfg.ifa_flags &= IFA_REQUEST_FLAGS;

	struct inet6_dev *idev = ipv6_find_idev(dev);
	if (IS_ERR(idev))
		return PTR_ERR(idev);
	// Runs before the exclusivity test, so a request with both IFA_F_NODAD and IFA_F_OPTIMISTIC is
	// refused only where optimistic detection is enabled; elsewhere it counts as plain
	// IFA_F_NODAD.
	if (!optimistic_dad_allowed(net, idev))
		cfg.ifa_flags &= ~IFA_F_OPTIMISTIC;
	if ((cfg.ifa_flags & IFA_F_NODAD) && (cfg.ifa_flags & IFA_F_OPTIMISTIC)) {
		NL_SET_ERR_MSG(extack, "IFA_F_NODAD and IFA_F_OPTIMISTIC are mutually exclusive");
		return -EINVAL;
	}

	// With dev set and strict 1, only an address on this very device counts as existing. The
	// prefix length is not compared, so the same address with another length takes the replace
	// path too. The reference is dropped at the end.
	struct inet6_ifaddr *ifa = ipv6_get_ifaddr(net, cfg.pfx, dev, 1);
	if (!ifa)
		return inet6_addr_add(net, ifm->ifa_index, &cfg, extack);
	// NLM_F_EXCL wins when both flags are set, and a request with neither of them is refused as
	// well.
	if ((nlh->nlmsg_flags & NLM_F_EXCL) || !(nlh->nlmsg_flags & NLM_F_REPLACE)) {
		NL_SET_ERR_MSG(extack, "ipv6: address already assigned");
		err = -EEXIST;
	} else {
		err = inet6_addr_modify(net, ifa, &cfg);
	}
	in6_ifa_put(ifa);
	return err;
}

// Deletes by address and prefix length. A differing IFA_ADDRESS is parsed as the peer but plays no
// part in the match. RTNL must be held, as inet6_addr_del asserts.
extern "C" int inet6_rtm_deladdr(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[IFA_MAX + 1];

	int err = parse_request(nlh, tb, extack);
	if (err < 0)
		return err;
	auto *ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));
	const struct in6_addr *peer_pfx;
	const struct in6_addr *pfx = extract_addr(tb[IFA_ADDRESS], tb[IFA_LOCAL], &peer_pfx);
	if (!pfx)
		return -EINVAL;
	return inet6_addr_del(net, ifm->ifa_index, 0, pfx, ifm->ifa_prefixlen, extack);
}

namespace {

// The sum of the address and device generations, never 0: a dump's
// consistency mark.
unsigned int inet6_base_seq(const struct net *net)
{
	unsigned int seq = (unsigned int)atomic_read(&net->ipv6.dev_addr_genid) + net->dev_base_seq;
	// Zero is avoided because in6_dump_addrs takes a prev_seq of 0 to mean that no message has
	// been written yet.
	return seq ? seq : 0x80000000U;
}

// An address with none of the three scope bits is reported as universe.
u8 rt_scope(int ifa_scope)
{
	if (ifa_scope & IPV6_ADDR_LOOPBACK)
		return RT_SCOPE_HOST;
	if (ifa_scope & IPV6_ADDR_LINKLOCAL)
		return RT_SCOPE_LINK;
	if (ifa_scope & IPV6_ADDR_SITELOCAL)
		return RT_SCOPE_SITE;
	return RT_SCOPE_UNIVERSE;
}

int put_cacheinfo(struct sk_buff *skb, unsigned long cstamp, unsigned long tstamp, u32 preferred, u32 valid)
{
	struct ifa_cacheinfo ci = {
		.ifa_prefered = preferred, .ifa_valid = valid, .cstamp = cstamp_delta(cstamp), .tstamp = cstamp_delta(tstamp)};
	return nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci);
}

// The header shared by the three kinds of message; NULL when it does not fit.
struct nlmsghdr *put_header(struct sk_buff *skb, const struct inet6_fill_args *args, u8 prefixlen, u8 flags, u8 scope,
			    int ifindex)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, args->portid, args->seq, args->event, sizeof(struct ifaddrmsg), args->flags);
	if (!nlh)
		return nullptr;
	auto *ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));
	ifm->ifa_family = AF_INET6;
	ifm->ifa_prefixlen = prefixlen;
	ifm->ifa_flags = flags;
	ifm->ifa_scope = scope;
	ifm->ifa_index = (u32)ifindex;
	// netnsid is -1 unless the request named a target namespace, in which case each reply repeats
	// the id. If it does not fit, the message begun above is removed, so the caller gets a
	// complete header or null.
	if (args->netnsid >= 0 && nla_put_s32(skb, IFA_TARGET_NETNSID, args->netnsid)) {
		nlmsg_cancel(skb, nlh);
		return nullptr;
	}
	return nlh;
}

// A membership's message: family 10, a /128, PERMANENT, site scope or none.
int fill_membership(struct sk_buff *skb, const struct inet6_fill_args *args, int attr, const struct in6_addr *addr,
		    int ifindex, unsigned long cstamp, unsigned long tstamp)
{
	u8 scope = (ipv6_addr_type(addr) & IPV6_ADDR_SITELOCAL) ? RT_SCOPE_SITE : RT_SCOPE_UNIVERSE;
	struct nlmsghdr *nlh = put_header(skb, args, 128, IFA_F_PERMANENT, scope, ifindex);
	if (!nlh)
		return -EMSGSIZE;
	if (nla_put(skb, attr, sizeof(*addr), addr) ||
	    put_cacheinfo(skb, cstamp, tstamp, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME)) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

} // namespace

extern "C" int inet6_fill_ifaddr(struct sk_buff *skb, const struct inet6_ifaddr *ifa, struct inet6_fill_args *args)
{
	// Read once, so that the low 8 bits in the header and the full value in IFA_FLAGS agree even
	// if the record changes meanwhile.
	u32 flags = READ_ONCE(ifa->flags);
	struct nlmsghdr *nlh =
		put_header(skb, args, (u8)ifa->prefix_len, (u8)flags, rt_scope(ifa->scope), ifa->idev->dev->ifindex);
	if (!nlh)
		return -EMSGSIZE;

	u32 preferred = READ_ONCE(ifa->prefered_lft), valid = READ_ONCE(ifa->valid_lft);
	unsigned long tstamp = READ_ONCE(ifa->tstamp);
	// Lifetimes are stored as they were at tstamp and reported as what remains. With preferred
	// 600, valid 3600 and 700 seconds gone, the message says 0 and 2900. An infinite preferred
	// lifetime is not reduced, and on a permanent address it makes the valid one infinite as well.
	if ((flags & IFA_F_PERMANENT) && preferred == INFINITY_LIFE_TIME) {
		valid = INFINITY_LIFE_TIME;
	} else if (preferred != INFINITY_LIFE_TIME) {
		long tval = (long)((jiffies - tstamp) / HZ);
		preferred = (long)preferred > tval ? preferred - (u32)tval : 0;
		if (valid != INFINITY_LIFE_TIME)
			valid = (long)valid > tval ? valid - (u32)tval : 0;
	}
	u32 rt_priority = READ_ONCE(ifa->rt_priority);
	u8 proto = READ_ONCE(ifa->ifa_proto);

	// With a peer, the own address goes into IFA_LOCAL and the far end into IFA_ADDRESS; without
	// one, IFA_ADDRESS carries the own address. extract_addr reads requests the same way. The
	// chain stops at the first attribute that does not fit, and a priority or protocol of 0 is
	// left out.
	bool has_peer = !ipv6_addr_any(&ifa->peer_addr);
	if ((has_peer && (nla_put(skb, IFA_LOCAL, 16, &ifa->addr) || nla_put(skb, IFA_ADDRESS, 16, &ifa->peer_addr))) ||
	    (!has_peer && nla_put(skb, IFA_ADDRESS, 16, &ifa->addr)) ||
	    (rt_priority && nla_put_u32(skb, IFA_RT_PRIORITY, rt_priority)) ||
	    put_cacheinfo(skb, ifa->cstamp, tstamp, preferred, valid) || nla_put_u32(skb, IFA_FLAGS, flags) ||
	    (proto && nla_put_u8(skb, IFA_PROTO, proto))) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

extern "C" int inet6_fill_ifmcaddr(struct sk_buff *skb, const struct ifmcaddr6 *ifmca, struct inet6_fill_args *args)
{
	return fill_membership(skb, args, IFA_MULTICAST, &ifmca->mca_addr, ifmca->idev->dev->ifindex,
			       ifmca->mca_cstamp, ifmca->mca_tstamp);
}

extern "C" int inet6_fill_ifacaddr(struct sk_buff *skb, const struct ifacaddr6 *ifaca, struct inet6_fill_args *args)
{
	// The route's device; a route without one reports the loopback index.
	struct net_device *dev = ifaca->aca_rt->fib6_nh->fib_nh_dev;
	return fill_membership(skb, args, IFA_ANYCAST, &ifaca->aca_addr, dev ? dev->ifindex : 1, ifaca->aca_cstamp,
			       ifaca->aca_tstamp);
}

// Writes one device's entries, skipping the first *s_ip_idx, which earlier calls have sent. If
// three of five entries fit, *s_ip_idx becomes 3 and the next call starts with the fourth; when
// the list is finished it returns to 0 for the next device. The caller holds RCU.
extern "C" int in6_dump_addrs(const struct inet6_dev *idev, struct sk_buff *skb, struct netlink_callback *cb,
			      int *s_ip_idx, struct inet6_fill_args *fillargs)
{
	int ip_idx = 0, err = 0;

	switch (fillargs->type) {
	case UNICAST_ADDR: {
		struct inet6_ifaddr *ifa;
		fillargs->event = RTM_NEWADDR;
		list_for_each_entry_rcu(ifa, &idev->addr_list, if_list) {
			if (ip_idx < *s_ip_idx) {
				ip_idx++;
				continue;
			}
			// Notes where the next message will begin, so that its flags can still be changed once
			// it has been written.
			auto *msg = (struct nlmsghdr *)skb_tail_pointer(skb);
			err = inet6_fill_ifaddr(skb, ifa, fillargs);
			if (err < 0)
				break;
			// The first message after a change says the dump was
			// interrupted.
			if (cb->prev_seq && cb->seq != cb->prev_seq)
				msg->nlmsg_flags |= NLM_F_DUMP_INTR;
			cb->prev_seq = cb->seq;
			ip_idx++;
		}
		break;
	}
	case MULTICAST_ADDR:
		fillargs->event = RTM_GETMULTICAST;
		for (struct ifmcaddr6 *ifmca = rcu_dereference(idev->mc_list); ifmca;
		     ifmca = rcu_dereference(ifmca->next), ip_idx++) {
			if (ip_idx < *s_ip_idx)
				continue;
			err = inet6_fill_ifmcaddr(skb, ifmca, fillargs);
			if (err < 0)
				break;
		}
		break;
	case ANYCAST_ADDR:
		fillargs->event = RTM_GETANYCAST;
		for (struct ifacaddr6 *ifaca = rcu_dereference(idev->ac_list); ifaca;
		     ifaca = rcu_dereference(ifaca->aca_next), ip_idx++) {
			if (ip_idx < *s_ip_idx)
				continue;
			err = inet6_fill_ifacaddr(skb, ifaca, fillargs);
			if (err < 0)
				break;
		}
		break;
	}
	*s_ip_idx = err < 0 ? ip_idx : 0;
	return err;
}

// Checks a strict dump request and fills fillargs from it. If netnsid is 0 or more on return,
// *tgt_net carries a reference that the caller must put, also when an error is returned.
extern "C" int inet6_valid_dump_ifaddr_req(const struct nlmsghdr *nlh, struct inet6_fill_args *fillargs,
					   struct net **tgt_net, struct sock *sk, struct netlink_callback *cb)
{
	struct netlink_ext_ack *extack = cb->extack;
	struct nlattr *tb[IFA_MAX + 1];

	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct ifaddrmsg))) {
		NL_SET_ERR_MSG(extack, "ipv6: Invalid header for address dump request");
		return -EINVAL;
	}
	auto *ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));
	if (ifm->ifa_prefixlen || ifm->ifa_flags || ifm->ifa_scope) {
		NL_SET_ERR_MSG(extack, "ipv6: Invalid values in header for address dump request");
		return -EINVAL;
	}
	fillargs->ifindex = (int)ifm->ifa_index;
	// Marks both the answer as a whole and each record, so that the receiver can tell the device
	// index was honoured.
	if (fillargs->ifindex) {
		cb->answer_flags |= NLM_F_DUMP_FILTERED;
		fillargs->flags |= NLM_F_DUMP_FILTERED;
	}
	int err = __nla_parse(tb, IFA_MAX, nlmsg_attrdata(nlh, sizeof(*ifm)), nlmsg_attrlen(nlh, sizeof(*ifm)),
			      ifa_ipv6_policy, NL_VALIDATE_STRICT, extack);
	if (err < 0)
		return err;
	for (int i = 0; i <= IFA_MAX; ++i) {
		if (!tb[i])
			continue;
		if (i != IFA_TARGET_NETNSID) {
			NL_SET_ERR_MSG(extack, "ipv6: Unsupported attribute in dump request");
			return -EINVAL;
		}
		fillargs->netnsid = nla_get_s32(tb[i]);
		struct net *net = rtnl_get_net_ns_capable(sk, fillargs->netnsid);
		if (IS_ERR(net)) {
			// No reference was obtained, so the id goes back to -1; otherwise inet6_dump_addr
			// would put a namespace it does not hold.
			fillargs->netnsid = -1;
			NL_SET_ERR_MSG(extack, "ipv6: Invalid target network namespace id");
			return PTR_ERR(net);
		}
		*tgt_net = net;
	}
	return 0;
}

// Shared body of the three dumps. Only cb keeps state between calls, so fillargs is rebuilt and a
// strict request is validated again each time, including taking and putting the target namespace.
extern "C" int inet6_dump_addr(struct sk_buff *skb, struct netlink_callback *cb, enum addr_type_t type)
{
	const struct nlmsghdr *nlh = cb->nlh;
	struct inet6_fill_args fillargs = {.portid = NETLINK_CB(cb->skb).portid,
					   .seq = nlh->nlmsg_seq,
					   .event = RTM_NEWADDR,
					   .flags = NLM_F_MULTI,
					   .netnsid = -1,
					   .ifindex = 0,
					   .type = type};
	struct net *net = sock_net(skb->sk);
	struct net *tgt_net = net;
	// args[0]: the device index to resume at; args[1]: the entry within it.
	unsigned long *s_ifindex = reinterpret_cast<unsigned long *>(&cb->args[0]);
	int s_ip_idx = (int)cb->args[1];
	int err = 0;

	rcu_read_lock();
	if (cb->strict_check) {
		err = inet6_valid_dump_ifaddr_req(nlh, &fillargs, &tgt_net, skb->sk, cb);
		if (err < 0)
			goto done;
		// With a device index the table walk is skipped. An unknown device is an error, while a
		// device without IPv6 state gives an empty answer.
		if (fillargs.ifindex) {
			struct net_device *dev = dev_get_by_index_rcu(tgt_net, fillargs.ifindex);
			if (!dev) {
				err = -ENODEV;
				goto done;
			}
			struct inet6_dev *idev = __in6_dev_get(dev);
			if (idev)
				err = in6_dump_addrs(idev, skb, cb, &s_ip_idx, &fillargs);
			goto done;
		}
	}
	{
		// Read anew on each call. An address change between two calls alters the value, and the
		// unicast branch of in6_dump_addrs then marks the dump as interrupted. The surrounding
		// braces end the scope of the variables before the done label, as C++ forbids a goto into
		// the scope of an initialised one.
		cb->seq = inet6_base_seq(tgt_net);
		unsigned long ifindex;
		void *entry;
		xa_for_each_start(&tgt_net->dev_by_index, ifindex, entry, *s_ifindex) {
			auto *dev = static_cast<struct net_device *>(entry);
			struct inet6_dev *idev = __in6_dev_get(dev);
			*s_ifindex = ifindex;
			if (!idev)
				continue;
			err = in6_dump_addrs(idev, skb, cb, &s_ip_idx, &fillargs);
			// This device's index is already stored, so the next call enters it again and
			// continues at the entry in s_ip_idx.
			if (err < 0) {
				err = -EMSGSIZE;
				break;
			}
		}
		// ULONG_MAX lies beyond every device index, so a call after the last device finds nothing
		// to write.
		if (err >= 0)
			*s_ifindex = ULONG_MAX;
	}
done:
	// A filtered dump that finished leaves nothing for a next call.
	if (err >= 0 && fillargs.ifindex)
		*s_ifindex = ULONG_MAX;
	cb->args[1] = s_ip_idx;
	rcu_read_unlock();
	if (fillargs.netnsid >= 0)
		put_net(tgt_net);
	return err;
}

extern "C" int inet6_dump_ifaddr(struct sk_buff *skb, struct netlink_callback *cb)
{
	return inet6_dump_addr(skb, cb, UNICAST_ADDR);
}

extern "C" int inet6_dump_ifmcaddr(struct sk_buff *skb, struct netlink_callback *cb)
{
	return inet6_dump_addr(skb, cb, MULTICAST_ADDR);
}

extern "C" int inet6_dump_ifacaddr(struct sk_buff *skb, struct netlink_callback *cb)
{
	return inet6_dump_addr(skb, cb, ANYCAST_ADDR);
}

namespace {

// Strict sockets must leave prefix length, flags and scope at zero and may send only the two
// address attributes and the namespace id. Other sockets keep the lenient parse.
int inet6_rtm_valid_getaddr_req(struct sk_buff *skb, const struct nlmsghdr *nlh, struct nlattr **tb,
				struct netlink_ext_ack *extack)
{
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct ifaddrmsg))) {
		NL_SET_ERR_MSG(extack, "ipv6: Invalid header for get address request");
		return -EINVAL;
	}
	if (!netlink_strict_get_check(skb))
		return nlmsg_parse_deprecated(nlh, sizeof(struct ifaddrmsg), tb, IFA_MAX, ifa_ipv6_policy, extack);
	auto *ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));
	if (ifm->ifa_prefixlen || ifm->ifa_flags || ifm->ifa_scope) {
		NL_SET_ERR_MSG(extack, "ipv6: Invalid values in header for get address request");
		return -EINVAL;
	}
	int err = nlmsg_parse_deprecated_strict(nlh, sizeof(*ifm), tb, IFA_MAX, ifa_ipv6_policy, extack);
	if (err)
		return err;
	for (int i = 0; i <= IFA_MAX; i++) {
		if (tb[i] && i != IFA_TARGET_NETNSID && i != IFA_ADDRESS && i != IFA_LOCAL) {
			NL_SET_ERR_MSG(extack, "ipv6: Unsupported attribute in get address request");
			return -EINVAL;
		}
	}
	return 0;
}

} // namespace

// Answers one query with a single message to the sender. The references on namespace, device and
// address are released together at out, each behind its own test, so that a jump from an early
// step is valid.
extern "C" int inet6_rtm_getaddr(struct sk_buff *in_skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = sock_net(in_skb->sk);
	struct inet6_fill_args fillargs = {.portid = NETLINK_CB(in_skb).portid,
					   .seq = nlh->nlmsg_seq,
					   .event = RTM_NEWADDR,
					   .flags = 0,
					   .netnsid = -1,
					   .ifindex = 0,
					   .type = UNICAST_ADDR};
	struct net *tgt_net = net;
	struct nlattr *tb[IFA_MAX + 1];

	int err = inet6_rtm_valid_getaddr_req(in_skb, nlh, tb, extack);
	if (err < 0)
		return err;
	if (tb[IFA_TARGET_NETNSID]) {
		fillargs.netnsid = nla_get_s32(tb[IFA_TARGET_NETNSID]);
		// Nothing is held yet, so a failure can return directly instead of going through out.
		tgt_net = rtnl_get_net_ns_capable(NETLINK_CB(in_skb).sk, fillargs.netnsid);
		if (IS_ERR(tgt_net))
			return PTR_ERR(tgt_net);
	}

	const struct in6_addr *peer;
	const struct in6_addr *addr = extract_addr(tb[IFA_ADDRESS], tb[IFA_LOCAL], &peer);
	// Declared ahead of the first goto, because C++ does not let a jump enter the scope of an
	// initialised variable. ifm below has a block of its own for the same reason.
	struct net_device *dev = nullptr;
	struct inet6_ifaddr *ifa = nullptr;
	struct sk_buff *skb;
	if (!addr) {
		err = -EINVAL;
		goto out;
	}
	{
		auto *ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));
		// Index 0 leaves dev null, and ipv6_get_ifaddr then takes the first match on whatever
		// device has the address.
		if (ifm->ifa_index)
			dev = dev_get_by_index(tgt_net, (int)ifm->ifa_index);
	}
	ifa = ipv6_get_ifaddr(tgt_net, addr, dev, 1);
	if (!ifa) {
		err = -EADDRNOTAVAIL;
		goto out;
	}
	skb = nlmsg_new(IFADDR_MSGSIZE, GFP_KERNEL);
	if (!skb) {
		err = -ENOBUFS;
		goto out;
	}
	err = inet6_fill_ifaddr(skb, ifa, &fillargs);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto out;
	}
	// rtnl_unicast takes over the skb, so from here on only the references remain to be released.
	err = rtnl_unicast(skb, tgt_net, NETLINK_CB(in_skb).portid);
out:
	if (ifa)
		in6_ifa_put(ifa);
	if (dev)
		dev_put(dev);
	if (fillargs.netnsid >= 0)
		put_net(tgt_net);
	return err;
}

namespace {

// event 0 is announced as RTM_NEWADDR; may run without sleeping.
void inet6_ifa_notify(int event, struct inet6_ifaddr *ifa)
{
	struct inet6_fill_args fillargs = {
		.portid = 0, .seq = 0, .event = event ? event : RTM_NEWADDR, .flags = 0, .netnsid = -1, .ifindex = 0,
		.type = UNICAST_ADDR};
	struct net *net = dev_net(ifa->idev->dev);
	struct sk_buff *skb = nlmsg_new(IFADDR_MSGSIZE, GFP_ATOMIC);
	int err = -ENOBUFS;
	if (skb) {
		err = inet6_fill_ifaddr(skb, ifa, &fillargs);
		if (err >= 0) {
			rtnl_notify(skb, net, 0, RTNLGRP_IPV6_IFADDR, nullptr, GFP_ATOMIC);
			return;
		}
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
	}
	// No message reached the group, so its listeners are told through an error on their sockets.
	rtnl_set_sk_err(net, RTNLGRP_IPV6_IFADDR, err);
}

} // namespace

// Announces the event, then does the work that goes with it: an arrival puts in the host route,
// the peer's route and the anycast membership, and a departure takes them out. Event 0 only
// announces and counts, and is the one event allowed without RTNL.
extern "C" void __ipv6_ifa_notify(int event, struct inet6_ifaddr *ifp)
{
	struct net *net = dev_net(ifp->idev->dev);

	if (event)
		ASSERT_RTNL();
	inet6_ifa_notify(event, ifp);

	switch (event) {
	case RTM_NEWADDR:
		// The local route went in with the address unless detection
		// held it back; insert it now if it is not in the tree.
		if (ifp->rt && !rcu_access_pointer(ifp->rt->fib6_node))
			ip6_ins_rt(net, ifp->rt);
		else if (!ifp->rt && (ifp->idev->dev->flags & IFF_UP))
			pr_warn("IPv6: BUG: Address %pI6c on device %s is missing its host route.\n", &ifp->addr,
				ifp->idev->dev->name);
		// Only a router answers to the subnet-router anycast address, hence the forwarding test
		// here and in the departure case.
		if (ifp->idev->cnf.forwarding)
			addrconf_join_anycast(ifp);
		if (!ipv6_addr_any(&ifp->peer_addr))
			addrconf_prefix_route(&ifp->peer_addr, 128, ifp->rt_priority, ifp->idev->dev, 0, 0, GFP_ATOMIC);
		break;
	case RTM_DELADDR: {
		if (ifp->idev->cnf.forwarding)
			addrconf_leave_anycast(ifp);
		// Neighbour discovery does not run on loopback and IFF_NOARP devices, so the
		// solicited-node group is left only on the others.
		if (!(ifp->idev->dev->flags & (IFF_LOOPBACK | IFF_NOARP)))
			addrconf_leave_solict(ifp->idev, &ifp->addr);
		if (!ipv6_addr_any(&ifp->peer_addr)) {
			struct fib6_info *rt =
				addrconf_get_prefix_route(&ifp->peer_addr, 128, ifp->idev->dev, 0, 0, false);
			if (rt)
				ip6_del_rt(net, rt, false);
		}
		// The pointer is detached under the lock and the route deleted after it. Two callers can
		// thus not both delete the same route, and ip6_del_rt runs outside the spinlock.
		spin_lock_bh(&ifp->lock);
		struct fib6_info *host_rt = ifp->rt;
		ifp->rt = nullptr;
		spin_unlock_bh(&ifp->lock);
		if (host_rt)
			ip6_del_rt(net, host_rt, false);
		fib6_flush_trees(net);
		break;
	}
	}
	// Counted for event 0 as well. The value feeds inet6_base_seq, which is how a dump in progress
	// learns that an address changed.
	atomic_inc(&net->ipv6.dev_addr_genid);
}

// Drops the event when the device's IPv6 state is already marked dead. __ipv6_ifa_notify does not
// make this test.
extern "C" void ipv6_ifa_notify(int event, struct inet6_ifaddr *ifp)
{
	if (likely(ifp->idev->dead == 0))
		__ipv6_ifa_notify(event, ifp);
}

namespace {

/* The subnet-router anycast address of ifp: its prefix, the rest zero;
 * false when there is none (a /127 or /128, or nothing left). */
bool subnet_router_anycast(const struct inet6_ifaddr *ifp, struct in6_addr *addr)
{
	// With a /128 the prefix is the address itself, and on a /127 the one with a zero host bit is
	// an ordinary end of a point-to-point link, so neither can double as anycast.
	if (ifp->prefix_len >= 127)
		return false;
	// A /64 keeps its upper 64 bits and clears the lower 64. A prefix length of 0 leaves the
	// unspecified address, which is refused.
	ipv6_addr_prefix(addr, &ifp->addr, (int)ifp->prefix_len);
	return !ipv6_addr_any(addr);
}

} // namespace

extern "C" void addrconf_join_anycast(struct inet6_ifaddr *ifp)
{
	struct in6_addr addr;
	if (subnet_router_anycast(ifp, &addr))
		__ipv6_dev_ac_inc(ifp->idev, &addr);
}

// Computes the address again instead of storing it at the join. The address and prefix length of
// ifp must therefore not change in between, or the leave would name another group than the join.
extern "C" void addrconf_leave_anycast(struct inet6_ifaddr *ifp)
{
	struct in6_addr addr;
	if (subnet_router_anycast(ifp, &addr))
		__ipv6_dev_ac_dec(ifp->idev, &addr);
}

namespace {

// The ioctl's request from user memory, with the caller's right checked.
int ifreq_from_user(struct net *net, void __user *arg, struct in6_ifreq *ireq)
{
	// The capability is judged in the user namespace that owns net, so the administrator of a
	// container can configure its own network.
	if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	if (copy_from_user(ireq, arg, sizeof(*ireq)))
		return -EFAULT;
	return 0;
}

/* The outer header and name of an IPv6-in-IPv4 tunnel as the device's
 * tunnel control takes and fills them. */
struct sit_tunnel_parm {
	// ndo_tunnel_ctl is given the address of this struct, so the order and sizes of the fields
	// must match what the driver reads and writes.
	char name[IFNAMSIZ];
	int link;
	__be16 i_flags;
	__be16 o_flags;
	__be32 i_key;
	__be32 o_key;
	struct iphdr iph;
};

constexpr int SIOCADDTUNNEL_CMD = 0x89F1;

// Creates a tunnel to the IPv4 address embedded in an IPv4-compatible IPv6 address and brings the
// new device up. Other kinds of address are refused before anything is created.
int addrconf_set_sit_dstaddr(struct net *net, struct net_device *dev, const struct in6_ifreq *ireq)
{
	if (!(ipv6_addr_type(&ireq->ifr6_addr) & IPV6_ADDR_COMPATv4))
		return -EADDRNOTAVAIL;
	struct sit_tunnel_parm p = {};
	// The last 32 bits of such an address are the IPv4 destination, already in network byte order.
	// A header length of 5 words means 20 bytes without options.
	p.iph.daddr = ireq->ifr6_addr.s6_addr32[3];
	p.iph.version = 4;
	p.iph.ihl = 5;
	p.iph.protocol = IPPROTO_IPV6;
	p.iph.ttl = 64;
	if (!dev->netdev_ops->ndo_tunnel_ctl)
		return -EOPNOTSUPP;
	int err = dev->netdev_ops->ndo_tunnel_ctl(dev, &p, SIOCADDTUNNEL_CMD);
	if (err)
		return err;
	// The name went in empty and is filled by the control call. From here dev is the new tunnel
	// and no longer the device the request named.
	dev = __dev_get_by_name(net, p.name);
	if (!dev)
		return -ENOBUFS;
	return dev_open(dev, nullptr);
}

} // namespace

extern "C" int addrconf_add_ifaddr(struct net *net, void __user *arg)
{
	struct in6_ifreq ireq;
	int err = ifreq_from_user(net, arg, &ireq);
	if (err)
		return err;
	// The ioctl carries neither lifetimes nor flags, so the address is made permanent. cfg.pfx
	// points into ireq on this stack frame, which lives until inet6_addr_add has returned.
	struct ifa6_config cfg = {};
	cfg.pfx = &ireq.ifr6_addr;
	cfg.plen = ireq.ifr6_prefixlen;
	cfg.ifa_flags = IFA_F_PERMANENT;
	cfg.preferred_lft = INFINITY_LIFE_TIME;
	cfg.valid_lft = INFINITY_LIFE_TIME;
	rtnl_lock();
	// A null extack is accepted: the message texts are dropped and the caller gets the error code
	// alone.
	err = inet6_addr_add(net, ireq.ifr6_ifindex, &cfg, nullptr);
	rtnl_unlock();
	return err;
}

extern "C" int addrconf_del_ifaddr(struct net *net, void __user *arg)
{
	struct in6_ifreq ireq;
	int err = ifreq_from_user(net, arg, &ireq);
	if (err)
		return err;
	rtnl_lock();
	err = inet6_addr_del(net, ireq.ifr6_ifindex, 0, &ireq.ifr6_addr, ireq.ifr6_prefixlen, nullptr);
	rtnl_unlock();
	return err;
}

// Only SIT devices take a destination. A missing device and one of another type both end with
// -ENODEV, the value err starts with.
extern "C" int addrconf_set_dstaddr(struct net *net, void __user *arg)
{
	struct in6_ifreq ireq;
	if (copy_from_user(&ireq, arg, sizeof(ireq)))
		return -EFAULT;
	int err = -ENODEV;
	rtnl_lock();
	struct net_device *dev = __dev_get_by_index(net, ireq.ifr6_ifindex);
	if (dev && dev->type == ARPHRD_SIT)
		err = addrconf_set_sit_dstaddr(net, dev, &ireq);
	rtnl_unlock();
	return err;
}
