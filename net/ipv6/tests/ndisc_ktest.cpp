// In-kernel tests of neighbour discovery with crafted messages handed to
// its receive entry on an Ethernet test device that keeps what it is
// given: the option rules, the drops of the entry checks, answers to
// solicitations, advertisements updating neighbour entries, duplicate
// probes, router advertisements configuring the host, and which
// redirects are taken.
#include <korvu/addrconf.h>
#include <korvu/bottom_half.h>
#include <korvu/delay.h>
#include <korvu/errno.h>
#include <korvu/ip6_fib.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/ndisc.h>
#include <korvu/neighbour.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/rcupdate.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>
#include <korvu/workqueue.h>
#include <uapi/korvu/if_addr.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/if_packet.h>
#include <uapi/korvu/ipv6_route.h>
#include <uapi/korvu/route.h>
#include <uapi/korvu/rtnetlink.h>

#include <initializer_list>

#include "../../ipv4/tests/ipv4_test_dev.h"

namespace ndisc_ktest {

namespace {

// packet() writes PEER_MAC as the Ethernet source of every frame it builds, while OTHER_MAC
// reaches the code under test only through link-layer options or set_neigh(). A neighbour entry
// that ends up with OTHER_MAC therefore shows that the option was used, not the frame's sender.
constexpr u8 PEER_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x20, 0x02};
constexpr u8 OTHER_MAC[6] = {0x02, 0x00, 0x00, 0x00, 0x30, 0x03};

// Bytes that are not listed stay zero, so a short list names a prefix: a6({0x20, 0x01, 0x0d, 0xb8,
// 0x55}) is 2001:db8:5500::. The list must not hold more than 16 bytes, as the index is not
// checked.
struct in6_addr a6(std::initializer_list<u8> bytes)
{
	struct in6_addr a = {};
	int i = 0;
	for (u8 b : bytes)
		a.s6_addr[i++] = b;
	return a;
}

// 2001:db8::x and fe80::x.
struct in6_addr doc(u8 x) { return a6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, x}); }
struct in6_addr ll(u8 x) { return a6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, x}); }
// ff02::1, the destination of the router advertisements and of the unsolicited neighbour
// advertisements sent to the group.
constexpr struct in6_addr all_nodes = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
// The unspecified address, which is the source of a duplicate address probe and of a host that has
// no address yet.
constexpr struct in6_addr any6 = {};

// The solicited-node group of a: ff02::1:ff00:0 with the last three bytes of a filled in. For
// doc(1) that is ff02::1:ff00:1.
struct in6_addr solicited(const struct in6_addr &a)
{
	return a6({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff, a.s6_addr[13], a.s6_addr[14], a.s6_addr[15]});
}

// A message body, built up byte by byte.
struct msg {
	// The put() functions do not check the room left, so a message with all its options must stay
	// within 256 bytes. The longest option list here, with three prefix options, takes 128. Bytes
	// past n are zero.
	u8 b[256] = {};
	unsigned int n = 0;

	msg &put(std::initializer_list<u8> l)
	{
		for (u8 v : l)
			b[n++] = v;
		return *this;
	}
	msg &put(const struct in6_addr &a)
	{
		memcpy(b + n, &a, 16);
		n += 16;
		return *this;
	}
	msg &put(const u8 *p, unsigned int len)
	{
		memcpy(b + n, p, len);
		n += len;
		return *this;
	}
	// A link-layer address option of type with mac.
	msg &lladdr(u8 type, const u8 *mac) { return put({type, 1}).put(mac, 6); }
	// Option lengths count units of 8 bytes, so 1 covers the two bytes of type and length and the
	// six bytes of the nonce.
	msg &nonce(const u8 *six) { return put({ND_OPT_NONCE, 1}).put(six, 6); }
};

// 24 bytes: the 8-byte head with type 135, then the target at offset 8. As in the other builders
// the checksum stays zero, because the messages enter at ndisc_rcv() and the tests expect them to
// be consumed like that.
msg ns(const struct in6_addr &target, u8 code = 0) { return msg().put({135, code, 0, 0, 0, 0, 0, 0}).put(target); }
// The flags go into byte 4: 0x80 says the sender is a router, 0x40 that the message answers a
// solicitation, 0x20 that its link address may override the one already known.
msg na(u8 flags, const struct in6_addr &target) { return msg().put({136, 0, 0, 0, flags, 0, 0, 0}).put(target); }
// The lifetime is in seconds, the two timers in milliseconds, all in network byte order: 1800 is
// 0x0708 and goes out as 7, 8. The flags byte also carries the router preference, 0x08 for high
// and 0 for medium. A zero hop limit or timer means that the router leaves the value open.
msg ra(u8 hop, u8 flags, u16 lifetime, u32 reach_ms, u32 retrans_ms, u8 code = 0)
{
	return msg().put({134, code, 0, 0, hop, flags, (u8)(lifetime >> 8), (u8)lifetime, (u8)(reach_ms >> 24),
			  (u8)(reach_ms >> 16), (u8)(reach_ms >> 8), (u8)reach_ms, (u8)(retrans_ms >> 24),
			  (u8)(retrans_ms >> 16), (u8)(retrans_ms >> 8), (u8)retrans_ms});
}
// 40 bytes: the better first hop at offset 8 and the destination it is meant for at offset 24. The
// test of sent redirects checks these same two offsets.
msg rd(const struct in6_addr &target, const struct in6_addr &dest)
{
	return msg().put({137, 0, 0, 0, 0, 0, 0, 0}).put(target).put(dest);
}
// The value fills the last four of the eight bytes in network byte order: 1400 is 0x0578 and
// becomes 0, 0, 5, 0x78.
msg mtu_opt(u32 mtu)
{
	return msg().put({ND_OPT_MTU, 1, 0, 0, (u8)(mtu >> 24), (u8)(mtu >> 16), (u8)(mtu >> 8), (u8)mtu});
}

// The left side is taken by value, so the sum is a new message and both operands stay as they
// were. That lets one option be used several times in a sum, as the prefix option is in the parser
// test.
msg operator+(msg a, const msg &b) { return a.put(b.b, b.n); }

