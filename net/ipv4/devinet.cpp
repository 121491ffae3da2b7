/* IPv4 interface addresses: the per-device record, the address list with
 * its primary and secondary rules, the system-wide local-address hash,
 * lifetimes and their worker, and the notifications of changes. */
#include <korvu/arp.h>
#include <korvu/errno.h>
#include <korvu/igmp.h>
#include <korvu/init.h>
#include <korvu/inetdevice.h>
#include <korvu/ip_fib.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/netlink.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/workqueue.h>
#include <uapi/korvu/if.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/socket.h>

namespace {

// The table has 1 << 8 = 256 buckets, and the shift also tells inet_addr_hash how many top bits to
// keep.
constexpr int IN4_ADDR_HSIZE_SHIFT = 8;
constexpr int IN4_ADDR_HSIZE = 1 << IN4_ADDR_HSIZE_SHIFT;

// Shared by all network namespaces, so a lookup has to compare the namespace as well as the
// address. Insertion and removal run under RTNL, while lookups and the first pass of
// check_lifetime walk it under RCU.
struct hlist_head inet_addr_lst[IN4_ADDR_HSIZE];

// inetaddr_chain is called after an address has been added or removed, and announce ignores its
// result. inetaddr_validator_chain is called before an address is linked and can refuse it.
BLOCKING_NOTIFIER_HEAD(inetaddr_chain);
BLOCKING_NOTIFIER_HEAD(inetaddr_validator_chain);

void check_lifetime(struct work_struct *work);
DECLARE_DELAYED_WORK(check_lifetime_work, check_lifetime);

// The initial "all" and "default" records; entries not listed are 0.
constexpr struct ipv4_devconf make_devconf(bool dflt)
{
	// Settings are numbered from 1 and the array from 0, hence the - 1 on each index.
	struct ipv4_devconf c{};
	c.data[IPV4_DEVCONF_ACCEPT_REDIRECTS - 1] = 1;
	c.data[IPV4_DEVCONF_SEND_REDIRECTS - 1] = 1;
	c.data[IPV4_DEVCONF_SECURE_REDIRECTS - 1] = 1;
	c.data[IPV4_DEVCONF_SHARED_MEDIA - 1] = 1;
	c.data[IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL - 1] = 10000;
	c.data[IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL - 1] = 1000;
	c.data[IPV4_DEVCONF_ARP_EVICT_NOCARRIER - 1] = 1;
	// Accepting source routes is the one setting that differs: 1 in the default record, 0 in the
	// "all" record.
	if (dflt)
		c.data[IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE - 1] = 1;
	return c;
}
const struct ipv4_devconf ipv4_devconf_init = make_devconf(false);
const struct ipv4_devconf ipv4_devconf_dflt_init = make_devconf(true);

// The top 8 bits of the golden-ratio product of the salted address.
u32 inet_addr_hash(const struct net *net, __be32 addr)
{
	// The namespace salt spreads the same address in different namespaces over different buckets.
	// The shift by 32 - 8 = 24 leaves an index from 0 to 255, so it needs no further bound check.
	u32 val = (u32)addr ^ net_hash_mix(net);
	return (val * 0x61C88647U) >> (32 - IN4_ADDR_HSIZE_SHIFT);
}

void inet_hash_insert(struct net *net, struct in_ifaddr *ifa)
{
	hlist_add_head_rcu(&ifa->hash, &inet_addr_lst[inet_addr_hash(net, ifa->ifa_local)]);
}

void inet_hash_remove(struct in_ifaddr *ifa) { hlist_del_init_rcu(&ifa->hash); }

// Runs after a grace period, when no RCU reader can still hold the address, and drops the device
// record reference that inet_alloc_ifa took.
void inet_rcu_free_ifa(struct rcu_head *head)
{
	struct in_ifaddr *ifa = container_of(head, struct in_ifaddr, callback_head);
	if (ifa->ifa_dev)
		in_dev_put(ifa->ifa_dev);
	kfree(ifa);
}

// The multicast hash is freed together with the record, so a reader that reached it through the
// record within its RCU section stays valid.
void in_dev_free_rcu(struct rcu_head *head)
{
	struct in_device *idev = container_of(head, struct in_device, callback_head);
	kfree(idev->mc_hash);
	kfree(idev);
}

// Announces first so that netlink listeners see the address before the
// routes that the FIB installs for it.
void announce(int event, struct in_ifaddr *ifa, struct nlmsghdr *nlh, u32 portid)
{
	// The generation count moves on before anyone is told of the change.
	atomic_inc(&dev_net(ifa->ifa_dev->dev)->ipv4.dev_addr_genid);
	rtmsg_ifa(event == NETDEV_UP ? RTM_NEWADDR : RTM_DELADDR, ifa, nlh, portid);
	blocking_notifier_call_chain(&inetaddr_chain, event, ifa);
}

bool same_prefix(const struct in_ifaddr *a, const struct in_ifaddr *b)
{
	return a->ifa_mask == b->ifa_mask && inet_ifa_match(a->ifa_address, b);
}

// Whole seconds an address has aged, with expiries within 20 ms of each
// other batched together.
unsigned long ifa_age(const struct in_ifaddr *ifa, unsigned long now)
{
	// Adding HZ / 50 before the division lets an address count as a second older up to 20 ms
	// early. With HZ at 1000, 4985 ticks give (4985 + 20) / 1000 = 5. Unsigned subtraction keeps
	// the result right when jiffies wraps.
	return (now - READ_ONCE(ifa->ifa_tstamp) + HZ / 50) / HZ;
}

// Deprecates or deletes addresses whose lifetimes have run out, then queues itself for the next
// expiry. Each bucket is first scanned under RCU alone, and RTNL is taken just for buckets with
// something to change.
void check_lifetime(struct work_struct *work)
{
	(void)work;
	unsigned long now = jiffies;
	// With no earlier expiry found, the next scan comes about two minutes on; the loop below can
	// only bring this time forward.
	unsigned long next = round_jiffies_up(now + 120 * HZ);

	for (int i = 0; i < IN4_ADDR_HSIZE; i++) {
		bool change_needed = false;
		struct in_ifaddr *ifa;

		rcu_read_lock();
		hlist_for_each_entry_rcu(ifa, &inet_addr_lst[i], hash) {
			u32 flags = READ_ONCE(ifa->ifa_flags);
			if (flags & IFA_F_PERMANENT)
				continue;
			u32 valid = READ_ONCE(ifa->ifa_valid_lft), pref = READ_ONCE(ifa->ifa_preferred_lft);
			unsigned long tstamp = READ_ONCE(ifa->ifa_tstamp);
			unsigned long age = ifa_age(ifa, now);
			if (valid != INFINITY_LIFE_TIME && age >= valid) {
				change_needed = true;
			} else if (pref == INFINITY_LIFE_TIME) {
				continue;
			} else if (age >= pref) {
				// The preferred time is over, so the next event for this address is the end of its
				// valid time. An address already marked deprecated needs no second pass.
				if (time_before(tstamp + valid * HZ, next))
					next = tstamp + valid * HZ;
				if (!(flags & IFA_F_DEPRECATED))
					change_needed = true;
			} else if (time_before(tstamp + pref * HZ, next)) {
				next = tstamp + pref * HZ;
			}
		}
		rcu_read_unlock();
		if (!change_needed)
			continue;

		// RTNL can sleep, so it is taken only after the RCU section has ended. The bucket may have
		// changed in between, which is why flags and ages are checked again below rather than
		// carried over from the first pass.
		rtnl_lock();
		struct hlist_node *n;
		hlist_for_each_entry_safe(ifa, n, &inet_addr_lst[i], hash) {
			if (ifa->ifa_flags & IFA_F_PERMANENT)
				continue;
			unsigned long age = ifa_age(ifa, now);
			if (ifa->ifa_valid_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_valid_lft) {
				// __inet_del_ifa needs the link that points to the address, not the address
				// itself, so the device's list is walked from its head to find it.
				struct in_ifaddr __rcu **ifap = &ifa->ifa_dev->ifa_list;
				struct in_ifaddr *tmp;
				while ((tmp = rtnl_dereference(*ifap)) != nullptr) {
					if (tmp == ifa) {
						__inet_del_ifa(ifa->ifa_dev, ifap, 1, nullptr, 0);
						break;
					}
					ifap = &tmp->ifa_next;
				}
			} else if (ifa->ifa_preferred_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_preferred_lft &&
				   !(ifa->ifa_flags & IFA_F_DEPRECATED)) {
				// Deprecation leaves the address in place and usable; listeners on netlink get it
				// again as RTM_NEWADDR with the new flag.
				WRITE_ONCE(ifa->ifa_flags, ifa->ifa_flags | IFA_F_DEPRECATED);
				rtmsg_ifa(RTM_NEWADDR, ifa, nullptr, 0);
			}
		}
		rtnl_unlock();
	}

	// Rounding up to a whole second lets the timer share a wakeup with others, but is used only if
	// it delays the expiry by less than a quarter of a second.
	unsigned long next_sec = round_jiffies_up(next);
	unsigned long next_sched = next;
	if (time_before(next_sec, next + HZ / 4))
		next_sched = next_sec;
	// The scan may have waited for RTNL, so the clock is read again. The one-second floor keeps
	// close or overdue expiries from making the worker run back to back.
	now = jiffies;
	if (time_before(next_sched, now + HZ))
		next_sched = now + HZ;
	mod_delayed_work(system_power_efficient_wq, &check_lifetime_work, next_sched - now);
}

} // namespace

