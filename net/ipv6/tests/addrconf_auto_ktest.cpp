// In-kernel tests of automatic address handling on a netkit pair in layer-2
// mode, in a namespace of its own: duplicate address detection sends its
// probes one retransmission time apart and only then makes the address
// usable, a reported conflict leaves a permanent address tentative and
// marked failed (and removes an automatic one) while a late report changes
// nothing; a stable-privacy address in conflict is regenerated with the
// next DAD counter, at most idgen_retries times; the lifetime scan deprecates and deletes addresses as their
// lifetimes run out and schedules itself for the next such event, and
// advertised prefixes form addresses (and temporary ones) whose remaining
// lifetime an advertisement cannot cut below two hours; and router
// solicitation repeats with doubling intervals until its limit or an
// advertisement. Device events: a down/up cycle keeps a permanent global
// address (as asked) and renews the link-local one, and an MTU below the
// minimum takes the whole IPv6 record away until it grows back.
#include <korvu/addrconf.h>
#include <korvu/bottom_half.h>
#include <korvu/err.h>
#include <korvu/ip6_fib.h>
#include <korvu/ipv6.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/neighbour.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netkit.h>
#include <korvu/netlink.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/timer.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/if_addr.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/if_link.h>
#include <uapi/korvu/ipv6_route.h>

