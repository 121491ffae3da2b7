// A fresh namespace with loopback up (127.0.0.1/8) and one switch row of
// the IPv4 family registered for the life of a test; sockets of the row
// are made in that namespace.
#pragma once
#include <korvu/errno.h>
#include <korvu/ktest.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/protocol.h>
#include <korvu/rtnetlink.h>
#include <korvu/user_namespace.h>

struct inet_row_net {
	struct net *net = nullptr;
	struct inet_protosw *switch_row;
	bool ok = false;

	inet_row_net(struct ktest *t, struct inet_protosw *r) : switch_row(r)
	{
		net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
		KTEST_EXPECT(t, !IS_ERR(net));
		if (IS_ERR(net)) {
			net = nullptr;
			return;
		}
		rtnl_lock();
		int err = dev_open(net->loopback_dev, nullptr);
		rtnl_unlock();
		KTEST_EXPECT_EQ(t, err, 0);
		inet_register_protosw(switch_row);
		ok = err == 0;
	}
	~inet_row_net()
	{
		inet_unregister_protosw(switch_row);
		if (net)
			put_net(net);
	}
	struct socket *socket(struct ktest *t)
	{
		struct socket *sock = nullptr;
		int err = sock_create_kern(net, PF_INET, switch_row->type, switch_row->protocol, &sock);
		KTEST_EXPECT_EQ(t, err, 0);
		return err ? nullptr : sock;
	}
};