extern "C" {

// Returns a zeroed address, in no list yet, or null when memory is short. It holds a reference on
// in_dev, given back when the address is freed after its grace period.
struct in_ifaddr *inet_alloc_ifa(struct in_device *in_dev)
{
	auto *ifa = static_cast<struct in_ifaddr *>(kzalloc(sizeof(struct in_ifaddr), GFP_KERNEL_ACCOUNT));
	if (!ifa)
		return nullptr;
	in_dev_hold(in_dev);
	ifa->ifa_dev = in_dev;
	INIT_HLIST_NODE(&ifa->hash);
	return ifa;
}

// The caller must be inside an RCU read section and may use the result only there, since no
// reference is taken. Returns null if no device in this namespace has the address.
struct in_ifaddr *inet_lookup_ifaddr_rcu(struct net *net, __be32 addr)
{
	struct in_ifaddr *ifa;
	hlist_for_each_entry_rcu(ifa, &inet_addr_lst[inet_addr_hash(net, addr)], hash) {
		if (ifa->ifa_local == addr && net_eq(dev_net(ifa->ifa_dev->dev), net))
			return ifa;
	}
	return nullptr;
}

// Freeing waits for RCU readers of the list and the hash. The hurried form is used because the
// callback also releases the device record, which would otherwise stay pinned while a lazy
// callback waited.
void inet_free_ifa(struct in_ifaddr *ifa) { call_rcu_hurry(&ifa->callback_head, inet_rcu_free_ifa); }

// Runs once the last reference is gone. The record must have been marked dead first: a live one is
// reported and not freed. The device reference taken in inetdev_init is dropped here.
void in_dev_finish_destroy(struct in_device *idev)
{
	struct net_device *dev = idev->dev;
	WARN_ON(idev->ifa_list);
	WARN_ON(idev->mc_list);
	dev_put(dev);
	if (!idev->dead)
		pr_err("Freeing alive in_device %p\n", idev);
	else
		call_rcu(&idev->callback_head, in_dev_free_rcu);
}

// Takes over ifa in every case: it is either linked or freed, so after an error the caller must
// not touch it. A zero local address is dropped and reported as success. RTNL must be held.
int __inet_insert_ifa(struct in_ifaddr *ifa, struct nlmsghdr *nlh, u32 portid, struct netlink_ext_ack *extack)
{
	ASSERT_RTNL();
	if (ifa->ifa_local == 0) {
		inet_free_ifa(ifa);
		return 0;
	}

	struct in_device *in_dev = ifa->ifa_dev;
	// These flags are not the caller's to set; whether the address is secondary is worked out
	// below from the addresses already listed.
	ifa->ifa_flags &= ~(IFA_F_SECONDARY | IFA_F_NODAD | IFA_F_OPTIMISTIC | IFA_F_DADFAILED | IFA_F_HOMEADDRESS |
			    IFA_F_TENTATIVE | IFA_F_MANAGETEMPADDR | IFA_F_STABLE_PRIVACY);
	// The walk tracks two places: last_primary, the link after the last primary whose scope value
	// is not below the new one's, and ifap, which ends at the tail. A primary goes to the first
	// and a secondary to the second, so primaries stay ahead of later secondaries.
	struct in_ifaddr __rcu **last_primary = &in_dev->ifa_list;
	struct in_ifaddr __rcu **ifap = &in_dev->ifa_list;
	struct in_ifaddr *ifa1;

	while ((ifa1 = rtnl_dereference(*ifap)) != nullptr) {
		if (!(ifa1->ifa_flags & IFA_F_SECONDARY) && ifa->ifa_scope <= ifa1->ifa_scope)
			last_primary = &ifa1->ifa_next;
		if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa)) {
			if (ifa1->ifa_local == ifa->ifa_local) {
				inet_free_ifa(ifa);
				return -EEXIST;
			}
			if (ifa1->ifa_scope != ifa->ifa_scope) {
				NL_SET_ERR_MSG(extack, "ipv4: Invalid scope value");
				inet_free_ifa(ifa);
				return -EINVAL;
			}
			ifa->ifa_flags |= IFA_F_SECONDARY;
		}
		ifap = &ifa1->ifa_next;
	}

	// Validators are asked before the address is linked or hashed, so a refusal has nothing to
	// undo beyond freeing it.
	struct in_validator_info ivi = {.ivi_addr = ifa->ifa_address, .ivi_dev = in_dev, .extack = extack};
	int ret = notifier_to_errno(blocking_notifier_call_chain(&inetaddr_validator_chain, NETDEV_UP, &ivi));
	if (ret) {
		inet_free_ifa(ifa);
		return ret;
	}

	if (!(ifa->ifa_flags & IFA_F_SECONDARY))
		ifap = last_primary;
	// The new address gets its own next pointer before it is made reachable, so an RCU reader
	// arriving at it can go on to the rest of the list.
	rcu_assign_pointer(ifa->ifa_next, rtnl_dereference(*ifap));
	rcu_assign_pointer(*ifap, ifa);

	inet_hash_insert(dev_net(in_dev->dev), ifa);

	// The new address may expire before the scan already scheduled, so the worker is started now
	// to work out the next time afresh.
	devinet_restart_lifetimes();

	announce(NETDEV_UP, ifa, nlh, portid);
	return 0;
}

