// In-kernel tests of the IPv6 output path on a fresh namespace with
// loopback up and routes of a chosen MTU. Fragments are checked against
// the packet they were cut from: sizes, offsets, more-fragments bits,
// one identification, the repeated unfragmentable headers and every data
// byte (check_fragments, which a reassembly round trip can reuse); on
// the copying path and on the frag-list path, where the chained buffers
// themselves must go out. Refusals of packets that may not be cut; a
// packet through ip6_local_out to loopback whole or in fragments;
// ip6_xmit's headers (routing-header first hop, jumbo payload, flow
// label); and corked appends made into one packet.
#include <korvu/addrconf.h>
#include <korvu/bottom_half.h>
#include <korvu/errno.h>
#include <korvu/ip6_fib.h>
#include <korvu/ipv6.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/timer.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/in.h>

#include "../../ipv4/tests/lo_net.h"

namespace ip6_output_ktest {

namespace {

constexpr u8 PROTO_TEST = 253;
constexpr int MAX_PKT = 70000;

u8 pattern(unsigned int i) { return (u8)(i * 13 + 5); }

struct in6_addr addr(u8 last)
{
	struct in6_addr a = {};
	a.s6_addr[0] = 0x20;
	a.s6_addr[1] = 0x01;
	a.s6_addr[2] = 0x0d;
	a.s6_addr[3] = 0xb8;
	a.s6_addr[15] = last;
	return a;
}

// A route of its own MTU; what goes out through it is kept in sent.
struct test_route {
	struct rt6_info rt;
	unsigned int mtu;
};

struct sk_buff_head sent;
struct dst_ops route_ops;
int fail_at = -1; // the capture refuses its fail_at-th packet

unsigned int route_mtu(const struct dst_entry *dst) { return ((const struct test_route *)dst)->mtu; }

void route_destroy(struct dst_entry *dst)
{
	struct inet6_dev *idev = ((struct test_route *)dst)->rt.rt6i_idev;
	if (idev)
		in6_dev_put(idev);
}

int capture(struct net *, struct sock *, struct sk_buff *skb)
{
	if (fail_at >= 0 && (int)skb_queue_len(&sent) == fail_at) {
		kfree_skb(skb);
		return -ENOBUFS;
	}
	skb_queue_tail(&sent, skb);
	return 0;
}

// What loopback hands to the IPv6 receive side.
struct sk_buff_head tapped;
int tap_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	skb_queue_tail(&tapped, skb);
	return 0;
}

struct fixture : ktest_lo_net {
	struct packet_type tap = {};

	explicit fixture(struct ktest *t) : ktest_lo_net(t)
	{
		if (!route_ops.kmem_cachep) {
			route_ops.family = AF_INET6;
			route_ops.mtu = route_mtu;
			route_ops.destroy = route_destroy;
			route_ops.kmem_cachep =
				kmem_cache_create("ip6_output_ktest_route", sizeof(struct test_route), 0, 0, nullptr);
			skb_queue_head_init(&sent);
			skb_queue_head_init(&tapped);
		}
		KTEST_EXPECT(t, route_ops.kmem_cachep != nullptr);
		ok = ok && route_ops.kmem_cachep;
		fail_at = -1;
		net->ipv6.sysctl.auto_flowlabels = IP6_AUTO_FLOW_LABEL_OFF;
	}
	~fixture()
	{
		if (tap.func) {
			dev_remove_pack(&tap);
			synchronize_net();
		}
		skb_queue_purge(&sent);
		skb_queue_purge(&tapped);
	}
	fixture(const fixture &) = delete;
	fixture &operator=(const fixture &) = delete;

