// In-kernel tests of IPv4 multicast on real UDP sockets over an Ethernet
// test device that keeps what it sends: the IGMPv3 state-change reports
// of a join, a leave and a source-specific join as they leave the wire;
// a general query answered after its delay; /proc/net/igmp and
// /proc/net/mcfilter; datagrams delivered to joined sockets, to unjoined
// ones only while they take all groups, and through source filters; and
// the option buffers checked as the socket-option layer checks them.
#include "ipv4_test_dev.h"
#include "../../../fs/proc/tests/proc_fixture.h"

#include <korvu/bottom_half.h>
#include <korvu/delay.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/igmp.h>
#include <korvu/inet_sock.h>
#include <korvu/mount.h>
#include <korvu/net.h>
#include <korvu/seq_file.h>
#include <korvu/uio.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <uapi/korvu/igmp.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/udp.h>

namespace igmp_ktest {

using ipv4_test_dev::ip;
using ipv4_test_dev::receive;

namespace {

constexpr int SOL_IP_LEVEL = 0;
constexpr __be16 PORT = htons(7400);
const __be32 LOCAL = ip(10, 9, 0, 1);
const __be32 PEER = ip(10, 9, 0, 2);
const __be32 OTHER_PEER = ip(10, 9, 0, 3);

struct sock_ref {
	struct socket *sock = nullptr;
	explicit sock_ref(struct ktest *t)
	{
		KTEST_EXPECT_EQ(t, sock_create_kern(&init_net, PF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock), 0);
		if (!sock)
			return;
		sock->sk->sk_reuse = 1; // all of them on one port
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_port = PORT;
		KTEST_EXPECT_EQ(t, kernel_bind(sock, (struct sockaddr *)&sin, sizeof(sin)), 0);
	}
	~sock_ref()
	{
		if (sock)
			sock_release(sock);
	}
	struct sock *sk() const { return sock->sk; }
	unsigned int queued() const { return skb_queue_len(&sock->sk->sk_receive_queue); }
	sock_ref(const sock_ref &) = delete;
	sock_ref &operator=(const sock_ref &) = delete;
};

int set(struct sock *sk, int optname, const void *val, unsigned int len)
{
	return ip_setsockopt(sk, SOL_IP_LEVEL, optname, KERNEL_SOCKPTR((void *)val), len);
}

struct ip_mreqn mreqn(__be32 group, int ifindex)
{
	struct ip_mreqn m = {};
	m.imr_multiaddr.s_addr = group;
	m.imr_ifindex = ifindex;
	return m;
}

struct ip_mreq_source mreq_source(__be32 group, __be32 source)
{
	struct ip_mreq_source m = {};
	m.imr_multiaddr = group;
	m.imr_interface = LOCAL;
	m.imr_sourceaddr = source;
	return m;
}

void sin_at(struct __kernel_sockaddr_storage *ss, __be32 addr, unsigned short family = AF_INET)
{
	memset(ss, 0, sizeof(*ss));
	auto *sin = (struct sockaddr_in *)ss;
	sin->sin_family = family;
	sin->sin_addr.s_addr = addr;
}

// A packet as the device hands it up, addressed to a link multicast.
struct sk_buff *packet(struct net_device *dev, __be32 saddr, __be32 daddr, u8 protocol, const void *body,
		       unsigned int len)
{
	struct sk_buff *skb = ipv4_test_dev::rx_packet(dev, saddr, daddr, protocol, body, len, 1);
	if (skb)
		skb->pkt_type = PACKET_MULTICAST;
	return skb;
}

void send_udp(struct net_device *dev, __be32 saddr, __be32 group)
{
	u8 body[sizeof(struct udphdr) + 4] = {};
	auto *uh = (struct udphdr *)body;
	uh->source = htons(9);
	uh->dest = PORT;
	uh->len = htons(sizeof(body));
	receive(dev, packet(dev, saddr, group, IPPROTO_UDP, body, sizeof(body)));
}

// One group record of a report the device sent.
struct record {
	u8 type;
	__be32 group;
	unsigned int nsrcs;
	__be32 srcs[8];
};

// Walks every IGMPv3 report the device kept (and drops them), checking
// the IP header each must carry; true when one has a record of the type
// and group listing (at least) the wanted sources, or none when none are
// wanted.
bool sent_record(struct ktest *t, struct net_device *dev, const record &want)
{
	bool found = false;
	struct sk_buff *skb;
	while ((skb = ipv4_test_dev::take(dev)) != nullptr) {
		const u8 *p = skb->data + ETH_HLEN;
		unsigned int len = skb->len - ETH_HLEN;
		const auto *iph = (const struct iphdr *)p;
		if (len < 24 || iph->protocol != IPPROTO_IGMP) {
			kfree_skb(skb);
			continue;
		}
		KTEST_EXPECT_EQ(t, iph->ihl, 6);
		KTEST_EXPECT_EQ(t, iph->tos, 0xc0);
		KTEST_EXPECT_EQ(t, iph->ttl, 1);
		KTEST_EXPECT_EQ(t, ntohs(iph->frag_off), IP_DF);
		KTEST_EXPECT_EQ(t, p[20], IPOPT_RA);
		KTEST_EXPECT_EQ(t, p[21], 4);
		KTEST_EXPECT_EQ(t, iph->daddr, IGMPV3_ALL_MCR);
		KTEST_EXPECT_EQ(t, iph->saddr, LOCAL);
		KTEST_EXPECT_EQ(t, ntohs(iph->tot_len), len);
		const auto *rep = (const struct igmpv3_report *)(p + 24);
		KTEST_EXPECT_EQ(t, rep->type, IGMPV3_HOST_MEMBERSHIP_REPORT);
		KTEST_EXPECT_EQ(t, ip_compute_csum(rep, (int)(len - 24)), 0);
		const u8 *g = (const u8 *)(rep + 1);
		for (unsigned int i = 0; i < ntohs(rep->ngrec); i++) {
			const auto *gr = (const struct igmpv3_grec *)g;
			unsigned int n = ntohs(gr->grec_nsrcs);
			if (gr->grec_type == want.type && gr->grec_mca == want.group && (n == 0) == (want.nsrcs == 0)) {
				// Sources of earlier changes may still ride along.
				unsigned int have = 0;
				for (unsigned int w = 0; w < want.nsrcs; w++)
					for (unsigned int k = 0; k < n; k++)
						have += gr->grec_src[k] == want.srcs[w];
				found |= have == want.nsrcs;
			}
			g += sizeof(*gr) + n * 4;
		}
		kfree_skb(skb);
	}
	return found;
}

// Waits up to about two seconds for the record to be sent.
bool wait_record(struct ktest *t, struct net_device *dev, const record &want)
{
	for (int i = 0; i < 200; i++) {
		if (sent_record(t, dev, want))
			return true;
		msleep(10);
	}
	return false;
}

struct ip_mc_list *dev_group(struct net_device *dev, __be32 group)
{
	rtnl_lock();
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	struct ip_mc_list *im;
	for (im = in_dev ? rtnl_dereference(in_dev->mc_list) : nullptr; im; im = rtnl_dereference(im->next_rcu))
		if (im->multiaddr == group)
			break;
	rtnl_unlock();
	return im;
}

ssize_t read_proc(const char *name, char *buf, size_t size)
{
	struct vfsmount *mnt = proc_fixture::mount();
	if (IS_ERR(mnt))
		return PTR_ERR(mnt);
	struct file *f = proc_fixture::open(mnt, name, O_RDONLY);
	ssize_t n = PTR_ERR_OR_ZERO(f);
	if (!IS_ERR(f)) {
		// The files read through the sequence-file reader, here into
		// kernel memory.
		struct kvec kv = {.iov_base = buf, .iov_len = size - 1};
		struct iov_iter iter;
		struct kiocb kiocb;
		iov_iter_kvec(&iter, ITER_DEST, &kv, 1, size - 1);
		init_sync_kiocb(&kiocb, f);
		kiocb.ki_pos = 0;
		n = seq_read_iter(&kiocb, &iter);
		buf[n > 0 ? n : 0] = '\0';
		fput(f);
	}
	kern_unmount(mnt);
	return n;
}

struct fixture {
	struct net_device *dev;
	explicit fixture(struct ktest *t) { dev = ipv4_test_dev::create_addressed(t); }
	~fixture()
	{
		if (dev)
			ipv4_test_dev::destroy(dev);
	}
};

} // namespace

KTEST(igmp, reports_of_join_leave_and_sources)
{
	fixture f(t);
	KTEST_ASSERT(t, f.dev);
	sock_ref s(t);
	KTEST_ASSERT(t, s.sock);
	const __be32 group = ip(239, 74, 0, 1), ssm = ip(232, 74, 0, 1);

	// Coming up joined all-hosts without reporting it.
	struct ip_mc_list *all = dev_group(f.dev, IGMP_ALL_HOSTS);
	KTEST_ASSERT(t, all);
	KTEST_EXPECT_EQ(t, all->users, 1);

	// Any-source join: a change to exclude mode with no sources.
	struct ip_mreqn m = mreqn(group, f.dev->ifindex);
	KTEST_ASSERT_EQ(t, set(s.sk(), IP_ADD_MEMBERSHIP, &m, sizeof(m)), 0);
	KTEST_EXPECT(t, wait_record(t, f.dev, {IGMPV3_CHANGE_TO_EXCLUDE, group, 0, {}}));
	KTEST_EXPECT_EQ(t, set(s.sk(), IP_ADD_MEMBERSHIP, &m, sizeof(m)), -EADDRINUSE);

	// The general query is answered with the current state.
	u8 q[12] = {IGMP_HOST_MEMBERSHIP_QUERY, 5, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0};
	*(__sum16 *)(q + 2) = ip_compute_csum(q, sizeof(q));
	receive(f.dev, packet(f.dev, PEER, IGMP_ALL_HOSTS, IPPROTO_IGMP, q, sizeof(q)));
	KTEST_EXPECT(t, wait_record(t, f.dev, {IGMPV3_MODE_IS_EXCLUDE, group, 0, {}}));

	// Leaving: a change to include mode, listing nothing.
	KTEST_ASSERT_EQ(t, set(s.sk(), IP_DROP_MEMBERSHIP, &m, sizeof(m)), 0);
	KTEST_EXPECT(t, wait_record(t, f.dev, {IGMPV3_CHANGE_TO_INCLUDE, group, 0, {}}));
	KTEST_EXPECT(t, dev_group(f.dev, group) == nullptr);
	KTEST_EXPECT_EQ(t, set(s.sk(), IP_DROP_MEMBERSHIP, &m, sizeof(m)), -EADDRNOTAVAIL);

	// A source-specific join allows its source; dropping it blocks it.
	struct ip_mreq_source ms = mreq_source(ssm, PEER);
	KTEST_ASSERT_EQ(t, set(s.sk(), IP_ADD_SOURCE_MEMBERSHIP, &ms, sizeof(ms)), 0);
	KTEST_EXPECT(t, wait_record(t, f.dev, {IGMPV3_ALLOW_NEW_SOURCES, ssm, 1, {PEER}}));
	struct ip_mreq_source ms2 = mreq_source(ssm, OTHER_PEER);
	KTEST_ASSERT_EQ(t, set(s.sk(), IP_ADD_SOURCE_MEMBERSHIP, &ms2, sizeof(ms2)), 0);
	KTEST_EXPECT(t, wait_record(t, f.dev, {IGMPV3_ALLOW_NEW_SOURCES, ssm, 1, {OTHER_PEER}}));
	KTEST_ASSERT_EQ(t, set(s.sk(), IP_DROP_SOURCE_MEMBERSHIP, &ms2, sizeof(ms2)), 0);
	KTEST_EXPECT(t, wait_record(t, f.dev, {IGMPV3_BLOCK_OLD_SOURCES, ssm, 1, {OTHER_PEER}}));
	// The last source of a source-specific membership is the membership.
	KTEST_ASSERT_EQ(t, set(s.sk(), IP_DROP_SOURCE_MEMBERSHIP, &ms, sizeof(ms)), 0);
	KTEST_EXPECT(t, dev_group(f.dev, ssm) == nullptr);
}

KTEST(igmp, proc_files_show_groups_and_sources)
{
	fixture f(t);
	KTEST_ASSERT(t, f.dev);
	sock_ref a(t), b(t);
	KTEST_ASSERT(t, a.sock && b.sock);
	const __be32 group = ip(239, 74, 0, 2), ssm = ip(232, 74, 0, 2);
	struct ip_mreqn m = mreqn(group, f.dev->ifindex);
	KTEST_ASSERT_EQ(t, set(a.sk(), IP_ADD_MEMBERSHIP, &m, sizeof(m)), 0);
	KTEST_ASSERT_EQ(t, set(b.sk(), IP_ADD_MEMBERSHIP, &m, sizeof(m)), 0);
	struct ip_mreq_source ms = mreq_source(ssm, PEER);
	KTEST_ASSERT_EQ(t, set(a.sk(), IP_ADD_SOURCE_MEMBERSHIP, &ms, sizeof(ms)), 0);

	char *text = (char *)kmalloc(8192, GFP_KERNEL);
	KTEST_ASSERT(t, text);
	char want[128];
	KTEST_EXPECT(t, read_proc("net/igmp", text, 8192) > 0);
	const char *igmp_head = "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n";
	KTEST_EXPECT(t, !strncmp(text, igmp_head, strlen(igmp_head)));
	snprintf(want, sizeof(want), "%d\t%-10s: %5d %7s\n", f.dev->ifindex, f.dev->name, 3, "V3");
	KTEST_EXPECT(t, strstr(text, want) != nullptr);
	// Stored octets read as a host-order number: 239.74.0.2 is 02004AEF.
	KTEST_EXPECT(t, strstr(text, "\t\t\t\t02004AEF     2 ") != nullptr);
	KTEST_EXPECT(t, strstr(text, "\t\t\t\t010000E0     1 0:00000000\t\t0\n") != nullptr);

	KTEST_EXPECT(t, read_proc("net/mcfilter", text, 8192) > 0);
	const char *mcf_head = "Idx Device        MCA        SRC    INC    EXC\n";
	KTEST_EXPECT(t, !strncmp(text, mcf_head, strlen(mcf_head)));
	snprintf(want, sizeof(want), "%3d %6.6s 0xe84a0002 0x0a090002      1      0\n", f.dev->ifindex, f.dev->name);
	KTEST_EXPECT(t, strstr(text, want) != nullptr);
	KTEST_EXPECT(t, strstr(text, "0xef4a0002") == nullptr); // no sources, no lines
	kfree(text);
}

KTEST(igmp, delivery_follows_memberships_and_filters)
{
	fixture f(t);
	KTEST_ASSERT(t, f.dev);
	sock_ref joined(t), takes_all(t), takes_none(t), ssm(t), blocks(t);
	KTEST_ASSERT(t, joined.sock && takes_all.sock && takes_none.sock && ssm.sock && blocks.sock);
	const __be32 group = ip(239, 74, 0, 3), group2 = ip(232, 74, 0, 3);
	int zero = 0;
	KTEST_ASSERT_EQ(t, set(joined.sk(), IP_MULTICAST_ALL, &zero, sizeof(zero)), 0);
	KTEST_ASSERT_EQ(t, set(takes_none.sk(), IP_MULTICAST_ALL, &zero, sizeof(zero)), 0);
	KTEST_ASSERT_EQ(t, set(ssm.sk(), IP_MULTICAST_ALL, &zero, sizeof(zero)), 0);
	KTEST_ASSERT_EQ(t, set(blocks.sk(), IP_MULTICAST_ALL, &zero, sizeof(zero)), 0);

	// No one joined: the host does not take the datagram at all.
	send_udp(f.dev, PEER, group);
	KTEST_EXPECT_EQ(t, takes_all.queued(), 0u);

	struct ip_mreqn m = mreqn(group, f.dev->ifindex);
	KTEST_ASSERT_EQ(t, set(joined.sk(), IP_ADD_MEMBERSHIP, &m, sizeof(m)), 0);
	KTEST_ASSERT_EQ(t, set(blocks.sk(), IP_ADD_MEMBERSHIP, &m, sizeof(m)), 0);
	struct ip_mreq_source block = mreq_source(group, OTHER_PEER);
	KTEST_ASSERT_EQ(t, set(blocks.sk(), IP_BLOCK_SOURCE, &block, sizeof(block)), 0);
	struct ip_mreq_source ms = mreq_source(group2, PEER);
	KTEST_ASSERT_EQ(t, set(ssm.sk(), IP_ADD_SOURCE_MEMBERSHIP, &ms, sizeof(ms)), 0);

	send_udp(f.dev, PEER, group);
	send_udp(f.dev, OTHER_PEER, group);
	KTEST_EXPECT_EQ(t, joined.queued(), 2u);
	KTEST_EXPECT_EQ(t, takes_all.queued(), 2u);
	KTEST_EXPECT_EQ(t, takes_none.queued(), 0u);
	KTEST_EXPECT_EQ(t, blocks.queued(), 1u); // not from the blocked source
	KTEST_EXPECT_EQ(t, ssm.queued(), 0u);

	// Only the listed source gets through a source-specific join, and the
	// host drops the others before any socket is asked.
	send_udp(f.dev, PEER, group2);
	send_udp(f.dev, OTHER_PEER, group2);
	KTEST_EXPECT_EQ(t, ssm.queued(), 1u);
	KTEST_EXPECT_EQ(t, takes_all.queued(), 3u);
	KTEST_EXPECT_EQ(t, joined.queued(), 2u);

	// Closing the joined sockets leaves the group.
	KTEST_ASSERT_EQ(t, set(joined.sk(), IP_DROP_MEMBERSHIP, &m, sizeof(m)), 0);
	KTEST_EXPECT(t, dev_group(f.dev, group) != nullptr);
	sock_release(blocks.sock);
	blocks.sock = nullptr;
	KTEST_EXPECT(t, dev_group(f.dev, group) == nullptr);
}

KTEST(igmp, option_buffers_are_checked)
{
	fixture f(t);
	KTEST_ASSERT(t, f.dev);
	sock_ref s(t);
	KTEST_ASSERT(t, s.sock);
	const __be32 group = ip(239, 74, 0, 4);

	// The short request: group and interface address, index 0.
	u8 ten[10] = {};
	memcpy(ten, &group, 4);
	memcpy(ten + 4, &LOCAL, 4);
	KTEST_EXPECT_EQ(t, set(s.sk(), IP_ADD_MEMBERSHIP, ten, 7), -EINVAL);
	KTEST_EXPECT_EQ(t, set(s.sk(), IP_ADD_MEMBERSHIP, ten, sizeof(ten)), 0);
	struct ip_mc_socklist *iml = rcu_access_pointer(inet_sk(s.sk())->mc_list);
	KTEST_ASSERT(t, iml);
	KTEST_EXPECT_EQ(t, iml->multi.imr_ifindex, f.dev->ifindex);
	struct ip_mreqn unicast = mreqn(LOCAL, f.dev->ifindex);
	KTEST_EXPECT_EQ(t, set(s.sk(), IP_ADD_MEMBERSHIP, &unicast, sizeof(unicast)), -EINVAL);
	struct ip_mreqn nodev = mreqn(group, 99999);
	KTEST_EXPECT_EQ(t, set(s.sk(), IP_ADD_MEMBERSHIP, &nodev, sizeof(nodev)), -ENODEV);

	// Full filters: five sources in exclude mode, read back with room
	// for two.
	u8 buf[IP_MSFILTER_SIZE(12)] = {};
	auto *msf = (struct ip_msfilter *)buf;
	msf->imsf_multiaddr = group;
	msf->imsf_interface = LOCAL;
	msf->imsf_fmode = MCAST_EXCLUDE;
	msf->imsf_numsrc = 3;
	KTEST_EXPECT_EQ(t, set(s.sk(), IP_MSFILTER, buf, 24), -EINVAL);
	msf->imsf_numsrc = 11; // above igmp_max_msf
	KTEST_EXPECT_EQ(t, set(s.sk(), IP_MSFILTER, buf, IP_MSFILTER_SIZE(11)), -ENOBUFS);
	msf->imsf_numsrc = 5;
	for (u8 i = 0; i < 5; i++)
		msf->imsf_slist_flex[i] = ip(10, 9, 0, (u8)(10 + i));
	KTEST_EXPECT_EQ(t, set(s.sk(), IP_MSFILTER, buf, IP_MSFILTER_SIZE(5)), 0);
	memset(buf, 0, sizeof(buf));
	msf->imsf_multiaddr = group;
	msf->imsf_interface = LOCAL;
	msf->imsf_numsrc = 2;
	int len = sizeof(buf);
	KTEST_EXPECT_EQ(t, do_ip_getsockopt(s.sk(), SOL_IP_LEVEL, IP_MSFILTER, KERNEL_SOCKPTR(buf), KERNEL_SOCKPTR(&len)),
			0);
	KTEST_EXPECT_EQ(t, len, 24);
	KTEST_EXPECT_EQ(t, msf->imsf_numsrc, 5u);
	KTEST_EXPECT_EQ(t, msf->imsf_fmode, (unsigned)MCAST_EXCLUDE);
	KTEST_EXPECT_EQ(t, msf->imsf_slist_flex[1], ip(10, 9, 0, 11));
	KTEST_EXPECT_EQ(t, msf->imsf_slist_flex[2], 0u);

	// The protocol-independent reading: length 144 + 2 x 128.
	u8 *gbuf = (u8 *)kzalloc(GROUP_FILTER_SIZE(5), GFP_KERNEL);
	KTEST_ASSERT(t, gbuf);
	auto *gf = (struct group_filter *)gbuf;
	gf->gf_interface = (u32)f.dev->ifindex;
	sin_at(&gf->gf_group, group);
	gf->gf_numsrc = 2;
	len = (int)GROUP_FILTER_SIZE(5);
	KTEST_EXPECT_EQ(t,
			do_ip_getsockopt(s.sk(), SOL_IP_LEVEL, MCAST_MSFILTER, KERNEL_SOCKPTR(gbuf), KERNEL_SOCKPTR(&len)),
			0);
	KTEST_EXPECT_EQ(t, len, 144 + 256);
	KTEST_EXPECT_EQ(t, gf->gf_numsrc, 5u);
	KTEST_EXPECT_EQ(t, ((struct sockaddr_in *)&gf->gf_slist_flex[1])->sin_addr.s_addr, ip(10, 9, 0, 11));
	KTEST_EXPECT_EQ(t, gf->gf_slist_flex[2].ss_family, 0);

	// An include filter without sources is a leave.
	memset(buf, 0, sizeof(buf));
	msf->imsf_multiaddr = group;
	msf->imsf_interface = LOCAL;
	msf->imsf_fmode = MCAST_INCLUDE;
	KTEST_EXPECT_EQ(t, set(s.sk(), IP_MSFILTER, buf, IP_MSFILTER_SIZE(0)), 0);
	KTEST_EXPECT(t, rcu_access_pointer(inet_sk(s.sk())->mc_list) == nullptr);

	// Protocol-independent requests with other families.
	struct group_req gr = {};
	gr.gr_interface = (u32)f.dev->ifindex;
	sin_at(&gr.gr_group, group, AF_INET6);
	KTEST_EXPECT_EQ(t, set(s.sk(), MCAST_JOIN_GROUP, &gr, sizeof(gr)), -EINVAL);
	sin_at(&gr.gr_group, group);
	KTEST_EXPECT_EQ(t, set(s.sk(), MCAST_JOIN_GROUP, &gr, sizeof(gr) - 1), -EINVAL);
	KTEST_EXPECT_EQ(t, set(s.sk(), MCAST_JOIN_GROUP, &gr, sizeof(gr)), 0);
	struct group_source_req gsr = {};
	gsr.gsr_interface = (u32)f.dev->ifindex;
	sin_at(&gsr.gsr_group, ip(232, 74, 0, 4));
	sin_at(&gsr.gsr_source, PEER, AF_INET6);
	KTEST_EXPECT_EQ(t, set(s.sk(), MCAST_JOIN_SOURCE_GROUP, &gsr, sizeof(gsr)), -EADDRNOTAVAIL);
	KTEST_EXPECT_EQ(t, set(s.sk(), MCAST_JOIN_SOURCE_GROUP, &gsr, sizeof(gsr) - 4), -EINVAL);
	sin_at(&gsr.gsr_source, PEER);
	KTEST_EXPECT_EQ(t, set(s.sk(), MCAST_JOIN_SOURCE_GROUP, &gsr, sizeof(gsr)), 0);
	// Joining the source group again goes on to add the same source.
	KTEST_EXPECT_EQ(t, set(s.sk(), MCAST_JOIN_SOURCE_GROUP, &gsr, sizeof(gsr)), -EADDRNOTAVAIL);
	kfree(gbuf);

	// A connection socket has no multicast memberships.
	struct socket *tcp = nullptr;
	KTEST_ASSERT_EQ(t, sock_create_kern(&init_net, PF_INET, SOCK_STREAM, IPPROTO_TCP, &tcp), 0);
	KTEST_EXPECT_EQ(t, set(tcp->sk, IP_ADD_MEMBERSHIP, &gr, sizeof(struct ip_mreqn)), -EPROTO);
	sock_release(tcp);

	// The membership limit of a socket.
	sock_ref many(t);
	KTEST_ASSERT(t, many.sock);
	int err = 0, n = 0;
	for (; n < 21 && !err; n++) {
		struct ip_mreqn mm = mreqn(ip(239, 74, 1, (u8)n), f.dev->ifindex);
		err = set(many.sk(), IP_ADD_MEMBERSHIP, &mm, sizeof(mm));
	}
	KTEST_EXPECT_EQ(t, err, -ENOBUFS);
	KTEST_EXPECT_EQ(t, n, 21);
}

} // namespace igmp_ktest
