/* The legacy route ioctls: SIOCADDRT and SIOCDELRT turn an rtentry into
 * a route request for the FIB, as old tools such as route(8) send. */
#include <korvu/bitops.h>
#include <korvu/capability.h>
#include <korvu/errno.h>
#include <korvu/inetdevice.h>
#include <korvu/ip_fib.h>
#include <korvu/l3mdev.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netlink.h>
#include <korvu/rtnetlink.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/route.h>
#include <uapi/korvu/sockios.h>

// Checks the command and the caller's capability, then translates the rtentry into a fib_config
// and passes it to fib_table_insert or fib_table_delete. One hold of the RTNL lock spans both
// steps, because the device, its addresses and the table found in the first are relied on in the
// second. The config may own a heap block of metric attributes, which ip_rt_ioctl frees however
// the request ends. The assertions pin the structure layout that user space fills in.
static_assert(offsetof(struct rtentry, rt_dst) == 8);
static_assert(offsetof(struct rtentry, rt_gateway) == 24);
static_assert(offsetof(struct rtentry, rt_genmask) == 40);
static_assert(offsetof(struct rtentry, rt_flags) == 56);
static_assert(offsetof(struct rtentry, rt_pad3) == 64);
static_assert(offsetof(struct rtentry, rt_metric) == 80);
static_assert(offsetof(struct rtentry, rt_dev) == 88);
static_assert(offsetof(struct rtentry, rt_mtu) == 96);
static_assert(offsetof(struct rtentry, rt_irtt) == 112);
static_assert(sizeof(struct rtentry) == 120);

