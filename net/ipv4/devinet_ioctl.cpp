/* The address requests of IPv4 sockets: reading and setting a device's
 * address, peer, broadcast address and mask by label, and deleting an
 * alias by bringing it down. */
#include <korvu/bitops.h>
#include <korvu/capability.h>
#include <korvu/errno.h>
#include <korvu/inetdevice.h>
#include <korvu/neighbour.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/rtnetlink.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/if.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/sockios.h>
#include <uapi/korvu/socket.h>

namespace {

// The prefix length an address's class gives it, or -1 for one that
// has none.
int inet_abc_len(__be32 addr)
{
	u32 haddr = ntohl(addr);
	if (addr == 0 || haddr == 0xffffffffU)
		return 0;
	if ((haddr & 0x80000000U) == 0)
		return 8;
	if ((haddr & 0xc0000000U) == 0x80000000U)
		return 16;
	if ((haddr & 0xe0000000U) == 0xc0000000U)
		return 24;
	if ((haddr & 0xf0000000U) == 0xe0000000U)
		return -1; // multicast
	return 32;
}

bool is_multicast(__be32 addr) { return (ntohl(addr) & 0xf0000000U) == 0xe0000000U; }

// A mask is contiguous when its host-order complement plus one shares no
// bit with the complement.
bool bad_mask(__be32 mask)
{
	u32 hmask = ~ntohl(mask);
	return hmask & (hmask + 1);
}

// The leading one bits of a contiguous mask.
int mask_len(__be32 mask) { return 32 - fls(~ntohl(mask)); }

struct sockaddr_in *sin_of(struct ifreq *ifr) { return reinterpret_cast<struct sockaddr_in *>(&ifr->ifr_ifru.ifru_addr); }

} // namespace

