/* The IPv4 side of the FIB notifier chain: route, nexthop and rule
 * events for in-kernel listeners, the change counter they compare around
 * a replay, and the replay itself. */
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fib_notifier.h>
#include <korvu/ip_fib.h>
#include <korvu/rtnetlink.h>
#include <uapi/korvu/socket.h>

extern "C" {

int call_fib4_notifier(struct notifier_block *nb, enum fib_event_type event_type, struct fib_notifier_info *info)
{
	info->family = AF_INET;
	return call_fib_notifier(nb, event_type, info);
}

int call_fib4_notifiers(struct net *net, enum fib_event_type event_type, struct fib_notifier_info *info)
{
	ASSERT_RTNL();
	/* Listeners join through the namespace's IPv4 operations: without
	 * them (a namespace not yet set up or already torn down) nobody
	 * listens. */
	if (!net->ipv4.notifier_ops)
		return 0;
	info->family = AF_INET;
	WRITE_ONCE(net->ipv4.fib_seq, net->ipv4.fib_seq + 1);
	return call_fib_notifiers(net, event_type, info);
}

} // extern "C"

static unsigned int fib4_seq_read(struct net *net)
{
	ASSERT_RTNL();
	return READ_ONCE(net->ipv4.fib_seq) + fib4_rules_seq_read(net);
}

static int fib4_dump(struct net *net, struct notifier_block *nb, struct netlink_ext_ack *extack)
{
	int err = fib4_rules_dump(net, nb, extack);

	if (err)
		return err;
	return fib_notify(net, nb, extack);
}

static const struct fib_notifier_ops fib4_notifier_ops_template = {
	.family = AF_INET,
	.list = {},
	.fib_seq_read = fib4_seq_read,
	.fib_dump = fib4_dump,
	.owner = nullptr,
	.rcu = {},
};

extern "C" {

int fib4_notifier_init(struct net *net)
{
	struct fib_notifier_ops *ops;

	net->ipv4.fib_seq = 0;
	ops = fib_notifier_ops_register(&fib4_notifier_ops_template, net);
	if (IS_ERR(ops))
		return PTR_ERR(ops);
	net->ipv4.notifier_ops = ops;
	return 0;
}

void fib4_notifier_exit(struct net *net)
{
	fib_notifier_ops_unregister(net->ipv4.notifier_ops);
	net->ipv4.notifier_ops = nullptr;
}

} // extern "C"