namespace addrconf_auto_ktest {

namespace {

struct in6_addr addr(u16 a0, u16 a1, u16 a2, u16 a7)
{
	struct in6_addr a = {};
	const u16 w[8] = {a0, a1, a2, 0, 0, 0, 0, a7};
	for (int i = 0; i < 8; i++) {
		a.s6_addr[2 * i] = (u8)(w[i] >> 8);
		a.s6_addr[2 * i + 1] = (u8)w[i];
	}
	return a;
}

struct Pair {
	struct net *net = nullptr;
	struct net_device *a = nullptr, *b = nullptr;
	struct inet6_dev *idev = nullptr;
};

/* Both ends up with carrier, a's IPv6 record ready. */
bool setup(Pair *p)
{
	p->net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	if (IS_ERR(p->net)) {
		p->net = nullptr;
		return false;
	}
	struct nlattr *tb[IFLA_MAX + 1] = {};
	struct nlattr *data[IFLA_NETKIT_MAX + 1] = {};
	struct {
		struct nlattr hdr;
		u32 mode;
	} mode = {{sizeof(mode), IFLA_NETKIT_MODE}, NETKIT_L2};
	data[IFLA_NETKIT_MODE] = &mode.hdr;

	rtnl_lock();
	const struct rtnl_link_ops *ops = rtnl_link_ops_get("netkit");
	if (ops) {
		struct net_device *dev = rtnl_create_link(p->net, "ac6nk0", NET_NAME_USER, ops, tb, nullptr);
		if (!IS_ERR(dev) && !ops->newlink(p->net, dev, tb, data, nullptr)) {
			rtnl_configure_link(dev, nullptr, 0, nullptr);
			p->a = dev;
			p->b = netkit_peer_dev(dev);
			dev_change_flags(dev, dev->flags | IFF_UP, nullptr);
			if (p->b)
				dev_change_flags(p->b, p->b->flags | IFF_UP, nullptr);
		} else if (!IS_ERR(dev)) {
			free_netdev(dev);
		}
	}
	rtnl_unlock();
	if (!p->a || !p->b)
		return false;
	for (int i = 0; i < 200; i++) {
		p->idev = __in6_dev_get(p->a);
		if (p->idev && (READ_ONCE(p->idev->if_flags) & IDEV_READY)) {
			/* The record was made while the device still had
			 * IFF_NOARP, which turned DAD off for it. */
			p->idev->cnf.accept_dad = 1;
			return true;
		}
		msleep(10);
	}
	return false;
}

void teardown(Pair *p)
{
	if (p->a) {
		LIST_HEAD(kill);
		rtnl_lock();
		p->a->rtnl_link_ops->dellink(p->a, &kill);
		unregister_netdevice_many(&kill);
		rtnl_unlock();
	}
	if (p->net)
		put_net(p->net);
}

/* An address on a's record with one reference for the caller. */
struct inet6_ifaddr *add(Pair *p, const struct in6_addr &a, u32 flags, u32 valid, u32 preferred, bool dad)
{
	struct ifa6_config cfg = {};
	cfg.pfx = &a;
	cfg.plen = 64;
	cfg.ifa_flags = flags;
	cfg.valid_lft = valid;
	cfg.preferred_lft = preferred;
	rtnl_lock();
	struct inet6_ifaddr *ifp = ipv6_add_addr(p->idev, &cfg, true, nullptr);
	if (!IS_ERR(ifp) && dad)
		addrconf_dad_start(ifp);
	rtnl_unlock();
	return IS_ERR(ifp) ? nullptr : ifp;
}

u32 flags_of(struct inet6_ifaddr *ifp)
{
	spin_lock_bh(&ifp->lock);
	u32 f = ifp->flags;
	spin_unlock_bh(&ifp->lock);
	return f;
}

int state_of(struct inet6_ifaddr *ifp)
{
	spin_lock_bh(&ifp->lock);
	int s = ifp->state;
	spin_unlock_bh(&ifp->lock);
	return s;
}

/* Polls for up to ms milliseconds; the jiffies it took, or -1. */
template <typename F> long wait_for(F done, unsigned int ms)
{
	unsigned long start = jiffies;
	for (unsigned int waited = 0; waited <= ms; waited += 5) {
		if (done())
			return (long)(jiffies - start);
		msleep(5);
	}
	return -1;
}

bool present(Pair *p, const struct in6_addr &a)
{
	struct inet6_ifaddr *ifp = ipv6_get_ifaddr(p->net, &a, p->a, 1);
	if (ifp)
		in6_ifa_put(ifp);
	return ifp;
}

void backdate(struct inet6_ifaddr *ifp, unsigned long seconds)
{
	spin_lock_bh(&ifp->lock);
	ifp->tstamp = jiffies - seconds * HZ;
	spin_unlock_bh(&ifp->lock);
}

void scan(Pair *p)
{
	rtnl_lock();
	addrconf_verify_rtnl(p->net);
	rtnl_unlock();
}

/* Seconds until the namespace's next scan. */
long next_scan(Pair *p) { return ((long)(p->net->ipv6.addr_chk_work.timer.expires - jiffies)) / HZ; }

/* A conflict report as the neighbour-discovery receive path makes it:
 * ifp and a packet whose link-layer source names the other node. */
void report_conflict(struct inet6_ifaddr *ifp)
{
	struct sk_buff *skb = alloc_skb(ETH_HLEN + 64, GFP_KERNEL);
	if (!skb)
		return;
	skb_reset_mac_header(skb);
	auto *eth = (struct ethhdr *)skb_put(skb, ETH_HLEN);
	const u8 other[ETH_ALEN] = {0x02, 0, 0, 0, 0xdd, 0x01};
	memcpy(eth->h_source, other, ETH_ALEN);
	memset(eth->h_dest, 0xff, ETH_ALEN);
	eth->h_proto = htons(ETH_P_IPV6);
	in6_ifa_hold(ifp);
	local_bh_disable();
	addrconf_dad_failure(skb, ifp);
	local_bh_enable();
	kfree_skb(skb);
}

/* One Prefix Information option for 2001:db8:9::/plen, as a router
 * advertisement hands it over. */
void advertise(Pair *p, u8 plen, u8 flags, u32 valid, u32 preferred)
{
	struct prefix_info pi = {};
	pi.type = 3;
	pi.length = 4;
	pi.prefix_len = plen;
	pi.flags = flags;
	pi.valid = htonl(valid);
	pi.prefered = htonl(preferred);
	pi.prefix = addr(0x2001, 0xdb8, 9, 0);
	local_bh_disable();
	addrconf_prefix_rcv(p->a, (u8 *)&pi, sizeof(pi), false);
	local_bh_enable();
}

/* The address a's hardware identifier forms in 2001:db8:9::/64. */
struct in6_addr autoconf_addr(Pair *p)
{
	struct in6_addr a = addr(0x2001, 0xdb8, 9, 0);
	ipv6_generate_eui64(a.s6_addr + 8, p->a);
	return a;
}

struct inet6_ifaddr *find(Pair *p, const struct in6_addr &a) { return ipv6_get_ifaddr(p->net, &a, p->a, 1); }

int temporaries(Pair *p)
{
	int n = 0;
	read_lock_bh(&p->idev->lock);
	struct inet6_ifaddr *ifp;
	list_for_each_entry(ifp, &p->idev->tempaddr_list, tmp_list) n++;
	read_unlock_bh(&p->idev->lock);
	return n;
}

} // namespace

KTEST(addrconf_auto, dad_probes_then_completes)
{
	const struct {
		int transmits;
		unsigned long retrans;
	} cases[] = {{3, HZ / 5}, {1, HZ / 2}, {0, 2 * HZ}};
	for (const auto &c : cases) {
		Pair p;
		KTEST_ASSERT(t, setup(&p));
		p.idev->cnf.dad_transmits = c.transmits;
		p.idev->cnf.rtr_solicit_delay = 0;
		NEIGH_VAR(p.idev->nd_parms, RETRANS_TIME) = c.retrans;

		struct in6_addr a = addr(0x2001, 0xdb8, 1, 1);
		unsigned long start = jiffies;
		struct inet6_ifaddr *ifp = add(&p, a, IFA_F_PERMANENT, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME, true);
		KTEST_ASSERT(t, ifp);
		KTEST_EXPECT(t, flags_of(ifp) & IFA_F_TENTATIVE);

		long took = wait_for([&] { return !(flags_of(ifp) & IFA_F_TENTATIVE); }, 5000);
		took = took < 0 ? -1 : (long)(jiffies - start);
		KTEST_EXPECT_GE(t, took, 0L);
		/* Probes go out at 0, retrans, ... and the last one is given
		 * a retransmission time of its own; with none the address
		 * completes at once. */
		if (c.transmits)
			KTEST_EXPECT_GE(t, took, (long)(c.transmits * c.retrans) - 1);
		else
			KTEST_EXPECT_LT(t, took, (long)c.retrans);
		KTEST_EXPECT_EQ(t, state_of(ifp), INET6_IFADDR_STATE_POSTDAD);
		KTEST_EXPECT_EQ(t, flags_of(ifp) & (IFA_F_DADFAILED | IFA_F_OPTIMISTIC), 0U);
		KTEST_EXPECT_EQ(t, (int)ifp->dad_probes, 0);
		in6_ifa_put(ifp);
		teardown(&p);
	}
}

KTEST(addrconf_auto, conflict_fails_the_address_and_late_reports_are_ignored)
{
	const struct {
		const char *what;
		u32 flags, valid;
		bool stays;
	} cases[] = {
		{"permanent", IFA_F_PERMANENT, INFINITY_LIFE_TIME, true},
		{"automatic", 0, 3600, false},
	};
	for (const auto &c : cases) {
		Pair p;
		KTEST_ASSERT(t, setup(&p));
		p.idev->cnf.dad_transmits = 5;
		p.idev->cnf.rtr_solicit_delay = 0;
		NEIGH_VAR(p.idev->nd_parms, RETRANS_TIME) = HZ;

		struct in6_addr a = addr(0x2001, 0xdb8, 2, 2);
		struct inet6_ifaddr *ifp = add(&p, a, c.flags, c.valid, c.valid, true);
		KTEST_ASSERT(t, ifp);
		KTEST_ASSERT(t, wait_for([&] { return state_of(ifp) == INET6_IFADDR_STATE_DAD; }, 2000) >= 0);

		report_conflict(ifp);
		if (c.stays) {
			KTEST_EXPECT(t, wait_for([&] { return flags_of(ifp) & IFA_F_DADFAILED; }, 2000) >= 0);
			KTEST_EXPECT(t, flags_of(ifp) & IFA_F_TENTATIVE);
			KTEST_EXPECT_EQ(t, state_of(ifp), INET6_IFADDR_STATE_POSTDAD);
			KTEST_EXPECT(t, present(&p, a));
			/* DAD has ended: a second report changes nothing. */
			u32 before = flags_of(ifp);
			report_conflict(ifp);
			msleep(50);
			KTEST_EXPECT_EQ(t, flags_of(ifp), before);
			KTEST_EXPECT_EQ(t, state_of(ifp), INET6_IFADDR_STATE_POSTDAD);
		} else {
			KTEST_EXPECT(t, wait_for([&] { return !present(&p, a); }, 2000) >= 0);
			KTEST_EXPECT_EQ(t, state_of(ifp), INET6_IFADDR_STATE_DEAD);
		}
		in6_ifa_put(ifp);
		teardown(&p);
	}
}

KTEST(addrconf_auto, stable_address_conflicts_regenerate_with_the_next_counter_up_to_the_limit)
{
	Pair p;
	KTEST_ASSERT(t, setup(&p));
	struct inet6_dev *idev = p.idev;
	idev->cnf.dad_transmits = 5;
	idev->cnf.rtr_solicit_delay = 0;
	NEIGH_VAR(idev->nd_parms, RETRANS_TIME) = HZ;
	for (int i = 0; i < 16; i++)
		idev->cnf.stable_secret.secret.s6_addr[i] = (u8)(0x40 + i);
	idev->cnf.stable_secret.initialized = true;
	p.net->ipv6.sysctl.idgen_retries = 1;
	p.net->ipv6.sysctl.idgen_delay = HZ / 10;

	struct in6_addr gen[3];
	for (int i = 0; i < 3; i++) {
		gen[i] = addr(0x2001, 0xdb8, 6, 0);
		KTEST_ASSERT_EQ(t, ipv6_generate_stable_address(&gen[i], (u8)i, idev), 0);
	}
	KTEST_EXPECT(t, !ipv6_addr_equal(&gen[0], &gen[1]));

	struct inet6_ifaddr *ifp = add(&p, gen[0], IFA_F_STABLE_PRIVACY, 3600, 3600, true);
	KTEST_ASSERT(t, ifp);
	KTEST_ASSERT(t, wait_for([&] { return state_of(ifp) == INET6_IFADDR_STATE_DAD; }, 2000) >= 0);
	report_conflict(ifp);
	/* The successor carries the next counter; the loser goes. */
	KTEST_EXPECT(t, wait_for([&] { return present(&p, gen[1]) && !present(&p, gen[0]); }, 2000) >= 0);
	struct inet6_ifaddr *next = find(&p, gen[1]);
	KTEST_ASSERT(t, next);
	KTEST_EXPECT_EQ(t, (int)next->stable_privacy_retry, 1);
	KTEST_EXPECT(t, flags_of(next) & IFA_F_STABLE_PRIVACY);

	/* Past idgen_retries nothing more is made. */
	KTEST_ASSERT(t, wait_for([&] { return state_of(next) == INET6_IFADDR_STATE_DAD; }, 2000) >= 0);
	report_conflict(next);
	KTEST_EXPECT(t, wait_for([&] { return !present(&p, gen[1]); }, 2000) >= 0);
	msleep(300);
	KTEST_EXPECT(t, !present(&p, gen[2]));
	in6_ifa_put(next);
	in6_ifa_put(ifp);
	teardown(&p);
}

KTEST(addrconf_auto, lifetimes_deprecate_then_delete)
{
	Pair p;
	KTEST_ASSERT(t, setup(&p));
	struct in6_addr a = addr(0x2001, 0xdb8, 3, 3);
	struct in6_addr perm = addr(0x2001, 0xdb8, 4, 4);
	struct inet6_ifaddr *ifp = add(&p, a, IFA_F_NODAD, 30, 10, false);
	struct inet6_ifaddr *pifp = add(&p, perm, IFA_F_NODAD | IFA_F_PERMANENT, INFINITY_LIFE_TIME, 10, false);
	KTEST_ASSERT(t, ifp && pifp);

	scan(&p);
	KTEST_EXPECT_EQ(t, flags_of(ifp) & IFA_F_DEPRECATED, 0U);
	/* The next event is the two preferred lifetimes' end. */
	KTEST_EXPECT_GE(t, next_scan(&p), 8L);
	KTEST_EXPECT_LE(t, next_scan(&p), 11L);

	backdate(ifp, 11);
	backdate(pifp, 11);
	scan(&p);
	KTEST_EXPECT(t, flags_of(ifp) & IFA_F_DEPRECATED);
	KTEST_EXPECT(t, flags_of(pifp) & IFA_F_DEPRECATED);
	KTEST_EXPECT(t, present(&p, a));
	/* Then the valid lifetime's end, 19 s on. */
	KTEST_EXPECT_GE(t, next_scan(&p), 17L);
	KTEST_EXPECT_LE(t, next_scan(&p), 20L);

	backdate(ifp, 31);
	backdate(pifp, 100000);
	scan(&p);
	KTEST_EXPECT(t, !present(&p, a));
	KTEST_EXPECT_EQ(t, state_of(ifp), INET6_IFADDR_STATE_DEAD);
	/* An infinite valid lifetime keeps a deprecated permanent address. */
	KTEST_EXPECT(t, present(&p, perm));
	KTEST_EXPECT(t, flags_of(pifp) & IFA_F_DEPRECATED);
	/* Nothing finite left to wait for: the scan comes back in 120 s. */
	KTEST_EXPECT_GE(t, next_scan(&p), 118L);
	KTEST_EXPECT_LE(t, next_scan(&p), 121L);

	in6_ifa_put(ifp);
	in6_ifa_put(pifp);
	teardown(&p);
}


KTEST(addrconf_auto, advertised_prefix_forms_an_address_that_keeps_two_hours)
{
	Pair p;
	KTEST_ASSERT(t, setup(&p));
	p.idev->cnf.dad_transmits = 0;
	const u8 L = PREFIX_INFO_ONLINK, A = PREFIX_INFO_AUTOCONF;
	struct in6_addr a = autoconf_addr(&p);

	/* Not /64, or the router asks for prefix delegation: no address. */
	advertise(&p, 48, L | A, 3600, 3600);
	KTEST_EXPECT(t, !present(&p, a));
	p.idev->cnf.ra_honor_pio_pflag = 1;
	advertise(&p, 64, L | A | PREFIX_INFO_PREFERPD, 3600, 3600);
	KTEST_EXPECT(t, !present(&p, a));
	p.idev->cnf.ra_honor_pio_pflag = 0;

	advertise(&p, 64, L | A, 3 * 3600, 3600);
	struct inet6_ifaddr *ifp = find(&p, a);
	KTEST_ASSERT(t, ifp);
	KTEST_EXPECT_EQ(t, ifp->valid_lft, 3U * 3600);
	KTEST_EXPECT_EQ(t, ifp->prefered_lft, 3600U);
	KTEST_EXPECT_EQ(t, flags_of(ifp) & (IFA_F_PERMANENT | IFA_F_MANAGETEMPADDR), (u32)IFA_F_MANAGETEMPADDR);
	KTEST_EXPECT_EQ(t, (int)ifp->ifa_proto, IFAPROT_KERNEL_RA);
	struct fib6_info *rt = addrconf_get_prefix_route(&a, 64, p.a, RTF_ADDRCONF | RTF_PREFIX_RT, 0, true);
	KTEST_EXPECT(t, rt);
	if (rt) {
		KTEST_EXPECT(t, rt->fib6_flags & RTF_EXPIRES);
		fib6_info_release(rt);
	}

	/* Three hours left: a zero lifetime leaves two of them. */
	advertise(&p, 64, L | A, 0, 0);
	KTEST_EXPECT_EQ(t, ifp->valid_lft, 7200U);
	KTEST_EXPECT_EQ(t, ifp->prefered_lft, 0U);
	/* Half an hour left: a shorter lifetime leaves it as it is. */
	backdate(ifp, 7200 - 1800);
	advertise(&p, 64, L | A, 600, 0);
	KTEST_EXPECT_GE(t, ifp->valid_lft, 1799U);
	KTEST_EXPECT_LE(t, ifp->valid_lft, 1800U);
	/* A longer one is taken as given. */
	advertise(&p, 64, L | A, 5 * 3600, 3600);
	KTEST_EXPECT_EQ(t, ifp->valid_lft, 5U * 3600);
	KTEST_EXPECT_EQ(t, flags_of(ifp) & IFA_F_DEPRECATED, 0U);
	in6_ifa_put(ifp);
	teardown(&p);
}

KTEST(addrconf_auto, temporary_addresses_follow_their_prefix)
{
	Pair p;
	KTEST_ASSERT(t, setup(&p));
	p.idev->cnf.dad_transmits = 0;
	p.idev->cnf.use_tempaddr = 2;
	advertise(&p, 64, PREFIX_INFO_ONLINK | PREFIX_INFO_AUTOCONF, 3 * 86400, 2 * 86400);
	struct inet6_ifaddr *pub = find(&p, autoconf_addr(&p));
	KTEST_ASSERT(t, pub);
	KTEST_ASSERT_EQ(t, temporaries(&p), 1);

	read_lock_bh(&p.idev->lock);
	struct inet6_ifaddr *tmp = list_first_entry(&p.idev->tempaddr_list, struct inet6_ifaddr, tmp_list);
	in6_ifa_hold(tmp);
	read_unlock_bh(&p.idev->lock);
	KTEST_EXPECT(t, flags_of(tmp) & IFA_F_TEMPORARY);
	KTEST_EXPECT(t, tmp->ifpub == pub);
	KTEST_EXPECT(t, ipv6_prefix_equal(&tmp->addr, &pub->addr, 64));
	KTEST_EXPECT(t, !ipv6_addr_equal(&tmp->addr, &pub->addr));
	KTEST_EXPECT(t, !ipv6_iid_reserved(&tmp->addr));
	/* Bounded by the temporary limits, not the prefix's. */
	KTEST_EXPECT_LE(t, tmp->valid_lft, (u32)p.idev->cnf.temp_valid_lft);
	KTEST_EXPECT_LE(t, tmp->prefered_lft, (u32)p.idev->cnf.temp_prefered_lft - p.idev->desync_factor);

	/* The prefix advertised again refreshes, and makes no second one. */
	advertise(&p, 64, PREFIX_INFO_ONLINK | PREFIX_INFO_AUTOCONF, 3 * 86400, 2 * 86400);
	KTEST_EXPECT_EQ(t, temporaries(&p), 1);

	/* Deleting the public address's temporaries empties the list. */
	rtnl_lock();
	delete_tempaddrs(p.idev, pub);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, temporaries(&p), 0);
	KTEST_EXPECT_EQ(t, state_of(tmp), INET6_IFADDR_STATE_DEAD);
	in6_ifa_put(tmp);
	in6_ifa_put(pub);
	teardown(&p);
}

