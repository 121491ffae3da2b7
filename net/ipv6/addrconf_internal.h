/* What the address-configuration files and their tests share beyond
 * <korvu/addrconf.h>. */
#pragma once

#include <korvu/addrconf.h>
#include <korvu/ipv6.h>
#include <korvu/jiffies.h>
#include <korvu/proc_fs.h>

struct seq_operations;

/* Hundredths of a second since boot, for the time stamps of address and
 * link messages; the tick counter starts five minutes short of wrapping. */
static inline u32 cstamp_delta(unsigned long cstamp)
{
	constexpr unsigned long initial_jiffies = (unsigned long)(unsigned int)(-300 * HZ);

	return (u32)(((cstamp - initial_jiffies) * 100UL) / HZ);
}

/* Whether dev's link can carry traffic (sets IDEV_READY). */
bool addrconf_link_ready(const struct net_device *dev);

/* The bucket of addr in a namespace's address hash: the address folded
 * to 32 bits, mixed with the namespace, multiplicatively hashed. */
static inline u32 ipv6_addr_bucket(const struct in6_addr *addr, u32 mix)
{
	const u32 folded = (__force u32)(addr->s6_addr32[0] ^ addr->s6_addr32[1] ^ addr->s6_addr32[2] ^
					 addr->s6_addr32[3]);
	return ((folded ^ mix) * 0x61C88647U) >> (32 - IN6_ADDR_HSIZE_SHIFT);
}

/* The scope an address sorts by on its device: -1 for the unspecified
 * address, else its scope number (node 1 .. global 14). */
static inline int ipv6_addr_sort_scope(const struct in6_addr *addr)
{
	const int type = __ipv6_addr_type(addr);
	return type == (int)IPV6_ADDR_ANY ? -1 : (type >> 16) & 0xf;
}

/* The later of expires and the end of a lifetime of valid_lft seconds
 * from tstamp; an infinite lifetime has no end to move it to. */
static inline unsigned long addrconf_later_end(unsigned long expires, unsigned long tstamp, u32 valid_lft)
{
	if (valid_lft == INFINITY_LIFE_TIME)
		return expires;
	const unsigned long end = tstamp + (unsigned long)valid_lft * HZ;
	return time_before(expires, end) ? end : expires;
}

/* Where a reader of /proc/net/if_inet6 stands: the file lists the hash
 * table bucket by bucket, each from its head. */
struct if6_iter_state {
	struct seq_net_private p;
	int bucket;
	int offset;
};

extern "C" {
extern const struct seq_operations if6_seq_ops;
/* The built-in "all" and "default" records every namespace starts from. */
extern struct ipv6_devconf ipv6_devconf;
extern struct ipv6_devconf ipv6_devconf_dflt;
/* Links ifp into its device's address list in scope order; caller holds
 * the device's lock for writing. */
void ipv6_link_dev_addr(struct inet6_dev *idev, struct inet6_ifaddr *ifa);
/* Puts ifa into the namespace hash: 0, or -EEXIST when dev has it. */
int ipv6_add_addr_hash(struct net_device *dev, struct inet6_ifaddr *ifa);
}

/* Netconf messages of IPv6 records (addrconf_netconf.cpp). */
extern "C" {
int inet6_netconf_fill_devconf(struct sk_buff *skb, int ifindex, const struct ipv6_devconf *devconf, u32 portid,
			       u32 seq, int event, unsigned int flags, int type);
int inet6_netconf_get_devconf(struct sk_buff *in_skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int inet6_netconf_dump_devconf(struct sk_buff *skb, struct netlink_callback *cb);
}