	// A route on loopback; the caller drops its reference.
	struct test_route *route(unsigned int mtu, bool to_capture = true)
	{
		auto *r = (struct test_route *)dst_alloc(&route_ops, lo, DST_OBSOLETE_NONE, DST_NOCOUNT);
		if (!r)
			return nullptr;
		memset((char *)r + sizeof(struct dst_entry), 0, sizeof(*r) - sizeof(struct dst_entry));
		r->mtu = mtu;
		r->rt.dst.output = to_capture ? capture : ip6_output;
		/* Output sends only through a device that has IPv6. */
		r->rt.rt6i_idev = in6_dev_get(lo);
		return r;
	}
	void start_tap()
	{
		tap.type = htons(ETH_P_IPV6);
		tap.dev = lo;
		tap.func = tap_rcv;
		dev_add_pack(&tap);
	}
	unsigned long stat(int field) { return snmp_fold_field(net->mib.ipv6_statistics, field); }
};

// Extension headers, each with its next-header byte to be chained.
struct ext {
	u8 type;
	u8 len; // bytes, a multiple of 8
};
struct ext_list {
	ext v[3];
	int n;
};
// Data bytes of each fragment, in order.
struct size_list {
	int v[4];
	int n;
};

// A packet: fixed header, the given extension headers, then payload
// bytes of the test pattern; the network header at its start, on route.
struct sk_buff *make_packet(struct fixture &f, struct test_route *r, const ext_list &exts, int payload)
{
	int extlen = 0;
	for (int i = 0; i < exts.n; i++)
		extlen += exts.v[i].len;
	struct sk_buff *skb = alloc_skb(128 + 40 + extlen + payload, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 128);
	skb_reset_network_header(skb);
	auto *hdr = (struct ipv6hdr *)skb_put_zero(skb, sizeof(struct ipv6hdr));
	ip6_flow_hdr(hdr, 0, 0);
	hdr->payload_len = htons((u16)(extlen + payload));
	hdr->hop_limit = 64;
	hdr->saddr = addr(1);
	hdr->daddr = addr(2);
	u8 *prev = &hdr->nexthdr;
	for (int i = 0; i < exts.n; i++) {
		const ext &e = exts.v[i];
		u8 *h = (u8 *)skb_put_zero(skb, e.len);
		*prev = e.type;
		prev = h;
		h[1] = (u8)(e.len / 8 - 1);
		if (e.type == NEXTHDR_ROUTING) {
			h[3] = (u8)((e.len - 8) / 16); // type 0, segments left
			for (int j = 0; j < (e.len - 8) / 16; j++) {
				struct in6_addr a = addr((u8)(100 + j));
				memcpy(h + 8 + 16 * j, &a, 16);
			}
		} else {
			h[2] = 1; // PadN over the rest
			h[3] = (u8)(e.len - 4);
		}
	}
	*prev = PROTO_TEST;
	u8 *data = (u8 *)skb_put(skb, payload);
	for (int i = 0; i < payload; i++)
		data[i] = pattern(i);
	skb->dev = f.lo;
	skb->protocol = htons(ETH_P_IPV6);
	skb->ignore_df = 1;
	skb_dst_set(skb, dst_clone(&r->rt.dst));
	return skb;
}

u8 orig_buf[MAX_PKT];
u8 frag_buf[MAX_PKT];

// The bytes of skb, linear, into buf; its length or -1.
int linearize(struct sk_buff *skb, u8 *buf)
{
	if (skb->len > MAX_PKT || skb_copy_bits(skb, 0, buf, skb->len))
		return -1;
	return (int)skb->len;
}

// Whether the fragments in q are the packet orig (len bytes, of which
// hlen are its unfragmentable part and prevoff the offset of the
// next-header byte that must now say 44), cut into pieces of the given
// data sizes. Says what differs.
bool check_fragments(struct ktest *t, struct sk_buff_head *q, const u8 *orig, int len, int hlen, int prevoff,
		     const size_list &sizes)
{
	bool good = true;
	KTEST_EXPECT_EQ(t, (int)skb_queue_len(q), sizes.n);
	if ((int)skb_queue_len(q) != sizes.n)
		return false;
	int offset = 0, i = 0;
	__be32 id = 0;
	struct sk_buff *frag;
	skb_queue_walk(q, frag) {
		const int want = sizes.v[i];
		const bool last = ++i == sizes.n;
		const int n = linearize(frag, frag_buf);
		KTEST_EXPECT_EQ(t, n, hlen + 8 + want);
		if (n != hlen + 8 + want)
			return false;
		const auto *hdr = (const struct ipv6hdr *)frag_buf;
		KTEST_EXPECT_EQ(t, ntohs(hdr->payload_len), n - 40);
		// The unfragmentable part is repeated, chained to the
		// fragment header.
		for (int b = 0; b < hlen; b++) {
			if (b == 4 || b == 5) // the payload length, checked above
				continue;
			const u8 want_b = b == prevoff ? NEXTHDR_FRAGMENT : orig[b];
			if (frag_buf[b] != want_b) {
				KTEST_EXPECT_EQ(t, b, -1);
				good = false;
				break;
			}
		}
		const auto *fh = (const struct frag_hdr *)(frag_buf + hlen);
		KTEST_EXPECT_EQ(t, fh->nexthdr, orig[prevoff]);
		KTEST_EXPECT_EQ(t, fh->reserved, 0);
		KTEST_EXPECT_EQ(t, ntohs(fh->frag_off) & IP6_OFFSET, offset);
		KTEST_EXPECT_EQ(t, !!(ntohs(fh->frag_off) & IP6_MF), !last);
		if (!last)
			KTEST_EXPECT_EQ(t, want % 8, 0);
		if (i == 1)
			id = fh->identification;
		KTEST_EXPECT(t, fh->identification != 0);
		KTEST_EXPECT_EQ(t, fh->identification, id);
		if (memcmp(frag_buf + hlen + 8, orig + hlen + offset, want)) {
			KTEST_EXPECT_EQ(t, offset, -1);
			good = false;
		}
		offset += want;
	}
	KTEST_EXPECT_EQ(t, offset, len - hlen);
	return good && offset == len - hlen;
}

} // namespace