namespace {

/* What the solicitation timer leaves behind, read under the record's lock:
 * the timer drops that lock while it sends, so outside it a count can be
 * seen already raised while the timer is not yet armed again. */
struct RsState {
	bool pending;
	unsigned int probes;
	unsigned long interval;
	long expires_in;
};

RsState rs_state(struct inet6_dev *idev)
{
	read_lock_bh(&idev->lock);
	RsState s = {timer_pending(&idev->rs_timer), idev->rs_probes, (unsigned long)idev->rs_interval,
		     (long)(idev->rs_timer.expires - jiffies)};
	read_unlock_bh(&idev->lock);
	return s;
}

/* Fires a pending solicitation timer now, under the lock, so that no probe
 * goes out on its own while the case looks; false if none was pending. */
bool rs_fire_now(struct inet6_dev *idev, bool advertised)
{
	write_lock_bh(&idev->lock);
	bool pending = timer_pending(&idev->rs_timer);
	if (pending) {
		if (advertised)
			idev->if_flags |= IDEV_RA_RCVD;
		mod_timer(&idev->rs_timer, jiffies);
	}
	write_unlock_bh(&idev->lock);
	return pending;
}

} // namespace

/* The intervals are long enough that only the case fires the timer until
 * the last, short wait: a virtual processor the host stops for a while
 * changes nothing the case judges. */
