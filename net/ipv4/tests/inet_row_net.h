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

#include "lo_net.h"

struct inet_row_net : ktest_lo_net {
	struct inet_protosw *switch_row;

	inet_row_net(struct ktest *t, struct inet_protosw *r) : ktest_lo_net(t), switch_row(r)
	{
		if (net)
			inet_register_protosw(switch_row);
	}
	~inet_row_net()
	{
		if (net)
			inet_unregister_protosw(switch_row);
	}
	struct socket *socket(struct ktest *t)
	{
		struct socket *sock = nullptr;
		int err = sock_create_kern(net, PF_INET, switch_row->type, switch_row->protocol, &sock);
		KTEST_EXPECT_EQ(t, err, 0);
		return err ? nullptr : sock;
	}
};
