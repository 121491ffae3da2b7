// Labelled networking through its kernel interface: a domain mapped to a
// CIPSO DOI labels a socket whose every packet carries the option, and
// the receiving side reads the label back from the packet; a mapping
// that selects by destination labels only connections to its networks;
// unlabelled packets get the static label of their arrival interface or
// of the default entry, or are refused once the accept flag is cleared;
// a domain mapped to a CALIPSO DOI labels an IPv6 socket's options,
// beside the hop-by-hop options already there, and a connection
// request's.
#include <korvu/atomic.h>
#include <korvu/addrconf.h>
#include <korvu/tcp.h>
#include <korvu/request_sock.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/calipso.h>
#include <korvu/err.h>
#include <korvu/ipv6.h>
#include <korvu/cipso_ipv4.h>
#include <korvu/errno.h>
#include <korvu/ip.h>
#include <korvu/ktest.h>
#include <korvu/net.h>
#include <korvu/rcupdate.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/uio.h>
#include <korvu/zaridave.h>
#include <korvu/zaridave_domainhash.h>
#include <korvu/zaridave_unlabeled.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/in6.h>
#include <uapi/korvu/ip.h>

#include "../../ipv4/tests/lo_net.h"

namespace zaridave_ktest {

namespace {

constexpr __be32 LOOP = htonl(0x7f000001);

struct cipso_v4_doi *pass_doi(u32 doi)
{
	auto *d = (struct cipso_v4_doi *)kzalloc(sizeof(struct cipso_v4_doi), GFP_KERNEL);
	if (d) {
		d->doi = doi;
		d->type = CIPSO_V4_MAP_PASS;
		d->tags[0] = CIPSO_V4_TAG_RBITMAP;
	}
	return d;
}

int send_loop(struct socket *sock, u16 port)
{
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = LOOP;
	sin.sin_port = htons(port);
	struct msghdr msg = {};
	msg.msg_name = &sin;
	msg.msg_namelen = sizeof(sin);
	char data[] = "zd";
	struct kvec vec = {data, sizeof(data)};
	return kernel_sendmsg(sock, &msg, &vec, 1, sizeof(data));
}

/* A socket's label as its own packets show it: level, or -1 when the
 * packets go out unlabelled (or none arrived). */
int sent_level(struct ktest *t, struct socket *tx, struct socket *raw)
{
	KTEST_EXPECT_EQ(t, send_loop(tx, 4100), 3);
	struct sk_buff *skb = skb_dequeue(&raw->sk->sk_receive_queue);
	if (!skb)
		return -1;
	int level = -1;
	struct netlbl_hvk_secattr got;
	netlbl_secattr_init(&got);
	if (netlbl_skbuff_getattr(skb, AF_INET, &got) == 0 && got.type == NLBL_PROTO_CIPSOV4)
		level = (int)got.attr.mls.lvl;
	netlbl_secattr_destroy(&got);
	kfree_skb(skb);
	return level;
}

void label(struct netlbl_hvk_secattr *s, const char *domain, u32 lvl)
{
	netlbl_secattr_init(s);
	s->domain = (char *)domain;
	s->flags = NLBL_SECATTR_F_DOMAIN | NLBL_SECATTR_F_MLS_LVL;
	s->attr.mls.lvl = lvl;
}

struct in_addr in4(u32 host) { return {htonl(host)}; }

} // namespace

KTEST(zaridave, domain_mapping_labels_socket)
{
	ktest_lo_net f(t);
	KTEST_ASSERT(t, f.ok);
	struct netlbl_audit audit = {};
	struct socket *tx = nullptr, *raw = nullptr;
	KTEST_ASSERT_EQ(t, sock_create_kern(f.net, PF_INET, SOCK_DGRAM, IPPROTO_UDP, &tx), 0);
	KTEST_ASSERT_EQ(t, sock_create_kern(f.net, PF_INET, SOCK_RAW, IPPROTO_UDP, &raw), 0);

	// Unmapped: the unlabelled default changes nothing.
	struct netlbl_hvk_secattr s;
	label(&s, "zd_unmapped_t", 4);
	lock_sock(tx->sk);
	KTEST_EXPECT_EQ(t, netlbl_sock_setattr(tx->sk, AF_INET, &s, true), 0);
	release_sock(tx->sk);
	struct netlbl_hvk_secattr own;
	netlbl_secattr_init(&own);
	KTEST_EXPECT_EQ(t, netlbl_sock_getattr(tx->sk, &own), -ENOMSG);
	KTEST_EXPECT_EQ(t, sent_level(t, tx, raw), -1);

	KTEST_ASSERT_EQ(t, netlbl_cfg_cipsov4_add(pass_doi(20), &audit), 0);
	KTEST_EXPECT_EQ(t, netlbl_cfg_cipsov4_map_add(99, "zd_sock_t", nullptr, nullptr, &audit), -ENOENT);
	KTEST_ASSERT_EQ(t, netlbl_cfg_cipsov4_map_add(20, "zd_sock_t", nullptr, nullptr, &audit), 0);
	label(&s, "zd_sock_t", 5);
	KTEST_EXPECT_EQ(t, netlbl_catmap_setbit(&s.attr.mls.cat, 9, GFP_KERNEL), 0);
	s.flags |= NLBL_SECATTR_F_MLS_CAT;
	lock_sock(tx->sk);
	KTEST_EXPECT_EQ(t, netlbl_sock_setattr(tx->sk, AF_INET, &s, true), 0);
	// The domain has no IPv6 mapping: the IPv6 default (unlabelled) serves.
	KTEST_EXPECT_EQ(t, netlbl_sock_setattr(tx->sk, AF_INET6, &s, true), 0);
	release_sock(tx->sk);

	KTEST_EXPECT_EQ(t, netlbl_sock_getattr(tx->sk, &own), 0);
	KTEST_EXPECT_EQ(t, own.attr.mls.lvl, 5u);
	KTEST_EXPECT_EQ(t, netlbl_catmap_walk(own.attr.mls.cat, 0), 9);
	netlbl_secattr_destroy(&own);

	// The peer's packet carries the option and reads as the label.
	KTEST_EXPECT_EQ(t, send_loop(tx, 4100), 3);
	struct sk_buff *skb = skb_dequeue(&raw->sk->sk_receive_queue);
	KTEST_ASSERT(t, skb != nullptr);
	KTEST_EXPECT_EQ(t, ip_hdr(skb)->ihl > 5, true);
	struct netlbl_hvk_secattr peer;
	netlbl_secattr_init(&peer);
	KTEST_EXPECT_EQ(t, netlbl_skbuff_getattr(skb, AF_INET, &peer), 0);
	KTEST_EXPECT_EQ(t, peer.type, (u32)NLBL_PROTO_CIPSOV4);
	KTEST_EXPECT_EQ(t, peer.attr.mls.lvl, 5u);
	KTEST_EXPECT_EQ(t, netlbl_catmap_walk(peer.attr.mls.cat, 0), 9);
	KTEST_EXPECT_EQ(t, netlbl_catmap_walk(peer.attr.mls.cat, 10), -ENOENT);
	// Nothing to cache without the cache flag, whatever the packet holds.
	KTEST_EXPECT_EQ(t, netlbl_cache_add(skb, AF_INET, &peer), -ENOMSG);
	netlbl_secattr_destroy(&peer);
	kfree_skb(skb);

	// The mapping goes (once), then its DOI; the socket keeps its option
	// until the label is taken off.
	KTEST_EXPECT_EQ(t, netlbl_cfg_map_del("zd_sock_t", AF_INET, nullptr, nullptr, &audit), 0);
	KTEST_EXPECT_EQ(t, netlbl_cfg_map_del("zd_sock_t", AF_INET, nullptr, nullptr, &audit), -ENOENT);
	netlbl_cfg_cipsov4_del(20, &audit);
	s.domain = nullptr;
	netlbl_secattr_destroy(&s);
	lock_sock(tx->sk);
	netlbl_sock_delattr(tx->sk);
	release_sock(tx->sk);
	KTEST_EXPECT_EQ(t, sent_level(t, tx, raw), -1);
	sock_release(tx);
	sock_release(raw);
	rcu_barrier();
}

KTEST(zaridave, address_selected_connection)
{
	ktest_lo_net f(t);
	KTEST_ASSERT(t, f.ok);
	struct netlbl_audit audit = {};
	struct socket *tx = nullptr, *raw = nullptr;
	KTEST_ASSERT_EQ(t, sock_create_kern(f.net, PF_INET, SOCK_DGRAM, IPPROTO_UDP, &tx), 0);
	KTEST_ASSERT_EQ(t, sock_create_kern(f.net, PF_INET, SOCK_RAW, IPPROTO_UDP, &raw), 0);
	KTEST_ASSERT_EQ(t, netlbl_cfg_cipsov4_add(pass_doi(21), &audit), 0);

	struct in_addr lo_net = in4(0x7f000000), m8 = in4(0xff000000), ten = in4(0x0a000000);
	KTEST_ASSERT_EQ(t, netlbl_cfg_cipsov4_map_add(21, "zd_sel_t", &lo_net, &m8, &audit), 0);
	// A second network with the same address and mask is refused.
	KTEST_EXPECT_EQ(t, netlbl_cfg_cipsov4_map_add(21, "zd_sel_t", &lo_net, &m8, &audit), -EEXIST);

	struct netlbl_hvk_secattr s;
	label(&s, "zd_sel_t", 6);
	lock_sock(tx->sk);
	KTEST_EXPECT_EQ(t, netlbl_sock_setattr(tx->sk, AF_INET, &s, true), -EDESTADDRREQ);
	release_sock(tx->sk);

	struct sockaddr_in to = {};
	to.sin_family = AF_INET;
	to.sin_addr.s_addr = htonl(0x0a000001);
	lock_sock(tx->sk);
	KTEST_EXPECT_EQ(t, netlbl_conn_setattr(tx->sk, (struct sockaddr *)&to, &s), -ENOENT);
	to.sin_addr.s_addr = LOOP;
	KTEST_EXPECT_EQ(t, netlbl_conn_setattr(tx->sk, (struct sockaddr *)&to, &s), 0);
	release_sock(tx->sk);
	KTEST_EXPECT_EQ(t, sent_level(t, tx, raw), 6);

	// An unlabelled network merges into the mapping; connecting there
	// takes the label off.
	KTEST_ASSERT_EQ(t, netlbl_cfg_unlbl_map_add("zd_sel_t", AF_INET, &ten, &m8, &audit), 0);
	to.sin_addr.s_addr = htonl(0x0a000001);
	lock_sock(tx->sk);
	KTEST_EXPECT_EQ(t, netlbl_conn_setattr(tx->sk, (struct sockaddr *)&to, &s), 0);
	release_sock(tx->sk);
	KTEST_EXPECT_EQ(t, sent_level(t, tx, raw), -1);

	struct sockaddr_in6 to6 = {};
	to6.sin6_family = AF_INET6;
	to6.sin6_addr.s6_addr[15] = 1;
	lock_sock(tx->sk);
	KTEST_EXPECT_EQ(t, netlbl_conn_setattr(tx->sk, (struct sockaddr *)&to6, &s), -EAFNOSUPPORT);
	release_sock(tx->sk);

	KTEST_EXPECT_EQ(t, netlbl_cfg_map_del("zd_sel_t", AF_INET, &ten, nullptr, &audit), -EINVAL);
	KTEST_EXPECT_EQ(t, netlbl_cfg_map_del("zd_sel_t", 1, &ten, &m8, &audit), -EPFNOSUPPORT);
	KTEST_EXPECT_EQ(t, netlbl_cfg_map_del("zd_sel_t", AF_INET, &ten, &m8, &audit), 0);
	KTEST_EXPECT_EQ(t, netlbl_cfg_map_del("zd_sel_t", AF_INET, &ten, &m8, &audit), -ENOENT);
	// The last network takes the mapping with it: the default serves again.
	KTEST_EXPECT_EQ(t, netlbl_cfg_map_del("zd_sel_t", AF_INET, &lo_net, &m8, &audit), 0);
	rcu_read_lock();
	struct netlbl_dom_map *dom = netlbl_domhsh_getentry("zd_sel_t", AF_INET);
	KTEST_EXPECT(t, dom != nullptr && dom->domain == nullptr && dom->def.type == NLBL_PROTO_UNLABELED);
	rcu_read_unlock();

	netlbl_cfg_cipsov4_del(21, &audit);
	s.domain = nullptr;
	netlbl_secattr_destroy(&s);
	sock_release(tx);
	sock_release(raw);
	rcu_barrier();
}

KTEST(zaridave, static_labels_of_unlabelled_packets)
{
	ktest_lo_net f(t);
	KTEST_ASSERT(t, f.ok);
	struct netlbl_audit audit = {};
	struct in_addr ten = in4(0x0a000000), m8 = in4(0xff000000);
	const int lo = f.lo->ifindex;

	// The secid a packet from src arriving on ifindex gets: -2 when
	// refused, -1 when accepted without a static label.
	auto secid_of = [&](u32 src, int ifindex) -> long {
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		if (!skb)
			return -3;
		ktest_put_iphdr(skb, IPPROTO_UDP, htonl(src), LOOP, 0);
		skb->skb_iif = ifindex;
		struct netlbl_hvk_secattr s;
		netlbl_secattr_init(&s);
		long r = netlbl_skbuff_getattr(skb, AF_INET, &s) ? -2 : -1;
		if (r == -1 && (s.flags & NLBL_SECATTR_F_SECID))
			r = s.attr.secid;
		KTEST_EXPECT(t, r == -2 || s.type == NLBL_PROTO_UNLABELED);
		netlbl_secattr_destroy(&s);
		kfree_skb(skb);
		return r;
	};

	KTEST_EXPECT_EQ(t, secid_of(0x0a010203, lo), -1L);
	const int before = atomic_read(&zaridave_mgmt_protocount);
	KTEST_ASSERT_EQ(t, netlbl_cfg_unlbl_static_add(f.net, "lo", &ten, &m8, AF_INET, 77, &audit), 0);
	KTEST_EXPECT_EQ(t, netlbl_cfg_unlbl_static_add(f.net, "lo", &ten, &m8, AF_INET, 78, &audit), -EEXIST);
	KTEST_EXPECT_EQ(t, atomic_read(&zaridave_mgmt_protocount), before + 1);
	KTEST_EXPECT_EQ(t, netlbl_cfg_unlbl_static_add(f.net, "zd_none0", &ten, &m8, AF_INET, 1, &audit), -ENODEV);
	KTEST_EXPECT_EQ(t, netlbl_unlhsh_add(f.net, nullptr, &ten, &m8, 8, 1, &audit), -EINVAL);
	KTEST_EXPECT_EQ(t, netlbl_cfg_unlbl_static_add(f.net, nullptr, &ten, &m8, 1, 1, &audit), -EPFNOSUPPORT);

	KTEST_EXPECT_EQ(t, secid_of(0x0a010203, lo), 77L);
	KTEST_EXPECT_EQ(t, secid_of(0x0b010203, lo), -1L);
	// Another interface has no entry, and there is no default entry yet.
	KTEST_EXPECT_EQ(t, secid_of(0x0a010203, lo + 1000), -1L);
	KTEST_ASSERT_EQ(t, netlbl_cfg_unlbl_static_add(f.net, nullptr, &ten, &m8, AF_INET, 88, &audit), 0);
	KTEST_EXPECT_EQ(t, secid_of(0x0a010203, lo + 1000), 88L);
	// An interface with an entry never falls back to the default one.
	KTEST_EXPECT_EQ(t, secid_of(0x0a010203, lo), 77L);

	netlbl_unlabel_acceptflg_set(0, &audit);
	KTEST_EXPECT_EQ(t, secid_of(0x0b010203, lo), -2L);
	KTEST_EXPECT_EQ(t, secid_of(0x0a010203, lo), 77L);
	netlbl_unlabel_acceptflg_set(1, &audit);

	// Its last label gone, the interface's entry goes and the default
	// entry serves it.
	KTEST_EXPECT_EQ(t, netlbl_cfg_unlbl_static_del(f.net, "lo", &ten, &m8, AF_INET, &audit), 0);
	KTEST_EXPECT_EQ(t, netlbl_cfg_unlbl_static_del(f.net, "lo", &ten, &m8, AF_INET, &audit), -ENOENT);
	KTEST_EXPECT_EQ(t, secid_of(0x0a010203, lo), 88L);
	KTEST_EXPECT_EQ(t, netlbl_cfg_unlbl_static_del(f.net, nullptr, &ten, &m8, AF_INET, &audit), 0);
	KTEST_EXPECT_EQ(t, secid_of(0x0a010203, lo), -1L);
	KTEST_EXPECT_EQ(t, atomic_read(&zaridave_mgmt_protocount), before);
	rcu_barrier();
}

} // namespace zaridave_ktest