KTEST(ip6_output, fragments_repeat_the_unfragmentable_headers_and_carry_all_data)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);

	constexpr ext HOP = {NEXTHDR_HOP, 8}, RT = {NEXTHDR_ROUTING, 24}, DST = {NEXTHDR_DEST, 8};
	struct frag_case {
		const char *what;
		ext_list exts;
		int payload;
		unsigned int mtu;
		u16 frag_max_size;
		int hlen, prevoff;
		size_list sizes;
	} cases[] = {
		{"plain", {{}, 0}, 2960, 1280, 0, 40, 6, {{1232, 1232, 496}, 3}},
		{"hop-by-hop and routing kept, destination after routing cut", {{HOP, RT, DST}, 3}, 2000, 1280, 0, 72,
		 48, {{1200, 808}, 2}},
		{"destination before routing kept", {{HOP, DST, RT}, 3}, 2500, 1280, 0, 80, 56, {{1192, 1192, 116}, 3}},
		{"destination without routing kept", {{HOP, DST}, 2}, 1500, 1280, 0, 56, 48, {{1216, 284}, 2}},
		{"largest received fragment rules", {{}, 0}, 2960, 1500, 1300, 40, 6, {{1248, 1248, 464}, 3}},
		{"largest received fragment never below the minimum", {{}, 0}, 2960, 1500, 1000, 40, 6,
		 {{1232, 1232, 496}, 3}},
	};
	for (const auto &c : cases) {
		struct test_route *r = f.route(c.mtu);
		KTEST_ASSERT(t, r != nullptr);
		struct sk_buff *skb = make_packet(f, r, c.exts, c.payload);
		KTEST_ASSERT(t, skb != nullptr);
		IP6CB(skb)->frag_max_size = c.frag_max_size;
		const int len = linearize(skb, orig_buf);
		const unsigned long oks = f.stat(IPSTATS_MIB_FRAGOKS), creates = f.stat(IPSTATS_MIB_FRAGCREATES);

		KTEST_EXPECT_EQ(t, ip6_fragment(f.net, nullptr, skb, capture), 0);
		if (!check_fragments(t, &sent, orig_buf, len, c.hlen, c.prevoff, c.sizes))
			pr_info("ip6_output ktest: case \"%s\" differs\n", c.what);
		struct sk_buff *frag;
		skb_queue_walk(&sent, frag) {
			KTEST_EXPECT(t, frag->len <= (c.frag_max_size ? (c.frag_max_size < IPV6_MIN_MTU ? IPV6_MIN_MTU
												: c.frag_max_size)
								 : c.mtu));
			KTEST_EXPECT(t, skb_dst(frag) == &r->rt.dst);
		}
		KTEST_EXPECT_EQ(t, f.stat(IPSTATS_MIB_FRAGOKS), oks + 1);
		KTEST_EXPECT_EQ(t, f.stat(IPSTATS_MIB_FRAGCREATES), creates + c.sizes.n);
		skb_queue_purge(&sent);
		dst_release(&r->rt.dst);
	}
}

KTEST(ip6_output, frag_list_goes_out_in_place_unless_its_pieces_misfit)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct test_route *r = f.route(1280);
	KTEST_ASSERT(t, r != nullptr);

	// Head with the header and the first piece; the rest chained. A
	// piece that is not a multiple of 8 before the last, or larger than
	// a fragment's data, sends the packet down the copying path.
	struct list_case {
		int pieces[3];
		bool in_place;
		size_list sizes;
	} cases[] = {
		{{1232, 1232, 496}, true, {{1232, 1232, 496}, 3}},
		{{1232, 1000, 496}, true, {{1232, 1000, 496}, 3}},
		{{1232, 1004, 496}, false, {{1232, 1232, 268}, 3}},
		{{1232, 1240, 496}, false, {{1232, 1232, 504}, 3}},
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = make_packet(f, r, {{}, 0}, c.pieces[0]);
		KTEST_ASSERT(t, skb != nullptr);
		struct sk_buff *chain[2];
		struct sk_buff **tail = &skb_shinfo(skb)->frag_list;
		unsigned int at = c.pieces[0];
		for (int p = 1; p < 3; p++) {
			struct sk_buff *piece = alloc_skb(128 + c.pieces[p], GFP_KERNEL);
			KTEST_ASSERT(t, piece != nullptr);
			skb_reserve(piece, 128);
			u8 *d = (u8 *)skb_put(piece, c.pieces[p]);
			for (int i = 0; i < c.pieces[p]; i++)
				d[i] = pattern(at + i);
			at += c.pieces[p];
			*tail = piece;
			tail = &piece->next;
			skb->len += piece->len;
			skb->data_len += piece->len;
			skb->truesize += piece->truesize;
			chain[p - 1] = piece;
		}
		ipv6_hdr(skb)->payload_len = htons((u16)(skb->len - 40));
		const int len = linearize(skb, orig_buf);

		KTEST_EXPECT_EQ(t, ip6_fragment(f.net, nullptr, skb, capture), 0);
		check_fragments(t, &sent, orig_buf, len, 40, 6, c.sizes);
		if (skb_queue_len(&sent) == 3) {
			struct sk_buff *s1 = sent.next, *s2 = s1->next, *s3 = s2->next;
			KTEST_EXPECT_EQ(t, s1 == skb, c.in_place);
			KTEST_EXPECT_EQ(t, s2 == chain[0] && s3 == chain[1], c.in_place);
		}
		skb_queue_purge(&sent);
	}
	dst_release(&r->rt.dst);
}