// Queuing does nothing while the work is already pending, so the old timer is cancelled first. The
// cancel does not wait for a running worker: that worker may itself be waiting for RTNL, which
// __inet_insert_ifa holds here, and waiting would deadlock.
void devinet_restart_lifetimes(void)
{
	cancel_delayed_work(&check_lifetime_work);
	queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, 0);
}

int inet_insert_ifa(struct in_ifaddr *ifa) { return __inet_insert_ifa(ifa, nullptr, 0, nullptr); }

// Removes the address that *ifap points to, which must not be null. A nonzero destroy also frees
// it; with zero the caller keeps it. RTNL must be held.
void __inet_del_ifa(struct in_device *in_dev, struct in_ifaddr __rcu **ifap, int destroy, struct nlmsghdr *nlh,
		    u32 portid)
{
	ASSERT_RTNL();
	struct in_ifaddr *promote = nullptr;
	struct in_ifaddr *ifa1 = rtnl_dereference(*ifap);
	// Where a promoted address goes: after the last primary of at least
	// the deleted address's scope, or into its place.
	struct in_ifaddr __rcu **prom_point = ifap;
	struct in_ifaddr *passed = nullptr; // the last address passed over
	bool do_promote = IN_DEV_PROMOTE_SECONDARIES(in_dev);

	// A primary's secondaries go with it, or the first of them takes its
	// place.
	if (!in_dev->dead && !(ifa1->ifa_flags & IFA_F_SECONDARY)) {
		struct in_ifaddr __rcu **ifap1 = &ifa1->ifa_next;
		struct in_ifaddr *ifa;
		while ((ifa = rtnl_dereference(*ifap1)) != nullptr) {
			if (!(ifa->ifa_flags & IFA_F_SECONDARY) && ifa->ifa_scope >= ifa1->ifa_scope)
				prom_point = &ifa->ifa_next;
			if (!(ifa->ifa_flags & IFA_F_SECONDARY) || !same_prefix(ifa, ifa1)) {
				ifap1 = &ifa->ifa_next;
				passed = ifa;
				continue;
			}
			// Only the first matching secondary is promoted; the search stops there and the
			// remaining ones stay secondary, now under it.
			if (do_promote) {
				promote = ifa;
				break;
			}
			// The secondary leaves the hash and the list before it is announced, and is freed last
			// because the notifier handlers are still given it.
			inet_hash_remove(ifa);
			rcu_assign_pointer(*ifap1, rtnl_dereference(ifa->ifa_next));
			announce(NETDEV_DOWN, ifa, nlh, portid);
			inet_free_ifa(ifa);
		}
	}

	/* The routes of the promoted prefix's secondaries name the old
	 * primary as their source: take them away while every address is
	 * still listed, and add them back under the new primary below. */
	for (struct in_ifaddr *ifa = promote; ifa; ifa = rtnl_dereference(ifa->ifa_next)) {
		if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa))
			fib_del_ifaddr(ifa, ifa1);
	}

	rcu_assign_pointer(*ifap, rtnl_dereference(ifa1->ifa_next));
	inet_hash_remove(ifa1);
	announce(NETDEV_DOWN, ifa1, nlh, portid);

	if (promote) {
		// Saved before promote is moved, as relinking changes its next pointer and the walk below
		// must start from the addresses that followed it.
		struct in_ifaddr *next_sec = rtnl_dereference(promote->ifa_next);

		// If nothing was passed over, promote came right after the deleted address and already
		// stands in its place. Otherwise it is moved: for A, B, C, D with C and D secondaries of A
		// and B a primary of lower scope value than A, removing A leaves B, C, D; B is then linked
		// to D and C put at A's old place, giving C, B, D.
		if (passed) {
			rcu_assign_pointer(passed->ifa_next, rtnl_dereference(promote->ifa_next));
			rcu_assign_pointer(promote->ifa_next, rtnl_dereference(*prom_point));
			rcu_assign_pointer(*prom_point, promote);
		}
		promote->ifa_flags &= ~IFA_F_SECONDARY;
		// The promoted address is announced as a primary before the loop restores the other
		// secondaries' routes, since those take it as their source.
		announce(NETDEV_UP, promote, nlh, portid);
		for (struct in_ifaddr *ifa = next_sec; ifa; ifa = rtnl_dereference(ifa->ifa_next)) {
			if (ifa1->ifa_mask != ifa->ifa_mask || !inet_ifa_match(ifa1->ifa_address, ifa))
				continue;
			fib_add_ifaddr(ifa);
		}
	}
	if (destroy)
		inet_free_ifa(ifa1);
}

