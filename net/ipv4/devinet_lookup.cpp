/* Questions asked of the IPv4 addresses: who owns an address, what is on
 * a device's link, which address of a prefix, and which source to use. */
#include <korvu/inetdevice.h>
#include <korvu/ip_fib.h>
#include <korvu/string.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/rtnetlink.h>

namespace {

// The index of the device's layer-3 master, 0 without one.
int l3_master_ifindex(const struct net_device *dev)
{
	// A master stands for itself, so it compares equal to the devices enslaved to it. The upper
	// device is looked up under RCU, which the caller must hold.
	if (dev->priv_flags & IFF_L3MDEV_MASTER)
		return dev->ifindex;
	struct net_device *master = netdev_master_upper_dev_get_rcu(const_cast<struct net_device *>(dev));
	return master && (master->priv_flags & IFF_L3MDEV_MASTER) ? master->ifindex : 0;
}

// Addresses of host scope count as link scope where local-net routing is
// on.
int localnet_scope(const struct in_device *in_dev)
{
	return IN_DEV_ORCONF(in_dev, ROUTE_LOCALNET) ? RT_SCOPE_LINK : RT_SCOPE_HOST;
}

int min_scope(int a, int b) { return a < b ? a : b; }

// The first primary of scope at most scope that is not link scope.
__be32 first_primary(const struct in_device *in_dev, int scope)
{
	const struct in_ifaddr *ifa;
	// Scope numbers grow as the reach shrinks, so "at most scope" means at least as widely valid
	// as asked.
	in_dev_for_each_ifa_rcu(ifa, in_dev) {
		if (ifa->ifa_flags & IFA_F_SECONDARY)
			continue;
		if (ifa->ifa_scope != RT_SCOPE_LINK && ifa->ifa_scope <= scope)
			return ifa->ifa_local;
	}
	return 0;
}

__be32 confirm_addr_indev(struct in_device *in_dev, __be32 dst, __be32 local, int scope)
{
	// With local-net routing on, a host-scope address is capped to link scope and so can satisfy a
	// link-scope request.
	int limit = localnet_scope(in_dev);
	__be32 addr = 0;
	bool same = false;
	const struct in_ifaddr *ifa;
	in_dev_for_each_ifa_rcu(ifa, in_dev) {
		int eff = min_scope(ifa->ifa_scope, limit);
		// Two findings are gathered in one walk: addr, the first address that fits local and
		// scope, and same, that some subnet holds both local and dst. They may come from different
		// entries, and the walk ends once both agree.
		if (!addr && (local == ifa->ifa_local || !local) && eff <= scope) {
			addr = ifa->ifa_local;
			if (same)
				break;
		}
		if (!same) {
			same = (!local || inet_ifa_match(local, ifa)) && (!dst || inet_ifa_match(dst, ifa));
			if (same && addr) {
				if (local || !dst)
					break;
				// Here local is zero and dst is given, so addr was a free choice and has to share
				// the subnet that holds dst. If it does not, this entry's own address replaces it,
				// provided its scope allows.
				if (inet_ifa_match(addr, ifa))
					break;
				if (eff <= scope) {
					addr = ifa->ifa_local;
					break;
				}
				// Look for a larger subnet that holds addr.
				same = false;
			}
		}
	}
	// An address without a matching subnet does not count, so 0 covers both kinds of failure.
	return same ? addr : 0;
}

} // namespace