namespace {

/* The IPv4 address of a socket address, whatever its family says. */
__be32 sk_extract_addr(const struct sockaddr *addr)
{
	// The port takes the first two bytes of sa_data, so the address starts at offset 2; memcpy
	// needs no alignment there.
	__be32 a;

	memcpy(&a, addr->sa_data + 2, sizeof(a));
	return a;
}

/* Whether addr has bits outside mask, or mask is not contiguous. */
bool bad_mask(__be32 mask, __be32 addr)
{
	u32 host = ~ntohl(mask);

	if (addr & ~mask)
		return true;
	return (host & (host + 1)) != 0;
}

// Writes one attribute at offset len and returns the offset of the next, 8 bytes on. The caller
// provides the room.
int put_rtax(struct nlattr *mx, int len, int type, u32 value)
{
	auto *nla = (struct nlattr *)((char *)mx + len);

	nla->nla_type = (u16)type;
	nla->nla_len = (u16)nla_attr_size(4);
	memcpy((char *)nla + NLA_HDRLEN, &value, 4);
	return len + nla_total_size(4);
}

int rtentry_to_fib_config(struct net *net, unsigned int cmd, struct rtentry *rt, struct fib_config *cfg)
{
	__be32 addr;
	int plen;

	// Must precede the first refusal: ip_rt_ioctl frees fc_mx on errors too.
	memset(cfg, 0, sizeof(*cfg));
	cfg->fc_nlinfo.nl_net = net;

	if (rt->rt_dst.sa_family != AF_INET)
		return -EAFNOSUPPORT;
	plen = 32;
	addr = sk_extract_addr(&rt->rt_dst);
	if (!(rt->rt_flags & RTF_HOST)) {
		__be32 mask = sk_extract_addr(&rt->rt_genmask);

		// A genmask left wholly zero is accepted and gives prefix length 0, a default route.
		if (rt->rt_genmask.sa_family != AF_INET) {
			if (mask || rt->rt_genmask.sa_family)
				return -EAFNOSUPPORT;
		}
		if (bad_mask(mask, addr))
			return -EINVAL;
		plen = (int)hweight32(ntohl(mask));
	}
	cfg->fc_dst_len = (u8)plen;
	cfg->fc_dst = addr;

	if (cmd != SIOCDELRT) {
		cfg->fc_nlflags = NLM_F_CREATE;
		cfg->fc_protocol = RTPROT_BOOT;
	}
	// The ioctl counts metrics from 1: rt_metric 1 becomes priority 0, and 0 leaves the priority
	// at 0 as well.
	if (rt->rt_metric)
		cfg->fc_priority = (u32)(rt->rt_metric - 1);

	if (rt->rt_flags & RTF_REJECT) {
		cfg->fc_scope = RT_SCOPE_HOST;
		cfg->fc_type = RTN_UNREACHABLE;
		return 0;
	}
	cfg->fc_scope = RT_SCOPE_NOWHERE;
	cfg->fc_type = RTN_UNICAST;

	if (rt->rt_dev) {
		char devname[IFNAMSIZ];
		struct net_device *dev;
		char *colon;

		if (copy_from_user(devname, rt->rt_dev, IFNAMSIZ - 1))
			return -EFAULT;
		devname[IFNAMSIZ - 1] = 0;
		// For "eth0:1" the device lookup must see only "eth0"; the colon is put back before labels
		// are compared.
		colon = strchr(devname, ':');
		if (colon)
			*colon = 0;
		dev = __dev_get_by_name(net, devname);
		if (!dev)
			return -ENODEV;
		cfg->fc_oif = dev->ifindex;
		// Set before the gateway check below, which looks in this table. A 0 becomes the main
		// table later.
		cfg->fc_table = l3mdev_fib_table_by_index(net, dev->ifindex);
		if (colon) {
			/* "dev:label" names the address whose local address
			 * becomes the preferred source. */
			struct in_device *in_dev = __in_dev_get_rtnl(dev);
			const struct in_ifaddr *ifa;
			bool found = false;

			if (!in_dev)
				return -ENODEV;
			*colon = ':';
			in_dev_for_each_ifa_rtnl(ifa, in_dev) {
				if (strcmp(ifa->ifa_label, devname) == 0) {
					found = true;
					break;
				}
			}
			if (!found)
				return -ENODEV;
			cfg->fc_prefsrc = ifa->ifa_local;
		}
	}

	addr = sk_extract_addr(&rt->rt_gateway);
	if (rt->rt_gateway.sa_family == AF_INET && addr) {
		unsigned int addr_type;

		cfg->fc_gw4 = addr;
		cfg->fc_gw_family = AF_INET;
		addr_type = inet_addr_type_table(net, addr, cfg->fc_table);
		if ((rt->rt_flags & RTF_GATEWAY) && addr_type == RTN_UNICAST)
			cfg->fc_scope = RT_SCOPE_UNIVERSE;
	}
	if (!cfg->fc_table)
		cfg->fc_table = RT_TABLE_MAIN;
	// A delete needs neither a gateway, a default scope nor metrics, so its scope can stay
	// RT_SCOPE_NOWHERE.
	if (cmd == SIOCDELRT)
		return 0;

	if ((rt->rt_flags & RTF_GATEWAY) && !cfg->fc_gw_family)
		return -EINVAL;
	if (cfg->fc_scope == RT_SCOPE_NOWHERE)
		cfg->fc_scope = RT_SCOPE_LINK;

	if (rt->rt_flags & (RTF_MTU | RTF_WINDOW | RTF_IRTT)) {
		auto *mx = (struct nlattr *)kcalloc(3, (size_t)nla_total_size(4), GFP_KERNEL);
		int len = 0;

		if (!mx)
			return -ENOMEM;
		// The MTU less 40 bytes of IPv4 and TCP headers: 1500 gives a segment size of 1460.
		if (rt->rt_flags & RTF_MTU)
			len = put_rtax(mx, len, RTAX_ADVMSS, (u32)(rt->rt_mtu - 40));
		if (rt->rt_flags & RTF_WINDOW)
			len = put_rtax(mx, len, RTAX_WINDOW, (u32)rt->rt_window);
		if (rt->rt_flags & RTF_IRTT)
			len = put_rtax(mx, len, RTAX_RTT, (u32)rt->rt_irtt << 3);
		cfg->fc_mx = mx;
		cfg->fc_mx_len = len;
	}
	return 0;
}

} // namespace

extern "C" int ip_rt_ioctl(struct net *net, unsigned int cmd, struct rtentry *rt)
{
	struct fib_config cfg;
	int err;

	if (cmd != SIOCADDRT && cmd != SIOCDELRT)
		return -EINVAL;
	if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EPERM;

	rtnl_lock();
	err = rtentry_to_fib_config(net, cmd, rt, &cfg);
	if (err == 0) {
		struct fib_table *tb;

		if (cmd == SIOCDELRT) {
			tb = fib_get_table(net, cfg.fc_table);
			err = tb ? fib_table_delete(net, tb, &cfg, nullptr) : -ESRCH;
		} else {
			// Only an insert may create the table; a delete that finds none reports -ESRCH.
			tb = fib_new_table(net, cfg.fc_table);
			err = tb ? fib_table_insert(net, tb, &cfg, nullptr) : -ENOBUFS;
		}
	}
	/* A refusal after the metrics were built frees them too. */
	kfree(cfg.fc_mx);
	rtnl_unlock();
	return err;
}
