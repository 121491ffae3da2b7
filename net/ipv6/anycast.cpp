/* IPv6 anycast addresses: per device a list of the addresses it answers
 * for (with user counts), a hash by address shared by all namespaces,
 * per socket the addresses it joined, and /proc/net/anycast6.
 *
 * A device's address is made reachable by a local anycast route entry and
 * its solicited-node group; both are set up outside the device lock,
 * while the record holds an extra reference. */
#include <korvu/addrconf.h>
#include <korvu/capability.h>
#include <korvu/errno.h>
#include <korvu/inet_sock.h>
#include <korvu/ip6_fib.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/nexthop.h>
#include <korvu/proc_fs.h>
#include <korvu/rtnetlink.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/spinlock.h>
#include <uapi/korvu/if_addr.h>

namespace {

// Keeps, for each device, a user count per anycast address and publishes or withdraws the address
// as its first user comes or its last one goes. A socket join picks a device and calls
// __ipv6_dev_ac_inc, which links a record into the device's list and then adds it to the hash, the
// routes and the solicited-node group; drop, close and device teardown undo this through
// aca_unpublish. Changes need the RTNL, with idev->lock around the device list and
// acaddr_hash_lock around the hash, while lookups and the proc walk read under RCU.
// ipv6_anycast_init must run before the first record is hashed.
constexpr unsigned int ACA_HASH_BITS = 8;
constexpr unsigned int ACA_HASH_SIZE = 1U << ACA_HASH_BITS;

// Chains mix records of different namespaces, so a lookup has to compare the namespace as well as
// the address.
struct hlist_head inet6_acaddr_lst[ACA_HASH_SIZE];
DEFINE_SPINLOCK(acaddr_hash_lock);

// Folds the 128 address bits to 32 by XOR, mixes in the namespace and keeps the top 8 bits of the
// product, so the result is 0 to 255 and indexes inet6_acaddr_lst directly.
u32 inet6_acaddr_hash(const struct net *net, const struct in6_addr *addr)
{
	u64 hi, lo;
	memcpy(&hi, &addr->s6_addr[0], 8);
	memcpy(&lo, &addr->s6_addr[8], 8);
	u64 x64 = hi ^ lo;
	u32 x = (u32)(x64 >> 32) ^ (u32)x64;
	x ^= net_hash_mix(net);
	return (u32)(x * 0x61C88647U) >> (32 - ACA_HASH_BITS);
}

// Runs after a grace period, so a reader that found the record under rcu_read_lock can follow
// aca_next and aca_rt until it unlocks. The record's own route reference is given up here and not
// earlier.
void aca_free_rcu(struct rcu_head *h)
{
	struct ifacaddr6 *aca = container_of(h, struct ifacaddr6, rcu);
	fib6_info_release(aca->aca_rt);
	kfree(aca);
}

void ipv6_add_acaddr_hash(struct net *net, struct ifacaddr6 *aca)
{
	u32 hash = inet6_acaddr_hash(net, &aca->aca_addr);
	spin_lock(&acaddr_hash_lock);
	hlist_add_head_rcu(&aca->aca_addr_lst, &inet6_acaddr_lst[hash]);
	spin_unlock(&acaddr_hash_lock);
}

void ipv6_del_acaddr_hash(struct ifacaddr6 *aca)
{
	spin_lock(&acaddr_hash_lock);
	// The node keeps its next pointer for readers still on the chain and is marked unhashed.
	hlist_del_init_rcu(&aca->aca_addr_lst);
	spin_unlock(&acaddr_hash_lock);
}

/* What a device's record gives up when it goes: hash, group, route. */
void aca_unpublish(struct inet6_dev *idev, struct ifacaddr6 *aca)
{
	ipv6_del_acaddr_hash(aca);
	addrconf_leave_solict(idev, &aca->aca_addr);
	(void)ip6_del_rt(dev_net(idev->dev), aca->aca_rt, false);
	// Drops the reference the device list held. It comes last because the steps above still read
	// aca_addr and aca_rt.
	aca_put(aca);
}

// With a nexthop object the device comes from its first path, otherwise from the route's own first
// nexthop. The result can be null, which ipv6_chk_acast_addr checks.
struct net_device *aca_route_dev(const struct fib6_info *f6i)
{
	if (f6i->nh)
		return nexthop_fib_nhc(f6i->nh, 0)->nhc_dev;
	return f6i->fib6_nh[0].fib_nh_dev;
}

// Takes no reference on the device, so the RTNL must stay held while the result is in use.
struct net_device *first_up_device(struct net *net)
{
	struct net_device *dev;
	for_each_netdev(net, dev)
		if ((dev->flags & (IFF_UP | IFF_LOOPBACK)) == IFF_UP)
			return dev;
	return nullptr;
}

bool dev_forwarding(const struct inet6_dev *idev) { return idev->cnf.forwarding; }

bool host_forwarding(const struct net *net)
{
	return net->ipv6.devconf_all && net->ipv6.devconf_all->forwarding;
}

/* The leave of a socket's entry whose device is dev (which may be gone). */
void sock_entry_leave(struct net_device *dev, struct ipv6_ac_socklist *pac)
{
	if (!dev)
		return;
	// The count-down's result is dropped: after ipv6_ac_destroy_dev the socket entry outlives the
	// device's record, and -ENOENT is then expected.
	struct inet6_dev *idev = __in6_dev_get(dev);
	if (idev)
		(void)__ipv6_dev_ac_dec(idev, &pac->acl_addr);
}

// The device is kept beside the record because the walk needs it to move on to the next list and
// ac6_seq_show prints its index and name.
struct ac6_iter_state {
	// Must stay the first member, since proc_create_net and seq_file_net take the private data to
	// begin with it.
	struct seq_net_private p;
	struct net_device *dev;
};

#define ac6_seq_private(seq) ((struct ac6_iter_state *)(seq)->private_)

struct ifacaddr6 *ac6_get_first(struct seq_file *seq)
{
	struct ac6_iter_state *state = ac6_seq_private(seq);
	struct net *net = seq_file_net(seq);

