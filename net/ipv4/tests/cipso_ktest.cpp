// A CIPSO-labelled socket over loopback: every datagram it sends carries
// the option right after the fixed IPv4 header, a raw socket of the
// receiving side reads the header, and the option parses back into the
// label that was set; removing the label sends plain headers again.
#include <korvu/cipso_ipv4.h>
#include <korvu/errno.h>
#include <korvu/ip.h>
#include <korvu/skbuff.h>
#include <korvu/ktest.h>
#include <korvu/net.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/uio.h>
#include <korvu/zaridave.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/ip.h>

#include "lo_net.h"

namespace cipso_ktest {

namespace {

// Exercises CIPSO labelling along two paths: options set on a socket, and options written straight
// into a hand-built packet. Each test registers a pass-through DOI under its own number, labels
// with it, compares raw header bytes against the expected layout, then strips the label and checks
// that the header shrinks. The DOI has to be registered before a label uses it and is removed
// last, followed by a wait for pending RCU callbacks.
constexpr __be32 LOOP = htonl(0x7f000001);

int send_to(struct socket *sock, u16 port, const void *data, size_t len)
{
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = LOOP;
	sin.sin_port = htons(port);
	struct msghdr msg = {};
	msg.msg_name = &sin;
	msg.msg_namelen = sizeof(sin);
	struct kvec vec = {(void *)data, len};
	return kernel_sendmsg(sock, &msg, &vec, 1, len);
}

// Returns the byte count, IP header included for a raw socket, or a negative error. MSG_DONTWAIT
// makes a missing datagram fail the caller's length check instead of hanging the test.
int recv_raw(struct socket *sock, u8 *buf, size_t len)
{
	struct msghdr msg = {};
	struct kvec vec = {buf, len};
	return kernel_recvmsg(sock, &msg, &vec, 1, len, MSG_DONTWAIT);
}

} // namespace

KTEST(cipso, labelled_socket_over_loopback)
{
	ktest_lo_net f(t);
	KTEST_ASSERT(t, f.ok);
	struct netlbl_audit audit = {};
	// On the heap because the registered definition outlives this call; the test hands it over and
	// never frees it itself.
	auto *doi = (struct cipso_v4_doi *)kzalloc(sizeof(struct cipso_v4_doi), GFP_KERNEL);
	KTEST_ASSERT(t, doi != nullptr);
	doi->doi = 16;
	doi->type = CIPSO_V4_MAP_PASS;
	doi->tags[0] = CIPSO_V4_TAG_RBITMAP;
	KTEST_ASSERT_EQ(t, cipso_v4_doi_add(doi, &audit), 0);

	struct socket *tx = nullptr, *raw = nullptr;
	KTEST_ASSERT_EQ(t, sock_create_kern(f.net, PF_INET, SOCK_DGRAM, IPPROTO_UDP, &tx), 0);
	// A raw UDP socket gets its own copy of each matching datagram, so nothing needs to be bound
	// to port 4000. It must exist before the first send.
	KTEST_ASSERT_EQ(t, sock_create_kern(f.net, PF_INET, SOCK_RAW, IPPROTO_UDP, &raw), 0);

	struct netlbl_hvk_secattr label;
	netlbl_secattr_init(&label);
	label.flags = NLBL_SECATTR_F_MLS_LVL | NLBL_SECATTR_F_MLS_CAT;
	label.attr.mls.lvl = 3;
	KTEST_EXPECT_EQ(t, netlbl_catmap_setbit(&label.attr.mls.cat, 1, GFP_KERNEL), 0);
	// Category 40 needs bits 0 to 40, which is 41 bits and so 6 bytes of bitmap.
	KTEST_EXPECT_EQ(t, netlbl_catmap_setbit(&label.attr.mls.cat, 40, GFP_KERNEL), 0);
	lock_sock(tx->sk);
	KTEST_EXPECT_EQ(t, cipso_v4_sock_setattr(tx->sk, doi, &label, true), 0);
	release_sock(tx->sk);
	netlbl_secattr_destroy(&label);

	// The socket reads its own label back.
	struct netlbl_hvk_secattr own;
	netlbl_secattr_init(&own);
	KTEST_EXPECT_EQ(t, cipso_v4_sock_getattr(tx->sk, &own), 0);
	KTEST_EXPECT_EQ(t, own.attr.mls.lvl, 3u);
	// The walk starts at 2, past category 1, so the next set bit is 40.
	KTEST_EXPECT_EQ(t, netlbl_catmap_walk(own.attr.mls.cat, 2), 40);
	netlbl_secattr_destroy(&own);

	const char payload[] = "labelled";
	KTEST_EXPECT_EQ(t, send_to(tx, 4000, payload, sizeof(payload)), (int)sizeof(payload));
	u8 got[256];
	int n = recv_raw(raw, got, sizeof(got));
	// Header: 20 fixed bytes and a 16-byte option (its tag: level and a
	// 6-byte bitmap for categories 1 and 40).
	KTEST_ASSERT(t, n >= 36);
	// The low nibble counts 32-bit words: (20 + 16) / 4 = 9.
	KTEST_EXPECT_EQ(t, got[0] & 0x0f, 9);
	KTEST_EXPECT_EQ(t, got[20], IPOPT_CIPSO);
	KTEST_EXPECT_EQ(t, got[21], 16);
	// The DOI is a big-endian 32-bit value in bytes 22 to 25, so a small number shows only in the
	// last one; the tag starts at 26.
	KTEST_EXPECT_EQ(t, got[25], 16); // the DOI
	KTEST_EXPECT_EQ(t, got[26], CIPSO_V4_TAG_RBITMAP);

	struct netlbl_hvk_secattr peer;
	netlbl_secattr_init(&peer);
	KTEST_EXPECT_EQ(t, cipso_v4_getattr(&got[20], &peer), 0);
	KTEST_EXPECT_EQ(t, peer.type, (u32)NLBL_PROTO_CIPSOV4);
	KTEST_EXPECT_EQ(t, peer.attr.mls.lvl, 3u);
	KTEST_EXPECT_EQ(t, netlbl_catmap_walk(peer.attr.mls.cat, 0), 1);
	KTEST_EXPECT_EQ(t, netlbl_catmap_walk(peer.attr.mls.cat, 2), 40);
	KTEST_EXPECT_EQ(t, netlbl_catmap_walk(peer.attr.mls.cat, 41), -ENOENT);
	netlbl_secattr_destroy(&peer);

	// Without the label the header is plain again.
	lock_sock(tx->sk);
	cipso_v4_sock_delattr(tx->sk);
	release_sock(tx->sk);
	KTEST_EXPECT_EQ(t, send_to(tx, 4000, payload, sizeof(payload)), (int)sizeof(payload));
	n = recv_raw(raw, got, sizeof(got));
	KTEST_ASSERT(t, n >= 20);
	KTEST_EXPECT_EQ(t, got[0] & 0x0f, 5);

	sock_release(tx);
	sock_release(raw);
	KTEST_EXPECT_EQ(t, cipso_v4_doi_remove(16, &audit), 0);
	// Waits for RCU callbacks already queued, so none is still pending when the test ends.
	rcu_barrier();
}

KTEST(cipso, packet_label_added_and_removed)
{
	struct netlbl_audit audit = {};
	auto *doi = (struct cipso_v4_doi *)kzalloc(sizeof(struct cipso_v4_doi), GFP_KERNEL);
	KTEST_ASSERT(t, doi != nullptr);
	doi->doi = 17;
	doi->type = CIPSO_V4_MAP_PASS;
	doi->tags[0] = CIPSO_V4_TAG_RBITMAP;
	KTEST_ASSERT_EQ(t, cipso_v4_doi_add(doi, &audit), 0);

	// A 20-byte header and 8 bytes of payload, room in front.
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	KTEST_ASSERT(t, skb != nullptr);
	// Headroom for the option: inserting it moves the header 12 bytes towards the front.
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	auto *iph = (struct iphdr *)skb_put(skb, sizeof(struct iphdr) + 8);
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = IPPROTO_UDP;
	iph->saddr = LOOP;
	iph->daddr = LOOP;
	iph->tot_len = htons(28);
	memcpy((u8 *)(iph + 1), "payload", 8);
	// Comes after every header field is filled in, since the checksum covers them all.
	ip_send_check(iph);
	// IPCB lives in cb, so stale bytes there would read as option offsets.
	memset(skb->cb, 0, sizeof(skb->cb));

	// Level 2, no categories: a 10-byte option, padded to 12.
	struct netlbl_hvk_secattr label;
	netlbl_secattr_init(&label);
	label.flags = NLBL_SECATTR_F_MLS_LVL;
	label.attr.mls.lvl = 2;
	KTEST_ASSERT_EQ(t, cipso_v4_skbuff_setattr(skb, doi, &label), 0);
	// Fetched again because the header has moved.
	iph = ip_hdr(skb);
	KTEST_EXPECT_EQ(t, iph->ihl, 8);
	// 32 bytes of header plus 8 of payload.
	KTEST_EXPECT_EQ(t, ntohs(iph->tot_len), 40);
	// Summing a header together with its correct checksum gives 0.
	KTEST_EXPECT_EQ(t, ip_fast_csum(iph, iph->ihl), 0);
	const u8 *opt = (const u8 *)(iph + 1);
	KTEST_EXPECT_EQ(t, opt[0], IPOPT_CIPSO);
	// The length byte leaves out the padding: 6 bytes of type, length and DOI, plus a 4-byte tag
	// whose last byte, opt[9], is the level.
	KTEST_EXPECT_EQ(t, opt[1], 10);
	KTEST_EXPECT_EQ(t, opt[5], 17);
	KTEST_EXPECT_EQ(t, opt[9], 2);
	KTEST_EXPECT_EQ(t, opt[10], 0);
	// An offset from the start of the IP header; 0 stands for no option, as checked after removal.
	KTEST_EXPECT_EQ(t, IPCB(skb)->opt.cipso, 20);
	KTEST_EXPECT_EQ(t, cipso_v4_optptr(skb), (unsigned char *)(iph + 1));
	KTEST_EXPECT_EQ(t, memcmp((u8 *)iph + 32, "payload", 8), 0);

	// Removed again: a 20-byte header, 12 bytes shorter, still valid.
	KTEST_ASSERT_EQ(t, cipso_v4_skbuff_delattr(skb), 0);
	iph = ip_hdr(skb);
	KTEST_EXPECT_EQ(t, iph->ihl, 5);
	KTEST_EXPECT_EQ(t, ntohs(iph->tot_len), 28);
	KTEST_EXPECT_EQ(t, skb->len, 28u);
	KTEST_EXPECT_EQ(t, ip_fast_csum(iph, iph->ihl), 0);
	KTEST_EXPECT_EQ(t, IPCB(skb)->opt.cipso, 0);
	KTEST_EXPECT_EQ(t, cipso_v4_optptr(skb), nullptr);
	KTEST_EXPECT_EQ(t, memcmp((u8 *)(iph + 1), "payload", 8), 0);

	kfree_skb(skb);
	KTEST_EXPECT_EQ(t, cipso_v4_doi_remove(17, &audit), 0);
	rcu_barrier();
}

} // namespace cipso_ktest
