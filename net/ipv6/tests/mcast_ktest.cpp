// In-kernel tests of IPv6 multicast memberships on test devices: group
// records counted per join and their link-layer addresses, the merged
// source filter of two sockets seen through the receive-path tests, the
// socket filter requests, /proc/net/igmp6, and anycast addresses with
// /proc/net/anycast6.
#include "mcast_ktest_env.h"
#include "../../../fs/proc/tests/proc_fixture.h"

#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/mount.h>
#include <korvu/sched.h>
#include <korvu/user_namespace.h>
#include <korvu/seq_file.h>
#include <korvu/uio.h>

namespace mcast_ktest {

using namespace mcast_ktest_env;

namespace {

constexpr struct in6_addr unicast = {{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x50}}};

struct eth_dev {
	struct net_device *dev = ipv4_test_dev::create();
	~eth_dev()
	{
		if (dev)
			ipv4_test_dev::destroy(dev);
	}
};

// Members go in reverse: the IPv6 record before its device.
struct eth_fixture {
	eth_dev d;
	struct net_device *dev = d.dev;
	idev_ref ref{dev};
	mld_sysctls sysctls;
	explicit eth_fixture(struct ktest *t) { KTEST_EXPECT(t, dev && ref.idev); }
	bool ok() const { return dev && ref.idev; }
	struct inet6_dev *idev() const { return ref.idev; }
};

struct counts {
	bool present;
	int users;
	unsigned long exc, inc;
	unsigned int mode;
};

counts group_counts(struct inet6_dev *idev, const struct in6_addr &g)
{
	rtnl_lock();
	struct ifmcaddr6 *mc = find(idev, g);
	counts c = {mc != nullptr, mc ? mc->mca_users : 0, mc ? mc->mca_sfcount[MCAST_EXCLUDE] : 0,
		    mc ? mc->mca_sfcount[MCAST_INCLUDE] : 0, mc ? mc->mca_sfmode : 0};
	rtnl_unlock();
	return c;
}

ssize_t read_proc(const char *name, char *buf, size_t size)
{
	struct vfsmount *mnt = proc_fixture::mount();
	if (IS_ERR(mnt))
		return PTR_ERR(mnt);
	struct file *f = proc_fixture::open(mnt, name, O_RDONLY);
	ssize_t n = PTR_ERR_OR_ZERO(f);
	if (!IS_ERR(f)) {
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

// The records of type for g in the MLDv2 reports the Ethernet device
// was given since it was last emptied (which this empties again).
unsigned int eth_records(struct net_device *dev, u8 type, const struct in6_addr &g)
{
	mld_seen *m = (mld_seen *)kmalloc(sizeof(mld_seen), GFP_KERNEL);
	unsigned int n = 0;
	struct sk_buff *skb;
	while ((skb = ipv4_test_dev::take(dev)) != nullptr) {
		u8 eth[ETH_HLEN];
		if (m && !skb_copy_bits(skb, 0, eth, ETH_HLEN) && (eth[12] << 8 | eth[13]) == ETH_P_IPV6 &&
		    skb_pull(skb, ETH_HLEN) && parse(skb, *m)) {
			grec r;
			for (unsigned int k = 0; record(*m, k, r); k++)
				n += r.type == type && ipv6_addr_equal(&r.mca, &g);
		}
		kfree_skb(skb);
	}
	kfree(m);
	return n;
}

// The line of buf that starts with the device's index and name and
// holds what, copied out; empty when there is none.
void line_with(const char *buf, const char *what, char *out, size_t size)
{
	out[0] = '\0';
	for (const char *p = buf; *p;) {
		const char *e = strchr(p, '\n');
		size_t len = e ? (size_t)(e - p) : strlen(p);
		char line[160];
		size_t n = len < sizeof(line) - 1 ? len : sizeof(line) - 1;
		memcpy(line, p, n);
		line[n] = '\0';
		if (strstr(line, what)) {
			strscpy(out, line, size);
			return;
		}
		if (!e)
			break;
		p = e + 1;
	}
}

} // namespace

KTEST(ipv6_mcast, joins_count_users_and_the_last_leave_removes_the_group_and_its_link_address)
{
	eth_fixture f(t);
	KTEST_ASSERT(t, f.ok());
	sock6 a(t), b(t);
	KTEST_ASSERT(t, a.sk && b.sk);
	const struct in6_addr g = group(2, 0x1234); // ff02::1234
	const u8 ll[6] = {0x33, 0x33, 0, 0, 0x12, 0x34};

	KTEST_EXPECT_EQ(t, join(a.sk, f.dev, g), 0);
	KTEST_EXPECT_EQ(t, join(b.sk, f.dev, g), 0);
	counts c = group_counts(f.idev(), g);
	KTEST_EXPECT(t, c.present);
	KTEST_EXPECT_EQ(t, c.users, 2);
	KTEST_EXPECT_EQ(t, c.exc, 2UL);
	KTEST_EXPECT_EQ(t, c.inc, 0UL);
	KTEST_EXPECT(t, has_ll_group(f.dev, ll));
	// The same group again on the same device, or on any device.
	KTEST_EXPECT_EQ(t, join(a.sk, f.dev, g), -EADDRINUSE);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, ipv6_sock_mc_join(a.sk, 0, &g), -EADDRINUSE);
	KTEST_EXPECT_EQ(t, ipv6_sock_mc_join(a.sk, f.dev->ifindex, &unicast), -EINVAL);
	rtnl_unlock();

	KTEST_EXPECT_EQ(t, drop(a.sk, f.dev->ifindex, g), 0);
	c = group_counts(f.idev(), g);
	KTEST_EXPECT(t, c.present);
	KTEST_EXPECT_EQ(t, c.users, 1);
	KTEST_EXPECT_EQ(t, c.exc, 1UL);
	KTEST_EXPECT(t, has_ll_group(f.dev, ll));
	KTEST_EXPECT(t, chk(f.dev, g, nullptr));
	KTEST_EXPECT_EQ(t, drop(a.sk, f.dev->ifindex, g), -EADDRNOTAVAIL);

	// Index 0 leaves the socket's membership on whatever device.
	KTEST_EXPECT_EQ(t, drop(b.sk, 0, g), 0);
	KTEST_EXPECT(t, !group_counts(f.idev(), g).present);
	KTEST_EXPECT(t, !has_ll_group(f.dev, ll));
	KTEST_EXPECT(t, !chk(f.dev, g, nullptr));
}

KTEST(ipv6_mcast, interface_local_groups_get_no_link_address_and_closing_a_socket_leaves_its_groups)
{
	eth_fixture f(t);
	KTEST_ASSERT(t, f.ok());
	const struct in6_addr node_local = group(1, 0x1234), site = group(5, 0xbeef);
	const u8 ll_node[6] = {0x33, 0x33, 0, 0, 0x12, 0x34}, ll_site[6] = {0x33, 0x33, 0, 0, 0xbe, 0xef};
	{
		sock6 a(t);
		KTEST_ASSERT(t, a.sk != nullptr);
		KTEST_EXPECT_EQ(t, join(a.sk, f.dev, node_local), 0);
		KTEST_EXPECT_EQ(t, join(a.sk, f.dev, site), 0);
		KTEST_EXPECT(t, !has_ll_group(f.dev, ll_node));
		KTEST_EXPECT(t, has_ll_group(f.dev, ll_site));
		rtnl_lock();
		struct ifmcaddr6 *mc = find(f.idev(), node_local);
		KTEST_EXPECT(t, mc && (mc->mca_flags & MCAF_NOREPORT));
		rtnl_unlock();
		KTEST_EXPECT(t, chk(f.dev, node_local, nullptr));
	}
	KTEST_EXPECT(t, !group_counts(f.idev(), node_local).present);
	KTEST_EXPECT(t, !group_counts(f.idev(), site).present);
	KTEST_EXPECT(t, !has_ll_group(f.dev, ll_site));
}

KTEST(ipv6_mcast, two_sockets_filters_merge_into_the_devices_filter)
{
	eth_fixture f(t);
	KTEST_ASSERT(t, f.ok());
	const struct in6_addr g = group(0xe, 0x42), s1 = doc(1), s2 = doc(2), s3 = doc(3);

	// A EXCLUDE {S1}, B EXCLUDE {S1, S2}: only S1 is kept out; S2 is
	// wanted through A.
	{
		sock6 a(t), b(t);
		KTEST_ASSERT(t, a.sk && b.sk);
		KTEST_EXPECT_EQ(t, join(a.sk, f.dev, g), 0);
		KTEST_EXPECT_EQ(t, source(a.sk, f.dev, true, MCAST_EXCLUDE, g, s1), 0);
		KTEST_EXPECT_EQ(t, join(b.sk, f.dev, g), 0);
		KTEST_EXPECT_EQ(t, source(b.sk, f.dev, true, MCAST_EXCLUDE, g, s1), 0);
		KTEST_EXPECT_EQ(t, source(b.sk, f.dev, true, MCAST_EXCLUDE, g, s2), 0);
		// Already listed: nothing changes.
		KTEST_EXPECT_EQ(t, source(b.sk, f.dev, true, MCAST_EXCLUDE, g, s2), -EADDRNOTAVAIL);
		// A membership with sources keeps its mode.
		KTEST_EXPECT_EQ(t, source(b.sk, f.dev, true, MCAST_INCLUDE, g, s3), -EINVAL);
		counts c = group_counts(f.idev(), g);
		KTEST_EXPECT_EQ(t, c.mode, (unsigned int)MCAST_EXCLUDE);
		KTEST_EXPECT_EQ(t, c.exc, 2UL);
		KTEST_EXPECT(t, !chk(f.dev, g, &s1));
		KTEST_EXPECT(t, chk(f.dev, g, &s2));
		KTEST_EXPECT(t, chk(f.dev, g, &s3));
		KTEST_EXPECT(t, !inet6_mc_check(b.sk, &g, &s2));
		KTEST_EXPECT(t, inet6_mc_check(a.sk, &g, &s2));
	}
	KTEST_EXPECT(t, !group_counts(f.idev(), g).present);

	// A INCLUDE {S1}, B EXCLUDE {}: everything passes; once B leaves the
	// device switches to INCLUDE {S1} and owes a filter-mode change.
	{
		sock6 a(t), b(t);
		KTEST_ASSERT(t, a.sk && b.sk);
		KTEST_EXPECT_EQ(t, join(a.sk, f.dev, g, MCAST_INCLUDE), 0);
		KTEST_EXPECT_EQ(t, source(a.sk, f.dev, true, MCAST_INCLUDE, g, s1), 0);
		counts c = group_counts(f.idev(), g);
		KTEST_EXPECT_EQ(t, c.mode, (unsigned int)MCAST_INCLUDE);
		KTEST_EXPECT(t, chk(f.dev, g, &s1));
		KTEST_EXPECT(t, !chk(f.dev, g, &s2));
		KTEST_EXPECT_EQ(t, join(b.sk, f.dev, g), 0);
		c = group_counts(f.idev(), g);
		KTEST_EXPECT_EQ(t, c.mode, (unsigned int)MCAST_EXCLUDE);
		KTEST_EXPECT_EQ(t, c.exc, 1UL);
		KTEST_EXPECT_EQ(t, c.inc, 1UL);
		KTEST_EXPECT(t, chk(f.dev, g, &s2));
		KTEST_EXPECT(t, inet6_mc_check(a.sk, &g, &s1));
		KTEST_EXPECT(t, !inet6_mc_check(a.sk, &g, &s2));

		skb_queue_purge(&ipv4_test_dev::dev_priv(f.dev)->sent);
		KTEST_EXPECT_EQ(t, drop(b.sk, f.dev->ifindex, g), 0);
		c = group_counts(f.idev(), g);
		KTEST_EXPECT_EQ(t, c.mode, (unsigned int)MCAST_INCLUDE);
		KTEST_EXPECT_EQ(t, c.exc, 0UL);
		KTEST_EXPECT(t, chk(f.dev, g, &s1));
		KTEST_EXPECT(t, !chk(f.dev, g, &s2));
		// The change record is owed mc_qrv times. The report work
		// sends the first 2 jiffies after the drop, which a guest
		// processor the host holds back outlasts: what went out counts
		// with what is still owed. mc_lock keeps the work out between
		// the two readings.
		rtnl_lock();
		mutex_lock(&f.idev()->mc_lock);
		struct ifmcaddr6 *mc = find(f.idev(), g);
		KTEST_EXPECT(t, mc != nullptr);
		if (mc) {
			unsigned int owed = mc->mca_crcount, sent = eth_records(f.dev, MLD2_CHANGE_TO_INCLUDE, g);
			KTEST_EXPECT(t, owed + sent == f.idev()->mc_qrv);
		}
		mutex_unlock(&f.idev()->mc_lock);
		rtnl_unlock();

		// Removing the only source of an INCLUDE membership leaves.
		KTEST_EXPECT_EQ(t, source(a.sk, f.dev, false, MCAST_INCLUDE, g, s2), -EADDRNOTAVAIL);
		KTEST_EXPECT_EQ(t, source(a.sk, f.dev, false, MCAST_INCLUDE, g, s1), 0);
		KTEST_EXPECT(t, !group_counts(f.idev(), g).present);
		KTEST_EXPECT_EQ(t, drop(a.sk, f.dev->ifindex, g), -EADDRNOTAVAIL);
	}
}

KTEST(ipv6_mcast, single_source_adds_stop_at_the_limit_and_a_filter_reads_back_in_part)
{
	eth_fixture f(t);
	KTEST_ASSERT(t, f.ok());
	sock6 a(t);
	KTEST_ASSERT(t, a.sk != nullptr);
	const struct in6_addr g = group(0xe, 0x43);
	KTEST_EXPECT_EQ(t, join(a.sk, f.dev, g), 0);
	int err = 0, added = 0;
	for (int i = 0; i < 65 && !err; i++) {
		struct in6_addr s = doc((u8)i);
		s.s6_addr[14] = 1;
		err = source(a.sk, f.dev, true, MCAST_EXCLUDE, g, s);
		added += !err;
	}
	KTEST_EXPECT_EQ(t, added, 64);
	KTEST_EXPECT_EQ(t, err, -ENOBUFS);

	// Room for 2 of the 64: mode, the full count and the first two.
	u8 *gbuf = (u8 *)kzalloc(GROUP_FILTER_SIZE(3), GFP_KERNEL);
	KTEST_ASSERT(t, gbuf != nullptr);
	auto *gf = (struct group_filter *)gbuf;
	gf->gf_interface = (u32)f.dev->ifindex;
	sin6_at(&gf->gf_group, g);
	gf->gf_numsrc = 2;
	rtnl_lock();
	lock_sock(a.sk);
	err = ip6_mc_msfget(a.sk, gf, KERNEL_SOCKPTR(gbuf), offsetof(struct group_filter, gf_slist_flex));
	release_sock(a.sk);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_EXPECT_EQ(t, gf->gf_fmode, (u32)MCAST_EXCLUDE);
	KTEST_EXPECT_EQ(t, gf->gf_numsrc, 64U);
	// Nothing past the room asked for.
	KTEST_EXPECT_EQ(t, gf->gf_slist_flex[2].ss_family, 0);
	for (int i = 0; i < 2; i++) {
		const auto *sin6 = (const struct sockaddr_in6 *)&gf->gf_slist_flex[i];
		struct in6_addr want = doc((u8)i);
		want.s6_addr[14] = 1;
		KTEST_EXPECT_EQ(t, sin6->sin6_family, AF_INET6);
		KTEST_EXPECT(t, ipv6_addr_equal(&sin6->sin6_addr, &want));
	}
	kfree(gbuf);
}

KTEST(ipv6_mcast, a_whole_filter_replaces_the_old_one_without_dropping_the_listener)
{
	eth_fixture f(t);
	KTEST_ASSERT(t, f.ok());
	sock6 a(t);
	KTEST_ASSERT(t, a.sk != nullptr);
	const struct in6_addr g = group(0xe, 0x44), s1 = doc(1), s2 = doc(2);
	KTEST_EXPECT_EQ(t, join(a.sk, f.dev, g), 0);

	struct __kernel_sockaddr_storage list[2];
	sin6_at(&list[0], s1);
	sin6_at(&list[1], s2);
	struct group_filter gf = {};
	gf.gf_interface = (u32)f.dev->ifindex;
	sin6_at(&gf.gf_group, g);
	gf.gf_fmode = MCAST_INCLUDE;
	gf.gf_numsrc = 2;
	rtnl_lock();
	lock_sock(a.sk);
	int err = ip6_mc_msfilter(a.sk, &gf, list);
	release_sock(a.sk);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, err, 0);
	counts c = group_counts(f.idev(), g);
	KTEST_EXPECT_EQ(t, c.mode, (unsigned int)MCAST_INCLUDE);
	KTEST_EXPECT_EQ(t, c.exc, 0UL);
	KTEST_EXPECT_EQ(t, c.inc, 1UL);
	KTEST_EXPECT(t, chk(f.dev, g, &s2));
	KTEST_EXPECT(t, !chk(f.dev, g, &unicast));