KTEST(ip6_output, packets_that_may_not_be_cut_or_whose_output_fails_are_refused)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct test_route *r = f.route(1280);
	KTEST_ASSERT(t, r != nullptr);

	struct refuse_case {
		bool ignore_df;
		u16 frag_max_size;
		unsigned int mtu;
		int fail_at;
		int ret;
		int sent;
	} cases[] = {
		{false, 0, 1280, -1, -EMSGSIZE, 0},   // this host may not cut it
		{true, 1400, 1280, -1, -EMSGSIZE, 0}, // came in larger than the path
		{true, 0, 50, -1, -EMSGSIZE, 0},      // no room for any data
		{true, 0, 1280, 1, -ENOBUFS, 1},      // the second fragment is refused
	};
	for (const auto &c : cases) {
		r->mtu = c.mtu;
		struct sk_buff *skb = make_packet(f, r, {{}, 0}, 2960);
		KTEST_ASSERT(t, skb != nullptr);
		skb->ignore_df = c.ignore_df;
		IP6CB(skb)->frag_max_size = c.frag_max_size;
		fail_at = c.fail_at;
		const unsigned long fails = f.stat(IPSTATS_MIB_FRAGFAILS), oks = f.stat(IPSTATS_MIB_FRAGOKS);

		KTEST_EXPECT_EQ(t, ip6_fragment(f.net, nullptr, skb, capture), c.ret);
		KTEST_EXPECT_EQ(t, (int)skb_queue_len(&sent), c.sent);
		KTEST_EXPECT_EQ(t, f.stat(IPSTATS_MIB_FRAGFAILS), fails + 1);
		KTEST_EXPECT_EQ(t, f.stat(IPSTATS_MIB_FRAGOKS), oks);
		skb_queue_purge(&sent);
	}
	dst_release(&r->rt.dst);
}

KTEST(ip6_output, local_output_sends_whole_or_in_fragments_through_loopback)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	f.start_tap();

	struct out_case {
		int payload;
		int packets;
		bool fragmented;
	} cases[] = {
		{1200, 1, false}, // 1240 fits 1280
		{2960, 3, true},
	};
	for (const auto &c : cases) {
		struct test_route *r = f.route(1280, false);
		KTEST_ASSERT(t, r != nullptr);
		struct sk_buff *skb = make_packet(f, r, {{}, 0}, c.payload);
		KTEST_ASSERT(t, skb != nullptr);
		// The payload length is local output's to write.
		ipv6_hdr(skb)->payload_len = 0;
		const int len = linearize(skb, orig_buf);
		orig_buf[4] = (u8)((len - 40) >> 8);
		orig_buf[5] = (u8)(len - 40);
		const unsigned long outs = f.stat(IPSTATS_MIB_OUTPKTS), oks = f.stat(IPSTATS_MIB_FRAGOKS);

		local_bh_disable();
		KTEST_EXPECT_EQ(t, ip6_local_out(f.net, nullptr, skb), 0);
		local_bh_enable();
		for (int waited = 0; (int)skb_queue_len(&tapped) < c.packets && waited < 2000; waited += 10)
			msleep(10);

		KTEST_EXPECT_EQ(t, f.stat(IPSTATS_MIB_OUTPKTS), outs + c.packets);
		KTEST_EXPECT_EQ(t, f.stat(IPSTATS_MIB_FRAGOKS), oks + c.fragmented);
		if (c.fragmented) {
			check_fragments(t, &tapped, orig_buf, len, 40, 6, {{1232, 1232, 496}, 3});
		} else if (KTEST_EXPECT_EQ(t, (int)skb_queue_len(&tapped), 1), skb_queue_len(&tapped) == 1) {
			KTEST_EXPECT_EQ(t, linearize(tapped.next, frag_buf), len);
			KTEST_EXPECT_EQ(t, memcmp(frag_buf, orig_buf, len), 0);
		}
		skb_queue_purge(&tapped);
		dst_release(&r->rt.dst);
	}
}

