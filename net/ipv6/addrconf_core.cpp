/* IPv6 pieces that work whether or not IPv6 has started: address
 * classification, the final release of a device's IPv6 record, the two
 * address notifier chains and the default stub table ipv6_stub points to
 * until start-up installs the real one. */
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/ipv6_stubs.h>
#include <korvu/netlink.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/timer.h>

namespace {

// __ipv6_addr_type packs an address's type bits into the low half of an int and its scope into the
// bits from 16 up, testing the leading words by mask and handing multicast to ipv6_mc_type. The
// stub functions fill ipv6_stub_default, so a caller that goes through ipv6_stub gets an error, a
// null or a zero. in6_dev_finish_destroy checks a device record, drops its device reference and
// leaves the freeing to an RCU callback. The notifier wrappers are the way in to the two chain
// heads, which are private to this unit.
constexpr int ipv6_scope(int scope) { return scope << 16; }

/* A multicast address carries its scope in the low nibble of byte 1. */
int ipv6_mc_type(const struct in6_addr *addr)
{
	// For ff02::1 byte 1 is 0x02, so the scope is 2 and the link-local bit is added. For ff0e::1
	// it is 14, which reaches the default case: the multicast bit alone, with 14 kept in the upper
	// half.
	int scope = addr->s6_addr[1] & 0x0f;

	switch (scope) {
	case IPV6_ADDR_SCOPE_NODELOCAL:
		return (int)(IPV6_ADDR_MULTICAST | IPV6_ADDR_LOOPBACK) | ipv6_scope(scope);
	case IPV6_ADDR_SCOPE_LINKLOCAL:
		return (int)(IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL) | ipv6_scope(scope);
	case IPV6_ADDR_SCOPE_SITELOCAL:
		return (int)(IPV6_ADDR_MULTICAST | IPV6_ADDR_SITELOCAL) | ipv6_scope(scope);
	default:
		return (int)IPV6_ADDR_MULTICAST | ipv6_scope(scope);
	}
}

// Callbacks on the atomic chain must not sleep. Those on the blocking validator chain may, so that
// chain can only be called from process context.
ATOMIC_NOTIFIER_HEAD(inet6addr_chain);
BLOCKING_NOTIFIER_HEAD(inet6addr_validator_chain);

// Runs after a grace period, when RCU readers that still saw the record have finished. The ipv6
// counters are per-CPU memory and need free_percpu; the two ICMPv6 blocks are ordinary
// allocations.
void in6_dev_finish_destroy_rcu(struct rcu_head *head)
{
	struct inet6_dev *idev = container_of(head, struct inet6_dev, rcu);

	kfree(idev->stats.icmpv6msgdev);
	kfree(idev->stats.icmpv6dev);
	free_percpu(idev->stats.ipv6);
	kfree(idev);
}

/* The stubs that answer before IPv6 starts. */
struct dst_entry *eafnosupport_ipv6_dst_lookup_flow(struct net *, const struct sock *, struct flowi6 *,
						    const struct in6_addr *)
{
	// The error is encoded in the pointer, so callers must test with IS_ERR; a null check would
	// take it for a real entry.
	return (struct dst_entry *)ERR_PTR(-EAFNOSUPPORT);
}

int eafnosupport_ipv6_route_input(struct sk_buff *) { return -EAFNOSUPPORT; }

// Unlike the pointer stubs that return ERR_PTR, this one reports failure as plain null.
struct fib6_table *eafnosupport_fib6_get_table(struct net *, u32) { return nullptr; }

int eafnosupport_fib6_table_lookup(struct net *, struct fib6_table *, int, struct flowi6 *, struct fib6_result *,
				   int)
{
	return -EAFNOSUPPORT;
}

int eafnosupport_fib6_lookup(struct net *, int, struct flowi6 *, struct fib6_result *, int) { return -EAFNOSUPPORT; }

void eafnosupport_fib6_select_path(const struct net *, struct fib6_result *, struct flowi6 *, int, bool,
				   const struct sk_buff *, int)
{
}

u32 eafnosupport_ip6_mtu_from_fib6(const struct fib6_result *, const struct in6_addr *, const struct in6_addr *)
{
	return 0;
}

int eafnosupport_fib6_nh_init(struct net *, struct fib6_nh *, struct fib6_config *, gfp_t,
			      struct netlink_ext_ack *extack)
{
	// The text reaches the netlink requester through extack, next to the bare error code.
	NL_SET_ERR_MSG(extack, "IPv6 support not enabled in kernel");
	return -EAFNOSUPPORT;
}

int eafnosupport_ip6_del_rt(struct net *, struct fib6_info *, bool) { return -EAFNOSUPPORT; }

int eafnosupport_ipv6_fragment(struct net *, struct sock *, struct sk_buff *skb,
			       int (*)(struct net *, struct sock *, struct sk_buff *))
{
	// The buffer is consumed even though the call fails, so the caller must not free or touch it
	// afterwards.
	kfree_skb(skb);
	return -EAFNOSUPPORT;
}

struct net_device *eafnosupport_ipv6_dev_find(struct net *, const struct in6_addr *, struct net_device *)
{
	return (struct net_device *)ERR_PTR(-EAFNOSUPPORT);
}

// Slots set to null have no fallback: code must not call through them while this table is
// installed.
const struct ipv6_stub ipv6_stub_default = {
	.ipv6_sock_mc_join = nullptr,
	.ipv6_sock_mc_drop = nullptr,
	.ipv6_dst_lookup_flow = eafnosupport_ipv6_dst_lookup_flow,
	.ipv6_route_input = eafnosupport_ipv6_route_input,
	.fib6_get_table = eafnosupport_fib6_get_table,
	.fib6_lookup = eafnosupport_fib6_lookup,
	.fib6_table_lookup = eafnosupport_fib6_table_lookup,
	.fib6_select_path = eafnosupport_fib6_select_path,
	.ip6_mtu_from_fib6 = eafnosupport_ip6_mtu_from_fib6,
	.fib6_nh_init = eafnosupport_fib6_nh_init,
	.fib6_nh_release = nullptr,
	.fib6_nh_release_dsts = nullptr,
	.fib6_update_sernum = nullptr,
	.ip6_del_rt = eafnosupport_ip6_del_rt,
	.fib6_rt_update = nullptr,
	.udpv6_encap_enable = nullptr,
	.ndisc_send_na = nullptr,
	.xfrm6_local_rxpmtu = nullptr,
	.xfrm6_udp_encap_rcv = nullptr,
	.xfrm6_gro_udp_encap_rcv = nullptr,
	.xfrm6_rcv_encap = nullptr,
	.nd_tbl = nullptr,
	.ipv6_fragment = eafnosupport_ipv6_fragment,
	.ipv6_dev_find = eafnosupport_ipv6_dev_find,
	.ip6_xmit = nullptr,
};

} // namespace