	// INCLUDE with no sources is a leave.
	gf.gf_numsrc = 0;
	rtnl_lock();
	lock_sock(a.sk);
	err = ip6_mc_msfilter(a.sk, &gf, list);
	release_sock(a.sk);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_EXPECT(t, !group_counts(f.idev(), g).present);
}

KTEST(ipv6_mcast_proc, igmp6_lists_each_group_with_users_and_flags)
{
	eth_fixture f(t);
	KTEST_ASSERT(t, f.ok());
	sock6 a(t);
	KTEST_ASSERT(t, a.sk != nullptr);
	const struct in6_addr g = group(5, 0x77);
	rtnl_lock();
	// ff02::1 as address configuration joins it on every device.
	const struct in6_addr all = group(2, 1);
	bool had_all = find(f.idev(), all) != nullptr;
	KTEST_EXPECT_EQ(t, ipv6_dev_mc_inc(f.dev, &all), 0);
	rtnl_unlock();
	KTEST_EXPECT_EQ(t, join(a.sk, f.dev, g), 0);

	static char buf[8192];
	KTEST_ASSERT_GT(t, read_proc("net/igmp6", buf, sizeof(buf)), 0);
	char want[96], line[160];
	snprintf(want, sizeof(want), "%-4d %-15s ff020000000000000000000000000001 %5d 0000000C 0",
		 f.dev->ifindex, f.dev->name, had_all ? 2 : 1);
	// Every device with a record has ff02::1: find this device's line.
	KTEST_EXPECT(t, strstr(buf, want) != nullptr);
	// The new group awaits its first report; its flags say loaded only.
	snprintf(want, sizeof(want), "%-4d %-15s ff050000000000000000000000000077     1 00000004 0",
		 f.dev->ifindex, f.dev->name);
	line_with(buf, "ff050000000000000000000000000077", line, sizeof(line));
	KTEST_EXPECT_STREQ(t, line, want);

	rtnl_lock();
	KTEST_EXPECT_EQ(t, ipv6_dev_mc_dec(f.dev, &all), 0);
	rtnl_unlock();
}

