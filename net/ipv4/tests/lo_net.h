// A network namespace of a test's own with its loopback up (127.0.0.1/8),
// given back on every way out of the test (ok says the set-up worked), and
// packets made as IPv4's receive path hands them on from loopback.
#pragma once
#include <korvu/bottom_half.h>
#include <korvu/errno.h>
#include <korvu/ip.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/rcupdate.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/if_ether.h>

struct ktest_lo_net {
	struct net *net = nullptr;
	struct net_device *lo = nullptr;
	bool ok = false;

	explicit ktest_lo_net(struct ktest *t)
	{
		net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
		KTEST_EXPECT(t, !IS_ERR(net));
		if (IS_ERR(net)) {
			net = nullptr;
			return;
		}
		lo = net->loopback_dev;
		rtnl_lock();
		int err = dev_open(lo, nullptr);
		rtnl_unlock();
		KTEST_EXPECT_EQ(t, err, 0);
		ok = err == 0;
	}
	~ktest_lo_net()
	{
		if (net)
			put_net(net);
	}
	// Into IPv4's receive as loopback's driver hands a packet over.
	void ip_receive(struct sk_buff *skb)
	{
		rcu_read_lock();
		local_bh_disable();
		ip_rcv(skb, lo, nullptr, lo);
		local_bh_enable();
		rcu_read_unlock();
	}
	ktest_lo_net(const ktest_lo_net &) = delete;
	ktest_lo_net &operator=(const ktest_lo_net &) = delete;
};

// An IPv4 header of 20 bytes at the skb's end, with the network header
// set to it: TTL 64, the length of a packet of l4len more bytes, no
// checksum.
inline struct iphdr *ktest_put_iphdr(struct sk_buff *skb, u8 protocol, __be32 saddr, __be32 daddr,
				     unsigned int l4len)
{
	skb_reset_network_header(skb);
	auto *iph = (struct iphdr *)skb_put(skb, sizeof(struct iphdr));
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = protocol;
	iph->saddr = saddr;
	iph->daddr = daddr;
	iph->tot_len = htons(sizeof(*iph) + l4len);
	return iph;
}

// The marks of a packet that arrived on the namespace's loopback, with
// the control block clear as IPv4's input leaves it for a transport.
inline void ktest_from_loopback(struct sk_buff *skb, struct net *net)
{
	skb->dev = net->loopback_dev;
	skb->skb_iif = net->loopback_dev->ifindex;
	skb->protocol = htons(ETH_P_IP);
	memset(skb->cb, 0, sizeof(skb->cb));
}