namespace zaridave_ktest {

KTEST(zaridave, calipso_socket_label)
{
	ktest_lo_net f(t);
	KTEST_ASSERT(t, f.ok);
	struct netlbl_audit audit = {};
	auto *doi = (struct calipso_doi *)kzalloc(sizeof(struct calipso_doi), GFP_KERNEL);
	KTEST_ASSERT(t, doi != nullptr);
	doi->doi = 31;
	doi->type = CALIPSO_MAP_PASS;
	KTEST_ASSERT_EQ(t, netlbl_cfg_calipso_add(doi, &audit), 0);
	KTEST_ASSERT_EQ(t, netlbl_cfg_calipso_map_add(31, "zd_v6_t", nullptr, nullptr, &audit), 0);

	struct socket *s6 = nullptr, *s4 = nullptr;
	KTEST_ASSERT_EQ(t, sock_create_kern(f.net, PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &s6), 0);
	KTEST_ASSERT_EQ(t, sock_create_kern(f.net, PF_INET, SOCK_DGRAM, IPPROTO_UDP, &s4), 0);
	struct netlbl_hvk_secattr s;
	label(&s, "zd_v6_t", 7);
	struct netlbl_hvk_secattr got;
	netlbl_secattr_init(&got);
	KTEST_EXPECT_EQ(t, calipso_sock_getattr(s4->sk, &got), -EAFNOSUPPORT);
	KTEST_EXPECT_EQ(t, netlbl_sock_getattr(s6->sk, &got), -ENOMSG);

	// Without options: a header holding the option and its padding alone.
	lock_sock(s6->sk);
	KTEST_EXPECT_EQ(t, netlbl_sock_setattr(s6->sk, AF_INET6, &s, true), 0);
	release_sock(s6->sk);
	struct ipv6_txoptions *opt = txopt_get(inet6_sk(s6->sk));
	KTEST_ASSERT(t, opt && opt->hopopt);
	const u8 *h = (const u8 *)opt->hopopt;
	KTEST_EXPECT_EQ(t, (h[1] + 1) * 8, 16);
	// The option right after the header's two bytes, then a 4-byte PadN.
	KTEST_EXPECT_EQ(t, h[2], CALIPSO_OPT_TYPE);
	KTEST_EXPECT_EQ(t, h[12], 1);
	KTEST_EXPECT_EQ(t, h[13], 2);
	txopt_put(opt);
	KTEST_EXPECT_EQ(t, netlbl_sock_getattr(s6->sk, &got), 0);
	KTEST_EXPECT_EQ(t, got.attr.mls.lvl, 7u);
	KTEST_EXPECT_EQ(t, got.type, (u32)NLBL_PROTO_CALIPSO);
	netlbl_secattr_destroy(&got);

	// A router alert already there stays beside the option, and stays
	// when the label goes.
	lock_sock(s6->sk);
	netlbl_sock_delattr(s6->sk);
	alignas(8) u8 alert[8] = {0, 0, 5, 2, 0, 0, 1, 0};
	struct ipv6_txoptions *cur = txopt_get(inet6_sk(s6->sk));
	struct ipv6_txoptions *with =
		ipv6_renew_options(s6->sk, cur, IPV6_HOPOPTS, (struct ipv6_opt_hdr *)alert);
	txopt_put(cur);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(with));
	with = ipv6_update_options(s6->sk, with);
	if (with) {
		atomic_sub(with->tot_len, &s6->sk->sk_omem_alloc);
		txopt_put(with);
	}
	KTEST_EXPECT_EQ(t, netlbl_sock_setattr(s6->sk, AF_INET6, &s, true), 0);
	release_sock(s6->sk);
	opt = txopt_get(inet6_sk(s6->sk));
	KTEST_ASSERT(t, opt && opt->hopopt);
	h = (const u8 *)opt->hopopt;
	KTEST_EXPECT_EQ(t, h[2], 5);
	KTEST_EXPECT_EQ(t, ((h[1] + 1) * 8) % 8, 0);
	txopt_put(opt);
	netlbl_secattr_init(&got);
	KTEST_EXPECT_EQ(t, netlbl_sock_getattr(s6->sk, &got), 0);
	KTEST_EXPECT_EQ(t, got.attr.mls.lvl, 7u);
	netlbl_secattr_destroy(&got);
	lock_sock(s6->sk);
	netlbl_sock_delattr(s6->sk);
	release_sock(s6->sk);
	opt = txopt_get(inet6_sk(s6->sk));
	KTEST_ASSERT(t, opt && opt->hopopt);
	h = (const u8 *)opt->hopopt;
	KTEST_EXPECT_EQ(t, h[1], 0);
	KTEST_EXPECT_EQ(t, h[2], 5);
	txopt_put(opt);
	netlbl_secattr_init(&got);
	KTEST_EXPECT_EQ(t, netlbl_sock_getattr(s6->sk, &got), -ENOMSG);