void inet_del_ifa(struct in_device *in_dev, struct in_ifaddr __rcu **ifap, int destroy)
{
	__inet_del_ifa(in_dev, ifap, destroy, nullptr, 0);
}

// An infinite valid time is recorded as the permanent flag, which check_lifetime skips. A
// preferred time of 0 deprecates the address at once.
void set_ifa_lifetime(struct in_ifaddr *ifa, u32 valid_lft, u32 prefered_lft)
{
	u32 flags = ifa->ifa_flags & ~(IFA_F_PERMANENT | IFA_F_DEPRECATED);
	if (valid_lft == INFINITY_LIFE_TIME)
		flags |= IFA_F_PERMANENT;
	else
		WRITE_ONCE(ifa->ifa_valid_lft, valid_lft);
	if (prefered_lft != INFINITY_LIFE_TIME) {
		WRITE_ONCE(ifa->ifa_preferred_lft, prefered_lft);
		if (prefered_lft == 0)
			flags |= IFA_F_DEPRECATED;
	}
	// The flags are built in a local variable and stored once, so check_lifetime, reading without
	// RTNL, cannot see the permanent flag briefly cleared.
	WRITE_ONCE(ifa->ifa_flags, flags);
	WRITE_ONCE(ifa->ifa_tstamp, jiffies);
	// The creation stamp is set only the first time; later lifetime changes move ifa_tstamp alone.
	if (!ifa->ifa_cstamp)
		WRITE_ONCE(ifa->ifa_cstamp, ifa->ifa_tstamp);
}