extern "C" {

// Initialised statically, so the pointer can be followed before any start-up code has run.
const struct ipv6_stub *ipv6_stub = &ipv6_stub_default;

// The masks are converted to network order instead of the address, so words are compared as they
// lie in memory. After the first test only addresses whose top three bits are 000 or 111 remain.
int __ipv6_addr_type(const struct in6_addr *addr)
{
	__be32 st = addr->s6_addr32[0];

	/* 2000::/3 to c000::/3: global unicast, the common case first. */
	if ((st & htonl(0xE0000000)) != htonl(0x00000000) && (st & htonl(0xE0000000)) != htonl(0xE0000000))
		return (int)IPV6_ADDR_UNICAST | ipv6_scope(IPV6_ADDR_SCOPE_GLOBAL);
	if ((st & htonl(0xFF000000)) == htonl(0xFF000000))
		return ipv6_mc_type(addr);
	// Ten bits are compared, so fe80 to febf match here and fec0 to feff in the next test. The
	// seven-bit test after that takes both fc00 and fd00.
	if ((st & htonl(0xFFC00000)) == htonl(0xFE800000))
		return (int)(IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST) | ipv6_scope(IPV6_ADDR_SCOPE_LINKLOCAL);
	if ((st & htonl(0xFFC00000)) == htonl(0xFEC00000))
		return (int)(IPV6_ADDR_SITELOCAL | IPV6_ADDR_UNICAST) | ipv6_scope(IPV6_ADDR_SCOPE_SITELOCAL);
	if ((st & htonl(0xFE000000)) == htonl(0xFC000000))
		return (int)IPV6_ADDR_UNICAST | ipv6_scope(IPV6_ADDR_SCOPE_GLOBAL);
	if ((addr->s6_addr32[0] | addr->s6_addr32[1]) == 0) {
		if (addr->s6_addr32[2] == 0) {
			if (addr->s6_addr32[3] == 0)
				return (int)IPV6_ADDR_ANY;
			if (addr->s6_addr32[3] == htonl(0x00000001))
				return (int)(IPV6_ADDR_LOOPBACK | IPV6_ADDR_UNICAST) |
				       ipv6_scope(IPV6_ADDR_SCOPE_LINKLOCAL);
			return (int)(IPV6_ADDR_COMPATv4 | IPV6_ADDR_UNICAST) | ipv6_scope(IPV6_ADDR_SCOPE_GLOBAL);
		}
		if (addr->s6_addr32[2] == htonl(0x0000ffff))
			return (int)IPV6_ADDR_MAPPED | ipv6_scope(IPV6_ADDR_SCOPE_GLOBAL);
	}
	// Whatever is left counts as global unicast, for example 64:ff9b::1 or f000::1.
	return (int)IPV6_ADDR_UNICAST | ipv6_scope(IPV6_ADDR_SCOPE_GLOBAL);
}

// Meant for the moment the last reference goes: by then the addresses and multicast groups must be
// gone and the router solicitation timer idle, or the warnings fire.
void in6_dev_finish_destroy(struct inet6_dev *idev)
{
	struct net_device *dev = idev->dev;

	WARN_ON(!list_empty(&idev->addr_list));
	WARN_ON(idev->mc_list);
	WARN_ON(timer_pending(&idev->rs_timer));
	if (dev)
		dev_put(dev);
	// addrconf_ifdown sets dead before it drops the device's own reference. A record that arrives
	// here without it is reported and left allocated, not freed.
	if (!idev->dead) {
		pr_warn("Freeing alive inet6 device %p\n", idev);
		return;
	}
	call_rcu(&idev->rcu, in6_dev_finish_destroy_rcu);
}

int register_inet6addr_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&inet6addr_chain, nb);
}

int unregister_inet6addr_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&inet6addr_chain, nb);
}

int inet6addr_notifier_call_chain(unsigned long val, void *v)
{
	return atomic_notifier_call_chain(&inet6addr_chain, val, v);
}

int register_inet6addr_validator_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&inet6addr_validator_chain, nb);
}

int unregister_inet6addr_validator_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&inet6addr_validator_chain, nb);
}

// Validators may sleep, so the caller must not hold a spinlock here.
int inet6addr_validator_notifier_call_chain(unsigned long val, void *v)
{
	return blocking_notifier_call_chain(&inet6addr_validator_chain, val, v);
}

} // extern "C"