	KTEST_EXPECT_EQ(t, netlbl_cfg_map_del("zd_v6_t", AF_INET6, nullptr, nullptr, &audit), 0);
	KTEST_EXPECT_EQ(t, netlbl_cfg_map_del("zd_v6_t", 0, nullptr, nullptr, &audit), -ENOENT);
	netlbl_cfg_calipso_del(31, &audit);
	s.domain = nullptr;
	netlbl_secattr_destroy(&s);
	sock_release(s6);
	sock_release(s4);
	rcu_barrier();
}

/* A connection request of an IPv6 listener, labelled through its domain:
 * its options get a hop-by-hop header holding the CALIPSO option, a
 * second label replaces the first, and the default mapping, an
 * unlabelled mapping or the delete call takes it away. */
KTEST(zaridave, calipso_request_label)
{
	ktest_lo_net f(t);
	KTEST_ASSERT(t, f.ok);
	struct netlbl_audit audit = {};
	auto *doi = (struct calipso_doi *)kzalloc(sizeof(struct calipso_doi), GFP_KERNEL);
	KTEST_ASSERT(t, doi != nullptr);
	doi->doi = 32;
	doi->type = CALIPSO_MAP_PASS;
	KTEST_ASSERT_EQ(t, netlbl_cfg_calipso_add(doi, &audit), 0);
	KTEST_ASSERT_EQ(t, netlbl_cfg_calipso_map_add(32, "zd_req_t", nullptr, nullptr, &audit), 0);
	KTEST_ASSERT_EQ(t, netlbl_cfg_unlbl_map_add("zd_req_u", AF_INET6, nullptr, nullptr, &audit), 0);

	struct socket *l = nullptr;
	KTEST_ASSERT_EQ(t, sock_create_kern(f.net, PF_INET6, SOCK_STREAM, IPPROTO_TCP, &l), 0);
	struct sockaddr_in6 sin6 = {};
	sin6.sin6_family = AF_INET6;
	sin6.sin6_addr = in6addr_loopback;
	sin6.sin6_port = htons(4200);
	KTEST_ASSERT_EQ(t, kernel_bind(l, (struct sockaddr *)&sin6, sizeof(sin6)), 0);
	KTEST_ASSERT_EQ(t, kernel_listen(l, 4), 0);
	struct request_sock *req = inet_reqsk_alloc(&tcp6_request_sock_ops, l->sk, true);
	KTEST_ASSERT(t, req != nullptr);
	inet_rsk(req)->ipv6_opt = nullptr;
	inet_rsk(req)->pktopts = nullptr;
	memcpy(&req->__req_common.skc_v6_daddr, &in6addr_loopback, sizeof(in6addr_loopback));

	/* The label the request's options carry: its level, -1 for none. */
	auto level = [&]() -> int {
		auto *opt = (struct ipv6_txoptions *)inet_rsk(req)->ipv6_opt;
		if (!opt || !opt->hopopt)
			return -1;
		unsigned int start = 0, end = 0;
		if (calipso_opt_find(opt->hopopt, &start, &end))
			return -1;
		struct netlbl_hvk_secattr got;
		netlbl_secattr_init(&got);
		int lvl = -1;
		if (calipso_opt_getattr((const unsigned char *)opt->hopopt + start, &got) == 0 &&
		    (got.flags & NLBL_SECATTR_F_MLS_LVL))
			lvl = (int)got.attr.mls.lvl;
		netlbl_secattr_destroy(&got);
		return lvl;
	};
	struct netlbl_hvk_secattr s;
	label(&s, "zd_req_t", 6);
	KTEST_EXPECT_EQ(t, level(), -1);
	KTEST_EXPECT_EQ(t, netlbl_req_setattr(req, &s), 0);
	KTEST_EXPECT_EQ(t, level(), 6);
	auto *opt = (struct ipv6_txoptions *)inet_rsk(req)->ipv6_opt;
	KTEST_ASSERT(t, opt && opt->hopopt);
	KTEST_EXPECT_EQ(t, ((const u8 *)opt->hopopt)[2], CALIPSO_OPT_TYPE);
	const int len_one = (opt->hopopt->hdrlen + 1) * 8;
	s.attr.mls.lvl = 8;
	KTEST_EXPECT_EQ(t, netlbl_req_setattr(req, &s), 0);
	KTEST_EXPECT_EQ(t, level(), 8);
	opt = (struct ipv6_txoptions *)inet_rsk(req)->ipv6_opt;
	KTEST_EXPECT_EQ(t, (opt->hopopt->hdrlen + 1) * 8, len_one);
	// A domain without a mapping of its own takes the default one, which
	// leaves requests unlabelled.
	s.domain = (char *)"zd_none_t";
	KTEST_EXPECT_EQ(t, netlbl_req_setattr(req, &s), 0);
	KTEST_EXPECT_EQ(t, level(), -1);
	s.domain = (char *)"zd_req_t";
	KTEST_EXPECT_EQ(t, netlbl_req_setattr(req, &s), 0);
	KTEST_EXPECT_EQ(t, level(), 8);
	s.domain = (char *)"zd_req_u";
	KTEST_EXPECT_EQ(t, netlbl_req_setattr(req, &s), 0);
	KTEST_EXPECT_EQ(t, level(), -1);
	s.domain = (char *)"zd_req_t";
	KTEST_EXPECT_EQ(t, netlbl_req_setattr(req, &s), 0);
	KTEST_EXPECT_EQ(t, level(), 8);
	netlbl_req_delattr(req);
	KTEST_EXPECT_EQ(t, level(), -1);

	reqsk_free(req);
	KTEST_EXPECT_EQ(t, netlbl_cfg_map_del("zd_req_t", AF_INET6, nullptr, nullptr, &audit), 0);
	KTEST_EXPECT_EQ(t, netlbl_cfg_map_del("zd_req_u", AF_INET6, nullptr, nullptr, &audit), 0);
	netlbl_cfg_calipso_del(32, &audit);
	s.domain = nullptr;
	netlbl_secattr_destroy(&s);
	sock_release(l);
	rcu_barrier();
}

} // namespace zaridave_ktest