namespace {

struct proto test_prot = {
	.obj_size = sizeof(struct inet_sock) + sizeof(struct ipv6_pinfo),
	.name = "KTESTIP6OUT",
};
bool prot_registered;

// A UDP-like IPv6 socket of the fixture's namespace.
struct sock *make_sock(struct ktest *t, struct fixture &f)
{
	if (!prot_registered)
		prot_registered = proto_register(&test_prot, 1) == 0;
	if (!prot_registered)
		return nullptr;
	struct sock *sk = sk_alloc(f.net, PF_INET6, GFP_KERNEL, &test_prot, 1);
	if (!sk)
		return nullptr;
	sock_init_data(nullptr, sk);
	sk->sk_type = SOCK_DGRAM;
	sk->sk_protocol = IPPROTO_UDP;
	struct ipv6_pinfo *np = (struct ipv6_pinfo *)((char *)sk + sizeof(struct inet_sock));
	memset(np, 0, sizeof(*np));
	inet_sk(sk)->pinet6 = np;
	np->hop_limit = -1;
	np->pmtudisc = IPV6_PMTUDISC_WANT;
	return sk;
}

int buf_getfrag(void *from, char *to, int offset, int len, int, struct sk_buff *)
{
	memcpy(to, (const u8 *)from + offset, len);
	return 0;
}

u8 user_data[4096];

// A set with a hop-by-hop header and a type-0 routing header through
// hop; the caller frees it.
struct ipv6_txoptions *route_through(struct sock *sk, const struct in6_addr &hop)
{
	u8 hbh[8] = {0, 0, 1, 4, 0, 0, 0, 0};
	u8 rt[24] = {0, 2, 0, 1};
	memcpy(rt + 8, &hop, 16);
	struct ipv6_txoptions *a = ipv6_renew_options(sk, nullptr, IPV6_HOPOPTS, (struct ipv6_opt_hdr *)hbh);
	if (IS_ERR_OR_NULL(a))
		return nullptr;
	struct ipv6_txoptions *b = ipv6_renew_options(sk, a, IPV6_RTHDR, (struct ipv6_opt_hdr *)rt);
	sock_kfree_s(sk, a, a->tot_len);
	return IS_ERR(b) ? nullptr : b;
}

} // namespace

KTEST(ip6_output, corked_appends_make_one_packet_through_the_first_hop)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct test_route *r = f.route(1280);
	KTEST_ASSERT(t, r != nullptr);
	struct sock *sk = make_sock(t, f);
	KTEST_ASSERT(t, sk != nullptr);
	for (unsigned int i = 0; i < sizeof(user_data); i++)
		user_data[i] = pattern(i);

	const struct in6_addr hop = addr(50), final = addr(99), src = addr(1);
	struct ipv6_txoptions *opt = route_through(sk, hop);
	KTEST_ASSERT(t, opt != nullptr);
	struct ipcm6_cookie ipc6 = {};
	ipc6.hlimit = 7;
	ipc6.tclass = 0x28;
	ipc6.opt = opt;
	struct flowi6 fl6 = {};
	fl6.flowi6_proto = IPPROTO_UDP;
	memcpy(fl6.daddr, &final, 16);
	memcpy(fl6.saddr, &src, 16);

	// An 8-byte transport header with the first piece, then two more
	// pieces of data: more than one fragment's worth in all.
	const int pieces[] = {500, 700, 300};
	int off = 0;
	for (int p = 0; p < 3; p++) {
		const int transhdr = p == 0 ? 8 : 0;
		KTEST_EXPECT_EQ(t,
				ip6_append_data(sk, buf_getfrag, user_data + off, pieces[p] + transhdr, transhdr, &ipc6,
						&fl6, &r->rt, p < 2 ? MSG_MORE : 0),
				0);
		off += pieces[p];
	}
	const unsigned long requests = f.stat(IPSTATS_MIB_OUTREQUESTS);
	struct sk_buff *skb =
		__ip6_make_skb(sk, &sk->sk_write_queue, &inet_sk(sk)->cork, &inet6_sk(sk)->cork);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, f.stat(IPSTATS_MIB_OUTREQUESTS), requests + 1);
	// The cork gave up its route and options.
	KTEST_EXPECT(t, inet_sk(sk)->cork.base.dst == nullptr);
	KTEST_EXPECT(t, inet6_sk(sk)->cork.opt == nullptr);
	KTEST_EXPECT(t, skb_dst(skb) == &r->rt.dst);
	KTEST_EXPECT(t, skb_has_frag_list(skb));

	const int hlen = 40 + 8 + 24;
	const int len = linearize(skb, orig_buf);
	KTEST_EXPECT_EQ(t, len, hlen + 8 + off);
	const auto *hdr = (const struct ipv6hdr *)orig_buf;
	KTEST_EXPECT_EQ(t, hdr->version, 6);
	KTEST_EXPECT_EQ(t, ip6_tclass(ip6_flowinfo(hdr)), 0x28);
	KTEST_EXPECT_EQ(t, ip6_flowlabel(hdr), 0u);
	KTEST_EXPECT_EQ(t, hdr->hop_limit, 7);
	KTEST_EXPECT_EQ(t, hdr->nexthdr, NEXTHDR_HOP);
	KTEST_EXPECT(t, ipv6_addr_equal(&hdr->saddr, &src));
	// The packet goes to the routing header's hop first; the routing
	// header ends at the flow's destination.
	KTEST_EXPECT(t, ipv6_addr_equal(&hdr->daddr, &hop));
	KTEST_EXPECT_EQ(t, orig_buf[40], NEXTHDR_ROUTING);
	KTEST_EXPECT_EQ(t, orig_buf[48], IPPROTO_UDP);
	KTEST_EXPECT(t, !memcmp(orig_buf + 56, &final, 16));
	KTEST_EXPECT_EQ(t, memcmp(orig_buf + hlen + 8, user_data, off), 0);

	// The buffers were sized for the path: they go out as they are,
	// each fragment's data a multiple of 8.
	ipv6_hdr(skb)->payload_len = htons((u16)(len - 40));
	orig_buf[4] = (u8)((len - 40) >> 8);
	orig_buf[5] = (u8)(len - 40);
	struct sk_buff *head = skb;
	KTEST_EXPECT_EQ(t, ip6_fragment(f.net, sk, skb, capture), 0);
	check_fragments(t, &sent, orig_buf, len, hlen, 48, {{1200, 308}, 2});
	KTEST_EXPECT(t, skb_queue_len(&sent) > 0 && sent.next == head);
	skb_queue_purge(&sent);

	sock_kfree_s(sk, opt, opt->tot_len);
	sk_free(sk);
	dst_release(&r->rt.dst);
}