extern "C" int devinet_ioctl(struct net *net, unsigned int cmd, struct ifreq *ifr)
{
	struct sockaddr_in sin_orig;
	struct sockaddr_in *sin = sin_of(ifr);
	char *colon;
	bool tryaddrmatch = false;
	int ret;

	ifr->ifr_name[IFNAMSIZ - 1] = 0;
	// The get requests zero sin below, so the address the caller passed in has to be saved first
	// for the lookup.
	memcpy(&sin_orig, sin, sizeof(*sin));
	// The device is found by its bare name, so "eth0:1" is cut to "eth0" here and put back once
	// the device is known, because labels are compared with the suffix in place.
	colon = strchr(ifr->ifr_name, ':');
	if (colon)
		*colon = 0;
	dev_load(net, ifr->ifr_name);

	switch (cmd) {
	case SIOCGIFADDR:
	case SIOCGIFBRDADDR:
	case SIOCGIFDSTADDR:
	case SIOCGIFNETMASK:
		// A caller that fills in an AF_INET address picks one among several addresses sharing a
		// label; any other family leaves the choice to the label alone.
		tryaddrmatch = sin_orig.sin_family == AF_INET;
		memset(sin, 0, sizeof(*sin));
		sin->sin_family = AF_INET;
		break;
	case SIOCSIFFLAGS:
		if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		break;
	case SIOCSIFADDR:
	case SIOCSIFBRDADDR:
	case SIOCSIFDSTADDR:
	case SIOCSIFNETMASK:
		if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		if (sin->sin_family != AF_INET)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}

	rtnl_lock();
	struct net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
	struct in_device *in_dev = nullptr;
	struct in_ifaddr *ifa = nullptr;
	struct in_ifaddr __rcu **ifap = nullptr;
	ret = -ENODEV;
	if (!dev)
		goto out;
	if (colon)
		*colon = ':';

	in_dev = __in_dev_get_rtnl(dev);
	if (in_dev) {
		if (tryaddrmatch) {
			// ifap ends on the link that points at ifa, not on ifa itself, since inet_del_ifa
			// unlinks through it.
			for (ifap = &in_dev->ifa_list; (ifa = rtnl_dereference(*ifap)) != nullptr; ifap = &ifa->ifa_next)
				if (!strcmp(ifr->ifr_name, ifa->ifa_label) && sin_orig.sin_addr.s_addr == ifa->ifa_local)
					break;
		}
		// Reached without an address to match or when none matched; the first address with the
		// label is then taken.
		if (!ifa) {
			for (ifap = &in_dev->ifa_list; (ifa = rtnl_dereference(*ifap)) != nullptr; ifap = &ifa->ifa_next)
				if (!strcmp(ifr->ifr_name, ifa->ifa_label))
					break;
		}
	}

	ret = -EADDRNOTAVAIL;
	// Only these two requests can go on without an address: one creates it, the other may concern
	// the device itself. The cases below rely on ifa being set otherwise.
	if (!ifa && cmd != SIOCSIFADDR && cmd != SIOCSIFFLAGS)
		goto out;

	ret = 0;
	switch (cmd) {
	case SIOCGIFADDR:
		sin->sin_addr.s_addr = ifa->ifa_local;
		break;
	case SIOCGIFBRDADDR:
		sin->sin_addr.s_addr = ifa->ifa_broadcast;
		break;
	case SIOCGIFDSTADDR:
		sin->sin_addr.s_addr = ifa->ifa_address;
		break;
	case SIOCGIFNETMASK:
		sin->sin_addr.s_addr = ifa->ifa_mask;
		break;
	case SIOCSIFFLAGS:
		// With an alias name the flags never reach the device: a cleared IFF_UP deletes the
		// alias's address, and a set one changes nothing.
		if (colon) {
			ret = -EADDRNOTAVAIL;
			if (!ifa)
				break;
			ret = 0;
			if (!(ifr->ifr_ifru.ifru_flags & IFF_UP))
				inet_del_ifa(in_dev, ifap, 1);
			break;
		}
		ret = dev_change_flags(dev, (unsigned short)ifr->ifr_ifru.ifru_flags, nullptr);
		break;
	case SIOCSIFADDR: {
		int len = inet_abc_len(sin->sin_addr.s_addr);
		ret = -EINVAL;
		if (len < 0)
			break;
		if (!ifa) {
			ret = -ENOBUFS;
			if (!in_dev)
				break;
			ifa = inet_alloc_ifa(in_dev);
			if (!ifa)
				break;
			memcpy(ifa->ifa_label, colon ? ifr->ifr_name : dev->name, IFNAMSIZ);
		} else {
			ret = 0;
			if (ifa->ifa_local == sin->sin_addr.s_addr)
				break;
			// The last argument 0 differs from the 1 used for deleting an alias: the record is
			// changed and inserted again below, so it must outlive the unlinking.
			inet_del_ifa(in_dev, ifap, 0);
			ifa->ifa_broadcast = 0;
			ifa->ifa_scope = 0;
		}
		ifa->ifa_address = ifa->ifa_local = sin->sin_addr.s_addr;
		if (!(dev->flags & IFF_POINTOPOINT)) {
			ifa->ifa_prefixlen = len;
			ifa->ifa_mask = inet_make_mask(len);
			if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31)
				ifa->ifa_broadcast = ifa->ifa_address | ~ifa->ifa_mask;
		} else {
			ifa->ifa_prefixlen = 32;
			ifa->ifa_mask = inet_make_mask(32);
		}
		set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
		// Marks each entry as set for this device, for the configuration and the neighbour
		// parameters alike.
		bitmap_fill(in_dev->cnf.state, IPV4_DEVCONF_MAX);
		bitmap_fill(in_dev->arp_parms->data_state, NEIGH_VAR_DATA_MAX);
		if ((ntohl(ifa->ifa_local) & 0xff000000U) == 0x7f000000U)
			ifa->ifa_scope = RT_SCOPE_HOST;
		ret = inet_insert_ifa(ifa);
		break;
	}
	case SIOCSIFBRDADDR:
		if (ifa->ifa_broadcast != sin->sin_addr.s_addr) {
			inet_del_ifa(in_dev, ifap, 0);
			ifa->ifa_broadcast = sin->sin_addr.s_addr;
			inet_insert_ifa(ifa);
		}
		break;
	case SIOCSIFDSTADDR:
		if (ifa->ifa_address == sin->sin_addr.s_addr)
			break;
		ret = -EINVAL;
		if (is_multicast(sin->sin_addr.s_addr))
			break;
		ret = 0;
		inet_del_ifa(in_dev, ifap, 0);
		ifa->ifa_address = sin->sin_addr.s_addr;
		inet_insert_ifa(ifa);
		break;
	case SIOCSIFNETMASK: {
		__be32 mask = sin->sin_addr.s_addr;
		ret = -EINVAL;
		if (bad_mask(mask))
			break;
		ret = 0;
		if (ifa->ifa_mask == mask)
			break;
		__be32 old_mask = ifa->ifa_mask;
		inet_del_ifa(in_dev, ifap, 0);
		ifa->ifa_mask = mask;
		ifa->ifa_prefixlen = mask_len(mask);
		if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31 &&
		    ifa->ifa_broadcast == (ifa->ifa_local | ~old_mask))
			ifa->ifa_broadcast = ifa->ifa_local | ~mask;
		inet_insert_ifa(ifa);
		break;
	}
	}
out:
	rtnl_unlock();
	return ret;
}