	for_each_netdev_rcu(net, state->dev) {
		struct inet6_dev *idev = __in6_dev_get(state->dev);
		if (!idev)
			continue;
		struct ifacaddr6 *im = rcu_dereference(idev->ac_list);
		if (im)
			return im;
	}
	return nullptr;
}

// Follows the current device's list and, at its end, tries the later devices until one has a
// record. Devices without IPv6 data or with an empty list are passed over.
struct ifacaddr6 *ac6_get_next(struct seq_file *seq, struct ifacaddr6 *im)
{
	struct ac6_iter_state *state = ac6_seq_private(seq);
	struct net *net = seq_file_net(seq);

	im = rcu_dereference(im->aca_next);
	while (!im) {
		state->dev = list_entry(READ_ONCE(state->dev->dev_list.next), struct net_device, dev_list);
		// The device list is circular, so arriving at its head means the last device is done.
		if (&state->dev->dev_list == &net->dev_base_head) {
			state->dev = nullptr;
			return nullptr;
		}
		struct inet6_dev *idev = __in6_dev_get(state->dev);
		if (idev)
			im = rcu_dereference(idev->ac_list);
	}
	return im;
}

// Position 0 is the first record, as there is no header line; *pos = 2 takes two steps from there.
// The read lock taken here covers show and next and is released in ac6_seq_stop, even when nothing
// was found.
void *ac6_seq_start(struct seq_file *seq, loff_t *pos)
{
	rcu_read_lock();
	struct ifacaddr6 *im = ac6_get_first(seq);
	for (loff_t p = *pos; im && p > 0; p--)
		im = ac6_get_next(seq, im);
	return im;
}

void *ac6_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	++*pos;
	return ac6_get_next(seq, (struct ifacaddr6 *)v);
}

void ac6_seq_stop(struct seq_file *seq, void *v)
{
	(void)seq;
	(void)v;
	rcu_read_unlock();
}