KTEST(ip6_output, a_corked_datagram_splits_only_when_it_outgrows_the_mtu)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct test_route *r = f.route(1280);
	KTEST_ASSERT(t, r != nullptr);
	struct sock *sk = make_sock(t, f);
	KTEST_ASSERT(t, sk != nullptr);
	struct flowi6 fl6 = {};
	fl6.flowi6_proto = IPPROTO_UDP;

	// Two appends of a datagram of total bytes after the fixed header:
	// up to the MTU it stays one buffer; beyond, every buffer but the
	// last ends at the largest fragment-sized length (1272 here).
	struct split_case {
		int first, total;
		int buffers;
		int head_len;
	} cases[] = {
		{600, 1240, 1, 1280},
		{600, 1241, 2, 1272},
		{1240, 1241, 2, 1272},
		{100, 3000, 3, 1272},
	};
	for (const auto &c : cases) {
		struct ipcm6_cookie ipc6 = {};
		ipc6.hlimit = 64;
		KTEST_EXPECT_EQ(t, ip6_append_data(sk, buf_getfrag, user_data, c.first, 8, &ipc6, &fl6, &r->rt, MSG_MORE),
				0);
		KTEST_EXPECT_EQ(t,
				ip6_append_data(sk, buf_getfrag, user_data + c.first - 8, c.total - c.first, 0, &ipc6,
						&fl6, &r->rt, 0),
				0);
		KTEST_EXPECT_EQ(t, (int)skb_queue_len(&sk->sk_write_queue), c.buffers);
		struct sk_buff *skb =
			__ip6_make_skb(sk, &sk->sk_write_queue, &inet_sk(sk)->cork, &inet6_sk(sk)->cork);
		KTEST_ASSERT(t, skb != nullptr);
		KTEST_EXPECT_EQ(t, (int)skb->len, 40 + c.total);
		KTEST_EXPECT_EQ(t, (int)skb_pagelen(skb), c.head_len);
		struct sk_buff *piece;
		int at = skb_pagelen(skb) - 40;
		skb_walk_frags(skb, piece) {
			// Every fragment's data stays a multiple of 8 but the last.
			if (piece->next)
				KTEST_EXPECT_EQ(t, (int)piece->len, c.head_len - 40);
			at += piece->len;
		}
		KTEST_EXPECT_EQ(t, at, c.total);
		const int len = linearize(skb, orig_buf);
		KTEST_EXPECT_EQ(t, memcmp(orig_buf + 48, user_data, len - 48), 0);
		kfree_skb(skb);
	}
	sk_free(sk);
	dst_release(&r->rt.dst);
}