int register_inetaddr_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&inetaddr_chain, nb);
}

int unregister_inetaddr_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&inetaddr_chain, nb);
}

int register_inetaddr_validator_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&inetaddr_validator_chain, nb);
}

int unregister_inetaddr_validator_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&inetaddr_validator_chain, nb);
}

} // extern "C"

// Writes one entry of size bytes per address and returns the bytes used. With a null buffer it
// only counts: three addresses at size 40 give 120. With a buffer of 100 bytes, two entries fit
// and 80 is returned. A failed copy gives -EFAULT.
extern "C" int inet_gifconf(struct net_device *dev, char __user *buf, int len, int size)
{
	if (WARN_ON(size > (int)sizeof(struct ifreq)))
		return 0;
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	if (!in_dev)
		return 0;
	int done = 0;
	const struct in_ifaddr *ifa;
	in_dev_for_each_ifa_rtnl(ifa, in_dev) {
		if (!buf) {
			done += size;
			continue;
		}
		if (len < size)
			break;
		struct ifreq ifr;
		// The whole structure goes to user space, so it is cleared first to keep stale stack bytes
		// from going with it.
		memset(&ifr, 0, sizeof(ifr));
		strscpy(ifr.ifr_name, ifa->ifa_label, sizeof(ifr.ifr_name));
		auto *sin = reinterpret_cast<struct sockaddr_in *>(&ifr.ifr_ifru.ifru_addr);
		sin->sin_family = AF_INET;
		sin->sin_addr.s_addr = ifa->ifa_local;
		if (copy_to_user(buf + done, &ifr, size))
			return -EFAULT;
		len -= size;
		done += size;
	}
	return done;
}