extern "C" {

struct net_device *__ip_dev_find(struct net *net, __be32 addr, bool devref)
{
	struct net_device *result = nullptr;
	rcu_read_lock();
	struct in_ifaddr *ifa = inet_lookup_ifaddr_rcu(net, addr);
	if (ifa)
		result = ifa->ifa_dev->dev;
	/* An address of a locally routed subnet has no record of its own;
	 * the local table knows its device. */
	if (!result) {
		struct fib_result res;
		struct flowi4 fl4;
		struct fib_table *local;

		memset(&fl4, 0, sizeof(fl4));
		fl4.daddr = addr;
		local = fib_get_table(net, RT_TABLE_LOCAL);
		// fib_table_lookup returns 0 on a match. With FIB_LOOKUP_NOREF the result holds no
		// reference, so res may be used only inside this RCU section.
		if (local && !fib_table_lookup(local, &fl4, &res, FIB_LOOKUP_NOREF) && res.type == RTN_LOCAL)
			result = res.nhc->nhc_dev;
	}
	// The reference has to be taken before the RCU section ends. Without devref the caller needs
	// its own protection for the device.
	if (result && devref)
		dev_hold(result);
	rcu_read_unlock();
	return result;
}

// No reference is taken on the result, so the caller must itself hold RCU or the routing-netlink
// lock for as long as it uses the pointer.
struct in_device *inetdev_by_index(struct net *net, int ifindex)
{
	rcu_read_lock();
	struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
	struct in_device *in_dev = dev ? rcu_dereference_rtnl(dev->ip_ptr) : nullptr;
	rcu_read_unlock();
	return in_dev;
}

int inet_addr_onlink(struct in_device *in_dev, __be32 a, __be32 b)
{
	const struct in_ifaddr *ifa;
	int found = 0;
	rcu_read_lock();
	in_dev_for_each_ifa_rcu(ifa, in_dev) {
		// Both addresses must match the same entry; a zero b asks about a alone.
		if (inet_ifa_match(a, ifa) && (!b || inet_ifa_match(b, ifa))) {
			found = 1;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}

struct in_ifaddr *inet_ifa_byprefix(struct in_device *in_dev, __be32 prefix, __be32 mask)
{
	struct in_ifaddr *ifa;
	ASSERT_RTNL();
	in_dev_for_each_ifa_rtnl(ifa, in_dev) {
		if (ifa->ifa_mask == mask && inet_ifa_match(prefix, ifa))
			return ifa;
	}
	return nullptr;
}

__be32 inet_select_addr(const struct net_device *dev, __be32 dst, int scope)
{
	__be32 addr = 0;
	rcu_read_lock();
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	if (in_dev) {
		int limit = localnet_scope(in_dev);
		const struct in_ifaddr *ifa;
		in_dev_for_each_ifa_rcu(ifa, in_dev) {
			if (ifa->ifa_flags & IFA_F_SECONDARY)
				continue;
			if (min_scope(ifa->ifa_scope, limit) > scope)
				continue;
			// An address on dst's subnet ends the search; otherwise the first primary of fitting
			// scope is kept as the fallback.
			if (!dst || inet_ifa_match(dst, ifa)) {
				addr = ifa->ifa_local;
				break;
			}
			if (!addr)
				addr = ifa->ifa_local;
		}
	}
	if (addr)
		goto out;

	{
		int master_idx = l3_master_ifindex(dev);
		struct net *net = dev_net(dev);
		if (master_idx) {
			struct net_device *master = dev_get_by_index_rcu(net, master_idx);
			struct in_device *m = master ? __in_dev_get_rcu(master) : nullptr;
			if (m && (addr = first_primary(m, scope)) != 0)
				goto out;
		}
		struct net_device *d;
		for_each_netdev_rcu(net, d) {
			// The wider search stays among devices with the same layer-3 master. An index of 0 on
			// both sides keeps it among devices that have none.
			if (l3_master_ifindex(d) != master_idx)
				continue;
			struct in_device *i = __in_dev_get_rcu(d);
			if (i && (addr = first_primary(i, scope)) != 0)
				break;
		}
	}
out:
	rcu_read_unlock();
	return addr;
}

__be32 inet_confirm_addr(struct net *net, struct in_device *in_dev, __be32 dst, __be32 local, int scope)
{
	// This path takes no RCU lock of its own, so a caller passing in_dev must already hold it;
	// without in_dev, devices are tried in turn until one yields an address.
	if (in_dev)
		return confirm_addr_indev(in_dev, dst, local, scope);
	__be32 addr = 0;
	struct net_device *dev;
	rcu_read_lock();
	for_each_netdev_rcu(net, dev) {
		struct in_device *i = __in_dev_get_rcu(dev);
		if (i && (addr = confirm_addr_indev(i, dst, local, scope)) != 0)
			break;
	}
	rcu_read_unlock();
	return addr;
}

} // extern "C"