KTEST(ip6_output, the_sending_socket_chooses_the_fragment_size)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct sock *sk = make_sock(t, f);
	KTEST_ASSERT(t, sk != nullptr);

	// A socket's fragment size below the path's rules; a socket that
	// probes goes by the device (loopback's 64 KiB), not the path.
	struct size_case {
		u32 frag_size;
		u8 pmtudisc;
		unsigned int route_mtu;
		size_list sizes;
	} cases[] = {
		{1280, IPV6_PMTUDISC_WANT, 1500, {{1232, 1232, 496}, 3}},
		{1400, IPV6_PMTUDISC_WANT, 1280, {{1232, 1232, 496}, 3}},
		{0, IPV6_PMTUDISC_WANT, 1500, {{1448, 1448, 64}, 3}},
		{0, IPV6_PMTUDISC_PROBE, 1280, {{2960}, 1}},
	};
	for (const auto &c : cases) {
		struct test_route *r = f.route(c.route_mtu);
		KTEST_ASSERT(t, r != nullptr);
		inet6_sk(sk)->frag_size = c.frag_size;
		inet6_sk(sk)->pmtudisc = c.pmtudisc;
		struct sk_buff *skb = make_packet(f, r, {{}, 0}, 2960);
		KTEST_ASSERT(t, skb != nullptr);
		skb_set_owner_w(skb, sk);
		const int len = linearize(skb, orig_buf);
		KTEST_EXPECT_EQ(t, ip6_fragment(f.net, sk, skb, capture), 0);
		check_fragments(t, &sent, orig_buf, len, 40, 6, c.sizes);
		skb_queue_purge(&sent);
		dst_release(&r->rt.dst);
	}
	sk_free(sk);
}

KTEST(ip6_output, oversized_sends_are_refused_when_they_may_not_be_cut)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct test_route *r = f.route(1280);
	KTEST_ASSERT(t, r != nullptr);
	struct sock *sk = make_sock(t, f);
	KTEST_ASSERT(t, sk != nullptr);
	struct flowi6 fl6 = {};
	fl6.flowi6_proto = IPPROTO_UDP;

	struct send_case {
		s8 dontfrag;
		u8 pmtudisc;
		int length;
		int ret;
	} cases[] = {
		{1, IPV6_PMTUDISC_WANT, 1300, -EMSGSIZE},
		{0, IPV6_PMTUDISC_DO, 1300, -EMSGSIZE},
		{1, IPV6_PMTUDISC_WANT, 1232, 0}, // 1240 + 40 is the MTU
		{0, IPV6_PMTUDISC_WANT, 3000, 0},
		{0, IPV6_PMTUDISC_DONT, 66000, -EMSGSIZE},
	};
	for (const auto &c : cases) {
		struct ipcm6_cookie ipc6 = {};
		ipc6.hlimit = 64;
		ipc6.dontfrag = c.dontfrag;
		inet6_sk(sk)->pmtudisc = c.pmtudisc;
		KTEST_EXPECT_EQ(t, ip6_append_data(sk, buf_getfrag, user_data, c.length + 8, 8, &ipc6, &fl6, &r->rt, 0),
				c.ret);
		// A refused datagram queues nothing.
		KTEST_EXPECT_EQ(t, skb_queue_empty(&sk->sk_write_queue), c.ret != 0);
		ip6_flush_pending_frames(sk);
		KTEST_EXPECT(t, inet_sk(sk)->cork.base.dst == nullptr);
	}
	sk_free(sk);
	dst_release(&r->rt.dst);
}