int ac6_seq_show(struct seq_file *seq, void *v)
{
	auto *im = (struct ifacaddr6 *)v;
	struct ac6_iter_state *state = ac6_seq_private(seq);
	seq_printf(seq, "%-4d %-15s %pi6 %5d\n", state->dev->ifindex, state->dev->name, &im->aca_addr,
		   im->aca_users);
	return 0;
}

const struct seq_operations ac6_seq_ops = {
	.start = ac6_seq_start,
	.stop = ac6_seq_stop,
	.next = ac6_seq_next,
	.show = ac6_seq_show,
};

} // namespace

extern "C" {

void aca_put(struct ifacaddr6 *ac)
{
	if (refcount_dec_and_test(&ac->aca_refcnt))
		call_rcu(&ac->rcu, aca_free_rcu);
}

// Returns 0 both when an existing record gains a user and when a new record is made. The device
// lock is held from the search to the linking, so an address cannot get two records on one device.
int __ipv6_dev_ac_inc(struct inet6_dev *idev, const struct in6_addr *addr)
{
	struct net *net = dev_net(idev->dev);

	ASSERT_RTNL();
	write_lock_bh(&idev->lock);
	if (idev->dead) {
		write_unlock_bh(&idev->lock);
		return -ENODEV;
	}
	for (struct ifacaddr6 *aca = rtnl_dereference(idev->ac_list); aca; aca = rtnl_dereference(aca->aca_next)) {
		if (ipv6_addr_equal(&aca->aca_addr, addr)) {
			aca->aca_users++;
			write_unlock_bh(&idev->lock);
			return 0;
		}
	}
	// Both allocations run under idev->lock with bottom halves off and must not sleep, hence
	// GFP_ATOMIC.
	struct fib6_info *f6i = addrconf_f6i_alloc(net, idev, addr, true, GFP_ATOMIC, nullptr);
	if (IS_ERR(f6i)) {
		write_unlock_bh(&idev->lock);
		return (int)PTR_ERR(f6i);
	}
	struct ifacaddr6 *aca = (struct ifacaddr6 *)kzalloc(sizeof(struct ifacaddr6), GFP_ATOMIC);
	if (!aca) {
		fib6_info_release(f6i);
		write_unlock_bh(&idev->lock);
		return -ENOMEM;
	}
	aca->aca_addr = *addr;
	// This reference belongs to the record and lasts until aca_free_rcu.
	fib6_info_hold(f6i);
	aca->aca_rt = f6i;
	INIT_HLIST_NODE(&aca->aca_addr_lst);
	aca->aca_users = 1;
	aca->aca_cstamp = aca->aca_tstamp = jiffies;
	refcount_set(&aca->aca_refcnt, 1);
	refcount_inc(&aca->aca_refcnt); // for the steps below, outside the lock
	aca->aca_next = idev->ac_list;
	// Readers can find the record from here on, so its fields and aca_next must be set before this
	// store.
	rcu_assign_pointer(idev->ac_list, aca);
	write_unlock_bh(&idev->lock);

	ipv6_add_acaddr_hash(net, aca);
	(void)ip6_ins_rt(net, f6i);
	addrconf_join_solict(idev->dev, &aca->aca_addr);
	// The reference count went from 1 to 2 above and returns to 1, which stands for the list's
	// reference.
	aca_put(aca);
	return 0;
}

// With three users, the first two calls only lower aca_users; the third unlinks the record and
// unpublishes it. An address with no record gives -ENOENT.
int __ipv6_dev_ac_dec(struct inet6_dev *idev, const struct in6_addr *addr)
{
	ASSERT_RTNL();
	write_lock_bh(&idev->lock);
	struct ifacaddr6 *aca, *prev = nullptr;
	for (aca = rtnl_dereference(idev->ac_list); aca; aca = rtnl_dereference(aca->aca_next)) {
		if (ipv6_addr_equal(&aca->aca_addr, addr))
			break;
		prev = aca;
	}
	if (!aca) {
		write_unlock_bh(&idev->lock);
		return -ENOENT;
	}
	if (--aca->aca_users > 0) {
		write_unlock_bh(&idev->lock);
		return 0;
	}
	// The removed record keeps its own aca_next, so a reader standing on it still reaches the rest
	// of the list.
	if (prev)
		rcu_assign_pointer(prev->aca_next, aca->aca_next);
	else
		rcu_assign_pointer(idev->ac_list, aca->aca_next);
	write_unlock_bh(&idev->lock);
	aca_unpublish(idev, aca);
	return 0;
}

// Removes the records whatever their aca_users says. The lock is released around aca_unpublish, so
// each round reads the list head again instead of keeping a pointer across the gap.
void ipv6_ac_destroy_dev(struct inet6_dev *idev)
{
	ASSERT_RTNL();
	write_lock_bh(&idev->lock);
	struct ifacaddr6 *aca;
	while ((aca = rtnl_dereference(idev->ac_list)) != nullptr) {
		rcu_assign_pointer(idev->ac_list, aca->aca_next);
		write_unlock_bh(&idev->lock);
		aca_unpublish(idev, aca);
		write_lock_bh(&idev->lock);
	}
	write_unlock_bh(&idev->lock);
}

// Picks the device from ifindex or, when that is 0, from the route to the address, with any
// running device as a router's fallback. The socket entry is linked only once the device has
// counted the address, so the error path frees an entry that no list holds.
int ipv6_sock_ac_join(struct sock *sk, int ifindex, const struct in6_addr *addr)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	struct net_device *dev = nullptr;

	ASSERT_RTNL();
	if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	if (ipv6_addr_is_multicast(addr))
		return -EINVAL;
	if (ifindex)
		dev = __dev_get_by_index(net, ifindex);
	// An address already configured as an ordinary one is refused.
	if (ipv6_chk_addr_and_flags(net, addr, dev, true, 0, IFA_F_TENTATIVE))
		return -EINVAL;

	auto *pac = (struct ipv6_ac_socklist *)sock_kmalloc(sk, sizeof(struct ipv6_ac_socklist), GFP_KERNEL);
	if (!pac)
		return -ENOMEM;
	pac->acl_next = nullptr;
	pac->acl_addr = *addr;

	int err;
	struct inet6_dev *idev;
	if (ifindex == 0) {
		struct rt6_info *rt = rt6_lookup(net, addr, nullptr, 0, nullptr, 0);
		if (rt) {
			dev = rt->dst.dev;
			// The device stays usable after the route is released because the RTNL is held.
			dst_release(&rt->dst);
		} else if (!host_forwarding(net)) {
			// Hosts answer only for addresses they route somewhere.
			err = -EADDRNOTAVAIL;
			goto error;
		} else {
			dev = first_up_device(net);
		}
	}
	if (!dev) {
		err = -ENODEV;
		goto error;
	}
	idev = __in6_dev_get(dev);
	if (!idev) {
		err = ifindex ? -ENODEV : -EADDRNOTAVAIL;
		goto error;
	}
	// Stores the index of the chosen device even if the caller passed 0, so drop and close later
	// count down the same device although routes may have changed.
	pac->acl_ifindex = dev->ifindex;
	// Hosts join only anycast addresses of their own prefixes; routers any.
	if (!ipv6_chk_prefix(addr, dev) && !dev_forwarding(idev)) {
		err = -EADDRNOTAVAIL;
		goto error;
	}
	err = __ipv6_dev_ac_inc(idev, addr);
	if (err)
		goto error;
	pac->acl_next = np->ipv6_ac_list;
	np->ipv6_ac_list = pac;
	return 0;
error:
	sock_kfree_s(sk, pac, sizeof(*pac));
	return err;
}