extern "C" {

// Builds the device's IPv4 record under RTNL and returns it or an error pointer, never null.
// Settings start as a copy of the namespace's current defaults, or of the built-in ones if the
// namespace has none.
struct in_device *inetdev_init(struct net_device *dev)
{
	ASSERT_RTNL();
	auto *in_dev = static_cast<struct in_device *>(kzalloc(sizeof(struct in_device), GFP_KERNEL));
	if (!in_dev)
		return static_cast<struct in_device *>(ERR_PTR(-ENOMEM));
	struct net *net = dev_net(dev);
	if (net->ipv4.devconf_dflt)
		memcpy(&in_dev->cnf, net->ipv4.devconf_dflt, sizeof(in_dev->cnf));
	else
		memcpy(&in_dev->cnf, &ipv4_devconf_dflt_init, sizeof(in_dev->cnf));
	// The copied pointer belongs to the default record; this device gets its own when its settings
	// are registered.
	in_dev->cnf.sysctl = nullptr;
	in_dev->dev = dev;
	spin_lock_init(&in_dev->mc_tomb_lock);
	in_dev->arp_parms = neigh_parms_alloc(dev, &arp_tbl);
	if (!in_dev->arp_parms) {
		// No device reference is held yet, so a plain free is enough here, unlike the failure
		// after registration below.
		kfree(in_dev);
		return static_cast<struct in_device *>(ERR_PTR(-ENOMEM));
	}
	// Packets merged by large receive offload cannot be forwarded properly, so it is turned off
	// where forwarding is on.
	if (IPV4_DEVCONF(in_dev->cnf, FORWARDING))
		dev_disable_lro(dev);
	dev_hold(dev);
	refcount_set(&in_dev->refcnt, 1);
	ip_mc_init_dev(in_dev);
	if (dev != blackhole_netdev) {
		int err = devinet_sysctl_register(in_dev);
		if (err) {
			// Must precede the put: dropping the only reference leads to in_dev_finish_destroy,
			// which frees only dead records.
			in_dev->dead = 1;
			neigh_parms_release(&arp_tbl, in_dev->arp_parms);
			in_dev_put(in_dev);
			return static_cast<struct in_device *>(ERR_PTR(err));
		}
	}
	// Published last so that receive sees only a complete record.
	rcu_assign_pointer(dev->ip_ptr, in_dev);
	// A device can already be up when its record is made, for instance after its MTU is raised
	// again, and then no NETDEV_UP follows to start multicast.
	if (dev->flags & IFF_UP)
		ip_mc_up(in_dev);
	return in_dev;
}

void inetdev_destroy(struct in_device *in_dev)
{
	ASSERT_RTNL();
	struct net_device *dev = in_dev->dev;
	// Set before the addresses go: __inet_del_ifa then neither promotes nor removes secondaries,
	// and each call takes just the head of the list until it is empty.
	in_dev->dead = 1;
	ip_mc_destroy_dev(in_dev);
	struct in_ifaddr *ifa;
	while ((ifa = rtnl_dereference(in_dev->ifa_list)) != nullptr)
		inet_del_ifa(in_dev, &in_dev->ifa_list, 1);
	RCU_INIT_POINTER(dev->ip_ptr, nullptr);
	devinet_sysctl_unregister(in_dev);
	neigh_parms_release(&arp_tbl, in_dev->arp_parms);
	arp_ifdown(dev);
	// Gives up the reference from inetdev_init. Addresses still waiting for their grace period
	// hold their own, so the record may outlive this call.
	in_dev_put(in_dev);
}

int inet_blackhole_dev_init(void)
{
	rtnl_lock();
	struct in_device *in_dev = inetdev_init(blackhole_netdev);
	rtnl_unlock();
	return PTR_ERR_OR_ZERO(in_dev);
}

} // extern "C"