// The message as the IPv6 receive path hands it on: behind an Ethernet
// and an IPv6 header, data and transport header at the message.
struct sk_buff *packet(struct net_device *dev, const struct in6_addr &saddr, const struct in6_addr &daddr,
		       const msg &m, u8 hop_limit = 255, u8 pkt_type = PACKET_HOST)
{
	// Of the 128 spare bytes 64 are reserved in front of the Ethernet header and 64 stay free
	// behind the message.
	struct sk_buff *skb = alloc_skb(128 + 14 + 40 + m.n, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	// Each skb_reset_*_header() records where data stands now. It has to run when data is at the
	// start of its header, after the pull over the previous one, or the code under test would read
	// addresses and types from the wrong bytes.
	skb_reset_mac_header(skb);
	auto *eh = (struct ethhdr *)skb_put(skb, sizeof(struct ethhdr));
	memcpy(eh->h_dest, dev->dev_addr, ETH_ALEN);
	memcpy(eh->h_source, PEER_MAC, ETH_ALEN);
	eh->h_proto = htons(ETH_P_IPV6);
	// The pull only moves data forward. The Ethernet header stays in the buffer and can still be
	// found through the recorded mac header.
	skb_pull(skb, sizeof(struct ethhdr));
	skb_reset_network_header(skb);
	auto *hdr = (struct ipv6hdr *)skb_put(skb, sizeof(struct ipv6hdr));
	memset(hdr, 0, sizeof(*hdr));
	hdr->version = 6;
	hdr->payload_len = htons((u16)m.n);
	hdr->nexthdr = NEXTHDR_ICMP;
	hdr->hop_limit = hop_limit;
	hdr->saddr = saddr;
	hdr->daddr = daddr;
	skb_pull(skb, sizeof(struct ipv6hdr));
	skb_reset_transport_header(skb);
	memcpy(skb_put(skb, m.n), m.b, m.n);
	skb->protocol = htons(ETH_P_IPV6);
	skb->dev = dev;
	skb->skb_iif = dev->ifindex;
	skb->pkt_type = pkt_type;
	return skb;
}

// Runs ndisc_rcv() as the receive path would, inside an RCU read section with bottom halves off.
// The packet is used up whatever the result, so callers must not touch it afterwards and have only
// the returned reason to go by.
enum skb_drop_reason receive(struct sk_buff *skb)
{
	rcu_read_lock();
	local_bh_disable();
	enum skb_drop_reason r = ndisc_rcv(skb);
	local_bh_enable();
	rcu_read_unlock();
	// Both branches drop the reference. They differ in that kfree_skb() reports the packet as
	// dropped and consume_skb() as handled normally.
	if (r == SKB_CONSUMED)
		consume_skb(skb);
	else
		kfree_skb(skb);
	return r;
}

// What a sent neighbour-discovery frame says.
struct sent {
	// As long as found is false the members without an initialiser hold nothing meaningful, so
	// callers must test it before they look at the rest.
	bool found = false;
	u8 dst_mac[6];
	u8 hop_limit;
	struct in6_addr saddr, daddr;
	// The ICMPv6 message from its type byte on, without the Ethernet and IPv6 headers: body[1] is
	// the code, body[4] the flags of an advertisement, and a target starts at body + 8.
	u8 body[256];
	unsigned int len;
	bool csum_ok;
};

// The next frame dev was given that carries ICMPv6 type (and, for
// messages with one, target); frames of other kinds are passed over.
sent take(struct net_device *dev, u8 type, const struct in6_addr *target = nullptr)
{
	// Polls the device's queue every 10 ms, 51 times, so a caller expecting silence waits a little
	// over half a second. Frames that do not match are freed on the way and are lost to later
	// calls, so messages of different types must be asked for in the order they were sent.
	sent s;
	for (int waited = 0; waited <= 500; waited += 10) {
		struct sk_buff *skb;
		while ((skb = ipv4_test_dev::take(dev))) {
			u8 frame[14 + 40 + 256];
			// At most 310 bytes are looked at. A longer frame is cut there, and len and the
			// checksum then cover only the part that was kept.
			unsigned int n = skb->len < sizeof(frame) ? skb->len : sizeof(frame);
			bool copied = !skb_copy_bits(skb, 0, frame, (int)n);
			kfree_skb(skb);
			// Offsets into the frame: the EtherType 0x86dd at 12, the IPv6 next header 58 (ICMPv6)
			// at 20 and the ICMPv6 type at 54. The length test comes before the bytes are read, so
			// a frame below 62 bytes is passed over without use of unfilled bytes.
			if (!copied || n < 14 + 40 + 8 || frame[12] != 0x86 || frame[13] != 0xdd || frame[14 + 6] != 58 ||
			    frame[14 + 40] != type)
				continue;
			// The target lies 8 bytes into the message and is 16 long, so a message under 24 bytes
			// cannot match.
			if (target && (n < 14 + 40 + 24 || memcmp(frame + 14 + 40 + 8, target, 16)))
				continue;
			s.found = true;
			memcpy(s.dst_mac, frame, 6);
			s.hop_limit = frame[14 + 7];
			memcpy(&s.saddr, frame + 14 + 8, 16);
			memcpy(&s.daddr, frame + 14 + 24, 16);
			s.len = n - 14 - 40;
			memcpy(s.body, frame + 14 + 40, s.len);
			// The sum runs over the whole message with its checksum field in place, plus the
			// pseudo header. For a correct checksum that folds to 0.
			s.csum_ok = csum_ipv6_magic(&s.saddr, &s.daddr, s.len, NEXTHDR_ICMP,
						    csum_partial(s.body, (int)s.len, 0)) == 0;
			return s;
		}
		msleep(10);
	}
	return s;
}

sent take(struct net_device *dev, u8 type, const struct in6_addr &target) { return take(dev, type, &target); }

// The next one of type sent from saddr (address configuration may send
// its own).
sent take_from(struct net_device *dev, u8 type, const struct in6_addr &saddr)
{
	// Each pass takes at least one frame off the queue or finds none within the wait of take(), so
	// the loop ends once the device falls silent. The result then has found false.
	for (;;) {
		sent s = take(dev, type);
		if (!s.found || ipv6_addr_equal(&s.saddr, &saddr))
			return s;
	}
}

// Throws away only what is queued at this moment and does not wait for frames still to come.
void drain(struct net_device *dev)
{
	struct sk_buff *skb;
	while ((skb = ipv4_test_dev::take(dev)))
		kfree_skb(skb);
}

// The Ethernet test device with an IPv6 record: the one address
// configuration gave it, or one of the test's own. Its settings are put
// back as found.
struct env {
	struct ktest *t;
	struct net_device *dev = nullptr;
	// The fixture holds one reference to it, taken by in6_dev_get() or counted in by attach(),
	// which the destructor gives back.
	struct inet6_dev *idev = nullptr;
	// Set by attach(). It tells the destructor to unpublish the record and to drop the device's
	// reference too, which it must not do for a record that address configuration made.
	bool own_idev = false;
	// The settings before the constructor changed them. Tests may alter idev->cnf freely since the
	// destructor copies this back, but values in nd_parms are not covered.
	struct ipv6_devconf saved = {};
	// Becomes true only after every step has succeeded. A test asserts it first, as dev or idev
	// may be null otherwise.
	bool ok = false;

	explicit env(struct ktest *test) : t(test)
	{
		dev = ipv4_test_dev::create();
		KTEST_EXPECT(t, dev != nullptr);
		if (!dev)
			return;
		idev = in6_dev_get(dev);
		if (!idev)
			idev = attach();
		KTEST_EXPECT(t, idev != nullptr);
		if (!idev)
			return;
		// Has to come before the assignments below, which would otherwise be saved as the original
		// settings.
		saved = idev->cnf;
		// A host that takes advertisements, as by default.
		idev->cnf.forwarding = 0;
		idev->cnf.accept_ra = 1;
		idev->cnf.accept_ra_defrtr = 1;
		idev->cnf.accept_ra_pinfo = 1;
		idev->cnf.accept_ra_rtr_pref = 1;
		idev->cnf.accept_ra_mtu = 1;
		idev->cnf.accept_ra_from_local = 0;
		idev->cnf.accept_ra_min_lft = 0;
		idev->cnf.accept_ra_min_hop_limit = 1;
		// The router advertisement test looks for this number as the metric of the default route.
		idev->cnf.ra_defrtr_metric = 1024;
		idev->cnf.accept_redirects = 1;
		// With this set a message that was reassembled from fragments is refused, which the last
		// part of the entry check test relies on.
		idev->cnf.suppress_frag_ndisc = 1;
		idev->cnf.drop_unsolicited_na = 0;
		idev->cnf.accept_untracked_na = 0;
		idev->cnf.force_tllao = 0;
		idev->cnf.proxy_ndp = 0;
		ok = true;
	}

	// Builds a minimal IPv6 record for a device that got none: zeroed memory, the lock and lists
	// set up, and the few settings the tests read. Returns null if the memory is missing, which
	// the constructor reports.
	struct inet6_dev *attach()
	{
		auto *id = (struct inet6_dev *)kzalloc(sizeof(struct inet6_dev), GFP_KERNEL);
		if (!id)
			return nullptr;
		id->dev = dev;
		dev_hold(dev);
		rwlock_init(&id->lock);
		INIT_LIST_HEAD(&id->addr_list);
		INIT_LIST_HEAD(&id->tempaddr_list);
		refcount_set(&id->refcnt, 2); // the device's and the fixture's
		id->cnf.mtu6 = (s32)dev->mtu;
		id->cnf.hop_limit = 64;
		id->cnf.ndisc_evict_nocarrier = 1;
		// Needed for the neighbour timers, which router advertisements and the sysctl test change.
		// The destructor copes with a failed allocation by checking for null before the release.
		id->nd_parms = neigh_parms_alloc(dev, &nd_tbl);
		own_idev = true;
		// Published last, so that a reader who finds the record through dev->ip6_ptr sees it fully
		// set up.
		rcu_assign_pointer(dev->ip6_ptr, id);
		return id;
	}

	// Undoes the constructor in reverse. It also runs after a constructor that stopped halfway, so
	// idev and dev are each checked first.
	~env()
	{
		if (idev) {
			// The entries go first, while the device's neighbour parameters still exist.
			neigh_ifdown(&nd_tbl, dev);
			idev->cnf = saved;
			if (own_idev) {
				RCU_INIT_POINTER(dev->ip6_ptr, nullptr);
				// Readers may have picked up the pointer just before it was cleared. The
				// parameters and the device's reference are let go only after those read sections
				// have ended.
				synchronize_rcu();
				if (idev->nd_parms)
					neigh_parms_release(&nd_tbl, idev->nd_parms);
				idev->dead = 1;
				in6_dev_put(idev);
			}
			// The fixture's own reference, given back in both cases. For a record from attach() it
			// is the second of the two counted there.
			in6_dev_put(idev);
		}
		if (dev) {
			drain(dev);
			ipv4_test_dev::destroy(dev);
		}
	}

	// addr/64 on the device, already checked (or, with flags, not yet).
	struct inet6_ifaddr *add(const struct in6_addr &addr, u32 flags = IFA_F_NODAD | IFA_F_PERMANENT)
	{
		struct ifa6_config cfg = {};
		cfg.pfx = &addr;
		cfg.plen = 64;
		cfg.ifa_flags = flags;
		cfg.valid_lft = INFINITY_LIFE_TIME;
		cfg.preferred_lft = INFINITY_LIFE_TIME;
		// The scope is taken from the address itself, so link-local addresses such as ll(0x41) and
		// documentation addresses can both be added through here.
		cfg.scope = (u16)(ipv6_addr_type(&addr) & IPV6_ADDR_SCOPE_MASK);
		// Adding and deleting addresses is done under the RTNL lock, here and in del(). The lock
		// is taken inside, so callers must not hold it already.
		rtnl_lock();
		struct inet6_ifaddr *ifp = ipv6_add_addr(idev, &cfg, true, nullptr);
		rtnl_unlock();
		KTEST_EXPECT(t, !IS_ERR(ifp));
		return IS_ERR(ifp) ? nullptr : ifp;
	}
	void del(struct inet6_ifaddr *ifp)
	{
		if (!ifp)
			return;
		rtnl_lock();
		ipv6_del_addr(ifp);
		rtnl_unlock();
	}

	// Looks up without creating. A found entry comes with a reference, which the caller gives back
	// with neigh_release().
	struct neighbour *neigh(const struct in6_addr &a) { return neigh_lookup(&nd_tbl, &a, dev); }
	// An entry for a in state, with mac when given.
	void set_neigh(const struct in6_addr &a, u8 state, const u8 *mac, bool router = false)
	{
		// The last argument 1 creates the entry if there is none.
		struct neighbour *n = __neigh_lookup(&nd_tbl, &a, dev, 1);
		KTEST_ASSERT(t, n != nullptr);
		// OVERRIDE lets mac replace an address already stored, and OVERRIDE_ISROUTER makes the
		// router mark follow the argument, so false also clears a mark left from before.
		neigh_update(n, mac, state,
			     NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE_ISROUTER |
				     (router ? NEIGH_UPDATE_F_ISROUTER : 0),
			     0);
		neigh_release(n);
	}

	// A copy would restore the settings and destroy the device a second time.
	env(const env &) = delete;
	env &operator=(const env &) = delete;
};

} // namespace