// Removes one entry per call. With ifindex 0 the first match on any device is taken, and since
// joins add at the front, that is the latest join of the address.
int ipv6_sock_ac_drop(struct sock *sk, int ifindex, const struct in6_addr *addr)
{
	struct ipv6_pinfo *np = inet6_sk(sk);

	ASSERT_RTNL();
	struct ipv6_ac_socklist *pac, *prev = nullptr;
	for (pac = np->ipv6_ac_list; pac; pac = pac->acl_next) {
		if ((ifindex == 0 || pac->acl_ifindex == ifindex) && ipv6_addr_equal(&pac->acl_addr, addr))
			break;
		prev = pac;
	}
	if (!pac)
		return -ENOENT;
	if (prev)
		prev->acl_next = pac->acl_next;
	else
		np->ipv6_ac_list = pac->acl_next;
	sock_entry_leave(__dev_get_by_index(sock_net(sk), pac->acl_ifindex), pac);
	sock_kfree_s(sk, pac, sizeof(*pac));
	return 0;
}

// Keeps the last device looked up while consecutive entries share its index; starting from 0 makes
// the first entry do a lookup. An entry whose device is gone is still freed.
void __ipv6_sock_ac_close(struct sock *sk)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	struct net_device *dev = nullptr;
	int prev_index = 0;

	ASSERT_RTNL();
	struct ipv6_ac_socklist *pac = np->ipv6_ac_list;
	np->ipv6_ac_list = nullptr;
	while (pac) {
		struct ipv6_ac_socklist *next = pac->acl_next;
		if (pac->acl_ifindex != prev_index) {
			dev = __dev_get_by_index(net, pac->acl_ifindex);
			prev_index = pac->acl_ifindex;
		}
		sock_entry_leave(dev, pac);
		sock_kfree_s(sk, pac, sizeof(*pac));
		pac = next;
	}
}