KTEST(ipv6_anycast, a_joined_address_is_found_by_device_and_namespace_until_its_last_leave)
{
	eth_fixture f(t);
	KTEST_ASSERT(t, f.ok());
	sock6 a(t), b(t);
	KTEST_ASSERT(t, a.sk && b.sk);
	const struct in6_addr ac = doc(0x99);

	const struct in6_addr mc = group(2, 5);
	rtnl_lock();
	KTEST_EXPECT_EQ(t, ipv6_sock_ac_join(a.sk, f.dev->ifindex, &mc), -EINVAL);
	// A host joins only addresses of its own prefixes; a router any.
	KTEST_EXPECT_EQ(t, ipv6_sock_ac_join(a.sk, f.dev->ifindex, &ac), -EADDRNOTAVAIL);
	int forwarding = f.idev()->cnf.forwarding;
	f.idev()->cnf.forwarding = 1;
	KTEST_EXPECT_EQ(t, ipv6_sock_ac_join(a.sk, f.dev->ifindex, &ac), 0);
	KTEST_EXPECT_EQ(t, ipv6_sock_ac_join(a.sk, f.dev->ifindex, &ac), 0);
	KTEST_EXPECT_EQ(t, ipv6_sock_ac_join(b.sk, f.dev->ifindex, &ac), 0);
	f.idev()->cnf.forwarding = forwarding;
	rtnl_unlock();

	KTEST_EXPECT(t, ipv6_chk_acast_addr(&init_net, f.dev, &ac));
	KTEST_EXPECT(t, ipv6_chk_acast_addr(&init_net, nullptr, &ac));
	KTEST_EXPECT(t, ipv6_chk_acast_addr_src(&init_net, f.dev, &ac));
	KTEST_EXPECT(t, !ipv6_chk_acast_addr(&init_net, init_net.loopback_dev, &ac));
	KTEST_EXPECT(t, !ipv6_chk_acast_addr(&init_net, nullptr, &unicast));

	static char buf[4096];
	KTEST_ASSERT_GT(t, read_proc("net/anycast6", buf, sizeof(buf)), 0);
	char want[96], line[160];
	snprintf(want, sizeof(want), "%-4d %-15s 20010db8000000000000000000000099     3", f.dev->ifindex, f.dev->name);
	line_with(buf, "20010db8000000000000000000000099", line, sizeof(line));
	KTEST_EXPECT_STREQ(t, line, want);

	rtnl_lock();
	// Index 0 leaves the socket's first entry, wherever it is.
	KTEST_EXPECT_EQ(t, ipv6_sock_ac_drop(a.sk, 0, &ac), 0);
	KTEST_EXPECT_EQ(t, ipv6_sock_ac_drop(b.sk, f.dev->ifindex, &ac), 0);
	KTEST_EXPECT_EQ(t, ipv6_sock_ac_drop(b.sk, f.dev->ifindex, &ac), -ENOENT);
	rtnl_unlock();
	KTEST_EXPECT(t, ipv6_chk_acast_addr(&init_net, f.dev, &ac));
	rtnl_lock();
	KTEST_EXPECT_EQ(t, ipv6_sock_ac_drop(a.sk, f.dev->ifindex, &ac), 0);
	rtnl_unlock();
	KTEST_EXPECT(t, !ipv6_chk_acast_addr(&init_net, f.dev, &ac));
	KTEST_EXPECT(t, !ipv6_chk_acast_addr(&init_net, nullptr, &ac));
}