KTEST(ndisc, options_are_filed_by_type_or_the_list_is_refused)
{
	env e(t);
	KTEST_ASSERT(t, e.ok);
	const u8 mac1[6] = {1, 2, 3, 4, 5, 6}, mac2[6] = {6, 5, 4, 3, 2, 1};
	const u8 zeros[30] = {};
	// Length 4 stands for 32 bytes: the two bytes of type and length and 30 zeros. The parser goes
	// by type and length here, so the prefix contents do not matter.
	msg pi = msg().put({ND_OPT_PREFIX_INFO, 4}).put(zeros, 30);
	msg ri = msg().put({ND_OPT_ROUTE_INFO, 1, 0, 0, 0, 0, 0, 0});
	msg rdnss = msg().put({ND_OPT_RDNSS, 1, 0, 0, 0, 0, 0, 0});
	msg unknown = msg().put({200, 1, 0, 0, 0, 0, 0, 0});

	struct ndisc_options o;
	// Two source options: the first counts.
	msg two = msg().lladdr(ND_OPT_SOURCE_LL_ADDR, mac1).lladdr(ND_OPT_SOURCE_LL_ADDR, mac2);
	KTEST_ASSERT(t, ndisc_parse_options(e.dev, two.b, (int)two.n, &o) == &o);
	// The parsed options are pointers into the message and not copies, so the message has to
	// outlive them. The first option starts the buffer, hence the comparison with two.b.
	KTEST_EXPECT(t, (u8 *)o.nd_opts_src_lladdr == two.b);
	KTEST_EXPECT(t, !o.nd_opts_tgt_lladdr && !o.nd_useropts);

	// Three prefixes among others: first in its slot, last at the end,
	// all of them and the DNS option user options; unknown ones skipped.
	msg many = pi + ri + pi + unknown + rdnss + ri + pi;
	// The prefix options start at 0, 40 and 96: 32 bytes of prefix and 8 of route come before the
	// second, then another 32 and three options of 8 before the third. The last route option sits
	// right before that, at 88.
	unsigned int pi_at[3] = {0, 32 + 8, 32 + 8 + 32 + 8 + 8 + 8};
	KTEST_ASSERT(t, ndisc_parse_options(e.dev, many.b, (int)many.n, &o) == &o);
	KTEST_EXPECT(t, (u8 *)o.nd_opts_pi == many.b + pi_at[0]);
	KTEST_EXPECT(t, (u8 *)o.nd_opts_pi_end == many.b + pi_at[2]);
	KTEST_EXPECT(t, (u8 *)o.nd_opts_ri == many.b + 32);
	KTEST_EXPECT(t, (u8 *)o.nd_opts_ri_end == many.b + pi_at[2] - 8);
	KTEST_EXPECT(t, (u8 *)o.nd_useropts == many.b + pi_at[0]);
	KTEST_EXPECT(t, (u8 *)o.nd_useropts_end == many.b + pi_at[2]);
	KTEST_EXPECT(t, !o.nd_opt_array[ND_OPT_MTU] && !o.nd_opts_src_lladdr);
	// Stepping from the first prefix meets each of them once.
	int steps = 0;
	// ndisc_next_option() goes from one option to the next of the same type, up to the end
	// pointer. The check of steps comes first in the expectation, so a walk that runs too long
	// fails without reading past pi_at.
	for (struct nd_opt_hdr *p = o.nd_opts_pi; p; p = ndisc_next_option(p, o.nd_opts_pi_end)) {
		KTEST_EXPECT(t, steps < 3 && (u8 *)p == many.b + pi_at[steps]);
		steps++;
	}
	KTEST_EXPECT_EQ(t, steps, 3);

	struct bad_case {
		const char *what;
		msg m;
		// Handed to the parser in place of the message's own length, which allows a negative one
		// and a cut in the middle of an option: 15 bytes hold one option of 8 and only 7 of the
		// next.
		int len;
	} bad[] = {
		{"last option of length 0", msg().lladdr(1, mac1).put({ND_OPT_MTU, 0, 0, 0, 0, 0, 0, 0}), 16},
		{"overruns the message by one byte", msg().lladdr(1, mac1).put({ND_OPT_MTU, 1, 0, 0, 0, 0, 0}), 15},
		{"a single byte left", msg().lladdr(1, mac1).put({5}), 9},
		{"negative length", msg().lladdr(1, mac1), -1},
	};
	for (auto &c : bad) {
		KTEST_EXPECT(t, ndisc_parse_options(e.dev, c.m.b, c.len, &o) == nullptr);
		if (ndisc_parse_options(e.dev, c.m.b, c.len, &o))
			pr_info("ndisc test: accepted: %s\n", c.what);
	}
	// An empty option list is valid and differs from a refused one, which gives null.
	KTEST_EXPECT(t, ndisc_parse_options(e.dev, two.b, 0, &o) == &o);
}