namespace {

// Loopback gets 127.0.0.1/8, host scope, whenever it comes up.
void inetdev_add_loopback(struct in_device *in_dev)
{
	// If loopback comes up while it still has the address, the insert finds the duplicate and
	// frees this one, so the ignored result does no harm.
	struct in_ifaddr *ifa = inet_alloc_ifa(in_dev);
	if (!ifa)
		return;
	ifa->ifa_local = ifa->ifa_address = htonl(0x7f000001);
	ifa->ifa_prefixlen = 8;
	ifa->ifa_mask = inet_make_mask(8);
	ifa->ifa_scope = RT_SCOPE_HOST;
	memcpy(ifa->ifa_label, in_dev->dev->name, IFNAMSIZ);
	set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
	bitmap_fill(in_dev->cnf.state, IPV4_DEVCONF_MAX);
	inet_insert_ifa(ifa);
}

// The smallest MTU IPv4 permits; a device below it has no IPv4 record.
constexpr unsigned int IPV4_MIN_MTU = 68;

bool IN_DEV_ARP_NOTIFY(const struct in_device *in_dev)
{
	return IPV4_DEVCONF_ALL(dev_net(in_dev->dev), ARP_NOTIFY) || IN_DEV_CONF_GET(in_dev, ARP_NOTIFY);
}

// Tells the link of every address after the device's address changed.
void inetdev_send_gratuitous_arp(struct net_device *dev, struct in_device *in_dev)
{
	struct in_ifaddr *ifa;

	// Sender and target are both the device's own address, so neighbours update their entry for it
	// without being asked for a reply.
	in_dev_for_each_ifa_rtnl(ifa, in_dev)
		arp_send(ARPOP_REQUEST, ETH_P_ARP, ifa->ifa_local, dev, ifa->ifa_local, nullptr, dev->dev_addr,
			 nullptr);
}

// Turns device events into changes of the IPv4 record. Without a record only registration, or an
// MTU that has become large enough, does anything, and both create one.
int inetdev_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
	(void)nb;
	struct net_device *dev = static_cast<struct netdev_notifier_info *>(ptr)->dev;
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	ASSERT_RTNL();

	if (!in_dev) {
		if (event == NETDEV_REGISTER) {
			in_dev = inetdev_init(dev);
			if (IS_ERR(in_dev))
				return notifier_from_errno(PTR_ERR(in_dev));
			if (dev->flags & IFF_LOOPBACK) {
				// Traffic on loopback skips IPsec transforms and policy checks. The matching state
				// bits mark these two settings as set on the device.
				IN_DEV_CONF_GET(in_dev, NOXFRM) = 1;
				IN_DEV_CONF_GET(in_dev, NOPOLICY) = 1;
				set_bit(IPV4_DEVCONF_NOXFRM - 1, in_dev->cnf.state);
				set_bit(IPV4_DEVCONF_NOPOLICY - 1, in_dev->cnf.state);
			}
		}
		if (event == NETDEV_CHANGEMTU && dev->mtu >= IPV4_MIN_MTU) {
			in_dev = inetdev_init(dev);
			if (IS_ERR(in_dev))
				return notifier_from_errno(PTR_ERR(in_dev));
		}
		return NOTIFY_DONE;
	}