KTEST(ip6_output, xmit_builds_the_header_a_connection_asks_for)
{
	fixture f(t);
	KTEST_ASSERT(t, f.ok);
	struct sock *sk = make_sock(t, f);
	KTEST_ASSERT(t, sk != nullptr);
	const struct in6_addr hop = addr(50), final = addr(99), src = addr(1);
	struct ipv6_txoptions *opt = route_through(sk, hop);
	KTEST_ASSERT(t, opt != nullptr);

	struct xmit_case {
		int payload;
		bool with_opt;
		bool ignore_df;
		u8 auto_flowlabels;
		bool state_ranges;
		u32 flowlabel; // the flow's own
		int ret;
	} cases[] = {
		{1000, true, false, IP6_AUTO_FLOW_LABEL_OFF, false, 0, 0},
		{1000, false, false, IP6_AUTO_FLOW_LABEL_FORCED, false, 0, 0},
		{1000, false, false, IP6_AUTO_FLOW_LABEL_FORCED, true, 0, 0},
		{1000, false, false, IP6_AUTO_FLOW_LABEL_FORCED, true, 0x12345, 0},
		{1000, false, false, IP6_AUTO_FLOW_LABEL_OPTOUT, false, 0x0beef, 0},
		{1300, false, false, IP6_AUTO_FLOW_LABEL_OFF, false, 0, -EMSGSIZE},
		{65536, false, true, IP6_AUTO_FLOW_LABEL_OFF, false, 0, 0}, // a jumbogram
	};
	for (const auto &c : cases) {
		struct test_route *r = f.route(1280);
		KTEST_ASSERT(t, r != nullptr);
		f.net->ipv6.sysctl.auto_flowlabels = c.auto_flowlabels;
		f.net->ipv6.sysctl.flowlabel_state_ranges = c.state_ranges;
		struct sk_buff *skb = alloc_skb(256 + c.payload, GFP_KERNEL);
		KTEST_ASSERT(t, skb != nullptr);
		skb_reserve(skb, 256);
		u8 *d = (u8 *)skb_put(skb, c.payload);
		for (int i = 0; i < c.payload; i++)
			d[i] = pattern(i);
		skb->ignore_df = c.ignore_df;
		// A known flow hash: the automatic label is derived from it.
		skb->hash = 0x12345678;
		skb->sw_hash = 1;
		skb_dst_set(skb, dst_clone(&r->rt.dst));
		struct flowi6 fl6 = {};
		fl6.flowi6_proto = PROTO_TEST;
		// Class bits in the flow are not the label's.
		fl6.flowlabel = htonl(0x0ab00000 | c.flowlabel);
		memcpy(fl6.daddr, &final, 16);
		memcpy(fl6.saddr, &src, 16);
		const unsigned long fails = f.stat(IPSTATS_MIB_FRAGFAILS);

		KTEST_EXPECT_EQ(t, ip6_xmit(sk, skb, &fl6, 3, c.with_opt ? opt : nullptr, 0x10, 5), c.ret);
		if (c.ret) {
			KTEST_EXPECT_EQ(t, (int)skb_queue_len(&sent), 0);
			KTEST_EXPECT_EQ(t, f.stat(IPSTATS_MIB_FRAGFAILS), fails + 1);
			dst_release(&r->rt.dst);
			continue;
		}
		KTEST_EXPECT_EQ(t, (int)skb_queue_len(&sent), 1);
		struct sk_buff *out = skb_dequeue(&sent);
		if (!out) {
			dst_release(&r->rt.dst);
			continue;
		}
		const int ext = (c.with_opt ? 32 : 0) + (c.payload > 65535 ? 8 : 0);
		KTEST_EXPECT_EQ(t, (int)out->len, 40 + ext + c.payload);
		KTEST_EXPECT_EQ(t, out->mark, 3u);
		KTEST_EXPECT_EQ(t, out->priority, 5u);
		const struct ipv6hdr *hdr = ipv6_hdr(out);
		KTEST_EXPECT_EQ(t, ip6_tclass(ip6_flowinfo(hdr)), 0x10);
		KTEST_EXPECT_EQ(t, hdr->hop_limit, IPV6_DEFAULT_HOPLIMIT);
		KTEST_EXPECT(t, ipv6_addr_equal(&hdr->saddr, &src));
		const u32 label = ntohl(ip6_flowlabel(hdr));
		if (c.flowlabel)
			KTEST_EXPECT_EQ(t, label, c.flowlabel);
		else if (c.auto_flowlabels == IP6_AUTO_FLOW_LABEL_FORCED)
			KTEST_EXPECT_EQ(t, label, 0x27856u | (c.state_ranges ? 0x80000u : 0));
		else
			KTEST_EXPECT_EQ(t, label, 0u);
		const u8 *x = (const u8 *)hdr + 40;
		if (c.with_opt) {
			KTEST_EXPECT(t, ipv6_addr_equal(&hdr->daddr, &hop));
			KTEST_EXPECT_EQ(t, hdr->nexthdr, NEXTHDR_HOP);
			KTEST_EXPECT_EQ(t, x[8 + 0], PROTO_TEST);
			KTEST_EXPECT(t, !memcmp(x + 16, &final, 16));
			KTEST_EXPECT_EQ(t, ntohs(hdr->payload_len), 32 + c.payload);
		} else if (c.payload > 65535) {
			// Length 0 in the fixed header, the real one in a jumbo
			// option of the hop-by-hop header.
			KTEST_EXPECT(t, ipv6_addr_equal(&hdr->daddr, &final));
			KTEST_EXPECT_EQ(t, hdr->payload_len, 0);
			KTEST_EXPECT_EQ(t, hdr->nexthdr, NEXTHDR_HOP);
			KTEST_EXPECT_EQ(t, x[0], PROTO_TEST);
			KTEST_EXPECT_EQ(t, x[2], IPV6_TLV_JUMBO);
			KTEST_EXPECT_EQ(t, x[3], 4);
			KTEST_EXPECT_EQ(t, (u32)((x[4] << 24) | (x[5] << 16) | (x[6] << 8) | x[7]), (u32)(c.payload + 8));
			KTEST_EXPECT(t, IP6CB(out)->flags & IP6SKB_FAKEJUMBO);
		} else {
			KTEST_EXPECT(t, ipv6_addr_equal(&hdr->daddr, &final));
			KTEST_EXPECT_EQ(t, hdr->nexthdr, PROTO_TEST);
			KTEST_EXPECT_EQ(t, ntohs(hdr->payload_len), c.payload);
		}
		KTEST_EXPECT_EQ(t, ((const u8 *)hdr)[40 + ext], pattern(0));
		kfree_skb(out);
		dst_release(&r->rt.dst);
	}
	sock_kfree_s(sk, opt, opt->tot_len);
	sk_free(sk);
}

} // namespace ip6_output_ktest