KTEST(ipv6_anycast, a_lookup_without_device_finds_only_its_own_namespaces_address)
{
	eth_fixture f(t);
	KTEST_ASSERT(t, f.ok());
	struct net *other = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(other));
	const struct in6_addr ac = doc(0x98), only_other = doc(0x97);
	{
		idev_ref lo(other->loopback_dev);
		KTEST_ASSERT(t, lo.idev != nullptr);
		rtnl_lock();
		KTEST_EXPECT_EQ(t, __ipv6_dev_ac_inc(lo.idev, &ac), 0);
		KTEST_EXPECT_EQ(t, __ipv6_dev_ac_inc(lo.idev, &only_other), 0);
		KTEST_EXPECT_EQ(t, __ipv6_dev_ac_inc(f.idev(), &ac), 0);
		rtnl_unlock();
		KTEST_EXPECT(t, ipv6_chk_acast_addr(other, nullptr, &only_other));
		KTEST_EXPECT(t, !ipv6_chk_acast_addr(&init_net, nullptr, &only_other));
		KTEST_EXPECT(t, ipv6_chk_acast_addr(&init_net, nullptr, &ac));
		KTEST_EXPECT(t, ipv6_chk_acast_addr(other, nullptr, &ac));

		// Leaving it here leaves the other namespace's record alone.
		rtnl_lock();
		KTEST_EXPECT_EQ(t, __ipv6_dev_ac_dec(f.idev(), &ac), 0);
		KTEST_EXPECT_EQ(t, __ipv6_dev_ac_dec(f.idev(), &ac), -ENOENT);
		rtnl_unlock();
		KTEST_EXPECT(t, !ipv6_chk_acast_addr(&init_net, nullptr, &ac));
		KTEST_EXPECT(t, ipv6_chk_acast_addr(other, nullptr, &ac));
		rtnl_lock();
		ipv6_ac_destroy_dev(lo.idev);
		rtnl_unlock();
		KTEST_EXPECT(t, !ipv6_chk_acast_addr(other, nullptr, &ac));
		KTEST_EXPECT(t, !ipv6_chk_acast_addr(other, lo.dev, &only_other));
	}
	put_net(other);
}

} // namespace mcast_ktest