// A socket that joined nothing returns before taking the RTNL.
void ipv6_sock_ac_close(struct sock *sk)
{
	if (!inet6_sk(sk)->ipv6_ac_list)
		return;
	rtnl_lock();
	__ipv6_sock_ac_close(sk);
	rtnl_unlock();
}

// Given a device, only that device's list is searched. Without one, the hash is used and the
// namespace is taken from the device of the record's route.
bool ipv6_chk_acast_addr(struct net *net, struct net_device *dev, const struct in6_addr *addr)
{
	bool found = false;

	rcu_read_lock();
	if (dev) {
		struct inet6_dev *idev = __in6_dev_get(dev);
		if (idev)
			for (struct ifacaddr6 *aca = rcu_dereference(idev->ac_list); aca;
			     aca = rcu_dereference(aca->aca_next))
				if (ipv6_addr_equal(&aca->aca_addr, addr)) {
					found = true;
					break;
				}
	} else {
		u32 hash = inet6_acaddr_hash(net, addr);
		struct ifacaddr6 *aca;
		hlist_for_each_entry_rcu(aca, &inet6_acaddr_lst[hash], aca_addr_lst) {
			struct net_device *nh_dev = aca_route_dev(aca->aca_rt);
			if (!nh_dev || !net_eq(dev_net(nh_dev), net))
				continue;
			if (ipv6_addr_equal(&aca->aca_addr, addr)) {
				found = true;
				break;
			}
		}
	}
	rcu_read_unlock();
	return found;
}

// A link-local address has meaning only on its own link, so it is looked up on dev; other
// addresses match on any device of the namespace.
bool ipv6_chk_acast_addr_src(struct net *net, struct net_device *dev, const struct in6_addr *addr)
{
	return ipv6_chk_acast_addr(net, ipv6_addr_type(addr) & IPV6_ADDR_LINKLOCAL ? dev : nullptr, addr);
}

int ac6_proc_init(struct net *net)
{
	if (!proc_create_net("anycast6", 0444, net->proc_net, &ac6_seq_ops, sizeof(struct ac6_iter_state)))
		return -ENOMEM;
	return 0;
}

void ac6_proc_exit(struct net *net) { remove_proc_entry("anycast6", net->proc_net); }

int ipv6_anycast_init(void)
{
	for (auto &head : inet6_acaddr_lst)
		INIT_HLIST_HEAD(&head);
	return 0;
}

// Warns about records still hashed but frees none, so devices have to be torn down first.
void ipv6_anycast_cleanup(void)
{
	spin_lock(&acaddr_hash_lock);
	for (auto &head : inet6_acaddr_lst)
		WARN_ON(!hlist_empty(&head));
	spin_unlock(&acaddr_hash_lock);
}

} // extern "C"