KTEST(ndisc, multicast_groups_map_to_link_addresses)
{
	env e(t);
	KTEST_ASSERT(t, e.ok);
	char buf[MAX_ADDR_LEN] = {};
	const struct in6_addr group = a6({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff, 0, 0, 1});
	KTEST_EXPECT_EQ(t, ndisc_mc_map(&group, buf, e.dev, 0), 0);
	// 33:33 followed by the last four bytes of the group, here ff 00 00 01.
	const u8 want[6] = {0x33, 0x33, 0xff, 0x00, 0x00, 0x01};
	KTEST_EXPECT_EQ(t, memcmp(buf, want, 6), 0);
	// Other link types have no mapping unless the broadcast will do.
	struct net_device *lo = init_net.loopback_dev;
	// The last argument decides what happens on a link type without a mapping: 0 gives -EINVAL, 1
	// accepts the link's broadcast address.
	KTEST_EXPECT_EQ(t, ndisc_mc_map(&group, buf, lo, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, ndisc_mc_map(&group, buf, lo, 1), 0);

	// A multicast neighbour needs no resolution.
	struct neighbour *n = __neigh_lookup(&nd_tbl, &group, e.dev, 1);
	KTEST_ASSERT(t, n != nullptr);
	// The entry is complete as soon as it is created: the mapped address is filled in and the
	// state NOARP means no solicitation will be sent for it.
	KTEST_EXPECT_EQ(t, n->nud_state, NUD_NOARP);
	KTEST_EXPECT_EQ(t, memcmp(n->ha, want, 6), 0);
	neigh_release(n);
}

KTEST(ndisc, entry_checks_drop_with_their_reasons)
{
	env e(t);
	KTEST_ASSERT(t, e.ok);
	// The solicited address is really on the device, so most solicitations below would be answered
	// but for the one thing wrong with them.
	struct inet6_ifaddr *ifp = e.add(doc(1));
	KTEST_ASSERT(t, ifp != nullptr);
	// Length 2 makes this a well-formed option of 16 bytes, but an Ethernet address needs one of
	// 8. The list itself parses, and the refusal comes later with a different reason than for an
	// option of length 0.
	const u8 bad_len_opt[16] = {ND_OPT_SOURCE_LL_ADDR, 2, 1, 2, 3, 4, 5, 6};

	// Each case breaks a single rule and keeps the others, so the reason can be tied to one check.
	// The hop limit must be 255 because forwarding lowers it: a smaller value means the message
	// may have come from beyond the link.
	struct drop_case {
		const char *what;
		struct in6_addr saddr, daddr;
		msg m;
		u8 hop_limit;
		enum skb_drop_reason reason;
	} cases[] = {
		{"hop limit 254", doc(2), doc(1), ns(doc(1)), 254, SKB_DROP_REASON_IPV6_NDISC_HOP_LIMIT},
		{"code 1", doc(2), doc(1), ns(doc(1), 1), 255, SKB_DROP_REASON_IPV6_NDISC_BAD_CODE},
		{"advertisement with code 1", ll(1), all_nodes, ra(64, 0, 1800, 0, 0, 1), 255,
		 SKB_DROP_REASON_IPV6_NDISC_BAD_CODE},
		{"another type", doc(2), doc(1), msg().put({140, 0, 0, 0, 0, 0, 0, 0}), 255,
		 SKB_DROP_REASON_NOT_SPECIFIED},
		{"solicitation cut short", doc(2), doc(1), msg().put({135, 0, 0, 0, 0, 0, 0, 0}), 255,
		 SKB_DROP_REASON_PKT_TOO_SMALL},
		{"option of length 0", doc(2), doc(1), ns(doc(1)) + msg().put({1, 0, 0, 0, 0, 0, 0, 0}), 255,
		 SKB_DROP_REASON_IPV6_NDISC_BAD_OPTIONS},
		{"link option of the wrong size", doc(2), doc(1), ns(doc(1)) + msg().put(bad_len_opt, 16), 255,
		 SKB_DROP_REASON_NOT_SPECIFIED},
		{"multicast target", doc(2), doc(1), ns(all_nodes), 255, SKB_DROP_REASON_NOT_SPECIFIED},
		{"probe not to the solicited-node group", any6, doc(1), ns(doc(1)), 255, SKB_DROP_REASON_NOT_SPECIFIED},
		{"solicitation for another host", doc(2), solicited(doc(9)), ns(doc(9)), 255,
		 SKB_DROP_REASON_IPV6_NDISC_NS_OTHERHOST},
		{"advertisement from a global source", doc(2), all_nodes, ra(64, 0, 1800, 0, 0), 255,
		 SKB_DROP_REASON_NOT_SPECIFIED},
		{"solicited advertisement to a group", doc(2), all_nodes, na(0x40, doc(7)), 255,
		 SKB_DROP_REASON_NOT_SPECIFIED},
	};
	// Every case has to wait until take() gives up, so the twelve of them last about six seconds.
	for (auto &c : cases) {
		drain(e.dev);
		struct sk_buff *skb = packet(e.dev, c.saddr, c.daddr, c.m, c.hop_limit);
		KTEST_ASSERT(t, skb != nullptr);
		enum skb_drop_reason r = receive(skb);
		KTEST_EXPECT_EQ(t, (int)r, (int)c.reason);
		if (r != c.reason)
			pr_info("ndisc test: case %s\n", c.what);
		// Nothing is answered to a dropped message.
		KTEST_EXPECT(t, !take(e.dev, NDISC_NEIGHBOUR_ADVERTISEMENT, doc(1)).found);
	}
	// A refused message must not teach the host its sender either, even where it carried a
	// link-layer option.
	KTEST_EXPECT(t, !e.neigh(doc(2)));

	// A reassembled message is refused while the device says so.
	struct sk_buff *skb = packet(e.dev, doc(2), doc(1), ns(doc(1)));
	KTEST_ASSERT(t, skb != nullptr);
	// The IPv6 control block of the packet is marked as reassembly would leave it. The message is
	// otherwise the valid solicitation for doc(1).
	IP6CB(skb)->flags |= IP6SKB_FRAGMENTED;
	KTEST_EXPECT_EQ(t, (int)receive(skb), (int)SKB_DROP_REASON_IPV6_NDISC_FRAG);
	e.del(ifp);
}

KTEST(ndisc, solicitation_for_our_address_is_answered)
{
	env e(t);
	KTEST_ASSERT(t, e.ok);
	const struct in6_addr ours = doc(1);
	struct inet6_ifaddr *ifp = e.add(ours);
	KTEST_ASSERT(t, ifp != nullptr);
	drain(e.dev);

	// The two askers differ, so the second case has to create a neighbour entry of its own. A
	// multicast question is answered with override and the link address (0x60, 32 bytes). A
	// unicast one shows that the asker knows the address already, and gets 0x40 and 24 bytes.
	struct answer_case {
		const char *what;
		struct in6_addr from, to;
		bool with_option;
		u8 flags;	 // of the answer
		bool target_opt; // the answer carries the device's address
	} cases[] = {
		{"multicast, with the asker's address", doc(2), solicited(doc(1)), true, 0x40 | 0x20, true},
		{"unicast, with the asker's address", doc(3), doc(1), true, 0x40, false},
	};
	for (auto &c : cases) {
		msg m = ns(doc(1));
		if (c.with_option)
			m = m + msg().lladdr(ND_OPT_SOURCE_LL_ADDR, PEER_MAC);
		KTEST_EXPECT_EQ(t, (int)receive(packet(e.dev, c.from, c.to, m)), (int)SKB_CONSUMED);
		sent s = take(e.dev, NDISC_NEIGHBOUR_ADVERTISEMENT, doc(1));
		KTEST_EXPECT(t, s.found);
		if (!s.found) {
			pr_info("ndisc test: no answer: %s\n", c.what);
			continue;
		}
		KTEST_EXPECT(t, ipv6_addr_equal(&s.daddr, &c.from));
		KTEST_EXPECT(t, ipv6_addr_equal(&s.saddr, &ours));
		// The answer can only go to this address if the asker's entry was filled from the
		// solicitation before the answer was sent.
		KTEST_EXPECT_EQ(t, memcmp(s.dst_mac, PEER_MAC, 6), 0);
		KTEST_EXPECT_EQ(t, s.hop_limit, 255);
		KTEST_EXPECT(t, s.csum_ok);
		KTEST_EXPECT_EQ(t, s.body[1], 0);
		KTEST_EXPECT_EQ(t, s.body[4], c.flags);
		KTEST_EXPECT_EQ(t, s.len, c.target_opt ? 32U : 24U);
		if (c.target_opt && s.len == 32) {
			// The option follows the 8-byte head and the 16-byte target: type at 24, length in
			// units of 8 at 25, the address from 26 to 31.
			KTEST_EXPECT_EQ(t, s.body[24], ND_OPT_TARGET_LL_ADDR);
			KTEST_EXPECT_EQ(t, s.body[25], 1);
			KTEST_EXPECT_EQ(t, memcmp(s.body + 26, e.dev->dev_addr, 6), 0);
		}
		// The asker is now known, stale until confirmed.
		struct neighbour *n = e.neigh(c.from);
		KTEST_EXPECT(t, n != nullptr);
		if (n) {
			// The entry is created stale, but sending the answer through it starts its
			// confirmation, so by now it may have moved on to DELAY or PROBE.
			KTEST_EXPECT(t, n->nud_state & (NUD_STALE | NUD_DELAY | NUD_PROBE));
			KTEST_EXPECT_EQ(t, memcmp(n->ha, PEER_MAC, 6), 0);
			neigh_release(n);
		}
	}

	// An address still being checked answers nobody.
	struct inet6_ifaddr *tentative = e.add(doc(5), IFA_F_TENTATIVE | IFA_F_PERMANENT);
	KTEST_ASSERT(t, tentative != nullptr);
	msg m = ns(doc(5)) + msg().lladdr(ND_OPT_SOURCE_LL_ADDR, PEER_MAC);
	KTEST_EXPECT(t, receive(packet(e.dev, doc(2), solicited(doc(5)), m)) != SKB_CONSUMED);
	KTEST_EXPECT(t, !take(e.dev, NDISC_NEIGHBOUR_ADVERTISEMENT, doc(5)).found);
	e.del(tentative);
	e.del(ifp);
}

KTEST(ndisc, probe_for_a_tentative_address_fails_it_unless_it_is_our_own)
{
	env e(t);
	KTEST_ASSERT(t, e.ok);
	// While an address is being checked, a solicitation for it from the unspecified address means
	// that another node wants it too. The nonce tells that apart from the device's own probe
	// coming back from the link.
	struct probe_case {
		const char *what;
		bool with_nonce;
		bool own_nonce;
		bool fails;
	} cases[] = {
		{"our own probe, looped back", true, true, false},
		{"another node's probe with another nonce", true, false, true},
		{"another node's probe without nonce", false, false, true},
	};
	for (auto &c : cases) {
		struct inet6_ifaddr *ifp = e.add(doc(1), IFA_F_TENTATIVE | IFA_F_PERMANENT);
		KTEST_ASSERT(t, ifp != nullptr);
		// Puts the address in the middle of its check by hand, with a known nonce, instead of
		// waiting for a real probe to be sent. Both fields change under the address's lock.
		spin_lock_bh(&ifp->lock);
		ifp->state = INET6_IFADDR_STATE_DAD;
		ifp->dad_nonce = 0x0000a1b2c3d4e5f6ULL;
		spin_unlock_bh(&ifp->lock);
		u8 nonce[6];
		// Only the first six bytes in memory travel in the option. Inverting one of them below is
		// enough to make the nonce a foreign one.
		memcpy(nonce, &ifp->dad_nonce, 6);
		if (!c.own_nonce)
			nonce[0] ^= 0xff;
		msg m = ns(doc(1));
		if (c.with_nonce)
			m = m.nonce(nonce);
		receive(packet(e.dev, any6, solicited(doc(1)), m));
		// A failure is finished by the address's DAD work, which passes
		// through POSTDAD before it marks the address failed.
		flush_delayed_work(&ifp->dad_work);
		// Either sign counts as failure, since the final state and the flag are both ways in which
		// the finished work can show it.
		bool failed = ifp->state == INET6_IFADDR_STATE_ERRDAD || (ifp->flags & IFA_F_DADFAILED);
		KTEST_EXPECT_EQ(t, failed, c.fails);
		if (failed != c.fails)
			pr_info("ndisc test: case %s\n", c.what);
		// Nobody is told about an address not yet the device's.
		KTEST_EXPECT(t, !take(e.dev, NDISC_NEIGHBOUR_ADVERTISEMENT, doc(1)).found);
		// The address is removed so that the next case can add doc(1) again as a fresh tentative
		// one.
		e.del(ifp);
	}

	// Someone else's advertisement for it fails it as well.
	struct inet6_ifaddr *ifp = e.add(doc(1), IFA_F_TENTATIVE | IFA_F_PERMANENT);
	KTEST_ASSERT(t, ifp != nullptr);
	spin_lock_bh(&ifp->lock);
	ifp->state = INET6_IFADDR_STATE_DAD;
	spin_unlock_bh(&ifp->lock);
	receive(packet(e.dev, doc(1), all_nodes, na(0x20, doc(1)) + msg().lladdr(ND_OPT_TARGET_LL_ADDR, PEER_MAC)));
	flush_delayed_work(&ifp->dad_work);
	KTEST_EXPECT(t, ifp->state == INET6_IFADDR_STATE_ERRDAD || (ifp->flags & IFA_F_DADFAILED));
	e.del(ifp);
}

KTEST(ndisc, advertisement_updates_the_neighbour_entry)
{
	env e(t);
	KTEST_ASSERT(t, e.ok);
	// Entries that start out with an address have PEER_MAC and the option always offers OTHER_MAC,
	// so mac_after shows which side won. Without the override flag a differing address is not
	// taken over, but it casts doubt on the entry, which goes from REACHABLE to STALE.
	struct na_case {
		const char *what;
		u8 before;	   // 0: no entry
		bool was_router;
		bool forwarding;   // this host
		int untracked;	   // accept_untracked_na
		u8 flags;	   // of the advertisement
		bool with_option;
		bool consumed;
		u8 after;	   // 0: still no entry
		const u8 *mac_after;
		bool router_after;
	} cases[] = {
		{"solicited answer resolves", NUD_INCOMPLETE, false, false, 0, 0x40, true, true, NUD_REACHABLE,
		 OTHER_MAC, false},
		{"override replaces the address", NUD_REACHABLE, false, false, 0, 0x40 | 0x20, true, true,
		 NUD_REACHABLE, OTHER_MAC, false},
		{"no override keeps the address, goes stale", NUD_REACHABLE, false, false, 0, 0x40, true, true,
		 NUD_STALE, PEER_MAC, false},
		{"unsolicited with override: stale, new address", NUD_REACHABLE, false, false, 0, 0x20, true, true,
		 NUD_STALE, OTHER_MAC, false},
		{"router flag sets the router mark", NUD_STALE, false, false, 0, 0x80 | 0x20, true, true, NUD_STALE,
		 OTHER_MAC, true},
		{"a former router becomes a host", NUD_STALE, true, false, 0, 0x20, true, true, NUD_STALE, OTHER_MAC,
		 false},
		{"unsolicited creates nothing on a host", 0, false, false, 1, 0x20, true, false, 0, nullptr, false},
		{"nor on a router that tracks", 0, false, true, 0, 0x20, true, false, 0, nullptr, false},
		{"a router may learn one", 0, false, true, 1, 0x20, true, true, NUD_STALE, OTHER_MAC, false},
		{"failed entries stay failed", NUD_FAILED, false, false, 0, 0x40 | 0x20, true, false, NUD_FAILED,
		 nullptr, false},
	};
	const struct in6_addr target = doc(7);
	for (auto &c : cases) {
		// Starts each case without entries for the device, so nothing carries over from the one
		// before.
		neigh_ifdown(&nd_tbl, e.dev);
		e.idev->cnf.forwarding = c.forwarding;
		e.idev->cnf.accept_untracked_na = c.untracked;
		// INCOMPLETE and FAILED are not among the NUD_VALID states and have no link address, so
		// none is given for them.
		if (c.before)
			e.set_neigh(target, c.before, (c.before & NUD_VALID) ? PEER_MAC : nullptr, c.was_router);
		msg m = na(c.flags, target);
		if (c.with_option)
			m = m + msg().lladdr(ND_OPT_TARGET_LL_ADDR, OTHER_MAC);
		enum skb_drop_reason r = receive(packet(e.dev, target, doc(1), m));
		KTEST_EXPECT_EQ(t, r == SKB_CONSUMED, c.consumed);
		struct neighbour *n = e.neigh(target);
		KTEST_EXPECT_EQ(t, n != nullptr, c.after != 0);
		if (n) {
			KTEST_EXPECT_EQ(t, n->nud_state, c.after);
			// A null mac_after means that the address is not judged, as for the failed entry,
			// which never had one.
			if (c.mac_after)
				KTEST_EXPECT_EQ(t, memcmp(n->ha, c.mac_after, 6), 0);
			// The double negation turns the flag bit into 0 or 1 so that it compares with the
			// bool.
			KTEST_EXPECT_EQ(t, !!(n->flags & NTF_ROUTER), c.router_after);
			if (n->nud_state != c.after)
				pr_info("ndisc test: case %s\n", c.what);
			neigh_release(n);
		}
	}
}

KTEST(ndisc, proxied_target_broadcast_is_answered_later)
{
	env e(t);
	KTEST_ASSERT(t, e.ok);
	struct net *net = dev_net(e.dev);
	const struct in6_addr proxied = doc(50);
	// Answering for another host takes all three: forwarding, proxy_ndp on the device and a proxy
	// entry for the target.
	e.idev->cnf.forwarding = 1;
	e.idev->cnf.proxy_ndp = 1;
	rtnl_lock();
	struct pneigh_entry *pn = pneigh_lookup(&nd_tbl, net, &proxied, e.dev, 1);
	rtnl_unlock();
	KTEST_ASSERT(t, pn != nullptr);
	msg m = ns(proxied) + msg().lladdr(ND_OPT_SOURCE_LL_ADDR, PEER_MAC);

	// Heard as a link broadcast: put off, once, for the proxy delay.
	u32 queued = skb_queue_len(&nd_tbl.proxy_queue);
	enum skb_drop_reason r = receive(packet(e.dev, doc(2), solicited(proxied), m, 255, PACKET_BROADCAST));
	// The packet counts as not consumed for now and nothing is learnt from it yet. Both follow
	// when the proxy timer hands it in again.
	KTEST_EXPECT(t, r != SKB_CONSUMED);
	KTEST_EXPECT_EQ(t, skb_queue_len(&nd_tbl.proxy_queue), queued + 1);
	KTEST_EXPECT(t, !e.neigh(doc(2)));
	// Back from the queue it is handled: the asker becomes known. The
	// timer takes the packet off the queue before it handles it, both under
	// the queue's lock, so the length is read under that lock: once it has
	// dropped, the handling has ended too.
	u32 left = queued + 1;
	for (int waited = 0; waited < 3000; waited += 20) {
		{
			// The inner braces end the guard before msleep(), as sleeping is not allowed with a
			// spinlock held.
			Guard<spinlock_t, Bh> g(&nd_tbl.proxy_queue.lock);
			left = skb_queue_len(&nd_tbl.proxy_queue);
		}
		if (left <= queued)
			break;
		msleep(20);
	}
	KTEST_EXPECT_EQ(t, left, queued);
	struct neighbour *n = e.neigh(doc(2));
	KTEST_EXPECT(t, n != nullptr);
	if (n)
		neigh_release(n);

	// Without proxying on, the same target is another host's.
	e.idev->cnf.proxy_ndp = 0;
	r = receive(packet(e.dev, doc(3), solicited(proxied), m, 255, PACKET_BROADCAST));
	KTEST_EXPECT_EQ(t, (int)r, (int)SKB_DROP_REASON_IPV6_NDISC_NS_OTHERHOST);
	// The refused message was not queued either, so the target was turned down at once and not put
	// off.
	KTEST_EXPECT_EQ(t, skb_queue_len(&nd_tbl.proxy_queue), queued);
	rtnl_lock();
	// The entry lives in the global neighbour table and not in the fixture, so the test has to
	// remove it.
	KTEST_EXPECT_EQ(t, pneigh_delete(&nd_tbl, net, &proxied, e.dev), 0);
	rtnl_unlock();
}

KTEST(ndisc, router_advertisement_configures_the_host)
{
	env e(t);
	KTEST_ASSERT(t, e.ok);
	struct net *net = dev_net(e.dev);
	const struct in6_addr router = ll(1);

	// Hop limit 100, reachable 10 ms, retransmit 1 ms, MTU 1400.
	msg m = ra(100, 0, 1800, 10, 1) + msg().lladdr(ND_OPT_SOURCE_LL_ADDR, PEER_MAC) + mtu_opt(1400);
	// Taken before the message is handled. The expiry must then lie between this moment and the
	// time of the check, each plus 1800 seconds, however long the handling took.
	unsigned long before = jiffies;
	KTEST_EXPECT_EQ(t, (int)receive(packet(e.dev, router, all_nodes, m)), (int)SKB_CONSUMED);

	// A route found here comes with a reference, which is why each lookup in this test is followed
	// by a release.
	struct fib6_info *rt = rt6_get_dflt_router(net, &router, e.dev);
	KTEST_EXPECT(t, rt != nullptr);
	if (rt) {
		KTEST_EXPECT(t, rt->fib6_flags & RTF_EXPIRES);
		KTEST_EXPECT(t, time_after_eq(rt->expires, before + 1800UL * HZ));
		KTEST_EXPECT(t, time_before_eq(rt->expires, jiffies + 1800UL * HZ));
		KTEST_EXPECT_EQ(t, rt->fib6_metric, 1024U);
		KTEST_EXPECT_EQ(t, (rt->fib6_flags & RTF_PREF_MASK), (u32)RTF_PREF(ICMPV6_ROUTER_PREF_MEDIUM));
		fib6_info_release(rt);
	}
	struct neighbour *n = e.neigh(router);
	KTEST_EXPECT(t, n != nullptr);
	if (n) {
		KTEST_EXPECT(t, n->flags & NTF_ROUTER);
		KTEST_EXPECT_EQ(t, memcmp(n->ha, PEER_MAC, 6), 0);
		neigh_release(n);
	}
	KTEST_EXPECT_EQ(t, e.idev->cnf.hop_limit, 100);
	// The 10 ms and 1 ms sent are raised to lower bounds of a tenth and a hundredth of a second.
	// At 250 jiffies a second that makes 25 for the base time, 75 for the stale time, which is
	// three times the base, and 2 for the retransmit time.
	KTEST_EXPECT_EQ(t, NEIGH_VAR(e.idev->nd_parms, BASE_REACHABLE_TIME), HZ / 10);
	KTEST_EXPECT_EQ(t, NEIGH_VAR(e.idev->nd_parms, GC_STALETIME), 3 * (HZ / 10));
	KTEST_EXPECT_EQ(t, NEIGH_VAR(e.idev->nd_parms, RETRANS_TIME), HZ / 100);
	KTEST_EXPECT_EQ(t, e.idev->cnf.mtu6, 1400);
	KTEST_EXPECT_EQ(t, e.idev->ra_mtu, 1400U);

	// A high preference and an MTU above the link's: the preference
	// changes, only the advertised MTU is remembered.
	m = ra(0, 0x08, 600, 0, 0) + mtu_opt(9000);
	// This message leaves hop limit and timers at 0, so the values learnt before must stay. That
	// is why the hop limit is still 100 below.
	KTEST_EXPECT_EQ(t, (int)receive(packet(e.dev, router, all_nodes, m)), (int)SKB_CONSUMED);
	rt = rt6_get_dflt_router(net, &router, e.dev);
	KTEST_EXPECT(t, rt != nullptr);
	if (rt) {
		KTEST_EXPECT_EQ(t, (rt->fib6_flags & RTF_PREF_MASK), (u32)RTF_PREF(ICMPV6_ROUTER_PREF_HIGH));
		// The new lifetime replaces the old one: an expiry left from the first message would be
		// about 1800 seconds away and fail this.
		KTEST_EXPECT(t, time_before_eq(rt->expires, jiffies + 600UL * HZ));
		fib6_info_release(rt);
	}
	KTEST_EXPECT_EQ(t, e.idev->ra_mtu, 9000U);
	KTEST_EXPECT_EQ(t, e.idev->cnf.mtu6, 1400);
	KTEST_EXPECT_EQ(t, e.idev->cnf.hop_limit, 100);

	// Lifetime 0 takes the router away.
	KTEST_EXPECT_EQ(t, (int)receive(packet(e.dev, router, all_nodes, ra(0, 0, 0, 0, 0))), (int)SKB_CONSUMED);
	rt = rt6_get_dflt_router(net, &router, e.dev);
	KTEST_EXPECT(t, rt == nullptr);
	// The lookup hands out a reference, so a route found against expectation is let go here as
	// well.
	fib6_info_release(rt);

	// So does its saying it is no router any more.
	KTEST_EXPECT_EQ(t, (int)receive(packet(e.dev, router, all_nodes, ra(0, 0, 1800, 0, 0))), (int)SKB_CONSUMED);
	rt = rt6_get_dflt_router(net, &router, e.dev);
	KTEST_EXPECT(t, rt != nullptr);
	fib6_info_release(rt);
	// The flags hold override but not the router bit. The entry loses its router mark, and the
	// default route through it has to go with it.
	msg host_na = na(0x20, router) + msg().lladdr(ND_OPT_TARGET_LL_ADDR, PEER_MAC);
	KTEST_EXPECT_EQ(t, (int)receive(packet(e.dev, router, all_nodes, host_na)), (int)SKB_CONSUMED);
	rt = rt6_get_dflt_router(net, &router, e.dev);
	KTEST_EXPECT(t, rt == nullptr);
	fib6_info_release(rt);

	// A router that forwards, or a device told not to take them, only
	// learns the sender.
	e.idev->cnf.forwarding = 1;
	const struct in6_addr router2 = ll(2);
	KTEST_EXPECT_EQ(t, (int)receive(packet(e.dev, router2, all_nodes,
							  ra(50, 0, 1800, 0, 0) + msg().lladdr(ND_OPT_SOURCE_LL_ADDR, OTHER_MAC))), (int)SKB_CONSUMED);
	rt = rt6_get_dflt_router(net, &router2, e.dev);
	KTEST_EXPECT(t, rt == nullptr);
	fib6_info_release(rt);
	// The advertisement offered 50. The old value shows that its contents were passed over
	// although the sender was entered as a router.
	KTEST_EXPECT_EQ(t, e.idev->cnf.hop_limit, 100);
	n = e.neigh(router2);
	KTEST_EXPECT(t, n && (n->flags & NTF_ROUTER));
	if (n)
		neigh_release(n);
}

namespace {

// A route-information option: prefix length, preference bits (flags
// byte), lifetime in seconds and units of 8 bytes, the prefix's first
// bytes after the 8-byte head.
msg route_info(u8 plen, u8 flags, u32 lifetime, u8 units, const struct in6_addr &prefix)
{
	msg m;
	m.put({ND_OPT_ROUTE_INFO, units, plen, flags, (u8)(lifetime >> 24), (u8)(lifetime >> 16), (u8)(lifetime >> 8),
	       (u8)lifetime});
	// The prefix part takes what the units leave after the head: 1 gives no byte, 2 gives 8, 3
	// gives all 16. Units must therefore be between 1 and 3.
	return m.put(prefix.s6_addr, 8u * units - 8);
}

// The route-information route to prefix/plen through gw, with a
// reference, or NULL.
struct fib6_info *info_route(struct net *net, const struct in6_addr &prefix, int plen, const struct in6_addr &gw)
{
	// Looks for the exact prefix length in the main table and walks the routes of that node. Only
	// one that came from a route-information option and uses gw counts, so other routes to the
	// same prefix do not disturb the tests.
	struct fib6_table *table = fib6_get_table(net, RT6_TABLE_MAIN);
	struct fib6_info *found = nullptr;
	rcu_read_lock();
	struct fib6_node *fn = table ? fib6_locate(&table->tb6_root, &prefix, plen, nullptr, 0, true) : nullptr;
	for (struct fib6_info *rt = fn ? rcu_dereference(fn->leaf) : nullptr; rt && !found;
	     rt = rcu_dereference(rt->fib6_next))
		if ((rt->fib6_flags & RTF_ROUTEINFO) && ipv6_addr_equal(&rt->fib6_nh->fib_nh_gw6, &gw) &&
		    fib6_info_hold_safe(rt))
			found = rt;
	// The walk is protected by RCU alone. The route may be used past this point only because
	// fib6_info_hold_safe() took a reference, which it refuses for a route already being freed.
	rcu_read_unlock();
	return found;
}

} // namespace

KTEST(ndisc, route_information_options_add_refresh_and_remove_routes)
{
	env e(t);
	KTEST_ASSERT(t, e.ok);
	struct net *net = dev_net(e.dev);
	const struct in6_addr router = ll(3);
	// 2001:db8:5500:ffff::, with bits set beyond the 48 that count. The route has to be found
	// under want, where they are zero.
	const struct in6_addr p48 = a6({0x20, 0x01, 0x0d, 0xb8, 0x55, 0x00, 0xff, 0xff});
	const struct in6_addr want = a6({0x20, 0x01, 0x0d, 0xb8, 0x55});
	// Routes longer than /64 are refused with this limit, which the /80 below runs into.
	e.idev->cnf.accept_ra_rt_info_max_plen = 64;

	// A /48 in a 16-byte option, high preference, ten minutes: the bits
	// past the length are not the route's.
	unsigned long before = jiffies;
	// The router lifetime is 0 in all messages of this test: the sender is no default router, yet
	// its route options are to be followed.
	msg m = ra(0, 0, 0, 0, 0) + route_info(48, 0x08, 600, 2, p48);
	KTEST_EXPECT_EQ(t, (int)receive(packet(e.dev, router, all_nodes, m)), (int)SKB_CONSUMED);
	struct fib6_info *rt = info_route(net, want, 48, router);
	KTEST_EXPECT(t, rt != nullptr);
	if (rt) {
		KTEST_EXPECT_EQ(t, (int)rt->fib6_protocol, RTPROT_RA);
		KTEST_EXPECT_EQ(t, rt->fib6_flags & (RTF_ADDRCONF | RTF_EXPIRES), (u32)(RTF_ADDRCONF | RTF_EXPIRES));
		KTEST_EXPECT_EQ(t, (int)rt->fib6_nh->fib_nh_gw_family, AF_INET6);
		KTEST_EXPECT(t, rt->fib6_nh->fib_nh_dev == e.dev);
		KTEST_EXPECT_EQ(t, (rt->fib6_flags & RTF_PREF_MASK), (u32)RTF_PREF(ICMPV6_ROUTER_PREF_HIGH));
		KTEST_EXPECT(t, time_after_eq(rt->expires, before + 600UL * HZ));
		fib6_info_release(rt);
	}

	// Again with low preference and an infinite lifetime: the same route.
	m = ra(0, 0, 0, 0, 0) + route_info(48, 0x18, 0xFFFFFFFF, 2, p48);
	KTEST_EXPECT_EQ(t, (int)receive(packet(e.dev, router, all_nodes, m)), (int)SKB_CONSUMED);
	rt = info_route(net, want, 48, router);
	KTEST_EXPECT(t, rt != nullptr);
	if (rt) {
		KTEST_EXPECT_EQ(t, (rt->fib6_flags & RTF_PREF_MASK), (u32)RTF_PREF(ICMPV6_ROUTER_PREF_LOW));
		// The lifetime 0xFFFFFFFF stands for infinity, so the refresh must also take the expiry
		// off the existing route.
		KTEST_EXPECT_EQ(t, rt->fib6_flags & RTF_EXPIRES, 0u);
		fib6_info_release(rt);
	}

	// Refused: preference 2, a /48 in an 8-byte option, and (by the
	// device's limit) a /80.
	const struct in6_addr other = a6({0x20, 0x01, 0x0d, 0xb8, 0x66});
	// The flags 0x10 hold the preference in bits 3 and 4, which gives the reserved value 2. An
	// option of one unit has no room for prefix bytes, so it cannot describe a /48.
	m = ra(0, 0, 0, 0, 0) + route_info(48, 0x10, 600, 2, other) + route_info(48, 0x00, 600, 1, other) +
	    route_info(80, 0x00, 600, 3, other);
	KTEST_EXPECT_EQ(t, (int)receive(packet(e.dev, router, all_nodes, m)), (int)SKB_CONSUMED);
	KTEST_EXPECT(t, info_route(net, other, 48, router) == nullptr);
	KTEST_EXPECT(t, info_route(net, other, 80, router) == nullptr);

	// Lifetime 0 takes the route away.
	m = ra(0, 0, 0, 0, 0) + route_info(48, 0x00, 0, 2, p48);
	KTEST_EXPECT_EQ(t, (int)receive(packet(e.dev, router, all_nodes, m)), (int)SKB_CONSUMED);
	rt = info_route(net, want, 48, router);
	KTEST_EXPECT(t, rt == nullptr);
	fib6_info_release(rt);
	e.idev->cnf.accept_ra_rt_info_max_plen = 0;
}

KTEST(ndisc, forwarding_purges_learnt_default_routers)
{
	env e(t);
	KTEST_ASSERT(t, e.ok);
	struct net *net = dev_net(e.dev);
	const struct in6_addr router = ll(4);

	// With 1 the device stops taking advertisements once it forwards, with 2 it goes on. The purge
	// must respect that, so the same steps end without a route the first time and with one the
	// second.
	for (int accept_ra : {1, 2}) {
		e.idev->cnf.accept_ra = accept_ra;
		KTEST_EXPECT_EQ(t, (int)receive(packet(e.dev, router, all_nodes, ra(0, 0, 1800, 0, 0))),
				(int)SKB_CONSUMED);
		struct fib6_info *rt = rt6_get_dflt_router(net, &router, e.dev);
		KTEST_EXPECT(t, rt != nullptr);
		fib6_info_release(rt);
		rtnl_lock();
		// Works on the whole network namespace and not just on the test device.
		rt6_purge_dflt_routers(net);
		rtnl_unlock();
		// A device that takes advertisements even when forwarding
		// keeps its router.
		rt = rt6_get_dflt_router(net, &router, e.dev);
		KTEST_EXPECT_EQ(t, rt != nullptr, accept_ra == 2);
		if (rt)
			ip6_del_rt(net, rt, false);
	}
	e.idev->cnf.accept_ra = 1;
}

KTEST(ndisc, redirects_are_taken_only_from_link_local_routers)
{
	env e(t);
	KTEST_ASSERT(t, e.ok);
	struct net *net = dev_net(e.dev);
	const struct in6_addr router = ll(1), better = ll(2), dest = doc(99);
	// The sender has to be a known router, and the advertisement that follows makes it the default
	// route. That gives the redirects for dest a current first hop to come from.
	e.set_neigh(router, NUD_REACHABLE, PEER_MAC, true);
	KTEST_EXPECT_EQ(t, (int)receive(packet(e.dev, router, all_nodes, ra(64, 0, 1800, 0, 0))), (int)SKB_CONSUMED);

	// The returned reason is the same for a redirect that was taken and for most refused ones. The
	// neighbour entry for the better hop is therefore what tells them apart.
	struct rd_case {
		const char *what;
		struct in6_addr from;
		u8 nodetype;
		msg m;
		enum skb_drop_reason reason;
		bool taken;
	} cases[] = {
		{"from a global address", doc(1), 0, rd(better, dest), SKB_DROP_REASON_NOT_SPECIFIED, false},
		{"marked as from a host", router, NDISC_NODETYPE_HOST, rd(better, dest), SKB_DROP_REASON_NOT_SPECIFIED,
		 false},
		{"with a broken option", router, 0, rd(better, dest) + msg().put({2, 0, 0, 0, 0, 0, 0, 0}),
		 SKB_DROP_REASON_IPV6_NDISC_BAD_OPTIONS, false},
		{"from the router, without quoted packet", router, 0, rd(better, dest), SKB_DROP_REASON_NOT_SPECIFIED,
		 true},
	};
	for (auto &c : cases) {
		// Removes an entry for the better hop left by an earlier case. The router's entry goes too
		// and has to be set again.
		neigh_ifdown(&nd_tbl, e.dev);
		e.set_neigh(router, NUD_REACHABLE, PEER_MAC, true);
		struct sk_buff *skb = packet(e.dev, c.from, ll(0x10), c.m);
		KTEST_ASSERT(t, skb != nullptr);
		// Stands in for what the link layer found out about the sender. A redirect from a node
		// marked as a host must be refused.
		skb->ndisc_nodetype = c.nodetype;
		KTEST_EXPECT_EQ(t, (int)receive(skb), (int)c.reason);
		// A taken redirect makes the better hop a known neighbour.
		struct neighbour *n = e.neigh(better);
		KTEST_EXPECT_EQ(t, n != nullptr, c.taken);
		if (n)
			neigh_release(n);
		if ((n != nullptr) != c.taken)
			pr_info("ndisc test: case %s\n", c.what);
	}
	// The better hop's link address, when given, is learnt with it.
	neigh_ifdown(&nd_tbl, e.dev);
	e.set_neigh(router, NUD_REACHABLE, PEER_MAC, true);
	receive(packet(e.dev, router, ll(0x10), rd(better, dest) + msg().lladdr(ND_OPT_TARGET_LL_ADDR, OTHER_MAC)));
	struct neighbour *n = e.neigh(better);
	KTEST_EXPECT(t, n != nullptr);
	if (n) {
		KTEST_EXPECT(t, n->nud_state & NUD_VALID);
		KTEST_EXPECT_EQ(t, memcmp(n->ha, OTHER_MAC, 6), 0);
		// The target differs from the destination, so it is a further hop on the way and therefore
		// a router.
		KTEST_EXPECT(t, n->flags & NTF_ROUTER);
		neigh_release(n);
	}

	// Away with the default router again.
	receive(packet(e.dev, router, all_nodes, ra(0, 0, 0, 0, 0)));
	struct fib6_info *rt = rt6_get_dflt_router(net, &router, e.dev);
	KTEST_EXPECT(t, rt == nullptr);
	fib6_info_release(rt);
}

namespace {

// A route for prefix/plen out of dev, through gw when given.
struct fib6_config route_cfg(struct net_device *dev, const struct in6_addr &prefix, int plen,
			     const struct in6_addr *gw = nullptr)
{
	struct fib6_config cfg = {};
	cfg.fc_table = RT6_TABLE_MAIN;
	cfg.fc_metric = 1024;
	cfg.fc_dst = prefix;
	cfg.fc_dst_len = plen;
	cfg.fc_ifindex = dev->ifindex;
	// The gateway flag and the gateway address go together. Without gw the prefix counts as
	// reachable directly on the device.
	cfg.fc_flags = RTF_UP | (gw ? RTF_GATEWAY : 0);
	if (gw)
		cfg.fc_gateway = *gw;
	cfg.fc_protocol = RTPROT_STATIC;
	cfg.fc_type = RTN_UNICAST;
	cfg.fc_nlinfo.nl_net = dev_net(dev);
	return cfg;
}

// A packet from saddr being forwarded back out of dev towards target.
struct sk_buff *forwarded(struct net_device *dev, const struct in6_addr &saddr, const struct in6_addr &daddr,
			  const struct in6_addr &target, unsigned int payload)
{
	// Returns null when there is no memory or no route to target. The caller owns the packet,
	// which holds the route it would be forwarded by.
	struct sk_buff *skb = alloc_skb(128 + 40 + payload, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	auto *hdr = (struct ipv6hdr *)skb_put(skb, sizeof(struct ipv6hdr));
	memset(hdr, 0, sizeof(*hdr));
	hdr->version = 6;
	hdr->payload_len = htons((u16)payload);
	hdr->nexthdr = 17;
	hdr->hop_limit = 63;
	hdr->saddr = saddr;
	hdr->daddr = daddr;
	auto *body = (u8 *)skb_put(skb, payload);
	// A running pattern, so that the part quoted in the redirect can be compared byte by byte.
	for (unsigned int i = 0; i < payload; i++)
		body[i] = (u8)i;
	skb->protocol = htons(ETH_P_IPV6);
	skb->dev = dev;
	struct flowi6 fl6 = {};
	// The route is looked up for the next hop and not for daddr, because it stands for the way the
	// packet is about to leave.
	memcpy(fl6.daddr, &target, 16);
	fl6.flowi6_oif = dev->ifindex;
	struct dst_entry *dst = ip6_route_output(dev_net(dev), nullptr, &fl6);
	// A failed lookup shows in the error of the returned entry, not as a null pointer, and even
	// then the reference has to be released.
	if (dst->error) {
		dst_release(dst);
		kfree_skb(skb);
		return nullptr;
	}
	// The packet now owns the reference to the route, and freeing the packet drops it.
	skb_dst_set(skb, dst);
	return skb;
}

// Sets up the same context as receive() but leaves the packet with the caller, who can send
// redirects for it again and has to free it.
void send_redirect(struct sk_buff *skb, const struct in6_addr &target)
{
	rcu_read_lock();
	local_bh_disable();
	ndisc_send_redirect(skb, &target);
	local_bh_enable();
	rcu_read_unlock();
}

} // namespace

KTEST(ndisc, redirect_goes_only_to_neighbours_and_not_too_often)
{
	env e(t);
	KTEST_ASSERT(t, e.ok);
	struct inet6_ifaddr *ifp = e.add(ll(0x41));
	KTEST_ASSERT(t, ifp != nullptr);
	const struct in6_addr link = ll(0), lan = doc(0), far = a6({0x20, 0x01, 0x0d, 0xb8, 0, 5});
	const struct in6_addr gw = ll(0x01), target = ll(0x70), source = doc(0x60), dest = doc(0x80);
	struct fib6_config routes[] = {route_cfg(e.dev, link, 64), route_cfg(e.dev, lan, 64),
				       route_cfg(e.dev, far, 64, &gw)};
	bool added[3];
	for (int i = 0; i < 3; i++) {
		rtnl_lock();
		added[i] = ip6_route_add(&routes[i], GFP_KERNEL, nullptr) == 0;
		rtnl_unlock();
	}
	// The link-local route may already be there, and then adding it fails. It is not required
	// here, and the cleanup removes only what was added.
	KTEST_EXPECT(t, added[1] && added[2]);
	// All three are resolved beforehand, so the redirect can carry the target's link address and
	// can leave at once, without a solicitation.
	e.set_neigh(target, NUD_REACHABLE, OTHER_MAC);
	e.set_neigh(source, NUD_REACHABLE, PEER_MAC);
	e.set_neigh(gw, NUD_REACHABLE, PEER_MAC, true);
	drain(e.dev);

	// The message: target, destination, the target's link address and
	// as much of the packet as fits a minimum-MTU packet.
	struct sk_buff *skb = forwarded(e.dev, source, dest, target, 100);
	KTEST_ASSERT(t, skb != nullptr);
	send_redirect(skb, target);
	sent s = take(e.dev, NDISC_REDIRECT);
	KTEST_EXPECT(t, s.found);
	if (s.found) {
		KTEST_EXPECT(t, ipv6_addr_equal(&s.daddr, &source));
		KTEST_EXPECT(t, ipv6_addr_type(&s.saddr) & IPV6_ADDR_LINKLOCAL);
		KTEST_EXPECT(t, s.csum_ok);
		KTEST_EXPECT_EQ(t, s.hop_limit, 255);
		KTEST_EXPECT_EQ(t, memcmp(s.body + 8, &target, 16), 0);
		KTEST_EXPECT_EQ(t, memcmp(s.body + 24, &dest, 16), 0);
		// 40 bytes of head and addresses, 8 for the link address and 144 for the quoted packet.
		// That packet has 140 bytes, and with the 8-byte option head this makes 148, cut down to
		// the next multiple of 8. So 136 bytes of it are quoted.
		KTEST_EXPECT_EQ(t, s.len, 40U + 8 + 144);
		KTEST_EXPECT_EQ(t, s.body[40], ND_OPT_TARGET_LL_ADDR);
		KTEST_EXPECT_EQ(t, memcmp(s.body + 42, OTHER_MAC, 6), 0);
		KTEST_EXPECT_EQ(t, s.body[48], ND_OPT_REDIRECT_HDR);
		KTEST_EXPECT_EQ(t, s.body[49], 144 / 8);
		u8 quoted[136];
		KTEST_EXPECT_EQ(t, skb_copy_bits(skb, 0, quoted, 136), 0);
		KTEST_EXPECT_EQ(t, memcmp(s.body + 56, quoted, 136), 0);
	}
	// The host's bucket holds a burst of six, then one a second.
	for (int i = 0; i < 8; i++)
		send_redirect(skb, target);
	int more = 0;
	while (take(e.dev, NDISC_REDIRECT).found)
		more++;
	// Nine redirects were asked for within a moment. The burst lets six through, and the first of
	// them was taken above, so five are left.
	KTEST_EXPECT_EQ(t, more, 5);
	kfree_skb(skb);

	// A source behind a gateway is no neighbour; a global target other
	// than the destination is no better first hop.
	const struct in6_addr far_host = a6({0x20, 0x01, 0x0d, 0xb8, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9});
	const struct in6_addr other = doc(0x61), global_target = doc(0x71);
	// A source of its own, as the one used before has spent its burst. Silence towards that one
	// would prove nothing about the target.
	e.set_neigh(other, NUD_REACHABLE, PEER_MAC);
	struct no_case {
		const char *what;
		struct in6_addr from, target;
	} none[] = {
		{"off-link source", far_host, target},
		{"global target", other, global_target},
	};
	for (auto &c : none) {
		skb = forwarded(e.dev, c.from, dest, target, 100);
		KTEST_ASSERT(t, skb != nullptr);
		send_redirect(skb, c.target);
		bool found = take(e.dev, NDISC_REDIRECT).found;
		KTEST_EXPECT(t, !found);
		if (found)
			pr_info("ndisc test: redirected: %s\n", c.what);
		kfree_skb(skb);
	}

	// Backwards, so that the route through the gateway goes before the link routes.
	for (int i = 2; i >= 0; i--) {
		if (!added[i])
			continue;
		rtnl_lock();
		KTEST_EXPECT_EQ(t, ip6_route_del(&routes[i], nullptr), 0);
		rtnl_unlock();
	}
	e.del(ifp);
}

KTEST(ndisc, device_neighbour_settings_keep_their_units)
{
	env e(t);
	KTEST_ASSERT(t, e.ok);
	struct neigh_parms *p = e.idev->nd_parms;
	KTEST_ASSERT(t, p != nullptr);
	// The fixture puts back only the IPv6 settings and not these neighbour parameters, so the test
	// keeps them itself.
	const int saved_base = NEIGH_VAR(p, BASE_REACHABLE_TIME), saved_retrans = NEIGH_VAR(p, RETRANS_TIME);

	// The cases build on each other: the millisecond name reads the 300 jiffies that the case
	// before it wrote. The 1200 expected there means 4 ms a jiffy, that is 250 jiffies a second. A
	// name the handler does not know gives -1, and its null pointers are then never used.
	struct setting_case {
		const char *name;
		int *data;
		const char *written; // nullptr: read only
		int ret;
		int *var;
		int jiffies_after;
		const char *read_back;
	} cases[] = {
		{"base_reachable_time_ms", &NEIGH_VAR(p, BASE_REACHABLE_TIME), "2000", 0, &NEIGH_VAR(p, BASE_REACHABLE_TIME),
		 2 * HZ, "2000"},
		{"base_reachable_time", &NEIGH_VAR(p, BASE_REACHABLE_TIME), "4", 0, &NEIGH_VAR(p, BASE_REACHABLE_TIME),
		 4 * HZ, "4"},
		// IPv6's retrans_time counts jiffies.
		{"retrans_time", &NEIGH_VAR(p, RETRANS_TIME), "300", 0, &NEIGH_VAR(p, RETRANS_TIME), 300, "300"},
		{"retrans_time_ms", &NEIGH_VAR(p, RETRANS_TIME), nullptr, 0, &NEIGH_VAR(p, RETRANS_TIME), 300,
		 "1200"},
		{"gc_stale_time", &NEIGH_VAR(p, GC_STALETIME), "9", -1, nullptr, 0, nullptr},
	};
	for (auto &c : cases) {
		struct ctl_table ctl = {};
		ctl.procname = c.name;
		ctl.data = c.data;
		ctl.maxlen = sizeof(int);
		ctl.mode = 0644;
		ctl.extra1 = e.dev;
		ctl.extra2 = p;
		char buf[32] = {};
		size_t len;
		loff_t pos = 0;
		if (c.written) {
			// Cleared first, so that a value other than 0 afterwards shows that this very write
			// stamped the record.
			WRITE_ONCE(e.idev->tstamp, 0);
			strscpy(buf, c.written, sizeof(buf));
			len = strlen(buf);
			KTEST_EXPECT_EQ(t, ndisc_ifinfo_sysctl_change(&ctl, 1, buf, &len, &pos), c.ret);
			if (c.ret)
				continue;
			// A change of the device's settings is its IPv6 state's.
			KTEST_EXPECT(t, e.idev->tstamp != 0);
		}
		KTEST_EXPECT_EQ(t, *c.var, c.jiffies_after);
		if (c.var == &NEIGH_VAR(p, BASE_REACHABLE_TIME)) {
			// Drawn anew around the new base.
			KTEST_EXPECT(t, p->reachable_time >= c.jiffies_after / 2);
			// The time in use is drawn from half the base up to one and a half times the base. For
			// 2000 ms at 250 jiffies a second that is 250 to 749.
			KTEST_EXPECT(t, p->reachable_time < c.jiffies_after * 3 / 2);
		}
		memset(buf, 0, sizeof(buf));
		len = sizeof(buf) - 1;
		pos = 0;
		KTEST_EXPECT_EQ(t, ndisc_ifinfo_sysctl_change(&ctl, 0, buf, &len, &pos), 0);
		KTEST_EXPECT_EQ(t, strncmp(buf, c.read_back, strlen(c.read_back)), 0);
		// The comparison above covers only as many characters as expected. The newline right
		// behind them rules out a longer number, such as 40 where 4 is wanted.
		KTEST_EXPECT_EQ(t, buf[strlen(c.read_back)], '\n');
	}
	NEIGH_VAR(p, BASE_REACHABLE_TIME) = saved_base;
	NEIGH_VAR(p, RETRANS_TIME) = saved_retrans;
}

KTEST(ndisc, router_solicitation_names_the_link_address_of_a_usable_source)
{
	env e(t);
	KTEST_ASSERT(t, e.ok);
	struct inet6_ifaddr *ifp = e.add(ll(0x41));
	KTEST_ASSERT(t, ifp != nullptr);
	const struct in6_addr all_routers = a6({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
	// The option with the device's address is allowed only with a real source address. 16 bytes
	// are the 8-byte head and the option, 8 are the head alone.
	struct rs_case {
		struct in6_addr from;
		unsigned int len;
	} cases[] = {
		{ll(0x41), 16}, // the device's: with the option
		{any6, 8},	// no address yet: without
	};
	for (auto &c : cases) {
		drain(e.dev);
		ndisc_send_rs(e.dev, &c.from, &all_routers);
		sent s = take_from(e.dev, NDISC_ROUTER_SOLICITATION, c.from);
		KTEST_EXPECT(t, s.found);
		if (!s.found)
			continue;
		KTEST_EXPECT_EQ(t, s.len, c.len);
		KTEST_EXPECT(t, s.csum_ok);
		KTEST_EXPECT(t, ipv6_addr_equal(&s.daddr, &all_routers));
		// The group ff02::2 mapped to Ethernet: 33:33 and its last four bytes.
		const u8 mc[6] = {0x33, 0x33, 0, 0, 0, 2};
		KTEST_EXPECT_EQ(t, memcmp(s.dst_mac, mc, 6), 0);
		// The address starts at 10, behind the 8-byte head and the option's type and length.
		if (s.len == 16)
			KTEST_EXPECT_EQ(t, memcmp(s.body + 10, e.dev->dev_addr, 6), 0);
	}
	e.del(ifp);
}

} // namespace ndisc_ktest