KTEST(addrconf_auto, router_solicitations_back_off_until_the_limit_or_an_advertisement)
{
	const unsigned long first = 20 * HZ;
	const struct {
		bool advertised;
		unsigned int probes_at_end;
	} cases[] = {{false, 4}, {true, 1}};
	for (const auto &c : cases) {
		Pair p;
		KTEST_ASSERT(t, setup(&p));
		struct inet6_dev *idev = p.idev;
		idev->cnf.rtr_solicits = 3;
		idev->cnf.rtr_solicit_interval = first;
		idev->cnf.rtr_solicit_delay = HZ / 10;
		idev->cnf.dad_transmits = 0;
		/* The series the link's own start-up began with the default
		 * interval may still be armed: it is stopped, so that the
		 * pending timer waited for below is the case's. */
		write_lock_bh(&idev->lock);
		if (timer_delete(&idev->rs_timer))
			in6_dev_put(idev);
		write_unlock_bh(&idev->lock);
		/* The link-local address completes again and starts the
		 * series: one solicitation sent, the next one interval on. */
		addrconf_dad_run(idev, true);
		KTEST_ASSERT(t, wait_for([&] { return rs_state(idev).pending; }, 5000) >= 0);
		KTEST_EXPECT(t, READ_ONCE(idev->if_flags) & IDEV_RS_SENT);
		RsState s = rs_state(idev);
		KTEST_EXPECT_EQ(t, s.probes, 1u);
		KTEST_EXPECT_GE(t, s.interval, first * 9 / 10);
		KTEST_EXPECT_LE(t, s.interval, first * 11 / 10 + 1);
		KTEST_EXPECT_LE(t, s.expires_in, (long)s.interval);
		if (!c.advertised) {
			/* Each next interval is twice (1.9 to 2.1) the last,
			 * from the moment the solicitation went out. */
			for (unsigned int probe = 2; probe <= 3; probe++) {
				unsigned long before = s.interval;
				unsigned long fired = jiffies;
				KTEST_ASSERT(t, rs_fire_now(idev, false));
				KTEST_ASSERT(t, wait_for(
							[&] {
								/* Sent and armed again; the
								 * last one's short wait may
								 * already be over. */
								s = rs_state(idev);
								return s.probes > probe || (s.probes == probe && s.pending);
							},
							5000) >= 0);
				unsigned long seen = jiffies;
				KTEST_EXPECT_GE(t, s.interval, before * 19 / 10 - 1);
				KTEST_EXPECT_LE(t, s.interval, before * 21 / 10 + 1);
				if (probe < 3) {
					KTEST_EXPECT_EQ(t, s.probes, probe);
					KTEST_EXPECT_GE(t, s.expires_in, (long)(s.interval - (seen - fired)) - 1);
					KTEST_EXPECT_LE(t, s.expires_in, (long)s.interval);
				}
			}
		} else {
			/* An advertisement arrives before the timer fires: it
			 * fires, sends nothing and arms nothing. */
			KTEST_ASSERT(t, rs_fire_now(idev, true));
		}
		/* The series ends and leaves no timer behind: after the last
		 * solicitation's short wait the timer fires once more, counts
		 * past the limit and stops. */
		KTEST_EXPECT(t, wait_for(
					[&] {
						s = rs_state(idev);
						return !s.pending && s.probes == c.probes_at_end;
					},
					5000) >= 0);
		msleep(100);
		s = rs_state(idev);
		KTEST_EXPECT(t, !s.pending);
		KTEST_EXPECT_EQ(t, s.probes, c.probes_at_end);
		teardown(&p);
	}
}