namespace zaridave_ktest {

namespace {

/* Sends a whole IPv4 packet to loopback through a raw socket that writes
 * its own headers: options (a multiple of 4 bytes) and a UDP header. */
int send_crafted(struct socket *raw, const u8 *opts, unsigned int opt_len)
{
	u8 pkt[64] = {};
	auto *iph = (struct iphdr *)pkt;
	const unsigned int len = sizeof(*iph) + opt_len + 8;
	iph->version = 4;
	iph->ihl = (u8)((sizeof(*iph) + opt_len) / 4);
	iph->ttl = 64;
	iph->protocol = IPPROTO_UDP;
	iph->saddr = LOOP;
	iph->daddr = LOOP;
	iph->tot_len = htons((u16)len);
	memcpy(pkt + sizeof(*iph), opts, opt_len);
	iph->check = ip_fast_csum(pkt, iph->ihl);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = LOOP;
	struct msghdr msg = {};
	msg.msg_name = &sin;
	msg.msg_namelen = sizeof(sin);
	struct kvec vec = {pkt, len};
	return kernel_sendmsg(raw, &msg, &vec, 1, len);
}

/* The same over IPv6 to ::1: a hop-by-hop header holding OPT (padded to
 * eight bytes with PadN) when OPT is given, then a UDP header. */
int send_crafted6(struct socket *raw, const u8 *opt, unsigned int opt_len)
{
	u8 pkt[96] = {};
	auto *ip6 = (struct ipv6hdr *)pkt;
	const unsigned int hop = opt ? (2 + opt_len + 2 + 7) / 8 * 8 : 0;
	const unsigned int len = sizeof(*ip6) + hop + 8;
	ip6->version = 6;
	ip6->hop_limit = 64;
	ip6->nexthdr = hop ? NEXTHDR_HOP : IPPROTO_UDP;
	ip6->saddr = in6addr_loopback;
	ip6->daddr = in6addr_loopback;
	ip6->payload_len = htons((u16)(len - sizeof(*ip6)));
	if (hop) {
		u8 *h = pkt + sizeof(*ip6);
		h[0] = IPPROTO_UDP;
		h[1] = (u8)(hop / 8 - 1);
		memcpy(h + 2, opt, opt_len);
		h[2 + opt_len] = 1; /* PadN over the rest */
		h[3 + opt_len] = (u8)(hop - 4 - opt_len);
	}
	u8 *udp = pkt + sizeof(*ip6) + hop;
	udp[1] = 9;
	udp[3] = 9;
	udp[5] = 8;
	struct sockaddr_in6 sin6 = {};
	sin6.sin6_family = AF_INET6;
	sin6.sin6_addr = in6addr_loopback;
	struct msghdr msg = {};
	msg.msg_name = &sin6;
	msg.msg_namelen = sizeof(sin6);
	struct kvec vec = {pkt, len};
	return kernel_sendmsg(raw, &msg, &vec, 1, len);
}

} // namespace

KTEST(zaridave, malformed_calipso_option_dropped)
{
	ktest_lo_net f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *tx = nullptr, *rx = nullptr;
	KTEST_ASSERT_EQ(t, sock_create_kern(f.net, PF_INET6, SOCK_RAW, IPPROTO_RAW, &tx), 0);
	KTEST_ASSERT_EQ(t, sock_create_kern(f.net, PF_INET6, SOCK_RAW, IPPROTO_UDP, &rx), 0);

	// Plain: it arrives.
	KTEST_EXPECT_EQ(t, send_crafted6(tx, nullptr, 0), 48);
	struct sk_buff *skb = skb_dequeue(&rx->sk->sk_receive_queue);
	KTEST_EXPECT(t, skb != nullptr);
	kfree_skb(skb);
	// A hop-by-hop header of padding alone arrives too.
	const u8 pad[2] = {1, 0};
	KTEST_EXPECT_EQ(t, send_crafted6(tx, pad, sizeof(pad)), 56);
	skb = skb_dequeue(&rx->sk->sk_receive_queue);
	KTEST_EXPECT(t, skb != nullptr);
	kfree_skb(skb);

	// An option too short for a CALIPSO header, one whose checksum does
	// not hold, and one of an unknown DOI with its checksum zeroed: all
	// are dropped on input.
	const u8 short_opt[6] = {IPV6_TLV_CALIPSO, 4, 0, 0, 0, 1};
	const u8 bad_sum[10] = {IPV6_TLV_CALIPSO, 8, 0, 0, 0, 1, 0, 3, 0x12, 0x34};
	const u8 no_doi[10] = {IPV6_TLV_CALIPSO, 8, 0x7f, 0x7f, 0x7f, 0x7f, 0, 3, 0, 0};
	const struct {
		const u8 *opt;
		unsigned int len;
	} bad[] = {{short_opt, sizeof(short_opt)}, {bad_sum, sizeof(bad_sum)}, {no_doi, sizeof(no_doi)}};
	for (const auto &b : bad) {
		const int want = (int)(sizeof(struct ipv6hdr) + (2 + b.len + 2 + 7) / 8 * 8 + 8);
		KTEST_EXPECT_EQ(t, send_crafted6(tx, b.opt, b.len), want);
		skb = skb_dequeue(&rx->sk->sk_receive_queue);
		KTEST_EXPECT(t, skb == nullptr);
		kfree_skb(skb);
	}
	sock_release(tx);
	sock_release(rx);
}

KTEST(zaridave, malformed_cipso_option_dropped)
{
	ktest_lo_net f(t);
	KTEST_ASSERT(t, f.ok);
	struct socket *tx = nullptr, *rx = nullptr;
	KTEST_ASSERT_EQ(t, sock_create_kern(f.net, PF_INET, SOCK_RAW, IPPROTO_RAW, &tx), 0);
	KTEST_ASSERT_EQ(t, sock_create_kern(f.net, PF_INET, SOCK_RAW, IPPROTO_UDP, &rx), 0);

	// Plain: it arrives.
	KTEST_EXPECT_EQ(t, send_crafted(tx, nullptr, 0), 28);
	struct sk_buff *skb = skb_dequeue(&rx->sk->sk_receive_queue);
	KTEST_EXPECT(t, skb != nullptr);
	kfree_skb(skb);

	// Options too short to hold a DOI and a tag, and an unknown DOI:
	// both are dropped on input.
	const u8 short_opt[8] = {IPOPT_CIPSO, 7, 0, 0, 0, 16, 0, IPOPT_END};
	const u8 no_doi[8] = {IPOPT_CIPSO, 8, 0, 0, 0x7f, 0x7f, 1, 2};
	const u8 *const bad[] = {short_opt, no_doi};
	for (const u8 *opt : bad) {
		KTEST_EXPECT_EQ(t, send_crafted(tx, opt, 8), 36);
		skb = skb_dequeue(&rx->sk->sk_receive_queue);
		KTEST_EXPECT(t, skb == nullptr);
		kfree_skb(skb);
	}
	sock_release(tx);
	sock_release(rx);
}

} // namespace zaridave_ktest
