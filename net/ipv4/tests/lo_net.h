// A network namespace of a test's own with its loopback up (127.0.0.1/8),
// given back on every way out of the test. ok says the set-up worked.
#pragma once
#include <korvu/errno.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/rtnetlink.h>
#include <korvu/user_namespace.h>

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
	ktest_lo_net(const ktest_lo_net &) = delete;
	ktest_lo_net &operator=(const ktest_lo_net &) = delete;
};