	switch (event) {
	case NETDEV_REGISTER:
		pr_debug("%s: bug\n", dev->name);
		RCU_INIT_POINTER(dev->ip_ptr, nullptr);
		break;
	case NETDEV_UP:
		if (dev->mtu < IPV4_MIN_MTU)
			break;
		if (dev->flags & IFF_LOOPBACK)
			inetdev_add_loopback(in_dev);
		ip_mc_up(in_dev);
		break;
	case NETDEV_DOWN:
		ip_mc_down(in_dev);
		break;
	case NETDEV_PRE_TYPE_CHANGE:
		ip_mc_unmap(in_dev);
		break;
	case NETDEV_POST_TYPE_CHANGE:
		ip_mc_remap(in_dev);
		break;
	case NETDEV_CHANGEMTU:
		// An MTU change that stays at 68 or more needs nothing. Below that IPv4 is removed as if
		// the device were unregistered, so raising the MTU later gives a fresh record without the
		// old addresses.
		if (dev->mtu >= IPV4_MIN_MTU)
			break;
		[[fallthrough]];
	case NETDEV_UNREGISTER:
		inetdev_destroy(in_dev);
		break;
	case NETDEV_CHANGEADDR:
		if (!IN_DEV_ARP_NOTIFY(in_dev))
			break;
		[[fallthrough]];
	case NETDEV_NOTIFY_PEERS:
		inetdev_send_gratuitous_arp(dev, in_dev);
		break;
	case NETDEV_CHANGENAME: {
		// Labels follow the device name, keeping an alias suffix.
		struct in_ifaddr *ifa;
		// The first address takes the bare device name. On a rename from eth0 to lan0, a later
		// "eth0:web" becomes "lan0:web", and a second address without a suffix becomes "lan0:2".
		// If name and suffix do not fit in IFNAMSIZ, the name is cut short and the suffix kept
		// whole.
		int named = 0;
		in_dev_for_each_ifa_rtnl(ifa, in_dev) {
			char old[IFNAMSIZ];
			memcpy(old, ifa->ifa_label, IFNAMSIZ);
			memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
			if (named++ == 0)
				goto skip;
			{
				const char *dot = strchr(old, ':');
				if (!dot) {
					snprintf(old, IFNAMSIZ, ":%d", named);
					dot = old;
				}
				if (strlen(dot) + strlen(dev->name) < IFNAMSIZ)
					strcat(ifa->ifa_label, dot);
				else
					strcpy(ifa->ifa_label + (IFNAMSIZ - strlen(dot) - 1), dot);
			}
skip:
			rtmsg_ifa(RTM_NEWADDR, ifa, nullptr, 0);
		}
		// The configuration directory follows the name.
		devinet_sysctl_unregister(in_dev);
		devinet_sysctl_register(in_dev);
		break;
	}
	default:
		break;
	}
	return NOTIFY_DONE;
}

struct notifier_block ip_netdev_notifier = {.notifier_call = inetdev_event};

late_initcall(inet_blackhole_dev_init);

int devinet_init_net(struct net *net)
{
	// Each namespace gets its own copies, so changing its settings leaves the templates and other
	// namespaces alone. If either copy fails both are freed, which is harmless for the null one.
	auto *all = static_cast<struct ipv4_devconf *>(kmemdup(&ipv4_devconf_init, sizeof(ipv4_devconf_init), GFP_KERNEL));
	auto *dflt = static_cast<struct ipv4_devconf *>(
		kmemdup(&ipv4_devconf_dflt_init, sizeof(ipv4_devconf_dflt_init), GFP_KERNEL));
	if (!all || !dflt) {
		kfree(all);
		kfree(dflt);
		return -ENOMEM;
	}
	net->ipv4.devconf_all = all;
	net->ipv4.devconf_dflt = dflt;
	int err = devinet_sysctl_net_init(net);
	if (err) {
		// Cleared as well as freed, so the namespace keeps no pointer to freed settings.
		net->ipv4.devconf_all = net->ipv4.devconf_dflt = nullptr;
		kfree(all);
		kfree(dflt);
	}
	return err;
}

void devinet_exit_net(struct net *net)
{
	// The settings entries go first, before the records they expose are freed.
	devinet_sysctl_net_exit(net);
	kfree(net->ipv4.devconf_dflt);
	kfree(net->ipv4.devconf_all);
	net->ipv4.devconf_dflt = nullptr;
	net->ipv4.devconf_all = nullptr;
}

struct pernet_operations devinet_ops = {
	.init = devinet_init_net,
	.exit = devinet_exit_net,
};

} // namespace

extern "C" void devinet_init(void)
{
	for (int i = 0; i < IN4_ADDR_HSIZE; i++)
		INIT_HLIST_HEAD(&inet_addr_lst[i]);
	// Comes before the device notifier, because records created on device events copy the default
	// settings that devinet_init_net sets up.
	register_pernet_subsys(&devinet_ops);
	register_netdevice_notifier(&ip_netdev_notifier);
	devinet_netlink_init();
	devinet_netconf_init();
	// Starts the lifetime worker, which from then on reschedules itself.
	queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, 0);
}