namespace {

void set_up(struct net_device *dev, bool up)
{
	rtnl_lock();
	dev_change_flags(dev, up ? dev->flags | IFF_UP : dev->flags & ~IFF_UP, nullptr);
	rtnl_unlock();
}

bool has_lladdr(struct net_device *dev)
{
	struct in6_addr ll;
	return !ipv6_get_lladdr(dev, &ll, IFA_F_TENTATIVE);
}

} // namespace

KTEST(addrconf_auto, down_and_up_keep_what_they_are_told_and_renew_the_link_local)
{
	const struct {
		int all, dev;
		bool kept;
	} cases[] = {{0, 1, true}, {-1, 1, false}, {0, 0, false}};
	for (const auto &c : cases) {
		Pair p;
		KTEST_ASSERT(t, setup(&p));
		struct ipv6_devconf *all = p.net->ipv6.devconf_all;
		all->keep_addr_on_down = c.all;
		p.idev->cnf.keep_addr_on_down = c.dev;
		p.idev->cnf.dad_transmits = 0;
		KTEST_EXPECT(t, wait_for([&] { return has_lladdr(p.a); }, 2000) >= 0);

		struct in6_addr g = addr(0x2001, 0xdb8, 5, 5);
		struct inet6_ifaddr *ifp = add(&p, g, IFA_F_PERMANENT, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME, true);
		KTEST_ASSERT(t, ifp);
		KTEST_EXPECT(t, wait_for([&] { return !(flags_of(ifp) & IFA_F_TENTATIVE); }, 2000) >= 0);

		set_up(p.a, false);
		KTEST_EXPECT(t, !has_lladdr(p.a));
		KTEST_EXPECT_EQ(t, present(&p, g), c.kept);
		if (c.kept) {
			/* Kept, but checked again before it is used. */
			KTEST_EXPECT(t, flags_of(ifp) & IFA_F_TENTATIVE);
			KTEST_EXPECT_EQ(t, state_of(ifp), INET6_IFADDR_STATE_PREDAD);
		} else {
			KTEST_EXPECT_EQ(t, state_of(ifp), INET6_IFADDR_STATE_DEAD);
		}

		set_up(p.a, true);
		KTEST_EXPECT(t, wait_for([&] { return has_lladdr(p.a); }, 3000) >= 0);
		if (c.kept)
			KTEST_EXPECT(t, wait_for([&] { return !(flags_of(ifp) & IFA_F_TENTATIVE); }, 3000) >= 0);
		KTEST_EXPECT_EQ(t, present(&p, g), c.kept);
		all->keep_addr_on_down = 0;
		in6_ifa_put(ifp);
		teardown(&p);
	}
}

KTEST(addrconf_auto, an_mtu_below_the_minimum_takes_ipv6_away_until_it_grows_back)
{
	Pair p;
	KTEST_ASSERT(t, setup(&p));
	KTEST_EXPECT(t, wait_for([&] { return has_lladdr(p.a); }, 2000) >= 0);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, dev_set_mtu(p.a, 1200), 0);
	rtnl_unlock();
	KTEST_EXPECT(t, !__in6_dev_get(p.a));
	KTEST_EXPECT(t, !has_lladdr(p.a));

	rtnl_lock();
	KTEST_EXPECT_EQ(t, dev_set_mtu(p.a, 1500), 0);
	rtnl_unlock();
	struct inet6_dev *idev = __in6_dev_get(p.a);
	KTEST_ASSERT(t, idev);
	KTEST_EXPECT_EQ(t, idev->cnf.mtu6, 1500);
	KTEST_EXPECT(t, wait_for([&] { return has_lladdr(p.a); }, 3000) >= 0);
	teardown(&p);
}

} // namespace addrconf_auto_ktest
